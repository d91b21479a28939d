#include "client/image.h"

#include "engine/platform/mem.h"

#include <spng.h>
#include <sys/mman.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

void _reason_set(char *reason, size_t capacity, const char *format, ...) __attribute__((format(printf, 3, 4)));

void _reason_set(char *reason, size_t capacity, const char *format, ...) {
    if (reason && capacity > 0) {
        va_list args;
        va_start(args, format);
        vsnprintf(reason, capacity, format, args);
        va_end(args);
    }
}

// Pixels of this many bytes or more get a mapping of their own, given back to the system when they are freed. In the
// heap, the C library would keep a large image's pages after it is freed, and the holes that images of many sizes
// leave behind are split by small allocations, so a UI that loads and drops large images again and again grows the
// process by a fraction of every image (the heap is not trimmed inside).
constexpr size_t _MAPPED_MIN = 1u << 20;
// Before the pixels: the length of their mapping, or 0 in the heap. Keeps the pixels 16-byte aligned.
constexpr size_t _HEADER = 16;

uint8_t *_pixels_alloc(size_t size) {
    const size_t total = size + _HEADER;
    uint8_t *block = nullptr;
    size_t mapped = 0;
    if (total >= _MAPPED_MIN) {
        void *mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapping != MAP_FAILED) {
            block = static_cast<uint8_t *>(mapping);
            mapped = total;
        }
    }
    if (!block) {
        block = static_cast<uint8_t *>(mem_alloc_q(total));
    }
    if (!block) {
        return nullptr;
    }
    memcpy(block, &mapped, sizeof(mapped));
    return block + _HEADER;
}

bool _starts_with(const uint8_t *bytes, size_t size, const char *magic, size_t length) {
    return size >= length && memcmp(bytes, magic, length) == 0;
}

// The name of a format other than PNG, from its first bytes, for the refusal; null when not recognised.
const char *_other_format(const uint8_t *b, size_t size) {
    if (size >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '7') {
        return "PNM/PGM/PPM";
    }
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) {
        return "JPEG";
    }
    if (_starts_with(b, size, "BM", 2)) {
        return "BMP";
    }
    if (_starts_with(b, size, "GIF8", 4)) {
        return "GIF";
    }
    if (_starts_with(b, size, "8BPS", 4)) {
        return "PSD";
    }
    if (_starts_with(b, size, "#?RADIANCE", 10) || _starts_with(b, size, "#?RGBE", 6)) {
        return "HDR";
    }
    if (_starts_with(b, size, "\x53\x80\xF6\x34", 4)) {
        return "PIC";
    }
    if (_starts_with(b, size, "RIFF", 4) && size >= 12 && memcmp(b + 8, "WEBP", 4) == 0) {
        return "WebP";
    }
    return nullptr;
}

// Frees the decoder context when the decode ends, however it ends.
struct _spng_guard_t {
    spng_ctx *ctx;
    ~_spng_guard_t() { spng_ctx_free(ctx); }
};

} // namespace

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
    const auto *data = static_cast<const uint8_t *>(bytes);
    if (size < sizeof(PNG_SIGNATURE) || memcmp(data, PNG_SIGNATURE, sizeof(PNG_SIGNATURE)) != 0) {
        const char *other = _other_format(data, size);
        if (other) {
            _reason_set(reason, reason_capacity, "not a PNG image (%s); only PNG is accepted", other);
        } else {
            _reason_set(reason, reason_capacity, "not a PNG image; only PNG is accepted");
        }
        return nullptr;
    }
    _spng_guard_t guard{spng_ctx_new(0)};
    spng_ctx *ctx = guard.ctx;
    if (!ctx) {
        _reason_set(reason, reason_capacity, "out of memory for the PNG decoder");
        return nullptr;
    }
    // The limits come before the first read: IHDR is checked against them as it is parsed.
    int error = spng_set_image_limits(ctx, IMAGE_SIDE_MAX, IMAGE_SIDE_MAX);
    if (!error) {
        error = spng_set_chunk_limits(ctx, IMAGE_CHUNK_BYTES_MAX, IMAGE_CHUNK_CACHE_BYTES_MAX);
    }
    if (!error) {
        error = spng_set_png_buffer(ctx, data, size);
    }
    if (error) {
        _reason_set(reason, reason_capacity, "PNG decoder setup failed: %s", spng_strerror(error));
        return nullptr;
    }
    spng_ihdr ihdr{};
    error = spng_get_ihdr(ctx, &ihdr);
    if (error == SPNG_EWIDTH || error == SPNG_EHEIGHT || error == SPNG_EUSER_WIDTH || error == SPNG_EUSER_HEIGHT) {
        // The header is refused as a whole; its sides are read here only to say what was asked for.
        const uint32_t w =
            size >= 24
                ? (uint32_t{data[16]} << 24 | uint32_t{data[17]} << 16 | uint32_t{data[18]} << 8 | uint32_t{data[19]})
                : 0;
        const uint32_t h =
            size >= 24
                ? (uint32_t{data[20]} << 24 | uint32_t{data[21]} << 16 | uint32_t{data[22]} << 8 | uint32_t{data[23]})
                : 0;
        _reason_set(reason, reason_capacity, "image too large (%ux%u) or empty: %s", w, h, spng_strerror(error));
        return nullptr;
    }
    if (error) {
        _reason_set(reason, reason_capacity, "PNG header refused: %s", spng_strerror(error));
        return nullptr;
    }
    uint64_t bytes_rgba = 0;
    size_t decoded = 0;
    if (!image_rgba_size(ihdr.width, ihdr.height, &bytes_rgba) || bytes_rgba > IMAGE_RGBA_BYTES_MAX) {
        _reason_set(reason, reason_capacity, "image too large (%ux%u)", ihdr.width, ihdr.height);
        return nullptr;
    }
    error = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &decoded);
    if (error || decoded != bytes_rgba) {
        _reason_set(reason, reason_capacity, "PNG size refused: %s",
                    error ? spng_strerror(error) : "the decoder's size is not width x height x 4");
        return nullptr;
    }
    uint8_t *pixels = _pixels_alloc(decoded);
    if (!pixels) {
        _reason_set(reason, reason_capacity, "out of memory for %ux%u pixels", ihdr.width, ihdr.height);
        return nullptr;
    }
    error = spng_decode_image(ctx, pixels, decoded, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
    if (error) {
        image_free(pixels);
        _reason_set(reason, reason_capacity, "PNG decode failed: %s", spng_strerror(error));
        return nullptr;
    }
    if (width) {
        *width = ihdr.width;
    }
    if (height) {
        *height = ihdr.height;
    }
    return pixels;
}

void image_free(uint8_t *pixels) {
    if (!pixels) {
        return;
    }
    uint8_t *block = pixels - _HEADER;
    size_t mapped = 0;
    memcpy(&mapped, block, sizeof(mapped));
    if (mapped) {
        munmap(block, mapped);
    } else {
        mem_free_q(block);
    }
}
