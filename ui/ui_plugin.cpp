/*
 * Provides the function tables through which plug-ins reach the client's windows, input, view,
 * world and network state; ui_plugin_context_get builds the record joining them on its first call
 * and then returns the same one. Registering a widget type, input action or listener also pushes
 * an undo step onto the plug-in's ledger, and the matching removal function pops that step before
 * removing the thing itself. Listener records sit in one table shared by the plug-ins and guarded
 * by a mutex. World queries find the chunk store through the current session. Widget types can be
 * registered only after ui_plugin_widget_registry_set has supplied a registry.
 */
#include "ui/ui_plugin.h"

#include "app/plugins.h"
#include "client/graphics.h"
#include "client/input.h"
#include "client/vulkan.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "net/client.h"
#include "render/lookat.h"
#include "render/renderer.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "world/chunk_store.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#define TAG "UI"

namespace {

// ---- widget types

ui_plugin_widget_registry_t g_widget_registry = {};

// Ledger key of a widget type: the name as the registry keeps it (its first 63 characters).
void _widget_key(const char *name, char out[64]) {
    // A null name gives an empty key. Registering and unregistering both build their key here, so
    // a long name is cut the same way each time and the ledger entry can be matched.
    snprintf(out, 64, "%s", name ? name : "");
}

// Ledger callback that withdraws a widget type. The registry is checked again because
// ui_plugin_widget_registry_set may have cleared it since the registration.
void _undo_widget(plugin_context_t *ctx, const char *key, const char *, uint64_t) {
    if (g_widget_registry.unregister_type) {
        g_widget_registry.unregister_type(ctx, key);
    }
}

// A type needs a non-empty name and a render function. The undo step is pushed only after the
// registry has accepted the type, so a refused one leaves nothing to undo.
bool _widget_register(plugin_context_t *ctx, const ui_plugin_widget_t *type) {
    if (!ctx || !type || !type->name || !type->name[0] || !type->render) {
        return false;
    }
    if (!g_widget_registry.register_type) {
        logger_log(LOG_WARN, TAG, "Plug-in widget type '%s' not registered: no widget registry", type->name);
        return false;
    }
    if (!g_widget_registry.register_type(ctx, type)) {
        return false;
    }
    char key[64];
    _widget_key(type->name, key);
    plugins_ledger_push(ctx, _undo_widget, key, nullptr, 0);
    return true;
}

bool _widget_unregister(plugin_context_t *ctx, const char *name) {
    char key[64];
    _widget_key(name, key);
    // The undo step goes first, so that it does not withdraw the same name a second time later.
    plugins_ledger_pop(ctx, _undo_widget, key, nullptr, 0);
    return g_widget_registry.unregister_type ? g_widget_registry.unregister_type(ctx, name) : false;
}

// ---- window models, actions and windows

bool _model_string(uint64_t window, const char *path, char *out, uint64_t capacity) {
    return out && capacity && path && ui_lua_bind_string(window, path, out, static_cast<size_t>(capacity));
}

bool _model_number(uint64_t window, const char *path, double *out) {
    return out && path && ui_lua_bind_number(window, path, out);
}

// The binding delivers a byte, so it is read into a local and converted. The caller's bool is
// written only on success and otherwise keeps its value.
bool _model_bool(uint64_t window, const char *path, bool *out) {
    uint8_t value = 0;
    if (!out || !path || !ui_lua_bind_bool(window, path, &value)) {
        return false;
    }
    *out = value != 0;
    return true;
}

// Packs the arguments into an action context and runs the action on the window. Empty item and id
// strings are passed on as null, and count is 1 with an item and 0 without. The function returns
// nothing, so a failure shows only in the log.
void _action(uint64_t window, const char *action, const char *item, int32_t button, bool shift, const char *id) {
    if (!action || !action[0]) {
        return;
    }
    ui_action_ctx_t ctx = {};
    ctx.hand = renderer_selected_hand();
    ctx.slot = -1;
    ctx.item = item && item[0] ? item : nullptr;
    ctx.count = ctx.item ? 1 : 0;
    ctx.button = button;
    ctx.shift = shift ? 1 : 0;
    ctx.id = id && id[0] ? id : nullptr;
    if (!ui_lua_action(window, action, &ctx)) {
        logger_log(LOG_WARN, TAG, "Action '%s' failed: no UI session or no window", action);
    }
}

double _time(void) {
    return ui_time();
}

// Posts a request instead of opening the window itself. The handle is reserved first because the
// message has to carry it.
void _window_open(const char *key) {
    if (!key || !key[0]) {
        return;
    }
    uint64_t handle = _ui_window_handle_reserve(key);
    _ui_mailbox_push_open(handle, key, nullptr, nullptr);
}

// Close and toggle requests find their window by key, so they are posted with a handle of 0.
void _window_close(const char *key) {
    if (key && key[0]) {
        _ui_mailbox_push(UI_MSG_CLOSE_KEY, 0, key, 0.0f, 0.0f);
    }
}

void _window_toggle(const char *key) {
    if (key && key[0]) {
        _ui_mailbox_push(UI_MSG_TOGGLE_KEY, 0, key, 0.0f, 0.0f);
    }
}

bool _window_is_open(const char *key) {
    return key && key[0] && _ui_window_open_by_key(key);
}

// ---- input actions

// "<plug-in>:<name>", at most 63 characters.
void _action_id(const plugin_context_t *ctx, const char *name, char out[64]) {
    // Plug-in "map" with action "zoom" gives "map:zoom". The prefix keeps equal action names of
    // different plug-ins apart, and sharing this one builder makes registering, querying and
    // listening agree on the id, even when it is cut.
    snprintf(out, 64, "%s:%s", ctx->name ? ctx->name : "", name ? name : "");
}

void _undo_input_action(plugin_context_t *, const char *key, const char *, uint64_t) {
    input_action_unregister(key);
}

bool _input_action_register(plugin_context_t *ctx, const char *name, const char *default_binding) {
    if (!ctx) {
        return false;
    }
    char id[64];
    _action_id(ctx, name, id);
    // The result is an action index; a value of INPUT_ACTION_MAX or more means that the action was
    // not registered, and no undo step is pushed.
    if (input_action_register(id, default_binding) >= INPUT_ACTION_MAX) {
        return false;
    }
    plugins_ledger_push(ctx, _undo_input_action, id, nullptr, 0);
    return true;
}

bool _input_action_unregister(plugin_context_t *ctx, const char *name) {
    if (!ctx) {
        return false;
    }
    char id[64];
    _action_id(ctx, name, id);
    plugins_ledger_pop(ctx, _undo_input_action, id, nullptr, 0);
    return input_action_unregister(id);
}

// Looks the action up by id on each call, so an action that is not registered simply reads as not
// down.
bool _input_action_is_down(plugin_context_t *ctx, const char *name) {
    if (!ctx) {
        return false;
    }
    char id[64];
    _action_id(ctx, name, id);
    uint32_t index = input_action_by_id(id);
    return index < INPUT_ACTION_MAX && input_action_active(index);
}

// A plug-in's listener: its callback and user pointer, owned here from on_action to off_action or the stop.
struct _listener_t {
    input_plugin_listener_fn fn;
    void *user;
};

struct _listener_node_t {
    uint64_t id; // 0 = free
    _listener_t *record;
};

// Maps listener ids to their records. The constructor clears the nodes, which marks each one free,
// and the mutex must be held for any access to them.
struct _listeners_t {
    thread_mutex_t mutex;
    // One limit for the listeners of all plug-ins together.
    _listener_node_t nodes[UI_PLUGIN_LISTENERS_MAX];
    _listeners_t() : nodes() { thread_mutex_init(&mutex); }
};

_listeners_t &_listeners(void) {
    // Constructed on the first call, so the mutex is ready before anyone can lock it.
    static _listeners_t listeners;
    return listeners;
}

// Takes the node of that listener id out of the table; its record, or null when none.
_listener_t *_listener_take(uint64_t id) {
    _listeners_t &table = _listeners();
    _listener_t *record = nullptr;
    thread_mutex_lock(&table.mutex);
    for (_listener_node_t &node : table.nodes) {
        if (node.id == id) {
            record = node.record;
            // Clearing the node under the same lock means that a second call for this id gets
            // null, so each record is handed out, and freed, once.
            node = {};
            break;
        }
    }
    thread_mutex_unlock(&table.mutex);
    return record;
}

// Bridges the input module's callback to the plug-in's own. The user pointer is the listener
// record, so the record must stay alive for as long as the listener is registered.
void _input_listener_adapt(void *ctx, bool down, void *user) {
    const _listener_t *record = static_cast<const _listener_t *>(user);
    record->fn(static_cast<plugin_context_t *>(ctx), down, record->user);
}

// Ledger callback for a listener; value is the listener id. Unlistening comes before the free,
// because _input_listener_adapt reads the record.
void _undo_input_listener(plugin_context_t *, const char *, const char *, uint64_t value) {
    input_action_unlisten(value);
    mem_free_q(_listener_take(value));
}

// Returns the listener id, or 0 on failure. The record is allocated, registered with the input
// module, stored in the table and entered in the ledger, in that order; a failure on the way
// undoes the steps already taken.
uint64_t _input_on_action(plugin_context_t *ctx, const char *name, input_plugin_listener_fn fn, void *user) {
    if (!ctx || !fn) {
        return 0;
    }
    char id[64];
    _action_id(ctx, name, id);
    // The action must exist already; listening does not register it.
    uint32_t index = input_action_by_id(id);
    if (index >= INPUT_ACTION_MAX) {
        return 0;
    }
    // Allocated on the heap because the input module keeps its address beyond this call.
    _listener_t *record = static_cast<_listener_t *>(mem_calloc_q(1, sizeof(_listener_t)));
    if (!record) {
        return 0;
    }
    record->fn = fn;
    record->user = user;
    uint64_t listener = input_action_listen(index, _input_listener_adapt, ctx, record);
    if (listener) {
        _listeners_t &table = _listeners();
        bool stored = false;
        thread_mutex_lock(&table.mutex);
        // The ledger carries only the listener id, so the table is what leads an undo or
        // _input_off_action back to the record to free.
        for (_listener_node_t &node : table.nodes) {
            if (node.id == 0) {
                node.id = listener;
                node.record = record;
                stored = true;
                break;
            }
        }
        thread_mutex_unlock(&table.mutex);
        if (stored) {
            plugins_ledger_push(ctx, _undo_input_listener, id, nullptr, listener);
            return listener;
        }
        // The table was full. The listener is withdrawn before its record is freed below, since a
        // callback would otherwise use freed memory.
        input_action_unlisten(listener);
    }
    mem_free_q(record);
    return 0;
}

bool _input_off_action(plugin_context_t *ctx, uint64_t listener) {
    if (!ctx || listener == 0) {
        return false;
    }
    plugins_ledger_pop(ctx, _undo_input_listener, nullptr, nullptr, listener);
    // The result is kept while the record is freed, so the caller learns whether the input module
    // knew the listener.
    bool result = input_action_unlisten(listener);
    mem_free_q(_listener_take(listener));
    return result;
}

// ---- view

// The latched sample count and the device's limit.
uint32_t _msaa_samples_get(uint32_t *max) {
    if (max) {
        *max = renderer_msaa_max_samples();
    }
    return renderer_msaa_active_samples();
}

bool _gpu_name_get(char *out, uint64_t capacity) {
    if (!out || capacity == 0) {
        return false;
    }
    // Emptied before anything can fail, so the caller has a valid string even when the result is
    // false.
    out[0] = '\0';
    vk_context_t *vk = g_ui.graphics ? graphics_vk_get(g_ui.graphics) : nullptr;
    if (!vk) {
        return false;
    }
    uint32_t count = 0;
    vk_gpu_info_t *gpus = vk_gpus_get(vk, &count);
    bool found = false;
    for (uint32_t i = 0; gpus && i < count; ++i) {
        // The list covers the GPUs of the system; the one in use is recognised by its handle. A
        // name longer than the buffer is cut by snprintf.
        if (gpus[i].handle == vk->gpu) {
            snprintf(out, static_cast<size_t>(capacity), "%s", gpus[i].name);
            found = true;
            break;
        }
    }
    return found;
}

bool _lookat_current_get(lookat_block_event_t *out) {
    return lookat_current_get(out);
}
bool _lookat_current_item_get(lookat_item_event_t *out) {
    return lookat_current_item_get(out);
}

// ---- world and net

chunk_store_t *_store(void) {
    // The store is reached through the session on each call and not cached, so no pointer is kept
    // from a session that has ended.
    client_network_t *session = client_network_get();
    return session ? client_network_chunk_store_get(session) : nullptr;
}

// The network worker writes the cells (and the counters the memory figures read) under the store's edit lock
// while it applies the server's packets; these queries read under it too. False without a session or an out
// record, else what the read answers.
template <typename Read> bool _store_read_locked(const void *out, Read read) {
    chunk_store_t *store = _store();
    // Tested before the lock is taken, so this early return leaves nothing to unlock.
    if (!store || !out) {
        return false;
    }
    chunk_store_edit_lock(store);
    const bool ok = read(store);
    chunk_store_edit_unlock(store);
    return ok;
}

// True says only that there was a store to read, whatever the cell holds. The strata and gas
// queries pass on the answer of their own getter instead.
bool _world_block_get(int32_t x, int32_t y, int32_t z, uint64_t *cell) {
    return _store_read_locked(cell, [&](chunk_store_t *store) {
        *cell = chunk_store_block_get(store, x, y, z);
        return true;
    });
}

bool _world_strata_get(int32_t x, int32_t y, int32_t z, chunk_strata_t *out) {
    return _store_read_locked(out, [&](chunk_store_t *store) { return chunk_store_strata_get(store, x, y, z, out); });
}

bool _world_gas_get(int32_t x, int32_t y, int32_t z, cell_gas_t *out) {
    return _store_read_locked(out, [&](chunk_store_t *store) { return chunk_store_gas_get(store, x, y, z, out); });
}

bool _world_memory_get(chunk_store_memory_t *out) {
    return _store_read_locked(out, [&](chunk_store_t *store) { return chunk_store_memory_get(out, store) != nullptr; });
}

// Answered by the session itself, so this query does not go through the chunk store.
bool _world_block_physics_get(packet_block_physics_response_t *out) {
    client_network_t *session = client_network_get();
    return session && out && client_network_block_physics_get(session, out);
}

bool _world_weather_at(uint16_t dimension, double x, double z, uint16_t *weather, uint64_t *a, uint64_t *b) {
    client_network_t *session = client_network_get();
    // Infinite and NaN coordinates are refused because converting them to an integer is undefined
    // in C++. Floor then picks the cell: -0.5 becomes -1, where a plain cast would give 0.
    if (!session || !weather || !a || !b || !std::isfinite(x) || !std::isfinite(z)) {
        return false;
    }
    return client_network_weather_at(session, dimension, static_cast<int32_t>(std::floor(x)),
                                     static_cast<int32_t>(std::floor(z)), weather, a, b);
}

void _net_stats_get(client_network_stats_t *out) {
    if (!out) {
        return;
    }
    // Cleared first, so without a session the caller reads zeros and not old figures.
    memset(out, 0, sizeof(*out));
    client_network_t *session = client_network_get();
    if (session) {
        client_network_stats_get(session, out);
    }
}

// Gives 0 without a session, which a caller cannot tell from a tick that is really 0.
uint64_t _net_world_tick_get(void) {
    client_network_t *session = client_network_get();
    return session ? client_network_world_tick_get(session) : 0;
}

uint32_t _net_tick_rate_get(void) {
    client_network_t *session = client_network_get();
    return session ? client_network_tick_rate_get(session) : 0;
}

// ---- the record

ui_plugin_t g_ui_plugin;
const input_plugin_t g_input_plugin = {
    .action_register = _input_action_register,
    .action_unregister = _input_action_unregister,
    .action_is_down = _input_action_is_down,
    .on_action = _input_on_action,
    .off_action = _input_off_action,
};
// Most entries point straight at renderer functions, so their signatures have to match the table's
// fields. A change on either side needs a wrapper like those used for the last four.
const view_plugin_t g_view_plugin = {
    .camera_position_get = renderer_camera_position_get,
    .camera_direction_get = renderer_camera_direction_get,
    .player_dim_get = renderer_player_dim_get,
    .player_debug_get = renderer_player_debug_get,
    .block_light_get = renderer_block_light_get,
    .block_sky_open_get = renderer_block_sky_open_get,
    .wx_debug_get = renderer_wx_debug_get,
    .tint_debug_get = renderer_tint_debug_get,
    .time_debug_get = renderer_time_debug_get,
    .mesh_stats_get = renderer_mesh_stats_get,
    .lod_stats_get = renderer_lod_stats_get,
    .memory_stats_get = renderer_memory_stats_get,
    .gpu_stats_get = renderer_gpu_stats_get,
    .msaa_samples_get = _msaa_samples_get,
    .gpu_name_get = _gpu_name_get,
    .lookat_current_get = _lookat_current_get,
    .lookat_current_item_get = _lookat_current_item_get,
};
const world_plugin_t g_world_plugin = {
    .block_get = _world_block_get,
    .strata_get = _world_strata_get,
    .gas_get = _world_gas_get,
    .memory_get = _world_memory_get,
    .block_physics_get = _world_block_physics_get,
    .weather_at = _world_weather_at,
};
const net_plugin_t g_net_plugin = {
    .stats_get = _net_stats_get,
    .world_tick_get = _net_world_tick_get,
    .tick_rate_get = _net_tick_rate_get,
};
client_context_t g_client_context;
// Set once the tables are filled. The interface table is filled at run time because its draw
// member comes from a call to ui_draw_vtable.
bool g_client_context_built = false;

// ---- attribute reader

const json_value_t *_member(const ui_plugin_attrs_t *attrs, const char *key) {
    const json_value_t *element = attrs ? static_cast<const json_value_t *>(attrs->element) : nullptr;
    if (!element || !element->IsObject() || !key) {
        return nullptr;
    }
    // the first member of that name
    for (auto it = element->MemberBegin(); it != element->MemberEnd(); ++it) {
        if (it->name.IsString() && strcmp(it->name.GetString(), key) == 0) {
            return &it->value;
        }
    }
    return nullptr;
}

// Integers are accepted and converted to double, but a number written as a string is not. On
// failure out keeps its value, so a caller can set a default there first.
bool _attr_number(const ui_plugin_attrs_t *attrs, const char *key, double *out) {
    const json_value_t *value = _member(attrs, key);
    if (!value || !value->IsNumber() || !out) {
        return false;
    }
    *out = value->GetDouble();
    return true;
}

// The text is borrowed from the JSON element and lasts only as long as that element stays alive
// and unchanged.
const char *_attr_text(const ui_plugin_attrs_t *attrs, const char *key) {
    const json_value_t *value = _member(attrs, key);
    return value && value->IsString() ? value->GetString() : nullptr;
}

bool _attr_bool(const ui_plugin_attrs_t *attrs, const char *key, bool *out) {
    const json_value_t *value = _member(attrs, key);
    if (!value || !value->IsBool() || !out) {
        return false;
    }
    *out = value->GetBool();
    return true;
}

} // namespace

