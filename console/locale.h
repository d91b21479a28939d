// Locale: translation keys turned into text in the current language.
//
// Translations are JSON assets named "<namespace>:lang/<code>" (the file lang/<code>.json in a namespace
// folder of an asset folder). Every such asset of the current language contributes its strings, flattened
// into namespaced dotted keys: the member title of the object ui in base/lang/en_us.json is the key
// "base:ui.title". The root string "lang_name" names the language in its own words (and is also the key
// "<namespace>:lang_name"). Numbers, booleans, arrays and null are not translations.
//
// The current language is the configuration key "locale" (default "en_us"). On the first start of a
// program (no configuration file yet, no --locale option) the module preselects the operating system's
// language when a translation for it exists.
//
// Reloads: the language is loaded at init, by locale_set and locale_reload, and on the event-bus thread
// after every "assets:load_finished" and every "config:changed" of the key "locale". Each load ends with
// "locale:loaded" (locale_loaded_event_t); locale_set also dispatches "locale:changed" with the code and
// its NUL.
//
// Lifetimes: translation texts are interned, so a text returned by locale_get or locale_find stays valid
// and unchanged after later loads, on any thread, until the interned strings are shut down. A missing
// key comes back as the caller's own pointer. Interning also bounds the memory of reloads: loading the same
// texts again adds nothing, so only texts never seen before add to it (the table of the previous load is
// freed by the next). Loads read the language documents inside a reclaim read section (engine/reclaim.h).
//
// Concurrency: one module mutex guards the tables, the count, the code and the display name; lookups hold
// it for the lookup only. A load holds it while it walks the asset store (module mutex before the store's).
#pragma once

#include <cstddef>
#include <cstdint>

// Longest language code in characters.
constexpr size_t LOCALE_CODE_MAX = 15;
// Longest translation key in characters.
constexpr size_t LOCALE_KEY_MAX = 127;
// Longest language display name kept by locale_languages_list.
constexpr size_t LOCALE_NAME_MAX = 63;

// The locale's interface table, kept in the application record: the slots are the free functions below.
struct locale_iface_t {
    const char *(*get)(const char *key);
    bool (*set)(const char *code);
    bool (*reload)(void);
    void (*code_get)(char *buffer);
};
static_assert(offsetof(locale_iface_t, get) == 0);
static_assert(offsetof(locale_iface_t, set) == 8);
static_assert(offsetof(locale_iface_t, reload) == 16);
static_assert(offsetof(locale_iface_t, code_get) == 24);
static_assert(sizeof(locale_iface_t) == 32);

// One available language.
struct locale_language_t {
    char code[LOCALE_CODE_MAX + 1];
    char name[LOCALE_NAME_MAX + 1]; // the file's "lang_name", empty when it has none
};

// Payload of "locale:loaded", 20 bytes.
struct locale_loaded_event_t {
    uint32_t count; // low 32 bits of the translation count
    char code[LOCALE_CODE_MAX + 1];
};
static_assert(offsetof(locale_loaded_event_t, count) == 0);
static_assert(offsetof(locale_loaded_event_t, code) == 4);
static_assert(sizeof(locale_loaded_event_t) == 20);

// Starts the module: needs the event bus, the configuration registry and the asset store. Registers the
// key "locale", the Locale script functions and the events, listens for asset loads and configuration
// changes, makes the first-start pick and loads the language. A second call warns and returns the
// existing table; null on failure.
locale_iface_t *locale_init(void);
// Script functions of the Locale module that live in a later layer (the display names, content/names):
// locale_init calls fn right after registering its own functions, and a false result counts as a failed
// registration of the module. Set before locale_init; null (the default) registers none.
typedef bool (*locale_bindings_fn)(void);
void locale_bindings_extra_set(locale_bindings_fn fn);
// The interface table, or null before init.
locale_iface_t *locale_instance_get(void);
// Stops listening, waits for the event bus to drain and frees the tables. Nothing before init; another
// pointer than the module's table is warned about and the module shuts down anyway.
void locale_shutdown(locale_iface_t *instance);

// The key "locale" as a command-line option only, with its text, for a --help answered before the engine boots.
void locale_option_register(void);

// The translation of the key in the current language, or the key pointer itself when there is none. The
// first miss of a key (at most LOCALE_KEY_MAX characters) after each language load is warned about. A
// null key, or a call before init, returns the key.
const char *locale_get(const char *key);
// The translation, or null: no fallback, no warning.
const char *locale_find(const char *key);
// Stores the code in the configuration key "locale", loads the language and dispatches "locale:changed".
// Refuses a null, empty or over-long code with a warning. The result of the load; false before init.
bool locale_set(const char *code);
// Loads the language of the configuration key "locale" again; false before init or when the load did not
// fully succeed.
bool locale_reload(void);
// Copies the current code into the buffer of LOCALE_CODE_MAX + 1 bytes; empty before init. Nothing for a
// null buffer.
void locale_code_get(char *buffer);
// The available languages (the first namespace that has a code names it), as an array the caller frees
// with mem_free; returns its length. 0 (and null in out) when there are none; 0 for a null out.
size_t locale_languages_list(locale_language_t **out);
// The key qualified with the reference key's namespace: "ns:key" (interned) when the key has no ":" and
// the reference has one; else the key unchanged.
const char *locale_key_qualify(const char *reference, const char *key);
