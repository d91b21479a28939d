// Chunk generation: the per-cell fill against the cell-by-cell rules, the flat fill, carvers, lattice channels,
// wetness, the column summary and the height region, determinism over threads and orders.
#include "worldgen_fill_fixture.h"

#include "climate/climate_test_support.h"
#include "engine/net/buffer.h"
#include "engine/platform/thread.h"
#include "world/climate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What the fill gives a cell, by the rules one cell at a time: the cell record as the variables' table says,
// the stratum pick, the carvers. Channels are sampled at every cell (no lattice). Nothing written: word 0.
cell_desc_t reference_cell(const worldgen_t *w, const physics_params_t *params, int32_t x, int32_t y, int32_t z) {
    // The record is filled in the order its values depend on each other: column values first, then
    // height and the cell's own noise, then density and temperature, which read or change earlier
    // slots. The stratum pick and the carvers get the finished record.
    worldgen_eval_t r;
    worldgen_surface_record(w, x, z, true, &r);
    const double h = worldgen_surface_height(w, &r);
    const float fx = static_cast<float>(x), fy = static_cast<float>(y), fz = static_cast<float>(z);
    r.climate = worldgen_climate_id(w, x, z);
    // Conditions read a constant zero from this slot, whatever the column.
    r.values[WORLDGEN_VAR_MOUNTAINS] = 0.0;
    r.values[WORLDGEN_VAR_CURRENT_Y] = y;
    r.values[WORLDGEN_VAR_SURFACE] = h;
    // Depth is positive below the surface and negative above it. With h = 20.5, y 20 has depth
    // 0.5, y 19 has 1.5 and y 21 has -0.5, so "depth >= 0 && depth < 1" picks exactly one cell of
    // a column.
    r.values[WORLDGEN_VAR_DEPTH] = h - y;
    for (uint32_t slot : {WORLDGEN_VAR_TUNNELS, WORLDGEN_VAR_TUNNELS2, WORLDGEN_VAR_CAVERNS}) {
        r.values[slot] = noise_get(w->channels[slot], fx, fy, fz);
    }
    // Slots marked in per_column_mask keep the value the surface record gave them. Sampling them
    // again at this y would give each level its own value and no longer match the column's height.
    for (uint32_t slot = WORLDGEN_VAR_BUILTIN_COUNT; slot < WORLDGEN_VAR_MAX; ++slot) {
        if (!(w->per_column_mask >> slot & 1u)) {
            r.values[slot] = noise_get(w->channels[slot], fx, fy, fz);
        }
    }
    // Tunnel noise moves the density away from the plain depth. With a cave amplitude of 6, a cell
    // at depth 3 with tunnels at -0.5 gets 3 - 3 = 0 and fails "density > 0"; with tunnels at 0.5
    // it gets 6.
    r.values[WORLDGEN_VAR_DENSITY] = (h - y) + r.values[WORLDGEN_VAR_TUNNELS] * w->cave_amplitude;
    // The lapse is subtracted in place from the column's reading, so it may be applied only once
    // per record. With sea level 20 and a lapse of 0.01, a cell at y 120 reads 1.0 lower than the
    // column does at sea level.
    r.values[WORLDGEN_VAR_TEMPERATURE] -= (y - w->sea_level) * w->temperature_lapse;
    float t = 0, p = 0;
    // Temperature and pressure are needed twice: in the record for the pick, and again below to
    // put the carvers' words into their phase.
    physics_ambient(params, x, y, z, &t, &p);
    r.values[WORLDGEN_VAR_AMBIENT_TEMPERATURE] = t;
    r.pressure = p;
    cell_desc_t desc{};
    // A cell that no stratum takes leaves before the carvers are looked at, so a carver cannot put
    // its fill into a cell the strata left empty.
    if (!worldgen_stratum_pick(w, &r, x, y, z, &desc)) {
        return cell_desc_t{};
    }
    // The first carver that holds returns from the function, so the order in the definition
    // decides and later carvers are not evaluated.
    for (uint64_t i = 0; i < w->carver_count; ++i) {
        worldgen_carver_t &c = w->carvers[i];
        // A climate count of zero means the carver applies in any climate, including a column that
        // has none.
        if (c.climate_count > 0 && !worldgen_climate_listed(c.climates, c.climate_count, r.climate)) {
            continue;
        }
        if (!worldgen_expr_eval_bool(c.condition, r.values)) {
            continue;
        }
        // Carving starts from a blank record rather than from desc, so the layers of the picked
        // stratum go away together with its main word.
        cell_desc_t carved{};
        // The word stays 0 both when the carver has no fill and when its candidates give nothing.
        // Both cases then fall back to the empty word, brought to the cell's ambient.
        const cell_word_t fill =
            c.has_fill ? worldgen_word_at_ambient(worldgen_candidates_pick(w, &c.fill, &r, x, y, z), t, p) : 0;
        carved.word = fill != 0 ? fill : worldgen_word_at_ambient(w->empty_word, t, p);
        return carved;
    }
    return desc;
}

// The offset varies along both axes, so neighbouring columns have different ambients and a fill
// that mixed up x and z would show. The remainder keeps the sign of its operand: x = -10, z = 5
// gives -3.0 - 0.5 = -3.5. The result stays within about 32 K either way.
float offset_by_x(void *, int32_t x, int32_t z) {
    return static_cast<float>((x % 97) * 0.3 - (z % 31) * 0.1);
}

// The same offset for every column, large enough to turn water solid at the default ambient.
float freezing(void *, int32_t, int32_t) {
    return -100.0f;
}

} // namespace

