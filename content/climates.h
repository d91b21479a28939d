// Climates and weathers: what a region of the world looks and sounds like and which weather it gets, and
// what a weather does to the sky, the light, the clouds and the ground.
//
// One module keeps two registries of 65536 indices, "climate" and "weather", filled from the JSON assets
// under a namespace's "climates/" and "weather/" folders (ids are the asset keys: base:climates/temperate,
// base:weather/rain) and rebuilt together at start and after every "assets:load_finished". Index 0 of
// each is never given to an asset and means the default: "base:climates/default" and "base:weather/clear".
// The default always resolves: to the registered definition of that id when its asset is loaded, else to
// a built-in record (g_climate_default, g_weather_clear). The climate map, climate state, world
// generation, the weather service, the renderer, ambience audio and the UI read the records by index.
//
// Climate asset (an object; absent keys and keys of the wrong type take their defaults):
//   "name", "description": locale keys (a key without ":" is qualified with the asset's namespace);
//   "shader": shader asset id;
//   "ambience": {"fog_density", "fog_color", "atmosphere_color", "cloud_coverage", "cloud_shader",
//                "temperature" (kelvin offset), "sounds" (ambience list, see content/sounds.h)};
//   "foliage_colors": a colour string (the default foliage colour) or an object of colour strings by
//                     foliage name, "*" being the default;
//   "selection": {"priority", "rarity", "minimum_cell_radius"};
//   "noise_target": {"temperature", "humidity", "continentalness", "erosion"}: ranges {"min", "max"};
//   "weather": {"clear_weight", "events": [{"feature": weather id, "weight", "seasons": [ids],
//               "temperature", "humidity", "pollution": ranges}]}.
// Weather asset:
//   "name", "description", "shader" as for climates; "shader_intensity";
//   "ambience": {"atmosphere_color", "ambient_light": {"color", "intensity"}, "fog_density_multiplier",
//                "fog_density", "cloud_coverage", "cloud_height", "cloud_thickness", "cloud_density"};
//   "duration": {"min", "max"} in simulation ticks (the maximum never below the minimum);
//   "effects": [{"type": one of the eight effect names below, ...the fields of that type}].
// A colour triple is an array of at least three elements (non-numbers read 0); a colour string is
// "#rgb" or "#rrggbb" (the "#" optional).
//
// Reloads: an asset whose root is not an object keeps its id's previous definition with the warning
// "Failed to parse climate definition '%s'" (or weather); a definition whose asset is gone is dropped.
// Each rescan ends with "registry:ready" for "climate", then "weather".
//
// Lifetimes and concurrency: rescans run at init on the caller's thread, then on the event bus's
// dispatcher thread, one at a time. The index lookups take no lock and serve hot loops on any thread; the
// id lookups take the registry's mutex. A definition that a rescan replaces or drops, including the
// registered default, is retired by its registry; the rescan points the default records at their new
// definitions before it ends, and only then does the registry hand the old ones to deferred reclamation
// (see content/registry.h). A reader that picked up a record (or the default) inside a reclaim read
// section (engine/reclaim.h) may finish with it until the section ends, and looks it up again in its next
// one. The built-in records never go away; the foliage questions take their own section.
#pragma once

#include "content/registries.h"
#include "content/sounds.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

// Indices of each of the two registries; 0 is the default and never assigned.
constexpr uint32_t CLIMATES_INDEX_SPACE = 65536;

// Climate noise channels, in the order of the noise target arrays.
constexpr uint32_t CLIMATE_NOISE_TEMPERATURE = 0;
constexpr uint32_t CLIMATE_NOISE_HUMIDITY = 1;
constexpr uint32_t CLIMATE_NOISE_CONTINENTALNESS = 2;
constexpr uint32_t CLIMATE_NOISE_EROSION = 3;
constexpr uint32_t CLIMATE_NOISE_COUNT = 4;

// Weather effect types and their names in "type".
constexpr uint32_t WEATHER_EFFECT_LIQUID_PRECIPITATION = 0; // "liquid_precipitation"
constexpr uint32_t WEATHER_EFFECT_SOLID_PRECIPITATION = 1;  // "solid_precipitation"
constexpr uint32_t WEATHER_EFFECT_SOUND = 2;                // "sound"
constexpr uint32_t WEATHER_EFFECT_PARTICLE = 3;             // "particle"
constexpr uint32_t WEATHER_EFFECT_ENVIRONMENTAL = 4;        // "environmental_modifiers"
constexpr uint32_t WEATHER_EFFECT_ACTIONS = 5;              // "actions"
constexpr uint32_t WEATHER_EFFECT_EVAPORATION = 6;          // "evaporation"
constexpr uint32_t WEATHER_EFFECT_LIGHTNING = 7;            // "lightning"
constexpr uint32_t WEATHER_EFFECT_TYPE_COUNT = 8;

