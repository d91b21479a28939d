// The client session's test scaffolding: a clock the tests can freeze and move, the engine services the session
// uses (interned strings, the event bus, the asset store, plug-in channels), a working folder of its own for the
// asset cache, the fake server, and waits with deadlines.
#pragma once

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "tests/net_client/fake_server.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

// The session's clock: real time plus an offset, or frozen at one instant.
struct TestClock {
    static inline std::atomic<int64_t> offset_us{0};
    static inline std::atomic<bool> frozen{false};
    static inline std::atomic<uint64_t> frozen_us{0};

    static uint64_t now() {
        return frozen.load() ? frozen_us.load() : time_monotonic_us_get() + static_cast<uint64_t>(offset_us.load());
    }
    static uint64_t now_ms() { return now() / 1000; }
    static void freeze() {
        frozen_us.store(now());
        frozen.store(true);
    }
    static void advance_ms(uint64_t ms) {
        if (frozen.load()) {
            frozen_us.fetch_add(ms * 1000);
        } else {
            offset_us.fetch_add(static_cast<int64_t>(ms * 1000));
        }
    }
    static void reset() {
        frozen.store(false);
        offset_us.store(0);
    }
};

// Polls the predicate every 2 ms until it holds or the deadline passes.
inline bool eventually(const std::function<bool()> &predicate, uint32_t deadline_ms = 10000) {
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    for (;;) {
        if (predicate()) {
            return true;
        }
        if (time_monotonic_ms_get() >= end) {
            return false;
        }
        thread_sleep_ms(2);
    }
}

inline uuid_t test_uuid(uint8_t seed) {
    uuid_t uuid{};
    for (int i = 0; i < 16; ++i) {
        uuid.bytes[i] = static_cast<uint8_t>(seed * 17 + i + 1);
    }
    uuid.bytes[6] = static_cast<uint8_t>(0x40 | (uuid.bytes[6] & 0x0F));
    return uuid;
}

class SessionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        TestClock::reset();
        client_network_clock_set(TestClock::now);
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        log_capture_begin();
        assets_ = assets_init();
        log_capture_end();
        ASSERT_NE(assets_, nullptr);
        ASSERT_TRUE(net_channels_init());
        listener_ = events_listen(events_type_register("net:connection"), on_connection, this);
        fake.clock_set(TestClock::now_ms);
        ASSERT_TRUE(fake.start());
        session = client_network_create();
        ASSERT_NE(session, nullptr);
    }

    void TearDown() override {
        client_network_destroy(session);
        fake.stop();
        events_flush();
        events_unlisten(listener_);
        net_channels_shutdown();
        assets_shutdown(assets_);
        events_shutdown();
        intern_shutdown();
        client_network_clock_set(nullptr);
        TestClock::reset();
        ASSERT_EQ(chdir(old_cwd_), 0);
    }

    bool connect(const char *name = "alice", const char *password = nullptr, uint8_t seed = 1) {
        const uuid_t uuid = test_uuid(seed);
        return client_network_connect(session, fake.host(), fake.port(), &uuid, name, password);
    }
    bool wait_state(client_network_state_t state, uint32_t deadline_ms = 10000) {
        return eventually([&] { return client_network_state_get(session) == state; }, deadline_ms);
    }
    // Connects and waits until the session plays.
    void play(const char *name = "alice") {
        ASSERT_TRUE(connect(name));
        ASSERT_TRUE(wait_state(CLIENT_NET_PLAYING)) << "state " << int(client_network_state_get(session));
    }
    // The last "net:connection" event in state 0, after waiting for it.
    net_connection_event_t closed_event() {
        net_connection_event_t out{};
        eventually([&] {
            events_flush();
            std::lock_guard<std::mutex> lock(events_mutex_);
            for (const net_connection_event_t &event : events_) {
                if (event.state == CLIENT_NET_DISCONNECTED) {
                    out = event;
                    return true;
                }
            }
            return false;
        });
        return out;
    }
    std::vector<net_connection_event_t> connection_events() {
        events_flush();
        std::lock_guard<std::mutex> lock(events_mutex_);
        return events_;
    }
    void clear_events() {
        events_flush();
        std::lock_guard<std::mutex> lock(events_mutex_);
        events_.clear();
    }
    // Waits until the session handled every frame the fake sent before: the fake sends a PING with a fresh value
    // and waits for the session's PONG, which the session queues only after the frames before it were handled.
    bool barrier(int conn = 0) {
        const uint64_t mark = ++barrier_mark_;
        uint8_t body[8];
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, sizeof body);
        packet_ping_write(&writer, mark);
        if (!fake.send(conn ? conn : fake.last_conn(), PACKET_PING, std::vector<uint8_t>(body, body + 8))) {
            return false;
        }
        return eventually([&] {
            for (const FakePacket &packet : fake.received(PACKET_PONG)) {
                if (packet.body == std::vector<uint8_t>(body, body + 8)) {
                    return true;
                }
            }
            return false;
        });
    }
    // Waits until the fake received every frame the session queued before: the session sends a PING with a fresh
    // value last, and the stream keeps the order.
    bool sent_barrier() {
        const uint64_t mark = ++barrier_mark_;
        uint8_t body[8];
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, sizeof body);
        packet_ping_write(&writer, mark);
        if (!client_network_send_reliable(session, PACKET_PING, body, sizeof body)) {
            return false;
        }
        const std::vector<uint8_t> expected(body, body + 8);
        // The ping arrives after everything the session sent before it, which a slowed build on a loaded machine
        // may take long to receive: the wait lasts while the fake receives (see ProgressBound).
        ProgressBound bound(0, 10000);
        for (;;) {
            const std::vector<FakePacket> received = fake.received();
            for (const FakePacket &packet : received) {
                if (packet.type == PACKET_PING && !packet.datagram && packet.body == expected) {
                    return true;
                }
            }
            if (bound.over(received.size())) {
                return false;
            }
            thread_sleep_ms(2);
        }
    }
    const std::string &folder() const { return dir_.path(); }

    FakeServer fake;
    client_network_t *session = nullptr;

private:
    static void on_connection(const event_t *event, void *user) {
        SessionTest *self = static_cast<SessionTest *>(user);
        net_connection_event_t copy{};
        memcpy(&copy, event->data, sizeof copy < event->size ? sizeof copy : event->size);
        std::lock_guard<std::mutex> lock(self->events_mutex_);
        self->events_.push_back(copy);
    }

    TempDir dir_;
    char old_cwd_[4096] = {};
    assets_iface_t *assets_ = nullptr;
    uint64_t listener_ = 0;
    uint64_t barrier_mark_ = 0x7e570000;
    std::mutex events_mutex_;
    std::vector<net_connection_event_t> events_;
};
