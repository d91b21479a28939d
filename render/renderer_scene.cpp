// The scene's terrain draw: brick visibility with the frustum and cave culling, the distance sort and the
// per-material passes over the slots.
#include "render/renderer_terrain.h"

#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "render/camera.h"
#include "render/msaa.h"
#include "render/r_lod.h"
#include "render/r_lod_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// ---- cave culling's copy of the slots, kept between frames so that a frame allocates nothing for it

struct _cull_slots_t {
    r_cull_slot_t *entries;
    uint32_t capacity;
};
_cull_slots_t s_cull{};

// Returns an array with room for at least count entries. Capacity starts at 64 and doubles, so a
// request for 100 gives 128 and later frames with up to 128 slots reuse that block. The contents
// are left over from earlier use, so the caller must fill each entry it reads. A failed allocation
// gives null.
r_cull_slot_t *_cull_slots(uint32_t count) {
    if (count > s_cull.capacity) {
        uint32_t capacity = s_cull.capacity ? s_cull.capacity : 64;
        while (capacity < count) {
            capacity *= 2;
        }
        // The result goes into a local first: on failure the old block and its capacity stay
        // recorded, so they can still be used or freed later.
        void *grown = mem_realloc(s_cull.entries, sizeof(r_cull_slot_t) * capacity);
        if (!grown) {
            return nullptr;
        }
        s_cull.entries = static_cast<r_cull_slot_t *>(grown);
        s_cull.capacity = capacity;
    }
    return s_cull.entries;
}

} // namespace

// Resetting the whole record, capacity included, makes the next _cull_slots call allocate again
// instead of handing out the freed block.
void _cull_slots_free(void) {
    mem_free(s_cull.entries);
    s_cull = _cull_slots_t{};
}

// Under AddressSanitizer a software Vulkan driver's draws are costly when large: it keeps the transformed vertices
// of each segment of a draw (up to 1024 indices) in a block it allocates and frees per segment, of a few hundred KB,
// and the sanitizer maps and unmaps every block above 128 KB (page faults, cross-processor TLB flushes: about half
// the processor time of a sanitized client on that driver). In pieces of 456 indices (76 whole quads) each block
// stays under that size and is pooled. Without the sanitizer, or on a hardware device, a run is one draw.
#if defined(__SANITIZE_ADDRESS__)
#define R_SANITIZED_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define R_SANITIZED_ALLOCATOR 1
#endif
#endif

void _terrain_draw_indexed(VkCommandBuffer cb, uint32_t index_count, uint32_t first_index) {
#if defined(R_SANITIZED_ALLOCATOR)
    // The piece length must stay a multiple of 3, since these separate draws may not split a
    // triangle.
    constexpr uint32_t piece = 456;
    const vk_gpu_info_t *gpu = g_renderer.vk ? g_renderer.vk->chosen_gpu : nullptr;
    if (gpu && gpu->type == VK_PHYSICAL_DEVICE_TYPE_CPU) {
        // A run of 1200 indices becomes draws of 456, 456 and 288. Only first_index moves between
        // them, so together they cover the same indices as the single draw below.
        for (uint32_t done = 0; done < index_count; done += piece) {
            const uint32_t n = index_count - done < piece ? index_count - done : piece;
            vkCmdDrawIndexed(cb, n, 1, first_index + done, 0, 0);
        }
        return;
    }
#endif
    vkCmdDrawIndexed(cb, index_count, 1, first_index, 0, 0);
}

