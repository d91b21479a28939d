// What the ambience makes of the player's hands in the world, on SDL's dummy audio driver: a block placed by the
// interaction code sounds with the block's own "place" sound, a block broken with the break sound, and walking on
// what the renderer's ground probe finds underfoot plays that block's footsteps. The voices the engine starts are
// looked at directly.
#include "audio_fixture.h"

#include "client/ambience_internal.h"
#include "client/input.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "engine/events.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "support/chunk_uniform.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/dimension.h"
#include "world/physics_params.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

struct Hands {
    chunk_store_t *store = nullptr;
    bool down[INPUT_ACTION_MAX] = {};
    uint32_t presses[INPUT_ACTION_MAX] = {}; // one more each time an action goes down
    lookat_block_event_t target{};
    packet_inventory_slot_t held{};
    uint64_t now = 1000;
};
Hands *g_hands = nullptr;

client_network_t *const k_network = reinterpret_cast<client_network_t *>(static_cast<uintptr_t>(0x1000));

class PlaySoundsTest : public AudioFixture {
protected:
    void SetUp() override {
        AudioFixture::SetUp();
        for (const char *name : {"place", "use", "pickup", "walk", "step_stone", "stone_place"}) {
            sound_asset(std::string("base/sounds/") + name + ".ogg");
        }
        asset_write("base/blocks/air.json", "{}");
        asset_write("base/blocks/stone.json",
                    R"({"sounds": {"walk": "base:sounds/step_stone", "place": "base:sounds/stone_place"}})");
        audio_start(true);
        mixer_hold();
        air_ = blocks_id_get("base:air");
        stone_ = blocks_id_get("base:stone");
        ASSERT_NE(stone_, 0);

        hands_.store = chunk_store_create();
        chunk_t *chunk = chunk_create(chunk_pos_t{0, 0, 0});
        EXPECT_TRUE(test_chunk_uniform(chunk, cell_word_make(air_, 0, 0, 0, 0, CELL_PHASE_GAS)));
        ASSERT_NE(chunk_store_put(hands_.store, chunk), nullptr);
        ASSERT_TRUE(chunk_store_block_set(hands_.store, 8, 9, 8, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID)));
        snprintf(hands_.held.slot, sizeof(hands_.held.slot), "slot.lefthand");
        snprintf(hands_.held.item, sizeof(hands_.held.item), "base:stone");
        hands_.held.count = 10;
        g_hands = &hands_;

        // The renderer's "client:" events, as renderer_init registers them.
        const char *names[5] = {"client:block_place", "client:block_break", "client:item_use", "client:item_pickup",
                                "client:item_place"};
        for (uint32_t i = 0; i < 5; ++i) {
            g_renderer.game_events[i] = events_type_register(names[i]);
        }
        g_renderer.play = r_play_t{};
        g_renderer.hand = 0;
        g_renderer.godmode = 1;
        g_renderer.dim.empty_block = air_;
        physics_params_from_dimension(nullptr, &g_renderer.dim.physics);
        g_renderer.dim.physics.medium_block = air_;
        dimension_empty_set(0, air_);
        g_renderer.camera = r_camera_t{{8.5f, 11.62f, 8.5f}, 0.0f, -1.5707f};

