// The item info model over a small content fixture: tabs, property rows, world-generation sources, uses and
// recipes with their slots, tags, and reference resolution.
#include "ui_models_fixture.h"

#include "content/blocks.h"

#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Writes a small asset folder, loads it through the services of the base fixture, and compares the
// JSON that ui_models_item_info_json_alloc gives for one id at a time. Tests usually take a parsed
// document from info, pick a tab by its translated label and turn its rows into compact JSON
// strings, so the members, their order and their number format are all part of the comparison. The
// content is shared: a block, tag or action added in SetUp can add rows to the expectations of
// several tests. Lists whose order the tests do not take as given are sorted before they are
// compared.
std::string compact(const rapidjson::Value &value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// The content is closely linked. The granite, for one, is reached from a feature, a terrain
// through a tag, and three actions, so a change to one of these files can show up in more than one
// test.
class ItemInfoTest : public ModelsEngineFixture {
protected:
    void SetUp() override {
        engine_start();
        // The tests rely on what has no text here: the pollution_multiplier property, the melting
        // and breaking types and the torch action, among others. The model then shows the full
        // key, or for a type its bare name, so adding a translation changes the expected rows.
        write("base/lang/en_us.json", R"J({
            "ui": {"info": {"about": "About", "props": "Properties", "sources": "Sources", "uses": "Uses",
                            "recipes": "Recipes", "tags": "Tags", "depth": "Depth", "feature": "Feature %s",
                            "terrain": "Terrain %s", "ingredient_of": "Ingredient of %s",
                            "transforms": "Turns into something in %s", "tool_for": "Tool for %s",
                            "stack_size": "Stack", "source_block": "Block", "components": "Tools",
                            "types": {"craft": "Crafting"}},
                   "items": {"props": {"density": "Density", "hardness": "Hardness",
                                       "melting_point": "Melting point"}}},
            "items": {"stick": "Stick", "stick_about": "A long story about sticks.", "stick_short": "A stick."},
            "blocks": {"granite": "Granite"},
            "actions": {"craft": {"sticks": "Stick cutting"}},
            "tags": {"items": {"fuels": {"name": "Fuels"}}}})J");
        write("base/blocks/granite.json", R"J({"properties": {"density": 2700, "hardness": 6, "melting_point": 1520,
                                               "pollution_multiplier": 1}, "generation": {"depth": [-64, 10]}})J");
        // Generation without a depth range is another case than no generation at all: the ore
        // still gets a depth row, while the coal gets none.
        write("base/blocks/ore.json", R"J({"properties": {"density": 0}, "generation": {"weight": 2}})J");
        write("base/blocks/dirty.json", R"J({"properties": {"pollution_multiplier": 2.5}})J");
        write("base/blocks/oak.json", "{}");
        write("base/blocks/birch.json", "{}");
        // A template: each member of the woods tag gives one variant, here base:planks/base.oak
        // and base:planks/base.birch. The tests name both, so the tag has to keep these two
        // members.
        write("base/blocks/planks.json", R"J({"variants": {"materials": "#base:woods"}})J");
        write("base/tags/blocks/woods.json", R"J({"values": ["base:oak", "base:birch"]})J");
        // The only link between the granite and the terrain below, whose layers name this tag and
        // not the block.
        write("base/tags/blocks/rocks.json", R"J({"values": ["base:granite"]})J");
        // The order counts: the coal comes first and is therefore the item that stands for this
        // tag in the torch recipe.
        write("base/tags/items/fuels.json", R"J({"values": ["base:coal", "base:stick"]})J");
        write("base/tags/items/empty.json", R"J({"values": []})J");
        write("base/items/stick.json", R"J({"description": "base:items.stick_short",
                                          "long_description": "base:items.stick_about"})J");
        write("base/items/coal.json", "{}");
        write("base/items/torch.json", "{}");
        write("base/items/axe.json", R"J({"components": {"stack_size": 1, "tool": ["base:axe", "base:blade"]}})J");
        write("base/world/feature/granite_blob.json", R"J({"block": "base:granite"})J");
        write("base/world/placed_feature/p1.json", R"J({"feature": "base:world/feature/granite_blob"})J");
        write("base/world/placed_feature/p2.json", R"J({"feature": "base:world/feature/granite_blob"})J");
        write("base/world/terrain/layers.json", R"J({"layers": ["#base:rocks"]})J");
        write("base/actions/craft/sticks.json", R"J({"targets": [{"item": "base:granite", "count": 2}],
                                                   "results": [{"item": "base:stick", "count": 4}]})J");
        // These targets carry no count, so their slots come out with a count of 1, whereas the 2
        // and the 4 of the stick craft above are kept.
        write("base/actions/craft/torch.json", R"J({"targets": [{"item": "#base:fuels"}, {"item": "#base:empty"}],
                                                  "results": [{"item": "base:torch"}]})J");
        write("base/actions/melting/granite.json", R"J({"targets": [{"block": "base:granite"}],
                                                      "results": [{"item": "_target"}]})J");
        // Three results of the same template, one for each way of choosing a variant: the material
        // of the target, no material, and a named material.
        write("base/actions/craft/planks.json", R"J({"targets": [{"block": "#base:woods"}],
            "results": [{"block": "base:planks", "material": "_target", "count": 4}, {"block": "base:planks"},
                        {"block": "base:planks", "material": "base:birch"}]})J");
        // One action that shows up under the uses of two items: the oak is its target, and the axe
        // meets its condition because base:axe is among the axe's tool components.
        write("base/actions/breaking/chop.json", R"J({"targets": [{"block": "base:oak"}],
            "conditions": {"tool": {"has_component": ["base:axe"]}}, "results": [{"item": "_target"}]})J");
        // a target whose material is the placeholder itself, and a result that refers to it
        write("base/actions/craft/selfref.json", R"J({"targets": [{"item": "base:stick", "material": "_target"}],
            "results": [{"item": "base:thing", "material": "_target"}]})J");
        // Were it not hidden, this craft would give the granite a third use; the uses test expects
        // exactly two.
        write("base/actions/craft/hidden.json", R"J({"hidden": true, "targets": [{"item": "base:granite"}],
                                                   "results": [{"item": "base:coal"}]})J");
        // Has to come last: the store loads the folder as it is at this moment, and the registries
        // are filled from it, so a file written later would be missing from the model.
        content_start();
    }

    // For ids that are expected to give a model: models_parse frees the text and records a failure
    // when it is null. Null results are therefore tested on the raw call.
    rapidjson::Document info(const char *id) { return models_parse(ui_models_item_info_json_alloc(id)); }

    // The tab of that label, or null.
    static const rapidjson::Value *tab(const rapidjson::Document &model, const char *label) {
        for (const auto &t : model["tabs"].GetArray()) {
            if (strcmp(t["label"].GetString(), label) == 0) {
                // Points into the document's own memory, so the document has to outlive every use
                // of the tab. A temporary one lasts just to the end of the full expression, which
                // is enough when the call to rows is part of it.
                return &t;
            }
        }
        return nullptr;
    }
    // Needs a tab that was found. The strings returned are copies and, unlike the tab, stay usable
    // after the model is gone.
    static std::vector<std::string> rows(const rapidjson::Value *t) {
        std::vector<std::string> out;
        for (const auto &row : (*t)["rows"].GetArray()) {
            out.push_back(compact(row));
        }
        return out;
    }
};

