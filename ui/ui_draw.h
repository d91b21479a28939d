// Drawing layer: the immediate-mode functions through which everything in the client UI that is not a raw
// Dear ImGui call is drawn (widget types, window scripts, screens, the shape picker and plug-ins).
//
// Over ImGui it adds a small layout stack (rows, columns and wrapping grids: every item marked "Step" below
// first takes the layout step, which places it beside or below the previous one), pending alignment of the next
// item (ui_align_right, ui_align_center), colours as 0xRRGGBBAA numbers (red in the top byte, alpha in the low
// byte), and style, colour and font pushes addressed by the theme's token names on a stack that always stays
// balanced: every push is matched by exactly one pop whatever the token (an unknown token pushes nothing but
// still counts), so a caller pops once per push without knowing which tokens were valid.
//
// Plug-ins reach the layer only through the UI draw table (ui_draw_table_t, from ui_draw_vtable): 91 function
// pointers in a fixed order that built plug-ins depend on; every slot offset is asserted below.
//
// What ImGui 1.86 lacks is built here: a separator with a caption, boxes that grow to fit their content
// (their size is taken from the content of the previous frame), per-call font sizes (the window font scale
// while a sized font is pushed), and the newer tab colour names (mapped onto the 1.86 tab colours).
//
// Threads: main thread only, inside the UI draw callback of the frame (between ImGui's frame begin and its
// render); no locks. The table itself is constant and may be read from any thread. Positions are screen pixels
// of the main viewport. Callers keep begin/end, push/pop and id push/pop balanced within the frame.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int32_t UI_LAYOUT_DEPTH_MAX = 16;
constexpr int32_t UI_STYLE_DEPTH_MAX = 64;
constexpr uint32_t UI_DRAW_TABLE_SLOTS = 91;

// ---- types of the composite elements (item slot, log view, radial menu)

struct ui_slot_desc_t {
    const char *id;   // interactive when set ("##slot_%s"), else a passive slot
    const char *item; // null or empty: an empty slot
    uint32_t count;   // stack size shown in the badge
    float size;       // ≤ 0: the theme size "slot" (56)
    uint8_t selected; //
    uint8_t shape;    // shape index for block items, 0 = none
    uint8_t unaffordable;
    const char *caption; // null: the item's own caption; empty: none
    const char *overlays[3];
    uint32_t drag_kind; // 0 not draggable, 1 item, 2 block-entity slot, 3 hand
    uint16_t drag_slot;
    uint8_t drag_hand;
    uint32_t accept_mask; // 2 item, 4 block-entity slot, 8 hand; 0 = not a drop target
};

struct ui_slot_result_t {
    uint8_t hovered;
    uint8_t clicked;
    uint8_t right_clicked;
    uint8_t shift;
    uint32_t drop_kind; // 0 none, 1 item, 2 block-entity slot, 3 hand
    char dropped_item[128];
    int16_t dropped_slot;
    uint8_t dropped_hand;
};

struct ui_log_line_t {
    const char *text;
    uint32_t colour; // 0xRRGGBBAA, 0 = the style's text colour
    float fade;      // 0 visible, alpha = 1 - fade, 1 or more hidden
};

struct ui_log_state_t {
    int32_t selection_anchor; // -1 = no selection
    int32_t selection_end;
    uint8_t dragging;
    uint8_t scroll_to_bottom; // a request of the caller, cleared when served
    uint8_t copied;           // set in the frame a copy happened
    uint8_t fits;             // the lines fitted in the view
};

struct ui_radial_item_t {
    const char *label;
    const char *icon; // texture key; null or empty = none
    bool current;
};

