// The climate state shared by client and server: atmosphere, wind overrides, weather blobs and the ambient
// temperature.
#include "world/climate.h"
#include "world/climate_internal.h"

#include "engine/platform/rand.h"
#include "world/physics_params.h"

#include <atomic>
#include <cmath>
#include <numbers>

namespace {

constexpr uint64_t _FNV_OFFSET = 0xcbf29ce484222325ull;
constexpr uint64_t _FNV_PRIME = 0x100000001b3ull;
constexpr uint64_t _SALT_MIX = 0xbf58476d1ce4e5b9ull;
constexpr uint64_t _WARP_SALT = 0x77785f7761727021ull; // "wx_warp!"
constexpr uint64_t _BLOB_SALT = 0x77785f626c6f6221ull; // "wx_blob!"
constexpr uint64_t _WIND_SALT = 0x636c696d57696e64ull; // "climWind"
// Tick 15000 lies in epoch 2 (15000 / 6000), 3000 ticks in, so exactly halfway through that
// epoch's cross-fade.
constexpr uint64_t _WIND_EPOCH_TICKS = 6000;
// climate_wind_direction multiplies by a literal 0.25, the inverse of this value, so the two must
// change together.
constexpr int64_t _WIND_LATTICE = 4;

constexpr uint32_t _BLOB_CELLS_DEFAULT = 64;
// The lower limit also keeps the coarse warp lattice, a third of the blob size, at 1 or more (4 /
// 3 = 1); the warp divides by that lattice size.
constexpr uint32_t _BLOB_CELLS_MIN = 4;
constexpr uint32_t _BLOB_CELLS_MAX = 1024;

// Both bits share one word so that a single load tells a reader which parts are set.
constexpr uint32_t _WIND_SPEED_SET = 1u << 0;
constexpr uint32_t _WIND_DIRECTION_SET = 1u << 1;

// Share of the surface irradiance (above its daily mean) that warms the air, kelvin per W/m².
constexpr float _SOLAR_SWING = 0.0133f;
// Must equal the default in dimension.cpp: the ambient temperature subtracts a mean built with
// this value from an irradiance built with that one.
constexpr float _TRANSMITTANCE_DEFAULT = 0.75f;

struct _atmosphere_slot_t {
    std::atomic<float> pollution;
    std::atomic<float> greenhouse;
};

struct _wind_slot_t {
    std::atomic<uint32_t> flags;
    std::atomic<float> speed;
    std::atomic<float> direction;
};

// These tables are indexed by dimension number, and each access below first checks the number
// against DIMENSION_MAX. As statics they start at zero, which reads as clean air, no override and
// an unset blob size.
_atmosphere_slot_t g_climate_atmosphere[DIMENSION_MAX];
_wind_slot_t g_climate_wind_override[DIMENSION_MAX];
std::atomic<uint32_t> g_climate_weather_cells[DIMENSION_MAX];
std::atomic<uint64_t> g_climate_weather_salt;

uint64_t _bits(int64_t value) {
    // The conversion wraps modulo 2^64 (−1 becomes 2^64 − 1), so negative cells hash well and the
    // multiplications that follow wrap instead of overflowing a signed type.
    return static_cast<uint64_t>(value);
}

// max(0, value); NaN reads 0.
float _non_negative(float value) {
    return value > 0.0f ? value : 0.0f;
}

float _smoothstep(float f) {
    // The slope is 0 at both 0 and 1, so neighbouring lattice squares join without a crease; 0.25
    // gives 0.0625 · 2.5 = 0.15625.
    return f * f * (3.0f - 2.0f * f);
}

// Value noise in −1..1 on a lattice of size g ≥ 1: random corner values, smoothstep-interpolated along x,
// then along z. Channel c selects an independent field.
float _climate_warp_axis(uint64_t w, int64_t x, int64_t z, int64_t g, uint64_t c) {
    // Floor division keeps the fractions in 0..1 for negative cells too: x = −1 with g = 21 gives
    // ix = −1 and fx = 20 / 21. Truncation would give a negative fraction and a seam at 0.
    const int64_t ix = number_floor_div(x, g);
    const int64_t iz = number_floor_div(z, g);
    const float fx = static_cast<float>(x - ix * g) / static_cast<float>(g);
    const float fz = static_cast<float>(z - iz * g) / static_cast<float>(g);
    float corner[2][2];
    for (int64_t b = 0; b < 2; ++b) {
        for (int64_t a = 0; a < 2; ++a) {
            // The seed depends on the corner's own lattice position, not on the square that asks,
            // so adjoining squares draw the same value for a shared corner and the noise stays
            // continuous.
            uint64_t state = w ^ (c * _CLIMATE_K_G) ^ (_bits(iz + b) * _CLIMATE_K_Z) ^ (_bits(ix + a) * _CLIMATE_K_X);
            corner[b][a] = 2.0f * rand_next_float(&state) - 1.0f;
        }
    }
    const float sx = _smoothstep(fx);
    const float sz = _smoothstep(fz);
    const float near = corner[0][0] + (corner[0][1] - corner[0][0]) * sx;
    const float far = corner[1][0] + (corner[1][1] - corner[1][0]) * sx;
    return near + (far - near) * sz;
}

// A number of the record's "physics" object, or fallback when it is missing or not a number.
float _physics_number(const dimension_entry_t *record, const char *key, float fallback) {
    const json_value_t *physics = record ? record->physics : nullptr;
    if (!physics || !physics->IsObject()) {
        return fallback;
    }
    json_value_t::ConstMemberIterator it = physics->FindMember(key);
    if (it == physics->MemberEnd() || !it->value.IsNumber()) {
        return fallback;
    }
    return static_cast<float>(it->value.GetDouble());
}

} // namespace

