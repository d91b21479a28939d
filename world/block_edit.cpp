// Block edits: placing, clearing, layers and gas, where a placement lands and what it costs.
#include "world/block_edit.h"

#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/orient.h"
#include "engine/reclaim.h"
#include "world/block_edit_internal.h"
#include "world/chunk_store.h"

namespace {

// Amount given to _gas_place when gas is placed by the whole cell or by a fill; GAS_UNITS_LAYER is
// the amount for one layer.
constexpr uint16_t GAS_UNITS_FULL = 255;
constexpr uint16_t GAS_UNITS_LAYER = 16;

// Unpacked working copy of one cell. Index 0 is slot 1. The edits change this copy, and the store
// keeps its old content until _cell_from_slots writes the copy back. A zeroed _column stands for a
// cell without blocks.
struct _column {
    uint16_t blocks[BLOCK_EDIT_SLOTS];
    uint8_t phases[BLOCK_EDIT_SLOTS];
};

// Zeroing the result leaves changed at 0, so an edit that returns early reports failure without
// further work. Only a path that has written to the cell sets it to 1.
block_edit_result_t _result_at(int32_t x, int32_t y, int32_t z) {
    block_edit_result_t r{};
    r.x = x;
    r.y = y;
    r.z = z;
    return r;
}

bool _chunk_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return chunk_store_get(store, chunk_pos_from_cell(x, y, z)) != nullptr;
}

_column _column_read(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    _column c;
    _cell_slots(store, x, y, z, c.blocks, c.phases);
    return c;
}

// Wider than _slot_free: a block whose definition is replaceable may also be overwritten. Where
// only a really free slot counts, as when clearing a layer, _slot_free is used alone.
bool _slot_replaceable(uint16_t block, uint8_t phase, uint16_t empty_block) {
    return _slot_free(block, phase, empty_block) || blocks_def_replaceable(block);
}

// Placing the empty block makes the cell stop being vacuum. The flags are cleared before the edit decides (its
// gas way then sees the cell as the edit will leave it), and put back when the edit fails, so that a failed edit
// leaves the cell as it was.
class _vacuum_clear {
public:
    // With active false nothing is read or cleared and restore does nothing. There is no
    // destructor that restores, so an edit that fails with the empty block has to call restore
    // itself.
    _vacuum_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, bool active)
        : store_(store), x_(x), y_(y), z_(z) {
        cell_gas_t gas{};
        if (active && chunk_store_gas_get(store, x, y, z, &gas) && gas.flags != 0) {
            saved_ = gas.flags;
            chunk_store_gas_flags_set(store, x, y, z, 0);
        }
    }
    // Call on failure: restores the flags that were cleared.
    void restore() {
        if (saved_ != 0) {
            chunk_store_gas_flags_set(store_, x_, y_, z_, saved_);
            // Forgetting the saved flags makes a second call harmless. Zero can mean "nothing to
            // restore" because only non-zero flags are ever saved.
            saved_ = 0;
        }
    }

private:
    chunk_store_t *store_;
    int32_t x_, y_, z_;
    uint8_t saved_ = 0;
};

// Fills the column with (block, phase): every slot with all set, else every replaceable one. Returns how many
// slots took the block.
uint32_t _column_fill(_column &c, uint16_t block, uint8_t phase, bool all, uint16_t empty_block) {
    // The count is how callers tell a fill that did nothing. With slots 1 to 4 holding blocks that
    // are not replaceable and the rest free, it returns 12; with all set it returns 16.
    uint32_t filled = 0;
    for (uint32_t j = 0; j < BLOCK_EDIT_SLOTS; j++) {
        if (all || _slot_replaceable(c.blocks[j], c.phases[j], empty_block)) {
            c.blocks[j] = block;
            c.phases[j] = phase;
            filled++;
        }
    }
    return filled;
}

