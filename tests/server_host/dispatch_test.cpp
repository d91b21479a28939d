// What the server does with each packet of a playing client, over loopback: request windows and ranges, reach,
// movement (order, teleport hold, the move check), datagrams and their tokens, chat, commands, god mode,
// renames and the inventory.
#include "server_host/dispatch_fixture.h"

#include <map>

namespace {

// The coordinates count chunks, not blocks. The initialiser is positional and depends on the
// struct declaring dimension, x, y and z in that order.
std::vector<uint8_t> _chunk_request(uint16_t dim, int32_t x, int32_t y, int32_t z) {
    packet_chunk_request_t request{dim, x, y, z};
    return test_body([&](net_buffer_t *w) { return packet_chunk_request_write(w, &request); });
}

// A height region has no y, so the server can judge its distance on x and z alone.
std::vector<uint8_t> _height_request(uint16_t dim, int32_t x, int32_t z) {
    packet_height_region_request_t request{dim, x, z};
    return test_body([&](net_buffer_t *w) { return packet_height_region_request_write(w, &request); });
}

// A body of the packet type aimed at the cell.
std::vector<uint8_t> _aimed(uint16_t type, int32_t x, int32_t y, int32_t z, uint8_t op = 0) {
    // Fields that are not assigned stay zero, so the cases differ in little more than the packet
    // type and the reach test can run them all against the same target.
    switch (type) {
    case PACKET_BLOCK_ACTION: {
        packet_block_action_t a{};
        a.x = x, a.y = y, a.z = z, a.block = 1;
        return test_body([&](net_buffer_t *w) { return packet_block_action_write(w, &a); });
    }
    case PACKET_LAYER_ACTION: {
        packet_layer_action_t a{};
        a.x = x, a.y = y, a.z = z, a.slot = 1, a.block = 1;
        return test_body([&](net_buffer_t *w) { return packet_layer_action_write(w, &a); });
    }
    case PACKET_ITEM_USE: {
        packet_item_use_t u{};
        u.x = x, u.y = y, u.z = z, u.face = 0xFF;
        return test_body([&](net_buffer_t *w) { return packet_item_use_write(w, &u); });
    }
    case PACKET_ITEM_PLACE: {
        packet_item_place_t p{};
        p.x = x, p.y = y, p.z = z;
        return test_body([&](net_buffer_t *w) { return packet_item_place_write(w, &p); });
    }
    case PACKET_BLOCK_PHYSICS_QUERY: {
        // Dimension 7 is deliberately not the player's. The reach test puts the player in
        // dimension 3 and expects 3 to arrive, which shows that the server does not take the
        // dimension from this body.
        packet_block_physics_query_t q{7, x, y, z};
        return test_body([&](net_buffer_t *w) { return packet_block_physics_query_write(w, &q); });
    }
    case PACKET_BLOCK_ENTITY_INTERACT: {
        packet_block_entity_interact_t i{};
        // The default op 0 is held to the reach; the reach test passes 1 for closing the view,
        // which is not.
        i.x = x, i.y = y, i.z = z, i.op = op;
        return test_body([&](net_buffer_t *w) { return packet_block_entity_interact_write(w, &i); });
    }
    // The cell arguments go unused because the packet names a stack by its id. The caller must
    // first put stack 77 into the target cell with item_put, or the dispatch finds nothing to
    // measure to.
    case PACKET_ITEM_PICKUP: {
        // The stack of the id lies in the cell (the item-locate callback's table).
        packet_item_pickup_t pickup{77, 3, 0xFF};
        return test_body([&](net_buffer_t *w) { return packet_item_pickup_write(w, &pickup); });
    }
    default:
        // Any other type gives an empty body, so a type added to a test's list needs a case here
        // first.
        return {};
    }
}

} // namespace

