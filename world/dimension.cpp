/*
 * Answers questions about a dimension from two separate sources. One is its JSON record, read
 * through tolerant helpers that put a default in place of a missing or mistyped value. From it the
 * day length drives the sun's daily sine and, together with the year length, picks the season at a
 * tick, which the season getters then unpack. The other is a table of atomics indexed by dimension
 * number, filled at run time by dimension_empty_set and dimension_cycle_set and read without a
 * lock. The two are not merged: record getters ignore the table, and table getters ignore the
 * record.
 */
#include "world/dimension.h"

#include "console/locale.h"
#include "content/blocks.h"
#include "engine/intern.h"
#include "world/player_move.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>

namespace {

// Taken when the record's day length is missing, not a number or below 1.
constexpr uint32_t _DAY_LENGTH_DEFAULT = 1500;
constexpr float _TRANSMITTANCE_DEFAULT = 0.75f;
constexpr float _CONVECTIVE_DEFAULT = 20.0f;

// Each field is exchanged and loaded on its own, so a reader may see a new block beside old cycle
// lengths. 0 is both the initial and the reset value of each field.
struct _dimension_override_t {
    std::atomic<uint16_t> empty_block;
    std::atomic<uint8_t> atmosphere;
    std::atomic<uint32_t> day_length;
    std::atomic<uint32_t> year_length;
};

// Per-dimension values announced at run time; zero-initialised as a static.
_dimension_override_t g_dimension_empty[DIMENSION_MAX];

const json_value_t *_object_member(const json_value_t *object, const char *key) {
    const json_value_t *value = json_member(object, key);
    // Folds a missing member and one of another type into null, so that callers test a single
    // pointer.
    return value && value->IsObject() ? value : nullptr;
}

// Reads a number (integer or real) into out; false, leaving out as it was, for anything else.
bool _number(const json_value_t *value, double *out) {
    if (!value || !value->IsNumber()) {
        return false;
    }
    *out = value->GetDouble();
    return true;
}

// Leaves out unchanged for anything but a number, so callers must store the default in it first.
void _float(const json_value_t *value, float *out) {
    double number;
    if (_number(value, &number)) {
        *out = static_cast<float>(number);
    }
}

// A number truncated toward zero and clamped to lo..hi; fallback when it is not a number.
int64_t _integer(const json_value_t *value, int64_t lo, int64_t hi, int64_t fallback) {
    double number;
    if (!_number(value, &number)) {
        return fallback;
    }
    number = std::trunc(number);
    // The limits are compared as doubles before the cast, because casting a double outside the
    // int64 range is undefined. With limits 0 and UINT32_MAX, 90.7 gives 90, −5 gives 0 and 1e12
    // gives 4294967295.
    if (number <= static_cast<double>(lo)) {
        return lo;
    }
    if (number >= static_cast<double>(hi)) {
        return hi;
    }
    return static_cast<int64_t>(number);
}

// The first three elements of an array of at least three; non-numbers read 0. False otherwise.
template <typename T> bool _triple(const json_value_t *value, T out[3]) {
    // A short array leaves out untouched, so callers fill in their default beforehand; elements
    // after the third are ignored.
    if (!value || !value->IsArray() || value->Size() < 3) {
        return false;
    }
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        // Reset for each element, so that a bad one reads 0 and not its predecessor's value: [1,
        // "a", 3] gives 1, 0, 3.
        double number = 0.0;
        _number(&(*value)[i], &number);
        out[i] = static_cast<T>(number);
    }
    return true;
}

// This and the next two accessors turn a null record into a null section, so the getters built on
// them need no check of their own.
const json_value_t *_physics(const dimension_entry_t *dimension) {
    return dimension ? dimension->physics : nullptr;
}

const json_value_t *_ambience(const dimension_entry_t *dimension) {
    return dimension ? dimension->ambience : nullptr;
}

const json_value_t *_root(const dimension_entry_t *dimension) {
    return dimension ? dimension->root : nullptr;
}

float _solar_peak(const dimension_entry_t *dimension) {
    // Stays 0 without a number, which the irradiance getter treats as no sun at all.
    float peak = 0.0f;
    _float(json_member(_physics(dimension), "solar_irradiance"), &peak);
    return peak;
}

float _transmittance(const dimension_entry_t *dimension) {
    double value = _TRANSMITTANCE_DEFAULT;
    if (!_number(json_member(_physics(dimension), "solar_transmittance"), &value)) {
        return _TRANSMITTANCE_DEFAULT;
    }
    return static_cast<float>(value < 0.0 ? 0.0 : value > 1.0 ? 1.0 : value);
}

