// The submerged overlay's push block: 32 bytes, fragment stage, no descriptor sets.
layout(push_constant) uniform SubmergedPush {
    vec4 color;  // 0: the medium's colour and opacity
    vec4 params; // 16: clock seconds, aspect (width / height), 0, 0
} submerged;
