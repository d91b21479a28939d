// Weather visuals and the weather map: targets from the climate and weather definitions, per-frame
// smoothing and cloud drift, lightning flashes, and the 96 × 96 map around the player.
#include "render/weather.h"

#include "engine/events.h"
#include "engine/platform/mem.h"
#include "engine/platform/number.h"
#include "net/client.h"
#include "render/renderer_atmosphere_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Turns climate and weather definitions into smoothly moving values for fog, clouds, wind and
// light shafts, and keeps a grid of such values around the camera. wx_targets_update picks new
// targets when climate, weather or season changes, wx_frame_step eases the current values towards
// them, and the parameter, volumetric and bolt functions read the result. wx_map_update does the
// same per grid cell and averages the wind. World data comes through the callbacks of
// wx_sources_t, most of which may be absent. wx_state_reset has to run before the state is first
// used.
constexpr double _TWO_PI = 6.28318530717958;
constexpr float _DRIFT_LIMIT = 3072.0f;
constexpr float _EVOLUTION_PERIOD = 3072.0f;
constexpr float _VIEW_TRAVEL_PERIOD = 8192.0f;

// Floors rather than truncates, so -0.5 lands in cell -1 and not 0. Values outside the int32 range
// saturate, because casting them would be undefined; NaN fails the first comparison and becomes
// INT32_MIN.
int32_t _floor_to_int(double value) {
    double f = std::floor(value);
    if (!(f > -2147483648.0)) {
        return INT32_MIN;
    }
    if (f > 2147483647.0) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(f);
}

// The negated test sends NaN to 0 together with negative values.
float _clamp01(float value) {
    if (!(value > 0.0f)) {
        return 0.0f;
    }
    return value > 1.0f ? 1.0f : value;
}

void _pair_set(wx_pair_t *pair, float value) {
    pair->target = value;
    pair->current = value;
}

// Covers the fraction a of the remaining gap: 0 leaves the value alone and 1 lands on the target.
// From 0 towards 1 with a = 0.118, the first step gives 0.118 and the second about 0.222.
void _pair_step(wx_pair_t *pair, float a) {
    pair->current += (pair->target - pair->current) * a;
}

void _pair3_step(wx_pair3_t *pair, float a) {
    for (int i = 0; i < 3; ++i) {
        pair->current[i] += (pair->target[i] - pair->current[i]) * a;
    }
}

// A source table without this callback falls back to the global definitions, so a caller can
// replace single lookups and leave the rest null.
const climate_def_t *_climate(const wx_sources_t *sources, uint16_t index) {
    return sources && sources->climate_def ? sources->climate_def(index) : climates_def_by_id(index);
}

const weather_def_t *_weather(const wx_sources_t *sources, uint16_t index) {
    return sources && sources->weather_def ? sources->weather_def(index) : weather_def_by_id(index);
}

// Without a callback the caller's computed default is the answer, whereas the direction lookup
// below falls back to angle 0.
float _wind_speed(const wx_sources_t *sources, uint32_t dimension, float default_speed) {
    return sources && sources->wind_speed_at ? sources->wind_speed_at(dimension, default_speed) : default_speed;
}

float _wind_direction(const wx_sources_t *sources, uint32_t dimension, int32_t cell_x, int32_t cell_z, uint64_t tick) {
    return sources && sources->wind_direction_at ? sources->wind_direction_at(dimension, cell_x, cell_z, tick) : 0.0f;
}

// The network sources: the session's caches, which answer nothing without a session.
uint16_t _net_climate_at(void *user, uint16_t dimension, int32_t x, int32_t z) {
    return client_network_climate_at(static_cast<client_network_t *>(user), dimension, x, z);
}

bool _net_weather_at(void *user, uint16_t dimension, int32_t x, int32_t z, uint16_t *out_weather, uint64_t *out_from,
                     uint64_t *out_until) {
    return client_network_weather_at(static_cast<client_network_t *>(user), dimension, x, z, out_weather, out_from,
                                     out_until);
}

uint64_t _net_revision(void *user) {
    return client_network_climate_revision_get(static_cast<client_network_t *>(user));
}

// Without a session it reports no events and leaves out unwritten, so only the first returned
// count of entries may be read.
uint32_t _net_events_poll(void *user, packet_weather_event_t *out, uint32_t capacity) {
    if (!user) {
        return 0;
    }
    return client_network_weather_events_poll(static_cast<client_network_t *>(user), out, capacity);
}

// Moves the grid's contents by (dx, dz) cells in place: a cell takes the value of the cell (dx, dz) further
// on, or fill when that one lies outside. Reading ahead of the writes (or behind, for a negative offset)
// never reads a cell already overwritten.
template <typename T> void _grid_shift(T *grid, int32_t dx, int32_t dz, const T &fill) {
    const int32_t size = static_cast<int32_t>(WX_MAP_SIZE);
    // The source cell lies at a fixed linear offset, so the sign of that offset decides the
    // walking direction for diagonal moves too. With size 96, (32, -32) is 32 - 3072 = -3040, so
    // the walk runs from the last cell to the first.
    const bool forward = dx + size * dz > 0;
    for (int32_t n = 0; n < size * size; ++n) {
        const int32_t i = forward ? n : size * size - 1 - n;
        const int32_t x = i % size, z = i / size;
        const int32_t sx = x + dx, sz = z + dz;
        const bool inside = sx >= 0 && sz >= 0 && sx < size && sz < size;
        grid[i] = inside ? grid[sx + size * sz] : fill;
    }
}

// C arrays cannot be assigned, which _grid_shift needs. These wrappers have the layout of one row
// of the map's arrays, so _map_shift can view the arrays through them; a change to a row's width
// has to be made here as well.
struct _vec4_t {
    float v[4];
};
struct _byte4_t {
    uint8_t v[4];
};
struct _vec2_t {
    float v[2];
};

// Rounds to the nearest step, so 0.5 gives 127.5 and then 128. Clamping first keeps the result
// inside a byte, and NaN becomes 0.
uint8_t _to_byte(float value) {
    return static_cast<uint8_t>(std::lround(_clamp01(value) * 255.0f));
}

} // namespace

