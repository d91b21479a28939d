/*
 * Checks the river lattice against rivers whose place can be worked out by hand and against its
 * own answers reached in another way. Small JSON definitions and synthetic height functions go
 * through `make`, which hands back an owned lattice. The tests then query single points, whole
 * areas and statistics. `site_of` repeats the lattice's placement of sites, so that `Corridor` can
 * lay land under exactly one possible edge. `fingerprint` and `query_grid` flatten many answers
 * into vectors that compare exactly, across definitions, threads and cache states.
 */
#include "world/worldgen_river.h"

#include "engine/json_alloc.h"
#include "engine/platform/rand.h"
#include "engine/platform/thread.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Must equal the lattice's default cell size: the corridor tests leave `cell_size` out of their
// JSON and still expect rivers at sites computed with this value.
constexpr double kCell = 384.0;
// Shared default of `make` and `site_of`; if the two used different seeds, the computed sites
// would no longer lie where the lattice puts them.
constexpr uint64_t kSeed = 0x5eed;

struct DocDeleter {
    void operator()(json_document_t *doc) const { json_document_destroy(doc); }
};
using DocPtr = std::unique_ptr<json_document_t, DocDeleter>;

// `unique_ptr` skips its deleter for a null pointer, so a definition that yields no lattice can be
// held in a `LatticePtr` too.
struct LatticeDeleter {
    void operator()(worldgen_river_t *lattice) const { worldgen_river_destroy(lattice); }
};
using LatticePtr = std::unique_ptr<worldgen_river_t, LatticeDeleter>;

// A parse error is recorded with the offending text but does not stop the test, since gtest's
// ASSERT macros cannot be used in a function that returns a value.
DocPtr parse(const std::string &json) {
    DocPtr doc(json_document_create());
    doc->Parse(json.c_str());
    EXPECT_FALSE(doc->HasParseError()) << json;
    return doc;
}

// The parsed document dies when this returns, so a lattice is always used here without its
// definition. The context goes in as a raw pointer; callers declare it before the lattice, so that
// it is destroyed after it.
LatticePtr make(const std::string &json, worldgen_height_fn height, void *context, uint64_t seed = kSeed,
                double sea_level = 0.0) {
    DocPtr doc = parse(json);
    return LatticePtr(worldgen_river_create(doc.get(), seed, sea_level, height, context));
}

struct Point {
    double x, z;
};

// The site of a lattice cell as the lattice places it: two draws from the cell's hash, in the middle 60 %.
Point site_of(int32_t cx, int32_t cz, double cell = kCell, uint64_t seed = kSeed) {
    // The casts to 32 bits make negative cells wrap in a defined way: -1 becomes 0xffffffff before
    // it is widened and multiplied.
    const uint64_t h = static_cast<uint64_t>(static_cast<uint32_t>(cx)) * 0x9e3779b97f4a7c15ull ^
                       static_cast<uint64_t>(static_cast<uint32_t>(cz)) * 0x165667b19e3779f9ull;
    // The order of the two draws matters, as the first one places x and the second z. A draw of
    // 0.5 in cell 1 gives (0.5 * 0.6 + 0.2 + 1) * 384 = 576. The result has to agree with the
    // lattice to the last bit, because a test compares a reported site with `EXPECT_EQ`.
    uint64_t s = seed ^ 0x72697672536974ull ^ h;
    const double r1 = rand_next_float(&s);
    const double r2 = rand_next_float(&s);
    return {(r1 * 0.6 + 0.2 + cx) * cell, (r2 * 0.6 + 0.2 + cz) * cell};
}

// Projects p on the line through a and b and clamps the parameter t to 0..1, so points past an end
// measure to that end. The points a and b must differ, or t becomes 0/0; sites of neighbouring
// cells in a row are at least 0.4 of a cell apart in x.
double segment_distance(Point p, Point a, Point b) {
    const double dx = b.x - a.x, dz = b.z - a.z;
    double t = ((p.x - a.x) * dx + (p.z - a.z) * dz) / (dx * dx + dz * dz);
    t = t < 0 ? 0 : (t > 1 ? 1 : t);
    return std::hypot(a.x + t * dx - p.x, a.z + t * dz - p.z);
}

// Land at `low` within 40 blocks of the line between the sites of cells (0, 0) and (1, 0), at `high`
// everywhere else; with `step_at_b` the half nearer the second site is one block higher.
struct Corridor {
    // Computed with the default cell size and seed, so a lattice built over this land must use
    // both as well.
    Point a = site_of(0, 0), b = site_of(1, 0);
    double low = 20.0, high = 111.0;
    bool step_at_b = false;

