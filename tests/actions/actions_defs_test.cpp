// Action definitions: the twelve trigger folders and the unknown one, every key with its default, targets,
// results with target references and modifiers, condition scopes with their messages, and rescans that
// keep what cannot be read and drop what is gone.
#include "actions_test_support.h"

#include <string>
#include <vector>

namespace {

using ActionDefsTest = ActionsFixture;

TEST_F(ActionDefsTest, TypeNamesParseToTheirNumbers) {
    // The order is the type numbering itself: "melting" must parse to 0 and "craft" to 11. The
    // loop below runs to ACTION_TYPE_COUNT, so a new type needs its name here, at the position of
    // its number, or the loop reads past the array.
    const char *names[] = {"melting", "freezing", "evaporating", "condensing", "burning",   "mixing",
                           "using",   "breaking", "growing",     "wetting",    "corroding", "craft"};
    for (uint8_t i = 0; i < ACTION_TYPE_COUNT; ++i) {
        EXPECT_EQ(actions_type_parse(names[i]), i) << names[i];
    }
    // Matching is exact: a capital letter, a longer word that begins with a valid name, an empty
    // string and null give ACTION_TYPE_NONE.
    for (const char *other : {"Melting", "crafts", "", "dancing"}) {
        EXPECT_EQ(actions_type_parse(other), ACTION_TYPE_NONE) << other;
    }
    EXPECT_EQ(actions_type_parse(nullptr), ACTION_TYPE_NONE);
}

TEST_F(ActionDefsTest, PackDefinesEveryTriggerFolderWithItsScopes) {
    // The pack has to load without a single "[Actions]" log line, although one of its folders,
    // "dancing", is no known type. An unknown trigger folder is accepted silently, and a new
    // warning for it would fail here.
    const std::string log = start();
    EXPECT_FALSE(contains(log, "[Actions]")) << log;
    registry_t *registry = actions_registry_get();
    ASSERT_NE(registry, nullptr);
    // One action for each of the twelve trigger types, plus the one in "dancing".
    EXPECT_EQ(registry_count(registry), 13u);
    EXPECT_STREQ(registry_type_name(registry), "action");
    EXPECT_EQ(registries_instance_get()->get("action"), registry);

    struct Case {
        const char *id;
        uint8_t type;
        const char *type_name;
    };
    // The types are written as plain numbers, so renumbering the constants fails this table
    // instead of passing unnoticed.
    const Case cases[] = {
        {"x:actions/melting/ice", 0, "melting"},
        {"x:actions/freezing/water", 1, "freezing"},
        {"x:actions/evaporating/water", 2, "evaporating"},
        {"x:actions/condensing/steam", 3, "condensing"},
        {"x:actions/burning/wood", 4, "burning"},
        {"x:actions/mixing/lava_water", 5, "mixing"},
        {"x:actions/using/chop", 6, "using"},
        {"x:actions/breaking/stone", 7, "breaking"},
        {"x:actions/growing/dirt", 8, "growing"},
        {"x:actions/wetting/dirt", 9, "wetting"},
        {"x:actions/corroding/steel", 10, "corroding"},
        {"x:actions/craft/planks", 11, "craft"},
        {"x:actions/dancing/jig", ACTION_TYPE_NONE, "dancing"},
    };
    for (const Case &c : cases) {
        const action_def_t *def = action(c.id);
        ASSERT_NE(def, nullptr) << c.id;
        // id() returns a const char pointer, and EXPECT_EQ compares such pointers by address. The
        // id checks in these tests therefore ask for the same interned string, not merely for
        // equal text; a definition holding its own copy would fail.
        EXPECT_EQ(def->id, id(c.id));
        EXPECT_EQ(def->trigger_type, c.type) << c.id;
        EXPECT_EQ(def->trigger_type_name, id(c.type_name)) << c.id;
        // Definition and index must lead back to each other, for the unknown type as well. The
        // lowest index is 1, since index 0 stands for no definition (see the lookups at the end of
        // this test).
        const int32_t index = actions_def_index(def);
        ASSERT_GE(index, 1) << c.id;
        EXPECT_EQ(actions_def_by_index(static_cast<uint32_t>(index)), def);
        // The unknown type is left out because it never counts as present, even with "dancing/jig"
        // registered; the line after the loop checks that.
        if (c.type < ACTION_TYPE_COUNT) {
            EXPECT_TRUE(actions_type_present(c.type)) << c.id;
        }
    }
    EXPECT_FALSE(actions_type_present(ACTION_TYPE_NONE));
    EXPECT_EQ(g_index.type_counters[ACTION_TYPE_USING].load(), 1u);

    // Scopes as written.
    const action_def_t *melting = action("x:actions/melting/ice");
    ASSERT_EQ(melting->environment_scope.range_count, 1);
    EXPECT_EQ(melting->environment_scope.ranges[0].property, ACTION_PROP_TEMPERATURE);
    EXPECT_FLOAT_EQ(melting->environment_scope.ranges[0].min, 273.15f);
    EXPECT_FLOAT_EQ(melting->environment_scope.ranges[0].max, 1e30f) << "a missing bound keeps its default";
    // -1 means that the condition is not asked for. 0 is a real demand: "wet": false is stored as
    // 0 and the state "solid" as 0, so a scope that was merely zeroed would filter on both.
    EXPECT_EQ(melting->target_scope.state, -1);
    EXPECT_EQ(melting->target_scope.wet, -1);
    EXPECT_EQ(melting->sky, -1);

    EXPECT_EQ(action("x:actions/evaporating/water")->target_scope.state, 1);
    EXPECT_FLOAT_EQ(action("x:actions/evaporating/water")->chance, 0.25f);
    EXPECT_EQ(action("x:actions/condensing/steam")->target_scope.state, 2);
    EXPECT_EQ(action("x:actions/wetting/dirt")->target_scope.wet, 1);

    const action_def_t *chop = action("x:actions/using/chop");
    ASSERT_EQ(chop->tool_scope.component_count, 1);
    EXPECT_EQ(chop->tool_scope.components[0], id("x:axe"));
    EXPECT_FLOAT_EQ(chop->base_cooldown, 0.5f);

    const action_def_t *breaking = action("x:actions/breaking/stone");
    // One scope can hold component and range conditions side by side, here an x:pickaxe and a
    // hardness of at least 7, each with its own count.
    ASSERT_EQ(breaking->tool_scope.component_count, 1);
    EXPECT_EQ(breaking->tool_scope.components[0], id("x:pickaxe"));
    ASSERT_EQ(breaking->tool_scope.range_count, 1);
    EXPECT_EQ(breaking->tool_scope.ranges[0].property, ACTION_PROP_HARDNESS);
    EXPECT_FLOAT_EQ(breaking->tool_scope.ranges[0].min, 7.0f);
    ASSERT_EQ(breaking->result_count, 1);
    // A reference to a target is stored in two parts: the bare "_target" id in the item, and the
    // number in target_index. Targets count from 1, so 1 is the first one.
    EXPECT_EQ(breaking->results[0].item, id("_target"));
    EXPECT_EQ(breaking->results[0].target_index, 1);

    const action_def_t *growing = action("x:actions/growing/dirt");
    EXPECT_EQ(growing->sky, 1);
    ASSERT_EQ(growing->season_count, 2);
    EXPECT_EQ(growing->seasons[0], id("x:spring"));
    EXPECT_EQ(growing->seasons[1], id("x:summer"));
    EXPECT_EQ(growing->environment_scope.range_count, 0) << "season and sky are no scope conditions";

    const action_def_t *corroding = action("x:actions/corroding/steel");
    // Mode 0 is what "all" and absent conditions give in the tests below; this action selects the
    // other mode.
    EXPECT_EQ(corroding->conditions_mode, 1);
    EXPECT_EQ(corroding->environment_scope.wet, 1);
    // Stack height has its own field and flag and does not use up one of the entries in ranges.
    // Its property is filled in all the same.
    EXPECT_EQ(corroding->environment_scope.has_stack_range, 1);
    EXPECT_EQ(corroding->environment_scope.stack_range.property, ACTION_PROP_STACK_HEIGHT);
    EXPECT_FLOAT_EQ(corroding->environment_scope.stack_range.min, 2.0f);
    EXPECT_FLOAT_EQ(corroding->environment_scope.stack_range.max, 5.0f);
    ASSERT_EQ(corroding->result_count, 1);
    EXPECT_EQ(corroding->results[0].modifier, ACTION_MODIFIER_TEMPERATURE);
    // temperature_set tells how to read modifier_value: 0 means add it, 1 means set the
    // temperature to it. Here the value is a change of 5; "set": 300 in the results test is an
    // absolute 300.
    EXPECT_EQ(corroding->results[0].temperature_set, 0);
    EXPECT_FLOAT_EQ(corroding->results[0].modifier_value, 5.0f);

    const action_def_t *mixing = action("x:actions/mixing/lava_water");
    ASSERT_EQ(mixing->target_count, 2);
    EXPECT_EQ(mixing->targets[0].block, id("x:lava"));
    EXPECT_EQ(mixing->targets[0].count, 2);
    EXPECT_EQ(mixing->targets[1].count, 1);

    const action_def_t *craft = action("x:actions/craft/planks");
    EXPECT_EQ(craft->priority, 3);
    EXPECT_EQ(craft->icon, id("x:icons/planks"));
    // The name key has the form of the id with its slashes turned into dots:
    // "x:actions/craft/planks" becomes "x:actions.craft.planks". The typed.json file in the next
    // test gives no name and gets its key in the same way.
    EXPECT_EQ(craft->name_key, id("x:actions.craft.planks"));
    ASSERT_EQ(craft->target_count, 1);
    EXPECT_EQ(craft->targets[0].item, id("x:logs"));
    // A tag is stored without its leading '#', and only this flag tells it from a plain item id of
    // the same text. Code that compares the id without reading the flag would mix up the two.
    EXPECT_EQ(craft->targets[0].item_is_tag, 1);
    EXPECT_EQ(craft->results[0].material, id("_target"));

    const action_def_t *burning = action("x:actions/burning/wood");
    EXPECT_EQ(burning->targets[0].block, id("x:woods"));
    EXPECT_EQ(burning->targets[0].block_is_tag, 1);
    EXPECT_EQ(burning->results[0].modifier, ACTION_MODIFIER_IGNITE);
    EXPECT_EQ(burning->results[0].place, ACTION_PLACE_SPREAD);
    EXPECT_EQ(burning->results[0].max_per_cell, 1) << "spread without max_per_cell";
    EXPECT_FLOAT_EQ(burning->base_duration, 4.0f);

    // The unknown folder registers but is never indexed.
    EXPECT_FALSE(actions_block_any(ACTION_TYPE_NONE, block("x:stone")));
    // The query is complete, with a real block and a context, and must still find nothing for the
    // unknown type.
    const action_context_t context = actions_test_context_unknown();
    EXPECT_EQ(actions_block_match(ACTION_TYPE_NONE, block("x:stone"), &context), nullptr);

    // Lookups of nothing.
    EXPECT_EQ(actions_def_get(nullptr), nullptr);
    EXPECT_EQ(actions_def_get("x:actions/melting/none"), nullptr);
    EXPECT_EQ(actions_def_index(nullptr), -1);
    // Valid indices run from 1 to ACTIONS_INDEX_SPACE - 1; both neighbours of that range answer
    // null instead of reading outside it.
    EXPECT_EQ(actions_def_by_index(0), nullptr);
    EXPECT_EQ(actions_def_by_index(ACTIONS_INDEX_SPACE), nullptr);
}

TEST_F(ActionDefsTest, TopLevelKeysTakeTheirDefaultsWhenAbsentOrMistyped) {
    // plain.json leaves the optional keys out and wrong.json gives them with the wrong JSON type.
    // One loop then checks both against the same values, because a mistyped key has to act exactly
    // like an absent one. typed.json holds well-typed values, some of them outside the usual
    // range.
    write("x/actions/melting/plain.json", R"({"target": {"block": "x:a"}})");
    write("x/actions/melting/typed.json", R"({"target": {"block": "x:a"}, "consume": false, "chance": 2.5,
        "priority": 7.9, "base_duration": -3, "base_cooldown": 1.5, "base_range": -0.1, "icon": "x:i",
        "hidden": true})");
    write("x/actions/melting/wrong.json", R"({"target": {"block": "x:a"}, "consume": "no", "chance": "half",
        "priority": "9", "base_duration": "4", "icon": 5, "hidden": 1, "conditions": "hot"})");
    const std::string log = start_bare();
    // A wrong type in an optional key is no reason to refuse the action. Only structural problems
    // are, as the next test shows.
    EXPECT_FALSE(contains(log, "Failed to parse")) << log;

    for (const char *name : {"x:actions/melting/plain", "x:actions/melting/wrong"}) {
        const action_def_t *def = action(name);
        ASSERT_NE(def, nullptr) << name;
        EXPECT_EQ(def->consume, 1) << name;
        EXPECT_FLOAT_EQ(def->chance, 1.0f) << name;
        EXPECT_EQ(def->priority, 0) << name;
        // The text "4" is not converted to a number, just as the number 1 is not taken as a bool
        // for hidden.
        EXPECT_EQ(def->base_duration, 0.0f) << name;
        EXPECT_EQ(def->icon, nullptr) << name;
        EXPECT_EQ(def->hidden, 0) << name;
        EXPECT_EQ(def->result_count, 0) << name;
        // With no results the pointer is null, so a reader has to go by result_count before
        // touching results.
        EXPECT_EQ(def->results, nullptr) << name;
        EXPECT_EQ(def->conditions_mode, 0) << name;
        EXPECT_EQ(def->sky, -1) << name;
        EXPECT_EQ(def->season_count, 0) << name;
        // The three scopes are checked alike, since a "conditions" value that is not an object
        // must leave all of them unset.
        for (const action_scope_t *scope : {&def->target_scope, &def->tool_scope, &def->environment_scope}) {
            EXPECT_EQ(scope->state, -1) << name;
            EXPECT_EQ(scope->wet, -1) << name;
            EXPECT_EQ(scope->component_count, 0) << name;
            EXPECT_EQ(scope->range_count, 0) << name;
            EXPECT_EQ(scope->has_stack_range, 0) << name;
        }
    }
    const action_def_t *typed = action("x:actions/melting/typed");
    ASSERT_NE(typed, nullptr);
    EXPECT_EQ(typed->consume, 0);
    EXPECT_FLOAT_EQ(typed->chance, 2.5f) << "not clamped";
    EXPECT_EQ(typed->priority, 7) << "truncated";
    // Durations, cooldowns and ranges have a floor of 0, so -3 and -0.1 both become 0. Chance has
    // no such limit above: 2.5 stays 2.5.
    EXPECT_EQ(typed->base_duration, 0.0f) << "negative read as 0";
    EXPECT_FLOAT_EQ(typed->base_cooldown, 1.5f);
    EXPECT_EQ(typed->base_range, 0.0f);
    EXPECT_EQ(typed->icon, id("x:i"));
    EXPECT_EQ(typed->hidden, 1);
    EXPECT_EQ(typed->name_key, id("x:actions.melting.typed"));
}