void wx_sources_network(wx_sources_t *out, client_network_t *session) {
    *out = {};
    // The session is kept as a plain pointer and handed to the callbacks on each call, so it has
    // to outlive the use of this table.
    out->user = session;
    out->climate_at = _net_climate_at;
    out->weather_at = _net_weather_at;
    out->events_poll = _net_events_poll;
    out->climate_def = climates_def_by_id;
    out->weather_def = weather_def_by_id;
    out->weather_id = weather_id_get;
    out->wind_direction_at = climate_wind_direction_at;
    out->wind_speed_at = climate_wind_speed_at;
    out->atmosphere_get = climate_atmosphere_get;
    // With the invalid type a strike still makes a flash, but _wx_strike_add dispatches no event
    // until the owner sets a real type.
    out->strike_event_type = EVENTS_TYPE_INVALID;
    out->revision = _net_revision;
}

// Sets target and current alike for the values taken from the dimension, so they start in place
// instead of easing in. The cleared last_update_ms gives the first frame a time step of 0, and the
// cleared targets_set forces the first target computation.
void wx_state_reset(wx_state_t *state, const r_atmos_dimension_t *dimension) {
    *state = {};
    state->wind_multiplier = 1.0f;
    state->sky.exposure = 1.0f;
    state->sky.openness = 1.0f;
    _pair_set(&state->coverage, dimension->cloud_coverage);
    for (int i = 0; i < 3; ++i) {
        state->atmosphere_color.target[i] = state->atmosphere_color.current[i] = dimension->atmosphere_color[i];
        state->volumetric_color.target[i] = state->volumetric_color.current[i] = dimension->volumetric.color[i];
    }
    _pair_set(&state->volumetric_density, dimension->volumetric.density);
    _pair_set(&state->volumetric_intensity, dimension->volumetric.intensity);
    _pair_set(&state->volumetric_anisotropy, dimension->volumetric.anisotropy);
    _pair_set(&state->volumetric_distance, dimension->volumetric.distance);
    // Follows the same fallback as _wx_targets_compute. With another rule the first computation
    // would see a changed shader and restart the shafts from zero.
    state->volumetric_shader = dimension->volumetric.shader ? dimension->volumetric.shader : dimension->cloud_shader;
    _pair_set(&state->cloud_height, 320.0f);
    _pair_set(&state->cloud_thickness, 130.0f);
    _pair_set(&state->cloud_density, 0.55f);
    state->season = UINT32_MAX;
}

// Derives the look of one place from its definitions alone, for the camera and for map cells
// alike, so both agree on the same weather. Climate and weather may be null; the dimension then
// supplies the defaults.
void wx_cell_visuals_defs(const r_atmos_dimension_t *dimension, const climate_def_t *climate,
                          const weather_def_t *weather, int32_t season, wx_cell_t *out) {
    *out = {};
    out->wind_multiplier = 1.0f;
    float coverage = climate && climate->has_cloud_coverage ? climate->cloud_coverage : dimension->cloud_coverage;
    if (r_atmos_season_valid(dimension, season)) {
        coverage += dimension->season_clouds[season];
    }
    // A coverage given by the weather replaces the sum, season offset included: climate 0.4 plus
    // season 0.2 gives 0.6, but a weather value of 0.9 gives 0.9.
    if (weather && weather->has_cloud_coverage) {
        coverage = weather->cloud_coverage;
    }
    out->coverage = _clamp01(coverage);

    float precipitation = 0.0f;
    if (weather && weather->effects) {
        for (uint32_t i = 0; i < weather->effect_count; ++i) {
            const weather_effect_t &effect = weather->effects[i];
            if (effect.type == WEATHER_EFFECT_LIQUID_PRECIPITATION ||
                effect.type == WEATHER_EFFECT_SOLID_PRECIPITATION) {
                // the last precipitation effect wins; an intensity of 0 or below means full
                float intensity = effect.precipitation.intensity;
                precipitation = (intensity > 1.0f || !(intensity > 0.0f)) ? 1.0f : intensity;
                out->has_precipitation = 1;
            } else if (effect.type == WEATHER_EFFECT_ENVIRONMENTAL) {
                // As with precipitation, the last effect of this kind in the list decides;
                // multipliers are not combined.
                out->wind_multiplier = effect.environment.wind_multiplier;
            }
        }
    }
    out->precipitation = precipitation;
    // Without a value from the weather, rain or snow thickens the layer: precipitation 0.5 gives
    // thickness 205 and density 0.7, full precipitation 240 and 0.85.
    out->thickness =
        weather && weather->has_cloud_thickness ? weather->cloud_thickness : 170.0f + 70.0f * precipitation;
    out->density = weather && weather->has_cloud_density ? weather->cloud_density : 0.55f + 0.3f * precipitation;
    if (weather && weather->has_cloud_height) {
        out->cloud_height = weather->cloud_height;
    } else {
        float h = dimension->cloud_height;
        // Precipitation moves the clouds towards 55 % of their normal height, but not below 180.
        // From 320 the goal is max(180, 176) = 180, so precipitation 0.5 gives 250. A dimension
        // whose clouds sit below 180 sees them rise instead.
        out->cloud_height = h + (std::max(180.0f, 0.55f * h) - h) * precipitation;
    }
}

void _wx_cell_visuals(const r_atmos_dimension_t *dimension, const wx_sources_t *sources, uint16_t climate,
                      uint16_t weather, int32_t season, wx_cell_t *out) {
    wx_cell_visuals_defs(dimension, _climate(sources, climate), _weather(sources, weather), season, out);
}

