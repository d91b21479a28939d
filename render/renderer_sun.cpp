// Sun, season and sky figures: the sun vector from the world tick, the season, the block tint palette, the
// sky cover smoothing, the horizon dip and the colours the sky and cloud shaders take.
#include "render/renderer_atmosphere_internal.h"

#include "content/climates.h"
#include "world/dimension.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Turns world state into the figures that lighting and sky drawing need. The tick and day length
// give the sun vector, its strength and the season; the scene light builder combines a sun vector
// with moon and pollution. Block columns, read through callbacks, give a cover count and a surface
// depth, the kind of values the smoothing, horizon dip and fog functions take. State that lasts
// between calls, such as the tint palette and the smoothed sky cover, belongs to the caller. Where
// a day length is used as a divisor, zero is first replaced by R_DAY_LENGTH_DEFAULT.
constexpr double _TWO_PI = 6.283185307179586;

// The curve is flat at both ends, so ramps built on it start and stop without a kink: 0.25 gives
// 0.15625 and 0.5 gives 0.5.
float _smoothstep01(float t) {
    t = std::clamp(t, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// Red is in the high byte here: 0x804020 gives about 0.50, 0.25 and 0.13. The packed moon colour
// uses the opposite order.
void _color_unpack(uint32_t rgb, float out[4]) {
    out[0] = static_cast<float>((rgb >> 16) & 0xFFu) / 255.0f;
    out[1] = static_cast<float>((rgb >> 8) & 0xFFu) / 255.0f;
    out[2] = static_cast<float>(rgb & 0xFFu) / 255.0f;
    out[3] = 1.0f;
}

void _white(float out[4]) {
    out[0] = out[1] = out[2] = out[3] = 1.0f;
}

} // namespace

void r_atmos_dimension_default(r_atmos_dimension_t *out) {
    *out = {};
    const float atmosphere[3] = {0.2f, 0.42f, 1.0f}, sun[3] = {1.0f, 1.0f, 0.85f}, cloud[3] = {0.96f, 0.96f, 0.98f};
    memcpy(out->atmosphere_color, atmosphere, sizeof(atmosphere));
    memcpy(out->sun_color, sun, sizeof(sun));
    memcpy(out->cloud_color, cloud, sizeof(cloud));
    out->cloud_coverage = 0.25f;
    out->cloud_height = 384.0f;
    out->day_length = R_DAY_LENGTH_DEFAULT;
    r_volumetric_record_default(&out->volumetric);
    // Each season starts as a copy of the base record, so that record has to be filled first.
    for (r_volumetric_record_t &record : out->season_volumetric) {
        record = out->volumetric;
    }
}

bool r_atmos_season_valid(const r_atmos_dimension_t *dimension, int32_t season) {
    // The sign test comes before the cast, so -1, the value for no season, cannot turn into a
    // large index. The count is also capped at R_SEASONS_MAX.
    return season >= 0 && static_cast<uint32_t>(season) < std::min(dimension->season_count, R_SEASONS_MAX);
}

// Zero means not set at both levels: the announced length wins, then the dimension's, then the
// default.
uint64_t r_day_length_resolve(uint64_t announced_day_length, uint64_t dimension_day_length) {
    if (announced_day_length > 0) {
        return announced_day_length;
    }
    return dimension_day_length != 0 ? dimension_day_length : R_DAY_LENGTH_DEFAULT;
}

float _sun_compute(uint64_t tick, uint64_t day_length, float out_sun[3]) {
    const uint64_t length = day_length ? day_length : R_DAY_LENGTH_DEFAULT;
    // The remainder is taken on integers, so a very large tick loses no precision before it
    // becomes an angle.
    const double theta = _TWO_PI * static_cast<double>(tick % length) / static_cast<double>(length);
    // The unscaled vector is (cos, sin, 0.25), whose squared length is 1 + 0.0625, so one constant
    // normalises it at any time of day. Tick 0 puts the sun on the horizon towards +x, and a
    // quarter day puts it at its highest, y about 0.97.
    const double norm = std::sqrt(1.0625);
    out_sun[0] = static_cast<float>(std::cos(theta) / norm);
    out_sun[1] = static_cast<float>(std::sin(theta) / norm);
    out_sun[2] = static_cast<float>(0.25 / norm);
    if (out_sun[1] <= 0.0f) {
        return 0.0f;
    }
    // Full strength is reached at a sun height of 0.25; at 0.125 it is 0.5.
    return _smoothstep01(std::min(4.0f * out_sun[1], 1.0f));
}

float r_day_factor(float sun_height) {
    return _smoothstep01((sun_height + 0.1f) / 0.2f);
}

int32_t _season_index_get(uint64_t tick, uint64_t day_length, uint64_t year_length, uint32_t season_count) {
    if (season_count == 0 || year_length == 0) {
        return -1;
    }
    const uint64_t length = day_length ? day_length : R_DAY_LENGTH_DEFAULT;
    return static_cast<int32_t>(
        dimension_season_index_at(static_cast<int64_t>(length), static_cast<int64_t>(year_length), season_count, tick));
}

void r_celestial_clock(uint64_t tick, uint32_t tick_rate, uint64_t day_length, float *out_seconds,
                       float *out_day_phase) {
    const uint64_t length = day_length ? day_length : R_DAY_LENGTH_DEFAULT;
    const double rate = tick_rate ? static_cast<double>(tick_rate) : 20.0;
    // Either output may be null. The seconds wrap every 100000 ticks, which is 5000 s at 20 ticks
    // per second, so the float keeps its fine steps.
    if (out_seconds) {
        *out_seconds = static_cast<float>(static_cast<double>(tick % 100000) / rate);
    }
    if (out_day_phase) {
        *out_day_phase = static_cast<float>(static_cast<double>(tick % length) / static_cast<double>(length));
    }
}

void r_scene_light_build(const r_scene_light_input_t *in, r_scene_light_t *out) {
    *out = r_scene_light_t{};
    for (int i = 0; i < 3; ++i) {
        out->sun[i] = in->sun[i];
        out->sun_color[i] = in->sun_color[i];
        const float a = in->ambient[i];
        // Blends from the plain ambient towards ambient times the pollution colour: 0.8 with
        // colour 0.5 and pollution 0.5 gives 0.6.
        out->ambient[i] = in->pollution > 0.0f ? a + (a * in->pollution_color[i] - a) * in->pollution : a;
    }
    out->sun_strength = in->sun_strength;
    // The moon brightens as the sun sinks: a sun height of -0.5 with intensity 0.4 gives 0.2.
    out->moon_light = in->sun[1] <= 0.0f ? std::min(-in->sun[1], 1.0f) * in->moon_intensity : 0.0f;
    uint32_t packed = 0;
    for (int i = 0; i < 3; ++i) {
        const float c = std::clamp(in->moon_color[i], 0.0f, 1.0f);
        // Adding 0.5 rounds to the nearest step, and red goes in the low byte: (1, 0.5, 0) packs
        // to 0x0080FF.
        packed |= (static_cast<uint32_t>(c * 255.0f + 0.5f) & 0xFFu) << (8 * i);
    }
    out->moon_color = packed;
}

float r_pollution_amount(bool flag, float threshold, bool known, float pollution) {
    // The negated test rejects zero, negative and NaN thresholds before the division. Otherwise 30
    // against a threshold of 120 gives 0.25.
    if (!flag || !(threshold > 0.0f) || !known) {
        return 0.0f;
    }
    return std::clamp(pollution / threshold, 0.0f, 1.0f);
}

// Returns true only when the entries were rebuilt. The season is the only key, so if other input
// changes, the caller must clear built to get a new palette.
bool r_tint_palette_update(r_tint_palette_t *palette, const r_tint_palette_input_t *input, int32_t season) {
    if (palette->built && palette->season == season) {
        return false;
    }
    bool (*foliage)(uint32_t, const char *, uint32_t *) = input->foliage ? input->foliage : climates_foliage_color;
    const uint32_t size = std::min(input->palette_size, R_TINT_PALETTE_SIZE);
    _white(palette->entries[0]);
    for (uint32_t i = 1; i < R_TINT_PALETTE_SIZE; ++i) {
        float *entry = palette->entries[i];
        // Slots 1 to climate_slot_count take foliage colours, so slot_climates needs
        // climate_slot_count + 1 elements. Later slots read fixed_colors at the same index, not
        // counted from the end of the climates, and the rest turn white, so no colour from the
        // previous season survives.
        if (i <= input->climate_slot_count) {
            uint32_t rgb = 0;
            uint32_t climate = input->slot_climates ? input->slot_climates[i] : 0;
            if (foliage(climate, input->season_id, &rgb)) {
                _color_unpack(rgb, entry);
            } else {
                _white(entry);
            }
        } else if (i < size && input->fixed_colors && i < input->fixed_color_count) {
            _color_unpack(input->fixed_colors[i], entry);
        } else {
            _white(entry);
        }
    }
    palette->season = season;
    palette->built = 1;
    return true;
}

bool r_sky_cover_block_counts(const r_cover_block_t *block) {
    if (block->block == 0 || block->phase == 2 || block->canopy) {
        return false;
    }
    // Tested before solid and transparency are read: a block without a definition counts as cover.
    if (!block->has_definition) {
        return true;
    }
    return block->solid && block->transparency <= 0.0f;
}

uint32_t r_sky_cover_count(const r_column_source_t *column, int32_t camera_cell_y) {
    // The shift and mask also work below zero: cell -1 is local cell 63 of chunk -1.
    const int32_t camera_chunk = camera_cell_y >> 6;
    const int32_t camera_local = camera_cell_y & 63;
    uint32_t count = 0;
    for (int32_t layer = 0; layer < R_COVER_CHUNKS_MAX && count < 3; ++layer) {
        const int32_t chunk_y = camera_chunk + layer;
        const r_column_chunk_t chunk = column->chunk(column->user, chunk_y);
        // What lies above an unloaded chunk is unknown, so the scan ends and only the cover found
        // so far counts.
        if (!chunk.loaded) {
            break;
        }
        const int32_t first = layer == 0 ? camera_local + 1 : 0;
        if (chunk.uniform) {
            if (chunk.opaque && chunk.counts) {
                // A uniform chunk adds all its remaining cells at once, so the result can exceed
                // 3; treat it as 0, 1, 2 or "3 and more". A camera in local cell 63 adds 0 here.
                count += static_cast<uint32_t>(64 - first);
            }
            continue;
        }
        for (int32_t y = first; y < 64 && count < 3; ++y) {
            if (column->cell_opaque(column->user, chunk_y, y) && column->cell_counts(column->user, chunk_y, y)) {
                ++count;
            }
        }
    }
    return count;
}

float r_surface_depth(const r_column_source_t *column, double camera_y) {
    const double floor_y = std::floor(camera_y);
    // Converting a NaN or out-of-range double to int32_t is undefined, so such heights count as no
    // depth.
    if (!(floor_y > -2147483648.0 && floor_y < 2147483647.0)) {
        return 0.0f;
    }
    const int32_t camera_cell = static_cast<int32_t>(floor_y);
    const int32_t camera_chunk = camera_cell >> 6;
    if (!column->chunk(column->user, camera_chunk).loaded) {
        return 0.0f;
    }
    int32_t top_chunk = camera_chunk;
    // Climbs through loaded chunks without a gap, then the loop below searches downwards, so the
    // first opaque cell met is the topmost one.
    while (top_chunk - camera_chunk < R_SURFACE_CHUNKS_MAX && column->chunk(column->user, top_chunk + 1).loaded) {
        ++top_chunk;
    }
    for (int32_t chunk_y = top_chunk; chunk_y >= camera_chunk; --chunk_y) {
        const r_column_chunk_t chunk = column->chunk(column->user, chunk_y);
        double surface = 0.0;
        bool found = false;
        if (chunk.uniform) {
            if (chunk.opaque) {
                surface = (static_cast<double>(chunk_y) + 1.0) * 64.0;
                found = true;
            }
        } else {
            // In the camera's own chunk the search stops at the camera's cell, since ground below
            // it does not bury the camera.
            const int32_t lowest = chunk_y == camera_chunk ? (camera_cell & 63) : 0;
            for (int32_t y = 63; y >= lowest; --y) {
                if (column->cell_opaque(column->user, chunk_y, y)) {
                    // The added 1 gives the top face of the cell: cell 19 of chunk 0 has its
                    // surface at 20, so a camera at 10.5 is 9.5 deep.
                    surface = static_cast<double>(chunk_y) * 64.0 + y + 1.0;
                    found = true;
                    break;
                }
            }
        }
        if (found) {
            return surface > camera_y ? static_cast<float>(surface - camera_y) : 0.0f;
        }
    }
    return 0.0f;
}

bool r_sky_cover_due(const r_sky_cover_cache_t *cache, const int32_t cell[3], uint64_t now_ms) {
    if (!cache->valid || cache->cell[0] != cell[0] || cache->cell[1] != cell[1] || cache->cell[2] != cell[2]) {
        return true;
    }
    // In whole milliseconds this means at least 250 have passed; a move to another cell refreshes
    // at once.
    return now_ms > cache->cover_ms + 249;
}

bool r_surface_depth_due(const r_sky_cover_cache_t *cache, uint64_t now_ms) {
    return !cache->depth_valid || now_ms >= cache->depth_ms + 500;
}

void r_sky_cover_step(r_sky_cover_t *cover, uint32_t cover_count, bool have_chunks, float dt) {
    // The exponential makes the fade independent of frame rate: two steps of 0.125 s end where one
    // of 0.25 s does, about 63% of the way.
    const float b = 1.0f - std::exp(-4.0f * dt);
    // One covering block is enough to end exposure, while openness takes three. Without chunks
    // both drift towards open sky.
    const float exposure = (!have_chunks || cover_count == 0) ? 1.0f : 0.0f;
    const float openness = (!have_chunks || cover_count < 3) ? 1.0f : 0.0f;
    cover->exposure += (exposure - cover->exposure) * b;
    cover->openness += (openness - cover->openness) * b;
}

float r_horizon_dip(float surface_depth, float camera_y, bool lod_on, float lod_far_plane, bool lod_floor_known,
                    float lod_floor_y, int32_t render_distance, int32_t camera_chunk_y) {
    if (surface_depth > 0.0f) {
        return -0.02f;
    }
    float d = 0.0f, reach = 0.0f;
    if (lod_on && lod_far_plane > 0.0f && lod_floor_known) {
        d = camera_y - lod_floor_y;
        reach = lod_far_plane;
    } else {
        // With r = 2, camera height 100 and camera chunk 1, the floor is at -64, so d = 164 and
        // reach = 160, and the dip is about -0.72.
        int32_t r = std::clamp(render_distance, 1, 2);
        reach = (static_cast<float>(r) + 0.5f) * 64.0f;
        d = camera_y - static_cast<float>(camera_chunk_y - r) * 64.0f;
    }
    if (d <= 0.0f) {
        return -0.02f;
    }
    // This is the sine of the angle down to the terrain's far edge, negative for below level, and
    // never above -0.02.
    return std::min(-d / std::sqrt(d * d + reach * reach), -0.02f);
}

float r_cloud_darkening(float coverage, float dimension_coverage) {
    // Measures how far coverage has gone from the dimension's normal towards full: 0.625 over 0.25
    // gives 0.5 and a result of 0.775. The 0.05 minimum keeps the divisor positive when the normal
    // is already close to 1.
    const float q = (coverage - dimension_coverage) / std::max(1.0f - dimension_coverage, 0.05f);
    if (q < 0.0f) {
        return 1.0f;
    }
    return 1.0f - 0.45f * std::min(q, 1.0f);
}

float r_luma(const float color[3]) {
    return 0.2126f * color[0] + 0.7152f * color[1] + 0.0722f * color[2];
}

void r_cloud_light_tint(const float atmosphere[3], float day_factor, float out[3]) {
    // The minimum keeps a black atmosphere from dividing by zero.
    const float luma = std::max(r_luma(atmosphere), 0.001f);
    const float light = 0.66f * day_factor + 0.14f;
    for (int i = 0; i < 3; ++i) {
        // Half the tint is the atmosphere's hue scaled to luma 1 and half is white, so above that
        // minimum the result's luma equals light, whatever the hue.
        out[i] = (atmosphere[i] * 0.5f / luma + 0.5f) * light;
    }
}

float r_sky_fog(bool fog_enabled, float surface_depth, float weather_fog) {
    // Any depth other than exactly 0 turns the fog off; r_surface_depth returns 0 when it finds no
    // surface above the camera.
    if (!fog_enabled || surface_depth != 0.0f) {
        return 0.0f;
    }
    return std::min(weather_fog, 1.0f);
}

void r_sky_params_build(float precipitation, bool has_atmosphere, float coverage, float dimension_coverage,
                        float sky_fog, bool distance_fog_drawn, r_sky_figures_t *out) {
    out->precipitation = precipitation;
    out->atmosphere = has_atmosphere ? 1.0f : 0.0f;
    out->cloud_darkening = r_cloud_darkening(coverage, dimension_coverage);
    // Once distance fog is drawn the horizon is fully fogged, whatever sky_fog says.
    out->horizon_fog = distance_fog_drawn ? 1.0f : std::min(sky_fog, 1.0f);
}
