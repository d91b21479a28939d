// The default dimension's terrain, generated from the base content around the spawn of a world with a fixed
// seed, set up the way the server's world service sets a dimension up: the generator with the dimension's
// climate map and ambient temperature, then chunk by chunk.
#include "tests/vanilla/vanilla_fixture.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "content/items.h"
#include "world/chunk.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/worldgen.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// Has to equal the seed in the overrides given to worlds_create, because the generator and the
// climate map are built from this constant and not from the opened world.
constexpr int64_t _SEED = 22;
// Edge of a chunk in cells.
constexpr int32_t _CHUNK = 64;

// Rounds towards minus infinity, where plain division rounds towards zero and would put cell -1
// into chunk 0. With d = 64, -1 gives -(64 / 64) = -1, -64 gives -(127 / 64) = -1 and -65 gives
// -(128 / 64) = -2. The divisor has to be positive.
int32_t _floor_div(int32_t v, int32_t d) {
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

// Adapts the climate map to the callback that worldgen_ambient_set takes; user is the map_ handed
// over together with it.
float _climate_offset(void *user, int32_t x, int32_t z) {
    return climate_map_temperature_offset(static_cast<climate_map_t *>(user), x, z);
}

// Generating terrain is the costly part, so the world, the generator and the chunks are made once
// and shared by the suite. Reading a cell outside the spawn chunks generates its chunk and adds it
// to chunks_, so the set can grow from test to test.
class VanillaTerrain : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        boot_ = new VanillaBoot();
        // The world is opened only after a successful boot, because its definitions and block ids
        // come from the registries the boot fills.
        started_ = boot_->start(dir_->path()) && _open_world();
        if (started_) {
            _generate_spawn_cube();
        }
    }
    // Releases things in the reverse order of their set-up: chunks and item spawns, then the
    // climate map, the generator it was created from, the worlds that hold the dimension, and last
    // the boot whose assets the worlds read.
    static void TearDownTestSuite() {
        for (auto &entry : chunks_) {
            chunk_destroy(entry.second);
        }
        chunks_.clear();
        worldgen_item_spawns_free(&spawns_);
        climate_map_destroy(map_);
        worldgen_destroy(terrain_);
        worlds_shutdown();
        worlds_asset_source_set(nullptr);
        boot_->stop();
        delete boot_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(started_) << boot_->log(); }

    static bool _open_world() {
        // Gives the worlds code its definitions by key out of the booted asset registry. The
        // source is in place before worlds_init and is cleared again before the boot stops.
        worlds_asset_source_set([](const char *key) -> const json_value_t * { return assets_json_get(key); });
        json_document_t overrides = json_document_make();
        overrides.Parse("{\"seed\": 22}");
        // The chain stops at the first failure, so worlds_list()[0] is read only once a world has
        // been created. Exactly one dimension is demanded because dims[0] is then taken as the
        // default one.
        if (!worlds_init((dir_->path() + "/worlds").c_str(), 1) || !worlds_create("vale", &overrides) ||
            !worlds_open(worlds_list()[0]) || worlds_get()->dim_count != 1) {
            return false;
        }
        // Borrowed from the open world, so it is not freed here and is of no use after
        // worlds_shutdown.
        dimension_ = &worlds_get()->dims[0];
        terrain_ = worldgen_create(dimension_->worldgen, _SEED, blocks_id_get(dimension_->empty_block));
        if (!terrain_) {
            return false;
        }
        // The map needs the finished generator, and the generator is then given the map. Both
        // links have to be made before the first chunk is filled, or that chunk would be generated
        // without the climate.
        map_ = climate_map_create(dimension_, terrain_, _SEED);
        worldgen_climate_map_set(terrain_, map_);
        worldgen_ambient_set(terrain_, dimension_, _climate_offset, map_);
        return true;
    }

    // The 3 × 3 × 3 chunks around the spawn's surface and, under the spawn, two more chunks down.
    static void _generate_spawn_cube() {
        double spawn[3];
        dimension_spawn_get(dimension_, spawn);
        const int32_t x = static_cast<int32_t>(std::floor(spawn[0]));
        const int32_t z = static_cast<int32_t>(std::floor(spawn[2]));
        // ground is the first cell at or above the surface, and ground - 1 the topmost cell of the
        // land. A surface of 70.3 gives ground 71, so cell 70 is the top; a surface of exactly 70
        // gives 70 and 69. The tests below use the same rule.
        const int32_t ground = static_cast<int32_t>(std::ceil(worldgen_surface_y(terrain_, x, z)));
        const chunk_pos_t centre = {_floor_div(x, _CHUNK), _floor_div(ground, _CHUNK), _floor_div(z, _CHUNK)};
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dz = -1; dz <= 1; ++dz) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    _chunk({centre.x + dx, centre.y + dy, centre.z + dz});
                }
            }
        }
        // These two lie below cube_, so the tests that walk the cube do not visit them; the ore
        // test does, since it walks chunks_. Together with the cube they make 29 chunks.
        for (int32_t dy = -3; dy <= -2; ++dy) {
            _chunk({centre.x, centre.y + dy, centre.z});
        }
        // The type is that of a chunk position, but the values are cells. A centre chunk with y =
        // 1 gives cube_.y = 0, and the cube then covers y from 0 to 191.
        cube_ = {(centre.x - 1) * _CHUNK, (centre.y - 1) * _CHUNK, (centre.z - 1) * _CHUNK};
    }

    // The chunk at the position, generated on first use.
    static chunk_t *_chunk(chunk_pos_t pos) {
        const auto key = std::make_tuple(pos.x, pos.y, pos.z);
        const auto found = chunks_.find(key);
        if (found != chunks_.end()) {
            return found->second;
        }
        chunk_t *chunk = chunk_create(pos);
        // Filling a chunk also gathers its item spawns in spawns_. As the lookup above returns a
        // known chunk early, each chunk's items are gathered once.
        worldgen_chunk_fill(terrain_, chunk, &spawns_);
        chunks_[key] = chunk;
        return chunk;
    }

    // The local coordinate is what remains after the chunk's origin is taken off: x = -1 lies in
    // chunk -1, whose origin is -64, and so has local x 63.
    static cell_word_t word_at(int32_t x, int32_t y, int32_t z) {
        const chunk_pos_t pos = {_floor_div(x, _CHUNK), _floor_div(y, _CHUNK), _floor_div(z, _CHUNK)};
        return chunk_block_get(_chunk(pos), x - pos.x * _CHUNK, y - pos.y * _CHUNK, z - pos.z * _CHUNK);
    }
    // The id of the cell's main block ("" for block 0).
    static std::string block_at(int32_t x, int32_t y, int32_t z) {
        const block_def_t *def = blocks_def_by_id(cell_word_block(word_at(x, y, z)));
        return def && def->kind != BLOCK_KIND_VOID ? def->id : "";
    }
    static bool tagged(const std::string &block, const char *tag) {
        // block_at gives an empty string for a void cell, which has no id to look up.
        return !block.empty() && blocks_def_has_tag(blocks_id_get(block.c_str()), tag);
    }

    static TempDir *dir_;
    static VanillaBoot *boot_;
    static bool started_;
    static const dimension_entry_t *dimension_;
    static worldgen_t *terrain_;
    static climate_map_t *map_;
    // Owns the chunks; they are destroyed when the suite ends.
    static std::map<std::tuple<int32_t, int32_t, int32_t>, chunk_t *> chunks_;
    static worldgen_item_spawns_t spawns_;
    static chunk_pos_t cube_; // the lowest corner cell of the 3 × 3 × 3 chunks
};

