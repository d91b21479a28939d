#include "render/r_shader.h"

#include "client/shader_compile.h"
#include "client/vulkan.h"
#include "console/assets.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"

#include <glslang/Include/glslang_c_interface.h>
#include <glslang/Public/resource_limits_c.h>
#include <glslang/build_info.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *_TAG = "Renderer";
constexpr uint32_t _OP_DECORATE = 71;
constexpr uint32_t _OP_VARIABLE = 59;
constexpr uint32_t _DECORATION_LOCATION = 30;
constexpr uint32_t _STORAGE_INPUT = 1;
constexpr uint32_t _ID_BOUND_MAX = 65536;

uint32_t _glslang_refs = 0;
r_shader_stats_t _stats{};

// Everything besides the source that decides the words a compile gives: the compiler's version and the options of
// r_shader_spirv_alloc. A change to either is a different digest, so an old entry is never taken for a new build.
#define _STR2(x) #x
#define _STR(x) _STR2(x)
constexpr const char _COMPILE_TAG[] =
    "glslang " _STR(GLSLANG_VERSION_MAJOR) "." _STR(GLSLANG_VERSION_MINOR) "." _STR(GLSLANG_VERSION_PATCH)
        GLSLANG_VERSION_FLAVOR " glsl vulkan1.3 spirv1.6 default450core spv+vulkan-rules "
                               "default-resources cache1";
#undef _STR
#undef _STR2

constexpr size_t _DIGEST_HEX = 32; // 16 bytes of the SHA-256, as file names fit the folder lists' name slots
std::string _cache_dir;            // empty: no cache
uint32_t _cache_files = 0;         // entries in the folder as far as this process knows

// State of one compile's include expansion.
struct _compile_ctx_t {
    uint64_t include_bytes;
    std::string refusal; // set when an include was refused for a bound; the compile then reports only this
};

// The key of an #include line ("key" or <key>), or false when the line is no include.
bool _include_key(const char *line, size_t length, std::string *key) {
    size_t at = 0;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    if (at >= length || line[at] != '#') {
        return false;
    }
    ++at;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    if (length - at < 7 || strncmp(line + at, "include", 7) != 0) {
        return false;
    }
    at += 7;
    while (at < length && (line[at] == ' ' || line[at] == '\t')) {
        ++at;
    }
    if (at >= length || (line[at] != '"' && line[at] != '<')) {
        return false;
    }
    const char close = line[at] == '"' ? '"' : '>';
    const size_t begin = at + 1;
    size_t end = begin;
    while (end < length && line[end] != close) {
        ++end;
    }
    if (end >= length) {
        return false;
    }
    key->assign(line + begin, end - begin);
    return true;
}

// Expands the #include lines of the text into out: each names another shader asset by its full key (extension
// included) and is replaced by that asset's text, expanded the same way. glslang's C interface of this
// distribution takes no include callbacks, so the resolution happens here, before the compile. A missing include
// keeps its line, which glslang then reports as a compile error of the including shader. False when a bound was
// passed (the reason is in ctx).
bool _includes_expand(const char *text, size_t size, uint32_t depth, _compile_ctx_t *ctx, std::string *out) {
    size_t at = 0;
    std::string key;
    while (at < size) {
        const char *newline = static_cast<const char *>(memchr(text + at, '\n', size - at));
        const size_t end = newline ? static_cast<size_t>(newline - text) + 1 : size;
        const size_t length = end - at;
        if (!_include_key(text + at, length, &key)) {
            out->append(text + at, length);
            at = end;
            continue;
        }
        at = end;
        if (depth >= R_SHADER_INCLUDE_DEPTH_MAX) {
            ctx->refusal = "includes nest deeper than " + std::to_string(R_SHADER_INCLUDE_DEPTH_MAX) +
                           " levels (an include loop?) at '" + key + "'";
            return false;
        }
        uint64_t include_size = 0;
        const char *bytes = static_cast<const char *>(assets_binary_get(key.c_str(), ASSET_KIND_SHADER, &include_size));
        if (!bytes || include_size == 0) {
            logger_log(LOG_ERROR, _TAG, "Shader include '%s' not found", key.c_str());
            out->append(text + at - length, length);
            continue;
        }
        ctx->include_bytes += include_size;
        if (include_size > R_SHADER_SOURCE_MAX || ctx->include_bytes > R_SHADER_INCLUDE_BYTES_MAX) {
            ctx->refusal = "include '" + key + "' is past the size limit";
            return false;
        }
        if (!_includes_expand(bytes, include_size, depth + 1, ctx, out)) {
            return false;
        }
        if (!out->empty() && out->back() != '\n') {
            out->push_back('\n');
        }
    }
    return true;
}

