// Shader loading without a GPU: every shipped shader compiles and reads the vertex inputs its pipeline binds, the
// stage suffix and include rules hold, and hostile shader assets are refused with one line each.
#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "render/r_celestial.h"
#include "render/r_pipeline_store.h"
#include "render/r_shader.h"
#include "render/renderer_atmosphere_internal.h"
#include "render/renderer_internal.h"
#include "render/weather_draw.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The byte offsets of the members of the block a shader declares in a storage class (9 push constants, 2
// uniform), from the SPIR-V's Offset decorations, and the block's size: the last member's offset plus its type's
// size (scalars 4 bytes, vectors 4 per component, matrices 16 per column). Empty when there is no such block.
struct BlockLayout {
    std::vector<uint32_t> offsets;
    uint32_t size = 0;
};
BlockLayout block_layout(const uint32_t *words, size_t count, uint32_t storage_class) {
    std::map<uint32_t, uint32_t> type_size;
    std::map<uint32_t, std::vector<uint32_t>> struct_members, member_offsets;
    std::map<uint32_t, uint32_t> pointer_to;
    uint32_t block_pointer = 0;
    for (size_t at = 5; at < count;) {
        const uint32_t op = words[at] & 0xFFFF, length = words[at] >> 16;
        if (length == 0 || at + length > count) {
            break;
        }
        const uint32_t *w = words + at;
        if (op == 22 || op == 21) { // OpTypeFloat, OpTypeInt
            type_size[w[1]] = w[2] / 8;
        } else if (op == 23) { // OpTypeVector
            type_size[w[1]] = type_size[w[2]] * w[3];
        } else if (op == 24) { // OpTypeMatrix
            type_size[w[1]] = 16 * w[3];
        } else if (op == 28) { // OpTypeArray of a constant length: sized by the decorated stride, read below
            type_size[w[1]] = 0;
        } else if (op == 30) { // OpTypeStruct
            struct_members[w[1]].assign(w + 2, w + length);
        } else if (op == 72 && length >= 5 && w[3] == 35) { // OpMemberDecorate Offset
            auto &offsets = member_offsets[w[1]];
            if (offsets.size() <= w[2]) {
                offsets.resize(w[2] + 1);
            }
            offsets[w[2]] = w[4];
        } else if (op == 32) { // OpTypePointer
            pointer_to[w[1]] = w[3];
        } else if (op == 59 && w[3] == storage_class) { // OpVariable
            block_pointer = w[1];
        }
        at += length;
    }
    BlockLayout out;
    if (!block_pointer) {
        return out;
    }
    const uint32_t block = pointer_to[block_pointer];
    out.offsets = member_offsets[block];
    const std::vector<uint32_t> &members = struct_members[block];
    if (!members.empty() && out.offsets.size() == members.size()) {
        out.size = out.offsets.back() + type_size[members.back()];
    }
    return out;
}

class ShaderLoading : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        log_capture_begin();
        assets_ = assets_init();
        ASSERT_NE(assets_, nullptr);
        ASSERT_TRUE(assets_folder_load(test_source_path("plugins/vanilla/assets").c_str()));
        events_flush();
        log_capture_end();
        r_shader_system_init();
    }
    void TearDown() override {
        r_shader_cache_close();
        r_shader_system_shutdown();
        events_flush();
        assets_shutdown(assets_);
        events_shutdown();
        intern_shutdown();
    }
    // A shader asset of a folder of the test's own, loaded over the content.
    void shader_write(const std::string &path, const std::string &text) {
        const fs::path file = fs::path(dir_.path()) / "base" / "shaders" / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    void load_own() {
        log_capture_begin();
        assets_folder_load(dir_.path().c_str());
        events_flush();
        log_capture_end();
    }
    // Compiles and returns the input mask, or -1 when the compile failed; the log of the attempt in log.
    int64_t compile(const std::string &key, std::string *log = nullptr) {
        log_capture_begin();
        size_t n = 0;
        uint32_t *words = r_shader_spirv_alloc(key.c_str(), &n);
        const std::string captured = log_capture_end();
        if (log) {
            *log = captured;
        }
        if (!words) {
            return -1;
        }
        const uint32_t mask = r_shader_input_mask(words, n);
        mem_free(words);
        return mask;
    }
    static size_t error_lines(const std::string &log) {
        size_t count = 0;
        for (size_t at = log.find("[E]"); at != std::string::npos; at = log.find("[E]", at + 1)) {
            ++count;
        }
        return count;
    }

    assets_iface_t *assets_ = nullptr;
    TempDir dir_;
};

