// The block texture array (every texture a block definition or a baked model names, one per layer, layer 0 the
// missing-texture pattern) and the render material table (one block pipeline per shader, phase and
// translucency).
//
// Textures may come from a server: a texture's header is read before anything is decoded, sides above
// R_TEXTURE_SIDE_MAX are refused, every byte count is computed in 64 bits, and a texture that cannot be decoded or
// rescaled is shown as the missing-texture layer with one warning.
//
// The mip chain is made on the CPU (2 x 2 box filter) and uploaded with plain copies in one submit: a blit chain on
// the device costs a software renderer seconds of shader compilation under load, past the upload's time-out.
#include "client/gpu_memory.h"
#include "client/image.h"
#include "console/assets.h"
#include "content/blocks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "render/model_bake.h"
#include "render/renderer_internal.h"

#include <cstring>
#include <string>

#define STB_IMAGE_RESIZE_STATIC
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

namespace {

constexpr const char *_TAG = "Renderer";
// Side of the layers when no texture decodes, and the bound at which the budget loop in
// _textures_build stops halving.
constexpr uint32_t _DEFAULT_SIDE = 16;
// Looked for as raw bytes in the vertex shader's source, so it counts wherever it stands there,
// even inside a shader comment.
constexpr const char *_DISPLACES_MARKER = "HOLMGAR_DISPLACES";

// The position in this list decides the array layer: keys[i] gets layer i + 1, because layer 0 is
// the missing texture. The order must therefore not change between decoding and resolving the
// faces.
struct _key_list_t {
    const char *keys[R_TEXTURE_KEYS_MAX];
    uint32_t count;
};

// Duplicates are found by comparing pointers, not text, so equal keys must share one address
// (interned strings) or they take two layers. A null key is skipped. When the list is full the key
// is dropped without a message; _layer_of then finds nothing and its faces show layer 0.
void _key_add(_key_list_t *list, const char *key) {
    if (!key || list->count >= R_TEXTURE_KEYS_MAX) {
        return;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->keys[i] == key) {
            return;
        }
    }
    list->keys[list->count++] = key;
}

// Takes the model's own faces only. The wall and ceiling variants are not followed, which is why
// the block loop in _textures_build passes them separately.
void _model_keys(_key_list_t *list, const model_baked_t *model) {
    if (!model) {
        return;
    }
    for (uint32_t f = 0; f < model->face_count; ++f) {
        _key_add(list, model->faces[f].texture);
    }
}

// The inverse of _key_add, with the same pointer comparison. A null key and a key that is not in
// the list both give layer 0, so a lookup cannot fail.
uint32_t _layer_of(const _key_list_t *list, const char *key) {
    if (!key) {
        return 0;
    }
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->keys[i] == key) {
            return i + 1;
        }
    }
    return 0;
}

// Width and height from a PNG's header (signature, then the IHDR chunk), before anything is decoded.
bool _png_size_peek(const uint8_t *bytes, uint64_t size, uint32_t *width, uint32_t *height) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes reach just past the height: 8 of signature, 4 of chunk length, 4 of chunk type,
    // then two big-endian 32-bit sizes at offsets 16 and 20. Width bytes 0, 0, 1, 0 give 256.
    // False only means that the size is unknown here; the caller still tries to decode.
    if (size < 24 || memcmp(bytes, signature, 8) != 0 || memcmp(bytes + 12, "IHDR", 4) != 0) {
        return false;
    }
    *width = (uint32_t{bytes[16]} << 24) | (uint32_t{bytes[17]} << 16) | (uint32_t{bytes[18]} << 8) | bytes[19];
    *height = (uint32_t{bytes[20]} << 24) | (uint32_t{bytes[21]} << 16) | (uint32_t{bytes[22]} << 8) | bytes[23];
    return true;
}

