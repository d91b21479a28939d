#include "shell/updater_bindings.h"

#include "console/console.h"
#include "engine/version.h"
#include "shell/updater.h"

#include <lua.hpp>

namespace {

const char *const _MODULE = "Updater";
// Releases Updater.versions returns at most.
constexpr uint64_t _VERSIONS_MAX = 24;

const char *_state_name(int32_t state) {
    static const char *const names[] = {"disabled",    "checking", "uptodate", "available",
                                        "downloading", "staged",   "failed"};
    return state >= 0 && state < 7 ? names[state] : "unknown";
}

void _field(lua_State *L, const char *key, const char *value) {
    lua_pushstring(L, value);
    lua_setfield(L, -2, key);
}

int _status(lua_State *L) {
    updater_status_t status;
    updater_status_get(&status);
    lua_createtable(L, 0, 12);
    _field(L, "state", _state_name(status.state));
    lua_pushboolean(L, status.busy != 0);
    lua_setfield(L, -2, "busy");
    lua_pushnumber(L, status.progress);
    lua_setfield(L, -2, "progress");
    _field(L, "error", status.error);
    _field(L, "current", version_number_get());
    _field(L, "currentCommit", version_commit_get());
    _field(L, "currentFull", version_string_get());
    _field(L, "version", status.offered_version);
    _field(L, "commit", status.offered_commit);
    _field(L, "notes", status.notes);
    _field(L, "stagedVersion", status.staged_version);
    _field(L, "stagedCommit", status.staged_commit);
    return 1;
}

int _versions(lua_State *L) {
    static_assert(_VERSIONS_MAX * sizeof(updater_version_t) < 16384, "the records live on the stack");
    updater_version_t records[_VERSIONS_MAX];
    uint64_t count = updater_versions_get(records, _VERSIONS_MAX);
    lua_createtable(L, static_cast<int>(count), 0);
    for (uint64_t i = 0; i < count; ++i) {
        const updater_version_t &record = records[i];
        lua_createtable(L, 0, 6);
        _field(L, "version", record.version);
        _field(L, "commit", record.commit);
        _field(L, "released", record.released);
        _field(L, "notes", record.notes);
        lua_pushboolean(L, record.available != 0);
        lua_setfield(L, -2, "available");
        lua_pushboolean(L, record.current != 0);
        lua_setfield(L, -2, "current");
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int _update(lua_State *L) {
    const char *version = nullptr;
    if (!lua_isnoneornil(L, 1)) {
        int type = lua_type(L, 1);
        if (type != LUA_TSTRING && type != LUA_TNUMBER) {
            return luaL_argerror(L, 1, "version must be a string or a number");
        }
        version = lua_tostring(L, 1);
    }
    lua_pushboolean(L, updater_download_start(version));
    return 1;
}

int _check(lua_State *L) {
    lua_pushboolean(L, updater_check_start());
    return 1;
}

int _decline(lua_State *) {
    updater_decline();
    return 0;
}

int _cancel(lua_State *) {
    updater_download_cancel();
    return 0;
}

struct _binding_t {
    const char *name;
    console_native_fn fn;
    const char *help;
};

const _binding_t _BINDINGS[] = {
    {"status", _status,
     "Updater.status(): { state, busy, progress, error, current, currentCommit, currentFull, version, commit, notes, "
     "stagedVersion, stagedCommit }"},
    {"versions", _versions,
     "Updater.versions(): every release in the manifest { version, commit, released, notes, available, current }"},
    {"update", _update,
     "Updater.update([version]): download and stage a build (default: the offered one); it is applied on the next "
     "restart"},
    {"check", _check, "Updater.check(): re-fetch the manifest"},
    {"decline", _decline, "Updater.decline(): do not offer this build again"},
    {"cancel", _cancel, "Updater.cancel(): abort the running download"},
};

} // namespace

bool updater_bindings_register(void) {
    bool ok = true;
    for (const _binding_t &binding : _BINDINGS) {
        // No content flag: sandboxed sessions never see these.
        ok = console_command_register(_MODULE, binding.name, binding.fn, nullptr, binding.help) && ok;
    }
    return ok;
}
