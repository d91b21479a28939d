// Shared fixture of the asset store tests: the interned strings, the event bus and the store, with a
// recorder of the store's events.
#pragma once

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

inline std::string assets_test_dir(const char *name) {
    return test_data_dir() + "/assets/" + name;
}

// The store's events in delivery order. Read after events_flush().
struct AssetEvents {
    // The payload holds the raw bytes of the event, including zeros, so its size is part of what
    // the tests can compare.
    struct Entry {
        std::string name;
        std::string payload;
    };
    // Guards entries, which on_event() fills and take() empties.
    std::mutex mutex;
    std::vector<Entry> entries;
    std::vector<uint64_t> listeners;

    void start() {
        for (const char *name : {"assets:load_started", "assets:load_progress", "assets:load_finished"}) {
            uint32_t type = events_type_register(name);
            // The bus keeps this object's address until stop() runs, so the recorder must not move
            // or be destroyed while it is listening.
            listeners.push_back(events_listen(type, &AssetEvents::on_event, this));
            names.push_back({type, name});
        }
    }
    void stop() {
        for (uint64_t id : listeners) {
            events_unlisten(id);
        }
        listeners.clear();
    }
    std::vector<Entry> take() {
        // Must happen before the lock is taken: delivery runs on_event(), which needs the same
        // mutex, so flushing while holding it would block.
        events_flush();
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Entry> out;
        // Swapping hands over the recorded events and leaves the recorder empty, so each call
        // returns only what came since the last one.
        out.swap(entries);
        return out;
    }
    static size_t count(const std::vector<Entry> &seen, const std::string &name) {
        size_t n = 0;
        for (const Entry &e : seen) {
            n += e.name == name;
        }
        return n;
    }

private:
    std::vector<std::pair<uint32_t, std::string>> names;

    static void on_event(const event_t *event, void *user) {
        auto *self = static_cast<AssetEvents *>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        for (const auto &[type, name] : self->names) {
            if (type == event->type) {
                self->entries.push_back(
                    {name, std::string(static_cast<const char *>(event->data), static_cast<size_t>(event->size))});
            }
        }
    }
};

class AssetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        // Captures what the store logs while starting, so that a test can inspect it later through
        // init_log.
        log_capture_begin();
        iface = assets_init();
        init_log = log_capture_end();
        ASSERT_NE(iface, nullptr);
        events.start();
    }
    void TearDown() override {
        // The listeners go first, while the bus still exists; the services then stop in the
        // reverse of their starting order.
        events.stop();
        assets_shutdown(iface);
        events_shutdown();
        intern_shutdown();
    }

    assets_iface_t *iface = nullptr;
    std::string init_log;
    AssetEvents events;
};

// Compact JSON text of an asset, or "" when missing.
inline std::string assets_test_json_text(const char *key) {
    uint64_t size = 0;
    void *text = assets_entry_content_copy_alloc(key, ASSET_KIND_JSON, &size);
    std::string out = text ? std::string(static_cast<const char *>(text), size) : "";
    // Also correct for a missing asset, because free() accepts null.
    free(text);
    return out;
}