// The records below are read by plug-ins through their context, so their layouts are fixed.

// One named foliage colour of a climate.
struct climate_foliage_color_t {
    const char *name; // interned foliage name
    uint32_t color;   // 0xRRGGBB
};
static_assert(offsetof(climate_foliage_color_t, name) == 0);
static_assert(offsetof(climate_foliage_color_t, color) == 8);
static_assert(sizeof(climate_foliage_color_t) == 16);

// One weather a climate can get and when. The weather service picks among the events whose ranges hold,
// the climate's clear weight standing for no weather.
struct climate_weather_event_t {
    const char *weather;  // interned weather id ("feature")
    float weight;         // 1 by default
    const char **seasons; // interned season ids, or null: any season
    uint32_t season_count;
    float temperature_min; // kelvin; the ranges default to -1e30 .. 1e30
    float temperature_max;
    float humidity_min;
    float humidity_max;
    float pollution_min;
    float pollution_max;
};
static_assert(offsetof(climate_weather_event_t, weather) == 0);
static_assert(offsetof(climate_weather_event_t, weight) == 8);
static_assert(offsetof(climate_weather_event_t, seasons) == 16);
static_assert(offsetof(climate_weather_event_t, season_count) == 24);
static_assert(offsetof(climate_weather_event_t, temperature_min) == 28);
static_assert(offsetof(climate_weather_event_t, temperature_max) == 32);
static_assert(offsetof(climate_weather_event_t, humidity_min) == 36);
static_assert(offsetof(climate_weather_event_t, humidity_max) == 40);
static_assert(offsetof(climate_weather_event_t, pollution_min) == 44);
static_assert(offsetof(climate_weather_event_t, pollution_max) == 48);
static_assert(sizeof(climate_weather_event_t) == 56);

// One climate; owned by the climate registry (or the built-in default). Ids are interned; null is none.
struct climate_def_t {
    const char *id;          // the asset key
    const char *name;        // locale key of the display name
    const char *description; // locale key
    const char *shader;      // shader asset id
    float fog_density;
    uint8_t has_fog_density;
    float fog_color[3];
    uint8_t has_fog_color;
    float atmosphere_color[3];
    uint8_t has_atmosphere_color;
    float cloud_coverage;
    uint8_t has_cloud_coverage;
    const char *cloud_shader;
    float temperature_offset; // kelvin, added to the ambient temperature
    ambience_sounds_t ambience_sounds;
    climate_foliage_color_t *foliage_colors; // in document order, or null
    uint32_t foliage_color_count;
    uint32_t default_foliage_color; // 0xRRGGBB
    uint8_t has_default_foliage_color;
    int32_t selection_priority;              // 0
    float rarity;                            // 1
    int32_t min_cell_radius;                 // climate cells, 1
    float noise_min[CLIMATE_NOISE_COUNT];    // -1e30 each
    float noise_max[CLIMATE_NOISE_COUNT];    // 1e30 each
    float clear_weight;                      // 100
    climate_weather_event_t *weather_events; // or null
    uint32_t weather_event_count;
};
static_assert(offsetof(climate_def_t, id) == 0);
static_assert(offsetof(climate_def_t, name) == 8);
static_assert(offsetof(climate_def_t, description) == 16);
static_assert(offsetof(climate_def_t, shader) == 24);
static_assert(offsetof(climate_def_t, fog_density) == 32);
static_assert(offsetof(climate_def_t, has_fog_density) == 36);
static_assert(offsetof(climate_def_t, fog_color) == 40);
static_assert(offsetof(climate_def_t, has_fog_color) == 52);
static_assert(offsetof(climate_def_t, atmosphere_color) == 56);
static_assert(offsetof(climate_def_t, has_atmosphere_color) == 68);
static_assert(offsetof(climate_def_t, cloud_coverage) == 72);
static_assert(offsetof(climate_def_t, has_cloud_coverage) == 76);
static_assert(offsetof(climate_def_t, cloud_shader) == 80);
static_assert(offsetof(climate_def_t, temperature_offset) == 88);
static_assert(offsetof(climate_def_t, ambience_sounds) == 96);
static_assert(sizeof(ambience_sounds_t) == 592);
static_assert(offsetof(climate_def_t, foliage_colors) == 688);
static_assert(offsetof(climate_def_t, foliage_color_count) == 696);
static_assert(offsetof(climate_def_t, default_foliage_color) == 700);
static_assert(offsetof(climate_def_t, has_default_foliage_color) == 704);
static_assert(offsetof(climate_def_t, selection_priority) == 708);
static_assert(offsetof(climate_def_t, rarity) == 712);
static_assert(offsetof(climate_def_t, min_cell_radius) == 716);
static_assert(offsetof(climate_def_t, noise_min) == 720);
static_assert(offsetof(climate_def_t, noise_max) == 736);
static_assert(offsetof(climate_def_t, clear_weight) == 752);
static_assert(offsetof(climate_def_t, weather_events) == 760);
static_assert(offsetof(climate_def_t, weather_event_count) == 768);
static_assert(sizeof(climate_def_t) == 776);

