// A soak of the world tick: eight players edit at random for ten minutes of world ticks (12,000 ticks at 20 Hz,
// run as fast as they go) on a flat floor, each in a box of their own: they lay bricks as layers and as shaped
// pieces (paying for them), dig them out with a pick (single slots and three slots at once), drop bricks from
// their hands and stack them onto dropped stacks, pick stacks up (also with full hands, and many players after
// the same stack), craft two bricks lying in a cell into a pair and split pairs again. Placements and pickups
// run on the chunk pool while the ticks go on, as they do in the server.
//
// Afterwards every brick must still be somewhere: in the hands, lying on the ground or laid in the world (a pair
// counts as two), exactly as many as the players were given at the start. Goals: bricks found over bricks made,
// at least 1 (nothing lost) and at most 1 (nothing duplicated). Figure: simulated ticks per second.
//
// The server's networking and player records are stood in for (bench/server_players_stand_in.h).
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_world.h"
#include "bench/server_players_stand_in.h"

#include "console/console.h"
#include "content/actions.h"
#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/packet.h"
#include "server/simulation.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/worlds.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr uint32_t kPlayers = 8;
constexpr uint64_t kTicks = 12000;
constexpr uint32_t kBricksEach = 64;
constexpr int32_t kBox = 4; // a player's box reaches this far from its centre on x and z
constexpr int32_t kHeight = 3;

bool write_pack(const std::string &folder) {
    const std::filesystem::path root(folder);
    const std::pair<const char *, const char *> files[] = {
        {"s/blocks/air.json", R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})"},
        {"s/blocks/floor.json", R"({"properties": {"density": 3000, "support_reach": -1}})"},
        {"s/blocks/brick.json", R"({"allow_shaped": true, "properties": {"density": 2000, "support_reach": -1}})"},
        {"s/shapes/three.json", R"({"volume": 0.1875})"},
        {"s/items/pick.json", R"({"components": {"stack_size": 1, "tool": ["s:pick"]}})"},
        {"s/items/pair.json", R"({"components": {"stack_size": 32}})"},
        {"s/actions/using/dig.json", R"({"targets": [{"block": "s:brick"}], "results": [{"item": "_target"}],
            "conditions": {"tool": {"has_component": "s:pick"}}})"},
        {"s/actions/craft/pair.json", R"({"targets": [{"item": "s:brick", "count": 2}],
            "results": [{"item": "s:pair"}]})"},
        {"s/actions/using/split.json", R"({"targets": [{"item": "s:pair"}],
            "results": [{"item": "s:brick", "count": 2}]})"},
        {"s/worldgen/flat.json", R"({"surface": {"level": -1, "sea_level": -100, "continental_amplitude": 0},
            "noise_pipeline": {"continentalness": {"frequency": 0.01}},
            "strata": {"solids": [{"condition": "depth > 0", "block": "s:floor"}],
                       "gases": [{"condition": "1", "block": "s:air"}]}})"},
        {"base/world/world.json", R"({"seed": 11, "dimensions": ["base:world/dimensions/soak"]})"},
        {"base/world/dimensions/soak.json", R"({"worldgen": "s:worldgen/flat", "empty_block": "s:air"})"},
    };
    for (const auto &file : files) {
        if (!bench_write_text(root / file.first, file.second)) {
            return false;
        }
    }
    return true;
}

world_dim_t *dim0() {
    return _dim_get(0);
}

struct player_t {
    stand_in::uuid_t uuid;
    int32_t cx;
    int32_t cz;
};

uint64_t g_rng = 0x50A4;
uint32_t rnd(uint32_t n) {
    g_rng = g_rng * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>((g_rng >> 33) % (n ? n : 1));
}

uint16_t g_brick = 0;
uint16_t g_brick_item = 0;
uint16_t g_pair_item = 0;
uint8_t g_three = 0;
uint16_t g_dig = 0;
uint16_t g_craft = 0;
uint16_t g_split = 0;

// A stack lying near the player, or none (id 0).
dropped_item_t stack_near(const player_t &p) {
    dropped_item_t near[64];
    uint64_t n = world_service_items_near(0, p.cx, 0, p.cz, kBox + 4, near, 64);
    if (n == 0) {
        return dropped_item_t{};
    }
    return near[rnd(static_cast<uint32_t>(n < 64 ? n : 64))];
}

