#version 450
#include "base:shaders/common/celestial_push.glsl"

// Stars: fixed points on the sky sphere turning with the day, twinkling, visible only at night.
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

void main() {
    vec3 ray = celestial_ray(v_ndc);
    float angle = -6.28318530718 * body.day_phase;
    float c = cos(angle), s = sin(angle);
    vec3 sky = vec3(c * ray.x - s * ray.y, s * ray.x + c * ray.y, ray.z);
    float density = 180.0 * max(body.scale, 0.1);
    vec3 cell = floor(sky * density);
    float h = celestial_hash(cell);
    float star = step(0.985, h);
    vec3 centre = (cell + 0.5) / density;
    float d = length(sky - centre) * density;
    float twinkle = 0.7 + 0.3 * sin(body.time * 3.0 + h * 40.0);
    float night = 1.0 - smoothstep(0.0, 0.35, body.day_factor);
    float a = star * smoothstep(0.5, 0.1, d) * twinkle * night * smoothstep(-0.1, 0.05, ray.y) * body.intensity;
    out_color = vec4(body.color, clamp(a, 0.0, 1.0));
}