// Writes mostly targets, which wx_frame_step then approaches. Shader names, wind speed and wind
// multiplier have no eased pair and switch at once. The order matters: the shaft density below
// reads the fog and precipitation targets set here first.
void _wx_targets_compute(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                         uint16_t climate_index, uint16_t weather_index, int32_t season) {
    const climate_def_t *climate = _climate(sources, climate_index);
    const weather_def_t *weather = _weather(sources, weather_index);
    wx_cell_t cell;
    wx_cell_visuals_defs(dimension, climate, weather, season, &cell);
    const bool has_season = r_atmos_season_valid(dimension, season);

    state->coverage.target = cell.coverage;
    state->precipitation.target = cell.precipitation;

    // The climate's fog is scaled by the weather's multiplier, where 0 or less means no scaling,
    // and an explicit weather density then replaces the product. Climate 0.2 with multiplier 3
    // gives 0.6; the result is capped at 1.
    float fog = climate && climate->has_fog_density ? climate->fog_density : 0.0f;
    if (weather && weather->fog_density_multiplier > 0.0f) {
        fog *= weather->fog_density_multiplier;
    }
    if (weather && weather->has_fog_density) {
        fog = weather->fog_density;
    }
    state->fog.target = std::min(fog, 1.0f);

    const float *atmosphere = dimension->atmosphere_color;
    // The weather's colour goes before the climate's, and the dimension's is the last resort.
    // Pollution is mixed in afterwards, so it tints whichever colour was chosen.
    if (weather && weather->has_atmosphere_color) {
        atmosphere = weather->atmosphere_color;
    } else if (climate && climate->has_atmosphere_color) {
        atmosphere = climate->atmosphere_color;
    }
    float color[3] = {atmosphere[0], atmosphere[1], atmosphere[2]};
    climate_atmosphere_t air = {};
    // The threshold has to be above 0 because it is the divisor below. Pollution 30 at threshold
    // 120 gives p = 0.25, a quarter of the way to the pollution colour; at or above the threshold
    // the colour is replaced.
    if (dimension->pollution_flag && dimension->pollution_threshold > 0.0f && sources && sources->atmosphere_get &&
        sources->atmosphere_get(dimension->index, &air)) {
        float p = std::min(air.pollution / dimension->pollution_threshold, 1.0f);
        if (p > 0.0f) {
            for (int i = 0; i < 3; ++i) {
                color[i] += (dimension->pollution_color[i] - color[i]) * p;
            }
        }
    }
    memcpy(state->atmosphere_color.target, color, sizeof(color));

    state->wind_multiplier = cell.wind_multiplier;
    float season_wind = has_season ? dimension->season_wind[season] : 0.0f;
    // With multiplier 1 and no season wind the default speed is 2; multiplier 1.5 and season wind
    // 1 give 4.5. The source may answer with another speed.
    state->wind_speed = _wind_speed(sources, dimension->index, cell.wind_multiplier * (season_wind + 2.0f));

    const char *overlay_shader = weather ? weather->shader : nullptr;
    float overlay = 0.0f;
    if (overlay_shader) {
        // An explicit intensity comes first, then the precipitation strength, and a shader with
        // neither runs at full strength. The weather pointer is known to be set here, since the
        // shader name came from it.
        if (weather->has_shader_intensity) {
            overlay = _clamp01(weather->shader_intensity);
        } else if (weather->has_precipitation) {
            overlay = _clamp01(cell.precipitation);
        } else {
            overlay = 1.0f;
        }
    }
    // Compares pointers, not text, so an equal name at another address counts as a change. A new
    // overlay fades in from 0 instead of taking over the strength of the previous one.
    if (overlay_shader != state->overlay_shader) {
        state->overlay.current = 0.0f;
    }
    state->overlay_shader = overlay_shader;
    state->overlay.target = overlay;

    state->cloud_shader = climate && climate->cloud_shader ? climate->cloud_shader : dimension->cloud_shader;
    state->sky_shader = climate ? climate->shader : nullptr;

    const r_volumetric_record_t &record = has_season ? dimension->season_volumetric[season] : dimension->volumetric;
    // Fog and precipitation thicken the medium: density 0.02 with fog 0.5 and precipitation 1
    // becomes 0.02 * 2.6 = 0.052. It uses their targets, not the current values, so the shafts
    // ease on their own towards the final look.
    state->volumetric_density.target =
        std::max(0.0f, record.density * (1.0f + 2.0f * state->fog.target + 0.6f * state->precipitation.target));
    state->volumetric_intensity.target = std::max(0.0f, record.intensity);
    state->volumetric_anisotropy.target = std::clamp(record.anisotropy, 0.0f, 0.95f);
    state->volumetric_distance.target = record.distance;
    memcpy(state->volumetric_color.target, record.color, sizeof(record.color));
    const char *volumetric_shader = record.shader ? record.shader : dimension->cloud_shader;
    // Restarting density and intensity at 0 lets the new medium fade in. Colour, distance and
    // anisotropy keep easing from the old medium's values.
    if (volumetric_shader != state->volumetric_shader) {
        state->volumetric_density.current = 0.0f;
        state->volumetric_intensity.current = 0.0f;
    }
    state->volumetric_shader = volumetric_shader;

    state->cloud_height.target = cell.cloud_height;
    state->cloud_thickness.target = cell.thickness;
    state->cloud_density.target = cell.density;

    // These three are the key that wx_targets_update compares on later frames to decide whether
    // any work is needed.
    state->climate = climate_index;
    state->weather = weather_index;
    state->season = static_cast<uint32_t>(season);
    state->targets_set = 1;
}

// Returns 0, the index of clear weather, for a missing source, a failed lookup or a tick outside
// the window. The window is half open: from 100 until 200, tick 199 still has the weather and tick
// 200 is clear.
uint16_t wx_weather_at(const wx_sources_t *sources, uint16_t dimension, int32_t x, int32_t z, uint64_t tick) {
    if (!sources || !sources->weather_at) {
        return 0;
    }
    uint16_t weather = 0;
    uint64_t from = 0, until = 0;
    if (!sources->weather_at(sources->user, dimension, x, z, &weather, &from, &until)) {
        return 0;
    }
    // the server may still report an event whose window has passed: that is clear weather now
    return (from <= tick && tick < until) ? weather : 0;
}

void wx_targets_update(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                       const wx_frame_t *frame, int32_t season) {
    // Leaves the targets as they are while an override holds, otherwise the server's weather would
    // replace it on the next frame.
    if (!frame->network || state->override_set) {
        return;
    }
    int32_t x = _floor_to_int(frame->camera[0]), z = _floor_to_int(frame->camera[2]);
    uint16_t climate = sources && sources->climate_at ? sources->climate_at(sources->user, dimension->index, x, z) : 0;
    uint16_t weather = wx_weather_at(sources, dimension->index, x, z, frame->tick);
    // Targets are rebuilt only when the key changes, so wind speed and pollution are sampled at
    // those moments too. Clearing targets_set forces a rebuild, which wx_override relies on.
    if (state->targets_set && climate == state->climate && weather == state->weather &&
        static_cast<uint32_t>(season) == state->season) {
        return;
    }
    _wx_targets_compute(state, dimension, sources, climate, weather, season);
}

