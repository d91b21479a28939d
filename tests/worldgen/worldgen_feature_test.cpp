// Placed features: parsing and its messages, the placement modifiers in a chunk, trees (sizes, crown layers,
// bark, strands), the canopy over a height region and the bounded tree-column cache.
#include "worldgen_fill_fixture.h"

#include "engine/logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs fn with the logger writing debug lines to a file, and returns the file's text.
std::string logged(const std::function<void()> &fn) {
    // The directory is removed with this object at the end of the function, so the log text has to
    // be collected into the string before the return.
    TempDir logs;
    EXPECT_NE(logger_init(logs.path().c_str(), LOG_DEBUG, false, "test"), nullptr);
    fn();
    // The level goes back to LOG_INFO before the logger shuts down, so the debug setting does not
    // carry over into what runs after this helper.
    logger_get()->set_level(LOG_INFO);
    // Shutting down comes before the read below, so the files are read only when the logger has
    // finished with them.
    logger_shutdown();
    std::string text;
    for (const auto &file : std::filesystem::directory_iterator(logs.path())) {
        text += test_read_text(file.path().string());
    }
    return text;
}

// A test writes its assets and generator definitions with these helpers first, then calls start(),
// then make(). Assets written after start() need a reload() before make() can see them. The static
// helpers work on a hand-built grid, so a test can choose the exact cells a feature meets without
// depending on the terrain fill.
class WorldgenFeature : public WorldgenFill {
protected:
    // A feature asset "x:features/<name>" and its placed feature "x:placed/<name>".
    void feature(const std::string &name, const std::string &type_and_config, const std::string &placement = "[]") {
        // The caller passes the inside of the JSON object without its braces, which is why one
        // string can carry both "type" and "config".
        write("x/features/" + name + ".json", "{" + type_and_config + "}");
        // The placement is JSON text for the whole array. The default "[]" has no modifiers, so
        // the feature keeps its single start position.
        write("x/placed/" + name + ".json",
              R"({"feature": "x:features/)" + name + R"(", "placement": )" + placement + "}");
    }
    // A generator of the definition's strata with the placed features listed.
    void generator(const std::string &name, const std::vector<std::string> &placed,
                   const std::string &rest = R"("strata": {})") {
        // A name without a colon gets the prefix "x:placed/", and a name with one is taken as a
        // full id. For {"a", "y:placed/b"} the list becomes "x:placed/a", "y:placed/b".
        std::string list;
        for (const std::string &p : placed) {
            list += (list.empty() ? "\"" : ", \"") + (p.find(':') == std::string::npos ? "x:placed/" + p : p) + "\"";
        }
        // A comma follows the rest text directly, so it must hold at least one key, or the
        // definition is not valid JSON. The default "strata": {} fulfils this without defining any
        // strata.
        definition(name, "{" + rest + R"(, "features": [)" + list + "]}");
    }
    // A grid of stone up to y 9 (local), the rest empty.
    static GridPtr ground() {
        // The first empty cell over this ground is y 10, the height the surface checks below
        // expect.
        GridPtr grid = empty_grid();
        for (int32_t y = 0; y < 10; ++y) {
            for (int32_t z = 0; z < 64; ++z) {
                for (int32_t x = 0; x < 64; ++x) {
                    grid_block_set(grid.get(), x, y, z, worldgen_block_word(block("stone")));
                }
            }
        }
        return grid;
    }
    // Places the generator's features into the grid as the chunk fill does, and returns the chunk the fill
    // makes of the grid.
    static ChunkPtr place(const worldgen_t *worldgen, worldgen_grid_t *grid) {
        // The seed comes from the generator itself, so the same generator and grid give the same
        // placement on each run.
        worldgen_features_apply(worldgen, worldgen->features, grid, worldgen->seed, nullptr);
        // The returned chunk has its own storage. Callers pass a temporary grid that is gone after
        // the calling statement, and only the chunk may be used from then on.
        ChunkPtr chunk(chunk_create(grid->pos));
        EXPECT_TRUE(worldgen_grid_to_chunk(grid, chunk.get()));
        return chunk;
    }
    // How many cells hold the block.
    static size_t count(const chunk_t *chunk, uint16_t b) {
        // The comparison adds 1 or 0 for each of the 64 * 64 * 64 cells.
        size_t n = 0;
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t z = 0; z < 64; ++z) {
                for (int32_t x = 0; x < 64; ++x) {
                    n += block_at(chunk, x, y, z) == b;
                }
            }
        }
        return n;
    }
};

// Glowstone occurs in none of the hand-built terrains, so a glowstone cell in a result can only
// come from the feature.
constexpr const char *kMarker = R"("type": "single_block", "config": {"block": "wg:glowstone"})";

} // namespace

