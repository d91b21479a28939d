/*
 * Owns the client's window, Vulkan context and UI layer, and runs one frame of the game at a time.
 * graphics_init registers the settings, connects the event listeners, brings the parts up in order
 * and publishes the object through g_graphics; graphics_shutdown takes them down again. The
 * listeners only store the app pointer and raise atomic flags, and graphics_frame clears those
 * flags on its own thread and does the slow work there. A frame runs from flags and window events
 * through queued main-thread work, swapchain rebuild and the world and UI hooks to recording,
 * submission and a screenshot if one is waiting.
 */
#include "client/graphics.h"

#include "app/app.h"
#include "client/first_run.h"
#include "client/font_check.h"
#include "client/imgui_layer.h"
#include "client/input.h"
#include "client/main_thread.h"
#include "client/screenshot.h"
#include "client/vulkan.h"
#include "client/window.h"
#include "console/assets.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "engine/version.h"

#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

static const char *const TAG = "Graphics";
static const char *const GROUP = "base:ui.settings.groups.graphics";
static const char *const DISPLAY = "base:config.categories.display";
static const char *const FEATURES = "base:config.categories.features";
static const char *const RENDERING = "base:config.categories.rendering";
static const char *const MISC = "base:config.categories.misc";
static const char *const DEBUG = "base:config.categories.debug";

// Set as the last part of a successful graphics_init and cleared after the teardown, so a failed
// init leaves it null and a later call starts from the beginning.
static graphics_t *g_graphics = nullptr;
// Main thread: the last key press claimed the keyboard, so the text that follows it is that key's own.
static bool g_claiming_key_text = false;

