// A cell's matter as runs and slots: reading, ordering, writing back, densities, phases, mass and pressure, and
// the phase transitions with their action substitutions.
#include "physics_fixture.h"

#include "content/actions.h"
#include "content/blocks.h"
#include "engine/platform/rand.h"

#include <cmath>

namespace {

using RunT = std::tuple<uint16_t, uint16_t, uint8_t>; // block, amount, phase

// Flattens runs into tuples, which compare with == and print in a failed expectation without
// operators of their own for cell_run_t.
std::vector<RunT> as_tuples(const std::vector<cell_run_t> &runs) {
    std::vector<RunT> out;
    for (const cell_run_t &r : runs) {
        out.emplace_back(r.block, r.amount, r.phase);
    }
    return out;
}

// Reads the parallel slot arrays up to the first block 0, which ends the list, or up to all 16
// entries when none is empty. Whatever lies behind the first 0 is not looked at.
std::vector<RunT> slot_tuples(const Slots &s) {
    std::vector<RunT> out;
    for (int i = 0; i < 16 && s.blocks[i] != 0; ++i) {
        out.emplace_back(s.blocks[i], s.amounts[i], s.phases[i]);
    }
    return out;
}

class MatterTest : public PhysicsEnv {
protected:
    // A fatal assertion only returns from the function it stands in, so a failure in the base
    // SetUp would still come back here. The check keeps load() from running on a fixture that was
    // not fully built.
    void SetUp() override {
        PhysicsEnv::SetUp();
        if (!HasFatalFailure()) {
            load(0, 0, 0);
        }
    }
};

// A stratum stores the level of its top, not its thickness, so an amount is the difference to the
// level below: fill 200 under a top of 255 gives a water run of 255 - 200 = 55.
TEST_F(MatterTest, RunsReadTheMainBlockThenEachStratumAboveTheLevelBelow) {
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID;
    std::vector<cell_stratum_t> fifteen;
    // Tops at 31, 47, ... 255 make 15 layers of 16 units over a fill of 15. With the main block
    // that is 16 runs, exactly the size of the output array below.
    for (int i = 1; i <= 15; ++i) {
        fifteen.push_back(cell_stratum_t{i % 2 ? water_ : oil_, static_cast<uint8_t>(15 + 16 * i), L});
    }
    // The water top of 15 equals the fill of 15, so it adds 0 units. The 14 oil layers end at 15 +
    // 16 x 14 = 239, which gives 15 runs. The oil neighbours stay separate here, since reading
    // runs does not merge them.
    std::vector<cell_stratum_t> with_flat = {cell_stratum_t{water_, 15, L}};
    for (int i = 1; i <= 14; ++i) {
        with_flat.push_back(cell_stratum_t{oil_, static_cast<uint8_t>(15 + 16 * i), L});
    }
    struct Case {
        const char *name;
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        size_t runs;
        uint8_t total;
        std::vector<RunT> first; // the first runs expected
    };
    const Case cases[] = {
        {"fill 200 under a stratum at 255",
         w(sand_, 200),
         {{water_, 255, L}},
         2,
         255,
         {{sand_, 200, S}, {water_, 55, L}}},
        {"a stratum not above the fill adds nothing", w(sand_, 200), {{water_, 150, L}}, 1, 200, {{sand_, 200, S}}},
        {"fill 15 under 15 strata of 16", w(sand_, 15), fifteen, 16, 255, {{sand_, 15, S}, {water_, 16, L}}},
        {"a flat stratum is skipped and not counted",
         w(sand_, 15),
         with_flat,
         15,
         239,
         {{sand_, 15, S}, {oil_, 16, L}}},
        {"strata without a main block start at 0", 0, {{water_, 100, L}}, 1, 100, {{water_, 100, L}}},
        {"an empty cell has no runs", 0, {}, 0, 0, {}},
    };
    for (const Case &c : cases) {
        put(1, 1, 1, c.word, c.strata);
        cell_run_t out[16];
        // A start value that no case expects, so the empty cell shows that the total is really
        // written as 0.
        uint8_t total = 99;
        const uint8_t n = _cell_runs_at(store_, c.word, 1, 1, 1, out, &total);
        EXPECT_EQ(n, c.runs) << c.name;
        EXPECT_EQ(total, c.total) << c.name;
        const std::vector<RunT> got = as_tuples(std::vector<cell_run_t>(out, out + n));
        // Checks just the runs a case lists, because the long cases name only their first two. The
        // second bound avoids reading past a result that came out too short; the count check above
        // has already reported that.
        for (size_t i = 0; i < c.first.size() && i < got.size(); ++i) {
            EXPECT_EQ(got[i], c.first[i]) << c.name << " run " << i;
        }
    }
}

TEST_F(MatterTest, SlotsMergeEqualNeighboursAndLeaveOutTheMediumAndEmptyRuns) {
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;
    // The levels give sand 60 + 40, air 40, block 0 20, water 40 + 55. The sand joins to 100 and
    // the water to 95, while the air, which is the medium, and the empty run are left out.
    put(1, 1, 1, w(sand_, 60), {{sand_, 100, S}, {air_, 140, G}, {0, 160, S}, {water_, 200, L}, {water_, 255, L}});
    EXPECT_EQ(slot_tuples(slots(1, 1, 1)), (std::vector<RunT>{{sand_, 100, S}, {water_, 95, L}}));
}

// Solids go to the bottom in the order they had, even past a gas between them, as sand and stone
// do. Fluids follow with the denser one lower, so water goes under oil and CO2 under steam. Where
// nothing needs to move, as with juice below water, the order stays and the result is false.
TEST_F(MatterTest, SortingSinksSolidsAndSettlesFluidsByDensityStably) {
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;
    struct Case {
        std::vector<RunT> in, out;
        bool moved;
    };
    const Case cases[] = {
        {{{steam_, 10, G}, {sand_, 20, S}, {water_, 30, L}}, {{sand_, 20, S}, {water_, 30, L}, {steam_, 10, G}}, true},
        {{{oil_, 10, L}, {water_, 20, L}}, {{water_, 20, L}, {oil_, 10, L}}, true},
        {{{juice_, 10, L}, {water_, 20, L}}, {{juice_, 10, L}, {water_, 20, L}}, false},
        {{{sand_, 10, S}, {steam_, 5, G}, {stone_, 20, S}}, {{sand_, 10, S}, {stone_, 20, S}, {steam_, 5, G}}, true},
        {{{steam_, 10, G}, {co2_, 20, G}}, {{co2_, 20, G}, {steam_, 10, G}}, true},
        {{{water_, 10, L}}, {{water_, 10, L}}, false},
    };
    for (const Case &c : cases) {
        Slots s;
        for (size_t i = 0; i < c.in.size(); ++i) {
            // Assigns one tuple across the three parallel arrays. The entries behind the input
            // must be 0, because slot_tuples finds the end of the list by the first empty block.
            std::tie(s.blocks[i], s.amounts[i], s.phases[i]) = c.in[i];
        }
        EXPECT_EQ(_sort_slots(s.blocks, s.phases, s.amounts), c.moved);
        EXPECT_EQ(slot_tuples(s), c.out);
    }
}

TEST_F(MatterTest, WritingRunsSendsGasToTheRecordWithinItsLimits) {
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;

    // Only gas: the medium becomes the main block and the gas joins the record.
    const cell_run_t only_gas[] = {{steam_, 100, G}};
    put(1, 1, 1, w(sand_));
    EXPECT_TRUE(_cell_write_runs(store_, &params_, 1, 1, 1, only_gas, 1));
    EXPECT_EQ(cell_word_block(chunk_store_block_get(store_, 1, 1, 1)), air_);
    EXPECT_EQ(gas_amount(1, 1, 1, steam_), 100u);

    // A ninth distinct gas stays in the cell as a gas stratum.
    put(2, 1, 1, w(sand_, 100));
    // Fills all eight places of the gas record with distinct blocks, so that the ice gas written
    // next finds neither an entry of its own nor a free one.
    gas(2, 1, 1,
        {{steam_, 10, G},
         {co2_, 10, G},
         {argon_, 10, G},
         {water_, 10, G},
         {oil_, 10, G},
         {brine_, 10, G},
         {murk_, 10, G},
         {juice_, 10, G}});
    const cell_run_t ninth[] = {{sand_, 100, S}, {ice_, 50, G}};
    EXPECT_TRUE(_cell_write_runs(store_, &params_, 2, 1, 1, ninth, 2));
    EXPECT_EQ(as_tuples(runs(2, 1, 1)), (std::vector<RunT>{{sand_, 100, S}, {ice_, 50, G}}));
    EXPECT_EQ(gas_amount(2, 1, 1, ice_), 0u);

    // Gas beyond a total of 65535 stays as a stratum as well.
    put(3, 1, 1, w(sand_, 100));
    // 65500 + 100 = 65600 would pass the limit. The CO2 run is not split to fill the remaining 35
    // units: the record takes none of it and the cell keeps all 100.
    gas(3, 1, 1, {{steam_, 65500, G}});
    const cell_run_t crowded[] = {{sand_, 100, S}, {co2_, 100, G}};
    EXPECT_TRUE(_cell_write_runs(store_, &params_, 3, 1, 1, crowded, 2));
    EXPECT_EQ(gas_amount(3, 1, 1, co2_), 0u);
    EXPECT_EQ(as_tuples(runs(3, 1, 1)), (std::vector<RunT>{{sand_, 100, S}, {co2_, 100, G}}));

    // Runs round-trip; writing the same runs again changes and touches nothing.
    const cell_run_t mixed[] = {{sand_, 100, S}, {water_, 100, L}, {oil_, 55, L}, {air_, 0, G}};
    put(4, 1, 1, air());
    EXPECT_TRUE(_cell_write_runs(store_, &params_, 4, 1, 1, mixed, 4));
    EXPECT_EQ(as_tuples(runs(4, 1, 1)), (std::vector<RunT>{{sand_, 100, S}, {water_, 100, L}, {oil_, 55, L}}));
    chunk_t *chunk = chunk_store_get(store_, chunk_pos_t{0, 0, 0});
    // The revision is read after the first write, so an equal value afterwards proves that the
    // second write did not touch the chunk, beyond merely returning false.
    const uint32_t revision = chunk_revision_get(chunk);
    EXPECT_FALSE(_cell_write_runs(store_, &params_, 4, 1, 1, mixed, 4));
    EXPECT_EQ(chunk_revision_get(chunk), revision);

    // A full cell stored with fill 0 equals the same runs written with fill 255.
    put(5, 1, 1, w(sand_, 0));
    const cell_run_t full[] = {{sand_, 255, S}};
    EXPECT_FALSE(_cell_write_runs(store_, &params_, 5, 1, 1, full, 1));

    // Trailing medium gas is dropped; nothing left gives the medium.
    const cell_run_t airy[] = {{water_, 40, L}, {air_, 215, G}};
    EXPECT_TRUE(_cell_write_runs(store_, &params_, 6, 1, 1, airy, 2));
    EXPECT_EQ(as_tuples(runs(6, 1, 1)), (std::vector<RunT>{{water_, 40, L}}));
}

// The scalar density belongs to the block's natural phase, and a factor of 1000 lies between gas
// and condensed matter. The vapour, a gas by nature, has 2 as gas and 2000 as liquid; sand goes
// the other way, from 1600 to 1.6. The anchor keeps 5000 even as gas, and a block without a
// density, or block 0, gives 0.
TEST_F(MatterTest, DensityFollowsPhaseDensitiesThenTheNaturalPhaseOfTheScalar) {
    write("t/blocks/vapour.json", R"({"properties": {"density": 2, "boiling_point": 100}})");
    write("t/blocks/plain.json", R"({"kind": "modeled"})");
    reload();
    const uint16_t vapour = blocks_id_get("t:vapour"), plain = blocks_id_get("t:plain");
    struct Case {
        uint16_t block;
        uint8_t phase;
        float density;
    };
    const Case cases[] = {
        {air_, CELL_PHASE_GAS, 1.2f},       {water_, CELL_PHASE_LIQUID, 1000.0f}, {water_, CELL_PHASE_GAS, 1.0f},
        {vapour, CELL_PHASE_GAS, 2.0f},     {vapour, CELL_PHASE_LIQUID, 2000.0f}, {sand_, CELL_PHASE_GAS, 1.6f},
        {anchor_, CELL_PHASE_GAS, 5000.0f}, {plain, CELL_PHASE_SOLID, 0.0f},      {0, CELL_PHASE_SOLID, 0.0f},
    };
    for (const Case &c : cases) {
        // The cast is needed because a uint8_t would be printed as a character.
        EXPECT_FLOAT_EQ(_run_density(c.block, c.phase), c.density) << c.block << " phase " << int(c.phase);
    }
}

TEST_F(MatterTest, PhaseRuleMovesItsPointsWithPressure) {
    // Each block has just one of the two points, to show what stands in for the other. Without a
    // melting point the boiler is solid below 1 K and liquid from 1 K on; without a boiling point
    // the melter is still liquid at 1e6 K.
    write("t/blocks/boiler.json", R"({"properties": {"boiling_point": 200}})");
    write("t/blocks/melter.json", R"({"properties": {"melting_point": 200}})");
    reload();
    const block_def_t *water = blocks_def_by_id(water_);
    const block_def_t *boiler = blocks_def_by_id(blocks_id_get("t:boiler"));
    const block_def_t *melter = blocks_def_by_id(blocks_id_get("t:melter"));
    struct Case {
        const block_def_t *def;
        float t, p;
        uint8_t phase;
    };
    // The two limits differ at equality: at exactly 273.15 K water is already liquid, while at
    // exactly 373.15 K it is still liquid and boils only above. Melting is tested first, which is
    // why 241.0 K without pressure stays solid although the boiling point is down at 1 K. At 242.5
    // K both points are passed and the solid turns straight into gas.
    const Case cases[] = {
        {water, 273.14f, 101325.0f, 0},
        {water, 273.15f, 101325.0f, 1},
        {water, 373.15f, 101325.0f, 1},
        {water, 373.16f, 101325.0f, 2},
        // P = 0 reads as r = 1e-5: melt = 273.15 (1 + 0.01 ln 1e-5) = 241.7, boil clamps to 1 K.
        {water, 241.0f, 0.0f, 0},
        {water, 242.5f, 0.0f, 2},
        // Twice the pressure: boiling moves to 373.15 (1 + 0.1 ln 2) = 399.0.
        {water, 390.0f, 202650.0f, 1},
        {water, 400.0f, 202650.0f, 2},
        {boiler, 0.5f, 101325.0f, 0},
        {boiler, 1.0f, 101325.0f, 1},
        {boiler, 200.0f, 101325.0f, 1},
        {boiler, 201.0f, 101325.0f, 2},
        {melter, 1e6f, 101325.0f, 1},
        {blocks_def_by_id(wax_), 5000.0f, 101325.0f, 0},
        {blocks_def_by_id(sand_), 5000.0f, 101325.0f, 0},
        {nullptr, 5000.0f, 101325.0f, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(physics_phase_for(c.def, c.t, c.p), c.phase) << c.t << " K " << c.p << " Pa";
    }
    EXPECT_EQ(physics_empty_phase(&params_, 0, 0, 0), CELL_PHASE_GAS);
    // Works on a copy, so that the fixture's own parameters keep their temperature and medium. At
    // 40 K the medium itself counts as solid; with no medium block or no parameters at all the
    // answer is phase 0.
    physics_params_t cold = params_;
    cold.temperature = 40.0f;
    EXPECT_EQ(physics_empty_phase(&cold, 0, 0, 0), CELL_PHASE_SOLID);
    cold.medium_block = 0;
    EXPECT_EQ(physics_empty_phase(&cold, 0, 0, 0), 0);
    EXPECT_EQ(physics_empty_phase(nullptr, 0, 0, 0), 0);
}

TEST_F(MatterTest, MassAndPressureOfCells) {
    const uint8_t L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;
    put(1, 1, 1, w(sand_, 100), {{water_, 200, L}});
    gas(1, 1, 1, {{steam_, 255, G}});
    // The water top of 200 over a fill of 100 is 100 units. Each share is units / 255 x density:
    // about 627.5 for the sand, 392.2 for the water and 0.6 for one full cell of steam in the gas
    // record, which counts towards the mass too.
    EXPECT_NEAR(physics_cell_mass(store_, 1, 1, 1), 100 / 255.0f * 1600 + 100 / 255.0f * 1000 + 0.6f, 1e-3);
    put(2, 1, 1, w(butter_, 0, CELL_PHASE_SOLID, slab_));
    // The slab has fill 0, which would mean full for a plain block. Its shape makes it count as
    // 128 of 255 units, so 128 / 255 x 900 is about 451.8.
    EXPECT_NEAR(physics_cell_mass(store_, 2, 1, 1), 128 / 255.0f * 900, 1e-3);

    struct Case {
        const char *name;
        cell_word_t word;
        std::vector<std::tuple<uint16_t, uint32_t, uint8_t>> gases;
        uint8_t flags;
        float pressure;
    };
    // Gas raises the pressure only once it exceeds the free space: 100 units in 255 leave the
    // ambient 100000 Pa, while 510 / 255 = 2 doubles it. In a vacuum the gas alone counts, and 255
    // units give 101325 Pa. A full cell of water adds 1000 x 9.81 = 9810 Pa.
    const Case cases[] = {
        {"open air", air(), {}, 0, 100000.0f},
        {"a vacuum without gas", air(), {}, CELL_GAS_FLAG_VACUUM, 0.0f},
        {"a vacuum with gas", air(), {{steam_, 255, G}}, CELL_GAS_FLAG_VACUUM, 101325.0f},
        {"gas within the free space", air(), {{steam_, 100, G}}, 0, 100000.0f},
        {"gas pressed to twice the free space", air(), {{steam_, 510, G}}, 0, 200000.0f},
        {"a liquid adds one cell of head", liquid(water_), {}, 0, 109810.0f},
    };
    for (const Case &c : cases) {
        put(3, 1, 1, c.word);
        if (!c.gases.empty() || c.flags) {
            gas(3, 1, 1, c.gases, c.flags);
        }
        EXPECT_NEAR(physics_cell_pressure(store_, &params_, 3, 1, 1), c.pressure, 0.5f) << c.name;
    }
    // The last argument is an offset from the ambient temperature, not an absolute one, so the
    // cell reads 288.15 + 12.5 K. A missing store or missing parameters give 0.
    wake(3, 1, 1, CELL_TIER_KINETIC, 12.5f);
    EXPECT_FLOAT_EQ(physics_cell_temperature(store_, &params_, 3, 1, 1), 288.15f + 12.5f);
    EXPECT_EQ(physics_cell_temperature(store_, nullptr, 3, 1, 1), 0.0f);
    EXPECT_EQ(physics_cell_pressure(nullptr, &params_, 3, 1, 1), 0.0f);
}

// Transitions with actions: melting ice into water, substitutions that double or make items.
class TransitionTest : public MatterTest {
protected:
    void extra_assets() override {
        // Slush melts at 250 K and boils at 400 K, so at the 300 K used for placing it is past
        // melting and well short of boiling. Only the chance of 0.5 in its action then decides
        // between slush and water.
        write("t/blocks/slush.json", R"({"properties": {"density": 950, "melting_point": 250,
                                         "boiling_point": 400}})");
        write("t/actions/melting/ice.json", R"({"target": {"block": "t:ice"}, "results": [{"block": "t:water"}]})");
        write("t/actions/melting/slush.json",
              R"({"target": {"block": "t:slush"}, "chance": 0.5, "results": [{"block": "t:water"}]})");
        write("t/actions/freezing/double.json",
              R"({"target": {"block": "t:juice"}, "results": [{"block": "t:oil", "count": 2}]})");
        write("t/actions/freezing/shards.json",
              R"({"target": {"block": "t:brine"}, "results": [{"item": "t:shard", "count": 1, "max_per_cell": 3}]})");
    }