// Two definitions that differ only in the selection noise's lattice each fill two chunks, and the
// sampled cells are compared with reference_cell, strata included. The counters then prove that
// the chunks really held the content the comparison is meant to cover.
TEST_F(WorldgenFill, ThePerCellFillGivesEveryCellWhatTheRulesGiveIt) {
    // Every kind of variable and pick the fill batches: a surface expression over a per-column channel and the
    // rivers, a lapse, density with caves, per-cell custom channels, filtered candidates with the selection
    // noise (sampled at every cell, or on a lattice), candidates whose first has no filter, a layered stratum,
    // climate-free carvers with and without fill, and an ambient that changes with height and along the ground.
    block("hot", R"({"generation": {"temperature": {"min": 0.1}, "weight": 3}})");
    // The bound is the same 0.1 that x:hot has as its minimum, so the two blocks split the
    // temperature range and both have to turn up somewhere in the chunks.
    block("cold", R"({"generation": {"temperature": {"max": 0.1}}})");
    write("x/tags/blocks/rocks.json", R"({"values": ["x:hot", "x:cold", "wg:stone"]})");
    // The order matters: x:rocks starts with a filtered block and x:veins with wg:stone, so the
    // two strata that use them start their pick differently.
    write("x/tags/blocks/veins.json", R"({"values": ["wg:stone", "x:hot", "wg:coal_ore"]})");
    const std::string reference = R"({
        "surface": {"sea_level": 20, "cave_amplitude": 6,
                    "height": "20 + ridge * 18 + continentalness * 10 - river * 4"},
        "climate": {"temperature_lapse": 0.01},
        "noise_pipeline": {
            "continentalness": {"frequency": 0.01}, "temperature": {"frequency": 0.02},
            "humidity": {"frequency": 0.03}, "tunnels": {"frequency": 0.06}, "caverns": {"frequency": 0.04},
            "ridge": {"per_column": true, "frequency": 0.015}, "ore": {"frequency": 0.2},
            "block_selection": {"frequency": 0.3 LATTICE}
        },
        "rivers": {"cell_size": 64, "level_step": 16, "min_level": 0, "width": 3, "bank": 4, "bank_margin": -50, "max_relief": 60},
        "strata": {
            "solids": [
                {"condition": "depth >= 0 && depth < 1", "layers": [{"block": "wg:dirt", "height": 10}, {"block": "wg:grass"}]},
                {"condition": "density > 2 && ore > 0.5", "block": "wg:coal_ore"},
                {"condition": "density > 0 && humidity > 0.2", "block": "#x:rocks"},
                {"condition": "density > 0 && humidity < -0.2", "block": "#x:veins"},
                {"condition": "depth >= 0", "block": "wg:stone"}
            ],
            "fluids": [{"condition": "current_y < sea_level", "block": "wg:water"}],
            "gases": [{"condition": "current_y < 60", "block": "wg:air"}]
        },
        "carvers": [
            {"condition": "depth > 3 && caverns > 0.4", "fill": "wg:water"},
            {"condition": "depth > 2 && abs(tunnels) < 0.1"}
        ]
    })";
    // The marker is eight characters long including its leading space. Erasing it leaves
    // {"frequency": 0.3}, and replacing it leaves {"frequency": 0.3, "lattice": 2}, both valid
    // JSON.
    const size_t lattice = reference.find(" LATTICE");
    definition("reference", std::string(reference).erase(lattice, 8));
    // Works on a copy, as erase and replace change the string they are called on and the template
    // is needed for both definitions.
    definition("reference_lattice", std::string(reference).replace(lattice, 8, R"(, "lattice": 2)"));
    start();
    DimensionRecord dimension(R"({"physics": {"temperature": 280, "temperature_gradient": 0.7,
                                               "pressure_gradient": 12}})");
    for (const char *name : {"reference", "reference_lattice"}) {
        SCOPED_TRACE(name);
        WorldgenPtr w = make(name);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->selection_lattice, std::string(name) == "reference" ? 0 : 2);
        // Set before both the fill and the reference run, since the words of both depend on the
        // ambient.
        worldgen_ambient_set(w.get(), dimension.get(), offset_by_x, nullptr);
        // Without these flags the generator would not batch per-cell noise, candidate selection
        // and layers, and an agreement below would say little about that path.
        ASSERT_TRUE(w->per_cell && w->selection && w->layers);

        size_t checked = 0, carved = 0, layered = 0;
        std::set<uint16_t> blocks;
        // The second chunk covers x and z from -64 to -1 and y from 128 to 191, so negative cell
        // coordinates are checked and so are levels above the air stratum, which ends at y 60.
        for (const chunk_pos_t pos : {chunk_pos_t{0, 0, 0}, chunk_pos_t{-1, -1, 2}}) {
            ChunkPtr chunk = fill(w.get(), pos);
            physics_params_t params;
            // The parameters are taken once for the whole 64 by 64 region, and the reference must
            // use the same region to get the same ambient in a cell.
            physics_params_at_region(&w->physics, pos.x * 64, pos.z * 64, 64, &params);
            for (int32_t ly = 0; ly < 64; ++ly) {
                // A step of 3 visits both edges, 0 and 63, and alternates between even and odd
                // coordinates, so with lattice 2 the cells between the lattice points are compared
                // too.
                for (int32_t lz = 0; lz < 64; lz += 3) {
                    for (int32_t lx = 0; lx < 64; lx += 3) {
                        const int32_t x = pos.x * 64 + lx, y = pos.y * 64 + ly, z = pos.z * 64 + lz;
                        cell_desc_t want = reference_cell(w.get(), &params, x, y, z);
                        // reference_cell returns word 0 where no stratum applies, while the fill
                        // writes the empty word there as it is. A carved cell differs: its empty
                        // word has already been brought to the ambient.
                        if (cell_word_block(want.word) == 0 && want.strata_count == 0) {
                            want.word = w->empty_word; // the void fill
                        }
                        const cell_desc_t got = cell_at(chunk.get(), lx, ly, lz);
                        ASSERT_TRUE(cell_desc_equal(&want, &got)) << "cell " << x << ", " << y << ", " << z << ": "
                                                                  << std::hex << got.word << " vs " << want.word;
                        ++checked;
                        // Air below y 20 can come only from a carver, because the fluid stratum
                        // puts water into every cell under the sea level that the solids leave
                        // free.
                        carved += cell_word_block(got.word) == block("air") && y < 20;
                        layered += got.strata_count > 0;
                        blocks.insert(cell_word_block(got.word));
                    }
                }
            }
        }
        // the chunks saw every kind of content
        EXPECT_GT(carved, 100u);
        EXPECT_GT(layered, 10u);
        for (const char *name : {"stone", "coal_ore", "water", "air", "dirt"}) {
            EXPECT_EQ(blocks.count(block(name)), 1u) << name;
        }
        // A set counts an element as 0 or 1, so the sum is 2 only when both blocks were seen.
        EXPECT_EQ(blocks.count(blocks_id_get("x:hot")) + blocks.count(blocks_id_get("x:cold")), 2u);
        EXPECT_EQ(blocks.count(0), 0u) << "the cells above the air stratum take the empty block";
        // Each chunk gives 64 levels of 22 by 22 sampled columns, 30976 cells, and the two
        // together 61952. A loop that left early would fall below the bound.
        EXPECT_GT(checked, 60000u);
        // Looks at all 8192 columns of the two chunks, without the step of 3, since a river of
        // width 3 covers few of them.
        size_t river_columns = 0;
        for (const chunk_pos_t pos : {chunk_pos_t{0, 0, 0}, chunk_pos_t{-1, -1, 2}}) {
            for (int32_t lz = 0; lz < 64; ++lz) {
                for (int32_t lx = 0; lx < 64; ++lx) {
                    double factor = 0, level = 0;
                    river_columns += worldgen_river_sample(w.get(), pos.x * 64 + lx, pos.z * 64 + lz, &factor, &level);
                }
            }
        }
        EXPECT_GT(river_columns, 50u) << "a river runs through the chunks";
    }
}

