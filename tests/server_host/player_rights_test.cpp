// What a player's packets may change, over loopback with the real networking, world service and player records:
// the fields that the game's own client always sends as 0 (a placement's temperature override and replace flag)
// count only in god mode, orientations out of their range are refused for everyone, an operator's inventory
// set is held to the slots, items and stack sizes that exist, and no packet loads or generates a chunk out of
// the sender's view or tells him what lies there.
#include "server_host/loopback_world_fixture.h"

#include "content/blocks.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "net/packet.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "world/block_edit.h"
#include "world/cell.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

class PlayerRights : public LoopbackWorldFixture {
protected:
    // Players stand at (10.5, 50.5, 10.5), above the ground of chunk (0, 0, 0).
    PlayerRights() : LoopbackWorldFixture(50.5) {}

    void assets() override {
        // A modeled block and a layered material that stay solid at the temperatures used here.
        write("t/blocks/lamp.json",
              R"({"kind": "modeled", "properties": {"density": 500, "melting_point": 3000, "boiling_point": 4000}})");
        write("t/blocks/sand.json",
              R"({"properties": {"density": 1600, "melting_point": 3000, "boiling_point": 4000}})");
        write("t/items/stick.json", R"({"components": {"stack_size": 16}})");
    }

    // Records resolve players as the join policy does; a name that starts with "God" joins in god mode.
    void configure(server_network_config_t &config) override {
        config.authenticate = [](const server_auth_request_t *request, uint8_t player[16], server_auth_result_t *result,
                                 void *) -> uint8_t {
            if (!players_resolve(request->client_uuid, request->name, player)) {
                return PACKET_JOIN_REJECTED;
            }
            result->god_mode = strncmp(request->name, "God", 3) == 0 ? 1 : 0;
            return PACKET_JOIN_ACCEPTED;
        };
        config.block_action = [](const uint8_t p[16], uint16_t dim, const packet_block_action_t *a, uint8_t god,
                                 void *) { world_service_block_action(p, dim, a, god); };
        config.layer_action = [](const uint8_t p[16], uint16_t dim, const packet_layer_action_t *a, uint8_t god,
                                 void *) { world_service_layer_action(p, dim, a, god); };
        config.edit_refused = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *) {
            world_service_cell_resync(p, dim, x, y, z);
        };
        config.inventory_set = server_inventory_set_apply;
        config.height_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t z, void *) {
            world_service_height_request(p, dim, x, z);
        };
        config.item_use = [](const uint8_t p[16], uint16_t dim, const packet_item_use_t *use, uint8_t god,
                             const double at[3],
                             void *) { world_service_item_use(p, dim, use, god, at[0], at[1], at[2]); };
        config.item_place = [](const uint8_t p[16], uint16_t dim, const packet_item_place_t *place, uint8_t god,
                               void *) { world_service_item_place(p, dim, place, god); };
        config.item_pickup = [](const uint8_t p[16], uint16_t dim, uint32_t id, uint8_t hand, uint32_t count, void *) {
            world_service_item_pickup(p, dim, id, hand, count);
        };
        // The server's own: the stack's cell when it lies within 13 cells of the player on every axis.
        config.item_locate = [](uint16_t dim, uint32_t id, const double near[3], int32_t cell[3], void *) {
            dropped_item_t stacks[64];
            uint64_t n = world_service_items_near(dim, static_cast<int32_t>(std::floor(near[0])),
                                                  static_cast<int32_t>(std::floor(near[1])),
                                                  static_cast<int32_t>(std::floor(near[2])), 13, stacks, 64);
            for (uint64_t i = 0; i < n && i < 64; ++i) {
                if (stacks[i].id == id) {
                    cell[0] = stacks[i].x;
                    cell[1] = stacks[i].y;
                    cell[2] = stacks[i].z;
                    return true;
                }
            }
            return false;
        };
        config.entity_interact = [](const uint8_t p[16], uint16_t dim, const packet_block_entity_interact_t *body,
                                    uint8_t, void *) { world_service_block_entity_interact(p, dim, body); };
        config.physics_query = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *) {
            world_service_block_physics_query(p, dim, x, y, z);
        };
    }

    void SetUp() override {
        LoopbackWorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(players_init(tmp_.file("records").c_str()));
        server_bindings_register(network_);
        stone_ = blocks_id_get("t:stone");
        air_ = blocks_id_get("t:air");
        lamp_ = blocks_id_get("t:lamp");
        sand_ = blocks_id_get("t:sand");
        ASSERT_NE(stone_, 0);
        ASSERT_NE(lamp_, 0);
        ASSERT_NE(sand_, 0);
    }
    void TearDown() override {
        server_bindings_shutdown();
        LoopbackWorldFixture::TearDown();
        players_shutdown();
    }

    // Loads chunk (0, 0, 0) for the player: its CHUNK_DATA arrives once the chunk is in the store.
    void chunk_load(Player &player) {
        world_service_chunk_request(player.uuid(), 0, 0, 0, 0);
        TestFrame frame;
        bool loaded = false;
        for (int i = 0; i < 400 && !loaded; ++i) {
            quiet_tick();
            loaded = player.client.next_of(PACKET_CHUNK_DATA, &frame, 50);
        }
        ASSERT_TRUE(loaded);
    }

    // Ticks without the physics (nothing spreads heat) until both edit queues are empty.
    void edits_apply() {
        for (int i = 0; i < 50; ++i) {
            g_service.last_save_ms = time_monotonic_ms_get();
            g_service.last_evict_ms = time_monotonic_ms_get();
            world_service_tick(0.05f, false);
            thread_mutex_lock(&g_edit_queue_mutex);
            bool empty = !g_edit_hi_head && !g_edit_lo_head;
            thread_mutex_unlock(&g_edit_queue_mutex);
            if (empty) {
                return;
            }
        }
        FAIL() << "the edits were never applied";
    }

    // Every chunk in the dimension's store.
    std::set<std::tuple<int32_t, int32_t, int32_t>> loaded() {
        std::set<std::tuple<int32_t, int32_t, int32_t>> out;
        chunk_pos_t *positions = nullptr;
        thread_mutex_lock(&g_edit_mutex);
        uint32_t n = chunk_store_loaded_positions(_dim_get(0)->store, &positions);
        thread_mutex_unlock(&g_edit_mutex);
        for (uint32_t i = 0; i < n; ++i) {
            out.insert({positions[i].x, positions[i].y, positions[i].z});
        }
        mem_free(positions);
        return out;
    }

    // Until everything the packets started has run: the tasks of the chunk and height pools (a chunk one of them
    // loads is in the store once its task has run), then a tick that applies the edits and interactions whose
    // chunks are there; a few rounds, for an interaction asks for its chunk on the tick that first finds it
    // missing.
    void settle() {
        for (int round = 0; round < 4; ++round) {
            thread_pool_wait(g_service.chunk_pool);
            thread_pool_wait(g_service.height_pool);
            g_service.last_save_ms = time_monotonic_ms_get();
            g_service.last_evict_ms = time_monotonic_ms_get();
            world_service_tick(0.05f, false);
        }
    }

    struct Cell {
        cell_word_t word = 0;
        uint16_t slots[16] = {};
        bool has_dynamics = false;
        float delta = 0.0f;
    };
    Cell cell(int32_t x, int32_t y, int32_t z) {
        Cell out;
        uint8_t phases[16];
        thread_mutex_lock(&g_edit_mutex);
        chunk_store_t *store = _dim_get(0)->store;
        out.word = chunk_store_block_get(store, x, y, z);
        block_edit_cell_slots(store, x, y, z, out.slots, phases);
        cell_dynamics_t dynamics{};
        out.has_dynamics = chunk_store_dynamics_get(store, x, y, z, &dynamics);
        out.delta = out.has_dynamics ? dynamics.temperature_delta : 0.0f;
        thread_mutex_unlock(&g_edit_mutex);
        return out;
    }

    uint16_t stone_ = 0;
    uint16_t air_ = 0;
    uint16_t lamp_ = 0;
    uint16_t sand_ = 0;
};

