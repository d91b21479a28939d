// Hand-built worlds stepped the way the server steps them (kinetic passes every second tick, thermal passes and
// random ticks every fourth): the heat of an insulated box is kept, and a world with fire, a lake and ice gives
// the same chunk bytes every time.
#include "physics_fixture.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"

#include <cmath>

namespace {

class HeatWorldTest : public HeatEnv {
protected:
    std::vector<uint8_t> bytes(chunk_pos_t pos) {
        chunk_t *chunk = chunk_store_get(store_, pos);
        std::vector<uint8_t> out(chunk_serialized_bound(chunk));
        net_buffer_t writer;
        net_buffer_write_init(&writer, out.data(), out.size());
        EXPECT_TRUE(chunk_serialize(chunk, &writer));
        out.resize(writer.position);
        return out;
    }
    // A server tick: 50 ms, the kinetic pass on even ticks, thermal pass and random ticks on every fourth.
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
    }
    physics_tick_state_t kinetic_state_{};
    physics_tick_state_t thermal_state_{};
};

TEST_F(HeatWorldTest, AnInsulatedBoxKeepsItsHeat) {
    // Stone cells in a chunk of nothing (block 0 takes no part in any exchange), no sky, no ambient coupling.
    chunk_t *chunk = chunk_create(chunk_pos_t{2, 0, 0});
    ASSERT_NE(chunk_store_put(store_, chunk), nullptr);
    params_.ambient_coupling = 0.0f;
    params_.sky_radiation = 0.0f;
    params_.sky_convective_coefficient = 0.0f;
    uint64_t random = 0xB0C5;
    for (int32_t y = 10; y < 18; ++y) {
        for (int32_t z = 10; z < 18; ++z) {
            for (int32_t x = 138; x < 146; ++x) {
                put(x, y, z, w(stone_));
                wake(x, y, z, CELL_TIER_THERMAL, static_cast<float>(rand_range_u32(&random, 0, 4000)) / 100.0f);
            }
        }
    }
    auto heat = [&]() {
        double total = 0.0, spread = 0.0;
        for (int32_t y = 10; y < 18; ++y) {
            for (int32_t z = 10; z < 18; ++z) {
                for (int32_t x = 138; x < 146; ++x) {
                    const double q = physics_cell_matter_heat_capacity(store_, &params_, x, y, z) *
                                     static_cast<double>(dyn(x, y, z).temperature_delta);
                    total += q;
                    spread += std::fabs(q);
                }
            }
        }
        return std::make_pair(total, spread);
    };
    const auto before = heat();
    const chunk_pos_t list[] = {{2, 0, 0}};
    for (int step = 0; step < 1000; ++step) {
        physics_thermal_tick(store_, &params_, 0.2f, list, 1, nullptr, 0, &state_, nullptr, nullptr);
    }
    const auto after = heat();
    EXPECT_LT(after.second, before.second); // the box evened out
    EXPECT_EQ(chunk_dynamics_tier_count(chunk_store_get(store_, list[0]), CELL_TIER_THERMAL), 512u);
    // What one cell gave, the others took: the box holds the same heat. Cells relax one after the other toward
    // neighbours that may have moved already, which keeps the heat to first order in a step; with rounding that
    // leaves a few millionths over 512,000 cell steps.
    EXPECT_NEAR(after.first, before.first, 1e-4 * before.second)
        << "drift " << (after.first - before.first) / before.second;
}

TEST_F(HeatWorldTest, AWorldWithFireALakeAndIceGivesTheSameBytesEveryTime) {
    auto build_and_run = [&]() {
        chunk_store_destroy(store_);
        store_ = chunk_store_create();
        kinetic_state_ = thermal_state_ = physics_tick_state_t{};
        changes_.clear();
        g_fire_clock = 0;
        g_gas_dew_clock = 0;
        params_.weather = physics_weather_t{water_, CELL_PHASE_LIQUID, 0.05f, 1.0f, 2.0f};
        load(0, 0, 0);
        load(1, 0, 0);
        fill(40, 1, 0, 90, 1, 30, w(stone_));
        // A lake held by a dam that has a gap.
        fill(40, 2, 0, 90, 4, 0, w(stone_));
        fill(40, 2, 10, 60, 4, 10, w(stone_));
        fill(40, 2, 1, 40, 4, 9, w(stone_));
        fill(60, 2, 1, 60, 4, 9, w(stone_));
        put(50, 2, 10, air());
        fill(41, 2, 1, 59, 3, 9, liquid(water_));
        // Ice warming beside the lake, a pond of it below freezing elsewhere.
        fill(61, 2, 1, 63, 4, 4, w(ice_));
        for (int32_t x = 61; x <= 63; ++x) {
            wake(x, 2, 1, CELL_TIER_THERMAL, 5.0f);
        }
        // A woodpile alight, kindling and a pocket of fuel gas beside it.
        fill(70, 2, 20, 74, 4, 24, w(wood_));
        fill(75, 2, 20, 75, 3, 24, w(kindling_));
        gas(73, 5, 23, {{methane_, 600, CELL_PHASE_GAS}});
        EXPECT_TRUE(physics_cell_ignite(store_, &params_, 74, 4, 24, 0, record, this));
        wake_box(41, 2, 1, 59, 3, 9);
        for (uint64_t t = 0; t < 400; ++t) {
            server_tick(t);
        }
        std::vector<uint8_t> out = bytes(chunk_pos_t{0, 0, 0});
        const std::vector<uint8_t> second = bytes(chunk_pos_t{1, 0, 0});
        out.insert(out.end(), second.begin(), second.end());
        return std::make_pair(out, changes_.size());
    };
    const auto first = build_and_run();
    const auto again = build_and_run();
    EXPECT_GT(first.second, 1000u);
    EXPECT_EQ(first.second, again.second);
    EXPECT_TRUE(first.first == again.first);
    // The scene did what it is there for.
    EXPECT_GT(amount_of(water_, 41, 2, 11, 59, 3, 30), 0u); // through the gap
    EXPECT_LT(amount_of(wood_, 70, 2, 20, 74, 4, 24), 5u * 5u * 3u * 255u);
    EXPECT_FALSE(changes_.empty());
}

} // namespace
