#include "ui/widgets_basic.h"

#include "console/assets.h"
#include "content/items.h"
#include "content/names.h"
#include "content/tags.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/ui_theme.h"
#include "ui/widget.h"

#include <imgui.h>
#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

uint64_t g_log_collects = 0;

void _read_str(const json_value_t *element, const char *key, char *dst, size_t size, const char *fallback) {
    const char *text = ui_json_str(element, key);
    string_copy(dst, text ? text : fallback, size);
}

const json_value_t *_member(const json_value_t *object, const char *key) {
    if (!object || !object->IsObject()) {
        return nullptr;
    }
    for (auto it = object->MemberBegin(); it != object->MemberEnd(); ++it) {
        if (it->name.IsString() && strcmp(it->name.GetString(), key) == 0) {
            return &it->value;
        }
    }
    return nullptr;
}

bool _is_path(const char *text) {
    return text && text[0] == '$';
}

const char *_tr(const char *key) {
    return key && key[0] ? ui_tr(key) : "";
}

// The model text at a "$" path, else the literal itself.
void _text_or_literal(uint64_t window, const char *value, char *out, size_t capacity) {
    if (_is_path(value)) {
        if (!ui_lua_bind_string(window, value, out, capacity)) {
            string_copy(out, "", capacity);
        }
    } else {
        string_copy(out, value, capacity);
    }
}

double _number_at(uint64_t window, const char *path, double fallback) {
    double v = fallback;
    if (path && path[0] && !ui_lua_bind_number(window, path, &v)) {
        v = fallback;
    }
    return v;
}

bool _bool_at(uint64_t window, const char *path) {
    uint8_t v = 0;
    return path && path[0] && ui_lua_bind_bool(window, path, &v) && v;
}

template <typename T> T *_state_new(ui_widget_t *w) {
    T *state = new (std::nothrow) T();
    w->state = state;
    return state;
}

template <typename T> void _state_delete(ui_widget_t *w) {
    delete static_cast<T *>(w->state);
    w->state = nullptr;
}

void _free_nothing(ui_widget_t *) {}

ui_action_ctx_t _ctx(const ui_widget_t *w) {
    ui_action_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ctx.hand = ui_widget_selected_hand();
    ctx.slot = -1;
    ctx.id = w->id[0] ? w->id : nullptr;
    return ctx;
}

// Replaces the parsed "components" with the element's "item" array when it has one.
void _children_from_item(ui_widget_t *w, const json_value_t *element) {
    const json_value_t *item = _member(element, "item");
    if (!item) {
        return;
    }
    ui_widgets_free(w->children, w->child_count);
    w->children = ui_widgets_parse(item, &w->child_count);
}

// ---- row, column, grid, scroll

bool _row_parse(ui_widget_t *w, const json_value_t *element) {
    double height = ui_json_num(element, "height", 0.0);
    if (height > 0.0) {
        w->size = static_cast<float>(height);
    }
    return true;
}

void _linear_render(ui_widget_t *w, uint64_t window, bool row) {
    bool boxed = w->width > 0.0f || w->size > 0.0f;
    if (boxed) {
        ui_box_begin(row ? "##row" : "##column", w->width, w->size);
    }
    row ? ui_row_begin() : ui_column_begin();
    ui_widget_children_render(w, window);
    row ? ui_row_end() : ui_column_end();
    if (boxed) {
        ui_box_end();
    }
}

void _row_render(ui_widget_t *w, uint64_t window) {
    _linear_render(w, window, true);
}

void _column_render(ui_widget_t *w, uint64_t window) {
    _linear_render(w, window, false);
}

struct _grid_t {
    int32_t columns;
};

bool _grid_parse(ui_widget_t *w, const json_value_t *element) {
    _grid_t *s = _state_new<_grid_t>(w);
    if (!s) {
        return false;
    }
    s->columns = static_cast<int32_t>(ui_json_num(element, "columns", 4.0));
    return true;
}

void _grid_render(ui_widget_t *w, uint64_t window) {
    const _grid_t *s = static_cast<const _grid_t *>(w->state);
    ui_grid_begin(s ? s->columns : 4);
    ui_widget_children_render(w, window);
    ui_grid_end();
}

void _grid_free(ui_widget_t *w) {
    _state_delete<_grid_t>(w);
}

// ---- list, tabs, scroll

struct _list_t {
    int32_t columns;
    char empty[128];
    char label_path[96];
    float padding;
};

