// The world renderer's session against the real server: the client as the program assembles it (engine, graphics,
// renderer, application start, network session) under Xvfb with lavapipe and the validation layer, joining the
// dedicated server with the content plug-in on loopback. It starts a render session with its stage timings, draws
// the sky, ends the session when the player leaves (the shader compiler's tables with it) and starts a fresh one on
// the next join in the same process; server assets that are hostile (textures and shaders) are refused one line each
// while the session still starts.
#include "render_session_fixture.h"

#include "app/app.h"
#include "client/gpu_memory.h"
#include "client/graphics.h"
#include "client/image.h"
#include "client/screenshot.h"
#include "client/vulkan.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "render/r_pipeline_store.h"
#include "render/r_shader.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "support/server_child.h"
#include "tests/net_client/session_fixture.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

uint32_t crc32_of(const uint8_t *bytes, size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        crc ^= bytes[i];
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Rewrites the IHDR width and height of a PNG and its CRC, so the header is well formed and lies.
std::vector<uint8_t> png_with_header_size(std::vector<uint8_t> png, uint32_t width, uint32_t height) {
    const uint8_t size[8] = {uint8_t(width >> 24),  uint8_t(width >> 16),  uint8_t(width >> 8),  uint8_t(width),
                             uint8_t(height >> 24), uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height)};
    memcpy(png.data() + 16, size, 8);
    const uint32_t crc = crc32_of(png.data() + 12, 17);
    const uint8_t crc_bytes[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
    memcpy(png.data() + 29, crc_bytes, 4);
    return png;
}

void file_write(const fs::path &path, const void *bytes, size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(static_cast<const char *>(bytes), static_cast<std::streamsize>(size));
}

void file_write(const fs::path &path, const std::string &text) {
    file_write(path, text.data(), text.size());
}

class RendererSession : public RenderSessionFixture {};

TEST_F(RendererSession, JoinDrawsTheSkyLeavesAndAFreshSessionStartsOnTheNextJoin) {
    // Multisampling asked past lavapipe's 4 samples, and bloom on: every pass of the session draws. The sky is
    // the picture, so the server generates no terrain ahead.
    msaa_ = "8";
    bloom_ = "2";
    pregen_radius_ = "0";
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t validation_before = vk_validation_message_count();
    // The renderer holds the shader compiler for a session only, not in the menu.
    EXPECT_EQ(r_shader_system_refs(), 0u);

    join(1);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    EXPECT_EQ(r_shader_system_refs(), 1u);
    std::string log = client_log();
    EXPECT_EQ(test_count_of(log, "World session started (spawn "), 1u) << log;
    for (uint32_t stage = 0; stage + 1 < RENDERER_START_STAGES; ++stage) {
        EXPECT_NE(log.find(std::string("Session begin: ") + renderer_start_stage_name(stage) + " took "),
                  std::string::npos)
            << renderer_start_stage_name(stage);
    }
    // lavapipe offers 1 and 4 samples: 8 is latched as 4 with a warning.
    EXPECT_NE(log.find("MSAA 8x is past this device's 4x limit; using 4x"), std::string::npos) << log;
    EXPECT_EQ(renderer_msaa_active_samples(), 4u);
    EXPECT_NE(log.find("Block texture array: "), std::string::npos) << log;
    EXPECT_NE(log.find("Built "), std::string::npos) << log;

    // The sky is drawn at the top of the frame, and nowhere the clear colour of an empty swapchain.
    ASSERT_TRUE(frames(3));
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(shot(&rgba, &width, &height));
    ASSERT_EQ(width, 640u);
    ASSERT_EQ(height, 360u);
    auto mean_row = [&](uint32_t y) {
        double sum[3] = {0, 0, 0};
        for (uint32_t x = 0; x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                sum[c] += rgba[(static_cast<size_t>(y) * width + x) * 4 + c];
            }
        }
        return std::array<double, 3>{sum[0] / width, sum[1] / width, sum[2] / width};
    };
    const auto top = mean_row(2);
    const auto middle = mean_row(height / 2);
    EXPECT_GT(top[0] + top[1] + top[2], 30.0) << "the sky is not black";
    // Not one flat fill: the sky at the top differs from the middle of the view (sky or terrain near the horizon).
    EXPECT_NE(top[0] + top[1] + top[2], middle[0] + middle[1] + middle[2]) << "the frame is one flat colour";

    // A change of "graphics.msaa" while playing rebuilds the session in the same frame, where the player stood.
    const player_move_state_t before = g_renderer.move;
    r_shader_stats_t shaders_before{};
    r_shader_stats_get(&shaders_before);
    config_int_set("graphics.msaa", 0);
    ASSERT_TRUE(frames(1));
    log = client_log();
    // The rebuild takes every shader from the cache the first session filled, and the first session's end wrote the
    // driver's pipeline cache beside it.
    r_shader_stats_t shaders_after{};
    r_shader_stats_get(&shaders_after);
    EXPECT_EQ(shaders_after.compiled, shaders_before.compiled);
    EXPECT_GT(shaders_after.cache_hits, shaders_before.cache_hits);
    EXPECT_FALSE(fs::is_empty(R_SHADER_CACHE_DIR));
    EXPECT_GT(fs::file_size(R_PIPELINE_STORE_PATH), sizeof(r_pipeline_store_header_t));
    EXPECT_NE(log.find("graphics.msaa changed — rebuilding the render session"), std::string::npos) << log;
    EXPECT_EQ(test_count_of(log, "World session started (spawn "), 2u) << log;
    EXPECT_EQ(test_count_of(log, "World session ended"), 1u) << log;
    EXPECT_TRUE(renderer_session_active());
    EXPECT_EQ(r_shader_system_refs(), 1u) << "the rebuilt session holds the compiler once";
    EXPECT_EQ(renderer_msaa_active_samples(), 1u);
    EXPECT_NEAR(g_renderer.move.x, before.x, 1e-9);
    EXPECT_NEAR(g_renderer.move.y, before.y, 1e-3);
    EXPECT_NEAR(g_renderer.move.z, before.z, 1e-9);
    ASSERT_TRUE(frames(2));

    // Leaving ends the session; nothing of it stays on the GPU.
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); })) << client_log();
    EXPECT_EQ(test_count_of(client_log(), "World session ended"), 2u);
    EXPECT_EQ(r_shader_system_refs(), 0u) << "leaving kept the shader compiler's tables";
    EXPECT_EQ(renderer_msaa_active_samples(), 1u);
    gpu_heap_budget_t heaps[16];
    uint32_t live = 0;
    const uint32_t heap_count = gpu_budget_get(g_->vk->allocator, heaps, 16);
    for (uint32_t i = 0; i < heap_count && i < 16; ++i) {
        live += heaps[i].allocation_count;
    }

    // A second join in the same process starts a fresh session at the spawn.
    ASSERT_TRUE(frames_until([&] { return client_network_state_get(network_) == CLIENT_NET_DISCONNECTED; }));
    join(1);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    ASSERT_TRUE(frames(5));
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
    log = client_log();
    EXPECT_EQ(test_count_of(log, "World session started (spawn "), 3u) << log;
    EXPECT_EQ(test_count_of(log, "World session ended"), 3u) << log;
    EXPECT_EQ(log.find("World session failed to start"), std::string::npos) << log;
    // The driver took back the pipeline cache it wrote (none was ignored as damaged or foreign).
    EXPECT_EQ(log.find("Pipeline cache '"), std::string::npos) << log;
    uint32_t live_after = 0;
    for (uint32_t i = 0; i < gpu_budget_get(g_->vk->allocator, heaps, 16) && i < 16; ++i) {
        live_after += heaps[i].allocation_count;
    }
    EXPECT_EQ(live_after, live) << "a session left GPU allocations behind";
    EXPECT_EQ(vk_validation_message_count(), validation_before) << log;
    EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;

    client_stop();
    log = client_log();
    EXPECT_EQ(log.find("GPU allocations still alive"), std::string::npos) << log;
}