// The generator lists thirteen placed features, and eight drop out: no_block, no_block_key,
// column, item, tree, type, lost and missing. A fault that leaves something usable costs only that
// part: a malformed paint, an unknown shape or a bad modifier keeps its feature. That leaves five.
TEST_F(WorldgenFeature, DefinitionErrorsSkipTheSmallestPart) {
    feature("no_block", R"("type": "single_block", "config": {"block": "wg:nothing"})");
    feature("no_block_key", R"("type": "single_block", "config": {})");
    feature("bad_paint", R"("type": "single_block", "config": {"block": "wg:flower", "state": {"paint": "#1g2"}})");
    feature("short_paint", R"("type": "single_block", "config": {"block": "wg:flower", "state": {"paint": "#12"}})");
    // Four digits in mixed case are accepted. The expected colour further down uses a, b and 7,
    // and the last digit f does not enter it.
    feature("fixed_paint", R"("type": "single_block", "config": {"block": "wg:flower", "state": {"paint": "#aB7f"}})");
    feature("column", R"("type": "column", "config": {"block": "wg:nothing"})");
    feature("item", R"("type": "item", "config": {"item": "wg:nothing"})");
    feature("tree", R"("type": "tree", "config": {"trunk": "wg:nothing"})");
    feature("shape", R"("type": "tree", "config": {"leaves": "wg:leaves", "shape": "spiral"})");
    feature("type", R"("type": "fountain", "config": {})");
    // Nine of these eleven modifiers are dropped. A "p" of 1.5 and a missing "p" give the same
    // message, so the log search cannot tell whether both went, but the modifier count of 2 later
    // does. The climate list holds just a number and counts as no climate at all.
    feature("modifiers", R"("type": "tree", "config": {"wood": "wg:log", "height": {"min": 6}})",
            R"([{"type": "on_seabed"}, {"type": "underground"}, {"type": "in_cave"}, {"type": "on_layer"},
                {"type": "noise_threshold"}, {"type": "chance", "p": 1.5}, {"type": "chance"},
                {"type": "in_climate", "climate": [5]}, {"type": "spin"}, {"type": "count", "min": 2},
                {"type": "on_cell", "layer": ["wg:stone", "#wg:beach", 7]}])");
    // This placed feature exists but points to a feature that does not, while "missing" below has
    // no placed file. The two cases have different messages.
    write("x/placed/lost.json", R"({"feature": "x:features/lost"})");
    // The order matters: the features that survive keep it, and the checks below address them by
    // index.
    generator("errors", {"no_block", "no_block_key", "bad_paint", "short_paint", "fixed_paint", "column", "item",
                         "tree", "shape", "type", "modifiers", "lost", "missing"});
    start();
    // Declared outside the lambda so that the generator outlives the logged section and can be
    // inspected afterwards.
    WorldgenPtr w;
    // Parsing happens inside make(), so only this call needs to run under the debug log.
    const std::string log = logged([&] { w = make("errors"); });
    ASSERT_NE(w, nullptr);
    // Each entry is searched as a substring, so neither the order of the messages nor what
    // surrounds them is checked. The last entry is a debug line, which is why the helper logs at
    // LOG_DEBUG.
    const char *lines[] = {
        "Feature 'x:features/no_block' references unknown block 'wg:nothing'",
        "Feature 'x:features/no_block_key' references unknown block '(none)'",
        "Feature 'x:features/bad_paint' has malformed state.paint '#1g2'",
        "Feature 'x:features/short_paint' has malformed state.paint '#12'",
        "Feature 'x:features/column' references unknown block 'wg:nothing' for 'block'",
        "Feature 'x:features/column' resolved no column block",
        "Feature 'x:features/item' references unknown item 'wg:nothing'",
        "Feature 'x:features/tree' references unknown block 'wg:nothing' for 'trunk'",
        "Feature 'x:features/tree' resolved no tree material at all",
        "Feature 'x:features/shape' has unknown tree shape 'spiral', using round",
        "Feature 'x:features/type' has unknown type 'fountain'",
        "Skipping 'on_seabed' placement modifier on an analytic (tree) feature",
        "Skipping 'underground' placement modifier on an analytic (tree) feature",
        "Skipping 'in_cave' placement modifier on an analytic (tree) feature",
        "Skipping on_layer placement modifier without a 'layer'",
        "Skipping noise_threshold placement modifier without a 'noise' config",
        "Skipping chance placement modifier without a 'p' in [0, 1]",
        "Skipping in_climate placement modifier without a 'climate'",
        "Skipping unknown placement modifier 'spin'",
        "Feature 'x:features/lost' not found",
        "Placed feature 'x:placed/missing' not found",
        "[D][Worldgen] Loaded 5 placed feature(s)",
    };
    for (const char *line : lines) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    const worldgen_features_t *set = w->features;
    ASSERT_NE(set, nullptr);
    // A fatal check, because the indices up to 4 are read next. They stand for bad_paint,
    // short_paint, fixed_paint, shape and modifiers, in that order.
    ASSERT_EQ(set->count, 5u);
    EXPECT_EQ(set->features[0].paint, WORLDGEN_PAINT_NONE) << "a malformed paint paints nothing";
    EXPECT_EQ(set->features[2].paint, WORLDGEN_PAINT_FIXED);
    EXPECT_EQ(set->features[2].color, cell_color_pack(0xa, 0xb, 0x7));
    EXPECT_EQ(set->features[3].shape, WORLDGEN_TREE_ROUND);
    const worldgen_feature_t &tree = set->features[4];
    EXPECT_EQ(tree.tree_height.min, 6);
    EXPECT_EQ(tree.tree_height.max, 8) << "a missing max is the larger of min and the default";
    // The modifiers are read by index below, so a wrong count must stop the test here.
    ASSERT_EQ(tree.modifier_count, 2u) << "only the count and the on_cell stay";
    EXPECT_EQ(tree.modifiers[0].type, WORLDGEN_PLACE_COUNT);
    EXPECT_EQ(tree.modifiers[0].max_i, 2) << "count's max defaults to its min";
    // The layer list had three entries. The number 7 is neither a block nor a tag name and is left
    // out, while the "#wg:beach" tag counts as one entry.
    EXPECT_EQ(tree.modifiers[1].block_count, 2u);
    EXPECT_NE(set->cache, nullptr) << "a tree feature brings the cache";

    // A set without any feature is none; ranges keep their minimum of 1 and their maximum at least the minimum.
    feature("ranges", R"("type": "tree", "config": {"leaves": "wg:leaves", "height": {"min": 0, "max": -5},
                          "foliage_radius": {"min": 5, "max": 2}, "foliage_height": 3})");
    // "none" lists one feature that cannot be found and "empty" lists nothing. Both must end
    // without a feature set, not with an empty one.
    generator("ranges", {"ranges"});
    generator("none", {"missing"});
    generator("empty", {});
    // These files were written after start(), so they have to be loaded before make() can use
    // them.
    reload();
    WorldgenPtr ranges = make("ranges");
    const worldgen_feature_t &r = ranges->features->features[0];
    // The minimum is corrected first and the maximum against it: {0, -5} becomes a minimum of 1,
    // and -5 is then raised to 1.
    EXPECT_EQ(r.tree_height.min, 1);
    EXPECT_EQ(r.tree_height.max, 1);
    // {5, 2} keeps its minimum, and the maximum of 2 is raised to 5. The two ends are not swapped.
    EXPECT_EQ(r.radius.min, 5);
    EXPECT_EQ(r.radius.max, 5);
    // The config gave the plain number 3. Read as a range it would have been 3 to 3, so the
    // minimum of 2 shows that the defaults were used.
    EXPECT_EQ(r.foliage.min, 2) << "a range that is not an object keeps its defaults";
    EXPECT_EQ(r.foliage.max, 3);
    log_capture_begin();
    EXPECT_EQ(make("none")->features, nullptr);
    EXPECT_EQ(make("empty")->features, nullptr);
    log_capture_end();
    // Without a definition the parser returns null, and destroying a null set must be harmless, so
    // callers need no check of their own.
    EXPECT_EQ(worldgen_features_parse(nullptr, 1), nullptr);
    worldgen_features_destroy(nullptr);
}

namespace {

// Each kind separates modifiers that agree on plain stone: water tells surface from seabed, the
// hollow has a floor below a roof, and the canopy tells the topmost block from the ground.
enum class Ground { kStone, kWater, kCave, kCanopy };

// Stone up to y 9, then per kind: water from 10 to 19; stone up to 40 with a hollow from 20 to 25; leaves at 15.
GridPtr terrain(Ground kind) {
    GridPtr grid = empty_grid();
    const cell_word_t stone = worldgen_block_word(blocks_id_get("wg:stone"));
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            // Row 40 is the highest that any kind fills, so the grid stays empty from 41 up.
            for (int32_t y = 0; y < 41; ++y) {
                cell_word_t word = y < 10 ? stone : 0;
                if (kind == Ground::kWater && y >= 10 && y < 20) {
                    word = worldgen_block_word(blocks_id_get("wg:water"));
                } else if (kind == Ground::kCave && (y < 20 || y > 25)) {
                    // This leaves the hollow's floor surface at y 20, with solid rock from 26 to
                    // 40 over it.
                    word = stone;
                } else if (kind == Ground::kCanopy && y == 15) {
                    word = worldgen_block_word(blocks_id_get("wg:leaves"));
                }
                // The grid starts empty, so only cells with a block have to be written.
                if (word != 0) {
                    grid_block_set(grid.get(), x, y, z, word);
                }
            }
        }
    }
    return grid;
}

} // namespace

