// World service: dropped items. Each dimension keeps its stacks as a flat list (no order: a removed stack's
// place is taken by the last one), tells every client about each change, lets stacks fall when what they lie
// on goes away, melts or burns them into layers of their block in hot cells, and keeps them in "items.dat".
// Everything here runs under the world lock unless it says otherwise.
#include "content/blocks.h"
#include "content/items.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/orient.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "server/save_file.h"
#include "server/world_service_internal.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;
// The list first gets room for this many stacks and doubles from there: 8, 16, 32 and so on.
constexpr uint64_t _ITEMS_FIRST = 8;
// The widest ring searched around a full cell: radii 0 to 8, so at most 17 by 17 columns.
constexpr int32_t _SPREAD_RADIUS = 8;
// How many cells are tested for a floor under a falling stack, counting the changed cell itself.
constexpr int32_t _FALL_CELLS = 63;

// The spots of stacks opened without a position of their own, in the order they are taken.
constexpr float _SLOT_SPOTS[WS_CELL_STACKS_MAX][2] = {{0.5f, 0.5f},   {0.25f, 0.25f}, {0.75f, 0.75f}, {0.25f, 0.75f},
                                                      {0.75f, 0.25f}, {0.5f, 0.25f},  {0.25f, 0.5f},  {0.75f, 0.5f}};

bool _in_cell(const dropped_item_t &stack, int32_t x, int32_t y, int32_t z) {
    return stack.x == x && stack.y == y && stack.z == z;
}

// The count of the stack's column in the column table.
uint32_t &_column_count(world_dim_t *record, int32_t x, int32_t z) {
    // The casts make negative coordinates wrap in a defined way. Two columns can share a slot, so
    // a zero count proves that a column has no stack, while any other count only says that it may
    // have one.
    const uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(z) * 0x85EBCA77u;
    return record->item_columns[(h ^ (h >> 15)) & (WS_ITEM_COLUMN_SLOTS - 1)];
}

// Counts a stack that joins the list (+1) or leaves it (-1) in the column table, when there is one.
void _column_note(world_dim_t *record, const dropped_item_t &stack, int32_t change) {
    if (record->item_columns) {
        // A change of -1 becomes 0xFFFFFFFF, and unsigned addition wraps, so 3 + 0xFFFFFFFF gives
        // 2. This balances only if each stack is noted with the same x and z when it joins and
        // when it leaves.
        _column_count(record, stack.x, stack.z) += static_cast<uint32_t>(change);
    }
}

// The column table, made from the list when there is none yet; false when it cannot be made.
bool _columns_ready(world_dim_t *record) {
    if (record->item_columns) {
        return true;
    }
    // The counts must start at zero because the loop below adds to them. If the allocation fails
    // the pointer stays null, and the next call tries again.
    record->item_columns = static_cast<uint32_t *>(mem_calloc(WS_ITEM_COLUMN_SLOTS, sizeof(uint32_t)));
    if (!record->item_columns) {
        return false;
    }
    // Catches up with stacks that joined while there was no table, when _column_note did nothing.
    // From here on each join and removal keeps the counts right.
    for (uint64_t i = 0; i < record->item_count; ++i) {
        _column_note(record, record->items[i], 1);
    }
    return true;
}

// Makes sure one more stack fits. The array may move, so a pointer or reference into the list must
// not be used after this call.
bool _items_grow(world_dim_t *record) {
    if (record->item_count < record->item_capacity) {
        return true;
    }
    uint64_t capacity = record->item_capacity ? record->item_capacity * 2 : _ITEMS_FIRST;
    dropped_item_t *grown =
        static_cast<dropped_item_t *>(mem_realloc(record->items, capacity * sizeof(dropped_item_t)));
    if (!grown) {
        return false;
    }
    // Items and capacity are replaced only after success, so a failed growth leaves the list as it
    // was.
    record->items = grown;
    record->item_capacity = capacity;
    return true;
}

