// The view models' host table and the JSON helpers the builders share.
#include "ui/ui_models.h"

#include "client/graphics.h"
#include "client/texture.h"
#include "client/window.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "ui/ui_models_internal.h"

#include "rapidjson/writer.h"

#include <cstring>

namespace {

ui_models_host_t g_host;

} // namespace

void ui_models_host_set(const ui_models_host_t *host) {
    if (host) {
        g_host = *host;
    } else {
        memset(&g_host, 0, sizeof(g_host));
    }
}

const ui_models_host_t *ui_models_host_get(void) {
    return &g_host;
}

char *ui_models_json_write_alloc(const json_value_t &value) {
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(buffer);
    if (!value.Accept(writer)) {
        return nullptr;
    }
    size_t size = buffer.GetSize();
    char *text = static_cast<char *>(mem_alloc(size + 1));
    if (!text) {
        return nullptr;
    }
    memcpy(text, buffer.GetString(), size);
    text[size] = '\0';
    return text;
}

json_value_t ui_models_json_string(json_document_t &document, const char *text) {
    const char *s = text ? text : "";
    return json_value_t(s, static_cast<rapidjson::SizeType>(strlen(s)), document.GetAllocator());
}

void ui_models_json_add(json_document_t &document, json_value_t &object, const char *literal_name, json_value_t value) {
    object.AddMember(rapidjson::StringRef(literal_name), value, document.GetAllocator());
}

void ui_models_json_add_string(json_document_t &document, json_value_t &object, const char *literal_name,
                               const char *text) {
    ui_models_json_add(document, object, literal_name, ui_models_json_string(document, text));
}

void ui_models_model_set_json(uint64_t window, const char *json) {
    if (g_host.model_set_json && json) {
        g_host.model_set_json(window, json);
    }
}

void ui_models_model_array_push(uint64_t window, const char *path, const char *const *keys, const char *const *values,
                                uint32_t count, uint32_t cap) {
    if (g_host.model_array_push) {
        g_host.model_array_push(window, path, keys, values, count, cap);
    }
}

double ui_models_ui_time(void) {
    return g_host.ui_time ? g_host.ui_time() : 0.0;
}

int32_t ui_models_screen_kind(void) {
    return g_host.screen_kind ? g_host.screen_kind() : -1;
}

bool ui_models_menu_overlay(void) {
    return g_host.menu_overlay ? g_host.menu_overlay() : false;
}

uint64_t ui_models_asset_generation(void) {
    return g_host.asset_generation ? g_host.asset_generation() : 0;
}

void ui_models_texture_register(const char *name, graphics_texture_t *texture) {
    if (g_host.texture_register && name) {
        g_host.texture_register(name, texture);
    }
}

void ui_models_texture_unregister(const char *name) {
    if (g_host.texture_unregister && name) {
        g_host.texture_unregister(name);
    }
}

graphics_texture_t *ui_models_texture_create(const uint8_t *rgba, uint32_t width, uint32_t height) {
    if (g_host.texture_create) {
        return g_host.texture_create(rgba, width, height);
    }
    graphics_t *graphics = graphics_get();
    return graphics ? graphics_texture_create(graphics_vk_get(graphics), rgba, width, height) : nullptr;
}

void ui_models_texture_destroy(graphics_texture_t *texture) {
    if (!texture) {
        return;
    }
    if (g_host.texture_destroy) {
        g_host.texture_destroy(texture);
        return;
    }
    graphics_t *graphics = graphics_get();
    if (graphics) {
        graphics_texture_destroy(graphics_vk_get(graphics), texture);
    }
}

const window_display_mode_t *ui_models_display_modes(uint32_t *count) {
    *count = 0;
    if (g_host.display_modes) {
        return g_host.display_modes(count);
    }
    graphics_t *graphics = graphics_get();
    game_window_t *window = graphics ? graphics_window_get(graphics) : nullptr;
    return window ? window_modes_get(window, count) : nullptr;
}

uint32_t ui_models_msaa_max_samples(void) {
    return g_host.msaa_max_samples ? g_host.msaa_max_samples() : 1;
}

console_session_t *ui_models_command_session(void) {
    return g_host.command_session ? g_host.command_session() : nullptr;
}
