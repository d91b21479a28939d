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
// pointers in a fixed order that built plug-ins depend on; the table and the records its entries take are part of
// the plug-in interface and live, with every slot offset asserted, in app/client_abi.h.
//
// What ImGui 1.86 lacks is built here: a separator with a caption, boxes that grow to fit their content
// (their size is taken from the content of the previous frame), per-call font sizes (the window font scale
// while a sized font is pushed), and the newer tab colour names (mapped onto the 1.86 tab colours).
//
// Threads: main thread only, inside the UI draw callback of the frame (between ImGui's frame begin and its
// render); no locks. The table itself is constant and may be read from any thread. Positions are screen pixels
// of the main viewport. Callers keep begin/end, push/pop and id push/pop balanced within the frame.
#pragma once

#include "app/client_abi.h"

#include <cstddef>
#include <cstdint>

constexpr int32_t UI_LAYOUT_DEPTH_MAX = 16;
constexpr int32_t UI_STYLE_DEPTH_MAX = 64;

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
// The longest line ui_input_line edits, with its terminating NUL: what its history and completion callbacks may
// write back.
constexpr uint32_t UI_INPUT_LINE_MAX = 4096;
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

// The constant draw table.
const ui_draw_table_t *ui_draw_vtable(void);
