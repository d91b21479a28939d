// The slot view of a cell, packing it back, the room gases have in a cell, and moving gases out of a cell that
// an edit fills.
#include "world/block_edit_internal.h"

#include "content/blocks.h"
#include "engine/reclaim.h"
#include "world/chunk_store.h"

#include <cstring>

namespace {

// Neighbours that take a filled cell's gases, in order of preference.
constexpr int32_t GAS_NEIGHBOURS[6][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {0, -1, 0}};

// A stretch of equal content in a column. top is exclusive: the run ends just below that height
// and the next one starts there, so a top of 48 covers heights up to 47.
struct _run {
    uint16_t block;
    uint8_t phase;
    uint8_t top;
};

bool _chunk_loaded(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return chunk_store_get(store, chunk_pos_from_cell(x, y, z)) != nullptr;
}

// Sum of the amounts of the record's gas-phase entries.
uint32_t _gas_sum(const cell_gas_t &gas) {
    // Eight entries of at most 65,535 add up to 524,280, so the sum needs 32 bits and cannot wrap.
    uint32_t sum = 0;
    for (uint32_t i = 0; i < gas.count && i < CELL_GAS_ENTRY_MAX; i++) {
        if (gas.entries[i].phase == CELL_PHASE_GAS) {
            sum += gas.entries[i].amount;
        }
    }
    return sum;
}

// Whether the cell's entries merge into the neighbour's record without an amount overflowing or a ninth entry.
bool _gas_merge_fits(const cell_gas_t &cell, const cell_gas_t &neighbour) {
    // Counts the gases that would need an entry of their own. With 6 entries in the neighbour and
    // 3 in the cell, one of them shared, 6 + 2 = 8 still fits. This relies on records holding no
    // duplicate (block, phase) pairs.
    uint32_t unmatched = 0;
    for (uint32_t i = 0; i < cell.count; i++) {
        const cell_gas_entry_t &e = cell.entries[i];
        bool matched = false;
        for (uint32_t j = 0; j < neighbour.count; j++) {
            const cell_gas_entry_t &n = neighbour.entries[j];
            if (n.block == e.block && n.phase == e.phase) {
                if (uint32_t{n.amount} + e.amount > CELL_GAS_AMOUNT_MAX) {
                    return false;
                }
                matched = true;
                break;
            }
        }
        if (!matched) {
            unmatched++;
        }
    }
    return neighbour.count + unmatched <= CELL_GAS_ENTRY_MAX;
}

} // namespace

// Liquids count as well as solids; only block 0 and gas-phase slots are left out. _cell_gas_room
// takes its result as the complement to 16.
uint32_t _slots_solid_count(const uint16_t blocks[16], const uint8_t phases[16]) {
    uint32_t n = 0;
    for (uint32_t j = 0; j < BLOCK_EDIT_SLOTS; j++) {
        n += _slot_solid_occupied(blocks[j], phases[j]) ? 1 : 0;
    }
    return n;
}

void _cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t blocks[16], uint8_t phases[16]) {
    // Slots above the last run are never written below, so they keep this block 0, phase 0 and
    // count as free.
    std::memset(blocks, 0, BLOCK_EDIT_SLOTS * sizeof(uint16_t));
    std::memset(phases, 0, BLOCK_EDIT_SLOTS * sizeof(uint8_t));
    const cell_word_t word = chunk_store_block_get(store, x, y, z);
    chunk_strata_t strata{};
    if (!chunk_store_strata_get(store, x, y, z, &strata)) {
        strata.count = 0;
    }

    _run runs[BLOCK_EDIT_SLOTS];
    uint32_t run_count = 0;
    uint32_t previous_top = 0;
    // A main block of 0 adds no run and leaves previous_top at 0, so the first stratum then
    // reaches down to the cell floor.
    if (cell_word_block(word) != 0) {
        runs[run_count++] = _run{cell_word_block(word), cell_word_phase(word), cell_word_fill(word)};
        previous_top = cell_word_fill(word);
    }
    for (uint32_t i = 0; i < strata.count && i < CELL_STRATA_MAX; i++) {
        const cell_stratum_t &s = strata.strata[i];
        // A stratum that does not rise above the one before covers no height and gets no run. The
        // main content and 15 strata fill the 16 runs exactly.
        if (s.top > previous_top && run_count < BLOCK_EDIT_SLOTS) {
            runs[run_count++] = _run{s.block, s.phase, s.top};
        }
        previous_top = s.top;
    }

    // Run k covers the heights from the previous run's top up to its own; slot j takes the run at 16 j.
    uint32_t k = 0;
    // Each slot is sampled at its lowest height only. With main content up to 40 and a stratum up
    // to 255, slots 0 to 2 (heights 0, 16, 32) take the main content and slot 3 (height 48) the
    // stratum. A thin layer between two samples, say from 20 to 30, gets no slot and is lost when
    // the column is packed back.
    for (uint32_t j = 0; j < BLOCK_EDIT_SLOTS; j++) {
        const uint32_t height = 16 * j;
        // Heights only rise, so k never has to go back; several thin runs may be passed in one
        // step.
        while (k < run_count && height >= runs[k].top) {
            k++;
        }
        if (k == run_count) {
            break;
        }
        blocks[j] = runs[k].block;
        phases[j] = runs[k].phase;
    }
}

