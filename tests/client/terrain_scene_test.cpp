// The terrain on screen against the real server with the content plug-in, under Xvfb with lavapipe: the spawn area
// with water, trees and sun shadows (pictures with shadows on and off), a block placed through the server's console
// that shows within a few frames and re-meshes only the bricks it touches, another player (a second client program)
// beside an outlined block with the chunk borders on, a multisampled session without its scene target that still
// draws the world, and a falling sand block drawn between two cells on held clocks.
#include "render_session_fixture.h"

#include "client/gpu_memory.h"
#include "client/screenshot.h"
#include "client/vulkan.h"
#include "content/blocks.h"
#include "engine/config.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "net/packet.h"
#include "render/camera.h"
#include "render/lookat.h"
#include "render/msaa.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include "support/child_process.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The world's seed: its spawn lies at a shore with trees near the water.
constexpr const char *_SEED = "1";

struct Picture {
    std::vector<uint8_t> rgba;
    uint32_t width = 0;
    uint32_t height = 0;
    float luma(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) const {
        double sum = 0;
        uint32_t n = 0;
        for (uint32_t y = y0; y < y1; ++y) {
            for (uint32_t x = x0; x < x1; ++x) {
                const uint8_t *p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                sum += 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
                n += 1;
            }
        }
        return n ? static_cast<float>(sum / n) : 0.0f;
    }
    // Distance between the mean colours of two areas: sky and sunlit sand can be equally bright, but not
    // equally blue.
    float colour_distance(const uint32_t a[4], const uint32_t b[4]) const {
        float ma[3], mb[3];
        mean(a, ma);
        mean(b, mb);
        return std::sqrt((ma[0] - mb[0]) * (ma[0] - mb[0]) + (ma[1] - mb[1]) * (ma[1] - mb[1]) +
                         (ma[2] - mb[2]) * (ma[2] - mb[2]));
    }
    void mean(const uint32_t area[4], float out[3]) const {
        double sum[3] = {0, 0, 0};
        uint32_t n = 0;
        for (uint32_t y = area[1]; y < area[3]; ++y) {
            for (uint32_t x = area[0]; x < area[2]; ++x) {
                const uint8_t *p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
                for (int c = 0; c < 3; ++c) {
                    sum[c] += p[c];
                }
                n += 1;
            }
        }
        for (int c = 0; c < 3; ++c) {
            out[c] = n ? static_cast<float>(sum[c] / n) : 0.0f;
        }
    }
};

// A cell the scene should show, found in the client's chunk store.
struct Sight {
    bool found = false;
    int32_t x = 0, y = 0, z = 0;
};

class TerrainScene : public RenderSessionFixture {
protected:
    // The server's world at a fixed seed, at mid-morning (the sun well up) under a clear sky (the fixture's clock
    // script), with the stdin console open.
    void world_start() {
        server_args_ = {"--world.seed", _SEED};
        server_console_ = true;
        server_start();
        ASSERT_FALSE(HasFatalFailure());
        client_start();
        ASSERT_FALSE(HasFatalFailure());
    }

    int console_count_ = 0;

    // One console line, then until the server printed that it ran. No frame is drawn meanwhile: the client's network
    // runs on its own thread, and what the line changes is waited for by the frames after it. The marker is joined by
    // the line itself: the console echoes what it reads, and the echo must not count.
    void console(const std::string &line) {
        const std::string number = std::to_string(++console_count_);
        const std::string marker = "terrain-light-" + number;
        ASSERT_TRUE(server_.write_stdin(line + " print('terrain-light-' .. " + number + ")\n"));
        ASSERT_TRUE(server_.wait_stdout(marker, k_frames_deadline_ms)) << server_.out() << server_.err();
    }

    void time_of_day(double phase) {
        console("Worlds.current():setTimeOfDay(" + std::to_string(phase) + ")");
        ASSERT_TRUE(frames_until([&] {
            const double d = std::fabs(g_renderer.atmos.day_phase - phase);
            return std::min(d, 1.0 - d) < 0.004;
        })) << "the client did not reach the time of day "
            << phase;
        ASSERT_TRUE(frames(2));
    }

    // Every slot within one chunk of the camera's chunk that the last frame had in view holds a mesh (slots behind
    // the camera may wait while nearby cells keep changing), and the camera's own chunk does; none of those meshes
    // has bricks made without a neighbour that is held now (their borders would show as dark seams).
    static bool camera_area_meshed() {
        uint32_t meshed = 0;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            const r_chunk_slot_t &s = g_r_terrain.slots[i];
            const int32_t d = std::max({std::abs(s.pos.x - g_renderer.camera_chunk[0]),
                                        std::abs(s.pos.y - g_renderer.camera_chunk[1]),
                                        std::abs(s.pos.z - g_renderer.camera_chunk[2])});
            if (d <= 1 && (s.visible || d == 0) && (!s.meshed || (s.mesh_missing & s.neighbours))) {
                return false;
            }
            meshed += d <= 1 && s.meshed ? 1 : 0;
        }
        return meshed > 0;
    }

    // The camera where it is asked to be, looking at a world point (locked, so the player's movement leaves it).
    static void camera_aim(const float eye[3], const float target[3]) {
        const float d[3] = {target[0] - eye[0], target[1] - eye[1], target[2] - eye[2]};
        const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        thread_mutex_lock(&g_renderer.camera_mutex);
        g_renderer.request_lock = 1;
        g_renderer.request_position = 1;
        g_renderer.request_direction = 1;
        memcpy(g_renderer.requested_position, eye, sizeof(g_renderer.requested_position));
        g_renderer.requested_yaw = std::atan2(d[0], -d[2]);
        g_renderer.requested_pitch = std::asin(d[1] / length);
        thread_mutex_unlock(&g_renderer.camera_mutex);
    }

    // The highest cell of the block kinds in the held chunks nearest to the point, columns on a 2-cell grid.
    static Sight find_top(const std::vector<uint16_t> &blocks, const float near[3], bool open_above) {
        Sight best;
        float best_d = 1e30f;
        client_network_t *network = client_network_get();
        chunk_store_t *store = network ? client_network_chunk_store_get(network) : nullptr;
        if (!store) {
            return best;
        }
        chunk_pos_t *positions = nullptr;
        const uint32_t count = chunk_store_loaded_positions(store, &positions);
        for (uint32_t c = 0; c < count; ++c) {
            // Only around the camera's chunk, where the slots are already meshed.
            const chunk_pos_t &at = positions[c];
            const chunk_t *chunk =
                std::max({std::abs(at.x - g_renderer.camera_chunk[0]), std::abs(at.y - g_renderer.camera_chunk[1]),
                          std::abs(at.z - g_renderer.camera_chunk[2])}) <= 1
                    ? chunk_store_get(store, at)
                    : nullptr;
            if (!chunk) {
                continue;
            }
            for (int32_t lz = 0; lz < 64; lz += 2) {
                for (int32_t lx = 0; lx < 64; lx += 2) {
                    for (int32_t ly = 62; ly >= 0; --ly) {
                        const uint16_t block = cell_word_block(chunk_block_get(chunk, lx, ly, lz));
                        if (std::find(blocks.begin(), blocks.end(), block) == blocks.end()) {
                            continue;
                        }
                        if (open_above &&
                            cell_word_block(chunk_block_get(chunk, lx, ly + 1, lz)) != blocks_id_get("base:air")) {
                            continue;
                        }
                        const float p[3] = {positions[c].x * 64.0f + lx, positions[c].y * 64.0f + ly,
                                            positions[c].z * 64.0f + lz};
                        const float d = (p[0] - near[0]) * (p[0] - near[0]) + (p[2] - near[2]) * (p[2] - near[2]);
                        if (d < best_d) {
                            best_d = d;
                            best = {true, static_cast<int32_t>(p[0]), static_cast<int32_t>(p[1]),
                                    static_cast<int32_t>(p[2])};
                        }
                        break;
                    }
                }
            }
        }
        mem_free(positions);
        return best;
    }

    // The slots near the camera and the mesher's state, for a failure message.
    static std::string slots_state() {
        std::string state = "camera chunk (" + std::to_string(g_renderer.camera_chunk[0]) + "," +
                            std::to_string(g_renderer.camera_chunk[1]) + "," +
                            std::to_string(g_renderer.camera_chunk[2]) + "), in flight " +
                            std::to_string(g_r_terrain.jobs_in_flight) + ", installs " +
                            std::to_string(g_r_terrain.installs) + ", average build " +
                            std::to_string(g_r_terrain.avg_build_ms) + " ms; slots:";
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            const r_chunk_slot_t &s = g_r_terrain.slots[i];
            state += " (" + std::to_string(s.pos.x) + "," + std::to_string(s.pos.y) + "," + std::to_string(s.pos.z) +
                     " m" + std::to_string(s.meshed) + " i" + std::to_string(s.idle) + " d" + std::to_string(s.dirty) +
                     ")";
        }
        return state;
    }

    bool picture(Picture *out, const char *name) { return shot(&out->rgba, &out->width, &out->height, name); }
};

