/*
 * Owns what lies between the window and a presented picture: instance, GPU, device, queue,
 * allocator, swapchain with depth image, two frames in flight and a blocking upload path.
 * vk_context_create builds these in order of dependency and hands a failure to vk_context_destroy,
 * which copes with a half-built context. A frame goes through vk_frame_begin, vk_render_begin, the
 * drawing, vk_render_end and vk_frame_end, which then switches to the other frame. Each frame's
 * fence guards the reuse of its command pool, queries and semaphore. Once device_lost is set it
 * stays set, and new frames and uploads are refused.
 */
#include "client/vulkan.h"

#include "client/gpu_memory.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

// Vulkan records are written as {VK_STRUCTURE_TYPE_...}: the type set, every other member zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

static const char *const TAG = "Graphics";
static const char *const VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation";
// A zone takes two timestamps, its begin at query 2 * zone and its end right after it: zone 1 uses
// queries 2 and 3.
static const uint32_t QUERIES_PER_FRAME = 2 * VK_GPU_ZONE_COUNT;

// Atomic because the debug callback runs on whichever thread made the Vulkan call that raised the
// message.
static std::atomic<uint64_t> g_validation_messages{0};
// When set, this hook is asked before a fence wait, a frame submit and a recovery submit. A true
// answer skips the Vulkan call and puts a failure code in its place, so that the recovery paths
// can be exercised.
static vk_test_fault_fn g_test_fault = nullptr;
static void *g_test_fault_user = nullptr;

// A null fn turns the faults off again, since _fault tests the pointer before calling it.
void vk_test_fault_set(vk_test_fault_fn fn, void *user) {
    g_test_fault = fn;
    g_test_fault_user = user;
}

static bool _fault(uint32_t step) {
    return g_test_fault && g_test_fault(step, g_test_fault_user);
}

uint64_t vk_validation_message_count(void) {
    return g_validation_messages.load();
}

const char *vk_gpu_type_name(uint32_t type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return "integrated";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return "virtual";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return "cpu";
    default:
        return "other";
    }
}

// ---- pure choices

bool vk_gpu_suitable(const vk_gpu_caps_t *c) {
    // Dynamic rendering and synchronization2 are hard needs: the frame code calls
    // vkCmdBeginRendering, vkCmdPipelineBarrier2 and vkQueueSubmit2 with no other path to fall
    // back on. A null record counts as unsuitable.
    return c && c->api_version >= VK_API_VERSION_1_3 && c->synchronization2 && c->dynamic_rendering &&
           c->has_swapchain_extension && c->present_family_found;
}

// Only the order of the scores matters, and that the lowest stays above the -1 from which
// vk_gpu_choose starts. Otherwise a machine with only a software device would get no GPU.
int32_t vk_gpu_score(uint32_t type) {
    if (type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) {
        return 1000;
    }
    if (type == VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU) {
        return 100;
    }
    return 10;
}

// Returns an index into gpus, or UINT32_MAX when no entry is suitable or count is 0. The strict
// comparison keeps the first of equals: for integrated, discrete, discrete, all suitable, the
// scores are 100, 1000, 1000, so best goes to 0, then to 1, and stays there.
uint32_t vk_gpu_choose(const vk_gpu_info_t *gpus, const uint8_t *suitable, uint32_t count) {
    uint32_t best = UINT32_MAX;
    int32_t best_score = -1;
    for (uint32_t i = 0; i < count; ++i) {
        if (!suitable[i]) {
            continue;
        }
        int32_t score = vk_gpu_score(gpus[i].type);
        if (score > best_score) {
            best_score = score;
            best = i;
        }
    }
    return best;
}

// Vulkan requires FIFO of surfaces that can present, so it is returned for vsync without looking
// at the list and is the last resort without vsync. Immediate wins wherever it stands, while
// mailbox is only remembered until the scan ends: {MAILBOX, IMMEDIATE} gives IMMEDIATE, {FIFO,
// MAILBOX} gives MAILBOX, and an empty list gives FIFO.
VkPresentModeKHR vk_present_mode_choose(bool vsync, const VkPresentModeKHR *modes, uint32_t count) {
    if (vsync) {
        return VK_PRESENT_MODE_FIFO_KHR;
    }
    bool mailbox = false;
    for (uint32_t i = 0; i < count; ++i) {
        if (modes[i] == VK_PRESENT_MODE_IMMEDIATE_KHR) {
            return VK_PRESENT_MODE_IMMEDIATE_KHR;
        }
        mailbox = mailbox || modes[i] == VK_PRESENT_MODE_MAILBOX_KHR;
    }
    return mailbox ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
}

bool vk_swapchain_extent_choose(const VkSurfaceCapabilitiesKHR *caps, uint32_t width, uint32_t height,
                                VkExtent2D *out) {
    VkExtent2D e = caps->currentExtent;
    // This value is Vulkan's mark for a surface that takes its size from the swapchain. Only then
    // do the caller's width and height count, held to the surface's limits: a width of 5000 with a
    // maximum of 4096 becomes 4096.
    if (e.width == 0xFFFFFFFFu) {
        auto clamp = [](uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
        e.width = clamp(width, caps->minImageExtent.width, caps->maxImageExtent.width);
        e.height = clamp(height, caps->minImageExtent.height, caps->maxImageExtent.height);
    }
    // A minimised window can have a zero size, which no swapchain may have. The caller gets false,
    // and out is left untouched.
    if (e.width == 0 || e.height == 0) {
        return false;
    }
    *out = e;
    return true;
}

// Both formats hold four 8-bit channels and differ only in where red and blue stand, which is the
// one difference the capture code can undo.
static bool _unorm_rgba(VkFormat f) {
    return f == VK_FORMAT_B8G8R8A8_UNORM || f == VK_FORMAT_R8G8B8A8_UNORM;
}

// Takes the first match in the driver's order. Without a match the driver's first format is used,
// whatever it is, and the initial value of chosen is returned only for an empty list.
VkSurfaceFormatKHR vk_surface_format_choose(const VkSurfaceFormatKHR *formats, uint32_t count) {
    VkSurfaceFormatKHR chosen{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    for (uint32_t i = 0; i < count; ++i) {
        if (_unorm_rgba(formats[i].format) && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR) {
            return formats[i];
        }
    }
    if (count > 0) {
        chosen = formats[0];
    }
    return chosen;
}

uint64_t vk_timestamp_mask(uint32_t valid_bits, float period) {
    // A mask of 0 tells the rest of the code that GPU timing is off. Writing the test as !(period
    // > 0) also turns away a NaN.
    if (valid_bits == 0 || !(period > 0.0f)) {
        return 0;
    }
    // For 36 valid bits this gives 36 ones, 0xFFFFFFFFF. The case of 64 is handled apart because
    // shifting a 64-bit value by 64 is undefined.
    return valid_bits >= 64 ? ~0ull : (1ull << valid_bits) - 1;
}

// ---- waits

static const char *_result_name(VkResult r) {
    // The words describe a fence's status in the log of _fence_wait, so success means signalled,
    // and a fence not yet signalled reads as busy.
    switch (r) {
    case VK_SUCCESS:
        return "ready";
    case VK_NOT_READY:
    case VK_TIMEOUT:
        return "busy";
    case VK_ERROR_DEVICE_LOST:
        return "lost";
    case VK_ERROR_OUT_OF_HOST_MEMORY:
    case VK_ERROR_OUT_OF_DEVICE_MEMORY:
        return "out of memory";
    default:
        return "error";
    }
}

// Waits for a fence with the time-out; on failure logs what was waited for and the device state (unless `quiet`:
// a caller that waits again logs only its last failure).
static bool _fence_wait(vk_context_t *vk, VkFence fence, const char *what, bool quiet = false) {
    VkResult r = _fault(VK_TEST_STEP_FENCE_WAIT) ? VK_TIMEOUT
                                                 : vkWaitForFences(vk->device, 1, &fence, VK_TRUE, VK_WAIT_TIMEOUT_NS);
    if (r == VK_SUCCESS) {
        return true;
    }
    // The status tells a GPU that is late from one that is lost. Either call may be the first to
    // report the loss, so both results are checked.
    VkResult state = vkGetFenceStatus(vk->device, fence);
    if (r == VK_ERROR_DEVICE_LOST || state == VK_ERROR_DEVICE_LOST) {
        vk->device_lost = 1;
    }
    // A loss is logged even for a quiet caller, because that caller stops waiting once device_lost
    // is set and no later message would come.
    if (quiet && !vk->device_lost) {
        return false;
    }
    logger_log(LOG_ERROR, TAG, "Timed out waiting for %s (VkResult %d; device %s)", what, r,
               vk->device_lost ? "lost" : _result_name(state));
    return false;
}

// Must not be called between vk_frame_begin and vk_frame_end: the current frame's fence is then
// reset but not yet submitted, so the wait would run to its time-out.
bool vk_device_wait_idle(vk_context_t *vk) {
    if (!vk || !vk->device) {
        return false;
    }
    // Every submission carries a frame fence or the upload fence; once they are signalled nothing is left
    // running, so the final device wait returns at once.
    bool ok = true;
    // The loop goes on after a failure, so each stuck frame is logged. A fence that was never made
    // is skipped, which lets a half-built context be torn down.
    for (vk_frame_t &f : vk->frames) {
        if (f.fence && !_fence_wait(vk, f.fence, "the GPU to finish a frame")) {
            ok = false;
        }
    }
    // vkDeviceWaitIdle takes no time-out, so it runs only after the bounded waits succeeded. On a
    // hung GPU it might not return.
    if (ok && !vk->device_lost) {
        VkResult r = vkDeviceWaitIdle(vk->device);
        if (r == VK_ERROR_DEVICE_LOST) {
            vk->device_lost = 1;
        }
        ok = r == VK_SUCCESS;
    }
    return ok;
}

// ---- instance

static VKAPI_ATTR VkBool32 VKAPI_CALL _debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                      VkDebugUtilsMessageTypeFlagsEXT type,
                                                      const VkDebugUtilsMessengerCallbackDataEXT *data, void *user) {
    (void)type;
    (void)user;
    // The messenger subscribes to warnings as well as errors, so both are counted.
    g_validation_messages.fetch_add(1);
    uint32_t level = (severity & VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT) ? LOG_ERROR : LOG_WARN;
    logger_log(level, TAG, "Vulkan validation: %s", data && data->pMessage ? data->pMessage : "(no text)");
    // VK_FALSE lets the call that raised the message carry on; VK_TRUE would ask the layer to
    // abort it.
    return VK_FALSE;
}

static bool _instance_layer_available(const char *name) {
    uint32_t n = 0;
    if (vkEnumerateInstanceLayerProperties(&n, nullptr) != VK_SUCCESS || n == 0) {
        return false;
    }
    std::vector<VkLayerProperties> layers(n);
    // Vulkan lists are asked for twice, first for the count and then for the records. If the list
    // grows in between, the result is VK_INCOMPLETE, which here counts as the layer being absent.
    if (vkEnumerateInstanceLayerProperties(&n, layers.data()) != VK_SUCCESS) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(layers[i].layerName, name) == 0) {
            return true;
        }
    }
    return false;
}