bool _list_state(ui_widget_t *w, const json_value_t *element) {
    _list_t *s = _state_new<_list_t>(w);
    if (!s) {
        return false;
    }
    s->columns = static_cast<int32_t>(ui_json_num(element, "columns", 1.0));
    _read_str(element, "empty", s->empty, sizeof(s->empty), "");
    _read_str(element, "label", s->label_path, sizeof(s->label_path), "$.label");
    s->padding = static_cast<float>(ui_json_num(element, "padding", 8.0));
    return true;
}

bool _list_parse(ui_widget_t *w, const json_value_t *element) {
    if (!_list_state(w, element)) {
        return false;
    }
    _children_from_item(w, element);
    return true;
}

void _list_free(ui_widget_t *w) {
    _state_delete<_list_t>(w);
}

void _empty_text(const _list_t *s) {
    if (s && s->empty[0]) {
        ui_label_disabled(ui_tr(s->empty));
    }
}

void _list_render(ui_widget_t *w, uint64_t window) {
    const _list_t *s = static_cast<const _list_t *>(w->state);
    uint32_t n = w->bind[0] ? ui_lua_bind_length(window, w->bind) : 0;
    if (n == 0) {
        _empty_text(s);
        return;
    }
    int32_t columns = s ? s->columns : 1;
    columns == 1 ? ui_column_begin() : ui_grid_begin(columns);
    for (uint32_t i = 1; i <= n; ++i) {
        ui_lua_scope_push(window, w->bind, static_cast<int32_t>(i));
        ui_id_push_int(static_cast<int32_t>(i));
        ui_widget_children_render(w, window);
        ui_id_pop();
        ui_lua_scope_pop();
    }
    columns == 1 ? ui_column_end() : ui_grid_end();
}

void _tabs_render(ui_widget_t *w, uint64_t window) {
    const _list_t *s = static_cast<const _list_t *>(w->state);
    uint32_t n = w->bind[0] ? ui_lua_bind_length(window, w->bind) : 0;
    if (n == 0) {
        _empty_text(s);
        return;
    }
    char id[96];
    snprintf(id, sizeof(id), "##tabs_%s", w->id[0] ? w->id : "tabs");
    if (!ui_tabs_begin(id)) {
        return;
    }
    for (uint32_t i = 1; i <= n; ++i) {
        ui_lua_scope_push(window, w->bind, static_cast<int32_t>(i));
        char label[128];
        if (!ui_lua_bind_string(window, s ? s->label_path : "$.label", label, sizeof(label)) || !label[0]) {
            snprintf(label, sizeof(label), "%u", i);
        }
        char tab[160];
        snprintf(tab, sizeof(tab), "%s###tab%u", label, i);
        if (ui_tab_begin(tab)) {
            ui_id_push_int(static_cast<int32_t>(i));
            ui_scroll_begin_padded("##tab_body", 0.0f, 0.0f, s ? s->padding : 8.0f);
            ui_widget_children_render(w, window);
            ui_scroll_end();
            ui_id_pop();
            ui_tab_end();
        }
        ui_lua_scope_pop();
    }
    ui_tabs_end();
}

void _scroll_render(ui_widget_t *w, uint64_t window) {
    const _list_t *s = static_cast<const _list_t *>(w->state);
    char id[96];
    snprintf(id, sizeof(id), "##scroll_%s", w->id[0] ? w->id : "s");
    ui_scroll_begin_padded(id, w->width, w->size, s ? s->padding : 8.0f);
    ui_widget_children_render(w, window);
    ui_scroll_end();
}

// ---- table

struct _table_t {
    float widths[8];
    uint32_t columns;
    ui_widget_t *cells;
    uint64_t cell_count;
};

bool _table_parse(ui_widget_t *w, const json_value_t *element) {
    _table_t *s = _state_new<_table_t>(w);
    if (!s) {
        return false;
    }
    const json_value_t *columns = _member(element, "columns");
    if (columns && columns->IsArray()) {
        for (const auto &v : columns->GetArray()) {
            if (s->columns >= 8) {
                break;
            }
            if (v.IsNumber()) {
                s->widths[s->columns++] = static_cast<float>(v.GetDouble());
            }
        }
    }
    s->cells = ui_widgets_parse(_member(element, "item"), &s->cell_count);
    if (s->columns == 0) {
        s->columns = s->cell_count > 8 ? 8 : (s->cell_count > 0 ? static_cast<uint32_t>(s->cell_count) : 1);
    }
    return true;
}

void _table_free(ui_widget_t *w) {
    _table_t *s = static_cast<_table_t *>(w->state);
    if (s) {
        ui_widgets_free(s->cells, s->cell_count);
    }
    _state_delete<_table_t>(w);
}

