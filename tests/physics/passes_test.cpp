// The passes over woken cells (budget, rotation, catch-up steps, stamps), random ticks, and the preparation and
// pruning of chunks joining a store.
#include "physics_fixture.h"

#include "engine/platform/mem.h"
#include "support/chunk_uniform.h"

#include <cmath>
#include <set>

namespace {

// One call of the step function: the cell's index within its chunk and the time it was given,
// which shows how many steps were caught up.
struct Step {
    uint32_t index;
    float dt;
};

class PassesTest : public PhysicsEnv {
protected:
    void SetUp() override {
        PhysicsEnv::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        a_ = load(0, 0, 0);
        b_ = load(1, 0, 0);
    }
    // Stands in for the real cell step and only records. It puts no cell to sleep, so the same
    // cells are awake again in the next walk; the tests on the cursor and the rotation depend on
    // that.
    static void count_step(chunk_store_t *, const physics_params_t *, float dt, int32_t x, int32_t y, int32_t z,
                           physics_change_fn, void *user) {
        static_cast<PassesTest *>(user)->steps_.push_back(Step{cell_index_from_world(x, y, z), dt});
    }
    // Runs one pass of 0.1 s and keeps only the steps of that pass. The result is true when the
    // budget ran out before all awake cells were stepped. A null state means a pass without
    // cursor, rotation or stamps.
    bool walk(const std::vector<chunk_pos_t> &halo, const std::vector<chunk_pos_t> &overflow,
              physics_tick_state_t *state, uint64_t *deferred = nullptr, uint8_t tier = CELL_TIER_KINETIC) {
        steps_.clear();
        return _pass_walk(store_, &params_, 0.1f, halo.data(), halo.size(), overflow.data(), overflow.size(), state,
                          tier, count_step, nullptr, this, deferred);
    }
    // Wakes the cells with index 0 to n - 1, so the recorded indices can be predicted. A failed
    // assertion leaves only this helper, not the test that called it.
    static void wake_first(chunk_t *chunk, uint32_t n, uint8_t tier = CELL_TIER_KINETIC) {
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_TRUE(chunk_dynamics_wake(chunk, i, 0.0f, 0.0f, tier));
        }
    }
    const chunk_pos_t A{0, 0, 0}, B{1, 0, 0};
    chunk_t *a_ = nullptr;
    chunk_t *b_ = nullptr;
    std::vector<Step> steps_;
};

TEST_F(PassesTest, ABudgetOverrunResumesFromTheCursorAndCatchesUpTheSkippedStep) {
    wake_first(a_, 20000);
    // With the counter and the chunk's stamp both at 5, the first walk is pass 6 and owes a single
    // step of 0.1 s. That walk does not finish the chunk, so in pass 7 the stamp is two behind and
    // the step becomes 0.2 s.
    physics_tick_state_t state{0, 0, 5};
    chunk_dynamics_tier_stamp_set(a_, CELL_TIER_KINETIC, 5); // finished by the pass just before

    EXPECT_TRUE(walk({A}, {}, &state));
    ASSERT_EQ(steps_.size(), PHYSICS_CELL_BUDGET);
    EXPECT_EQ(steps_.front().index, 0u);
    EXPECT_EQ(steps_.back().index, 16383u);
    EXPECT_FLOAT_EQ(steps_.front().dt, 0.1f);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(a_, CELL_TIER_KINETIC), 5u); // not finished: the old stamp stays

    EXPECT_TRUE(walk({A}, {}, &state));
    ASSERT_EQ(steps_.size(), PHYSICS_CELL_BUDGET);
    // The cursor continues at 16384, leaving 20000 - 16384 = 3616 cells up to the end of the list.
    // The other 16384 - 3616 = 12768 steps wrap round to the start and end at index 12767.
    EXPECT_EQ(steps_[0].index, 16384u);
    EXPECT_EQ(steps_[3615].index, 19999u);
    EXPECT_EQ(steps_[3616].index, 0u);
    EXPECT_EQ(steps_.back().index, 12767u);
    EXPECT_FLOAT_EQ(steps_.front().dt, 0.2f);

    // A chunk left behind for 100 passes catches up 64 steps at once.
    chunk_dynamics_tier_stamp_set(a_, CELL_TIER_KINETIC, 1);
    state.pass_counter = 100;
    walk({A}, {}, &state);
    EXPECT_FLOAT_EQ(steps_.front().dt, 6.4f);
}

