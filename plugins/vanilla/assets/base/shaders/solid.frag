#version 450
#include "base:shaders/common/block.glsl"

layout(location = 0) in vec3 v_uv_layer;
layout(location = 1) in vec3 v_light;
layout(location = 2) flat in uint v_tint;
layout(location = 3) flat in uint v_emission;
layout(location = 4) in vec3 v_world;
layout(location = 5) in vec3 v_normal;
layout(location = 6) in float v_sky;
layout(location = 0) out vec4 out_color;
// Off for geometry without see-through texels: without a discard a rasteriser may test depth before shading.
layout(constant_id = 0) const bool ALPHA_TEST = true;

void main() {
    vec4 texel = texture(block_textures, v_uv_layer);
    if (ALPHA_TEST && texel.a < 0.5) {
        discard;
    }
    vec3 tint = v_tint > 0u ? tints.rows[v_tint].rgb : vec3(1.0);
    vec3 emission = vec3(float(v_emission & 0xFFu), float((v_emission >> 8) & 0xFFu),
                         float((v_emission >> 16) & 0xFFu)) / 255.0;
    // Without sun shadows this frame (shadows off, or the sun down) the sky colour is the same for every face: the
    // face normal and its shadow lookups are left out.
    vec3 sky;
    if (frame.shadow_on < 0.5) {
        sky = block_sky_color_shared(1.0);
    } else {
        vec3 normal = length(v_normal) > 0.001 ? normalize(v_normal) : vec3(0.0, 1.0, 0.0);
        sky = block_sky_color(v_world, normal);
    }
    vec3 light = max(v_sky * sky, v_light);
    out_color = vec4(block_fog(texel.rgb * tint * max(light, emission), v_world - frame.camera), texel.a);
}
