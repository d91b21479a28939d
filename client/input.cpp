/*
 * Turns window events into presses and releases of named actions, keeps their bindings in a slot
 * table and saves them as JSON configuration. An event is matched against the bindings under one
 * mutex, which also guards the listener table; the resulting changes are collected and announced
 * after the mutex is released, first as a dispatched event and then to direct listeners.
 * Registration and rebinding change the same table and rewrite the saved object. Slots are
 * appended and stay in place until shutdown, so an index handed out keeps its meaning. input_init
 * must run before actions can be registered or events processed.
 */
#include "client/input.h"

#include "client/imgui_layer.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"

#include "rapidjson/writer.h"

#include <SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

static const char *const TAG = "Input";
static const char *const BINDS_KEY = "input.binds";

// The position is the slot number, so the order must match input_builtin_action_t and
// _action_defaults. For example entry 9, "menu", is INPUT_ACTION_MENU and takes its default
// "Escape" from entry 9 of the next table. The strings are also the member names in the saved
// object, so renaming one detaches it from its saved binding.
static const char *const _action_ids[INPUT_BUILTIN_COUNT] = {"forward",
                                                             "back",
                                                             "left",
                                                             "right",
                                                             "primary",
                                                             "secondary",
                                                             "use",
                                                             "jump",
                                                             "crouch",
                                                             "menu",
                                                             "console",
                                                             "chat",
                                                             "shape_select",
                                                             "select_lefthand",
                                                             "select_righthand",
                                                             "place_item",
                                                             "select_next",
                                                             "select_previous",
                                                             "item_browser",
                                                             "screenshot",
                                                             "mod1"};
static const char *const _action_defaults[INPUT_BUILTIN_COUNT] = {
    "W",     "S",         "A",        "D",          "Mouse Left", "Mouse Right",  "E",
    "Space", "Left Ctrl", "Escape",   "F1",         "T",          "Mouse Middle", "1",
    "2",     "Q",         "Wheel Up", "Wheel Down", "I",          "F2",           "Left Shift"};
// Indexed by the mouse binding code, which starts at 1; entry 0 just fills the place.
static const char *const _mouse_names[6] = {"", "Left", "Middle", "Right", "X1", "X2"};