void climate_weather_salt_set(const uint8_t world_id[16]) {
    uint64_t salt = 0;
    bool zero = true;
    if (world_id) {
        uint64_t h = _FNV_OFFSET;
        for (size_t i = 0; i < 16; ++i) {
            zero = zero && world_id[i] == 0;
            h = (h ^ world_id[i]) * _FNV_PRIME;
        }
        // The byte hash above depends on the order of the bytes; these steps then fold its high
        // bits into the low ones. Client and server must run the same steps, or their weather
        // blobs would differ.
        h ^= h >> 30;
        h *= _SALT_MIX;
        h ^= h >> 27;
        salt = zero ? 0 : h;
    }
    g_climate_weather_salt.exchange(salt);
}

void climate_weather_config_set(uint32_t dimension, uint16_t cells) {
    if (dimension < DIMENSION_MAX) {
        // Stored unclamped, so that 0 can still mean unset; the limits are applied on reading,
        // where 2 becomes 4 and 5000 becomes 1024.
        g_climate_weather_cells[dimension].exchange(cells);
    }
}

uint32_t climate_weather_blob_cells(uint32_t dimension) {
    const uint32_t cells = dimension < DIMENSION_MAX ? g_climate_weather_cells[dimension].load() : 0;
    if (cells == 0) {
        return _BLOB_CELLS_DEFAULT;
    }
    return cells < _BLOB_CELLS_MIN ? _BLOB_CELLS_MIN : cells > _BLOB_CELLS_MAX ? _BLOB_CELLS_MAX : cells;
}