TEST_F(WorldgenFeature, PlacementModifiersLookAtTheChunk) {
    // The cases start with a count of 40 and in_chunk, which spreads the positions over the
    // columns, and the rest of the list then moves or rejects them. A marker at 10 stands on the
    // stone at 9, which both on_layer and on_cell accept. The bounds of height_range include their
    // ends as far as a marker at 10 shows: "max": 10 keeps it and "min": 11 rejects it.
    const struct Case {
        const char *placement;
        // The terrain matters as much as the modifiers: on_surface finds nothing over water, where
        // on_seabed gives 10, and over the canopy it gives 16, on top of the leaves at 15, where
        // on_ground gives 10.
        Ground ground;
        int32_t y; // where every marker lands; -1: none is placed; -2: anywhere below 10
    } cases[] = {
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"}, {"type": "chance", "p": 1}])",
         Ground::kStone, 10},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"}, {"type": "chance", "p": 0}])",
         Ground::kStone, -1},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_layer", "layer": "wg:stone"}])",
         Ground::kStone, -1},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"},
             {"type": "on_layer", "layer": ["#wg:beach", "wg:stone"]}])",
         Ground::kStone, 10},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"},
             {"type": "on_layer", "layer": "#wg:beach"}])",
         Ground::kStone, -1},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"},
             {"type": "on_cell", "layer": "wg:stone"}])",
         Ground::kStone, 10},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"},
             {"type": "height_range", "min": 11}])",
         Ground::kStone, -1},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"},
             {"type": "height_range", "max": 10}])",
         Ground::kStone, 10},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "underground"}])", Ground::kStone, -2},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"}])", Ground::kWater, -1},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_seabed"}])", Ground::kWater, 10},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "in_cave"}])", Ground::kCave, 20},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_ground"}])", Ground::kCanopy, 10},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"}])", Ground::kCanopy, 16},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"},
             {"type": "noise_threshold", "noise": {"frequency": 0}, "min": 2}])",
         Ground::kStone, -1},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"}, {"type": "in_river"}])",
         Ground::kStone, -1},
        {R"([{"type": "count", "min": 40}, {"type": "in_chunk"}, {"type": "on_surface"},
             {"type": "temperature_range", "max": 1}, {"type": "humidity_range", "min": -1}])",
         Ground::kStone, 10},
    };
    const size_t n = sizeof(cases) / sizeof(cases[0]);
    // All assets must be on disk before start(), so the cases are written in one loop and run in a
    // second. The index ties each case to its feature "m<i>" and its generator "g<i>".
    for (size_t i = 0; i < n; ++i) {
        feature("m" + std::to_string(i), kMarker, cases[i].placement);
        generator("g" + std::to_string(i), {"m" + std::to_string(i)});
    }
    start();
    const uint16_t marker = block("glowstone");
    for (size_t i = 0; i < n; ++i) {
        const Case &c = cases[i];
        WorldgenPtr w = make("g" + std::to_string(i));
        // The temporary grid lives until the end of this statement, long enough for the chunk to
        // be made from it.
        ChunkPtr chunk = place(w.get(), terrain(c.ground).get());
        // "placed" counts all markers and "where" those at the expected height. Comparing the two
        // afterwards catches a single marker that landed elsewhere.
        size_t placed = 0, where = 0;
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t z = 0; z < 64; ++z) {
                for (int32_t x = 0; x < 64; ++x) {
                    if (block_at(chunk.get(), x, y, z) == marker) {
                        ++placed;
                        where += c.y == -2 ? y < 10 : y == c.y;
                    }
                }
            }
        }
        if (c.y == -1) {
            EXPECT_EQ(placed, 0u) << c.placement;
        } else {
            // Positions that fall on the same cell leave one marker, so 40 positions may give
            // fewer than 40 cells. More than 20 leaves room for that and still rules out a
            // modifier that drops most of them.
            EXPECT_GT(placed, 20u) << c.placement;
            EXPECT_EQ(where, placed) << c.placement;
        }
    }
}

