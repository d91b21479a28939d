// Tests of the locale: flattening language files, lookups and missing keys, switching and reloading, the
// first-start pick and the list of languages.
#include "locale_fixture.h"

#include "console/locale.h"
#include "engine/platform/file.h"

#include <cctype>
#include <string>

using Locale = LocaleFixture;

namespace {

// Builds the bytes a locale:loaded event should carry. The struct is zeroed first because the
// comparison covers the whole of it, including the part of code behind a short language code.
std::string loaded_payload(uint32_t count, const char *code) {
    locale_loaded_event_t loaded{};
    loaded.count = count;
    strncpy(loaded.code, code, sizeof loaded.code - 1);
    return std::string(reinterpret_cast<const char *>(&loaded), sizeof loaded);
}

} // namespace

TEST_F(Locale, FlattensNestedObjectsIntoNamespacedDottedKeys) {
    start({locale_test_dir("main")});
    // The fixture sets LANG to C, so the first start stays on the default language.
    EXPECT_EQ(code(), "en_us");
    EXPECT_EQ(find("base:ui.title"), "Title");
    EXPECT_EQ(find("base:ui.settings.groups.general"), "General");
    EXPECT_EQ(find("base:greeting"), "Hello");
    EXPECT_EQ(find("base:lang_name"), "English");
    // Numbers, arrays and null are not translations.
    EXPECT_EQ(find("base:ui.n"), "<none>");
    EXPECT_EQ(find("base:ui.flags"), "<none>");
    EXPECT_EQ(find("base:nothing"), "<none>");
    // A second namespace contributes under its own prefix.
    EXPECT_EQ(find("mod:ui.title"), "Mod title");
    EXPECT_EQ(find("mod:lang_name"), "English (mod)");
    // base: lang_name, ui.title, ui.settings.groups.general, greeting; mod: lang_name, ui.title.
    EXPECT_NE(init_log.find("Loaded 6 translation keys from 2 language files for 'en_us'"), std::string::npos)
        << init_log;
}

TEST_F(Locale, OneNamespaceInTwoAssetFoldersMergesBeforeFlattening) {
    // The second folder is loaded over the first. Its "Hi" replaces the greeting "Hello", but its
    // ui object adds to the existing one: title and settings survive beside the new extra.
    start({locale_test_dir("main"), locale_test_dir("overlay")});
    EXPECT_EQ(find("base:ui.title"), "Title");
    EXPECT_EQ(find("base:ui.extra"), "Extra");
    EXPECT_EQ(find("base:greeting"), "Hi");
    EXPECT_EQ(find("base:ui.settings.groups.general"), "General");
}

TEST_F(Locale, AMissingKeyComesBackAsItselfAndWarnsOncePerLoad) {
    start({locale_test_dir("main")});
    const char *key = "base:ui.nowhere";
    const std::string warning = "Missing translation for 'base:ui.nowhere' in language 'en_us'";

    log_capture_begin();
    // Comparing two char pointers with EXPECT_EQ checks the address, so the caller must get its
    // own key back and not an equal copy.
    EXPECT_EQ(locale_get(key), key);
    EXPECT_EQ(locale_get(key), key);
    EXPECT_STREQ(locale_get("base:ui.title"), "Title");
    std::string log = log_capture_end();
    EXPECT_EQ(test_count_of(log, warning), 1u) << log;

    // Every load forgets which keys were warned about.
    log_capture_begin();
    EXPECT_TRUE(locale_reload());
    EXPECT_EQ(locale_get(key), key);
    EXPECT_EQ(locale_get(key), key);
    log = log_capture_end();
    EXPECT_EQ(test_count_of(log, warning), 1u) << log;

    // Keys too long to be translation keys are never recorded nor warned about; null passes through.
    const std::string long_key = "base:" + std::string(123, 'k');
    // "base:" and 123 letters make 128 characters, one more than the longest key a language file
    // may define.
    ASSERT_EQ(long_key.size(), 128u);
    log_capture_begin();
    EXPECT_EQ(locale_get(long_key.c_str()), long_key.c_str());
    EXPECT_EQ(locale_get(nullptr), nullptr);
    log = log_capture_end();
    EXPECT_EQ(log.find("Missing translation"), std::string::npos) << log;
}

