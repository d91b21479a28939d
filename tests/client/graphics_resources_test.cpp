// GPU resources on a real device: textures drawn by the overlay, fonts from font assets, the memory
// allocator, configuration changes and the recovery from failed submits and waits.
#include "graphics_fixture.h"

#include "client/gpu_memory.h"
#include "client/image.h"
#include "client/imgui_layer.h"
#include "client/texture.h"
#include "client/vulkan.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

// Vulkan records are written as {VK_STRUCTURE_TYPE_...}: the type set, every other member zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Adds up the allocation counts of the heaps that gpu_budget_get fills in. Tests take the sum
// before and after a piece of work: an equal sum means that what the work allocated was given
// back.
uint32_t _live_allocations(vk_context_t *vk) {
    gpu_heap_budget_t heaps[VK_MAX_MEMORY_HEAPS];
    uint32_t n = gpu_budget_get(vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        total += heaps[i].allocation_count;
    }
    return total;
}

// Same walk as _live_allocations, but over block_count, the device memory objects behind the
// allocations. Small buffers share a block, so this sum can stand still while the other one grows.
uint32_t _memory_objects(vk_context_t *vk) {
    gpu_heap_budget_t heaps[VK_MAX_MEMORY_HEAPS];
    uint32_t n = gpu_budget_get(vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        total += heaps[i].block_count;
    }
    return total;
}

// A file that cannot be opened gives an empty string and no error, so a caller that needs the
// bytes checks first that the file exists.
std::string _file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct _image_draw_t {
    graphics_texture_t *texture = nullptr;
};

// Called while the overlay is drawn, with the pointer given to graphics_ui_draw_set. It reads the
// descriptor at each call, so both the _image_draw_t and its texture must live until the callback
// is unset.
void _draw_texture(graphics_t *, void *user) {
    auto *d = static_cast<_image_draw_t *>(user);
    ImGui::GetForegroundDrawList()->AddImage(reinterpret_cast<ImTextureID>(d->texture->descriptor), ImVec2(200, 250),
                                             ImVec2(260, 300));
}

} // namespace

