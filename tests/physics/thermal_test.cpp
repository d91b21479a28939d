// The thermal step: exchange with neighbours and the sky, latent heat at melting and boiling points, phase
// changes of the gas record, glow bands, and the heat-capacity queries.
#include "physics_fixture.h"

#include "content/blocks.h"

#include <cmath>

namespace {

class ThermalTest : public HeatEnv {
protected:
    void SetUp() override {
        HeatEnv::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        load(0, 0, 0);
    }
    // The cell and its six neighbours: the neighbours of the given word, each awake in the thermal tier at
    // neighbour_delta (or without a record when asleep), and the cell above them capped so no sky reaches it.
    void surround(int32_t x, int32_t y, int32_t z, cell_word_t neighbour, float neighbour_delta, bool awake_too) {
        for (int32_t k = 0; k < 6; ++k) {
            const int32_t nx = x + PHYS_NEIGHBOURS[k][0], ny = y + PHYS_NEIGHBOURS[k][1],
                          nz = z + PHYS_NEIGHBOURS[k][2];
            put(nx, ny, nz, neighbour);
            if (awake_too) {
                wake(nx, ny, nz, CELL_TIER_THERMAL, neighbour_delta);
            }
        }
    }
    phase_points_t points(uint16_t block, float pressure) {
        phase_points_t p;
        _phase_points(blocks_def_by_id(block), pressure, &p);
        return p;
    }
};

TEST_F(ThermalTest, ACellRelaxesTowardItsNeighboursAndCouplesWeaklyToSleepingOnes) {
    const float hc = 1000.0f * 2600.0f; // stone: default heat capacity, density 2600
    const float dt = 0.2f;
    struct Case {
        bool awake;
        float coupling;
    } cases[] = {{true, 1.0f}, {false, params_.ambient_coupling}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.awake ? "awake neighbours" : "sleeping neighbours");
        chunk_store_remove(store_, chunk_pos_t{0, 0, 0});
        load(0, 0, 0);
        put(10, 10, 10, w(stone_));
        wake(10, 10, 10, CELL_TIER_THERMAL, 10.0f);
        surround(10, 10, 10, w(stone_), 0.0f, c.awake);
        thermal_at(10, 10, 10, dt);
        const float expected = 10.0f * std::exp(-(10000.0f * 6.0f * c.coupling / hc) * dt);
        EXPECT_NEAR(dyn(10, 10, 10).temperature_delta, expected, 1e-4f);
        EXPECT_TRUE(awake(10, 10, 10, CELL_TIER_THERMAL));
        // Every neighbour more than 0.5 K away is awake now, the sleeping ones woken at their own delta.
        for (int32_t k = 0; k < 6; ++k) {
            EXPECT_TRUE(awake(10 + PHYS_NEIGHBOURS[k][0], 10 + PHYS_NEIGHBOURS[k][1], 10 + PHYS_NEIGHBOURS[k][2],
                              CELL_TIER_THERMAL))
                << k;
        }
    }
}

TEST_F(ThermalTest, TheSkyCoolsAnExposedCellToAmbientButNeverBelow) {
    // A stone at the top of the loaded world, air above it and no chunk above that: open sky.
    put(10, 62, 10, w(stone_));
    wake(10, 62, 10, CELL_TIER_THERMAL, 3.0f);
    params_.sky_convective_coefficient = 1e6f;
    thermal_at(10, 62, 10);
    EXPECT_EQ(dyn(10, 62, 10).temperature_delta, 0.0f);
    EXPECT_EQ(physics_cell_temperature(store_, &params_, 10, 62, 10), ambient(10, 62, 10));

    // The same stone under a roof loses nothing to the sky.
    put(10, 63, 10, w(stone_));
    wake(10, 62, 10, CELL_TIER_THERMAL, 3.0f);
    thermal_at(10, 62, 10);
    EXPECT_GT(dyn(10, 62, 10).temperature_delta, 2.5f);
}