namespace {

// One row of the listener table, plain data so that it can be copied out and called without the
// lock. ctx and user are handed back to fn as its first and last argument; this module does not
// free them.
struct _listener_t {
    uint64_t id;
    uint32_t action;
    input_listener_fn fn;
    void *ctx;
    void *user;
};

struct _input_t {
    // Read without the lock as a quick test, then again under it where the table is used, since a
    // shutdown may come in between.
    std::atomic<uint8_t> initialised{0};
    thread_mutex_t mutex;
    input_action_t actions[INPUT_ACTION_MAX];
    // Slots in use from index 0, unregistered ones included; it does not shrink until shutdown,
    // which keeps indices stable.
    uint32_t action_count = 0;
    _listener_t listeners[INPUT_LISTENER_MAX];
    uint64_t listener_count = 0;
    // Starts at 1 because 0 is what input_action_listen returns on failure.
    uint64_t next_listener_id = 1;
    // Slot waiting for its new binding, or -1 for none; signed for that reason.
    int32_t rebind = -1;
    uint32_t event_type = EVENTS_TYPE_INVALID;
};

_input_t g_input;
// Kept outside the mutex, as the query it points to is called without the lock. input_shutdown
// leaves it installed.
std::atomic<input_menu_mode_fn> g_menu_mode{nullptr};
std::atomic<bool> g_keyboard_claimed{false};
uint32_t g_mutex_once = 0;

void _mutex_create(void) {
    thread_mutex_init(&g_input.mutex);
}

// Scope guard for the module's mutex, so early returns release it too. The mutex is created on
// first use, which lets queries run before input_init. Functions ending in _locked expect the
// caller to hold one of these already.
struct _lock_t {
    _lock_t() {
        thread_once(&g_mutex_once, _mutex_create);
        thread_mutex_lock(&g_input.mutex);
    }
    ~_lock_t() { thread_mutex_unlock(&g_input.mutex); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
};

// A press or release decided under the lock and announced after it is released.
struct _change_t {
    uint32_t action;
    bool down;
};

} // namespace

// ---- tokens

bool input_binding_parse(const char *token, uint32_t *kind, uint32_t *code) {
    if (!token || !*token) {
        return false;
    }
    if (strncmp(token, "Mouse ", 6) == 0) {
        // Starts at 1 so that the filler entry cannot match and yield code 0.
        for (uint32_t i = 1; i <= 5; ++i) {
            if (strcmp(token + 6, _mouse_names[i]) == 0) {
                *kind = INPUT_BINDING_MOUSE;
                *code = i;
                return true;
            }
        }
        return false;
    }
    if (strncmp(token, "Wheel ", 6) == 0) {
        if (strcmp(token + 6, "Up") == 0 || strcmp(token + 6, "Down") == 0) {
            *kind = INPUT_BINDING_WHEEL;
            *code = strcmp(token + 6, "Up") == 0 ? 0 : 1;
            return true;
        }
        return false;
    }
    // SDL compares key names without regard to case, unlike the exact match of the mouse and wheel
    // words above.
    SDL_Scancode sc = SDL_GetScancodeFromName(token);
    if (sc == SDL_SCANCODE_UNKNOWN) {
        return false;
    }
    *kind = INPUT_BINDING_KEY;
    *code = static_cast<uint32_t>(sc);
    return true;
}

// The inverse of input_binding_parse: mouse code 3 gives "Mouse Right", which parses back to code
// 3. An unbound action gives an empty token. Output longer than capacity is cut, but stays
// terminated.
static void _token_write(uint32_t kind, uint32_t code, char *out, size_t capacity) {
    switch (kind) {
    case INPUT_BINDING_KEY: {
        const char *name = code < SDL_NUM_SCANCODES ? SDL_GetScancodeName(static_cast<SDL_Scancode>(code)) : "";
        snprintf(out, capacity, "%s", name ? name : "");
        break;
    }
    case INPUT_BINDING_MOUSE:
        snprintf(out, capacity, "Mouse %s", code >= 1 && code <= 5 ? _mouse_names[code] : "");
        break;
    case INPUT_BINDING_WHEEL:
        snprintf(out, capacity, "Wheel %s", code == 0 ? "Up" : "Down");
        break;
    default:
        snprintf(out, capacity, "%s", "");
        break;
    }
}

// ---- "input.binds"

// The saved object, parsed; an empty object when the key holds something else.
static json_document_t _binds_read(void) {
    json_document_t doc = json_document_make();
    char *text = config_json_get(BINDS_KEY);
    if (text) {
        // Parse copies the strings into the document, so the text can be freed before the document
        // is used.
        doc.Parse(text);
    }
    mem_free(text);
    if (doc.HasParseError() || !doc.IsObject()) {
        doc.SetObject();
    }
    return doc;
}

// The saved token for an id when it is a non-empty string that parses.
static bool _binds_lookup(const json_document_t &doc, const char *id, uint32_t *kind, uint32_t *code) {
    // A missing member, a value of another type or a token that does not parse all return false,
    // and the caller falls back to its default.
    auto it = doc.FindMember(id);
    if (it == doc.MemberEnd() || !it->value.IsString()) {
        return false;
    }
    return input_binding_parse(it->value.GetString(), kind, code);
}

// Rewrites "input.binds" from the table (lock held): one member per used slot in slot order, then the
// saved members of ids the table does not hold, so a plug-in's bindings survive a start without it.
static void _binds_write_locked(void) {
    // Read before the key is overwritten below, because the members of unknown ids exist nowhere
    // else.
    json_document_t saved = _binds_read();
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    writer.StartObject();
    char token[32];
    for (uint32_t i = 0; i < g_input.action_count; ++i) {
        const input_action_t &a = g_input.actions[i];
        // A slot without an id has no member name to be saved under.
        if (!a.id[0]) {
            continue;
        }
        _token_write(a.binding_kind, a.binding_code, token, sizeof(token));
        writer.Key(a.id);
        writer.String(token);
    }
    // With "jump" in the table and a saved object holding "jump" and "mod:fly", the loop above
    // writes "jump" from its slot and this one carries over "mod:fly" alone. Without the test,
    // "jump" would appear twice, the second time with its old token. Values are copied as they
    // are, whatever their type.
    for (auto it = saved.MemberBegin(); it != saved.MemberEnd(); ++it) {
        const char *name = it->name.GetString();
        bool in_table = false;
        for (uint32_t i = 0; i < g_input.action_count && !in_table; ++i) {
            in_table = strcmp(g_input.actions[i].id, name) == 0;
        }
        if (!in_table) {
            writer.Key(name, it->name.GetStringLength());
            it->value.Accept(writer);
        }
    }
    writer.EndObject();
    config_json_set(BINDS_KEY, buffer.GetString());
}

// Visitor for config_iterate: sets the bool behind user when the key is met and otherwise leaves
// it, so the caller must start it at false.
static void _binds_key_find(const config_entry_view_t *view, void *user) {
    if (strcmp(view->key, BINDS_KEY) == 0) {
        *static_cast<bool *>(user) = true;
    }
}

// ---- lifecycle

bool input_init(void) {
    if (g_input.initialised.load()) {
        return true;
    }
    g_input.event_type = events_type_register("input:action");
    bool registered = false;
    config_iterate(_binds_key_find, &registered);
    // The empty default is registered only when the key is not there yet.
    if (!registered) {
        config_json_register(BINDS_KEY, "{}", "Action key bindings", config_meta_t{});
    }
    _lock_t lock;
    memset(g_input.actions, 0, sizeof(g_input.actions));
    json_document_t saved = _binds_read();
    for (uint32_t i = 0; i < INPUT_BUILTIN_COUNT; ++i) {
        input_action_t &a = g_input.actions[i];
        snprintf(a.id, sizeof(a.id), "%s", _action_ids[i]);
        // The default goes in first and a usable saved token then replaces it. With "jump" saved
        // as "F", slot 7 is first bound to Space and ends up on F.
        input_binding_parse(_action_defaults[i], &a.binding_kind, &a.binding_code);
        uint32_t kind = 0, code = 0;
        if (_binds_lookup(saved, a.id, &kind, &code)) {
            a.binding_kind = kind;
            a.binding_code = code;
        }
        a.registered = 1;
    }
    g_input.action_count = INPUT_BUILTIN_COUNT;
    g_input.listener_count = 0;
    g_input.next_listener_id = 1;
    g_input.rebind = -1;
    // Needs action_count set above, since it writes that many slots. It also adds built-in actions
    // the saved object did not have yet.
    _binds_write_locked();
    // Set last, so that a caller that sees the flag finds a filled table.
    g_input.initialised.store(1);
    logger_log(LOG_INFO, TAG, "Input ready (%d actions)", static_cast<int>(INPUT_BUILTIN_COUNT));
    return true;
}

// Clears the state without writing the configuration, so the saved bindings remain for the next
// input_init. The mutex is kept, and later queries find an empty table.
void input_shutdown(void) {
    _lock_t lock;
    memset(g_input.actions, 0, sizeof(g_input.actions));
    g_input.action_count = 0;
    memset(g_input.listeners, 0, sizeof(g_input.listeners));
    g_input.listener_count = 0;
    g_input.next_listener_id = 1;
    g_input.rebind = -1;
    g_input.initialised.store(0);
    g_keyboard_claimed.store(false);
}

void input_keyboard_claim_set(bool claimed) {
    g_keyboard_claimed.store(claimed);
}

bool input_keyboard_claimed(void) {
    return g_keyboard_claimed.load();
}

void input_menu_mode_source_set(input_menu_mode_fn fn) {
    g_menu_mode.store(fn);
}

bool input_menu_mode_active(void) {
    // Loaded once into a local, so the pointer tested is the pointer called even if the source is
    // set to null in between.
    input_menu_mode_fn fn = g_menu_mode.load();
    return fn && fn();
}

// ---- registration

uint32_t input_action_register(const char *id, const char *default_token) {
    // Longer ids are refused rather than cut, because two that share their first 63 characters
    // would otherwise end up as the same id.
    if (!g_input.initialised.load() || !id || !*id || strlen(id) > INPUT_ACTION_ID_MAX) {
        return INPUT_ACTION_MAX;
    }
    _lock_t lock;
    if (!g_input.initialised.load()) {
        return INPUT_ACTION_MAX;
    }
    for (uint32_t i = 0; i < g_input.action_count; ++i) {
        input_action_t &a = g_input.actions[i];
        // Compares unregistered slots as well, which is how an action that was removed and comes
        // back regains its index and binding. The presses count carries on, while held state and
        // wheel steps start afresh.
        if (strcmp(a.id, id) == 0) {
            a.registered = 1;
            a.down = 0;
            a.pulses = 0;
            _binds_write_locked();
            return i;
        }
    }
    // Tested after the search, so a known id can still be registered when the table is full.
    if (g_input.action_count >= INPUT_ACTION_MAX) {
        logger_log(LOG_WARN, TAG, "Cannot register input action '%s': the table is full", id);
        return INPUT_ACTION_MAX;
    }
    uint32_t slot = g_input.action_count;
    input_action_t &a = g_input.actions[slot];
    memset(&a, 0, sizeof(a));
    snprintf(a.id, sizeof(a.id), "%s", id);
    json_document_t saved = _binds_read();
    uint32_t kind = 0, code = 0;
    // The saved token wins over the default, which is parsed only when there is no usable saved
    // one. An action whose key was changed in an earlier run therefore returns with that key.
    if (_binds_lookup(saved, id, &kind, &code) || input_binding_parse(default_token, &kind, &code)) {
        a.binding_kind = kind;
        a.binding_code = code;
    } else {
        logger_log(LOG_WARN, TAG, "Input action '%s': unknown default binding '%s'", id,
                   default_token ? default_token : "(null)");
        memset(&a, 0, sizeof(a));
        return INPUT_ACTION_MAX;
    }
    // Raised once the binding is settled, so a failed registration uses up no slot, and before the
    // write below, which covers slots under the count.
    g_input.action_count = slot + 1;
    a.registered = 1;
    _binds_write_locked();
    logger_log(LOG_DEBUG, TAG, "Input action '%s' registered (slot %u)", id, slot);
    return slot;
}

bool input_action_unregister(const char *id) {
    if (!id) {
        return false;
    }
    _lock_t lock;
    for (uint32_t i = 0; i < g_input.action_count; ++i) {
        input_action_t &a = g_input.actions[i];
        if (a.registered && strcmp(a.id, id) == 0) {
            a.registered = 0;
            a.down = 0;
            a.pulses = 0;
            if (g_input.rebind == static_cast<int32_t>(i)) {
                g_input.rebind = -1;
            }
            // The last listener moves into the freed place, so l stays put to test the one that
            // moved in. With listeners for slots 3, 5, 3 and slot 3 going away, index 0 is
            // refilled twice, first with the other 3 and then with the 5, which remains. Order
            // among listeners is not kept.
            for (uint64_t l = 0; l < g_input.listener_count;) {
                if (g_input.listeners[l].action == i) {
                    g_input.listeners[l] = g_input.listeners[--g_input.listener_count];
                } else {
                    ++l;
                }
            }
            logger_log(LOG_DEBUG, TAG, "Input action '%s' unregistered", id);
            return true;
        }
    }
    return false;
}

// ---- queries

uint32_t input_action_count(void) {
    _lock_t lock;
    return g_input.action_count;
}

bool input_action_registered(uint32_t index) {
    _lock_t lock;
    return index < g_input.action_count && g_input.actions[index].registered;
}

const char *input_action_id(uint32_t index) {
    _lock_t lock;
    return index < g_input.action_count ? g_input.actions[index].id : "";
}

// Each row of out receives the whole id array, terminator included.
uint32_t input_action_ids_copy(char (*out)[INPUT_ACTION_ID_MAX + 1], uint32_t capacity) {
    if (!out) {
        return 0;
    }
    _lock_t lock;
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_input.action_count && n < capacity; ++i) {
        if (g_input.actions[i].registered) {
            memcpy(out[n++], g_input.actions[i].id, sizeof(g_input.actions[i].id));
        }
    }
    return n;
}

