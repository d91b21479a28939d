// Action definitions: the parser of "actions/" assets, the registry's rescans and the simple lookups.
#include "content/actions_internal.h"

#include "content/registries.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <cstring>

// Turns the JSON assets under "actions/" into definitions held by the action registry and keeps
// the match index in step with them. Init creates two mutexes and the registry, subscribes to
// asset reloads and runs the first rescan; a later reload event runs another. A rescan parses each
// asset inside one registry sweep, hands the result to the registry and then rebuilds this index
// under its mutex. The lookups at the end go through the atomic registry pointer. Shutdown has to
// go in order: events first, then the index, then the mutexes.
action_index_t g_index;

namespace {

// Folder names of the trigger types, by type number.
constexpr const char *_ACTION_TYPE_NAMES[ACTION_TYPE_COUNT] = {
    "melting", "freezing", "evaporating", "condensing", "burning",   "mixing",
    "using",   "breaking", "growing",     "wetting",    "corroding", "craft",
};

// Condition property names, by property number.
constexpr const char *_actions_prop_names[ACTION_PROP_COUNT] = {
    "temperature", "pressure", "hardness", "strength", "density", "viscosity", "friction",
};

constexpr const char *_PATH_PREFIX = "actions/";
// Must equal the length of _PATH_PREFIX (8 characters for "actions/"), since the parser both
// compares and skips this many characters. Change the two together.
constexpr size_t _PATH_PREFIX_LENGTH = 8;
constexpr size_t _FOLDER_NAME_MAX = 63;
constexpr size_t _NAME_KEY_MAX = 127;
// The list counts in the definitions are one byte wide, so 255 is the largest count they can hold.
constexpr uint32_t _LIST_MAX = 255;
// A range that gives only one bound stays open on the other side: {"min": 273} becomes [273,
// 1e30].
constexpr float _RANGE_MIN_DEFAULT = -1e30f;
constexpr float _RANGE_MAX_DEFAULT = 1e30f;
constexpr const char *_TARGET_REFERENCE = "_target";

// Null before init and after shutdown. Written with release and read with acquire, so a thread
// that sees the pointer also sees the registry as it was when published.
std::atomic<registry_t *> _registry{nullptr};
// Serialises rescans: the first runs on the initialising thread while the listener may run one on the
// event bus's thread.
thread_mutex_t _rescan_mutex;
// Covers both the index mutex and the rescan mutex: either both exist or neither does. It stays
// true when creating the registry fails, so a second init does not initialise them again.
bool _mutexes_ready = false;
uint64_t _listener = 0;

// ---- JSON helpers

const json_value_t *_object_member(const json_value_t &object, const char *key) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsObject() ? value : nullptr;
}

// The value must already be known to be a string; the callers test IsString first.
const char *_intern_value(const json_value_t &value) {
    return intern_get_n(value.GetString(), value.GetStringLength());
}

// Leaves *out alone when the key is absent or not a JSON bool, so the caller stores the default
// beforehand. A number such as 1 does not count as true.
void _read_bool(const json_value_t &object, const char *key, uint8_t *out) {
    const json_value_t *value = json_member(object, key);
    if (value && value->IsBool()) {
        *out = value->GetBool() ? 1 : 0;
    }
}

void _read_float(const json_value_t &object, const char *key, float *out) {
    const json_value_t *value = json_member(object, key);
    if (value && value->IsNumber()) {
        *out = static_cast<float>(value->GetDouble());
    }
}

// The clamp works on whatever *out holds after the read, so -2.5 in the asset gives 0 and an
// absent key keeps a default that is not negative.
void _read_float_not_negative(const json_value_t &object, const char *key, float *out) {
    _read_float(object, key, out);
    if (*out < 0.0f) {
        *out = 0.0f;
    }
}

