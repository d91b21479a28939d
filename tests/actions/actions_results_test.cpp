// Results resolved for a target block, the items a result makes, and the items a target takes.
#include "actions_test_support.h"

#include <string>

namespace {

using ActionResultsTest = ActionsFixture;

// The case tables below name a result by its position in the JSON array, 0 to 10, so inserting or
// reordering an entry there means renumbering all three tables.
TEST_F(ActionResultsTest, ResultBlocksAndItemsResolveForTheTarget) {
    // The folder has to be filled before start(), which hands it to the registries together with
    // the data pack.
    write("x/actions/using/results.json", R"({"target": {"block": "*"}, "results": [
        {"block": "x:planks", "material": "_target"},
        {"block": "x:planks", "material": "x:birch"},
        {"block": "x:obsidian"},
        {"block": "x:ghost"},
        {"item": "_target"},
        {"item": "x:chip", "material": "_target"},
        {"item": "x:planks", "material": "target"},
        {"item": "x:chip", "material": "x:birch"},
        {"item": "x:stick", "material": "x:steel"},
        {"item": "x:stick"},
        {"modify": "ignite"}]})");
    start();
    const action_def_t *def = action("x:actions/using/results");
    ASSERT_NE(def, nullptr);
    // The highest position used below is 10, so the count of 11 must hold before r is indexed.
    ASSERT_EQ(def->result_count, 11);
    const action_result_t *r = def->results;
    const uint16_t oak = block("x:oak"), stone = block("x:stone"), birch_planks = block("x:planks/x.birch");

    struct BlockCase {
        int result;
        uint16_t target;
        const char *expected; // block id, or null for 0
        const char *message;  // expected warning, or null
    };
    // Result 0 takes its material from the target, so oak gives x:planks/x.oak, while stone has no
    // planks variant and gives 0 with a warning. Result 1 names x:birch itself and therefore
    // resolves even with target 0. A target of 0 for result 0 and the block x:ghost both give 0
    // without a log line.
    const BlockCase block_cases[] = {
        {0, oak, "x:planks/x.oak", nullptr},
        {0, birch_planks, "x:planks/x.birch", nullptr}, // a variant's material, not its own id
        {0, stone, nullptr, "No 'x:planks' block variant for material 'x:stone'"},
        {0, 0, nullptr, nullptr},
        {1, 0, "x:planks/x.birch", nullptr},
        {2, stone, "x:obsidian", nullptr},
        {3, stone, nullptr, nullptr},
        {4, stone, nullptr, nullptr}, // no block
        {10, stone, nullptr, nullptr},
    };
    for (const BlockCase &c : block_cases) {
        // The capture encloses just this one call, so whatever is logged belongs to the current
        // row.
        log_capture_begin();
        const uint16_t produced = actions_result_block(&r[c.result], c.target);
        const std::string log = log_capture_end();
        EXPECT_EQ(produced, c.expected ? block(c.expected) : 0) << c.result;
        // An expected id that is itself unknown would look up as 0 and match a failed result, so a
        // named block must also be nonzero.
        if (c.expected) {
            EXPECT_NE(produced, 0) << c.expected;
        }
        if (c.message) {
            EXPECT_TRUE(contains(log, std::string("[W][Actions] ") + c.message)) << log;
        } else {
            EXPECT_EQ(log, "") << c.result;
        }
    }
    EXPECT_EQ(actions_result_block(nullptr, oak), 0);

    struct ItemCase {
        int result;
        uint16_t target;
        const char *expected;
        const char *message;
    };
    // The material reference works as "_target" in result 5 and as "target" in result 6. With an
    // ordinary block as target, result 4 gives that block's own item. A missing variant is treated
    // in two ways: x:chip for stone gives null and a warning, while x:stick for x:steel silently
    // falls back to the plain item.
    const ItemCase item_cases[] = {
        {4, stone, "x:stone", nullptr},
        {4, 0, nullptr, nullptr},
        {5, oak, "x:chip/x.oak", nullptr},
        {5, stone, nullptr, "No 'x:chip' variant for material 'x:stone'"},
        {5, 0, nullptr, nullptr},
        {6, oak, "x:planks/x.oak", nullptr}, // the item of the block variant
        {7, 0, "x:chip/x.birch", nullptr},
        {8, oak, "x:stick", nullptr}, // no variant for an ordinary material: the item itself
        {9, 0, "x:stick", nullptr},
        {0, oak, nullptr, nullptr}, // no item
    };
    for (const ItemCase &c : item_cases) {
        log_capture_begin();
        const char *produced = actions_result_item(&r[c.result], c.target);
        const std::string log = log_capture_end();
        // Both sides are C string pointers and EXPECT_EQ compares their addresses, so the result
        // must be the same string that id() returns, not a copy with equal text.
        EXPECT_EQ(produced, c.expected ? id(c.expected) : nullptr) << c.result << " " << c.target;
        if (c.message) {
            EXPECT_TRUE(contains(log, std::string("[W][Actions] ") + c.message)) << log;
        } else {
            EXPECT_EQ(log, "") << c.result;
        }
    }
    EXPECT_EQ(actions_result_item(nullptr, oak), nullptr);

    // What a result makes.
    struct MakesCase {
        int result;
        const char *item;
        bool makes;
    };
    // No target is passed to this check, so it answers from the result definition alone. Result 5
    // therefore accepts x:chip/x.oak without knowing which block was hit, and result 4, which is
    // nothing but a target reference, matches no item, not even x:stone.
    const MakesCase makes_cases[] = {
        {5, "x:chip/x.oak", true},     // the item's template
        {6, "x:planks/x.birch", true}, // a block item of the template's variants
        {0, "x:planks/x.oak", true},   // by the result's block
        {2, "x:obsidian", true},       //
        {2, "x:stone", false},         //
        {9, "x:stick", true},          //
        {9, "x:torch", false},         //
        {4, "x:stone", false},         // a target reference makes nothing by itself
        {10, "x:stone", false},        //
    };
    for (const MakesCase &c : makes_cases) {
        EXPECT_EQ(actions_result_makes(&r[c.result], item_def(c.item)), c.makes) << c.result << " " << c.item;
    }
    EXPECT_FALSE(actions_result_makes(nullptr, item_def("x:stick")));
    EXPECT_FALSE(actions_result_makes(&r[9], nullptr));
}

