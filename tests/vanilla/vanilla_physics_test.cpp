// The base content under the cell physics of the default dimension: what stands and what falls, what burns,
// what a block becomes when it is placed hot, and where water soaks in.
#include "tests/vanilla/vanilla_fixture.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "tests/support/chunk_uniform.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/physics.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

// The booted server is shared by the suite, while each test gets its own chunk store, so cells put
// by one test are gone in the next. That store holds a single chunk at position 0, 0, 0, so the
// tests keep their coordinates within 0 to 63.
class VanillaPhysics : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        boot_ = new VanillaBoot();
        started_ = boot_->start(dir_->path());
    }
    static void TearDownTestSuite() {
        boot_->stop();
        delete boot_;
        delete dir_;
    }

    void SetUp() override {
        ASSERT_TRUE(started_) << boot_->log();
        blocks_sim_flags_rebuild();
        // The physics of the default dimension, read from its definition as the server reads its copy.
        const json_value_t *root = assets_json_get("base:world/dimensions/default");
        ASSERT_NE(root, nullptr);
        // The entry is filled by hand with just the fields set here. Its pointers refer into the
        // asset document instead of copying it, so the document has to outlive the test's use of
        // them.
        dimension_.root = root;
        dimension_.base_y = (*root)["base_y"].GetInt64();
        dimension_.physics = &(*root)["physics"];
        dimension_.ambience = &(*root)["ambience"];
        physics_params_from_dimension(&dimension_, &params_);
        air_ = blocks_id_get((*root)["empty_block"].GetString());
        // Id 0 is what a failed lookup looks like in these tests, so a non-zero id shows that the
        // name is registered.
        ASSERT_NE(air_, 0u);
        params_.medium_block = air_;
        store_ = chunk_store_create();
        ASSERT_NE(store_, nullptr);
        chunk_t *chunk = chunk_create(chunk_pos_t{0, 0, 0});
        // The chunk is filled with air in the gas phase before it goes into the store, so a test
        // starts from open air.
        EXPECT_TRUE(test_chunk_uniform(chunk, cell_word_make(air_, 0, 0, 0, 0, CELL_PHASE_GAS)));
        ASSERT_NE(chunk_store_put(store_, chunk), nullptr);
    }
    void TearDown() override { chunk_store_destroy(store_); }

    // A failed ASSERT in here returns from this helper alone; the calling test carries on with the
    // cell unset.
    void put(int32_t x, int32_t y, int32_t z, const char *block, uint8_t phase = CELL_PHASE_SOLID) {
        const uint16_t index = blocks_id_get(block);
        ASSERT_NE(index, 0u) << block;
        ASSERT_TRUE(chunk_store_block_set(store_, x, y, z, cell_word_make(index, 0, 0, 0, 0, phase)));
    }
    uint8_t support(int32_t x, int32_t y, int32_t z) {
        uint8_t reach = 0;
        return physics_cell_support(store_, &params_, x, y, z, &reach);
    }
    cell_dynamics_t dynamics(int32_t x, int32_t y, int32_t z) {
        // Starting from zeroes makes wet_block and burning_block read as 0, meaning no block, if
        // the call writes nothing.
        cell_dynamics_t out{};
        chunk_store_dynamics_get(store_, x, y, z, &out);
        return out;
    }

    static TempDir *dir_;
    static VanillaBoot *boot_;
    static bool started_;
    dimension_entry_t dimension_{};
    physics_params_t params_{};
    chunk_store_t *store_ = nullptr;
    uint16_t air_ = 0;
};

TempDir *VanillaPhysics::dir_ = nullptr;
VanillaBoot *VanillaPhysics::boot_ = nullptr;
bool VanillaPhysics::started_ = false;

// The two answers of physics_cell_support that the tests below expect.
constexpr uint8_t _SUPPORTED = 1;
constexpr uint8_t _UNSUPPORTED = 2;

TEST_F(VanillaPhysics, RockSpansFromAPillarWhileSandFalls) {
    // A stone pillar on the ground (the unloaded chunk below holds it) carrying a beam 20 cells long.
    for (int32_t y = 0; y <= 5; ++y) {
        put(2, y, 2, "base:stone");
    }
    // The beam starts beside the pillar at x = 2, so the cell at x = 10 is 8 cells out and the one
    // at x = 22 is 20 cells out. Stone's reach has to lie between the two.
    for (int32_t x = 3; x <= 22; ++x) {
        put(x, 5, 2, "base:stone");
    }
    EXPECT_EQ(support(10, 5, 2), _SUPPORTED);
    EXPECT_EQ(support(22, 5, 2), _UNSUPPORTED); // beyond the stone's reach
    // Sand stands on the beam but hangs from nothing, and has no reach of its own.
    put(8, 6, 2, "base:sand");
    EXPECT_EQ(support(8, 6, 2), _SUPPORTED);
    put(30, 10, 30, "base:sand");
    EXPECT_EQ(support(30, 10, 30), _UNSUPPORTED);
    put(8, 4, 2, "base:sand"); // under the beam, on air
    EXPECT_EQ(support(8, 4, 2), _UNSUPPORTED);
}