void _table_render(ui_widget_t *w, uint64_t window) {
    _table_t *s = static_cast<_table_t *>(w->state);
    if (!s || !w->bind[0]) {
        return;
    }
    uint32_t n = ui_lua_bind_length(window, w->bind);
    if (n == 0) {
        return;
    }
    char id[96];
    snprintf(id, sizeof(id), "##table_%s", w->id[0] ? w->id : "t");
    // Without widths every column stretches.
    bool has_widths = false;
    for (uint32_t c = 0; c < s->columns; ++c) {
        has_widths = has_widths || s->widths[c] > 0.0f;
    }
    if (!ui_table_begin(id, has_widths ? s->widths : nullptr, s->columns)) {
        return;
    }
    for (uint32_t i = 1; i <= n; ++i) {
        ui_lua_scope_push(window, w->bind, static_cast<int32_t>(i));
        ui_id_push_int(static_cast<int32_t>(i));
        for (uint64_t c = 0; c < s->cell_count; ++c) {
            ui_table_next();
            ui_widget_render(&s->cells[c], window);
        }
        ui_id_pop();
        ui_lua_scope_pop();
    }
    ui_table_end();
}

// ---- json

void _json_render(ui_widget_t *, uint64_t window) {
    static char dump[8192];
    if (!ui_lua_model_dump(window, dump, sizeof(dump))) {
        dump[0] = '\0';
    }
    ui_label_wrapped(dump);
}

// ---- bar

struct _bar_t {
    char label[128];
    char max_path[96];
    double max;
    char format[32];
    float height;
    uint8_t no_overlay;
};

bool _bar_parse(ui_widget_t *w, const json_value_t *element) {
    _bar_t *s = _state_new<_bar_t>(w);
    if (!s) {
        return false;
    }
    _read_str(element, "label", s->label, sizeof(s->label), "");
    const char *max_path = ui_json_str(element, "max");
    if (_is_path(max_path)) {
        string_copy(s->max_path, max_path, sizeof(s->max_path));
    }
    s->max = ui_json_num(element, "max", 100.0);
    _read_str(element, "format", s->format, sizeof(s->format), "");
    s->height = static_cast<float>(ui_json_num(element, "height", 0.0));
    s->no_overlay = ui_json_bool(element, "overlay", true) ? 0 : 1;
    return true;
}

void _bar_free(ui_widget_t *w) {
    _state_delete<_bar_t>(w);
}

void _bar_render(ui_widget_t *w, uint64_t window) {
    const _bar_t *s = static_cast<const _bar_t *>(w->state);
    if (!s) {
        return;
    }
    double value = _is_path(w->bind) ? _number_at(window, w->bind, 0.0) : 0.0;
    double max = s->max_path[0] ? _number_at(window, s->max_path, 0.0) : s->max;
    char text[160];
    ui_bar_text(text, sizeof(text), s->format, value, max);
    if (s->label[0]) {
        ui_label(ui_tr(s->label));
    }
    float fraction = max > 0.0 ? static_cast<float>(value / max) : 0.0f;
    ui_progress(fraction, s->no_overlay ? "" : text, w->width, s->height);
}

// ---- tile and key

struct _tile_t {
    char icon[96];
    char label[96];
    char cooldown[96];
    char selected[96];
};

bool _tile_parse(ui_widget_t *w, const json_value_t *element) {
    _tile_t *s = _state_new<_tile_t>(w);
    if (!s) {
        return false;
    }
    _read_str(element, "icon", s->icon, sizeof(s->icon), "");
    _read_str(element, "label", s->label, sizeof(s->label), "");
    _read_str(element, "cooldown", s->cooldown, sizeof(s->cooldown), "");
    _read_str(element, "selected", s->selected, sizeof(s->selected), "");
    return true;
}

void _tile_free(ui_widget_t *w) {
    _state_delete<_tile_t>(w);
}

void _tile_render(ui_widget_t *w, uint64_t window) {
    const _tile_t *s = static_cast<const _tile_t *>(w->state);
    if (!s) {
        return;
    }
    char icon[128];
    _text_or_literal(window, s->icon, icon, sizeof(icon));
    char label[128];
    if (_is_path(s->label)) {
        _text_or_literal(window, s->label, label, sizeof(label));
    } else {
        string_copy(label, _tr(s->label), sizeof(label));
    }
    double cooldown = s->cooldown[0] ? _number_at(window, s->cooldown, 0.0) : 0.0;
    bool selected = s->selected[0] && _bool_at(window, s->selected);
    ui_icon_tile(icon[0] ? icon : nullptr, label, w->size, static_cast<float>(cooldown), selected);
}