// Sends one request more than the window admits, then probes both sides of the window's end by
// moving a frozen clock.
TEST_F(DispatchTest, RequestWindowsServe512PerSecondAndDropTheRestSilently) {
    // With the clock frozen all 513 requests fall at the same instant, however slowly the machine
    // sends them. On a running clock a slow run could slip into a second window.
    freeze_clock();
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // Both targets lie close to the spawn in dimension 0, so the range check lets them pass and
    // the window alone decides.
    const struct {
        const char *what;
        uint16_t type;
        std::vector<uint8_t> body;
    } cases[] = {
        {"chunks", PACKET_CHUNK_REQUEST, _chunk_request(0, 1, 0, -1)},
        {"heights", PACKET_HEIGHT_REGION_REQUEST, _height_request(0, 3, -3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        for (int i = 0; i < 513; ++i) {
            ASSERT_TRUE(ann.client.send_frame(c.type, c.body.data(), c.body.size()));
        }
        // One barrier after the whole burst is enough: once it returns, every frame before it has
        // been handled and the count is final.
        ASSERT_TRUE(ann.client.barrier());
        EXPECT_EQ(rec.count(c.type), 512u);
        // Still inside the window: dropped; once the window has passed, served again.
        advance(999);
        // 999 ms after the burst the window is still the same one, so the count stays at 512.
        ASSERT_TRUE(send(ann, c.type, c.body));
        EXPECT_EQ(rec.count(c.type), 512u);
        // The last millisecond makes it 1000 and opens a new window. The next request is served,
        // which gives 512 + 1 = 513.
        advance(1);
        ASSERT_TRUE(send(ann, c.type, c.body));
        EXPECT_EQ(rec.count(c.type), 513u);
        advance(5000);
    }
    // The other kind's window is its own, and another client's too.
    Player bea;
    ASSERT_TRUE(join(bea, "Bea", 2));
    ASSERT_TRUE(send(bea, PACKET_CHUNK_REQUEST, cases[0].body));
    // Ann's 513 chunk requests that were served and Bea's one.
    EXPECT_EQ(rec.count(PACKET_CHUNK_REQUEST), 514u);
}

// Puts the player away from the origin and in a dimension other than 0, so a check that measured
// from the spawn or ignored the dimension would give different results.
TEST_F(DispatchTest, ChunkAndHeightRequestsStayNearThePlayerInHisDimension) {
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // Chunk (1, 1, -1) of dimension 2.
    ASSERT_TRUE(server_network_player_teleport(network, ann.uuid(), 100.0, 70.0, -10.0, 2));
    // Differences from the player's chunk (1, 1, -1) decide. Chunk (6, -4, -6) is 5, -5 and -5
    // away and is served, so the axes are judged separately and not by their sum. Chunk (7, 1, -1)
    // is 6 away on x and is dropped. For heights, (97, -97) is 96 and -96 away and is served,
    // while 98 on x and 96 on z are both 97 away.
    const struct {
        const char *what;
        uint16_t type;
        std::vector<uint8_t> body;
        bool served;
    } cases[] = {
        {"5 chunks away on every axis", PACKET_CHUNK_REQUEST, _chunk_request(2, 6, -4, -6), true},
        {"6 along x", PACKET_CHUNK_REQUEST, _chunk_request(2, 7, 1, -1), false},
        {"6 along y", PACKET_CHUNK_REQUEST, _chunk_request(2, 1, -5, -1), false},
        {"6 along z", PACKET_CHUNK_REQUEST, _chunk_request(2, 1, 1, 5), false},
        {"another dimension", PACKET_CHUNK_REQUEST, _chunk_request(0, 1, 1, -1), false},
        {"96 regions away", PACKET_HEIGHT_REGION_REQUEST, _height_request(2, 97, -97), true},
        {"97 along x", PACKET_HEIGHT_REGION_REQUEST, _height_request(2, 98, 0), false},
        {"97 along z", PACKET_HEIGHT_REGION_REQUEST, _height_request(2, 0, 96), false},
        {"height in another dimension", PACKET_HEIGHT_REGION_REQUEST, _height_request(1, 1, -1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rec.clear();
        ASSERT_TRUE(send(ann, c.type, c.body));
        // A dropped request gets no answer, so its absence can be checked only after send() has
        // waited for the server. ASSERT also protects the [0] below from an empty list.
        ASSERT_EQ(rec.count(c.type), c.served ? 1u : 0u);
        if (c.served) {
            EXPECT_EQ(rec.of(c.type)[0].dimension, 2);
        }
    }
}

// Runs each edit packet against one target cell from just inside and just outside the limit, first
// without and then with god mode. It also covers the exceptions: closing a view, an unknown stack,
// and item use with its longer reach.
TEST_F(DispatchTest, EditsReachTwelveBlocksFromTheAcceptedPositionUnlessInGodMode) {
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // Item use is missing here because its limit is 64 blocks; it has its own loop at the end.
    const uint16_t reach_12[] = {PACKET_BLOCK_ACTION,        PACKET_LAYER_ACTION,          PACKET_ITEM_PLACE,
                                 PACKET_BLOCK_PHYSICS_QUERY, PACKET_BLOCK_ENTITY_INTERACT, PACKET_ITEM_PICKUP};
    // Puts the stack into the same cell the other packets aim at, so the pickup is judged over the
    // same distance.
    rec.item_put(77, 12, 0, 0);
    // The player's y and z of 0.5 match the centre of the cell, so x alone makes the distance:
    // 12.5 - 0.5 = 12.0 is served and 12.5 - 0.49 = 12.01 is not. The limit itself is therefore
    // still in reach.
    const struct {
        const char *what;
        double x; // the player's x; the target cell is (12, 0, 0) with its centre at 12.5
        bool god;
        bool served;
    } cases[] = {
        {"12.0 away", 0.5, false, true},
        {"12.01 away", 0.49, false, false},
        {"12.01 away in god mode", 0.49, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(server_network_player_teleport(network, ann.uuid(), c.x, 0.5, 0.5, 3));
        // Set in both directions for every case, because the mode stays with the player until it
        // is changed.
        ASSERT_TRUE(server_network_godmode_set(network, ann.uuid(), c.god ? 1 : 0));
        for (uint16_t type : reach_12) {
            SCOPED_TRACE(packet_type_name(type));
            rec.clear();
            ASSERT_TRUE(send(ann, type, _aimed(type, 12, 0, 0)));
            std::vector<RecordedCall> calls = rec.of(type);
            ASSERT_EQ(calls.size(), c.served ? 1u : 0u);
            if (c.served) {
                if (type == PACKET_ITEM_PICKUP) {
                    EXPECT_EQ(calls[0].id, 77u);
                    EXPECT_EQ(calls[0].text, "hand 1 count 3"); // the hand's bit 0 only
                } else {
                    EXPECT_EQ(calls[0].x, 12);
                }
                EXPECT_EQ(calls[0].dimension, 3); // the player's, also for the physics query's body dimension 7
                EXPECT_EQ(memcmp(calls[0].player, ann.uuid(), 16), 0);
                // These two callbacks receive no god flag, so their records hold the default 0
                // even in god mode.
                if (type != PACKET_BLOCK_PHYSICS_QUERY && type != PACKET_ITEM_PICKUP) {
                    EXPECT_EQ(calls[0].god, c.god ? 1 : 0);
                }
            }
        }
        // Closing a block entity's view needs no reach.
        rec.clear();
        // The cell is about 1000 blocks away and op is 1. It must get through in all three cases,
        // also where the player has no god mode.
        ASSERT_TRUE(send(ann, PACKET_BLOCK_ENTITY_INTERACT, _aimed(PACKET_BLOCK_ENTITY_INTERACT, 1000, 0, 0, 1)));
        EXPECT_EQ(rec.count(PACKET_BLOCK_ENTITY_INTERACT), 1u);
    }

    // A stack nobody dropped is out of reach too, unless in god mode (the pickup then finds nothing itself).
    for (bool god : {false, true}) {
        rec.clear();
        ASSERT_TRUE(server_network_godmode_set(network, ann.uuid(), god ? 1 : 0));
        // Id 78 was never put into the recorder, so item_locate returns false and there is no cell
        // to measure a distance to.
        packet_item_pickup_t unknown{78, 0, 0};
        ASSERT_TRUE(send(ann, PACKET_ITEM_PICKUP,
                         test_body([&](net_buffer_t *w) { return packet_item_pickup_write(w, &unknown); })));
        EXPECT_EQ(rec.count(PACKET_ITEM_PICKUP), god ? 1u : 0u) << god;
    }

    // Item use reaches 64 blocks and is told the accepted position.
    ASSERT_TRUE(server_network_godmode_set(network, ann.uuid(), 0));
    // The target cell 64 has its centre at 64.5, so the two positions are 64.0 and 64.01 blocks
    // away.
    for (double x : {0.5, 0.49}) {
        rec.clear();
        ASSERT_TRUE(server_network_player_teleport(network, ann.uuid(), x, 0.5, 0.5, 0));
        ASSERT_TRUE(send(ann, PACKET_ITEM_USE, _aimed(PACKET_ITEM_USE, 64, 0, 0)));
        std::vector<RecordedCall> calls = rec.of(PACKET_ITEM_USE);
        ASSERT_EQ(calls.size(), x == 0.5 ? 1u : 0u) << x;
        if (!calls.empty()) {
            // The callback gets the position the server holds for the player, here the teleport
            // target. The packet itself carries only the cell.
            EXPECT_DOUBLE_EQ(calls[0].position[0], 0.5);
        }
    }
}

// Checks that a move is taken only if its sequence is above the last one taken, with 0 as the
// exception that restarts the count.
TEST_F(DispatchTest, MovesAreTakenInOrderAndZeroResetsTheOrder) {
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // Move 5 is taken, 4 is older and dropped, 6 is taken, and the second 6 is a repeat and
    // dropped. Then 0 is taken despite the 6 before it, and after it 1 counts as new. The steps
    // are 0.2 blocks at most, so the movement check has no reason to refuse any of them.
    const struct {
        uint32_t sequence;
        double x;
        double stored_x; // after the move
    } steps[] = {{5, 0.7, 0.7}, {4, 0.6, 0.7}, {6, 0.9, 0.9}, {6, 1.0, 0.9}, {0, 0.8, 0.8}, {1, 0.6, 0.6}};
    for (const auto &step : steps) {
        SCOPED_TRACE(step.sequence);
        ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(step.x, 0.5, 0.5, step.sequence))));
        EXPECT_DOUBLE_EQ(info(ann.uuid()).x, step.stored_x);
    }
}

// For two seconds after a teleport, moves far from the target are ignored, since they may have
// been sent before the client learned of it. The clock is frozen so both sides of that limit can
// be hit exactly.
TEST_F(DispatchTest, ATeleportHoldsBackFarMovesForTwoSeconds) {
    freeze_clock();
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // God mode: the move check would refuse a jump of 40 blocks anyway; this is about the hold.
    ASSERT_TRUE(server_network_godmode_set(network, ann.uuid(), 1));
    // The move to x 240 is 40 blocks from the target at 200. At 1500 ms it is still held back; at
    // 2500 ms the hold has run out.
    const struct {
        uint64_t after_ms;
        bool taken;
    } cases[] = {{1500, false}, {2500, true}};
    // Runs on through the whole test. A repeated or lower number would be dropped for its order,
    // which would look the same as being held back.
    uint32_t sequence = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after_ms);
        // Each case teleports again, which puts the player back at 200 and starts a new hold.
        ASSERT_TRUE(server_network_player_teleport(network, ann.uuid(), 200.0, 70.0, 0.0, 0));
        advance(c.after_ms);
        ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(240.0, 70.0, 0.0, sequence++))));
        EXPECT_DOUBLE_EQ(info(ann.uuid()).x, c.taken ? 240.0 : 200.0);
    }
    // A move near the target ends the hold at once.
    ASSERT_TRUE(server_network_player_teleport(network, ann.uuid(), 500.0, 70.0, 0.0, 0));
    // 10 blocks from the target counts as near, where 40 did not. The clock does not advance
    // between these two moves, so the jump to 900 can pass only because the hold was ended and not
    // because it expired.
    ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(510.0, 70.0, 0.0, sequence++))));
    ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(900.0, 70.0, 0.0, sequence++))));
    EXPECT_DOUBLE_EQ(info(ann.uuid()).x, 900.0);
}

