// The plug-in side of widget types: the records a plug-in's widget type is made of. They cross the plug-in
// interface, so their layouts are fixed and this header includes nothing a plug-in could not (no JSON library:
// a plug-in reads its element through ui_widget_element_t). Registration goes through the client context;
// the registry itself is ui/widget.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct plugin_context_t;

// Reader of one element's members, handed to a plug-in widget's parse; valid during that call only. Each
// reader looks at the first member with the key; a missing member or one of another kind returns false and
// leaves out unchanged. number accepts every JSON number kind; text copies up to capacity - 1 bytes.
struct ui_widget_element_t {
    const void *element; // opaque
    bool (*number)(const ui_widget_element_t *element, const char *key, double *out);
    bool (*text)(const ui_widget_element_t *element, const char *key, char *out, uint64_t capacity);
    bool (*boolean)(const ui_widget_element_t *element, const char *key, bool *out);
};
static_assert(offsetof(ui_widget_element_t, number) == 8);
static_assert(offsetof(ui_widget_element_t, text) == 16);
static_assert(offsetof(ui_widget_element_t, boolean) == 24);
static_assert(sizeof(ui_widget_element_t) == 32);

// Built for each render call of a plug-in widget; valid during it.
struct ui_plugin_widget_info_t {
    const char *id;
    const char *bind;
    const char *action;
    float width;  // the element's "width"
    float height; // the element's numeric "size"
};
static_assert(offsetof(ui_plugin_widget_info_t, bind) == 8);
static_assert(offsetof(ui_plugin_widget_info_t, action) == 16);
static_assert(offsetof(ui_plugin_widget_info_t, width) == 24);
static_assert(offsetof(ui_plugin_widget_info_t, height) == 28);
static_assert(sizeof(ui_plugin_widget_info_t) == 32);

// A plug-in widget type. The name is kept up to 63 characters; registering a name again replaces the type.
struct ui_plugin_widget_t {
    const char *name;
    bool (*parse)(plugin_context_t *context, const ui_widget_element_t *element, void **state); // optional
    void (*render)(plugin_context_t *context, void *state, const ui_plugin_widget_info_t *info,
                   uint64_t window);                      // required
    void (*free)(plugin_context_t *context, void *state); // optional
};
static_assert(offsetof(ui_plugin_widget_t, parse) == 8);
static_assert(offsetof(ui_plugin_widget_t, render) == 16);
static_assert(offsetof(ui_plugin_widget_t, free) == 24);
static_assert(sizeof(ui_plugin_widget_t) == 32);