TEST_F(TerrainScene, TheSpawnAreaShowsTerrainWaterTreesAndSunShadows) {
    msaa_ = "1";
    bloom_ = "0";
    render_distance_ = "1";
    // The sun's shadows from the session's start (the fixture turns them off unless asked).
    extra_args_ = {"--graphics.shadow-quality=2"};
    world_start();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t validation_before = vk_validation_message_count();
    join(3);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready; })) << client_log();
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();

    // Look at the nearest tree beside water, from the side of the sun's path so shadows fall across the view.
    const float spawn[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                            g_renderer.camera.position[2]};
    const Sight water = find_top({blocks_id_get("base:water")}, spawn, true);
    const float from[3] = {water.found ? static_cast<float>(water.x) : spawn[0], spawn[1],
                           water.found ? static_cast<float>(water.z) : spawn[2]};
    const Sight tree = find_top(
        {blocks_id_get("base:oak_leaves"), blocks_id_get("base:birch_leaves"), blocks_id_get("base:spruce_leaves")},
        from, false);
    ASSERT_TRUE(water.found) << "no open water around the spawn of seed " << _SEED;
    ASSERT_TRUE(tree.found) << "no tree around the spawn of seed " << _SEED;
    const float target[3] = {(tree.x + water.x) * 0.5f, std::min(tree.y, water.y) + 2.0f, (tree.z + water.z) * 0.5f};
    // Mid-morning, the clock held for the two pictures (it ran while the area was meshed: minutes on a loaded
    // machine, the sun near its height by then and the shadows under the terraces).
    console("freeze(true)");
    time_of_day(0.1);
    // The eye on the far side of the target from the sun, looking towards it: what casts a shadow casts it towards
    // the eye, onto ground in view. From the sun's side the shadows would fall behind what casts them, out of view,
    // and the two pictures would hardly differ wherever the spawn put the target.
    float away[2] = {0.0f, 1.0f};
    const float *sun = g_renderer.atmos.sun;
    const float horizontal = std::sqrt(sun[0] * sun[0] + sun[2] * sun[2]);
    if (g_renderer.atmos.active && horizontal > 0.1f) {
        away[0] = -sun[0] / horizontal;
        away[1] = -sun[2] / horizontal;
    }
    const float eye[3] = {target[0] + 22.0f * away[0], target[1] + 10.0f, target[2] + 22.0f * away[1]};
    camera_aim(eye, target);
    ASSERT_TRUE(frames(2));
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();
    ASSERT_TRUE(frames(3));

    // The shadow pass drew both cascades of the sunlit terrain, and the scene its bricks in merged runs.
    EXPECT_GT(g_r_terrain.shadow_chunks, 0u);
    EXPECT_GT(g_r_terrain.shadow_draws, 0u);
    EXPECT_GT(g_r_terrain.shadow_triangles, 1000u);
    EXPECT_GT(g_r_terrain.draw_calls, 0u);
    EXPECT_GT(g_r_terrain.triangles, 1000u);
    EXPECT_GT(g_r_terrain.visible_bricks, 0u);
    printf("scene: %llu draw calls, %llu triangles, %u chunks, %u bricks (%u hidden by cave culling); shadow: %u "
           "chunks, %u draws, %llu triangles\n",
           static_cast<unsigned long long>(g_r_terrain.draw_calls),
           static_cast<unsigned long long>(g_r_terrain.triangles), g_r_terrain.visible_chunks,
           g_r_terrain.visible_bricks, g_r_terrain.hidden_bricks, g_r_terrain.shadow_chunks, g_r_terrain.shadow_draws,
           static_cast<unsigned long long>(g_r_terrain.shadow_triangles));

    // The frame clock stands still for the pair too: the water's waves and the sky's animation stay where they are.
    g_renderer.clock_hold_ms = g_renderer.frame_ms;
    Picture lit;
    ASSERT_TRUE(picture(&lit, "terrain_scene_shadows.png"));
    config_int_set("graphics.shadow_quality", 0);
    ASSERT_TRUE(frames(2));
    EXPECT_EQ(g_r_terrain.shadow_draws, 0u) << "quality 0 stops the pass";
    Picture flat;
    ASSERT_TRUE(picture(&flat, "terrain_scene_no_shadows.png"));
    g_renderer.clock_hold_ms = 0;

    // Shadows darken part of the view: with the clock held the two pictures differ by the shadows alone, so pixels
    // clearly darker with shadows than without are where they fall, and none is clearly brighter. Shadows are often
    // thin slivers beside what casts them, so pixels are counted rather than the means of tiles (a mean over a tile
    // hid them in half of the views a busy machine's spawn led to). Runs read 1,702 to 11,975 darker pixels of
    // 230,400 and none brighter; without shadows the pictures do not differ.
    ASSERT_EQ(lit.width, flat.width);
    ASSERT_EQ(lit.height, flat.height);
    uint32_t darker = 0, brighter = 0;
    for (size_t i = 0; i + 3 < lit.rgba.size() && i + 3 < flat.rgba.size(); i += 4) {
        const float a = 0.2126f * lit.rgba[i] + 0.7152f * lit.rgba[i + 1] + 0.0722f * lit.rgba[i + 2];
        const float b = 0.2126f * flat.rgba[i] + 0.7152f * flat.rgba[i + 1] + 0.0722f * flat.rgba[i + 2];
        darker += a - b < -16.0f ? 1 : 0;
        brighter += a - b > 16.0f ? 1 : 0;
    }
    printf("shadows: %u pixels darker, %u brighter\n", darker, brighter);
    EXPECT_GT(darker, 400u) << "no shadow darkens the view";
    EXPECT_LT(brighter * 4, darker);

    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
    EXPECT_EQ(vk_validation_message_count(), validation_before) << client_log();
    client_stop();
    EXPECT_EQ(client_log().find("GPU allocations still alive"), std::string::npos) << client_log();
}

// The day's light on the terrain and the climate's colour on leaves. The world's clock stands still for each
// picture (set through the server's console); leaves are piled on the ground in the camera's view at the spawn.
class TerrainLight : public TerrainScene {
protected:
    // The ground cell under the column at x, z in the client's chunk store (the highest solid cell below y).
    static int32_t ground_y(int32_t x, int32_t y, int32_t z) {
        chunk_store_t *store = client_network_chunk_store_get(client_network_get());
        const uint16_t air = blocks_id_get("base:air");
        for (int32_t below = y; below > y - 120; --below) {
            chunk_store_edit_lock(store);
            const uint16_t block = cell_word_block(chunk_store_block_get(store, x, below, z));
            chunk_store_edit_unlock(store);
            if (block != 0 && block != air && block != blocks_id_get("base:water")) {
                return below;
            }
        }
        return y;
    }

