/*
 * Builds trees of UI widgets from JSON, draws them each frame with ImGui and keeps the registry of
 * extra widget types. ui_widgets_parse turns a component array into zeroed records through
 * _parse_one, which recurses for children; ui_widget_render then walks the records, reading and
 * writing their bound values and firing actions, until ui_widgets_free releases them. A bind
 * starting with '$' goes to the window's Lua model, any other one to the client's configuration.
 * Plug-in types enter the same registry through the _adapter functions, which reach the plug-in
 * through a reference-counted binding. One mutex, created by ui_widget_registry_init, guards the
 * type table, the plug-in slots and the bindings' counts and flags.
 */
#include "ui/widget.h"

#include "ui/ui_plugin.h"

#include "console/assets.h"
#include "console/commands_parse.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/ui_plugin.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr const char *TAG = "UI";

// ---- registry state

thread_mutex_t g_types_mutex;
// Set once by ui_widget_registry_init; until then _lock_t takes no lock.
bool g_types_mutex_ready = false;
ui_widget_type_t g_types[UI_WIDGET_TYPES_MAX];
// Storage for the type names. g_types[i].name points at row i, so moving an entry means moving its
// row and resetting that pointer.
char g_type_names[UI_WIDGET_TYPES_MAX][64];
uint32_t g_type_count = 0;

// What one plug-in registered under a name: the owner and its callbacks. Shared by the slot that holds it
// and by every widget parsed with it; freed when nothing refers to it any more.
struct _binding_t {
    plugin_context_t *owner;
    // A copy of the plug-in's table whose name is redirected to the buffer below, so the caller's
    // struct need not outlive the registration.
    ui_plugin_widget_t callbacks;
    char name[64];
    bool current; // still the type the slot's name means
    bool alive;   // the owner has not unregistered it (its code may still be called)
    // One for the slot or the retired list, plus one per parsed widget: a registered type with two
    // live widgets stands at 3. Changed only under the mutex, and the binding is deleted at 0.
    uint32_t refs;
};

struct _plugin_slot_t {
    _binding_t *binding; // null: slot free
};

_plugin_slot_t g_plugin_types[UI_WIDGET_PLUGIN_SLOTS];
// Bindings replaced by another plug-in's registration of the same name, still referenced by widgets or
// still owned by a plug-in that has not unregistered.
std::vector<_binding_t *> g_retired;

ui_widget_host_t g_host{};

// Holds the registry mutex for a scope. The flag is read again on exit, so ui_widget_registry_init
// must not run while one of these is alive, or the destructor would unlock a mutex it had not
// locked.
struct _lock_t {
    _lock_t() {
        if (g_types_mutex_ready) {
            thread_mutex_lock(&g_types_mutex);
        }
    }
    ~_lock_t() {
        if (g_types_mutex_ready) {
            thread_mutex_unlock(&g_types_mutex);
        }
    }
};