// The key's pixels, or null with one warning; a texture larger than the layer cap is refused from its header.
uint8_t *_texture_decode(const char *key, uint32_t *width, uint32_t *height) {
    // Opened before the lookup and held until the function returns, so that it covers each use of
    // the asset's bytes, the decoding included.
    reclaim_read_scope_t read;
    uint64_t size = 0;
    const uint8_t *bytes = static_cast<const uint8_t *>(assets_binary_get(key, ASSET_KIND_TEXTURE, &size));
    if (!bytes || size == 0) {
        logger_log(LOG_WARN, _TAG, "Texture '%s' is missing; showing the missing texture", key);
        return nullptr;
    }
    uint32_t w = 0, h = 0;
    // Catches an oversized PNG before memory is spent on its pixels. Data with any other header
    // passes this test and is measured after decoding instead.
    if (_png_size_peek(bytes, size, &w, &h) && (w > R_TEXTURE_SIDE_MAX || h > R_TEXTURE_SIDE_MAX)) {
        logger_log(LOG_WARN, _TAG, "Texture '%s' is %ux%u, above the %ux%u limit; showing the missing texture", key, w,
                   h, R_TEXTURE_SIDE_MAX, R_TEXTURE_SIDE_MAX);
        return nullptr;
    }
    char reason[160] = "";
    uint8_t *pixels = image_decode_rgba(bytes, size, &w, &h, reason, sizeof(reason));
    if (!pixels) {
        logger_log(LOG_WARN, _TAG, "Texture '%s' cannot be decoded (%s); showing the missing texture", key, reason);
        return nullptr;
    }
    // The second size check is for images whose header the peek could not read. The pixels still
    // belong to this function here, so it frees them; on success the caller takes them over and
    // must call image_free. On any failure *width and *height keep the caller's values.
    if (w > R_TEXTURE_SIDE_MAX || h > R_TEXTURE_SIDE_MAX) {
        logger_log(LOG_WARN, _TAG, "Texture '%s' is %ux%u, above the %ux%u limit; showing the missing texture", key, w,
                   h, R_TEXTURE_SIDE_MAX, R_TEXTURE_SIDE_MAX);
        image_free(pixels);
        return nullptr;
    }
    *width = w;
    *height = h;
    return pixels;
}

void _missing_fill(uint8_t *layer, uint32_t width, uint32_t height) {
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            _missing_texel(x, y, layer + (static_cast<uint64_t>(y) * width + x) * 4);
        }
    }
}

void _barrier(VkCommandBuffer cb, VkImage image, uint32_t base_mip, uint32_t mips, uint32_t layers,
              VkImageLayout old_layout, VkImageLayout new_layout, VkPipelineStageFlags2 src, VkAccessFlags2 src_access,
              VkPipelineStageFlags2 dst, VkAccessFlags2 dst_access) {
    // Covers all array layers of the chosen mip range in one barrier. The ignored queue families
    // mean that the image is not handed from one queue family to another.
    VkImageMemoryBarrier2 b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    b.srcStageMask = src;
    b.srcAccessMask = src_access;
    b.dstStageMask = dst;
    b.dstAccessMask = dst_access;
    b.oldLayout = old_layout;
    b.newLayout = new_layout;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, base_mip, mips, 0, layers};
    VkDependencyInfo d{};
    d.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    d.imageMemoryBarrierCount = 1;
    d.pImageMemoryBarriers = &b;
    vkCmdPipelineBarrier2(cb, &d);
}

// Byte offset of each mip level's layers in the staging buffer (all layers of a level together).
uint64_t _mip_offset(uint32_t width, uint32_t height, uint32_t layers, uint32_t mip) {
    // Sums the sizes of the levels before the wanted one. For 16 x 16 with 2 layers, mip 1 starts
    // at 16 * 16 * 4 * 2 = 2048 and mip 2 at 2048 + 8 * 8 * 4 * 2 = 2560. Passing the number of
    // levels gives the size of the whole chain, which is how the staging buffer is sized.
    uint64_t offset = 0;
    for (uint32_t m = 0; m < mip; ++m) {
        offset += uint64_t{width} * height * 4 * layers;
        // A side that reaches 1 stays there while the other goes on shrinking: 16 x 4 becomes 8 x
        // 2, 4 x 1, 2 x 1, 1 x 1. _mips_fill and _upload repeat this rule and must agree with it,
        // or their offsets and extents drift apart.
        width = width / 2 > 0 ? width / 2 : 1;
        height = height / 2 > 0 ? height / 2 : 1;
    }
    return offset;
}

