// Locale module: lifecycle, lookups, language switches and the reloads that follow asset loads and
// configuration changes.
#include "console/locale_internal.h"

#include "console/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/system.h"

#include <strings.h>

#include <cstring>

// Answers translation lookups from an in-memory table that holds one active language. The
// configuration value decides which language that is: switches write it, and start-up, asset
// loads, configuration changes and explicit reloads go through one routine that reads it back and
// refills the table. The mutex guards the table, the set of missing keys, the count and the
// current code, while an atomic flag tells whether the mutex and the rest of the state may be used
// at all. Events and log lines about the table go out after the mutex is released. The event bus,
// the configuration registry and the asset store have to be up before initialization.
locale_state_t g_locale;

namespace {

// One name serves as configuration entry, command line option and the text compared in the
// config:changed handler, so these have to change together.
constexpr const char *_CONFIG_KEY = "locale";
constexpr const char *_CONFIG_TEXT = "The active language: translations come from the lang/<code> assets";

// RAII guard for the module mutex.
class _lock_t {
public:
    _lock_t() { thread_mutex_lock(&g_locale.mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_locale.mutex); }
    // A copy would unlock the mutex a second time in its destructor.
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
};

// The acquire load pairs with the release store in locale_init: a thread that reads 1 also sees
// the mutex, the event types and the interface set up before it. Check this before taking the
// lock, because the mutex exists only between init and shutdown.
bool _ready() {
    return g_locale.initialized.load(std::memory_order_acquire) != 0;
}

// Loads the language that the configuration names ("en_us" when it names none) and announces the result.
bool _reload_from_config() {
    char *configured = config_string_get(_CONFIG_KEY);
    // An empty value counts as none. The pointer may refer to the configured string, so that
    // string is freed only after the load has used it.
    const char *code = configured && configured[0] ? configured : LOCALE_CODE_DEFAULT;
    bool ok;
    locale_loaded_event_t loaded{};
    {
        _lock_t lock;
        ok = _locale_load_locked(code);
        // The event data is copied under the lock, so count and code belong to the same load even
        // if another thread reloads before the dispatch. The event is sent after a failed load
        // too.
        loaded.count = static_cast<uint32_t>(g_locale.count);
        string_copy(loaded.code, g_locale.code, sizeof loaded.code);
    }
    mem_free(configured);
    if (!events_dispatch(g_locale.type_loaded, &loaded, sizeof loaded)) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Failed to dispatch locale:loaded");
    }
    return ok;
}

void _on_assets_finished(const event_t *event, void *user) {
    (void)event;
    (void)user;
    if (_ready() && !_reload_from_config()) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Locale reload after an asset load did not fully succeed");
    }
}

void _on_config_changed(const event_t *event, void *user) {
    (void)user;
    // The payload is compared as the key with its terminating NUL: "locale" needs a size of
    // exactly 7. Testing the size first keeps memcmp inside the payload and rejects longer keys
    // that merely start the same way.
    if (!_ready() || !event->data || event->size != strlen(_CONFIG_KEY) + 1 ||
        memcmp(event->data, _CONFIG_KEY, event->size) != 0) {
        return;
    }
    if (!_reload_from_config()) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Locale reload after a config change did not fully succeed");
    }
}

// On the first start of the program, preselects the operating system's language when a translation for
// it exists: the code equal to the OS name (ignoring case) first, else the first code of the same language.
void _first_start_pick() {
    char os_name[64];
    if (!system_locale_get(os_name, sizeof os_name)) {
        logger_log(LOG_INFO, LOCALE_LOG_TAG, "First start: the OS reports no language, staying on '%s'",
                   LOCALE_CODE_DEFAULT);
        return;
    }
    // Cuts the name at the first underscore, so "pt_BR" gives "pt" with length 2; a name without
    // an underscore is used whole.
    char language[64];
    string_copy(language, os_name, sizeof language);
    if (char *underscore = strchr(language, '_')) {
        *underscore = '\0';
    }
    const size_t language_length = strlen(language);

    locale_language_t *languages = nullptr;
    const size_t count = locale_languages_list(&languages);
    const locale_language_t *pick = nullptr;
    for (size_t i = 0; i < count && !pick; ++i) {
        if (strcasecmp(languages[i].code, os_name) == 0) {
            pick = &languages[i];
        }
    }
    // Runs only when no full code matched. Comparing the lengths as well as the characters keeps a
    // language from matching a longer one: for "pt" (length 2), "pt_pt" matches, while a code
    // whose language part has three letters does not.
    for (size_t i = 0; i < count && !pick; ++i) {
        const char *underscore = strchr(languages[i].code, '_');
        const size_t length =
            underscore ? static_cast<size_t>(underscore - languages[i].code) : strlen(languages[i].code);
        if (length == language_length && strncmp(languages[i].code, language, length) == 0) {
            pick = &languages[i];
        }
    }

    if (!pick) {
        logger_log(LOG_INFO, LOCALE_LOG_TAG, "First start: no translation for the OS language '%s', staying on '%s'",
                   os_name, LOCALE_CODE_DEFAULT);
    } else if (strcmp(pick->code, LOCALE_CODE_DEFAULT) == 0) {
        logger_log(LOG_INFO, LOCALE_LOG_TAG, "First start: OS language '%s' is the default '%s' already", os_name,
                   LOCALE_CODE_DEFAULT);
    } else {
        // Only the configuration is written here; the reload at the end of locale_init loads the
        // choice.
        config_string_set(_CONFIG_KEY, pick->code);
        const bool named = pick->name[0] != '\0';
        logger_log(LOG_INFO, LOCALE_LOG_TAG,
                   "First start: OS language '%s' detected, preselecting '%s'%s%s (change it on the welcome screen)",
                   os_name, pick->code, named ? " - " : "", named ? pick->name : "");
    }
    // The pick points into this array, so it is freed after the last use of the pick.
    mem_free(languages);
}

} // namespace

