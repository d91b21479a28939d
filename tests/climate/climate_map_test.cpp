#include "climate_test_support.h"

#include "fakes/fake_worldgen.h"

#include "engine/logger.h"
#include "engine/platform/thread.h"

#include <cmath>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace {

using cell_t = std::pair<int32_t, int32_t>;

struct MapDeleter {
    void operator()(climate_map_t *map) const { climate_map_destroy(map); }
};
using MapPtr = std::unique_ptr<climate_map_t, MapDeleter>;

struct WorldgenDeleter {
    void operator()(worldgen_t *worldgen) const { fake_worldgen_destroy(worldgen); }
};
using WorldgenPtr = std::unique_ptr<worldgen_t, WorldgenDeleter>;

// Noise that is a plain function of the column: temperature x / 64, humidity z / 64, continentalness
// −x / 64, erosion −z / 64; at a cell centre the channels read cell + 0.5 (or its negation). Remembers the
// columns it was asked for (single-threaded tests only).
struct LinearNoise {
    std::vector<std::pair<double, double>> columns;

    static void sample(void *user, double x, double z, double out[4]) {
        static_cast<LinearNoise *>(user)->columns.emplace_back(x, z);
        out[0] = x / 64;
        out[1] = z / 64;
        out[2] = -x / 64;
        out[3] = -z / 64;
    }
};

std::string climates_json(const std::vector<std::string> &ids) {
    std::string list;
    for (const std::string &id : ids) {
        list += (list.empty() ? "\"" : ", \"") + id + "\"";
    }
    return R"({"ambience": {"climates": [)" + list + "]}}";
}

class ClimateMap : public ClimateFixture {
protected:
    void SetUp() override {
        ClimateFixture::SetUp();
        climate("a", R"("selection": {"priority": 0}, "ambience": {"temperature": 5})");
        climate("b", R"("selection": {"priority": 0}, "ambience": {"temperature": -3})");
        climate("c", R"("selection": {"priority": 5})");
        climate("never", R"("selection": {"priority": 9, "rarity": 0})");
        climate("warm", R"("noise_target": {"temperature": {"min": 2.5, "max": 4.5}})");
        climate("warm0", R"("selection": {"minimum_cell_radius": 0},
                             "noise_target": {"temperature": {"min": 2.5, "max": 4.5}})");
        climate("north", R"("noise_target": {"humidity": {"max": -0.5}})");
        climate("inland", R"("noise_target": {"continentalness": {"min": 2.5, "max": 4.5}})");
        climate("eroded", R"("noise_target": {"erosion": {"min": 1.5}})");
        climate("cold", R"("noise_target": {"temperature": {"max": -0.5}}, "ambience": {"temperature": -10})");
        climate("hot", R"("noise_target": {"temperature": {"min": 0}}, "ambience": {"temperature": 10})");
        climate("rare", R"("selection": {"rarity": 0.5, "minimum_cell_radius": 1})");
        climate("wide", R"("selection": {"minimum_cell_radius": 4})");
        climate("patchy", R"("selection": {"rarity": 0.4, "minimum_cell_radius": 4})");
        climate("unused", "");
        start();
    }

    void climate(const std::string &name, const std::string &members) {
        write("x/climates/" + name + ".json", "{" + members + "}");
    }
    static uint16_t index(const char *name) {
        const uint16_t found = climates_id_get(intern_get((std::string("x:climates/") + name).c_str()));
        EXPECT_NE(found, 0) << name;
        return found;
    }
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
        for (int32_t z = z0; z < z0 + size; ++z) {
            for (int32_t x = x0; x < x0 + size; ++x) {
                out.push_back(climate_map_select(map, x, z));
            }
        }
        return out;
    }
};

