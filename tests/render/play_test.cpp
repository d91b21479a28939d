// The player's hands in the world, headless: placement and the use controller driven frame by frame over a fake
// network session, look-at target, input and clock (what they send, predict and announce), and the frame of an
// item lying in its cell.
#include "client/input.h"
#include "client/window.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/orient.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/dimension.h"
#include "world/physics_params.h"

#include "support/chunk_uniform.h"
#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// What the fake session, look-at, input and clock answer, and what the play code sent through them.
struct Fake {
    chunk_store_t *store = nullptr;
    std::vector<packet_inventory_slot_t> inventory;
    bool has_block = false;
    lookat_block_event_t block{};
    bool has_item = false;
    lookat_item_event_t item{};
    bool down[INPUT_ACTION_MAX] = {};
    // Presses counted from the flips of down that the play code sees (a test flips an action at most once a frame).
    uint32_t presses[INPUT_ACTION_MAX] = {};
    bool down_seen[INPUT_ACTION_MAX] = {};
    uint32_t pulses[INPUT_ACTION_MAX] = {};
    uint64_t now = 1000;
    bool multiblock = false;
    client_network_multiblock_t member{};
    bool open_ok = true;
    uint32_t view_generation = 1;
    std::string view_text; // "" with view_empty: the closed mark
    bool view_empty = false;

    std::vector<packet_block_action_t> block_actions;
    std::vector<packet_layer_action_t> layer_actions;
    std::vector<packet_item_use_t> uses;
    std::vector<packet_item_place_t> places;
    struct Pickup {
        uint32_t id;
        uint8_t hand;
        uint32_t count;
    };
    std::vector<Pickup> pickups;
    struct Open {
        int32_t x, y, z;
    };
    std::vector<Open> opens;
    std::vector<std::string> windows;
    struct Event {
        uint32_t which;
        std::vector<uint8_t> payload;
        int32_t x() const { return read<int32_t>(0); }
        int32_t y() const { return read<int32_t>(4); }
        int32_t z() const { return read<int32_t>(8); }
        uint16_t index() const { return read<uint16_t>(12); }
        uint32_t count() const { return read<uint32_t>(16); }
        template <typename T> T read(size_t at) const {
            T v{};
            memcpy(&v, payload.data() + at, sizeof(T));
            return v;
        }
    };
    std::vector<Event> events;
    uint32_t remeshes = 0;

    size_t count(uint32_t which) const {
        size_t n = 0;
        for (const Event &e : events) {
            n += e.which == which ? 1 : 0;
        }
        return n;
    }
};

Fake *g_fake = nullptr;

const r_play_env_t k_env = {
    .store_get = [](client_network_t *) { return g_fake->store; },
    .inventory_get =
        [](client_network_t *, packet_inventory_slot_t *out, uint32_t capacity) {
            uint32_t n = 0;
            for (const packet_inventory_slot_t &slot : g_fake->inventory) {
                if (n < capacity) {
                    out[n++] = slot;
                }
            }
            return n;
        },
    .block_action_send =
        [](client_network_t *, const packet_block_action_t *a) {
            g_fake->block_actions.push_back(*a);
            return true;
        },
    .layer_action_send =
        [](client_network_t *, const packet_layer_action_t *a) {
            g_fake->layer_actions.push_back(*a);
            return true;
        },
    .item_use_send =
        [](client_network_t *, const packet_item_use_t *u) {
            g_fake->uses.push_back(*u);
            return true;
        },
    .item_place_send =
        [](client_network_t *, const packet_item_place_t *p) {
            g_fake->places.push_back(*p);
            return true;
        },
    .item_pickup_send =
        [](client_network_t *, uint32_t id, uint8_t hand, uint32_t count) {
            g_fake->pickups.push_back({id, hand, count});
            return true;
        },
    .block_entity_open =
        [](client_network_t *, uint16_t, int32_t x, int32_t y, int32_t z, uint8_t) {
            g_fake->opens.push_back({x, y, z});
            return g_fake->open_ok;
        },
    .block_entity_view_copy = [](client_network_t *, uint32_t *generation, bool *empty) -> char * {
        *generation = g_fake->view_generation;
        *empty = g_fake->view_empty;
        return g_fake->view_text.empty() ? nullptr : string_duplicate_alloc(g_fake->view_text.c_str());
    },
    .multiblock_get =
        [](client_network_t *, int32_t, int32_t, int32_t, client_network_multiblock_t *out) {
            *out = g_fake->member;
            return g_fake->multiblock;
        },
    .target_block =
        [](lookat_block_event_t *out) {
            *out = g_fake->block;
            return g_fake->has_block;
        },
    .target_item =
        [](lookat_item_event_t *out) {
            *out = g_fake->item;
            return g_fake->has_item;
        },
    .action_active = [](uint32_t action) { return action < INPUT_ACTION_MAX && g_fake->down[action]; },
    .presses =
        [](uint32_t action) {
            if (action >= INPUT_ACTION_MAX) {
                return 0u;
            }
            g_fake->presses[action] += g_fake->down[action] && !g_fake->down_seen[action] ? 1 : 0;
            g_fake->down_seen[action] = g_fake->down[action];
            return g_fake->presses[action];
        },
    .pulses_take =
        [](uint32_t action) {
            const uint32_t n = g_fake->pulses[action];
            g_fake->pulses[action] = 0;
            return n;
        },
    .now_ms = [] { return g_fake->now; },
    .remesh_cell = [](chunk_store_t *, int32_t, int32_t, int32_t) { g_fake->remeshes += 1; },
    .window_open =
        [](const char *key) {
            g_fake->windows.emplace_back(key);
            return true;
        },
    .event =
        [](uint32_t which, const void *payload, uint32_t size) {
            const uint8_t *bytes = static_cast<const uint8_t *>(payload);
            g_fake->events.push_back({which, std::vector<uint8_t>(bytes, bytes + size)});
        },
};