// The caller holds the mutex. The index is good only while it does, since an unregistration moves
// the last entry into the gap.
int32_t _type_index(const char *name) {
    for (uint32_t i = 0; i < g_type_count; ++i) {
        if (strcmp(g_type_names[i], name) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Drops a reference (and the binding when nothing holds it); under the mutex.
void _binding_release(_binding_t *binding) {
    // The count drops in the condition itself, so each call must match exactly one reference
    // taken.
    if (!binding || --binding->refs > 0) {
        return;
    }
    // Removes the pointer from the retired list before the delete, so that later scans of the list
    // do not touch freed memory.
    for (size_t i = 0; i < g_retired.size(); ++i) {
        if (g_retired[i] == binding) {
            g_retired.erase(g_retired.begin() + static_cast<ptrdiff_t>(i));
            break;
        }
    }
    delete binding;
}

// ---- JSON readers

const json_value_t *_member(const json_value_t *object, const char *key) {
    if (!object || !key || !object->IsObject()) {
        return nullptr;
    }
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        if (it->name.IsString() && strcmp(it->name.GetString(), key) == 0) {
            return &it->value;
        }
    }
    return nullptr;
}

void _read_str(const json_value_t *object, const char *key, char *dst, size_t size) {
    const char *text = ui_json_str(object, key);
    string_copy(dst, text, size);
}

// ---- plug-in adapter

struct _holder_t {
    // A counted reference that _adapter_free gives back.
    _binding_t *binding;
    // What the plug-in's parse callback stored; null when it has no such callback.
    void *state;
};

// Ties a widget to the binding its type name means now; the widget stays with that binding even if
// the name is taken over later. On failure widget->state stays null, which the render and free
// adapters treat as nothing to do.
bool _adapter_parse(ui_widget_t *widget, const json_value_t *element) {
    _binding_t *binding = nullptr;
    {
        _lock_t lock;
        for (auto &slot : g_plugin_types) {
            if (slot.binding && strcmp(slot.binding->name, widget->type_name) == 0) {
                binding = slot.binding;
                // Taken before the mutex is released, since otherwise an unregistration on another
                // thread could delete the binding before the holder refers to it.
                ++binding->refs;
                break;
            }
        }
    }
    if (!binding) {
        return false;
    }
    _holder_t *holder = new (std::nothrow) _holder_t{binding, nullptr};
    if (!holder) {
        _lock_t lock;
        _binding_release(binding);
        return false;
    }
    if (binding->callbacks.parse) {
        ui_plugin_attrs_t reader{};
        ui_plugin_attrs_init(&reader, element);
        // Called without the mutex, so plug-in code may use the registry functions, which take it
        // themselves.
        if (!binding->callbacks.parse(binding->owner, &reader, &holder->state)) {
            delete holder;
            _lock_t lock;
            _binding_release(binding);
            return false;
        }
    }
    widget->state = holder;
    return true;
}

void _adapter_render(ui_widget_t *widget, uint64_t window) {
    _holder_t *holder = static_cast<_holder_t *>(widget->state);
    if (!holder) {
        return;
    }
    bool callable;
    {
        _lock_t lock;
        // Both flags are needed: after a takeover the old binding is still alive but no longer
        // current, and after an unregistration it is neither. In both cases the widget draws
        // nothing. The flags are read under the mutex, the callback runs outside it.
        callable = holder->binding->current && holder->binding->alive;
    }
    if (!callable) {
        return;
    }
    ui_plugin_widget_info_t info{widget->id, widget->bind, widget->action, widget->width, widget->size};
    holder->binding->callbacks.render(holder->binding->owner, holder->state, &info, window);
}

void _adapter_free(ui_widget_t *widget) {
    _holder_t *holder = static_cast<_holder_t *>(widget->state);
    // Cleared first, so a second call for the same widget finds no holder and returns.
    widget->state = nullptr;
    if (!holder) {
        return;
    }
    bool alive;
    {
        _lock_t lock;
        alive = holder->binding->alive;
    }
    // Depends on alive alone, not on current: a plug-in whose name was taken over still frees the
    // instances it made, while one that has unregistered is not called any more.
    if (alive && holder->binding->callbacks.free) {
        holder->binding->callbacks.free(holder->binding->owner, holder->state);
    }
    {
        _lock_t lock;
        // May delete the binding, so it comes after the last use of its callbacks.
        _binding_release(holder->binding);
    }
    delete holder;
}

// ---- parse

struct _kind_name_t {
    const char *name;
    int32_t kind;
};
const _kind_name_t k_builtin[] = {
    {"label", UI_WIDGET_LABEL},         {"button", UI_WIDGET_BUTTON},       {"input", UI_WIDGET_INPUT},
    {"checkbox", UI_WIDGET_CHECKBOX},   {"slider", UI_WIDGET_SLIDER},       {"image", UI_WIDGET_IMAGE},
    {"container", UI_WIDGET_CONTAINER}, {"separator", UI_WIDGET_SEPARATOR}, {"spacer", UI_WIDGET_SPACER},
};

// Fills one zeroed record, so whatever is not read here is 0 or empty. A registered type is looked
// up before the built-in names and therefore replaces a built-in one of the same name.
void _parse_one(ui_widget_t *w, const json_value_t *element) {
    const char *type = ui_json_str(element, "type");
    ui_widget_type_t found{};
    bool registered = false;
    if (type) {
        _lock_t lock;
        int32_t index = _type_index(type);
        if (index >= 0) {
            // Copied out while the mutex is held, because the table entry can be moved or
            // overwritten once it is released.
            found = g_types[index];
            registered = true;
        }
    }
    int32_t kind = -1;
    if (registered) {
        kind = UI_WIDGET_REGISTERED;
    } else if (type) {
        for (const auto &k : k_builtin) {
            if (strcmp(k.name, type) == 0) {
                kind = k.kind;
            }
        }
    }
    // A colon in the type marks a plug-in name. Such an element becomes UI_WIDGET_PLUGIN_MISSING
    // and draws nothing, while any other unknown type is drawn as a marker holding the text stored
    // here. No further members are read, so it has no children either.
    if (kind < 0) {
        string_copy(w->text, type ? type : "(no type)", sizeof(w->text));
        if (type && strchr(type, ':')) {
            w->kind = UI_WIDGET_PLUGIN_MISSING;
            logger_log(LOG_DEBUG, TAG, "Plugin widget type '%s' is not registered here; the element stays empty", type);
        } else {
            w->kind = UI_WIDGET_UNKNOWN;
            logger_log(LOG_WARN, TAG, "Unknown widget type '%s'", w->text);
        }
        return;
    }
    w->kind = kind;
    string_copy(w->type_name, type, sizeof(w->type_name));
    _read_str(element, "id", w->id, sizeof(w->id));
    _read_str(element, "text", w->text, sizeof(w->text));
    // on_click takes precedence; on_change is read only when there is no on_click string. Both end
    // up in the one action field.
    if (ui_json_str(element, "on_click")) {
        _read_str(element, "on_click", w->action, sizeof(w->action));
    } else {
        _read_str(element, "on_change", w->action, sizeof(w->action));
    }
    _read_str(element, "bind", w->bind, sizeof(w->bind));
    _read_str(element, "when", w->when, sizeof(w->when));
    _read_str(element, "asset", w->asset, sizeof(w->asset));
    w->wrap = ui_json_bool(element, "wrap", false);
    w->shadow = ui_json_bool(element, "shadow", false);
    w->autofocus = ui_json_bool(element, "autofocus", false);
    w->complete = ui_json_bool(element, "complete", false);
    _read_str(element, "on_submit", w->on_submit, sizeof(w->on_submit));
    _read_str(element, "on_cancel", w->on_cancel, sizeof(w->on_cancel));
    w->cancel_outside = ui_json_bool(element, "cancel_outside", true);
    _read_str(element, "on_complete", w->on_complete, sizeof(w->on_complete));
    _read_str(element, "history", w->history, sizeof(w->history));
    // The same condition as the line-editing branch of _render_input, the only code that uses
    // w->line.
    if (kind == UI_WIDGET_INPUT && (w->on_submit[0] || w->history[0])) {
        const double max_length = ui_json_num(element, "max_length", 0.0);
        // The built-in buffer also has to hold the NUL, so a max_length equal to its size already
        // needs a separate one. A length of n takes n + 1 bytes, up to UI_INPUT_LINE_MAX. The
        // comparisons are made in double, so a huge number is capped before it could be cast.
        if (max_length >= static_cast<double>(sizeof(w->edit))) {
            const uint32_t capacity =
                max_length >= UI_INPUT_LINE_MAX - 1 ? UI_INPUT_LINE_MAX : static_cast<uint32_t>(max_length) + 1;
            w->line = static_cast<char *>(mem_calloc_q(1, capacity));
            // When the allocation fails both fields stay empty and the input goes on with the
            // shorter w->edit.
            w->line_capacity = w->line ? capacity : 0;
        }
    }
    ui_widget_style_parse(&w->style, _member(element, "style"));
    const json_value_t *offset = _member(element, "offset");
    // Used only as a complete pair of numbers; with anything else the offset stays 0, 0.
    if (offset && offset->IsArray() && offset->Size() == 2 && (*offset)[0].IsNumber() && (*offset)[1].IsNumber()) {
        w->offset_x = static_cast<float>((*offset)[0].GetDouble());
        w->offset_y = static_cast<float>((*offset)[1].GetDouble());
    }
    const char *alignment = ui_json_str(element, "alignment");
    w->alignment = alignment && strcmp(alignment, "center") == 0 ? 1 : (alignment && strcmp(alignment, "right") == 0);
    w->min = ui_json_num(element, "min", 0.0);
    w->max = ui_json_num(element, "max", 100.0);
    w->step = ui_json_num(element, "step", 0.0);
    const json_value_t *size = _member(element, "size");
    // A number is final, a string names a theme size that ui_widget_render looks up in each frame,
    // so a reloaded theme takes effect without parsing again.
    if (size && size->IsNumber()) {
        w->size = static_cast<float>(size->GetDouble());
    } else if (size && size->IsString()) {
        string_copy(w->size_token, size->GetString(), sizeof(w->size_token));
    }
    w->width = static_cast<float>(ui_json_num(element, "width", 0.0));
    // An image keeps its height in size, so "height" replaces a numeric "size". When "size" was a
    // token, the height becomes the fallback for a token the theme does not have.
    if (kind == UI_WIDGET_IMAGE) {
        const json_value_t *height = _member(element, "height");
        if (height && height->IsNumber()) {
            w->size = static_cast<float>(height->GetDouble());
        }
    }
    if (kind == UI_WIDGET_CONTAINER || kind == UI_WIDGET_REGISTERED) {
        w->spacing = static_cast<float>(ui_json_num(_member(element, "attributes"), "spacing", 0.0));
        // Recurses through ui_widgets_parse. Children are ready before a registered type's own
        // parse runs below, so that parse can look at them.
        w->children = ui_widgets_parse(_member(element, "components"), &w->child_count);
    }
    if (kind == UI_WIDGET_REGISTERED) {
        // Stored before parse is called, so ui_widgets_free calls the type's free even for a
        // widget whose parse failed; free and render must cope with such a widget.
        w->type = found;
        if (found.parse && !found.parse(w, element)) {
            logger_log(LOG_WARN, TAG, "Widget '%s' rejected its attributes", w->type_name);
        }
    }
    if (kind == UI_WIDGET_INPUT && w->bind[0] && w->bind[0] != '$') {
        // A field bound to a setting is filled once, here; rendering does not read the setting
        // again. The returned string belongs to this code and is freed after the copy.
        char *value = config_string_get(w->bind);
        string_copy(w->edit, value, sizeof(w->edit));
        mem_free(value);
    }
}

// ---- render helpers

const char *_tr(const char *key) {
    return key && key[0] ? ui_tr(key) : "";
}

// False for an empty bind as well, so code that then turns to the configuration has to test
// bind[0] first.
bool _model_bind(const ui_widget_t *w) {
    return w->bind[0] == '$';
}

// A widget bound to the client's configuration in a server's window (its definition or script came from
// outside): never shown, read or written. True, after one warning per widget, when that is the case.
bool _config_bind_refused(ui_widget_t *w, uint64_t window) {
    if (!w->bind[0] || _model_bind(w) || !ui_lua_window_outside(window)) {
        return false;
    }
    // The flag is kept in the widget because this runs every frame and would otherwise log every
    // frame.
    if (!w->trust_refused) {
        w->trust_refused = 1;
        logger_log(LOG_WARN, TAG, "A server's window cannot bind the setting '%s'; the widget is left out", w->bind);
    }
    return true;
}

// The base context of an action, with no value, text or checked state set. id points into the
// widget, so the context must not outlive it.
ui_action_ctx_t _ctx(const ui_widget_t *w) {
    ui_action_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.hand = ui_widget_selected_hand();
    ctx.slot = -1;
    ctx.id = w->id[0] ? w->id : nullptr;
    return ctx;
}

// Ignores an empty action, so callers can pass an optional one unchecked.
void _fire(const ui_widget_t *, const char *action, const ui_action_ctx_t *ctx, uint64_t window) {
    if (action && action[0]) {
        ui_action_execute_ctx(window, action, ctx);
    }
}

void _align_shift(const ui_widget_t *w, float width) {
    if (w->alignment == 0) {
        return;
    }
    // With 200 pixels available and an item 80 wide, 120 are free and alignment 1 moves the cursor
    // by 60. An item wider than the space stays where it is.
    float free = ImGui::GetContentRegionAvail().x - width;
    if (free > 0.0f) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w->alignment == 1 ? free * 0.5f : free));
    }
}