// Fills mip levels 1.. of every layer from the level above with a 2 x 2 box filter (the 2:1 linear reduction a
// blit would make), so the upload is plain copies: no blit runs on the device.
void _mips_fill(uint8_t *staging, uint32_t width, uint32_t height, uint32_t layers, uint32_t mips) {
    uint32_t w = width, h = height;
    // Each level is read back from the one just written, so the levels must be made in rising
    // order and level 0 must be complete in all layers beforehand.
    for (uint32_t mip = 1; mip < mips; ++mip) {
        const uint32_t nw = w / 2 > 0 ? w / 2 : 1, nh = h / 2 > 0 ? h / 2 : 1;
        const uint8_t *src = staging + _mip_offset(width, height, layers, mip - 1);
        uint8_t *dst = staging + _mip_offset(width, height, layers, mip);
        for (uint32_t layer = 0; layer < layers; ++layer) {
            const uint8_t *from = src + uint64_t{w} * h * 4 * layer;
            uint8_t *to = dst + uint64_t{nw} * nh * 4 * layer;
            for (uint32_t y = 0; y < nh; ++y) {
                // The clamp matters when a side is already 1: both indices become 0 and the single
                // row counts twice. With an odd side the last row goes unread: a height of 5 gives
                // 2 rows, made from rows 0 to 3.
                const uint32_t y0 = y * 2 < h ? y * 2 : h - 1, y1 = y * 2 + 1 < h ? y * 2 + 1 : h - 1;
                for (uint32_t x = 0; x < nw; ++x) {
                    const uint32_t x0 = x * 2 < w ? x * 2 : w - 1, x1 = x * 2 + 1 < w ? x * 2 + 1 : w - 1;
                    for (uint32_t c = 0; c < 4; ++c) {
                        const uint32_t sum =
                            from[(uint64_t{y0} * w + x0) * 4 + c] + from[(uint64_t{y0} * w + x1) * 4 + c] +
                            from[(uint64_t{y1} * w + x0) * 4 + c] + from[(uint64_t{y1} * w + x1) * 4 + c];
                        // Adding 2 before dividing rounds to the nearest value: texels 10, 10, 11
                        // and 11 sum to 42 and give 11, where plain division would give 10.
                        to[(uint64_t{y} * nw + x) * 4 + c] = static_cast<uint8_t>((sum + 2) / 4);
                    }
                }
            }
        }
        w = nw;
        h = nh;
    }
}

// Records the copy of the whole chain into g_renderer.texture_image, which must already exist,
// from a staging buffer that is filled and flushed. False means that no command buffer was
// available or that the submit did not complete in time, so the buffer may still be in use.
bool _upload(VkBuffer staging, uint32_t layers, uint32_t width, uint32_t height, uint32_t mips) {
    VkCommandBuffer cb = vk_upload_begin(g_renderer.vk);
    if (!cb) {
        return false;
    }
    VkImage image = g_renderer.texture_image;
    // Starting from the undefined layout discards the old contents, which is fine because the
    // copies below overwrite each level completely.
    _barrier(cb, image, 0, mips, layers, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
             VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT, 0, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // One region per mip level, so mips must not exceed 16. That holds for sides up to 65535,
    // since the chain has one level per halving plus the first.
    VkBufferImageCopy copies[16]{};
    uint32_t w = width, h = height;
    for (uint32_t mip = 0; mip < mips; ++mip) {
        // Row length and image height stay 0, which tells Vulkan that the texels are tightly
        // packed, as _mips_fill and the layer loop write them.
        copies[mip].bufferOffset = _mip_offset(width, height, layers, mip);
        copies[mip].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, mip, 0, layers};
        copies[mip].imageExtent = {w, h, 1};
        w = w / 2 > 0 ? w / 2 : 1;
        h = h / 2 > 0 ? h / 2 : 1;
    }
    vkCmdCopyBufferToImage(cb, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, mips, copies);
    // Makes the copied texels visible to sampling in fragment shaders only. Sampling the array in
    // another stage would need that stage added to the destination mask.
    _barrier(cb, image, 0, mips, layers, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
             VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
             VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
    return vk_upload_end(g_renderer.vk, cb);
}

} // namespace

void _missing_texel(uint32_t x, uint32_t y, uint8_t out[4]) {
    // Bit 2 of x ^ y flips every 4 texels along either axis and so makes a checkerboard of 4 x 4
    // squares: (0, 0) is dark grey, (4, 0) magenta, (4, 4) dark grey again. Alpha is full, so the
    // pattern does not count as see-through.
    const uint8_t rb = ((x ^ y) & 4u) ? 200 : 40;
    out[0] = rb;
    out[1] = 40;
    out[2] = rb;
    out[3] = 255;
}

// Writes the layer of each face, then recurses into the wall and ceiling variants, where a null
// model ends the recursion. The keys must be the list the array was built from, in the same order,
// because the layer is the key's position plus one.
void _model_faces_resolve(model_baked_t *model, const char *const *keys, uint32_t key_count) {
    if (!model) {
        return;
    }
    _key_list_t list{};
    list.count = key_count < R_TEXTURE_KEYS_MAX ? key_count : R_TEXTURE_KEYS_MAX;
    memcpy(list.keys, keys, list.count * sizeof(const char *));
    for (uint32_t f = 0; f < model->face_count; ++f) {
        model->faces[f].layer = _layer_of(&list, model->faces[f].texture);
    }
    _model_faces_resolve(model->wall, keys, key_count);
    _model_faces_resolve(model->ceiling, keys, key_count);
}

