// Tests of display names: blocks, phases and mist, items and captions, tags, the fallbacks to the id's
// path, and the Locale script functions that expose them.
#include "locale_fixture.h"

#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"

namespace {

// Checks the text that the names functions produce for blocks, items and tags, using the "names"
// test content and its translations. Each static helper looks up a definition by id, has the name
// written into a local buffer and returns it as a std::string, so that tests can compare by value.
// SetUp sets the script bindings before start() and loads content after it. TearDown clears the
// bindings again, so that a later fixture does not inherit them. The last test reaches the same
// names through Lua instead of the helpers.
class Names : public LocaleFixture {
protected:
    void SetUp() override {
        LocaleFixture::SetUp();
        locale_bindings_extra_set(names_bindings_register);
        start({locale_test_dir("names")});
        start_content();
    }

    void TearDown() override {
        LocaleFixture::TearDown();
        locale_bindings_extra_set(nullptr);
    }

    static std::string block(const char *id) {
        char buffer[128];
        names_block(blocks_def_get(id), buffer, sizeof buffer);
        return buffer;
    }
    // The phase is the raw number: 0 is solid, 1 liquid and 2 gas. Mist has no number here and
    // goes through its own function.
    static std::string phased(const char *id, uint32_t phase) {
        char buffer[128];
        names_block_phased(blocks_def_get(id), phase, buffer, sizeof buffer);
        return buffer;
    }
    static std::string mist(const char *id) {
        char buffer[128];
        names_block_mist(blocks_def_get(id), buffer, sizeof buffer);
        return buffer;
    }
    static std::string item(const char *id) {
        char buffer[128];
        // The id is passed beside the definition because it can name the item alone when the
        // lookup finds nothing.
        names_item(items_def_get(id), id, buffer, sizeof buffer);
        return buffer;
    }
    static std::string caption(const char *id) {
        char buffer[128];
        names_item_caption(id, buffer, sizeof buffer);
        return buffer;
    }
    static std::string short_label(const char *id) {
        char buffer[128] = "untouched";
        return names_item_short(items_def_get(id), buffer, sizeof buffer) ? buffer : "<none>";
    }
    static std::string tag(const char *domain, const char *id, bool description = false) {
        char buffer[128] = "untouched";
        bool found = description ? names_tag_description(domain, id, buffer, sizeof buffer)
                                 : names_tag(domain, id, buffer, sizeof buffer);
        return found ? buffer : std::string("<none> ") + buffer;
    }
};

} // namespace

TEST(NamesFormat, ReplacesEverySAndCopiesTheRest) {
    struct Case {
        const char *format;
        const char *name;
        size_t size;
        const char *expected;
    };
    // Only the exact pair "%s" is replaced. In "%%s" the first percent sign is followed by another
    // one and is copied, then "%s" becomes "x", giving "%x". The size includes the terminator:
    // size 5 leaves four characters, "Oak ", and size 6 leaves "[long".
    const Case cases[] = {
        {"%s Planks", "Oak", 64, "Oak Planks"},
        {"%s and %s", "ab", 64, "ab and ab"},
        {"100% %d %", "x", 64, "100% %d %"},
        {"%%s", "x", 64, "%x"},
        {"%s Planks", "Oak", 5, "Oak "},
        {"[%s]", "long name", 6, "[long"},
        {"%s", nullptr, 64, ""},
        {nullptr, "x", 64, ""},
    };
    for (const Case &c : cases) {
        // No size in the table may exceed these 64 bytes, because c.size is what the function is
        // told it may fill.
        char buffer[64];
        names_format(c.format, c.name, buffer, c.size);
        EXPECT_STREQ(buffer, c.expected) << (c.format ? c.format : "(null)");
    }
    // With size 1 only the terminator fits. Starting from 'x' shows that the call really wrote it.
    char one[1] = {'x'};
    names_format("%s", "abc", one, 1);
    EXPECT_EQ(one[0], '\0');
}

