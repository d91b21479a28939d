// First-start detection with fake GPU records and display records.
#include "client_test_support.h"

#include "client/first_run.h"
#include "client/vulkan.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/platform/mem.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The values reset() restores, and the expected result when no tier applies. values() reads
// exactly these keys, so the two tier tables below need the same six for whole-map comparison.
const std::map<std::string, int64_t> k_defaults = {
    {"graphics.msaa", 2},   {"graphics.shadow_quality", 2}, {"graphics.volumetric", 2},
    {"graphics.clouds", 1}, {"graphics.lod_cache_mb", 512}, {"graphics.lod_distance", 32},
};

// Registers the settings on a started engine and gives the tests helpers to restore and read them.
// start() has to run first, because the other config helpers use the keys it registers.
class FirstRunFixture : public ClientEngineFixture {
protected:
    // Starts the services with the graphics keys the detection touches registered as the client does.
    void start(bool first_start, const std::vector<std::string> &args = {}, bool fullscreen = false) {
        // The fullscreen choice goes into the config text here and into the registered default
        // below, so both sources agree.
        std::string config = std::string("{\"graphics\": {\"fullscreen\": ") + (fullscreen ? "true" : "false") + "}}";
        engine_start(config, args, first_start);
        ASSERT_TRUE(started_);
        config_meta_t wide{};
        // One range serves all six integer keys and is wide enough that it limits no tier value;
        // the largest in the tables is 512.
        wide.min = 0;
        wide.max = 100000;
        config_string_register("graphics.resolution", "1920x1080", "Window resolution", config_meta_t{});
        config_bool_register("graphics.fullscreen", fullscreen, "Fullscreen window", config_meta_t{});
        for (const auto &[key, value] : k_defaults) {
            config_int_register(key.c_str(), value, key.c_str(), wide);
        }
    }
    static void reset() {
        for (const auto &[key, value] : k_defaults) {
            config_int_set(key.c_str(), value);
        }
    }
    static std::map<std::string, int64_t> values() {
        std::map<std::string, int64_t> out;
        for (const auto &[key, value] : k_defaults) {
            out[key] = config_int_get(key.c_str());
        }
        return out;
    }
    // The string from the config is freed here once copied; null becomes an empty string.
    static std::string resolution() {
        char *text = config_string_get("graphics.resolution");
        std::string out = text ? text : "";
        mem_free(text);
        return out;
    }
    // Fields other than name and type stay zero, and snprintf cuts a name that does not fit.
    static vk_gpu_info_t gpu(const char *name, uint32_t type) {
        vk_gpu_info_t g{};
        snprintf(g.name, sizeof(g.name), "%s", name);
        g.type = type;
        return g;
    }
};

// Expected for known discrete memory below 3072 MB and for an integrated GPU. Clouds equal the
// default, so the log message lists only the five keys that change.
const std::map<std::string, int64_t> k_minimal = {
    {"graphics.msaa", 0},   {"graphics.shadow_quality", 1}, {"graphics.volumetric", 1},
    {"graphics.clouds", 1}, {"graphics.lod_cache_mb", 128}, {"graphics.lod_distance", 8},
};
// Expected from 3072 to 4095 MB. Only msaa, lod_cache_mb and lod_distance differ from the
// defaults, which is why the 3500 MB message names just those three.
const std::map<std::string, int64_t> k_low = {
    {"graphics.msaa", 0},   {"graphics.shadow_quality", 2}, {"graphics.volumetric", 2},
    {"graphics.clouds", 1}, {"graphics.lod_cache_mb", 256}, {"graphics.lod_distance", 16},
};

} // namespace

TEST_F(FirstRunFixture, GpuTiers) {
    start(true);
    const uint64_t MB = 1048576;
    struct Case {
        const char *what;
        uint64_t vram_mb;
        bool integrated;
        const std::map<std::string, int64_t> *expected;
        const char *message;
    };
    // Neighbouring sizes pin both limits: 3071 is minimal and 3072 low, 4095 is low and 4096 keeps
    // the defaults. A size of 0 means unknown and also keeps the defaults instead of falling into
    // the lowest tier, while the integrated GPU gets minimal despite its 16384 MB.
    const Case cases[] = {
        {"discrete 2048 MB", 2048, false, &k_minimal,
         "First start: low VRAM (2048 MB) on 'Test GPU' — 'minimal' graphics tier: graphics.msaa=0, "
         "graphics.shadow_quality=1, graphics.volumetric=1, graphics.lod_cache_mb=128, graphics.lod_distance=8"},
        {"discrete 3071 MB", 3071, false, &k_minimal, "'minimal' graphics tier"},
        {"discrete 3072 MB", 3072, false, &k_low, "'low' graphics tier"},
        {"discrete 3500 MB", 3500, false, &k_low,
         "First start: low VRAM (3500 MB) on 'Test GPU' — 'low' graphics tier: graphics.msaa=0, "
         "graphics.lod_cache_mb=256, graphics.lod_distance=16"},
        {"discrete 4095 MB", 4095, false, &k_low, "'low' graphics tier"},
        {"discrete 4096 MB", 4096, false, &k_defaults,
         "4096 MB VRAM on 'Test GPU' — keeping the shipped graphics defaults"},
        {"discrete 8192 MB", 8192, false, &k_defaults, "8192 MB VRAM on 'Test GPU' — keeping"},
        {"unknown memory", 0, false, &k_defaults, "0 MB VRAM on 'Test GPU' — keeping"},
        {"integrated 16 GB", 16384, true, &k_minimal,
         "First start: 'Test GPU' is an integrated GPU (16384 MB shared) — 'minimal' graphics tier: graphics.msaa=0"},
    };
    vk_gpu_info_t g = gpu("Test GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    for (const Case &c : cases) {
        // A tier leaves its values in the config. Without this, the 4096 MB case would still read
        // the low values set by the 4095 MB case.
        reset();
        log_capture_begin();
        // The size is passed in bytes and needs 64 bits: 4096 * 1048576 is 4294967296, one more
        // than a 32-bit unsigned value holds.
        first_run_gpu_detect(&g, c.vram_mb * MB, c.integrated);
        std::string log = log_capture_end();
        EXPECT_EQ(values(), *c.expected) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
    }

    // Settings that already match are reported as such; an unnamed GPU is "an unknown GPU".
    log_capture_begin();
    // Depends on the loop's last case, which left the minimal values in place. A reset() before
    // this call would produce a list of changes instead of the "already match" message.
    first_run_gpu_detect(nullptr, 16384 * MB, true);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("First start: integrated GPU 'an unknown GPU' is the 'minimal' graphics tier, which the current "
                       "settings already match"),
              std::string::npos)
        << log;
    // Back to the defaults, so that 1000 MB really changes settings and logs the low-memory
    // message that carries the GPU name.
    reset();
    vk_gpu_info_t unnamed = gpu("", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    log_capture_begin();
    first_run_gpu_detect(&unnamed, 1000 * MB, false);
    log = log_capture_end();
    EXPECT_NE(log.find("on 'an unknown GPU'"), std::string::npos) << log;
}

