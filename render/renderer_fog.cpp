// Fog: the distance fog that hides the edge of the far terrain, the weather fog that brings the fog wall
// close, the underground and in-cloud factors, and the fog colour for the time of day.
#include "render/renderer_atmosphere_internal.h"

#include <algorithm>
#include <cmath>

// Turns far plane, weather and sky cover into fog ramps, each a start and an inverse range.
// Underground cover comes first because it weakens weather fog; stages skipped by an early return
// leave their fields zero. The colour is computed independently.
void _fog_compute(const r_fog_input_t *input, r_fog_record_t *out) {
    *out = {};
    if (input->sky_openness < 1.0f) {
        out->underground = std::min(input->surface_depth / 12.0f, 1.0f) * (1.0f - input->sky_openness);
    }
    out->cloud_deck_top = input->cloud_height + std::max(input->cloud_thickness, 8.0f);
    if (!input->fog_enabled) {
        return;
    }
    // Without a far plane this only seeds the weather fog; the distance ramp stays zero.
    float distance = 600.0f;
    if (input->lod_far_plane > 0.0f) {
        distance = std::max(192.0f, input->lod_far_plane - 128.0f);
        out->distance_start = 0.7f * distance;
        out->distance_inv_range = 1.0f / (distance - 0.7f * distance);
    }
    const float w = std::min(input->weather_fog, 1.0f) * (1.0f - out->underground);
    // Negated so that a NaN weather_fog also returns here.
    if (!(w > 0.001f)) {
        return;
    }
    // At distance 600, w = 0.5 gives 348 and a start of 147.9; w = 1 gives 96 and 14.4.
    const float near_distance = std::max(96.0f, distance + (96.0f - distance) * w);
    out->weather_start = (0.7f - 0.55f * w) * near_distance;
    out->weather_inv_range = 1.0f / (near_distance - out->weather_start);
    if (out->cloud_deck_top > input->camera_y) {
        float t = (out->cloud_deck_top - input->camera_y - out->weather_start) * out->weather_inv_range;
        t = std::clamp(t, 0.0f, 1.0f);
        out->in_cloud = t * t * (3.0f - 2.0f * t);
    }
}

void _fog_color_compute(float day_factor, float coverage, float dimension_coverage, const float atmosphere[3],
                        float out[3]) {
    const float k = r_cloud_darkening(coverage, dimension_coverage);
    const float s = day_factor;
    const float base[3] = {(0.035f + 0.585f * s) * k, (0.04f + 0.62f * s) * k, (0.05f + 0.65f * s) * k};
    // The floor keeps the division finite for a black atmosphere colour.
    const float luma = std::max(r_luma(atmosphere), 0.001f);
    const float gain = r_luma(base) / luma;
    for (int i = 0; i < 3; ++i) {
        // Keeps a fifth of the atmosphere's tint, scaled to the brightness of base.
        out[i] = std::clamp((luma + (atmosphere[i] - luma) * 0.2f) * gain, 0.0f, 1.0f);
    }
}
