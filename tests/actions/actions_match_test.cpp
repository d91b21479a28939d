// Action matching: conditions against the caller's context, the block and item lists with their
// expansions, mixing pairs in either order, and craft fits.
#include "actions_test_support.h"

#include <string>
#include <vector>

namespace {

using ActionMatchTest = ActionsFixture;

// Copies the ids into strings, so a list stays valid when the caller reuses the same output array
// for its next match. Only the first count entries are read, because the matchers leave the rest
// of the array unset.
std::vector<std::string> _ids(const action_def_t *const *defs, uint32_t count) {
    std::vector<std::string> ids;
    for (uint32_t i = 0; i < count; ++i) {
        ids.emplace_back(defs[i]->id);
    }
    return ids;
}

// Walks the pack's block actions through one condition group at a time. Each group starts from a
// freshly built context and changes only the fields it is about, so a different result can be put
// down to those fields.
TEST_F(ActionMatchTest, PackBlockActionsFollowTheirConditions) {
    start();
    const uint16_t ice = block("x:ice"), water = block("x:water"), dirt = block("x:dirt"), steel = block("x:steel");
    // Block id 0 matches nothing, as the end of this test checks. If ice resolved to 0, the
    // nullptr expectations below would hold for the wrong reason, so the test stops here.
    ASSERT_NE(ice, 0);
    const action_def_t *melting = action("x:actions/melting/ice");

    action_context_t context = actions_test_context_unknown();
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, ice, &context), melting) << "nothing known: passes";
    // The argument is the temperature the conditions see. 300 and 250 lie on opposite sides of the
    // pack's limits: ice melts and water does not freeze at 300, and the reverse holds at 250.
    context = actions_test_context_known(300.0f);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, ice, &context), melting);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_FREEZING, water, &context), nullptr);
    context = actions_test_context_known(250.0f);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, ice, &context), nullptr);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_FREEZING, water, &context), action("x:actions/freezing/water"));
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, water, &context), nullptr) << "not listed for water";

    // State of the target.
    context = actions_test_context_known(300.0f);
    // The block stays water in both halves and only context.state changes, so the state comes from
    // the caller and not from the block id. State 1 selects evaporating and state 2 selects
    // condensing.
    context.state = 1;
    EXPECT_EQ(actions_block_match(ACTION_TYPE_EVAPORATING, water, &context), action("x:actions/evaporating/water"));
    EXPECT_EQ(actions_block_match(ACTION_TYPE_CONDENSING, water, &context), nullptr);
    context.state = 2;
    EXPECT_EQ(actions_block_match(ACTION_TYPE_EVAPORATING, water, &context), nullptr);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_CONDENSING, water, &context), action("x:actions/condensing/steam"));

    // Sky and seasons.
    const action_def_t *growing = action("x:actions/growing/dirt");
    // The two known flags decide whether the value beside them counts at all. A null season means
    // that the context names none, even when the environment is known.
    struct SkyCase {
        uint8_t sky_known, sky_open, environment_known;
        const char *season;
        bool match;
    };
    // Two rows show the flags at work. {1, 1, 0, "x:winter"} passes although winter is refused in
    // a known environment, and {0, 0, 1, "x:spring"} passes although sky_open is 0, because
    // sky_known is 0 and the closed sky is not held against it.
    const SkyCase sky_cases[] = {
        {1, 1, 1, "x:spring", true},  {1, 1, 1, "x:summer", true},
        {1, 1, 1, "x:winter", false}, {1, 1, 1, nullptr, true}, // no season in the context
        {1, 1, 0, "x:winter", true},                            // environment unknown
        {1, 0, 1, "x:spring", false}, {0, 0, 1, "x:spring", true},
    };
    for (const SkyCase &c : sky_cases) {
        // Built anew for each row, so no field set for an earlier row carries over.
        context = actions_test_context_known(300.0f);
        context.sky_known = c.sky_known;
        context.sky_open = c.sky_open;
        context.environment_known = c.environment_known;
        context.season = c.season;
        // Compares whether the result is the growing action with the expected flag, so a row
        // expecting false accepts nullptr or a different action.
        EXPECT_EQ(actions_block_match(ACTION_TYPE_GROWING, dirt, &context) == growing, c.match)
            << int(c.sky_known) << int(c.sky_open) << int(c.environment_known) << (c.season ? c.season : "-");
    }

    // Wetness of the target.
    context = actions_test_context_known(300.0f);
    // Wetness is known in this context, so 0 means dry and fails the condition. In a context where
    // it is unknown, the same kind of condition would pass.
    context.wet = 1;
    EXPECT_EQ(actions_block_match(ACTION_TYPE_WETTING, dirt, &context), action("x:actions/wetting/dirt"));
    context.wet = 0;
    EXPECT_EQ(actions_block_match(ACTION_TYPE_WETTING, dirt, &context), nullptr);

    // Mode "any": wet or a stack height of 2..5 suffices.
    const action_def_t *corroding = action("x:actions/corroding/steel");
    // One row for the "any" mode: either field can satisfy the action alone, so each row needs
    // both values to tell which one did.
    struct AnyCase {
        uint8_t wet;
        int32_t stack_height;
        bool match;
    };
    // {1, 9} passes on wetness alone, since 9 is outside 2..5. {0, 9} has neither and fails. {0,
    // 5} passes because the upper bound is inclusive.
    for (const AnyCase &c : {AnyCase{1, 9, true}, AnyCase{0, 3, true}, AnyCase{0, 9, false}, AnyCase{0, 5, true}}) {
        context = actions_test_context_known(300.0f);
        context.wet = c.wet;
        context.stack_height = c.stack_height;
        EXPECT_EQ(actions_block_match(ACTION_TYPE_CORRODING, steel, &context) == corroding, c.match)
            << int(c.wet) << " " << c.stack_height;
    }

    // Arguments that can match nothing.
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, ice, nullptr), nullptr);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_MELTING, 0, &context), nullptr);
    // ACTION_TYPE_COUNT is not a type that has a list, so the matcher has to reject it before
    // using it as a table index.
    EXPECT_EQ(actions_block_match(ACTION_TYPE_COUNT, ice, &context), nullptr);
    const action_def_t *out[4];
    // With no capacity or no output array nothing can be written, and the count returned is 0
    // rather than the number of actions that would fit.
    EXPECT_EQ(actions_block_match_all(ACTION_TYPE_MELTING, ice, &context, out, 0), 0u);
    EXPECT_EQ(actions_block_match_all(ACTION_TYPE_MELTING, ice, &context, nullptr, 4), 0u);
}