TEST_F(Locale, SetSwitchesPersistsAndAnnounces) {
    start({locale_test_dir("main")});
    EXPECT_TRUE(locale_set("de_de"));
    EXPECT_EQ(code(), "de_de");
    EXPECT_EQ(config_locale(), "de_de");
    EXPECT_EQ(find("base:ui.title"), "Titel");
    // de_de has no greeting, and the lookup does not fall back to the English one.
    EXPECT_EQ(find("base:greeting"), "<none>");
    // The choice is already in the file on disk when locale_set returns, with no separate save.
    EXPECT_NE(test_read_text(config_path).find("\"de_de\""), std::string::npos);

    // The load announces itself before the switch does; the configuration change reloads once more on the
    // event-bus thread, so its announcement may come before or after those two.
    std::vector<LocaleEvent> seen = take_events();
    // Two loads and one change: the load made by locale_set, its locale:changed, and the reload
    // caused by the configuration change.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].name, "locale:loaded");
    size_t changed = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].name == "locale:changed") {
            changed = i;
            // The payload includes the terminator: five characters and a zero make 6 bytes. The
            // explicit length keeps std::string from stopping at the zero.
            EXPECT_EQ(seen[i].payload, std::string("de_de\0", 6));
        } else {
            EXPECT_EQ(seen[i].name, "locale:loaded");
            EXPECT_EQ(seen[i].payload, loaded_payload(2, "de_de"));
        }
    }
    // Since changed starts at 0, this fails both when the switch is announced first and when it is
    // not announced at all.
    EXPECT_GT(changed, 0u);

    // A language without files keeps the code but translates nothing.
    log_capture_begin();
    // False here does not mean that nothing changed: the code is well formed, so it is stored and
    // becomes current, and only the load fails.
    EXPECT_FALSE(locale_set("xx_yy"));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("No language files found for 'xx_yy'"), std::string::npos) << log;
    EXPECT_EQ(config_locale(), "xx_yy");
    EXPECT_EQ(code(), "xx_yy");
    EXPECT_EQ(locale_get("base:ui.title"), std::string("base:ui.title"));
}

TEST_F(Locale, SetRefusesBadCodesWithoutTouchingTheConfiguration) {
    start({locale_test_dir("main")});
    struct Case {
        const char *code;
        const char *warning;
    };
    // The first code has 16 characters, one over the limit of 15. The empty and the null code are
    // refused in the same way, with null logged as "(null)".
    const Case cases[] = {
        {"abcdefghijklmnop", "Invalid language code 'abcdefghijklmnop'"},
        {"", "Invalid language code ''"},
        {nullptr, "Invalid language code '(null)'"},
    };
    for (const Case &c : cases) {
        log_capture_begin();
        EXPECT_FALSE(locale_set(c.code));
        std::string log = log_capture_end();
        EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    }
    EXPECT_EQ(config_locale(), "en_us");
    EXPECT_EQ(code(), "en_us");
    // A refused code triggers neither a load nor an announcement.
    EXPECT_TRUE(take_events().empty());
}

TEST_F(Locale, AConfiguredCodeLongerThanFifteenCharactersIsCut) {
    start({locale_test_dir("main")});
    log_capture_begin();
    // Writing the key directly goes around the check in locale_set, so here the 17 characters are
    // cut to 15 instead of being refused.
    config_string_set("locale", "abcdefghijklmnopq");
    // The reload runs from the event bus, so the flush must come before the log and the code are
    // read.
    events_flush();
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Language code 'abcdefghijklmnopq' is too long, using 'abcdefghijklmno'"), std::string::npos)
        << log;
    EXPECT_EQ(code(), "abcdefghijklmno");
}

