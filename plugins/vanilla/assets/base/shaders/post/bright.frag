#version 450
#include "base:shaders/common/post_push.glsl"

// The bright pass: what shines above the threshold, with a soft knee, averaged over a 2 x 2 block of the full
// resolution scene. A pixel of the half-resolution target lies on the corner the four texels of its block share, so
// one bilinear tap there is their average.
layout(set = 0, binding = 0) uniform sampler2D scene;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    vec3 c = texture(scene, v_uv).rgb;
    float threshold = post.values.x;
    float knee = max(post.values.y, 1e-4);
    float brightness = max(c.r, max(c.g, c.b));
    float soft = clamp(brightness - threshold + knee, 0.0, 2.0 * knee);
    soft = soft * soft / (4.0 * knee);
    float contribution = max(soft, brightness - threshold) / max(brightness, 1e-4);
    out_color = vec4(c * contribution, 1.0);
}