// A second call returns the existing instance. Each failure after the mutex was created undoes the
// earlier steps, so init can be tried again.
locale_iface_t *locale_init(void) {
    if (_ready()) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Locale module already initialized");
        return g_locale.iface;
    }
    if (!events_get() || !config_get() || !assets_get()) {
        logger_log(LOG_ERROR, LOCALE_LOG_TAG,
                   "The locale module requires the event bus, the config registry and the asset store");
        return nullptr;
    }
    if (!thread_mutex_init(&g_locale.mutex)) {
        logger_log(LOG_ERROR, LOCALE_LOG_TAG, "Failed to initialize locale mutex");
        return nullptr;
    }
    auto *iface = static_cast<locale_iface_t *>(mem_calloc_q(1, sizeof(locale_iface_t)));
    if (!iface) {
        logger_log(LOG_ERROR, LOCALE_LOG_TAG, "Failed to allocate memory for locale instance");
        thread_mutex_destroy(&g_locale.mutex);
        return nullptr;
    }
    iface->get = locale_get;
    iface->set = locale_set;
    iface->reload = locale_reload;
    iface->code_get = locale_code_get;

    g_locale.type_changed = events_type_register("locale:changed");
    g_locale.type_loaded = events_type_register("locale:loaded");
    const uint32_t type_finished = events_type_register("assets:load_finished");
    if (g_locale.type_changed == EVENTS_TYPE_INVALID || g_locale.type_loaded == EVENTS_TYPE_INVALID ||
        type_finished == EVENTS_TYPE_INVALID) {
        logger_log(LOG_ERROR, LOCALE_LOG_TAG, "Failed to register the locale event types");
        mem_free_q(iface);
        thread_mutex_destroy(&g_locale.mutex);
        return nullptr;
    }
    // Left out of the check above because its failure is not fatal: the module then runs without
    // the configuration listener.
    const uint32_t type_config_changed = events_type_register("config:changed");

    // Starts from an empty table with the default code, also after an earlier shutdown, which
    // leaves the code empty.
    g_locale.iface = iface;
    g_locale.table.clear();
    g_locale.missing.clear();
    g_locale.count = 0;
    g_locale.display_name = nullptr;
    string_copy(g_locale.code, LOCALE_CODE_DEFAULT, sizeof g_locale.code);

    config_meta_t meta{};
    meta.group = "base:ui.settings.groups.general";
    config_string_register(_CONFIG_KEY, LOCALE_CODE_DEFAULT, _CONFIG_TEXT, meta);

    if (!_locale_bindings_register()) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Failed to register the Locale console commands");
    }
    // Set before the listeners are added, since the handlers ignore events while the flag is 0.
    g_locale.initialized.store(1, std::memory_order_release);

    g_locale.assets_listener = events_listen(type_finished, _on_assets_finished, nullptr);
    if (!g_locale.assets_listener) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG,
                   "Failed to listen for assets:load_finished, translations will not follow asset loads");
    }
    g_locale.config_listener = type_config_changed != EVENTS_TYPE_INVALID
                                   ? events_listen(type_config_changed, _on_config_changed, nullptr)
                                   : 0;
    if (!g_locale.config_listener) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG,
                   "Failed to listen for config:changed, the language will not follow Config.set");
    }

    // A language given on the command line takes precedence over the operating system's. The pick
    // comes before the reload so that this load already uses it.
    if (config_is_first_run() && !config_is_cmdline_provided(_CONFIG_KEY)) {
        _first_start_pick();
    }
    // A failed load does not fail init; keys without a translation are returned as they are.
    _reload_from_config();
    logger_log(LOG_DEBUG, LOCALE_LOG_TAG, "Locale module initialized");
    return iface;
}

locale_iface_t *locale_instance_get(void) {
    return _ready() ? g_locale.iface : nullptr;
}