namespace {

// ---- scene drawing

float _render_flags(void) {
    // Two switches packed into one float as distinct powers of two, so the sum stays unambiguous:
    // 1 for fullbright, 32 for multisampling, 33 for both.
    return (config_bool_get("graphics.fullbright") ? 1.0f : 0.0f) + (r_msaa_samples() > 1 ? 32.0f : 0.0f);
}

// Draws one slot's mesh of one material: the visible bricks, adjacent ones merged into one indexed draw.
void _chunk_material_draw(VkCommandBuffer cb, const r_chunk_slot_t &slot, const r_mesh_group_t &group,
                          r_scene_push_t *push, uint64_t *draws, uint64_t *triangles) {
    r_brick_run_t runs[R_BRICK_RUNS_MAX];
    // The slot can have visible bricks and the material still no triangles in them. That gives
    // zero runs, and the return below then skips the push constants and buffer binds.
    const uint32_t count = _brick_runs_merge(group.ranges, slot.visible, runs);
    if (count == 0) {
        return;
    }
    // The chunk's corner relative to the camera, to match the camera-relative matrix that
    // _scene_begin puts in the same push block. The 64.0 makes the subtraction run in double, and
    // only the small difference is narrowed: chunk x 1000 with the camera at 64010.5 gives -10.5.
    push->origin[0] = static_cast<float>(slot.pos.x * 64.0 - g_renderer.camera.position[0]);
    push->origin[1] = static_cast<float>(slot.pos.y * 64.0 - g_renderer.camera.position[1]);
    push->origin[2] = static_cast<float>(slot.pos.z * 64.0 - g_renderer.camera.position[2]);
    // The whole block is pushed again for each slot, though only the origin differs between slots.
    // This also means a slot's draw doesn't depend on what the far terrain draw pushed before it.
    vkCmdPushConstants(cb, g_renderer.block_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       R_SCENE_PUSH_BYTES, push);
    const VkDeviceSize offset = 0;
    vkCmdBindVertexBuffers(cb, 0, 1, &group.vertices, &offset);
    vkCmdBindIndexBuffer(cb, group.indices, 0, VK_INDEX_TYPE_UINT32);
    for (uint32_t r = 0; r < count; ++r) {
        // The statistics count one draw per merged run, even where the helper splits that run into
        // several pieces.
        _terrain_draw_indexed(cb, runs[r].index_count, runs[r].first_index);
        *draws += 1;
        *triangles += runs[r].index_count / 3;
    }
}

// Frustum test of cave culling for bricks of chunks without a slot: planes relative to the camera.
struct _relative_planes_t {
    // Borrowed from the caller of _scene_visibility, not copied, so the struct must not outlive
    // that call.
    const float (*planes)[4];
    double origin[3];
};

// The sphere centre arrives in world coordinates while the planes are relative to the camera, so
// the camera position is subtracted first, in double.
bool _relative_sphere_out(void *user, float x, float y, float z, float radius) {
    const _relative_planes_t *p = static_cast<const _relative_planes_t *>(user);
    return r_frustum_sphere_out(p->planes, static_cast<float>(x - p->origin[0]), static_cast<float>(y - p->origin[1]),
                                static_cast<float>(z - p->origin[2]), radius);
}

// The slot indices in drawing order for a walk: nearest first (backwards) or farthest first (forwards).
uint32_t _sorted_slot(uint32_t i, bool nearest_first) {
    // The sort array is used only if it was built for the current number of slots. Otherwise i is
    // returned unchanged, which still visits each slot exactly once, just without distance order.
    const uint32_t n = g_r_terrain.slot_count;
    if (g_r_terrain.sort_count != n || !g_r_terrain.sort) {
        return i;
    }
    // The array is stored farthest first, so the nearest-first walk reads it from the end: with 5
    // slots, i = 0 reads entry 4.
    return g_r_terrain.sort[nearest_first ? n - 1 - i : i].slot;
}

// One material's slots: opaque nearest first with the material's far terrain after them, see-through farthest
// first with its far terrain before them (far_terrain: far terrain was prepared for this frame).
void _material_pass(VkCommandBuffer cb, uint32_t m, bool nearest_first, bool far_terrain, r_scene_push_t *push,
                    uint64_t *draws, uint64_t *triangles) {
    const r_material_t &material = g_renderer.materials[m];
    VkPipeline pipeline = material.pipeline;
    // The current opaque material and its twin without the alpha test both show as wireframe.
    const r_material_t &current = g_renderer.materials[g_renderer.default_material];
    const bool opaque_current =
        m == static_cast<uint32_t>(g_renderer.default_material) ||
        (material.whole && material.shader == current.shader && material.phase == current.phase);
    if (opaque_current && g_renderer.wireframe_pipeline && config_bool_get("graphics.wireframe")) {
        pipeline = g_renderer.wireframe_pipeline;
    }
    // The pipeline is bound at the first slot that really draws, so a material with nothing
    // visible costs no bind.
    bool bound = false;
    const bool translucent = g_renderer.materials[m].translucent != 0;
    // Blending needs the farther surfaces drawn first, and far terrain lies beyond the slots. The
    // slots below reuse this pipeline binding, so the far terrain draw must leave it in place.
    if (far_terrain && translucent) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        bound = true;
        r_lod_translucent_draw(cb, g_renderer.block_layout, static_cast<int16_t>(m),
                               reinterpret_cast<const uint8_t *>(push), 0);
    }
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        const r_chunk_slot_t &slot = g_r_terrain.slots[_sorted_slot(i, nearest_first)];
        const r_mesh_group_t &group = slot.groups[m];
        if (!group.index_count || !slot.visible) {
            continue;
        }
        if (!bound) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            bound = true;
        }
        _chunk_material_draw(cb, slot, group, push, draws, triangles);
    }
    // Opaque far terrain comes last so that the depth already written by the nearer slots can
    // reject its covered fragments.
    if (far_terrain && !translucent) {
        // Far terrain is drawn with the material's own pipeline, not the wireframe one.
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, material.pipeline);
        r_lod_opaque_draw(cb, g_renderer.block_layout, static_cast<int16_t>(m), reinterpret_cast<const uint8_t *>(push),
                          0);
    }
}

} // namespace