TEST_F(WorldgenFill, DefinitionsWithoutStrataLeaveTheEmptyBlockOrNothing) {
    definition("empty", "{}");
    start();
    // The empty string makes make() pass block id 0, so the second round tests a generator that
    // has no empty block.
    for (const char *empty : {"wg:air", ""}) {
        WorldgenPtr w = make("empty", 1, empty);
        ChunkPtr chunk = fill(w.get(), {3, -2, 7});
        // Holds in both rounds: a chunk of nothing but word 0 is uniform as well.
        EXPECT_EQ(chunk_palette_count(chunk.get()), 1) << "one uniform entry";
        EXPECT_EQ(chunk_block_get(chunk.get(), 10, 20, 30), *empty ? worldgen_block_word(block("air")) : 0u);
    }
    // null arguments do nothing
    worldgen_chunk_fill(nullptr, nullptr, nullptr);
    // A real generator with a null chunk, so the second argument is tested apart from the first.
    // These calls have no result to check; they pass by returning.
    WorldgenPtr w = make("empty");
    worldgen_chunk_fill(w.get(), nullptr, nullptr);
    worldgen_item_spawns_free(nullptr);
}

TEST_F(WorldgenFill, AFlatDefinitionFillsWholeLevelsWithoutTheClimateOffset) {
    definition("below", R"({"strata": {"solids": [{"condition": "current_y < 0", "block": "wg:stone"}]}})");
    // stone and water up to y 6 with a carved level 1; the same with a per-cell read that changes nothing
    const std::string strata = R"("strata": {"solids": [{"condition": "current_y < 2", "block": "wg:stone"}],
                                              "fluids": [{"condition": "current_y < 6", "block": "wg:water"}]},
                                  "carvers": [{"condition": "current_y == 1"}])";
    // By level the pond has stone at 0, the empty block at 1 where the carver removes the stone,
    // water from 2 to 5 and the empty block from 6 up.
    definition("pond", "{" + strata + "}");
    write("x/worldgen/pond_per_cell.json",
          R"({"strata": {"solids": [{"condition": "current_y < 2 && humidity < 5", "block": "wg:stone"}],
                         "fluids": [{"condition": "current_y < 6", "block": "wg:water"}]},
              "carvers": [{"condition": "current_y == 1"}]})");
    start();

    WorldgenPtr below = make("below");
    // With none of these needed, a cell's content depends on its y alone and one decision serves a
    // whole level.
    EXPECT_FALSE(below->per_cell || below->selection || below->layers || below->climates);
    // Chunk y -1 spans the levels -64 to -1, which all satisfy "current_y < 0", and the chunk
    // above it has none that does. Each must therefore come out with a single palette entry.
    ChunkPtr under = fill(below.get(), {0, -1, 0});
    ChunkPtr over = fill(below.get(), {0, 0, 0});
    EXPECT_EQ(chunk_palette_count(under.get()), 1);
    // Local level 63 is world y -1, the highest stone level; local level 0 of the upper chunk is y
    // 0, the first one without stone.
    EXPECT_EQ(block_at(under.get(), 5, 63, 9), block("stone"));
    EXPECT_EQ(chunk_palette_count(over.get()), 1);
    EXPECT_EQ(block_at(over.get(), 5, 0, 9), block("air"));

    // A climate offset of -100 K freezes water in the per-cell fill; the flat fill never samples it.
    WorldgenPtr flat = make("pond");
    WorldgenPtr per_cell = make("pond_per_cell");
    ASSERT_TRUE(per_cell->per_cell);
    // Both generators get the same offset, so a difference in phase can come only from the way
    // they fill.
    for (worldgen_t *w : {flat.get(), per_cell.get()}) {
        worldgen_ambient_set(w, nullptr, freezing, nullptr);
    }
    ChunkPtr liquid = fill(flat.get(), {2, 0, 2});
    ChunkPtr frozen = fill(per_cell.get(), {2, 0, 2});
    for (const chunk_t *chunk : {liquid.get(), frozen.get()}) {
        EXPECT_EQ(block_at(chunk, 7, 0, 7), block("stone"));
        EXPECT_EQ(block_at(chunk, 7, 1, 7), block("air")) << "the carver's level";
        // The block is water in both chunks: freezing changes the phase in the cell word, not the
        // block.
        EXPECT_EQ(block_at(chunk, 7, 5, 7), block("water"));
        EXPECT_EQ(block_at(chunk, 7, 6, 7), block("air"));
    }
    EXPECT_EQ(cell_word_phase(chunk_block_get(liquid.get(), 40, 3, 50)), CELL_PHASE_LIQUID);
    EXPECT_EQ(cell_word_fill(chunk_block_get(liquid.get(), 40, 3, 50)), CELL_FILL_FULL);
    EXPECT_EQ(cell_word_phase(chunk_block_get(frozen.get(), 40, 3, 50)), CELL_PHASE_SOLID);
}

