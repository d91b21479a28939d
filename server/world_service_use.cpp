// World service: what a player does with the item in a hand. Using it on a cell (harvesting, tool actions,
// crafting from the items lying in the cell) is an edit of the world tick; dropping it into the world and
// picking dropped items up run as chunk-pool tasks that take the world lock around the dropped items.
//
// Items never appear or vanish on the way: a hand is taken from before its items go into the world and is
// given back what the world did not take; a dropped stack is claimed under the world lock before its items go
// into a hand, and what the hand did not take goes back into the cell.
#include "content/actions.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/orient.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/world_service_internal.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr const char *_LEFT = "slot.lefthand";
constexpr const char *_RIGHT = "slot.righthand";
// Stands for a use without an action. It is tested before the lookup, so such a use does not count
// as an invalid action.
constexpr uint16_t _NO_ACTION = 0xFFFF;
// Size of the buffers into which item ids are copied from the player records.
constexpr uint32_t _ITEM_ID_MAX = 128;
constexpr uint32_t _TIMING_SLOTS = 8;
// Entries allocated the first time; the table doubles from there.
constexpr uint64_t _TIMING_FIRST = 8;
// Five minutes without a lookup, after which a player's entry may be dropped.
constexpr uint64_t _TIMING_FORGET_MS = 300000;

// PLAYER_ACTION kinds of item use and placement.
constexpr uint8_t _KIND_PLACE = 0;
// Reported when blocks or gases were removed from the cell; uses that leave them in place, crafts
// and item targets report _KIND_USE.
constexpr uint8_t _KIND_TAKE = 1;
constexpr uint8_t _KIND_USE = 2;
constexpr uint8_t _KIND_PICKUP = 3;

struct _timing_slot_t {
    uint16_t action;
    uint64_t time;
};

// One player's recent timed uses.
struct use_timing_t {
    uint8_t player[16];
    // Only the first "used" slots hold data. An action has at most one slot, since recording it
    // again overwrites its time.
    _timing_slot_t slots[_TIMING_SLOTS];
    uint8_t used;
    uint64_t last_seen;
};

// Touched only by the world tick, under the world lock.
use_timing_t *g_use_timing = nullptr;
// Live entries are packed at the front of the array, in no lasting order, because a removal moves
// the last entry into the gap.
uint64_t g_use_timing_count = 0;
uint64_t g_use_timing_capacity = 0;
// Raised for each real roll, so that repeated rolls at the same cell start from different states.
uint64_t g_roll_counter = 0;

const char *_hand_slot(uint8_t hand) {
    // Only the lowest bit counts: 0 and 2 are the left hand, 1 and 3 the right.
    return (hand & 1) ? _RIGHT : _LEFT;
}

// The chance test of an action at a cell.
bool _chance_passes(float chance, int32_t x, int32_t y, int32_t z) {
    if (chance >= 1.0f) {
        return true;
    }
    // Written as a negation so that a NaN chance fails here as well; "chance <= 0" would let it
    // through to the roll.
    if (!(chance > 0.0f)) {
        return false;
    }
    ++g_roll_counter;
    // The counter is spread over 64 bits and mixed with the coordinates at different shifts. Each
    // coordinate goes through uint32_t first, because a negative one widened directly would set
    // all the upper bits.
    uint64_t state = (g_roll_counter * 0x9E3779B97F4A7C15ull) ^ static_cast<uint64_t>(static_cast<uint32_t>(z)) ^
                     (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 40) ^
                     (static_cast<uint64_t>(static_cast<uint32_t>(y)) << 20);
    return rand_next_float(&state) < chance;
}

// Items granted by one use, merged by id (interned: compared by pointer).
struct _grants_t {
    use_grant_t items[USE_GRANTS_MAX];
    uint8_t count = 0;
    // A null item or a count of 0 is ignored, so callers can pass on the result of a lookup or of
    // a take without testing it.
    void add(const char *item, uint32_t n) {
        if (!item || n == 0) {
            return;
        }
        for (uint8_t i = 0; i < count; ++i) {
            if (items[i].item == item) {
                items[i].count += n;
                return;
            }
        }
        // When the table is full, a further kind of item is not added, while the kinds already in
        // it keep growing.
        if (count < USE_GRANTS_MAX) {
            items[count++] = use_grant_t{item, n};
        }
    }
};

// Scales each item result by the multiplier: a result count of 2 with a multiplier of 3 grants 6.
// Results that give no item for this block are passed over. The grants are only collected here;
// nothing reaches a player or the world yet.
void _action_grants(const action_def_t *action, uint16_t block, uint32_t multiplier, _grants_t *grants) {
    for (uint8_t i = 0; i < action->result_count; ++i) {
        const action_result_t &result = action->results[i];
        const char *item = actions_result_item(&result, block);
        if (item) {
            grants->add(item, static_cast<uint32_t>(result.count) * multiplier);
        }
    }
}

// The block item of a block: the item with the block's id.
const char *_block_item(uint16_t block) {
    const block_def_t *def = blocks_def_by_id(block);
    // Null when no item carries the block's id; _grants_t::add ignores it, so such a block is
    // removed without a grant.
    return def && def->id && items_id_get(def->id) ? def->id : nullptr;
}

// Finds or creates the player's entry and drops expired ones on the way. The pointer holds only
// until the next call, which may move entries or reallocate the array.
use_timing_t *_use_timing_entry(const uint8_t player[16], uint64_t now) {
    for (uint64_t i = 0; i < g_use_timing_count;) {
        use_timing_t &entry = g_use_timing[i];
        // The first comparison keeps the unsigned subtraction from wrapping when now is not later
        // than last_seen.
        if (now > entry.last_seen && now - entry.last_seen > _TIMING_FORGET_MS) {
            // The last entry fills the gap and the index stays where it is, so the moved entry is
            // examined next. With entries A, B, C and A expired, C takes index 0 and is looked at
            // before B.
            entry = g_use_timing[--g_use_timing_count];
            continue;
        }
        if (memcmp(entry.player, player, 16) == 0) {
            entry.last_seen = now;
            return &entry;
        }
        ++i;
    }
    // Grows 0, 8, 16, 32 and so on. Pointer and capacity change only after the allocation
    // succeeded, so a failure leaves the old table usable and merely returns null.
    if (g_use_timing_count == g_use_timing_capacity) {
        uint64_t capacity = g_use_timing_capacity ? g_use_timing_capacity * 2 : _TIMING_FIRST;
        use_timing_t *grown = static_cast<use_timing_t *>(mem_realloc(g_use_timing, capacity * sizeof(use_timing_t)));
        if (!grown) {
            return nullptr;
        }
        g_use_timing = grown;
        g_use_timing_capacity = capacity;
    }
    use_timing_t &entry = g_use_timing[g_use_timing_count++];
    // Realloc leaves the new part unset and a removed entry leaves old data behind; clearing sets
    // "used" to 0, so that no old slot is read.
    memset(&entry, 0, sizeof(entry));
    memcpy(entry.player, player, 16);
    entry.last_seen = now;
    return &entry;
}

