/*
 * Turns a driver pipeline cache into a checked file image and back. Opening reads the file, has
 * the check compare it with the running device, and creates the one cache object from the accepted
 * bytes or from nothing. Other code then borrows that handle until closing pulls the driver's data
 * out again, packs it behind a fresh header and replaces the file. The handle and the path are
 * shared module state, set together by a successful open and cleared together by close, so open
 * has to come before close and a second open changes nothing.
 */
#include "render/r_pipeline_store.h"

#include "client/vulkan.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char *_TAG = "Renderer";
// The driver's own header in front of its data (VkPipelineCacheHeaderVersionOne).
constexpr size_t _VK_HEADER_BYTES = 16 + VK_UUID_SIZE;

VkPipelineCache _cache = VK_NULL_HANDLE;
std::string _path;

// Keeps only the first 8 of the 32 SHA-256 bytes, which is all the header has room for. Packing
// and checking both go through here, so their results are comparable.
void _checksum(const void *data, size_t size, uint8_t out[8]) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, static_cast<const unsigned char *>(data), size);
    memcpy(out, digest, 8);
}

// Copies instead of casting the pointer, because the driver's fields are read from a byte buffer
// with no promised alignment for a uint32_t.
uint32_t _u32(const uint8_t *p) {
    uint32_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

} // namespace

// The tests run from cheap to costly, and each one makes the next one's reads valid: the header
// must fit before it is copied, and the size must match before the data is hashed. The two output
// sizes are written only on success, the reason only on failure.
bool r_pipeline_store_check(const uint8_t *bytes, size_t size, const r_pipeline_store_device_t *device,
                            size_t *data_offset, size_t *data_size, const char **reason) {
    r_pipeline_store_header_t header{};
    if (!bytes || size < sizeof(header)) {
        *reason = "shorter than its header";
        return false;
    }
    memcpy(&header, bytes, sizeof(header));
    if (header.magic != R_PIPELINE_STORE_MAGIC || header.version != R_PIPELINE_STORE_VERSION) {
        *reason = "not a pipeline cache of this program";
        return false;
    }
    // The size must match exactly, so a truncated file and one with trailing bytes both fail. With
    // the 24-byte header, a 1024-byte file must declare 1000 bytes of data. The subtraction cannot
    // wrap, since size was already checked against the header.
    if (header.data_size > R_PIPELINE_STORE_MAX || header.data_size != size - sizeof(header)) {
        *reason = "its size does not match its header";
        return false;
    }
    const uint8_t *data = bytes + sizeof(header);
    uint8_t checksum[8];
    _checksum(data, header.data_size, checksum);
    if (memcmp(checksum, header.checksum, sizeof(checksum)) != 0) {
        *reason = "its checksum does not match";
        return false;
    }
    // The length test comes first so that the reads up to byte 32 stay inside the data. The
    // driver's header holds its own length at 0, the version at 4, the vendor at 8, the device at
    // 12 and the UUID from 16.
    if (header.data_size < _VK_HEADER_BYTES || _u32(data) < _VK_HEADER_BYTES ||
        _u32(data + 4) != VK_PIPELINE_CACHE_HEADER_VERSION_ONE || _u32(data + 8) != device->vendor_id ||
        _u32(data + 12) != device->device_id || memcmp(data + 16, device->uuid, VK_UUID_SIZE) != 0) {
        *reason = "made by another device or driver";
        return false;
    }
    *data_offset = sizeof(header);
    *data_size = header.data_size;
    return true;
}

uint8_t *r_pipeline_store_pack_alloc(const void *data, size_t data_size, size_t *size) {
    *size = 0;
    if (!data || data_size == 0 || data_size > R_PIPELINE_STORE_MAX) {
        return nullptr;
    }
    r_pipeline_store_header_t header{};
    header.magic = R_PIPELINE_STORE_MAGIC;
    header.version = R_PIPELINE_STORE_VERSION;
    header.data_size = data_size;
    _checksum(data, data_size, header.checksum);
    uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(sizeof(header) + data_size));
    if (!bytes) {
        return nullptr;
    }
    memcpy(bytes, &header, sizeof(header));
    memcpy(bytes + sizeof(header), data, data_size);
    *size = sizeof(header) + data_size;
    return bytes;
}

