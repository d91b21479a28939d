// The console fixture with everything the script API reaches: interned strings, the asset store, the
// slash-command registry, and the working directory moved to the console's test data (so
// scripts/<name>.lua resolves there).
#pragma once

#include "console/assets.h"
#include "console/commands.h"
#include "console_fixture.h"
#include "engine/intern.h"
#include "engine/platform/thread.h"
#include "support/test_support.h"

#include <lua.hpp>
#include <unistd.h>

#include <climits>
#include <functional>
#include <initializer_list>
#include <string>

inline std::string console_test_data(const std::string &name) {
    return test_data_dir() + "/console/" + name;
}

// Waits (bounded, so a fault fails the test instead of hanging it) until the condition holds.
inline bool console_test_eventually(const std::function<bool()> &condition) {
    for (int i = 0; i < 20000; ++i) {
        if (condition()) {
            return true;
        }
        thread_sleep_ms(1);
    }
    return condition();
}

class ConsoleApiFixture : public ConsoleFixture {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ConsoleFixture::SetUp();
        ASSERT_NE(assets_init(), nullptr);
        ASSERT_NE(commands_init(), nullptr);
        ASSERT_NE(getcwd(previous_cwd_, sizeof(previous_cwd_)), nullptr);
        ASSERT_EQ(chdir(console_test_data("").c_str()), 0);
    }

    void TearDown() override {
        EXPECT_EQ(chdir(previous_cwd_), 0);
        commands_shutdown();
        console_shutdown();
        assets_shutdown(assets_get());
        ConsoleFixture::TearDown();
        intern_shutdown();
    }

    // Loads a folder and waits until its "assets:load_finished" has been delivered.
    static bool load_assets(const std::string &path, bool outside = false) {
        bool loaded = outside ? assets_folder_load_outside(path.c_str()) : assets_folder_load(path.c_str());
        events_flush();
        return loaded;
    }

    // A default function's native implementation, taken from a session where it is installed: for
    // calling it from a Lua state that is not a console session.
    static lua_CFunction native(console_session_t *session, const char *name_space, const char *name) {
        lua_State *L = console_session_state_lock(session);
        lua_CFunction fn = nullptr;
        if (L) {
            int top = lua_gettop(L);
            if (name_space) {
                lua_getglobal(L, name_space);
                if (lua_istable(L, -1)) {
                    lua_getfield(L, -1, name);
                }
            } else {
                lua_getglobal(L, name);
            }
            fn = lua_tocfunction(L, -1);
            lua_settop(L, top);
        }
        console_session_state_unlock(session);
        return fn;
    }

    // Calls fn in a fresh Lua state that is no console session, with the values of the Lua expression
    // list args; returns "ok:" and the number of results, or "error:" and the message.
    static std::string call_outside_session(lua_CFunction fn, const std::string &args) {
        lua_State *L = luaL_newstate();
        luaL_openlibs(L);
        lua_pushcfunction(L, fn);
        std::string result;
        if (luaL_loadstring(L, ("return " + args).c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
            result = std::string("bad arguments:") + lua_tostring(L, -1);
        } else if (lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0) != 0) {
            result = std::string("error:") + lua_tostring(L, -1);
        } else {
            result = "ok:" + std::to_string(lua_gettop(L));
        }
        lua_close(L);
        return result;
    }

private:
    char previous_cwd_[PATH_MAX] = {};
};