struct _key_t {
    char action[96];
};

bool _key_parse(ui_widget_t *w, const json_value_t *element) {
    _key_t *s = _state_new<_key_t>(w);
    if (!s) {
        return false;
    }
    _read_str(element, "action", s->action, sizeof(s->action), "");
    return true;
}

void _key_free(ui_widget_t *w) {
    _state_delete<_key_t>(w);
}

void _key_render(ui_widget_t *w, uint64_t window) {
    const _key_t *s = static_cast<const _key_t *>(w->state);
    if (!s) {
        return;
    }
    char action[64];
    _text_or_literal(window, s->action, action, sizeof(action));
    ui_keycap(action, w->size);
}

// ---- slot

enum : uint32_t { ACCEPT_ITEM = 2, ACCEPT_CONTAINER = 4, ACCEPT_HAND = 8 };

struct _slot_t {
    char count_path[96];
    char selected_path[96];
    char unaffordable_path[96];
    char shape_path[96];
    char hand_path[96];
    char on_take[64];
    char on_put[64];
    char on_drop[64];
    uint8_t no_caption;
    uint32_t drag_kind; // 0 none, 1 item, 2 container, 3 hand
    int32_t index;
    uint32_t accept;
};

uint32_t _accept_bit(const char *name) {
    if (!name) {
        return 0;
    }
    if (strcmp(name, "item") == 0) {
        return ACCEPT_ITEM;
    }
    if (strcmp(name, "container") == 0) {
        return ACCEPT_CONTAINER;
    }
    if (strcmp(name, "hand") == 0) {
        return ACCEPT_HAND;
    }
    return 0;
}

uint32_t _accept_mask(const json_value_t *accept) {
    if (!accept) {
        return 0;
    }
    if (accept->IsString()) {
        return _accept_bit(accept->GetString());
    }
    uint32_t mask = 0;
    if (accept->IsArray()) {
        for (const auto &v : accept->GetArray()) {
            mask |= v.IsString() ? _accept_bit(v.GetString()) : 0;
        }
    }
    return mask;
}

bool _slot_parse(ui_widget_t *w, const json_value_t *element) {
    _slot_t *s = _state_new<_slot_t>(w);
    if (!s) {
        return false;
    }
    _read_str(element, "count", s->count_path, sizeof(s->count_path), "");
    _read_str(element, "selected", s->selected_path, sizeof(s->selected_path), "");
    _read_str(element, "unaffordable", s->unaffordable_path, sizeof(s->unaffordable_path), "");
    _read_str(element, "shape", s->shape_path, sizeof(s->shape_path), "");
    _read_str(element, "hand", s->hand_path, sizeof(s->hand_path), "");
    _read_str(element, "on_take", s->on_take, sizeof(s->on_take), "");
    _read_str(element, "on_put", s->on_put, sizeof(s->on_put), "");
    _read_str(element, "on_drop", s->on_drop, sizeof(s->on_drop), "");
    s->no_caption = ui_json_bool(element, "caption", true) ? 0 : 1;
    const char *drag = ui_json_str(element, "drag");
    uint32_t bit = _accept_bit(drag);
    s->drag_kind = bit == ACCEPT_ITEM ? 1 : bit == ACCEPT_CONTAINER ? 2 : bit == ACCEPT_HAND ? 3 : 0;
    s->index = static_cast<int32_t>(ui_json_num(element, "index", 0.0));
    s->accept = _accept_mask(_member(element, "accept"));
    return true;
}

void _slot_free(ui_widget_t *w) {
    _state_delete<_slot_t>(w);
}

