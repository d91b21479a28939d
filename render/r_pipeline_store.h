// The driver's pipeline cache (VkPipelineCache) kept on disk between render sessions, so a driver that caches its
// compiled pipelines builds a session's pipelines from that instead of compiling them again.
//
// The file ("cache/pipelines.bin" in the client's cache folder) is this module's header, then the driver's data as
// vkGetPipelineCacheData gave it. It is read at session start and handed to the driver only when it is whole: our
// magic and version, a data size that matches the file and is at most R_PIPELINE_STORE_MAX, a checksum of the data
// (the first 8 bytes of its SHA-256) that matches, and a driver header made by this device (header version one,
// vendor, device and pipeline-cache UUID equal to the running device's). Anything else is ignored with one warning
// and the session starts from an empty cache, which the session end writes again (through a temporary file and a
// rename, so a crash leaves the old file or the new one). Data larger than the cap is not written.
//
// Every pipeline of the world renderer is created with r_pipeline_store_get(); it is VK_NULL_HANDLE (no cache) outside
// a session or when the cache could not be made. Main thread only. Log tag "Renderer".
#pragma once

#include "volk.h"

#include <cstddef>
#include <cstdint>

struct vk_context_t;

constexpr uint64_t R_PIPELINE_STORE_MAX = 64u * 1024u * 1024u;
constexpr const char *R_PIPELINE_STORE_PATH = "cache/pipelines.bin";
constexpr uint32_t R_PIPELINE_STORE_MAGIC = 0x4C505348u; // "HSPL"
constexpr uint32_t R_PIPELINE_STORE_VERSION = 1;

struct r_pipeline_store_header_t {
    uint32_t magic;
    uint32_t version;
    uint64_t data_size;
    uint8_t checksum[8];
};
static_assert(sizeof(r_pipeline_store_header_t) == 24, "pipeline store header layout");
static_assert(offsetof(r_pipeline_store_header_t, data_size) == 8, "pipeline store header layout");
static_assert(offsetof(r_pipeline_store_header_t, checksum) == 16, "pipeline store header layout");

// The device the data must come from.
struct r_pipeline_store_device_t {
    uint32_t vendor_id;
    uint32_t device_id;
    uint8_t uuid[VK_UUID_SIZE];
};

// Where the driver's data starts in the file's bytes and its size, or false (with the reason, for the warning) when
// the file is not whole or not this device's.
bool r_pipeline_store_check(const uint8_t *bytes, size_t size, const r_pipeline_store_device_t *device,
                            size_t *data_offset, size_t *data_size, const char **reason);
// The file's bytes for the driver's data (header first), in a heap block the caller frees with mem_free; null when
// the data is empty or larger than R_PIPELINE_STORE_MAX.
uint8_t *r_pipeline_store_pack_alloc(const void *data, size_t data_size, size_t *size);

// Makes the session's cache from the file at path (an empty one when the file is missing or ignored).
bool r_pipeline_store_open(vk_context_t *vk, const char *path);
VkPipelineCache r_pipeline_store_get(void);
// Writes the cache's data back to the file it was opened from, then destroys the cache.
void r_pipeline_store_close(vk_context_t *vk);
