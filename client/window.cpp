/*
 * Wraps SDL for the client's window: creates it from the configured resolution and fullscreen
 * choice, switches modes later, translates SDL events into the program's own event struct and
 * hands Vulkan its instance extensions and surface. The video subsystem has to be up before a
 * window is created, and the assets folder and app metadata take effect only when set before the
 * window and the video start-up that read them. Creation and later mode changes share the
 * resolution parser, the fullscreen choice and one process-wide flag that says which kind of
 * fullscreen to request. Sizes come in two units, window points for layout and mouse positions and
 * drawable pixels for the swapchain, and the ratio between them is the pixel scale. Failures are
 * either logged here or copied as text into a buffer of the caller.
 */
#include "client/window.h"

#include "client/image.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"

#include <SDL.h>
#include <SDL_vulkan.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const char *const TAG = "Window";
// The icon lies in the base asset folder the client was started with (--assets-dir), read from disk
// before the asset store is up.
static const char *const ICON_FILE = "base/textures/ui/icon.png";
// Read once, while the window is created, so a later change of folder does not alter the icon.
static char g_assets_folder[512] = "assets";
static const int32_t DEFAULT_WIDTH = 1280;
static const int32_t DEFAULT_HEIGHT = 720;

// The translated codes are the platform's own numbers.
static constexpr bool _same(uint32_t ours, uint32_t sdl) {
    // Taking both sides as uint32_t lets enumerators of two unrelated enum types be compared
    // without mixing the types in one expression.
    return ours == sdl;
}
// Key events pass SDL's scancode on by a plain cast, with no lookup table, so these numbers must
// agree. A mismatch stops the build instead of sending the wrong key at run time.
static_assert(_same(WINDOW_SCANCODE_A, SDL_SCANCODE_A) && _same(WINDOW_SCANCODE_C, SDL_SCANCODE_C) &&
              _same(WINDOW_SCANCODE_V, SDL_SCANCODE_V) && _same(WINDOW_SCANCODE_W, SDL_SCANCODE_W) &&
              _same(WINDOW_SCANCODE_X, SDL_SCANCODE_X) && _same(WINDOW_SCANCODE_Y, SDL_SCANCODE_Y) &&
              _same(WINDOW_SCANCODE_Z, SDL_SCANCODE_Z));
static_assert(_same(WINDOW_SCANCODE_RETURN, SDL_SCANCODE_RETURN) &&
              _same(WINDOW_SCANCODE_ESCAPE, SDL_SCANCODE_ESCAPE) &&
              _same(WINDOW_SCANCODE_BACKSPACE, SDL_SCANCODE_BACKSPACE) &&
              _same(WINDOW_SCANCODE_TAB, SDL_SCANCODE_TAB) && _same(WINDOW_SCANCODE_SPACE, SDL_SCANCODE_SPACE));
static_assert(_same(WINDOW_SCANCODE_INSERT, SDL_SCANCODE_INSERT) && _same(WINDOW_SCANCODE_HOME, SDL_SCANCODE_HOME) &&
              _same(WINDOW_SCANCODE_PAGEUP, SDL_SCANCODE_PAGEUP) &&
              _same(WINDOW_SCANCODE_DELETE, SDL_SCANCODE_DELETE) && _same(WINDOW_SCANCODE_END, SDL_SCANCODE_END) &&
              _same(WINDOW_SCANCODE_PAGEDOWN, SDL_SCANCODE_PAGEDOWN));
static_assert(_same(WINDOW_SCANCODE_RIGHT, SDL_SCANCODE_RIGHT) && _same(WINDOW_SCANCODE_LEFT, SDL_SCANCODE_LEFT) &&
              _same(WINDOW_SCANCODE_DOWN, SDL_SCANCODE_DOWN) && _same(WINDOW_SCANCODE_UP, SDL_SCANCODE_UP) &&
              _same(WINDOW_SCANCODE_KP_ENTER, SDL_SCANCODE_KP_ENTER));