void _render_label(ui_widget_t *w, uint64_t window) {
    char shown[512];
    shown[0] = '\0';
    if (_model_bind(w)) {
        char value[256];
        // With the text "Gold" and the bound value "12" the label reads "Gold: 12"; without a text
        // it shows just the value. When the bind gives no string, shown stays empty.
        if (ui_lua_bind_string(window, w->bind, value, sizeof(value))) {
            const char *caption = w->text[0] ? ui_tr(w->text) : "";
            if (caption[0]) {
                snprintf(shown, sizeof(shown), "%s: %s", caption, value);
            } else {
                string_copy(shown, value, sizeof(shown));
            }
        }
    } else {
        string_copy(shown, _tr(w->text), sizeof(shown));
    }
    // Wrapped text leaves here, so alignment and shadow apply only to single-line labels.
    if (w->wrap) {
        ui_label_wrapped(shown);
        return;
    }
    _align_shift(w, ImGui::CalcTextSize(shown).x);
    if (w->shadow) {
        ui_label_shadow(shown);
    } else {
        ui_label(shown);
    }
}

// Steps through the bound history list. history_cursor 0 means the line being typed, and 1 to n
// are the list's entries counted from 1. With three entries, going back gives 3, 2, 1 and then
// false; going forward from 3 returns to 0 with an emptied line. False tells the input line that
// there is nothing to show.
bool _history_cb(void *user, int32_t direction, char *out, uint64_t capacity) {
    ui_widget_t *w = static_cast<ui_widget_t *>(user);
    int32_t n = static_cast<int32_t>(ui_lua_bind_length(w->window, w->history));
    if (n <= 0) {
        return false;
    }
    if (direction < 0) {
        if (w->history_cursor == 0) {
            w->history_cursor = n;
        } else if (w->history_cursor > 1) {
            --w->history_cursor;
        } else {
            return false;
        }
    } else {
        if (w->history_cursor == 0) {
            return false;
        }
        if (w->history_cursor >= n) {
            w->history_cursor = 0;
            if (capacity) {
                out[0] = '\0';
            }
            return true;
        }
        ++w->history_cursor;
    }
    char path[128];
    // The entry is read by path: a history of "$log" at cursor 3 becomes "$log[3]".
    snprintf(path, sizeof(path), "%s[%d]", w->history, w->history_cursor);
    if (!ui_lua_bind_string(w->window, path, out, static_cast<size_t>(capacity)) && capacity) {
        out[0] = '\0';
    }
    return true;
}

