/*
 * Turns a dimension's JSON physics settings into a parameter record, then answers questions about
 * ambient temperature, pressure and block phase from it. Defaults are written first and JSON
 * values are laid over them, so a missing or mistyped key keeps its default. Before ambient
 * queries, a pass copies the record with the climate callback sampled at one column or at four
 * corners; the queries then work from those samples and do not call back. Phase lookup compares
 * the ambient temperature with melting and boiling points shifted by pressure.
 */
#include "world/physics_params.h"

#include "content/blocks.h"
#include "engine/reclaim.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The number under key in the object, as a double; false when the key is absent or not a number.
bool _number_get(const json_value_t &object, const char *key, double *out) {
    auto found = object.FindMember(key);
    if (found == object.MemberEnd() || !found->value.IsNumber()) {
        // The output stays untouched on failure, which is how the readers below leave a field's
        // default in place.
        return false;
    }
    *out = found->value.GetDouble();
    return true;
}

void _float_read(const json_value_t &object, const char *key, float *field) {
    double value = 0.0;
    if (_number_get(object, key, &value)) {
        *field = static_cast<float>(value);
    }
}

// Out-of-range input is pulled to the nearer bound, not rejected: with 0..1, 1.7 is stored as 1
// and -0.2 as 0.
void _float_read_clamped(const json_value_t &object, const char *key, float lo, float hi, float *field) {
    double value = 0.0;
    if (_number_get(object, key, &value)) {
        *field = std::clamp(static_cast<float>(value), lo, hi);
    }
}

void _float_read_floor0(const json_value_t &object, const char *key, float *field) {
    double value = 0.0;
    if (_number_get(object, key, &value)) {
        *field = std::max(static_cast<float>(value), 0.0f);
    }
}

// Expects the defaults to be in the record already, since an absent key leaves its field as it
// was.
void _physics_read(const json_value_t &physics, physics_params_t *out) {
    _float_read(physics, "gravity", &out->gravity);
    _float_read(physics, "temperature", &out->temperature);
    _float_read(physics, "temperature_gradient", &out->temperature_gradient);
    _float_read(physics, "pressure", &out->pressure);
    _float_read(physics, "pressure_gradient", &out->pressure_gradient);
    _float_read(physics, "blackbody_min_temperature", &out->blackbody_min_temperature);
    _float_read_floor0(physics, "bulk_freeze_rate", &out->bulk_freeze_rate);
    _float_read_floor0(physics, "bulk_flow_reach", &out->bulk_flow_reach);
    _float_read_floor0(physics, "sky_radiation", &out->sky_radiation);
    _float_read_floor0(physics, "ambient_coupling", &out->ambient_coupling);
    _float_read_floor0(physics, "medium_heat_capacity", &out->medium_heat_capacity);
    _float_read_clamped(physics, "dew_decay", 0.0f, 1.0f, &out->dew_decay);
    _float_read_clamped(physics, "atmosphere_oxygen", 0.0f, 1.0f, &out->atmosphere_oxygen);
    _float_read_clamped(physics, "fire_min_oxygen", 0.0f, 1.0f, &out->fire_min_oxygen);

    // Scratch shared by the blocks below; each reads it only after its own lookup succeeded, so a
    // value left by an earlier key is not used.
    double value = 0.0;
    if (_number_get(physics, "atmosphere_min_y", &value)) {
        // Bounded before the conversion, which is undefined outside the i32 range.
        out->atmosphere_min_y = static_cast<int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
    }
    float number = 0.0f;
    if (_number_get(physics, "random_tick_frequency", &value)) {
        number = static_cast<float>(value);
        // The clamp must precede the cast, because converting a float that does not fit uint8_t is
        // undefined. The cast drops the fraction: 3.9 becomes 3, and 300 becomes 255.
        out->random_tick_frequency = static_cast<uint8_t>(std::clamp(number, 0.0f, 255.0f));
    }
    if (_number_get(physics, "vapor_expansion", &value)) {
        number = static_cast<float>(value);
        out->vapor_expansion = static_cast<uint32_t>(std::clamp(number, 1.0f, 65535.0f));
    }
    if (_number_get(physics, "sky_convective_coefficient", &value)) {
        number = static_cast<float>(value);
        // Negative inputs collapse to -1, the marker for using convective_coefficient; 0 is kept
        // as a real coefficient.
        out->sky_convective_coefficient = number < 0.0f ? -1.0f : number;
    }
    if (_number_get(physics, "thermal_gain", &value)) {
        number = static_cast<float>(value);
        // Zero or a negative gain selects the default instead of being clamped to 0, so this
        // number must match the one in physics_params_from_dimension.
        out->thermal_gain = number > 0.0f ? number : 10000.0f;
    }
}

