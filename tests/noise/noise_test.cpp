/*
 * Tests the noise module by sampling it at many points and checking properties such as range,
 * spread, continuity and seed dependence, next to fixed reference values and JSON parsing. Most
 * tests take a noise_t by value from state(), override fields and call noise_sample; the
 * configuration and shift tests go through make(), which parses JSON and owns the result in a
 * NoisePtr. noise_get is noise_sample moved in x and z by the offset noise_shift derives from the
 * seed, and noise_get_many must match noise_get bit for bit. The instruction set chosen by
 * noise_isa_set belongs to no noise_t, so the batch test sets it before sampling and puts the best
 * one back at the end.
 */
#include "world/noise.h"

#include "engine/json_alloc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct NoiseDeleter {
    // unique_ptr skips its deleter when it holds null, so a failed noise_create never reaches
    // noise_destroy this way; ConfigurationKeys passes null to it directly.
    void operator()(noise_t *noise) const { noise_destroy(noise); }
};
using NoisePtr = std::unique_ptr<noise_t, NoiseDeleter>;

struct DocDeleter {
    void operator()(json_document_t *doc) const { json_document_destroy(doc); }
};

// Builds a noise from JSON text. The document is destroyed when this returns while callers go on
// using the noise, so the noise must not depend on the document's memory afterwards.
NoisePtr make(const std::string &json, int32_t seed) {
    std::unique_ptr<json_document_t, DocDeleter> doc(json_document_create());
    doc->Parse(json.c_str());
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function returning void.
    // After a parse error the run therefore continues into noise_create, with the failure already
    // recorded.
    EXPECT_FALSE(doc->HasParseError()) << json;
    return NoisePtr(noise_create(doc.get(), seed));
}

// Gives a noise_t with default settings for the seed and the given type. The struct starts
// uninitialised, so noise_state_default has to run before a field is overridden, here or in a
// test.
noise_t state(int32_t type, int32_t seed = 1337) {
    noise_t n;
    noise_state_default(&n, seed);
    n.noise_type = type;
    return n;
}

// The index is the numeric noise type and is not range checked, so it must be 0 to 5. The order
// has to follow the type numbers, and a new type needs its name added at its own index.
const char *type_name(int32_t type) {
    static const char *names[] = {"OpenSimplex2", "OpenSimplex2S", "Cellular", "Perlin", "ValueCubic", "Value"};
    return names[type];
}

// A fixed stream of scattered points over a wide area.
struct Points {
    uint64_t s = 0x1234567;
    // Advances a 64-bit linear congruential generator, whose unsigned overflow wraps by
    // definition, and maps it to [-100000, 100000). The shift by 40 keeps the top 24 bits, which a
    // float holds exactly; dividing by 2^24 gives [0, 1). A middle value of 8388608 gives 0.5 -
    // 0.5 = 0.
    float next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<float>(s >> 40) / 16777216.0f - 0.5f) * 200000.0f;
    }
};

TEST(Noise, EveryTypeIsCentredBoundedAndFinite) {
    for (int32_t type = 0; type < NOISE_TYPE_COUNT; ++type) {
        const noise_t n = state(type);
        // A new Points restarts the stream from its fixed seed, so each type is measured on the
        // same million points and failures repeat exactly.
        Points p;
        // Sums are kept in double, since a float total over a million samples would lose the low
        // digits of each addend.
        double sum = 0.0, sum2 = 0.0;
        // Both start outside the legal range and on the wrong side, so the first valid sample
        // replaces them.
        float lo = 2.0f, hi = -2.0f;
        size_t bad = 0;
        constexpr size_t samples = 1000000;
        for (size_t i = 0; i < samples; ++i) {
            // Declarators in one declaration are evaluated left to right, so x, y and z take
            // consecutive draws in a defined order on every compiler.
            const float x = p.next(), y = p.next(), z = p.next();
            const float v = noise_sample(&n, x, y, z);
            if (!(v >= -1.0f && v <= 1.0f)) {
                ++bad; // NaN lands here too
            }
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            sum += v;
            sum2 += static_cast<double>(v) * v;
        }
        const double mean = sum / samples;
        // The standard deviation as the root of E[v²] - E[v]². The spread and extreme checks below
        // are needed because a function returning a constant 0 would pass the range and mean
        // checks.
        const double deviation = std::sqrt(sum2 / samples - mean * mean);
        EXPECT_EQ(bad, 0u) << type_name(type);
        EXPECT_LT(std::fabs(mean), 0.05) << type_name(type);
        EXPECT_GT(deviation, 0.1) << type_name(type) << ": the values must spread";
        EXPECT_LT(lo, -0.4f) << type_name(type);
        EXPECT_GT(hi, 0.4f) << type_name(type);
    }
}