// These records cross the plug-in interface: their layouts are fixed.
static_assert(offsetof(ui_slot_desc_t, item) == 8);
static_assert(offsetof(ui_slot_desc_t, count) == 16);
static_assert(offsetof(ui_slot_desc_t, size) == 20);
static_assert(offsetof(ui_slot_desc_t, selected) == 24);
static_assert(offsetof(ui_slot_desc_t, shape) == 25);
static_assert(offsetof(ui_slot_desc_t, unaffordable) == 26);
static_assert(offsetof(ui_slot_desc_t, caption) == 32);
static_assert(offsetof(ui_slot_desc_t, overlays) == 40);
static_assert(offsetof(ui_slot_desc_t, drag_kind) == 64);
static_assert(offsetof(ui_slot_desc_t, drag_slot) == 68);
static_assert(offsetof(ui_slot_desc_t, drag_hand) == 70);
static_assert(offsetof(ui_slot_desc_t, accept_mask) == 72);
static_assert(sizeof(ui_slot_desc_t) == 80);
static_assert(offsetof(ui_slot_result_t, drop_kind) == 4);
static_assert(offsetof(ui_slot_result_t, dropped_item) == 8);
static_assert(offsetof(ui_slot_result_t, dropped_slot) == 136);
static_assert(offsetof(ui_slot_result_t, dropped_hand) == 138);
static_assert(sizeof(ui_slot_result_t) == 140);
static_assert(offsetof(ui_log_line_t, colour) == 8);
static_assert(offsetof(ui_log_line_t, fade) == 12);
static_assert(sizeof(ui_log_line_t) == 16);
static_assert(sizeof(ui_log_state_t) == 12);
static_assert(offsetof(ui_radial_item_t, icon) == 8);
static_assert(offsetof(ui_radial_item_t, current) == 16);
static_assert(sizeof(ui_radial_item_t) == 24);

typedef bool (*ui_history_fn)(void *user, int32_t direction, char *out, uint64_t capacity);
typedef bool (*ui_completion_fn)(void *user, const char *text, char *out, uint64_t capacity);

// ---- the draw table entries (slot order)

void ui_row_begin(void);
void ui_row_end(void);
void ui_column_begin(void);
void ui_column_end(void);
void ui_grid_begin(int32_t columns);
void ui_grid_end(void);
void ui_same_line(void);
void ui_item_begin(void);
void ui_spacer(float height);
void ui_separator(void);
void ui_width(float width);
float ui_avail_width(void);
float ui_avail_height(void);
bool ui_scroll_begin(const char *id, float w, float h);
bool ui_scroll_begin_padded(const char *id, float w, float h, float padding);
void ui_scroll_end(void);
bool ui_tabs_begin(const char *id);
void ui_tabs_end(void);
bool ui_tab_begin(const char *label);
void ui_tab_end(void);
bool ui_table_begin(const char *id, const float *widths, uint32_t count);
void ui_table_next(void);
void ui_table_end(void);
void ui_cursor_shift(float dx, float dy);
void ui_label(const char *text);
void ui_label_disabled(const char *text);
void ui_label_wrapped(const char *text);
void ui_label_colored(const char *text, uint32_t rgba);
void ui_rich_text(const char *text);
void ui_tooltip(const char *text);
bool ui_button(const char *label);
bool ui_button_sized(const char *label, float w, float h);
bool ui_checkbox(const char *label, bool *value);
bool ui_slider(const char *label, double *value, double min, double max);
bool ui_slider_released(void);
bool ui_input_text(const char *id, char *buf, uint64_t capacity);
bool ui_input_text_hint(const char *id, const char *hint, char *buf, uint64_t capacity);
bool ui_input_secret(const char *id, char *buf, uint64_t capacity);
bool ui_selectable(const char *label, bool selected, float w, float h);
bool ui_input_edited(void);
bool ui_input_number(const char *label, double *value);
bool ui_slider_fmt(const char *label, double *value, double min, double max, const char *format);
bool ui_drag_number(const char *label, double *value, double speed, const char *format);
bool ui_combo_begin(const char *id, const char *preview);
bool ui_combo_item(const char *label, bool selected);
void ui_combo_end(void);
void ui_field_label(const char *text);
bool ui_color_picker(const char *label, uint8_t rgba[4]);
void ui_progress(float fraction, const char *overlay, float w, float h);
bool ui_image(const char *texture, float w, float h);
void ui_icon_box(const char *texture, const char *fallback, float w, float h);
void ui_label_right(const char *text, bool disabled);
void ui_label_shadow(const char *text);
void ui_icon_tile(const char *texture, const char *fallback, float size, float progress, bool active);
void ui_align_right(float width);
void ui_overlay_text(float dx, float dy, const char *text, bool right);
float ui_line_height(void);
void ui_log(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
            bool rich);
void ui_clipboard_set(const char *text);
bool ui_input_line(const char *id, char *buf, uint64_t capacity, bool *focus, ui_history_fn history,
                   ui_completion_fn completion, void *user);