// Feeds sequences of steps to the movement check on a frozen clock, then covers the cases around
// it: a coordinate that is not a number, the reach after a refusal, the world's own correction,
// and god mode.
TEST_F(DispatchTest, TheMoveCheckHoldsAPlayerToTheMovementModel) {
    freeze_clock();
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // The distances are relative to the stored position, so a step after a refused one starts
    // where the server still has the player and not where the client wanted to be.
    struct Step {
        uint64_t after_ms; // clock advance before the move
        double dx;         // from the stored position
        double dy;
        bool taken;
        // Defaults to the dimension the teleport below uses, so only the case about dimensions has
        // to name one.
        uint16_t dimension = 0;
    };
    // Twice the walking speed: the credit of a full second runs out at the 24th step.
    std::vector<Step> running(23, Step{50, 0.45, 0.0, true});
    // The 23 steps before this cover 23 * 0.45 = 10.35 blocks in 1150 ms, where walking would
    // cover 5.175. The difference comes out of the saved credit, and the 24th step finds too
    // little left.
    running.push_back(Step{50, 0.45, 0.0, false});
    // Walking is 0.225 blocks per 50 ms, or 4.5 a second, and never runs out over 40 steps. Ten
    // blocks at once are refused even after three idle seconds, so the credit is capped, while 5.4
    // still fit. Height is judged apart: falling 30 blocks in half a second is taken, a jump of
    // 1.2 too, but rising 6 is not. The last case moves 0.1 blocks and fails on its dimension
    // alone.
    const struct {
        const char *what;
        std::vector<Step> steps;
    } cases[] = {
        {"walking at full speed", std::vector<Step>(40, Step{50, 0.225, 0.0, true})},
        {"ten blocks at once", {{50, 10.0, 0.0, false}}},
        {"a late burst, then nothing left", {{0, 5.4, 0.0, true}, {0, 0.5, 0.0, false}, {200, 0.5, 0.0, true}}},
        {"running at twice the speed", running},
        {"a long fall", {{500, 0.0, -30.0, true}}},
        {"a jump, and a leap upward", {{50, 0.0, 1.2, true}, {50, 0.0, 6.0, false}}},
        {"another dimension", {{50, 0.1, 0.0, false, 1}}},
    };
    uint32_t sequence = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A teleport gives a fresh credit.
        ASSERT_TRUE(server_network_player_teleport(network, ann.uuid(), 0.5, 100.0, 0.5, 0));
        // Left unread, the teleport's own frame would turn up in seen at the first step and be
        // counted as a correction.
        ASSERT_TRUE(ann.client.barrier()); // the teleport's own PLAYER_MOVE
        // Longer than the two seconds for which a teleport holds back far moves, so the steps
        // below are judged by the movement check.
        advance(3000);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &step = c.steps[i];
            SCOPED_TRACE(i);
            advance(step.after_ms);
            // Read afresh for every step, since a refused step leaves the stored position where it
            // was.
            net_client_info_t before = info(ann.uuid());
            packet_player_move_t move =
                move_at(before.x + step.dx, before.y + step.dy, before.z, sequence++, step.dimension);
            std::vector<TestFrame> seen;
            ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move), &seen));
            net_client_info_t after = info(ann.uuid());
            std::vector<TestFrame> corrections = of_type(seen, PACKET_PLAYER_MOVE);
            if (step.taken) {
                EXPECT_DOUBLE_EQ(after.x, move.x);
                EXPECT_DOUBLE_EQ(after.y, move.y);
                // A move that is accepted unchanged is not echoed to its sender.
                EXPECT_TRUE(corrections.empty());
            } else {
                EXPECT_DOUBLE_EQ(after.x, before.x);
                EXPECT_DOUBLE_EQ(after.y, before.y);
                EXPECT_EQ(after.dimension, before.dimension);
                // A refusal is answered with exactly one PLAYER_MOVE that carries the stored
                // position, so the client can return to it.
                ASSERT_EQ(corrections.size(), 1u);
                packet_player_move_t back = read_move(corrections[0]);
                EXPECT_DOUBLE_EQ(back.x, before.x);
                // The correction has sequence 0 and not the number of the refused move. The
                // server's own order goes on: later steps with higher numbers are still taken.
                EXPECT_EQ(back.sequence, 0u);
            }
        }
    }

    // Not a number: refused. The reach then counts from where the server last accepted the player.
    ASSERT_TRUE(server_network_player_teleport(network, ann.uuid(), 0.5, 0.5, 0.5, 0));
    ASSERT_TRUE(ann.client.barrier());
    advance(3000);
    // Every ordered comparison with NaN is false, so a test of the form "distance greater than
    // limit" would let it pass. The refusal needs a check of its own.
    ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(std::nan(""), 0.5, 0.5, sequence++))));
    ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(20.5, 0.5, 0.5, sequence++))));
    EXPECT_DOUBLE_EQ(info(ann.uuid()).x, 0.5);
    rec.clear();
    // The centre of cell 20 is at 20.5. That is 20 blocks from the stored x of 0.5 and out of
    // reach, though it would be right beside the player if the refused move to 20.5 had counted.
    ASSERT_TRUE(send(ann, PACKET_BLOCK_ACTION, _aimed(PACKET_BLOCK_ACTION, 20, 0, 0)));
    EXPECT_EQ(rec.count(PACKET_BLOCK_ACTION), 0u);

    // The world's own correction (the move-validate callback) is taken and sent back; god mode skips both.
    rec.raise.store(1.0);
    std::vector<TestFrame> seen;
    // The step of 0.25 blocks passes the movement check, so the callback is reached. It adds 1.0
    // to y, which makes 0.5 into 1.5.
    ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(0.75, 0.5, 0.5, sequence++)), &seen));
    EXPECT_DOUBLE_EQ(info(ann.uuid()).y, 1.5);
    std::vector<TestFrame> corrections = of_type(seen, PACKET_PLAYER_MOVE);
    ASSERT_EQ(corrections.size(), 1u);
    EXPECT_DOUBLE_EQ(read_move(corrections[0]).y, 1.5);
    ASSERT_TRUE(server_network_godmode_set(network, ann.uuid(), 1));
    // Drops the PLAYER_MOVE records made so far, so that the count of 0 at the end speaks for the
    // god-mode move alone.
    rec.clear();
    ASSERT_TRUE(send(ann, PACKET_PLAYER_MOVE, move_body(move_at(300.0, 90.0, 0.5, sequence++))));
    EXPECT_DOUBLE_EQ(info(ann.uuid()).x, 300.0);
    // The raise of 1.0 is still set. Had the callback run, y would be 91.0.
    EXPECT_DOUBLE_EQ(info(ann.uuid()).y, 90.0);
    EXPECT_EQ(rec.count(PACKET_PLAYER_MOVE), 0u);
}

