// UI textures (the load budget, missing keys, registered textures, the bounds on what the images hold) and the item
// slot's caption.
#include "ui_fixture.h"

#include "client/texture.h"
#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_texture.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<graphics_texture_t *> s_made;
int s_destroyed = 0;

graphics_texture_t *_create(const void *, size_t) {
    graphics_texture_t *t = new graphics_texture_t{};
    t->descriptor = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x1000} + s_made.size());
    s_made.push_back(t);
    return t;
}

void _destroy(graphics_texture_t *t) {
    ++s_destroyed;
    delete t;
}

class UiTextureTest : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        s_made.clear();
        s_destroyed = 0;
        start();
        for (int i = 0; i < 10; ++i) {
            asset_write("base/textures/icons/i" + std::to_string(i) + ".png", "png");
        }
        assets_reload();
        events_flush();
        ui_texture_backend_t backend{_create, _destroy, &UiHeadlessFixture::now, nullptr};
        ui_texture_backend_set(&backend);
        g_ui.assets_loaded = 1;
    }
    void TearDown() override {
        ui_textures_drop();
        g_ui.assets_loaded = 0;
        UiHeadlessFixture::TearDown();
    }
    static const char *key(int i) { return intern_get(("base:textures/icons/i" + std::to_string(i)).c_str()); }
};

} // namespace

TEST_F(UiTextureTest, AtMostFourLoadsPerWindow) {
    int loaded = 0;
    for (int i = 0; i < 10; ++i) {
        bool missing = true;
        if (ui_texture_get(key(i), &missing)) {
            ++loaded;
        }
        EXPECT_FALSE(missing) << i; // not yet, rather than never
    }
    EXPECT_EQ(loaded, 4);
    advance(3);
    EXPECT_EQ(ui_texture_get(key(9), nullptr), nullptr); // still the same window
    advance(1);
    loaded = 0;
    for (int i = 0; i < 10; ++i) {
        loaded += ui_texture_get(key(i), nullptr) ? 1 : 0;
    }
    EXPECT_EQ(loaded, 8); // the four from before answer from the cache without counting
    EXPECT_EQ(s_made.size(), 8u);
}

TEST_F(UiTextureTest, AMissingKeyStaysMissingUntilTheNextDrop) {
    const char *none = intern_get("base:textures/icons/none");
    bool missing = false;
    EXPECT_EQ(ui_texture_get(none, &missing), nullptr);
    EXPECT_TRUE(missing);
    advance(10);
    EXPECT_EQ(ui_texture_get(none, &missing), nullptr);
    EXPECT_TRUE(missing);
    // Once the asset exists, a drop lets it load.
    asset_write("base/textures/icons/none.png", "png");
    assets_reload();
    events_flush();
    EXPECT_EQ(ui_texture_get(none, &missing), nullptr);
    ui_textures_drop();
    EXPECT_NE(ui_texture_get(none, &missing), nullptr);
    // Null, empty, and anything before the first asset load: null without missing.
    EXPECT_EQ(ui_texture_get(nullptr, &missing), nullptr);
    EXPECT_FALSE(missing);
    EXPECT_EQ(ui_texture_get("", &missing), nullptr);
    EXPECT_FALSE(missing);
    g_ui.assets_loaded = 0;
    EXPECT_EQ(ui_texture_get(key(0), &missing), nullptr);
    EXPECT_FALSE(missing);
}

TEST_F(UiTextureTest, RegisteredTexturesBelongToTheirOwner) {
    graphics_texture_t own{};
    own.descriptor = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x77});
    const char *icon = intern_get("server:icon/1");
    ui_texture_register(icon, &own);
    EXPECT_EQ(ui_texture_get(icon, nullptr), reinterpret_cast<void *>(uintptr_t{0x77}));
    ui_texture_get(key(0), nullptr); // one the cache loads itself
    ui_textures_drop();
    EXPECT_EQ(s_destroyed, 1); // only its own

    g_ui.assets_loaded = 1;
    ui_texture_register(icon, nullptr);
    bool missing = false;
    EXPECT_EQ(ui_texture_get(icon, &missing), nullptr);
    EXPECT_TRUE(missing);
    ui_texture_register(nullptr, &own); // ignored
    ui_texture_register("", &own);
}