    // Has to be static to serve as a plain callback, so the test object comes in through the user
    // pointer. That works only while action_item_user is set to the running test.
    static void item(void *user, const char *id, int32_t count, int32_t, int32_t, int32_t, uint16_t max_per_cell) {
        static_cast<TransitionTest *>(user)->items_.push_back({id, count, max_per_cell});
    }
    struct Item {
        // An owned copy of the text, so the entry does not depend on how long the id passed to the
        // callback lives.
        std::string id;
        int32_t count;
        uint16_t max;
    };
    std::vector<Item> items_;
};

TEST_F(TransitionTest, SubstitutionClampsProductsAndRoundsItemsDown) {
    const action_def_t *doubling = actions_def_get("t:actions/freezing/double");
    const action_def_t *shards = actions_def_get("t:actions/freezing/shards");
    ASSERT_NE(doubling, nullptr);
    ASSERT_NE(shards, nullptr);
    params_.action_item_fn = item;
    params_.action_item_user = this;

    // The arrays have room for 16 runs although few are filled, because a substitution may insert
    // products and so lengthen the list in place.
    cell_run_t runs[16] = {{sand_, 30, 0}, {juice_, 200, 1}, {steam_, 25, 2}};
    float t = 250.0f;
    uint8_t products = 0;
    // Takes all 200 units of run 1, so the product replaces that run in its place: the count stays
    // 3 and the steam keeps index 2.
    uint8_t n = _runs_action_substitute(&params_, runs, 3, 1, 200, doubling, 1, 1, 1, &t, 101325.0f, &products);
    ASSERT_EQ(n, 3);
    EXPECT_EQ(products, 1);
    EXPECT_EQ(runs[1].block, oil_);
    EXPECT_EQ(runs[1].amount, 255); // 2 x 200 clamped
    EXPECT_EQ(runs[1].phase, CELL_PHASE_LIQUID);
    EXPECT_EQ(runs[2].block, steam_);

    // Part of a run: the products go directly above what is left.
    cell_run_t part[16] = {{juice_, 100, 1}};
    // Takes 40 of the 100 units. 60 stay as juice, 2 x 40 = 80 units of oil are inserted above
    // them, and the count grows to 2. The products counter is optional and may be null.
    n = _runs_action_substitute(&params_, part, 1, 0, 40, doubling, 1, 1, 1, &t, 101325.0f, nullptr);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(part[0].amount, 60);
    EXPECT_EQ(part[1].block, oil_);
    EXPECT_EQ(part[1].amount, 80);

    // Items: count x amount / 16, rounded down; 15 units give nothing.
    cell_run_t small[16] = {{brine_, 15, 1}};
    // The brine is used up even though 15 / 16 rounds down to no item, so the list ends up empty
    // and the callback is not called.
    n = _runs_action_substitute(&params_, small, 1, 0, 15, shards, 1, 1, 1, &t, 101325.0f, nullptr);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(items_.empty());
    cell_run_t big[16] = {{brine_, 40, 1}};
    // 40 / 16 = 2.5 becomes 2. The callback gets both items in one call with count 2, and the
    // action's max_per_cell is handed on as it is.
    _runs_action_substitute(&params_, big, 1, 0, 40, shards, 1, 1, 1, &t, 101325.0f, nullptr);
    ASSERT_EQ(items_.size(), 1u);
    EXPECT_EQ(items_[0].id, "t:shard");
    EXPECT_EQ(items_[0].count, 2);
    EXPECT_EQ(items_[0].max, 3);
}