// With equal counts, an array of WINDOW_SCANCODE_COUNT entries has a slot for every scancode SDL
// can deliver.
static_assert(_same(WINDOW_SCANCODE_COUNT, SDL_NUM_SCANCODES));
static_assert(_same(WINDOW_EVENT_QUIT, SDL_QUIT) && _same(WINDOW_EVENT_KEY_DOWN, SDL_KEYDOWN) &&
              _same(WINDOW_EVENT_KEY_UP, SDL_KEYUP) && _same(WINDOW_EVENT_TEXT_EDITING, SDL_TEXTEDITING) &&
              _same(WINDOW_EVENT_TEXT_INPUT, SDL_TEXTINPUT) && _same(WINDOW_EVENT_MOUSE_MOTION, SDL_MOUSEMOTION) &&
              _same(WINDOW_EVENT_MOUSE_BUTTON_DOWN, SDL_MOUSEBUTTONDOWN) &&
              _same(WINDOW_EVENT_MOUSE_BUTTON_UP, SDL_MOUSEBUTTONUP) &&
              _same(WINDOW_EVENT_MOUSE_WHEEL, SDL_MOUSEWHEEL));

// How the window goes fullscreen: exclusive in the chosen display mode, or over the desktop. Kept for the
// process's one window; set by the fullscreen mode choice.
static Uint32 g_fullscreen_flag = SDL_WINDOW_FULLSCREEN_DESKTOP;

// Tolerates a null buffer or a capacity of 0 by dropping the message, so callers that don't want
// the text can pass neither. Longer text is cut to fit and stays terminated.
static void _error_copy(char *error, size_t capacity, const char *text) {
    if (error && capacity > 0) {
        snprintf(error, capacity, "%s", text ? text : "");
    }
}

// Parses "WIDTHxHEIGHT" with a lowercase x, splitting at the first one: "1920x1080" gives 1920 and
// 1080, while "1920x1080x2" fails because the second part, "1080x2", holds a letter. The outputs
// may be null and are written only when both parts are valid, so a failed parse leaves the
// caller's values as they were.
bool window_resolution_parse(const char *text, int32_t *width, int32_t *height) {
    if (!text) {
        return false;
    }
    const char *x = strchr(text, 'x');
    if (!x) {
        return false;
    }
    // An empty width such as "x1080" ends here, since the length before the x is 0.
    size_t width_len = static_cast<size_t>(x - text);
    if (width_len < 1 || width_len > 15) {
        return false;
    }
    // Each part must be digits only: strtol alone would take signs and blanks.
    auto parse_part = [](const char *begin, size_t len, int32_t *out) {
        if (len == 0) {
            return false;
        }
        int64_t value = 0;
        for (size_t i = 0; i < len; ++i) {
            char c = begin[i];
            if (c < '0' || c > '9') {
                return false;
            }
            value = value * 10 + (c - '0');
            // Checked after every digit, so the 64-bit value cannot overflow however long the text
            // is: it grows to at most 2147483647 * 10 + 9 before it is refused. "2147483647"
            // passes and "2147483648" does not.
            if (value > 2147483647) {
                return false;
            }
        }
        // Refuses zero, so "0x600" is invalid although it is all digits.
        if (value < 1) {
            return false;
        }
        *out = static_cast<int32_t>(value);
        return true;
    };
    int32_t w = 0, h = 0;
    // The height part runs to the end of the string, so trailing blanks or text make the whole
    // value invalid.
    if (!parse_part(text, width_len, &w) || !parse_part(x + 1, strlen(x + 1), &h)) {
        return false;
    }
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
    return true;
}

bool window_video_init(char *error, size_t error_capacity) {
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        _error_copy(error, error_capacity, SDL_GetError());
        return false;
    }
    return true;
}

// Gives an empty string instead of null before the video subsystem is up, so the result can go
// straight into strcmp.
const char *window_video_driver(void) {
    const char *driver = SDL_GetCurrentVideoDriver();
    return driver ? driver : "";
}