TEST_F(WorldgenFeature, CountsColumnsItemsAndColours) {
    // The two counts differ: the one in the config is the size of a stack, 2 to 5, and the one in
    // the placement is how many spawns a chunk gets, 0 to 2.
    feature("sticks", R"("type": "item", "config": {"item": "wg:stick", "count": {"min": 2, "max": 5}})",
            R"([{"type": "count", "min": 0, "max": 2}, {"type": "in_chunk"}])");
    // Without a count modifier there is one position per chunk, so each of these two features
    // makes at most one column. That is what allows an exact cell count below.
    feature("pillars", R"("type": "column", "config": {"block": "wg:stone", "height": {"min": 3}})",
            R"([{"type": "in_chunk"}, {"type": "on_seabed"}])");
    feature("reeds", R"("type": "column", "config": {"block": "wg:flower", "height": {"min": 30}})",
            R"([{"type": "in_chunk"}, {"type": "on_seabed"}])");
    feature("flowers", R"("type": "single_block", "config": {"block": "wg:flower", "state": {"paint": "random"}})",
            R"([{"type": "count", "min": 30}, {"type": "in_chunk"}, {"type": "on_surface"}])");
    generator("sticks", {"sticks"});
    generator("columns", {"pillars", "reeds"});
    generator("flowers", {"flowers"});
    start();
    // "count" from 0 to 2 keeps a position 0, 1 or 2 times; each spawn carries its world cell and a count.
    WorldgenPtr sticks = make("sticks");
    // Collects how many spawns each chunk had. The comparison after the loop needs 0, 1 and 2 to
    // occur at least once each and nothing else, and 40 different chunks give them the chance to.
    std::set<uint32_t> seen;
    for (int32_t i = 0; i < 40; ++i) {
        const chunk_pos_t pos{i, -1, 3};
        // A fresh, zeroed list for each chunk, so the count read after the fill belongs to that
        // chunk alone.
        worldgen_item_spawns_t spawns{};
        ChunkPtr chunk = fill(sticks.get(), pos, &spawns);
        seen.insert(spawns.count);
        for (uint32_t s = 0; s < spawns.count; ++s) {
            const worldgen_item_spawn_t &spawn = spawns.items[s];
            EXPECT_EQ(spawn.item, items_id_get("wg:stick"));
            EXPECT_GE(spawn.count, 2);
            EXPECT_LE(spawn.count, 5);
            // Spawns hold world cells, not cells local to the chunk, so they are converted back to
            // a chunk position. The chunk's y of -1 likewise gives -1 * 64 = -64 as its lowest
            // cell.
            EXPECT_EQ(chunk_pos_from_cell(spawn.x, spawn.y, spawn.z).x, pos.x);
            EXPECT_EQ(spawn.y, -64) << "no modifier moved the start's height";
        }
        // The list is owned by the caller and is freed in each round. Freeing also resets the
        // pointer to null.
        worldgen_item_spawns_free(&spawns);
        EXPECT_EQ(spawns.items, nullptr);
    }
    EXPECT_EQ(seen, (std::set<uint32_t>{0, 1, 2}));

    // Under water a floodable column rises through the water; another stops at once.
    WorldgenPtr columns = make("columns");
    // Both columns start on the seabed at 10. The reed is 30 cells high and ends at 39, ten cells
    // in the water (10 to 19) and twenty above it, so the top of the chunk at 63 does not cut it
    // short.
    ChunkPtr pond = place(columns.get(), terrain(Ground::kWater).get());
    size_t flowers = 0, stones_above = 0;
    for (int32_t z = 0; z < 64; ++z) {
        for (int32_t x = 0; x < 64; ++x) {
            // Counting starts at 10 to leave out the stone of the ground itself, so a stone found
            // here could only belong to a pillar.
            for (int32_t y = 10; y < 64; ++y) {
                flowers += block_at(pond.get(), x, y, z) == block("flower");
                stones_above += block_at(pond.get(), x, y, z) == block("stone");
            }
        }
    }
    EXPECT_EQ(stones_above, 0u);
    EXPECT_EQ(flowers, 30u) << "up through the water and on through the empty cells";

    // Random colours: a present colour, not always the same.
    WorldgenPtr painted = make("flowers");
    ChunkPtr garden = place(painted.get(), ground().get());
    std::set<uint16_t> colours;
    for (int32_t z = 0; z < 64; ++z) {
        // Only row 10 is searched, because on_surface puts the flowers on the stone that ends at
        // 9.
        for (int32_t x = 0; x < 64; ++x) {
            const cell_word_t word = chunk_block_get(garden.get(), x, 10, z);
            if (cell_word_block(word) == block("flower")) {
                EXPECT_TRUE(cell_word_color_present(word));
                colours.insert(cell_word_color(word));
            }
        }
    }
    // At most 30 flowers stand here and two may share a colour, so the check asks for more than 10
    // different ones and not for an exact number.
    EXPECT_GT(colours.size(), 10u);
}