TEST_F(ActionResultsTest, TargetsTakeItemsByIdTemplateTagBlockAndMaterial) {
    // As with the results, the position in the array is the index used as t[0] to t[7] in the
    // table below.
    write("x/actions/craft/targets.json", R"({"targets": [
        {"block": "*"},
        {"item": "#x:logs"},
        {"item": "x:stick"},
        {"item": "x:chip", "material": "x:oak"},
        {"item": "x:chip", "material": "#x:woods"},
        {"item": "x:chip"},
        {"block": "#x:woods"},
        {"material": "#x:metals"}]})");
    write("x/actions/craft/more.json", R"({"targets": [{"block": "x:stone"}, {"material": "x:steel"},
        {"item": "x:pick", "block": "x:stone"}]})");
    start();
    const action_def_t *def = action("x:actions/craft/targets");
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(def->target_count, 8);
    const action_def_t *more = action("x:actions/craft/more");
    ASSERT_NE(more, nullptr);

    struct Case {
        const action_target_t *target;
        const char *item;
        bool takes;
    };
    const action_target_t *t = def->targets;
    const action_target_t *m = more->targets;
    // A material narrows a template: t[3] wants x:oak and refuses x:chip/x.birch, t[4] takes it
    // through the tag #x:woods, and t[5] names no material and takes it too. The last target,
    // m[2], names both an item and a block, and matching one of them is enough: x:pick/x.steel
    // passes by template, x:stone by the block it places.
    const Case cases[] = {
        {&t[0], "x:stone", false}, // any-block targets take no item
        {&t[1], "x:oak", true},
        {&t[1], "x:stick", false},
        {&t[2], "x:stick", true},
        {&t[2], "x:torch", false},
        {&t[3], "x:chip/x.oak", true},
        {&t[3], "x:chip/x.birch", false}, // the template with a wrong material
        {&t[4], "x:chip/x.birch", true},
        {&t[5], "x:chip/x.birch", true},
        {&t[5], "x:stick", false},
        {&t[6], "x:birch", true},
        {&t[6], "x:stone", false}, // by the block the item places
        {&t[7], "x:axe/x.steel", true},
        {&t[7], "x:chip/x.oak", false},
        {&m[0], "x:stone", true},
        {&m[0], "x:planks/x.oak", false},
        {&m[1], "x:pick/x.steel", true},
        {&m[2], "x:pick/x.steel", true}, // the item's template with no material part: final
        {&m[2], "x:stone", true},        // by its block
    };
    for (const Case &c : cases) {
        const item_def_t *item = item_def(c.item);
        // A null item is answered with false, so without this check a mistyped id would pass
        // unnoticed in the rows that expect false.
        ASSERT_NE(item, nullptr) << c.item;
        EXPECT_EQ(actions_target_takes(c.target, item), c.takes) << (c.target - t) << " " << c.item;
    }
    EXPECT_FALSE(actions_target_takes(nullptr, item_def("x:stone")));
    EXPECT_FALSE(actions_target_takes(&t[2], nullptr));
}

} // namespace
