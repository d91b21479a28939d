// The world service over the game's own content and default world (the content plug-in's base folder, a world
// made from its template with a fixed seed): where a new player starts, what becomes of blocks a player places
// under water, and sand whose support a script takes away.
#include "console/console.h"
#include "content/blocks.h"
#include "server/simulation.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "server/worlds_bindings.h"
#include "server_world/fake_server_network.h"
#include "support/lua_session_capture.h"
#include "tests/vanilla/vanilla_fixture.h"
#include "world/block_edit.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/player_move.h"
#include "world/worldgen.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

int32_t vw_floor_div(int32_t v, int32_t d) {
    return v >= 0 ? v / d : -((-v + d - 1) / d);
}

class VanillaWorld : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        boot_ = new VanillaBoot();
        started_ = boot_->start(dir_->path());
        if (!started_) {
            return;
        }
        if (!console_get()) {
            owns_console_ = console_init() != nullptr;
        }
        fake_net_reset();
        world_service_assets_source_install();
        started_ = open_world(22) && worlds_commands_register();
    }
    // A new default world of the seed, in a folder of its own, served in place of the one before.
    static bool open_world(uint64_t seed) {
        if (started_) {
            world_service_shutdown();
        }
        worlds_shutdown();
        const std::string folder = dir_->path() + "/worlds" + std::to_string(seed);
        json_document_t overrides = json_document_make();
        overrides.Parse(("{\"seed\": " + std::to_string(seed) + "}").c_str());
        const bool made = std::filesystem::exists(folder + "/vale");
        started_ = worlds_init(folder.c_str(), 1) && (made || worlds_create("vale", &overrides)) && worlds_list()[0] &&
                   worlds_open(worlds_list()[0]) && world_service_init(worlds_get(), fake_net());
        return started_;
    }
    static void TearDownTestSuite() {
        if (started_) {
            world_service_shutdown();
        }
        worlds_shutdown();
        worlds_asset_source_set(nullptr);
        if (owns_console_) {
            console_shutdown();
        }
        boot_->stop();
        delete boot_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(started_) << boot_->log(); }

    static world_dim_t *dim() { return _dim_get(0); }
    static const worldgen_t *terrain() { return dim()->worldgen; }

    // The generator's top of the column: its block and phase.
    static std::pair<uint16_t, uint8_t> top(int32_t x, int32_t z) {
        double height = 0.0;
        uint16_t block = 0;
        uint8_t phase = 0;
        worldgen_surface_sample(terrain(), x, z, &height, &block, &phase);
        return {block, phase};
    }
    static bool wet(int32_t x, int32_t z) { return top(x, z).second == CELL_PHASE_LIQUID; }

    // The live cell, its chunk loaded (generated) first.
    static cell_word_t cell(int32_t x, int32_t y, int32_t z) {
        const chunk_pos_t pos = {vw_floor_div(x, 64), vw_floor_div(y, 64), vw_floor_div(z, 64)};
        _dim_chunk_load(dim(), pos);
        thread_mutex_lock(&g_edit_mutex);
        const cell_word_t word = chunk_store_block_get(dim()->store, x, y, z);
        thread_mutex_unlock(&g_edit_mutex);
        return word;
    }

    static TempDir *dir_;
    static VanillaBoot *boot_;
    static bool started_;
    static bool owns_console_;
};

TempDir *VanillaWorld::dir_ = nullptr;
VanillaBoot *VanillaWorld::boot_ = nullptr;
bool VanillaWorld::started_ = false;
bool VanillaWorld::owns_console_ = false;

