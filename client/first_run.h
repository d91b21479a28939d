// First-start detection: on the very first start of the client (no configuration file existed when the
// configuration registry started) the shipped graphics defaults are adapted to the machine. Before the
// window is made, the window resolution is taken from the primary display; after the Vulkan context is
// made, a weak GPU lowers a few expensive settings (the "minimal" tier for integrated GPUs and below
// 3072 MB of VRAM, the "low" tier below 4096 MB). Results are written through the configuration registry,
// so they are saved like user choices; a setting given on the command line is never overwritten. On any
// later start nothing happens. Main thread, inside graphics_init. Log tag "FirstRun".
#pragma once

#include <cstdint>

struct vk_gpu_info_t;
struct window_display_info_t;

// Called after the platform's video is up and before the window is created.
void first_run_display_detect(void);
// The display part of it for a display record that has been read (null when none could be read; error
// then holds the platform's reason).
void first_run_display_apply(const window_display_info_t *display, const char *error);
// Called after the Vulkan context exists: the chosen GPU (or null), its VRAM bytes and whether it is an
// integrated GPU.
void first_run_gpu_detect(const vk_gpu_info_t *gpu, uint64_t vram_bytes, bool integrated);