// Bends the lookup position rather than the sites: the cell is shifted by noise and the nearest
// site to the shifted position is returned. Cells that reach the same site belong to one blob, so
// the site's coordinates serve as its identity. With n = 64 the lattices are 21 and 9 cells and
// the shift is at most 17.92 + 3.2 = 21.12 cells per axis.
void climate_weather_blob(uint32_t dimension, int32_t cell_x, int32_t cell_z, int32_t *out_x, int32_t *out_z) {
    const int64_t n = climate_weather_blob_cells(dimension);
    const int64_t coarse = n / 3;
    // Sizes 4 to 6 would divide down to 0, which the warp cannot use as a lattice size.
    const int64_t fine = n < 7 ? 1 : n / 7;
    const float coarse_amplitude = 0.28f * static_cast<float>(n);
    const float fine_amplitude = 0.05f * static_cast<float>(n);
    // The dimension number and the world's salt are mixed once; the two separate salts applied to
    // the result keep the warp noise independent of the site positions.
    const uint64_t e = (static_cast<uint64_t>(dimension) * _CLIMATE_K_G) ^ g_climate_weather_salt.load();
    const uint64_t w = e ^ _WARP_SALT;
    // Channels 0 and 2 bend x, 1 and 3 bend z. Sharing a channel between the axes would push every
    // cell along a diagonal.
    const float ox = _climate_warp_axis(w, cell_x, cell_z, coarse, 0) * coarse_amplitude +
                     _climate_warp_axis(w, cell_x, cell_z, fine, 2) * fine_amplitude;
    const float oz = _climate_warp_axis(w, cell_x, cell_z, coarse, 1) * coarse_amplitude +
                     _climate_warp_axis(w, cell_x, cell_z, fine, 3) * fine_amplitude;
    // Rounds to the nearest cell, also below zero: −3.6 gives floor(−3.1) = −4. The sum is 64-bit,
    // so cells near the int32 limits do not overflow.
    const int64_t x = cell_x + static_cast<int64_t>(std::floor(ox + 0.5f));
    const int64_t z = cell_z + static_cast<int64_t>(std::floor(oz + 0.5f));
    const _climate_site_t site = _climate_worley_site(e ^ _BLOB_SALT, n, x, z);
    if (out_x) {
        *out_x = static_cast<int32_t>(site.x);
    }
    if (out_z) {
        *out_z = static_cast<int32_t>(site.z);
    }
}

void climate_wind_override_set(uint32_t dimension, const climate_wind_override_t *override_value) {
    if (dimension >= DIMENSION_MAX) {
        return;
    }
    _wind_slot_t &slot = g_climate_wind_override[dimension];
    if (!override_value) {
        // On clearing, the flags go first, so that a reader arriving later finds nothing set
        // before the values are zeroed.
        slot.flags.exchange(0);
        slot.speed.exchange(0.0f);
        slot.direction.exchange(0.0f);
        return;
    }
    const uint32_t flags =
        (override_value->speed_set ? _WIND_SPEED_SET : 0) | (override_value->direction_set ? _WIND_DIRECTION_SET : 0);
    // On setting, the values go before the flags: a reader that sees a part newly flagged then
    // finds its value already stored, not the 0 of an unset one.
    slot.speed.exchange(override_value->speed_set ? _non_negative(override_value->speed) : 0.0f);
    slot.direction.exchange(override_value->direction_set ? override_value->direction : 0.0f);
    slot.flags.exchange(flags);
}

bool climate_wind_override_get(uint32_t dimension, climate_wind_override_t *out) {
    if (dimension >= DIMENSION_MAX) {
        return false;
    }
    const _wind_slot_t &slot = g_climate_wind_override[dimension];
    // Loaded once, so that both set flags handed out come from the same store. When nothing is
    // set, out is left untouched.
    const uint32_t flags = slot.flags.load();
    if (flags == 0) {
        return false;
    }
    if (out) {
        out->speed_set = (flags & _WIND_SPEED_SET) ? 1 : 0;
        out->speed = out->speed_set ? slot.speed.load() : 0.0f;
        out->direction_set = (flags & _WIND_DIRECTION_SET) ? 1 : 0;
        out->direction = out->direction_set ? slot.direction.load() : 0.0f;
    }
    return true;
}

