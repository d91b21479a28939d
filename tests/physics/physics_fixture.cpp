/*
 * Builds a small world for physics tests and gives them tools to shape it, run it and read it
 * back. PhysicsEnv::SetUp writes block and shape definitions as asset files, starts the registries
 * on them, resolves the ids and creates an empty chunk store. HeatEnv adds its own blocks and tags
 * through the extra_assets hook, which runs before that start. Tests then load chunks, set cells,
 * wake them and run passes. The passes share store_, params_ and state_, and report each change
 * through a static callback that appends to changes_.
 */
#include "physics_fixture.h"

#include "content/blocks.h"
#include "content/shapes.h"
#include "engine/platform/mem.h"
#include "support/chunk_uniform.h"

void PhysicsEnv::SetUp() {
    ContentFixture::SetUp();
    // A fatal assertion only returns from the function it stands in, so the base SetUp can fail
    // and still come back here. Without this check the rest would run on a half-built fixture.
    if (HasFatalFailure()) {
        return;
    }
    // Densities are spaced to test ordering. Around water at 1000, juice is equal, murk is 0.005
    // heavier, brine 200 heavier and oil 200 lighter. Around air at 1.2, argon is 0.005 heavier,
    // co2 0.78 heavier and steam 0.6 lighter.
    const std::pair<const char *, const char *> blocks[] = {
        {"air", R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})"},
        {"stone", R"({"properties": {"density": 2600, "support_reach": 6}})"},
        {"sand", R"({"properties": {"density": 1600}})"},
        {"bedrock", R"({"properties": {"density": 3000, "support_reach": -5}})"},
        {"water", R"({"properties": {"density": 1000, "melting_point": 273.15, "boiling_point": 373.15,
                      "heat_capacity": 4186, "thermal_conductivity": 0.6, "latent_heat": 334000,
                      "latent_heat_vaporization": 2260000}})"},
        {"oil", R"({"properties": {"density": 800, "melting_point": 200, "boiling_point": 600}})"},
        {"brine", R"({"properties": {"density": 1200, "melting_point": 250, "boiling_point": 400}})"},
        {"murk", R"({"properties": {"density": 1000.005, "melting_point": 250, "boiling_point": 400}})"},
        {"juice", R"({"properties": {"density": 1000, "melting_point": 250, "boiling_point": 400}})"},
        {"steam", R"({"properties": {"density": {"gas": 0.6}, "melting_point": 100, "boiling_point": 150}})"},
        {"co2", R"({"properties": {"density": {"gas": 1.98}, "melting_point": 100, "boiling_point": 150}})"},
        {"argon", R"({"properties": {"density": {"gas": 1.205}, "melting_point": 100, "boiling_point": 150}})"},
        {"ice", R"({"properties": {"density": 917, "melting_point": 273.15, "boiling_point": 373.15,
                    "heat_capacity": 2100, "thermal_conductivity": 2.2, "latent_heat": 334000,
                    "latent_heat_vaporization": 2260000}})"},
        {"wax", R"({"kind": "modeled", "properties": {"density": 900, "melting_point": 320, "boiling_point": 900}})"},
        {"butter", R"({"allow_shaped": true, "properties": {"density": 900, "melting_point": 300,
                       "boiling_point": 900}})"},
        {"anchor", R"({"properties": {"density": 10}, "frozen_dynamics": {"mass": 5000}})"},
        {"lamp", R"({"kind": "modeled", "placement": "face", "properties": {"density": 100}})"},
    };
    for (const auto &[name, json] : blocks) {
        // The file name becomes the block's id: t/blocks/stone.json is looked up below as t:stone.
        // Shapes keep their folder in the id, hence t:shapes/slab.
        write(std::string("t/blocks/") + name + ".json", json);
    }
    write("t/shapes/slab.json", R"({"volume": 0.5})");
    // Virtual call, so a derived suite's files are written here. It has to precede start(), which
    // reads the folder.
    extra_assets();
    start({folder()});
    blocks_sim_flags_rebuild();

    air_ = blocks_id_get("t:air");
    stone_ = blocks_id_get("t:stone");
    sand_ = blocks_id_get("t:sand");
    bedrock_ = blocks_id_get("t:bedrock");
    water_ = blocks_id_get("t:water");
    oil_ = blocks_id_get("t:oil");
    brine_ = blocks_id_get("t:brine");
    murk_ = blocks_id_get("t:murk");
    juice_ = blocks_id_get("t:juice");
    steam_ = blocks_id_get("t:steam");
    co2_ = blocks_id_get("t:co2");
    argon_ = blocks_id_get("t:argon");
    ice_ = blocks_id_get("t:ice");
    wax_ = blocks_id_get("t:wax");
    butter_ = blocks_id_get("t:butter");
    anchor_ = blocks_id_get("t:anchor");
    lamp_ = blocks_id_get("t:lamp");
    slab_ = shapes_id_get("t:shapes/slab");
    // Id 0 counts as a failed lookup, so a name that does not resolve stops the setup instead of
    // letting tests run with block 0. A new block member belongs in this list too.
    for (uint16_t b : {air_, stone_, sand_, bedrock_, water_, oil_, brine_, murk_, juice_, steam_, co2_, argon_, ice_,
                       wax_, butter_, anchor_, lamp_}) {
        ASSERT_NE(b, 0);
    }
    ASSERT_NE(slab_, 0);

    physics_params_from_dimension(nullptr, &params_);
    // Set after the call above, because that call fills the same struct.
    params_.medium_block = air_;
    store_ = chunk_store_create();
    ASSERT_NE(store_, nullptr);
}

