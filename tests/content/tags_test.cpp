/*
 * Tests tag lookups in both directions: whether a tag has a member, which members it has, and
 * which tags hold a member. Tags are JSON assets whose "values" list names members or, with a
 * leading "#", other tags of the same kind. The fixture starts interning, the event bus and the
 * asset store but no registry, since the answers are taken from the store at the time of the call.
 * A test therefore only has to load its folder before it asks. The helpers turn the C arrays that
 * come back into string vectors, so that whole results can be compared.
 */
#include "content/tags.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The event bus, interned strings and the asset store, with the given folders loaded.
class TagsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(assets_init(), nullptr);
    }
    // The reverse of SetUp: the store goes before the bus and the intern table that were started
    // ahead of it.
    void TearDown() override {
        assets_shutdown(assets_get());
        events_shutdown();
        intern_shutdown();
    }

    static std::string data_folder() { return test_data_dir() + "/content/tags"; }

    static std::vector<std::string> members(const char *kind, const char *tag, uint32_t capacity = 64) {
        std::vector<const char *> out(capacity);
        const uint32_t n = tags_members_get(kind, tag, out.data(), capacity);
        // n is used as the end of a range over out, so it must not exceed the capacity handed in.
        EXPECT_LE(n, capacity);
        for (uint32_t i = 0; i < n; ++i) {
            // Pointer comparison: it holds only for the interned string itself.
            EXPECT_EQ(out[i], intern_get(out[i])) << "members are interned";
        }
        // The copies go by text, so callers can compare them with literals.
        return std::vector<std::string>(out.begin(), out.begin() + n);
    }

    // The tags of the member, sorted (their order is the asset store's).
    static std::vector<std::string> tags_of(const char *kind, const char *member, uint32_t capacity = 64) {
        std::vector<const char *> out(capacity);
        const uint32_t n = tags_of_member(kind, member, out.data(), capacity);
        EXPECT_LE(n, capacity);
        std::vector<std::string> tags(out.begin(), out.begin() + n);
        // Sorting makes the comparison independent of the order in which the store lists its
        // assets. Results cut off by a small capacity still depend on it.
        std::sort(tags.begin(), tags.end());
        return tags;
    }
};

using Strings = std::vector<std::string>;

TEST_F(TagsTest, MembershipFollowsReferencesAndIgnoresWhatIsNotAMember) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    // A row's kind and tag together make the asset key: "blocks" with "base:stones" is looked up
    // as "base:tags/blocks/stones". The same tag id under another kind is therefore another tag,
    // as the "items" rows show.
    const struct {
        const char *kind;
        const char *tag;
        const char *member;
        bool expect;
    } cases[] = {
        {"blocks", "base:stones", "base:stone", true},
        {"blocks", "base:stones", "base:granite", true},      // through "#base:granites"
        {"blocks", "base:stones", "base:basalt", true},       // after references that name no tag
        {"blocks", "base:stones", "base:marble", false},      // inside an object element
        {"blocks", "base:stones", "base:obsidian", false},    // another key than "values"
        {"blocks", "base:stones", "#base:granites", false},   // a reference is not a member
        {"blocks", "base:stones", "base:ston", false},        // compared exactly
        {"blocks", "base:via_missing", "base:granite", true}, // a missing tag is empty, the walk goes on
        {"blocks", "base:root_array", "base:stone", false},
        {"blocks", "base:values_string", "base:stone", false},
        {"blocks", "base:twice", "base:first", true}, // only the first "values" counts
        {"blocks", "base:twice", "base:second", false},
        {"blocks", "base:missing", "base:stone", false},
        {"blocks", "ns:ores/rich", "ns:gold_ore", true}, // names with sub-folders
        {"blocks", "base:ores/rich", "ns:gold_ore", false},
        {"items", "base:tools", "base:pickaxe", true},
        {"items", "base:tools", "base:shovel", true},
        {"items", "base:tools", "base:granite", false}, // "#base:granites" is looked up among item tags
        {"blocks", "base:tools", "base:pickaxe", false},
        {"items", "base:stones", "base:stone", false},
        // Tag ids that name no tag.
        {"blocks", "stones", "base:stone", false},
        {"blocks", "base:", "base:stone", false},
        {"blocks", "", "base:stone", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(tags_member_has(c.kind, c.tag, c.member), c.expect) << c.kind << " " << c.tag << " " << c.member;
    }
}

