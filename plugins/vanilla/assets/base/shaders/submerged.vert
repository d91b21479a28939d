#version 450
#include "base:shaders/common/fullscreen.glsl"

layout(location = 0) out vec2 v_uv;

void main() {
    vec2 ndc;
    fullscreen_vertex(v_uv, ndc);
    gl_Position = vec4(ndc, 0.0, 1.0);
}
