#version 450
#include "base:shaders/common/weather_params.glsl"

// Rain over the view: streaks falling in screen space in three layers of depth, slanted by the wind, their
// density and brightness from the overlay strength.
layout(push_constant) uniform OverlayPush {
    float strength; // 0
    float clock;    // 4
    float aspect;   // 8
    float view_up;  // 12
} overlay;

layout(location = 0) in vec2 v_ndc;
layout(location = 0) out vec4 out_color;

float hash(vec2 p) {
    return fract(sin(dot(p, vec2(127.1, 311.7))) * 43758.5453);
}

void main() {
    vec2 uv = vec2(v_ndc.x * overlay.aspect, v_ndc.y);
    float a = 0.0;
    for (int layer = 0; layer < 3; ++layer) {
        float scale = 18.0 + float(layer) * 14.0;
        float speed = 2.2 - float(layer) * 0.4;
        vec2 p = uv * vec2(scale, scale * 0.12);
        p.x += uv.y * wx.wind_dir.x * 0.6 * scale * 0.1;
        p.y -= overlay.clock * speed * scale * 0.12;
        vec2 cell = floor(p);
        float h = hash(cell + float(layer) * 17.0);
        vec2 f = fract(p);
        float streak = smoothstep(0.12, 0.0, abs(f.x - h)) * smoothstep(0.0, 0.3, f.y) * smoothstep(1.0, 0.6, f.y);
        a += streak * step(1.0 - clamp(overlay.strength, 0.0, 1.0) * 0.8, h) * (0.5 - float(layer) * 0.12);
    }
    out_color = vec4(vec3(0.62, 0.68, 0.78), clamp(a, 0.0, 0.7) * clamp(overlay.strength * 1.5, 0.0, 1.0));
}
