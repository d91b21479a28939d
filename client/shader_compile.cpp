#include "client/shader_compile.h"

#include "engine/platform/mem.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>

#include <cstdio>
#include <cstring>

// glslang's process state is reference counted by glslang itself (under its own lock): a call takes a reference
// for the length of the compile, so the built-in symbol tables the compile builds (about 12 MB: every stage of the
// version) live only while someone compiles or holds the state for a series of compiles, instead of for the rest of
// the process.

void shader_compile_hold(void) {
    glslang_initialize_process();
}

void shader_compile_release(void) {
    glslang_finalize_process();
}

static void _error_set(char *error, size_t capacity, const char *name, const char *what, const char *log) {
    if (error && capacity > 0) {
        snprintf(error, capacity, "%s: %s%s%s", name ? name : "shader", what, log && *log ? ": " : "", log ? log : "");
    }
}

uint32_t *shader_compile_glsl(uint32_t stage, const char *source, const char *name, size_t *word_count, char *error,
                              size_t error_capacity) {
    *word_count = 0;
    if (!source || stage > SHADER_STAGE_FRAGMENT) {
        _error_set(error, error_capacity, name, "no source or unknown stage", nullptr);
        return nullptr;
    }
    shader_compile_scope_t hold;
    glslang_input_t input{};
    input.language = GLSLANG_SOURCE_GLSL;
    input.stage = stage == SHADER_STAGE_VERTEX ? GLSLANG_STAGE_VERTEX : GLSLANG_STAGE_FRAGMENT;
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = GLSLANG_TARGET_VULKAN_1_3;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = GLSLANG_TARGET_SPV_1_6;
    input.code = source;
    input.default_version = 450;
    input.default_profile = GLSLANG_NO_PROFILE;
    input.messages = static_cast<glslang_messages_t>(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);
    input.resource = glslang_default_resource();

    glslang_shader_t *shader = glslang_shader_create(&input);
    if (!shader) {
        _error_set(error, error_capacity, name, "out of memory", nullptr);
        return nullptr;
    }
    if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
        _error_set(error, error_capacity, name, "failed to compile", glslang_shader_get_info_log(shader));
        glslang_shader_delete(shader);
        return nullptr;
    }
    glslang_program_t *program = glslang_program_create();
    glslang_program_add_shader(program, shader);
    if (!glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT)) {
        _error_set(error, error_capacity, name, "failed to link", glslang_program_get_info_log(program));
        glslang_program_delete(program);
        glslang_shader_delete(shader);
        return nullptr;
    }
    glslang_program_SPIRV_generate(program, input.stage);
    size_t n = glslang_program_SPIRV_get_size(program);
    uint32_t *words = n ? static_cast<uint32_t *>(mem_alloc(n * sizeof(uint32_t))) : nullptr;
    if (words) {
        glslang_program_SPIRV_get(program, words);
        *word_count = n;
    } else {
        _error_set(error, error_capacity, name, "no SPIR-V generated", nullptr);
    }
    glslang_program_delete(program);
    glslang_shader_delete(shader);
    return words;
}