TEST_F(GraphicsFixture, TexturesUploadDrawAndFallBackToAPlaceholder) {
    graphics_start();
    vk_context_t *vk = g->vk;
    uint8_t green[2 * 2 * 4];
    // Steps one RGBA pixel at a time: red 0, green 255, blue 0 and full alpha, so blending over
    // the scene cannot tint the colour read back later.
    for (size_t i = 0; i < sizeof(green); i += 4) {
        green[i] = 0;
        green[i + 1] = 255;
        green[i + 2] = 0;
        green[i + 3] = 255;
    }
    // Nothing to upload: no GPU work at all.
    uint32_t before_nulls = _live_allocations(vk);
    EXPECT_EQ(graphics_texture_create(vk, nullptr, 2, 2), nullptr);
    EXPECT_EQ(graphics_texture_create(vk, green, 0, 2), nullptr);
    EXPECT_EQ(graphics_texture_create(vk, green, 2, 0), nullptr);
    EXPECT_EQ(graphics_texture_create(nullptr, green, 2, 2), nullptr);
    EXPECT_EQ(_live_allocations(vk), before_nulls);
    log_capture_begin();
    // The refusal has to come before the pixels are read: green holds 16 bytes, while a row of
    // IMAGE_SIDE_MAX + 1 pixels would need four bytes for each of them.
    EXPECT_EQ(graphics_texture_create(vk, green, IMAGE_SIDE_MAX + 1, 1), nullptr);
    EXPECT_NE(log_capture_end().find("Refusing a " + std::to_string(IMAGE_SIDE_MAX + 1) + "x1 texture"),
              std::string::npos);

    // A texture drawn by the overlay shows its pixels.
    std::vector<uint8_t> png = client_png_encode_rgba(green, 2, 2);
    _image_draw_t draw;
    draw.texture = graphics_texture_create_from_memory(vk, png.data(), png.size());
    ASSERT_NE(draw.texture, nullptr);
    EXPECT_EQ(draw.texture->width, 2u);
    EXPECT_EQ(draw.texture->height, 2u);
    EXPECT_EQ(draw.texture->placeholder, 0);
    EXPECT_NE(draw.texture->descriptor, VK_NULL_HANDLE);
    graphics_ui_draw_set(g, _draw_texture, &draw);
    frames(2);
    // The capture is asked for first and produced by the frame after it, so the file can be read
    // only once frames(1) has run.
    std::string shot_path = shot_request(false);
    frames(1);
    // What stays alive from here: the depth image, the font atlas, the overlay's buffers and this texture.
    uint32_t live = _live_allocations(vk) - 1;
    shot_t shot;
    ASSERT_TRUE(shot_read(shot_path, &shot)) << shot_path;
    // The middle of the rectangle that _draw_texture fills: x = (200 + 260) / 2 and y = (250 +
    // 300) / 2, well away from edges where the background could mix in.
    const uint8_t *p = shot.pixel(230, 275);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 255);
    EXPECT_EQ(p[2], 0);
    // The callback dereferences draw.texture, so it is taken out before the texture goes; a frame
    // drawn in between would use a destroyed descriptor.
    graphics_ui_draw_set(g, nullptr, nullptr);
    graphics_texture_destroy(vk, draw.texture);

    // Broken or oversized images from outside give the placeholder and the decoder's reason.
    std::vector<uint8_t> corrupt = png;
    // The end chunk of a PNG takes 12 bytes, so cutting 20 also removes the tail of the chunk
    // before it.
    corrupt.resize(corrupt.size() - 20);
    // Signature and IHDR fill the first 33 bytes. Starting at 40 keeps the image size readable, so
    // decoding gets past the header and fails in what follows.
    for (size_t i = 40; i < corrupt.size(); ++i) {
        corrupt[i] ^= 0x33;
    }
    // A bare signature and IHDR. Both sides are the big-endian bytes 00 00 9C 40, which is 0x9C40
    // = 40000.
    const uint8_t oversized[] = {0x89, 'P',  'N',  'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
                                 0,    0x9C, 0x40, 0,   0,    0x9C, 0x40, 8,    6, 0, 0, 0,  0,   0,   0,   0};
    struct Case {
        const char *what;
        const uint8_t *bytes;
        size_t size;
    };
    const Case cases[] = {{"corrupt", corrupt.data(), corrupt.size()}, {"40000 x 40000", oversized, sizeof(oversized)}};
    for (const Case &c : cases) {
        log_capture_begin();
        graphics_texture_t *t = graphics_texture_create_from_memory(vk, c.bytes, c.size);
        std::string log = log_capture_end();
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_EQ(t->placeholder, 1) << c.what;
        // The placeholder has its own size: 8 pixels wide for the broken 2 x 2 image and for the
        // 40000 x 40000 one alike.
        EXPECT_EQ(t->width, 8u);
        size_t at = log.find("Failed to decode an image: ");
        ASSERT_NE(at, std::string::npos) << log;
        // Looks at the character right behind the prefix. A line break there would mean that the
        // reason was empty.
        EXPECT_NE(log[at + strlen("Failed to decode an image: ")], '\n') << "with the decoder's reason: " << log;
        graphics_texture_destroy(vk, t);
    }
    // No bytes at all is a caller's null case and not a broken image, so the result is null and
    // not a placeholder.
    EXPECT_EQ(graphics_texture_create_from_memory(vk, png.data(), 0), nullptr);

    // Files: a missing or empty one gives null without a message.
    std::string path = folder() + "/green.png";
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before it is loaded below.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(png.data()), static_cast<std::streamsize>(png.size()));
    std::ofstream(folder() + "/empty.png").close();
    log_capture_begin();
    graphics_texture_t *from_file = graphics_texture_create_from_file(vk, path.c_str());
    EXPECT_EQ(graphics_texture_create_from_file(vk, (folder() + "/missing.png").c_str()), nullptr);
    EXPECT_EQ(graphics_texture_create_from_file(vk, (folder() + "/empty.png").c_str()), nullptr);
    std::string log = log_capture_end();
    ASSERT_NE(from_file, nullptr);
    EXPECT_EQ(from_file->width, 2u);
    EXPECT_EQ(log.find("Failed"), std::string::npos) << log;
    graphics_texture_destroy(vk, from_file);
    // Destroying null must do nothing, with or without a context, so cleanup code can pass on
    // whatever a failed create returned.
    graphics_texture_destroy(vk, nullptr);
    graphics_texture_destroy(nullptr, nullptr);
    EXPECT_EQ(_live_allocations(vk), live) << "every texture's memory went back";
}