TEST_F(ThermalTest, AFrozenTemperatureKeepsItsOwnWhileItsNeighboursWarm) {
    put(10, 10, 10, w(heater_));
    wake(10, 10, 10, CELL_TIER_THERMAL, 100.0f);
    put(11, 10, 10, w(stone_));
    wake(11, 10, 10, CELL_TIER_THERMAL, 0.0f);
    for (int i = 0; i < 5; ++i) {
        thermal();
    }
    EXPECT_EQ(dyn(10, 10, 10).temperature_delta, 100.0f);
    EXPECT_GT(dyn(11, 10, 10).temperature_delta, 0.5f);
}

TEST_F(ThermalTest, IceMeltsOnlyOnceItHasTakenItsLatentHeat) {
    const float pressure = physics_cell_pressure(store_, &params_, 10, 10, 10);
    const float melt = points(ice_, pressure).melt;
    const float full = 334000.0f * 917.0f; // latent heat of the whole cell: latent_heat x mass
    put(10, 10, 10, w(ice_));
    wake(10, 10, 10, CELL_TIER_THERMAL, melt - ambient(10, 10, 10) - 0.5f);
    surround(10, 10, 10, w(heater_), 700.0f, true);

    float stored = 0.0f;
    int held = 0;
    for (int step = 0; step < 100; ++step) {
        thermal_at(10, 10, 10);
        const cell_word_t word = chunk_store_block_get(store_, 10, 10, 10);
        const cell_dynamics_t record = dyn(10, 10, 10);
        if (cell_word_phase(word) == CELL_PHASE_SOLID) {
            // Held at the melting point while the stored heat grows toward the whole latent heat.
            ASSERT_NEAR(ambient(10, 10, 10) + record.temperature_delta, melt, 1e-3f) << step;
            ASSERT_GT(record.latent_heat, stored) << step;
            ASSERT_LT(record.latent_heat, full) << step;
            stored = record.latent_heat;
            held++;
            continue;
        }
        // Melted: the surplus of the step raised it above the melting point at once, nothing is stored any more.
        EXPECT_EQ(cell_word_phase(word), CELL_PHASE_LIQUID);
        EXPECT_GT(ambient(10, 10, 10) + record.temperature_delta, melt + 0.01f);
        EXPECT_EQ(record.latent_heat, 0.0f);
        EXPECT_GT(stored, 0.8f * full); // the last held step was within one step's heat of the whole
        EXPECT_FALSE(changes_at(10, 10, 10, PHYSICS_CHANGE_PHASE).empty());
        break;
    }
    EXPECT_GE(held, 5);
    EXPECT_EQ(cell_word_phase(chunk_store_block_get(store_, 10, 10, 10)), CELL_PHASE_LIQUID);
}

TEST_F(ThermalTest, WaterBoilsAtItsPressureCorrectedPointIntoTheGasRecord) {
    for (float base : {100000.0f, 50000.0f}) {
        SCOPED_TRACE(base);
        chunk_store_remove(store_, chunk_pos_t{0, 0, 0});
        load(0, 0, 0);
        changes_.clear();
        params_.pressure = base;
        put(10, 10, 10, liquid(water_));
        const float boil = points(water_, physics_cell_pressure(store_, &params_, 10, 10, 10)).boil;
        wake(10, 10, 10, CELL_TIER_THERMAL, boil - ambient(10, 10, 10) - 0.5f);
        surround(10, 10, 10, w(heater_), 600.0f, true);
        thermal_at(10, 10, 10, 2.0f);

        const uint32_t vapour = gas_amount(10, 10, 10, water_);
        ASSERT_GT(vapour, 0u);
        EXPECT_EQ(vapour % params_.vapor_expansion, 0u); // each unit of liquid is vapor_expansion units of gas
        EXPECT_EQ(cell_word_fill(chunk_store_block_get(store_, 10, 10, 10)), 255 - vapour / params_.vapor_expansion);
        // Held at the boiling point with less than one unit's heat left over.
        const cell_dynamics_t record = dyn(10, 10, 10);
        EXPECT_NEAR(ambient(10, 10, 10) + record.temperature_delta, boil, 1e-3f);
        EXPECT_GT(record.latent_heat, 0.0f);
        EXPECT_LT(record.latent_heat, 2260000.0f * 1000.0f / 255.0f);
        EXPECT_FALSE(changes_at(10, 10, 10, PHYSICS_CHANGE_GAS).empty());
        EXPECT_TRUE(awake(10, 10, 10, CELL_TIER_KINETIC));
    }
    params_.pressure = 100000.0f;
    EXPECT_LT(points(water_, 50000.0f).boil, points(water_, 100000.0f).boil - 20.0f);
}