float ui_frame_height(void);
void ui_slot(const ui_slot_desc_t *desc, ui_slot_result_t *result);
void ui_item_tooltip(const char *item);
void ui_item_tooltip_note(const char *item, const char *note);
void ui_theme_apply(void);
void ui_style_color_push(const char *token, uint32_t rgba);
void ui_style_size_push(const char *token, double value);
void ui_style_color_push_token(const char *token, const char *theme_color);
void ui_style_pop(void);
void ui_font_push(const char *name, float size);
void ui_font_pop(void);
void ui_pointer_get(float *x, float *y);
int32_t ui_radial(const char *id, const ui_radial_item_t *items, uint32_t count, float radius, float inner_radius);
void ui_reserve(float w, float h, float *x, float *y);
void ui_draw_rect(float x0, float y0, float x1, float y1, uint32_t rgba, float rounding, float thickness);
void ui_draw_circle(float cx, float cy, float r, uint32_t rgba, float thickness);
void ui_draw_triangle(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t rgba);
void ui_draw_line(float x0, float y0, float x1, float y1, uint32_t rgba, float thickness);
void ui_draw_text(float x, float y, uint32_t rgba, const char *text);
void ui_draw_image(const char *texture, float x0, float y0, float x1, float y1, uint32_t rgba);
void ui_id_push_str(const char *id);
void ui_id_push_int(int32_t id);
void ui_id_pop(void);
void ui_disabled_begin(bool disabled);
void ui_disabled_end(void);
bool ui_last_hovered(void);
double ui_time(void);
void ui_same_line_spaced(float spacing);
void ui_separator_text(const char *text);
void ui_button_padding_push(void);
void ui_button_padding_pop(void);

// ---- functions of the layer outside the table

bool ui_box_begin(const char *id, float w, float h);
void ui_box_end(void);
void ui_align_center(float width);
void ui_label_center(const char *text, bool disabled);
void ui_keycap(const char *action, float size);
void ui_screen_center_get(float *x, float *y);

// 0xRRGGBBAA to ImGui's packed colour and back.
uint32_t ui_rgba_to_col32(uint32_t rgba);
uint32_t ui_col32_to_rgba(uint32_t col32);

// Unwinding: a caller that may fail half-way through drawing (a window script raising an error) takes a mark
// before it draws and unwinds to it after a failure: the style, font and layout levels pushed since are popped,
// and pending alignment is cleared, so the stacks stay balanced for the rest of the frame.
struct ui_draw_mark_t {
    int32_t layout_depth;
    int32_t style_depth;
    int32_t font_depth;
};
ui_draw_mark_t ui_draw_mark(void);
void ui_draw_unwind(const ui_draw_mark_t *mark);

// Depths of the layer's stacks, for diagnostics and tests.
int32_t ui_layout_depth(void);
int32_t ui_style_depth(void);
int32_t ui_font_depth(void);

// ---- the plug-in table