        // The running client's event dispatch; the rest from the hands above.
        r_play_env_t env = *r_play_env();
        env.store_get = [](client_network_t *) { return g_hands->store; };
        env.inventory_get = [](client_network_t *, packet_inventory_slot_t *out, uint32_t) {
            out[0] = g_hands->held;
            return 1u;
        };
        env.block_action_send = [](client_network_t *, const packet_block_action_t *) { return true; };
        env.layer_action_send = [](client_network_t *, const packet_layer_action_t *) { return true; };
        env.item_use_send = [](client_network_t *, const packet_item_use_t *) { return true; };
        env.multiblock_get = [](client_network_t *, int32_t, int32_t, int32_t, client_network_multiblock_t *) {
            return false;
        };
        env.target_block = [](lookat_block_event_t *out) {
            *out = g_hands->target;
            return true;
        };
        env.target_item = [](lookat_item_event_t *) { return false; };
        env.action_active = [](uint32_t a) { return a < INPUT_ACTION_MAX && g_hands->down[a]; };
        env.presses = [](uint32_t a) { return a < INPUT_ACTION_MAX ? g_hands->presses[a] : 0u; };
        env.pulses_take = [](uint32_t) { return 0u; };
        env.now_ms = [] { return g_hands->now; };
        env.remesh_cell = nullptr;
        r_play_env_set(&env);

        fake_view_t &v = fake_view();
        v.in_world = true;
        v.have_env = true;
        v.env.sky_openness = 1.0f;
        v.env.sun_height = 1.0f;
        v.env.band_weight = 1.0f;
        v.have_sources = true;
        ambience_sounds_parse(nullptr, &no_sounds_);
        v.all_seasons = &no_sounds_;
    }
    void TearDown() override {
        r_play_session_end();
        r_play_env_set(nullptr);
        g_renderer.play = r_play_t{};
        dimension_empty_set(0, 0);
        AudioFixture::TearDown();
        g_hands = nullptr;
        chunk_store_destroy(hands_.store);
    }

    void press(uint32_t action) {
        hands_.down[action] = true;
        hands_.presses[action]++;
        hands_.now += 16;
        r_play_interaction(k_network, true, 0.016f);
        hands_.down[action] = false;
        r_play_interaction(k_network, true, 0.016f);
        events_flush();
    }
    static size_t started(const char *key) {
        size_t n = 0;
        for (const audio_voice_t &v : voices_of(key)) {
            n += v.state == AUDIO_VOICE_PENDING ? 1 : 0;
        }
        return n;
    }

    Hands hands_;
    ambience_sounds_t no_sounds_{};
    uint16_t air_ = 0, stone_ = 0;
};

} // namespace

TEST_F(PlaySoundsTest, PlacingBreakingAndWalkingSoundLikeTheBlock) {
    // Stone placed on the stone floor: the stone's own place sound, not the default.
    hands_.target = lookat_block_event_t{8, 9, 8, 0, stone_, 0, 1, 2.0f};
    press(INPUT_ACTION_SECONDARY);
    EXPECT_EQ(started("base:sounds/stone_place"), 1u);
    EXPECT_EQ(started("base:sounds/place"), 0u);
    ASSERT_EQ(cell_word_block(chunk_store_block_get(hands_.store, 8, 10, 8)), stone_);

    // Broken again (god mode takes the layer at once): the break sound.
    audio_stop_all();
    update();
    hands_.target = lookat_block_event_t{8, 10, 8, 0, stone_, 0, 1, 1.5f};
    press(INPUT_ACTION_PRIMARY);
    EXPECT_EQ(started("base:sounds/use"), 1u);

    // Walking over the floor: the renderer's probe finds stone underfoot and the steps are stone steps.
    uint16_t ground = 0, liquid = 0;
    uint8_t phase = 0;
    _audio_ground_resolve_in(hands_.store, 8.5, 10.0, 8.5, &ground, &phase, &liquid);
    ASSERT_EQ(ground, stone_);
    fake_view_t &v = fake_view();
    v.env.ground_block = ground;
    v.have_player = true;
    v.on_ground = 1;
    size_t steps = 0;
    for (int i = 0; i <= 10; ++i) {
        v.player_pos[0] = 8.5 + 0.2 * i;
        v.player_pos[1] = 10.0;
        v.player_pos[2] = 8.5;
        advance(16);
        update();
        steps += started("base:sounds/step_stone");
    }
    EXPECT_EQ(steps, 1u);
    EXPECT_EQ(started("base:sounds/walk"), 0u);
}
