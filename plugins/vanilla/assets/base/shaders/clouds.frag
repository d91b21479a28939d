#version 450
#include "base:shaders/common/cloud_push.glsl"
#include "base:shaders/common/weather_params.glsl"
#include "base:shaders/common/noise.glsl"

// The cloud deck: the view ray marched through the slab between the deck's bottom and top, with a density from
// drifting noise thresholded by the weather's coverage, lit by the sun and darkened in its own shade.
layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

const int STEPS = 32;

float density_at(vec3 p, float bottom, float top) {
    vec3 q = vec3(p.x + wx.drift.x, p.y, p.z + wx.drift.y) * 0.0045 + vec3(0.0, wx.evolution * 0.02, 0.0);
    float n = noise_fbm(q);
    float h = clamp((p.y - bottom) / max(top - bottom, 1.0), 0.0, 1.0);
    float shape = smoothstep(0.0, 0.2, h) * smoothstep(1.0, 0.6, h);
    float cover = clamp(wx.coverage, 0.0, 1.0);
    return clamp((n - (1.0 - cover)) * 3.0, 0.0, 1.0) * shape * max(wx.density, 0.2);
}

void main() {
    vec4 near = cloud.inv_view_proj * vec4(v_ndc, 0.0, 1.0);
    vec4 far = cloud.inv_view_proj * vec4(v_ndc, 1.0, 1.0);
    vec3 ray = normalize(far.xyz / far.w - near.xyz / near.w);
    float bottom = wx.deck.y > wx.deck.x ? wx.deck.x : wx.cloud_height;
    float top = wx.deck.y > wx.deck.x ? wx.deck.y : wx.cloud_height + 130.0;
    float y = cloud.camera.y;
    if (abs(ray.y) < 1e-4) {
        discard;
    }
    float t0 = (bottom - y) / ray.y;
    float t1 = (top - y) / ray.y;
    float enter = max(min(t0, t1), 0.0);
    float leave = min(max(t0, t1), 14000.0);
    if (leave <= enter) {
        discard;
    }
    float step_length = (leave - enter) / float(STEPS);
    float transmittance = 1.0;
    vec3 light = vec3(0.0);
    vec3 sun = normalize(cloud.sun);
    vec3 lit = cloud.cloud_color * (cloud.sun_color * (0.25 + 0.75 * cloud.day_factor)) * wx.light_tint;
    vec3 shade = cloud.cloud_color * (0.12 + 0.38 * cloud.day_factor);
    float jitter = noise_hash(vec3(gl_FragCoord.xy, wx.frame));
    for (int i = 0; i < STEPS && transmittance > 0.02; ++i) {
        vec3 p = cloud.camera + ray * (enter + (float(i) + jitter) * step_length);
        float d = density_at(p, bottom, top);
        if (d <= 0.0) {
            continue;
        }
        float towards_sun = density_at(p + sun * 24.0, bottom, top);
        vec3 color = mix(shade, lit, exp(-towards_sun * 2.5));
        float absorb = 1.0 - exp(-d * step_length * 0.03);
        light += transmittance * absorb * color;
        transmittance *= 1.0 - absorb;
    }
    float alpha = 1.0 - transmittance;
    float fade = exp(-enter * 0.00018);
    if (alpha * fade < 0.003) {
        discard;
    }
    out_color = vec4(light / max(alpha, 1e-3), alpha * fade);
}
