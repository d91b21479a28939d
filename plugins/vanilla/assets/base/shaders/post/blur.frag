#version 450
#include "base:shaders/common/post_push.glsl"

// One direction of the separable blur: nine taps along the step in post.values.xy.
layout(set = 0, binding = 0) uniform sampler2D source;
layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    const float weights[5] = float[](0.227027, 0.1945946, 0.1216216, 0.054054, 0.016216);
    vec2 step_uv = post.values.xy;
    vec3 sum = texture(source, v_uv).rgb * weights[0];
    for (int i = 1; i < 5; ++i) {
        sum += texture(source, v_uv + step_uv * float(i)).rgb * weights[i];
        sum += texture(source, v_uv - step_uv * float(i)).rgb * weights[i];
    }
    out_color = vec4(sum, 1.0);
}