TEST_F(TagsTest, ReferenceChainsStopAtEightFilesAndCyclesEnd) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    // chain/0 refers to chain/1, ... chain/7 to chain/8: nine files.
    for (int i = 0; i <= 7; ++i) {
        // Each file chain/i contributes the member link<i>, so the members found tell how many
        // files were read.
        const std::string member = "base:link" + std::to_string(i);
        EXPECT_TRUE(tags_member_has("blocks", "base:chain/0", member.c_str())) << member;
    }
    EXPECT_FALSE(tags_member_has("blocks", "base:chain/0", "base:link8")) << "the ninth file is not read";
    // Starting one file later brings link8 within reach: chain/1 to chain/8 are eight files. The
    // limit counts from the tag asked for, not from the end of the chain.
    EXPECT_TRUE(tags_member_has("blocks", "base:chain/1", "base:link8"));
    EXPECT_EQ(members("blocks", "base:chain/0"), (Strings{"base:link0", "base:link1", "base:link2", "base:link3",
                                                          "base:link4", "base:link5", "base:link6", "base:link7"}));
    // The reverse lookup obeys the same limit, which is why base:chain/0 is missing from the list
    // although its chain leads to link8. Both directions have to agree on this.
    EXPECT_EQ(tags_of("blocks", "base:link8"),
              (Strings{"base:chain/1", "base:chain/2", "base:chain/3", "base:chain/4", "base:chain/5", "base:chain/6",
                       "base:chain/7", "base:chain/8"}));

    // ping and pong refer to each other.
    EXPECT_TRUE(tags_member_has("blocks", "base:ping", "base:pong_member"));
    EXPECT_TRUE(tags_member_has("blocks", "base:pong", "base:ping_member"));
    // A member found nowhere gives the walk no early way out, so this call returns only if the
    // walk round the cycle ends by itself.
    EXPECT_FALSE(tags_member_has("blocks", "base:ping", "base:nothing"));
    EXPECT_EQ(members("blocks", "base:ping"), (Strings{"base:ping_member", "base:pong_member"}));
    // The same order as for ping: in pong the reference stands before its own member, so what it
    // brings in comes first.
    EXPECT_EQ(members("blocks", "base:pong"), (Strings{"base:ping_member", "base:pong_member"}));
    EXPECT_EQ(tags_of("blocks", "base:ping_member"), (Strings{"base:ping", "base:pong"}));
}

TEST_F(TagsTest, MembersAreListedOnceInOrderOfFirstAppearanceUpToTheCapacity) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    // A reference's members stand where the reference stands; duplicates are dropped.
    EXPECT_EQ(members("blocks", "base:stones"), (Strings{"base:stone", "base:granite", "base:basalt"}));
    // A repeated member keeps the place of its first appearance.
    EXPECT_EQ(members("blocks", "base:dups"), (Strings{"x:one", "x:two", "x:three"}));
    EXPECT_EQ(members("items", "base:tools"), (Strings{"base:pickaxe", "base:shovel"}));
    // A full output array is no error; the list simply ends after the first two members.
    EXPECT_EQ(members("blocks", "base:five", 2), (Strings{"a:1", "a:2"}));
    EXPECT_EQ(members("blocks", "base:dups", 2), (Strings{"x:one", "x:two"}));
    // A capacity that equals the number of members loses none.
    EXPECT_EQ(members("blocks", "base:five", 5).size(), 5u);
    EXPECT_TRUE(members("blocks", "base:missing").empty());
    // An id without a namespace names no tag, even though base:five exists.
    EXPECT_TRUE(members("blocks", "five").empty());
    EXPECT_TRUE(members("blocks", "base:root_array").empty());
}

TEST_F(TagsTest, ReverseLookupFindsEveryTagOfTheKindOnce) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    // The tag id comes back with its sub-folder but without the "tags/blocks/" part of the key, in
    // the form the other lookups take.
    EXPECT_EQ(tags_of("blocks", "ns:gold_ore"), (Strings{"ns:ores/rich"}));
    // Directly, through a reference, and through a missing reference first; the asset base:tags/blocks
    // (no name after the kind's folder) and the text asset are no tags.
    EXPECT_EQ(tags_of("blocks", "base:granite"), (Strings{"base:granites", "base:stones", "base:via_missing"}));
    EXPECT_EQ(tags_of("blocks", "base:stone"), (Strings{"base:granites", "base:stones", "base:via_missing"}));
    EXPECT_EQ(tags_of("items", "base:shovel"), (Strings{"base:tools", "base:tools_extra"}));
    // The item tag base:tools refers to "#base:granites", but references are resolved within their
    // own kind, and there is no such item tag.
    EXPECT_TRUE(tags_of("items", "base:granite").empty());
    EXPECT_TRUE(tags_of("blocks", "base:nothing").empty());
    // Only the count is checked, because which of the three tags comes first is up to the store.
    EXPECT_EQ(tags_of("blocks", "base:granite", 1).size(), 1u);

    const char *out[4] = {};
    // An ASSERT, so that out[0] is read only if it was filled.
    ASSERT_EQ(tags_of_member("blocks", "ns:gold_ore", out, 4), 1u);
    EXPECT_EQ(out[0], intern_get("ns:ores/rich")) << "tag ids are interned";
}