// The added actions target any block, so the block lists filter nothing and each result depends on
// the conditions alone. A value the context does not know passes, but a component or a property
// that is absent fails.
TEST_F(ActionMatchTest, UnknownContextPassesAllButComponentsAndMissingProperties) {
    // These conditions would hardly hold together in a known context. The action passes only
    // because each of them asks for something the unknown context leaves open.
    write("x/actions/melting/open.json", R"({"target": {"block": "*"}, "conditions": {
        "target": {"state": "liquid", "wet": true, "stack_height": {"min": 5}},
        "environment": {"temperature": {"min": 1000}, "pressure": {"max": 0}, "sky": false, "season": "x:winter"}}})");
    // The minimum of 0 is meant to let a block with a hardness through, so the failure on dirt
    // comes from the missing property and not from a low value.
    write("x/actions/melting/hard.json", R"({"target": {"block": "*"},
        "conditions": {"target": {"hardness": {"min": 0}}}})");
    // The empty range sets no bound. It still fails on stone, because the environment scope has no
    // hardness to offer, whatever the target block has.
    write("x/actions/melting/env_hard.json", R"({"target": {"block": "*"},
        "conditions": {"environment": {"hardness": {}}}})");
    write("x/actions/melting/component.json", R"({"target": {"block": "*"},
        "conditions": {"target": {"has_component": "x:axe"}}})");
    // In mode "any" the component part fails in the target scope, but the unknown wetness passes,
    // and one passing part is enough.
    write("x/actions/melting/component_any.json", R"({"target": {"block": "*"},
        "conditions": {"mode": "any", "target": {"has_component": "x:axe", "wet": true}}})");
    write("x/actions/melting/tool_component.json", R"({"target": {"block": "*"},
        "conditions": {"tool": {"has_component": "x:axe"}}})");
    start();
    const uint16_t stone = block("x:stone"), dirt = block("x:dirt");
    const item_def_t *axe = item_def("x:axe/x.steel");
    // A null held item means that no tool is held, so a failed lookup would silently turn the axe
    // cases into cases without a tool.
    ASSERT_NE(axe, nullptr);

    struct Case {
        const char *action;
        uint16_t block;
        const item_def_t *held;
        bool pass;
    };
    const Case cases[] = {
        {"x:actions/melting/open", dirt, nullptr, true},
        {"x:actions/melting/hard", stone, nullptr, true},
        {"x:actions/melting/hard", dirt, nullptr, false}, // dirt has no properties
        {"x:actions/melting/env_hard", stone, nullptr, false},
        {"x:actions/melting/component", stone, nullptr, false},
        {"x:actions/melting/component", stone, axe, false}, // components hold only in the tool scope
        {"x:actions/melting/component_any", stone, axe, true},
        {"x:actions/melting/tool_component", stone, nullptr, false},
        {"x:actions/melting/tool_component", stone, axe, true},
    };
    for (const Case &c : cases) {
        action_context_t context = actions_test_context_unknown();
        context.held_item = c.held;
        // Checks one action against one block directly, without the index lists, so the conditions
        // are tested apart from listing and ordering.
        EXPECT_EQ(actions_block_applies(action(c.action), c.block, &context), c.pass)
            << c.action << " on " << blocks_def_by_id(c.block)->id << (c.held ? " with axe" : "");
    }

    // All of them through the index, in dense order (equal priority).
    action_context_t context = actions_test_context_unknown();
    context.held_item = axe;
    const action_def_t *out[8];
    // Of the six added actions four pass on stone with the axe held: env_hard and component drop
    // out. The pack's ice action is not listed for stone.
    const uint32_t n = actions_block_match_all(ACTION_TYPE_MELTING, stone, &context, out, 8);
    std::vector<std::string> expected;
    for (const char *name : {"x:actions/melting/open", "x:actions/melting/hard", "x:actions/melting/component_any",
                             "x:actions/melting/tool_component"}) {
        expected.emplace_back(name);
    }
    // Both lists are sorted to compare them as sets, since the dense order is not known from the
    // names. The order itself is checked on the untouched out array below.
    std::vector<std::string> got = _ids(out, n);
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
    for (uint32_t i = 1; i < n; ++i) {
        // The strict comparison also rules out an action that is returned twice.
        EXPECT_LT(actions_def_index(out[i - 1]), actions_def_index(out[i]));
    }
}

