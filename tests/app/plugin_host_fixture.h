// Shared fixture of the plug-in host tests: the engine modules the host needs (interned strings, a
// logger writing every level to a file, event bus, command line, hooks, channels, configuration), a
// plug-ins folder filled from the built test plug-ins, and the application stage with console and
// slash commands.
#pragma once

#include "app/app.h"
#include "app/plugins.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/channels.h"
#include "support/test_support.h"
#include "tests/app/plugins/test_plugin.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

class PluginHostTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(logger_init(logs.path().c_str(), LOG_DEBUG, false, "test"), nullptr);
        engine.events = events_init();
        ASSERT_NE(engine.events, nullptr);
        engine.cmdline = cmdline_init();
        ASSERT_NE(engine.cmdline, nullptr);
        ASSERT_TRUE(hooks_init());
        ASSERT_TRUE(net_channels_init());
        engine.host_kind = ENGINE_HOST_CLIENT;
        // The host's event types, registered first so their deliveries are recorded from the start.
        for (const char *name : {"plugins:loaded", "plugins:enabled", "plugins:disabled"}) {
            uint32_t type = events_type_register(name);
            ASSERT_NE(type, EVENTS_TYPE_INVALID);
            event_types.push_back({type, name});
            ASSERT_NE(events_listen(type, _record_event, this), 0u);
        }
        folder = root.file("plugins");
        std::filesystem::create_directories(folder);
    }

    void TearDown() override {
        app_down();
        engine_down();
        for (void *handle : handles) {
            dlclose(handle);
        }
    }

    // ---- the plug-ins folder

    // Copies the built variant ("alpha", "by_file", ...) to the relative path below the plug-ins folder.
    void install(const std::string &variant, const std::string &relative) {
        std::filesystem::path target = std::filesystem::path(folder) / relative;
        std::filesystem::create_directories(target.parent_path());
        std::filesystem::copy_file(test_binary_path("plugin_host_plugins/tp_") + variant + ".so", target,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::string path_of(const std::string &relative) const { return folder + "/" + relative; }

    // The control record of the library at the relative path. The test keeps the library open, so the
    // host's load finds the same instance and the record outlives the host's unload.
    test_plugin_control_t *control(const std::string &relative) {
        void *handle = dlopen(path_of(relative).c_str(), RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (!handle) {
            return nullptr;
        }
        handles.push_back(handle);
        return static_cast<test_plugin_control_t *>(dlsym(handle, TP_CONTROL_SYMBOL));
    }

    // True while the library at the relative path is loaded by anyone.
    bool library_loaded(const std::string &relative) {
        void *handle = dlopen(path_of(relative).c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle) {
            dlclose(handle);
        }
        return handle != nullptr;
    }

    // ---- engine boot and the application stage

    // Parses the arguments the way engine boot does (with --plugins-dir naming the fixture's folder
    // unless with_folder is false), starts the configuration (with the fixture's file when asked) and
    // the plug-in host.
    plugins_iface_t *boot(std::vector<std::string> args = {}, bool with_file = false, bool with_folder = true) {
        args.insert(args.begin(), "prog");
        if (with_folder) {
            args.push_back("--plugins-dir=" + folder);
        }
        arg_texts = args;
        arg_pointers.clear();
        for (const std::string &a : arg_texts) {
            arg_pointers.push_back(a.c_str());
        }
        EXPECT_TRUE(cmdline_parse(static_cast<int>(arg_pointers.size()), arg_pointers.data()));
        engine.config = config_init(&engine, with_file ? config_path().c_str() : nullptr);
        EXPECT_NE(engine.config, nullptr);
        plugins_iface_t *iface = plugins_init(&engine);
        engine.plugins = iface;
        return iface;
    }

    std::string config_path() const { return root.file("config.json"); }

    // Brings the console and the slash commands up and starts the plug-ins.
    bool app_up() {
        app.console = console_init();
        EXPECT_NE(app.console, nullptr);
        app.commands = commands_init();
        EXPECT_NE(app.commands, nullptr);
        app.engine = &engine;
        app.running.store(1);
        app_started = true;
        return plugins_start(&app);
    }

    void app_down() {
        if (!app_started) {
            return;
        }
        app_started = false;
        if (session) {
            console_session_destroy(session);
            session = nullptr;
        }
        plugins_stop(&app);
        commands_shutdown();
        console_shutdown();
    }

    void engine_down() {
        if (engine_stopped) {
            return;
        }
        engine_stopped = true;
        plugins_shutdown(&engine);
        engine.plugins = nullptr;
        config_shutdown();
        net_channels_shutdown();
        hooks_shutdown();
        events_shutdown();
        cmdline_shutdown();
        intern_shutdown();
        logger_shutdown();
    }

    // ---- what happened

    // The whole log file so far.
    std::string log() {
        for (const auto &entry : std::filesystem::directory_iterator(logs.path())) {
            return test_read_text(entry.path().string());
        }
        return "";
    }

    // A logged line's text as it appears in the file: "[L][Tag] message".
    static std::string line(const char *level, const std::string &tag, const std::string &message) {
        return std::string("[") + level + "][" + tag + "] " + message;
    }

    bool logged(const char *level, const std::string &tag, const std::string &message) {
        return log().find(line(level, tag, message)) != std::string::npos;
    }

    // The names of the listed plug-ins in load order.
    static std::vector<std::string> listed() {
        std::vector<std::string> names;
        plugins_iterate([](const plugin_view_t *view,
                           void *user) { static_cast<std::vector<std::string> *>(user)->push_back(view->name); },
                        &names);
        return names;
    }

    static bool config_has(const std::string &key) {
        struct Find {
            std::string key;
            bool found = false;
        } find{key};
        config_iterate(
            [](const config_entry_view_t *view, void *user) {
                auto *f = static_cast<Find *>(user);
                f->found = f->found || f->key == view->key;
            },
            &find);
        return find.found;
    }

    // The settings group and subgroup of a key ("<null>" for none, "<none>" when the key is unknown).
    static std::pair<std::string, std::string> config_groups(const std::string &key) {
        struct Find {
            std::string key;
            std::pair<std::string, std::string> groups{"<none>", "<none>"};
        } find{key};
        config_iterate(
            [](const config_entry_view_t *view, void *user) {
                auto *f = static_cast<Find *>(user);
                if (f->key == view->key) {
                    f->groups = {view->group ? view->group : "<null>", view->subgroup ? view->subgroup : "<null>"};
                }
            },
            &find);
        return find.groups;
    }

    // The help text of the Lua function, "<none>" when it is not registered.
    static std::string lua_help(const std::string &full_name) {
        struct Find {
            std::string name;
            std::string help = "<none>";
        } find{full_name};
        console_iterate(
            [](const console_function_view_t *view, void *user) {
                auto *f = static_cast<Find *>(user);
                if (f->name == view->full_name) {
                    f->help = view->help ? view->help : "";
                }
            },
            &find);
        return find.help;
    }

    // Runs Lua in an inline session on this thread and returns tostring of the global "result".
    std::string lua(const std::string &code) {
        if (!session) {
            session = console_session_create_inline("plugin-host-test");
        }
        EXPECT_NE(session, nullptr);
        if (!session) {
            return "<no session>";
        }
        EXPECT_TRUE(console_session_execute(session, ("result = nil; " + code).c_str()));
        console_session_pump(session);
        lua_State *L = console_session_state_lock(session);
        lua_getglobal(L, "tostring");
        lua_getglobal(L, "result");
        lua_pcall(L, 1, 1, 0);
        std::string text = lua_tostring(L, -1) ? lua_tostring(L, -1) : "<error>";
        lua_pop(L, 1);
        console_session_state_unlock(session);
        return text;
    }

    // Names of the host's events delivered so far, as "type(name)".
    std::vector<std::string> host_events() {
        events_flush();
        std::lock_guard<std::mutex> lock(events_mutex);
        return recorded;
    }

    static void _record_event(const event_t *event, void *user) {
        auto *self = static_cast<PluginHostTest *>(user);
        std::string name;
        for (const auto &t : self->event_types) {
            if (t.first == event->type) {
                name = t.second;
            }
        }
        const char *data = static_cast<const char *>(event->data);
        bool terminated = data && event->size > 0 && data[event->size - 1] == '\0';
        std::lock_guard<std::mutex> lock(self->events_mutex);
        self->recorded.push_back(name + "(" + (terminated ? std::string(data) : std::string("<bad payload>")) + ")");
    }

    TempDir root;
    TempDir logs;
    std::string folder;
    engine_t engine{};
    app_t app{};
    bool app_started = false;
    bool engine_stopped = false;
    console_session_t *session = nullptr;
    std::vector<void *> handles;
    std::vector<std::string> arg_texts;
    std::vector<const char *> arg_pointers;
    std::vector<std::pair<uint32_t, std::string>> event_types;
    std::mutex events_mutex;
    std::vector<std::string> recorded;
};