TEST_F(RendererSession, HostileServerAssetsAreRefusedOneLineEachAndTheSessionStillStarts) {
    // The server's copy of the content gets one more block whose textures and shaders are hostile.
    const fs::path base = fs::path(server_dir_.path()) / "plugins/vanilla/assets/base";
    std::vector<uint8_t> png(33);
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    memcpy(png.data(), signature, 8);
    const uint8_t ihdr[8] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    memcpy(png.data() + 8, ihdr, 8);
    png[24] = 8; // bit depth
    png[25] = 6; // RGBA
    png = png_with_header_size(png, 65536, 65536);
    file_write(base / "textures/blocks/evil_huge.png", png.data(), png.size());
    std::vector<uint8_t> pixels(16 * 16 * 4, 200);
    const std::vector<uint8_t> honest = client_png_encode_rgba(pixels.data(), 16, 16);
    const std::vector<uint8_t> liar = png_with_header_size(honest, 64, 64);
    file_write(base / "textures/blocks/evil_liar.png", liar.data(), liar.size());
    file_write(base / "shaders/evil/a.glsl", "#include \"base:shaders/evil/b.glsl\"\n");
    file_write(base / "shaders/evil/b.glsl", "#include \"base:shaders/evil/a.glsl\"\n");
    file_write(base / "shaders/evil/loop.vert",
               "#version 450\n#include \"base:shaders/evil/a.glsl\"\nvoid main() {}\n");
    std::string big = "#version 450\nvoid main() { gl_Position = vec4(0.0); }\n";
    big.append(10u * 1024u * 1024u, ' ');
    file_write(base / "shaders/evil/big.vert", big);
    // And a post shader that does not compile: no bloom, so the session runs at one sample although 8 are asked.
    file_write(base / "shaders/post/blit.frag", "#version 450\nvoid main() { not glsl }\n");
    file_write(base / "blocks/evil.json", R"({"texture": "base:blocks/evil_huge",
        "states": {"solid": {"shader": "base:shaders/evil/loop"},
                   "liquid": {"texture": "base:blocks/evil_liar", "shader": "base:shaders/evil/big"}}})");

    msaa_ = "8";
    bloom_ = "2";
    pregen_radius_ = "0";
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t validation_before = vk_validation_message_count();
    join(2);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    ASSERT_TRUE(frames(3));
    const std::string log = client_log();
    struct Case {
        const char *line;
    } cases[] = {
        {"Texture 'base:textures/blocks/evil_huge' is 65536x65536, above the 1024x1024 limit; showing the missing"},
        {"Texture 'base:textures/blocks/evil_liar' cannot be decoded ("},
        {"Shader 'base:shaders/evil/loop.vert' refused: includes nest deeper than 16 levels"},
        {"Shader 'base:shaders/evil/big.vert' refused: "},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(test_count_of(log, c.line), 1u) << c.line << "\n" << log;
    }
    EXPECT_EQ(test_count_of(log, "Failed to build bloom pipelines (shaders missing?)"), 1u) << log;
    EXPECT_NE(log.find("Bloom unavailable (post shaders missing?) — MSAA is off with it, it needs the same target"),
              std::string::npos)
        << log;
    EXPECT_EQ(renderer_msaa_active_samples(), 1u);
    // Frames later it is still the one session: no rebuild for a sample count it cannot have.
    EXPECT_EQ(test_count_of(log, "World session started (spawn "), 1u) << log;
    EXPECT_EQ(log.find("graphics.msaa changed"), std::string::npos) << log;
    EXPECT_EQ(log.find("World session failed to start"), std::string::npos) << log;
    // Without bloom the sky is drawn straight into the swapchain pass.
    EXPECT_EQ(vk_validation_message_count(), validation_before) << log;
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
}

} // namespace

