// Far-terrain streaming without the GPU: the arrival queue and done list with their caps, the choice of disk
// records to read, and the chunk levels a height region fills.
#include "net/packet.h"
#include "render/r_lod_stream_internal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

TEST(LodQueues, ArrivalsGrowToTheCapAndAreTakenNewestFirst) {
    r_lod_queue_t<r_lod_arrival_t> queue{};
    for (uint32_t i = 0; i < R_LOD_ARRIVALS_MAX; ++i) {
        const r_lod_arrival_t entry{1, static_cast<int32_t>(i), 0, 0};
        ASSERT_TRUE(_r_lod_arrival_push(&queue, &entry)) << i;
    }
    EXPECT_EQ(queue.capacity, R_LOD_ARRIVALS_MAX);
    // A peer that announces more chunks than the cap grows nothing.
    const r_lod_arrival_t extra{1, -1, 0, 0};
    EXPECT_FALSE(_r_lod_arrival_push(&queue, &extra));
    EXPECT_EQ(queue.count, R_LOD_ARRIVALS_MAX);

    r_lod_arrival_t taken[R_LOD_ARRIVALS_PER_UPDATE];
    ASSERT_EQ(_r_lod_arrivals_take(&queue, taken, R_LOD_ARRIVALS_PER_UPDATE), R_LOD_ARRIVALS_PER_UPDATE);
    EXPECT_EQ(taken[0].x, static_cast<int32_t>(R_LOD_ARRIVALS_MAX - 1));
    EXPECT_EQ(taken[15].x, static_cast<int32_t>(R_LOD_ARRIVALS_MAX - 16));
    // Room again: an entry that could not be submitted goes back on.
    EXPECT_TRUE(_r_lod_arrival_push(&queue, &taken[0]));
    _r_lod_queue_free(&queue);

    r_lod_queue_t<r_lod_arrival_t> small{};
    const r_lod_arrival_t one{0, 7, 8, 9};
    ASSERT_TRUE(_r_lod_arrival_push(&small, &one));
    EXPECT_EQ(small.capacity, R_LOD_ARRIVALS_FIRST);
    EXPECT_EQ(_r_lod_arrivals_take(&small, taken, 16), 1u);
    EXPECT_EQ(_r_lod_arrivals_take(&small, taken, 16), 0u);
    _r_lod_queue_free(&small);
}

TEST(LodQueues, DoneListHasItsOwnCap) {
    r_lod_queue_t<r_lod_done_t> list{};
    const r_lod_done_t record{0, 1, 2, 3, 1, 0};
    uint32_t pushed = 0;
    while (_r_lod_done_push(&list, &record)) {
        ++pushed;
        ASSERT_LE(pushed, R_LOD_DONE_MAX);
    }
    EXPECT_EQ(pushed, R_LOD_DONE_MAX);
    _r_lod_queue_free(&list);
    EXPECT_EQ(list.items, nullptr);
}

struct SkipSet {
    std::set<std::tuple<int, int, int>> held;
};

bool _skip(void *user, const r_lod_disk_key_t *key) {
    return static_cast<SkipSet *>(user)->held.count({key->x, key->y, key->z}) > 0;
}

