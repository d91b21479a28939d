// The use controller: what the player can do to the crosshair target with the held item (pick up a dropped item,
// open a block entity, break, use, craft, god-break), the chosen entry per hand, timed actions and cooldowns, the
// prediction of what a use takes out of a cell, and the block-entity window that follows an open request.
#include "client/input.h"
#include "console/assets.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "world/block_edit.h"
#include "world/cell.h"
#include "world/chunk_store.h"
#include "world/dimension.h"
#include "world/physics_params.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";
constexpr const char *_PICKUP = "base:actions.pickup";
constexpr const char *_GOD_BREAK = "base:actions.god_break";
constexpr const char *_OPEN = "base:actions.open";
constexpr const char *_ICON_PICKUP = "base:textures/ui/actions/pickup";
constexpr const char *_ICON_USE = "base:textures/ui/actions/use";
constexpr const char *_ICON_BREAK = "base:textures/ui/actions/break";
constexpr const char *_FALLBACK_WINDOW = "base:ui/entity_fallback";
// Zero is the kind of a value-initialised _target_t, so a frame in which neither target query
// succeeds needs no extra marking.
constexpr uint8_t _TARGET_NONE = 0, _TARGET_BLOCK = 1, _TARGET_ITEM = 3;
// Goes into packet_item_use_t::action where a registry index would otherwise stand.
constexpr uint16_t _GOD_BREAK_ACTION = 0xFFFF;
// Summed frame times stand for the held seconds; a hold of exactly the duration must not miss by a rounding.
constexpr float _PROGRESS_EPSILON = 1e-4f;

r_play_t &_play(void) {
    return g_renderer.play;
}

// Fills entries and actions in step, so one index addresses both arrays. Once R_USE_ENTRIES_MAX is
// reached further entries are dropped and the callers carry on, which makes the order of the adds
// a priority order.
bool _entry_add(const r_use_entry_t &entry, const action_def_t *action) {
    r_play_t &play = _play();
    if (play.count >= R_USE_ENTRIES_MAX) {
        return false;
    }
    play.entries[play.count] = entry;
    play.actions[play.count] = action;
    play.count += 1;
    return true;
}

// Built-in entries have a null action, so code walking play.actions must test the pointer before
// reading through it.
void _builtin_add(uint8_t kind, uint8_t selectable, const char *label, const char *icon) {
    r_use_entry_t entry{};
    entry.kind = kind;
    entry.selectable = selectable;
    entry.id = label; // a static text: the same pointer every frame
    entry.icon = icon;
    entry.label = label;
    _entry_add(entry, nullptr);
}

// Adds an action in reach of the target. A null action is skipped, and god mode lifts the range
// limit.
void _action_add(const action_def_t *action, float distance) {
    if (!action) {
        return;
    }
    if (!g_renderer.godmode) {
        // A base_range of zero or less selects the default range. A distance equal to the range
        // still passes.
        const float range = action->base_range > 0.0f ? action->base_range : R_USE_DEFAULT_RANGE;
        if (distance > range) {
            return;
        }
    }
    r_use_entry_t entry{};
    entry.kind = R_USE_ACTION;
    // Consuming actions are kept off the wheel; _item_use_try gives the first non-selectable entry
    // to the primary button.
    entry.selectable = action->consume ? 0 : 1;
    entry.id = action->id;
    entry.icon = action->icon ? action->icon : _ICON_USE;
    entry.label = action->name_key;
    entry.duration = action->base_duration;
    entry.cooldown = action->base_cooldown;
    _entry_add(entry, action);
}

// Ids are compared as pointers, not as text, so an id must keep the same address between frames.
// The slot found may already have run out; the caller compares ready_ms with the current time.
r_use_cooldown_t *_cooldown_find(const char *id) {
    for (r_use_cooldown_t &slot : _play().cooldowns) {
        if (slot.id == id && id) {
            return &slot;
        }
    }
    return nullptr;
}

