// Block and item previews: each block, item and shaped block rendered once, off-screen, into its own 128 x 128
// image with the world's block pipelines, texture array and vertex format, registered as an ImGui texture and
// cached until the tint palette changes, the model counts change or the session ends.
//
// Rendering is lazy and rate-limited: a lookup of an icon that is not ready renders it when the budget allows
// (R_PREVIEW_BUDGET icons per R_PREVIEW_WINDOW_MS), else returns null and the UI asks again next frame. An icon
// whose model has no geometry or whose rendering fails stays failed (null) until the next reset; a failure is
// logged once per icon. Each cache indexes at most R_PREVIEW_KEYS_MAX distinct keys, with slots allocated only
// for the keys asked for, so a server's registry size sizes nothing.
//
// Main thread only; a render waits for its one-time command buffer, so an icon is ready when the call returns.
// Textures returned are borrowed until the next reset.
#pragma once

#include <cstdint>

constexpr uint32_t R_PREVIEW_SIZE = 128;
constexpr uint32_t R_PREVIEW_BUDGET = 2;
constexpr uint64_t R_PREVIEW_WINDOW_MS = 8;
constexpr uint32_t R_PREVIEW_KEYS_MAX = 65535;

// ImGui texture of the block's icon, or null (not ready, failed, no session, index out of range); *size := 128.
void *renderer_block_preview(uint16_t block, uint32_t *size);
void *r_block_preview_get(uint16_t block, uint32_t *size);
void *renderer_item_preview(uint16_t item, uint32_t *size);
// The block drawn in a shape (variant below the shape count), or on the generic material shape (any other).
void *renderer_block_preview_shaped(uint16_t block, uint8_t shape, uint32_t *size);
// The tint palette changed: the next frame begin drops every icon.
void r_block_preview_invalidate(void);
void r_block_preview_frame_begin(void);
void r_block_preview_reset(void);
// The VkImage (as a 64-bit handle) behind an icon texture this module returned, 0 for any other; for read-back
// (screenshots of icons, tests). The image is 128 x 128 in the swapchain format, in shader-read-only layout.
uint64_t r_preview_image_of(const void *texture);

// ---- the key index and the budget (no GPU)

// One cached icon.
struct r_preview_slot_t {
    uint64_t image;   // VkImage
    uint64_t view;    // VkImageView
    void *allocation; // gpu_allocation_t
    void *texture;    // ImGui texture id
    uint8_t ready;
    uint8_t failed;
};

struct r_preview_cache_t {
    r_preview_slot_t *slots;
    uint32_t slot_capacity; // slots allocated
    uint32_t variants;      // per key
    uint16_t *index;        // per key: slot block, 0xFFFF none
    int32_t generation;
    uint32_t key_count;
    uint32_t keys_used;
    uint32_t keys_allocated;
};

// The slot of (key, variant): allocates the key index on first use (key_count entries) and a block of variants
// slots for a new key (growing by doubling from 16 keys). Null when the key or variant is out of range, when
// R_PREVIEW_KEYS_MAX keys are already used, or when memory runs out.
r_preview_slot_t *_r_preview_slot(r_preview_cache_t *cache, uint32_t key_count, uint32_t variants, uint32_t key,
                                  uint32_t variant, int32_t generation);
// Frees the index and the slots (not what the slots hold) and zeroes the cache.
void _r_preview_cache_free(r_preview_cache_t *cache);

// The budget window: true (and counted) when an icon may render at now_ms.
struct r_preview_budget_t {
    uint64_t window_ms;
    uint32_t renders;
};
bool _r_preview_budget_take(r_preview_budget_t *budget, uint64_t now_ms);
