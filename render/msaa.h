// The MSAA latch: the world's sample count, chosen from "graphics.msaa" and the device's limits once per render
// session and read by every pipeline that draws into the scene. 1 outside a session and after every reset.
//
// Main thread only; the count is a plain integer written between sessions. Log tag "Renderer".
#pragma once

#include <cstdint>

struct vk_context_t;

// 8, 4, 2 or 1: the highest of 8, 4, 2 in the context's sample-count mask; 1 without a context.
uint32_t r_msaa_max_supported(const vk_context_t *vk);
// The count a "graphics.msaa" value asks for before the device limit: 8 for 8 or more, 4 for 4..7, 2 for 2..3,
// else 1.
uint32_t r_msaa_requested(int64_t setting);
// The requested count of the current setting limited to the device maximum.
uint32_t r_msaa_wanted(const vk_context_t *vk);
// Latches the wanted count and logs "MSAA enabled at %ux" (or the warning for a count past the device's limit).
uint32_t r_msaa_latch(const vk_context_t *vk);
uint32_t r_msaa_samples(void);
void r_msaa_reset(void);