// The size and layer functions are called directly on a feature filled in by hand, so this test
// writes no assets and needs no start().
TEST_F(WorldgenFeature, TreeSizesAndCrownLayers) {
    worldgen_feature_t f{};
    f.type = WORLDGEN_FEATURE_TREE;
    f.radius = {2, 4};
    f.foliage = {2, 3};
    // A height range of one value takes the largest radius and foliage before the jitter of at most one.
    f.tree_height = {5, 5};
    std::set<int32_t> radii, layers;
    for (int32_t i = 0; i < 200; ++i) {
        // Only the tree's position changes between rounds. With the same feature and seed, any
        // difference in size therefore comes from the jitter the position yields.
        const worldgen_tree_t tree{i * 7, 10, -i * 3, 0};
        const worldgen_tree_size_t size = worldgen_tree_size(&f, &tree, 99);
        EXPECT_EQ(size.height, 5);
        radii.insert(size.radius);
        layers.insert(size.layers);
    }
    // From the largest radius, 4, the jitter gives 3, 4 or 5, and the range caps 5 back to 4. The
    // layers do the same from 3: 2, 3, and 4 capped to 3.
    EXPECT_EQ(radii, (std::set<int32_t>{3, 4}));
    EXPECT_EQ(layers, (std::set<int32_t>{2, 3}));
    // Otherwise the size follows the height: the shortest trees get the smallest crowns.
    f.tree_height = {4, 12};
    for (int32_t i = 0; i < 200; ++i) {
        const worldgen_tree_t tree{i, 3, i * 5, 0};
        const worldgen_tree_size_t size = worldgen_tree_size(&f, &tree, 7);
        // The height's place within 4 to 12 is mapped to the radius range 2 to 4, and the added 4
        // is half the divisor 8, which rounds to the nearest. Height 4 gives 2 + 4 / 8 = 2, height
        // 8 gives 2 + 12 / 8 = 3 and height 12 gives 2 + 20 / 8 = 4.
        const int32_t r0 = 2 + (4 + (size.height - 4) * 2) / 8;
        // The jitter may move the radius by one from the mapped value, and the two checks that
        // follow make sure it stays inside the configured range.
        EXPECT_LE(std::abs(size.radius - r0), 1);
        EXPECT_GE(size.radius, 2);
        EXPECT_LE(size.radius, 4);
        EXPECT_LE(size.layers, std::min(3, size.height));
    }

    // Crown layer half-widths, layer 0 on top, for radius 3 and three layers.
    const worldgen_tree_size_t size{8, 3, 3};
    // Each row lists the half-widths from the top layer down. Round and weeping crowns are widest
    // in the middle, a conical one grows downwards, an umbrella shrinks downwards, and a columnar
    // one is narrower only at its top.
    const struct {
        uint32_t shape;
        int32_t radius[3];
    } shapes[] = {
        {WORLDGEN_TREE_ROUND, {1, 3, 1}},    {WORLDGEN_TREE_WEEPING, {1, 3, 1}},  {WORLDGEN_TREE_CONICAL, {1, 2, 3}},
        {WORLDGEN_TREE_UMBRELLA, {3, 2, 1}}, {WORLDGEN_TREE_COLUMNAR, {2, 3, 3}},
    };
    for (const auto &s : shapes) {
        for (int32_t k = 0; k < 3; ++k) {
            EXPECT_EQ(worldgen_tree_layer_radius(s.shape, &size, k), s.radius[k]) << s.shape << " layer " << k;
        }
    }
    // With three layers the top of a columnar crown has 2, one less than the radius. When that top
    // is the only layer, it must keep the full 3.
    const worldgen_tree_size_t single{8, 3, 1};
    EXPECT_EQ(worldgen_tree_layer_radius(WORLDGEN_TREE_COLUMNAR, &single, 0), 3) << "a single layer has the radius";
    // The radius fits into 32 bits, but doubling it already gives 4000000000, past the INT32_MAX
    // of 2147483647. The intermediate products therefore need a wider type, or the result here
    // would be wrong.
    const worldgen_tree_size_t huge{INT32_MAX, 2000000000, 1000000};
    EXPECT_EQ(worldgen_tree_layer_radius(WORLDGEN_TREE_ROUND, &huge, 500000), 1999999999) << "no overflow";
}