// The breaking action asks two things of the held item: that it is a pickaxe, which comes from its
// template, and that it is hard enough, which comes from its material. The steel axe shares the
// material with the steel pickaxe, so only the tool kind tells them apart.
TEST_F(ActionMatchTest, ToolPropertiesComeFromTheHeldItemsMaterial) {
    start();
    const uint16_t stone = block("x:stone");
    const action_def_t *breaking = action("x:actions/breaking/stone");
    action_context_t context = actions_test_context_known(300.0f);
    EXPECT_EQ(actions_block_match(ACTION_TYPE_BREAKING, stone, &context), nullptr) << "no tool";
    context.held_item = item_def("x:pick/x.steel"); // a pickaxe of steel, hardness 8
    EXPECT_EQ(actions_block_match(ACTION_TYPE_BREAKING, stone, &context), breaking);
    context.held_item = item_def("x:axe/x.steel"); // hard enough, but no pickaxe
    EXPECT_EQ(actions_block_match(ACTION_TYPE_BREAKING, stone, &context), nullptr);
    EXPECT_TRUE(actions_tool_matches(breaking, item_def("x:pick/x.steel")));
    EXPECT_FALSE(actions_tool_matches(breaking, item_def("x:axe/x.steel")));
    // Melting ice matched in the first test without a tool, yet this returns false. The function
    // tells whether a tool satisfies an action's tool demand, not whether the action could run
    // while the tool is held. A null action is false as well.
    EXPECT_FALSE(actions_tool_matches(action("x:actions/melting/ice"), item_def("x:pick/x.steel")));
    EXPECT_FALSE(actions_tool_matches(nullptr, item_def("x:pick/x.steel")));

    // Chopping any wood needs an axe.
    context.held_item = item_def("x:axe/x.steel");
    EXPECT_EQ(actions_block_match(ACTION_TYPE_USING, block("x:oak"), &context), action("x:actions/using/chop"));
    EXPECT_EQ(actions_block_match(ACTION_TYPE_USING, block("x:birch"), &context), action("x:actions/using/chop"));
    context.held_item = item_def("x:pick/x.steel");
    EXPECT_EQ(actions_block_match(ACTION_TYPE_USING, block("x:oak"), &context), nullptr);
}