// The same packets from a player without god mode and from one in god mode, each on cells of its own that the
// server prepared: the replace flag and the temperature override act only for god mode, and an orientation
// outside its range places nothing for either.
TEST_F(PlayerRights, AnOrdinaryPlayerPlacesOnlyWhatTheGamesClientCanAskFor) {
    Player ann;
    Player god;
    ASSERT_TRUE(join(ann, "Ann", 1, "127.0.0.2"));
    ASSERT_TRUE(join(god, "God", 2, "127.0.0.3"));
    ASSERT_TRUE(players_slot_set(ann.uuid(), "slot.lefthand", "t:lamp", 20));
    ASSERT_TRUE(players_slot_set(ann.uuid(), "slot.righthand", "t:sand", 20));
    chunk_load(ann);
    if (HasFatalFailure()) {
        return;
    }

    struct Case {
        const char *name;
        bool layer;        // a LAYER_ACTION of sand (slot 16 on stone, slot 1 in air), else a BLOCK_ACTION of the lamp
        bool on_stone;     // the cell holds stone, else it is cleared
        uint8_t flag;      // the replace flag
        float temperature; // the temperature override, K
        uint8_t orientation;
        bool placed[2]; // by the ordinary player, by god mode: the lamp or the sand arrived
        bool hot[2];    // the cell took the override's temperature
    };
    const Case cases[] = {
        {"a block with the replace flag on stone", false, true, 1, 0.0f, 0, {false, true}, {false, false}},
        {"a layer with the replace flag on stone", true, true, 1, 0.0f, 0, {false, true}, {false, false}},
        {"a block at 1500 K", false, false, 0, 1500.0f, 0, {true, true}, {false, true}},
        {"a layer at 1500 K", true, false, 0, 1500.0f, 0, {true, true}, {false, true}},
        {"a block turned 23", false, false, 0, 0.0f, 23, {true, true}, {false, false}},
        {"a block turned 24", false, false, 0, 0.0f, 24, {false, false}, {false, false}},
        {"a block turned 63", false, false, 0, 0.0f, 63, {false, false}, {false, false}},
        {"a block turned 255", false, false, 0, 0.0f, 255, {false, false}, {false, false}},
        {"a layer on axis Z spun once", true, false, 0, 0.0f, 6, {true, true}, {false, false}},
        {"a layer on axis 3", true, false, 0, 0.0f, 3, {false, false}, {false, false}},
        {"a layer turned 16", true, false, 0, 0.0f, 16, {false, false}, {false, false}},
        {"a layer turned 255", true, false, 0, 0.0f, 255, {false, false}, {false, false}},
    };
    const int32_t y = 48;
    auto cell_x = [](size_t row) { return static_cast<int32_t>(4 + row); };
    const int32_t row_z[2] = {6, 14}; // the ordinary player's cells, god mode's

    // The server prepares every cell: stone, or cleared to air.
    for (size_t row = 0; row < std::size(cases); ++row) {
        for (int32_t z : row_z) {
            packet_block_action_t prepare{};
            prepare.op = cases[row].on_stone ? 0 : 1;
            prepare.x = cell_x(row);
            prepare.y = y;
            prepare.z = z;
            prepare.block = stone_;
            world_service_block_action_sync(0, &prepare);
        }
    }
    edits_apply();

    Player *players[2] = {&ann, &god};
    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case &c = cases[row];
        for (int who = 0; who < 2; ++who) {
            std::vector<uint8_t> body;
            if (c.layer) {
                packet_layer_action_t a{};
                a.x = cell_x(row);
                a.y = y;
                a.z = row_z[who];
                a.slot = c.on_stone ? 16 : 1;
                a.block = sand_;
                a.flag = c.flag;
                a.orientation = c.orientation;
                a.temperature = c.temperature;
                body = test_body([&](net_buffer_t *w) { return packet_layer_action_write(w, &a); });
            } else {
                packet_block_action_t a{};
                a.x = cell_x(row);
                a.y = y;
                a.z = row_z[who];
                a.block = lamp_;
                a.flag = c.flag;
                a.orientation = c.orientation;
                a.temperature = c.temperature;
                body = test_body([&](net_buffer_t *w) { return packet_block_action_write(w, &a); });
            }
            ASSERT_TRUE(players[who]->client.send_frame(c.layer ? PACKET_LAYER_ACTION : PACKET_BLOCK_ACTION,
                                                        body.data(), body.size()));
        }
    }
    // Everything sent before a PONG has been dispatched: the edits are queued.
    ASSERT_TRUE(ann.client.barrier());
    ASSERT_TRUE(god.client.barrier());
    edits_apply();

    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case &c = cases[row];
        for (int who = 0; who < 2; ++who) {
            SCOPED_TRACE(std::string(c.name) + (who ? ", god mode" : ", ordinary player"));
            Cell now = cell(cell_x(row), y, row_z[who]);
            bool placed = c.layer ? now.slots[c.on_stone ? 15 : 0] == sand_ : cell_word_block(now.word) == lamp_;
            EXPECT_EQ(placed, c.placed[who]);
            if (!placed) {
                // Nothing else took the cell's place either.
                EXPECT_EQ(cell_word_block(now.word), c.on_stone ? stone_ : air_);
            } else if (!c.layer) {
                EXPECT_EQ(cell_word_orientation(now.word), c.orientation);
            } else if (!c.on_stone) {
                EXPECT_EQ(cell_word_orientation(now.word) & 0xF, c.orientation);
            }
            EXPECT_EQ(now.delta > 100.0f, c.hot[who]) << "temperature delta " << now.delta;
            if (!c.hot[who]) {
                EXPECT_LT(std::fabs(now.delta), 1.0f);
            }
        }
    }
}