TEST_F(ActionDefsTest, StructuralProblemsFailTheActionWithTheAssetNamed) {
    struct Case {
        const char *file;
        const char *text;
        const char *key;
    };
    // The text has to live in a named string declared before the table, because the table keeps
    // only the pointer from c_str(). Each element is a valid target by itself, so the refusal
    // comes from there being 256 of them.
    const std::string many_targets = [] {
        std::string text = R"({"targets": [)";
        for (int i = 0; i < 256; ++i) {
            text += std::string(i ? "," : "") + R"({"block": "x:a"})";
        }
        return text + "]}";
    }();
    // Each row leaves the action without a usable trigger or target: no trigger folder, a root
    // that is an array, no target key, an empty list, too many targets, a list in which no element
    // names anything, and a "target" that is an array. In bad_elements the elements are only
    // skipped one by one; the action fails because none remains.
    const Case cases[] = {
        {"x/actions/loose.json", R"({"target": {"block": "x:a"}})", "x:actions/loose"}, // no trigger folder
        {"x/actions/melting/array.json", R"([{"target": {"block": "x:a"}}])", "x:actions/melting/array"},
        {"x/actions/melting/none.json", R"({"results": [{"block": "x:a"}]})", "x:actions/melting/none"},
        {"x/actions/melting/empty.json", R"({"targets": []})", "x:actions/melting/empty"},
        {"x/actions/melting/many.json", many_targets.c_str(), "x:actions/melting/many"},
        {"x/actions/melting/bad_elements.json", R"({"targets": [5, {"count": 2}, {"block": 3}]})",
         "x:actions/melting/bad_elements"},
        {"x/actions/melting/target_array.json", R"({"target": [{"block": "x:a"}]})", "x:actions/melting/target_array"},
    };
    // All the files are written before the single start, so the scan meets them together and has
    // to report each one. A parser that gave up at the first bad file would miss the rest.
    for (const Case &c : cases) {
        write(c.file, c.text);
    }
    const std::string log = start_bare();
    for (const Case &c : cases) {
        // The closing quote is part of the searched text, so a longer id that merely begins with
        // this key cannot satisfy the check.
        EXPECT_TRUE(contains(log, std::string("[Actions] Failed to parse action definition '") + c.key + "'"))
            << c.key << "\n"
            << log;
        EXPECT_EQ(action(c.key), nullptr) << c.key;
    }
    // The registry itself must exist even when every file was refused; it is just empty.
    EXPECT_EQ(registry_count(actions_registry_get()), 0u);
}