uint32_t input_action_by_id(const char *id) {
    if (!id) {
        return INPUT_ACTION_MAX;
    }
    _lock_t lock;
    for (uint32_t i = 0; i < g_input.action_count; ++i) {
        if (g_input.actions[i].registered && strcmp(g_input.actions[i].id, id) == 0) {
            return i;
        }
    }
    return INPUT_ACTION_MAX;
}

bool input_action_active(uint32_t index) {
    _lock_t lock;
    return index < g_input.action_count && g_input.actions[index].registered && g_input.actions[index].down;
}

// Does not ask whether the action is registered, so the count stays readable after unregistering
// and a reader comparing counts sees no jump back to 0.
uint32_t input_action_presses(uint32_t index) {
    _lock_t lock;
    return index < g_input.action_count ? g_input.actions[index].presses : 0;
}

uint32_t input_action_pulses_take(uint32_t index) {
    _lock_t lock;
    if (index >= g_input.action_count || !g_input.actions[index].registered) {
        return 0;
    }
    // Reading and resetting under one lock means a wheel turn arriving on another thread lands
    // either in this result or in the next.
    uint32_t n = g_input.actions[index].pulses;
    g_input.actions[index].pulses = 0;
    return n;
}

void input_action_lang_key(uint32_t index, char *out, size_t capacity) {
    if (!out || capacity == 0) {
        return;
    }
    // Emptied before the range check, so the caller gets a terminated string on that path too.
    out[0] = '\0';
    _lock_t lock;
    if (index >= INPUT_ACTION_MAX) {
        return;
    }
    const char *id = g_input.actions[index].id;
    const char *colon = strchr(id, ':');
    if (!colon) {
        snprintf(out, capacity, "base:input.%s", id);
    } else {
        // Splits at the first colon: "mod:fly" becomes "mod:input.fly". The precision limits the
        // first %s to the part before the colon.
        snprintf(out, capacity, "%.*s:input.%s", static_cast<int>(colon - id), id, colon + 1);
    }
}