client_network_t *const k_network = reinterpret_cast<client_network_t *>(static_cast<uintptr_t>(0x1000));

cell_word_t _word(uint16_t block, uint8_t phase = CELL_PHASE_SOLID, uint8_t fill = 0) {
    return cell_word_make(block, 0, 0, 0, fill, phase);
}

packet_inventory_slot_t _slot(const char *slot, const char *item, uint32_t count) {
    packet_inventory_slot_t s{};
    snprintf(s.slot, sizeof(s.slot), "%s", slot);
    snprintf(s.item, sizeof(s.item), "%s", item);
    s.count = count;
    return s;
}

class PlayTest : public ContentFixture {
protected:
    virtual bool with_fallback_window() const { return true; }

    void SetUp() override {
        ContentFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        for (const char *name : {"air", "stone", "sand", "wood"}) {
            write(std::string("t/blocks/") + name + ".json", "{}");
        }
        write("t/blocks/chest.json", R"({"kind": "modeled", "block_entity": "t:chest"})");
        write("t/shapes/slab.json", R"({"volume": 0.5})");
        write("t/items/coin.json", R"({"components": {"stack_size": 64}})");
        write("t/actions/using/dig.json", R"({"target": {"block": "t:sand"}, "base_duration": 1.5})");
        write("t/actions/using/tap.json", R"({"target": {"block": "t:stone"}, "consume": false,
            "base_cooldown": 2})");
        write("t/actions/using/rub.json", R"({"target": {"block": "t:wood"}, "consume": false})");
        write("t/actions/using/knock.json", R"({"target": {"block": "t:wood"}, "consume": false})");
        write("t/ui/chest.json", R"({"title": "chest"})");
        if (with_fallback_window()) {
            write("base/ui/entity_fallback.json", R"({"title": "entity"})");
        }
        start({folder()});
        air_ = blocks_id_get("t:air");
        stone_ = blocks_id_get("t:stone");
        sand_ = blocks_id_get("t:sand");
        wood_ = blocks_id_get("t:wood");
        chest_ = blocks_id_get("t:chest");
        slab_ = shapes_id_get("t:shapes/slab");
        ASSERT_NE(air_, 0);
        ASSERT_NE(chest_, 0);
        ASSERT_EQ(shapes_units(slab_), 8u);
        ASSERT_NE(items_id_get("t:stone"), 0);
        ASSERT_NE(items_id_get("t:coin"), 0);

        fake_.store = chunk_store_create();
        chunk_t *chunk = chunk_create(chunk_pos_t{0, 0, 0});
        EXPECT_TRUE(test_chunk_uniform(chunk, _word(air_, CELL_PHASE_GAS)));
        ASSERT_NE(chunk_store_put(fake_.store, chunk), nullptr);
        for (int32_t x = 0; x < 16; ++x) {
            for (int32_t z = 0; z < 16; ++z) {
                cell(x, 10, z, _word(stone_));
            }
        }