static bool _validation_wanted(void) {
    const char *v = getenv("HOLMGAR_VULKAN_VALIDATION");
    // Only the exact text 1 switches validation on; an unset variable or a word such as true
    // leaves it off.
    return v && strcmp(v, "1") == 0;
}

static bool _instance_create(vk_context_t *vk, game_window_t *window) {
    char error[256] = "";
    uint32_t sdl_count = 0;
    const char **sdl_names = window_vulkan_extensions_alloc(window, &sdl_count, error, sizeof(error));
    if (!sdl_names) {
        logger_log(LOG_ERROR, TAG, "SDL reported no Vulkan instance extensions: %s", error);
        return false;
    }
    // The vector copies the pointers, not the texts, so the array can be freed at once while the
    // names themselves have to stay valid until vkCreateInstance.
    std::vector<const char *> extensions(sdl_names, sdl_names + sdl_count);
    mem_free(sdl_names);
    std::vector<const char *> layers;
    // Both the request and an installed layer are needed. Naming a missing layer would make
    // vkCreateInstance fail, so without it the instance is made with no validation.
    bool validation = _validation_wanted() && _instance_layer_available(VALIDATION_LAYER);
    if (validation) {
        layers.push_back(VALIDATION_LAYER);
        extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }

    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Holmgar";
    app.pEngineName = "Holmgar";
    // This names the highest Vulkan version the program uses, and the core 1.3 commands further
    // down rely on it.
    app.apiVersion = VK_API_VERSION_1_3;
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.pApplicationInfo = &app;
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.data();
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkResult r = vkCreateInstance(&info, nullptr, &vk->instance);
    if (r != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to create the Vulkan instance (VkResult %d)", r);
        // A null instance makes vk_context_destroy skip it.
        vk->instance = VK_NULL_HANDLE;
        return false;
    }
    // volk's pointers to instance functions are filled only here. The messenger, surface and GPU
    // calls that follow depend on it.
    volkLoadInstance(vk->instance);
    if (validation) {
        VkDebugUtilsMessengerCreateInfoEXT m{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
        m.messageSeverity =
            VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT;
        m.pfnUserCallback = _debug_callback;
        // Going on without a messenger costs only the logging and counting of messages, so it does
        // not fail the start.
        if (vkCreateDebugUtilsMessengerEXT(vk->instance, &m, nullptr, &vk->messenger) != VK_SUCCESS) {
            vk->messenger = VK_NULL_HANDLE;
        }
        logger_log(LOG_INFO, TAG, "Vulkan validation layer enabled");
    }
    return true;
}

// ---- physical device

static bool _device_extension_present(VkPhysicalDevice gpu, const char *name) {
    uint32_t n = 0;
    if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, nullptr) != VK_SUCCESS || n == 0) {
        return false;
    }
    std::vector<VkExtensionProperties> exts(n);
    // As with the layers, a list that changed between the two calls counts as the extension being
    // absent.
    if (vkEnumerateDeviceExtensionProperties(gpu, nullptr, &n, exts.data()) != VK_SUCCESS) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(exts[i].extensionName, name) == 0) {
            return true;
        }
    }
    return false;
}

// The first graphics family that can present to the surface; UINT32_MAX when none.
static uint32_t _present_family(VkPhysicalDevice gpu, VkSurfaceKHR surface) {
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, nullptr);
    std::vector<VkQueueFamilyProperties> families(n);
    vkGetPhysicalDeviceQueueFamilyProperties(gpu, &n, families.data());
    for (uint32_t i = 0; i < n; ++i) {
        VkBool32 present = VK_FALSE;
        // One family that does both graphics and presenting means one queue for everything, so
        // images can stay in exclusive mode and no barrier has to hand them between families.
        if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) &&
            vkGetPhysicalDeviceSurfaceSupportKHR(gpu, i, surface, &present) == VK_SUCCESS && present) {
            return i;
        }
    }
    return UINT32_MAX;
}

