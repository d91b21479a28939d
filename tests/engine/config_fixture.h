// Shared fixture of the configuration tests: a running event bus and command line in an engine
// record, a temporary folder for the file and a recorder of the "config:*" events.
#pragma once

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/platform/mem.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

struct RecordedEvent {
    std::string name;
    std::string payload; // without its NUL
    bool has_nul;        // the payload ended with a NUL

    bool operator==(const RecordedEvent &o) const { return name == o.name && payload == o.payload; }
};

inline std::ostream &operator<<(std::ostream &os, const RecordedEvent &e) {
    return os << e.name << "(" << e.payload << ")";
}

class ConfigFixture : public ::testing::Test {
protected:
    void SetUp() override {
        engine.events = events_init();
        ASSERT_NE(engine.events, nullptr);
        engine.cmdline = cmdline_init();
        ASSERT_NE(engine.cmdline, nullptr);
        engine.host_kind = ENGINE_HOST_CLIENT;
        types.clear();
        events.clear();
        static const char *const names[] = {"config:loaded", "config:changed", "config:saved"};
        for (const char *name : names) {
            uint32_t type = events_type_register(name);
            ASSERT_NE(type, EVENTS_TYPE_INVALID);
            types.push_back({type, name});
            ASSERT_NE(events_listen(type, record, this), 0u);
        }
        path = dir.file("config.json");
    }

    void TearDown() override {
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
    }

    // Parses the arguments (kept alive by the fixture) the way the engine does at boot.
    void parse(std::vector<std::string> args) {
        args.insert(args.begin(), "prog");
        arg_texts = args;
        arg_pointers.clear();
        for (const std::string &a : arg_texts) {
            arg_pointers.push_back(a.c_str());
        }
        ASSERT_TRUE(cmdline_parse(static_cast<int>(arg_pointers.size()), arg_pointers.data()));
    }

    // Starts the registry on the fixture's path (or none) and forgets the events of the start.
    config_iface_t *start(bool with_file = true) {
        config_iface_t *iface = config_init(&engine, with_file ? path.c_str() : nullptr);
        take_events();
        return iface;
    }

    // Every event delivered since the last call, in delivery order.
    std::vector<RecordedEvent> take_events() {
        events_flush();
        std::lock_guard<std::mutex> lock(events_mutex);
        std::vector<RecordedEvent> out;
        out.swap(events);
        return out;
    }

    static config_meta_t range(double min, double max) {
        config_meta_t meta{};
        meta.min = min;
        meta.max = max;
        return meta;
    }

    static std::string take_text(char *text) {
        std::string out = text ? text : "<null>";
        mem_free(text);
        return out;
    }

    static void record(const event_t *event, void *user) {
        auto *self = static_cast<ConfigFixture *>(user);
        RecordedEvent e;
        for (const auto &t : self->types) {
            if (t.first == event->type) {
                e.name = t.second;
            }
        }
        const char *data = static_cast<const char *>(event->data);
        e.has_nul = data && event->size > 0 && data[event->size - 1] == '\0';
        e.payload = data ? std::string(data, e.has_nul ? event->size - 1 : event->size) : "";
        std::lock_guard<std::mutex> lock(self->events_mutex);
        self->events.push_back(e);
    }

    engine_t engine{};
    TempDir dir;
    std::string path;
    std::vector<std::string> arg_texts;
    std::vector<const char *> arg_pointers;
    std::vector<std::pair<uint32_t, std::string>> types;
    std::mutex events_mutex;
    std::vector<RecordedEvent> events;
};