void window_video_quit(void) {
    // Shuts down every SDL subsystem, not only video, so nothing may use SDL after this unless it
    // initialises it again.
    SDL_Quit();
}

// Has to run before window_video_init, because SDL reads the app name and the window class while
// it starts the video driver.
void window_app_metadata_set(const char *name, const char *version, const char *id) {
    (void)version; // the platform layer has no place for it
    window_app_name_set(name);
    if (id && *id) {
        // The window class under X11 and the application id under Wayland; a value the user set wins.
        setenv("SDL_VIDEO_X11_WMCLASS", id, 0);
        setenv("SDL_VIDEO_WAYLAND_WMCLASS", id, 0);
    }
}

void window_app_name_set(const char *name) {
    if (name) {
        SDL_SetHint(SDL_HINT_APP_NAME, name);
    }
}

// Reads the configured resolution; false (with *text_out holding the value or null) when it is invalid.
static bool _resolution_read(int32_t *width, int32_t *height, char **text_out) {
    // The text is handed back even when it does not parse, so that callers can quote it in their
    // warning. They own it and release it with mem_free on both paths.
    char *text = config_string_get("graphics.resolution");
    bool ok = window_resolution_parse(text, width, height);
    *text_out = text;
    return ok;
}

// Chooses how the window goes fullscreen for the requested size: an exclusive display mode close to it,
// or the desktop.
static void _fullscreen_mode_choose(game_window_t *window, int32_t width, int32_t height) {
    // Under Wayland the choice is always desktop fullscreen, and the requested size plays no part
    // in it.
    if (strcmp(window_video_driver(), "wayland") == 0) {
        g_fullscreen_flag = SDL_WINDOW_FULLSCREEN_DESKTOP;
        return;
    }
    // The mode is looked up on the display the window is on. When SDL cannot tell which that is,
    // display 0 stands in, and with no display at all the code falls through to desktop
    // fullscreen.
    int display = SDL_GetWindowDisplayIndex(window->sdl);
    if (display < 0) {
        display = SDL_GetNumVideoDisplays() > 0 ? 0 : -1;
    }
    if (display >= 0) {
        // The refresh rate and pixel format stay 0, which SDL takes as a wish for the desktop's
        // own values.
        SDL_DisplayMode want{};
        want.w = width;
        want.h = height;
        SDL_DisplayMode closest{};
        // SDL answers with the nearest mode at least as large as the request and returns null when
        // all modes are too small. On a display that tops out at 1920x1080, a request for
        // 2560x1440 therefore ends in desktop fullscreen.
        if (SDL_GetClosestDisplayMode(display, &want, &closest)) {
            // This only stores the mode for later. The display changes when the window goes
            // fullscreen with the exclusive flag, or at once if it already is.
            if (SDL_SetWindowDisplayMode(window->sdl, &closest) != 0) {
                logger_log(LOG_WARN, TAG, "Failed to set the fullscreen mode %dx%d: %s", closest.w, closest.h,
                           SDL_GetError());
                g_fullscreen_flag = SDL_WINDOW_FULLSCREEN_DESKTOP;
            } else {
                g_fullscreen_flag = SDL_WINDOW_FULLSCREEN;
            }
            return;
        }
    }
    logger_log(LOG_WARN, TAG, "No fullscreen mode near %dx%d (%s); using desktop fullscreen", width, height,
               SDL_GetError());
    g_fullscreen_flag = SDL_WINDOW_FULLSCREEN_DESKTOP;
}

void window_assets_folder_set(const char *folder) {
    // Null and empty both bring back the default folder. The text is copied, so the caller may
    // free its string; anything beyond 511 characters is cut.
    snprintf(g_assets_folder, sizeof g_assets_folder, "%s", folder && folder[0] ? folder : "assets");
}

