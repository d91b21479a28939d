// Scripted block entities, as a ratio against a baseline measured in the same run: one tick pass of 2,048
// awake entities of a Lua type (the per-dimension bound of one world tick; each tick call runs the type's
// tick handler, which counts in its state, under the instruction limit, and marks the entity changed)
// against 2,048 calls of an empty Lua function in the same Lua state. The figure is the cost of one entity
// tick in empty calls. The server's networking and player records are stood in for (bench/server_quiet_stand_in.h).
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_world.h"
#include "bench/server_quiet_stand_in.h"

#include "console/console.h"
#include "content/blocks.h"
#include "engine/platform/mem.h"
#include "server/entity_vm.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/server_network.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/worlds.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <lua.hpp>
#include <string>
#include <system_error>

// ---- stand-ins for the server's networking and player records ---------------------------------------------------

namespace {

server_network_t g_network;

} // namespace

uint32_t server_network_players_get(server_network_t *, net_client_info_t **out_rows) {
    *out_rows = nullptr;
    return 0;
}
bool server_network_send_reliable(server_network_t *, const uint8_t *, uint16_t, const void *, uint64_t) {
    return true;
}

namespace {

constexpr int32_t kEntities = static_cast<int32_t>(WS_BLOCK_ENTITY_BUDGET);

bool write_pack(const std::string &folder) {
    std::filesystem::path root(folder);
    return bench_write_text(root / "b/blocks/air.json",
                            R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})") &&
           bench_write_text(root / "b/blocks/ticker.json",
                            R"({"kind": "modeled", "block_entity": {"type": "b:ticker"}})") &&
           bench_write_text(root / "b/scripts/entities/ticker.lua", R"(
BlockEntities.register("b:ticker", {
    create = function() return {n = 0} end,
    tick = function(state, ctx) state.n = state.n + 1 return true end,
})
)") &&
           bench_write_text(root / "base/world/world.json",
                            R"({"seed": 5, "dimensions": ["base:world/dimensions/bench"]})") &&
           bench_write_text(root / "base/world/dimensions/bench.json", R"({"empty_block": "b:air"})");
}

void empty_calls(lua_State *state, void *) {
    lua_getglobal(state, "__bench_empty");
    for (int32_t i = 0; i < kEntities; ++i) {
        lua_pushvalue(state, -1);
        lua_pcall(state, 0, 0, 0);
    }
    lua_pop(state, 1);
}

void define_empty(lua_State *state, void *) {
    luaL_dostring(state, "__bench_empty = function() end");
}

void BM_EntityTicks(benchmark::State &state) {
    for (auto _ : state) {
        _world_lock();
        _block_entity_ticks(_dim_get(0), 0.05f);
        _world_unlock();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntities);
}

void BM_EmptyLuaCalls(benchmark::State &state) {
    for (auto _ : state) {
        entity_vm_with_state(empty_calls, nullptr);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kEntities);
}

BENCHMARK(BM_EntityTicks);
BENCHMARK(BM_EmptyLuaCalls);

// Places the entities in one chunk, each in its own cell.
bool entities_place() {
    world_dim_t *record = _dim_get(0);
    chunk_pos_t pos{0, 0, 0};
    if (!_dim_chunk_load(record, pos)) {
        return false;
    }
    uint16_t ticker = blocks_id_get("b:ticker");
    _world_lock();
    for (int32_t i = 0; i < kEntities; ++i) {
        int32_t x = i % 64;
        int32_t z = (i / 64) % 64;
        int32_t y = i / 4096;
        chunk_store_block_set(record->store, x, y, z, cell_word_make(ticker, 0, 0, 0, 0, 0));
        _block_entity_sync(record, x, y, z);
    }
    chunk_t *chunk = chunk_store_get(record->store, pos);
    uint32_t awake = chunk_block_entity_awake_count(chunk);
    _world_unlock();
    return awake == static_cast<uint32_t>(kEntities);
}

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    BenchContent content;
    char worlds[] = "/tmp/holmgar-bench-worlds-XXXXXX";
    bool ready = content.start(write_pack) && mkdtemp(worlds) && console_init();
    world_entry_t *world = nullptr;
    if (ready) {
        world_service_assets_source_install();
        world = bench_world_create(worlds, "bench");
        ready = world && worlds_open(world) && world_service_init(world, &g_network) && entity_vm_init() &&
                entities_place() && entity_vm_with_state(define_empty, nullptr);
    }
    int code = 1;
    if (ready) {
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
        double ticks = reporter.time("BM_EntityTicks");
        double calls = reporter.time("BM_EmptyLuaCalls");
        if (ticks > 0 && calls > 0) {
            bench_figure("server_entity_tick_per_empty_lua_call", ticks / calls, BENCH_WHY_DESIGN);
            printf("scripted entity ticks per second: %.0f (empty Lua calls per second: %.0f)\n", kEntities / ticks,
                   kEntities / calls);
        }
        code = bench_goals_exit_code();
    } else {
        fprintf(stderr, "the world, the world service or the entity VM did not start\n");
    }
    world_service_shutdown();
    entity_vm_shutdown();
    worlds_shutdown();
    console_shutdown();
    content.stop();
    std::error_code ignored;
    std::filesystem::remove_all(worlds, ignored);
    benchmark::Shutdown();
    return code;
}
