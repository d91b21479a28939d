// The sky's push block: 112 bytes, the layout of r_sky_push_t (render/sky.h).
layout(push_constant) uniform SkyPush {
    vec3 right;          // 0
    float half_x;        // 12: tan(fov / 2) * aspect
    vec3 up;             // 16
    float half_y;        // 28: tan(fov / 2)
    vec3 forward;        // 32
    float horizon_cut;   // 44
    vec3 sun_dir;        // 48
    float fog_amount;    // 60: the sky's weather fog (0 with fog off or underground)
    vec3 sky_color;      // 64
    float day_factor;    // 76
    vec4 sky_state;      // 80: weather amount, weather visuals on, brightness, the fog's hold on the horizon
    vec3 fog_color;      // 96: the fog colour the world fades into
    float in_cloud;      // 108: the weather fog a look straight up crosses
} sky;