// Completes the last word of a line that starts with '/'. The slash is left out of the text given
// to commands_complete and put back through keep below.
bool _completion_cb(void *user, const char *text, char *out, uint64_t capacity) {
    ui_widget_t *w = static_cast<ui_widget_t *>(user);
    if (!text || text[0] != '/' || capacity == 0) {
        return false;
    }
    char completion[256];
    const char *candidates[24];
    size_t total = commands_complete(text + 1, completion, sizeof(completion), candidates, 24);
    if (total == 0) {
        return false;
    }
    // total may be larger than the candidates array, so only this many entries are read from it.
    size_t stored = total < 24 ? total : 24;
    // With several matches the list is sent to on_complete, separated by two spaces, even if there
    // is no common completion to insert. ctx.text points into joined, which therefore has to live
    // until _fire returns.
    if (total > 1 && w->on_complete[0]) {
        std::string joined;
        for (size_t i = 0; i < stored; ++i) {
            if (i) {
                joined += "  ";
            }
            joined += candidates[i] ? candidates[i] : "";
        }
        ui_action_ctx_t ctx = _ctx(w);
        ctx.text = joined.c_str();
        _fire(w, w->on_complete, &ctx, w->window);
    }
    if (!completion[0]) {
        return false;
    }
    const char *space = strrchr(text, ' ');
    // Everything up to and including the last space is kept, or just the slash when there is none.
    // For "/give pl" the space is at index 5, so the six characters "/give " stay and only "pl" is
    // replaced.
    size_t keep = space ? static_cast<size_t>(space - text) + 1 : 1;
    std::string line(text, keep);
    line += completion;
    // A single match is complete, so a space is added and the next word can follow at once.
    if (total == 1) {
        line += ' ';
    }
    string_copy(out, line.c_str(), static_cast<size_t>(capacity));
    return true;
}

// Has three forms: a line editor when there is an on_submit or a history, a plain field bound to
// the model, and a plain field bound to a setting. They differ in when the value is written back:
// the first two on each edit, the last when editing ends.
void _render_input(ui_widget_t *w, uint64_t window) {
    if (_config_bind_refused(w, window)) {
        return;
    }
    // ui_widget_render sets was_hidden while the widget's condition fails, so autofocus acts again
    // whenever the field comes back, not only when its window opens.
    bool became_visible = w->was_hidden || ImGui::IsWindowAppearing();
    w->was_hidden = 0;
    if (w->on_submit[0] || w->history[0]) {
        // the line's own buffer when its definition asks for a long one
        char *edit = w->line ? w->line : w->edit;
        const size_t capacity = w->line ? w->line_capacity : sizeof(w->edit);
        // Skipped while the field had the focus in the last frame, so that the model does not
        // overwrite what is being typed.
        if (_model_bind(w) && !w->active) {
            ui_lua_bind_string(window, w->bind, edit, capacity);
        }
        ui_width(w->width > 0.0f ? w->width : 0.0f);
        bool focus = w->refocus || (w->autofocus && became_visible);
        // Cleared before the line is drawn, so one submit asks for the focus once.
        w->refocus = 0;
        // The label shows no text, and its ID is unique only thanks to the PushID in
        // ui_widget_render.
        bool entered = ui_input_line("##v", edit, capacity, &focus, w->history[0] ? _history_cb : nullptr,
                                     w->complete ? _completion_cb : nullptr, w);
        // Asks about the item drawn last, so it must stay directly behind the input line.
        bool active = ImGui::IsItemActive();
        bool cancel = false;
        // Looks at the previous frame's state, since Escape or a click elsewhere can already have
        // ended the item's activity in this one. A click in the same window or one of its children
        // does not count as outside.
        if (w->active && w->on_cancel[0]) {
            bool outside = w->cancel_outside && ImGui::IsMouseClicked(ImGuiMouseButton_Left) &&
                           !ImGui::IsWindowHovered(ImGuiHoveredFlags_RootAndChildWindows |
                                                   ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
            cancel = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)) || outside;
        }
        if (cancel) {
            ui_action_ctx_t ctx = _ctx(w);
            // Copied because the buffer is emptied before the action runs. That order lets
            // on_cancel see a cleared field and model, and whatever it writes to the bind stays.
            std::string text = edit;
            ctx.text = text.c_str();
            edit[0] = '\0';
            if (_model_bind(w)) {
                ui_lua_bind_set_string(window, w->bind, "");
            }
            _fire(w, w->on_cancel, &ctx, window);
        } else {
            if (ui_input_edited() && _model_bind(w)) {
                ui_lua_bind_set_string(window, w->bind, edit);
            }
            if (entered) {
                // Back to the line being typed, so the next step back starts at the end of the
                // list again.
                w->history_cursor = 0;
                // Return leaves the field and the field takes the focus back a frame or two later: what is typed
                // meanwhile (the next line) is still the field's, not the game's nor lost in between.
                w->refocus = 1;
                ui_keyboard_claim();
                if (edit[0] && w->on_submit[0]) {
                    std::string text = edit;
                    ui_action_ctx_t ctx = _ctx(w);
                    ctx.text = text.c_str();
                    _fire(w, w->on_submit, &ctx, window);
                }
                // Cleared after on_submit, the reverse of the cancel path: a value that the action
                // writes to the field's own bind is replaced by the empty text here.
                edit[0] = '\0';
                if (_model_bind(w)) {
                    ui_lua_bind_set_string(window, w->bind, "");
                }
            }
        }
        // Stored last, because the model read and the cancel test above need the value of the
        // previous frame.
        w->active = active ? 1 : 0;
        return;
    }
    if (_model_bind(w)) {
        // The model is read unless this field was active in the last frame and some item still is,
        // which protects the text being edited.
        if (!(ImGui::IsAnyItemActive() && w->active)) {
            ui_lua_bind_string(window, w->bind, w->edit, sizeof(w->edit));
        }
        ui_width(w->width > 0.0f ? w->width : 0.0f);
        if (w->autofocus && became_visible) {
            // Gives the focus to the next item, so it must come before the field.
            ImGui::SetKeyboardFocusHere();
        }
        ui_input_text_hint("##v", _tr(w->text), w->edit, sizeof(w->edit));
        w->active = ImGui::IsItemActive() ? 1 : 0;
        if (ui_input_edited()) {
            // The model is updated before the action fires, so the action's script already reads
            // the new text there.
            ui_lua_bind_set_string(window, w->bind, w->edit);
            ui_action_ctx_t ctx = _ctx(w);
            ctx.text = w->edit;
            _fire(w, w->action, &ctx, window);
        }
        return;
    }
    ui_label(_tr(w->text));
    ui_width(0.0f);
    if (w->autofocus && became_visible) {
        ImGui::SetKeyboardFocusHere();
    }
    ui_input_text("##v", w->edit, sizeof(w->edit));
    // A setting is written once, when the field loses the focus after a change, not at every key.
    if (ImGui::IsItemDeactivatedAfterEdit() && w->bind[0]) {
        config_string_set(w->bind, w->edit);
    }
}

