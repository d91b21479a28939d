// Shared fixture of the locale and display-name tests: interned strings, the event bus, the command line,
// the configuration registry (with a file in a temporary folder), the console and the asset store, with
// the locale started over chosen asset folders, a recorder of the locale's events and, when asked, the
// content registries.
#pragma once

#include "console/assets.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/locale.h"
#include "content/registries.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

inline std::string locale_test_dir(const char *name) {
    return test_data_dir() + "/locale/" + name;
}

struct LocaleEvent {
    std::string name;
    std::string payload;
};

class LocaleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The first-start pick reads the user's locale from these; each test says what it wants in LANG.
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char *value = getenv(name);
            saved_env_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
            unsetenv(name);
        }
        setenv("LANG", "C", 1);

        ASSERT_TRUE(intern_init());
        engine.events = events_init();
        ASSERT_NE(engine.events, nullptr);
        engine.cmdline = cmdline_init();
        ASSERT_NE(engine.cmdline, nullptr);
        engine.host_kind = ENGINE_HOST_CLIENT;
        ASSERT_NE(console_init(), nullptr);
        config_path = dir.file("config.json");
        uint32_t output = events_type_register("console:output");
        ASSERT_NE(events_listen(output, &LocaleFixture::_record_output, this), 0u);
        for (const char *name : {"locale:loaded", "locale:changed"}) {
            uint32_t type = events_type_register(name);
            ASSERT_NE(type, EVENTS_TYPE_INVALID);
            ASSERT_NE(events_listen(type, &LocaleFixture::_record, this), 0u);
            types_.push_back({type, name});
        }
    }

    void TearDown() override {
        for (console_session_t *session : {session_, sandboxed_}) {
            if (session) {
                console_session_destroy(session);
            }
        }
        locale_shutdown(locale);
        registries_shutdown(nullptr);
        assets_shutdown(assets_get());
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
        intern_shutdown();
        for (const auto &[name, value] : saved_env_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // Parses the command line, starts the configuration, the store over the folders and then the locale,
    // capturing what the locale's start logs. Events of the start are forgotten.
    void start(const std::vector<std::string> &folders, std::vector<std::string> args = {}) {
        args.insert(args.begin(), "prog");
        arg_texts_ = args;
        std::vector<const char *> argv;
        for (const std::string &a : arg_texts_) {
            argv.push_back(a.c_str());
        }
        ASSERT_TRUE(cmdline_parse(static_cast<int>(argv.size()), argv.data()));
        engine.config = config_init(&engine, config_path.c_str());
        ASSERT_NE(engine.config, nullptr);
        ASSERT_NE(assets_init(), nullptr);
        for (const std::string &folder : folders) {
            ASSERT_TRUE(assets_folder_load(folder.c_str())) << folder;
        }
        events_flush();
        log_capture_begin();
        locale = locale_init();
        events_flush();
        init_log = log_capture_end();
        ASSERT_NE(locale, nullptr) << init_log;
        take_events();
    }

    // Starts the registries set (blocks, shapes, items) over the loaded folders, quietly.
    void start_content() {
        log_capture_begin();
        registries_t *registries = registries_init();
        events_flush();
        log_capture_end();
        ASSERT_NE(registries, nullptr);
    }

    // Every locale event delivered since the last call, in delivery order.
    std::vector<LocaleEvent> take_events() {
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<LocaleEvent> out;
        out.swap(events_);
        return out;
    }

    // Runs the line in an inline console session (a sandboxed one when asked) and returns the output lines,
    // errors prefixed with "error: ".
    std::vector<std::string> lua(const std::string &line, bool sandboxed = false) {
        console_session_t *&session = sandboxed ? sandboxed_ : session_;
        if (!session) {
            session = sandboxed ? console_session_create_sandboxed("locale-test", true)
                                : console_session_create_inline("locale-test");
        }
        EXPECT_NE(session, nullptr);
        if (!session) {
            return {};
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            output_.clear();
        }
        EXPECT_TRUE(console_session_execute_quiet(session, line.c_str()));
        console_session_pump(session);
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        return output_;
    }

    static std::string code() {
        char buffer[16];
        locale_code_get(buffer);
        return buffer;
    }

    static std::string config_locale() {
        char *value = config_string_get("locale");
        std::string out = value ? value : "<null>";
        mem_free(value);
        return out;
    }

    static std::string find(const char *key) {
        const char *text = locale_find(key);
        return text ? text : "<none>";
    }

    engine_t engine{};
    TempDir dir;
    std::string config_path;
    locale_iface_t *locale = nullptr;
    std::string init_log;

private:
    static void _record(const event_t *event, void *user) {
        auto *self = static_cast<LocaleFixture *>(user);
        LocaleEvent e;
        for (const auto &[type, name] : self->types_) {
            if (type == event->type) {
                e.name = name;
            }
        }
        if (event->data) {
            e.payload.assign(static_cast<const char *>(event->data), static_cast<size_t>(event->size));
        }
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back(std::move(e));
    }

    static void _record_output(const event_t *event, void *user) {
        auto *self = static_cast<LocaleFixture *>(user);
        if (!event->data || event->size <= CONSOLE_OUTPUT_TEXT_OFFSET) {
            return;
        }
        const char *bytes = static_cast<const char *>(event->data);
        int32_t status = 0;
        memcpy(&status, bytes + 4, 4);
        std::string text(bytes + CONSOLE_OUTPUT_TEXT_OFFSET, event->size - CONSOLE_OUTPUT_TEXT_OFFSET - 1);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->output_.push_back(status == CONSOLE_STATUS_OK ? text : "error: " + text);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    console_session_t *session_ = nullptr;
    console_session_t *sandboxed_ = nullptr;
    std::vector<std::string> output_;
    std::vector<std::string> arg_texts_;
    std::vector<std::pair<uint32_t, std::string>> types_;
    std::mutex mutex_;
    std::vector<LocaleEvent> events_;
};