// Returns the same address on each call, so a plug-in may keep the pointer.
client_context_t *ui_plugin_context_get(void) {
    if (!g_client_context_built) {
        g_ui_plugin = {
            .draw = ui_draw_vtable(),
            .widget_register = _widget_register,
            .widget_unregister = _widget_unregister,
            .model_string = _model_string,
            .model_number = _model_number,
            .model_bool = _model_bool,
            .action = _action,
            .time = _time,
            .window_open = _window_open,
            .window_close = _window_close,
            .window_toggle = _window_toggle,
            .window_is_open = _window_is_open,
        };
        g_client_context = {
            .ui = &g_ui_plugin,
            .input = &g_input_plugin,
            .view = &g_view_plugin,
            .world = &g_world_plugin,
            .net = &g_net_plugin,
        };
        g_client_context_built = true;
    }
    return &g_client_context;
}

// Copies the record, so the caller's own need not outlive the call. Null clears the registry,
// after which registering a widget type fails with a warning.
void ui_plugin_widget_registry_set(const ui_plugin_widget_registry_t *registry) {
    g_widget_registry = registry ? *registry : ui_plugin_widget_registry_t{};
}

// Points at the live copy, so a later set shows through a pointer obtained earlier.
const ui_plugin_widget_registry_t *ui_plugin_widget_registry_get(void) {
    return &g_widget_registry;
}

// Binds the readers to one element, which is borrowed and must outlive attrs. A null element is
// allowed: each reader then reports the attribute as absent.
void ui_plugin_attrs_init(ui_plugin_attrs_t *attrs, const json_value_t *element) {
    if (!attrs) {
        return;
    }
    attrs->element = element;
    attrs->number = _attr_number;
    attrs->text = _attr_text;
    attrs->boolean = _attr_bool;
}

// Counts the occupied nodes across all plug-ins, under the lock so that a listener being added or
// removed is seen either whole or not at all.
uint32_t ui_plugin_listener_count(void) {
    _listeners_t &table = _listeners();
    uint32_t count = 0;
    thread_mutex_lock(&table.mutex);
    for (const _listener_node_t &node : table.nodes) {
        count += node.id != 0 ? 1 : 0;
    }
    thread_mutex_unlock(&table.mutex);
    return count;
}
