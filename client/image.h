// Decoding of encoded images into 8-bit RGBA pixels, for GPU textures and the window icon.
//
// Images come from asset folders and from servers, so the input is untrusted. Only PNG is decoded (by
// libspng, which is written for untrusted input); every other format (JPEG, BMP, GIF, PNM/PGM, ...) is
// refused with a reason that names it. The header is read first and an image wider or taller than
// IMAGE_SIDE_MAX, or one whose decoded size exceeds IMAGE_RGBA_BYTES_MAX, is refused before any pixel
// memory is allocated; byte counts are computed in 64 bits. Ancillary chunks (text, colour profiles, ...)
// are held to IMAGE_CHUNK_BYTES_MAX each and IMAGE_CHUNK_CACHE_BYTES_MAX together. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest side of a decoded image, in pixels.
constexpr uint32_t IMAGE_SIDE_MAX = 4096;
// Largest decoded image: a square of IMAGE_SIDE_MAX in RGBA, 64 MiB.
constexpr uint64_t IMAGE_RGBA_BYTES_MAX = 4ull * IMAGE_SIDE_MAX * IMAGE_SIDE_MAX;
// Largest ancillary chunk the decoder keeps, and all of them together, in bytes; pixel data is not bound by
// these (it is streamed, and bound by the sides).
constexpr size_t IMAGE_CHUNK_BYTES_MAX = 1u << 20;
constexpr size_t IMAGE_CHUNK_CACHE_BYTES_MAX = 4u << 20;

// Bytes of a w × h RGBA image in 64 bits; false for a side of 0 or above IMAGE_SIDE_MAX.
bool image_rgba_size(uint32_t width, uint32_t height, uint64_t *bytes);

// Decodes a PNG to RGBA, rows top to bottom, 4 bytes a pixel. Returns heap pixels freed with image_free, or
// null with a short reason ("PNG decode failed: ...", "image too large (40000x40000)", "not a PNG image
// (JPEG); only PNG is accepted") in reason when reason is not null.
uint8_t *image_decode_rgba(const void *bytes, size_t size, uint32_t *width, uint32_t *height, char *reason,
                           size_t reason_capacity);
// Null is ignored.
void image_free(uint8_t *pixels);