TEST_F(PassesTest, ListsRotateWithAStateAndAreNeverStampedWithout) {
    // Chunk A wakes only cell 5 and chunk B cells 0 and 1, so the indices alone tell which chunk
    // was walked first.
    ASSERT_TRUE(chunk_dynamics_wake(a_, 5, 0.0f, 0.0f, CELL_TIER_KINETIC));
    wake_first(b_, 2);
    auto order = [&]() {
        std::vector<uint32_t> out;
        for (const Step &s : steps_) {
            out.push_back(s.index);
        }
        return out;
    };
    // Two calls show that the order does not depend on anything remembered: without a state the
    // list begins at A each time, and the stamp stays 0.
    for (int call = 0; call < 2; ++call) {
        EXPECT_FALSE(walk({A, B}, {}, nullptr));
        EXPECT_EQ(order(), (std::vector<uint32_t>{5, 0, 1}));
    }
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(a_, CELL_TIER_KINETIC), 0u);

    // With a state each call starts one chunk later in the list.
    physics_tick_state_t state{};
    walk({A, B}, {}, &state);
    EXPECT_EQ(order(), (std::vector<uint32_t>{5, 0, 1}));
    walk({A, B}, {}, &state);
    EXPECT_EQ(order(), (std::vector<uint32_t>{0, 1, 5}));
    // The rotation counts calls rather than wrapping at the list length of 2. The empty overflow
    // list does not advance its own rotation, and A carries the number of the second pass.
    EXPECT_EQ(state.halo_rotation, 2u);
    EXPECT_EQ(state.overflow_rotation, 0u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(a_, CELL_TIER_KINETIC), 2u);
}

TEST_F(PassesTest, OnlyTheOverflowListIsWalkedWhenTheHaloIsEmpty) {
    wake_first(b_, 3);
    physics_tick_state_t state{};
    EXPECT_FALSE(walk({}, {B}, &state));
    EXPECT_EQ(steps_.size(), 3u);
    EXPECT_EQ(state.halo_rotation, 0u);
    EXPECT_EQ(state.overflow_rotation, 1u);
}

TEST_F(PassesTest, AChunkAwakeOnlyInTheOtherTierTakesTheStampAndNoBudget) {
    wake_first(a_, 10, CELL_TIER_THERMAL);
    physics_tick_state_t state{};
    // The chunk has nothing to step in the kinetic tier, yet it must be stamped. Otherwise a cell
    // woken there later would be charged with catch-up time for passes in which it was asleep.
    EXPECT_FALSE(walk({A}, {}, &state));
    EXPECT_TRUE(steps_.empty());
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(a_, CELL_TIER_KINETIC), 1u);
}

TEST_F(PassesTest, AnExhaustedBudgetDefersTheChunksNotReached) {
    // A uses up the budget to the last cell and still counts as finished, so it gets its stamp.
    // Nothing is left for B: its 10 cells are reported as deferred, and its stamp stays at 0.
    wake_first(a_, PHYSICS_CELL_BUDGET);
    wake_first(b_, 10);
    physics_tick_state_t state{};
    uint64_t deferred = 0;
    EXPECT_TRUE(walk({A}, {B}, &state, &deferred));
    EXPECT_EQ(steps_.size(), PHYSICS_CELL_BUDGET);
    EXPECT_EQ(deferred, 10u);
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(a_, CELL_TIER_KINETIC), 1u); // finished
    EXPECT_EQ(chunk_dynamics_tier_stamp_get(b_, CELL_TIER_KINETIC), 0u);
    EXPECT_FALSE(walk({}, {B}, &state, &deferred));
    EXPECT_EQ(steps_.size(), 10u);
}

