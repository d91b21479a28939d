/*
 * Checks the block raycast, the material lookup at a point and the ray against box test on small
 * hand-built worlds. Most tests place cells through the fixture, send rays with cast() and compare
 * the returned record using expect_miss or expect_cell. A cell is treated as a stack of runs (main
 * content, strata, then gas), and the expected distances follow from where those runs start and
 * end. Fill levels count in 256ths of a cell, so 128 is half a cell. The box test at the end needs
 * no world.
 */
#include "world/raycast.h"

#include "movement_fixture.h"

#include <cmath>
#include <limits>

namespace {

class RaycastTest : public WorldFixture {
protected:
    // Each call also checks that the return value agrees with the hit flag in the record, so the
    // tests only look at the record. A null target leaves the choice of what counts as a hit to
    // the raycast itself.
    raycast_hit_t cast(float ox, float oy, float oz, float dx, float dy, float dz, float max_distance = 8.0f,
                       raycast_target_fn target = nullptr, void *user = nullptr) {
        const float origin[3] = {ox, oy, oz};
        const float dir[3] = {dx, dy, dz};
        raycast_hit_t hit;
        // The junk bytes make a field that a miss leaves unwritten show up in expect_miss. With a
        // zeroed record, such a field would pass unnoticed.
        memset(&hit, 0x5A, sizeof(hit));
        const bool result = raycast_blocks(store, origin, dir, max_distance, target, user, &hit);
        EXPECT_EQ(result, hit.hit == 1);
        return hit;
    }
    // A miss must clear the whole record, with -1 as the face. The face alone does not tell a miss
    // from a hit, because a ray that starts inside a solid cell reports -1 too.
    static void expect_miss(const raycast_hit_t &hit) {
        EXPECT_EQ(hit.hit, 0);
        EXPECT_EQ(hit.cell_x, 0);
        EXPECT_EQ(hit.cell_y, 0);
        EXPECT_EQ(hit.cell_z, 0);
        EXPECT_EQ(hit.word, 0u);
        EXPECT_EQ(hit.face, -1);
        EXPECT_EQ(hit.distance, 0.0f);
        EXPECT_EQ(hit.point_x, 0.0f);
        EXPECT_EQ(hit.point_y, 0.0f);
        EXPECT_EQ(hit.point_z, 0.0f);
    }
    // Faces are numbered by the side that the ray enters: 0 low y, 1 high y, 2 low z, 3 high z, 4
    // low x and 5 high x. A ray going along +x therefore reports 4.
    static void expect_cell(const raycast_hit_t &hit, int32_t x, int32_t y, int32_t z, int32_t face) {
        EXPECT_EQ(hit.hit, 1);
        EXPECT_EQ(hit.cell_x, x);
        EXPECT_EQ(hit.cell_y, y);
        EXPECT_EQ(hit.cell_z, z);
        EXPECT_EQ(hit.face, face);
    }
    // Both outputs may be null; the pointers are passed on as they are.
    bool material(float x, float y, float z, uint16_t *block, uint8_t *phase) {
        const float p[3] = {x, y, z};
        return raycast_material_at(store, p, block, phase);
    }