TempDir *VanillaTerrain::dir_ = nullptr;
VanillaBoot *VanillaTerrain::boot_ = nullptr;
bool VanillaTerrain::started_ = false;
const dimension_entry_t *VanillaTerrain::dimension_ = nullptr;
worldgen_t *VanillaTerrain::terrain_ = nullptr;
climate_map_t *VanillaTerrain::map_ = nullptr;
std::map<std::tuple<int32_t, int32_t, int32_t>, chunk_t *> VanillaTerrain::chunks_;
worldgen_item_spawns_t VanillaTerrain::spawns_ = {};
chunk_pos_t VanillaTerrain::cube_ = {};

// Every column of the cube: the ground lies within a sane band around the sea, the air above it is empty,
// the cell under it is solid, and deeper down there is rock, its ores and caves, nothing else.
TEST_F(VanillaTerrain, SurfaceLiesInASaneBandWithAirAboveAndRockBelow) {
    const int32_t sea = static_cast<int32_t>(terrain_->sea_level);
    const uint16_t air = blocks_id_get("base:air");
    uint64_t deep = 0;
    uint64_t rock = 0;
    std::set<std::string> deep_kinds;
    for (int32_t z = cube_.z; z < cube_.z + 3 * _CHUNK; ++z) {
        for (int32_t x = cube_.x; x < cube_.x + 3 * _CHUNK; ++x) {
            const double surface = worldgen_surface_y(terrain_, x, z);
            const int32_t ground = static_cast<int32_t>(std::ceil(surface));
            // ASSERT stops at the first bad column, where the 192 × 192 columns could otherwise
            // report thousands of failures.
            ASSERT_GE(ground, sea - 60) << x << ", " << z;
            ASSERT_LE(ground, sea + 110) << x << ", " << z;
            // Above the water and whatever grows on the ground (trees are at most 12 cells tall) there is air.
            for (int32_t y = std::max(ground, sea) + 20; y < cube_.y + 3 * _CHUNK; ++y) {
                // Counting starts 20 cells over the higher of ground and sea. With the sea at 0
                // and the ground at -5, the first cell looked at is y = 20.
                const cell_word_t word = word_at(x, y, z);
                ASSERT_EQ(cell_word_block(word), air) << x << ", " << y << ", " << z;
                ASSERT_EQ(cell_word_phase(word), CELL_PHASE_GAS);
            }
            // Where the land's top cell lies below the cube it is skipped, as reading it would
            // generate another chunk.
            if (ground - 1 >= cube_.y) {
                const cell_word_t top = word_at(x, ground - 1, z);
                ASSERT_NE(cell_word_block(top), air) << x << ", " << ground - 1 << ", " << z;
                ASSERT_EQ(cell_word_phase(top), CELL_PHASE_SOLID) << block_at(x, ground - 1, z);
            }
            // The top eight cells or so are left out because soil may lie there. The upper bound
            // also stops at the cube's roof where the ground rises above it.
            for (int32_t y = cube_.y; y < std::min(ground - 8, cube_.y + 3 * _CHUNK); ++y) {
                const std::string block = block_at(x, y, z);
                ++deep;
                if (tagged(block, "base:rocks") || tagged(block, "base:ores")) {
                    ++rock;
                } else {
                    // A set, so that an unexpected kind is reported once and not for each of its
                    // cells.
                    deep_kinds.insert(block);
                }
            }
        }
    }
    // Besides rock: the air of caves, the lava of deep caverns and the gravel heaps on cave floors.
    for (const std::string &kind : deep_kinds) {
        EXPECT_TRUE(kind == "base:air" || kind == "base:lava" || kind == "base:gravel") << kind;
    }
    // A large enough sample has to stand behind the share checked next; the cube holds 192 × 192 ×
    // 192 = 7077888 cells in all.
    EXPECT_GT(deep, 100000u);
    EXPECT_GT(static_cast<double>(rock) / static_cast<double>(deep), 0.9);
}

