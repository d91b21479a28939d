// The render settings of the player's dimension: colours, day length, gravity, clouds, seasons, ambience sounds,
// volumetric light and the client's physics record, read from the dimension asset named by the world template.
// A key that is missing or of another type leaves its default; nothing here fails.
#include "console/assets.h"
#include "console/locale.h"
#include "content/blocks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/reclaim.h"
#include "render/mesher.h"
#include "render/renderer_internal.h"
#include "world/climate.h"
#include "world/dimension.h"

#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";
constexpr const char *_DEFAULT_DIMENSION = "base:world/dimensions/default";

// Leaves *out untouched when it returns false; callers rely on this to keep the default already
// stored there.
bool _number(const json_value_t *object, const char *name, float *out) {
    const json_value_t *v = json_member(object, name);
    if (!v || !v->IsNumber()) {
        return false;
    }
    *out = static_cast<float>(v->GetDouble());
    return true;
}

// The result is interned because it is kept in the dimension record after the JSON document is no
// longer held. Null stands for a missing key or another type.
const char *_string(const json_value_t *object, const char *name) {
    const json_value_t *v = json_member(object, name);
    return (v && v->IsString()) ? intern_get(v->GetString()) : nullptr;
}

// An array of at least three elements; elements that are not numbers read as 0.
bool _color(const json_value_t *value, float out[3]) {
    if (!value || !value->IsArray() || value->Size() < 3) {
        return false;
    }
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        out[i] = (*value)[i].IsNumber() ? static_cast<float>((*value)[i].GetDouble()) : 0.0f;
    }
    return true;
}

// A "volumetric" object over *v: the colour, the four numbers and the shader (interned); a key that is missing or of
// another type keeps its value, and a value that is not an object changes nothing.
void _volumetric_parse(const json_value_t *object, r_volumetric_record_t *v) {
    if (!object || !object->IsObject()) {
        return;
    }
    _color(json_member(object, "color"), v->color);
    _number(object, "density", &v->density);
    _number(object, "anisotropy", &v->anisotropy);
    _number(object, "distance", &v->distance);
    _number(object, "intensity", &v->intensity);
    // Assigned only when present, so a season without its own shader keeps the one copied from the
    // dimension.
    if (const char *shader = _string(object, "shader")) {
        v->shader = shader;
    }
}

// Callback for climate_temperature_offset, which gets the network as its session. Climate cells
// are 64 blocks wide, so cell -3 is looked up at block -192, in the dimension currently set in
// g_renderer.
uint16_t _climate_cell_synced(void *session, int32_t cx, int32_t cz) {
    return client_network_climate_at(static_cast<client_network_t *>(session), g_renderer.dimension,
                                     static_cast<int32_t>(cx * 64.0), static_cast<int32_t>(cz * 64.0));
}

// Installed as the physics record's climate offset. It fetches the network on each call instead of
// keeping a pointer, and without a network the offset is 0.
float _physics_climate_delta(void *, int32_t x, int32_t z) {
    client_network_t *network = client_network_get();
    return network ? climate_temperature_offset(_climate_cell_synced, network, x, z) : 0.0f;
}

// Resets the whole record but for the empty block and the atmosphere flag, which _dimension_load
// fills in before the document is applied.
void _defaults(void) {
    // The sound lists own memory, so they must go before the record is overwritten below;
    // afterwards the pointers to them would be lost.
    ambience_sounds_free(&g_renderer.dim.sounds);
    for (ambience_sounds_t &s : g_renderer.dim.season_sounds) {
        ambience_sounds_free(&s);
    }
    r_dimension_t &d = g_renderer.dim;
    const uint16_t empty = d.empty_block;
    const uint8_t atmosphere = d.atmosphere;
    d = r_dimension_t{};
    d.empty_block = empty;
    d.atmosphere = atmosphere;
    const float sun[3] = {1.0f, 1.0f, 0.85f}, sky[3] = {0.2f, 0.42f, 1.0f}, moon[3] = {0.6f, 0.65f, 0.9f};
    memcpy(d.sun_color, sun, sizeof(sun));
    memcpy(d.atmosphere_color, sky, sizeof(sky));
    memcpy(d.moon_color, moon, sizeof(moon));
    d.moon_intensity = 0.85f;
    d.day_length = 1500;
    d.gravity = 9.81f;
    const float cloud[3] = {0.96f, 0.96f, 0.98f};
    memcpy(d.cloud_color, cloud, sizeof(cloud));
    d.cloud_coverage = 0.25f;
    d.cloud_height = 384.0f;
    d.altitude_high = 250.0f;
    d.altitude_deep = -250.0f;
    r_volumetric_record_default(&d.volumetric);
    // Seasons start from the dimension's record, so they hold usable values even when the document
    // has no ambience.
    for (r_volumetric_record_t &v : d.season_volumetric) {
        v = d.volumetric;
    }
    d.physics.gravity = 9.81f;
    d.physics.temperature = 288.15f;
    d.physics.pressure = 100000.0f;
    d.physics.climate_offset_fn = _physics_climate_delta;
}

} // namespace