namespace {

// A server whose blocks name more large textures than the budget holds: the textures past it show the missing
// texture, said in one line, and the session starts.
TEST_F(RendererSession, ServerTexturesBeyondTheBudgetAreRefusedInOneLine) {
    const fs::path base = fs::path(server_dir_.path()) / "plugins/vanilla/assets/base";
    const uint32_t side = 1024;
    std::vector<uint8_t> pixels(size_t{side} * side * 4, 90);
    const std::vector<uint8_t> big = client_png_encode_rgba(pixels.data(), side, side);
    const uint32_t count = static_cast<uint32_t>(R_TEXTURE_BYTES_MAX / (uint64_t{side} * side * 4)) + 4;
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = "big_" + std::to_string(i);
        file_write(base / ("textures/blocks/" + name + ".png"), big.data(), big.size());
        file_write(base / ("blocks/" + name + ".json"), R"({"texture": "base:blocks/)" + name + "\"}");
    }
    pregen_radius_ = "0";
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    join(2);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    ASSERT_TRUE(frames(2));
    const std::string log = client_log();
    EXPECT_EQ(test_count_of(log, "Block textures exceed the 256 MiB budget; "), 1u) << log;
    EXPECT_EQ(log.find("World session failed to start"), std::string::npos) << log;
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
}

