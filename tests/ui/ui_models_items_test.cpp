// The item catalogue model over a small content fixture: what is listed, filed and sorted how.
#include "ui_models_fixture.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

class ItemCatalogueTest : public ModelsEngineFixture {
protected:
    void SetUp() override { engine_start(); }

    // The model's entries of `all`, as "id caption".
    static std::vector<std::string> all(const rapidjson::Document &model) {
        std::vector<std::string> out;
        for (const auto &entry : model["all"].GetArray()) {
            out.push_back(std::string(entry["id"].GetString()) + " " + entry["caption"].GetString());
        }
        return out;
    }
};

TEST_F(ItemCatalogueTest, AnEmptyRegistryGivesEmptyLists) {
    content_start();
    char *text = ui_models_items_json_alloc();
    ASSERT_NE(text, nullptr);
    // the built-in void block has no item; nothing else is registered
    EXPECT_STREQ(text, "{\"tabs\":[],\"all\":[]}");
    mem_free(text);
}

TEST_F(ItemCatalogueTest, ItemsAreFiledSortedAndListedTwiceWithoutTheUnobtainable) {
    write("base/lang/en_us.json", R"({
        "items": {"categories": {"tools": "Tools", "x": "Same", "y": "Same"},
                  "groups": {"g1": "G1", "g2": "G2", "g3": "G3", "ungrouped": "Other"},
                  "banana": "Banana", "apple": "apple", "apple2": "Apple",
                  "long": "An item whose name is far longer than sixty-three bytes, so its caption is cut short"}})");
    const char *tools = R"({"menu": {"category": "base:items.categories.tools", "group": "base:items.groups.g1"}})";
    write("base/items/banana.json", tools);
    write("base/items/apple.json", tools);
    write("base/items/apple2.json", tools);
    write("base/items/long.json", tools);
    write("base/items/a.json", R"({"menu": {"category": "base:items.categories.x", "group": "base:items.groups.g1"}})");
    write("base/items/b.json", R"({"menu": {"category": "base:items.categories.y", "group": "base:items.groups.g2"}})");
    write("base/items/c.json", R"({"menu": {"category": "base:items.categories.x", "group": "base:items.groups.g3"}})");
    write("mod/items/widget.json", "{}");
    write("base/blocks/bedrock.json", "{}");
    write("base/blocks/deepstone.json", R"({"variants": {"materials": "#base:stones"}})");
    write("base/blocks/rock.json", "{}");
    write("base/tags/blocks/stones.json", R"({"values": ["base:rock"]})");
    write("base/tags/blocks/unobtainable.json", R"({"values": ["base:bedrock", "base:deepstone"]})");
    content_start();

    rapidjson::Document model = models_parse(ui_models_items_json_alloc());
    // the bedrock directly, and the variant of deepstone through its template, are left out; the rock is not
    std::vector<std::string> ids;
    for (const auto &entry : model["all"].GetArray()) {
        ids.push_back(entry["id"].GetString());
    }
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "base:bedrock"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "base:deepstone/base.rock"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "base:rock"), 1);

    // tabs follow runs of the label order: Same (x, y, x interleaved by group label), then Tools, then the
    // namespaces without categories ("base:name" holds the rock, "mod:name" the widget)
    std::vector<std::string> tab_keys;
    for (const auto &tab : model["tabs"].GetArray()) {
        tab_keys.push_back(tab["key"].GetString());
    }
    EXPECT_EQ(tab_keys,
              (std::vector<std::string>{"base:name", "mod:name", "base:items.categories.x", "base:items.categories.y",
                                        "base:items.categories.x", "base:items.categories.tools"}));
    const auto &mod_tab = model["tabs"][1];
    EXPECT_STREQ(mod_tab["label"].GetString(), "mod:name");
    EXPECT_STREQ(mod_tab["groups"][0]["key"].GetString(), "base:items.groups.ungrouped");
    EXPECT_STREQ(mod_tab["groups"][0]["label"].GetString(), "Other");
    EXPECT_STREQ(model["tabs"][2]["label"].GetString(), "Same");

    // within a group captions compare without case, equal ones by id; long captions arrive cut to 63 bytes
    const auto &tools_items = model["tabs"][5]["groups"][0]["items"];
    std::vector<std::string> order;
    for (const auto &entry : tools_items.GetArray()) {
        order.push_back(entry["caption"].GetString());
    }
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "An item whose name is far longer than sixty-three bytes, so its");
    EXPECT_EQ(order[1], "apple");                               // base:apple
    EXPECT_EQ(order[2], "Apple");                               // base:apple2, equal without case: by id
    EXPECT_EQ(order[3], "Banana");                              // after "apple" although 'B' sorts before 'a' byte-wise
    EXPECT_EQ(strlen(tools_items[0]["name"].GetString()), 84u); // whole: names keep up to 127 bytes

    // every listed item occurs exactly twice, with equal members, in its group and in `all`
    size_t in_groups = 0;
    for (const auto &tab : model["tabs"].GetArray()) {
        for (const auto &group : tab["groups"].GetArray()) {
            for (const auto &entry : group["items"].GetArray()) {
                ++in_groups;
                size_t twins = 0;
                for (const auto &other : model["all"].GetArray()) {
                    twins += other == entry;
                }
                EXPECT_EQ(twins, 1u) << entry["id"].GetString();
            }
        }
    }
    EXPECT_EQ(in_groups, model["all"].Size());
    EXPECT_EQ(in_groups, 9u);
}

} // namespace