TEST_F(TransitionTest, CellsChangePhaseThroughActionsOrTheirPhaseBits) {
    const float p = 101325.0f;
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;
    struct Case {
        const char *name;
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        float t;
        bool changed;
        std::vector<RunT> runs; // after
    };
    // Ice changes its block because an action targets it; water, steam and butter have none here
    // and keep their block with new phase bits. Amounts are kept, and a fill of 0 reads back as
    // 255 units. In the case with strata the new water stays below the sand, so a transition does
    // not sort the cell.
    const Case cases[] = {
        {"ice melts into water through its action", w(ice_), {}, 300.0f, true, {{water_, 255, L}}},
        {"water freezes by its phase bits", liquid(water_, 120), {}, 250.0f, true, {{water_, 120, S}}},
        {"vapour condenses by its phase bits", w(steam_, 0, G), {}, 120.0f, true, {{steam_, 255, L}}},
        {"a melting half slab sheds its shape to fill 128",
         w(butter_, 0, S, slab_),
         {},
         310.0f,
         true,
         {{butter_, 128, L}}},
        {"runs with strata change one by one",
         w(ice_, 100),
         {{sand_, 200, S}, {water_, 255, L}},
         300.0f,
         true,
         {{water_, 100, L}, {sand_, 100, S}, {water_, 55, L}}},
        {"a modeled block stays solid", w(wax_), {}, 330.0f, false, {{wax_, 255, S}}},
        {"nothing to change", w(sand_), {}, 300.0f, false, {{sand_, 255, S}}},
    };
    for (const Case &c : cases) {
        put(1, 1, 1, c.word, c.strata);
        // The temperature goes in by pointer, so each case hands over a copy and the constant
        // table stays untouched.
        float t = c.t;
        uint16_t burning = 0;
        cell_word_t out = 0;
        const bool changed =
            _cell_transition_apply(store_, &params_, 1, 1, 1, 288.15f, p, &t, &burning, &out, nullptr, nullptr);
        EXPECT_EQ(changed, c.changed) << c.name;
        // The output word has to match the stored cell whether or not anything changed, so a
        // caller can go on with it without reading the cell again.
        EXPECT_EQ(out, chunk_store_block_get(store_, 1, 1, 1)) << c.name;
        EXPECT_EQ(as_tuples(runs(1, 1, 1)), c.runs) << c.name;
        EXPECT_EQ(cell_word_shape(out), 0) << c.name;
    }
}

