// Far-terrain bookkeeping: slot index hashing, levels with hysteresis, column marks and the height-region spiral.
#include "render/r_lod_internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Checks the far-terrain bookkeeping as plain data: the slot table with its hash index, the
// candidate lists for dispatch, the level choice, the column marks and the spiral of height
// requests. The larger tests run fixed-seed random operations beside a simple model, so a failure
// repeats with the same sequence. The parts build on each other: the spiral walk asks for a
// column, leaves a mark with a deadline on it, and skips that column while the deadline lies
// ahead. Tables start zero-initialised and grow on first insert, so tests that fill them end by
// freeing them.
TEST(LodSlotIndex, KeyAndHash) {
    struct Case {
        int32_t x, y, z;
        int16_t dim;
        // The key is x shifted by 40, y by 20, z unshifted and the dimension by 56, combined with
        // xor after each is widened to 64 bits with its sign. A negative field therefore fills all
        // bits above its own position: y = -1 gives 0xFFFFFFFFFFF00000, with only the low 20 bits
        // clear.
        uint64_t key;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {1, 2, 3, 4, (uint64_t{2} << 20) ^ (uint64_t{1} << 40) ^ 3 ^ (uint64_t{4} << 56)},
        {-1, 0, 0, 0, 0xFFFFFF0000000000ull}, // sign-extended before the shift
        {0, -1, 0, 0, 0xFFFFFFFFFFF00000ull},
        {0, 0, -1, 0, 0xFFFFFFFFFFFFFFFFull},
        {0, 0, 0, -1, 0xFF00000000000000ull},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_r_lod_slot_key(c.x, c.y, c.z, c.dim), c.key) << c.x << " " << c.y << " " << c.z << " " << c.dim;
    }
    // The SplitMix64 finaliser: its outputs for the first states of a generator seeded 0 are well known.
    EXPECT_EQ(_r_lod_hash(0), 0xE220A8397B1DCDAFull);
    // This argument is the increment SplitMix64 adds to its state, so it is the state after one
    // step and must give the generator's second output. It also pins that the hash adds the
    // increment before mixing, since hashing 0 already gives the first output rather than 0.
    EXPECT_EQ(_r_lod_hash(0x9E3779B97F4A7C15ull), 0x6E789E6AA1B965F4ull);
}

TEST(LodSlotIndex, CreateFindRemoveAgainstAModel) {
    r_lod_slots_t slots{};
    std::map<std::tuple<int, int, int, int>, bool> model; // present positions
    std::mt19937 rng(7);
    std::vector<int> released;
    // Removal hands over the slot's meshes one at a time through this callback. Recording the
    // materials shows that both meshes are released once and in array order. The lambda captures
    // nothing, so the vector has to travel through the user pointer.
    auto release = [](r_lod_mesh_t *mesh, void *user) {
        static_cast<std::vector<int> *>(user)->push_back(mesh->material);
    };

    // Growth through several index rebuilds, then removals that move the last slot and re-insert clusters, in a
    // small region so that probe sequences overlap.
    for (int round = 0; round < 6000; ++round) {
        // 24 x 8 x 24 positions in two dimensions make 9216 keys, few enough that 6000 rounds
        // often hit a position again and exercise finding, removing and re-creating it.
        const int x = static_cast<int>(rng() % 24) - 12, y = static_cast<int>(rng() % 8) - 4,
                  z = static_cast<int>(rng() % 24) - 12, d = static_cast<int>(rng() % 2);
        const auto key = std::make_tuple(x, y, z, d);
        if (rng() % 3 != 0) {
            const int32_t s = _r_lod_slot_find_or_create(&slots, x, y, z, static_cast<int16_t>(d));
            ASSERT_GE(s, 0);
            EXPECT_EQ(slots.items[s].x, x);
            EXPECT_EQ(slots.items[s].dimension, d);
            // Reading the model with [] adds a false entry for a position not seen before. Meshes
            // are given only to a slot that was absent, which includes one re-created after
            // removal, so every present slot holds materials 3 and 5 when it is removed.
            if (!model[key]) {
                slots.items[s].mesh_count = 2;
                slots.items[s].meshes[0].material = 3;
                slots.items[s].meshes[1].material = 5;
            }
            model[key] = true;
        } else {
            const int32_t s = _r_lod_slot_find(&slots, x, y, z, static_cast<int16_t>(d));
            // The lookup must agree in both directions: a present slot is found and an absent one
            // is not. The [] also records absent positions in the model, so the final pass checks
            // those too.
            EXPECT_EQ(s >= 0, model[key]) << round;
            if (s >= 0) {
                released.clear();
                _r_lod_slot_remove(&slots, static_cast<uint32_t>(s), release, &released);
                EXPECT_EQ(released, (std::vector<int>{3, 5}));
                model[key] = false;
            }
        }
    }
    uint32_t present = 0;
    for (const auto &[key, on] : model) {
        const auto [x, y, z, d] = key;
        const int32_t s = _r_lod_slot_find(&slots, x, y, z, static_cast<int16_t>(d));
        EXPECT_EQ(s >= 0, on);
        present += on ? 1 : 0;
        if (s >= 0) {
            // Removal moves the last slot into the gap, so its index entry must follow it. A stale
            // entry would return a slot whose position differs from the one asked for.
            EXPECT_TRUE(slots.items[s].x == x && slots.items[s].y == y && slots.items[s].z == z);
        }
    }
    EXPECT_EQ(slots.count, present);
    EXPECT_EQ(slots.index.count, present);
    // Written in integers, this says that count + 1 is still less than two thirds of the capacity.
    // With a capacity of 1024 it allows 681 entries (2046 < 2048) but not 682 (2049).
    EXPECT_LT(slots.index.count * 3 + 3, slots.index.capacity * 2) << "the index stays below two thirds full";
    _r_lod_slots_free(&slots);
}

