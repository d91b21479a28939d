#include "ui/ui_texture.h"

#include "client/graphics.h"
#include "client/texture.h"
#include "console/assets.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "ui/ui.h"

#include <imgui.h>

#include <cstring>

namespace {

const char *const TAG = "UI";

struct _slot_t {
    const char *key;
    graphics_texture_t *texture;
    uint8_t missing;
    uint8_t registered;
};

_slot_t *g_slots = nullptr;
size_t g_count = 0;
size_t g_capacity = 0;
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
    return slot;
}

void *_id(graphics_texture_t *texture) {
    return reinterpret_cast<void *>(texture->descriptor);
}

} // namespace

void *ui_texture_get(const char *key, bool *missing) {
    if (missing) {
        *missing = false;
    }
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
    if (slot->texture) {
        return _id(slot->texture);
    }
    if (slot->missing || slot->registered) {
        if (missing) {
            *missing = true;
        }
        return nullptr;
    }
    uint64_t now = _now();
    if (now - s_window_ms < UI_TEXTURE_WINDOW_MS && s_window_uploads >= UI_TEXTURE_LOADS_PER_WINDOW) {
        return nullptr;
    }
    if (now - s_window_ms >= UI_TEXTURE_WINDOW_MS) {
        s_window_ms = now;
        s_window_uploads = 1;
    } else {
        ++s_window_uploads;
    }
    graphics_texture_t *texture = nullptr;
    {
        reclaim_read_scope_t read;
        uint64_t length = 0;
        const void *bytes = assets_binary_get(key, ASSET_KIND_TEXTURE, &length);
        if (bytes && length > 0) {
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
    return _id(texture);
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
    mem_free(g_slots);
    g_slots = nullptr;
    g_count = 0;
    g_capacity = 0;
    // A fresh cache starts with the whole budget.
    s_window_ms = 0;
    s_window_uploads = 0;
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