    // Refusing a run does not end the ray: it goes on to the next run, which may lie in the same
    // cell. Block 0 is refused here as well.
    static bool no_gases(uint16_t block, uint8_t phase, void *) { return block != 0 && phase != CELL_PHASE_GAS; }
    // The user pointer must point to a uint16_t that outlives the cast. Tests change that variable
    // between casts to aim at another block.
    static bool only_block(uint16_t block, uint8_t, void *user) { return block == *static_cast<uint16_t *>(user); }
};

// With the origin in solid content no side is crossed, so the face is -1, the distance 0 and the
// hit point is the origin itself.
TEST_F(RaycastTest, StartingInsideASolidCellHitsItAtOnce) {
    set(2, 3, 4, word(stone));
    const raycast_hit_t hit = cast(2.5f, 3.5f, 4.5f, 1.0f, 0.0f, 0.0f);
    expect_cell(hit, 2, 3, 4, -1);
    EXPECT_EQ(hit.word, word(stone));
    EXPECT_EQ(hit.distance, 0.0f);
    EXPECT_EQ(hit.point_x, 2.5f);
    EXPECT_EQ(hit.point_y, 3.5f);
}

TEST_F(RaycastTest, FacesAndPointsOfFullCells) {
    set(5, 5, 5, word(stone));
    struct Case {
        // Cell 5 spans 5 to 6 on each axis. From 0.5 going up the near side is at 5, so the
        // distance is 4.5; from 9.5 going down it is at 6, so 3.5.
        float ox, oy, oz, dx, dy, dz;
        int32_t face;
        float distance;
    } cases[] = {
        {5.5f, 0.5f, 5.5f, 0, 1, 0, 0, 4.5f}, {5.5f, 9.5f, 5.5f, 0, -1, 0, 1, 3.5f},
        {5.5f, 5.5f, 0.5f, 0, 0, 1, 2, 4.5f}, {5.5f, 5.5f, 9.5f, 0, 0, -1, 3, 3.5f},
        {0.5f, 5.5f, 5.5f, 1, 0, 0, 4, 4.5f}, {9.5f, 5.5f, 5.5f, -1, 0, 0, 5, 3.5f},
        {0.5f, 5.5f, 5.5f, 2, 0, 0, 4, 4.5f}, // the direction is normalised
    };
    for (const Case &c : cases) {
        const raycast_hit_t hit = cast(c.ox, c.oy, c.oz, c.dx, c.dy, c.dz);
        expect_cell(hit, 5, 5, 5, c.face);
        EXPECT_FLOAT_EQ(hit.distance, c.distance);
        // Only one direction component is nonzero in each case, so dividing by the absolute sum
        // normalises it. For dx = 2 this gives 0.5 + 1 * 4.5 = 5.
        EXPECT_FLOAT_EQ(hit.point_x, c.ox + c.dx / std::fabs(c.dx + c.dy + c.dz) * c.distance);
    }
    // An oblique ray that enters the cell through its side hits that side.
    const raycast_hit_t hit = cast(3.0f, 5.7f, 5.5f, 1.0f, -0.2f, 0.0f);
    // The ray reaches x = 5 after 2 units of x, where y has dropped from 5.7 to 5.3. That is still
    // inside the cell's height, so it enters through the low x side and not the top.
    expect_cell(hit, 5, 5, 5, 4);
}

TEST_F(RaycastTest, HalfFilledCellIsHitAtItsFillHeight) {
    set(3, 10, 0, word(stone, CELL_PHASE_SOLID, 128));
    // A fill of 128 puts the top at 10 + 128/256 = 10.5, and 15 - 10.5 gives the distance of 4.5.
    raycast_hit_t hit = cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f);
    expect_cell(hit, 3, 10, 0, 1);
    EXPECT_FLOAT_EQ(hit.distance, 4.5f);
    EXPECT_FLOAT_EQ(hit.point_y, 10.5f);

    // From the side above the fill the ray passes through the cell.
    expect_miss(cast(0.5f, 10.7f, 0.5f, 1.0f, 0.0f, 0.0f));
    // Below the fill it enters through the cell's side: the run starts where the cell starts.
    hit = cast(0.5f, 10.25f, 0.5f, 1.0f, 0.0f, 0.0f);
    expect_cell(hit, 3, 10, 0, 4);
    EXPECT_FLOAT_EQ(hit.distance, 2.5f);

    // Entering the cell through its side above the fill and going down onto it hits the top.
    hit = cast(1.5f, 11.5f, 0.5f, 1.0f, -0.5f, 0.0f);
    // The ray drops half a unit per unit of x. It enters the cell at x = 3 with y = 10.75, above
    // the fill, and meets the top at y = 10.5 when x is 3.5.
    expect_cell(hit, 3, 10, 0, 1);
    EXPECT_FLOAT_EQ(hit.point_x, 3.5f);
    EXPECT_FLOAT_EQ(hit.point_y, 10.5f);

    // The fill rounds up to whole sixteenths: 1 is 1/16.
    set(3, 10, 0, word(stone, CELL_PHASE_SOLID, 1));
    hit = cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f);
    EXPECT_FLOAT_EQ(hit.point_y, 10.0625f);
}

