// What every block shader shares: the world descriptor set (render/renderer_pipelines.cpp) and the 128-byte push
// block of the block pipeline layout.
layout(set = 0, binding = 0) uniform sampler2DArray block_textures;
layout(set = 0, binding = 1) uniform sampler2DArrayShadow shadow_map;
// The frame uniform block (368 bytes): the far cascade's light matrix, 1 / shadow map size and the atmosphere
// colour; the rest belongs to the scene pass.
layout(std140, set = 0, binding = 2) uniform Frame {
    mat4 light_far;      // 0
    float inv_shadow;    // 64
    float frame_f68;     // 68
    float frame_f72;     // 72
    float frame_f76;     // 76
    float frame_f80;     // 80
    float atmosphere_r;  // 84
    float atmosphere_g;  // 88
    float atmosphere_b;  // 92
    vec4 frame_rest[17]; // 96 .. 368
} frame;
layout(std140, set = 0, binding = 3) uniform Tints {
    vec4 rows[256];
} tints;
layout(set = 0, binding = 4) uniform sampler2D cloud_shadow;

layout(push_constant) uniform BlockPush {
    mat4 view_proj; // 0: camera-relative projection * view
    vec4 origin;    // 64: the mesh origin relative to the camera, w unused
    vec4 params;    // 80: time, alpha, unused, unused
    vec4 extra[2];  // 96
} block;

// Block vertex flag word: sky light in bits 24..31, tint slot in bits 12..19.
float block_sky_light(uint flags) {
    return float((flags >> 24) & 0xFFu) / 15.0;
}
uint block_tint_slot(uint flags) {
    return (flags >> 12) & 0xFFu;
}
