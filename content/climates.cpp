/*
 * Reads the JSON documents under climates/ and weather/ into definition records, keeps them in two
 * registries and answers lookups by id or index. A rescan, run once at start and again on each
 * reload event, builds the records under a mutex, sweeps out those whose asset is gone and then
 * publishes the default climate and the clear weather through atomic pointers. Lookups take no
 * lock: they load those pointers and fall back from the registered record to the default asset,
 * then to a built-in static record. A replaced record is reclaimed later, so readers hold a read
 * section while they use one.
 */
#include "content/climates.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <cmath>
#include <cstring>
#include <span>

namespace {

constexpr const char *_TAG = "Climates";
constexpr const char *_CLIMATE_DEFAULT_ID = "base:climates/default";
constexpr const char *_WEATHER_CLEAR_ID = "base:weather/clear";
constexpr const char *_CLIMATE_PREFIX = "climates/";
constexpr const char *_WEATHER_PREFIX = "weather/";
constexpr size_t _QUALIFIED_KEY_CAPACITY = 256;
// Finite bounds that stand for "no limit". A range starts with them, so a document that gives just
// "min" leaves the upper side open.
constexpr float _RANGE_MIN = -1e30f;
constexpr float _RANGE_MAX = 1e30f;

// The "type" names of the weather effects, by type.
constexpr const char *_EFFECT_NAMES[WEATHER_EFFECT_TYPE_COUNT] = {
    "liquid_precipitation", "solid_precipitation", "sound", "particle", "environmental_modifiers", "actions",
    "evaporation",          "lightning",
};

// Used twice: as the static fallback climate, and as the starting value of each climate that
// _climate_build parses. A default changed here therefore also changes what a missing key means in
// climate documents. It owns no heap memory, which is why it can be copied by plain assignment.
climate_def_t _climate_builtin() {
    climate_def_t def{};
    def.rarity = 1.0f;
    def.min_cell_radius = 1;
    for (uint32_t channel = 0; channel < CLIMATE_NOISE_COUNT; ++channel) {
        def.noise_min[channel] = _RANGE_MIN;
        def.noise_max[channel] = _RANGE_MAX;
    }
    def.clear_weight = 100.0f;
    return def;
}

// The one effect of the built-in clear weather: evaporation at its normal rate.
weather_effect_t _clear_effects[1] = {{.type = WEATHER_EFFECT_EVAPORATION, .evaporation = {1.0f}}};

// Unlike the climate version, this is not the starting point for parsed weathers: _weather_build
// zero-fills its record and sets its own defaults, so a change here reaches the fallback alone.
// Coverage is flagged as present with value 0, which makes the sky explicitly cloudless. The
// effects point at a static array, so this record must not be passed to _weather_def_destroy.
weather_def_t _weather_builtin() {
    weather_def_t def{};
    def.fog_density_multiplier = 1.0f;
    def.has_cloud_coverage = 1;
    def.effects = _clear_effects;
    def.effect_count = 1;
    return def;
}

} // namespace

// Lookups load these four pointers without the rescan mutex. The release stores pair with acquire
// loads, so a thread that sees a pointer also sees the record or registry behind it fully written.
std::atomic<registry_t *> g_climate_registry{nullptr};
std::atomic<registry_t *> g_weather_registry{nullptr};
std::atomic<const climate_def_t *> g_climate_default_asset{nullptr};
std::atomic<const weather_def_t *> g_weather_clear_asset{nullptr};
// The id of each built-in record stays null until climate_registry_init interns it; the other
// fields keep their values from here on.
climate_def_t g_climate_default = _climate_builtin();
weather_def_t g_weather_clear = _weather_builtin();

