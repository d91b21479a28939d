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
// Nothing is cached: every load reads and compiles the asset again. For vertex stages the load can report which
// vertex input locations the program reads (bit i for location i), reflected from the SPIR-V.
//
// Threads: main thread only. r_shader_system_init / _shutdown are counted (not atomically): the first init
// starts glslang's process state, the last shutdown ends it. Log tag "Renderer", every message an error.
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct vk_context_t;

constexpr uint64_t R_SHADER_SOURCE_MAX = 256u * 1024u;
constexpr uint64_t R_SHADER_INCLUDE_BYTES_MAX = 1024u * 1024u;
constexpr uint32_t R_SHADER_INCLUDE_DEPTH_MAX = 16;

void r_shader_system_init(void);
void r_shader_system_shutdown(void);
// The count of inits not yet matched by a shutdown.
uint32_t r_shader_system_refs(void);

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
