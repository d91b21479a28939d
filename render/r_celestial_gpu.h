// Celestial bodies on the GPU: one full-screen pipeline per body of the dimension's "celestials" array, under a
// pipeline layout of their own (no descriptor sets, the 112-byte body block as fragment push constants) and the
// vertex shader "base:shaders/celestials/celestial.vert". They need nothing of the weather or sky objects, so the
// bodies are drawn in every dimension that lists them. Main thread only.
#pragma once

#include "client/vulkan.h"
#include "engine/json_alloc.h"
#include "render/r_celestial.h"

struct r_camera_t;

struct r_celestials_t {
    VkPipelineLayout layout;
    r_celestial_body_t bodies[R_CELESTIALS_MAX]; // in draw order, each with its pipeline
    uint32_t count;
};

// The bodies of the array with their pipelines in the swapchain's colour format, the latched MSAA count and the
// context's depth format (tested less-or-equal, not written), blended over the sky. Null when the value is not a
// non-empty array, the layout or the vertex shader cannot be made, or no body could be built.
r_celestials_t *r_celestials_create(vk_context_t *vk, const json_value_t *celestials);
// Destroys every pipeline and the layout; null is allowed.
void r_celestials_destroy(vk_context_t *vk, r_celestials_t *celestials);
// Records one full-screen triangle per body, in order, into the open scene pass. Nothing for null.
// fov: vertical field of view in radians; seconds: the world's time in seconds; day_phase 0..1.
void r_celestials_draw(const r_celestials_t *celestials, VkCommandBuffer cb, const r_camera_t *camera, float aspect,
                       float fov, float seconds, float day_phase, float day_factor, bool lens_flare);