TEST_F(WorldgenFill, CarversRewriteOnlyWhatTheStrataChose) {
    // Humidity with frequency 0 reads 0 everywhere, so the stone condition holds for every cell
    // below y 10 although it names a noise channel.
    definition("carved", R"({
        "noise_pipeline": {"humidity": {"frequency": 0}},
        "strata": {"solids": [{"condition": "current_y < 10 && humidity == 0", "block": "wg:stone"}]},
        "carvers": [
            {"condition": "current_y > 20", "fill": "wg:stone"},
            {"condition": "current_y == 3", "in_climate": "x:climates/nowhere", "fill": "wg:sand"},
            {"condition": "current_y == 3 || current_y == 4", "fill": "wg:dirt"},
            {"condition": "current_y == 4", "fill": "wg:sand"},
            {"condition": "current_y == 5"},
            {"condition": "current_y == 6", "fill": "wg:unknown"}
        ]})");
    start();
    // The generator has no empty block, so a cell that was emptied reads as 0 and cannot be
    // confused with air.
    WorldgenPtr none = make("carved", 1, "");
    ChunkPtr chunk = fill(none.get(), {0, 0, 0});
    EXPECT_EQ(block_at(chunk.get(), 1, 25, 1), 0) << "a carver over nothing changes nothing";
    EXPECT_EQ(block_at(chunk.get(), 1, 2, 1), block("stone"));
    EXPECT_EQ(block_at(chunk.get(), 1, 3, 1), block("dirt")) << "a carver of another climate is skipped";
    EXPECT_EQ(block_at(chunk.get(), 1, 4, 1), block("dirt")) << "the first carver that holds decides";
    EXPECT_EQ(block_at(chunk.get(), 1, 5, 1), 0) << "no fill and no empty block: nothing";
    EXPECT_EQ(block_at(chunk.get(), 1, 6, 1), 0) << "a fill that names nothing";

    // With a liquid empty block a carver without fill writes the liquid, in the phase of the cell's ambient.
    WorldgenPtr wet = make("carved", 1, "wg:water");
    ChunkPtr flooded = fill(wet.get(), {0, 0, 0});
    const cell_word_t liquid = chunk_block_get(flooded.get(), 9, 5, 9);
    EXPECT_EQ(cell_word_block(liquid), block("water"));
    EXPECT_EQ(cell_word_phase(liquid), CELL_PHASE_LIQUID);
    EXPECT_EQ(cell_word_fill(liquid), CELL_FILL_FULL);
    // The fill that names nothing falls back to the empty block too, which is 0 in the first
    // generator and water in this one.
    EXPECT_EQ(block_at(flooded.get(), 9, 6, 9), block("water"));
    // Changing the ambient affects only later fills. The flooded chunk keeps its words, and a new
    // chunk is needed to see the ice.
    worldgen_ambient_set(wet.get(), nullptr, freezing, nullptr);
    ChunkPtr icy = fill(wet.get(), {0, 0, 0});
    EXPECT_EQ(cell_word_phase(chunk_block_get(icy.get(), 9, 5, 9)), CELL_PHASE_SOLID);
}

TEST_F(WorldgenFill, LatticeChannelsAreExactAtTheirPointsAndSmoothBetween) {
    const std::string strata = R"("strata": {"solids": [{"condition": "ore > 0", "block": "wg:coal_ore"},
                                                        {"condition": "1", "block": "wg:stone"}]})";
    definition("lattice", R"({"noise_pipeline": {"ore": {"frequency": 0.05, "lattice": 4}}, )" + strata + "}");
    // A lattice of 3 is refused, which leaves ore sampled at every cell. The chunk of this
    // definition therefore serves as the exact version of the one above.
    definition("odd", R"({"noise_pipeline": {"ore": {"frequency": 0.05, "lattice": 3},
                                             "ridge": {"per_column": true, "lattice": 4}}, )" +
                          strata + "}");
    start();
    // The complaints about the lattices are logged while the generators are created, so the
    // capture has to surround both make calls.
    log_capture_begin();
    WorldgenPtr lattice = make("lattice");
    WorldgenPtr odd = make("odd");
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("Ignoring 'lattice' 3 of noise channel 'ore': it must be 1, 2, 4, 8 or 16"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Ignoring 'lattice' of noise channel 'ridge': it is sampled once per column"), std::string::npos)
        << log;
    // Slot 17 holds ore in both definitions. A refused lattice leaves 0, the same value as a
    // channel that asks for none.
    EXPECT_EQ(lattice->lattice[17], 4);
    EXPECT_EQ(odd->lattice[17], 0);

    const chunk_pos_t pos{-3, 1, 2};
    ChunkPtr coarse = fill(lattice.get(), pos);
    ChunkPtr exact = fill(odd.get(), pos);
    // One channel serves as the measure for both chunks: the generators share the seed and ore's
    // frequency, and the lattice changes where the noise is sampled, not the noise itself.
    const noise_t *ore = lattice->channels[17];
    size_t agree = 0, cells = 0;
    for (int32_t ly = 0; ly < 64; ++ly) {
        for (int32_t lz = 0; lz < 64; ++lz) {
            for (int32_t lx = 0; lx < 64; ++lx) {
                const float v = noise_get(ore, static_cast<float>(pos.x * 64 + lx), static_cast<float>(pos.y * 64 + ly),
                                          static_cast<float>(pos.z * 64 + lz));
                const uint16_t want = v > 0 ? block("coal_ore") : block("stone");
                ASSERT_EQ(block_at(exact.get(), lx, ly, lz), want) << "without a lattice every cell is sampled";
                // Chunks are 64 cells wide, a multiple of 4, so local coordinates divisible by 4
                // are lattice points of the world as well, also in this chunk with its negative x.
                if (lx % 4 == 0 && ly % 4 == 0 && lz % 4 == 0) {
                    ASSERT_EQ(block_at(coarse.get(), lx, ly, lz), want)
                        << "lattice point " << lx << ", " << ly << ", " << lz;
                }
                agree += block_at(coarse.get(), lx, ly, lz) == want;
                ++cells;
            }
        }
    }
    // Of 262144 cells more than 249036 must agree. Only the sign of ore picks the block, so an
    // interpolated value matters only where the noise is close to zero.
    EXPECT_GT(agree, cells * 95 / 100) << "between its points the lattice follows the channel closely";
    // Full agreement would mean that the lattice was ignored and every cell was sampled.
    EXPECT_LT(agree, cells) << "but not exactly";
}