const char *input_action_binding_name(uint32_t index) {
    static thread_local char name[32];
    name[0] = '\0';
    _lock_t lock;
    if (index < g_input.action_count) {
        const input_action_t &a = g_input.actions[index];
        _token_write(a.binding_kind, a.binding_code, name, sizeof(name));
    }
    return name;
}

// Other actions may already use the same binding; they keep it, and one event then presses them
// all.
bool input_binding_set(uint32_t index, const char *token) {
    uint32_t kind = 0, code = 0;
    if (!input_binding_parse(token, &kind, &code)) {
        return false;
    }
    _lock_t lock;
    if (index >= g_input.action_count || !g_input.actions[index].registered) {
        return false;
    }
    g_input.actions[index].binding_kind = kind;
    g_input.actions[index].binding_code = code;
    _binds_write_locked();
    return true;
}

// ---- listeners

uint64_t input_action_listen(uint32_t index, input_listener_fn fn, void *ctx, void *user) {
    if (!fn) {
        return 0;
    }
    _lock_t lock;
    if (index >= g_input.action_count || g_input.actions[index].registered != 1 ||
        g_input.listener_count >= INPUT_LISTENER_MAX) {
        return 0;
    }
    _listener_t &l = g_input.listeners[g_input.listener_count++];
    l.id = g_input.next_listener_id++;
    l.action = index;
    l.fn = fn;
    l.ctx = ctx;
    l.user = user;
    return l.id;
}

