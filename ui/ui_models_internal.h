// Shared pieces of the view-model builders (ui_models*.cpp, ui_servers.cpp, ui_chat.cpp): JSON writing and the
// host's slots with their fallbacks. Not part of any other module's contract.
#pragma once

#include "engine/json_alloc.h"
#include "ui/ui_models.h"

#include <cstdint>

// Writes the value as compact JSON into a new block the caller frees with mem_free; null when memory runs out.
char *ui_models_json_write_alloc(const json_value_t &value);

// A string value copied into the document (null gives "").
json_value_t ui_models_json_string(json_document_t &document, const char *text);
// Adds a member whose name is a literal (not copied) and whose value is moved in.
void ui_models_json_add(json_document_t &document, json_value_t &object, const char *literal_name, json_value_t value);
// Adds a member holding a copy of the text.
void ui_models_json_add_string(json_document_t &document, json_value_t &object, const char *literal_name,
                               const char *text);

// The host's slots, each with its fallback when the slot is empty.
void ui_models_model_set_json(uint64_t window, const char *json);
void ui_models_model_array_push(uint64_t window, const char *path, const char *const *keys, const char *const *values,
                                uint32_t count, uint32_t cap);
double ui_models_ui_time(void);
int32_t ui_models_screen_kind(void);
bool ui_models_menu_overlay(void);
uint64_t ui_models_asset_generation(void);
void ui_models_texture_register(const char *name, graphics_texture_t *texture);
void ui_models_texture_unregister(const char *name);
graphics_texture_t *ui_models_texture_create(const uint8_t *rgba, uint32_t width, uint32_t height);
void ui_models_texture_destroy(graphics_texture_t *texture);
const window_display_mode_t *ui_models_display_modes(uint32_t *count);
uint32_t ui_models_msaa_max_samples(void);
console_session_t *ui_models_command_session(void);