void PhysicsEnv::TearDown() {
    chunk_store_destroy(store_);
    ContentFixture::TearDown();
}

// Takes chunk coordinates, not cell coordinates: chunk 1 on the x axis begins at cell x = 64. The
// chunk is filled before it enters the store, and callers get the pointer the store returns.
chunk_t *PhysicsEnv::load(int32_t cx, int32_t cy, int32_t cz) {
    chunk_t *chunk = chunk_create(chunk_pos_t{cx, cy, cz});
    // EXPECT rather than ASSERT, since ASSERT macros return without a value and so cannot be used
    // in a function that returns one.
    EXPECT_TRUE(test_chunk_uniform(chunk, air()));
    return chunk_store_put(store_, chunk);
}

void PhysicsEnv::put(int32_t x, int32_t y, int32_t z, cell_word_t word, const std::vector<cell_stratum_t> &strata) {
    // The word first: a word of block 0 drops the strata, which may then be set under it.
    ASSERT_TRUE(chunk_store_block_set(store_, x, y, z, word));
    ASSERT_TRUE(chunk_store_strata_set(store_, x, y, z, strata.data(), static_cast<uint32_t>(strata.size())));
    // Gases and their flags are cleared by separate calls, so a cell that a test resets in a loop
    // carries nothing over from the previous round.
    chunk_store_gas_set(store_, x, y, z, nullptr, 0);
    chunk_store_gas_flags_set(store_, x, y, z, 0);
}

// Both corners are included, so 0 to 2 on each axis writes 27 cells. The first corner must not
// exceed the second on any axis, or nothing is written.
void PhysicsEnv::fill(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, cell_word_t word) {
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t z = z0; z <= z1; ++z) {
            for (int32_t x = x0; x <= x1; ++x) {
                put(x, y, z, word);
            }
        }
    }
}

void PhysicsEnv::gas(int32_t x, int32_t y, int32_t z,
                     const std::vector<std::tuple<uint16_t, uint32_t, uint8_t>> &entries, uint8_t flags) {
    std::vector<cell_gas_entry_t> list;
    for (const auto &[block, amount, phase] : entries) {
        // The store keeps amounts in 16 bits, so callers must stay at or below 65535; 70000 would
        // arrive as 4464.
        list.push_back(cell_gas_entry_t{block, static_cast<uint16_t>(amount), phase, 0});
    }
    ASSERT_TRUE(chunk_store_gas_set(store_, x, y, z, list.data(), static_cast<uint8_t>(list.size())));
    ASSERT_TRUE(chunk_store_gas_flags_set(store_, x, y, z, flags));
}

uint32_t PhysicsEnv::gas_amount(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t phase) {
    cell_gas_t record;
    // A result of 0 can mean no gas record, no entry for the block, or an entry in another phase
    // only. Callers cannot tell these apart.
    if (!chunk_store_gas_get(store_, x, y, z, &record)) {
        return 0;
    }
    for (uint8_t i = 0; i < record.count; ++i) {
        if (record.entries[i].block == block && record.entries[i].phase == phase) {
            return record.entries[i].amount;
        }
    }
    return 0;
}

std::vector<cell_run_t> PhysicsEnv::runs(int32_t x, int32_t y, int32_t z) {
    cell_run_t out[16];
    const uint8_t n = _cell_runs_at(store_, chunk_store_block_get(store_, x, y, z), x, y, z, out, nullptr);
    // Only the first n entries were written, so only those are copied; the rest of the array is
    // uninitialised.
    return std::vector<cell_run_t>(out, out + n);
}

Slots PhysicsEnv::slots(int32_t x, int32_t y, int32_t z) {
    // The member initialisers zero all 16 slots, so slots the call leaves alone read as 0.
    Slots s;
    _cell_to_slots(store_, &params_, x, y, z, s.blocks, s.phases, s.amounts);
    return s;
}

