// The atmosphere's GPU passes: one pipeline layout over the weather map set, full-screen pipelines per effect made
// on first use by shader name (one variant for the scene pass, one for the reopened off-screen scene colour), and
// the cloud and sun-shaft records. A shader that is missing or fails switches only its effect off, with one
// warning; the frame goes on. The prepass (renderer_draw.cpp) calls each pass at its step of the frame.
#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "render/bloom.h"
#include "render/clouds.h"
#include "render/post.h"
#include "render/r_celestial_gpu.h"
#include "render/r_lod.h"
#include "render/r_shader.h"
#include "render/renderer_atmosphere_internal.h"
#include "render/renderer_internal.h"
#include "render/volumetric.h"
#include "render/weather_draw.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";

// Where an atmosphere pass draws: inside the scene pass (the session's sample count, its depth attachment), or into
// the off-screen scene colour reopened after the scene pass (one sample, no depth). The submerged tint keeps one
// pipeline cache per kind, indexed by it.
enum class _pass_kind_t : uint32_t {
    scene = 0,
    offscreen = 1,
};

uint32_t _frame(void) {
    return g_renderer.vk ? g_renderer.vk->frame_index % VK_FRAMES_IN_FLIGHT : 0;
}

VkDescriptorSet _weather_set(void) {
    return g_renderer.weather ? r_weather_map_set(g_renderer.weather, _frame()) : VK_NULL_HANDLE;
}

// A full-screen pipeline of the fragment shader key (with its ".frag"), alpha-blended over what is there, for the
// pass kind; null when the shader or the pipeline fails (the shader loader logs why).
VkPipeline _pipeline_make(const char *fragment_key, _pass_kind_t kind) {
    vk_context_t *vk = g_renderer.vk;
    r_atmos_session_t &a = g_renderer.atmos;
    if (!vk || !a.layout) {
        return VK_NULL_HANDLE;
    }
    VkShaderModule vert = r_shader_load(vk, R_ATMOS_VERTEX_SHADER);
    VkShaderModule frag = vert ? r_shader_load(vk, fragment_key) : VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vert && frag) {
        pipeline =
            kind == _pass_kind_t::scene
                ? r_fullscreen_pipeline_create(vk, a.layout, vert, frag, true, false)
                : r_fullscreen_pipeline_create_ex(vk, a.layout, vert, frag, true, false, false, vk->swapchain_format,
                                                  VK_SAMPLE_COUNT_1_BIT, VK_FORMAT_UNDEFINED);
    }
    if (vert) {
        vkDestroyShaderModule(vk->device, vert, nullptr);
    }
    if (frag) {
        vkDestroyShaderModule(vk->device, frag, nullptr);
    }
    return pipeline;
}

// The submerged tints' cache builder: the name is a shader key without its stage suffix, user the pass kind.
VkPipeline _tint_pipeline_build(void *user, const char *name) {
    char key[160];
    if (snprintf(key, sizeof(key), "%s.frag", name) >= static_cast<int>(sizeof(key))) {
        return VK_NULL_HANDLE;
    }
    return _pipeline_make(key, *static_cast<const _pass_kind_t *>(user));
}

void _pipeline_destroy(void *, VkPipeline pipeline) {
    if (pipeline && g_renderer.vk) {
        vkDestroyPipeline(g_renderer.vk->device, pipeline, nullptr);
    }
}

void _push(VkCommandBuffer cb, VkPipeline pipeline, const void *block, uint32_t size) {
    r_atmos_session_t &a = g_renderer.atmos;
    const VkDescriptorSet set = _weather_set();
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, a.layout, 0, 1, &set, 0, nullptr);
    vkCmdPushConstants(cb, a.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, size, block);
    vkCmdDraw(cb, 3, 1, 0, 0);
}