// The value is read anew each frame and written back only on a click. The action belongs to the
// model form; a checkbox bound to a setting just stores it.
void _render_checkbox(ui_widget_t *w, uint64_t window) {
    if (_config_bind_refused(w, window)) {
        return;
    }
    bool value = false;
    if (_model_bind(w)) {
        uint8_t v = 0;
        if (ui_lua_bind_bool(window, w->bind, &v)) {
            value = v != 0;
        }
        if (ui_checkbox(_tr(w->text), &value)) {
            ui_lua_bind_set_bool(window, w->bind, value ? 1 : 0);
            ui_action_ctx_t ctx = _ctx(w);
            ctx.has_checked = 1;
            ctx.checked = value ? 1 : 0;
            _fire(w, w->action, &ctx, window);
        }
        return;
    }
    value = w->bind[0] ? config_bool_get(w->bind) : false;
    if (ui_checkbox(_tr(w->text), &value) && w->bind[0]) {
        config_bool_set(w->bind, value);
    }
}

// While the slider is held, its value lives in pending and the bound value is left alone. The
// result is written once, on release, and only then does the action fire.
void _render_slider(ui_widget_t *w, uint64_t window) {
    if (_config_bind_refused(w, window)) {
        return;
    }
    double value = 0.0;
    if (_model_bind(w)) {
        ui_lua_bind_number(window, w->bind, &value);
    } else if (w->bind[0]) {
        value = config_float_get(w->bind);
    }
    // The held value replaces the one just read, since the bind still has the value from before
    // the drag.
    if (w->active) {
        value = w->pending;
    }
    if (w->text[0]) {
        ui_label(_tr(w->text));
    }
    ui_width(w->width > 0.0f ? w->width : 0.0f);
    double shown = value;
    // With a step of 1 or more the number is shown without decimals, otherwise with three.
    if (ui_slider_fmt("##v", &shown, w->min, w->max, w->step >= 1.0 ? "%.0f" : "%.3f")) {
        if (w->step > 0.0) {
            // Steps count from min, not from 0: with min 10 and step 25, a position of 52 is 1.68
            // steps, rounds to 2 and becomes 60.
            shown = std::round((shown - w->min) / w->step) * w->step + w->min;
        }
        w->pending = shown;
        w->active = 1;
    }
    bool still = ImGui::IsItemActive();
    // The slider was held up to now and is released in this frame; active goes back to 0 even when
    // nothing has to be written.
    if (w->active && !still) {
        w->active = 0;
        if (ImGui::IsItemDeactivatedAfterEdit()) {
            if (_model_bind(w)) {
                ui_lua_bind_set_number(window, w->bind, w->pending);
                ui_action_ctx_t ctx = _ctx(w);
                ctx.has_value = 1;
                ctx.value = w->pending;
                _fire(w, w->action, &ctx, window);
            } else if (w->bind[0]) {
                config_float_set(w->bind, w->pending);
            }
        }
    }
}

void _render_image(ui_widget_t *w) {
    // Interned because the texture cache finds its slots by comparing key pointers.
    const char *key = w->asset[0] ? assets_texture_key_intern(w->asset) : nullptr;
    bool missing = false;
    void *id = key && g_ui.assets_loaded ? ui_texture_get(key, &missing) : nullptr;
    // Logged once per widget; ui_widgets_textures_drop resets the flag so that a later asset load
    // can report again.
    if (missing && !w->texture_tried) {
        logger_log(LOG_WARN, TAG, "Image asset '%s' is missing", w->asset);
    }
    if (missing) {
        w->texture_tried = 1;
    }
    float width = w->width > 0.0f ? w->width : 32.0f;
    float height = w->size > 0.0f ? w->size : 32.0f;
    _align_shift(w, width);
    // A null id also comes back when this moment's texture loads are used up, so the image may
    // still appear in a later frame. The dummy takes the same size, which keeps the layout from
    // jumping when it does.
    if (!id) {
        ui_item_begin();
        ImGui::Dummy(ImVec2(width, height));
        return;
    }
    ui_image(w->asset, width, height);
}

} // namespace

// ---- public

void ui_widget_host_set(const ui_widget_host_t *host) {
    // The table is copied, so the caller's struct may go away; null restores an empty one, with
    // which ui_widget_selected_hand returns 0.
    g_host = host ? *host : ui_widget_host_t{};
}

const ui_widget_host_t *ui_widget_host_get(void) {
    return &g_host;
}

uint8_t ui_widget_selected_hand(void) {
    return g_host.selected_hand ? g_host.selected_hand() : 0;
}

const char *ui_json_str(const json_value_t *object, const char *key) {
    const json_value_t *v = _member(object, key);
    return v && v->IsString() ? v->GetString() : nullptr;
}

bool ui_json_bool(const json_value_t *object, const char *key, bool fallback) {
    const json_value_t *v = _member(object, key);
    return v && v->IsBool() ? v->GetBool() : fallback;
}

double ui_json_num(const json_value_t *object, const char *key, double fallback) {
    const json_value_t *v = _member(object, key);
    return v && v->IsNumber() ? v->GetDouble() : fallback;
}

