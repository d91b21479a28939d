// The slot model and gas displacement that the block edit files share. Only block_edit.cpp,
// block_edit_slots.cpp and white-box tests include this header; everyone else goes through world/block_edit.h.
#pragma once

#include "world/block_edit.h"

#include <cstdint>

// Where a cell's gases can go when an edit fills the cell.
struct gas_way_plan_t {
    uint8_t has_gas;  // 1 when the cell had a gas record
    cell_gas_t gas;   // the cell's record as it was
    int32_t target_x; // the neighbour chosen
    int32_t target_y;
    int32_t target_z;
};

// Slot states under the terms of world/block_edit.h.
inline bool _slot_free(uint16_t block, uint8_t phase, uint16_t empty_block) {
    return block == 0 || (block == empty_block && phase == CELL_PHASE_GAS);
}
inline bool _slot_solid_occupied(uint16_t block, uint8_t phase) {
    return block != 0 && phase != CELL_PHASE_GAS;
}
// Number of solid-occupied slots of a column.
uint32_t _slots_solid_count(const uint16_t blocks[16], const uint8_t phases[16]);

// The cell's slot column, bottom up; all free (block 0, phase 0) when the chunk is not loaded.
void _cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t blocks[16], uint8_t phases[16]);
// Packs a column back into the cell: the occupied slots bottom-up, runs of equal (block, phase) becoming the main
// content (with the colour and orientation nibble) and up to 15 strata; an all-free column becomes the empty
// block in the empty phase (0 without empty block). Stores the strata, then the cell word, then touches the cell.
void _cell_from_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t blocks[16],
                      const uint8_t phases[16], uint16_t color, uint8_t orientation, uint16_t empty_block,
                      uint8_t empty_phase);
// How many sixteenths of the cell gases may take (0..16).
uint32_t _cell_gas_room(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t empty_block);
// Adds amount units of the gas (gas phase) to the cell's gas record. False, changing nothing, when the gas-phase
// amounts would sum above 65,535, on a ninth distinct gas, or when the chunk is not loaded.
bool _gas_place(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas_block, uint16_t amount);
// Plans where the cell's gases can go. True with has_gas 0 when the cell has no gas record; false when no
// neighbour can take them.
bool _gas_way_plan(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t empty_block, gas_way_plan_t *out);
// Moves the cell's gases to the planned neighbour and notes it in the result. Only for a plan with has_gas.
void _gas_way_apply(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const gas_way_plan_t *plan,
                    block_edit_result_t *result);
