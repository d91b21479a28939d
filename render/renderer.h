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
// Queries (render/renderer_queries.cpp). They answer false, zero or null while no render session is active, except
// where a query says it reads the state as it stands. Records are filled into memory the caller owns; their layouts
// are part of the plug-in interface (app/client_abi.h).
//
// Threads: everything here runs on the main thread, except the queries marked otherwise. The queries read the
// renderer's state without a lock: they are main-thread-only unless marked "any thread". Code on another thread
// (console sessions) reaches them through main_thread_call. Log tag "Renderer".
#pragma once

#include "app/client_abi.h"

#include <cstdint>

struct graphics_t;
struct ambience_sounds_t;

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
    // Opens a window asset (a block entity's window); false when it did not open.
    bool (*window_open)(const char *key);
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

// ---- queries: camera and player

bool renderer_camera_position_get(float pos[3]);
bool renderer_player_dim_get(uint16_t *dimension);
// Forward unit vector and the angles in degrees; each out may be null.
bool renderer_camera_direction_get(float forward[3], float *yaw, float *pitch);
// Camera requests, applied by the next world update. They take the camera mutex; the session check reads
// main-thread state, so they belong to the main thread as well. Unlocking cancels a pending position request.
bool renderer_camera_lock_set(bool locked);
bool renderer_camera_lock_get(void);
bool renderer_camera_position_set(const float pos[3]);
// With a vector (length at least 1e-6): yaw = atan2(x, -z), pitch = asin(y / length); without one, the degrees.
// False unless the camera is locked.
bool renderer_camera_direction_set(const float dir[3], float yaw_degrees, float pitch_degrees);
// Feet position, velocity, on-ground flag and the number of remote players; each out may be null.
bool renderer_player_debug_get(double pos[3], float vel[3], uint8_t *on_ground, int32_t *remote_players);

// ---- queries: hands, build shapes and the use view (state as it stands)

uint8_t renderer_selected_hand(void); // 0 left, 1 right
bool renderer_mouse_captured(void);
bool renderer_world_ready(void);
uint8_t renderer_build_shape_get(void);
uint8_t renderer_build_shape_get_hand(uint8_t hand);
// Sets the selected hand's shape and persists it in "renderer.place_shape.left" or "renderer.place_shape.right";
// returns what the configuration write returned.
bool renderer_build_shape_set(uint8_t shape);
// False without a session or without an entry.
bool renderer_use_view_get(renderer_use_view_t *out);
// The world box of an item lying in a cell at an offset in the cell; false when the item has no placed model.
bool renderer_item_world_aabb_get(uint16_t item, uint8_t orientation, uint32_t count, int32_t x, int32_t y, int32_t z,
                                  float fx, float fy, float fz, float min[3], float max[3]);

// ---- queries: weather, climate, time and light

// Current weather-visual ids and values as they stand; each out may be null. The climate and weather indices (and
// every other registry index below in a signed 16-bit place) run up to 65535: callers read them as uint16_t.
void renderer_climate_info_get(int16_t *climate, int16_t *weather, float *coverage, float *intensity);
int16_t renderer_tint_debug_get(uint8_t *slot, uint32_t *rgb, int16_t *climate);
void renderer_wx_debug_get(renderer_wx_debug_t *out);
bool renderer_time_debug_get(renderer_time_debug_t *out);
// The distant-weather map's cell over a world column; false outside the 96 x 96 map or without a valid map.
bool renderer_wx_cell_get(double x, double z, renderer_wx_cell_t *out);
bool renderer_wx_map_cell_get(uint32_t cell_x, uint32_t cell_z, float *coverage, float *wetness, float *thickness,
                              float *density);
// Pins the visual weather (null, "auto" or "clear" lift the pin); false for an unknown weather id.
bool renderer_weather_override(const char *name, float intensity);
bool renderer_block_light_get(int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky);
// Needs only the client network with a chunk store.
bool renderer_block_sky_open_get(int32_t x, int32_t y, int32_t z, bool *open);

// ---- queries: sound

bool renderer_audio_ground_get(double x, double y, double z, uint16_t *block, uint8_t *kind, int16_t *second);
bool renderer_audio_env_get(renderer_audio_env_t *out);
const char *renderer_dimension_thunder_get(void);
bool renderer_ambience_sources_get(const ambience_sounds_t **all, const ambience_sounds_t **season);

// ---- queries: statistics

// Counts the finished jobs under the done-list mutex.
bool renderer_mesh_stats_get(renderer_mesh_stats_t *out);
bool renderer_memory_stats_get(renderer_memory_stats_t *out);
// The snapshot the world update refills every frame once a Vulkan context was taken; false before.
bool renderer_gpu_stats_get(renderer_gpu_stats_t *out);
bool renderer_lod_stats_get(renderer_lod_stats_t *out);
// A visual lightning flash at the position (colour null for white, strength 0 or below for 1) while a render
// session is active; nothing otherwise. Dispatches "client:wx_strike" {f32 x, y, z, strength}.
void renderer_lightning_strike(const float position[3], const float *color, float strength);