// Collects the texture keys of all blocks and models, decodes them within a byte budget, and
// writes them as equal-sized layers into a mapped staging buffer. From there it flags see-through
// layers, makes the mips, uploads, and creates the view and sampler; only then do the faces learn
// their layers. The models must be baked before this runs. On failure, image objects already
// stored in g_renderer stay there until _textures_destroy releases them.
bool _textures_build(void) {
    vk_context_t *vk = g_renderer.vk;
    _key_list_t *list = static_cast<_key_list_t *>(mem_calloc(1, sizeof(_key_list_t)));
    if (!list) {
        return false;
    }
    for (uint32_t id = 0; id < g_renderer.block_model_count; ++id) {
        const block_def_t *def = blocks_def_by_id(id);
        if (!def) {
            continue;
        }
        // The order of these calls has an effect: it numbers the layers, and the first key that
        // decodes sets the size of all of them. Null textures of a phase are skipped by _key_add.
        _key_add(list, def->texture);
        for (uint32_t phase = 0; phase < 3; ++phase) {
            _key_add(list, def->visuals[phase].texture);
        }
        const model_baked_t *model = &g_renderer.block_models[id];
        _model_keys(list, model);
        _model_keys(list, model->wall);
        _model_keys(list, model->ceiling);
    }
    for (uint32_t id = 0; id < g_renderer.item_model_count; ++id) {
        _model_keys(list, &g_renderer.item_models[id]);
    }
    for (uint32_t id = 0; id < g_renderer.formed_count; ++id) {
        _model_keys(list, &g_renderer.formed_models[id]);
    }
    for (uint32_t id = 0; id < g_renderer.formed_count; ++id) {
        _model_keys(list, &g_renderer.lit_models[id]);
    }

    // Decode; the first texture that decodes fixes the layer size.
    uint8_t **pixels = static_cast<uint8_t **>(mem_calloc(list->count + 1, sizeof(uint8_t *)));
    // Width and height pairs: texture i has its width at i * 2 and its height at i * 2 + 1. The
    // extra entry keeps both allocations above zero bytes when there are no keys.
    uint32_t *sizes = static_cast<uint32_t *>(mem_calloc((list->count + 1) * 2, sizeof(uint32_t)));
    if (!pixels || !sizes) {
        mem_free(pixels);
        mem_free(sizes);
        mem_free(list);
        return false;
    }
    uint32_t width = 0, height = 0;
    uint64_t decoded_bytes = 0;
    uint32_t over_budget = 0;
    for (uint32_t i = 0; i < list->count; ++i) {
        // The total is not lowered when a texture is dropped, so the one that crosses the limit
        // and those after it are all left out. With a limit of 100 MiB and 90 used, a 20 MiB
        // texture raises the total to 110 and is freed, and the next one is not even decoded.
        if (decoded_bytes < R_TEXTURE_BYTES_MAX) {
            pixels[i] = _texture_decode(list->keys[i], &sizes[i * 2], &sizes[i * 2 + 1]);
        }
        if (pixels[i]) {
            decoded_bytes += uint64_t{sizes[i * 2]} * sizes[i * 2 + 1] * 4;
        }
        if (decoded_bytes > R_TEXTURE_BYTES_MAX) {
            image_free(pixels[i]);
            pixels[i] = nullptr;
            ++over_budget;
        }
        // Placed after the budget check, so that a texture that was just dropped cannot set the
        // layer size.
        if (pixels[i] && width == 0) {
            width = sizes[i * 2];
            height = sizes[i * 2 + 1];
        }
    }
    if (over_budget) {
        logger_log(LOG_WARN, _TAG, "Block textures exceed the %llu MiB budget; %u of them show the missing texture",
                   static_cast<unsigned long long>(R_TEXTURE_BYTES_MAX >> 20), over_budget);
    }
    if (width == 0) {
        width = height = _DEFAULT_SIDE;
    }
    const uint32_t layers = list->count + 1;
    // Every layer takes the first texture's size: with many layers that size is halved until the array and its
    // mips (at most a third more) fit the budget.
    bool reduced = false;
    // The factor 4 / 3 is the limit of 1 + 1/4 + 1/16 and so on, the cost of a full mip chain. 300
    // layers of 64 x 64 take 4915200 bytes, or 6553600 with mips; one halving cuts that to a
    // quarter, 1638400. The loop also ends once either side is 16 or less, even if the total is
    // still above the budget.
    while (width > _DEFAULT_SIDE && height > _DEFAULT_SIDE &&
           uint64_t{width} * height * 4 * layers / 3 * 4 > R_TEXTURE_BYTES_MAX) {
        width /= 2;
        height /= 2;
        reduced = true;
    }
    if (reduced) {
        logger_log(LOG_WARN, _TAG, "%u block textures exceed the %llu MiB budget at full size; layers are %ux%u",
                   layers, static_cast<unsigned long long>(R_TEXTURE_BYTES_MAX >> 20), width, height);
    }
    const uint64_t layer_bytes = uint64_t{width} * height * 4;
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(vk->gpu, VK_FORMAT_R8G8B8A8_UNORM, &properties);
    // Without linear filtering for this format the array keeps a single level, and anisotropy
    // stays off as well.
    const bool linear = (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0;
    uint32_t mips = 1;
    if (linear) {
        // Counts the halvings of the longer side down to 1: a side of 16 passes 8, 4, 2 and 1 and
        // gives 5 levels.
        for (uint32_t side = width > height ? width : height; side > 1; side >>= 1) {
            ++mips;
        }
    }
    const uint64_t staging_bytes = _mip_offset(width, height, layers, mips);
    // Leaves the key list alone, because the faces are resolved from it at the very end; each
    // return path frees it separately. Entries already freed are null by then, so image_free has
    // to accept null.
    auto free_pixels = [&] {
        for (uint32_t i = 0; i < list->count; ++i) {
            image_free(pixels[i]);
        }
        mem_free(pixels);
        mem_free(sizes);
    };

    VkBufferCreateInfo buffer{};
    buffer.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer.size = staging_bytes;
    buffer.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer staging = VK_NULL_HANDLE;
    gpu_allocation_t *staging_allocation = nullptr;
    // A buffer that cannot be mapped is as useless here as none, since the layers are written
    // straight into it by the CPU.
    if (gpu_buffer_create(vk->allocator, &buffer, GPU_MEMORY_UPLOAD, 0, nullptr, &staging, &staging_allocation) !=
            VK_SUCCESS ||
        !gpu_allocation_mapped(staging_allocation)) {
        gpu_buffer_destroy(vk->allocator, staging, staging_allocation);
        free_pixels();
        mem_free(list);
        return false;
    }
    uint8_t *out = static_cast<uint8_t *>(gpu_allocation_mapped(staging_allocation));
    _missing_fill(out, width, height);
    for (uint32_t i = 0; i < list->count; ++i) {
        uint8_t *layer = out + layer_bytes * (i + 1);
        const uint32_t w = sizes[i * 2], h = sizes[i * 2 + 1];
        bool written = false;
        if (pixels[i] && w == width && h == height) {
            memcpy(layer, pixels[i], layer_bytes);
            written = true;
        } else if (pixels[i]) {
            // After a reduction nearly every texture differs from the layer size, so the one
            // message above stands in for a warning per texture.
            if (!reduced) {
                logger_log(LOG_WARN, _TAG, "Texture '%s' is %dx%d, expected %ux%u; rescaling", list->keys[i],
                           static_cast<int>(w), static_cast<int>(h), width, height);
            }
            // The zero strides mean packed rows, 4 is the channel count and 3 the index of alpha.
            // The filter works on colour in linear light and leaves alpha unconverted. A result of
            // 0 means failure, and the layer then gets the missing pattern.
            written = stbir_resize_uint8_srgb(pixels[i], static_cast<int>(w), static_cast<int>(h), 0, layer,
                                              static_cast<int>(width), static_cast<int>(height), 0, 4, 3, 0) != 0;
        }
        if (!written) {
            _missing_fill(layer, width, height);
        }
        // Freed as soon as the layer is written, so the decoded copies do not all stay in memory
        // until the end. Setting the entry to null keeps free_pixels from freeing it again.
        image_free(pixels[i]);
        pixels[i] = nullptr;
    }
    free_pixels();
    // The layers with a see-through texel: the mips average texels, so a layer without one at full size has none
    // in its mips either, and linear filtering between texels of one half or more stays at one half or more.
    mem_free(g_renderer.texture_cutout);
    // A failed allocation does not fail the build: the scan is skipped, and _model_whole then
    // answers false for any model it is given.
    g_renderer.texture_cutout = static_cast<uint8_t *>(mem_calloc(layers, 1));
    uint32_t cutout_layers = 0;
    for (uint32_t i = 0; g_renderer.texture_cutout && i < layers; ++i) {
        const uint8_t *layer = out + layer_bytes * i;
        // Alpha is the fourth byte of each texel. A value of 127 marks the layer as see-through
        // and 128 does not; one such texel is enough, so the scan stops there.
        for (uint64_t at = 3; at < layer_bytes; at += 4) {
            if (layer[at] < 128) {
                g_renderer.texture_cutout[i] = 1;
                ++cutout_layers;
                break;
            }
        }
    }
    // Has to follow the layer loop, whose output it averages, and precede the flush, so that the
    // mips are flushed too.
    _mips_fill(out, width, height, layers, mips);
    // On memory that is not host-coherent the device would otherwise not be sure to see what the
    // CPU wrote.
    gpu_allocation_flush(vk->allocator, staging_allocation, 0, VK_WHOLE_SIZE);

    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R8G8B8A8_UNORM;
    image.extent = {width, height, 1};
    image.mipLevels = mips;
    image.arrayLayers = layers;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    if (gpu_image_create(vk->allocator, &image, GPU_MEMORY_DEVICE, 0, &g_renderer.texture_image,
                         &g_renderer.texture_allocation) != VK_SUCCESS) {
        logger_log(LOG_ERROR, _TAG, "Failed to upload the block texture array");
        gpu_buffer_destroy(vk->allocator, staging, staging_allocation);
        mem_free(list);
        return false;
    }
    const bool uploaded = _upload(staging, layers, width, height, mips);
    if (!uploaded) {
        // An upload that timed out may still read the staging buffer.
        vk_device_wait_idle(vk);
    }
    gpu_buffer_destroy(vk->allocator, staging, staging_allocation);
    if (!uploaded) {
        logger_log(LOG_ERROR, _TAG, "Failed to upload the block texture array");
        mem_free(list);
        return false;
    }
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = g_renderer.texture_image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    view.format = VK_FORMAT_R8G8B8A8_UNORM;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, layers};
    const bool anisotropy = mips > 1 && vk->anisotropy_supported;
    VkSamplerCreateInfo sampler{};
    sampler.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Magnified texels keep hard edges, while minified ones are blended, within a level and, when
    // there is a mip chain, between levels.
    sampler.magFilter = VK_FILTER_NEAREST;
    sampler.minFilter = VK_FILTER_LINEAR;
    sampler.mipmapMode = mips > 1 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
    sampler.addressModeU = sampler.addressModeV = sampler.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    // Far above any real level, so the sampler does not cut the mip chain short.
    sampler.maxLod = 1000.0f;
    sampler.anisotropyEnable = anisotropy ? VK_TRUE : VK_FALSE;
    // The device's own limit, but at most 16; Vulkan rejects a larger value than the device
    // reports.
    sampler.maxAnisotropy = anisotropy ? (vk->max_anisotropy < 16.0f ? vk->max_anisotropy : 16.0f) : 1.0f;
    if (vkCreateImageView(vk->device, &view, nullptr, &g_renderer.texture_view) != VK_SUCCESS ||
        vkCreateSampler(vk->device, &sampler, nullptr, &g_renderer.texture_sampler) != VK_SUCCESS) {
        mem_free(list);
        return false;
    }
    // Set only once image, view and sampler all exist. Until then the layer count stays as it was,
    // and _model_whole checks layer numbers against it.
    g_renderer.texture_layers = layers;
    g_renderer.texture_width = width;
    g_renderer.texture_height = height;
    g_renderer.texture_mips = mips;

    // Every face learns its layer.
    for (uint32_t id = 0; id < g_renderer.block_model_count; ++id) {
        model_baked_t *model = &g_renderer.block_models[id];
        // Clearing first leaves layer 0 for block ids that have no definition.
        memset(model->phase_layers, 0, sizeof(model->phase_layers));
        if (const block_def_t *def = blocks_def_by_id(id)) {
            for (uint32_t phase = 0; phase < 3; ++phase) {
                // A phase without a texture of its own uses the block's general one; if that is
                // null too, _layer_of gives layer 0.
                const char *key = def->visuals[phase].texture ? def->visuals[phase].texture : def->texture;
                model->phase_layers[phase] = _layer_of(list, key);
            }
        }
        _model_faces_resolve(model, list->keys, list->count);
    }
    for (uint32_t id = 0; id < g_renderer.item_model_count; ++id) {
        _model_faces_resolve(&g_renderer.item_models[id], list->keys, list->count);
    }
    for (uint32_t id = 0; id < g_renderer.formed_count; ++id) {
        _model_faces_resolve(&g_renderer.formed_models[id], list->keys, list->count);
        _model_faces_resolve(&g_renderer.lit_models[id], list->keys, list->count);
    }
    logger_log(LOG_INFO, _TAG, "Block texture array: %u layer(s), %ux%u, %u mip(s)%s", layers, width, height, mips,
               anisotropy ? "" : ", no anisotropy");
    logger_log(LOG_DEBUG, _TAG, "Block textures: %u of %u layer(s) have see-through texels", cutout_layers, layers);
    mem_free(list);
    return true;
}

