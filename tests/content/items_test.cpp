// Tests of the item registry: block items with their "item_def" overlays, authored items read leniently,
// templates and their material variants, tags, and rescans after asset loads.
#include "content/items.h"
#include "support/test_support.h"

#include "content/blocks.h"
#include "content/registry.h"
#include "engine/reclaim.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::string items_test_pack() {
    return test_data_dir() + "/content/items/pack";
}

std::vector<std::string> id_list(const char *const *ids, uint32_t count) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) {
        out.emplace_back(ids[i] ? ids[i] : "<null>");
    }
    return out;
}

std::string text(const char *id) {
    return id ? id : "<null>";
}

class Items : public ContentFixture {
protected:
    void registries_stopped() override { EXPECT_EQ(items_registry_get(), nullptr); }

    // Loads the folder and starts the registries set; returns the log of the start.
    std::string start(const std::string &folder) { return ContentFixture::start({folder}); }

    static const item_def_t *item(const char *id) {
        const item_def_t *def = items_def_get(id);
        EXPECT_NE(def, nullptr) << id;
        return def;
    }
};

} // namespace

TEST_F(Items, BlockItemsFollowTheirBlocksAndTheirItemDefOverlays) {
    start(items_test_pack());
    struct Case {
        const char *id;
        const char *model;
        int16_t stack_size;
        std::vector<std::string> wearable;
    };
    const Case cases[] = {
        {"t:lamp", "base:models/items/cube", 64, {"t:head"}}, // a wearable list alone keeps the stack size
        {"t:brick", "base:models/items/material", 16, {}},
        {"t:glass", "base:models/items/material", 64, {}}, // a stack size of 0 is not one
        {"t:oak", "base:models/items/material", 64, {}},
        {"t:planks/t.oak", "base:models/items/material", 32, {}}, // a variant block reads its template's file
        {"t:planks/t.birch", "base:models/items/material", 32, {}},
    };
    for (const Case &c : cases) {
        const item_def_t *def = item(c.id);
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(def->kind, ITEM_KIND_BLOCK) << c.id;
        EXPECT_STREQ(def->id, c.id);
        EXPECT_EQ(def->block, def->id) << c.id;
        EXPECT_EQ(def->model, intern_get(c.model)) << c.id;
        EXPECT_EQ(def->components.stack_size, c.stack_size) << c.id;
        EXPECT_EQ(id_list(def->components.wearable, def->components.wearable_count), c.wearable) << c.id;
        EXPECT_EQ(def->shader, intern_get("base:shaders/solid")) << c.id;
        EXPECT_EQ(def->units_per_layer, 1) << c.id;
        EXPECT_EQ(items_def_material(def), def->block) << c.id;
    }

    // What the block item takes from its block, and what the overlay changes of it.
    const item_def_t *lamp = item("t:lamp");
    EXPECT_EQ(text(lamp->texture), "t:textures/lamp");
    ASSERT_EQ(lamp->tint_count, 1);
    EXPECT_EQ(lamp->tints[0], 0x102030u);
    EXPECT_EQ(lamp->tint_index, 0);
    EXPECT_EQ(lamp->solid, 1); // the block is not solid, its "item_def" says the item is
    EXPECT_EQ(item("t:glass")->tint_index, 3);
    EXPECT_EQ(item("t:oak")->tint_index, ITEM_TINT_INDEX_NONE);
    EXPECT_EQ(item("t:oak")->icon_tint, 0xFFFFFFu);

    // Blocks that ask for no item, the void and block templates have none.
    EXPECT_EQ(items_id_get("t:air"), 0);
    EXPECT_EQ(items_id_get("base:void"), 0);
    EXPECT_EQ(items_id_get("t:planks"), 0);
    EXPECT_EQ(items_def_get("t:air"), nullptr);
}