namespace {

// Serialises rescans: the first runs on the thread that starts the registries while the listener may
// already run one on the event bus's thread. Made once for the process and never destroyed, so a rescan
// can never meet a mutex that a shutdown is tearing down.
thread_mutex_t _rescan_mutex;
uint32_t _rescan_mutex_once = 0;
bool _rescan_mutex_ok = false;
uint64_t _listener = 0;

// Runs through thread_once and can return nothing, so the outcome goes into _rescan_mutex_ok,
// which start and shutdown test before they touch the mutex.
void _rescan_mutex_create(void) {
    _rescan_mutex_ok = thread_mutex_init(&_rescan_mutex);
}

// ---- ownership

void _climate_def_free_parts(climate_def_t *def) {
    // Also runs on a climate whose parsing stopped halfway. The event array is zeroed when
    // allocated and an event is counted before its seasons are read, so the last counted event has
    // either a complete season list or a null one. The ids and names inside are interned strings
    // and are not freed here.
    for (uint32_t i = 0; i < def->weather_event_count; ++i) {
        mem_free_q(def->weather_events[i].seasons);
    }
    mem_free_q(def->weather_events);
    mem_free_q(def->foliage_colors);
    ambience_sounds_free(&def->ambience_sounds);
}

// Given to the registry as the destructor for climates, and called directly by _climate_build when
// a part could not be allocated.
void _climate_def_destroy(void *definition) {
    auto *def = static_cast<climate_def_t *>(definition);
    if (def) {
        _climate_def_free_parts(def);
        mem_free_q(def);
    }
}

void _weather_def_destroy(void *definition) {
    auto *def = static_cast<weather_def_t *>(definition);
    if (!def) {
        return;
    }
    // Among the effect types, actions alone own a nested array, so the type has to be tested
    // before that member is read. This loop must run before the effects array itself is freed.
    for (uint32_t i = 0; i < def->effect_count; ++i) {
        if (def->effects[i].type == WEATHER_EFFECT_ACTIONS) {
            mem_free_q(def->effects[i].actions.actions);
        }
    }
    mem_free_q(def->effects);
    mem_free_q(def);
}

// ---- JSON values

const json_value_t *_object_member(const json_value_t *object, const char *key) {
    // Turns a section of the wrong type into a missing one. Readers such as
    // _climate_selection_read hand the resulting null straight on to json_member, so they need no
    // type test of their own.
    const json_value_t *value = json_member(object, key);
    return value && value->IsObject() ? value : nullptr;
}

// Any JSON number as f32; false leaves out untouched.
bool _number(const json_value_t *value, float *out) {
    // Because a failed read leaves the target alone, callers store the default first and then call
    // this. That order must be kept, or the default would overwrite the document's value.
    if (!value || !value->IsNumber()) {
        return false;
    }
    *out = static_cast<float>(value->GetDouble());
    return true;
}

// A number with a has flag, set only when the value is a number.
void _number_flagged(const json_value_t *value, float *out, uint8_t *has) {
    if (_number(value, out)) {
        *has = 1;
    }
}

// Truncated toward zero and held inside the integer type, so that huge numbers cannot overflow the
// conversion.
int32_t _truncate_i32(double value) {
    // The test is negated so that NaN, which fails every comparison, is caught here and never
    // reaches the cast. For example 3.9 gives 3, -3.9 gives -3 and 1e12 gives INT32_MAX.
    if (!(value > -2147483648.0)) {
        return INT32_MIN;
    }
    if (!(value < 2147483647.0)) {
        return INT32_MAX;
    }
    return static_cast<int32_t>(value);
}

uint32_t _truncate_u32(double value) {
    // Negative values and NaN become 0. For example -5 gives 0, 0.7 passes both tests and
    // truncates to 0, and 1e10 gives UINT32_MAX.
    if (!(value > 0.0)) {
        return 0;
    }
    if (!(value < 4294967295.0)) {
        return UINT32_MAX;
    }
    return static_cast<uint32_t>(value);
}

// An array of at least three elements: its first three as R, G, B (a non-number reads 0). False, leaving
// out untouched, for a shorter array or another type.
bool _color_triple(const json_value_t *value, float out[3]) {
    // The size is tested before any element is read, since rapidjson does not allow indexing past
    // the end. A caller's default colour therefore survives as a whole: [1, 0] changes nothing,
    // while [1, "x", 0.5] gives 1, 0, 0.5.
    if (!value || !value->IsArray() || value->Size() < 3) {
        return false;
    }
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        const json_value_t &element = (*value)[i];
        out[i] = element.IsNumber() ? static_cast<float>(element.GetDouble()) : 0.0f;
    }
    return true;
}

// An object with "min" and "max" numbers; either may be missing and keeps its bound.
void _range(const json_value_t *value, float *min, float *max) {
    if (!value || !value->IsObject()) {
        return;
    }
    _number(json_member(value, "min"), min);
    _number(json_member(value, "max"), max);
}

// The string value, interned; null for another type.
const char *_string_id(const json_value_t *value) {
    if (!value || !value->IsString()) {
        return nullptr;
    }
    // The string is interned, so the definition does not point into the JSON document, which is
    // held only while it is being read.
    return intern_get_n(value->GetString(), value->GetStringLength());
}

// A locale key as the definition names it: a key without ":" takes the namespace of the asset key, so
// "climates.temperate" in base:climates/temperate becomes base:climates.temperate. A key that already
// has a namespace, or one that would not fit, stays as it is.
const char *_locale_key(const char *asset_key, const json_value_t *value) {
    if (!value || !value->IsString()) {
        return nullptr;
    }
    const char *key = value->GetString();
    // The namespace is the part of the asset key before its first colon. Without an asset key or a
    // colon in it there is nothing to prepend, and the key is interned unchanged.
    const char *colon = asset_key ? strchr(asset_key, ':') : nullptr;
    if (strchr(key, ':') || !colon) {
        return intern_get(key);
    }
    char qualified[_QUALIFIED_KEY_CAPACITY];
    // The precision in "%.*s" limits the copy to the namespace: for base:climates/temperate the
    // colon is at offset 4, so just "base" is written before the added colon.
    const int length =
        core_snprintf(qualified, sizeof qualified, "%.*s:%s", static_cast<int>(colon - asset_key), asset_key, key);
    // snprintf reports the length it wanted to write. With 256 bytes a result of 255 characters
    // still fits beside its terminator, while 256 or more was cut short and must not be interned
    // as a key.
    if (length < 0 || static_cast<size_t>(length) >= sizeof qualified) {
        return intern_get(key);
    }
    return intern_get(qualified);
}

