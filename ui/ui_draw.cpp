/*
 * Builds the UI's immediate-mode drawing calls on Dear ImGui, adding rows, columns and wrapping
 * grids, theme tokens, counted style and font stacks and boxes that size themselves. A call that
 * takes a place in the layout runs _step first, which positions it after the previous item and
 * uses up a pending alignment; shapes drawn at given coordinates bypass it. The state is plain
 * globals without locks, so calls belong on the thread building the ImGui frame, and begins and
 * pushes are closed in reverse order. ui_draw_mark and ui_draw_unwind restore the layout, style
 * and font depths after a failed caller.
 */
#include "ui/ui_draw.h"

#include "client/imgui_layer.h"
#include "console/assets.h"
#include "engine/rich_text.h"
#include "ui/rich_text.h"
#include "ui/ui.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// A column needs no placement of its own, since ImGui already starts each item on a new line; a
// row and a grid call SameLine from _step to stay on the current one.
enum : uint32_t { LAYOUT_COLUMN = 0, LAYOUT_ROW = 1, LAYOUT_GRID = 2 };

// One open layout level. items counts what was placed so far, so the first item is never joined to
// something before the layout; column counts the items on the current grid line; right_edge is in
// screen coordinates, to be compared with item rectangles.
struct _layout_t {
    uint32_t kind;
    uint32_t column_limit; // grid: items per line, 0xFFFFFFFF for no limit
    int32_t items;
    uint32_t column;
    float right_edge;
};

_layout_t g_layout[UI_LAYOUT_DEPTH_MAX];
int32_t g_layout_depth = 0;
// Begins past the deepest level: their ends only lower this count, so ends still match begins.
int32_t g_layout_overflow = 0;
// Width of the item to be aligned, set by ui_align_right or ui_align_center and used up by the
// next _step. A negative value means that nothing is pending, which is why both setters raise
// negative widths to 0.
float g_align_right_width = -1.0f;
uint8_t g_align_center = 0;
// Set by each _step, so the first overlay text after a new item reads that item's rectangle into
// g_overlay_p0 and g_overlay_p1, and further overlay texts reuse it.
uint8_t g_overlay_anchor_dirty = 1;
ImVec2 g_overlay_p0, g_overlay_p1;

// What each push really did in ImGui, so ui_style_pop knows which ImGui stack to pop.
// STYLE_NOTHING stands for a push that was skipped, such as one with an unknown token, and keeps
// pushes and pops matched.
enum : uint32_t { STYLE_NOTHING = 0, STYLE_COLOR = 1, STYLE_VAR = 2 };
uint32_t g_style_stack[UI_STYLE_DEPTH_MAX];
int32_t g_style_depth = 0;

constexpr int32_t FONT_DEPTH_MAX = 32;
// The window font scale in force before each push, put back by ui_font_pop. Pushes past
// FONT_DEPTH_MAX still push the font but their earlier scale is not stored.
float g_font_scale_stack[FONT_DEPTH_MAX];
int32_t g_font_depth = 0;

// Column count of the open table and the number of cells started in it. There is one pair for all
// tables, and a zero count means that no table is open.
uint32_t g_table_columns = 0;
uint32_t g_table_cell = 0;

// Boxes that grow to fit: the ids of the open boxes and which axes follow the content.
struct _box_t {
    // Also the key of the measured width in the parent window's state storage; the height is kept
    // under id + 1.
    ImGuiID id;
    bool auto_w, auto_h;
};
_box_t g_boxes[UI_LAYOUT_DEPTH_MAX];
int32_t g_box_depth = 0;

// Pending value of the number field being edited (the field applies it only when left).
ImGuiID g_number_id = 0;
// The value typed so far, shown again on the next frame in place of the caller's value. One slot
// is enough because ImGui has one active item at a time.
double g_number_value = 0.0;

// Ties a theme token to the ImGui colour slot it sets. The same table serves ui_theme_apply, which
// writes the slots permanently, and ui_style_color_push, which changes one until it is popped.
struct _color_token_t {
    const char *name;
    ImGuiCol col;
};

// ImGui 1.86 names the tab colours Tab, TabHovered, TabActive, TabUnfocused and TabUnfocusedActive.
const _color_token_t k_color_tokens[40] = {
    {"text", ImGuiCol_Text},
    {"text_disabled", ImGuiCol_TextDisabled},
    {"window_bg", ImGuiCol_WindowBg},
    {"child_bg", ImGuiCol_ChildBg},
    {"popup_bg", ImGuiCol_PopupBg},
    {"border", ImGuiCol_Border},
    {"frame_bg", ImGuiCol_FrameBg},
    {"frame_bg_hovered", ImGuiCol_FrameBgHovered},
    {"frame_bg_active", ImGuiCol_FrameBgActive},
    {"title_bg", ImGuiCol_TitleBg},
    {"title_bg_active", ImGuiCol_TitleBgActive},
    {"title_bg_collapsed", ImGuiCol_TitleBgCollapsed},
    {"scrollbar_bg", ImGuiCol_ScrollbarBg},
    {"scrollbar_grab", ImGuiCol_ScrollbarGrab},
    {"scrollbar_grab_hovered", ImGuiCol_ScrollbarGrabHovered},
    {"scrollbar_grab_active", ImGuiCol_ScrollbarGrabActive},
    {"check_mark", ImGuiCol_CheckMark},
    {"slider_grab", ImGuiCol_SliderGrab},
    {"slider_grab_active", ImGuiCol_SliderGrabActive},
    {"button", ImGuiCol_Button},
    {"button_hovered", ImGuiCol_ButtonHovered},
    {"button_active", ImGuiCol_ButtonActive},
    {"header", ImGuiCol_Header},
    {"header_hovered", ImGuiCol_HeaderHovered},
    {"header_active", ImGuiCol_HeaderActive},
    {"separator", ImGuiCol_Separator},
    {"separator_hovered", ImGuiCol_SeparatorHovered},
    {"separator_active", ImGuiCol_SeparatorActive},
    {"resize_grip", ImGuiCol_ResizeGrip},
    {"resize_grip_hovered", ImGuiCol_ResizeGripHovered},
    {"resize_grip_active", ImGuiCol_ResizeGripActive},
    {"tab", ImGuiCol_Tab},
    {"tab_hovered", ImGuiCol_TabHovered},
    {"tab_selected", ImGuiCol_TabActive},
    {"tab_dimmed", ImGuiCol_TabUnfocused},
    {"tab_dimmed_selected", ImGuiCol_TabUnfocusedActive},
    {"progress", ImGuiCol_PlotHistogram},
    {"text_selected_bg", ImGuiCol_TextSelectedBg},
    {"drag_drop_target", ImGuiCol_DragDropTarget},
    {"modal_dim", ImGuiCol_ModalWindowDimBg},
};

