// The atmosphere's GPU passes: one descriptor set per frame in flight holding the weather parameter block, one
// pipeline layout, and full-screen pipelines per effect made on first use by shader name. A shader that is missing
// or fails switches only its effect off, with one warning; the frame goes on.
#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/time.h"
#include "render/post.h"
#include "render/r_shader.h"
#include "render/renderer_atmos_internal.h"
#include "render/renderer_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";
constexpr float _PI = 3.14159265f;

float _fov(void) {
    const float fov = static_cast<float>(config_float_get("graphics.fov")) * _PI / 180.0f;
    return fov < 0.35f ? _PI / 2.0f : fov;
}

float _aspect(void) {
    const vk_context_t *vk = g_renderer.vk;
    return vk && vk->height ? static_cast<float>(vk->width) / static_cast<float>(vk->height) : 1.0f;
}

// A full-screen pipeline of the fragment shader key (with its ".frag"), alpha-blended over what is there; null when
// the shader or the pipeline fails (the shader loader logs why).
VkPipeline _pipeline_make(const char *fragment_key, bool depth_test) {
    vk_context_t *vk = g_renderer.vk;
    r_atmos_session_t &a = g_renderer.atmos;
    if (!vk || !a.layout) {
        return VK_NULL_HANDLE;
    }
    VkShaderModule vert = r_shader_load(vk, R_ATMOS_VERTEX_SHADER);
    VkShaderModule frag = vert ? r_shader_load(vk, fragment_key) : VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vert && frag) {
        pipeline = r_fullscreen_pipeline_create(vk, a.layout, vert, frag, true, depth_test);
    }
    if (vert) {
        vkDestroyShaderModule(vk->device, vert, nullptr);
    }
    if (frag) {
        vkDestroyShaderModule(vk->device, frag, nullptr);
    }
    return pipeline;
}

// Cache builder: the name is a shader key without its stage suffix.
void *_build_by_name(void *user, const char *name) {
    char key[160];
    if (snprintf(key, sizeof(key), "%s.frag", name) >= static_cast<int>(sizeof(key))) {
        return nullptr;
    }
    return reinterpret_cast<void *>(_pipeline_make(key, user != nullptr));
}

void _destroy_pipeline(void *, void *pipeline) {
    if (pipeline && g_renderer.vk) {
        vkDestroyPipeline(g_renderer.vk->device, reinterpret_cast<VkPipeline>(pipeline), nullptr);
    }
}

void *_build_celestial(void *, const r_celestial_body_t *body) {
    VkPipeline pipeline = _pipeline_make(body->shader_key, true);
    if (!pipeline) {
        logger_log(LOG_WARN, _TAG, "Celestial '%s' has no shader '%s', skipping", body->shader_key, body->shader_key);
    }
    return reinterpret_cast<void *>(pipeline);
}

// Warns once per effect; true when the effect has a pipeline.
bool _effect_ready(uint32_t effect, const void *pipeline, const char *what) {
    r_atmos_session_t &a = g_renderer.atmos;
    if (pipeline) {
        return true;
    }
    if (!(a.failed & effect)) {
        a.failed |= effect;
        logger_log(LOG_WARN, _TAG, "The %s shader is unavailable — %s off for this session", what, what);
    }
    return false;
}

void _push(VkCommandBuffer cb, VkPipeline pipeline, const void *block, uint32_t size) {
    r_atmos_session_t &a = g_renderer.atmos;
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, a.layout, 0, 1,
                            &a.sets[g_renderer.vk->frame_index % VK_FRAMES_IN_FLIGHT], 0, nullptr);
    vkCmdPushConstants(cb, a.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, size, block);
    vkCmdDraw(cb, 3, 1, 0, 0);
}

} // namespace