// The string elements of an array, interned, in order; elements of other types take no place. False
// only when memory runs out.
bool _id_array(const json_value_t *value, const char ***ids, uint32_t *count) {
    *ids = nullptr;
    *count = 0;
    if (!value || !value->IsArray()) {
        return true;
    }
    // Counting first gives the array its exact upper size. For ["a", 5, "b"] it is 2, and an array
    // without strings is not allocated at all, which leaves a null pointer with count 0.
    uint32_t strings = 0;
    for (const json_value_t &element : value->GetArray()) {
        strings += element.IsString() ? 1u : 0u;
    }
    if (strings == 0) {
        return true;
    }
    auto *array = static_cast<const char **>(mem_calloc_q(strings, sizeof(const char *)));
    if (!array) {
        return false;
    }
    // Counted separately from the strings because interning can yield null; such an entry is
    // passed over, which keeps the array free of gaps and null ids.
    uint32_t kept = 0;
    for (const json_value_t &element : value->GetArray()) {
        const char *id = _string_id(&element);
        if (id) {
            array[kept++] = id;
        }
    }
    // Frees the array when nothing was kept, so that a count of 0 goes together with a null
    // pointer here as well.
    if (kept == 0) {
        mem_free_q(array);
        return true;
    }
    *ids = array;
    *count = kept;
    return true;
}

// ---- climates

void _climate_ambience_read(climate_def_t *def, const json_value_t *ambience) {
    // Without the section the climate keeps the built-in values and its has flags stay 0. The has
    // flags let a reader tell "fog density 0" from "not given".
    if (!ambience) {
        return;
    }
    _number_flagged(json_member(ambience, "fog_density"), &def->fog_density, &def->has_fog_density);
    if (_color_triple(json_member(ambience, "fog_color"), def->fog_color)) {
        def->has_fog_color = 1;
    }
    if (_color_triple(json_member(ambience, "atmosphere_color"), def->atmosphere_color)) {
        def->has_atmosphere_color = 1;
    }
    _number_flagged(json_member(ambience, "cloud_coverage"), &def->cloud_coverage, &def->has_cloud_coverage);
    def->cloud_shader = _string_id(json_member(ambience, "cloud_shader"));
    _number(json_member(ambience, "temperature"), &def->temperature_offset);
    ambience_sounds_parse(json_member(ambience, "sounds"), &def->ambience_sounds);
}

// A colour string gives the default colour; an object gives named colours and, under "*", the default.
bool _climate_foliage_read(climate_def_t *def, const json_value_t *foliage) {
    if (!foliage) {
        return true;
    }
    if (foliage->IsString()) {
        def->has_default_foliage_color =
            registry_color_rgb24_parse(foliage->GetString(), &def->default_foliage_color) ? 1 : 0;
        return true;
    }
    if (!foliage->IsObject()) {
        return true;
    }
    // First pass: counts the named colours that parse, to size the array. An object with "oak",
    // "*" and one unreadable colour counts 1, because "*" is stored in its own field and the
    // unreadable one is dropped. The second pass must accept the same members.
    uint32_t named = 0;
    for (const auto &member : foliage->GetObject()) {
        uint32_t color = 0;
        if (member.value.IsString() && registry_color_rgb24_parse(member.value.GetString(), &color) &&
            strcmp(member.name.GetString(), "*") != 0) {
            ++named;
        }
    }
    if (named > 0) {
        def->foliage_colors =
            static_cast<climate_foliage_color_t *>(mem_calloc_q(named, sizeof(climate_foliage_color_t)));
        if (!def->foliage_colors) {
            return false;
        }
    }
    for (const auto &member : foliage->GetObject()) {
        uint32_t color = 0;
        if (!member.value.IsString() || !registry_color_rgb24_parse(member.value.GetString(), &color)) {
            continue;
        }
        if (strcmp(member.name.GetString(), "*") == 0) {
            def->default_foliage_color = color;
            def->has_default_foliage_color = 1;
            continue;
        }
        const char *name = intern_get_n(member.name.GetString(), member.name.GetStringLength());
        // The array has room for exactly the members counted above. A name that could not be
        // interned is passed over, so the final count can be lower than the room allocated.
        if (name && def->foliage_color_count < named) {
            def->foliage_colors[def->foliage_color_count++] = {name, color};
        }
    }
    return true;
}

void _climate_selection_read(climate_def_t *def, const json_value_t *selection) {
    const json_value_t *priority = json_member(selection, "priority");
    if (priority && priority->IsNumber()) {
        def->selection_priority = _truncate_i32(priority->GetDouble());
    }
    _number(json_member(selection, "rarity"), &def->rarity);
    const json_value_t *radius = json_member(selection, "minimum_cell_radius");
    // The test is made on the truncated value: 2.7 becomes 2 and is taken, while 0.5 becomes 0 and
    // is refused. The radius therefore never drops below the built-in 1.
    if (radius && radius->IsNumber() && _truncate_i32(radius->GetDouble()) > 0) {
        def->min_cell_radius = _truncate_i32(radius->GetDouble());
    }
}