TEST_F(RendererSession, AStartWithoutTheSkyLeavesTheWorldOnceAndUndoesWhatItBuilt) {
    // The sky is the one pass a session cannot do without: a server whose sky shader does not compile.
    file_write(fs::path(server_dir_.path()) / "plugins/vanilla/assets/base/shaders/sky.frag",
               "#version 450\nvoid main() { this is not glsl }\n");
    msaa_ = "8";
    bloom_ = "2";
    pregen_radius_ = "0";
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t validation_before = vk_validation_message_count();
    // The reason the session gives for leaving, from the network's last "net:connection" event.
    struct Reasons {
        std::mutex mutex;
        std::vector<std::string> texts;
    } reasons;
    const uint64_t listener = events_listen(
        events_type_register("net:connection"),
        [](const event_t *event, void *user) {
            const net_connection_event_t *e = static_cast<const net_connection_event_t *>(event->data);
            if (e->state == CLIENT_NET_DISCONNECTED) {
                Reasons *r = static_cast<Reasons *>(user);
                std::lock_guard<std::mutex> lock(r->mutex);
                r->texts.emplace_back(e->text, strnlen(e->text, sizeof(e->text)));
            }
        },
        &reasons);
    join(3);
    const char *failed = "World session failed to start (assets missing or unusable) — leaving the world";
    ASSERT_TRUE(frames_until([&] { return client_log().find(failed) != std::string::npos; })) << client_log();
    // The network is asked to leave; until it has, no new start is tried.
    ASSERT_TRUE(frames_until([&] { return client_network_state_get(network_) == CLIENT_NET_DISCONNECTED; }));
    ASSERT_TRUE(frames(3));
    const std::string log = client_log();
    EXPECT_EQ(test_count_of(log, failed), 1u) << log;
    EXPECT_NE(log.find("Shader 'base:shaders/sky.frag' failed to compile: "), std::string::npos) << log;
    EXPECT_EQ(log.find("World session started"), std::string::npos) << log;
    EXPECT_FALSE(renderer_session_active());
    EXPECT_EQ(r_shader_system_refs(), 0u) << "the failed start kept the shader compiler's tables";
    EXPECT_EQ(renderer_msaa_active_samples(), 1u);
    EXPECT_EQ(vk_validation_message_count(), validation_before) << log;
    events_flush();
    events_unlisten(listener);
    {
        std::lock_guard<std::mutex> lock(reasons.mutex);
        ASSERT_EQ(reasons.texts.size(), 1u);
        EXPECT_EQ(reasons.texts[0], "Renderer failed: server assets missing or broken");
    }
    client_stop();
    EXPECT_EQ(client_log().find("GPU allocations still alive"), std::string::npos) << client_log();
}

} // namespace