TEST(Noise, ValuesDependOnTheSeedAlone) {
    for (int32_t type = 0; type < NOISE_TYPE_COUNT; ++type) {
        const noise_t a = state(type, 42), again = state(type, 42), other = state(type, 43);
        Points p;
        size_t differ = 0;
        for (int i = 0; i < 2000; ++i) {
            const float x = p.next(), y = p.next(), z = p.next();
            ASSERT_EQ(noise_sample(&a, x, y, z), noise_sample(&again, x, y, z)) << type_name(type);
            differ += noise_sample(&a, x, y, z) != noise_sample(&other, x, y, z) ? 1 : 0;
        }
        // At least 1901 of 2000 points must differ, which leaves room for two seeds to agree at a
        // few points by chance.
        EXPECT_GT(differ, 1900u) << type_name(type);
    }
}

TEST(Noise, NeighbouringSamplesDifferByASmallStep) {
    // At the default frequency, one block apart is a hundredth of a lattice unit.
    for (int32_t type = 0; type < NOISE_TYPE_COUNT; ++type) {
        const noise_t n = state(type, 9);
        for (int axis = 0; axis < 3; ++axis) {
            float previous = 0.0f, largest = 0.0f;
            for (int i = 0; i <= 20000; ++i) {
                // Walks from -10000 to 10000 in steps of one block along one axis while the other
                // two coordinates stay fixed. Whole numbers of this size are exact in a float, so
                // the step is exactly 1.
                const float t = -10000.0f + static_cast<float>(i);
                const float v = noise_sample(&n, axis == 0 ? t : 17.0f, axis == 1 ? t : -3.0f, axis == 2 ? t : 250.0f);
                // The first sample has no predecessor; comparing it with the initial 0 would count
                // a jump that is not there.
                if (i > 0) {
                    largest = std::fmax(largest, std::fabs(v - previous));
                }
                previous = v;
            }
            EXPECT_LT(largest, 0.08f) << type_name(type) << " along axis " << axis;
            // A largest step of 0 would mean the value ignores this axis, which the upper bound
            // alone would accept.
            EXPECT_GT(largest, 0.0f) << type_name(type) << " along axis " << axis;
        }
    }
}