struct ui_draw_table_t {
    void (*row_begin)(void);
    void (*row_end)(void);
    void (*column_begin)(void);
    void (*column_end)(void);
    void (*grid_begin)(int32_t columns);
    void (*grid_end)(void);
    void (*same_line)(void);
    void (*item_begin)(void);
    void (*spacer)(float height);
    void (*separator)(void);
    void (*width)(float width);
    float (*avail_width)(void);
    float (*avail_height)(void);
    bool (*scroll_begin)(const char *id, float w, float h);
    bool (*scroll_begin_padded)(const char *id, float w, float h, float padding);
    void (*scroll_end)(void);
    bool (*tabs_begin)(const char *id);
    void (*tabs_end)(void);
    bool (*tab_begin)(const char *label);
    void (*tab_end)(void);
    bool (*table_begin)(const char *id, const float *widths, uint32_t count);
    void (*table_next)(void);
    void (*table_end)(void);
    void (*cursor_shift)(float dx, float dy);
    void (*label)(const char *text);
    void (*label_disabled)(const char *text);
    void (*label_wrapped)(const char *text);
    void (*label_colored)(const char *text, uint32_t rgba);
    void (*rich_text)(const char *text);
    void (*tooltip)(const char *text);
    bool (*button)(const char *label);
    bool (*button_sized)(const char *label, float w, float h);
    bool (*checkbox)(const char *label, bool *value);
    bool (*slider)(const char *label, double *value, double min, double max);
    bool (*slider_released)(void);
    bool (*input_text)(const char *id, char *buf, uint64_t capacity);
    bool (*input_text_hint)(const char *id, const char *hint, char *buf, uint64_t capacity);
    bool (*input_secret)(const char *id, char *buf, uint64_t capacity);
    bool (*selectable)(const char *label, bool selected, float w, float h);
    bool (*input_edited)(void);
    bool (*input_number)(const char *label, double *value);
    bool (*slider_fmt)(const char *label, double *value, double min, double max, const char *format);
    bool (*drag_number)(const char *label, double *value, double speed, const char *format);
    bool (*combo_begin)(const char *id, const char *preview);
    bool (*combo_item)(const char *label, bool selected);
    void (*combo_end)(void);
    void (*field_label)(const char *text);
    bool (*color_picker)(const char *label, uint8_t rgba[4]);
    void (*progress)(float fraction, const char *overlay, float w, float h);
    bool (*image)(const char *texture, float w, float h);
    void (*icon_box)(const char *texture, const char *fallback, float w, float h);
    void (*label_right)(const char *text, bool disabled);
    void (*label_shadow)(const char *text);
    void (*icon_tile)(const char *texture, const char *fallback, float size, float progress, bool active);
    void (*align_right)(float width);
    void (*overlay_text)(float dx, float dy, const char *text, bool right);
    float (*line_height)(void);
    void (*log)(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
                bool rich);
    void (*clipboard_set)(const char *text);
    bool (*input_line)(const char *id, char *buf, uint64_t capacity, bool *focus, ui_history_fn history,
                       ui_completion_fn completion, void *user);
    float (*frame_height)(void);
    void (*slot)(const ui_slot_desc_t *desc, ui_slot_result_t *result);
    void (*item_tooltip)(const char *item);
    void (*item_tooltip_note)(const char *item, const char *note);
    void (*theme_apply)(void);
    void (*style_color_push)(const char *token, uint32_t rgba);
    void (*style_size_push)(const char *token, double value);
    void (*style_color_push_token)(const char *token, const char *theme_color);
    void (*style_pop)(void);
    void (*font_push)(const char *name, float size);
    void (*font_pop)(void);
    void (*pointer_get)(float *x, float *y);
    int32_t (*radial)(const char *id, const ui_radial_item_t *items, uint32_t count, float radius, float inner_radius);
    void (*reserve)(float w, float h, float *x, float *y);
    void (*draw_rect)(float x0, float y0, float x1, float y1, uint32_t rgba, float rounding, float thickness);
    void (*draw_circle)(float cx, float cy, float r, uint32_t rgba, float thickness);
    void (*draw_triangle)(float x0, float y0, float x1, float y1, float x2, float y2, uint32_t rgba);
    void (*draw_line)(float x0, float y0, float x1, float y1, uint32_t rgba, float thickness);
    void (*draw_text)(float x, float y, uint32_t rgba, const char *text);
    void (*draw_image)(const char *texture, float x0, float y0, float x1, float y1, uint32_t rgba);
    void (*id_push_str)(const char *id);
    void (*id_push_int)(int32_t id);
    void (*id_pop)(void);
    void (*disabled_begin)(bool disabled);
    void (*disabled_end)(void);
    bool (*last_hovered)(void);
    double (*time)(void);
    void (*same_line_spaced)(float spacing);
    void (*separator_text)(const char *text);
    void (*button_padding_push)(void);
    void (*button_padding_pop)(void);
};