TEST_F(PassesTest, KineticTicksRefuseBadArgumentsAndReachEveryCellWithinTwoCalls) {
    const chunk_pos_t list[] = {A};
    EXPECT_FALSE(physics_kinetic_tick(nullptr, &params_, 0.1f, list, 1, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(physics_kinetic_tick(store_, nullptr, 0.1f, list, 1, nullptr, 0, nullptr, nullptr, nullptr));
    EXPECT_FALSE(physics_kinetic_tick(store_, &params_, 0.0f, list, 1, nullptr, 0, nullptr, nullptr, nullptr));
    // NaN needs a case of its own because it compares false with everything, so a plain test for
    // dt <= 0 would let it through.
    EXPECT_FALSE(physics_kinetic_tick(store_, &params_, NAN, list, 1, nullptr, 0, nullptr, nullptr, nullptr));

    // 20480 awake cells of settled stone: the first call steps the budget and warns, the second the rest.
    fill(0, 0, 0, 63, 0, 63, w(bedrock_));
    fill(0, 1, 0, 63, 5, 63, w(stone_));
    wake_box(0, 1, 0, 63, 5, 63);
    log_capture_begin();
    EXPECT_TRUE(physics_kinetic_tick(store_, &params_, 0.1f, list, 1, nullptr, 0, &state_, record, this));
    const std::string log = log_capture_end();
    // The warning reports about 0 deferred cells although 4096 are still awake, because that
    // number covers chunks the pass did not reach, and the only chunk here was reached.
    EXPECT_NE(log.find("[W][Physics] Physics kinetic tick hit the 16384-cell budget with 1 active chunks (1 halo + 0 "
                       "overflow); ~0 cells deferred"),
              std::string::npos)
        << log;
    EXPECT_EQ(chunk_dynamics_tier_count(a_, CELL_TIER_KINETIC), 20480u - PHYSICS_CELL_BUDGET);
    EXPECT_FALSE(physics_kinetic_tick(store_, &params_, 0.1f, list, 1, nullptr, 0, &state_, record, this));
    EXPECT_EQ(chunk_dynamics_tier_count(a_, CELL_TIER_KINETIC), 0u);
}

// The audit wakes cells in the thermal tier when their stored phase does not fit the temperature.
// The set of cells woken there therefore shows which cells a pass picked.
TEST_F(PassesTest, RandomTicksAuditPhasesDeterministically) {
    const chunk_pos_t list[] = {A};
    fill(0, 10, 0, 63, 10, 63, w(water_)); // water kept solid at 288 K: the wrong phase
    gas(5, 40, 5, {{water_, 100, CELL_PHASE_GAS}});
    auto thermal_cells = [&]() {
        std::set<uint32_t> out;
        for (uint32_t p = 0; p < chunk_dynamics_count(a_); ++p) {
            cell_dynamics_t record;
            if (chunk_dynamics_at(a_, p, &record) && (record.tiers & CELL_TIER_THERMAL)) {
                out.insert(record.cell_index);
            }
        }
        return out;
    };
    auto clear = [&]() {
        // Iterates over a finished set rather than the live records, since clearing a record
        // changes the list that thermal_cells walks by position.
        for (uint32_t i : thermal_cells()) {
            chunk_dynamics_clear(a_, i);
        }
    };

    params_.random_tick_frequency = 0;
    // A frequency of 0 switches the pass off altogether, including the audit of gas records, even
    // though the flags here contain the audit bit.
    physics_random_tick(store_, &params_, 0.2f, list, 1, 7, 7, record, this);
    EXPECT_TRUE(thermal_cells().empty());
    params_.random_tick_frequency = 3;
    physics_random_tick(store_, &params_, 0.2f, list, 1, 7, 2, record, this);
    EXPECT_TRUE(thermal_cells().empty()); // no audit without flag 1

    physics_random_tick(store_, &params_, 0.2f, list, 1, 7, 1, record, this);
    const std::set<uint32_t> first = thermal_cells();
    // The gas cell alone would make a set of one, so more than one entry proves that random picks
    // also hit the water layer.
    EXPECT_GT(first.size(), 1u);
    EXPECT_TRUE(first.count(cell_index_from_world(5, 40, 5))); // the lone gas record is always audited
    for (uint32_t i : first) {
        // A layer has 64 x 64 = 4096 cells, so shifting the index right by 12 gives its y. Each
        // woken cell has to lie in the water layer at y 10 or be the gas cell.
        EXPECT_TRUE(i >> 12 == 10 || i == cell_index_from_world(5, 40, 5)) << i;
    }
    clear();
    physics_random_tick(store_, &params_, 0.2f, list, 1, 7, 1, record, this);
    EXPECT_EQ(thermal_cells(), first);
    clear();
    // Only the value 7 changes to 8, and other cells must be picked. Clearing beforehand matters,
    // because leftovers from the last pass would mix into the set.
    physics_random_tick(store_, &params_, 0.2f, list, 1, 8, 1, record, this);
    EXPECT_NE(thermal_cells(), first);

    clear();
    physics_random_tick_cell(store_, &params_, 3, 10, 3, 1, 1, record, this);
    EXPECT_TRUE(awake(3, 10, 3, CELL_TIER_THERMAL));
    physics_random_tick_cell(store_, &params_, 3, 11, 3, 1, 1, record, this); // air: nothing to audit
    EXPECT_FALSE(awake(3, 11, 3, CELL_TIER_THERMAL));
}

TEST_F(PassesTest, PreparingAChunkSetsPhasesAndMovesGasIntoTheRecord) {
    chunk_t *sand = chunk_create(chunk_pos_t{5, 0, 0});
    EXPECT_TRUE(test_chunk_uniform(sand, w(sand_)));
    const uint32_t revision = chunk_revision_get(sand);
    const uint16_t palette = chunk_palette_count(sand);
    // Sand already has the right phase, so preparing must leave the chunk as it was: an unchanged
    // revision and palette show that nothing was written needlessly.
    physics_chunk_init(sand, &params_);
    EXPECT_EQ(chunk_revision_get(sand), revision);
    EXPECT_EQ(chunk_palette_count(sand), palette);
    chunk_destroy(sand);

    chunk_t *fresh = chunk_create(chunk_pos_t{6, 0, 0});
    EXPECT_TRUE(test_chunk_uniform(fresh, air()));
    // The stored phases are wrong on purpose. Steam given as a solid with fill 0 is a full cell,
    // so 255 units move into the gas record and the medium takes its place.
    chunk_block_set(fresh, 1, 1, 1, w(steam_, 0, CELL_PHASE_SOLID));
    chunk_block_set(fresh, 2, 1, 1, w(water_, 100, CELL_PHASE_SOLID));
    // The top of 180 over water filled to 100 makes 80 units of steam. They move to the record
    // despite being marked liquid, and with no other stratum left the cell has no strata
    // afterwards.
    const cell_stratum_t vapour[] = {{steam_, 180, CELL_PHASE_LIQUID}};
    chunk_strata_set(fresh, cell_index_from_local(2, 1, 1), vapour, 1);
    // Wax is a modeled block, so its phase is corrected to solid while block and fill stay the
    // same.
    chunk_block_set(fresh, 3, 1, 1, w(wax_, 0, CELL_PHASE_LIQUID));
    physics_chunk_init(fresh, &params_);

    cell_gas_t gas;
    ASSERT_TRUE(chunk_gas_get(fresh, cell_index_from_local(1, 1, 1), &gas));
    EXPECT_EQ(gas.count, 1);
    EXPECT_EQ(gas.entries[0].block, steam_);
    EXPECT_EQ(gas.entries[0].amount, 255);
    EXPECT_EQ(chunk_block_get(fresh, 1, 1, 1), air());
    ASSERT_TRUE(chunk_gas_get(fresh, cell_index_from_local(2, 1, 1), &gas));
    EXPECT_EQ(gas.entries[0].amount, 80);
    EXPECT_EQ(chunk_block_get(fresh, 2, 1, 1), w(water_, 100, CELL_PHASE_LIQUID));
    chunk_strata_t strata;
    EXPECT_FALSE(chunk_strata_get(fresh, cell_index_from_local(2, 1, 1), &strata));
    EXPECT_EQ(chunk_block_get(fresh, 3, 1, 1), w(wax_, 0, CELL_PHASE_SOLID));
    EXPECT_EQ(chunk_block_get(fresh, 4, 1, 1), air());
    chunk_destroy(fresh);
}

TEST_F(PassesTest, PruningSleepsOrRemovesSettledRecordsAndKeepsTheRest) {
    // Cell 1 is awake in both tiers, and pruning ends only the thermal one. Its record must
    // survive because the kinetic tier still needs it. The offset of 49.9 K counts as settled,
    // whereas the 60 K of cell 3 does not.
    put(1, 1, 1, liquid(water_));
    wake(1, 1, 1, CELL_TIER_KINETIC | CELL_TIER_THERMAL, 49.9f);
    put(2, 1, 1, w(stone_));
    wake(2, 1, 1, CELL_TIER_THERMAL, 10.0f);
    put(3, 1, 1, w(stone_));
    wake(3, 1, 1, CELL_TIER_THERMAL, 60.0f);
    put(4, 1, 1, w(stone_));
    wake(4, 1, 1, CELL_TIER_THERMAL, 1.0f);
    // The offset of 1 K alone would let this cell sleep; the burning keeps it awake in the thermal
    // tier.
    chunk_store_dynamics_set_burn(store_, 4, 1, 1, stone_, 5.0f);
    put(5, 1, 1, w(stone_));
    chunk_store_dynamics_set_wet(store_, 5, 1, 1, water_);
    gas(6, 1, 1, {{steam_, 10, CELL_PHASE_GAS}});
    wake(6, 1, 1, CELL_TIER_THERMAL, 2.0f);

    // Cells 1, 2 and 6 were put to sleep. Cell 5 was never woken, so it does not count, but its
    // record stays because it holds the wetness. Gas in cell 6 does not keep its record.
    EXPECT_EQ(physics_chunk_prune_settled(a_, &params_), 3u);
    cell_dynamics_t record;
    ASSERT_TRUE(chunk_store_dynamics_get(store_, 1, 1, 1, &record));
    EXPECT_EQ(record.tiers, CELL_TIER_KINETIC);
    EXPECT_FALSE(chunk_store_dynamics_get(store_, 2, 1, 1, &record));
    EXPECT_TRUE(awake(3, 1, 1, CELL_TIER_THERMAL));
    EXPECT_TRUE(awake(4, 1, 1, CELL_TIER_THERMAL));
    ASSERT_TRUE(chunk_store_dynamics_get(store_, 5, 1, 1, &record));
    EXPECT_EQ(record.wet_block, water_);
    EXPECT_FALSE(chunk_store_dynamics_get(store_, 6, 1, 1, &record)); // asleep, and dropped without tiers
    EXPECT_EQ(physics_chunk_prune_settled(nullptr, &params_), 0u);
}

} // namespace