TEST_F(FirstRunFixture, CommandLineValueIsNeverOverwritten) {
    start(true, {"--graphics.msaa=4"});
    EXPECT_EQ(config_int_get("graphics.msaa"), 4);
    vk_gpu_info_t g = gpu("Small GPU", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    log_capture_begin();
    first_run_gpu_detect(&g, 2048ull * 1048576, false);
    std::string log = log_capture_end();
    auto v = values();
    // At 2048 MB the minimal tier would set msaa to 0. The 4 from the command line stays, while
    // the other keys still move.
    EXPECT_EQ(v["graphics.msaa"], 4);
    EXPECT_EQ(v["graphics.shadow_quality"], 1);
    EXPECT_EQ(v["graphics.lod_distance"], 8);
    // The key that was left alone must not appear in the logged list of changes either.
    EXPECT_EQ(log.find("graphics.msaa="), std::string::npos) << log;
}

TEST_F(FirstRunFixture, DisplayResolutionFromTheDesktop) {
    start(true);
    window_display_info_t d{};
    d.id = 0;
    d.width = 2560;
    d.height = 1440;
    d.pixel_density = 1.0f;
    d.usable_valid = 1;
    d.usable_width = 2560;
    d.usable_height = 1400;
    log_capture_begin();
    first_run_display_apply(&d, "");
    std::string log = log_capture_end();
    // In a window, the result is nine tenths of the usable size: 2560 * 0.9 = 2304 and 1400 * 0.9
    // = 1260.
    EXPECT_EQ(resolution(), "2304x1260");
    EXPECT_NE(log.find("First start: display 0 is 2560x1440 (usable bounds, 1.00x pixel density) — "
                       "graphics.resolution=2304x1260\n"),
              std::string::npos)
        << log;

    // Without usable bounds the desktop mode itself.
    d.usable_valid = 0;
    first_run_display_apply(&d, "");
    EXPECT_EQ(resolution(), "2560x1440");
    // The same value again is reported as the default already.
    log_capture_begin();
    first_run_display_apply(&d, "");
    log = log_capture_end();
    EXPECT_NE(log.find("graphics.resolution=2560x1440 (the default already)"), std::string::npos) << log;

    log_capture_begin();
    // With a null display the second argument supplies the reason, which the log shows in
    // parentheses.
    first_run_display_apply(nullptr, "no displays");
    log = log_capture_end();
    EXPECT_NE(log.find("First start: cannot read the desktop display mode (no displays), keeping the default "
                       "resolution"),
              std::string::npos)
        << log;
    // This is the value from the earlier step, not the registered 1920x1080: a failed read leaves
    // the setting as it was.
    EXPECT_EQ(resolution(), "2560x1440");
}

TEST_F(FirstRunFixture, FullscreenUsesTheDesktopMode) {
    start(true, {}, true);
    window_display_info_t d{};
    d.width = 2560;
    d.height = 1440;
    d.pixel_density = 1.0f;
    d.usable_valid = 1;
    d.usable_width = 2560;
    d.usable_height = 1400;
    // The same display as in the windowed test, again with valid usable bounds, but fullscreen
    // takes the full 2560x1440 and not 2304x1260.
    first_run_display_apply(&d, "");
    EXPECT_EQ(resolution(), "2560x1440");
}

TEST_F(FirstRunFixture, GivenResolutionIsNotDetected) {
    start(true, {"--graphics.resolution=800x600"});
    log_capture_begin();
    // Calls the detection itself, not the apply step with a prepared record. The given resolution
    // ends it early, so the outcome does not hang on the display of the machine running the test.
    first_run_display_detect();
    std::string log = log_capture_end();
    EXPECT_NE(log.find("First start: --graphics.resolution was given, not detecting the display"), std::string::npos)
        << log;
    EXPECT_EQ(resolution(), "800x600");
}

TEST_F(FirstRunFixture, LaterStartsDetectNothing) {
    start(false);
    vk_gpu_info_t g = gpu("Small GPU", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    log_capture_begin();
    first_run_display_detect();
    // On a first start an integrated GPU would get the minimal tier, so unchanged values show that
    // start(false) is what stops the detection.
    first_run_gpu_detect(&g, 1024ull * 1048576, true);
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("First start"), std::string::npos) << log;
    EXPECT_EQ(values(), k_defaults);
    EXPECT_EQ(resolution(), "1920x1080");
}
