/*
 * Gives Lua scripts the audio engine's calls as native console commands under the module "Audio".
 * A table pairs command names with Lua C functions, and audio_bindings_register hands its rows to
 * the console. Each function reads its arguments from the Lua stack, calls the engine and pushes
 * its result. No state is kept here: voices live in the engine and scripts hold plain numeric
 * handles, while volume and device changes go through the configuration.
 */
#include "client/audio_bindings.h"

#include "client/audio.h"
#include "console/console.h"
#include "engine/config.h"

#include <lua.hpp>

#include <cstring>

namespace {

constexpr const char *MODULE = "Audio";
constexpr const char *KEY_MASTER = "audio.volume.master";
constexpr uint32_t DEVICES_MAX = 16;

float _clamp01(double v) {
    return static_cast<float>(v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v));
}

// The default channel, and the options table at index (read only when it is a table): "channel" (a known
// channel name; an unknown one keeps the default), "volume", "loop", "fadeIn", "refDist", "maxDist".
uint32_t _options(lua_State *L, int index, audio_play_opts_t *opts) {
    // With the engine stopped this is -1, which the cast turns into 4294967295: a bad channel, so
    // the play call returns 0 and the script gets nil.
    int32_t channel = audio_channel_find("interaction");
    if (!lua_istable(L, index)) {
        return static_cast<uint32_t>(channel);
    }
    lua_getfield(L, index, "channel");
    if (lua_type(L, -1) == LUA_TSTRING) {
        const int32_t named = audio_channel_find(lua_tostring(L, -1));
        if (named >= 0) {
            channel = named;
        }
    }
    lua_pop(L, 1);
    // A missing or non-numeric field leaves the caller's zero, which the engine reads as "use the
    // default"; opts must therefore arrive zeroed. Numeric strings such as "0.5" count as numbers.
    auto number = [&](const char *field, float *out) {
        lua_getfield(L, index, field);
        if (lua_isnumber(L, -1)) {
            *out = static_cast<float>(lua_tonumber(L, -1));
        }
        lua_pop(L, 1);
    };
    number("volume", &opts->volume);
    number("fadeIn", &opts->fade_in);
    number("refDist", &opts->reference_distance);
    number("maxDist", &opts->maximum_distance);
    lua_getfield(L, index, "loop");
    // Lua truth applies: only nil and false mean no loop, so loop = 0 loops.
    opts->loop = lua_toboolean(L, -1) ? 1 : 0;
    lua_pop(L, 1);
    return static_cast<uint32_t>(channel);
}

// Handle 0 becomes nil because 0 is true in Lua; a script can then test the result with a plain
// "if".
int _push_handle(lua_State *L, uint32_t handle) {
    if (handle) {
        lua_pushinteger(L, static_cast<lua_Integer>(handle));
    } else {
        lua_pushnil(L);
    }
    return 1;
}

uint32_t _handle_arg(lua_State *L, int index) {
    const lua_Number n = luaL_checknumber(L, index);
    // The range test comes before the cast because converting an out-of-range double is undefined
    // in C++. NaN fails it too, and the resulting 0 names no voice.
    return n >= 0.0 && n <= 4294967295.0 ? static_cast<uint32_t>(n) : 0;
}

int _play(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    audio_play_opts_t opts{};
    const uint32_t channel = _options(L, 2, &opts);
    return _push_handle(L, audio_play(key, channel, &opts));
}

int _emit(lua_State *L) {
    const char *key = luaL_checkstring(L, 1);
    const float position[3] = {static_cast<float>(luaL_checknumber(L, 2)), static_cast<float>(luaL_checknumber(L, 3)),
                               static_cast<float>(luaL_checknumber(L, 4))};
    audio_play_opts_t opts{};
    const uint32_t channel = _options(L, 5, &opts);
    return _push_handle(L, audio_emit(key, channel, position, &opts));
}

int _stop(lua_State *L) {
    const uint32_t handle = _handle_arg(L, 1);
    audio_stop(handle, static_cast<float>(luaL_optnumber(L, 2, 0.0)));
    return 0;
}