// The first slot holding the id or free, else the one that is ready first (the lowest index on ties).
void _cooldown_set(const char *id, uint64_t now, float cooldown) {
    r_use_cooldown_t *slots = _play().cooldowns;
    r_use_cooldown_t *chosen = nullptr;
    for (uint32_t i = 0; i < R_USE_COOLDOWNS && !chosen; ++i) {
        if (slots[i].id == id || !slots[i].id) {
            chosen = &slots[i];
        }
    }
    if (!chosen) {
        chosen = &slots[0];
        for (uint32_t i = 1; i < R_USE_COOLDOWNS; ++i) {
            if (slots[i].ready_ms < chosen->ready_ms) {
                chosen = &slots[i];
            }
        }
    }
    chosen->id = id;
    // Rounding matters because 0.35f lies slightly below 0.35: cutting off 349.99999 would give
    // 349 ms, while llround gives 350.
    chosen->ready_ms = now + static_cast<uint64_t>(std::llround(static_cast<double>(cooldown) * 1000.0));
    chosen->cooldown = cooldown;
}

// ---- block-entity windows

void _window_request_end(void) {
    _play().window_request_ms = 0;
}

// The window a view names: n:ui/m for a "type" of n:m whose asset exists, else the fallback.
void _window_from_view(const char *text) {
    char key[160] = "";
    json_document_t document = json_document_make();
    // Text that fails the depth check is not parsed. The document then stays a null value, so the
    // object test below fails and the fallback window is tried.
    if (json_depth_ok(text, strlen(text), nullptr)) {
        document.Parse(text);
    }
    if (!document.HasParseError() && document.IsObject()) {
        const auto type = document.FindMember("type");
        if (type != document.MemberEnd() && type->value.IsString()) {
            const char *id = type->value.GetString();
            const char *colon = strchr(id, ':');
            // Needs exactly one colon with text on both sides. "base:chest" becomes
            // "base:ui/chest", while ":chest", "base:" and "a:b:c" leave the key empty and lead to
            // the fallback.
            if (colon && colon != id && colon[1] && strchr(colon + 1, ':') == nullptr) {
                snprintf(key, sizeof(key), "%.*s:ui/%s", static_cast<int>(colon - id), id, colon + 1);
            }
        }
    }
    const r_play_env_t *env = r_play_env();
    // snprintf cuts a long key at 159 characters, so refusing 150 and more also refuses any key
    // that was cut.
    if (key[0] && strlen(key) < 150 && assets_json_get(key)) {
        env->window_open(key);
        return;
    }
    if (!assets_json_get(_FALLBACK_WINDOW)) {
        if (!_play().fallback_warned) {
            _play().fallback_warned = 1;
            logger_log(LOG_WARN, _TAG, "Block entity window '%s' not found; no window opened", _FALLBACK_WINDOW);
        }
        return;
    }
    env->window_open(_FALLBACK_WINDOW);
}

// Polls once per frame for the answer to _open_request. A generation other than the recorded one
// means the view has changed: text opens a window and an empty view ends the wait. If the
// generation changed but there is neither text nor the empty flag, the request stays pending until
// it times out.
void _window_pending(client_network_t *network, uint64_t now) {
    r_play_t &play = _play();
    if (!play.window_request_ms) {
        return;
    }
    uint32_t generation = 0;
    bool empty = false;
    // The copy belongs to this function and is freed below whichever branch ran.
    char *text = r_play_env()->block_entity_view_copy(network, &generation, &empty);
    if (generation != play.window_generation) {
        if (text) {
            _window_from_view(text);
            _window_request_end();
        } else if (empty) {
            _window_request_end(); // the server closed the view
        }
    }
    mem_free(text);
    // Gives up after the wait time, so a view that arrives later no longer opens a window.
    if (play.window_request_ms && now - play.window_request_ms > R_USE_WINDOW_WAIT_MS) {
        _window_request_end();
    }
}

// ---- entries

struct _target_t {
    uint8_t kind;
    lookat_block_event_t block;
    lookat_item_event_t item;
    r_use_aim_t aim;
    uint8_t opens;      // the cell holds a block entity or belongs to a multiblock
    uint8_t multiblock; // it belongs to a multiblock
    client_network_multiblock_t member;
};

// Carries the conditions an action is matched against. state_known separates a real phase 0 from a
// target that has no phase, such as a dropped item.
action_context_t _context(const item_def_t *held, uint8_t phase, bool phase_known) {
    action_context_t context{};
    context.held_item = held;
    context.state = phase;
    context.state_known = phase_known ? 1 : 0;
    return context;
}