TEST_F(UiTextureTest, CaptionsShortenAtCharacterBoundaries) {
    ImGui::NewFrame();
    float size = ImGui::GetFontSize() * 0.72f;
    struct _case {
        const char *text;
        bool shortened;
    };
    const _case cases[] = {
        {"Ok", false},
        {"Granite Brick Stairs", true},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", true},
    };
    for (const _case &c : cases) {
        char caption[64];
        snprintf(caption, sizeof(caption), "%s", c.text);
        ui_caption_fit(caption, sizeof(caption), size, 50.0f);
        std::string out = caption;
        bool ends = out.size() >= 3 && out.compare(out.size() - 3, 3, "\xE2\x80\xA6") == 0;
        EXPECT_EQ(ends, c.shortened) << c.text;
        EXPECT_LE(ImGui::GetFont()->CalcTextSizeA(size, FLT_MAX, 0.0f, caption).x, 50.0f) << c.text;
        // Every byte before the ellipsis belongs to a whole character.
        std::string body = c.shortened ? out.substr(0, out.size() - 3) : out;
        EXPECT_EQ(std::string(c.text).compare(0, body.size(), body), 0);
        if (!body.empty() && (static_cast<unsigned char>(c.text[body.size()]) & 0xC0) == 0x80) {
            ADD_FAILURE() << "cut inside a character: " << c.text;
        }
    }
    ImGui::EndFrame();
}

TEST_F(UiTextureTest, BadgeShowsForCountsAboveOneOrUnaffordableItems) {
    struct _case {
        uint32_t count;
        bool unaffordable;
        const char *item;
        bool badge;
    };
    const _case cases[] = {
        {1, false, "base:stone", false},
        {1, true, "base:stone", true},
        {5, false, "", true},
        {0, true, "", false},
    };
    for (const _case &c : cases) {
        ImGui::NewFrame();
        ImGui::Begin("##slot", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ImDrawList *dl = ImGui::GetWindowDrawList();
        int before = dl->VtxBuffer.Size;
        ui_item_slot(nullptr, c.item, c.count, 56.0f, false, 0, c.unaffordable, "", nullptr, 0);
        int drawn = dl->VtxBuffer.Size - before;
        ImGui::End();
        ImGui::EndFrame();
        // Background and border alone take well under a hundred vertices; a badge adds its text and box.
        ImGui::NewFrame();
        ImGui::Begin("##plain", nullptr, ImGuiWindowFlags_NoSavedSettings);
        dl = ImGui::GetWindowDrawList();
        before = dl->VtxBuffer.Size;
        ui_item_slot(nullptr, "", 0, 56.0f, false, 0, c.unaffordable, "", nullptr, 0);
        int plain = dl->VtxBuffer.Size - before;
        ImGui::End();
        ImGui::EndFrame();
        EXPECT_EQ(drawn > plain, c.badge) << c.count << " " << c.unaffordable << " '" << c.item << "'";
    }
}

// ---- the bounds on what the loaded images hold

namespace {

// Textures of the size their PNG header declares; what lives of them is counted.
uint64_t s_live_bytes = 0;
uint64_t s_live_peak = 0;
std::vector<std::string> s_created;
graphics_texture_t s_pattern{};

graphics_texture_t *_sized_create(const void *bytes, size_t length) {
    const auto *b = static_cast<const uint8_t *>(bytes);
    graphics_texture_t *t = new graphics_texture_t{};
    t->descriptor = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x1000} + s_created.size());
    if (length >= 24) {
        t->width = static_cast<uint32_t>(b[16]) << 24 | b[17] << 16 | b[18] << 8 | b[19];
        t->height = static_cast<uint32_t>(b[20]) << 24 | b[21] << 16 | b[22] << 8 | b[23];
    }
    s_created.emplace_back(reinterpret_cast<const char *>(b) + 24, length - 24);
    s_live_bytes += 4ull * t->width * t->height;
    s_live_peak = std::max(s_live_peak, s_live_bytes);
    return t;
}

void _sized_destroy(graphics_texture_t *t) {
    if (t != &s_pattern) {
        s_live_bytes -= 4ull * t->width * t->height;
        delete t;
    }
}

graphics_texture_t *_pattern_make() {
    s_pattern.descriptor = reinterpret_cast<VkDescriptorSet>(uintptr_t{0xBAD});
    s_pattern.width = 8;
    s_pattern.height = 8;
    return &s_pattern;
}

// A PNG signature and header of that size, then the image's name (the fakes decode nothing).
std::string _png_header(uint32_t width, uint32_t height, const std::string &name) {
    std::string b = "\x89PNG\r\n\x1a\n";
    b += std::string("\0\0\0\x0dIHDR", 8);
    for (uint32_t v : {width, height}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b += static_cast<char>((v >> shift) & 0xFF);
        }
    }
    return b + name;
}

