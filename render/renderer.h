// The world renderer seen from the rest of the client.
//
// renderer_init registers the renderer's events ("renderer:ready" and the "client:" interaction events) and its
// configuration keys, starts the shader system and installs three hooks of the graphics object: the world update
// (every frame on the main thread, before the ImGui frame), the prepass (off-screen passes) and the world draw
// (inside the swapchain pass). renderer_shutdown clears them and tears everything down.
//
// Render session: started by the world update in the first frame in which the client network is in a world
// (state 5); it builds the worker pools, the baked models, the block texture array, the pipelines and materials,
// the sky and post objects, loads the dimension's settings and places the player and camera ("World session
// started (spawn ...)"). It ends when the client leaves the world, when "graphics.msaa" changes (and starts again
// in the same frame, where the player stood) and at shutdown ("World session ended"). A start that cannot build
// the essentials logs an error, asks the network to disconnect and is not retried until the client has left the
// world. The world is "ready" (event "renderer:ready") once the camera's chunk has no mesh job in flight or
// 8000 ms after the start.
//
// Layers: the renderer sits below the UI and the shell. What it needs of them (the screen and menu mode, the game
// pointer, the look-at tracker) it reads through renderer_ui_view_t, which the higher layer installs; without it the
// world update behaves as on the main screen outside menu mode, without look-at.
//
// Threads: everything here runs on the main thread, except the queries marked otherwise. Log tag "Renderer".
#pragma once

#include <cstdint>

struct graphics_t;

// What the renderer reads of the UI and the shell; every slot may be null.
struct renderer_ui_view_t {
    int32_t (*screen_current)(void); // 3 is the main (in-game) screen
    bool (*menu_mode_active)(void);
    void (*menu_mode_exit)(void);
    bool (*game_pointer_active)(void);
    void (*game_pointer_move)(float dx, float dy);
    // The look-at tracker: started and stopped with the renderer, updated every frame on the main screen.
    bool (*lookat_init)(void);
    void (*lookat_shutdown)(void);
    void (*lookat_update)(const float position[3], const float forward[3], uint16_t dimension);
    void (*lookat_clear)(void);
};

// Installs the table (null: none); it must outlive its installation. Main thread, before the frames that read it.
void renderer_ui_view_set(const renderer_ui_view_t *view);

bool renderer_init(graphics_t *graphics);
void renderer_shutdown(void);

// Whether a render session is active, and whether it still waits for the terrain around the camera.
bool renderer_session_active(void);
bool renderer_waiting_for_terrain(void);

// Sample counts for the settings and plug-ins: the device's maximum (1 without graphics) and the latched count.
uint32_t renderer_msaa_max_samples(void);
uint32_t renderer_msaa_active_samples(void);

// Stage timings of the last render session start, in milliseconds, in the order of the log lines: block model
// bake, shape bake, item model bake, tint palette, texture decode+upload, pipeline build, material/shader compile,
// pass objects; and the whole start. For the benchmark and the diagnostics.
constexpr uint32_t RENDERER_START_STAGES = 8;
struct renderer_start_timings_t {
    double stage_ms[RENDERER_START_STAGES];
    double total_ms;
};
const char *renderer_start_stage_name(uint32_t stage);
bool renderer_start_timings_get(renderer_start_timings_t *out);

// A visual lightning flash at the position (colour null for white, strength 0 or below for 1) while a render
// session is active; nothing otherwise. Dispatches "client:wx_strike" {f32 x, y, z, strength}.
void renderer_lightning_strike(const float position[3], const float *color, float strength);