bool _stage_of(const char *key, glslang_stage_t *stage) {
    const size_t n = key ? strlen(key) : 0;
    if (n < 5) {
        return false;
    }
    if (strcmp(key + n - 5, ".vert") == 0) {
        *stage = GLSLANG_STAGE_VERTEX;
        return true;
    }
    if (strcmp(key + n - 5, ".frag") == 0) {
        *stage = GLSLANG_STAGE_FRAGMENT;
        return true;
    }
    return false;
}

// The file name of a compile's words: hex of the first 16 bytes of SHA-256(tag, stage, source), then ".spv".
std::string _cache_name(glslang_stage_t stage, const std::string &source) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(_COMPILE_TAG), sizeof(_COMPILE_TAG));
    const uint8_t stage_byte = static_cast<uint8_t>(stage);
    crypto_hash_sha256_update(&state, &stage_byte, 1);
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char *>(source.data()), source.size());
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state, digest);
    static const char hex[] = "0123456789abcdef";
    std::string name(_DIGEST_HEX, '0');
    for (size_t i = 0; i < _DIGEST_HEX / 2; ++i) {
        name[2 * i] = hex[digest[i] >> 4];
        name[2 * i + 1] = hex[digest[i] & 15];
    }
    return name + ".spv";
}

void _words_checksum(const uint32_t *words, size_t count, uint8_t out[8]) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(words), count * sizeof(uint32_t));
    memcpy(out, digest, 8);
}

// The words of the entry, or null when there is none or it is damaged (wrong size, header or checksum, not SPIR-V).
uint32_t *_cache_read(const std::string &name, size_t *word_count) {
    const std::string path = _cache_dir + "/" + name;
    size_t size = 0;
    file_read_status_t status = FILE_READ_OK;
    char *bytes = file_read_capped_alloc(path.c_str(), sizeof(r_shader_cache_header_t) + R_SHADER_CACHE_ENTRY_MAX,
                                         &size, &status);
    if (status == FILE_READ_MISSING) {
        return nullptr;
    }
    uint32_t *words = nullptr;
    r_shader_cache_header_t header{};
    if (bytes && size > sizeof(header)) {
        memcpy(&header, bytes, sizeof(header));
        const size_t n = (size - sizeof(header)) / sizeof(uint32_t);
        if (header.magic == R_SHADER_CACHE_MAGIC && header.version == R_SHADER_CACHE_VERSION && header.reserved == 0 &&
            header.word_count == n && n > 5 && size == sizeof(header) + n * sizeof(uint32_t)) {
            words = static_cast<uint32_t *>(mem_alloc(n * sizeof(uint32_t)));
            if (words) {
                memcpy(words, bytes + sizeof(header), n * sizeof(uint32_t));
                uint8_t checksum[8];
                _words_checksum(words, n, checksum);
                if (memcmp(checksum, header.checksum, sizeof(checksum)) != 0 || words[0] != 0x07230203u) {
                    mem_free(words);
                    words = nullptr;
                } else {
                    *word_count = n;
                }
            }
        }
    }
    free(bytes);
    if (!words) {
        logger_log(LOG_WARN, _TAG, "Shader cache entry '%s' is damaged; compiling again", path.c_str());
    }
    return words;
}

