// Pure choices of the window and the Vulkan context: resolution texts, GPU selection, present modes,
// swapchain extents and formats, timestamp masks.
#include "client/vulkan.h"
#include "client/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Digits, a lower-case x and digits again must fill the whole text, each number between 1 and
// 2147483647. The length limit counts characters, not value: one more leading zero turns an
// accepted 1280 into a rejected one.
TEST(WindowResolution, ParsesOnlyWholeWidthByHeight) {
    // In rows with ok false, width and height are placeholders that the loop does not compare.
    struct Case {
        const char *text;
        bool ok;
        int32_t width, height;
    };
    const Case cases[] = {
        {"1920x1080", true, 1920, 1080},
        {"1x1", true, 1, 1},
        {"2147483647x2147483647", true, 2147483647, 2147483647},
        {"000000000001280x720", true, 1280, 720}, // 15 characters of width
        {"0000000000001280x720", false, 0, 0},    // 16
        {"1234567890123456x720", false, 0, 0},
        {"x1080", false, 0, 0},
        {"1920x", false, 0, 0},
        {"1920X1080", false, 0, 0},
        {"0x720", false, 0, 0},
        {"1920x0", false, 0, 0},
        {"-5x720", false, 0, 0},
        {"+5x720", false, 0, 0},
        {" 5x720", false, 0, 0},
        {"1920x1080x1", false, 0, 0},
        {"2147483648x720", false, 0, 0},
        {"1920x2147483648", false, 0, 0},
        {"", false, 0, 0},
        {"1920 x 1080", false, 0, 0},
    };
    for (const Case &c : cases) {
        // No accepted size can be -1, so a write during a rejected parse shows. For "1920x0",
        // storing the width before checking the height would leave 1920 in w.
        int32_t w = -1, h = -1;
        EXPECT_EQ(window_resolution_parse(c.text, &w, &h), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(w, c.width) << c.text;
            EXPECT_EQ(h, c.height) << c.text;
        } else {
            EXPECT_EQ(w, -1) << c.text << ": outputs untouched";
        }
    }
    // With the output pointers null as well, the call has to return before it writes a result.
    EXPECT_FALSE(window_resolution_parse(nullptr, nullptr, nullptr));
}

namespace {

// Value initialisation clears the other fields, so entries built here differ only in their type.
vk_gpu_info_t _gpu(uint32_t type) {
    vk_gpu_info_t g{};
    g.type = type;
    return g;
}

} // namespace

TEST(VulkanChoice, GpuScoringPrefersDiscreteThenFirst) {
    const uint32_t D = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, I = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU,
                   C = VK_PHYSICAL_DEVICE_TYPE_CPU, V = VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU;
    struct Case {
        // types and suitable run in parallel, one flag per GPU. The count passed below comes from
        // types, so a shorter suitable would be read past its end.
        std::vector<uint32_t> types;
        std::vector<uint8_t> suitable;
        // An index into types, or UINT32_MAX when no GPU can be chosen.
        uint32_t chosen;
    };
    const Case cases[] = {
        {{D, D}, {1, 1}, 0},                               // two discrete: the first enumerated
        {{I, D}, {1, 1}, 1},                               // discrete beats integrated in either order
        {{D, I}, {1, 1}, 0},          {{C, I}, {1, 1}, 1}, // integrated beats cpu
        {{C, V}, {1, 1}, 0},                               // equal scores: the first
        {{D, I}, {0, 1}, 1},                               // an unsuitable discrete is never chosen
        {{D, I}, {0, 0}, UINT32_MAX},                      // nothing suitable
        {{}, {}, UINT32_MAX},
    };
    for (const Case &c : cases) {
        std::vector<vk_gpu_info_t> gpus;
        for (uint32_t t : c.types) {
            gpus.push_back(_gpu(t));
        }
        // For the empty row data() may be null, so a count of 0 must keep both arrays from being
        // read.
        EXPECT_EQ(vk_gpu_choose(gpus.data(), c.suitable.data(), static_cast<uint32_t>(gpus.size())), c.chosen);
    }
    // The order rests on these gaps: 1000 beats 100, which beats 10. The virtual type's score is
    // not checked directly; the {C, V} row only shows that it does not exceed the CPU's 10.
    EXPECT_EQ(vk_gpu_score(D), 1000);
    EXPECT_EQ(vk_gpu_score(I), 100);
    EXPECT_EQ(vk_gpu_score(C), 10);
    EXPECT_EQ(vk_gpu_score(VK_PHYSICAL_DEVICE_TYPE_OTHER), 10);
    EXPECT_STREQ(vk_gpu_type_name(I), "integrated");
    EXPECT_STREQ(vk_gpu_type_name(D), "discrete");
    EXPECT_STREQ(vk_gpu_type_name(V), "virtual");
    EXPECT_STREQ(vk_gpu_type_name(C), "cpu");
    // 0 is the enum's own OTHER value, while 77 is outside the values Vulkan defines; both must
    // give a printable name.
    EXPECT_STREQ(vk_gpu_type_name(0), "other");
    EXPECT_STREQ(vk_gpu_type_name(77), "other");
}

