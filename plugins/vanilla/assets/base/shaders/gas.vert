#version 450
#include "base:shaders/common/block.glsl"
#define BLOCK_IN_POSITION
#define BLOCK_IN_SHADE
#define BLOCK_IN_FLAGS
#define BLOCK_IN_CELL_COLOR
#include "base:shaders/common/block_vertex.glsl"

// Gas volumes: their cell colour and density (in the shade) over the sky light; the position relative to the eye
// goes to the fragment stage for the fog.
layout(location = 0) out vec4 v_color;
layout(location = 1) out vec3 v_rel;

void main() {
    v_rel = in_position + block.origin.xyz;
    gl_Position = block.view_proj * vec4(v_rel, 1.0);
    vec3 rgb = (in_cell_color & 0x1000u) != 0u
                   ? vec3(float(in_cell_color & 0xFu), float((in_cell_color >> 4) & 0xFu),
                          float((in_cell_color >> 8) & 0xFu)) / 15.0
                   : vec3(0.85);
    vec3 sky = block_sky_light(in_flags) * block_sky_color_shared(1.0);
    v_color = vec4(rgb * max(sky, vec3(0.15)), clamp(in_shade, 0.0, 1.0));
}
