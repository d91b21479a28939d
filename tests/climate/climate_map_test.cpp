/*
 * Exercises the map that gives each 64-column climate cell one climate, and the temperature offset
 * blended from those cells. Test content is written as JSON, loaded by the fixture, and turned
 * into maps from a dimension record that lists candidate climates, an optional noise generator and
 * a seed. Selections are then compared with values the tests work out themselves from the noise,
 * by exhaustive search, or with a second map built from the same inputs. Content has to be written
 * before the registries are started, or be followed by a reload, because climates are looked up by
 * index afterwards. Generators are declared ahead of the maps that use them and so are destroyed
 * after them.
 */
#include "climate_test_support.h"

#include "world/worldgen.h"

#include "engine/logger.h"
#include "engine/platform/thread.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

using cell_t = std::pair<int32_t, int32_t>;

// Lets a unique_ptr own a map, so that a failing ASSERT, which returns from the test early, still
// releases it.
struct MapDeleter {
    void operator()(climate_map_t *map) const { climate_map_destroy(map); }
};
using MapPtr = std::unique_ptr<climate_map_t, MapDeleter>;

// Does the same for generators. A map is handed only the raw pointer, so the owning pointer has to
// stay in scope for as long as the map is used.
struct WorldgenDeleter {
    void operator()(worldgen_t *worldgen) const { worldgen_destroy(worldgen); }
};
using WorldgenPtr = std::unique_ptr<worldgen_t, WorldgenDeleter>;

// The four climate channels at the centre of a climate cell.
void centre_noise(const worldgen_t *worldgen, int32_t x, int32_t z, double out[4]) {
    // A cell spans 64 columns on each axis and its centre is 32 in from the low corner: cell (-1,
    // 2) is sampled at (-32, 160).
    worldgen_column_noise(worldgen, 64.0 * x + 32.0, 64.0 * z + 32.0, out);
}

// Builds a dimension record whose only content is the candidate list, in the order given, since
// order decides ties. Ids are pasted in without escaping, so they must hold no quotes or
// backslashes. An empty list gives an empty JSON array.
std::string climates_json(const std::vector<std::string> &ids) {
    std::string list;
    for (const std::string &id : ids) {
        list += (list.empty() ? "\"" : ", \"") + id + "\"";
    }
    return R"({"ambience": {"climates": [)" + list + "]}}";
}