    // A 3 x 2 x 3 pile of oak leaves on a stone footing at x, z, the camera 7 blocks south of it and above, looking
    // at it; frames until the pile is meshed. Returns the picture.
    void leaves_at(int32_t x, int32_t z, const char *name, Picture *out) {
        const int32_t top = static_cast<int32_t>(std::floor(g_renderer.camera.position[1])) + 40;
        const int32_t y = ground_y(x, top, z) + 1;
        auto at = [](int32_t a, int32_t b, int32_t c) {
            return "{" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + "}";
        };
        console("w = Worlds.current() w:fillBlock(" + at(x - 2, y, z - 2) + ", " + at(x + 2, y + 3, z + 2) +
                ", 'base:air', nil, true) w:fillBlock(" + at(x - 1, y, z - 1) + ", " + at(x + 1, y, z + 1) +
                ", 'base:stone', nil, true) w:fillBlock(" + at(x - 1, y + 1, z - 1) + ", " + at(x + 1, y + 2, z + 1) +
                ", 'base:oak_leaves', nil, true)");
        ASSERT_FALSE(HasFatalFailure());
        chunk_store_t *store = client_network_chunk_store_get(client_network_get());
        const uint16_t leaves = blocks_id_get("base:oak_leaves");
        ASSERT_TRUE(frames_until([&] {
            chunk_store_edit_lock(store);
            const bool there = cell_word_block(chunk_store_block_get(store, x, y + 2, z)) == leaves;
            chunk_store_edit_unlock(store);
            return there;
        })) << "the leaves did not reach the client";
        const float eye[3] = {x + 0.5f, y + 4.5f, z + 7.5f};
        const float target[3] = {x + 0.5f, y + 1.5f, z + 0.5f};
        camera_aim(eye, target);
        ASSERT_TRUE(frames(2));
        const chunk_pos_t pos{static_cast<int32_t>(std::floor(x / 64.0)), static_cast<int32_t>(std::floor(y / 64.0)),
                              static_cast<int32_t>(std::floor(z / 64.0))};
        ASSERT_TRUE(frames_until([&] {
            const r_chunk_slot_t *slot = nullptr;
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                const r_chunk_slot_t &s = g_r_terrain.slots[i];
                slot = s.pos.x == pos.x && s.pos.y == pos.y && s.pos.z == pos.z ? &s : slot;
            }
            return slot && slot->meshed && slot->idle && !slot->dirty && camera_area_meshed();
        })) << slots_state();
        ASSERT_TRUE(frames(3));
        ASSERT_TRUE(picture(out, name));
    }
};

TEST_F(TerrainLight, NoonDuskAndMidnightLightTheTerrainAndLeavesTakeTheClimatesColour) {
    msaa_ = "1";
    bloom_ = "0";
    render_distance_ = "1";
    // The sun's shadows are part of how the terrain is lit at noon and dusk.
    extra_args_ = {"--graphics.shadow-quality=1"};
    world_start();
    ASSERT_FALSE(HasFatalFailure());
    join(5);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready; })) << client_log();
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();
    console("freeze(true)");
    ASSERT_FALSE(HasFatalFailure());
    time_of_day(0.25);
    ASSERT_FALSE(HasFatalFailure());

    // Leaves at the spawn, in the spawn's climate, at noon.
    const int32_t x0 = static_cast<int32_t>(std::floor(g_renderer.camera.position[0]));
    const int32_t z0 = static_cast<int32_t>(std::floor(g_renderer.camera.position[2])) - 8;
    Picture here;
    leaves_at(x0, z0, "terrain_leaves_spawn.png", &here);
    ASSERT_FALSE(HasFatalFailure());

    // The same view at dusk and at midnight: the terrain darkens with the sun, and is dark under the moon.
    Picture dusk, midnight;
    time_of_day(0.49);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture(&dusk, "terrain_dusk.png"));
    time_of_day(0.75);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(picture(&midnight, "terrain_midnight.png"));
    // The lower half of the view is the ground and the pile, not the sky.
    const uint32_t w = here.width, h = here.height;
    const float noon_luma = here.luma(0, h / 2, w, h), dusk_luma = dusk.luma(0, h / 2, w, h),
                night_luma = midnight.luma(0, h / 2, w, h);
    printf("terrain luma: noon %.1f, dusk %.1f, midnight %.1f\n", noon_luma, dusk_luma, night_luma);
    EXPECT_GT(noon_luma, dusk_luma + 10.0f);
    EXPECT_GT(dusk_luma, night_luma + 5.0f);
    EXPECT_LT(night_luma, noon_luma * 0.35f) << "the terrain at midnight is lit as by day";

    // The tint palette the block shaders read is the climates' foliage colours, uploaded.
    const float(*gpu)[4] = static_cast<const float(*)[4]>(gpu_allocation_mapped(g_renderer.tint_allocation));
    ASSERT_NE(gpu, nullptr);
    const uint32_t spawn_slot = r_tint_slot_column(x0 + 0.5, z0 + 0.5);
    ASSERT_GT(spawn_slot, 0u);
    EXPECT_LT(gpu[spawn_slot][0] + gpu[spawn_slot][1] + gpu[spawn_slot][2], 2.9f) << "the palette is still white";

    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
    client_stop();
}

TEST_F(TerrainScene, ABlockPlacedOnTheServerShowsWithinFramesAndRemeshesOnlyItsBricks) {
    msaa_ = "1";
    bloom_ = "0";
    render_distance_ = "1";
    world_start();
    ASSERT_FALSE(HasFatalFailure());
    join(4);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready; })) << client_log();
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();
    // The player has landed before the edit (the camera stands still between two frames), and the area around him is
    // meshed with the neighbours held by then.
    float last[3] = {0.0f, -1e9f, 0.0f};
    ASSERT_TRUE(frames_until([&] {
        const float *at = g_renderer.camera.position;
        const bool still = std::fabs(at[0] - last[0]) + std::fabs(at[1] - last[1]) + std::fabs(at[2] - last[2]) < 1e-3f;
        memcpy(last, at, sizeof(last));
        return still;
    })) << "the player did not come to rest at "
        << last[0] << ", " << last[1] << ", " << last[2];
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();

    // A stone block five cells in front of the player, on the ground there: a block in the air would fall at
    // once, and the client would see it land rather than where it was placed.
    const int32_t x = static_cast<int32_t>(std::floor(g_renderer.camera.position[0]));
    const int32_t z = static_cast<int32_t>(std::floor(g_renderer.camera.position[2])) - 5;
    client_network_t *network = client_network_get();
    chunk_store_t *store = client_network_chunk_store_get(network);
    const uint16_t air = blocks_id_get("base:air");
    int32_t y = static_cast<int32_t>(std::floor(g_renderer.camera.position[1])) + 3;
    for (int32_t below = y - 1; below > y - 64; --below) {
        chunk_store_edit_lock(store);
        const uint16_t block = cell_word_block(chunk_store_block_get(store, x, below, z));
        chunk_store_edit_unlock(store);
        if (block != 0 && block != air) {
            break;
        }
        y = below;
    }
    const chunk_pos_t pos{static_cast<int32_t>(std::floor(x / 64.0)), static_cast<int32_t>(std::floor(y / 64.0)),
                          static_cast<int32_t>(std::floor(z / 64.0))};
    ASSERT_NE(r_chunk_slot_ready(&pos), false);
    const uint16_t stone = blocks_id_get("base:stone");
    const uint64_t bricks_before = g_r_terrain.bricks_meshed;
    const uint32_t installs_before = g_r_terrain.installs;
    char command[160];
    snprintf(command, sizeof(command), "print('placed', Worlds.current():setBlock({%d,%d,%d}, 'base:stone'))\n", x, y,
             z);
    ASSERT_TRUE(server_.write_stdin(command));
    ASSERT_TRUE(server_.wait_stdout("placed", 60000)) << server_.out() << server_.err();

    // The client's chunk takes the block: the first published snapshot that holds it, which is what the renderer's
    // slots read, and its revision, the first one a mesh must be made from. (The chunk itself may hold the block a
    // moment before its snapshot does; a revision read beside it could be the one before the block.)
    uint32_t arrived = 0;
    ASSERT_TRUE(frames_until([&] {
        chunk_t *chunk = chunk_store_acquire(store, pos);
        chunk_snapshot_t *snapshot = chunk ? chunk_snapshot_acquire(chunk) : nullptr;
        if (chunk) {
            chunk_store_release(store, chunk);
        }
        const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
        const bool there =
            view && cell_word_block(chunk_block_get(view, x - pos.x * 64, y - pos.y * 64, z - pos.z * 64)) == stone;
        arrived = view ? chunk_revision_get(view) : 0;
        chunk_snapshot_release(snapshot);
        return there;
    })) << server_.out()
        << server_.err();
    // The slot is sent to the mesher with that revision or a later one, and the mesh of that job is installed. The
    // world goes on changing around the spawn (water, falling sand), so the slot need not be clean afterwards: what
    // counts is that a mesh holding the block is on screen. The mesher's count for that job (the
    // slot keeps it at the install) says how many of the chunk's bricks were meshed again; the other slots' counts
    // belong to the world's own changes.
    // Where the block's slot stood when the block arrived, and after how many frames it took that revision: a slow
    // edit says whether the slot waited to be sent or its job waited to be built.
    std::string at_arrival;
    if (const r_chunk_slot_t *s = _slot_find(pos)) {
        at_arrival = "slot revision " + std::to_string(s->revision) + " against " + std::to_string(arrived) +
                     ", idle " + std::to_string(s->idle) + ", dirty " + std::to_string(s->dirty) + ", in view " +
                     std::to_string(s->in_view) + ", jobs in flight " + std::to_string(g_r_terrain.jobs_in_flight);
    }
    // A slot takes a revision in a frame's world update, before the test looks after that frame. The block was not
    // in the snapshot after the frame before, so a slot that already holds its revision took it in the frame just
    // drawn, and the job sent then may be installed as early as the next frame.
    int frames_to_show = 0;
    int frames_to_send = 0;
    uint64_t sent_frame = 0;
    int edit_bricks = -1;
    auto taken = [&](const r_chunk_slot_t *s) { return s && s->revision != ~0u && s->revision >= arrived; };
    if (taken(_slot_find(pos))) {
        sent_frame = g_renderer.frame;
    }
    ASSERT_TRUE(frames_until([&] {
        frames_to_show += 1;
        const r_chunk_slot_t *s = _slot_find(pos);
        if (!sent_frame && taken(s)) {
            sent_frame = g_renderer.frame;
            frames_to_send = frames_to_show;
        }
        // The first install after the frame the slot took the revision in is that job's: a slot takes a revision
        // only while no job of it is in flight, and one job per slot is in flight at a time.
        if (sent_frame && s && s->meshed && s->installed_frame > sent_frame) {
            edit_bricks = s->installed_bricks;
            return true;
        }
        return false;
    })) << "installs "
        << g_r_terrain.installs - installs_before << "; " << slots_state();
    EXPECT_LE(frames_to_show, 30) << "the edit took many frames to show: at its arrival " << at_arrival
                                  << "; the slot took it after " << frames_to_send << " frame(s); " << slots_state();
    printf("server edit: shown after %d frame(s), %d brick(s) of its chunk re-meshed; %llu brick(s) in %u install(s) "
           "over every slot meanwhile\n",
           frames_to_show, edit_bricks, static_cast<unsigned long long>(g_r_terrain.bricks_meshed - bricks_before),
           g_r_terrain.installs - installs_before);
    // One cell without emitters near: its brick and those its light and faces reach, never the whole chunk.
    EXPECT_GE(edit_bricks, 1);
    EXPECT_LE(edit_bricks, 27);
}