TEST_F(WorldgenFill, WetnessRunsDownFromWettingLiquidsThroughWhatLetsItThrough) {
    // From the top: air, water (wetting) down to y 8, a floodable flower at 7, sand at 5 and 6, stone below.
    definition("beach", R"({"strata": {
        "solids": [{"condition": "current_y < 5", "block": "wg:stone"},
                   {"condition": "current_y < 7", "block": "wg:sand"},
                   {"condition": "current_y < 8", "block": "wg:flower"}],
        "fluids": [{"condition": "current_y < 12", "block": "wg:water"}]}})");
    definition("dry", R"({"strata": {"solids": [{"condition": "current_y < 5", "block": "wg:sand"}]}})");
    start();
    // The generator is destroyed at the end of this statement, while the chunk keeps its cells and
    // is read afterwards.
    ChunkPtr chunk = fill(make("beach").get(), {0, 0, 0});
    // Gives 0 both for a cell without a dynamics record and for a record without a wet block. Any
    // column would do, since the definition depends on y alone.
    const auto wet = [&](int32_t y) {
        cell_dynamics_t d{};
        return chunk_dynamics_get(chunk.get(), cell_index_from_local(30, y, 40), &d) ? d.wet_block : 0;
    };
    EXPECT_EQ(wet(12), 0) << "air";
    EXPECT_EQ(wet(10), 0) << "water cannot get wet";
    EXPECT_EQ(wet(7), 0) << "the flower cannot get wet, but lets the water through";
    EXPECT_EQ(wet(6), block("water"));
    EXPECT_EQ(wet(5), 0) << "sand stops the water";
    EXPECT_EQ(wet(4), 0);
    // The chunk has 64 x 64 = 4096 columns, and in each only the sand at y 6 is wet. Records for
    // the flower, the water or the lower sand would raise the count.
    EXPECT_EQ(chunk_dynamics_count(chunk.get()), 4096u) << "one wet cell per column";
    ChunkPtr dry = fill(make("dry").get(), {0, 0, 0});
    EXPECT_EQ(chunk_dynamics_count(dry.get()), 0u);
}

TEST_F(WorldgenFill, ColumnSummariesAndTheHeightRegion) {
    definition("ten", R"({"surface": {"height": "10", "sea_level": 5},
                          "strata": {"solids": [{"condition": "depth > 0", "block": "wg:stone"}]}})");
    definition("ten_and_a_bit", R"({"surface": {"height": "10.2", "sea_level": 5},
                                    "strata": {"solids": [{"condition": "depth > 0", "block": "wg:stone"}]}})");
    definition("sea", R"({"surface": {"height": "50", "sea_level": 62.7},
                          "strata": {"solids": [{"condition": "depth > 0", "block": "wg:sand"}],
                                     "fluids": [{"condition": "current_y < sea_level", "block": "wg:water"}]}})");
    start();
    height_column_t column;
    // With height 10 the cell at y 9 has depth 1 and is stone, and the one at y 10 has depth 0 and
    // is not. The ground level is the first level above the stone.
    WorldgenPtr ten = make("ten");
    worldgen_column_summary(ten.get(), 3, 4, &column);
    EXPECT_EQ(column.ground_level, 10);
    EXPECT_EQ(column.ground_block, block("stone")) << "the ground cell is 9";
    EXPECT_EQ(column.top_block, 0);
    // The height 10.2 gives the cell at y 10 a depth of 0.2, so it is stone too and the ground
    // level rounds up to 11.
    worldgen_column_summary(make("ten_and_a_bit").get(), 3, 4, &column);
    EXPECT_EQ(column.ground_level, 11);
    EXPECT_EQ(column.ground_block, block("stone"));

    WorldgenPtr sea = make("sea");
    worldgen_column_summary(sea.get(), -70, 900, &column);
    EXPECT_EQ(column.ground_level, 50);
    EXPECT_EQ(column.ground_block, block("sand"));
    // The sea level of 62.7 lets "current_y < sea_level" hold up to y 62, so the water's top level
    // is 63.
    EXPECT_EQ(column.top_block, block("water")) << "sampled at y 62";
    EXPECT_EQ(column.top_level, 63);
    EXPECT_EQ(column.top_phase, CELL_PHASE_LIQUID);
    // The outputs start at 9, a value the calls do not give, so that an output left unwritten
    // would show.
    double height = 9;
    uint16_t b = 9;
    uint8_t phase = 9;
    worldgen_surface_sample(sea.get(), -70, 900, &height, &b, &phase);
    EXPECT_EQ(height, 63.0);
    EXPECT_EQ(b, block("water"));
    height = 9;
    phase = 9;
    worldgen_surface_sample(sea.get(), -70, 900, &height, nullptr, &phase);
    EXPECT_EQ(height, 0.0) << "without a block output only the other outputs are zeroed";
    EXPECT_EQ(phase, 0);
    // This column has no liquid over its ground, so the sample gives the ground's level and block
    // instead of a top.
    worldgen_surface_sample(ten.get(), 0, 0, &height, &b, &phase);
    EXPECT_EQ(height, 10.0);
    EXPECT_EQ(b, block("stone"));

    // Regions: a step that does not divide 64 writes nothing; step 64 writes the column at offset 32, 32.
    height_column_t records[16 * 16];
    // The byte pattern marks records that were not written, which a buffer of zeros could not tell
    // from an empty result.
    std::memset(records, 0xAB, sizeof(records));
    worldgen_height_region_sample(ten.get(), 1, 1, 3, records);
    worldgen_height_region_sample(ten.get(), 1, 1, 0, records);
    worldgen_height_region_sample(nullptr, 1, 1, 4, records);
    EXPECT_EQ(records[0].ground_level, static_cast<int32_t>(0xABABABAB));
    worldgen_height_region_sample(sea.get(), -2, 3, 64, records);
    height_column_t expected;
    // The single column lies half a step into the region: -2 * 64 + 32 = -96 and 3 * 64 + 32 =
    // 224.
    worldgen_column_summary(sea.get(), -2 * 64 + 32, 3 * 64 + 32, &expected);
    EXPECT_EQ(std::memcmp(&records[0], &expected, sizeof(expected)), 0);
    EXPECT_EQ(records[1].ground_level, static_cast<int32_t>(0xABABABAB)) << "one record only";
}