TEST_F(VanillaTerrain, TunnelsAndCavernsHollowTheRock) {
    uint64_t tunnels = 0; // cave air between 6 and 24 cells down
    uint64_t caverns = 0; // cave air deeper down
    for (int32_t z = cube_.z; z < cube_.z + 3 * _CHUNK; ++z) {
        for (int32_t x = cube_.x; x < cube_.x + 3 * _CHUNK; ++x) {
            const double surface = worldgen_surface_y(terrain_, x, z);
            for (int32_t y = cube_.y; y < cube_.y + 3 * _CHUNK; ++y) {
                const double depth = surface - y;
                // The depth test comes first, which spares the string lookup for cells near or
                // above the surface, where air is expected.
                if (depth > 6 && block_at(x, y, z) == "base:air") {
                    // The conditional picks the counter to increment. A depth of exactly 24 still
                    // counts as a tunnel, 24.5 as a cavern.
                    ++(depth > 24 ? caverns : tunnels);
                }
            }
        }
    }
    EXPECT_GT(tunnels, 200u);
    EXPECT_GT(caverns, 5000u);
}

TEST_F(VanillaTerrain, OresLieAtTheirDepths) {
    std::map<std::string, uint64_t> found;
    // Goes over the generated chunks and not over the cube, so the two deep chunks under the spawn
    // are searched for ores as well.
    for (const auto &[pos, chunk] : chunks_) {
        const auto [cx, cy, cz] = pos;
        for (int32_t ly = 0; ly < _CHUNK; ++ly) {
            for (int32_t lz = 0; lz < _CHUNK; ++lz) {
                for (int32_t lx = 0; lx < _CHUNK; ++lx) {
                    const block_def_t *def = blocks_def_by_id(cell_word_block(chunk_block_get(chunk, lx, ly, lz)));
                    if (!def || !blocks_def_has_tag(blocks_id_get(def->id), "base:ores")) {
                        continue;
                    }
                    const int32_t x = cx * _CHUNK + lx;
                    const int32_t y = cy * _CHUNK + ly;
                    const int32_t z = cz * _CHUNK + lz;
                    // Depth is counted down from the exact, unrounded surface: with the surface at
                    // 70.5, the cell at y = 40 is 30.5 deep. Both ends of the ore's range are
                    // allowed.
                    const double depth = worldgen_surface_y(terrain_, x, z) - y;
                    const block_generation_range_t &range = def->generation[BLOCK_GENERATION_DEPTH];
                    ASSERT_GE(depth, range.minimum) << def->id << " at " << x << ", " << y << ", " << z;
                    ASSERT_LE(depth, range.maximum) << def->id << " at " << x << ", " << y << ", " << z;
                    ++found[def->id];
                }
            }
        }
    }
    // Every ore occurs, and rarely: about one cell of rock in a hundred.
    for (const char *ore : {"base:coal_ore", "base:copper_ore", "base:iron_ore", "base:gold_ore"}) {
        // Looking up an ore that was not found yields 0, so a missing ore fails here instead of
        // being passed over.
        EXPECT_GT(found[ore], 100u) << ore;
    }
    uint64_t total = 0;
    for (const auto &[ore, count] : found) {
        total += count;
    }
    // The limit is one cell in fifty of all generated cells, air included. For the 29 spawn chunks
    // that is 29 × 262144 / 50 = 152043 ore cells.
    EXPECT_LT(total, chunks_.size() * 64u * 64u * 64u / 50u);
}