// The "seasons" array when it holds at least one element.
const json_value_t *_seasons(const dimension_entry_t *dimension) {
    const json_value_t *seasons = json_member(_ambience(dimension), "seasons");
    // An empty array counts as no seasons, so a caller that gets a pointer may always index
    // element 0.
    return seasons && seasons->IsArray() && !seasons->Empty() ? seasons : nullptr;
}

// The season object of the record at the tick, with its index and the count; null without seasons.
const json_value_t *_season_at(const dimension_entry_t *dimension, uint64_t tick, uint32_t *index, uint32_t *count) {
    // Both outs are zeroed before the early return, so they are defined even when no season is
    // found.
    const json_value_t *seasons = _seasons(dimension);
    if (index) {
        *index = 0;
    }
    if (count) {
        *count = 0;
    }
    if (!seasons) {
        return nullptr;
    }
    const uint32_t n = seasons->Size();
    const uint32_t year = dimension_year_length_get(dimension);
    // Without a year length the first season holds for good. Otherwise dimension_season_index_at
    // returns at most n − 1, which keeps the element access below in range.
    const uint32_t at = year == 0 ? 0 : dimension_season_index_at(dimension_day_length_get(dimension), year, n, tick);
    if (index) {
        *index = at;
    }
    if (count) {
        *count = n;
    }
    return &(*seasons)[at];
}

// Dereferences dimension unchecked, so it may be called only with a season found in that record. A
// missing or non-string value, or a failed interning, gives null.
const char *_season_key(const dimension_entry_t *dimension, const json_value_t *season, const char *key) {
    const json_value_t *value = json_member(season, key);
    if (!value || !value->IsString()) {
        return nullptr;
    }
    const char *interned = intern_get_n(value->GetString(), value->GetStringLength());
    return interned ? locale_key_qualify(dimension->definition, interned) : nullptr;
}

// The one bounds check for the getters and setters by number: they ignore a null entry or answer 0
// or false for it.
_dimension_override_t *_override(uint32_t dimension) {
    return dimension < DIMENSION_MAX ? &g_dimension_empty[dimension] : nullptr;
}

uint32_t _clamp_u32(int64_t value) {
    // Negative lengths become 0 and lengths past 32 bits the largest value, instead of wrapping to
    // an unrelated one.
    return value <= 0 ? 0 : value >= static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(value);
}

} // namespace

void dimension_spawn_get(const dimension_entry_t *dimension, double out[3]) {
    if (!out) {
        return;
    }
    out[0] = out[1] = out[2] = 0.0;
    // Anything but an array of three or more leaves the zeros set above.
    _triple(json_member(_root(dimension), "spawn"), out);
    // A spawn where no player can be (beyond the cell range) is no spawn at all.
    if (!player_move_position_inside(out[0], out[1], out[2])) {
        out[0] = out[1] = out[2] = 0.0;
    }
}

uint32_t dimension_day_length_get(const dimension_entry_t *dimension) {
    const int64_t day = _integer(json_member(_ambience(dimension), "day_length"), 0, UINT32_MAX, 0);
    // The result is at least 1, so callers may divide by it and take remainders. A length of 0.5
    // truncates to 0 and so also becomes 1500.
    return day > 0 ? static_cast<uint32_t>(day) : _DAY_LENGTH_DEFAULT;
}

// Unlike the day length this has no default: 0 means there is no year, and _season_at then stays
// on the first season.
uint32_t dimension_year_length_get(const dimension_entry_t *dimension) {
    return static_cast<uint32_t>(_integer(json_member(_ambience(dimension), "year_length"), 0, UINT32_MAX, 0));
}

uint16_t dimension_weather_blob_cells_get(const dimension_entry_t *dimension) {
    // 0 stands for a missing value, which climate_weather_config_set takes as unset. Larger
    // numbers stop at 65535 here, and climate_weather_blob_cells narrows the range further.
    return static_cast<uint16_t>(_integer(json_member(_ambience(dimension), "weather_blob_cells"), 0, UINT16_MAX, 0));
}

float dimension_solar_irradiance(const dimension_entry_t *dimension, uint64_t tick) {
    const float peak = _solar_peak(dimension);
    // Negated so that a NaN peak is turned away along with zero and negative ones.
    if (!(peak > 0.0f)) {
        return 0.0f;
    }
    const uint64_t day = dimension_day_length_get(dimension);
    // The remainder is taken in integers first, so that large ticks lose no precision as doubles.
    // With a day of 1500, the sun starts from 0 at tick 0, peaks at 375 and gives nothing after
    // 750.
    const double phase = std::sin(2.0 * std::numbers::pi * static_cast<double>(tick % day) / static_cast<double>(day));
    return phase > 0.0 ? static_cast<float>(peak * phase) : 0.0f;
}