// Adds up two separate sources per cell, the runs and the gas record. For example, a snow cell
// with fill 100 that receives a layer of 16 gives 116.
uint64_t PhysicsEnv::amount_of(uint16_t block, int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1) {
    uint64_t total = 0;
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t z = z0; z <= z1; ++z) {
            for (int32_t x = x0; x <= x1; ++x) {
                for (const cell_run_t &r : runs(x, y, z)) {
                    total += r.block == block ? r.amount : 0;
                }
                cell_gas_t record;
                if (chunk_store_gas_get(store_, x, y, z, &record)) {
                    for (uint8_t i = 0; i < record.count; ++i) {
                        total += record.entries[i].block == block ? record.entries[i].amount : 0;
                    }
                }
            }
        }
    }
    return total;
}

void PhysicsEnv::wake(int32_t x, int32_t y, int32_t z, uint8_t tiers, float delta) {
    ASSERT_TRUE(chunk_store_dynamics_wake(store_, x, y, z, delta, 0.0f, tiers));
}

void PhysicsEnv::wake_box(int32_t x0, int32_t y0, int32_t z0, int32_t x1, int32_t y1, int32_t z1, uint8_t tiers) {
    for (int32_t y = y0; y <= y1; ++y) {
        for (int32_t z = z0; z <= z1; ++z) {
            for (int32_t x = x0; x <= x1; ++x) {
                wake(x, y, z, tiers);
            }
        }
    }
}

bool PhysicsEnv::awake(int32_t x, int32_t y, int32_t z, uint8_t tier) {
    cell_dynamics_t record;
    // The tiers field is a bit mask, and one shared bit is enough. The record is read only after
    // the lookup succeeded, since it starts uninitialised.
    return chunk_store_dynamics_get(store_, x, y, z, &record) && (record.tiers & tier) != 0;
}

bool PhysicsEnv::kinetic(float dt) {
    chunk_pos_t *positions = nullptr;
    const uint32_t count = chunk_store_loaded_positions(store_, &positions);
    // state_ lives in the fixture, so successive passes continue from the same tick state. The
    // result is held in a variable because the position list belongs to the caller and must be
    // freed before returning.
    const bool out = physics_kinetic_tick(store_, &params_, dt, positions, count, nullptr, 0, &state_, record, this);
    mem_free(positions);
    return out;
}

// Checks for awake chunks before each pass. If everything sleeps after three passes, the fourth
// check ends the loop and 3 is returned. A result equal to limit does not show whether the cells
// came to rest, as no check follows the last pass.
uint32_t PhysicsEnv::settle(uint32_t limit, float dt) {
    uint32_t passes = 0;
    while (passes < limit) {
        chunk_pos_t *positions = nullptr;
        // Only the count matters here, so the list is freed at once; kinetic() fetches its own
        // list of loaded chunks.
        const uint32_t awake_chunks = chunk_store_awake_positions(store_, CELL_TIER_KINETIC, &positions);
        mem_free(positions);
        if (awake_chunks == 0) {
            break;
        }
        kinetic(dt);
        passes++;
    }
    return passes;
}

void PhysicsEnv::record(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float delta, uint32_t burning,
                        uint32_t kinds) {
    // A static function has no fixture of its own, so each pass hands over this as the user
    // pointer. Changes pile up in report order across passes until a test clears them.
    static_cast<PhysicsEnv *>(user)->changes_.push_back(Change{x, y, z, word, delta, burning, kinds});
}

std::vector<Change> PhysicsEnv::changes_at(int32_t x, int32_t y, int32_t z, uint32_t kinds) const {
    std::vector<Change> out;
    for (const Change &c : changes_) {
        // All requested bits must be present, unlike in awake(). With kinds 0 the mask test holds
        // for every change, so the default returns all changes of the cell.
        if (c.x == x && c.y == y && c.z == z && (c.kinds & kinds) == kinds) {
            out.push_back(c);
        }
    }
    return out;
}

