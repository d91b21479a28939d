// The statistics snapshot over the passes that count its figures: a frame's shadow pass and scene recorded over
// hand-made chunk slots into a command recorder that stands in for the GPU (the Vulkan command functions replaced
// by counters), then the world update's snapshot. The snapshot must say what the command buffer received: the
// scene's chunks, bricks, bricks hidden by cave culling, draws and triangles, and the shadow pass's map size,
// extent, chunks, draws and triangles, which are absent when the frame draws no shadow pass.
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "render/camera.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "render/renderer_terrain_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace frame_statistics_test {

// What the command buffer received while one pass was recorded.
struct Recorded {
    uint64_t draws = 0;
    uint64_t triangles = 0;
    uint32_t renderings = 0; // begun and ended
};
Recorded s_recorded;

VKAPI_ATTR void VKAPI_CALL fake_draw_indexed(VkCommandBuffer, uint32_t index_count, uint32_t, uint32_t, int32_t,
                                             uint32_t) {
    s_recorded.draws += 1;
    s_recorded.triangles += index_count / 3;
}
VKAPI_ATTR void VKAPI_CALL fake_begin_rendering(VkCommandBuffer, const VkRenderingInfo *) {
    s_recorded.renderings += 1;
}
VKAPI_ATTR void VKAPI_CALL fake_end_rendering(VkCommandBuffer) {}
VKAPI_ATTR void VKAPI_CALL fake_set_viewport(VkCommandBuffer, uint32_t, uint32_t, const VkViewport *) {}
VKAPI_ATTR void VKAPI_CALL fake_set_scissor(VkCommandBuffer, uint32_t, uint32_t, const VkRect2D *) {}
VKAPI_ATTR void VKAPI_CALL fake_bind_sets(VkCommandBuffer, VkPipelineBindPoint, VkPipelineLayout, uint32_t, uint32_t,
                                          const VkDescriptorSet *, uint32_t, const uint32_t *) {}
VKAPI_ATTR void VKAPI_CALL fake_push(VkCommandBuffer, VkPipelineLayout, VkShaderStageFlags, uint32_t, uint32_t,
                                     const void *) {}
VKAPI_ATTR void VKAPI_CALL fake_bind_vertices(VkCommandBuffer, uint32_t, uint32_t, const VkBuffer *,
                                              const VkDeviceSize *) {}
VKAPI_ATTR void VKAPI_CALL fake_bind_indices(VkCommandBuffer, VkBuffer, VkDeviceSize, VkIndexType) {}
VKAPI_ATTR void VKAPI_CALL fake_bind_pipeline(VkCommandBuffer, VkPipelineBindPoint, VkPipeline) {}
VKAPI_ATTR void VKAPI_CALL fake_barrier(VkCommandBuffer, const VkDependencyInfo *) {}

template <typename T> T handle(uintptr_t n) {
    return reinterpret_cast<T>(n * 16);
}

constexpr uint32_t MAP_SIZE = 2048; // quality 2
constexpr int32_t QUALITY = 2;
constexpr int32_t DISTANCE = 2;

class FrameStatistics : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        engine_.events = events_init();
        engine_.cmdline = cmdline_init();
        ASSERT_NE(config_init(&engine_, nullptr), nullptr);
        ASSERT_TRUE(config_int_register("graphics.render_distance", DISTANCE, "distance", config_meta_t{}));
        for (const char *key :
             {"graphics.fullbright", "graphics.cave_culling_off", "graphics.lod", "graphics.wireframe"}) {
            ASSERT_TRUE(config_bool_register(key, false, key, config_meta_t{}));
        }
        saved_ = {vkCmdDrawIndexed,     vkCmdBeginRendering,     vkCmdEndRendering,    vkCmdSetViewport,
                  vkCmdSetScissor,      vkCmdBindDescriptorSets, vkCmdPushConstants,   vkCmdBindVertexBuffers,
                  vkCmdBindIndexBuffer, vkCmdBindPipeline,       vkCmdPipelineBarrier2};
        vkCmdDrawIndexed = fake_draw_indexed;
        vkCmdBeginRendering = fake_begin_rendering;
        vkCmdEndRendering = fake_end_rendering;
        vkCmdSetViewport = fake_set_viewport;
        vkCmdSetScissor = fake_set_scissor;
        vkCmdBindDescriptorSets = fake_bind_sets;
        vkCmdPushConstants = fake_push;
        vkCmdBindVertexBuffers = fake_bind_vertices;
        vkCmdBindIndexBuffer = fake_bind_indices;
        vkCmdBindPipeline = fake_bind_pipeline;
        vkCmdPipelineBarrier2 = fake_barrier;

        // A session with one opaque and one see-through material, the shadow pipeline and this frame's targets.
        g_renderer = renderer_state_t{};
        vk_ = vk_context_t{};
        vk_.width = 640;
        vk_.height = 360;
        g_renderer.vk = &vk_;
        g_renderer.initialised = 1;
        g_renderer.session_active = 1;
        g_renderer.material_count = 2;
        g_renderer.default_material = 0;
        g_renderer.materials[0].pipeline = handle<VkPipeline>(1);
        g_renderer.materials[1].pipeline = handle<VkPipeline>(2);
        g_renderer.materials[1].translucent = 1;
        g_renderer.materials[1].phase = 1;
        g_renderer.block_layout = handle<VkPipelineLayout>(3);
        g_renderer.shadow_pipeline = handle<VkPipeline>(4);
        g_renderer.shadow_layout = handle<VkPipelineLayout>(5);
        for (uint32_t f = 0; f < VK_FRAMES_IN_FLIGHT; ++f) {
            g_renderer.shadow_targets[f].image = handle<VkImage>(10 + f);
            g_renderer.shadow_targets[f].layer_views[0] = handle<VkImageView>(20 + f);
            g_renderer.shadow_targets[f].layer_views[1] = handle<VkImageView>(30 + f);
            g_renderer.frame_sets[f] = handle<VkDescriptorSet>(40 + f);
        }
        g_renderer.shadow_size = MAP_SIZE;
        g_renderer.shadow_size_near = MAP_SIZE;

        // The camera in chunk (0, 0, 0), looking along -z and a little down at two chunks in a row. The nearer
        // one is rock through which no sight line passes, so cave culling hides the one behind it.
        g_renderer.camera.position[0] = 32.0f;
        g_renderer.camera.position[1] = 40.0f;
        g_renderer.camera.position[2] = 32.0f;
        r_camera_look_set(&g_renderer.camera, 0.0f, -0.3f);
        g_r_terrain = r_terrain_t{};
        g_r_terrain.env.store = [] { return static_cast<chunk_store_t *>(nullptr); };
        const chunk_pos_t positions[3] = {{0, 0, 0}, {0, 0, -1}, {0, 0, -2}};
        g_r_terrain.slots = static_cast<r_chunk_slot_t *>(mem_calloc(3, sizeof(r_chunk_slot_t)));
        ASSERT_NE(g_r_terrain.slots, nullptr);
        g_r_terrain.slot_count = g_r_terrain.slot_capacity = 3;
        for (uint32_t i = 0; i < 3; ++i) {
            r_chunk_slot_t &slot = g_r_terrain.slots[i];
            slot.pos = positions[i];
            slot.meshed = 1;
            slot.idle = 1;
            for (uint16_t &v : slot.visibility) {
                v = i == 1 ? 0 : 0x7FFF;
            }
            // The top brick layer is lit by the sky in the camera's chunk, every brick in the rock, none behind.
            slot.sky_lit = i == 0 ? 0xFFFF000000000000ull : (i == 1 ? ~0ull : 0);
            // Opaque geometry of one cube (36 indices) in every brick but every fifth; a water surface (6 indices)
            // in the bottom layer.
            r_mesh_group_t &opaque = slot.groups[0];
            r_mesh_group_t &water = slot.groups[1];
            for (uint32_t b = 0; b < 64; ++b) {
                opaque.ranges[b + 1] = opaque.ranges[b] + (b % 5 == 0 ? 0 : 36);
                water.ranges[b + 1] = water.ranges[b] + (b < 16 ? 6 : 0);
            }
            opaque.index_count = opaque.ranges[64];
            water.index_count = water.ranges[64];
            for (r_mesh_group_t *group : {&opaque, &water}) {
                group->vertices = handle<VkBuffer>(100 + i);
                group->indices = handle<VkBuffer>(200 + i);
                group->positions = handle<VkBuffer>(300 + i);
            }
        }
    }
    void TearDown() override {
        vkCmdDrawIndexed = saved_.draw_indexed;
        vkCmdBeginRendering = saved_.begin_rendering;
        vkCmdEndRendering = saved_.end_rendering;
        vkCmdSetViewport = saved_.set_viewport;
        vkCmdSetScissor = saved_.set_scissor;
        vkCmdBindDescriptorSets = saved_.bind_sets;
        vkCmdPushConstants = saved_.push;
        vkCmdBindVertexBuffers = saved_.bind_vertices;
        vkCmdBindIndexBuffer = saved_.bind_indices;
        vkCmdBindPipeline = saved_.bind_pipeline;
        vkCmdPipelineBarrier2 = saved_.barrier;
        mem_free(g_r_terrain.slots);
        mem_free(g_r_terrain.sort);
        _cull_slots_free();
        g_r_terrain = r_terrain_t{};
        g_renderer = renderer_state_t{};
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
    }

    // One frame as the prepass records it: the shadow pass (none when shadows is false), then the scene; what
    // each received is kept in shadow_ and scene_. Then the world update's snapshot of the frame, returned.
    renderer_gpu_stats_t frame(bool shadows) {
        VkCommandBuffer cb = handle<VkCommandBuffer>(7);
        s_recorded = Recorded{};
        if (shadows) {
            const float sun[3] = {0.3f, 0.8f, 0.2f};
            r_shadow_cascades_t cascades;
            _shadow_cascades(DISTANCE, QUALITY, 0, &cascades);
            _shadow_light_matrix(sun, g_renderer.camera.position, cascades.far_cascade.extent,
                                 cascades.far_cascade.depth, cascades.far_cascade.resolution, far_);
            _shadow_light_matrix(sun, g_renderer.camera.position, cascades.near_cascade.extent,
                                 cascades.near_cascade.depth, cascades.near_cascade.resolution, near_);
            r_shadow_pass_t pass{};
            pass.far_matrix = far_;
            pass.near_matrix = near_;
            pass.far_size = g_renderer.shadow_size;
            pass.near_size = g_renderer.shadow_size_near;
            pass.quality = QUALITY;
            pass.players = true;
            _shadow_pass_record(cb, &pass);
        } else {
            _shadow_pass_record(cb, nullptr);
        }
        shadow_ = s_recorded;

        s_recorded = Recorded{};
        r_frame_view_t view{};
        r_camera_view_proj_rel(&g_renderer.camera, 16.0f / 9.0f, 1.2f, 2048.0f, view.view_proj_rel);
        r_camera_view_proj(&g_renderer.camera, 16.0f / 9.0f, 1.2f, 2048.0f, view.view_proj);
        r_scene_frame_t scene;
        _scene_begin(cb, &view, &scene);
        _scene_opaque_draw(cb, &scene);
        _scene_translucent_draw(cb, &scene);
        _scene_end(&scene);
        scene_ = s_recorded;

        _queries_statistics_fill(16.0f);
        renderer_gpu_stats_t stats{};
        EXPECT_TRUE(renderer_gpu_stats_get(&stats));
        return stats;
    }

    // The bricks of each slot in the scene's frustum and render distance, before cave culling.
    std::vector<uint64_t> frustum_bricks() const {
        float m[16], planes[6][4];
        r_camera_view_proj_rel(&g_renderer.camera, 16.0f / 9.0f, 1.2f, 2048.0f, m);
        r_frustum_extract(m, planes);
        const double camera[3] = {32.0, 40.0, 32.0};
        std::vector<uint64_t> out;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            const chunk_pos_t p = g_r_terrain.slots[i].pos;
            const int32_t far = std::max({std::abs(p.x), std::abs(p.y), std::abs(p.z)});
            out.push_back(far > DISTANCE ? 0 : _chunk_brick_mask(planes, p, camera));
        }
        return out;
    }

    struct Saved {
        PFN_vkCmdDrawIndexed draw_indexed;
        PFN_vkCmdBeginRendering begin_rendering;
        PFN_vkCmdEndRendering end_rendering;
        PFN_vkCmdSetViewport set_viewport;
        PFN_vkCmdSetScissor set_scissor;
        PFN_vkCmdBindDescriptorSets bind_sets;
        PFN_vkCmdPushConstants push;
        PFN_vkCmdBindVertexBuffers bind_vertices;
        PFN_vkCmdBindIndexBuffer bind_indices;
        PFN_vkCmdBindPipeline bind_pipeline;
        PFN_vkCmdPipelineBarrier2 barrier;
    } saved_{};
    engine_t engine_{};
    vk_context_t vk_{};
    float far_[16] = {};
    float near_[16] = {};
    Recorded shadow_, scene_;
};