TEST_F(WorldgenFill, ClimateReadingsAmbientAndClimateIds) {
    write("x/climates/everywhere.json", R"({"selection": {"minimum_cell_radius": 1}})");
    definition("climate", R"({"climate": {"temperature_lapse": 0.5}, "surface": {"sea_level": 10},
        "noise_pipeline": {"temperature": {"frequency": 0.01}, "humidity": {"frequency": 0.02}},
        "strata": {"solids": [{"condition": "current_y < 0", "in_climate": "x:climates/everywhere",
                               "block": "wg:stone"}]}})");
    start();
    WorldgenPtr w = make("climate");
    double t = 9, h = 9;
    worldgen_climate_sample(w.get(), 100, 30, -40, &t, &h);
    // The noise is read at y 0 because the reading belongs to the column; height enters only
    // through the lapse, here (30 - 10) * 0.5 = 10.
    EXPECT_DOUBLE_EQ(t, noise_get(w->channels[WORLDGEN_VAR_TEMPERATURE], 100, 0, -40) - (30 - 10) * 0.5);
    EXPECT_DOUBLE_EQ(h, noise_get(w->channels[WORLDGEN_VAR_HUMIDITY], 100, 0, -40));
    worldgen_climate_sample(nullptr, 1, 2, 3, &t, nullptr);
    EXPECT_EQ(t, 0.0);
    EXPECT_EQ(worldgen_ambient_at(w.get(), 1.5, 2.5, 3.5), 288.15f);
    worldgen_ambient_set(w.get(), nullptr, freezing, nullptr);
    EXPECT_EQ(worldgen_ambient_at(w.get(), 1.5, 2.5, 3.5), 188.15f);
    EXPECT_EQ(worldgen_ambient_at(nullptr, 1, 2, 3), 0.0f);

    // Without a map, or with an empty one, columns have no climate and "in_climate" strata never apply.
    EXPECT_EQ(worldgen_climate_id(w.get(), 5, 5), nullptr);
    // The cell is at y -63, where the height condition holds, so only the missing climate keeps
    // the stone away.
    EXPECT_EQ(block_at(fill(w.get(), {0, -1, 0}).get(), 1, 1, 1), block("air"));
    DimensionRecord dimension(R"({"ambience": {"climates": ["x:climates/everywhere"]}})");
    climate_map_t *map = climate_map_create(dimension.get(), w.get(), 1234);
    worldgen_climate_map_set(w.get(), map);
    // This compares pointers, not text, which works because climate ids are interned.
    EXPECT_EQ(worldgen_climate_id(w.get(), -1, 64), intern_get("x:climates/everywhere"));
    EXPECT_EQ(block_at(fill(w.get(), {-1, -1, 1}).get(), 1, 1, 1), block("stone"));
    // The map is detached before it is destroyed, as the generator lives on to the end of the test
    // and would otherwise keep a pointer to freed memory. The test owns the map, not the
    // generator.
    worldgen_climate_map_set(w.get(), nullptr);
    climate_map_destroy(map);
}

namespace {

// The content the column summary takes of a cell: the topmost strata run that is not a gas, else the main word.
uint16_t summary_block(const cell_desc_t &desc) {
    // Counts down from the last stratum, which is the topmost. With three strata the indices are
    // 2, 1, 0, and with none the loop is skipped and the main word decides.
    for (uint32_t i = desc.strata_count; i-- > 0;) {
        if (desc.strata[i].block != 0 && desc.strata[i].phase != CELL_PHASE_GAS) {
            return desc.strata[i].block;
        }
    }
    return cell_word_phase(desc.word) != CELL_PHASE_GAS ? cell_word_block(desc.word) : 0;
}

std::string full_definition_without_features() {
    std::string text = test_read_text(test_data_dir() + "/worldgen/pack/wg/worldgen/full.json");
    // The cut depends on the file's exact layout of comma, newline and four spaces. Everything
    // from "features" on is dropped and the closing brace is added again, so a key placed after it
    // would be lost too.
    const size_t cut = text.find(",\n    \"features\"");
    EXPECT_NE(cut, std::string::npos);
    return text.substr(0, cut) + "\n}\n";
}

} // namespace

TEST_F(WorldgenFill, TheHeightRegionAgreesWithTheSurfaceOfGeneratedChunks) {
    definition("bare", full_definition_without_features());
    start();
    WorldgenPtr w = make("bare", 20240611);
    ASSERT_NE(w, nullptr);
    std::map<std::tuple<int32_t, int32_t, int32_t>, ChunkPtr> chunks;
    const auto chunk_of = [&](int32_t x, int32_t y, int32_t z) -> const chunk_t * {
        const chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
        // A position seen for the first time gets a null slot, which is filled once. The map owns
        // the chunks, so the returned pointers are good until the test ends.
        auto &slot = chunks[{pos.x, pos.y, pos.z}];
        if (!slot) {
            slot = fill(w.get(), pos);
        }
        return slot.get();
    };
    const auto desc_at = [&](int32_t x, int32_t y, int32_t z) {
        // Masking with 63 gives the local coordinate for negative cells too: x = -126 gives 2, in
        // the chunk that starts at -128.
        return cell_at(chunk_of(x, y, z), x & 63, y & 63, z & 63);
    };
    height_column_t records[16 * 16];
    size_t tops = 0;
    std::set<uint16_t> grounds;
    for (const auto &[rx, rz] : {std::pair{0, 0}, std::pair{1, -2}}) {
        worldgen_height_region_sample(w.get(), rx, rz, 4, records);
        for (int32_t row = 0; row < 16; ++row) {
            for (int32_t col = 0; col < 16; ++col) {
                const height_column_t &c = records[row * 16 + col];
                // Rows run along z and columns along x, and each sample lies half a step into its
                // 4 by 4 square. Region 1, column 3 gives x = 64 + 12 + 2 = 78.
                const int32_t x = rx * 64 + col * 4 + 2, z = rz * 64 + row * 4 + 2;
                ASSERT_EQ(c.ground_level, static_cast<int32_t>(std::ceil(worldgen_surface_y(w.get(), x, z))));
                // The ground level is the level above the ground, so the ground's own cell is one
                // below it. A surface at 10.2 gives level 11 and ground cell 10.
                ASSERT_EQ(summary_block(desc_at(x, c.ground_level - 1, z)), c.ground_block)
                    << "ground of " << x << ", " << z << " at " << c.ground_level;
                const uint16_t above = cell_word_block(desc_at(x, c.ground_level, z).word);
                ASSERT_TRUE(above == block("air") || above == block("water")) << x << ", " << z;
                grounds.insert(c.ground_block);
                if (c.top_block != 0) {
                    ++tops;
                    ASSERT_EQ(cell_word_block(desc_at(x, c.top_level - 1, z).word), c.top_block);
                    ASSERT_EQ(cell_word_block(desc_at(x, c.top_level, z).word), block("air"));
                }
            }
        }
    }
    EXPECT_GT(tops, 10u) << "some columns lie under the sea";
    EXPECT_GE(grounds.size(), 2u);
}

