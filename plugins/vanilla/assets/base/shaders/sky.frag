#version 450
#include "base:shaders/common/sky_push.glsl"

// The sky seen along the pixel's view ray: a gradient from the horizon to the zenith in the dimension's sky
// colour, the sun's disc and glow, darkening into night with the day factor; below the horizon cut the ground
// colour takes over (terrain normally hides it).
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

void main() {
    vec3 ray = normalize(sky.forward + v_ndc.x * sky.half_x * sky.right - v_ndc.y * sky.half_y * sky.up);
    float height = ray.y;
    float day = clamp(sky.day_factor, 0.0, 1.0);
    float brightness = sky.sky_state.z > 0.0 ? sky.sky_state.z : 1.0;

    vec3 zenith = sky.sky_color * 0.85;
    vec3 horizon = mix(sky.sky_color, vec3(1.0), 0.55);
    float t = clamp(height, 0.0, 1.0);
    vec3 day_sky = mix(horizon, zenith, pow(t, 0.6));
    vec3 night_sky = mix(vec3(0.035, 0.045, 0.09), vec3(0.008, 0.01, 0.03), t);
    vec3 color = mix(night_sky, day_sky, day) * brightness;

    vec3 sun = normalize(sky.sun_dir);
    float facing = max(dot(ray, sun), 0.0);
    float glow = pow(facing, 24.0) * 0.35 + pow(facing, 2000.0) * 4.0;
    color += vec3(1.0, 0.92, 0.75) * glow * smoothstep(-0.05, 0.05, sun.y);

    if (height < sky.horizon_cut) {
        color = mix(color, horizon * 0.45, smoothstep(sky.horizon_cut, sky.horizon_cut - 0.08, height));
    }
    color = mix(color, sky.weather_tint * color, clamp(sky.sky_state.x, 0.0, 1.0));
    color = mix(color, vec3(sky.fog_value), clamp(sky.fog_amount, 0.0, 1.0));
    out_color = vec4(color, 1.0);
}
