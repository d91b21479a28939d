// World service: block entities and multiblocks. Entities follow the blocks of their cells, tick, answer
// players' interactions and scripts, and watchers (players with an entity's view open) get a fresh view after
// every change. Multiblocks form when the cells around a master match a pattern and unform when one of
// their cells changes. Everything here runs with the world lock held, apart from the public functions, which
// take it.
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/shapes.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "net/packet.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;
constexpr const char *_MEMBER_ID = "base:member";
constexpr const char *_CONTAINER_ID = "base:container";
constexpr const char *_LEFT_HAND = "slot.lefthand";
constexpr const char *_RIGHT_HAND = "slot.righthand";

// One player's open view: the cell whose entity he looks at (a member's master).
struct _watcher_t {
    // The watcher is found by comparing these 16 bytes. _watcher_add drops a player's earlier
    // entry first, so a player has at most one entry in the list.
    uint8_t player[16];
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
};

// World lock.
_watcher_t *g_watchers = nullptr;
size_t g_watcher_count = 0;
size_t g_watcher_capacity = 0;

// One throttle shared by the warnings in _block_entity_sync about block types whose entity type is
// not registered, so a warning about one block can hold back the warning about another.
logger_throttle_t g_unbound_throttle;

// Members are told apart by their type name, not their type index, so the test also works on an
// entity whose type has no index. An entity without a name counts as no member.
bool _is_member(const chunk_block_entity_t *entity) {
    return entity->type_id && strcmp(entity->type_id, _MEMBER_ID) == 0;
}

// True when the entity's stored master cell is the given one. A formed master stores its own cell
// here, so the same test confirms a master against its own position and a member against its
// owner.
bool _names_master(const chunk_block_entity_t *entity, int32_t x, int32_t y, int32_t z) {
    return entity->master_x == x && entity->master_y == y && entity->master_z == z;
}

chunk_block_entity_t *_entity(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    return chunk_store_block_entity_get(record->store, x, y, z);
}

// Asks the store and never loads, unlike _load. Multiblock checks use it so that looking at a
// neighbour across a chunk border does not pull that chunk in.
bool _resident(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    return chunk_store_get(record->store, chunk_pos_from_cell(x, y, z)) != nullptr;
}

// Loads the cell's chunk when it is not resident; false when no chunk can be made.
bool _load(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
    return chunk_store_get(record->store, pos) || _dim_chunk_load(record, pos);
}

// Null for a missing entity and for an opaque one, whose type_index is 0 or no longer resolves.
// Callers must handle null before touching ops or the payload. They hold a reclaim_read_scope_t
// around the call for as long as they use the returned type.
const block_entity_type_t *_type_of(const chunk_block_entity_t *entity) {
    return entity && entity->type_index ? block_entity_type_by_id(entity->type_index) : nullptr;
}

chunk_multiblock_ref_t _membership(const chunk_block_entity_t *entity) {
    return chunk_multiblock_ref_t{entity->pattern_id, entity->rotation, entity->state,
                                  entity->master_x,   entity->master_y, entity->master_z};
}

// Gives "?" for block 0 and for an unknown block, so the result can go straight into a log line, a
// reason text or a lookup without a null check.
const char *_block_id(uint16_t block) {
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    return def && def->id ? def->id : "?";
}

// An unknown item, or one whose definition sets no positive stack size, stacks to 1, so the room
// computed from it is 0 as soon as one is held.
uint16_t _stack_size(const char *item_id) {
    const item_def_t *def = item_id ? items_def_get(item_id) : nullptr;
    return def && def->components.stack_size > 0 ? static_cast<uint16_t>(def->components.stack_size) : 1;
}

// ---- packets

void _view_send(world_dim_t *record, int32_t x, int32_t y, int32_t z, const uint8_t player[16]) {
    char *view = nullptr;
    size_t length = 0;
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    if (entity) {
        reclaim_read_scope_t section;
        const block_entity_type_t *type = _type_of(entity);
        if (type) {
            chunk_multiblock_ref_t membership = _membership(entity);
            view = block_entity_view_json_alloc(type, entity->payload, &membership, &length);
        }
    }
    // An oversized view is dropped whole instead of being cut, since cut JSON would not parse. The
    // text itself is still freed at the end.
    if (!view || length > PACKET_BLOCK_ENTITY_VIEW_MAX) {
        length = 0;
    }
    uint64_t size = PACKET_BLOCK_ENTITY_VIEW_HEADER_SIZE + length;
    auto *body = static_cast<uint8_t *>(mem_alloc(size));
    if (body) {
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, size);
        packet_block_entity_view_header_t header{record->dim, x, y, z, static_cast<uint32_t>(length)};
        packet_block_entity_view_header_write(&writer, &header);
        net_buffer_write_bytes(&writer, view, length);
        // The writer is checked once after both writes, and a packet that did not fit is not sent
        // in part.
        if (net_buffer_ok(&writer)) {
            server_network_send_reliable(g_service.network, player, PACKET_BLOCK_ENTITY_VIEW, body, writer.position);
        }
        mem_free(body);
    }
    mem_free(view);
}

// Goes to the whole network, not just to watchers, because forming and unforming concern players
// who have no view open. The pattern must be passed in by the caller: on unforming, the master has
// already lost its own pattern_id by the time this runs.
void _multiblock_state_broadcast(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint8_t rotation, uint8_t formed,
                                 uint8_t state, const char *pattern) {
    if (!g_service.network || !pattern || !pattern[0]) {
        return;
    }
    packet_multiblock_state_t packet = {};
    packet.dimension = record->dim;
    packet.x = x;
    packet.y = y;
    packet.z = z;
    packet.rotation = rotation;
    packet.formed = formed;
    packet.state = state;
    string_copy(packet.pattern, pattern, sizeof(packet.pattern));
    uint8_t body[sizeof(packet_multiblock_state_t) + 8];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    if (packet_multiblock_state_write(&writer, &packet)) {
        server_network_broadcast_reliable(g_service.network, PACKET_MULTIBLOCK_STATE, body, writer.position);
    }
}

// ---- watchers