// Content shared by the tests, all under the namespace "x". The climates differ in one property at
// a time, so a test can combine two or three of them and know which rule decided the outcome.
class ClimateMap : public ClimateFixture {
protected:
    void SetUp() override {
        ClimateFixture::SetUp();
        // Equal priorities, so only list order separates "a" from "b"; their ambience temperatures
        // give the offset test a figure to expect.
        climate("a", R"("selection": {"priority": 0}, "ambience": {"temperature": 5})");
        climate("b", R"("selection": {"priority": 0}, "ambience": {"temperature": -3})");
        climate("c", R"("selection": {"priority": 5})");
        // It has the highest priority of the set but a rarity of 0, so it shows that a climate
        // must pass its draw before its priority counts.
        climate("never", R"("selection": {"priority": 9, "rarity": 0})");
        // This climate names no radius while the next one asks for 0. Both are expected to behave
        // like radius 1, with each cell being its own site.
        climate("warm", R"("noise_target": {"temperature": {"min": 0.1, "max": 0.6}})");
        climate("warm0", R"("selection": {"minimum_cell_radius": 0},
                             "noise_target": {"temperature": {"min": 0.1, "max": 0.6}})");
        climate("north", R"("noise_target": {"humidity": {"max": -0.2}})");
        climate("inland", R"("noise_target": {"continentalness": {"min": -0.3, "max": 0.3}})");
        climate("eroded", R"("noise_target": {"erosion": {"min": 0.2}})");
        // The ranges of "cold" and "hot" leave a gap between -0.5 and 0. Where the temperature
        // falls there neither claims the cell, and the default climate with its offset of 0 takes
        // it.
        climate("cold", R"("noise_target": {"temperature": {"max": -0.5}}, "ambience": {"temperature": -10})");
        climate("hot", R"("noise_target": {"temperature": {"min": 0}}, "ambience": {"temperature": 10})");
        climate("rare", R"("selection": {"rarity": 0.5, "minimum_cell_radius": 1})");
        climate("wide", R"("selection": {"minimum_cell_radius": 4})");
        climate("patchy", R"("selection": {"rarity": 0.4, "minimum_cell_radius": 4})");
        // Registered but put in no map's list, so it has a valid index that no map may ever
        // locate.
        climate("unused", "");
        // Generators: no channels at all; four lively channels that change from one climate cell to the next;
        // a temperature that changes over a dozen cells.
        write("x/worldgen/flat.json", "{}");
        write("x/worldgen/noisy.json", R"({"noise_pipeline": {
            "temperature": {"frequency": 0.05}, "humidity": {"frequency": 0.05, "noise_type": "Perlin"},
            "continentalness": {"frequency": 0.05, "noise_type": "Value"},
            "erosion": {"frequency": 0.05, "noise_type": "ValueCubic"}}})");
        write("x/worldgen/broad.json", R"({"noise_pipeline": {"temperature": {"frequency": 0.0008}}})");
        // Comes last because the files above have to exist when the content is loaded. A test that
        // adds climates later must call reload() before it looks them up.
        start();
    }

    // Returns the generator even when creation failed: the EXPECT records the failure, and the
    // caller goes on with a null pointer, which a map accepts as having no noise.
    static WorldgenPtr generator(const char *name, uint64_t seed = 7) {
        WorldgenPtr worldgen(worldgen_create((std::string("x:worldgen/") + name).c_str(), seed, 0));
        EXPECT_NE(worldgen, nullptr) << name;
        return worldgen;
    }

    void climate(const std::string &name, const std::string &members) {
        write("x/climates/" + name + ".json", "{" + members + "}");
    }
    // Index 0 means the default climate and is also what an unknown name yields here, so a
    // misspelt name is reported instead of quietly matching unclaimed cells. EXPECT is used
    // because ASSERT needs a function returning void.
    static uint16_t index(const char *name) {
        const uint16_t found = climates_id_get(intern_get((std::string("x:climates/") + name).c_str()));
        EXPECT_NE(found, 0) << name;
        return found;
    }
    // Short names get the "x:climates/" prefix; a name with a colon is taken as it stands, which
    // lets a test list unknown ids or the default climate. The record is a local that is gone once
    // this returns, so the map has to work without it. Maps made without a seed share 1234, and
    // with it their sites and draws.
    MapPtr make(const std::vector<std::string> &names, const worldgen_t *worldgen, uint64_t seed = 1234) {
        std::vector<std::string> ids;
        for (const std::string &name : names) {
            ids.push_back(name.find(':') == std::string::npos ? "x:climates/" + name : name);
        }
        DimensionRecord record(climates_json(ids));
        return MapPtr(climate_map_create(record.get(), worldgen, seed));
    }
    // Climate indices over a square of cells, row by row.
    static std::vector<uint16_t> grid(climate_map_t *map, int32_t x0, int32_t z0, int32_t size) {
        std::vector<uint16_t> out;
        // Upper bounds are exclusive and x runs fastest: grid(map, -32, -32, 64) covers -32 to 31
        // on both axes, and cell (x, z) lands at (z - z0) * size + (x - x0).
        for (int32_t z = z0; z < z0 + size; ++z) {
            for (int32_t x = x0; x < x0 + size; ++x) {
                out.push_back(climate_map_select(map, x, z));
            }
        }
        return out;
    }
};

// A map that is null, or has nothing to choose from, must act as a world of the default climate:
// index 0, offset 0, nothing to locate. Callers then need no special case for a dimension without
// climates.
TEST_F(ClimateMap, MapsWithoutCandidatesSelectTheDefault) {
    int32_t x = 0, z = 0;
    EXPECT_TRUE(climate_map_empty(nullptr));
    EXPECT_EQ(climate_map_select(nullptr, 3, 4), 0);
    EXPECT_EQ(climate_map_temperature_offset(nullptr, 3, 4), 0.0f);
    EXPECT_FALSE(climate_map_locate(nullptr, index("a"), 0, 0, 10, &x, &z));
    climate_map_destroy(nullptr);

    // Three ways to end up without candidates: no ambience at all, a string where an array is
    // expected, and an empty array. Each still has to yield a map, not null.
    for (const char *json :
         {"{}", R"({"ambience": {"climates": "x:climates/a"}})", R"({"ambience": {"climates": []}})"}) {
        DimensionRecord record(json);
        MapPtr map(climate_map_create(record.get(), nullptr, 1));
        ASSERT_NE(map, nullptr);
        EXPECT_TRUE(climate_map_empty(map.get())) << json;
        EXPECT_EQ(climate_map_select(map.get(), -5, 7), 0);
        EXPECT_EQ(climate_map_temperature_offset(map.get(), -5, 7), 0.0f);
        EXPECT_FALSE(climate_map_locate(map.get(), index("a"), 0, 0, 10, &x, &z));
    }
    MapPtr no_dimension(climate_map_create(nullptr, nullptr, 1));
    ASSERT_NE(no_dimension, nullptr);
    EXPECT_TRUE(climate_map_empty(no_dimension.get()));

    // Only string elements become candidates, interned and in order.
    DimensionRecord mixed(R"({"ambience": {"climates": ["x:climates/a", 5, {}, "x:climates/b"]}})");
    TempDir logs;
    // The line looked for below is logged at debug level, so the logger must be opened at
    // LOG_DEBUG or the search finds nothing.
    ASSERT_NE(logger_init(logs.path().c_str(), LOG_DEBUG, false, "test"), nullptr);
    MapPtr map(climate_map_create(mixed.get(), nullptr, 1));
    // Closed before the directory is read, so that the log is complete on disk.
    logger_shutdown();
    std::string log;
    for (const auto &file : std::filesystem::directory_iterator(logs.path())) {
        log += test_read_text(file.path().string());
    }
    ASSERT_NE(map, nullptr);
    EXPECT_NE(log.find("[D][Climate] Climate map ready: 2 candidate climate(s)"), std::string::npos) << log;
    // Four elements went in, and the number and the object are dropped without leaving a gap: the
    // strings at positions 0 and 3 become candidates 0 and 1.
    ASSERT_EQ(map->candidate_count, 2u);
    EXPECT_EQ(map->candidates[0], intern_get("x:climates/a"));
    EXPECT_EQ(map->candidates[1], intern_get("x:climates/b"));
    EXPECT_FALSE(climate_map_empty(map.get()));
}