// Lists every GPU in vk->gpus, suitable or not, and then picks one. The surface must already
// exist, because support for presenting is asked for that surface. The local vectors run parallel
// to vk->gpus, so the chosen index is good for all of them.
static bool _gpu_select(vk_context_t *vk) {
    uint32_t n = 0;
    VkResult r = vkEnumeratePhysicalDevices(vk->instance, &n, nullptr);
    if (r != VK_SUCCESS || n == 0) {
        logger_log(LOG_ERROR, TAG, "No Vulkan capable GPU found");
        return false;
    }
    std::vector<VkPhysicalDevice> handles(n);
    r = vkEnumeratePhysicalDevices(vk->instance, &n, handles.data());
    // VK_INCOMPLETE is accepted here: a GPU that appeared between the calls is left out, but those
    // returned are valid, and n now holds how many were written.
    if ((r != VK_SUCCESS && r != VK_INCOMPLETE) || n == 0) {
        logger_log(LOG_ERROR, TAG, "No Vulkan capable GPU found");
        return false;
    }
    vk->gpus = static_cast<vk_gpu_info_t *>(mem_calloc(n, sizeof(vk_gpu_info_t)));
    if (!vk->gpus) {
        return false;
    }
    vk->gpu_count = n;
    std::vector<uint8_t> suitable(n, 0);
    std::vector<uint32_t> families(n, UINT32_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(handles[i], &props);
        vk_gpu_info_t &g = vk->gpus[i];
        snprintf(g.name, sizeof(g.name), "%s", props.deviceName);
        g.vendor_id = props.vendorID;
        g.device_id = props.deviceID;
        g.api_version = props.apiVersion;
        g.type = props.deviceType;
        g.handle = handles[i];

        // Zeroed first, so a device older than 1.3 skips the query below with both feature flags
        // at 0.
        vk_gpu_caps_t caps{};
        caps.api_version = props.apiVersion;
        if (props.apiVersion >= VK_API_VERSION_1_3) {
            // The 1.3 feature record may only be chained for a device that knows it.
            VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
            VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
            f2.pNext = &f13;
            vkGetPhysicalDeviceFeatures2(handles[i], &f2);
            caps.synchronization2 = f13.synchronization2 ? 1 : 0;
            caps.dynamic_rendering = f13.dynamicRendering ? 1 : 0;
        }
        caps.has_swapchain_extension = _device_extension_present(handles[i], VK_KHR_SWAPCHAIN_EXTENSION_NAME) ? 1 : 0;
        families[i] = _present_family(handles[i], vk->surface);
        caps.present_family_found = families[i] != UINT32_MAX ? 1 : 0;
        suitable[i] = vk_gpu_suitable(&caps) ? 1 : 0;
        logger_log(LOG_INFO, TAG, "GPU %u: %s (%s, Vulkan %u.%u.%u)%s", i, g.name, vk_gpu_type_name(g.type),
                   VK_API_VERSION_MAJOR(g.api_version), VK_API_VERSION_MINOR(g.api_version),
                   VK_API_VERSION_PATCH(g.api_version), suitable[i] ? "" : " - not suitable");
    }
    uint32_t chosen = vk_gpu_choose(vk->gpus, suitable.data(), n);
    if (chosen == UINT32_MAX) {
        logger_log(LOG_ERROR, TAG, "No suitable GPU: Vulkan 1.3 with dynamic rendering + synchronization2 is required");
        return false;
    }
    // This points into vk->gpus, so that array must not be reallocated or freed before the context
    // goes.
    vk->chosen_gpu = &vk->gpus[chosen];
    vk->gpu = handles[chosen];
    vk->queue_family = families[chosen];
    logger_log(LOG_INFO, TAG, "Using GPU: %s", vk->chosen_gpu->name);
    return true;
}