TEST_F(ActionDefsTest, TargetsAndTheOneTargetWarning) {
    // An object under "targets" is not wrapped into a list. It is passed over, and "target"
    // supplies the only entry, x:b.
    write("x/actions/breaking/fallback.json", R"({"targets": {"block": "x:a"}, "target": {"block": "x:b"}})");
    write("x/actions/breaking/forms.json", R"({"targets": [
        {"block": "*", "count": 0.5},
        {"block": "#x:rocks", "count": 300},
        {"item": "#x:tools", "material": "#x:metals", "count": 3.9},
        {"material": "x:oak"},
        {"count": 4},
        "x:skipped"]})");
    // Craft and mixing are the types that may list several targets without a warning; the two pair
    // files check this against the breaking action above.
    write("x/actions/craft/pair.json", R"({"targets": [{"item": "x:a"}, {"item": "x:b"}]})");
    write("x/actions/mixing/pair.json", R"({"targets": [{"block": "x:a"}, {"block": "x:b"}]})");
    const std::string log = start_bare();

    const action_def_t *fallback = action("x:actions/breaking/fallback");
    ASSERT_NE(fallback, nullptr);
    ASSERT_EQ(fallback->target_count, 1);
    EXPECT_EQ(fallback->targets[0].block, id("x:b")) << "\"targets\" not an array: \"target\" is used";

    const action_def_t *forms = action("x:actions/breaking/forms");
    ASSERT_NE(forms, nullptr);
    // Six elements go in and four stay: {"count": 4} names no block, item or material, and
    // "x:skipped" is no object. The kept ones close up, so the indices below follow the kept
    // order.
    ASSERT_EQ(forms->target_count, 4) << "elements that name nothing are skipped";
    // The wildcard "*" is stored as a flag with a null block, so code has to test any_block before
    // it compares the block id.
    EXPECT_EQ(forms->targets[0].any_block, 1);
    EXPECT_EQ(forms->targets[0].block, nullptr);
    EXPECT_EQ(forms->targets[0].count, 1) << "0.5 reads as 1";
    EXPECT_EQ(forms->targets[1].block, id("x:rocks"));
    EXPECT_EQ(forms->targets[1].block_is_tag, 1);
    EXPECT_EQ(forms->targets[1].count, 255) << "a count beyond the byte is held at 255";
    EXPECT_EQ(forms->targets[2].item, id("x:tools"));
    EXPECT_EQ(forms->targets[2].item_is_tag, 1);
    EXPECT_EQ(forms->targets[2].material, id("x:metals"));
    EXPECT_EQ(forms->targets[2].material_is_tag, 1);
    EXPECT_EQ(forms->targets[2].block, nullptr);
    // Counts lose their fraction and are held between 1 and 255: 3.9 becomes 3, 0.5 becomes 0 and
    // is raised to 1, and 300 comes down to 255.
    EXPECT_EQ(forms->targets[2].count, 3);
    EXPECT_EQ(forms->targets[3].material, id("x:oak"));
    EXPECT_EQ(forms->targets[3].material_is_tag, 0);

    // The number in the message is that of the kept targets, 4, not of the six elements in the
    // file. The whole sentence is compared, so rewording the warning means changing it here too.
    EXPECT_TRUE(contains(log, "[W][Actions] Action 'x:actions/breaking/forms' lists 4 targets, but 'breaking' "
                              "matches ONE target — this is not an ingredient list (it fires on any single match); "
                              "did you mean a craft?"))
        << log;
    EXPECT_FALSE(contains(log, "Action 'x:actions/craft/pair' lists")) << log;
    EXPECT_FALSE(contains(log, "Action 'x:actions/mixing/pair' lists")) << log;
    EXPECT_FALSE(contains(log, "Action 'x:actions/breaking/fallback' lists")) << log;
}

