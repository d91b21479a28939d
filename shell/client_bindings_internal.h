// Shared by the client binding sources (client_bindings.cpp, client_bindings_worlds.cpp, client_bindings_cells.cpp,
// client_bindings_render.cpp, gui_bindings.cpp): the session they act on, the registration helper and the way to
// the main thread.
#pragma once

#include "client/main_thread.h"
#include "console/console.h"
#include "net/client.h"

#include <cstdint>
#include <string>
#include <type_traits>

struct lua_State;

// The session given at registration; null when there is none.
client_network_t *_client_bindings_net(void);

// "PLAYING", "CONNECTING", "LAUNCHING" or "DISCONNECTED".
const char *_client_bindings_state_text(void);

// Connects to "host[:port]" as the local player with the password (null: none); false without a session or
// with an address that does not parse.
bool _client_bindings_connect(const char *uri, const char *password);

// Registers module.name (module null: a global) as an ordinary function (not for sandboxed sessions) and
// counts a failure into *ok.
void _client_bindings_add(const char *module, const char *name, console_native_fn fn, const char *help, bool *ok);

// The registrations of the world and server functions and of the cell and diagnostics functions, in the
// order of the client's function list.
void _client_bindings_servers_register(bool *ok);
void _client_bindings_worlds_register(bool *ok);
void _client_bindings_cells_register(bool *ok);
void _client_bindings_stats_register(bool *ok);
void _client_bindings_shapes_register(bool *ok);
void _client_bindings_ready_register(bool *ok);
void _client_bindings_gpu_stats_register(bool *ok);
// Weather.*, Climate.get, Actions.current and Client.blockLight.
void _client_bindings_render_register(bool *ok);

// How long a script function waits for the main thread to take its call. A call normally runs at the next frame;
// the bound is generous because a software renderer on a busy machine can take seconds per frame.
constexpr uint32_t CLIENT_BINDINGS_MAIN_TIMEOUT_MS = 30000;

// Raises the Lua error of a call the main thread did not take in time: "<name>: the game was busy and did not take
// the call".
int _client_bindings_not_taken(lua_State *L, const char *name);

// Runs fn on the main thread and waits for it (at once when the caller is the main thread: an inline session).
// True when it ran; false when there is no main thread (a headless client, or the graphics shut down), where the
// function answers as without a world. A call the main thread did not take within the time-out raises the Lua
// error of _client_bindings_not_taken naming the function (name): the game exists but was busy, and answering
// "no world" there would mislead the script. The renderer's, look-at's and camera's state belongs to the main
// thread: the functions read it only inside fn, into plain records, and build their Lua results (and raise their
// errors) on their own thread afterwards.
template <typename F> bool _client_bindings_on_main(lua_State *L, const char *name, F &&fn) {
    using fn_t = std::remove_reference_t<F>;
    const main_thread_result_t result =
        main_thread_run([](void *user) { (*static_cast<fn_t *>(user))(); }, &fn, CLIENT_BINDINGS_MAIN_TIMEOUT_MS);
    if (result == MAIN_THREAD_NOT_TAKEN) {
        _client_bindings_not_taken(L, name);
    }
    return result == MAIN_THREAD_RAN;
}

// Main thread: the Weather.map text for a radius (clamped to 1..47) around the camera; false without a camera.
bool _client_bindings_weather_map(int32_t radius, std::string *out);
// The map glyph of a cell: "." below half a ninth of coverage, else the digit of its ninths (at most 9), or the
// letter of the same rank ("A" for 1) when wetness is above 0.25.
char _client_bindings_weather_glyph(float coverage, float wetness);
// The cell in front of a block target's face: 0 below, 1 above, 2 -z, 3 +z, 4 -x, 5 +x.
void _client_bindings_face_cell(const int32_t target[3], uint8_t face, int32_t out[3]);
// Adds "renderer" (MB figures) to the table on top of the stack when the renderer reports its memory.
void _client_bindings_memory_renderer(lua_State *L);