void _watcher_drop(const uint8_t player[16]) {
    for (size_t i = 0; i < g_watcher_count; ++i) {
        if (memcmp(g_watchers[i].player, player, 16) == 0) {
            // The last entry fills the gap, so removal does not shift the array and the order of
            // watchers is not kept. Stopping here is enough, as a player has one entry at most.
            g_watchers[i] = g_watchers[--g_watcher_count];
            return;
        }
    }
}

void _watcher_add(const uint8_t player[16], uint16_t dim, int32_t x, int32_t y, int32_t z) {
    // Opening another entity replaces the previous watch. The drop comes before the growth check,
    // so it also frees a place: with 8 of 8 in use and the player among them, no growth is needed.
    _watcher_drop(player);
    if (g_watcher_count == g_watcher_capacity) {
        // Capacity goes 8, 16, 32 and so on. The new pointer and capacity are stored only after
        // the reallocation succeeds, so a failure leaves the other watchers intact.
        size_t capacity = g_watcher_capacity ? g_watcher_capacity * 2 : 8;
        auto *grown = static_cast<_watcher_t *>(mem_realloc(g_watchers, capacity * sizeof(_watcher_t)));
        if (!grown) {
            return; // the player just gets no updates
        }
        g_watchers = grown;
        g_watcher_capacity = capacity;
    }
    _watcher_t &watcher = g_watchers[g_watcher_count++];
    memcpy(watcher.player, player, 16);
    watcher.dim = dim;
    watcher.x = x;
    watcher.y = y;
    watcher.z = z;
}

// ---- spilling

struct _sink_t {
    world_dim_t *record;
    int32_t x;
    int32_t y;
    int32_t z;
};

// Callback handed to a type's spill operation, called with an item name and a count. The name is
// turned into a numeric id first, because placing works on ids; a name that resolves to 0 cannot
// be placed, so the loss is logged.
void _spill_sink(const char *item_id, uint32_t count, void *user) {
    auto *sink = static_cast<_sink_t *>(user);
    uint16_t item = item_id ? items_id_get(item_id) : 0;
    if (item == 0) {
        logger_log(LOG_WARN, _TAG, "Spilled %u of unknown item '%s' at (%d,%d,%d); lost", count, item_id ? item_id : "",
                   sink->x, sink->y, sink->z);
        return;
    }
    _item_place_overflow_locked(sink->record, sink->x, sink->y, sink->z, item, count);
}

// ---- multiblocks

bool _probe(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *probe) {
    auto *record = static_cast<world_dim_t *>(user);
    if (!_resident(record, x, y, z)) {
        return false;
    }
    probe->empty = 1;
    probe->full = 1;
    probe->solid = 1;
    probe->block_count = 0;
    cell_word_t word = chunk_store_block_get(record->store, x, y, z);
    uint16_t block = cell_word_block(word);
    uint8_t phase = cell_word_phase(word);
    if (dimension_is_empty(record->dim, block, phase)) {
        probe->full = 0;
    } else {
        probe->empty = 0;
        // No bounds check is needed here because block_count is still 0. The word's own block
        // takes the first place and the strata below are appended after it, so the same block may
        // be listed twice.
        probe->blocks[probe->block_count++] = block;
        if (phase != CELL_PHASE_SOLID) {
            probe->solid = 0;
        }
    }
    uint8_t shape = cell_word_shape(word);
    if (shape != 0) {
        // A shaped cell is full only if its shape covers 16 units. It returns here, so fill and
        // strata are not consulted for it.
        if (shapes_units(shape) != 16) {
            probe->full = 0;
        }
        return true;
    }
    const block_def_t *def = blocks_def_by_id(block);
    if (!def || def->kind != 0) {
        return true;
    }
    uint8_t fill = static_cast<uint8_t>(word >> CELL_WORD_FILL_SHIFT);
    chunk_strata_t strata;
    bool has_strata = chunk_store_strata_get(record->store, x, y, z, &strata) && strata.count > 0;
    if (!has_strata) {
        // Without strata, a fill of 0 counts as a whole block just as 255 does. A fill of 128, for
        // example, clears full.
        if (fill != 0 && fill != 255) {
            probe->full = 0;
        }
        return true;
    }
    // An empty layer means a gap, so it clears full but adds no block. Blocks past
    // MULTIBLOCK_PROBE_BLOCKS_MAX are not listed, yet their phase still counts towards solid.
    for (uint8_t i = 0; i < strata.count && i < CELL_STRATA_MAX; ++i) {
        const cell_stratum_t &stratum = strata.strata[i];
        if (dimension_is_empty(record->dim, stratum.block, stratum.phase)) {
            probe->full = 0;
            continue;
        }
        probe->empty = 0;
        if (probe->block_count < MULTIBLOCK_PROBE_BLOCKS_MAX) {
            probe->blocks[probe->block_count++] = stratum.block;
        }
        if (stratum.phase != CELL_PHASE_SOLID) {
            probe->solid = 0;
        }
    }
    uint8_t last = strata.count > CELL_STRATA_MAX ? CELL_STRATA_MAX : strata.count;
    // The layers must reach the top of the cell. Two solid layers with tops 100 and 255 leave full
    // set, while tops 100 and 200 clear it. The clamp above keeps the index inside the array, and
    // strata.count is known to be above 0 here.
    if (strata.strata[last - 1].top != 255) {
        probe->full = 0;
    }
    return true;
}

