// The client's side of the plug-in interface: the client context (client_context_t) that a plug-in receives in the
// windowed client, its five service tables, the plug-in widget contract and the UI draw table with the records its
// entries take.
//
// Like app/plugin_abi.h these records are the binary contract with separately built plug-ins: natural alignment,
// 8-byte pointers, every slot offset asserted below, slot orders never changed (new slots only at the end of a
// table, with a new ABI version). A plug-in includes this header and nothing of the client; the client fills the
// tables (ui/ui_plugin.h) and the host hands the record on (plugins_client_context_set).
//
// The renderer's query records (use view, statistics, debug records) are defined here, since a plug-in reads them
// through the view table and sees nothing else of the client. The other records named by the view, world and net
// tables (look-at payloads, chunk statistics, network statistics) are declared here only by name: a plug-in that
// reads them includes their own headers, whose layouts are fixed and asserted there.
#pragma once

#include <cstddef>
#include <cstdint>

struct plugin_context_t;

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

// ---- plug-in widget types

// A small reader of a widget element's attributes, handed to a plug-in widget's parse and valid during that call
// only. It reads the element's own members by key; a missing member, one of another kind, or an element that is
// not an object gives false (number, boolean) or null (text). Texts stay valid during the parse call.
struct ui_plugin_attrs_t {
    const void *element; // the host's view of the element; opaque to the plug-in
    // Any JSON number (real, signed or unsigned integer) as a double.
    bool (*number)(const ui_plugin_attrs_t *attrs, const char *key, double *out);
    const char *(*text)(const ui_plugin_attrs_t *attrs, const char *key);
    bool (*boolean)(const ui_plugin_attrs_t *attrs, const char *key, bool *out);
};
static_assert(offsetof(ui_plugin_attrs_t, number) == 8);
static_assert(offsetof(ui_plugin_attrs_t, text) == 16);
static_assert(offsetof(ui_plugin_attrs_t, boolean) == 24);
static_assert(sizeof(ui_plugin_attrs_t) == 32);

// What a plug-in widget's render gets of its element, built for each call and valid during it.
struct ui_plugin_widget_info_t {
    const char *id;     // element id ("" when none)
    const char *bind;   // "$" path into the window's model ("" when none)
    const char *action; // click action ("" when none)
    float width;        // the element's "width", 0 when not given
    float height;       // the element's numeric "size", 0 when not given
};
static_assert(offsetof(ui_plugin_widget_info_t, bind) == 8);
static_assert(offsetof(ui_plugin_widget_info_t, action) == 16);
static_assert(offsetof(ui_plugin_widget_info_t, width) == 24);
static_assert(offsetof(ui_plugin_widget_info_t, height) == 28);
static_assert(sizeof(ui_plugin_widget_info_t) == 32);

// A widget type a plug-in registers. name: 1 to 63 characters (registering a name again replaces that type).
// parse (optional) makes the per-element state from the element's attributes; false rejects the element.
// render (required) draws one element through the draw table, on the main thread inside the UI frame. free
// (optional) releases a state parse made. The context passed back is the registering plug-in's.
struct ui_plugin_widget_t {
    const char *name;
    bool (*parse)(plugin_context_t *context, const ui_plugin_attrs_t *attrs, void **state);
    void (*render)(plugin_context_t *context, void *state, const ui_plugin_widget_info_t *info, uint64_t window);
    void (*free)(plugin_context_t *context, void *state);
};
static_assert(offsetof(ui_plugin_widget_t, parse) == 8);
static_assert(offsetof(ui_plugin_widget_t, render) == 16);
static_assert(offsetof(ui_plugin_widget_t, free) == 24);
static_assert(sizeof(ui_plugin_widget_t) == 32);

// ---- the client context

// UI services (12 slots).
struct ui_plugin_t {
    const ui_draw_table_t *draw;
    bool (*widget_register)(plugin_context_t *context, const ui_plugin_widget_t *type);
    bool (*widget_unregister)(plugin_context_t *context, const char *name);
    bool (*model_string)(uint64_t window, const char *path, char *out, uint64_t capacity);
    bool (*model_number)(uint64_t window, const char *path, double *out);
    bool (*model_bool)(uint64_t window, const char *path, bool *out);
    void (*action)(uint64_t window, const char *action, const char *item, int32_t button, bool shift, const char *id);
    double (*time)(void);
    void (*window_open)(const char *key);
    void (*window_close)(const char *key);
    void (*window_toggle)(const char *key);
    bool (*window_is_open)(const char *key);
};