TEST(LodSlotIndex, SlotCountIsCapped) {
    r_lod_slots_t slots{};
    for (uint32_t i = 0; i < R_LOD_SLOTS_MAX; ++i) {
        // The index is split into x, z and y in base 512, so every insert is a new position: i =
        // 513 becomes (1, 0, 1). Slots are handed out in creation order, which is why (5, 0, 0) is
        // expected at slot 5 below.
        ASSERT_GE(_r_lod_slot_find_or_create(&slots, static_cast<int32_t>(i % 512), static_cast<int32_t>(i / 512 / 512),
                                             static_cast<int32_t>(i / 512 % 512), 0),
                  0);
    }
    EXPECT_EQ(_r_lod_slot_find_or_create(&slots, 0, 0, 9999, 0), -1) << "a hostile server cannot grow it further";
    // The lookup has to come before the cap check, otherwise a full table would refuse positions
    // it already holds.
    EXPECT_EQ(_r_lod_slot_find_or_create(&slots, 5, 0, 0, 0), 5) << "existing slots are still found";
    _r_lod_slots_free(&slots);
}

// The dispatch's candidate lists against a fresh search per pick: picks alternate between synthetic and real data,
// each the strictly nearest of its kind (ties keep the earlier slot), falling back to the other kind; a picked slot
// goes in flight. Many equal distances and more than a list's worth of each kind make truncation and ties show.
TEST(LodDispatchCandidates, PicksMatchASearchPerPick) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<r_lod_slot_t> items(static_cast<size_t>(rng() % 90));
        for (r_lod_slot_t &s : items) {
            s = r_lod_slot_t{};
            s.x = static_cast<int32_t>(rng() % 9) - 4;
            s.y = static_cast<int32_t>(rng() % 3) - 1;
            s.z = static_cast<int32_t>(rng() % 9) - 4;
            s.synthetic = rng() % 2;
            s.in_flight = rng() % 5 == 0;
            s.wanted_level = static_cast<uint8_t>(rng() % 3);
            s.installed_level = static_cast<uint8_t>(rng() % 3);
            s.remesh = rng() % 2;
        }
        r_lod_slots_t slots{};
        // The slot table borrows the vector's storage and its index stays empty, so collecting
        // candidates must work from the items alone. The vector owns the memory, so the table is
        // not passed to the free function here.
        slots.items = items.data();
        slots.count = static_cast<uint32_t>(items.size());
        // Every third trial uses INT32_MAX, which holds back no real slot; the others draw 0 to 5
        // so that the distance limit cuts into the 9 x 9 area.
        const int32_t nearest_load = trial % 3 == 0 ? INT32_MAX : static_cast<int32_t>(rng() % 6);
        const uint8_t first_real = trial % 2;

        auto search = [&](const std::vector<r_lod_slot_t> &all, uint8_t pick_real) -> int32_t {
            int32_t best[2] = {-1, -1};
            int64_t best_d[2] = {INT64_MAX, INT64_MAX};
            for (size_t i = 0; i < all.size(); ++i) {
                const r_lod_slot_t &s = all[i];
                // A slot needs work when a level is wanted and it is either not the installed one
                // or the slot is flagged for a remesh. One already in flight must not be picked
                // twice.
                if (s.in_flight || s.wanted_level == 0 || (s.wanted_level == s.installed_level && !s.remesh)) {
                    continue;
                }
                // Real slots wait until they lie more than one chunk nearer than the nearest
                // pending load, measured horizontally without y. With nearest_load 3, a slot at x
                // = 1 passes (2 < 3) and one at x = 2 is skipped (3 >= 3). Synthetic slots are
                // exempt.
                if (!s.synthetic && std::max(std::abs(s.x), std::abs(s.z)) + 1 >= nearest_load) {
                    continue;
                }
                const int64_t d = int64_t{s.x} * s.x + int64_t{s.y} * s.y + int64_t{s.z} * s.z;
                // Index 0 holds the synthetic best and index 1 the real one, matching pick_real.
                // The strict comparison keeps the earlier slot on equal distances.
                if (d < best_d[s.synthetic ? 0 : 1]) {
                    best_d[s.synthetic ? 0 : 1] = d;
                    best[s.synthetic ? 0 : 1] = static_cast<int32_t>(i);
                }
            }
            return best[pick_real] >= 0 ? best[pick_real] : best[1 - pick_real];
        };
        std::vector<r_lod_slot_t> model = items;
        std::vector<int32_t> expected;
        uint8_t pick_real = first_real;
        for (uint32_t round = 0; round < R_LOD_DISPATCH_MAX; ++round) {
            const int32_t pick = search(model, pick_real);
            if (pick < 0) {
                break;
            }
            expected.push_back(pick);
            model[static_cast<size_t>(pick)].in_flight = 1;
            // The preferred kind flips after every pick, even when the pick fell back to the other
            // kind. The replay of the collected lists below must flip in the same way or the two
            // orders drift apart.
            pick_real ^= 1;
        }

        r_lod_candidates_t c;
        _r_lod_candidates_collect(&slots, 0, 0, 0, nearest_load, &c);
        std::vector<int32_t> got;
        uint32_t next[2] = {0, 0};
        pick_real = first_real;
        for (uint32_t round = 0; round < R_LOD_DISPATCH_MAX; ++round) {
            // Takes the next entry of the preferred kind, or of the other once that list is used
            // up. With one real slot R and two synthetic ones S and T, starting with real, the
            // picks are R, S, T; the third falls back because no real one is left.
            const uint32_t kind = next[pick_real] < c.count[pick_real] ? pick_real : 1 - pick_real;
            if (next[kind] >= c.count[kind]) {
                break;
            }
            got.push_back(static_cast<int32_t>(c.slot[kind][next[kind]++]));
            pick_real ^= 1;
        }
        ASSERT_EQ(got, expected) << "trial " << trial;
    }
}