void _despawn_broadcast(uint32_t id) {
    uint8_t body[PACKET_ITEM_DESPAWN_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    if (packet_item_despawn_write(&writer, id)) {
        server_network_broadcast_reliable(g_service.network, PACKET_ITEM_DESPAWN, body, writer.position);
    }
}

// Shared by the single broadcast and the batch sent to one player, so both describe a stack in the
// same way.
packet_item_spawn_t _spawn_record(const world_dim_t *record, const dropped_item_t &stack) {
    packet_item_spawn_t spawn = {};
    spawn.id = stack.id;
    spawn.dimension = record->dim;
    spawn.x = stack.x;
    spawn.y = stack.y;
    spawn.z = stack.z;
    spawn.offset_x = stack.ox;
    spawn.offset_y = stack.oy;
    spawn.offset_z = stack.oz;
    spawn.face = stack.face;
    spawn.orientation = stack.orientation;
    spawn.item = stack.item;
    spawn.count = stack.count;
    return spawn;
}

// Whether the cell holds nothing but the dimension's medium: its main content and every stratum empty.
bool _cell_is_clear(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    cell_word_t word = chunk_store_block_get(record->store, x, y, z);
    if (!dimension_is_empty(record->dim, cell_word_block(word), cell_word_phase(word))) {
        return false;
    }
    chunk_strata_t strata;
    if (chunk_store_strata_get(record->store, x, y, z, &strata)) {
        // The second bound keeps the loop inside the strata array whatever count was reported.
        for (uint8_t i = 0; i < strata.count && i < CELL_STRATA_MAX; ++i) {
            if (!dimension_is_empty(record->dim, strata.strata[i].block, strata.strata[i].phase)) {
                return false;
            }
        }
    }
    return true;
}

// Whether the cell has a same-item stack below the stack size.
bool _cell_has_open_stack(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t stack_size) {
    for (uint64_t i = 0; i < record->item_count; ++i) {
        const dropped_item_t &stack = record->items[i];
        if (_in_cell(stack, x, y, z) && stack.item == item && stack.count < stack_size) {
            return true;
        }
    }
    return false;
}

// _cell_add, reporting the id of the first stack it touched or opened.
uint32_t _cell_add_first(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                         uint8_t face, float oy, uint8_t orientation, bool force, uint32_t *first_id) {
    if (!record || item == 0 || count == 0) {
        return 0;
    }
    uint32_t stack_size = _item_stack_size(item);
    uint32_t remaining = count;
    for (uint64_t i = 0; i < record->item_count && remaining > 0; ++i) {
        dropped_item_t &stack = record->items[i];
        if (!_in_cell(stack, x, y, z) || stack.item != item || stack.count >= stack_size) {
            continue;
        }
        // The check above guarantees count < stack_size, so the subtraction cannot wrap.
        uint32_t add = std::min(remaining, stack_size - stack.count);
        stack.count += add;
        remaining -= add;
        if (first_id && *first_id == 0) {
            *first_id = stack.id;
        }
        // A changed count goes out as a full spawn record under the same id; there is no separate
        // packet for it here.
        _item_spawn_broadcast(record, &stack);
        record->items_dirty = 1;
    }
    // The stacks are counted anew each round because _slot_open has just added one to the cell.
    while (remaining > 0 && _cell_stack_count(record, x, y, z) < WS_CELL_STACKS_MAX) {
        uint32_t n = std::min(remaining, stack_size);
        float ox = 0.5f;
        float oz = 0.5f;
        _cell_free_offset(record, x, y, z, &ox, &oz);
        dropped_item_t *opened = _slot_open(record, x, y, z, item, n, face, ox, oy, oz, orientation);
        if (!opened) {
            // The list could not grow; what is left stays in remaining, so the return value
            // reports only what was placed.
            break;
        }
        if (first_id && *first_id == 0) {
            *first_id = opened->id;
        }
        remaining -= n;
    }
    // The forced step ignores both the stack size and the limit of stacks per cell, so a stack may
    // end up larger than its item normally allows.
    if (force && remaining > 0) {
        for (uint64_t i = 0; i < record->item_count; ++i) {
            dropped_item_t &stack = record->items[i];
            // Tests for overflow without causing it: the sum fits in 32 bits exactly when count is
            // at most UINT32_MAX - remaining.
            if (_in_cell(stack, x, y, z) && stack.item == item && stack.count <= UINT32_MAX - remaining) {
                stack.count += remaining;
                remaining = 0;
                _item_spawn_broadcast(record, &stack);
                record->items_dirty = 1;
                break;
            }
        }
        if (remaining > 0) {
            float ox = 0.5f;
            float oz = 0.5f;
            _cell_free_offset(record, x, y, z, &ox, &oz);
            // This may exceed the cell's stack limit. When all spots are taken, the new stack
            // shares the last one.
            if (_slot_open(record, x, y, z, item, remaining, face, ox, oy, oz, orientation)) {
                remaining = 0;
            }
        }
    }
    return count - remaining;
}

uint16_t _resolve_registered(const char *item_id, void *) {
    return items_id_get(item_id);
}

// The id of a registered item (interned: it outlives the definition); null for a stack of an item gone.
const char *_registered_name(uint16_t item, void *) {
    const item_def_t *def = items_def_by_id(item);
    return def ? def->id : nullptr;
}

// Receives each stack read from items.dat. It neither broadcasts nor marks the list dirty, as the
// stack is already on disk. Returns false when the list cannot grow.
bool _load_add(const dropped_item_t *stack, void *user) {
    world_dim_t *record = static_cast<world_dim_t *>(user);
    if (!_items_grow(record)) {
        return false;
    }
    dropped_item_t &added = record->items[record->item_count++];
    added = *stack;
    // The id the stack came with is replaced by a fresh one from the service's counter, which all
    // dimensions share.
    added.id = g_service.next_item_id++;
    _column_note(record, added, 1);
    return true;
}

// Null for a dimension without a folder: loading then succeeds with no stacks and saving does
// nothing. The caller releases the path with free.
char *_items_path(const world_dim_t *record) {
    return record->folder ? file_path_join_alloc(record->folder, "items.dat") : nullptr;
}

// The block an item melts or burns into: the block it names, else its material's block.
uint16_t _item_block(const item_def_t *def) {
    if (def->block) {
        return blocks_id_get(def->block);
    }
    return def->material ? blocks_id_get(def->material) : 0;
}

} // namespace

