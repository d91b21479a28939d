// The settings model: the configuration registry's visible keys as controls, in tabs and sections, with the key
// bindings and the choice lists of the running client.
#include "client/audio.h"
#include "client/input.h"
#include "client/window.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "ui/ui_models_internal.h"

#include <cstring>
#include <vector>

namespace {

// These size the arrays of borrowed keys on the stack. A group or subgroup first met when its
// array is full is not added.
constexpr uint32_t _TABS_MAX = 32;
constexpr uint32_t _SECTIONS_MAX = 32;
constexpr const char *_INPUT_GROUP = "base:ui.settings.groups.input";

// A copy of one configuration entry, so the model can be built after the iteration has ended. The
// tab and section lists point into group and subgroup, so the vector holding these records must
// not grow once those lists exist.
struct _setting_t {
    char key[64];
    int32_t type;
    char description[192];
    char group[160];
    char subgroup[160];
    char value[256];
    double min;
    double max;
    double step;
    // Nonzero when max is greater than min; equal bounds, such as 0 and 0, mean that there is no
    // range.
    uint8_t ranged;
};

// Indexed by the setting's type number, so the order must follow the CONFIG_TYPE values.
// _setting_obj checks the index before using it.
const char *const kinds[] = {"int", "bool", "float", "string", "json"};
// The index is the stored value: option "2" of shadow quality, bloom or volumetric gets the medium
// label.
const char *const level_keys[] = {"base:ui.settings.quality.off", "base:ui.settings.quality.low",
                                  "base:ui.settings.quality.medium", "base:ui.settings.quality.high"};
const char *const cloud_keys[] = {"base:ui.settings.quality.off", "base:ui.settings.clouds.normal",
                                  "base:ui.settings.clouds.fancy"};
// Entry 0 is the off choice, which has its own translated label, so the loop over this table
// starts at 1.
const uint32_t counts[] = {0, 2, 4, 8};

bool _starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The length test comes first; without it a text shorter than the suffix would be compared from an
// address before its start.
bool _ends_with(const char *text, const char *suffix) {
    size_t length = strlen(text);
    size_t suffix_length = strlen(suffix);
    return length >= suffix_length && strcmp(text + length - suffix_length, suffix) == 0;
}

// Keys whose value is a secret: the stored servers (with their passwords), the player's identity, and anything
// whose last name part speaks of a password, a secret or a token. The settings window never lists them.
bool _setting_is_secret(const char *key) {
    // Neither name contains one of the words searched for below, so both need an exact match.
    if (strcmp(key, "servers") == 0 || strcmp(key, "player.id") == 0) {
        return true;
    }
    // Only the part after the last dot is searched, in lower case. "account.Password" is reduced
    // to "password" and withheld, while a key without a dot is searched whole.
    const char *last = strrchr(key, '.');
    char lower[64];
    string_lower_utf8(lower, last ? last + 1 : key, sizeof(lower));
    return strstr(lower, "password") || strstr(lower, "passphrase") || strstr(lower, "secret") ||
           strstr(lower, "token");
}

// Configuration visitor; user is the settings vector. Entries without a group have no tab to
// appear in and are skipped. The secret test runs before anything is copied, so a withheld value
// never enters the vector from which the JSON is built.
void _settings_collect(const config_entry_view_t *view, void *user) {
    if (!view->group || view->hidden || !view->key || _setting_is_secret(view->key)) {
        return;
    }
    _setting_t setting;
    memset(&setting, 0, sizeof(setting));
    string_copy(setting.key, view->key, sizeof(setting.key));
    setting.type = view->type;
    string_copy(setting.description, view->description, sizeof(setting.description));
    string_copy(setting.group, view->group, sizeof(setting.group));
    string_copy(setting.subgroup, view->subgroup, sizeof(setting.subgroup));
    string_copy(setting.value, view->value, sizeof(setting.value));
    setting.min = view->min;
    setting.max = view->max;
    setting.step = view->step;
    setting.ranged = view->max > view->min;
    try {
        static_cast<std::vector<_setting_t> *>(user)->push_back(setting);
    } catch (...) {
        // out of memory: the key is left out
    }
}

// Tab position, lowest first. Groups not named here get 50, which places them after the input tab
// at 3 and before the plug-ins tab at 99.
int _rank(const char *group) {
    if (strcmp(group, "base:ui.settings.groups.general") == 0) {
        return 0;
    }
    if (strcmp(group, "base:ui.settings.groups.graphics") == 0) {
        return 1;
    }
    if (strcmp(group, "base:ui.settings.groups.audio") == 0) {
        return 2;
    }
    if (strcmp(group, _INPUT_GROUP) == 0) {
        return 3;
    }
    if (strcmp(group, "base:ui.settings.groups.plugins") == 0) {
        return 99;
    }
    return 50;
}

// A null label makes the option show its raw value.
json_value_t _option(json_document_t &document, const char *value, const char *label) {
    json_value_t option(rapidjson::kObjectType);
    ui_models_json_add_string(document, option, "value", value);
    ui_models_json_add_string(document, option, "label", label ? label : value);
    return option;
}

// The option list and the control of one setting.
const char *_setting_choices(json_document_t &document, const _setting_t &setting, json_value_t &options,
                             bool *has_options) {
    // Keys with a fixed list of choices are matched first and become selects whatever their type.
    // The flag starts as true for them and is cleared only when no key matched and the type
    // decides.
    const char *key = setting.key;
    *has_options = true;
    char value[32];
    if (strcmp(key, "graphics.resolution") == 0) {
        uint32_t mode_count = 0;
        const window_display_mode_t *modes = ui_models_display_modes(&mode_count);
        // Holds the last size added. Only neighbours are compared, so the modes 1920x1080,
        // 1920x1080, 1280x720 give two options, while equal sizes with another between them would
        // both be listed.
        char previous[32] = "";
        for (uint32_t i = 0; modes && i < mode_count; ++i) {
            core_snprintf(value, sizeof(value), "%dx%d", modes[i].width, modes[i].height);
            if (i > 0 && strcmp(value, previous) == 0) {
                continue;
            }
            string_copy(previous, value, sizeof(previous));
            options.PushBack(_option(document, value, value), document.GetAllocator());
        }
        return "select";
    }
    if (strcmp(key, "graphics.shadow_quality") == 0 || strcmp(key, "graphics.bloom") == 0 ||
        strcmp(key, "graphics.volumetric") == 0) {
        for (int level = 0; level < 4; ++level) {
            core_snprintf(value, sizeof(value), "%d", level);
            options.PushBack(_option(document, value, locale_get(level_keys[level])), document.GetAllocator());
        }
        return "select";
    }
    if (strcmp(key, "graphics.clouds") == 0) {
        for (int level = 0; level < 3; ++level) {
            core_snprintf(value, sizeof(value), "%d", level);
            options.PushBack(_option(document, value, locale_get(cloud_keys[level])), document.GetAllocator());
        }
        return "select";
    }
    if (strcmp(key, "graphics.msaa") == 0) {
        options.PushBack(_option(document, "0", locale_get("base:ui.settings.quality.off")), document.GetAllocator());
        uint32_t limit = ui_models_msaa_max_samples();
        // Stops at the first count above the device limit: with a limit of 4 the list is off, 2x
        // and 4x. The index is tested before counts is read, so the loop cannot run past the
        // table.
        for (uint32_t i = 1; i < 4 && counts[i] <= limit; ++i) {
            char label[32];
            core_snprintf(value, sizeof(value), "%u", counts[i]);
            core_snprintf(label, sizeof(label), "%ux", counts[i]);
            options.PushBack(_option(document, value, label), document.GetAllocator());
        }
        return "select";
    }
    if (strcmp(key, "locale") == 0) {
        locale_language_t *languages = nullptr;
        size_t language_count = locale_languages_list(&languages);
        for (size_t i = 0; i < language_count; ++i) {
            char label[96];
            core_snprintf(label, sizeof(label), "%s (%s)", languages[i].name, languages[i].code);
            options.PushBack(_option(document, languages[i].code, label), document.GetAllocator());
        }
        // The language list belongs to this function and is released once the last option has been
        // built from it.
        mem_free(languages);
        return "select";
    }
    if (strcmp(key, "audio.device") == 0) {
        options.PushBack(_option(document, "", locale_get("base:config.audio.device.default")),
                         document.GetAllocator());
        // Room for sixteen device names, listed after the default entry.
        const char *names[16];
        uint32_t device_count = audio_devices_get(names, 16);
        for (uint32_t i = 0; i < device_count; ++i) {
            options.PushBack(_option(document, names[i], names[i]), document.GetAllocator());
        }
        return "select";
    }
    *has_options = false;
    // A float under "audio.volume." becomes a percent control even when it has a range. Other
    // numbers need a range for a slider, because a slider has to have two ends, and fall back to
    // drag without one.
    switch (setting.type) {
    case CONFIG_TYPE_FLOAT:
        if (_starts_with(key, "audio.volume.")) {
            return "percent";
        }
        return setting.ranged ? "slider" : "drag";
    case CONFIG_TYPE_INT:
        return setting.ranged ? "slider" : "drag";
    case CONFIG_TYPE_BOOL:
        return "checkbox";
    case CONFIG_TYPE_JSON:
        return "readonly";
    default:
        return "text";
    }
}

// Turns one collected setting into the object for its control: translated texts, current value in
// text and number form, limits, and the widget picked by _setting_choices.
json_value_t _setting_obj(json_document_t &document, const _setting_t &setting) {
    json_value_t control(rapidjson::kObjectType);
    // The enable switches of all plug-ins share one translation. "plugins.map.enable" is looked up
    // as "base:config.plugins.enable", whereas other settings use their own key after
    // "base:config.".
    const char *label_key =
        _starts_with(setting.key, "plugins.") && _ends_with(setting.key, ".enable") ? "plugins.enable" : setting.key;
    char locale_key[192];
    ui_models_json_add_string(document, control, "key", setting.key);
    core_snprintf(locale_key, sizeof(locale_key), "base:config.%s", label_key);
    ui_models_json_add_string(document, control, "label", locale_get(locale_key));
    // The stored description only tells whether there is one. The text sent comes from the locale,
    // under the label's key with ".description" added.
    if (setting.description[0]) {
        core_snprintf(locale_key, sizeof(locale_key), "base:config.%s.description", label_key);
        ui_models_json_add_string(document, control, "description", locale_get(locale_key));
    }
    // Guards the lookup in kinds: a type outside 0 to 4 is reported as "string" instead of reading
    // past the table.
    bool known_type = setting.type >= 0 && setting.type <= 4;
    ui_models_json_add_string(document, control, "kind", known_type ? kinds[setting.type] : "string");
    // The language setting shows the code the locale module reports, not the configured text, and
    // names a different setter for its changes.
    const bool locale = strcmp(setting.key, "locale") == 0;
    char value[256];
    if (locale) {
        char code[LOCALE_CODE_MAX + 1];
        locale_code_get(code);
        string_copy(value, code, sizeof(value));
    } else {
        string_copy(value, setting.value, sizeof(value));
    }
    ui_models_json_add_string(document, control, "value", value);
    ui_models_json_add_string(document, control, "setter", locale ? "locale" : "config");
    double number = 0.0;
    // Text that does not parse as a number, such as a language code, is sent as 0. The assignment
    // makes that hold whatever the failed parse left behind.
    if (!string_parse_double(value, &number)) {
        number = 0.0;
    }
    ui_models_json_add(document, control, "number", json_value_t(number));
    ui_models_json_add(document, control, "min", json_value_t(setting.min));
    ui_models_json_add(document, control, "max", json_value_t(setting.max));
    ui_models_json_add(document, control, "step", json_value_t(setting.step));
    ui_models_json_add(document, control, "ranged", json_value_t(setting.ranged != 0));
    json_value_t options(rapidjson::kArrayType);
    bool has_options = false;
    const char *widget = _setting_choices(document, setting, options, &has_options);
    // The options member exists only for selects, so its presence depends on the flag and not on
    // the list being filled. A select may still carry an empty list, for instance when no display
    // modes are known.
    if (has_options) {
        ui_models_json_add(document, control, "options", std::move(options));
    }
    ui_models_json_add_string(document, control, "control", widget);
    return control;
}

// Builds the single section of the input tab. It holds keybinds and capturing in place of the
// entries list that _tab_sections writes.
json_value_t _input_section(json_document_t &document) {
    json_value_t section(rapidjson::kObjectType);
    ui_models_json_add_string(document, section, "label", "");
    json_value_t keybinds(rapidjson::kArrayType);
    bool capturing = false;
    uint32_t action_count = input_action_count();
    for (uint32_t i = 0; i < action_count; ++i) {
        // Action indices can have gaps, so unregistered ones are skipped. Each binding is
        // identified by its action id, because its position in the array need not equal the index.
        if (!input_action_registered(i)) {
            continue;
        }
        char lang_key[128];
        input_action_lang_key(i, lang_key, sizeof(lang_key));
        json_value_t bind(rapidjson::kObjectType);
        ui_models_json_add_string(document, bind, "action", input_action_id(i));
        ui_models_json_add_string(document, bind, "label", locale_get(lang_key));
        keybinds.PushBack(bind, document.GetAllocator());
        // True as soon as one registered action is waiting for its new key; later actions are then
        // no longer asked.
        capturing = capturing || input_rebind_active(i);
    }
    ui_models_json_add(document, section, "keybinds", std::move(keybinds));
    ui_models_json_add(document, section, "capturing", json_value_t(capturing));
    return section;
}

// Works in two passes over the settings: the first notes the distinct subgroups of this group in
// order of appearance, the second builds one section for each. Settings of subgroups a, b, a thus
// give section a with two entries, then section b with one.
void _tab_sections(json_document_t &document, json_value_t &sections, const std::vector<_setting_t> &settings,
                   const char *group) {
    const char *section_keys[_SECTIONS_MAX];
    uint32_t section_count = 0;
    // The empty key takes the first slot, so settings without a subgroup come first, in a section
    // without a label. That leaves 31 slots for named subgroups.
    section_keys[section_count++] = "";
    for (const _setting_t &setting : settings) {
        if (strcmp(setting.group, group) != 0 || !setting.subgroup[0]) {
            continue;
        }
        bool seen = false;
        for (uint32_t i = 0; i < section_count && !seen; ++i) {
            seen = strcmp(section_keys[i], setting.subgroup) == 0;
        }
        if (!seen && section_count < _SECTIONS_MAX) {
            section_keys[section_count++] = setting.subgroup;
        }
    }
    for (uint32_t s = 0; s < section_count; ++s) {
        const char *key = section_keys[s];
        json_value_t entries(rapidjson::kArrayType);
        for (const _setting_t &setting : settings) {
            if (strcmp(setting.group, group) == 0 && strcmp(setting.subgroup, key) == 0) {
                entries.PushBack(_setting_obj(document, setting), document.GetAllocator());
            }
        }
        // Only the section of the empty key can end up here, since the other keys were each noted
        // from a setting that belongs to them.
        if (entries.Empty()) {
            continue;
        }
        char label[160] = "";
        if (key[0]) {
            const char *translated = locale_get(key);
            // A translation equal to its key counts as missing. For "map:name" the length is 8,
            // and dropping the 5 characters of ":name" leaves the label "map".
            if (strcmp(translated, key) == 0 && _ends_with(key, ":name")) {
                // a plug-in's section: its bare name when nothing translates it
                string_copy_n(label, key, strlen(key) - 5, sizeof(label));
            } else {
                string_copy(label, translated, sizeof(label));
            }
        }
        json_value_t section(rapidjson::kObjectType);
        ui_models_json_add_string(document, section, "label", label);
        ui_models_json_add(document, section, "entries", std::move(entries));
        sections.PushBack(section, document.GetAllocator());
    }
}

} // namespace

