// World service: the edit queue. Players' block, layer and item-use edits, the server's own block and layer
// actions and its bulk item spawns become edit commands, queued on any thread and applied in order by the
// world tick under the world lock; and the settling of an edited cell that every edit shares.
#include "content/blocks.h"
#include "content/items.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/orient.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/reclaim.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/world_service_internal.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <cmath>
#include <cstring>
#include <vector>

// Producers wrap each request in a command and push it on one of two linked lists: the high one
// for block, layer and player commands, the low one for spawns, vented items and wet seams. The
// tick detaches each list whole, applies what it can and puts the rest back in front. An applied
// edit writes the chunk store and is then settled: heat, block entity, neighbours, dirty mark,
// broadcast. What a player must be sent gathers in use_results_t until _edit_results_hand_over
// delivers it. Nothing is accepted before _edit_queues_start or after _edit_queues_stop.
thread_mutex_t g_edit_queue_mutex = {PTHREAD_MUTEX_INITIALIZER};
// Written and tested with g_edit_queue_mutex held, so a push racing with the stop either lands in
// a list the stop then takes, or sees zero and frees its command. Testing it outside the mutex
// would let a command enter a list nobody empties.
std::atomic<uint8_t> g_edit_queue_ready{0};
edit_cmd_t *g_edit_hi_head = nullptr;
edit_cmd_t *g_edit_hi_tail = nullptr;
edit_cmd_t *g_edit_lo_head = nullptr;
edit_cmd_t *g_edit_lo_tail = nullptr;

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;
constexpr uint64_t _RESULTS_FIRST = 16;
constexpr float _TWO_PI = 6.2831853071795864f;

// One throttle for each message, so that a flood of one does not silence the other.
logger_throttle_t g_wait_throttle;
logger_throttle_t g_view_throttle;

// One list of commands with its tail.
struct _list_t {
    edit_cmd_t *head = nullptr;
    edit_cmd_t *tail = nullptr;
    // Overwrites cmd->next, so a caller walking another list must have read the following command
    // before pushing this one.
    void push(edit_cmd_t *cmd) {
        cmd->next = nullptr;
        if (tail) {
            tail->next = cmd;
        } else {
            head = cmd;
        }
        tail = cmd;
    }
};

void _list_free(edit_cmd_t *cmd) {
    while (cmd) {
        edit_cmd_t *next = cmd->next;
        _edit_cmd_free(cmd);
        cmd = next;
    }
}

// Whether the network callbacks may queue for the dimension: the chunk pool exists (the service has not
// begun to stop) and the dimension is one of the world's.
bool _callbacks_open(uint16_t dim) {
    thread_mutex_lock(&g_request_mutex);
    bool open = g_service.chunk_pool && dim < g_service.dim_count;
    thread_mutex_unlock(&g_request_mutex);
    return open;
}

// Doubles the array when it is full: 0, 16, 32, 64 and so on. The new block goes to its own
// pointer first, so that when memory runs out the old items, count and capacity stay valid; the
// result is then not stored and false comes back.
bool _results_add(use_results_t *results, const use_result_t &result) {
    if (results->count == results->capacity) {
        uint64_t capacity = results->capacity ? results->capacity * 2 : _RESULTS_FIRST;
        use_result_t *grown = static_cast<use_result_t *>(mem_realloc(results->items, capacity * sizeof(use_result_t)));
        if (!grown) {
            return false;
        }
        results->items = grown;
        results->capacity = capacity;
    }
    results->items[results->count++] = result;
    return true;
}

// Puts items back into the player's hands; what does not fit lies down around the cell, so that nothing a
// player paid is ever lost (world lock held).
void _refund(world_dim_t *record, const uint8_t player[16], const char *item_id, uint32_t count, int32_t x, int32_t y,
             int32_t z) {
    // A zero count is a normal call: _block_action_apply refunds without asking whether anything
    // was paid, and the item id may then be null.
    if (count == 0 || !item_id) {
        return;
    }
    // Example: 5 given back and room for 3 leaves a rest of 2, which is placed around the cell.
    // The item's number is looked up only when there is a rest, and an id that yields 0 places
    // nothing.
    uint32_t rest = players_inventory_add(player, item_id, count);
    uint16_t item = rest ? items_id_get(item_id) : 0;
    if (item) {
        _item_place_overflow_locked(record, x, y, z, item, rest);
    }
}

// Takes the cost of a placement from the player's hands now, under the world lock, so that the placement and
// its price are one step: false (with whatever was taken given back) when he does not hold enough.
bool _cost_take(world_dim_t *record, const uint8_t player[16], const char *item_id, uint32_t cost, int32_t x, int32_t y,
                int32_t z) {
    // The take can be partial. With a cost of 4 and 3 in hand, 3 are taken, found too few and
    // given back before the refusal.
    uint32_t taken = players_inventory_take(player, item_id, cost);
    if (taken < cost) {
        _refund(record, player, item_id, taken, x, y, z);
        return false;
    }
    return true;
}

// A result that only sends the player his inventory (after a cost was taken).
void _inventory_result(use_results_t *results, const edit_cmd_t *cmd, int32_t x, int32_t y, int32_t z) {
    // Zeroed first, so grant_count is 0: _edit_results_hand_over skips its grant loop and goes
    // straight to sending the inventory.
    use_result_t result = {};
    memcpy(result.player, cmd->player, 16);
    result.dim = cmd->dim;
    result.x = x;
    result.y = y;
    result.z = z;
    result.pending = 1;
    result.god = cmd->god;
    _results_add(results, result);
}

// The phase a block takes when placed at the cell's ambient temperature and pressure: 0 solid, 1 liquid, 2 gas.
uint8_t _ambient_phase(uint16_t block, int32_t x, int32_t y, int32_t z, float temperature, float pressure) {
    uint8_t phase = 0;
    physics_place_resolve(block, x, y, z, temperature, pressure, &phase);
    return phase;
}