// Must run before the frame's draw functions: it clears the counters, fills the push block and
// settles the draw order and the visible bricks that those functions read.
void _scene_begin(VkCommandBuffer cb, const r_frame_view_t *view, r_scene_frame_t *frame) {
    vk_context_t *vk = g_renderer.vk;
    *frame = r_scene_frame_t{};
    r_scene_push_t &push = frame->push;
    memcpy(push.view_proj, view->view_proj_rel, sizeof(push.view_proj));
    push.flags = _render_flags();
    r_scene_push_light(push.light);
    frame->viewport = VkViewport{0, 0, static_cast<float>(vk->width), static_cast<float>(vk->height), 0, 1};
    frame->scissor = VkRect2D{{0, 0}, {vk->width, vk->height}};
    _scene_state_bind(cb, frame);

    float planes[6][4];
    // Extracted from the camera-relative matrix, so these planes work only on positions with the
    // camera already subtracted.
    r_frustum_extract(push.view_proj, planes);
    const double camera[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                              g_renderer.camera.position[2]};
    memcpy(g_r_terrain.frustum, planes, sizeof(planes));
    // The origin is stored beside the planes because they mean nothing without it: a later test
    // has to subtract this same position.
    memcpy(g_r_terrain.frustum_origin, camera, sizeof(camera));
    g_r_terrain.frustum_valid = 1;
    const int64_t distance = config_int_get("graphics.render_distance");
    _draw_sort_update(g_renderer.camera.position);
    // Has to come before the far terrain is prepared, since it sets the open_directions passed
    // there.
    _scene_visibility(planes, camera, g_renderer.camera_chunk, static_cast<int32_t>(distance),
                      !config_bool_get("graphics.cave_culling_off"));
    // Far terrain beyond the render distance, on the sides the cave walk left open.
    frame->far_terrain = config_bool_get("graphics.lod") && r_lod_drawing();
    if (frame->far_terrain) {
        r_lod_draw_prepare(view->view_proj, &g_renderer.camera, g_renderer.camera_chunk[0], g_renderer.camera_chunk[1],
                           g_renderer.camera_chunk[2], distance > 0 ? static_cast<int32_t>(distance) : 1,
                           g_r_terrain.open_directions);
    } else {
        r_lod_draw_hide();
    }
}