TEST_F(ShaderLoading, EveryShippedShaderCompilesAndReadsWhatItsPipelineBinds) {
    // (key, vertex input mask; -2 for a fragment stage, whose mask is not checked)
    struct Case {
        const char *key;
        int64_t mask;
    } cases[] = {
        {"base:shaders/solid.vert", 0x1FF}, // every block vertex attribute
        {"base:shaders/solid.frag", -2},
        {"base:shaders/liquid.vert", 0x19B}, // position, uv, shade, layer, flags, cell colour
        {"base:shaders/liquid.frag", -2},
        {"base:shaders/gas.vert", 0x189}, // position, shade, flags, cell colour
        {"base:shaders/gas.frag", -2},
        {"base:shaders/fire.vert", 0x033}, // position, uv, layer, emission
        {"base:shaders/fire.frag", -2},
        {"base:shaders/submerged.vert", 0},
        {"base:shaders/submerged.frag", -2},
        {"base:shaders/submerged_gas.vert", 0},
        {"base:shaders/submerged_gas.frag", -2},
        {"base:shaders/selection.vert", 0},
        {"base:shaders/selection.frag", -2},
        {"base:shaders/shadow.vert", 0x001},
        {"base:shaders/shadow.frag", -2},
        {"base:shaders/sky.vert", 0},
        {"base:shaders/sky.frag", -2},
        {"base:shaders/post/post.vert", 0},
        {"base:shaders/post/bright.frag", -2},
        {"base:shaders/post/blur.frag", -2},
        {"base:shaders/post/blit.frag", -2},
        {"base:shaders/celestials/celestial.vert", 0},
        {"base:shaders/celestials/sun.frag", -2},
        {"base:shaders/celestials/moon.frag", -2},
        {"base:shaders/celestials/stars.frag", -2},
        {"base:shaders/clouds.frag", -2},
        {"base:shaders/post/volumetric.frag", -2},
        {"base:shaders/weather/rain.frag", -2},
        {"base:shaders/weather/lightning.frag", -2},
        {"base:shaders/weather/aurora.frag", -2},
        {"base:shaders/clouds_noise.frag", -2},
        {"base:shaders/clouds_resolve.frag", -2},
        {"base:shaders/clouds_composite.frag", -2},
        {"base:shaders/cloud_shadow_map.frag", -2},
    };
    for (const Case &c : cases) {
        std::string log;
        const int64_t mask = compile(c.key, &log);
        ASSERT_GE(mask, 0) << c.key << "\n" << log;
        if (c.mask != -2) {
            EXPECT_EQ(mask, c.mask) << c.key;
        }
        EXPECT_EQ(error_lines(log), 0u) << log;
    }
    // The pipeline declares exactly the attributes of the mask, in location order; a mask of 0 binds all nine.
    VkVertexInputAttributeDescription attributes[9];
    ASSERT_EQ(_block_vertex_attributes(0x013, attributes), 3u);
    EXPECT_EQ(attributes[0].location, 0u);
    EXPECT_EQ(attributes[1].location, 1u);
    EXPECT_EQ(attributes[1].offset, 12u);
    EXPECT_EQ(attributes[2].location, 4u);
    EXPECT_EQ(attributes[2].offset, 36u);
    EXPECT_EQ(attributes[2].format, VK_FORMAT_R32_UINT);
    ASSERT_EQ(_block_vertex_attributes(0, attributes), 9u);
    EXPECT_EQ(attributes[8].location, 8u);
    EXPECT_EQ(attributes[8].offset, 44u);
    EXPECT_EQ(attributes[6].offset, 48u);
}