// The terrain around the spawn is meshed on the session's pools, installed into chunk slots and drawn: the picture
// of the spawn view shows ground below the horizon where the sky-only frame had the sky's lower gradient.
TEST_F(RendererSession, JoinMeshesTheSpawnAreaAndDrawsTheTerrain) {
    msaa_ = "1";
    // The fixture's world: seed 1 at mid-morning under a clear sky (the ground lit, no fog to blend it into), its
    // clock set before the player joins; the spawn of this player is at a lake's shore.
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t validation_before = vk_validation_message_count();
    // What is looked at is the readiness the meshed camera chunk brings; on a loaded machine meshing it may take
    // longer than the time-out after which the world is shown anyway, so the time-out is held off here.
    g_renderer.ready_timeout_ms = UINT64_MAX;
    join(2);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active() && g_renderer.ready; })) << client_log();
    EXPECT_NE(client_log().find("World ready to show"), std::string::npos);
    EXPECT_EQ(client_log().find("World ready to show (timeout)"), std::string::npos) << "the camera chunk was meshed";
    // Wait until the chunks around the camera are meshed (those further out may still be queued).
    ASSERT_TRUE(frames_until([&] {
        uint32_t meshed = 0;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            const r_chunk_slot_t &s = g_r_terrain.slots[i];
            const int32_t d = std::max({std::abs(s.pos.x - g_renderer.camera_chunk[0]),
                                        std::abs(s.pos.y - g_renderer.camera_chunk[1]),
                                        std::abs(s.pos.z - g_renderer.camera_chunk[2])});
            if (d <= 1 && !s.meshed) {
                return false;
            }
            meshed += d <= 1 ? 1 : 0;
        }
        return meshed > 0;
    })) <<
        [] {
            std::string state = "in flight " + std::to_string(g_r_terrain.jobs_in_flight) + "; slots:";
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                const r_chunk_slot_t &s = g_r_terrain.slots[i];
                state += " (" + std::to_string(s.pos.x) + "," + std::to_string(s.pos.y) + "," +
                         std::to_string(s.pos.z) + " m" + std::to_string(s.meshed) + " i" + std::to_string(s.idle) +
                         " d" + std::to_string(s.dirty) + ")";
            }
            return state;
        }();
    ASSERT_TRUE(frames(2));
    EXPECT_GT(g_r_terrain.draw_calls, 0u);
    EXPECT_GT(g_r_terrain.triangles, 1000u);

    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(shot(&rgba, &width, &height, "renderer_terrain_join.png"));
    ASSERT_EQ(width, 640u);
    // The lower third is ground, not sky: its pixels are far from the sky's colour at the top of the frame.
    auto pixel = [&](uint32_t x, uint32_t y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; };
    const uint8_t *sky = pixel(width / 2, 2);
    uint32_t ground = 0, total = 0;
    for (uint32_t y = height * 2 / 3; y < height; y += 4) {
        for (uint32_t x = 0; x < width; x += 4) {
            const uint8_t *p = pixel(x, y);
            const int d = std::abs(p[0] - sky[0]) + std::abs(p[1] - sky[1]) + std::abs(p[2] - sky[2]);
            ground += d > 60 ? 1 : 0;
            total += 1;
        }
    }
    EXPECT_GT(ground, total / 2) << "the lower third of the spawn view shows no terrain";

    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
    EXPECT_EQ(g_r_terrain.slot_count, 0u);
    EXPECT_EQ(vk_validation_message_count(), validation_before) << client_log();
    client_stop();
    EXPECT_EQ(client_log().find("GPU allocations still alive"), std::string::npos) << client_log();
}