void _cell_from_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const uint16_t blocks[16],
                      const uint8_t phases[16], uint16_t color, uint8_t orientation, uint16_t empty_block,
                      uint8_t empty_phase) {
    // The occupied slots bottom-up; whatever lay above a free slot drops down.
    uint16_t list_blocks[BLOCK_EDIT_SLOTS];
    uint8_t list_phases[BLOCK_EDIT_SLOTS];
    uint32_t n = 0;
    for (uint32_t j = 0; j < BLOCK_EDIT_SLOTS; j++) {
        // The empty block in a liquid or solid phase is not free and stays in the column like
        // other content.
        if (!_slot_free(blocks[j], phases[j], empty_block)) {
            list_blocks[n] = blocks[j];
            list_phases[n] = phases[j];
            n++;
        }
    }

    cell_word_t word = 0;
    cell_stratum_t strata[CELL_STRATA_MAX];
    uint32_t strata_count = 0;
    if (n == 0) {
        if (empty_block != 0) {
            // The fill of 0 reads as full, so the medium spans the whole cell.
            word = cell_word_make(empty_block, 0, 0, 0, 0, empty_phase);
        }
    } else {
        uint32_t i = 0;
        bool main_done = false;
        while (i < n) {
            uint32_t end = i + 1;
            // Both block and phase must match, so a liquid layer never merges with a solid layer
            // of the same block.
            while (end < n && list_blocks[end] == list_blocks[i] && list_phases[end] == list_phases[i]) {
                end++;
            }
            // A full column would give 16 * 16 = 256, which an 8-bit top would store as 0, hence
            // 255. Three slots of one block under two of another get tops 48 and 80, which
            // _cell_slots reads back as the same five slots.
            const uint8_t top = end == BLOCK_EDIT_SLOTS ? CELL_FILL_FULL : static_cast<uint8_t>(16 * end);
            if (!main_done) {
                word = cell_word_make(list_blocks[i], 0, orientation & 0xF, color & 0x1FFF, top, list_phases[i]);
                main_done = true;
            } else if (strata_count < CELL_STRATA_MAX) {
                strata[strata_count++] = cell_stratum_t{list_blocks[i], top, list_phases[i]};
            }
            i = end;
        }
    }
    chunk_store_strata_set(store, x, y, z, strata, strata_count);
    chunk_store_block_set(store, x, y, z, word);
    chunk_store_touch(store, x, y, z);
}

// Returns 0 for cells that cannot share their space with gas: unloaded, shaped, or of a defined
// kind other than strata. A block without definition is still measured by its slots. Solid content
// up to height 96 takes 6 slots and leaves a room of 10.
uint32_t _cell_gas_room(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t empty_block) {
    if (!_chunk_loaded(store, x, y, z)) {
        return 0;
    }
    const cell_word_t word = chunk_store_block_get(store, x, y, z);
    const uint16_t block = cell_word_block(word);
    // Block 0 offers room only in a dimension without an empty block; elsewhere it takes no gas.
    if (block == 0) {
        return empty_block == 0 ? BLOCK_EDIT_SLOTS : 0;
    }
    if (cell_word_shape(word) != 0) {
        return 0;
    }
    {
        reclaim_read_scope_t read;
        const block_def_t *def = blocks_def_by_id(block);
        if (def != nullptr && def->kind != BLOCK_KIND_STRATA) {
            return 0;
        }
    }
    uint16_t blocks[BLOCK_EDIT_SLOTS];
    uint8_t phases[BLOCK_EDIT_SLOTS];
    _cell_slots(store, x, y, z, blocks, phases);
    return BLOCK_EDIT_SLOTS - _slots_solid_count(blocks, phases);
}