TEST_F(RaycastTest, LayersTurnWithTheLayeringAxis) {
    // Half a cell along X fills x 3..3.5, along Z z 0..0.5.
    set(3, 10, 0, word(stone, CELL_PHASE_SOLID, 128, CELL_AXIS_X));
    // The ray comes from the open half, travels through x 4 to 3.5 and meets the filled half
    // there. The reported face follows the layering axis, so it is the high x side and not the
    // top.
    raycast_hit_t hit = cast(8.5f, 10.5f, 0.5f, -1.0f, 0.0f, 0.0f);
    expect_cell(hit, 3, 10, 0, 5);
    EXPECT_FLOAT_EQ(hit.point_x, 3.5f);

    set(3, 10, 0, word(stone, CELL_PHASE_SOLID, 128, CELL_AXIS_Z));
    hit = cast(3.5f, 10.5f, 6.5f, 0.0f, 0.0f, -1.0f);
    expect_cell(hit, 3, 10, 0, 3);
    EXPECT_FLOAT_EQ(hit.point_z, 0.5f);
}

TEST_F(RaycastTest, StrataStackAboveTheMainContent) {
    // Stone to 4/16, water to 8/16, a stratum that does not reach above the water (skipped), then sand to 12/16.
    set(3, 10, 0, word(stone, CELL_PHASE_SOLID, 64));
    // Stratum levels are heights above the cell floor, not thicknesses: sand at 192 ends at 12/16
    // and begins where the water ends. Steam at 96 would end at 6/16, under the water's 8/16, so
    // it gets no run.
    set_strata(3, 10, 0,
               {cell_stratum_t{water, 128, CELL_PHASE_LIQUID}, cell_stratum_t{steam, 96, CELL_PHASE_GAS},
                cell_stratum_t{sand, 192, CELL_PHASE_SOLID}});
    raycast_hit_t hit = cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f);
    EXPECT_FLOAT_EQ(hit.point_y, 10.75f);

    uint16_t want = water;
    // The filter turns down the sand, and the ray goes on down within the same cell to the water
    // surface at 10.5.
    hit = cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f, 8.0f, only_block, &want);
    expect_cell(hit, 3, 10, 0, 1);
    EXPECT_FLOAT_EQ(hit.point_y, 10.5f);
    want = stone;
    hit = cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f, 8.0f, only_block, &want);
    EXPECT_FLOAT_EQ(hit.point_y, 10.25f);
    want = steam;
    // The skipped stratum cannot be hit even when it is the only block asked for.
    expect_miss(cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f, 8.0f, only_block, &want));

    // A gas-phase stratum covers the whole cell.
    set_strata(3, 10, 0, {cell_stratum_t{steam, 128, CELL_PHASE_GAS}});
    want = steam;
    // The height 10.9 lies above 10.5, where level 128 would end if it were read as a surface. The
    // hit shows that the level does not limit a gas stratum.
    hit = cast(3.5f, 10.9f, 5.5f, 0.0f, 0.0f, -1.0f, 8.0f, only_block, &want);
    expect_cell(hit, 3, 10, 0, 3);

    // A cell of block 0 with strata: the strata start at the floor.
    set(4, 10, 0, word(0));
    set_strata(4, 10, 0, {cell_stratum_t{sand, 64, CELL_PHASE_SOLID}});
    hit = cast(4.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f);
    expect_cell(hit, 4, 10, 0, 1);
    EXPECT_FLOAT_EQ(hit.point_y, 10.25f);
}

