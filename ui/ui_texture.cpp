#include "ui/ui_texture.h"

#include "client/graphics.h"
#include "client/texture.h"
#include "console/assets.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "ui/ui.h"

#include <imgui.h>
#include <malloc.h>

#include <cstring>

namespace {

const char *const TAG = "UI";
const char *const KEY_SIDE = "ui.image_side_max";
const char *const KEY_CACHE = "ui.image_cache_mb";

struct _slot_t {
    const char *key;
    graphics_texture_t *texture;
    uint64_t bytes;    // of a texture the cache loaded, counted in g_bytes
    int64_t drawn;     // the ImGui frame that last drew it
    uint64_t retry_ms; // it did not fit: not tried again before this time
    uint8_t missing;
    uint8_t registered;
    uint8_t refused; // larger than an image may be: the pattern until the next drop
    uint8_t warned;  // why it shows the pattern was logged
};

_slot_t *g_slots = nullptr;
size_t g_count = 0;
size_t g_capacity = 0;
uint64_t g_bytes = 0;   // pixels of the loaded textures
uint64_t g_claimed = 0; // pixels of the images other parts of the UI made and claimed (ui_texture_claim)
graphics_texture_t *g_pattern = nullptr;
uint64_t s_window_ms = 0;
uint32_t s_window_uploads = 0;
ui_texture_backend_t s_backend{};

vk_context_t *_vk() {
    return g_ui.graphics ? graphics_vk_get(g_ui.graphics) : nullptr;
}

graphics_texture_t *_create(const void *bytes, size_t length) {
    if (s_backend.create) {
        return s_backend.create(bytes, length);
    }
    vk_context_t *vk = _vk();
    return vk ? graphics_texture_create_from_memory(vk, bytes, length) : nullptr;
}

void _destroy(graphics_texture_t *texture) {
    if (s_backend.destroy) {
        s_backend.destroy(texture);
    } else {
        graphics_texture_destroy(_vk(), texture);
    }
}

uint64_t _now() {
    return s_backend.now_ms ? s_backend.now_ms() : time_monotonic_ms_get();
}

// The frame under way, or -1 outside ImGui (nothing is being drawn then).
int64_t _frame() {
    return ImGui::GetCurrentContext() ? ImGui::GetFrameCount() : -1;
}

_slot_t *_slot_find(const char *key) {
    for (size_t i = 0; i < g_count; ++i) {
        if (g_slots[i].key == key) {
            return &g_slots[i];
        }
    }
    return nullptr;
}

_slot_t *_slot_add(const char *key) {
    if (g_count == g_capacity) {
        size_t capacity = g_capacity ? g_capacity * 2 : 16;
        void *grown = mem_realloc(g_slots, capacity * sizeof(_slot_t));
        if (!grown) {
            return nullptr;
        }
        g_slots = static_cast<_slot_t *>(grown);
        g_capacity = capacity;
    }
    _slot_t *slot = &g_slots[g_count++];
    memset(slot, 0, sizeof(*slot));
    slot->key = key;
    slot->drawn = -1;
    return slot;
}

void *_id(graphics_texture_t *texture) {
    return reinterpret_cast<void *>(texture->descriptor);
}

void *_sized(graphics_texture_t *texture, uint32_t *width, uint32_t *height) {
    if (width) {
        *width = texture ? texture->width : 0;
    }
    if (height) {
        *height = texture ? texture->height : 0;
    }
    return texture ? _id(texture) : nullptr;
}

// The missing-texture pattern, made on first use; null when it cannot be made.
graphics_texture_t *_pattern() {
    if (!g_pattern) {
        g_pattern = s_backend.placeholder ? s_backend.placeholder() : graphics_texture_placeholder_create(_vk());
    }
    return g_pattern;
}

int64_t _setting(const char *key, int64_t fallback) {
    const int64_t value = config_int_get(key);
    return value > 0 ? value : fallback; // 0: not registered (a UI without its start)
}

double _megabytes(uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// The side in pixels a PNG's header declares; false for anything else (the decoder then decides).
bool _png_size(const void *bytes, uint64_t length, uint32_t *width, uint32_t *height) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const auto *b = static_cast<const uint8_t *>(bytes);
    if (length < 24 || memcmp(b, signature, 8) != 0 || memcmp(b + 12, "IHDR", 4) != 0) {
        return false;
    }
    *width = static_cast<uint32_t>(b[16]) << 24 | static_cast<uint32_t>(b[17]) << 16 |
             static_cast<uint32_t>(b[18]) << 8 | b[19];
    *height = static_cast<uint32_t>(b[20]) << 24 | static_cast<uint32_t>(b[21]) << 16 |
              static_cast<uint32_t>(b[22]) << 8 | b[23];
    return true;
}

// Hands the free memory of the C library's heap back to the system after images were destroyed. A texture's memory
// is the driver's (a software driver keeps it in the heap, in blocks of the image's size), and the heap keeps what
// is freed inside it: without this a HUD that loads and drops large images every second kept the memory of every
// image it had ever dropped, gigabytes above the budget, although the cache counted within it.
void _heap_return() {
    malloc_trim(0);
}

// Drops the loaded images drawn longest ago, never one drawn in this frame nor keep (the image being loaded), until
// bytes more fit in the budget; false, dropping nothing, when they cannot.
bool _room_make(uint64_t bytes, uint64_t budget, int64_t frame, const _slot_t *keep) {
    const auto droppable = [&](const _slot_t *slot) {
        return slot != keep && !slot->registered && slot->texture && (frame < 0 || slot->drawn != frame);
    };
    uint64_t freeable = 0;
    for (size_t i = 0; i < g_count; ++i) {
        freeable += droppable(&g_slots[i]) ? g_slots[i].bytes : 0;
    }
    if (g_claimed + g_bytes - freeable + bytes > budget) {
        return false;
    }
    uint32_t dropped = 0;
    char first[160] = "";
    while (g_claimed + g_bytes + bytes > budget) {
        _slot_t *oldest = nullptr;
        for (size_t i = 0; i < g_count; ++i) {
            if (droppable(&g_slots[i]) && (!oldest || g_slots[i].drawn < oldest->drawn)) {
                oldest = &g_slots[i];
            }
        }
        g_bytes -= oldest->bytes;
        logger_log(LOG_DEBUG, TAG, "Dropped the UI image '%s' (%ux%u) for '%s'", oldest->key, oldest->texture->width,
                   oldest->texture->height, keep ? keep->key : "an image of the UI");
        if (dropped++ == 0) {
            snprintf(first, sizeof(first), "%s", oldest->key);
        }
        _destroy(oldest->texture);
        oldest->texture = nullptr;
        oldest->bytes = 0;
    }
    if (dropped > 0) {
        _heap_return();
        logger_log(LOG_INFO, TAG,
                   "Dropped %u UI image(s) for '%s' (%.1f MB), '%s' the one drawn longest ago: the UI images hold %.1f "
                   "of %.0f MB",
                   dropped, keep ? keep->key : "an image of the UI", _megabytes(bytes || !keep ? bytes : keep->bytes),
                   first, _megabytes(g_claimed + g_bytes + bytes), _megabytes(budget));
    }
    return true;
}

// The pattern in place of an image over the bounds; logs why once per image.
void *_refused(_slot_t *slot, uint32_t *width, uint32_t *height, const char *why) {
    if (!slot->warned) {
        slot->warned = 1;
        logger_log(LOG_WARN, TAG, "UI image '%s' %s: drawn as missing", slot->key, why);
    }
    return _sized(_pattern(), width, height);
}

} // namespace

