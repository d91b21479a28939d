/*
 * Turns the "graphics.msaa" setting and the device's sample-count mask into one count and keeps it
 * in g_samples. The latch writes that variable, the reset puts it back to 1 and r_msaa_samples
 * returns it, so a config change has no effect on readers until the next latch. r_msaa_wanted
 * makes the same choice without storing it.
 */
#include "render/msaa.h"

#include "client/vulkan.h"
#include "engine/config.h"
#include "engine/logger.h"

#include <initializer_list>

namespace {

constexpr const char *_TAG = "Renderer";
uint32_t g_samples = 1;

} // namespace

uint32_t r_msaa_max_supported(const vk_context_t *vk) {
    if (!vk) {
        return 1;
    }
    // Vulkan's sample-count flag bits equal the counts they stand for, so n serves as both mask
    // bit and result.
    for (uint32_t n : {8u, 4u, 2u}) {
        if (vk->sample_count_mask & n) {
            return n;
        }
    }
    return 1;
}

uint32_t r_msaa_requested(int64_t setting) {
    if (setting >= 8) {
        return 8;
    }
    if (setting >= 4) {
        return 4;
    }
    if (setting >= 2) {
        return 2;
    }
    return 1;
}

uint32_t r_msaa_wanted(const vk_context_t *vk) {
    const uint32_t wanted = r_msaa_requested(config_int_get("graphics.msaa"));
    const uint32_t max = r_msaa_max_supported(vk);
    return wanted < max ? wanted : max;
}

uint32_t r_msaa_latch(const vk_context_t *vk) {
    const uint32_t wanted = r_msaa_requested(config_int_get("graphics.msaa"));
    const uint32_t max = r_msaa_max_supported(vk);
    if (wanted == 1) {
        g_samples = 1;
    } else if (wanted <= max) {
        g_samples = wanted;
        logger_log(LOG_INFO, _TAG, "MSAA enabled at %ux", wanted);
    } else {
        logger_log(LOG_WARN, _TAG, "MSAA %ux is past this device's %ux limit; using %ux", wanted, max, max);
        // Setting 8 on a device limited to 4 stores 4.
        g_samples = max;
        if (max > 1) {
            logger_log(LOG_INFO, _TAG, "MSAA enabled at %ux", max);
        }
    }
    return g_samples;
}

uint32_t r_msaa_samples(void) {
    return g_samples;
}

void r_msaa_reset(void) {
    g_samples = 1;
}
