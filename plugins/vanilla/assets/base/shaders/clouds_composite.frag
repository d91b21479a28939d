#version 450

// Lays the resolved clouds (premultiplied colour, coverage in alpha) over the scene at full resolution, with a
// bilinear filter of the reduced-size result.
layout(set = 3, binding = 1) uniform sampler2D clouds;

layout(push_constant) uniform CompositePush {
    vec4 values; // divisor, 0.1, far distance, 0
} composite;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

void main() {
    vec2 size = vec2(textureSize(clouds, 0));
    vec2 p = v_uv * size - 0.5;
    vec2 f = fract(p);
    ivec2 i = ivec2(floor(p));
    ivec2 top = ivec2(size) - 1;
    vec4 a = texelFetch(clouds, clamp(i, ivec2(0), top), 0);
    vec4 b = texelFetch(clouds, clamp(i + ivec2(1, 0), ivec2(0), top), 0);
    vec4 c = texelFetch(clouds, clamp(i + ivec2(0, 1), ivec2(0), top), 0);
    vec4 d = texelFetch(clouds, clamp(i + ivec2(1, 1), ivec2(0), top), 0);
    out_color = clamp(mix(mix(a, b, f.x), mix(c, d, f.x), f.y), 0.0, 1.0);
}
