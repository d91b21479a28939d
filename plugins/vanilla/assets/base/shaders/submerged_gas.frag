#version 450
#include "base:shaders/common/submerged.glsl"

// Inside a gas: a thin haze of its colour.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    float haze = 0.5 + 0.5 * sin(submerged.params.x * 0.7 + v_uv.x * 6.0 + v_uv.y * 4.0);
    out_color = vec4(submerged.color.rgb, clamp(submerged.color.a * (0.8 + 0.2 * haze), 0.0, 0.9));
}