TEST_F(GraphicsFixture, FontsLoadFromAssetsAndMissingOnesAreHandled) {
    const std::string dir = "/usr/share/fonts/truetype/dejavu/";
    // Looks for one file of the package on behalf of the four read below, because _file would turn
    // a missing one into an empty asset without complaint.
    if (!std::filesystem::exists(dir + "DejaVuSansMono-Bold.ttf")) {
        GTEST_SKIP() << "the fonts-dejavu-core package is missing";
    }
    asset_write("base/fonts/ui.ttf", _file(dir + "DejaVuSans.ttf"));
    asset_write("base/fonts/ui-bold.ttf", _file(dir + "DejaVuSans-Bold.ttf"));
    asset_write("base/fonts/monospace.ttf", _file(dir + "DejaVuSansMono.ttf"));
    asset_write("base/fonts/monospace-bold.ttf", _file(dir + "DejaVuSansMono-Bold.ttf"));
    // The tests below name this asset 'base:fonts/broken': the part before the colon is the top
    // folder and the .ttf ending is left out of the key.
    asset_write("base/fonts/broken.ttf", "not a font at all, just some words");
    graphics_start();

    graphics_fonts_t fonts{};
    // The flag is cleared by hand so that the next call alone decides its value.
    // graphics_fonts_set raises it when the settings differ from the current ones, and a later
    // frame does the loading.
    g->font_flag.store(0);
    graphics_fonts_set(g, &fonts);
    EXPECT_EQ(g->font_flag.load(), 0) << "the same (default) settings";
    fonts.sizes[0] = 18.0f;
    graphics_fonts_set(g, &fonts);
    // exchange reads the flag and clears it in one step, which leaves it at 0 for the next
    // comparison.
    EXPECT_EQ(g->font_flag.exchange(0), 1);
    // 18.004 differs from 18.0 by 0.004, under the 0.01 that counts as a change, so the atlas is
    // not rebuilt for rounding noise.
    fonts.sizes[0] = 18.004f;
    graphics_fonts_set(g, &fonts);
    EXPECT_EQ(g->font_flag.load(), 0) << "less than a hundredth of a pixel apart";
    // Neither call has a result to check; the test passes this point if a null on either side is
    // simply ignored.
    graphics_fonts_set(nullptr, &fonts);
    graphics_fonts_set(g, nullptr);

    // All four defaults load.
    g->font_flag.store(1);
    log_capture_begin();
    frames(1);
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("Font"), std::string::npos) << log;
    EXPECT_NE(imgui_layer_font_bold(), nullptr);
    EXPECT_NE(imgui_layer_font_mono(), nullptr);
    EXPECT_NE(imgui_layer_font_mono_bold(), nullptr);
    // The body font, its bold, the monospace font and its bold: one atlas entry each.
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 4);

    // A missing bold font leaves the others loaded; a broken one is warned about.
    snprintf(fonts.keys[1], sizeof(fonts.keys[1]), "base:fonts/nobold");
    // Slot 0 is the body font, 1 its bold and 3 the monospace bold. Slot 2, the monospace font, is
    // left alone and must still load.
    snprintf(fonts.keys[3], sizeof(fonts.keys[3]), "base:fonts/broken");
    graphics_fonts_set(g, &fonts);
    log_capture_begin();
    frames(1);
    log = log_capture_end();
    EXPECT_EQ(imgui_layer_font_bold(), nullptr);
    EXPECT_NE(imgui_layer_font_mono(), nullptr);
    EXPECT_EQ(imgui_layer_font_mono_bold(), nullptr);
    EXPECT_EQ(log.find("nobold"), std::string::npos) << "skipped silently: " << log;
    EXPECT_NE(log.find("Failed to load the monospace bold font 'base:fonts/broken'"), std::string::npos) << log;

    // A missing body font keeps the current fonts and loads none of the others.
    int fonts_before = ImGui::GetIO().Fonts->Fonts.Size;
    snprintf(fonts.keys[0], sizeof(fonts.keys[0]), "base:fonts/missing");
    snprintf(fonts.keys[1], sizeof(fonts.keys[1]), "%s", "");
    graphics_fonts_set(g, &fonts);
    log_capture_begin();
    frames(1);
    log = log_capture_end();
    EXPECT_NE(log.find("Font asset 'base:fonts/missing' not found; keeping the default font"), std::string::npos)
        << log;
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, fonts_before);
    EXPECT_EQ(imgui_layer_font_bold(), nullptr);

    // A bold font loaded before the body font goes with the atlas the body load clears.
    std::string bold = _file(dir + "DejaVuSans-Bold.ttf");
    std::string body = _file(dir + "DejaVuSans.ttf");
    ASSERT_TRUE(imgui_layer_font_load_bold(bold.data(), bold.size(), 14.0f));
    EXPECT_NE(imgui_layer_font_bold(), nullptr);
    ASSERT_TRUE(imgui_layer_font_load(body.data(), body.size(), 14.0f));
    EXPECT_EQ(imgui_layer_font_bold(), nullptr);
    EXPECT_EQ(ImGui::GetIO().Fonts->Fonts.Size, 1);
    // Bad input is refused with false: a null pointer despite a size, a size of zero despite a
    // pointer, and 13 bytes that are no font.
    EXPECT_FALSE(imgui_layer_font_load(nullptr, 10, 14.0f));
    EXPECT_FALSE(imgui_layer_font_load(body.data(), 0, 14.0f));
    EXPECT_FALSE(imgui_layer_font_load_mono("garbage bytes", 13, 14.0f));
    // Draws once with the atlas the direct loads left behind, to show that it is still usable
    // after the refused ones.
    frames(1);
}

