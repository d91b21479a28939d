// UI textures: texture asset keys turned into GPU textures that ImGui draws, loaded on first use, plus textures
// that other parts of the client made themselves (server icons) registered under a key.
//
// Keys are interned (intern_get): slots are found by comparing key pointers. Loading starts only after the UI
// has seen the first completed asset load, and is budgeted: at most UI_TEXTURE_LOADS_PER_WINDOW loads per
// UI_TEXTURE_WINDOW_MS, so a screen needing many icons spreads the uploads over a few frames (a lookup over the
// budget returns null without marking anything; the caller asks again next frame). A key whose asset is
// missing logs "No UI texture '%s'" once (debug) and is then reported missing until the next drop.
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

// ImGui texture id of the interned key's texture, or null; *missing (optional) is set when it will not come.
void *ui_texture_get(const char *key, bool *missing);
void ui_texture_register(const char *key, graphics_texture_t *texture);
void ui_textures_drop(void);
// ImGui's packed colour of an 0xRRGGBB tint with full alpha.
uint32_t ui_tint_col32(uint32_t rgb);

// How the cache makes and frees GPU textures and reads the time. Null slots take the defaults (the graphics
// object's Vulkan context, the monotonic clock); null resets all.
struct ui_texture_backend_t {
    graphics_texture_t *(*create)(const void *bytes, size_t length);
    void (*destroy)(graphics_texture_t *texture);
    uint64_t (*now_ms)(void);
};
void ui_texture_backend_set(const ui_texture_backend_t *backend);