// Covers how one target spreads over many block lists: a template id reaches its variants, a tag
// its members and "*" every block. The priorities differ so that the merged order can be checked,
// apart from one deliberate tie.
TEST_F(ActionMatchTest, BlockListsExpandTemplatesTagsAndAnyBlock) {
    write("x/actions/breaking/planks.json", R"({"target": {"block": "x:planks"}, "priority": 1})");
    write("x/actions/breaking/woods.json", R"({"target": {"block": "#x:woods"}, "priority": 2})");
    write("x/actions/breaking/everything.json", R"({"target": {"block": "*"}, "priority": -1})");
    // An unknown target is only a warning: loading goes on, and the other actions are still
    // indexed.
    write("x/actions/breaking/ghost.json", R"({"target": {"block": "x:ghost"}})");
    // Reaches oak twice, once by id and once through the tag, to check that it is listed once. It
    // shares priority 2 with the woods action, so their order falls to the dense index.
    write("x/actions/breaking/both.json", R"({"targets": [{"block": "x:oak"}, {"block": "#x:woods"}], "priority": 2})");
    write("x/actions/using/stick.json", R"({"target": {"item": "x:stick"}})");
    const std::string log = start();
    EXPECT_TRUE(contains(log, "[W][Actions] Action targets unknown block 'x:ghost'")) << log;

    action_context_t context = actions_test_context_unknown();
    const action_def_t *out[8];
    // The lambda holds context by reference, so a later change to held_item affects the next call.
    // It also reuses out, which works because _ids copies the ids before returning.
    auto listed = [&](const char *block_id) {
        return _ids(out, actions_block_match_all(ACTION_TYPE_BREAKING, block(block_id), &context, out, 8));
    };
    using V = std::vector<std::string>;
    // Priority first; equal priorities by dense index; an action that reaches a block twice is listed once.
    const int32_t woods = actions_def_index(action("x:actions/breaking/woods"));
    const int32_t both = actions_def_index(action("x:actions/breaking/both"));
    V oak = woods < both ? V{"x:actions/breaking/woods", "x:actions/breaking/both"}
                         : V{"x:actions/breaking/both", "x:actions/breaking/woods"};
    // Priority -1 puts the any-block action behind both actions of priority 2.
    oak.push_back("x:actions/breaking/everything");
    EXPECT_EQ(listed("x:oak"), oak);
    EXPECT_EQ(listed("x:birch"), oak);
    EXPECT_EQ(listed("x:planks/x.oak"), (V{"x:actions/breaking/planks", "x:actions/breaking/everything"}));
    EXPECT_EQ(listed("x:planks/x.birch"), (V{"x:actions/breaking/planks", "x:actions/breaking/everything"}));
    // The pack's stone action is listed too but needs a pickaxe.
    EXPECT_EQ(listed("x:stone"), (V{"x:actions/breaking/everything"}));
    // The tool demand is not waived by an unknown context: with no held item the stone action was
    // missing above, and with the pickaxe it comes in ahead of priority -1.
    context.held_item = item_def("x:pick/x.steel");
    EXPECT_EQ(listed("x:stone"), (V{"x:actions/breaking/stone", "x:actions/breaking/everything"}));
    context.held_item = nullptr;
    EXPECT_EQ(listed("x:dirt"), (V{"x:actions/breaking/everything"}));

    EXPECT_EQ(actions_block_match(ACTION_TYPE_BREAKING, block("x:oak"), &context)->id, std::string(oak[0]));
    // Three actions fit oak. With room for two, the return value is the number written, not the
    // number that fit.
    EXPECT_EQ(actions_block_match_all(ACTION_TYPE_BREAKING, block("x:oak"), &context, out, 2), 2u) << "capacity";

    // actions_block_any takes no context and tells only whether the block has a list for the type,
    // so true does not promise that any action's conditions pass.
    EXPECT_TRUE(actions_block_any(ACTION_TYPE_BREAKING, block("x:dirt")));
    EXPECT_TRUE(actions_block_any(ACTION_TYPE_MELTING, block("x:ice")));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_MELTING, block("x:stone")));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_CRAFT, block("x:oak"))) << "crafts have no block table";
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_MIXING, block("x:lava")));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_BREAKING, 0));
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_NONE, block("x:dirt")));
    // Valid slots run from 0 to block_slot_count - 1, so the count itself is the first id past the
    // end and must give false instead of reading beyond the table.
    EXPECT_FALSE(
        actions_block_any(ACTION_TYPE_BREAKING, static_cast<uint16_t>(g_index.tables.load()->block_slot_count)))
        << "beyond the table";
    // Only types with block lists own a table. Crafts and mixing pairs are indexed elsewhere and
    // leave a null pointer here, which readers of the tables must check before indexing.
    EXPECT_NE(g_index.tables.load()->block_tables[ACTION_TYPE_BREAKING], nullptr);
    EXPECT_EQ(g_index.tables.load()->block_tables[ACTION_TYPE_CRAFT], nullptr);
    EXPECT_EQ(g_index.tables.load()->block_tables[ACTION_TYPE_MIXING], nullptr);
}

