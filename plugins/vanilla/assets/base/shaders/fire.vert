#version 450
#include "base:shaders/common/block.glsl"
#define BLOCK_IN_POSITION
#define BLOCK_IN_UV
#define BLOCK_IN_LAYER
#define BLOCK_IN_EMISSION
#include "base:shaders/common/block_vertex.glsl"

// Flames: the layer attribute carries the flame intensity 0..255; the emission its colour. The position relative to
// the eye goes to the fragment stage for the fog.
layout(location = 0) out vec2 v_uv;
layout(location = 1) out vec4 v_color;
layout(location = 2) out vec3 v_rel;

void main() {
    v_rel = in_position + block.origin.xyz;
    gl_Position = block.view_proj * vec4(v_rel, 1.0);
    v_uv = in_uv;
    vec3 color = vec3(float(in_emission & 0xFFu), float((in_emission >> 8) & 0xFFu),
                      float((in_emission >> 16) & 0xFFu)) / 255.0;
    v_color = vec4(max(color, vec3(1.0, 0.55, 0.15)), float(in_layer & 0xFFu) / 255.0);
}