// A plug-in's input listener: called on the main thread at each press (down true) and release.
typedef void (*input_plugin_listener_fn)(plugin_context_t *context, bool down, void *user);

// Input actions (5 slots). Names are the plug-in's own; the action id is "<plug-in name>:<name>".
struct input_plugin_t {
    bool (*action_register)(plugin_context_t *context, const char *name, const char *default_binding);
    bool (*action_unregister)(plugin_context_t *context, const char *name);
    bool (*action_is_down)(plugin_context_t *context, const char *name);
    uint64_t (*on_action)(plugin_context_t *context, const char *name, input_plugin_listener_fn fn, void *user);
    bool (*off_action)(plugin_context_t *context, uint64_t listener);
};

// ---- the renderer's query records (filled by the renderer into memory the caller owns)

// One entry of the use view: what the crosshair offers for the primary or the use button.
struct renderer_use_entry_t {
    uint8_t kind;         // 0 action, 1 pickup, 2 god_break
    uint8_t channel;      // 0 the primary button, 1 the use button
    const char *id;       // interned action id (also the key of its cooldown)
    const char *icon;     // icon key
    const char *name_key; // locale key of the entry's name
    float duration;       // seconds the entry must be held (0: instant)
    float cooldown;       // remaining cooldown as a fraction 0..1
};

constexpr uint32_t RENDERER_USE_ENTRIES_MAX = 8;
constexpr uint8_t RENDERER_USE_NONE = 255;

struct renderer_use_view_t {
    renderer_use_entry_t entries[RENDERER_USE_ENTRIES_MAX];
    uint8_t count;
    uint8_t primary;  // RENDERER_USE_NONE for none
    uint8_t selected; // RENDERER_USE_NONE for none
    uint8_t holding;  // RENDERER_USE_NONE for none
    float progress;   // hold progress 0..1
};

// GPU zones of renderer_gpu_stats_t.zones: frame, shadow, scene, clouds, volumetric, bloom, final.
constexpr uint32_t RENDERER_GPU_ZONES = 7;

struct renderer_gpu_stats_t {
    uint8_t valid;                   // GPU timestamps were available for the zones
    float cpu_frame;                 // smoothed CPU frame time, ms
    float zones[RENDERER_GPU_ZONES]; // smoothed GPU ms per zone
    uint32_t chunks;                 // chunk slots
    uint32_t shadow_dim;             // shadow map size of the shadow pass
    float shadow_extent;             // blocks the shadow map covers
    uint32_t shadow_chunks;
    uint32_t shadow_draws;
    uint64_t shadow_triangles;
    uint32_t scene_chunks;
    uint32_t scene_bricks;
    uint32_t scene_hidden;
    uint32_t scene_draws;
    uint64_t scene_triangles;
    int32_t msaa;          // active samples
    int32_t msaa_max;      // device limit
    uint32_t mesh_backlog; // jobs in flight + dirty slots + finished jobs waiting
    uint32_t width;        // swapchain extent
    uint32_t height;
};

struct renderer_memory_stats_t {
    uint32_t slots;
    uint64_t brick_cache; // bytes of the slots' brick caches
    uint64_t gpu_mesh;    // allocation bytes of the slots' mesh buffers
    uint32_t gpu_mesh_buffers;
    uint64_t pending_free; // allocation bytes waiting on the deferred-free list
    uint32_t jobs_in_flight;
    uint64_t lod_cache; // bytes held by the far-terrain cache
    uint64_t lod_cache_budget;
    uint64_t vma_vram; // allocation bytes in device-local heaps
    uint64_t vma_host; // allocation bytes in the other heaps
};

struct renderer_mesh_stats_t {
    uint32_t slots;
    uint32_t dirty_slots;
    uint32_t jobs_in_flight;
    uint32_t done_waiting; // finished jobs not yet installed
    float average_build_ms;
    float average_light_ms;
    float average_bricks;
};

struct renderer_lod_stats_t {
    uint32_t cached_chunks;
    uint32_t cache_mib;
    uint32_t slots;
    uint32_t visible_slots;
    uint32_t queued_downsample;
    uint32_t downsample_jobs;
    uint32_t mesh_jobs;
    uint32_t disk_keys_waiting;
};

