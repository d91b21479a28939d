// The packet dispatch under test: a networking whose policy callbacks record what reaches them, players that
// join through the whole handshake and asset answer, and the small readers the tests share.
#pragma once

#include "server_host/host_fixture.h"

#include "engine/platform/mem.h"
#include "net/stream.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>

// One call of a policy callback as the dispatch made it.
struct RecordedCall {
    // Also the key that Recorder::of and count filter by, so a callback has to record the type a
    // test will ask for.
    uint16_t type = 0; // the packet type that led to it
    uint8_t player[16] = {};
    // Stays 0 for callbacks that are given no dimension, such as inventory_set and the two command
    // callbacks.
    uint16_t dimension = 0;
    int32_t x = 0;
    int32_t y = 0;
    int32_t z = 0;
    // Stays 0 where the callback receives no god flag (chunk, height, move, pickup, physics
    // query), so a 0 there says nothing about the player's mode.
    uint8_t god = 0;
    double position[3] = {0, 0, 0};
    uint32_t id = 0; // request id, dropped-item id or count
    std::string text;
};

// Runs a server whose callbacks write into rec, so a test can compare what a client sent with what
// the dispatch let through. The usual order is start_ready, join for each player, then send, which
// returns once the server has handled the frame. After that the records and info() can be read
// without further waiting.
class DispatchTest : public HostFixture {
protected:
    // Calls of the callbacks, in order.
    struct Recorder {
        // Guards calls and items, which the callbacks and the test body both touch. The two
        // atomics below do without it.
        std::mutex mutex;
        std::vector<RecordedCall> calls;
        // What the move-validate callback does: nothing, or raise the move by this much.
        std::atomic<double> raise{0.0};
        // Counted apart from calls, so a clear() between cases does not reset it.
        std::atomic<int> ready_calls{0};

