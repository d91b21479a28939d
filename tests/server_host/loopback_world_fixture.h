// A server over loopback with the real networking and world service on a small test world of stone under air,
// whose surface rolls a few cells around y = 0: the fixture of the tests that join players over TCP and watch what
// the world service sends.
#pragma once

#include "server_host/test_client.h"

#include "console/console.h"
#include "engine/platform/time.h"
#include "server/server_network.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "support/content_fixture.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

class LoopbackWorldFixture : public ContentFixture {
protected:
    // spawn_y: where the networking puts players whose join gives no spawn of its own, in chunk (0, 0, 0).
    // world_spawn: the dimension's "spawn" as JSON (null: none, the origin).
    explicit LoopbackWorldFixture(double spawn_y, const char *world_spawn = nullptr)
        : spawn_y_(spawn_y), world_spawn_(world_spawn) {}

    void SetUp() override {
        ContentFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        write("t/blocks/stone.json", R"({"properties": {"density": 2600}})");
        write("t/blocks/air.json",
              R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})");
        write("base/world/world.json", R"({"name": "Test", "seed": 7, "dimensions": ["base:world/dimensions/o"]})");
        std::string dimension = R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air")";
        if (world_spawn_) {
            dimension += std::string(R"(, "spawn": )") + world_spawn_;
        }
        write("base/world/dimensions/o.json", dimension + "}");
        write("t/worldgen/flat.json", R"({
            "surface": {"level": 40, "sea_level": 0, "continental_amplitude": 6},
            "noise_pipeline": {"continentalness": {"frequency": 0.01}},
            "strata": {"solids": [{"condition": "depth > 0", "block": "t:stone"}],
                       "gases": [{"condition": "1", "block": "t:air"}]}
        })");
        assets();
        start({folder()});
        ASSERT_NE(console_init(), nullptr);
        world_service_assets_source_install();
        ASSERT_TRUE(worlds_init(tmp_.file("worlds").c_str(), 1));
        ASSERT_TRUE(worlds_create("w", nullptr));
        world_entry_t *entry = nullptr;
        for (world_entry_t **list = worlds_list(); list && *list; ++list) {
            if (strcmp((*list)->key, "w") == 0) {
                entry = *list;
            }
        }
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(worlds_open(entry));

        port_ = test_free_port();
        ASSERT_NE(port_, 0);
        server_network_config_t config{};
        config.port = port_;
        config.address = "127.0.0.1";
        config.name = "Test Server";
        config.max_players = 16;
        config.tick_rate = 20;
        config.spawn_x = 10.5;
        config.spawn_y = spawn_y_;
        config.spawn_z = 10.5;
        config.chunk_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *) {
            world_service_chunk_request(p, dim, x, y, z);
        };
        configure(config);
        network_ = server_network_create(&config);
        ASSERT_NE(network_, nullptr);
        ASSERT_TRUE(world_service_init(worlds_get(), network_));
        server_network_ready_set(network_, true);
    }

    void TearDown() override {
        world_service_shutdown();
        if (network_) {
            server_network_destroy(network_);
        }
        worlds_shutdown();
        worlds_asset_source_set(nullptr);
        console_shutdown();
        ContentFixture::TearDown();
    }

    // More content for a test (written before the content is loaded).
    virtual void assets() {}
    // More of the networking's policy for a test (called before the networking is made).
    virtual void configure(server_network_config_t &config) { (void)config; }

    // A tick whose save and eviction timers are not due: queued edits and chunk requests are handled, and the
    // players' snapshot is taken.
    void quiet_tick() {
        g_service.last_save_ms = time_monotonic_ms_get();
        g_service.last_evict_ms = time_monotonic_ms_get();
        world_service_tick(0.05f, true);
    }

    struct Player {
        TestClient client;
        packet_handshake_response_t response{};
        const uint8_t *uuid() const { return response.player_uuid.bytes; }
    };
    bool join(Player &player, const char *name, uint8_t id, const char *source) {
        return player.client.connect(port_, source) && player.client.join(name, id, &player.response) &&
               player.client.barrier();
    }

    TempDir tmp_;
    uint16_t port_ = 0;
    server_network_t *network_ = nullptr;

private:
    double spawn_y_;
    const char *world_spawn_;
};