// Tears down in reverse: listeners first, then the flag, then the data, the mutex last. No other
// thread may still be inside a module call when the data and the mutex go.
void locale_shutdown(locale_iface_t *instance) {
    if (!_ready()) {
        return;
    }
    if (instance != g_locale.iface) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG,
                   "locale_shutdown called with an unknown instance, shutting down the module anyway");
    }
    logger_log(LOG_DEBUG, LOCALE_LOG_TAG, "Locale module shutting down");
    events_unlisten(g_locale.assets_listener);
    events_unlisten(g_locale.config_listener);
    g_locale.assets_listener = 0;
    g_locale.config_listener = 0;
    // Flushed while the flag is still 1 and the mutex exists, so a handler that runs now can still
    // look up translations.
    events_flush();
    g_locale.initialized.store(0, std::memory_order_release);
    {
        _lock_t lock;
        // Swapping with empty containers releases their memory, not only their elements.
        std::unordered_map<std::string, const char *>().swap(g_locale.table);
        std::unordered_set<std::string>().swap(g_locale.missing);
        g_locale.count = 0;
        g_locale.code[0] = '\0';
        // The display name belongs to the module and is freed here; the strings the table points
        // to are not.
        mem_free(g_locale.display_name);
        g_locale.display_name = nullptr;
    }
    mem_free_q(g_locale.iface);
    g_locale.iface = nullptr;
    thread_mutex_destroy(&g_locale.mutex);
    logger_log(LOG_DEBUG, LOCALE_LOG_TAG, "Locale module shut down");
}

// On a miss the caller gets its own key pointer back, so the result then lives only as long as
// that key.
const char *locale_get(const char *key) {
    if (!key || !_ready()) {
        return key;
    }
    bool warn = false;
    char code[LOCALE_CODE_MAX + 1] = "";
    {
        _lock_t lock;
        auto it = g_locale.table.find(key);
        if (it != g_locale.table.end()) {
            return it->second;
        }
        // Longer keys are neither remembered nor warned about, which bounds the size of each
        // stored entry.
        if (strlen(key) <= LOCALE_KEY_MAX) {
            try {
                // The insertion reports true only for a key not yet in the set, so repeated
                // lookups of one missing key warn once. If memory runs out, just the warning is
                // lost.
                warn = g_locale.missing.insert(key).second;
            } catch (...) {
                warn = false;
            }
            // Copied because the log line is written after unlocking, when another thread may
            // already have switched the language.
            string_copy(code, g_locale.code, sizeof code);
        }
    }
    if (warn) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Missing translation for '%s' in language '%s'", key, code);
    }
    return key;
}

void locale_option_register(void) {
    cmdline_register(0, _CONFIG_KEY, _CONFIG_TEXT, true, false);
}

// Unlike locale_get, a miss yields null and is neither logged nor remembered, so callers can probe
// for a key.
const char *locale_find(const char *key) {
    if (!key || !_ready()) {
        return nullptr;
    }
    _lock_t lock;
    auto it = g_locale.table.find(key);
    return it != g_locale.table.end() ? it->second : nullptr;
}

bool locale_set(const char *code) {
    // The length limit makes the code fit the buffers of LOCALE_CODE_MAX + 1 bytes. An empty code
    // is refused here, although an empty configuration value means the default.
    if (!code || !code[0] || strlen(code) > LOCALE_CODE_MAX) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Invalid language code '%s'", code ? code : "(null)");
        return false;
    }
    if (!_ready()) {
        return false;
    }
    config_string_set(_CONFIG_KEY, code);
    // Reloading directly gives the caller the result and works without the configuration listener.
    // Thus locale:loaded is dispatched before locale:changed, which carries the requested code
    // with its NUL even when the load failed.
    const bool ok = _reload_from_config();
    if (!events_dispatch(g_locale.type_changed, code, strlen(code) + 1)) {
        logger_log(LOG_WARN, LOCALE_LOG_TAG, "Failed to dispatch locale:changed");
    }
    return ok;
}

bool locale_reload(void) {
    return _ready() && _reload_from_config();
}

// The buffer must hold LOCALE_CODE_MAX + 1 bytes; it receives an empty string while the module is
// down.
void locale_code_get(char *buffer) {
    if (!buffer) {
        return;
    }
    buffer[0] = '\0';
    if (!_ready()) {
        return;
    }
    _lock_t lock;
    string_copy(buffer, g_locale.code, LOCALE_CODE_MAX + 1);
}

// Gives a bare key the namespace of the reference: "base:ui.title" with "ok" becomes "base:ok". A
// key that has a colon, or a reference without one, leaves the key unchanged.
const char *locale_key_qualify(const char *reference, const char *key) {
    if (!reference || !key || strchr(key, ':')) {
        return key;
    }
    const char *colon = strchr(reference, ':');
    if (!colon) {
        return key;
    }
    char qualified[256];
    const int length =
        core_snprintf(qualified, sizeof qualified, "%.*s:%s", static_cast<int>(colon - reference), reference, key);
    // The length excludes the NUL, so 255 characters still fit; a longer result returns the bare
    // key instead of a truncated one.
    if (length < 0 || static_cast<size_t>(length) >= sizeof qualified) {
        return key;
    }
    // The text sits in a local buffer, so the interned string is what can be returned.
    const char *interned = intern_get(qualified);
    return interned ? interned : key;
}