// Needs the viewport and scissor that _scene_begin stored in the frame. It records state only into
// the given command buffer, so another command buffer that draws the scene needs its own call.
void _scene_state_bind(VkCommandBuffer cb, const r_scene_frame_t *frame) {
    vk_context_t *vk = g_renderer.vk;
    vkCmdSetViewport(cb, 0, 1, &frame->viewport);
    vkCmdSetScissor(cb, 0, 1, &frame->scissor);
    // The descriptor set is chosen by frame index modulo the frames in flight, so consecutive
    // frames use different sets while the GPU may still be reading the earlier one.
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.block_layout, 0, 1,
                            &g_renderer.frame_sets[vk->frame_index % VK_FRAMES_IN_FLIGHT], 0, nullptr);
}

void _scene_opaque_draw(VkCommandBuffer cb, r_scene_frame_t *frame) {
    const uint32_t materials = g_renderer.material_count < R_MATERIALS_MAX ? g_renderer.material_count : 0;
    for (uint32_t m = 0; m < materials; ++m) {
        if (!g_renderer.materials[m].translucent && g_renderer.materials[m].pipeline) {
            // Nearest first lets the depth test discard hidden fragments of farther slots before
            // they are shaded.
            _material_pass(cb, m, true, frame->far_terrain, &frame->push, &frame->draws, &frame->triangles);
        }
    }
}

void _scene_translucent_draw(VkCommandBuffer cb, r_scene_frame_t *frame) {
    const uint32_t materials = g_renderer.material_count < R_MATERIALS_MAX ? g_renderer.material_count : 0;
    // Round 0 draws the see-through materials with a nonzero phase, round 1 those with phase 0,
    // which therefore blend over the first group. Distance order holds only within one material,
    // not between materials.
    for (uint32_t round = 0; round < 2; ++round) {
        for (uint32_t m = 0; m < materials; ++m) {
            const r_material_t &material = g_renderer.materials[m];
            if (material.translucent && material.pipeline && (round == 0) == (material.phase != 0)) {
                _material_pass(cb, m, false, frame->far_terrain, &frame->push, &frame->draws, &frame->triangles);
            }
        }
    }
}

// Draws the see-through materials with their material_depth pipelines, skipping any that have
// none. The slots go nearest first here, unlike in the blended pass. Its draws add to the same
// counters, so a slot drawn in both passes is counted in both.
void _scene_see_through_depth(VkCommandBuffer cb, r_scene_frame_t *frame) {
    const uint32_t materials = g_renderer.material_count < R_MATERIALS_MAX ? g_renderer.material_count : 0;
    for (uint32_t m = 0; m < materials; ++m) {
        const VkPipeline pipeline = g_renderer.material_depth[m];
        if (!pipeline || !g_renderer.materials[m].translucent) {
            continue;
        }
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        if (frame->far_terrain) {
            r_lod_translucent_draw(cb, g_renderer.block_layout, static_cast<int16_t>(m),
                                   reinterpret_cast<const uint8_t *>(&frame->push), 0);
        }
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            const r_chunk_slot_t &slot = g_r_terrain.slots[_sorted_slot(i, true)];
            const r_mesh_group_t &group = slot.groups[m];
            if (group.index_count && slot.visible) {
                _chunk_material_draw(cb, slot, group, &frame->push, &frame->draws, &frame->triangles);
            }
        }
    }
}

// Publishes the frame's totals, so it belongs after the last pass that adds to them.
void _scene_end(const r_scene_frame_t *frame) {
    g_r_terrain.draw_calls = frame->draws;
    g_r_terrain.triangles = frame->triangles;
}