// How many of an 8 x 8 grid of tiles differ clearly between two pictures of the same size.
uint32_t tiles_changed(const Picture &a, const Picture &b) {
    uint32_t changed = 0;
    for (uint32_t ty = 0; ty < 8; ++ty) {
        for (uint32_t tx = 0; tx < 8; ++tx) {
            const uint32_t x0 = tx * a.width / 8, x1 = (tx + 1) * a.width / 8;
            const uint32_t y0 = ty * a.height / 8, y1 = (ty + 1) * a.height / 8;
            changed += std::abs(a.luma(x0, y0, x1, y1) - b.luma(x0, y0, x1, y1)) > 3.0f ? 1 : 0;
        }
    }
    return changed;
}

// The colours of the overlay lines (RGB): the camera's chunk, the chunks around it, the bricks of the camera's chunk
// and the selection outline.
constexpr float k_own_chunk_rgb[3] = {1.0f, 0.9f, 0.15f};
constexpr float k_chunk_rgb[3] = {1.0f, 0.2f, 0.2f};
constexpr float k_brick_rgb[3] = {0.25f, 0.5f, 1.0f};
constexpr float k_outline_rgb[3] = {0.02f, 0.02f, 0.02f};

// Whether a pixel moved towards a colour between two pictures, as a half-transparent line of that colour blended
// over it moves it: the change is plainly visible and points at the colour. A line over ground of nearly its own
// colour (a blue line over the sky) does not count: a player hardly sees it either.
bool moved_towards(const uint8_t *before, const uint8_t *after, const float rgb[3]) {
    float d[3], v[3];
    float dd = 0, vv = 0, dv = 0;
    for (int c = 0; c < 3; ++c) {
        d[c] = static_cast<float>(after[c]) - static_cast<float>(before[c]);
        v[c] = rgb[c] * 255.0f - static_cast<float>(before[c]);
        dd += d[c] * d[c];
        vv += v[c] * v[c];
        dv += d[c] * v[c];
    }
    return dd >= 16.0f * 16.0f && dv > 0 && dv * dv >= 0.64f * dd * vv;
}

// What a pair of pictures, with and without some lines, shows of them. A line shows where its pixels changed towards
// its colour while the pixels a little beside it did not: the world itself changes between two pictures (water and
// leaves move), and that change is as likely beside a line as on it.
struct LineCount {
    uint32_t line = 0;        // pixels the lines pass through on screen
    uint32_t seen = 0;        // of those, how many have a pixel within one that moved towards a line colour
    uint32_t beside = 0;      // pixels four to six from the nearest line
    uint32_t beside_seen = 0; // of those, how many have such a pixel within one
    float seen_share() const { return line ? static_cast<float>(seen) / line : 0.0f; }
    float beside_share() const { return beside ? static_cast<float>(beside_seen) / beside : 0.0f; }
};

// Where the edges of outlined boxes should be on screen: world segments projected with the camera the scene drew
// with, marked at the pixels they pass through. Parts behind the near plane and off screen are cut away, as the
// rasteriser cuts them; the lines of the debug view are drawn over everything, so every part left is in sight.
class LineView {
public:
    LineView(uint32_t width, uint32_t height)
        : width_(width), height_(height), on_line_(static_cast<size_t>(width) * height, 0) {
        float fov = static_cast<float>(config_float_get("graphics.fov")) * 0.01745329f;
        if (fov < 0.35f) {
            fov = 1.5708f;
        }
        // The far plane moves only depth: the scene's own (at least this) puts every line at the same pixels.
        r_camera_view_proj_rel(&g_renderer.camera, static_cast<float>(width) / static_cast<float>(height), fov,
                               R_CAMERA_FAR_MIN, view_proj_);
        for (int a = 0; a < 3; ++a) {
            camera_[a] = g_renderer.camera.position[a];
        }
    }

    void segment(const double a[3], const double b[3]) {
        double ca[4], cb[4];
        clip(a, ca);
        clip(b, cb);
        if (ca[3] < R_CAMERA_NEAR && cb[3] < R_CAMERA_NEAR) {
            return;
        }
        if (ca[3] < R_CAMERA_NEAR || cb[3] < R_CAMERA_NEAR) {
            double *behind = ca[3] < R_CAMERA_NEAR ? ca : cb;
            const double *front = ca[3] < R_CAMERA_NEAR ? cb : ca;
            const double t = (R_CAMERA_NEAR - behind[3]) / (front[3] - behind[3]);
            for (int i = 0; i < 4; ++i) {
                behind[i] += (front[i] - behind[i]) * t;
            }
        }
        double p[2] = {(ca[0] / ca[3] * 0.5 + 0.5) * width_, (ca[1] / ca[3] * 0.5 + 0.5) * height_};
        double q[2] = {(cb[0] / cb[3] * 0.5 + 0.5) * width_, (cb[1] / cb[3] * 0.5 + 0.5) * height_};
        // The part on screen (Liang-Barsky against the picture's rectangle).
        double t0 = 0, t1 = 1;
        const double delta[2] = {q[0] - p[0], q[1] - p[1]};
        const double lo[2] = {0, 0}, hi[2] = {static_cast<double>(width_), static_cast<double>(height_)};
        for (int axis = 0; axis < 2; ++axis) {
            for (const double edge : {lo[axis], hi[axis]}) {
                const double towards = edge == lo[axis] ? -delta[axis] : delta[axis];
                const double room = edge == lo[axis] ? p[axis] - lo[axis] : hi[axis] - p[axis];
                if (towards == 0) {
                    if (room < 0) {
                        return;
                    }
                    continue;
                }
                const double t = room / towards;
                if (towards < 0) {
                    t0 = std::max(t0, t);
                } else {
                    t1 = std::min(t1, t);
                }
            }
        }
        if (t0 > t1) {
            return;
        }
        const double length = std::hypot(delta[0], delta[1]) * (t1 - t0);
        const int steps = static_cast<int>(std::ceil(length * 2.0)) + 1;
        for (int s = 0; s <= steps; ++s) {
            const double t = t0 + (t1 - t0) * s / steps;
            const int64_t x = static_cast<int64_t>(std::floor(p[0] + delta[0] * t));
            const int64_t y = static_cast<int64_t>(std::floor(p[1] + delta[1] * t));
            if (x >= 0 && y >= 0 && x < width_ && y < height_) {
                on_line_[static_cast<size_t>(y) * width_ + static_cast<size_t>(x)] = 1;
            }
        }
    }

