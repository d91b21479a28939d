// The renderer's two recording hooks: the prepass records the off-screen passes (the scene target with the sky and
// whatever the scene pass adds, then bloom), the world draw composites the scene into the swapchain pass. Without
// bloom the sky is drawn straight into the swapchain pass (MSAA is off then).
#include "client/graphics.h"
#include "engine/config.h"
#include "render/bloom.h"
#include "render/msaa.h"
#include "render/post.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "render/sky.h"

#include <cmath>

namespace {

constexpr float _PI = 3.14159265f;
// The scene target was drawn this frame and can be composited.
bool s_scene_ready = false;

float _smoothstep(float e0, float e1, float x) {
    float t = (x - e0) / (e1 - e0);
    t = t < 0.0f ? 0.0f : (t > 1.0f ? 1.0f : t);
    return t * t * (3.0f - 2.0f * t);
}

float _fov(void) {
    const float fov = static_cast<float>(config_float_get("graphics.fov")) * _PI / 180.0f;
    return fov < 0.35f ? _PI / 2.0f : fov;
}

// The sun for the sky: its direction from the world's time of day (noon at a quarter past the day's start turn,
// as the server counts days). The sun, season and weather visuals of the scene replace this once they land.
void _sky_params(r_sky_params_t *p) {
    if (_atmos_sky_params(p)) {
        return;
    }
    client_network_t *network = client_network_get();
    const uint64_t day = g_renderer.dim.day_length ? g_renderer.dim.day_length : 1500;
    const uint64_t tick = network ? client_network_world_tick_get(network) : 0;
    const float t = static_cast<float>(tick % day) / static_cast<float>(day);
    const float angle = (t - 0.25f) * 2.0f * _PI;
    const float sun[3] = {std::cos(angle) * 0.9f, std::sin(-angle + _PI) * -1.0f, 0.3f};
    const float length = std::sqrt(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2]);
    for (int i = 0; i < 3; ++i) {
        p->sun_dir[i] = sun[i] / length;
        p->sky_color[i] = g_renderer.dim.atmosphere_color[i];
        p->weather_tint[i] = 1.0f;
    }
    p->day_factor = _smoothstep(-0.1f, 0.1f, p->sun_dir[1]);
    p->sky_state[0] = 0.0f;
    p->sky_state[1] = 0.0f;
    p->sky_state[2] = 1.0f;
    p->sky_state[3] = 0.0f;
    p->horizon_cut = -0.02f;
    p->fog_amount = 0.0f;
    p->fog_value = 0.0f;
}

void _sky_record(VkCommandBuffer cb, vk_context_t *vk) {
    r_sky_params_t params{};
    _sky_params(&params);
    const float aspect = vk->height ? static_cast<float>(vk->width) / static_cast<float>(vk->height) : 1.0f;
    r_post_viewport_set(cb, vk->width, vk->height);
    r_sky_draw(g_renderer.sky, cb, &g_renderer.camera, aspect, _fov(), &params);
}

void _bloom_params(float out[3]) {
    out[0] = static_cast<float>(config_float_get("graphics.bloom_threshold"));
    out[1] = static_cast<float>(config_float_get("graphics.bloom_knee"));
    out[2] = static_cast<float>(config_float_get("graphics.bloom_intensity"));
}

} // namespace

void _world_prepass(graphics_t *, VkCommandBuffer cb, void *) {
    s_scene_ready = false;
    vk_context_t *vk = g_renderer.vk;
    if (g_renderer.session_active && vk && g_r_terrain.passes.before_scene) {
        g_r_terrain.passes.before_scene(cb);
    }
    if (!g_renderer.session_active || !vk || !g_renderer.bloom || !r_bloom_ensure(g_renderer.bloom, vk)) {
        return;
    }
    vk_gpu_zone_begin(vk, cb, VK_ZONE_SCENE);
    r_bloom_scene_begin(g_renderer.bloom, vk, cb);
    _sky_record(cb, vk);
    if (g_r_terrain.passes.sky) {
        g_r_terrain.passes.sky(cb, 1);
    }
    if (g_renderer.hooks.scene_draw) {
        g_renderer.hooks.scene_draw(cb);
    }
    // Far terrain (until the scene pass orders it among its own draws).
    if (g_renderer.hooks.lod_draw) {
        g_renderer.hooks.lod_draw(cb);
    }
    r_bloom_scene_end(g_renderer.bloom, vk, cb);
    vk_gpu_zone_end(vk, cb, VK_ZONE_SCENE);
    if (g_r_terrain.passes.after_scene) {
        r_bloom_scene_t scene;
        r_bloom_scene_get(g_renderer.bloom, vk->frame_index, &scene);
        g_r_terrain.passes.after_scene(cb, &scene);
    }
    r_bloom_scene_sample_ready(g_renderer.bloom, vk, cb);
    const int64_t level = config_int_get("graphics.bloom");
    if (level > 0) {
        vk_gpu_zone_begin(vk, cb, VK_ZONE_BLOOM);
        float params[3];
        _bloom_params(params);
        r_bloom_generate(g_renderer.bloom, vk, cb, static_cast<uint32_t>(level > 3 ? 3 : level), params);
        vk_gpu_zone_end(vk, cb, VK_ZONE_BLOOM);
    }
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
    } else if (!g_renderer.bloom && r_msaa_samples() == 1) {
        _sky_record(cb, vk);
        if (g_r_terrain.passes.sky) {
            g_r_terrain.passes.sky(cb, 0);
        }
        if (g_renderer.hooks.scene_draw) {
            g_renderer.hooks.scene_draw(cb);
        }
    }
}