TEST_F(ThermalTest, WithAFullGasRecordBoilingWaterHeatsPastItsBoilingPoint) {
    put(10, 10, 10, liquid(water_));
    // Eight suspended entries of other blocks: no room for a ninth.
    gas(10, 10, 10,
        {{sand_, 1, CELL_PHASE_SOLID},
         {stone_, 1, CELL_PHASE_SOLID},
         {bedrock_, 1, CELL_PHASE_SOLID},
         {anchor_, 1, CELL_PHASE_SOLID},
         {lamp_, 1, CELL_PHASE_SOLID},
         {oil_, 1, CELL_PHASE_LIQUID},
         {brine_, 1, CELL_PHASE_LIQUID},
         {juice_, 1, CELL_PHASE_LIQUID}});
    const float boil = points(water_, physics_cell_pressure(store_, &params_, 10, 10, 10)).boil;
    wake(10, 10, 10, CELL_TIER_THERMAL, boil - ambient(10, 10, 10) - 0.5f);
    surround(10, 10, 10, w(heater_), 600.0f, true);
    thermal_at(10, 10, 10, 2.0f);
    EXPECT_EQ(gas_amount(10, 10, 10, water_), 0u);
    EXPECT_EQ(cell_word_fill(chunk_store_block_get(store_, 10, 10, 10)), 255);
    EXPECT_GT(ambient(10, 10, 10) + dyn(10, 10, 10).temperature_delta, boil + 1.0f);
    EXPECT_EQ(dyn(10, 10, 10).latent_heat, 0.0f);
}

TEST_F(ThermalTest, VapourCondensesOnlyAsFarAsTheReleasedHeatFits) {
    gas(10, 10, 10, {{water_, 2000, CELL_PHASE_GAS}});
    const float pressure = physics_cell_pressure(store_, &params_, 10, 10, 10);
    cell_heat_t heat;
    _cell_heat(store_, &params_, 10, 10, 10, &heat);
    const double per_unit = 2260000.0 * 1.0 / 255.0; // vaporisation heat x gas density / 255
    const double t = ambient(10, 10, 10);
    const double expected = std::floor(heat.heat_capacity * (points(water_, pressure).boil - t) / per_unit);
    ASSERT_GT(expected, 10.0);
    ASSERT_LT(expected, 2000.0);
    thermal_at(10, 10, 10);
    const uint32_t condensed = gas_amount(10, 10, 10, water_, CELL_PHASE_LIQUID);
    EXPECT_NEAR(condensed, expected, 1.0);
    EXPECT_EQ(gas_amount(10, 10, 10, water_), 2000u - condensed);
    EXPECT_NEAR(dyn(10, 10, 10).temperature_delta, per_unit * condensed / heat.heat_capacity, 0.05);
}