TEST_F(Locale, ReloadsWhenAnAssetLoadFinishes) {
    start({locale_test_dir("main")});
    TempDir extra;
    ASSERT_TRUE(file_dir_recursive_create(extra.file("base/lang").c_str()));
    // The top folder gives the namespace and the file name gives the language, so this adds
    // base:late.arrival to en_us.
    ASSERT_TRUE(test_write_text(extra.file("base/lang/en_us.json"), R"({"late": {"arrival": "Late"}})"));
    EXPECT_EQ(find("base:late.arrival"), "<none>");

    ASSERT_TRUE(assets_folder_load(extra.path().c_str()));
    // take_events flushes the bus first, which lets the reload finish before the lookups below.
    std::vector<LocaleEvent> seen = take_events();
    EXPECT_EQ(find("base:late.arrival"), "Late");
    EXPECT_EQ(find("base:ui.title"), "Title");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "locale:loaded");
    // The 6 keys of the main folder and the new late.arrival make 7.
    EXPECT_EQ(seen[0].payload, loaded_payload(7, "en_us"));

    // A load that leaves a broken language file behind still reloads what it can, and says so.
    TempDir broken;
    ASSERT_TRUE(file_dir_recursive_create(broken.file("zzz/lang").c_str()));
    // Valid JSON, but an array at the top, so the file parses and is rejected for its shape.
    ASSERT_TRUE(test_write_text(broken.file("zzz/lang/en_us.json"), "[1, 2]"));
    log_capture_begin();
    ASSERT_TRUE(assets_folder_load(broken.path().c_str()));
    events_flush();
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Language asset 'zzz:lang/en_us' is not a JSON object, skipping it"), std::string::npos) << log;
    EXPECT_NE(log.find("Locale reload after an asset load did not fully succeed"), std::string::npos) << log;
    // The broken file costs only its own translations; those from the other folders are loaded
    // again.
    EXPECT_EQ(find("base:late.arrival"), "Late");
}

TEST_F(Locale, ReloadsWhenItsConfigurationKeyChangesOnly) {
    start({locale_test_dir("main")});
    config_int_register("other.key", 1, "another setting", config_meta_t{});
    // The locale must ignore changes to keys other than its own, so no load event may appear.
    config_int_set("other.key", 2);
    EXPECT_TRUE(take_events().empty());

    config_string_set("locale", "de_de");
    std::vector<LocaleEvent> seen = take_events();
    EXPECT_EQ(code(), "de_de");
    EXPECT_EQ(find("base:ui.title"), "Titel");
    // A direct configuration change gives a single locale:loaded and no locale:changed; the latter
    // is seen only after locale_set.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, loaded_payload(2, "de_de"));

    log_capture_begin();
    config_string_set("locale", "none_here");
    events_flush();
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Locale reload after a config change did not fully succeed"), std::string::npos) << log;

    // An empty value means the default language.
    config_string_set("locale", "");
    events_flush();
    EXPECT_EQ(code(), "en_us");
    EXPECT_EQ(find("base:ui.title"), "Title");
}

TEST_F(Locale, BadMembersAreSkippedOneByOne) {
    TempDir folder;
    ASSERT_TRUE(file_dir_recursive_create(folder.file("base/lang").c_str()));
    const std::string long_member(130, 'm');
    const std::string fits(120, 'f'); // "base:" + 120 is a key of 125 characters; ".xxxx" after it is too long
    // The members sit around the limit of 127 characters for a whole key. The 122 g's make 5 + 122
    // = 127 and fit, the 123 h's make 128 and do not, and ".xxxx" takes the nested key from 125 to
    // 130. The 130 m's are too long on their own and are reported as a path. The plain "ok" at the
    // end shows that parsing goes on after each skipped member.
    ASSERT_TRUE(test_write_text(folder.file("base/lang/en_us.json"),
                                "{\"" + long_member + "\": \"x\", \"" + fits + "\": {\"xxxx\": \"y\"}, \"" +
                                    std::string(122, 'g') + "\": \"fits\", \"" + std::string(123, 'h') +
                                    "\": \"too long\", \"ok\": \"fine\"}"));
    start({folder.path()});
    EXPECT_NE(init_log.find("Translation path 'base:." + long_member + "' is too long, skipping it"), std::string::npos)
        << init_log;
    EXPECT_NE(init_log.find("Translation key 'base:" + fits + ".xxxx' is too long, skipping it"), std::string::npos)
        << init_log;
    EXPECT_NE(init_log.find("Translation key 'base:" + std::string(123, 'h') + "' is too long, skipping it"),
              std::string::npos)
        << init_log;
    EXPECT_EQ(find(("base:" + std::string(122, 'g')).c_str()), "fits");
    EXPECT_EQ(find("base:ok"), "fine");
}