// Fills the gap with the last listener. A call still pending in the copy held by
// input_event_process is not cancelled by this.
bool input_action_unlisten(uint64_t listener_id) {
    if (listener_id == 0) {
        return false;
    }
    _lock_t lock;
    for (uint64_t i = 0; i < g_input.listener_count; ++i) {
        if (g_input.listeners[i].id == listener_id) {
            g_input.listeners[i] = g_input.listeners[--g_input.listener_count];
            return true;
        }
    }
    return false;
}

// ---- rebinding

void input_rebind_begin(uint32_t index) {
    _lock_t lock;
    if (index < g_input.action_count && g_input.actions[index].registered) {
        g_input.rebind = static_cast<int32_t>(index);
    }
}

bool input_rebind_active(uint32_t index) {
    _lock_t lock;
    // The sign is tested first because -1 cast to unsigned is 4294967295, which would equal an
    // index of that value.
    return g_input.rebind >= 0 && static_cast<uint32_t>(g_input.rebind) == index;
}

void input_rebind_cancel(void) {
    _lock_t lock;
    g_input.rebind = -1;
}

// ---- events

// Presses or releases every registered action of the binding whose down state differs (lock held).
static void _match_locked(uint32_t kind, uint32_t code, bool down, std::vector<_change_t> &changes) {
    for (uint32_t i = 0; i < g_input.action_count; ++i) {
        input_action_t &a = g_input.actions[i];
        // Comparing the down state drops events that change nothing: a second press of a held
        // action, or the release of a key whose press was withheld or used for a rebind, announces
        // nothing.
        if (a.registered && a.binding_kind == kind && a.binding_code == code && (a.down != 0) != down) {
            a.down = down ? 1 : 0;
            a.presses += down ? 1 : 0;
            changes.push_back({i, down});
        }
    }
}