TEST_F(Items, AuthoredItemsReadLenientlyWithTheirDefaults) {
    start(items_test_pack());
    const item_def_t *plain = item("t:plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->kind, ITEM_KIND_AUTHORED);
    EXPECT_EQ(plain->components.stack_size, 1);
    EXPECT_EQ(plain->units_per_layer, 1);
    EXPECT_EQ(plain->solid, 1);
    EXPECT_EQ(plain->tint_index, ITEM_TINT_INDEX_NONE);
    EXPECT_EQ(plain->shader, intern_get("base:shaders/solid"));
    EXPECT_EQ(plain->icon_tint, 0xFFFFFFu);
    EXPECT_EQ(plain->icon_tinted, 0);
    EXPECT_EQ(plain->block, nullptr);
    EXPECT_EQ(items_def_material(plain), nullptr);

    // Folders do not enter the id; every key of the document lands in its field.
    const item_def_t *pick = item("t:pick");
    ASSERT_NE(pick, nullptr);
    EXPECT_EQ(text(pick->model), "t:models/pick");
    EXPECT_EQ(text(pick->texture), "t:textures/pick");
    EXPECT_EQ(text(pick->description), "t:items.pick.description");
    EXPECT_EQ(text(pick->long_description), "t:items.pick.long");
    EXPECT_EQ(text(pick->icon_texture), "t:textures/icons/pick");
    EXPECT_EQ(pick->icon_tint, 0xAABBCCu);
    EXPECT_EQ(pick->icon_tinted, 1);
    EXPECT_EQ(text(pick->menu_category), "t:tools");
    EXPECT_EQ(text(pick->menu_group), "t:picks");
    ASSERT_EQ(pick->tint_count, 1); // a number, then "#fff"
    EXPECT_EQ(pick->tints[0], 0xFFFFFFu);
    EXPECT_EQ(pick->tint_index, ITEM_TINT_INDEX_NONE); // 2.5 is not an integer
    EXPECT_EQ(pick->units_per_layer, 1);               // 0 is not a count
    EXPECT_EQ(pick->solid, 0);
    EXPECT_EQ(pick->components.stack_size, 1); // 1.9 truncated
    EXPECT_EQ(id_list(pick->components.tools, pick->components.tool_count),
              (std::vector<std::string>{"t:pickaxe", "t:mining"}));
    EXPECT_EQ(pick->components.wearable_count, 0);

    const item_def_t *many = item("t:many_tints");
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->tint_count, ITEM_TINTS_MAX);
    EXPECT_EQ(many->tints[7], 0x000008u);
    EXPECT_EQ(many->tint_index, 2);
    EXPECT_EQ(many->units_per_layer, 4);
    EXPECT_EQ(many->components.stack_size, INT16_MAX); // capped to what the field holds

    // Keys of the wrong type take their defaults.
    const item_def_t *wrong = item("t:wrong_types");
    ASSERT_NE(wrong, nullptr);
    EXPECT_EQ(wrong->model, nullptr);
    EXPECT_EQ(wrong->texture, nullptr);
    EXPECT_EQ(wrong->tint_count, 0);
    EXPECT_EQ(wrong->solid, 1);
    EXPECT_EQ(wrong->units_per_layer, 1);
    EXPECT_EQ(wrong->tint_index, ITEM_TINT_INDEX_NONE);
    EXPECT_EQ(wrong->components.stack_size, 1);
    EXPECT_EQ(wrong->icon_texture, nullptr);
    EXPECT_EQ(wrong->menu_category, nullptr);
    EXPECT_EQ(wrong->materials_tag, nullptr);

    // An authored item with a block's id replaces that block item.
    const item_def_t *stone = item("t:stone");
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(stone->kind, ITEM_KIND_AUTHORED);
    EXPECT_EQ(stone->block, nullptr);
    EXPECT_EQ(text(stone->model), "t:models/stone_item");
    EXPECT_EQ(stone->components.stack_size, 1);
}

