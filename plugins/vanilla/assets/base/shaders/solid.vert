#version 450
#include "base:shaders/common/block.glsl"
#define BLOCK_IN_ALL
#include "base:shaders/common/block_vertex.glsl"

// Opaque and cut-out block faces: position (a falling cell slides down into its place), texture, shade, light and
// tint; the world position and normal go to the fragment stage for the sun shadow.
layout(location = 0) out vec3 v_uv_layer;
layout(location = 1) out vec3 v_light;
layout(location = 2) flat out uint v_tint;
layout(location = 3) flat out uint v_emission;
layout(location = 4) out vec3 v_world;
layout(location = 5) out vec3 v_normal;
layout(location = 6) out float v_sky;

void main() {
    vec3 position = in_position + block_fall_offset(in_cell_color) + block.origin.xyz;
    gl_Position = block.view_proj * vec4(position, 1.0);
    v_uv_layer = vec3(in_uv, float(in_layer));
    float face = in_shade * (0.8 + 0.2 * abs(in_normal.y));
    v_sky = block_sky_light(in_flags) * face;
    v_light = in_block_light * face;
    v_tint = block_tint_slot(in_flags);
    v_emission = in_emission;
    v_world = position + frame.camera;
    v_normal = in_normal;
}
