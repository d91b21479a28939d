// A celestial body's push block: 112 bytes, the layout of r_celestial_push_t (render/r_celestial.h).
layout(push_constant) uniform CelestialPush {
    vec3 right;         // 0
    float half_width;   // 12
    vec3 up;            // 16
    float half_height;  // 28
    vec3 forward;       // 32
    float zero0;        // 44
    vec3 color;         // 48
    float intensity;    // 60
    vec3 color2;        // 64
    float zero1;        // 76
    float time;         // 80: world seconds
    float day_phase;    // 84
    float scale;        // 88
    float pixel_grid;   // 92
    float offset;       // 96
    float day_factor;   // 100
    float lens_flare;   // 104
    float zero2;        // 108
} body;

vec3 celestial_ray(vec2 ndc) {
    return normalize(body.forward + ndc.x * body.half_width * body.right - ndc.y * body.half_height * body.up);
}

// The sun's direction at a day phase: the turn of the day around the z axis, tilted a little towards +z.
vec3 celestial_sun(float phase) {
    float angle = 6.28318530718 * phase;
    return normalize(vec3(cos(angle), sin(angle), 0.25));
}

float celestial_hash(vec3 p) {
    p = fract(p * 0.3183099 + 0.1);
    p *= 17.0;
    return fract(p.x * p.y * p.z * (p.x + p.y + p.z));
}
