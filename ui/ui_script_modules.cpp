/*
 * Binds the client's immediate-mode drawing calls and the block entity requests to Lua. A drawing
 * function reads its arguments, calls the matching ui function and pushes the results; one that
 * takes a body function opens a scope, runs the body as a protected call, closes the scope and
 * only then raises the body's error again. Script widgets take a longer path: their property table
 * becomes JSON text, which is parsed once and then found again in a cache keyed by window handle,
 * type and text. ui_script_modules_hooks_fill hands the module builders and two of the cache's
 * clean-up functions to the Lua host. The cache and the radial buffers are plain statics without a
 * lock, so calls have to stay on one thread.
 */
#include "ui/ui_script_modules.h"

#include "content/items.h"
#include "content/names.h"
#include "content/tags.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "net/client.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/ui_theme.h"
#include "ui/widget.h"

#include <lua.hpp>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// ---- argument helpers

float _optf(lua_State *L, int i, double d) {
    // Nil or a missing argument gives the default; a value that cannot be read as a number raises
    // a Lua error, so call this before opening a scope that has to be closed.
    return static_cast<float>(luaL_optnumber(L, i, d));
}

// Nil or a missing argument reads as "", so the text functions accept both; a table or boolean
// still raises an argument error. The pointer belongs to Lua and holds while the value stays on
// the stack.
const char *_opts(lua_State *L, int i) {
    return luaL_optstring(L, i, "");
}

// Index of the first function argument from `from` to `to`; 0 when none.
int _fn_at(lua_State *L, int from, int to) {
    // The position found also tells the caller how many optional arguments stand before the
    // function.
    for (int i = from; i <= to; ++i) {
        if (lua_isfunction(L, i)) {
            return i;
        }
    }
    return 0;
}

// Never returns 0: luaL_argerror leaves through Lua's error path, so callers may use the index
// unchecked. They must call this before any begin, or the scope would stay open.
int _fn_required(lua_State *L, int from, int to) {
    int at = _fn_at(L, from, to);
    if (!at) {
        luaL_argerror(L, from, "function expected");
    }
    return at;
}

// Runs the function at the index as a protected call; the error object stays on the stack when it fails.
int _run(lua_State *L, int index) {
    // lua_pcall takes the function off the stack, so a copy is pushed and the argument indexes
    // stay as they were. The body gets no arguments and its results are dropped.
    lua_pushvalue(L, index);
    return lua_pcall(L, 0, 0, 0);
}

// Expects the error object left by _run on top of the stack, so nothing may be pushed in between.
// Call it last, after the end calls, because lua_error does not return and would leave the scopes
// unbalanced.
int _reraise(lua_State *L, int rc) {
    if (rc != 0) {
        return lua_error(L);
    }
    return 0;
}

// ---- layout

int _layout(lua_State *L, void (*begin)(void), void (*end)(void)) {
    // Short form: a function as the first argument needs no id and no size, and no box is opened
    // around it.
    if (lua_isfunction(L, 1)) {
        begin();
        int rc = _run(L, 1);
        end();
        return _reraise(L, rc);
    }
    const char *id = luaL_checkstring(L, 1);
    // Width and height are optional and come before the function, so its index says which were
    // given. For ("bar", 200, f) the index is 3, which gives w = 200 and h = 0; for ("bar", f) it
    // is 2 and both are 0.
    int fn = _fn_required(L, 2, 4);
    float w = fn > 2 ? _optf(L, 2, 0) : 0.0f;
    float h = fn > 3 ? _optf(L, 3, 0) : 0.0f;
    // The arguments have been read by now, so none of them can raise an error between begin and
    // end. The box encloses the row or column, hence the reverse order when closing.
    ui_box_begin(id, w, h);
    begin();
    int rc = _run(L, fn);
    end();
    ui_box_end();
    return _reraise(L, rc);
}

int _row(lua_State *L) {
    return _layout(L, ui_row_begin, ui_row_end);
}
int _column(lua_State *L) {
    return _layout(L, ui_column_begin, ui_column_end);
}

int _grid(lua_State *L) {
    int32_t columns = static_cast<int32_t>(luaL_checkinteger(L, 1));
    // Checked before ui_grid_begin, since a type error after it would skip ui_grid_end.
    luaL_checktype(L, 2, LUA_TFUNCTION);
    ui_grid_begin(columns);
    int rc = _run(L, 2);
    ui_grid_end();
    return _reraise(L, rc);
}

int _scroll(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    int fn = _fn_required(L, 2, 4);
    float w = fn > 2 ? _optf(L, 2, 0) : 0.0f;
    float h = fn > 3 ? _optf(L, 3, 0) : 0.0f;
    // The padding follows the function, wherever that stands: for ("list", 200, 100, f, 4) the
    // function is at 4 and the padding is read from 5.
    float padding = _optf(L, fn + 1, 8);
    int rc = 0;
    if (ui_scroll_begin_padded(id, w, h, padding)) {
        rc = _run(L, fn);
    }
    // Called whatever begin returned, unlike the tab, table and combo scopes, which are closed
    // only after a begin that returned true.
    ui_scroll_end();
    return _reraise(L, rc);
}