void _slot_render(ui_widget_t *w, uint64_t window) {
    const _slot_t *s = static_cast<const _slot_t *>(w->state);
    if (!s) {
        return;
    }
    char item[128] = "";
    if (_is_path(w->bind) && !ui_lua_bind_string(window, w->bind, item, sizeof(item))) {
        item[0] = '\0';
    }
    double count = s->count_path[0] ? _number_at(window, s->count_path, 0.0) : (item[0] ? 1.0 : 0.0);
    double shape = _number_at(window, s->shape_path, 0.0);
    double hand = _number_at(window, s->hand_path, 0.0);

    ui_slot_desc_t desc{};
    desc.id = w->id[0] ? w->id : "slot";
    desc.item = item[0] ? item : nullptr;
    desc.count = count > 0.0 ? static_cast<uint32_t>(count) : 0;
    desc.size = w->size;
    desc.selected = _bool_at(window, s->selected_path) ? 1 : 0;
    desc.shape = shape > 0.0 && shape < 256.0 ? static_cast<uint8_t>(shape) : 0;
    desc.unaffordable = _bool_at(window, s->unaffordable_path) ? 1 : 0;
    desc.caption = s->no_caption ? "" : nullptr;
    desc.drag_kind = s->drag_kind;
    desc.drag_slot = static_cast<uint16_t>(s->index);
    desc.drag_hand = hand > 0.0 && hand < 256.0 ? static_cast<uint8_t>(hand) : 0;
    desc.accept_mask = s->accept;
    ui_slot_result_t result{};
    ui_slot(&desc, &result);
    if (result.hovered && item[0] && desc.count > 0) {
        ui_item_tooltip(item);
    }

    ui_action_ctx_t ctx = _ctx(w);
    ctx.slot = s->index;
    ctx.item = item[0] ? item : nullptr;
    ctx.count = desc.count;
    ctx.shift = result.shift;
    if (result.clicked) {
        ctx.button = 0;
        ui_action_execute_ctx(window, w->action[0] ? w->action : s->on_take, &ctx);
    }
    if (result.right_clicked) {
        ctx.button = 1;
        ui_action_execute_ctx(window, w->action[0] ? w->action : s->on_put, &ctx);
    }
    if (result.drop_kind == 0) {
        return;
    }
    ctx.button = 0;
    if (result.drop_kind == 3 && s->on_put[0]) {
        ui_action_ctx_t put = ctx;
        put.hand = result.dropped_hand;
        ui_action_execute_ctx(window, s->on_put, &put);
    }
    if (s->on_drop[0] && result.drop_kind <= 3) {
        static const char *const k_drop[] = {"", "item", "container", "hand"};
        ctx.drop = k_drop[result.drop_kind];
        ctx.drop_item = result.drop_kind == 1 ? result.dropped_item : nullptr;
        ctx.drop_index = result.dropped_slot;
        ctx.drop_hand = result.dropped_hand;
        ui_action_execute_ctx(window, s->on_drop, &ctx);
    }
}

// ---- log

struct _log_t {
    char lines_path[96];
    char rev_path[104];
    float height;
    uint32_t footer_rows;
    uint8_t rich;
    char fade_path[96];
    char footer_path[96];
    double fade_after;
    double fade_over;
    std::vector<double> times;
    uint8_t fading;
    std::vector<ui_log_line_t> lines;
    std::vector<std::string> texts;
    double last_revision;
    uint32_t last_theme;
    uint8_t collected;
    uint32_t last_footer;
    ui_log_state_t view;
};

bool _log_parse(ui_widget_t *w, const json_value_t *element) {
    _log_t *s = _state_new<_log_t>(w);
    if (!s) {
        return false;
    }
    string_copy(s->lines_path, w->bind[0] ? w->bind : "$.lines", sizeof(s->lines_path));
    snprintf(s->rev_path, sizeof(s->rev_path), "%s_rev", s->lines_path);
    s->height = static_cast<float>(ui_json_num(element, "height", 0.0));
    const char *footer = ui_json_str(element, "footer_rows");
    if (_is_path(footer)) {
        string_copy(s->footer_path, footer, sizeof(s->footer_path));
    }
    double rows = ui_json_num(element, "footer_rows", 1.0);
    s->footer_rows = rows > 0.0 ? static_cast<uint32_t>(rows) : 0;
    s->last_footer = s->footer_rows;
    s->rich = ui_json_bool(element, "rich", false) ? 1 : 0;
    _read_str(element, "fade", s->fade_path, sizeof(s->fade_path), "");
    s->fade_after = ui_json_num(element, "fade_after", 10.0);
    s->fade_over = ui_json_num(element, "fade_over", 3.0);
    s->view.selection_anchor = -1;
    return true;
}

void _log_free(ui_widget_t *w) {
    _state_delete<_log_t>(w);
}

struct _log_collect_t {
    _log_t *log;
};

void _log_collect_one(void *user, uint32_t index, const ui_lua_element_t *element) {
    _log_t *s = static_cast<_log_collect_t *>(user)->log;
    if (index >= s->lines.size()) {
        return;
    }
    static char text[2048];
    ui_lua_element_string(element, "text", text, sizeof(text));
    s->texts[index] = text;
    char colour[64];
    uint32_t rgba = 0;
    if (ui_lua_element_string(element, "color", colour, sizeof(colour)) && colour[0] &&
        !ui_theme_color_text_parse(colour, &rgba)) {
        rgba = ui_theme_color(colour, 0);
    }
    s->lines[index].colour = rgba;
    double time = -1.0;
    if (!ui_lua_element_number(element, "time", &time)) {
        time = -1.0;
    }
    s->times[index] = time;
}