    // Static so that it can be passed as a plain height function, with the corridor itself
    // travelling in the context pointer.
    static double height(void *context, double x, double z) {
        const Corridor *c = static_cast<const Corridor *>(context);
        if (segment_distance({x, z}, c->a, c->b) >= 40.0) {
            return c->high;
        }
        // The step is split by x alone, which works because the second site always has the greater
        // x. With `low` at 20, land beyond the middle is 21.
        const double mid = (c->a.x + c->b.x) * 0.5;
        return c->low + (c->step_at_b && x > mid ? 1.0 : 0.0);
    }
};

// Gentle hills between 14 and 26: mostly level 16, valid only where the land is 2 or more above it.
double hills(void *, double x, double z) {
    return 20.0 + 6.0 * std::sin(x / 50.0) * std::cos(z / 70.0);
}

// Reads the height through the context pointer, so the double behind it has to live as long as the
// lattice may ask.
double flat(void *context, double, double) {
    return *static_cast<const double *>(context);
}

// Everything a lattice answers over a region: its statistics and river samples on a grid.
std::vector<double> fingerprint(worldgen_river_t *lattice) {
    std::vector<double> out;
    river_stats_t stats;
    EXPECT_TRUE(worldgen_river_stats(lattice, -1500, -1500, 1500, 1500, &stats));
    for (uint32_t v :
         {stats.cells, stats.nodes, stats.pairs, stats.level_matched, stats.edges, stats.rivers, stats.longest}) {
        out.push_back(v);
    }
    out.insert(out.end(), {stats.mean, stats.longest_x, stats.longest_z});
    for (double z = -1200; z <= 1200; z += 41) {
        for (double x = -1200; x <= 1200; x += 37) {
            // Points outside a river keep these -1 values, so two lattices also differ here if one
            // of them writes its outputs on a miss.
            double factor = -1, level = -1;
            const bool in = worldgen_river_at(lattice, x, z, &factor, &level);
            out.insert(out.end(), {in ? 1.0 : 0.0, factor, level});
        }
    }
    return out;
}

TEST(WorldgenRiver, DefinitionsWithoutALatticeAnswerNothing) {
    // A root that is not an object gives no lattice, just as a true `disabled` does.
    for (const char *json : {R"({"disabled": true})", "[]", "3", R"("rivers")"}) {
        EXPECT_EQ(make(json, hills, nullptr), nullptr) << json;
    }
    EXPECT_EQ(worldgen_river_create(nullptr, kSeed, 0, hills, nullptr), nullptr);
    EXPECT_EQ(make("{}", nullptr, nullptr), nullptr) << "no height function";
    EXPECT_NE(make(R"({"disabled": false})", hills, nullptr), nullptr);
    EXPECT_NE(make(R"({"disabled": 1})", hills, nullptr), nullptr) << "a non-boolean counts as absent";

    // The 7 is a marker: a query on a null lattice must return false and leave it in place.
    double factor = 7, level = 7;
    EXPECT_FALSE(worldgen_river_at(nullptr, 0, 0, &factor, &level));
    EXPECT_EQ(factor, 7);
    EXPECT_EQ(worldgen_river_depth(nullptr), 0.0);
    river_stats_t stats;
    // Filling with 0xFF makes each counter 4294967295 and each double a NaN, so the zeros expected
    // below can only come from the call itself.
    std::memset(&stats, 0xFF, sizeof(stats));
    EXPECT_FALSE(worldgen_river_stats(nullptr, 0, 0, 100, 100, &stats));
    EXPECT_EQ(stats.cells, 0u);
    EXPECT_EQ(stats.mean, 0.0);
    worldgen_river_destroy(nullptr);
    worldgen_river_cache_drop(nullptr);

    // The default depth is 3, and a smaller number than 1 is raised to 1. The temporary lattice
    // lives until the end of the full expression, so the raw pointer stays valid during the call.
    EXPECT_EQ(worldgen_river_depth(make("{}", hills, nullptr).get()), 3.0);
    EXPECT_EQ(worldgen_river_depth(make(R"({"depth": 0.5})", hills, nullptr).get()), 1.0);
}