TEST_F(GraphicsFixture, SettingChangesApplyAtTheNextFrame) {
    graphics_start();
    frames(1);
    // Vsync is chosen when the swapchain is built.
    config_bool_set("graphics.vsync", true);
    // The flush sits between the change and the frame so that listeners have been told of the new
    // value before the frame acts on it.
    events_flush();
    log_capture_begin();
    frames(1);
    std::string log = log_capture_end();
    // The size in the message is the one the window already had, so the line proves a rebuild
    // caused by the setting and not by a resize.
    EXPECT_NE(log.find("Swapchain resized (640x360)"), std::string::npos) << log;

    // A new resolution resizes the window; its pixel-size event rebuilds the swapchain.
    config_string_set("graphics.resolution", "500x280");
    events_flush();
    // The window system answers a resize in its own time. Frames are drawn until the new width
    // arrives, with 40 tries and 5 ms of sleep after each, so at least 200 ms pass before the loop
    // gives up.
    for (int i = 0; i < 40 && g->vk->width != 500; ++i) {
        ASSERT_TRUE(graphics_frame(g));
        thread_sleep_ms(5);
    }
    EXPECT_EQ(g->vk->width, 500u);
    EXPECT_EQ(g->vk->height, 280u);
    EXPECT_EQ(g->window->pixel_width, 500);

    config_string_set("graphics.resolution", "huge");
    events_flush();
    log_capture_begin();
    frames(1);
    log = log_capture_end();
    EXPECT_NE(log.find("Ignoring invalid graphics.resolution 'huge'"), std::string::npos) << log;
    // The invalid value changes nothing: the swapchain keeps the width of the last valid
    // resolution.
    EXPECT_EQ(g->vk->width, 500u);

    // The keys are registered with their settings-screen metadata.
    struct Seen {
        int graphics = 0;
        bool lod_distance_ok = false;
    } seen;
    // The callback captures nothing, so it can be passed as a plain function pointer; its results
    // travel through the user pointer to seen.
    config_iterate(
        [](const config_entry_view_t *v, void *user) {
            auto *s = static_cast<Seen *>(user);
            // 9 is the length of "graphics." with its dot, so a key that merely starts with
            // "graphics" is not counted.
            if (strncmp(v->key, "graphics.", 9) == 0) {
                ++s->graphics;
                EXPECT_STREQ(v->group, "base:ui.settings.groups.graphics") << v->key;
            }
            if (strcmp(v->key, "graphics.lod_distance") == 0) {
                // Starts as false and is set only when the key turns up, so an unregistered key
                // fails the check just as wrong limits do.
                s->lod_distance_ok = v->hidden == 1 && v->min == 0 && v->max == 64 && v->step == 1 &&
                                     strcmp(v->subgroup, "base:config.categories.rendering") == 0;
            }
        },
        &seen);
    // An exact count: registering or removing a key under "graphics." means changing this number
    // too.
    EXPECT_EQ(seen.graphics, 37);
    EXPECT_TRUE(seen.lod_distance_ok);
}

