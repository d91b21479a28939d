// The renderer's two recording hooks, in frame order.
//
// The prepass (after the Vulkan frame began, before the swapchain pass), in this order: the frame's projection; the
// staging copies of the mesh uploads; the shadow quality (rebuilding the shadow targets when it changed); the sun and
// its cascades; the atmosphere's decisions (volumetric light, clouds, the cloud shadow map); the frame uniform block;
// the sun shadow pass; the weather map and the cloud shadow map; then, when something needs the scene off-screen
// (bloom, MSAA, volumetric light, clouds), the scene into the scene target, the clouds, the sun shafts, the world
// overlays and bloom. The world draw (inside the swapchain pass): the scene target composited, or the scene drawn
// straight into the pass.
//
// The scene (_render_scene): per opaque material the near slots then its far terrain, other players, items, the
// selection outline, the sky slot (the sky, the celestials, the weather's sky layer), per see-through material its
// far terrain then the near slots, the chunk borders, the see-through layers' depth when clouds or sun shafts will
// read the scene's depth, then the atmosphere's overlays when the scene goes straight into the swapchain pass. The
// terrain's passes are in renderer_scene.cpp, the players, outline and borders in r_overlay.cpp, the items in
// r_items.cpp and the atmosphere's in renderer_atmos_passes.cpp.
//
// MSAA: the swapchain pass has one sample, so a session whose pipelines were built for more samples can draw only
// into the scene target. When that target cannot be made the session is rebuilt single-sample before anything is
// drawn (_msaa_fallback_check from the world update, _msaa_fallback_apply at the session start).
#include "client/gpu_memory.h"
#include "client/graphics.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "render/bloom.h"
#include "render/msaa.h"
#include "render/post.h"
#include "render/r_frame_block.h"
#include "render/r_lod.h"
#include "render/r_overlay.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "render/sky.h"

#include <cmath>
#include <cstring>

