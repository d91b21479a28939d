#version 450
#include "base:shaders/common/weather_params.glsl"

// A climate's sky layer: curtains of light high in the night sky, drifting slowly, fading out by day and behind
// clouds and rain. Drawn only where the scene left the sky (depth test on the far plane).
layout(push_constant) uniform SkyLayerPush {
    vec3 right;         // 0
    float half_width;   // 12
    vec3 up;            // 16
    float half_height;  // 28
    vec3 forward;       // 32
    float zero0;        // 44
    vec3 sky_color;     // 48
    float day_factor;   // 60
    vec3 second_color;  // 64: the dimension's cloud colour
    float one;          // 76
    vec2 drift;         // 80: cloud drift x, z
    float time;         // 88: shader clock
    float amount;       // 92: precipitation
    float cloud_height; // 96
    float camera_y;     // 100
    float thickness;    // 104
    float density;      // 108
    float near_value;   // 112
    float far_value;    // 116
    float camera_x;     // 120
    float camera_z;     // 124
} layer;

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

float hash(float n) {
    return fract(sin(n) * 43758.5453);
}

float wave(float x) {
    float i = floor(x);
    float f = fract(x);
    f = f * f * (3.0 - 2.0 * f);
    return mix(hash(i), hash(i + 1.0), f);
}

void main() {
    vec3 ray = normalize(layer.forward + v_ndc.x * layer.half_width * layer.right - v_ndc.y * layer.half_height * layer.up);
    if (ray.y <= 0.02) {
        discard;
    }
    // Project onto a plane high above the camera so the curtains keep their place in the sky.
    vec2 p = ray.xz / ray.y * 0.35 + vec2(layer.camera_x, layer.camera_z) * 0.0002;
    float band = p.x * 1.7 + wave(p.y * 2.0 + layer.time * 0.05) * 1.6;
    float curtain = pow(1.0 - abs(fract(band) * 2.0 - 1.0), 6.0);
    float shimmer = 0.6 + 0.4 * wave(p.x * 9.0 + layer.time * 0.4);
    float height_fade = smoothstep(0.02, 0.25, ray.y) * (1.0 - smoothstep(0.6, 0.95, ray.y));
    float night = 1.0 - smoothstep(0.05, 0.35, layer.day_factor);
    float clear = (1.0 - clamp(layer.amount, 0.0, 1.0)) * (1.0 - 0.8 * clamp(wx.coverage, 0.0, 1.0));
    float a = curtain * shimmer * height_fade * night * clear * 0.55;
    vec3 color = mix(vec3(0.15, 0.95, 0.55), vec3(0.55, 0.35, 0.95), smoothstep(0.3, 0.9, ray.y));
    out_color = vec4(color, clamp(a, 0.0, 1.0));
}