// The sampled climate offset at column (x, z): bilinear over the sampled corners, extrapolating outside.
float _climate_offset(const physics_params_t *params, int32_t x, int32_t z) {
    const float *c = params->climate_offset;
    int32_t s = params->climate_size;
    // Size 0 means a single sample holds everywhere; returning here also avoids dividing by zero
    // below.
    if (s <= 0) {
        return c[0];
    }
    // Widened to 64 bits so that subtracting an origin of the opposite sign cannot overflow.
    float fx = static_cast<float>(static_cast<int64_t>(x) - params->climate_origin_x) / static_cast<float>(s);
    float fz = static_cast<float>(static_cast<int64_t>(z) - params->climate_origin_z) / static_cast<float>(s);
    // Blend along x on both z edges, then along z. With corners 0, 4, 8, 12, s = 16 and a column 8
    // in x and 4 in z from the origin: top = 2, bottom = 10, result = 2 + 8 * 0.25 = 4.
    float top = c[0] + (c[1] - c[0]) * fx;
    float bottom = c[2] + (c[3] - c[2]) * fx;
    return top + (bottom - top) * fz;
}

// x + s without signed overflow: wraps like the chunk grid's unsigned coordinates would.
int32_t _offset_add(int32_t x, int32_t s) {
    return static_cast<int32_t>(static_cast<uint32_t>(x) + static_cast<uint32_t>(s));
}

} // namespace

void physics_params_from_dimension(const dimension_entry_t *dimension, physics_params_t *out) {
    if (!out) {
        return;
    }
    // Leaves the callbacks and season null and climate_size 0, so a fresh record yields a climate
    // offset of 0 until it is sampled.
    memset(out, 0, sizeof(*out));
    out->gravity = 9.81f;
    out->temperature = 288.15f;
    out->temperature_gradient = 0.0f;
    out->pressure = 100000.0f;
    out->pressure_gradient = 0.0f;
    out->blackbody_min_temperature = 800.0f;
    out->sky_convective_coefficient = -1.0f;
    out->sky_radiation = 0.5f;
    out->ambient_coupling = 0.2f;
    out->medium_heat_capacity = 1.0f;
    out->thermal_gain = 10000.0f;
    out->bulk_freeze_rate = 1.0f;
    out->bulk_flow_reach = 6.0f;
    out->atmosphere_min_y = INT32_MIN;
    out->vapor_expansion = 1000;
    out->dew_decay = 0.0f;
    out->atmosphere_oxygen = 0.21f;
    out->fire_min_oxygen = 0.15f;
    out->random_tick_frequency = 3;
    if (!dimension) {
        return;
    }
    out->base_y = dimension->base_y;
    // The object check is a precondition of the member lookups in _physics_read.
    if (dimension->physics && dimension->physics->IsObject()) {
        _physics_read(*dimension->physics, out);
    }
}

void physics_params_at(const physics_params_t *params, int32_t x, int32_t z, physics_params_t *out) {
    if (!params || !out) {
        return;
    }
    if (out != params) {
        *out = *params;
    }
    // The callback is read from out after the copy, so this also works when both pointers name the
    // same record.
    out->climate_offset[0] = out->climate_offset_fn ? out->climate_offset_fn(out->climate_offset_user, x, z) : 0.0f;
    out->climate_size = 0;
}