void ui_textures_init(void) {
    config_meta_t meta{};
    meta.hidden = 1;
    meta.min = 16;
    meta.max = 4096;
    config_int_register(KEY_SIDE, UI_IMAGE_SIDE_DEFAULT,
                        "Largest side of a UI image in pixels; a larger one is drawn as missing", meta);
    meta.min = 8;
    config_int_register(KEY_CACHE, UI_IMAGE_CACHE_MB_DEFAULT,
                        "Most memory the loaded UI images may take together, in megabytes", meta);
}

void *ui_texture_get(const char *key, bool *missing) {
    return ui_texture_get_sized(key, missing, nullptr, nullptr);
}

void *ui_texture_get_sized(const char *key, bool *missing, uint32_t *width, uint32_t *height) {
    if (missing) {
        *missing = false;
    }
    _sized(nullptr, width, height);
    if (!key || !key[0] || !g_ui.assets_loaded) {
        return nullptr;
    }
    _slot_t *slot = _slot_find(key);
    if (!slot) {
        slot = _slot_add(key);
        if (!slot) {
            return nullptr;
        }
    }
    const int64_t frame = _frame();
    if (slot->texture) {
        slot->drawn = frame;
        return _sized(slot->texture, width, height);
    }
    if (slot->missing || slot->registered) {
        if (missing) {
            *missing = true;
        }
        return nullptr;
    }
    uint64_t now = _now();
    if (slot->refused || now < slot->retry_ms) {
        return _sized(_pattern(), width, height);
    }
    if (now - s_window_ms < UI_TEXTURE_WINDOW_MS && s_window_uploads >= UI_TEXTURE_LOADS_PER_WINDOW) {
        return nullptr;
    }
    if (now - s_window_ms >= UI_TEXTURE_WINDOW_MS) {
        s_window_ms = now;
        s_window_uploads = 1;
    } else {
        ++s_window_uploads;
    }
    const uint64_t side_max = static_cast<uint64_t>(_setting(KEY_SIDE, UI_IMAGE_SIDE_DEFAULT));
    const uint64_t budget = static_cast<uint64_t>(_setting(KEY_CACHE, UI_IMAGE_CACHE_MB_DEFAULT)) << 20;
    graphics_texture_t *texture = nullptr;
    {
        reclaim_read_scope_t read;
        uint64_t length = 0;
        const void *bytes = assets_binary_get(key, ASSET_KIND_TEXTURE, &length);
        if (bytes && length > 0) {
            // Checked from the header, before the image is decoded.
            uint32_t w = 0;
            uint32_t h = 0;
            const bool sized = _png_size(bytes, length, &w, &h);
            const uint64_t need = sized ? 4ull * w * h : 0;
            char why[160];
            if (sized && (w > side_max || h > side_max)) {
                slot->refused = 1;
                snprintf(why, sizeof(why), "is %ux%u, larger than the %llu pixels a side a UI image may have", w, h,
                         static_cast<unsigned long long>(side_max));
                return _refused(slot, width, height, why);
            }
            if (need > budget) {
                slot->refused = 1;
                snprintf(why, sizeof(why), "(%ux%u) is larger than the %.0f MB for all UI images", w, h,
                         _megabytes(budget));
                return _refused(slot, width, height, why);
            }
            if (!_room_make(need, budget, frame, slot)) {
                slot->retry_ms = now + UI_TEXTURE_RETRY_MS;
                snprintf(why, sizeof(why),
                         "(%ux%u) does not fit beside the images on screen in the %.0f MB for UI images", w, h,
                         _megabytes(budget));
                return _refused(slot, width, height, why);
            }
            texture = _create(bytes, static_cast<size_t>(length));
        }
    }
    if (!texture) {
        slot->missing = 1;
        if (missing) {
            *missing = true;
        }
        logger_log(LOG_DEBUG, TAG, "No UI texture '%s'", key);
        return nullptr;
    }
    slot->texture = texture;
    slot->bytes = 4ull * texture->width * texture->height;
    slot->drawn = frame;
    g_bytes += slot->bytes;
    // An image whose header told nothing is counted now that it is made.
    _room_make(0, budget, frame, slot);
    return _sized(texture, width, height);
}