void _reason_set(char *reason, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Accepts a null buffer or size 0, so callers that want no explanation can pass none. Longer texts
// are cut to the buffer and stay terminated, as vsnprintf guarantees.
void _reason_set(char *reason, size_t size, const char *format, ...) {
    if (!reason || size == 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(reason, size, format, args);
    va_end(args);
}

// Turns the matcher's mismatch into text for logs and scripts. The checks run from the least known
// to the most: no pattern at all, then a cell that is not loaded, then a cell that was read and
// holds the wrong thing. The cell is read again here, as the mismatch carries what was wanted but
// not what is there.
void _mismatch_reason(world_dim_t *record, const char *master_id, const multiblock_mismatch_t &mismatch, char *reason,
                      size_t size) {
    if (!mismatch.pattern) {
        _reason_set(reason, size, "no pattern names '%s' as its master", master_id);
        return;
    }
    if (mismatch.unavailable) {
        _reason_set(reason, size, "%s: (%d,%d,%d) is not loaded", mismatch.pattern, mismatch.x, mismatch.y, mismatch.z);
        return;
    }
    block_read_t read;
    memset(&read, 0, sizeof(read));
    _block_read_locked(record, mismatch.x, mismatch.y, mismatch.z, &read);
    const char *holds = _block_id(read.block);
    if (mismatch.kind == MULTIBLOCK_KIND_EMPTY) {
        _reason_set(reason, size, "%s: (%d,%d,%d) must be empty, holds %s", mismatch.pattern, mismatch.x, mismatch.y,
                    mismatch.z, holds);
        return;
    }
    // An absent, empty or "*" block name in the pattern accepts any solid block. The result is
    // text such as "(4,10,7) must be any solid block (full cell), holds ? (fill 0, shape 0, 0
    // layers)", preceded by the pattern's name.
    const char *wanted =
        mismatch.block && mismatch.block[0] && strcmp(mismatch.block, "*") != 0 ? mismatch.block : "any solid block";
    _reason_set(reason, size, "%s: (%d,%d,%d) must be %s%s, holds %s (fill %u, shape %u, %u layers)", mismatch.pattern,
                mismatch.x, mismatch.y, mismatch.z, wanted, mismatch.fill ? " (full cell)" : "", holds, read.fill,
                read.shape, read.strata_count);
}

// Runs the entity's multiblock callback and marks it changed.
void _multiblock_notify(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint8_t formed) {
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    if (!entity) {
        return;
    }
    reclaim_read_scope_t section;
    const block_entity_type_t *type = _type_of(entity);
    if (type && type->ops.multiblock) {
        block_entity_ctx_t ctx{record->dim, x, y, z, 0.0f};
        type->ops.multiblock(type, entity->payload, &ctx, formed);
    }
    chunk_store_block_entity_touch(record->store, x, y, z);
}

// ---- uses and actions

uint32_t _use_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, const char *item_id, uint32_t count,
                     const char *const *tools, uint8_t tool_count, uint8_t *handled) {
    *handled = 0;
    if (!_load(record, x, y, z)) {
        return 0;
    }
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    if (!entity) {
        return 0;
    }
    // A member has no behaviour of its own, so the use goes to its master. x, y and z are
    // overwritten as well, so the context, the touch and the view updates below concern the
    // master's cell. The master's chunk may be a different one and has to be loaded too.
    if (_is_member(entity) && entity->pattern_id) {
        x = entity->master_x;
        y = entity->master_y;
        z = entity->master_z;
        if (!_load(record, x, y, z) || !(entity = _entity(record, x, y, z))) {
            return 0;
        }
    }
    reclaim_read_scope_t section;
    const block_entity_type_t *type = _type_of(entity);
    if (!type || !type->ops.use) {
        return 0;
    }
    block_entity_ctx_t ctx{record->dim, x, y, z, 0.0f};
    // The request carries the interned name and not the caller's pointer, which in _open is a
    // local array that ends with the call.
    block_entity_use_request_t request{intern_get(item_id), count, tools, tool_count};
    uint32_t consumed = 0;
    if (!type->ops.use(type, entity->payload, &ctx, &request, &consumed)) {
        return 0;
    }
    // Type code sets this number, so it is limited to what was offered: an answer of 12 for 10
    // offered items becomes 10.
    if (consumed > count) {
        consumed = count;
    }
    chunk_store_block_entity_touch(record->store, x, y, z);
    _block_entity_changed(record, x, y, z);
    *handled = 1;
    return consumed;
}

// A named action; player null for none (hand 255).
bool _action_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, const uint8_t *player, uint8_t hand,
                    const char *name, const char *argument, block_entity_action_result_t *give_out) {
    if (!_load(record, x, y, z)) {
        return false;
    }
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    if (!entity) {
        return false;
    }
    if (_is_member(entity) && entity->pattern_id) {
        x = entity->master_x;
        y = entity->master_y;
        z = entity->master_z;
        if (!_load(record, x, y, z) || !(entity = _entity(record, x, y, z))) {
            return false;
        }
    }
    block_entity_action_result_t give = {};
    {
        reclaim_read_scope_t section;
        const block_entity_type_t *type = _type_of(entity);
        if (!type || !type->ops.action) {
            return false;
        }
        block_entity_action_request_t request = {};
        request.action = name;
        request.argument = argument ? argument : "";
        request.hand = player ? hand : 255;
        char held[BLOCK_ENTITY_ITEM_ID_MAX + 1] = "";
        uint32_t held_count = 0;
        // The starting value means no limit from the hand, and it stays for an empty hand or when
        // there is no player. With 40 held of an item that stacks to 64 it becomes 24; with a full
        // or overfull stack it becomes 0, without the unsigned subtraction wrapping.
        request.hand_space = 0xFFFFFFFFu;
        if (player &&
            players_slot_item_get(player, hand == 1 ? _RIGHT_HAND : _LEFT_HAND, held, sizeof(held), &held_count) &&
            held[0] && held_count > 0) {
            uint16_t stack = _stack_size(held);
            request.hand_space = held_count < stack ? stack - held_count : 0;
        } else {
            held[0] = '\0';
            held_count = 0;
        }
        request.held_item_id = held;
        request.held_count = held_count;
        block_entity_ctx_t ctx{record->dim, x, y, z, 0.0f};
        if (!type->ops.action(type, entity->payload, &ctx, &request, &give)) {
            return false;
        }
    }
    chunk_store_block_entity_touch(record->store, x, y, z);
    _block_entity_changed(record, x, y, z);
    // Type code filled this array, so it is terminated here before being used as a string.
    give.item_id[sizeof(give.item_id) - 1] = '\0';
    if (give.count > 0 && give.item_id[0]) {
        uint16_t item = items_id_get(give.item_id);
        if (item == 0) {
            logger_log(LOG_WARN, _TAG, "Entity at (%d,%d,%d) gave %u of unknown item '%s'; lost", x, y, z, give.count,
                       give.item_id);
        } else {
            // The player's inventory comes first and the remainder goes into the world at the
            // entity's cell. For 10 given with room for 7, rest is 3 and the inventory is sent;
            // with room for none, rest stays 10 and no inventory packet is needed. Without a
            // player the whole amount is placed in the world.
            uint32_t rest = give.count;
            if (player) {
                rest = players_inventory_add(player, give.item_id, give.count);
                if (rest < give.count) {
                    server_inventory_send(player);
                }
            }
            if (rest > 0) {
                _item_place_overflow_locked(record, x, y, z, item, rest);
            }
        }
    }
    if (give_out) {
        *give_out = give;
    }
    return true;
}