void _climate_noise_read(climate_def_t *def, const json_value_t *noise) {
    // A name's position is its channel index into noise_min and noise_max, so the order has to
    // match the channel constants and the list must grow together with CLIMATE_NOISE_COUNT.
    static constexpr const char *channels[CLIMATE_NOISE_COUNT] = {"temperature", "humidity", "continentalness",
                                                                  "erosion"};
    for (uint32_t channel = 0; channel < CLIMATE_NOISE_COUNT; ++channel) {
        _range(json_member(noise, channels[channel]), &def->noise_min[channel], &def->noise_max[channel]);
    }
}

// Shared by the counting pass and the filling pass of _climate_weather_read, so that both agree on
// which elements take a place in the array.
bool _weather_event_usable(const json_value_t &element) {
    const json_value_t *feature = json_member(&element, "feature");
    return feature && feature->IsString();
}

bool _climate_weather_read(climate_def_t *def, const json_value_t *weather) {
    _number(json_member(weather, "clear_weight"), &def->clear_weight);
    const json_value_t *events = json_member(weather, "events");
    if (!events || !events->IsArray()) {
        return true;
    }
    uint32_t usable = 0;
    for (const json_value_t &element : events->GetArray()) {
        usable += _weather_event_usable(element) ? 1u : 0u;
    }
    // Leaves the climate without an array when no event names a weather; the clear weight read
    // above still counts.
    if (usable == 0) {
        return true;
    }
    def->weather_events = static_cast<climate_weather_event_t *>(mem_calloc_q(usable, sizeof(climate_weather_event_t)));
    if (!def->weather_events) {
        return false;
    }
    for (const json_value_t &element : events->GetArray()) {
        if (!_weather_event_usable(element) || def->weather_event_count == usable) {
            continue;
        }
        // The count goes up before the event is filled. If its season list then fails to allocate,
        // the event is already within the range that _climate_def_free_parts walks, and the zeroed
        // memory gives it a null list.
        climate_weather_event_t &event = def->weather_events[def->weather_event_count++];
        event.weather = _string_id(json_member(&element, "feature"));
        event.weight = 1.0f;
        _number(json_member(&element, "weight"), &event.weight);
        // Each range starts open on both sides, so an event that names no temperature, humidity or
        // pollution is not limited by them.
        event.temperature_min = event.humidity_min = event.pollution_min = _RANGE_MIN;
        event.temperature_max = event.humidity_max = event.pollution_max = _RANGE_MAX;
        _range(json_member(&element, "temperature"), &event.temperature_min, &event.temperature_max);
        _range(json_member(&element, "humidity"), &event.humidity_min, &event.humidity_max);
        _range(json_member(&element, "pollution"), &event.pollution_min, &event.pollution_max);
        if (!_id_array(json_member(&element, "seasons"), &event.seasons, &event.season_count)) {
            return false;
        }
    }
    return true;
}

// A climate built from the document's keys; null when memory runs out.
climate_def_t *_climate_build(const char *id, const json_value_t &root) {
    // This memory is not cleared; the assignment of the built-in climate below gives each field
    // its first value and has to come before any part is read.
    auto *def = static_cast<climate_def_t *>(mem_alloc_q(sizeof(climate_def_t)));
    if (!def) {
        return nullptr;
    }
    *def = _climate_builtin();
    def->id = id;
    def->name = _locale_key(id, json_member(&root, "name"));
    def->description = _locale_key(id, json_member(&root, "description"));
    def->shader = _string_id(json_member(&root, "shader"));
    _climate_ambience_read(def, _object_member(&root, "ambience"));
    // A foliage failure is remembered instead of returned at once, and the weather part, the other
    // one that can fail, is then skipped. Both failures meet in the single cleanup below, which
    // works on a half-built record.
    bool ok = _climate_foliage_read(def, json_member(&root, "foliage_colors"));
    _climate_selection_read(def, _object_member(&root, "selection"));
    _climate_noise_read(def, _object_member(&root, "noise_target"));
    ok = ok && _climate_weather_read(def, _object_member(&root, "weather"));
    if (!ok) {
        _climate_def_destroy(def);
        return nullptr;
    }
    return def;
}

// ---- weathers

void _weather_ambience_read(weather_def_t *def, const json_value_t *ambience) {
    if (!ambience) {
        return;
    }
    if (_color_triple(json_member(ambience, "atmosphere_color"), def->atmosphere_color)) {
        def->has_atmosphere_color = 1;
    }
    // Ambient intensity becomes 1 as soon as the object is present, even if it has no "intensity";
    // without the object it stays 0. The colour has its own flag, since an all-zero colour could
    // also be meant.
    const json_value_t *light = _object_member(ambience, "ambient_light");
    if (light) {
        if (_color_triple(json_member(light, "color"), def->ambient_light_color)) {
            def->has_ambient_light_color = 1;
        }
        def->ambient_light_intensity = 1.0f;
        _number(json_member(light, "intensity"), &def->ambient_light_intensity);
    }
    _number(json_member(ambience, "fog_density_multiplier"), &def->fog_density_multiplier);
    _number_flagged(json_member(ambience, "fog_density"), &def->fog_density, &def->has_fog_density);
    _number_flagged(json_member(ambience, "cloud_coverage"), &def->cloud_coverage, &def->has_cloud_coverage);
    _number_flagged(json_member(ambience, "cloud_height"), &def->cloud_height, &def->has_cloud_height);
    _number_flagged(json_member(ambience, "cloud_thickness"), &def->cloud_thickness, &def->has_cloud_thickness);
    _number_flagged(json_member(ambience, "cloud_density"), &def->cloud_density, &def->has_cloud_density);
}

