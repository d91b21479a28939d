// The settings model: tabs by group in rank order, sections by subgroup, controls and their option lists, the
// key bindings tab, and keys that hold secrets kept out.
#include "client/input.h"

#include "ui_models_fixture.h"

#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Registers configuration keys with chosen metadata, builds the model with
// ui_models_settings_json_alloc and checks its JSON for order, labels, control kinds and options.
// The metadata steers the result: the group picks the tab, the subgroup the section, and the range
// the kind of numeric control. Display modes and the sample limit come from the fake host, so a
// test has to fill it in before it builds the model. Only the locale test starts the asset store
// and the input; the others see untranslated keys as labels and an input tab without bindings.
config_meta_t meta(const char *group, const char *subgroup = nullptr, double min = 0, double max = 0) {
    config_meta_t m{};
    m.group = group;
    m.subgroup = subgroup;
    m.min = min;
    m.max = max;
    return m;
}

std::string compact_models_settings(const rapidjson::Value &value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    value.Accept(writer);
    return buffer.GetString();
}

// Full translation keys. They serve both as the group in the metadata and as the expected key of
// the tab, so they have to match what the model uses to the letter.
constexpr const char *GENERAL = "base:ui.settings.groups.general";
constexpr const char *GRAPHICS = "base:ui.settings.groups.graphics";
constexpr const char *AUDIO = "base:ui.settings.groups.audio";
constexpr const char *PLUGINS = "base:ui.settings.groups.plugins";

class SettingsModelTest : public ModelsEngineFixture {
protected:
    void SetUp() override { engine_start(); }

    // Every control of the model by key.
    static std::map<std::string, std::string> controls(const rapidjson::Document &model) {
        // Holds each control as text of its own, so the map stays valid when the model passed in
        // was a temporary. If a key were listed twice, its last control would win.
        std::map<std::string, std::string> out;
        for (const auto &tab : model["tabs"].GetArray()) {
            for (const auto &section : tab["sections"].GetArray()) {
                // The section of the input tab has keybinds in place of entries, and rapidjson
                // asserts when a missing member is read from a constant value.
                if (!section.HasMember("entries")) {
                    continue;
                }
                for (const auto &control : section["entries"].GetArray()) {
                    out[control["key"].GetString()] = compact_models_settings(control);
                }
            }
        }
        return out;
    }

    // Has to be declared before scope_, which installs a pointer to it. Members are destroyed in
    // reverse order, so the models let go of the host before it is gone.
    FakeHost host_;
    ModelsHostScope scope_{&host_};
};

// A key whose metadata names no group is not listed. The input tab does not depend on registered
// keys; its list of bindings is empty because the input was not started.
TEST_F(SettingsModelTest, WithoutVisibleKeysOnlyTheInputTabIsThere) {
    ASSERT_TRUE(config_int_register("hidden.one", 1, "", config_meta_t{}));
    char *text = ui_models_settings_json_alloc();
    EXPECT_STREQ(text,
                 "{\"tabs\":[{\"key\":\"base:ui.settings.groups.input\",\"label\":\"base:ui.settings.groups.input\","
                 "\"sections\":[{\"label\":\"\",\"keybinds\":[],\"capturing\":false}]}]}");
    mem_free(text);
}