// The weather visuals at the camera. The two indices are registry indices (0..65535) kept in signed 16-bit fields:
// read them as uint16_t.
struct renderer_wx_debug_t {
    int16_t climate;
    int16_t weather;
    float intensity;
    float overlay;
    float coverage;
    float fog;
    float wind_speed;
    float wind_dir;
    float cloud_height;
    float cloud_thickness;
    float cloud_density;
    float cloud_wind_speed;
    float cloud_wind_dir;
    float pollution;        // first atmosphere value of the player's dimension
    float pollution_amount; // pollution / the dimension's threshold, 0..1
    float atmosphere_second;
    float greenhouse_ratio; // second value / the dimension's greenhouse reference
    float volumetric_density;
    float volumetric_intensity;
    float volumetric_color[3];
    const char *volumetric_shader; // null for the default
    uint8_t volumetric_active;
    const char *atmosphere_name; // interned pollution name, null when none
};

struct renderer_time_debug_t {
    uint64_t tick;
    uint64_t day;
    uint64_t day_length; // ticks
    float time_of_day;   // 0..1
    uint64_t year;
    uint64_t day_of_year;
    uint64_t year_length; // days; 0: no years
    int32_t season;       // -1 none
    uint8_t season_count;
    const char *season_name; // locale key, null without a season
    const char *season_id;   // null without a season
};

// What the ambience mixer reads of the player's surroundings.
struct renderer_audio_env_t {
    float cover;         // smoothed roof cover
    float surface_depth; // how far the camera is below the terrain surface
    float sun_height;
    float time_of_day;
    int32_t season; // -1 none
    uint8_t in_medium;
    uint16_t medium_block;
    uint16_t ground_block;
    uint8_t ground_kind;
    uint8_t environment_class; // 0 open, 1 open and high, 2 enclosed, 3 enclosed and deep
    float environment_blend;
    uint8_t god_mode;
    int16_t ground_second; // a block index (0..65535, 0 none) in a signed field: read it as uint16_t
};

// One cell (64 x 64 blocks) of the distant-weather map.
struct renderer_wx_cell_t {
    float coverage;
    float wetness;
    float thickness; // blocks
    float density;
    float altitude;
    int32_t cell_x;
    int32_t cell_z;
};