// An edit can push gas out of its cell into another one. That second cell has changed too, so it
// is settled like the first and keeps the temperature offset it has.
void _settle_gas_cell(world_dim_t *record, const block_edit_result_t &result) {
    if (result.gas_moved) {
        _edit_settled(record, result.gas_x, result.gas_y, result.gas_z, 0.0f, false);
    }
}

// Returns whether the cell changed; on false _cmd_apply sends a player the cell as it stands. The
// order matters: every refusal that can be known beforehand comes before the payment, the payment
// before the write, and a write that changes nothing is paid back.
bool _block_action_apply(world_dim_t *record, const edit_cmd_t *cmd, use_results_t *results) {
    const packet_block_action_t &a = cmd->action.block;
    if (a.op > 1 || !_temperature_override_ok(a.temperature)) {
        return false; // a temperature no cell can hold refuses the edit before anything is paid
    }
    physics_params_t local;
    float ambient = 0.0f;
    float pressure = 0.0f;
    _cell_ambient(record, a.x, a.y, a.z, &local, &ambient, &pressure);
    uint8_t empty_phase = physics_empty_phase(&local, a.x, a.y, a.z);
    uint8_t op = a.op;
    const block_def_t *def = nullptr;
    uint8_t kind_phase = 0;
    if (op == 0) {
        def = blocks_def_by_id(a.block);
        if (!def) {
            return false;
        }
        // Judged at the ambient temperature even when the action brings its own. This phase only
        // decides what is allowed; the phase that is written is resolved again further down with
        // the override applied.
        kind_phase = _ambient_phase(a.block, a.x, a.y, a.z, ambient, pressure);
        if (kind_phase == 2) {
            op = 1; // a gas is never placed as a block: the cell is cleared instead
        }
    }
    // A gas placement has become op 1 by now, so one sent by a player is refused here as well,
    // before any cost is taken.
    if (op == 1) {
        if (cmd->has_player) {
            return false; // only the server breaks whole cells this way
        }
        block_edit_result_t cleared = block_edit_clear(record->store, a.x, a.y, a.z, record->empty_block, empty_phase);
        // Clearing a cell that does not change is neither settled nor broadcast.
        if (cleared.changed) {
            _edit_settled(record, a.x, a.y, a.z, 0.0f, false);
            _settle_gas_cell(record, cleared);
        }
        return cleared.changed != 0;
    }
    // A player places a whole cell of material as layers; only shaped pieces and modeled blocks (one solid
    // piece, sent without a shape) come as block actions. A liquid takes a shape only where allowed.
    if (cmd->has_player && kind_phase == 0 && a.shape == 0 && def->kind != BLOCK_KIND_MODELED) {
        return false;
    }
    if (kind_phase == 1 && a.shape != 0 && !def->allow_shaped) {
        return false;
    }
    uint32_t cost = 0;
    // The server, players with god set and blocks without an item id pay nothing, and cost stays
    // 0, which later means that there is nothing to refund and no inventory to send.
    if (cmd->has_player && !cmd->god && def->id) {
        cost = block_edit_place_cost(def, a.shape);
        // A price of zero refuses the placement instead of making it free. It is tested first, so
        // nothing has been taken at that point.
        if (cost == 0 || !_cost_take(record, cmd->player, def->id, cost, a.x, a.y, a.z)) {
            return false;
        }
    }
    // Zero stands for no temperature given, and the block is then resolved at the cell's ambient
    // one.
    bool override = a.temperature > 0.0f;
    float temperature = override ? a.temperature : ambient;
    uint8_t phase = 0;
    // The resolved block can differ from the one asked for, so the write and the broadcast to
    // other players use placed, not a.block. The price was reckoned from the block asked for, and
    // so is the refund.
    uint16_t placed = physics_place_resolve(a.block, a.x, a.y, a.z, temperature, pressure, &phase);
    block_edit_result_t set = block_edit_set(record->store, a.x, a.y, a.z, placed, a.shape, a.orientation, phase,
                                             a.extra, a.flag, record->empty_block, empty_phase);
    if (!set.changed) {
        _refund(record, cmd->player, def->id, cost, a.x, a.y, a.z);
        if (cost) {
            _inventory_result(results, cmd, a.x, a.y, a.z);
        }
        return false;
    }
    // Without an override _edit_settled ignores the temperature passed here and keeps the offset
    // already stored for the cell.
    _edit_settled(record, a.x, a.y, a.z, temperature, override);
    _settle_gas_cell(record, set);
    if (cmd->has_player) {
        _player_action(record, cmd->player, 0, a.x, a.y, a.z, placed);
        if (cost) {
            _inventory_result(results, cmd, a.x, a.y, a.z);
        }
    }
    return true;
}