bool _atmos_gpu_create(void) {
    vk_context_t *vk = g_renderer.vk;
    r_atmos_session_t &a = g_renderer.atmos;
    if (!vk) {
        return false;
    }
    VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                         nullptr};
    VkDescriptorSetLayoutCreateInfo set_info{};
    set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_info.bindingCount = 1;
    set_info.pBindings = &binding;
    if (vkCreateDescriptorSetLayout(vk->device, &set_info, nullptr, &a.set_layout) != VK_SUCCESS) {
        return false;
    }
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, VK_FRAMES_IN_FLIGHT};
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool_info.maxSets = VK_FRAMES_IN_FLIGHT;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    if (vkCreateDescriptorPool(vk->device, &pool_info, nullptr, &a.descriptor_pool) != VK_SUCCESS) {
        return false;
    }
    VkDescriptorSetLayout layouts[VK_FRAMES_IN_FLIGHT];
    for (VkDescriptorSetLayout &l : layouts) {
        l = a.set_layout;
    }
    VkDescriptorSetAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    alloc.descriptorPool = a.descriptor_pool;
    alloc.descriptorSetCount = VK_FRAMES_IN_FLIGHT;
    alloc.pSetLayouts = layouts;
    if (vkAllocateDescriptorSets(vk->device, &alloc, a.sets) != VK_SUCCESS) {
        return false;
    }
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        info.size = sizeof(wx_params_t);
        info.usage = VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        if (gpu_buffer_create(vk->allocator, &info, GPU_MEMORY_UPLOAD, 0, nullptr, &a.ubo[i], &a.ubo_allocation[i]) !=
                VK_SUCCESS ||
            !gpu_allocation_mapped(a.ubo_allocation[i])) {
            return false;
        }
        memset(gpu_allocation_mapped(a.ubo_allocation[i]), 0, sizeof(wx_params_t));
        VkDescriptorBufferInfo buffer{a.ubo[i], 0, sizeof(wx_params_t)};
        VkWriteDescriptorSet write{};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = a.sets[i];
        write.dstBinding = 0;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        write.pBufferInfo = &buffer;
        vkUpdateDescriptorSets(vk->device, 1, &write, 0, nullptr);
    }
    VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, R_ATMOS_PUSH_BYTES};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &a.set_layout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    if (vkCreatePipelineLayout(vk->device, &layout, nullptr, &a.layout) != VK_SUCCESS) {
        a.layout = VK_NULL_HANDLE;
        return false;
    }
    a.lightning = _pipeline_make("base:shaders/weather/lightning.frag", false);
    return true;
}

void _atmos_gpu_destroy(void) {
    vk_context_t *vk = g_renderer.vk;
    r_atmos_session_t &a = g_renderer.atmos;
    if (!vk) {
        return;
    }
    r_pipeline_cache_clear(&a.cloud_pipelines, _destroy_pipeline, nullptr);
    r_pipeline_cache_clear(&a.volumetric_pipelines, _destroy_pipeline, nullptr);
    r_pipeline_cache_clear(&a.overlay_pipelines, _destroy_pipeline, nullptr);
    for (r_pipeline_cache_t &c : a.overlays.tint_pipelines) {
        r_pipeline_cache_clear(&c, _destroy_pipeline, nullptr);
    }
    for (uint32_t i = 0; i < a.body_count; ++i) {
        _destroy_pipeline(nullptr, a.bodies[i].pipeline);
    }
    a.body_count = 0;
    if (a.lightning) {
        vkDestroyPipeline(vk->device, a.lightning, nullptr);
    }
    if (a.layout) {
        vkDestroyPipelineLayout(vk->device, a.layout, nullptr);
    }
    for (uint32_t i = 0; i < VK_FRAMES_IN_FLIGHT; ++i) {
        if (a.ubo[i]) {
            gpu_buffer_destroy(vk->allocator, a.ubo[i], a.ubo_allocation[i]);
        }
    }
    if (a.descriptor_pool) {
        vkDestroyDescriptorPool(vk->device, a.descriptor_pool, nullptr);
    }
    if (a.set_layout) {
        vkDestroyDescriptorSetLayout(vk->device, a.set_layout, nullptr);
    }
}

void _atmos_celestials_build(const json_value_t *celestials) {
    r_atmos_session_t &a = g_renderer.atmos;
    for (uint32_t i = 0; i < a.body_count; ++i) {
        _destroy_pipeline(nullptr, a.bodies[i].pipeline);
    }
    a.body_count = 0;
    if (!celestials || !a.layout) {
        return;
    }
    a.body_count = r_celestials_parse(celestials, _build_celestial, nullptr, a.bodies);
}

