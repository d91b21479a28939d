// Hand-built worlds stepped headless through kinetic passes: bridges, pouring water, venting steam, conservation
// of matter, determinism of the chunk bytes, and worlds built to exceed every bound.
#include "physics_fixture.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "support/chunk_uniform.h"

#include <map>

namespace {

// Every test starts with the chunk at the origin loaded and with vented matter counted per block,
// so gas that left the world can be told from gas that was lost.
class WorldTest : public PhysicsEnv {
protected:
    void SetUp() override {
        PhysicsEnv::SetUp();
        // A fatal assertion in the base SetUp only returns from that function, so without this
        // check the chunk would be loaded into a fixture that is half set up.
        if (HasFatalFailure()) {
            return;
        }
        load(0, 0, 0);
        // A lambda without captures converts to a plain function pointer, so it can reach the test
        // only through the user pointer. The position is ignored; only block and amount count.
        params_.vent_fn = [](void *user, uint16_t block, uint16_t amount, int32_t, int32_t, int32_t) {
            static_cast<WorldTest *>(user)->vented_[block] += amount;
        };
        params_.vent_user = this;
    }
    // A hollow box of bedrock: the shell at the given bounds, the inside left as it is.
    void shell(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1) {
        // A cell belongs to the shell when at least one coordinate lies on a bound, so the usable
        // inside is one cell smaller on each side: bounds 9 to 16 leave 10 to 15.
        for (int32_t y = y0; y <= y1; ++y) {
            for (int32_t z = z0; z <= z1; ++z) {
                for (int32_t x = x0; x <= x1; ++x) {
                    if (x == x0 || x == x1 || y == y0 || y == y1 || z == z0 || z == z1) {
                        put(x, y, z, w(bedrock_));
                    }
                }
            }
        }
    }
    std::vector<uint8_t> bytes(chunk_pos_t pos) {
        chunk_t *chunk = chunk_store_get(store_, pos);
        std::vector<uint8_t> out(chunk_serialized_bound(chunk));
        net_buffer_t writer;
        net_buffer_write_init(&writer, out.data(), out.size());
        EXPECT_TRUE(chunk_serialize(chunk, &writer));
        // The buffer was sized for the upper bound. Cutting it to the written length keeps the
        // unused tail out of comparisons between runs.
        out.resize(writer.position);
        return out;
    }
    // Indexing creates an entry at the first vent of a block, so the map stays empty as long as
    // nothing has vented and no test has indexed it.
    std::map<uint16_t, uint64_t> vented_;
};

TEST_F(WorldTest, ABridgeHoldsWithinReachAndFallsBeyondIt) {
    fill(0, 1, 0, 40, 1, 40, w(bedrock_));
    // One pillar for each span, rising from the floor to the height of the bridge. The spans lie
    // ten cells apart in z, so neither holds up the other.
    for (int32_t z : {10, 20}) {
        fill(10, 2, z, 10, 10, z, w(stone_));
    }
    fill(11, 10, 10, 15, 10, 10, w(stone_)); // 5 cells
    fill(11, 10, 20, 30, 10, 20, w(stone_)); // 20 cells
    wake_box(11, 10, 10, 30, 10, 20);
    settle(200);
    EXPECT_EQ(amount_of(stone_, 11, 10, 10, 15, 10, 10), 5u * 255);
    // The long span breaks at a reach of six cells: x 11 to 16 stay up, and the other 14 cells, x
    // 17 to 30, must lie whole on the floor at y 2.
    EXPECT_EQ(amount_of(stone_, 11, 10, 20, 16, 10, 20), 6u * 255);
    EXPECT_EQ(amount_of(stone_, 17, 10, 20, 30, 10, 20), 0u);
    EXPECT_EQ(amount_of(stone_, 17, 2, 20, 30, 2, 20), 14u * 255);
    EXPECT_FALSE(changes_at(30, 2, 20, PHYSICS_CHANGE_LANDED).empty());
}

TEST_F(WorldTest, WaterPouredIntoABasinLevelsOut) {
    shell(9, 1, 9, 16, 8, 16);
    // Four full cells hold 4 x 255 = 1020 units. Spread over the 6 x 6 floor that is about 28
    // units a cell, which is why the water must end in a single layer.
    fill(10, 2, 10, 10, 5, 10, liquid(water_));
    wake_box(10, 2, 10, 10, 5, 10);
    const uint32_t passes = settle(3000);
    // Fewer passes than the limit means that the water came to rest by itself and was not merely
    // cut off.
    EXPECT_LT(passes, 3000u);
    EXPECT_EQ(amount_of(water_, 10, 2, 10, 15, 7, 15), 4u * 255);
    EXPECT_EQ(amount_of(water_, 10, 3, 10, 15, 7, 15), 0u);
    for (int32_t z = 10; z <= 15; ++z) {
        for (int32_t x = 10; x <= 15; ++x) {
            const uint64_t here = amount_of(water_, x, 2, z, x, 2, z);
            EXPECT_GT(here, 0u) << x << "," << z;
            if (x < 15) {
                const uint64_t next = amount_of(water_, x + 1, 2, z, x + 1, 2, z);
                // The amounts are unsigned, so the smaller is taken from the larger; a plain
                // difference could wrap round to a huge value.
                EXPECT_LE(here > next ? here - next : next - here, 7u) << x << "," << z;
            }
        }
    }
}

TEST_F(WorldTest, SteamRisesAndVentsThroughAnOpening) {
    shell(9, 49, 9, 13, 56, 13);
    put(11, 56, 11, air()); // the opening, and a chimney up to the unloaded sky
    for (int32_t y = 57; y <= 63; ++y) {
        // Walls on the four sides of each level keep the steam in the single column above the
        // opening, up to the top of the chunk at y 63.
        for (int s = 0; s < 4; ++s) {
            put(11 + PHYS_SIDES[s][0], y, 11 + PHYS_SIDES[s][1], w(bedrock_));
        }
    }
    for (int32_t z = 10; z <= 12; ++z) {
        for (int32_t x = 10; x <= 12; ++x) {
            gas(x, 50, z, {{steam_, 255, CELL_PHASE_GAS}});
            wake(x, 50, z);
        }
    }
    settle(1000);
    // The box takes in both the room and the chimney, so steam still on its way out is counted and
    // the sum with the vented part must be exact.
    const uint64_t left = amount_of(steam_, 10, 50, 10, 12, 63, 12);
    EXPECT_EQ(vented_[steam_] + left, 9u * 255);
    EXPECT_GE(vented_[steam_], 9u * 255 / 2);
    // What stays is spread too thin under the roof to move on.
    EXPECT_EQ(amount_of(steam_, 10, 50, 10, 12, 54, 12), 0u);
}

TEST_F(WorldTest, TotalMatterOfEveryBlockIsConservedInAClosedBox) {
    shell(1, 1, 1, 8, 8, 8); // inside: 6 x 6 x 6
    uint64_t random = 0x5EEDu;
    const uint8_t S = CELL_PHASE_SOLID, L = CELL_PHASE_LIQUID, G = CELL_PHASE_GAS;
    // The result is narrowed to a byte, so the upper bound must not exceed 255.
    auto amount = [&](uint32_t lo, uint32_t hi) { return static_cast<uint8_t>(rand_range_u32(&random, lo, hi)); };
    for (int32_t y = 2; y <= 7; ++y) {
        for (int32_t z = 2; z <= 7; ++z) {
            for (int32_t x = 2; x <= 7; ++x) {
                switch (rand_range_u32(&random, 0, 9)) {
                case 0:
                case 1:
                    break;
                case 2:
                    put(x, y, z, w(sand_));
                    break;
                case 3:
                    put(x, y, z, liquid(water_, amount(1, 255)));
                    break;
                case 4:
                    put(x, y, z, liquid(oil_, amount(1, 200)), {{brine_, 230, L}});
                    break;
                case 5:
                    put(x, y, z, w(sand_, amount(20, 120)), {{water_, 200, L}});
                    break;
                case 6:
                    // Gas may exceed the 255 units of a full cell: the sum is taken after the
                    // narrowing, so this carbon dioxide entry runs from 101 to 355 units.
                    gas(x, y, z, {{co2_, amount(1, 255) + 100u, G}, {argon_, amount(1, 60), G}});
                    break;
                case 7:
                    gas(x, y, z, {{steam_, amount(1, 255) * 2u, G}});
                    break;
                case 8:
                    put(x, y, z, liquid(brine_, amount(1, 120)), {{oil_, 180, L}, {sand_, 255, S}});
                    break;
                default:
                    put(x, y, z, liquid(oil_, amount(100, 255)));
                    gas(x, y, z, {{steam_, amount(1, 200), G}});
                    break;
                }
            }
        }
    }
    wake_box(2, 2, 2, 7, 7, 7);
    const uint16_t blocks[] = {sand_, water_, oil_, brine_, co2_, steam_, argon_};
    std::map<uint16_t, uint64_t> start;
    for (uint16_t b : blocks) {
        start[b] = amount_of(b, 2, 2, 2, 7, 7, 7);
        // A block that was never placed would pass the conservation check with zero equal to zero,
        // so each must be present at the start.
        EXPECT_GT(start[b], 0u) << b;
    }
    const float steps[] = {0.1f, 0.2f, 0.4f};
    for (int pass = 1; pass <= 1200; ++pass) {
        // Waking six random cells before each pass keeps matter under test after the box would
        // have gone to rest. The step length varies too, so conservation cannot hinge on one
        // value.
        for (int k = 0; k < 6; ++k) {
            wake(static_cast<int32_t>(rand_range_u32(&random, 2, 7)),
                 static_cast<int32_t>(rand_range_u32(&random, 2, 7)),
                 static_cast<int32_t>(rand_range_u32(&random, 2, 7)));
        }
        kinetic(steps[rand_range_u32(&random, 0, 2)]);
        if (pass % 200 == 0) {
            for (uint16_t b : blocks) {
                ASSERT_EQ(amount_of(b, 2, 2, 2, 7, 7, 7), start[b]) << "block " << b << " after pass " << pass;
            }
        }
    }
    EXPECT_TRUE(vented_.empty());
    // The box did settle into layers: no sand is left above liquid or gas in a column.
    for (int32_t z = 2; z <= 7; ++z) {
        for (int32_t x = 2; x <= 7; ++x) {
            // The scan starts at y 3 because the cell below y 2 is the bedrock floor. Only cells
            // with a full 255 units of sand are checked.
            for (int32_t y = 3; y <= 7; ++y) {
                if (amount_of(sand_, x, y, z, x, y, z) == 255) {
                    EXPECT_NE(_gravity_classify(store_, &params_, x, y - 1, z, nullptr), PHYS_CLASS_GAS)
                        << x << "," << y << "," << z;
                }
            }
        }
    }
}

TEST_F(WorldTest, SteppingTheSameWorldTwiceGivesTheSameChunkBytes) {
    auto build_and_run = [&]() {
        // Store, tick state and reports are all made new, because anything left from the first run
        // could change the second or its report count.
        chunk_store_destroy(store_);
        store_ = chunk_store_create();
        state_ = physics_tick_state_t{};
        changes_.clear();
        load(0, 0, 0);
        load(1, 0, 0);
        fill(50, 1, 0, 80, 1, 20, w(bedrock_));
        // Chunks are 64 cells wide, so sand at x 60 to 67 and the water below it cross the border
        // at x 64, and both chunks take part in the result.
        fill(60, 10, 5, 67, 14, 8, w(sand_));
        fill(55, 2, 10, 70, 4, 12, liquid(water_, 180));
        fill(58, 6, 2, 66, 6, 3, liquid(oil_));
        for (int32_t x = 56; x <= 70; x += 2) {
            gas(x, 2, 15, {{co2_, 300, CELL_PHASE_GAS}, {steam_, 90, CELL_PHASE_GAS}});
        }
        wake_box(50, 2, 0, 80, 14, 20);
        for (int i = 0; i < 150; ++i) {
            kinetic(i % 3 == 0 ? 0.4f : 0.1f);
        }
        std::vector<uint8_t> out = bytes(chunk_pos_t{0, 0, 0});
        const std::vector<uint8_t> second = bytes(chunk_pos_t{1, 0, 0});
        out.insert(out.end(), second.begin(), second.end());
        return std::make_pair(out, changes_.size());
    };
    const auto first = build_and_run();
    const auto again = build_and_run();
    // Two worlds in which nothing moved would also be equal, so the run must first prove that it
    // was busy.
    EXPECT_GT(first.second, 1000u);
    EXPECT_EQ(first.second, again.second);
    EXPECT_TRUE(first.first == again.first);
}

TEST_F(WorldTest, PathologicalWorldsFinishTheirStepWithinTheBounds) {
    // A chunk of sand over a chunk of air, every cell awake.
    chunk_t *sand = chunk_create(chunk_pos_t{0, 1, 0});
    EXPECT_TRUE(test_chunk_uniform(sand, w(sand_)));
    sand = chunk_store_put(store_, sand);
    // One bit for each cell, all of them set.
    std::vector<uint64_t> all(CHUNK_CELL_MASK_WORDS, ~uint64_t{0});
    chunk_dynamics_wake_mask(sand, all.data(), CELL_TIER_KINETIC);
    const chunk_pos_t list[] = {{0, 1, 0}};
    log_capture_begin();
    EXPECT_TRUE(physics_kinetic_tick(store_, &params_, 0.1f, list, 1, nullptr, 0, &state_, record, this));
    log_capture_end(); // the budget and body warnings (throttled process-wide, so not checked here)
    // Only the sand chunk is listed for the step, yet its lowest layer, at y 64, must be able to
    // fall into y 63 of the chunk below.
    EXPECT_EQ(cell_word_block(chunk_store_block_get(store_, 0, 63, 0)), sand_); // groups of it fell
    // More than half of the cells are still awake afterwards: a single pass may leave work for
    // later ones.
    EXPECT_GT(chunk_dynamics_tier_count(sand, CELL_TIER_KINETIC), CHUNK_CELL_COUNT / 2);

    // A chunk whose every cell holds a saturated record of eight gases.
    chunk_t *gassy = chunk_store_get(store_, chunk_pos_t{0, 0, 0});
    // The first four amounts add up to 65535, the largest 16-bit value, and four entries of one
    // unit bring the record to its limit of eight.
    const cell_gas_entry_t eight[] = {{steam_, 20000, 2, 0}, {co2_, 20000, 2, 0}, {argon_, 20000, 2, 0},
                                      {water_, 5535, 2, 0},  {oil_, 1, 1, 0},     {brine_, 1, 1, 0},
                                      {murk_, 1, 0, 0},      {juice_, 1, 0, 0}};
    // Twice the cell budget is filled and woken, so there is more awake work than the budget
    // covers.
    for (uint32_t i = 0; i < 2 * PHYSICS_CELL_BUDGET; ++i) {
        ASSERT_TRUE(chunk_gas_set(gassy, i, eight, 8));
        ASSERT_TRUE(chunk_dynamics_wake(gassy, i, 0.0f, 0.0f, CELL_TIER_KINETIC));
    }
    const chunk_pos_t below[] = {{0, 0, 0}};
    EXPECT_TRUE(physics_kinetic_tick(store_, &params_, 0.1f, below, 1, nullptr, 0, &state_, record, this));
}

} // namespace