static_assert(offsetof(renderer_use_entry_t, channel) == 1);
static_assert(offsetof(renderer_use_entry_t, id) == 8);
static_assert(offsetof(renderer_use_entry_t, icon) == 16);
static_assert(offsetof(renderer_use_entry_t, name_key) == 24);
static_assert(offsetof(renderer_use_entry_t, duration) == 32);
static_assert(offsetof(renderer_use_entry_t, cooldown) == 36);
static_assert(sizeof(renderer_use_entry_t) == 40);
static_assert(offsetof(renderer_use_view_t, count) == 320);
static_assert(offsetof(renderer_use_view_t, primary) == 321);
static_assert(offsetof(renderer_use_view_t, selected) == 322);
static_assert(offsetof(renderer_use_view_t, holding) == 323);
static_assert(offsetof(renderer_use_view_t, progress) == 324);
static_assert(sizeof(renderer_use_view_t) == 328);
static_assert(offsetof(renderer_gpu_stats_t, cpu_frame) == 4);
static_assert(offsetof(renderer_gpu_stats_t, zones) == 8);
static_assert(offsetof(renderer_gpu_stats_t, chunks) == 36);
static_assert(offsetof(renderer_gpu_stats_t, shadow_dim) == 40);
static_assert(offsetof(renderer_gpu_stats_t, shadow_extent) == 44);
static_assert(offsetof(renderer_gpu_stats_t, shadow_chunks) == 48);
static_assert(offsetof(renderer_gpu_stats_t, shadow_draws) == 52);
static_assert(offsetof(renderer_gpu_stats_t, shadow_triangles) == 56);
static_assert(offsetof(renderer_gpu_stats_t, scene_chunks) == 64);
static_assert(offsetof(renderer_gpu_stats_t, scene_bricks) == 68);
static_assert(offsetof(renderer_gpu_stats_t, scene_hidden) == 72);
static_assert(offsetof(renderer_gpu_stats_t, scene_draws) == 76);
static_assert(offsetof(renderer_gpu_stats_t, scene_triangles) == 80);
static_assert(offsetof(renderer_gpu_stats_t, msaa) == 88);
static_assert(offsetof(renderer_gpu_stats_t, msaa_max) == 92);
static_assert(offsetof(renderer_gpu_stats_t, mesh_backlog) == 96);
static_assert(offsetof(renderer_gpu_stats_t, width) == 100);
static_assert(offsetof(renderer_gpu_stats_t, height) == 104);
static_assert(sizeof(renderer_gpu_stats_t) == 112);
static_assert(offsetof(renderer_memory_stats_t, brick_cache) == 8);
static_assert(offsetof(renderer_memory_stats_t, gpu_mesh) == 16);
static_assert(offsetof(renderer_memory_stats_t, gpu_mesh_buffers) == 24);
static_assert(offsetof(renderer_memory_stats_t, pending_free) == 32);
static_assert(offsetof(renderer_memory_stats_t, jobs_in_flight) == 40);
static_assert(offsetof(renderer_memory_stats_t, lod_cache) == 48);
static_assert(offsetof(renderer_memory_stats_t, lod_cache_budget) == 56);
static_assert(offsetof(renderer_memory_stats_t, vma_vram) == 64);
static_assert(offsetof(renderer_memory_stats_t, vma_host) == 72);
static_assert(sizeof(renderer_memory_stats_t) == 80);
static_assert(offsetof(renderer_mesh_stats_t, done_waiting) == 12);
static_assert(offsetof(renderer_mesh_stats_t, average_build_ms) == 16);
static_assert(offsetof(renderer_mesh_stats_t, average_light_ms) == 20);
static_assert(offsetof(renderer_mesh_stats_t, average_bricks) == 24);
static_assert(sizeof(renderer_mesh_stats_t) == 28);
static_assert(offsetof(renderer_lod_stats_t, cache_mib) == 4);
static_assert(offsetof(renderer_lod_stats_t, disk_keys_waiting) == 28);
static_assert(sizeof(renderer_lod_stats_t) == 32);
static_assert(offsetof(renderer_wx_debug_t, weather) == 2);
static_assert(offsetof(renderer_wx_debug_t, intensity) == 4);
static_assert(offsetof(renderer_wx_debug_t, fog) == 16);
static_assert(offsetof(renderer_wx_debug_t, wind_speed) == 20);
static_assert(offsetof(renderer_wx_debug_t, cloud_height) == 28);
static_assert(offsetof(renderer_wx_debug_t, cloud_wind_speed) == 40);
static_assert(offsetof(renderer_wx_debug_t, cloud_wind_dir) == 44);
static_assert(offsetof(renderer_wx_debug_t, pollution) == 48);
static_assert(offsetof(renderer_wx_debug_t, pollution_amount) == 52);
static_assert(offsetof(renderer_wx_debug_t, atmosphere_second) == 56);
static_assert(offsetof(renderer_wx_debug_t, greenhouse_ratio) == 60);
static_assert(offsetof(renderer_wx_debug_t, volumetric_density) == 64);
static_assert(offsetof(renderer_wx_debug_t, volumetric_intensity) == 68);
static_assert(offsetof(renderer_wx_debug_t, volumetric_color) == 72);
static_assert(offsetof(renderer_wx_debug_t, volumetric_shader) == 88);
static_assert(offsetof(renderer_wx_debug_t, volumetric_active) == 96);
static_assert(offsetof(renderer_wx_debug_t, atmosphere_name) == 104);
static_assert(sizeof(renderer_wx_debug_t) == 112);
static_assert(offsetof(renderer_time_debug_t, day) == 8);
static_assert(offsetof(renderer_time_debug_t, day_length) == 16);
static_assert(offsetof(renderer_time_debug_t, time_of_day) == 24);
static_assert(offsetof(renderer_time_debug_t, year) == 32);
static_assert(offsetof(renderer_time_debug_t, day_of_year) == 40);
static_assert(offsetof(renderer_time_debug_t, year_length) == 48);
static_assert(offsetof(renderer_time_debug_t, season) == 56);
static_assert(offsetof(renderer_time_debug_t, season_count) == 60);
static_assert(offsetof(renderer_time_debug_t, season_name) == 64);
static_assert(offsetof(renderer_time_debug_t, season_id) == 72);
static_assert(sizeof(renderer_time_debug_t) == 80);
static_assert(offsetof(renderer_audio_env_t, season) == 16);
static_assert(offsetof(renderer_audio_env_t, in_medium) == 20);
static_assert(offsetof(renderer_audio_env_t, medium_block) == 22);
static_assert(offsetof(renderer_audio_env_t, ground_block) == 24);
static_assert(offsetof(renderer_audio_env_t, ground_kind) == 26);
static_assert(offsetof(renderer_audio_env_t, environment_class) == 27);
static_assert(offsetof(renderer_audio_env_t, environment_blend) == 28);
static_assert(offsetof(renderer_audio_env_t, god_mode) == 32);
static_assert(offsetof(renderer_audio_env_t, ground_second) == 34);
static_assert(sizeof(renderer_audio_env_t) == 36);
static_assert(offsetof(renderer_wx_cell_t, altitude) == 16);
static_assert(offsetof(renderer_wx_cell_t, cell_x) == 20);
static_assert(offsetof(renderer_wx_cell_t, cell_z) == 24);
static_assert(sizeof(renderer_wx_cell_t) == 28);