namespace {

// Trees stand on a surface at height 10 over stone, one at each chunk column's corner (x = 64 cx, z = 64 cz).
const std::string kTreeGround = R"("surface": {"height": "10", "sea_level": 0},
    "strata": {"solids": [{"condition": "depth > 0", "block": "wg:stone"}]})";
// With neither count nor in_chunk the position stays on the chunk column's corner, so the tests
// know exactly where each tree stands.
constexpr const char *kAtCorner = R"([{"type": "on_surface"}])";

} // namespace

// Heights count from the base at y 10: the top crown layer lies at base plus height, and a bare
// trunk fills the cells from the base up to one below that. The three features leave out different
// materials, so each part of a tree can be checked apart from the others.
TEST_F(WorldgenFeature, TreesDrawTrunkBarkCrownAndStrands) {
    feature("crown", R"("type": "tree", "config": {"leaves": "wg:leaves", "height": {"min": 6, "max": 6},
                        "foliage_radius": {"min": 2, "max": 2}, "foliage_height": {"min": 3, "max": 3}})",
            kAtCorner);
    feature("barked", R"("type": "tree", "config": {"trunk": "wg:bark", "wood": "wg:log",
                         "height": {"min": 4, "max": 4}})",
            kAtCorner);
    // The top layer lies at 10 + 8 = 18 and the second at 17, so leaves at 16 or lower can only be
    // strands.
    feature("willow", R"("type": "tree", "config": {"leaves": "wg:leaves", "height": {"min": 8, "max": 8},
                         "foliage_radius": {"min": 3, "max": 3}, "foliage_height": {"min": 2, "max": 2},
                         "shape": "weeping"})",
            kAtCorner);
    generator("crown", {"crown"}, kTreeGround);
    generator("barked", {"barked"}, kTreeGround);
    generator("willow", {"willow"}, kTreeGround);
    start();
    const uint16_t leaves = block("leaves"), air = block("air");

    // Leaves only: a crown from y 14 to 16 without a trunk; the centre is skipped below the top layer.
    ChunkPtr crown = fill(make("crown").get(), {0, 0, 0});
    EXPECT_EQ(block_at(crown.get(), 0, 16, 0), leaves);
    // These are the cells a trunk would fill. The tree names no trunk or wood block, so they must
    // stay empty even where the crown surrounds them.
    for (int32_t y = 10; y < 16; ++y) {
        EXPECT_EQ(block_at(crown.get(), 0, y, 0), air) << y;
    }
    EXPECT_EQ(block_at(crown.get(), 2, 15, 0), leaves) << "the widest layer, radius 2";
    EXPECT_EQ(block_at(crown.get(), 1, 14, 0), leaves);
    EXPECT_EQ(block_at(crown.get(), 2, 14, 0), air) << "the lowest layer has radius 1";
    EXPECT_EQ(block_at(crown.get(), 3, 15, 0), air);
    EXPECT_EQ(block_at(crown.get(), 63, 15, 0), leaves) << "the crown of the tree at x 64 reaches in";

    // Trunk and wood: a log trunk with bark slabs in the side cells that are empty or liquid.
    WorldgenPtr barked = make("barked");
    // This part runs on a hand-made grid and not on a full fill, because the cells beside the
    // trunk must hold water or stone before the tree is drawn.
    GridPtr grid = ground();
    const cell_word_t water = worldgen_block_word(block("water")), stone = worldgen_block_word(block("stone"));
    grid_block_set(grid.get(), 1, 10, 0, water);  // + x side of the tree at x 0
    grid_block_set(grid.get(), 63, 10, 0, water); // - x side of the tree at x 64
    grid_block_set(grid.get(), 1, 12, 0, stone);  // an occupied side cell
    ChunkPtr chunk = place(barked.get(), grid.get());
    // Height 4 fills y 10 to 13. Without leaves nothing may lie on top at 14.
    for (int32_t y = 10; y < 14; ++y) {
        EXPECT_EQ(block_at(chunk.get(), 0, y, 0), block("log")) << y;
    }
    EXPECT_EQ(block_at(chunk.get(), 0, 14, 0), 0);
    const uint16_t bark = block("bark");
    // + side over water: the slab below, the water above it
    cell_desc_t c = cell_at(chunk.get(), 1, 10, 0);
    EXPECT_EQ(cell_word_block(c.word), bark);
    // The slab takes the first 16 units along x, the side that touches the trunk at x 0. The water
    // is no longer the cell's main block and becomes a stratum from there up to 255.
    EXPECT_EQ(cell_word_fill(c.word), 16);
    EXPECT_EQ(cell_word_axis(c.word), CELL_AXIS_X);
    // Fatal, because the stratum is read in the next lines.
    ASSERT_EQ(c.strata_count, 1);
    EXPECT_EQ(c.strata[0].block, block("water"));
    EXPECT_EQ(c.strata[0].top, 255);
    EXPECT_EQ(c.strata[0].phase, CELL_PHASE_LIQUID);
    // + side of an empty cell: the slab alone; an occupied cell stays
    c = cell_at(chunk.get(), 1, 11, 0);
    EXPECT_EQ(cell_word_block(c.word), bark);
    EXPECT_EQ(c.strata_count, 0);
    // The whole word is compared, not just the block, so bark may not change anything in a cell
    // that was already taken.
    EXPECT_EQ(chunk_block_get(chunk.get(), 1, 12, 0), stone);
    c = cell_at(chunk.get(), 0, 11, 1);
    EXPECT_EQ(cell_word_axis(c.word), CELL_AXIS_Z) << "the + z side";
    // - side over water: the water keeps the cell up to 240, the slab lies above it against the trunk
    c = cell_at(chunk.get(), 63, 10, 0);
    // On this side the trunk lies at the cell's far end, so the order is reversed: the water stays
    // the main block and the bark is the stratum.
    EXPECT_EQ(cell_word_block(c.word), block("water"));
    EXPECT_EQ(cell_word_fill(c.word), 240);
    EXPECT_EQ(cell_word_axis(c.word), CELL_AXIS_X);
    ASSERT_EQ(c.strata_count, 1);
    EXPECT_EQ(c.strata[0].block, bark);
    EXPECT_EQ(c.strata[0].top, 255);
    c = cell_at(chunk.get(), 63, 11, 0);
    EXPECT_EQ(cell_word_block(c.word), 0) << "nothing keeps the cell below the slab";
    // The slab must still touch the trunk at the far end, so an empty cell needs an empty part up
    // to 240 beneath it. On the + side the slab starts at 0 and needs no stratum.
    EXPECT_EQ(cell_word_fill(c.word), 240);
    ASSERT_EQ(c.strata_count, 1);
    EXPECT_EQ(c.strata[0].block, bark);

    // Weeping strands hang from the crown's underside, away from the trunk, above the base.
    WorldgenPtr willow = make("willow");
    size_t strands = 0;
    // The tree stands at the corner where four chunk columns meet, so its crown and strands are
    // spread over all four and each chunk has to be filled.
    for (const chunk_pos_t pos :
         {chunk_pos_t{0, 0, 0}, chunk_pos_t{-1, 0, 0}, chunk_pos_t{0, 0, -1}, chunk_pos_t{-1, 0, -1}}) {
        ChunkPtr part = fill(willow.get(), pos);
        for (int32_t dz = -3; dz <= 3; ++dz) {
            for (int32_t dx = -3; dx <= 3; ++dx) {
                // Masking with 63 gives the local cell for negative offsets too: -3 becomes 61.
                const int32_t x = dx & 63, z = dz & 63;
                // Each chunk is asked only for its own quarter. Chunk x -1 takes dx from -3 to -1
                // and chunk x 0 takes 0 to 3, so no cell is counted twice or looked up in the
                // wrong chunk.
                if ((dx < 0) != (pos.x < 0) || (dz < 0) != (pos.z < 0)) {
                    continue;
                }
                // The range ends right under the lower crown layer at 17 and starts one above the
                // base at 10.
                for (int32_t y = 11; y <= 16; ++y) {
                    if (block_at(part.get(), x, y, z) == leaves) {
                        ++strands;
                        // Strands keep two cells away from the trunk: an offset of (1, 1) gives 2
                        // and would fail, while (2, 0) gives 4 and passes.
                        EXPECT_GE(dx * dx + dz * dz, 4) << dx << ", " << dz;
                    }
                }
                EXPECT_NE(block_at(part.get(), x, 10, z), leaves) << "never down to the base";
            }
        }
    }
    EXPECT_GT(strands, 6u);
}

