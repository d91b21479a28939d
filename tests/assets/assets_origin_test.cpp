#include "assets_test_support.h"

#include "engine/platform/file.h"

namespace {

void _origin_write(const TempDir &dir, const std::string &relative, const std::string &content) {
    std::string path = dir.file(relative);
    ASSERT_TRUE(file_dir_recursive_create(path.substr(0, path.rfind('/')).c_str()));
    ASSERT_TRUE(test_write_text(path, content));
}

bool _outside_in_view(const char *key, asset_kind_t kind) {
    struct Query {
        const char *key;
        asset_kind_t kind;
        int outside;
    } query{key, kind, -1};
    assets_iterate(
        [](const assets_entry_view_t *view, void *user) {
            auto *q = static_cast<Query *>(user);
            if (strcmp(view->key, q->key) == 0 && view->kind == q->kind) {
                q->outside = view->outside;
            }
            return true;
        },
        &query);
    EXPECT_NE(query.outside, -1) << key;
    return query.outside == 1;
}

TEST_F(AssetsTest, OutsideFoldersMarkWhatTheySupplyOrChange) {
    TempDir own;
    TempDir server;
    _origin_write(own, "base/scripts/commands.lua", "print('own')");
    _origin_write(own, "base/scripts/local.lua", "print('local')");
    _origin_write(own, "base/config/merge.json", R"({"a": 1})");
    _origin_write(own, "base/config/kept.json", R"({"k": 1})");
    _origin_write(server, "base/scripts/commands.lua", "print('server')");
    _origin_write(server, "base/config/merge.json", R"({"b": 2})");
    _origin_write(server, "srv/scripts/extra.lua", "print('extra')");

    ASSERT_TRUE(assets_folder_load(own.path().c_str()));
    bool outside = true;
    EXPECT_STREQ(assets_text_get_origin("base:scripts/commands", &outside), "print('own')");
    EXPECT_FALSE(outside);

    ASSERT_TRUE(assets_folder_load_outside(server.path().c_str()));
    // An override from outside, an asset only outside has, and a JSON document outside merged into.
    EXPECT_STREQ(assets_text_get_origin("base:scripts/commands", &outside), "print('server')");
    EXPECT_TRUE(outside);
    EXPECT_TRUE(assets_is_outside("srv:scripts/extra", ASSET_KIND_TEXT));
    EXPECT_TRUE(assets_is_outside("base:config/merge", ASSET_KIND_JSON));
    EXPECT_TRUE(_outside_in_view("base:config/merge", ASSET_KIND_JSON));
    // What only our own folder supplies stays our own; unknown assets are not outside.
    EXPECT_FALSE(assets_is_outside("base:scripts/local", ASSET_KIND_TEXT));
    EXPECT_FALSE(assets_is_outside("base:config/kept", ASSET_KIND_JSON));
    EXPECT_FALSE(_outside_in_view("base:config/kept", ASSET_KIND_JSON));
    EXPECT_FALSE(assets_is_outside("base:scripts/commands", ASSET_KIND_JSON));
    EXPECT_EQ(assets_text_get_origin("srv:missing", &outside), nullptr);
    EXPECT_FALSE(outside);

    // Origins survive a full reload, which rebuilds folder by folder.
    ASSERT_TRUE(assets_reload());
    EXPECT_TRUE(assets_is_outside("base:scripts/commands", ASSET_KIND_TEXT));
    EXPECT_TRUE(assets_is_outside("base:config/merge", ASSET_KIND_JSON));

    // Loading the outside folder again as if it were ours does not make it ours.
    ASSERT_TRUE(assets_folder_load(server.path().c_str()));
    EXPECT_TRUE(assets_is_outside("base:scripts/commands", ASSET_KIND_TEXT));

    // Without the outside folder everything is ours again.
    ASSERT_TRUE(assets_folder_unload(server.path().c_str()));
    EXPECT_STREQ(assets_text_get_origin("base:scripts/commands", &outside), "print('own')");
    EXPECT_FALSE(outside);
    EXPECT_FALSE(assets_is_outside("base:config/merge", ASSET_KIND_JSON));
    EXPECT_FALSE(assets_is_outside("srv:scripts/extra", ASSET_KIND_TEXT));
}

} // namespace