// A liquid surface below the cell top reaches to the top when the cell above holds the same liquid.
TEST_F(RaycastTest, LiquidSurfaceJoinsTheLiquidAbove) {
    struct Case {
        const char *name;
        int32_t y; // the water cell; 63 puts the cell above into the next chunk up
        cell_word_t above;
        uint8_t axis;
        bool hit;
    } cases[] = {
        {"water above", 10, word(water, CELL_PHASE_LIQUID), CELL_AXIS_Y, true},
        {"water above across a chunk border", -1, word(water, CELL_PHASE_LIQUID, 32), CELL_AXIS_Y, true},
        {"nothing above", 10, word(0), CELL_AXIS_Y, false},
        {"ice above", 10, word(water, CELL_PHASE_SOLID), CELL_AXIS_Y, false},
        {"other liquid above", 10, word(sand, CELL_PHASE_LIQUID), CELL_AXIS_Y, false},
        {"layered along code 3", 10, word(water, CELL_PHASE_LIQUID), 3, false},
    };
    // The water's own surface is at 160/256 = 0.625 and the ray runs at 0.8, so it hits only if
    // the liquid is taken to reach the cell top. For y = -1 the cell above is y = 0, which belongs
    // to another chunk. A fill of 32 in the upper cell is enough to join.
    for (const Case &c : cases) {
        set(3, c.y, 0, word(water, CELL_PHASE_LIQUID, 160, c.axis));
        set(3, c.y + 1, 0, c.above);
        const raycast_hit_t hit = cast(0.5f, static_cast<float>(c.y) + 0.8f, 0.5f, 1.0f, 0.0f, 0.0f);
        EXPECT_EQ(hit.hit, c.hit ? 1 : 0) << c.name;
        if (c.hit) {
            expect_cell(hit, 3, c.y, 0, 4);
        }
        set(3, c.y, 0, word(0));
        set(3, c.y + 1, 0, word(0));
    }
    // Without the liquid above the surface stays at 10/16: a ray at 0.6 still hits.
    set(3, 10, 0, word(water, CELL_PHASE_LIQUID, 160));
    // 0.6 is below 0.625, so this hit does not depend on the cell above.
    expect_cell(cast(0.5f, 10.6f, 0.5f, 1.0f, 0.0f, 0.0f), 3, 10, 0, 4);
}

TEST_F(RaycastTest, GasesShowWhenTheyAddUpToMoreThanSixtyTwo) {
    // 40 + 22 = 62 is the largest sum that still counts as empty; the 40 + 23 = 63 further down is
    // the first that is hit.
    set_gas(3, 10, 0, {cell_gas_entry_t{smoke, 40, CELL_PHASE_GAS, 0}, cell_gas_entry_t{steam, 22, CELL_PHASE_GAS, 0}});
    expect_miss(cast(0.5f, 10.5f, 0.5f, 1.0f, 0.0f, 0.0f));
    // The outputs start at 7 so that the checks for 0 prove that a failed lookup writes them.
    uint16_t block = 7;
    uint8_t phase = 7;
    EXPECT_FALSE(material(3.5f, 10.5f, 0.5f, &block, &phase));
    EXPECT_EQ(block, 0);
    EXPECT_EQ(phase, 0);

    set_gas(3, 10, 0, {cell_gas_entry_t{smoke, 40, CELL_PHASE_GAS, 0}, cell_gas_entry_t{steam, 23, CELL_PHASE_GAS, 0}});
    const raycast_hit_t hit = cast(0.5f, 10.5f, 0.5f, 1.0f, 0.0f, 0.0f);
    expect_cell(hit, 3, 10, 0, 4);
    ASSERT_TRUE(material(3.5f, 10.5f, 0.5f, &block, &phase));
    EXPECT_EQ(block, smoke) << "the largest amount";
    EXPECT_EQ(phase, CELL_PHASE_GAS);
    // The same gas is let through once the filter refuses the gas phase.
    expect_miss(cast(0.5f, 10.5f, 0.5f, 1.0f, 0.0f, 0.0f, 8.0f, no_gases));

    // On equal amounts the first entry of the record (sorted by block) wins.
    set_gas(3, 10, 0, {cell_gas_entry_t{smoke, 50, CELL_PHASE_GAS, 0}, cell_gas_entry_t{steam, 50, CELL_PHASE_GAS, 0}});
    ASSERT_TRUE(material(3.5f, 10.5f, 0.5f, &block, &phase));
    // The test does not rely on which of the two blocks has the smaller number, hence std::min.
    EXPECT_EQ(block, std::min(smoke, steam));
}

