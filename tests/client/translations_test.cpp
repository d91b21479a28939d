// Every translation key that the client's code, its windows and the game's assets name has a text in the
// default language, so a player never reads a raw key ("base:name" as the window title, a loading step,
// a key binding's name, a plug-in's settings section).
#include "client/input.h"

#include "support/test_support.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void flatten(const rapidjson::Value &object, const std::string &prefix, std::set<std::string> &keys) {
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
        std::string name = prefix + it->name.GetString();
        if (it->value.IsObject()) {
            flatten(it->value, name + ".", keys);
        } else if (it->value.IsString()) {
            keys.insert(name);
        }
    }
}

// The English texts of every namespace in the client's own folder and the content plug-in's folder (which
// a server streams to the client).
std::set<std::string> english_keys() {
    std::set<std::string> keys;
    for (const char *root : {"assets", "plugins/vanilla/assets"}) {
        fs::path folder = test_source_path(root);
        for (const auto &ns : fs::directory_iterator(folder)) {
            fs::path lang = ns.path() / "lang" / "en_us.json";
            if (!fs::exists(lang)) {
                continue;
            }
            rapidjson::Document document;
            std::string text = read_file(lang);
            document.Parse(text.c_str(), text.size());
            EXPECT_FALSE(document.HasParseError()) << lang;
            if (document.IsObject()) {
                flatten(document, ns.path().filename().string() + ":", keys);
            }
        }
    }
    return keys;
}

// Literal keys ("ns:a.b") in code, window definitions and scripts of the client and of what the server sends
// it (its loading steps), outside comments and the language files themselves.
std::vector<std::pair<std::string, std::string>> literal_keys() {
    static const std::regex key(R"re("((?:base|vanilla):[a-z0-9_]+(?:\.[a-z0-9_]+)+)")re");
    std::vector<std::pair<std::string, std::string>> found;
    for (const char *root :
         {"client", "ui", "render", "shell", "net", "app", "server", "assets", "plugins/vanilla/assets"}) {
        for (const auto &entry : fs::recursive_directory_iterator(test_source_path(root))) {
            const fs::path &path = entry.path();
            std::string ext = path.extension().string();
            if (!entry.is_regular_file() || path.parent_path().filename() == "lang" ||
                (ext != ".cpp" && ext != ".h" && ext != ".lua" && ext != ".json")) {
                continue;
            }
            std::istringstream lines(read_file(path));
            std::string line;
            while (std::getline(lines, line)) {
                size_t first = line.find_first_not_of(" \t");
                if (first != std::string::npos &&
                    (line.compare(first, 2, "//") == 0 || line.compare(first, 2, "--") == 0)) {
                    continue;
                }
                for (std::sregex_iterator it(line.begin(), line.end(), key), end; it != end; ++it) {
                    found.emplace_back((*it)[1].str(), fs::relative(path, test_source_path("")).string());
                }
            }
        }
    }
    return found;
}

} // namespace

TEST(Translations, EveryKeyTheClientAndTheGameNameHasEnglishText) {
    std::set<std::string> english = english_keys();
    ASSERT_FALSE(english.empty());
    // the keys the newcomer met raw on screen
    for (const char *key : {"base:name", "base:loading.generating_spawn", "base:loading.starting_sim",
                            "base:loading.compiling_assets", "base:actions.open", "base:input.mod1", "vanilla:name"}) {
        EXPECT_TRUE(english.count(key)) << key;
    }
    for (const auto &[key, file] : literal_keys()) {
        EXPECT_TRUE(english.count(key)) << key << " (named in " << file << ")";
    }
    // every input action's name in the settings and the key hints
    ASSERT_TRUE(input_init());
    for (uint32_t i = 0; i < INPUT_BUILTIN_COUNT; ++i) {
        char lang_key[96];
        input_action_lang_key(i, lang_key, sizeof lang_key);
        EXPECT_TRUE(english.count(lang_key)) << lang_key;
    }
    input_shutdown();
}