// A player whose spawn column lies under water starts on dry ground nearby instead of on the sea floor or a
// river bed; one whose column is dry starts on it, standing on its surface.
TEST_F(VanillaWorld, ANewPlayerStartsOnDryGroundNotUnderWater) {
    // Columns around the world's spawn, some under water and some dry, walked outwards on a coarse grid.
    std::vector<std::pair<int32_t, int32_t>> wet_columns, dry_columns;
    for (int32_t r = 0; r <= 512 && (wet_columns.size() < 3 || dry_columns.size() < 2); r += 16) {
        for (int32_t x = -r; x <= r && wet_columns.size() < 3; x += 16) {
            for (int32_t z : {-r, r}) {
                if (wet(x, z) && wet_columns.size() < 3) {
                    wet_columns.push_back({x, z});
                } else if (!wet(x, z) && dry_columns.size() < 2) {
                    dry_columns.push_back({x, z});
                }
            }
        }
    }
    // Columns the generator's summary calls dry whose standing cell holds water: sand at the waterline awash.
    size_t awash = 0;
    for (int32_t x = -256; x <= 256 && awash < 3; x += 16) {
        for (int32_t z = -256; z <= 256 && awash < 3; z += 16) {
            const int32_t feet = static_cast<int32_t>(std::floor(worldgen_surface_y(terrain(), x + 0.5, z + 0.5))) + 1;
            if (!wet(x, z) && (cell_word_phase(cell(x, feet, z)) == CELL_PHASE_LIQUID ||
                               cell_word_phase(cell(x, feet + 1, z)) == CELL_PHASE_LIQUID)) {
                wet_columns.push_back({x, z});
                ++awash;
            }
        }
    }
    EXPECT_GT(awash, 0u) << "no sand awash at the waterline within 256 cells of the spawn";
    ASSERT_FALSE(wet_columns.empty()) << "no water within 512 cells of the spawn";
    ASSERT_FALSE(dry_columns.empty());

    auto check = [&](int32_t x, int32_t z, bool moves) {
        SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(z));
        world_service_position_t spawn{};
        ASSERT_TRUE(world_service_spawn_resolve(0, x + 0.5, z + 0.5, &spawn));
        // Whole cells only: the player stays in the middle of a column.
        EXPECT_DOUBLE_EQ(spawn.x - std::floor(spawn.x), 0.5);
        EXPECT_DOUBLE_EQ(spawn.z - std::floor(spawn.z), 0.5);
        const int32_t sx = static_cast<int32_t>(std::floor(spawn.x));
        const int32_t sz = static_cast<int32_t>(std::floor(spawn.z));
        const int32_t feet = static_cast<int32_t>(std::floor(spawn.y));
        if (!moves) {
            EXPECT_EQ(sx, x);
            EXPECT_EQ(sz, z);
        } else {
            EXPECT_TRUE(sx != x || sz != z);
            EXPECT_LE(std::abs(sx - x), 512);
            EXPECT_LE(std::abs(sz - z), 512);
        }
        // In the generated world: solid ground under the feet, no liquid at the feet or the head.
        const cell_word_t below = cell(sx, feet - 1, sz);
        EXPECT_NE(cell_word_block(below), 0);
        EXPECT_EQ(cell_word_phase(below), CELL_PHASE_SOLID);
        for (int32_t dy = 0; dy <= 1; ++dy) {
            EXPECT_NE(cell_word_phase(cell(sx, feet + dy, sz)), CELL_PHASE_LIQUID) << "y " << feet + dy;
        }
        // The same column every time.
        world_service_position_t again{};
        ASSERT_TRUE(world_service_spawn_resolve(0, x + 0.5, z + 0.5, &again));
        EXPECT_EQ(again.x, spawn.x);
        EXPECT_EQ(again.z, spawn.z);
    };
    for (const auto &[x, z] : wet_columns) {
        check(x, z, true);
    }
    for (const auto &[x, z] : dry_columns) {
        check(x, z, false);
    }
}

// Over worlds of many seeds, the first players' spawns (the world's spawn column and columns a scatter around it
// might give) lie on dry ground where a player fits: nothing solid in his box, no liquid at the feet or the head,
// and a solid he stands or drops onto. The spawn is resolved before anything loaded those chunks, as on a new
// server.
TEST_F(VanillaWorld, NewPlayersStartDryInWorldsOfManySeeds) {
    const std::vector<std::pair<int32_t, int32_t>> columns = {{0, 0}, {37, -21}, {-58, 44}};
    for (uint64_t seed = 1; seed <= 16; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        ASSERT_TRUE(open_world(seed)) << boot_->log();
        for (const auto &[x, z] : columns) {
            SCOPED_TRACE(std::to_string(x) + ", " + std::to_string(z));
            world_service_position_t spawn{};
            ASSERT_TRUE(world_service_spawn_resolve(0, x + 0.5, z + 0.5, &spawn));
            const int32_t sx = static_cast<int32_t>(std::floor(spawn.x));
            const int32_t sz = static_cast<int32_t>(std::floor(spawn.z));
            const int32_t feet = static_cast<int32_t>(std::floor(spawn.y));
            EXPECT_NE(cell_word_phase(cell(sx, feet, sz)), CELL_PHASE_LIQUID);
            EXPECT_NE(cell_word_phase(cell(sx, feet + 1, sz)), CELL_PHASE_LIQUID);
            // The player fits there in the generated world, not inside the ground the generator's column summary
            // puts a little lower than its chunks do.
            thread_mutex_lock(&g_edit_mutex);
            const bool fits = player_move_position_valid(dim()->store, spawn.x, spawn.y, spawn.z);
            thread_mutex_unlock(&g_edit_mutex);
            EXPECT_TRUE(fits) << "y " << spawn.y;
            // The ground the player drops onto, at most a few cells down, is a solid.
            int32_t ground = feet - 1;
            while (ground > feet - 8 && cell_word_phase(cell(sx, ground, sz)) == CELL_PHASE_GAS) {
                --ground;
            }
            EXPECT_EQ(cell_word_phase(cell(sx, ground, sz)), CELL_PHASE_SOLID) << "y " << ground;
        }
    }
    ASSERT_TRUE(open_world(22));
}