// Builds the list for a dropped item: pickup first, then crafts from the stacks lying together,
// then uses of the item itself. It expects an empty list, since pickup has to land at index 0.
void _entries_item_target(const _target_t &target, const item_def_t *held) {
    _builtin_add(R_USE_PICKUP, 0, _PICKUP, _ICON_PICKUP);
    action_craft_stack_t stacks[ACTIONS_CRAFT_STACKS_MAX];
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_renderer.item_count && n < ACTIONS_CRAFT_STACKS_MAX; ++i) {
        const packet_item_spawn_t &it = g_renderer.items[i];
        // Collects the stacks that share the aimed item's cell and dimension, so a craft can use
        // several of them. Stacks beyond ACTIONS_CRAFT_STACKS_MAX are left out of the match.
        if (it.dimension == g_renderer.dimension && it.x == target.item.x && it.y == target.item.y &&
            it.z == target.item.z) {
            stacks[n++] = {it.item, it.count};
        }
    }
    const action_context_t context = _context(held, 0, false);
    const action_def_t *found[R_USE_ENTRIES_MAX];
    const uint32_t crafts = n ? actions_craft_match_all(stacks, n, &context, found, R_USE_ENTRIES_MAX) : 0;
    for (uint32_t i = 0; i < crafts; ++i) {
        _action_add(found[i], target.item.distance);
    }
    const uint32_t uses =
        actions_item_match_all(ACTION_TYPE_USING, target.item.item, &context, found, R_USE_ENTRIES_MAX);
    for (uint32_t i = 0; i < uses; ++i) {
        _action_add(found[i], target.item.distance);
    }
    // An item's actions are chosen with "use" and the wheel.
    for (uint32_t i = 1; i < _play().count; ++i) {
        _play().entries[i].selectable = 1;
    }
}

// Builds the list for a block: open, breaking actions for modeled blocks, using actions, then
// god-break where it applies. Open comes first and is selectable, so it is the default choice when
// the hand remembers no other listed entry.
void _entries_block_target(const _target_t &target, const item_def_t *held) {
    const r_use_aim_t &aim = target.aim;
    if (target.opens) {
        _builtin_add(R_USE_OPEN, 1, _OPEN, _ICON_USE);
    }
    // An empty cell has no block to match actions against, but it can still offer open and, in god
    // mode, god-break.
    if (aim.aimed_block == 0 || dimension_is_empty(g_renderer.dimension, aim.aimed_block, aim.aimed_phase)) {
        if (g_renderer.godmode) {
            _builtin_add(R_USE_GOD_BREAK, 0, _GOD_BREAK, _ICON_BREAK);
        }
        return;
    }
    const action_context_t context = _context(held, aim.aimed_phase, true);
    const action_def_t *found[R_USE_ENTRIES_MAX];
    // Entries before this index, such as open, are left alone by the gas filter below.
    const uint32_t first = _play().count;
    if (aim.modeled && !aim.layered) {
        const uint32_t n =
            actions_block_match_all(ACTION_TYPE_BREAKING, aim.aimed_block, &context, found, R_USE_ENTRIES_MAX);
        for (uint32_t i = 0; i < n; ++i) {
            _action_add(found[i], target.block.distance);
        }
    }
    const uint32_t n = actions_block_match_all(ACTION_TYPE_USING, aim.aimed_block, &context, found, R_USE_ENTRIES_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        _action_add(found[i], target.block.distance);
    }
    if (aim.gas) {
        // A gas is only looked at, never taken.
        r_play_t &play = _play();
        // Compacts both arrays in place, keeping their indices in step. With first = 1 and entries
        // 1 to 3 of which 2 consumes, entry 3 moves to index 2 and count drops from 4 to 3.
        uint32_t kept = first;
        for (uint32_t i = first; i < play.count; ++i) {
            if (!play.actions[i] || !play.actions[i]->consume) {
                play.entries[kept] = play.entries[i];
                play.actions[kept] = play.actions[i];
                kept += 1;
            }
        }
        play.count = static_cast<uint8_t>(kept);
    }
    if (g_renderer.godmode) {
        // The primary button takes the first non-selectable entry, so god-break is added when no
        // consuming action holds that place. An empty list counts as all selectable.
        bool all_selectable = true;
        for (uint32_t i = 0; i < _play().count; ++i) {
            all_selectable = all_selectable && _play().entries[i].selectable;
        }
        if (all_selectable) {
            _builtin_add(R_USE_GOD_BREAK, 0, _GOD_BREAK, _ICON_BREAK);
        }
    }
}