enum : uint8_t { COMP_SCALAR = 0, COMP_X = 1, COMP_Y = 2 };

// Ties a size token to one number of the ImGui style. var is what PushStyleVar takes; scalar or
// vector points to the same field for direct access. COMP_SCALAR rows have only scalar set and
// COMP_X and COMP_Y rows only vector, so component must be checked before either pointer is used.
struct _size_token_t {
    const char *name;
    ImGuiStyleVar var;
    uint8_t component;
    float ImGuiStyle::*scalar;
    ImVec2 ImGuiStyle::*vector;
};

// Order matters to ui_theme_apply, which walks the rows from first to last. A bare name such as
// window_padding sets the same x as window_padding_x, so with 8 for the first and 12 for the
// second the x padding ends as 12.
const _size_token_t k_size_tokens[26] = {
    {"alpha", ImGuiStyleVar_Alpha, COMP_SCALAR, &ImGuiStyle::Alpha, nullptr},
    {"window_rounding", ImGuiStyleVar_WindowRounding, COMP_SCALAR, &ImGuiStyle::WindowRounding, nullptr},
    {"window_border", ImGuiStyleVar_WindowBorderSize, COMP_SCALAR, &ImGuiStyle::WindowBorderSize, nullptr},
    {"child_rounding", ImGuiStyleVar_ChildRounding, COMP_SCALAR, &ImGuiStyle::ChildRounding, nullptr},
    {"child_border", ImGuiStyleVar_ChildBorderSize, COMP_SCALAR, &ImGuiStyle::ChildBorderSize, nullptr},
    {"popup_rounding", ImGuiStyleVar_PopupRounding, COMP_SCALAR, &ImGuiStyle::PopupRounding, nullptr},
    {"frame_rounding", ImGuiStyleVar_FrameRounding, COMP_SCALAR, &ImGuiStyle::FrameRounding, nullptr},
    {"frame_border", ImGuiStyleVar_FrameBorderSize, COMP_SCALAR, &ImGuiStyle::FrameBorderSize, nullptr},
    {"indent", ImGuiStyleVar_IndentSpacing, COMP_SCALAR, &ImGuiStyle::IndentSpacing, nullptr},
    {"scrollbar_size", ImGuiStyleVar_ScrollbarSize, COMP_SCALAR, &ImGuiStyle::ScrollbarSize, nullptr},
    {"scrollbar_rounding", ImGuiStyleVar_ScrollbarRounding, COMP_SCALAR, &ImGuiStyle::ScrollbarRounding, nullptr},
    {"grab_size", ImGuiStyleVar_GrabMinSize, COMP_SCALAR, &ImGuiStyle::GrabMinSize, nullptr},
    {"grab_rounding", ImGuiStyleVar_GrabRounding, COMP_SCALAR, &ImGuiStyle::GrabRounding, nullptr},
    {"tab_rounding", ImGuiStyleVar_TabRounding, COMP_SCALAR, &ImGuiStyle::TabRounding, nullptr},
    {"window_padding", ImGuiStyleVar_WindowPadding, COMP_X, nullptr, &ImGuiStyle::WindowPadding},
    {"window_padding_x", ImGuiStyleVar_WindowPadding, COMP_X, nullptr, &ImGuiStyle::WindowPadding},
    {"window_padding_y", ImGuiStyleVar_WindowPadding, COMP_Y, nullptr, &ImGuiStyle::WindowPadding},
    {"frame_padding", ImGuiStyleVar_FramePadding, COMP_X, nullptr, &ImGuiStyle::FramePadding},
    {"frame_padding_x", ImGuiStyleVar_FramePadding, COMP_X, nullptr, &ImGuiStyle::FramePadding},
    {"frame_padding_y", ImGuiStyleVar_FramePadding, COMP_Y, nullptr, &ImGuiStyle::FramePadding},
    {"item_spacing", ImGuiStyleVar_ItemSpacing, COMP_X, nullptr, &ImGuiStyle::ItemSpacing},
    {"item_spacing_x", ImGuiStyleVar_ItemSpacing, COMP_X, nullptr, &ImGuiStyle::ItemSpacing},
    {"item_spacing_y", ImGuiStyleVar_ItemSpacing, COMP_Y, nullptr, &ImGuiStyle::ItemSpacing},
    {"cell_padding", ImGuiStyleVar_CellPadding, COMP_X, nullptr, &ImGuiStyle::CellPadding},
    {"cell_padding_x", ImGuiStyleVar_CellPadding, COMP_X, nullptr, &ImGuiStyle::CellPadding},
    {"cell_padding_y", ImGuiStyleVar_CellPadding, COMP_Y, nullptr, &ImGuiStyle::CellPadding},
};

const _color_token_t *_color_token(const char *name) {
    if (!name) {
        return nullptr;
    }
    for (const _color_token_t &t : k_color_tokens) {
        if (strcmp(t.name, name) == 0) {
            return &t;
        }
    }
    return nullptr;
}

const _size_token_t *_size_token(const char *name) {
    if (!name) {
        return nullptr;
    }
    for (const _size_token_t &t : k_size_tokens) {
        if (strcmp(t.name, name) == 0) {
            return &t;
        }
    }
    return nullptr;
}

const char *_text(const char *text) {
    return text ? text : "";
}

// Counts the push even when the stack is full and its kind cannot be stored. The depth then still
// falls by one for each pop, and ui_style_pop touches ImGui only once it is back within the stored
// range.
void _style_record(uint32_t kind) {
    if (g_style_depth < UI_STYLE_DEPTH_MAX) {
        g_style_stack[g_style_depth] = kind;
    }
    ++g_style_depth;
}

// A push beyond the recorded depth is not made at all, so that the matching pop (which cannot know what it
// was) stays harmless.
bool _style_room() {
    return g_style_depth < UI_STYLE_DEPTH_MAX;
}