TEST(LodLevel, BandsAndHysteresis) {
    struct Case {
        int32_t t, r;
        uint8_t level;
    } bands[] = {
        {0, 2, 0},  {1, 2, 1},  {3, 2, 1},   {4, 2, 2}, {7, 2, 2}, {8, 2, 3}, {31, 2, 4}, {32, 2, 5},
        {63, 2, 5}, {64, 2, 6}, {500, 2, 6}, {0, 1, 1}, {1, 1, 1}, {2, 1, 2}, {4, 1, 3},  {32, 1, 6},
    };
    // The band edges scale with r and double from level to level: level 2 begins at t = 4 for r =
    // 2 and at t = 2 for r = 1. With r = 2, level 5 covers 32 to 63, and from 64 on level 6 has no
    // upper end.
    for (const Case &c : bands) {
        EXPECT_EQ(_r_lod_level(c.t, c.r), c.level) << "t " << c.t << " r " << c.r;
    }

    // A slot at a band edge follows the camera stepping back and forth by one chunk without flipping.
    struct Step {
        int32_t t;
        uint8_t expect;
    } walk[] = {
        {3, 1}, {4, 1}, {3, 1}, {4, 1}, // edge 3|4 between levels 1 and 2: the held level 1 stays
        {5, 2},                         // two chunks past the edge: level 2
        {4, 2}, {3, 2}, {4, 2},         // and now level 2 stays across the same edge
        {2, 1},                         // until the slot is two chunks inside band 1
    };
    uint8_t installed = 0;
    for (const Step &s : walk) {
        // The chosen level is fed back as the installed one, so the steps depend on their order.
        // That is why t = 4 gives level 1 on the way out and level 2 on the way back.
        installed = _r_lod_level_choose(s.t, 2, installed);
        EXPECT_EQ(installed, s.expect) << "t " << s.t;
    }
    EXPECT_EQ(_r_lod_level_choose(40, 2, 2), 5) << "a held level far from the band is replaced";
    EXPECT_EQ(_r_lod_level_choose(0, 2, 1), 1) << "one chunk from band 1 the held level 1 stays";
    // Band 3 begins at t = 8 for r = 2, so a held level 3 is far from t = 0 and gives way to the
    // plain band level, unlike the held level 1 just above.
    EXPECT_EQ(_r_lod_level_choose(0, 2, 3), 0);
}