TEST_F(ShaderLoading, AtmosphereShadersDeclareTheBlocksTheirPassesWrite) {
    // Each atmosphere shader's push block (and the weather block where it reads one) has the size and the member
    // offsets of the record the pass pushes.
    const std::vector<uint32_t> celestial = {
        0, 12, offsetof(r_celestial_push_t, up), 28, 32, 44, 48, 60, 64, 76, 80, 84, 88, 92, 96, 100, 104, 108};
    const std::vector<uint32_t> cloud = {0, 64, 76, 80, 92, 96, 108, 112, 124};
    const std::vector<uint32_t> volumetric = {0,
                                              offsetof(r_volumetric_push_t, sun),
                                              offsetof(r_volumetric_push_t, sun_strength),
                                              offsetof(r_volumetric_push_t, color),
                                              offsetof(r_volumetric_push_t, density),
                                              offsetof(r_volumetric_push_t, anisotropy),
                                              offsetof(r_volumetric_push_t, distance),
                                              offsetof(r_volumetric_push_t, steps),
                                              offsetof(r_volumetric_push_t, intensity),
                                              offsetof(r_volumetric_push_t, fade),
                                              offsetof(r_volumetric_push_t, aureole),
                                              offsetof(r_volumetric_push_t, horizon),
                                              offsetof(r_volumetric_push_t, horizon_lobe)};
    const std::vector<uint32_t> lightning = {0, 12, 16, 28, 32, 44, 48, 60, 64, 76, 80, 84, 88, 92};
    struct Case {
        const char *key;
        uint32_t push_size;
        std::vector<uint32_t> push_offsets; // empty: only the size is checked
        bool weather_block;
    } cases[] = {
        {"base:shaders/celestials/sun.frag", sizeof(r_celestial_push_t), celestial, false},
        {"base:shaders/celestials/moon.frag", sizeof(r_celestial_push_t), celestial, false},
        {"base:shaders/celestials/stars.frag", sizeof(r_celestial_push_t), celestial, false},
        {"base:shaders/clouds.frag", sizeof(r_cloud_march_push_t), cloud, true},
        {"base:shaders/post/volumetric.frag", sizeof(r_volumetric_push_t), volumetric, false},
        {"base:shaders/weather/rain.frag",
         R_WEATHER_OVERLAY_PUSH_BYTES,
         {0, 12, 16, 20, 24, 28, 32, 36, 40, 44},
         false},
        {"base:shaders/weather/lightning.frag", R_WEATHER_LIGHTNING_PUSH_BYTES, lightning, false},
        // the block shaders read the scene push block: projection, origin and flags, then the frame's light
        {"base:shaders/solid.frag", 128, {0, 64, 80, 96, 112}, false},
        {"base:shaders/liquid.frag", 128, {0, 64, 80, 96, 112}, false},
        {"base:shaders/submerged.frag", sizeof(r_submerged_push_t), {0, 16}, false},
        // the cloud passes: noise slices, resolve and composite take 16 bytes, the shadow map its parameters
        {"base:shaders/clouds_noise.frag", 16, {0, 4, 8, 12}, false},
        {"base:shaders/clouds_resolve.frag", sizeof(r_cloud_push4_t), {0}, false},
        {"base:shaders/clouds_composite.frag", sizeof(r_cloud_push4_t), {0}, false},
        {"base:shaders/cloud_shadow_map.frag",
         sizeof(r_cloud_shadow_params_t),
         {0, offsetof(r_cloud_shadow_params_t, texel), 12, offsetof(r_cloud_shadow_params_t, sun_x),
          offsetof(r_cloud_shadow_params_t, cloud_base), 28},
         true},
        // the weather's sky layer reads the 128 bytes r_weather_sky_push_fill writes
        {"base:shaders/weather/aurora.frag",
         R_WEATHER_SKY_PUSH_BYTES,
         {0, 12, 16, 28, 32, 44, 48, 60, 64, 76, 80, 88, 92, 96, 100, 104, 108, 112, 116, 120, 124},
         true},
    };
    for (const Case &c : cases) {
        size_t n = 0;
        uint32_t *words = r_shader_spirv_alloc(c.key, &n);
        ASSERT_NE(words, nullptr) << c.key;
        const BlockLayout push = block_layout(words, n, 9);
        const BlockLayout weather = block_layout(words, n, 2);
        mem_free(words);
        EXPECT_EQ(push.size, c.push_size) << c.key;
        EXPECT_LE(push.size, R_ATMOS_PUSH_BYTES) << c.key;
        if (!c.push_offsets.empty()) {
            EXPECT_EQ(push.offsets, c.push_offsets) << c.key;
        }
        if (c.weather_block) {
            EXPECT_EQ(weather.size, sizeof(wx_params_t)) << c.key;
            ASSERT_EQ(weather.offsets.size(), 27u) << c.key;
            EXPECT_EQ(weather.offsets[2], offsetof(wx_params_t, valid));
            EXPECT_EQ(weather.offsets[3], offsetof(wx_params_t, flashes));
            EXPECT_EQ(weather.offsets[16], offsetof(wx_params_t, light_tint));
            EXPECT_EQ(weather.offsets[18], offsetof(wx_params_t, fog_color));
            EXPECT_EQ(weather.offsets[24], offsetof(wx_params_t, weather_fog));
            EXPECT_EQ(weather.offsets[25], offsetof(wx_params_t, cloud_deck_top));
        }
    }
    // The sun shafts read the world shaders' frame block: the far cascade's light matrix, then 1 / shadow size.
    size_t n = 0;
    uint32_t *words = r_shader_spirv_alloc("base:shaders/post/volumetric.frag", &n);
    ASSERT_NE(words, nullptr);
    const BlockLayout frame = block_layout(words, n, 2);
    mem_free(words);
    EXPECT_EQ(frame.offsets, (std::vector<uint32_t>{0, 64}));
}