// Packs a filled column, first planning a way out for the cell's gases when the column is full. False, with
// nothing written, when the gases cannot leave.
bool _column_commit(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const _column &c, uint16_t color,
                    uint8_t orientation, uint16_t empty_block, uint8_t empty_phase, block_edit_result_t *result) {
    gas_way_plan_t plan{};
    // Full means that each slot counts as solid. With 15 of 16 solid there is still a slot for the
    // gases, so no way out is planned.
    const bool full = _slots_solid_count(c.blocks, c.phases) > BLOCK_EDIT_SLOTS - 1;
    // The plan comes before the write because this is the last point where the edit can fail with
    // the cell untouched. The plan is carried out only after the new column is in place.
    if (full && !_gas_way_plan(store, x, y, z, empty_block, &plan)) {
        return false;
    }
    _cell_from_slots(store, x, y, z, c.blocks, c.phases, color, orientation, empty_block, empty_phase);
    if (full && plan.has_gas) {
        _gas_way_apply(store, x, y, z, &plan, result);
    }
    result->changed = 1;
    return true;
}

// A column search for the first slot a placement may take (1-based): placement counts a replaceable slot as
// free. Downward from 16 when reversed; 0 when none.
uint8_t _first_free_slot(const _column &c, bool reversed, uint16_t empty_block) {
    // With slots 1 to 4 taken and the rest free, the forward search returns 5; the reversed one
    // starts at index 15 and returns 16.
    for (uint32_t i = 0; i < BLOCK_EDIT_SLOTS; i++) {
        const uint32_t j = reversed ? BLOCK_EDIT_SLOTS - 1 - i : i;
        if (_slot_replaceable(c.blocks[j], c.phases[j], empty_block)) {
            return static_cast<uint8_t>(j + 1);
        }
    }
    return 0;
}

// Faces 4 and 2 are those for which block_edit_place_resolve steps to x - 1 and z - 1. On a column
// along the matching axis the search then starts at slot 16. Other pairs start at slot 1,
// including both faces of a vertical column.
bool _column_reversed(uint8_t axis, uint8_t face) {
    return (axis == CELL_AXIS_X && face == 4) || (axis == CELL_AXIS_Z && face == 2);
}

// Step 3 of placing: a shaped placement or a modeled block replaces the whole cell.
void _set_whole_cell(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const block_def_t *def, uint16_t block,
                     uint8_t shape, uint8_t orientation, uint8_t phase, uint16_t color, bool force,
                     uint16_t empty_block, block_edit_result_t *result) {
    // Force skips only the check of the slots. The gases must still find a way out below, so a
    // forced placement can fail too.
    if (!force) {
        const _column c = _column_read(store, x, y, z);
        // A floodable block may share its cell with liquid, so liquid there does not stop the
        // placement. For other blocks a single slot that is not replaceable does.
        const bool floodable = def->kind != BLOCK_KIND_VOID && block_edit_is_floodable(block, shape);
        for (uint32_t j = 0; j < BLOCK_EDIT_SLOTS; j++) {
            if (floodable) {
                // Fluids in the cell are overwritten; solid content only when it is replaceable.
                if (c.phases[j] == CELL_PHASE_SOLID && !_slot_replaceable(c.blocks[j], c.phases[j], empty_block)) {
                    return;
                }
            } else if (!_slot_replaceable(c.blocks[j], c.phases[j], empty_block)) {
                return;
            }
        }
    }
    // Planned whatever the cell held, unlike in _column_commit, since the new block takes the
    // whole cell. A return here leaves changed at 0, which makes block_edit_set put the vacuum
    // flags back.
    gas_way_plan_t plan{};
    if (!_gas_way_plan(store, x, y, z, empty_block, &plan)) {
        return;
    }
    // The masks keep 6 bits of orientation and 13 bits of colour, so a larger value loses its high
    // bits instead of spilling into other fields: orientation 0x45 becomes 0x05.
    const cell_word_t word = cell_word_make(block, shape, orientation & 0x3F, color & 0x1FFF, 0, phase);
    chunk_store_block_set(store, x, y, z, word);
    // Drops the layers of an earlier column, which would otherwise remain beside the new
    // whole-cell word.
    chunk_store_strata_set(store, x, y, z, nullptr, 0);
    chunk_store_touch(store, x, y, z);
    if (plan.has_gas) {
        _gas_way_apply(store, x, y, z, &plan, result);
    }
    result->changed = 1;
}

} // namespace

