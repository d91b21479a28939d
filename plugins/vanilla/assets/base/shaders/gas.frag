#version 450
#include "base:shaders/common/block.glsl"

layout(location = 0) in vec4 v_color;
layout(location = 1) in vec3 v_rel;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = vec4(block_fog(v_color.rgb, v_rel), v_color.a);
}