// The layout step every stepped entry takes before it draws.
void _step() {
    g_overlay_anchor_dirty = 1;
    if (g_layout_depth > 0) {
        // Only the innermost layout places the item. A nested layout is itself one item of its
        // parent, because _layout_begin runs _step before it opens the group.
        _layout_t &top = g_layout[g_layout_depth - 1];
        if (top.kind == LAYOUT_ROW) {
            if (top.items > 0) {
                ImGui::SameLine();
            }
            ++top.column;
        } else if (top.kind == LAYOUT_GRID && top.items > 0) {
            // The width of the coming item is not known yet, so a grid assumes it is as wide as
            // the last one. With a right edge of 400, spacing 8 and a last item 100 wide ending at
            // 250, the next would end at 358 and stays on the line; after it, 358 + 8 + 100 = 466
            // does not fit and a new line starts.
            ImVec2 last_max = ImGui::GetItemRectMax();
            float last_width = ImGui::GetItemRectSize().x;
            float spacing = ImGui::GetStyle().ItemSpacing.x;
            // column already includes the last item, so with a limit of 3 the line is continued at
            // counts 1 and 2 and broken at 3.
            if (top.column < top.column_limit && top.right_edge >= last_max.x + spacing + last_width) {
                ImGui::SameLine();
                ++top.column;
            } else {
                // The item about to be drawn is the first on its line, hence 1 and not 0.
                top.column = 1;
            }
        } else {
            ++top.column;
        }
        ++top.items;
    }
    // Runs after SameLine, so the space left is measured from the item's real starting point. With
    // 300 free and a width of 100, right alignment shifts by 200 and centring by 100; an item
    // wider than the space stays where it is.
    if (g_align_right_width >= 0.0f) {
        float offset = ImGui::GetContentRegionAvail().x - g_align_right_width;
        if (g_align_center) {
            offset *= 0.5f;
        }
        if (offset > 0.0f) {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
        }
        // Alignment holds for one item only; without the reset every later item would be shifted
        // too.
        g_align_right_width = -1.0f;
        g_align_center = 0;
    }
}

// Tells whether the current window takes its width from its content: either ImGui resizes it
// itself, or it is the innermost box opened by ui_box_begin with an automatic width. The id
// comparison rules out another child window opened inside that box.
bool _window_auto_resizes() {
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    if (!window) {
        return false;
    }
    if (window->Flags & ImGuiWindowFlags_AlwaysAutoResize) {
        return true;
    }
    return g_box_depth > 0 && g_boxes[g_box_depth - 1].id == window->ChildId && g_boxes[g_box_depth - 1].auto_w;
}

// Opens a layout as an ImGui group. The group becomes a single item when it ends, so the parent's
// next _step sees the rectangle of the whole nested layout and not that of its last element.
void _layout_begin(uint32_t kind, uint32_t column_limit) {
    _step();
    ImGui::BeginGroup();
    float x = ImGui::GetCursorScreenPos().x;
    float avail = ImGui::GetContentRegionAvail().x;
    if (g_layout_depth < UI_LAYOUT_DEPTH_MAX) {
        _layout_t &entry = g_layout[g_layout_depth];
        entry.kind = kind;
        entry.column_limit = column_limit;
        entry.items = 0;
        entry.column = 0;
        // Available width plus the cursor's screen x gives the edge in the coordinates of
        // GetItemRectMax. In a window that follows its content the available width comes from what
        // was drawn before, and wrapping at it would keep the window narrow; FLT_MAX leaves only
        // the column limit to break lines.
        entry.right_edge = (kind == LAYOUT_GRID && _window_auto_resizes()) ? FLT_MAX : avail + x;
        ++g_layout_depth;
    } else {
        ++g_layout_overflow;
    }
}

// Levels past the maximum were opened last, so they are closed first. EndGroup is called in each
// case because _layout_begin opens a group even when the level was not stored.
void _layout_end() {
    if (g_layout_overflow > 0) {
        --g_layout_overflow;
    } else if (g_layout_depth > 0) {
        --g_layout_depth;
    }
    ImGui::EndGroup();
}

// ImGui keeps text buffer sizes as int, so a larger capacity is cut to INT_MAX instead of turning
// negative.
int _capacity(uint64_t capacity) {
    return capacity > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(capacity);
}

// Null for a null or empty key, or when either lookup yields nothing. ui_image then reserves the
// space with a blank item, while ui_draw_image draws nothing.
void *_texture(const char *key) {
    if (!key || !key[0]) {
        return nullptr;
    }
    const char *interned = assets_texture_key_intern(key);
    return interned ? ui_texture_get(interned, nullptr) : nullptr;
}

// Lives on the stack of ui_input_line. That is long enough because ImGui runs the callback inside
// the InputText call.
struct _line_callbacks_t {
    ui_history_fn history;
    ui_completion_fn completion;
    void *user;
};

// Called by ImGui on Tab for completion and on the arrow keys for history. The caller's function
// fills out and returns true to have the whole line replaced; false leaves the typed text alone.
int _line_callback(ImGuiInputTextCallbackData *data) {
    const _line_callbacks_t *cb = static_cast<const _line_callbacks_t *>(data->UserData);
    char out[UI_INPUT_LINE_MAX]; // a recalled or completed line as long as the longest a field takes
    memset(out, 0, sizeof(out));
    bool replace = false;
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCompletion && cb->completion) {
        replace = cb->completion(cb->user, data->Buf, out, sizeof(out));
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackHistory && cb->history) {
        // -1 asks for an older line and 1 for a newer one, by the Up and Down keys.
        int32_t direction = data->EventKey == ImGuiKey_UpArrow ? -1 : 1;
        replace = cb->history(cb->user, direction, out, sizeof(out));
    }
    if (replace) {
        out[sizeof(out) - 1] = '\0';
        // Edits go through DeleteChars and InsertChars so that ImGui's text length and dirty flag
        // stay right. The cursor then moves to the end with an empty selection, ready for more
        // typing.
        data->DeleteChars(0, data->BufTextLen);
        data->InsertChars(0, out);
        data->CursorPos = data->BufTextLen;
        data->SelectionStart = data->SelectionEnd = data->CursorPos;
    }
    return 0;
}

} // namespace

// ---- colours

uint32_t ui_rgba_to_col32(uint32_t rgba) {
    // Colours in this API are 0xRRGGBBAA, while ImGui's default packing has red in the lowest
    // byte. The four bytes are reversed: 0x11223344 becomes 0x44332211.
    return ((rgba >> 24) & 0xFF) | (((rgba >> 16) & 0xFF) << 8) | (((rgba >> 8) & 0xFF) << 16) | ((rgba & 0xFF) << 24);
}

uint32_t ui_col32_to_rgba(uint32_t col32) {
    return ui_rgba_to_col32(col32); // reversing the bytes is its own inverse
}

// Counts stored levels only and stops at UI_LAYOUT_DEPTH_MAX. ui_draw_mark adds the overflow
// count, so the two can differ in deep nesting.
int32_t ui_layout_depth(void) {
    return g_layout_depth;
}

// Includes pushes that changed nothing and those past the stored range, since each of them still
// needs its ui_style_pop.
int32_t ui_style_depth(void) {
    return g_style_depth;
}

int32_t ui_font_depth(void) {
    return g_font_depth;
}

// ---- layout

void ui_row_begin(void) {
    _layout_begin(LAYOUT_ROW, 0);
}

void ui_row_end(void) {
    _layout_end();
}

void ui_column_begin(void) {
    _layout_begin(LAYOUT_COLUMN, 0);
}

void ui_column_end(void) {
    _layout_end();
}

// Zero or a negative number gives a grid limited by width alone.
void ui_grid_begin(int32_t columns) {
    _layout_begin(LAYOUT_GRID, columns <= 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(columns));
}