// Takes one of three routes: gas goes into the cell's gas store, a shaped or non-strata block
// replaces the whole cell, and an unshaped strata block fills the column's slots. Block 0, an
// unknown block or an unloaded chunk fails before anything is touched.
block_edit_result_t block_edit_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t shape,
                                   uint8_t orientation, uint8_t phase, uint16_t color, uint8_t force,
                                   uint16_t empty_block, uint8_t empty_phase) {
    block_edit_result_t result = _result_at(x, y, z);
    // Opened before the definition is looked up and held until return, so it covers each use of
    // def, including the one in _set_whole_cell.
    reclaim_read_scope_t read;
    const block_def_t *def = blocks_def_by_id(block);
    if (store == nullptr || block == 0 || def == nullptr || !_chunk_loaded(store, x, y, z)) {
        return result;
    }
    // Active only for the empty block. The gas route excludes that block, so its early return has
    // no flags to restore.
    _vacuum_clear vacuum(store, x, y, z, block == empty_block);
    _column c = _column_read(store, x, y, z);

    if (phase == CELL_PHASE_GAS && block != empty_block) {
        // Without force the gas needs room beside what the cell holds. With force the gas is
        // placed first and the blocks are removed only if that worked, so a refused gas does not
        // cost the cell its content.
        if (!force) {
            if (_cell_gas_room(store, x, y, z, empty_block) > 0 && _gas_place(store, x, y, z, block, GAS_UNITS_FULL)) {
                chunk_store_touch(store, x, y, z);
                result.changed = 1;
            }
        } else if (_gas_place(store, x, y, z, block, GAS_UNITS_FULL)) {
            // The gas takes the whole cell: its solid and liquid content goes.
            const _column empty{};
            _cell_from_slots(store, x, y, z, empty.blocks, empty.phases, 0, 0, empty_block, empty_phase);
            chunk_store_touch(store, x, y, z);
            result.changed = 1;
        }
        return result;
    }

    if (shape != 0 || def->kind != BLOCK_KIND_STRATA) {
        _set_whole_cell(store, x, y, z, def, block, shape, orientation, phase, color, force != 0, empty_block, &result);
    } else {
        const cell_word_t word = chunk_store_block_get(store, x, y, z);
        const uint32_t filled = _column_fill(c, block, phase, force != 0, empty_block);
        // Colour 0 means "keep the cell's colour", so adding uncoloured layers does not repaint a
        // coloured column.
        const uint16_t keep_color = color != 0 ? color : cell_word_color(word);
        // Without a replaceable slot nothing is placed, and the edit fails instead of repacking the cell as is.
        if (filled > 0) {
            // A column keeps only the low 4 bits of the orientation, where a whole-cell block
            // keeps 6.
            _column_commit(store, x, y, z, c, keep_color, orientation & 0xF, empty_block, empty_phase, &result);
        }
    }
    if (!result.changed) {
        vacuum.restore();
    }
    return result;
}

// Empties the cell completely: block, layers and gases go, and it is left marked as vacuum. The
// gases are discarded, not moved to neighbours, so no gas way is planned and a loaded cell cannot
// refuse.
block_edit_result_t block_edit_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t empty_block,
                                     uint8_t empty_phase) {
    block_edit_result_t result = _result_at(x, y, z);
    if (store == nullptr || !_chunk_loaded(store, x, y, z)) {
        return result;
    }
    // An empty_block of 0 means there is no such block to write, and the cell gets the plain zero
    // word.
    const cell_word_t word = empty_block != 0 ? cell_word_make(empty_block, 0, 0, 0, 0, empty_phase) : 0;
    chunk_store_block_set(store, x, y, z, word);
    chunk_store_strata_set(store, x, y, z, nullptr, 0);
    chunk_store_gas_set(store, x, y, z, nullptr, 0);
    chunk_store_gas_flags_set(store, x, y, z, CELL_GAS_FLAG_VACUUM);
    chunk_store_touch(store, x, y, z);
    result.changed = 1;
    return result;
}

block_edit_result_t block_edit_gas_add(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas_block,
                                       uint32_t amount, uint16_t empty_block) {
    block_edit_result_t result = _result_at(x, y, z);
    // The range is checked before the cast to 16 bits; the cast alone would turn 65537 into 1.
    if (gas_block == 0 || gas_block == empty_block || amount == 0 || amount > CELL_GAS_AMOUNT_MAX) {
        return result;
    }
    if (_cell_gas_room(store, x, y, z, empty_block) > 0 &&
        _gas_place(store, x, y, z, gas_block, static_cast<uint16_t>(amount))) {
        chunk_store_touch(store, x, y, z);
        result.changed = 1;
    }
    return result;
}