        g_renderer.play = r_play_t{};
        g_renderer.hand = 0;
        g_renderer.shape_left = g_renderer.shape_right = 0;
        g_renderer.godmode = 0;
        g_renderer.dimension = 0;
        memset(g_renderer.presses_seen, 0, sizeof(g_renderer.presses_seen));
        g_renderer.dim.empty_block = air_;
        physics_params_from_dimension(nullptr, &g_renderer.dim.physics);
        g_renderer.dim.physics.medium_block = air_;
        dimension_empty_set(0, air_);
        // The eye above the floor, looking straight down.
        g_renderer.camera = r_camera_t{{8.5f, 12.62f, 8.5f}, 0.0f, -1.5707f};
        g_fake = &fake_;
        r_play_env_set(&k_env);
        _use_clear();
    }

    void TearDown() override {
        r_play_session_end();
        r_play_env_set(nullptr);
        g_fake = nullptr;
        g_renderer.play = r_play_t{};
        g_renderer.items = nullptr;
        g_renderer.item_count = 0;
        dimension_empty_set(0, 0);
        chunk_store_destroy(fake_.store);
        ContentFixture::TearDown();
    }

    void cell(int32_t x, int32_t y, int32_t z, cell_word_t w) {
        ASSERT_TRUE(chunk_store_block_set(fake_.store, x, y, z, w));
    }
    cell_word_t at(int32_t x, int32_t y, int32_t z) { return chunk_store_block_get(fake_.store, x, y, z); }

    void aim(int32_t x, int32_t y, int32_t z, uint8_t face = 1, float distance = 2.0f) {
        fake_.has_block = true;
        fake_.has_item = false;
        fake_.block = lookat_block_event_t{};
        fake_.block.x = x;
        fake_.block.y = y;
        fake_.block.z = z;
        fake_.block.face = face;
        fake_.block.distance = distance;
        fake_.block.block = cell_word_block(at(x, y, z));
    }
    void aim_item(uint32_t id, const char *item, uint32_t count, int32_t x, int32_t y, int32_t z) {
        fake_.has_block = false;
        fake_.has_item = true;
        fake_.item = lookat_item_event_t{id, items_id_get(item), count, 2.0f, x, y, z, 1, 0};
    }
    void hold(const char *item, uint32_t count, const char *slot = "slot.lefthand") {
        fake_.inventory.push_back(_slot(slot, item, count));
    }

    // One frame of dt milliseconds.
    void frame(bool allowed = true, uint64_t dt_ms = 16) {
        fake_.now += dt_ms;
        r_play_interaction(k_network, allowed, static_cast<float>(dt_ms) / 1000.0f);
    }
    // Frames at 60 per second, the clock kept exact in microseconds.
    void frames60(uint32_t n, bool allowed = true) {
        for (uint32_t i = 0; i < n; ++i) {
            us_ += 16667;
            const uint64_t ms = us_ / 1000;
            fake_.now += ms - ms_;
            ms_ = ms;
            r_play_interaction(k_network, allowed, 1.0f / 60.0f);
        }
    }

    const r_use_entry_t *entry(const char *id) {
        for (uint32_t i = 0; i < g_renderer.play.count; ++i) {
            if (g_renderer.play.entries[i].id && strcmp(g_renderer.play.entries[i].id, id) == 0) {
                return &g_renderer.play.entries[i];
            }
        }
        return nullptr;
    }

    Fake fake_;
    uint64_t us_ = 0, ms_ = 0;
    uint16_t air_ = 0, stone_ = 0, sand_ = 0, wood_ = 0, chest_ = 0;
    uint8_t slab_ = 0;
};

// ---- placement ---------------------------------------------------------------------------------------------------

TEST_F(PlayTest, SecondaryPlacesOnePerPressAndNeverAPressMadeInAMenu) {
    hold("t:stone", 10);
    aim(4, 10, 4);
    // Pressed while a menu is open: consumed, also once the menu is gone and the button is still held.
    fake_.down[INPUT_ACTION_SECONDARY] = true;
    frame(false);
    frame(true);
    frame(true);
    EXPECT_TRUE(fake_.layer_actions.empty());
    EXPECT_EQ(fake_.count(R_EVENT_BLOCK_PLACE), 0u);
    fake_.down[INPUT_ACTION_SECONDARY] = false;
    frame();
    // A new press places once, however long it is held.
    fake_.down[INPUT_ACTION_SECONDARY] = true;
    for (int i = 0; i < 20; ++i) {
        frame();
    }
    ASSERT_EQ(fake_.layer_actions.size(), 1u);
    EXPECT_EQ(fake_.count(R_EVENT_BLOCK_PLACE), 1u);
    fake_.down[INPUT_ACTION_SECONDARY] = false;
    frame();
    fake_.down[INPUT_ACTION_SECONDARY] = true;
    frame();
    EXPECT_EQ(fake_.layer_actions.size(), 2u);
}