// ---- container slot moves

void _container_move(world_dim_t *record, const uint8_t player[16], const packet_block_entity_interact_t *body) {
    chunk_block_entity_t *entity = _entity(record, body->x, body->y, body->z);
    if (!entity || !entity->type_id || strcmp(entity->type_id, _CONTAINER_ID) != 0) {
        return;
    }
    reclaim_read_scope_t section;
    if (!_type_of(entity)) {
        return;
    }
    // The cast relies on the type name compared above: a base:container payload is a
    // block_container_t. The slot number comes from the packet, so it is checked against
    // slot_count before it is used as an index.
    auto *container = static_cast<block_container_t *>(entity->payload);
    if (!container || body->slot >= container->slot_count) {
        return;
    }
    block_container_slot_t &slot = container->slots[body->slot];
    const char *hand = body->flag == 1 ? _RIGHT_HAND : _LEFT_HAND;
    char held[BLOCK_ENTITY_ITEM_ID_MAX + 1] = "";
    uint32_t held_count = 0;
    if (!players_slot_item_get(player, hand, held, sizeof(held), &held_count) || !held[0]) {
        held[0] = '\0';
        held_count = 0;
    }
    // A count of 0 in the packet asks for as much as fits. It becomes the largest value so that
    // the minimum taken below ignores it.
    uint32_t asked = body->count ? body->count : UINT32_MAX;
    if (body->op == PACKET_ENTITY_TAKE) {
        // A hand holding a different item cannot take, since one hand holds one kind of item.
        if (!slot.item_id || slot.count == 0 || (held_count > 0 && strcmp(held, slot.item_id) != 0)) {
            return;
        }
        uint32_t stack = _stack_size(slot.item_id);
        // With 50 in the slot, 20 of the same item in hand and a stack size of 64, room is 44. The
        // hand ends at 64 and the slot keeps 6.
        uint32_t room = held_count < stack ? stack - held_count : 0;
        uint32_t amount = room < slot.count ? room : slot.count;
        amount = amount < asked ? amount : asked;
        if (amount == 0 || !players_slot_set(player, hand, slot.item_id, held_count + amount)) {
            return;
        }
        slot.count -= amount;
        if (slot.count == 0) {
            // An emptied slot loses its item name as well, so a different item can be put in
            // later.
            slot.item_id = nullptr;
        }
    } else {
        // The caller passes TAKE and PUT alone, so this branch is the put. A slot that has a name
        // but a count of 0 counts as free and accepts another item.
        if (held_count == 0 || (slot.item_id && slot.count > 0 && strcmp(slot.item_id, held) != 0)) {
            return;
        }
        uint32_t stack = _stack_size(held);
        uint32_t in_slot = slot.item_id ? slot.count : 0;
        // With 60 in the slot, 10 held and a stack size of 64, room is 4, so 4 move and 6 stay in
        // the hand.
        uint32_t room = in_slot < stack ? stack - in_slot : 0;
        uint32_t amount = room < held_count ? room : held_count;
        amount = amount < asked ? amount : asked;
        // The slot keeps this pointer after the function returns, so it must be the interned name
        // and not the local held buffer. It is fetched before the inventory is changed, so that a
        // failure here costs the player nothing.
        const char *item = intern_get(held);
        if (amount == 0 || !item || !players_inventory_consume(player, hand, amount)) {
            return;
        }
        slot.item_id = item;
        slot.count = in_slot + amount;
    }
    chunk_store_block_entity_touch(record->store, body->x, body->y, body->z);
    _block_entity_changed(record, body->x, body->y, body->z);
    server_inventory_send(player);
}

// ---- opening

void _open(world_dim_t *record, const uint8_t player[16], const packet_block_entity_interact_t *body) {
    int32_t x = body->x;
    int32_t y = body->y;
    int32_t z = body->z;
    uint8_t hand = body->flag == 1 ? 1 : 0;
    const char *hand_slot = hand == 1 ? _RIGHT_HAND : _LEFT_HAND;
    char held[BLOCK_ENTITY_ITEM_ID_MAX + 1] = "";
    uint32_t held_count = 0;
    if (!players_slot_item_get(player, hand_slot, held, sizeof(held), &held_count) || !held[0] || held_count == 0) {
        held[0] = '\0';
        held_count = 0;
    }
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    char entity_id[BLOCK_ENTITY_ITEM_ID_MAX + 1];
    // The name is copied for the log lines because the use below may change or remove the entity
    // it belongs to.
    string_copy(entity_id, entity && entity->type_id ? entity->type_id : "none", sizeof(entity_id));
    if (held[0]) {
        reclaim_read_scope_t section;
        const item_def_t *def = items_def_get(held);
        if (def) {
            uint8_t handled = 0;
            uint32_t consumed = _use_locked(record, x, y, z, held, held_count, def->components.tools,
                                            def->components.tool_count, &handled);
            // _use_locked reports the amount but leaves the inventory alone, so the items are
            // taken from the same hand here. The inventory is sent only if that succeeded.
            if (consumed > 0 && players_inventory_consume(player, hand_slot, consumed)) {
                server_inventory_send(player);
            }
            if (handled) {
                logger_log(LOG_DEBUG, _TAG, "Block entity E at (%d,%d,%d): hand %u holds '%s' x%u, entity %s -> %s", x,
                           y, z, hand, held, held_count, entity_id, "use");
                return;
            }
        }
    }
    int32_t vx = x;
    int32_t vy = y;
    int32_t vz = z;
    // Looked up again, as the use attempt ran type code and the earlier pointer may no longer be
    // valid.
    entity = _entity(record, x, y, z);
    if (entity && _is_member(entity) && entity->pattern_id) {
        vx = entity->master_x;
        vy = entity->master_y;
        vz = entity->master_z;
        _load(record, vx, vy, vz);
    } else if (entity && !entity->pattern_id) {
        reclaim_read_scope_t section;
        const char *block_id = _block_id(cell_word_block(chunk_store_block_get(record->store, x, y, z)));
        if (multiblocks_master_is(block_id)) {
            char reason[256];
            // reason stays empty when the attempt ended for a cause that has no text, such as a
            // failed allocation, and then nothing is logged. Opening goes on whether or not the
            // multiblock forms.
            if (!_multiblock_try_form(record, x, y, z, reason, sizeof(reason)) && reason[0]) {
                logger_log(LOG_INFO, _TAG, "Multiblock at (%d,%d,%d) does not form: %s", x, y, z, reason);
            }
        }
    }
    logger_log(LOG_DEBUG, _TAG, "Block entity E at (%d,%d,%d): hand %u holds '%s' x%u, entity %s -> %s", x, y, z, hand,
               held[0] ? held : "-", held_count, entity_id, "open");
    // The watch is registered before the view is sent, and on the same cell. _block_entity_changed
    // compares cells exactly, so watching a member's own cell would miss the master's updates.
    _watcher_add(player, record->dim, vx, vy, vz);
    _view_send(record, vx, vy, vz, player);
}

} // namespace

