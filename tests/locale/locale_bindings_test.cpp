// Tests of the Locale script module's translation functions.
#include "locale_fixture.h"

using LocaleScript = LocaleFixture;

namespace {

// Joins all languages into one printed line, so a single comparison checks order, codes and names.
// A language without a name leaves nothing after its equals sign.
const char *const LIST_LINE =
    "local s = {} for _, l in ipairs(Locale.list()) do s[#s + 1] = l.code .. '=' .. l.name end "
    "print(table.concat(s, ','))";
// Prints the count's type as well. The expected "number" comes from the type() fallback, since
// math.type, where it exists, answers "integer" or "float".
const char *const CURRENT_LINE = "local c = Locale.current() print(c.code, c.name, c.count, math.type and "
                                 "math.type(c.count) or type(c.count))";

} // namespace

TEST_F(LocaleScript, LooksUpListsAndSwitches) {
    start({locale_test_dir("main")});
    EXPECT_EQ(lua("Locale.get('base:ui.title')"), std::vector<std::string>{"Title"});
    EXPECT_EQ(lua("Locale.get('base:nope')"), std::vector<std::string>{"base:nope"});
    EXPECT_EQ(lua(LIST_LINE), std::vector<std::string>{"de_de=Deutsch,en_us=English,fr_fr="});
    // The display name of en_us comes from the last file of the language that names it.
    EXPECT_EQ(lua(CURRENT_LINE), std::vector<std::string>{"en_us\tEnglish (mod)\t6\tnumber"});

    EXPECT_EQ(lua("Locale.set('fr_fr')"), std::vector<std::string>{"Language set to 'fr_fr'"});
    EXPECT_EQ(config_locale(), "fr_fr");
    // The list shows fr_fr with an empty name, while current() puts "Unknown language" in its
    // place.
    EXPECT_EQ(lua(CURRENT_LINE), std::vector<std::string>{"fr_fr\tUnknown language\t1\tnumber"});
    EXPECT_EQ(lua("Locale.get('mod:ui.title')"), std::vector<std::string>{"Titre"});

    log_capture_begin();
    // The failed switch still leaves 'xx' as the current language, so the reload after it fails
    // too. Both succeed again once en_us is set.
    EXPECT_EQ(lua("Locale.set('xx')"), std::vector<std::string>{"Failed to switch to language 'xx' (see the log)"});
    EXPECT_EQ(lua("Locale.reload()"), std::vector<std::string>{"Locale reload failed (see the log)"});
    log_capture_end();
    EXPECT_EQ(lua("Locale.set('en_us')"), std::vector<std::string>{"Language set to 'en_us'"});
    EXPECT_EQ(lua("Locale.reload()"), std::vector<std::string>{"Locale reloaded"});
}

TEST_F(LocaleScript, ContentSessionsMayLookUpButNotSwitch) {
    start({locale_test_dir("main")});
    // In the sandboxed session the two changing functions are absent altogether, not present and
    // refusing.
    EXPECT_EQ(
        lua("type(Locale.get), type(Locale.list), type(Locale.current), type(Locale.set), type(Locale.reload)", true),
        std::vector<std::string>{"function\tfunction\tfunction\tnil\tnil"});
    EXPECT_EQ(lua("Locale.get('base:greeting')", true), std::vector<std::string>{"Hello"});
}

TEST_F(LocaleScript, CurrentRaisesWhileTheModuleIsDown) {
    start({locale_test_dir("main")});
    // The session is created by the first lua() call, so here it opens with the module already
    // gone.
    locale_shutdown(locale);
    // TearDown hands this pointer to locale_shutdown again, so it must not keep the dead instance.
    locale = nullptr;
    log_capture_begin();
    std::vector<std::string> lines = lua("Locale.current()");
    log_capture_end();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: the locale module is not available");
    // Unlike current(), a lookup does not raise without the module: it returns the key.
    EXPECT_EQ(lua("Locale.get('base:ui.title')"), std::vector<std::string>{"base:ui.title"});
}
