#include "client/image.h"

#include "engine/platform/mem.h"

#include <climits>
#include <cstdio>
#include <cstring>

// The decoder allocates through the engine's quiet functions and is private to this file.
#define STBI_MALLOC(size) mem_alloc_q(size)
#define STBI_REALLOC(block, size) mem_realloc_q(block, size)
#define STBI_FREE(block) mem_free_q(block)
#define STBI_MAX_DIMENSIONS IMAGE_SIDE_MAX
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#include "stb_image.h"
#pragma GCC diagnostic pop

static void _reason_set(char *reason, size_t capacity, const char *text) {
    if (reason && capacity > 0) {
        snprintf(reason, capacity, "%s", text);
    }
}

// The decoder's reason for its last failure on this thread; some paths leave it empty.
static const char *_decoder_reason(const char *fallback) {
    const char *r = stbi_failure_reason();
    return r && *r ? r : fallback;
}

bool image_rgba_size(uint32_t width, uint32_t height, uint64_t *bytes) {
    if (width == 0 || height == 0 || width > IMAGE_SIDE_MAX || height > IMAGE_SIDE_MAX) {
        return false;
    }
    if (bytes) {
        *bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4u;
    }
    return true;
}

uint8_t *image_decode_rgba(const void *bytes, size_t size, uint32_t *width, uint32_t *height, char *reason,
                           size_t reason_capacity) {
    if (!bytes || size == 0) {
        _reason_set(reason, reason_capacity, "no image data");
        return nullptr;
    }
    if (size > static_cast<size_t>(INT_MAX)) {
        _reason_set(reason, reason_capacity, "image file too large");
        return nullptr;
    }
    const auto *data = static_cast<const stbi_uc *>(bytes);
    int len = static_cast<int>(size);
    int w = 0, h = 0, channels = 0;
    if (!stbi_info_from_memory(data, len, &w, &h, &channels)) {
        _reason_set(reason, reason_capacity, _decoder_reason("unknown format"));
        return nullptr;
    }
    if (w <= 0 || h <= 0 || !image_rgba_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), nullptr)) {
        if (reason && reason_capacity > 0) {
            snprintf(reason, reason_capacity, "image too large (%dx%d)", w, h);
        }
        return nullptr;
    }
    stbi_uc *pixels = stbi_load_from_memory(data, len, &w, &h, &channels, 4);
    if (!pixels) {
        _reason_set(reason, reason_capacity, _decoder_reason("decode failed"));
        return nullptr;
    }
    if (w <= 0 || h <= 0 || !image_rgba_size(static_cast<uint32_t>(w), static_cast<uint32_t>(h), nullptr)) {
        stbi_image_free(pixels);
        _reason_set(reason, reason_capacity, "image size changed while decoding");
        return nullptr;
    }
    if (width) {
        *width = static_cast<uint32_t>(w);
    }
    if (height) {
        *height = static_cast<uint32_t>(h);
    }
    return pixels;
}

void image_free(uint8_t *pixels) {
    if (pixels) {
        stbi_image_free(pixels);
    }
}