TEST_F(ShaderLoading, StageSuffixIncludesAndReflectionFollowTheRules) {
    shader_write("probe/three.vert", "#version 450\n"
                                     "layout(location = 0) in vec3 a;\n"
                                     "layout(location = 2) in vec2 b;\n"
                                     "layout(location = 5) in float c;\n"
                                     "void main() { gl_Position = vec4(a + vec3(b, c), 1.0); }\n");
    shader_write("probe/none.vert", "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n");
    shader_write("probe/uses_missing.frag", "#version 450\n#include \"base:shaders/probe/nowhere.glsl\"\n"
                                            "layout(location = 0) out vec4 o;\nvoid main() { o = vec4(1.0); }\n");
    shader_write("probe/inc.glsl", "vec4 probe_colour() { return vec4(0.5); }\n");
    shader_write("probe/uses_inc.frag", "#version 450\n  #  include <base:shaders/probe/inc.glsl>\n"
                                        "layout(location = 0) out vec4 o;\nvoid main() { o = probe_colour(); }\n");
    load_own();

    struct Case {
        const char *key;
        int64_t mask;    // -1: the load fails
        const char *log; // a line the attempt logs ("" for none)
    } cases[] = {
        {"base:shaders/probe/three.vert", 0x25, ""},
        {"base:shaders/probe/none.vert", 0, ""},
        {"base:shaders/probe/uses_inc.frag", 0, ""},
        {"base:shaders/sky.comp", -1, "Shader 'base:shaders/sky.comp' has no .vert/.frag stage suffix"},
        {"base:shaders/sky.geom", -1, "has no .vert/.frag stage suffix"},
        {"vert", -1, "Shader 'vert' has no .vert/.frag stage suffix"},
        {".frag", -1, "Shader asset '.frag' not found"},
        {"base:shaders/probe/uses_missing.frag", -1, "Shader include 'base:shaders/probe/nowhere.glsl' not found"},
    };
    for (const Case &c : cases) {
        std::string log;
        EXPECT_EQ(compile(c.key, &log), c.mask) << c.key << "\n" << log;
        if (*c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        } else {
            EXPECT_EQ(error_lines(log), 0u) << log;
        }
    }
    // The missing include leaves glslang's own report on the including shader.
    std::string log;
    compile("base:shaders/probe/uses_missing.frag", &log);
    EXPECT_NE(log.find("Shader 'base:shaders/probe/uses_missing.frag' failed to compile:"), std::string::npos) << log;

    // Reflection of malformed words stays 0.
    const uint32_t short_words[4] = {0x07230203, 0, 0, 10};
    EXPECT_EQ(r_shader_input_mask(short_words, 4), 0u);
    const uint32_t huge_bound[6] = {0x07230203, 0, 0, 70000, 0, 0};
    EXPECT_EQ(r_shader_input_mask(huge_bound, 6), 0u);
    // OpDecorate Location 40 is past the mask and ignored; Location 3 is kept.
    const uint32_t words[] = {0x07230203, 0x10000,         0, 8, 0, (4u << 16) | 71, 5, 30, 40, (4u << 16) | 71, 6, 30,
                              3,          (4u << 16) | 59, 1, 5, 1, (4u << 16) | 59, 1, 6,  1};
    EXPECT_EQ(r_shader_input_mask(words, sizeof(words) / 4), 1u << 3);
}