// Sets the icon if it can. A missing or undecodable file is logged and the window keeps the
// system's default icon, so creation goes on.
static void _icon_set(game_window_t *window) {
    // Large enough for the longest folder: 511 characters, a slash, the 25 characters of ICON_FILE
    // and the terminator make 538.
    char icon_path[600];
    snprintf(icon_path, sizeof icon_path, "%s/%s", g_assets_folder, ICON_FILE);
    size_t size = 0;
    char *bytes = file_read_alloc(icon_path, &size);
    if (!bytes) {
        logger_log(LOG_WARN, TAG, "Failed to read window icon asset '%s'", icon_path);
        return;
    }
    uint32_t w = 0, h = 0;
    uint8_t *pixels = image_decode_rgba(bytes, size, &w, &h, nullptr, 0);
    free(bytes);
    if (!pixels) {
        logger_log(LOG_WARN, TAG, "Failed to decode window icon image '%s'", icon_path);
        return;
    }
    // ABGR8888 is the byte order R, G, B, A on little-endian machines: the decoder's order.
    SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormatFrom(pixels, static_cast<int>(w), static_cast<int>(h), 32,
                                                              static_cast<int>(w * 4), SDL_PIXELFORMAT_ABGR8888);
    if (!surface) {
        logger_log(LOG_WARN, TAG, "Failed to create SDL surface for icon: %s", SDL_GetError());
        image_free(pixels);
        return;
    }
    // SDL makes its own copy of the icon here, so the surface can go right away. The surface
    // itself only borrows the decoded pixels, which is why it is freed before them.
    SDL_SetWindowIcon(window->sdl, surface);
    SDL_FreeSurface(surface);
    image_free(pixels);
}

// Lists the modes of display 0, whichever display the window is on. On failure the list stays null
// with a count of 0, as the zeroed window struct began.
static void _modes_read(game_window_t *window) {
    int count = SDL_GetNumDisplayModes(0);
    if (count <= 0) {
        logger_log(LOG_WARN, TAG, "No fullscreen display modes reported: %s", SDL_GetError());
        return;
    }
    window->modes =
        static_cast<window_display_mode_t *>(mem_calloc(static_cast<size_t>(count), sizeof(window_display_mode_t)));
    if (!window->modes) {
        return;
    }
    // Counts the modes actually read, apart from the loop index, so a mode SDL fails to describe
    // leaves no gap: with 5 reported and the third failing, entries 0 to 3 are filled and the
    // count is 4.
    uint32_t n = 0;
    for (int i = 0; i < count; ++i) {
        SDL_DisplayMode mode{};
        if (SDL_GetDisplayMode(0, i, &mode) == 0) {
            window->modes[n].width = mode.w;
            window->modes[n].height = mode.h;
            window->modes[n].refresh_rate = static_cast<float>(mode.refresh_rate);
            ++n;
        }
    }
    window->mode_count = n;
    if (n == 0) {
        logger_log(LOG_WARN, TAG, "No fullscreen display modes reported: %s", SDL_GetError());
    }
}