// Captures the binding when a rebind is active (lock held); true when the event was used for it.
static bool _rebind_capture_locked(uint32_t kind, uint32_t code) {
    if (g_input.rebind < 0) {
        return false;
    }
    input_action_t &a = g_input.actions[g_input.rebind];
    a.binding_kind = kind;
    a.binding_code = code;
    // Ended here so that one event is captured per input_rebind_begin. The caller then skips
    // matching, so the captured key does not also press its new action.
    g_input.rebind = -1;
    _binds_write_locked();
    return true;
}

void input_event_process(const window_event_t *e) {
    if (!e || !g_input.initialised.load()) {
        return;
    }
    // Asked before the lock is taken: both may run code of other modules.
    bool menu = false, want_text = false, want_mouse = false;
    // Only these kinds can be withheld, so the questions are skipped for releases and other
    // events. ImGui is asked only in menu mode, whereas a claimed keyboard withholds keys outside
    // it as well.
    if (e->kind == WINDOW_EVENT_KEY_DOWN || e->kind == WINDOW_EVENT_MOUSE_BUTTON_DOWN ||
        e->kind == WINDOW_EVENT_MOUSE_WHEEL) {
        menu = input_menu_mode_active();
        want_text = g_keyboard_claimed.load() || (menu && imgui_layer_want_text_input());
        want_mouse = menu && imgui_layer_want_mouse();
    }
    std::vector<_change_t> changes;
    std::vector<_listener_t> listeners;
    {
        _lock_t lock;
        if (!g_input.initialised.load()) {
            return;
        }
        switch (e->kind) {
        case WINDOW_EVENT_KEY_DOWN:
            // Auto-repeat neither presses an action again nor serves as a new binding.
            if (e->repeat) {
                break;
            }
            // Comes before the want_text test, so a key can be captured while the UI holds the
            // keyboard.
            if (g_input.rebind >= 0) {
                if (e->scancode == WINDOW_SCANCODE_ESCAPE) {
                    g_input.rebind = -1;
                } else {
                    _rebind_capture_locked(INPUT_BINDING_KEY, e->scancode);
                }
                break;
            }
            if (!want_text) {
                _match_locked(INPUT_BINDING_KEY, e->scancode, true, changes);
            }
            break;
        case WINDOW_EVENT_KEY_UP:
            // Releases are matched even when presses are withheld. If W is held as the console
            // claims the keyboard, letting go still releases "forward"; otherwise it would stay
            // down.
            _match_locked(INPUT_BINDING_KEY, e->scancode, false, changes);
            break;
        case WINDOW_EVENT_MOUSE_BUTTON_DOWN:
            if (_rebind_capture_locked(INPUT_BINDING_MOUSE, e->button)) {
                break;
            }
            if (!want_mouse) {
                _match_locked(INPUT_BINDING_MOUSE, e->button, true, changes);
            }
            break;
        case WINDOW_EVENT_MOUSE_BUTTON_UP:
            _match_locked(INPUT_BINDING_MOUSE, e->button, false, changes);
            break;
        case WINDOW_EVENT_MOUSE_WHEEL: {
            // A flipped event reports the opposite sign, so it is turned back and positive means
            // up from here on.
            float y = e->flipped ? -e->wheel_y : e->wheel_y;
            if (y == 0.0f) {
                break;
            }
            uint32_t code = y > 0.0f ? 0 : 1;
            // The capture is tried first, so a wheel turn over an ImGui window can still become a
            // binding.
            if (_rebind_capture_locked(INPUT_BINDING_WHEEL, code) || want_mouse) {
                break;
            }
            // Rounds to the nearest whole step, with at least 1 for a small turn: 0.2 gives 0 and
            // is raised to 1, 1.0 gives 1, 2.6 gives 3.
            uint32_t steps = static_cast<uint32_t>(std::trunc(std::fabs(y) + 0.5f));
            steps = steps < 1 ? 1 : steps;
            for (uint32_t i = 0; i < g_input.action_count; ++i) {
                input_action_t &a = g_input.actions[i];
                if (a.registered && a.binding_kind == INPUT_BINDING_WHEEL && a.binding_code == code) {
                    // Pulses count the steps and presses count the events: a turn of 3.0 adds 3
                    // pulses and 1 press, with one press and release pair announced. The down flag
                    // is not set, so input_action_active does not report a wheel turn.
                    a.pulses += steps;
                    a.presses += 1;
                    // A wheel turn is a press followed at once by a release.
                    changes.push_back({i, true});
                    changes.push_back({i, false});
                }
            }
            break;
        }
        default:
            break;
        }
    }
    for (const _change_t &c : changes) {
        // Both fields fit in a byte, as slots stay below INPUT_ACTION_MAX, which is 64.
        input_action_event_t payload{static_cast<uint8_t>(c.action), static_cast<uint8_t>(c.down ? 1 : 0)};
        // Dispatched before the listener copy is taken, so a listener that an event handler adds
        // or removes on this thread already counts for this change.
        events_dispatch(g_input.event_type, &payload, sizeof(payload));
        // Listeners run from a copy taken for this press or release, without the lock: those added or
        // removed meanwhile count from the next one.
        listeners.clear();
        {
            _lock_t lock;
            for (uint64_t i = 0; i < g_input.listener_count; ++i) {
                if (g_input.listeners[i].action == c.action) {
                    listeners.push_back(g_input.listeners[i]);
                }
            }
        }
        for (const _listener_t &l : listeners) {
            l.fn(l.ctx, c.down, l.user);
        }
    }
}