// Gives the colour with red in the lowest byte, the reverse byte order of
// ui_theme_color_text_parse: "#336699" becomes 0xFF996633. Callers that need 0xRRGGBBAA swap the
// bytes.
bool ui_color_parse(const char *text, uint32_t *out) {
    if (!text || text[0] != '#') {
        return false;
    }
    size_t n = strlen(text + 1);
    if (n != 6 && n != 8) {
        return false;
    }
    // Alpha starts opaque for the six-digit form; with eight digits the seventh replaces it.
    uint32_t bytes[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < n; ++i) {
        char c = text[1 + i];
        uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        if (i % 2 == 0) {
            // The first digit of a pair assigns instead of adding, which also clears the preset
            // alpha before its own digits go in.
            bytes[i / 2] = d << 4;
        } else {
            bytes[i / 2] |= d;
        }
    }
    if (out) {
        *out = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) | (bytes[3] << 24);
    }
    return true;
}

// Clears the style before looking at the object, so a missing or malformed one leaves an empty
// style that push and pop accept.
void ui_widget_style_parse(ui_widget_style_t *style, const json_value_t *object) {
    if (!style) {
        return;
    }
    memset(style, 0, sizeof(*style));
    if (!object || !object->IsObject()) {
        return;
    }
    bool warned = false;
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        const char *name = it->name.GetString();
        const json_value_t &v = it->value;
        // The font members have their own fields and do not count towards the entry limit.
        if (strcmp(name, "font") == 0) {
            if (v.IsString()) {
                string_copy(style->font, v.GetString(), sizeof(style->font));
            }
            continue;
        }
        if (strcmp(name, "font_size") == 0) {
            if (v.IsNumber()) {
                style->font_size = static_cast<float>(v.GetDouble());
            }
            continue;
        }
        if (!v.IsNumber() && !v.IsString()) {
            continue;
        }
        if (style->count >= UI_WIDGET_STYLE_MAX) {
            if (!warned) {
                logger_log(LOG_WARN, TAG, "Widget style has more than %d entries; '%s' dropped",
                           static_cast<int>(UI_WIDGET_STYLE_MAX), name);
                warned = true;
            }
            continue;
        }
        ui_widget_style_entry_t &e = style->entries[style->count++];
        string_copy(e.name, name, sizeof(e.name));
        uint32_t packed = 0;
        if (v.IsNumber()) {
            e.has_number = 1;
            // Whether this number or the colour applies is decided at push time from the has_
            // flags; an entry with neither is a token name.
            e.number = v.GetDouble();
        } else if (v.GetString()[0] == '#' && ui_color_parse(v.GetString(), &packed)) {
            e.has_colour = 1;
            // Swapped to 0xRRGGBBAA: 0xFF996633 becomes 0x336699FF.
            e.colour = __builtin_bswap32(packed);
        } else {
            // Holds a theme token or a '$' bind. Text that starts with '#' but is no valid colour
            // also lands here and is looked up as a token.
            string_copy(e.token, v.GetString(), sizeof(e.token));
        }
    }
}

// Makes one push call for each entry, whatever branch it takes, since ui_widget_style_pop makes
// one pop call for each. A new branch has to keep that balance.
void ui_widget_style_push(const ui_widget_style_t *style, uint64_t window) {
    if (!style) {
        return;
    }
    for (uint8_t i = 0; i < style->count; ++i) {
        const ui_widget_style_entry_t &e = style->entries[i];
        if (e.token[0] == '$') {
            double number = 0.0;
            char text[64];
            // A bound value is tried as a number first and applied as a size; failing that, its
            // text is a hex colour or the name of a theme token. It is read each frame, so a
            // script can change the style while the window is open.
            if (ui_lua_bind_number(window, e.token, &number)) {
                ui_style_size_push(e.name, number);
            } else if (ui_lua_bind_string(window, e.token, text, sizeof(text))) {
                uint32_t packed = 0;
                if (text[0] == '#' && ui_color_parse(text, &packed)) {
                    ui_style_color_push(e.name, __builtin_bswap32(packed));
                } else {
                    ui_style_color_push_token(e.name, text);
                }
            } else {
                // The bind gave nothing, but an entry is pushed all the same to match the later
                // pop.
                ui_style_color_push_token(e.name, "");
            }
        } else if (e.has_number) {
            ui_style_size_push(e.name, e.number);
        } else if (e.has_colour) {
            ui_style_color_push(e.name, e.colour);
        } else {
            ui_style_color_push_token(e.name, e.token);
        }
    }
    if (style->font[0]) {
        ui_font_push(style->font, style->font_size);
    } else if (style->font_size > 0.0f) {
        // A size without a font applies to the "body" slot.
        ui_font_push("body", style->font_size);
    }
}

void ui_widget_style_pop(const ui_widget_style_t *style) {
    if (!style) {
        return;
    }
    // Repeats the push condition for fonts, and undoes the font first because it was pushed last.
    // The style must not change between the two calls.
    if (style->font[0] || style->font_size > 0.0f) {
        ui_font_pop();
    }
    for (uint8_t i = 0; i < style->count; ++i) {
        ui_style_pop();
    }
}

namespace {

// Nesting of ui_widgets_parse: the outermost call checks the whole tree's size once.
thread_local uint32_t g_parse_nesting = 0;

// Counts the objects of the value into objects, stopping once either bound is passed; false then.
bool _tree_within(const json_value_t &value, uint32_t depth, uint32_t *objects) {
    // Arrays and objects both count as levels. The outer array is 0, its widgets are 1, their
    // "components" arrays 2 and the children 3, so each nested layer of widgets uses two.
    if (depth > UI_WIDGETS_DEPTH_MAX) {
        return false;
    }
    if (value.IsObject()) {
        // Counts every object, styles and attributes included, not just widgets; exactly
        // UI_WIDGETS_OBJECTS_MAX are still accepted.
        if (++*objects > UI_WIDGETS_OBJECTS_MAX) {
            return false;
        }
        for (auto m = value.MemberBegin(); m != value.MemberEnd(); ++m) {
            if (!_tree_within(m->value, depth + 1, objects)) {
                return false;
            }
        }
    } else if (value.IsArray()) {
        for (const auto &e : value.GetArray()) {
            if (!_tree_within(e, depth + 1, objects)) {
                return false;
            }
        }
    }
    return true;
}

} // namespace

