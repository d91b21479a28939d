// Reading one block definition document into a block_def_t.
//
// Reading is lenient: a key that is absent or holds a value of another type takes its default. Only a
// root that is not an object rejects the document.
#include "content/blocks_internal.h"

#include "console/assets.h"
#include "content/registry.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include "rapidjson/writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Indexed by phase number: solid, liquid, gas. It is copied into the definition before
// "properties" is read, so a phase the document leaves out keeps its entry here.
constexpr float _TRANSPARENCY_DEFAULT[3] = {0.0f, 0.3f, 0.1f};
constexpr float _BURN_COLOR_DEFAULT[4] = {1.0f, 0.45f, 0.1f, 0.6f};
constexpr float _BURN_TEMPERATURE_DEFAULT = 700.0f;
constexpr float _BURN_TIME_DEFAULT = 30.0f;
// Converts "burn_time_ticks" to the seconds that burn_time holds; 600 ticks become 30 seconds.
constexpr float _TICKS_PER_SECOND = 20.0f;
constexpr float _GENERATION_UNBOUNDED = 1e30f;

// The order must follow the BLOCK_PHASE_* and BLOCK_VISUAL_FIRE numbers, because the index of a
// key is also the index of its record in visuals. The first three keys are also used to read
// "transparency".
constexpr const char *_PHASE_KEYS[BLOCK_VISUAL_COUNT] = {"solid", "liquid", "gas", "fire"};
// The order must follow block_sound_t: the position of a key is the slot in sounds it fills.
constexpr const char *_SOUND_KEYS[BLOCK_SOUND_COUNT] = {"place", "walk", "jump", "land", "submerged", "enter", "exit"};
constexpr const char *_GENERATION_KEYS[BLOCK_GENERATION_AXIS_COUNT] = {"temperature", "humidity", "continentalness",
                                                                       "depth"};

// Calls are chained on its result, so object is null when an outer key such as "states" or
// "variants" was absent or not an object; this relies on json_member accepting null.
const json_value_t *_object_member(const json_value_t *object, const char *key) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsObject() ? value : nullptr;
}

// Integers count as numbers too. A number written as a string does not and gives the fallback.
float _number_or(const json_value_t *value, float fallback) {
    return value && value->IsNumber() ? static_cast<float>(value->GetDouble()) : fallback;
}

// Only true and false count; a 0 or 1 in the document gives the fallback.
bool _flag_or(const json_value_t *value, bool fallback) {
    return value && value->IsBool() ? value->GetBool() : fallback;
}

// Interning gives a pointer that does not depend on the JSON document, so the definition may hold
// it after the document is gone and never frees it.
const char *_id_or_null(const json_value_t *value) {
    return value && value->IsString() ? intern_get(value->GetString()) : nullptr;
}

const char *_texture_or_null(const json_value_t *value) {
    return value && value->IsString() ? assets_texture_key_intern(value->GetString()) : nullptr;
}

// 0 can stand for "not given" because a parsed colour carries the bit 0x1000: black, "#000", reads
// as 0x1000.
uint16_t _color12(const json_value_t *value) {
    return value && value->IsString() ? _block_color12_parse(value->GetString()) : 0;
}

void _visual_parse(const json_value_t *object, block_state_visual_t *visual) {
    visual->texture = _texture_or_null(json_member(object, "texture"));
    visual->name = _id_or_null(json_member(object, "name"));
    visual->shader = _id_or_null(json_member(object, "shader"));
    visual->submerged_shader = _id_or_null(json_member(object, "submerged"));
    visual->color = _color12(json_member(object, "color"));
    sound_ref_parse(json_member(object, "sound"), &visual->sound);
    visual->sound_volume = _number_or(json_member(object, "sound_volume"), 0.0f);
    // Written only for a real boolean, so that the BLOCK_SOLID_UNSET placed there beforehand
    // survives and the definition's own "solid" goes on deciding for this phase.
    if (const json_value_t *solid = json_member(object, "solid"); solid && solid->IsBool()) {
        visual->solid = solid->GetBool() ? 1 : 0;
    }
}