TEST_F(ThermalTest, GlowBandsChangeOnlyBeyondAFifteenKelvinMargin) {
    const float tmin = params_.blackbody_min_temperature;
    struct Case {
        uint8_t band;
        float above_min;
        uint8_t reported; // 0: nothing reported
    } cases[] = {{3, 106.0f, 0}, {3, 104.0f, 2}, {3, 194.0f, 0}, {3, 196.0f, 4}, {0, 14.0f, 0}, {0, 16.0f, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "band " << int(c.band) << " at Tmin + " << c.above_min);
        changes_.clear();
        put(10, 10, 10, w(heater_)); // keeps its temperature: the step sees exactly the temperature set
        wake(10, 10, 10, CELL_TIER_THERMAL, tmin + c.above_min - ambient(10, 10, 10));
        ASSERT_TRUE(chunk_store_dynamics_glow_sent_set(store_, 10, 10, 10, c.band));
        thermal_at(10, 10, 10);
        const std::vector<Change> glow = changes_at(10, 10, 10, PHYSICS_CHANGE_GLOW);
        EXPECT_EQ(glow.size(), c.reported ? 1u : 0u);
        EXPECT_EQ(dyn(10, 10, 10).glow_sent, c.reported ? c.reported : c.band);
    }
}

TEST_F(ThermalTest, HeatCapacitiesCountTheMatterButNotTheMedium) {
    EXPECT_EQ(physics_run_heat_capacity(0, CELL_PHASE_SOLID, 255), 0.0f);
    EXPECT_EQ(physics_run_heat_capacity(water_, CELL_PHASE_LIQUID, 0), 0.0f);
    EXPECT_FLOAT_EQ(physics_run_heat_capacity(water_, CELL_PHASE_LIQUID, 255), 4186.0f * 1000.0f);
    EXPECT_FLOAT_EQ(physics_run_heat_capacity(stone_, CELL_PHASE_SOLID, 51), 51.0f * 1000.0f * 2600.0f / 255.0f);

    put(10, 10, 10, liquid(water_, 100));
    gas(10, 10, 10, {{steam_, 255, CELL_PHASE_GAS}});
    const float expected = physics_run_heat_capacity(water_, CELL_PHASE_LIQUID, 100) +
                           physics_run_heat_capacity(steam_, CELL_PHASE_GAS, 255);
    EXPECT_FLOAT_EQ(physics_cell_matter_heat_capacity(store_, &params_, 10, 10, 10), expected);
    EXPECT_EQ(physics_cell_matter_heat_capacity(store_, &params_, 10, 20, 10), 0.0f); // only air
    EXPECT_EQ(physics_cell_matter_heat_capacity(nullptr, &params_, 10, 10, 10), 0.0f);
}

// The gas code asks for the heat capacity alone; it must be the very float the full heat figures hold.
TEST_F(ThermalTest, TheHeatCapacityAloneIsTheOneOfTheFullHeatFigures) {
    struct Case {
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        std::vector<std::tuple<uint16_t, uint32_t, uint8_t>> gases;
    };
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;
    const Case cases[] = {
        {air(), {}, {}},
        {air(), {}, {{steam_, 90, G}, {co2_, 700, G}, {water_, 30, L}}},
        {liquid(water_, 100), {{oil_, 180, L}}, {{steam_, 255, G}}},
        {w(sand_, 60), {{water_, 200, L}, {steam_, 255, G}}, {}},
        {w(stone_), {}, {{argon_, 40, G}}},
        {w(butter_, 0, S, slab_), {}, {{steam_, 10, G}}},
        {w(wax_, 0, L), {}, {}},
        {w(0), {}, {{co2_, 65535, G}}},
    };
    for (const physics_params_t &params : {params_, physics_params_t{}}) {
        for (const Case &c : cases) {
            put(10, 10, 10, c.word, c.strata);
            if (!c.gases.empty()) {
                gas(10, 10, 10, c.gases);
            }
            const cell_word_t word = chunk_store_block_get(store_, 10, 10, 10);
            const std::vector<cell_run_t> r = runs(10, 10, 10);
            cell_gas_t record{};
            const bool has = chunk_store_gas_get(store_, 10, 10, 10, &record);
            cell_heat_t heat;
            _cell_heat_of(&params, word, r.data(), static_cast<uint8_t>(r.size()), has ? &record : nullptr, &heat);
            EXPECT_EQ(_cell_heat_capacity_of(&params, word, r.data(), static_cast<uint8_t>(r.size()),
                                             has ? &record : nullptr),
                      heat.heat_capacity)
                << "word " << word;
        }
    }
}

} // namespace
