/*
 * Reads each installed host table as raw memory and counts the function pointers that are null
 * without an excuse. One small function per table lists its slots by name and offset, fetches the
 * table and hands both to host_check_table, which logs and counts; shell_hosts_check runs them all
 * and adds up the results. The getters are called at the moment of the check, so the tables must
 * be installed before it. Nothing is called through the slots, only compared with null.
 */
#include "shell/host_check.h"

#include "client/client_view.h"
#include "engine/logger.h"
#include "render/renderer.h"
#include "shell/modules.h"
#include "ui/ui.h"
#include "ui/ui_bindings.h"
#include "ui/ui_console.h"
#include "ui/ui_hud.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_lookat.h"
#include "ui/ui_lua.h"
#include "ui/ui_models.h"
#include "ui/ui_plugin.h"
#include "ui/ui_shapes.h"
#include "ui/widget.h"
#include "ui/window.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "Hosts";

// Stands for every slot whatever its real signature: it gives the size of a slot and receives the
// copied pointer, which is compared with null and never called through this type.
typedef void (*_slot_fn)(void);

// Describes a slot that must be filled. The name is turned into text for the log and also used by
// offsetof, so the two cannot drift apart, and a renamed or removed member stops the build.
#define SLOT(T, name)                                                                                                  \
    host_slot_t {                                                                                                      \
#name, offsetof(T, name), nullptr                                                                              \
    }
// Describes a slot that may be null. The check only tests that a reason is present and never logs
// its text, so the reason is there for whoever reads the list; passing null as the reason would
// make the slot required.
#define MAY_BE_NULL(T, name, why)                                                                                      \
    host_slot_t {                                                                                                      \
#name, offsetof(T, name), why                                                                                  \
    }

// The reasons a slot may stay null.
const char *const _DEFAULT_MODEL = "null uses the window runtime's own model functions";
const char *const _DEFAULT_SESSION = "null reads the client network session";
// Window scripts may come from a server: only the console window's own session gets the remote commands.
const char *const _NO_SERVER = "window scripts get no Server.*; the console window's session has it";

// Checks a table against its list, which must name every slot of it.
template <typename T, size_t N> size_t _check(const char *table, const T *data, const host_slot_t (&slots)[N]) {
    // Compares sizes: a table of four pointers takes 32 bytes where a pointer has 8, which fits a
    // list of exactly four entries. This holds only for tables made of function pointers alone,
    // and since it counts entries and does not compare names, each slot must be listed once.
    static_assert(sizeof(T) == N * sizeof(_slot_fn), "every slot of the table is listed");
    return host_check_table(table, data, slots, N);
}

size_t _services(void) {
    // The macros take the table type as an argument; this local alias keeps the entries short and
    // lets every function below use the same form.
    typedef ui_services_t T;
    static const host_slot_t slots[] = {
        SLOT(T, window_open_ex),     SLOT(T, window_open),         SLOT(T, window_close),
        SLOT(T, window_move),        SLOT(T, window_close_by_key), SLOT(T, window_screen_sync),
        SLOT(T, window_render_all),  SLOT(T, window_open_count),   SLOT(T, window_close_unscreened),
        SLOT(T, window_destroy_all), SLOT(T, windows_cache_drop),  SLOT(T, lua_pump),
        SLOT(T, lua_shutdown),       SLOT(T, console_shutdown),    SLOT(T, chat_init),
        SLOT(T, chat_shutdown),      SLOT(T, chat_close),          SLOT(T, chat_active),
        SLOT(T, tooltip_init),       SLOT(T, tooltip_shutdown),    SLOT(T, hotbar_notice_set),
        SLOT(T, widgets_register),   SLOT(T, commands_register),   SLOT(T, renderer_waiting_for_terrain),
        SLOT(T, launcher_pending),   SLOT(T, updater_prompt_take), SLOT(T, window_close_front),
    };
    return _check("ui_services_t", ui_services_get(), slots);
}