// None of these climates has a noise target, so each one with a non-zero rarity claims the whole
// world and one winner must fill the grid. Swapping a pair tells the two rules apart: "a" and "b"
// change places with the order, while "c" with priority 5 wins from either position.
TEST_F(ClimateMap, HighestPriorityWinsAndTheFirstListedOnATie) {
    WorldgenPtr worldgen = generator("flat");
    const struct {
        std::vector<std::string> candidates;
        const char *winner; // null: the default climate
    } cases[] = {
        {{"a", "b"}, "a"},
        {{"b", "a"}, "b"},
        {{"a", "c"}, "c"},
        {{"c", "a"}, "c"},
        {{"never", "a"}, "a"},
        {{"x:climates/unknown", "b"}, "b"},
        {{"base:climates/default", "a"}, "a"},
        {{"x:climates/unknown"}, nullptr},
        {{"never"}, nullptr},
    };
    for (const auto &c : cases) {
        MapPtr map = make(c.candidates, worldgen.get());
        const uint16_t expected = c.winner ? index(c.winner) : 0;
        // The 16 by 16 square runs from -8 to 7, so both signs of cell coordinate are covered.
        for (uint16_t got : grid(map.get(), -8, -8, 16)) {
            ASSERT_EQ(got, expected) << c.candidates[0] << " first";
        }
    }
}

TEST_F(ClimateMap, NoiseTargetsAreTestedAtTheSiteCellCentre) {
    WorldgenPtr worldgen = generator("noisy");
    // With a radius of 1 (or less) every cell is its own site, so each claim reads the noise at the cell's
    // own centre, 64 · cell + 32 on both axes; range bounds are included.
    const struct {
        const char *climate;
        uint32_t channel; // temperature, humidity, continentalness, erosion
        double min, max;
    } cases[] = {
        {"warm", 0, 0.1, 0.6},     {"warm0", 0, 0.1, 0.6},   {"cold", 0, -1e30, -0.5},
        {"north", 1, -1e30, -0.2}, {"inland", 2, -0.3, 0.3}, {"eroded", 3, 0.2, 1e30},
    };
    // Climate ranges are stored as floats while the noise is a double, so the expected bounds must
    // be narrowed the same way. As a float, 0.1 becomes about 0.1000000015, so a noise value of
    // 0.100000001 is above the written bound and still outside the range.
    const auto in = [](double v, double lo, double hi) {
        return v >= static_cast<double>(static_cast<float>(lo)) && v <= static_cast<double>(static_cast<float>(hi));
    };
    // Each climate gets a map of its own, so a cell it does not claim must come back as the
    // default and nothing else can hide a wrong claim.
    for (const auto &c : cases) {
        MapPtr map = make({c.climate}, worldgen.get());
        size_t claimed = 0, corner_differs = 0;
        for (int32_t z = -7; z <= 7; ++z) {
            for (int32_t x = -7; x <= 7; ++x) {
                double centre[4], corner[4];
                centre_noise(worldgen.get(), x, z, centre);
                worldgen_column_noise(worldgen.get(), 64.0 * x, 64.0 * z, corner);
                const bool claims = in(centre[c.channel], c.min, c.max);
                EXPECT_EQ(climate_map_select(map.get(), x, z), claims ? index(c.climate) : 0)
                    << c.climate << " at " << x << "," << z;
                claimed += claims ? 1 : 0;
                // Counts cells where sampling the corner would flip the answer. Were this 0, the
                // test could not tell a map reading the corner from one reading the centre.
                corner_differs += claims != in(corner[c.channel], c.min, c.max) ? 1 : 0;
            }
        }
        // The window shows both outcomes, and reading the cell's corner instead would have changed some.
        EXPECT_GT(claimed, 5u) << c.climate;
        // The window is 15 by 15, or 225 cells, so at least six must be claimed and at least six
        // left over.
        EXPECT_LT(claimed, 220u) << c.climate;
        EXPECT_GT(corner_differs, 0u) << c.climate;
    }

    // Without a generator every channel reads 0: warm never claims, cold neither (0 > -0.5), hot always.
    MapPtr zeros = make({"warm", "cold", "hot"}, nullptr);
    for (uint16_t got : grid(zeros.get(), -4, -4, 8)) {
        ASSERT_EQ(got, index("hot"));
    }
}