// Advances the eased values, drift and strikes by one frame and returns the step in seconds that
// it used. A null mean_wind makes the clouds drift with the wind at the camera.
float wx_frame_step(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                    const wx_frame_t *frame, const float *mean_wind) {
    float dt = 0.0f;
    // The first frame, and a clock that stands still or runs backwards, give a step of 0. The
    // comparison also keeps the unsigned subtraction from wrapping. After a long pause the step is
    // capped at a quarter second, so nothing leaps ahead.
    if (state->last_update_ms != 0 && frame->now_ms > state->last_update_ms) {
        dt = std::min(static_cast<float>(frame->now_ms - state->last_update_ms) / 1000.0f, 0.25f);
    }
    state->last_update_ms = frame->now_ms;
    // Exponential easing with a time constant of two seconds: a step of 0.25 s covers about 11.8 %
    // of the gap. Two steps of 0.1 s end where one of 0.2 s would, so the result does not depend
    // on the frame rate.
    const float a = 1.0f - std::exp(-dt / 2.0f);

    int32_t cell_x = _floor_to_int(frame->camera[0] / 64.0), cell_z = _floor_to_int(frame->camera[2] / 64.0);
    state->wind_direction = _wind_direction(sources, dimension->index, cell_x, cell_z, frame->tick);
    state->cloud_wind[0] = state->wind_speed * std::cos(state->wind_direction);
    state->cloud_wind[1] = state->wind_speed * std::sin(state->wind_direction);

    if (sources && sources->events_poll) {
        packet_weather_event_t events[8];
        // The second limit protects the array should a source report more events than it was given
        // room for.
        uint32_t count = std::min<uint32_t>(sources->events_poll(sources->user, events, 8), 8);
        for (uint32_t i = 0; i < count; ++i) {
            const packet_weather_event_t &event = events[i];
            // Events for another dimension or of another kind have been taken from the source by
            // now and are dropped here.
            if (event.dimension != dimension->index || event.kind != 0) {
                continue;
            }
            // Block coordinates become the block's centre in x and z, so block 10 strikes at 10.5;
            // the height is used as given.
            float position[3] = {static_cast<float>(event.x) + 0.5f, static_cast<float>(event.y),
                                 static_cast<float>(event.z) + 0.5f};
            float color[3] = {event.red, event.green, event.blue};
            _wx_strike_add(state, sources, position, color, event.intensity, frame->now_ms);
        }
    }

    // A height of 1 or less counts as not yet set and jumps to its target, so the clouds do not
    // climb up from the ground. The shaft distance below follows the same rule.
    if (state->cloud_height.current <= 1.0f) {
        state->cloud_height.current = state->cloud_height.target;
    }
    if (state->volumetric_distance.current <= 1.0f) {
        state->volumetric_distance.current = state->volumetric_distance.target;
    }
    wx_pair_t *pairs[] = {&state->fog,
                          &state->coverage,
                          &state->precipitation,
                          &state->overlay,
                          &state->volumetric_density,
                          &state->volumetric_intensity,
                          &state->volumetric_anisotropy,
                          &state->volumetric_distance,
                          &state->cloud_height,
                          &state->cloud_thickness,
                          &state->cloud_density};
    for (wx_pair_t *pair : pairs) {
        _pair_step(pair, a);
    }
    _pair3_step(&state->volumetric_color, a);
    _pair3_step(&state->atmosphere_color, a);

    const float *wind = mean_wind ? mean_wind : state->cloud_wind;
    for (int axis = 0; axis < 2; ++axis) {
        float drift = state->cloud_drift[axis] + wind[axis] * dt;
        // Wraps by the full span of 6144, so 3073 becomes -3071, which keeps the sum small enough
        // for float to take in tiny steps. A single correction suffices only while one step is
        // shorter than the span.
        if (drift > _DRIFT_LIMIT) {
            drift -= 2.0f * _DRIFT_LIMIT;
        } else if (drift < -_DRIFT_LIMIT) {
            drift += 2.0f * _DRIFT_LIMIT;
        }
        state->cloud_drift[axis] = drift;
    }
    // Advances at 1.2 per second regardless of wind and returns to the start after 3072 / 1.2 =
    // 2560 seconds.
    state->cloud_drift[2] += 1.2f * dt;
    if (state->cloud_drift[2] >= _EVOLUTION_PERIOD) {
        state->cloud_drift[2] -= _EVOLUTION_PERIOD;
    }
    // Adds up the part of the wind that runs along the camera's side axis. Because it is summed
    // frame by frame, turning the camera changes the rate from then on but does not make the total
    // jump.
    float travel = state->cloud_drift[3] +
                   (frame->camera_side[0] * state->cloud_wind[0] + frame->camera_side[2] * state->cloud_wind[1]) * dt;
    if (std::fabs(travel) >= _VIEW_TRAVEL_PERIOD) {
        travel = std::fmod(travel, _VIEW_TRAVEL_PERIOD);
    }
    state->cloud_drift[3] = travel;
    double wind_length = std::hypot(state->cloud_wind[0], state->cloud_wind[1]);
    // Calm air turns the phase by 1 radian per second and a wind of 4 by 2.4. Wrapping at a full
    // turn keeps the value small without a visible step in anything periodic in it.
    state->wind_phase = std::fmod(state->wind_phase + dt * (1.0 + 0.35 * wind_length), _TWO_PI);
    return dt;
}

void _wx_strike_add(wx_state_t *state, const wx_sources_t *sources, const float position[3], const float *color,
                    float strength, uint64_t now_ms) {
    // The out-of-range index stands for "no free slot". In that case the search below picks the
    // flash with the smallest time, so a new strike replaces the oldest one and is not lost.
    uint32_t slot = WX_FLASH_SLOTS;
    for (uint32_t i = 0; i < WX_FLASH_SLOTS; ++i) {
        if (state->flashes[i].time_ms == 0) {
            slot = i;
            break;
        }
    }
    if (slot == WX_FLASH_SLOTS) {
        slot = 0;
        for (uint32_t i = 1; i < WX_FLASH_SLOTS; ++i) {
            if (state->flashes[i].time_ms < state->flashes[slot].time_ms) {
                slot = i;
            }
        }
    }
    wx_flash_t &flash = state->flashes[slot];
    memcpy(flash.position, position, sizeof(flash.position));
    for (int i = 0; i < 3; ++i) {
        flash.color[i] = color ? color[i] : 1.0f;
    }
    // A strength that is missing, negative or NaN counts as full strength.
    flash.strength = strength > 0.0f ? strength : 1.0f;
    // The seed runs from 0 to 0.999 in thousandths and changes every 7 ms: 70007 ms gives 10001 %
    // 1000 = 1, so 0.001. Strikes within the same 7 ms share a seed.
    flash.seed = static_cast<float>((now_ms / 7) % 1000) / 1000.0f;
    flash.time_ms = now_ms ? now_ms : 1; // 0 marks a free slot
    // The event carries position and the corrected strength, so listeners see the same value as
    // the flash.
    if (sources && sources->strike_event_type != EVENTS_TYPE_INVALID) {
        float payload[4] = {position[0], position[1], position[2], flash.strength};
        events_dispatch(sources->strike_event_type, payload, sizeof(payload));
    }
}