// ---- internal operations (world lock held) ------------------------------------------------------------------------

void _block_entity_changed(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    for (size_t i = 0; i < g_watcher_count; ++i) {
        const _watcher_t &watcher = g_watchers[i];
        if (watcher.dim == record->dim && watcher.x == x && watcher.y == y && watcher.z == z) {
            // The id is copied so that the send holds no pointer into g_watchers, an array that
            // can be moved by a reallocation or reordered by a drop.
            uint8_t player[16];
            memcpy(player, watcher.player, 16);
            _view_send(record, x, y, z, player);
        }
    }
}

// Sets or clears the multiblock bit in the cell's word. An empty cell, or one whose bit already
// has the wanted value, is left alone, so repeated calls cause no dirty chunk and no packet. With
// broadcast false the store is still updated but no block update is sent.
void _multiblock_flag_set(world_dim_t *record, int32_t x, int32_t y, int32_t z, bool on, bool broadcast) {
    cell_word_t word = chunk_store_block_get(record->store, x, y, z);
    if (cell_word_block(word) == 0 || cell_word_multiblock(word) == on) {
        return;
    }
    if (!chunk_store_block_set(record->store, x, y, z, cell_word_with_multiblock(word, on))) {
        return;
    }
    chunk_store_touch(record->store, x, y, z);
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    if (broadcast) {
        cell_dynamics_t dynamics;
        // The block update carries the cell's temperature difference too, so the current one is
        // read back; a cell without dynamics has 0.
        float delta = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) ? dynamics.temperature_delta : 0.0f;
        _block_update_broadcast(record, x, y, z, delta);
    }
}

// Dissolves the multiblock whose master is in this cell. Does nothing for a member, an empty cell
// or an unformed master, so calling it twice is harmless.
void _multiblock_unform(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    chunk_block_entity_t *master = _entity(record, x, y, z);
    if (!master || _is_member(master) || !master->pattern_id) {
        return;
    }
    // The pattern and rotation are saved because the fields are cleared at once, while both are
    // still needed to find the member cells and to tell the clients. Clearing first also means
    // that a nested call for the same master returns at the check above.
    const char *pattern = master->pattern_id;
    uint8_t rotation = master->rotation;
    master->pattern_id = nullptr;
    master->rotation = 0;
    master->state = 0;
    master->master_x = 0;
    master->master_y = 0;
    master->master_z = 0;
    chunk_store_block_entity_touch(record->store, x, y, z);
    auto *cells = static_cast<multiblock_cell_t *>(mem_alloc(sizeof(multiblock_cell_t) * WS_MULTIBLOCK_CLAIMS_MAX));
    // The members are not stored on the master; their cells are worked out again from the pattern,
    // rotation and position. If the list cannot be allocated, no member is released here, but the
    // master is unformed all the same. _multiblock_try_form later accepts such leftover members as
    // claimable.
    uint32_t count = cells ? multiblocks_cells_get(pattern, rotation, x, y, z, cells, WS_MULTIBLOCK_CLAIMS_MAX) : 0;
    size_t released = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const multiblock_cell_t &cell = cells[i];
        chunk_block_entity_t *member = _entity(record, cell.x, cell.y, cell.z);
        // The cell may since have lost its member or hold one that belongs to another master, so a
        // member is removed only if it names this master.
        if (member && _is_member(member) && _names_master(member, x, y, z)) {
            chunk_store_block_entity_remove(record->store, cell.x, cell.y, cell.z);
            _block_entity_changed(record, cell.x, cell.y, cell.z);
            ++released;
        }
    }
    mem_free(cells);
    logger_log(LOG_INFO, _TAG, "Multiblock '%s' at (%d,%d,%d) unformed, %zu member(s) released", pattern, x, y, z,
               released);
    _multiblock_state_broadcast(record, x, y, z, rotation, 0, 0, pattern);
    _multiblock_flag_set(record, x, y, z, false, true);
    // The callback runs after the members are gone and the bit is cleared, and before the final
    // update, so watchers get a view that includes whatever the callback changed.
    _multiblock_notify(record, x, y, z, 0);
    _block_entity_changed(record, x, y, z);
}