TEST(Noise, ReferenceValuesStayFixed) {
    // A change here changes the terrain of every existing world: only on purpose.
    const struct {
        // The rows give the type as a plain number, so renumbering the noise types would also show
        // up as changed values.
        int32_t type;
        float x, y, z;
        float value;
    } cases[] = {
        {0, 0.500000000f, -1.25000000f, 2.00000000f, -0.106833570f},
        {0, 1234.50000f, 64.0000000f, -987.250000f, -0.0293440819f},
        {0, -40000.0000f, 12.0000000f, 31415.9004f, 0.808700204f},
        {1, 0.500000000f, -1.25000000f, 2.00000000f, -0.0750555694f},
        {1, 1234.50000f, 64.0000000f, -987.250000f, -0.0204381011f},
        {1, -40000.0000f, 12.0000000f, 31415.9004f, 0.834054053f},
        {2, 0.500000000f, -1.25000000f, 2.00000000f, -0.216517404f},
        {2, 1234.50000f, 64.0000000f, -987.250000f, -0.0741326213f},
        {2, -40000.0000f, 12.0000000f, 31415.9004f, 0.0308162570f},
        {3, 0.500000000f, -1.25000000f, 2.00000000f, -0.0249031056f},
        {3, 1234.50000f, 64.0000000f, -987.250000f, 0.298573732f},
        {3, -40000.0000f, 12.0000000f, 31415.9004f, 0.0690323785f},
        {4, 0.500000000f, -1.25000000f, 2.00000000f, -0.465760410f},
        {4, 1234.50000f, 64.0000000f, -987.250000f, 0.0679954067f},
        {4, -40000.0000f, 12.0000000f, 31415.9004f, 0.388901383f},
        {5, 0.500000000f, -1.25000000f, 2.00000000f, -0.607481658f},
        {5, 1234.50000f, 64.0000000f, -987.250000f, 0.153631315f},
        {5, -40000.0000f, 12.0000000f, 31415.9004f, 0.573109031f},
    };
    for (const auto &c : cases) {
        const noise_t n = state(c.type, 1337);
        // EXPECT_FLOAT_EQ accepts a difference of up to 4 units in the last place, so tiny
        // rounding differences between builds pass while a real change in the algorithm does not.
        EXPECT_FLOAT_EQ(noise_sample(&n, c.x, c.y, c.z), c.value)
            << type_name(c.type) << " at " << c.x << ", " << c.y << ", " << c.z;
    }
}

TEST(Noise, FractalsStayInRangeAndFollowTheirSettings) {
    const int32_t fractals[] = {NOISE_FRACTAL_FBM, NOISE_FRACTAL_RIDGED, NOISE_FRACTAL_PINGPONG};
    for (int32_t fractal : fractals) {
        for (int32_t type = 0; type < NOISE_TYPE_COUNT; ++type) {
            noise_t n = state(type, 5);
            n.fractal_type = fractal;
            n.octaves = 4;
            n.weighted_strength = 0.5f;
            // Copied after the octave settings are made, so the two states differ in fractal_type
            // alone and a differing value can only come from the fractal.
            noise_t single = n;
            single.fractal_type = NOISE_FRACTAL_NONE;
            Points p;
            size_t differ = 0;
            for (int i = 0; i < 4000; ++i) {
                const float x = p.next(), y = p.next(), z = p.next();
                const float v = noise_sample(&n, x, y, z);
                ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << fractal << " " << type_name(type) << ": " << v;
                differ += v != noise_sample(&single, x, y, z) ? 1 : 0;
            }
            EXPECT_GT(differ, 3000u) << "octaves change the value, fractal " << fractal << " " << type_name(type);
        }
    }
    // One octave of FBm is the plain noise.
    noise_t one = state(NOISE_TYPE_PERLIN);
    one.fractal_type = NOISE_FRACTAL_FBM;
    one.octaves = 1;
    const noise_t plain = state(NOISE_TYPE_PERLIN);
    // Exact equality, so the fractal path may not add even a rounding error when there is a single
    // octave.
    EXPECT_EQ(noise_sample(&one, 123.5f, -7.25f, 9.0f), noise_sample(&plain, 123.5f, -7.25f, 9.0f));
}