TEST_F(PlayTest, AFullMaterialBlockGoesInAsLayersAtTheResolvedCell) {
    hold("t:stone", 10);
    // A half-filled stone cell takes the new layer itself: the placement lands in the clicked cell, not above it.
    cell(3, 11, 3, _word(stone_, CELL_PHASE_SOLID, 128));
    aim(3, 11, 3, /*face*/ 1);
    fake_.down[INPUT_ACTION_SECONDARY] = true;
    frame();
    ASSERT_EQ(fake_.layer_actions.size(), 1u);
    EXPECT_TRUE(fake_.block_actions.empty());
    const packet_layer_action_t &a = fake_.layer_actions[0];
    EXPECT_EQ(a.x, 3);
    EXPECT_EQ(a.y, 11);
    EXPECT_EQ(a.z, 3);
    EXPECT_EQ(a.slot, 9);
    EXPECT_EQ(a.block, stone_);
    ASSERT_EQ(fake_.events.size(), 1u);
    const Fake::Event &e = fake_.events[0];
    EXPECT_EQ(e.which, R_EVENT_BLOCK_PLACE);
    EXPECT_EQ(e.payload.size(), 16u);
    EXPECT_EQ(e.x(), 3);
    EXPECT_EQ(e.y(), 11);
    EXPECT_EQ(e.z(), 3);
    EXPECT_EQ(e.index(), stone_);
    // Predicted at once: the cell is fuller than before, and its bricks were queued for the edit lane.
    uint16_t blocks[16];
    uint8_t phases[16];
    block_edit_cell_slots(fake_.store, 3, 11, 3, blocks, phases);
    EXPECT_EQ(blocks[8], stone_);
    EXPECT_EQ(fake_.remeshes, 1u);
}

TEST_F(PlayTest, AShapeCostsItsUnitsSummedOverEverySlotUnlessInGodMode) {
    g_renderer.shape_left = slab_; // 8 units
    aim(5, 10, 5, /*face*/ 1);
    struct Case {
        std::vector<packet_inventory_slot_t> inventory;
        uint8_t god;
        bool places;
    };
    const Case cases[] = {
        {{_slot("slot.lefthand", "t:stone", 5), _slot("slot.0", "t:stone", 2)}, 0, false},
        {{_slot("slot.lefthand", "t:stone", 5), _slot("slot.0", "t:stone", 3)}, 0, true},
        {{_slot("slot.lefthand", "t:stone", 5), _slot("slot.0", "t:sand", 30)}, 0, false},
        {{_slot("slot.lefthand", "t:stone", 1)}, 1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "god " << int(c.god) << ", slots " << c.inventory.size());
        fake_.inventory = c.inventory;
        g_renderer.godmode = c.god;
        fake_.block_actions.clear();
        cell(5, 11, 5, _word(air_, CELL_PHASE_GAS));
        fake_.down[INPUT_ACTION_SECONDARY] = false;
        frame();
        fake_.down[INPUT_ACTION_SECONDARY] = true;
        frame();
        ASSERT_EQ(fake_.block_actions.size(), c.places ? 1u : 0u);
        if (c.places) {
            const packet_block_action_t &a = fake_.block_actions[0];
            EXPECT_EQ(a.op, 0);
            EXPECT_EQ(a.y, 11); // the cell across the clicked face
            EXPECT_EQ(a.block, stone_);
            EXPECT_EQ(a.shape, slab_);
            EXPECT_EQ(cell_word_block(at(5, 11, 5)), stone_);
            EXPECT_EQ(cell_word_shape(at(5, 11, 5)), slab_);
        } else {
            EXPECT_EQ(cell_word_block(at(5, 11, 5)), air_);
        }
    }
}

TEST_F(PlayTest, HeldPlaceItemDropsOneAtOnceAndOneEvery200Milliseconds) {
    hold("t:coin", 9);
    aim(6, 10, 6, /*face*/ 1);
    fake_.down[INPUT_ACTION_PLACE_ITEM] = true;
    std::vector<uint64_t> times;
    const uint64_t start = fake_.now + 10;
    for (int i = 0; i <= 100; ++i) {
        const size_t before = fake_.places.size();
        frame(true, 10);
        if (fake_.places.size() > before) {
            times.push_back(fake_.now - start);
        }
    }
    EXPECT_EQ(times, (std::vector<uint64_t>{0, 200, 400, 600, 800, 1000}));
    const packet_item_place_t &p = fake_.places[0];
    EXPECT_EQ(p.x, 6);
    EXPECT_EQ(p.y, 10); // the clicked cell; the server steps across the face
    EXPECT_EQ(p.face, 1);
    EXPECT_EQ(p.count, 1u);
    EXPECT_EQ(fake_.count(R_EVENT_ITEM_PLACE), times.size());
    EXPECT_EQ(fake_.events[0].y(), 11); // the event names the cell the item goes to
    EXPECT_EQ(fake_.events[0].count(), 1u);
    // Released, the timer is gone; with "mod1" the whole stack goes and the event says how many.
    fake_.down[INPUT_ACTION_PLACE_ITEM] = false;
    frame(true, 10);
    fake_.down[INPUT_ACTION_MOD1] = true;
    fake_.down[INPUT_ACTION_PLACE_ITEM] = true;
    frame(true, 10);
    EXPECT_EQ(fake_.places.back().count, 0u);
    EXPECT_EQ(fake_.events.back().count(), 9u);
    // A press in a menu drops nothing, and no repeat follows it.
    fake_.down[INPUT_ACTION_PLACE_ITEM] = false;
    frame(true, 10);
    const size_t before = fake_.places.size();
    fake_.down[INPUT_ACTION_PLACE_ITEM] = true;
    frame(false, 10);
    for (int i = 0; i < 50; ++i) {
        frame(true, 10);
    }
    EXPECT_EQ(fake_.places.size(), before);
}