// A number converted to an integer within [low, high]: truncated, NaN-safe, clamped.
int64_t _clamp_integer(double value, int64_t low, int64_t high) {
    // Written as a negated >= because every comparison with NaN is false: NaN lands here and gives
    // low, and so never reaches the cast, which would be undefined for it.
    if (!(value >= static_cast<double>(low))) {
        return low;
    }
    // The range test comes before the cast because converting an out-of-range double to an integer
    // is undefined. With [1, 255], 300 gives 255, 2.9 gives 2 and 0.5 gives 1.
    if (value >= static_cast<double>(high)) {
        return high;
    }
    return static_cast<int64_t>(value);
}

// "count": default 1, values below 1 give 1, values above 255 give 255 (the field is one byte).
uint8_t _read_count(const json_value_t &object) {
    const json_value_t *value = json_member(object, "count");
    if (!value || !value->IsNumber()) {
        return 1;
    }
    return static_cast<uint8_t>(_clamp_integer(value->GetDouble(), 1, 255));
}

// A string value, interned, with the tag marker split off.
const char *_read_name(const json_value_t &object, const char *key, uint8_t *is_tag) {
    // is_tag is only ever set to 1, never cleared, so the caller must pass it in as 0. "#stone"
    // returns "stone" with is_tag 1; "stone" returns the same text and leaves the flag as it was.
    const json_value_t *value = json_member(object, key);
    if (!value || !value->IsString()) {
        return nullptr;
    }
    const char *text = value->GetString();
    size_t length = value->GetStringLength();
    if (length > 0 && text[0] == '#') {
        *is_tag = 1;
        ++text;
        --length;
    }
    return intern_get_n(text, length);
}

// ---- definitions

void _scope_free(action_scope_t *scope) {
    mem_free_q(scope->components);
    scope->components = nullptr;
    scope->component_count = 0;
}

// Frees the arrays the definition owns and then the definition itself. Ids, names, the icon and
// the strings inside the lists are interned or borrowed and are not freed here. Also used on
// half-built definitions, which works because the parser allocates them zeroed.
void _action_def_free(action_def_t *def) {
    if (!def) {
        return;
    }
    mem_free_q(def->targets);
    mem_free_q(def->results);
    _scope_free(&def->target_scope);
    _scope_free(&def->tool_scope);
    _scope_free(&def->environment_scope);
    mem_free_q(def->seasons);
    mem_free_q(def);
}

// Adapter with the untyped signature the registry expects; init passes it to the registry as the
// destructor for definitions.
void _action_def_destroy(void *definition) {
    _action_def_free(static_cast<action_def_t *>(definition));
}

// The interned strings of a string value or of the string elements of an array (others skipped), at most
// 255; an allocation failure leaves the list empty.
void _string_list_read(const json_value_t *value, const char ***out, uint8_t *count) {
    *out = nullptr;
    *count = 0;
    if (!value) {
        return;
    }
    if (value->IsString()) {
        auto *list = static_cast<const char **>(mem_alloc_q(sizeof(const char *)));
        // The list is published only when both the allocation and the interning succeeded, so a
        // count of 1 always comes with a valid name.
        if (list && (list[0] = _intern_value(*value)) != nullptr) {
            *out = list;
            *count = 1;
        } else {
            mem_free_q(list);
        }
        return;
    }
    if (!value->IsArray() || value->Empty()) {
        return;
    }
    // Sized for the worst case, in which each element is a string: an array of 300 elements gets
    // 255 slots.
    const uint32_t capacity = value->Size() < _LIST_MAX ? value->Size() : _LIST_MAX;
    auto *list = static_cast<const char **>(mem_calloc_q(capacity, sizeof(const char *)));
    if (!list) {
        return;
    }
    uint32_t n = 0;
    for (const json_value_t &element : value->GetArray()) {
        // The limit counts stored names, not elements visited. If the first 10 of 300 elements are
        // numbers, elements 11 to 265 still fill the 255 slots.
        if (n == capacity) {
            break;
        }
        if (element.IsString()) {
            if (const char *name = _intern_value(element)) {
                list[n++] = name;
            }
        }
    }
    // An array without usable strings ends as a null list with count 0, the same as an absent key,
    // so no empty allocation is left behind.
    if (n == 0) {
        mem_free_q(list);
        return;
    }
    *out = list;
    *count = static_cast<uint8_t>(n);
}