// Writes the entry beside its final name and renames it into place, so a reader never sees half a file. An entry
// past the size cap, or past the count cap of the folder, is not written.
void _cache_write(const std::string &name, const uint32_t *words, size_t count, bool replaces) {
    if (count * sizeof(uint32_t) > R_SHADER_CACHE_ENTRY_MAX ||
        (!replaces && _cache_files >= R_SHADER_CACHE_FILES_MAX)) {
        return;
    }
    const size_t size = sizeof(r_shader_cache_header_t) + count * sizeof(uint32_t);
    uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(size));
    if (!bytes) {
        return;
    }
    r_shader_cache_header_t header{};
    header.magic = R_SHADER_CACHE_MAGIC;
    header.version = R_SHADER_CACHE_VERSION;
    header.word_count = static_cast<uint32_t>(count);
    _words_checksum(words, count, header.checksum);
    memcpy(bytes, &header, sizeof(header));
    memcpy(bytes + sizeof(header), words, count * sizeof(uint32_t));
    const std::string path = _cache_dir + "/" + name;
    const std::string temporary = path + ".tmp" + std::to_string(process_pid_self());
    if (file_write(temporary.c_str(), bytes, size) && file_rename(temporary.c_str(), path.c_str())) {
        _cache_files += replaces ? 0 : 1;
    } else {
        file_remove(temporary.c_str());
    }
    mem_free(bytes);
}

} // namespace

bool r_shader_cache_open(const char *dir) {
    if (!dir || !*dir) {
        r_shader_cache_close();
        return false;
    }
    // Made and counted at every open (each session start), also when it is the folder already open: it may have
    // been removed or emptied by hand since, and stores into a missing folder would fail for the whole session.
    if (!file_dir_recursive_create(dir)) {
        logger_log(LOG_WARN, _TAG, "Shader cache folder '%s' cannot be made; shaders are compiled every time", dir);
        r_shader_cache_close();
        return false;
    }
    // Count the entries (and leftovers of interrupted writes); a folder past the cap starts over.
    auto *names = static_cast<char(*)[FILE_NAME_SLOT_SIZE]>(
        mem_alloc(sizeof(char[FILE_NAME_SLOT_SIZE]) * (R_SHADER_CACHE_FILES_MAX + 1)));
    if (!names) {
        r_shader_cache_close();
        return false;
    }
    uint32_t count = file_dir_files_list(dir, "", names, R_SHADER_CACHE_FILES_MAX + 1);
    if (count > R_SHADER_CACHE_FILES_MAX) {
        logger_log(LOG_INFO, _TAG, "Shader cache '%s' holds more than %u entries; emptying it", dir,
                   R_SHADER_CACHE_FILES_MAX);
        // Listed in rounds: each round removes what one listing returns, until the folder is empty.
        for (uint32_t round = 0; count > 0 && round < 64; ++round) {
            for (uint32_t i = 0; i < count; ++i) {
                file_remove((std::string(dir) + "/" + names[i]).c_str());
            }
            count = file_dir_files_list(dir, "", names, R_SHADER_CACHE_FILES_MAX + 1);
        }
    }
    mem_free(names);
    _cache_dir = dir;
    _cache_files = count;
    return true;
}

void r_shader_cache_close(void) {
    _cache_dir.clear();
    _cache_files = 0;
}

void r_shader_stats_get(r_shader_stats_t *out) {
    if (out) {
        *out = _stats;
    }
}

void r_shader_system_init(void) {
    if (_glslang_refs++ == 0) {
        shader_compile_hold();
    }
}

void r_shader_system_shutdown(void) {
    if (_glslang_refs == 0) {
        return;
    }
    if (--_glslang_refs == 0) {
        shader_compile_release();
    }
}

