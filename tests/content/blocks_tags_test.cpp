// Block tag questions (a variant answers for its template's tags too) and the simulation flag table.
#include "blocks_test_support.h"

#include <vector>

namespace {

// Fixture for tests that write block and tag documents, load them with start(), and then query by
// registry index. Tag membership is asked either directly through blocks_def_has_tag and
// blocks_tags_get, or through the flag table, which changes only when blocks_sim_flags_rebuild
// runs with the dirty flag set.
class BlockTagsTest : public BlocksFixture {
protected:
    // Blocks, a template over one material, and the nine simulation tags (some through references).
    void write_world() {
        write("x/blocks/tinder.json", "{}");
        write("x/blocks/water.json", "{}");
        write("x/blocks/rock.json", "{}");
        write("x/blocks/oak.json", "{}");
        // The template expands over the members of x:woods. Oak is the only one, so the world
        // holds a single variant, x:planks/x.oak.
        write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}})");
        write("x/tags/blocks/woods.json", R"({"values": ["x:oak"]})");
        write("x/tags/blocks/wet.json", R"({"values": ["x:water"]})");
        write("base/tags/blocks/instant_burn.json", R"({"values": ["x:tinder"]})");
        write("base/tags/blocks/can_burn.json", R"({"values": ["x:oak"]})");
        // kills_fire and wetting name the tag x:wet instead of a block, so water gets these two
        // flags only if references are followed.
        write("base/tags/blocks/kills_fire.json", R"({"values": ["#x:wet"]})");
        write("base/tags/blocks/wetting.json", R"({"values": ["#x:wet"]})");
        write("base/tags/blocks/floodable.json", R"({"values": ["x:planks", "base:void"]})");
        write("base/tags/blocks/feeds_fire.json", R"({"values": ["x:rock"]})");
        write("base/tags/blocks/receives_precipitation.json", R"({"values": ["x:rock"]})");
        write("base/tags/blocks/evaporates.json", R"({"values": ["x:water"]})");
        write("base/tags/blocks/can_get_wet.json", R"({"values": ["x:rock"]})");
    }
};

TEST_F(BlockTagsTest, FlagsComeFromTheNineTags) {
    write_world();
    start();
    const uint16_t tinder = blocks_id_get("x:tinder");
    const uint16_t water = blocks_id_get("x:water");
    const uint16_t rock = blocks_id_get("x:rock");
    const uint16_t oak = blocks_id_get("x:oak");
    const uint16_t planks = blocks_id_get("x:planks/x.oak");
    // Index 0 is "base:void", so planks must have an index of its own before its flags mean
    // anything.
    ASSERT_NE(planks, 0);

    // Nothing before the first rebuild.
    EXPECT_TRUE(blocks_sim_flags_dirty());
    // With a count of 0 every index lies past the end of the table, so tinder reads 0 although its
    // tag documents are already loaded.
    EXPECT_EQ(g_sim_flag_count, 0u);
    EXPECT_EQ(blocks_sim_flags(tinder), 0);

    blocks_sim_flags_rebuild();
    EXPECT_FALSE(blocks_sim_flags_dirty());
    // The table has one entry per registry slot, so each registered index falls inside it.
    EXPECT_EQ(g_sim_flag_count, registry_slot_count(blocks_registry_get()));
    struct Case {
        uint16_t index;
        uint16_t flags;
    };
    const Case cases[] = {
        {tinder, BLOCK_SIM_INSTANT_BURN | BLOCK_SIM_CAN_BURN}, // instant burn implies can burn
        {water, BLOCK_SIM_KILLS_FIRE | BLOCK_SIM_WETTING | BLOCK_SIM_EVAPORATES},
        {rock, BLOCK_SIM_FEEDS_FIRE | BLOCK_SIM_RECEIVES_PRECIPITATION | BLOCK_SIM_CAN_GET_WET},
        {oak, BLOCK_SIM_CAN_BURN},
        {planks, BLOCK_SIM_FLOODABLE}, // the template's tags, not the material's
        {0, 0},                        // "base:void" has none, whatever the tags say
    };
    for (const Case &c : cases) {
        EXPECT_EQ(blocks_sim_flags(c.index), c.flags) << blocks_def_by_id(c.index)->id;
    }
    // The extra bit must be dropped before the bounds check; otherwise 0x10000 | tinder would
    // count as past the end and give 0.
    EXPECT_EQ(blocks_sim_flags(0x10000u | tinder), blocks_sim_flags(tinder)) << "the low 16 bits";
    // The count itself is the first index past the table, and 0xFFFF is the largest that 16 bits
    // can hold. Both give 0 instead of reading beyond the end.
    EXPECT_EQ(blocks_sim_flags(g_sim_flag_count), 0);
    EXPECT_EQ(blocks_sim_flags(0xFFFF), 0);
}