namespace {

// The plan and the tally of one fault run. remaining counts down as seen counts up, so their sum
// stays at the number of faults asked for.
struct _faults_t {
    uint32_t step;
    int remaining;
    int seen = 0;
};

// Returning true makes the step fail. The first matching calls use up remaining and later ones
// pass: with 13, thirteen fence waits fail and the fourteenth is real.
bool _fault(uint32_t step, void *user) {
    auto *f = static_cast<_faults_t *>(user);
    if (step != f->step || f->remaining == 0) {
        return false;
    }
    --f->remaining;
    ++f->seen;
    return true;
}

// Ignores f->step and fails both kinds of submit from one shared count. With a count of 2, the
// frame's submit takes the first fault and the recovery submit after it the second.
bool _submit_and_recovery_fail(uint32_t step, void *user) {
    auto *f = static_cast<_faults_t *>(user);
    if (f->remaining == 0 || (step != VK_TEST_STEP_SUBMIT && step != VK_TEST_STEP_RECOVERY_SUBMIT)) {
        return false;
    }
    --f->remaining;
    ++f->seen;
    return true;
}

} // namespace

// A failed submit must not leave the next frame waiting for a fence that nothing signals, and a wait that
// times out drops the frame instead of hanging.
TEST_F(GraphicsFixture, FailedSubmitsAndWaitTimeoutsNeverHang) {
    graphics_start();
    uint64_t validation = vk_validation_message_count();
    frames(2);

    struct Case {
        const char *what;
        vk_test_fault_fn fn;
        uint32_t step;
        int count;
        const char *message;
    };
    // The numbers in the messages are Vulkan's: -2 is VK_ERROR_OUT_OF_DEVICE_MEMORY and 2 is
    // VK_TIMEOUT. The second case passes step 0 because its callback does not read it.
    const Case cases[] = {
        {"failed submit", _fault, VK_TEST_STEP_SUBMIT, 1, "Failed to submit the frame (VkResult -2)"},
        {"failed submit and failed recovery", _submit_and_recovery_fail, 0, 2, "Failed to submit the frame"},
        {"fence wait time-out", _fault, VK_TEST_STEP_FENCE_WAIT, 1,
         "Timed out waiting for the previous use of a frame (VkResult 2; device "},
    };
    for (const Case &c : cases) {
        _faults_t faults{c.step, c.count};
        vk_test_fault_set(c.fn, &faults);
        log_capture_begin();
        uint64_t start = time_monotonic_ms_get();
        // The faults are used up within these six frames, and the frames after them show whether
        // the fence is usable again.
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(graphics_frame(g)) << c.what;
        }
        uint64_t elapsed = time_monotonic_ms_get() - start;
        std::string log = log_capture_end();
        vk_test_fault_set(nullptr, nullptr);
        EXPECT_EQ(faults.seen, c.count) << c.what;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.what << "\n" << log;
        // The constant is in nanoseconds, so dividing by 1000000 gives milliseconds. An injected
        // time-out returns at once, so only a real wait on a dead fence could take this long.
        EXPECT_LT(elapsed, VK_WAIT_TIMEOUT_NS / 1000000) << c.what << ": no wait ran into its time-out";
        EXPECT_EQ(g->vk->device_lost, 0) << c.what;
        // The frames after the fault draw and capture as before.
        std::string path = shot_request(false);
        frames(1);
        shot_t shot;
        EXPECT_TRUE(shot_read(path, &shot)) << c.what;
    }
    EXPECT_EQ(vk_validation_message_count(), validation);
}