TEST_F(ClimateMap, MapsWithoutCandidatesSelectTheDefault) {
    int32_t x = 0, z = 0;
    EXPECT_TRUE(climate_map_empty(nullptr));
    EXPECT_EQ(climate_map_select(nullptr, 3, 4), 0);
    EXPECT_EQ(climate_map_temperature_offset(nullptr, 3, 4), 0.0f);
    EXPECT_FALSE(climate_map_locate(nullptr, index("a"), 0, 0, 10, &x, &z));
    climate_map_destroy(nullptr);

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
    ASSERT_NE(logger_init(logs.path().c_str(), LOG_DEBUG, false, "test"), nullptr);
    MapPtr map(climate_map_create(mixed.get(), nullptr, 1));
    logger_shutdown();
    std::string log;
    for (const auto &file : std::filesystem::directory_iterator(logs.path())) {
        log += test_read_text(file.path().string());
    }
    ASSERT_NE(map, nullptr);
    EXPECT_NE(log.find("[D][Climate] Climate map ready: 2 candidate climate(s)"), std::string::npos) << log;
    ASSERT_EQ(map->candidate_count, 2u);
    EXPECT_EQ(map->candidates[0], intern_get("x:climates/a"));
    EXPECT_EQ(map->candidates[1], intern_get("x:climates/b"));
    EXPECT_FALSE(climate_map_empty(map.get()));
}

TEST_F(ClimateMap, HighestPriorityWinsAndTheFirstListedOnATie) {
    WorldgenPtr worldgen(fake_worldgen_create(7));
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
        for (uint16_t got : grid(map.get(), -8, -8, 16)) {
            ASSERT_EQ(got, expected) << c.candidates[0] << " first";
        }
    }
}

TEST_F(ClimateMap, NoiseTargetsAreTestedAtTheSiteCellCentre) {
    LinearNoise noise;
    WorldgenPtr worldgen(fake_worldgen_create_fn(LinearNoise::sample, &noise));
    // With a radius of 1 (or less) every cell is its own site, so each claim reads the noise at the cell's
    // own centre, 64 · cell + 32 on both axes; range bounds are included.
    const struct {
        const char *climate;
        bool (*claims)(int32_t x, int32_t z);
    } cases[] = {
        {"warm", [](int32_t x, int32_t) { return x >= 2 && x <= 4; }},
        {"warm0", [](int32_t x, int32_t) { return x >= 2 && x <= 4; }},
        {"cold", [](int32_t x, int32_t) { return x <= -1; }},
        {"north", [](int32_t, int32_t z) { return z <= -1; }},
        {"inland", [](int32_t x, int32_t) { return x >= -5 && x <= -3; }},
        {"eroded", [](int32_t, int32_t z) { return z <= -2; }},
    };
    for (const auto &c : cases) {
        MapPtr map = make({c.climate}, worldgen.get());
        for (int32_t z = -7; z <= 7; ++z) {
            for (int32_t x = -7; x <= 7; ++x) {
                EXPECT_EQ(climate_map_select(map.get(), x, z), c.claims(x, z) ? index(c.climate) : 0)
                    << c.climate << " at " << x << "," << z;
            }
        }
    }

    MapPtr map = make({"warm"}, worldgen.get());
    noise.columns.clear();
    climate_map_select(map.get(), -1, -1);
    climate_map_select(map.get(), 0, 0);
    ASSERT_EQ(noise.columns.size(), 2u);
    EXPECT_EQ(noise.columns[0], std::make_pair(-32.0, -32.0)) << "cell -1 holds block -1";
    EXPECT_EQ(noise.columns[1], std::make_pair(32.0, 32.0));

    // Without a generator every channel reads 0: warm never claims, cold neither (0 > -0.5), hot always.
    MapPtr zeros = make({"warm", "cold", "hot"}, nullptr);
    for (uint16_t got : grid(zeros.get(), -4, -4, 8)) {
        ASSERT_EQ(got, index("hot"));
    }
}

TEST_F(ClimateMap, RarityDrawsAreFixedBySeed) {
    WorldgenPtr worldgen(fake_worldgen_create(99));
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
    EXPECT_GT(claimed, cells.size() * 35 / 100);
    EXPECT_LT(claimed, cells.size() * 65 / 100);
}