// Two kinds of id without an item: null and empty give no text at all, while an id that nothing is
// registered under gives a model with an empty tab list. Its name is then the part after the
// colon, so base:nothing is shown as nothing.
TEST_F(ItemInfoTest, UnknownAndEmptyIds) {
    EXPECT_EQ(ui_models_item_info_json_alloc(nullptr), nullptr);
    EXPECT_EQ(ui_models_item_info_json_alloc(""), nullptr);
    char *text = ui_models_item_info_json_alloc("base:nothing");
    EXPECT_STREQ(text, R"J({"item":"base:nothing","id":"base:nothing","tabs":[],"name":"nothing"})J");
    mem_free(text);
}

// The About tab depends on long_description: the stick has one and gets six tabs, the coal has
// none and gets the other five. The short description is a member of the model itself and is left
// out when the item has none.
TEST_F(ItemInfoTest, TabsFollowTheLongDescription) {
    rapidjson::Document stick = info("base:stick");
    EXPECT_STREQ(stick["name"].GetString(), "Stick");
    EXPECT_STREQ(stick["description"].GetString(), "A stick.");
    ASSERT_EQ(stick["tabs"].Size(), 6u);
    EXPECT_EQ(compact(stick["tabs"][0]),
              R"J({"label":"About","rows":[],"text":"A long story about sticks.","table":true})J");
    rapidjson::Document coal = info("base:coal");
    ASSERT_EQ(coal["tabs"].Size(), 5u);
    std::vector<std::string> labels;
    for (const auto &t : coal["tabs"].GetArray()) {
        labels.push_back(t["label"].GetString());
    }
    // Sources is listed although the coal has none: a tab with nothing to show stays, with an
    // empty list of rows.
    EXPECT_EQ(labels, (std::vector<std::string>{"Properties", "Sources", "Uses", "Recipes", "Tags"}));
    EXPECT_TRUE(coal["tabs"][0]["table"].GetBool());
    EXPECT_FALSE(coal.HasMember("description"));
}