// Op 0 sets one slot, op 1 clears one and op 2 fills the layers; a player may only send op 0. The
// result means the same as in _block_action_apply, and payment, write and refund follow the same
// order.
bool _layer_action_apply(world_dim_t *record, const edit_cmd_t *cmd, use_results_t *results) {
    const packet_layer_action_t &a = cmd->action.layer;
    if (a.op > 2 || (cmd->has_player && a.op != 0) || !_temperature_override_ok(a.temperature)) {
        return false;
    }
    const block_def_t *def = nullptr;
    // A clear names no block, so def stays null for op 1. Only op 0 can set a cost, so the refund
    // below never meets a null def.
    if (a.op != 1) {
        def = blocks_def_by_id(a.block);
        if (!def) {
            return false;
        }
    }
    physics_params_t local;
    float ambient = 0.0f;
    float pressure = 0.0f;
    _cell_ambient(record, a.x, a.y, a.z, &local, &ambient, &pressure);
    uint8_t empty_phase = physics_empty_phase(&local, a.x, a.y, a.z);
    uint32_t cost = 0;
    if (a.op == 0 && cmd->has_player && !cmd->god && def->id) {
        // A layer costs one item whatever the block, unlike a block action, whose price depends on
        // the shape.
        cost = 1;
        if (!_cost_take(record, cmd->player, def->id, cost, a.x, a.y, a.z)) {
            return false;
        }
    }
    bool override = a.temperature > 0.0f;
    float temperature = override ? a.temperature : ambient;
    uint8_t phase = 0;
    uint16_t placed = a.op == 1 ? 0 : physics_place_resolve(a.block, a.x, a.y, a.z, temperature, pressure, &phase);
    block_edit_result_t edit;
    if (a.op == 0) {
        edit = block_edit_layer_set(record->store, a.x, a.y, a.z, a.slot, placed, phase, a.flag, a.orientation,
                                    record->empty_block, empty_phase);
    } else if (a.op == 1) {
        edit = block_edit_layer_clear(record->store, a.x, a.y, a.z, a.slot, record->empty_block, empty_phase);
    } else {
        edit = block_edit_layers_fill(record->store, a.x, a.y, a.z, placed, phase, a.flag, record->empty_block,
                                      empty_phase);
    }
    if (!edit.changed) {
        if (cost) {
            _refund(record, cmd->player, def->id, cost, a.x, a.y, a.z);
            _inventory_result(results, cmd, a.x, a.y, a.z);
        }
        return false;
    }
    // A single new layer shares the cell with what was there, so its heat is mixed in by its share
    // of the heat capacity. A fill passes -1, which gives the whole cell the new temperature. A
    // clear adds no matter, so a temperature sent with it has no effect on the cell.
    if (override && a.op == 0) {
        _settled_seeded(record, a.x, a.y, a.z, physics_run_heat_capacity(placed, phase, 16), a.temperature);
    } else if (override && a.op == 2) {
        _settled_seeded(record, a.x, a.y, a.z, -1.0f, a.temperature);
    } else {
        _edit_settled(record, a.x, a.y, a.z, 0.0f, false);
    }
    _settle_gas_cell(record, edit);
    if (cmd->has_player) {
        _player_action(record, cmd->player, 0, a.x, a.y, a.z, placed);
        if (cost) {
            _inventory_result(results, cmd, a.x, a.y, a.z);
        }
    }
    return true;
}

// The position of the player as the networking last accepted it, when he is connected in the dimension.
const double *_player_position(const edit_cmd_t *cmd, const net_client_info_t *players, uint32_t count, double out[3]) {
    for (uint32_t i = 0; i < count; ++i) {
        // Both the id and the dimension must match: a player who has changed dimension since he
        // sent the command counts as absent.
        if (memcmp(players[i].player_uuid, cmd->player, 16) == 0 && players[i].dimension == cmd->dim) {
            out[0] = players[i].x;
            out[1] = players[i].y;
            out[2] = players[i].z;
            return out;
        }
    }
    return nullptr;
}

void _item_use_cmd_apply(world_dim_t *record, const edit_cmd_t *cmd, use_results_t *results,
                         const net_client_info_t *players, uint32_t player_count) {
    double where[3];
    // The connected player's position is preferred to the one stored in the command, as he may
    // have moved while it waited. Only a command with god set may fall back on the stored one.
    const double *position = _player_position(cmd, players, player_count, where);
    if (!position) {
        if (!cmd->god) {
            return; // no longer connected here: nothing to check his reach against
        }
        position = cmd->position;
    }
    use_result_t result = {};
    _item_use_apply(record, cmd->player, cmd->god, &cmd->action.use, position, &result);
    if (result.pending) {
        _results_add(results, result);
    }
}

void _worldgen_spawn_apply(world_dim_t *record, const edit_items_t &items) {
    // The seed comes from the cell alone, so the same cell gives the same turn however often it is
    // spawned. Casting through uint32_t keeps a negative coordinate from filling the high bits: -1
    // becomes 0xFFFFFFFF before the shift. Cell (1, 2, 3) gives 2^40 ^ 2^21 ^ 3.
    uint64_t seed = (static_cast<uint64_t>(static_cast<uint32_t>(items.x)) << 40) ^
                    (static_cast<uint64_t>(static_cast<uint32_t>(items.y)) << 20) ^
                    static_cast<uint64_t>(static_cast<uint32_t>(items.z));
    float r = rand_next_float(&seed);
    uint8_t orientation = orient_from_face(1, _TWO_PI * r);
    _cell_add(record, items.x, items.y, items.z, items.item, items.count, 255, 0.0f, orientation, false);
}

// A max_per_cell of 0 means no limit. Otherwise all stacks of this item in the cell are added up,
// and the sum only decides whether to place: with a limit of 8 and 8 held nothing happens, with 7
// held the whole count is handed on.
void _place_items_apply(world_dim_t *record, const edit_cmd_t *cmd) {
    const edit_items_t &items = cmd->action.items;
    if (cmd->max_per_cell > 0) {
        uint64_t held = 0;
        for (uint64_t i = 0; i < record->item_count; ++i) {
            const dropped_item_t &stack = record->items[i];
            if (stack.x == items.x && stack.y == items.y && stack.z == items.z && stack.item == items.item) {
                held += stack.count;
            }
        }
        if (held >= cmd->max_per_cell) {
            return;
        }
    }
    _item_place_overflow_locked(record, items.x, items.y, items.z, items.item, items.count);
}