// ---- firing

// Empties slots from the top down that the filter takes, until units slots changed; true when one did.
template <typename Fn>
bool _slots_from_top(chunk_store_t *store, const lookat_block_event_t &t, const r_use_aim_t &aim, uint32_t units,
                     Fn &&edit_slot) {
    bool changed = false;
    uint32_t done = 0;
    // Slots are numbered from 1 while slot_blocks starts at 0. Empty and refused slots do not use
    // up units: with units = 2, slots 16 to 10 empty and 9 refused by the filter, slots 8 and 7
    // are changed.
    for (int32_t slot = 16; slot >= 1 && done < units; --slot) {
        const uint16_t b = aim.slot_blocks[slot - 1];
        if (b == 0 || dimension_is_empty(g_renderer.dimension, b, aim.slot_phases[slot - 1])) {
            continue;
        }
        if (edit_slot(store, t, static_cast<uint8_t>(slot), b)) {
            changed = true;
            done += 1;
        }
    }
    return changed;
}

// Sends the use to the server, then makes the same kind of edit in the local store without waiting
// for an answer. Early returns all lie before the lock; from there each path runs on to
// _prediction_end.
void _fire_block(client_network_t *network, const _target_t &target, uint8_t index) {
    const r_play_env_t *env = r_play_env();
    chunk_store_t *store = env->store_get(network);
    if (!store) {
        return;
    }
    const r_use_entry_t &entry = _play().entries[index];
    const action_def_t *action = _play().actions[index];
    const bool god_break = entry.kind == R_USE_GOD_BREAK;
    int32_t action_index = 0;
    if (!god_break) {
        action_index = actions_def_index(action);
        if (action_index < 0) {
            return; // no longer in the registry
        }
    }
    const lookat_block_event_t &t = target.block;
    const uint8_t shape = g_renderer.hand == 1 ? g_renderer.shape_right : g_renderer.shape_left;
    const uint16_t empty = g_renderer.dim.empty_block;
    chunk_store_edit_lock(store);
    // The aim is resolved again under this lock, because the store may have changed since the
    // entries were built. The packet and the prediction thus work from one reading of the cell.
    r_use_aim_t aim{};
    _use_aim_resolve(store, &t, &aim);
    packet_item_use_t use{};
    use.x = t.x;
    use.y = t.y;
    use.z = t.z;
    use.face = t.face;
    use.hand = g_renderer.hand;
    use.shape = shape;
    // The slot is 1 to 16 for a layer, and 0 for a whole block or when no layer was found.
    use.flag = aim.slot;
    use.action = god_break ? _GOD_BREAK_ACTION : static_cast<uint16_t>(action_index);
    env->item_use_send(network, &use);

    float temperature = 0.0f, pressure = 0.0f;
    uint8_t empty_phase = 0;
    _ambient_at(t.x, t.y, t.z, &temperature, &pressure, &empty_phase);
    const bool aimed_empty =
        aim.aimed_block == 0 || dimension_is_empty(g_renderer.dimension, aim.aimed_block, aim.aimed_phase);
    bool changed = false;
    // Has the signature _slots_from_top expects and reports whether the cell really changed, so an
    // edit without effect does not count as a unit.
    const auto clear_slot = [&](chunk_store_t *s, const lookat_block_event_t &c, uint8_t slot, uint16_t) {
        return block_edit_layer_clear(s, c.x, c.y, c.z, slot, empty, empty_phase).changed != 0;
    };
    // A cell without layers is cleared whole. In a layered cell shape 0 takes the aimed layer, and
    // another shape takes shapes_units(shape) layers from the top.
    if (god_break) {
        if (!aim.layered) {
            if (!aimed_empty) {
                changed = block_edit_clear(store, t.x, t.y, t.z, empty, empty_phase).changed != 0;
            }
        } else if (shape == 0) {
            if (aim.slot && aim.aimed_block) {
                changed = block_edit_layer_clear(store, t.x, t.y, t.z, aim.slot, empty, empty_phase).changed != 0;
            }
        } else {
            changed = _slots_from_top(store, t, aim, shapes_units(shape), clear_slot);
        }
    } else if (action && action->consume) {
        // Starts without a held item; the copy below is given the item in hand at this moment,
        // which decides whether the action applies.
        const action_context_t context = _context(nullptr, aim.aimed_phase, true);
        action_context_t held_context = context;
        char id[R_ITEM_ID_MAX];
        _held_item_get(network, id, nullptr);
        held_context.held_item = id[0] ? items_def_get(id) : nullptr;
        if (!aim.layered) {
            // Cells without layers are predicted when the trigger suits the block: using for a
            // block that is not modeled, breaking for a modeled one. Other pairs send the packet
            // but leave the local cell as it is.
            const bool fits = (action->trigger_type == ACTION_TYPE_USING && !aim.modeled) ||
                              (action->trigger_type == ACTION_TYPE_BREAKING && aim.modeled);
            if (fits && !aimed_empty && actions_block_applies(action, aim.aimed_block, &held_context)) {
                changed = block_edit_clear(store, t.x, t.y, t.z, empty, empty_phase).changed != 0;
            }
        } else if (action->trigger_type == ACTION_TYPE_USING) {
            // Turns one layer into what the action yields for its block. The first result that
            // maps to a block replaces the layer; if none does, the layer is emptied. Returning
            // false for a block the action does not apply to lets _slots_from_top move on to the
            // next slot down.
            const auto replace = [&](chunk_store_t *s, const lookat_block_event_t &c, uint8_t slot, uint16_t b) {
                if (!actions_block_applies(action, b, &held_context)) {
                    return false;
                }
                uint16_t result = 0;
                for (uint32_t r = 0; r < action->result_count && !result; ++r) {
                    result = actions_result_block(&action->results[r], b);
                }
                if (!result) {
                    return block_edit_layer_clear(s, c.x, c.y, c.z, slot, empty, empty_phase).changed != 0;
                }
                // The new layer's phase follows from the result block and the temperature and
                // pressure at this cell, not from the phase of the layer it replaces.
                const uint8_t phase = physics_phase_for(blocks_def_by_id(result), temperature, pressure);
                return block_edit_layer_set(s, c.x, c.y, c.z, slot, result, phase, 0, 0, empty, empty_phase).changed !=
                       0;
            };
            if (shape == 0) {
                if (aim.slot && aim.aimed_block) {
                    changed = replace(store, t, aim.slot, aim.aimed_block);
                }
            } else {
                changed = _slots_from_top(store, t, aim, shapes_units(shape), replace);
            }
        }
    }
    _prediction_end(store, changed, t.x, t.y, t.z);
    if (changed) {
        // The aim was read before the edit, so it still names what was there. In a layered cell
        // the aimed layer is reported, even when a larger shape took several.
        const uint16_t taken = aim.layered && aim.slot ? aim.aimed_block : aim.cell_block;
        _event_cell(R_EVENT_BLOCK_BREAK, t.x, t.y, t.z, taken);
    } else {
        // Also reached by actions that do not consume, since they predict no change.
        _event_cell(R_EVENT_ITEM_USE, t.x, t.y, t.z, aim.cell_block);
    }
}