// Returns null only when memory runs out or SDL cannot make the window. A bad resolution, a
// refused fullscreen switch, an empty mode list and a missing icon are logged and tolerated. The
// caller releases the result with window_destroy.
game_window_t *window_create(void) {
    int32_t width = DEFAULT_WIDTH, height = DEFAULT_HEIGHT;
    char *text = nullptr;
    if (!_resolution_read(&width, &height, &text)) {
        logger_log(LOG_WARN, TAG, "Invalid graphics.resolution '%s', falling back to %dx%d", text ? text : "(null)",
                   DEFAULT_WIDTH, DEFAULT_HEIGHT);
        width = DEFAULT_WIDTH;
        height = DEFAULT_HEIGHT;
    }
    mem_free(text);
    bool fullscreen = config_bool_get("graphics.fullscreen");

    auto *window = static_cast<game_window_t *>(mem_calloc(1, sizeof(game_window_t)));
    if (!window) {
        logger_log(LOG_ERROR, TAG, "Failed to create the window: %s", "out of memory");
        return nullptr;
    }
    // The Vulkan flag is what later allows a surface to be created for this window. With high DPI
    // allowed, the drawable may have more pixels than the window has points, so the two sizes must
    // not be mixed up.
    Uint32 flags = SDL_WINDOW_VULKAN | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    window->sdl = SDL_CreateWindow("Holmgar", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width, height, flags);
    if (!window->sdl) {
        logger_log(LOG_ERROR, TAG, "Failed to create the window: %s", SDL_GetError());
        mem_free(window);
        return nullptr;
    }
    if (fullscreen) {
        // Comes before the switch because it sets both the window's display mode and the flag that
        // the next call passes.
        _fullscreen_mode_choose(window, width, height);
        if (SDL_SetWindowFullscreen(window->sdl, g_fullscreen_flag) == 0) {
            window->fullscreen = 1;
        } else {
            logger_log(LOG_WARN, TAG, "Failed to change fullscreen: %s", SDL_GetError());
        }
    } else {
        SDL_SetWindowSize(window->sdl, width, height);
    }
    // Let the window system catch up with the requests before the size is read.
    SDL_PumpEvents();
    window_pixel_size_query(window, &window->pixel_width, &window->pixel_height);
    _modes_read(window);
    _icon_set(window);
    logger_log(LOG_INFO, TAG, "Window created (%dx%d pixels, fullscreen=%s, %u display modes)", window->pixel_width,
               window->pixel_height, window->fullscreen ? "true" : "false", window->mode_count);
    return window;
}

// Accepts null. A Vulkan surface made from this window must be destroyed first, since it refers to
// the native window that goes away here. The list from window_modes_get dies with the window too.
void window_destroy(game_window_t *window) {
    if (!window) {
        return;
    }
    if (window->sdl) {
        SDL_DestroyWindow(window->sdl);
    }
    mem_free(window->modes);
    mem_free(window);
}

void window_hide(game_window_t *window) {
    if (window && window->sdl) {
        SDL_HideWindow(window->sdl);
    }
}

void window_title_update(game_window_t *window) {
    if (!window || !window->sdl) {
        return;
    }
    const char *title = locale_get("base:name");
    // Falls back to the fixed name when the locale gives no title.
    SDL_SetWindowTitle(window->sdl, title ? title : "Holmgar");
}

// The stored fullscreen state changes only after SDL has agreed, so it keeps matching the real
// window when a switch fails. The window and its SDL handle must not be null.
static bool _fullscreen_set(game_window_t *window, bool on) {
    if (SDL_SetWindowFullscreen(window->sdl, on ? g_fullscreen_flag : 0) != 0) {
        logger_log(LOG_WARN, TAG, "Failed to change fullscreen: %s", SDL_GetError());
        return false;
    }
    window->fullscreen = on ? 1 : 0;
    return true;
}

// Brings the window in line with the current configuration and can be called again after each
// change. Going fullscreen picks a mode for the configured size first; going windowed leaves
// fullscreen first and then resizes.
void window_mode_apply(game_window_t *window) {
    if (!window || !window->sdl) {
        return;
    }
    int32_t width = 0, height = 0;
    char *text = nullptr;
    bool valid = _resolution_read(&width, &height, &text);
    bool want_fullscreen = config_bool_get("graphics.fullscreen");
    if (!valid) {
        logger_log(LOG_WARN, TAG, "Ignoring invalid graphics.resolution '%s'", text ? text : "(null)");
        mem_free(text);
        // An invalid resolution does not block the fullscreen setting: the switch still happens,
        // with the kind of fullscreen chosen last and the window's present size.
        if ((window->fullscreen != 0) != want_fullscreen) {
            _fullscreen_set(window, want_fullscreen);
        }
        return;
    }
    mem_free(text);
    if (want_fullscreen) {
        // Remembered because the choice below may move between exclusive and desktop fullscreen. A
        // window that is already fullscreen needs another SDL call only when that kind changes.
        Uint32 before = g_fullscreen_flag;
        _fullscreen_mode_choose(window, width, height);
        if (window->fullscreen && before == g_fullscreen_flag) {
            return; // an exclusive mode change applies to the fullscreen window at once
        }
        if (!_fullscreen_set(window, true)) {
            // Fullscreen was refused, so the configured size is at least requested for the window
            // itself.
            SDL_SetWindowSize(window->sdl, width, height);
        }
        return;
    }
    // The order matters: the size is meant for the windowed state, so it is requested only once
    // fullscreen has really been left.
    if (window->fullscreen) {
        if (!_fullscreen_set(window, false)) {
            return;
        }
    }
    SDL_SetWindowSize(window->sdl, width, height);
}

