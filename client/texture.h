// GPU textures for the UI: RGBA images uploaded once and drawable by ImGui (icons, item images, server
// icons, previews).
//
// A texture is VK_FORMAT_R8G8B8A8_UNORM, one mip level and layer, in shader-read-only layout, with an ImGui
// texture descriptor (imgui_layer_texture_register). Its creator owns it and destroys it with
// graphics_texture_destroy.
//
// Images may come from servers: the decoder refuses sides above IMAGE_SIDE_MAX (and above the device's
// limit) before allocating, and an image that cannot be decoded is a warning and a placeholder texture (a
// small magenta and black checker, `placeholder` set), never a crash.
//
// Creation and destruction stall the GPU (the upload waits for the queue, destruction for the device, since
// frames in flight may still sample the texture): they are for occasional UI images, not per-frame data.
// Main thread only. Log tag "Graphics".
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct vk_context_t;
struct gpu_allocation_t;

struct graphics_texture_t {
    VkImage image;
    VkImageView view;
    gpu_allocation_t *allocation;
    VkDescriptorSet descriptor; // the ImGui texture id
    uint32_t width;
    uint32_t height;
    uint8_t placeholder; // 1: the image could not be decoded and this is the stand-in
};

// Null when any argument is null or 0 (without touching the GPU), for a side above the limits, or on
// failure (logged).
graphics_texture_t *graphics_texture_create(vk_context_t *vk, const void *rgba, uint32_t width, uint32_t height);
// Decodes PNG (and the other formats the decoder reads) first. Empty data gives null; data that cannot be
// decoded warns "Failed to decode an image: %s" and gives a placeholder texture.
graphics_texture_t *graphics_texture_create_from_memory(vk_context_t *vk, const void *bytes, size_t length);
// The missing-texture pattern: a small magenta and black checker (`placeholder` set); null when vk is null or on
// failure.
graphics_texture_t *graphics_texture_placeholder_create(vk_context_t *vk);
// Reads the file, then as from memory; an unreadable or empty file gives null without a message.
graphics_texture_t *graphics_texture_create_from_file(vk_context_t *vk, const char *path);
// Null arguments do nothing.
void graphics_texture_destroy(vk_context_t *vk, graphics_texture_t *texture);
