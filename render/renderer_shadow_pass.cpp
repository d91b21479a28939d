// The sun shadow pass over the chunk slots: both cascades' depth targets drawn from the slots' positions.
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

// Records the sun shadow pass into a command buffer. _shadow_pass_record clears the counters,
// picks the depth image of the current frame in flight, moves both layers to the attachment
// layout, draws the far cascade and then the optional near one, and hands the image back for
// sampling. Each cascade culls the chunk slots to brick masks, merges those into index runs and
// adds boxes for remote players if asked. The far cascade also leaves its mask in each slot, and
// both add to the counters in g_r_terrain. Recording must start outside a rendering instance,
// because each cascade begins its own.
constexpr uint64_t _ALL_BRICKS = ~0ull;

// ---- shadow pass

void _shadow_barrier(VkCommandBuffer cb, VkImage image, bool to_attachment) {
    VkImageMemoryBarrier2 barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    if (to_attachment) {
        // Depth writes must wait until earlier fragment shaders have finished sampling this image.
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        barrier.dstStageMask =
            VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        barrier.dstAccessMask =
            VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT;
        // An undefined old layout lets the driver drop the previous contents, which is fine
        // because each cascade drawn clears its layer.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    } else {
        // Depth writes and the store at the end of rendering complete by the late fragment tests,
        // so sampling waits on that stage.
        barrier.srcStageMask = VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
        barrier.srcAccessMask = VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        barrier.dstStageMask = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
        barrier.dstAccessMask = VK_ACCESS_2_SHADER_SAMPLED_READ_BIT;
        barrier.oldLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    }
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    // One mip level and two array layers: a single barrier moves both cascades together.
    barrier.subresourceRange = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 1, 0, 2};
    VkDependencyInfo dependency{};
    dependency.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dependency.imageMemoryBarrierCount = 1;
    dependency.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cb, &dependency);
}

// The matrix is pushed once per cascade at offset 0 and the origin once per slot or player at
// offset 64, so changing the origin leaves the matrix in place.
struct _shadow_push_t {
    float light[16];
    float origin[4];
};
// The push calls use literal offsets and sizes (0 and 64, then 64 and 16), which hold only while
// the struct has no padding.
static_assert(sizeof(_shadow_push_t) == 80);