bool _gas_place(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t gas_block, uint16_t amount) {
    cell_gas_t gas{};
    if (!chunk_store_gas_get(store, x, y, z, &gas)) {
        gas.count = 0;
    }
    // The limit applies to all gas-phase amounts together, not just to this gas: 65,000 units
    // present and 600 new ones are refused. A single amount always fits, so a record without
    // entries needs no test.
    if (gas.count > 0 && _gas_sum(gas) + amount > CELL_GAS_AMOUNT_MAX) {
        return false;
    }
    // The extra element holds the new gas behind a full record, which can still take more of a gas
    // it already has.
    cell_gas_entry_t entries[CELL_GAS_ENTRY_MAX + 1];
    const uint32_t count = gas.count < CELL_GAS_ENTRY_MAX ? gas.count : CELL_GAS_ENTRY_MAX;
    std::memcpy(entries, gas.entries, count * sizeof(cell_gas_entry_t));
    entries[count] = cell_gas_entry_t{gas_block, amount, CELL_PHASE_GAS, 0};
    // The chunk merges the new entry into an equal one and refuses a ninth distinct gas.
    return chunk_store_gas_set(store, x, y, z, entries, static_cast<uint8_t>(count + 1));
}

bool _gas_way_plan(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t empty_block, gas_way_plan_t *out) {
    // Planning only reads the store, so a caller can give up after a false result with the cell
    // unchanged.
    std::memset(out, 0, sizeof *out);
    if (!chunk_store_gas_get(store, x, y, z, &out->gas)) {
        std::memset(&out->gas, 0, sizeof out->gas);
        return true;
    }
    // A record that holds only the vacuum flag counts too, so such a cell also needs a neighbour
    // with room.
    out->has_gas = 1;
    const uint32_t cell_sum = _gas_sum(out->gas);

    bool found = false;
    uint32_t best_amount = 0;
    uint32_t best_room = 1;
    for (const auto &d : GAS_NEIGHBOURS) {
        const int32_t nx = x + d[0];
        const int32_t ny = y + d[1];
        const int32_t nz = z + d[2];
        const uint32_t room = _cell_gas_room(store, nx, ny, nz, empty_block);
        // Skipping a room of 0 also keeps the density comparison below meaningful.
        if (room == 0) {
            continue;
        }
        cell_gas_t neighbour{};
        if (!chunk_store_gas_get(store, nx, ny, nz, &neighbour)) {
            neighbour.count = 0;
        }
        const uint32_t amount = _gas_sum(neighbour);
        if (cell_sum + amount > CELL_GAS_AMOUNT_MAX) {
            continue;
        }
        // The total above covers only gas-phase amounts; this test adds the limit on distinct
        // entries and the amounts of entries in other phases.
        if (out->gas.count > 0 && !_gas_merge_fits(out->gas, neighbour)) {
            continue;
        }
        // The score amount / (16 room), compared exactly: a / ra < b / rb  <=>  a rb < b ra. Ties keep the
        // earlier neighbour.
        if (!found || uint64_t{amount} * best_room < uint64_t{best_amount} * room) {
            found = true;
            best_amount = amount;
            best_room = room;
            out->target_x = nx;
            out->target_y = ny;
            out->target_z = nz;
        }
    }
    return found;
}