void _cmd_apply(world_dim_t *record, const edit_cmd_t *cmd, use_results_t *results, const net_client_info_t *players,
                uint32_t player_count) {
    // Each kind reads only the part of action that its producer filled, the same part from which
    // _edit_cmd_cell takes the position. A new kind has to agree in all three places.
    switch (cmd->kind) {
    case EDIT_BLOCK_ACTION:
        // A player's edit that is refused sends him the cell as it is, so his client drops what it predicted.
        if (!_block_action_apply(record, cmd, results) && cmd->has_player) {
            _block_update_send(record, cmd->player, cmd->action.block.x, cmd->action.block.y, cmd->action.block.z);
        }
        break;
    case EDIT_LAYER_ACTION:
        if (!_layer_action_apply(record, cmd, results) && cmd->has_player) {
            _block_update_send(record, cmd->player, cmd->action.layer.x, cmd->action.layer.y, cmd->action.layer.z);
        }
        break;
    case EDIT_RESYNC:
        _block_update_send(record, cmd->player, cmd->action.block.x, cmd->action.block.y, cmd->action.block.z);
        break;
    case EDIT_ITEM_USE:
        _item_use_cmd_apply(record, cmd, results, players, player_count);
        break;
    case EDIT_WORLDGEN_SPAWN:
        _worldgen_spawn_apply(record, cmd->action.items);
        break;
    case EDIT_PLACE_ITEMS:
        _place_items_apply(record, cmd);
        break;
    // The items part holds only the chunk's first cell here, with item and count zero; it is
    // turned back into the chunk position.
    case EDIT_WET_SEAMS:
        _wet_seams_settle(record, chunk_pos_from_cell(cmd->action.items.x, cmd->action.items.y, cmd->action.items.z));
        break;
    default:
        break;
    }
}

// Walks one detached list. Commands whose chunk is not loaded, and every command once the budget is spent,
// are set aside in order and returned.
_list_t _list_apply(edit_cmd_t *head, uint64_t budget, bool limited, use_results_t *results,
                    const net_client_info_t *players, uint32_t player_count) {
    _list_t aside;
    for (edit_cmd_t *cmd = head; cmd;) {
        // Read now, because both ways out lose it: push overwrites next and the free releases the
        // command.
        edit_cmd_t *next = cmd->next;
        // Commands passed over for lack of budget keep their wait count, so a long low queue does
        // not bring them nearer to being dropped.
        if (limited && budget == 0) {
            aside.push(cmd);
            cmd = next;
            continue;
        }
        // Commands carry the dimension's number and not a pointer, so the record is looked up anew
        // each time; without one there is nothing left to edit.
        world_dim_t *record = _dim_get(cmd->dim);
        if (!record) {
            _edit_cmd_free(cmd);
            cmd = next;
            continue;
        }
        int32_t x = 0;
        int32_t y = 0;
        int32_t z = 0;
        _edit_cmd_cell(cmd, &x, &y, &z);
        chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
        if (!chunk_store_contains(record->store, pos)) {
            if (cmd->kind == EDIT_WET_SEAMS) {
                // The chunk went again before its faces were settled; it is settled when it comes back.
                _edit_cmd_free(cmd);
            } else if (cmd->kind == EDIT_RESYNC) {
                // A refused edit is answered only from a resident chunk: a client holds nothing of a chunk that is
                // not loaded, so there is no prediction to take back.
                _edit_cmd_free(cmd);
            } else if (cmd->wait >= WS_EDIT_WAIT_DROP) {
                logger_log(LOG_WARN, _TAG, "Dropping an edit whose chunk (%d, %d, %d) never generated", pos.x, pos.y,
                           pos.z);
                _edit_cmd_free(cmd);
            } else {
                // The test is for equality, so a command warns once, at the walk where its count
                // reaches the limit, and then waits on silently until the drop limit.
                if (++cmd->wait == WS_EDIT_WAIT_WARN) {
                    logger_log_throttled(&g_wait_throttle, 5000, LOG_WARN, _TAG,
                                         "An edit has waited %d ticks for chunk (%d, %d, %d) to load — chunk pool "
                                         "backlog: %zu",
                                         static_cast<int>(WS_EDIT_WAIT_WARN), pos.x, pos.y, pos.z,
                                         static_cast<size_t>(thread_pool_pending_get(g_service.chunk_pool)));
                }
                aside.push(cmd);
            }
            cmd = next;
            continue;
        }
        _cmd_apply(record, cmd, results, players, player_count);
        _edit_cmd_free(cmd);
        // The unlimited walk passes a budget of 0, and this guard keeps the unsigned count from
        // wrapping round.
        if (budget > 0) {
            --budget;
        }
        cmd = next;
    }
    return aside;
}

// Puts set-aside commands back at the front of their queue, ahead of what was queued meanwhile.
void _requeue_front(_list_t aside, edit_cmd_t **head, edit_cmd_t **tail) {
    if (!aside.head) {
        return;
    }
    thread_mutex_lock(&g_edit_queue_mutex);
    // The queues may have been closed while the list was out of them. The stop could not see these
    // commands, so they are freed here.
    if (!g_edit_queue_ready.load()) {
        thread_mutex_unlock(&g_edit_queue_mutex);
        _list_free(aside.head);
        return;
    }
    aside.tail->next = *head;
    *head = aside.head;
    // The tail is null only when nothing was pushed meanwhile; otherwise the last command pushed
    // remains the tail.
    if (!*tail) {
        *tail = aside.tail;
    }
    thread_mutex_unlock(&g_edit_queue_mutex);
}

// Empties the queue in one short hold of the mutex, so producers can go on pushing while the tick
// works through the detached commands.
edit_cmd_t *_detach(edit_cmd_t **head, edit_cmd_t **tail) {
    thread_mutex_lock(&g_edit_queue_mutex);
    edit_cmd_t *list = *head;
    *head = nullptr;
    *tail = nullptr;
    thread_mutex_unlock(&g_edit_queue_mutex);
    return list;
}

} // namespace

