// Far terrain and icons against the real server: the client as the program assembles it, under Xvfb with
// lavapipe, joins the dedicated server with the content plug-in. From a high viewpoint far terrain fills the view
// beyond the streamed chunks; a second join is served from the LOD disk cache within the memory budget; every
// block and item of the base content gets an icon, and the icons are written as one grid picture.
#include "render_session_fixture.h"

#include "app/app.h"
#include "client/gpu_memory.h"
#include "client/graphics.h"
#include "client/image.h"
#include "client/screenshot.h"
#include "client/vulkan.h"
#include "engine/config.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "render/model_bake.h"
#include "render/r_lod.h"
#include "render/r_preview.h"
#include "render/renderer.h"
#include "render/renderer_internal.h"
#include "support/server_child.h"
#include "tests/net_client/session_fixture.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class FarTerrainSession : public RenderSessionFixture {
protected:
    FarTerrainSession() {
        msaa_ = "0";
        render_distance_ = "1";
        // The first picture is taken before the near chunks are meshed: none are generated ahead.
        pregen_radius_ = "0";
        extra_args_ = {"--graphics.lod-distance=16", "--graphics.lod-cache-mb=64"};
    }
};

// Mean absolute difference per pixel (red, green and blue summed) between two pictures over rows y0..y1.
double mean_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b, uint32_t width, uint32_t y0,
                       uint32_t y1) {
    double sum = 0;
    for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const size_t at = (static_cast<size_t>(y) * width + x) * 4;
            for (int c = 0; c < 3; ++c) {
                sum += std::abs(static_cast<double>(a[at + c]) - b[at + c]);
            }
        }
    }
    return sum / (static_cast<double>(y1 - y0) * width);
}

// Places the camera above the spawn looking down toward the horizon.
void camera_high(float height) {
    thread_mutex_lock(&g_renderer.camera_mutex);
    g_renderer.request_lock = 1;
    g_renderer.request_position = 1;
    g_renderer.request_direction = 1;
    g_renderer.requested_position[0] = static_cast<float>(g_renderer.move.x);
    g_renderer.requested_position[1] = static_cast<float>(g_renderer.move.y) + height;
    g_renderer.requested_position[2] = static_cast<float>(g_renderer.move.z);
    g_renderer.requested_yaw = 0.6f;
    g_renderer.requested_pitch = -0.45f;
    thread_mutex_unlock(&g_renderer.camera_mutex);
}