// Rebuilds g_renderer.dim from a document that may be null. Defaults go in first and each valid
// key then overwrites its own, so every early return leaves a complete record. Both
// g_renderer.dimension and the empty block must be set beforehand.
void _dimension_apply(const json_value_t *doc, const char *asset_key) {
    _defaults();
    r_dimension_t &d = g_renderer.dim;
    d.asset_key = asset_key ? intern_get(asset_key) : nullptr;
    // Set ahead of the document check so that physics has its medium even when there is no
    // document.
    d.physics.medium_block = d.empty_block;
    if (!doc || !doc->IsObject()) {
        return;
    }
    // A nonzero empty block already known for the dimension wins; the document's name is used only
    // while the id is 0, and a name that resolves to 0 is ignored.
    if (d.empty_block == 0) {
        if (const char *empty = _string(doc, "empty_block")) {
            const uint16_t id = blocks_id_get(empty);
            if (id != 0) {
                dimension_empty_set(g_renderer.dimension, id);
                // Both values are read back from the dimension after the set, so the renderer uses
                // what the dimension holds. The mesher was given id 0 at load and has to be told
                // again.
                d.empty_block = dimension_empty_get(g_renderer.dimension);
                d.atmosphere = dimension_atmosphere_get(g_renderer.dimension) ? 1 : 0;
                r_mesher_empty_def_set(d.empty_block);
                d.physics.medium_block = d.empty_block;
            }
        }
    }
    if (const json_value_t *base_y = json_member(doc, "base_y"); base_y && base_y->IsNumber()) {
        d.physics.base_y = static_cast<int64_t>(base_y->GetDouble());
    }
    if (const json_value_t *physics = json_member(doc, "physics"); physics && physics->IsObject()) {
        float gravity = 0.0f;
        // Parsed into a local first, so zero or a negative number cannot replace the default. A
        // gravity of 1.62 reaches both d.gravity and the physics copy, while -3 leaves 9.81 in
        // both.
        if (_number(physics, "gravity", &gravity) && gravity > 0.0f) {
            d.gravity = gravity;
        }
        d.physics.gravity = d.gravity;
        _number(physics, "temperature", &d.physics.temperature);
        _number(physics, "temperature_gradient", &d.physics.temperature_gradient);
        _number(physics, "pressure", &d.physics.pressure);
        _number(physics, "pressure_gradient", &d.physics.pressure_gradient);
    }
    if (const json_value_t *greenhouse = json_member(doc, "greenhouse")) {
        _number(greenhouse, "base", &d.greenhouse_base);
    }
    d.name = _string(doc, "name");
    if (const json_value_t *pollution = json_member(doc, "pollution")) {
        float color[3], threshold = 0.0f;
        // Pollution is all or nothing: the colour goes through a local and is stored only together
        // with a positive threshold, so a half-filled object leaves the feature off.
        if (_color(json_member(pollution, "color"), color) && _number(pollution, "threshold", &threshold) &&
            threshold > 0.0f) {
            memcpy(d.pollution_color, color, sizeof(color));
            d.pollution_threshold = threshold;
            d.pollution = 1;
        }
    }
    const json_value_t *ambience = json_member(doc, "ambience");
    // Everything below comes from the ambience object; without it the defaults for sky, clouds,
    // day length and seasons stand.
    if (!ambience || !ambience->IsObject()) {
        return;
    }
    if (const json_value_t *day = json_member(ambience, "day_length"); day && day->IsNumber() && day->GetDouble() > 0) {
        d.day_length = static_cast<uint64_t>(day->GetDouble());
    }
    ambience_sounds_parse(json_member(ambience, "sounds"), &d.sounds);
    if (const json_value_t *altitude = json_member(ambience, "altitude")) {
        _number(altitude, "high", &d.altitude_high);
        _number(altitude, "deep", &d.altitude_deep);
    }
    _color(json_member(ambience, "atmosphere_color"), d.atmosphere_color);
    _color(json_member(ambience, "cloud_color"), d.cloud_color);
    _number(ambience, "cloud_coverage", &d.cloud_coverage);
    _number(ambience, "cloud_height", &d.cloud_height);
    d.cloud_shader = _string(ambience, "cloud_shader");
    d.thunder_sound = _string(ambience, "thunder_sound");
    _volumetric_parse(json_member(ambience, "volumetric"), &d.volumetric);
    // Copied again because the copies made with the defaults predate the parsed values. If the
    // dimension sets density 0.02 and a season gives only an intensity, that season still has
    // density 0.02. This must therefore come before the seasons are read.
    for (r_volumetric_record_t &v : d.season_volumetric) {
        v = d.volumetric;
    }
    if (const json_value_t *seasons = json_member(ambience, "seasons"); seasons && seasons->IsArray()) {
        const size_t count = seasons->Size();
        if (count > R_SEASONS_MAX) {
            logger_log(LOG_WARN, _TAG,
                       "Dimension '%s' defines %zu seasons; only the first 16 are used and the season will disagree "
                       "with the server",
                       asset_key ? asset_key : "", count);
        }
        // Clamped before the narrowing cast, so season_count never exceeds the per-season arrays.
        d.season_count = static_cast<uint8_t>(count < R_SEASONS_MAX ? count : R_SEASONS_MAX);
        for (uint32_t i = 0; i < d.season_count; ++i) {
            const json_value_t *season = &(*seasons)[i];
            // A malformed entry is skipped but keeps its index, so later seasons stay at their
            // position in the array.
            if (!season->IsObject()) {
                continue;
            }
            _number(season, "clouds", &d.season_clouds[i]);
            _number(season, "wind", &d.season_wind[i]);
            const json_value_t *name = json_member(season, "name");
            // The name is a locale key qualified by the asset it came from, so without an asset
            // key there is none to store.
            d.season_name_keys[i] =
                (name && name->IsString() && asset_key) ? locale_key_qualify(asset_key, name->GetString()) : nullptr;
            d.season_ids[i] = _string(season, "id");
            _volumetric_parse(json_member(season, "volumetric"), &d.season_volumetric[i]);
            ambience_sounds_parse(json_member(season, "sounds"), &d.season_sounds[i]);
        }
    }
    {
        // The dimension record's accessor reads only the ambience of the document here.
        dimension_entry_t record{};
        // A temporary record on the stack, filled with just the two pointers and used for this one
        // call; it owns nothing.
        record.root = doc;
        record.ambience = ambience;
        float color[3], intensity;
        dimension_ambient_light_get(&record, color, &intensity);
        for (int i = 0; i < 3; ++i) {
            // Stored already multiplied: a channel of 0.5 at intensity 0.4 becomes 0.2.
            d.ambient_light[i] = color[i] * intensity;
        }
    }
    if (const json_value_t *celestials = json_member(ambience, "celestials"); celestials && celestials->IsArray()) {
        for (const json_value_t &body : celestials->GetArray()) {
            const char *type = _string(&body, "type");
            if (!type) {
                continue;
            }
            // Only the sun's and moon's light settings are taken here. If several bodies share a
            // type, the last one with a valid value wins.
            if (strcmp(type, "sun") == 0) {
                _color(json_member(&body, "color"), d.sun_color);
            } else if (strcmp(type, "moon") == 0) {
                _color(json_member(&body, "color"), d.moon_color);
                _number(&body, "intensity", &d.moon_intensity);
            }
        }
        // The celestial bodies themselves are drawn by the celestials pass, which takes the array from here.
        d.has_celestials = celestials->Size() > 0 ? 1 : 0;
    }
}