bool wx_override(wx_state_t *state, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
                 const char *weather_id, float intensity, int32_t season) {
    // These names end an override. The short "clear" therefore hands control back to the server,
    // while the full id "base:weather/clear" passes on below and pins clear weather.
    if (!weather_id || strcmp(weather_id, "auto") == 0 || strcmp(weather_id, "clear") == 0) {
        state->override_set = 0;
        _wx_targets_compute(state, dimension, sources, 0, 0, season);
        // the next frame takes the server's weather again
        state->targets_set = 0;
        return true;
    }
    uint16_t index = sources && sources->weather_id ? sources->weather_id(weather_id) : weather_id_get(weather_id);
    // Index 0 means both clear weather and an unknown name, so the text has to tell them apart. On
    // an unknown name the function returns before any change, and a running override goes on.
    if (index == 0 && strcmp(weather_id, "base:weather/clear") != 0) {
        return false;
    }
    // While this is set, wx_targets_update leaves the targets alone and wx_map_update marks the
    // map invalid, so the camera's values apply everywhere.
    state->override_set = 1;
    _wx_targets_compute(state, dimension, sources, state->climate, index, season);
    // A negative intensity keeps the weather's own strength. The scaling has to follow the target
    // computation, which would overwrite it, and touches precipitation and overlay alone: 0.8 at
    // intensity 0.5 becomes 0.4, while coverage, fog and cloud shape stay as computed.
    if (intensity >= 0.0f) {
        float k = std::min(intensity, 1.0f);
        state->precipitation.target *= k;
        state->overlay.target *= k;
    }
    return true;
}

// Hands over the eased values, not the targets, so a change of medium shows as a fade. The user's
// intensity stays a separate field; r_volumetric_plan multiplies it in.
void wx_volumetric_params(const wx_state_t *state, float user_intensity, float horizon, float horizon_lobe,
                          float aureole, r_volumetric_params_t *out) {
    *out = {};
    memcpy(out->color, state->volumetric_color.current, sizeof(out->color));
    out->density = state->volumetric_density.current;
    out->anisotropy = state->volumetric_anisotropy.current;
    out->distance = state->volumetric_distance.current;
    out->intensity = state->volumetric_intensity.current;
    out->shader = state->volumetric_shader;
    out->user_intensity = user_intensity;
    out->horizon = horizon;
    out->horizon_lobe = horizon_lobe;
    out->aureole = aureole;
}

// ---- weather map ---------------------------------------------------------------------------------------

wx_map_t *wx_map_create(void) {
    void *block = mem_alloc_q(sizeof(wx_map_t));
    if (!block) {
        return nullptr;
    }
    // Zeroed memory means valid is 0, so the first active wx_map_update resets the cells and fills
    // the map.
    memset(block, 0, sizeof(wx_map_t));
    return static_cast<wx_map_t *>(block);
}

void wx_map_destroy(wx_map_t *map) {
    mem_free_q(map);
}

// Snaps to steps of 32 cells and keeps the camera in the middle third of the 96, with at least 32
// cells on either side. Chunk 40 gives origin 0 and chunk -1 gives -64. The origin changes only
// when the camera crosses a multiple of 32, so shifts are rare.
int32_t wx_map_origin_for(int32_t chunk) {
    return (static_cast<int32_t>(number_floor_div(chunk, 32)) - 1) * 32;
}