// Matches the patterns of the block in this cell, checks that the cells can be claimed, and only
// then writes. Until the master is marked nothing in the world changes, so each refusal before
// that point needs no undoing. On failure reason may stay empty, as some causes have no text.
bool _multiblock_try_form(world_dim_t *record, int32_t x, int32_t y, int32_t z, char *reason, size_t size) {
    if (reason && size) {
        reason[0] = '\0';
    }
    chunk_block_entity_t *master = _entity(record, x, y, z);
    if (!master) {
        _reason_set(reason, size, "the cell carries no block entity (not a master block)");
        return false;
    }
    // A member belongs to another master and a formed master needs no second match. Both return
    // false without a reason, so callers who treat an existing multiblock as success must test for
    // it beforehand.
    if (_is_member(master) || master->pattern_id) {
        return false;
    }
    reclaim_read_scope_t section;
    const block_def_t *def = blocks_def_by_id(cell_word_block(chunk_store_block_get(record->store, x, y, z)));
    if (!def || !def->id) {
        return false;
    }
    auto *claims = static_cast<multiblock_cell_t *>(mem_alloc(sizeof(multiblock_cell_t) * WS_MULTIBLOCK_CLAIMS_MAX));
    if (!claims) {
        return false;
    }
    const char *pattern = nullptr;
    uint8_t rotation = 0;
    multiblock_mismatch_t mismatch = {};
    uint32_t count = multiblocks_match(def->id, x, y, z, _probe, record, &pattern, &rotation, claims,
                                       WS_MULTIBLOCK_CLAIMS_MAX, &mismatch);
    // A match must claim at least one cell besides the master. The master's own cell cannot be
    // among the claims, because its entity is no member and the check below would refuse it.
    if (count == 0 || !pattern) {
        _mismatch_reason(record, def->id, mismatch, reason, size);
        mem_free(claims);
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const multiblock_cell_t &cell = claims[i];
        chunk_block_entity_t *held = _entity(record, cell.x, cell.y, cell.z);
        if (!held) {
            continue;
        }
        // An ordinary entity such as a container blocks the claim. A member blocks it only while
        // its master still stands or cannot be checked; a member left over from a dissolved
        // multiblock may be taken over.
        bool refuse = !_is_member(held);
        if (!refuse && held->pattern_id) {
            if (!_resident(record, held->master_x, held->master_y, held->master_z)) {
                // The owner's chunk is not resident, so its state is unknown. Refusing avoids
                // taking cells from a multiblock that may still be formed.
                refuse = true;
            } else {
                const chunk_block_entity_t *owner = _entity(record, held->master_x, held->master_y, held->master_z);
                // The owner counts as live if it is no member itself, carries the same pattern and
                // names its own cell as master. The patterns are compared as pointers, so both
                // sides must hold the same string, as they do when set below from one match.
                refuse = owner && !_is_member(owner) && owner->pattern_id == held->pattern_id &&
                         _names_master(owner, held->master_x, held->master_y, held->master_z);
            }
        }
        if (refuse) {
            _reason_set(reason, size, "%s: (%d,%d,%d) already carries '%s'", pattern, cell.x, cell.y, cell.z,
                        held->type_id ? held->type_id : "?");
            mem_free(claims);
            return false;
        }
    }
    master = _entity(record, x, y, z);
    // The master is marked before any member is created, because _multiblock_unform works only on
    // a master with a pattern. That makes it usable for the rollback if a claim fails halfway.
    master->pattern_id = pattern;
    master->rotation = rotation;
    master->state = 0;
    master->master_x = x;
    master->master_y = y;
    master->master_z = z;
    chunk_store_block_entity_touch(record->store, x, y, z);
    const block_entity_type_t *member_type = block_entity_type_by_id(block_entity_type_index(_MEMBER_ID));
    for (uint32_t i = 0; i < count; ++i) {
        const multiblock_cell_t &cell = claims[i];
        // Each claimed cell gets its own member entity with its own payload. A missing member type
        // leaves instance null and ends in the same rollback as a failed store.
        void *instance = member_type ? block_entity_instance_create(member_type, nullptr) : nullptr;
        bool stored = false;
        if (instance) {
            chunk_block_entity_t member = {};
            member.type_index = block_entity_type_index(_MEMBER_ID);
            member.type_id = member_type->id;
            member.pattern_id = pattern;
            member.rotation = rotation;
            member.master_x = x;
            member.master_y = y;
            member.master_z = z;
            member.payload = instance;
            stored = chunk_store_block_entity_put(record->store, cell.x, cell.y, cell.z, &member);
        }
        if (!stored) {
            logger_log(LOG_WARN, _TAG, "'%s' at (%d,%d,%d): could not claim (%d,%d,%d); unforming", pattern, x, y, z,
                       cell.x, cell.y, cell.z);
            // Releases the members stored so far: if the third of five claims fails, the first two
            // are removed and the master is cleared. The reason is written afterwards, while
            // pattern and cell are still at hand in local variables.
            _multiblock_unform(record, x, y, z);
            _reason_set(reason, size, "%s: could not claim (%d,%d,%d)", pattern, cell.x, cell.y, cell.z);
            mem_free(claims);
            return false;
        }
        _block_entity_changed(record, cell.x, cell.y, cell.z);
    }
    mem_free(claims);
    logger_log(LOG_INFO, _TAG, "Multiblock '%s' formed at (%d,%d,%d), rotation %u, %zu member(s)", pattern, x, y, z,
               rotation, static_cast<size_t>(count));
    // Same order as in _multiblock_unform: clients hear of the new state, the bit is set, the
    // callback runs, and the master's watchers get their view last.
    _multiblock_state_broadcast(record, x, y, z, rotation, 1, 0, pattern);
    _multiblock_flag_set(record, x, y, z, true, true);
    _multiblock_notify(record, x, y, z, 1);
    _block_entity_changed(record, x, y, z);
    return true;
}

