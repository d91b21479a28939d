/*
 * Owns the sky's pipeline and records its draw. Creation makes the pipeline layout and then the
 * pipeline, and any failure returns null after releasing what was already built. For each draw the
 * camera and the sky values are packed into one push block, pushed to the fragment stage and
 * followed by three vertices. There are no descriptor sets or buffers, so that block is all the
 * pass passes to its shaders.
 */
#include "render/sky.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/camera.h"
#include "render/post.h"
#include "render/r_shader.h"

#include <cmath>
#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";

} // namespace

r_sky_t *r_sky_create(vk_context_t *vk) {
    if (!vk) {
        return nullptr;
    }
    // Zeroed memory keeps unbuilt handles null, which lets r_sky_destroy take a half-built record.
    r_sky_t *sky = static_cast<r_sky_t *>(mem_calloc(1, sizeof(r_sky_t)));
    if (!sky) {
        return nullptr;
    }
    VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, R_SKY_PUSH_BYTES};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(vk->device, &layout, nullptr, &sky->layout) != VK_SUCCESS) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the sky pipeline layout");
        r_sky_destroy(vk, sky);
        return nullptr;
    }
    VkShaderModule vert = r_shader_load(vk, "base:shaders/sky.vert");
    VkShaderModule frag = vert ? r_shader_load(vk, "base:shaders/sky.frag") : VK_NULL_HANDLE;
    if (vert && frag) {
        sky->pipeline = r_fullscreen_pipeline_create(vk, sky->layout, vert, frag, false, true);
        if (!sky->pipeline) {
            logger_log(LOG_ERROR, _TAG, "Failed to create the sky pipeline");
        }
    }
    // A pipeline does not need its shader modules once created, so both go here whether or not it
    // was built.
    if (vert) {
        vkDestroyShaderModule(vk->device, vert, nullptr);
    }
    if (frag) {
        vkDestroyShaderModule(vk->device, frag, nullptr);
    }
    // Catches a missing shader as well as a failed pipeline, since both leave the handle null.
    if (!sky->pipeline) {
        r_sky_destroy(vk, sky);
        return nullptr;
    }
    return sky;
}

void r_sky_destroy(vk_context_t *vk, r_sky_t *sky) {
    if (!sky) {
        return;
    }
    if (vk && sky->pipeline) {
        vkDestroyPipeline(vk->device, sky->pipeline, nullptr);
    }
    if (vk && sky->layout) {
        vkDestroyPipelineLayout(vk->device, sky->layout, nullptr);
    }
    mem_free(sky);
}

void r_sky_push_fill(const r_camera_t *camera, float aspect, float fov, const r_sky_params_t *params,
                     r_sky_push_t *out) {
    memset(out, 0, sizeof(*out));
    r_camera_basis(camera, out->right, out->up, out->forward);
    const float t = std::tan(fov * 0.5f);
    // fov is in radians: for pi / 2 and an aspect of 2, t is 1, giving half_x 2 and half_y 1.
    out->half_x = aspect > 0.0f ? t * aspect : t;
    out->half_y = t;
    out->horizon_cut = params->horizon_cut;
    memcpy(out->sun_dir, params->sun_dir, sizeof(out->sun_dir));
    out->fog_amount = params->fog_amount;
    memcpy(out->sky_color, params->sky_color, sizeof(out->sky_color));
    out->day_factor = params->day_factor;
    memcpy(out->sky_state, params->sky_state, sizeof(out->sky_state));
    memcpy(out->fog_color, params->fog_color, sizeof(out->fog_color));
    out->in_cloud = params->in_cloud;
}

void r_sky_draw(r_sky_t *sky, VkCommandBuffer cb, const r_camera_t *camera, float aspect, float fov,
                const r_sky_params_t *params) {
    if (!sky || !sky->pipeline) {
        return;
    }
    r_sky_push_t push;
    r_sky_push_fill(camera, aspect, fov, params, &push);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, sky->pipeline);
    vkCmdPushConstants(cb, sky->layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, R_SKY_PUSH_BYTES, &push);
    // No vertex buffer is bound and no rendering is begun here, so the caller must already have
    // one open.
    vkCmdDraw(cb, 3, 1, 0, 0);
}
