#version 450
#include "base:shaders/common/celestial_push.glsl"

// The sun: a bright disc with a soft corona and, with the lens flare on, a faint wide halo.
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

void main() {
    vec3 ray = celestial_ray(v_ndc);
    vec3 sun = celestial_sun(body.day_phase + body.offset);
    float c = max(dot(ray, sun), 0.0);
    float size = 0.9994 - 0.0004 * (body.scale - 1.0);
    float disc = smoothstep(size - 0.0003, size, c);
    float corona = pow(c, 400.0) * 0.6 + pow(c, 32.0) * 0.12 * body.lens_flare;
    float visible = smoothstep(-0.05, 0.02, sun.y);
    float a = clamp((disc + corona) * visible * body.intensity, 0.0, 1.0);
    out_color = vec4(mix(body.color2, body.color, disc), a);
}