TEST(VulkanChoice, SuitabilityNeedsEveryRequirement) {
    // The initialisers are positional, so reordering the fields of vk_gpu_caps_t would change what
    // each row below lacks. Each of those rows takes exactly one requirement away from this set,
    // so a failure points at a single check.
    const vk_gpu_caps_t full{VK_API_VERSION_1_3, 1, 1, 1, 1};
    EXPECT_TRUE(vk_gpu_suitable(&full));
    struct Case {
        const char *what;
        vk_gpu_caps_t caps;
    };
    const Case lacking[] = {
        {"Vulkan 1.2", {VK_API_VERSION_1_2, 1, 1, 1, 1}},
        {"synchronization2", {VK_API_VERSION_1_3, 0, 1, 1, 1}},
        {"dynamic rendering", {VK_API_VERSION_1_3, 1, 0, 1, 1}},
        {"VK_KHR_swapchain", {VK_API_VERSION_1_3, 1, 1, 0, 1}},
        {"a present-capable graphics family", {VK_API_VERSION_1_3, 1, 1, 1, 0}},
    };
    for (const Case &c : lacking) {
        EXPECT_FALSE(vk_gpu_suitable(&c.caps)) << c.what;
    }
    EXPECT_FALSE(vk_gpu_suitable(nullptr));
}

TEST(VulkanChoice, PresentModes) {
    // With vsync the answer is FIFO even when it is listed last. Without it the preference is
    // immediate, then mailbox, then FIFO, whatever the list order; relaxed FIFO is passed over. An
    // empty list still gives FIFO, the mode Vulkan requires surfaces to support.
    const VkPresentModeKHR F = VK_PRESENT_MODE_FIFO_KHR, M = VK_PRESENT_MODE_MAILBOX_KHR,
                           I = VK_PRESENT_MODE_IMMEDIATE_KHR, R = VK_PRESENT_MODE_FIFO_RELAXED_KHR;
    struct Case {
        bool vsync;
        std::vector<VkPresentModeKHR> modes;
        VkPresentModeKHR chosen;
    };
    const Case cases[] = {
        {true, {I, M, F}, F}, {false, {F, M, I}, I}, {false, {M, F}, M},
        {false, {R, F}, F},   {false, {}, F},        {true, {}, F},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(vk_present_mode_choose(c.vsync, c.modes.data(), static_cast<uint32_t>(c.modes.size())), c.chosen);
    }
}