TEST_F(VanillaPhysics, WoodCatchesFireInTheOpenAirButNotWalledInOrAsStone) {
    put(10, 10, 10, "base:oak_log");
    EXPECT_TRUE(physics_cell_ignite(store_, &params_, 10, 10, 10, 0, nullptr, nullptr));
    EXPECT_EQ(dynamics(10, 10, 10).burning_block, blocks_id_get("base:oak_log"));
    // Held at the burn temperature of its wood.
    EXPECT_GE(physics_cell_temperature(store_, &params_, 10, 10, 10), blocks_def_get("base:oak_log")->burn_temperature);

    put(20, 20, 20, "base:planks/base.birch_log");
    // Each offset moves one coordinate by one cell, so the six blocks close every face of the
    // planks and leave no air touching them.
    for (const auto &[dx, dy, dz] : {std::tuple{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}}) {
        put(20 + dx, 20 + dy, 20 + dz, "base:granite");
    }
    EXPECT_FALSE(physics_cell_ignite(store_, &params_, 20, 20, 20, 0, nullptr, nullptr));

    put(30, 30, 30, "base:stone");
    // Open air surrounds this cell, so the refusal comes from the stone itself and not from a lack
    // of air.
    EXPECT_FALSE(physics_cell_ignite(store_, &params_, 30, 30, 30, 0, nullptr, nullptr));
}

// One row of the table below: a block placed at a temperature, and the block and phase it has to
// resolve to.
struct Placement {
    const char *block;
    float temperature;
    const char *becomes;
    uint8_t phase;
};

TEST_F(VanillaPhysics, BlocksPlacedHotOrColdTakeThePhaseAndFormThatSuitsThem) {
    // Block and phase can change apart from each other: water at 250 keeps its block and turns
    // solid, stone at 2000 changes both, and the log at 900 keeps both.
    const Placement cases[] = {
        {"base:ice", 300.0f, "base:water", CELL_PHASE_LIQUID},
        {"base:snow", 280.0f, "base:water", CELL_PHASE_LIQUID},
        {"base:water", 400.0f, "base:steam", CELL_PHASE_GAS},
        {"base:water", 250.0f, "base:water", CELL_PHASE_SOLID},
        {"base:stone", 2000.0f, "base:lava", CELL_PHASE_LIQUID},
        {"base:sand", 2000.0f, "base:glass", CELL_PHASE_LIQUID},
        {"base:oak_log", 900.0f, "base:oak_log", CELL_PHASE_SOLID},
    };
    for (const Placement &c : cases) {
        SCOPED_TRACE(std::string(c.block) + " at " + std::to_string(c.temperature));
        // A phase takes two bits, 0 to 3, so 255 matches no row and an output left unwritten fails
        // the check.
        uint8_t phase = 255;
        const uint16_t block = physics_place_resolve(blocks_id_get(c.block), 1, 1, 1, c.temperature, 101325.0f, &phase);
        EXPECT_EQ(block, blocks_id_get(c.becomes));
        EXPECT_EQ(phase, c.phase);
    }
}

TEST_F(VanillaPhysics, WaterSoaksIntoSoilAndWoodButNotRock) {
    put(5, 1, 5, "base:dirt");
    put(5, 2, 5, "base:water", CELL_PHASE_LIQUID);
    // The spread starts from the water cell, and its effect is read from the block directly below.
    physics_cell_wet_spread(store_, &params_, 5, 2, 5, nullptr, nullptr);
    EXPECT_EQ(dynamics(5, 1, 5).wet_block, blocks_id_get("base:water"));

    put(7, 1, 7, "base:stone");
    put(7, 2, 7, "base:water", CELL_PHASE_LIQUID);
    physics_cell_wet_spread(store_, &params_, 7, 2, 7, nullptr, nullptr);
    EXPECT_EQ(dynamics(7, 1, 7).wet_block, 0u);

    put(9, 1, 9, "base:oak_log");
    // The log is wetted directly, with no water cell beside it, so the return value alone tells
    // whether it took the liquid.
    EXPECT_TRUE(physics_cell_wet(store_, &params_, 9, 1, 9, blocks_id_get("base:water"), nullptr, nullptr));
    // Lava is no wetting liquid.
    EXPECT_FALSE(physics_cell_wet(store_, &params_, 9, 1, 9, blocks_id_get("base:lava"), nullptr, nullptr));
}

} // namespace