// Every packet that names a cell, a chunk or a region, sent by an ordinary player at cells out of his reach: far
// away, in the world's outermost chunks near INT_MAX and INT_MIN, and around the edge of his view (his
// dimension, 96 chunks around his own). None of them loads or generates a chunk, and none tells him what lies
// there: a refused edit gets its cell back only from a chunk already loaded in his view, and the far terrain
// answers only inside it. The same edits from god mode, which no reach holds, load nothing out of his view either.
TEST_F(PlayerRights, NoPacketLoadsOrRevealsAChunkOutOfThePlayersView) {
    Player ann;
    Player god;
    ASSERT_TRUE(join(ann, "Ann", 1, "127.0.0.2"));
    ASSERT_TRUE(join(god, "God", 2, "127.0.0.3"));
    ASSERT_TRUE(players_slot_set(ann.uuid(), "slot.lefthand", "t:lamp", 20));
    ASSERT_TRUE(players_slot_set(ann.uuid(), "slot.righthand", "t:sand", 20));
    ASSERT_TRUE(players_slot_set(god.uuid(), "slot.righthand", "t:lamp", 20));

    struct Case {
        const char *name;
        int32_t x, y, z;
        bool preload; // the server has the chunk loaded before the packets come
        bool in_view; // within 96 chunks of the player's chunk (0, 0, 0)
    };
    const Case cases[] = {
        {"3000 chunks away", 3000 * 64 + 5, 40, 10, false, false},
        {"the last chunk column near INT_MAX", 2147483584, 100, 0, false, false},
        {"the outermost cell near INT_MAX", INT_MAX, INT_MAX, INT_MAX, false, false},
        {"the last chunk column near INT_MIN", INT_MIN, 100, 0, false, false},
        {"the outermost cell near INT_MIN", INT_MIN, INT_MIN, INT_MIN, false, false},
        {"97 chunks away, loaded", 97 * 64 + 5, 40, 10, true, false},
        {"96 chunks away, not loaded", -96 * 64 + 5, 40, 10, false, true},
        {"96 chunks away, loaded", 96 * 64 + 5, 40, 10, true, true},
    };
    // The server's own reads load the chunks it keeps; a stick lies in every case's cell (spawning loads nothing).
    std::vector<uint32_t> sticks;
    for (const Case &c : cases) {
        if (c.preload) {
            block_read_t read{};
            ASSERT_TRUE(world_service_block_read(0, c.x, c.y, c.z, &read));
        }
        sticks.push_back(world_service_item_spawn_sync(0, c.x, c.y, c.z, "t:stick", 1));
        ASSERT_NE(sticks.back(), 0u) << c.name;
    }
    ASSERT_TRUE(ann.client.barrier());
    ASSERT_TRUE(god.client.barrier());

    for (size_t row = 0; row < std::size(cases); ++row) {
        const Case &c = cases[row];
        SCOPED_TRACE(c.name);
        const chunk_pos_t chunk = chunk_pos_from_cell(c.x, c.y, c.z);
        const auto before = loaded();
        ASSERT_EQ(before.count({chunk.x, chunk.y, chunk.z}), c.preload ? 1u : 0u);

        // Ann's packets: out of her reach, each refused by the networking.
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> frames;
        packet_block_action_t block{};
        block.x = c.x;
        block.y = c.y;
        block.z = c.z;
        block.block = lamp_;
        frames.push_back(
            {PACKET_BLOCK_ACTION, test_body([&](net_buffer_t *w) { return packet_block_action_write(w, &block); })});
        packet_layer_action_t layer{};
        layer.x = c.x;
        layer.y = c.y;
        layer.z = c.z;
        layer.slot = 1;
        layer.block = sand_;
        frames.push_back(
            {PACKET_LAYER_ACTION, test_body([&](net_buffer_t *w) { return packet_layer_action_write(w, &layer); })});
        packet_item_use_t use{};
        use.x = c.x;
        use.y = c.y;
        use.z = c.z;
        use.face = 0xFF;
        use.hand = 1;
        use.action = 0xFFFF;
        frames.push_back({PACKET_ITEM_USE, test_body([&](net_buffer_t *w) { return packet_item_use_write(w, &use); })});
        packet_item_place_t place{};
        place.x = c.x;
        place.y = c.y;
        place.z = c.z;
        place.face = 1;
        place.hand = 1;
        place.orientation = 0xFF;
        frames.push_back(
            {PACKET_ITEM_PLACE, test_body([&](net_buffer_t *w) { return packet_item_place_write(w, &place); })});
        packet_item_pickup_t pickup{sticks[row], 0, 1};
        frames.push_back(
            {PACKET_ITEM_PICKUP, test_body([&](net_buffer_t *w) { return packet_item_pickup_write(w, &pickup); })});
        packet_block_entity_interact_t interact{};
        interact.x = c.x;
        interact.y = c.y;
        interact.z = c.z;
        interact.op = PACKET_ENTITY_OPEN;
        interact.flag = 1;
        frames.push_back({PACKET_BLOCK_ENTITY_INTERACT, test_body([&](net_buffer_t *w) {
                              return packet_block_entity_interact_write(w, &interact);
                          })});
        packet_block_physics_query_t query{0, c.x, c.y, c.z};
        frames.push_back({PACKET_BLOCK_PHYSICS_QUERY,
                          test_body([&](net_buffer_t *w) { return packet_block_physics_query_write(w, &query); })});
        packet_chunk_request_t request{0, chunk.x, chunk.y, chunk.z};
        frames.push_back({PACKET_CHUNK_REQUEST,
                          test_body([&](net_buffer_t *w) { return packet_chunk_request_write(w, &request); })});
        packet_height_region_request_t region{0, chunk.x, chunk.z};
        frames.push_back({PACKET_HEIGHT_REGION_REQUEST,
                          test_body([&](net_buffer_t *w) { return packet_height_region_request_write(w, &region); })});
        for (const auto &frame : frames) {
            ASSERT_FALSE(frame.second.empty());
            ASSERT_TRUE(ann.client.send_frame(frame.first, frame.second.data(), frame.second.size()));
        }
        // God mode's edits, which no reach holds back: the block and layer actions, the item use and the
        // interaction, out of his view.
        for (size_t i : {0u, 1u, 2u, 5u}) {
            if (!c.in_view) {
                ASSERT_TRUE(god.client.send_frame(frames[i].first, frames[i].second.data(), frames[i].second.size()));
            }
        }
        // What each player is sent is counted over both barriers, whatever the order it comes in: the far terrain
        // is sent by the height worker itself, so it may come before the first PONG as well as after it. Once
        // settle() has seen the worker finish, the second PONG comes after everything the packets started.
        std::vector<TestFrame> seen[2];
        ASSERT_TRUE(ann.client.barrier(&seen[0]));
        ASSERT_TRUE(god.client.barrier(&seen[1]));
        settle();
        ASSERT_TRUE(ann.client.barrier(&seen[0]));
        ASSERT_TRUE(god.client.barrier(&seen[1]));

        EXPECT_EQ(loaded(), before) << "a chunk was loaded or generated";
        // What the players were sent: the cell back only for a refused edit in a loaded chunk of the view (one
        // for each of the block action, the layer action and the item use), the far terrain only in the view.
        const bool resync = c.preload && c.in_view;
        const Cell real = cell(c.x, c.y, c.z);
        for (int who = 0; who < 2; ++who) {
            uint32_t updates = 0;
            uint32_t regions = 0;
            for (const TestFrame &frame : seen[who]) {
                net_buffer_t reader;
                net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
                switch (frame.type) {
                case PACKET_BLOCK_UPDATE: {
                    packet_block_update_t update{};
                    ASSERT_TRUE(packet_block_update_read(&reader, &update));
                    EXPECT_TRUE(update.x == c.x && update.y == c.y && update.z == c.z)
                        << "an update of (" << update.x << ", " << update.y << ", " << update.z << ")";
                    EXPECT_EQ(update.block, cell_word_block(real.word));
                    ++updates;
                    break;
                }
                case PACKET_HEIGHT_REGION_DATA:
                    ++regions;
                    break;
                case PACKET_BLOCK_UPDATE_BATCH:
                case PACKET_CHUNK_DATA:
                case PACKET_BLOCK_PHYSICS_RESPONSE:
                case PACKET_BLOCK_ENTITY_VIEW:
                case PACKET_PLAYER_INVENTORY:
                case PACKET_PLAYER_ACTION:
                case PACKET_ITEM_DESPAWN:
                    ADD_FAILURE() << (who ? "god mode" : "Ann") << " was sent a frame of type " << frame.type;
                    break;
                default:
                    break;
                }
            }
            EXPECT_EQ(updates, resync && who == 0 ? 3u : 0u) << (who ? "god mode" : "Ann");
            EXPECT_EQ(regions, c.in_view && who == 0 ? 1u : 0u) << (who ? "god mode" : "Ann");
        }
        // The stick still lies in its cell.
        dropped_item_t stacks[8];
        uint64_t n = world_service_items_near(0, c.x, c.y, c.z, 0, stacks, 8);
        ASSERT_EQ(n, 1u);
        EXPECT_EQ(stacks[0].id, sticks[row]);
        EXPECT_EQ(stacks[0].count, 1u);
    }
}