// ---- use, break and pickup ------------------------------------------------------------------------------------------

TEST_F(PlayTest, ATimedBreakFiresAfterItsDurationAt60FramesAndATargetChangeRestarts) {
    cell(2, 10, 2, _word(sand_));
    cell(3, 10, 2, _word(sand_));
    aim(2, 10, 2);
    fake_.down[INPUT_ACTION_PRIMARY] = true;
    frames60(60); // 1.0 s on the first cell
    aim(3, 10, 2);
    frames60(89); // 1.483 s on the second
    EXPECT_TRUE(fake_.uses.empty());
    EXPECT_EQ(cell_word_block(at(3, 10, 2)), sand_);
    frames60(1); // 1.5 s
    ASSERT_EQ(fake_.uses.size(), 1u);
    const packet_item_use_t &u = fake_.uses[0];
    EXPECT_EQ(u.x, 3);
    EXPECT_EQ(u.face, 1);
    EXPECT_EQ(u.action, actions_def_index(actions_def_get("t:actions/using/dig")));
    EXPECT_NE(u.flag, 0); // the slot the harvest takes
    // The slot is taken out at once and the break is announced with the block taken.
    uint16_t blocks[16];
    uint8_t phases[16];
    block_edit_cell_slots(fake_.store, 3, 10, 2, blocks, phases);
    EXPECT_EQ(blocks[15], 0);
    ASSERT_EQ(fake_.count(R_EVENT_BLOCK_BREAK), 1u);
    EXPECT_EQ(fake_.events.back().index(), sand_);
    EXPECT_EQ(fake_.events.back().x(), 3);
}

TEST_F(PlayTest, ACooldownHoldsTheActionForItsSecondsWhileHeldOrPressedAgain) {
    aim(7, 10, 7);
    const uint64_t t0 = fake_.now + 10;
    fake_.down[INPUT_ACTION_USE] = true;
    // Held for 3 s: fired at the press and again once its 2 s have passed.
    std::vector<uint64_t> fired;
    for (int i = 0; i < 300; ++i) {
        const size_t before = fake_.uses.size();
        frame(true, 10);
        if (fake_.uses.size() > before) {
            fired.push_back(fake_.now - t0);
        }
    }
    EXPECT_EQ(fired, (std::vector<uint64_t>{0, 2000}));
    // A fresh press inside the cooldown does nothing; the view shows how much of it is left.
    fake_.down[INPUT_ACTION_USE] = false;
    frame(true, 10);
    fake_.down[INPUT_ACTION_USE] = true;
    frame(true, 10);
    EXPECT_EQ(fake_.uses.size(), 2u);
    r_use_source_t use{};
    ASSERT_TRUE(r_use_source_fill(&use));
    renderer_use_view_t view{};
    _use_view_build(&use, false, fake_.now, &view);
    ASSERT_NE(view.selected, RENDERER_USE_NONE);
    EXPECT_GT(view.entries[view.selected].cooldown, 0.4f);
    EXPECT_LT(view.entries[view.selected].cooldown, 0.6f);
    // Not consuming: nothing is predicted, the use is announced with the cell's block.
    EXPECT_EQ(cell_word_block(at(7, 10, 7)), stone_);
    EXPECT_EQ(fake_.count(R_EVENT_ITEM_USE), 2u);
    EXPECT_EQ(fake_.events.back().index(), stone_);
}

TEST_F(PlayTest, TheWheelMovesTheSelectionAndEachHandRemembersItsChoice) {
    cell(8, 10, 8, _word(wood_));
    aim(8, 10, 8);
    frame();
    ASSERT_EQ(g_renderer.play.count, 2u);
    const uint8_t first = g_renderer.play.selected;
    ASSERT_NE(first, R_USE_NONE);
    fake_.pulses[INPUT_ACTION_SELECT_NEXT] = 1;
    frame();
    const uint8_t second = g_renderer.play.selected;
    EXPECT_NE(second, first);
    const char *second_id = g_renderer.play.entries[second].id;
    // The other hand has its own choice; back on the first hand, its choice is still there.
    g_renderer.hand = 1;
    frame();
    EXPECT_EQ(g_renderer.play.selected, first);
    g_renderer.hand = 0;
    frame();
    EXPECT_EQ(g_renderer.play.entries[g_renderer.play.selected].id, second_id);
    // A step back and a step forward in one frame cancel; two steps on two entries come round again.
    fake_.pulses[INPUT_ACTION_SELECT_NEXT] = 1;
    fake_.pulses[INPUT_ACTION_SELECT_PREVIOUS] = 1;
    frame();
    EXPECT_EQ(g_renderer.play.entries[g_renderer.play.selected].id, second_id);
    fake_.pulses[INPUT_ACTION_SELECT_PREVIOUS] = 2;
    frame();
    EXPECT_EQ(g_renderer.play.entries[g_renderer.play.selected].id, second_id);
}

