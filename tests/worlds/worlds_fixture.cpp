/*
 * Runs the worlds module on JSON held in memory and gives the tests helpers to inspect the
 * outcome. SetUp fills the fake store before installing it as the asset source, but leaves
 * worlds_init to the tests or restart. TearDown shuts the module down first, then detaches the
 * source and clears the store. Lookups walk the null-terminated array from worlds_list, which may
 * itself be null.
 */
#include "worlds/worlds_fixture.h"

const char *const WORLDS_TEMPLATE_JSON = R"({"name":"New World","dimensions":["base:world/dimensions/overworld"],)"
                                         R"("game":{"difficulty":"normal","pvp":false},"rules":[1,2]})";
const char *const WORLDS_OVERWORLD_KEY = "base:world/dimensions/overworld";
const char *const WORLDS_OVERWORLD_JSON =
    R"({"definition":"stale","worldgen":"base:worldgen/overworld","empty_block":"base:air","base_y":64.9,)"
    R"("physics":{"gravity":9.81},"ambience":[1]})";

void WorldsTest::SetUp() {
    ASSERT_TRUE(fake_assets_json_set("base:world/world", WORLDS_TEMPLATE_JSON));
    ASSERT_TRUE(fake_assets_json_set(WORLDS_OVERWORLD_KEY, WORLDS_OVERWORLD_JSON));
    worlds_asset_source_set(fake_assets_json_get);
}

void WorldsTest::TearDown() {
    worlds_shutdown();
    worlds_asset_source_set(nullptr);
    fake_assets_clear();
}

// A failed ASSERT ends just this function; the calling test carries on.
void WorldsTest::restart(uint8_t use_template) {
    worlds_shutdown();
    ASSERT_TRUE(worlds_init(base().c_str(), use_template));
}

world_entry_t *worlds_test_find(const char *key) {
    world_entry_t **list = worlds_list();
    for (; list && *list; ++list) {
        if (std::string((*list)->key) == key) {
            return *list;
        }
    }
    return nullptr;
}

std::vector<std::string> worlds_test_list_keys() {
    std::vector<std::string> keys;
    for (world_entry_t **list = worlds_list(); list && *list; ++list) {
        keys.push_back((*list)->key);
    }
    return keys;
}

// A failed check does not stop the test, so the result may be null.
json_document_t *worlds_test_read(const std::string &path) {
    json_document_t *document = _worlds_json_file_read(path.c_str());
    EXPECT_TRUE(document && document->IsObject()) << path;
    return document;
}

std::vector<std::string> worlds_test_member_names(const json_value_t &object) {
    std::vector<std::string> names;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        names.push_back(it->name.GetString());
    }
    return names;
}

// On a parse error the document is still returned, and still has to be freed.
json_document_t *worlds_test_parse(const char *text) {
    json_document_t *document = json_document_create();
    document->Parse(text);
    EXPECT_FALSE(document->HasParseError()) << text;
    return document;
}