// A god-mode player at the edge of the extent players move in has the world's outermost chunks in his view: his
// edits there are dropped past the extent (the outermost cells' neighbours lie beyond the cell coordinates), and
// applied within it.
TEST_F(PlayerRights, EditsPastTheWorldsEdgeAreDroppedEvenInView) {
    Player god;
    ASSERT_TRUE(join(god, "God", 2, "127.0.0.3"));
    ASSERT_TRUE(server_network_player_teleport(network_, god.uuid(), 2147482999.5, 100.5, 0.5, 0));
    settle();
    const auto before = loaded();
    auto send = [&](int32_t x) {
        packet_block_action_t block{};
        block.x = x;
        block.y = 100;
        block.z = 0;
        block.block = lamp_;
        std::vector<uint8_t> body = test_body([&](net_buffer_t *w) { return packet_block_action_write(w, &block); });
        ASSERT_TRUE(god.client.send_frame(PACKET_BLOCK_ACTION, body.data(), body.size()));
    };
    send(INT_MAX);
    send(2147483001);
    ASSERT_TRUE(god.client.barrier());
    settle();
    EXPECT_EQ(loaded(), before) << "an edit past the edge loaded a chunk";
    // At the edge itself the edit is his like any other.
    send(2147483000);
    ASSERT_TRUE(god.client.barrier());
    settle();
    edits_apply();
    EXPECT_EQ(cell_word_block(cell(2147483000, 100, 0).word), lamp_);
}

