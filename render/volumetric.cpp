// The sun shafts' GPU side: samplers, layouts and fixed pipelines at creation, targets on the first render and on
// size or quality changes, and per frame the march, the blur iterations and the additive composite.
#include "render/volumetric.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/bloom.h"
#include "render/post.h"
#include "render/r_shader.h"

#include <cstdio>

namespace {

constexpr const char *_TAG = "Renderer";
// Two target sets and one depth set for each frame in flight; both the pool size and the
// allocation loop in r_volumetric_create depend on it.
constexpr uint32_t _SETS_PER_FRAME = 3;

// Clamping to the edge makes samples beyond the border repeat the outermost texels instead of
// wrapping to the opposite side. Returns a null handle on failure, which the caller checks.
VkSampler _sampler(vk_context_t *vk, VkFilter filter) {
    VkSamplerCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = info.minFilter = filter;
    info.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    info.addressModeU = info.addressModeV = info.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler sampler = VK_NULL_HANDLE;
    return vkCreateSampler(vk->device, &info, nullptr, &sampler) == VK_SUCCESS ? sampler : VK_NULL_HANDLE;
}

// The one push range starts at offset 0 and is visible to the fragment stage only, so every
// vkCmdPushConstants with these layouts must name that same stage.
VkPipelineLayout _layout(vk_context_t *vk, const VkDescriptorSetLayout *sets, uint32_t count, uint32_t push) {
    VkPushConstantRange range{VK_SHADER_STAGE_FRAGMENT_BIT, 0, push};
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = count;
    info.pSetLayouts = sets;
    info.pushConstantRangeCount = 1;
    info.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    return vkCreatePipelineLayout(vk->device, &info, nullptr, &layout) == VK_SUCCESS ? layout : VK_NULL_HANDLE;
}

void _write(vk_context_t *vk, VkDescriptorSet set, VkSampler sampler, VkImageView view) {
    // The layout named here must be the image's real one when it is sampled. _pass_end leaves the
    // targets in it; the scene's depth image has to be in it before r_volumetric_render.
    const VkDescriptorImageInfo image{sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = 0;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    write.pImageInfo = &image;
    vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
}

// The vertex module is borrowed from the caller, while the fragment module lives only for this
// call. A null result means either the shader did not load or the pipeline was not built.
VkPipeline _pipeline(vk_context_t *vk, VkPipelineLayout layout, VkShaderModule vertex, const char *key, VkFormat format,
                     uint32_t blend) {
    VkShaderModule fragment = r_shader_load(vk, key);
    if (!fragment) {
        return VK_NULL_HANDLE;
    }
    VkPipeline pipeline = r_post_pipeline(vk, layout, vertex, fragment, format, VK_FORMAT_UNDEFINED, blend);
    vkDestroyShaderModule(vk->device, fragment, nullptr);
    return pipeline;
}

// Carries both pointers through the single user argument that the pipeline cache hands to
// _march_build.
struct _build_ctx_t {
    r_volumetric_t *volumetric;
    vk_context_t *vk;
};

// Cache callback that turns a shader name into a march pipeline on first use. It needs
// march_layout, vertex and color_format to be set, which creation does before any render.
VkPipeline _march_build(void *user, const char *name) {
    const _build_ctx_t *ctx = static_cast<const _build_ctx_t *>(user);
    char key[160];
    // snprintf returns the full length without the terminator, so a name of 154 characters plus
    // the 5 of ".frag" just fits in 160 bytes, and one of 155 is refused rather than cut short.
    if (snprintf(key, sizeof(key), "%s.frag", name) >= static_cast<int>(sizeof(key))) {
        return VK_NULL_HANDLE;
    }
    r_volumetric_t *v = ctx->volumetric;
    return _pipeline(ctx->vk, v->march_layout, v->vertex, key, v->color_format, R_POST_BLEND_NONE);
}

// Here user is the vk_context_t itself, not the _build_ctx_t that _march_build receives.
void _pipeline_destroy(void *user, VkPipeline pipeline) {
    if (pipeline) {
        vkDestroyPipeline(static_cast<vk_context_t *>(user)->device, pipeline, nullptr);
    }
}

// The GPU must be done with the targets before this runs. The descriptor sets stay allocated and
// are pointed at new views by _targets_create.
void _targets_destroy(r_volumetric_t *v, vk_context_t *vk) {
    for (r_volumetric_frame_t &f : v->frames) {
        for (uint32_t i = 0; i < 2; ++i) {
            r_post_image_destroy(vk, &f.image[i], &f.view[i], &f.allocation[i]);
        }
        // Forgetting the view makes the next render write the depth set again.
        f.depth_view = VK_NULL_HANDLE;
    }
    // A zero size never matches a scene that render accepts, so the next render is sure to rebuild
    // the targets.
    v->full_width = v->full_height = v->width = v->height = v->divisor = 0;
}

// Builds two images for each frame in flight, so that the blur can read one while writing the
// other. The sizes are stored only once all images exist; after a failure they stay zero and the
// next render tries again.
bool _targets_create(r_volumetric_t *v, vk_context_t *vk, uint32_t width, uint32_t height, uint32_t divisor) {
    uint32_t w = 0, h = 0;
    r_volumetric_target_size(width, height, divisor, &w, &h);
    for (r_volumetric_frame_t &f : v->frames) {
        for (uint32_t i = 0; i < 2; ++i) {
            if (!r_post_image_create(
                    vk, w, h, v->color_format, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, VK_SAMPLE_COUNT_1_BIT, &f.image[i], &f.view[i], &f.allocation[i])) {
                logger_log(LOG_ERROR, _TAG, "Failed to build volumetric targets");
                // Also runs over the images not reached yet, whose handles are still null.
                _targets_destroy(v, vk);
                return false;
            }
            // Set i reads image i of the same frame, so binding target_sets[0] means sampling the
            // result of a pass into target 0.
            _write(vk, f.target_sets[i], v->linear_sampler, f.view[i]);
        }
    }
    v->full_width = width;
    v->full_height = height;
    v->width = w;
    v->height = h;
    v->divisor = divisor;
    return true;
}

// A pass into target i of the frame: colour attachment before (contents not loaded), shader read after.
void _pass_begin(VkCommandBuffer cb, r_volumetric_frame_t &f, uint32_t i, uint32_t w, uint32_t h) {
    // The wait is on fragment shader reads because an earlier pass may have sampled this image, as
    // the blur does when it swaps the two targets.
    r_post_color_barrier(cb, f.image[i], VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
    r_post_rendering_begin(cb, f.view[i], w, h, false);
}

// Rendering has to end before the layout change. The barrier then makes the finished colour writes
// visible to the next pass that samples this target.
void _pass_end(VkCommandBuffer cb, r_volumetric_frame_t &f, uint32_t i) {
    vkCmdEndRendering(cb);
    r_post_color_barrier(cb, f.image[i], VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

// Serves both the blur and the additive pipeline, which share blur_layout: one image set and four
// floats, the 16 bytes pushed here.
void _post_draw(VkCommandBuffer cb, r_volumetric_t *v, VkPipeline pipeline, VkDescriptorSet set, const float push[4]) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, v->blur_layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cb, v->blur_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, push);
    vkCmdDraw(cb, 3, 1, 0, 0);
}

} // namespace

// Everything that does not depend on the scene size is made here; targets and march pipelines wait
// for the first render. The ok flag carries the first failure past the remaining steps to a single
// cleanup.
r_volumetric_t *r_volumetric_create(vk_context_t *vk, VkDescriptorSetLayout shadow_set_layout) {
    if (!vk || !shadow_set_layout) {
        return nullptr;
    }
    r_volumetric_t *v = static_cast<r_volumetric_t *>(mem_calloc(1, sizeof(r_volumetric_t)));
    if (!v) {
        return nullptr;
    }
    // Comes before any step that can fail, because r_volumetric_destroy clears this cache even for
    // a half-built record.
    r_pipeline_cache_init(&v->march, 8);
    // Used for the targets and all pipelines. The composite draws straight into the scene's colour
    // view, so that view must have this format too.
    v->color_format = vk->swapchain_format;
    v->nearest_sampler = _sampler(vk, VK_FILTER_NEAREST);
    v->linear_sampler = _sampler(vk, VK_FILTER_LINEAR);
    bool ok = v->nearest_sampler && v->linear_sampler;
    if (ok) {
        const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                   VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.bindingCount = 1;
        info.pBindings = &binding;
        ok = vkCreateDescriptorSetLayout(vk->device, &info, nullptr, &v->set_layout) == VK_SUCCESS;
    }
    if (ok) {
        // Each set holds one image, so the descriptor count equals the set count.
        const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER,
                                        _SETS_PER_FRAME * VK_FRAMES_IN_FLIGHT};
        VkDescriptorPoolCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        info.maxSets = _SETS_PER_FRAME * VK_FRAMES_IN_FLIGHT;
        info.poolSizeCount = 1;
        info.pPoolSizes = &size;
        ok = vkCreateDescriptorPool(vk->device, &info, nullptr, &v->pool) == VK_SUCCESS;
    }
    for (r_volumetric_frame_t &f : v->frames) {
        VkDescriptorSet *sets[_SETS_PER_FRAME] = {&f.target_sets[0], &f.target_sets[1], &f.depth_set};
        for (VkDescriptorSet *s : sets) {
            if (!ok) {
                // Leaves only the inner loop; the remaining frames are still visited, but with ok
                // false they allocate nothing.
                break;
            }
            VkDescriptorSetAllocateInfo info{};
            info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
            info.descriptorPool = v->pool;
            info.descriptorSetCount = 1;
            info.pSetLayouts = &v->set_layout;
            ok = vkAllocateDescriptorSets(vk->device, &info, s) == VK_SUCCESS;
        }
    }
    if (ok) {
        // The order fixes the set numbers: shadow is set 0 and scene depth set 1, as
        // r_volumetric_render binds them.
        const VkDescriptorSetLayout march_sets[2] = {shadow_set_layout, v->set_layout};
        v->march_layout = _layout(vk, march_sets, 2, sizeof(r_volumetric_push_t));
        v->blur_layout = _layout(vk, &v->set_layout, 1, 16);
        ok = v->march_layout && v->blur_layout;
    }
    if (!ok) {
        r_volumetric_destroy(vk, v);
        return nullptr;
    }
    // Kept for the life of the record, since march pipelines are built later, whenever a new
    // shader name is first rendered.
    v->vertex = r_shader_load(vk, "base:shaders/post/post.vert");
    if (v->vertex) {
        v->blur =
            _pipeline(vk, v->blur_layout, v->vertex, "base:shaders/post/blur.frag", v->color_format, R_POST_BLEND_NONE);
        v->add =
            _pipeline(vk, v->blur_layout, v->vertex, "base:shaders/post/blit.frag", v->color_format, R_POST_BLEND_ADD);
    }
    if (!v->vertex || !v->blur || !v->add) {
        logger_log(LOG_ERROR, _TAG, "Failed to build volumetric pipelines (shaders missing?)");
        r_volumetric_destroy(vk, v);
        return nullptr;
    }
    return v;
}

// The GPU must have finished with all of these objects. Null handles are skipped, so a partly
// created record can be passed; without a context only the memory is released.
void r_volumetric_destroy(vk_context_t *vk, r_volumetric_t *v) {
    if (!v) {
        return;
    }
    if (vk) {
        VkDevice device = vk->device;
        _targets_destroy(v, vk);
        r_pipeline_cache_clear(&v->march, _pipeline_destroy, vk);
        for (VkPipeline p : {v->blur, v->add}) {
            if (p) {
                vkDestroyPipeline(device, p, nullptr);
            }
        }
        if (v->vertex) {
            vkDestroyShaderModule(device, v->vertex, nullptr);
        }
        for (VkPipelineLayout l : {v->march_layout, v->blur_layout}) {
            if (l) {
                vkDestroyPipelineLayout(device, l, nullptr);
            }
        }
        // Destroying the pool also frees the sets allocated from it, so they are not freed one by
        // one.
        if (v->pool) {
            vkDestroyDescriptorPool(device, v->pool, nullptr);
        }
        if (v->set_layout) {
            vkDestroyDescriptorSetLayout(device, v->set_layout, nullptr);
        }
        for (VkSampler s : {v->nearest_sampler, v->linear_sampler}) {
            if (s) {
                vkDestroySampler(device, s, nullptr);
            }
        }
    }
    mem_free(v);
}

// Every false return comes before the first recorded command, so a skipped effect leaves the
// command buffer as it was. The passes begin their own rendering, so the caller must not have one
// open.
bool r_volumetric_render(r_volumetric_t *v, vk_context_t *vk, VkCommandBuffer cb, const r_bloom_scene_t *scene,
                         VkDescriptorSet shadow_set, const float view_proj[16], const float sun[3], float sun_strength,
                         float shadow_range, const r_volumetric_params_t *params, int32_t quality) {
    if (!v || !vk || !scene || !scene->color_view || !scene->depth_view || !shadow_set || !params) {
        return false;
    }
    r_volumetric_plan_t plan;
    // The plan supplies the target divisor, the blur count and the march's push block; when it
    // declines, there is nothing to draw this frame.
    if (!r_volumetric_plan(params, view_proj, sun, sun_strength, shadow_range, quality, &plan)) {
        return false;
    }
    if (scene->width == 0 || scene->height == 0) {
        return false;
    }
    // A quality change can rebuild the targets at an unchanged scene size, for example when only
    // the divisor goes from 2 to 4.
    if (scene->width != v->full_width || scene->height != v->full_height || plan.quality.divisor != v->divisor) {
        // The targets of all frames are replaced, and earlier submitted frames may still be
        // reading theirs.
        vkDeviceWaitIdle(vk->device);
        _targets_destroy(v, vk);
        if (!_targets_create(v, vk, scene->width, scene->height, plan.quality.divisor)) {
            return false;
        }
    }
    _build_ctx_t ctx{v, vk};
    const char *name = params->shader ? params->shader : R_VOLUMETRIC_SHADER_DEFAULT;
    // Builds the pipeline through _march_build when the cache has none for this name, which is why
    // ctx only has to live for this call.
    const VkPipeline march =
        r_pipeline_cache_get(&v->march, name, _march_build, &ctx, "Volumetric shader '%s' unavailable");
    if (!march) {
        return false;
    }
    // Each frame in flight has its own targets and sets, so recording this one does not touch
    // images that an earlier frame is still using.
    r_volumetric_frame_t &f = v->frames[vk->frame_index % VK_FRAMES_IN_FLIGHT];
    // The view is remembered for each frame slot, so a new depth view is written once per slot and
    // unchanged ones cost no descriptor update.
    if (f.depth_view != scene->depth_view) {
        _write(vk, f.depth_set, v->nearest_sampler, scene->depth_view);
        f.depth_view = scene->depth_view;
    }
    // The march and blur run at the reduced target size; the viewport goes back to the scene size
    // before the composite.
    r_post_viewport_set(cb, v->width, v->height);
    _pass_begin(cb, f, 0, v->width, v->height);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, march);
    const VkDescriptorSet sets[2] = {shadow_set, f.depth_set};
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, v->march_layout, 0, 2, sets, 0, nullptr);
    vkCmdPushConstants(cb, v->march_layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(plan.push), &plan.push);
    vkCmdDraw(cb, 3, 1, 0, 0);
    _pass_end(cb, f, 0);
    // Each iteration goes from target 0 to 1 and back to 0, with the flag choosing the blur
    // direction. Two iterations make four passes, and the result is in target 0 for any count,
    // including zero, when the march output is used unblurred.
    for (uint32_t i = 0; i < plan.quality.blur_iterations; ++i) {
        float push[4];
        r_volumetric_blur_push(false, v->width, v->height, push);
        _pass_begin(cb, f, 1, v->width, v->height);
        _post_draw(cb, v, v->blur, f.target_sets[0], push);
        _pass_end(cb, f, 1);
        r_volumetric_blur_push(true, v->width, v->height, push);
        _pass_begin(cb, f, 0, v->width, v->height);
        _post_draw(cb, v, v->blur, f.target_sets[1], push);
        _pass_end(cb, f, 0);
    }
    r_post_viewport_set(cb, scene->width, scene->height);
    // The last argument keeps the scene's colour, unlike in _pass_begin, because the shafts are
    // added on top of it.
    r_post_rendering_begin(cb, scene->color_view, scene->width, scene->height, true);
    const float add[4] = {1.0f, 0.0f, 0.0f, 0.0f};
    // The set uses the linear sampler, so the smaller target is interpolated as it is stretched
    // over the full scene.
    _post_draw(cb, v, v->add, f.target_sets[0], add);
    vkCmdEndRendering(cb);
    return true;
}
