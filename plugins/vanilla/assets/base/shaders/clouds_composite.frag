#version 450

// Lays the resolved clouds (premultiplied colour, coverage in alpha) over the scene at full resolution. The clouds
// were marched at a quarter or half of the resolution, each texel up to the scene depth at its centre: a plain
// bilinear filter would spread the clouds of a sky texel over the terrain beside it (a light halo round every
// silhouette) and the empty texels of the terrain over the sky beside it (a dark one). So the four texels around a
// pixel are weighted by how close the depth their march stopped at lies to this pixel's own depth as well.
layout(set = 2, binding = 0) uniform sampler2D scene_depth;
layout(set = 3, binding = 1) uniform sampler2D clouds;

layout(push_constant) uniform CompositePush {
    vec4 values; // divisor, 0.1 (near plane), far distance, 0
} composite;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

// Distance along the view axis of a depth value; the sky (depth 1) lies at the far plane.
float view_distance(float depth) {
    float near = composite.values.y;
    float far = max(composite.values.z, near + 1.0);
    return near * far / max(far - depth * (far - near), 1e-6);
}

void main() {
    vec2 size = vec2(textureSize(clouds, 0));
    vec2 p = v_uv * size - 0.5;
    vec2 f = fract(p);
    ivec2 i = ivec2(floor(p));
    ivec2 top = ivec2(size) - 1;
    float here = view_distance(texture(scene_depth, v_uv).r);
    const ivec2 offsets[4] = ivec2[4](ivec2(0, 0), ivec2(1, 0), ivec2(0, 1), ivec2(1, 1));
    float bilinear[4] = float[4]((1.0 - f.x) * (1.0 - f.y), f.x * (1.0 - f.y), (1.0 - f.x) * f.y, f.x * f.y);
    vec4 sum = vec4(0.0);
    float weight = 0.0;
    vec4 nearest = vec4(0.0);
    float nearest_gap = 1e30;
    for (int k = 0; k < 4; ++k) {
        ivec2 at = clamp(i + offsets[k], ivec2(0), top);
        vec4 value = texelFetch(clouds, at, 0);
        // The depth the march read for this texel: the scene depth at the texel's centre, as it sampled it.
        float there = view_distance(texture(scene_depth, (vec2(at) + 0.5) / size).r);
        float gap = abs(there - here) / min(there, here);
        float w = bilinear[k] * exp(-gap * 24.0);
        sum += value * w;
        weight += w;
        if (gap < nearest_gap) {
            nearest_gap = gap;
            nearest = value;
        }
    }
    out_color = clamp(weight > 1e-6 ? sum / weight : nearest, 0.0, 1.0);
}
