#include "console/assets_internal.h"

#include "engine/intern.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct KeyCase {
    std::string relative;
    assets_key_result_t result;
    std::string key;
    asset_kind_t kind;
};

TEST(AssetsKeyDerive, FollowsTheNamespaceAndExtensionRules) {
    const std::string long_stem(123, 'a'); // "ns/" + stem gives a 126-character key path, "ns:" + stem 126
    const KeyCase cases[] = {
        // the first component is the namespace; a file directly in the folder is never an asset
        {"base/sounds/place.ogg", ASSETS_KEY_OK, "base:sounds/place", ASSET_KIND_AUDIO},
        {"base/shaders/sky.frag", ASSETS_KEY_OK, "base:shaders/sky.frag", ASSET_KIND_SHADER},
        {"base/scripts/commands.lua", ASSETS_KEY_OK, "base:scripts/commands", ASSET_KIND_TEXT},
        {"readme.json", ASSETS_KEY_NOT_ASSET, "", ASSET_KIND_JSON},
        {"/abs/a.json", ASSETS_KEY_NOT_ASSET, "", ASSET_KIND_JSON},
        {"ns/readme", ASSETS_KEY_NOT_ASSET, "", ASSET_KIND_JSON},
        {"ns/a.", ASSETS_KEY_NOT_ASSET, "", ASSET_KIND_JSON},
        {"ns/a.JSON", ASSETS_KEY_NOT_ASSET, "", ASSET_KIND_JSON},
        {"ns/a.md", ASSETS_KEY_NOT_ASSET, "", ASSET_KIND_JSON},
        // a dot in a folder name is not an extension
        {"ns/v1.2/readme", ASSETS_KEY_NOT_ASSET, "", ASSET_KIND_JSON},
        {"ns.x/a.json", ASSETS_KEY_OK, "ns.x:a", ASSET_KIND_JSON},
        {"ns/.json", ASSETS_KEY_OK, "ns:", ASSET_KIND_JSON},
        {"ns/deep/er/a.b.json", ASSETS_KEY_OK, "ns:deep/er/a.b", ASSET_KIND_JSON},
        // every extension of the table, with its kind and whether the key keeps it
        {"ns/a.json", ASSETS_KEY_OK, "ns:a", ASSET_KIND_JSON},
        {"ns/a.txt", ASSETS_KEY_OK, "ns:a", ASSET_KIND_TEXT},
        {"ns/a.lua", ASSETS_KEY_OK, "ns:a", ASSET_KIND_TEXT},
        {"ns/a.ttf", ASSETS_KEY_OK, "ns:a", ASSET_KIND_FONT},
        {"ns/a.png", ASSETS_KEY_OK, "ns:a", ASSET_KIND_TEXTURE},
        {"ns/a.vsf", ASSETS_KEY_OK, "ns:a.vsf", ASSET_KIND_SHADER},
        {"ns/a.vsh", ASSETS_KEY_OK, "ns:a.vsh", ASSET_KIND_SHADER},
        {"ns/a.fsh", ASSETS_KEY_OK, "ns:a.fsh", ASSET_KIND_SHADER},
        {"ns/a.vert", ASSETS_KEY_OK, "ns:a.vert", ASSET_KIND_SHADER},
        {"ns/a.frag", ASSETS_KEY_OK, "ns:a.frag", ASSET_KIND_SHADER},
        {"ns/a.glsl", ASSETS_KEY_OK, "ns:a.glsl", ASSET_KIND_SHADER},
        {"ns/a.ogg", ASSETS_KEY_OK, "ns:a", ASSET_KIND_AUDIO},
        {"ns/a.wav", ASSETS_KEY_OK, "ns:a", ASSET_KIND_AUDIO},
        // the 127-character limit applies to the key, so a dropped extension does not count
        {"ns/" + long_stem + "a.json", ASSETS_KEY_OK, "ns:" + long_stem + "a", ASSET_KIND_JSON},
        {"ns/" + long_stem + "ab.json", ASSETS_KEY_TOO_LONG, "", ASSET_KIND_JSON},
        {"ns/" + long_stem.substr(0, 118) + "a.frag", ASSETS_KEY_OK, "ns:" + long_stem.substr(0, 118) + "a.frag",
         ASSET_KIND_SHADER},
        {"ns/" + long_stem.substr(0, 118) + "ab.frag", ASSETS_KEY_TOO_LONG, "", ASSET_KIND_SHADER},
        // keys that would climb out of their folder when turned back into paths
        {"ns/...json", ASSETS_KEY_UNSAFE, "", ASSET_KIND_JSON},
        {"ns/sub/...lua", ASSETS_KEY_UNSAFE, "", ASSET_KIND_TEXT},
        {"../a.json", ASSETS_KEY_UNSAFE, "", ASSET_KIND_JSON},
        {"ns/../x.json", ASSETS_KEY_UNSAFE, "", ASSET_KIND_JSON},
        {"ns/..json", ASSETS_KEY_OK, "ns:.", ASSET_KIND_JSON},
        {"ns/...frag", ASSETS_KEY_OK, "ns:...frag", ASSET_KIND_SHADER},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.relative);
        char key[ASSETS_KEY_MAX + 1] = "untouched";
        asset_kind_t kind = static_cast<asset_kind_t>(-1);
        ASSERT_EQ(_assets_key_derive(c.relative.c_str(), key, &kind), c.result);
        if (c.result == ASSETS_KEY_OK) {
            EXPECT_EQ(std::string(key), c.key);
            EXPECT_LE(std::string(key).size(), ASSETS_KEY_MAX);
            EXPECT_EQ(kind, c.kind);
        }
    }
}

TEST(AssetsTextureKey, NormalisesIntoTheTexturesFolder) {
    ASSERT_TRUE(intern_init());
    EXPECT_EQ(assets_texture_key_intern(nullptr), nullptr);
    EXPECT_EQ(assets_texture_key_intern("base:stone"), intern_get("base:textures/stone"));
    EXPECT_EQ(assets_texture_key_intern("base:textures/stone"), intern_get("base:textures/stone"));
    EXPECT_EQ(assets_texture_key_intern("stone"), intern_get("stone"));
    EXPECT_EQ(assets_texture_key_intern("base:"), intern_get("base:textures/"));

    // The normalised key with its NUL may take 144 bytes; one more and the key is kept as it is.
    std::string fits = "ns:" + std::string(131, 'x');     // 134 + 9 + 1 = 144
    std::string too_long = "ns:" + std::string(132, 'x'); // 145
    EXPECT_EQ(assets_texture_key_intern(fits.c_str()), intern_get(("ns:textures/" + fits.substr(3)).c_str()));
    EXPECT_EQ(assets_texture_key_intern(too_long.c_str()), intern_get(too_long.c_str()));
    intern_shutdown();
}

} // namespace