TEST_F(RaycastTest, GasFillsTheCellAboveTheSolidTop) {
    set(3, 10, 0, word(stone, CELL_PHASE_SOLID, 128));
    // Stone takes 10 to 10.5 and the smoke the rest up to 11. From above the ray meets the smoke
    // at the cell top, and with gases refused it goes on to the stone at 10.5.
    set_gas(3, 10, 0, {cell_gas_entry_t{smoke, 100, CELL_PHASE_GAS, 0}});
    raycast_hit_t hit = cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f);
    expect_cell(hit, 3, 10, 0, 1);
    EXPECT_FLOAT_EQ(hit.point_y, 11.0f) << "the gas above the stone is met first";
    hit = cast(3.5f, 15.0f, 0.5f, 0.0f, -1.0f, 0.0f, 8.0f, no_gases);
    EXPECT_FLOAT_EQ(hit.point_y, 10.5f);

    uint16_t block;
    uint8_t phase;
    ASSERT_TRUE(material(3.5f, 10.75f, 0.5f, &block, &phase));
    EXPECT_EQ(block, smoke);
    ASSERT_TRUE(material(3.5f, 10.25f, 0.5f, &block, &phase));
    EXPECT_EQ(block, stone);
    EXPECT_EQ(phase, CELL_PHASE_SOLID);
    ASSERT_TRUE(material(3.5f, 10.5f, 0.5f, &block, nullptr)) << "the shared boundary belongs to the lower run";
    EXPECT_EQ(block, stone);

    // A full cell leaves no room for a gas run.
    set(3, 10, 0, word(stone));
    ASSERT_TRUE(material(3.5f, 10.75f, 0.5f, &block, &phase));
    EXPECT_EQ(block, stone);
}

TEST_F(RaycastTest, ShapedModeledAndUnknownBlocksAreWholeCells) {
    // Each word must be hit over the full cell height. A fill of 64 read as a level would end at
    // 10.25 and the ray at 10.9 would pass over it. The smoke is refused by the filter, so the
    // reported word has to come from the block itself.
    for (cell_word_t w : {word(stone, CELL_PHASE_SOLID, 0, 0, slab), word(stone, CELL_PHASE_SOLID, 0, 0, slab, 4),
                          word(post, CELL_PHASE_SOLID, 64), word(tuft), word(65000, CELL_PHASE_SOLID, 64)}) {
        set(3, 10, 0, w);
        set_gas(3, 10, 0, {cell_gas_entry_t{smoke, 100, CELL_PHASE_GAS, 0}});
        const raycast_hit_t hit = cast(0.5f, 10.9f, 0.5f, 1.0f, 0.0f, 0.0f, 8.0f, no_gases);
        expect_cell(hit, 3, 10, 0, 4);
        EXPECT_EQ(hit.word, w);
        EXPECT_FLOAT_EQ(hit.distance, 2.5f);
        set_gas(3, 10, 0, {});
    }
}

// At equal boundary parameters X steps before Y and Z, and Y before Z.
TEST_F(RaycastTest, TiesStepAlongXThenY) {
    set(1, 0, 0, word(stone));
    set(0, 1, 0, word(sand));
    set(0, 0, 1, word(water));
    // Equal components from a cell centre reach both boundaries at the same parameter, which
    // forces the tie. Each placed cell holds a different block, and the cell that is hit shows
    // which axis stepped first.
    const float d = std::sqrt(0.5f);
    raycast_hit_t hit = cast(0.5f, 0.5f, 0.5f, d, d, 0.0f);
    expect_cell(hit, 1, 0, 0, 4);
    hit = cast(0.5f, 0.5f, 0.5f, d, 0.0f, d);
    expect_cell(hit, 1, 0, 0, 4);
    hit = cast(0.5f, 0.5f, 0.5f, 0.0f, d, d);
    // With no x component the tie is between Y and Z, and Y steps first into the cell above the
    // origin, through its low y side.
    expect_cell(hit, 0, 1, 0, 0);
}