// A chest placed on the sea floor by a player holding one stays a solid chest, with its container, for two
// minutes of ticks: no water layer stays in its cell and nothing washes it away. A material block (a furnace)
// placed there the same way takes the cell's bottom slot and leaves the water above it.
TEST_F(VanillaWorld, BlocksPlacedUnderWaterStayWhereTheyWerePut) {
    // A column of water at least three cells deep near the spawn.
    int32_t wx = 0, wz = 0, floor_y = 0, top_y = 0;
    for (int32_t r = 0; r <= 512 && top_y == 0; r += 16) {
        for (int32_t x = -r; x <= r && top_y == 0; x += 16) {
            for (int32_t z : {-r, r}) {
                double height = 0.0;
                uint16_t block = 0;
                uint8_t phase = 0;
                worldgen_surface_sample(terrain(), x, z, &height, &block, &phase);
                const int32_t ground = static_cast<int32_t>(std::ceil(worldgen_surface_y(terrain(), x, z)));
                if (top_y == 0 && phase == CELL_PHASE_LIQUID && static_cast<int32_t>(height) - ground >= 3 &&
                    cell_word_phase(cell(x, ground, z)) == CELL_PHASE_LIQUID &&
                    cell_word_phase(cell(x, ground - 1, z)) == CELL_PHASE_SOLID) {
                    wx = x;
                    wz = z;
                    floor_y = ground - 1;
                    top_y = static_cast<int32_t>(height);
                }
            }
        }
    }
    ASSERT_NE(top_y, 0) << "no water three cells deep within 512 cells of the spawn";
    const uint16_t water = blocks_id_get("base:water");
    const uint16_t chest = blocks_id_get("base:chest");
    const uint16_t furnace = blocks_id_get("base:furnace");
    ASSERT_NE(chest, 0);
    ASSERT_NE(furnace, 0);
    const int32_t y = floor_y + 1; // on the sea floor, under water
    ASSERT_EQ(cell_word_block(cell(wx, y, wz)), water);
    ASSERT_EQ(cell_word_block(cell(wx + 1, y, wz)), water) << "the furnace's cell";
    ASSERT_EQ(cell_word_phase(cell(wx + 1, floor_y, wz)), CELL_PHASE_SOLID);

    const fake_uuid_t diver = fake_uuid(9);
    fake_net_player_set(diver, wx + 0.5, y + 1.0, wz + 2.5, 0);
    fake_players_add(diver);
    fake_players_slot_put(diver, "slot.righthand", "base:chest", 1);
    fake_players_slot_put(diver, "slot.lefthand", "base:furnace", 1);
    packet_block_action_t place{};
    place.x = wx;
    place.y = y;
    place.z = wz;
    place.block = chest;
    place.orientation = 2;
    world_service_block_action(diver.data(), 0, &place, 0);
    // The furnace as the client places a material block: a layer in the slot the placement resolves to.
    thread_mutex_lock(&g_edit_mutex);
    const block_place_target_t target =
        block_edit_place_resolve(dim()->store, wx + 1, floor_y, wz, 1, dim()->empty_block);
    thread_mutex_unlock(&g_edit_mutex);
    ASSERT_EQ(target.y, y);
    packet_layer_action_t layer{};
    layer.x = target.x;
    layer.y = target.y;
    layer.z = target.z;
    layer.slot = target.slot;
    layer.block = furnace;
    world_service_layer_action(diver.data(), 0, &layer, 0);

    uint64_t tick = 1000;
    for (uint32_t i = 0; i < 2400; ++i) {
        simulation_tick_set(++tick);
        world_service_tick(0.05f, true);
        if (i == 0 || i == 2399) {
            SCOPED_TRACE("tick " + std::to_string(i));
            const cell_word_t placed = cell(wx, y, wz);
            EXPECT_EQ(cell_word_block(placed), chest);
            EXPECT_EQ(cell_word_phase(placed), CELL_PHASE_SOLID);
            chunk_strata_t chest_strata{}, strata{};
            thread_mutex_lock(&g_edit_mutex);
            chunk_store_strata_get(dim()->store, wx, y, wz, &chest_strata);
            const bool container = chunk_store_block_entity_get(dim()->store, wx, y, wz) != nullptr;
            chunk_store_strata_get(dim()->store, wx + 1, y, wz, &strata);
            thread_mutex_unlock(&g_edit_mutex);
            EXPECT_EQ(chest_strata.count, 0);
            EXPECT_TRUE(container);
            // The furnace's cell: the furnace at the bottom, water over it.
            const cell_word_t layered = cell(wx + 1, y, wz);
            EXPECT_EQ(cell_word_block(layered), furnace);
            EXPECT_EQ(cell_word_phase(layered), CELL_PHASE_SOLID);
            ASSERT_GE(strata.count, 1);
            EXPECT_EQ(strata.strata[strata.count - 1].block, water);
            // The sea above is still there.
            EXPECT_EQ(cell_word_block(cell(wx, y + 1, wz)), water);
        }
    }
    // Both were paid for from the hands.
    EXPECT_EQ(fake_players_slot(diver, "slot.righthand").count, 0u);
    EXPECT_EQ(fake_players_slot(diver, "slot.lefthand").count, 0u);
}