void act(const player_t &p) {
    int32_t x = p.cx + static_cast<int32_t>(rnd(2 * kBox + 1)) - kBox;
    int32_t z = p.cz + static_cast<int32_t>(rnd(2 * kBox + 1)) - kBox;
    int32_t y = static_cast<int32_t>(rnd(kHeight));
    switch (rnd(9)) {
    case 0: {
        packet_layer_action_t layer = {};
        layer.x = x;
        layer.y = y;
        layer.z = z;
        layer.slot = static_cast<uint8_t>(1 + rnd(16));
        layer.block = g_brick;
        world_service_layer_action(p.uuid.data(), 0, &layer, 0);
        break;
    }
    case 1: {
        packet_block_action_t block = {};
        block.x = x;
        block.y = y;
        block.z = z;
        block.block = g_brick;
        block.shape = g_three;
        world_service_block_action(p.uuid.data(), 0, &block, 0);
        break;
    }
    case 2:
    case 3: {
        packet_item_use_t use = {};
        use.x = x;
        use.y = y;
        use.z = z;
        use.face = 0xFF;
        use.hand = 1; // the pick
        use.shape = rnd(3) == 0 ? g_three : 0;
        use.flag = static_cast<uint8_t>(rnd(17));
        use.action = g_dig;
        world_service_item_use(p.uuid.data(), 0, &use, 0, p.cx + 0.5, 0.0, p.cz + 0.5);
        break;
    }
    case 4:
    case 5: {
        packet_item_place_t place = {};
        place.x = x;
        place.y = y - 1;
        place.z = z;
        place.face = 1;
        place.hand = 0;
        place.offset_x = 0.1f * static_cast<float>(rnd(11));
        place.offset_z = 0.1f * static_cast<float>(rnd(11));
        place.orientation = static_cast<uint8_t>(rnd(30));
        place.count = rnd(6);
        place.stack_id = rnd(3) == 0 ? stack_near(p).id : 0;
        world_service_item_place(p.uuid.data(), 0, &place, 0);
        break;
    }
    case 6:
    case 7: {
        dropped_item_t target = stack_near(p);
        if (target.id) {
            world_service_item_pickup(p.uuid.data(), 0, target.id, 0, rnd(3) == 0 ? 1 + rnd(8) : 0);
        }
        break;
    }
    default: {
        dropped_item_t target = stack_near(p);
        if (target.id) {
            packet_item_use_t use = {};
            use.x = target.x;
            use.y = target.y;
            use.z = target.z;
            use.face = 0xFF;
            use.hand = 0;
            use.action = target.item == g_pair_item ? g_split : g_craft;
            world_service_item_use(p.uuid.data(), 0, &use, 0, p.cx + 0.5, 0.0, p.cz + 0.5);
        }
        break;
    }
    }
}

// Bricks laid in the players' boxes, in sixteenths of a cell (one brick each).
uint64_t bricks_laid(const std::vector<player_t> &players) {
    uint64_t total = 0;
    thread_mutex_lock(&g_edit_mutex);
    for (const player_t &p : players) {
        for (int32_t x = p.cx - kBox; x <= p.cx + kBox; ++x) {
            for (int32_t z = p.cz - kBox; z <= p.cz + kBox; ++z) {
                for (int32_t y = 0; y < kHeight + 1; ++y) {
                    cell_word_t word = chunk_store_block_get(dim0()->store, x, y, z);
                    if (cell_word_block(word) == g_brick && cell_word_shape(word) != 0) {
                        total += shapes_units(cell_word_shape(word));
                        continue;
                    }
                    uint16_t blocks[16];
                    uint8_t phases[16];
                    block_edit_cell_slots(dim0()->store, x, y, z, blocks, phases);
                    for (uint16_t b : blocks) {
                        total += b == g_brick ? 1 : 0;
                    }
                }
            }
        }
    }
    thread_mutex_unlock(&g_edit_mutex);
    return total;
}

uint64_t bricks_lying() {
    std::vector<dropped_item_t> all(world_service_items_get(0, nullptr, 0));
    all.resize(world_service_items_get(0, all.data(), all.size()));
    uint64_t total = 0;
    for (const dropped_item_t &stack : all) {
        total += stack.item == g_brick_item ? stack.count : (stack.item == g_pair_item ? 2ull * stack.count : 0);
    }
    return total;
}