// Sends the entry at index on its way by kind. The index refers to the list built in the same
// frame and must not be kept for a later one.
void _fire(client_network_t *network, const _target_t &target, uint8_t index) {
    const r_play_env_t *env = r_play_env();
    const r_use_entry_t &entry = _play().entries[index];
    if (entry.kind == R_USE_PICKUP) {
        const bool mod1 = env->action_active(INPUT_ACTION_MOD1);
        // With MOD1 held the packet carries 0 while the event reports the full count: a stack of
        // 12 gives 0 and 12. Without it both are 1.
        env->item_pickup_send(network, target.item.id, g_renderer.hand, mod1 ? 0 : 1);
        _event_item(R_EVENT_ITEM_PICKUP, target.item.x, target.item.y, target.item.z, target.item.item,
                    mod1 ? target.item.count : 1);
        return;
    }
    if (entry.kind == R_USE_OPEN) {
        return; // opened by the "use" press itself
    }
    if (target.kind == _TARGET_ITEM) {
        const int32_t action_index = actions_def_index(_play().actions[index]);
        if (action_index < 0) {
            return;
        }
        packet_item_use_t use{};
        use.x = target.item.x;
        use.y = target.item.y;
        use.z = target.item.z;
        use.face = 0xFF;
        use.hand = g_renderer.hand;
        use.action = static_cast<uint16_t>(action_index);
        env->item_use_send(network, &use);
        _event_item(R_EVENT_ITEM_USE, target.item.x, target.item.y, target.item.z, target.item.item, target.item.count);
        return;
    }
    _fire_block(network, target, index);
}

