// Block edits: every change a player or a server command makes to a cell, and the slot view they work through.
//
// The server applies these operations in its world tick and the client applies the very same ones to its own
// chunk store to predict the result before the server's update arrives, so they are deterministic functions of
// the store's content and their arguments. None of them consults inventories, reach or permissions, and none
// creates, moves or removes block entities: those are the callers' business.
//
// Slot view. An unshaped cell is seen as a column of 16 height slots, slot j standing for the heights 16 j to
// 16 j + 15 on the fill's 0..255 scale. Its main content and strata become runs of slots; edits change slots and
// pack the column back into a cell word plus strata (content above a freed slot drops down). Terms:
//   - the empty block is the dimension's medium (air, say), given by the caller with its current phase (the
//     empty phase); a slot holds empty gas when it holds the empty block in the gas phase;
//   - a slot is free when its block is 0 or it holds empty gas, occupied otherwise;
//   - a slot is solid-occupied when its block is not 0 and its phase is not gas;
//   - a slot is replaceable when it is free or its block is replaceable (blocks_def_replaceable).
//
// Gases live in the cell's gas record and take the room the solid and liquid slots leave free. An edit that
// fills a cell completely first plans a way for the cell's gases into the neighbour with the lowest gas density
// (up first, then -X, +X, -Z, +Z, down; the earlier wins a tie), and fails when there is none.
//
// Every edit returns a block_edit_result_t naming the edited cell and, when gases were moved, the neighbour that
// received them; the callers re-mesh, broadcast and save both. A failed edit leaves the cell as it was and
// returns changed 0. An edit on a chunk that is not loaded fails.
//
// Concurrency: callers hold the store's single-writer guarantee (the world lock on the server, the store's edit
// mutex on the client).
#pragma once

#include "world/cell.h"

#include <cstdint>

struct chunk_store_t;
struct block_def_t;

// Number of height slots of a cell's column.
constexpr uint32_t BLOCK_EDIT_SLOTS = 16;

struct block_edit_result_t {
    uint8_t changed; // 1 when the edit was applied
    int32_t x;       // the edited cell, always filled
    int32_t y;
    int32_t z;
    uint8_t gas_moved; // 1 when the cell's gases went to the neighbour (gas_x, gas_y, gas_z)
    int32_t gas_x;     // zero unless gas_moved
    int32_t gas_y;
    int32_t gas_z;
};

// Where a placement lands.
struct block_place_target_t {
    int32_t x; // the cell to edit
    int32_t y;
    int32_t z;
    uint8_t slot; // 1..16: the slot a layer goes to
    uint8_t axis; // 0 Y, 1 X, 2 Z: the axis of the clicked face
};

// ---- slot view --------------------------------------------------------------------------------------------

// The cell's slot column, bottom up (all free, block 0 phase 0, when the chunk is not loaded). Does nothing when
// any pointer is null.
void block_edit_cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t blocks[16],
                           uint8_t phases[16]);
// True when the chunk is loaded and the cell's block is 0, or is an unshaped block of kind strata.
bool block_edit_is_layered(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// The 1-based slot a harvest takes; 0 when the cell has no occupied slot. Without a hint (0) the top occupied
// slot; with a hint h the slot h when it is occupied and not above the top one, else the top one.
uint8_t block_edit_harvest_slot(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot_hint,
                                uint16_t empty_block);
// The gas block with the largest amount in the cell's gas record (the first of equal amounts) and, through
// phase when given, its phase; 0 with phase 0 for a record without entries; 0 with phase untouched when the
// cell has no gas record.
uint16_t block_edit_gas_aim(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t *phase);

// ---- edits ------------------------------------------------------------------------------------------------------
//
// Shared arguments: block is a block index, phase 0 solid, 1 liquid, 2 gas; shape a shape index (0: unshaped);
// orientation 6 bits for shaped placements, its low 4 bits (axis and spin) for layered ones; color the 13-bit
// colour value with its present bit (0: none, for layered placements: keep the cell's); force ignores
// replaceability and overwrites; slot is 1-based (1..16); empty_block and empty_phase are the dimension's medium
// and its current phase.

// Places a block. A gas-phase block other than the empty block goes into the gas record (255 units). A shaped
// placement or a modeled block replaces the whole cell; an unshaped strata block fills the replaceable slots
// (all 16 with force).
block_edit_result_t block_edit_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t shape,
                                   uint8_t orientation, uint8_t phase, uint16_t color, uint8_t force,
                                   uint16_t empty_block, uint8_t empty_phase);
// Empties the cell: the empty block in the empty phase, no strata, no gases, the vacuum flag set.
block_edit_result_t block_edit_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t empty_block,
                                     uint8_t empty_phase);
// Adds amount (1..65535) units of a gas other than the empty block to a cell that has room for gas.
block_edit_result_t block_edit_gas_add(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas_block,
                                       uint32_t amount, uint16_t empty_block);
// Puts (block, phase) into one slot of a layered cell; a gas-phase block adds 16 units of gas instead.
block_edit_result_t block_edit_layer_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                         uint16_t block, uint8_t phase, uint8_t force, uint8_t orientation,
                                         uint16_t empty_block, uint8_t empty_phase);
// Empties one occupied slot of a layered cell; the content above drops down and the vacuum flag is set.
block_edit_result_t block_edit_layer_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                           uint16_t empty_block, uint8_t empty_phase);
// Fills the replaceable slots (all 16 with all_slots) of a layered cell; a gas-phase block adds 255 units of gas.
block_edit_result_t block_edit_layers_fill(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                           uint8_t phase, uint8_t all_slots, uint16_t empty_block, uint8_t empty_phase);

// Where a placement against face (0 -Y, 1 +Y, 2 -Z, 3 +Z, 4 -X, 5 +X) of the clicked cell lands: the clicked cell
// itself when it is layered and has a free slot, else the neighbour across the face, with the first free slot
// of the column (searched downward from slot 16 for an X column clicked on face 4 or a Z column on face 2).
// Here a slot also counts as free when its block is replaceable. Without a store: the clicked cell, slot 1.
block_place_target_t block_edit_place_resolve(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t face,
                                              uint16_t empty_block);
// What a placement costs: 0 without definition; the shape's units for a shaped strata block; 1 otherwise.
uint32_t block_edit_place_cost(const block_def_t *def, uint8_t shape);
// Whether content placed as (block, shape) lets a fluid into its cell: a shape of 1 to 15 units, or an unshaped
// modeled block tagged "base:floodable". False for block 0, an undefined block and the void kind.
bool block_edit_is_floodable(uint16_t block, uint8_t shape);
