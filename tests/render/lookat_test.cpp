// The look-at tracker over a hand-built chunk store, with its players, dropped items, physics queries and clock
// from a test source: the tie rules, the pass-through media, the events sent on changes only and the
// throttled physics query.
#include "render/lookat.h"

#include "engine/events.h"
#include "engine/platform/mem.h"
#include "movement/movement_fixture.h"

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct _world_t {
    chunk_store_t *store = nullptr;
    std::vector<client_network_player_t> players;
    std::vector<packet_item_spawn_t> items;
    std::vector<std::array<int32_t, 4>> queries; // dimension, x, y, z
    uint64_t now = 1000;
};
_world_t *g_world = nullptr;

template <typename T> uint32_t _copy(const std::vector<T> &list, T **out) {
    *out = nullptr;
    if (list.empty()) {
        return 0;
    }
    *out = static_cast<T *>(mem_alloc(sizeof(T) * list.size()));
    memcpy(*out, list.data(), sizeof(T) * list.size());
    return static_cast<uint32_t>(list.size());
}

const lookat_source_t _source = {
    [] { return g_world->store; },
    [](client_network_player_t **out) { return _copy(g_world->players, out); },
    [](packet_item_spawn_t **out) { return _copy(g_world->items, out); },
    [](uint16_t d, int32_t x, int32_t y, int32_t z) {
        g_world->queries.push_back({d, x, y, z});
    },
    [] { return g_world->now; },
};

class LookAtTest : public WorldFixture {
protected:
    void SetUp() override {
        WorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        world.store = store;
        g_world = &world;
        lookat_source_set(&_source);
        for (const char *name : {"lookat:block", "lookat:player", "lookat:item", "lookat:none"}) {
            listeners_.push_back(events_listen(events_type_register(name), _on_event, this));
        }
        log_capture_begin();
        ASSERT_TRUE(lookat_init());
        EXPECT_NE(log_capture_end().find("Look-at ready (reach 8m)"), std::string::npos);
    }
    void TearDown() override {
        lookat_shutdown();
        lookat_source_set(nullptr);
        lookat_item_box_set(nullptr);
        for (uint64_t id : listeners_) {
            events_unlisten(id);
        }
        g_world = nullptr;
        WorldFixture::TearDown();
    }

    void look(float ex, float ey, float ez, float dx, float dy, float dz, uint16_t dimension = 0) {
        const float eye[3] = {ex, ey, ez};
        const float dir[3] = {dx, dy, dz};
        lookat_update(eye, dir, dimension);
    }
    // The names of the events delivered since the last call.
    std::vector<std::string> events() {
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        out.swap(events_);
        return out;
    }
    static client_network_player_t player(uint8_t id, double x, double y, double z, uint16_t dimension = 0) {
        client_network_player_t p{};
        p.uuid[0] = id;
        snprintf(p.name, sizeof(p.name), "player%u", id);
        p.x = x, p.y = y, p.z = z;
        p.dimension = dimension;
        return p;
    }
    static packet_item_spawn_t item(uint32_t id, int32_t x, int32_t y, int32_t z, uint16_t dimension = 0) {
        packet_item_spawn_t it{};
        it.id = id;
        it.dimension = dimension;
        it.x = x, it.y = y, it.z = z;
        it.offset_x = 0.5f, it.offset_z = 0.5f;
        it.item = 7;
        it.count = 3;
        return it;
    }

    _world_t world;

private:
    static void _on_event(const event_t *event, void *user) {
        auto *self = static_cast<LookAtTest *>(user);
        std::lock_guard<std::mutex> lock(self->mutex_);
        const char *names[] = {"lookat:block", "lookat:player", "lookat:item", "lookat:none"};
        std::string name = "?";
        for (const char *n : names) {
            if (events_type_register(n) == event->type) {
                name = n;
            }
        }
        self->events_.push_back(name);
    }
    std::vector<uint64_t> listeners_;
    std::mutex mutex_;
    std::vector<std::string> events_;
};

} // namespace

