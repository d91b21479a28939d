// The "flame" UI widget: an animated fire drawn through the client context's draw table. A window places it with
// {"type": "flame", "bind": "$path", "width": .., "height": ..}: tongues of fire while the bound boolean is true,
// five glowing embers while it is false or unbound. The animation follows the UI time only, so every flame on
// screen flickers in step.
#pragma once

#include "app/client_abi.h"

// The widget type record registered in the windowed client.
extern const ui_plugin_widget_t g_flame;

// Size of a flame element: the view's size when positive, else the element's own, else 64 × 80.
void flame_size(const ui_plugin_widget_info_t *info, const float state[2], float *w, float *h);

// Called by the plug-in's stop in a windowed client: unregisters the type and frees the states of flame elements
// that windows still hold (the host no longer calls this library for them).
void flame_stop(plugin_context_t *context);