// Weather overlay, lightning bolts and the submerged tint, into the pass of the kind.
void _overlays_draw(VkCommandBuffer cb, _pass_kind_t kind) {
    r_atmos_session_t &a = g_renderer.atmos;
    const float clock = a.clock_seconds;
    float right[3], up[3], forward[3];
    r_camera_basis(&g_renderer.camera, right, up, forward);
    // The weather overlay and the lightning flashes, through the weather's own pipelines: single-sample into the
    // reopened off-screen scene colour, with the scene's samples and depth in the swapchain pass.
    // Under a liquid its surface hides the rain and the flashes; the submerged tint below shows the liquid.
    vk_context_t *vk = g_renderer.vk;
    const bool single_sample = kind == _pass_kind_t::offscreen;
    const bool weather_seen = r_weather_seen_from(&a.medium);
    if (weather_seen && a.overlay.shader && g_renderer.weather) {
        r_weather_overlay_params_t overlay{};
        overlay.shader = a.overlay.shader;
        overlay.day_factor = a.day_factor;
        overlay.intensity = a.overlay.strength;
        overlay.cross_wind = a.wx.cloud_wind[0] * right[0] + a.wx.cloud_wind[1] * right[2];
        overlay.values[0] = a.wx.cloud_drift[3];
        overlay.values[1] = a.wx.wind_speed;
        overlay.single_sample = single_sample;
        r_weather_overlay_draw(g_renderer.weather, vk, cb, r_view_aspect(), clock, &overlay);
    }
    for (uint32_t i = 0; weather_seen && i < a.bolt_count && g_renderer.weather; ++i) {
        r_weather_lightning_params_t bolt{};
        memcpy(bolt.offset, a.bolts[i].offset, sizeof(bolt.offset));
        bolt.age = a.bolts[i].age;
        memcpy(bolt.vector, a.bolts[i].color, sizeof(bolt.vector));
        bolt.intensity = a.bolts[i].strength;
        bolt.value = a.bolts[i].seed;
        bolt.single_sample = single_sample;
        r_weather_lightning_draw(g_renderer.weather, vk, cb, &g_renderer.camera, r_view_aspect(), r_view_fov(),
                                 a.day_factor, &bolt);
    }
    // The tint's pipelines bind the weather map's set: without the weather's objects there is no tint.
    if (a.medium.medium != R_MEDIUM_NONE && a.submerged_shader && a.layout) {
        r_pipeline_cache_t &cache = a.overlays.tint_pipelines[static_cast<uint32_t>(kind)];
        const VkPipeline pipeline = r_pipeline_cache_get(&cache, a.submerged_shader, _tint_pipeline_build, &kind,
                                                         "Submerged shader '%s' unavailable");
        if (pipeline) {
            r_submerged_push_t push{};
            memcpy(push.color, a.submerged_tint, sizeof(push.color));
            push.alpha = a.submerged_tint[3];
            push.clock = clock;
            push.aspect = r_view_aspect();
            _push(cb, pipeline, &push, sizeof(push));
        }
    }
}

// Orders successive passes that draw into the scene colour (clouds, shafts, overlays).
void _scene_color_barrier(VkCommandBuffer cb, VkImage image) {
    r_post_color_barrier(cb, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
}

} // namespace

void _atmos_gpu_create(void) {
    vk_context_t *vk = g_renderer.vk;
    r_atmos_session_t &a = g_renderer.atmos;
    if (!vk) {
        return;
    }
    // Sun shafts and clouds draw into the scene target, which only a session with bloom has. Each is an effect of its
    // own: a failure leaves that effect off for the session. The shafts march through the sun's shadow set and the
    // scene's depth alone, so they need nothing of the weather's objects.
    if (g_renderer.bloom) {
        a.volumetric_gpu = r_volumetric_create(vk, g_renderer.set_layout);
        if (!a.volumetric_gpu) {
            logger_log(LOG_WARN, _TAG, "Volumetric lighting unavailable (post shaders missing?)");
        }
    }
    // The weather map's set: the clouds read it, and so do the passes of this file's layout (the submerged tint).
    const VkDescriptorSetLayout weather_layout = r_weather_map_set_layout(g_renderer.weather);
    if (weather_layout) {
        VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, R_ATMOS_PUSH_BYTES};
        VkPipelineLayoutCreateInfo layout{};
        layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        layout.setLayoutCount = 1;
        layout.pSetLayouts = &weather_layout;
        layout.pushConstantRangeCount = 1;
        layout.pPushConstantRanges = &push;
        if (vkCreatePipelineLayout(vk->device, &layout, nullptr, &a.layout) != VK_SUCCESS) {
            a.layout = VK_NULL_HANDLE;
            logger_log(LOG_WARN, _TAG, "The atmosphere's passes are unavailable — submerged tints are off");
        }
        a.map_floats = static_cast<float *>(mem_alloc(sizeof(float) * 4 * WX_MAP_CELLS));
        if (g_renderer.bloom) {
            a.clouds_gpu = r_clouds_create(vk, weather_layout);
        }
    }
    if (!a.clouds_gpu) {
        logger_log(LOG_WARN, _TAG, "Volumetric clouds unavailable: no clouds this session");
    }
}