TEST(WorldgenRiver, TheChannelAndItsBankAroundAStraightRiver) {
    // Density 1, no meander, and land that allows only the edge between the first two sites: the river is
    // the straight line between them, full from end to end.
    Corridor corridor;
    LatticePtr lattice = make(R"({"density": 1, "meander": 0, "max_branches": 8})", Corridor::height, &corridor);
    ASSERT_NE(lattice, nullptr);
    const Point a = corridor.a, b = corridor.b;
    const double len = std::hypot(b.x - a.x, b.z - a.z);
    // Unit normal of the river's line, so an offset in the cases is the true distance from its
    // middle.
    const Point n{-(b.z - a.z) / len, (b.x - a.x) / len};
    const Point mid{(a.x + b.x) / 2, (a.z + b.z) / 2};
    // The factor is 1 up to 5 blocks from the line and falls to 0 over the next 8. At 9 blocks it
    // is (13 - 9) / 8 = 0.5; at 12.9999 the point still counts as inside with a factor near 0, and
    // at 13.001 it is outside. Negative offsets check the other bank.
    const struct {
        double offset;
        bool in;
        double factor;
    } cases[] = {
        {0.0, true, 1.0},  {-3.0, true, 1.0},    {4.9999, true, 1.0},   {5.0001, true, 1.0},  {9.0, true, 0.5},
        {-9.0, true, 0.5}, {12.9999, true, 0.0}, {-12.9999, true, 0.0}, {13.001, false, 0.0}, {40.0, false, 0.0},
    };
    for (const auto &c : cases) {
        double factor = -1, level = -1;
        const bool in =
            worldgen_river_at(lattice.get(), mid.x + c.offset * n.x, mid.z + c.offset * n.z, &factor, &level);
        ASSERT_EQ(in, c.in) << c.offset;
        if (in) {
            EXPECT_NEAR(factor, c.factor, 1e-3) << c.offset;
            EXPECT_EQ(level, 16.0) << c.offset;
        } else {
            EXPECT_EQ(factor, -1) << "outputs untouched";
        }
    }
    // The channel runs the whole way, ends included, and not beyond them.
    for (Point p : {a, b, Point{a.x + 0.25 * (b.x - a.x), a.z + 0.25 * (b.z - a.z)}}) {
        double factor = 0;
        EXPECT_TRUE(worldgen_river_at(lattice.get(), p.x, p.z, &factor, nullptr));
        EXPECT_EQ(factor, 1.0);
    }
    const double ux = (b.x - a.x) / len, uz = (b.z - a.z) / len;
    // 20 blocks past the end is more than the 13 blocks that channel and bank reach, even around
    // the rounded end.
    EXPECT_FALSE(worldgen_river_at(lattice.get(), b.x + 20 * ux, b.z + 20 * uz, nullptr, nullptr));
    EXPECT_FALSE(worldgen_river_at(lattice.get(), NAN, 0, nullptr, nullptr));
    EXPECT_FALSE(worldgen_river_at(lattice.get(), 0, INFINITY, nullptr, nullptr));

    river_stats_t stats;
    // The upper corner stops one block short of the next cell: 767 / 384 and 383 / 384 give cells
    // 0..1 by 0, thus two. Those cells account for eight pairs, of which only the one between the
    // two low sites matches in level, as the land elsewhere is at 111.
    ASSERT_TRUE(worldgen_river_stats(lattice.get(), 0, 0, 2 * kCell - 1, kCell - 1, &stats));
    EXPECT_EQ(stats.cells, 2u);
    EXPECT_EQ(stats.nodes, 2u);
    EXPECT_EQ(stats.pairs, 8u);
    EXPECT_EQ(stats.level_matched, 1u);
    EXPECT_EQ(stats.edges, 1u);
    EXPECT_EQ(stats.rivers, 1u);
    EXPECT_EQ(stats.longest, 1u);
    EXPECT_EQ(stats.mean, 1.0);
    EXPECT_EQ(stats.longest_x, a.x);
    EXPECT_EQ(stats.longest_z, a.z);
}