void _atmos_sky_draw(VkCommandBuffer cb) {
    r_atmos_session_t &a = g_renderer.atmos;
    vk_context_t *vk = g_renderer.vk;
    if (!a.active || !a.layout || !vk) {
        return;
    }
    gpu_allocation_t *ubo = a.ubo_allocation[vk->frame_index % VK_FRAMES_IN_FLIGHT];
    memcpy(gpu_allocation_mapped(ubo), &a.params, sizeof(a.params));
    gpu_allocation_flush(vk->allocator, ubo, 0, VK_WHOLE_SIZE);

    float right[3], up[3], forward[3];
    r_camera_basis(&g_renderer.camera, right, up, forward);
    for (uint32_t i = 0; i < a.body_count; ++i) {
        r_celestial_push_t push;
        r_celestial_push_build(&a.bodies[i], right, up, forward, _aspect(), _fov(), a.seconds, a.day_phase,
                               a.day_factor, a.bodies[i].kind == R_CELESTIAL_SUN, &push);
        _push(cb, reinterpret_cast<VkPipeline>(a.bodies[i].pipeline), &push, sizeof(push));
    }
    if (a.cloud_params_ok) {
        const char *name = a.cloud_params.shader ? a.cloud_params.shader : R_CLOUDS_SHADER_DEFAULT;
        void *pipeline = r_pipeline_cache_get(&a.cloud_pipelines, name, _build_by_name, &a,
                                              "Cloud shader '%s' is unavailable — clouds off");
        if (pipeline) {
            r_cloud_march_push_t push;
            r_cloud_march_push_build(&a.cloud_params, &push);
            _push(cb, reinterpret_cast<VkPipeline>(pipeline), &push, sizeof(push));
        }
    }
    if (a.volumetric_on) {
        const char *name = a.wx.volumetric_shader ? a.wx.volumetric_shader : R_VOLUMETRIC_SHADER_DEFAULT;
        void *pipeline = r_pipeline_cache_get(&a.volumetric_pipelines, name, _build_by_name, nullptr,
                                              "Volumetric shader '%s' is unavailable — light shafts off");
        if (pipeline) {
            _push(cb, reinterpret_cast<VkPipeline>(pipeline), &a.volumetric.push, sizeof(a.volumetric.push));
        }
    }
}

void _atmos_overlay_draw(VkCommandBuffer cb) {
    r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active || !a.layout || !g_renderer.vk) {
        return;
    }
    const float clock = r_clock_seconds(time_monotonic_ms_get());
    float right[3], up[3], forward[3];
    r_camera_basis(&g_renderer.camera, right, up, forward);
    if (a.overlay.shader) {
        void *pipeline = r_pipeline_cache_get(&a.overlay_pipelines, a.overlay.shader, _build_by_name, nullptr,
                                              "Weather overlay shader '%s' is unavailable — overlay off");
        if (pipeline) {
            r_overlay_push_t push{a.overlay.strength, clock, _aspect(), forward[1]};
            _push(cb, reinterpret_cast<VkPipeline>(pipeline), &push, sizeof(push));
        }
    }
    if (a.bolt_count > 0 && _effect_ready(R_ATMOS_LIGHTNING, a.lightning, "lightning")) {
        const float t = std::tan(_fov() * 0.5f);
        for (uint32_t i = 0; i < a.bolt_count; ++i) {
            r_lightning_push_t push{};
            memcpy(push.right, right, sizeof(push.right));
            memcpy(push.up, up, sizeof(push.up));
            memcpy(push.forward, forward, sizeof(push.forward));
            push.half_width = t * _aspect();
            push.half_height = t;
            memcpy(push.offset, a.bolts[i].offset, sizeof(push.offset));
            push.age = a.bolts[i].age;
            memcpy(push.color, a.bolts[i].color, sizeof(push.color));
            push.strength = a.bolts[i].strength;
            push.seed = a.bolts[i].seed;
            _push(cb, a.lightning, &push, sizeof(push));
        }
    }
    if (a.medium.medium != R_MEDIUM_NONE) {
        const char *name = a.medium.medium == R_MEDIUM_LIQUID ? R_SUBMERGED_SHADER : R_SUBMERGED_GAS_SHADER;
        void *pipeline = r_pipeline_cache_get(&a.overlays.tint_pipelines[0], name, _build_by_name, nullptr,
                                              "Submerged shader '%s' is unavailable — tint off");
        if (pipeline) {
            r_submerged_push_t push{};
            memcpy(push.color, a.submerged_tint, sizeof(push.color));
            push.alpha = a.submerged_tint[3];
            push.clock = clock;
            push.aspect = _aspect();
            _push(cb, reinterpret_cast<VkPipeline>(pipeline), &push, sizeof(push));
        }
    }
}