TEST_F(Items, TemplatesExpandIntoOneVariantPerMaterialBlock) {
    std::string log = start(items_test_pack());
    EXPECT_EQ(items_id_get("t:plank_item"), 0);
    EXPECT_EQ(items_id_get("t:nothing_item"), 0);
    EXPECT_EQ(test_count_of(log, "[W][Items] Item template 't:plank_item': unknown material block 't:ghost'"), 1u)
        << log;
    EXPECT_EQ(
        test_count_of(log, "[W][Items] Item template 't:nothing_item' expands over '#t:empty', which has no members"),
        1u)
        << log;

    char id[128];
    ASSERT_TRUE(items_variant_id("t:plank_item", "t:oak", id, sizeof id));
    EXPECT_STREQ(id, "t:plank_item/t.oak");
    const uint16_t oak_index = items_variant_get("t:plank_item", "t:oak");
    ASSERT_NE(oak_index, 0);
    const item_def_t *oak = items_def_by_id(oak_index);
    const item_def_t *birch = items_def_by_id(items_variant_get("t:plank_item", "t:birch"));
    ASSERT_NE(oak, nullptr);
    ASSERT_NE(birch, nullptr);
    EXPECT_EQ(items_variant_get("t:plank_item", "t:ghost"), 0);

    EXPECT_STREQ(oak->id, "t:plank_item/t.oak");
    EXPECT_EQ(oak->kind, ITEM_KIND_VARIANT);
    EXPECT_EQ(oak->materials_tag, nullptr);
    EXPECT_EQ(text(oak->template_id), "t:plank_item");
    EXPECT_EQ(text(oak->material), "t:oak");
    EXPECT_EQ(items_def_material(oak), oak->material);
    EXPECT_EQ(text(oak->texture), "t:textures/oak"); // the template has none: the material's
    EXPECT_EQ(text(birch->texture), "t:textures/birch");
    EXPECT_EQ(text(oak->name_format), "t:items.plank_item.format");
    EXPECT_EQ(oak->components.stack_size, 8);
    EXPECT_EQ(id_list(oak->components.wearable, oak->components.wearable_count), std::vector<std::string>{"t:back"});
    EXPECT_EQ(id_list(birch->components.tools, birch->components.tool_count), std::vector<std::string>{"t:club"});
    // Each variant owns its lists.
    EXPECT_NE(oak->components.wearable, birch->components.wearable);
    EXPECT_NE(oak->components.tools, birch->components.tools);
    // The icon tint comes from the material block's "item_def".
    EXPECT_EQ(oak->icon_tinted, 0);
    EXPECT_EQ(oak->icon_tint, 0xFFFFFFu);
    EXPECT_EQ(birch->icon_tinted, 1);
    EXPECT_EQ(birch->icon_tint, 0x00FF00u);

    // "materials" with and without "#" name the same tag; a template's own texture stays.
    const item_def_t *stick = items_def_by_id(items_variant_get("t:stick_item", "t:birch"));
    ASSERT_NE(stick, nullptr);
    EXPECT_EQ(text(stick->texture), "t:textures/stick");
    EXPECT_EQ(stick->components.stack_size, 1);
}

TEST_F(Items, TagsOfAVariantIncludeItsTemplatesOnce) {
    start(items_test_pack());
    const uint16_t oak = items_variant_get("t:plank_item", "t:oak");
    const uint16_t birch = items_variant_get("t:plank_item", "t:birch");
    const uint16_t pick = items_id_get("t:pick");
    const uint16_t plain = items_id_get("t:plain");
    ASSERT_NE(oak, 0);

    EXPECT_TRUE(items_def_has_tag(oak, "t:wooden"));   // through the template
    EXPECT_TRUE(items_def_has_tag(oak, "t:oak_only")); // through its own id
    EXPECT_FALSE(items_def_has_tag(birch, "t:oak_only"));
    EXPECT_TRUE(items_def_has_tag(pick, "t:wooden"));
    EXPECT_FALSE(items_def_has_tag(plain, "t:wooden"));
    EXPECT_FALSE(items_def_has_tag(0, "t:wooden"));

    const char *tags[8];
    uint32_t count = items_tags_get(oak, tags, 8);
    EXPECT_EQ(id_list(tags, count), (std::vector<std::string>{"t:both", "t:oak_only", "t:wooden"}));
    EXPECT_EQ(items_tags_get(oak, tags, 1), 1u);
    count = items_tags_get(birch, tags, 8);
    EXPECT_EQ(id_list(tags, count), (std::vector<std::string>{"t:both", "t:wooden"}));
    EXPECT_EQ(items_tags_get(0, tags, 8), 0u);
    EXPECT_EQ(items_tags_get(oak, nullptr, 8), 0u);
    EXPECT_EQ(items_tags_get(oak, tags, 0), 0u);
}