// Chooses the dimension, hands its empty block to the mesher, then finds and applies its asset.
// Without a network it uses dimension 0.
void _dimension_load(void) {
    client_network_t *network = client_network_get();
    double position[3] = {0.0, 0.0, 0.0};
    uint16_t dimension = 0;
    if (network) {
        client_network_spawn_get(network, position, &dimension);
        // A saved dimension overrides the spawn one only while the join epoch matches, so a value
        // kept from another join is not used.
        if (g_renderer.saved_valid && g_renderer.saved_epoch == client_network_join_epoch_get(network)) {
            dimension = g_renderer.saved_dimension;
        }
    }
    // These fields have to be set before _dimension_apply, which keeps the empty block and
    // atmosphere through its reset and uses the dimension index when it sets an empty block.
    g_renderer.dimension = dimension;
    g_renderer.dim.empty_block = dimension_empty_get(dimension);
    g_renderer.dim.atmosphere = dimension_atmosphere_get(dimension) ? 1 : 0;
    g_renderer.mesher_empty_block = g_renderer.dim.empty_block;
    r_mesher_empty_def_set(g_renderer.dim.empty_block);

    // Held until the function returns, since the JSON pointers obtained below are in use until
    // _dimension_apply is done.
    reclaim_read_scope_t read;
    const char *key = _DEFAULT_DIMENSION;
    const json_value_t *world = assets_json_get("base:world/world");
    // The dimension number is an index into the world's list. A missing list, an index past its
    // end, or an entry that is not a string or is empty falls back to the default asset. The size
    // check must precede the indexing, which rapidjson does not allow out of range.
    if (const json_value_t *dimensions = json_member(world, "dimensions");
        dimensions && dimensions->IsArray() && dimension < dimensions->Size() && (*dimensions)[dimension].IsString() &&
        (*dimensions)[dimension].GetStringLength() > 0) {
        key = (*dimensions)[dimension].GetString();
    }
    const char *interned = intern_get(key);
    _dimension_apply(assets_json_get(interned), interned);
}

// Frees the sound lists alone and leaves the other fields in place. A reload does not need this
// call first, because _defaults frees the old lists itself.
void _dimension_free(void) {
    ambience_sounds_free(&g_renderer.dim.sounds);
    for (ambience_sounds_t &s : g_renderer.dim.season_sounds) {
        ambience_sounds_free(&s);
    }
}