struct lookat_block_event_t;
struct lookat_item_event_t;

// Read-only views (17 slots), main thread.
struct view_plugin_t {
    bool (*camera_position_get)(float pos[3]);
    bool (*camera_direction_get)(float forward[3], float *yaw, float *pitch);
    bool (*player_dim_get)(uint16_t *dimension);
    bool (*player_debug_get)(double pos[3], float vel[3], uint8_t *on_ground, int32_t *remote_players);
    bool (*block_light_get)(int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky);
    bool (*block_sky_open_get)(int32_t x, int32_t y, int32_t z, bool *open);
    void (*wx_debug_get)(renderer_wx_debug_t *out);
    // The climate index (0..65535) in a signed result and out: read it as uint16_t.
    int16_t (*tint_debug_get)(uint8_t *slot, uint32_t *rgb, int16_t *climate);
    bool (*time_debug_get)(renderer_time_debug_t *out);
    bool (*mesh_stats_get)(renderer_mesh_stats_t *out);
    bool (*lod_stats_get)(renderer_lod_stats_t *out);
    bool (*memory_stats_get)(renderer_memory_stats_t *out);
    bool (*gpu_stats_get)(renderer_gpu_stats_t *out);
    uint32_t (*msaa_samples_get)(uint32_t *max);
    bool (*gpu_name_get)(char *out, uint64_t capacity);
    bool (*lookat_current_get)(lookat_block_event_t *out);
    bool (*lookat_current_item_get)(lookat_item_event_t *out);
};

struct chunk_strata_t;
struct cell_gas_t;
struct chunk_store_memory_t;
struct packet_block_physics_response_t;
struct client_network_stats_t;

// World queries against the client's chunk store (6 slots); false without a session, a store or an out pointer.
struct world_plugin_t {
    bool (*block_get)(int32_t x, int32_t y, int32_t z, uint64_t *cell);
    bool (*strata_get)(int32_t x, int32_t y, int32_t z, chunk_strata_t *out);
    bool (*gas_get)(int32_t x, int32_t y, int32_t z, cell_gas_t *out);
    bool (*memory_get)(chunk_store_memory_t *out);
    bool (*block_physics_get)(packet_block_physics_response_t *out);
    bool (*weather_at)(uint16_t dimension, double x, double z, uint16_t *weather, uint64_t *a, uint64_t *b);
};

// Network statistics (3 slots).
struct net_plugin_t {
    void (*stats_get)(client_network_stats_t *out);
    uint64_t (*world_tick_get)(void);
    uint32_t (*tick_rate_get)(void);
};

struct client_context_t {
    const ui_plugin_t *ui;
    const input_plugin_t *input;
    const view_plugin_t *view;
    const world_plugin_t *world;
    const net_plugin_t *net;
};