// `level_matched` tells at which stage a pair fails: 0 means the two levels differ, 1 means they
// agree and a later condition refused the edge. Land at 20 has its water at 16, which is under a
// `min_level` of 17, and its 4 blocks of relief exceed a `max_relief` of 3.
TEST(WorldgenRiver, SitesJoinOnlyAtOneLevelAboveTheMinimumWithLandBesideThem) {
    const struct {
        const char *what;
        const char *json;
        double low;
        bool step_at_b;
        uint32_t level_matched;
    } cases[] = {
        {"levels one block apart", R"({"density": 1, "meander": 0, "level_step": 1})", 20.0, true, 0},
        {"level below min_level", R"({"density": 1, "meander": 0, "min_level": 17})", 20.0, false, 1},
        {"land too low beside the water", R"({"density": 1, "meander": 0})", 17.0, false, 1},
        {"land too high beside the water", R"({"density": 1, "meander": 0, "max_relief": 3})", 20.0, false, 1},
    };
    for (const auto &c : cases) {
        // Built anew for each case and declared before the lattice, which holds a pointer to it.
        Corridor corridor;
        corridor.low = c.low;
        corridor.step_at_b = c.step_at_b;
        LatticePtr lattice = make(c.json, Corridor::height, &corridor);
        const Point mid{(corridor.a.x + corridor.b.x) / 2, (corridor.a.z + corridor.b.z) / 2};
        EXPECT_FALSE(worldgen_river_at(lattice.get(), mid.x, mid.z, nullptr, nullptr)) << c.what;
        river_stats_t stats;
        ASSERT_TRUE(worldgen_river_stats(lattice.get(), 0, 0, 2 * kCell - 1, kCell - 1, &stats));
        EXPECT_EQ(stats.level_matched, c.level_matched) << c.what;
        EXPECT_EQ(stats.edges, 0u) << c.what;
        EXPECT_EQ(stats.rivers, 0u) << c.what;
    }
}

TEST(WorldgenRiver, NumbersAreBoundedAsTheyAreRead) {
    // Pairs of definitions that must give the same rivers after their bounds apply.
    char meander[64];
    // 17 significant digits bring a double back unchanged from text, so the lattice reads exactly
    // 10/12.
    std::snprintf(meander, sizeof(meander), "%.17g", 10.0 / 12.0);
    // Some bounds depend on another number. `max_relief` is raised to one above `bank_margin`, so
    // 1 with a margin of 3 acts as 4. A `cell_size` of 10 is raised to 32, but the default meander
    // is still taken from the 10 as 10/12. A negative `max_branches` ends at the upper bound 8,
    // whereas 0 becomes 1.
    const struct {
        std::string a, b;
    } same[] = {
        {R"({"max_branches": 0})", R"({"max_branches": 1})"},
        {R"({"max_branches": -3})", R"({"max_branches": 8})"},
        {R"({"max_branches": 20})", R"({"max_branches": 8})"},
        {R"({"max_branches": 2.9})", R"({})"},
        {R"({"cell_size": 10})", std::string(R"({"cell_size": 32, "meander": )") + meander + "}"},
        {R"({"validate_step": 50})", R"({"validate_step": 5})"},
        {R"({"max_relief": 1, "bank_margin": 3})", R"({"max_relief": 4, "bank_margin": 3})"},
        {R"({"level_step": 0, "width": -2, "bank": 0})", R"({"level_step": 1, "width": 1, "bank": 1})"},
        {R"({"density": "high", "cell_size": null})", R"({})"},
    };
    for (const auto &c : same) {
        LatticePtr a = make(c.a, hills, nullptr), b = make(c.b, hills, nullptr);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(fingerprint(a.get()), fingerprint(b.get())) << c.a << " and " << c.b;
    }
    // ... and the fingerprint does see the numbers.
    LatticePtr one = make(R"({"max_branches": 1})", hills, nullptr),
               eight = make(R"({"max_branches": 8})", hills, nullptr);
    // Equal fingerprints would prove little if they held no rivers or ignored the definition, so
    // both possibilities are ruled out here.
    const std::vector<double> few = fingerprint(one.get());
    EXPECT_NE(few, fingerprint(eight.get()));
    EXPECT_GT(few[4], 0) << "the hills hold some river edges";
    // Both lattices have cells of 32, yet their default meanders are 32/12 and 10/12, so the
    // rivers differ.
    EXPECT_NE(fingerprint(make(R"({"cell_size": 32})", hills, nullptr).get()),
              fingerprint(make(R"({"cell_size": 10})", hills, nullptr).get()))
        << "the default meander follows the size as written";
}

// One thread's work: the lattice is shared and not owned, while each job has its own answers, so
// the threads write to no common vector.
struct QueryJob {
    worldgen_river_t *lattice;
    uint32_t start;
    std::vector<double> answers;
};

