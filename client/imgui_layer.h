// The ImGui layer: the client's one Dear ImGui context, fed with the window's events and drawn by our own
// Vulkan renderer inside the swapchain pass.
//
// The frame loop (client/graphics) hands every event to imgui_layer_event_process, opens a frame with
// imgui_layer_frame_begin, lets the UI draw with ImGui, and records the frame with
// imgui_layer_frame_render into the running swapchain pass (or drops it with imgui_layer_frame_discard).
//
// Renderer: one pipeline for the swapchain colour format and the context's depth format (ImGui draws in
// the same dynamic-rendering pass as the world, with the depth attachment bound but not tested), vertex
// and index buffers per frame in flight that grow as needed, and one descriptor pool of
// IMGUI_TEXTURE_CAPACITY combined image samplers for the font atlas and every registered texture. An ImGui
// texture id is the VkDescriptorSet of imgui_layer_texture_register.
//
// Fonts: each load copies the TTF bytes into memory ImGui owns. imgui_layer_font_load clears the atlas
// (forgetting the bold and monospace fonts) and adds the body font, which becomes the default; the other
// three loads add to the same atlas, so the body font must be loaded first. The atlas texture is rebuilt
// at the next frame begin after any change (the GPU is waited for first, since frames in flight may still
// sample the old one). Sizes are in pixels.
//
// Threads: main thread only. Log tag "Graphics".
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct ImFont;
struct game_window_t;
struct vk_context_t;
struct window_event_t;

// Descriptor sets the layer's pool holds: the font atlas and the textures the UI registers.
constexpr uint32_t IMGUI_TEXTURE_CAPACITY = 4104;

// Creates the context with the client's style and the renderer; false (everything undone) on failure.
bool imgui_layer_init(game_window_t *window, vk_context_t *vk);
// Nothing without a context. The device must be idle.
void imgui_layer_shutdown(void);

void imgui_layer_event_process(const window_event_t *event);
// Whether the layer's queue of key and text events waiting for ImGui is full: the frame loop then leaves the
// window's further events in the window's own queue until a frame has handed some to ImGui, so that nothing typed
// is dropped however many keys arrive between two frames.
bool imgui_layer_key_queue_full(void);
bool imgui_layer_want_text_input(void);
// Whether a text field holds the keyboard focus now (ImGui's own wish for text lags a frame behind it).
bool imgui_layer_text_field_active(void);
// Whether ImGui takes the mouse: ImGui's own answer of the last frame, except that a pointer moved since that
// frame (by events the next frame has yet to read) is taken by ImGui exactly when it lies over one of its windows,
// as the next frame will find it. So a press right after a move, between two frames, goes where it lands.
bool imgui_layer_want_mouse(void);

void imgui_layer_frame_begin(void);
void imgui_layer_frame_discard(void);
void imgui_layer_frame_render(VkCommandBuffer command_buffer);

bool imgui_layer_font_load(const void *bytes, size_t length, float size);
bool imgui_layer_font_load_bold(const void *bytes, size_t length, float size);
bool imgui_layer_font_load_mono(const void *bytes, size_t length, float size);
bool imgui_layer_font_load_mono_bold(const void *bytes, size_t length, float size);
ImFont *imgui_layer_font_bold(void);
ImFont *imgui_layer_font_mono(void);
ImFont *imgui_layer_font_mono_bold(void);

void imgui_layer_min_image_count_set(uint32_t count);

// A descriptor set sampling the view (shader-read-only layout, the layer's linear sampler), usable as an
// ImGui texture id; VK_NULL_HANDLE when the layer is down or the pool is full (logged).
VkDescriptorSet imgui_layer_texture_register(VkImageView view);
// Returns the set to the pool; the caller makes sure no frame in flight still uses it. Null ignored.
void imgui_layer_texture_unregister(VkDescriptorSet set);