// Tells the other players what this one did; he is left out of the broadcast. Nothing is sent if
// the packet cannot be written into the buffer.
void _player_action(world_dim_t *record, const uint8_t player[16], uint8_t kind, int32_t x, int32_t y, int32_t z,
                    uint16_t index) {
    packet_player_action_t action = {};
    action.dimension = record->dim;
    action.kind = kind;
    action.x = x;
    action.y = y;
    action.z = z;
    action.index = index;
    uint8_t body[PACKET_PLAYER_ACTION_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    if (packet_player_action_write(&writer, &action)) {
        server_network_broadcast_reliable_except(g_service.network, player, PACKET_PLAYER_ACTION, body,
                                                 writer.position);
    }
}

// ---- commands -------------------------------------------------------------------------------------------------

edit_cmd_t *_edit_cmd_alloc(void) {
    return static_cast<edit_cmd_t *>(mem_calloc(1, sizeof(edit_cmd_t)));
}

// A null player makes it a server command: has_player stays 0 and god is set whatever the caller
// passed, so it pays nothing and skips the view check. The caller owns the result until it is
// pushed.
edit_cmd_t *_edit_cmd_new(edit_kind_t kind, uint16_t dim, const uint8_t player_uuid[16], uint8_t god) {
    edit_cmd_t *cmd = _edit_cmd_alloc();
    if (!cmd) {
        return nullptr;
    }
    cmd->kind = kind;
    cmd->dim = dim;
    if (player_uuid) {
        memcpy(cmd->player, player_uuid, 16);
        cmd->has_player = 1;
        cmd->god = god ? 1 : 0;
    } else {
        cmd->god = 1;
    }
    return cmd;
}

// The check for the server's own producers. It goes by the service's active flag and takes no
// request mutex, unlike _callbacks_open.
bool _service_dim_open(uint16_t dim) {
    return g_service_active.load() && dim < g_service.dim_count;
}

void _edit_cmd_free(edit_cmd_t *cmd) {
    mem_free(cmd);
}

void _edit_cmd_cell(const edit_cmd_t *cmd, int32_t *x, int32_t *y, int32_t *z) {
    switch (cmd->kind) {
    case EDIT_BLOCK_ACTION:
    case EDIT_RESYNC:
        *x = cmd->action.block.x;
        *y = cmd->action.block.y;
        *z = cmd->action.block.z;
        break;
    case EDIT_LAYER_ACTION:
        *x = cmd->action.layer.x;
        *y = cmd->action.layer.y;
        *z = cmd->action.layer.z;
        break;
    case EDIT_ITEM_USE:
        *x = cmd->action.use.x;
        *y = cmd->action.use.y;
        *z = cmd->action.use.z;
        break;
    default:
        *x = cmd->action.items.x;
        *y = cmd->action.items.y;
        *z = cmd->action.items.z;
        break;
    }
}

// Takes ownership in every case. The caller must not touch the command afterwards: it may have
// been freed because the queues are closed, or already applied and freed by the tick. A null
// command is ignored.
void _edit_queue_push(edit_cmd_t *cmd, bool high) {
    if (!cmd) {
        return;
    }
    cmd->next = nullptr;
    thread_mutex_lock(&g_edit_queue_mutex);
    if (!g_edit_queue_ready.load()) {
        thread_mutex_unlock(&g_edit_queue_mutex);
        _edit_cmd_free(cmd);
        return;
    }
    edit_cmd_t **head = high ? &g_edit_hi_head : &g_edit_lo_head;
    edit_cmd_t **tail = high ? &g_edit_hi_tail : &g_edit_lo_tail;
    if (*tail) {
        (*tail)->next = cmd;
    } else {
        *head = cmd;
    }
    *tail = cmd;
    thread_mutex_unlock(&g_edit_queue_mutex);
}

// The way in for the server's block and layer actions as well as for players' commands. It reads
// the cell at once, so the command must not be null, and then owns it like _edit_queue_push.
void _edit_queue_player(edit_cmd_t *cmd) {
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    _edit_cmd_cell(cmd, &x, &y, &z);
    const chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
    // A player's packet never loads or generates a chunk he could not ask for himself: whatever it names
    // beyond his view is answered with nothing.
    if (cmd->has_player && !_player_view_holds(cmd->player, cmd->dim, x, y, z)) {
        logger_log_throttled(&g_view_throttle, 5000, LOG_DEBUG, _TAG,
                             "Dropping a player's edit at (%d,%d,%d) dim %u: not within %d chunks of him in his "
                             "dimension, or past the world's edge",
                             x, y, z, cmd->dim, WS_REQUEST_RANGE);
        _edit_cmd_free(cmd);
        return;
    }
    // The chunk is asked for before the command is queued, and the command waits in the queue
    // until it is there. A resync asks for nothing, since it is dropped anyway when its chunk is
    // not loaded.
    if (cmd->kind != EDIT_RESYNC) {
        _dim_chunk_ensure(cmd->dim, pos);
    }
    _edit_queue_push(cmd, true);
}

void _edit_queues_start(void) {
    thread_mutex_lock(&g_edit_queue_mutex);
    g_edit_queue_ready.store(1);
    thread_mutex_unlock(&g_edit_queue_mutex);
}

// Closing and detaching happen in one hold of the mutex, so no push can slip in between; the
// freeing is done after it is released. A list the tick has detached at that moment is not seen
// here and is freed by _requeue_front.
void _edit_queues_stop(void) {
    thread_mutex_lock(&g_edit_queue_mutex);
    g_edit_queue_ready.store(0);
    edit_cmd_t *hi = g_edit_hi_head;
    edit_cmd_t *lo = g_edit_lo_head;
    g_edit_hi_head = g_edit_hi_tail = nullptr;
    g_edit_lo_head = g_edit_lo_tail = nullptr;
    thread_mutex_unlock(&g_edit_queue_mutex);
    _list_free(hi);
    _list_free(lo);
}

// ---- producers ------------------------------------------------------------------------------------------------

void world_service_block_action(const uint8_t player_uuid[16], uint16_t dim, const packet_block_action_t *action,
                                uint8_t god) {
    // The null test guards more than the copy: _edit_cmd_new takes a null player for the server
    // and would grant the command its rights.
    if (!player_uuid || !action || !_callbacks_open(dim)) {
        return;
    }
    if (edit_cmd_t *cmd = _edit_cmd_new(EDIT_BLOCK_ACTION, dim, player_uuid, god)) {
        cmd->action.block = *action;
        _edit_queue_player(cmd);
    }
}

void world_service_layer_action(const uint8_t player_uuid[16], uint16_t dim, const packet_layer_action_t *action,
                                uint8_t god) {
    if (!player_uuid || !action || !_callbacks_open(dim)) {
        return;
    }
    if (edit_cmd_t *cmd = _edit_cmd_new(EDIT_LAYER_ACTION, dim, player_uuid, god)) {
        cmd->action.layer = *action;
        _edit_queue_player(cmd);
    }
}

void world_service_cell_resync(const uint8_t player_uuid[16], uint16_t dim, int32_t x, int32_t y, int32_t z) {
    if (!player_uuid || !_callbacks_open(dim)) {
        return;
    }
    // Only the cell is filled in; the rest of the block action stays zero and is not read for this
    // kind. God is 0, as nothing is paid or checked for reach.
    if (edit_cmd_t *cmd = _edit_cmd_new(EDIT_RESYNC, dim, player_uuid, 0)) {
        cmd->action.block.x = x;
        cmd->action.block.y = y;
        cmd->action.block.z = z;
        _edit_queue_player(cmd);
    }
}

// Returns as soon as the command is queued. The cell changes later, when the tick reaches it, so a
// caller cannot read the new block right after this call.
void world_service_block_action_sync(uint16_t dim, const packet_block_action_t *action) {
    if (!action || !_service_dim_open(dim)) {
        return;
    }
    if (edit_cmd_t *cmd = _edit_cmd_new(EDIT_BLOCK_ACTION, dim, nullptr, 1)) {
        cmd->action.block = *action;
        _edit_queue_player(cmd);
    }
}

void world_service_layer_action_sync(uint16_t dim, const packet_layer_action_t *action) {
    if (!action || !_service_dim_open(dim)) {
        return;
    }
    if (edit_cmd_t *cmd = _edit_cmd_new(EDIT_LAYER_ACTION, dim, nullptr, 1)) {
        cmd->action.layer = *action;
        _edit_queue_player(cmd);
    }
}

void _edit_queue_worldgen_spawns(world_dim_t *record, const worldgen_item_spawns_t *spawns) {
    if (!record || !spawns) {
        return;
    }
    for (uint32_t i = 0; i < spawns->count; ++i) {
        const worldgen_item_spawn_t &spawn = spawns->items[i];
        // Tested before the cast to unsigned, where a count of -1 would turn into 4294967295
        // items.
        if (spawn.item == 0 || spawn.count <= 0) {
            continue;
        }
        edit_cmd_t *cmd = _edit_cmd_alloc();
        if (!cmd) {
            // Out of memory ends the loop; the spawns queued so far stay queued.
            return;
        }
        cmd->kind = EDIT_WORLDGEN_SPAWN;
        cmd->dim = record->dim;
        cmd->god = 1;
        cmd->action.items = edit_items_t{spawn.x, spawn.y, spawn.z, spawn.item, static_cast<uint32_t>(spawn.count)};
        // The low queue spreads a large batch over several ticks, so that it does not hold up
        // players' edits. No chunk is asked for here; a spawn waits for its own like other
        // commands.
        _edit_queue_push(cmd, false);
    }
}

void _edit_queue_wet_seams(world_dim_t *record, chunk_pos_t pos) {
    if (!record) {
        return;
    }
    edit_cmd_t *cmd = _edit_cmd_alloc();
    if (!cmd) {
        return;
    }
    cmd->kind = EDIT_WET_SEAMS;
    cmd->dim = record->dim;
    cmd->god = 1;
    // Stores the chunk as its first cell, since commands are placed by cell. Chunk (2, -1, 0)
    // becomes (2 * CHUNK_SIZE, -CHUNK_SIZE, 0), which chunk_pos_from_cell turns back into the same
    // chunk.
    cmd->action.items = edit_items_t{pos.x * CHUNK_SIZE, pos.y * CHUNK_SIZE, pos.z * CHUNK_SIZE, 0, 0};
    _edit_queue_push(cmd, false);
}

// Called back by the physics with a vent_ctx_t as user. It queues the items instead of placing
// them on the spot, and keeps only the dimension's number, so the context need not outlive the
// call.
void _physics_on_action_item(void *user, const char *item_id, int32_t count, int32_t x, int32_t y, int32_t z,
                             uint16_t max_per_cell) {
    const vent_ctx_t *vent = static_cast<const vent_ctx_t *>(user);
    uint16_t item = items_id_get(item_id);
    if (!vent || item == 0 || count <= 0) {
        return;
    }
    edit_cmd_t *cmd = _edit_cmd_alloc();
    if (!cmd) {
        return;
    }
    cmd->kind = EDIT_PLACE_ITEMS;
    cmd->dim = vent->dim;
    cmd->god = 1;
    cmd->action.items = edit_items_t{x, y, z, item, static_cast<uint32_t>(count)};
    cmd->max_per_cell = max_per_cell;
    _edit_queue_push(cmd, false);
}

// ---- applying -------------------------------------------------------------------------------------------------

void _edit_queues_apply(use_results_t *results, const net_client_info_t *players, uint32_t player_count) {
    // Held over both walks, because the block definitions looked up while applying are used
    // through plain pointers.
    reclaim_read_scope_t section;
    edit_cmd_t *hi = _detach(&g_edit_hi_head, &g_edit_hi_tail);
    // The budget of 0 is ignored because limited is false: every high command whose chunk is
    // loaded is applied in this tick, and all of them before the first low one.
    _list_t hi_aside = _list_apply(hi, 0, false, results, players, player_count);
    _requeue_front(hi_aside, &g_edit_hi_head, &g_edit_hi_tail);
    edit_cmd_t *lo = _detach(&g_edit_lo_head, &g_edit_lo_tail);
    _list_t lo_aside = _list_apply(lo, WS_EDIT_LO_BUDGET, true, results, players, player_count);
    _requeue_front(lo_aside, &g_edit_lo_head, &g_edit_lo_tail);
}

// Takes g_edit_mutex itself for items that do not fit, so the caller must not hold it. Afterwards
// the list is empty and can be filled again.
void _edit_results_hand_over(use_results_t *results) {
    for (uint64_t i = 0; i < results->count; ++i) {
        const use_result_t &result = results->items[i];
        for (uint8_t g = 0; g < result.grant_count; ++g) {
            const use_grant_t &grant = result.grants[g];
            uint32_t rest = players_inventory_add(result.player, grant.item, grant.count);
            // What a god player cannot carry is let go; for anyone else the rest is laid down
            // around the cell.
            if (rest == 0 || result.god) {
                continue;
            }
            thread_mutex_lock(&g_edit_mutex);
            // The service may have stopped since the edit was applied, so the flag is tested and
            // the dimension looked up again under the lock. That is why a result carries a number
            // and not a record.
            world_dim_t *record = g_service_active.load() ? _dim_get(result.dim) : nullptr;
            uint16_t item = items_id_get(grant.item);
            if (record && item) {
                _item_place_overflow_locked(record, result.x, result.y, result.z, item, rest);
            }
            thread_mutex_unlock(&g_edit_mutex);
        }
        server_inventory_send(result.player);
    }
    mem_free(results->items);
    results->items = nullptr;
    results->count = 0;
    results->capacity = 0;
}

// ---- settling -------------------------------------------------------------------------------------------------

void _cell_ambient(world_dim_t *record, int32_t x, int32_t y, int32_t z, physics_params_t *local, float *temperature,
                   float *pressure) {
    physics_params_at(&record->params, x, z, local);
    physics_ambient(local, x, y, z, temperature, pressure);
}

// The common last step of an edit, to be called after the block has been written, as it reads the
// cell back. With absolute set, temperature becomes the cell's new temperature; otherwise it is
// ignored and the old offset stays, or 0 if there was none.
void _edit_settled(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature, bool absolute) {
    physics_params_t local;
    float ambient = 0.0f;
    _cell_ambient(record, x, y, z, &local, &ambient, nullptr);
    cell_dynamics_t dynamics;
    bool has = chunk_store_dynamics_get(record->store, x, y, z, &dynamics);
    // Heat is stored as an offset from ambient: 350 in a cell with an ambient 290 is kept as 60.
    float delta = absolute ? temperature - ambient : (has ? dynamics.temperature_delta : 0.0f);
    if (cell_word_block(chunk_store_block_get(record->store, x, y, z)) != 0) {
        chunk_store_dynamics_set(record->store, x, y, z, delta, has ? dynamics.second_thermal : 0.0f);
    } else {
        // A cell with no main block keeps no heat record.
        chunk_store_dynamics_clear(record->store, x, y, z);
    }
    _block_entity_sync(record, x, y, z);
    _edit_propagate(record, x, y, z);
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    // Sent last, so that clients get the cell as the entity sync and the propagation have left it.
    _block_update_broadcast(record, x, y, z, delta);
}

// Gives q_new worth of the cell's heat capacity the temperature t_new and lets the rest keep its
// old offset. Example: ambient 290, old offset 0, total 10, q_new 4, t_new 340 gives (6 * 0 + 4 *
// 50) / 10 = 20, so the cell settles at 310. A negative q_new means the whole cell.
void _settled_seeded(world_dim_t *record, int32_t x, int32_t y, int32_t z, float q_new, float t_new) {
    physics_params_t local;
    float ambient = 0.0f;
    _cell_ambient(record, x, y, z, &local, &ambient, nullptr);
    float total = physics_cell_matter_heat_capacity(record->store, &local, x, y, z);
    // Capped at the total, as otherwise the old matter would enter the average with a negative
    // weight.
    float q = q_new < 0.0f ? total : std::fmin(total, q_new);
    cell_dynamics_t dynamics;
    float d_old = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) ? dynamics.temperature_delta : 0.0f;
    float d_new = t_new - ambient;
    // A cell without heat capacity has nothing to average over, and dividing by it is avoided by
    // taking the new offset as it is.
    float d = total > 0.0f ? ((total - q) * d_old + q * d_new) / total : d_new;
    _edit_settled(record, x, y, z, ambient + d, true);
}