// Sets one slot of a cell that is already layered. Slots count from 1, so 0 and anything above
// BLOCK_EDIT_SLOTS are refused.
block_edit_result_t block_edit_layer_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                         uint16_t block, uint8_t phase, uint8_t force, uint8_t orientation,
                                         uint16_t empty_block, uint8_t empty_phase) {
    block_edit_result_t result = _result_at(x, y, z);
    if (block == 0 || slot < 1 || slot > BLOCK_EDIT_SLOTS || !block_edit_is_layered(store, x, y, z)) {
        return result;
    }
    _vacuum_clear vacuum(store, x, y, z, block == empty_block);
    _column c = _column_read(store, x, y, z);

    if (phase == CELL_PHASE_GAS && block != empty_block) {
        // Gas belongs to the cell, not to a slot: the slot number is only range-checked, and one
        // slot that is not solid is enough. Force makes no difference here.
        if (_slots_solid_count(c.blocks, c.phases) < BLOCK_EDIT_SLOTS &&
            _gas_place(store, x, y, z, block, GAS_UNITS_LAYER)) {
            chunk_store_touch(store, x, y, z);
            result.changed = 1;
        }
        return result;
    }

    const uint32_t j = slot - 1u;
    if (force || _slot_replaceable(c.blocks[j], c.phases[j], empty_block)) {
        const cell_word_t word = chunk_store_block_get(store, x, y, z);
        bool all_free = true;
        // Tests _slot_free, not replaceability: a replaceable block in another slot still counts
        // as content, and its orientation must hold.
        for (uint32_t i = 0; i < BLOCK_EDIT_SLOTS; i++) {
            all_free = all_free && _slot_free(c.blocks[i], c.phases[i], empty_block);
        }
        // The first layer in an empty column decides its orientation. Later layers take over the
        // cell's own, or the layers already there would turn with each placement.
        const uint8_t nibble = all_free ? (orientation & 0xF) : (cell_word_orientation(word) & 0xF);
        c.blocks[j] = block;
        c.phases[j] = phase;
        _column_commit(store, x, y, z, c, cell_word_color(word), nibble, empty_block, empty_phase, &result);
    }
    if (!result.changed) {
        vacuum.restore();
    }
    return result;
}

// Removes one layer and marks the cell as vacuum. The cell's gases are not discarded as in
// block_edit_clear, and clearing a slot that is already free reports no change.
block_edit_result_t block_edit_layer_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot,
                                           uint16_t empty_block, uint8_t empty_phase) {
    block_edit_result_t result = _result_at(x, y, z);
    if (slot < 1 || slot > BLOCK_EDIT_SLOTS || !block_edit_is_layered(store, x, y, z)) {
        return result;
    }
    _column c = _column_read(store, x, y, z);
    const uint32_t j = slot - 1u;
    if (_slot_free(c.blocks[j], c.phases[j], empty_block)) {
        return result;
    }
    const cell_word_t word = chunk_store_block_get(store, x, y, z);
    c.blocks[j] = 0;
    c.phases[j] = 0;
    _cell_from_slots(store, x, y, z, c.blocks, c.phases, cell_word_color(word), cell_word_orientation(word) & 0xF,
                     empty_block, empty_phase);
    chunk_store_gas_flags_set(store, x, y, z, CELL_GAS_FLAG_VACUUM);
    result.changed = 1;
    return result;
}

// Fills a layered cell in one go, keeping its colour and orientation. With all_slots set existing
// layers are overwritten; otherwise only replaceable slots take the block.
block_edit_result_t block_edit_layers_fill(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t block,
                                           uint8_t phase, uint8_t all_slots, uint16_t empty_block,
                                           uint8_t empty_phase) {
    block_edit_result_t result = _result_at(x, y, z);
    if (block == 0 || !block_edit_is_layered(store, x, y, z)) {
        return result;
    }
    _column c = _column_read(store, x, y, z);
    const cell_word_t word = chunk_store_block_get(store, x, y, z);

    // The empty block takes the column route whatever its phase, so it is never stored as a gas.
    if (phase != CELL_PHASE_GAS || block == empty_block) {
        // As when placing, a fill that finds no replaceable slot places nothing and fails.
        if (_column_fill(c, block, phase, all_slots != 0, empty_block) > 0) {
            _column_commit(store, x, y, z, c, cell_word_color(word), cell_word_orientation(word) & 0xF, empty_block,
                           empty_phase, &result);
        }
        return result;
    }
    // As in a forced block_edit_set, the gas must be accepted before the blocks are removed.
    if (all_slots) {
        if (_gas_place(store, x, y, z, block, GAS_UNITS_FULL)) {
            const _column empty{};
            _cell_from_slots(store, x, y, z, empty.blocks, empty.phases, 0, 0, empty_block, empty_phase);
            chunk_store_touch(store, x, y, z);
            result.changed = 1;
        }
        return result;
    }
    if (_slots_solid_count(c.blocks, c.phases) < BLOCK_EDIT_SLOTS &&
        _gas_place(store, x, y, z, block, GAS_UNITS_FULL)) {
        chunk_store_touch(store, x, y, z);
        result.changed = 1;
    }
    return result;
}