void _tints_parse(const json_value_t *value, block_def_t *def) {
    if (!value || !value->IsArray()) {
        return;
    }
    for (const json_value_t &element : value->GetArray()) {
        // The limit counts accepted colours, not array elements. A malformed element takes no
        // slot, so the colours after it move down and tints stays without gaps.
        if (def->tint_count == BLOCK_TINTS_MAX) {
            break;
        }
        uint32_t rgb = 0;
        if (element.IsString() && registry_color_rgb24_parse(element.GetString(), &rgb)) {
            def->tints[def->tint_count++] = rgb;
        }
    }
}

uint8_t _tint_index(const json_value_t *value) {
    if (!value) {
        return BLOCK_TINT_INDEX_NONE;
    }
    // Only the low byte is kept, so 3 stays 3, while -1 becomes 255, which is
    // BLOCK_TINT_INDEX_NONE. A fractional number is neither integer type and also ends as none.
    if (value->IsInt64()) {
        return static_cast<uint8_t>(static_cast<uint64_t>(value->GetInt64()) & 0xFF);
    }
    // Reached only by integers too large for a signed 64-bit value.
    if (value->IsUint64()) {
        return static_cast<uint8_t>(value->GetUint64() & 0xFF);
    }
    return BLOCK_TINT_INDEX_NONE;
}

uint8_t _support_reach(const json_value_t *value) {
    // A missing reach is 0, not "none"; "none" has to be asked for with a number of -1 or less.
    if (!value || !value->IsNumber()) {
        return 0;
    }
    double reach = value->GetDouble();
    if (reach < -1.0) {
        return BLOCK_SUPPORT_REACH_NONE;
    }
    // Clamping before the cast keeps results within 0..15, apart from the 255 that means none: 7.9
    // gives 7 and 40 gives 15.
    if (reach > 15.0) {
        return 15;
    }
    // -1 truncates to -1 and so reads as "none"; values between -1 and 0 truncate to 0.
    return static_cast<uint8_t>(static_cast<int>(std::trunc(reach)));
}

void _properties_parse(const json_value_t *properties, block_def_t *def) {
    // Lets a reader tell a block without "properties" from one whose properties are all 0.
    def->has_properties = 1;

    const json_value_t *density = json_member(properties, "density");
    if (density && density->IsNumber()) {
        def->density = static_cast<float>(density->GetDouble());
    } else if (density && density->IsObject()) {
        def->density_solid = _number_or(json_member(density, "solid"), 0.0f);
        def->density_liquid = _number_or(json_member(density, "liquid"), 0.0f);
        def->density_gas = _number_or(json_member(density, "gas"), 0.0f);
    }
    // Picks a scalar density when none above 0 was given, trying liquid first: {"solid": 900,
    // "liquid": 1000} gives 1000. If no phase is positive either, density stays as it was read.
    // The per-phase fields are not filled from a scalar.
    if (!(def->density > 0.0f)) {
        for (float phase : {def->density_liquid, def->density_solid, def->density_gas}) {
            if (phase > 0.0f) {
                def->density = phase;
                break;
            }
        }
    }

    // The table pairs each key with a member pointer, so a new plain number property needs a field
    // and a table row but no code here. The inherited mark plays no part in reading.
    for (const block_number_property_t &property : BLOCK_NUMBER_PROPERTIES) {
        def->*property.field = _number_or(json_member(properties, property.key), 0.0f);
    }
    def->luminosity_color = _color12(json_member(properties, "luminosity_color"));
    def->support_reach = _support_reach(json_member(properties, "support_reach"));

    const json_value_t *transparency = json_member(properties, "transparency");
    if (transparency && transparency->IsObject()) {
        for (uint32_t phase = 0; phase < 3; ++phase) {
            // An absent phase keeps its default, but one that is present with a value of another
            // type becomes 0. {"liquid": 0.5} therefore gives 0, 0.5, 0.1.
            if (const json_value_t *given = json_member(transparency, _PHASE_KEYS[phase])) {
                def->transparency[phase] = _number_or(given, 0.0f);
            }
        }
    } else if (transparency && transparency->IsNumber()) {
        // A single number describes the solid phase only; liquid and gas keep 0.3 and 0.1.
        def->transparency[BLOCK_PHASE_SOLID] = static_cast<float>(transparency->GetDouble());
    }

    const json_value_t *pollution = json_member(properties, "pollution_multiplier");
    if (pollution && pollution->IsNumber()) {
        // Negative multipliers are raised to 0. A value that is not a number leaves the 1 set
        // before this function was called.
        def->pollution_multiplier = std::max(0.0f, static_cast<float>(pollution->GetDouble()));
    }
}

