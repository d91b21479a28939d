#version 450
#include "base:shaders/common/fullscreen.glsl"

layout(location = 0) out vec2 v_ndc;

void main() {
    vec2 uv;
    fullscreen_vertex(uv, v_ndc);
}
