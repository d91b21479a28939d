// Blocks: the definitions of every kind of block, their registry and the questions asked about them.
//
// A block definition (block_def_t) is read from a JSON asset under a namespace's "blocks/" folder; the
// block id is the namespace and the file name ("ns:blocks/stone/granite" defines "ns:granite": folders
// only organise files). The block registry (type "block", 65536 indices) owns the definitions and gives
// each id a stable 16-bit block index by the registry's hash-and-probe rule; index 0 is always the
// built-in "base:void". A definition with "variants"."materials" is a template: it is not registered
// itself but expands into one variant per member of that block tag, each named by registry_variant_id
// (template "base:planks" with material "base:oak" gives "base:planks/base.oak") and taking from its
// material block what the template leaves out.
//
// The registry rescans at init and on the event bus's dispatcher thread after every
// "assets:load_finished"; a definition asset that cannot be read keeps its previous definition, with a
// warning naming the asset. Each rescan ends with "registry:ready".
//
// Lifetimes: blocks_def_by_id takes no lock and may be used from any thread. A definition a rescan
// replaces is freed by deferred reclamation (see content/registry.h): a reader keeps what it looked up for
// as long as it stays inside the reclaim read section (engine/reclaim.h) it looked it up in, and looks the
// definition up again in its next section. Functions of this module that only answer indices, flags or
// interned ids take their own section. The template list is likewise replaced whole by a rescan and the
// replaced list freed once no read section can hold it.
//
// Simulation flags: one u16 per block index, built from nine "blocks" tags by blocks_sim_flags_rebuild
// after a rescan has marked the table dirty. The table has no lock: the rebuild frees the table it
// replaces at once, so the caller serialises the rebuild with every reader of blocks_sim_flags (the
// server holds its world lock around both). The dirty flag itself is atomic.
//
// Lock order: the rescan mutex of this module before the block registry's own mutex.
#pragma once

#include "content/registry.h"
#include "content/sounds.h"

#include <cstddef>
#include <cstdint>

struct registries_t;

enum block_kind_t : uint32_t {
    BLOCK_KIND_STRATA = 0,  // the default: cell content built from strata
    BLOCK_KIND_MODELED = 1, // "kind": "modeled"
    BLOCK_KIND_VOID = 2,    // only the built-in "base:void"
};

// Phases as numbered in the cell word, and the fire record that follows them in a definition's visuals.
constexpr uint32_t BLOCK_PHASE_SOLID = 0;
constexpr uint32_t BLOCK_PHASE_LIQUID = 1;
constexpr uint32_t BLOCK_PHASE_GAS = 2;
constexpr uint32_t BLOCK_VISUAL_FIRE = 3;
constexpr uint32_t BLOCK_VISUAL_COUNT = 4;

// A phase record's solid byte when the definition's "states" did not say.
constexpr uint8_t BLOCK_SOLID_UNSET = 255;
// Tint index and support reach meaning "none".
constexpr uint8_t BLOCK_TINT_INDEX_NONE = 255;
constexpr uint8_t BLOCK_SUPPORT_REACH_NONE = 255;
constexpr uint32_t BLOCK_TINTS_MAX = 8;

// The "sounds" references, in order.
enum block_sound_t : uint32_t {
    BLOCK_SOUND_PLACE = 0,
    BLOCK_SOUND_WALK = 1,
    BLOCK_SOUND_JUMP = 2,
    BLOCK_SOUND_LAND = 3,
    BLOCK_SOUND_SUBMERGED = 4,
    BLOCK_SOUND_ENTER = 5,
    BLOCK_SOUND_EXIT = 6,
};
constexpr uint32_t BLOCK_SOUND_COUNT = 7;

// "frozen_dynamics" mask bits.
constexpr uint16_t BLOCK_FROZEN_MASS = 0x01;
constexpr uint16_t BLOCK_FROZEN_TEMPERATURE = 0x02;
constexpr uint16_t BLOCK_FROZEN_PRESSURE = 0x04;
constexpr uint16_t BLOCK_FROZEN_CHARGE = 0x08;
constexpr uint16_t BLOCK_FROZEN_PHASE = 0x10;
constexpr uint16_t BLOCK_FROZEN_VELOCITY = 0x20;
constexpr uint16_t BLOCK_FROZEN_ACCELERATION = 0x40;