void *const k_pattern_id = reinterpret_cast<void *>(uintptr_t{0xBAD});

class UiImageBudget : public UiHeadlessFixture {
protected:
    void SetUp() override {
        UiHeadlessFixture::SetUp();
        s_live_bytes = 0;
        s_live_peak = 0;
        s_created.clear();
        start(R"({"ui": {"image_cache_mb": 8}})");
        ui_textures_init();
        for (const char *name : {"a", "b", "c", "d"}) {
            asset_write(std::string("base/textures/ui/") + name + ".png", _png_header(1024, 1024, name)); // 4 MiB
        }
        asset_write("base/textures/ui/wide.png", _png_header(4096, 16, "wide"));
        asset_write("base/textures/ui/large.png", _png_header(2048, 2048, "large")); // 16 MiB
        assets_reload();
        events_flush();
        ui_texture_backend_t backend{_sized_create, _sized_destroy, &UiHeadlessFixture::now, _pattern_make};
        ui_texture_backend_set(&backend);
        g_ui.assets_loaded = 1;
    }
    void TearDown() override {
        ui_textures_drop();
        EXPECT_EQ(s_live_bytes, 0u);
        g_ui.assets_loaded = 0;
        UiHeadlessFixture::TearDown();
    }
    // Draws the images in one frame (the load budget's window moves on first); the ids they answered.
    std::vector<void *> draw(const std::vector<const char *> &names) {
        advance(UI_TEXTURE_WINDOW_MS);
        ImGui::NewFrame();
        std::vector<void *> ids;
        for (const char *name : names) {
            ids.push_back(ui_texture_get(intern_get((std::string("base:textures/ui/") + name).c_str()), nullptr));
        }
        ImGui::Render();
        return ids;
    }
};

} // namespace

// Over the budget the images drawn longest ago are dropped (and load again when drawn again); an image drawn in the
// frame under way never is, so what does not fit beside this frame's images draws the pattern, says so once, and is
// tried again a second later. What lives never passes the budget.
TEST_F(UiImageBudget, DropsTheImagesDrawnLongestAgoAndNeverOneOfThisFrame) {
    log_capture_begin();
    draw({"a"});
    draw({"b"});
    draw({"c"});
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Dropped 1 UI image(s) for 'base:textures/ui/c' (4.0 MB), 'base:textures/ui/a' the one drawn "
                       "longest ago: the UI images hold 8.0 of 8 MB"),
              std::string::npos)
        << log;
    EXPECT_EQ(s_created, (std::vector<std::string>{"a", "b", "c"}));

    // b is drawn first in this frame: c, drawn a frame ago, makes room for a.
    std::vector<void *> ids = draw({"b", "a"});
    EXPECT_NE(ids[1], nullptr);
    EXPECT_NE(ids[1], k_pattern_id);
    EXPECT_EQ(s_created.back(), "a") << "a dropped image loads again";

    log_capture_begin();
    ids = draw({"a", "b", "d"});
    log = log_capture_end();
    EXPECT_EQ(ids[2], k_pattern_id);
    EXPECT_NE(ids[0], k_pattern_id);
    EXPECT_NE(ids[1], k_pattern_id);
    EXPECT_EQ(test_count_of(log,
                            "UI image 'base:textures/ui/d' (1024x1024) does not fit beside the images on screen in "
                            "the 8 MB for UI images: drawn as missing"),
              1u)
        << log;
    const size_t made = s_created.size();
    log_capture_begin();
    advance(UI_TEXTURE_RETRY_MS / 2);
    ids = draw({"d", "a", "b"});
    log = log_capture_end();
    EXPECT_EQ(ids[0], k_pattern_id) << "not tried again within its wait, even with room";
    EXPECT_EQ(s_created.size(), made);
    EXPECT_EQ(log.find("does not fit"), std::string::npos) << "warned once: " << log;
    advance(UI_TEXTURE_RETRY_MS);
    ids = draw({"d"});
    EXPECT_NE(ids[0], k_pattern_id);
    EXPECT_EQ(s_created.back(), "d");
    EXPECT_LE(s_live_peak, 8u << 20);
}