void ui_grid_end(void) {
    _layout_end();
}

void ui_same_line(void) {
    ImGui::SameLine();
}

// Takes the layout step for something the caller draws itself, so that it is placed and counted
// like a built-in item.
void ui_item_begin(void) {
    _step();
}

void ui_spacer(float height) {
    _step();
    ImGui::Dummy(ImVec2(1.0f, height <= 0.0f ? 8.0f : height));
}

void ui_separator(void) {
    _step();
    ImGui::Separator();
}

void ui_width(float width) {
    // ImGui reads a negative width as a distance from the right edge, so -FLT_MIN fills the line.
    // It applies to the next item only.
    ImGui::SetNextItemWidth(width <= 0.0f ? -FLT_MIN : width);
}

float ui_avail_width(void) {
    return ImGui::GetContentRegionAvail().x;
}

float ui_avail_height(void) {
    return ImGui::GetContentRegionAvail().y;
}

// The result says whether the content is visible. ui_scroll_end must follow even when it is false,
// because ImGui requires EndChild after every BeginChild.
bool ui_scroll_begin(const char *id, float w, float h) {
    _step();
    return ImGui::BeginChild(id ? id : "##scroll", ImVec2(w, h));
}

bool ui_scroll_begin_padded(const char *id, float w, float h, float padding) {
    _step();
    if (padding <= 0.0f) {
        return ImGui::BeginChild(id ? id : "##scroll", ImVec2(w, h));
    }
    // A child without a border ignores WindowPadding unless AlwaysUseWindowPadding is set. The
    // window takes its padding while it begins, so the style is popped at once and children opened
    // inside do not inherit it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(padding, padding));
    bool visible =
        ImGui::BeginChild(id ? id : "##scroll", ImVec2(w, h), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleVar();
    return visible;
}

void ui_scroll_end(void) {
    ImGui::EndChild();
}

// Unlike a scroll area, a tab bar is ended only when this returned true; the same holds for
// ui_tab_begin and ui_tab_end.
bool ui_tabs_begin(const char *id) {
    _step();
    // Tabs keep their whole labels; a bar too narrow for them scrolls instead of shortening every label.
    return ImGui::BeginTabBar(id ? id : "##tabs", ImGuiTabBarFlags_FittingPolicyScroll);
}

void ui_tabs_end(void) {
    ImGui::EndTabBar();
}

bool ui_tab_begin(const char *label) {
    return ImGui::BeginTabItem(label ? label : "?");
}

void ui_tab_end(void) {
    ImGui::EndTabItem();
}

// A positive width fixes a column; a missing or non-positive one lets it share the remaining
// space. With widths of 80 and 0, the first column takes 80 and the second the rest. No cell is
// current until ui_table_next is called.
bool ui_table_begin(const char *id, const float *widths, uint32_t count) {
    _step();
    if (count == 0) {
        return false;
    }
    if (!ImGui::BeginTable(id ? id : "##table", static_cast<int>(count),
                           ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoPadOuterX, ImVec2(0.0f, 0.0f))) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        bool fixed = widths && widths[i] > 0.0f;
        ImGui::TableSetupColumn("", fixed ? ImGuiTableColumnFlags_WidthFixed : ImGuiTableColumnFlags_WidthStretch,
                                fixed ? widths[i] : 0.0f);
    }
    // Set only after BeginTable succeeded, because ui_table_next and ui_table_end take a nonzero
    // count as proof that a table is open.
    g_table_columns = count;
    g_table_cell = 0;
    return true;
}

// Moves to the next cell in reading order and is called before each cell's content. With 3
// columns, cells 0, 1 and 2 fill the first row, and cell 3 gives column 0 again and starts a new
// one.
void ui_table_next(void) {
    if (g_table_columns == 0) {
        return;
    }
    uint32_t column = g_table_cell % g_table_columns;
    if (column == 0) {
        ImGui::TableNextRow();
    }
    ImGui::TableSetColumnIndex(static_cast<int>(column));
    ++g_table_cell;
}

void ui_table_end(void) {
    // The count is read before it is cleared, so EndTable runs only for a table that was opened;
    // ImGui does not allow it after a failed BeginTable.
    bool open = g_table_columns != 0;
    g_table_columns = 0;
    g_table_cell = 0;
    if (open) {
        ImGui::EndTable();
    }
}

void ui_cursor_shift(float dx, float dy) {
    ImVec2 p = ImGui::GetCursorPos();
    ImGui::SetCursorPos(ImVec2(p.x + dx, p.y + dy));
}

// ---- text

void ui_label(const char *text) {
    _step();
    ImGui::TextUnformatted(_text(text));
}

void ui_label_disabled(const char *text) {
    _step();
    // The text is passed as an argument and not as the format, so a percent sign in it is shown as
    // it is.
    ImGui::TextDisabled("%s", _text(text));
}

void ui_label_wrapped(const char *text) {
    _step();
    ImGui::TextWrapped("%s", _text(text));
}

void ui_label_colored(const char *text, uint32_t rgba) {
    _step();
    ImGui::PushStyleColor(ImGuiCol_Text, ui_rgba_to_col32(rgba));
    ImGui::TextUnformatted(_text(text));
    ImGui::PopStyleColor();
}

void ui_rich_text(const char *text) {
    _step();
    rich_text_render(_text(text), ImGui::GetColorU32(ImGuiCol_Text));
}

// Refers to the item drawn just before, so it must follow that item directly. It takes no layout
// step.
void ui_tooltip(const char *text) {
    if (text && text[0] && ImGui::IsItemHovered()) {
        ImGui::SetTooltip("%s", text);
    }
}

void ui_label_right(const char *text, bool disabled) {
    _step();
    const char *t = _text(text);
    float offset = ImGui::GetContentRegionAvail().x - ImGui::CalcTextSize(t).x;
    if (offset > 0.0f) {
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + offset);
    }
    if (disabled) {
        ImGui::TextDisabled("%s", t);
    } else {
        ImGui::TextUnformatted(t);
    }
}

// Both texts go straight to the draw list, which does not move the cursor; the Dummy of the same
// size then claims the space. The shadow is drawn first so that the text covers it.
void ui_label_shadow(const char *text) {
    _step();
    const char *t = _text(text);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 size = ImGui::CalcTextSize(t);
    ImU32 colour = ImGui::GetColorU32(ImGuiCol_Text);
    uint32_t alpha = (colour >> IM_COL32_A_SHIFT) & 0xFF;
    ImDrawList *dl = ImGui::GetWindowDrawList();
    // The shadow fades with the text: a text alpha of 255 gives 200, and 128 gives 100.
    dl->AddText(ImVec2(p.x + 1.0f, p.y + 1.0f), IM_COL32(0, 0, 0, alpha * 200 / 255), t);
    dl->AddText(p, colour, t);
    ImGui::Dummy(size);
}