// Releases what _textures_build stored, including what a failed build left behind. Handles are
// tested one by one and cleared afterwards, so a second call finds nothing to destroy. The device
// must have finished all work that uses the array.
void _textures_destroy(void) {
    vk_context_t *vk = g_renderer.vk;
    if (!vk) {
        return;
    }
    if (g_renderer.texture_sampler) {
        vkDestroySampler(vk->device, g_renderer.texture_sampler, nullptr);
    }
    if (g_renderer.texture_view) {
        vkDestroyImageView(vk->device, g_renderer.texture_view, nullptr);
    }
    if (g_renderer.texture_image) {
        gpu_image_destroy(vk->allocator, g_renderer.texture_image, g_renderer.texture_allocation);
    }
    g_renderer.texture_sampler = VK_NULL_HANDLE;
    g_renderer.texture_view = VK_NULL_HANDLE;
    g_renderer.texture_image = VK_NULL_HANDLE;
    g_renderer.texture_allocation = nullptr;
    g_renderer.texture_layers = g_renderer.texture_width = g_renderer.texture_height = g_renderer.texture_mips = 0;
    mem_free(g_renderer.texture_cutout);
    g_renderer.texture_cutout = nullptr;
}

// True when the phase 0 texture, the faces and both variants use only layers without see-through
// texels. A null model counts as whole, so that an absent wall or ceiling variant does not turn
// the answer to false.
bool _model_whole(const model_baked_t *model) {
    const uint8_t *cutout = g_renderer.texture_cutout;
    const uint32_t layers = g_renderer.texture_layers;
    if (!model) {
        return true;
    }
    // Whatever is unknown counts as not whole: no cutout table, or a layer number outside the
    // array.
    if (!cutout || model->phase_layers[0] >= layers || cutout[model->phase_layers[0]]) {
        return false;
    }
    for (uint32_t f = 0; f < model->face_count; ++f) {
        if (model->faces[f].layer >= layers || cutout[model->faces[f].layer]) {
            return false;
        }
    }
    return _model_whole(model->wall) && _model_whole(model->ceiling);
}