void _range_read(const json_value_t &object, uint8_t property, action_range_t *range) {
    range->property = property;
    // The defaults go in first because _read_float writes only when the key holds a number.
    range->min = _RANGE_MIN_DEFAULT;
    range->max = _RANGE_MAX_DEFAULT;
    _read_float(object, "min", &range->min);
    _read_float(object, "max", &range->max);
}

int _prop_number(const char *name) {
    for (uint32_t i = 0; i < ACTION_PROP_COUNT; ++i) {
        if (strcmp(name, _actions_prop_names[i]) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Walks the members instead of asking for known keys, so that a misspelt condition is reported. A
// bad member is logged and skipped, and the rest of the scope is still read. The scope must come
// in zeroed, since range_count and the components pointer are used as they are.
void _scope_parse(const json_value_t *value, action_scope_t *scope, const char *action_id) {
    // Zero would mean "solid" for state and "must be dry" for wet, so a zeroed scope is not an
    // unset one. Both are set to -1 before the early return, which is why this is also called with
    // a null value.
    scope->state = -1;
    scope->wet = -1;
    if (!value || !value->IsObject()) {
        return;
    }
    for (auto member = value->MemberBegin(); member != value->MemberEnd(); ++member) {
        const char *key = member->name.GetString();
        const json_value_t &v = member->value;
        if (strcmp(key, "state") == 0) {
            const char *text = v.IsString() ? v.GetString() : nullptr;
            if (text && strcmp(text, "solid") == 0) {
                scope->state = 0;
            } else if (text && strcmp(text, "liquid") == 0) {
                scope->state = 1;
            } else if (text && strcmp(text, "gas") == 0) {
                scope->state = 2;
            } else {
                logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Unknown state '%s' in '%s'", text ? text : "?", action_id);
            }
        } else if (strcmp(key, "wet") == 0) {
            if (v.IsBool()) {
                scope->wet = v.GetBool() ? 1 : 0;
            } else {
                logger_log(LOG_WARN, ACTIONS_LOG_TAG, "wet must be true/false in '%s'", action_id);
            }
        } else if (strcmp(key, "stack_height") == 0) {
            if (v.IsObject()) {
                _range_read(v, ACTION_PROP_STACK_HEIGHT, &scope->stack_range);
                scope->has_stack_range = 1;
            } else {
                logger_log(LOG_WARN, ACTIONS_LOG_TAG, "stack_height must be a range in '%s'", action_id);
            }
        } else if (strcmp(key, "has_component") == 0) {
            // JSON may repeat a key. Freeing the earlier list first means a second "has_component"
            // replaces it without leaking.
            mem_free_q(scope->components);
            _string_list_read(&v, &scope->components, &scope->component_count);
        } else if (strcmp(key, "season") == 0 || strcmp(key, "sky") == 0) {
            // Read from "environment" by the action parser.
        } else if (const int property = _prop_number(key); property >= 0 && v.IsObject()) {
            // The seven property names fit the seven slots, but repeated keys could ask for more.
            // Ranges beyond the last slot are dropped without a message.
            if (scope->range_count < ACTION_SCOPE_RANGES_MAX) {
                _range_read(v, static_cast<uint8_t>(property), &scope->ranges[scope->range_count++]);
            }
        } else {
            logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Unknown condition '%s' in '%s'", key, action_id);
        }
    }
}

// "_target" or "target", optionally followed by one digit 1..9 and nothing else; the digit (1 when
// absent) goes to index.
bool _target_reference(const char *text, size_t length, uint8_t *index) {
    // The length is checked before each comparison and index. "_target3" has prefix 7 and length 8
    // and gives 3; "target" gives 1; "target0" and "targets" are rejected and leave index
    // untouched.
    size_t prefix = 0;
    if (length >= 7 && strncmp(text, "_target", 7) == 0) {
        prefix = 7;
    } else if (length >= 6 && strncmp(text, "target", 6) == 0) {
        prefix = 6;
    } else {
        return false;
    }
    if (length == prefix) {
        *index = 1;
        return true;
    }
    if (length == prefix + 1 && text[prefix] >= '1' && text[prefix] <= '9') {
        *index = static_cast<uint8_t>(text[prefix] - '0');
        return true;
    }
    return false;
}

// An "item" or "material" of a result: the target reference or an interned id.
const char *_result_name(const json_value_t &object, const char *key, uint8_t *target_index) {
    const json_value_t *value = json_member(object, key);
    if (!value || !value->IsString()) {
        return nullptr;
    }
    // Each accepted spelling is stored as the one interned "_target", with the digit kept apart in
    // target_index. Text that is not a valid reference, such as "target0", is interned as an
    // ordinary id.
    if (_target_reference(value->GetString(), value->GetStringLength(), target_index)) {
        return intern_get(_TARGET_REFERENCE);
    }
    return _intern_value(*value);
}

// Parses a result object; false when it is to be dropped.
bool _result_parse(const json_value_t &object, action_result_t *result) {
    // Set before the names are read, so a result that refers to no target still holds a value
    // within 1..9.
    result->target_index = 1;
    const json_value_t *block = json_member(object, "block");
    if (block && block->IsString()) {
        result->block = _intern_value(*block);
    }
    result->item = _result_name(object, "item", &result->target_index);
    // Item and material share one target_index. Material is read second, so when both are
    // references its digit is the one kept.
    result->material = _result_name(object, "material", &result->target_index);

    const json_value_t *modify = json_member(object, "modify");
    if (modify && modify->IsString()) {
        const char *text = modify->GetString();
        if (strcmp(text, "ignite") == 0) {
            result->modifier = ACTION_MODIFIER_IGNITE;
        } else if (strcmp(text, "extinguish") == 0) {
            result->modifier = ACTION_MODIFIER_EXTINGUISH;
        } else if (strcmp(text, "temperature") == 0) {
            const json_value_t *set = json_member(object, "set");
            const json_value_t *add = json_member(object, "add");
            // "set" takes precedence when both numbers are present. With neither, the modifier
            // stays ACTION_MODIFIER_NONE, and the result survives only if it names a block or an
            // item.
            if (set && set->IsNumber()) {
                result->modifier = ACTION_MODIFIER_TEMPERATURE;
                result->temperature_set = 1;
                result->modifier_value = static_cast<float>(set->GetDouble());
            } else if (add && add->IsNumber()) {
                result->modifier = ACTION_MODIFIER_TEMPERATURE;
                result->modifier_value = static_cast<float>(add->GetDouble());
            } else {
                logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Temperature modifier needs \"add\" or \"set\"");
            }
        } else {
            logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Unknown result modifier '%s'", text);
        }
    }
    // A material alone produces nothing, so it does not keep a result. This test follows the
    // modifier parsing because a valid modifier is enough without a block or item.
    if (!result->block && !result->item && result->modifier == ACTION_MODIFIER_NONE) {
        return false;
    }

    result->count = _read_count(object);
    if (const json_value_t *properties = _object_member(object, "properties")) {
        _read_float(*properties, "temperature", &result->temperature);
    }
    const json_value_t *place = json_member(object, "place");
    if (place && place->IsString()) {
        const char *text = place->GetString();
        // The position in this list is stored directly as the action_place_t number, so the order
        // must follow that enum. An unknown name leaves place at 0, which is self.
        static constexpr const char *names[] = {"self", "above", "face", "spread"};
        bool known = false;
        for (uint8_t i = 0; i < 4; ++i) {
            if (strcmp(text, names[i]) == 0) {
                result->place = i;
                known = true;
            }
        }
        if (!known) {
            logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Unknown result place '%s'", text);
        }
    }
    const json_value_t *max_per_cell = json_member(object, "max_per_cell");
    // Values below 1 take the default in the else branch instead of being clamped to 1. Larger
    // values are truncated and capped, so 70000 gives 65535.
    if (max_per_cell && max_per_cell->IsNumber() && max_per_cell->GetDouble() >= 1.0) {
        result->max_per_cell = static_cast<uint16_t>(_clamp_integer(max_per_cell->GetDouble(), 1, 0xFFFF));
    } else {
        // Depends on the place parsed above, so "place" has to be read first.
        result->max_per_cell = result->place != ACTION_PLACE_SELF ? 1 : 0;
    }
    return true;
}

// Parses a target object; false when it names no block, item or material.
bool _target_parse(const json_value_t &object, action_target_t *target) {
    if (!object.IsObject()) {
        return false;
    }
    target->block = _read_name(object, "block", &target->block_is_tag);
    // The tag test matters: "#*" has already lost its "#" and would otherwise look like the
    // wildcard. For a real "*" the name is cleared and any_block carries the meaning.
    if (target->block && !target->block_is_tag && strcmp(target->block, "*") == 0) {
        target->block = nullptr;
        target->any_block = 1;
    }
    target->item = _read_name(object, "item", &target->item_is_tag);
    target->material = _read_name(object, "material", &target->material_is_tag);
    if (!target->block && !target->any_block && !target->item && !target->material) {
        return false;
    }
    target->count = _read_count(object);
    return true;
}

bool _targets_read(const json_value_t &root, action_def_t *def) {
    const json_value_t *targets = json_member(root, "targets");
    // An array with a size outside 1..255 is passed over and "target" is tried instead. An array
    // of valid size whose elements are all rejected does not fall back: the count stays 0 and the
    // action fails.
    if (targets && targets->IsArray() && targets->Size() >= 1 && targets->Size() <= _LIST_MAX) {
        def->targets = static_cast<action_target_t *>(mem_calloc_q(targets->Size(), sizeof(action_target_t)));
        if (!def->targets) {
            return false;
        }
        for (const json_value_t &element : targets->GetArray()) {
            // Parsed into a local first and copied only when accepted, so the accepted targets
            // stay packed at the front and target_count never exceeds the allocated size.
            action_target_t parsed{};
            if (_target_parse(element, &parsed)) {
                def->targets[def->target_count++] = parsed;
            }
        }
    } else if (const json_value_t *target = _object_member(root, "target")) {
        action_target_t parsed{};
        if (_target_parse(*target, &parsed)) {
            def->targets = static_cast<action_target_t *>(mem_calloc_q(1, sizeof(action_target_t)));
            if (!def->targets) {
                return false;
            }
            def->targets[0] = parsed;
            def->target_count = 1;
        }
    }
    return def->target_count > 0;
}

// False only when memory runs out; an absent or malformed "results" leaves the action without results.
bool _results_read(const json_value_t &root, action_def_t *def) {
    const json_value_t *results = json_member(root, "results");
    if (!results || !results->IsArray() || results->Size() < 1 || results->Size() > _LIST_MAX) {
        return true;
    }
    def->results = static_cast<action_result_t *>(mem_calloc_q(results->Size(), sizeof(action_result_t)));
    if (!def->results) {
        return false;
    }
    for (const json_value_t &element : results->GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        action_result_t parsed{};
        if (_result_parse(element, &parsed)) {
            def->results[def->result_count++] = parsed;
        }
    }
    // When each element was dropped, the array is released so that an action without results has a
    // null pointer and count 0.
    if (def->result_count == 0) {
        mem_free_q(def->results);
        def->results = nullptr;
    }
    return true;
}

void _conditions_read(const json_value_t &root, action_def_t *def) {
    def->sky = -1;
    const json_value_t *conditions = _object_member(root, "conditions");
    if (!conditions) {
        // The scopes still have to be visited without "conditions", since a zeroed scope would
        // demand a solid, dry target.
        _scope_parse(nullptr, &def->target_scope, def->id);
        _scope_parse(nullptr, &def->tool_scope, def->id);
        _scope_parse(nullptr, &def->environment_scope, def->id);
        return;
    }
    const json_value_t *mode = json_member(*conditions, "mode");
    if (mode && mode->IsString() && strcmp(mode->GetString(), "any") == 0) {
        def->conditions_mode = 1;
    }
    _scope_parse(json_member(*conditions, "target"), &def->target_scope, def->id);
    _scope_parse(json_member(*conditions, "tool"), &def->tool_scope, def->id);
    const json_value_t *environment = json_member(*conditions, "environment");
    _scope_parse(environment, &def->environment_scope, def->id);
    if (environment && environment->IsObject()) {
        const json_value_t *sky = json_member(*environment, "sky");
        if (sky && sky->IsBool()) {
            def->sky = sky->GetBool() ? 1 : 0;
        }
        // Seasons live on the definition and not in the scope, so they are read here separately.
        // An absent key gives an empty list.
        _string_list_read(json_member(*environment, "season"), &def->seasons, &def->season_count);
    }
}

// The locale key of the display name: the id with every "/" replaced by ".", at most 127 characters.
const char *_name_key(const char *id) {
    // Works on a stack copy because the id itself must not change. "base:actions/melting/ice"
    // becomes "base:actions.melting.ice"; the namespace colon stays.
    char key[_NAME_KEY_MAX + 1];
    string_copy(key, id, sizeof key);
    for (char *c = key; *c; ++c) {
        if (*c == '/') {
            *c = '.';
        }
    }
    return intern_get(key);
}

// Builds the definition of an asset; null (nothing logged) when it cannot be read.
action_def_t *_action_def_parse(const char *id, const assets_json_doc_t *doc) {
    if (!doc || !doc->IsObject()) {
        return nullptr;
    }
    // "ns:actions/<folder>/<rest>" with a non-empty folder and rest.
    const char *colon = strchr(id, ':');
    // For "base:actions/melting/ice" the text after the colon starts with the prefix, folder then
    // points at "melting/ice", and the slash found at offset 7 gives the type name "melting".
    if (!colon || strncmp(colon + 1, _PATH_PREFIX, _PATH_PREFIX_LENGTH) != 0) {
        return nullptr;
    }
    const char *folder = colon + 1 + _PATH_PREFIX_LENGTH;
    const char *slash = strchr(folder, '/');
    if (!slash || slash == folder || slash[1] == '\0') {
        return nullptr;
    }
    const size_t folder_length = static_cast<size_t>(slash - folder);
    if (folder_length > _FOLDER_NAME_MAX) {
        return nullptr;
    }
    const char *type_name = intern_get_n(folder, folder_length);
    if (!type_name) {
        return nullptr;
    }

    // Zeroed memory gives each pointer null and each count 0, which the failure paths below and
    // the list readers rely on.
    auto *def = static_cast<action_def_t *>(mem_calloc_q(1, sizeof(action_def_t)));
    if (!def) {
        return nullptr;
    }
    // Keeps the pointer without copying the text, so the id string has to outlive the definition.
    def->id = id;
    def->trigger_type = actions_type_parse(type_name);
    def->trigger_type_name = type_name;
    // Defaults other than zero must be stored before the keys are read, because the readers leave
    // the field alone when a key is absent or of the wrong type.
    def->chance = 1.0f;
    def->consume = 1;

    const json_value_t &root = *doc;
    _read_bool(root, "consume", &def->consume);
    _read_float(root, "chance", &def->chance);
    if (const json_value_t *priority = json_member(root, "priority"); priority && priority->IsNumber()) {
        def->priority = static_cast<int32_t>(_clamp_integer(priority->GetDouble(), INT32_MIN, INT32_MAX));
    }
    _read_float_not_negative(root, "base_duration", &def->base_duration);
    _read_float_not_negative(root, "base_cooldown", &def->base_cooldown);
    _read_float_not_negative(root, "base_range", &def->base_range);
    if (const json_value_t *icon = json_member(root, "icon"); icon && icon->IsString()) {
        def->icon = _intern_value(*icon);
    }
    _read_bool(root, "hidden", &def->hidden);
    def->name_key = _name_key(id);

    // Without a usable target the action could match nothing, so it is rejected as a whole, unlike
    // a bad result or condition, which is only skipped.
    if (!def->name_key || !_targets_read(root, def)) {
        _action_def_free(def);
        return nullptr;
    }
    // Only mixing and craft use several targets together. The other types fire on any single one,
    // so this warns but still builds the action.
    if (def->target_count > 1 && def->trigger_type != ACTION_TYPE_MIXING && def->trigger_type != ACTION_TYPE_CRAFT) {
        logger_log(LOG_WARN, ACTIONS_LOG_TAG,
                   "Action '%s' lists %u targets, but '%s' matches ONE target — this is not an ingredient "
                   "list (it fires on any single match); did you mean a craft?",
                   id, def->target_count, type_name);
    }
    if (!_results_read(root, def)) {
        _action_def_free(def);
        return nullptr;
    }
    _conditions_read(root, def);
    return def;
}

// ---- rescan

void _rescan(void) {
    thread_mutex_lock(&_rescan_mutex);
    // Read under the rescan mutex. A null pointer means there is no registry to fill, and the
    // event is ignored.
    registry_t *registry = _registry.load(std::memory_order_acquire);
    if (!registry) {
        thread_mutex_unlock(&_rescan_mutex);
        return;
    }

    uint32_t key_count = 0;
    const char **keys = assets_json_keys_alloc(_PATH_PREFIX, &key_count);

    // The sweep spans the whole key loop. Ids that are neither registered nor kept before
    // registry_sweep_end are dropped, which is how actions of removed assets disappear.
    registry_sweep_begin(registry);
    uint32_t registered = 0;
    for (uint32_t i = 0; i < key_count; ++i) {
        const char *id = keys[i];
        action_def_t *def = nullptr;
        {
            reclaim_read_scope_t read; // the document stays allocated while it is read
            def = _action_def_parse(id, assets_json_get(id));
        }
        if (!def) {
            logger_log(LOG_WARN, ACTIONS_LOG_TAG, "Failed to parse action definition '%s'", id);
            // Marks the id as still present, so a broken edit to an asset leaves its earlier
            // definition in force instead of removing the action.
            registry_sweep_keep(registry, id);
            continue;
        }
        if (registry_register(registry, id, def) != REGISTRY_INDEX_INVALID) {
            ++registered;
        }
    }
    const uint32_t dropped = registry_sweep_end(registry);
    // Frees the key array only; the definitions still hold the id strings it pointed to.
    mem_free(keys);

    g_index.dirty.store(1, std::memory_order_release);
    thread_mutex_lock(&g_index.mutex);
    // The flag is raised before the mutex is taken, so a matcher may have rebuilt the index in
    // between. The exchange then returns 0 and the rebuild is not done twice.
    if (g_index.dirty.exchange(0, std::memory_order_acq_rel)) {
        _actions_index_rebuild_locked();
    }
    thread_mutex_unlock(&g_index.mutex);

    // Sent after the index rebuild, so a listener that reacts to it by matching finds the new
    // actions.
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, ACTIONS_LOG_TAG, "Action registry ready: %u action(s), %u dropped", registered, dropped);
    thread_mutex_unlock(&_rescan_mutex);
}

void _on_assets_loaded(const event_t *event, void *user) {
    (void)event;
    (void)user;
    _rescan();
}

} // namespace