void ui_label_center(const char *text, bool disabled) {
    const char *t = _text(text);
    // Must come before _step, which applies the centring and clears it again.
    ui_align_center(ImGui::CalcTextSize(t).x);
    _step();
    if (disabled) {
        ImGui::TextDisabled("%s", t);
    } else {
        ImGui::TextUnformatted(t);
    }
}

void ui_field_label(const char *text) {
    _step();
    ImGui::TextUnformatted(_text(text));
    ImGui::SetNextItemWidth(-FLT_MIN);
}

void ui_separator_text(const char *text) {
    _step();
    // A caption followed by a line to the right edge, centred on the text's height.
    const char *t = _text(text);
    // Position and free width are read before the caption is drawn, because drawing it moves the
    // cursor to the next line. At x 10 with 300 free, a caption 50 wide and spacing 8, the line
    // runs from 68 to 310; without a caption it starts at 10.
    ImVec2 p = ImGui::GetCursorScreenPos();
    float avail = ImGui::GetContentRegionAvail().x;
    ImVec2 size = ImGui::CalcTextSize(t);
    ImGui::TextUnformatted(t);
    float spacing = ImGui::GetStyle().ItemSpacing.x;
    float x0 = p.x + size.x + (size.x > 0.0f ? spacing : 0.0f);
    float x1 = p.x + avail;
    if (x1 > x0) {
        float y = p.y + size.y * 0.5f;
        ImGui::GetWindowDrawList()->AddLine(ImVec2(x0, y), ImVec2(x1, y), ImGui::GetColorU32(ImGuiCol_Separator), 1.0f);
    }
}

// Draws over the last item without taking layout space. dx is measured inwards from the left edge,
// or from the right edge when right is set, where the text ends dx before it.
void ui_overlay_text(float dx, float dy, const char *text, bool right) {
    if (g_overlay_anchor_dirty) {
        g_overlay_p0 = ImGui::GetItemRectMin();
        g_overlay_p1 = ImGui::GetItemRectMax();
        g_overlay_anchor_dirty = 0;
    }
    const char *t = _text(text);
    char plain[512];
    // Only the width is taken from the stripped copy, since markup would be measured as visible
    // letters; the original text is what gets drawn.
    rich_text_strip(t, plain, sizeof(plain));
    float width = ImGui::CalcTextSize(plain).x;
    rich_text_pos_t at;
    at.y = g_overlay_p0.y + dy;
    at.x = right ? g_overlay_p1.x - dx - width : g_overlay_p0.x + dx;
    rich_text_draw_at(at, t, ImGui::GetColorU32(ImGuiCol_Text));
}

float ui_line_height(void) {
    return ImGui::GetTextLineHeight();
}

float ui_frame_height(void) {
    return ImGui::GetFrameHeight();
}

void ui_clipboard_set(const char *text) {
    ImGui::SetClipboardText(_text(text));
}

// ---- buttons and fields

void ui_button_padding_push(void) {
    // Starts from the current padding, so a theme that sets only one of the two button sizes
    // leaves the other unchanged. The push is not recorded in g_style_stack and must be closed
    // with ui_button_padding_pop, not ui_style_pop.
    ImVec2 padding = ImGui::GetStyle().FramePadding;
    double value = 0.0;
    if (ui_theme_size_get("button_padding_x", &value)) {
        padding.x = static_cast<float>(value);
    }
    if (ui_theme_size_get("button_padding_y", &value)) {
        padding.y = static_cast<float>(value);
    }
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
}

void ui_button_padding_pop(void) {
    ImGui::PopStyleVar();
}

bool ui_button(const char *label) {
    _step();
    ui_button_padding_push();
    bool clicked = ImGui::Button(label ? label : "?");
    ui_button_padding_pop();
    return clicked;
}

bool ui_button_sized(const char *label, float w, float h) {
    _step();
    ui_button_padding_push();
    bool clicked = ImGui::Button(label ? label : "?", ImVec2(w, h));
    ui_button_padding_pop();
    return clicked;
}

bool ui_checkbox(const char *label, bool *value) {
    _step();
    // ImGui works on a copy, which lets a null value still draw an unchecked box.
    bool copy = value ? *value : false;
    bool toggled = ImGui::Checkbox(label ? label : "##cb", &copy);
    if (value && copy != *value) {
        *value = copy;
    }
    return toggled;
}

// ImGui slides a float, so the value is narrowed for display and written back only on a change; an
// untouched double keeps its full precision. A null value shows 0 and still reports changes.
bool ui_slider_fmt(const char *label, double *value, double min, double max, const char *format) {
    _step();
    float v = value ? static_cast<float>(*value) : 0.0f;
    bool changed = ImGui::SliderFloat(label ? label : "##sl", &v, static_cast<float>(min), static_cast<float>(max),
                                      format && format[0] ? format : "%.3f");
    if (changed && value) {
        *value = static_cast<double>(v);
    }
    return changed;
}

bool ui_slider(const char *label, double *value, double min, double max) {
    return ui_slider_fmt(label, value, min, max, nullptr);
}

// True on the one frame in which the last item was let go after a change. Call it right after the
// slider, before another item is drawn.
bool ui_slider_released(void) {
    return ImGui::IsItemDeactivatedAfterEdit();
}

// buf follows the typing, but the result is true only once, when the field is left after an edit.
// For a reaction to each keystroke, call ui_input_edited directly afterwards.
bool ui_input_text(const char *id, char *buf, uint64_t capacity) {
    _step();
    if (!buf || capacity == 0) {
        return false;
    }
    ImGui::InputText(id ? id : "##in", buf, static_cast<size_t>(_capacity(capacity)));
    return ImGui::IsItemDeactivatedAfterEdit();
}

bool ui_input_text_hint(const char *id, const char *hint, char *buf, uint64_t capacity) {
    _step();
    if (!buf || capacity == 0) {
        return false;
    }
    ImGui::InputTextWithHint(id ? id : "##in", _text(hint), buf, static_cast<size_t>(_capacity(capacity)));
    return ImGui::IsItemDeactivatedAfterEdit();
}

// Only the display is masked; buf receives the plain text.
bool ui_input_secret(const char *id, char *buf, uint64_t capacity) {
    _step();
    if (!buf || capacity == 0) {
        return false;
    }
    ImGui::InputText(id ? id : "##pw", buf, static_cast<size_t>(_capacity(capacity)), ImGuiInputTextFlags_Password);
    return ImGui::IsItemDeactivatedAfterEdit();
}

bool ui_selectable(const char *label, bool selected, float w, float h) {
    _step();
    return ImGui::Selectable(label ? label : "##sel", selected, 0, ImVec2(w, h));
}