TEST_F(ActionDefsTest, ResultsReferencesModifiersAndPlaces) {
    write("x/actions/using/results.json", R"({"target": {"block": "x:a"}, "results": [
        {"item": "_target2", "count": 0},
        {"item": "_target0"},
        {"item": "target", "material": "target9"},
        {"item": "_target12", "material": "x:oak"},
        {"block": "x:b", "modify": "temperature", "set": 300, "add": 5},
        {"modify": "temperature", "add": -20, "place": "face"},
        {"modify": "temperature"},
        {"modify": "extinguish", "place": "sideways", "max_per_cell": 0},
        {"block": "x:c", "modify": "melt", "place": "spread", "max_per_cell": 70000},
        {"block": "x:d", "properties": {"temperature": 350}, "place": "above", "max_per_cell": 3},
        {"material": "x:oak"},
        "x:skipped"]})");
    write("x/actions/using/no_results.json", R"({"target": {"block": "x:a"}, "results": {"block": "x:b"}})");
    const std::string log = start_bare();

    const action_def_t *def = action("x:actions/using/results");
    ASSERT_NE(def, nullptr);
    // Twelve elements are written and nine survive. Up to r[5] the positions match the file; the
    // dropped seventh element then shifts the later ones, so r[6] is the eighth element.
    ASSERT_EQ(def->result_count, 9) << "dropped: the lone temperature modifier, a material alone, a non-object";
    const action_result_t *r = def->results;
    const char *reference = id("_target");

    EXPECT_EQ(r[0].item, reference);
    EXPECT_EQ(r[0].target_index, 2);
    // A count of 0 is raised to 1, as it is for targets.
    EXPECT_EQ(r[0].count, 1);
    EXPECT_EQ(r[0].place, ACTION_PLACE_SELF);
    EXPECT_EQ(r[0].max_per_cell, 0) << "self without max_per_cell";

    EXPECT_EQ(r[1].item, id("_target0")) << "digit 0 is no reference";
    // target_index holds 1 even for an item that is no reference. It says something only when the
    // item or the material equals "_target", so it cannot serve as the test for a reference.
    EXPECT_EQ(r[1].target_index, 1);

    // The leading underscore is optional: "target" and "target9" are both stored as "_target".
    // Item and material share one target_index, and here the 9 from the material is what remains.
    EXPECT_EQ(r[2].item, reference);
    EXPECT_EQ(r[2].material, reference);
    EXPECT_EQ(r[2].target_index, 9);

    EXPECT_EQ(r[3].item, id("_target12")) << "two digits are no reference";
    EXPECT_EQ(r[3].material, id("x:oak"));

    EXPECT_EQ(r[4].block, id("x:b"));
    EXPECT_EQ(r[4].modifier, ACTION_MODIFIER_TEMPERATURE);
    EXPECT_EQ(r[4].temperature_set, 1) << "set wins over add";
    EXPECT_FLOAT_EQ(r[4].modifier_value, 300.0f);

    // A modifier with a value stands without any block or item, which is why this element is kept
    // while {"modify": "temperature"} alone is dropped.
    EXPECT_EQ(r[5].modifier, ACTION_MODIFIER_TEMPERATURE);
    EXPECT_EQ(r[5].temperature_set, 0);
    EXPECT_FLOAT_EQ(r[5].modifier_value, -20.0f);
    EXPECT_EQ(r[5].place, ACTION_PLACE_FACE);
    // Without max_per_cell the limit depends on the place: 0 for self, 1 for face, and 1 for
    // spread in the burning action of the pack.
    EXPECT_EQ(r[5].max_per_cell, 1);

    EXPECT_EQ(r[6].modifier, ACTION_MODIFIER_EXTINGUISH);
    EXPECT_EQ(r[6].place, ACTION_PLACE_SELF) << "unknown place keeps self";
    EXPECT_EQ(r[6].max_per_cell, 0);

    EXPECT_EQ(r[7].block, id("x:c"));
    // An unknown modifier is only warned about and cleared. The element survives because it still
    // names the block x:c.
    EXPECT_EQ(r[7].modifier, ACTION_MODIFIER_NONE);
    EXPECT_EQ(r[7].place, ACTION_PLACE_SPREAD);
    // 70000 is beyond the largest 16-bit value and is held there instead of wrapping to 70000 -
    // 65536 = 4464.
    EXPECT_EQ(r[7].max_per_cell, 65535);

    EXPECT_EQ(r[8].block, id("x:d"));
    EXPECT_FLOAT_EQ(r[8].temperature, 350.0f);
    EXPECT_EQ(r[8].place, ACTION_PLACE_ABOVE);
    EXPECT_EQ(r[8].max_per_cell, 3);

    EXPECT_TRUE(contains(log, "[W][Actions] Temperature modifier needs \"add\" or \"set\"")) << log;
    EXPECT_TRUE(contains(log, "[W][Actions] Unknown result modifier 'melt'")) << log;
    EXPECT_TRUE(contains(log, "[W][Actions] Unknown result place 'sideways'")) << log;
    EXPECT_FALSE(contains(log, "Failed to parse")) << log;

    const action_def_t *none = action("x:actions/using/no_results");
    // A "results" that is no array counts as none, unlike a missing target, which fails the whole
    // action.
    ASSERT_NE(none, nullptr) << "malformed results are no error";
    EXPECT_EQ(none->result_count, 0);
}