// A datagram is matched to a player by its session token, the sender's address and, once one is
// bound, the sender's port. The first valid datagram binds the port.
TEST_F(DispatchTest, DatagramsNeedTheTokenFromTheAddressAndPortItWasBoundTo) {
    start_ready();
    Player ann;
    Player bea;
    ASSERT_TRUE(join(ann, "Ann", 1));
    ASSERT_TRUE(join(bea, "Bea", 2));
    uint32_t token = ann.response.session_token;
    uint32_t zero = 0;
    uint8_t ping[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    std::vector<uint8_t> datagram;

    // A PING without a token is answered but binds nothing.
    ASSERT_TRUE(ann.client.send_datagram(port, PACKET_PING, &zero, ping, sizeof(ping)));
    ASSERT_TRUE(ann.client.next_datagram(&datagram));
    // Two bytes of packet type and the 8 bytes of the ping. The answer carries no token.
    EXPECT_EQ(datagram.size(), 10u);
    // With no port bound yet the server has nowhere to send datagrams for Ann, so the send reports
    // false.
    EXPECT_FALSE(server_network_send_unreliable(network, ann.uuid(), PACKET_PLAYER_STATE, ping, sizeof(ping)));
    // Bea's port becomes known, so she sees Ann's moves.
    ASSERT_TRUE(bea.client.send_datagram(port, PACKET_PING, &bea.response.session_token, ping, sizeof(ping)));
    // Waiting for the answer makes sure Bea's port is bound before Ann's first accepted move is
    // passed on.
    ASSERT_TRUE(bea.client.next_datagram(&datagram));

    TestClient stranger; // another address
    ASSERT_TRUE(stranger.connect(port, "127.0.0.2"));
    // Never connected or joined: it sends nothing but datagrams, from a port of its own.
    TestClient neighbour; // the same address, another port
    // The order matters. The first two cases run while no port is bound, so they are refused for
    // the token and the address. The third binds Ann's port, the fourth is then refused for its
    // port alone, and the fifth shows that the attempt in between did not disturb the binding.
    // Every x is different, so a stored position tells which datagram was taken.
    const struct {
        const char *what;
        TestClient *from;
        const uint32_t *token;
        double x;
        bool taken;
    } cases[] = {
        {"token 0", &ann.client, &zero, 0.6, false},
        {"the right token from another address", &stranger, &token, 0.7, false},
        {"the right token and address", &ann.client, &token, 0.8, true},
        {"the right token and address, another port", &neighbour, &token, 0.9, false},
        {"the bound port again", &ann.client, &token, 1.0, true},
    };
    uint32_t sequence = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The number goes up for refused datagrams too, so none of them can be dropped merely as
        // out of order.
        std::vector<uint8_t> body = move_body(move_at(c.x, 0.5, 0.5, sequence++));
        ASSERT_TRUE(c.from->send_datagram(port, PACKET_PLAYER_MOVE, c.token, body.data(), body.size()));
        // A datagram is not ordered with the stream: wait for its effect, or long enough for a drop.
        if (c.taken) {
            ASSERT_TRUE(eventually([&] { return info(ann.uuid()).x == c.x; }));
            ASSERT_TRUE(bea.client.next_datagram(&datagram));
            uint16_t type = 0;
            const uint8_t *state_body = nullptr;
            uint64_t size = 0;
            // The false and the null token pointer read the form the server sends, which has no
            // token field.
            ASSERT_TRUE(net_datagram_read(datagram.data(), datagram.size(), false, &type, nullptr, &state_body, &size));
            EXPECT_EQ(type, PACKET_PLAYER_STATE);
            packet_player_state_t state{};
            net_buffer_t reader;
            net_buffer_read_init(&reader, state_body, size);
            ASSERT_TRUE(packet_player_state_read(&reader, &state));
            EXPECT_EQ(memcmp(state.player_uuid.bytes, ann.uuid(), 16), 0);
            EXPECT_DOUBLE_EQ(state.move.x, c.x);
            // sequence was already incremented when the body was built, so the number that was
            // sent is one less.
            EXPECT_EQ(state.move.sequence, sequence - 1);
        } else {
            // A dropped datagram leaves no trace to wait for, so the test allows it a fixed time
            // to show an effect.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_NE(info(ann.uuid()).x, c.x);
        }
    }
}