TEST_F(SettingsModelTest, TabsComeInRankOrderAndSectionsBySubgroup) {
    // The order of registration differs from the expected one: the plug-in key comes first but its
    // tab last, and general.first precedes general.plain although the section without a subgroup
    // leads the tab.
    config_bool_register("plugins.foo.enable", true, "Enable foo", meta(PLUGINS, "foo:name"));
    config_float_register("audio.volume.master", 0.5, "", meta(AUDIO, nullptr, 0, 1));
    config_int_register("custom.size", 3, "", meta("mod:settings.custom"));
    config_int_register("general.first", 1, "", meta(GENERAL, "base:sub.shared"));
    config_int_register("general.plain", 2, "", meta(GENERAL));
    config_int_register("audio.other", 2, "", meta(AUDIO, "base:sub.only_audio"));
    rapidjson::Document model = models_parse(ui_models_settings_json_alloc());

    std::vector<std::string> keys;
    for (const auto &tab : model["tabs"].GetArray()) {
        keys.push_back(tab["key"].GetString());
    }
    // The group from the mod namespace lands after the input tab and before the plug-ins, which
    // close the list.
    EXPECT_EQ(keys, (std::vector<std::string>{GENERAL, AUDIO, "base:ui.settings.groups.input", "mod:settings.custom",
                                              PLUGINS}));
    // the section without subgroup first, then the subgroups; a subgroup used only by other groups gives none
    const auto &general = model["tabs"][0]["sections"];
    ASSERT_EQ(general.Size(), 2u);
    EXPECT_STREQ(general[0]["label"].GetString(), "");
    EXPECT_STREQ(general[0]["entries"][0]["key"].GetString(), "general.plain");
    EXPECT_STREQ(general[1]["label"].GetString(), "base:sub.shared");
    EXPECT_STREQ(general[1]["entries"][0]["key"].GetString(), "general.first");
    const auto &audio = model["tabs"][1]["sections"];
    ASSERT_EQ(audio.Size(), 2u);
    EXPECT_STREQ(audio[1]["label"].GetString(), "base:sub.only_audio");
    // a plug-in's section without translation shows the bare plug-in name, its switch the shared label
    const auto &plugin = model["tabs"][4]["sections"];
    ASSERT_EQ(plugin.Size(), 1u);
    // The subgroup is foo:name, and without a translation the label is cut to the part before the
    // colon. Other subgroups, such as base:sub.shared above, keep the full key.
    EXPECT_STREQ(plugin[0]["label"].GetString(), "foo");
    EXPECT_STREQ(plugin[0]["entries"][0]["label"].GetString(), "base:config.plugins.enable");
    EXPECT_STREQ(plugin[0]["entries"][0]["description"].GetString(), "base:config.plugins.enable.description");
}

TEST_F(SettingsModelTest, ControlsAndTheirOptions) {
    // With a limit of 4 samples the model offers 0, 2 and 4. Both host values are set before the
    // model is built, since it reads them through the host table at that point.
    host_.msaa = 4;
    host_.modes = {{1920, 1080}, {1920, 1080}, {1280, 720}, {1920, 1080}};
    // Sample count and resolution have no range, yet both end up as a select, because the model
    // has a list of options for them.
    config_int_register("graphics.msaa", 2, "", meta(GRAPHICS));
    config_string_register("graphics.resolution", "1280x720", "", meta(GRAPHICS));
    config_int_register("graphics.clouds", 1, "", meta(GRAPHICS));
    // The range decides the control of a number: 0 to 1 gives percent, 0 to 10 a slider, and equal
    // limits, as the defaults 0 and 0 of audio.free, count as no range and give drag.
    config_float_register("audio.volume.master", 0.5, "Master volume", meta(AUDIO, nullptr, 0, 1));
    config_int_register("audio.volume.steps", 3, "", meta(AUDIO, nullptr, 0, 10));
    config_int_register("audio.free", 3, "", meta(AUDIO));
    config_bool_register("general.flag", true, "", meta(GENERAL));
    config_string_register("general.name", "bob", "", meta(GENERAL));
    config_json_register("general.list", "[1]", "", meta(GENERAL));
    std::map<std::string, std::string> c = controls(models_parse(ui_models_settings_json_alloc()));

    // Compared whole, so the order of the members and the number format count as well: value is
    // the string 2, while number is written as 2.0.
    EXPECT_EQ(
        c["graphics.msaa"],
        R"({"key":"graphics.msaa","label":"base:config.graphics.msaa","kind":"int","value":"2","setter":"config",)"
        R"("number":2.0,"min":0.0,"max":0.0,"step":0.0,"ranged":false,"options":[{"value":"0","label":)"
        R"("base:ui.settings.quality.off"},{"value":"2","label":"2x"},{"value":"4","label":"4x"}],)"
        R"("control":"select"})");
    // equal neighbours give one option; the same size after another size gives another
    EXPECT_NE(c["graphics.resolution"].find(R"("options":[{"value":"1920x1080","label":"1920x1080"},)"
                                            R"({"value":"1280x720","label":"1280x720"},)"
                                            R"({"value":"1920x1080","label":"1920x1080"}],"control":"select")"),
              std::string::npos)
        << c["graphics.resolution"];
    EXPECT_NE(c["graphics.clouds"].find(R"({"value":"2","label":"base:ui.settings.clouds.fancy"}])"),
              std::string::npos);
    struct Case {
        const char *key;
        const char *tail;
    };
    // Each tail is looked for anywhere in the control's text, so a key may appear twice to check
    // two separate parts of it.
    const Case cases[] = {
        {"audio.volume.master", R"("number":0.5,"min":0.0,"max":1.0,"step":0.0,"ranged":true,"control":"percent"})"},
        {"audio.volume.steps", R"("ranged":true,"control":"slider"})"},
        {"audio.free", R"("ranged":false,"control":"drag"})"},
        {"general.flag", R"("value":"true","setter":"config","number":0.0,)"},
        {"general.flag", R"("control":"checkbox"})"},
        {"general.name", R"("control":"text"})"},
        {"general.list", R"("kind":"json","value":"[1]")"},
        {"general.list", R"("control":"readonly"})"},
    };
    for (const Case &k : cases) {
        // A key missing from the model yields an empty string here, in which no tail can be found,
        // so the case fails and the message shows the empty control.
        EXPECT_NE(c[k.key].find(k.tail), std::string::npos) << k.key << ": " << c[k.key];
    }
    EXPECT_NE(c["audio.volume.master"].find(R"("description":"base:config.audio.volume.master.description")"),
              std::string::npos);
    // This key was registered with an empty description, so the member is left out. The master
    // volume has one, and its model carries a translation key formed from the key's name.
    EXPECT_EQ(c["audio.free"].find("description"), std::string::npos);
}