void _weather_duration_read(weather_def_t *def, const json_value_t *duration) {
    const json_value_t *min = json_member(duration, "min");
    const json_value_t *max = json_member(duration, "max");
    if (min && min->IsNumber()) {
        def->duration_min = _truncate_u32(min->GetDouble());
    }
    if (max && max->IsNumber()) {
        def->duration_max = _truncate_u32(max->GetDouble());
    }
    // Keeps the maximum from falling below the minimum. With just "min": 300 both become 300, and
    // "min": 600 with "max": 200 gives 600 for both. Without the section both stay 0.
    if (def->duration_max < def->duration_min) {
        def->duration_max = def->duration_min;
    }
}

// Separates the loss of one element, after which reading goes on, from running out of memory,
// which abandons the whole weather.
enum class _effect_result_t { kept, skipped, out_of_memory };

// Fills one effect from an element of "effects" that is an object with a string "type".
_effect_result_t _weather_effect_read(const char *weather_id, const json_value_t &element, weather_effect_t *out) {
    // Read without a check: _weather_effects_read has already made sure that "type" is there and
    // is a string.
    const char *type_name = json_member(&element, "type")->GetString();
    uint32_t type = 0;
    // The position of the matching name is the effect type itself, so _EFFECT_NAMES must stay in
    // the order of the type constants. Reaching the count means that no name matched.
    while (type < WEATHER_EFFECT_TYPE_COUNT && strcmp(type_name, _EFFECT_NAMES[type]) != 0) {
        ++type;
    }
    if (type == WEATHER_EFFECT_TYPE_COUNT) {
        logger_log(LOG_WARN, _TAG, "Unknown weather effect type '%s' in '%s'", type_name, weather_id);
        return _effect_result_t::skipped;
    }

    *out = weather_effect_t{};
    // The reset above matters because slots are reused: a precipitation effect without a substance
    // has already set its type when it is skipped, and the next element is then read into the same
    // slot.
    out->type = type;
    switch (type) {
    case WEATHER_EFFECT_LIQUID_PRECIPITATION:
    case WEATHER_EFFECT_SOLID_PRECIPITATION: {
        // Both kinds of precipitation accept either key, with "liquid" tried first. An element
        // with neither is dropped without a log line, since there is nothing to fall.
        const char *substance = _string_id(json_member(&element, "liquid"));
        if (!substance) {
            substance = _string_id(json_member(&element, "block"));
        }
        if (!substance) {
            return _effect_result_t::skipped;
        }
        out->precipitation.substance = substance;
        out->precipitation.intensity = 1.0f;
        _number(json_member(&element, "intensity"), &out->precipitation.intensity);
        break;
    }
    case WEATHER_EFFECT_SOUND: {
        // May be null: a sound effect without a string "sound" is still kept, so whoever plays it
        // has to test the id. The same holds for the particle id below.
        out->sound.sound = _string_id(json_member(&element, "sound"));
        out->sound.volume = 1.0f;
        _number(json_member(&element, "volume"), &out->sound.volume);
        const json_value_t *loop = json_member(&element, "loop");
        out->sound.loop = loop && loop->IsBool() && loop->GetBool() ? 1 : 0;
        break;
    }
    case WEATHER_EFFECT_PARTICLE:
        out->particle.particle = _string_id(json_member(&element, "particle"));
        _number(json_member(&element, "emission_rate"), &out->particle.emission_rate);
        _number(json_member(&element, "lifetime"), &out->particle.lifetime);
        break;
    case WEATHER_EFFECT_ENVIRONMENTAL:
        out->environment.wind_multiplier = 1.0f;
        _number(json_member(&element, "wind_multiplier"), &out->environment.wind_multiplier);
        _number(json_member(&element, "temperature_delta_k"), &out->environment.temperature_delta_k);
        _number(json_member(&element, "humidity_delta"), &out->environment.humidity_delta);
        break;
    case WEATHER_EFFECT_ACTIONS:
        // On failure the caller does not count this slot. That leaks nothing, because the action
        // list is the only thing an effect allocates and it is the part that failed.
        if (!_id_array(json_member(&element, "actions"), &out->actions.actions, &out->actions.action_count)) {
            return _effect_result_t::out_of_memory;
        }
        out->actions.chance = 1.0f;
        _number(json_member(&element, "chance"), &out->actions.chance);
        break;
    case WEATHER_EFFECT_EVAPORATION:
        out->evaporation.multiplier = 1.0f;
        _number(json_member(&element, "multiplier"), &out->evaporation.multiplier);
        break;
    case WEATHER_EFFECT_LIGHTNING:
        // The default colour is written first and replaced only by an array of three or more
        // elements.
        out->lightning.color[0] = 0.85f;
        out->lightning.color[1] = 0.9f;
        out->lightning.color[2] = 1.0f;
        _color_triple(json_member(&element, "color"), out->lightning.color);
        out->lightning.intensity = 1.0f;
        _number(json_member(&element, "intensity"), &out->lightning.intensity);
        out->lightning.chance = 0.02f;
        _number(json_member(&element, "chance"), &out->lightning.chance);
        out->lightning.sound = _string_id(json_member(&element, "sound"));
        break;
    }
    return _effect_result_t::kept;
}