// Rarity must be a fixed draw, not a fresh random number per call: two maps with seed 1 agree on
// every cell of the grid, and seed 2 gives another pattern. The generator is the same for all
// three, so the difference can only come from the map's own seed.
TEST_F(ClimateMap, RarityDrawsAreFixedBySeed) {
    WorldgenPtr worldgen = generator("flat", 99);
    MapPtr first = make({"rare"}, worldgen.get(), 1);
    MapPtr again = make({"rare"}, worldgen.get(), 1);
    MapPtr other = make({"rare"}, worldgen.get(), 2);
    const std::vector<uint16_t> cells = grid(first.get(), -32, -32, 64);
    EXPECT_EQ(grid(again.get(), -32, -32, 64), cells);
    EXPECT_NE(grid(other.get(), -32, -32, 64), cells);
    size_t claimed = 0;
    for (uint16_t got : cells) {
        claimed += got == index("rare") ? 1 : 0;
    }
    // With a rarity of 0.5 about 2048 of the 4096 cells should be claimed. The limits, 1433 and
    // 2662, are wide enough for chance but rule out a draw that nearly always or nearly never
    // succeeds.
    EXPECT_GT(claimed, cells.size() * 35 / 100);
    EXPECT_LT(claimed, cells.size() * 65 / 100);
}

