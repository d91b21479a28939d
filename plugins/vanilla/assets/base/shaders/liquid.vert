#version 450
#include "base:shaders/common/block.glsl"
#define BLOCK_IN_POSITION
#define BLOCK_IN_UV
#define BLOCK_IN_SHADE
#define BLOCK_IN_LAYER
#define BLOCK_IN_FLAGS
#define BLOCK_IN_CELL_COLOR
#include "base:shaders/common/block_vertex.glsl"

// Liquid surfaces: texture, shade and sky light; lit from above, shadowed by the sun. A surface whose level changed
// moves from its old height to the new one.
layout(location = 0) out vec3 v_uv_layer;
layout(location = 1) out float v_light;
layout(location = 2) out vec3 v_world;

void main() {
    vec3 position = in_position + block_level_offset(in_cell_color, in_flags) + block.origin.xyz;
    gl_Position = block.view_proj * vec4(position, 1.0);
    v_uv_layer = vec3(in_uv, float(in_layer));
    v_light = max(block_sky_light(in_flags), 0.1) * in_shade;
    v_world = position + frame.camera;
}