bool _weather_effects_read(weather_def_t *def, const json_value_t *effects) {
    // An empty array ends here too, which avoids asking for a block of zero bytes and taking a
    // null answer for a lack of memory.
    if (!effects || !effects->IsArray() || effects->Empty()) {
        return true;
    }
    // Sized for every element; the count is the number kept.
    def->effects = static_cast<weather_effect_t *>(mem_calloc_q(effects->Size(), sizeof(weather_effect_t)));
    if (!def->effects) {
        return false;
    }
    for (const json_value_t &element : effects->GetArray()) {
        const json_value_t *type = json_member(&element, "type");
        if (!type || !type->IsString()) {
            continue;
        }
        // Each element is read into the slot after the last kept one, so the kept effects stay
        // adjacent and in document order. Of four elements with one unknown type, four slots are
        // allocated and effect_count ends at 3.
        switch (_weather_effect_read(def->id, element, &def->effects[def->effect_count])) {
        case _effect_result_t::kept:
            ++def->effect_count;
            break;
        case _effect_result_t::skipped:
            break;
        case _effect_result_t::out_of_memory:
            return false;
        }
    }
    return true;
}

// A weather built from the document's keys; null when memory runs out.
weather_def_t *_weather_build(const char *id, const json_value_t &root) {
    // Zeroed rather than copied from the built-in weather, so a parsed weather gets no evaporation
    // effect and no cloud coverage unless its document gives them.
    auto *def = static_cast<weather_def_t *>(mem_calloc_q(1, sizeof(weather_def_t)));
    if (!def) {
        return nullptr;
    }
    def->id = id;
    def->fog_density_multiplier = 1.0f;
    def->name = _locale_key(id, json_member(&root, "name"));
    def->description = _locale_key(id, json_member(&root, "description"));
    def->shader = _string_id(json_member(&root, "shader"));
    _number_flagged(json_member(&root, "shader_intensity"), &def->shader_intensity, &def->has_shader_intensity);
    _weather_ambience_read(def, _object_member(&root, "ambience"));
    _weather_duration_read(def, _object_member(&root, "duration"));
    if (!_weather_effects_read(def, json_member(&root, "effects"))) {
        _weather_def_destroy(def);
        return nullptr;
    }
    // Derived from the effects that were kept, so it has to run after they are read. A
    // precipitation entry that was skipped does not set the flag.
    for (uint32_t i = 0; i < def->effect_count; ++i) {
        if (def->effects[i].type == WEATHER_EFFECT_LIQUID_PRECIPITATION ||
            def->effects[i].type == WEATHER_EFFECT_SOLID_PRECIPITATION) {
            def->has_precipitation = 1;
        }
    }
    return def;
}

// ---- rescans

// Registers a definition per key whose document is an object; an unreadable one keeps its id's previous
// definition. Returns the number registered.
template <typename def_t>
uint32_t _register_all(registry_t *registry, std::span<const char *const> keys,
                       def_t *(*build)(const char *, const json_value_t &), const char *failure_format) {
    uint32_t registered = 0;
    for (const char *key : keys) {
        // Opened anew for each key, so a section spans one document and not the whole folder.
        reclaim_read_scope_t read; // the document stays allocated while it is read
        const assets_json_doc_t *doc = assets_json_get(key);
        def_t *def = doc && doc->IsObject() ? build(key, *doc) : nullptr;
        if (!def) {
            logger_log(LOG_WARN, _TAG, failure_format, key);
            // Without this mark the sweep would treat the id as gone and drop its earlier
            // definition. The build also returns null when memory runs out, so a climate already
            // loaded survives that as well.
            registry_sweep_keep(registry, key);
            continue;
        }
        if (registry_register(registry, key, def) != REGISTRY_INDEX_INVALID) {
            ++registered;
        }
    }
    return registered;
}