// An image larger than an image may be, or than the whole budget, is never decoded: it draws the pattern from the
// first frame on, with one warning, until the next drop. Registered textures are their owners': never dropped, never
// counted.
TEST_F(UiImageBudget, ImagesOverTheBoundsDrawThePatternAndRegisteredOnesStay) {
    log_capture_begin();
    std::vector<void *> ids = draw({"wide", "large"});
    draw({"wide", "large"});
    std::string log = log_capture_end();
    EXPECT_EQ(ids, (std::vector<void *>{k_pattern_id, k_pattern_id}));
    EXPECT_TRUE(s_created.empty());
    EXPECT_EQ(test_count_of(log, "UI image 'base:textures/ui/wide' is 4096x16, larger than the 2048 pixels a side a UI "
                                 "image may have: drawn as missing"),
              1u)
        << log;
    EXPECT_EQ(
        test_count_of(log, "UI image 'base:textures/ui/large' (2048x2048) is larger than the 8 MB for all UI images"),
        1u)
        << log;
    uint32_t width = 1, height = 1;
    EXPECT_EQ(ui_texture_get_sized(intern_get("base:textures/ui/wide"), nullptr, &width, &height), k_pattern_id);
    EXPECT_EQ(width, 8u) << "the pattern's own size";

    graphics_texture_t own{};
    own.descriptor = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x77});
    own.width = own.height = 1024;
    const char *icon = intern_get("server:icon/1");
    ui_texture_register(icon, &own);
    advance(UI_TEXTURE_WINDOW_MS);
    ImGui::NewFrame();
    EXPECT_EQ(ui_texture_get(icon, nullptr), reinterpret_cast<void *>(uintptr_t{0x77}));
    ImGui::Render();
    draw({"a"});
    draw({"b"});
    EXPECT_EQ(s_created.size(), 2u) << "both fit beside the registered texture";
    draw({"c"});
    EXPECT_EQ(ui_texture_get(icon, nullptr), reinterpret_cast<void *>(uintptr_t{0x77}));
    ui_texture_register(icon, nullptr);
}

// Images that other parts of the UI make (server icons, backdrops, the splash) claim their bytes in the same total:
// a claim drops the loaded images drawn longest ago, one that does not fit beside this frame's images is refused, and
// a claim outlives a drop of the cache, since its owner still holds the image.
TEST_F(UiImageBudget, ClaimedImagesCountInTheSameTotal) {
    draw({"a"});
    draw({"b"});
    EXPECT_EQ(ui_textures_bytes(), 8u << 20);
    log_capture_begin();
    EXPECT_TRUE(ui_texture_claim(4u << 20));
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("Dropped 1 UI image(s) for 'an image of the UI' (4.0 MB), 'base:textures/ui/a' the one drawn "
                       "longest ago: the UI images hold 8.0 of 8 MB"),
              std::string::npos)
        << log;
    EXPECT_EQ(s_live_bytes, 4u << 20);
    EXPECT_EQ(ui_textures_bytes(), 8u << 20);

    // b is on screen: a second claim of 4 MB does not fit, and what is drawn now has only what is left.
    advance(UI_TEXTURE_WINDOW_MS);
    ImGui::NewFrame();
    EXPECT_NE(ui_texture_get(intern_get("base:textures/ui/b"), nullptr), nullptr);
    EXPECT_FALSE(ui_texture_claim(4u << 20));
    EXPECT_FALSE(ui_texture_claim(9u << 20));
    EXPECT_EQ(ui_texture_get(intern_get("base:textures/ui/c"), nullptr), k_pattern_id);
    ImGui::Render();
    EXPECT_EQ(ui_textures_bytes(), 8u << 20);

    ui_textures_drop();
    EXPECT_EQ(ui_textures_bytes(), 4u << 20);
    ui_texture_unclaim(4u << 20);
    EXPECT_EQ(ui_textures_bytes(), 0u);
}

// The defaults never touch the game's own images: every PNG of the client's and the content plug-in's asset folders
// is within the largest side, and all of them together take a small part of the budget.
TEST(UiImageDefaults, HoldEveryImageOfTheGame) {
    uint64_t total = 0;
    size_t images = 0;
    for (const char *folder : {"assets", "plugins/vanilla/assets"}) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator(test_source_path(folder))) {
            if (entry.path().extension() != ".png") {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            uint8_t header[24] = {};
            in.read(reinterpret_cast<char *>(header), sizeof(header));
            const uint32_t width =
                static_cast<uint32_t>(header[16]) << 24 | header[17] << 16 | header[18] << 8 | header[19];
            const uint32_t height =
                static_cast<uint32_t>(header[20]) << 24 | header[21] << 16 | header[22] << 8 | header[23];
            EXPECT_LE(std::max(width, height), UI_IMAGE_SIDE_DEFAULT) << entry.path();
            total += 4ull * width * height;
            ++images;
        }
    }
    EXPECT_GE(images, 40u);
    EXPECT_LT(total, (uint64_t{UI_IMAGE_CACHE_MB_DEFAULT} << 20) / 16);
}
