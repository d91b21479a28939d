// Decoding of encoded images into 8-bit RGBA pixels, for GPU textures and the window icon.
//
// Images come from asset folders and from servers, so the input is untrusted: the header is read first
// and sides above IMAGE_SIDE_MAX are refused before any pixel memory is allocated; byte counts are
// computed in 64 bits. Decodes PNG and the other formats the stb_image decoder reads. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest side of a decoded image, in pixels.
constexpr uint32_t IMAGE_SIDE_MAX = 4096; // 64 MiB of RGBA at most

// Bytes of a w × h RGBA image in 64 bits; false for a side of 0 or above IMAGE_SIDE_MAX.
bool image_rgba_size(uint32_t width, uint32_t height, uint64_t *bytes);

// Decodes to RGBA, rows top to bottom, 4 bytes a pixel. Returns heap pixels freed with image_free, or
// null with a short reason ("corrupt PNG", "image too large (40000x40000)") in reason when reason is not
// null.
uint8_t *image_decode_rgba(const void *bytes, size_t size, uint32_t *width, uint32_t *height, char *reason,
                           size_t reason_capacity);
// Null is ignored.
void image_free(uint8_t *pixels);