// Turns a clicked cell and face into the cell, slot and axis for a placement. The clicked column
// is tried first; only when it is not layered or has no slot to take does the target move to the
// neighbour across the face.
block_place_target_t block_edit_place_resolve(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t face,
                                              uint16_t empty_block) {
    block_place_target_t target{x, y, z, 1, orient_axis_from_face(face)};
    if (store == nullptr) {
        return target;
    }
    if (block_edit_is_layered(store, x, y, z)) {
        const _column c = _column_read(store, x, y, z);
        const uint8_t axis = cell_word_axis(chunk_store_block_get(store, x, y, z));
        const uint8_t slot = _first_free_slot(c, _column_reversed(axis, face), empty_block);
        if (slot != 0) {
            target.slot = slot;
            return target;
        }
    }
    // Even faces step down an axis and odd faces step up: 0 and 1 for y, 2 and 3 for z, 4 and 5
    // for x. Any other face leaves the target on the clicked cell.
    switch (face) {
    case 0:
        target.y = y - 1;
        break;
    case 1:
        target.y = y + 1;
        break;
    case 2:
        target.z = z - 1;
        break;
    case 3:
        target.z = z + 1;
        break;
    case 4:
        target.x = x - 1;
        break;
    case 5:
        target.x = x + 1;
        break;
    default:
        break;
    }
    const _column c = _column_read(store, target.x, target.y, target.z);
    bool all_free = true;
    for (uint32_t j = 0; j < BLOCK_EDIT_SLOTS; j++) {
        all_free = all_free && _slot_replaceable(c.blocks[j], c.phases[j], empty_block);
    }
    // An empty neighbour is a new column along the face; a partly filled one keeps its own axis.
    const uint8_t axis =
        all_free ? target.axis : cell_word_axis(chunk_store_block_get(store, target.x, target.y, target.z));
    const bool reversed = _column_reversed(axis, face);
    const uint8_t slot = _first_free_slot(c, reversed, empty_block);
    // A full neighbour still gets a valid slot, the one where the search began: 16 when reversed,
    // else 1. The slot is not replaceable, so an unforced layer placement there fails.
    target.slot = slot != 0 ? slot : (reversed ? BLOCK_EDIT_SLOTS : 1);
    return target;
}

// A shaped strata block costs as many units as its shape holds. Anything else costs 1, shaped or
// not, and a missing definition costs 0.
uint32_t block_edit_place_cost(const block_def_t *def, uint8_t shape) {
    if (def == nullptr) {
        return 0;
    }
    if (shape != 0 && def->kind == BLOCK_KIND_STRATA) {
        return shapes_units(shape);
    }
    return 1;
}

bool block_edit_is_floodable(uint16_t block, uint8_t shape) {
    if (block == 0) {
        return false;
    }
    reclaim_read_scope_t read;
    const block_def_t *def = blocks_def_by_id(block);
    if (def == nullptr || def->kind == BLOCK_KIND_VOID) {
        return false;
    }
    if (shape != 0) {
        const uint32_t units = shapes_units(shape);
        // A shape leaves space for liquid only when it fills part of the cell: 8 units pass, while
        // 0 and 16 do not. The block's tags are not consulted for shapes.
        return units >= 1 && units <= 15;
    }
    // Unshaped, only a modeled block can qualify, and only with the tag. A plain strata block
    // never does.
    return def->kind == BLOCK_KIND_MODELED && blocks_def_has_tag(block, "base:floodable");
}