// Returns one bit per 16-unit brick of the chunk, set if the brick's bounding sphere touches the
// frustum. Spheres are a loose bound, so a brick slightly outside can still be kept.
uint64_t _chunk_brick_mask(const float planes[6][4], chunk_pos_t pos, const double origin[3]) {
    const double base[3] = {pos.x * 64.0 - origin[0], pos.y * 64.0 - origin[1], pos.z * 64.0 - origin[2]};
    // One test for the whole chunk saves the 64 brick tests when it is out of view. The radius is
    // half the cube's diagonal, 32 times the square root of 3, about 55.4256, so the sphere covers
    // the corners.
    if (r_frustum_sphere_out(planes, static_cast<float>(base[0] + 32.0), static_cast<float>(base[1] + 32.0),
                             static_cast<float>(base[2] + 32.0), 55.4256f)) {
        return 0;
    }
    uint64_t mask = 0;
    for (uint32_t b = 0; b < 64; ++b) {
        // Bit order is x fastest, then z, then y. Bit 27 is column x 3, z 2, y 1, with its centre
        // at (56, 24, 40) from the chunk's corner.
        const double x = base[0] + 16.0 * (b % 4) + 8.0;
        const double z = base[2] + 16.0 * ((b / 4) % 4) + 8.0;
        const double y = base[1] + 16.0 * (b / 16) + 8.0;
        if (!r_frustum_sphere_out(planes, static_cast<float>(x), static_cast<float>(y), static_cast<float>(z),
                                  R_BRICK_RADIUS)) {
            mask |= 1ull << b;
        }
    }
    return mask;
}

// The signs are reversed on purpose: the farther entry compares as smaller, which yields the
// farthest-first order that _sorted_slot expects.
int _draw_sort_cmp(const r_draw_sort_t *a, const r_draw_sort_t *b) {
    if (a->distance_sq < b->distance_sq) {
        return 1;
    }
    if (a->distance_sq > b->distance_sq) {
        return -1;
    }
    return 0;
}

void _draw_sort_update(const float camera[3]) {
    const uint32_t n = g_r_terrain.slot_count;
    const float dx = camera[0] - g_r_terrain.sort_camera[0];
    const float dy = camera[1] - g_r_terrain.sort_camera[1];
    const float dz = camera[2] - g_r_terrain.sort_camera[2];
    // The old order is kept while the slots are unchanged and the camera is under 4 units from
    // where the last sort was made (squared, 16). Slow movement adds up: at 1 unit per frame in a
    // straight line, the fourth frame sorts again.
    if (g_r_terrain.sort_count == n && g_r_terrain.sort_generation == g_r_terrain.generation &&
        dx * dx + dy * dy + dz * dz < 16.0f && (n == 0 || g_r_terrain.sort)) {
        return;
    }
    if (n > g_r_terrain.sort_capacity) {
        void *grown = mem_realloc(g_r_terrain.sort, sizeof(r_draw_sort_t) * n);
        if (!grown) {
            // This value doesn't match the slot count, so _sorted_slot falls back to slot order
            // and the next call tries the allocation again.
            g_r_terrain.sort_count = UINT32_MAX; // unsorted: slot order
            return;
        }
        g_r_terrain.sort = static_cast<r_draw_sort_t *>(grown);
        g_r_terrain.sort_capacity = n;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const r_chunk_slot_t &slot = g_r_terrain.slots[i];
        // Measured to the chunk's centre, hence the 32. The squared distance orders the same as
        // the distance, so no square root is needed.
        const double cx = slot.pos.x * 64.0 + 32.0 - camera[0];
        const double cy = slot.pos.y * 64.0 + 32.0 - camera[1];
        const double cz = slot.pos.z * 64.0 + 32.0 - camera[2];
        g_r_terrain.sort[i] = {static_cast<float>(cx * cx + cy * cy + cz * cz), i};
    }
    std::sort(g_r_terrain.sort, g_r_terrain.sort + n,
              [](const r_draw_sort_t &a, const r_draw_sort_t &b) { return _draw_sort_cmp(&a, &b) < 0; });
    // The count, generation and camera are recorded only once the array is complete, because the
    // early return above trusts them.
    g_r_terrain.sort_count = n;
    g_r_terrain.sort_generation = g_r_terrain.generation;
    memcpy(g_r_terrain.sort_camera, camera, sizeof(g_r_terrain.sort_camera));
}