uint32_t r_shader_system_refs(void) {
    return _glslang_refs;
}

namespace {

// glslang over the expanded source; the words, or null after the compile or link error is logged. The compile holds
// glslang's process state (counted by glslang under its own lock) for its length, so a compile outside
// r_shader_system_init / _shutdown works too; inside them it only counts.
uint32_t *_compile(const char *key, glslang_stage_t stage, const std::string &source, size_t *word_count) {
    shader_compile_scope_t hold;
    glslang_input_t input{};
    input.language = GLSLANG_SOURCE_GLSL;
    input.stage = stage;
    input.client = GLSLANG_CLIENT_VULKAN;
    input.client_version = GLSLANG_TARGET_VULKAN_1_3;
    input.target_language = GLSLANG_TARGET_SPV;
    input.target_language_version = GLSLANG_TARGET_SPV_1_6;
    input.code = source.c_str();
    input.default_version = 450;
    input.default_profile = GLSLANG_CORE_PROFILE;
    input.force_default_version_and_profile = 0;
    input.forward_compatible = 0;
    input.messages = static_cast<glslang_messages_t>(GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT);
    input.resource = glslang_default_resource();

    _stats.compiled += 1;
    uint32_t *words = nullptr;
    glslang_shader_t *shader = glslang_shader_create(&input);
    if (!shader) {
        return nullptr;
    }
    if (!glslang_shader_preprocess(shader, &input) || !glslang_shader_parse(shader, &input)) {
        logger_log(LOG_ERROR, _TAG, "Shader '%s' failed to compile: %s", key, glslang_shader_get_info_log(shader));
        glslang_shader_delete(shader);
        return nullptr;
    }
    glslang_program_t *program = glslang_program_create();
    glslang_program_add_shader(program, shader);
    if (!glslang_program_link(program, input.messages)) {
        logger_log(LOG_ERROR, _TAG, "Shader '%s' failed to link: %s", key, glslang_program_get_info_log(program));
        glslang_program_delete(program);
        glslang_shader_delete(shader);
        return nullptr;
    }
    glslang_program_SPIRV_generate(program, stage);
    const size_t n = glslang_program_SPIRV_get_size(program);
    words = n ? static_cast<uint32_t *>(mem_alloc(n * sizeof(uint32_t))) : nullptr;
    if (words) {
        glslang_program_SPIRV_get(program, words);
        *word_count = n;
    }
    glslang_program_delete(program);
    glslang_shader_delete(shader);
    return words;
}

// The words of the expanded source: from the cache when it holds them, else compiled (and then stored there).
uint32_t *_spirv_get(const char *key, glslang_stage_t stage, const std::string &source, size_t *word_count) {
    std::string name;
    bool replaces = false;
    if (!_cache_dir.empty()) {
        name = _cache_name(stage, source);
        replaces = file_exists((_cache_dir + "/" + name).c_str());
        if (replaces) {
            if (uint32_t *words = _cache_read(name, word_count)) {
                _stats.cache_hits += 1;
                return words;
            }
        }
    }
    uint32_t *words = _compile(key, stage, source, word_count);
    if (words && !name.empty()) {
        _cache_write(name, words, *word_count, replaces);
    }
    return words;
}

uint32_t *_spirv_load(const char *key, size_t *word_count) {
    *word_count = 0;
    glslang_stage_t stage{};
    // A key of exactly five characters passes the suffix test and fails as a missing asset below.
    if (!_stage_of(key, &stage)) {
        logger_log(LOG_ERROR, _TAG, "Shader '%s' has no .vert/.frag stage suffix", key ? key : "");
        return nullptr;
    }
    std::string source;
    {
        // Sources and includes point into the store until the expansion has copied them.
        reclaim_read_scope_t read;
        uint64_t size = 0;
        const char *bytes = static_cast<const char *>(assets_binary_get(key, ASSET_KIND_SHADER, &size));
        if (!bytes || size == 0) {
            logger_log(LOG_ERROR, _TAG, "Shader asset '%s' not found", key);
            return nullptr;
        }
        if (size > R_SHADER_SOURCE_MAX) {
            logger_log(LOG_ERROR, _TAG, "Shader '%s' refused: %llu bytes, above the limit of %llu", key,
                       static_cast<unsigned long long>(size), static_cast<unsigned long long>(R_SHADER_SOURCE_MAX));
            return nullptr;
        }
        _compile_ctx_t ctx{};
        if (!_includes_expand(bytes, size, 0, &ctx, &source)) {
            logger_log(LOG_ERROR, _TAG, "Shader '%s' refused: %s", key, ctx.refusal.c_str());
            return nullptr;
        }
    }
    return _spirv_get(key, stage, source, word_count);
}

} // namespace

