// The clouds' two noise textures kept on disk between render sessions. Rendering them with the content's noise
// shader costs a software renderer about a second, and they come out the same every time for the same shaders on
// the same device; so the first session renders them and writes the texels, and later sessions upload the file.
//
// The file ("cache/clouds_noise.bin" in the client's cache folder) is this module's header, then the texels: the
// large texture's slices (R_CLOUDS_NOISE_LARGE³ RGBA8 texels) followed by the small one's. It is used only when it
// is whole and made for exactly what would render it now: our magic and version, the two sizes, a key equal to the
// running one (a SHA-256 over the SPIR-V of the vertex and noise shaders, the texel format and the device: vendor,
// device, driver version and pipeline-cache UUID, so a changed shader or another driver never reuses old texels), a
// data size that matches the file, and a checksum of the texels (the first 8 bytes of their BLAKE2b digest: the file
// is read at a session's first cloud draw, where a slower hash of its 8 MiB would show). A file made for
// another key is replaced silently (the shaders or the driver changed); a damaged one with one warning. Files are
// written through a temporary file and a rename, so a crash leaves the old file or the new one.
//
// r_clouds_noise_store_open names the file for the session (the render session opens it at its start and closes it at
// its end); without an open store the textures are rendered every time and nothing is written. Main thread only.
// Log tag "Renderer".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr const char *R_CLOUDS_NOISE_STORE_PATH = "cache/clouds_noise.bin";
constexpr uint32_t R_CLOUDS_NOISE_STORE_MAGIC = 0x4E434748u; // "HGCN"
constexpr uint32_t R_CLOUDS_NOISE_STORE_VERSION = 1;

struct r_clouds_noise_header_t {
    uint32_t magic;
    uint32_t version;
    uint32_t large; // edge of the large texture in texels
    uint32_t small; // edge of the small one
    uint8_t key[32];
    uint64_t data_size;
    uint8_t checksum[8];
};
static_assert(sizeof(r_clouds_noise_header_t) == 64, "noise store header layout");
static_assert(offsetof(r_clouds_noise_header_t, key) == 16, "noise store header layout");
static_assert(offsetof(r_clouds_noise_header_t, data_size) == 48, "noise store header layout");

// What the texels are made from: the SPIR-V words of both stages and the device that runs them.
struct r_clouds_noise_source_t {
    const uint32_t *vertex_words;
    size_t vertex_word_count;
    const uint32_t *fragment_words;
    size_t fragment_word_count;
    uint32_t format; // VkFormat of the texels
    uint32_t vendor_id;
    uint32_t device_id;
    uint32_t driver_version;
    uint8_t uuid[16]; // the device's pipeline-cache UUID
};

// The bytes of both textures: (large³ + small³) × 4.
size_t r_clouds_noise_texel_bytes(void);
void r_clouds_noise_key(const r_clouds_noise_source_t *source, uint8_t out[32]);

// Whether a file of file_size bytes with this header holds texels for the key, or false with the reason (for the
// warning; R_CLOUDS_NOISE_OTHER_KEY when only the key differs, which is not worth one). The checksum is the
// texels' own test (r_clouds_noise_checksum_matches).
bool r_clouds_noise_header_check(const r_clouds_noise_header_t *header, size_t file_size, const uint8_t key[32],
                                 const char **reason);
bool r_clouds_noise_checksum_matches(const r_clouds_noise_header_t *header, const void *texels);
constexpr const char *R_CLOUDS_NOISE_OTHER_KEY = "made for other shaders or another device";
// The file's bytes for the texels (header first) in a heap block the caller frees with mem_free; null unless the
// texels are exactly r_clouds_noise_texel_bytes() long.
uint8_t *r_clouds_noise_pack_alloc(const uint8_t key[32], const void *texels, size_t texel_bytes, size_t *size);

// The file the session reads and writes from now on (made on the first write); a null or empty path closes it.
void r_clouds_noise_store_open(const char *path);
void r_clouds_noise_store_close(void);
bool r_clouds_noise_store_active(void);
// Reads the stored texels for the key straight into out (r_clouds_noise_texel_bytes() bytes, an upload's staging
// memory); false when the store is closed, the file is missing, damaged (warned) or made for another key (out is
// then undefined).
bool r_clouds_noise_store_read(const uint8_t key[32], void *out, size_t out_bytes);
// Writes the texels for the key; false (warned) when the file could not be written.
bool r_clouds_noise_store_write(const uint8_t key[32], const void *texels, size_t texel_bytes);