void _log_collect(_log_t *s, uint64_t window, uint32_t n) {
    ++g_log_collects;
    s->lines.assign(n, ui_log_line_t{nullptr, 0, 0.0f});
    s->texts.assign(n, std::string());
    s->times.assign(n, -1.0);
    _log_collect_t user{s};
    ui_lua_array_each(window, s->lines_path, _log_collect_one, &user);
    for (uint32_t i = 0; i < n; ++i) {
        s->lines[i].text = s->texts[i].c_str();
    }
    // Every line was read again: show the newest.
    s->view.scroll_to_bottom = 1;
    if (s->view.selection_anchor >= static_cast<int32_t>(n) || s->view.selection_end >= static_cast<int32_t>(n)) {
        s->view.selection_anchor = -1;
    }
}

void _log_render(ui_widget_t *w, uint64_t window) {
    _log_t *s = static_cast<_log_t *>(w->state);
    if (!s) {
        return;
    }
    double revision = _number_at(window, s->rev_path, 0.0);
    uint32_t n = ui_lua_bind_length(window, s->lines_path);
    uint32_t theme = ui_theme_generation();
    if (!s->collected || revision != s->last_revision || n != s->lines.size() || theme != s->last_theme) {
        _log_collect(s, window, n);
        s->last_revision = revision;
        s->last_theme = theme;
        s->collected = 1;
    }

    bool fading = s->fade_path[0] && _bool_at(window, s->fade_path);
    if (fading && !s->fading) {
        s->view.selection_anchor = -1;
    }
    s->fading = fading ? 1 : 0;
    double now = ui_time();
    for (size_t i = 0; i < s->lines.size(); ++i) {
        double t = s->times[i];
        s->lines[i].fade = fading && t >= 0.0 ? ui_log_line_fade(now - t, s->fade_after, s->fade_over) : 0.0f;
    }

    uint32_t footer = s->footer_rows;
    double rows = 0.0;
    if (s->footer_path[0] && ui_lua_bind_number(window, s->footer_path, &rows)) {
        footer = rows > 0.0 ? static_cast<uint32_t>(rows) : 0;
    }
    if (footer != s->last_footer) {
        s->view.scroll_to_bottom = 1;
        s->last_footer = footer;
    }

    float height = s->height;
    if (height <= 0.0f) {
        float spacing = static_cast<float>(ui_theme_size("item_spacing_y", 4.0));
        height = ui_avail_height() - (ui_frame_height() + spacing) * static_cast<float>(footer);
        if (footer > 0) {
            height -= spacing + 2.0f;
        }
    }
    ui_log(w->id[0] ? w->id : "##log", 0.0f, height, s->lines.data(), s->lines.size(), &s->view, s->rich != 0);
}

// ---- tag slot

struct _tag_slot_t {
    char domain[96];
    char count_path[96];
    char last_tag[128];
    char last_domain[16];
    std::vector<std::string> members;
    uint64_t last_version;
    uint8_t loaded;
    double period;
};

bool _tag_slot_parse(ui_widget_t *w, const json_value_t *element) {
    _tag_slot_t *s = _state_new<_tag_slot_t>(w);
    if (!s) {
        return false;
    }
    _read_str(element, "domain", s->domain, sizeof(s->domain), "items");
    _read_str(element, "count", s->count_path, sizeof(s->count_path), "");
    s->period = ui_json_num(element, "period", 1.0);
    return true;
}

void _tag_slot_free(ui_widget_t *w) {
    _state_delete<_tag_slot_t>(w);
}

void _tag_slot_reload(_tag_slot_t *s, const char *tag, const char *domain) {
    s->members.clear();
    bool blocks = strcmp(domain, "blocks") == 0;
    const char *ids[128];
    uint32_t n = tags_members_get(blocks ? "blocks" : "items", tag, ids, 128);
    for (uint32_t i = 0; i < n; ++i) {
        if (ids[i] && (!blocks || items_def_get(ids[i]))) {
            s->members.emplace_back(ids[i]);
        }
    }
}

