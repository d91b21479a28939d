// Widget tree and widget-type registry.
//
// A window's "components" array, and any widget description a window script builds, becomes an array of
// widget records (ui_widget_t) owned by whoever parsed it (the window, a parent widget, the script widget
// cache). Each frame ui_widget_render draws one record over ImGui and the drawing layer (ui/ui_draw.h): the
// nine built-in kinds (label, button, input, checkbox, slider, image, container, separator, spacer), or a
// registered widget type.
//
// Registry. Named widget types (the program's basic and settings widgets, plug-in widgets) are registered
// here, at most UI_WIDGET_TYPES_MAX. A registered name takes precedence over a built-in kind of the same
// name. Each widget record keeps a copy of the type it was parsed with, so unregistering or replacing a type
// never leaves a record pointing into the registry.
//
// Plug-in widgets. A plug-in registers a ui_plugin_widget_t through the client context; the registry keeps it
// in one of UI_WIDGET_PLUGIN_SLOTS slots and registers an adapter type under its name. The plug-in never sees a
// JSON library type: its parse callback reads the element through a ui_plugin_attrs_t, a small table of
// reader functions valid during that call only. Ownership per instance: every element a plug-in parsed keeps
// the owner context and callbacks it was parsed with (a binding). When another plug-in registers the same name
// it takes the slot over: the first plug-in's instances then draw nothing (the name now means the other
// plug-in's type) and are freed through the first plug-in's own free callback while it is still registered;
// once the first plug-in has unregistered (its ledger undo at stop) or the slot was freed, its instances are
// freed without calling into it. A slot freed and reused by another type never reaches old instances.
//
// Threads: parsing and rendering run on the main thread. Register, unregister, find and the parse-time lookups
// take one mutex; plug-in callbacks always run without it. Plug-ins register and unregister on the thread that
// starts and stops them. Log tag "UI".
#pragma once

#include "app/client_abi.h"
#include "engine/json_alloc.h"

#include <cstddef>
#include <cstdint>

struct graphics_texture_t;
struct plugin_context_t;
struct ui_action_ctx_t;

constexpr uint32_t UI_WIDGET_TYPES_MAX = 64;
constexpr uint32_t UI_WIDGET_PLUGIN_SLOTS = 32;
constexpr uint32_t UI_WIDGET_STYLE_MAX = 8;

enum ui_widget_kind_t : int32_t {
    UI_WIDGET_LABEL = 0,
    UI_WIDGET_BUTTON = 1,
    UI_WIDGET_INPUT = 2,
    UI_WIDGET_CHECKBOX = 3,
    UI_WIDGET_SLIDER = 4,
    UI_WIDGET_IMAGE = 5,
    UI_WIDGET_CONTAINER = 6,
    UI_WIDGET_SEPARATOR = 7,
    UI_WIDGET_SPACER = 8,
    UI_WIDGET_REGISTERED = 9,
    UI_WIDGET_UNKNOWN = 10,
    UI_WIDGET_PLUGIN_MISSING = 11,
};

struct ui_widget_style_entry_t {
    char name[40];  // style token of the drawing layer ("text", "frame_padding", ...)
    char token[40]; // theme colour name or "$" path; empty for number and colour entries
    uint8_t has_number;
    uint8_t has_colour;
    uint32_t colour; // 0xRRGGBBAA
    double number;
};

struct ui_widget_style_t {
    ui_widget_style_entry_t entries[UI_WIDGET_STYLE_MAX];
    uint8_t count;
    char font[40];
    float font_size;
};

struct ui_widget_t;

// A registered widget type (copied by value into the registry and into every widget parsed with it).
struct ui_widget_type_t {
    const char *name;                                                // not empty
    bool (*parse)(ui_widget_t *widget, const json_value_t *element); // may be null
    void (*render)(ui_widget_t *widget, uint64_t window);            // required
    void (*free)(ui_widget_t *widget);                               // required, may do nothing
};

