// The sky: one full-screen triangle whose fragment shader ("base:shaders/sky.frag") rebuilds the view ray from the
// camera basis in its push constants and fills the pixels the scene left at the far plane (depth test
// less-or-equal, no writes). The render session creates the record and the world renderer draws it first in the
// scene pass. Main thread only. Log tag "Renderer".
//
// The push block layout is fixed here and mirrored by "base:shaders/common/sky_push.glsl"; a test compiles the
// shader and checks the reflected block size against R_SKY_PUSH_BYTES.
#pragma once

#include "client/vulkan.h"

#include <cstddef>
#include <cstdint>

struct r_camera_t;

struct r_sky_t {
    VkPipelineLayout layout;
    VkPipeline pipeline;
};

// The sky's push block (112 bytes, fragment stage).
struct r_sky_push_t {
    float right[3];
    float half_x; // t * aspect, or t for an aspect of 0 or below
    float up[3];
    float half_y; // t = tan(fov / 2)
    float forward[3];
    float horizon_cut;
    float sun_dir[3];
    float fog_amount;
    float sky_color[3];
    float day_factor;
    float sky_state[4]; // weather amount, weather visuals on, brightness factor, the fog's hold on the horizon
    float fog_color[3]; // the colour the world's fog fades into (the sky's rain grey follows it too)
    float in_cloud;     // the in-cloud factor of the fog record
};
constexpr uint32_t R_SKY_PUSH_BYTES = 112;
static_assert(sizeof(r_sky_push_t) == R_SKY_PUSH_BYTES);
static_assert(offsetof(r_sky_push_t, half_x) == 12);
static_assert(offsetof(r_sky_push_t, horizon_cut) == 44);
static_assert(offsetof(r_sky_push_t, fog_amount) == 60);
static_assert(offsetof(r_sky_push_t, day_factor) == 76);
static_assert(offsetof(r_sky_push_t, sky_state) == 80);
static_assert(offsetof(r_sky_push_t, fog_color) == 96);
static_assert(offsetof(r_sky_push_t, in_cloud) == 108);

// What the world renderer supplies for one sky draw. The fog: fog_amount is the sky's weather fog (0 with fog off
// or underground), sky_state[3] how much fog holds the horizon (1 while the distance fog is drawn, else the weather
// fog), fog_color what the world's fog fades into and in_cloud the weather fog a look straight up crosses. With no
// fog (fog_amount and sky_state[3] 0) the sky is drawn without it.
struct r_sky_params_t {
    float sun_dir[3];
    float sky_color[3];
    float day_factor;
    float sky_state[4];
    float fog_color[3];
    float horizon_cut;
    float fog_amount;
    float in_cloud;
};

r_sky_t *r_sky_create(vk_context_t *vk);
void r_sky_destroy(vk_context_t *vk, r_sky_t *sky);
// Fills the push block from the camera and the values (shared by the draw and the tests).
void r_sky_push_fill(const r_camera_t *camera, float aspect, float fov, const r_sky_params_t *params,
                     r_sky_push_t *out);
// Records the sky triangle; nothing for a null sky.
void r_sky_draw(r_sky_t *sky, VkCommandBuffer cb, const r_camera_t *camera, float aspect, float fov,
                const r_sky_params_t *params);