// Sand that a script set on a stone falls onto the footing below once a script takes the stone away, whichever way
// the script empties the cell: the edit wakes the cells around it as a player's edit does. Counted in world ticks:
// the kinetic pass runs on every second tick.
TEST_F(VanillaWorld, SandFallsWhenAScriptTakesAwayTheBlockUnderIt) {
    LuaSessionCapture lua;
    ASSERT_TRUE(lua.open("sand"));
    auto at = [](int32_t x, int32_t y, int32_t z) {
        return "{" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + "}";
    };
    const uint16_t sand = blocks_id_get("base:sand");
    const uint16_t stone = blocks_id_get("base:stone");
    ASSERT_NE(sand, 0);
    auto ticks = [](int count) {
        for (int i = 0; i < count; ++i) {
            simulation_tick_set(simulation_tick_get() + 1);
            world_service_tick(0.05f, true);
        }
    };
    const struct {
        const char *name;
        std::function<std::string(const std::string &)> clear;
    } cases[] = {
        {"setBlock with air", [](const std::string &p) { return "w:setBlock(" + p + ", 'base:air')"; }},
        {"clearBlock", [](const std::string &p) { return "w:clearBlock(" + p + ")"; }},
        {"fillBlock with air", [](const std::string &p) { return "w:fillBlock(" + p + ", " + p + ", 'base:air')"; }},
    };
    int32_t x = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        x += 4;
        const int32_t z = -5;
        // The ground: the highest solid cell of the column.
        int32_t y = static_cast<int32_t>(std::ceil(worldgen_surface_y(terrain(), x, z))) + 4;
        while (y > -256 &&
               (cell_word_phase(cell(x, y, z)) != CELL_PHASE_SOLID || cell_word_block(cell(x, y, z)) == 0)) {
            --y;
        }
        // A stone footing in the ground with room above it, a stone on it and sand on the stone.
        EXPECT_EQ(lua.run("w = Worlds.current() w:fillBlock(" + at(x - 1, y + 1, z - 1) + ", " +
                          at(x + 1, y + 3, z + 1) + ", 'base:air', nil, true) w:fillBlock(" + at(x - 1, y, z - 1) +
                          ", " + at(x + 1, y, z + 1) + ", 'base:stone', nil, true) w:setBlock(" + at(x, y + 1, z) +
                          ", 'base:stone') w:setBlock(" + at(x, y + 2, z) + ", 'base:sand')"),
                  "");
        ticks(8);
        ASSERT_EQ(cell_word_block(cell(x, y + 1, z)), stone);
        ASSERT_EQ(cell_word_block(cell(x, y + 2, z)), sand) << "the stone holds the sand";

        EXPECT_EQ(lua.run("w = Worlds.current() " + c.clear(at(x, y + 1, z))), "");
        ticks(4);
        EXPECT_EQ(cell_word_block(cell(x, y + 1, z)), sand) << "the sand fell onto the footing";
        EXPECT_NE(cell_word_block(cell(x, y + 2, z)), sand);
        ticks(8);
        EXPECT_EQ(cell_word_block(cell(x, y + 1, z)), sand) << "the footing holds it";
    }
    lua.close();
}

} // namespace