// One cascade: every slot's bricks inside the cascade's box (and reached by sky light unless buried bricks cast
// too), every opaque material's positions, visible bricks merged into runs.
void _shadow_cascade_draw(VkCommandBuffer cb, VkImageView view, uint32_t size, const float matrix[16], bool buried,
                          bool far_cascade, bool players) {
    VkRenderingAttachmentInfo depth{};
    depth.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    depth.imageView = view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // Depth 1 is the far end of the light's box, so a texel that no caster covers reads as the
    // farthest depth.
    depth.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {size, size}};
    rendering.layerCount = 1;
    rendering.pDepthAttachment = &depth;
    vkCmdBeginRendering(cb, &rendering);
    const VkViewport viewport{0, 0, static_cast<float>(size), static_cast<float>(size), 0, 1};
    const VkRect2D scissor{{0, 0}, {size, size}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.shadow_pipeline);
    _shadow_push_t push{};
    memcpy(push.light, matrix, sizeof(push.light));
    vkCmdPushConstants(cb, g_renderer.shadow_layout, VK_SHADER_STAGE_VERTEX_BIT, 0, 64, push.light);
    float planes[6][4];
    // The culling planes come from the cascade's own light matrix, so a brick outside the camera's
    // view can still cast a shadow into it.
    r_frustum_extract(matrix, planes);
    static const double _ZERO[3] = {0.0, 0.0, 0.0};
    const uint32_t materials = g_renderer.material_count < R_MATERIALS_MAX ? g_renderer.material_count : 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t &slot = g_r_terrain.slots[i];
        // One bit per brick; a slot whose mask comes out as 0 is skipped below.
        const uint64_t mask = _chunk_brick_mask(planes, slot.pos, _ZERO) & (buried ? _ALL_BRICKS : slot.sky_lit);
        // Only the far cascade stores the mask and counts chunks, so the near one neither
        // overwrites it nor counts a chunk twice. The mask is stored even when it is 0, which
        // clears the value from an earlier frame.
        if (far_cascade) {
            slot.far_visible = mask;
            g_r_terrain.shadow_chunks += mask ? 1 : 0;
        }
        if (!mask) {
            continue;
        }
        // All materials of a slot share one origin, so it is pushed at the first material that
        // really draws; a slot with nothing to draw costs no push.
        bool origin_pushed = false;
        for (uint32_t m = 0; m < materials; ++m) {
            const r_mesh_group_t &group = slot.groups[m];
            if (g_renderer.materials[m].translucent || !group.index_count || !group.positions) {
                continue;
            }
            r_brick_run_t runs[R_BRICK_RUNS_MAX];
            const uint32_t count = _brick_runs_merge(group.ranges, mask, runs);
            // A visible brick may hold no triangles of this material, so a non-zero mask can still
            // give no runs.
            if (count == 0) {
                continue;
            }
            if (!origin_pushed) {
                // Chunks are 64 units wide: a slot at x = 3 gets origin x = 192.
                const float origin[4] = {slot.pos.x * 64.0f, slot.pos.y * 64.0f, slot.pos.z * 64.0f, 0.0f};
                vkCmdPushConstants(cb, g_renderer.shadow_layout, VK_SHADER_STAGE_VERTEX_BIT, 64, 16, origin);
                origin_pushed = true;
            }
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(cb, 0, 1, &group.positions, &offset);
            vkCmdBindIndexBuffer(cb, group.indices, 0, VK_INDEX_TYPE_UINT32);
            for (uint32_t r = 0; r < count; ++r) {
                _terrain_draw_indexed(cb, runs[r].index_count, runs[r].first_index);
                g_r_terrain.shadow_draws += 1;
                g_r_terrain.shadow_triangles += runs[r].index_count / 3;
            }
        }
    }
    if (players && g_renderer.box_positions && g_renderer.box_indices && g_renderer.box_index_count) {
        const VkDeviceSize offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &g_renderer.box_positions, &offset);
        vkCmdBindIndexBuffer(cb, g_renderer.box_indices, 0, VK_INDEX_TYPE_UINT32);
        // Players are not tested against the planes, so each one in the current dimension is drawn
        // and counted in every cascade recorded.
        for (uint32_t i = 0; i < g_renderer.remote_count; ++i) {
            const r_remote_player_t &player = g_renderer.remote[i];
            if (player.dimension != g_renderer.dimension) {
                continue;
            }
            // Shifts x and z by 0.3 from the player's position to the corner of the box: x = 10
            // gives an origin of 9.7. The y value is used unchanged.
            const float origin[4] = {static_cast<float>(player.x - 0.3), static_cast<float>(player.y),
                                     static_cast<float>(player.z - 0.3), 0.0f};
            vkCmdPushConstants(cb, g_renderer.shadow_layout, VK_SHADER_STAGE_VERTEX_BIT, 64, 16, origin);
            vkCmdDrawIndexed(cb, g_renderer.box_index_count, 1, 0, 0, 0);
            g_r_terrain.shadow_draws += 1;
            g_r_terrain.shadow_triangles += g_renderer.box_index_count / 3;
        }
    }
    vkCmdEndRendering(cb);
}

} // namespace

void _shadow_pass_record(VkCommandBuffer cb, const r_shadow_pass_t *pass) {
    vk_context_t *vk = g_renderer.vk;
    // The figures are zeroed before the early returns, so a frame without a shadow pass does not
    // report those of the previous one.
    g_r_terrain.shadow_size = 0;
    g_r_terrain.shadow_quality = 0;
    g_r_terrain.shadow_chunks = 0;
    g_r_terrain.shadow_draws = 0;
    g_r_terrain.shadow_triangles = 0;
    if (!vk || !pass || !g_renderer.shadow_pipeline || !pass->far_matrix) {
        return;
    }
    // Each frame in flight has its own target, so this recording does not write the image another
    // frame may still be sampling.
    const r_shadow_target_t &target = g_renderer.shadow_targets[vk->frame_index % VK_FRAMES_IN_FLIGHT];
    if (!target.image) {
        return;
    }
    g_r_terrain.shadow_size = pass->far_size;
    g_r_terrain.shadow_quality = pass->quality;
    _shadow_barrier(cb, target.image, true);
    // Layer 1 is the far cascade and layer 0 the near one. The far cascade takes pass->buried
    // while the near one takes pass->cast_buried, so the two can treat buried bricks differently.
    _shadow_cascade_draw(cb, target.layer_views[1], pass->far_size, pass->far_matrix, pass->buried, true,
                         pass->players);
    if (pass->near_matrix) {
        _shadow_cascade_draw(cb, target.layer_views[0], pass->near_size, pass->near_matrix, pass->cast_buried, false,
                             pass->players);
    }
    // Covers both layers even when only the far one was drawn, so the whole image is in the layout
    // the shaders sample from.
    _shadow_barrier(cb, target.image, false);
}
