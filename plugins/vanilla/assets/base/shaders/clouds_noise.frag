#version 450

// One slice of a tileable 3D noise texture for the clouds. The large texture (index 0) holds in r a billowy base
// (value noise shaped by inverted cellular noise) and in g, b, a cellular noise at three rising frequencies; the
// small texture (index 1) holds finer cellular noise that erodes the edges. Every lattice wraps at the texture's
// period, so the textures tile in all three axes.
layout(push_constant) uniform NoisePush {
    float slice;
    float size;
    int index;
    int zero;
} noise;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

vec3 hash3(vec3 p) {
    p = vec3(dot(p, vec3(127.1, 311.7, 74.7)), dot(p, vec3(269.5, 183.3, 246.1)), dot(p, vec3(113.5, 271.9, 124.6)));
    return fract(sin(p) * 43758.5453123);
}

// Cellular noise with the lattice wrapped at period cells: 1 at a feature point, falling towards 0 between.
float cellular(vec3 p, float period) {
    vec3 cell = floor(p);
    vec3 f = fract(p);
    float nearest = 1.0;
    for (int z = -1; z <= 1; ++z) {
        for (int y = -1; y <= 1; ++y) {
            for (int x = -1; x <= 1; ++x) {
                vec3 o = vec3(x, y, z);
                vec3 point = hash3(mod(cell + o, period));
                vec3 d = o + point - f;
                nearest = min(nearest, dot(d, d));
            }
        }
    }
    return 1.0 - clamp(sqrt(nearest), 0.0, 1.0);
}

float value(vec3 p, float period) {
    vec3 i = floor(p);
    vec3 f = fract(p);
    f = f * f * (3.0 - 2.0 * f);
    float n[8];
    for (int k = 0; k < 8; ++k) {
        vec3 o = vec3(k & 1, (k >> 1) & 1, (k >> 2) & 1);
        n[k] = hash3(mod(i + o, period)).x;
    }
    return mix(mix(mix(n[0], n[1], f.x), mix(n[2], n[3], f.x), f.y), mix(mix(n[4], n[5], f.x), mix(n[6], n[7], f.x), f.y),
               f.z);
}

void main() {
    vec3 p = vec3(v_uv, (noise.slice + 0.5) / noise.size);
    if (noise.index == 0) {
        float base = value(p * 4.0, 4.0) * 0.5 + value(p * 8.0, 8.0) * 0.3 + value(p * 16.0, 16.0) * 0.2;
        float c4 = cellular(p * 4.0, 4.0);
        float c8 = cellular(p * 8.0, 8.0);
        float c16 = cellular(p * 16.0, 16.0);
        float billow = clamp(base * 0.6 + (c4 * 0.625 + c8 * 0.25 + c16 * 0.125) * 0.55 - 0.1, 0.0, 1.0);
        out_color = vec4(billow, c4, c8, c16);
    } else {
        float c2 = cellular(p * 2.0, 2.0);
        float c4 = cellular(p * 4.0, 4.0);
        float c8 = cellular(p * 8.0, 8.0);
        out_color = vec4(c2, c4, c8, c2 * 0.5 + c4 * 0.3 + c8 * 0.2);
    }
}
