// The Vulkan context: the client's one connection to the GPU.
//
// It holds the instance, the window's surface, the chosen GPU, the device and its one queue (graphics,
// transfer and present), the GPU memory allocator with a staging pool of 128 MiB blocks, a command pool
// for synchronous uploads, the swapchain with a depth image, two frames in flight and GPU timestamp zones.
// graphics_init creates it right after the window; the renderer and the UI read its fields directly
// (device, allocator, queue, swapchain format and extent, depth format, frame index, sample-count mask,
// feature bytes). Vulkan 1.3 with dynamic rendering and synchronization2 is required; function pointers
// come from volk.
//
// A frame: vk_frame_begin (waits for the frame's previous use, acquires an image, begins the command
// buffer) → vk_render_begin (the swapchain pass, colour and depth) → ... → vk_render_end → vk_frame_end
// (submits and presents). Any frame function that returns false asks the caller to rebuild the swapchain
// (vk_swapchain_recreate) and try again next frame; no Vulkan error aborts the program.
//
// Waits: every wait on the GPU has a time-out (VK_WAIT_TIMEOUT_NS). A frame's wait that times out logs the
// device state and gives up on that frame instead of hanging. An upload is waited for, time-out after time-out,
// until it ends or the device is lost, since its callers free what it reads as soon as it returns. After a submit that
// fails, the frame's fence and image semaphore are put back as they were before the frame began (by an empty batch, or
// made anew), so the next frame does not wait on a fence that nothing will signal. A lost device is remembered
// (device_lost): frames are then refused, and the window stays responsive.
//
// Validation: with the environment variable HOLMGAR_VULKAN_VALIDATION=1 and the Khronos validation layer
// installed, the instance enables the layer and routes its warnings and errors into the log ("Vulkan
// validation: ..."), counted by vk_validation_message_count.
//
// Threads: main thread only, uploads included (vk_upload_end waits for the queue). Log tag "Graphics".
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct game_window_t;
struct gpu_allocator_t;
struct gpu_pool_t;
struct gpu_allocation_t;

constexpr uint32_t VK_FRAMES_IN_FLIGHT = 2;
constexpr uint32_t VK_GPU_ZONE_COUNT = 7; // 0 frame, 1 shadow, 2 scene, 3 clouds, 4 volumetric, 5 bloom, 6 final
constexpr uint64_t VK_WAIT_TIMEOUT_NS = 5000000000ull;
constexpr VkDeviceSize VK_STAGING_BLOCK_SIZE = 128ull << 20;

enum vk_gpu_zone_t : uint32_t {
    VK_ZONE_FRAME = 0,
    VK_ZONE_SHADOW = 1,
    VK_ZONE_SCENE = 2,
    VK_ZONE_CLOUDS = 3,
    VK_ZONE_VOLUMETRIC = 4,
    VK_ZONE_BLOOM = 5,
    VK_ZONE_FINAL = 6,
};

// One enumerated physical device.
struct vk_gpu_info_t {
    char name[256];
    uint32_t vendor_id;
    uint32_t device_id;
    uint32_t api_version; // packed Vulkan version
    uint32_t type;        // VkPhysicalDeviceType
    VkPhysicalDevice handle;
};

struct vk_frame_t {
    VkCommandPool command_pool;
    VkCommandBuffer command_buffer;
    VkFence fence; // created signalled
    VkSemaphore image_acquired;
    VkQueryPool query_pool; // 14 timestamps; null without timestamps
    uint32_t zones_begun;   // bit per zone
    uint32_t zones_ended;
};

struct vk_context_t {
    VkInstance instance;
    VkSurfaceKHR surface;
    VkPhysicalDevice gpu;
    VkDevice device;
    uint32_t queue_family;
    VkQueue queue;
    uint8_t wireframe_supported;  // fillModeNonSolid
    uint8_t anisotropy_supported; // samplerAnisotropy
    float max_anisotropy;         // maxSamplerAnisotropy when supported, else 1
    uint32_t sample_count_mask;   // framebuffer colour AND depth sample counts
    gpu_allocator_t *allocator;
    gpu_pool_t *staging_pool; // null when it could not be made
    VkCommandPool upload_pool;
    VkSwapchainKHR swapchain;
    VkFormat swapchain_format;
    VkColorSpaceKHR color_space;
    uint8_t can_capture; // swapchain images carry transfer-source usage
    uint32_t width;      // swapchain extent in pixels
    uint32_t height;
    uint32_t image_count;
    VkImage *images;
    VkImageView *image_views;
    VkSemaphore *render_finished; // one per image
    VkImage depth_image;
    VkImageView depth_view;
    gpu_allocation_t *depth_allocation;
    VkFormat depth_format; // always VK_FORMAT_D32_SFLOAT
    vk_frame_t frames[VK_FRAMES_IN_FLIGHT];
    uint32_t frame_index;             // 0 or 1
    float timestamp_period;           // nanoseconds per tick
    uint64_t timestamp_mask;          // 0: no timestamps
    float zone_ms[VK_GPU_ZONE_COUNT]; // smoothed GPU milliseconds per zone
    vk_gpu_info_t *gpus;
    uint32_t gpu_count;
    vk_gpu_info_t *chosen_gpu;        // points into gpus
    uint64_t vram_bytes;              // device-local heaps
    uint64_t vram_host_visible_bytes; // of those, heaps with a host-visible memory type
    // Beyond the shared fields: what the context needs for itself.
    uint8_t device_lost;   // the device reported loss; frames are refused
    uint8_t memory_budget; // VK_EXT_memory_budget enabled
    VkFence upload_fence;
    VkDebugUtilsMessengerEXT messenger; // validation messages, when enabled
};