int _tabs(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // Stays 0 when the body is not run, so _reraise then returns normally.
    int rc = 0;
    if (ui_tabs_begin(id)) {
        rc = _run(L, 2);
        ui_tabs_end();
    }
    return _reraise(L, rc);
}

int _tab(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    int rc = 0;
    // The body runs only when ui_tab_begin returns true, so a script must not count on it for work
    // that is needed every frame.
    if (ui_tab_begin(label)) {
        rc = _run(L, 2);
        ui_tab_end();
    }
    return _reraise(L, rc);
}

int _same_line(lua_State *) {
    ui_same_line();
    return 0;
}
int _spacer(lua_State *L) {
    ui_spacer(_optf(L, 1, 0));
    return 0;
}
int _separator(lua_State *) {
    ui_separator();
    return 0;
}
int _separator_text(lua_State *L) {
    ui_separator_text(luaL_checkstring(L, 1));
    return 0;
}
int _width(lua_State *L) {
    ui_width(_optf(L, 1, 0));
    return 0;
}
int _avail(lua_State *L) {
    // Two results, width first.
    lua_pushnumber(L, ui_avail_width());
    lua_pushnumber(L, ui_avail_height());
    return 2;
}

// ---- text and simple controls

int _label(lua_State *L) {
    ui_label(_opts(L, 1));
    return 0;
}
int _label_disabled(lua_State *L) {
    ui_label_disabled(_opts(L, 1));
    return 0;
}
int _label_wrapped(lua_State *L) {
    ui_label_wrapped(_opts(L, 1));
    return 0;
}
int _label_colored(lua_State *L) {
    // The packed colour is read as a Lua number: a double holds every 32-bit value exactly.
    ui_label_colored(_opts(L, 1), static_cast<uint32_t>(luaL_checknumber(L, 2)));
    return 0;
}
int _rich(lua_State *L) {
    ui_rich_text(_opts(L, 1));
    return 0;
}
int _tooltip(lua_State *L) {
    ui_tooltip(_opts(L, 1));
    return 0;
}

int _button(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    // Only a real number as the second argument picks the sized form; a numeric string such as
    // "80" does not, and the size is then ignored.
    bool pressed =
        lua_type(L, 2) == LUA_TNUMBER ? ui_button_sized(label, _optf(L, 2, 0), _optf(L, 3, 0)) : ui_button(label);
    lua_pushboolean(L, pressed);
    return 1;
}

int _checkbox(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    bool value = lua_toboolean(L, 2) != 0;
    bool changed = ui_checkbox(label, &value);
    // The value after this frame's input comes first, then whether it changed. Nothing is kept
    // here between calls, so the script has to store the value and pass it in again.
    lua_pushboolean(L, value);
    lua_pushboolean(L, changed);
    return 2;
}

int _slider(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    double value = luaL_optnumber(L, 2, 0.0);
    // An optional fifth argument is the printf format of the shown value ("%.0f" for whole numbers).
    const char *format = luaL_optstring(L, 5, nullptr);
    // An absent or empty format takes the plain slider. The range defaults to 0 to 1 in both
    // cases.
    bool changed = format && format[0]
                       ? ui_slider_fmt(label, &value, luaL_optnumber(L, 3, 0.0), luaL_optnumber(L, 4, 1.0), format)
                       : ui_slider(label, &value, luaL_optnumber(L, 3, 0.0), luaL_optnumber(L, 4, 1.0));
    lua_pushnumber(L, value);
    lua_pushboolean(L, changed);
    // The third result lets a script wait for the end of a drag before it applies a costly value.
    // It is read right after the slider call it belongs to.
    lua_pushboolean(L, ui_slider_released());
    return 3;
}

int _input(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    char buffer[256];
    // Text longer than 255 bytes is cut, as one byte of the buffer goes to the terminator.
    snprintf(buffer, sizeof(buffer), "%s", _opts(L, 2));
    bool result = ui_input_text(label, buffer, sizeof(buffer));
    lua_pushstring(L, buffer);
    lua_pushboolean(L, result);
    // Has to follow ui_input_text directly, before another input is drawn. The second result is
    // that call's own return value; this third one reports editing separately.
    lua_pushboolean(L, ui_input_edited());
    return 3;
}

int _number(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    double value = luaL_optnumber(L, 2, 0.0);
    bool changed = ui_input_number(label, &value);
    lua_pushnumber(L, value);
    lua_pushboolean(L, changed);
    return 2;
}

int _color(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    // Without a colour the default is 0xFFFFFFFF, all four channels full.
    uint32_t colour = static_cast<uint32_t>(luaL_optnumber(L, 2, 4294967295.0));
    // Red sits in the top byte and alpha in the lowest: 0xFF800040 unpacks to 255, 128, 0, 64. The
    // same order is used to pack the result, so an untouched colour comes back unchanged.
    uint8_t rgba[4] = {static_cast<uint8_t>(colour >> 24), static_cast<uint8_t>(colour >> 16),
                       static_cast<uint8_t>(colour >> 8), static_cast<uint8_t>(colour)};
    bool changed = ui_color_picker(label, rgba);
    uint32_t out = (static_cast<uint32_t>(rgba[0]) << 24) | (static_cast<uint32_t>(rgba[1]) << 16) |
                   (static_cast<uint32_t>(rgba[2]) << 8) | rgba[3];
    lua_pushnumber(L, out);
    lua_pushboolean(L, changed);
    return 2;
}