// Accepts null, which _use_timing_entry returns when memory ran out; the use then goes unrecorded.
void _use_timing_record(use_timing_t *entry, uint16_t action, uint64_t now) {
    if (!entry) {
        return;
    }
    for (uint8_t i = 0; i < entry->used; ++i) {
        if (entry->slots[i].action == action) {
            entry->slots[i].time = now;
            return;
        }
    }
    if (entry->used < _TIMING_SLOTS) {
        entry->slots[entry->used++] = _timing_slot_t{action, now};
        return;
    }
    // All slots are taken by other actions, so the one used longest ago is replaced; on equal
    // times the lowest index goes.
    uint8_t oldest = 0;
    for (uint8_t i = 1; i < _TIMING_SLOTS; ++i) {
        if (entry->slots[i].time < entry->slots[oldest].time) {
            oldest = i;
        }
    }
    entry->slots[oldest] = _timing_slot_t{action, now};
}

// One BLOCK_UPDATE of the cell's current state to the acting player only.
void _resync(world_dim_t *record, const uint8_t player[16], int32_t x, int32_t y, int32_t z) {
    _block_update_send(record, player, x, y, z);
}

// The state of one use as it is worked out.
struct _use_t {
    world_dim_t *record;
    int32_t x, y, z;
    // Physics parameters of the cell's column, filled once and shared by the steps of the use.
    physics_params_t local;
    action_context_t context;
    // Phase handed to the block edits for what they empty.
    uint8_t empty_phase;
    // Decides the end of _item_use_apply: grants, timing and the player action follow only when
    // this is set.
    bool applied = false;
    uint8_t kind = _KIND_USE;
    // Block id passed to _player_action. In a harvest of several slots, 0 also means that nothing
    // was reported yet, so the topmost block taken is the one named.
    uint16_t reported = 0;
    bool god_grants = true; // the result carries the sender's god flag (not for crafts and item targets)
    bool settle = false;    // the used cell is settled afterwards
    _grants_t grants;
};

void _settle_result(_use_t &use, const block_edit_result_t &edit) {
    // Gas moved by an edit changes another cell as well. That cell is settled at once with its
    // stored temperature kept, separately from the used cell.
    if (edit.gas_moved) {
        _edit_settled(use.record, edit.gas_x, edit.gas_y, edit.gas_z, 0.0f, false);
    }
}

// Takes n slots of block b from slot s (1-based) downward, turning them into the action's result block or
// emptying them; returns how many changed.
uint32_t _use_layers_take(_use_t &use, const action_def_t *action, uint32_t s, uint32_t n, uint16_t b,
                          const uint16_t blocks[16]) {
    // Slots count from 1, so taking n downward from s needs s >= n: three from slot 2 would run
    // below the bottom.
    if (n == 0 || s < n || s > BLOCK_EDIT_SLOTS) {
        return 0;
    }
    // The whole run is checked before the first edit, so a run of mixed blocks is refused with the
    // cell untouched. For s = 5 and n = 3 this reads blocks[3] and blocks[2], which are slots 4
    // and 3; slot 5 is where the caller found b.
    for (uint32_t k = 1; k < n; ++k) {
        if (blocks[s - 1 - k] != b) {
            return 0;
        }
    }
    uint16_t result_block = 0;
    // The first result that yields a block wins. With a null action the loop does not run, and the
    // slots are emptied.
    for (uint8_t i = 0; action && i < action->result_count && result_block == 0; ++i) {
        result_block = actions_result_block(&action->results[i], b);
    }
    uint8_t result_phase = 0;
    if (result_block) {
        // The new block's phase follows from the temperature and pressure the cell had when the
        // use began.
        result_phase = physics_phase_for(blocks_def_by_id(result_block), use.context.temperature, use.context.pressure);
    }
    world_dim_t *record = use.record;
    uint32_t changed = 0;
    // Runs from the top down: s = 5 and n = 3 visit slots 5, 4 and 3. With s equal to n it stops
    // after slot 1, and the unsigned counter does not wrap.
    for (uint32_t slot = s; slot > s - n; --slot) {
        block_edit_result_t edit =
            result_block ? block_edit_layer_set(record->store, use.x, use.y, use.z, static_cast<uint8_t>(slot),
                                                result_block, result_phase, 1, 0, record->empty_block, use.empty_phase)
                         : block_edit_layer_clear(record->store, use.x, use.y, use.z, static_cast<uint8_t>(slot),
                                                  record->empty_block, use.empty_phase);
        // Only slots that really changed are counted, because callers base their grants on this
        // number.
        if (edit.changed) {
            ++changed;
            _settle_result(use, edit);
        }
    }
    return changed;
}

// Clears the whole cell; false when nothing changed.
bool _whole_cell_clear(_use_t &use) {
    world_dim_t *record = use.record;
    block_edit_result_t edit =
        block_edit_clear(record->store, use.x, use.y, use.z, record->empty_block, use.empty_phase);
    if (!edit.changed) {
        return false;
    }
    // The settle happens here, which is why _whole_cell_apply leaves use.settle unset; setting it
    // would settle the cell a second time.
    _edit_settled(record, edit.x, edit.y, edit.z, 0.0f, false);
    _settle_result(use, edit);
    return true;
}

void _modifiers(_use_t &use, const action_def_t *action, uint16_t block) {
    // A pending rebuild of the flags is done first, so the modifiers do not run while these are
    // marked dirty.
    if (blocks_sim_flags_dirty()) {
        blocks_sim_flags_rebuild();
    }
    // The neighbours are woken only when the call reports an effect; changes to cells reach
    // clients through _fire_on_change.
    if (physics_cell_action_modifiers(use.record->store, &use.local, action, use.x, use.y, use.z, block,
                                      _fire_on_change, use.record)) {
        _edit_propagate(use.record, use.x, use.y, use.z);
    }
}

// One item target is enough to send a using action to the items lying in the cell instead of to
// its blocks.
bool _has_item_target(const action_def_t *action) {
    for (uint8_t i = 0; i < action->target_count; ++i) {
        if (action->targets[i].item) {
            return true;
        }
    }
    return false;
}

uint32_t _first_target_count(const action_def_t *action) {
    uint32_t n = action->target_count ? action->targets[0].count : 1;
    // At least 1, because callers divide the number of slots taken by it.
    return n ? n : 1;
}

