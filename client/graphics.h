// The graphics front: the client's one graphics object and its frame loop.
//
// graphics_init creates the object once per process: it registers the graphics configuration keys
// ("graphics.*"), brings up the platform's video, the window, the Vulkan context, the ImGui layer, the
// input actions and the screenshot service, and runs the first-start detection around them. graphics_frame
// runs one iteration of the client's main loop: it drains the window's events (to ImGui and the input
// actions), handles resizing and minimising, and records and presents one frame, calling four hook slots
// that other subsystems install. The client's main calls graphics_init, then the UI's and the renderer's
// init (which install their hooks), then graphics_frame for as long as it returns true. A headless client
// never creates the graphics object.
//
// Hooks, in the order a frame calls them (an empty slot is skipped; the installer owns its slot and
// clears it on its own shutdown by installing null):
//   world update  fn(g, world user)                  after event handling, before the ImGui frame
//   UI draw       fn(g, UI user)                     between the ImGui frame begin and the Vulkan frame begin
//   prepass       fn(g, command buffer, world user)  after the frame began and zone 0 opened; off-screen passes
//   world draw    fn(g, command buffer, world user)  inside the swapchain pass, before ImGui renders
//
// Events: "graphics:inited" is dispatched once with the 8-byte object pointer. The object listens to
// "app:init" (keeps the app record), "config:changed" ("graphics.resolution" and "graphics.fullscreen"
// apply the window mode at the next frame, "graphics.vsync" rebuilds the swapchain) and "locale:loaded"
// (refreshes the title); the listeners run on the event thread and only set atomic flags.
//
// Threads: init, frame, shutdown and every hook run on the main thread. graphics_fonts_set and
// graphics_quit_request may run on any thread. Log tag "Graphics".
#pragma once

#include "volk.h"

#include "engine/platform/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct app_t;
struct game_window_t;
struct vk_context_t;
struct graphics_t;

constexpr uint32_t GRAPHICS_FONT_SLOTS = 4; // body, bold, monospace, bold monospace
constexpr uint32_t GRAPHICS_FONT_KEY_MAX = 128;

// The four UI font settings: asset keys, then sizes in pixels, in slot order. An empty key or a size of 0
// or less means the slot's default.
struct graphics_fonts_t {
    char keys[GRAPHICS_FONT_SLOTS][GRAPHICS_FONT_KEY_MAX];
    float sizes[GRAPHICS_FONT_SLOTS];
};
static_assert(sizeof(graphics_fonts_t) == 528);
static_assert(offsetof(graphics_fonts_t, sizes) == 512);

typedef void (*graphics_hook_fn)(graphics_t *g, void *user);
typedef void (*graphics_pass_fn)(graphics_t *g, VkCommandBuffer command_buffer, void *user);

struct graphics_t {
    game_window_t *window;
    vk_context_t *vk;
    std::atomic<app_t *> app;        // from "app:init"; null until then
    std::atomic<uint8_t> running;    // 1 from creation; cleared by a quit request or the window closing
    std::atomic<uint8_t> mode_flag;  // apply resolution and fullscreen at the next frame
    std::atomic<uint8_t> title_flag; // refresh the title and the application name
    std::atomic<uint8_t> font_flag;  // reload the UI fonts
    thread_mutex_t font_mutex;       // guards fonts
    graphics_fonts_t fonts;
    std::atomic<uint8_t> rebuild_flag; // rebuild the swapchain before the next frame
    graphics_hook_fn ui_draw;
    void *ui_user;
    graphics_hook_fn world_update;
    graphics_pass_fn prepass;
    graphics_pass_fn world_draw;
    void *world_user;
    uint32_t inited_event;
    uint64_t listener_app;
    uint64_t listener_config;
    uint64_t listener_locale;
};

// Creates the graphics object, or returns the existing one; null on failure.
graphics_t *graphics_init(void);
// Tears everything down; nothing without a graphics object.
void graphics_shutdown(void);
// Runs one frame; false when the loop must end (no object, the running byte or the app's running flag
// cleared).
bool graphics_frame(graphics_t *g);
// Ends the loop at the next graphics_frame (clears the running byte and the app's running flag).
void graphics_quit_request(graphics_t *g);

void graphics_ui_draw_set(graphics_t *g, graphics_hook_fn fn, void *user);
void graphics_world_hooks_set(graphics_t *g, graphics_hook_fn update, graphics_pass_fn draw, void *user);
void graphics_world_prepass_set(graphics_t *g, graphics_pass_fn fn);

graphics_t *graphics_get(void);
app_t *graphics_app_get(graphics_t *g);
game_window_t *graphics_window_get(graphics_t *g);
vk_context_t *graphics_vk_get(graphics_t *g);

// Replaces the font settings and asks for a reload at the next frame, unless nothing changed (keys as
// text, sizes in hundredths of a pixel).
void graphics_fonts_set(graphics_t *g, const graphics_fonts_t *fonts);