// ---- the list -------------------------------------------------------------------------------------------------

uint32_t _item_stack_size(uint16_t item) {
    reclaim_read_scope_t section;
    const item_def_t *def = items_def_by_id(item);
    // An unregistered item stacks to 1, and a size below 1 is raised to 1. With a size of 0,
    // _cell_add_first would open empty stacks until the cell was full.
    int32_t size = def ? def->components.stack_size : 1;
    return size < 1 ? 1u : static_cast<uint32_t>(size);
}

// The index holds only until the next removal, which can move another stack into that place; the
// id is what stays with a stack. Gives -1 when no stack has the id.
int64_t _item_index(world_dim_t *record, uint32_t id) {
    for (uint64_t i = 0; i < record->item_count; ++i) {
        if (record->items[i].id == id) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

// Used for new stacks and for changed ones alike, so callers update the stack first. It does not
// set items_dirty; that is left to the caller.
void _item_spawn_broadcast(world_dim_t *record, const dropped_item_t *stack) {
    packet_item_spawn_t spawn = _spawn_record(record, *stack);
    uint8_t body[PACKET_ITEM_SPAWN_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    if (packet_item_spawn_write(&writer, &spawn)) {
        logger_log(LOG_DEBUG, _TAG, "Item stack #%u: item %u x%u at (%d,%d,%d) in dimension %u", spawn.id, spawn.item,
                   spawn.count, spawn.x, spawn.y, spawn.z, spawn.dimension);
        server_network_broadcast_reliable(g_service.network, PACKET_ITEM_SPAWN, body, writer.position);
    }
}

// Removes in constant time by moving the last stack into the gap: removing index 1 from A B C D
// leaves A D C. A loop that removes while walking must look at the same index again. An index past
// the end is ignored.
void _item_remove_at(world_dim_t *record, uint64_t index) {
    if (index >= record->item_count) {
        return;
    }
    // The id is saved and the column noted before the next assignment overwrites the stack.
    uint32_t id = record->items[index].id;
    _column_note(record, record->items[index], -1);
    record->items[index] = record->items[record->item_count - 1];
    --record->item_count;
    record->items_dirty = 1;
    _despawn_broadcast(id);
}

// Takes up to n items; when n reaches the stack's count the whole stack is removed and index then
// names another stack or the end of the list.
void _item_take_at(world_dim_t *record, uint64_t index, uint32_t n) {
    if (index >= record->item_count || n == 0) {
        return;
    }
    dropped_item_t &stack = record->items[index];
    if (n < stack.count) {
        stack.count -= n;
        record->items_dirty = 1;
        _item_spawn_broadcast(record, &stack);
    } else {
        _item_remove_at(record, index);
    }
}

// Appends a stack without checking the cell's limit or the stack size, which are the caller's
// concern. The returned pointer is good only until the list next grows or loses a stack; null
// means there was no memory.
dropped_item_t *_slot_open(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                           uint8_t face, float ox, float oy, float oz, uint8_t orientation) {
    if (!_items_grow(record)) {
        return nullptr;
    }
    dropped_item_t &stack = record->items[record->item_count++];
    // The values follow the field order of dropped_item_t, so reordering its fields would misplace
    // them here.
    stack = dropped_item_t{g_service.next_item_id++, x, y, z, ox, oy, oz, face, orientation, item, count};
    _column_note(record, stack, 1);
    record->items_dirty = 1;
    _item_spawn_broadcast(record, &stack);
    return &stack;
}

uint32_t _cell_stack_count(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    uint32_t n = 0;
    for (uint64_t i = 0; i < record->item_count; ++i) {
        n += _in_cell(record->items[i], x, y, z) ? 1 : 0;
    }
    return n;
}

// Counts how many of the item fit without force: the gaps in its own stacks plus a full stack for
// each free place. With a stack size of 64, one such stack of 50 and one stack of another item,
// that is 14 + 64 * (WS_CELL_STACKS_MAX - 2).
uint32_t _cell_room(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item) {
    uint32_t stack_size = _item_stack_size(item);
    if (record->item_count == 0) {
        // The same result the loop would give for an empty list.
        return WS_CELL_STACKS_MAX * stack_size;
    }
    uint32_t room = 0;
    uint32_t stacks = 0;
    for (uint64_t i = 0; i < record->item_count; ++i) {
        const dropped_item_t &stack = record->items[i];
        if (!_in_cell(stack, x, y, z)) {
            continue;
        }
        ++stacks;
        if (stack.item == item && stack.count < stack_size) {
            room += stack_size - stack.count;
        }
    }
    // Forced adds and falling stacks can leave more stacks in a cell than the limit, and then the
    // unsigned subtraction would wrap.
    if (stacks < WS_CELL_STACKS_MAX) {
        room += stack_size * (WS_CELL_STACKS_MAX - stacks);
    }
    return room;
}

// Picks the first spot that no stack in the cell occupies, looking at the horizontal offsets only.
// When none is free it gives the last spot, so stacks may then overlap.
void _cell_free_offset(world_dim_t *record, int32_t x, int32_t y, int32_t z, float *ox, float *oz) {
    for (const auto &spot : _SLOT_SPOTS) {
        bool taken = false;
        for (uint64_t i = 0; i < record->item_count && !taken; ++i) {
            const dropped_item_t &stack = record->items[i];
            float dx = stack.ox - spot[0];
            float dz = stack.oz - spot[1];
            // Compares squared distances: 0.0025 is 0.05 squared. A stack at (0.52, 0.5) is 0.02
            // from the first spot, 0.0004 squared, so that spot counts as taken.
            taken = _in_cell(stack, x, y, z) && dx * dx + dz * dz < 0.0025f;
        }
        if (!taken) {
            *ox = spot[0];
            *oz = spot[1];
            return;
        }
    }
    *ox = _SLOT_SPOTS[WS_CELL_STACKS_MAX - 1][0];
    *oz = _SLOT_SPOTS[WS_CELL_STACKS_MAX - 1][1];
}

uint32_t _cell_add(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count, uint8_t face,
                   float oy, uint8_t orientation, bool force) {
    return _cell_add_first(record, x, y, z, item, count, face, oy, orientation, force, nullptr);
}

// Searches square rings outward from the cell. The first pass uses only cells that already hold an
// unfilled stack of the item, the second any suitable cell, so items gather before they spread.
// Whatever is left is forced into the starting cell.
void _item_place_overflow_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count) {
    if (!record || item == 0 || count == 0) {
        return;
    }
    uint32_t stack_size = _item_stack_size(item);
    uint8_t orientation = orient_from_face(1, 0.0f);
    uint32_t remaining = count;
    for (int pass = 0; pass < 2 && remaining > 0; ++pass) {
        for (int32_t r = 0; r <= _SPREAD_RADIUS && remaining > 0; ++r) {
            for (int32_t cx = x - r; cx <= x + r && remaining > 0; ++cx) {
                for (int32_t cz = z - r; cz <= z + r && remaining > 0; ++cz) {
                    // Only the border of the square is visited: at r = 2 that is 16 of its 25
                    // columns.
                    if (cx != x - r && cx != x + r && cz != z - r && cz != z + r) {
                        continue; // inside the ring: visited at a smaller radius
                    }
                    // The starting height is tried first, then one cell lower, then one higher.
                    const int32_t heights[3] = {y, y - 1, y + 1};
                    for (int32_t cy : heights) {
                        if (remaining == 0) {
                            break;
                        }
                        // A stack needs a clear cell with something in the cell below it, so it is
                        // put neither inside a block nor in mid-air.
                        if (!_cell_is_clear(record, cx, cy, cz) || _cell_is_clear(record, cx, cy - 1, cz)) {
                            continue;
                        }
                        if (pass == 0 && !_cell_has_open_stack(record, cx, cy, cz, item, stack_size)) {
                            continue;
                        }
                        // A cell may take only part of the rest, or nothing when its places are
                        // full, so the search goes on with what remains. Face 255 counts as lying
                        // on the floor in _items_drop_above, just as face 1 does.
                        remaining -= _cell_add(record, cx, cy, cz, item, remaining, 255, 0.0f, orientation, false);
                    }
                }
            }
        }
    }
    if (remaining > 0) {
        // The starting cell is used even if it is not clear or has nothing below it.
        _cell_add(record, x, y, z, item, remaining, 255, 0.0f, orientation, true);
    }
}

// Called for a changed cell: stacks in the cell above it were resting on it and fall if it is no
// longer a floor. The cheap tests come first, and the physics is asked only when a stack could
// really fall.
void _items_drop_above(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    if (record->item_count == 0) {
        return;
    }
    // Most changed cells have no stack in their column at all: the table says so without a search.
    if (_columns_ready(record) && _column_count(record, x, z) == 0) {
        return;
    }
    bool any = false;
    for (uint64_t i = 0; i < record->item_count && !any; ++i) {
        const dropped_item_t &stack = record->items[i];
        // Only stacks with face 1 or 255 depend on the cell below; those with another face stay
        // where they are.
        any = _in_cell(stack, x, y + 1, z) && (stack.face == 1 || stack.face == 255);
    }
    if (!any) {
        return;
    }
    physics_params_t local;
    physics_params_at(&record->params, x, z, &local);
    if (physics_cell_is_floor(record->store, &local, x, y, z)) {
        return;
    }
    // The landing height if no floor is found. For y = 70 the cells 70 down to 8 are tested, and
    // the stack comes to rest at 8; a floor at 60 puts it at 61 instead.
    int32_t landing = y - (_FALL_CELLS - 1);
    for (int32_t k = 0; k < _FALL_CELLS; ++k) {
        if (physics_cell_is_floor(record->store, &local, x, y - k, z)) {
            landing = y - k + 1;
            break;
        }
    }
    // All resting stacks of the cell move together and keep their offsets. The landing cell's
    // stack limit is not applied, so it may hold more stacks than the limit afterwards.
    for (uint64_t i = 0; i < record->item_count; ++i) {
        dropped_item_t &stack = record->items[i];
        if (!_in_cell(stack, x, y + 1, z) || (stack.face != 1 && stack.face != 255) || landing >= stack.y) {
            continue;
        }
        // Only the height changes, so the column table stays correct without a note.
        stack.y = landing;
        record->items_dirty = 1;
        _item_spawn_broadcast(record, &stack);
    }
}

// Writes nothing to disk, so unsaved changes must be saved before this. The record is left as an
// empty list that can be filled again.
void _items_free(world_dim_t *record) {
    mem_free(record->items);
    mem_free(record->item_columns);
    record->items = nullptr;
    record->item_columns = nullptr;
    record->item_count = 0;
    record->item_capacity = 0;
}

// Turns stacks in burning or warmed cells into layers of their block, as far as the cell has empty
// slots, and takes the matching number of items. The index moves on only when the stack at it has
// been dealt with, because a removal brings another stack into its place.
void _items_heat_pass(world_dim_t *record) {
    reclaim_read_scope_t section;
    bool cached = false;
    chunk_pos_t cached_pos = {};
    bool hot_chunk = false;
    uint64_t i = 0;
    while (i < record->item_count) {
        // A copy, since taking items below can overwrite this place in the list while the stack's
        // position and id are still needed.
        const dropped_item_t stack = record->items[i];
        chunk_pos_t pos = chunk_pos_from_cell(stack.x, stack.y, stack.z);
        // Neighbours in the list that lie in the same chunk share one lookup, and a chunk without
        // thermal cells rules its stacks out before any cell is read.
        if (!cached || !chunk_pos_equal(&pos, &cached_pos)) {
            chunk_t *chunk = chunk_store_get(record->store, pos);
            hot_chunk = chunk && chunk_dynamics_tier_count(chunk, CELL_TIER_THERMAL) > 0;
            cached_pos = pos;
            cached = true;
        }
        cell_dynamics_t dynamics;
        // The cell must be burning or have a positive temperature delta; the negated comparison
        // also turns away a delta that is not a number.
        if (!hot_chunk || !chunk_store_dynamics_get(record->store, stack.x, stack.y, stack.z, &dynamics) ||
            (dynamics.burning_block == 0 && !(dynamics.temperature_delta > 0.0f))) {
            ++i;
            continue;
        }
        const item_def_t *item = items_def_by_id(stack.item);
        uint16_t source = item ? _item_block(item) : 0;
        const block_def_t *block = source ? blocks_def_by_id(source) : nullptr;
        // Only blocks of the strata kind can be laid down as layers, so items of other blocks are
        // left alone.
        if (!block || block->kind != BLOCK_KIND_STRATA) {
            ++i;
            continue;
        }
        physics_params_t local;
        physics_params_at(&record->params, stack.x, stack.z, &local);
        float temperature = physics_cell_temperature(record->store, &local, stack.x, stack.y, stack.z);
        bool burn = false;
        bool melt = false;
        // A block that can burn is never melted here. It burns if the cell already burns or is hot
        // enough; an ignition temperature or melting point of 0 or less means that heat alone has
        // no effect.
        if (blocks_sim_flags(source) & BLOCK_SIM_CAN_BURN) {
            burn = dynamics.burning_block != 0 ||
                   (block->ignite_temperature > 0.0f && temperature >= block->ignite_temperature);
        } else {
            melt = block->melting_point > 0.0f && temperature >= block->melting_point;
        }
        // Zero units per layer is read as 1, which also keeps the division below from dividing by
        // zero.
        uint32_t units = item->units_per_layer ? item->units_per_layer : 1;
        if ((!burn && !melt) || stack.count < units) {
            ++i;
            continue;
        }
        // Only whole layers are made: 10 items at 4 per layer give 2 layers, use 8 items and leave
        // 2. If just one slot is free, one layer is placed and 4 items are taken.
        uint32_t layers = std::min<uint32_t>(stack.count / units, BLOCK_EDIT_SLOTS);
        uint16_t layer_block = source;
        uint8_t layer_phase = 0;
        // A burning item is laid down as its own block in phase 0; for a melting one the
        // temperature and pressure decide block and phase.
        if (!burn) {
            float pressure = physics_cell_pressure(record->store, &local, stack.x, stack.y, stack.z);
            layer_block = physics_place_resolve(source, stack.x, stack.y, stack.z, temperature, pressure, &layer_phase);
        }
        uint16_t blocks[BLOCK_EDIT_SLOTS];
        uint8_t phases[BLOCK_EDIT_SLOTS];
        block_edit_cell_slots(record->store, stack.x, stack.y, stack.z, blocks, phases);
        uint8_t empty_phase = physics_empty_phase(&local, stack.x, stack.y, stack.z);
        uint32_t placed = 0;
        for (uint32_t slot = 0; slot < BLOCK_EDIT_SLOTS && placed < layers; ++slot) {
            // An occupied slot is passed over, so existing contents are not replaced.
            if (!dimension_is_empty(record->dim, blocks[slot], phases[slot])) {
                continue;
            }
            // Layers are numbered from 1 in this call while the arrays start at 0, hence slot + 1.
            block_edit_result_t edit =
                block_edit_layer_set(record->store, stack.x, stack.y, stack.z, static_cast<uint8_t>(slot + 1),
                                     layer_block, layer_phase, 0, 0, record->empty_block, empty_phase);
            if (!edit.changed) {
                // A refused edit ends the attempt, but the layers already placed still count and
                // are paid for below.
                break;
            }
            ++placed;
            // Gas pushed out by the layer has changed another cell, which must be settled as well.
            if (edit.gas_moved) {
                _edit_settled(record, edit.gas_x, edit.gas_y, edit.gas_z, 0.0f, false);
            }
        }
        if (placed == 0) {
            ++i;
            continue;
        }
        const block_def_t *layer_def = blocks_def_by_id(source);
        logger_log(LOG_DEBUG, _TAG, "Item '%s' x%u %s at (%d,%d,%d), %.0f K: %u layer(s) of %s", item->id,
                   placed * units, burn ? "caught fire" : "melted", stack.x, stack.y, stack.z,
                   static_cast<double>(temperature), placed, layer_def && layer_def->id ? layer_def->id : "?");
        // Looked up again by id instead of relying on i, so the right stack pays even if settling
        // the edits has changed the list.
        int64_t index = _item_index(record, stack.id);
        // Worked out before the items are taken, because afterwards this index may hold another
        // stack.
        bool removed = index >= 0 && placed * units >= record->items[index].count;
        if (index >= 0) {
            _item_take_at(record, static_cast<uint64_t>(index), placed * units);
        }
        _edit_settled(record, stack.x, stack.y, stack.z, temperature, true);
        // The layers are in place by now, so there is fuel in the cell to ignite; a successful
        // ignition is passed on to the surroundings.
        if (burn &&
            physics_cell_ignite(record->store, &local, stack.x, stack.y, stack.z, source, _fire_on_change, record)) {
            _edit_propagate(record, stack.x, stack.y, stack.z);
        }
        if (!removed) {
            ++i; // a removed stack's place holds the last one now, examined next
        }
    }
}

// ---- items.dat --------------------------------------------------------------------------------------------------

bool _items_serialize(world_dim_t *record, uint8_t **out, uint64_t *size) {
    reclaim_read_scope_t section;
    if (!items_dat_write(record->items, record->item_count, _registered_name, nullptr, out, size)) {
        return false;
    }
    // Cleared as soon as the bytes exist, so any later change sets it again and is not mistaken
    // for saved.
    record->items_dirty = 0;
    return true;
}

// Returns false only when the file is there but unreadable. A missing, oversized or damaged file
// still counts as loaded, with whatever stacks could be kept, possibly none.
bool _items_load(world_dim_t *record) {
    char *path = _items_path(record);
    if (!path) {
        return true;
    }
    size_t size = 0;
    file_read_status_t status = FILE_READ_FAILED;
    char *text = file_read_capped_alloc(path, SAVE_FILE_ITEMS_MAX, &size, &status);
    if (!text) {
        // No file: no dropped items yet.
        if (status == FILE_READ_TOO_LARGE) {
            save_file_damaged(_TAG, path, "starting without dropped items", "%zu bytes, over the limit of %llu", size,
                              static_cast<unsigned long long>(SAVE_FILE_ITEMS_MAX));
        } else if (status == FILE_READ_UNREADABLE) {
            save_file_unreadable(_TAG, path, errno);
            free(path);
            return false;
        } else if (status != FILE_READ_MISSING) {
            save_file_damaged(_TAG, path, "starting without dropped items", "it cannot be read");
        }
        free(path);
        return true;
    }
    items_read_stats_t stats;
    // Stacks reach the record one by one through _load_add, while the statistics decide below what
    // is reported.
    items_dat_read(reinterpret_cast<const uint8_t *>(text), size, _resolve_registered, nullptr, _load_add, record,
                   &stats);
    free(text);
    if (stats.bad_header) {
        save_file_damaged(_TAG, path, "starting without dropped items", "not a dropped-items file of version %u",
                          ITEMS_DAT_VERSION);
        free(path);
        return true;
    }
    logger_log(LOG_INFO, _TAG, "Loaded %u dropped item stack(s) from '%s'", stats.loaded, path);
    if (stats.unknown > 0) {
        logger_log(LOG_INFO, _TAG, "Skipped %u stack(s) of '%s' whose item is no longer registered or empty",
                   stats.unknown, path);
    }
    if (stats.truncated || stats.repaired > 0) {
        std::string what;
        if (stats.truncated) {
            // Skipped stacks were read too, so they count here: 10 declared, 6 loaded and 1
            // unknown reads as ending after 7.
            what = "it declares " + std::to_string(stats.declared) + " stack(s) but ends after " +
                   std::to_string(stats.loaded + stats.unknown);
        }
        if (stats.repaired > 0) {
            // Both problems can occur in one file; the separator is added only if the first has
            // been described.
            what += std::string(what.empty() ? "" : "; ") + std::to_string(stats.repaired) +
                    " stack(s) with a position in the cell or an orientation out of range";
        }
        char instead[128];
        snprintf(instead, sizeof(instead), "keeping the %u stack(s) read, out-of-range values brought into range",
                 stats.loaded);
        save_file_damaged(_TAG, path, instead, "%s", what.c_str());
        // The stacks kept are written under the file's name at the next save pass.
        record->items_dirty = 1;
    }
    free(path);
    return true;
}

// The two buffers come from different allocators: the bytes go back through mem_free, the path
// through free.
void _items_save(world_dim_t *record) {
    char *path = _items_path(record);
    if (!path) {
        return;
    }
    uint8_t *bytes = nullptr;
    uint64_t size = 0;
    if (_items_serialize(record, &bytes, &size)) {
        save_file_write(_TAG, path, bytes, size, _items_unsaved_what(record).c_str());
    }
    mem_free(bytes);
    free(path);
}

std::string _items_unsaved_what(const world_dim_t *record) {
    return "the dropped items of dimension '" + _dim_name(record) + "' are not saved";
}

// ---- public -----------------------------------------------------------------------------------------------------

namespace {

logger_throttle_t g_refuse_throttle;

// Takes the world lock and gives the record of a running service's dimension, or null (lock released).
world_dim_t *_locked_dim(uint16_t dim) {
    if (!g_service_active.load()) {
        return nullptr;
    }
    // The world lock is not recursive: a caller that holds it (a block-entity callback) is refused instead of
    // deadlocking.
    if (world_service_lock_held()) {
        logger_log_throttled(&g_refuse_throttle, 5000, LOG_ERROR, _TAG,
                             "A dropped-item operation was called with the world lock held; refused");
        return nullptr;
    }
    thread_mutex_lock(&g_edit_mutex);
    // Checked a second time because the service may have stopped while this thread waited for the
    // lock.
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    if (!record) {
        thread_mutex_unlock(&g_edit_mutex);
    }
    return record;
}

} // namespace

// Sends one player all stacks of a dimension in batches; an empty dimension sends nothing. The
// lock is held throughout, so no change under it can fall between two batches.
void world_service_items_send(const uint8_t player_uuid[16], uint16_t dim) {
    if (!player_uuid) {
        return;
    }
    world_dim_t *record = _locked_dim(dim);
    if (!record) {
        return;
    }
    // Two bytes for the batch's count, then room for a full batch of records.
    uint8_t body[2 + WS_ITEM_BATCH_RECORDS * PACKET_ITEM_SPAWN_SIZE];
    for (uint64_t start = 0; start < record->item_count; start += WS_ITEM_BATCH_RECORDS) {
        // The last batch may be smaller: with 50 records per batch, 120 stacks go out as 50, 50
        // and 20.
        uint64_t n = std::min<uint64_t>(WS_ITEM_BATCH_RECORDS, record->item_count - start);
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, sizeof(body));
        packet_item_spawn_batch_header_write(&writer, static_cast<uint16_t>(n));
        for (uint64_t i = start; i < start + n; ++i) {
            packet_item_spawn_t spawn = _spawn_record(record, record->items[i]);
            packet_item_spawn_write(&writer, &spawn);
        }
        if (net_buffer_ok(&writer)) {
            server_network_send_reliable(g_service.network, player_uuid, PACKET_ITEM_SPAWN_BATCH, body,
                                         writer.position);
        }
    }
    thread_mutex_unlock(&g_edit_mutex);
}

// Gives the id of the first stack that took items, which may be one that was already there, or 0
// when nothing was spawned. It must be called without the world lock.
uint32_t world_service_item_spawn_sync(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                       uint32_t count) {
    uint16_t item = items_id_get(item_id);
    if (item == 0 || count == 0) {
        return 0;
    }
    world_dim_t *record = _locked_dim(dim);
    if (!record) {
        return 0;
    }
    uint32_t first = 0;
    // All or nothing: the room is measured under the same lock as the add, so a count that does
    // not fit places no items.
    if (_cell_room(record, x, y, z, item) >= count) {
        _cell_add_first(record, x, y, z, item, count, 255, 0.0f, orient_from_face(1, 0.0f), false, &first);
    }
    thread_mutex_unlock(&g_edit_mutex);
    return first;
}

// Returns whether the stack existed; its removal is broadcast by _item_remove_at.
bool world_service_item_remove_sync(uint16_t dim, uint32_t id) {
    world_dim_t *record = _locked_dim(dim);
    if (!record) {
        return false;
    }
    int64_t index = _item_index(record, id);
    if (index >= 0) {
        _item_remove_at(record, static_cast<uint64_t>(index));
    }
    thread_mutex_unlock(&g_edit_mutex);
    return index >= 0;
}

uint64_t world_service_items_get(uint16_t dim, dropped_item_t *out, uint64_t capacity) {
    // A negative radius turns the distance test off, so the position given here has no effect.
    return world_service_items_near(dim, 0, 0, 0, -1, out, capacity);
}

// Copies at most capacity stacks but returns how many matched, so a caller can pass null to get
// the count, or notice that its array was too small. The range is a cube around the position, not
// a sphere.
uint64_t world_service_items_near(uint16_t dim, int32_t x, int32_t y, int32_t z, int32_t radius, dropped_item_t *out,
                                  uint64_t capacity) {
    world_dim_t *record = _locked_dim(dim);
    if (!record) {
        return 0;
    }
    uint64_t matched = 0;
    for (uint64_t i = 0; i < record->item_count; ++i) {
        const dropped_item_t &stack = record->items[i];
        // Widened to 64 bits before subtracting: 2000000000 and -2000000000 are 4000000000 apart,
        // which does not fit in 32 bits.
        if (radius >= 0 && (std::llabs(static_cast<int64_t>(stack.x) - x) > radius ||
                            std::llabs(static_cast<int64_t>(stack.y) - y) > radius ||
                            std::llabs(static_cast<int64_t>(stack.z) - z) > radius)) {
            continue;
        }
        if (out && matched < capacity) {
            // A copy, so the caller can go on using it after the lock is released.
            out[matched] = stack;
        }
        ++matched;
    }
    thread_mutex_unlock(&g_edit_mutex);
    return matched;
}
