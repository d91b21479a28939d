// The world tick with eight players, as a ratio against the clock's period of 50 ms (20 ticks a second): the
// tick body must leave the period's other half free, so the goal is a tick of at most half a period on the
// simulation thread.
//
// The world is the vanilla content's (plugins/vanilla/assets), generated around eight players far apart, and every
// chunk of their halos (the 27 chunks around each) has 128 cells woken in both physics tiers with a temperature of
// their own, re-woken before each measured tick: more than the physics' cell budget of every pass, so the passes run at
// their budgets. A thousand dropped stacks lie around the players. Measured:
//   - the heaviest tick of the four-tick cycle (kinetic, thermal and random ticks, block entities, broadcasts);
//   - a whole cycle of four ticks, per tick;
//   - an odd tick, which runs no physics: what the tick costs beside the physics.
// The server's networking and player records are stood in for (bench/server_players_stand_in.h).
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_world.h"
#include "bench/server_players_stand_in.h"

#include "console/console.h"
#include "content/blocks.h"
#include "engine/platform/thread.h"
#include "server/simulation.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/worlds.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr uint32_t kPlayers = 8;
constexpr uint32_t kWokenPerChunk = 128;
constexpr double kPeriodSeconds = 0.050;

std::vector<chunk_pos_t> g_halo;
uint64_t g_tick = 0;
uint64_t g_wake_round = 0;

// The vanilla content (plugins/vanilla/assets).
bool write_pack(const std::string &folder) {
    return bench_source_copy("plugins/vanilla/assets", folder);
}

world_dim_t *dim0() {
    return _dim_get(0);
}

// Wakes kWokenPerChunk cells of every halo chunk in both tiers, each with a temperature of its own.
void halo_wake() {
    ++g_wake_round;
    uint64_t state = 0x5EED0000u + g_wake_round;
    auto next = [&state](uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<int32_t>((state >> 33) % n);
    };
    thread_mutex_lock(&g_edit_mutex);
    for (const chunk_pos_t &pos : g_halo) {
        for (uint32_t i = 0; i < kWokenPerChunk; ++i) {
            int32_t x = pos.x * 64 + next(64);
            int32_t y = pos.y * 64 + next(64);
            int32_t z = pos.z * 64 + next(64);
            chunk_store_dynamics_wake(dim0()->store, x, y, z, static_cast<float>(20 + next(60)), 0.0f,
                                      CELL_TIER_KINETIC | CELL_TIER_THERMAL);
        }
    }
    thread_mutex_unlock(&g_edit_mutex);
}

// The work a tick hands to the chunk workers (refilling the chunks' block pools, saving) runs in the server while the
// three light ticks that follow a heavy one go by, well before the next heavy tick. Here the heavy ticks come one
// after the other, so that work is waited for while the clock is paused: it would otherwise share the next measured
// tick's core, caches and pool locks, which no heavy tick in the server does.
void tick_work_settle() {
    if (g_service.chunk_pool) {
        thread_pool_wait(g_service.chunk_pool);
    }
}

void tick(uint64_t t) {
    simulation_tick_set(t);
    world_service_tick(static_cast<float>(kPeriodSeconds), true);
}

void BM_TickHeavy(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        tick_work_settle();
        halo_wake();
        g_tick = (g_tick / 4 + 1) * 4;
        simulation_tick_set(g_tick);
        state.ResumeTiming();
        world_service_tick(static_cast<float>(kPeriodSeconds), true);
    }
}

void BM_TickCycle(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        tick_work_settle();
        halo_wake();
        g_tick = (g_tick / 4 + 1) * 4;
        state.ResumeTiming();
        for (uint64_t t = g_tick + 1; t <= g_tick + 4; ++t) {
            tick(t);
        }
        g_tick += 4;
    }
}

// An odd tick: no physics; edits, block entities, the once-a-second passes and the broadcasts.
void BM_TickOdd(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        tick_work_settle();
        halo_wake();
        g_tick = (g_tick / 4 + 1) * 4 + 1;
        simulation_tick_set(g_tick);
        state.ResumeTiming();
        world_service_tick(static_cast<float>(kPeriodSeconds), true);
    }
}

// Four ticks a repetition (the woken cells differ from one tick to the next), ten repetitions: the fastest of them is
// the tick with the least load from other processes.
void tick_repeated(benchmark::internal::Benchmark *benchmark) {
    bench_repeated_fixed(benchmark, 4, 10);
}

BENCHMARK(BM_TickHeavy)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tick_repeated);
BENCHMARK(BM_TickCycle)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tick_repeated);
BENCHMARK(BM_TickOdd)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(tick_repeated);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    char folder[] = "/tmp/holmgar-bench-tick-XXXXXX";
    if (!bench_world_start(content, write_pack, folder)) {
        return 1;
    }
    world_service_assets_source_install();
    world_entry_t *world = bench_world_create(folder, "bench");
    // The world service runs its entity scripts in a console session.
    bool console = console_init() != nullptr;
    if (!console || !world || !worlds_open(world) || !world_service_init(world, stand_in::network()) || !dim0() ||
        !dim0()->worldgen) {
        fprintf(stderr, "the bench world did not open\n");
        bench_world_close();
        content.stop();
        return 1;
    }
    // Eight players 5 chunks apart on x, standing on the terrain; their halos are generated before the clock.
    uint16_t stick = items_id_get("base:stick");
    for (uint32_t p = 0; p < kPlayers; ++p) {
        double x = 320.0 * p + 32.5;
        double z = 32.5;
        world_service_position_t spawn = {x, world_service_surface_y(0, x, z) + 1.0, z};
        world_service_spawn_pregenerate(0, &spawn, 1, nullptr, nullptr);
        stand_in::player_set(stand_in::player_uuid(static_cast<uint8_t>(p + 1)), spawn.x, spawn.y, spawn.z, 0);
        chunk_pos_t centre =
            chunk_pos_from_cell(static_cast<int32_t>(std::floor(spawn.x)), static_cast<int32_t>(std::floor(spawn.y)),
                                static_cast<int32_t>(std::floor(spawn.z)));
        for (int32_t dx = -1; dx <= 1; ++dx) {
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dz = -1; dz <= 1; ++dz) {
                    g_halo.push_back(chunk_pos_t{centre.x + dx, centre.y + dy, centre.z + dz});
                }
            }
        }
        for (int32_t i = 0; i < 125 && stick; ++i) {
            world_service_item_spawn_sync(0, static_cast<int32_t>(x) + i % 11 - 5,
                                          static_cast<int32_t>(spawn.y) - 1 + i % 3,
                                          static_cast<int32_t>(z) + i / 11 - 5, "base:stick", 1 + i % 7);
        }
    }
    thread_pool_wait(g_service.chunk_pool);
    for (uint64_t t = 1; t <= 8; ++t) {
        tick(t); // the first ticks run the save pass and the once-a-second passes
    }
    g_tick = 8;

    RatioReporter reporter;
    bench_run(reporter);

    double heavy = reporter.time("BM_TickHeavy");
    double cycle = reporter.time("BM_TickCycle") / 4.0;
    bench_goal("world_tick_heaviest_over_period", heavy / kPeriodSeconds, "<=", 0.5);
    bench_figure("world_tick_cycle_mean_over_period", cycle / kPeriodSeconds, BENCH_WHY_BESIDE_GOAL);
    bench_figure("world_tick_without_physics_over_period", reporter.time("BM_TickOdd") / kPeriodSeconds,
                 BENCH_WHY_BESIDE_GOAL);

    bench_world_close();
    content.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return bench_goals_exit_code();
}