bool ui_input_edited(void) {
    return ImGui::IsItemEdited();
}

// Edits a number without touching the caller's value until the field is left. With *value at 5,
// typing 12 puts 1 and then 12 into g_number_value while *value stays 5; on leaving, *value
// becomes 12 and the result is true.
bool ui_input_number(const char *label, double *value) {
    _step();
    const char *l = label ? label : "##num";
    ImGuiID id = ImGui::GetID(l);
    double v = g_number_id == id ? g_number_value : (value ? *value : 0.0);
    // Zero steps leave out the plus and minus buttons, so the item tested below is the text field
    // itself.
    ImGui::InputDouble(l, &v, 0.0, 0.0, "%.6f");
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        if (g_number_id == id) {
            g_number_id = 0;
        }
        if (value) {
            *value = v;
        }
        return true;
    }
    // Keeps the typed number for the next frame, which would otherwise start again from *value.
    // Leaving without an edit takes the other branch and drops it.
    if (ImGui::IsItemActive()) {
        g_number_id = id;
        g_number_value = v;
    } else if (g_number_id == id) {
        g_number_id = 0;
    }
    return false;
}

bool ui_drag_number(const char *label, double *value, double speed, const char *format) {
    _step();
    float v = value ? static_cast<float>(*value) : 0.0f;
    // Equal limits of 0 mean no limits to ImGui, so the number can be dragged without bounds.
    bool changed = ImGui::DragFloat(label ? label : "##dr", &v, speed <= 0.0 ? 0.1f : static_cast<float>(speed), 0.0f,
                                    0.0f, format && format[0] ? format : "%.3f");
    if (changed && value) {
        *value = static_cast<double>(v);
    }
    return changed;
}

// True while the list is open; draw the items and call ui_combo_end only then. The items take no
// layout step, since they stack inside ImGui's own popup.
bool ui_combo_begin(const char *id, const char *preview) {
    _step();
    return ImGui::BeginCombo(id ? id : "##combo", _text(preview));
}

bool ui_combo_item(const char *label, bool selected) {
    return ImGui::Selectable(label ? label : "?", selected);
}

void ui_combo_end(void) {
    ImGui::EndCombo();
}

bool ui_color_picker(const char *label, uint8_t rgba[4]) {
    _step();
    if (!rgba) {
        return false;
    }
    float c[4];
    for (int i = 0; i < 4; ++i) {
        c[i] = static_cast<float>(rgba[i]) / 255.0f;
    }
    bool changed = ImGui::ColorEdit4(label ? label : "##col", c);
    if (changed) {
        for (int i = 0; i < 4; ++i) {
            // Typed values can lie outside 0 to 1, so they are clamped before the cast to a byte.
            // Adding 0.5 rounds to the nearest: 0.5 gives 128, and a byte that came back as 127.99
            // is not cut to 127.
            float v = c[i] < 0.0f ? 0.0f : (c[i] > 1.0f ? 1.0f : c[i]);
            rgba[i] = static_cast<uint8_t>(v * 255.0f + 0.5f);
        }
    }
    return changed;
}

// A width of 0 or less fills the line and such a height takes ImGui's default. A null overlay
// makes ImGui print the percentage.
void ui_progress(float fraction, const char *overlay, float w, float h) {
    _step();
    float f = fraction < 0.0f ? 0.0f : (fraction > 1.0f ? 1.0f : fraction);
    ImGui::ProgressBar(f, ImVec2(w <= 0.0f ? -FLT_MIN : w, h <= 0.0f ? 0.0f : h), overlay);
}

// True when Enter is pressed, not when the field merely loses focus. Completion and history keys
// are requested from ImGui only when the caller gave a function for them.
bool ui_input_line(const char *id, char *buf, uint64_t capacity, bool *focus, ui_history_fn history,
                   ui_completion_fn completion, void *user) {
    _step();
    if (!buf || capacity == 0) {
        return false;
    }
    if (focus && *focus) {
        // Gives the focus to the next item, so it has to stand before InputText. The flag is
        // cleared to make it a single request; left set, it would take the focus back each frame.
        ImGui::SetKeyboardFocusHere();
        *focus = false;
    }
    _line_callbacks_t callbacks{history, completion, user};
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (completion) {
        flags |= ImGuiInputTextFlags_CallbackCompletion;
    }
    if (history) {
        flags |= ImGuiInputTextFlags_CallbackHistory;
    }
    return ImGui::InputText(id ? id : "##line", buf, static_cast<size_t>(_capacity(capacity)), flags, _line_callback,
                            &callbacks);
}

// ---- images

bool ui_image(const char *texture, float w, float h) {
    _step();
    ImVec2 size(w <= 0.0f ? 32.0f : w, h <= 0.0f ? 32.0f : h);
    void *id = _texture(texture);
    if (!id) {
        // A blank item of the same size keeps the layout from jumping when the texture becomes
        // available.
        ImGui::Dummy(size);
        return false;
    }
    ImGui::Image(reinterpret_cast<ImTextureID>(id), size, ImVec2(0, 0), ImVec2(1, 1));
    return true;
}

// Coordinates are screen positions, as for the shapes. A colour of 0 means no tint, so the image
// is drawn in full and not invisible.
void ui_draw_image(const char *texture, float x0, float y0, float x1, float y1, uint32_t rgba) {
    void *id = _texture(texture);
    if (!id) {
        return;
    }
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(id), ImVec2(x0, y0), ImVec2(x1, y1),
                                         ImVec2(0, 0), ImVec2(1, 1),
                                         rgba == 0 ? IM_COL32_WHITE : ui_rgba_to_col32(rgba));
}

// ---- alignment and placement

void ui_align_right(float width) {
    g_align_right_width = width < 0.0f ? 0.0f : width;
    g_align_center = 0;
}

void ui_align_center(float width) {
    g_align_right_width = width < 0.0f ? 0.0f : width;
    g_align_center = 1;
}

// Takes space in the layout and returns its top left corner in screen coordinates, for the
// ui_draw_ shapes. The position is read before Dummy moves the cursor on.
void ui_reserve(float w, float h, float *x, float *y) {
    _step();
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(w <= 0.0f ? 1.0f : w, h <= 0.0f ? 1.0f : h));
    if (x) {
        *x = p.x;
    }
    if (y) {
        *y = p.y;
    }
}

void ui_pointer_get(float *x, float *y) {
    float px = 0.0f;
    float py = 0.0f;
    // ImGui's mouse position is used only when the game pointer is not available.
    if (!_ui_game_pointer_get(&px, &py)) {
        ImVec2 mouse = ImGui::GetIO().MousePos;
        px = mouse.x;
        py = mouse.y;
    }
    if (x) {
        *x = px;
    }
    if (y) {
        *y = py;
    }
}

