// UI textures: texture asset keys turned into GPU textures that ImGui draws, loaded on first use, plus textures
// that other parts of the client made themselves (server icons) registered under a key.
//
// Keys are interned (intern_get): slots are found by comparing key pointers. Loading starts only after the UI
// has seen the first completed asset load, and is budgeted: at most UI_TEXTURE_LOADS_PER_WINDOW loads per
// UI_TEXTURE_WINDOW_MS, so a screen needing many icons spreads the uploads over a few frames (a lookup over the
// budget returns null without marking anything; the caller asks again next frame). A key whose asset is
// missing logs "No UI texture '%s'" once (debug) and is then reported missing until the next drop.
//
// What the loaded images hold is bounded, since a server's windows and scripts name them (configuration keys,
// hidden from the settings screen): an image may be at most "ui.image_side_max" pixels a side (default 2048, a
// full-screen background for any common display; the game's own largest UI image is 960 × 540), and the loaded
// images together hold at most "ui.image_cache_mb" megabytes of pixels (default 256: sixteen images of the largest
// side; the game's own icons take well under one). Both are checked from the PNG header before an image is decoded.
// To make room the cache drops the images drawn longest ago, never one drawn in the frame under way (its draw is
// still to reach the GPU); a dropped image loads again when it is drawn again. An image larger than an image may be
// is never loaded, one that does not fit beside the images of this frame is tried again after
// UI_TEXTURE_RETRY_MS; either draws the missing-texture pattern (a magenta and black checker) in its place, with
// one warning per image until the next drop.
//
// The images that other parts of the UI make themselves count in the same total: the server browser's icons and the
// screens' backdrops and splash claim their bytes (ui_texture_claim) before they are made and give them back when
// they are destroyed. A claim makes room as a load does; one that cannot be met is refused, and its owner goes
// without that image. A claim outlives ui_textures_drop (its owner still holds the image).
//
// Ownership: the cache destroys only what it loaded; a registered texture belongs to whoever registered it,
// who registers null before destroying it. ui_textures_drop (every asset load, UI shutdown) empties the cache.
//
// Main thread only. The GPU side and the clock are replaceable for tests (ui_texture_backend_set).
#pragma once

#include <cstddef>
#include <cstdint>

struct graphics_texture_t;

constexpr uint32_t UI_TEXTURE_LOADS_PER_WINDOW = 4;
constexpr uint64_t UI_TEXTURE_WINDOW_MS = 4;
// How long an image that did not fit waits before it is tried again.
constexpr uint64_t UI_TEXTURE_RETRY_MS = 1000;
// Defaults of "ui.image_side_max" and "ui.image_cache_mb".
constexpr uint32_t UI_IMAGE_SIDE_DEFAULT = 2048;
constexpr uint32_t UI_IMAGE_CACHE_MB_DEFAULT = 256;

// Registers the two configuration keys of the images' bounds; ui_init calls it.
void ui_textures_init(void);
// ImGui texture id of the interned key's texture, or null; *missing (optional) is set when it will not come. For an
// image over the bounds the id is the missing-texture pattern's (and *missing stays clear).
void *ui_texture_get(const char *key, bool *missing);
// The same, with the size in pixels of what the id shows into *width and *height (optional; 0 with a null id).
void *ui_texture_get_sized(const char *key, bool *missing, uint32_t *width, uint32_t *height);
void ui_texture_register(const char *key, graphics_texture_t *texture);
void ui_textures_drop(void);
// Counts bytes of an image that the caller makes and owns in the total of the UI images, dropping the loaded images
// drawn longest ago to make room; false, counting nothing, when they do not fit.
bool ui_texture_claim(uint64_t bytes);
// Gives back what a claim counted, once its image is destroyed.
void ui_texture_unclaim(uint64_t bytes);
// The bytes the UI images hold: those the cache loaded and those claimed.
uint64_t ui_textures_bytes(void);
// ImGui's packed colour of an 0xRRGGBB tint with full alpha.
uint32_t ui_tint_col32(uint32_t rgb);

// How the cache makes and frees GPU textures and reads the time. Null slots take the defaults (the graphics
// object's Vulkan context, the monotonic clock, graphics_texture_placeholder_create); null resets all.
struct ui_texture_backend_t {
    graphics_texture_t *(*create)(const void *bytes, size_t length);
    void (*destroy)(graphics_texture_t *texture);
    uint64_t (*now_ms)(void);
    graphics_texture_t *(*placeholder)(void);
};
void ui_texture_backend_set(const ui_texture_backend_t *backend);
