// Shared fixture of the physics tests: a small block set read from asset files (air as the medium, solids with
// and without support reach, liquids and gases of known densities, an anchored block, a melting "modeled" block
// and a meltable slab), a chunk store and physics parameters at their defaults with air as the medium, plus
// helpers that build cells, run passes and record every change the physics reports.
#pragma once

#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics.h"
#include "world/physics_internal.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

// A cell's slot view.
struct Slots {
    uint16_t blocks[16] = {};
    uint8_t phases[16] = {};
    uint16_t amounts[16] = {};
};

struct Change {
    int32_t x, y, z;
    uint64_t word;
    float delta;
    uint32_t burning;
    uint32_t kinds;
};

class PhysicsEnv : public ContentFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    // Extra asset files a test suite writes before the registries start (actions, say).
    virtual void extra_assets() {}

    // A loaded chunk full of air.
    chunk_t *load(int32_t cx, int32_t cy, int32_t cz);

    static cell_word_t w(uint16_t block, uint8_t fill = 0, uint8_t phase = CELL_PHASE_SOLID, uint8_t shape = 0,
                         uint8_t orientation = 0) {
        return cell_word_make(block, shape, orientation, 0, fill, phase);
    }
    cell_word_t air() const { return w(air_, 0, CELL_PHASE_GAS); }
    cell_word_t liquid(uint16_t block, uint8_t fill = 0) const { return w(block, fill, CELL_PHASE_LIQUID); }

    // Sets word and strata and drops the cell's gases.
    void put(int32_t x, int32_t y, int32_t z, cell_word_t word, const std::vector<cell_stratum_t> &strata = {});
    // Fills a box (inclusive corners) with a word.
    void fill(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, cell_word_t word);
    // Sets the cell's gas entries {block, amount, phase} and flags.
    void gas(int32_t x, int32_t y, int32_t z, const std::vector<std::tuple<uint16_t, uint32_t, uint8_t>> &entries,
             uint8_t flags = 0);
    // The amount of one block and phase in the cell's gas record (0 without).
    uint32_t gas_amount(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase = CELL_PHASE_GAS);
    std::vector<cell_run_t> runs(int32_t x, int32_t y, int32_t z);
    Slots slots(int32_t x, int32_t y, int32_t z);
    // Sum of every run and gas entry of the block in the box (any phase; the medium's gas runs count too).
    uint64_t amount_of(uint16_t block, int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1);

    void wake(int32_t x, int32_t y, int32_t z, uint8_t tiers = CELL_TIER_KINETIC, float delta = 0.0f);
    void wake_box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1,
                  uint8_t tiers = CELL_TIER_KINETIC);
    bool awake(int32_t x, int32_t y, int32_t z, uint8_t tier = CELL_TIER_KINETIC);
    // One kinetic pass over every loaded chunk with the fixture's tick state; true when the budget ran out.
    bool kinetic(float dt = 0.1f);
    // Kinetic passes until no cell is awake in the kinetic tier or the limit is reached; the passes run.
    uint32_t settle(uint32_t limit, float dt = 0.1f);

    static void record(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float delta, uint32_t burning,
                       uint32_t kinds);
    // Recorded changes of one cell with all of the kinds bits.
    std::vector<Change> changes_at(int32_t x, int32_t y, int32_t z, uint32_t kinds = 0) const;

    chunk_store_t *store_ = nullptr;
    physics_params_t params_{};
    physics_tick_state_t state_{};
    std::vector<Change> changes_;

    uint16_t air_ = 0, stone_ = 0, sand_ = 0, bedrock_ = 0, water_ = 0, oil_ = 0, brine_ = 0, murk_ = 0, juice_ = 0;
    uint16_t steam_ = 0, co2_ = 0, argon_ = 0, ice_ = 0, wax_ = 0, butter_ = 0, anchor_ = 0, lamp_ = 0;
    uint8_t slab_ = 0;
};

// Blocks for heat, fire and wetness on top of PhysicsEnv: wood (fuel with a 1 s portion), leaf (a "modeled"
// plant), kindling (burns at once), straw (fuel without fire figures), methane (a fuel gas), heater (keeps its
// temperature, conducts well), moss, snow; and the simulation tags: air feeds fire, water kills it, water and
// brine wet, stone, sand and wood get wet, water evaporates, stone, sand and snow take precipitation. The convective
// coefficient is the server's default.
class HeatEnv : public PhysicsEnv {
protected:
    void SetUp() override;
    void extra_assets() override;

    // One thermal cell step at the cell, and one thermal pass over every loaded chunk.
    void thermal_at(int32_t x, int32_t y, int32_t z, float dt = 0.2f);
    bool thermal(float dt = 0.2f);
    // The cell's dynamics record (zeroed when it has none) and its ambient temperature.
    cell_dynamics_t dyn(int32_t x, int32_t y, int32_t z);
    float ambient(int32_t x, int32_t y, int32_t z);

    uint16_t wood_ = 0, leaf_ = 0, kindling_ = 0, straw_ = 0, methane_ = 0, heater_ = 0, moss_ = 0, snow_ = 0;
};
