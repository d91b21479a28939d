// Pictures of the game's own terrain (the default dimension of plugins/vanilla/assets), generated chunk by chunk
// the way the server's world service generates it, so that a person can see what a change to the generator did
// to the world: a top view of the 3 × 3 chunk columns around the spawn (each column's highest block, its colour
// shaded by height and relief) and a vertical slice through their middle from deep rock to the sky. The test
// also states what any sane terrain shows in them.
#include "world/chunk.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/worldgen.h"
#include "world/worlds.h"

#include "content/blocks.h"
#include "support/content_fixture.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr int64_t _SEED = 22;
constexpr int32_t _SIDE = 3;        // chunk columns on each side of the top view
constexpr int32_t _SLICE_DEEP = -3; // the slice's lowest chunk level
constexpr int32_t _SCALE = 2;       // picture pixels per cell

int32_t _floor_div(int32_t v, int32_t d) {
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

float _climate_offset(void *user, int32_t x, int32_t z) {
    return climate_map_temperature_offset(static_cast<climate_map_t *>(user), x, z);
}

struct Rgb {
    uint8_t r, g, b;
};

class WorldgenGamePicture : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        start({test_source_path("plugins/vanilla/assets")});
        worlds_asset_source_set([](const char *key) -> const json_value_t * { return assets_json_get(key); });
        json_document_t overrides = json_document_make();
        overrides.Parse("{\"seed\": 22}");
        ASSERT_TRUE(worlds_init((worlds_.path() + "/worlds").c_str(), 1));
        ASSERT_TRUE(worlds_create("picture", &overrides));
        ASSERT_TRUE(worlds_open(worlds_list()[0]));
        ASSERT_GE(worlds_get()->dim_count, 1u);
        dimension_ = &worlds_get()->dims[0];
        terrain_ = worldgen_create(dimension_->worldgen, _SEED, blocks_id_get(dimension_->empty_block));
        ASSERT_NE(terrain_, nullptr);
        map_ = climate_map_create(dimension_, terrain_, _SEED);
        worldgen_climate_map_set(terrain_, map_);
        worldgen_ambient_set(terrain_, dimension_, _climate_offset, map_);
        air_ = blocks_id_get(dimension_->empty_block);
    }
    void TearDown() override {
        for (auto &entry : chunks_) {
            chunk_destroy(entry.second);
        }
        chunks_.clear();
        worldgen_climate_map_set(terrain_, nullptr);
        climate_map_destroy(map_);
        worldgen_destroy(terrain_);
        worlds_shutdown();
        worlds_asset_source_set(nullptr);
        ContentFixture::TearDown();
    }

    chunk_t *chunk(chunk_pos_t pos) {
        const auto key = std::make_tuple(pos.x, pos.y, pos.z);
        const auto found = chunks_.find(key);
        if (found != chunks_.end()) {
            return found->second;
        }
        chunk_t *made = chunk_create(pos);
        worldgen_item_spawns_t spawns{};
        worldgen_chunk_fill(terrain_, made, &spawns);
        worldgen_item_spawns_free(&spawns);
        chunks_[key] = made;
        return made;
    }
    uint16_t block_at(int32_t x, int32_t y, int32_t z) {
        const chunk_pos_t pos = {_floor_div(x, 64), _floor_div(y, 64), _floor_div(z, 64)};
        return cell_word_block(chunk_block_get(chunk(pos), x - pos.x * 64, y - pos.y * 64, z - pos.z * 64));
    }

    // A colour per kind of block, so that rock kinds, ores, soils and liquids tell apart.
    static Rgb colour(uint16_t block) {
        const block_def_t *def = blocks_def_by_id(block);
        if (!def) {
            return {255, 0, 255};
        }
        static const std::map<std::string, Rgb> known = {
            {"base:grass", {86, 158, 58}},      {"base:dirt", {125, 90, 58}},     {"base:stone", {128, 128, 128}},
            {"base:granite", {176, 124, 112}},  {"base:slate", {78, 84, 98}},     {"base:basalt", {44, 44, 50}},
            {"base:sand", {222, 206, 140}},     {"base:gravel", {152, 142, 132}}, {"base:clay", {158, 164, 184}},
            {"base:snow", {246, 246, 252}},     {"base:ice", {168, 210, 242}},    {"base:water", {40, 88, 200}},
            {"base:lava", {242, 102, 20}},      {"base:coal_ore", {16, 16, 16}},  {"base:copper_ore", {214, 112, 52}},
            {"base:iron_ore", {226, 190, 160}}, {"base:gold_ore", {252, 216, 0}}, {"base:steam", {220, 220, 220}},
        };
        const auto found = known.find(def->id);
        if (found != known.end()) {
            return found->second;
        }
        if (blocks_def_has_tag(block, "base:leaves")) {
            return {36, 108, 40};
        }
        if (blocks_def_has_tag(block, "base:logs")) {
            return {104, 74, 38};
        }
        const uint32_t h = static_cast<uint32_t>(block) * 2654435761u;
        return {static_cast<uint8_t>(h >> 24), static_cast<uint8_t>(h >> 16), static_cast<uint8_t>(h >> 8)};
    }

    static void put(std::vector<uint8_t> &image, int32_t width, int32_t px, int32_t py, Rgb c) {
        for (int32_t dy = 0; dy < _SCALE; ++dy) {
            for (int32_t dx = 0; dx < _SCALE; ++dx) {
                uint8_t *p = &image[3 * (static_cast<size_t>(py * _SCALE + dy) * width + px * _SCALE + dx)];
                p[0] = c.r;
                p[1] = c.g;
                p[2] = c.b;
            }
        }
    }

    static bool write_png(const std::string &name, const std::vector<uint8_t> &image, int32_t width, int32_t height) {
        const std::string path = test_output_path(name);
        return stbi_write_png(path.c_str(), width, height, 3, image.data(), width * 3) != 0;
    }

    TempDir worlds_;
    const dimension_entry_t *dimension_ = nullptr;
    worldgen_t *terrain_ = nullptr;
    climate_map_t *map_ = nullptr;
    uint16_t air_ = 0;
    std::map<std::tuple<int32_t, int32_t, int32_t>, chunk_t *> chunks_;
};