void _vector3(const json_value_t *value, float out[3]) {
    if (!value || !value->IsArray()) {
        return;
    }
    // A short array leaves the remaining components as they were, which is 0 in a fresh
    // definition, and elements past the third are ignored.
    for (uint32_t i = 0; i < 3 && i < value->Size(); ++i) {
        out[i] = _number_or(&(*value)[i], 0.0f);
    }
}

void _frozen_parse(const json_value_t *frozen, block_def_t *def) {
    // Here and for the keys below, the mask bit follows the presence of the key, not the type of
    // its value. This keeps "frozen at 0" distinct from "not frozen", and a value of the wrong
    // type freezes the quantity at 0.
    if (const json_value_t *v = json_member(frozen, "mass")) {
        def->frozen_mask |= BLOCK_FROZEN_MASS;
        def->frozen_mass = _number_or(v, 0.0f);
    }
    if (const json_value_t *v = json_member(frozen, "temperature")) {
        def->frozen_mask |= BLOCK_FROZEN_TEMPERATURE;
        def->frozen_temperature = _number_or(v, 0.0f);
    }
    if (const json_value_t *v = json_member(frozen, "pressure")) {
        def->frozen_mask |= BLOCK_FROZEN_PRESSURE;
        def->frozen_pressure = _number_or(v, 0.0f);
    }
    if (const json_value_t *v = json_member(frozen, "charge")) {
        def->frozen_mask |= BLOCK_FROZEN_CHARGE;
        def->frozen_charge = _number_or(v, 0.0f);
    }
    if (const json_value_t *v = json_member(frozen, "phase")) {
        def->frozen_mask |= BLOCK_FROZEN_PHASE;
        if (v->IsString()) {
            // The numbers are those of BLOCK_PHASE_*. Any other text means solid, and so does a
            // value that is not a string, since the field starts at 0.
            def->frozen_phase = strcmp(v->GetString(), "liquid") == 0 ? 1 : strcmp(v->GetString(), "gas") == 0 ? 2 : 0;
        }
    }
    if (const json_value_t *v = json_member(frozen, "velocity")) {
        def->frozen_mask |= BLOCK_FROZEN_VELOCITY;
        _vector3(v, def->frozen_velocity);
    }
    if (const json_value_t *v = json_member(frozen, "acceleration")) {
        def->frozen_mask |= BLOCK_FROZEN_ACCELERATION;
        _vector3(v, def->frozen_acceleration);
    }
}

void _generation_parse(const json_value_t *generation, block_def_t *def) {
    def->has_generation = 1;
    for (uint32_t axis = 0; axis < BLOCK_GENERATION_AXIS_COUNT; ++axis) {
        const json_value_t *range = json_member(generation, _GENERATION_KEYS[axis]);
        // An axis without a two-element array stays unbounded. Inside such an array an end that is
        // not a number becomes 0, not unbounded.
        if (range && range->IsArray() && range->Size() >= 2) {
            def->generation[axis].minimum = _number_or(&(*range)[0], 0.0f);
            def->generation[axis].maximum = _number_or(&(*range)[1], 0.0f);
        }
    }
    def->generation_weight = _number_or(json_member(generation, "weight"), 1.0f);
    const json_value_t *climates = json_member(generation, "in_climate");
    // A lone string is stored as a list of one. The array comes from the mem_ allocator because
    // _block_def_destroy frees climates with mem_free whichever way it was filled.
    if (climates && climates->IsString()) {
        const char *id = intern_get(climates->GetString());
        auto *ids = id ? static_cast<const char **>(mem_calloc(1, sizeof(const char *))) : nullptr;
        // Pointer and count are set together, so a failed allocation leaves an empty list instead
        // of a count without an array.
        if (ids) {
            ids[0] = id;
            def->climates = ids;
            def->climate_count = 1;
        }
    } else {
        json_id_array_read(climates, &def->climates, &def->climate_count);
    }
}