TEST(Noise, RunawaySettingsGiveBoundedFiniteValues) {
    // Settings come from definition files: extreme ones must neither overflow nor produce NaN.
    const struct {
        // Each row pushes a setting past ordinary use: with lacunarity 1e30 the frequency goes
        // 0.01, 1e28, then beyond the float range, and gain 1e30 squared overflows as well. The
        // 1000 octaves are written straight into the struct, so they bypass the limit that JSON
        // input gets.
        float frequency, lacunarity, gain;
        int32_t octaves;
    } cases[] = {
        {1e30f, 2.0f, 0.5f, 3},  {0.01f, 1e30f, 0.5f, 16}, {0.01f, 2.0f, 1e30f, 16},
        {0.01f, 2.0f, -3.0f, 5}, {-0.5f, -2.0f, 0.5f, 3},  {0.01f, 2.0f, 0.5f, 1000},
    };
    for (int32_t type = 0; type < NOISE_TYPE_COUNT; ++type) {
        for (const auto &c : cases) {
            noise_t n = state(type);
            n.frequency = c.frequency;
            n.lacunarity = c.lacunarity;
            n.gain = c.gain;
            n.octaves = c.octaves;
            n.fractal_type = NOISE_FRACTAL_FBM;
            // 3e38 is just under the largest float, so multiplying it by a frequency of 1e30
            // overflows to infinity. The NaN coordinate must still give a value in range, since
            // the assertion below fails on NaN.
            for (float x : {0.0f, 1.5f, -1e9f, 3e38f, NAN}) {
                const float v = noise_get(&n, x, x, -x);
                ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << type_name(type) << " f " << c.frequency << " x " << x;
            }
        }
    }
}

TEST(Noise, CellularDistancesAndReturnsAreBounded) {
    for (int32_t metric = 0; metric < NOISE_CELLULAR_DISTANCE_COUNT; ++metric) {
        for (int32_t ret = 0; ret < NOISE_CELLULAR_RETURN_COUNT; ++ret) {
            noise_t n = state(NOISE_TYPE_CELLULAR, 77);
            n.cellular_distance = metric;
            n.cellular_return = ret;
            Points p;
            double sum = 0.0;
            float lo = 2.0f, hi = -2.0f;
            constexpr int samples = 40000;
            for (int i = 0; i < samples; ++i) {
                const float v = noise_sample(&n, p.next(), p.next(), p.next());
                ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << metric << "/" << ret;
                lo = std::fmin(lo, v);
                hi = std::fmax(hi, v);
                sum += v;
            }
            EXPECT_LT(std::fabs(sum / samples), 0.1) << metric << "/" << ret;
            // The possible width is 2, so each combination of metric and return mode must use more
            // than half of it. This catches a mode that is bounded but badly scaled.
            EXPECT_GT(hi - lo, 1.0f) << metric << "/" << ret;
        }
    }
    // A cell's value is the same throughout the neighbourhood of its feature point, and jitter 0 puts the
    // feature points on the lattice, so the distance is 0 at every lattice point.
    noise_t cells = state(NOISE_TYPE_CELLULAR);
    // With frequency 1 a coordinate is already in lattice units, so the points below can be read
    // directly as cells.
    cells.frequency = 1.0f;
    cells.cellular_return = NOISE_CELLULAR_CELL_VALUE;
    cells.cellular_jitter = 0.0f;
    // (3.2, 3.9, 5.1) is off by 0.2, 0.1 and 0.1 from the lattice point (3, 4, 5), which stays its
    // nearest, so both samples read the same cell. (4, 4, 5) is a feature point of its own.
    EXPECT_EQ(noise_sample(&cells, 3.0f, 4.0f, 5.0f), noise_sample(&cells, 3.2f, 3.9f, 5.1f));
    EXPECT_NE(noise_sample(&cells, 3.0f, 4.0f, 5.0f), noise_sample(&cells, 4.0f, 4.0f, 5.0f));
    noise_t grid = state(NOISE_TYPE_CELLULAR);
    grid.frequency = 1.0f;
    grid.cellular_jitter = 0.0f;
    grid.cellular_distance = NOISE_CELLULAR_EUCLIDEAN;
    // noise_sample is used because noise_get would add the seed's offset, with its fraction of
    // 0.37, and move the point off the lattice.
    const float at_point = noise_sample(&grid, 7.0f, -2.0f, 11.0f);
    EXPECT_EQ(at_point, noise_sample(&grid, -40.0f, 8.0f, 0.0f));
    // x = 7.5 is halfway between two lattice points, 0.5 from the nearest, so its value must lie
    // above the one at distance 0.
    EXPECT_LT(at_point, noise_sample(&grid, 7.5f, -2.0f, 11.0f));
}