TEST_F(ShaderLoading, HostileShaderAssetsAreRefusedWithOneLineEach) {
    shader_write("evil/a.glsl", "#include \"base:shaders/evil/b.glsl\"\n");
    shader_write("evil/b.glsl", "#include \"base:shaders/evil/a.glsl\"\n");
    shader_write("evil/loop.frag", "#version 450\n#include \"base:shaders/evil/a.glsl\"\nvoid main() {}\n");
    std::string big = "#version 450\nvoid main() {}\n";
    big.append(10u * 1024u * 1024u, ' ');
    shader_write("evil/big.frag", big);
    load_own();
    struct Case {
        const char *key;
        const char *log;
    } cases[] = {
        {"base:shaders/evil/loop.frag", "Shader 'base:shaders/evil/loop.frag' refused: includes nest deeper than 16"},
        {"base:shaders/evil/big.frag",
         "Shader 'base:shaders/evil/big.frag' refused: 10485788 bytes, above the limit of 262144"},
    };
    for (const Case &c : cases) {
        std::string log;
        EXPECT_EQ(compile(c.key, &log), -1) << c.key;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        EXPECT_EQ(error_lines(log), 1u) << log;
    }
}

// The cache folder's entries (names), in no particular order.
std::vector<std::string> cache_entries(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &entry : fs::directory_iterator(dir)) {
        out.push_back(entry.path().filename().string());
    }
    return out;
}