TEST_F(Items, RescansKeepUnreadableItemsAndDropRemovedOnes) {
    write("x/blocks/oak.json", "{}");
    write("x/blocks/rock.json", "{}");
    write("x/tags/blocks/woods.json", R"({"values": ["x:oak"]})");
    write("x/items/gem.json", R"({"components": {"stack_size": 5}})");
    write("x/items/shard.json", "{}");
    write("x/items/board.json", R"({"variants": {"materials": "#x:woods"}})");
    start(folder());
    // The definitions picked up here are read after the reloads below: the read section keeps them allocated.
    auto read = std::make_unique<reclaim_read_scope_t>();
    const item_def_t *gem = item("x:gem");
    const item_def_t *variant = item("x:board/x.oak");
    ASSERT_NE(gem, nullptr);
    ASSERT_NE(variant, nullptr);
    const uint16_t gem_index = items_id_get("x:gem");

    // Unreadable files keep what they defined, also a template's variants; a removed file's item goes, and
    // so does the block item of a block that no longer asks for one.
    write("x/items/gem.json", "[1]");
    write("x/items/board.json", "[2]");
    remove("x/items/shard.json");
    write("x/blocks/rock.json", R"({"item": false})");
    std::string log = reload();
    EXPECT_NE(log.find("[W][Items] Failed to parse item definition 'x:items/gem'"), std::string::npos) << log;
    EXPECT_NE(log.find("[W][Items] Failed to parse item definition 'x:items/board'"), std::string::npos) << log;
    EXPECT_EQ(items_def_get("x:gem"), gem);
    EXPECT_EQ(items_def_get("x:board/x.oak"), variant);
    EXPECT_EQ(items_id_get("x:shard"), 0);
    EXPECT_EQ(items_id_get("x:rock"), 0);
    EXPECT_NE(items_id_get("x:oak"), 0);

    // A readable file again replaces the definition at the same index; the replaced one stays readable for
    // a reader inside the section it picked it up in.
    write("x/items/gem.json", R"({"components": {"stack_size": 7}})");
    reload();
    EXPECT_EQ(items_id_get("x:gem"), gem_index);
    const item_def_t *again = items_def_by_id(gem_index);
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, gem);
    EXPECT_EQ(again->components.stack_size, 7);
    EXPECT_EQ(gem->components.stack_size, 5);
    EXPECT_STREQ(gem->id, "x:gem");
    read.reset();

    // The template's file readable again: its variants are rebuilt; dropped when it goes.
    write("x/items/board.json", R"({"variants": {"materials": "#x:woods"}, "components": {"stack_size": 3}})");
    reload();
    ASSERT_NE(items_def_get("x:board/x.oak"), nullptr);
    EXPECT_EQ(items_def_get("x:board/x.oak")->components.stack_size, 3);
    remove("x/items/board.json");
    reload();
    EXPECT_EQ(items_id_get("x:board/x.oak"), 0);
}

TEST_F(Items, RegistryLifecycle) {
    EXPECT_FALSE(item_registry_init(nullptr));
    EXPECT_EQ(items_registry_get(), nullptr);
    EXPECT_EQ(items_id_get("t:plain"), 0);
    EXPECT_EQ(items_def_get("t:plain"), nullptr);
    EXPECT_EQ(items_def_by_id(1), nullptr);
    EXPECT_EQ(items_def_material(nullptr), nullptr);

    start(items_test_pack());
    registries_t *registries = registries_instance_get();
    ASSERT_NE(registries, nullptr);
    registry_t *registry = items_registry_get();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registries->get("item"), registry);
    EXPECT_STREQ(registry_type_name(registry), "item");
    // 8 block items (t:stone's replaced by the authored one), 4 other authored items, 4 variants.
    EXPECT_EQ(registry_count(registry), 16u);
    EXPECT_TRUE(item_registry_init(registries));
    EXPECT_EQ(items_registry_get(), registry);
}
