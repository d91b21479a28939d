#version 450

// Temporal resolve of the cloud march: this frame's march blended with the previous result, which is first clamped
// to the range of the march's 3 × 3 neighbourhood so that moving clouds leave no trails. Without usable history
// (push value y is 0) the march passes through unchanged.
layout(set = 2, binding = 1) uniform sampler2D march;
layout(set = 3, binding = 0) uniform sampler2D previous;

layout(push_constant) uniform ResolvePush {
    vec4 values; // 0.1, history usable (1 or 0), 0, 0
} resolve;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    ivec2 size = textureSize(march, 0);
    ivec2 at = clamp(ivec2(v_uv * vec2(size)), ivec2(0), size - 1);
    vec4 current = texelFetch(march, at, 0);
    if (resolve.values.y < 0.5) {
        out_color = current;
        return;
    }
    vec4 low = current;
    vec4 high = current;
    for (int y = -1; y <= 1; ++y) {
        for (int x = -1; x <= 1; ++x) {
            vec4 s = texelFetch(march, clamp(at + ivec2(x, y), ivec2(0), size - 1), 0);
            low = min(low, s);
            high = max(high, s);
        }
    }
    vec4 history = clamp(texelFetch(previous, at, 0), low, high);
    out_color = mix(current, history, 0.75);
}
