#version 450
#include "base:shaders/common/block.glsl"

layout(location = 0) in vec2 v_uv;
layout(location = 1) in vec4 v_color;
layout(location = 2) in vec3 v_rel;
layout(location = 0) out vec4 out_color;

void main() {
    float time = frame.clock.y;
    float flicker = 0.75 + 0.25 * sin(time * 9.0 + v_uv.y * 12.0);
    float shape = clamp(1.0 - v_uv.y, 0.0, 1.0) * (1.0 - abs(v_uv.x - 0.5) * 2.0);
    out_color = vec4(block_fog(v_color.rgb * flicker, v_rel), clamp(shape * v_color.a * 1.5, 0.0, 1.0));
}