namespace {

void _map_reset_cells(wx_map_t *map) {
    memset(map->values, 0, sizeof(map->values));
    memset(map->texels, 0, sizeof(map->texels));
    memset(map->wind, 0, sizeof(map->wind));
    memset(map->wind_length, 0, sizeof(map->wind_length));
    memset(map->cloud_height, 0, sizeof(map->cloud_height));
    // The neutral multiplier is 1, unlike the zeros above. A cloud height of 0 marks a cell that
    // has no height yet; _map_refresh gives it its target directly.
    for (float &multiplier : map->wind_multiplier) {
        multiplier = 1.0f;
    }
    map->lookups_valid = 0;
    map->targets_valid = 0;
    // No rate is at or below -1, so the shortcut in _map_refresh cannot apply until a full pass
    // has run.
    map->settled_rate = -1.0f;
}

// Cells that stay in view keep their values and wind; those entering get neutral ones and the
// cloud height at the camera. Lookups and targets are not moved but marked stale, so a refresh has
// to follow once the new origin is set.
void _map_shift(wx_map_t *map, int32_t dx, int32_t dz, float cloud_height) {
    _grid_shift(reinterpret_cast<_vec4_t *>(map->values), dx, dz, _vec4_t{});
    _grid_shift(reinterpret_cast<_byte4_t *>(map->texels), dx, dz, _byte4_t{});
    _grid_shift(reinterpret_cast<_vec2_t *>(map->wind), dx, dz, _vec2_t{});
    _grid_shift(map->wind_length, dx, dz, 0.0);
    _grid_shift(map->wind_multiplier, dx, dz, 1.0f);
    _grid_shift(map->cloud_height, dx, dz, cloud_height);
    map->lookups_valid = 0;
    map->targets_valid = 0;
    map->settled_rate = -1.0f;
}

// The sources' answers for every cell centre.
void _map_lookup(wx_map_t *map, const wx_sources_t *sources) {
    for (uint32_t i = 0; i < WX_MAP_CELLS; ++i) {
        // Samples the middle of a 64-wide cell. With origin -64, cell 97 is column 1, row 1, so x
        // = -63 * 64 + 32 = -4000. The origin must be current before this runs.
        const int32_t x = (map->origin[0] + static_cast<int32_t>(i % WX_MAP_SIZE)) * 64 + 32;
        const int32_t z = (map->origin[1] + static_cast<int32_t>(i / WX_MAP_SIZE)) * 64 + 32;
        map->look_climate[i] =
            sources && sources->climate_at ? sources->climate_at(sources->user, map->dimension, x, z) : 0;
        uint16_t weather = 0;
        uint64_t from = 0, until = 0;
        // A failed lookup stores the empty window from 0 to 0, which contains no tick, so
        // _map_targets treats the cell as clear.
        if (!sources || !sources->weather_at ||
            !sources->weather_at(sources->user, map->dimension, x, z, &weather, &from, &until)) {
            weather = 0;
            from = until = 0;
        }
        map->look_weather[i] = weather;
        map->look_window[i][0] = from;
        map->look_window[i][1] = until;
    }
}

// Brings every cell's targets up to the weather active at the tick; true when any target changed.
bool _map_targets(wx_map_t *map, const r_atmos_dimension_t *dimension, const wx_sources_t *sources, uint64_t tick,
                  int32_t season) {
    // A new season or stale targets recompute the whole grid. Otherwise only cells whose climate
    // or active weather changed are worked out again, which also catches windows that open or
    // close without a new lookup.
    const bool all = !map->targets_valid || map->targets_season != season;
    bool moved = false;
    for (uint32_t i = 0; i < WX_MAP_CELLS; ++i) {
        // An event whose window has passed (or not begun) is clear weather, as at the camera.
        const uint16_t weather =
            (map->look_window[i][0] <= tick && tick < map->look_window[i][1]) ? map->look_weather[i] : 0;
        const uint16_t climate = map->look_climate[i];
        if (!all && weather == map->target_weather[i] && climate == map->target_climate[i]) {
            continue;
        }
        wx_cell_t cell;
        _wx_cell_visuals(dimension, sources, climate, weather, season, &cell);
        // The first four entries follow the order of values and texels and are scaled for bytes,
        // with thickness in thousandths: 240 becomes 0.24. Cloud height and wind multiplier stay
        // in their own units.
        const float target[6] = {cell.coverage, cell.precipitation, std::min(cell.thickness / 1000.0f, 1.0f),
                                 cell.density,  cell.cloud_height,  cell.wind_multiplier};
        // Compares the results, not the inputs, so a weather change that looks the same does not
        // restart the easing.
        moved = moved || memcmp(target, map->targets[i], sizeof(target)) != 0;
        memcpy(map->targets[i], target, sizeof(target));
        map->target_climate[i] = climate;
        map->target_weather[i] = weather;
    }
    map->targets_valid = 1;
    map->targets_season = season;
    return moved;
}

void _map_refresh(wx_map_t *map, const wx_state_t *state, const r_atmos_dimension_t *dimension,
                  const wx_sources_t *sources, const wx_frame_t *frame, int32_t season, float rate) {
    // With a revision callback the lookups are repeated only after the revision moves; without one
    // there is no way to tell, so each refresh asks again.
    const bool revision_known = sources && sources->revision;
    const uint64_t revision = revision_known ? sources->revision(sources->user) : 0;
    if (!map->lookups_valid || !revision_known || revision != map->lookups_revision) {
        _map_lookup(map, sources);
        map->lookups_valid = 1;
        map->lookups_revision = revision;
    }
    const bool targets_moved = _map_targets(map, dimension, sources, frame->tick, season);
    map->last_refresh_ms = frame->now_ms;
    if (targets_moved) {
        // Forgets the settled rate, since what was found about the old targets says nothing about
        // the new ones.
        map->settled_rate = -1.0f;
    } else if (rate <= map->settled_rate) {
        // A step at this rate towards the same targets cannot move a value: a step at a larger one did not
        // (rounding is monotonic). Only the deck of a cloudless map follows the cloud height at the camera.
        if (!map->any_cloud) {
            map->deck[0] = map->deck[1] = state->cloud_height.current;
        }
        // The shortcut skips the cell pass, but the wind changes apart from it, so a moved length
        // still has to request an upload.
        if (map->wind_lengths_moved) {
            map->upload_dirty = 3;
            map->wind_lengths_moved = 0;
        }
        return;
    }
    uint8_t max_byte = 0;
    bool any_cloud = false;
    bool changed = false; // any value moved
    bool uploads = false; // a byte texel or a cloud height moved (what the upload reads besides the wind)
    float bottom = 0.0f, top = 0.0f;
    for (uint32_t i = 0; i < WX_MAP_CELLS; ++i) {
        const float *target = map->targets[i];
        for (int k = 0; k < 4; ++k) {
            const float value = map->values[i][k] + (target[k] - map->values[i][k]) * rate;
            const uint8_t byte = _to_byte(value);
            changed = changed || value != map->values[i][k];
            // A value can move without its byte moving: 0.5 and 0.5005 both give 128. Such a
            // change keeps the easing going but needs no upload.
            uploads = uploads || byte != map->texels[i][k];
            map->values[i][k] = value;
            map->texels[i][k] = byte;
        }
        float &height = map->cloud_height[i];
        // A height of 0 or less is unset and takes its target at once, so new cells do not grow up
        // from the ground.
        const float new_height = height <= 0.0f ? target[4] : height + (target[4] - height) * rate;
        uploads = uploads || new_height != height;
        changed = changed || new_height != height || map->wind_multiplier[i] != target[5];
        height = new_height;
        // The wind multiplier is not eased; _map_wind reads the new value when it next visits the
        // cell.
        map->wind_multiplier[i] = target[5];
        max_byte = std::max(max_byte, map->texels[i][0]);
        if (map->values[i][0] > 0.0f) {
            // The top uses the thickness as stored in the byte, so the deck fits the uploaded
            // data: 0.24 becomes byte 61 and reads back as about 239.2. A cell counts as at least
            // 8 thick.
            float cell_top = height + std::max(map->texels[i][2] / 255.0f * 1000.0f, 8.0f);
            // The first cloudy cell sets both bounds. Starting the minimum from the initial 0
            // would drag the deck down to the ground.
            bottom = any_cloud ? std::min(bottom, height) : height;
            top = any_cloud ? std::max(top, cell_top) : cell_top;
            any_cloud = true;
        }
    }
    map->max_coverage_byte = max_byte;
    map->any_cloud = any_cloud ? 1 : 0;
    // A cloudless map has no bounds of its own, so the deck shrinks to the cloud height at the
    // camera.
    if (!any_cloud) {
        bottom = top = state->cloud_height.current;
    }
    map->deck[0] = bottom;
    map->deck[1] = top;
    if (uploads || map->wind_lengths_moved) {
        map->upload_dirty = 3;
        map->wind_lengths_moved = 0;
    }
    // Remembers the largest rate that moved nothing. If 0.1 had no effect, a later 0.08 can take
    // the shortcut, while 0.15 runs the pass again and raises the mark if that also changes
    // nothing.
    map->settled_rate = changed ? -1.0f : std::max(map->settled_rate, rate);
}

void _map_wind(wx_map_t *map, const r_atmos_dimension_t *dimension, const wx_sources_t *sources,
               const wx_frame_t *frame, int32_t season) {
    float season_wind = r_atmos_season_valid(dimension, season) ? dimension->season_wind[season] : 0.0f;
    // Only a slice of the grid is asked for wind per frame, which spreads the cost; the modulo
    // carries the slice over the end of the grid. After a reset the wind is 0 in cells not yet
    // visited, so the mean builds up over several frames.
    for (uint32_t n = 0; n < WX_MAP_WIND_PER_FRAME; ++n) {
        uint32_t i = (map->wind_cursor + n) % WX_MAP_CELLS;
        int32_t cell_x = map->origin[0] + static_cast<int32_t>(i % WX_MAP_SIZE);
        int32_t cell_z = map->origin[1] + static_cast<int32_t>(i / WX_MAP_SIZE);
        float direction = _wind_direction(sources, map->dimension, cell_x, cell_z, frame->tick);
        float speed = _wind_speed(sources, map->dimension, map->wind_multiplier[i] * (season_wind + 2.0f));
        // Measured with the same float computation as wx_map_pack_float_texels, so the comparison
        // below notices exactly what an upload would change.
        const float old_texel = std::hypot(map->wind[i][0], map->wind[i][1]);
        map->wind[i][0] = std::cos(direction) * speed;
        map->wind[i][1] = std::sin(direction) * speed;
        map->wind_length[i] = std::hypot(static_cast<double>(map->wind[i][0]), static_cast<double>(map->wind[i][1]));
        // The uploaded texel holds the length: the next refresh uploads again when one moved.
        if (std::hypot(map->wind[i][0], map->wind[i][1]) != old_texel) {
            map->wind_lengths_moved = 1;
        }
    }
    map->wind_cursor = (map->wind_cursor + WX_MAP_WIND_PER_FRAME) % WX_MAP_CELLS;

    double sum_x = 0.0, sum_z = 0.0, sum_length = 0.0;
    for (uint32_t i = 0; i < WX_MAP_CELLS; ++i) {
        sum_x += map->wind[i][0];
        sum_z += map->wind[i][1];
        sum_length += map->wind_length[i];
    }
    // Strength is twice the average of the cell lengths, so winds that blow against each other do
    // not cancel it: a speed of 2 in all cells gives 4. The vector mean supplies the direction
    // alone.
    double length = 2.0 * sum_length / WX_MAP_CELLS;
    double mean_x = sum_x / WX_MAP_CELLS, mean_z = sum_z / WX_MAP_CELLS;
    double mean_length = std::hypot(mean_x, mean_z);
    double dir_x = 1.0, dir_z = 0.0;
    // When the cell winds nearly cancel, their mean has no usable direction. The previous one is
    // then kept, read before it is overwritten below, and +x serves if there was none.
    if (mean_length > 0.001) {
        dir_x = mean_x / mean_length;
        dir_z = mean_z / mean_length;
    } else {
        double previous = std::hypot(static_cast<double>(map->mean_wind[0]), static_cast<double>(map->mean_wind[1]));
        if (previous > 0.0001) {
            dir_x = map->mean_wind[0] / previous;
            dir_z = map->mean_wind[1] / previous;
        }
    }
    map->mean_wind[0] = static_cast<float>(dir_x * length);
    map->mean_wind[1] = static_cast<float>(dir_z * length);
}

} // namespace