// The two session slots are excused here but required in _console, which is where the console
// window's session gets its commands. Filling them here would give every window script what is
// meant for that one session.
size_t _lua_hooks(void) {
    typedef ui_lua_hooks_t T;
    static const host_slot_t slots[] = {
        SLOT(T, window_close),
        SLOT(T, draw_module_push),
        SLOT(T, entity_push),
        SLOT(T, widget_cache_sweep),
        SLOT(T, widget_cache_free),
        MAY_BE_NULL(T, session_attach, _NO_SERVER),
        MAY_BE_NULL(T, session_detach, _NO_SERVER),
    };
    return _check("ui_lua_hooks_t", ui_lua_hooks_get(), slots);
}

// texture_create and texture_destroy are excused together, because both fall back to the client's
// GPU textures; texture_register and texture_unregister have no such fallback and must be filled.
size_t _models(void) {
    typedef ui_models_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, model_set_json),
        SLOT(T, model_array_push),
        SLOT(T, ui_time),
        SLOT(T, screen_kind),
        SLOT(T, menu_overlay),
        SLOT(T, asset_generation),
        SLOT(T, texture_register),
        SLOT(T, texture_unregister),
        MAY_BE_NULL(T, texture_create, "null uses the client's GPU textures"),
        MAY_BE_NULL(T, texture_destroy, "null uses the client's GPU textures"),
        MAY_BE_NULL(T, display_modes, "null asks the client's window"),
        SLOT(T, msaa_max_samples),
        SLOT(T, command_session),
    };
    return _check("ui_models_host_t", ui_models_host_get(), slots);
}

size_t _bindings(void) {
    typedef ui_bindings_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, console_echo),
        SLOT(T, console_history_push),
    };
    return _check("ui_bindings_host_t", ui_bindings_host_get(), slots);
}

// All four slots are required, so a null table counts as four empty slots.
size_t _console(void) {
    typedef ui_console_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, model_set_json),
        SLOT(T, model_array_push),
        SLOT(T, session_attach),
        SLOT(T, session_detach),
    };
    return _check("ui_console_host_t", ui_console_host_get(), slots);
}

// The last four slots have defaults: three read the client's network session and one the system
// clock. The slots about the screen, the menus and the hand have none and must be filled.
size_t _hud(void) {
    typedef ui_hud_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, model_set_json),
        SLOT(T, screen_kind),
        SLOT(T, menu_mode),
        SLOT(T, menu_overlay),
        SLOT(T, mouse_captured),
        SLOT(T, selected_hand),
        SLOT(T, build_shape_hand),
        SLOT(T, use_view_get),
        SLOT(T, operator_get),
        SLOT(T, singleplayer_available),
        SLOT(T, updater_state),
        MAY_BE_NULL(T, session_exists, _DEFAULT_SESSION),
        MAY_BE_NULL(T, godmode, _DEFAULT_SESSION),
        MAY_BE_NULL(T, inventory_get, _DEFAULT_SESSION),
        MAY_BE_NULL(T, now_ms, "null reads the system's monotonic clock"),
    };
    return _check("ui_hud_host_t", ui_hud_host_get(), slots);
}

// The slots that supply world data may be null, while those that publish the model and report the
// screen are required. A null table therefore counts three empty slots out of six.
size_t _lookat(void) {
    typedef ui_lookat_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, model_set_json),
        SLOT(T, screen_kind),
        SLOT(T, menu_mode),
        MAY_BE_NULL(T, store_get, _DEFAULT_SESSION),
        MAY_BE_NULL(T, physics_get, _DEFAULT_SESSION),
        MAY_BE_NULL(T, multiblock_get, _DEFAULT_SESSION),
    };
    return _check("ui_lookat_host_t", ui_lookat_host_get(), slots);
}

size_t _shapes(void) {
    typedef ui_shapes_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, model_set_json),  SLOT(T, model_number),
        SLOT(T, action),          SLOT(T, screen_kind),
        SLOT(T, menu_mode),       SLOT(T, asset_generation),
        SLOT(T, screen_center),   SLOT(T, pointer_claim),
        SLOT(T, pointer_release), MAY_BE_NULL(T, held, "null reads the input module's action state"),
        SLOT(T, build_shape),
    };
    return _check("ui_shapes_host_t", ui_shapes_host_get(), slots);
}