TEST_F(WorldgenGamePicture, TopViewAndSliceAroundTheSpawn) {
    double spawn[3];
    dimension_spawn_get(dimension_, spawn);
    const int32_t cx = _floor_div(static_cast<int32_t>(std::floor(spawn[0])), 64) - _SIDE / 2;
    const int32_t cz = _floor_div(static_cast<int32_t>(std::floor(spawn[2])), 64) - _SIDE / 2;
    const int32_t x0 = cx * 64, z0 = cz * 64, side = _SIDE * 64;
    const int32_t top = 3 * 64; // the chunk levels 0..2 hold every surface of the area and the air above it

    // Top view: the highest cell that is not air, shaded by its height and lit from the north-west.
    const int32_t width = side * _SCALE;
    std::vector<uint8_t> view(static_cast<size_t>(width) * width * 3);
    std::vector<int32_t> heights(static_cast<size_t>(side) * side, 0);
    std::set<uint16_t> surface_kinds;
    for (int32_t z = 0; z < side; ++z) {
        for (int32_t x = 0; x < side; ++x) {
            int32_t y = top - 1;
            while (y > 0 && block_at(x0 + x, y, z0 + z) == air_) {
                --y;
            }
            const uint16_t block = block_at(x0 + x, y, z0 + z);
            surface_kinds.insert(block);
            heights[static_cast<size_t>(z) * side + x] = y;
            const int32_t west = x > 0 ? heights[static_cast<size_t>(z) * side + x - 1] : y;
            const int32_t north = z > 0 ? heights[static_cast<size_t>(z - 1) * side + x] : y;
            const double shade = std::clamp(0.55 + 0.45 * y / top + 0.06 * ((y - west) + (y - north)), 0.3, 1.25);
            const Rgb c = colour(block);
            const auto lit = [shade](uint8_t v) { return static_cast<uint8_t>(std::min(255.0, v * shade)); };
            put(view, width, x, z, {lit(c.r), lit(c.g), lit(c.b)});
        }
    }
    ASSERT_TRUE(write_png("worldgen_game_top.png", view, width, width));

    // Slice: the row of cells through the middle of the area, from the slice's lowest level to the top; the air
    // of caves under the ground is drawn dark, the air above it as sky.
    const int32_t z = z0 + side / 2;
    const int32_t bottom = _SLICE_DEEP * 64;
    const int32_t height = (top - bottom) * _SCALE;
    std::vector<uint8_t> slice(static_cast<size_t>(width) * height * 3);
    uint64_t cave = 0, rock = 0, sky = 0;
    for (int32_t x = 0; x < side; ++x) {
        const int32_t ground = static_cast<int32_t>(std::ceil(worldgen_surface_y(terrain_, x0 + x, z)));
        for (int32_t y = bottom; y < top; ++y) {
            const uint16_t block = block_at(x0 + x, y, z);
            Rgb c;
            if (block == air_) {
                c = y < ground ? Rgb{18, 18, 24} : Rgb{196, 222, 250};
                ++(y < ground ? cave : sky);
            } else {
                c = colour(block);
                rock += y < ground - 8;
            }
            put(slice, width, x, top - 1 - y, c);
        }
    }
    ASSERT_TRUE(write_png("worldgen_game_slice.png", slice, width, height));

    // The top view shows ground of several kinds (grass, sand, water, leaves, ...), the slice rock below, caves
    // in it and sky above.
    EXPECT_GE(surface_kinds.size(), 3u);
    EXPECT_GT(rock, static_cast<uint64_t>(side) * 100);
    EXPECT_GT(cave, 50u);
    EXPECT_GT(sky, static_cast<uint64_t>(side) * 20);
}

} // namespace
