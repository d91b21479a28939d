#version 450
#include "base:shaders/common/cloud_push.glsl"
#include "base:shaders/common/weather_params.glsl"
#include "base:shaders/common/clouds_field.glsl"
#include "base:shaders/common/fog.glsl"

// The cloud march at reduced resolution: the view ray through the deck up to the scene's depth, accumulating light
// (premultiplied in rgb) and coverage (alpha). The sun lights the cloud through a short march towards it; the sky
// light and the ambient darkening come from the day factor and the weather's light tint.
layout(set = 2, binding = 0) uniform sampler2D scene_depth;

layout(location = 0) in vec2 v_uv;
layout(location = 0) out vec4 out_color;

float hash(vec2 p) {
    return fract(sin(dot(p, vec2(12.9898, 78.233)) + wx.frame * 0.61803) * 43758.5453);
}

void main() {
    wx_input_zero_set(v_uv);
    vec2 ndc = v_uv * 2.0 - 1.0;
    vec4 near = cloud.inv_view_proj * vec4(ndc, 0.0, 1.0);
    vec4 far = cloud.inv_view_proj * vec4(ndc, 1.0, 1.0);
    vec3 near_point = near.xyz / near.w;
    vec3 ray = normalize(far.xyz / far.w - near_point);
    // The scene limits the march where it is nearer than the sky.
    float depth = texture(scene_depth, v_uv).r;
    float limit = wx.march_range > 0.0 ? wx.march_range : 14000.0;
    if (depth < 1.0) {
        vec4 scene = cloud.inv_view_proj * vec4(ndc, depth, 1.0);
        limit = min(limit, length(scene.xyz / scene.w));
    }
    vec2 deck = clouds_deck();
    float y = cloud.camera.y;
    float enter = 0.0;
    float leave = limit;
    if (abs(ray.y) > 1e-4) {
        float t0 = (deck.x - y) / ray.y;
        float t1 = (deck.y - y) / ray.y;
        enter = max(min(t0, t1), 0.0);
        leave = min(max(t0, t1), limit);
    } else if (y < deck.x || y > deck.y) {
        leave = 0.0;
    }
    // Inside the deck a grazing ray would cross it for kilometres: the nearer part decides what is seen.
    leave = min(leave, enter + 3000.0);
    if (leave <= enter) {
        out_color = vec4(0.0);
        return;
    }
    int steps = int(clamp(wx.march_samples, 16.0, 128.0));
    float step_length = (leave - enter) / float(steps);
    vec3 sun = normalize(cloud.sun);
    float day = cloud.day_factor;
    // Rain clouds are dark: precipitation dims both the sunlit side and the light from the sky around.
    float gloom = 1.0 - 0.6 * clamp(wx.precipitation, 0.0, 1.0);
    vec3 sun_light = cloud.sun_color * wx.light_tint * (0.2 + 0.8 * day) * max(smoothstep(-0.1, 0.15, sun.y), 0.08) *
                     gloom;
    vec3 ambient = cloud.cloud_color * mix(vec3(0.02, 0.025, 0.04), wx.fog_color * 0.75 + 0.06, day) * gloom;
    // Forward scattering towards the sun brightens the edges seen against it.
    float mu = dot(ray, sun);
    float phase = mix(0.8, 1.0 + 2.0 * pow(max(mu, 0.0), 8.0), 0.6);
    float transmittance = 1.0;
    vec3 light = vec3(0.0);
    // Where along the ray the light came from, weighted by how much each step added.
    float seen_at = 0.0;
    float t = enter + step_length * hash(gl_FragCoord.xy);
    for (int i = 0; i < steps && transmittance > 0.02; ++i, t += step_length) {
        vec3 p = cloud.camera + ray * t;
        float d = clouds_density(vec3(p.x, p.y, p.z), deck, true);
        if (d <= 0.001) {
            continue;
        }
        float shade = 0.0;
        for (int k = 1; k <= 3; ++k) {
            shade += clouds_density(p + sun * (float(k) * 36.0), deck, false);
        }
        float sunlit = exp(-shade * 1.6) * phase;
        float height = clamp((p.y - deck.x) / max(deck.y - deck.x, 1.0), 0.0, 1.0);
        vec3 color = cloud.cloud_color * sun_light * sunlit + ambient * (0.55 + 0.45 * height);
        float extinction = d * 0.06 * (1.0 + 2.0 * wx.precipitation);
        float absorb = 1.0 - exp(-extinction * step_length);
        light += transmittance * absorb * color;
        seen_at += transmittance * absorb * t;
        transmittance *= 1.0 - absorb;
    }
    // Far clouds take on the colour of the air in front of them and fade into the sky. Near the horizon a ray
    // grazes the deck's dark base for kilometres: without the haze that base ends in a dark band with a hard edge
    // where the rays stop meeting the deck. The haze goes by the distance the light came from (not where the ray
    // entered), and the fade reaches nothing before the march range ends, so no distance cuts the deck off.
    float coverage = 1.0 - transmittance;
    float distance = coverage > 1e-4 ? seen_at / coverage : enter;
    float haze = 1.0 - exp(-distance * 0.0005);
    light = mix(light, wx.fog_color * coverage, haze);
    // In the weather fog the clouds fade into it as the world and the sky do, by the fog the light crossed below the
    // deck's top on its way to the eye: beyond the fog wall they are the fog colour the world behind them shows.
    float fogged = fog_ramp(distance * fog_part_below(cloud.camera.y, ray * distance, wx.cloud_deck_top),
                            wx.weather_fog.x, wx.weather_fog.y) *
                   fog_weather_amount(wx.weather_fog);
    light = mix(light, (wx.fog_color + fog_sun_glow(ray, sun)) * coverage, fogged);
    float range = wx.march_range > 0.0 ? wx.march_range : 14000.0;
    float fade = exp(-distance * 0.00008) * (1.0 - smoothstep(0.5 * range, range, distance));
    out_color = vec4(light * fade, coverage * fade);
}