#define UI_DRAW_SLOT(field, index) static_assert(offsetof(ui_draw_table_t, field) == (index) * sizeof(void *))
UI_DRAW_SLOT(row_begin, 0);
UI_DRAW_SLOT(row_end, 1);
UI_DRAW_SLOT(column_begin, 2);
UI_DRAW_SLOT(column_end, 3);
UI_DRAW_SLOT(grid_begin, 4);
UI_DRAW_SLOT(grid_end, 5);
UI_DRAW_SLOT(same_line, 6);
UI_DRAW_SLOT(item_begin, 7);
UI_DRAW_SLOT(spacer, 8);
UI_DRAW_SLOT(separator, 9);
UI_DRAW_SLOT(width, 10);
UI_DRAW_SLOT(avail_width, 11);
UI_DRAW_SLOT(avail_height, 12);
UI_DRAW_SLOT(scroll_begin, 13);
UI_DRAW_SLOT(scroll_begin_padded, 14);
UI_DRAW_SLOT(scroll_end, 15);
UI_DRAW_SLOT(tabs_begin, 16);
UI_DRAW_SLOT(tabs_end, 17);
UI_DRAW_SLOT(tab_begin, 18);
UI_DRAW_SLOT(tab_end, 19);
UI_DRAW_SLOT(table_begin, 20);
UI_DRAW_SLOT(table_next, 21);
UI_DRAW_SLOT(table_end, 22);
UI_DRAW_SLOT(cursor_shift, 23);
UI_DRAW_SLOT(label, 24);
UI_DRAW_SLOT(label_disabled, 25);
UI_DRAW_SLOT(label_wrapped, 26);
UI_DRAW_SLOT(label_colored, 27);
UI_DRAW_SLOT(rich_text, 28);
UI_DRAW_SLOT(tooltip, 29);
UI_DRAW_SLOT(button, 30);
UI_DRAW_SLOT(button_sized, 31);
UI_DRAW_SLOT(checkbox, 32);
UI_DRAW_SLOT(slider, 33);
UI_DRAW_SLOT(slider_released, 34);
UI_DRAW_SLOT(input_text, 35);
UI_DRAW_SLOT(input_text_hint, 36);
UI_DRAW_SLOT(input_secret, 37);
UI_DRAW_SLOT(selectable, 38);
UI_DRAW_SLOT(input_edited, 39);
UI_DRAW_SLOT(input_number, 40);
UI_DRAW_SLOT(slider_fmt, 41);
UI_DRAW_SLOT(drag_number, 42);
UI_DRAW_SLOT(combo_begin, 43);
UI_DRAW_SLOT(combo_item, 44);
UI_DRAW_SLOT(combo_end, 45);
UI_DRAW_SLOT(field_label, 46);
UI_DRAW_SLOT(color_picker, 47);
UI_DRAW_SLOT(progress, 48);
UI_DRAW_SLOT(image, 49);
UI_DRAW_SLOT(icon_box, 50);
UI_DRAW_SLOT(label_right, 51);
UI_DRAW_SLOT(label_shadow, 52);
UI_DRAW_SLOT(icon_tile, 53);
UI_DRAW_SLOT(align_right, 54);
UI_DRAW_SLOT(overlay_text, 55);
UI_DRAW_SLOT(line_height, 56);
UI_DRAW_SLOT(log, 57);
UI_DRAW_SLOT(clipboard_set, 58);
UI_DRAW_SLOT(input_line, 59);
UI_DRAW_SLOT(frame_height, 60);
UI_DRAW_SLOT(slot, 61);
UI_DRAW_SLOT(item_tooltip, 62);
UI_DRAW_SLOT(item_tooltip_note, 63);
UI_DRAW_SLOT(theme_apply, 64);
UI_DRAW_SLOT(style_color_push, 65);
UI_DRAW_SLOT(style_size_push, 66);
UI_DRAW_SLOT(style_color_push_token, 67);
UI_DRAW_SLOT(style_pop, 68);
UI_DRAW_SLOT(font_push, 69);
UI_DRAW_SLOT(font_pop, 70);
UI_DRAW_SLOT(pointer_get, 71);
UI_DRAW_SLOT(radial, 72);
UI_DRAW_SLOT(reserve, 73);
UI_DRAW_SLOT(draw_rect, 74);
UI_DRAW_SLOT(draw_circle, 75);
UI_DRAW_SLOT(draw_triangle, 76);
UI_DRAW_SLOT(draw_line, 77);
UI_DRAW_SLOT(draw_text, 78);
UI_DRAW_SLOT(draw_image, 79);
UI_DRAW_SLOT(id_push_str, 80);
UI_DRAW_SLOT(id_push_int, 81);
UI_DRAW_SLOT(id_pop, 82);
UI_DRAW_SLOT(disabled_begin, 83);
UI_DRAW_SLOT(disabled_end, 84);
UI_DRAW_SLOT(last_hovered, 85);
UI_DRAW_SLOT(time, 86);
UI_DRAW_SLOT(same_line_spaced, 87);
UI_DRAW_SLOT(separator_text, 88);
UI_DRAW_SLOT(button_padding_push, 89);
UI_DRAW_SLOT(button_padding_pop, 90);
#undef UI_DRAW_SLOT
static_assert(sizeof(ui_draw_table_t) == UI_DRAW_TABLE_SLOTS * sizeof(void *));

// The constant draw table.
const ui_draw_table_t *ui_draw_vtable(void);
