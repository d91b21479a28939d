// The render session's tables that meshing and far-terrain workers read: the baked block models (whether a
// block has anything to draw) and the per-block fire materials (which render material draws a burning block's
// flames).
//
// The renderer builds both at the start of a render session (the models by the model baker, the fire materials
// with the render material table) and installs them here before its worker pools start; it clears them at
// session end after the pools are gone. Workers read them without a lock: the tables must not change while
// any worker runs. Outside a session nothing is installed and the queries answer as documented below.
#pragma once

#include <cstdint>

struct model_baked_t;

// Installs the tables: block_models indexed by block index (model_count records), fire_materials one entry
// per block index (fire_count entries; a negative entry or one above 31 means the block has no fire
// material). Null tables with a count of 0 clear them.
void r_render_tables_set(const model_baked_t *block_models, uint32_t model_count, const int8_t *fire_materials,
                         uint32_t fire_count);

// True when the block has no renderable baked model: false while no models are installed (nothing is known
// yet), true for indices past the model table, otherwise the negation of the model's renderable flag.
bool r_block_model_empty(uint32_t block_index);

// The render-material slot (0..31) of the flames of a burning block; -1 when no table is installed, the index
// is beyond it or the block has no fire material.
int32_t r_fire_material_get(uint32_t block_index);