// An operator in god mode sets his hands to items that exist, up to a stack; anything else changes nothing in his
// record and tells him why.
TEST_F(PlayerRights, AnOperatorsInventorySetIsHeldToSlotsItemsAndStacksThatExist) {
    Player god;
    ASSERT_TRUE(join(god, "God", 2, "127.0.0.3"));

    struct Case {
        const char *slot;
        const char *item;
        uint32_t count;
        const char *refusal; // the reason told, or null when the slot is set
    };
    const Case cases[] = {
        {"slot.lefthand", "t:stick", 16, nullptr},
        {"slot.lefthand", "t:stick", 17, "a count of 17 is more than a stack of 't:stick' (16)"},
        {"slot.lefthand", "t:stick", 4294967295u, "a count of 4294967295 is more than a stack of 't:stick' (16)"},
        {"slot.righthand", "base:nope", 1, "unknown item 'base:nope'"},
        {"../../x", "t:stick", 1, "unknown slot '../../x'"},
        {"slot.nonexistent", "t:stick", 1, "unknown slot 'slot.nonexistent'"},
        {"slot.nonexistent", "", 0, "unknown slot 'slot.nonexistent'"},
        {"slot.righthand", "t:lamp", 64, nullptr}, // a block's item stacks to 64
        {"slot.righthand", "t:lamp", 65, "a count of 65 is more than a stack of 't:lamp' (64)"},
        {"slot.lefthand", "", 0, nullptr},
    };
    std::map<std::string, std::pair<std::string, uint32_t>> expected;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.slot) + " " + c.item + " " + std::to_string(c.count));
        packet_inventory_set_t set{};
        string_copy(set.slot, c.slot, sizeof(set.slot));
        string_copy(set.item, c.item, sizeof(set.item));
        set.count = c.count;
        std::vector<uint8_t> body = test_body([&](net_buffer_t *w) { return packet_inventory_set_write(w, &set); });
        ASSERT_TRUE(god.client.send_frame(PACKET_INVENTORY_SET, body.data(), body.size()));
        std::vector<TestFrame> seen;
        ASSERT_TRUE(god.client.barrier(&seen));

        std::string told;
        for (const TestFrame &frame : seen) {
            packet_message_t message{};
            net_buffer_t reader;
            net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
            if (frame.type == PACKET_MESSAGE && packet_message_read(&reader, &message)) {
                told = message.text;
            }
        }
        if (c.refusal) {
            EXPECT_EQ(told, std::string("Inventory not changed: ") + c.refusal);
        } else {
            EXPECT_EQ(told, "");
            if (c.count == 0) {
                expected.erase(c.slot);
            } else {
                expected[c.slot] = {c.item, c.count};
            }
        }
        player_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
        uint32_t n = players_inventory_get(god.uuid(), slots, PACKET_INVENTORY_SLOTS_MAX);
        std::map<std::string, std::pair<std::string, uint32_t>> stored;
        for (uint32_t i = 0; i < n; ++i) {
            stored[slots[i].slot] = {slots[i].item, slots[i].count};
        }
        EXPECT_EQ(stored, expected);
    }
}

} // namespace