void *query_grid(void *arg) {
    QueryJob *job = static_cast<QueryJob *>(arg);
    const uint32_t n = 90 * 90;
    job->answers.assign(3 * n, 0.0);
    for (uint32_t k = 0; k < n; ++k) {
        // With a start of 1013, step 7100 wraps to point 8113 % 8100 = 13.
        const uint32_t i = (k + job->start) % n; // every thread walks the grid from another point
        const double x = -2000.0 + 47.0 * (i % 90), z = -2000.0 + 43.0 * (i / 90);
        double factor = -1, level = -1;
        const bool in = worldgen_river_at(job->lattice, x, z, &factor, &level);
        // Stored by grid point and not by visiting order, so runs with different starts give equal
        // vectors.
        job->answers[3 * i] = in;
        job->answers[3 * i + 1] = factor;
        job->answers[3 * i + 2] = level;
    }
    return nullptr;
}

TEST(WorldgenRiver, AnswersAreTheSameWithAndWithoutTheCacheOnEveryThread) {
    const char *json = R"({"cell_size": 160, "density": 0.8, "min_length": 10})";
    LatticePtr uncached = make(json, hills, nullptr);
    // Dropped before the first query, so that the reference answers do not come from the cache.
    worldgen_river_cache_drop(uncached.get());
    QueryJob reference{uncached.get(), 0, {}};
    query_grid(&reference);
    size_t in_river = 0;
    for (size_t i = 0; i < reference.answers.size(); i += 3) {
        in_river += reference.answers[i] != 0 ? 1 : 0;
    }
    EXPECT_GT(in_river, 50u) << "the grid crosses rivers";

    LatticePtr cached = make(json, hills, nullptr);
    constexpr int kThreads = 8;
    // A fixed array keeps each job at one address while its thread holds a pointer to it.
    QueryJob jobs[kThreads];
    thread_t *threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        // Starts run from 0 to 7091, all within the 8100 points, so the threads ask for different
        // parts of the grid while the cache is still filling.
        jobs[t] = {cached.get(), static_cast<uint32_t>(t * 1013), {}};
        threads[t] = thread_create(query_grid, &jobs[t]);
        ASSERT_NE(threads[t], nullptr);
    }
    for (int t = 0; t < kThreads; ++t) {
        // A job's answers may be read only after its thread has been joined.
        ASSERT_TRUE(thread_join(threads[t], nullptr));
        EXPECT_EQ(jobs[t].answers, reference.answers) << "thread " << t;
    }
    // Asked again, now from the cache.
    QueryJob again{cached.get(), 77, {}};
    query_grid(&again);
    EXPECT_EQ(again.answers, reference.answers);
    EXPECT_EQ(fingerprint(cached.get()), fingerprint(uncached.get()));
}

TEST(WorldgenRiver, StatisticsWindows) {
    LatticePtr empty = make(R"({"density": 0})", hills, nullptr);
    river_stats_t stats;
    // The window -100..1000 covers cells floor(-100 / 384) = -1 to floor(1000 / 384) = 2, four on
    // each axis. A density of 0 leaves these cells counted but without nodes.
    ASSERT_TRUE(worldgen_river_stats(empty.get(), 1000, 1000, -100, -100, &stats)) << "corners in any order";
    EXPECT_EQ(stats.cells, 16u) << "cells -1..2 on both axes";
    EXPECT_EQ(stats.nodes + stats.pairs + stats.level_matched + stats.edges + stats.rivers + stats.longest, 0u);
    EXPECT_EQ(stats.mean, 0.0);

    // A rectangle of more cells than allowed is refused before anything is sized.
    double level = 20.0;
    LatticePtr lattice = make("{}", flat, &level);
    // The rows exceed the limit in different ways: 201 by 201 cells, a single row of 16386 cells,
    // and extents far too large for 32-bit cell indices. The last has no usable corner at all.
    const struct {
        double x0, z0, x1, z1;
    } refused[] = {
        {0, 0, 200 * kCell, 200 * kCell}, {-1e15, 0, 1e15, 0}, {0, -3e300, 0, 3e300},
        {0, 0, 16385 * kCell, 0},         {NAN, 0, 10, 10},
    };
    for (const auto &r : refused) {
        std::memset(&stats, 0xFF, sizeof(stats));
        log_capture_begin();
        EXPECT_FALSE(worldgen_river_stats(lattice.get(), r.x0, r.z0, r.x1, r.z1, &stats)) << r.x1;
        const std::string log = log_capture_end();
        EXPECT_EQ(stats.cells, 0u);
        EXPECT_EQ(stats.longest_x, 0.0);
        // The row with a NaN corner must fail and zero the statistics too, but no log message is
        // demanded of it.
        if (std::isfinite(r.x0)) {
            EXPECT_NE(log.find("[E][Worldgen] River statistics over "), std::string::npos) << log;
        }
    }
    log_capture_begin();
    // Both corners count, so 0 to 127 cells make a row of 128, which is accepted without a log
    // message.
    ASSERT_TRUE(worldgen_river_stats(lattice.get(), 0, 0, 127 * kCell, 0, &stats));
    EXPECT_EQ(log_capture_end(), "");
    EXPECT_EQ(stats.cells, 128u);
    EXPECT_FALSE(worldgen_river_stats(lattice.get(), 0, 0, 1, 1, nullptr));

    // On flat land every kept edge is a full river: the networks add up.
    ASSERT_TRUE(worldgen_river_stats(lattice.get(), -3000, -3000, 3000, 3000, &stats));
    EXPECT_GT(stats.rivers, 0u);
    EXPECT_GE(stats.edges, stats.longest);
    EXPECT_LE(stats.level_matched, stats.pairs);
    // A river's length is a whole number of edges, so the mean times the number of rivers must be
    // whole again: lengths 2 and 3 have the mean 2.5, and 2.5 * 2 = 5. The tolerance only covers
    // rounding in the division.
    EXPECT_NEAR(stats.mean * stats.rivers, std::round(stats.mean * stats.rivers), 1e-9);
    EXPECT_GE(stats.longest, stats.mean);
}

} // namespace