// An upload that outlasts many time-outs is waited for to its end: its callers free what it reads as soon as it
// returns, so giving up on a late one would free objects the device still uses. The log says it still runs.
TEST_F(GraphicsFixture, ALateUploadIsWaitedForPastItsTimeOuts) {
    graphics_start();
    vk_context_t *vk = g->vk;
    const uint64_t validation = vk_validation_message_count();
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 4096;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    gpu_allocation_t *allocation = nullptr;
    ASSERT_EQ(gpu_buffer_create(vk->allocator, &bi, GPU_MEMORY_READBACK, 0, nullptr, &buffer, &allocation), VK_SUCCESS);
    void *mapped = gpu_allocation_mapped(allocation);
    ASSERT_NE(mapped, nullptr);
    // Cleared first, so a 0x5A found later can only come from the device's fill.
    memset(mapped, 0, 4096);

    // Thirteen time-outs in a row: more than a minute of real ones, after which the upload used to count as failed.
    _faults_t faults{VK_TEST_STEP_FENCE_WAIT, 13};
    VkCommandBuffer cb = vk_upload_begin(vk);
    ASSERT_NE(cb, VK_NULL_HANDLE);
    vkCmdFillBuffer(cb, buffer, 0, 4096, 0x5A5A5A5Au);
    // Set after vk_upload_begin, so the thirteen faults are left for the wait inside
    // vk_upload_end.
    vk_test_fault_set(_fault, &faults);
    log_capture_begin();
    const bool ok = vk_upload_end(vk, cb);
    const std::string log = log_capture_end();
    // The hook holds a pointer to faults, a local of this test, so it is removed as soon as the
    // upload has returned.
    vk_test_fault_set(nullptr, nullptr);
    EXPECT_TRUE(ok) << log;
    EXPECT_EQ(faults.seen, 13);
    EXPECT_EQ(vk->device_lost, 0);
    EXPECT_NE(log.find("An upload has run for 60 s; waiting for it to end"), std::string::npos) << log;
    EXPECT_EQ(log.find("Timed out waiting for an upload"), std::string::npos) << log;
    // Host memory need not be coherent, so the CPU's view is invalidated before it reads what the
    // device wrote.
    gpu_allocation_invalidate(vk->allocator, allocation, 0, VK_WHOLE_SIZE);
    // The last byte of the 4096 is read because a fill that was cut short would leave it at 0.
    EXPECT_EQ(static_cast<const uint8_t *>(mapped)[4095], 0x5A) << "the upload ran to its end";
    gpu_buffer_destroy(vk->allocator, buffer, allocation);
    frames(2);
    EXPECT_EQ(vk_validation_message_count(), validation);
}