// Collects the visible settings, derives the tab list from their groups, orders it by rank and
// then writes each tab with its sections.
char *ui_models_settings_json_alloc(void) {
    std::vector<_setting_t> settings;
    try {
        // Failing to reserve does no harm; the vector grows during the iteration instead.
        settings.reserve(32);
    } catch (...) {
    }
    config_iterate(_settings_collect, &settings);

    // Borrows the group text of the collected records, which is why settings is left unchanged
    // after config_iterate.
    const char *tabs[_TABS_MAX];
    uint32_t tab_count = 0;
    for (const _setting_t &setting : settings) {
        bool seen = false;
        for (uint32_t i = 0; i < tab_count && !seen; ++i) {
            seen = strcmp(tabs[i], setting.group) == 0;
        }
        if (!seen && tab_count < _TABS_MAX) {
            tabs[tab_count++] = setting.group;
        }
    }
    // The key bindings come from the input actions and not from the configuration, so their tab is
    // added even when no setting names that group.
    bool has_input = false;
    for (uint32_t i = 0; i < tab_count; ++i) {
        has_input = has_input || strcmp(tabs[i], _INPUT_GROUP) == 0;
    }
    if (!has_input && tab_count < _TABS_MAX) {
        tabs[tab_count++] = _INPUT_GROUP;
    }
    // stable insertion sort by rank: groups of equal rank keep their order of first appearance
    for (uint32_t i = 1; i < tab_count; ++i) {
        const char *tab = tabs[i];
        uint32_t j = i;
        // The comparison is strict, so a tab never passes another of equal rank. Ranks 50, 0, 99,
        // 1 become 0, 50, 99, 1 after the second turn and 0, 1, 50, 99 after the last.
        while (j > 0 && _rank(tabs[j - 1]) > _rank(tab)) {
            tabs[j] = tabs[j - 1];
            --j;
        }
        tabs[j] = tab;
    }

    json_document_t document = json_document_make();
    document.SetObject();
    json_value_t tab_array(rapidjson::kArrayType);
    for (uint32_t t = 0; t < tab_count; ++t) {
        json_value_t tab(rapidjson::kObjectType);
        ui_models_json_add_string(document, tab, "key", tabs[t]);
        ui_models_json_add_string(document, tab, "label", locale_get(tabs[t]));
        json_value_t sections(rapidjson::kArrayType);
        // The input tab is made from the bindings alone; settings filed under that group do not
        // appear in it as controls.
        if (strcmp(tabs[t], _INPUT_GROUP) == 0) {
            sections.PushBack(_input_section(document), document.GetAllocator());
        } else {
            _tab_sections(document, sections, settings, tabs[t]);
        }
        ui_models_json_add(document, tab, "sections", std::move(sections));
        // PushBack moves the tab into the array and leaves the local value null, so its members
        // must all be added before this.
        tab_array.PushBack(tab, document.GetAllocator());
    }
    ui_models_json_add(document, document, "tabs", std::move(tab_array));
    return ui_models_json_write_alloc(document);
}