// The rows are compared whole and in order, so each case also checks that no further property is
// shown. The text of a row is its key and value joined by a colon; a property without translation
// has its full key in both places.
TEST_F(ItemInfoTest, PropertyRowsShowOnlyWhatMatters) {
    struct Case {
        const char *id;
        std::vector<std::string> rows;
    };
    const Case cases[] = {
        // density 0 and a multiplier of exactly 1 show nothing; the block item stacks to 64
        {"base:granite",
         {R"J({"text":"Density: 2700 kg/m3","key":"Density","value":"2700 kg/m3"})J",
          R"J({"text":"Hardness: 6","key":"Hardness","value":"6"})J",
          R"J({"text":"Melting point: 1520 K","key":"Melting point","value":"1520 K"})J",
          R"J({"text":"Stack: 64","key":"Stack","value":"64"})J",
          R"J({"text":"Block: base:granite","key":"Block","value":"base:granite"})J"}},
        {"base:dirty",
         {R"J({"text":"base:ui.items.props.pollution_multiplier: 2.5","key":"base:ui.items.props.pollution_multiplier","value":"2.5"})J",
          R"J({"text":"Stack: 64","key":"Stack","value":"64"})J",
          R"J({"text":"Block: base:dirty","key":"Block","value":"base:dirty"})J"}},
        // a stack size of 1 shows nothing; tool components are joined
        {"base:axe", {R"J({"text":"Tools: base:axe, base:blade","key":"Tools","value":"base:axe, base:blade"})J"}},
        {"base:planks/base.oak",
         {R"J({"text":"Stack: 64","key":"Stack","value":"64"})J",
          R"J({"text":"Block: base:planks/base.oak","key":"Block","value":"base:planks/base.oak"})J"}},
    };
    for (const Case &c : cases) {
        // Puts the id into the failure message, as the cases share a single comparison.
        SCOPED_TRACE(c.id);
        rapidjson::Document model = info(c.id);
        EXPECT_EQ(rows(tab(model, "Properties")), c.rows);
    }
}

// The granite has three kinds of source: its own depth range of -64 to 10, the feature whose block
// it is, and the terrain that holds it through a tag.
TEST_F(ItemInfoTest, SourcesListDepthFeaturesWithTheirPlacementsAndTerrain) {
    rapidjson::Document granite = info("base:granite");
    std::vector<std::string> sources = rows(tab(granite, "Sources"));
    // Stops the test here when a row is missing, because the rows are read by index below.
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0], R"J({"text":"Depth: -64 .. 10"})J");
    std::vector<std::string> rest(sources.begin() + 1, sources.end());
    // Just the depth row has a place the test relies on. Once sorted, the feature row precedes the
    // terrain row, F coming before T, so rest[0] and rest[1] are known.
    std::sort(rest.begin(), rest.end());
    // the feature names the block, two placed features name the feature; the terrain names the block's tag
    bool p1_first = rest[0] == R"J({"text":"Feature granite_blob (p1, p2)"})J";
    // Either order of the two placements passes.
    EXPECT_TRUE(p1_first || rest[0] == R"J({"text":"Feature granite_blob (p2, p1)"})J") << rest[0];
    EXPECT_EQ(rest[1], R"J({"text":"Terrain layers"})J");

    // generation without "depth": the minimum followed by "+"
    EXPECT_EQ(rows(tab(info("base:ore"), "Sources")), std::vector<std::string>{R"J({"text":"Depth: -1e+30+"})J"});
    EXPECT_TRUE(rows(tab(info("base:coal"), "Sources")).empty());
}