namespace {

constexpr const char *_TAG = "Renderer";
// The scene target was drawn this frame and can be composited.
bool s_scene_ready = false;
// The session was rebuilt single-sample because its MSAA scene target could not be made; holds while the setting
// asks for the same count.
uint32_t s_single_for = 0;

// The sky without the atmosphere's state: the one sun model (_sun_compute) at the world's tick, the dimension's
// sky colour, no weather. The atmosphere's figures replace this while it runs.
void _sky_params(r_sky_params_t *p) {
    if (_atmos_sky_params(p)) {
        return;
    }
    client_network_t *network = client_network_get();
    const uint64_t tick = network ? client_network_world_tick_get(network) : 0;
    _sun_compute(tick, r_day_length(), p->sun_dir);
    for (int i = 0; i < 3; ++i) {
        p->sky_color[i] = g_renderer.dim.atmosphere_color[i];
        p->fog_color[i] = 1.0f; // no fog is drawn (sky_state[3] and fog_amount 0)
    }
    p->day_factor = r_day_factor(p->sun_dir[1]);
    p->sky_state[0] = 0.0f;
    p->sky_state[1] = 0.0f;
    p->sky_state[2] = 1.0f;
    p->sky_state[3] = 0.0f;
    p->horizon_cut = -0.02f;
    p->fog_amount = 0.0f;
    p->in_cloud = 0.0f;
}

// The sky slot of the scene: the sky, then the atmosphere's celestials and the weather's sky layer.
void _sky_slot(VkCommandBuffer cb, vk_context_t *vk, bool offscreen) {
    r_sky_params_t params{};
    _sky_params(&params);
    r_post_viewport_set(cb, vk->width, vk->height);
    r_sky_draw(g_renderer.sky, cb, &g_renderer.camera, r_view_aspect(), r_view_fov(), &params);
    _atmos_sky(cb, offscreen ? 1 : 0);
}

void _bloom_params(float out[3]) {
    out[0] = static_cast<float>(config_float_get("graphics.bloom_threshold"));
    out[1] = static_cast<float>(config_float_get("graphics.bloom_knee"));
    out[2] = static_cast<float>(config_float_get("graphics.bloom_intensity"));
}

// The scene into whatever rendering is open, in the frame's order. offscreen: the scene goes into the off-screen
// target this frame (the atmosphere's overlays then follow the scene pass, after clouds and sun shafts).
void _render_scene(VkCommandBuffer cb, vk_context_t *vk, bool offscreen) {
    // Without terrain to draw (no opaque pipeline) the frame still shows the sky.
    if (!g_renderer.block_layout || g_renderer.material_count == 0 || g_renderer.default_material < 0 ||
        !g_renderer.materials[g_renderer.default_material].pipeline) {
        _sky_slot(cb, vk, offscreen);
        return;
    }
    r_scene_frame_t frame;
    _scene_begin(cb, &g_renderer.view, &frame);
    _scene_opaque_draw(cb, &frame);
    r_players_draw(cb, &frame.push);
    // Items lying in the world draw after the opaque terrain, before the sky and the see-through layers.
    _items_draw(cb, frame.push.view_proj);
    r_outline_draw(cb, frame.push.view_proj);
    // The sky fills what the opaque scene left at the far plane; the see-through layers blend over it.
    _sky_slot(cb, vk, offscreen);
    _scene_state_bind(cb, &frame);
    _scene_translucent_draw(cb, &frame);
    r_borders_draw(cb, frame.push.view_proj);
    // Clouds and sun shafts stop where the scene's depth says a surface is. The see-through layers blend without
    // writing depth, so those passes would take their pixels for whatever lies behind: open sky, and draw the cloud
    // deck and its haze over leaves five blocks away. Drawing the layers again, depth only and with their alpha test,
    // gives the scene's depth their surfaces at the cost of their geometry once more on the frames that need it; it
    // keeps the blended pipelines as they are and the passes' order (clouds after the whole scene, so a cloud in
    // front of a distant lake still covers it), and it works with MSAA, where the depth is resolved from the samples.
    if (offscreen && _atmos_reads_scene_depth()) {
        _scene_see_through_depth(cb, &frame);
    }
    if (!offscreen) {
        _atmos_scene_end(cb);
    }
    _scene_end(&frame);
}

// Shadow quality: the targets follow "graphics.shadow_quality"; a failed creation falls back to size-1 targets and
// quality 0 until the setting changes. Returns the active quality (0: no shadows).
int32_t s_failed_quality = -1;

int32_t _shadow_quality_wanted(void) {
    if (!g_renderer.shadow_pipeline || config_bool_get("graphics.fullbright")) {
        return -1;
    }
    int64_t wanted = config_int_get("graphics.shadow_quality");
    return static_cast<int32_t>(wanted < 0 ? 0 : (wanted > 3 ? 3 : wanted));
}

int32_t _shadow_quality_update(void) {
    const int32_t quality = _shadow_quality_wanted();
    if (quality < 0 || quality == s_failed_quality) {
        return 0;
    }
    const uint32_t size = _shadow_map_size(quality);
    if (g_renderer.shadow_size != size) {
        // Called while the frame is being recorded: its own fence stays unsignalled until it is submitted, so the
        // wait is on the queue (the frames already submitted), not on the frame fences.
        vkDeviceWaitIdle(g_renderer.vk->device);
        if (!_shadow_target_create(size)) {
            logger_log(LOG_WARN, _TAG, "Shadow maps of %u texels could not be made — sun shadows are off", size);
            s_failed_quality = quality;
            _shadow_target_create(1);
            return 0;
        }
    }
    s_failed_quality = -1;
    return quality;
}

// What the prepass decided about shadows this frame.
struct _shadow_frame_t {
    bool drawn;
    bool near_drawn;
    float far_matrix[16];
    float near_matrix[16];
    r_shadow_cascades_t cascades;
};

void _shadow_plan(int32_t quality, const float sun[3], _shadow_frame_t *out) {
    *out = _shadow_frame_t{};
    if (quality == 0 || !(sun[1] > R_SUN_SHADOW_MIN)) {
        return;
    }
    const int64_t distance = config_int_get("graphics.render_distance");
    _shadow_cascades(static_cast<int32_t>(distance < 1 ? 1 : (distance > 2 ? 2 : distance)), quality,
                     config_bool_get("graphics.shadow_near_off") ? 1 : 0, &out->cascades);
    const r_shadow_cascade_t &f = out->cascades.far_cascade;
    _shadow_light_matrix(sun, g_renderer.camera.position, f.extent, f.depth, f.resolution, out->far_matrix);
    out->drawn = true;
    if (out->cascades.near_on) {
        const r_shadow_cascade_t &n = out->cascades.near_cascade;
        _shadow_light_matrix(sun, g_renderer.camera.position, n.extent, n.depth, n.resolution, out->near_matrix);
        out->near_drawn = true;
    }
}

void _put3(uint8_t *block, uint32_t offset, const float v[3]) {
    memcpy(block + offset, v, 12);
}

void _put1(uint8_t *block, uint32_t offset, float v) {
    memcpy(block + offset, &v, 4);
}

// The frame uniform block: the shadow fields, the camera and the sun, and what the atmosphere computed this frame.
void _frame_block_write(const _shadow_frame_t &shadow, const float sun[3], float day_factor, int32_t quality) {
    vk_context_t *vk = g_renderer.vk;
    uint8_t block[R_FRAME_BLOCK_BYTES] = {};
    r_frame_shadow_in_t in{};
    in.drawn = shadow.drawn;
    in.near_drawn = shadow.near_drawn;
    in.far_matrix = shadow.far_matrix;
    in.near_matrix = shadow.near_matrix;
    in.map_size = g_renderer.shadow_size;
    in.near_size = g_renderer.shadow_size_near;
    in.quality = quality;
    _frame_block_shadow(block, &in);
    _put3(block, 0x054, g_renderer.dim.atmosphere_color);
    _put3(block, 0x060, g_renderer.camera.position);
    const r_atmos_session_t &a = g_renderer.atmos;
    const float underground = a.active ? a.fog.underground : 0.0f;
    if (a.active) {
        _put1(block, 0x06C, a.fog.distance_start);
        const float fog[3] = {a.fog_color[0] * (1.0f - underground), a.fog_color[1] * (1.0f - underground),
                              a.fog_color[2] * (1.0f - underground)};
        _put3(block, 0x070, fog);
        _put1(block, 0x07C, a.fog.distance_inv_range);
        _put1(block, 0x090, a.wx.coverage.current);
        _put1(block, 0x094, a.wx.cloud_height.current);
        _put1(block, 0x098, a.wx.cloud_density.current);
        _put1(block, 0x0F0, a.wx.precipitation.current);
        _put1(block, 0x0FC, a.wx.fog.current < 1.0f ? a.wx.fog.current : 1.0f);
        _put3(block, 0x100, a.wx.atmosphere_color.current);
        _put1(block, 0x10C, a.fog.in_cloud);
        _put1(block, 0x110, a.fog.weather_start);
        _put1(block, 0x114, a.fog.weather_inv_range);
        _put1(block, 0x118, a.fog.cloud_deck_top);
    }
    // The shader clocks: seconds of the frame's moment, and the motion clock on which the meshes stamp moving
    // cells. The stamps come from the low 32 bits of the monotonic milliseconds, so the motion clock does too.
    const uint64_t ms = g_renderer.frame_ms;
    _put1(block, 0x0B0, static_cast<float>(std::fmod(static_cast<double>(ms) / 1000.0, 5026.548245743664)));
    _put1(block, 0x0B4, static_cast<float>(std::fmod(static_cast<double>(ms & 0xFFFFFFFFu) / 1000.0, 64.0)));
    _put3(block, 0x0D0, sun);
    _put1(block, 0x0DC, day_factor);
    _put3(block, 0x0E0, g_renderer.dim.sun_color);
    _put1(block, 0x0EC, 1.0f - underground);
    _put1(block, 0x0F4, g_renderer.dim.atmosphere ? 1.0f : 0.0f);
    r_frame_clouds_in_t clouds{};
    clouds.atmosphere = a.active;
    if (a.active) {
        memcpy(clouds.wind, a.wx.cloud_wind, sizeof(clouds.wind));
        clouds.wind_phase = static_cast<float>(a.wx.wind_phase);
        memcpy(clouds.drift, a.wx.cloud_drift, sizeof(clouds.drift));
        clouds.coverage = a.wx.coverage.current;
        clouds.dimension_coverage = a.dim.cloud_coverage;
        clouds.shadow_drawn = a.cloud_shadow_on;
        clouds.cloud_shadows = config_bool_get("graphics.cloud_shadows");
        clouds.shadow_origin[0] = a.cloud_shadow.origin_x;
        clouds.shadow_origin[1] = a.cloud_shadow.origin_z;
    }
    _frame_block_clouds(block, &clouds);
    gpu_allocation_t *allocation = g_renderer.frame_ubo_allocation[vk->frame_index % VK_FRAMES_IN_FLIGHT];
    void *mapped = allocation ? gpu_allocation_mapped(allocation) : nullptr;
    if (mapped) {
        memcpy(mapped, block, sizeof(block));
        gpu_allocation_flush(vk->allocator, allocation, 0, VK_WHOLE_SIZE);
    }
}

// The sun of this frame: the atmosphere's while it runs, else the sky's own.
void _sun(float out[3], float *day_factor) {
    const r_atmos_session_t &a = g_renderer.atmos;
    if (a.active) {
        memcpy(out, a.sun, 12);
        *day_factor = a.day_factor;
        return;
    }
    r_sky_params_t params{};
    _sky_params(&params);
    memcpy(out, params.sun_dir, 12);
    *day_factor = params.day_factor;
}

} // namespace