TEST_F(ClimateMap, EachCellTakesTheNearestJitteredSiteOfTheGrid) {
    LinearNoise noise;
    WorldgenPtr worldgen(fake_worldgen_create_fn(LinearNoise::sample, &noise));
    MapPtr map = make({"wide"}, worldgen.get());
    const int32_t r = 4, lo = -24, hi = 24;
    // "wide" claims everywhere, so each first selection of a cell samples exactly its site's centre.
    std::map<cell_t, cell_t> site_of;
    for (int32_t z = lo; z <= hi; ++z) {
        for (int32_t x = lo; x <= hi; ++x) {
            noise.columns.clear();
            ASSERT_EQ(climate_map_select(map.get(), x, z), index("wide"));
            ASSERT_EQ(noise.columns.size(), 1u);
            const auto [bx, bz] = noise.columns[0];
            ASSERT_EQ(std::fmod(bx - 32, 64.0), 0.0);
            ASSERT_EQ(std::fmod(bz - 32, 64.0), 0.0);
            site_of[{x, z}] = {static_cast<int32_t>((bx - 32) / 64), static_cast<int32_t>((bz - 32) / 64)};
        }
    }
    // One site per grid square, inside that square.
    std::map<cell_t, cell_t> square_site;
    for (const auto &[cell, site] : site_of) {
        const cell_t square = {static_cast<int32_t>(std::floor(site.first / double(r))),
                               static_cast<int32_t>(std::floor(site.second / double(r)))};
        auto [it, inserted] = square_site.emplace(square, site);
        ASSERT_EQ(it->second, site) << "two sites in one square";
    }
    EXPECT_GE(square_site.size(), 100u);
    // Away from the edges every square around a cell has its site known: the cell's site is the nearest.
    for (int32_t z = lo + 2 * r; z <= hi - 2 * r; ++z) {
        for (int32_t x = lo + 2 * r; x <= hi - 2 * r; ++x) {
            const cell_t site = site_of[{x, z}];
            const int64_t own =
                int64_t(site.first - x) * (site.first - x) + int64_t(site.second - z) * (site.second - z);
            const int32_t gx = static_cast<int32_t>(std::floor(x / double(r)));
            const int32_t gz = static_cast<int32_t>(std::floor(z / double(r)));
            for (int32_t sz = gz - 1; sz <= gz + 1; ++sz) {
                for (int32_t sx = gx - 1; sx <= gx + 1; ++sx) {
                    auto it = square_site.find({sx, sz});
                    ASSERT_NE(it, square_site.end());
                    const cell_t s = it->second;
                    const int64_t d = int64_t(s.first - x) * (s.first - x) + int64_t(s.second - z) * (s.second - z);
                    ASSERT_LE(own, d) << "cell " << x << "," << z;
                }
            }
        }
    }
}

TEST_F(ClimateMap, TheCacheNeverChangesAnAnswer) {
    WorldgenPtr worldgen(fake_worldgen_create(5));
    MapPtr map = make({"patchy", "rare"}, worldgen.get());
    // 40,000 cells through 8,192 slots: plenty of collisions.
    const std::vector<uint16_t> first = grid(map.get(), -100, -100, 200);
    EXPECT_EQ(grid(map.get(), -100, -100, 200), first);
    MapPtr fresh = make({"patchy", "rare"}, worldgen.get());
    EXPECT_EQ(grid(fresh.get(), -100, -100, 200), first);

    // A repeated cell is answered from the cache without sampling the noise again.
    climate_map_select(map.get(), 12345, -678);
    const uint64_t samples = fake_worldgen_samples(worldgen.get());
    climate_map_select(map.get(), 12345, -678);
    EXPECT_EQ(fake_worldgen_samples(worldgen.get()), samples);
}

TEST_F(ClimateMap, LocateFindsTheNearestCellOfTheClimate) {
    WorldgenPtr worldgen(fake_worldgen_create(11));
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
    WorldgenPtr worldgen(fake_worldgen_create(11));
    MapPtr map = make({"a", "x:climates/unknown"}, worldgen.get());
    int32_t x = 0, z = 0;
    EXPECT_TRUE(climate_map_locate(map.get(), index("a"), 0, 0, 3, &x, &z));
    EXPECT_FALSE(climate_map_locate(map.get(), index("unused"), 0, 0, 3, &x, &z)) << "not a candidate";
    EXPECT_FALSE(climate_map_locate(map.get(), 0, 0, 0, 3, &x, &z)) << "the default climate is never a candidate";
    EXPECT_FALSE(climate_map_locate(map.get(), index("a"), 0, 0, -1, &x, &z));
    EXPECT_FALSE(climate_map_locate(map.get(), index("a"), 0, 0, 3, nullptr, &z));
    EXPECT_FALSE(climate_map_locate(map.get(), index("a"), 0, 0, 3, &x, nullptr));
}

