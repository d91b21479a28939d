/*
 * Owns the Vulkan side of the celestial bodies: one pipeline layout shared by the record's bodies
 * and one pipeline per body. Creation makes the layout, loads the common vertex shader and lets
 * r_celestials_parse call _build for each accepted element, which loads the fragment shader and
 * returns the pipeline. Drawing then walks the sorted bodies, pushing a fresh block for each. The
 * caller owns the returned record and releases it with r_celestials_destroy.
 */
#include "render/r_celestial_gpu.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/camera.h"
#include "render/post.h"
#include "render/r_shader.h"

#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";
constexpr const char *_VERTEX_SHADER = "base:shaders/celestials/celestial.vert";
constexpr const char *_KEY_PREFIX = "base:shaders/celestials/";

// What _build needs, passed through the parser's user pointer. It lives on the stack of
// r_celestials_create and is used only while the parse runs.
struct _build_t {
    vk_context_t *vk;
    VkPipelineLayout layout;
    VkShaderModule vertex;
};

// The body's type as it stands in its shader key ("base:shaders/celestials/<type>.frag").
void _type_of(const char *key, char *out, size_t capacity) {
    const size_t prefix = strlen(_KEY_PREFIX);
    const char *type = strncmp(key, _KEY_PREFIX, prefix) == 0 ? key + prefix : key;
    size_t length = strlen(type);
    // For "base:shaders/celestials/moon.frag" the prefix is already skipped, so "moon.frag" of
    // length 9 is cut to 4, leaving "moon".
    if (length >= 5 && strcmp(type + length - 5, ".frag") == 0) {
        length -= 5;
    }
    length = length < capacity - 1 ? length : capacity - 1;
    memcpy(out, type, length);
    out[length] = '\0';
}

void *_build(void *user, const r_celestial_body_t *body) {
    const _build_t *b = static_cast<const _build_t *>(user);
    char type[R_CELESTIAL_KEY_MAX + 1];
    _type_of(body->shader_key, type, sizeof(type));
    VkShaderModule fragment = r_shader_load(b->vk, body->shader_key);
    if (!fragment) {
        logger_log(LOG_WARN, _TAG, "Celestial '%s' has no shader '%s', skipping", type, body->shader_key);
        return nullptr;
    }
    // Blending and depth test on, no depth writes: bodies blend over those drawn before them and
    // do not hide each other through depth.
    VkPipeline pipeline = r_fullscreen_pipeline_create(b->vk, b->layout, b->vertex, fragment, true, true);
    // A shader module is needed only while the pipeline is being created, so it is released
    // whether or not that worked.
    vkDestroyShaderModule(b->vk->device, fragment, nullptr);
    if (!pipeline) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the '%s' celestial pipeline", type);
    }
    // A null pipeline becomes a null pointer, which makes the parser skip this body and go on.
    return reinterpret_cast<void *>(pipeline);
}

} // namespace

r_celestials_t *r_celestials_create(vk_context_t *vk, const json_value_t *celestials) {
    if (!vk || !celestials || !celestials->IsArray() || celestials->Empty()) {
        return nullptr;
    }
    // Zeroed memory gives a null layout and a count of 0, so r_celestials_destroy can take the
    // record at any later failure.
    r_celestials_t *record = static_cast<r_celestials_t *>(mem_calloc_q(1, sizeof(r_celestials_t)));
    if (!record) {
        return nullptr;
    }
    // Stage, offset and size must agree with the vkCmdPushConstants call in the draw. The 112
    // bytes fit the 128 that Vulkan guarantees.
    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(r_celestial_push_t)};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(vk->device, &info, nullptr, &record->layout) != VK_SUCCESS) {
        record->layout = VK_NULL_HANDLE;
        logger_log(LOG_ERROR, _TAG, "Failed to create the celestial pipeline layout");
        r_celestials_destroy(vk, record);
        return nullptr;
    }
    _build_t build{vk, record->layout, r_shader_load(vk, _VERTEX_SHADER)};
    if (!build.vertex) {
        r_celestials_destroy(vk, record);
        return nullptr;
    }
    record->count = r_celestials_parse(celestials, _build, &build, record->bodies);
    // Shared by the bodies' pipelines, so it can go only after the parse has built the last one.
    vkDestroyShaderModule(vk->device, build.vertex, nullptr);
    if (record->count == 0) {
        r_celestials_destroy(vk, record);
        return nullptr;
    }
    return record;
}

// Nothing here waits for the GPU, so command buffers using these pipelines must have finished.
void r_celestials_destroy(vk_context_t *vk, r_celestials_t *celestials) {
    if (!celestials) {
        return;
    }
    if (vk) {
        for (uint32_t i = 0; i < celestials->count; ++i) {
            vkDestroyPipeline(vk->device, reinterpret_cast<VkPipeline>(celestials->bodies[i].pipeline), nullptr);
        }
        if (celestials->layout) {
            vkDestroyPipelineLayout(vk->device, celestials->layout, nullptr);
        }
    }
    mem_free(celestials);
}

// Must be recorded inside a rendering whose formats and sample count match the pipelines, with
// viewport and scissor already set.
void r_celestials_draw(const r_celestials_t *celestials, VkCommandBuffer cb, const r_camera_t *camera, float aspect,
                       float fov, float seconds, float day_phase, float day_factor, bool lens_flare) {
    if (!celestials || celestials->count == 0 || !camera) {
        return;
    }
    float right[3], up[3], forward[3];
    r_camera_basis(camera, right, up, forward);
    for (uint32_t i = 0; i < celestials->count; ++i) {
        const r_celestial_body_t &body = celestials->bodies[i];
        r_celestial_push_t push;
        r_celestial_push_build(&body, right, up, forward, aspect, fov, seconds, day_phase, day_factor, lens_flare,
                               &push);
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, reinterpret_cast<VkPipeline>(body.pipeline));
        vkCmdPushConstants(cb, celestials->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(push), &push);
        // Three vertices without a vertex buffer form a single triangle; the vertex shader places
        // it.
        vkCmdDraw(cb, 3, 1, 0, 0);
    }
}