int _input_secret(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    char buffer[256];
    // Cut to 255 bytes like _input, but this function returns only the text and the call's result,
    // with no edited flag.
    snprintf(buffer, sizeof(buffer), "%s", _opts(L, 2));
    bool result = ui_input_secret(label, buffer, sizeof(buffer));
    lua_pushstring(L, buffer);
    lua_pushboolean(L, result);
    return 2;
}

int _selectable(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    lua_pushboolean(L, ui_selectable(label, lua_toboolean(L, 2) != 0, _optf(L, 3, 0), _optf(L, 4, 0)));
    return 1;
}

int _progress(lua_State *L) {
    // Only a string or a number becomes the text; anything else, such as nil or a boolean, passes
    // null instead of raising an error.
    const char *text = lua_type(L, 2) == LUA_TSTRING || lua_type(L, 2) == LUA_TNUMBER ? lua_tostring(L, 2) : nullptr;
    ui_progress(_optf(L, 1, 0), text, _optf(L, 3, 0), _optf(L, 4, 0));
    return 0;
}

int _image(lua_State *L) {
    lua_pushboolean(L, ui_image(luaL_checkstring(L, 1), _optf(L, 2, 0), _optf(L, 3, 0)));
    return 1;
}

int _icon_box(lua_State *L) {
    const char *icon = lua_isstring(L, 1) ? lua_tostring(L, 1) : nullptr;
    const char *glyph = luaL_optstring(L, 2, "?");
    // One character at most reaches the box as a fallback: "Sword" gives "S", and an empty string
    // gives "?".
    char first[8] = {glyph[0] ? glyph[0] : '?', '\0'};
    ui_icon_box(icon && icon[0] ? icon : nullptr, first, _optf(L, 3, 0), _optf(L, 4, 0));
    return 0;
}

int _key(lua_State *L) {
    ui_keycap(luaL_checkstring(L, 1), _optf(L, 2, 0));
    return 0;
}
int _label_right(lua_State *L) {
    ui_label_right(_opts(L, 1), lua_toboolean(L, 2) != 0);
    return 0;
}
int _align_right(lua_State *L) {
    ui_align_right(static_cast<float>(luaL_checknumber(L, 1)));
    return 0;
}
int _label_center(lua_State *L) {
    ui_label_center(_opts(L, 1), lua_toboolean(L, 2) != 0);
    return 0;
}
int _align_center(lua_State *L) {
    ui_align_center(_optf(L, 1, 0));
    return 0;
}
int _overlay_text(lua_State *L) {
    ui_overlay_text(static_cast<float>(luaL_checknumber(L, 1)), static_cast<float>(luaL_checknumber(L, 2)), _opts(L, 3),
                    lua_toboolean(L, 4) != 0);
    return 0;
}
int _line_height(lua_State *L) {
    lua_pushnumber(L, ui_line_height());
    return 1;
}

// ---- item slot

void _field_str(lua_State *L, int t, const char *key, char *out, size_t size) {
    // Reads a field into a fixed buffer. Numbers are written as integers (5 becomes "5"), longer
    // strings are cut to fit, and an absent field or another type leaves the buffer empty. The
    // type test comes first because lua_tostring returns null for other types.
    lua_getfield(L, t, key);
    out[0] = '\0';
    if (lua_type(L, -1) == LUA_TNUMBER) {
        snprintf(out, size, "%d", static_cast<int>(lua_tointeger(L, -1)));
    } else if (lua_type(L, -1) == LUA_TSTRING) {
        snprintf(out, size, "%s", lua_tostring(L, -1));
    }
    lua_pop(L, 1);
}

// Strict about the type: a numeric string counts as absent and gives the default.
double _field_num(lua_State *L, int t, const char *key, double d) {
    lua_getfield(L, t, key);
    double v = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : d;
    lua_pop(L, 1);
    return v;
}

// Follows Lua's truth rule: only nil and false are false, so 0 and "" set the flag.
bool _field_truth(lua_State *L, int t, const char *key) {
    lua_getfield(L, t, key);
    bool v = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    return v;
}

// The bit is 1 shifted left by the drag kind that _slot uses: item 1 gives 2, container 2 gives 4,
// hand 3 gives 8. A new kind has to be added in both places. Null and unknown names add no bit.
uint32_t _accept_bit(const char *name) {
    if (!name) {
        return 0;
    }
    return strcmp(name, "item") == 0 ? 2 : strcmp(name, "container") == 0 ? 4 : strcmp(name, "hand") == 0 ? 8 : 0;
}