TEST_F(Names, BlocksFallBackToTheirPathAndVariantsToTheirMaterial) {
    EXPECT_EQ(block("n:basalt"), "Basalt");
    EXPECT_EQ(block("n:granite"), "granite");
    EXPECT_EQ(block("n:empty"), "empty"); // an empty translation is no translation
    EXPECT_EQ(block("n:planks/n.oak"), "Oak Planks");
    // The material name falls back by itself: birch has no translation, so its path goes into the
    // translated format.
    EXPECT_EQ(block("n:planks/n.birch"), "birch Planks");
    EXPECT_EQ(block("n:beams/n.oak"), "Oak"); // no name_format: the material's name
    EXPECT_EQ(block("base:void"), "void");

    // Three bytes hold two characters and the terminator, so "Basalt" is cut to "Ba".
    char buffer[3];
    names_block(blocks_def_get("n:basalt"), buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Ba");
    // A null definition gives "?" from all three block functions, whatever the phase.
    char unknown[8];
    names_block(nullptr, unknown, sizeof unknown);
    EXPECT_STREQ(unknown, "?");
    names_block_phased(nullptr, 1, unknown, sizeof unknown);
    EXPECT_STREQ(unknown, "?");
    names_block_mist(nullptr, unknown, sizeof unknown);
    EXPECT_STREQ(unknown, "?");
}

TEST_F(Names, PhasesUseTheirOwnNameElseTheirWrapper) {
    EXPECT_EQ(phased("n:basalt", 0), "Solid Basalt");
    EXPECT_EQ(phased("n:basalt", 1), "Liquid Basalt");
    EXPECT_EQ(phased("n:basalt", 2), "Basalt Gas");
    // A phase number outside the known ones is named as solid.
    EXPECT_EQ(phased("n:basalt", 7), "Solid Basalt");
    EXPECT_EQ(mist("n:basalt"), "Basalt Mist");
    EXPECT_EQ(phased("n:water", 1), "Flowing water");
    EXPECT_EQ(phased("n:water", 2), "Water Gas"); // its gas name key is untranslated
    // Names are built from the inside out: "Oak" becomes "Oak Planks" through the block's format,
    // and the liquid wrapper is applied to that result.
    EXPECT_EQ(phased("n:planks/n.oak", 1), "Liquid Oak Planks");

    // Without the wrappers the bare name stands.
    ASSERT_TRUE(locale_set("de_de"));
    // The block name is translated in this language but the wrapper is not, and the English
    // "Liquid" is not borrowed for it.
    EXPECT_EQ(phased("n:basalt", 1), "Basalt-DE");
    EXPECT_EQ(mist("n:basalt"), "Basalt-DE");
    EXPECT_EQ(phased("n:granite", 2), "granite");
}

TEST_F(Names, ItemsAndCaptions) {
    EXPECT_EQ(item("n:gem"), "Gem");
    EXPECT_EQ(item("n:rock"), "rock");
    EXPECT_EQ(item("n:basalt"), "Basalt"); // a block item is named under "blocks"
    EXPECT_EQ(item("n:granite"), "granite");
    EXPECT_EQ(item("n:planks/n.oak"), "Oak Planks"); // the item of a variant block: the block's name
    // The material name is inserted twice, and the percent sign not followed by "s" is kept as
    // text.
    EXPECT_EQ(item("n:plank_item/n.oak"), "Oak Board (Oak%)");
    EXPECT_EQ(item("n:plank_item/n.birch"), "birch Board (birch%)");
    EXPECT_EQ(item("n:stick_item/n.oak"), "Oak"); // no name_format: the material block's name

    // Without a definition the id alone decides; without either, "?".
    char buffer[64];
    names_item(nullptr, "n:gem", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Gem");
    names_item(nullptr, "lonely", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "lonely");
    names_item(nullptr, "", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "?");
    // An empty id does no harm when there is a definition, since the name can be found from that.
    names_item(items_def_get("n:gem"), "", buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Gem");

    EXPECT_EQ(short_label("n:lamp"), "Lmp");
    EXPECT_EQ(short_label("n:planks/n.oak"), "Pl");
    EXPECT_EQ(short_label("n:chair"), "<none>"); // untranslated short name
    EXPECT_EQ(short_label("n:basalt"), "<none>");
    EXPECT_EQ(short_label("n:gem"), "<none>"); // places no block
    // A caption prefers the short name, then falls back to the item's full name, and for an id
    // without an item to its path.
    EXPECT_EQ(caption("n:lamp"), "Lmp");
    EXPECT_EQ(caption("n:chair"), "chair");
    EXPECT_EQ(caption("n:gem"), "Gem");
    EXPECT_EQ(caption("n:unknown"), "unknown");
}

TEST_F(Names, TagsHaveNamesOnlyWhenTranslated) {
    EXPECT_EQ(tag("blocks", "n:woods"), "Woods");
    EXPECT_EQ(tag("blocks", "n:woods", true), "Every wood");
    EXPECT_EQ(tag("items", "n:gear/tools"), "Tools");
    EXPECT_EQ(tag("items", "n:gear/tools", true), "<none> untouched");
    EXPECT_EQ(tag("items", "n:woods"), "<none> untouched");
    EXPECT_EQ(tag("items", "n:blank"), "<none> untouched");
    // Ids without a namespace or with an empty path are rejected like null arguments: false is
    // returned and the buffer is left alone.
    EXPECT_EQ(tag("blocks", "woods"), "<none> untouched");
    EXPECT_EQ(tag("blocks", "n:"), "<none> untouched");
    EXPECT_EQ(tag(nullptr, "n:woods"), "<none> untouched");
    EXPECT_EQ(tag("blocks", nullptr), "<none> untouched");

    // Tag lookups never warn about missing translations.
    log_capture_begin();
    // The result is dropped on purpose, as only the log matters here.
    tag("blocks", "n:nothing");
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("Missing translation"), std::string::npos) << log;
}

TEST_F(Names, UntranslatedNamesAreWarnedOncePerLanguage) {
    log_capture_begin();
    // The capture has to be open before the first lookup, since a repeated lookup of the same key
    // logs nothing more.
    block("n:granite");
    block("n:granite");
    item("n:rock");
    std::string log = log_capture_end();
    EXPECT_EQ(test_count_of(log, "Missing translation for 'n:blocks.granite' in language 'en_us'"), 1u) << log;
    EXPECT_EQ(test_count_of(log, "Missing translation for 'n:items.rock' in language 'en_us'"), 1u) << log;
}

TEST_F(Names, ScriptFunctions) {
    struct Case {
        const char *line;
        const char *expected;
    };
    // Without a phase argument blockName uses the solid wrapper, unlike names_block, which gives
    // the bare "Basalt". An unrecognised phase such as 'plasma' also counts as solid. A missing
    // short name or tag reaches the script as nil, while itemName still falls back to the path.
    const Case cases[] = {
        {"Locale.blockName('n:basalt')", "Solid Basalt"},
        {"Locale.blockName('n:basalt', 'liquid')", "Liquid Basalt"},
        {"Locale.blockName('n:basalt', 'gas')", "Basalt Gas"},
        {"Locale.blockName('n:basalt', 'mist')", "Basalt Mist"},
        {"Locale.blockName('n:basalt', 'plasma')", "Solid Basalt"},
        {"Locale.blockName('n:nothing')", "Solid void"}, // an unknown block is the void
        {"Locale.itemName('n:plank_item/n.oak')", "Oak Board (Oak%)"},
        {"Locale.itemName('n:nothing')", "nothing"},
        {"Locale.itemShortName('n:lamp')", "Lmp"},
        {"Locale.itemShortName('n:gem')", "nil"},
        {"Locale.tagName('blocks', 'n:woods')", "Woods"},
        {"Locale.tagDescription('blocks', 'n:woods')", "Every wood"},
        {"Locale.tagName('items', 'n:woods')", "nil"},
    };
    log_capture_begin();
    for (const Case &c : cases) {
        // Comparing with a one-element vector also checks that the script line yields exactly one
        // result.
        EXPECT_EQ(lua(c.line, true), std::vector<std::string>{c.expected}) << c.line;
    }
    log_capture_end();
}