void ui_screen_center_get(float *x, float *y) {
    // The viewport's own position is added because it need not be at 0. At position 0 with a size
    // of 1920 by 1080, the result is 960 and 540.
    ImGuiViewport *vp = ImGui::GetMainViewport();
    if (x) {
        *x = vp->Pos.x + vp->Size.x * 0.5f;
    }
    if (y) {
        *y = vp->Pos.y + vp->Size.y * 0.5f;
    }
}

// ---- shapes

void ui_draw_rect(float x0, float y0, float x1, float y1, uint32_t rgba, float rounding, float thickness) {
    ImDrawList *dl = ImGui::GetWindowDrawList();
    if (thickness > 0.0f) {
        dl->AddRect(ImVec2(x0, y0), ImVec2(x1, y1), ui_rgba_to_col32(rgba), rounding, 0, thickness);
    } else {
        dl->AddRectFilled(ImVec2(x0, y0), ImVec2(x1, y1), ui_rgba_to_col32(rgba), rounding);
    }
}

void ui_draw_circle(float cx, float cy, float r, uint32_t rgba, float thickness) {
    ImDrawList *dl = ImGui::GetWindowDrawList();
    if (thickness > 0.0f) {
        // Zero segments lets ImGui choose the number from the radius.
        dl->AddCircle(ImVec2(cx, cy), r, ui_rgba_to_col32(rgba), 0, thickness);
    } else {
        dl->AddCircleFilled(ImVec2(cx, cy), r, ui_rgba_to_col32(rgba), 0);
    }
}

void ui_draw_triangle(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t rgba) {
    ImGui::GetWindowDrawList()->AddTriangleFilled(ImVec2(x0, y0), ImVec2(x1, y1), ImVec2(x2, y2),
                                                  ui_rgba_to_col32(rgba));
}

void ui_draw_line(float x0, float y0, float x1, float y1, uint32_t rgba, float thickness) {
    ImGui::GetWindowDrawList()->AddLine(ImVec2(x0, y0), ImVec2(x1, y1), ui_rgba_to_col32(rgba),
                                        thickness <= 0.0f ? 1.0f : thickness);
}

void ui_draw_text(float x, float y, uint32_t rgba, const char *text) {
    ImGui::GetWindowDrawList()->AddText(ImVec2(x, y), ui_rgba_to_col32(rgba), _text(text));
}

// ---- ids, disabled blocks, state

void ui_id_push_str(const char *id) {
    ImGui::PushID(_text(id));
}

void ui_id_push_int(int32_t id) {
    ImGui::PushID(id);
}

void ui_id_pop(void) {
    ImGui::PopID();
}

// Needs its ui_disabled_end even when disabled is false, because ImGui opens a level in both
// cases.
void ui_disabled_begin(bool disabled) {
    ImGui::BeginDisabled(disabled);
}

void ui_disabled_end(void) {
    ImGui::EndDisabled();
}

bool ui_last_hovered(void) {
    return ImGui::IsItemHovered();
}

double ui_time(void) {
    return ImGui::GetTime();
}

// A negative spacing makes ImGui use the style's own item spacing.
void ui_same_line_spaced(float spacing) {
    ImGui::SameLine(0.0f, spacing);
}

// ---- theme, styles and fonts

void ui_theme_apply(void) {
    ImGuiStyle &style = ImGui::GetStyle();
    for (const _color_token_t &t : k_color_tokens) {
        uint32_t rgba = 0;
        if (ui_theme_color_get(t.name, &rgba)) {
            style.Colors[t.col] = ImGui::ColorConvertU32ToFloat4(ui_rgba_to_col32(rgba));
        }
    }
    for (const _size_token_t &t : k_size_tokens) {
        double value = 0.0;
        if (!ui_theme_size_get(t.name, &value)) {
            continue;
        }
        float v = static_cast<float>(value);
        if (t.component == COMP_SCALAR) {
            style.*(t.scalar) = v;
        } else if (t.component == COMP_X) {
            (style.*(t.vector)).x = v;
        } else {
            (style.*(t.vector)).y = v;
        }
    }
}

void ui_style_color_push(const char *token, uint32_t rgba) {
    const _color_token_t *t = _color_token(token);
    if (t && _style_room()) {
        ImGui::PushStyleColor(t->col, ui_rgba_to_col32(rgba));
        _style_record(STYLE_COLOR);
    } else {
        _style_record(STYLE_NOTHING);
    }
}

// ImGui pushes both numbers of a vector at once, so the other one is taken from the current style.
// With item spacing at 8 and 4, pushing 10 for item_spacing_y gives 8 and 10. Pushing x and then y
// adds up, since the second push reads the result of the first.
void ui_style_size_push(const char *token, double value) {
    const _size_token_t *t = _size_token(token);
    if (!t || !_style_room()) {
        _style_record(STYLE_NOTHING);
        return;
    }
    float v = static_cast<float>(value);
    if (t->component == COMP_SCALAR) {
        ImGui::PushStyleVar(t->var, v);
    } else {
        ImVec2 current = ImGui::GetStyle().*(t->vector);
        if (t->component == COMP_X) {
            current.x = v;
        } else {
            current.y = v;
        }
        ImGui::PushStyleVar(t->var, current);
    }
    _style_record(STYLE_VAR);
}

void ui_style_color_push_token(const char *token, const char *theme_color) {
    uint32_t rgba = 0;
    if (theme_color && ui_theme_color_get(theme_color, &rgba)) {
        ui_style_color_push(token, rgba);
    } else {
        // A missing theme colour still counts as a push, so the caller can pop without knowing
        // whether it was found.
        _style_record(STYLE_NOTHING);
    }
}

// Undoes the newest push by its recorded kind. A pop with nothing pushed is ignored, and one that
// belongs to a push past the stored range only lowers the count.
void ui_style_pop(void) {
    if (g_style_depth <= 0) {
        return;
    }
    --g_style_depth;
    if (g_style_depth < UI_STYLE_DEPTH_MAX) {
        if (g_style_stack[g_style_depth] == STYLE_COLOR) {
            ImGui::PopStyleColor();
        } else if (g_style_stack[g_style_depth] == STYLE_VAR) {
            ImGui::PopStyleVar();
        }
    }
}