// Sums eight headings as weighted unit vectors, four lattice corners in each of two epochs, and
// takes the angle of the sum. Averaging the angles themselves would fail at the wrap: 350° and 10°
// would give 180° instead of 0°.
float climate_wind_direction(int32_t cell_x, int32_t cell_z, uint64_t tick) {
    const int64_t ix = number_floor_div(cell_x, _WIND_LATTICE);
    const int64_t iz = number_floor_div(cell_z, _WIND_LATTICE);
    const float fx = static_cast<float>(cell_x - _WIND_LATTICE * ix) * 0.25f;
    const float fz = static_cast<float>(cell_z - _WIND_LATTICE * iz) * 0.25f;
    const uint64_t epoch = tick / _WIND_EPOCH_TICKS;
    const float r = static_cast<float>(tick % _WIND_EPOCH_TICKS) / static_cast<float>(_WIND_EPOCH_TICKS);
    // At the end of an epoch the weight has moved wholly to the next one, which then starts with
    // full weight, so the heading does not jump. Tick 7500 is in epoch 1 with r = 0.25 and blend
    // 0.15625.
    const float blend = _smoothstep(r);
    double sines = 0.0;
    double cosines = 0.0;
    for (uint64_t e = 0; e < 2; ++e) {
        const float epoch_weight = e ? blend : 1.0f - blend;
        for (int64_t b = 0; b < 2; ++b) {
            for (int64_t a = 0; a < 2; ++a) {
                // Neither the dimension number nor the weather salt enters the hash, so a cell and
                // tick have the same field heading in each dimension.
                uint64_t state = (_bits(ix + a) * _CLIMATE_K_X) ^ ((epoch + e) * _CLIMATE_K_G) ^
                                 (_bits(iz + b) * _CLIMATE_K_Z) ^ _WIND_SALT;
                const double angle = static_cast<double>(rand_next_float(&state)) * 2.0 * std::numbers::pi;
                const double weight = static_cast<double>(epoch_weight) * (a ? fx : 1.0f - fx) * (b ? fz : 1.0f - fz);
                sines += weight * std::sin(angle);
                cosines += weight * std::cos(angle);
            }
        }
    }
    // Only the ratio of the sums matters, so the vector needs no normalising; its length is
    // discarded.
    return static_cast<float>(std::atan2(sines, cosines));
}

float climate_wind_direction_at(uint32_t dimension, int32_t cell_x, int32_t cell_z, uint64_t tick) {
    climate_wind_override_t override_value;
    // The local is uninitialised until the getter returns true, so the order of this test matters.
    // An override with only a speed falls through to the field.
    if (climate_wind_override_get(dimension, &override_value) && override_value.direction_set) {
        return override_value.direction;
    }
    return climate_wind_direction(cell_x, cell_z, tick);
}

float climate_wind_speed_at(uint32_t dimension, float default_speed) {
    climate_wind_override_t override_value;
    if (climate_wind_override_get(dimension, &override_value) && override_value.speed_set) {
        return override_value.speed;
    }
    return default_speed;
}

void climate_atmosphere_set(uint32_t dimension, const climate_atmosphere_t *atmosphere) {
    if (dimension >= DIMENSION_MAX) {
        return;
    }
    // Negative and NaN input is stored as 0, here and in climate_atmosphere_add, so the stored
    // values are never negative or NaN.
    g_climate_atmosphere[dimension].pollution.exchange(atmosphere ? _non_negative(atmosphere->pollution) : 0.0f);
    g_climate_atmosphere[dimension].greenhouse.exchange(atmosphere ? _non_negative(atmosphere->greenhouse) : 0.0f);
}

bool climate_atmosphere_get(uint32_t dimension, climate_atmosphere_t *out) {
    const bool valid = dimension < DIMENSION_MAX;
    if (out) {
        out->pollution = valid ? g_climate_atmosphere[dimension].pollution.load() : 0.0f;
        out->greenhouse = valid ? g_climate_atmosphere[dimension].greenhouse.load() : 0.0f;
    }
    return valid;
}