void _scene_visibility(const float planes[6][4], const double camera[3], const int32_t camera_chunk[3],
                       int32_t render_distance, bool cave_culling) {
    // The distance in chunks is held between 1 and 2: 0 becomes 1 and 5 becomes 2.
    const int32_t d = render_distance < 1 ? 1 : (render_distance > 2 ? 2 : render_distance);
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t &slot = g_r_terrain.slots[i];
        // The largest of the three axis offsets, so the range is a cube of chunks around the
        // camera. An offset of (2, -1, 0) counts as 2: inside for d = 2, outside for d = 1, where
        // the mask becomes 0.
        const int32_t far = std::max({std::abs(slot.pos.x - camera_chunk[0]), std::abs(slot.pos.y - camera_chunk[1]),
                                      std::abs(slot.pos.z - camera_chunk[2])});
        slot.visible = far > d ? 0 : _chunk_brick_mask(planes, slot.pos, camera);
    }
    uint32_t hidden = 0;
    // Starts with all directions open, so far terrain isn't held back on any side when cave
    // culling is off, has no slots or can't get its array.
    g_r_terrain.open_directions = R_OPEN_ALL;
    if (cave_culling && g_r_terrain.slot_count) {
        r_cull_slot_t *cull = _cull_slots(g_r_terrain.slot_count);
        // Without the array the frustum masks set above simply stay in force: more is drawn, but
        // nothing visible is lost.
        if (cull) {
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                const r_chunk_slot_t &slot = g_r_terrain.slots[i];
                // A slot not yet meshed passes null in place of its visibility data, so the walk
                // isn't given data that no mesh stands behind.
                cull[i] = {slot.pos, slot.visible, slot.meshed ? slot.visibility : nullptr};
            }
            r_cave_cull_input_t input{};
            for (int a = 0; a < 3; ++a) {
                input.camera[a] = static_cast<float>(camera[a]);
            }
            input.render_distance = d;
            const r_terrain_models_t models = _models();
            input.camera_cell_opaque = _camera_cell_opaque(_env().store(), input.camera, &models) ? 1 : 0;
            // Lives on the stack and is handed over by pointer, which is enough because it is
            // needed only until _cave_cull returns.
            _relative_planes_t relative{planes, {camera[0], camera[1], camera[2]}};
            input.sphere_out = _relative_sphere_out;
            input.sphere_user = &relative;
            g_r_terrain.open_directions = _cave_cull(&input, cull, g_r_terrain.slot_count, &hidden);
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                // The masks are copied back by index, so entry i must still belong to slot i after
                // the walk.
                g_r_terrain.slots[i].visible = cull[i].visible;
            }
        }
    }
    // Counted from the final masks. A slot is culled if its mask is empty for whatever reason
    // (range, frustum or cave), so chunks and culled add up to the slot count. The hidden count
    // comes from the cave walk alone and stays 0 if that didn't run.
    uint32_t chunks = 0, bricks = 0, culled = 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        const uint64_t visible = g_r_terrain.slots[i].visible;
        chunks += visible ? 1 : 0;
        culled += visible ? 0 : 1;
        bricks += static_cast<uint32_t>(__builtin_popcountll(visible));
    }
    g_r_terrain.visible_chunks = chunks;
    g_r_terrain.visible_bricks = bricks;
    g_r_terrain.hidden_bricks = hidden;
    g_r_terrain.culled = culled;
}
