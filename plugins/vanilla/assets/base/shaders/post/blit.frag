#version 450
#include "base:shaders/common/post_push.glsl"

// Copies the source scaled by post.values.x (1 for the scene, the bloom intensity for the added glow).
layout(set = 0, binding = 0) uniform sampler2D source;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    out_color = vec4(texture(source, v_uv).rgb * post.values.x, 1.0);
}