float dimension_surface_irradiance(const dimension_entry_t *dimension, uint64_t tick) {
    const float irradiance = dimension_solar_irradiance(dimension, tick);
    // At night the value is already 0, so the transmittance need not be looked up.
    return irradiance > 0.0f ? irradiance * _transmittance(dimension) : irradiance;
}

float dimension_convective_coefficient(const dimension_entry_t *dimension) {
    double value;
    if (!_number(json_member(_physics(dimension), "convective_coefficient"), &value)) {
        return _CONVECTIVE_DEFAULT;
    }
    return value < 0.0 ? 0.0f : static_cast<float>(value);
}

void dimension_ambient_light_get(const dimension_entry_t *dimension, float color[3], float *intensity) {
    // Each out is optional and is zeroed first, because the readers below leave it alone when the
    // record has no usable value.
    if (color) {
        color[0] = color[1] = color[2] = 0.0f;
    }
    if (intensity) {
        *intensity = 0.0f;
    }
    const json_value_t *light = _object_member(_ambience(dimension), "ambient_light");
    if (color) {
        _triple(json_member(light, "color"), color);
    }
    if (intensity) {
        _float(json_member(light, "intensity"), intensity);
    }
}

// The result says only that a "pollution" object exists, not that its numbers do: absent ones read
// 0, so climate_pollution_normalized tests the threshold itself. out is filled in either case.
bool dimension_pollution_get(const dimension_entry_t *dimension, dimension_pollution_t *out) {
    dimension_pollution_t pollution;
    memset(&pollution, 0, sizeof pollution);
    const json_value_t *object = _object_member(_root(dimension), "pollution");
    if (object) {
        _float(json_member(object, "increase"), &pollution.increase);
        _float(json_member(object, "decay"), &pollution.decay);
        _float(json_member(object, "threshold"), &pollution.threshold);
        // Recorded separately so that a black colour can be told from a missing one.
        pollution.has_color = _triple(json_member(object, "color"), pollution.color) ? 1 : 0;
    }
    if (out) {
        *out = pollution;
    }
    return object != nullptr;
}

// Works like dimension_pollution_get. An object without a sensitivity reads 0 there, for which
// climate_greenhouse_delta_k reports no rise.
bool dimension_greenhouse_get(const dimension_entry_t *dimension, dimension_greenhouse_t *out) {
    dimension_greenhouse_t greenhouse;
    memset(&greenhouse, 0, sizeof greenhouse);
    const json_value_t *object = _object_member(_root(dimension), "greenhouse");
    if (object) {
        _float(json_member(object, "base"), &greenhouse.base);
        _float(json_member(object, "increase"), &greenhouse.increase);
        _float(json_member(object, "decay"), &greenhouse.decay);
        _float(json_member(object, "sensitivity"), &greenhouse.sensitivity);
        _float(json_member(object, "max_delta_k"), &greenhouse.max_delta_k);
    }
    if (out) {
        *out = greenhouse;
    }
    return object != nullptr;
}

// Splits the year into equal shares and wraps at its end. With 1500 ticks a day, 12 days and 4
// seasons, tick 10500 is day 7, and 4 · 7 / 12 gives season 2. With more seasons than days some
// are skipped: 5 seasons over 4 days yield 0, 1, 2 and 3.
uint32_t dimension_season_index_at(int64_t day_length, int64_t year_length, int64_t season_count, uint64_t tick) {
    if (day_length <= 0 || year_length <= 0 || season_count <= 0) {
        return 0;
    }
    // The day of the year is taken in unsigned arithmetic so that a tick beyond 2^63 days cannot turn it
    // negative; the product is formed in 128 bits so that no season count overflows it.
    const uint64_t day_of_year = (tick / static_cast<uint64_t>(day_length)) % static_cast<uint64_t>(year_length);
    // Multiplied before dividing, since day_of_year / year_length alone would truncate to 0.
    const unsigned __int128 scaled = static_cast<unsigned __int128>(season_count) * day_of_year;
    const uint64_t index = static_cast<uint64_t>(scaled / static_cast<uint64_t>(year_length));
    const uint64_t last = static_cast<uint64_t>(season_count) - 1;
    return static_cast<uint32_t>(index < last ? index : last);
}