// Crafting from the items lying in the cell.
bool _craft_apply(_use_t &use, const action_def_t *action) {
    world_dim_t *record = use.record;
    action_craft_stack_t stacks[ACTIONS_CRAFT_STACKS_MAX];
    uint32_t ids[ACTIONS_CRAFT_STACKS_MAX];
    uint32_t n = 0;
    // Takes a snapshot of the stacks in this cell, up to the limit of the craft matcher; stacks
    // beyond that play no part.
    for (uint64_t i = 0; i < record->item_count && n < ACTIONS_CRAFT_STACKS_MAX; ++i) {
        const dropped_item_t &stack = record->items[i];
        if (stack.x == use.x && stack.y == use.y && stack.z == use.z && stack.count > 0) {
            stacks[n] = action_craft_stack_t{stack.item, stack.count};
            // Ids are kept beside the stacks, since indices into the record's list may shift once
            // items are taken.
            ids[n++] = stack.id;
        }
    }
    action_craft_fit_t fit = {};
    // The chance is rolled last, so a craft that does not fit costs no roll. Nothing has been
    // taken up to here, and a failure leaves the items as they lie.
    if (n == 0 || !actions_craft_applies(action, stacks, n, &use.context, &fit) ||
        !_chance_passes(action->chance, use.x, use.y, use.z)) {
        return false;
    }
    if (action->consume) {
        for (uint32_t k = 0; k < n; ++k) {
            // fit.taken runs parallel to the snapshot. The index is looked up afresh for each
            // stack, as an earlier take may have moved the rest.
            int64_t index = fit.taken[k] > 0 ? _item_index(record, ids[k]) : -1;
            if (index >= 0) {
                _item_take_at(record, static_cast<uint64_t>(index), fit.taken[k]);
            }
        }
    }
    uint32_t ingredients = std::min<uint32_t>(action->target_count, ACTIONS_CRAFT_INGREDIENTS_MAX);
    for (uint8_t i = 0; i < action->result_count; ++i) {
        const action_result_t &result = action->results[i];
        // target_index counts from 1. Both 0 and a number beyond the ingredients select the first
        // one: with two ingredients, 3 becomes 1.
        uint32_t k = result.target_index ? result.target_index : 1;
        if (k > ingredients) {
            k = 1;
        }
        // The source block of the chosen ingredient lets one action give different results for
        // different materials. Without ingredients it is 0.
        uint16_t source = ingredients ? actions_item_source_block(fit.item[k - 1]) : 0;
        use.grants.add(actions_result_item(&result, source), result.count);
    }
    return true;
}

// A using action aimed at the items lying in the cell.
bool _item_target_apply(_use_t &use, const action_def_t *action) {
    world_dim_t *record = use.record;
    for (uint64_t i = 0; i < record->item_count; ++i) {
        // A copy, so that its values hold when _item_take_at changes the list below.
        const dropped_item_t stack = record->items[i];
        if (stack.x != use.x || stack.y != use.y || stack.z != use.z || stack.count == 0) {
            continue;
        }
        uint8_t needed = 0;
        const item_def_t *def = items_def_by_id(stack.item);
        if (!def || !actions_item_applies(action, def, &use.context, &needed)) {
            continue;
        }
        uint32_t n = needed ? needed : 1;
        // A stack that is too small is passed over and the search goes on, so a larger one further
        // along can still serve; amounts of separate stacks are not added up.
        if (n > stack.count) {
            continue;
        }
        // A failed roll ends the search instead of trying the next stack, which limits a use to
        // one roll however many stacks match.
        if (!_chance_passes(action->chance, use.x, use.y, use.z)) {
            return false;
        }
        uint16_t source = actions_item_source_block(stack.item);
        if (action->consume) {
            _item_take_at(record, i, n);
        }
        // The grants grow with the number of items used: with n = 3 and a result count of 2, six
        // are granted.
        _action_grants(action, source, n, &use.grants);
        use.reported = source;
        use.kind = _KIND_USE;
        return true;
    }
    return false;
}

// Nothing left in the slots: a bare use clears the cell's gases; a non-consuming using action may act on its
// strongest gas.
void _gas_apply(_use_t &use, const action_def_t *action) {
    world_dim_t *record = use.record;
    // Without an action, all gases of the cell go at once and nothing is granted. The first entry
    // is the one reported.
    if (!action) {
        cell_gas_t gas;
        if (chunk_store_gas_get(record->store, use.x, use.y, use.z, &gas)) {
            chunk_store_gas_set(record->store, use.x, use.y, use.z, nullptr, 0);
            use.reported = gas.count ? gas.entries[0].block : 0;
            use.kind = _KIND_TAKE;
            use.applied = true;
            use.settle = true;
        }
        return;
    }
    // _slots_harvest also comes here after a take that changed nothing, so the cell is asked again
    // for a harvestable slot; while there is one, the gas cannot be acted on.
    if (action->trigger_type != ACTION_TYPE_USING || action->consume ||
        block_edit_harvest_slot(record->store, use.x, use.y, use.z, 1, record->empty_block) != 0) {
        return;
    }
    uint8_t phase = 0;
    // Returns 0 when there is no gas to aim at, which fails the test below before any chance is
    // rolled.
    uint16_t gas = block_edit_gas_aim(record->store, use.x, use.y, use.z, &phase);
    if (gas && actions_block_applies(action, gas, &use.context) &&
        _chance_passes(action->chance, use.x, use.y, use.z)) {
        _modifiers(use, action, gas);
        _action_grants(action, gas, 1, &use.grants);
        use.reported = gas;
        use.kind = _KIND_USE;
        use.applied = true;
    }
}