TEST_F(PlayTest, PickupTakesOneOrWithMod1TheWholeStack) {
    aim_item(77, "t:coin", 5, 1, 11, 2);
    struct Case {
        bool mod1;
        uint32_t sent;
        uint32_t reported;
    };
    for (const Case c : {Case{false, 1, 1}, Case{true, 0, 5}}) {
        fake_.down[INPUT_ACTION_MOD1] = c.mod1;
        fake_.down[INPUT_ACTION_PRIMARY] = false;
        frame();
        ASSERT_NE(entry("base:actions.pickup"), nullptr);
        fake_.down[INPUT_ACTION_PRIMARY] = true;
        frame();
        frame(); // held: a pickup fires on the press only
        ASSERT_EQ(fake_.pickups.size(), c.mod1 ? 2u : 1u);
        EXPECT_EQ(fake_.pickups.back().id, 77u);
        EXPECT_EQ(fake_.pickups.back().count, c.sent);
        const Fake::Event &e = fake_.events.back();
        EXPECT_EQ(e.which, R_EVENT_ITEM_PICKUP);
        EXPECT_EQ(e.payload.size(), 20u);
        EXPECT_EQ(e.y(), 11);
        EXPECT_EQ(e.index(), items_id_get("t:coin"));
        EXPECT_EQ(e.count(), c.reported);
    }
}

TEST_F(PlayTest, TheEmptyMediumOffersOnlyTheGodBreakAndOnlyInGodMode) {
    aim(9, 12, 9); // air
    frame();
    EXPECT_EQ(g_renderer.play.count, 0u);
    g_renderer.godmode = 1;
    frame();
    ASSERT_EQ(g_renderer.play.count, 1u);
    EXPECT_EQ(g_renderer.play.entries[0].kind, R_USE_GOD_BREAK);
    // God mode breaks a stone cell outright on a press, and the server hears of it as action 0xFFFF.
    aim(9, 10, 9);
    fake_.down[INPUT_ACTION_PRIMARY] = true;
    frame();
    ASSERT_EQ(fake_.uses.size(), 1u);
    EXPECT_EQ(fake_.uses[0].action, 0xFFFF);
    uint16_t blocks[16];
    uint8_t phases[16];
    block_edit_cell_slots(fake_.store, 9, 10, 9, blocks, phases);
    EXPECT_EQ(blocks[15], 0);
    EXPECT_EQ(fake_.count(R_EVENT_BLOCK_BREAK), 1u);
}