int _slot(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    // The descriptor points into these buffers, so they have to live until ui_slot returns.
    char id[64], item[128], caption[64], status[3][128], drag[16];
    _field_str(L, 1, "id", id, sizeof(id));
    _field_str(L, 1, "item", item, sizeof(item));
    _field_str(L, 1, "caption", caption, sizeof(caption));
    _field_str(L, 1, "drag", drag, sizeof(drag));
    ui_slot_desc_t desc;
    // Fields the table does not set stay zero or null; without "accept" the mask stays 0.
    memset(&desc, 0, sizeof(desc));
    lua_getfield(L, 1, "status");
    for (int i = 0; i < 3; ++i) {
        status[i][0] = '\0';
        if (lua_istable(L, -1)) {
            // Lua lists start at 1, so overlay 0 comes from status[1]. A missing entry or one that
            // is not a string leaves that overlay null without moving the others.
            lua_rawgeti(L, -1, i + 1);
            if (lua_type(L, -1) == LUA_TSTRING) {
                snprintf(status[i], sizeof(status[i]), "%s", lua_tostring(L, -1));
            }
            lua_pop(L, 1);
        }
        desc.overlays[i] = status[i][0] ? status[i] : nullptr;
    }
    lua_pop(L, 1);
    desc.id = id[0] ? id : nullptr;
    desc.item = item[0] ? item : nullptr;
    // An absent caption shows the item's own; a given empty one shows none.
    lua_getfield(L, 1, "caption");
    // _field_str leaves the same empty buffer for an absent caption and an empty one, so the
    // field's type is looked at again to tell them apart.
    const bool caption_given = lua_type(L, -1) == LUA_TSTRING || lua_type(L, -1) == LUA_TNUMBER;
    lua_pop(L, 1);
    desc.caption = caption_given ? caption : nullptr;
    // A slot with an item but no count shows 1, an empty slot 0.
    desc.count = static_cast<uint32_t>(_field_num(L, 1, "count", item[0] ? 1 : 0));
    desc.size = static_cast<float>(_field_num(L, 1, "size", 0));
    desc.selected = _field_truth(L, 1, "selected");
    desc.shape = static_cast<uint8_t>(_field_num(L, 1, "shape", 0));
    desc.unaffordable = _field_truth(L, 1, "unaffordable");
    desc.drag_kind = strcmp(drag, "item") == 0        ? 1
                     : strcmp(drag, "container") == 0 ? 2
                     : strcmp(drag, "hand") == 0      ? 3
                                                      : 0;
    desc.drag_slot = static_cast<uint16_t>(_field_num(L, 1, "drag_index", 0));
    desc.drag_hand = static_cast<uint8_t>(_field_num(L, 1, "drag_hand", 0));
    lua_getfield(L, 1, "accept");
    // "accept" is one name or a list of names: "item" gives 2, and {"item", "hand"} gives 2 | 8 =
    // 10.
    if (lua_type(L, -1) == LUA_TSTRING) {
        desc.accept_mask = _accept_bit(lua_tostring(L, -1));
    } else if (lua_istable(L, -1)) {
        for (int i = 1;; ++i) {
            lua_rawgeti(L, -1, i);
            // The list ends at the first nil, so names after a hole are not read.
            if (lua_isnil(L, -1)) {
                lua_pop(L, 1);
                break;
            }
            desc.accept_mask |= _accept_bit(lua_tostring(L, -1));
            lua_pop(L, 1);
        }
    }
    lua_pop(L, 1);
    ui_slot_result_t result;
    memset(&result, 0, sizeof(result));
    ui_slot(&desc, &result);
    lua_createtable(L, 0, 6);
    lua_pushboolean(L, result.hovered);
    lua_setfield(L, -2, "hovered");
    lua_pushboolean(L, result.clicked);
    lua_setfield(L, -2, "left");
    lua_pushboolean(L, result.right_clicked);
    lua_setfield(L, -2, "right");
    lua_pushboolean(L, result.shift);
    lua_setfield(L, -2, "shift");
    // Drop kinds carry the same numbers as drag_kind above. Without a drop the table has no
    // "dropped" field, so a script can test that field alone.
    if (result.drop_kind == 1) {
        lua_pushliteral(L, "item");
        lua_setfield(L, -2, "dropped");
        lua_pushstring(L, result.dropped_item);
        lua_setfield(L, -2, "dropped_item");
    } else if (result.drop_kind == 2) {
        lua_pushliteral(L, "container");
        lua_setfield(L, -2, "dropped");
        lua_pushinteger(L, result.dropped_slot);
        lua_setfield(L, -2, "dropped_index");
    } else if (result.drop_kind == 3) {
        lua_pushliteral(L, "hand");
        lua_setfield(L, -2, "dropped");
        lua_pushinteger(L, result.dropped_hand);
        lua_setfield(L, -2, "dropped_hand");
    }
    // What a container slot or a hand carried, so that the target can tell whether it can take it.
    if (result.drop_kind >= 2 && result.dropped_item[0]) {
        lua_pushstring(L, result.dropped_item);
        lua_setfield(L, -2, "dropped_item");
    }
    return 1;
}

// ---- scopes

int _id(lua_State *L) {
    // Both arguments are checked before the push, so an argument error cannot leave an id behind.
    luaL_checkany(L, 1);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    // A number is pushed as an integer id; other values go through luaL_checkstring, which raises
    // its error before the push is made.
    if (lua_type(L, 1) == LUA_TNUMBER) {
        ui_id_push_int(static_cast<int32_t>(lua_tointeger(L, 1)));
    } else {
        ui_id_push_str(luaL_checkstring(L, 1));
    }
    int rc = _run(L, 2);
    ui_id_pop();
    return _reraise(L, rc);
}