// Recovers the hidden site of each cell from outside, through select alone. It goes in four
// stages: cut each channel's values into slices, find which slices each cell's site falls into,
// look for the one nearby cell with that combination, and check the sites found against the
// nearest-site rule.
TEST_F(ClimateMap, EachCellTakesTheNearestJitteredSiteOfTheGrid) {
    // A cell's claim reads the noise at its site. Climates of one grid (radius 4) that each claim one slice
    // of one channel's values tell, together, which values the site of a cell has; the one cell of the
    // squares around whose own values fall into the same slices is its site.
    WorldgenPtr worldgen = generator("noisy");
    const int32_t r = 4, lo = -24, hi = 24;
    // The area is the window widened to whole neighbouring squares. Cell -24 lies in square -6,
    // whose lower neighbour starts at -28; cell 24 lies in square 6, whose upper neighbour ends at
    // 31.
    const int32_t area_lo = -28, area_hi = 31; // every cell of the squares around the cells lo..hi
    constexpr int kSlices = 8;
    const char *channels[4] = {"temperature", "humidity", "continentalness", "erosion"};
    std::map<cell_t, std::array<double, 4>> values;
    std::vector<double> samples[4];
    for (int32_t z = area_lo; z <= area_hi; ++z) {
        for (int32_t x = area_lo; x <= area_hi; ++x) {
            std::array<double, 4> v;
            centre_noise(worldgen.get(), x, z, v.data());
            values[{x, z}] = v;
            for (int c = 0; c < 4; ++c) {
                samples[c].push_back(v[c]);
            }
        }
    }
    // Slice k of channel c holds the values from cuts[c][k] up to just below cuts[c][k + 1] (floats, as the
    // climate ranges store them), cut at the quantiles so that each slice is about as full.
    float cuts[4][kSlices + 1];
    for (int c = 0; c < 4; ++c) {
        std::sort(samples[c].begin(), samples[c].end());
        cuts[c][0] = -2.0f;
        cuts[c][kSlices] = 2.0f;
        for (int k = 1; k < kSlices; ++k) {
            // The area has 60 by 60, or 3600, samples per channel, so cut k is the sorted sample
            // at index 450 * k. Eight slices on four channels give 4096 possible combinations.
            cuts[c][k] = static_cast<float>(samples[c][k * samples[c].size() / kSlices]);
        }
        for (int k = 0; k < kSlices; ++k) {
            char members[256];
            // Range bounds are inclusive at both ends, so the maximum is the largest float below
            // the next cut; otherwise a value on a cut would belong to two slices. Nine
            // significant digits are enough for a float to survive being written as text and read
            // back.
            std::snprintf(
                members, sizeof(members),
                R"("selection": {"minimum_cell_radius": 4}, "noise_target": {"%s": {"min": %.9g, "max": %.9g}})",
                channels[c], static_cast<double>(cuts[c][k]),
                static_cast<double>(std::nextafter(cuts[c][k + 1], -INFINITY)));
            climate("slice" + std::to_string(c) + "_" + std::to_string(k), members);
        }
    }
    // The slice climates were written after SetUp loaded the content, so they have no index until
    // this runs.
    reload();
    // Applies the same inclusive float bounds as the climates. A double lying between a slice's
    // maximum and the next cut fits no slice and leaves 0, and a cell that no slice claims also
    // stays 0 in "seen", so the two sides still agree.
    const auto signature = [&](const std::array<double, 4> &v) {
        std::array<int, 4> out{};
        for (int c = 0; c < 4; ++c) {
            for (int k = 0; k < kSlices; ++k) {
                if (v[c] >= cuts[c][k] && v[c] <= std::nextafter(cuts[c][k + 1], -INFINITY)) {
                    out[c] = k;
                }
            }
        }
        return out;
    };
    std::map<cell_t, std::array<int, 4>> seen;
    for (int c = 0; c < 4; ++c) {
        for (int k = 0; k < kSlices; ++k) {
            const std::string name = "slice" + std::to_string(c) + "_" + std::to_string(k);
            // One map per slice, 32 in all, because a shared map would report only the winner.
            // Combining their answers relies on equal seeds and an equal radius placing the sites
            // identically in each map.
            MapPtr map = make({name}, worldgen.get());
            for (int32_t z = lo; z <= hi; ++z) {
                for (int32_t x = lo; x <= hi; ++x) {
                    if (climate_map_select(map.get(), x, z) == index(name.c_str())) {
                        seen[{x, z}][c] = k;
                    }
                }
            }
        }
    }
    std::map<cell_t, cell_t> site_of;
    size_t ambiguous = 0;
    for (int32_t z = lo; z <= hi; ++z) {
        for (int32_t x = lo; x <= hi; ++x) {
            // The division must round down, not towards zero: cell -1 belongs to square -1,
            // whereas integer division would put it in square 0 along with cells 0 to 3.
            const int32_t gx = static_cast<int32_t>(std::floor(x / double(r)));
            const int32_t gz = static_cast<int32_t>(std::floor(z / double(r)));
            std::vector<cell_t> matches;
            // Searches the cell's own square and its eight neighbours, 144 cells. For x = 5 the
            // square is 1, so sx runs from 0 to 11.
            for (int32_t sz = (gz - 1) * r; sz < (gz + 2) * r; ++sz) {
                for (int32_t sx = (gx - 1) * r; sx < (gx + 2) * r; ++sx) {
                    if (signature(values[{sx, sz}]) == seen[{x, z}]) {
                        matches.push_back({sx, sz});
                    }
                }
            }
            // Only a unique match identifies the site. No match and several matches both count as
            // ambiguous, and the cell is left out of the later checks.
            if (matches.size() == 1) {
                site_of[{x, z}] = matches[0];
            } else {
                ++ambiguous;
            }
        }
    }
    // The window has 2401 cells, so at most 217 of them may stay unresolved.
    EXPECT_LT(ambiguous, site_of.size() / 10) << "signatures tell most sites apart";
    // One site per grid square, inside that square.
    std::map<cell_t, cell_t> square_site;
    for (const auto &[cell, site] : site_of) {
        const cell_t square = {static_cast<int32_t>(std::floor(site.first / double(r))),
                               static_cast<int32_t>(std::floor(site.second / double(r)))};
        // emplace keeps the first site recorded for a square, so any later cell that points to a
        // different site in that square fails the comparison.
        auto [it, inserted] = square_site.emplace(square, site);
        ASSERT_EQ(it->second, site) << "two sites in one square";
    }
    EXPECT_GE(square_site.size(), 100u);
    // Away from the edges the squares around a cell have their sites known: the cell's site is the nearest.
    size_t checked = 0;
    for (int32_t z = lo + 2 * r; z <= hi - 2 * r; ++z) {
        for (int32_t x = lo + 2 * r; x <= hi - 2 * r; ++x) {
            if (!site_of.count({x, z})) {
                continue;
            }
            ++checked;
            const cell_t site = site_of[{x, z}];
            // Squared distances in whole cells order the sites just as real distances would, with
            // no rounding.
            const int64_t own =
                int64_t(site.first - x) * (site.first - x) + int64_t(site.second - z) * (site.second - z);
            const int32_t gx = static_cast<int32_t>(std::floor(x / double(r)));
            const int32_t gz = static_cast<int32_t>(std::floor(z / double(r)));
            for (int32_t sz = gz - 1; sz <= gz + 1; ++sz) {
                for (int32_t sx = gx - 1; sx <= gx + 1; ++sx) {
                    auto it = square_site.find({sx, sz});
                    if (it == square_site.end()) {
                        continue; // no cell told this square's site apart
                    }
                    const cell_t s = it->second;
                    const int64_t d = int64_t(s.first - x) * (s.first - x) + int64_t(s.second - z) * (s.second - z);
                    // Less or equal, because two sites can be equally far away; which of them wins
                    // a tie is not tested here.
                    ASSERT_LE(own, d) << "cell " << x << "," << z;
                }
            }
        }
    }
    // The inner window runs from -16 to 16, 1089 cells, so this guards against passing because
    // most of them were skipped.
    EXPECT_GT(checked, 900u);
}