uint64_t bricks_held() {
    std::map<std::string, uint64_t> totals = stand_in::totals();
    return totals["s:brick"] + 2 * totals["s:pair"];
}

} // namespace

int main(int, char **) {
    BenchContent content;
    char folder[] = "/tmp/holmgar-bench-soak-XXXXXX";
    if (!bench_world_start(content, write_pack, folder)) {
        return 1;
    }
    world_service_assets_source_install();
    world_entry_t *world = bench_world_create(folder, "soak");
    g_brick = blocks_id_get("s:brick");
    g_brick_item = items_id_get("s:brick");
    g_pair_item = items_id_get("s:pair");
    g_three = shapes_id_get("s:shapes/three");
    g_dig = static_cast<uint16_t>(actions_def_index(actions_def_get("s:actions/using/dig")));
    g_craft = static_cast<uint16_t>(actions_def_index(actions_def_get("s:actions/craft/pair")));
    g_split = static_cast<uint16_t>(actions_def_index(actions_def_get("s:actions/using/split")));
    // The world service runs its entity scripts in a console session.
    bool console = console_init() != nullptr;
    if (!console || !world || !worlds_open(world) || !world_service_init(world, stand_in::network()) || !dim0() ||
        !g_brick || !g_brick_item || !g_pair_item || !g_three) {
        fprintf(stderr, "the soak world did not open\n");
        bench_world_close();
        content.stop();
        return 1;
    }
    for (int32_t cx = -1; cx <= 1; ++cx) {
        for (int32_t cz = -1; cz <= 1; ++cz) {
            for (int32_t cy = -1; cy <= 0; ++cy) {
                _dim_chunk_load(dim0(), chunk_pos_t{cx, cy, cz});
            }
        }
    }
    std::vector<player_t> players;
    for (uint32_t i = 0; i < kPlayers; ++i) {
        player_t p{stand_in::player_uuid(static_cast<uint8_t>(i + 1)), 8 + 16 * static_cast<int32_t>(i % 4),
                   8 + 16 * static_cast<int32_t>(i / 4)};
        stand_in::player_set(p.uuid, p.cx + 0.5, 0.0, p.cz + 0.5, 0);
        stand_in::slot_put(p.uuid, "slot.lefthand", "s:brick", kBricksEach);
        stand_in::slot_put(p.uuid, "slot.righthand", "s:pick", 1);
        players.push_back(p);
    }
    const uint64_t made = static_cast<uint64_t>(kPlayers) * kBricksEach;

    uint64_t start = time_monotonic_us_get();
    for (uint64_t t = 1; t <= kTicks; ++t) {
        for (const player_t &p : players) {
            if (rnd(2) == 0) {
                act(p);
            }
        }
        simulation_tick_set(t);
        world_service_tick(0.05f, true);
    }
    double seconds = static_cast<double>(time_monotonic_us_get() - start) / 1e6;
    // Let what is under way finish: the pool's placements and pickups, then the edits they queued.
    for (uint64_t t = kTicks + 1; t <= kTicks + 4; ++t) {
        thread_pool_wait(g_service.chunk_pool);
        simulation_tick_set(t);
        world_service_tick(0.05f, true);
    }
    thread_pool_wait(g_service.chunk_pool);

    uint64_t held = bricks_held();
    uint64_t lying = bricks_lying();
    uint64_t laid = bricks_laid(players);
    uint64_t found = held + lying + laid;
    printf("soak: %llu ticks in %.1f s; bricks made %llu, found %llu (held %llu, lying %llu, laid %llu)\n",
           static_cast<unsigned long long>(kTicks), seconds, static_cast<unsigned long long>(made),
           static_cast<unsigned long long>(found), static_cast<unsigned long long>(held),
           static_cast<unsigned long long>(lying), static_cast<unsigned long long>(laid));
    bench_figure("soak_ticks_per_second", static_cast<double>(kTicks) / seconds, BENCH_WHY_ABSOLUTE);
    double ratio = static_cast<double>(found) / static_cast<double>(made);
    bench_goal_every_run("soak_bricks_found_over_made_none_lost", ratio, ">=", 1.0);
    bench_goal_every_run("soak_bricks_found_over_made_none_duplicated", ratio, "<=", 1.0);

    bench_world_close();
    content.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return bench_goals_exit_code();
}