// ---- column marks ---------------------------------------------------------------------------------------------

uint32_t home_of(uint64_t key, uint32_t capacity) {
    // This has to match the table's own hash, since the cluster test uses it to predict positions.
    // The multiplication spreads the key into the high bits, the shift keeps the top 31 of them,
    // and the mask wraps correctly only for a power-of-two capacity.
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 33) & (capacity - 1);
}

TEST(LodColumnMarks, KeysAndMarkingRule) {
    // x fills the high 32 bits and z the low 32, both as two's complement. A negative z must not
    // spread its sign into the x half: z = -4 leaves the upper half of the second key at 3.
    EXPECT_EQ(_r_lod_column_key(-1, 2), 0xFFFFFFFF00000002ull);
    EXPECT_EQ(_r_lod_column_key(3, -4), 0x00000003FFFFFFFCull);
    EXPECT_EQ(_r_lod_column_x(_r_lod_column_key(-70000, 5)), -70000);
    EXPECT_EQ(_r_lod_column_z(_r_lod_column_key(5, -70000)), -70000);

    r_lod_marks_t marks{};
    const uint64_t k = _r_lod_column_key(4, 9);
    EXPECT_EQ(_r_lod_mark_get(&marks, k), nullptr);
    ASSERT_TRUE(_r_lod_mark(&marks, k, 500, R_LOD_MARK_SEEDED, 0));
    // The cases run in order on one mark, each starting from what the previous one left: the
    // deadline goes 500, 500, 900, forever, and 1000 then comes too late to change it.
    struct Case {
        uint64_t deadline;
        uint8_t state;
        uint64_t expect_deadline;
        uint8_t expect_state;
    } cases[] = {
        {400, R_LOD_MARK_REQUESTED, 500, R_LOD_MARK_SEEDED},    // an earlier deadline changes nothing
        {500, R_LOD_MARK_REQUESTED, 500, R_LOD_MARK_SEEDED},    // an equal one neither
        {900, R_LOD_MARK_REQUESTED, 900, R_LOD_MARK_REQUESTED}, // a later one moves it and takes the state
        {R_LOD_MARK_FOREVER, R_LOD_MARK_REQUESTED, R_LOD_MARK_FOREVER, R_LOD_MARK_REQUESTED},
        {1000, R_LOD_MARK_SEEDED, R_LOD_MARK_FOREVER, R_LOD_MARK_REQUESTED}, // resolved forever stays
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(_r_lod_mark(&marks, k, c.deadline, c.state, 0));
        const r_lod_mark_t *m = _r_lod_mark_get(&marks, k);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->deadline, c.expect_deadline);
        EXPECT_EQ(m->state, c.expect_state);
    }
    EXPECT_EQ(marks.count, 1u);
    ASSERT_TRUE(_r_lod_mark_set(&marks, k, 0, R_LOD_MARK_REQUESTED, 0));
    EXPECT_EQ(_r_lod_mark_get(&marks, k)->deadline, 0u) << "set overrides the rule";
    _r_lod_marks_free(&marks);
}