// A list of one entry still has its use: a second pointer in the table would double its size and
// stop the build until it is listed.
size_t _window_host(void) {
    typedef ui_window_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, mouse_captured),
    };
    return _check("ui_window_host_t", ui_window_host_get(), slots);
}

size_t _widget_host(void) {
    typedef ui_widget_host_t T;
    static const host_slot_t slots[] = {
        SLOT(T, selected_hand),
    };
    return _check("ui_widget_host_t", ui_widget_host_get(), slots);
}

// The per-window sources: the kinds the window manager builds itself have none.
size_t _window_sources(void) {
    // This table is an array of three-function groups, one for each window kind, so its list is
    // built in a loop and _check cannot test its size. The same test is made here by hand; it also
    // proves that the groups fill the whole struct without gaps, which the offset sum below needs.
    static_assert(sizeof(ui_window_sources_t) == UI_WINDOW_MODEL_COUNT * 3 * sizeof(_slot_fn),
                  "every slot of the table is listed");
    // The order must follow the values of the window model enum, because the loop uses the kind as
    // the index. A surplus name stops the build, but a missing one leaves a null pointer, which
    // must not be appended to a string, so a new kind needs its name here.
    static const char *const kinds[UI_WINDOW_MODEL_COUNT] = {
        "none",    "block_entity", "items", "item_info", "settings", "servers",
        "console", "lookat",       "chat",  "shapes",    "client",
    };
    // The order must match the members of ui_window_source_fns_t, since the same index also
    // selects the pointer's offset; a swapped pair would put the wrong name in the log.
    static const char *const fns[3] = {"create", "destroy", "tick"};
    std::vector<std::string> names;
    std::vector<host_slot_t> slots;
    // The slots keep c_str() pointers into these strings. Without the reserved space a growing
    // vector would move the strings, and the pointers to short ones, whose text may lie inside the
    // string object, would dangle.
    names.reserve(UI_WINDOW_MODEL_COUNT * 3);
    for (uint32_t kind = 0; kind < UI_WINDOW_MODEL_COUNT; ++kind) {
        // Only these kinds need a source. A new kind counts as built by the window manager, and
        // its empty slots go unreported, until it is added to this test.
        const bool per_window = kind == UI_WINDOW_MODEL_CONSOLE || kind == UI_WINDOW_MODEL_LOOKAT ||
                                kind == UI_WINDOW_MODEL_CHAT || kind == UI_WINDOW_MODEL_SHAPES ||
                                kind == UI_WINDOW_MODEL_CLIENT;
        for (uint32_t fn = 0; fn < 3; ++fn) {
            names.push_back(std::string("kinds[") + kinds[kind] + "]." + fns[fn]);
            // With 8-byte pointers a group takes 24 bytes, so kind 8 and function 1 give 8 * 24 +
            // 8 = 200.
            const size_t offset =
                offsetof(ui_window_sources_t, kinds) + kind * sizeof(ui_window_source_fns_t) + fn * sizeof(_slot_fn);
            slots.push_back({names.back().c_str(), offset,
                             per_window ? nullptr : "the window manager builds this model without a source"});
        }
    }
    // The list's length is known only at run time, so the call goes past the _check template.
    // Names and slots are locals and live until it returns.
    return host_check_table("ui_window_sources_t", ui_window_sources_get(), slots.data(), slots.size());
}

size_t _item_previews(void) {
    typedef ui_item_previews_t T;
    static const host_slot_t slots[] = {
        SLOT(T, block_preview_shaped),
        SLOT(T, item_preview),
    };
    return _check("ui_item_previews_t", ui_item_previews_get(), slots);
}

size_t _plugin_widgets(void) {
    typedef ui_plugin_widget_registry_t T;
    static const host_slot_t slots[] = {
        SLOT(T, register_type),
        SLOT(T, unregister_type),
    };
    return _check("ui_plugin_widget_registry_t", ui_plugin_widget_registry_get(), slots);
}