// Types 0 and 1: rain, snow and the like.
struct weather_effect_precipitation_t {
    const char *substance; // interned liquid or block id
    float intensity;       // 1
};
// Type 2.
struct weather_effect_sound_t {
    const char *sound; // interned sound id, or null
    float volume;      // 1
    uint8_t loop;      // 0
};
// Type 3.
struct weather_effect_particle_t {
    const char *particle; // interned particle id, or null
    float emission_rate;  // 0
    float lifetime;       // 0
};
// Type 4.
struct weather_effect_environment_t {
    float wind_multiplier;     // 1
    float temperature_delta_k; // 0
    float humidity_delta;      // 0
};
// Type 5.
struct weather_effect_actions_t {
    const char **actions; // interned action ids, or null
    uint32_t action_count;
    float chance; // 1
};
// Type 6.
struct weather_effect_evaporation_t {
    float multiplier; // 1
};
// Type 7.
struct weather_effect_lightning_t {
    float color[3];    // 0.85, 0.9, 1.0
    float intensity;   // 1
    float chance;      // 0.02
    const char *sound; // interned sound id, or null
};

// One effect of a weather: the type selects the member of the union that holds its fields.
struct weather_effect_t {
    uint32_t type;
    union {
        weather_effect_precipitation_t precipitation; // types 0 and 1
        weather_effect_sound_t sound;
        weather_effect_particle_t particle;
        weather_effect_environment_t environment;
        weather_effect_actions_t actions;
        weather_effect_evaporation_t evaporation;
        weather_effect_lightning_t lightning;
    };
};
static_assert(sizeof(weather_effect_precipitation_t) == 16);
static_assert(offsetof(weather_effect_precipitation_t, intensity) == 8);
static_assert(sizeof(weather_effect_sound_t) == 16);
static_assert(offsetof(weather_effect_sound_t, volume) == 8);
static_assert(offsetof(weather_effect_sound_t, loop) == 12);
static_assert(sizeof(weather_effect_particle_t) == 16);
static_assert(offsetof(weather_effect_particle_t, emission_rate) == 8);
static_assert(offsetof(weather_effect_particle_t, lifetime) == 12);
static_assert(sizeof(weather_effect_environment_t) == 12);
static_assert(offsetof(weather_effect_environment_t, temperature_delta_k) == 4);
static_assert(offsetof(weather_effect_environment_t, humidity_delta) == 8);
static_assert(sizeof(weather_effect_actions_t) == 16);
static_assert(offsetof(weather_effect_actions_t, action_count) == 8);
static_assert(offsetof(weather_effect_actions_t, chance) == 12);
static_assert(sizeof(weather_effect_evaporation_t) == 4);
static_assert(sizeof(weather_effect_lightning_t) == 32);
static_assert(offsetof(weather_effect_lightning_t, intensity) == 12);
static_assert(offsetof(weather_effect_lightning_t, chance) == 16);
static_assert(offsetof(weather_effect_lightning_t, sound) == 24);
static_assert(offsetof(weather_effect_t, type) == 0);
static_assert(offsetof(weather_effect_t, precipitation) == 8);
static_assert(sizeof(weather_effect_t) == 40);

