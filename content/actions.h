// Actions: data-defined rules of the form "when this trigger happens to these targets under these
// conditions, produce these results" (ice melting into water, two liquids mixing, a tool used on a block,
// a block burning, a craft turning ingredients into an item).
//
// Definitions are the JSON assets under a namespace's "actions/" folder; the sub-folder directly below
// "actions/" names the trigger type ("base:actions/melting/ice" is a melting action with id
// "base:actions/melting/ice"). A folder name outside the twelve trigger types gives ACTION_TYPE_NONE: the
// action is registered but never indexed or matched.
//
// Asset keys (every key optional; an absent key or one of the wrong type takes its default):
//   "consume" bool (true), "chance" number (1), "priority" number (0, truncated), "base_duration",
//   "base_cooldown", "base_range" numbers (0, negative values read as 0), "icon" string, "hidden" bool;
//   "targets": array of 1..255 target objects, else "target": one target object. A target holds at least
//     one of "block" ("*" for any block), "item", "material" as strings ("#" marks a tag) and "count";
//   "results": array of 1..255 result objects with "block", "item", "material" ("_target" or "target",
//     optionally followed by one digit 1..9, refers to a target), "modify" ("ignite", "extinguish",
//     "temperature" with "set" or "add"), "count", "properties": {"temperature"}, "place" ("self",
//     "above", "face", "spread") and "max_per_cell";
//   "conditions": {"mode": "any"?, "target": scope, "tool": scope, "environment": scope plus "sky" (bool)
//     and "season" (string or array of strings)}. A scope holds "state", "wet", "stack_height" {min, max},
//     "has_component" and ranges {min, max} of "temperature", "pressure", "hardness", "strength",
//     "density", "viscosity", "friction".
// Messages (tag "Actions", warnings): "Failed to parse action definition '%s'" for an asset that cannot be
// read (its previous definition is kept), and one message per malformed scope key, result modifier or
// place; none of those fails the action.
//
// The registry (type "action", 65536 indices) rescans at init and on every "assets:load_finished", as one
// registry sweep, then rebuilds the action index (per trigger type: lists of actions by block index, by
// item index for "using", the mixing pairs and the crafts) and dispatches "registry:ready".
//
// Lifetimes: definitions are owned by the registry. What a rescan replaces is retired by the registry and
// released only when the rescan ends, after the index has been rebuilt without it; it is then freed by
// deferred reclamation (see content/registry.h) once every read section open at the release has ended. A
// definition returned by a matcher or a lookup is the caller's to use inside the reclaim read section
// (engine/reclaim.h) it was obtained in; look it up again in the next one. The matchers take their own
// section for what they read. The index tables a rebuild replaces go to deferred reclamation too, so the
// lock-free reader actions_block_any never sees freed memory.
//
// Concurrency: rescans run on the event bus's dispatcher thread (the first on the initialising thread),
// one at a time. Lookups by id take the registry's mutex; the matchers take the index mutex, which is held
// around every table read and every rebuild (a matcher that finds the index dirty rebuilds it first).
// Conditions of the block, item and mixing matchers are evaluated under the index mutex, those of the
// craft operations after it is released. Lock order: this module's rescan mutex, then the index mutex,
// then the action, block and item registries' mutexes and the asset store's mutex (never the reverse).
#pragma once

#include <cstddef>
#include <cstdint>

struct item_def_t;
struct registries_t;
struct registry_t;

// Trigger types; the number is also the index of the per-type counters.
enum action_type_t : uint8_t {
    ACTION_TYPE_MELTING = 0,
    ACTION_TYPE_FREEZING = 1,
    ACTION_TYPE_EVAPORATING = 2,
    ACTION_TYPE_CONDENSING = 3,
    ACTION_TYPE_BURNING = 4,
    ACTION_TYPE_MIXING = 5,
    ACTION_TYPE_USING = 6,
    ACTION_TYPE_BREAKING = 7,
    ACTION_TYPE_GROWING = 8,
    ACTION_TYPE_WETTING = 9,
    ACTION_TYPE_CORRODING = 10,
    ACTION_TYPE_CRAFT = 11,
    ACTION_TYPE_NONE = 12, // folder name outside the table
};
constexpr uint32_t ACTION_TYPE_COUNT = 12;

// Condition property numbers stored in a range.
enum action_prop_t : uint8_t {
    ACTION_PROP_TEMPERATURE = 0,
    ACTION_PROP_PRESSURE = 1,
    ACTION_PROP_HARDNESS = 2,
    ACTION_PROP_STRENGTH = 3,
    ACTION_PROP_DENSITY = 4,
    ACTION_PROP_VISCOSITY = 5,
    ACTION_PROP_FRICTION = 6,
    ACTION_PROP_STACK_HEIGHT = 7, // only in a scope's stack range
};
constexpr uint32_t ACTION_PROP_COUNT = 7;
// Property ranges in one scope at most.
constexpr uint32_t ACTION_SCOPE_RANGES_MAX = 7;