// The array belongs to the window and is valid until window_destroy; callers must not free it. It
// can be null with a count of 0 when no modes were read.
const window_display_mode_t *window_modes_get(game_window_t *window, uint32_t *count) {
    if (!window) {
        if (count) {
            *count = 0;
        }
        return nullptr;
    }
    if (count) {
        *count = window->mode_count;
    }
    return window->modes;
}

// Each SDL mask covers the left and the right key, so either Shift sets the same bit. Lock keys
// such as Caps Lock are dropped.
static uint32_t _keymod(Uint16 mod) {
    uint32_t out = 0;
    if (mod & KMOD_SHIFT) {
        out |= WINDOW_MOD_SHIFT;
    }
    if (mod & KMOD_CTRL) {
        out |= WINDOW_MOD_CTRL;
    }
    if (mod & KMOD_ALT) {
        out |= WINDOW_MOD_ALT;
    }
    if (mod & KMOD_GUI) {
        out |= WINDOW_MOD_SUPER;
    }
    return out;
}

// Fills in only the fields the event needs and relies on the caller having zeroed the rest.
static void _window_event_translate(const SDL_WindowEvent &e, window_event_t *out) {
    switch (e.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
        // The platform reports points; the swapchain needs the drawable size in pixels.
        out->kind = WINDOW_EVENT_PIXEL_SIZE_CHANGED;
        SDL_Window *sdl = SDL_GetWindowFromID(e.windowID);
        // The event's size in points stays as the fallback when the window id no longer belongs to
        // a window.
        int w = e.data1, h = e.data2;
        if (sdl) {
            SDL_Vulkan_GetDrawableSize(sdl, &w, &h);
        }
        out->data1 = w;
        out->data2 = h;
        break;
    }
    case SDL_WINDOWEVENT_MINIMIZED:
        out->kind = WINDOW_EVENT_MINIMIZED;
        break;
    case SDL_WINDOWEVENT_RESTORED:
        out->kind = WINDOW_EVENT_RESTORED;
        break;
    case SDL_WINDOWEVENT_LEAVE:
        out->kind = WINDOW_EVENT_MOUSE_LEAVE;
        break;
    case SDL_WINDOWEVENT_FOCUS_GAINED:
        out->kind = WINDOW_EVENT_FOCUS_GAINED;
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        out->kind = WINDOW_EVENT_FOCUS_LOST;
        break;
    case SDL_WINDOWEVENT_CLOSE:
        out->kind = WINDOW_EVENT_CLOSE_REQUESTED;
        break;
    default:
        out->kind = WINDOW_EVENT_OTHER;
        break;
    }
}

