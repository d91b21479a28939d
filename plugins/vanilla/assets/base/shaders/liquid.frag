#version 450
#include "base:shaders/common/block.glsl"

layout(location = 0) in vec3 v_uv_layer;
layout(location = 1) in float v_light;
layout(location = 2) in vec3 v_world;
layout(location = 0) out vec4 out_color;

void main() {
    vec4 texel = texture(block_textures, v_uv_layer);
    vec3 light = v_light * block_sky_color(v_world, vec3(0.0, 1.0, 0.0));
    out_color = vec4(block_fog(texel.rgb * light, v_world - frame.camera), max(texel.a, 0.6));
}
