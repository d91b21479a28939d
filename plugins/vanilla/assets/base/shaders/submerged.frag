#version 450
#include "base:shaders/common/submerged.glsl"

// Inside a liquid: the medium's colour over the view, denser towards the edges and with depth.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    float edge = length(v_uv - 0.5) * 0.6;
    float depth = clamp(submerged.params.y / 16.0, 0.0, 1.0);
    float alpha = clamp(submerged.color.a * (0.7 + edge + depth * 0.3), 0.0, 0.95);
    out_color = vec4(submerged.color.rgb * mix(1.0, 0.4, depth) * max(submerged.params.z, 0.2), alpha);
}