// Result modifiers.
enum action_modifier_t : uint8_t {
    ACTION_MODIFIER_NONE = 0,
    ACTION_MODIFIER_IGNITE = 1,
    ACTION_MODIFIER_EXTINGUISH = 2,
    ACTION_MODIFIER_TEMPERATURE = 3,
};

// Where a result goes.
enum action_place_t : uint8_t {
    ACTION_PLACE_SELF = 0,
    ACTION_PLACE_ABOVE = 1,
    ACTION_PLACE_FACE = 2,
    ACTION_PLACE_SPREAD = 3,
};

// Ingredients of one craft at most, and the stacks a craft fit looks at.
constexpr uint32_t ACTIONS_CRAFT_INGREDIENTS_MAX = 8;
constexpr uint32_t ACTIONS_CRAFT_STACKS_MAX = 8;
// Fitting crafts that actions_craft_match_all considers at most.
constexpr uint32_t ACTIONS_CRAFT_CANDIDATES_MAX = 64;
// Mixing pairs in the index at most.
constexpr uint32_t ACTIONS_MIX_PAIRS_MAX = 4096;
// Blocks or items one name or tag expands to at most while the index is built.
constexpr uint32_t ACTIONS_EXPAND_MAX = 512;
// Index space of the action registry.
constexpr uint32_t ACTIONS_INDEX_SPACE = 65536;

// A property range: [min, max], defaults -1e30 and 1e30.
struct action_range_t {
    uint8_t property; // action_prop_t
    float min;
    float max;
};

// One condition scope (the target block, the held tool or the environment).
struct action_scope_t {
    int8_t state;            // -1 unset, 0 solid, 1 liquid, 2 gas
    const char **components; // interned "has_component" names, owned
    uint8_t component_count; //
    action_range_t ranges[ACTION_SCOPE_RANGES_MAX];
    uint8_t range_count;        //
    action_range_t stack_range; // property ACTION_PROP_STACK_HEIGHT
    uint8_t has_stack_range;    // "stack_height" was an object
    int8_t wet;                 // -1 unset, 0 must be dry, 1 must be wet
};

// One target or ingredient. Names are interned, stored without a leading "#".
struct action_target_t {
    const char *block;       // block id, template id or tag; null for any block or none
    const char *item;        // item id or "items" tag
    const char *material;    // material block id or "blocks" tag
    uint8_t block_is_tag;    //
    uint8_t item_is_tag;     //
    uint8_t material_is_tag; //
    uint8_t any_block;       // "block" was "*"
    uint8_t count;           // at least 1 (larger values are read as at most 255)
};

// One result. "item" and "material" may be the target reference: the interned "_target", with the target
// it means in target_index.
struct action_result_t {
    const char *block;       // block id or block template id
    const char *item;        // item id, item template id or "_target"
    const char *material;    // material block id or "_target"
    uint8_t modifier;        // action_modifier_t
    uint8_t temperature_set; // with ACTION_MODIFIER_TEMPERATURE: 1 from "set", 0 from "add"
    float modifier_value;    //
    uint8_t count;           // at least 1
    uint8_t target_index;    // 1..9
    float temperature;       // "properties"."temperature", 0 unless given
    uint8_t place;           // action_place_t
    uint16_t max_per_cell;   // "max_per_cell"; else 1 when place is not self, 0 when it is
};

// One action; owned by the action registry.
struct action_def_t {
    const char *id;                // the asset key, also the registry id
    uint8_t trigger_type;          // action_type_t
    const char *trigger_type_name; // the folder name as written
    action_target_t *targets;      // owned, at least one
    uint8_t target_count;          // 1..255
    action_result_t *results;      // owned, may be empty
    uint8_t result_count;          // 0..255
    uint8_t conditions_mode;       // 1: any condition suffices ("mode": "any"); 0: all must pass
    action_scope_t target_scope;
    action_scope_t tool_scope;
    action_scope_t environment_scope;
    const char **seasons; // interned season ids, owned
    uint8_t season_count;
    int8_t sky;           // -1 unset, 0 must be covered, 1 must be open to the sky
    float chance;         // 1 unless given; not clamped
    int32_t priority;     // higher wins
    uint8_t consume;      // 1 unless given
    float base_duration;  // never negative
    float base_cooldown;  // never negative
    float base_range;     // never negative
    const char *icon;     // or null
    const char *name_key; // the id with every "/" replaced by "."
    uint8_t hidden;
};

// What a caller knows about the situation an action is tested in. A condition on state, stack height,
// wetness, sky, season, temperature or pressure passes when its known flag is clear (environment_known
// covers the last three).
struct action_context_t {
    const item_def_t *held_item; // the item in the acting hand, or null
    float temperature;           // kelvin
    float pressure;
    uint8_t state;      // 0 solid, 1 liquid, 2 gas
    const char *season; // the current season id, or null
    int32_t stack_height;
    uint8_t sky_open;
    uint8_t wet;
    uint8_t environment_known; // temperature, pressure and season are valid
    uint8_t state_known;
    uint8_t sky_known;
    uint8_t stack_height_known;
    uint8_t wet_known;
};

