#version 450
#include "base:shaders/common/sky_push.glsl"
#include "base:shaders/common/fog.glsl"

// The sky seen along the pixel's view ray: a gradient from the horizon to the zenith in the dimension's sky
// colour, the sun's disc and glow, darkening into night with the day factor; below the horizon cut the ground
// colour takes over (terrain normally hides it). Over it the fog: the colour the world's fog fades into.
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

// How much fog covers the sky along a ray of the given height (the sine of its elevation). The world's fog is whole
// at the far terrain's edge, so the sky is the fog colour at and below the horizon, by the fog's hold on the horizon
// (1 while the distance fog is drawn, else the weather fog). Above it the fog thins, to what the weather fog leaves
// overhead: the in-cloud factor (the weather fog a look straight up crosses) by the weather's fog amount. The deeper
// the eye is in the weather fog, the higher up the sky the fog reaches: from deep inside a thick fog the whole sky
// is fog, from above its deck only the horizon, and a clear day keeps its blue.
float sky_fog(float height) {
    float overhead = clamp(sky.fog_amount, 0.0, 1.0) * clamp(sky.in_cloud, 0.0, 1.0);
    float above = smoothstep(0.0, mix(0.1, 0.8, overhead), height);
    return mix(clamp(sky.sky_state.w, 0.0, 1.0), overhead, above);
}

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
    // Rain greys the sky towards the fog colour.
    color = mix(color, (0.55 + 0.45 * sky.fog_color) * color, clamp(sky.sky_state.x, 0.0, 1.0));
    color = mix(color, sky.fog_color + fog_sun_glow(ray, sun), sky_fog(height));
    out_color = vec4(color, 1.0);
}