TEST_F(ActionDefsTest, ScopeParserReadsEveryKeyAndWarnsAboutMalformedOnes) {
    // "hardness" and "temperature" appear twice in one object, so the test relies on the JSON
    // reader handing over both entries in file order. The first hardness is the number 5 and draws
    // a warning; the second is a range and is kept.
    write("x/actions/growing/scopes.json", R"({"target": {"block": "x:a"}, "conditions": {
        "mode": "all",
        "target": {"state": "plasma", "wet": "yes", "stack_height": 3, "hardness": 5, "colour": {},
                   "temperature": {"min": 273.15}, "pressure": {"max": 2}, "hardness": {"min": 1, "max": 4},
                   "strength": {}, "density": {"min": "heavy"}, "viscosity": {}, "friction": {},
                   "temperature": {"max": 400}, "sky": true, "season": "x:winter"},
        "tool": {"state": 5, "has_component": ["x:axe", 7, "x:saw"], "wet": false,
                 "stack_height": {"min": 1}},
        "environment": {"state": "solid", "has_component": "x:lens", "sky": "open", "season": ["x:a", 2, "x:b"]}
    }})");
    const std::string log = start_bare();
    const action_def_t *def = action("x:actions/growing/scopes");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->conditions_mode, 0);

    const action_scope_t &target = def->target_scope;
    // A value that cannot be read leaves its condition unset at -1, so the action then matches
    // more widely instead of never.
    EXPECT_EQ(target.state, -1);
    EXPECT_EQ(target.wet, -1);
    EXPECT_EQ(target.has_stack_range, 0);
    // An empty object counts as a range with both default bounds, so strength, viscosity and
    // friction each take an entry. Temperature, pressure, hardness, strength, density, viscosity
    // and friction fill the seven.
    ASSERT_EQ(target.range_count, 7) << "at most seven ranges; the eighth is dropped";
    const uint8_t properties[] = {ACTION_PROP_TEMPERATURE, ACTION_PROP_PRESSURE, ACTION_PROP_HARDNESS,
                                  ACTION_PROP_STRENGTH,    ACTION_PROP_DENSITY,  ACTION_PROP_VISCOSITY,
                                  ACTION_PROP_FRICTION};
    for (uint8_t i = 0; i < 7; ++i) {
        EXPECT_EQ(target.ranges[i].property, properties[i]) << int(i);
    }
    EXPECT_FLOAT_EQ(target.ranges[0].min, 273.15f);
    // The second temperature, with a maximum of 400, is the eighth range. The bound still being
    // 1e30 shows that it is dropped and not merged into the first entry.
    EXPECT_FLOAT_EQ(target.ranges[0].max, 1e30f);
    EXPECT_FLOAT_EQ(target.ranges[1].min, -1e30f);
    EXPECT_FLOAT_EQ(target.ranges[1].max, 2.0f);
    EXPECT_FLOAT_EQ(target.ranges[2].min, 1.0f);
    EXPECT_FLOAT_EQ(target.ranges[2].max, 4.0f);
    EXPECT_FLOAT_EQ(target.ranges[4].min, -1e30f) << "a mistyped bound keeps its default";

    const action_scope_t &tool = def->tool_scope;
    EXPECT_EQ(tool.state, -1);
    EXPECT_EQ(tool.wet, 0);
    // The 7 between the two names is skipped without leaving a gap. A single string, as in the
    // environment scope below, is read as a list of one.
    ASSERT_EQ(tool.component_count, 2);
    EXPECT_EQ(tool.components[0], id("x:axe"));
    EXPECT_EQ(tool.components[1], id("x:saw"));
    EXPECT_EQ(tool.has_stack_range, 1);
    EXPECT_FLOAT_EQ(tool.stack_range.min, 1.0f);
    EXPECT_FLOAT_EQ(tool.stack_range.max, 1e30f);

    const action_scope_t &environment = def->environment_scope;
    EXPECT_EQ(environment.state, 0);
    ASSERT_EQ(environment.component_count, 1);
    EXPECT_EQ(environment.components[0], id("x:lens"));
    // The target scope also holds "sky": true and a season. Neither reaches the definition and
    // neither is warned about: only the environment's own sky and season count, and its sky is the
    // text "open".
    EXPECT_EQ(def->sky, -1) << "a sky that is no bool stays unset";
    ASSERT_EQ(def->season_count, 2);
    EXPECT_EQ(def->seasons[0], id("x:a"));
    EXPECT_EQ(def->seasons[1], id("x:b"));

    const char *id_text = "x:actions/growing/scopes";
    // The state '?' comes from the tool scope, where the state is the number 5 and so has no text
    // to print. The first hardness is reported as an unknown condition because a bare number is
    // not a range.
    const std::string expected[] = {
        std::string("Unknown state 'plasma' in '") + id_text + "'",
        std::string("Unknown state '?' in '") + id_text + "'",
        std::string("wet must be true/false in '") + id_text + "'",
        std::string("stack_height must be a range in '") + id_text + "'",
        std::string("Unknown condition 'hardness' in '") + id_text + "'",
        std::string("Unknown condition 'colour' in '") + id_text + "'",
    };
    for (const std::string &message : expected) {
        EXPECT_TRUE(contains(log, "[W][Actions] " + message)) << message << "\n" << log;
    }
    EXPECT_FALSE(contains(log, "Unknown condition 'sky'")) << log;
    EXPECT_FALSE(contains(log, "Unknown condition 'season'")) << log;
    EXPECT_FALSE(contains(log, "Failed to parse")) << log;
}

