// Which picture an item shows: its icon texture, the shaped block preview or its model preview.
#include "support/content_fixture.h"

#include "client/texture.h"
#include "content/blocks.h"
#include "ui/ui.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_texture.h"

#include <cstdint>

namespace {

uint64_t s_now = 1000;
graphics_texture_t s_textures[8];
int s_made = 0;

graphics_texture_t *_create(const void *, size_t) {
    graphics_texture_t *t = &s_textures[s_made % 8];
    t->descriptor = reinterpret_cast<VkDescriptorSet>(uintptr_t{0xA000} + static_cast<uintptr_t>(s_made));
    ++s_made;
    return t;
}
void _destroy(graphics_texture_t *) {}
uint64_t _now() {
    return s_now;
}

void *_block_preview(uint32_t block_index, uint8_t shape) {
    return reinterpret_cast<void *>(uintptr_t{0xB0000} + block_index * 16 + shape);
}
void *_item_preview(const char *) {
    return reinterpret_cast<void *>(uintptr_t{0xC000});
}

class ItemIconTest : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        write(
            "base/blocks/stone.json",
            R"({"properties": {"hardness": 1}, "item_def": {"icon": {"texture": "base:icons/stone", "tint": "#102030"}}})");
        write("base/blocks/lamp.json", R"({"kind": "modeled", "item_def": {"icon": {"texture": "base:icons/lamp"}}})");
        write("base/blocks/dirt.json", R"({"properties": {"hardness": 1}})");
        write("base/blocks/clay.json",
              R"({"properties": {"hardness": 1}, "item_def": {"icon": {"texture": "base:icons/none"}}})");
        write("base/items/stick.json", R"({"icon": {"texture": "base:icons/stick"}})");
        write("base/items/gem.json", R"({"model": "base:models/gem"})");
        write("base/items/pebble.json", R"({})");
        for (const char *icon : {"stone", "lamp", "stick"}) {
            write(std::string("base/textures/icons/") + icon + ".png", "png");
        }
        start({folder()});
        ui_texture_backend_t backend{_create, _destroy, _now, nullptr};
        ui_texture_backend_set(&backend);
        ui_item_previews_t previews{_block_preview, _item_preview};
        ui_item_previews_set(&previews);
        g_ui.assets_loaded = 1;
    }
    void TearDown() override {
        ui_textures_drop();
        ui_texture_backend_set(nullptr);
        ui_item_previews_set(nullptr);
        g_ui.assets_loaded = 0;
        ContentFixture::TearDown();
    }
    // The icon, asked until the texture budget lets it load (each ask in a new budget window).
    void *icon(const char *item, uint8_t shape, uint32_t *tint) {
        s_now += 10;
        return ui_item_icon(item, shape, tint);
    }
    uintptr_t block_preview(const char *block, uint8_t shape) {
        return uintptr_t{0xB0000} + blocks_id_get(block) * 16u + shape;
    }
};

} // namespace

TEST_F(ItemIconTest, ShapeIconAndPreviewChoice) {
    struct _case {
        const char *item;
        uint8_t shape;
        const char *expect; // "icon", "block", "model" or "none"
        uint32_t tint;
    };
    const _case cases[] = {
        {"base:stone", 3, "block", 0xFFFFFF}, // a shapeable block with a shape: the shaped preview, despite its icon
        {"base:stone", 0, "icon", 0x102030},   {"base:lamp", 3, "icon", 0xFFFFFF}, // modeled blocks take no shapes
        {"base:dirt", 0, "block", 0xFFFFFF},                                       // a block without icon
        {"base:clay", 0, "block", 0xFFFFFF}, // an icon that will not come falls back to the block
        {"base:stick", 0, "icon", 0xFFFFFF},   {"base:gem", 0, "model", 0xFFFFFF}, {"base:pebble", 0, "none", 0xFFFFFF},
        {"base:unknown", 0, "none", 0xFFFFFF}, {"", 0, "none", 0xFFFFFF},
    };
    for (const _case &c : cases) {
        uint32_t tint = 0;
        void *got = icon(c.item, c.shape, &tint);
        if (c.expect == std::string("block")) {
            const char *block = c.item; // block items carry their block's id
            EXPECT_EQ(reinterpret_cast<uintptr_t>(got), block_preview(block, c.shape)) << c.item;
        } else if (c.expect == std::string("icon")) {
            EXPECT_GE(reinterpret_cast<uintptr_t>(got), uintptr_t{0xA000}) << c.item;
            EXPECT_LT(reinterpret_cast<uintptr_t>(got), uintptr_t{0xB000}) << c.item;
        } else if (c.expect == std::string("model")) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(got), uintptr_t{0xC000}) << c.item;
        } else {
            EXPECT_EQ(got, nullptr) << c.item;
        }
        EXPECT_EQ(tint, c.tint) << c.item;
    }
}

TEST_F(ItemIconTest, AnIconNotLoadedYetShowsNothingThisFrame) {
    // Spend this window's budget on other keys: the item's own icon must wait, without falling back.
    for (int i = 0; i < 4; ++i) {
        ui_texture_get(intern_get(("base:textures/other" + std::to_string(i)).c_str()), nullptr);
    }
    EXPECT_EQ(ui_item_icon("base:stick", 0, nullptr), nullptr);
    s_now += 10;
    EXPECT_NE(ui_item_icon("base:stick", 0, nullptr), nullptr);
}