bool action_registry_init(registries_t *registries) {
    if (!registries || !registries->add) {
        return false;
    }
    // A repeated call succeeds without adding a second registry or listener.
    if (_registry.load(std::memory_order_acquire)) {
        return true;
    }
    if (!_mutexes_ready) {
        if (!thread_mutex_init(&g_index.mutex)) {
            logger_log(LOG_ERROR, ACTIONS_LOG_TAG, "Failed to initialize the action index mutex");
            return false;
        }
        if (!thread_mutex_init(&_rescan_mutex)) {
            // Undoes the first mutex so that neither exists on failure and a later init can start
            // again from the beginning.
            thread_mutex_destroy(&g_index.mutex);
            logger_log(LOG_ERROR, ACTIONS_LOG_TAG, "Failed to initialize the action rescan mutex");
            return false;
        }
        _mutexes_ready = true;
    }
    registry_t *registry = registries->add("action", ACTIONS_INDEX_SPACE, _action_def_destroy);
    if (!registry) {
        return false;
    }
    // Published before the listener and the first rescan, since _rescan returns at once while the
    // pointer is null.
    _registry.store(registry, std::memory_order_release);
    g_index.ready.store(1, std::memory_order_release);

    // Subscribing before the first rescan means a load that finishes in between is not missed. The
    // two may then overlap, and the rescan mutex makes them run one after the other.
    _listener = registry_reload_listen(_on_assets_loaded, ACTIONS_LOG_TAG, "actions");
    _rescan();
    return true;
}