std::string file_bytes(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST_F(ShaderLoading, CompiledWordsAreCachedUnderTheirExpandedText) {
    shader_write("probe/inc.glsl", "vec4 probe_colour() { return vec4(0.5); }\n");
    shader_write("probe/uses_inc.frag", "#version 450\n#include \"base:shaders/probe/inc.glsl\"\n"
                                        "layout(location = 0) out vec4 o;\nvoid main() { o = probe_colour(); }\n");
    load_own();
    const std::string cache = dir_.file("cache");
    ASSERT_TRUE(r_shader_cache_open(cache.c_str()));
    const char *key = "base:shaders/probe/uses_inc.frag";
    // Words and the counts of the load: compiled or taken from the cache.
    struct Load {
        std::vector<uint32_t> words;
        uint32_t compiled = 0, hits = 0;
        std::string log;
    };
    auto load = [&] {
        Load out;
        r_shader_stats_t before{}, after{};
        r_shader_stats_get(&before);
        log_capture_begin();
        size_t n = 0;
        uint32_t *words = r_shader_spirv_alloc(key, &n);
        out.log = log_capture_end();
        r_shader_stats_get(&after);
        if (words) {
            out.words.assign(words, words + n);
            mem_free(words);
        }
        out.compiled = after.compiled - before.compiled;
        out.hits = after.cache_hits - before.cache_hits;
        return out;
    };

    const Load first = load();
    ASSERT_FALSE(first.words.empty());
    EXPECT_EQ(first.compiled, 1u);
    const std::vector<std::string> entries = cache_entries(cache);
    ASSERT_EQ(entries.size(), 1u);
    const fs::path entry = fs::path(cache) / entries[0];
    const Load second = load();
    EXPECT_EQ(second.compiled, 0u);
    EXPECT_EQ(second.hits, 1u);
    EXPECT_EQ(second.words, first.words);

    // A damaged entry is ignored with a warning, compiled again and rewritten whole; the next load takes it.
    const std::string good = file_bytes(entry);
    struct Damage {
        const char *what;
        std::string bytes;
    } damages[] = {
        {"empty", ""},
        {"cut inside the header", good.substr(0, 10)},
        {"cut inside the words", good.substr(0, good.size() - 6)},
        {"a word changed", good.substr(0, 40) + static_cast<char>(good[40] ^ 0x5A) + good.substr(41)},
        {"another magic", "XXXX" + good.substr(4)},
        {"words beyond the count", good + std::string(8, '\0')},
    };
    for (const Damage &d : damages) {
        std::ofstream(entry, std::ios::binary | std::ios::trunc) << d.bytes;
        const Load damaged = load();
        EXPECT_EQ(damaged.compiled, 1u) << d.what;
        EXPECT_EQ(damaged.words, first.words) << d.what;
        EXPECT_NE(damaged.log.find("Shader cache entry"), std::string::npos) << d.what << "\n" << damaged.log;
        EXPECT_EQ(error_lines(damaged.log), 0u) << d.what << "\n" << damaged.log;
        EXPECT_EQ(file_bytes(entry), good) << d.what;
        EXPECT_EQ(load().hits, 1u) << d.what;
    }

    // A changed include is a changed text: compiled again under a name of its own, never the stale words.
    shader_write("probe/inc.glsl", "vec4 probe_colour() { return vec4(0.25, 0.5, 0.75, 1.0); }\n");
    load_own();
    const Load changed = load();
    EXPECT_EQ(changed.compiled, 1u);
    EXPECT_NE(changed.words, first.words);
    EXPECT_EQ(cache_entries(cache).size(), 2u);

    // The folder removed by hand between two sessions: the next session's open makes it again, and it fills.
    fs::remove_all(cache);
    ASSERT_TRUE(r_shader_cache_open(cache.c_str()));
    const Load after_removal = load();
    EXPECT_EQ(after_removal.compiled, 1u);
    EXPECT_EQ(cache_entries(cache).size(), 1u);
    EXPECT_EQ(load().hits, 1u);

    // Without the cache every load compiles.
    r_shader_cache_close();
    EXPECT_EQ(load().compiled, 1u);
    EXPECT_EQ(cache_entries(cache).size(), 1u);
}

TEST_F(ShaderLoading, ShaderCacheFolderIsBounded) {
    // A folder found fuller than the cap is emptied at open.
    const std::string cache = dir_.file("full");
    fs::create_directories(cache);
    for (uint32_t i = 0; i <= R_SHADER_CACHE_FILES_MAX; ++i) {
        std::ofstream(fs::path(cache) / ("old" + std::to_string(i) + ".spv")) << "x";
    }
    log_capture_begin();
    EXPECT_TRUE(r_shader_cache_open(cache.c_str()));
    log_capture_end();
    EXPECT_TRUE(cache_entries(cache).empty());
    r_shader_cache_close();

    // A folder at the cap is kept, and a compile adds nothing to it.
    for (uint32_t i = 0; i < R_SHADER_CACHE_FILES_MAX; ++i) {
        std::ofstream(fs::path(cache) / ("old" + std::to_string(i) + ".spv")) << "x";
    }
    ASSERT_TRUE(r_shader_cache_open(cache.c_str()));
    EXPECT_GE(compile("base:shaders/sky.frag"), 0);
    EXPECT_EQ(cache_entries(cache).size(), R_SHADER_CACHE_FILES_MAX);
    r_shader_cache_close();

    // No folder, no cache: a path below a file cannot be made.
    std::ofstream(dir_.file("plain")) << "x";
    log_capture_begin();
    EXPECT_FALSE(r_shader_cache_open(dir_.file("plain/cache").c_str()));
    EXPECT_FALSE(r_shader_cache_open(""));
    log_capture_end();
}

// The pipeline cache file is handed to the driver only whole and from the running device.
TEST(PipelineStore, OnlyAWholeFileOfThisDeviceReachesTheDriver) {
    const r_pipeline_store_device_t device{0x10005, 0x42, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
    // The driver's data: its header (length, version one, vendor, device, UUID), then its own bytes.
    auto driver_data = [&](const r_pipeline_store_device_t &d) {
        std::string data(16 + VK_UUID_SIZE, '\0');
        const uint32_t words[4] = {16 + VK_UUID_SIZE, VK_PIPELINE_CACHE_HEADER_VERSION_ONE, d.vendor_id, d.device_id};
        memcpy(data.data(), words, sizeof(words));
        memcpy(data.data() + 16, d.uuid, VK_UUID_SIZE);
        return data + "compiled pipelines";
    };
    auto pack = [](const std::string &data) {
        size_t size = 0;
        uint8_t *bytes = r_pipeline_store_pack_alloc(data.data(), data.size(), &size);
        std::string out = bytes ? std::string(reinterpret_cast<char *>(bytes), size) : std::string();
        mem_free(bytes);
        return out;
    };
    const std::string data = driver_data(device);
    const std::string good = pack(data);
    ASSERT_EQ(good.size(), sizeof(r_pipeline_store_header_t) + data.size());

    r_pipeline_store_device_t other_uuid = device;
    other_uuid.uuid[15] ^= 1;
    r_pipeline_store_device_t other_vendor = device;
    other_vendor.vendor_id += 1;
    std::string flipped = good;
    flipped.back() ^= 1;
    std::string other_magic = good;
    other_magic[0] ^= 1;
    struct Case {
        const char *what;
        std::string bytes;
        const char *reason; // null: accepted
    } cases[] = {
        {"whole", good, nullptr},
        {"empty", "", "shorter than its header"},
        {"cut inside the header", good.substr(0, 20), "shorter than its header"},
        {"cut inside the data", good.substr(0, good.size() - 1), "its size does not match its header"},
        {"bytes beyond the data", good + "x", "its size does not match its header"},
        {"a data byte changed", flipped, "its checksum does not match"},
        {"another program's file", other_magic, "not a pipeline cache of this program"},
        {"another driver's UUID", pack(driver_data(other_uuid)), "made by another device or driver"},
        {"another vendor", pack(driver_data(other_vendor)), "made by another device or driver"},
        {"no driver header", pack("tiny"), "made by another device or driver"},
    };
    for (const Case &c : cases) {
        size_t offset = 0, size = 0;
        const char *reason = nullptr;
        const bool ok = r_pipeline_store_check(reinterpret_cast<const uint8_t *>(c.bytes.data()), c.bytes.size(),
                                               &device, &offset, &size, &reason);
        EXPECT_EQ(ok, c.reason == nullptr) << c.what;
        if (ok) {
            EXPECT_EQ(c.bytes.substr(offset, size), data) << c.what;
        } else {
            EXPECT_STREQ(reason, c.reason) << c.what;
        }
    }
    // Nothing to write for empty data or data past the cap.
    size_t size = 1;
    EXPECT_EQ(r_pipeline_store_pack_alloc(data.data(), 0, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(r_pipeline_store_pack_alloc(data.data(), R_PIPELINE_STORE_MAX + 1, &size), nullptr);
}

TEST(ShaderSystem, InitsAndShutdownsAreCounted) {
    EXPECT_EQ(r_shader_system_refs(), 0u);
    r_shader_system_init();
    r_shader_system_init();
    r_shader_system_shutdown();
    EXPECT_EQ(r_shader_system_refs(), 1u);
    r_shader_system_shutdown();
    EXPECT_EQ(r_shader_system_refs(), 0u);
    r_shader_system_shutdown(); // a third does nothing
    EXPECT_EQ(r_shader_system_refs(), 0u);
}

} // namespace
