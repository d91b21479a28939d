// Sound references and ambience lists: how definitions name the sounds they play.
//
// A sound reference is one sound-set id or a list of them to pick from (block step and place sounds,
// phase sounds). In JSON it is a string (one id) or an array whose string elements, in order, are the
// ids (other elements are skipped and take no place; at most 255 ids); anything else is empty.
//
// An ambience list chooses background sounds by where the listener is (band) and when (time):
//   {"fire": id, "submerged": id,
//    "environment": {<band>: {<time>: {"loop": id, "effects": reference, "music": reference}}}}
// Bands, in index order: "surface", "high_altitude", "underground", "deep_underground". Times, in index
// order: "day", "night", "any". An object at <band>.<time> makes that entry present, even when empty.
// Other keys and values of the wrong type are ignored (the field stays empty).
//
// Records own their id arrays; the ids themselves are interned. Freeing clears the record, so freeing a
// cleared record, or freeing twice, is harmless.
#pragma once

#include "engine/json_alloc.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t SOUND_REF_MAX = 255;

constexpr uint32_t AMBIENCE_BAND_SURFACE = 0;
constexpr uint32_t AMBIENCE_BAND_HIGH_ALTITUDE = 1;
constexpr uint32_t AMBIENCE_BAND_UNDERGROUND = 2;
constexpr uint32_t AMBIENCE_BAND_DEEP_UNDERGROUND = 3;
constexpr uint32_t AMBIENCE_BAND_COUNT = 4;

constexpr uint32_t AMBIENCE_TIME_DAY = 0;
constexpr uint32_t AMBIENCE_TIME_NIGHT = 1;
constexpr uint32_t AMBIENCE_TIME_ANY = 2;
constexpr uint32_t AMBIENCE_TIME_COUNT = 3;

// One id or a list of ids to pick from; empty is null and 0. Embedded in its owner.
struct sound_ref_t {
    const char **ids; // heap array of interned sound ids, owned by the record
    uint8_t count;
};
static_assert(sizeof(sound_ref_t) == 16);
static_assert(offsetof(sound_ref_t, ids) == 0);
static_assert(offsetof(sound_ref_t, count) == 8);

// The sounds of one band and time.
struct ambience_entry_t {
    uint8_t present;     // 1 when the document had an object for this band and time
    const char *loop;    // looping background sound id, or null
    sound_ref_t effects; // occasional effect sounds
    sound_ref_t music;   // music tracks
};

// Background sounds by band and time. Embedded in its owner.
struct ambience_sounds_t {
    const char *fire;                                                   // played near fire, or null
    const char *submerged;                                              // played while submerged, or null
    ambience_entry_t entries[AMBIENCE_BAND_COUNT][AMBIENCE_TIME_COUNT]; // band-major
};

// Clears out, then fills it from the value (null or any other type gives an empty reference). An
// allocation failure leaves it empty.
void sound_ref_parse(const json_value_t *value, sound_ref_t *out);
// Frees the id array and clears the record; null is ignored.
void sound_ref_free(sound_ref_t *ref);

// Clears out completely (without freeing what it held), then fills it when the value is an object.
void ambience_sounds_parse(const json_value_t *value, ambience_sounds_t *out);
// Frees every entry's effects and music and clears the whole record; null is ignored.
void ambience_sounds_free(ambience_sounds_t *sounds);

// The entry that applies to the band and time, or null. Null also for a null list, a band of 4 or more or
// a time of 3 or more. High altitude falls back to surface, deep underground to underground:
//   time any:         (band, any), then (fallback band, any);
//   time day / night: (band, time), (band, any), then (fallback band, time), (fallback band, any).
// An entry counts when it is present, even when empty, so a present (band, day) hides (band, any).
const ambience_entry_t *ambience_sounds_leaf(const ambience_sounds_t *sounds, uint32_t band, uint32_t time);