// Two of three players move at nearly the same time, and each client's datagrams are then read to
// see whose states arrive and in what form.
TEST_F(DispatchTest, MovesReachTheOtherPlayersOneStateToADatagramAndNeverTheMover) {
    start_ready();
    Player players[3];
    const char *names[3] = {"Ann", "Bea", "Cid"};
    uint8_t ping[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<uint8_t> datagram;
    for (uint8_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(join(players[i], names[i], static_cast<uint8_t>(i + 1)));
        // Each one's UDP port becomes known with a PING from it.
        ASSERT_TRUE(
            players[i].client.send_datagram(port, PACKET_PING, &players[i].response.session_token, ping, sizeof(ping)));
        // The answer shows that the server has handled the ping. Without this wait a state could
        // be sent before the player's port is known, and the loop below would wait for it in vain.
        ASSERT_TRUE(players[i].client.next_datagram(&datagram));
    }
    // Ann moves twice and Bea once, at once: however the sends are grouped, the others learn where each ended.
    const double ends[3] = {0.9, 0.7, 0.0};
    // Ann's first stop at 0.8 is replaced by 0.9 under sequence 2. The others may see both states
    // or just the last. Cid does not move, so his entry in ends is not compared with anything.
    std::vector<uint8_t> body = move_body(move_at(0.8, 0.5, 0.5, 1));
    ASSERT_TRUE(players[0].client.send_datagram(port, PACKET_PLAYER_MOVE, &players[0].response.session_token,
                                                body.data(), body.size()));
    body = move_body(move_at(ends[1], 0.5, 0.5, 1));
    ASSERT_TRUE(players[1].client.send_datagram(port, PACKET_PLAYER_MOVE, &players[1].response.session_token,
                                                body.data(), body.size()));
    body = move_body(move_at(ends[0], 0.5, 0.5, 2));
    ASSERT_TRUE(players[0].client.send_datagram(port, PACKET_PLAYER_MOVE, &players[0].response.session_token,
                                                body.data(), body.size()));
    // Both final positions must be stored before the datagrams are read, which also shows that
    // neither player's last move was lost on the way in.
    ASSERT_TRUE(
        eventually([&] { return info(players[0].uuid()).x == ends[0] && info(players[1].uuid()).x == ends[1]; }));

    for (int r = 0; r < 3; ++r) {
        SCOPED_TRACE(names[r]);
        // The last position of every other mover, read from PLAYER_STATE datagrams: the type and one 67-byte
        // record each, as every client reads them.
        std::map<int, double> last;
        // Cid hears of Ann and Bea. Ann and Bea hear only of each other.
        const size_t movers = r == 2 ? 2u : 1u;
        // Reads on until each expected mover has been seen and Ann's state is her last one, since
        // 0.8 may come first. Ann herself (r = 0) is exempt because she is never sent her own
        // state. last[0] is looked up only once all movers are present, so the lookup does not
        // insert an entry.
        while (last.size() < movers || (r != 0 && last[0] != ends[0])) {
            ASSERT_TRUE(players[r].client.next_datagram(&datagram));
            uint16_t type = 0;
            const uint8_t *body = nullptr;
            uint64_t size = 0;
            ASSERT_TRUE(net_datagram_read(datagram.data(), datagram.size(), false, &type, nullptr, &body, &size));
            ASSERT_EQ(type, PACKET_PLAYER_STATE);
            // The exact size shows that states are not packed together: two of them in one
            // datagram would be longer.
            ASSERT_EQ(size, PACKET_PLAYER_STATE_SIZE);
            packet_player_state_t state{};
            net_buffer_t reader;
            net_buffer_read_init(&reader, body, size);
            ASSERT_TRUE(packet_player_state_read(&reader, &state));
            int mover = -1;
            for (int m = 0; m < 3; ++m) {
                // Keeps the index of the player whose UUID matches. It stays -1 for an unknown
                // UUID, which the next check reports.
                mover = memcmp(state.player_uuid.bytes, players[m].uuid(), 16) == 0 ? m : mover;
            }
            ASSERT_GE(mover, 0);
            ASSERT_NE(mover, r) << "a player is never sent his own state";
            // Overwrites any earlier state of the same mover, so the map ends with the last
            // position received.
            last[mover] = state.move.x;
        }
        for (const auto &[mover, x] : last) {
            EXPECT_DOUBLE_EQ(x, ends[mover]) << names[mover];
        }
    }
}

// Checks who receives a chat line, what is stripped from it, and that it is logged even when
// nobody receives it.
TEST_F(DispatchTest, ChatReachesEveryoneOrTheOneNamedWithoutControlCharacters) {
    start_ready();
    Player ann;
    Player bea;
    ASSERT_TRUE(join(ann, "Ann", 1));
    ASSERT_TRUE(join(bea, "Bea", 2));
    // Reads away what Bea's join sent to Ann, so that the first case starts with nothing pending.
    ASSERT_TRUE(ann.client.barrier());
    // The first text loses the whole terminal sequence, "[2J" included, as well as the bell, and
    // arrives as "hi there". Names are compared with their case, so "bea" does not reach Bea. A
    // private message is not echoed to its sender, and an empty text is neither delivered nor
    // logged.
    const struct {
        const char *what;
        const char *to;
        const char *text;
        bool ann_gets;
        bool bea_gets;
        const char *line; // logged under "Chat"
    } cases[] = {
        {"everyone", "", "hi\x1b[2J there\a", true, true, "<Ann> hi there"},
        {"Bea by name", "Bea", "psst", false, true, "<Ann -> Bea> psst"},
        {"a name of another case", "bea", "psst", false, false, "<Ann -> bea> psst"},
        {"a name nobody has", "Nobody", "hello?", false, false, "<Ann -> Nobody> hello?"},
        {"an empty text", "", "", false, false, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        packet_message_t message{};
        snprintf(message.name, sizeof(message.name), "%s", c.to);
        snprintf(message.text, sizeof(message.text), "%s", c.text);
        log_capture_begin();
        std::vector<TestFrame> ann_seen;
        std::vector<TestFrame> bea_seen;
        ASSERT_TRUE(send(ann, PACKET_MESSAGE,
                         test_body([&](net_buffer_t *w) { return packet_message_write(w, &message); }), &ann_seen));
        // Ann's send has already returned, so the server has handled the message and anything
        // meant for Bea was sent before this barrier.
        ASSERT_TRUE(bea.client.barrier(&bea_seen));
        std::string log = log_capture_end();
        for (auto [seen, expected] : {std::pair{&ann_seen, c.ann_gets}, std::pair{&bea_seen, c.bea_gets}}) {
            std::vector<TestFrame> messages = of_type(*seen, PACKET_MESSAGE);
            ASSERT_EQ(messages.size(), expected ? 1u : 0u);
            if (expected) {
                packet_message_t got = read_message(messages[0]);
                EXPECT_EQ(got.kind, 1);
                EXPECT_STREQ(got.name, "Ann");
                // Takes the expected text from the log line: what follows the last "> ". In "<Ann
                // -> Bea> psst" the arrow also contains "> ", so searching from the front would
                // give "Bea> psst".
                EXPECT_EQ(std::string(got.text), std::string(c.line).substr(std::string(c.line).rfind("> ") + 2));
            }
        }
        if (c.line) {
            EXPECT_NE(log.find(c.line), std::string::npos) << log;
        }
    }
}

// Commands that can run code or stop the server are refused in the dispatch before the callback
// sees them, unless the sender is an operator.
TEST_F(DispatchTest, CodeRunningCommandsFromTheNetworkAreForOperatorsOnly) {
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // The check looks past a leading slash and leading blanks to the command's name. An ordinary
    // command such as help needs no operator.
    const struct {
        const char *line;
        bool op;
        bool passed;
    } cases[] = {
        {"exec print(1)", false, false},   {"run init", false, false},   {"quit", false, false},
        {"/exec os.exit()", false, false}, {"  quit now", false, false}, {"help", false, true},
        {"exec print(1)", true, true},     {"quit", true, true},
    };
    // Every run gets its own number, so a reply left over from an earlier case could not pass for
    // the current one.
    uint32_t id = 10;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // The previous send() has waited for the server, so no command is being checked while the
        // set changes.
        operators().clear();
        if (c.op) {
            operators().insert(std::vector<uint8_t>(ann.uuid(), ann.uuid() + 16));
        }
        rec.clear();
        packet_command_run_t run{};
        run.request_id = ++id;
        snprintf(run.line, sizeof(run.line), "%s", c.line);
        std::vector<TestFrame> seen;
        ASSERT_TRUE(send(ann, PACKET_COMMAND_RUN,
                         test_body([&](net_buffer_t *w) { return packet_command_run_write(w, &run); }), &seen));
        std::vector<RecordedCall> calls = rec.of(PACKET_COMMAND_RUN);
        ASSERT_EQ(calls.size(), c.passed ? 1u : 0u);
        std::vector<TestFrame> replies = of_type(seen, PACKET_COMMAND_RUN_REPLY);
        if (c.passed) {
            // The line is passed on as it was typed, with the sender's name in front from the
            // recorder.
            EXPECT_EQ(calls[0].text, std::string("Ann:") + c.line);
            EXPECT_EQ(calls[0].id, id);
            // A line that is passed on gets no reply from the dispatch itself; answering is left
            // to the callback, and the recording one sends nothing.
            EXPECT_TRUE(replies.empty());
            continue;
        }
        // A refusal comes as two frames. The first holds the text and has done at 0, so it does
        // not end the reply. It is the one decoded here.
        ASSERT_EQ(replies.size(), 2u);
        packet_command_run_reply_t first{};
        net_buffer_t reader;
        net_buffer_read_init(&reader, replies[0].body.data(), replies[0].body.size());
        // Allocates the text, which the matching free below releases.
        ASSERT_TRUE(packet_command_run_reply_read_alloc(&reader, &first));
        EXPECT_EQ(first.request_id, id);
        EXPECT_EQ(first.error, 1);
        EXPECT_EQ(first.done, 0);
        EXPECT_STREQ(first.text, "You are not an operator.");
        packet_command_run_reply_free(&first);
    }
    // The remote console's requests go to their callback; its own check decides.
    packet_command_request_t request{};
    request.request_id = 5;
    snprintf(request.text, sizeof(request.text), "%s", "1 + 1");
    ASSERT_TRUE(send(ann, PACKET_COMMAND_REQUEST,
                     test_body([&](net_buffer_t *w) { return packet_command_request_write(w, &request); })));
    ASSERT_EQ(rec.count(PACKET_COMMAND_REQUEST), 1u);
    EXPECT_EQ(rec.of(PACKET_COMMAND_REQUEST)[0].text, "Ann:1 + 1");
}

// Covers three requests a client makes about himself or his belongings, each of which the server
// can turn down: god mode, setting an inventory slot, and a new name.
TEST_F(DispatchTest, GodModeRenamesAndTheInventoryGoThroughTheirPolicies) {
    start_ready();
    Player ann;
    ASSERT_TRUE(join(ann, "Ann", 1));
    // Gives the mode the server answered with, or 0xFF if there was not exactly one reply of one
    // byte, so a missing answer cannot be mistaken for "off". EXPECT is used because a lambda that
    // returns a value cannot contain ASSERT.
    auto god_reply = [&](uint8_t requested) {
        std::vector<TestFrame> seen;
        EXPECT_TRUE(send(ann, PACKET_GODMODE, {requested}, &seen));
        std::vector<TestFrame> replies = of_type(seen, PACKET_GODMODE);
        return replies.size() == 1 && replies[0].body.size() == 1 ? replies[0].body[0] : 0xFF;
    };
    // Without a god-mode callback every request is answered "off".
    EXPECT_EQ(god_reply(1), 0);
    packet_inventory_set_t set{};
    snprintf(set.slot, sizeof(set.slot), "slot.lefthand");
    snprintf(set.item, sizeof(set.item), "base:stone");
    set.count = 4;
    // Built once and sent twice, so the god mode set in between is the sole difference between the
    // dropped request and the served one.
    std::vector<uint8_t> set_body = test_body([&](net_buffer_t *w) { return packet_inventory_set_write(w, &set); });
    ASSERT_TRUE(send(ann, PACKET_INVENTORY_SET, set_body));
    // Without god mode the request is dropped before it reaches the callback.
    EXPECT_EQ(rec.count(PACKET_INVENTORY_SET), 0u);
    // Set from the server's side, which works although the client's own request was just answered
    // with "off".
    ASSERT_TRUE(server_network_godmode_set(network, ann.uuid(), 1));
    ASSERT_TRUE(send(ann, PACKET_INVENTORY_SET, set_body));
    ASSERT_EQ(rec.count(PACKET_INVENTORY_SET), 1u);
    EXPECT_EQ(rec.of(PACKET_INVENTORY_SET)[0].text, "slot.lefthand=base:stone");

    // Renames: an empty name is ignored, a good one reaches everyone.
    for (const char *name : {"", "Annika"}) {
        packet_player_rename_t rename{};
        snprintf(rename.name, sizeof(rename.name), "%s", name);
        std::vector<TestFrame> seen;
        ASSERT_TRUE(send(ann, PACKET_PLAYER_RENAME,
                         test_body([&](net_buffer_t *w) { return packet_player_rename_write(w, &rename); }), &seen));
        // The sender gets the broadcast too, so Ann sees her own rename. For the empty name the
        // first character is the terminator, and no frame is expected.
        EXPECT_EQ(of_type(seen, PACKET_PLAYER_RENAME).size(), name[0] ? 1u : 0u);
    }
    EXPECT_STREQ(info(ann.uuid()).name, "Annika");
}
