// Shared fixture of the server host tests: the event bus, the command line and the configuration registry
// (with its file and the server's access and password keys), the player records of a world folder in a
// temporary directory, and a server networking on a free loopback port whose connect and disconnect events
// are recorded.
#pragma once

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "server/join_policy.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/server_network.h"
#include "server_host/test_client.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        engine.events = events_init();
        ASSERT_NE(engine.events, nullptr);
        engine.cmdline = cmdline_init();
        ASSERT_NE(engine.cmdline, nullptr);
        engine.host_kind = ENGINE_HOST_SERVER;
        config_path = dir.file("server.json");
        ASSERT_NE(config_init(&engine, config_path.c_str()), nullptr);
        config_meta_t meta{};
        ASSERT_TRUE(config_string_register("server.password", "", "", meta));
        ASSERT_TRUE(config_json_register("server.whitelist", "[]", "", meta));
        ASSERT_TRUE(config_json_register("server.banlist", "[]", "", meta));
        ASSERT_TRUE(config_json_register("server.ops", "[]", "", meta));
        world = dir.file("world");
        ASSERT_TRUE(players_init(world.c_str()));
        connected_type = events_type_register("net:client_connected");
        disconnected_type = events_type_register("net:client_disconnected");
        events_listen(connected_type, _record, &connected);
        events_listen(disconnected_type, _record, &disconnected);
    }

    void TearDown() override {
        stop();
        join_policy_shutdown();
        server_network_test_limits_set(nullptr);
        server_network_test_clock_set(nullptr);
        players_shutdown();
        events_flush();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
    }

    // A configuration with the join policy's callbacks, on a free port, discovery off.
    server_network_config_t policy_config() {
        server_network_config_t config{};
        config.port = port;
        config.address = "127.0.0.1";
        config.name = "Test Server";
        config.max_players = 16;
        config.tick_rate = 20;
        config.authenticate = join_policy_authenticate;
        config.godmode = join_policy_godmode;
        config.rename = join_policy_rename;
        config.player_ready = join_policy_player_ready;
        return config;
    }

    // Starts the networking; the join policy uses it.
    void start(server_network_config_t config) {
        network = server_network_create(&config);
        ASSERT_NE(network, nullptr);
        join_policy_init(network, nullptr);
        server_bindings_register(network);
    }
    void start() { start(policy_config()); }

    void stop() {
        if (network) {
            server_bindings_shutdown();
            server_network_destroy(network);
            network = nullptr;
        }
    }

    // Limits for quick tests: short time-outs, a small send cap.
    static server_network_limits_t quick_limits() {
        server_network_limits_t limits;
        server_network_limits_default(&limits);
        limits.handshake_timeout_ms = 400;
        limits.idle_timeout_ms = 800;
        return limits;
    }

    // Polls the condition every 10 ms until it holds or the time is up.
    template <typename Fn> static bool eventually(Fn fn, uint32_t timeout_ms = 10000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!fn()) {
            if (std::chrono::steady_clock::now() >= end) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    struct Recorded {
        std::mutex mutex;
        std::vector<net_client_info_t> rows;
        size_t size() {
            std::lock_guard<std::mutex> lock(mutex);
            return rows.size();
        }
        net_client_info_t at(size_t i) {
            std::lock_guard<std::mutex> lock(mutex);
            return rows.at(i);
        }
    };

    static void _record(const event_t *event, void *user) {
        auto *recorded = static_cast<Recorded *>(user);
        if (event->size < sizeof(net_client_info_t)) {
            return;
        }
        net_client_info_t info;
        memcpy(&info, event->data, sizeof(info));
        std::lock_guard<std::mutex> lock(recorded->mutex);
        recorded->rows.push_back(info);
    }

    uint16_t count() { return server_network_client_count_get(network); }

    // The networking's clock for request windows, teleports and moves: frozen by freeze(), moved by advance().
    static inline std::atomic<uint64_t> clock_ms{0};
    static uint64_t clock_now() { return clock_ms.load(); }
    static void freeze_clock() {
        clock_ms.store(1000000);
        server_network_test_clock_set(clock_now);
    }
    static void advance(uint64_t ms) { clock_ms.fetch_add(ms); }

    engine_t engine{};
    TempDir dir;
    std::string config_path;
    std::string world;
    uint16_t port = test_free_port();
    server_network_t *network = nullptr;
    uint32_t connected_type = 0;
    uint32_t disconnected_type = 0;
    Recorded connected;
    Recorded disconnected;
};