void r_scene_sky_record(VkCommandBuffer cb) {
    if (g_renderer.vk) {
        _sky_slot(cb, g_renderer.vk, false);
    }
}

float r_view_fov(void) {
    const float fov = static_cast<float>(config_float_get("graphics.fov")) * 0.01745329f;
    return fov < 0.35f ? 1.5708f : fov;
}

float r_view_aspect(void) {
    const vk_context_t *vk = g_renderer.vk;
    return vk && vk->height ? static_cast<float>(vk->width) / static_cast<float>(vk->height) : 1.0f;
}

float r_view_far_plane(void) {
    const float far_plane = r_lod_far_plane();
    return far_plane > R_CAMERA_FAR_MIN ? far_plane : R_CAMERA_FAR_MIN;
}

void r_frame_view_take(r_frame_view_t *out) {
    out->aspect = r_view_aspect();
    out->fov = r_view_fov();
    out->far_plane = r_view_far_plane();
    r_camera_view_proj_rel(&g_renderer.camera, out->aspect, out->fov, out->far_plane, out->view_proj_rel);
    r_camera_view_proj(&g_renderer.camera, out->aspect, out->fov, out->far_plane, out->view_proj);
}

bool _msaa_fallback_check(void) {
    vk_context_t *vk = g_renderer.vk;
    if (!g_renderer.session_active || !vk || r_msaa_samples() <= 1) {
        return false;
    }
    if (g_renderer.bloom && r_bloom_ensure(g_renderer.bloom, vk)) {
        return false;
    }
    logger_log(LOG_WARN, _TAG, "The MSAA scene target is unavailable — rebuilding the render session single-sample");
    s_single_for = g_renderer.msaa_wanted;
    return true;
}