TEST_F(FrameStatistics, TheSnapshotCarriesWhatTheFramesPassesDrew) {
    // Shadows on: both cascades drawn, and the snapshot says what the shadow pass and the scene recorded.
    const renderer_gpu_stats_t lit = frame(true);
    EXPECT_EQ(shadow_.renderings, 2u) << "far and near cascades";
    ASSERT_GT(shadow_.draws, 0u);
    ASSERT_GT(scene_.draws, 0u);
    EXPECT_EQ(lit.shadow_dim, MAP_SIZE);
    EXPECT_FLOAT_EQ(lit.shadow_extent, (DISTANCE + 1) * 64 * 0.75f); // coverage of quality 2
    EXPECT_EQ(lit.shadow_draws, shadow_.draws);
    EXPECT_EQ(lit.shadow_triangles, shadow_.triangles);
    // Shadow chunks: the slots with sky-lit bricks in the far cascade's box (the rock and the camera's chunk; the
    // chunk behind the rock has none lit).
    uint32_t far_chunks = 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        far_chunks += g_r_terrain.slots[i].far_visible != 0 ? 1 : 0;
    }
    EXPECT_EQ(far_chunks, 2u);
    EXPECT_EQ(lit.shadow_chunks, far_chunks);

    EXPECT_EQ(lit.scene_draws, scene_.draws);
    EXPECT_EQ(lit.scene_triangles, scene_.triangles);
    // Scene chunks and bricks: those drawn; hidden: those in view that cave culling took away.
    const std::vector<uint64_t> in_view = frustum_bricks();
    uint32_t chunks = 0, bricks = 0, hidden = 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        const uint64_t drawn = g_r_terrain.slots[i].visible;
        EXPECT_EQ(drawn & ~in_view[i], 0u) << "slot " << i << " drew a brick out of view";
        chunks += drawn ? 1 : 0;
        bricks += static_cast<uint32_t>(__builtin_popcountll(drawn));
        hidden += static_cast<uint32_t>(__builtin_popcountll(in_view[i] & ~drawn));
    }
    EXPECT_EQ(chunks, 2u) << "the chunk behind the rock is hidden";
    EXPECT_EQ(g_r_terrain.slots[2].visible, 0u);
    ASSERT_NE(in_view[2], 0u);
    EXPECT_EQ(lit.scene_chunks, chunks);
    EXPECT_EQ(lit.scene_bricks, bricks);
    EXPECT_GT(bricks, 0u);
    EXPECT_EQ(lit.scene_hidden, hidden);
    EXPECT_GE(hidden, static_cast<uint32_t>(__builtin_popcountll(in_view[2])));

    // Shadows off: the frame records no shadow pass, and the snapshot has no shadow figures; the scene's stay.
    const renderer_gpu_stats_t flat = frame(false);
    EXPECT_EQ(shadow_.renderings, 0u);
    EXPECT_EQ(shadow_.draws, 0u);
    EXPECT_EQ(flat.shadow_dim, 0u);
    EXPECT_EQ(flat.shadow_extent, 0.0f);
    EXPECT_EQ(flat.shadow_chunks, 0u);
    EXPECT_EQ(flat.shadow_draws, 0u);
    EXPECT_EQ(flat.shadow_triangles, 0u);
    EXPECT_EQ(flat.scene_draws, scene_.draws);
    EXPECT_EQ(flat.scene_triangles, lit.scene_triangles);
    EXPECT_EQ(flat.scene_chunks, lit.scene_chunks);
    EXPECT_EQ(flat.scene_bricks, lit.scene_bricks);
    EXPECT_EQ(flat.scene_hidden, lit.scene_hidden);
}

} // namespace frame_statistics_test