struct ui_widget_t {
    int32_t kind;          // ui_widget_kind_t
    ui_widget_type_t type; // kind 9: the type it was parsed with
    char type_name[64];
    char id[64];
    char text[128];
    char action[192];
    char bind[96];
    char when[128];
    ui_widget_style_t style;
    char asset[128];
    uint8_t alignment; // 0 left, 1 center, 2 right
    float offset_x, offset_y;
    uint8_t wrap, shadow, autofocus;
    char on_submit[192];
    char history[96];
    int32_t history_cursor; // 0 = not browsing
    uint8_t refocus;
    uint8_t hidden; // skipped by its when-condition last frame
    char on_cancel[192];
    uint8_t complete;
    char on_complete[192];
    double min, max, step;
    float spacing;
    float size;
    char size_token[40];
    float width;
    char edit[256];
    double pending;
    uint8_t active;     // the field or slider was active last frame
    uint8_t was_hidden; // hidden in an earlier frame and shown again since
    uint8_t texture_tried;
    uint8_t trust_refused; // a server's window was refused this widget's configuration binding (logged once)
    uint64_t window;       // handle of the window drawing it (for callbacks)
    ui_widget_t *children;
    uint64_t child_count;
    void *state; // owned by the registered type
    // A command line ("on_submit" or "history") whose definition asks for more than the 255 characters of edit
    // ("max_length", up to UI_INPUT_LINE_MAX - 1, ui/ui_draw.h): its own buffer of line_capacity bytes, owned; null
    // otherwise.
    char *line;
    uint32_t line_capacity;
    // "on_cancel" fires on Esc in the field and, unless the definition says "cancel_outside": false, on a click
    // outside the window (the chat's box closes so; the console keeps its line when the player clicks elsewhere).
    uint8_t cancel_outside;
};

// ---- tree

// Bounds of one components tree (a window definition's, or one a script builds): JSON objects anywhere inside it
// and levels of nesting. A server supplies window definitions; a larger tree is refused whole with a warning.
constexpr uint32_t UI_WIDGETS_OBJECTS_MAX = 4096;
constexpr uint32_t UI_WIDGETS_DEPTH_MAX = 32;

// The widgets of a components array; null with count 0 when the value is not a non-empty array, or when the tree
// exceeds the bounds above.
ui_widget_t *ui_widgets_parse(const json_value_t *components, uint64_t *count);
void ui_widget_render(ui_widget_t *widget, uint64_t window);
// Renders a widget's children in order (for registered container types).
void ui_widget_children_render(ui_widget_t *widget, uint64_t window);
void ui_widgets_free(ui_widget_t *widgets, uint64_t count);
// Clears every widget's texture-tried flag, recursively, so that images report again after an asset load.
void ui_widgets_textures_drop(ui_widget_t *widgets, uint64_t count);

void ui_widget_style_parse(ui_widget_style_t *style, const json_value_t *object);
void ui_widget_style_push(const ui_widget_style_t *style, uint64_t window);
void ui_widget_style_pop(const ui_widget_style_t *style);

// ---- registry

// Creates the registry mutex (once per process); the registry works without it until then (single thread).
void ui_widget_registry_init(void);
bool ui_widget_type_register(const ui_widget_type_t *type);
bool ui_widget_type_unregister(const char *name);
// A copy of the registered type into out; false when none has that name.
bool ui_widget_type_find(const char *name, ui_widget_type_t *out);
uint32_t ui_widget_type_count(void);

bool ui_widget_plugin_register(plugin_context_t *context, const ui_plugin_widget_t *widget);
bool ui_widget_plugin_unregister(plugin_context_t *context, const char *name);

// ---- helpers for the UI modules

// Runs an action through the window scripting runtime; logs "Action '%s' failed: no UI session or no window".
void ui_action_execute_ctx(uint64_t window, const char *action, const ui_action_ctx_t *ctx);
// "#RRGGBB" or "#RRGGBBAA" to ImGui's packing (red in the lowest byte); false for anything else.
bool ui_color_parse(const char *text, uint32_t *out);
const char *ui_json_str(const json_value_t *object, const char *key);
bool ui_json_bool(const json_value_t *object, const char *key, bool fallback);
double ui_json_num(const json_value_t *object, const char *key, double fallback);
// Draws the text on its own line and sets the next item's width (0 or less: the full available width).
void ui_form_label(const char *text, float width);

// What the widgets read from the renderer, installed by the shell (null slots: hand 0).
struct ui_widget_host_t {
    uint8_t (*selected_hand)(void);
};
void ui_widget_host_set(const ui_widget_host_t *host);
// The table installed last (all null when none was).
const ui_widget_host_t *ui_widget_host_get(void);
uint8_t ui_widget_selected_hand(void);
