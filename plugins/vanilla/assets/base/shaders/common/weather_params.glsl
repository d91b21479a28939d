// The weather parameter block: 208 bytes, the layout of wx_params_t (render/weather.h), set 0 binding 0.
layout(set = 0, binding = 0) uniform WeatherParams {
    vec2 origin;          // 0: map origin in blocks
    float cell_size;      // 8
    float valid;          // 12
    vec4 flashes[4];      // 16: x, z, age, strength
    vec2 deck;            // 80
    float evolution;      // 88
    float pad0;           // 92
    vec2 drift;           // 96
    vec2 wind_dir;        // 104
    float coverage;       // 112
    float precipitation;  // 116
    float thickness;      // 120
    float density;        // 124
    float cloud_height;   // 128
    float wind_speed;     // 132
    vec2 pad1;            // 136
    vec3 light_tint;      // 144
    float pad2;           // 156
    vec3 fog_color;       // 160
    float pad3;           // 172
    float march_samples;  // 176
    float march_range;    // 180
    float divisor;        // 184
    float frame;          // 188
    vec2 weather_fog;     // 192
    float cloud_deck_top; // 200
    float pad4;           // 204
} wx;