// One weather; owned by the weather registry (or the built-in clear weather).
struct weather_def_t {
    const char *id;          // the asset key
    const char *name;        // locale key
    const char *description; // locale key
    const char *shader;      // shader asset id, or null
    float shader_intensity;
    uint8_t has_shader_intensity;
    float atmosphere_color[3];
    uint8_t has_atmosphere_color;
    float ambient_light_color[3];    // 0
    float ambient_light_intensity;   // 0; 1 when "ambient_light" is given without "intensity"
    uint8_t has_ambient_light_color; // 1 when "ambient_light" gave a colour
    float fog_density_multiplier;    // 1
    float fog_density;
    uint8_t has_fog_density;
    float cloud_coverage;
    uint8_t has_cloud_coverage;
    float cloud_height;
    uint8_t has_cloud_height;
    float cloud_thickness;
    uint8_t has_cloud_thickness;
    float cloud_density;
    uint8_t has_cloud_density;
    uint32_t duration_min;     // simulation ticks
    uint32_t duration_max;     // never below duration_min
    weather_effect_t *effects; // in document order, or null
    uint32_t effect_count;
    uint8_t has_precipitation; // 1 when an effect of type 0 or 1 is present
};
static_assert(offsetof(weather_def_t, id) == 0);
static_assert(offsetof(weather_def_t, name) == 8);
static_assert(offsetof(weather_def_t, description) == 16);
static_assert(offsetof(weather_def_t, shader) == 24);
static_assert(offsetof(weather_def_t, shader_intensity) == 32);
static_assert(offsetof(weather_def_t, has_shader_intensity) == 36);
static_assert(offsetof(weather_def_t, atmosphere_color) == 40);
static_assert(offsetof(weather_def_t, has_atmosphere_color) == 52);
static_assert(offsetof(weather_def_t, ambient_light_color) == 56);
static_assert(offsetof(weather_def_t, ambient_light_intensity) == 68);
static_assert(offsetof(weather_def_t, has_ambient_light_color) == 72);
static_assert(offsetof(weather_def_t, fog_density_multiplier) == 76);
static_assert(offsetof(weather_def_t, fog_density) == 80);
static_assert(offsetof(weather_def_t, has_fog_density) == 84);
static_assert(offsetof(weather_def_t, cloud_coverage) == 88);
static_assert(offsetof(weather_def_t, has_cloud_coverage) == 92);
static_assert(offsetof(weather_def_t, cloud_height) == 96);
static_assert(offsetof(weather_def_t, has_cloud_height) == 100);
static_assert(offsetof(weather_def_t, cloud_thickness) == 104);
static_assert(offsetof(weather_def_t, has_cloud_thickness) == 108);
static_assert(offsetof(weather_def_t, cloud_density) == 112);
static_assert(offsetof(weather_def_t, has_cloud_density) == 116);
static_assert(offsetof(weather_def_t, duration_min) == 120);
static_assert(offsetof(weather_def_t, duration_max) == 124);
static_assert(offsetof(weather_def_t, effects) == 128);
static_assert(offsetof(weather_def_t, effect_count) == 136);
static_assert(offsetof(weather_def_t, has_precipitation) == 140);
static_assert(sizeof(weather_def_t) == 144);

// The two registries while climates are up, else null.
extern std::atomic<registry_t *> g_climate_registry;
extern std::atomic<registry_t *> g_weather_registry;
// The registered definitions of "base:climates/default" and "base:weather/clear", or null when no such
// asset is registered; refreshed at the end of every rescan.
extern std::atomic<const climate_def_t *> g_climate_default_asset;
extern std::atomic<const weather_def_t *> g_weather_clear_asset;
// The built-in records used when those assets are not registered. Read-only to everyone but this module.
extern climate_def_t g_climate_default;
extern weather_def_t g_weather_clear;

// Interns the built-in ids, creates both registries through the set's add, listens for
// "assets:load_finished" (a missing listener is warned about and the registries keep their first content)
// and runs the first rescan. False when the table is null or either registry cannot be created.
bool climate_registry_init(registries_t *registries);
// Stops listening, waits for the event bus to deliver what is queued and forgets both registries (the
// registries set destroys them) and both default pointers. The lookups then answer with the built-in
// records and index 0.
void climate_registry_shutdown(void);

// The registry, or null.
registry_t *climates_registry_get(void);
registry_t *weather_registry_get(void);

// The id's climate index; 0 for null, for "base:climates/default" and for unknown ids.
uint16_t climates_id_get(const char *id);
// The id's registered definition; the default climate for null or unknown ids.
const climate_def_t *climates_def_get(const char *id);
// The definition at the index (its low 16 bits); the default climate for 0 or an empty index. Never null;
// takes no lock.
const climate_def_t *climates_def_by_id(uint32_t climate_index);

// The same three with "base:weather/clear" as the default.
uint16_t weather_id_get(const char *id);
const weather_def_t *weather_def_get(const char *id);
const weather_def_t *weather_def_by_id(uint32_t weather_index);

// Whether climates_foliage_color can find a colour for the climate: it has a named colour or a default
// colour, or (for a climate other than the default climate) the default climate has one. Takes no lock.
bool climates_has_foliage_color(uint32_t climate_index);
// The foliage colour of the name (or null for no name) in the climate (the default climate for 0 or an
// unknown index): the first named entry that matches, else the climate's default colour, else the same
// two steps on the default climate. True with 0xRRGGBB written, or false (always for a null out). Takes
// no lock.
bool climates_foliage_color(uint32_t climate_index, const char *name, uint32_t *out);