// A stack a caller offers to a craft.
struct action_craft_stack_t {
    uint16_t item; // item index
    uint32_t count;
};

// What a craft fit decided.
struct action_craft_fit_t {
    uint32_t taken[ACTIONS_CRAFT_STACKS_MAX];     // items taken from each offered stack
    uint16_t item[ACTIONS_CRAFT_INGREDIENTS_MAX]; // per ingredient, the item of the first stack it used
};

// A mixing answer: the action and the amounts for the first and the second block given.
struct action_mix_result_t {
    const action_def_t *action;
    uint8_t amount_a;
    uint8_t amount_b;
};

// ---- registry (definitions)

// Brings the action registry up: the index mutex (once), the registry through the set's add ("action",
// 65536 places), the "assets:load_finished" listener and the first rescan. False when the set is null, the
// mutex cannot be made or the registry cannot be created; a missing listener is warned about.
bool action_registry_init(registries_t *registries);
// Stops listening, waits for the event bus to drain, frees the index (and waits for replaced tables still
// being reclaimed, so not inside a read section), zeroes the per-type counters and forgets the registry (the
// registries set destroys it).
void action_registry_shutdown(void);
// The action registry, or null before init and after shutdown.
registry_t *actions_registry_get(void);
// The definition registered under the id, or null.
const action_def_t *actions_def_get(const char *id);
// The definition at a dense registry index, or null when the slot is empty or inactive. Takes no lock.
const action_def_t *actions_def_by_index(uint32_t index);
// The dense index of the definition's id, or -1 when it is null or not registered.
int32_t actions_def_index(const action_def_t *def);
// Trigger type of a folder name, ACTION_TYPE_NONE for any other name or null.
uint8_t actions_type_parse(const char *name);

// ---- matching (indices are dense u16 indices, 0 = none)

// True when the type is 0..11, the index is ready and actions of the type are registered. No lock.
bool actions_type_present(uint8_t type);
// True when the type has a block table and the block's list is not empty; no conditions, no lock, no
// rebuild. False for a type above 11, block 0 or a block beyond the table.
bool actions_block_any(uint8_t type, uint16_t block);
// The first action of the block's list (priority descending, then dense index) whose conditions pass.
const action_def_t *actions_block_match(uint8_t type, uint16_t block, const action_context_t *context);
// Every action of the block's list whose conditions pass, in list order, at most capacity; the count.
uint32_t actions_block_match_all(uint8_t type, uint16_t block, const action_context_t *context,
                                 const action_def_t **out, uint32_t capacity);
// For "using" (6) only: the first action of the item's list whose conditions pass with the item's source
// block.
const action_def_t *actions_item_match(uint8_t type, uint16_t item, const action_context_t *context);
// For "using" only: every action of the item's list whose conditions pass, at most capacity; the count.
uint32_t actions_item_match_all(uint8_t type, uint16_t item, const action_context_t *context, const action_def_t **out,
                                uint32_t capacity);
// True when a target names the item (id, template or "items" tag) and the conditions pass with the item's
// source block; count_out (optional) then gets that target's count. Takes no index lock.
bool actions_item_applies(const action_def_t *action, const item_def_t *item, const action_context_t *context,
                          uint8_t *count_out);
// True when a target takes the block (any block, its id, its template or a "blocks" tag) and the
// conditions pass. Takes no index lock.
bool actions_block_applies(const action_def_t *action, uint16_t block, const action_context_t *context);
// True when a mixing action takes the two different blocks in either order with their states; out gets
// the action and the amounts for a and b.
bool actions_mixing_match(uint16_t block_a, uint8_t state_a, uint16_t block_b, uint8_t state_b,
                          const action_context_t *context, action_mix_result_t *out);
// True when the stacks (the first 8) fit the craft and its conditions pass with the source block of the
// first ingredient's item; fit_out (optional) gets the fit.
bool actions_craft_applies(const action_def_t *action, const action_craft_stack_t *stacks, uint32_t stack_count,
                           const action_context_t *context, action_craft_fit_t *fit_out);
// The crafts the stacks fit (of the first 64 fitting in priority order) whose conditions pass, at most
// capacity; the count.
uint32_t actions_craft_match_all(const action_craft_stack_t *stacks, uint32_t stack_count,
                                 const action_context_t *context, const action_def_t **out, uint32_t capacity);
// Block index of the item's material, else of its block, else 0.
uint16_t actions_item_source_block(uint16_t item);

// ---- results

// The block a result produces for the target block (a template's variant for the target's material when
// the material is the target reference), or 0.
uint16_t actions_result_block(const action_result_t *result, uint16_t target_block);
// The item id a result produces for the target block, or null.
const char *actions_result_item(const action_result_t *result, uint16_t target_block);
// True when the result makes that item.
bool actions_result_makes(const action_result_t *result, const item_def_t *item);
// True when the target accepts that item.
bool actions_target_takes(const action_target_t *target, const item_def_t *item);
// True when one of the item's tool components is named by the action's tool scope.
bool actions_tool_matches(const action_def_t *action, const item_def_t *item);