// Takes one event from SDL's queue; call it in a loop until it returns false. Events without a
// translation still return true, as WINDOW_EVENT_OTHER, so they do not end the loop early. A null
// out returns false before the queue is touched.
bool window_event_poll(window_event_t *out) {
    SDL_Event e;
    if (!out || SDL_PollEvent(&e) != 1) {
        return false;
    }
    // Clears fields left from the previous event, since each case below sets only its own.
    memset(out, 0, sizeof(*out));
    switch (e.type) {
    case SDL_QUIT:
        out->kind = WINDOW_EVENT_QUIT;
        break;
    case SDL_WINDOWEVENT:
        _window_event_translate(e.window, out);
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        out->kind = e.type == SDL_KEYDOWN ? WINDOW_EVENT_KEY_DOWN : WINDOW_EVENT_KEY_UP;
        out->scancode = static_cast<uint32_t>(e.key.keysym.scancode);
        out->keymod = _keymod(e.key.keysym.mod);
        // Set when the key is being held and the system repeats it, which lets a receiver tell a
        // fresh press from a repeat.
        out->repeat = e.key.repeat ? 1 : 0;
        break;
    case SDL_TEXTINPUT:
        out->kind = WINDOW_EVENT_TEXT_INPUT;
        snprintf(out->text, sizeof(out->text), "%s", e.text.text);
        break;
    case SDL_TEXTEDITING:
        out->kind = WINDOW_EVENT_TEXT_EDITING;
        snprintf(out->text, sizeof(out->text), "%s", e.edit.text);
        break;
    case SDL_MOUSEMOTION:
        out->kind = WINDOW_EVENT_MOUSE_MOTION;
        // Positions are in window points, not pixels; window_pixel_scale_get gives the factor
        // between them.
        out->x = static_cast<float>(e.motion.x);
        out->y = static_cast<float>(e.motion.y);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        out->kind = e.type == SDL_MOUSEBUTTONDOWN ? WINDOW_EVENT_MOUSE_BUTTON_DOWN : WINDOW_EVENT_MOUSE_BUTTON_UP;
        out->button = e.button.button;
        out->x = static_cast<float>(e.button.x);
        out->y = static_cast<float>(e.button.y);
        break;
    case SDL_MOUSEWHEEL:
        out->kind = WINDOW_EVENT_MOUSE_WHEEL;
        // The precise values keep the fractions that touchpads and fine wheels report.
        out->wheel_x = e.wheel.preciseX;
        out->wheel_y = e.wheel.preciseY;
        // The wheel amounts are passed on unchanged; this flag tells the receiver that the
        // system's scroll direction is reversed.
        out->flipped = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? 1 : 0;
        break;
    default:
        out->kind = WINDOW_EVENT_OTHER;
        break;
    }
    return true;
}

// Gives 0 by 0 without a window, and either output may be null.
void window_points_get(game_window_t *window, int32_t *width, int32_t *height) {
    int w = 0, h = 0;
    if (window && window->sdl) {
        SDL_GetWindowSize(window->sdl, &w, &h);
    }
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
}

// Compares widths only: 2560 pixels across 1280 points give 2.0. Without a window, or with a width
// of 0 on either side, the result is 1, so callers can divide by it.
float window_pixel_scale_get(game_window_t *window) {
    int32_t points = 0, pixels = 0, ignore = 0;
    window_points_get(window, &points, &ignore);
    window_pixel_size_query(window, &pixels, &ignore);
    if (points <= 0 || pixels <= 0) {
        return 1.0f;
    }
    return static_cast<float>(pixels) / static_cast<float>(points);
}

bool window_relative_mouse_get(void) {
    return SDL_GetRelativeMouseMode() == SDL_TRUE;
}

bool window_relative_mouse_set(bool on) {
    return SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
}

// Returns the movement gathered since the previous call and resets it, so a second call straight
// after gets close to nothing. One place per frame should take it. Both pointers must be valid.
void window_relative_mouse_motion_take(float *dx, float *dy) {
    int x = 0;
    int y = 0;
    SDL_GetRelativeMouseState(&x, &y);
    *dx = static_cast<float>(x);
    *dy = static_cast<float>(y);
}

// Returns a copy that the caller frees with mem_free, because SDL's own string needs SDL_free. An
// empty clipboard, a failed read and a failed allocation all give null.
char *window_clipboard_get(void) {
    char *text = SDL_GetClipboardText();
    if (!text) {
        return nullptr;
    }
    char *copy = nullptr;
    if (*text) {
        size_t len = strlen(text);
        copy = static_cast<char *>(mem_alloc(len + 1));
        if (copy) {
            memcpy(copy, text, len + 1);
        }
    }
    SDL_free(text);
    return copy;
}