// The cache may only save work. Answers must be the same on a second pass, after slots have been
// overwritten, and in a map that starts empty.
TEST_F(ClimateMap, TheCacheNeverChangesAnAnswer) {
    WorldgenPtr worldgen = generator("noisy", 5);
    MapPtr map = make({"patchy", "rare"}, worldgen.get());
    // 40,000 cells through 8,192 slots: plenty of collisions.
    const std::vector<uint16_t> first = grid(map.get(), -100, -100, 200);
    EXPECT_EQ(grid(map.get(), -100, -100, 200), first);
    MapPtr fresh = make({"patchy", "rare"}, worldgen.get());
    EXPECT_EQ(grid(fresh.get(), -100, -100, 200), first);

    // A repeated cell is answered from the cache without sampling the noise again: when the generator's
    // temperature changes behind the map's back, a fresh map sees it and the cached cells do not.
    MapPtr warm = make({"warm"}, worldgen.get());
    std::vector<uint16_t> cached;
    for (int32_t x = 0; x < 40; ++x) {
        // These 40 cells must keep their slots until they are read again. One pushed out by
        // another would be sampled anew from the changed noise and could differ, so a change to
        // how slots are chosen may call for other cells here.
        cached.push_back(climate_map_select(warm.get(), x * 3, -x));
    }
    noise_t *temperature = worldgen->channels[WORLDGEN_VAR_TEMPERATURE];
    ASSERT_NE(temperature, nullptr);
    temperature->seed += 1;
    MapPtr fresh_warm = make({"warm"}, worldgen.get());
    size_t changed = 0;
    for (int32_t x = 0; x < 40; ++x) {
        EXPECT_EQ(climate_map_select(warm.get(), x * 3, -x), cached[x]) << x;
        // At least one cell has to differ in the new map. Otherwise the altered seed had no
        // visible effect, and the unchanged answers above would prove nothing about the cache.
        changed += climate_map_select(fresh_warm.get(), x * 3, -x) != cached[x] ? 1 : 0;
    }
    EXPECT_GT(changed, 0u);
    temperature->seed -= 1;
}

// Compares locate with an exhaustive search over the same disc. Only distances are compared, not
// cells, since several cells can be equally near and any of them is a right answer.
TEST_F(ClimateMap, LocateFindsTheNearestCellOfTheClimate) {
    WorldgenPtr worldgen = generator("flat", 11);
    MapPtr map = make({"patchy", "rare"}, worldgen.get(), 77);
    const struct {
        int32_t x, z, radius;
    } centres[] = {{0, 0, 12}, {-37, 15, 12}, {100, -80, 6}, {5, 5, 40}, {-300, -300, 2}};
    for (const char *name : {"patchy", "rare"}) {
        const uint16_t wanted = index(name);
        for (const auto &c : centres) {
            int64_t best = -1;
            for (int32_t z = c.z - c.radius; z <= c.z + c.radius; ++z) {
                for (int32_t x = c.x - c.radius; x <= c.x + c.radius; ++x) {
                    const int64_t d = int64_t(x - c.x) * (x - c.x) + int64_t(z - c.z) * (z - c.z);
                    // The loops cover a square and this keeps the disc within it: around (100,
                    // -80) with radius 6, cell (104, -76) is at 16 + 16 = 32 and counts, while
                    // (105, -76) at 25 + 16 = 41 exceeds 36. A best of -1 means nothing was found.
                    if (d <= int64_t(c.radius) * c.radius && (best < 0 || d < best) &&
                        climate_map_select(map.get(), x, z) == wanted) {
                        best = d;
                    }
                }
            }
            int32_t x = 0, z = 0;
            const bool found = climate_map_locate(map.get(), wanted, c.x, c.z, c.radius, &x, &z);
            ASSERT_EQ(found, best >= 0) << name << " around " << c.x << "," << c.z;
            if (found) {
                EXPECT_EQ(int64_t(x - c.x) * (x - c.x) + int64_t(z - c.z) * (z - c.z), best) << name;
                EXPECT_EQ(climate_map_select(map.get(), x, z), wanted);
            }
        }
    }

    // Radius 0 looks at the centre cell only.
    const uint16_t patchy = index("patchy");
    cell_t inside{}, outside{};
    bool have_inside = false, have_outside = false;
    for (int32_t x = 0; x < 200 && !(have_inside && have_outside); ++x) {
        const bool is = climate_map_select(map.get(), x, 3) == patchy;
        if (is && !have_inside) {
            inside = {x, 3};
            have_inside = true;
        }
        // The first cell that is not patchy after a patchy run has a patchy cell directly to its
        // left, which is why radius 0 must fail there and radius 1 succeed.
        if (!is && have_inside && !have_outside) {
            outside = {x, 3}; // next to a patchy cell
            have_outside = true;
        }
    }
    ASSERT_TRUE(have_inside && have_outside);
    int32_t x = 0, z = 0;
    EXPECT_TRUE(climate_map_locate(map.get(), patchy, inside.first, inside.second, 0, &x, &z));
    EXPECT_EQ(cell_t(x, z), inside);
    EXPECT_FALSE(climate_map_locate(map.get(), patchy, outside.first, outside.second, 0, &x, &z));
    EXPECT_TRUE(climate_map_locate(map.get(), patchy, outside.first, outside.second, 1, &x, &z));
}

