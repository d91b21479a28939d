// What the files of the blocks module share with each other (and with their tests); not for other modules.
#pragma once

#include "content/blocks.h"
#include "engine/json_alloc.h"

#include <atomic>
#include <cstdint>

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