// "generation" ranges, in order.
enum block_generation_axis_t : uint32_t {
    BLOCK_GENERATION_TEMPERATURE = 0,
    BLOCK_GENERATION_HUMIDITY = 1,
    BLOCK_GENERATION_CONTINENTALNESS = 2,
    BLOCK_GENERATION_DEPTH = 3,
};
constexpr uint32_t BLOCK_GENERATION_AXIS_COUNT = 4;

enum block_placement_t : uint8_t {
    BLOCK_PLACEMENT_NONE = 0,
    BLOCK_PLACEMENT_YAW = 1,
    BLOCK_PLACEMENT_FACE = 2,
};

// Simulation flag bits and the tags they come from.
constexpr uint16_t BLOCK_SIM_CAN_BURN = 0x001;               // "base:can_burn", also set with instant burn
constexpr uint16_t BLOCK_SIM_INSTANT_BURN = 0x002;           // "base:instant_burn"
constexpr uint16_t BLOCK_SIM_FEEDS_FIRE = 0x004;             // "base:feeds_fire"
constexpr uint16_t BLOCK_SIM_KILLS_FIRE = 0x008;             // "base:kills_fire"
constexpr uint16_t BLOCK_SIM_RECEIVES_PRECIPITATION = 0x010; // "base:receives_precipitation"
constexpr uint16_t BLOCK_SIM_EVAPORATES = 0x020;             // "base:evaporates"
constexpr uint16_t BLOCK_SIM_CAN_GET_WET = 0x040;            // "base:can_get_wet"
constexpr uint16_t BLOCK_SIM_WETTING = 0x080;                // "base:wetting"
constexpr uint16_t BLOCK_SIM_FLOODABLE = 0x100;              // "base:floodable"

// The look of a block in one phase (or of its fire). Ids are interned; null means not given.
struct block_state_visual_t {
    const char *texture;          // normalised texture key ("ns:textures/...")
    const char *name;             // locale key of the phase's display name
    const char *shader;           // default per phase for solid, liquid and gas; none for fire
    const char *submerged_shader; // default per phase for solid, liquid and gas; none for fire
    uint16_t color;               // R | G << 4 | B << 8 | 0x1000 when given, else 0
    sound_ref_t sound;
    float sound_volume;
    uint8_t solid; // 0 or 1, or BLOCK_SOLID_UNSET: the definition's "solid" decides
};

struct block_generation_range_t {
    float minimum; // -1e30 when not given
    float maximum; // 1e30 when not given
};

// One registered block or variant. Ids and keys are interned; null means none. The registry owns it.
struct block_def_t {
    const char *id;
    const char *asset_key; // the file it was read from; for a variant its template's file
    uint32_t kind;         // block_kind_t
    const char *model;
    const char *texture;                              // normalised texture key
    block_state_visual_t visuals[BLOCK_VISUAL_COUNT]; // solid, liquid, gas, fire
    const char *material;                             // a variant's material block
    const char *materials_tag;                        // set on templates only (without the "#")
    const char *template_id;                          // set on variants
    const char *name_format;
    const char *short_name;
    const char **shapes; // shape ids, shape_count of them
    uint8_t shape_count;
    const char **tags; // tag ids, tag_count of them
    uint8_t tag_count;
    uint8_t no_collision;
    uint8_t climbable;
    uint8_t allow_shaped;
    uint8_t solid;
    uint32_t tints[BLOCK_TINTS_MAX]; // 0xRRGGBB
    uint8_t tint_count;
    uint8_t tint_index; // BLOCK_TINT_INDEX_NONE when not given
    uint8_t item;       // whether the block gets a block item
    uint8_t has_properties;

    // Physical properties, 0 unless given.
    float density; // the scalar density; when not above 0 the first positive of liquid, solid, gas
    float density_solid;
    float density_liquid;
    float density_gas;
    float heat_capacity;
    float thermal_conductivity;
    float viscosity;
    float latent_heat;
    float latent_heat_vaporization;
    float emissivity;
    float friction;
    float hardness;
    float restitution;
    float compressibility;
    float strength;
    float magnetism;
    float electrical_conductivity;
    float dielectric_breakdown;
    float radioactivity;
    float luminosity_intensity;
    uint16_t luminosity_color; // 12-bit colour with its presence bit
    uint8_t support_reach;     // 0..15, or BLOCK_SUPPORT_REACH_NONE

    uint16_t frozen_mask; // BLOCK_FROZEN_* bits of the keys given
    float frozen_mass;
    float frozen_temperature;
    float frozen_pressure;
    float frozen_charge;
    uint8_t frozen_phase; // 0 solid, 1 liquid, 2 gas
    float frozen_velocity[3];
    float frozen_acceleration[3];

