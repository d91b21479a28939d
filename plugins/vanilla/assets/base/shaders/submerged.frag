#version 450
#include "base:shaders/common/submerged.glsl"

// Inside a liquid: the medium's colour over the view, a little denser towards the edges, with a slow shimmer.
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    float clock = submerged.params.x;
    vec2 p = (v_uv - 0.5) * vec2(max(submerged.params.y, 0.01), 1.0);
    float edge = min(length(p) * 0.5, 0.35);
    float shimmer = 0.5 + 0.5 * sin(clock * 1.3 + v_uv.x * 9.0 + sin(v_uv.y * 7.0 + clock));
    float alpha = clamp(submerged.color.a * (0.85 + edge), 0.0, 0.95);
    out_color = vec4(submerged.color.rgb * (0.9 + 0.1 * shimmer), alpha);
}