// Returns one block of records that the caller releases with ui_widgets_free and the same count.
// Null, with a count of 0, stands for an empty list, a refused tree and a failed allocation alike.
ui_widget_t *ui_widgets_parse(const json_value_t *components, uint64_t *count) {
    if (count) {
        *count = 0;
    }
    if (!components || !components->IsArray() || components->Empty()) {
        return nullptr;
    }
    uint32_t objects = 0;
    // The check walks the whole tree, so only the outermost call makes it, and it does so before
    // anything is allocated or recursion begins.
    if (g_parse_nesting == 0 && !_tree_within(*components, 0, &objects)) {
        logger_log(LOG_WARN, TAG, "Widget tree refused: more than %u objects or deeper than %u levels",
                   UI_WIDGETS_OBJECTS_MAX, UI_WIDGETS_DEPTH_MAX);
        return nullptr;
    }
    uint64_t n = 0;
    for (const auto &e : components->GetArray()) {
        // Elements that are not objects get no record. The loop below uses the same test, so it
        // fills exactly n records.
        n += e.IsObject() ? 1 : 0;
    }
    if (n == 0) {
        return nullptr;
    }
    ui_widget_t *widgets = static_cast<ui_widget_t *>(mem_calloc(n, sizeof(ui_widget_t)));
    if (!widgets) {
        return nullptr;
    }
    uint64_t i = 0;
    ++g_parse_nesting;
    for (const auto &e : components->GetArray()) {
        if (e.IsObject()) {
            _parse_one(&widgets[i++], &e);
        }
    }
    --g_parse_nesting;
    if (count) {
        *count = n;
    }
    return widgets;
}

// The type's free runs first, while the widget's children still exist. It is called from the copy
// in the record, so this works after the type has left the registry.
void ui_widgets_free(ui_widget_t *widgets, uint64_t count) {
    if (!widgets) {
        return;
    }
    for (uint64_t i = 0; i < count; ++i) {
        ui_widget_t &w = widgets[i];
        if (w.kind == UI_WIDGET_REGISTERED && w.type.free) {
            w.type.free(&w);
        }
        mem_free_q(w.line);
        ui_widgets_free(w.children, w.child_count);
    }
    mem_free(widgets);
}

// Only forgets that a missing image was reported, throughout the tree; the textures themselves
// belong to the cache.
void ui_widgets_textures_drop(ui_widget_t *widgets, uint64_t count) {
    for (uint64_t i = 0; widgets && i < count; ++i) {
        widgets[i].texture_tried = 0;
        ui_widgets_textures_drop(widgets[i].children, widgets[i].child_count);
    }
}

// For registered types that draw their own children, since ui_widget_render does not do it for
// them.
void ui_widget_children_render(ui_widget_t *widget, uint64_t window) {
    for (uint64_t i = 0; widget && i < widget->child_count; ++i) {
        ui_widget_render(&widget->children[i], window);
    }
}

void ui_widget_render(ui_widget_t *w, uint64_t window) {
    if (!w) {
        return;
    }
    // The history and completion callbacks receive only the widget and find their window here.
    w->window = window;
    // Returns before anything is pushed, so a hidden widget leaves the ID and style stacks as they
    // were.
    if (w->when[0] && !ui_lua_when(window, w->when)) {
        w->hidden = 1;
        w->was_hidden = 1;
        return;
    }
    // The record's address keeps the repeated "##v" labels apart and stays the same from frame to
    // frame, as the block of records is not moved.
    ImGui::PushID(w);
    ui_widget_style_push(&w->style, window);
    float size = w->size;
    if (w->size_token[0]) {
        size = static_cast<float>(ui_theme_size(w->size_token, w->size));
    }
    if (w->offset_x != 0.0f || w->offset_y != 0.0f) {
        ui_cursor_shift(w->offset_x, w->offset_y);
    }
    switch (w->kind) {
    case UI_WIDGET_LABEL:
        _render_label(w, window);
        break;
    case UI_WIDGET_BUTTON: {
        if (w->width > 0.0f) {
            // Without a given width the button is not shifted.
            _align_shift(w, w->width);
        }
        ui_button_padding_push();
        bool clicked = ui_button_sized(_tr(w->text), w->width, size);
        ui_button_padding_pop();
        if (clicked && w->action[0]) {
            ui_action_ctx_t ctx = _ctx(w);
            _fire(w, w->action, &ctx, window);
        }
        break;
    }
    case UI_WIDGET_INPUT:
        _render_input(w, window);
        break;
    case UI_WIDGET_CHECKBOX:
        _render_checkbox(w, window);
        break;
    case UI_WIDGET_SLIDER:
        _render_slider(w, window);
        break;
    case UI_WIDGET_IMAGE: {
        float saved = w->size;
        // _render_image takes its height from the record, so the resolved size is lent to it for
        // the call. The parsed number comes back afterwards because it is the token's fallback in
        // the next frame.
        w->size = size;
        _render_image(w);
        w->size = saved;
        break;
    }
    case UI_WIDGET_CONTAINER:
        for (uint64_t i = 0; i < w->child_count; ++i) {
            ui_widget_render(&w->children[i], window);
            // Children stand side by side, so the last one is not followed by SameLine. A spacing
            // of -1 selects ImGui's own item spacing.
            if (i + 1 < w->child_count) {
                ImGui::SameLine(0.0f, w->spacing > 0.0f ? w->spacing : -1.0f);
            }
        }
        break;
    case UI_WIDGET_SEPARATOR:
        ui_separator();
        break;
    case UI_WIDGET_SPACER:
        ui_item_begin();
        ImGui::Dummy(ImVec2(w->width > 0.0f ? w->width : 1.0f, size > 0.0f ? size : 8.0f));
        break;
    case UI_WIDGET_REGISTERED:
        if (w->type.render) {
            // A registered type reads its size from the record: a theme size token resolves for this frame.
            float saved = w->size;
            w->size = size;
            w->type.render(w, window);
            w->size = saved;
        }
        break;
    case UI_WIDGET_UNKNOWN: {
        char marker[160];
        snprintf(marker, sizeof(marker), "<?%s>", w->text);
        ui_label_colored(marker, 0xFF4D4DFFu);
        break;
    }
    // UI_WIDGET_PLUGIN_MISSING ends here and draws nothing.
    default:
        break;
    }
    ui_widget_style_pop(&w->style);
    ImGui::PopID();
    w->hidden = 0;
}

void ui_action_execute_ctx(uint64_t window, const char *action, const ui_action_ctx_t *ctx) {
    if (!action || !action[0]) {
        return;
    }
    if (!ui_lua_action(window, action, ctx)) {
        logger_log(LOG_WARN, TAG, "Action '%s' failed: no UI session or no window", action);
    }
}

