// Run-time compilation of GLSL (version 450) to SPIR-V for Vulkan 1.3, through glslang.
//
// Any thread; glslang's process-wide state is set up on the first call and kept for the process.
#pragma once

#include <cstddef>
#include <cstdint>

enum shader_stage_t : uint32_t {
    SHADER_STAGE_VERTEX = 0,
    SHADER_STAGE_FRAGMENT = 1,
};

// Compiles the source of one stage. Returns the SPIR-V words in a heap block the caller frees with
// mem_free and their count, or null with the compiler's message (or a short reason) in error; name only
// labels the messages.
uint32_t *shader_compile_glsl(uint32_t stage, const char *source, const char *name, size_t *word_count, char *error,
                              size_t error_capacity);