TEST(Noise, ConfigurationKeys) {
    // The null contract: creating from a null document gives null, sampling a null noise gives 0,
    // and destroying null is allowed.
    EXPECT_EQ(noise_create(nullptr, 1), nullptr);
    EXPECT_EQ(noise_get(nullptr, 1.0f, 2.0f, 3.0f), 0.0f);
    EXPECT_EQ(noise_sample(nullptr, 1.0f, 2.0f, 3.0f), 0.0f);
    noise_destroy(nullptr);

    noise_t defaults;
    noise_state_default(&defaults, 99);
    // Expected results of parsing. A root that is not an object, a value of the wrong JSON type
    // and an unknown name each leave the default, and names are case sensitive: "fbm" selects no
    // fractal. Octaves are cut to an integer and clamped from 1 to NOISE_OCTAVES_MAX, so 2.9 gives
    // 2, -4 gives 1 and 1e12 gives the maximum. A negative gain is kept.
    const struct {
        const char *json;
        int32_t type, fractal, octaves;
        float frequency, lacunarity, gain;
    } cases[] = {
        {"{}", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 3, 0.01f, 2.0f, 0.5f},
        {"true", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 3, 0.01f, 2.0f, 0.5f},
        {"5", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 3, 0.01f, 2.0f, 0.5f},
        {R"({"noise_type": "OpenSimplex2"})", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 3, 0.01f, 2.0f, 0.5f},
        {R"({"noise_type": "opensimplex2s"})", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 3, 0.01f, 2.0f, 0.5f},
        {R"({"noise_type": "OpenSimplex2S"})", NOISE_TYPE_OPENSIMPLEX2S, NOISE_FRACTAL_NONE, 3, 0.01f, 2.0f, 0.5f},
        {R"({"noise_type": "Cellular", "fractal_type": "FBm"})", NOISE_TYPE_CELLULAR, NOISE_FRACTAL_FBM, 3, 0.01f, 2.0f,
         0.5f},
        {R"({"noise_type": "Perlin", "fractal_type": "Ridged"})", NOISE_TYPE_PERLIN, NOISE_FRACTAL_RIDGED, 3, 0.01f,
         2.0f, 0.5f},
        {R"({"noise_type": "ValueCubic", "fractal_type": "PingPong"})", NOISE_TYPE_VALUE_CUBIC, NOISE_FRACTAL_PINGPONG,
         3, 0.01f, 2.0f, 0.5f},
        {R"({"noise_type": "Value", "fractal_type": "fbm"})", NOISE_TYPE_VALUE, NOISE_FRACTAL_NONE, 3, 0.01f, 2.0f,
         0.5f},
        {R"({"noise_type": 3, "octaves": 2.9})", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 2, 0.01f, 2.0f, 0.5f},
        {R"({"frequency": "0.5", "lacunarity": 3, "gain": -1})", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 3, 0.01f,
         3.0f, -1.0f},
        {R"({"frequency": 2, "octaves": 1e12})", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, NOISE_OCTAVES_MAX, 2.0f,
         2.0f, 0.5f},
        {R"({"octaves": -4})", NOISE_TYPE_OPENSIMPLEX2, NOISE_FRACTAL_NONE, 1, 0.01f, 2.0f, 0.5f},
    };
    for (const auto &c : cases) {
        NoisePtr n = make(c.json, 99);
        ASSERT_NE(n, nullptr) << c.json;
        EXPECT_EQ(n->seed, 99) << c.json;
        EXPECT_EQ(n->noise_type, c.type) << c.json;
        EXPECT_EQ(n->fractal_type, c.fractal) << c.json;
        EXPECT_EQ(n->octaves, c.octaves) << c.json;
        EXPECT_EQ(n->frequency, c.frequency) << c.json;
        EXPECT_EQ(n->lacunarity, c.lacunarity) << c.json;
        EXPECT_EQ(n->gain, c.gain) << c.json;
        // everything the configuration does not name keeps its default
        EXPECT_EQ(n->weighted_strength, defaults.weighted_strength);
        EXPECT_EQ(n->ping_pong_strength, defaults.ping_pong_strength);
        EXPECT_EQ(n->cellular_distance, defaults.cellular_distance);
        EXPECT_EQ(n->cellular_return, defaults.cellular_return);
        EXPECT_EQ(n->cellular_jitter, defaults.cellular_jitter);
    }
}