// Blocks, players and items on one ray: the nearest wins; at equal distance a block beats a player and a
// player beats an item; a player exactly at the block's distance is not chosen, one 0.01 m nearer is.
TEST_F(LookAtTest, TheNearestTargetWinsAndTiesGoToBlocksThenPlayers) {
    set(5, 10, 0, word(stone)); // face at x = 5
    struct Case {
        const char *name;
        std::vector<client_network_player_t> players;
        std::vector<packet_item_spawn_t> items;
        lookat_kind_t kind;
    };
    // The eye at x = 0.5 looks along +x; a player's box starts 0.3 before its x.
    const Case cases[] = {
        {"block alone", {}, {}, LOOKAT_BLOCK},
        {"player at the block's distance", {player(1, 5.3, 9.5, 0.5)}, {}, LOOKAT_BLOCK},
        {"player 0.01 nearer", {player(1, 5.29, 9.5, 0.5)}, {}, LOOKAT_PLAYER},
        {"player in another dimension", {player(1, 3.0, 9.5, 0.5, 1)}, {}, LOOKAT_BLOCK},
        {"earlier player wins a tie", {player(1, 3.0, 9.5, 0.5), player(2, 3.0, 9.5, 0.5)}, {}, LOOKAT_PLAYER},
        // An item box starts 0.22 before its centre: cell 3 + 0.5 - 0.22 = 3.28 against a player at 3.28.
        {"item tied with a player", {player(1, 3.58, 9.5, 0.5)}, {item(9, 3, 10, 0)}, LOOKAT_PLAYER},
        {"item nearer", {player(1, 4.0, 9.5, 0.5)}, {item(9, 3, 10, 0)}, LOOKAT_ITEM},
        {"item in another dimension", {}, {item(9, 3, 10, 0, 2)}, LOOKAT_BLOCK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lookat_clear();
        world.players = c.players;
        world.items = c.items;
        look(0.5f, 10.2f, 0.5f, 1, 0, 0);
        EXPECT_EQ(lookat_kind_get(), c.kind);
        lookat_player_event_t p{};
        if (c.kind == LOOKAT_PLAYER) {
            ASSERT_TRUE(lookat_current_player_get(&p));
            EXPECT_EQ(p.uuid[0], 1);
            EXPECT_STREQ(p.name, "player1");
        } else {
            EXPECT_FALSE(lookat_current_player_get(&p));
        }
    }
    lookat_block_event_t b{};
    world.players.clear();
    world.items.clear();
    look(0.5f, 10.2f, 0.5f, 1, 0, 0);
    ASSERT_TRUE(lookat_current_get(&b));
    EXPECT_EQ(b.x, 5);
    EXPECT_EQ(b.y, 10);
    EXPECT_EQ(b.block, stone);
    EXPECT_EQ(b.face, 4);
    EXPECT_FLOAT_EQ(b.distance, 4.5f);
}

// Under water the ray passes the water and stops at the first solid block or another liquid; in air the
// water is the target. In a gas cell every gas of the cell is passed.
TEST_F(LookAtTest, TheMediumTheEyeIsInIsPassedThrough) {
    fill(0, 10, 0, 3, 10, 0, word(water, CELL_PHASE_LIQUID));
    set(4, 10, 0, word(stone));
    lookat_block_event_t b{};
    look(0.5f, 10.5f, 0.5f, 1, 0, 0);
    ASSERT_TRUE(lookat_current_get(&b));
    EXPECT_EQ(b.block, stone) << "diving, the eye sees through water";
    look(-1.5f, 10.5f, 0.5f, 1, 0, 0);
    ASSERT_TRUE(lookat_current_get(&b));
    EXPECT_EQ(b.block, water) << "from the air the water is the target";
    EXPECT_EQ(b.x, 0);

    // A smoke-filled room: the eye in smoke and steam sees the stone behind them.
    set_gas(10, 20, 0,
            {cell_gas_entry_t{smoke, 60, CELL_PHASE_GAS, 0}, cell_gas_entry_t{steam, 40, CELL_PHASE_GAS, 0}});
    set_gas(11, 20, 0, {cell_gas_entry_t{steam, 100, CELL_PHASE_GAS, 0}});
    set(13, 20, 0, word(stone));
    look(10.5f, 20.5f, 0.5f, 1, 0, 0);
    ASSERT_TRUE(lookat_current_get(&b));
    EXPECT_EQ(b.x, 13);
    EXPECT_EQ(b.block, stone);
}

// Events go out on changes only: the same block once (its distance refreshed silently), the sky once as
// "lookat:none", a second clear nothing. A zero direction keeps only the block ray.
TEST_F(LookAtTest, EventsOnChangesOnly) {
    set(5, 10, 0, word(stone));
    look(0.5f, 10.5f, 0.5f, 1, 0, 0);
    look(1.5f, 10.5f, 0.5f, 1, 0, 0);
    EXPECT_EQ(events(), std::vector<std::string>{"lookat:block"});
    lookat_block_event_t b{};
    ASSERT_TRUE(lookat_current_get(&b));
    EXPECT_FLOAT_EQ(b.distance, 3.5f);
    look(0.5f, 10.5f, 0.5f, 0, 1, 0);
    EXPECT_EQ(events(), std::vector<std::string>{"lookat:none"});
    lookat_clear();
    look(0.5f, 10.5f, 0.5f, 0, 1, 0);
    EXPECT_TRUE(events().empty());

    world.players = {player(1, 2.0, 9.5, 0.5)};
    look(0.5f, 10.5f, 0.5f, 1, 0, 0);
    look(0.6f, 10.5f, 0.5f, 1, 0, 0);
    EXPECT_EQ(events(), std::vector<std::string>{"lookat:player"});
    world.items = {item(4, 1, 10, 0)}; // a 0.44 m box on the floor of cell (1, 10, 0)
    look(0.5f, 10.2f, 0.5f, 1, 0, 0);
    world.items[0].count = 9;
    look(0.5f, 10.2f, 0.5f, 1, 0, 0);
    EXPECT_EQ(events(), std::vector<std::string>{"lookat:item"});
    lookat_item_event_t it{};
    ASSERT_TRUE(lookat_current_item_get(&it));
    EXPECT_EQ(it.count, 9u) << "the count is refreshed silently";

    // A zero direction: the block ray alone (it starts inside the stone cell).
    world.players.clear();
    world.items.clear();
    look(5.5f, 10.5f, 0.5f, 0, 0, 0);
    EXPECT_EQ(lookat_kind_get(), LOOKAT_NONE) << "a zero direction casts no block ray either";
    // Without a chunk store the target is cleared.
    look(0.5f, 10.5f, 0.5f, 1, 0, 0);
    world.store = nullptr;
    look(0.5f, 10.5f, 0.5f, 1, 0, 0);
    EXPECT_EQ(lookat_kind_get(), LOOKAT_NONE);
    EXPECT_EQ(events().back(), "lookat:none");
}

// The physics state of a block or item target is asked for at once, then again only after more than 249 ms
// or for another cell; a player target asks nothing.
TEST_F(LookAtTest, PhysicsQueriesAreThrottledPerCell) {
    set(5, 10, 0, word(stone));
    set(5, 12, 0, word(stone));
    auto at = [&](uint64_t ms, float y) {
        world.now = ms;
        look(0.5f, y, 0.5f, 1, 0, 0);
        return world.queries.size();
    };
    EXPECT_EQ(at(1000, 10.5f), 1u);
    EXPECT_EQ(at(1100, 10.5f), 1u);
    EXPECT_EQ(at(1249, 10.5f), 1u);
    EXPECT_EQ(at(1250, 10.5f), 2u);
    EXPECT_EQ(at(1260, 12.5f), 3u) << "another cell is asked for at once";
    EXPECT_EQ((world.queries.back()), (std::array<int32_t, 4>{0, 5, 12, 0}));
    world.players = {player(1, 2.0, 11.5, 0.5)};
    EXPECT_EQ(at(5000, 12.5f), 3u);
    EXPECT_EQ(lookat_kind_get(), LOOKAT_PLAYER);
}
