// Loading a language from its translation assets, and listing the languages the assets offer.
#include "console/locale_internal.h"

#include "console/assets.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Fills the shared locale tables from the JSON assets of one language, and separately lists the
// languages that assets exist for. Both paths work in two steps: a walk over the asset store only
// collects keys, then each document is fetched by key inside a reclaim read section. A load
// empties the tables first, flattens each document into them and keeps going past a bad file,
// reporting the trouble in its result. The load needs the module mutex held by its caller, while
// the listing works on local data and does not touch the shared state.
constexpr const char *_LANG_FOLDER = "lang/";
constexpr size_t _LANG_FOLDER_LENGTH = 5;

// What the scan for the current language's files gathers.
struct _scan_t {
    std::string wanted; // "lang/<code>"
    // Full asset keys, copied so that the documents can be fetched after the walk has ended.
    std::vector<std::string> keys;
    bool failed;
};

bool _scan_language_files(const assets_entry_view_t *view, void *user) {
    auto *scan = static_cast<_scan_t *>(user);
    if (scan->failed || view->kind != ASSET_KIND_JSON || !view->key) {
        return true;
    }
    const char *colon = strchr(view->key, ':');
    // Compares everything after the first colon, so with "lang/en_us" wanted, "base:lang/en_us"
    // matches in any namespace but "base:lang/en_us/extra" does not.
    if (!colon || scan->wanted != colon + 1) {
        return true;
    }
    try {
        scan->keys.emplace_back(view->key);
    } catch (...) {
        // The exception stops here instead of passing through the store's walk; the flag makes the
        // remaining entries pass untouched.
        scan->failed = true;
    }
    return true;
}

// Stores one translation; false when memory ran out.
bool _translation_store(const char *key, const json_value_t &value) {
    const char *text = intern_get_n(value.GetString(), value.GetStringLength());
    if (!text) {
        logger_log(LOG_ERROR, LOCALE_LOG_TAG, "Failed to allocate memory for translation '%s'", key);
        return false;
    }
    try {
        // try_emplace leaves an existing entry alone, so the override is written by hand and the
        // count stays the number of distinct keys. For example, a member "a.b" and a member b
        // inside an object a both become "base:a.b": the later one wins and the count rises by
        // one.
        auto [it, inserted] = g_locale.table.try_emplace(key, text);
        if (!inserted) {
            it->second = text;
            logger_log(LOG_DEBUG, LOCALE_LOG_TAG, "Translation '%s' overridden", key);
        } else {
            ++g_locale.count;
        }
    } catch (...) {
        logger_log(LOG_ERROR, LOCALE_LOG_TAG, "Failed to allocate memory for translation '%s'", key);
        return false;
    }
    return true;
}

// Flattens the object's members into "<prefix><path>.<member>" keys. The dotted path is bounded by
// LOCALE_KEY_MAX characters, so the recursion is bounded as well.
void _flatten(const json_value_t &object, const char *prefix, const char *path, bool *ok) {
    const size_t prefix_length = strlen(prefix);
    for (auto member = object.MemberBegin(); member != object.MemberEnd(); ++member) {
        const char *name = member->name.GetString();
        char dotted[LOCALE_KEY_MAX + 1];
        const int length = path[0] ? core_snprintf(dotted, sizeof dotted, "%s.%s", path, name)
                                   : core_snprintf(dotted, sizeof dotted, "%s", name);
        // This relies on the returned length being that of the uncut text, so a path that did not
        // fit shows up as more than LOCALE_KEY_MAX. Skipping an object here drops everything below
        // it, without marking the load as failed.
        if (length < 0 || static_cast<size_t>(length) > LOCALE_KEY_MAX) {
            logger_log(LOG_WARN, LOCALE_LOG_TAG, "Translation path '%s%s.%s' is too long, skipping it", prefix, path,
                       name);
            continue;
        }
        const json_value_t &value = member->value;
        if (value.IsObject()) {
            _flatten(value, prefix, dotted, ok);
        } else if (value.IsString()) {
            // The path fitted by itself, but the namespace prefix counts too: with "base:" taking
            // 5 of the 127 characters, 122 remain for the path.
            if (prefix_length + static_cast<size_t>(length) > LOCALE_KEY_MAX) {
                logger_log(LOG_WARN, LOCALE_LOG_TAG, "Translation key '%s%s' is too long, skipping it", prefix, dotted);
                continue;
            }
            char key[LOCALE_KEY_MAX + 1];
            core_snprintf(key, sizeof key, "%s%s", prefix, dotted);
            if (!_translation_store(key, value)) {
                *ok = false;
            }
        } else {
            logger_log(LOG_DEBUG, LOCALE_LOG_TAG, "Translation '%s%s' is not a string, skipping it", prefix, dotted);
        }
    }
}

// One language found while listing: its code and the asset that names it.
struct _listed_t {
    std::string code;
    std::string key;
};