// Asks for the block entity under the crosshair; for a part of a multiblock the master cell is
// asked for instead. State is changed only if the request was accepted.
bool _open_request(client_network_t *network, const _target_t &target, uint64_t now) {
    const r_play_env_t *env = r_play_env();
    int32_t x = target.block.x, y = target.block.y, z = target.block.z;
    if (target.multiblock) {
        x = target.member.master_x;
        y = target.member.master_y;
        z = target.member.master_z;
    }
    if (!env->block_entity_open(network, g_renderer.dimension, x, y, z, g_renderer.hand)) {
        return false;
    }
    uint32_t generation = 0;
    bool empty = false;
    // Just the generation is wanted, so the text is freed unread. It marks the view known now, and
    // _window_pending waits for a different number.
    char *text = env->block_entity_view_copy(network, &generation, &empty);
    mem_free(text);
    // A clock reading of 0 would look like no request, so it is stored as 1.
    _play().window_request_ms = now ? now : 1;
    _play().window_generation = generation;
    return true;
}

} // namespace

// Drops the list, the selection and the timed action. Remembered choices per hand, cooldowns and a
// waiting window request are kept, so they survive a frame in which use is not allowed.
void _use_clear(void) {
    r_play_t &play = _play();
    play.count = 0;
    play.selected = R_USE_NONE;
    play.selected_selectable = R_USE_NONE;
    play.active = R_USE_NONE;
    play.last_active_id = nullptr;
    play.progress = 0.0f;
    play.memo_valid = 0;
}

// Works out what the crosshair takes in a cell: the whole block, one layer, or a gas. Both callers
// in this file hold the store's edit lock around it, so that the cell word and the slots belong
// together.
void _use_aim_resolve(chunk_store_t *store, const lookat_block_event_t *target, r_use_aim_t *out) {
    *out = r_use_aim_t{};
    const cell_word_t word = chunk_store_block_get(store, target->x, target->y, target->z);
    const uint16_t block = cell_word_block(word);
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    // An empty cell word and a block id without a definition both leave the output zeroed, which
    // callers read as nothing aimed at.
    if (!def) {
        return;
    }
    out->cell_block = block;
    // Just strata cells with shape 0 are treated as layers; a strata cell with another shape is
    // handled as one block.
    if (def->kind != BLOCK_KIND_STRATA || cell_word_shape(word) != 0) {
        out->modeled = def->kind == BLOCK_KIND_MODELED ? 1 : 0;
        out->aimed_block = block;
        out->aimed_phase = cell_word_phase(word);
        return;
    }
    out->layered = 1;
    float hit[3];
    _hit_point(target->distance, hit);
    // Turns the hit height into a slot of 1 to 16. A hit 0.3 above the cell floor gives 4.8, floor
    // 4, slot 5. A hit on the top face gives 16 and then 17, which the clamp brings back to 16;
    // one slightly below the floor gives 0 and becomes 1.
    const float rise = (hit[1] - static_cast<float>(target->y)) * 16.0f;
    int32_t hint = static_cast<int32_t>(std::floor(rise)) + 1;
    hint = hint < 1 ? 1 : (hint > 16 ? 16 : hint);
    out->slot = block_edit_harvest_slot(store, target->x, target->y, target->z, static_cast<uint8_t>(hint),
                                        g_renderer.dim.empty_block);
    block_edit_cell_slots(store, target->x, target->y, target->z, out->slot_blocks, out->slot_phases);
    if (out->slot) {
        out->aimed_block = out->slot_blocks[out->slot - 1];
        out->aimed_phase = out->slot_phases[out->slot - 1];
        return;
    }
    uint8_t phase = 0;
    // Looked up when no layer can be taken. The slot stays 0 for a gas, which is why _fire_block
    // tests slot as well as aimed_block before it edits a single layer.
    const uint16_t gas = block_edit_gas_aim(store, target->x, target->y, target->z, &phase);
    out->aimed_block = gas;
    out->aimed_phase = gas ? phase : 0;
    out->gas = gas ? 1 : 0;
}