    // The twelve edges of an axis-aligned box.
    void box(const double lo[3], const double size[3]) {
        for (int axis = 0; axis < 3; ++axis) {
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            for (int corner = 0; corner < 4; ++corner) {
                double a[3], b[3];
                a[axis] = lo[axis];
                b[axis] = lo[axis] + size[axis];
                a[u] = b[u] = lo[u] + (corner & 1 ? size[u] : 0.0);
                a[w] = b[w] = lo[w] + (corner & 2 ? size[w] : 0.0);
                segment(a, b);
            }
        }
    }

    // What the picture with the lines shows of them against the one without.
    LineCount count(const Picture &with, const Picture &without, const std::vector<const float *> &colours) const {
        const std::vector<uint8_t> moved = dilate(moved_mask(with, without, colours), 1);
        const std::vector<uint8_t> near3 = dilate(on_line_, 3), near6 = dilate(on_line_, 6);
        LineCount n;
        for (size_t i = 0; i < on_line_.size(); ++i) {
            if (on_line_[i]) {
                n.line += 1;
                n.seen += moved[i];
            } else if (near6[i] && !near3[i]) {
                n.beside += 1;
                n.beside_seen += moved[i];
            }
        }
        return n;
    }

    // The picture with the lines, where each line pixel is marked: green where the picture shows the line, magenta
    // where it does not; pixels that moved towards a line colour away from every line in cyan.
    void save(const Picture &with, const Picture &without, const std::vector<const float *> &colours,
              const char *name) const {
        const std::vector<uint8_t> moved = moved_mask(with, without, colours);
        const std::vector<uint8_t> seen = dilate(moved, 1), near3 = dilate(on_line_, 3);
        std::vector<uint8_t> rgb(on_line_.size() * 3);
        for (size_t i = 0; i < on_line_.size(); ++i) {
            uint8_t *out = &rgb[i * 3];
            memcpy(out, &with.rgba[i * 4], 3);
            if (on_line_[i]) {
                out[0] = seen[i] ? 0 : 255;
                out[1] = seen[i] ? 255 : 0;
                out[2] = seen[i] ? 0 : 255;
            } else if (moved[i] && !near3[i]) {
                out[0] = 0;
                out[1] = out[2] = 255;
            }
        }
        size_t size = 0;
        uint8_t *png = screenshot_png_encode(rgb.data(), static_cast<int32_t>(width_), static_cast<int32_t>(height_),
                                             nullptr, &size);
        if (png) {
            std::ofstream(test_output_path(name), std::ios::binary)
                .write(reinterpret_cast<const char *>(png), static_cast<std::streamsize>(size));
            mem_free(png);
        }
    }

private:
    void clip(const double p[3], double out[4]) const {
        const double rel[4] = {p[0] - camera_[0], p[1] - camera_[1], p[2] - camera_[2], 1.0};
        for (int r = 0; r < 4; ++r) {
            out[r] = 0;
            for (int c = 0; c < 4; ++c) {
                out[r] += static_cast<double>(view_proj_[c * 4 + r]) * rel[c];
            }
        }
    }

    std::vector<uint8_t> moved_mask(const Picture &with, const Picture &without,
                                    const std::vector<const float *> &colours) const {
        std::vector<uint8_t> moved(on_line_.size(), 0);
        for (size_t i = 0; i < moved.size(); ++i) {
            for (const float *rgb : colours) {
                moved[i] = moved[i] || moved_towards(&without.rgba[i * 4], &with.rgba[i * 4], rgb);
            }
        }
        return moved;
    }

    // The mask grown by a number of pixels in every direction (a square around each set pixel).
    std::vector<uint8_t> dilate(const std::vector<uint8_t> &mask, int32_t radius) const {
        std::vector<uint8_t> rows(mask.size(), 0), out(mask.size(), 0);
        const int32_t w = static_cast<int32_t>(width_), h = static_cast<int32_t>(height_);
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                for (int32_t d = std::max(0, x - radius); d <= std::min(w - 1, x + radius) && !rows[y * w + x]; ++d) {
                    rows[y * w + x] = mask[y * w + d];
                }
            }
        }
        for (int32_t y = 0; y < h; ++y) {
            for (int32_t x = 0; x < w; ++x) {
                for (int32_t d = std::max(0, y - radius); d <= std::min(h - 1, y + radius) && !out[y * w + x]; ++d) {
                    out[y * w + x] = rows[d * w + x];
                }
            }
        }
        return out;
    }

    uint32_t width_, height_;
    std::vector<uint8_t> on_line_;
    float view_proj_[16];
    double camera_[3];
};

// Another player (a second client program, headless, joined to the same server) stands in view beside the block
// the camera looks at; the block is outlined and the chunk borders are on. Each overlay shows where it belongs and
// goes when switched off: the borders' lines over the chunks and bricks around the camera, the outline on the
// looked-at block's top edges, and the player's box when that player leaves.
class TerrainOverlays : public TerrainScene {
protected:
    // Runs frames until the predicate has held for a number of frames in a row and over a span of time: frames
    // alone go by quickly on an idle machine, and a player the server updates a few times a second looks still
    // between two updates.
    bool frames_steady(const std::function<bool()> &holds, int frames_needed, uint64_t ms_needed) {
        int in_row = 0;
        uint64_t since = 0;
        return frames_until([&] {
            const uint64_t now = time_monotonic_ms_get();
            if (!holds()) {
                in_row = 0;
                return false;
            }
            if (in_row++ == 0) {
                since = now;
            }
            return in_row >= frames_needed && now - since >= ms_needed;
        });
    }
};