TEST_F(BlockTagsTest, RebuildsOnlyAfterARescan) {
    write_world();
    start();
    blocks_sim_flags_rebuild();
    // The table's address stands for its identity: a second call with the dirty flag clear must
    // not replace it.
    const uint16_t *table = g_sim_flags;
    blocks_sim_flags_rebuild();
    EXPECT_EQ(g_sim_flags, table) << "a clean table is left alone";

    // A tag changes: the table follows only after a rescan and a rebuild; two rescans, one rebuild.
    write("base/tags/blocks/instant_burn.json", R"({"values": []})");
    reload();
    reload();
    EXPECT_TRUE(blocks_sim_flags_dirty());
    // Until the rebuild, readers still get the old table, so tinder keeps flags that its tags no
    // longer give.
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("x:tinder")), BLOCK_SIM_INSTANT_BURN | BLOCK_SIM_CAN_BURN);
    blocks_sim_flags_rebuild();
    EXPECT_FALSE(blocks_sim_flags_dirty());
    const uint16_t *rebuilt = g_sim_flags;
    // Both bits go together: can_burn lists only oak, so tinder had that flag only because instant
    // burn implies it.
    EXPECT_EQ(blocks_sim_flags(blocks_id_get("x:tinder")), 0);
    blocks_sim_flags_rebuild();
    EXPECT_EQ(g_sim_flags, rebuilt);
}

TEST_F(BlockTagsTest, WithoutARegistryTheRebuildStaysDirty) {
    // Neither start() nor a rescan runs here, so the flag is raised by hand.
    g_sim_flags_dirty.store(1);
    blocks_sim_flags_rebuild();
    EXPECT_TRUE(blocks_sim_flags_dirty()) << "a later call retries";
    EXPECT_EQ(g_sim_flag_count, 0u);
    // The flag is a global that outlives the test, so it is put back for the tests that follow.
    g_sim_flags_dirty.store(0);
}

TEST_F(BlockTagsTest, VariantsAnswerForTheirTemplatesTags) {
    write_world();
    start();
    const uint16_t planks = blocks_id_get("x:planks/x.oak");
    EXPECT_TRUE(blocks_def_has_tag(planks, "base:floodable"));
    EXPECT_FALSE(blocks_def_has_tag(planks, "base:can_burn")) << "the material's tags are not the variant's";
    EXPECT_TRUE(blocks_def_has_tag(blocks_id_get("x:oak"), "base:can_burn"));
    EXPECT_TRUE(blocks_def_has_tag(blocks_id_get("x:water"), "base:kills_fire")) << "through a reference";
    EXPECT_FALSE(blocks_def_has_tag(planks, nullptr));
    EXPECT_FALSE(blocks_def_has_tag(planks, "x:missing"));
    // Walks up from 1, since 0 is taken by "base:void", to the first index without a definition.
    uint16_t free_index = 1;
    while (blocks_def_by_id(free_index)) {
        ++free_index;
    }
    EXPECT_FALSE(blocks_def_has_tag(free_index, "base:floodable")) << "no definition";
}

TEST_F(BlockTagsTest, Replaceable) {
    write("x/blocks/grass.json", "{}");
    write("x/blocks/stone.json", "{}");
    write("base/tags/blocks/replaceable.json", R"({"values": ["x:grass"]})");
    start();
    // Index 0 counts as replaceable although the tag does not list it; other blocks need the tag.
    EXPECT_TRUE(blocks_def_replaceable(0));
    EXPECT_TRUE(blocks_def_replaceable(blocks_id_get("x:grass")));
    EXPECT_FALSE(blocks_def_replaceable(blocks_id_get("x:stone")));
}

TEST_F(BlockTagsTest, TagListsPutTheBlocksOwnFirstAndListEachOnce) {
    write("x/blocks/oak.json", "{}");
    write("x/blocks/birch.json", "{}");
    write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}})");
    write("x/tags/blocks/woods.json", R"({"values": ["x:oak", "x:birch"]})");
    // The three tags cover the possible sources: a names only the oak variant, b names the variant
    // and its template, c names only the template.
    write("x/tags/blocks/a.json", R"({"values": ["x:planks/x.oak"]})");
    write("x/tags/blocks/b.json", R"({"values": ["x:planks/x.oak", "x:planks"]})");
    write("x/tags/blocks/c.json", R"({"values": ["x:planks"]})");
    start();
    const uint16_t oak_planks = blocks_id_get("x:planks/x.oak");
    const uint16_t birch_planks = blocks_id_get("x:planks/x.birch");

    auto tags = [](uint16_t index, uint32_t capacity) {
        // The spare element keeps data() a real pointer at capacity 0, so that case stays distinct
        // from the null output tested at the end.
        std::vector<const char *> out(capacity + 1, nullptr);
        uint32_t n = blocks_tags_get(index, out.data(), capacity);
        return std::vector<const char *>(out.begin(), out.begin() + n);
    };
    using list = std::vector<const char *>;
    // The vectors compare pointers, not text, which works because ids are interned.
    EXPECT_EQ(tags(oak_planks, 8), (list{id("x:a"), id("x:b"), id("x:c")})) << "x:b is not listed twice";
    // A short buffer cuts the list at its end, so the block's own tags are kept before the
    // template's.
    EXPECT_EQ(tags(oak_planks, 1), (list{id("x:a")}));
    EXPECT_EQ(tags(oak_planks, 2), (list{id("x:a"), id("x:b")}));
    EXPECT_EQ(tags(birch_planks, 8), (list{id("x:b"), id("x:c")})) << "only the template's";
    EXPECT_EQ(tags(blocks_id_get("x:oak"), 8), (list{id("x:woods")}));
    EXPECT_EQ(tags(oak_planks, 0), list{});
    EXPECT_EQ(blocks_tags_get(oak_planks, nullptr, 4), 0u);
}

} // namespace