void _fire_parse(const json_value_t *fire, block_def_t *def) {
    def->has_fire = 1;
    def->ignite_temperature = _number_or(json_member(fire, "ignite_temperature_k"), 0.0f);
    def->burn_temperature = _number_or(json_member(fire, "burn_temperature_k"), _BURN_TEMPERATURE_DEFAULT);
    if (const json_value_t *ticks = json_member(fire, "burn_time_ticks"); ticks && ticks->IsNumber()) {
        // The time is raised to at least one tick before the division, so 0 ticks gives 0.05
        // seconds and burn_time is never 0. Without a number the default of 30 seconds stays.
        def->burn_time = std::max(1.0f, static_cast<float>(ticks->GetDouble())) / _TICKS_PER_SECOND;
    }
    const json_value_t *color = json_member(fire, "burn_color");
    if (color && color->IsArray()) {
        // Channels are replaced one by one: [1, 0.2] sets red and green and keeps the default blue
        // 0.1 and alpha 0.6.
        for (uint32_t i = 0; i < 4 && i < color->Size(); ++i) {
            const json_value_t &element = (*color)[i];
            if (element.IsNumber()) {
                def->burn_color[i] = std::clamp(static_cast<float>(element.GetDouble()), 0.0f, 1.0f);
            }
        }
    }
    // Not final: a shader given under "states"."fire" replaces it later in _block_def_parse.
    if (const char *shader = _id_or_null(json_member(fire, "shader"))) {
        def->fire_shader = shader;
    }
}

void _placement_parse(const json_value_t *placement, block_def_t *def) {
    const json_value_t *mode = nullptr;
    if (placement->IsString()) {
        mode = placement;
    } else if (placement->IsObject()) {
        mode = json_member(placement, "mode");
        def->wall_variant = _id_or_null(json_member(placement, "wall"));
        def->ceiling_variant = _id_or_null(json_member(placement, "ceiling"));
    } else {
        return;
    }
    // Giving a placement without naming a mode means "face", so {"wall": "ns:x"} is placed by
    // face. A definition with no "placement" key never gets here and stays at
    // BLOCK_PLACEMENT_NONE.
    const char *text = mode && mode->IsString() ? mode->GetString() : "face";
    if (strcmp(text, "face") == 0) {
        def->placement_mode = BLOCK_PLACEMENT_FACE;
    } else if (strcmp(text, "yaw") == 0) {
        def->placement_mode = BLOCK_PLACEMENT_YAW;
    } else if (strcmp(text, "none") == 0) {
        def->placement_mode = BLOCK_PLACEMENT_NONE;
    } else {
        // The mode keeps its initial BLOCK_PLACEMENT_NONE, and wall and ceiling variants already
        // read are kept.
        logger_log(LOG_WARN, BLOCKS_LOG_TAG, "Block '%s': unknown placement mode '%s'", def->id, text);
    }
}

// The object as compact JSON text in a block from mem_alloc, or null.
char *_json_text_alloc(const json_value_t *object) {
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    // The writer refuses values JSON cannot express, such as an infinite number; the partial text
    // is then dropped.
    if (!object->Accept(writer)) {
        return nullptr;
    }
    size_t size = buffer.GetSize();
    // The buffer's memory belongs to json_allocator and goes with it, so the text is copied into a
    // block that _block_def_destroy can release with mem_free. The extra byte holds the
    // terminator, which GetSize does not count.
    auto *text = static_cast<char *>(mem_alloc(size + 1));
    if (text) {
        memcpy(text, buffer.GetString(), size);
        text[size] = '\0';
    }
    return text;
}

void _block_entity_parse(const json_value_t *value, block_def_t *def) {
    // The short form names only a type, so block_entity_config stays null.
    if (value->IsString()) {
        def->block_entity_type = intern_get(value->GetString());
        return;
    }
    if (!value->IsObject()) {
        return;
    }
    const json_value_t *type = json_member(value, "type");
    // Checked before anything is stored, so a rejected object leaves both type and config null.
    if (!type || !type->IsString() || type->GetStringLength() == 0) {
        logger_log(LOG_WARN, BLOCKS_LOG_TAG, "Block '%s': \"block_entity\" object without a \"type\"", def->id);
        return;
    }
    def->block_entity_type = intern_get(type->GetString());
    // The whole object is kept, "type" included. If the text cannot be allocated, the type stays
    // set with a null config.
    def->block_entity_config = _json_text_alloc(value);
}

} // namespace

