#version 450
#include "base:shaders/common/fullscreen.glsl"

// Every celestial body is one triangle over the screen; its fragment shader places the body along the view ray
// rebuilt from the screen position.
layout(location = 0) out vec2 v_ndc;

void main() {
    vec2 uv;
    fullscreen_vertex(uv, v_ndc);
}