// Brings the cell's entity into line with the block that is now there. A matching entity stays,
// anything else is removed, and a missing one is created from the block's definition. A chunk that
// is not resident is left as it is.
void _block_entity_sync(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    if (!_resident(record, x, y, z)) {
        return;
    }
    world_lock_mark_t mark;
    reclaim_read_scope_t section;
    cell_word_t word = chunk_store_block_get(record->store, x, y, z);
    const block_def_t *def = cell_word_block(word) ? blocks_def_by_id(cell_word_block(word)) : nullptr;
    const char *wanted = def ? def->block_entity_type : nullptr;
    // Members come from _multiblock_try_form alone. A block that names the member type as its own
    // is treated as having no entity, since a member without a master would be meaningless.
    if (wanted && strcmp(wanted, _MEMBER_ID) == 0) {
        wanted = nullptr;
    }
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    if (entity) {
        if (_is_member(entity)) {
            // The membership is copied first, since the entity is removed before it is used. A
            // member here means that a cell of the multiblock has changed, so its master unforms.
            // The code then goes on, because the new block may want an entity of its own.
            const char *pattern = entity->pattern_id;
            int32_t mx = entity->master_x;
            int32_t my = entity->master_y;
            int32_t mz = entity->master_z;
            chunk_store_block_entity_remove(record->store, x, y, z);
            _block_entity_changed(record, x, y, z);
            if (pattern && _resident(record, mx, my, mz)) {
                _multiblock_unform(record, mx, my, mz);
            }
        } else if (wanted && entity->type_id && strcmp(entity->type_id, wanted) == 0) {
            // The block still fits the entity, so its contents are kept. The cell's word may have
            // been written without the multiblock bit, which is put back here for a formed master;
            // no block update is sent for it.
            if (entity->pattern_id && _names_master(entity, x, y, z)) {
                _multiblock_flag_set(record, x, y, z, true, false);
            }
            return;
        } else {
            if (entity->pattern_id && _names_master(entity, x, y, z)) {
                // Unforming must come before the spill and the removal: it needs the master's
                // fields, and its callback works on the payload. The entity is then looked up
                // again because that callback ran in between.
                _multiblock_unform(record, x, y, z);
                entity = _entity(record, x, y, z);
                if (!entity) {
                    return;
                }
            }
            const block_entity_type_t *type = _type_of(entity);
            if (type) {
                // Contents are thrown out while the payload still exists. An opaque entity has no
                // type that could read its payload, so its contents cannot be spilled and the loss
                // is logged.
                if (type->ops.spill) {
                    _sink_t sink{record, x, y, z};
                    type->ops.spill(type, entity->payload, _spill_sink, &sink);
                }
            } else {
                logger_log(LOG_WARN, _TAG,
                           "Dropping an opaque '%s' block entity at (%d,%d,%d): its cell is no longer that block",
                           entity->type_id ? entity->type_id : "?", x, y, z);
            }
            chunk_store_block_entity_remove(record->store, x, y, z);
            _block_entity_changed(record, x, y, z);
        }
    }
    if (!wanted) {
        return;
    }
    uint16_t index = block_entity_type_index(wanted);
    const block_entity_type_t *type = index ? block_entity_type_by_id(index) : nullptr;
    if (!type) {
        logger_log_throttled(&g_unbound_throttle, 5000, LOG_WARN, _TAG,
                             "Block '%s' binds block entity type '%s', which no plugin provides",
                             def->id ? def->id : "?", wanted);
        return;
    }
    void *instance = block_entity_instance_create(type, def->block_entity_config);
    if (!instance) {
        return;
    }
    chunk_block_entity_t created = {};
    created.type_index = index;
    created.type_id = type->id;
    // Entities whose type has a tick operation start awake; the others start asleep, having
    // nothing to run.
    created.awake = type->ops.tick ? 1 : 0;
    created.payload = instance;
    if (!chunk_store_block_entity_put(record->store, x, y, z, &created)) {
        return;
    }
    _block_entity_changed(record, x, y, z);
    if (def->id && multiblocks_master_is(def->id)) {
        // A master block placed last completes its multiblock at once. The reason is not wanted
        // here, as an incomplete structure is normal at this point; _open tries again later and
        // logs why it fails.
        _multiblock_try_form(record, x, y, z, nullptr, 0);
    }
}

// Entry point for a player's interaction packet. It takes no lock itself, so the world lock must
// be held by the caller. Unknown operations are ignored, and so is any packet that arrives while
// the service is inactive or the dimension is unknown.
void _block_entity_interact_apply(const uint8_t player_uuid[16], uint16_t dim,
                                  const packet_block_entity_interact_t *body) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    if (!record || !player_uuid || !body) {
        return;
    }
    world_lock_mark_t mark;
    // Closing is dealt with before the load, as it needs nothing but the player's id and should
    // not bring in a chunk. The packet's cell is not compared: whatever the player is watching is
    // dropped.
    if (body->op == PACKET_ENTITY_CLOSE) {
        _watcher_drop(player_uuid);
        return;
    }
    if (!_load(record, body->x, body->y, body->z)) {
        return;
    }
    switch (body->op) {
    case PACKET_ENTITY_OPEN:
        _open(record, player_uuid, body);
        break;
    case PACKET_ENTITY_TAKE:
    case PACKET_ENTITY_PUT:
        _container_move(record, player_uuid, body);
        break;
    case PACKET_ENTITY_ACTION: {
        char action[sizeof(body->action) + 1];
        char argument[sizeof(body->argument) + 1];
        string_copy(action, body->action, sizeof(action));
        string_copy(argument, body->argument, sizeof(argument));
        if (!action[0]) {
            break;
        }
        // Any flag other than 1 means hand 0, the left one, as in _open and _container_move.
        uint8_t hand = body->flag == 1 ? 1 : 0;
        if (!_action_locked(record, body->x, body->y, body->z, player_uuid, hand, action, argument, nullptr)) {
            logger_log(LOG_DEBUG, _TAG, "Block entity action '%s' at (%d,%d,%d) not handled", action, body->x, body->y,
                       body->z);
        }
        break;
    }
    default:
        break;
    }
}

// Leaves the list empty but usable: with pointer and capacity reset, the next _watcher_add
// allocates again from 8 entries.
void _block_entity_watchers_free(void) {
    mem_free(g_watchers);
    g_watchers = nullptr;
    g_watcher_count = 0;
    g_watcher_capacity = 0;
}

// ---- public functions ---------------------------------------------------------------------------------------------

namespace {

// The record with the world lock taken and the cell's chunk resident; null (lock not held) otherwise.
world_dim_t *_public_begin(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *operation) {
    if (!g_service_active.load()) {
        return nullptr;
    }
    // A caller that already holds the lock, such as type code running inside a tick or a callback,
    // is turned away here instead of locking a second time. The world_service_sim_ functions below
    // serve such callers.
    if (world_service_lock_held()) {
        logger_log(LOG_ERROR, _TAG, "%s called with the world lock held; refused", operation);
        return nullptr;
    }
    _world_lock();
    // The service may have stopped while this thread waited for the lock, so the flag is read
    // again now that it is held.
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    if (!record || !_load(record, x, y, z)) {
        _world_unlock();
        return nullptr;
    }
    return record;
}

} // namespace