TEST_F(Locale, TranslationsStayValidAfterLaterLoads) {
    start({locale_test_dir("main")});
    // Keeps the raw pointer across two further loads. Callers may hold on to a translation, so a
    // load must not free or overwrite earlier text.
    const char *title = locale_get("base:ui.title");
    ASSERT_STREQ(title, "Title");
    EXPECT_TRUE(locale_set("de_de"));
    EXPECT_TRUE(locale_set("en_us"));
    EXPECT_STREQ(title, "Title");
}

TEST_F(Locale, ListsEachLanguageOnceWithItsFirstNamespacesName) {
    start({locale_test_dir("main")});
    locale_language_t *languages = nullptr;
    // The caller owns the returned array and releases it with mem_free, so codes and names are
    // copied into strings before that.
    size_t count = locale_languages_list(&languages);
    std::vector<std::pair<std::string, std::string>> listed;
    for (size_t i = 0; i < count; ++i) {
        listed.push_back({languages[i].code, languages[i].name});
    }
    mem_free(languages);
    // Codes of 16 characters and files in sub-folders of lang/ are not languages.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"de_de", "Deutsch"}, {"en_us", "English"}, {"fr_fr", ""}};
    EXPECT_EQ(listed, expected);
    // Without a place to put the array the count is 0, although languages exist.
    EXPECT_EQ(locale_languages_list(nullptr), 0u);
}