// A screen read-back in flight.
struct vk_capture_t {
    VkBuffer buffer;
    gpu_allocation_t *allocation;
    void *mapped;
    VkFence fence; // of the frame that copies into the buffer
    uint32_t width;
    uint32_t height;
    uint8_t bgr; // the swapchain is VK_FORMAT_B8G8R8A8_UNORM
};

// Makes the context for the window; null on any failure (logged, everything made is destroyed).
vk_context_t *vk_context_create(game_window_t *window);
// Null allowed.
void vk_context_destroy(vk_context_t *vk);

// Waits (with the time-out) until the GPU has finished all submitted work; false when it did not finish
// in time or the device is lost (logged with the device state).
bool vk_device_wait_idle(vk_context_t *vk);

// Rebuilds the swapchain for the size; false keeps the previous one (a 0 extent: a minimised window).
bool vk_swapchain_recreate(vk_context_t *vk, uint32_t width, uint32_t height);

bool vk_frame_begin(vk_context_t *vk, VkCommandBuffer *command_buffer, uint32_t *image_index);
void vk_render_begin(vk_context_t *vk, VkCommandBuffer command_buffer, uint32_t image_index);
void vk_render_end(vk_context_t *vk, VkCommandBuffer command_buffer, uint32_t image_index);
// Ends the swapchain pass for commands that cannot run inside it; resume begins it again on the same
// image with its colour kept and the depth discarded.
void vk_render_pause(VkCommandBuffer command_buffer);
void vk_render_resume(vk_context_t *vk, VkCommandBuffer command_buffer, uint32_t image_index);
bool vk_frame_end(vk_context_t *vk, uint32_t image_index);

// Records a copy of the swapchain image into a new host buffer (rendering must be paused around it);
// false when the swapchain cannot be read back or the buffer cannot be made.
bool vk_capture_record(vk_context_t *vk, VkCommandBuffer command_buffer, uint32_t image_index, vk_capture_t *capture);
// Waits for the capture's frame and returns its pixels as tightly packed RGB rows (3 bytes a pixel, top row
// first) in a heap block the caller frees with mem_free; null on failure. Frees the capture's buffer.
uint8_t *vk_capture_rgb_alloc(vk_context_t *vk, vk_capture_t *capture);

// One synchronous upload: a command buffer to record into, then submitted and waited for.
VkCommandBuffer vk_upload_begin(vk_context_t *vk);
bool vk_upload_end(vk_context_t *vk, VkCommandBuffer command_buffer);

// GPU timing zones: each zone is measured at most once per frame (later begins and ends are ignored).
void vk_gpu_zone_begin(vk_context_t *vk, VkCommandBuffer command_buffer, uint32_t zone);
void vk_gpu_zone_end(vk_context_t *vk, VkCommandBuffer command_buffer, uint32_t zone);
// Copies the 7 smoothed zone times; false without timestamps.
bool vk_gpu_zones_get(vk_context_t *vk, float out[VK_GPU_ZONE_COUNT]);

// The enumerated GPUs (count 0 and null for a null context).
vk_gpu_info_t *vk_gpus_get(vk_context_t *vk, uint32_t *count);
// "integrated" (1), "discrete" (2), "virtual" (3), "cpu" (4), else "other".
const char *vk_gpu_type_name(uint32_t type);

// Validation messages logged since the process started (0 unless validation is enabled).
uint64_t vk_validation_message_count(void);

// ---- choices made while creating the context and the swapchain (pure functions)

// What a physical device offers, as the suitability check reads it.
struct vk_gpu_caps_t {
    uint32_t api_version;
    uint8_t synchronization2;
    uint8_t dynamic_rendering;
    uint8_t has_swapchain_extension;
    uint8_t present_family_found; // a graphics queue family that can present to the surface
};
bool vk_gpu_suitable(const vk_gpu_caps_t *caps);
// Score of a suitable device: discrete 1000, integrated 100, any other type 10.
int32_t vk_gpu_score(uint32_t type);
// Index of the chosen device among the suitable ones (suitable[i] != 0): the highest score, the first among
// equals; UINT32_MAX when none is suitable.
uint32_t vk_gpu_choose(const vk_gpu_info_t *gpus, const uint8_t *suitable, uint32_t count);
// Vsync: FIFO. Otherwise immediate when listed, else mailbox, else FIFO.
VkPresentModeKHR vk_present_mode_choose(bool vsync, const VkPresentModeKHR *modes, uint32_t count);
// The swapchain extent for a request; false for a 0 width or height.
bool vk_swapchain_extent_choose(const VkSurfaceCapabilitiesKHR *caps, uint32_t width, uint32_t height, VkExtent2D *out);
// B8G8R8A8 or R8G8B8A8 UNORM with the sRGB non-linear colour space, else the first listed.
VkSurfaceFormatKHR vk_surface_format_choose(const VkSurfaceFormatKHR *formats, uint32_t count);
// Mask of valid timestamp bits (0 for 0 bits or a period of 0 or less).
uint64_t vk_timestamp_mask(uint32_t valid_bits, float period);

// ---- test support

// Steps at which a test can make the context fail as though the driver had refused.
enum vk_test_step_t : uint32_t {
    VK_TEST_STEP_SUBMIT = 1,          // vkQueueSubmit2 of a frame
    VK_TEST_STEP_FENCE_WAIT = 2,      // a wait for a fence times out
    VK_TEST_STEP_RECOVERY_SUBMIT = 3, // the empty batch that restores a frame after a failed submit
};
typedef bool (*vk_test_fault_fn)(uint32_t step, void *user);
// For tests only: installs the fault function; null removes it.
void vk_test_fault_set(vk_test_fault_fn fn, void *user);