TEST(LodColumnMarks, BackwardShiftDeleteKeepsClustersReachable) {
    r_lod_marks_t marks{};
    // The first insert allocates the table, which reveals the capacity needed to compute homes.
    // Deleting the mark again leaves the table empty but still allocated.
    ASSERT_TRUE(_r_lod_mark(&marks, _r_lod_column_key(0, 0), 1, 1, 0));
    const uint32_t cap = marks.capacity;
    ASSERT_EQ(cap, R_LOD_MARKS_FIRST);
    ASSERT_TRUE(_r_lod_mark_delete(&marks, _r_lod_column_key(0, 0)));

    // Three keys with one home and a fourth whose home is the slot after it: one cluster of four.
    std::vector<uint64_t> same;
    uint64_t next = 0;
    // Searches column keys until three share a home and one has the following home. Zero can stand
    // for "not found yet" because x = 7 makes every key here nonzero.
    for (int32_t z = 0; same.size() < 3 || next == 0; ++z) {
        const uint64_t key = _r_lod_column_key(7, z);
        if (same.empty() || home_of(key, cap) == home_of(same[0], cap)) {
            if (same.size() < 3) {
                same.push_back(key);
            }
        } else if (next == 0 && home_of(key, cap) == ((home_of(same[0], cap) + 1) & (cap - 1))) {
            next = key;
        }
    }
    const uint32_t home = home_of(same[0], cap);
    for (uint64_t key : same) {
        ASSERT_TRUE(_r_lod_mark(&marks, key, 10, 1, 0));
    }
    ASSERT_TRUE(_r_lod_mark(&marks, next, 20, 2, 0));
    // Layout now: home: same0, +1: same1, +2: same2, +3: next.
    ASSERT_EQ(marks.entries[(home + 3) & (cap - 1)].key, next);

    // Deleting the head of the cluster leaves a hole at the shared home. Probing stops at an empty
    // entry, so without the shift the other keys would become unreachable although still stored.
    ASSERT_TRUE(_r_lod_mark_delete(&marks, same[0]));
    EXPECT_FALSE(_r_lod_mark_delete(&marks, same[0])) << "gone";
    EXPECT_EQ(marks.entries[home].key, same[1]) << "the cluster shifted back";
    EXPECT_EQ(marks.entries[(home + 1) & (cap - 1)].key, same[2]);
    EXPECT_EQ(marks.entries[(home + 2) & (cap - 1)].key, next) << "an entry whose home precedes the hole moves too";
    EXPECT_EQ(marks.entries[(home + 3) & (cap - 1)].state, R_LOD_MARK_EMPTY);
    for (uint64_t key : {same[1], same[2], next}) {
        EXPECT_NE(_r_lod_mark_get(&marks, key), nullptr);
    }
    EXPECT_EQ(_r_lod_mark_get(&marks, next)->deadline, 20u);
    EXPECT_EQ(marks.count, 3u);
    _r_lod_marks_free(&marks);
}