// Action without a player: the hand is 255 and the held item is empty. A known item that the
// entity gives is placed in the world before this returns, so give is a report, and a caller who
// places its contents again would double them.
bool world_service_block_entity_action(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *action,
                                       const char *argument, block_entity_action_result_t *give) {
    if (give) {
        memset(give, 0, sizeof(*give));
    }
    if (!action || !action[0]) {
        return false;
    }
    world_dim_t *record = _public_begin(dim, x, y, z, "world_service_block_entity_action");
    if (!record) {
        return false;
    }
    bool handled = _action_locked(record, x, y, z, nullptr, 255, action, argument, give);
    _world_unlock();
    return handled;
}

// Offers items on behalf of a script. The returned amount is what the entity consumed; the caller
// must remove it from wherever the items came from. Unknown items and a count of 0 are turned away
// before the lock is taken.
uint32_t world_service_block_entity_use(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                        uint32_t count, uint8_t *handled) {
    if (handled) {
        *handled = 0;
    }
    if (!item_id || count == 0 || items_id_get(item_id) == 0) {
        return 0;
    }
    world_dim_t *record = _public_begin(dim, x, y, z, "world_service_block_entity_use");
    if (!record) {
        return 0;
    }
    uint8_t took = 0;
    uint32_t consumed = 0;
    {
        // The tools array belongs to the item definition, so the scope has to last until
        // _use_locked has returned.
        reclaim_read_scope_t section;
        const item_def_t *def = items_def_get(item_id);
        consumed =
            def ? _use_locked(record, x, y, z, item_id, count, def->components.tools, def->components.tool_count, &took)
                : 0;
    }
    _world_unlock();
    if (handled) {
        *handled = took;
    }
    return consumed;
}

bool world_service_block_multiblock_form(uint16_t dim, int32_t x, int32_t y, int32_t z, char *reason, size_t size) {
    if (reason && size) {
        reason[0] = '\0';
    }
    world_dim_t *record = _public_begin(dim, x, y, z, "world_service_block_multiblock_form");
    if (!record) {
        return false;
    }
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    // A cell that is already part of a multiblock, as master or member, counts as success, with
    // reason left empty. _multiblock_try_form would return false for it.
    bool formed = entity && entity->pattern_id ? true : _multiblock_try_form(record, x, y, z, reason, size);
    _world_unlock();
    return formed;
}

// Returns the entity's view as JSON in memory that the caller owns and must free, or null if the
// cell has no entity. A member's cell gives the member's own view, as there is no step to the
// master here.
char *world_service_block_entity_view_alloc(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    world_dim_t *record = _public_begin(dim, x, y, z, "world_service_block_entity_view_alloc");
    if (!record) {
        return nullptr;
    }
    char *view = nullptr;
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    if (entity) {
        reclaim_read_scope_t section;
        const block_entity_type_t *type = _type_of(entity);
        if (type) {
            chunk_multiblock_ref_t membership = _membership(entity);
            view = block_entity_view_json_alloc(type, entity->payload, &membership, nullptr);
        } else {
            const char *id = entity->type_id ? entity->type_id : "";
            // The fixed text takes 25 characters and the terminator one more, so 32 extra bytes
            // are enough for a name of any length.
            size_t size = strlen(id) + 32;
            view = static_cast<char *>(mem_alloc(size));
            if (view) {
                snprintf(view, size, "{\"type\":\"%s\",\"opaque\":true}", id);
            }
        }
    }
    _world_unlock();
    return view;
}

// Applies JSON to the entity in exactly this cell. An opaque entity cannot take it, since no type
// is there to read the text. Storage and watchers are told only if the type accepted it.
bool world_service_block_entity_apply(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *json) {
    if (!json) {
        return false;
    }
    world_dim_t *record = _public_begin(dim, x, y, z, "world_service_block_entity_apply");
    if (!record) {
        return false;
    }
    bool applied = false;
    chunk_block_entity_t *entity = _entity(record, x, y, z);
    if (entity) {
        world_lock_mark_t mark;
        reclaim_read_scope_t section;
        const block_entity_type_t *type = _type_of(entity);
        applied = type && block_entity_apply_json(type, entity->payload, json, strlen(json));
    }
    if (applied) {
        chunk_store_block_entity_touch(record->store, x, y, z);
        _block_entity_changed(record, x, y, z);
    }
    _world_unlock();
    return applied;
}

// The world_service_sim_ functions take no lock, so the caller must already hold it, and they do
// not load the chunk. The pointer refers to the entity in the store and must not be kept once the
// lock is released or the entity may have been removed.
chunk_block_entity_t *world_service_sim_entity_get(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    return record ? _entity(record, x, y, z) : nullptr;
}

// For code that has changed an entity's payload directly: it marks the entity changed and
// refreshes the watchers. A wake of 0 leaves the awake flag as it is and does not put the entity
// to sleep.
bool world_service_sim_entity_touch(uint16_t dim, int32_t x, int32_t y, int32_t z, uint8_t wake) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    if (!record || !_entity(record, x, y, z)) {
        return false;
    }
    chunk_store_block_entity_touch(record->store, x, y, z);
    if (wake) {
        chunk_store_block_entity_awake_set(record->store, x, y, z, 1);
    }
    _block_entity_changed(record, x, y, z);
    return true;
}

// Changes the state number of a formed multiblock. The cell must be the master's own; a member's
// cell is refused and not redirected.
bool world_service_sim_multiblock_state_set(uint16_t dim, int32_t x, int32_t y, int32_t z, uint8_t state) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    chunk_block_entity_t *master = record ? _entity(record, x, y, z) : nullptr;
    if (!master || _is_member(master) || !master->pattern_id || !_names_master(master, x, y, z)) {
        return false;
    }
    // Setting the same state again succeeds without marking or sending anything, so a caller may
    // set it on every tick at no network cost.
    if (master->state == state) {
        return true;
    }
    master->state = state;
    chunk_store_block_entity_touch(record->store, x, y, z);
    _block_entity_changed(record, x, y, z);
    // Formed stays 1, so clients see a change of state within the same multiblock and not a new
    // one.
    _multiblock_state_broadcast(record, x, y, z, master->rotation, 1, state, master->pattern_id);
    return true;
}