void _atmos_gpu_destroy(void) {
    vk_context_t *vk = g_renderer.vk;
    r_atmos_session_t &a = g_renderer.atmos;
    if (!vk) {
        return;
    }
    r_clouds_destroy(vk, a.clouds_gpu);
    a.clouds_gpu = nullptr;
    r_volumetric_destroy(vk, a.volumetric_gpu);
    a.volumetric_gpu = nullptr;
    for (r_pipeline_cache_t &c : a.overlays.tint_pipelines) {
        r_pipeline_cache_clear(&c, _pipeline_destroy, nullptr);
    }
    r_celestials_destroy(vk, a.celestials);
    a.celestials = nullptr;
    if (a.layout) {
        vkDestroyPipelineLayout(vk->device, a.layout, nullptr);
        a.layout = VK_NULL_HANDLE;
    }
    mem_free(a.map_floats);
    a.map_floats = nullptr;
}

void _atmos_celestials_build(const json_value_t *celestials) {
    r_atmos_session_t &a = g_renderer.atmos;
    r_celestials_destroy(g_renderer.vk, a.celestials);
    a.celestials = r_celestials_create(g_renderer.vk, celestials);
}

void _atmos_weather_map_upload(VkCommandBuffer cb) {
    r_atmos_session_t &a = g_renderer.atmos;
    vk_context_t *vk = g_renderer.vk;
    if (!a.active || !vk || !g_renderer.weather) {
        return;
    }
    // The parameter block every frame, the texels when this frame's copy of the map is out of date.
    const uint8_t bit = static_cast<uint8_t>(1u << _frame());
    if (a.map && a.map->valid && (a.map->upload_dirty & bit) && a.map_floats) {
        wx_map_pack_float_texels(a.map, a.map_floats);
        r_weather_map_upload(g_renderer.weather, vk, cb, a.map->texels, a.map_floats, &a.params);
        a.map->upload_dirty = static_cast<uint8_t>(a.map->upload_dirty & ~bit);
    } else {
        r_weather_map_upload(g_renderer.weather, vk, cb, nullptr, nullptr, &a.params);
    }
}

void _atmos_cloud_shadow_record(VkCommandBuffer cb) {
    r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active || !a.cloud_shadow_on) {
        return;
    }
    a.cloud_shadow_drawn =
        r_clouds_shadow_render(a.clouds_gpu, g_renderer.vk, cb, _weather_set(), g_renderer.cloud_shadow[_frame()],
                               g_renderer.cloud_shadow_view[_frame()], R_CLOUD_SHADOW_SIZE, &a.cloud_shadow)
            ? 1
            : 0;
}

void _atmos_sky(VkCommandBuffer cb, uint8_t offscreen) {
    r_atmos_session_t &a = g_renderer.atmos;
    vk_context_t *vk = g_renderer.vk;
    a.offscreen = offscreen;
    if (!a.active || !vk) {
        return;
    }
    // The bodies have a pipeline layout of their own: they are drawn with or without the weather's objects.
    r_celestials_draw(a.celestials, cb, &g_renderer.camera, r_view_aspect(), r_view_fov(), a.seconds, a.day_phase,
                      a.day_factor, config_bool_get("graphics.lens_flare"));
    // The climate's own sky layer (aurora and the like), over the sky and the bodies.
    if (a.dim.has_atmosphere && a.wx.sky_shader && g_renderer.weather) {
        r_weather_sky_params_t p{};
        p.shader = a.wx.sky_shader;
        memcpy(p.sky_color, a.wx.atmosphere_color.current, sizeof(p.sky_color));
        p.day_factor = a.day_factor;
        memcpy(p.second_color, a.dim.cloud_color, sizeof(p.second_color));
        p.clouds[0] = a.wx.cloud_drift[0];
        p.clouds[1] = a.wx.cloud_drift[1];
        p.weather_amount = a.wx.precipitation.current;
        p.cloud_band[0] = a.wx.cloud_height.current;
        p.cloud_band[1] = a.wx.cloud_thickness.current;
        p.cloud_band[2] = a.wx.cloud_density.current;
        r_weather_sky_pass_draw(g_renderer.weather, vk, cb, &g_renderer.camera, r_view_aspect(), r_view_fov(),
                                a.clock_seconds, &p);
    }
}