    float fertility;
    float melting_point;
    float boiling_point;
    float pollution_multiplier; // 1 unless given; never negative
    float transparency[3];      // solid, liquid, gas: 0, 0.3, 0.1 unless given

    uint8_t has_generation;
    block_generation_range_t generation[BLOCK_GENERATION_AXIS_COUNT];
    float generation_weight; // 1 unless given
    const char **climates;   // "in_climate" ids, climate_count of them
    uint8_t climate_count;

    uint8_t has_fire;
    float ignite_temperature; // kelvin
    float burn_temperature;   // kelvin, 700 unless given
    float burn_time;          // seconds, 30 unless given
    float burn_color[4];      // R, G, B, A in 0..1
    const char *fire_shader;  // "base:shaders/fire" unless given

    sound_ref_t sounds[BLOCK_SOUND_COUNT]; // block_sound_t order

    const char *block_entity_type;
    char *block_entity_config; // the "block_entity" object as JSON text, owned; null unless an object
    uint8_t placement_mode;    // block_placement_t
    const char *wall_variant;
    const char *ceiling_variant;
};

// ---- registry

// Creates the block registry through the set's add, pins the built-in "base:void" to index 0, listens
// for "assets:load_finished" and runs the first rescan. False only when the registry cannot be created.
bool block_registry_init(registries_t *registries);
// Stops listening, waits until queued events are delivered, frees the template list, waits for replaced
// lists still being reclaimed (so not inside a read section), frees the simulation flag table and forgets
// the registry (the registries set destroys it).
void block_registry_shutdown(void);
// The block registry, or null.
registry_t *blocks_registry_get(void);

// The id's block index; 0 ("base:void") when the id is not registered.
uint16_t blocks_id_get(const char *id);
// The id's definition; the "base:void" definition when the id is not registered; null only without a
// registry. Takes the registry's mutex.
const block_def_t *blocks_def_get(const char *id);
// The definition at the block index (its low 16 bits), or null. Takes no lock.
const block_def_t *blocks_def_by_id(uint32_t index);

// The interned default shader of a phase: "base:shaders/liquid" for 1, "base:shaders/gas" for 2,
// "base:shaders/solid" for anything else.
const char *blocks_phase_shader_default(uint32_t phase);
// The definition's record of a phase: liquid for 1, gas for 2, solid for anything else; null for null.
const block_state_visual_t *blocks_def_state_visual(const block_def_t *def, uint32_t phase);
// Whether the block is solid in the phase: the phase record's solid byte when it is 0 or 1, else the
// definition's "solid"; true for a null definition.
bool blocks_def_state_solid(const block_def_t *def, uint32_t phase);

// Block index of the variant of the template for the material; 0 when there is none.
uint16_t blocks_variant_get(const char *template_id, const char *material_id);
// Asset key of the file behind the id (a variant's or a template id's template file), or null.
const char *blocks_asset_key_get(const char *id);
// Whether the id is a template of the last rescan.
bool blocks_template_is(const char *id);
// Writes the block indices the id stands for into out: its own index when it is registered at an index
// other than 0 (count 1), or every registered variant of a template id in ascending index order, at most
// capacity of them. Returns the count; 0 for anything else.
uint32_t blocks_id_expand(const char *id, uint16_t *out, uint32_t capacity);

// ---- tags and simulation flags

// Whether the block at the index belongs to the "blocks" tag through its id or, for a variant, through
// its template id. False when there is no definition. Any thread.
bool blocks_def_has_tag(uint32_t index, const char *tag_id);
// True for index 0; otherwise whether the block has the tag "base:replaceable". Any thread.
bool blocks_def_replaceable(uint32_t index);
// The "blocks" tags of the block's id, then those of its template id (for a variant) not already listed,
// at most capacity in all. Returns the count. Any thread.
uint32_t blocks_tags_get(uint32_t index, const char **out, uint32_t capacity);

// The simulation flags of the block (low 16 bits of the index); 0 beyond the table or before the first
// rebuild. Serialise with blocks_sim_flags_rebuild.
uint16_t blocks_sim_flags(uint32_t index);
// Whether a rescan has happened since the last rebuild. Any thread.
bool blocks_sim_flags_dirty(void);
// Rebuilds the table when it is dirty. An allocation failure keeps the old table and the dirty flag.
void blocks_sim_flags_rebuild(void);