uint16_t _block_color12_parse(const char *text) {
    if (!text || text[0] != '#') {
        return 0;
    }
    uint16_t color = 0x1000;
    for (int i = 0; i < 3; ++i) {
        int nibble = string_hex_digit(text[1 + i]);
        // The terminator of a text that is too short is no hex digit either, so the loop ends
        // there without reading past it.
        if (nibble < 0) {
            return 0;
        }
        // The first digit lands in the lowest four bits: "#F80" gives 0xF, then 0x8F, and with the
        // presence bit 0x108F.
        color = static_cast<uint16_t>(color | nibble << (4 * i));
    }
    return color;
}

void _block_shader_defaults_apply(block_def_t *def) {
    if (!def) {
        return;
    }
    static const char *const submerged[3] = {"base:shaders/submerged", "base:shaders/submerged",
                                             "base:shaders/submerged_gas"};
    // Stops before the fire record, whose shader must stay null when not given so that
    // _block_def_parse can tell whether to override fire_shader. Only null fields are filled, so
    // calling this again changes nothing.
    for (uint32_t phase = 0; phase < 3; ++phase) {
        block_state_visual_t &visual = def->visuals[phase];
        if (!visual.shader) {
            visual.shader = blocks_phase_shader_default(phase);
        }
        if (!visual.submerged_shader) {
            visual.submerged_shader = intern_get(submerged[phase]);
        }
    }
}