// A suite that overrides this again must call it first, as HeatEnv::SetUp asserts that these
// blocks exist.
void HeatEnv::extra_assets() {
    // Ignition temperatures are staggered: kindling 400, leaf 500, wood 600 and methane 850 K. A
    // cell at 550 K is thus above the first two and below the others.
    const std::pair<const char *, const char *> blocks[] = {
        {"wood", R"({"properties": {"density": 700, "heat_capacity": 1700, "thermal_conductivity": 0.15},
                     "fire": {"ignite_temperature_k": 600, "burn_temperature_k": 1100, "burn_time_ticks": 20}})"},
        {"leaf", R"({"kind": "modeled", "properties": {"density": 300},
                     "fire": {"ignite_temperature_k": 500, "burn_temperature_k": 900, "burn_time_ticks": 20}})"},
        {"kindling", R"({"properties": {"density": 200},
                         "fire": {"ignite_temperature_k": 400, "burn_temperature_k": 800, "burn_time_ticks": 40}})"},
        {"straw", R"({"properties": {"density": 100}})"},
        {"methane", R"({"properties": {"density": {"gas": 0.7}, "melting_point": 90, "boiling_point": 110},
                        "fire": {"ignite_temperature_k": 850, "burn_temperature_k": 2000, "burn_time_ticks": 20}})"},
        {"heater", R"({"properties": {"density": 1000, "thermal_conductivity": 1000},
                       "frozen_dynamics": {"temperature": 1}})"},
        {"moss", R"({"properties": {"density": 500}})"},
        {"snow", R"({"properties": {"density": 300, "melting_point": 273.15}})"},
    };
    for (const auto &[name, json] : blocks) {
        write(std::string("t/blocks/") + name + ".json", json);
    }
    const std::pair<const char *, const char *> tags[] = {
        {"can_burn", R"(["t:wood", "t:leaf", "t:kindling", "t:straw", "t:methane"])"},
        {"instant_burn", R"(["t:kindling"])"},
        {"feeds_fire", R"(["t:air"])"},
        {"kills_fire", R"(["t:water"])"},
        {"can_get_wet", R"(["t:stone", "t:sand", "t:wood"])"},
        {"wetting", R"(["t:water", "t:brine"])"},
        {"evaporates", R"(["t:water"])"},
        {"receives_precipitation", R"(["t:stone", "t:sand", "t:snow"])"},
        {"floodable", R"(["t:leaf"])"},
    };
    for (const auto &[name, values] : tags) {
        // Wraps the bare array into an object, so instant_burn becomes {"values": ["t:kindling"]}.
        // The tags go under base while the blocks they list live under t.
        write(std::string("base/tags/blocks/") + name + ".json", std::string(R"({"values": )") + values + "}");
    }
}

void HeatEnv::SetUp() {
    PhysicsEnv::SetUp();
    if (HasFatalFailure()) {
        return;
    }
    wood_ = blocks_id_get("t:wood");
    leaf_ = blocks_id_get("t:leaf");
    kindling_ = blocks_id_get("t:kindling");
    straw_ = blocks_id_get("t:straw");
    methane_ = blocks_id_get("t:methane");
    heater_ = blocks_id_get("t:heater");
    moss_ = blocks_id_get("t:moss");
    snow_ = blocks_id_get("t:snow");
    for (uint16_t b : {wood_, leaf_, kindling_, straw_, methane_, heater_, moss_, snow_}) {
        ASSERT_NE(b, 0);
    }
    // Spot checks that the tag files reached the simulation flags, one for a heat block and one
    // for a block of the base set.
    ASSERT_TRUE(blocks_sim_flags(wood_) & BLOCK_SIM_CAN_BURN);
    ASSERT_TRUE(blocks_sim_flags(air_) & BLOCK_SIM_FEEDS_FIRE);
    params_.convective_coefficient = 20.0f; // what the server sets from the dimension
}

void HeatEnv::thermal_at(int32_t x, int32_t y, int32_t z, float dt) {
    // A tick hands every pass a fresh budget of body floods; a single step is the first cell of a fresh pass, not
    // the rest of whatever pass an earlier case left half spent.
    g_bulk_budget = PHYS_BULK_BUDGET;
    // The budget and the memo are not fixture members, so a new fixture does not reset them; each
    // single step has to.
    g_bulk_memo = 0;
    _thermal_cell(store_, &params_, dt, x, y, z, record, this);
}

bool HeatEnv::thermal(float dt) {
    chunk_pos_t *positions = nullptr;
    const uint32_t count = chunk_store_loaded_positions(store_, &positions);
    const bool out = physics_thermal_tick(store_, &params_, dt, positions, count, nullptr, 0, &state_, record, this);
    mem_free(positions);
    return out;
}

cell_dynamics_t HeatEnv::dyn(int32_t x, int32_t y, int32_t z) {
    // Zeroed first and the lookup result ignored, so a cell without a record reads as dry and not
    // burning.
    cell_dynamics_t record{};
    chunk_store_dynamics_get(store_, x, y, z, &record);
    return record;
}

float HeatEnv::ambient(int32_t x, int32_t y, int32_t z) {
    float t = 0.0f;
    // The store is not passed, so the result does not depend on what the cells hold.
    physics_ambient(&params_, x, y, z, &t, nullptr);
    return t;
}