TEST(VulkanChoice, SwapchainExtentFollowsTheSurface) {
    // The limits are shared by the rows of the table; only currentExtent changes between them. A
    // current extent of 0xFFFFFFFF on both axes is Vulkan's sign that the swapchain decides the
    // size, and only then does the request count: 10x9000 has its width raised to 64 and its
    // height cut to 2048.
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageExtent = {64, 64};
    caps.maxImageExtent = {4096, 2048};
    struct Case {
        VkExtent2D current;
        uint32_t w, h;
        bool ok;
        VkExtent2D out;
    };
    const Case cases[] = {
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, 800, 600, true, {800, 600}}, // the surface takes the request
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, 10, 9000, true, {64, 2048}}, // clamped per axis
        {{0xFFFFFFFFu, 0xFFFFFFFFu}, 0, 0, true, {64, 64}},       // a minimum above zero wins
        {{1280, 720}, 800, 600, true, {1280, 720}},               // the surface's own size
        {{1280, 720}, 0, 0, true, {1280, 720}},
        {{0, 0}, 800, 600, false, {}}, // a minimised window
    };
    for (const Case &c : cases) {
        caps.currentExtent = c.current;
        // 7 lies below the minimum of 64, so no successful row can produce it and an untouched
        // output is recognisable.
        VkExtent2D out{7, 7};
        EXPECT_EQ(vk_swapchain_extent_choose(&caps, c.w, c.h, &out), c.ok) << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_EQ(out.width, c.out.width);
            EXPECT_EQ(out.height, c.out.height);
        } else {
            EXPECT_EQ(out.width, 7u) << "unchanged on failure";
        }
    }
    // A surface that allows no extent of zero can still have a zero request clamped to nothing.
    caps.minImageExtent = {0, 0};
    // The undefined current extent makes the request count again, and with a minimum of 0 the
    // request 0x0 stays 0x0. Vulkan does not allow a swapchain of zero size, so the choice has to
    // fail here too.
    caps.currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
    VkExtent2D out{};
    EXPECT_FALSE(vk_swapchain_extent_choose(&caps, 0, 0, &out));
}

TEST(VulkanChoice, SurfaceFormatPrefersUnormSrgbSpace) {
    // Between two 8-bit UNORM formats in S, the surface's order decides. A 10-bit format in S does
    // not displace a leading B8G8R8A8_UNORM in E, yet is taken when it is the only entry. Only the
    // format is compared, not the colour space returned with it.
    const VkColorSpaceKHR S = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR, E = VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT;
    struct Case {
        std::vector<VkSurfaceFormatKHR> formats;
        VkFormat chosen;
    };
    const Case cases[] = {
        {{{VK_FORMAT_B8G8R8A8_SRGB, S}, {VK_FORMAT_B8G8R8A8_UNORM, S}}, VK_FORMAT_B8G8R8A8_UNORM},
        {{{VK_FORMAT_R8G8B8A8_UNORM, S}, {VK_FORMAT_B8G8R8A8_UNORM, S}}, VK_FORMAT_R8G8B8A8_UNORM},
        {{{VK_FORMAT_B8G8R8A8_UNORM, E}, {VK_FORMAT_A2B10G10R10_UNORM_PACK32, S}}, VK_FORMAT_B8G8R8A8_UNORM},
        {{{VK_FORMAT_A2B10G10R10_UNORM_PACK32, S}}, VK_FORMAT_A2B10G10R10_UNORM_PACK32},
        {{}, VK_FORMAT_B8G8R8A8_UNORM},
    };
    for (const Case &c : cases) {
        VkSurfaceFormatKHR f = vk_surface_format_choose(c.formats.data(), static_cast<uint32_t>(c.formats.size()));
        EXPECT_EQ(f.format, c.chosen);
    }
}

TEST(VulkanChoice, TimestampMask) {
    // The full width needs its own path, because shifting a 64-bit value by 64 is undefined in
    // C++. Narrower counters follow the shift: 36 valid bits give 68719476735.
    EXPECT_EQ(vk_timestamp_mask(64, 1.0f), ~0ull);
    EXPECT_EQ(vk_timestamp_mask(36, 1.0f), (1ull << 36) - 1);
    EXPECT_EQ(vk_timestamp_mask(0, 1.0f), 0ull);
    EXPECT_EQ(vk_timestamp_mask(64, 0.0f), 0ull) << "a period of 0 means no timestamps";
    EXPECT_EQ(vk_timestamp_mask(64, -1.0f), 0ull);
    EXPECT_FALSE(vk_gpu_zones_get(nullptr, nullptr));
    // Starting at 5 shows that the call itself writes the 0, so a caller looping up to count does
    // not touch the null array.
    uint32_t count = 5;
    EXPECT_EQ(vk_gpus_get(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
}