TEST(Noise, TheShiftDependsOnTheSeedOnly) {
    for (int32_t seed : {0, 1, -1, 123456789, INT32_MIN}) {
        NoisePtr n = make("{}", seed);
        float ox = 0.0f, oz = 0.0f;
        noise_shift(seed, &ox, &oz);
        EXPECT_GE(ox, 0.37f);
        // The offset is a 16-bit integer plus 0.37. Near 65535 floats are 1/256 apart, so the
        // largest sum and this literal round to the same value and the inclusive bound holds.
        EXPECT_LE(ox, 65535.37f);
        EXPECT_GE(oz, 0.37f);
        EXPECT_LE(oz, 65535.37f);
        for (float x : {0.0f, -250.5f, 4096.0f}) {
            // Fixes the relation between the two calls: y is passed through unshifted, and the
            // equality is exact, so the offset has to be added in float just as it is here.
            EXPECT_EQ(noise_get(n.get(), x, 64.0f, -x), noise_sample(n.get(), x + ox, 64.0f, -x + oz)) << seed;
        }
    }
    float a = 0.0f, b = 0.0f;
    // Either output may be left out; a null pointer for z must not disturb x.
    noise_shift(7, &a, nullptr);
    noise_shift(8, &b, nullptr);
    EXPECT_NE(a, b);
    // The shift follows the seed as the formula gives it: hx = (7 + 0x243f6a8885a308d3) · φ mod 2^64.
    const uint64_t hx = (uint64_t{7} + 0x243f6a8885a308d3ull) * 0x9e3779b97f4a7c15ull;
    // Folds the high half of the hash into the low half, keeps 16 bits (0 to 65535) and adds 0.37.
    EXPECT_EQ(a, static_cast<float>((hx ^ (hx >> 32)) & 0xFFFF) + 0.37f);
}

} // namespace

namespace {

// Bit patterns, so that a -0 for a +0 or two NaNs of different payloads would count as a difference.
uint32_t bits_of(float v) {
    uint32_t b;
    // memcpy reads the float's representation without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&b, &v, sizeof(b));
    return b;
}

} // namespace