TEST_F(TerrainOverlays, AnotherPlayerTheSelectionOutlineAndChunkBordersShow) {
    msaa_ = "1";
    bloom_ = "0";
    render_distance_ = "1";
    renderer_ui_view_set(&k_lookat_view);
    struct ViewReset {
        ~ViewReset() { renderer_ui_view_set(nullptr); }
    } view_reset;
    world_start();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t validation_before = vk_validation_message_count();
    join(6);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready; })) << client_log();

    TempDir visitor_dir;
    fs::create_directories(visitor_dir.file("assets/base"));
    fs::create_directories(visitor_dir.file("plugins"));
    ChildProcess visitor(120000);
    ASSERT_TRUE(visitor.start(test_binary_path("holmgar"), visitor_dir.path(),
                              {"--headless", "--no-config", "--assets-dir", visitor_dir.file("assets"), "--plugins-dir",
                               visitor_dir.file("plugins"), "--logs-dir", visitor_dir.file("logs"), "--connect",
                               "127.0.0.1:" + std::to_string(port_), "--player.name=Visitor"},
                              {"SDL_AUDIODRIVER=dummy", "ASAN_OPTIONS=detect_leaks=0"}));
    ASSERT_TRUE(frames_until([&] { return g_renderer.remote_count > 0; })) << visitor.out() << visitor.err();
    // The visitor's box settles where the server has him (it eases towards each position it is told): still for three
    // frames in a row over a second, which spans several of the server's updates.
    double feet[3] = {g_renderer.remote[0].x, g_renderer.remote[0].y, g_renderer.remote[0].z};
    ASSERT_TRUE(frames_steady(
        [&] {
            if (g_renderer.remote_count == 0) {
                return false;
            }
            const r_remote_player_t &p = g_renderer.remote[0];
            const double moved = std::abs(p.x - feet[0]) + std::abs(p.y - feet[1]) + std::abs(p.z - feet[2]);
            feet[0] = p.x;
            feet[1] = p.y;
            feet[2] = p.z;
            return moved < 1e-3;
        },
        3, 1000));

    // The ground beside the visitor, and the camera above and behind it, within reach of the look-at. Every edge of
    // the target's top shows from the eye: the lines to its corners, edge midpoints and centre run through air (a
    // taller neighbour on the way would be looked at instead, or hide part of the outline, as a pit's rim does). The
    // columns are tried from two cells beside the visitor outwards, each from the slant the pictures were made for
    // to nearly straight above; all lie within reach, with the visitor beyond the target.
    client_network_t *network = client_network_get();
    chunk_store_t *store = client_network_chunk_store_get(network);
    const uint16_t air = blocks_id_get("base:air");
    const int32_t fx = static_cast<int32_t>(std::floor(feet[0]));
    const int32_t fy = static_cast<int32_t>(std::floor(feet[1]));
    const int32_t fz = static_cast<int32_t>(std::floor(feet[2]));
    // The chunks around the visitor are held before their cells are read (a missing chunk reads as empty).
    ASSERT_TRUE(frames_until([&] {
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dz = -1; dz <= 1; ++dz) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    const chunk_pos_t pos = {static_cast<int32_t>(std::floor((fx + dx * 8) / 64.0)),
                                             static_cast<int32_t>(std::floor((fy + dy * 16) / 64.0)),
                                             static_cast<int32_t>(std::floor((fz + dz * 8) / 64.0))};
                    if (!chunk_store_contains(store, pos)) {
                        return false;
                    }
                }
            }
        }
        return true;
    }));
    const auto empty = [&](int32_t x, int32_t y, int32_t z) {
        const uint16_t block = cell_word_block(chunk_store_block_get(store, x, y, z));
        return block == 0 || block == air;
    };
    const auto line_clear = [&](const float from[3], const float to[3]) {
        for (int32_t step = 0; step < 200; ++step) {
            const float t = static_cast<float>(step) / 200.0f;
            if (!empty(static_cast<int32_t>(std::floor(from[0] + (to[0] - from[0]) * t)),
                       static_cast<int32_t>(std::floor(from[1] + (to[1] - from[1]) * t)),
                       static_cast<int32_t>(std::floor(from[2] + (to[2] - from[2]) * t)))) {
                return false;
            }
        }
        return true;
    };
    static const int32_t k_columns[][2] = {{2, 0}, {2, 1}, {1, 2}, {0, 2}, {3, 0}, {0, 3}, {2, 2}, {3, 1}, {1, 3}};
    static const float k_slants[][3] = {{2.5f, 3.0f, 4.0f}, {2.0f, 4.5f, 3.0f}, {1.5f, 5.0f, 2.0f}, {0.5f, 5.5f, 1.0f}};
    static const float k_top_points[][2] = {{0.03f, 0.03f}, {0.97f, 0.03f}, {0.03f, 0.97f},
                                            {0.97f, 0.97f}, {0.5f, 0.03f},  {0.03f, 0.5f},
                                            {0.97f, 0.5f},  {0.5f, 0.97f},  {0.5f, 0.5f}};
    int32_t tx = 0, ty = 0, tz = 0;
    float target[3] = {}, eye[3] = {};
    bool clear = false;
    chunk_store_edit_lock(store);
    for (const int32_t *column : k_columns) {
        if (clear) {
            break;
        }
        tx = fx + column[0];
        tz = fz + column[1];
        for (ty = fy + 3; ty > fy - 16 && empty(tx, ty, tz); --ty) {
        }
        target[0] = tx + 0.5f;
        target[1] = ty + 1.0f;
        target[2] = tz + 0.5f;
        for (const float *slant : k_slants) {
            for (int a = 0; a < 3; ++a) {
                eye[a] = target[a] + slant[a];
            }
            clear = true;
            for (const float *point : k_top_points) {
                const float on_top[3] = {tx + point[0], ty + 1.01f, tz + point[1]};
                clear = clear && line_clear(eye, on_top);
            }
            if (clear) {
                break;
            }
        }
    }
    chunk_store_edit_unlock(store);
    ASSERT_TRUE(clear) << "no column beside the visitor at " << fx << "," << fy << "," << fz << " shows its whole top";
    camera_aim(eye, target);
    config_bool_set("graphics.chunk_borders", true);
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();
    lookat_block_event_t looked{};
    ASSERT_TRUE(frames_until([&] { return lookat_current_get(&looked); }, 20000));
    EXPECT_EQ(looked.x, tx);
    EXPECT_EQ(looked.y, ty);
    EXPECT_EQ(looked.z, tz);
    ASSERT_TRUE(frames(3));
    ASSERT_GT(g_renderer.remote_count, 0u);
    Picture all;
    ASSERT_TRUE(picture(&all, "terrain_scene_player_outline_borders.png"));

    // The overlays go one at a time, so each is measured on its own: the borders first, then the outline.
    config_bool_set("graphics.chunk_borders", false);
    ASSERT_TRUE(frames(3));
    Picture outlined;
    ASSERT_TRUE(picture(&outlined, "terrain_scene_player_outline.png"));
    config_bool_set("graphics.selection_outline", false);
    ASSERT_TRUE(frames(3));
    Picture plain;
    ASSERT_TRUE(picture(&plain, "terrain_scene_player.png"));

    // The borders: the edges of the 27 chunks around the camera's chunk and of its 64 bricks, wherever they cross
    // the view. Most of their pixels show a line; few border-coloured changes lie away from them.
    LineView borders(all.width, all.height);
    int32_t chunk[3];
    for (int a = 0; a < 3; ++a) {
        chunk[a] = static_cast<int32_t>(std::floor(g_renderer.camera.position[a] / 64.0f));
    }
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const double lo[3] = {(chunk[0] + dx) * 64.0, (chunk[1] + dy) * 64.0, (chunk[2] + dz) * 64.0};
                const double size[3] = {64.0, 64.0, 64.0};
                borders.box(lo, size);
            }
        }
    }
    for (int32_t b = 0; b < 64; ++b) {
        const double lo[3] = {chunk[0] * 64.0 + 16.0 * (b % 4), chunk[1] * 64.0 + 16.0 * (b / 16),
                              chunk[2] * 64.0 + 16.0 * ((b / 4) % 4)};
        const double size[3] = {16.0, 16.0, 16.0};
        borders.box(lo, size);
    }
    const std::vector<const float *> border_colours = {k_own_chunk_rgb, k_chunk_rgb, k_brick_rgb};
    const LineCount b = borders.count(all, outlined, border_colours);
    borders.save(all, outlined, border_colours, "terrain_scene_borders_lines.png");

    // The outline: the four top edges of the looked-at cell (the ground, open above, so they are in sight).
    LineView outline(all.width, all.height);
    const double top = ty + 1.0025, x0 = tx - 0.0025, x1 = tx + 1.0025, z0 = tz - 0.0025, z1 = tz + 1.0025;
    const double corners[4][3] = {{x0, top, z0}, {x1, top, z0}, {x1, top, z1}, {x0, top, z1}};
    for (int c = 0; c < 4; ++c) {
        outline.segment(corners[c], corners[(c + 1) % 4]);
    }
    const LineCount o = outline.count(outlined, plain, {k_outline_rgb});
    outline.save(outlined, plain, {k_outline_rgb}, "terrain_scene_outline_lines.png");
    printf("borders: %u line pixels, %.0f%% seen, %.0f%% beside; outline: %u line pixels, %.0f%% seen, %.0f%% beside\n",
           b.line, 100.0 * b.seen_share(), 100.0 * b.beside_share(), o.line, 100.0 * o.seen_share(),
           100.0 * o.beside_share());
    ASSERT_GT(b.line, 1000u) << "the view holds few chunk borders";
    EXPECT_GE(b.seen_share(), 0.6f) << "chunk borders missing from the picture";
    EXPECT_GE(b.seen_share() - b.beside_share(), 0.3f) << "the borders do not stand out from the picture around them";
    ASSERT_GT(o.line, 40u) << "the looked-at block is hardly in view";
    EXPECT_GE(o.seen_share(), 0.6f) << "no outline around the looked-at block";
    EXPECT_GE(o.seen_share() - o.beside_share(), 0.3f) << "the outline does not stand out from the picture around it";

    // The visitor leaves: his box goes from the picture.
    ASSERT_TRUE(visitor.send_signal(SIGTERM));
    visitor.wait_exit();
    ASSERT_TRUE(frames_until([&] { return g_renderer.remote_count == 0; })) << server_.out();
    ASSERT_TRUE(frames(3));
    Picture alone;
    ASSERT_TRUE(picture(&alone, "terrain_scene_player_gone.png"));
    EXPECT_GT(tiles_changed(plain, alone), 0u) << "the other player's box was not drawn";

    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
    EXPECT_EQ(vk_validation_message_count(), validation_before) << client_log();
    client_stop();
}