#define CLIENT_ABI_SLOT(table, field, index) static_assert(offsetof(table, field) == (index) * sizeof(void *))
CLIENT_ABI_SLOT(ui_plugin_t, draw, 0);
CLIENT_ABI_SLOT(ui_plugin_t, widget_register, 1);
CLIENT_ABI_SLOT(ui_plugin_t, widget_unregister, 2);
CLIENT_ABI_SLOT(ui_plugin_t, model_string, 3);
CLIENT_ABI_SLOT(ui_plugin_t, model_number, 4);
CLIENT_ABI_SLOT(ui_plugin_t, model_bool, 5);
CLIENT_ABI_SLOT(ui_plugin_t, action, 6);
CLIENT_ABI_SLOT(ui_plugin_t, time, 7);
CLIENT_ABI_SLOT(ui_plugin_t, window_open, 8);
CLIENT_ABI_SLOT(ui_plugin_t, window_close, 9);
CLIENT_ABI_SLOT(ui_plugin_t, window_toggle, 10);
CLIENT_ABI_SLOT(ui_plugin_t, window_is_open, 11);
static_assert(sizeof(ui_plugin_t) == 12 * sizeof(void *));
CLIENT_ABI_SLOT(input_plugin_t, action_register, 0);
CLIENT_ABI_SLOT(input_plugin_t, action_unregister, 1);
CLIENT_ABI_SLOT(input_plugin_t, action_is_down, 2);
CLIENT_ABI_SLOT(input_plugin_t, on_action, 3);
CLIENT_ABI_SLOT(input_plugin_t, off_action, 4);
static_assert(sizeof(input_plugin_t) == 5 * sizeof(void *));
CLIENT_ABI_SLOT(view_plugin_t, camera_position_get, 0);
CLIENT_ABI_SLOT(view_plugin_t, camera_direction_get, 1);
CLIENT_ABI_SLOT(view_plugin_t, player_dim_get, 2);
CLIENT_ABI_SLOT(view_plugin_t, player_debug_get, 3);
CLIENT_ABI_SLOT(view_plugin_t, block_light_get, 4);
CLIENT_ABI_SLOT(view_plugin_t, block_sky_open_get, 5);
CLIENT_ABI_SLOT(view_plugin_t, wx_debug_get, 6);
CLIENT_ABI_SLOT(view_plugin_t, tint_debug_get, 7);
CLIENT_ABI_SLOT(view_plugin_t, time_debug_get, 8);
CLIENT_ABI_SLOT(view_plugin_t, mesh_stats_get, 9);
CLIENT_ABI_SLOT(view_plugin_t, lod_stats_get, 10);
CLIENT_ABI_SLOT(view_plugin_t, memory_stats_get, 11);
CLIENT_ABI_SLOT(view_plugin_t, gpu_stats_get, 12);
CLIENT_ABI_SLOT(view_plugin_t, msaa_samples_get, 13);
CLIENT_ABI_SLOT(view_plugin_t, gpu_name_get, 14);
CLIENT_ABI_SLOT(view_plugin_t, lookat_current_get, 15);
CLIENT_ABI_SLOT(view_plugin_t, lookat_current_item_get, 16);
static_assert(sizeof(view_plugin_t) == 17 * sizeof(void *));
CLIENT_ABI_SLOT(world_plugin_t, block_get, 0);
CLIENT_ABI_SLOT(world_plugin_t, strata_get, 1);
CLIENT_ABI_SLOT(world_plugin_t, gas_get, 2);
CLIENT_ABI_SLOT(world_plugin_t, memory_get, 3);
CLIENT_ABI_SLOT(world_plugin_t, block_physics_get, 4);
CLIENT_ABI_SLOT(world_plugin_t, weather_at, 5);
static_assert(sizeof(world_plugin_t) == 6 * sizeof(void *));
CLIENT_ABI_SLOT(net_plugin_t, stats_get, 0);
CLIENT_ABI_SLOT(net_plugin_t, world_tick_get, 1);
CLIENT_ABI_SLOT(net_plugin_t, tick_rate_get, 2);
static_assert(sizeof(net_plugin_t) == 3 * sizeof(void *));
CLIENT_ABI_SLOT(client_context_t, ui, 0);
CLIENT_ABI_SLOT(client_context_t, input, 1);
CLIENT_ABI_SLOT(client_context_t, view, 2);
CLIENT_ABI_SLOT(client_context_t, world, 3);
CLIENT_ABI_SLOT(client_context_t, net, 4);
static_assert(sizeof(client_context_t) == 5 * sizeof(void *));
#undef CLIENT_ABI_SLOT
