// What the files of the blocks module share with each other (and with their tests); not for other modules.
#pragma once

#include "content/blocks.h"
#include "engine/json_alloc.h"

#include <atomic>
#include <cstdint>

// The physical properties read as plain numbers, in the record's order after the densities. A variant
// takes those marked inherited from its material when its template leaves them out.
struct block_number_property_t {
    const char *key;
    float block_def_t::*field;
    bool inherited;
};
inline constexpr block_number_property_t BLOCK_NUMBER_PROPERTIES[] = {
    {"heat_capacity", &block_def_t::heat_capacity, true},
    {"thermal_conductivity", &block_def_t::thermal_conductivity, true},
    {"viscosity", &block_def_t::viscosity, true},
    {"latent_heat", &block_def_t::latent_heat, true},
    {"latent_heat_vaporization", &block_def_t::latent_heat_vaporization, true},
    {"emissivity", &block_def_t::emissivity, true},
    {"friction", &block_def_t::friction, true},
    {"hardness", &block_def_t::hardness, true},
    {"restitution", &block_def_t::restitution, true},
    {"compressibility", &block_def_t::compressibility, true},
    {"strength", &block_def_t::strength, true},
    {"magnetism", &block_def_t::magnetism, true},
    {"electrical_conductivity", &block_def_t::electrical_conductivity, true},
    {"dielectric_breakdown", &block_def_t::dielectric_breakdown, true},
    {"radioactivity", &block_def_t::radioactivity, true},
    {"luminosity_intensity", &block_def_t::luminosity_intensity, true},
    {"fertility", &block_def_t::fertility, false},
    {"melting_point", &block_def_t::melting_point, true},
    {"boiling_point", &block_def_t::boiling_point, true},
};

// Log tag of the module.
constexpr const char *BLOCKS_LOG_TAG = "Blocks";

// The block registry while the module runs, else null.
extern std::atomic<registry_t *> g_block_registry;

// Simulation flag table: g_sim_flag_count entries indexed by block index. No lock (see blocks.h).
extern uint16_t *g_sim_flags;
extern uint32_t g_sim_flag_count;
// Set by every rescan, cleared by a rebuild.
extern std::atomic<uint8_t> g_sim_flags_dirty;

// Reads a block definition document under the id (interned here). Null when the root is not an object
// or memory runs out. Malformed keys take their defaults; only the placement mode and a "block_entity"
// object without a type are warned about.
block_def_t *_block_def_parse(const char *id, const json_value_t *root);
// Frees the definition and everything it owns; null is ignored.
void _block_def_destroy(block_def_t *def);
// The registry's destroy callback.
void _block_def_destroy_cb(void *def);
// Gives the solid, liquid and gas records their default shader and submerged shader where unset.
void _block_shader_defaults_apply(block_def_t *def);
// A "#RGB" text as R | G << 4 | B << 8 | 0x1000; 0 for anything else.
uint16_t _block_color12_parse(const char *text);

// Frees the simulation flag table and clears the dirty flag (at shutdown).
void _block_sim_flags_free(void);