TEST_F(TerrainScene, MultisamplingWithoutTheSceneTargetStillDrawsTheWorld) {
    msaa_ = "4";
    bloom_ = "2";
    render_distance_ = "1";
    // The server streams no bloom shader: the scene target cannot be made.
    ASSERT_TRUE(fs::remove(server_dir_.file("plugins/vanilla/assets/base/shaders/post/bright.frag")));
    server_start();
    ASSERT_FALSE(HasFatalFailure());
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    join(5);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready; })) << client_log();
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();
    // Look down at a tree from the side: the spawn itself may lie in water, which is about as blue as the sky.
    const float spawn[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                            g_renderer.camera.position[2]};
    const Sight tree = find_top(
        {blocks_id_get("base:oak_leaves"), blocks_id_get("base:birch_leaves"), blocks_id_get("base:spruce_leaves")},
        spawn, false);
    ASSERT_TRUE(tree.found) << "no tree around the spawn of seed " << _SEED;
    const float target[3] = {static_cast<float>(tree.x), static_cast<float>(tree.y), static_cast<float>(tree.z)};
    const float eye[3] = {target[0] + 4.0f, target[1] + 10.0f, target[2] + 22.0f};
    camera_aim(eye, target);
    ASSERT_TRUE(frames(2));
    ASSERT_TRUE(frames_until(camera_area_meshed, 200000)) << slots_state();
    ASSERT_TRUE(frames(2));
    EXPECT_EQ(g_renderer.bloom, nullptr);
    EXPECT_EQ(r_msaa_samples(), 1u) << "the session draws single-sample";
    EXPECT_GT(g_r_terrain.draw_calls, 0u);
    Picture p;
    ASSERT_TRUE(picture(&p, "terrain_scene_msaa_without_target.png"));
    // The tree and the ground in the lower half, not an empty frame: its mean colour is far from the top rows' (the
    // sky).
    const uint32_t lower[4] = {0, p.height / 2, p.width, p.height};
    const uint32_t top[4] = {0, 0, p.width, 4};
    EXPECT_GT(p.colour_distance(lower, top), 30.0f);
}

// The client session's clock, which a test can stop and run on: the real monotonic clock less the time it stood.
std::atomic<uint64_t> ts_session_stopped_us{0};
std::atomic<uint64_t> ts_session_lag_us{0};
uint64_t ts_session_clock() {
    const uint64_t stopped = ts_session_stopped_us.load();
    return stopped ? stopped : time_monotonic_us_get() - ts_session_lag_us.load();
}
void ts_session_clock_stop() {
    if (!ts_session_stopped_us.load()) {
        ts_session_stopped_us.store(ts_session_clock());
    }
}
void ts_session_clock_run() {
    const uint64_t stopped = ts_session_stopped_us.load();
    if (stopped) {
        ts_session_lag_us.store(time_monotonic_us_get() - stopped);
        ts_session_stopped_us.store(0);
    }
}

// A sand block dropped one cell is drawn sliding between the two cells. The client's record of a moving cell lasts
// two seconds on the session's clock, and a frame of the sanitized client on the software rasteriser takes longer
// under load: so the session's clock stands still from the fall to the pictures, and every mesh of the chunk made
// meanwhile carries the motion. The frame clock is held at chosen moments of the slide, counted from when the client
// saw the fall: halfway through, the block stands half a cell above its resting cell; after the slide, it rests
// there. A stone wall behind the block gives both pictures the same backdrop.
class FallingSand : public TerrainLight {
protected:
    // The pixel rectangle (x0, y0, x1, y1) of a world rectangle in the plane z = const, as the scene projects it.
    static void screen_rect(double x0, double y0, double x1, double y1, double z, uint32_t width, uint32_t height,
                            uint32_t out[4]) {
        float view_proj[16];
        r_camera_view_proj_rel(&g_renderer.camera, static_cast<float>(width) / static_cast<float>(height), r_view_fov(),
                               R_CAMERA_FAR_MIN, view_proj);
        double lo[2] = {1e30, 1e30}, hi[2] = {-1e30, -1e30};
        for (const double wx : {x0, x1}) {
            for (const double wy : {y0, y1}) {
                const double rel[4] = {wx - g_renderer.camera.position[0], wy - g_renderer.camera.position[1],
                                       z - g_renderer.camera.position[2], 1.0};
                double clip[4] = {0, 0, 0, 0};
                for (int r = 0; r < 4; ++r) {
                    for (int c = 0; c < 4; ++c) {
                        clip[r] += static_cast<double>(view_proj[c * 4 + r]) * rel[c];
                    }
                }
                const double p[2] = {(clip[0] / clip[3] * 0.5 + 0.5) * width, (clip[1] / clip[3] * 0.5 + 0.5) * height};
                for (int a = 0; a < 2; ++a) {
                    lo[a] = std::min(lo[a], p[a]);
                    hi[a] = std::max(hi[a], p[a]);
                }
            }
        }
        out[0] = static_cast<uint32_t>(std::clamp(lo[0], 0.0, static_cast<double>(width)));
        out[1] = static_cast<uint32_t>(std::clamp(lo[1], 0.0, static_cast<double>(height)));
        out[2] = static_cast<uint32_t>(std::clamp(hi[0], 0.0, static_cast<double>(width)));
        out[3] = static_cast<uint32_t>(std::clamp(hi[1], 0.0, static_cast<double>(height)));
    }

    // While the session's clock stands, so does its keep-alive, and the server drops a connection that sends
    // nothing for 30 seconds: the test sends the keep-alive itself, after every frame it draws meanwhile.
    static void keep_alive() {
        uint8_t body[8];
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, sizeof(body));
        packet_ping_write(&writer, ts_session_clock());
        client_network_send_reliable(client_network_get(), PACKET_PING, body, writer.position);
    }

    // The client's record of a fall into the cell made while the session's clock stood at stopped_ms: false when it
    // has none. (Reading the record marks it seen, as a mesh job does; the jobs of the chunk read it first.)
    static bool fall_record(int32_t x, int32_t y, int32_t z, uint64_t stopped_ms, client_network_motion_t *out) {
        client_network_motion_t *motion = nullptr;
        const chunk_pos_t pos{static_cast<int32_t>(std::floor(x / 64.0)), static_cast<int32_t>(std::floor(y / 64.0)),
                              static_cast<int32_t>(std::floor(z / 64.0))};
        const uint32_t count = client_network_motion_snapshot(client_network_get(), pos, &motion);
        bool found = false;
        for (uint32_t i = 0; i < count; ++i) {
            const client_network_motion_t &m = motion[i];
            if (m.x == x && m.y == y && m.z == z && m.kind == CLIENT_MOTION_FALLING &&
                m.time == static_cast<uint32_t>(stopped_ms)) {
                *out = m;
                found = true;
            }
        }
        mem_free_q(motion);
        return found;
    }

    // The frame clock held at a moment of the slide, ms after it began. The client stamps a falling cell with the
    // low 32 bits of the session's milliseconds when it first saw it; the shaders count the slide from the start of
    // the motion clock's step (32 a second) that holds the stamp. The session's clock stood still at stopped_ms
    // since before the fall, so that is the stamp.
    static void clock_hold_into_slide(uint64_t stopped_ms, double ms) {
        const uint32_t stamp = static_cast<uint32_t>(stopped_ms) ? static_cast<uint32_t>(stopped_ms) : 1;
        const double step_start = static_cast<double>(static_cast<uint64_t>(stamp) * 4 / 125) * 31.25;
        g_renderer.clock_hold_ms = (stopped_ms & ~0xFFFFFFFFull) + static_cast<uint64_t>(std::llround(step_start + ms));
    }
};