void _atmos_scene_end(VkCommandBuffer cb) {
    const r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active || !g_renderer.vk || a.offscreen) {
        return;
    }
    _overlays_draw(cb, _pass_kind_t::scene);
}

bool _atmos_reads_scene_depth(void) {
    const r_atmos_session_t &a = g_renderer.atmos;
    return a.active && (a.clouds.active || a.volumetric_active);
}

void _atmos_scene_depth_readable(VkCommandBuffer cb, const r_bloom_scene_t *scene) {
    if (!_atmos_reads_scene_depth() || !scene->depth_image) {
        return;
    }
    r_post_depth_barrier(cb, scene->depth_image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT,
                         VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                         VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
}

void _atmos_clouds_record(VkCommandBuffer cb, const r_bloom_scene_t *scene, const r_frame_view_t *view) {
    r_atmos_session_t &a = g_renderer.atmos;
    vk_context_t *vk = g_renderer.vk;
    if (!a.active || !a.clouds.active || !a.clouds_gpu || !vk || !scene->color_view) {
        return;
    }
    // The parameter block: the scene's own projection, inverted, and its far plane.
    r_cloud_params_input_t in{};
    in.view_proj_rel = view->view_proj_rel;
    for (int i = 0; i < 3; ++i) {
        in.camera[i] = g_renderer.camera.position[i];
        in.sun[i] = a.sun[i];
        in.sun_color[i] = a.dim.sun_color[i];
        in.cloud_color[i] = a.dim.cloud_color[i];
    }
    in.now_ms = g_renderer.frame_ms;
    in.day_factor = a.day_factor;
    in.far_plane = view->far_plane;
    in.shader = a.wx.cloud_shader;
    in.frame = static_cast<uint32_t>(g_renderer.frame);
    in.no_history = config_bool_get("graphics.clouds_no_history");
    if (!r_cloud_params_build(&in, &a.cloud_params)) {
        return;
    }
    vk_gpu_zone_begin(vk, cb, VK_ZONE_CLOUDS);
    const r_clouds_scene_t target{scene->color_view, scene->depth_view, scene->width, scene->height};
    a.clouds_drawn =
        r_clouds_render(a.clouds_gpu, vk, cb, &target, _weather_set(), &a.cloud_params, a.clouds_quality) ? 1 : 0;
    vk_gpu_zone_end(vk, cb, VK_ZONE_CLOUDS);
}

void _atmos_volumetric_record(VkCommandBuffer cb, const r_bloom_scene_t *scene, const r_frame_view_t *view) {
    r_atmos_session_t &a = g_renderer.atmos;
    vk_context_t *vk = g_renderer.vk;
    if (!a.active || !a.volumetric_active || !a.volumetric_gpu || !vk || !scene->color_view) {
        return;
    }
    if (a.clouds_drawn) {
        _scene_color_barrier(cb, scene->color_image);
    }
    wx_volumetric_params(&a.wx, static_cast<float>(config_float_get("graphics.volumetric_intensity")),
                         static_cast<float>(config_float_get("graphics.volumetric_horizon")),
                         static_cast<float>(config_float_get("graphics.volumetric_horizon_lobe")),
                         static_cast<float>(config_float_get("graphics.volumetric_aureole")), &a.shaft_medium);
    memcpy(a.shaft_view_proj, view->view_proj_rel, sizeof(a.shaft_view_proj));
    vk_gpu_zone_begin(vk, cb, VK_ZONE_VOLUMETRIC);
    a.volumetric_drawn =
        r_volumetric_render(a.volumetric_gpu, vk, cb, scene, g_renderer.frame_sets[_frame()], a.shaft_view_proj, a.sun,
                            a.sun_strength, a.volumetric_range, &a.shaft_medium, a.volumetric_level)
            ? 1
            : 0;
    vk_gpu_zone_end(vk, cb, VK_ZONE_VOLUMETRIC);
}

void _atmos_overlays_offscreen(VkCommandBuffer cb, const r_bloom_scene_t *scene) {
    const r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active || !scene->color_view) {
        return;
    }
    if (a.clouds_drawn || a.volumetric_drawn) {
        _scene_color_barrier(cb, scene->color_image);
    }
    r_post_viewport_set(cb, scene->width, scene->height);
    r_post_rendering_begin(cb, scene->color_view, scene->width, scene->height, true);
    _overlays_draw(cb, _pass_kind_t::offscreen);
    vkCmdEndRendering(cb);
}