bool r_pipeline_store_open(vk_context_t *vk, const char *path) {
    // While a cache exists this reports success and keeps it, even when another path is given.
    if (_cache || !vk || !path || !*path) {
        return _cache != VK_NULL_HANDLE;
    }
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(vk->gpu, &properties);
    r_pipeline_store_device_t device{properties.vendorID, properties.deviceID, {}};
    memcpy(device.uuid, properties.pipelineCacheUUID, VK_UUID_SIZE);

    size_t size = 0;
    file_read_status_t status = FILE_READ_OK;
    char *bytes =
        file_read_capped_alloc(path, sizeof(r_pipeline_store_header_t) + R_PIPELINE_STORE_MAX, &size, &status);
    size_t offset = 0, data_size = 0;
    const char *reason = "too large";
    bool usable = false;
    // A missing file is the normal first run and gives no warning.
    if (status != FILE_READ_MISSING) {
        usable = bytes && r_pipeline_store_check(reinterpret_cast<const uint8_t *>(bytes), size, &device, &offset,
                                                 &data_size, &reason);
        if (!usable) {
            logger_log(LOG_WARN, _TAG, "Pipeline cache '%s' ignored (%s); it is written again at the session end", path,
                       reason);
        }
    }
    VkPipelineCacheCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_CACHE_CREATE_INFO;
    // A rejected file leads to the same call with no initial data, so a bad file costs compile
    // time but does not make the open fail.
    info.initialDataSize = usable ? data_size : 0;
    info.pInitialData = usable ? bytes + offset : nullptr;
    if (vkCreatePipelineCache(vk->device, &info, nullptr, &_cache) != VK_SUCCESS) {
        _cache = VK_NULL_HANDLE;
    }
    free(bytes);
    if (!_cache) {
        return false;
    }
    // Kept because close receives no path and writes back to this one.
    _path = path;
    return true;
}

VkPipelineCache r_pipeline_store_get(void) {
    return _cache;
}

void r_pipeline_store_close(vk_context_t *vk) {
    if (!_cache) {
        return;
    }
    size_t data_size = 0;
    // The first call, with a null buffer, only asks for the size. The second fills the buffer and
    // sets data_size to the bytes written; a result of VK_INCOMPLETE is not VK_SUCCESS, so a
    // partial copy is not packed.
    if (vk && vkGetPipelineCacheData(vk->device, _cache, &data_size, nullptr) == VK_SUCCESS && data_size > 0 &&
        data_size <= R_PIPELINE_STORE_MAX) {
        void *data = mem_alloc(data_size);
        size_t size = 0;
        uint8_t *bytes = nullptr;
        if (data && vkGetPipelineCacheData(vk->device, _cache, &data_size, data) == VK_SUCCESS) {
            bytes = r_pipeline_store_pack_alloc(data, data_size, &size);
        }
        mem_free(data);
        if (bytes) {
            const size_t slash = _path.rfind('/');
            // For "cache/pipelines.bin" this creates "cache"; a path without a slash needs no
            // folder.
            if (slash != std::string::npos) {
                file_dir_recursive_create(_path.substr(0, slash).c_str());
            }
            // The process id in the name keeps two clients that share a folder from writing into
            // the same temporary file.
            const std::string temporary = _path + ".tmp" + std::to_string(process_pid_self());
            if (!file_write(temporary.c_str(), bytes, size) || !file_rename(temporary.c_str(), _path.c_str())) {
                file_remove(temporary.c_str());
                logger_log(LOG_WARN, _TAG, "Pipeline cache '%s' could not be written", _path.c_str());
            }
            mem_free(bytes);
        }
    }
    if (vk) {
        vkDestroyPipelineCache(vk->device, _cache, nullptr);
    }
    _cache = VK_NULL_HANDLE;
    _path.clear();
}
