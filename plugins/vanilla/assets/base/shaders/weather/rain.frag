#version 450

// Rain over the view: streaks falling in screen space in three layers of depth, slanted by the wind across the
// view and drifting sideways as the view turns against it, their density and brightness from the overlay
// strength, dimmer at night.
layout(push_constant) uniform OverlayPush {
    vec3 tint;        // 0
    float day_factor; // 12
    float clock;      // 16
    float strength;   // 20
    float aspect;     // 24
    float zero0;      // 28
    float cross_wind; // 32: the wind along the view's right vector, blocks per second
    float travel;     // 36: the view's travel across the wind
    float wind_speed; // 40
    float zero1;      // 44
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
        float slant = clamp(overlay.cross_wind / max(overlay.wind_speed, 1.0), -1.0, 1.0);
        p.x += uv.y * slant * 0.6 * scale * 0.1 + overlay.travel * 0.02 * scale;
        p.y -= overlay.clock * speed * scale * 0.12;
        vec2 cell = floor(p);
        float h = hash(cell + float(layer) * 17.0);
        vec2 f = fract(p);
        float streak = smoothstep(0.12, 0.0, abs(f.x - h)) * smoothstep(0.0, 0.3, f.y) * smoothstep(1.0, 0.6, f.y);
        a += streak * step(1.0 - clamp(overlay.strength, 0.0, 1.0) * 0.8, h) * (0.5 - float(layer) * 0.12);
    }
    vec3 color = overlay.tint * mix(0.35, 0.85, clamp(overlay.day_factor, 0.0, 1.0));
    out_color = vec4(color, clamp(a, 0.0, 0.7) * clamp(overlay.strength * 1.5, 0.0, 1.0));
}