// Item lists are filled from targets that name an item, a tag or a template, and only for using
// actions. The breaking action on a stick is written to show that it gets no item list.
TEST_F(ActionMatchTest, UsingActionsOfItems) {
    write("x/actions/using/stick.json", R"({"target": {"item": "x:stick", "count": 3}})");
    write("x/actions/using/logs.json", R"({"target": {"item": "#x:logs"}, "priority": 1})");
    // Items have no hardness of their own here. The condition reads the block the item comes from,
    // so chips of oak pass the minimum of 2 and chips of birch do not.
    write("x/actions/using/chips.json", R"({"target": {"item": "x:chip"},
        "conditions": {"target": {"hardness": {"min": 2}}}})");
    write("x/actions/using/planks.json", R"({"target": {"item": "x:planks"}})");
    write("x/actions/using/ghost.json", R"({"target": {"item": "x:ghost"}})");
    write("x/actions/using/empty_tag.json", R"({"target": {"item": "#x:no_such_tag"}})");
    write("x/actions/breaking/stick.json", R"({"target": {"item": "x:stick"}})");
    const std::string log = start();
    EXPECT_TRUE(contains(log, "[W][Actions] Action targets unknown item 'x:ghost'")) << log;
    // An unknown id is reported, but a tag without members is accepted quietly and simply adds
    // nothing to the lists.
    EXPECT_FALSE(contains(log, "x:no_such_tag")) << "an empty tag is silent\n" << log;

    action_context_t context = actions_test_context_unknown();
    auto first = [&](const char *item_id) {
        const action_def_t *def = actions_item_match(ACTION_TYPE_USING, item(item_id), &context);
        // Turns no match into "-", since a std::string cannot be built from a null pointer.
        return std::string(def ? def->id : "-");
    };
    EXPECT_EQ(first("x:stick"), "x:actions/using/stick");
    EXPECT_EQ(first("x:oak"), "x:actions/using/logs") << "a block item through an items tag";
    EXPECT_EQ(first("x:birch"), "x:actions/using/logs");
    EXPECT_EQ(first("x:chip/x.oak"), "x:actions/using/chips") << "every item of the template";
    EXPECT_EQ(first("x:chip/x.birch"), "-") << "conditions read the item's source block: birch is too soft";
    EXPECT_EQ(first("x:planks/x.oak"), "x:actions/using/planks") << "the items of a block template's variants";
    EXPECT_EQ(first("x:torch"), "-");
    EXPECT_EQ(actions_item_match(ACTION_TYPE_BREAKING, item("x:stick"), &context), nullptr) << "using only";
    EXPECT_EQ(actions_item_match(ACTION_TYPE_USING, 0, &context), nullptr);
    EXPECT_EQ(actions_item_match(ACTION_TYPE_USING, item("x:stick"), nullptr), nullptr);
    const action_def_t *out[4];
    EXPECT_EQ(actions_item_match_all(ACTION_TYPE_USING, item("x:oak"), &context, out, 4), 1u);
    EXPECT_EQ(actions_item_match_all(ACTION_TYPE_BREAKING, item("x:oak"), &context, out, 4), 0u);

    // The source block is found in two steps. The oak chip leads to oak through its material, and
    // the oak item leads to the block it places. A stick has neither and gives 0, the id that
    // stands for no block.
    EXPECT_EQ(actions_item_source_block(item("x:chip/x.oak")), block("x:oak")) << "material first";
    EXPECT_EQ(actions_item_source_block(item("x:oak")), block("x:oak")) << "else the block it places";
    EXPECT_EQ(actions_item_source_block(item("x:stick")), 0);
    EXPECT_EQ(actions_item_source_block(0), 0);

    // Applies: a target naming the item by id, template or tag, and the conditions.
    uint8_t count = 0;
    EXPECT_TRUE(actions_item_applies(action("x:actions/using/stick"), item_def("x:stick"), &context, &count));
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(actions_item_applies(action("x:actions/using/logs"), item_def("x:birch"), &context, &count));
    EXPECT_EQ(count, 1);
    // The count pointer is optional: null asks for the answer only.
    EXPECT_TRUE(actions_item_applies(action("x:actions/using/chips"), item_def("x:chip/x.oak"), &context, nullptr));
    EXPECT_FALSE(actions_item_applies(action("x:actions/using/chips"), item_def("x:chip/x.birch"), &context, nullptr));
    EXPECT_FALSE(actions_item_applies(action("x:actions/using/stick"), item_def("x:torch"), &context, nullptr));
    EXPECT_FALSE(actions_item_applies(action("x:actions/using/stick"), item_def("x:stick"), nullptr, nullptr));

    // Block applies: ids, templates, tags and any-block.
    EXPECT_TRUE(actions_block_applies(action("x:actions/burning/wood"), block("x:oak"), &context));
    EXPECT_FALSE(actions_block_applies(action("x:actions/burning/wood"), block("x:stone"), &context));
    EXPECT_FALSE(actions_block_applies(action("x:actions/using/stick"), block("x:stone"), &context))
        << "targets without a block part are passed over";
}

TEST_F(ActionMatchTest, MixingInEitherOrderWithStatesAndPriorities) {
    // Overlaps the pack's lava and water action on purpose. The higher priority makes it win when
    // its condition holds, and the liquid condition applies to both sides, so one solid side
    // brings the pack's action back.
    write("x/actions/mixing/liquids.json", R"({"targets": [{"block": "x:lava", "count": 3},
        {"block": "#x:liquids", "count": 4}], "priority": 5,
        "conditions": {"target": {"state": "liquid"}}})");
    write("x/actions/mixing/three.json", R"({"targets": [{"block": "x:a"}, {"block": "x:b"}, {"block": "x:c"}]})");
    const std::string log = start();
    EXPECT_TRUE(contains(log, "[W][Actions] Mixing action 'x:actions/mixing/three' needs exactly 2 targets")) << log;
    const uint16_t lava = block("x:lava"), water = block("x:water");
    const action_def_t *pack = action("x:actions/mixing/lava_water");
    const action_def_t *liquids = action("x:actions/mixing/liquids");
    ASSERT_NE(pack, nullptr);
    ASSERT_NE(liquids, nullptr);
    // Lava with the liquids tag pairs lava with water only, never a block with itself.
    EXPECT_EQ(g_index.tables.load()->mix_pair_count, 2u);

    action_context_t context = actions_test_context_known(300.0f);
    action_mix_result_t result{};
    // The arguments are a block and its state for each side. amount_a belongs to the first block
    // passed and amount_b to the second, whatever order the action lists them in.
    ASSERT_TRUE(actions_mixing_match(lava, 1, water, 1, &context, &result));
    EXPECT_EQ(result.action, liquids) << "higher priority";
    EXPECT_EQ(result.amount_a, 3);
    EXPECT_EQ(result.amount_b, 4);

    // A solid side fails the liquids action's state condition; the pack's pair is left.
    ASSERT_TRUE(actions_mixing_match(lava, 0, water, 1, &context, &result));
    EXPECT_EQ(result.action, pack);
    EXPECT_EQ(result.amount_a, 2);
    EXPECT_EQ(result.amount_b, 1);
    // The pack's action takes 2 of lava and 1 of water. Here water comes first, so the amounts
    // must be swapped to a = 1 and b = 2, or the caller would take the wrong amount from each
    // side.
    ASSERT_TRUE(actions_mixing_match(water, 1, lava, 0, &context, &result));
    EXPECT_EQ(result.action, pack) << "the pair listed as (lava, water) matches (water, lava)";
    EXPECT_EQ(result.amount_a, 1) << "amounts swapped";
    EXPECT_EQ(result.amount_b, 2);

    // The liquids action needs lava on one side, so two waters form no pair even though water
    // belongs to the tag.
    EXPECT_FALSE(actions_mixing_match(water, 1, water, 1, &context, &result));
    EXPECT_FALSE(actions_mixing_match(0, 1, water, 1, &context, &result));
    EXPECT_FALSE(actions_mixing_match(lava, 1, 0, 1, &context, &result));
    EXPECT_FALSE(actions_mixing_match(lava, 1, block("x:stone"), 1, &context, &result));
    EXPECT_FALSE(actions_mixing_match(lava, 1, water, 1, nullptr, &result));
}