size_t _client_view(void) {
    typedef client_view_t T;
    static const host_slot_t slots[] = {
        SLOT(T, camera_position_get),  SLOT(T, camera_direction_get),   SLOT(T, player_dim_get),
        SLOT(T, player_debug_get),     SLOT(T, audio_env_get),          SLOT(T, audio_ground_get),
        SLOT(T, ambience_sources_get), SLOT(T, climate_info_get),       SLOT(T, dimension_thunder_get),
        SLOT(T, time_debug_get),       SLOT(T, wx_debug_get),           SLOT(T, chunk_store_get),
        SLOT(T, weather_at),           SLOT(T, player_actions_poll),    SLOT(T, players_get),
        SLOT(T, identity_get),         SLOT(T, singleplayer_world_get), SLOT(T, chat_message),
    };
    return _check("client_view_t", client_view_get(), slots);
}

// This table comes from the shell's module code and not from a getter of the UI or the renderer.
// None of its slots is excused.
size_t _renderer_ui(void) {
    typedef renderer_ui_view_t T;
    static const host_slot_t slots[] = {
        SLOT(T, screen_current),    SLOT(T, menu_mode_active), SLOT(T, menu_mode_exit),  SLOT(T, game_pointer_active),
        SLOT(T, game_pointer_move), SLOT(T, lookat_init),      SLOT(T, lookat_shutdown), SLOT(T, lookat_update),
        SLOT(T, lookat_clear),      SLOT(T, window_open),
    };
    return _check("renderer_ui_view_t", shell_modules_renderer_ui_view(), slots);
}

size_t _modules(void) {
    typedef shell_modules_t T;
    static const host_slot_t slots[] = {
        SLOT(T, ui_init),
        SLOT(T, ui_shutdown),
        SLOT(T, ui_plugin_context_get),
        SLOT(T, ui_session_pending_set),
        SLOT(T, renderer_init),
        SLOT(T, renderer_shutdown),
        SLOT(T, updater_init),
        SLOT(T, updater_shutdown),
        SLOT(T, updater_bindings_register),
        SLOT(T, updater_relaunch),
        SLOT(T, client_bindings_register),
        SLOT(T, client_bindings_shutdown),
        SLOT(T, gui_bindings_register),
    };
    return _check("shell_modules_t", shell_modules_get(), slots);
}

#undef SLOT
#undef MAY_BE_NULL

} // namespace

size_t host_check_table(const char *table, const void *data, const host_slot_t *slots, size_t count) {
    size_t empty = 0;
    for (size_t i = 0; i < count; ++i) {
        // Excused slots are passed over before the table is looked at, so they are not counted
        // even when the whole table is null.
        if (slots[i].optional) {
            continue;
        }
        // Starts as null, so with a null table the copy is skipped and each required slot is
        // reported by name.
        _slot_fn fn = nullptr;
        if (data) {
            // Copies the pointer's bytes instead of casting the address, which keeps clear of the
            // aliasing rules: the member has another function pointer type.
            memcpy(&fn, static_cast<const char *>(data) + slots[i].offset, sizeof(fn));
        }
        if (!fn) {
            // A null string must not reach %s, so a missing name is printed as "?".
            logger_log(LOG_ERROR, _TAG, "Host slot %s.%s is empty", table ? table : "?",
                       slots[i].name ? slots[i].name : "?");
            ++empty;
        }
    }
    return empty;
}

size_t shell_hosts_check(void) {
    // A table is checked only if its function stands in this list, and errors are logged in this
    // order. A new host table needs both a function above and an entry here.
    size_t (*const tables[])(void) = {
        _services,       _lua_hooks,   _models,      _bindings,    _console,        _hud,
        _lookat,         _shapes,      _window_host, _widget_host, _window_sources, _item_previews,
        _plugin_widgets, _client_view, _renderer_ui, _modules,
    };
    size_t empty = 0;
    for (size_t (*table)(void) : tables) {
        // Goes on after a table with empty slots, so a single start reports everything that is
        // missing.
        empty += table();
    }
    if (empty == 0) {
        logger_log(LOG_INFO, _TAG, "Every host slot is filled");
    }
    return empty;
}