// Under Uses the slots hold the results of an action, under Recipes its targets. The stick craft
// appears on both sides: as 4 sticks in the granite's uses and as 2 granite in the stick's
// recipes.
TEST_F(ItemInfoTest, UsesAndRecipesCarryTheirSlots) {
    // granite: an ingredient of a craft (no type suffix), transformed by melting (with its type, "_target" is
    // the viewed item itself); the hidden craft is left out
    rapidjson::Document granite = info("base:granite");
    std::vector<std::string> granite_uses = rows(tab(granite, "Uses"));
    std::sort(granite_uses.begin(), granite_uses.end()); // actions come in registry index order
    EXPECT_EQ(
        granite_uses,
        (std::vector<std::string>{
            R"J({"text":"Ingredient of Stick cutting","slots":[{"id":"base:stick","count":4}]})J",
            R"J({"text":"Turns into something in base:actions.melting.granite (melting)","slots":[{"id":"base:granite","count":1}]})J"}));
    // the stick's recipe lists the ingredients with their counts
    rapidjson::Document stick = info("base:stick");
    // A recipe names the type of its action, translated as Crafting here, while the same craft
    // carries no suffix among the granite's uses.
    EXPECT_EQ(
        rows(tab(stick, "Recipes")),
        std::vector<std::string>{R"J({"text":"Stick cutting (Crafting)","slots":[{"id":"base:granite","count":2}]})J"});
    // the placeholder standing for itself is substituted once and then counts as no material
    // (the stick is also a fuel, which the torch takes)
    std::vector<std::string> stick_uses = rows(tab(stick, "Uses"));
    std::sort(stick_uses.begin(), stick_uses.end());
    // Nothing is registered as base:thing, yet its slot keeps the id. Neither action has a
    // translation, hence the full keys in the texts.
    EXPECT_EQ(stick_uses,
              (std::vector<std::string>{
                  R"J({"text":"Ingredient of base:actions.craft.selfref","slots":[{"id":"base:thing","count":1}]})J",
                  R"J({"text":"Ingredient of base:actions.craft.torch","slots":[{"id":"base:torch","count":1}]})J"}));
    // item tags give their first member with the tag; an empty tag gives an empty id with the tag
    rapidjson::Document torch = info("base:torch");
    // The tag and domain members are there only for targets given as a tag; the slots of plainly
    // named items above have neither.
    EXPECT_EQ(
        rows(tab(torch, "Recipes")),
        std::vector<std::string>{
            R"J({"text":"base:actions.craft.torch (Crafting)","slots":[{"id":"base:coal","count":1,"tag":"base:fuels","domain":"items"},{"id":"","count":1,"tag":"base:empty","domain":"items"}]})J"});
    // a template result resolves to the variant of the target's material, the first variant by block index, or
    // the variant of the named material; the oak is also what breaking it turns into
    const char *first_variant = blocks_id_get("base:planks/base.oak") < blocks_id_get("base:planks/base.birch")
                                    ? "base:planks/base.oak"
                                    : "base:planks/base.birch";
    rapidjson::Document oak = info("base:oak");
    std::vector<std::string> oak_uses = rows(tab(oak, "Uses"));
    std::sort(oak_uses.begin(), oak_uses.end());
    // The middle slot comes from the result without a material. Which variant that is depends on
    // the block ids handed out at load, so its id is worked out from the registry above instead of
    // being written down.
    EXPECT_EQ(
        oak_uses,
        (std::vector<std::string>{
            std::string(
                R"J({"text":"Ingredient of base:actions.craft.planks","slots":[{"id":"base:planks/base.oak","count":4},{"id":")J") +
                first_variant + R"J(","count":1},{"id":"base:planks/base.birch","count":1}]})J",
            R"J({"text":"Turns into something in base:actions.breaking.chop (breaking)","slots":[{"id":"base:oak","count":1}]})J"}));
    // a tool: "_target" without a value expands to the target's block
    rapidjson::Document axe = info("base:axe");
    // Here the viewed item is the tool and not the target, so the slot shows the oak that the
    // action is aimed at and not the axe.
    EXPECT_EQ(
        rows(tab(axe, "Uses")),
        std::vector<std::string>{
            R"J({"text":"Tool for base:actions.breaking.chop (breaking)","slots":[{"id":"base:oak","count":1}]})J"});
}

// A tag row lists all members, the viewed item among them, in the order of the tag file: the coal,
// then the stick.
TEST_F(ItemInfoTest, TagRowsAreSeparatedAndListMembers) {
    rapidjson::Document stick = info("base:stick");
    EXPECT_EQ(
        rows(tab(stick, "Tags")),
        std::vector<std::string>{
            R"J({"text":"#base:fuels","separator":true,"name":"Fuels","slots":[{"id":"base:coal","count":1},{"id":"base:stick","count":1}]})J"});
    // a block tag without translations still carries the separator; members that are items are listed
    rapidjson::Document oak = info("base:oak");
    // For a block tag the text also names the block in brackets. There is no name member because
    // the woods tag has no translation, unlike the fuels tag above.
    EXPECT_EQ(
        rows(tab(oak, "Tags")),
        std::vector<std::string>{
            R"J({"text":"#base:woods (base:oak)","separator":true,"slots":[{"id":"base:oak","count":1},{"id":"base:birch","count":1}]})J"});
}

} // namespace