TEST_F(Locale, KeysAreQualifiedWithTheReferenceNamespace) {
    start({locale_test_dir("main")});
    struct Case {
        const char *reference;
        const char *key;
        const char *expected;
    };
    // The namespace is the part of the reference before the colon. "plain" has none and null has
    // nothing to take it from, so the key stays as it was in both cases.
    const Case cases[] = {
        {"base:climates/temperate", "climates.temperate", "base:climates.temperate"},
        {"base:climates/temperate", "mod:climates.x", "mod:climates.x"},
        {"plain", "climates.temperate", "climates.temperate"},
        {nullptr, "climates.temperate", "climates.temperate"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(locale_key_qualify(c.reference, c.key), c.expected) << (c.reference ? c.reference : "(null)");
    }
    // A key that already has a namespace, or one that cannot be qualified, comes back as the same pointer.
    const char *qualified = "mod:climates.x";
    EXPECT_EQ(locale_key_qualify("base:a", qualified), qualified);
    // With 300 characters the qualified key would be too long, so the original comes back
    // unqualified.
    const std::string huge(300, 'k');
    EXPECT_EQ(locale_key_qualify("base:a", huge.c_str()), huge.c_str());
    EXPECT_EQ(locale_key_qualify("base:a", nullptr), nullptr);
    // Qualified keys are interned.
    EXPECT_EQ(locale_key_qualify("base:a", "b.c"), intern_get("base:b.c"));
}

// ---- first start

struct FirstStartCase {
    const char *folder;
    // The value LANG gets; an encoding suffix such as ".UTF-8" is not part of the language shown
    // in the log.
    const char *lang;
    const char *expected_code;
    // Looked up anywhere in the log of the start, so other lines may surround it.
    const char *expected_line;
};

class LocaleFirstStart : public LocaleFixture, public ::testing::WithParamInterface<FirstStartCase> {};

TEST_P(LocaleFirstStart, PicksTheOperatingSystemsLanguage) {
    const FirstStartCase &c = GetParam();
    // SetUp has set LANG to C, and locale_init reads it inside start(), so the case's value has to
    // be set between the two.
    setenv("LANG", c.lang, 1);
    start({locale_test_dir(c.folder)});
    EXPECT_EQ(code(), c.expected_code);
    // The pick is also written to the configuration, not just used for this run.
    EXPECT_EQ(config_locale(), c.expected_code);
    EXPECT_NE(init_log.find(c.expected_line), std::string::npos) << init_log;
}

// The cases walk down the choice. pt_BR takes pt_br where that exists, otherwise another variant
// of the same language, pt_pt. fr_CA becomes fr_fr, whose line lacks the " - name" part because
// that language has no display name. With no Portuguese at all the default stays, as it does when
// the system already uses the default or reports no language.
INSTANTIATE_TEST_SUITE_P(
    Cases, LocaleFirstStart,
    ::testing::Values(
        FirstStartCase{"pick_both", "pt_BR.UTF-8", "pt_br",
                       "First start: OS language 'pt_BR' detected, preselecting 'pt_br' - Português do Brasil (change "
                       "it on the welcome screen)"},
        FirstStartCase{"pick_pt", "pt_BR.UTF-8", "pt_pt",
                       "First start: OS language 'pt_BR' detected, preselecting 'pt_pt' - Português (change it on the "
                       "welcome screen)"},
        FirstStartCase{"main", "fr_CA", "fr_fr",
                       "First start: OS language 'fr_CA' detected, preselecting 'fr_fr' (change it on the welcome "
                       "screen)"},
        FirstStartCase{"main", "pt_BR", "en_us",
                       "First start: no translation for the OS language 'pt_BR', staying on 'en_us'"},
        FirstStartCase{"main", "en_US", "en_us", "First start: OS language 'en_US' is the default 'en_us' already"},
        FirstStartCase{"main", "C", "en_us", "First start: the OS reports no language, staying on 'en_us'"}),
    // named after the folder and the language, which together tell the cases apart
    [](const ::testing::TestParamInfo<FirstStartCase> &info) {
        // GoogleTest accepts only letters, digits and underscores in these names and needs them
        // unique, so "pick_pt" with "pt_BR.UTF-8" becomes "pick_pt_pt_BR_UTF_8".
        std::string name = std::string(info.param.folder) + "_" + info.param.lang;
        for (char &c : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char can hold.
            if (!isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

TEST_F(Locale, NoFirstStartPickWhenTheConfigurationFileExists) {
    setenv("LANG", "pt_BR", 1);
    // The file must be there before start() opens the configuration. It holds no locale at all, so
    // its mere existence rules out the pick, and pt_br is not chosen although this folder offers
    // it.
    ASSERT_TRUE(test_write_text(config_path, "{}"));
    start({locale_test_dir("pick_both")});
    EXPECT_EQ(code(), "en_us");
    EXPECT_EQ(init_log.find("First start"), std::string::npos) << init_log;
}

TEST_F(Locale, TheLocaleOptionSuppressesTheFirstStartPick) {
    setenv("LANG", "pt_BR", 1);
    // The configuration file is missing here, so without the option the pick would be pt_br;
    // getting pt_pt shows that the option wins.
    start({locale_test_dir("pick_both")}, {"--locale=pt_pt"});
    EXPECT_EQ(code(), "pt_pt");
    EXPECT_EQ(init_log.find("First start"), std::string::npos) << init_log;
}

// ---- lifecycle

TEST_F(Locale, LifecycleGuards) {
    // Before init: lookups pass keys through, the rest refuses.
    const char *key = "base:ui.title";
    // SetUp does not start the locale, so these calls meet a module that has never run.
    EXPECT_EQ(locale_get(key), key);
    EXPECT_EQ(locale_find(key), nullptr);
    EXPECT_FALSE(locale_set("en_us"));
    EXPECT_FALSE(locale_reload());
    EXPECT_EQ(code(), "");
    EXPECT_EQ(locale_instance_get(), nullptr);

    // Without the configuration registry and the store the module does not start.
    log_capture_begin();
    // SetUp has started the event bus but neither the configuration nor the store, which come only
    // with start().
    EXPECT_EQ(locale_init(), nullptr);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("The locale module requires the event bus, the config registry and the asset store"),
              std::string::npos)
        << log;

    start({locale_test_dir("main")});
    EXPECT_EQ(locale_instance_get(), locale);
    // The interface's get and the free function must return the same pointer, not just equal text.
    EXPECT_EQ(locale->get(key), locale_get(key));
    log_capture_begin();
    // A second init hands back the running instance with a warning and does not build another.
    EXPECT_EQ(locale_init(), locale);
    log = log_capture_end();
    EXPECT_NE(log.find("Locale module already initialized"), std::string::npos) << log;

    log_capture_begin();
    locale_iface_t other{};
    // An instance the module does not know still shuts the real one down, so the fixture's pointer
    // is stale from here on.
    locale_shutdown(&other);
    log = log_capture_end();
    EXPECT_NE(log.find("locale_shutdown called with an unknown instance, shutting down the module anyway"),
              std::string::npos)
        << log;
    EXPECT_EQ(locale_instance_get(), nullptr);
    EXPECT_EQ(locale_get(key), key);
    locale = nullptr;
    // A later start works again (the key "locale" is still registered from before).
    locale = locale_init();
    ASSERT_NE(locale, nullptr);
    EXPECT_EQ(find(key), "Title");
}