        void add(const RecordedCall &call) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(call);
        }
        // Returns copies made under the lock, so the result stays valid while callbacks go on
        // adding or a test clears the list. The order of arrival is kept.
        std::vector<RecordedCall> of(uint16_t type) {
            std::lock_guard<std::mutex> lock(mutex);
            std::vector<RecordedCall> out;
            for (const RecordedCall &call : calls) {
                if (call.type == type) {
                    out.push_back(call);
                }
            }
            return out;
        }
        // Leaves the locking to of(). Taking the mutex here as well would deadlock, since
        // std::mutex is not recursive.
        size_t count(uint16_t type) { return of(type).size(); }
        // Forgets the recorded calls and nothing else: items, raise and ready_calls carry over
        // into the next case.
        void clear() {
            std::lock_guard<std::mutex> lock(mutex);
            calls.clear();
        }
        // Dropped stacks the item-locate callback knows, by id.
        std::map<uint32_t, std::array<int32_t, 3>> items;
        // A second put of the same id moves the stack to the new cell.
        void item_put(uint32_t id, int32_t x, int32_t y, int32_t z) {
            std::lock_guard<std::mutex> lock(mutex);
            items[id] = {x, y, z};
        }
        // Returns false for an unknown id and leaves the cell unwritten. Otherwise fills all three
        // elements, so the caller must provide room for three.
        bool item_cell(uint32_t id, int32_t cell[3]) {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = items.find(id);
            if (found == items.end()) {
                return false;
            }
            std::copy(found->second.begin(), found->second.end(), cell);
            return true;
        }
    };

    // Returns a reference to the static pointer, which is how recording_config and TearDown assign
    // through the call.
    static Recorder *&recorder() {
        static Recorder *current = nullptr;
        return current;
    }
    // Static because the is_operator callback is handed no user pointer and so cannot reach the
    // fixture object. A UUID is stored as a vector of its 16 bytes, since a set needs a key it can
    // compare by content. There is no lock, so change the set while no command is in flight.
    static std::set<std::vector<uint8_t>> &operators() {
        static std::set<std::vector<uint8_t>> set;
        return set;
    }

    // Fills the part every record shares and leaves the cell, god flag, id and text at their
    // defaults for the caller to add.
    static RecordedCall _call(uint16_t type, const uint8_t player[16], uint16_t dim = 0) {
        RecordedCall call;
        call.type = type;
        memcpy(call.player, player, 16);
        call.dimension = dim;
        return call;
    }
    // Valid as long as each *_user field of the configuration is the address of a Recorder, as
    // recording_config sets them.
    static Recorder *_r(void *user) { return static_cast<Recorder *>(user); }
    // The call of a packet that acts on a cell (a->x, a->y, a->z) with the player's god mode.
    template <typename Action>
    static RecordedCall _cell_call(uint16_t type, const uint8_t player[16], uint16_t dim, const Action *a,
                                   uint8_t god) {
        // Works for any packet struct with x, y and z members, which is why the five cell
        // callbacks can share it.
        RecordedCall call = _call(type, player, dim);
        call.x = a->x;
        call.y = a->y;
        call.z = a->z;
        call.god = god;
        return call;
    }

    // A configuration whose callbacks record into the fixture's recorder; no authenticate (the player UUID is
    // the client's), spawn (0.5, 0.5, 0.5) in dimension 0.
    server_network_config_t recording_config() {
        recorder() = &rec;
        // Value-initialised, so a callback not assigned below stays null. The god-mode test relies
        // on that: with no god-mode callback set, a request for it is answered with 0.
        server_network_config_t config{};
        config.port = port;
        config.address = "127.0.0.1";
        config.name = "Test Server";
        config.max_players = 16;
        config.tick_rate = 20;
        // Half a block on each axis is the centre of cell (0, 0, 0), so the distance to the centre
        // of cell (12, 0, 0) is exactly 12.
        config.spawn_x = 0.5;
        config.spawn_y = 0.5;
        config.spawn_z = 0.5;
        // The callbacks are lambdas without captures, so they convert to plain function pointers.
        // State reaches them through the user argument.
        config.chunk_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *user) {
            RecordedCall call = _call(PACKET_CHUNK_REQUEST, p, dim);
            call.x = x;
            call.y = y;
            call.z = z;
            _r(user)->add(call);
        };
        config.chunk_request_user = &rec;
        config.height_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t z, void *user) {
            RecordedCall call = _call(PACKET_HEIGHT_REGION_REQUEST, p, dim);
            call.x = x;
            call.z = z;
            _r(user)->add(call);
        };
        config.height_request_user = &rec;
        // Records that the check was asked and in which dimension, not the coordinates. Tests read
        // the resulting position through info().
        config.move_validate = [](const uint8_t p[16], packet_player_move_t *move, void *user) {
            RecordedCall call = _call(PACKET_PLAYER_MOVE, p, move->dimension);
            _r(user)->add(call);
            // Changes the move in place after recording it. With raise at its default of 0 the
            // move passes unaltered; with 1.0 a move to y 0.5 comes out at 1.5.
            move->y += _r(user)->raise.load();
            return true;
        };
        config.move_validate_user = &rec;
        config.block_action = [](const uint8_t p[16], uint16_t dim, const packet_block_action_t *a, uint8_t god,
                                 void *user) {
            RecordedCall call = _cell_call(PACKET_BLOCK_ACTION, p, dim, a, god);
            _r(user)->add(call);
        };
        config.block_action_user = &rec;
        config.layer_action = [](const uint8_t p[16], uint16_t dim, const packet_layer_action_t *a, uint8_t god,
                                 void *user) {
            RecordedCall call = _cell_call(PACKET_LAYER_ACTION, p, dim, a, god);
            _r(user)->add(call);
        };
        config.layer_action_user = &rec;
        config.item_use = [](const uint8_t p[16], uint16_t dim, const packet_item_use_t *u, uint8_t god,
                             const double position[3], void *user) {
            RecordedCall call = _cell_call(PACKET_ITEM_USE, p, dim, u, god);
            // The size is taken from the record's array, 24 bytes. The parameter named position is
            // really a pointer, so its own sizeof would give the size of a pointer.
            memcpy(call.position, position, sizeof(call.position));
            _r(user)->add(call);
        };
        config.item_use_user = &rec;
        config.item_place = [](const uint8_t p[16], uint16_t dim, const packet_item_place_t *place, uint8_t god,
                               void *user) {
            RecordedCall call = _cell_call(PACKET_ITEM_PLACE, p, dim, place, god);
            _r(user)->add(call);
        };
        config.item_place_user = &rec;
        config.item_pickup = [](const uint8_t p[16], uint16_t dim, uint32_t id, uint8_t hand, uint32_t all,
                                void *user) {
            RecordedCall call = _call(PACKET_ITEM_PICKUP, p, dim);
            call.id = id;
            // Hand and count share the text because the record has no fields for them: hand 1 with
            // count 3 becomes "hand 1 count 3".
            call.text = "hand " + std::to_string(hand) + " count " + std::to_string(all);
            _r(user)->add(call);
        };
        config.item_pickup_user = &rec;
        // Looks the stack up by id alone and disregards the dimension and position. Returning
        // false tells the dispatch that no such stack is known.
        config.item_locate = [](uint16_t, uint32_t id, const double *, int32_t cell[3], void *user) {
            return _r(user)->item_cell(id, cell);
        };
        config.item_locate_user = &rec;
        config.inventory_set = [](const uint8_t p[16], const char *slot, const char *item, uint32_t count, void *user) {
            RecordedCall call = _call(PACKET_INVENTORY_SET, p);
            // Slot and item are joined with "=", and the count goes into id.
            call.text = std::string(slot) + "=" + item;
            call.id = count;
            _r(user)->add(call);
        };
        config.inventory_set_user = &rec;
        config.entity_interact = [](const uint8_t p[16], uint16_t dim, const packet_block_entity_interact_t *i,
                                    uint8_t god, void *user) {
            RecordedCall call = _cell_call(PACKET_BLOCK_ENTITY_INTERACT, p, dim, i, god);
            _r(user)->add(call);
        };
        config.entity_interact_user = &rec;
        config.physics_query = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *user) {
            RecordedCall call = _call(PACKET_BLOCK_PHYSICS_QUERY, p, dim);
            call.x = x;
            call.y = y;
            call.z = z;
            _r(user)->add(call);
        };
        config.physics_query_user = &rec;
        config.command_request = [](const uint8_t p[16], const char *name, uint32_t id, const char *text, void *user) {
            RecordedCall call = _call(PACKET_COMMAND_REQUEST, p);
            call.id = id;
            // The sender's name comes before the colon, so a test can check the name and the text
            // in one comparison, as in "Ann:1 + 1".
            call.text = std::string(name) + ":" + text;
            _r(user)->add(call);
        };
        config.command_request_user = &rec;
        config.command_run = [](const uint8_t p[16], const char *name, uint32_t id, const char *text, void *user) {
            RecordedCall call = _call(PACKET_COMMAND_RUN, p);
            call.id = id;
            call.text = std::string(name) + ":" + text;
            _r(user)->add(call);
        };
        config.command_run_user = &rec;
        config.player_ready = [](const uint8_t *, const uint8_t *, const char *, void *user) {
            _r(user)->ready_calls.fetch_add(1);
        };
        config.player_ready_user = &rec;
        config.is_operator = [](const uint8_t p[16], const char *) {
            return operators().count(std::vector<uint8_t>(p, p + 16)) > 0;
        };
        return config;
    }

    // The statics outlive the fixture object. Without this reset an operator of one test would
    // still be one in the next, and recorder() would point at a destroyed rec. The base teardown
    // goes first, so whatever it still runs finds them as the test left them.
    void TearDown() override {
        HostFixture::TearDown();
        operators().clear();
        recorder() = nullptr;
    }

    // Starts a ready networking with the recording callbacks (or the given configuration).
    void start_ready(server_network_config_t config) {
        start(config);
        server_network_ready_set(network, true);
    }
    void start_ready() { start_ready(recording_config()); }

    // A player in the game: connected, handshaken, his assets answered, the join frames read.
    struct Player {
        TestClient client;
        // Filled in by join. Until that succeeds uuid() points at 16 zero bytes.
        packet_handshake_response_t response{};
        // Points into this Player, so it must not be used after the Player is gone.
        const uint8_t *uuid() const { return response.player_uuid.bytes; }
    };
    // The tests give each player of a server a different name and id. Another loopback source
    // makes the player arrive from a different address.
    bool join(Player &player, const char *name, uint8_t id, const char *source = "127.0.0.1") {
        if (!player.client.connect(port, source) || !player.client.join(name, id, &player.response)) {
            return false;
        }
        // Reads away the frames that belong to joining, so what a later send() collects in seen
        // was caused after this point.
        return player.client.barrier();
    }

    // Sends the frame, then waits until the server handled it.
    bool send(Player &player, uint16_t type, const std::vector<uint8_t> &body, std::vector<TestFrame> *seen = nullptr) {
        // Returns false without waiting if the frame could not be sent. With seen given, the
        // frames that arrive before the barrier completes are collected there, which is how tests
        // look at replies and corrections.
        return player.client.send_frame(type, body.data(), body.size()) && player.client.barrier(seen);
    }

    // The stored pose of the player, as the snapshot gives it.
    net_client_info_t info(const uint8_t *uuid) {
        // Stays all zero if no row has the UUID, so an unknown player reads as x 0 with an empty
        // name and not as an error.
        net_client_info_t out{};
        net_client_info_t *rows = nullptr;
        // The call allocates the rows and hands them to the caller, hence the mem_free below. The
        // result is a copy, so it does not follow later moves.
        uint32_t n = server_network_players_get(network, &rows);
        for (uint32_t i = 0; i < n; ++i) {
            if (memcmp(rows[i].player_uuid, uuid, 16) == 0) {
                out = rows[i];
            }
        }
        mem_free(rows);
        return out;
    }

    // Fields not named here stay zero.
    static packet_player_move_t move_at(double x, double y, double z, uint32_t sequence, uint16_t dimension = 0) {
        packet_player_move_t move{};
        move.x = x;
        move.y = y;
        move.z = z;
        move.dimension = dimension;
        move.sequence = sequence;
        return move;
    }
    static std::vector<uint8_t> move_body(const packet_player_move_t &move) {
        return test_body([&](net_buffer_t *w) { return packet_player_move_write(w, &move); });
    }
    static packet_player_move_t read_move(const TestFrame &frame) {
        packet_player_move_t move{};
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
        // function that returns one. After a failed read the test is marked failed and goes on
        // with what was decoded.
        EXPECT_TRUE(packet_player_move_read(&reader, &move));
        return move;
    }
    static packet_message_t read_message(const TestFrame &frame) {
        packet_message_t message{};
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        EXPECT_TRUE(packet_message_read(&reader, &message));
        return message;
    }
    // Copies the matching frames in their order of arrival. An empty result means no such frame
    // was seen before the barrier.
    static std::vector<TestFrame> of_type(const std::vector<TestFrame> &frames, uint16_t type) {
        std::vector<TestFrame> out;
        for (const TestFrame &frame : frames) {
            if (frame.type == type) {
                out.push_back(frame);
            }
        }
        return out;
    }

    // googletest builds a new fixture object for each test, so every test starts with an empty
    // recorder. The configuration holds its address, so it has to live as long as callbacks can
    // run.
    Recorder rec;
};