// One sweep over both folders: register what an asset backs, keep what cannot be read, drop the rest,
// then point the defaults at whatever now backs them.
void _climate_rescan(void) {
    thread_mutex_lock(&_rescan_mutex);
    // Read under the mutex, because shutdown clears both pointers under it. A rescan that gets the
    // lock after shutdown finds null here and leaves.
    registry_t *climates = g_climate_registry.load(std::memory_order_acquire);
    registry_t *weathers = g_weather_registry.load(std::memory_order_acquire);
    if (!climates || !weathers) {
        thread_mutex_unlock(&_rescan_mutex);
        return;
    }

    uint32_t climate_key_count = 0;
    const char **climate_keys = assets_json_keys_alloc(_CLIMATE_PREFIX, &climate_key_count);
    uint32_t weather_key_count = 0;
    const char **weather_keys = assets_json_keys_alloc(_WEATHER_PREFIX, &weather_key_count);

    // Registering and keeping must happen between the begin and end calls: whatever was neither
    // registered nor kept by then is dropped.
    registry_sweep_begin(climates);
    registry_sweep_begin(weathers);
    const uint32_t climate_count = _register_all(climates, std::span(climate_keys, climate_key_count), _climate_build,
                                                 "Failed to parse climate definition '%s'");
    const uint32_t weather_count = _register_all(weathers, std::span(weather_keys, weather_key_count), _weather_build,
                                                 "Failed to parse weather definition '%s'");
    mem_free(climate_keys);
    mem_free(weather_keys);

    // The sweep has to end before the defaults are looked up. An id whose asset has disappeared is
    // then no longer found, null is stored, and lookups fall back to the built-in record.
    const uint32_t dropped = registry_sweep_end(climates) + registry_sweep_end(weathers);
    // A record these pointers held before waits in its registry until the ready dispatch below releases it,
    // so it is unreachable from here before reclamation may free it; readers that loaded it inside a read
    // section may go on using it until the section ends.
    g_weather_clear_asset.store(static_cast<const weather_def_t *>(registry_def_get(weathers, g_weather_clear.id)),
                                std::memory_order_release);
    g_climate_default_asset.store(static_cast<const climate_def_t *>(registry_def_get(climates, g_climate_default.id)),
                                  std::memory_order_release);
    // Comes after both default pointers are replaced; dispatching earlier could release a record
    // that new readers can still reach through them.
    registry_ready_dispatch(climates);
    registry_ready_dispatch(weathers);
    logger_log(LOG_DEBUG, _TAG, "Climate registries ready: %u climate(s), %u weather(s), %u dropped", climate_count,
               weather_count, dropped);
    thread_mutex_unlock(&_rescan_mutex);
}

void _climate_assets_finished(const event_t *event, void *user) {
    (void)event;
    (void)user;
    _climate_rescan();
}

// ---- lookups

const climate_def_t *_climate_default_get() {
    // The pointer is loaded once into a local, so a rescan that stores null between the test and
    // the return cannot make this return null.
    const climate_def_t *asset = g_climate_default_asset.load(std::memory_order_acquire);
    return asset ? asset : &g_climate_default;
}

const weather_def_t *_weather_clear_get() {
    const weather_def_t *asset = g_weather_clear_asset.load(std::memory_order_acquire);
    return asset ? asset : &g_weather_clear;
}

// The index of an id other than the default one, or 0.
uint16_t _index_get(registry_t *registry, const char *id, const char *default_id) {
    // Index 0 stands for the default, so the default id gives 0 even if its asset is registered
    // under another index. A null id and an index outside the index space also read as 0, the
    // latter before the cast to 16 bits could change it.
    if (!id || strcmp(id, default_id) == 0) {
        return 0;
    }
    const uint32_t index = registry_index_get(registry, id);
    return index < CLIMATES_INDEX_SPACE ? static_cast<uint16_t>(index) : 0;
}

// Whether the climate is the default climate: the registered one (also a copy of it a rescan has since
// replaced) or the built-in.
bool _climate_is_default(const climate_def_t *climate, const climate_def_t *fallback) {
    // Ids are interned, so equal ids have equal addresses and no string comparison is needed. The
    // null test keeps a climate without an id from matching a built-in whose id has not been set
    // yet.
    return climate == fallback || climate == &g_climate_default || (climate->id && climate->id == g_climate_default.id);
}

bool _foliage_has(const climate_def_t *climate) {
    return climate->foliage_color_count > 0 || climate->has_default_foliage_color;
}

bool _foliage_find(const climate_def_t *climate, const char *name, uint32_t *out) {
    if (name) {
        for (uint32_t i = 0; i < climate->foliage_color_count; ++i) {
            const char *entry = climate->foliage_colors[i].name;
            // The address comparison settles interned names quickly; strcmp covers names the
            // caller did not intern. The first match wins.
            if (entry == name || (entry && strcmp(entry, name) == 0)) {
                *out = climate->foliage_colors[i].color;
                return true;
            }
        }
    }
    // Reached when the name is null or not listed, so a null name asks directly for the climate's
    // default colour.
    if (climate->has_default_foliage_color) {
        *out = climate->default_foliage_color;
        return true;
    }
    return false;
}

} // namespace