int _disabled(lua_State *L) {
    bool flag = lua_toboolean(L, 1) != 0;
    luaL_checktype(L, 2, LUA_TFUNCTION);
    ui_disabled_begin(flag);
    int rc = _run(L, 2);
    ui_disabled_end();
    return _reraise(L, rc);
}

int _table(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    luaL_checktype(L, 3, LUA_TFUNCTION);
    float widths[8];
    uint32_t count = 0;
    // Takes at most eight column widths, one per list entry up to the first nil. {40, 0, 60} gives
    // count 3; entries from the ninth on are ignored.
    for (; count < 8; ++count) {
        lua_rawgeti(L, 2, static_cast<int>(count + 1));
        // The nil test is needed because lua_tonumber returns 0 for nil, which could not be told
        // from a width of 0.
        bool done = lua_isnil(L, -1);
        widths[count] = static_cast<float>(lua_tonumber(L, -1));
        lua_pop(L, 1);
        if (done) {
            break;
        }
    }
    int rc = 0;
    if (ui_table_begin(id, widths, count)) {
        rc = _run(L, 3);
        ui_table_end();
    }
    return _reraise(L, rc);
}

int _table_next(lua_State *) {
    ui_table_next();
    return 0;
}

int _tag_members(lua_State *L) {
    const char *tag = luaL_checkstring(L, 1);
    const char *kind = luaL_optstring(L, 2, "items");
    // Any kind other than "blocks" is looked up as items.
    bool blocks = strcmp(kind, "blocks") == 0;
    const char *members[128];
    uint32_t n = tags_members_get(blocks ? "blocks" : "items", tag, members, 128);
    lua_createtable(L, static_cast<int>(n), 0);
    // A separate index from i keeps the list free of holes when a block is skipped: if the second
    // of three has no item, the result is the first at 1 and the third at 2.
    int at = 0;
    for (uint32_t i = 0; i < n; ++i) {
        // A block without an item definition is left out, so the ids returned for blocks can be
        // used as items too.
        if (blocks && !items_def_get(members[i])) {
            continue;
        }
        lua_pushstring(L, members[i]);
        lua_rawseti(L, -2, ++at);
    }
    return 1;
}

int _combo(lua_State *L) {
    const char *label = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    int selected = static_cast<int>(luaL_optinteger(L, 3, 0));
    int n = static_cast<int>(lua_objlen(L, 2));
    std::string preview;
    // Indexes are 1-based as in Lua. The default 0, or an index past the end, gives an empty
    // preview and selects no option.
    if (selected >= 1 && selected <= n) {
        lua_rawgeti(L, 2, selected);
        preview = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
        lua_pop(L, 1);
    }
    int chosen = selected;
    bool changed = false;
    if (ui_combo_begin(label, preview.c_str())) {
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(L, 2, i);
            // Copied before the pop, since Lua may collect the string once it is off the stack.
            // Options that are not text show as "", which keeps their index.
            std::string option = lua_isstring(L, -1) ? lua_tostring(L, -1) : "";
            lua_pop(L, 1);
            // The index serves as id, so two options with the same text stay apart.
            ui_id_push_int(i);
            if (ui_combo_item(option.c_str(), i == selected)) {
                // Picking the current option again also reports changed; a script that needs a
                // real change compares the index.
                chosen = i;
                changed = true;
            }
            ui_id_pop();
        }
        ui_combo_end();
    }
    lua_pushinteger(L, chosen);
    lua_pushboolean(L, changed);
    return 2;
}

// Radial entries live in static buffers reused by every call.
char g_radial_labels[32][64];
// An item's label and icon point into these arrays, so they hold only until the next _radial call
// overwrites them.
char g_radial_icons[32][128];
ui_radial_item_t g_radial_items[32];

int _radial(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    luaL_checktype(L, 2, LUA_TTABLE);
    uint32_t count = 0;
    for (; count < 32; ++count) {
        lua_rawgeti(L, 2, static_cast<int>(count + 1));
        // Reading stops at the first entry that is not a table, or after 32 entries.
        if (!lua_istable(L, -1)) {
            lua_pop(L, 1);
            break;
        }
        int t = lua_gettop(L);
        _field_str(L, t, "label", g_radial_labels[count], sizeof(g_radial_labels[count]));
        _field_str(L, t, "icon", g_radial_icons[count], sizeof(g_radial_icons[count]));
        g_radial_items[count].label = g_radial_labels[count];
        g_radial_items[count].icon = g_radial_icons[count][0] ? g_radial_icons[count] : nullptr;
        g_radial_items[count].current = _field_truth(L, t, "current");
        lua_pop(L, 1);
    }
    int32_t chosen = ui_radial(id, g_radial_items, count, _optf(L, 3, 150), _optf(L, 4, 46));
    // ui_radial's index counts from 0 and Lua's from 1: 2 becomes 3. A negative or out-of-range
    // index becomes 0, meaning no entry.
    lua_pushinteger(L, chosen >= 0 && static_cast<uint32_t>(chosen) < count ? chosen + 1 : 0);
    return 1;
}