TEST_F(FarTerrainSession, FarTerrainFillsTheViewAndTheSecondJoinReadsTheDiskCache) {
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    config_int_set("graphics.render_distance", 1);
    config_int_set("graphics.lod_distance", 16);
    config_int_set("graphics.lod_cache_mb", 64);
    const uint64_t validation_before = vk_validation_message_count();

    join(1);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    camera_high(220.0f);
    ASSERT_TRUE(frames(2));
    std::vector<uint8_t> empty, filled;
    uint32_t width = 0, height = 0;
    ASSERT_TRUE(shot(&empty, &width, &height, "far_terrain_before.png"));

    // Far terrain streams in: height regions from the server become synthetic chunks, meshed and installed.
    r_lod_stats_t stats{};
    ASSERT_TRUE(frames_until(
        [&] {
            r_lod_stats_get(&stats);
            return stats.visible_slots >= 40 && stats.installs >= 200;
        },
        240000))
        << "slots " << stats.slots << " visible " << stats.visible_slots << " installs " << stats.installs << "\n"
        << client_log();
    // Let the streaming settle (no install for 30 frames) before the picture. This wait fails nothing, so it is
    // bounded by the clock and by a frame count alike, not held open for frames the way a failing wait is.
    uint32_t quiet = 0, last = stats.installs;
    const uint64_t settle_end = time_monotonic_ms_get() + 90000;
    for (int i = 0; i < 300 && quiet < 30 && time_monotonic_ms_get() < settle_end; ++i) {
        ASSERT_TRUE(frames(1));
        r_lod_stats_get(&stats);
        quiet = stats.installs == last && stats.mesh_jobs == 0 ? quiet + 1 : 0;
        last = stats.installs;
        client_wait_pause();
    }
    ASSERT_TRUE(shot(&filled, &width, &height, "far_terrain_high.png"));
    // The lower third of the view was the flat fill below the horizon; now it is land or sea (whichever the
    // world's seed put under the spawn): the pixels there changed.
    const double changed = mean_difference(empty, filled, width, height * 2 / 3, height);
    EXPECT_GT(changed, 40.0) << "the view below the horizon stayed empty";
    EXPECT_LE(stats.trimmed_bytes, uint64_t{64} << 20) << "each frame trims the cache back into its budget";
    float far = r_lod_far_plane();
    EXPECT_FLOAT_EQ(far, (16 + 2) * 64.0f);
    int32_t floor_y = 0;
    EXPECT_TRUE(r_lod_floor_y_get(&floor_y));

    // Leave; the second join reads the far terrain back from the disk cache.
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); })) << client_log();
    ASSERT_TRUE(frames_until([&] { return client_network_state_get(network_) == CLIENT_NET_DISCONNECTED; }));
    join(1);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    camera_high(220.0f);
    ASSERT_TRUE(frames_until(
        [&] {
            r_lod_stats_get(&stats);
            return stats.disk_loads >= 50 && stats.visible_slots > 0;
        },
        120000))
        << "disk loads " << stats.disk_loads << " visible " << stats.visible_slots << "\n"
        << client_log();
    EXPECT_LE(stats.trimmed_bytes, uint64_t{64} << 20) << "each frame trims the cache back into its budget";
    std::string log = client_log();
    EXPECT_EQ(log.find("LOD disk cache unavailable"), std::string::npos) << log;
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
    EXPECT_EQ(vk_validation_message_count(), validation_before) << client_log();
}

// Copies a 128 x 128 icon image (shader-read-only layout) to host memory as RGBA.
bool icon_read(vk_context_t *vk, VkImage image, uint8_t *rgba) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = 128 * 128 * 4;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    gpu_allocation_t *allocation = nullptr;
    if (gpu_buffer_create(vk->allocator, &info, GPU_MEMORY_READBACK, 0, nullptr, &buffer, &allocation) != VK_SUCCESS) {
        return false;
    }
    VkCommandBuffer cb = vk_upload_begin(vk);
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_SHADER_READ_BIT;
    b.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {128, 128, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &copy);
    std::swap(b.oldLayout, b.newLayout);
    b.srcAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    b.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                         nullptr, 1, &b);
    const bool ok = vk_upload_end(vk, cb);
    if (ok) {
        gpu_allocation_invalidate(vk->allocator, allocation, 0, VK_WHOLE_SIZE);
        memcpy(rgba, gpu_allocation_mapped(allocation), 128 * 128 * 4);
        const bool bgra =
            vk->swapchain_format == VK_FORMAT_B8G8R8A8_UNORM || vk->swapchain_format == VK_FORMAT_B8G8R8A8_SRGB;
        for (uint32_t i = 0; bgra && i < 128 * 128; ++i) {
            std::swap(rgba[i * 4], rgba[i * 4 + 2]);
        }
    }
    gpu_buffer_destroy(vk->allocator, buffer, allocation);
    return ok;
}