uint32_t *r_shader_spirv_alloc(const char *key, size_t *word_count) {
    const uint64_t start_us = time_monotonic_us_get();
    uint32_t *words = _spirv_load(key, word_count);
    _stats.load_ms += static_cast<double>(time_monotonic_us_get() - start_us) / 1000.0;
    return words;
}

uint32_t r_shader_input_mask(const uint32_t *w, size_t n) {
    if (!w || n <= 4 || w[3] == 0 || w[3] > _ID_BOUND_MAX) {
        return 0;
    }
    const uint32_t bound = w[3];
    uint8_t *location = static_cast<uint8_t *>(mem_calloc(bound, 1));
    if (!location) {
        return 0;
    }
    for (size_t at = 5; at < n;) {
        const uint32_t count = w[at] >> 16;
        const uint32_t op = w[at] & 0xFFFFu;
        if (count == 0 || at + count > n) {
            break;
        }
        if (op == _OP_DECORATE && count >= 4 && w[at + 2] == _DECORATION_LOCATION && w[at + 1] < bound &&
            w[at + 3] <= 31) {
            location[w[at + 1]] = static_cast<uint8_t>(w[at + 3] + 1);
        }
        at += count;
    }
    uint32_t mask = 0;
    for (size_t at = 5; at < n;) {
        const uint32_t count = w[at] >> 16;
        const uint32_t op = w[at] & 0xFFFFu;
        if (count == 0 || at + count > n) {
            break;
        }
        if (op == _OP_VARIABLE && count >= 4 && w[at + 3] == _STORAGE_INPUT && w[at + 2] < bound &&
            location[w[at + 2]] != 0) {
            mask |= 1u << (location[w[at + 2]] - 1);
        }
        at += count;
    }
    mem_free(location);
    return mask;
}

VkShaderModule r_shader_module_create(vk_context_t *vk, const uint32_t *words, size_t byte_size) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = byte_size;
    info.pCode = words;
    VkShaderModule module = VK_NULL_HANDLE;
    if (!vk || !words || vkCreateShaderModule(vk->device, &info, nullptr, &module) != VK_SUCCESS) {
        logger_log(LOG_ERROR, _TAG, "Failed to create a shader module");
        return VK_NULL_HANDLE;
    }
    return module;
}

VkShaderModule r_shader_load_inputs(vk_context_t *vk, const char *key, uint32_t *input_mask) {
    if (input_mask) {
        *input_mask = 0;
    }
    size_t n = 0;
    uint32_t *words = r_shader_spirv_alloc(key, &n);
    if (!words) {
        return VK_NULL_HANDLE;
    }
    VkShaderModule module = r_shader_module_create(vk, words, n * sizeof(uint32_t));
    if (input_mask) {
        *input_mask = r_shader_input_mask(words, n);
    }
    mem_free(words);
    return module;
}

VkShaderModule r_shader_load(vk_context_t *vk, const char *key) {
    return r_shader_load_inputs(vk, key, nullptr);
}