int _style(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    std::string font;
    double font_size = 0.0;
    bool want_font = false;
    int pushed = 0;
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        // Only string keys are read. lua_tostring on a number key would turn it into a string in
        // place and confuse lua_next.
        if (lua_type(L, -2) == LUA_TSTRING) {
            const char *key = lua_tostring(L, -2);
            int type = lua_type(L, -1);
            if (strcmp(key, "font") == 0) {
                if (type == LUA_TSTRING) {
                    font = lua_tostring(L, -1);
                }
                // Set even when the value is not a string; the font then falls back to "body"
                // below.
                want_font = true;
            } else if (strcmp(key, "font_size") == 0) {
                font_size = lua_tonumber(L, -1);
                want_font = true;
            } else if (type == LUA_TNUMBER) {
                // A number is a size and a string is a colour; other types are skipped and not
                // counted, so the pops below match the pushes.
                ui_style_size_push(key, lua_tonumber(L, -1));
                ++pushed;
            } else if (type == LUA_TSTRING) {
                uint32_t packed = 0;
                const char *value = lua_tostring(L, -1);
                // A string that parses as a colour is pushed as a value; anything else is taken
                // for the name of a theme token.
                if (ui_color_parse(value, &packed)) {
                    // The parsed colour has its bytes in the opposite order to what the push
                    // expects: 0x11223344 is pushed as 0x44332211.
                    ui_style_color_push(key, __builtin_bswap32(packed));
                } else {
                    ui_style_color_push_token(key, value);
                }
                ++pushed;
            }
        }
        lua_pop(L, 1);
    }
    if (want_font) {
        // "font" and "font_size" share one push, made after the loop because lua_next may yield
        // them in any order. With a size alone the font is "body"; with a font alone the size is
        // 0.
        ui_font_push(font.empty() ? "body" : font.c_str(), static_cast<float>(font_size));
    }
    int rc = _run(L, 2);
    // The font was pushed last, so it goes first. The style pops need no key, only the count, and
    // they run even when the body failed.
    if (want_font) {
        ui_font_pop();
    }
    for (int i = 0; i < pushed; ++i) {
        ui_style_pop();
    }
    return _reraise(L, rc);
}

int _font(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    int fn = _fn_required(L, 2, 3);
    // The size is optional and stands before the function, so it is present only when the function
    // is the third argument.
    float size = fn > 2 ? _optf(L, 2, 0) : 0.0f;
    ui_font_push(name, size);
    int rc = _run(L, fn);
    ui_font_pop();
    return _reraise(L, rc);
}