TEST_F(VanillaTerrain, TreesStandOnTheGroundOfTheForestAroundSpawn) {
    EXPECT_STREQ(worldgen_climate_id(terrain_, 0, 0), "base:climates/forest");
    uint64_t trunks = 0;
    uint64_t logs = 0;
    uint64_t leaves = 0;
    for (int32_t z = cube_.z; z < cube_.z + 3 * _CHUNK; ++z) {
        for (int32_t x = cube_.x; x < cube_.x + 3 * _CHUNK; ++x) {
            const int32_t ground = static_cast<int32_t>(std::ceil(worldgen_surface_y(terrain_, x, z)));
            // The scan runs from the land's top cell to 19 cells above ground, and is held inside
            // the cube so that tall trees do not cause more chunks to be generated.
            for (int32_t y = std::max(ground - 1, cube_.y); y < std::min(ground + 20, cube_.y + 3 * _CHUNK); ++y) {
                const std::string block = block_at(x, y, z);
                if (tagged(block, "base:leaves")) {
                    ++leaves;
                } else if (tagged(block, "base:logs")) {
                    ++logs;
                    // A trunk rises from the grass or dirt of the ground.
                    if (y == ground) {
                        // Only a log standing at ground level counts as a trunk; the logs above it
                        // add to logs alone, which makes trunks a count of tree feet.
                        ++trunks;
                        const std::string below = block_at(x, y - 1, z);
                        EXPECT_TRUE(below == "base:grass" || below == "base:dirt") << below;
                    }
                }
            }
        }
    }
    EXPECT_GT(trunks, 20u);
    // On average a trunk has at least four logs: 25 trunks call for 100 or more.
    EXPECT_GE(logs, 4 * trunks);
    EXPECT_GT(leaves, logs);
    // The forest floor is littered with sticks to pick up.
    const uint16_t stick = items_id_get("base:stick");
    uint32_t sticks = 0;
    for (uint32_t i = 0; i < spawns_.count; ++i) {
        // The comparison adds 1 for each spawn entry whose item is the stick and 0 for the others.
        sticks += spawns_.items[i].item == stick;
    }
    EXPECT_GT(sticks, 0u);
}

