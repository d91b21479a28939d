// Shader loading: every GPU program of the world renderer is a GLSL shader asset (asset kind "shader", key with
// its extension, such as "base:shaders/sky.frag") compiled at run time to SPIR-V through glslang's C interface and
// wrapped in a Vulkan shader module. The key's last five characters pick the stage: ".vert" or ".frag".
//
// Includes (#include "base:shaders/common/x.glsl") name other shader assets by their full key and resolve only
// inside the asset store, so a content pack can replace shared code like any other asset. They are expanded here
// before the compile (glslang's C interface of Debian 12 takes no include callbacks); an include that is not found
// is logged and left in place, so the including shader fails to compile with glslang's own message. Shaders may come
// from a server: a source (and each include) larger than R_SHADER_SOURCE_MAX bytes, includes nested deeper than
// R_SHADER_INCLUDE_DEPTH_MAX (an include loop ends there), or more than R_SHADER_INCLUDE_BYTES_MAX bytes of includes in
// one compile are refused with one error line, and the load returns null; callers then fall back (a material to the
// default one, an optional pass to off).
//
// Every load reads the asset and expands its includes again, so a shader asset replaced at run time takes effect the
// next time a pipeline is built from it. The compiled words may come from the SPIR-V cache (r_shader_cache_open): a
// folder of files named after a SHA-256 digest of the fully expanded source, the stage and every compiler option, so
// an entry is found only for exactly the text it was compiled from and a changed asset never reuses a stale binary.
// Each file carries a header with a checksum of its words; a damaged or foreign file is ignored and rewritten by the
// compile. Entries are capped in size (R_SHADER_CACHE_ENTRY_MAX) and in number (R_SHADER_CACHE_FILES_MAX: a folder
// found fuller than that at open is emptied, and no entry is added past it). Without an open cache, or when the
// folder cannot be written, every load compiles. For vertex stages the load can report which vertex input locations
// the program reads (bit i for location i), reflected from the SPIR-V.
//
// glslang's process state holds the built-in tables the first compile builds (about 12 MB, every stage of the
// version). r_shader_system_init / _shutdown are counted (not atomically): the first init takes a reference on that
// state, the last shutdown gives it back, and the tables are freed once no other user holds it either. The world
// renderer holds it for a render session, so the session's compiles share the tables and leaving the world frees
// them. A load outside any init holds the state for its own compile (and builds the tables for it).
//
// Threads: main thread only. Log tag "Renderer", every message an error.
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct vk_context_t;

constexpr uint64_t R_SHADER_SOURCE_MAX = 256u * 1024u;
constexpr uint64_t R_SHADER_INCLUDE_BYTES_MAX = 1024u * 1024u;
constexpr uint32_t R_SHADER_INCLUDE_DEPTH_MAX = 16;
constexpr uint64_t R_SHADER_CACHE_ENTRY_MAX = 4u * 1024u * 1024u;
constexpr uint32_t R_SHADER_CACHE_FILES_MAX = 1024;
// The render session's cache folder, beside the server caches in the client's "cache" folder.
constexpr const char *R_SHADER_CACHE_DIR = "cache/shaders";

// The cache file: this header, then word_count SPIR-V words. checksum: the first 8 bytes of the SHA-256 of the words.
struct r_shader_cache_header_t {
    uint32_t magic; // R_SHADER_CACHE_MAGIC
    uint32_t version;
    uint32_t word_count;
    uint32_t reserved; // 0
    uint8_t checksum[8];
};
static_assert(sizeof(r_shader_cache_header_t) == 24, "cache header layout");
static_assert(offsetof(r_shader_cache_header_t, word_count) == 8, "cache header layout");
static_assert(offsetof(r_shader_cache_header_t, checksum) == 16, "cache header layout");
constexpr uint32_t R_SHADER_CACHE_MAGIC = 0x50534748u; // "HGSP"
constexpr uint32_t R_SHADER_CACHE_VERSION = 1;

// What the loads did since the system started: compiles through glslang, words taken from the cache, and the
// milliseconds spent in loads (source, includes, cache and compile; without the module creation).
struct r_shader_stats_t {
    uint32_t compiled;
    uint32_t cache_hits;
    double load_ms;
};

void r_shader_system_init(void);
void r_shader_system_shutdown(void);
// The count of inits not yet matched by a shutdown.
uint32_t r_shader_system_refs(void);
void r_shader_stats_get(r_shader_stats_t *out);

// Uses dir (made when missing) as the SPIR-V cache from now on; a folder holding more than R_SHADER_CACHE_FILES_MAX
// entries is emptied first. False (and no cache) for a null or empty dir or one that cannot be made. Opening the
// folder that is open already keeps it as it is.
bool r_shader_cache_open(const char *dir);
// Stops using the cache (its files stay).
void r_shader_cache_close(void);

// The compiled module of the shader asset, or null (logged). The caller destroys it.
VkShaderModule r_shader_load(vk_context_t *vk, const char *key);
// The same; with input_mask not null, the vertex input locations the stage reads are stored there (0 on failure).
VkShaderModule r_shader_load_inputs(vk_context_t *vk, const char *key, uint32_t *input_mask);

// Compiles the asset to SPIR-V words without making a module: a heap block the caller frees with mem_free, or
// null (logged as by the loads). The loads and the tests use it.
uint32_t *r_shader_spirv_alloc(const char *key, size_t *word_count);
// The input-location mask of SPIR-V words (0 for malformed words).
uint32_t r_shader_input_mask(const uint32_t *words, size_t word_count);

// vkCreateShaderModule over the words; null with the error "Failed to create a shader module" on failure.
VkShaderModule r_shader_module_create(vk_context_t *vk, const uint32_t *words, size_t byte_size);