TEST_F(ActionMatchTest, CraftFitsTakeFromTheStacksInOrder) {
    write("x/tags/items/either.json", R"({"values": ["x:torch", "x:stick"]})");
    write("x/actions/craft/logs_and_stick.json", R"({"targets": [{"item": "#x:logs", "count": 2},
        {"item": "x:stick"}]})");
    // The tag accepts a torch or a stick while the second ingredient accepts only a torch, so a
    // wrong serving order can fail with stacks that would do.
    write("x/actions/craft/fewest_first.json", R"({"targets": [{"item": "#x:either"}, {"item": "x:torch"}]})");
    write("x/actions/craft/hot.json", R"({"targets": [{"item": "x:torch"}],
        "conditions": {"environment": {"temperature": {"min": 1000}}}})");
    // Uses each part an ingredient can have: an item with a material, a block that the item must
    // place, and a material alone.
    write("x/actions/craft/parts.json", R"({"targets": [{"item": "x:chip", "material": "x:oak"},
        {"block": "#x:woods"}, {"material": "#x:metals"}]})");
    const std::string log = start();
    // Craft warnings start with these words, so their absence shows that each ingredient found at
    // least one item.
    EXPECT_FALSE(contains(log, "Craft action")) << log;

    const action_context_t context = actions_test_context_known(300.0f);
    const uint16_t oak = item("x:oak"), birch = item("x:birch"), stick = item("x:stick"), torch = item("x:torch");

    // An items tag taking two, one plain item: one from each stack.
    {
        // taken is indexed by stack and item by ingredient. The logs ingredient needs 2 and draws
        // 1 oak from stack 0 and 1 birch from stack 2, and the stick comes from stack 1. item[0]
        // reports oak, the first item drawn for that ingredient.
        const action_craft_stack_t stacks[] = {{oak, 1}, {stick, 1}, {birch, 1}};
        action_craft_fit_t fit{};
        ASSERT_TRUE(actions_craft_applies(action("x:actions/craft/logs_and_stick"), stacks, 3, &context, &fit));
        EXPECT_EQ(fit.taken[0], 1u);
        EXPECT_EQ(fit.taken[1], 1u);
        EXPECT_EQ(fit.taken[2], 1u);
        EXPECT_EQ(fit.item[0], oak);
        EXPECT_EQ(fit.item[1], stick);
        // With one log the count of 2 is not reached, so the craft fails even though each
        // ingredient finds a matching item.
        const action_craft_stack_t short_stacks[] = {{oak, 1}, {stick, 1}};
        EXPECT_FALSE(actions_craft_applies(action("x:actions/craft/logs_and_stick"), short_stacks, 2, &context, &fit));
        // Only what the craft needs is taken: 2 of the 5 oak and 1 of the 2 sticks.
        const action_craft_stack_t big[] = {{oak, 5}, {stick, 2}};
        ASSERT_TRUE(actions_craft_applies(action("x:actions/craft/logs_and_stick"), big, 2, &context, &fit));
        EXPECT_EQ(fit.taken[0], 2u);
        EXPECT_EQ(fit.taken[1], 1u);
    }
    // The ingredient with the fewest options is served first.
    {
        // In listed order the tag would take the torch from the first stack and leave the second
        // ingredient with a stick it cannot use. Serving the torch ingredient first leaves the
        // stick for the tag, and item still follows the listed order.
        const action_craft_stack_t stacks[] = {{torch, 1}, {stick, 1}};
        action_craft_fit_t fit{};
        ASSERT_TRUE(actions_craft_applies(action("x:actions/craft/fewest_first"), stacks, 2, &context, &fit));
        EXPECT_EQ(fit.item[0], stick);
        EXPECT_EQ(fit.item[1], torch);
        EXPECT_EQ(fit.taken[0], 1u);
        EXPECT_EQ(fit.taken[1], 1u);
    }
    // Conditions are checked after the fit.
    {
        const action_craft_stack_t stacks[] = {{torch, 1}};
        EXPECT_FALSE(actions_craft_applies(action("x:actions/craft/hot"), stacks, 1, &context, nullptr));
        const action_context_t hot = actions_test_context_known(1500.0f);
        EXPECT_TRUE(actions_craft_applies(action("x:actions/craft/hot"), stacks, 1, &hot, nullptr));
        // The array holds a torch, but the stack count of 0 rules, so nothing is available to fit.
        EXPECT_FALSE(actions_craft_applies(action("x:actions/craft/hot"), stacks, 0, &hot, nullptr));
        EXPECT_FALSE(actions_craft_applies(action("x:actions/melting/ice"), stacks, 1, &hot, nullptr)) << "no craft";
    }
    // Item, block and material parts of ingredients.
    {
        const action_def_t *parts = action("x:actions/craft/parts");
        const uint16_t chip_oak = item("x:chip/x.oak"), chip_birch = item("x:chip/x.birch");
        const uint16_t pick = item("x:pick/x.steel"), axe = item("x:axe/x.steel");
        const action_craft_stack_t good[] = {{chip_oak, 1}, {birch, 1}, {axe, 1}};
        EXPECT_TRUE(actions_craft_applies(parts, good, 3, &context, nullptr));
        // The stacks come in another order than the ingredients. The oak chip is found in the last
        // stack, and the steel pickaxe serves as the metal.
        const action_craft_stack_t good2[] = {{pick, 1}, {oak, 1}, {chip_oak, 1}};
        EXPECT_TRUE(actions_craft_applies(parts, good2, 3, &context, nullptr));
        // The template matches but the material is birch, so the first ingredient stays unserved.
        const action_craft_stack_t wrong_material[] = {{chip_birch, 1}, {birch, 1}, {axe, 1}};
        EXPECT_FALSE(actions_craft_applies(parts, wrong_material, 3, &context, nullptr));
        const action_craft_stack_t no_block_item[] = {{chip_oak, 1}, {chip_birch, 1}, {axe, 1}};
        EXPECT_FALSE(actions_craft_applies(parts, no_block_item, 3, &context, nullptr))
            << "a chip of birch is made of wood but places no block";
    }
    // Match all: every craft the stacks fit whose conditions pass, by priority (the planks craft has 3).
    {
        const action_craft_stack_t stacks[] = {{oak, 2}, {stick, 1}, {torch, 1}};
        const action_def_t *out[8];
        // Each craft is fitted against the full stacks, so one match uses up nothing for the next:
        // the single stick serves both fewest_first and logs_and_stick.
        const uint32_t n = actions_craft_match_all(stacks, 3, &context, out, 8);
        ASSERT_EQ(n, 3u);
        EXPECT_STREQ(out[0]->id, "x:actions/craft/planks");
        std::vector<std::string> rest = {out[1]->id, out[2]->id};
        // These two have equal priority, so their order depends on the dense index. Sorting keeps
        // the check independent of it.
        std::sort(rest.begin(), rest.end());
        EXPECT_EQ(rest, (std::vector<std::string>{"x:actions/craft/fewest_first", "x:actions/craft/logs_and_stick"}))
            << "the hot craft fits but fails its condition";
        EXPECT_EQ(actions_craft_match_all(stacks, 3, &context, out, 1), 1u);
        EXPECT_EQ(actions_craft_match_all(stacks, 0, &context, out, 8), 0u);
    }
}