namespace {

// Returns an index into g_renderer.materials, or -1 on failure. The four arguments together are
// the key, and the shader name is compared by pointer, so callers must pass interned names. That
// pointer is also stored in the entry and must outlive it. A failure is not remembered: the next
// request with the same key tries again and logs again.
int32_t _material_find_or_make(const char *shader, uint32_t phase, uint32_t translucent, uint8_t whole) {
    if (!shader) {
        return -1;
    }
    for (uint32_t i = 0; i < g_renderer.material_count; ++i) {
        const r_material_t &m = g_renderer.materials[i];
        if (m.shader == shader && m.phase == phase && m.translucent == translucent && m.whole == whole) {
            return static_cast<int32_t>(i);
        }
    }
    if (g_renderer.material_count >= R_MATERIALS_MAX) {
        logger_log(LOG_WARN, _TAG, "Too many render materials (max %d)", static_cast<int>(R_MATERIALS_MAX));
        return -1;
    }
    const std::string base = shader;
    if (base.size() > 121) {
        logger_log(LOG_WARN, _TAG, "Shader '%s' unavailable", shader);
        return -1;
    }
    const std::string vertex = base + ".vert";
    std::string fragment = base + ".frag";
    {
        // Only the presence of the fragment stage is tested and its bytes are not kept, so the
        // scope can end with this block.
        reclaim_read_scope_t read;
        uint64_t size = 0;
        if (!assets_binary_get(fragment.c_str(), ASSET_KIND_SHADER, &size) || size == 0) {
            logger_log(LOG_DEBUG, _TAG, "Shader '%s' ships no fragment stage; using base:shaders/solid.frag", shader);
            fragment = "base:shaders/solid.frag";
        }
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    const uint8_t opaque = translucent == 0 ? 1 : 0;
    // All flags come from the key alone, which is what lets equal keys share one pipeline. For
    // phase 0, translucent and not whole, the numbers passed are 0, 1, 0, 1, 0, 0, 1.
    if (!_block_pipeline_variant(vertex.c_str(), fragment.c_str(), opaque, 1, (phase == 1 || phase == 2) ? 1 : 0,
                                 (phase == 0 || opaque) ? 1 : 0, 0, opaque, whole ? 0 : 1, &pipeline)) {
        logger_log(LOG_WARN, _TAG, "Shader '%s' unavailable", shader);
        return -1;
    }
    uint8_t displaces = 0;
    {
        // Only the vertex stage is searched; the marker in a fragment shader has no effect.
        reclaim_read_scope_t read;
        uint64_t size = 0;
        const char *source = static_cast<const char *>(assets_binary_get(vertex.c_str(), ASSET_KIND_SHADER, &size));
        const size_t marker = strlen(_DISPLACES_MARKER);
        if (source && size > 16) {
            // The bound keeps the comparison inside the asset, so the source needs no terminating
            // zero. The marker has 17 characters, which is why sources of 16 bytes or less are
            // passed over. The first hit ends the loop.
            for (uint64_t at = 0; at + marker <= size && !displaces; ++at) {
                displaces = memcmp(source + at, _DISPLACES_MARKER, marker) == 0 ? 1 : 0;
            }
        }
    }
    if (displaces) {
        logger_log(LOG_DEBUG, _TAG,
                   "Shader '%s' declares HOLMGAR_DISPLACES — faces it shares with other materials stay unculled",
                   shader);
    }
    // A see-through solid surface (leaves, glass) gets its depth-only twin in a session with a scene target, for the
    // clouds and sun shafts that read the scene's depth; without it they draw over the surface, and its alpha test
    // keeps its holes and clear panes open to what lies behind. A liquid gets none: its shader discards nothing, so
    // its depth would close the whole surface and hide the clouds behind water, which shows them as glass does; where
    // a liquid has ground behind it (a lake, a pond), the march stops there a few blocks on.
    VkPipeline depth = VK_NULL_HANDLE;
    // A failure here is not fatal: the material is still entered, with a null depth pipeline.
    if (translucent && phase == 0 && g_renderer.bloom &&
        !_block_depth_pipeline(vertex.c_str(), fragment.c_str(), 0, 1, &depth)) {
        logger_log(LOG_WARN, _TAG, "Shader '%s' has no depth pass — clouds may cover its surfaces", shader);
    }
    // This array runs parallel to the materials and uses the same index. Both are filled at the
    // current count, which is raised only in the return statement, so the early returns above
    // leave no half-made entry.
    g_renderer.material_depth[g_renderer.material_count] = depth;
    r_material_t &m = g_renderer.materials[g_renderer.material_count];
    m = r_material_t{};
    m.pipeline = pipeline;
    m.shader = shader;
    m.phase = static_cast<uint8_t>(phase);
    m.translucent = translucent;
    m.whole = whole;
    m.displaces = displaces;
    // Far terrain cannot displace vertices: it draws such blocks with the phase default of the same variant.
    m.substitute = displaces;
    m.substitute_variant = static_cast<uint8_t>(translucent);
    return static_cast<int32_t>(g_renderer.material_count++);
}

} // namespace

int32_t _material_get(const char *shader, uint32_t phase, uint32_t translucent) {
    return _material_find_or_make(shader, phase, translucent, 0);
}

// Whole materials are opaque by construction, as translucent is fixed at 0. They do not share an
// entry with the material _material_get gives for the same shader and phase.
int32_t _material_whole_get(const char *shader, uint32_t phase) {
    return _material_find_or_make(shader, phase, 0, 1);
}

// Destroys both pipelines of each entry, skipping null ones such as the depth pipeline most
// materials lack. Indices handed out earlier are invalid afterwards, and the device must no longer
// be using the pipelines. Without a device context only the table is cleared.
void _materials_destroy(void) {
    for (uint32_t i = 0; i < g_renderer.material_count; ++i) {
        for (VkPipeline pipeline : {g_renderer.materials[i].pipeline, g_renderer.material_depth[i]}) {
            if (g_renderer.vk && pipeline) {
                vkDestroyPipeline(g_renderer.vk->device, pipeline, nullptr);
            }
        }
        g_renderer.materials[i] = r_material_t{};
        g_renderer.material_depth[i] = VK_NULL_HANDLE;
    }
    g_renderer.material_count = 0;
}