TEST_F(ClimateMap, LocateRefusesWhatItCannotAnswer) {
    WorldgenPtr worldgen = generator("flat", 11);
    // An id that resolves to no climate is listed beside "a", so the request for index 0 below
    // also shows that such an entry cannot be located as the default.
    MapPtr map = make({"a", "x:climates/unknown"}, worldgen.get());
    int32_t x = 0, z = 0;
    EXPECT_TRUE(climate_map_locate(map.get(), index("a"), 0, 0, 3, &x, &z));
    EXPECT_FALSE(climate_map_locate(map.get(), index("unused"), 0, 0, 3, &x, &z)) << "not a candidate";
    EXPECT_FALSE(climate_map_locate(map.get(), 0, 0, 0, 3, &x, &z)) << "the default climate is never a candidate";
    EXPECT_FALSE(climate_map_locate(map.get(), index("a"), 0, 0, -1, &x, &z));
    EXPECT_FALSE(climate_map_locate(map.get(), index("a"), 0, 0, 3, nullptr, &z));
    EXPECT_FALSE(climate_map_locate(map.get(), index("a"), 0, 0, 3, &x, nullptr));
}

// Adapts a map to the lookup callback that climate_temperature_offset takes; the user pointer must
// be the map itself.
uint16_t select_lookup(void *user, int32_t x, int32_t z) {
    return climate_map_select(static_cast<climate_map_t *>(user), x, z);
}

// Coordinates here are columns, not cells. Offsets must equal a climate's own figure well inside
// its region and change gradually where regions meet.
TEST_F(ClimateMap, TemperatureOffsetsAreSmoothedAcrossBorders) {
    WorldgenPtr flat = generator("flat", 3);
    MapPtr uniform = make({"a"}, flat.get());
    for (const cell_t &column : {cell_t{0, 0}, cell_t{-1, -1}, cell_t{31, 31}, cell_t{1000, -7777}}) {
        EXPECT_FLOAT_EQ(climate_map_temperature_offset(uniform.get(), column.first, column.second), 5.0f);
    }

    // Cold (−10 K) claims the cells whose temperature is at most −0.5, hot (+10 K) those at 0 and above, the
    // default climate (0 K) the rest; the broad temperature makes each region many cells wide.
    WorldgenPtr broad = generator("broad");
    MapPtr border = make({"cold", "hot"}, broad.get());
    const uint16_t cold = index("cold"), hot = index("hot");
    size_t inside_cold = 0, inside_hot = 0;
    float previous = climate_map_temperature_offset(border.get(), -20000, 5);
    for (int32_t x = -19999; x <= 20000; ++x) {
        const float offset = climate_map_temperature_offset(border.get(), x, 5);
        // Going straight from cold to hot would be a step of 20 K, and from either to the default
        // one of 10 K. A limit of 0.25 K per column therefore catches any unblended border along
        // the 40,000 steps.
        ASSERT_LT(std::fabs(offset - previous), 0.25f) << "no jump at " << x;
        previous = offset;
        // The neighbourhood check reads up to 49 cells, so it runs on every sixteenth column only,
        // four times per cell.
        if (x % 16 != 0) {
            continue;
        }
        // Deep inside one climate (every cell the smoothing reads, 3 around the column's), it holds exactly.
        const int32_t cx = static_cast<int32_t>(std::floor(x / 64.0));
        // Row 5 lies in cell row 0, so the rows read are -3 to 3. The corner cell is the
        // reference, and one differing cell rules the column out.
        const uint16_t first = climate_map_select(border.get(), cx - 3, -3);
        bool same = true;
        for (int32_t j = -3; j <= 3 && same; ++j) {
            for (int32_t i = cx - 3; i <= cx + 3 && same; ++i) {
                same = climate_map_select(border.get(), i, j) == first;
            }
        }
        if (same && (first == cold || first == hot)) {
            EXPECT_FLOAT_EQ(offset, first == cold ? -10.0f : 10.0f) << x;
            (first == cold ? inside_cold : inside_hot) += 1;
        }
    }
    // Both regions must have been entered deeply enough at least once, or the exact comparison
    // above would never have run for one of them.
    EXPECT_GT(inside_cold, 0u);
    EXPECT_GT(inside_hot, 0u);

    // The client's path, through a lookup of climate indices per cell, gives the same figures.
    for (int32_t x = -200; x <= 200; x += 7) {
        for (int32_t z = -90; z <= 90; z += 30) {
            // Compared for exact equality, not closeness: the player's side and the server must
            // reach the same float from the same cell indices.
            EXPECT_EQ(climate_temperature_offset(select_lookup, border.get(), x, z),
                      climate_map_temperature_offset(border.get(), x, z));
        }
    }
    EXPECT_EQ(climate_temperature_offset(nullptr, border.get(), 300, 0), 0.0f);
}