uint16_t select_lookup(void *user, int32_t x, int32_t z) {
    return climate_map_select(static_cast<climate_map_t *>(user), x, z);
}

TEST_F(ClimateMap, TemperatureOffsetsAreSmoothedAcrossBorders) {
    WorldgenPtr hashed(fake_worldgen_create(3));
    MapPtr uniform = make({"a"}, hashed.get());
    for (const cell_t &column : {cell_t{0, 0}, cell_t{-1, -1}, cell_t{31, 31}, cell_t{1000, -7777}}) {
        EXPECT_FLOAT_EQ(climate_map_temperature_offset(uniform.get(), column.first, column.second), 5.0f);
    }

    // Cold (−10 K) claims the cells x ≤ −1, hot (+10 K) the cells x ≥ 0.
    LinearNoise noise;
    WorldgenPtr linear(fake_worldgen_create_fn(LinearNoise::sample, &noise));
    MapPtr border = make({"cold", "hot"}, linear.get());
    EXPECT_NEAR(climate_map_temperature_offset(border.get(), 0, 17), 0.0f, 0.5f) << "the border is near the midpoint";
    EXPECT_FLOAT_EQ(climate_map_temperature_offset(border.get(), -257, 40), -10.0f);
    EXPECT_FLOAT_EQ(climate_map_temperature_offset(border.get(), 256, 40), 10.0f);
    // The offset climbs steadily over the 512 blocks around the border. The 7 × 7 window of cells drops the
    // farthest cell of one side (3.5 cells away, a small weight), so crossing a cell edge adds a small step.
    float previous = climate_map_temperature_offset(border.get(), -320, 5);
    for (int32_t x = -319; x <= 320; ++x) {
        const float offset = climate_map_temperature_offset(border.get(), x, 5);
        ASSERT_GE(offset, previous - 1e-5f) << x;
        ASSERT_LT(offset - previous, 0.25f) << "no jump at " << x;
        previous = offset;
    }

    // The client's path, through a lookup of climate indices per cell, gives the same figures.
    for (int32_t x = -200; x <= 200; x += 7) {
        for (int32_t z = -90; z <= 90; z += 30) {
            EXPECT_EQ(climate_temperature_offset(select_lookup, border.get(), x, z),
                      climate_map_temperature_offset(border.get(), x, z));
        }
    }
    EXPECT_EQ(climate_temperature_offset(nullptr, border.get(), 300, 0), 0.0f);
}

struct SelectJob {
    climate_map_t *map;
    std::vector<uint16_t> cells;
};

void *select_region(void *arg) {
    SelectJob *job = static_cast<SelectJob *>(arg);
    for (int32_t z = -48; z < 48; ++z) {
        for (int32_t x = -48; x < 48; ++x) {
            job->cells.push_back(climate_map_select(job->map, x, z));
        }
    }
    return nullptr;
}

TEST_F(ClimateMap, ThreadsSelectConcurrentlyWithoutALock) {
    WorldgenPtr worldgen(fake_worldgen_create(21));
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
    WorldgenPtr worldgen(fake_worldgen_create(8));
    MapPtr map = make({"patchy", "b"}, worldgen.get());
    const uint64_t ticks[] = {0, 300, 900, 1500, 123457};

    climate_atmosphere_t saved{12.0f, 1.25f};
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
    climate_atmosphere_t announced;
    ASSERT_TRUE(climate_atmosphere_get(2, &announced));

    // The client's connect clears the state, then the announcement sets it.
    climate_test_reset_state();
    climate_atmosphere_set(2, &announced);
    for (const auto &[cell, climate_index] : sent) {
        for (uint64_t tick : ticks) {
            EXPECT_EQ(climate_ambient_temperature_k(record.get(), 2, climates_def_by_id(climate_index), nullptr, tick),
                      (server[{cell, tick}]))
                << cell.first << " at " << tick;
        }
    }
    const float noon = server[{cell_t{0, 0}, uint64_t{300}}];
    const float night = server[{cell_t{0, 0}, uint64_t{900}}];
    EXPECT_GT(noon, night) << "the figures do depend on the tick";
}

} // namespace