block_def_t *_block_def_parse(const char *id, const json_value_t *root) {
    if (!root || !root->IsObject()) {
        return nullptr;
    }
    // The zeroed block supplies every default that is 0 or null. Defaults with another value are
    // set below, each before the section that may overwrite it. The caller owns the result and
    // releases it with _block_def_destroy.
    auto *def = static_cast<block_def_t *>(mem_calloc(1, sizeof(block_def_t)));
    if (!def) {
        return nullptr;
    }

    // Set first because the warnings logged while reading print it.
    def->id = id ? intern_get(id) : nullptr;
    const json_value_t *kind = json_member(root, "kind");
    // Any other text reads as strata, so a document cannot produce BLOCK_KIND_VOID.
    def->kind =
        kind && kind->IsString() && strcmp(kind->GetString(), "modeled") == 0 ? BLOCK_KIND_MODELED : BLOCK_KIND_STRATA;

    const json_value_t *collision = json_member(root, "collision");
    // Only an explicit false turns collision off; an absent or malformed key leaves it on.
    def->no_collision = collision && collision->IsBool() && !collision->GetBool();
    def->climbable = _flag_or(json_member(root, "climbable"), false);
    def->allow_shaped = _flag_or(json_member(root, "allow_shaped"), false);
    def->solid = _flag_or(json_member(root, "solid"), true);
    _tints_parse(json_member(root, "tints"), def);
    def->tint_index = _tint_index(json_member(root, "tint_index"));
    def->item = _flag_or(json_member(root, "item"), true);
    def->model = _id_or_null(json_member(root, "model"));
    def->texture = _texture_or_null(json_member(root, "texture"));

    for (uint32_t phase = 0; phase < 3; ++phase) {
        // Must come before "states" is read: the zero left by the allocation would mean "not
        // solid" instead of "not said".
        def->visuals[phase].solid = BLOCK_SOLID_UNSET;
    }
    const json_value_t *states = _object_member(root, "states");
    for (uint32_t phase = 0; phase < BLOCK_VISUAL_COUNT; ++phase) {
        if (const json_value_t *state = _object_member(states, _PHASE_KEYS[phase])) {
            _visual_parse(state, &def->visuals[phase]);
        }
    }
    // Runs after "states" so that shaders given there win over the defaults.
    _block_shader_defaults_apply(def);
    // Only the solid phase borrows the block's own texture; liquid and gas stay null when they
    // name none.
    if (!def->visuals[BLOCK_PHASE_SOLID].texture) {
        def->visuals[BLOCK_PHASE_SOLID].texture = def->texture;
    }

    def->material = _id_or_null(json_member(root, "material"));
    def->short_name = _id_or_null(json_member(root, "short_name"));
    if (const json_value_t *tag = json_member(_object_member(root, "variants"), "materials"); tag && tag->IsString()) {
        const char *text = tag->GetString();
        // The leading "#" is optional in the document and dropped here: "#base:wood" and
        // "base:wood" name the same tag.
        def->materials_tag = intern_get(text[0] == '#' ? text + 1 : text);
    }
    def->name_format = _id_or_null(json_member(root, "name_format"));
    json_id_array_read(json_member(root, "shape"), &def->shapes, &def->shape_count);
    json_id_array_read(json_member(root, "tags"), &def->tags, &def->tag_count);

    def->pollution_multiplier = 1.0f;
    memcpy(def->transparency, _TRANSPARENCY_DEFAULT, sizeof def->transparency);
    if (const json_value_t *properties = _object_member(root, "properties")) {
        _properties_parse(properties, def);
    }

    // An empty object counts as absent; either way frozen_mask stays 0.
    if (const json_value_t *frozen = _object_member(root, "frozen_dynamics"); frozen && frozen->MemberCount() > 0) {
        _frozen_parse(frozen, def);
    }

    for (block_generation_range_t &range : def->generation) {
        range = {-_GENERATION_UNBOUNDED, _GENERATION_UNBOUNDED};
    }
    def->generation_weight = 1.0f;
    if (const json_value_t *generation = _object_member(root, "generation")) {
        _generation_parse(generation, def);
    }

    // The fire defaults are filled in even for a block without "fire", so has_fire, not these
    // values, tells whether the section was given.
    def->burn_temperature = _BURN_TEMPERATURE_DEFAULT;
    def->burn_time = _BURN_TIME_DEFAULT;
    memcpy(def->burn_color, _BURN_COLOR_DEFAULT, sizeof def->burn_color);
    def->fire_shader = intern_get("base:shaders/fire");
    if (const json_value_t *fire = _object_member(root, "fire")) {
        _fire_parse(fire, def);
    }
    // The look under "states"."fire" takes precedence over the "fire" section, so it has to be
    // applied after _fire_parse.
    const block_state_visual_t &fire_visual = def->visuals[BLOCK_VISUAL_FIRE];
    if (fire_visual.shader) {
        def->fire_shader = fire_visual.shader;
    }
    if (fire_visual.color & 0x1000) {
        for (int i = 0; i < 3; ++i) {
            // Each four-bit channel is scaled so that 15 becomes 1: "#F80" gives 1, 0.533 and 0.
            // Alpha keeps the value it had, as this colour form carries none.
            def->burn_color[i] = static_cast<float>((fire_visual.color >> (4 * i)) & 0xF) / 15.0f;
        }
    }

    if (const json_value_t *placement = json_member(root, "placement")) {
        _placement_parse(placement, def);
    }
    if (const json_value_t *block_entity = json_member(root, "block_entity")) {
        _block_entity_parse(block_entity, def);
    }
    if (const json_value_t *sounds = _object_member(root, "sounds")) {
        for (uint32_t i = 0; i < BLOCK_SOUND_COUNT; ++i) {
            sound_ref_parse(json_member(sounds, _SOUND_KEYS[i]), &def->sounds[i]);
        }
    }
    return def;
}

void _block_def_destroy(block_def_t *def) {
    if (!def) {
        return;
    }
    // Only the arrays are freed. The ids in them, like the other strings of the definition, are
    // interned and shared, with block_entity_config the one string the definition owns.
    mem_free(def->shapes);
    mem_free(def->tags);
    mem_free(def->climates);
    // Covers the fire record as well, since its sound is read the same way as those of the phases.
    for (block_state_visual_t &visual : def->visuals) {
        sound_ref_free(&visual.sound);
    }
    for (sound_ref_t &sound : def->sounds) {
        sound_ref_free(&sound);
    }
    mem_free(def->block_entity_config);
    mem_free(def);
}

void _block_def_destroy_cb(void *def) {
    // The registry holds definitions as untyped pointers, so the cast back to the real type
    // happens here; it must only be given pointers made as block_def_t.
    _block_def_destroy(static_cast<block_def_t *>(def));
}