TEST_F(MatterTest, ShedShapeLeavesTheMediumForModeledBlocksAndUnitsForShapes) {
    // Wax is a modeled block, so in a liquid phase it has no units to leave behind. The whole cell
    // becomes the medium, and the sand stratum above goes with it.
    put(1, 1, 1, w(wax_, 0, CELL_PHASE_LIQUID), {{sand_, 255, CELL_PHASE_SOLID}});
    EXPECT_EQ(_shed_shape_if_nonsolid(store_, &params_, 1, 1, 1, chunk_store_block_get(store_, 1, 1, 1),
                                      blocks_def_by_id(wax_)),
              air());
    EXPECT_TRUE(runs(1, 1, 1).size() == 1 && runs(1, 1, 1)[0].block == air_);

    // Orientation 13 of a shaped cell: the axis bits go, the spin (bits 2-3) stays, colour stays.
    const cell_word_t slab = cell_word_make(butter_, slab_, 13, cell_color_pack(1, 2, 3), 0, CELL_PHASE_LIQUID);
    put(2, 1, 1, slab);
    const cell_word_t shed = _shed_shape_if_nonsolid(store_, &params_, 2, 1, 1, slab, blocks_def_by_id(butter_));
    // 13 is binary 1101, and the mask 0x0C keeps 1100 = 12. The slab's volume becomes an explicit
    // fill of 128, since the shape that stood for it is gone.
    EXPECT_EQ(shed, cell_word_make(butter_, 0, 13 & 0x0C, cell_color_pack(1, 2, 3), 128, CELL_PHASE_LIQUID));
    EXPECT_EQ(chunk_store_block_get(store_, 2, 1, 1), shed);

    // A plain word comes back unchanged and unwritten.
    put(3, 1, 1, liquid(water_, 70));
    EXPECT_EQ(_shed_shape_if_nonsolid(store_, &params_, 3, 1, 1, liquid(water_, 70), blocks_def_by_id(water_)),
              liquid(water_, 70));
}

