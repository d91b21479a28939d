// The Locale script module: translations and the language switch from Lua. The display names of blocks,
// items and tags in the same module come from content/names_bindings.cpp, through locale_bindings_extra_set.
//
// Lookups are meant for content and exist in sandboxed sessions too. Locale.set writes the configuration
// (and its file) and Locale.reload reloads the translations, so both exist only in the local user's own
// sessions.
#include "console/locale_internal.h"

#include "console/console.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <lua.hpp>

namespace {

// Gives Lua scripts access to translation lookups and the language switch through small native
// functions that read their arguments off the Lua stack, call the locale functions and push one
// result. A table pairs each function with its script name, help text and flags; registration
// walks that table and then calls the later layer's hook if one is set. The function that reads
// the shared locale state directly copies it under the module mutex before it touches Lua.
constexpr const char *MODULE = "Locale";

// The Locale functions of a later layer, registered after these.
locale_bindings_fn _extra_bindings;

// Tests the exact type because lua_tostring would also accept a number and convert the stack slot
// in place. Anything but a string, a missing argument included, becomes null. The pointer belongs
// to Lua and holds while the argument stays on the stack.
const char *_string_arg(lua_State *L, int index) {
    return lua_type(L, index) == LUA_TSTRING ? lua_tostring(L, index) : nullptr;
}

int _locale_get(lua_State *L) {
    const char *text = locale_get(_string_arg(L, 1));
    // A null key comes back as null, so Locale.get(5) yields nil, while an unknown string key
    // yields itself.
    if (text) {
        lua_pushstring(L, text);
    } else {
        lua_pushnil(L);
    }
    return 1;
}

int _locale_set(lua_State *L) {
    const char *code = _string_arg(L, 1);
    char text[128];
    // The switch runs while the arguments are built and its result picks the format, so both
    // formats must take exactly one string.
    core_snprintf(text, sizeof text,
                  locale_set(code) ? "Language set to '%s'" : "Failed to switch to language '%s' (see the log)",
                  code ? code : "(null)");
    lua_pushstring(L, text);
    return 1;
}

int _locale_reload(lua_State *L) {
    lua_pushstring(L, locale_reload() ? "Locale reloaded" : "Locale reload failed (see the log)");
    return 1;
}

int _locale_list(lua_State *L) {
    locale_language_t *languages = nullptr;
    const size_t count = locale_languages_list(&languages);
    lua_createtable(L, static_cast<int>(count), 0);
    for (size_t i = 0; i < count; ++i) {
        lua_createtable(L, 0, 2);
        lua_pushstring(L, languages[i].code);
        lua_setfield(L, -2, "code");
        lua_pushstring(L, languages[i].name);
        lua_setfield(L, -2, "name");
        // Lua arrays start at 1, so languages[0] lands at index 1; the call also pops the finished
        // entry, leaving the list on top.
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    mem_free(languages);
    return 1;
}

int _locale_current(lua_State *L) {
    char code[LOCALE_CODE_MAX + 1];
    char name[256];
    size_t count = 0;
    bool ready = false;
    if (g_locale.initialized.load(std::memory_order_acquire)) {
        // A load frees the old display name and rewrites all three values, so they are copied
        // together under the mutex. The Lua calls wait until after the unlock because they can
        // raise an error, which would leave this function with the mutex still held.
        thread_mutex_lock(&g_locale.mutex);
        string_copy(code, g_locale.code, sizeof code);
        string_copy(name, g_locale.display_name ? g_locale.display_name : "Unknown language", sizeof name);
        count = g_locale.count;
        thread_mutex_unlock(&g_locale.mutex);
        ready = true;
    }
    if (!ready) {
        return luaL_error(L, "the locale module is not available");
    }
    lua_createtable(L, 0, 3);
    lua_pushstring(L, code);
    lua_setfield(L, -2, "code");
    lua_pushstring(L, name);
    lua_setfield(L, -2, "name");
    lua_pushinteger(L, static_cast<lua_Integer>(count));
    lua_setfield(L, -2, "count");
    return 1;
}

struct _binding_t {
    const char *name;
    console_native_fn fn;
    const char *help;
    uint32_t flags;
};

const _binding_t _bindings[] = {
    {"get", _locale_get, "Locale.get(key): translation for \"namespace:dotted.key\" (the key itself when missing)",
     CONSOLE_FUNC_CONTENT},
    {"set", _locale_set, "Locale.set(code): switch the language, persist it and reload the translations", 0},
    {"reload", _locale_reload, "Locale.reload(): reload the translations of the current language from the assets", 0},
    {"list", _locale_list, "Locale.list(): table of the available languages {code, name}", CONSOLE_FUNC_CONTENT},
    {"current", _locale_current, "Locale.current(): the current language as { code, name, count }",
     CONSOLE_FUNC_CONTENT},
};

} // namespace

bool _locale_bindings_register(void) {
    bool ok = true;
    for (const _binding_t &binding : _bindings) {
        // The &= has no short circuit, so one failed registration does not keep the remaining
        // functions from being registered.
        ok &= console_command_register_flags(MODULE, binding.name, binding.fn, nullptr, binding.help, binding.flags);
    }
    if (_extra_bindings) {
        ok &= _extra_bindings();
    }
    return ok;
}

void locale_bindings_extra_set(locale_bindings_fn fn) {
    // The hook is read only while the module registers its functions, so setting it later has no
    // effect until another registration.
    _extra_bindings = fn;
}