// Runs one frame of the controller: takes input, follows a pending window, finds the target,
// rebuilds the entries, applies the wheel, then fires for the button in use. The order matters,
// since selection and firing work on indices into the list just built.
void _item_use_try(client_network_t *network, bool allowed, float dt) {
    const r_play_env_t *env = r_play_env();
    r_play_t &play = _play();
    const uint64_t now = env->now_ms();
    // Wheel steps are taken every frame, so that turns made in a menu do not pile up.
    const uint32_t next = env->pulses_take(INPUT_ACTION_SELECT_NEXT);
    const uint32_t previous = env->pulses_take(INPUT_ACTION_SELECT_PREVIOUS);
    const bool use_press = _pressed(INPUT_ACTION_USE);
    const bool primary_press = _pressed(INPUT_ACTION_PRIMARY);
    // Comes before the allowed check, so an answer is still handled while using is not allowed.
    if (network) {
        _window_pending(network, now);
    }
    if (!allowed || !network) {
        _use_clear();
        return;
    }
    chunk_store_t *store = env->store_get(network);
    char held_id[R_ITEM_ID_MAX];
    _held_item_get(network, held_id, nullptr);
    const item_def_t *held = held_id[0] ? items_def_get(held_id) : nullptr;

    _target_t target{};
    // A dropped item wins over a block; the block is queried when no item is aimed at.
    if (env->target_item(&target.item)) {
        target.kind = _TARGET_ITEM;
    } else if (store && env->target_block(&target.block)) {
        target.kind = _TARGET_BLOCK;
        chunk_store_edit_lock(store);
        _use_aim_resolve(store, &target.block, &target.aim);
        chunk_store_edit_unlock(store);
        const block_def_t *def = target.aim.cell_block ? blocks_def_by_id(target.aim.cell_block) : nullptr;
        // The membership lookup takes the edit lock itself.
        target.multiblock =
            env->multiblock_get(network, target.block.x, target.block.y, target.block.z, &target.member) ? 1 : 0;
        target.opens = (def && def->block_entity_type) || target.multiblock ? 1 : 0;
    }

    // The memo: a new target cell, target kind or held item restarts a timed action.
    int32_t cell[3] = {0, 0, 0};
    if (target.kind == _TARGET_ITEM) {
        cell[0] = target.item.x, cell[1] = target.item.y, cell[2] = target.item.z;
    } else if (target.kind == _TARGET_BLOCK) {
        cell[0] = target.block.x, cell[1] = target.block.y, cell[2] = target.block.z;
    }
    if (!play.memo_valid || memcmp(play.memo_cell, cell, sizeof(cell)) != 0 || play.memo_kind != target.kind ||
        strcmp(play.memo_item, held_id) != 0) {
        play.progress = 0.0f;
        memcpy(play.memo_cell, cell, sizeof(cell));
        play.memo_kind = target.kind;
        // Copies the full size of memo_item, so held_id must not be the smaller buffer.
        memcpy(play.memo_item, held_id, sizeof(play.memo_item));
        play.memo_valid = 1;
    }

    // Indices change meaning with each rebuild. What must last across frames, the choice per hand
    // and the running action, is therefore kept as id pointers.
    play.count = 0;
    if (target.kind == _TARGET_ITEM) {
        _entries_item_target(target, held);
    } else if (target.kind == _TARGET_BLOCK) {
        _entries_block_target(target, held);
    }
    if (play.count == 0) {
        play.selected = play.selected_selectable = play.active = R_USE_NONE;
        play.last_active_id = nullptr;
        play.progress = 0.0f;
        return;
    }

    // Selection: the hand's remembered entry, else the first selectable one; the wheel moves it.
    uint8_t selectable[R_USE_ENTRIES_MAX];
    uint32_t selectable_count = 0;
    uint8_t primary = R_USE_NONE;
    for (uint8_t i = 0; i < play.count; ++i) {
        if (play.entries[i].selectable) {
            selectable[selectable_count++] = i;
        } else if (primary == R_USE_NONE) {
            primary = i;
        }
    }
    const uint8_t hand = g_renderer.hand & 1;
    uint32_t chosen = 0;
    for (uint32_t i = 0; i < selectable_count; ++i) {
        // If the remembered entry is not in this list, chosen stays 0, but the memory is kept. The
        // choice returns when the player looks back at a target offering it.
        if (play.entries[selectable[i]].id == play.hand_ids[hand] && play.hand_ids[hand]) {
            chosen = i;
            break;
        }
    }
    // Subtracting as signed numbers keeps a backward turn negative instead of wrapping.
    const int64_t wheel = static_cast<int64_t>(next) - static_cast<int64_t>(previous);
    if (wheel != 0 && selectable_count > 1) {
        const int64_t n = static_cast<int64_t>(selectable_count);
        // The second modulo brings negative remainders back into range. With 3 entries, chosen 0
        // and one step back, -1 % 3 is -1, plus 3 is 2, so the last entry is picked.
        chosen = static_cast<uint32_t>(((static_cast<int64_t>(chosen) + wheel) % n + n) % n);
        play.hand_ids[hand] = play.entries[selectable[chosen]].id;
    }
    play.selected = selectable_count ? selectable[chosen] : R_USE_NONE;
    play.selected_selectable = selectable_count ? static_cast<uint8_t>(chosen) : R_USE_NONE;

    // A "use" press at a block entity opens it, and nothing else fires on that press.
    if (use_press && target.kind == _TARGET_BLOCK && target.opens) {
        _open_request(network, target, now);
        play.progress = 0.0f;
        return;
    }

    uint8_t index = R_USE_NONE;
    bool press = false;
    // A press counts though the button may be up again by now (a tap between two frames).
    if (primary != R_USE_NONE && (primary_press || env->action_active(INPUT_ACTION_PRIMARY))) {
        index = primary;
        press = primary_press;
    } else if (play.selected != R_USE_NONE && (use_press || env->action_active(INPUT_ACTION_USE))) {
        index = play.selected;
        press = use_press;
    }
    if (index == R_USE_NONE) {
        play.active = R_USE_NONE;
        play.last_active_id = nullptr;
        play.progress = 0.0f;
        return;
    }
    play.active = index;
    const r_use_entry_t entry = play.entries[index];
    // Moving to another entry while the button is held starts its time from zero.
    if (entry.id != play.last_active_id) {
        play.progress = 0.0f;
        play.last_active_id = entry.id;
    }
    // Built-in entries, and everything in god mode, fire once per press with no duration or
    // cooldown; holding the button does not repeat them.
    if (entry.kind != R_USE_ACTION || g_renderer.godmode) {
        if (press) {
            _fire(network, target, index);
        }
        return;
    }
    const r_use_cooldown_t *cooldown = _cooldown_find(entry.id);
    // Leaves before progress grows, so waiting does not count towards the hold. With a duration of
    // 0.5 s and a cooldown of 1 s, a held button fires about every 1.5 s.
    if (cooldown && now < cooldown->ready_ms) {
        return;
    }
    bool fired = false;
    if (entry.duration > 0.0f) {
        play.progress += dt;
        if (play.progress + _PROGRESS_EPSILON >= entry.duration) {
            _fire(network, target, index);
            // Starts the next round from zero; time beyond the duration is not carried over.
            play.progress = 0.0f;
            fired = true;
        }
    } else if (press || entry.cooldown > 0.0f) {
        // Without a duration, a held button repeats when a cooldown spaces the shots; with
        // neither, each shot needs a new press.
        _fire(network, target, index);
        fired = true;
    }
    if (fired && entry.cooldown > 0.0f) {
        _cooldown_set(entry.id, now, entry.cooldown);
    }
}