// Works on cells made of slots. A build_shape of 0 takes from the one slot chosen by the hint; any
// other shape removes that shape's number of units, starting at the top slot.
void _slots_harvest(_use_t &use, const action_def_t *action, uint8_t build_shape, uint8_t hint) {
    world_dim_t *record = use.record;
    uint16_t blocks[BLOCK_EDIT_SLOTS];
    uint8_t phases[BLOCK_EDIT_SLOTS];
    // The slots are read once and not refreshed after edits. That holds because the loop below
    // only moves down, to slots it has not taken yet.
    block_edit_cell_slots(record->store, use.x, use.y, use.z, blocks, phases);
    bool using_action = action && action->trigger_type == ACTION_TYPE_USING;
    if (build_shape == 0) {
        // The slot counts from 1 and 0 means none, hence the s - 1 for the arrays.
        uint8_t s = block_edit_harvest_slot(record->store, use.x, use.y, use.z, hint, record->empty_block);
        if (s == 0) {
            _gas_apply(use, action);
            return;
        }
        uint16_t b = blocks[s - 1];
        // Replaces the phase of the whole cell set by _item_use_apply, as slots can differ in
        // phase and actions_block_applies receives this context.
        use.context.state = phases[s - 1];
        if (!action) {
            uint32_t taken = _use_layers_take(use, nullptr, s, 1, b, blocks);
            if (taken == 0) {
                // The take changed nothing, so the bare use is treated like one on an empty cell
                // and turns to the gases.
                _gas_apply(use, action);
                return;
            }
            use.grants.add(_block_item(b), taken);
            use.reported = b;
            use.kind = _KIND_TAKE;
            use.applied = true;
            use.settle = true;
            return;
        }
        // A breaking action does not work on slots. Leaving here keeps applied false, which makes
        // the caller send the cell back to the player.
        if (!using_action || !actions_block_applies(action, b, &use.context) ||
            !_chance_passes(action->chance, use.x, use.y, use.z)) {
            return; // resync
        }
        if (action->consume) {
            uint32_t n = _first_target_count(action);
            uint32_t taken = _use_layers_take(use, action, s, n, b, blocks);
            if (taken == 0) {
                return;
            }
            // Whole division: the grants are given once when all n slots changed, and not at all
            // when fewer did.
            _action_grants(action, b, taken / n, &use.grants);
            use.reported = b;
            use.kind = _KIND_TAKE;
            use.applied = true;
            use.settle = true;
        } else {
            _modifiers(use, action, b);
            _action_grants(action, b, 1, &use.grants);
            use.reported = b;
            use.kind = _KIND_USE;
            use.applied = true;
        }
        return;
    }
    uint32_t units = shapes_units(build_shape);
    uint32_t taken = 0;
    // j counts from 0, so slot j + 1 is passed on. The limit is tested before each take, and a
    // consuming action takes n slots at a time: with 4 units and n = 3, two takes remove 6.
    for (int32_t j = BLOCK_EDIT_SLOTS - 1; j >= 0 && taken < units;) {
        uint16_t b = blocks[j];
        // Empty slots are stepped over and do not count towards the units.
        if (dimension_is_empty(record->dim, b, phases[j])) {
            --j;
            continue;
        }
        use.context.state = phases[j];
        uint32_t t = 0;
        if (!action) {
            t = _use_layers_take(use, nullptr, static_cast<uint32_t>(j + 1), 1, b, blocks);
            use.grants.add(_block_item(b), t);
        } else if (using_action && actions_block_applies(action, b, &use.context) &&
                   _chance_passes(action->chance, use.x, use.y, use.z)) {
            // An action that consumes nothing works once, on the highest slot that is not empty,
            // whatever the size of the shape.
            if (!action->consume) {
                _modifiers(use, action, b);
                _action_grants(action, b, 1, &use.grants);
                if (!use.reported) {
                    use.reported = b;
                }
                use.kind = taken > 0 ? _KIND_TAKE : _KIND_USE;
                use.applied = true;
                use.settle = taken > 0;
                return;
            }
            uint32_t n = _first_target_count(action);
            t = _use_layers_take(use, action, static_cast<uint32_t>(j + 1), n, b, blocks);
            // A take that failed gives t = 0, hence a multiplier of 0 and no grants.
            _action_grants(action, b, t / n, &use.grants);
        } else {
            break; // the tool does not work on this slot: nothing below it is reached
        }
        if (t > 0 && !use.reported) {
            use.reported = b;
        }
        taken += t;
        // Skips the slots just taken: from j = 9 a take of 3 leads to j = 6. After a failed take
        // it moves down by one, so a run that starts lower can still match.
        j -= static_cast<int32_t>(t > 0 ? t : 1);
    }
    if (taken == 0) {
        if (!use.applied) {
            _gas_apply(use, action);
        }
        return;
    }
    use.kind = _KIND_TAKE;
    use.applied = true;
    // The cell is settled once by the caller after the whole run, not after each slot.
    use.settle = true;
}

// A modeled block, or a shaped piece of a plain block.
void _whole_cell_apply(_use_t &use, const action_def_t *action, uint16_t block, const block_def_t *def, uint8_t shape,
                       uint8_t phase) {
    world_dim_t *record = use.record;
    // Leaves applied false; with an action the caller then sends the cell back to the player.
    if (dimension_is_empty(record->dim, block, phase)) {
        return;
    }
    bool modeled = def->kind == BLOCK_KIND_MODELED;
    if (!action) {
        if (_whole_cell_clear(use)) {
            // A modeled block gives one item however large it is, while a shaped piece gives one
            // for each of its units.
            use.grants.add(_block_item(block), modeled ? 1 : shapes_units(shape));
            use.reported = block;
            use.kind = _KIND_TAKE;
            use.applied = true;
        }
        return;
    }
    bool acts = false;
    uint32_t multiplier = 1;
    if (modeled) {
        // A modeled block yields to breaking actions, or to using actions that do not consume. A
        // shaped piece of a plain block takes using actions only.
        acts = action->trigger_type == ACTION_TYPE_BREAKING ||
               (action->trigger_type == ACTION_TYPE_USING && !action->consume);
    } else {
        acts = action->trigger_type == ACTION_TYPE_USING;
        multiplier = shapes_units(shape);
    }
    if (!acts || !actions_block_applies(action, block, &use.context) ||
        !_chance_passes(action->chance, use.x, use.y, use.z)) {
        return;
    }
    if (action->consume) {
        // The cell is cleared before anything is granted, so an edit that changes nothing gives no
        // items.
        if (!_whole_cell_clear(use)) {
            return;
        }
        _action_grants(action, block, multiplier, &use.grants);
        use.kind = _KIND_TAKE;
    } else {
        _modifiers(use, action, block);
        // The block stays, so its size does not multiply the grants: a piece of 4 units with a
        // result count of 2 grants 2 here, but 8 when consumed.
        _action_grants(action, block, 1, &use.grants);
        use.kind = _KIND_USE;
    }
    use.reported = block;
    use.applied = true;
}

} // namespace

// Performs one craft without a player, through the same _craft_apply that a player's use takes.
// The caller must hold the world lock, as the item list is changed here. False means the craft did
// not fit or its chance failed, and no item was touched.
bool _action_craft_locked(world_dim_t *record, const action_def_t *action, int32_t x, int32_t y, int32_t z,
                          const item_def_t *held) {
    if (!record || !action) {
        return false;
    }
    _use_t use;
    use.record = record;
    use.x = x;
    use.y = y;
    use.z = z;
    physics_params_at(&record->params, x, z, &use.local);
    use.context = action_context_t{};
    use.context.held_item = held;
    use.context.temperature = physics_cell_temperature(record->store, &use.local, x, y, z);
    use.context.pressure = physics_cell_pressure(record->store, &use.local, x, y, z);
    use.context.environment_known = 1;
    if (!_craft_apply(use, action)) {
        return false;
    }
    // Nobody's hands are involved: every grant lies down around the cell.
    for (uint8_t i = 0; i < use.grants.count; ++i) {
        // Grants name items by id string, but the world stores numbers; an id that maps to 0 is
        // left out.
        uint16_t item = items_id_get(use.grants.items[i].item);
        if (item) {
            _item_place_overflow_locked(record, x, y, z, item, use.grants.items[i].count);
        }
    }
    return true;
}

