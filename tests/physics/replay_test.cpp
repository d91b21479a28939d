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
             "world 0x%016" PRIx64 " early 0x%016" PRIx64 " reports 0x%016" PRIx64 " (%zu reports, %" PRIu64
             " records)",
             world.h, mid_hash, reports, changes_.size(), records);
    EXPECT_GT(records, 6000u) << figures;
    EXPECT_GT(changes_.size(), 20000u) << figures;
    EXPECT_EQ(world.h, 0xb248facecaa6c99aull) << figures;
    EXPECT_EQ(mid_hash, 0x06717891f7a75a3bull) << figures;
    EXPECT_EQ(reports, 0x954a8d040a1de0bcull) << figures;
}

// Gases in every situation the gas step knows, with and without a medium: droplets suspended in gas that fall,
// settle, merge and decay as dew under the open sky; gas pressed into a full cell and pushed out; compressed gas
// spreading; light gas trading places with a full layer of heavy gas above it; heavy gas turning aside from a hot
// floor; gas venting into the unloaded sky; a gas stratum joining the gas record; a vacuum filling. Without a medium
// the cells around hold nothing at all.
TEST_F(ReplayTest, GasesInEverySituationGiveTheBytesAndReportsTheyAlwaysGave) {
    Fnv world;
    for (const bool medium : {true, false}) {
        chunk_store_destroy(store_);
        store_ = chunk_store_create();
        kinetic_state_ = thermal_state_ = physics_tick_state_t{};
        g_fire_clock = 0;
        g_gas_dew_clock = 0;
        params_.medium_block = medium ? air_ : 0;
        params_.dew_decay = 0.2f;
        params_.vapor_expansion = 40;
        params_.vent_fn = [](void *user, uint16_t block, uint16_t amount, int32_t x, int32_t y, int32_t z) {
            static_cast<ReplayTest *>(user)->record(user, x, y, z, block, 0.0f, amount, 1u << 31);
        };
        params_.vent_user = this;
        if (medium) {
            load(0, 0, 0);
        } else {
            ASSERT_NE(chunk_store_put(store_, chunk_create(chunk_pos_t{0, 0, 0})), nullptr); // empty cells
        }
        uint64_t random = medium ? 0xD3A : 0xD3B;
        auto amount = [&](uint32_t lo, uint32_t hi) { return rand_range_u32(&random, lo, hi); };
        fill(0, 0, 0, 63, 0, 63, w(bedrock_));
        // Droplets in the open under the sky, most of them near the floor, some next to or a few cells from
        // others, beside a slab and a block of wax.
        for (int32_t i = 0; i < 160; ++i) {
            const int32_t x = static_cast<int32_t>(amount(2, 20)), z = static_cast<int32_t>(amount(2, 20));
            const int32_t y = static_cast<int32_t>(i % 4 == 0 ? amount(4, 12) : 1);
            gas(x, y, z, {{water_, amount(1, 120), CELL_PHASE_LIQUID}, {steam_, amount(0, 90), CELL_PHASE_GAS}});
            wake(x, y, z);
        }
        put(10, 1, 22, w(stone_, 0, CELL_PHASE_SOLID, slab_));
        put(12, 1, 22, w(wax_));
        for (int32_t x = 9; x <= 13; x += 2) {
            gas(x, 1, 22, {{water_, 30, CELL_PHASE_LIQUID}, {co2_, 200, CELL_PHASE_GAS}});
            wake(x, 1, 22);
        }
        // Gas pressed into cells full of water and of sand, and a gas stratum in a cell of water.
        fill(30, 1, 2, 34, 3, 6, liquid(water_));
        for (int32_t x = 30; x <= 34; ++x) {
            gas(x, 2, 4, {{co2_, amount(50, 400), CELL_PHASE_GAS}});
            wake(x, 2, 4);
        }
        put(36, 1, 4, w(sand_));
        gas(36, 1, 4, {{argon_, 300, CELL_PHASE_GAS}});
        wake(36, 1, 4);
        put(38, 1, 4, liquid(water_, 120), {{steam_, 80, CELL_PHASE_GAS}});
        wake(38, 1, 4);
        // A closed room of compressed gases of uneven amounts.
        for (int32_t y = 10; y <= 16; ++y) {
            for (int32_t z = 30; z <= 36; ++z) {
                for (int32_t x = 30; x <= 36; ++x) {
                    if (y == 10 || y == 16 || z == 30 || z == 36 || x == 30 || x == 36) {
                        put(x, y, z, w(stone_));
                    } else if (amount(0, 2) != 0) {
                        gas(x, y, z,
                            {{co2_, amount(100, 2000), CELL_PHASE_GAS},
                             {steam_, amount(0, 900), CELL_PHASE_GAS},
                             {argon_, amount(0, 300), CELL_PHASE_GAS}});
                        wake(x, y, z);
                    }
                }
            }
        }
        // Steam under a full layer of heavy gas, itself under a roof.
        fill(44, 24, 44, 52, 24, 52, w(stone_));
        for (int32_t z = 45; z <= 51; ++z) {
            for (int32_t x = 45; x <= 51; ++x) {
                gas(x, 23, z, {{co2_, amount(255, 600), CELL_PHASE_GAS}});
                gas(x, 22, z, {{steam_, amount(20, 255), CELL_PHASE_GAS}});
                wake(x, 22, z);
                wake(x, 23, z);
            }
        }
        // Warm heavy gas over hot air with cooler air beside it, on a floor.
        fill(3, 4, 48, 13, 4, 52, w(stone_));
        for (int32_t z = 49; z <= 51; ++z) {
            for (int32_t x = 4; x <= 12; ++x) {
                wake(x, 5, z, CELL_TIER_THERMAL, x == 8 && z == 50 ? 90.0f : 0.0f);
                gas(x, 6, z, {{co2_, amount(40, 200), CELL_PHASE_GAS}});
                wake(x, 6, z, CELL_TIER_KINETIC, static_cast<float>(amount(0, 30)));
            }
        }
        // Steam at the top of the loaded world, a vacuum pocket beside gas, steam cold enough to condense.
        for (int32_t x = 20; x <= 24; ++x) {
            gas(x, 63, 58, {{steam_, amount(10, 200), CELL_PHASE_GAS}});
            wake(x, 63, 58);
        }
        gas(40, 30, 10, {}, CELL_GAS_FLAG_VACUUM);
        gas(41, 30, 10, {}, CELL_GAS_FLAG_VACUUM);
        gas(42, 30, 10, {{argon_, 500, CELL_PHASE_GAS}});
        wake_box(40, 30, 10, 42, 30, 10);
        gas(50, 8, 8, {{steam_, 300, CELL_PHASE_GAS}});
        wake(50, 8, 8, CELL_TIER_KINETIC | CELL_TIER_THERMAL, -250.0f);

        for (uint64_t t = 0; t < 64; ++t) {
            server_tick(t);
        }
        const std::vector<uint8_t> out = bytes_of(chunk_store_get(store_, chunk_pos_t{0, 0, 0}));
        world.bytes(out.data(), out.size());
    }
    const uint64_t reports = changes_hash();
    char figures[160];
    snprintf(figures, sizeof figures, "world 0x%016" PRIx64 " reports 0x%016" PRIx64 " (%zu reports)", world.h, reports,
             changes_.size());
    EXPECT_GT(changes_.size(), 5000u) << figures;
    EXPECT_EQ(world.h, 0x75c2c5f3a4e7414bull) << figures;
    EXPECT_EQ(reports, 0xac7db253c343458bull) << figures;
}

} // namespace