TEST_F(TransitionTest, PlacedBlocksResolveThroughMeltingActionsDeterministically) {
    // 9 is none of the phases, so the checks below show that the function really writes its
    // output.
    uint8_t phase = 9;
    EXPECT_EQ(physics_place_resolve(ice_, 1, 2, 3, 300.0f, 101325.0f, &phase), water_);
    EXPECT_EQ(phase, CELL_PHASE_LIQUID);
    EXPECT_EQ(physics_place_resolve(ice_, 1, 2, 3, 200.0f, 101325.0f, &phase), ice_);
    EXPECT_EQ(phase, CELL_PHASE_SOLID);

    // With a chance of 0.5 the outcome depends only on the cell and the temperature.
    const uint16_t slush = blocks_id_get("t:slush");
    int became_water = 0;
    // The negative y and the very large z take the seed through coordinates far from the origin.
    // The second call with equal arguments must give the same block, since no state may carry over
    // between calls.
    for (int32_t x = 0; x < 64; ++x) {
        const uint16_t first = physics_place_resolve(slush, x, -7, 1 << 30, 300.0f, 101325.0f, nullptr);
        EXPECT_EQ(physics_place_resolve(slush, x, -7, 1 << 30, 300.0f, 101325.0f, nullptr), first);
        // Rebuilds the draw independently: the cell seed xor the temperature cut to a whole
        // number, 300. The first random float from it must be below 0.5 exactly when the block
        // became water, which fixes both the seed formula and the direction of the comparison.
        uint64_t seed = _cell_seed(x, -7, 1 << 30) ^ 300u;
        EXPECT_EQ(first == water_, rand_next_float(&seed) < 0.5f) << x;
        became_water += first == water_;
    }
    // Both outcomes must occur among the 64 cells; otherwise an action that fired in every cell,
    // or in none, could hide behind the repeat check.
    EXPECT_GT(became_water, 0);
    EXPECT_LT(became_water, 64);
}

TEST_F(MatterTest, SeedsWidenCoordinatesAndClampFloats) {
    // A coordinate of -1 has to widen as the unsigned 32-bit value 0xFFFFFFFF. Sign extension
    // would set the upper 32 bits as well and change the seed of cells with negative coordinates.
    EXPECT_EQ(_cell_seed(-1, -1, -1),
              (0xFFFFFFFFull * 0x9E3779B97F4A7C15ull) ^ (0xFFFFFFFFull << 21) ^ (0xFFFFFFFFull << 42));
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so the helper
    // fixes the results: 0 for NaN and the nearest limit for values too large. Ordinary values are
    // cut towards zero, -2.9 to -2. The clamp sends NaN to its lower bound.
    EXPECT_EQ(_float_trunc_i64(NAN), 0);
    EXPECT_EQ(_float_trunc_i64(INFINITY), INT64_MAX);
    EXPECT_EQ(_float_trunc_i64(-1e30f), INT64_MIN);
    EXPECT_EQ(_float_trunc_i64(-2.9f), -2);
    EXPECT_EQ(_float_clamp(NAN, 0.0f, 4.0f), 0.0f);
    EXPECT_EQ(_float_clamp(1e30f, 0.0f, 4.0f), 4.0f);
}

} // namespace