void window_clipboard_set(const char *text) {
    SDL_SetClipboardText(text ? text : "");
}

// Returns an array the caller frees with mem_free; the names in it belong to SDL and must not be
// freed. The count must not be null and stays 0 on every failure, with the reason in the error
// buffer.
const char **window_vulkan_extensions_alloc(game_window_t *window, uint32_t *count, char *error,
                                            size_t error_capacity) {
    *count = 0;
    if (!window || !window->sdl) {
        _error_copy(error, error_capacity, "no window");
        return nullptr;
    }
    unsigned int n = 0;
    // The first call, without an array, only asks for the number of names; the second one fills
    // the array of that size.
    if (!SDL_Vulkan_GetInstanceExtensions(window->sdl, &n, nullptr)) {
        _error_copy(error, error_capacity, SDL_GetError());
        return nullptr;
    }
    if (n == 0) {
        _error_copy(error, error_capacity, "none reported");
        return nullptr;
    }
    auto *names = static_cast<const char **>(mem_calloc(n, sizeof(const char *)));
    if (!names) {
        _error_copy(error, error_capacity, "out of memory");
        return nullptr;
    }
    if (!SDL_Vulkan_GetInstanceExtensions(window->sdl, &n, names)) {
        _error_copy(error, error_capacity, SDL_GetError());
        mem_free(names);
        return nullptr;
    }
    *count = n;
    return names;
}

// The instance must have been created with the extensions from window_vulkan_extensions_alloc,
// otherwise SDL cannot make the surface. On success the caller owns the surface.
bool window_vulkan_surface_create(game_window_t *window, VkInstance instance, VkSurfaceKHR *surface, char *error,
                                  size_t error_capacity) {
    if (!window || !window->sdl) {
        _error_copy(error, error_capacity, "no window");
        return false;
    }
    if (!SDL_Vulkan_CreateSurface(window->sdl, instance, surface)) {
        _error_copy(error, error_capacity, SDL_GetError());
        return false;
    }
    return true;
}

// The drawable size in pixels, which is what a swapchain extent needs. It is 0 by 0 without a
// window, and either output may be null.
void window_pixel_size_query(game_window_t *window, int32_t *width, int32_t *height) {
    int w = 0, h = 0;
    if (window && window->sdl) {
        SDL_Vulkan_GetDrawableSize(window->sdl, &w, &h);
    }
    if (width) {
        *width = w;
    }
    if (height) {
        *height = h;
    }
}

// Describes display 0 and needs the video subsystem but no window. The output is zeroed first, so
// after a failure it holds zeros and not old values.
bool window_display_primary_get(window_display_info_t *out, char *error, size_t error_capacity) {
    memset(out, 0, sizeof(*out));
    if (SDL_GetNumVideoDisplays() < 1) {
        _error_copy(error, error_capacity, SDL_GetError());
        return false;
    }
    SDL_DisplayMode mode{};
    if (SDL_GetDesktopDisplayMode(0, &mode) != 0 || mode.w <= 0 || mode.h <= 0) {
        _error_copy(error, error_capacity, SDL_GetError());
        return false;
    }
    out->id = 0;
    out->width = mode.w;
    out->height = mode.h;
    out->pixel_density = 1.0f; // display modes are in pixels here
    SDL_Rect usable{};
    // The usable area leaves out parts the system reserves, such as panels and docks. It is
    // optional: when it cannot be read, usable_valid stays 0 and the call still succeeds.
    if (SDL_GetDisplayUsableBounds(0, &usable) == 0 && usable.w > 0 && usable.h > 0) {
        out->usable_valid = 1;
        out->usable_width = usable.w;
        out->usable_height = usable.h;
    }
    return true;
}