TEST(LodColumnMarks, RandomInsertDeleteAgainstAModel) {
    r_lod_marks_t marks{};
    std::map<uint64_t, uint64_t> model;
    std::mt19937 rng(11);
    for (int round = 0; round < 40000; ++round) {
        const uint64_t key =
            _r_lod_column_key(static_cast<int32_t>(rng() % 90) - 45, static_cast<int32_t>(rng() % 90) - 45);
        if (rng() % 4 == 0) {
            EXPECT_EQ(_r_lod_mark_delete(&marks, key), model.erase(key) == 1);
        } else {
            const uint64_t deadline = rng() % 1000;
            ASSERT_TRUE(_r_lod_mark(&marks, key, deadline, 1, 0));
            uint64_t &d = model[key];
            // The model applies the marking rule: the later deadline wins. A new key starts at 0
            // in the map, so its first deadline is taken as it is.
            d = d > deadline ? d : deadline;
        }
    }
    EXPECT_EQ(marks.count, model.size());
    for (const auto &[key, deadline] : model) {
        const r_lod_mark_t *m = _r_lod_mark_get(&marks, key);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->deadline, deadline);
    }
    _r_lod_marks_free(&marks);
}

TEST(LodColumnMarks, FullTableDropsWhatNoLongerMatters) {
    r_lod_marks_t marks{};
    marks.keep_radius = 1000;
    // Every column of a 512 x 512 square, all within the keep radius of (0, 0) and with future deadlines.
    for (uint32_t i = 0; i < R_LOD_MARKS_MAX; ++i) {
        ASSERT_TRUE(_r_lod_mark(
            &marks, _r_lod_column_key(static_cast<int32_t>(i % 512) - 256, static_cast<int32_t>(i / 512) - 256),
            5000 + (i % 2) * 10000, 1, 0));
    }
    const uint32_t capacity = marks.capacity;
    EXPECT_FALSE(_r_lod_mark(&marks, _r_lod_column_key(9999, 0), 99999, 1, 0)) << "nothing can be dropped yet";
    EXPECT_NE(_r_lod_mark_get(&marks, _r_lod_column_key(0, 0)), nullptr);
    EXPECT_TRUE(_r_lod_mark(&marks, _r_lod_column_key(0, 0), 99999, 1, 0)) << "a marked column is still updated";

    // Half the deadlines have passed by 6000: those are dropped to make room.
    EXPECT_TRUE(_r_lod_mark(&marks, _r_lod_column_key(9999, 0), 99999, 1, 6000));
    EXPECT_EQ(marks.count, R_LOD_MARKS_MAX / 2 + 2) << "the odd half, (0, 0) moved to 99999, and the new one";
    EXPECT_EQ(marks.capacity, capacity) << "no growth beyond the cap";
    EXPECT_EQ(_r_lod_mark_get(&marks, _r_lod_column_key(-256, -256)), nullptr) << "deadline 5000 passed";
    EXPECT_NE(_r_lod_mark_get(&marks, _r_lod_column_key(-255, -256)), nullptr) << "deadline 15000 kept";
    _r_lod_marks_free(&marks);
}

// ---- spiral ---------------------------------------------------------------------------------------------------

TEST(LodSpiral, RingsCoverTheSquareOnceInOrder) {
    std::vector<std::pair<int32_t, int32_t>> ring1;
    // Ring 1 starts at the corner with the lowest x and z, then runs along +x, +z, -x and -z back
    // to just before the start.
    for (uint32_t s = 0; s < _r_lod_ring_steps(1); ++s) {
        int32_t x, z;
        _r_lod_spiral_pos(10, -5, 1, s, &x, &z);
        ring1.push_back({x, z});
    }
    const std::vector<std::pair<int32_t, int32_t>> expect{{9, -6},  {10, -6}, {11, -6}, {11, -5},
                                                          {11, -4}, {10, -4}, {9, -4},  {9, -5}};
    EXPECT_EQ(ring1, expect);

    std::set<std::pair<int32_t, int32_t>> seen;
    uint32_t total = 0;
    for (uint32_t ring = 0; ring <= 6; ++ring) {
        for (uint32_t s = 0; s < _r_lod_ring_steps(ring); ++s) {
            int32_t x, z;
            _r_lod_spiral_pos(0, 0, ring, s, &x, &z);
            EXPECT_EQ(std::max(std::abs(x), std::abs(z)), static_cast<int32_t>(ring));
            seen.insert({x, z});
            ++total;
        }
    }
    // Rings 0 to 6 have 1 + 8 + 16 + ... + 48 = 169 steps, the area of a 13 x 13 square. The equal
    // number of distinct positions shows that no column is visited twice.
    EXPECT_EQ(total, 13u * 13u);
    EXPECT_EQ(seen.size(), 13u * 13u);
}