TEST_F(RaycastTest, MaxDistanceEndsTheWalk) {
    set(9, 0, 0, word(stone)); // entered at 8.5
    expect_miss(cast(0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 8.0f));
    // The limit is inclusive: entering at exactly 8.5 still counts.
    raycast_hit_t hit = cast(0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 8.5f);
    expect_cell(hit, 9, 0, 0, 4);

    // Hits inside the last cell beyond the distance do not count either.
    set(8, 0, 0, word(stone, CELL_PHASE_SOLID, 128, CELL_AXIS_X)); // x 8..8.5, entered at 7.5
    // A negative distance misses even though the origin sits on the edge of the filled half.
    expect_miss(cast(8.5f, 0.5f, 0.5f, -1.0f, 0.0f, 0.0f, -1.0f));
    expect_cell(cast(0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 7.5f), 8, 0, 0, 4);
    expect_miss(cast(0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 7.49f));
}

TEST_F(RaycastTest, AtMostEightThousandCellsAreVisited) {
    // Cells 0.. along +x from x = 0.5: the cell x = 8191 is the 8,192nd.
    load_chunk(127, 0, 0);
    // Chunks are 64 cells wide, so chunk 127 ends at x = 8191 and chunk 128 starts at 8192. The
    // chunks between these and the origin need not be held: the ray crosses them as empty, but
    // their cells still count as visited.
    load_chunk(128, 0, 0);
    set(8191, 0, 0, word(stone));
    expect_cell(cast(0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 1e6f), 8191, 0, 0, 4);
    set(8191, 0, 0, word(0));
    set(8192, 0, 0, word(stone));
    // x = 8192 would be the 8,193rd cell. The distance limit of 1e6 is far away, so the miss comes
    // from the cap on visited cells.
    expect_miss(cast(0.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 1e6f));
    // The same cell from nearer by is found.
    expect_cell(cast(8000.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 1e6f), 8192, 0, 0, 4);
}

TEST_F(RaycastTest, UnheldChunksAreEmptyAndBadArgumentsMiss) {
    set(-1, 0, 0, word(stone));
    expect_cell(cast(-60.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 100.0f), -1, 0, 0, 4);
    // x 64.. is not held; the ray passes through it.
    expect_miss(cast(60.5f, 0.5f, 0.5f, 1.0f, 0.0f, 0.0f, 100.0f));

    const float origin[3] = {-3.5f, 0.5f, 0.5f};
    const float dir[3] = {1.0f, 0.0f, 0.0f};
    // Too short to be normalised, so it is treated like no direction at all.
    const float tiny[3] = {1e-9f, 0.0f, 0.0f};
    const float nan_dir[3] = {std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f};
    raycast_hit_t hit;
    // Filled with junk so that the expect_miss below proves that the record is cleared even when
    // the store is null.
    memset(&hit, 0x5A, sizeof(hit));
    EXPECT_FALSE(raycast_blocks(nullptr, origin, dir, 8.0f, nullptr, nullptr, &hit));
    expect_miss(hit);
    EXPECT_FALSE(raycast_blocks(store, origin, tiny, 8.0f, nullptr, nullptr, &hit));
    EXPECT_FALSE(raycast_blocks(store, origin, nan_dir, 8.0f, nullptr, nullptr, &hit));
    EXPECT_FALSE(raycast_blocks(store, nullptr, dir, 8.0f, nullptr, nullptr, &hit));
    EXPECT_TRUE(raycast_blocks(store, origin, dir, 8.0f, nullptr, nullptr, nullptr)) << "the hit record is optional";
    // 3e9 lies beyond the largest int32_t, 2147483647, so the origin has no cell.
    const float far[3] = {3e9f, 0.5f, 0.5f};
    EXPECT_FALSE(raycast_blocks(store, far, dir, 8.0f, nullptr, nullptr, &hit));
    // The nearest float is 2147483008, 640 cells before the end of the int32_t range. The walk
    // gets there before it has used up its 8,192 cells, and has to stop instead of overflowing the
    // cell coordinate.
    const float edge[3] = {2147483000.0f, 0.5f, 0.5f};
    EXPECT_FALSE(raycast_blocks(store, edge, dir, 1e6f, nullptr, nullptr, &hit)) << "walks off the cell range";
}