void wx_map_update(wx_map_t *map, const wx_state_t *state, const r_atmos_dimension_t *dimension,
                   const wx_sources_t *sources, const wx_frame_t *frame, int32_t season) {
    // Marking the map invalid here makes the next active call start from reset cells instead of
    // easing on from old ones.
    if (!frame->network || state->override_set || !frame->session) {
        map->valid = 0;
        return;
    }
    int32_t chunk_x = _floor_to_int(frame->camera[0] / 64.0), chunk_z = _floor_to_int(frame->camera[2] / 64.0);
    int32_t origin_x = wx_map_origin_for(chunk_x), origin_z = wx_map_origin_for(chunk_z);
    bool force = false;
    if (!map->valid || map->dimension != dimension->index) {
        _map_reset_cells(map);
        map->dimension = dimension->index;
        map->valid = 1;
        map->origin[0] = origin_x;
        map->origin[1] = origin_z;
        force = true;
    } else if (origin_x != map->origin[0] || origin_z != map->origin[1]) {
        // The shift needs the distance from the old origin, so it runs before the new origin is
        // stored, and the refresh that follows reads the new one.
        _map_shift(map, origin_x - map->origin[0], origin_z - map->origin[1], state->cloud_height.current);
        map->origin[0] = origin_x;
        map->origin[1] = origin_z;
        force = true;
    }
    if (force) {
        // Rate 1 puts the cells straight on their targets, including those that were already in
        // view before a shift.
        _map_refresh(map, state, dimension, sources, frame, season, 1.0f);
    } else if (frame->now_ms > map->last_refresh_ms + WX_MAP_REFRESH_MS) {
        // Uses the same two-second constant as wx_frame_step but the full time since the last
        // refresh: one second covers about 39 % of the gap.
        float elapsed = static_cast<float>(frame->now_ms - map->last_refresh_ms) / 1000.0f;
        _map_refresh(map, state, dimension, sources, frame, season, 1.0f - std::exp(-elapsed / 2.0f));
    }
    // Comes after the refresh so the visited cells use their latest wind multiplier.
    _map_wind(map, dimension, sources, frame, season);
}