struct Requests {
    std::vector<std::tuple<uint16_t, int32_t, int32_t>> made;
    int refuse_after = -1; // refuse every request once this many were made
    static bool fn(void *user, uint16_t dim, int32_t x, int32_t z) {
        auto *r = static_cast<Requests *>(user);
        // A negative limit accepts everything. The limit counts entries in made, so clearing that
        // list also restarts the count.
        if (r->refuse_after >= 0 && static_cast<int>(r->made.size()) >= r->refuse_after) {
            return false;
        }
        r->made.push_back({dim, x, z});
        return true;
    }
};

class LodSpiralUpdate : public ::testing::Test {
protected:
    void TearDown() override { _r_lod_spiral_free(&spiral_); }
    uint32_t update(uint64_t now, int32_t w = 2, int32_t cx = 0, int32_t cz = 0, uint16_t dim = 0, uint32_t jobs = 0) {
        return _r_lod_spiral_update(&spiral_, dim, cx, cz, w, now, jobs, Requests::fn, &req_);
    }
    r_lod_spiral_t spiral_{};
    Requests req_;
};

TEST_F(LodSpiralUpdate, WalksInSpiralOrderSixteenPerUpdateThenRests) {
    EXPECT_EQ(update(1000), 16u);
    EXPECT_EQ(req_.made[0], std::make_tuple(uint16_t{0}, 0, 0));
    EXPECT_EQ(req_.made[1], std::make_tuple(uint16_t{0}, -1, -1));
    EXPECT_EQ(req_.made[9], std::make_tuple(uint16_t{0}, -2, -2)) << "ring 2 begins after the 8 steps of ring 1";
    // Width 2 spans 5 x 5 = 25 columns, so 9 are left after the first 16. The walk resumes from
    // the stored ring and step instead of starting over.
    EXPECT_EQ(update(1016), 9u) << "the rest of the 25 columns of rings 0..2";
    EXPECT_EQ(update(1032), 0u) << "finished";
    const r_lod_mark_t *m = _r_lod_mark_get(&spiral_.marks, _r_lod_column_key(2, 2));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->deadline, 1016u + 10000u);
    EXPECT_EQ(m->state, R_LOD_MARK_REQUESTED);

    // Rest: 10 s after finishing the walk starts again; columns requested more than 10 s ago are asked again.
    EXPECT_EQ(update(1016 + 9999), 0u);
    req_.made.clear();
    // Both waits must be over: the rest counts from 1016, when the walk finished, and the columns
    // asked last are held until 11016. At 11017 the centre is due again, and so are all the
    // others.
    EXPECT_EQ(update(1016 + 10001), 16u);
    EXPECT_EQ(req_.made[0], std::make_tuple(uint16_t{0}, 0, 0));
}

TEST_F(LodSpiralUpdate, LimitsRefusalsAndRerequests) {
    // Height jobs at the cap: nothing.
    EXPECT_EQ(update(1000, 20, 0, 0, 0, R_LOD_HEIGHT_JOBS_MAX), 0u);
    // A refused request stops the pass; the same column is asked first next time.
    req_.refuse_after = 3;
    EXPECT_EQ(update(1001, 20), 3u);
    req_.refuse_after = -1;
    EXPECT_EQ(update(1002, 20), 16u);
    EXPECT_EQ(req_.made[3], std::make_tuple(uint16_t{0}, 1, -1)) << "step 2 of ring 1, refused before";
    // 256 requests per second: 16 updates in the same second fill it.
    uint32_t in_window = 19;
    for (int i = 0; i < 20; ++i) {
        // The sum starts at 3 + 16 = 19. Fourteen full updates bring it to 243, the next may make
        // only 13 requests, and the remaining ones make none.
        in_window += update(1003 + i, 20);
    }
    EXPECT_EQ(in_window, R_LOD_REQUESTS_PER_SECOND);
    EXPECT_EQ(update(2002, 20), 16u) << "a new window";

    // Re-requests come first, from the end of the queue; a column still held by a future deadline is dropped.
    req_.made.clear();
    ASSERT_TRUE(_r_lod_mark_set(&spiral_.marks, _r_lod_column_key(-50, 3), 0, R_LOD_MARK_REQUESTED, 2003));
    ASSERT_TRUE(_r_lod_rerequest_push(&spiral_, _r_lod_column_key(-50, 3)));
    ASSERT_TRUE(_r_lod_rerequest_push(&spiral_, _r_lod_column_key(0, 0)));   // requested at 1002: held
    ASSERT_TRUE(_r_lod_rerequest_push(&spiral_, _r_lod_column_key(70, 70))); // never marked
    // Two of the 16 requests come from the queue and the other 14 from the walk. Columns (70, 70)
    // and (-50, 3) lie outside width 20, so the walk could not have reached them itself.
    EXPECT_EQ(update(3000, 20), 16u);
    EXPECT_EQ(req_.made[0], std::make_tuple(uint16_t{0}, 70, 70));
    EXPECT_EQ(req_.made[1], std::make_tuple(uint16_t{0}, -50, 3));
    EXPECT_EQ(spiral_.rerequest_count, 0u);
    EXPECT_EQ(_r_lod_mark_get(&spiral_.marks, _r_lod_column_key(-50, 3))->deadline, 3000u + 10000u);
}