void physics_params_at_region(const physics_params_t *params, int32_t x0, int32_t z0, int32_t s,
                              physics_params_t *out) {
    if (!params || !out) {
        return;
    }
    if (!params->climate_offset_fn || s <= 0) {
        physics_params_at(params, x0, z0, out);
        return;
    }
    if (out != params) {
        *out = *params;
    }
    // Near the integer limit the far corner wraps: 2147483640 + 16 gives -2147483640. The stored
    // origin stays x0, so interpolation inside the area is unaffected.
    int32_t x1 = _offset_add(x0, s);
    int32_t z1 = _offset_add(z0, s);
    void *user = out->climate_offset_user;
    out->climate_offset[0] = out->climate_offset_fn(user, x0, z0);
    out->climate_offset[1] = out->climate_offset_fn(user, x1, z0);
    out->climate_offset[2] = out->climate_offset_fn(user, x0, z1);
    out->climate_offset[3] = out->climate_offset_fn(user, x1, z1);
    out->climate_origin_x = x0;
    out->climate_origin_z = z0;
    out->climate_size = s;
}

const physics_params_t *physics_ambient(const physics_params_t *params, int32_t x, int32_t y, int32_t z,
                                        float *temperature, float *pressure) {
    if (!params) {
        return nullptr;
    }
    float base = 0.0f;
    physics_ambient_height(params, y, temperature ? &base : nullptr, pressure);
    if (temperature) {
        *temperature = base + _climate_offset(params, x, z);
    }
    return params;
}

void physics_ambient_height(const physics_params_t *params, int32_t y, float *temperature, float *pressure) {
    // Positive below base_y. Subtracting as doubles keeps single-cell steps that floats would lose
    // at large heights. With base_y 64 and y 74, d is -10, so a gradient of 0.01 lowers the
    // temperature by 0.1 K.
    float d = static_cast<float>(static_cast<double>(params->base_y) - static_cast<double>(y));
    if (temperature) {
        *temperature = params->temperature + params->temperature_gradient * d;
    }
    if (pressure) {
        *pressure = params->pressure + params->pressure_gradient * d;
    }
}

float physics_climate_offset(const physics_params_t *params, int32_t x, int32_t z) {
    return _climate_offset(params, x, z);
}

uint8_t physics_phase_for(const block_def_t *def, float temperature, float pressure) {
    if (!def || def->kind == BLOCK_KIND_MODELED) {
        return 0;
    }
    const float m = def->melting_point;
    const float b = def->boiling_point;
    // Written as negated comparisons so that a NaN point counts as absent, just like zero or a
    // negative one.
    if (!(m > 0.0f) && !(b > 0.0f)) {
        return 0;
    }
    const float ratio = pressure > 1.0f ? pressure / 101325.0f : 1e-5f;
    // The passes ask at the same few pressures over and over: the last logarithm is kept (ratio is never 0).
    static thread_local float t_ratio = 0.0f;
    static thread_local float t_ln = 0.0f;
    // The initial 0 matches no real ratio, so the first call on each thread computes the
    // logarithm.
    if (ratio != t_ratio) {
        t_ratio = ratio;
        t_ln = std::log(ratio);
    }
    const float ln = t_ln;
    // The floor of 1 K matters at very low pressure: at ratio 1e-5, ln is about -11.5, and the
    // boiling factor 1 - 1.15 would turn negative.
    const float melt = m > 0.0f ? std::max(1.0f, m * (1.0f + 0.01f * ln)) : 1.0f;
    const float boil = b > 0.0f ? std::max(1.0f, b * (1.0f + 0.1f * ln)) : 1e30f;
    // Melting is tested first because low pressure can push boil below melt. With points 273 and
    // 373 at 1000 Pa, melt is about 260 and boil about 201: 250 K is still solid, and 265 K goes
    // straight to gas.
    if (temperature < melt) {
        return 0;
    }
    return temperature <= boil ? 1 : 2;
}

uint8_t physics_empty_phase(const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    reclaim_read_scope_t read; // the definitions read during the call
    if (!params || params->medium_block == 0) {
        return 0;
    }
    float temperature = 0.0f;
    float pressure = 0.0f;
    // Uses the climate samples held in params, so they should cover column (x, z); outside the
    // sampled square the offset is extrapolated.
    physics_ambient(params, x, y, z, &temperature, &pressure);
    return physics_phase_for(blocks_def_by_id(params->medium_block), temperature, pressure);
}