TEST_F(WorldgenFeature, TheCanopyRaisesTheTopsUnderCrowns) {
    feature("crown", R"("type": "tree", "config": {"leaves": "wg:leaves", "height": {"min": 6, "max": 6},
                        "foliage_radius": {"min": 2, "max": 2}, "foliage_height": {"min": 3, "max": 3}})",
            kAtCorner);
    generator("dry", {"crown"}, kTreeGround);
    // The water reaches y 20, above the crown's top layer at 16, so the whole tree lies under the
    // surface.
    generator("flooded", {"crown"}, R"("surface": {"height": "10", "sea_level": 20},
        "strata": {"solids": [{"condition": "depth > 0", "block": "wg:stone"}],
                   "fluids": [{"condition": "current_y <= sea_level", "block": "wg:water"}]})");
    start();
    // The region is 64 cells wide and the step of 1 gives one record per cell, stored row by row
    // in z, so the array must hold 64 * 64 of them.
    height_column_t records[64 * 64];
    worldgen_height_region_sample(make("dry").get(), 0, 0, 1, records);
    // The lambda refers to the array and does not copy it, so after the second sampling it reads
    // the flooded region's records.
    const auto at = [&](int32_t x, int32_t z) { return records[z * 64 + x]; };
    EXPECT_EQ(at(0, 0).top_level, 17) << "over the trunk: one above the top layer at 16";
    EXPECT_EQ(at(0, 0).top_block, block("leaves"));
    // The top layer at 16 has radius 1 and does not reach here. The middle layer at 15 has radius
    // 2, which gives a top level of 15 + 1 = 16.
    EXPECT_EQ(at(2, 0).top_level, 16) << "at distance 2 only the middle layer reaches";
    EXPECT_EQ(at(3, 0).top_block, 0);
    EXPECT_EQ(at(63, 0).top_level, 17) << "the crown of the tree at x 64";
    // Only the top is raised by the crown. The ground level stays that of the stone.
    EXPECT_EQ(at(0, 0).ground_level, 10);
    // Water is a top that is not solid: the crown below it leaves it alone.
    worldgen_height_region_sample(make("flooded").get(), 0, 0, 1, records);
    EXPECT_EQ(at(0, 0).top_block, block("water"));
    // The fluid condition includes y 20 itself, so the first cell over the water is 21.
    EXPECT_EQ(at(0, 0).top_level, 21);
    // Without a feature set there are no crowns to draw, and the call must return without using
    // its other null argument.
    worldgen_features_canopy_rasterize(nullptr, nullptr, 0, 0, 0, 1, records);
}