void _edit_propagate(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    static const int32_t offsets[6][3] = {{0, -1, 0}, {0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}};
    for (const auto &o : offsets) {
        int32_t nx = x + o[0];
        int32_t ny = y + o[1];
        int32_t nz = z + o[2];
        if (cell_word_block(chunk_store_block_get(record->store, nx, ny, nz)) == 0) {
            continue;
        }
        cell_dynamics_t dynamics;
        bool has = chunk_store_dynamics_get(record->store, nx, ny, nz, &dynamics);
        // Writes back the values the neighbour already has; the point is to wake it for the
        // kinetic and thermal steps, so that it reacts to the changed cell.
        chunk_store_dynamics_wake(record->store, nx, ny, nz, has ? dynamics.temperature_delta : 0.0f,
                                  has ? dynamics.second_thermal : 0.0f, CELL_TIER_KINETIC | CELL_TIER_THERMAL);
    }
    physics_params_t local;
    physics_params_at(&record->params, x, z, &local);
    physics_cell_wet_spread(record->store, &local, x, y, z, _fire_on_change, record);
    _items_drop_above(record, x, y, z);
}

namespace {

// Whether a palette entry's main block or one of its strata has the simulation flag.
bool _entry_has(const cell_desc_t &desc, uint16_t flag) {
    if (blocks_sim_flags(cell_word_block(desc.word)) & flag) {
        return true;
    }
    // Bounded by the array's size as well as by the count, so a count that is too large cannot
    // read past the strata.
    for (uint8_t i = 0; i < desc.strata_count && i < CELL_STRATA_MAX; ++i) {
        if (blocks_sim_flags(desc.strata[i].block) & flag) {
            return true;
        }
    }
    return false;
}

// Per palette entry of the chunk: whether it has the flag; false for all when no entry has it.
bool _palette_flags(const chunk_t *chunk, uint16_t flag, std::vector<uint8_t> *out) {
    const uint16_t entries = chunk_palette_count(chunk);
    out->assign(entries, 0);
    bool any = false;
    for (uint16_t i = 0; i < entries; ++i) {
        cell_desc_t desc;
        if (chunk_palette_at(chunk, i, &desc) && _entry_has(desc, flag)) {
            (*out)[i] = 1;
            any = true;
        }
    }
    return any;
}

bool _cell_flagged(const chunk_t *chunk, const std::vector<uint8_t> &flags, int32_t lx, int32_t ly, int32_t lz) {
    const uint16_t entry = chunk_cell_palette_index(chunk, cell_index_from_local(lx, ly, lz));
    return entry < flags.size() && flags[entry] != 0;
}

// A cell that may let wetness through to the cell below it (the wet spread checks its shape or kind).
bool _cell_solid(const chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz) {
    const cell_word_t word = chunk_block_get(chunk, lx, ly, lz);
    return cell_word_block(word) != 0 && cell_word_phase(word) == CELL_PHASE_SOLID;
}

// Spreads the wetting liquids at the bottom of the upper chunk into the chunk below, where a cell there can take
// it: a liquid in the lowest layer wets the cell below it (and the one under that through a permeable cell), one in
// the layer above reaches down through a permeable lowest cell. Cells within the upper chunk were seeded by the
// generator; the wet spread finds them as they should be.
uint32_t _wet_seam_settle(world_dim_t *record, chunk_pos_t upper) {
    chunk_t *chunk = chunk_store_get(record->store, upper);
    chunk_t *below = chunk_store_get(record->store, chunk_pos_t{upper.x, upper.y - 1, upper.z});
    std::vector<uint8_t> wetting, takes;
    if (!chunk || !below || !_palette_flags(chunk, BLOCK_SIM_WETTING, &wetting)) {
        return 0;
    }
    // The answer is not needed: even when nothing below can get wet itself, a solid cell there may
    // pass the wetness on, so the columns must still be walked.
    _palette_flags(below, BLOCK_SIM_CAN_GET_WET, &takes);
    physics_params_t local;
    physics_params_at_region(&record->params, upper.x * CHUNK_SIZE, upper.z * CHUNK_SIZE, CHUNK_SIZE, &local);
    uint32_t wetted = 0;
    // Puts a counter beside the context that _physics_on_change expects, so that one user pointer
    // serves both. The callback adds one and forwards the change unaltered.
    struct _count_ctx_t {
        change_ctx_t change;
        uint32_t *wetted;
    } context{{g_service.network, record}, &wetted};
    const physics_change_fn on_change = [](void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float delta,
                                           uint32_t burning, uint32_t kinds) {
        _count_ctx_t *counted = static_cast<_count_ctx_t *>(user);
        *counted->wetted += 1;
        _physics_on_change(&counted->change, x, y, z, word, delta, burning, kinds);
    };
    for (int32_t lz = 0; lz < CHUNK_SIZE; ++lz) {
        for (int32_t lx = 0; lx < CHUNK_SIZE; ++lx) {
            // Under water over water, or over air, there is nothing to wet: most columns end here.
            if (!_cell_flagged(below, takes, lx, CHUNK_SIZE - 1, lz) && !_cell_solid(below, lx, CHUNK_SIZE - 1, lz)) {
                continue;
            }
            for (int32_t ly = 1; ly >= 0; --ly) {
                // A liquid in the second layer counts only if the cell beneath it is solid, since
                // it has to pass through that cell to reach the seam.
                if (!_cell_flagged(chunk, wetting, lx, ly, lz) || (ly == 1 && !_cell_solid(chunk, lx, 0, lz))) {
                    continue;
                }
                physics_cell_wet_spread(record->store, &local, upper.x * CHUNK_SIZE + lx, upper.y * CHUNK_SIZE + ly,
                                        upper.z * CHUNK_SIZE + lz, on_change, &context);
            }
        }
    }
    return wetted;
}

} // namespace

uint32_t _wet_seams_settle(world_dim_t *record, chunk_pos_t pos) {
    if (!record) {
        return 0;
    }
    reclaim_read_scope_t read; // the block flags and definitions read by the wet spread
    // The chunk has two seams: one with the chunk above, where it is the lower half, and one with
    // the chunk below. A seam whose other chunk is absent gives 0, so whichever of two neighbours
    // is settled second does the work.
    return _wet_seam_settle(record, chunk_pos_t{pos.x, pos.y + 1, pos.z}) + _wet_seam_settle(record, pos);
}

// Expects the record itself as user, where _physics_on_change is given a change_ctx_t. Both arrive
// as void pointers, so the compiler will not notice a mix-up.
void _fire_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t, float temperature_delta, uint32_t,
                     uint32_t) {
    world_dim_t *record = static_cast<world_dim_t *>(user);
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    _block_update_broadcast(record, x, y, z, temperature_delta);
}
