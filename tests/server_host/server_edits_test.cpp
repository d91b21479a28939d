// Edits the server makes itself (a script's setBlock or clearBlock) over loopback with the real networking and world
// service: every connected player receives the changed cell, as with players' own edits.
#include "server_host/loopback_world_fixture.h"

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

class ServerEdits : public LoopbackWorldFixture {
protected:
    ServerEdits() : LoopbackWorldFixture(50.5) {}

    void SetUp() override {
        LoopbackWorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(worlds_commands_register());
        ASSERT_TRUE(lua_.open("edits"));
    }

    void TearDown() override {
        lua_.close();
        LoopbackWorldFixture::TearDown();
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
