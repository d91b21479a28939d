// UI textures (the load budget, missing keys, registered textures) and the item slot's caption.
#include "ui_fixture.h"

#include "client/texture.h"
#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_texture.h"

#include <imgui_internal.h>

#include <cstring>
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
        ui_texture_backend_t backend{_create, _destroy, &UiHeadlessFixture::now};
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
