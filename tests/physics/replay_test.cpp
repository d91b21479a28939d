// A fixed world stepped the way the server steps it must keep giving the same chunk bytes and the same change
// reports, run after run and build after build: the figures below were taken from a known-good run. A change to
// how chunks store their side records, or to how the passes reach them, must leave both untouched. When the
// physics itself is meant to change, take new figures from the test's failure message.
//
// The world spans two chunks and holds many awake records (layers of water and of two gases over a wide area),
// falling sand, a bridge, a lake behind a dam with a gap, ice, a fire with fuel gas beside it, a vacuum pocket
// and rain; snapshots are published after every tick, as the server does, and one taken early must read the same
// at the end.
#include "physics_fixture.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// FNV-1a, 64 bits.
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void *data, size_t n) {
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 0x100000001b3ull;
        }
    }
    template <typename T> void value(T v) { bytes(&v, sizeof v); }
};

class ReplayTest : public HeatEnv {
protected:
    static std::vector<uint8_t> bytes_of(const chunk_t *chunk) {
        std::vector<uint8_t> out(chunk_serialized_bound(chunk));
        net_buffer_t writer;
        net_buffer_write_init(&writer, out.data(), out.size());
        EXPECT_TRUE(chunk_serialize(chunk, &writer));
        out.resize(writer.position);
        return out;
    }
    // A server tick: the kinetic pass on even ticks, the thermal pass and random ticks on every fourth, then the
    // changed chunks published.
    void server_tick(uint64_t tick) {
        chunk_pos_t *positions = nullptr;
        const uint32_t count = chunk_store_loaded_positions(store_, &positions);
        if (tick % 2 == 0) {
            physics_kinetic_tick(store_, &params_, 0.1f, positions, count, nullptr, 0, &kinetic_state_, record, this);
        }
        if (tick % 4 == 0) {
            physics_thermal_tick(store_, &params_, 0.2f, positions, count, nullptr, 0, &thermal_state_, record, this);
            physics_random_tick(store_, &params_, 0.2f, positions, count, tick, 7, record, this);
        }
        mem_free(positions);
        chunk_store_publish_stale(store_);
    }
    void build() {
        g_fire_clock = 0;
        g_gas_dew_clock = 0;
        params_.weather = physics_weather_t{water_, CELL_PHASE_LIQUID, 0.05f, 1.0f, 2.0f};
        load(0, 0, 0);
        load(1, 0, 0);
        uint64_t random = 0x5EED0F;
        // Layers across the chunk border: a floor, two layers of water of uneven depth, two layers of gas.
        fill(0, 0, 0, 95, 0, 31, w(bedrock_));
        for (int32_t z = 0; z < 32; ++z) {
            for (int32_t x = 0; x < 96; ++x) {
                for (int32_t y : {20, 21}) {
                    put(x, y, z, liquid(water_, static_cast<uint8_t>(rand_range_u32(&random, 40, 255))));
                    wake(x, y, z);
                }
                for (int32_t y : {40, 41}) {
                    gas(x, y, z,
                        {{steam_, rand_range_u32(&random, 20, 300), CELL_PHASE_GAS},
                         {co2_, rand_range_u32(&random, 20, 300), CELL_PHASE_GAS}});
                    wake(x, y, z);
                }
            }
        }
        // Sand over air, a bridge of stone that holds and one that falls.
        fill(10, 50, 40, 14, 54, 44, w(sand_));
        wake_box(10, 50, 40, 14, 54, 44);
        fill(20, 1, 40, 20, 8, 40, w(stone_));
        fill(21, 8, 40, 24, 8, 40, w(stone_));
        fill(20, 1, 50, 20, 8, 50, w(stone_));
        fill(21, 8, 50, 35, 8, 50, w(stone_));
        wake_box(21, 8, 40, 35, 8, 50);
        // A lake behind a dam with a gap, ice beside it.
        fill(40, 1, 40, 90, 1, 60, w(stone_));
        fill(40, 2, 40, 60, 4, 40, w(stone_));
        fill(40, 2, 50, 60, 4, 50, w(stone_));
        fill(40, 2, 41, 40, 4, 49, w(stone_));
        fill(60, 2, 41, 60, 4, 49, w(stone_));
        put(50, 2, 50, air());
        fill(41, 2, 41, 59, 3, 49, liquid(water_));
        wake_box(41, 2, 41, 59, 3, 49);
        fill(61, 2, 41, 63, 4, 44, w(ice_));
        for (int32_t x = 61; x <= 63; ++x) {
            wake(x, 2, 41, CELL_TIER_THERMAL, 5.0f);
        }
        // A woodpile alight with kindling and a pocket of fuel gas.
        fill(70, 2, 55, 74, 4, 59, w(wood_));
        fill(75, 2, 55, 75, 3, 59, w(kindling_));
        gas(73, 5, 58, {{methane_, 600, CELL_PHASE_GAS}});
        EXPECT_TRUE(physics_cell_ignite(store_, &params_, 74, 4, 59, 0, record, this));
        // A vacuum pocket beside steam, hot steam under a roof.
        gas(30, 30, 60, {}, CELL_GAS_FLAG_VACUUM);
        gas(31, 30, 60, {}, CELL_GAS_FLAG_VACUUM);
        gas(32, 30, 60, {{steam_, 400, CELL_PHASE_GAS}});
        wake_box(30, 30, 60, 32, 30, 60);
        fill(80, 12, 40, 84, 12, 44, w(stone_));
        for (int32_t x = 81; x <= 83; ++x) {
            gas(x, 11, 42, {{steam_, 200, CELL_PHASE_GAS}, {water_, 40, CELL_PHASE_LIQUID}});
            wake(x, 11, 42, CELL_TIER_KINETIC | CELL_TIER_THERMAL, 60.0f);
        }
    }
    // Hash of the change reports so far.
    uint64_t changes_hash() const {
        Fnv fnv;
        for (const Change &c : changes_) {
            fnv.value(c.x);
            fnv.value(c.y);
            fnv.value(c.z);
            fnv.value(c.word);
            fnv.value(std::bit_cast<uint32_t>(c.delta));
            fnv.value(c.burning);
            fnv.value(c.kinds);
        }
        return fnv.h;
    }
    physics_tick_state_t kinetic_state_{};
    physics_tick_state_t thermal_state_{};
};