bool dimension_season_get(const dimension_entry_t *dimension, uint64_t tick, uint32_t *index, const char **id,
                          uint32_t *count) {
    // Cleared first, because the function can return true with a null id, when the season has no
    // string "id". A returned id points into the record's JSON and is valid only as long as that
    // is.
    if (id) {
        *id = nullptr;
    }
    const json_value_t *season = _season_at(dimension, tick, index, count);
    if (!season) {
        return false;
    }
    const json_value_t *value = json_member(season, "id");
    if (id && value && value->IsString()) {
        *id = value->GetString();
    }
    return true;
}

bool dimension_season_info_get(const dimension_entry_t *dimension, uint64_t tick, uint32_t *index,
                               dimension_season_info_t *info, uint32_t *count) {
    dimension_season_info_t out;
    memset(&out, 0, sizeof out);
    // These three default to 1 and the other numbers to 0. A season that omits a value keeps its
    // default, and info receives the full set of defaults when there is no season.
    out.precipitation = 1.0f;
    out.atmospheric_events = 1.0f;
    out.evaporation = 1.0f;
    const json_value_t *season = _season_at(dimension, tick, index, count);
    // With a null info the fields are not read, but index, count and the result are still
    // delivered.
    if (season && info) {
        const json_value_t *id = json_member(season, "id");
        // Borrowed from the record's JSON, unlike name and description, which are interned and
        // qualified keys.
        out.id = id && id->IsString() ? id->GetString() : nullptr;
        out.name = _season_key(dimension, season, "name");
        out.description = _season_key(dimension, season, "description");
        _float(json_member(season, "temperature"), &out.temperature);
        _float(json_member(season, "humidity"), &out.humidity);
        _float(json_member(season, "wind"), &out.wind);
        _float(json_member(season, "precipitation"), &out.precipitation);
        _float(json_member(season, "atmospheric_events"), &out.atmospheric_events);
        _float(json_member(season, "clouds"), &out.clouds);
        _float(json_member(season, "evaporation"), &out.evaporation);
    }
    if (info) {
        *info = out;
    }
    return season != nullptr;
}

void dimension_empty_set(uint32_t dimension, uint16_t block) {
    _dimension_override_t *entry = _override(dimension);
    if (!entry) {
        return;
    }
    // The tag is looked up once here and kept as a flag, so dimension_atmosphere_get needs no
    // block lookup. Block 0 never counts as an atmosphere.
    const bool atmosphere = block != 0 && blocks_def_has_tag(block, "base:atmosphere");
    // The flag is stored before the block, so a reader that loads the new block and then the flag
    // does not get the previous block's flag.
    entry->atmosphere.exchange(atmosphere ? 1 : 0);
    entry->empty_block.exchange(block);
}

uint16_t dimension_empty_get(uint32_t dimension) {
    const _dimension_override_t *entry = _override(dimension);
    return entry ? entry->empty_block.load() : 0;
}

bool dimension_is_empty(uint32_t dimension, uint16_t block, uint32_t phase) {
    if (block == 0) {
        return true;
    }
    // Only the gas phase of the announced block counts as empty: with block 7 announced, 7 as a
    // gas is empty and 7 in another phase is not. When nothing is announced the stored 0 matches
    // no block here, since block 0 was handled above.
    return phase == BLOCK_PHASE_GAS && block == dimension_empty_get(dimension);
}

bool dimension_atmosphere_get(uint32_t dimension) {
    const _dimension_override_t *entry = _override(dimension);
    return entry && entry->atmosphere.load() != 0;
}

// These lengths are kept apart from the record's: dimension_day_length_get and the season getters
// do not see them.
void dimension_cycle_set(uint32_t dimension, int64_t day_length, int64_t year_length) {
    _dimension_override_t *entry = _override(dimension);
    if (!entry) {
        return;
    }
    entry->day_length.exchange(_clamp_u32(day_length));
    entry->year_length.exchange(_clamp_u32(year_length));
}

// No default is applied: 0 means not announced, set to zero or less, or a dimension number out of
// range. A caller must check it before dividing.
uint32_t dimension_cycle_day_length_get(uint32_t dimension) {
    const _dimension_override_t *entry = _override(dimension);
    return entry ? entry->day_length.load() : 0;
}

uint32_t dimension_cycle_year_length_get(uint32_t dimension) {
    const _dimension_override_t *entry = _override(dimension);
    return entry ? entry->year_length.load() : 0;
}

// Clears the announced day and year lengths as well as the empty blocks. The table is not cleared
// as a unit, so a concurrent reader may see some entries still set.
void dimension_empty_reset(void) {
    for (_dimension_override_t &entry : g_dimension_empty) {
        entry.atmosphere.exchange(0);
        entry.empty_block.exchange(0);
        entry.day_length.exchange(0);
        entry.year_length.exchange(0);
    }
}