int _stop_all(lua_State *) {
    audio_stop_all();
    return 0;
}

int _playing(lua_State *L) {
    lua_pushboolean(L, audio_playing(_handle_arg(L, 1)) ? 1 : 0);
    return 1;
}

int _volume(lua_State *L) {
    const char *name = luaL_checkstring(L, 1);
    // A stopped engine has no channels; answering 0 here keeps scripts from hitting the
    // unknown-channel error below.
    if (audio_channel_count() == 0) {
        lua_pushnumber(L, 0);
        return 1;
    }
    const bool set = lua_type(L, 2) == LUA_TNUMBER;
    // "master" is a configuration key and not a channel, so it is handled before the lookup.
    if (strcmp(name, "master") == 0) {
        if (set) {
            config_float_set(KEY_MASTER, _clamp01(lua_tonumber(L, 2)));
        }
        lua_pushnumber(L, config_float_get(KEY_MASTER));
        return 1;
    }
    const int32_t channel = audio_channel_find(name);
    if (channel < 0) {
        return luaL_error(L, "unknown audio channel '%s'", name);
    }
    if (set) {
        audio_channel_volume_set(static_cast<uint32_t>(channel), _clamp01(lua_tonumber(L, 2)));
    }
    // Reads what the mixer applies now. A volume just set arrives with the next audio_update, so
    // changing 1 to 0.25 still returns 1 here.
    lua_pushnumber(L, audio_channel_volume_get(static_cast<uint32_t>(channel)));
    return 1;
}

int _channels(lua_State *L) {
    const uint32_t count = audio_channel_count();
    lua_createtable(L, static_cast<int>(count), 0);
    // Counts separately from i so that a null name leaves no hole in the Lua array.
    int n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char *name = audio_channel_name(i);
        if (name) {
            lua_pushstring(L, name);
            lua_rawseti(L, -2, ++n);
        }
    }
    return 1;
}

int _devices(lua_State *L) {
    const char *names[DEVICES_MAX];
    const uint32_t count = audio_devices_get(names, DEVICES_MAX);
    lua_createtable(L, static_cast<int>(count), 0);
    for (uint32_t i = 0; i < count; ++i) {
        lua_pushstring(L, names[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int _device(lua_State *L) {
    const int type = lua_type(L, 1);
    // Nil or no argument only reads; an empty string is a set and selects the system default.
    if (type == LUA_TSTRING || type == LUA_TNUMBER) {
        audio_device_set(lua_tostring(L, 1));
    }
    // The switch waits for the next audio_update, so right after a set this is still the previous
    // device.
    lua_pushstring(L, audio_device_get());
    return 1;
}

struct _binding_t {
    const char *name;
    console_native_fn fn;
    const char *help;
};

const _binding_t k_bindings[] = {
    {"play", _play, "Audio.play(key[, {channel=, volume=, loop=, fadeIn=}]): play a sound; returns a handle or nil"},
    {"emit", _emit,
     "Audio.emit(key, x, y, z[, {channel=, volume=, loop=, refDist=, maxDist=}]): play a positional sound; returns "
     "a handle or nil"},
    {"stop", _stop, "Audio.stop(handle[, fadeOut]): stop a playing sound, optionally fading out over seconds"},
    {"stopAll", _stop_all, "Audio.stopAll(): immediately stop every playing sound"},
    {"playing", _playing, "Audio.playing(handle): whether the sound is still playing"},
    {"volume", _volume, "Audio.volume(channel[, value]): get/set a channel volume 0..1 ('master' included)"},
    {"channels", _channels, "Audio.channels(): array of registered channel names"},
    {"devices", _devices, "Audio.devices(): array of available playback device names"},
    {"device", _device, "Audio.device([name]): get/set the playback device ('' = system default)"},
};

} // namespace

bool audio_bindings_register(void) {
    bool ok = true;
    for (const _binding_t &b : k_bindings) {
        // The call stands before "&& ok" so that one failed registration doesn't skip the
        // remaining ones.
        ok = console_command_register(MODULE, b.name, b.fn, nullptr, b.help) && ok;
    }
    return ok;
}