TEST_F(ReplayTest, AFixedWorldGivesTheBytesAndReportsItAlwaysGave) {
    build();
    chunk_snapshot_t *early = nullptr;
    std::vector<uint8_t> early_bytes;
    uint64_t mid_hash = 0;
    for (uint64_t t = 0; t < 48; ++t) {
        server_tick(t);
        if (t == 9) {
            early = chunk_snapshot_acquire(chunk_store_get(store_, chunk_pos_t{0, 0, 0}));
            ASSERT_NE(early, nullptr);
            early_bytes = bytes_of(chunk_snapshot_chunk_get(early));
            Fnv fnv;
            fnv.bytes(early_bytes.data(), early_bytes.size());
            mid_hash = fnv.h;
        }
    }
    Fnv world;
    uint64_t records = 0;
    for (const chunk_pos_t pos : {chunk_pos_t{0, 0, 0}, chunk_pos_t{1, 0, 0}}) {
        chunk_t *chunk = chunk_store_get(store_, pos);
        const std::vector<uint8_t> out = bytes_of(chunk);
        world.bytes(out.data(), out.size());
        records += chunk_dynamics_count(chunk) + chunk_gas_count(chunk);
        // The published snapshot reads as the chunk does.
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
        EXPECT_TRUE(bytes_of(chunk_snapshot_chunk_get(snapshot)) == out);
        chunk_snapshot_release(snapshot);
    }
    // The early snapshot has not changed under the passes that followed it.
    EXPECT_TRUE(bytes_of(chunk_snapshot_chunk_get(early)) == early_bytes);
    chunk_snapshot_release(early);

    const uint64_t reports = changes_hash();
    char figures[200];
    snprintf(figures, sizeof figures,
             "world 0x%016" PRIx64 " early 0x%016" PRIx64 " reports 0x%016" PRIx64 " (%zu reports, %" PRIu64 " records)",
             world.h, mid_hash, reports, changes_.size(), records);
    EXPECT_GT(records, 6000u) << figures;
    EXPECT_GT(changes_.size(), 20000u) << figures;
    EXPECT_EQ(world.h, 0xb248facecaa6c99aull) << figures;
    EXPECT_EQ(mid_hash, 0x06717891f7a75a3bull) << figures;
    EXPECT_EQ(reports, 0x954a8d040a1de0bcull) << figures;
}

} // namespace