TEST_F(GraphicsFixture, MemoryAllocatorPacksBlocksAndReportsBudgets) {
    graphics_start();
    vk_context_t *vk = g->vk;
    ASSERT_NE(vk->staging_pool, nullptr) << "the 128 MiB staging pool";
    uint32_t live = _live_allocations(vk);
    uint32_t objects = _memory_objects(vk);

    // Many small buffers share blocks, never overlap and honour their alignment.
    struct Buffer {
        VkBuffer buffer;
        gpu_allocation_t *allocation;
        gpu_allocation_info_t info;
        VkDeviceSize size;
    };
    std::vector<Buffer> buffers;
    for (int i = 0; i < 120; ++i) {
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        // Spreads the sizes over 256 to 50255 bytes in no order: 256 for i = 0, 8175 for i = 1.
        // Uneven sizes make the allocator pad for alignment instead of meeting it by chance.
        bi.size = 256 + static_cast<VkDeviceSize>((i * 7919) % 50000);
        bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT;
        bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        Buffer b{};
        b.size = bi.size;
        ASSERT_EQ(gpu_buffer_create(vk->allocator, &bi, GPU_MEMORY_DEVICE_UPLOAD, 0, nullptr, &b.buffer, &b.allocation),
                  VK_SUCCESS);
        gpu_allocation_info_get(b.allocation, &b.info);
        ASSERT_NE(b.info.mapped, nullptr) << "host-visible memory is mapped";
        // Each buffer is filled with its own index. There are 120 of them, so the byte values are
        // distinct, and a write into a neighbour shows up when the contents are checked after the
        // last fill.
        memset(b.info.mapped, i & 0xFF, b.size);
        buffers.push_back(b);
    }
    EXPECT_LE(_memory_objects(vk), objects + 2) << "small buffers share blocks";
    VkPhysicalDeviceProperties props;
    vkGetPhysicalDeviceProperties(vk->gpu, &props);
    for (size_t i = 0; i < buffers.size(); ++i) {
        const Buffer &a = buffers[i];
        EXPECT_EQ(a.info.offset % props.limits.minUniformBufferOffsetAlignment, 0u);
        for (size_t j = i + 1; j < buffers.size(); ++j) {
            const Buffer &b = buffers[j];
            // Offsets count from the start of a memory object, so they say nothing about buffers
            // that lie in different ones.
            if (a.info.memory != b.info.memory) {
                continue;
            }
            // The ranges exclude their end: a buffer at 0 of 256 bytes and one at 256 only touch,
            // which counts as apart.
            bool apart = a.info.offset + a.size <= b.info.offset || b.info.offset + b.size <= a.info.offset;
            ASSERT_TRUE(apart) << i << " and " << j << " overlap";
        }
        const auto *bytes = static_cast<const uint8_t *>(a.info.mapped);
        ASSERT_TRUE(std::all_of(bytes, bytes + a.size, [&](uint8_t v) { return v == (i & 0xFF); })) << i;
    }
    // Freed space is used again before a new block is taken.
    for (size_t i = 0; i < buffers.size(); i += 2) {
        gpu_buffer_destroy(vk->allocator, buffers[i].buffer, buffers[i].allocation);
    }
    // Counted after the frees, since freeing may itself give a block back.
    uint32_t after_free = _memory_objects(vk);
    for (size_t i = 0; i < buffers.size(); i += 2) {
        VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
        bi.size = buffers[i].size;
        bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
        // The new handles take the old ones' slots, so the cleanup loop at the end destroys them.
        // info still describes the freed allocation and must not be read from here on.
        ASSERT_EQ(gpu_buffer_create(vk->allocator, &bi, GPU_MEMORY_DEVICE_UPLOAD, 0, nullptr, &buffers[i].buffer,
                                    &buffers[i].allocation),
                  VK_SUCCESS);
    }
    EXPECT_EQ(_memory_objects(vk), after_free);

    // A buffer larger than half a block gets memory of its own, given back when it goes.
    VkBufferCreateInfo big{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    big.size = 200ull << 20;
    big.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    VkBuffer big_buffer;
    gpu_allocation_t *big_memory;
    uint32_t before_big = _memory_objects(vk);
    ASSERT_EQ(gpu_buffer_create(vk->allocator, &big, GPU_MEMORY_DEVICE, 0, nullptr, &big_buffer, &big_memory),
              VK_SUCCESS);
    EXPECT_EQ(_memory_objects(vk), before_big + 1);
    gpu_heap_budget_t heaps[VK_MAX_MEMORY_HEAPS];
    uint32_t heap_count = gpu_budget_get(vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
    ASSERT_GE(heap_count, 1u);
    VkDeviceSize handed_out = 0, held = 0;
    for (uint32_t h = 0; h < heap_count; ++h) {
        handed_out += heaps[h].allocation_bytes;
        held += heaps[h].block_bytes;
        EXPECT_GT(heaps[h].budget, 0u);
        EXPECT_LE(heaps[h].allocation_bytes, heaps[h].block_bytes);
    }
    EXPECT_GE(handed_out, big.size);
    // The staging pool's block counts as held even when no staging buffer is using it, so it adds
    // to the big buffer's own memory.
    EXPECT_GE(held, big.size + VK_STAGING_BLOCK_SIZE);
    gpu_buffer_destroy(vk->allocator, big_buffer, big_memory);
    EXPECT_EQ(_memory_objects(vk), before_big);

    // Staging buffers come from the pool's block.
    VkBufferCreateInfo staging{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    staging.size = 1 << 20;
    staging.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    VkBuffer s;
    gpu_allocation_t *sm;
    uint32_t before_staging = _memory_objects(vk);
    ASSERT_EQ(gpu_buffer_create(vk->allocator, &staging, GPU_MEMORY_UPLOAD, 0, vk->staging_pool, &s, &sm), VK_SUCCESS);
    EXPECT_EQ(_memory_objects(vk), before_staging);
    gpu_allocation_info_t si;
    gpu_allocation_info_get(sm, &si);
    EXPECT_NE(si.mapped, nullptr);
    gpu_buffer_destroy(vk->allocator, s, sm);

    for (size_t i = 0; i < buffers.size(); ++i) {
        gpu_buffer_destroy(vk->allocator, buffers[i].buffer, buffers[i].allocation);
    }
    EXPECT_EQ(_live_allocations(vk), live);

    // An allocator destroyed with allocations alive says so and frees their memory.
    gpu_allocator_desc_t desc{vk->instance, vk->gpu, vk->device, vk->memory_budget};
    gpu_allocator_t *own = gpu_allocator_create(&desc);
    ASSERT_NE(own, nullptr);
    VkBufferCreateInfo small{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    small.size = 4096;
    small.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer kept;
    gpu_allocation_t *kept_memory;
    ASSERT_EQ(gpu_buffer_create(own, &small, GPU_MEMORY_READBACK, 0, nullptr, &kept, &kept_memory), VK_SUCCESS);
    // Destroys the buffer object but not its allocation, which leaves exactly one alive for the
    // message below.
    vkDestroyBuffer(vk->device, kept, nullptr);
    log_capture_begin();
    gpu_allocator_destroy(own);
    EXPECT_NE(log_capture_end().find("1 GPU allocations still alive"), std::string::npos);
}

// Freeing keeps one empty block against churn; a trim gives it back, and never a block that is in use.
TEST_F(GraphicsFixture, MemoryAllocatorTrimFreesTheEmptyBlocksItKept) {
    graphics_start();
    vk_context_t *vk = g->vk;
    gpu_allocator_desc_t desc{vk->instance, vk->gpu, vk->device, vk->memory_budget};
    gpu_allocator_t *own = gpu_allocator_create(&desc);
    ASSERT_NE(own, nullptr);
    // Adds up the bytes of the blocks this allocator holds, whether or not anything is placed in
    // them. That is how a kept empty block can be seen.
    auto held = [own] {
        gpu_heap_budget_t heaps[VK_MAX_MEMORY_HEAPS];
        const uint32_t count = gpu_budget_get(own, heaps, VK_MAX_MEMORY_HEAPS);
        VkDeviceSize bytes = 0;
        for (uint32_t h = 0; h < count; ++h) {
            bytes += heaps[h].block_bytes;
        }
        return bytes;
    };
    VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    info.size = 65536;
    info.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    VkBuffer buffer;
    gpu_allocation_t *memory;
    ASSERT_EQ(gpu_buffer_create(own, &info, GPU_MEMORY_DEVICE, 0, nullptr, &buffer, &memory), VK_SUCCESS);
    // The block size is measured and not assumed; the later checks need only that the same amount
    // is held, freed and taken again.
    const VkDeviceSize block = held();
    ASSERT_GT(block, 0u);
    EXPECT_EQ(gpu_allocator_trim(own), 0u) << "a block in use stays";
    EXPECT_EQ(held(), block);
    gpu_buffer_destroy(own, buffer, memory);
    EXPECT_EQ(held(), block) << "the empty block is kept";
    EXPECT_EQ(gpu_allocator_trim(own), block);
    EXPECT_EQ(held(), 0u);
    // The allocator still serves after a trim.
    ASSERT_EQ(gpu_buffer_create(own, &info, GPU_MEMORY_DEVICE, 0, nullptr, &buffer, &memory), VK_SUCCESS);
    EXPECT_EQ(held(), block);
    gpu_buffer_destroy(own, buffer, memory);
    EXPECT_EQ(gpu_allocator_trim(nullptr), 0u);
    gpu_allocator_destroy(own);
}

// The validation layer really watches: a buffer without any usage is reported and counted.
TEST_F(GraphicsFixture, ValidationMessagesAreCountedAndLogged) {
    graphics_start();
    uint64_t before = vk_validation_message_count();
    VkBufferCreateInfo bi{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = 64;
    bi.usage = 0;
    VkBuffer buffer = VK_NULL_HANDLE;
    log_capture_begin();
    VkResult r = vkCreateBuffer(g->vk->device, &bi, nullptr, &buffer);
    std::string log = log_capture_end();
    // Vulkan may create the buffer in spite of the message, so it is destroyed only if the call
    // succeeded.
    if (r == VK_SUCCESS) {
        vkDestroyBuffer(g->vk->device, buffer, nullptr);
    }
    // Greater and not one more, because a single bad call can draw several messages.
    EXPECT_GT(vk_validation_message_count(), before);
    EXPECT_NE(log.find("Vulkan validation: "), std::string::npos) << log;
}

// A first start sizes the window from the display (Xvfb's 1280 × 720 desktop, windowed: 90 %).
TEST_F(GraphicsFixture, FirstStartTakesTheResolutionFromTheDisplay) {
    engine_start("", {"--graphics.fullscreen=false"}, true);
    log_capture_begin();
    g = graphics_init();
    std::string log = log_capture_end();
    ASSERT_NE(g, nullptr) << log;
    EXPECT_NE(log.find("First start: display 0 is 1280x720 (usable bounds"), std::string::npos) << log;
    // 1280 x 0.9 = 1152 wide and 720 x 0.9 = 648 high; the swapchain must then agree with the
    // window.
    EXPECT_EQ(g->window->pixel_width, 1152);
    EXPECT_EQ(g->window->pixel_height, 648);
    EXPECT_EQ(g->vk->width, 1152u);
    frames(1);
}