// Needs room for four floats per cell. Of the wind only the length is written; the second and
// fourth channels stay 0.
void wx_map_pack_float_texels(const wx_map_t *map, float *out) {
    for (uint32_t i = 0; i < WX_MAP_CELLS; ++i) {
        out[4 * i + 0] = std::hypot(map->wind[i][0], map->wind[i][1]);
        out[4 * i + 1] = 0.0f;
        out[4 * i + 2] = map->cloud_height[i];
        out[4 * i + 3] = 0.0f;
    }
}

// ---- parameter block -----------------------------------------------------------------------------------

void wx_flash_entry(const wx_flash_t *flash, uint64_t now_ms, float out[4]) {
    // The order of the tests matters: the times are unsigned, so a flash stamped later than now_ms
    // would wrap to a huge age. The age written runs from 0 to just under 1.
    if (flash->time_ms != 0 && now_ms >= flash->time_ms && now_ms - flash->time_ms < WX_FLASH_MS) {
        out[0] = flash->position[0];
        out[1] = flash->position[2];
        out[2] = static_cast<float>(now_ms - flash->time_ms) / static_cast<float>(WX_FLASH_MS);
        out[3] = flash->strength;
        return;
    }
    out[0] = out[1] = 0.0f;
    // An idle slot reads as a finished flash, age 1 and strength 0, so it adds no light.
    out[2] = 1.0f;
    out[3] = 0.0f;
}

void wx_flashes_expire(wx_state_t *state, uint64_t now_ms) {
    for (wx_flash_t &flash : state->flashes) {
        // A flash stamped in the future is kept, because its age cannot be computed without
        // wrapping.
        if (flash.time_ms != 0 && now_ms >= flash.time_ms && now_ms - flash.time_ms >= WX_FLASH_MS) {
            flash.time_ms = 0;
        }
    }
}

uint32_t wx_bolts_collect(wx_state_t *state, uint64_t now_ms, const double camera[3], float sky_exposure,
                          wx_bolt_t out[WX_FLASH_SLOTS]) {
    // Frees finished slots first, so the loop meets only flashes that are running or stamped ahead
    // of now_ms.
    wx_flashes_expire(state, now_ms);
    uint32_t count = 0;
    for (const wx_flash_t &flash : state->flashes) {
        if (flash.time_ms == 0) {
            continue;
        }
        const float strength = flash.strength * sky_exposure;
        // Flashes too faint under the current sky exposure are left out but keep their slots, so
        // they can show again if exposure rises before they expire. The negated test drops NaN as
        // well.
        if (!(strength > 0.005f)) {
            continue;
        }
        wx_bolt_t &bolt = out[count++];
        for (int i = 0; i < 3; ++i) {
            // Subtracts in double before narrowing, so a small offset stays exact far from the
            // origin: 1000000.5 minus 1000000.25 gives 0.25, whereas a camera position rounded to
            // float could be off.
            bolt.offset[i] = static_cast<float>(static_cast<double>(flash.position[i]) - camera[i]);
            bolt.color[i] = flash.color[i];
        }
        bolt.age = now_ms > flash.time_ms ? static_cast<float>(now_ms - flash.time_ms) / WX_FLASH_MS : 0.0f;
        bolt.strength = strength;
        bolt.seed = flash.seed;
    }
    return count;
}

void wx_params_build(const wx_state_t *state, const wx_map_t *map, const wx_params_input_t *input, wx_params_t *out) {
    *out = {};
    // A null or invalid map is allowed; the camera's own values then stand in. The origin is
    // written even for an invalid map, so readers have to check the valid field.
    const bool valid = map && map->valid;
    if (map) {
        out->origin[0] = static_cast<float>(map->origin[0]) * 64.0f;
        out->origin[1] = static_cast<float>(map->origin[1]) * 64.0f;
    }
    out->cell_size = 64.0f;
    out->valid = valid ? 1.0f : 0.0f;
    for (uint32_t i = 0; i < WX_FLASH_SLOTS; ++i) {
        wx_flash_entry(&state->flashes[i], input->now_ms, out->flashes[i]);
    }
    if (valid) {
        out->deck[0] = map->deck[0];
        out->deck[1] = map->deck[1];
    } else {
        out->deck[0] = state->cloud_height.current;
        // Without a map the deck is one layer at the camera: height 320 and thickness 130 give 320
        // to 450, with at least 8 between the bounds.
        out->deck[1] = state->cloud_height.current + std::max(state->cloud_thickness.current, 8.0f);
    }
    out->evolution = state->cloud_drift[2];
    out->drift[0] = state->cloud_drift[0];
    out->drift[1] = state->cloud_drift[1];
    const float *wind = valid ? map->mean_wind : state->cloud_wind;
    float length = std::hypot(wind[0], wind[1]);
    // Wind too weak to normalise points along +x, which avoids a division by zero and keeps the
    // direction at unit length.
    if (length > 0.0001f) {
        out->wind_dir[0] = wind[0] / length;
        out->wind_dir[1] = wind[1] / length;
    } else {
        out->wind_dir[0] = 1.0f;
        out->wind_dir[1] = 0.0f;
    }
    out->coverage = state->coverage.current;
    out->precipitation = state->precipitation.current;
    out->thickness = state->cloud_thickness.current;
    out->density = state->cloud_density.current;
    out->cloud_height = state->cloud_height.current;
    // Speed is the camera's even when the direction above came from the map's mean wind.
    out->wind_speed = state->wind_speed;
    r_cloud_light_tint(state->atmosphere_color.current, input->day_factor, out->light_tint);
    memcpy(out->fog_color, input->fog_color, sizeof(out->fog_color));
    uint32_t divisor = 4, steps = 96;
    r_clouds_quality_settings(input->clouds_setting, &divisor, &steps);
    out->march_samples = static_cast<float>(steps);
    out->march_range = 14000.0f;
    out->divisor = static_cast<float>(divisor);
    // Only the low 16 bits are passed on, so the counter restarts at 0 after 65535 and stays a
    // whole number that float holds exactly.
    out->frame = static_cast<float>(input->frame_counter & 0xFFFFu);
    // Without fog data these fields keep the zeros from the clearing at the top.
    if (input->fog) {
        out->weather_fog[0] = input->fog->weather_start;
        out->weather_fog[1] = input->fog->weather_inv_range;
        out->cloud_deck_top = input->fog->cloud_deck_top;
    }
}
