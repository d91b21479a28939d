#version 450
#include "base:shaders/common/celestial_push.glsl"

// The moon: opposite the sun, a pale disc drawn in blocks of the pixel grid with darker maria, fading by day.
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

void main() {
    vec3 ray = celestial_ray(v_ndc);
    vec3 moon = -celestial_sun(body.day_phase + body.offset);
    vec3 east = normalize(cross(moon, vec3(0.0, 0.0, 1.0)));
    vec3 north = cross(east, moon);
    float radius = 0.045 * max(body.scale, 0.1);
    vec2 p = vec2(dot(ray, east), dot(ray, north)) / radius;
    if (dot(ray, moon) <= 0.0 || dot(p, p) > 1.0) {
        discard;
    }
    float grid = max(body.pixel_grid, 1.0);
    vec2 cell = floor(p * grid * 0.5) / (grid * 0.5);
    float maria = step(0.72, celestial_hash(vec3(cell * 7.0, 3.0)));
    vec3 color = body.color * (1.0 - 0.25 * maria);
    float visible = smoothstep(-0.05, 0.05, moon.y) * (1.0 - 0.85 * body.day_factor);
    out_color = vec4(color, clamp(visible * body.intensity, 0.0, 1.0));
}