// Refreshes or creates the player's entry without recording an action, and returns how many
// entries are left after expired ones were dropped.
uint64_t _use_timing_touch(const uint8_t player[16], uint64_t now) {
    _use_timing_entry(player, now);
    return g_use_timing_count;
}

void _use_timing_free(void) {
    mem_free(g_use_timing);
    // With pointer, count and capacity all reset, the table can be used again: the next lookup
    // allocates it anew.
    g_use_timing = nullptr;
    g_use_timing_count = 0;
    g_use_timing_capacity = 0;
}

void _item_use_apply(world_dim_t *record, const uint8_t player[16], uint8_t god, const packet_item_use_t *body,
                     const double position[3], use_result_t *out) {
    // Held for the whole function, because pointers to the action, item and block definitions are
    // used until its end.
    reclaim_read_scope_t section;
    uint64_t now = time_monotonic_ms_get();
    const action_def_t *action = nullptr;
    bool invalid = false;
    if (body->action != _NO_ACTION) {
        action = actions_def_by_index(body->action);
        // Only these three trigger types can be started by a use. An unknown index or another type
        // is refused even with the god flag.
        if (!action || (action->trigger_type != ACTION_TYPE_USING && action->trigger_type != ACTION_TYPE_BREAKING &&
                        action->trigger_type != ACTION_TYPE_CRAFT)) {
            action = nullptr;
            invalid = true;
        }
    }
    int32_t x = body->x;
    int32_t y = body->y;
    int32_t z = body->z;
    use_timing_t *timing = nullptr;
    bool refused = invalid;
    if (!god && !refused) {
        // Without the god flag a use needs an action, so taking blocks with a bare use is open to
        // god players only.
        refused = !action || !position;
        if (!refused) {
            // The distance is measured to the middle of the cell.
            double dx = x + 0.5 - position[0];
            double dy = y + 0.5 - position[1];
            double dz = z + 0.5 - position[2];
            // A base range of 5 allows 9 and an action without one also gets 9. Squares are
            // compared, which saves the root.
            double reach = action->base_range > 0.0f ? action->base_range + 4.0 : 9.0;
            refused = dx * dx + dy * dy + dz * dz > reach * reach;
        }
        float period = action ? action->base_duration + action->base_cooldown : 0.0f;
        // An action without duration and cooldown needs no entry at this point, and neither does a
        // use that is already refused.
        if (!refused && period > 0.0f) {
            timing = _use_timing_entry(player, now);
            // A tenth of the period is forgiven: 0.5 s duration plus 0.5 s cooldown gives 1000 ms,
            // and a repeat is refused within about 900 ms.
            uint64_t gap = static_cast<uint64_t>(period * 1000.0f * 0.9f);
            // A null entry, after a failed allocation, skips the check, and the use is let
            // through.
            for (uint8_t i = 0; timing && i < timing->used && !refused; ++i) {
                refused = timing->slots[i].action == body->action && now - timing->slots[i].time < gap;
            }
        }
    }
    if (refused) {
        // The player gets the actual state of the cell, which corrects whatever his client already
        // shows.
        _resync(record, player, x, y, z);
        return;
    }

    _use_t use;
    use.record = record;
    use.x = x;
    use.y = y;
    use.z = z;
    physics_params_at(&record->params, x, z, &use.local);
    char held_id[_ITEM_ID_MAX] = {};
    uint32_t held_count = 0;
    const item_def_t *held = nullptr;
    // An empty hand leaves held null, and the use goes on without a held item.
    if (players_slot_item_get(player, _hand_slot(body->hand), held_id, sizeof(held_id), &held_count)) {
        held = items_def_get(held_id);
    }
    use.context = action_context_t{};
    use.context.held_item = held;
    use.context.temperature = physics_cell_temperature(record->store, &use.local, x, y, z);
    use.context.pressure = physics_cell_pressure(record->store, &use.local, x, y, z);
    use.context.environment_known = 1;
    cell_dynamics_t dynamics;
    // Wet needs both a dynamics record and a wet block in it; a cell without a record counts as
    // dry.
    use.context.wet = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) && dynamics.wet_block != 0 ? 1 : 0;
    use.context.wet_known = 1;
    use.empty_phase = physics_empty_phase(&use.local, x, y, z);
    cell_word_t word = chunk_store_block_get(record->store, x, y, z);
    uint16_t block = cell_word_block(word);
    uint8_t shape = cell_word_shape(word);
    uint8_t phase = cell_word_phase(word);
    // Stands for the whole cell; _slots_harvest replaces it with the phase of the slot it works
    // on.
    use.context.state = phase;
    const block_def_t *def = blocks_def_by_id(block);

    // Crafts and item targets are tried first, since they work on lying items whatever block the
    // cell holds. Only then does the block decide between slots and whole cell.
    if (action && action->trigger_type == ACTION_TYPE_CRAFT) {
        use.applied = _craft_apply(use, action);
        use.reported = block;
        use.god_grants = false;
    } else if (action && action->trigger_type == ACTION_TYPE_USING && _has_item_target(action)) {
        use.applied = _item_target_apply(use, action);
        use.god_grants = false;
    } else if (block == 0 || !def || (def->kind == BLOCK_KIND_STRATA && shape == 0)) {
        _slots_harvest(use, action, body->shape, body->flag);
    } else {
        _whole_cell_apply(use, action, block, def, shape, phase);
    }
    // Runs after all slot edits and before the player action, so the settled state goes out first.
    if (use.settle) {
        _edit_settled(record, x, y, z, 0.0f, false);
    }
    if (!use.applied) {
        // A bare use that came to nothing ends silently; a use with an action gets the cell sent
        // again.
        if (action) {
            _resync(record, player, x, y, z);
        }
        return;
    }
    if (!god && action) {
        // Recorded only after a success, so a failed use does not start the cooldown. The entry
        // found by the check is reused; it may be missing when the action has no period.
        _use_timing_record(timing ? timing : _use_timing_entry(player, now), body->action, now);
    }
    // Without grants the result is left as the caller passed it; pending marks one that has been
    // filled in.
    if (use.grants.count > 0) {
        memcpy(out->player, player, 16);
        out->dim = record->dim;
        out->x = x;
        out->y = y;
        out->z = z;
        memcpy(out->grants, use.grants.items, sizeof(use_grant_t) * use.grants.count);
        out->grant_count = use.grants.count;
        out->pending = 1;
        out->god = use.god_grants ? god : 0;
    }
    _player_action(record, player, use.kind, x, y, z, use.reported);
}

// ---- item use, placement and pickup callbacks -------------------------------------------------------------------