void action_registry_shutdown(void) {
    // Comes first so that no reload event can start a rescan while the index and the mutexes are
    // being taken down.
    registry_reload_unlisten(&_listener);
    if (!_mutexes_ready) {
        return;
    }
    // Matchers check the ready flag before they take the mutex, so it goes first.
    g_index.ready.store(0, std::memory_order_release);
    thread_mutex_lock(&g_index.mutex);
    _actions_index_free_locked();
    thread_mutex_unlock(&g_index.mutex);
    // Waits for index tables already handed to deferred reclamation. It runs after the index mutex
    // is released and before that mutex is destroyed.
    reclaim_barrier();
    thread_mutex_destroy(&g_index.mutex);
    thread_mutex_destroy(&_rescan_mutex);
    _mutexes_ready = false;
    // Clearing the pointer lets a later init run in full again. The registry is not destroyed
    // here.
    _registry.store(nullptr, std::memory_order_release);
}

registry_t *actions_registry_get(void) {
    return _registry.load(std::memory_order_acquire);
}

const action_def_t *actions_def_get(const char *id) {
    return static_cast<const action_def_t *>(registry_def_get(actions_registry_get(), id));
}

const action_def_t *actions_def_by_index(uint32_t index) {
    return static_cast<const action_def_t *>(registry_def_by_index(actions_registry_get(), index));
}

// Looks up by id and not by address, so a definition that a rescan has since replaced gives the
// index of the current one with the same id.
int32_t actions_def_index(const action_def_t *def) {
    if (!def) {
        return -1;
    }
    const uint32_t index = registry_index_get(actions_registry_get(), def->id);
    return index == REGISTRY_INDEX_INVALID ? -1 : static_cast<int32_t>(index);
}

// The match is exact and case-sensitive, and the position in the name table is the type number:
// "melting" gives 0 and "craft" gives 11.
uint8_t actions_type_parse(const char *name) {
    if (!name) {
        return ACTION_TYPE_NONE;
    }
    for (uint32_t i = 0; i < ACTION_TYPE_COUNT; ++i) {
        if (strcmp(name, _ACTION_TYPE_NAMES[i]) == 0) {
            return static_cast<uint8_t>(i);
        }
    }
    return ACTION_TYPE_NONE;
}