namespace {

// The generator is borrowed and shared read-only by all jobs. Each job writes only its own bytes
// and spawns, so the threads need no lock between them.
struct Job {
    const worldgen_t *worldgen;
    chunk_pos_t pos;
    std::vector<uint8_t> bytes;
    uint32_t spawns;
};

void generate(void *user) {
    Job *job = static_cast<Job *>(user);
    chunk_t *chunk = chunk_create(job->pos);
    worldgen_item_spawns_t spawns{};
    worldgen_chunk_fill(job->worldgen, chunk, &spawns);
    job->spawns = spawns.count;
    worldgen_item_spawns_free(&spawns);
    // The buffer starts at the upper bound for this chunk and is cut to the written length
    // afterwards, so that comparing two jobs compares only serialized bytes.
    job->bytes.resize(chunk_serialized_bound(chunk));
    net_buffer_t writer;
    net_buffer_write_init(&writer, job->bytes.data(), job->bytes.size());
    EXPECT_TRUE(chunk_serialize(chunk, &writer));
    job->bytes.resize(writer.position);
    chunk_destroy(chunk);
}

// The chunk-format bytes of the cube's chunks, in position order, generated by a fresh generator on a pool of
// the given threads in the given order of submission.
std::vector<Job> generate_cube(const char *id, uint64_t seed, uint32_t threads, const std::vector<size_t> &order,
                               chunk_pos_t origin, int32_t side) {
    // A fresh generator per cube keeps anything one run might have left behind from helping the
    // next to the same result.
    WorldgenPtr w(worldgen_create(id, seed, blocks_id_get("wg:air")));
    EXPECT_NE(w, nullptr);
    std::vector<Job> jobs;
    for (int32_t y = 0; y < side; ++y) {
        for (int32_t z = 0; z < side; ++z) {
            for (int32_t x = 0; x < side; ++x) {
                // All jobs are added before the first is submitted. The pool gets pointers into
                // this vector, which a later push_back could move.
                jobs.push_back({w.get(), {origin.x + x, origin.y + y, origin.z + z}, {}, 0});
            }
        }
    }
    thread_pool_t *pool = thread_pool_create(threads);
    EXPECT_NE(pool, nullptr);
    // The order changes only when a job is submitted. Its result stays at its position's index, (y
    // * side + z) * side + x.
    for (size_t i : order) {
        EXPECT_TRUE(thread_pool_submit(pool, generate, &jobs[i]));
    }
    // All jobs must be done before the function returns, because the generator they use is
    // destroyed there. In the returned jobs only the position, the bytes and the spawn count may
    // still be used, not the worldgen pointer.
    thread_pool_wait(pool);
    thread_pool_destroy(pool);
    return jobs;
}

} // namespace

TEST_F(WorldgenFill, ChunksComeOutTheSameOnAnyThreadInAnyOrder) {
    start();
    const char *id = "wg:worldgen/full";
    const uint64_t seed = 20240611;
    const chunk_pos_t origin{-4, 1, -3};
    const int32_t side = 2;

    // The cube is worth the test only when a crown crosses a border between two of its chunk columns.
    {
        WorldgenPtr w = make(id, seed);
        bool crossing = false;
        for (int32_t cz = origin.z; cz < origin.z + side && !crossing; ++cz) {
            for (int32_t cx = origin.x; cx < origin.x + side && !crossing; ++cx) {
                worldgen_tree_t trees[256];
                // The loop below limits the index by both the returned count and the array's size,
                // so a count above 256 cannot lead to reads past the array.
                const uint32_t n = worldgen_features_column_trees(w.get(), w->features, seed, cx, cz, trees, 256);
                for (uint32_t i = 0; i < n && i < 256; ++i) {
                    const worldgen_tree_size_t size =
                        worldgen_tree_size(&w->features->features[trees[i].feature], &trees[i], seed);
                    const int32_t x = trees[i].x, z = trees[i].z, r = size.radius;
                    const bool in_cube_y =
                        (trees[i].y >> 6) >= origin.y && ((trees[i].y + size.height) >> 6) < origin.y + side;
                    // The shift by 6 rounds down to the chunk, also for negative cells. A crown at
                    // x = -190 with radius 3 reaches from -193 to -187, chunks -4 and -3, so it
                    // crosses a border and stays inside the cube along x.
                    const bool crosses = ((x - r) >> 6) != ((x + r) >> 6) || ((z - r) >> 6) != ((z + r) >> 6);
                    const bool inside = ((x - r) >> 6) >= origin.x && ((x + r) >> 6) < origin.x + side &&
                                        ((z - r) >> 6) >= origin.z && ((z + r) >> 6) < origin.z + side;
                    crossing = crossing || (in_cube_y && crosses && inside);
                }
            }
        }
        ASSERT_TRUE(crossing) << "no tree of the cube crosses a chunk border";
    }

    const size_t count = static_cast<size_t>(side * side * side);
    std::vector<size_t> forward(count), backward(count), shuffled(count);
    for (size_t i = 0; i < count; ++i) {
        forward[i] = i;
        backward[i] = count - 1 - i;
        // Visits every index once because 5 shares no factor with the count of 8: 3, 0, 5, 2, 7,
        // 4, 1, 6. A side divisible by 5 would repeat some jobs and leave others out.
        shuffled[i] = (i * 5 + 3) % count;
    }
    const std::vector<Job> one = generate_cube(id, seed, 1, forward, origin, side);
    const std::vector<Job> many = generate_cube(id, seed, 8, backward, origin, side);
    const std::vector<Job> mixed = generate_cube(id, seed, 8, shuffled, origin, side);
    uint32_t spawns = 0;
    for (size_t i = 0; i < count; ++i) {
        // Two empty results would compare as equal, so the reference run must have written
        // something.
        ASSERT_FALSE(one[i].bytes.empty());
        EXPECT_TRUE(one[i].bytes == many[i].bytes) << "chunk " << i;
        EXPECT_TRUE(one[i].bytes == mixed[i].bytes) << "chunk " << i;
        EXPECT_EQ(one[i].spawns, many[i].spawns);
        spawns += one[i].spawns;
    }
    EXPECT_GT(spawns, 0u) << "the sticks drop items";
    // another seed gives other terrain
    const std::vector<Job> other = generate_cube(id, seed + 1, 2, forward, origin, side);
    size_t same = 0;
    for (size_t i = 0; i < count; ++i) {
        same += one[i].bytes == other[i].bytes;
    }
    // Single chunks may come out alike under both seeds; one that differs is enough.
    EXPECT_LT(same, count);
}