TEST_F(LodSpiralUpdate, CentreAndDimensionChanges) {
    EXPECT_EQ(update(1000, 3), 16u);
    const std::set<std::tuple<uint16_t, int32_t, int32_t>> first(req_.made.begin(), req_.made.end());
    // Moving the centre restarts the walk at the new centre but keeps the marks: columns asked already are skipped.
    req_.made.clear();
    EXPECT_EQ(update(1100, 3, 1, 0), 16u);
    // The first 16 requests covered rings 0 and 1 around (0, 0) and the first seven steps of ring
    // 2, ending at (2, 0). Around (1, 0) that leaves ring 1 step 4, which is (2, 1), as the first
    // column not held.
    EXPECT_EQ(req_.made[0], std::make_tuple(uint16_t{0}, 2, 1)) << "the first column around (1, 0) not asked yet";
    for (const auto &r : req_.made) {
        EXPECT_EQ(first.count(r), 0u) << std::get<1>(r) << " " << std::get<2>(r) << " was asked before";
    }
    // A new dimension empties the marks and the queue and starts over.
    ASSERT_TRUE(_r_lod_rerequest_push(&spiral_, _r_lod_column_key(40, 40)));
    req_.made.clear();
    EXPECT_EQ(update(1200, 3, 1, 0, 1), 16u);
    // Column (1, 0) was asked in dimension 0, so asking it first here shows that the old marks are
    // gone. It also shows that the queued (40, 40) was discarded and not requested.
    EXPECT_EQ(req_.made[0], std::make_tuple(uint16_t{1}, 1, 0));
    EXPECT_EQ(spiral_.rerequest_count, 0u);
    EXPECT_EQ(spiral_.marks.count, 16u);
}

TEST_F(LodSpiralUpdate, ExaminesAtMost1024PositionsPerUpdate) {
    // Every column of rings 0..40 already held: one update looks at 1024 of them and stops.
    for (int32_t z = -40; z <= 40; ++z) {
        for (int32_t x = -40; x <= 40; ++x) {
            ASSERT_TRUE(_r_lod_mark(&spiral_.marks, _r_lod_column_key(x, z), 50000, 1, 0));
        }
    }
    EXPECT_EQ(update(1000, 40), 0u);
    uint32_t walked = 0;
    for (uint32_t ring = 0; ring < spiral_.ring; ++ring) {
        walked += _r_lod_ring_steps(ring);
    }
    // Rings 0 to 15 hold 31 x 31 = 961 positions, so the walk stops in ring 16 at step 63. Ring
    // and step name the next position to look at, and finished_ms stays 0 because the walk has not
    // reached its end.
    EXPECT_EQ(walked + spiral_.step, 1024u);
    EXPECT_EQ(spiral_.finished_ms, 0u);
    // Width 0: nothing at all.
    EXPECT_EQ(update(1001, 0), 0u);
}

} // namespace