// One thread's work: the map may be shared, but each job has its own result vector, so the threads
// never write to the same one.
struct SelectJob {
    climate_map_t *map;
    std::vector<uint16_t> cells;
};

// Covers 96 by 96, or 9216 cells, more than the cache has slots, so entries are overwritten during
// a single pass.
void *select_region(void *arg) {
    SelectJob *job = static_cast<SelectJob *>(arg);
    for (int32_t z = -48; z < 48; ++z) {
        for (int32_t x = -48; x < 48; ++x) {
            job->cells.push_back(climate_map_select(job->map, x, z));
        }
    }
    return nullptr;
}

// Four threads walk the same cells in the same order on one map, so they compete for the same
// cache slots. The expected answers come from a separate map used by this thread alone, which
// keeps them independent of the shared cache.
TEST_F(ClimateMap, ThreadsSelectConcurrentlyWithoutALock) {
    WorldgenPtr worldgen = generator("noisy", 21);
    MapPtr shared = make({"patchy", "rare", "b"}, worldgen.get());
    MapPtr reference = make({"patchy", "rare", "b"}, worldgen.get());
    SelectJob expected{reference.get(), {}};
    select_region(&expected);

    SelectJob jobs[4];
    thread_t *threads[4];
    for (int i = 0; i < 4; ++i) {
        jobs[i].map = shared.get();
        threads[i] = thread_create(select_region, &jobs[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    for (int i = 0; i < 4; ++i) {
        // Results are read only after the join, which makes the thread's writes visible here. The
        // jobs array must outlive the threads, as each holds a pointer into it.
        ASSERT_TRUE(thread_join(threads[i], nullptr));
        EXPECT_EQ(jobs[i].cells, expected.cells) << "thread " << i;
    }
}

TEST_F(ClimateMap, ClientAndServerAgreeOnTheAmbientTemperature) {
    // The server selects each cell's climate from its map and keeps the atmosphere from its save and its
    // ticks; the client only has what the server announced: the climate index per cell and the atmosphere.
    DimensionRecord record(R"({"physics": {"temperature": 280, "solar_irradiance": 800},
        "greenhouse": {"base": 1, "sensitivity": 2},
        "ambience": {"day_length": 1200, "year_length": 2, "seasons": [{"temperature": 4}, {"temperature": -6}]}})");
    WorldgenPtr worldgen = generator("flat", 8);
    MapPtr map = make({"patchy", "b"}, worldgen.get());
    // Tick 300 is a quarter and tick 900 three quarters of the way through a 1200-tick day, used
    // below as noon and night. Tick 1500 is the same hour as 300 one day later, and 123457 is 102
    // whole days plus 1057 ticks.
    const uint64_t ticks[] = {0, 300, 900, 1500, 123457};

    climate_atmosphere_t saved{12.0f, 1.25f};
    // The atmosphere is set and then altered, so what is announced has to be the current state and
    // not the figures first saved.
    climate_atmosphere_set(2, &saved);
    climate_atmosphere_add(2, 3.0f, 0.5f);
    std::map<cell_t, uint16_t> sent;
    std::map<std::pair<cell_t, uint64_t>, float> server;
    for (int32_t x = -6; x <= 6; ++x) {
        const cell_t cell{x, x * 3};
        sent[cell] = climate_map_select(map.get(), cell.first, cell.second);
        for (uint64_t tick : ticks) {
            server[{cell, tick}] =
                climate_ambient_temperature_k(record.get(), 2, climates_def_by_id(sent[cell]), nullptr, tick);
        }
    }
    // Must be read before the reset below, which discards the state the server's figures were
    // computed from.
    climate_atmosphere_t announced;
    ASSERT_TRUE(climate_atmosphere_get(2, &announced));

    // The client's connect clears the state, then the announcement sets it.
    climate_test_reset_state();
    climate_atmosphere_set(2, &announced);
    for (const auto &[cell, climate_index] : sent) {
        for (uint64_t tick : ticks) {
            // Uses only the announced climate index and atmosphere, never the map, and expects
            // bit-equal floats. The extra parentheses around the server's figure keep the comma in
            // its key from splitting the macro's arguments.
            EXPECT_EQ(climate_ambient_temperature_k(record.get(), 2, climates_def_by_id(climate_index), nullptr, tick),
                      (server[{cell, tick}]))
                << cell.first << " at " << tick;
        }
    }
    // Guards the comparison above: if temperature ignored the tick, both sides would agree
    // trivially.
    const float noon = server[{cell_t{0, 0}, uint64_t{300}}];
    const float night = server[{cell_t{0, 0}, uint64_t{900}}];
    EXPECT_GT(noon, night) << "the figures do depend on the tick";
}

} // namespace
