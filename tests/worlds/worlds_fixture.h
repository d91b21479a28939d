// Shared set-up of the worlds folder tests: a temporary worlds folder, the fake asset store with a world
// template and one dimension definition, and helpers to read what the module wrote.
#pragma once

#include "fakes/fake_assets.h"
#include "support/test_support.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// {"name":"New World","dimensions":[...overworld],"game":{"difficulty":"normal","pvp":false},"rules":[1,2]}
extern const char *const WORLDS_TEMPLATE_JSON;
extern const char *const WORLDS_OVERWORLD_KEY;
extern const char *const WORLDS_OVERWORLD_JSON;

class WorldsTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The worlds folder (not created until worlds_init).
    std::string base() const { return tmp_.file("worlds"); }
    std::string world_dir(const std::string &key) const { return base() + "/" + key; }
    std::string world_file(const std::string &key) const { return world_dir(key) + "/world.json"; }

    // worlds_shutdown and worlds_init again on the same folder.
    void restart(uint8_t use_template = 1);

    TempDir tmp_;
};

// The listed entry with that key, or null.
world_entry_t *worlds_test_find(const char *key);
// Keys of worlds_list in its order.
std::vector<std::string> worlds_test_list_keys();
// The parsed file (fails the test when it does not parse into an object).
json_document_t *worlds_test_read(const std::string &path);
// Member names of an object in their order.
std::vector<std::string> worlds_test_member_names(const json_value_t &object);
// A document parsed from text; free with json_document_destroy.
json_document_t *worlds_test_parse(const char *text);