TEST_F(ActionDefsTest, RescansKeepUnreadableAssetsAndDropRemovedOnes) {
    write("x/actions/melting/a.json", R"({"target": {"block": "x:a"}, "priority": 1})");
    write("x/actions/melting/b.json", R"({"target": {"block": "x:a"}, "priority": 2})");
    write("x/actions/melting/c.json", R"({"target": {"block": "x:a"}, "priority": 3})");
    start_bare();
    // Taken before the rescan as a plain number, to be compared afterwards. No pointer to the old
    // definition of a is kept, since a is read again and only its index is promised to stay.
    const int32_t index_a = actions_def_index(action("x:actions/melting/a"));
    ASSERT_GE(index_a, 1);
    const action_def_t *old_b = action("x:actions/melting/b");
    ASSERT_NE(old_b, nullptr);

    // One file is changed, one becomes unreadable and one is removed before a single reload, so
    // the three outcomes are checked in the same pass and must not disturb one another.
    write("x/actions/melting/a.json", R"({"target": {"block": "x:a"}, "priority": 10})");
    write("x/actions/melting/b.json", R"({"priority": 20})"); // no target: cannot be read
    remove("x/actions/melting/c.json");
    const std::string log = reload();

    EXPECT_EQ(action("x:actions/melting/a")->priority, 10) << "re-read";
    EXPECT_EQ(actions_def_index(action("x:actions/melting/a")), index_a) << "an id keeps its index";
    // old_b is compared as an address: the registry has to keep the same object, not rebuild an
    // equal one. Its priority is still 2, so nothing of the rejected file, which says 20, has
    // leaked in.
    EXPECT_EQ(action("x:actions/melting/b"), old_b) << "the previous definition survives";
    EXPECT_EQ(action("x:actions/melting/b")->priority, 2);
    EXPECT_EQ(action("x:actions/melting/c"), nullptr);
    EXPECT_TRUE(contains(log, "[W][Actions] Failed to parse action definition 'x:actions/melting/b'")) << log;
    EXPECT_TRUE(contains(log, "Dropped 'x:actions/melting/c' from registry type 'action' (asset gone)")) << log;
    EXPECT_EQ(registry_count(actions_registry_get()), 2u);
    // The counter went from three actions to two: a counted once although it was read twice, b
    // through its surviving definition, and c gone. A rescan that only added to the old count
    // would end higher.
    EXPECT_EQ(g_index.type_counters[ACTION_TYPE_MELTING].load(), 2u);
}

} // namespace