TEST_F(FarTerrainSession, EveryBlockAndItemGetsAnIconWithinTheBudget) {
    extra_args_.clear(); // the icons need no far terrain
    server_start();
    client_start();
    ASSERT_FALSE(HasFatalFailure());
    join(1);
    ASSERT_TRUE(frames_until([&] { return renderer_session_active(); })) << client_log();
    r_session_gpu_t gpu{};
    ASSERT_TRUE(r_session_gpu_get(&gpu));
    ASSERT_GT(gpu.block_model_count, 1u);

    // Ask for every icon each frame, as the UI does: at most two render per 8 ms.
    struct Icon {
        bool item;
        uint16_t index;
        void *texture = nullptr;
    };
    std::vector<Icon> icons;
    for (uint32_t b = 1; b < gpu.block_model_count; ++b) {
        if (gpu.block_models[b].face_count > 0) {
            icons.push_back({false, static_cast<uint16_t>(b)});
        }
    }
    for (uint32_t i = 1; i < gpu.item_model_count; ++i) {
        if (gpu.item_models[i].face_count > 0) {
            icons.push_back({true, static_cast<uint16_t>(i)});
        }
    }
    ASSERT_FALSE(icons.empty());
    const uint64_t start = time_monotonic_ms_get();
    size_t first_frame_ready = 0;
    bool first = true;
    ASSERT_TRUE(frames_until([&] {
        size_t ready = 0;
        for (Icon &icon : icons) {
            if (!icon.texture) {
                uint32_t size = 0;
                icon.texture =
                    icon.item ? renderer_item_preview(icon.index, &size) : renderer_block_preview(icon.index, &size);
                EXPECT_EQ(size, 128u);
            }
            ready += icon.texture ? 1 : 0;
        }
        if (first) {
            first_frame_ready = ready;
            first = false;
        }
        return ready == icons.size();
    })) << client_log();
    const double seconds = (time_monotonic_ms_get() - start) / 1000.0;
    // The budget counts renders within 8 ms of the window's start; on lavapipe one render outlasts the window, so
    // the first frame renders more than two (the window itself is covered by the headless table).
    EXPECT_GE(first_frame_ready, 1u);
    std::printf("icons: %zu in %.2f s (%.1f per second)\n", icons.size(), seconds, icons.size() / seconds);

    // Out of range: null with size 128.
    uint32_t size = 0;
    EXPECT_EQ(renderer_item_preview(static_cast<uint16_t>(gpu.item_model_count), &size), nullptr);
    EXPECT_EQ(size, 128u);

    // The grid picture: every icon on a grey board, 16 per row.
    const uint32_t columns = 16;
    const uint32_t rows = static_cast<uint32_t>((icons.size() + columns - 1) / columns);
    std::vector<uint8_t> board(static_cast<size_t>(columns) * 128 * rows * 128 * 4, 96);
    std::vector<uint8_t> icon(128 * 128 * 4);
    size_t drawn = 0;
    for (size_t n = 0; n < icons.size(); ++n) {
        const VkImage image = reinterpret_cast<VkImage>(r_preview_image_of(icons[n].texture));
        ASSERT_NE(image, VK_NULL_HANDLE);
        ASSERT_TRUE(icon_read(g_->vk, image, icon.data()));
        uint32_t covered = 0;
        const uint32_t ox = static_cast<uint32_t>(n % columns) * 128, oy = static_cast<uint32_t>(n / columns) * 128;
        for (uint32_t y = 0; y < 128; ++y) {
            for (uint32_t x = 0; x < 128; ++x) {
                const uint8_t *p = &icon[(y * 128 + x) * 4];
                uint8_t *q = &board[((static_cast<size_t>(oy) + y) * columns * 128 + ox + x) * 4];
                const uint32_t a = p[3];
                covered += a > 0 ? 1 : 0;
                for (int c = 0; c < 3; ++c) {
                    q[c] = static_cast<uint8_t>((p[c] * a + 96 * (255 - a)) / 255);
                }
                q[3] = 255;
            }
        }
        drawn += covered > 200 ? 1 : 0;
    }
    EXPECT_GE(drawn * 10, icons.size() * 9) << "most icons show their model";
    const std::vector<uint8_t> png =
        client_png_encode_rgba(board.data(), static_cast<int32_t>(columns * 128), static_cast<int32_t>(rows * 128));
    std::ofstream(test_output_path("icon_grid.png"), std::ios::binary)
        .write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));

    // A new tint palette drops every icon at the next frame begin; lookups render them again.
    r_block_preview_invalidate();
    ASSERT_TRUE(frames(1));
    EXPECT_EQ(r_preview_image_of(icons[0].texture), 0u);
    client_network_disconnect(network_);
    ASSERT_TRUE(frames_until([&] { return !renderer_session_active(); }));
}

} // namespace