void ui_texture_register(const char *key, graphics_texture_t *texture) {
    if (!key || !key[0]) {
        return;
    }
    _slot_t *slot = _slot_find(key);
    if (!slot) {
        slot = _slot_add(key);
        if (!slot) {
            return;
        }
    } else if (slot->texture && !slot->registered) {
        g_bytes -= slot->bytes;
        slot->bytes = 0;
        _destroy(slot->texture);
    }
    slot->texture = texture;
    slot->registered = 1;
    slot->missing = texture ? 0 : 1;
}

void ui_textures_drop(void) {
    for (size_t i = 0; i < g_count; ++i) {
        if (g_slots[i].texture && !g_slots[i].registered) {
            _destroy(g_slots[i].texture);
        }
    }
    if (g_pattern) {
        _destroy(g_pattern);
        g_pattern = nullptr;
    }
    if (g_bytes > 0) {
        _heap_return();
    }
    mem_free(g_slots);
    g_slots = nullptr;
    g_count = 0;
    g_capacity = 0;
    g_bytes = 0;
    // A fresh cache starts with the whole budget.
    s_window_ms = 0;
    s_window_uploads = 0;
}

bool ui_texture_claim(uint64_t bytes) {
    const uint64_t budget = static_cast<uint64_t>(_setting(KEY_CACHE, UI_IMAGE_CACHE_MB_DEFAULT)) << 20;
    if (bytes > budget || !_room_make(bytes, budget, _frame(), nullptr)) {
        return false;
    }
    g_claimed += bytes;
    return true;
}

void ui_texture_unclaim(uint64_t bytes) {
    g_claimed -= bytes < g_claimed ? bytes : g_claimed;
}

uint64_t ui_textures_bytes(void) {
    return g_bytes + g_claimed;
}

uint32_t ui_tint_col32(uint32_t rgb) {
    return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 0xFF);
}

void ui_texture_backend_set(const ui_texture_backend_t *backend) {
    if (backend) {
        s_backend = *backend;
    } else {
        memset(&s_backend, 0, sizeof(s_backend));
    }
}
