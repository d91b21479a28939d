#include "assets_test_support.h"

#include "engine/platform/file.h"
#include "engine/platform/mem.h"

#include <algorithm>

namespace {

void _write(const TempDir &dir, const std::string &relative, const std::string &content) {
    std::string path = dir.file(relative);
    ASSERT_TRUE(file_dir_recursive_create(path.substr(0, path.rfind('/')).c_str()));
    ASSERT_TRUE(test_write_text(path, content));
}

// The keys of the call as strings, freeing the array; count_out gets the reported count.
std::vector<std::string> _keys(const char *folder, uint32_t *count_out) {
    *count_out = 77;
    const char **keys = assets_json_keys_alloc(folder, count_out);
    std::vector<std::string> out;
    for (uint32_t i = 0; keys && i < *count_out; ++i) {
        // Interned: the canonical copy, not the store's own buffer.
        EXPECT_EQ(keys[i], intern_get(keys[i]));
        out.emplace_back(keys[i]);
    }
    mem_free(keys);
    return out;
}

// The JSON keys in assets_iterate's order that the given predicate accepts.
std::vector<std::string> _json_keys_in_order(bool (*accept)(const std::string &key)) {
    struct Walk {
        bool (*accept)(const std::string &);
        std::vector<std::string> keys;
    } walk{accept, {}};
    assets_iterate(
        [](const assets_entry_view_t *view, void *user) {
            auto *w = static_cast<Walk *>(user);
            if (view->kind == ASSET_KIND_JSON && w->accept(view->key)) {
                w->keys.emplace_back(view->key);
            }
            return true;
        },
        &walk);
    return walk.keys;
}

TEST_F(AssetsTest, JsonKeysAreThoseInsideTheFolderInIterationOrder) {
    TempDir dir;
    _write(dir, "base/shapes/slab.json", "{}");
    _write(dir, "base/shapes/sub/stairs.json", "{}");
    _write(dir, "mod/shapes/wedge.json", "{}");
    _write(dir, "base/shapes/odd:name.json", "{}");
    _write(dir, "base/shapes/both.json", "{}");
    _write(dir, "base/shapes/both.txt", "text under the same key");
    // Not inside the folder: the folder itself, a longer folder name, the name without its slash, the
    // folder deeper down the path, a path after a second ":", and kinds other than JSON.
    _write(dir, "base/shapes/.json", "{}");
    _write(dir, "base/shapesx/near.json", "{}");
    _write(dir, "base/shapes.json", "{}");
    _write(dir, "base/other/shapes/deep.json", "{}");
    _write(dir, "ns/x:shapes/after.json", "{}");
    _write(dir, "base/shapes/note.txt", "text");
    _write(dir, "base/shapes/tile.png", "not really a png");
    _write(dir, "base/shapes/run.lua", "return 1");
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    // The exact-folder and longer-name keys exist, so leaving them out is the function's doing.
    ASSERT_NE(assets_json_get("base:shapes/"), nullptr);
    ASSERT_NE(assets_json_get("base:shapesx/near"), nullptr);
    ASSERT_NE(assets_json_get("base:shapes"), nullptr);
    ASSERT_NE(assets_json_get("ns:x:shapes/after"), nullptr);

    const std::vector<std::string> expected = _json_keys_in_order([](const std::string &key) {
        return key == "base:shapes/slab" || key == "base:shapes/sub/stairs" || key == "mod:shapes/wedge" ||
               key == "base:shapes/odd:name" || key == "base:shapes/both";
    });
    ASSERT_EQ(expected.size(), 5u);

    uint32_t count = 0;
    const std::vector<std::string> keys = _keys("shapes/", &count);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(keys, expected);

    // Another folder of the same tree, given with a deeper prefix.
    EXPECT_EQ(_keys("shapes/sub/", &count), std::vector<std::string>{"base:shapes/sub/stairs"});
    EXPECT_EQ(count, 1u);
}

TEST_F(AssetsTest, JsonKeysAreNullWhenNothingMatches) {
    TempDir dir;
    _write(dir, "base/shapes/slab.json", "{}");
    _write(dir, "base/blocks/text.txt", "only text here");
    _write(dir, "base/blocks/.json", "{}");
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));

    for (const char *folder : {"blocks/", "items/", "slab/", "base/"}) {
        SCOPED_TRACE(folder);
        uint32_t count = 77;
        EXPECT_EQ(assets_json_keys_alloc(folder, &count), nullptr);
        EXPECT_EQ(count, 0u);
    }
    uint32_t count = 77;
    EXPECT_EQ(assets_json_keys_alloc(nullptr, &count), nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(assets_json_keys_alloc("shapes/", nullptr), nullptr);
}

TEST_F(AssetsTest, JsonKeysOutliveTheEntriesTheyCameFrom) {
    TempDir dir;
    _write(dir, "base/items/apple.json", "{}");
    _write(dir, "base/items/pear.json", "{}");
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));

    uint32_t count = 0;
    const char **keys = assets_json_keys_alloc("items/", &count);
    ASSERT_NE(keys, nullptr);
    ASSERT_EQ(count, 2u);
    // Unloading frees every entry; the keys handed out are interned and so remain readable.
    ASSERT_TRUE(assets_folder_unload(dir.path().c_str()));
    std::vector<std::string> read{keys[0], keys[1]};
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"base:items/apple", "base:items/pear"}));
    mem_free(keys);

    EXPECT_EQ(assets_json_keys_alloc("items/", &count), nullptr);
    EXPECT_EQ(count, 0u);
}

TEST(AssetsJsonKeys, NothingBeforeInit) {
    uint32_t count = 77;
    EXPECT_EQ(assets_json_keys_alloc("shapes/", &count), nullptr);
    EXPECT_EQ(count, 0u);
}

} // namespace