void ui_form_label(const char *text, float width) {
    ui_label(text);
    ui_width(width);
}

// ---- registry

void ui_widget_registry_init(void) {
    // Repeated calls do nothing once the mutex exists, and a failed attempt can be made again.
    if (!g_types_mutex_ready && thread_mutex_init(&g_types_mutex)) {
        g_types_mutex_ready = true;
    }
}

// Adds a type or replaces the one of the same name at its old index. Widgets parsed before a
// replacement hold a copy of the old entry and go on using it.
bool ui_widget_type_register(const ui_widget_type_t *type) {
    if (!type || !type->name || !type->name[0] || !type->render || !type->free) {
        return false;
    }
    _lock_t lock;
    int32_t index = _type_index(type->name);
    if (index < 0) {
        if (g_type_count >= UI_WIDGET_TYPES_MAX) {
            return false;
        }
        index = static_cast<int32_t>(g_type_count++);
    }
    string_copy(g_type_names[index], type->name, sizeof(g_type_names[index]));
    g_types[index] = *type;
    // The caller's name may be short-lived, as in ui_widget_plugin_register, where it is a local
    // array.
    g_types[index].name = g_type_names[index];
    return true;
}

bool ui_widget_type_unregister(const char *name) {
    if (!name) {
        return false;
    }
    _lock_t lock;
    int32_t index = _type_index(name);
    if (index < 0) {
        return false;
    }
    uint32_t last = --g_type_count;
    // The last entry fills the gap, so the table stays dense but its order changes. Removing the
    // last entry itself only needs the lower count.
    if (static_cast<uint32_t>(index) != last) {
        g_types[index] = g_types[last];
        memcpy(g_type_names[index], g_type_names[last], sizeof(g_type_names[index]));
        // The copied entry still points at the row it came from, which the next registration will
        // overwrite.
        g_types[index].name = g_type_names[index];
    }
    return true;
}

// Copies the entry out; the name in the copy still points into the registry's own storage, so it
// is not for keeping.
bool ui_widget_type_find(const char *name, ui_widget_type_t *out) {
    if (!name) {
        return false;
    }
    _lock_t lock;
    int32_t index = _type_index(name);
    if (index < 0) {
        return false;
    }
    if (out) {
        *out = g_types[index];
    }
    return true;
}

uint32_t ui_widget_type_count(void) {
    _lock_t lock;
    return g_type_count;
}

// Puts the plug-in's callbacks in a new binding, gives it the slot of that name and registers the
// adapter functions as the type. Existing widgets keep the binding they were parsed with.
bool ui_widget_plugin_register(plugin_context_t *context, const ui_plugin_widget_t *widget) {
    if (!context || !widget || !widget->name || !widget->name[0] || !widget->render) {
        return false;
    }
    _binding_t *binding = new (std::nothrow) _binding_t{};
    if (!binding) {
        return false;
    }
    binding->owner = context;
    binding->callbacks = *widget;
    string_copy(binding->name, widget->name, sizeof(binding->name));
    binding->callbacks.name = binding->name;
    binding->current = true;
    binding->alive = true;
    binding->refs = 1; // the slot's reference
    // A local copy, because once the mutex is released another thread may unregister the name and
    // delete the binding.
    char name[64];
    string_copy(name, binding->name, sizeof(name));
    {
        _lock_t lock;
        _plugin_slot_t *target = nullptr;
        for (auto &slot : g_plugin_types) {
            if (slot.binding && strcmp(slot.binding->name, binding->name) == 0) {
                target = &slot;
                break;
            }
        }
        if (target) {
            // Taken over: the old binding keeps serving its own instances (freed through their owner while
            // it is registered) but is no longer what the name means.
            _binding_t *old = target->binding;
            old->current = false;
            // The slot's reference passes to the retired list, so the count does not change here.
            g_retired.push_back(old);
        } else {
            for (auto &slot : g_plugin_types) {
                if (!slot.binding) {
                    target = &slot;
                    break;
                }
            }
        }
        if (!target) {
            // Deleted directly: it was not placed in a slot, so nothing else refers to it.
            delete binding;
            return false;
        }
        target->binding = binding;
    }
    ui_widget_type_t type{name, _adapter_parse, _adapter_render, _adapter_free};
    // Outside the block above, since ui_widget_type_register takes the mutex itself.
    return ui_widget_type_register(&type);
}

// Ends the caller's registrations of the name, both the current one and any that were taken over.
// Returns true only when the name was still the caller's.
bool ui_widget_plugin_unregister(plugin_context_t *context, const char *name) {
    if (!context || !name) {
        return false;
    }
    char cut[64];
    // Cut to the same 64 bytes as at registration, so that a long name still matches.
    string_copy(cut, name, sizeof(cut));
    bool removed = false;
    {
        _lock_t lock;
        for (auto &slot : g_plugin_types) {
            if (slot.binding && strcmp(slot.binding->name, cut) == 0) {
                // The name now means another plug-in's type, which stays; the search goes on among
                // the retired bindings.
                if (slot.binding->owner != context) {
                    break;
                }
                _binding_t *binding = slot.binding;
                slot.binding = nullptr;
                binding->current = false;
                // Cleared before the release, because widgets may keep the binding in existence
                // and their adapters must find it dead.
                binding->alive = false;
                _binding_release(binding);
                removed = true;
                break;
            }
        }
        // A registration of this owner that another plug-in took over: its code may go away now, so its
        // instances are freed without calling into it. The call still fails: the name is not the caller's.
        for (size_t i = 0; i < g_retired.size();) {
            _binding_t *b = g_retired[i];
            if (b->owner == context && strcmp(b->name, cut) == 0 && b->alive) {
                b->alive = false;
                // Erased before the release, which may delete the binding. The index stays put, as
                // the next element has moved into this place.
                g_retired.erase(g_retired.begin() + static_cast<ptrdiff_t>(i));
                _binding_release(b); // the retired list's (former slot) reference
                continue;
            }
            ++i;
        }
    }
    if (removed) {
        // Left until the mutex is released, because this function locks it again. A name held by
        // another plug-in keeps its type entry.
        ui_widget_type_unregister(cut);
    }
    return removed;
}
