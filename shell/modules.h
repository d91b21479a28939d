// Registration points of the client program for the modules above the platform layer: the UI, the world
// renderer, the client's script functions and the updater. The entry (shell/main.cpp) calls each slot at its
// place in the start-up and shutdown order when the slot is filled, and goes on without it when it is null:
// a windowed client without a UI or renderer opens its window and runs its frames with the platform layer.
#pragma once

#include <cstddef>

struct graphics_t;
struct client_context_t;
struct client_network_t;

struct shell_modules_t {
    // The UI core: init with the graphics object (false ends the client with exit code 3), its shutdown, the
    // client context handed to the plug-ins before they start, and the loading screen's pending connect
    // (pending, text shown: null for none).
    bool (*ui_init)(graphics_t *graphics);
    void (*ui_shutdown)(void);
    client_context_t *(*ui_plugin_context_get)(void);
    void (*ui_session_pending_set)(bool pending, const char *text);
    // The world renderer: init installs its frame hooks (false only warns), shutdown clears them.
    bool (*renderer_init)(graphics_t *graphics);
    void (*renderer_shutdown)(void);
    // The updater and its script functions; relaunch starts the program again after an applied update.
    bool (*updater_init)(void);
    void (*updater_shutdown)(void);
    bool (*updater_bindings_register)(void);
    void (*updater_relaunch)(int argc, char **argv);
    // The client's script functions (Client, Items, Inventory, ...) over the network session, and their
    // shutdown; the input, camera, look-at, GPU and screenshot functions.
    bool (*client_bindings_register)(client_network_t *network);
    void (*client_bindings_shutdown)(void);
    bool (*gui_bindings_register)(void);
};

// The table the shell installs into the renderer: what the renderer reads of the UI and the look-at tracker.
struct renderer_ui_view_t;
const renderer_ui_view_t *shell_modules_renderer_ui_view(void);

// The program's table (the modules built into it); never null.
const shell_modules_t *shell_modules_get(void);