TEST_F(WorldgenFeature, TheTreeColumnCacheIsClearedWhenFullAndRebuildsTheSameLists) {
    // One to three trees per column means that no list is empty and none comes near the buffer of
    // 8 used below.
    feature("grove", R"("type": "tree", "config": {"leaves": "wg:leaves"})",
            R"([{"type": "count", "min": 1, "max": 3}, {"type": "in_chunk"}])");
    generator("grove", {"grove"});
    start();
    WorldgenPtr w = make("grove");
    worldgen_features_t *set = w->features;
    const auto trees = [&](int32_t cx, int32_t cz) {
        std::vector<worldgen_tree_t> out(8);
        // The call returns how many trees it wrote into the buffer, and the vector then shrinks to
        // that number with its first entries intact.
        out.resize(worldgen_features_column_trees(w.get(), set, w->seed, cx, cz, out.data(), 8));
        return out;
    };
    const std::vector<worldgen_tree_t> first = trees(0, 0);
    // The later comparisons cover first.size() entries and would check nothing for an empty list,
    // so the test stops here in that case.
    ASSERT_FALSE(first.empty());
    for (const worldgen_tree_t &t : first) {
        EXPECT_GE(t.x, 0);
        EXPECT_LT(t.x, 64);
        EXPECT_EQ(t.feature, 0u);
    }
    // Starts at 1 because column (0, 0) is already stored. The quotient and remainder by 128 give
    // each i its own column, such as 127 to (127, 0) and 128 to (0, 1), so the cache ends with
    // exactly WORLDGEN_TREE_CACHE_CLEAR_AT entries.
    for (int32_t i = 1; i < static_cast<int32_t>(WORLDGEN_TREE_CACHE_CLEAR_AT); ++i) {
        trees(i % 128, i / 128);
    }
    EXPECT_EQ(worldgen_features_cache_used(set), WORLDGEN_TREE_CACHE_CLEAR_AT);
    EXPECT_EQ(std::memcmp(trees(0, 0).data(), first.data(), first.size() * sizeof(worldgen_tree_t)), 0)
        << "a hit copies the same list";
    // A hit stores nothing, so even a full cache is not cleared by it.
    EXPECT_EQ(worldgen_features_cache_used(set), WORLDGEN_TREE_CACHE_CLEAR_AT);
    // The loop used no negative column, so this one is a miss and has to be stored.
    trees(-5, -5);
    EXPECT_EQ(worldgen_features_cache_used(set), 1u) << "the next store cleared the cache first";
    const std::vector<worldgen_tree_t> again = trees(0, 0);
    // The sizes must agree before the bytes are compared, or memcmp could read past the shorter
    // list.
    ASSERT_EQ(again.size(), first.size());
    // The entry for (0, 0) was lost in the clearing, so this list is computed anew. Chunks drawn
    // before and after a clearing fit together only if it comes out identical.
    EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(worldgen_tree_t)), 0);
    EXPECT_EQ(worldgen_features_cache_used(set), 2u);
    EXPECT_EQ(worldgen_features_cache_used(nullptr), 0u);
}

// A radius of a billion cells spans 15625000 chunk columns to each side. Visiting the trees or
// cells of that whole reach would never finish in practice, so the test also fails by taking too
// long.
TEST_F(WorldgenFeature, HugeNumbersInADefinitionCostNoMoreThanTheChunk) {
    // A crown a billion cells wide and deep, and a count of a billion positions: the tree is drawn where it
    // meets the chunk, the count stops at the position limit with a warning.
    feature("giant", R"("type": "tree", "config": {"wood": "wg:log", "leaves": "wg:leaves",
                        "height": {"min": 1000000000, "max": 1000000000},
                        "foliage_radius": {"min": 1000000000, "max": 1000000000},
                        "foliage_height": {"min": 1000000000, "max": 1000000000}})",
            kAtCorner);
    feature("swarm", kMarker, R"([{"type": "count", "min": 1000000000}, {"type": "in_chunk"}])");
    generator("giant", {"giant", "swarm"}, kTreeGround);
    start();
    WorldgenPtr w = make("giant");
    log_capture_begin();
    ChunkPtr chunk = fill(w.get(), {0, 0, 0});
    // This chunk begins at y 50 * 64 = 3200, far above the ground but still deep inside the crowns
    // and trunks.
    ChunkPtr high = fill(w.get(), {3, 50, -2});
    // Ending the capture returns its text, so both fills must be done by now.
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("Feature 'x:placed/swarm' makes more than 65536 positions in chunk 0, 0, 0"), std::string::npos)
        << log;
    EXPECT_EQ(count(chunk.get(), block("glowstone")), 0u);
    // The layers fill the whole height, so the lowest lies at 10 + 1000000000 - 1000000000 + 1 =
    // 11. Row 20 is inside the crowns and row 10 just below them.
    EXPECT_EQ(block_at(chunk.get(), 30, 20, 30), block("leaves")) << "deep in the crowns";
    EXPECT_EQ(block_at(chunk.get(), 30, 10, 30), block("air")) << "the crowns end above the ground";
    // The two counts must add up to all cells of the chunk, so not one may be left empty or hold
    // another block.
    EXPECT_EQ(count(high.get(), block("leaves")) + count(high.get(), block("log")), CHUNK_CELL_COUNT);
    // A step of 32 over 64 cells gives 2 samples on each side, so 4 records are enough.
    height_column_t records[4];
    worldgen_height_region_sample(w.get(), 0, 0, 32, records);
    EXPECT_EQ(records[0].top_block, block("leaves"));
}