// The world's cells are the int32_t range, so its last chunk columns start at 2147483584 and end at -2147483648
// (chunks 33554431 and -33554432 on each axis). Scripts, the console and god mode can name them: the fill, its
// lattices, rivers and features, and the column queries all reach one cell or one lattice point past the
// chunk's far side, which must not overflow there (the sanitizer build stops at any that does).
TEST_F(WorldgenFill, TheWorldsLastChunkColumnsGenerateWithoutOverflow) {
    start();
    WorldgenPtr w = make("wg:worldgen/full", 20240611);
    ASSERT_NE(w, nullptr);
    const int32_t last = INT32_MAX >> 6, first = INT32_MIN >> 6;
    // The ends are taken on x and z alone, together and with opposite signs, and then on y as
    // well, so each axis meets both of its limits.
    const chunk_pos_t positions[] = {
        {last, 1, 0},    {first, 1, 0},     {0, 1, last},       {0, 1, first},
        {last, 1, last}, {first, 1, first}, {last, 0, first},   {first, 0, last},
        {last, last, 0}, {first, first, 0}, {last, last, last}, {first, first, first},
    };
    for (const chunk_pos_t &pos : positions) {
        SCOPED_TRACE("chunk (" + std::to_string(pos.x) + ", " + std::to_string(pos.y) + ", " + std::to_string(pos.z) +
                     ")");
        worldgen_item_spawns_t spawns{};
        ChunkPtr chunk = fill(w.get(), pos, &spawns);
        ASSERT_NE(chunk, nullptr);
        // Filled to the end: every cell holds a block (the void fill's empty block at least).
        for (int32_t l : {0, 63}) {
            // The two checks over both values of l touch four corners: (0, 0, 0), (63, 0, 63),
            // (63, 63, 63) and (0, 63, 0).
            EXPECT_NE(block_at(chunk.get(), l, l, l), 0);
            EXPECT_NE(block_at(chunk.get(), 63 - l, l, 63 - l), 0);
        }
        for (uint32_t i = 0; i < spawns.count; ++i) {
            // Spawn positions are world cells, so they are mapped back to a chunk. A coordinate
            // that wrapped around would land at the other end of the world.
            const chunk_pos_t at = chunk_pos_from_cell(spawns.items[i].x, spawns.items[i].y, spawns.items[i].z);
            EXPECT_TRUE(at.x == pos.x && at.y == pos.y && at.z == pos.z) << "a spawn outside its chunk";
        }
        worldgen_item_spawns_free(&spawns);
    }

    // The queries of the far terrain, the climate and the surface at the world's outermost columns.
    height_column_t records[16 * 16];
    for (int32_t rx : {last, first}) {
        for (int32_t rz : {last, first, 0}) {
            worldgen_height_region_sample(w.get(), rx, rz, 4, records);
            height_column_t summary;
            // Record 255 is row 15, column 15, whose sample lies at offset 15 * 4 + 2 = 62. In the
            // last region that is 2147483646, which still fits an int32_t.
            worldgen_column_summary(w.get(), rx * 64 + 62, rz * 64 + 62, &summary);
            EXPECT_EQ(std::memcmp(&records[255], &summary, sizeof(summary)), 0) << "region " << rx << ", " << rz;
        }
    }
    for (int32_t x : {INT32_MAX, INT32_MIN}) {
        for (int32_t z : {INT32_MAX, INT32_MIN}) {
            EXPECT_TRUE(std::isfinite(worldgen_surface_y(w.get(), x, z)));
            double height = 0;
            uint16_t block = 0;
            uint8_t phase = 0;
            worldgen_surface_sample(w.get(), x, z, &height, &block, &phase);
            EXPECT_NE(block, 0);
            double t = 0, h = 0, readings[4];
            // The height is at its limit too, so the distance to the sea level is as large as it
            // can get above ground.
            worldgen_climate_sample(w.get(), x, INT32_MAX, z, &t, &h);
            // The readings are not checked. The call is here to run at these coordinates, where a
            // step to the next cell or lattice point must not overflow.
            worldgen_column_noise(w.get(), x, z, readings);
            // The lowest possible level must still give a temperature above zero.
            EXPECT_GT(worldgen_ambient_at(w.get(), x, INT32_MIN, z), 0.0f);
            double factor = 0, level = 0;
            worldgen_river_sample(w.get(), x, z, &factor, &level);
            EXPECT_TRUE(std::isfinite(factor) && std::isfinite(level));
        }
    }
}