bool _scan_languages(const assets_entry_view_t *view, void *user) {
    auto *listed = static_cast<std::vector<_listed_t> *>(user);
    if (view->kind != ASSET_KIND_JSON || !view->key) {
        return true;
    }
    const char *colon = strchr(view->key, ':');
    if (!colon || strncmp(colon + 1, _LANG_FOLDER, _LANG_FOLDER_LENGTH) != 0) {
        return true;
    }
    const char *code = colon + 1 + _LANG_FOLDER_LENGTH;
    const size_t length = strlen(code);
    // Only codes that fit locale_language_t and name a file directly in the folder count:
    // "base:lang/en_us" passes, while "base:lang/" and "base:lang/old/en_us" do not.
    if (length == 0 || length > LOCALE_CODE_MAX || strchr(code, '/')) {
        return true;
    }
    // The first asset met for a code keeps it, so a code offered by several namespaces is listed
    // once and named by that first asset.
    for (const _listed_t &taken : *listed) {
        if (taken.code == code) {
            return true;
        }
    }
    try {
        listed->push_back({code, view->key});
    } catch (...) {
        return false;
    }
    return true;
}

} // namespace

bool _locale_load_locked(const char *code) {
    // The old language is dropped before anything new is read, so a failed load leaves the tables
    // empty or partly filled rather than holding the previous texts. Clearing the missing keys
    // lets each one be warned about again.
    g_locale.table.clear();
    g_locale.missing.clear();
    g_locale.count = 0;
    mem_free(g_locale.display_name);
    g_locale.display_name = nullptr;

    const char *wanted_code = code ? code : LOCALE_CODE_DEFAULT;
    char cut[LOCALE_CODE_MAX + 1];
    // The cut copy is used for the stored code and for the asset search alike, so an over-long
    // code loads whatever language its first 15 characters name.
    string_copy(cut, wanted_code, sizeof cut);
    if (strlen(wanted_code) > LOCALE_CODE_MAX) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Language code '%s' is too long, using '%s'", wanted_code, cut);
    }
    string_copy(g_locale.code, cut, sizeof g_locale.code);

    bool ok = true;
    _scan_t scan;
    scan.failed = false;
    try {
        scan.wanted = std::string(_LANG_FOLDER) + cut;
    } catch (...) {
        scan.failed = true;
    }
    if (!scan.failed) {
        assets_iterate(_scan_language_files, &scan);
    }
    // Keys gathered before memory ran out are still loaded below; only the result tells that the
    // set may be incomplete.
    if (scan.failed) {
        logger_log(LOG_ERROR, LOCALE_LOG_TAG, "Failed to allocate memory while scanning for language files");
        ok = false;
    }

    size_t files = 0;
    for (const std::string &key : scan.keys) {
        // The document stays allocated while it is flattened; the texts taken from it are interned.
        reclaim_read_scope_t read;
        const assets_json_doc_t *doc = assets_json_get(key.c_str());
        if (!doc || !doc->IsObject()) {
            logger_log(LOG_WARN, LOCALE_LOG_TAG, "Language asset '%s' is not a JSON object, skipping it", key.c_str());
            ok = false;
            continue;
        }
        char prefix[ASSETS_KEY_MAX + 1];
        // Keeps the namespace with its colon: in "base:lang/en_us" the colon is at 4, so 5
        // characters give the prefix "base:". With it, title inside ui becomes "base:ui.title".
        string_copy_n(prefix, key.c_str(), key.find(':') + 1, sizeof prefix);
        _flatten(*doc, prefix, "", &ok);

        auto name = doc->FindMember("lang_name");
        if (name != doc->MemberEnd() && name->value.IsString()) {
            // The name needs its own copy because the document is only held for this read section.
            // The last file with a "lang_name" wins, and if the copy fails the earlier name stays
            // and the load does not count as failed.
            char *copy = string_duplicate_alloc(name->value.GetString());
            if (copy) {
                mem_free(g_locale.display_name);
                g_locale.display_name = copy;
            }
        }
        ++files;
    }

    // Finding no file counts as a failure, yet the new code is already stored and the tables are
    // empty, so lookups then find nothing.
    if (scan.keys.empty()) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "No language files found for '%s'", cut);
        return false;
    }
    logger_log(LOG_INFO, LOCALE_LOG_TAG, "Loaded %zu translation keys from %zu language files for '%s'", g_locale.count,
               files, cut);
    return ok;
}

size_t locale_languages_list(locale_language_t **out) {
    if (!out) {
        return 0;
    }
    *out = nullptr;
    std::vector<_listed_t> listed;
    assets_iterate(_scan_languages, &listed);
    if (listed.empty()) {
        return 0;
    }
    // The zeroed memory is what leaves a name empty when its document is gone, is not an object or
    // has no string "lang_name".
    auto *languages = static_cast<locale_language_t *>(mem_calloc(listed.size(), sizeof(locale_language_t)));
    if (!languages) {
        return 0;
    }
    // The documents are fetched after the walk: the walk's callback runs under the store's mutex.
    for (size_t i = 0; i < listed.size(); ++i) {
        string_copy(languages[i].code, listed[i].code.c_str(), sizeof languages[i].code);
        reclaim_read_scope_t read;
        const assets_json_doc_t *doc = assets_json_get(listed[i].key.c_str());
        if (doc && doc->IsObject()) {
            auto name = doc->FindMember("lang_name");
            if (name != doc->MemberEnd() && name->value.IsString()) {
                string_copy(languages[i].name, name->value.GetString(), sizeof languages[i].name);
            }
        }
    }
    *out = languages;
    return listed.size();
}
