#include "world/player_move.h"

#include "movement_fixture.h"

#include <cmath>
#include <limits>

namespace {

class PlayerMoveTest : public WorldFixture {
protected:
    // Walking input with earth gravity and the usual speeds.
    static player_move_input_t walk(float move_x = 0.0f, float move_z = 0.0f) {
        player_move_input_t in{};
        in.move_x = move_x;
        in.move_z = move_z;
        in.gravity = 9.81f;
        in.speed = 4.0f;
        in.jump_velocity = 6.0f;
        return in;
    }
    static player_move_state_t at(double x, double y, double z) {
        player_move_state_t s{};
        s.x = x;
        s.y = y;
        s.z = z;
        return s;
    }
    void run(const player_move_input_t &in, player_move_state_t *s, int steps, float dt = 1.0f / 60.0f) {
        for (int i = 0; i < steps; ++i) {
            player_move_step(store, &in, s, dt);
        }
    }
    // A stone floor whose top is at y = 10 over cells x, z in -8..15.
    void floor10() { fill(-8, 9, -8, 15, 9, 15, word(stone)); }
};

TEST_F(PlayerMoveTest, StandingOnTheGroundStaysThere) {
    floor10();
    player_move_state_t s = at(1.5, 10.001, 1.5);
    const player_move_input_t in = walk();
    for (int i = 0; i < 120; ++i) {
        player_move_step(store, &in, &s, 1.0f / 60.0f);
        ASSERT_EQ(s.vy, 0.0f) << "step " << i;
        ASSERT_EQ(s.on_ground, 1) << "step " << i;
        ASSERT_NEAR(s.y, 10.001, 1e-9) << "step " << i;
    }
    // Short frames let the feet creep down until they overlap the floor by more than the margin; the snap then
    // puts them back above it.
    double lowest = s.y;
    bool snapped = false;
    for (int i = 0; i < 2000; ++i) {
        const double before = s.y;
        player_move_step(store, &in, &s, 0.001f);
        ASSERT_EQ(s.on_ground, 1);
        ASSERT_EQ(s.vy, 0.0f);
        ASSERT_GE(s.y, 10.0 - 0.0001);
        lowest = std::min(lowest, s.y);
        if (s.y > before) {
            snapped = true;
            EXPECT_NEAR(s.y, 10.001, 1e-9);
        }
    }
    EXPECT_LT(lowest, 10.0);
    EXPECT_TRUE(snapped);
}

TEST_F(PlayerMoveTest, FallingReachesAndKeepsTheTerminalSpeed) {
    player_move_state_t s = at(0.5, 40.0, 0.5);
    player_move_input_t in = walk();
    run(in, &s, 200, 0.05f);
    EXPECT_EQ(s.vy, -60.0f);
    EXPECT_EQ(s.on_ground, 0);
    run(in, &s, 5, 0.05f);
    EXPECT_EQ(s.vy, -60.0f);

    in.terminal_speed = 20.0f;
    s = at(0.5, 40.0, 0.5);
    run(in, &s, 100, 0.05f);
    EXPECT_EQ(s.vy, -20.0f);
}

TEST_F(PlayerMoveTest, NothingHappensForNullArgumentsOrNoTime) {
    const player_move_input_t in = walk(1.0f);
    const player_move_state_t start = at(0.5, 20.0, 0.5);
    for (float dt : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        player_move_state_t s = start;
        player_move_step(store, &in, &s, dt);
        EXPECT_EQ(s.x, start.x);
        EXPECT_EQ(s.vy, 0.0f);
    }
    player_move_state_t s = start;
    player_move_step(nullptr, &in, &s, 0.1f);
    player_move_step(store, nullptr, &s, 0.1f);
    player_move_step(store, &in, nullptr, 0.1f);
    EXPECT_EQ(s.x, start.x);
    EXPECT_EQ(s.y, start.y);
}

// Walking into a wall stops the box 0.001 before the wall's face and zeroes the velocity on that axis, in every
// horizontal direction.
TEST_F(PlayerMoveTest, WallsStopTheBoxJustBeforeTheirFace) {
    floor10();
    fill(5, 10, -8, 5, 12, 15, word(stone));   // +x wall: face at x = 5
    fill(-3, 10, -8, -3, 12, 15, word(stone)); // -x wall: face at x = -2
    fill(-8, 10, 6, 15, 12, 6, word(stone));   // +z wall: face at z = 6
    fill(-8, 10, -4, 15, 12, -4, word(stone)); // -z wall: face at z = -3
    struct Case {
        float mx, mz;
        double x, z; // expected end
    } cases[] = {
        {1.0f, 0.0f, 5.0 - 0.301, 1.5},
        {-1.0f, 0.0f, -2.0 + 0.301, 1.5},
        {0.0f, 1.0f, 1.5, 6.0 - 0.301},
        {0.0f, -1.0f, 1.5, -3.0 + 0.301},
    };
    for (const Case &c : cases) {
        player_move_state_t s = at(1.5, 10.001, 1.5);
        const player_move_input_t in = walk(c.mx, c.mz);
        run(in, &s, 120);
        EXPECT_NEAR(s.x, c.x, 1e-9) << c.mx << "," << c.mz;
        EXPECT_NEAR(s.z, c.z, 1e-9) << c.mx << "," << c.mz;
        EXPECT_EQ(c.mx != 0.0f ? s.vx : s.vz, 0.0f);
        EXPECT_EQ(s.on_ground, 1);
        EXPECT_TRUE(player_move_position_valid(store, s.x, s.y, s.z));
    }

    // A box already deep in the wall cannot snap to a boundary within its move, so it stays where it is.
    player_move_state_t s = at(5.5, 10.001, 1.5);
    const player_move_input_t in = walk(1.0f);
    player_move_step(store, &in, &s, 1.0f / 60.0f);
    EXPECT_EQ(s.x, 5.5);
    EXPECT_EQ(s.vx, 0.0f);
}

TEST_F(PlayerMoveTest, CeilingStopsAJumpJustBelowIt) {
    floor10();
    fill(-8, 12, -8, 15, 12, 15, word(stone)); // ceiling from y = 12: a 2-cell gap
    player_move_state_t s = at(1.5, 10.001, 1.5);
    s.on_ground = 1;
    player_move_input_t in = walk();
    in.jump = 1;
    player_move_step(store, &in, &s, 0.1f);
    // The first sub-step would take the head to 12.05; the snap leaves it 0.001 below the ceiling.
    EXPECT_NEAR(s.y, 12.0 - 1.8 - 0.001, 1e-9);
    EXPECT_EQ(s.vy, 0.0f);
    EXPECT_EQ(s.on_ground, 0);

    // A head already in the ceiling would be snapped down by more than the slack: the upward move is cancelled.
    s = at(1.5, 10.25, 1.5);
    in.jump = 0;
    in.gravity = 0.0f;
    s.vy = 5.0f;
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_EQ(s.vy, 0.0f);
    EXPECT_EQ(s.y, 10.25);
}

// The move splits into 1 + reach / 0.45 sub-steps, at most 16: with 16 a thin wall that falls between two
// sampled positions is not seen, with 23 it is.
TEST_F(PlayerMoveTest, SubStepsAreCappedAtSixteen) {
    fill(10, 10, 0, 10, 12, 0, word(stone)); // one cell thick, face at x = 10
    player_move_input_t in = walk(1.0f);
    in.fly = 1;
    in.speed = 100.0f;
    player_move_state_t s = at(0.5, 10.5, 0.5);
    player_move_step(store, &in, &s, 1.0f);
    EXPECT_NEAR(s.x, 100.5, 1e-6) << "16 sub-steps of 6.25 cells sample x = 6.75 and 13.0, around the wall";

    in.speed = 10.0f;
    s = at(0.5, 10.5, 0.5);
    player_move_step(store, &in, &s, 1.0f);
    EXPECT_NEAR(s.x, 10.0 - 0.301, 1e-9) << "23 sub-steps reach the wall";
    EXPECT_EQ(s.vx, 0.0f);
}

// Fast falls land on the floor cell they reach, within the move.
TEST_F(PlayerMoveTest, FastFallLandsOnTheFloor) {
    floor10();
    player_move_state_t s = at(1.5, 30.0, 1.5);
    s.vy = -40.0f;
    player_move_input_t in = walk();
    run(in, &s, 30, 0.05f);
    EXPECT_NEAR(s.y, 10.001, 1e-9);
    EXPECT_EQ(s.on_ground, 1);
    EXPECT_EQ(s.vy, 0.0f);
}

TEST_F(PlayerMoveTest, JumpOnlyFromTheGround) {
    floor10();
    player_move_state_t s = at(1.5, 10.001, 1.5);
    player_move_input_t in = walk();
    run(in, &s, 2);
    ASSERT_EQ(s.on_ground, 1);
    in.jump = 1;
    player_move_step(store, &in, &s, 0.01f);
    EXPECT_NEAR(s.vy, 6.0f - 9.81f * 0.01f, 1e-5);
    EXPECT_EQ(s.on_ground, 0);
    const float vy = s.vy;
    player_move_step(store, &in, &s, 0.01f);
    EXPECT_NEAR(s.vy, vy - 9.81f * 0.01f, 1e-5) << "jump held in the air does not jump again";
}

// A layered cell is solid only along its layers; layering along Y makes the whole cell solid.
TEST_F(PlayerMoveTest, LayeredCellsBlockOnlyTheirLayers) {
    struct Case {
        const char *name;
        cell_word_t w;
        double x, y; // feet position probed, cell (5, 10, 0) below/beside it
        bool valid;
    } cases[] = {
        // Half a cell along X fills x 5..5.5: a box from 5.55 is free, one from 5.45 is not.
        {"x half, box right of it", word(stone, 0, 128, CELL_AXIS_X), 5.85, 10.0, true},
        {"x half, box over it", word(stone, 0, 128, CELL_AXIS_X), 5.75, 10.0, false},
        {"x half, box left of it", word(stone, 0, 128, CELL_AXIS_X), 4.8, 10.0, false},
        {"y layered half is whole", word(stone, 0, 128, CELL_AXIS_Y), 5.85, 10.0, false},
        // Along Z the half is z 0..0.5; the probe's z is 0.85 (box 0.55..1.15).
        {"z half, box behind it", word(stone, 0, 128, CELL_AXIS_Z), 5.5, 10.0, true},
        // Axis code 3 stacks layers upward like Y, but as layers: the upper half is free.
        {"code 3 half, box above", word(stone, 0, 128, 3), 5.5, 10.5001, true},
        {"code 3 half, box into it", word(stone, 0, 128, 3), 5.5, 10.45, false},
        // Fill rounds up to whole sixteenths: 120 is 8/16.
        {"x fill 120 is 8/16", word(stone, 0, 120, CELL_AXIS_X), 5.85, 10.0, true},
        {"x fill 136 is 9/16", word(stone, 0, 136, CELL_AXIS_X), 5.85, 10.0, false},
    };
    for (const Case &c : cases) {
        set(5, 10, 0, c.w);
        const double z = std::string(c.name).rfind("z half", 0) == 0 ? 0.85 : 0.5;
        EXPECT_EQ(player_move_position_valid(store, c.x, c.y, z), c.valid) << c.name;
    }
}

TEST_F(PlayerMoveTest, StrataLayersAlongX) {
    // A liquid main content of 4/16 with a solid stratum from 4/16 to 8/16 along X: only x 5.25..5.5 is solid.
    set(5, 10, 0, word(water, CELL_PHASE_LIQUID, 64, CELL_AXIS_X));
    set_strata(5, 10, 0, {cell_stratum_t{sand, 128, CELL_PHASE_SOLID}});
    EXPECT_TRUE(player_move_position_valid(store, 4.9, 10.0, 0.5)) << "box to 5.2 stays in the liquid";
    EXPECT_FALSE(player_move_position_valid(store, 5.0, 10.0, 0.5)) << "box to 5.3 reaches the sand";
    EXPECT_TRUE(player_move_position_valid(store, 5.85, 10.0, 0.5)) << "box from 5.55 is past the sand";

    // A stratum that does not reach above the running bottom adds nothing: sand to 4/16 over a 8/16 liquid. The
    // stone after it starts at the running bottom 8/16, not at the sand's top: solid is x 6.5..6.75 only.
    set(6, 10, 0, word(water, CELL_PHASE_LIQUID, 128, CELL_AXIS_X));
    set_strata(6, 10, 0, {cell_stratum_t{sand, 64, CELL_PHASE_SOLID}, cell_stratum_t{stone, 192, CELL_PHASE_SOLID}});
    EXPECT_TRUE(player_move_position_valid(store, 6.0, 10.0, 0.5)) << "box to 6.3";
    EXPECT_FALSE(player_move_position_valid(store, 6.3, 10.0, 0.5)) << "box to 6.6";
    EXPECT_TRUE(player_move_position_valid(store, 7.1, 10.0, 0.5)) << "box from 6.8";
}

TEST_F(PlayerMoveTest, WhatCountsAsSolid) {
    const cell_word_t water_word = word(water, CELL_PHASE_LIQUID);
    struct Case {
        const char *name;
        cell_word_t w;
        bool solid_stratum;
        bool solid;
    } cases[] = {
        {"stone", word(stone), false, true},
        {"stone, a little fill along Y", word(stone, 0, 16), false, true},
        {"stone as a liquid", word(stone, CELL_PHASE_LIQUID), false, false},
        {"water", water_word, false, false},
        {"water over a solid stratum", water_word, true, true},
        {"gas", word(smoke, CELL_PHASE_GAS), false, false},
        {"empty cell with a solid stratum", word(0), true, true},
        {"modeled", word(post), false, true},
        {"modeled with little fill", word(post, 0, 16, CELL_AXIS_X), false, true},
        {"modeled in the liquid phase", word(post, CELL_PHASE_LIQUID), false, true},
        {"modeled without collision", word(tuft), false, false},
        {"unknown block", word(65000), false, false},
        {"unknown block with a solid stratum", word(65000), true, true},
        {"shape without boxes", word(stone, 0, 0, 0, bare), false, true},
    };
    for (const Case &c : cases) {
        set(5, 10, 0, word(0));
        set(5, 10, 0, c.w);
        if (c.solid_stratum) {
            set_strata(5, 10, 0, {cell_stratum_t{sand, 255, CELL_PHASE_SOLID}});
        }
        EXPECT_EQ(player_move_position_valid(store, 5.5, 10.2, 0.5), !c.solid) << c.name;
    }
    // A stratum of block 0 or in the liquid phase does not make a liquid cell solid.
    set(5, 10, 0, water_word);
    set_strata(5, 10, 0, {cell_stratum_t{0, 200, CELL_PHASE_SOLID}, cell_stratum_t{sand, 255, CELL_PHASE_LIQUID}});
    EXPECT_TRUE(player_move_position_valid(store, 5.5, 10.2, 0.5));
}

// Shaped cells collide with their shape's boxes turned by the cell's orientation.
TEST_F(PlayerMoveTest, ShapesCollideWithTheirTurnedBoxes) {
    struct Case {
        const char *name;
        uint8_t orientation;
        double y;
        bool valid;
    } cases[] = {
        {"lower slab, feet on top", 0, 10.5, true},
        {"lower slab, feet in it", 0, 10.45, false},
        {"upside-down slab, feet in the lower half", 4, 10.0, false},
        {"upside-down slab, box below it", 4, 10.5 - 1.8, true},
        {"upside-down slab, feet on top", 4, 11.0, true},
    };
    for (const Case &c : cases) {
        set(5, 10, 0, word(stone, 0, 0, 0, slab, c.orientation));
        EXPECT_EQ(player_move_position_valid(store, 5.5, c.y, 0.5), c.valid) << c.name;
    }

    // Walking onto a slab from above: the player lands on it and stays on the ground.
    fill(0, 10, 0, 3, 10, 3, word(stone, 0, 0, 0, slab));
    player_move_state_t s = at(1.5, 12.0, 1.5);
    const player_move_input_t in = walk();
    run(in, &s, 120);
    EXPECT_EQ(s.on_ground, 1);
    EXPECT_GE(s.y, 10.5 - 0.0001);
    EXPECT_LT(s.y, 10.52);

    // The floor snap assumes whole cells: a fast fall into the slab cannot snap to the cell top and keeps its
    // old height, but the blocked downward move still counts as landing.
    s = at(1.5, 10.8, 1.5);
    s.vy = -10.0f;
    player_move_input_t fall = walk();
    fall.gravity = 0.0f;
    player_move_step(store, &fall, &s, 0.04f);
    EXPECT_EQ(s.y, 10.8);
    EXPECT_EQ(s.vy, 0.0f);
    EXPECT_EQ(s.on_ground, 1);
}

TEST_F(PlayerMoveTest, UnloadedChunksAreSolidOnlyWhenAsked) {
    // Chunk x = 1 (cells 64..127) is not held; a floor reaches to the chunk border at x = 64.
    fill(56, 9, 0, 63, 9, 3, word(stone));
    player_move_input_t in = walk(1.0f);
    in.unloaded_solid = 1;
    player_move_state_t s = at(62.5, 10.001, 1.5);
    run(in, &s, 120);
    EXPECT_NEAR(s.x, 64.0 - 0.301, 1e-9);
    EXPECT_NEAR(s.y, 10.001, 1e-9);

    in.unloaded_solid = 0;
    s = at(62.5, 10.001, 1.5);
    run(in, &s, 120);
    EXPECT_GT(s.x, 64.3);
    EXPECT_LT(s.y, 9.0) << "off the floor and into the unheld chunk";
    EXPECT_EQ(s.on_ground, 0);

    // Position checks count unheld cells as empty.
    EXPECT_TRUE(player_move_position_valid(store, 100.5, 10.0, 0.5));
}

TEST_F(PlayerMoveTest, ClimbableCellsHoldAndLiftThePlayer) {
    fill(2, 10, 2, 2, 14, 2, word(ladder));
    player_move_state_t s = at(2.5, 11.0, 2.5);
    s.vy = -3.0f;
    player_move_input_t in = walk();
    run(in, &s, 30);
    EXPECT_EQ(s.climbing, 1);
    EXPECT_EQ(s.vy, 0.0f) << "no gravity on a climbable block";
    EXPECT_EQ(s.y, 11.0);

    in.jump = 1; // climb speed 0 means 2 cells per second
    run(in, &s, 30);
    EXPECT_EQ(s.vy, 2.0f);
    EXPECT_NEAR(s.y, 12.0, 1e-5);

    in.jump = 0;
    in.vertical = -1.0f;
    in.climb_speed = 3.0f;
    run(in, &s, 10, 0.1f);
    EXPECT_EQ(s.vy, -3.0f);
    EXPECT_NEAR(s.y, 9.0, 1e-5);

    // Above the ladder gravity takes over again.
    s = at(2.5, 16.0, 2.5);
    in = walk();
    player_move_step(store, &in, &s, 0.1f);
    EXPECT_EQ(s.climbing, 0);
    EXPECT_LT(s.vy, 0.0f);
}

TEST_F(PlayerMoveTest, FlyAndNoClipPassThroughSolidCells) {
    fill(-8, 0, -8, 15, 30, 15, word(stone));
    player_move_input_t in = walk();
    in.fly = 1;
    in.no_clip = 1;
    in.vertical = 1.0f;
    in.speed = 5.0f;
    player_move_state_t s = at(1.5, 10.0, 1.5);
    for (int i = 0; i < 10; ++i) {
        player_move_step(store, &in, &s, 0.1f);
        EXPECT_EQ(s.on_ground, 0);
        EXPECT_EQ(s.vy, 5.0f);
    }
    EXPECT_NEAR(s.y, 15.0, 1e-5);

    // No-clip alone still falls, through the stone.
    in.fly = 0;
    s = at(1.5, 10.0, 1.5);
    run(in, &s, 10, 0.1f);
    EXPECT_LT(s.y, 9.0);
    EXPECT_EQ(s.on_ground, 0);

    // Flying without no-clip collides: moving down onto a floor lands.
    in = walk();
    in.fly = 1;
    in.vertical = -1.0f;
    s = at(1.5, 31.5, 1.5);
    run(in, &s, 20);
    EXPECT_NEAR(s.y, 31.001, 1e-9);
    EXPECT_EQ(s.on_ground, 1);
}

TEST_F(PlayerMoveTest, PositionValidity) {
    set(5, 10, 0, word(stone));
    EXPECT_FALSE(player_move_position_valid(store, 5.5, 10.5, 0.5)) << "feet inside a solid cell";
    EXPECT_FALSE(player_move_position_valid(store, 5.5, 8.5, 0.5)) << "head inside a solid cell";
    EXPECT_TRUE(player_move_position_valid(store, 5.5, 11.0, 0.5)) << "feet on top";
    EXPECT_TRUE(player_move_position_valid(store, 5.5, 10.0 - 1.8, 0.5)) << "head against the bottom";
    EXPECT_TRUE(player_move_position_valid(store, 4.7, 10.5, 0.5)) << "side against the side";
    EXPECT_TRUE(player_move_position_valid(store, 4.70005, 10.5, 0.5)) << "overlap within the margin";
    EXPECT_FALSE(player_move_position_valid(store, 4.7002, 10.5, 0.5));
    EXPECT_TRUE(player_move_position_valid(nullptr, 5.5, 10.5, 0.5));
    // Negative coordinates address the chunks below the origin.
    set(-1, -1, -1, word(stone));
    EXPECT_FALSE(player_move_position_valid(store, -0.5, -1.5, -0.5));
    EXPECT_TRUE(player_move_position_valid(store, -0.5, 0.0, -0.5));
    // Positions that are not numbers, or lie beyond every cell, do not crash.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(player_move_position_valid(store, nan, 10.0, 0.5));
    EXPECT_FALSE(player_move_position_valid(store, 0.5, std::numeric_limits<double>::infinity(), 0.5));
    EXPECT_TRUE(player_move_position_valid(store, 1e300, 10.0, 0.5));
    EXPECT_TRUE(player_move_position_valid(store, 2147483647.9, -2147483648.0, 0.5));
}

TEST_F(PlayerMoveTest, SameInputsGiveTheSameResult) {
    floor10();
    fill(4, 10, -8, 4, 11, 15, word(stone));
    set(2, 10, 2, word(stone, 0, 0, 0, slab));
    player_move_input_t in = walk(0.6f, 0.8f);
    in.jump = 1;
    player_move_state_t a = at(0.3, 12.0, 0.7);
    player_move_state_t b = a;
    for (int i = 0; i < 300; ++i) {
        const float dt = 0.004f + 0.001f * static_cast<float>(i % 13);
        player_move_step(store, &in, &a, dt);
        player_move_step(store, &in, &b, dt);
    }
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.z, b.z);
    EXPECT_EQ(a.vx, b.vx);
    EXPECT_EQ(a.vy, b.vy);
    EXPECT_EQ(a.vz, b.vz);
    EXPECT_EQ(a.on_ground, b.on_ground);
    EXPECT_TRUE(player_move_position_valid(store, a.x, a.y, a.z));
}

} // namespace