// An unknown or null name, or a font that is not loaded, keeps the current font, so a caller can
// change the size alone. The size works through the window's scale: 24 with a font of 16 sets 1.5,
// and 0 or less leaves the scale as it is.
void ui_font_push(const char *name, float size) {
    ImFont *font = nullptr;
    if (name && strcmp(name, "bold") == 0) {
        font = imgui_layer_font_bold();
    } else if (name && strcmp(name, "mono") == 0) {
        font = imgui_layer_font_mono();
    } else if (name && strcmp(name, "mono_bold") == 0) {
        font = imgui_layer_font_mono_bold();
    }
    if (!font) {
        font = ImGui::GetFont();
    }
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    // The scale belongs to the current window, so push and pop must happen in the same one;
    // otherwise ui_font_pop would set the saved scale on another window.
    float previous = window ? window->FontWindowScale : 1.0f;
    if (g_font_depth < FONT_DEPTH_MAX) {
        g_font_scale_stack[g_font_depth] = previous;
    }
    ++g_font_depth;
    ImGui::PushFont(font);
    // ImGui 1.86 has no per-call font size: a size is the window's font scale while the font is pushed.
    if (size > 0.0f && window && font->FontSize > 0.0f) {
        ImGui::SetWindowFontScale(size / font->FontSize);
    }
}

void ui_font_pop(void) {
    if (g_font_depth <= 0) {
        return;
    }
    --g_font_depth;
    ImGui::PopFont();
    if (g_font_depth < FONT_DEPTH_MAX && ImGui::GetCurrentWindow()) {
        ImGui::SetWindowFontScale(g_font_scale_stack[g_font_depth]);
    }
}

// ---- boxes that grow to fit

bool ui_box_begin(const char *id, float w, float h) {
    _step();
    const char *label = id ? id : "##box";
    ImGuiID key = ImGui::GetID(label);
    // Read while the parent is still the current window, so the sizes live in the parent's
    // storage.
    ImGuiStorage *storage = ImGui::GetStateStorage();
    bool auto_w = w <= 0.0f;
    bool auto_h = h <= 0.0f;
    // The content size measured at the previous frame's end of this box.
    ImVec2 size(auto_w ? storage->GetFloat(key, 1.0f) : w, auto_h ? storage->GetFloat(key + 1, 1.0f) : h);
    bool visible =
        ImGui::BeginChild(label, size, false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    if (g_box_depth < UI_LAYOUT_DEPTH_MAX) {
        g_boxes[g_box_depth] = {key, auto_w, auto_h};
    }
    ++g_box_depth;
    return visible;
}

void ui_box_end(void) {
    // The content is measured before EndChild, while the box is still the current window. Content
    // from x 50 to 150 without padding gives a width of 100.
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    ImVec2 content(window->DC.CursorMaxPos.x - window->DC.CursorStartPos.x + window->WindowPadding.x * 2.0f,
                   window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y + window->WindowPadding.y * 2.0f);
    ImGui::EndChild();
    if (g_box_depth <= 0) {
        return;
    }
    --g_box_depth;
    if (g_box_depth < UI_LAYOUT_DEPTH_MAX) {
        const _box_t &box = g_boxes[g_box_depth];
        // Fetched after EndChild, when the parent is current again, so the sizes go where
        // ui_box_begin looks for them.
        ImGuiStorage *storage = ImGui::GetStateStorage();
        if (box.auto_w) {
            // Never below 1, because ImGui takes a child size of 0 as a request to fill the
            // remaining space.
            storage->SetFloat(box.id, content.x > 1.0f ? content.x : 1.0f);
        }
        if (box.auto_h) {
            storage->SetFloat(box.id + 1, content.y > 1.0f ? content.y : 1.0f);
        }
    }
}

// ---- unwinding after a failed caller

ui_draw_mark_t ui_draw_mark(void) {
    ui_draw_mark_t mark;
    mark.layout_depth = g_layout_depth + g_layout_overflow;
    mark.style_depth = g_style_depth;
    mark.font_depth = g_font_depth;
    return mark;
}

// Goes through the normal pops, so ImGui's stacks are lowered together with the counters. Nothing
// happens for depths that are already at or below the mark.
void ui_draw_unwind(const ui_draw_mark_t *mark) {
    if (!mark) {
        return;
    }
    while (g_style_depth > mark->style_depth) {
        ui_style_pop();
    }
    while (g_font_depth > mark->font_depth) {
        ui_font_pop();
    }
    while (g_layout_depth + g_layout_overflow > mark->layout_depth) {
        _layout_end();
    }
    // An alignment asked for but never used would otherwise shift the first item of whoever draws
    // next.
    g_align_right_width = -1.0f;
    g_align_center = 0;
}

// ---- the table

const ui_draw_table_t *ui_draw_vtable(void) {
    // The entries are matched to the fields of ui_draw_table_t by position alone. Several share a
    // signature, such as ui_row_begin and ui_column_begin, so a swapped pair would compile and
    // call the wrong function; add or move an entry in both places together. The table is static,
    // so the returned pointer stays valid.
    static const ui_draw_table_t table = {
        ui_row_begin,
        ui_row_end,
        ui_column_begin,
        ui_column_end,
        ui_grid_begin,
        ui_grid_end,
        ui_same_line,
        ui_item_begin,
        ui_spacer,
        ui_separator,
        ui_width,
        ui_avail_width,
        ui_avail_height,
        ui_scroll_begin,
        ui_scroll_begin_padded,
        ui_scroll_end,
        ui_tabs_begin,
        ui_tabs_end,
        ui_tab_begin,
        ui_tab_end,
        ui_table_begin,
        ui_table_next,
        ui_table_end,
        ui_cursor_shift,
        ui_label,
        ui_label_disabled,
        ui_label_wrapped,
        ui_label_colored,
        ui_rich_text,
        ui_tooltip,
        ui_button,
        ui_button_sized,
        ui_checkbox,
        ui_slider,
        ui_slider_released,
        ui_input_text,
        ui_input_text_hint,
        ui_input_secret,
        ui_selectable,
        ui_input_edited,
        ui_input_number,
        ui_slider_fmt,
        ui_drag_number,
        ui_combo_begin,
        ui_combo_item,
        ui_combo_end,
        ui_field_label,
        ui_color_picker,
        ui_progress,
        ui_image,
        ui_icon_box,
        ui_label_right,
        ui_label_shadow,
        ui_icon_tile,
        ui_align_right,
        ui_overlay_text,
        ui_line_height,
        ui_log,
        ui_clipboard_set,
        ui_input_line,
        ui_frame_height,
        ui_slot,
        ui_item_tooltip,
        ui_item_tooltip_note,
        ui_theme_apply,
        ui_style_color_push,
        ui_style_size_push,
        ui_style_color_push_token,
        ui_style_pop,
        ui_font_push,
        ui_font_pop,
        ui_pointer_get,
        ui_radial,
        ui_reserve,
        ui_draw_rect,
        ui_draw_circle,
        ui_draw_triangle,
        ui_draw_line,
        ui_draw_text,
        ui_draw_image,
        ui_id_push_str,
        ui_id_push_int,
        ui_id_pop,
        ui_disabled_begin,
        ui_disabled_end,
        ui_last_hovered,
        ui_time,
        ui_same_line_spaced,
        ui_separator_text,
        ui_button_padding_push,
        ui_button_padding_pop,
    };
    return &table;
}