void _tag_slot_render(ui_widget_t *w, uint64_t window) {
    _tag_slot_t *s = static_cast<_tag_slot_t *>(w->state);
    if (!s) {
        return;
    }
    char tag[128];
    _text_or_literal(window, w->bind, tag, sizeof(tag));
    if (!tag[0]) {
        return;
    }
    char domain[16];
    _text_or_literal(window, s->domain, domain, sizeof(domain));
    uint64_t version = assets_version();
    if (!s->loaded || strcmp(tag, s->last_tag) != 0 || strcmp(domain, s->last_domain) != 0 ||
        version != s->last_version) {
        _tag_slot_reload(s, tag, domain);
        string_copy(s->last_tag, tag, sizeof(s->last_tag));
        string_copy(s->last_domain, domain, sizeof(s->last_domain));
        s->last_version = version;
        s->loaded = 1;
    }
    const char *item = nullptr;
    if (!s->members.empty()) {
        item = s->members[ui_tag_slot_pick(ui_time(), s->period, static_cast<uint32_t>(s->members.size()))].c_str();
    }
    double count_value = s->count_path[0] ? _number_at(window, s->count_path, 0.0) : 0.0;
    uint32_t count = count_value > 0.0 ? static_cast<uint32_t>(count_value) : (item ? 1 : 0);

    ui_slot_desc_t desc{};
    desc.id = w->id[0] ? w->id : "tag_slot";
    desc.item = item;
    desc.count = count;
    desc.size = w->size;
    ui_slot_result_t result{};
    ui_slot(&desc, &result);
    if (!item) {
        return;
    }
    if (result.hovered) {
        char note[512];
        snprintf(note, sizeof(note), "#%s", tag);
        const char *names_domain = strcmp(domain, "blocks") == 0 ? "blocks" : "items";
        char part[256];
        if (names_tag(names_domain, tag, part, sizeof(part))) {
            size_t used = strlen(note);
            snprintf(note + used, sizeof(note) - used, "\n%s", part);
        }
        if (names_tag_description(names_domain, tag, part, sizeof(part))) {
            size_t used = strlen(note);
            snprintf(note + used, sizeof(note) - used, "\n%s", part);
        }
        ui_item_tooltip_note(item, note);
    }
    if ((result.clicked || result.right_clicked) && w->action[0]) {
        ui_action_ctx_t ctx = _ctx(w);
        ctx.item = item;
        ctx.count = count;
        ctx.button = result.right_clicked ? 1 : 0;
        ctx.shift = result.shift;
        ui_action_execute_ctx(window, w->action, &ctx);
    }
}

// ---- radial

struct _radial_t {
    char label_path[96];
    char icon_path[96];
    char current_path[96];
    char hover_path[96];
    float outer;
    float inner;
};

bool _radial_parse(ui_widget_t *w, const json_value_t *element) {
    _radial_t *s = _state_new<_radial_t>(w);
    if (!s) {
        return false;
    }
    _read_str(element, "label", s->label_path, sizeof(s->label_path), "$.label");
    _read_str(element, "icon", s->icon_path, sizeof(s->icon_path), "");
    _read_str(element, "current", s->current_path, sizeof(s->current_path), "");
    _read_str(element, "hover", s->hover_path, sizeof(s->hover_path), "");
    s->outer = static_cast<float>(ui_json_num(element, "outer", 150.0));
    s->inner = static_cast<float>(ui_json_num(element, "inner", 46.0));
    return true;
}

void _radial_free(ui_widget_t *w) {
    _state_delete<_radial_t>(w);
}

constexpr uint32_t RADIAL_MAX = 32;

struct _radial_collect_t {
    const _radial_t *radial;
    char labels[RADIAL_MAX][64];
    char icons[RADIAL_MAX][128];
    ui_radial_item_t items[RADIAL_MAX];
    uint32_t count;
};

// The field an element path names: "$.label" gives "label"; anything else names nothing.
const char *_field_of(const char *path) {
    return path && path[0] == '$' && path[1] == '.' && path[2] ? path + 2 : nullptr;
}

void _radial_collect_one(void *user, uint32_t index, const ui_lua_element_t *element) {
    _radial_collect_t *c = static_cast<_radial_collect_t *>(user);
    if (index >= RADIAL_MAX) {
        return;
    }
    const _radial_t *s = c->radial;
    const char *label = _field_of(s->label_path);
    if (!label || !ui_lua_element_string(element, label, c->labels[index], sizeof(c->labels[index]))) {
        c->labels[index][0] = '\0';
    }
    const char *icon = _field_of(s->icon_path);
    if (!icon || !ui_lua_element_string(element, icon, c->icons[index], sizeof(c->icons[index]))) {
        c->icons[index][0] = '\0';
    }
    bool current = false;
    const char *field = _field_of(s->current_path);
    if (field) {
        double number = 0.0;
        char text[8];
        if (ui_lua_element_number(element, field, &number)) {
            current = number != 0.0;
        } else if (ui_lua_element_string(element, field, text, sizeof(text))) {
            current = strcmp(text, "true") == 0;
        } else {
            // Model sources write the flag as a JSON boolean (the shape picker does).
            lua_State *L = element->state;
            lua_pushstring(L, field);
            lua_rawget(L, element->index);
            current = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1);
            lua_pop(L, 1);
        }
    }
    c->items[index] = ui_radial_item_t{c->labels[index], c->icons[index][0] ? c->icons[index] : nullptr, current};
    c->count = index + 1;
}