// The batch sampler gives, point for point and bit for bit, what noise_get gives, on every instruction set this
// processor has: every type (the simplex types take the vector path), every fractal with a weighted strength,
// ordinary and runaway coordinates, a NaN, and batch lengths that leave a partial last vector.
TEST(Noise, BatchesGiveExactlyTheValuesOfSinglePoints) {
    std::vector<float> x, y, z;
    uint64_t s = 0x9e3779b97f4a7c15ull;
    const auto next = [&s](float range) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<float>(s >> 40) / 16777216.0f - 0.5f) * range;
    };
    for (int32_t i = 0; i < 509; ++i) {
        // next(range) covers half the range on each side of 0, so 200 means -100 to 100. x and z
        // share the i % 3 test, so about a third of the points are near the origin in both and the
        // rest are spread widely.
        x.push_back(next(i % 3 == 0 ? 200.0f : 200000.0f));
        y.push_back(next(i % 5 == 0 ? 4.0f : 600.0f));
        z.push_back(next(i % 3 == 0 ? 200.0f : 200000.0f));
    }
    // the extremes: integer lattice points, the coordinate limit and beyond, a NaN
    x.insert(x.end(), {0.0f, -0.0f, 1e12f, -1e12f, NAN, 64.0f, -64.0f});
    y.insert(y.end(), {0.0f, 64.0f, 3.0f, -1e30f, 2.0f, NAN, -128.0f});
    z.insert(z.end(), {0.0f, -0.0f, -1e12f, 5.0f, 7.0f, 1e9f, -64.0f});
    // 509 scattered points plus 7 extremes make 516. The extremes sit at the end, so just the
    // full-length batch reaches them.
    const uint32_t count = static_cast<uint32_t>(x.size());

    std::vector<noise_t> configs;
    for (int32_t type = 0; type < NOISE_TYPE_COUNT; ++type) {
        for (int32_t fractal = NOISE_FRACTAL_NONE; fractal <= NOISE_FRACTAL_PINGPONG; ++fractal) {
            // The seed varies with type and fractal, so a configuration is not tested on the same
            // lattice values as its neighbours: type 1 with fractal value 2 gets 1337 + 7 + 2 =
            // 1346.
            noise_t n = state(type, 1337 + type * 7 + fractal);
            n.fractal_type = fractal;
            n.frequency = type == NOISE_TYPE_CELLULAR ? 0.05f : 0.11f;
            n.octaves = 1 + fractal;
            configs.push_back(n);
        }
    }
    noise_t weighted = state(NOISE_TYPE_OPENSIMPLEX2, -5);
    weighted.fractal_type = NOISE_FRACTAL_FBM;
    weighted.weighted_strength = 0.7f;
    // A negative gain flips the sign of the amplitude from octave to octave, which the vector code
    // must follow along with the weighting.
    weighted.gain = -0.6f;
    weighted.lacunarity = 2.3f;
    weighted.octaves = 5;
    configs.push_back(weighted);
    noise_t runaway = state(NOISE_TYPE_OPENSIMPLEX2S, 9);
    runaway.fractal_type = NOISE_FRACTAL_RIDGED;
    // The octave frequencies run 1e6, 1e11, 1e16 and on, so even x = 100 becomes 1e8, where a
    // float has no fractional part left.
    runaway.frequency = 1e6f;
    runaway.lacunarity = 1e5f;
    runaway.octaves = NOISE_OCTAVES_MAX;
    configs.push_back(runaway);

    const noise_isa_t best = noise_isa_best();
    // Relies on the instruction sets being numbered in sequence from scalar up to the best one.
    for (uint32_t isa = NOISE_ISA_SCALAR; isa <= static_cast<uint32_t>(best); ++isa) {
        // noise_isa_set reports the set in force. Without this check a refused request could leave
        // another path active and the comparison would test that one instead.
        ASSERT_EQ(noise_isa_set(static_cast<noise_isa_t>(isa)), static_cast<noise_isa_t>(isa));
        for (const noise_t &n : configs) {
            // For a vector of eight lanes, 7 is a lone partial vector, 9 is a full one plus one
            // point, 16 fills two exactly and 516 leaves four over.
            for (uint32_t length : {count, 1u, 7u, 9u, 16u}) {
                // 42 cannot be a noise value, so a slot the batch call failed to write shows up as
                // a mismatch.
                std::vector<float> out(length, 42.0f);
                noise_get_many(&n, x.data(), y.data(), z.data(), length, out.data());
                for (uint32_t i = 0; i < length; ++i) {
                    ASSERT_EQ(bits_of(out[i]), bits_of(noise_get(&n, x[i], y[i], z[i])))
                        << "isa " << isa << ", " << type_name(n.noise_type) << " fractal " << n.fractal_type
                        << ", point " << i << " (" << x[i] << ", " << y[i] << ", " << z[i] << ") of " << length;
                }
            }
        }
    }
    noise_isa_set(best);
    // A null channel reads 0 everywhere, as noise_get does; null arrays are ignored.
    std::vector<float> out(3, 42.0f);
    noise_get_many(nullptr, x.data(), y.data(), z.data(), 3, out.data());
    EXPECT_EQ(out, std::vector<float>(3, 0.0f));
    // out is not refilled here, so the zeros expected below are those written by the call before.
    noise_get_many(&configs[0], nullptr, y.data(), z.data(), 3, out.data());
    EXPECT_EQ(out, std::vector<float>(3, 0.0f));
}
