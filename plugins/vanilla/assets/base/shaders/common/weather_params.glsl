// The weather map set (render/weather_draw.h), set 0 of every weather and cloud pipeline: binding 0 the weather
// parameter block (208 bytes, the layout of wx_params_t in render/weather.h), binding 1 the map's byte texels per
// 64-block cell (coverage, precipitation, thickness / 1000, density), binding 2 its float texels (wind length, 0,
// cloud height, 0). The map covers 96 × 96 cells from wx.origin.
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
layout(set = 0, binding = 1) uniform sampler2D wx_map;
layout(set = 0, binding = 2) uniform sampler2D wx_map_wind;

// Always 0, but a fragment stage sets it from its own input (wx_input_zero_set): a software driver rebuilds a
// program whose branches depend on uniform values alone each time new values are pushed or bound, so the branches
// on the weather's switches read this as well.
float wx_input_zero = 0.0;

void wx_input_zero_set(vec2 uv) {
    wx_input_zero = step(2.0, uv.x);
}

// The map's (coverage, precipitation, thickness, density) at a world position; the camera's values without a map.
vec4 wx_map_at(vec2 xz) {
    if (wx.valid + wx_input_zero < 0.5) {
        return vec4(wx.coverage, wx.precipitation, min(wx.thickness / 1000.0, 1.0), wx.density);
    }
    vec2 uv = (xz - wx.origin) / (wx.cell_size * 96.0);
    return texture(wx_map, uv);
}