// Compares the bulk query with the single-point query by exact equality, over windows of changing
// size and position, at every third row and column.
TEST(WorldgenRiver, AnAreaAnswersAsItsColumnsDoOneByOne) {
    LatticePtr lattice = make(R"({"cell_size": 160, "density": 0.8, "min_length": 10})", hills, nullptr);
    constexpr uint32_t kSide = 256;
    // Sized for the largest window and reused by all of them, so a value left over from an earlier
    // window would show up as a mismatch.
    std::vector<double> factor(kSide * kSide), level(kSide * kSide);
    std::vector<uint8_t> hit(kSide * kSide);
    size_t rivers = 0, windows = 0;
    for (int32_t x0 = -1400; x0 < 1400; x0 += 333) {
        for (int32_t z0 = -1400; z0 < 1400; z0 += 411) {
            // The masks also give non-negative values for negative positions: -1400 & 127 is 8 and
            // -1400 & 63 is 8, so the first window is 72 wide and 248 deep. Widths stay within
            // 64..191 and depths within 193..256, which fits the buffers.
            const uint32_t w = 64 + static_cast<uint32_t>(x0 & 127), d = kSide - static_cast<uint32_t>(z0 & 63);
            ASSERT_TRUE(worldgen_river_area(lattice.get(), x0, z0, w, d, factor.data(), level.data(), hit.data()));
            ++windows;
            for (uint32_t row = 0; row < d; row += 3) {
                for (uint32_t col = 0; col < w; col += 3) {
                    double f = 0, l = 0;
                    const bool in = worldgen_river_at(lattice.get(), x0 + static_cast<int32_t>(col),
                                                      z0 + static_cast<int32_t>(row), &f, &l);
                    // Rows are packed by the window's width and not by `kSide`: at a width of 72,
                    // row 3 and column 6 are at 222.
                    const size_t at = size_t{row} * w + col;
                    ASSERT_EQ(hit[at] != 0, in);
                    // Outside rivers the area query writes zeros, whereas the point query leaves
                    // its outputs alone.
                    ASSERT_EQ(factor[at], in ? f : 0.0);
                    ASSERT_EQ(level[at], in ? l : 0.0);
                    rivers += in;
                }
            }
        }
    }
    EXPECT_GT(rivers, 100u);
    // Nine positions in x and seven in z make 63 windows.
    EXPECT_GT(windows, 50u);
    // refusals
    EXPECT_FALSE(worldgen_river_area(nullptr, 0, 0, 4, 4, factor.data(), level.data(), hit.data()));
    // An empty area is refused with false and does not count as a success with nothing to write.
    EXPECT_FALSE(worldgen_river_area(lattice.get(), 0, 0, 0, 4, factor.data(), level.data(), hit.data()));
    EXPECT_FALSE(worldgen_river_area(lattice.get(), 0, 0, WORLDGEN_RIVER_AREA_MAX + 1, 4, factor.data(), level.data(),
                                     hit.data()));
    EXPECT_FALSE(worldgen_river_area(lattice.get(), 0, 0, 4, 4, nullptr, level.data(), hit.data()));
}
