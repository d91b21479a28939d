// Edits the server makes itself (a script's setBlock or clearBlock) over loopback with the real networking and world
// service: every connected player receives the changed cell, as with players' own edits.
#include "server_host/test_client.h"

#include "console/console.h"
#include "content/blocks.h"
#include "engine/platform/time.h"
#include "net/packet.h"
#include "server/server_network.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "server/worlds_bindings.h"
#include "support/content_fixture.h"
#include "support/lua_session_capture.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class ServerEdits : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        write("t/blocks/stone.json", R"({"properties": {"density": 2600}})");
        write("t/blocks/air.json",
              R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})");
        write("base/world/world.json", R"({"name": "Test", "seed": 7, "dimensions": ["base:world/dimensions/o"]})");
        write("base/world/dimensions/o.json", R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air"})");
        write("t/worldgen/flat.json", R"({
            "surface": {"level": 40, "sea_level": 0, "continental_amplitude": 6},
            "noise_pipeline": {"continentalness": {"frequency": 0.01}},
            "strata": {"solids": [{"condition": "depth > 0", "block": "t:stone"}],
                       "gases": [{"condition": "1", "block": "t:air"}]}
        })");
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
        config.spawn_y = 50.5;
        config.spawn_z = 10.5; // chunk (0, 0, 0)
        config.chunk_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *) {
            world_service_chunk_request(p, dim, x, y, z);
        };
        network_ = server_network_create(&config);
        ASSERT_NE(network_, nullptr);
        ASSERT_TRUE(world_service_init(worlds_get(), network_));
        server_network_ready_set(network_, true);
        ASSERT_TRUE(worlds_commands_register());
        ASSERT_TRUE(lua_.open("edits"));
    }

    void TearDown() override {
        lua_.close();
        world_service_shutdown();
        if (network_) {
            server_network_destroy(network_);
        }
        worlds_shutdown();
        worlds_asset_source_set(nullptr);
        console_shutdown();
        ContentFixture::TearDown();
    }

    // A tick whose save and eviction timers are not due: the queued edits and chunk requests are handled.
    void quiet_tick() {
        g_service.last_save_ms = time_monotonic_ms_get();
        g_service.last_evict_ms = time_monotonic_ms_get();
        world_service_tick(0.05f, true);
    }

    struct Player {
        TestClient client;
        packet_handshake_response_t response{};
    };
    bool join(Player &player, const char *name, uint8_t id, const char *source) {
        return player.client.connect(port_, source) && player.client.join(name, id, &player.response) &&
               player.client.barrier();
    }
    // Ticks until a BLOCK_UPDATE for the cell arrives; its record, or false when none came.
    bool update_of(Player &player, int32_t x, int32_t y, int32_t z, packet_block_update_t *out) {
        TestFrame frame;
        for (int i = 0; i < 400; ++i) {
            quiet_tick();
            while (player.client.next_of(PACKET_BLOCK_UPDATE, &frame, 20)) {
                net_buffer_t reader;
                net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
                if (packet_block_update_read(&reader, out) && out->x == x && out->y == y && out->z == z) {
                    return true;
                }
            }
        }
        return false;
    }

    TempDir tmp_;
    uint16_t port_ = 0;
    server_network_t *network_ = nullptr;
    LuaSessionCapture lua_;
};

} // namespace

// Both connected players receive each change a script makes, once the tick has applied it: a block update goes to
// every playing connection, whether or not it has asked for the chunk yet.
TEST_F(ServerEdits, AScriptEditReachesTheConnectedPlayers) {
    Player first;
    Player other;
    ASSERT_TRUE(join(first, "First", 1, "127.0.0.2"));
    ASSERT_TRUE(join(other, "Other", 2, "127.0.0.3"));

    const uint16_t stone = blocks_id_get("t:stone");
    ASSERT_NE(stone, 0);
    struct Case {
        const char *lua;
        int32_t y;
        bool placed;
    };
    const Case cases[] = {
        {"return Worlds.current():setBlock({12, 40, 9}, 't:stone')", 40, true},
        {"return Worlds.current():clearBlock({12, 40, 9})", 40, false},
        {"return Worlds.current():clearBlock({12, 30, 9})", 30, false}, // a cell of the ground
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lua);
        ASSERT_EQ(lua_.run(c.lua), "true");
        for (Player *player : {&first, &other}) {
            packet_block_update_t update{};
            ASSERT_TRUE(update_of(*player, 12, c.y, 9, &update));
            EXPECT_EQ(update.block == stone, c.placed);
        }
    }
}