// At 0.7 frames a second a quick tap falls between two frames: pressed and let go before the next frame looks.
// Through the real input actions (window events in, presses counted), each tap acts once: the right hand's key, a
// right click that places, E on a chest, a left click that breaks in god mode, Q that places an item; none acts
// again on the frames after, and a hand key tapped on another screen only is consumed.
TEST_F(PlayTest, EveryTapBetweenTwoSlowFramesActsOnce) {
    log_capture_begin();
    ASSERT_TRUE(input_init());
    log_capture_end();
    r_play_env_t env = k_env;
    env.action_active = input_action_active;
    env.presses = input_action_presses;
    r_play_env_set(&env);
    r_play_presses_forget();
    auto tap = [](const char *token) {
        uint32_t kind = 0, code = 0;
        ASSERT_TRUE(input_binding_parse(token, &kind, &code)) << token;
        window_event_t e{};
        if (kind == INPUT_BINDING_MOUSE) {
            e.button = static_cast<uint8_t>(code);
            e.kind = WINDOW_EVENT_MOUSE_BUTTON_DOWN;
            input_event_process(&e);
            e.kind = WINDOW_EVENT_MOUSE_BUTTON_UP;
        } else {
            e.scancode = code;
            e.kind = WINDOW_EVENT_KEY_DOWN;
            input_event_process(&e);
            e.kind = WINDOW_EVENT_KEY_UP;
        }
        input_event_process(&e);
    };
    constexpr uint64_t slow = 1400;
    auto slow_frame = [&](bool main_screen = true) {
        frame(true, slow);
        r_play_hand_keys(main_screen);
    };

    // The hands: 2 the right one, 1 the left one; tapped off the world's screen, 2 is consumed and acts later never.
    g_renderer.hand = 0;
    tap("2");
    slow_frame();
    EXPECT_EQ(g_renderer.hand, 1);
    tap("1");
    slow_frame();
    EXPECT_EQ(g_renderer.hand, 0);
    tap("2");
    slow_frame(false);
    slow_frame();
    EXPECT_EQ(g_renderer.hand, 0);

    cell(1, 11, 1, _word(chest_));
    hold("t:stone", 10);
    struct Case {
        const char *what;
        const char *token;
        std::function<void()> aim_at;
        std::function<size_t()> acted;
    };
    const Case cases[] = {
        {"a right click places", "Mouse Right", [&] { aim(4, 10, 4); }, [&] { return fake_.layer_actions.size(); }},
        {"E opens the chest", "E", [&] { aim(1, 11, 1); }, [&] { return fake_.opens.size(); }},
        {"a left click breaks in god mode", "Mouse Left",
         [&] {
             g_renderer.godmode = 1;
             aim(9, 10, 9);
         },
         [&] { return fake_.uses.size(); }},
        {"Q places an item", "Q",
         [&] {
             g_renderer.godmode = 0;
             aim(6, 10, 6);
         },
         [&] { return fake_.places.size(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.aim_at();
        slow_frame(); // the target is known
        const size_t before = c.acted();
        tap(c.token);
        slow_frame();
        EXPECT_EQ(c.acted(), before + 1);
        slow_frame();
        slow_frame();
        EXPECT_EQ(c.acted(), before + 1);
    }
    r_play_env_set(&k_env);
    input_shutdown();
}

TEST_F(PlayTest, ABlockEntityViewOpensItsNamedWindowOrTheFallback) {
    cell(1, 11, 1, _word(chest_));
    struct Case {
        const char *view;
        const char *window;
    };
    const Case cases[] = {
        {R"({"type": "t:chest"})", "t:ui/chest"},
        {R"({"type": "t:barrel"})", "base:ui/entity_fallback"},
        {R"({"slots": 3})", "base:ui/entity_fallback"},
        {R"({"type": "t:"})", "base:ui/entity_fallback"},
        {R"({"type": "chest"})", "base:ui/entity_fallback"},
        {R"(not json)", "base:ui/entity_fallback"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.view);
        fake_.windows.clear();
        fake_.opens.clear();
        fake_.view_text.clear();
        aim(1, 11, 1);
        fake_.down[INPUT_ACTION_USE] = false;
        frame();
        ASSERT_NE(entry("base:actions.open"), nullptr);
        fake_.down[INPUT_ACTION_USE] = true;
        frame();
        ASSERT_EQ(fake_.opens.size(), 1u);
        EXPECT_EQ(fake_.opens[0].y, 11);
        frame(); // the view has not come yet
        EXPECT_TRUE(fake_.windows.empty());
        fake_.view_text = c.view;
        fake_.view_generation += 1;
        frame();
        EXPECT_EQ(fake_.windows, std::vector<std::string>{c.window});
        frame(); // the request has ended: no second window
        EXPECT_EQ(fake_.windows.size(), 1u);
    }
    EXPECT_TRUE(fake_.uses.empty()); // the open press fires nothing else
}

TEST_F(PlayTest, AnOpenRequestEndsWithoutAWindowWhenTheViewClosesOrNeverComes) {
    cell(1, 11, 1, _word(chest_));
    // A multiblock member opens at its master cell.
    fake_.multiblock = true;
    fake_.member.master_x = 1;
    fake_.member.master_y = 11;
    fake_.member.master_z = 0;
    aim(1, 11, 1);
    fake_.down[INPUT_ACTION_USE] = true;
    frame();
    ASSERT_EQ(fake_.opens.size(), 1u);
    EXPECT_EQ(fake_.opens[0].z, 0);
    // The closed mark: no window.
    fake_.view_empty = true;
    fake_.view_generation += 1;
    frame();
    EXPECT_EQ(g_renderer.play.window_request_ms, 0u);
    // No view at all: still waiting at 1500 ms, gone after.
    fake_.view_empty = false;
    fake_.down[INPUT_ACTION_USE] = false;
    frame();
    fake_.down[INPUT_ACTION_USE] = true;
    frame(true, 10);
    const uint64_t asked = g_renderer.play.window_request_ms;
    ASSERT_NE(asked, 0u);
    fake_.now = asked + 1500 - 10;
    frame(true, 10);
    EXPECT_EQ(g_renderer.play.window_request_ms, asked);
    frame(true, 1);
    EXPECT_EQ(g_renderer.play.window_request_ms, 0u);
    EXPECT_TRUE(fake_.windows.empty());
}

class PlayNoFallbackTest : public PlayTest {
protected:
    bool with_fallback_window() const override { return false; }
};

TEST_F(PlayNoFallbackTest, AMissingFallbackWindowWarnsOnceAndOpensNothing) {
    cell(1, 11, 1, _word(chest_));
    aim(1, 11, 1);
    log_capture_begin();
    for (int round = 0; round < 2; ++round) {
        fake_.down[INPUT_ACTION_USE] = false;
        frame();
        fake_.down[INPUT_ACTION_USE] = true;
        frame();
        fake_.view_text = R"({"type": "t:barrel"})";
        fake_.view_generation += 1;
        frame();
    }
    const std::string log = log_capture_end();
    EXPECT_TRUE(fake_.windows.empty());
    size_t warnings = 0;
    for (size_t at = log.find("entity_fallback"); at != std::string::npos; at = log.find("entity_fallback", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << log;
}

// ---- items in the world
// ------------------------------------------------------------------------------------------------

TEST(ItemsInTheWorld, TheStackLevelGrowsWithTheCountUpToTheStackSize) {
    struct Case {
        uint32_t count;
        int32_t stack;
        uint32_t level;
    };
    const Case cases[] = {{1, 64, 0}, {64, 64, 15}, {32, 64, 7}, {500, 64, 15}, {0, 64, 0},
                          {5, 1, 0},  {2, 2, 15},   {2, 3, 8},   {3, 5, 8}};
    for (const Case &c : cases) {
        EXPECT_EQ(_item_stack_level(c.count, c.stack), c.level) << c.count << " of " << c.stack;
    }
}

TEST(ItemsInTheWorld, AnItemRestsOnTheFaceItsUpVectorLeavesAndKeepsItsRecordedPlace) {
    const float unit_min[3] = {0, 0, 0}, unit_max[3] = {1, 1, 1};
    float offset[3], lo[3], hi[3];
    // Upright: a single item is 0.4 blocks standing on the floor, a full stack 0.8.
    _item_frame_from_box(unit_min, unit_max, 0, 0, offset, lo, hi);
    EXPECT_NEAR(lo[1], 0.0f, 1e-5f);
    EXPECT_NEAR(hi[1], 0.4f, 1e-5f);
    EXPECT_NEAR(lo[0], 0.3f, 1e-5f);
    _item_frame_from_box(unit_min, unit_max, 0, 15, offset, lo, hi);
    EXPECT_NEAR(hi[1] - lo[1], 0.8f, 1e-5f);
    // An orientation out of range counts as 0.
    float o30[3], lo30[3], hi30[3];
    const float flat_min[3] = {0.2f, 0, 0.1f}, flat_max[3] = {0.8f, 0.25f, 0.6f};
    _item_frame_from_box(flat_min, flat_max, 30, 3, o30, lo30, hi30);
    _item_frame_from_box(flat_min, flat_max, 0, 3, offset, lo, hi);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(o30[i], offset[i]);
        EXPECT_FLOAT_EQ(lo30[i], lo[i]);
    }
    // Up along +x: against the cell's lower x face, at its recorded y and z, kept inside the cell.
    const uint8_t east = orient_from_face(5, 0.0f);
    int8_t up[3];
    const int8_t y[3] = {0, 1, 0};
    orient_apply_dir_i(east, y, up);
    ASSERT_EQ(up[0], 1);
    _item_frame_from_box(unit_min, unit_max, east, 0, offset, lo, hi);
    EXPECT_NEAR(lo[0], 0.0f, 1e-5f);
    const float recorded[3] = {0.9f, 0.05f, 0.6f};
    float shift[3];
    _item_rest_position(lo, hi, east, recorded, shift);
    EXPECT_FLOAT_EQ(shift[0], 0.0f);           // the up axis stays on its face
    EXPECT_NEAR(shift[1], 0.2f - 0.5f, 1e-5f); // 0.05 clamped to half the box
    EXPECT_NEAR(shift[2], 0.6f - 0.5f, 1e-5f); // where it was dropped
    EXPECT_GE(lo[1] + shift[1], -1e-5f);       // inside the cell
}

TEST(ItemsInTheWorld, OnlyItemsOfTheDimensionWithin256BlocksAreDrawn) {
    packet_item_spawn_t items[4] = {};
    items[0].x = 255; // centre 255.5 from the camera at 0.5: inside
    items[1].x = 256; // 256.0: inside
    items[2].x = 257; // 257.0: outside
    items[3].x = 3;
    items[3].dimension = 1;
    const float camera[3] = {0.5f, 0.5f, 0.5f};
    uint32_t out[4];
    const uint32_t n = _items_candidates(items, 4, 0, camera, nullptr, out, 4);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 1u);
}

} // namespace