namespace {

struct _place_task_t {
    // The dimension is kept as a number and resolved again when the task runs, because the service
    // may have stopped by then.
    uint16_t dim;
    uint8_t player[16];
    uint8_t god;
    packet_item_place_t body;
};

struct _pickup_task_t {
    uint16_t dim;
    uint8_t player[16];
    // An id and not an index, since the list can change before the task runs.
    uint32_t id;
    uint8_t hand;
    uint32_t count;
};

// Submits a task to the back of the chunk pool; false (the caller frees the record) when there is none.
bool _submit(thread_pool_job_fn job, void *task, uint16_t dim) {
    thread_mutex_lock(&g_request_mutex);
    // The pool is tested and used under one hold of the mutex, so it cannot be replaced in between
    // by code that takes the same mutex.
    bool queued =
        g_service.chunk_pool && dim < g_service.dim_count && thread_pool_submit(g_service.chunk_pool, job, task);
    thread_mutex_unlock(&g_request_mutex);
    return queued;
}

world_dim_t *_task_record(uint16_t dim) {
    return g_service_active.load() ? _dim_get(dim) : nullptr;
}

// Takes up to n of the item from the hand slot and returns how many it took. One call of the player records,
// which check the item and take at most what is there: two tasks of one player racing for the same hand can
// never both spend the same items (a check of the slot followed by a separate take could). Only that hand pays,
// even when the other one holds the same item.
uint32_t _hand_take(const uint8_t player[16], const char *slot, const char *item_id, uint32_t n) {
    return n ? players_slot_take(player, slot, item_id, n) : 0;
}

// Gives items back to the player; what his hands cannot take lies down around the cell.
void _give_back(world_dim_t *record, const uint8_t player[16], const char *item_id, uint16_t item, uint32_t n,
                int32_t x, int32_t y, int32_t z) {
    // players_inventory_add returns what did not fit, so only that rest goes into the world.
    uint32_t rest = n ? players_inventory_add(player, item_id, n) : 0;
    if (rest == 0) {
        return;
    }
    // The lock is taken here, so callers must have released g_edit_mutex before they give items
    // back.
    thread_mutex_lock(&g_edit_mutex);
    _item_place_overflow_locked(record, x, y, z, item, rest);
    thread_mutex_unlock(&g_edit_mutex);
}

// Room for the item left in the two hands.
uint32_t _hands_room(const uint8_t player[16], const char *item_id, uint32_t stack_size) {
    uint32_t room = 0;
    // For a stack size of 64, a hand with 60 of the item and an empty one give 4 + 64 = 68. A hand
    // with another item adds nothing. The number can be out of date at once, so callers still
    // handle what does not fit.
    for (const char *slot : {_LEFT, _RIGHT}) {
        char held[_ITEM_ID_MAX] = {};
        uint32_t count = 0;
        if (!players_slot_item_get(player, slot, held, sizeof(held), &count) || count == 0) {
            room += stack_size;
        } else if (strcmp(held, item_id) == 0 && count < stack_size) {
            room += stack_size - count;
        }
    }
    return room;
}

float _offset(float value, float fallback) {
    // NaN and infinities would pass through or distort the clamp, so they become the fallback
    // first.
    if (!std::isfinite(value)) {
        return fallback;
    }
    return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

// Block items whose block is not solid where they land are poured as a layer: true when queued so.
bool _place_as_layer(world_dim_t *record, const uint8_t player[16], uint8_t god, const packet_item_place_t &body,
                     uint16_t block) {
    thread_mutex_lock(&g_edit_mutex);
    block_place_target_t target =
        block_edit_place_resolve(record->store, body.x, body.y, body.z, body.face, record->empty_block);
    physics_params_t local;
    float temperature = 0.0f;
    float pressure = 0.0f;
    _cell_ambient(record, target.x, target.y, target.z, &local, &temperature, &pressure);
    // The target and its climate are now local copies, and the lock is not needed for the phase
    // lookup.
    thread_mutex_unlock(&g_edit_mutex);
    {
        reclaim_read_scope_t section;
        // Phase 0 is solid: the item is then not poured, and the caller goes on to lay it down as
        // an item.
        if (physics_phase_for(blocks_def_by_id(block), temperature, pressure) == 0) {
            return false;
        }
    }
    edit_cmd_t *cmd = _edit_cmd_alloc();
    if (!cmd) {
        // Returning true makes the caller stop, so without a command the hand keeps its items and
        // nothing is dropped in their place.
        return true;
    }
    cmd->kind = EDIT_LAYER_ACTION;
    cmd->dim = record->dim;
    memcpy(cmd->player, player, 16);
    cmd->has_player = 1;
    cmd->god = god;
    cmd->action.layer.op = 0;
    cmd->action.layer.x = target.x;
    cmd->action.layer.y = target.y;
    cmd->action.layer.z = target.z;
    // Cell, slot and axis are those resolved above, not the cell the player pointed at.
    cmd->action.layer.slot = target.slot;
    cmd->action.layer.block = block;
    cmd->action.layer.orientation = target.axis;
    _edit_queue_player(cmd);
    return true;
}

// Lays items from a hand into the world: room is checked first, then the hand is charged, then the
// items are placed. The world lock is released while the player records are used, so each placing
// step checks the world again and what did not fit is given back.
void _item_place_apply(uint16_t dim, const uint8_t player[16], uint8_t god, const packet_item_place_t &body) {
    world_dim_t *record = _task_record(dim);
    if (!record) {
        return;
    }
    const char *slot = _hand_slot(body.hand);
    char held_id[_ITEM_ID_MAX] = {};
    uint32_t held = 0;
    if (!players_slot_item_get(player, slot, held_id, sizeof(held_id), &held) || held == 0) {
        return;
    }
    const char *item_id = nullptr;
    uint16_t item = 0;
    uint32_t stack_size = 1;
    uint16_t layer_block = 0; // a block of material the item could be poured as
    {
        // The scope covers only the definition lookups; numbers and the interned id are all that
        // is used afterwards.
        reclaim_read_scope_t section;
        const item_def_t *def = items_def_get(held_id);
        item = items_id_get(held_id);
        if (!def || item == 0) {
            return;
        }
        item_id = def->id; // interned: outlives the definition
        int32_t size = def->components.stack_size;
        // A missing or negative stack size counts as 1, which keeps the stack arithmetic below
        // from working with 0.
        stack_size = size < 1 ? 1u : static_cast<uint32_t>(size);
        uint16_t block = def->block ? blocks_id_get(def->block) : 0;
        const block_def_t *block_def = block ? blocks_def_by_id(block) : nullptr;
        // Items aimed at an existing stack are not poured, even when their block is a plain
        // material.
        if (body.stack_id == 0 && block_def && block_def->kind == BLOCK_KIND_STRATA) {
            layer_block = block;
        }
    }
    if (layer_block && _place_as_layer(record, player, god, body, layer_block)) {
        return;
    }
    // A count of 0, or more than is held, means the whole hand: of 10 held, 4 gives 4, while 0 and
    // 20 give 10.
    uint32_t count = body.count != 0 && body.count < held ? body.count : held;
    int32_t cx = body.x;
    int32_t cy = body.y;
    int32_t cz = body.z;
    uint32_t placed = 0;
    if (body.stack_id != 0) {
        thread_mutex_lock(&g_edit_mutex);
        int64_t index = _item_index(record, body.stack_id);
        uint32_t room = 0;
        // The stack must hold the same item, otherwise room stays 0 and the hand is not touched.
        if (index >= 0 && record->items[index].item == item) {
            const dropped_item_t &target = record->items[index];
            cx = target.x;
            cy = target.y;
            cz = target.z;
            room = _cell_room(record, cx, cy, cz, item);
        }
        thread_mutex_unlock(&g_edit_mutex);
        if (room == 0) {
            return;
        }
        count = std::min(count, room);
        // With the god flag the hand is not charged. Otherwise count becomes what the hand really
        // gave, which can be less than asked when another task used the same hand.
        if (!god && (count = _hand_take(player, slot, item_id, count)) == 0) {
            return;
        }
        thread_mutex_lock(&g_edit_mutex);
        // Looked up again because the lock was released for the take. If the stack is gone, placed
        // stays 0 and the whole count returns to the player.
        index = _item_index(record, body.stack_id);
        if (index >= 0 && record->items[index].item == item) {
            dropped_item_t &target = record->items[index];
            // With a stack size of 64, 60 lying and 10 to place, 4 fill this stack and 6 go to
            // _cell_add. A stack already above its size, as _restore can leave, takes 0 instead of
            // wrapping the subtraction.
            uint32_t fill = target.count < stack_size ? std::min(count, stack_size - target.count) : 0;
            if (fill > 0) {
                target.count += fill;
                record->items_dirty = 1;
                _item_spawn_broadcast(record, &target);
            }
            // Copied because _cell_add can change the list that target refers into.
            const dropped_item_t copy = target;
            placed = fill + _cell_add(record, copy.x, copy.y, copy.z, item, count - fill, copy.face, copy.oy,
                                      copy.orientation, false);
        }
        thread_mutex_unlock(&g_edit_mutex);
    } else {
        static const int32_t beside[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
        // A face outside 0 to 5 leaves the items in the named cell itself.
        if (body.face < 6) {
            cx += beside[body.face][0];
            cy += beside[body.face][1];
            cz += beside[body.face][2];
        }
        // Orientations run from 0 to 23; any other value is replaced by one derived from the face.
        uint8_t orientation = body.orientation < 24 ? body.orientation : orient_from_face(body.face, 0.0f);
        float ox = _offset(body.offset_x, 0.5f);
        float oy = _offset(body.offset_y, 0.0f);
        float oz = _offset(body.offset_z, 0.5f);
        thread_mutex_lock(&g_edit_mutex);
        // Opening a stack needs a free place among the cell's stacks as well as room for the
        // items.
        bool full = _cell_stack_count(record, cx, cy, cz) >= WS_CELL_STACKS_MAX;
        uint32_t room = full ? 0 : _cell_room(record, cx, cy, cz, item);
        thread_mutex_unlock(&g_edit_mutex);
        if (full || room == 0) {
            return;
        }
        count = std::min(count, room);
        if (!god && (count = _hand_take(player, slot, item_id, count)) == 0) {
            return;
        }
        thread_mutex_lock(&g_edit_mutex);
        // Another task may have filled the cell while the hand was charged; placed then stays 0
        // and the items go back.
        if (_cell_stack_count(record, cx, cy, cz) < WS_CELL_STACKS_MAX) {
            // The first stack lies at the chosen offset, and the rest is spread by _cell_add: 150
            // items with a stack size of 64 split into 64 and 86.
            uint32_t first = std::min(stack_size, count);
            if (_slot_open(record, cx, cy, cz, item, first, body.face, ox, oy, oz, orientation)) {
                placed = first + _cell_add(record, cx, cy, cz, item, count - first, body.face, oy, orientation, false);
            }
        }
        thread_mutex_unlock(&g_edit_mutex);
    }
    // The difference was already taken from the hand, so it has to be returned here. With the god
    // flag nothing was taken and nothing comes back.
    if (!god && placed < count) {
        _give_back(record, player, item_id, item, count - placed, cx, cy, cz);
    }
    if (placed > 0) {
        thread_mutex_lock(&g_edit_mutex);
        _player_action(record, player, _KIND_PLACE, cx, cy, cz, 0);
        thread_mutex_unlock(&g_edit_mutex);
    }
    // Sent even when nothing was placed, because the hand may have been emptied and refilled on
    // the way.
    server_inventory_send(player);
}

void _item_place_task(void *user) {
    _place_task_t *task = static_cast<_place_task_t *>(user);
    _item_place_apply(task->dim, task->player, task->god, task->body);
    // The task owns its record once submitted, so it is released here on every outcome of the
    // placing.
    mem_free(task);
}

// Puts claimed items back into their cell (world lock held): onto their stacks, beyond the caps if need be.
void _restore(world_dim_t *record, const dropped_item_t &from, uint16_t item, uint32_t n) {
    _cell_add(record, from.x, from.y, from.z, item, n, from.face, from.oy, from.orientation, true);
}

// Full hands: the hand's stack goes into the cell and the picked stack into the hand, when the cell has room
// for all of the hand's stack.
void _pickup_swap(world_dim_t *record, const uint8_t player[16], const dropped_item_t &seen, const char *picked_id,
                  uint32_t picked_stack_size, const _pickup_task_t &task) {
    const char *slot = _hand_slot(task.hand);
    char hand_id[_ITEM_ID_MAX] = {};
    uint32_t hand_count = 0;
    if (!players_slot_item_get(player, slot, hand_id, sizeof(hand_id), &hand_count) || hand_count == 0) {
        return;
    }
    uint16_t hand_item = items_id_get(hand_id);
    // Swapping a stack for the same item would gain nothing, and an id without a number cannot be
    // laid down.
    if (hand_item == 0 || hand_item == seen.item) {
        return;
    }
    // The hand takes at most one stack: from 100 lying with a stack size of 64 it is 64, or 10
    // when the player asked for 10.
    uint32_t amount = std::min(seen.count, picked_stack_size);
    if (task.count >= 1) {
        amount = std::min(amount, task.count);
    }
    thread_mutex_lock(&g_edit_mutex);
    int64_t index = _item_index(record, seen.id);
    // The count is compared too, because the amount was worked out from it; a stack that changed
    // meanwhile ends the swap before anything is moved.
    bool ok = index >= 0 && record->items[index].item == seen.item && record->items[index].count == seen.count &&
              _cell_room(record, seen.x, seen.y, seen.z, hand_item) >= hand_count;
    if (ok) {
        _item_take_at(record, static_cast<uint64_t>(index), amount); // claimed
    }
    thread_mutex_unlock(&g_edit_mutex);
    if (!ok) {
        return;
    }
    // The chosen hand itself is emptied and refilled: taking the item from whichever hand holds it first would
    // empty the other hand when both hold the same item, and the picked stack would then find no room.
    hand_count = players_slot_take(player, slot, hand_id, hand_count);
    // The hand was emptied by another task after it was read, so there is nothing to swap and the
    // claimed items return to the cell.
    if (hand_count == 0) {
        thread_mutex_lock(&g_edit_mutex);
        _restore(record, seen, seen.item, amount);
        thread_mutex_unlock(&g_edit_mutex);
        server_inventory_send(player);
        return;
    }
    thread_mutex_lock(&g_edit_mutex);
    uint32_t placed =
        _cell_add(record, seen.x, seen.y, seen.z, hand_item, hand_count, seen.face, seen.oy, seen.orientation, false);
    // The hand's stack did not fit completely, so the swap is called off: the claimed items are
    // restored under the same lock, and below the unplaced part goes back to the hand. What was
    // placed stays in the cell.
    if (placed < hand_count) {
        _restore(record, seen, seen.item, amount);
    }
    thread_mutex_unlock(&g_edit_mutex);
    if (placed < hand_count) {
        // The same hand is refilled first; only what it refuses goes through _give_back to the
        // other hand or the ground.
        uint32_t rest = players_slot_add(player, slot, hand_id, hand_count - placed);
        _give_back(record, player, hand_id, hand_item, rest, seen.x, seen.y, seen.z);
    } else {
        // The emptied hand takes the picked stack; what finds no room there (another task filled the hand
        // meanwhile) goes to the other hand or lies down again.
        uint32_t rest = players_slot_add(player, slot, picked_id, amount);
        _give_back(record, player, picked_id, seen.item, rest, seen.x, seen.y, seen.z);
    }
    server_inventory_send(player);
}

void _item_pickup_task(void *user) {
    _pickup_task_t *task = static_cast<_pickup_task_t *>(user);
    world_dim_t *record = _task_record(task->dim);
    dropped_item_t seen = {};
    bool found = false;
    if (record) {
        thread_mutex_lock(&g_edit_mutex);
        int64_t index = _item_index(record, task->id);
        if (index >= 0) {
            // A copy taken under the lock. Its position and item serve the later steps, while the
            // count is read again when the claim is made.
            seen = record->items[index];
            found = true;
        }
        thread_mutex_unlock(&g_edit_mutex);
    }
    const char *item_id = nullptr;
    uint32_t stack_size = 1;
    if (found && seen.item != 0 && seen.count != 0) {
        reclaim_read_scope_t section;
        const item_def_t *def = items_def_by_id(seen.item);
        if (def && def->id) {
            item_id = def->id;
            stack_size = def->components.stack_size < 1 ? 1u : static_cast<uint32_t>(def->components.stack_size);
        }
    }
    // Also covers a missing record, so the code below can rely on one.
    if (!item_id) {
        mem_free(task);
        return;
    }
    // A request of 0, or of more than is lying there, means the whole stack.
    uint32_t take = task->count >= 1 && task->count < seen.count ? task->count : seen.count;
    uint32_t room = _hands_room(task->player, item_id, stack_size);
    uint32_t fitted = 0;
    if (room > 0) {
        // Claim under the world lock what the hands can take: a second pickup of the stack finds it gone.
        uint32_t claimed = 0;
        thread_mutex_lock(&g_edit_mutex);
        int64_t index = _item_index(record, seen.id);
        if (index >= 0 && record->items[index].item == seen.item) {
            // With 20 wanted, room for 4 and 64 lying there, 4 are claimed. The current count is
            // used, as the stack may have shrunk since it was seen.
            claimed = std::min(std::min(take, room), record->items[index].count);
            _item_take_at(record, static_cast<uint64_t>(index), claimed);
        }
        thread_mutex_unlock(&g_edit_mutex);
        // The stack is gone, so no swap is tried either.
        if (claimed == 0) {
            mem_free(task);
            return;
        }
        // The hands may have filled up since the room was measured; what they refuse goes back to
        // the cell, and only the rest counts as picked up.
        uint32_t rest = players_inventory_add(task->player, item_id, claimed);
        fitted = claimed - rest;
        if (rest > 0) {
            thread_mutex_lock(&g_edit_mutex);
            _restore(record, seen, seen.item, rest);
            thread_mutex_unlock(&g_edit_mutex);
        }
    }
    if (fitted > 0) {
        server_inventory_send(task->player);
        thread_mutex_lock(&g_edit_mutex);
        _player_action(record, task->player, _KIND_PICKUP, seen.x, seen.y, seen.z, seen.item);
        thread_mutex_unlock(&g_edit_mutex);
    } else {
        // Reached with the hands full from the start or filled meanwhile; in both cases nothing of
        // the stack has been kept, so the swap starts anew.
        _pickup_swap(record, task->player, seen, item_id, stack_size, *task);
    }
    mem_free(task);
}

} // namespace

void world_service_item_use(const uint8_t player_uuid[16], uint16_t dim, const packet_item_use_t *use, uint8_t god,
                            double x, double y, double z) {
    if (!player_uuid || !use || !_service_dim_open(dim)) {
        return;
    }
    edit_cmd_t *cmd = _edit_cmd_new(EDIT_ITEM_USE, dim, player_uuid, god);
    if (!cmd) {
        return;
    }
    cmd->position[0] = x;
    cmd->position[1] = y;
    cmd->position[2] = z;
    // The packet is copied into the command, which is worked off later, so the caller's pointer
    // need not last.
    cmd->action.use = *use;
    _edit_queue_player(cmd);
}

void world_service_item_place(const uint8_t player_uuid[16], uint16_t dim, const packet_item_place_t *place,
                              uint8_t god) {
    if (!player_uuid || !place || !_service_dim_open(dim)) {
        return;
    }
    _place_task_t *task = static_cast<_place_task_t *>(mem_calloc(1, sizeof(_place_task_t)));
    if (!task) {
        return;
    }
    task->dim = dim;
    memcpy(task->player, player_uuid, 16);
    task->god = god ? 1 : 0;
    task->body = *place;
    // After a successful submit the record belongs to the task and must not be touched here; only
    // a refused one is released.
    if (!_submit(_item_place_task, task, dim)) {
        mem_free(task);
    }
}

void world_service_item_pickup(const uint8_t player_uuid[16], uint16_t dim, uint32_t id, uint8_t hand, uint32_t count) {
    if (!player_uuid || !_service_dim_open(dim)) {
        return;
    }
    _pickup_task_t *task = static_cast<_pickup_task_t *>(mem_calloc(1, sizeof(_pickup_task_t)));
    if (!task) {
        return;
    }
    task->dim = dim;
    memcpy(task->player, player_uuid, 16);
    task->id = id;
    // Reduced to one bit, matching _hand_slot.
    task->hand = hand & 1;
    task->count = count;
    if (!_submit(_item_pickup_task, task, dim)) {
        mem_free(task);
    }
}