bool climate_registry_init(registries_t *registries) {
    if (!registries || !registries->add) {
        return false;
    }
    // A repeated call succeeds without adding the registries or the listener a second time.
    if (g_climate_registry.load(std::memory_order_acquire) && g_weather_registry.load(std::memory_order_acquire)) {
        return true;
    }
    thread_once(&_rescan_mutex_once, _rescan_mutex_create);
    if (!_rescan_mutex_ok) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize the climate rescan mutex");
        return false;
    }
    // The ids must be set before the registries are published, since a rescan looks up the default
    // records by them.
    g_climate_default.id = intern_get(_CLIMATE_DEFAULT_ID);
    g_weather_clear.id = intern_get(_WEATHER_CLEAR_ID);

    registry_t *climates = registries->add("climate", CLIMATES_INDEX_SPACE, _climate_def_destroy);
    registry_t *weathers = registries->add("weather", CLIMATES_INDEX_SPACE, _weather_def_destroy);
    if (!climates || !weathers) {
        return false;
    }
    // From here on a rescan can run, but it does nothing until both pointers are stored.
    g_climate_registry.store(climates, std::memory_order_release);
    g_weather_registry.store(weathers, std::memory_order_release);

    // The listener is added before the first rescan, so a reload that finishes in between is not
    // missed. At worst two rescans run one after the other, kept apart by the mutex.
    _listener = registry_reload_listen(_climate_assets_finished, _TAG, "climates");
    _climate_rescan();
    return true;
}

void climate_registry_shutdown(void) {
    // Unlistening comes first so that no further reloads are asked for. A rescan still under way
    // finishes before the lock below is granted.
    registry_reload_unlisten(&_listener);
    if (!_rescan_mutex_ok) {
        return;
    }
    thread_mutex_lock(&_rescan_mutex);
    // Only the pointers are cleared; the registries are not destroyed here. Afterwards the default
    // lookups give the static built-in records.
    g_climate_registry.store(nullptr, std::memory_order_release);
    g_weather_registry.store(nullptr, std::memory_order_release);
    g_climate_default_asset.store(nullptr, std::memory_order_release);
    g_weather_clear_asset.store(nullptr, std::memory_order_release);
    thread_mutex_unlock(&_rescan_mutex);
}

registry_t *climates_registry_get(void) {
    return g_climate_registry.load(std::memory_order_acquire);
}

registry_t *weather_registry_get(void) {
    return g_weather_registry.load(std::memory_order_acquire);
}

uint16_t climates_id_get(const char *id) {
    return _index_get(climates_registry_get(), id, _CLIMATE_DEFAULT_ID);
}

// Does not return null: an unknown id gives the default climate. The record may be replaced by a
// rescan, so a caller keeps a read section open while using it.
const climate_def_t *climates_def_get(const char *id) {
    const auto *def = static_cast<const climate_def_t *>(registry_def_get(climates_registry_get(), id));
    return def ? def : _climate_default_get();
}

const climate_def_t *climates_def_by_id(uint32_t climate_index) {
    // Only the low 16 bits select the climate, so 0x10003 looks up index 3. Index 0 skips the
    // registry and goes straight to the default.
    const uint32_t index = climate_index & 0xFFFFu;
    const auto *def =
        index ? static_cast<const climate_def_t *>(registry_def_by_index(climates_registry_get(), index)) : nullptr;
    return def ? def : _climate_default_get();
}

uint16_t weather_id_get(const char *id) {
    return _index_get(weather_registry_get(), id, _WEATHER_CLEAR_ID);
}

const weather_def_t *weather_def_get(const char *id) {
    const auto *def = static_cast<const weather_def_t *>(registry_def_get(weather_registry_get(), id));
    return def ? def : _weather_clear_get();
}

// Masks the index as climates_def_by_id does. Index 0, or one with no definition, gives the clear
// weather.
const weather_def_t *weather_def_by_id(uint32_t weather_index) {
    const uint32_t index = weather_index & 0xFFFFu;
    const auto *def =
        index ? static_cast<const weather_def_t *>(registry_def_by_index(weather_registry_get(), index)) : nullptr;
    return def ? def : _weather_clear_get();
}

bool climates_has_foliage_color(uint32_t climate_index) {
    // One read section covers both records, so neither can be reclaimed between the lookup and the
    // last use.
    reclaim_read_scope_t read;
    const climate_def_t *fallback = _climate_default_get();
    const climate_def_t *climate = climates_def_by_id(climate_index);
    if (_foliage_has(climate)) {
        return true;
    }
    // The default climate is not asked twice. The fallback was loaded before the climate, so a
    // rescan in between can yield two different copies of the default; comparing ids still
    // recognises them as the same climate.
    return !_climate_is_default(climate, fallback) && _foliage_has(fallback);
}

bool climates_foliage_color(uint32_t climate_index, const char *name, uint32_t *out) {
    if (!out) {
        return false;
    }
    reclaim_read_scope_t read;
    const climate_def_t *fallback = _climate_default_get();
    const climate_def_t *climate = climates_def_by_id(climate_index);
    // The climate's own default colour comes before the default climate's named one. If a climate
    // lists just "oak" and has no "*", asking for "birch" goes on to the default climate; with a
    // "*" it stops here. When false is returned, out is left untouched.
    if (_foliage_find(climate, name, out)) {
        return true;
    }
    return !_climate_is_default(climate, fallback) && _foliage_find(fallback, name, out);
}