TEST_F(FallingSand, AFallingBlockIsDrawnBetweenCellsHalfwayThroughItsSlide) {
    // The sun's shadows on: the block's own shadow on its footing is part of what tells the face from what shows
    // below it halfway through the slide.
    extra_args_ = {"--graphics.lens-flare=false", "--graphics.shadow-quality=2"};
    // The session's clock is the test's from before the session is made to after it ends.
    struct ClockRelease {
        ~ClockRelease() {
            g_renderer.clock_hold_ms = 0;
            ts_session_clock_run();
            client_network_clock_set(nullptr);
        }
    } clock_release;
    client_network_clock_set(ts_session_clock);
    world_start();
    ASSERT_FALSE(HasFatalFailure());
    join(7);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready; })) << client_log();

    // A stone footing six cells in front of the player with room above it, a stone wall two cells behind.
    const int32_t x = static_cast<int32_t>(std::floor(g_renderer.camera.position[0]));
    const int32_t z = static_cast<int32_t>(std::floor(g_renderer.camera.position[2])) - 6;
    const int32_t y = ground_y(x, static_cast<int32_t>(std::floor(g_renderer.camera.position[1])) + 40, z);
    auto at = [](int32_t a, int32_t b, int32_t c) {
        return "{" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + "}";
    };
    console("w = Worlds.current() w:fillBlock(" + at(x - 3, y + 1, z - 2) + ", " + at(x + 3, y + 6, z + 5) +
            ", 'base:air', nil, true) w:fillBlock(" + at(x - 3, y, z - 2) + ", " + at(x + 3, y, z + 5) +
            ", 'base:stone', nil, true) w:fillBlock(" + at(x - 3, y + 1, z - 2) + ", " + at(x + 3, y + 6, z - 2) +
            ", 'base:stone', nil, true)");
    ASSERT_FALSE(HasFatalFailure());
    const float eye[3] = {x + 0.5f, y + 1.75f, z + 3.5f};
    const float target[3] = {x + 0.5f, y + 1.75f, z + 0.5f};
    camera_aim(eye, target);

    chunk_store_t *store = client_network_chunk_store_get(client_network_get());
    const uint16_t sand = blocks_id_get("base:sand");
    auto chunk_of = [&](int32_t cell_y) {
        return chunk_pos_t{static_cast<int32_t>(std::floor(x / 64.0)), static_cast<int32_t>(std::floor(cell_y / 64.0)),
                           static_cast<int32_t>(std::floor(z / 64.0))};
    };
    auto sand_at = [&](int32_t cell_y) {
        chunk_store_edit_lock(store);
        const bool there = cell_word_block(chunk_store_block_get(store, x, cell_y, z)) == sand;
        chunk_store_edit_unlock(store);
        return there;
    };
    // The slot of the chunk holding the cell at cell_y shows the chunk as the client published it, and there the
    // cell holds sand or not as asked: the slot is meshed, idle and clean, at the revision of the published cells.
    auto meshed_with = [&](int32_t cell_y, bool want_sand) {
        const chunk_pos_t pos = chunk_of(cell_y);
        const r_chunk_slot_t *slot = _slot_find(pos);
        chunk_t *chunk = chunk_store_acquire(store, pos);
        chunk_snapshot_t *snapshot = chunk ? chunk_snapshot_acquire(chunk) : nullptr;
        if (chunk) {
            chunk_store_release(store, chunk);
        }
        const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
        const bool shown =
            view && slot && slot->meshed && slot->idle && !slot->dirty && slot->revision == chunk_revision_get(view) &&
            (cell_word_block(chunk_block_get(view, x - pos.x * 64, cell_y - pos.y * 64, z - pos.z * 64)) == sand) ==
                want_sand;
        chunk_snapshot_release(snapshot);
        return shown;
    };

    // The server sends a cell's fall with its update only while the cell's dynamics record holds it: a one-cell drop
    // lands and leaves the record one kinetic pass (100 ms) after its move, and the server gathers updates for up to
    // 150 ms, so the client often gets the sand on the footing as a plain change without a fall to show (about every
    // second drop on a loaded machine). Then the drop is made again; a fall the client recorded must be drawn
    // sliding.
    uint64_t stopped_ms = 0;
    client_network_motion_t fall{};
    for (int attempt = 1; attempt <= 10; ++attempt) {
        // The sand rests on a stone while the world stands still; the stone is then taken away, which wakes the
        // cells around it, and the view is meshed as it is then: the sand one cell above the footing.
        console("freeze(true) w = Worlds.current() w:setBlock(" + at(x, y + 1, z) + ", 'base:stone') w:setBlock(" +
                at(x, y + 2, z) + ", 'base:sand')");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(frames_until([&] { return sand_at(y + 2); })) << "the sand was not placed; " << slots_state();
        console("Worlds.current():setBlock(" + at(x, y + 1, z) + ", 'base:air')");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(frames_until([&] {
            return camera_area_meshed() && meshed_with(y + 1, false) && meshed_with(y + 2, true);
        })) << slots_state();

        // The session's clock and the frame clock stand still at one moment; the world runs until the client has
        // the sand on the footing, then stands still again, and the view is meshed as it is then. Every job sent
        // for the chunk meanwhile carries the motion the client recorded, however long the frames take.
        ts_session_clock_stop();
        stopped_ms = ts_session_clock() / 1000;
        g_renderer.clock_hold_ms = stopped_ms;
        ASSERT_TRUE(server_.write_stdin("freeze(false)\n"));
        bool refrozen = false;
        ASSERT_TRUE(frames_until([&] {
            keep_alive();
            if (!refrozen && sand_at(y + 1) && !sand_at(y + 2)) {
                refrozen = server_.write_stdin("freeze(true)\n");
            }
            return refrozen && meshed_with(y + 1, true) && meshed_with(y + 2, false);
        })) << "the sand did not fall; "
            << slots_state();
        if (fall_record(x, y + 1, z, stopped_ms, &fall)) {
            break;
        }
        fprintf(stderr, "falling sand: attempt %d: the client got the sand on the footing without its fall\n", attempt);
        g_renderer.clock_hold_ms = 0;
        ts_session_clock_run();
    }
    ASSERT_EQ(fall.kind, CLIENT_MOTION_FALLING) << "the client never got the sand's fall";
    // The cells fallen in the last step: the one it dropped.
    ASSERT_EQ(fall.value & 7, 1);

    // Halfway: 50 ms into the 100 ms slide. Over: the block rests in its cell.
    Picture halfway, rest;
    clock_hold_into_slide(stopped_ms, 50.0);
    keep_alive();
    ASSERT_TRUE(picture(&halfway, "falling_sand_halfway.png"));
    clock_hold_into_slide(stopped_ms, 400.0);
    keep_alive();
    ASSERT_TRUE(picture(&rest, "falling_sand_rest.png"));
    g_renderer.clock_hold_ms = 0;
    ts_session_clock_run();

    // Rectangles on the plane of the block's front face (z + 1), a third of a cell high: the lower and the upper
    // part of the resting cell and of the cell the block fell from. At rest the block's face fills the first two
    // and the wall behind shows in the other two. Halfway through the slide the block spans y + 1.5 .. y + 2.5:
    // the same parts of its face show half a cell higher (a face keeps the light of its resting place while it
    // slides, so they look as at rest), across the border of the two cells, where neither cell alone would put
    // them; below it the footing shows, above it the wall.
    const uint32_t w = halfway.width, h = halfway.height;
    uint32_t rest_low[4], rest_high[4], old_low[4], old_high[4];
    screen_rect(x + 0.2, y + 1.1, x + 0.8, y + 1.4, z + 1.0, w, h, rest_low);
    screen_rect(x + 0.2, y + 1.6, x + 0.8, y + 1.9, z + 1.0, w, h, rest_high);
    screen_rect(x + 0.2, y + 2.1, x + 0.8, y + 2.4, z + 1.0, w, h, old_low);
    screen_rect(x + 0.2, y + 2.6, x + 0.8, y + 2.9, z + 1.0, w, h, old_high);
    for (const uint32_t *r : {rest_low, rest_high, old_low, old_high}) {
        ASSERT_GT(r[2] - r[0], 8u);
        ASSERT_GT(r[3] - r[1], 4u);
    }
    auto distance = [](const Picture &a, const uint32_t ra[4], const Picture &b, const uint32_t rb[4]) {
        float ma[3], mb[3];
        a.mean(ra, ma);
        b.mean(rb, mb);
        return std::sqrt((ma[0] - mb[0]) * (ma[0] - mb[0]) + (ma[1] - mb[1]) * (ma[1] - mb[1]) +
                         (ma[2] - mb[2]) * (ma[2] - mb[2]));
    };
    // The sand's face against the wall at rest: the scale of the checks.
    const float contrast = distance(rest, rest_high, rest, old_low);
    const float face_lower = distance(halfway, rest_high, rest, rest_low); // lower part of the face, raised
    const float face_upper = distance(halfway, old_low, rest, rest_high);  // upper part of the face, raised
    const float open_below = distance(halfway, rest_low, rest, rest_low);  // not the face halfway
    const float wall_above = distance(halfway, old_high, rest, old_high);  // the wall in both
    printf("falling sand: sand against wall %.1f; halfway against at rest: the face's lower part %.1f, its upper part "
           "%.1f, below the block %.1f, above it %.1f\n",
           contrast, face_lower, face_upper, open_below, wall_above);
    ASSERT_GT(contrast, 30.0f) << "the block's face does not stand out against the wall at rest";
    EXPECT_LT(face_lower, contrast / 3) << "halfway the lower part of the face is not in the resting cell's upper half";
    EXPECT_LT(face_upper, contrast / 3) << "halfway the upper part of the face is not in the old cell's lower half";
    EXPECT_GT(open_below, contrast / 2) << "halfway the block already fills the lower half of its resting cell";
    EXPECT_LT(wall_above, contrast / 3) << "halfway the block still fills the upper half of its old cell";

    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
    client_stop();
}

} // namespace