TEST_F(TagsTest, NullArgumentsAndZeroCapacityGiveNothing) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    // Starts out as null pointers, so the check at the end can tell whether one of the calls wrote
    // to it.
    const char *out[4] = {};
    // Each call below spoils one argument and keeps the others usable, so an empty answer can only
    // be due to that one.
    EXPECT_FALSE(tags_member_has(nullptr, "base:stones", "base:stone"));
    EXPECT_FALSE(tags_member_has("blocks", nullptr, "base:stone"));
    EXPECT_FALSE(tags_member_has("blocks", "base:stones", nullptr));
    EXPECT_EQ(tags_members_get(nullptr, "base:stones", out, 4), 0u);
    EXPECT_EQ(tags_members_get("blocks", nullptr, out, 4), 0u);
    EXPECT_EQ(tags_members_get("blocks", "base:stones", nullptr, 4), 0u);
    // The array itself is valid here; a capacity of 0 alone has to prevent the write.
    EXPECT_EQ(tags_members_get("blocks", "base:stones", out, 0), 0u);
    EXPECT_EQ(tags_of_member(nullptr, "base:stone", out, 4), 0u);
    EXPECT_EQ(tags_of_member("blocks", nullptr, out, 4), 0u);
    EXPECT_EQ(tags_of_member("blocks", "base:stone", nullptr, 4), 0u);
    EXPECT_EQ(tags_of_member("blocks", "base:stone", out, 0), 0u);
    EXPECT_EQ(out[0], nullptr) << "nothing was written";
}

TEST_F(TagsTest, OverlongTagKeysNameNoTag) {
    TempDir dir;
    // The longest name whose key "ns:tags/blocks/<name>" still has 127 characters, and one more.
    const std::string fits(127 - std::string("ns:tags/blocks/").size(), 'n');
    // "ns:tags/blocks/" takes 15 characters, which leaves 112 for the name; with ".json" the file
    // name has 117.
    std::filesystem::create_directories(dir.path() + "/ns/tags/blocks");
    ASSERT_TRUE(test_write_text(dir.file("ns/tags/blocks/" + fits + ".json"), R"({"values": ["ns:x"]})"));
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));

    // The longest key that fits must still work, which pins the limit from below. The next check
    // pins it from above, with a name one character longer.
    EXPECT_TRUE(tags_member_has("blocks", ("ns:" + fits).c_str(), "ns:x"));
    // Cut to 127 characters this key would be the one above: it names no tag instead.
    EXPECT_FALSE(tags_member_has("blocks", ("ns:" + fits + "n").c_str(), "ns:x"));
    const char *out[2] = {};
    // The listing has to refuse the long key as well, not only the membership test.
    EXPECT_EQ(tags_members_get("blocks", ("ns:" + fits + "n").c_str(), out, 2), 0u);
}

TEST_F(TagsTest, AnswersFollowTheAssetStoreWithoutARebuild) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/base/tags/blocks");
    const std::string file = dir.file("base/tags/blocks/soft.json");
    ASSERT_TRUE(test_write_text(file, R"({"values": ["base:sand"]})"));
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));

    const char *out[4] = {};
    ASSERT_EQ(tags_members_get("blocks", "base:soft", out, 4), 1u);
    // Kept across the reload to see whether a result outlives the asset it came from.
    const char *sand = out[0];
    EXPECT_TRUE(tags_member_has("blocks", "base:soft", "base:sand"));

    // The new text refers to a tag that does not exist until the next line writes it. Both files
    // are in place before the reload, so the store takes them in together.
    ASSERT_TRUE(test_write_text(file, R"({"values": ["base:clay", "#base:wet"]})"));
    ASSERT_TRUE(test_write_text(dir.file("base/tags/blocks/wet.json"), R"({"values": ["base:mud"]})"));
    // No event flush follows, so the answers below cannot rest on a listener being told of the
    // reload; they have to come from the store's current content.
    ASSERT_TRUE(assets_reload());
    EXPECT_FALSE(tags_member_has("blocks", "base:soft", "base:sand"));
    EXPECT_TRUE(tags_member_has("blocks", "base:soft", "base:mud"));
    // wet holds the member directly and soft through its reference, so both are reported.
    EXPECT_EQ(tags_of("blocks", "base:mud"), (Strings{"base:soft", "base:wet"}));
    // The pointer leads to an interned string and not into the JSON that was replaced. It stays
    // valid until the intern table is shut down in TearDown.
    EXPECT_STREQ(sand, "base:sand") << "earlier results stay valid";
}

} // namespace
