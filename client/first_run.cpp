/*
 * Adapts graphics settings to the display and the GPU on a first start. The two detect functions
 * each test config_is_first_run themselves and share no state beyond the configuration, while
 * first_run_display_apply has no such test and acts on whatever display record it gets. Both paths
 * compare with the current value first, so a setting that already matches is not written again.
 */
#include "client/first_run.h"

#include "client/vulkan.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <cstdio>
#include <cstring>

static const char *const TAG = "FirstRun";

namespace {

struct _setting_t {
    const char *key;
    int64_t value;
};

struct _tier_t {
    const char *name;
    uint64_t vram_below_mb;
    _setting_t settings[8];
    uint32_t count;
};

// Ordered from the weakest up, since first_run_gpu_detect picks rows by index. The last number of
// a row counts its filled settings and must follow a change to the list, or the loop skips entries
// or reaches ones with a null key.
const _tier_t k_gpu_tiers[] = {
    {"minimal",
     3072,
     {{"graphics.msaa", 0},
      {"graphics.shadow_quality", 1},
      {"graphics.volumetric", 1},
      {"graphics.clouds", 1},
      {"graphics.lod_cache_mb", 128},
      {"graphics.lod_distance", 8}},
     6},
    {"low", 4096, {{"graphics.msaa", 0}, {"graphics.lod_cache_mb", 256}, {"graphics.lod_distance", 16}}, 3},
};

} // namespace

void first_run_display_detect(void) {
    if (!config_is_first_run()) {
        return;
    }
    if (config_is_cmdline_provided("graphics.resolution")) {
        logger_log(LOG_INFO, TAG, "First start: --graphics.resolution was given, not detecting the display");
        return;
    }
    window_display_info_t display;
    char error[256] = "";
    bool ok = window_display_primary_get(&display, error, sizeof(error));
    first_run_display_apply(ok ? &display : nullptr, error);
}

void first_run_display_apply(const window_display_info_t *display, const char *error) {
    if (!display) {
        logger_log(LOG_WARN, TAG,
                   "First start: cannot read the desktop display mode (%s), keeping the default resolution",
                   error ? error : "");
        return;
    }
    int32_t width = display->width, height = display->height;
    const char *source = "desktop mode";
    if (!config_bool_get("graphics.fullscreen") && display->usable_valid && display->usable_width > 0 &&
        display->usable_height > 0) {
        // Windowed mode takes 90 percent of the usable area instead of the full desktop mode. The
        // product is formed in 64 bits so it cannot overflow, and the division truncates:
        // 1920x1040 gives 1728x936.
        width = static_cast<int32_t>(static_cast<int64_t>(display->usable_width) * 90 / 100);
        height = static_cast<int32_t>(static_cast<int64_t>(display->usable_height) * 90 / 100);
        source = "usable bounds";
    }
    char resolution[32];
    snprintf(resolution, sizeof(resolution), "%dx%d", width, height);
    char *current = config_string_get("graphics.resolution");
    bool same = current && strcmp(current, resolution) == 0;
    mem_free(current);
    if (!same) {
        config_string_set("graphics.resolution", resolution);
    }
    logger_log(LOG_INFO, TAG, "First start: display %u is %dx%d (%s, %.2fx pixel density) — graphics.resolution=%s%s",
               display->id, display->width, display->height, source, static_cast<double>(display->pixel_density),
               resolution, same ? " (the default already)" : "");
}

void first_run_gpu_detect(const vk_gpu_info_t *gpu, uint64_t vram_bytes, bool integrated) {
    if (!config_is_first_run()) {
        return;
    }
    const char *name = gpu && gpu->name[0] ? gpu->name : "an unknown GPU";
    unsigned long long mb = vram_bytes / 1048576ull;
    const _tier_t *tier = nullptr;
    // An integrated GPU takes the minimal row whatever its memory size. For others the whole
    // megabytes decide: 3071 gives minimal, 3072 and 4095 give low, 4096 keeps the defaults. Zero,
    // which is also what less than one megabyte rounds down to, keeps them too.
    if (integrated) {
        tier = &k_gpu_tiers[0];
    } else if (mb == 0 || mb >= 4096) {
        logger_log(LOG_INFO, TAG, "First start: %llu MB VRAM on '%s' — keeping the shipped graphics defaults", mb,
                   name);
        return;
    } else {
        tier = mb < k_gpu_tiers[0].vram_below_mb ? &k_gpu_tiers[0] : &k_gpu_tiers[1];
    }
    char summary[512] = "";
    size_t used = 0;
    uint32_t changed = 0;
    for (uint32_t i = 0; i < tier->count; ++i) {
        const _setting_t &s = tier->settings[i];
        if (config_is_cmdline_provided(s.key) || config_int_get(s.key) == s.value) {
            continue;
        }
        config_int_set(s.key, s.value);
        // snprintf returns the length it needed, not what it wrote, so used can pass the buffer
        // size; this test then keeps the subtraction from wrapping. Only the log text is cut
        // short, as the setting has already been set.
        if (used < sizeof(summary)) {
            int n = snprintf(summary + used, sizeof(summary) - used, "%s%s=%lld", changed ? ", " : "", s.key,
                             static_cast<long long>(s.value));
            used += n > 0 ? static_cast<size_t>(n) : 0;
        }
        ++changed;
    }
    if (changed == 0) {
        logger_log(LOG_INFO, TAG,
                   "First start: %s '%s' is the '%s' graphics tier, which the current settings already match",
                   integrated ? "integrated GPU" : "low-VRAM GPU", name, tier->name);
    } else if (integrated) {
        logger_log(LOG_INFO, TAG, "First start: '%s' is an integrated GPU (%llu MB shared) — '%s' graphics tier: %s",
                   name, mb, tier->name, summary);
    } else {
        logger_log(LOG_INFO, TAG, "First start: low VRAM (%llu MB) on '%s' — '%s' graphics tier: %s", mb, name,
                   tier->name, summary);
    }
}