namespace {

// One row of the settings table. A single double carries the default of three types: a bool is 0
// or 1, and the integer defaults here are small enough for a double to hold exactly. Strings use
// text instead and leave value at 0. Rows without a numeric range leave min, max and step at 0.
struct _key_t {
    const char *key;
    config_type_t type;
    double value;     // int, bool (0 / 1) and float defaults
    const char *text; // string default
    double min, max, step;
    const char *subgroup;
    uint8_t hidden;
    const char *description;
};

const _key_t k_keys[] = {
    {"graphics.resolution", CONFIG_TYPE_STRING, 0, "1920x1080", 0, 0, 0, DISPLAY, 0,
     "Window resolution (<width>x<height>)"},
    {"graphics.fov", CONFIG_TYPE_FLOAT, 90.0, nullptr, 60, 120, 1, DISPLAY, 0, "Field of view in degrees"},
    {"graphics.fullscreen", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, DISPLAY, 0, "Fullscreen window"},
    {"graphics.vsync", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, DISPLAY, 0,
     "Vertical sync: cap the frame rate to the display refresh to avoid tearing"},
    {"graphics.bloom", CONFIG_TYPE_INT, 2, nullptr, 0, 3, 1, FEATURES, 0,
     "Bloom glow for bright light sources (0=off, 1=low, 2=medium, 3=high)"},
    {"graphics.shadow_quality", CONFIG_TYPE_INT, 2, nullptr, 0, 3, 1, FEATURES, 0,
     "Sun shadow quality (0=off, 1=low, 2=medium, 3=high)"},
    {"graphics.volumetric", CONFIG_TYPE_INT, 2, nullptr, 0, 3, 1, FEATURES, 0,
     "Volumetric sun shafts through the air (0=off, 1=low, 2=medium, 3=high). Needs shadows on"},
    {"graphics.msaa", CONFIG_TYPE_INT, 2, nullptr, 0, 8, 0, FEATURES, 0,
     "Anti-aliasing sample count for the world (0=off, 2, 4 or 8)"},
    {"graphics.ao", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, FEATURES, 0, "Ambient occlusion"},
    {"graphics.clouds", CONFIG_TYPE_INT, 1, nullptr, 0, 2, 1, FEATURES, 0,
     "Volumetric clouds (0=off, 1=normal: quarter resolution, 2=fancy: half resolution)"},
    {"graphics.cloud_shadows", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, FEATURES, 0,
     "Clouds cast soft moving shadows on the terrain"},
    {"graphics.lens_flare", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, FEATURES, 0,
     "Lens flare and corona glow around the sun"},
    {"graphics.render_distance", CONFIG_TYPE_INT, 2, nullptr, 1, 2, 1, RENDERING, 0,
     "Full-detail render distance in chunks (1-2)"},
    {"graphics.fog", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, RENDERING, 0,
     "Distance fog: fade far terrain into the sky at the LOD horizon"},
    {"graphics.lod_distance", CONFIG_TYPE_INT, 32, nullptr, 0, 64, 1, RENDERING, 1,
     "Far-terrain (LOD) distance in chunks (0=off, max 64)"},
    {"graphics.lod_cache_mb", CONFIG_TYPE_INT, 512, nullptr, 64, 4096, 64, RENDERING, 1,
     "Memory budget for cached far-terrain (LOD) data, in MB"},
    {"graphics.lod_disk_mb", CONFIG_TYPE_INT, 1024, nullptr, 0, 16384, 256, RENDERING, 1,
     "Disk budget for the per-server far-terrain (LOD) cache, in MB (0=no persistence)"},
    {"graphics.lod", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, RENDERING, 0,
     "Draw far-terrain (LOD) geometry, so anything still visible out there came from the full chunk mesh"},
    {"graphics.lod_heightmap", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, RENDERING, 0,
     "Request server height summaries so never-visited far terrain still renders at LOD"},
    {"graphics.selection_outline", CONFIG_TYPE_BOOL, 1, nullptr, 0, 0, 0, MISC, 1,
     "Outline the block you're aiming at"},
    {"graphics.selection_outline_width", CONFIG_TYPE_FLOAT, 2.5, nullptr, 0.5, 10, 0.5, MISC, 1,
     "Thickness of the block selection outline, in pixels"},
    {"graphics.chunk_borders", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Debug: chunk (red/yellow) and sub-chunk brick (blue) borders"},
    {"graphics.lod_heightmap_tint", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Debug: tint far-terrain preview (heightmap) geometry purple to tell it apart from real LOD data"},
    {"graphics.shadow_near_off", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Debug: draw the sun shadow map as one far box only, skipping the near cascade around the camera"},
    {"graphics.shadow_cast_buried", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Debug: buried geometry (no sky-lit face) casts into the sun shadow map too, as before the culling"},
    {"graphics.cave_culling_off", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Debug: draw every brick in the frustum, also those no sight line from the camera reaches (cave culling off)"},
    {"graphics.clouds_no_history", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Debug: show each frame's raw cloud march, skipping the temporal resolve (tells a reprojection fault from "
     "the march)"},
    {"graphics.wireframe", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Wireframe rendering (draw the world as edges)"},
    {"graphics.bloom_threshold", CONFIG_TYPE_FLOAT, 0.75, nullptr, 0, 1, 0.01, DEBUG, 0,
     "Bloom: scene brightness (luma 0..1) above which a pixel glows"},
    {"graphics.bloom_knee", CONFIG_TYPE_FLOAT, 0.4, nullptr, 0, 0.5, 0.01, DEBUG, 0,
     "Bloom: width of the soft ramp under the threshold"},
    {"graphics.bloom_intensity", CONFIG_TYPE_FLOAT, 0.75, nullptr, 0, 2, 0.05, DEBUG, 0,
     "Bloom: strength the glow is added at"},
    {"graphics.volumetric_intensity", CONFIG_TYPE_FLOAT, 0.75, nullptr, 0, 3, 0.05, DEBUG, 0,
     "Sun shafts: strength multiplier on the authored medium"},
    {"graphics.volumetric_aureole", CONFIG_TYPE_FLOAT, 0.8, nullptr, 0, 1, 0.05, DEBUG, 0,
     "Sun shafts: how much of its glow a ray with no shadow in it keeps (the sun's halo on open sky)"},
    {"graphics.volumetric_horizon", CONFIG_TYPE_FLOAT, 0.75, nullptr, 0, 2, 0.05, DEBUG, 0,
     "Sun shafts: strength multiplier at a horizon sun (1 = none)"},
    {"graphics.volumetric_horizon_lobe", CONFIG_TYPE_FLOAT, 0.85, nullptr, 0.3, 1, 0.05, DEBUG, 0,
     "Sun shafts: how much a horizon sun widens the aureole (1 = not at all, lower = wider)"},
    {"graphics.fullbright", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Fullbright (disable world lighting/shadows)"},
    {"graphics.lod_level_tint", CONFIG_TYPE_BOOL, 0, nullptr, 0, 0, 0, DEBUG, 0,
     "Debug: tint far-terrain (LOD) geometry yellow (nearest band) through orange (farthest), so each LOD level "
     "is visible on sight"},
};
// Adding or removing a row stops the build until this count is changed with it.
static_assert(sizeof(k_keys) / sizeof(k_keys[0]) == 37);

// Indexed by font slot, in the same order as the loaders and failure messages in _fonts_reload. A
// slot whose key is empty falls back to its entry here.
const char *const k_font_defaults[GRAPHICS_FONT_SLOTS] = {"base:fonts/ui", "base:fonts/ui-bold", "base:fonts/monospace",
                                                          "base:fonts/monospace-bold"};

} // namespace

// Copies the key into a std::string, so the set does not depend on the view once the callback has
// returned.
static void _registered_collect(const config_entry_view_t *view, void *user) {
    static_cast<std::unordered_set<std::string> *>(user)->insert(view->key);
}

// Registers the keys that are not registered yet (a graphics object made again in the same process finds
// them from the first time).
static void _graphics_configs_register(void) {
    // The known keys are gathered first and the registration follows in a second loop, so nothing
    // is added to the configuration while it is being iterated.
    std::unordered_set<std::string> existing;
    config_iterate(_registered_collect, &existing);
    for (const _key_t &k : k_keys) {
        if (existing.count(k.key)) {
            continue;
        }
        config_meta_t meta{GROUP, k.subgroup, k.min, k.max, k.step, k.hidden};
        switch (k.type) {
        case CONFIG_TYPE_STRING:
            config_string_register(k.key, k.text, k.description, meta);
            break;
        case CONFIG_TYPE_FLOAT:
            config_float_register(k.key, k.value, k.description, meta);
            break;
        case CONFIG_TYPE_BOOL:
            config_bool_register(k.key, k.value != 0.0, k.description, meta);
            break;
        // Integers end up here, as would a type without a case of its own.
        default:
            config_int_register(k.key, static_cast<int64_t>(k.value), k.description, meta);
            break;
        }
    }
}

// ---- listeners (event thread: flags only)

static void _on_app_init(const event_t *event, void *user) {
    auto *g = static_cast<graphics_t *>(user);
    // The payload is the pointer itself, not the app: event->data points at the bytes of an app_t
    // *, 8 of them on a 64-bit build. The memcpy below reads them without assuming that the buffer
    // is aligned for a pointer.
    if (event->size != sizeof(app_t *) || !event->data) {
        logger_log(LOG_WARN, TAG, "Malformed app:init payload (%zu bytes)", static_cast<size_t>(event->size));
        return;
    }
    app_t *app = nullptr;
    memcpy(&app, event->data, sizeof(app));
    // The pointer is stored before the flags are raised, so a frame that sees a flag from this
    // event also finds the app.
    g->app.store(app);
    g->title_flag.store(1);
    g->font_flag.store(1);
}

static void _on_config_changed(const event_t *event, void *user) {
    auto *g = static_cast<graphics_t *>(user);
    const char *key = static_cast<const char *>(event->data);
    // strcmp needs a terminator inside the payload. A key without one within event->size bytes is
    // ignored: "graphics.vsync" has 14 characters, so its event must carry at least 15 bytes.
    if (!key || event->size == 0 || !memchr(key, '\0', event->size)) {
        return;
    }
    // Resolution and fullscreen go through the window first; if its pixel size changes, the size
    // event in graphics_frame asks for the new swapchain. Vsync leaves the window alone and goes
    // straight to the swapchain rebuild.
    if (strcmp(key, "graphics.resolution") == 0 || strcmp(key, "graphics.fullscreen") == 0) {
        g->mode_flag.store(1);
    } else if (strcmp(key, "graphics.vsync") == 0) {
        g->rebuild_flag.store(1);
    }
}

static void _on_locale_loaded(const event_t *event, void *user) {
    (void)event;
    // The title and the application name are refreshed together in the next frame, since the name
    // is looked up in the locale.
    static_cast<graphics_t *>(user)->title_flag.store(1);
}

// ---- init and teardown

static void _teardown(graphics_t *g) {
    // Serves graphics_shutdown as well as the failing paths of graphics_init, so the window and
    // the context may still be null. The listeners go first because they hold g as their user
    // pointer.
    events_unlisten(g->listener_app);
    events_unlisten(g->listener_config);
    events_unlisten(g->listener_locale);
    // A listener removed while its event is being delivered still runs: let it finish before g goes.
    events_flush();
    // The GPU may still be reading UI resources or swapchain images from the last submitted
    // frames, so it must be idle before they are destroyed. The context then goes before the
    // window it was created from.
    if (g->vk) {
        vk_device_wait_idle(g->vk);
    }
    imgui_layer_shutdown();
    vk_context_destroy(g->vk);
    window_destroy(g->window);
    window_video_quit();
    thread_mutex_destroy(&g->font_mutex);
    // The object was built with placement new in a mem_calloc block, so its destructor is called
    // by hand and the block returned with mem_free; delete would not match.
    g->~graphics_t();
    mem_free(g);
}

graphics_t *graphics_init(void) {
    // A repeated call returns the existing object and sets nothing up twice.
    if (g_graphics) {
        return g_graphics;
    }
    logger_log(LOG_INFO, TAG, "Initializing graphics");
    void *block = mem_calloc(1, sizeof(graphics_t));
    if (!block) {
        logger_log(LOG_ERROR, TAG, "Failed to allocate memory for graphics");
        return nullptr;
    }
    auto *g = new (block) graphics_t();
    g->running.store(1);
    // A new window has had no key press yet: the text a key of an earlier window claimed is no concern of its own.
    g_claiming_key_text = false;
    // Cleaned up by hand, not through _teardown: no listener is connected yet, and the mutex that
    // _teardown destroys does not exist.
    if (!thread_mutex_init(&g->font_mutex)) {
        g->~graphics_t();
        mem_free(g);
        return nullptr;
    }
    _graphics_configs_register();
    g->inited_event = events_type_register("graphics:inited");
    g->listener_app = events_listen(events_type_register("app:init"), _on_app_init, g);
    g->listener_config = events_listen(events_type_register("config:changed"), _on_config_changed, g);
    g->listener_locale = events_listen(events_type_register("locale:loaded"), _on_locale_loaded, g);

    window_app_metadata_set("Holmgar", version_string_get(), "holmgar");
    char error[256] = "";
    if (!window_video_init(error, sizeof(error))) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize SDL: %s", error);
        _teardown(g);
        return nullptr;
    }
    logger_log(LOG_INFO, TAG, "SDL video driver: %s", window_video_driver());
    first_run_display_detect();
    g->window = window_create();
    if (!g->window) {
        _teardown(g);
        return nullptr;
    }
    g->vk = vk_context_create(g->window);
    if (!g->vk) {
        _teardown(g);
        return nullptr;
    }
    const vk_gpu_info_t *gpu = g->vk->chosen_gpu;
    // gpu may be null here; the integrated-GPU argument is then false, since the null test comes
    // before the type is read.
    first_run_gpu_detect(gpu, g->vk->vram_bytes, gpu && gpu->type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    if (!imgui_layer_init(g->window, g->vk)) {
        _teardown(g);
        return nullptr;
    }
    input_init();
    // Screenshots are optional: a failure here is logged and the client still starts, unlike a
    // failure of the video driver, window, context or UI layer.
    if (!screenshot_init()) {
        logger_log(LOG_WARN, TAG, "Screenshots unavailable");
    }
    g_graphics = g;
    main_thread_bind();
    // Sent after g_graphics is set, so a listener can already use graphics_get. As with app:init,
    // the payload is the pointer's own bytes, hence &g and sizeof(g).
    events_dispatch(g->inited_event, &g, sizeof(g));
    logger_log(LOG_INFO, TAG, "Graphics initialized successfully");
    return g;
}

void graphics_shutdown(void) {
    graphics_t *g = g_graphics;
    if (!g) {
        return;
    }
    logger_log(LOG_INFO, TAG, "Shutting down graphics");
    // These three were started after the parts that _teardown destroys, so they stop first, while
    // the window and the device still exist. g_graphics is cleared last, which makes a second
    // shutdown return at once.
    main_thread_unbind();
    screenshot_shutdown();
    input_shutdown();
    _teardown(g);
    g_graphics = nullptr;
}

// ---- the frame

static void _fonts_reload(graphics_t *g) {
    graphics_fonts_t fonts;
    // The whole request is copied under the lock and the lock released before any asset is read or
    // rasterised, so graphics_fonts_set on another thread waits only for a copy.
    thread_mutex_lock(&g->font_mutex);
    fonts = g->fonts;
    thread_mutex_unlock(&g->font_mutex);
    float scale = window_pixel_scale_get(g->window);
    // Written as a negated comparison so that NaN is replaced too, along with zero and negative
    // scales.
    if (!(scale > 0.0f)) {
        scale = 1.0f;
    }
    static bool (*const loaders[GRAPHICS_FONT_SLOTS])(const void *, size_t, float) = {
        imgui_layer_font_load, imgui_layer_font_load_bold, imgui_layer_font_load_mono, imgui_layer_font_load_mono_bold};
    static const char *const failures[GRAPHICS_FONT_SLOTS] = {
        "Failed to load the font asset '%s'", "Failed to load the bold font '%s'",
        "Failed to load the monospace font '%s'", "Failed to load the monospace bold font '%s'"};
    for (uint32_t slot = 0; slot < GRAPHICS_FONT_SLOTS; ++slot) {
        char key[GRAPHICS_FONT_KEY_MAX];
        memcpy(key, fonts.keys[slot], sizeof(key));
        // A stored key may fill its array without a terminator, so the last byte is forced to
        // zero; a key thus keeps at most GRAPHICS_FONT_KEY_MAX - 1 characters.
        key[sizeof(key) - 1] = '\0';
        const char *asset = key[0] ? key : k_font_defaults[slot];
        // A size of zero or less means 16. The loader gets it multiplied by the window scale: 16
        // at a scale of 1.5 is loaded at 24.
        float size = fonts.sizes[slot] > 0.0f ? fonts.sizes[slot] : 16.0f;
        // The font layer copies the bytes; until it has, a reload elsewhere must not free them.
        reclaim_read_scope_t read;
        uint64_t length = 0;
        // Must be read before the bytes are fetched. Read afterwards, it would already include a
        // change of the store that happened in between, and the comparison below would miss it.
        uint64_t version = assets_version();
        const void *bytes = assets_binary_get(asset, ASSET_KIND_FONT, &length);
        if (!bytes || length == 0) {
            // Slot 0 is the main font: without it the reload ends before any font has been loaded.
            // A missing bold or monospace font only skips its own slot, without a log line.
            if (slot == 0) {
                logger_log(LOG_WARN, TAG, "Font asset '%s' not found; keeping the default font", asset);
                return;
            }
            continue;
        }
        // A font from a server is checked before the rasteriser reads it; when the store changed meanwhile
        // the origin of these bytes is unsure, so they are checked as well.
        if (assets_is_outside(asset, ASSET_KIND_FONT) || assets_version() != version) {
            const char *why = font_check(bytes, static_cast<size_t>(length));
            if (why) {
                logger_log(LOG_WARN, TAG, "Refused the font '%s' from outside: %s; keeping the current fonts", asset,
                           why);
                if (slot == 0) {
                    return;
                }
                continue;
            }
        }
        if (!loaders[slot](bytes, static_cast<size_t>(length), size * scale)) {
            logger_log(LOG_WARN, TAG, failures[slot], asset);
        }
    }
}

// The capture of the frame, when a screenshot waits for one.
struct _capture_state_t {
    // recorded turns true only when the copy was put into the command buffer; graphics_frame uses
    // it to choose between reading pixels and reporting a reason.
    bool pending = false;
    uint8_t hide_ui = 0;
    bool recorded = false;
    vk_capture_t capture{};
};

static void _capture(graphics_t *g, VkCommandBuffer cb, uint32_t image, _capture_state_t &c) {
    // Vulkan does not allow image copies inside a render pass, so rendering is interrupted around
    // the copy and then resumed on the same image, which lets the UI still be drawn over a world
    // that was captured without it.
    vk_render_pause(cb);
    c.recorded = vk_capture_record(g->vk, cb, image, &c.capture);
    vk_render_resume(g->vk, cb, image);
}

// False tells the caller to stop its loop. True does not promise that something was drawn: a
// minimised window, a failed rebuild or a failed frame start return it as well, and the caller
// simply calls again.
bool graphics_frame(graphics_t *g) {
    if (!g) {
        return false;
    }
    app_t *app = g->app.load();
    // Until app:init has arrived app is null, and only the running flag of g counts. A waiting
    // screenshot is failed here because no later frame will serve it.
    if (!g->running.load() || (app && !app->running.load())) {
        screenshot_pending_fail("the client is shutting down");
        return false;
    }
    // Each flag is cleared before its work is done, so a change that arrives during the work
    // raises it again for the next frame. Several changes between two frames cost one pass.
    if (g->title_flag.exchange(0)) {
        window_title_update(g->window);
        window_app_name_set(locale_get("base:name"));
    }
    if (g->mode_flag.exchange(0)) {
        window_mode_apply(g->window);
    }
    if (g->font_flag.exchange(0)) {
        _fonts_reload(g);
    }

    // Events are taken from the window's queue in order, but not past a point the UI has yet to act on: while the
    // keyboard is claimed for a text field that has not taken the focus yet (a key opened the console or the chat, a
    // line's Return took the focus from its field), and after a Return or Escape in a text field (a line said in the
    // chat closes its box; the console's field takes the focus back a frame or two later). What was typed after such
    // a key stays queued until the next frame, or as long as the claim lasts, and then goes where the UI has sent the
    // keyboard meanwhile: to the field, or to the game when no field took it.
    window_event_t e;
    bool focus_leaves = false;
    // A full key queue of the ImGui layer (a long line typed between two slow frames) leaves the rest for later too.
    while (!focus_leaves && !(input_keyboard_claimed() && !imgui_layer_text_field_active()) &&
           !imgui_layer_key_queue_full() && window_event_poll(&e)) {
        // Decided before the event is passed on, because handling it may close the field that is
        // being asked about. The key itself is still processed below and only later events wait:
        // with "hi", Return and "w" queued while the chat has the focus, "w" stays for the next
        // frame.
        focus_leaves = e.kind == WINDOW_EVENT_KEY_DOWN && !e.repeat &&
                       (e.scancode == WINDOW_SCANCODE_RETURN || e.scancode == WINDOW_SCANCODE_KP_ENTER ||
                        e.scancode == WINDOW_SCANCODE_ESCAPE) &&
                       imgui_layer_text_field_active();
        // Outside menu mode the presses, text and mouse movement are the game's; releases still reach ImGui
        // so that nothing stays held there. Keys and text are ImGui's while the UI has claimed the keyboard
        // for a window that is opening (asked once per event: a key's listener may claim it for the next).
        // The text a key press makes follows it, before the next press: when that press claimed the keyboard
        // (the chat's T), its letter opened the window and is no one's to type.
        bool keyboard =
            e.kind == WINDOW_EVENT_KEY_DOWN || e.kind == WINDOW_EVENT_TEXT_EDITING || e.kind == WINDOW_EVENT_TEXT_INPUT;
        bool withheld = keyboard || e.kind == WINDOW_EVENT_MOUSE_MOTION || e.kind == WINDOW_EVENT_MOUSE_BUTTON_DOWN ||
                        e.kind == WINDOW_EVENT_MOUSE_WHEEL;
        const bool claimed = input_keyboard_claimed();
        if (e.kind == WINDOW_EVENT_KEY_DOWN) {
            g_claiming_key_text = false;
        }
        // Example: T pressed in the game with the keyboard unclaimed. Its press claims the
        // keyboard, which sets the flag below; the following text event "t" is then dropped here,
        // and the next key press clears the flag. The loop usually stops between the two events
        // until a field has the focus, so the flag has to outlive the call and cannot be a local.
        const bool dropped = g_claiming_key_text && e.kind != WINDOW_EVENT_KEY_DOWN && keyboard;
        if (!dropped && (input_menu_mode_active() || !withheld || (keyboard && claimed))) {
            imgui_layer_event_process(&e);
        }
        // The game's input gets each polled event, including those withheld from ImGui or dropped;
        // the filter above concerns the UI alone.
        input_event_process(&e);
        if (e.kind == WINDOW_EVENT_KEY_DOWN && !claimed && input_keyboard_claimed()) {
            g_claiming_key_text = true;
        }
        switch (e.kind) {
        case WINDOW_EVENT_QUIT:
        case WINDOW_EVENT_CLOSE_REQUESTED:
            // Only the flags change here. The current frame carries on, and the next call returns
            // false at the running test.
            g->running.exchange(0);
            if (app) {
                app->running.exchange(0);
            }
            break;
        case WINDOW_EVENT_PIXEL_SIZE_CHANGED:
            g->window->pixel_width = e.data1;
            g->window->pixel_height = e.data2;
            // The flag is tested after this loop, so a resize takes effect in the same frame, and
            // several size events in one batch lead to one rebuild with the last size.
            g->rebuild_flag.store(1);
            break;
        case WINDOW_EVENT_MINIMIZED:
            g->window->minimised = 1;
            break;
        case WINDOW_EVENT_RESTORED:
            g->window->minimised = 0;
            break;
        default:
            break;
        }
    }

    // Work that other threads handed to the main thread, before the frame's own hooks read the same state.
    main_thread_pump();

    // Comes after the event loop and the pump, so the restore event is noticed and handed-over
    // work still runs while minimised. rebuild_flag is left as it is and acted on after the
    // restore. The sleep keeps the loop to about 100 turns a second, as no presentation slows it
    // down.
    if (g->window->minimised) {
        screenshot_pending_fail("the window is minimized");
        thread_sleep_ms(10);
        return true;
    }
    if (g->rebuild_flag.exchange(0)) {
        uint32_t w = g->window->pixel_width > 0 ? static_cast<uint32_t>(g->window->pixel_width) : 0;
        uint32_t h = g->window->pixel_height > 0 ? static_cast<uint32_t>(g->window->pixel_height) : 0;
        if (!vk_swapchain_recreate(g->vk, w, h)) {
            // The exchange has already cleared the flag, so it is raised again for another attempt
            // in the next frame; the sleep keeps repeated failures from spinning.
            g->rebuild_flag.store(1);
            thread_sleep_ms(10);
            return true;
        }
        imgui_layer_min_image_count_set(2);
    }

    if (g->world_update) {
        g->world_update(g, g->world_user);
    }
    imgui_layer_frame_begin();
    if (g->ui_draw) {
        g->ui_draw(g, g->ui_user);
    }
    VkCommandBuffer cb = VK_NULL_HANDLE;
    uint32_t image = 0;
    // The UI hook has already filled an ImGui frame by now. Without an image to draw to, that
    // frame must be discarded, or the next imgui_layer_frame_begin would find it still open.
    if (!vk_frame_begin(g->vk, &cb, &image)) {
        imgui_layer_frame_discard();
        g->rebuild_flag.store(1);
        return true;
    }
    _capture_state_t capture;
    // Asked only once the frame has an image, so the early returns of a failed rebuild or frame
    // start leave the request for a later frame.
    capture.pending = screenshot_frame_pending(&capture.hide_ui);

    vk_gpu_zone_begin(g->vk, cb, VK_ZONE_FRAME);
    // Runs before vk_render_begin, so the hook can record work that must stay outside the final
    // render pass. Its time counts in VK_ZONE_FRAME but not in VK_ZONE_FINAL.
    if (g->prepass) {
        g->prepass(g, cb, g->world_user);
    }
    vk_gpu_zone_begin(g->vk, cb, VK_ZONE_FINAL);
    vk_render_begin(g->vk, cb, image);
    if (g->world_draw) {
        g->world_draw(g, cb, g->world_user);
    }
    // With hide_ui the copy is made between world and UI, so the picture lacks the UI while the
    // window still shows it. Otherwise it is made after the UI and contains both.
    if (capture.pending && capture.hide_ui) {
        _capture(g, cb, image, capture);
        imgui_layer_frame_render(cb);
    } else {
        imgui_layer_frame_render(cb);
        if (capture.pending) {
            _capture(g, cb, image, capture);
        }
    }
    vk_render_end(g->vk, cb, image);
    vk_gpu_zone_end(g->vk, cb, VK_ZONE_FINAL);
    vk_gpu_zone_end(g->vk, cb, VK_ZONE_FRAME);
    // A failure asks for a rebuild but does not return, so a waiting screenshot still gets its
    // answer below.
    if (!vk_frame_end(g->vk, image)) {
        g->rebuild_flag.store(1);
    }

    // Reading back has to follow vk_frame_end, since the copy is only recorded until the command
    // buffer is submitted. A result is delivered in either case: pixels with an empty reason, or
    // null with the reason.
    if (capture.pending) {
        uint8_t *pixels = nullptr;
        const char *reason = "";
        if (capture.recorded) {
            pixels = vk_capture_rgb_alloc(g->vk, &capture.capture);
            reason = pixels ? "" : "readback failed";
        } else {
            reason = "this device cannot read the screen back";
        }
        screenshot_frame_deliver(pixels, static_cast<int32_t>(capture.capture.width),
                                 static_cast<int32_t>(capture.capture.height), reason);
    }
    return true;
}

void graphics_quit_request(graphics_t *g) {
    if (!g) {
        return;
    }
    // Sets the same two flags as closing the window, so the loop ends at the next graphics_frame.
    // Before app:init there is no app to tell.
    g->running.exchange(0);
    app_t *app = g->app.load();
    if (app) {
        app->running.exchange(0);
    }
}

// ---- hooks and getters

void graphics_ui_draw_set(graphics_t *g, graphics_hook_fn fn, void *user) {
    // The function and its user pointer are two separate writes and graphics_frame reads them
    // without a lock, so hooks must be set on the thread that runs the frames. A null function
    // switches the hook off.
    if (g) {
        g->ui_draw = fn;
        g->ui_user = user;
    }
}

void graphics_world_hooks_set(graphics_t *g, graphics_hook_fn update, graphics_pass_fn draw, void *user) {
    if (g) {
        g->world_update = update;
        g->world_draw = draw;
        // Shared by three hooks: update, draw and the prepass all receive this pointer.
        g->world_user = user;
    }
}

void graphics_world_prepass_set(graphics_t *g, graphics_pass_fn fn) {
    if (g) {
        // Takes no user pointer of its own; the prepass gets the one given to
        // graphics_world_hooks_set, so changing that changes what the prepass receives.
        g->prepass = fn;
    }
}

graphics_t *graphics_get(void) {
    // Null until graphics_init has succeeded and again after graphics_shutdown.
    return g_graphics;
}

app_t *graphics_app_get(graphics_t *g) {
    // Null also for a valid g until the app:init event has been delivered.
    return g ? g->app.load() : nullptr;
}

game_window_t *graphics_window_get(graphics_t *g) {
    return g ? g->window : nullptr;
}

vk_context_t *graphics_vk_get(graphics_t *g) {
    return g ? g->vk : nullptr;
}

void graphics_fonts_set(graphics_t *g, const graphics_fonts_t *fonts) {
    if (!g || !fonts) {
        return;
    }
    bool same = true;
    thread_mutex_lock(&g->font_mutex);
    for (uint32_t i = 0; i < GRAPHICS_FONT_SLOTS && same; ++i) {
        // Sizes are compared in whole hundredths, so tiny float differences do not cause a reload:
        // 16.0 and 16.004 both give 1600, while 16.5 gives 1650. The loop ends at the first slot
        // that differs, and a request that counts as equal is not stored.
        same = strncmp(g->fonts.keys[i], fonts->keys[i], GRAPHICS_FONT_KEY_MAX) == 0 &&
               static_cast<int>(g->fonts.sizes[i] * 100.0f) == static_cast<int>(fonts->sizes[i] * 100.0f);
    }
    if (!same) {
        g->fonts = *fonts;
    }
    thread_mutex_unlock(&g->font_mutex);
    if (!same) {
        // Raised only after the new request is stored. The other way round, a frame could clear
        // the flag, copy the old fonts and never load the new ones.
        g->font_flag.store(1);
    }
}