// Besides logging, this sums the VRAM figures kept in vk. It adds to those fields, so it relies on
// the zeroed context and on running once per context.
static void _heaps_log(vk_context_t *vk) {
    VkPhysicalDeviceMemoryProperties mp;
    vkGetPhysicalDeviceMemoryProperties(vk->gpu, &mp);
    for (uint32_t h = 0; h < mp.memoryHeapCount; ++h) {
        bool device_local = (mp.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0;
        bool host_visible = false;
        for (uint32_t t = 0; t < mp.memoryTypeCount; ++t) {
            // A heap has no host-visible flag of its own; it counts as such when at least one
            // memory type that lives in it has the flag.
            if (mp.memoryTypes[t].heapIndex == h &&
                (mp.memoryTypes[t].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)) {
                host_visible = true;
            }
        }
        logger_log(LOG_INFO, TAG, "  heap %u: %llu MB%s%s", h,
                   static_cast<unsigned long long>(mp.memoryHeaps[h].size >> 20), device_local ? " VRAM" : " system",
                   host_visible ? ", host-visible" : "");
        if (device_local) {
            vk->vram_bytes += mp.memoryHeaps[h].size;
            if (host_visible) {
                vk->vram_host_visible_bytes += mp.memoryHeaps[h].size;
            }
        }
    }
    // With a device-local heap of 8192 MB that the CPU cannot map and a mappable one of 256 MB,
    // the sums are 8448 and 256, and the line is logged. When all VRAM is mappable the sums are
    // equal and it is left out.
    if (vk->vram_host_visible_bytes < vk->vram_bytes) {
        logger_log(LOG_INFO, TAG,
                   "  %llu of %llu MB VRAM is host-visible (resizable BAR / SAM off) — mesh uploads go through staging",
                   static_cast<unsigned long long>(vk->vram_host_visible_bytes >> 20),
                   static_cast<unsigned long long>(vk->vram_bytes >> 20));
    }
}

// Has to run before _device_create, which enables only the optional features found here, and
// before _frames_create, which makes query pools only for a non-zero timestamp mask.
static void _features_read(vk_context_t *vk) {
    VkPhysicalDeviceFeatures features;
    vkGetPhysicalDeviceFeatures(vk->gpu, &features);
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(vk->gpu, &props);
    vk->wireframe_supported = features.fillModeNonSolid ? 1 : 0;
    vk->anisotropy_supported = features.samplerAnisotropy ? 1 : 0;
    // A value of 1 means no anisotropic filtering, so users of the field need no separate test for
    // support.
    vk->max_anisotropy = vk->anisotropy_supported ? props.limits.maxSamplerAnisotropy : 1.0f;
    // A sample count is usable only if colour and depth attachments both support it. Each bit
    // stands for its own count, so colour 15 (1, 2, 4, 8) and depth 5 (1, 4) leave 5: 1 and 4
    // samples.
    vk->sample_count_mask = props.limits.framebufferColorSampleCounts & props.limits.framebufferDepthSampleCounts;
    uint32_t n = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(vk->gpu, &n, nullptr);
    std::vector<VkQueueFamilyProperties> families(n);
    vkGetPhysicalDeviceQueueFamilyProperties(vk->gpu, &n, families.data());
    // A family that cannot write timestamps reports 0 valid bits, which turns the mask into 0 as
    // well.
    uint32_t bits = vk->queue_family < n ? families[vk->queue_family].timestampValidBits : 0;
    vk->timestamp_period = props.limits.timestampPeriod;
    vk->timestamp_mask = vk_timestamp_mask(bits, vk->timestamp_period);
}

static bool _device_create(vk_context_t *vk) {
    float priority = 1.0f;
    VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    queue.queueFamilyIndex = vk->queue_family;
    queue.queueCount = 1;
    queue.pQueuePriorities = &priority;

    std::vector<const char *> extensions{VK_KHR_SWAPCHAIN_EXTENSION_NAME};
    // The budget extension is optional. The flag is passed on to the allocator later, so it has to
    // match what was really enabled on the device.
    if (_device_extension_present(vk->gpu, VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
        extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
        vk->memory_budget = 1;
    }

    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    // Vulkan 1.3 requires this feature of its implementations, so it is enabled without a query of
    // its own.
    f13.shaderDemoteToHelperInvocation = VK_TRUE;
    f13.synchronization2 = VK_TRUE;
    f13.dynamicRendering = VK_TRUE;
    VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
    f2.pNext = &f13;
    // Asking for a feature the GPU lacks makes vkCreateDevice fail, so these two follow what
    // _features_read found.
    f2.features.fillModeNonSolid = vk->wireframe_supported ? VK_TRUE : VK_FALSE;
    f2.features.samplerAnisotropy = vk->anisotropy_supported ? VK_TRUE : VK_FALSE;

    VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &f2;
    info.queueCreateInfoCount = 1;
    info.pQueueCreateInfos = &queue;
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    VkResult r = vkCreateDevice(vk->gpu, &info, nullptr, &vk->device);
    if (r != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to create the Vulkan device (VkResult %d)", r);
        vk->device = VK_NULL_HANDLE;
        return false;
    }
    // Points volk's global device functions straight at this device's driver. Being global, they
    // serve one device at a time, so a second live context would take them over.
    volkLoadDevice(vk->device);
    vkGetDeviceQueue(vk->device, vk->queue_family, 0, &vk->queue);
    return true;
}

static void _staging_pool_create(vk_context_t *vk) {
    // The record only describes the kind of buffer that uploads use, so that the allocator can
    // name a memory type for it; the pool is then tied to that type.
    VkBufferCreateInfo probe{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    probe.size = 1 << 20;
    probe.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    probe.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    uint32_t type = gpu_memory_type_find_for_buffer(vk->allocator, &probe, GPU_MEMORY_UPLOAD);
    if (type != UINT32_MAX) {
        vk->staging_pool = gpu_pool_create(vk->allocator, type, VK_STAGING_BLOCK_SIZE, 1);
    }
    // A missing pool is not fatal: staging_pool stays null and the start goes on.
    if (!vk->staging_pool) {
        logger_log(LOG_WARN, TAG, "No staging pool: mesh uploads use the default VMA pools (block churn)");
    }
}

// ---- swapchain

static void _swapchain_images_destroy(vk_context_t *vk) {
    // Copes with a half-built set, because the arrays start zeroed and unfilled slots are null,
    // and a second call finds nothing left to do. The GPU must have finished with the views, the
    // semaphores and the depth image.
    for (uint32_t i = 0; i < vk->image_count; ++i) {
        if (vk->image_views && vk->image_views[i]) {
            vkDestroyImageView(vk->device, vk->image_views[i], nullptr);
        }
        if (vk->render_finished && vk->render_finished[i]) {
            vkDestroySemaphore(vk->device, vk->render_finished[i], nullptr);
        }
    }
    // Only the array of handles is freed. The images belong to the swapchain and go with it.
    mem_free(vk->images);
    mem_free(vk->image_views);
    mem_free(vk->render_finished);
    vk->images = nullptr;
    vk->image_views = nullptr;
    vk->render_finished = nullptr;
    vk->image_count = 0;
    if (vk->depth_view) {
        vkDestroyImageView(vk->device, vk->depth_view, nullptr);
        vk->depth_view = VK_NULL_HANDLE;
    }
    if (vk->depth_image) {
        gpu_image_destroy(vk->allocator, vk->depth_image, vk->depth_allocation);
        vk->depth_image = VK_NULL_HANDLE;
        vk->depth_allocation = nullptr;
    }
}

static VkImageView _view_create(VkDevice device, VkImage image, VkFormat format, VkImageAspectFlags aspect) {
    VkImageViewCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    info.image = image;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    info.subresourceRange = {aspect, 0, 1, 0, 1};
    VkImageView view = VK_NULL_HANDLE;
    if (vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    return view;
}

// Takes its size from vk->width and vk->height, so these must already hold the new extent. On
// failure, whatever was made stays in vk for _swapchain_images_destroy to clean up.
static bool _depth_create(vk_context_t *vk) {
    VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = vk->depth_format;
    info.extent = {vk->width, vk->height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (gpu_image_create(vk->allocator, &info, GPU_MEMORY_DEVICE, GPU_ALLOC_DEDICATED, &vk->depth_image,
                         &vk->depth_allocation) != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to create the depth image");
        return false;
    }
    vk->depth_view = _view_create(vk->device, vk->depth_image, vk->depth_format, VK_IMAGE_ASPECT_DEPTH_BIT);
    if (!vk->depth_view) {
        logger_log(LOG_ERROR, TAG, "Failed to create the depth image view");
        return false;
    }
    return true;
}

// Builds the swapchain and everything tied to its size. Up to and including vkCreateSwapchainKHR a
// failure returns with the fields of vk unchanged; past that point the old objects are destroyed,
// and a failure leaves no swapchain at all. When there is an old one, the device has to be idle.
static bool _swapchain_build(vk_context_t *vk, uint32_t width, uint32_t height) {
    VkSurfaceCapabilitiesKHR caps;
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(vk->gpu, vk->surface, &caps) != VK_SUCCESS) {
        return false;
    }
    VkExtent2D extent;
    if (!vk_swapchain_extent_choose(&caps, width, height, &extent)) {
        return false;
    }
    uint32_t format_count = 0;
    vkGetPhysicalDeviceSurfaceFormatsKHR(vk->gpu, vk->surface, &format_count, nullptr);
    std::vector<VkSurfaceFormatKHR> formats(format_count);
    if (format_count) {
        vkGetPhysicalDeviceSurfaceFormatsKHR(vk->gpu, vk->surface, &format_count, formats.data());
    }
    VkSurfaceFormatKHR format = vk_surface_format_choose(formats.data(), format_count);

    // One image above the minimum makes it less likely that an acquire has to wait for the
    // presentation engine. A maximum of 0 means no limit: minimum 2 with maximum 0 gives 3, and
    // minimum 2 with maximum 2 gives 2.
    uint32_t image_count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && image_count > caps.maxImageCount) {
        image_count = caps.maxImageCount;
    }
    VkImageUsageFlags usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    // A capture needs an image that can be copied from and a pixel layout that
    // vk_capture_rgb_alloc can unpack. Without either, drawing still works and only can_capture
    // ends up 0.
    bool capture = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) && _unorm_rgba(format.format);
    if (capture) {
        usage |= VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    }
    // Opaque when the surface allows it, else inherit, else whatever the surface supports.
    VkCompositeAlphaFlagBitsKHR alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    const VkCompositeAlphaFlagBitsKHR alpha_order[] = {
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
        VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR};
    for (VkCompositeAlphaFlagBitsKHR a : alpha_order) {
        if (caps.supportedCompositeAlpha & a) {
            alpha = a;
            break;
        }
    }
    VkPresentModeKHR modes[8];
    uint32_t mode_count = 8;
    // Read on every build, so a changed setting takes effect at the next vk_swapchain_recreate.
    // With vsync the list of modes is not even queried, since the choice does not depend on it.
    bool vsync = config_bool_get("graphics.vsync");
    if (!vsync) {
        VkResult mr = vkGetPhysicalDeviceSurfacePresentModesKHR(vk->gpu, vk->surface, &mode_count, modes);
        // VK_INCOMPLETE means the surface has more than eight modes. The eight that were written
        // are still valid to choose from.
        if (mr != VK_SUCCESS && mr != VK_INCOMPLETE) {
            mode_count = 0;
        }
    } else {
        mode_count = 0;
    }
    VkPresentModeKHR present = vk_present_mode_choose(vsync, modes, mode_count);

    VkSwapchainCreateInfoKHR info{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    info.surface = vk->surface;
    info.minImageCount = image_count;
    info.imageFormat = format.format;
    info.imageColorSpace = format.colorSpace;
    info.imageExtent = extent;
    info.imageArrayLayers = 1;
    info.imageUsage = usage;
    info.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.preTransform = caps.currentTransform;
    info.compositeAlpha = alpha;
    info.presentMode = present;
    info.clipped = VK_TRUE;
    // A surface can have only one active swapchain, so the old one is handed over, which retires
    // it and lets the driver reuse its resources. It still has to be destroyed below. On the first
    // build this is null.
    info.oldSwapchain = vk->swapchain;
    VkSwapchainKHR swapchain = VK_NULL_HANDLE;
    VkResult r = vkCreateSwapchainKHR(vk->device, &info, nullptr, &swapchain);
    if (r != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to create the swapchain (VkResult %d)", r);
        return false;
    }
    // The views refer to images of the old swapchain, so they go before it.
    _swapchain_images_destroy(vk);
    if (vk->swapchain) {
        vkDestroySwapchainKHR(vk->device, vk->swapchain, nullptr);
    }
    vk->swapchain = swapchain;
    vk->swapchain_format = format.format;
    vk->color_space = format.colorSpace;
    vk->can_capture = capture ? 1 : 0;
    vk->width = extent.width;
    vk->height = extent.height;

    uint32_t n = 0;
    // The count requested was only a minimum and the driver may make more images, so the arrays
    // are sized from what it reports.
    vkGetSwapchainImagesKHR(vk->device, swapchain, &n, nullptr);
    vk->images = static_cast<VkImage *>(mem_calloc(n, sizeof(VkImage)));
    vk->image_views = static_cast<VkImageView *>(mem_calloc(n, sizeof(VkImageView)));
    // These semaphores belong to images, not to frames. Presenting signals no fence, so the sign
    // that a present has finished with its semaphore is that the same image is acquired again.
    vk->render_finished = static_cast<VkSemaphore *>(mem_calloc(n, sizeof(VkSemaphore)));
    bool ok = vk->images && vk->image_views && vk->render_finished;
    if (ok) {
        vkGetSwapchainImagesKHR(vk->device, swapchain, &n, vk->images);
        // Set before the loop, so that a failure half way still lets the cleanup visit every slot.
        vk->image_count = n;
        for (uint32_t i = 0; i < n && ok; ++i) {
            vk->image_views[i] = _view_create(vk->device, vk->images[i], format.format, VK_IMAGE_ASPECT_COLOR_BIT);
            VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
            ok = vk->image_views[i] &&
                 vkCreateSemaphore(vk->device, &si, nullptr, &vk->render_finished[i]) == VK_SUCCESS;
        }
    }
    if (ok) {
        ok = _depth_create(vk);
    }
    if (!ok) {
        // The previous swapchain is already gone: drop the half-built one so that frames are refused
        // until a rebuild succeeds.
        _swapchain_images_destroy(vk);
        vkDestroySwapchainKHR(vk->device, vk->swapchain, nullptr);
        vk->swapchain = VK_NULL_HANDLE;
    }
    return ok;
}

// Waits for the device first, because the build destroys views and a depth image that frames in
// flight may be using. The width and height count only for a surface that leaves its size to the
// swapchain.
bool vk_swapchain_recreate(vk_context_t *vk, uint32_t width, uint32_t height) {
    if (!vk || !vk->device) {
        return false;
    }
    if (!vk_device_wait_idle(vk)) {
        return false;
    }
    if (!_swapchain_build(vk, width, height)) {
        return false;
    }
    logger_log(LOG_INFO, TAG, "Swapchain resized (%ux%u)", vk->width, vk->height);
    return true;
}

// ---- frames

static bool _frame_sync_create(vk_context_t *vk, vk_frame_t &f) {
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Starts signalled, so that the first wait on a frame that was never submitted returns at once
    // instead of timing out.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkSemaphoreCreateInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    return vkCreateFence(vk->device, &fi, nullptr, &f.fence) == VK_SUCCESS &&
           vkCreateSemaphore(vk->device, &si, nullptr, &f.image_acquired) == VK_SUCCESS;
}

static bool _frames_create(vk_context_t *vk) {
    for (vk_frame_t &f : vk->frames) {
        VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
        // The pool is made without the flag for resetting single buffers, because vk_frame_begin
        // resets the pool as a whole.
        pi.queueFamilyIndex = vk->queue_family;
        if (vkCreateCommandPool(vk->device, &pi, nullptr, &f.command_pool) != VK_SUCCESS) {
            return false;
        }
        VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
        ai.commandPool = f.command_pool;
        ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        ai.commandBufferCount = 1;
        if (vkAllocateCommandBuffers(vk->device, &ai, &f.command_buffer) != VK_SUCCESS || !_frame_sync_create(vk, f)) {
            return false;
        }
        if (vk->timestamp_mask != 0) {
            VkQueryPoolCreateInfo qi{VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
            qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
            qi.queryCount = QUERIES_PER_FRAME;
            if (vkCreateQueryPool(vk->device, &qi, nullptr, &f.query_pool) != VK_SUCCESS) {
                f.query_pool = VK_NULL_HANDLE; // this frame has no zones
            }
        }
    }
    return true;
}

// After a failed submit the frame's fence is unsignalled and its image semaphore signalled with nobody to
// wait for it. An empty batch that waits on the semaphore and signals the fence puts both back as they
// were; when even that is refused, both are made anew.
static void _frame_sync_reset(vk_context_t *vk, vk_frame_t &f) {
    // The empty batch has no commands; it exists for its side effects, which are using up the
    // semaphore's signal and signalling the fence.
    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = f.image_acquired;
    wait.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    VkResult r = _fault(VK_TEST_STEP_RECOVERY_SUBMIT) ? VK_ERROR_OUT_OF_DEVICE_MEMORY
                                                      : vkQueueSubmit2(vk->queue, 1, &si, f.fence);
    if (r == VK_SUCCESS) {
        return;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        vk->device_lost = 1;
    }
    // The exclusive or swaps the two frame numbers: 0 gives 1, and 1 gives 0. vk_frame_end has not
    // switched frames yet when it calls this, so the result is the frame submitted before this
    // one.
    vk_frame_t &other = vk->frames[vk->frame_index ^ 1u];
    if (other.fence) {
        _fence_wait(vk, other.fence, "the other frame before re-creating a fence");
    }
    vkDestroyFence(vk->device, f.fence, nullptr);
    vkDestroySemaphore(vk->device, f.image_acquired, nullptr);
    // Nulled before the attempt, so that if it fails vk_device_wait_idle and vk_context_destroy
    // skip these handles instead of using destroyed ones.
    f.fence = VK_NULL_HANDLE;
    f.image_acquired = VK_NULL_HANDLE;
    if (!_frame_sync_create(vk, f)) {
        logger_log(LOG_ERROR, TAG, "Failed to re-create the frame's fence; treating the device as lost");
        // Without a working fence the frame could not be waited for again, and the flag makes
        // vk_frame_begin refuse from here on.
        vk->device_lost = 1;
    }
}

// Reads the frame's timestamps in one call (each with its availability word: a zone counts only when both of its
// stamps landed), then smooths every zone's time; a zone not drawn this frame pulls its figure towards 0.
static void _zones_collect(vk_context_t *vk, vk_frame_t &f) {
    // Must run after the wait on the frame's fence, when the queries of its last submit are final.
    // As two frames alternate, the figures describe the picture drawn two frames ago. If no zone
    // was begun, the smoothed times stay as they are.
    if (!f.query_pool || f.zones_begun == 0) {
        return;
    }
    // For each query the first word is the time and the second is non-zero when the time was
    // written.
    uint64_t stamps[2 * VK_GPU_ZONE_COUNT][2] = {};
    const VkResult r =
        vkGetQueryPoolResults(vk->device, f.query_pool, 0, 2 * VK_GPU_ZONE_COUNT, sizeof(stamps), stamps,
                              sizeof(stamps[0]), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WITH_AVAILABILITY_BIT);
    // VK_NOT_READY is normal here: it comes whenever some zone was not drawn, and the availability
    // words sort out which stamps count. Other errors make every zone read as 0.
    const bool read = r == VK_SUCCESS || r == VK_NOT_READY;
    for (uint32_t z = 0; z < VK_GPU_ZONE_COUNT; ++z) {
        float ms = 0.0f;
        const uint32_t bit = 1u << z;
        const uint64_t *begin = stamps[2 * z];
        const uint64_t *end = stamps[2 * z + 1];
        if (read && (f.zones_begun & bit) && (f.zones_ended & bit) && begin[1] != 0 && end[1] != 0) {
            // Masking the difference keeps it right when the counter wraps between the stamps.
            // With 8 valid bits, begin 250 and end 4, (4 - 250) & 255 gives 10 ticks.
            const uint64_t ticks = (end[0] - begin[0]) & vk->timestamp_mask;
            // The period is in nanoseconds per tick, hence the division by a million: 2,000,000
            // ticks at 1 ns are 2 ms.
            ms = static_cast<float>(static_cast<double>(ticks) * vk->timestamp_period / 1000000.0);
        }
        // Moves a tenth of the way to the new value: from 2.0 ms, a frame that took 3.0 ms gives
        // 2.1 ms.
        vk->zone_ms[z] += (ms - vk->zone_ms[z]) * 0.1f;
    }
    // Cleared for the frame about to be recorded, since vk_gpu_zone_begin ignores a zone whose bit
    // is still set.
    f.zones_begun = 0;
    f.zones_ended = 0;
}

// On true the command buffer is recording and the frame's fence is reset, so the caller has to go
// on to vk_frame_end, whose submit signals the fence again. On false nothing was recorded and
// neither output should be used.
bool vk_frame_begin(vk_context_t *vk, VkCommandBuffer *command_buffer, uint32_t *image_index) {
    if (!vk || !vk->device || !vk->swapchain || vk->image_count == 0) {
        return false;
    }
    if (vk->device_lost) {
        // Throttled because every attempt to draw comes through here once the device is lost.
        static logger_throttle_t throttle{};
        logger_log_throttled(&throttle, 5000, LOG_ERROR, TAG, "The GPU device is lost; no frame can be drawn");
        return false;
    }
    vk_frame_t &f = vk->frames[vk->frame_index];
    // Once this returns true the GPU has finished the frame's last submit, so its command pool,
    // query pool and acquire semaphore may be reused.
    if (!_fence_wait(vk, f.fence, "the previous use of a frame")) {
        return false;
    }
    _zones_collect(vk, f);
    // The call may return before the image is really free. The semaphore is signalled when it is,
    // and the submit in vk_frame_end waits for that.
    VkResult r = vkAcquireNextImageKHR(vk->device, vk->swapchain, VK_WAIT_TIMEOUT_NS, f.image_acquired, VK_NULL_HANDLE,
                                       image_index);
    // An ordinary event after a resize, so it is not logged. No image was acquired, and the
    // swapchain has to be rebuilt before the next try can succeed.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        return false;
    }
    // A suboptimal result still hands over an image and signals the semaphore, so the frame must
    // go on and use both.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
        if (r == VK_ERROR_DEVICE_LOST) {
            vk->device_lost = 1;
        }
        logger_log(LOG_ERROR, TAG, "Failed to acquire a swapchain image (VkResult %d)", r);
        return false;
    }
    // Only now: a failed acquire leaves the fence signalled for the next try.
    vkResetFences(vk->device, 1, &f.fence);
    // Recycles the command buffer allocated from this pool, which is allowed only because the
    // fence showed that the GPU is done with it.
    vkResetCommandPool(vk->device, f.command_pool, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(f.command_buffer, &bi);
    if (f.query_pool) {
        // Queries have to be reset before they are written again, and Vulkan forbids the reset
        // inside a rendering, so it is recorded first.
        vkCmdResetQueryPool(f.command_buffer, f.query_pool, 0, QUERIES_PER_FRAME);
    }
    *command_buffer = f.command_buffer;
    return true;
}

static void _image_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
                           VkImageLayout to, VkPipelineStageFlags2 src_stage, VkAccessFlags2 src_access,
                           VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkImageMemoryBarrier2 b{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    b.srcStageMask = src_stage;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst_stage;
    b.dstAccessMask = dst_access;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
}

// Depth may be tested and written before or after the fragment shader, depending on the pipeline,
// so barriers have to name both stages.
static const VkPipelineStageFlags2 DEPTH_STAGES =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;

// With clear set this starts the picture, and without it continues one after a pause. Colour is
// stored and loaded again across a pause, but depth is neither stored nor loaded, so draws after
// vk_render_resume cannot rely on depth written before it.
static void _rendering_begin(vk_context_t *vk, VkCommandBuffer cb, uint32_t image_index, bool clear) {
    VkRenderingAttachmentInfo color{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    color.imageView = vk->image_views[image_index];
    color.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    color.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_LOAD;
    color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    color.clearValue.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderingAttachmentInfo depth{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    depth.imageView = vk->depth_view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth.loadOp = clear ? VK_ATTACHMENT_LOAD_OP_CLEAR : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo ri{VK_STRUCTURE_TYPE_RENDERING_INFO};
    ri.renderArea = {{0, 0}, {vk->width, vk->height}};
    ri.layerCount = 1;
    ri.colorAttachmentCount = 1;
    ri.pColorAttachments = &color;
    ri.pDepthAttachment = &depth;
    vkCmdBeginRendering(cb, &ri);
}

// Opens the frame's first rendering. Both barriers start from UNDEFINED, which drops the old
// contents; that costs nothing because both attachments are cleared.
void vk_render_begin(vk_context_t *vk, VkCommandBuffer cb, uint32_t image_index) {
    // The layout change waits at the stage where the frame's submit waits for the acquired image, so it
    // cannot run before the presentation engine has let the image go.
    _image_barrier(cb, vk->images[image_index], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, 0,
                   VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    // The depth image is shared by both frames in flight: wait for the other frame's depth tests.
    _image_barrier(cb, vk->depth_image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                   VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, DEPTH_STAGES,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, DEPTH_STAGES,
                   VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT);
    _rendering_begin(vk, cb, image_index, true);
}

// Needs an open rendering, so a paused one has to be resumed first.
void vk_render_end(vk_context_t *vk, VkCommandBuffer cb, uint32_t image_index) {
    vkCmdEndRendering(cb);
    // No access is named on the destination side, because the semaphore signalled by the submit
    // makes the finished image visible to the present.
    _image_barrier(cb, vk->images[image_index], VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT, 0);
}

// Ends the rendering so that commands forbidden inside one, such as the copy in vk_capture_record,
// can be recorded. No layout is changed, so the images are still in their attachment layouts when
// vk_render_resume continues.
void vk_render_pause(VkCommandBuffer cb) {
    vkCmdEndRendering(cb);
}

void vk_render_resume(vk_context_t *vk, VkCommandBuffer cb, uint32_t image_index) {
    // The layouts stay the same across a pause, so a plain memory barrier is enough. It orders the
    // earlier attachment writes before the load, blending and depth tests of the resumed
    // rendering.
    VkMemoryBarrier2 b{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    b.srcStageMask = VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    b.srcAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    b.dstStageMask = DEPTH_STAGES | VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    b.dstAccessMask = VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT |
                      VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &dep);
    _rendering_begin(vk, cb, image_index, false);
}

// False covers a failed submit, a failed present and a swapchain that no longer fits the surface.
// The last case is not logged, since rebuilding the swapchain settles it.
bool vk_frame_end(vk_context_t *vk, uint32_t image_index) {
    vk_frame_t &f = vk->frames[vk->frame_index];
    vkEndCommandBuffer(f.command_buffer);

    VkSemaphoreSubmitInfo wait{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wait.semaphore = f.image_acquired;
    // Stages before colour output may start while the image is still being shown. The first
    // barrier in vk_render_begin has to name the same stage, or the layout change would not be
    // held back by this wait.
    wait.stageMask = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
    VkSemaphoreSubmitInfo signal{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    signal.semaphore = vk->render_finished[image_index];
    // Covers all commands so that the signal also comes after the layout change to the present
    // layout at the end of the buffer.
    signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = f.command_buffer;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.waitSemaphoreInfoCount = 1;
    si.pWaitSemaphoreInfos = &wait;
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    si.signalSemaphoreInfoCount = 1;
    si.pSignalSemaphoreInfos = &signal;
    VkResult r =
        _fault(VK_TEST_STEP_SUBMIT) ? VK_ERROR_OUT_OF_DEVICE_MEMORY : vkQueueSubmit2(vk->queue, 1, &si, f.fence);
    if (r != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to submit the frame (VkResult %d)", r);
        if (r == VK_ERROR_DEVICE_LOST) {
            vk->device_lost = 1;
        }
        // frame_index is not switched on this path, so the next vk_frame_begin waits on this same
        // frame and needs its fence to be signalled again.
        _frame_sync_reset(vk, f);
        return false;
    }
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    pi.pWaitSemaphores = &vk->render_finished[image_index];
    pi.swapchainCount = 1;
    pi.pSwapchains = &vk->swapchain;
    pi.pImageIndices = &image_index;
    r = vkQueuePresentKHR(vk->queue, &pi);
    // Switched whatever the present returned: the submit went through, so this frame is in flight
    // and the other one is next.
    vk->frame_index ^= 1u;
    if (r == VK_SUCCESS) {
        return true;
    }
    if (r == VK_ERROR_OUT_OF_DATE_KHR || r == VK_SUBOPTIMAL_KHR) {
        return false;
    }
    if (r == VK_ERROR_DEVICE_LOST) {
        vk->device_lost = 1;
    }
    logger_log(LOG_ERROR, TAG, "Failed to present the frame (VkResult %d)", r);
    return false;
}

// ---- capture

bool vk_capture_record(vk_context_t *vk, VkCommandBuffer cb, uint32_t image_index, vk_capture_t *capture) {
    // Has to be recorded between vk_render_pause and vk_render_resume, because copies are not
    // allowed inside a rendering and the image must be in its attachment layout. Clearing the
    // record first means that after a failure its buffer is null, and vk_capture_rgb_alloc then
    // returns null.
    memset(capture, 0, sizeof(*capture));
    if (!vk || !vk->can_capture) {
        return false;
    }
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    // Widened before multiplying, so a large picture cannot overflow 32 bits. A picture of 1920 by
    // 1080 takes 8,294,400 bytes.
    bi.size = static_cast<VkDeviceSize>(vk->width) * vk->height * 4;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (gpu_buffer_create(vk->allocator, &bi, GPU_MEMORY_READBACK, 0, nullptr, &capture->buffer,
                          &capture->allocation) != VK_SUCCESS) {
        return false;
    }
    capture->mapped = gpu_allocation_mapped(capture->allocation);
    // This is the fence of the frame being recorded, so reading back can succeed only after
    // vk_frame_end has submitted that frame.
    capture->fence = vk->frames[vk->frame_index].fence;
    capture->width = vk->width;
    capture->height = vk->height;
    capture->bgr = vk->swapchain_format == VK_FORMAT_B8G8R8A8_UNORM ? 1 : 0;

    VkImage image = vk->images[image_index];
    _image_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {vk->width, vk->height, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, capture->buffer, 1, &region);
    // Waiting for a fence does not by itself make device writes visible to the CPU; this barrier
    // to the host stage does.
    VkMemoryBarrier2 host{VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    host.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    host.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    host.dstStageMask = VK_PIPELINE_STAGE_2_HOST_BIT;
    host.dstAccessMask = VK_ACCESS_2_HOST_READ_BIT;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &host;
    vkCmdPipelineBarrier2(cb, &dep);
    // Puts the image back in the layout it came in, which vk_render_resume loads from and
    // vk_render_end names as its old layout.
    _image_barrier(cb, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                   VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    return true;
}

// Uses the capture up: past the wait the buffer is freed whether or not pixels come back, and a
// second call finds a null buffer and returns null. The returned block comes from mem_alloc and
// belongs to the caller.
uint8_t *vk_capture_rgb_alloc(vk_context_t *vk, vk_capture_t *capture) {
    if (!vk || !capture || !capture->buffer) {
        return nullptr;
    }
    if (!_fence_wait(vk, capture->fence, "a screen read-back")) {
        // The copy may still be running: the buffer cannot be freed safely, so it is left to the device.
        logger_log(LOG_ERROR, TAG, "Leaving the read-back buffer of an unfinished capture");
        memset(capture, 0, sizeof(*capture));
        return nullptr;
    }
    uint8_t *rgb = nullptr;
    if (capture->mapped) {
        // On memory that is not coherent the CPU could otherwise read stale cached bytes instead
        // of what the GPU wrote.
        gpu_allocation_invalidate(vk->allocator, capture->allocation, 0, VK_WHOLE_SIZE);
        uint64_t pixels = static_cast<uint64_t>(capture->width) * capture->height;
        rgb = static_cast<uint8_t *>(mem_alloc(pixels * 3));
        if (rgb) {
            const uint8_t *src = static_cast<const uint8_t *>(capture->mapped);
            // These are byte offsets of red and blue in a 4-byte pixel. Bytes 10, 20, 30, 255 from
            // a BGRA image give r = 2 and b = 0, so 30, 20, 10 is written and the alpha is
            // dropped.
            uint32_t r = capture->bgr ? 2 : 0, b = capture->bgr ? 0 : 2;
            for (uint64_t i = 0; i < pixels; ++i) {
                rgb[i * 3 + 0] = src[i * 4 + r];
                rgb[i * 3 + 1] = src[i * 4 + 1];
                rgb[i * 3 + 2] = src[i * 4 + b];
            }
        }
    }
    gpu_buffer_destroy(vk->allocator, capture->buffer, capture->allocation);
    capture->buffer = VK_NULL_HANDLE;
    capture->allocation = nullptr;
    capture->mapped = nullptr;
    return rgb;
}

// ---- uploads

VkCommandBuffer vk_upload_begin(vk_context_t *vk) {
    // A command buffer from here has to be given to vk_upload_end, which submits it and frees it.
    // Null means that there is nothing to record into.
    if (!vk || !vk->upload_pool || vk->device_lost) {
        return VK_NULL_HANDLE;
    }
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = vk->upload_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (vkAllocateCommandBuffers(vk->device, &ai, &cb) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
    }
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (vkBeginCommandBuffer(cb, &bi) != VK_SUCCESS) {
        vkFreeCommandBuffers(vk->device, vk->upload_pool, 1, &cb);
        return VK_NULL_HANDLE;
    }
    return cb;
}

// How many fence time-outs of an upload pass quietly before the log says it is still running (a minute).
constexpr uint32_t _UPLOAD_QUIET_ROUNDS = 12;

// Returns true only once the GPU has finished the commands.
bool vk_upload_end(vk_context_t *vk, VkCommandBuffer cb) {
    if (!vk || !cb) {
        return false;
    }
    vkEndCommandBuffer(cb);
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = cb;
    VkSubmitInfo2 si{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    si.commandBufferInfoCount = 1;
    si.pCommandBufferInfos = &cbi;
    // The fence is signalled between uploads, from its creation or from the last one that ended,
    // and Vulkan allows a reset only while no pending submit uses it. Waiting below until the
    // upload ends keeps that so.
    vkResetFences(vk->device, 1, &vk->upload_fence);
    VkResult r = vkQueueSubmit2(vk->queue, 1, &si, vk->upload_fence);
    if (r == VK_ERROR_DEVICE_LOST) {
        vk->device_lost = 1;
    }
    if (r == VK_SUCCESS) {
        // Callers free what an upload reads (staging buffers, views, pipelines) as soon as this returns, so the
        // upload is waited for until it ends or the device is lost: giving up on one that is only late would
        // free objects the device still reads (a software rasteriser on a busy machine can take minutes over a
        // large one, and crashed in its own thread when they went). After a minute the log says it still runs,
        // then once a minute more.
        bool done = false;
        for (uint32_t round = 0; !done && !vk->device_lost; ++round) {
            done = _fence_wait(vk, vk->upload_fence, "an upload", true);
            // Rounds count from 0, so the message comes with the twelfth time-out. With a time-out
            // of 5 s that is round 11, and (11 + 1) * 5 gives the 60 s in the text.
            if (!done && !vk->device_lost && (round + 1) % _UPLOAD_QUIET_ROUNDS == 0) {
                logger_log(LOG_WARN, TAG, "An upload has run for %u s; waiting for it to end",
                           static_cast<unsigned>((round + 1) * (VK_WAIT_TIMEOUT_NS / 1000000000ull)));
            }
        }
        if (!done) {
            return false; // the device is lost: the command buffer stays with its pool
        }
    }
    // Reached when the upload has ended or was never accepted, so the GPU is not using the command
    // buffer in either case.
    vkFreeCommandBuffers(vk->device, vk->upload_pool, 1, &cb);
    if (r != VK_SUCCESS) {
        // The fence was reset and nothing will signal it: make it signalled again for the next wait.
        vkDestroyFence(vk->device, vk->upload_fence, nullptr);
        VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
        fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
        if (vkCreateFence(vk->device, &fi, nullptr, &vk->upload_fence) != VK_SUCCESS) {
            vk->upload_fence = VK_NULL_HANDLE;
            // No upload could be waited for without the fence, so the flag makes vk_upload_begin
            // refuse new ones.
            vk->device_lost = 1;
        }
    }
    return r == VK_SUCCESS;
}

// ---- zones

void vk_gpu_zone_begin(vk_context_t *vk, VkCommandBuffer cb, uint32_t zone) {
    if (!vk || zone >= VK_GPU_ZONE_COUNT) {
        return;
    }
    vk_frame_t &f = vk->frames[vk->frame_index];
    // A zone counts once per frame: a query may be written only once after each reset, so a second
    // begin is ignored.
    if (!f.query_pool || (f.zones_begun & (1u << zone))) {
        return;
    }
    // The stamp is taken when all earlier commands have finished, so a zone's time runs from the
    // end of the work before it to the end of its own.
    vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, f.query_pool, 2 * zone);
    f.zones_begun |= 1u << zone;
}

void vk_gpu_zone_end(vk_context_t *vk, VkCommandBuffer cb, uint32_t zone) {
    if (!vk || zone >= VK_GPU_ZONE_COUNT) {
        return;
    }
    vk_frame_t &f = vk->frames[vk->frame_index];
    uint32_t bit = 1u << zone;
    // An end without a begin, or a second end, is ignored. A zone begun but never ended keeps its
    // ended bit clear, and _zones_collect counts it as 0.
    if (!f.query_pool || !(f.zones_begun & bit) || (f.zones_ended & bit)) {
        return;
    }
    vkCmdWriteTimestamp2(cb, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT, f.query_pool, 2 * zone + 1);
    f.zones_ended |= bit;
}

bool vk_gpu_zones_get(vk_context_t *vk, float out[VK_GPU_ZONE_COUNT]) {
    // On false the output is left unwritten. Otherwise it gets the smoothed milliseconds as of the
    // last vk_frame_begin that reached its collecting step.
    if (!vk || vk->timestamp_mask == 0 || !vk->frames[0].query_pool) {
        return false;
    }
    memcpy(out, vk->zone_ms, sizeof(vk->zone_ms));
    return true;
}

// The array stays the property of the context and is freed by vk_context_destroy, so callers must
// neither free it nor keep it longer.
vk_gpu_info_t *vk_gpus_get(vk_context_t *vk, uint32_t *count) {
    if (!vk) {
        if (count) {
            *count = 0;
        }
        return nullptr;
    }
    if (count) {
        *count = vk->gpu_count;
    }
    return vk->gpus;
}

// ---- create and destroy

vk_context_t *vk_context_create(game_window_t *window) {
    // volk finds the Vulkan loader at run time, and no Vulkan function can be called before this
    // succeeds.
    if (volkInitialize() != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to load the Vulkan loader");
        return nullptr;
    }
    // This checks the loader only. A GPU's driver can offer a lower version, which is why
    // _gpu_select checks each device again.
    uint32_t loader = volkGetInstanceVersion();
    if (loader < VK_API_VERSION_1_3) {
        logger_log(LOG_ERROR, TAG, "Vulkan 1.3 is required but the loader only offers %u.%u",
                   VK_API_VERSION_MAJOR(loader), VK_API_VERSION_MINOR(loader));
        return nullptr;
    }
    // The zeroed record is what allows vk_context_destroy to be called from each failure below: a
    // handle not made yet is null and gets skipped.
    auto *vk = static_cast<vk_context_t *>(mem_calloc(1, sizeof(vk_context_t)));
    if (!vk) {
        return nullptr;
    }
    vk->depth_format = VK_FORMAT_D32_SFLOAT;
    if (!_instance_create(vk, window)) {
        vk_context_destroy(vk);
        return nullptr;
    }
    char error[256] = "";
    if (!window_vulkan_surface_create(window, vk->instance, &vk->surface, error, sizeof(error))) {
        logger_log(LOG_ERROR, TAG, "Failed to create the Vulkan surface: %s", error);
        vk->surface = VK_NULL_HANDLE;
        vk_context_destroy(vk);
        return nullptr;
    }
    if (!_gpu_select(vk)) {
        vk_context_destroy(vk);
        return nullptr;
    }
    _heaps_log(vk);
    _features_read(vk);
    if (!_device_create(vk)) {
        vk_context_destroy(vk);
        return nullptr;
    }
    gpu_allocator_desc_t desc{vk->instance, vk->gpu, vk->device, vk->memory_budget};
    vk->allocator = gpu_allocator_create(&desc);
    if (!vk->allocator) {
        logger_log(LOG_ERROR, TAG, "Failed to create the VMA allocator");
        vk_context_destroy(vk);
        return nullptr;
    }
    _staging_pool_create(vk);
    VkCommandPoolCreateInfo pi{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // Tells the driver that buffers from this pool are short-lived, as each serves one upload.
    pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
    pi.queueFamilyIndex = vk->queue_family;
    VkFenceCreateInfo fi{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    if (vkCreateCommandPool(vk->device, &pi, nullptr, &vk->upload_pool) != VK_SUCCESS ||
        vkCreateFence(vk->device, &fi, nullptr, &vk->upload_fence) != VK_SUCCESS) {
        logger_log(LOG_ERROR, TAG, "Failed to create the upload command pool");
        vk_context_destroy(vk);
        return nullptr;
    }
    int32_t pw = 0, ph = 0;
    window_pixel_size_query(window, &pw, &ph);
    // Negative sizes become 0 before the casts below, where -1 would turn into 4294967295.
    if (pw < 0) {
        pw = 0;
    }
    if (ph < 0) {
        ph = 0;
    }
    // A surface with a zero size at this moment fails the whole creation, because _swapchain_build
    // refuses it.
    if (!_swapchain_build(vk, static_cast<uint32_t>(pw), static_cast<uint32_t>(ph)) || !_frames_create(vk)) {
        logger_log(LOG_ERROR, TAG, "Failed to create the swapchain resources");
        vk_context_destroy(vk);
        return nullptr;
    }
    logger_log(LOG_INFO, TAG, "Vulkan context created (%ux%u, %u swapchain images)", vk->width, vk->height,
               vk->image_count);
    return vk;
}

// Undoes vk_context_create from whatever stage it reached, with children going before what they
// were made from. Textures and other objects made with this context must be destroyed earlier,
// since they need its device and allocator.
void vk_context_destroy(vk_context_t *vk) {
    if (!vk) {
        return;
    }
    if (vk->device) {
        vk_device_wait_idle(vk);
        for (vk_frame_t &f : vk->frames) {
            if (f.query_pool) {
                vkDestroyQueryPool(vk->device, f.query_pool, nullptr);
            }
            if (f.image_acquired) {
                vkDestroySemaphore(vk->device, f.image_acquired, nullptr);
            }
            if (f.fence) {
                vkDestroyFence(vk->device, f.fence, nullptr);
            }
            if (f.command_pool) {
                // The frame's command buffer is freed along with its pool.
                vkDestroyCommandPool(vk->device, f.command_pool, nullptr);
            }
        }
        _swapchain_images_destroy(vk);
        if (vk->swapchain) {
            vkDestroySwapchainKHR(vk->device, vk->swapchain, nullptr);
        }
        if (vk->upload_fence) {
            vkDestroyFence(vk->device, vk->upload_fence, nullptr);
        }
        if (vk->upload_pool) {
            vkDestroyCommandPool(vk->device, vk->upload_pool, nullptr);
        }
        // The pool came from the allocator, and the allocator frees device memory, so the order is
        // pool, allocator, device.
        gpu_pool_destroy(vk->allocator, vk->staging_pool);
        gpu_allocator_destroy(vk->allocator);
        vkDestroyDevice(vk->device, nullptr);
    }
    if (vk->surface) {
        vkDestroySurfaceKHR(vk->instance, vk->surface, nullptr);
    }
    if (vk->messenger) {
        // Kept until after the device and the surface are gone, so that validation messages about
        // their teardown are still logged.
        vkDestroyDebugUtilsMessengerEXT(vk->instance, vk->messenger, nullptr);
    }
    if (vk->instance) {
        vkDestroyInstance(vk->instance, nullptr);
    }
    mem_free(vk->gpus);
    mem_free(vk);
}