// Uses the copy of the gases kept in the plan but reads the target's record afresh. The target
// must not gain gas between planning and applying, as the limits are not tested again here.
void _gas_way_apply(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const gas_way_plan_t *plan,
                    block_edit_result_t *result) {
    if (plan == nullptr || !plan->has_gas) {
        return;
    }
    const int32_t tx = plan->target_x;
    const int32_t ty = plan->target_y;
    const int32_t tz = plan->target_z;
    cell_gas_t target{};
    if (!chunk_store_gas_get(store, tx, ty, tz, &target)) {
        target.count = 0;
    }
    // Both lists are joined unmerged, up to 16 entries; equal gases are merged by the chunk, and
    // the plan has made sure that at most 8 remain.
    cell_gas_entry_t entries[2 * CELL_GAS_ENTRY_MAX];
    uint32_t count = 0;
    for (uint32_t i = 0; i < target.count && i < CELL_GAS_ENTRY_MAX; i++) {
        entries[count++] = target.entries[i];
    }
    for (uint32_t i = 0; i < plan->gas.count && i < CELL_GAS_ENTRY_MAX; i++) {
        entries[count++] = plan->gas.entries[i];
    }
    chunk_store_gas_set(store, tx, ty, tz, entries, static_cast<uint8_t>(count));
    chunk_store_gas_set(store, x, y, z, nullptr, 0);
    // Only the receiving cell is touched here; _cell_from_slots touches the edited cell when it
    // packs the column.
    chunk_store_touch(store, tx, ty, tz);
    if (result != nullptr) {
        result->gas_moved = 1;
        result->gas_x = tx;
        result->gas_y = ty;
        result->gas_z = tz;
    }
}

// ---- public slot queries ----------------------------------------------------------------------------------------

void block_edit_cell_slots(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t blocks[16],
                           uint8_t phases[16]) {
    if (store == nullptr || blocks == nullptr || phases == nullptr) {
        return;
    }
    _cell_slots(store, x, y, z, blocks, phases);
}

bool block_edit_is_layered(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    // An unloaded chunk reads as block 0, which would otherwise pass as layered below.
    if (!_chunk_loaded(store, x, y, z)) {
        return false;
    }
    const cell_word_t word = chunk_store_block_get(store, x, y, z);
    if (cell_word_block(word) == 0) {
        return true;
    }
    reclaim_read_scope_t read;
    const block_def_t *def = blocks_def_by_id(cell_word_block(word));
    // Unlike in _cell_gas_room, a block without definition is rejected here.
    return def != nullptr && def->kind == BLOCK_KIND_STRATA && cell_word_shape(word) == 0;
}

uint8_t block_edit_harvest_slot(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t slot_hint,
                                uint16_t empty_block) {
    uint16_t blocks[BLOCK_EDIT_SLOTS];
    uint8_t phases[BLOCK_EDIT_SLOTS];
    _cell_slots(store, x, y, z, blocks, phases);
    // Signed, so that the downward search can end below slot 0 and -1 can stand for an empty
    // column.
    int32_t top = -1;
    for (int32_t j = BLOCK_EDIT_SLOTS - 1; j >= 0; j--) {
        if (!_slot_free(blocks[j], phases[j], empty_block)) {
            top = j;
            break;
        }
    }
    if (top < 0) {
        return 0;
    }
    if (slot_hint != 0) {
        const int32_t h = slot_hint - 1;
        // The comparison with top comes first and keeps h inside the arrays for hints above 16.
        // With slots 1 to 5 occupied, hint 3 returns 3 and hint 9 falls back to 5.
        if (h <= top && !_slot_free(blocks[h], phases[h], empty_block)) {
            return slot_hint;
        }
    }
    return static_cast<uint8_t>(top + 1);
}

uint16_t block_edit_gas_aim(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t *phase) {
    cell_gas_t gas{};
    if (!chunk_store_gas_get(store, x, y, z, &gas)) {
        return 0;
    }
    uint16_t block = 0;
    uint8_t block_phase = 0;
    uint32_t best = 0;
    for (uint32_t i = 0; i < gas.count && i < CELL_GAS_ENTRY_MAX; i++) {
        // Amounts are compared across phases. Stored records are sorted by (block, phase), so a
        // tie goes to the lower block index.
        if (i == 0 || gas.entries[i].amount > best) {
            best = gas.entries[i].amount;
            block = gas.entries[i].block;
            block_phase = gas.entries[i].phase;
        }
    }
    if (phase != nullptr) {
        *phase = block_phase;
    }
    return block;
}