void climate_atmosphere_add(uint32_t dimension, float pollution_delta, float greenhouse_delta) {
    if (dimension >= DIMENSION_MAX) {
        return;
    }
    _atmosphere_slot_t &slot = g_climate_atmosphere[dimension];
    // A zero delta skips the store, so that it cannot write a stale value over a concurrent
    // change. A stored 3 with a delta of −5 becomes 0.
    if (pollution_delta != 0.0f) {
        slot.pollution.exchange(_non_negative(slot.pollution.load() + pollution_delta));
    }
    if (greenhouse_delta != 0.0f) {
        slot.greenhouse.exchange(_non_negative(slot.greenhouse.load() + greenhouse_delta));
    }
}

float climate_pollution_normalized(const dimension_entry_t *record, uint32_t dimension) {
    dimension_pollution_t pollution;
    // The dimension check comes first because the table is indexed below; the negated comparison
    // also turns away a NaN threshold. A stored 30 over a threshold of 40 gives 0.75, and 100
    // gives 1.
    if (dimension >= DIMENSION_MAX || !dimension_pollution_get(record, &pollution) || !(pollution.threshold > 0.0f)) {
        return 0.0f;
    }
    const float value = g_climate_atmosphere[dimension].pollution.load() / pollution.threshold;
    return value < 0.0f ? 0.0f : value > 1.0f ? 1.0f : value;
}

float climate_greenhouse_delta_k(const dimension_entry_t *record, uint32_t dimension) {
    dimension_greenhouse_t greenhouse;
    if (dimension >= DIMENSION_MAX || !dimension_greenhouse_get(record, &greenhouse) ||
        greenhouse.sensitivity == 0.0f) {
        return 0.0f;
    }
    // A stored 500 with base 300 and sensitivity 0.02 gives 4 K, or 3 K under a cap of 3. Gas
    // below the base does not cool when the sensitivity is positive.
    const float delta = (g_climate_atmosphere[dimension].greenhouse.load() - greenhouse.base) * greenhouse.sensitivity;
    if (!(delta > 0.0f)) {
        return 0.0f;
    }
    if (greenhouse.max_delta_k > 0.0f && delta > greenhouse.max_delta_k) {
        return greenhouse.max_delta_k;
    }
    return delta;
}

float climate_ambient_temperature_k(const dimension_entry_t *record, uint32_t dimension, const climate_def_t *climate,
                                    const weather_def_t *weather, uint64_t tick) {
    physics_params_t params;
    physics_params_from_dimension(record, &params);
    // Keep the order of the additions: float sums round differently in another order, and client
    // and server must reach the same value.
    float temperature = params.temperature;

    dimension_season_info_t season;
    if (dimension_season_info_get(record, tick, nullptr, &season, nullptr)) {
        temperature += season.temperature;
    }

    // The daily swing: the surface irradiance above or below its mean over the day, S · τ / π.
    const float peak = _physics_number(record, "solar_irradiance", 0.0f);
    if (peak > 0.0f) {
        // Default and clamp must match those used by dimension_surface_irradiance, or the mean
        // would not fit the curve it is subtracted from.
        float transmittance = _physics_number(record, "solar_transmittance", _TRANSMITTANCE_DEFAULT);
        transmittance = transmittance < 0.0f ? 0.0f : transmittance > 1.0f ? 1.0f : transmittance;
        // The sun is a sine cut off at 0 for half the day, whose mean is peak / π, so the swing
        // cancels out over a day. With peak 1000 and transmittance 0.75 the mean is about 239:
        // noon adds about 6.8 K, night takes off about 3.2 K.
        const float mean = peak * transmittance / std::numbers::pi_v<float>;
        temperature += _SOLAR_SWING * (dimension_surface_irradiance(record, tick) - mean);
    }

    temperature += climate_greenhouse_delta_k(record, dimension);
    if (climate) {
        temperature += climate->temperature_offset;
    }
    if (weather && weather->effects) {
        // Several environmental effects add up; the other types contribute nothing here.
        for (uint32_t i = 0; i < weather->effect_count; ++i) {
            if (weather->effects[i].type == WEATHER_EFFECT_ENVIRONMENTAL) {
                temperature += weather->effects[i].environment.temperature_delta_k;
            }
        }
    }
    return temperature;
}