TEST_F(VanillaTerrain, ARiverRunsThroughTheLandNearby) {
    // The nearest column in the middle of a river channel above the sea, looking outward from spawn.
    int32_t river_x = 0;
    int32_t river_z = 0;
    double level = 0.0;
    bool found = false;
    // Walks the outlines of growing squares around column 0, 0 in steps of 16. Ring 16 tries i =
    // -16, 0 and 16 on each of its four sides, so the first hit lies on the smallest square that
    // has one.
    for (int32_t ring = 0; ring <= 2048 && !found; ring += 16) {
        for (int32_t i = -ring; i <= ring && !found; i += 16) {
            for (const auto &[x, z] : {std::pair{i, -ring}, {i, ring}, {-ring, i}, {ring, i}}) {
                double factor = 0.0;
                if (worldgen_river_sample(terrain_, x, z, &factor, &level) && factor >= 1.0 &&
                    level > terrain_->sea_level) {
                    river_x = x;
                    river_z = z;
                    // The break leaves just the loop over the four sides; found ends the two outer
                    // loops. No further sample runs after the hit, so level still belongs to this
                    // column.
                    found = true;
                    break;
                }
            }
        }
    }
    ASSERT_TRUE(found);
    // Across the channel: water from its bed up to the river's level, open air above it.
    const int32_t surface = static_cast<int32_t>(level);
    const int32_t ground = static_cast<int32_t>(std::ceil(worldgen_surface_y(terrain_, river_x, river_z)));
    // Makes sure that the loop below has at least one water cell to check.
    ASSERT_LE(ground, surface);
    // The river may lie far outside the spawn cube; word_at generates the chunks needed here on
    // demand.
    EXPECT_EQ(cell_word_phase(word_at(river_x, ground - 1, river_z)), CELL_PHASE_SOLID);
    for (int32_t y = ground; y <= surface; ++y) {
        const std::string block = block_at(river_x, y, river_z);
        EXPECT_TRUE(block == "base:water" || block == "base:ice") << block << " at " << y;
    }
    // With a level of 70.4 the last water cell is y = 70, and the air has to begin at 71.
    EXPECT_EQ(block_at(river_x, surface + 1, river_z), "base:air");
}

} // namespace
