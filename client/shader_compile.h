// Run-time compilation of GLSL (version 450) to SPIR-V for Vulkan 1.3, through glslang.
//
// Any thread. A call holds glslang's process-wide state (counted by glslang) for its own length only: when nothing
// else holds it, the built-in tables the compile builds (about 12 MB, and nearly all of a cold compile's time: about a
// second on a loaded machine, against 2 ms warm) are freed before it returns, so compiling now and then leaves nothing
// behind.
// Compiles that belong together (the stages of one program) hold the state around the series with
// shader_compile_hold / shader_compile_release, always paired, so the tables are built once for all of them.
#pragma once

#include <cstddef>
#include <cstdint>

enum shader_stage_t : uint32_t {
    SHADER_STAGE_VERTEX = 0,
    SHADER_STAGE_FRAGMENT = 1,
};

void shader_compile_hold(void);
void shader_compile_release(void);

// shader_compile_hold for the life of a scope (one compile or a series), then shader_compile_release.
struct shader_compile_scope_t {
    shader_compile_scope_t() { shader_compile_hold(); }
    ~shader_compile_scope_t() { shader_compile_release(); }
    shader_compile_scope_t(const shader_compile_scope_t &) = delete;
    shader_compile_scope_t &operator=(const shader_compile_scope_t &) = delete;
};

// Compiles the source of one stage. Returns the SPIR-V words in a heap block the caller frees with
// mem_free and their count, or null with the compiler's message (or a short reason) in error; name only
// labels the messages.
uint32_t *shader_compile_glsl(uint32_t stage, const char *source, const char *name, size_t *word_count, char *error,
                              size_t error_capacity);