TEST_F(RaycastTest, MaterialAtAPoint) {
    set(3, 10, 0, word(water, CELL_PHASE_LIQUID, 160));
    uint16_t block = 9;
    uint8_t phase = 9;
    ASSERT_TRUE(material(3.5f, 10.3f, 0.5f, &block, &phase));
    EXPECT_EQ(block, water);
    EXPECT_EQ(phase, CELL_PHASE_LIQUID);
    // The surface is at 10.625, so 10.3 was in the water and 10.8 is above it, until the water
    // placed in the cell above lifts the surface to the cell top.
    EXPECT_FALSE(material(3.5f, 10.8f, 0.5f, &block, &phase)) << "above the surface";
    EXPECT_EQ(block, 0);
    set(3, 11, 0, word(water, CELL_PHASE_LIQUID));
    EXPECT_TRUE(material(3.5f, 10.8f, 0.5f, &block, &phase)) << "the surface joins the water above";
    EXPECT_TRUE(material(3.5f, 10.8f, 0.5f, nullptr, nullptr));

    set(-2, -3, -4, word(stone));
    // Negative coordinates round down: -1.5 belongs to cell -2. Truncating toward zero would look
    // in cell -1.
    ASSERT_TRUE(material(-1.5f, -2.5f, -3.5f, &block, &phase));
    EXPECT_EQ(block, stone);

    block = 9;
    EXPECT_FALSE(material(100.5f, 0.5f, 0.5f, &block, &phase)) << "chunk not held";
    EXPECT_EQ(block, 0);
    const float p[3] = {3.5f, 10.3f, 0.5f};
    EXPECT_FALSE(raycast_material_at(nullptr, p, &block, &phase));
    EXPECT_FALSE(raycast_material_at(store, nullptr, &block, &phase));
}

// The result t counts in lengths of the given direction, which is not normalised: with d = 2 the
// face 2 units away is at t = 1. An origin on a face counts as inside. The last diagonal leaves
// the x range at t = 3 and reaches y = 0 only at t = 3.5, so the two ranges do not overlap.
TEST(RaycastAabbTest, SlabTest) {
    const float lo[3] = {2.0f, 0.0f, 0.0f};
    const float hi[3] = {3.0f, 1.0f, 1.0f};
    struct Case {
        const char *name;
        float o[3], d[3], max_t;
        bool hit;
        float t;
    } cases[] = {
        {"ahead", {0.0f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.0f}, 10.0f, true, 2.0f},
        {"ahead, unnormalised", {0.0f, 0.5f, 0.5f}, {2.0f, 0.0f, 0.0f}, 10.0f, true, 1.0f},
        {"origin inside", {2.5f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.0f}, 10.0f, true, 0.0f},
        {"origin on a face", {2.0f, 1.0f, 0.5f}, {0.0f, 0.0f, 1.0f}, 10.0f, true, 0.0f},
        {"behind", {4.0f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.0f}, 10.0f, false, 0.0f},
        {"too short", {0.0f, 0.5f, 0.5f}, {1.0f, 0.0f, 0.0f}, 1.9f, false, 0.0f},
        {"parallel outside", {0.0f, 1.5f, 0.5f}, {1.0f, 0.0f, 0.0f}, 10.0f, false, 0.0f},
        {"diagonal", {0.0f, -1.0f, 0.5f}, {1.0f, 1.0f, 0.0f}, 10.0f, true, 2.0f},
        {"diagonal past the corner", {0.0f, -3.5f, 0.5f}, {1.0f, 1.0f, 0.0f}, 10.0f, false, 0.0f},
    };
    for (const Case &c : cases) {
        // On a miss t must keep its old value, which the -7 makes visible.
        float t = -7.0f;
        EXPECT_EQ(raycast_aabb(c.o, c.d, lo, hi, c.max_t, &t), c.hit) << c.name;
        EXPECT_EQ(t, c.hit ? c.t : -7.0f) << c.name;
    }
    const float o[3] = {0.0f, 0.5f, 0.5f};
    const float d[3] = {1.0f, 0.0f, 0.0f};
    EXPECT_TRUE(raycast_aabb(o, d, lo, hi, 10.0f, nullptr));
    EXPECT_FALSE(raycast_aabb(nullptr, d, lo, hi, 10.0f, nullptr));
}

} // namespace