void _msaa_fallback_apply(void) {
    vk_context_t *vk = g_renderer.vk;
    if (r_msaa_samples() <= 1 || !vk) {
        return;
    }
    const bool forced = s_single_for != 0 && s_single_for == g_renderer.msaa_wanted;
    if (forced || !g_renderer.bloom || !r_bloom_ensure(g_renderer.bloom, vk)) {
        if (!forced) {
            logger_log(LOG_WARN, _TAG, "The MSAA scene target is unavailable — drawing the world single-sample");
        }
        s_single_for = g_renderer.msaa_wanted;
        r_msaa_reset();
        return;
    }
    s_single_for = 0;
}

void _world_prepass(graphics_t *, VkCommandBuffer cb, void *) {
    s_scene_ready = false;
    _atmos_frame_clear();
    vk_context_t *vk = g_renderer.vk;
    if (!g_renderer.session_active || !vk || g_renderer.material_count == 0 || g_renderer.default_material < 0 ||
        !g_renderer.materials[g_renderer.default_material].pipeline) {
        return;
    }
    // The frame's projection: the scene, far terrain, the clouds and the sun shafts all take it from here.
    r_frame_view_take(&g_renderer.view);
    // 1. The mesh uploads' staging copies, before anything reads the buffers.
    r_pending_copies_record(cb);
    // 2-3. Shadow quality, the sun and the cascades.
    const int32_t quality = _shadow_quality_update();
    float sun[3], day_factor = 0.0f;
    _sun(sun, &day_factor);
    _shadow_frame_t shadow;
    _shadow_plan(quality, sun, &shadow);
    // 5-7. The atmosphere's decisions: volumetric light, clouds and the cloud shadow map with its parameters.
    _atmos_frame_plan(shadow.drawn, quality);
    // 4, 8-9. The frame uniform block, which carries those decisions, filled and copied to this frame's buffer.
    _frame_block_write(shadow, sun, day_factor, quality);
    // 10. The shadow pass.
    if (shadow.drawn) {
        vk_gpu_zone_begin(vk, cb, VK_ZONE_SHADOW);
        r_shadow_pass_t pass{};
        pass.far_matrix = shadow.far_matrix;
        pass.near_matrix = shadow.near_drawn ? shadow.near_matrix : nullptr;
        pass.far_size = g_renderer.shadow_size;
        pass.near_size = g_renderer.shadow_size_near;
        pass.quality = quality;
        pass.cast_buried = config_bool_get("graphics.shadow_cast_buried");
        pass.buried =
            _shadow_buried_session(&g_renderer.atmos, pass.cast_buried ? 1 : 0, g_renderer.atmos.volumetric_level);
        pass.players = quality > 1;
        _shadow_pass_record(cb, &pass);
        vk_gpu_zone_end(vk, cb, VK_ZONE_SHADOW);
    } else {
        _shadow_pass_record(cb, nullptr);
    }
    // 11. The weather map. 12. The cloud shadow map, which the terrain samples in the scene.
    _atmos_weather_map_upload(cb);
    _atmos_cloud_shadow_record(cb);
    // 13. The scene off-screen when something needs it and its target exists.
    const r_atmos_session_t &a = g_renderer.atmos;
    r_frame_plan_in_t in{};
    in.bloom_level = static_cast<int32_t>(config_int_get("graphics.bloom"));
    in.msaa_samples = r_msaa_samples();
    in.volumetric = a.active && a.volumetric_active;
    in.clouds = a.active && a.clouds.active;
    in.bloom_object = g_renderer.bloom != nullptr;
    in.targets_ok = in.bloom_object && r_bloom_ensure(g_renderer.bloom, vk);
    if (!_frame_plan(&in).offscreen) {
        return;
    }
    // 14. The scene.
    vk_gpu_zone_begin(vk, cb, VK_ZONE_SCENE);
    r_bloom_scene_begin(g_renderer.bloom, vk, cb);
    _render_scene(cb, vk, true);
    r_bloom_scene_end(g_renderer.bloom, vk, cb);
    vk_gpu_zone_end(vk, cb, VK_ZONE_SCENE);
    // 15. This frame's scene targets.
    r_bloom_scene_t scene;
    r_bloom_scene_get(g_renderer.bloom, vk->frame_index, &scene);
    // 16. The scene's depth readable. 17. Clouds. 18. Sun shafts. 19. The world overlays over them.
    _atmos_scene_depth_readable(cb, &scene);
    _atmos_clouds_record(cb, &scene, &g_renderer.view);
    _atmos_volumetric_record(cb, &scene, &g_renderer.view);
    _atmos_overlays_offscreen(cb, &scene);
    r_bloom_scene_sample_ready(g_renderer.bloom, vk, cb);
    // 20. Bloom.
    if (in.bloom_level > 0) {
        vk_gpu_zone_begin(vk, cb, VK_ZONE_BLOOM);
        float params[3];
        _bloom_params(params);
        r_bloom_generate(g_renderer.bloom, vk, cb, static_cast<uint32_t>(in.bloom_level > 3 ? 3 : in.bloom_level),
                         params);
        vk_gpu_zone_end(vk, cb, VK_ZONE_BLOOM);
    }
    // 21.
    s_scene_ready = true;
}

void _world_draw(graphics_t *, VkCommandBuffer cb, void *) {
    vk_context_t *vk = g_renderer.vk;
    if (!g_renderer.session_active || !vk) {
        return;
    }
    r_post_viewport_set(cb, vk->width, vk->height);
    if (s_scene_ready) {
        float params[3];
        _bloom_params(params);
        r_bloom_composite(g_renderer.bloom, vk, cb, config_int_get("graphics.bloom") > 0, params);
    } else if (r_msaa_samples() <= 1) {
        _render_scene(cb, vk, false);
    }
}