TEST_F(SettingsModelTest, TheLocaleAndTheKeyBindingsComeFromTheRunningClient) {
    write("base/lang/en_us.json", R"({"lang_name": "English", "config": {"locale": "Language"}})");
    write("base/lang/fr_fr.json", R"({"lang_name": "Français"})");
    // The language files have to exist by now, as the store loads the folder here. Passing false
    // skips the content registries, which the settings do not need.
    content_start(false);
    ASSERT_TRUE(input_init());
    // The rebind stays pending while the model is built; that is what makes capturing true in the
    // check at the end.
    input_rebind_begin(INPUT_ACTION_JUMP);
    rapidjson::Document model = models_parse(ui_models_settings_json_alloc());
    // The model is a document of its own, so the input can be stopped before the checks. Doing it
    // here means that a failed ASSERT further down cannot leave the input running.
    input_rebind_cancel();
    input_shutdown();

    // The test does not register this key itself. Its setter is locale instead of config, and its
    // options come from the language files: the lang_name, then the code in brackets.
    std::string locale = controls(model)["locale"];
    EXPECT_NE(
        locale.find(
            R"("label":"Language","description":"base:config.locale.description","kind":"string","value":"en_us","setter":"locale")"),
        std::string::npos)
        << locale;
    EXPECT_NE(locale.find(R"J({"value":"en_us","label":"English (en_us)"})J"), std::string::npos) << locale;
    EXPECT_NE(locale.find(R"J({"value":"fr_fr","label":"Français (fr_fr)"})J"), std::string::npos) << locale;

    const rapidjson::Value *input = nullptr;
    for (const auto &tab : model["tabs"].GetArray()) {
        if (strcmp(tab["key"].GetString(), "base:ui.settings.groups.input") == 0) {
            input = &tab;
        }
    }
    ASSERT_NE(input, nullptr);
    const auto &section = (*input)["sections"][0];
    EXPECT_EQ(section["keybinds"].Size(), INPUT_BUILTIN_COUNT);
    // The bindings are indexed by action number, so the list has to hold the built-in actions in
    // that order.
    EXPECT_STREQ(section["keybinds"][INPUT_ACTION_CHAT]["action"].GetString(), "chat");
    EXPECT_TRUE(section["capturing"].GetBool());
}

TEST_F(SettingsModelTest, KeysHoldingSecretsAreNeverListed) {
    // even with a settings group, whatever the owner wrote in the metadata
    config_json_register("servers", R"([{"address":"h","password":"hunter2"}])", "", meta(GENERAL));
    config_string_register("player.id", "0123", "", meta(GENERAL));
    config_string_register("net.password", "hunter2", "", meta(GENERAL));
    // The capital T matters: the key has to be left out whatever the case of its letters.
    config_string_register("updater.Token", "abc", "", meta(GENERAL));
    config_string_register("api.client_secret", "abc", "", meta(GENERAL));
    // Shares group and prefix with player.id but has to be listed. Finding it also shows that the
    // tab was built, without which the missing keys would prove nothing.
    config_string_register("player.name", "bob", "", meta(GENERAL));
    char *text = ui_models_settings_json_alloc();
    // The copy lets the text be freed before the checks. The searches run over the whole model, so
    // labels and values are covered as well as keys.
    std::string model = text;
    mem_free(text);
    EXPECT_NE(model.find("player.name"), std::string::npos);
    // The last string is a value and not a key; it belongs to two of the keys above and must not
    // appear anywhere in the model.
    for (const char *hidden : {"servers", "player.id", "net.password", "updater.Token", "client_secret", "hunter2"}) {
        EXPECT_EQ(model.find(hidden), std::string::npos) << hidden;
    }
}

} // namespace