void _radial_render(ui_widget_t *w, uint64_t window) {
    const _radial_t *s = static_cast<const _radial_t *>(w->state);
    if (!s || !_is_path(w->bind)) {
        return;
    }
    // Main thread only: one collection buffer serves every radial.
    static _radial_collect_t collect;
    collect.radial = s;
    collect.count = 0;
    ui_lua_array_each(window, w->bind, _radial_collect_one, &collect);
    int32_t hovered = ui_radial(w->id[0] ? w->id : "radial", collect.items, collect.count, s->outer, s->inner);
    if (s->hover_path[0]) {
        char text[16];
        snprintf(text, sizeof(text), "%d", hovered + 1);
        ui_lua_bind_set_string(window, s->hover_path, text);
    }
}

const ui_widget_type_t k_types[] = {
    {"row", _row_parse, _row_render, _free_nothing},
    {"column", _row_parse, _column_render, _free_nothing},
    {"grid", _grid_parse, _grid_render, _grid_free},
    {"slot", _slot_parse, _slot_render, _slot_free},
    {"bar", _bar_parse, _bar_render, _bar_free},
    {"json", nullptr, _json_render, _free_nothing},
    {"list", _list_parse, _list_render, _list_free},
    {"tabs", _list_parse, _tabs_render, _list_free},
    {"scroll", _list_state, _scroll_render, _list_free},
    {"log", _log_parse, _log_render, _log_free},
    {"tile", _tile_parse, _tile_render, _tile_free},
    {"key", _key_parse, _key_render, _key_free},
    {"tag_slot", _tag_slot_parse, _tag_slot_render, _tag_slot_free},
    {"radial", _radial_parse, _radial_render, _radial_free},
    {"table", _table_parse, _table_render, _table_free},
};

} // namespace

void ui_widgets_basic_register(void) {
    for (const ui_widget_type_t &type : k_types) {
        if (!ui_widget_type_register(&type)) {
            logger_log(LOG_WARN, "UI", "Widget type '%s' could not be registered (registry full)", type.name);
        }
    }
}

void ui_bar_text(char *out, size_t capacity, const char *format, double value, double max) {
    if (!out || capacity == 0) {
        return;
    }
    if (!format || !format[0]) {
        snprintf(out, capacity, "%.0f / %.0f", value, max);
        return;
    }
    const char *percent = strchr(format, '%');
    if (!percent) {
        snprintf(out, capacity, "%.0f", value);
        return;
    }
    char number[64];
    const char *rest = percent + 1;
    if (percent[1] == 'd') {
        snprintf(number, sizeof(number), "%lld", static_cast<long long>(value));
        rest = percent + 2;
    } else if (percent[1] == 'f') {
        snprintf(number, sizeof(number), "%.2f", value);
        rest = percent + 2;
    } else if (percent[1] == '.' && percent[2] >= '0' && percent[2] <= '9' && percent[3] == 'f') {
        snprintf(number, sizeof(number), "%.*f", percent[2] - '0', value);
        rest = percent + 4;
    } else {
        snprintf(number, sizeof(number), "%.0f", value);
        if ((percent[1] >= 'a' && percent[1] <= 'z') || (percent[1] >= 'A' && percent[1] <= 'Z')) {
            rest = percent + 2;
        }
    }
    snprintf(out, capacity, "%.*s%s%s", static_cast<int>(percent - format), format, number, rest);
}

float ui_log_line_fade(double age, double fade_after, double fade_over) {
    if (age <= fade_after) {
        return 0.0f;
    }
    double past = age - fade_after;
    return static_cast<float>(fade_over > 0.0 ? past / fade_over : past);
}

uint32_t ui_tag_slot_pick(double time, double period, uint32_t count) {
    if (count == 0) {
        return 0;
    }
    if (!(period > 0.05)) {
        period = 1.0;
    }
    double step = std::floor(time / period);
    if (!(step >= 0.0)) {
        step = 0.0;
    }
    return static_cast<uint32_t>(std::fmod(step, static_cast<double>(count)));
}

uint64_t ui_widgets_log_collects(void) {
    return g_log_collects;
}