int _theme(lua_State *L) {
    uint32_t colour = 0;
    // A theme colour wins; otherwise a number given as second argument is returned, and nil if
    // there is none. _theme_size uses the same order.
    if (ui_theme_color_get(luaL_checkstring(L, 1), &colour)) {
        lua_pushnumber(L, colour);
    } else if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_pushvalue(L, 2);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int _theme_size(lua_State *L) {
    double size = 0.0;
    if (ui_theme_size_get(luaL_checkstring(L, 1), &size)) {
        lua_pushnumber(L, size);
    } else if (lua_type(L, 2) == LUA_TNUMBER) {
        lua_pushvalue(L, 2);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int _hovered(lua_State *L) {
    lua_pushboolean(L, ui_last_hovered());
    return 1;
}
int _time(lua_State *L) {
    lua_pushnumber(L, ui_time());
    return 1;
}
int _locale(lua_State *L) {
    lua_pushstring(L, ui_tr(luaL_checkstring(L, 1)));
    return 1;
}
int _item_name(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    char name[128];
    names_item(items_def_get(id), id, name, sizeof(name));
    lua_pushstring(L, name);
    return 1;
}
int _selected_hand(lua_State *L) {
    lua_pushinteger(L, ui_widget_selected_hand());
    return 1;
}

// ---- script widget cache

struct _cached_t {
    // Window the widget is drawn in; part of the key, so two windows with equal properties hold
    // separate widgets.
    uint64_t handle;
    char type[64];
    // The JSON text, owned by the entry; compared byte for byte to find the entry again.
    char *props;
    // Owned by the entry. A non-null pointer is what marks the entry as used, throughout the cache
    // code.
    ui_widget_t *widget;
    uint64_t widget_count;
    // Frame of the last draw; both eviction and the sweep go by it.
    uint32_t last_used;
};

_cached_t g_widget_cache[UI_SCRIPT_WIDGETS_MAX];
uint64_t g_widget_parses = 0;

void _entry_free(_cached_t &e) {
    // Releases the widgets and the text, then zeroes the entry, which turns it back into a free
    // slot. Pointers taken from it are dead afterwards.
    ui_widgets_free(e.widget, e.widget_count);
    mem_free(e.props);
    memset(&e, 0, sizeof(e));
}

int _widget(lua_State *L) {
    const char *type = luaL_checkstring(L, 1);
    uint64_t handle = ui_lua_draw_handle_get();
    // Without a window handle there is nothing to draw into or to key the cache by. This and an
    // unknown type return false, so a script can draw something else instead.
    if (handle == 0 || !ui_widget_type_find(type, nullptr)) {
        lua_pushboolean(L, 0);
        return 1;
    }
    char *props = lua_istable(L, 2) ? ui_lua_json_from_table_alloc(L, 2) : nullptr;
    // Copied into a std::string so the allocated text can be freed at once and no later return has
    // to do it. No table means "{}".
    std::string text = props ? props : "{}";
    mem_free(props);
    uint32_t frame = ui_lua_widget_frame_get();
    for (_cached_t &e : g_widget_cache) {
        // The table is turned into JSON on every call; a hit saves the parse. A property that
        // changes each frame therefore makes a new entry each time, and the old ones stay until
        // they are swept or evicted.
        if (e.widget && e.handle == handle && strcmp(e.type, type) == 0 && text == e.props) {
            e.last_used = frame;
            ui_widget_render(e.widget, handle);
            lua_pushboolean(L, 1);
            return 1;
        }
    }
    json_document_t doc = json_document_make();
    json_document_t parsed = json_document_make();
    // ui_widgets_parse gets an array, so the single widget is wrapped in one. ("bar", {type = "x",
    // w = 4}) becomes [{"w":4,"type":"bar"}].
    doc.SetArray();
    json_value_t object(rapidjson::kObjectType);
    parsed.Parse(text.c_str());
    if (!parsed.HasParseError() && parsed.IsObject()) {
        for (auto it = parsed.MemberBegin(); it != parsed.MemberEnd(); ++it) {
            // A "type" among the properties is dropped, so the object has one such member and the
            // function's own argument decides.
            if (strcmp(it->name.GetString(), "type") != 0) {
                // Names and values are deep-copied into doc's allocator, because those in parsed
                // belong to another document.
                object.AddMember(json_value_t(it->name, doc.GetAllocator()),
                                 json_value_t(it->value, doc.GetAllocator()), doc.GetAllocator());
            }
        }
    }
    object.AddMember("type", json_value_t(type, doc.GetAllocator()), doc.GetAllocator());
    doc.PushBack(object, doc.GetAllocator());
    uint64_t count = 0;
    ui_widget_t *widget = ui_widgets_parse(&doc, &count);
    // Counts failed parses too. A failure is not cached, so the same bad call parses again each
    // time.
    ++g_widget_parses;
    if (!widget || count != 1) {
        ui_widgets_free(widget, count);
        lua_pushboolean(L, 0);
        return 1;
    }
    _cached_t *slot = nullptr;
    for (_cached_t &e : g_widget_cache) {
        if (!e.widget) {
            slot = &e;
            break;
        }
    }
    // With no free slot, the entry drawn longest ago makes room; among equals the first in the
    // array goes. It is freed before its fields are overwritten, or its widget and text would
    // leak.
    if (!slot) {
        slot = &g_widget_cache[0];
        for (_cached_t &e : g_widget_cache) {
            if (e.last_used < slot->last_used) {
                slot = &e;
            }
        }
        _entry_free(*slot);
    }
    // One byte more than the text, for the terminator the comparison above relies on.
    char *copy = static_cast<char *>(mem_alloc(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    slot->handle = handle;
    snprintf(slot->type, sizeof(slot->type), "%s", type);
    slot->props = copy;
    slot->widget = widget;
    slot->widget_count = count;
    slot->last_used = frame;
    ui_widget_render(slot->widget, handle);
    lua_pushboolean(L, 1);
    return 1;
}

const luaL_Reg g_draw_fns[] = {
    {"row", _row},
    {"column", _column},
    {"grid", _grid},
    {"scroll", _scroll},
    {"tabs", _tabs},
    {"tab", _tab},
    {"same_line", _same_line},
    {"spacer", _spacer},
    {"separator", _separator},
    {"separator_text", _separator_text},
    {"width", _width},
    {"avail", _avail},
    {"label", _label},
    {"label_disabled", _label_disabled},
    {"label_wrapped", _label_wrapped},
    {"label_colored", _label_colored},
    {"rich", _rich},
    {"tooltip", _tooltip},
    {"button", _button},
    {"checkbox", _checkbox},
    {"slider", _slider},
    {"input", _input},
    {"number", _number},
    {"color", _color},
    {"input_secret", _input_secret},
    {"selectable", _selectable},
    {"progress", _progress},
    {"image", _image},
    {"icon_box", _icon_box},
    {"key", _key},
    {"label_right", _label_right},
    {"align_right", _align_right},
    {"label_center", _label_center},
    {"align_center", _align_center},
    {"overlay_text", _overlay_text},
    {"line_height", _line_height},
    {"slot", _slot},
    {"id", _id},
    {"disabled", _disabled},
    {"table", _table},
    {"table_next", _table_next},
    {"tag_members", _tag_members},
    {"combo", _combo},
    {"radial", _radial},
    {"style", _style},
    {"font", _font},
    {"theme", _theme},
    {"theme_size", _theme_size},
    {"hovered", _hovered},
    {"time", _time},
    {"locale", _locale},
    {"item_name", _item_name},
    {"selected_hand", _selected_hand},
    {"widget", _widget},
};
// UI_DRAW_FUNCTIONS also sizes the Lua table, so adding or removing a function means changing the
// constant too. The array has no null end entry and is walked by its length.
static_assert(sizeof(g_draw_fns) / sizeof(g_draw_fns[0]) == UI_DRAW_FUNCTIONS);

// ---- entity methods

int _entity_move(lua_State *L, uint8_t direction) {
    // Arguments start at 2 because a script calls these as entity:take(...), which puts the entity
    // itself at 1.
    int slot = static_cast<int>(luaL_checkinteger(L, 2));
    uint8_t hand = static_cast<uint8_t>(luaL_optinteger(L, 3, ui_widget_selected_hand()));
    uint32_t count = static_cast<uint32_t>(luaL_optinteger(L, 4, 0));
    client_network_t *net = client_network_get();
    // The range is checked before the cast to 16 bits, where 65536 would turn into slot 0. No
    // network or a bad slot gives false and sends nothing.
    bool ok = net && slot >= 0 && slot <= 0xFFFF &&
              client_network_block_entity_move_send(net, direction, static_cast<uint16_t>(slot), hand, count);
    lua_pushboolean(L, ok);
    return 1;
}

int _entity_take(lua_State *L) {
    // Direction 1 moves out of the entity, 0 in _entity_put moves into it; otherwise the two are
    // the same.
    return _entity_move(L, 1);
}
int _entity_put(lua_State *L) {
    return _entity_move(L, 0);
}

int _entity_action(lua_State *L) {
    const char *name = luaL_checkstring(L, 2);
    uint8_t hand = ui_widget_selected_hand();
    char *args = nullptr;
    if (lua_istable(L, 3)) {
        // A numeric "hand" in the table replaces the selected hand. It is only read here, not
        // removed, so it also goes out with the arguments.
        lua_getfield(L, 3, "hand");
        if (lua_type(L, -1) == LUA_TNUMBER) {
            hand = static_cast<uint8_t>(lua_tointeger(L, -1));
        }
        lua_pop(L, 1);
        args = ui_lua_json_from_table_alloc(L, 3);
    }
    // Without a table the argument is an empty string, not "{}".
    std::string argument = args ? args : "";
    mem_free(args);
    // Too long arguments raise a Lua error before anything is sent, while a missing network only
    // returns false.
    if (argument.size() > UI_ENTITY_ARGS_MAX) {
        return luaL_error(L, "entity:action('%s'): args exceed %u bytes", name, UI_ENTITY_ARGS_MAX + 1);
    }
    client_network_t *net = client_network_get();
    lua_pushboolean(L, net && client_network_block_entity_action_send(net, name, argument.c_str(), hand));
    return 1;
}

} // namespace

void ui_draw_module_push(lua_State *L) {
    // Leaves the new table on top of the stack for the caller; the size given is only a
    // reservation.
    lua_createtable(L, 0, static_cast<int>(UI_DRAW_FUNCTIONS));
    for (const luaL_Reg &r : g_draw_fns) {
        lua_pushcfunction(L, r.func);
        lua_setfield(L, -2, r.name);
    }
}

void ui_entity_module_push(lua_State *L) {
    // Leaves a table of three methods on the stack. They find their target through the network
    // session and do not read the entity argument.
    lua_createtable(L, 0, 3);
    lua_pushcfunction(L, _entity_take);
    lua_setfield(L, -2, "take");
    lua_pushcfunction(L, _entity_put);
    lua_setfield(L, -2, "put");
    lua_pushcfunction(L, _entity_action);
    lua_setfield(L, -2, "action");
}

void ui_script_widgets_sweep(uint32_t frame) {
    for (_cached_t &e : g_widget_cache) {
        // An entry goes once it has not been drawn for more than 120 frames: last drawn at 100, it
        // stays at frame 220 and is freed at 221. The unsigned difference stays right when the
        // counter wraps, but a frame older than last_used would look like a huge age, so both have
        // to come from the same counter.
        if (e.widget && frame - e.last_used > 120) {
            _entry_free(e);
        }
    }
}

void ui_script_widgets_free(uint64_t window) {
    for (_cached_t &e : g_widget_cache) {
        // Takes only the entries of this window; the same widget cached for another window stays.
        if (e.widget && e.handle == window) {
            _entry_free(e);
        }
    }
}

void ui_script_widgets_clear(void) {
    for (_cached_t &e : g_widget_cache) {
        // Empties the cache for all windows. The parse counter keeps its value.
        if (e.widget) {
            _entry_free(e);
        }
    }
}

uint32_t ui_script_widgets_count(void) {
    uint32_t n = 0;
    for (const _cached_t &e : g_widget_cache) {
        // Counts used slots, so the result is at most UI_SCRIPT_WIDGETS_MAX.
        n += e.widget ? 1 : 0;
    }
    return n;
}

uint64_t ui_script_widgets_parses(void) {
    // A running total that cache hits leave alone; comparing it before and after a draw shows
    // whether the cache was used.
    return g_widget_parses;
}

void ui_script_modules_hooks_fill(ui_lua_hooks_t *hooks) {
    // Null is ignored. Only the four hooks below are written, so the caller has to set up the rest
    // of the record itself.
    if (!hooks) {
        return;
    }
    hooks->draw_module_push = ui_draw_module_push;
    hooks->entity_push = ui_entity_module_push;
    hooks->widget_cache_sweep = ui_script_widgets_sweep;
    hooks->widget_cache_free = ui_script_widgets_free;
}