TEST(LodDiskLoads, NearestKeysChosenAndIssuedInOffsetOrder) {
    // Keys around centre (0, 0): the list is sorted farthest first so the nearest come off the end.
    std::vector<r_lod_disk_key_t> keys = {
        {0, 0, 0, 0, 900}, {5, 0, 5, 0, 100}, {1, 0, -1, 0, 500}, {-3, 0, 2, 0, 50},
        {2, 1, 0, 0, 300}, {0, 0, 9, 0, 10},  {-1, 0, 0, 0, 700},
    };
    _r_lod_disk_keys_sort(keys.data(), static_cast<uint32_t>(keys.size()), 0, 0);
    for (size_t i = 1; i < keys.size(); ++i) {
        const int a = std::max(std::abs(keys[i - 1].x), std::abs(keys[i - 1].z));
        const int b = std::max(std::abs(keys[i].x), std::abs(keys[i].z));
        EXPECT_GE(a, b) << i;
    }
    // (1,0,-1) is already held with real data: taken off the list, not chosen.
    SkipSet skip;
    skip.held.insert({1, 0, -1});
    uint32_t count = static_cast<uint32_t>(keys.size());
    r_lod_disk_key_t out[4];
    const uint32_t n = _r_lod_loads_choose(keys.data(), &count, 3, _skip, &skip, out);
    ASSERT_EQ(n, 3u);
    // Nearest three not held: (0,0,0) d0, (-1,0,0) d1, (2,1,0) d2; issued by ascending offset.
    EXPECT_EQ(out[0].offset, 300u);
    EXPECT_EQ(out[1].offset, 700u);
    EXPECT_EQ(out[2].offset, 900u);
    EXPECT_EQ(count, 3u); // four keys left the list: three chosen, one skipped
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_NE(keys[i].offset, 500u);
    }
    // An empty list and a zero budget choose nothing.
    uint32_t none = 0;
    EXPECT_EQ(_r_lod_loads_choose(keys.data(), &none, 3, nullptr, nullptr, out), 0u);
    EXPECT_EQ(_r_lod_loads_choose(keys.data(), &count, 0, nullptr, nullptr, out), 0u);
    EXPECT_EQ(count, 3u);
}

packet_height_region_data_t _region(void) {
    packet_height_region_data_t r{};
    r.step = 4;
    return r;
}

// The trim is skipped only while it would remove nothing: same dimension, centre column, radius and budget as the
// last trim, the bytes within the budget, and no chunk put since that the trim would remove.
TEST(LodTrimMemo, RunsOnlyWhenItCouldRemoveSomething) {
    r_lod_trim_t trim{};
    const uint64_t budget = 1000;
    EXPECT_TRUE(_r_lod_trim_wanted(&trim, 0, 5, 5, 36, budget, 0)) << "never trimmed";
    _r_lod_trim_ran(&trim, 0, 5, 5, 36, budget);
    EXPECT_FALSE(_r_lod_trim_wanted(&trim, 0, 5, 5, 36, budget, budget)) << "nothing changed, at the budget";

    struct Case {
        const char *what;
        uint16_t dimension;
        int32_t cx, cz, radius;
        uint64_t budget, used;
    };
    const Case changed[] = {
        {"centre x moved", 0, 6, 5, 36, budget, 0}, {"centre z moved", 0, 5, 4, 36, budget, 0},
        {"radius shrank", 0, 5, 5, 20, budget, 0},  {"other dimension", 1, 5, 5, 36, budget, 0},
        {"budget lowered", 0, 5, 5, 36, 999, 0},    {"over the budget", 0, 5, 5, 36, budget, budget + 1},
    };
    for (const Case &c : changed) {
        EXPECT_TRUE(_r_lod_trim_wanted(&trim, c.dimension, c.cx, c.cz, c.radius, c.budget, c.used)) << c.what;
    }

    // Puts since the trim: inside the radius (edge included, any height) they change nothing.
    _r_lod_trim_note(&trim, 0, 5 + 36, 5 - 36);
    _r_lod_trim_note(&trim, 0, 5, 5);
    EXPECT_FALSE(_r_lod_trim_wanted(&trim, 0, 5, 5, 36, budget, 10));
    const struct {
        const char *what;
        uint16_t dimension;
        int32_t x, z;
    } outside[] = {{"one beyond in x", 0, 5 + 37, 5}, {"one beyond in z", 0, 5, 5 - 37}, {"other dimension", 2, 5, 5}};
    for (const auto &o : outside) {
        r_lod_trim_t t = trim;
        _r_lod_trim_note(&t, o.dimension, o.x, o.z);
        EXPECT_TRUE(_r_lod_trim_wanted(&t, 0, 5, 5, 36, budget, 10)) << o.what;
        _r_lod_trim_ran(&t, 0, 5, 5, 36, budget);
        EXPECT_FALSE(_r_lod_trim_wanted(&t, 0, 5, 5, 36, budget, 10)) << o.what << ": the trim ran";
    }
}