// Crafts that cannot be indexed as written give a warning and do not stop the load. The seventy
// valid crafts then show how many candidates one match considers.
TEST_F(ActionMatchTest, CraftIndexWarningsAndTheCandidateLimit) {
    std::string nine = R"({"targets": [)";
    for (int i = 0; i < 9; ++i) {
        // The comma goes before each entry but the first, which keeps the array valid JSON.
        nine += std::string(i ? "," : "") + R"({"item": "x:stick"})";
    }
    write("x/actions/craft/nine.json", nine + "]}");
    write("x/actions/craft/never.json", R"({"targets": [{"item": "x:stick"}, {"item": "#x:no_such_tag"}]})");
    write("x/actions/craft/ghost.json", R"({"targets": [{"item": "x:ghost"}]})");
    // Seventy crafts that one stick fits; priorities 0..69, so the first 64 considered are 69 down to 6.
    for (int i = 0; i < 70; ++i) {
        write("x/actions/craft/many/c" + std::to_string(i) + ".json",
              R"({"targets": [{"item": "x:stick"}], "priority": )" + std::to_string(i) + "}");
    }
    const std::string log = start();
    EXPECT_TRUE(contains(log, "[W][Actions] Craft action 'x:actions/craft/nine' lists more than 8 ingredients")) << log;
    // The log numbers ingredients from 1, so ingredient 2 is the empty tag at index 1.
    EXPECT_TRUE(contains(log, "[W][Actions] Craft action 'x:actions/craft/never' ingredient 2 matches no item — it "
                              "can never be made"))
        << log;
    EXPECT_TRUE(contains(log, "[W][Actions] Action targets unknown item 'x:ghost'")) << log;
    EXPECT_TRUE(contains(log, "Craft action 'x:actions/craft/ghost' ingredient 1 matches no item")) << log;
    // 70 numbered crafts plus nine, never and ghost make 73, and the pack's planks craft makes 74.
    // The counter follows the loaded definitions, not the ones that can be matched.
    EXPECT_EQ(g_index.type_counters[ACTION_TYPE_CRAFT].load(), 74u) << "skipped crafts are counted";

    const action_context_t context = actions_test_context_unknown();
    const action_craft_stack_t stacks[] = {{item("x:stick"), 1}};
    // Room for 100 is more than the 70 crafts that fit, so the candidate limit and not the
    // capacity ends the list.
    const action_def_t *out[100];
    const uint32_t n = actions_craft_match_all(stacks, 1, &context, out, 100);
    ASSERT_EQ(n, ACTIONS_CRAFT_CANDIDATES_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        // Candidates are taken from the highest priority down: entry 0 has 69 and entry 63 has 6.
        // The crafts with priorities 5 to 0 fit as well but fall beyond the limit.
        EXPECT_EQ(out[i]->priority, static_cast<int32_t>(69 - i)) << i;
    }
    EXPECT_FALSE(actions_craft_applies(action("x:actions/craft/nine"), stacks, 1, &context, nullptr));
}

} // namespace
