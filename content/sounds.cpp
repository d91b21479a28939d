/*
 * Turns JSON sound definitions into records that own their id arrays, frees those records, and
 * picks the ambience entry for a band and time. ambience_sounds_parse walks a fixed grid of bands
 * and times and hands each effects and music value to sound_ref_parse, so both follow the same
 * rules for strings and arrays. Both parsers overwrite their target without freeing it, so a
 * filled record must go through its free function before it is parsed into again.
 */
#include "content/sounds.h"

#include "engine/intern.h"
#include "engine/platform/mem.h"

#include <cstring>

namespace {

// Indexed by the AMBIENCE_BAND_* constants: what ambience_sounds_parse finds under key i goes into
// entries[i], so the order here must match them. The time keys below follow AMBIENCE_TIME_* in the
// same way.
const char *const _sound_band_keys[AMBIENCE_BAND_COUNT] = {"surface", "high_altitude", "underground",
                                                           "deep_underground"};
const char *const _sound_time_keys[AMBIENCE_TIME_COUNT] = {"day", "night", "any"};

// The interned text of a string value, or null for anything else.
const char *_string_intern(const json_value_t *value) {
    if (!value || !value->IsString()) {
        return nullptr;
    }
    return intern_get_n(value->GetString(), value->GetStringLength());
}

// Where the band falls back to when it has no entry: surface for high altitude, underground for deep
// underground; the band itself for the others.
uint32_t _band_fallback(uint32_t band) {
    if (band == AMBIENCE_BAND_HIGH_ALTITUDE) {
        return AMBIENCE_BAND_SURFACE;
    }
    if (band == AMBIENCE_BAND_DEEP_UNDERGROUND) {
        return AMBIENCE_BAND_UNDERGROUND;
    }
    return band;
}

} // namespace

void sound_ref_parse(const json_value_t *value, sound_ref_t *out) {
    if (!out) {
        return;
    }
    // Cleared first, so each early return below leaves a valid empty reference.
    out->ids = nullptr;
    out->count = 0;
    if (!value) {
        return;
    }
    if (value->IsString()) {
        const char *id = _string_intern(value);
        if (!id) {
            return;
        }
        out->ids = static_cast<const char **>(mem_alloc_q(sizeof(const char *)));
        if (!out->ids) {
            return;
        }
        out->ids[0] = id;
        out->count = 1;
        return;
    }
    if (!value->IsArray()) {
        return;
    }
    uint32_t strings = 0;
    for (const json_value_t &element : value->GetArray()) {
        // The cap keeps the final count within the uint8_t field: an array of 300 strings gives
        // 255.
        if (element.IsString() && strings < SOUND_REF_MAX) {
            ++strings;
        }
    }
    if (strings == 0) {
        return;
    }
    auto *ids = static_cast<const char **>(mem_alloc_q(strings * sizeof(const char *)));
    if (!ids) {
        return;
    }
    uint32_t count = 0;
    for (const json_value_t &element : value->GetArray()) {
        // Stops once the block is full; after a capped count, the next string would be written
        // past its end.
        if (count == strings) {
            break;
        }
        // Null for a non-string or a failed intern, so ["a", 5, "b"] stores "a" and "b" side by
        // side, and count can end below strings.
        if (const char *id = _string_intern(&element)) {
            ids[count++] = id;
        }
    }
    // Keeps the rule that an empty reference has a null array, not an allocated one with count 0.
    if (count == 0) {
        mem_free_q(ids);
        return;
    }
    out->ids = ids;
    out->count = static_cast<uint8_t>(count);
}

void sound_ref_free(sound_ref_t *ref) {
    if (!ref) {
        return;
    }
    mem_free_q(ref->ids);
    ref->ids = nullptr;
    ref->count = 0;
}

void ambience_sounds_parse(const json_value_t *value, ambience_sounds_t *out) {
    if (!out) {
        return;
    }
    // Absent entries need zeroing too, because ambience_sounds_free walks the whole grid.
    memset(out, 0, sizeof(*out));
    if (!value || !value->IsObject()) {
        return;
    }
    out->fire = _string_intern(json_member(*value, "fire"));
    out->submerged = _string_intern(json_member(*value, "submerged"));

    const json_value_t *environment = json_member(*value, "environment");
    if (!environment || !environment->IsObject()) {
        return;
    }
    for (uint32_t band = 0; band < AMBIENCE_BAND_COUNT; ++band) {
        const json_value_t *times = json_member(*environment, _sound_band_keys[band]);
        if (!times || !times->IsObject()) {
            continue;
        }
        for (uint32_t time = 0; time < AMBIENCE_TIME_COUNT; ++time) {
            const json_value_t *leaf = json_member(*times, _sound_time_keys[time]);
            if (!leaf || !leaf->IsObject()) {
                continue;
            }
            ambience_entry_t &entry = out->entries[band][time];
            // Set before the fields are read, so an empty object still counts and stops the
            // fallback in ambience_sounds_leaf.
            entry.present = 1;
            entry.loop = _string_intern(json_member(*leaf, "loop"));
            sound_ref_parse(json_member(*leaf, "effects"), &entry.effects);
            sound_ref_parse(json_member(*leaf, "music"), &entry.music);
        }
    }
}

void ambience_sounds_free(ambience_sounds_t *sounds) {
    if (!sounds) {
        return;
    }
    for (auto &band : sounds->entries) {
        for (ambience_entry_t &entry : band) {
            sound_ref_free(&entry.effects);
            sound_ref_free(&entry.music);
        }
    }
    memset(sounds, 0, sizeof(*sounds));
}

const ambience_entry_t *ambience_sounds_leaf(const ambience_sounds_t *sounds, uint32_t band, uint32_t time) {
    if (!sounds || band >= AMBIENCE_BAND_COUNT || time >= AMBIENCE_TIME_COUNT) {
        return nullptr;
    }
    const uint32_t fallback = _band_fallback(band);
    auto present = [sounds](uint32_t b, uint32_t t) -> const ambience_entry_t * {
        const ambience_entry_t *entry = &sounds->entries[b][t];
        return entry->present ? entry : nullptr;
    };

    const ambience_entry_t *entry = present(band, time);
    if (!entry && time != AMBIENCE_TIME_ANY) {
        entry = present(band, AMBIENCE_TIME_ANY);
    }
    // For deep underground at night (band 3, time 1) the entries tried are [3][1], [3][2], [2][1]
    // and [2][2]. Surface and underground are their own fallback and end after the first two.
    if (!entry && fallback != band) {
        entry = present(fallback, time);
        if (!entry && time != AMBIENCE_TIME_ANY) {
            entry = present(fallback, AMBIENCE_TIME_ANY);
        }
    }
    return entry;
}