TEST(LodHeightRegion, LevelsSpannedBySamples) {
    struct Case {
        const char *name;
        int32_t ground_lo, ground_hi; // ground of sample 0 and of sample 1
        uint16_t top_block;           // top layer on sample 1 (0 none)
        int32_t top_level;
        bool any;
        int32_t first, last;
    } cases[] = {
        {"flat at 70", 70, 70, 0, 0, true, 0, 1},
        {"ground exactly on a chunk edge", 64, 64, 0, 0, true, 0, 0},
        {"water above the ground raises the top", 60, 62, 5, 130, true, -1, 2},
        {"a top below the ground does not count", 60, 62, 5, 10, true, -1, 0},
        {"negative heights floor downward", -10, -1, 0, 0, true, -2, -1},
        {"a deep range is cut to 65 chunks", -100000, 200, 0, 0, true, 3 - 64, 3},
        // Levels no world has, from a hostile server: negating or decrementing them would overflow.
        {"a ground at the lowest integer", INT32_MIN, 70, 0, 0, false, 99, 99},
        {"a top at the highest integer", 60, 62, 5, INT32_MAX, false, 99, 99},
        {"a ground just past the limit", -R_LOD_HEIGHT_LEVEL_LIMIT - 1, 70, 0, 0, false, 99, 99},
    };
    for (const Case &c : cases) {
        packet_height_region_data_t r = _region();
        r.ground_block[0] = 1;
        r.ground_level[0] = c.ground_lo;
        r.ground_block[1] = 1;
        r.ground_level[1] = c.ground_hi;
        r.top_block[1] = c.top_block;
        r.top_level[1] = c.top_level;
        int32_t first = 99, last = 99;
        EXPECT_EQ(_r_lod_height_levels(&r, &first, &last), c.any) << c.name;
        EXPECT_EQ(first, c.first) << c.name;
        EXPECT_EQ(last, c.last) << c.name;
    }
    // A column with no ground sample yields no chunk levels (only its column-complete record).
    packet_height_region_data_t empty = _region();
    empty.ground_level[3] = 500; // a level without a block does not count
    empty.top_block[3] = 2;
    empty.top_level[3] = 600;
    int32_t first = 0, last = 0;
    EXPECT_FALSE(_r_lod_height_levels(&empty, &first, &last));
}

// The height regions a server may answer: only those asked for, each once; an old request is forgotten once the
// ring has gone round.
TEST(LodHeightRegion, OnlyAskedRegionsAreTakenOnce) {
    static r_lod_height_asked_t asked{};
    _r_lod_height_asked_note(&asked, 0, 5, -7);
    EXPECT_FALSE(_r_lod_height_asked_take(&asked, 1, 5, -7)) << "another dimension";
    EXPECT_FALSE(_r_lod_height_asked_take(&asked, 0, -7, 5)) << "another column";
    EXPECT_TRUE(_r_lod_height_asked_take(&asked, 0, 5, -7));
    EXPECT_FALSE(_r_lod_height_asked_take(&asked, 0, 5, -7)) << "a second answer to one request";
    _r_lod_height_asked_note(&asked, 0, 1, 1);
    for (uint32_t i = 0; i < R_LOD_HEIGHT_ASKED_MAX; ++i) {
        _r_lod_height_asked_note(&asked, 0, 100, static_cast<int32_t>(i));
    }
    EXPECT_FALSE(_r_lod_height_asked_take(&asked, 0, 1, 1)) << "forgotten";
    EXPECT_TRUE(_r_lod_height_asked_take(&asked, 0, 100, R_LOD_HEIGHT_ASKED_MAX - 1));
}

} // namespace
