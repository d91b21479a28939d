/*
 * Tests how multiblock patterns are read from JSON documents and matched against the blocks around
 * a master. A test writes its documents, calls start() to load them, fills a Grid with blocks and
 * runs match(), which hands Grid::probe to the module as its view of the world. Documents changed
 * later are taken in by reload(). The grid also records the probed positions, so tests can check
 * what was left alone. The fixture brings three patterns of its own, furnace, line and keys, and
 * the registry counts of 3 rest on them.
 */
#include "multiblocks_test_support.h"

#include "content/registry.h"
#include "engine/logger.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <tuple>

namespace {

// The defaults stand for "nothing reported": a null pattern and a rotation outside 0 to 3. The
// cells are cut down to the returned count, so on a failed match the list is empty.
struct MatchResult {
    uint32_t count = 0;
    const char *pattern = nullptr;
    uint8_t rotation = 0xFF;
    std::vector<multiblock_cell_t> cells;
    multiblock_mismatch_t mismatch{};
};

MatchResult match(const char *master, multiblock_pos_t at, Grid &grid, uint32_t capacity = MULTIBLOCK_CELLS_MAX) {
    MatchResult result;
    // One element more than the module is told about, so the buffer is not empty even for a
    // capacity of 0.
    result.cells.resize(capacity + 1);
    result.count = multiblocks_match(master, at[0], at[1], at[2], Grid::probe, &grid, &result.pattern, &result.rotation,
                                     result.cells.data(), capacity, &result.mismatch);
    result.cells.resize(result.count);
    return result;
}

// The offset turned by r quarter turns, written out independently of the module.
multiblock_pos_t turned(int r, multiblock_pos_t master, int32_t dx, int32_t dy, int32_t dz) {
    // Row r holds the x and z offsets after r quarter turns; y does not change. For dx = 1, dz = 2
    // the rows are (1, 2), (-2, 1), (-1, -2) and (2, -1).
    const int32_t turns[4][2] = {{dx, dz}, {-dz, dx}, {-dx, -dz}, {dz, -dx}};
    return {master[0] + turns[r & 3][0], master[1] + dy, master[2] + turns[r & 3][1]};
}

using cell_tuple_t = std::tuple<int32_t, int32_t, int32_t, int>;

// Turns cells into tuples, which can be compared, and sorts them, so that two lists are equal
// whatever order their cells came in.
std::vector<cell_tuple_t> sorted(const std::vector<multiblock_cell_t> &cells) {
    std::vector<cell_tuple_t> result;
    for (const multiblock_cell_t &cell : cells) {
        result.emplace_back(cell.x, cell.y, cell.z, cell.kind);
    }
    std::sort(result.begin(), result.end());
    return result;
}

// Asks for the cells of a known pattern and rotation without looking at any blocks. The result
// should equal the cells that a successful match lists.
std::vector<multiblock_cell_t> cells_get(const char *pattern, uint8_t rotation, multiblock_pos_t at,
                                         uint32_t capacity = MULTIBLOCK_CELLS_MAX) {
    std::vector<multiblock_cell_t> cells(capacity + 1);
    cells.resize(multiblocks_cells_get(pattern, rotation, at[0], at[1], at[2], cells.data(), capacity));
    return cells;
}

using MultiblocksTest = MultiblocksFixture;

TEST_F(MultiblocksTest, PatternDocumentIsReadWhole) {
    start();
    // Furnace, line and keys. The document of line names "mb:kiln" as its master, so the pattern
    // and its master have different names.
    EXPECT_EQ(registry_count(multiblocks_registry_get()), 3u);
    EXPECT_TRUE(multiblocks_master_is("mb:furnace"));
    EXPECT_TRUE(multiblocks_master_is("mb:kiln"));
    EXPECT_FALSE(multiblocks_master_is("mb:stone"));

    // The definition is read through a pointer into the registry, so the lock is held until the
    // last field has been checked.
    multiblocks_lock();
    const multiblock_def_t *def = multiblocks_def_get_locked("mb:multiblocks/furnace");
    ASSERT_NE(def, nullptr);
    // EXPECT_EQ on two char pointers compares addresses, not text. These checks therefore also
    // require the definition to hold the same interned pointer that id() returns.
    EXPECT_EQ(def->id, id("mb:multiblocks/furnace"));
    EXPECT_EQ(def->master, id("mb:furnace"));
    EXPECT_EQ(def->formed_model, id("mb:models/furnace_formed"));
    EXPECT_EQ(def->lit_model, id("mb:models/furnace_lit"));
    EXPECT_FLOAT_EQ(def->lit_flame[0], 0.5f);
    EXPECT_FLOAT_EQ(def->lit_flame[1], 1.25f);
    EXPECT_FLOAT_EQ(def->lit_flame[2], 0.5f);
    EXPECT_FLOAT_EQ(def->lit_flame[3], 1.0f);
    // 1 means that the pattern is tried in all four yaw rotations; "rotations": "none" gives 0.
    EXPECT_EQ(def->rotations, 1);

    // Five explicit symbols in document order, then the implied " " and "_".
    ASSERT_EQ(def->key_count, 7);
    const std::string symbols = {def->keys[0].symbol, def->keys[1].symbol, def->keys[2].symbol, def->keys[3].symbol,
                                 def->keys[4].symbol, def->keys[5].symbol, def->keys[6].symbol};
    EXPECT_EQ(symbols, "FWG*P _");
    EXPECT_EQ(def->keys[0].kind, MULTIBLOCK_KIND_MASTER);
    EXPECT_EQ(def->keys[0].block, nullptr);
    EXPECT_EQ(def->keys[1].block, id("#mb:walls"));
    // Fill 1 demands a full cell, which is also the default when the key does not say. Fill 0,
    // from "any", accepts partial cells.
    EXPECT_EQ(def->keys[1].fill, 1);
    EXPECT_EQ(def->keys[2].fill, 0);
    EXPECT_EQ(def->keys[3].any_solid, 1);
    EXPECT_EQ(def->keys[3].block, id("*"));
    EXPECT_EQ(def->keys[4].any_solid, 0);
    EXPECT_EQ(def->keys[5].kind, MULTIBLOCK_KIND_ANY);
    EXPECT_EQ(def->keys[6].kind, MULTIBLOCK_KIND_EMPTY);

    // Nine cells of the lower layer and six of the upper (its three spaces are not stored), as offsets
    // from the master in layer, row, character order.
    ASSERT_EQ(def->cell_count, 15);
    // The master sits in the middle of the 3 by 3 lower layer, so the first character is at (-1,
    // 0, -1) and the master itself has index 4.
    EXPECT_EQ(def->cells[0].dx, -1);
    EXPECT_EQ(def->cells[0].dy, 0);
    EXPECT_EQ(def->cells[0].dz, -1);
    EXPECT_EQ(def->cells[4].dx, 0);
    EXPECT_EQ(def->cells[4].dz, 0);
    EXPECT_EQ(def->keys[def->cells[4].key].kind, MULTIBLOCK_KIND_MASTER);
    // Index 14 is the last of the 9 + 6 stored cells: the far corner of the upper layer, at (1, 1,
    // 1).
    EXPECT_EQ(def->cells[14].dx, 1);
    EXPECT_EQ(def->cells[14].dy, 1);
    EXPECT_EQ(def->cells[14].dz, 1);
    EXPECT_EQ(def->keys[def->cells[14].key].symbol, 'P');
    EXPECT_EQ(multiblocks_def_get_locked("mb:multiblocks/nothing"), nullptr);
    multiblocks_unlock();
}

// Runs without start(), since turning an offset needs no loaded patterns. Rotations beyond 3 wrap
// around: 4 acts like 0 and 7 like 3.
TEST_F(MultiblocksTest, RotateTurnsOffsetsByQuarterTurns) {
    const struct {
        uint8_t rotation;
        int32_t x, z;
    } cases[] = {{0, 1, 2}, {1, -2, 1}, {2, -1, -2}, {3, 2, -1}, {4, 1, 2}, {7, 2, -1}};
    for (const auto &c : cases) {
        int32_t x = 0;
        int32_t z = 0;
        multiblock_rotate(c.rotation, 1, 2, &x, &z);
        EXPECT_EQ(x, c.x) << int(c.rotation);
        EXPECT_EQ(z, c.z) << int(c.rotation);
    }
}

TEST_F(MultiblocksTest, LineMatchesInEveryRotationAndListsItsCells) {
    start();
    // A master away from the origin, with a negative z, shows that the cells come back as world
    // positions and not as offsets.
    const multiblock_pos_t master{10, 5, -3};
    for (int r = 0; r < 4; ++r) {
        // Each turn gets a fresh grid. Stones left over from an earlier turn could let an earlier
        // rotation match first.
        Grid grid;
        grid.put(turned(r, master, 1, 0, 0), "mb:stone");
        grid.put(turned(r, master, 2, 0, 0), "mb:brick");
        const MatchResult result = match("mb:kiln", master, grid);
        ASSERT_EQ(result.count, 2u) << r;
        EXPECT_EQ(result.pattern, id("mb:multiblocks/line"));
        EXPECT_EQ(result.rotation, r);
        // Here the order matters: matched cells come in the order of the pattern, the nearer cell
        // first.
        const multiblock_pos_t first = turned(r, master, 1, 0, 0);
        const multiblock_pos_t second = turned(r, master, 2, 0, 0);
        EXPECT_EQ(result.cells[0].x, first[0]);
        EXPECT_EQ(result.cells[0].z, first[2]);
        EXPECT_EQ(result.cells[1].x, second[0]);
        EXPECT_EQ(result.cells[1].z, second[2]);
        EXPECT_EQ(result.cells[1].kind, MULTIBLOCK_KIND_BLOCK);
        // The cell list for the reported pattern and rotation has to agree with what the match
        // returned.
        EXPECT_EQ(sorted(cells_get("mb:multiblocks/line", static_cast<uint8_t>(r), master)), sorted(result.cells));
        // The master's own cell is never probed.
        EXPECT_EQ(std::count(grid.probed.begin(), grid.probed.end(), master), 0);
    }
    EXPECT_TRUE(cells_get("mb:multiblocks/nothing", 0, master).empty());
    EXPECT_TRUE(cells_get(nullptr, 0, master).empty());
}

TEST_F(MultiblocksTest, FurnaceMatchesTurnedWithEveryKindOfKey) {
    start();
    const multiblock_pos_t m{100, 64, -20};
    // Half a turn negates x and z, so an offset of (1, 0, -1) lands at (-1, 0, 1) from the master.
    // Attempts with the smaller rotations have to fail first.
    const int r = 2;
    Grid grid;
    const char *walls[] = {"mb:stone", "mb:brick"};
    int n = 0;
    for (int dz = -1; dz <= 1; ++dz) {
        for (int dx = -1; dx <= 1; ++dx) {
            if (dx || dz) {
                // Stone and brick alternate around the ring, since either member of the
                // "#mb:walls" tag is good for any wall cell. The master's own cell is left out.
                grid.put(turned(r, m, dx, 0, dz), walls[n++ % 2]);
            }
        }
    }
    // Replaces the single block that the loop has put in this corner.
    grid.put_many(turned(r, m, 1, 0, 1), {"mb:stone", "mb:brick"}); // every block of a cell in the tag
    // The two flags after the name say whether the block fills its cell and whether it is solid;
    // both are true when left out.
    grid.put(turned(r, m, -1, 1, -1), "mb:glass", false, false);    // partial cell under fill "any"
    grid.put(turned(r, m, 1, 1, -1), "mb:glass");
    grid.put(turned(r, m, 0, 1, 0), "mb:lamp"); // "*": any solid block
    grid.put(turned(r, m, -1, 1, 1), "mb:planks/mb.oak");
    grid.put(turned(r, m, 1, 1, 1), "mb:planks/mb.birch");
    // The cells of " " may hold anything; "_" at (0, 1, 1) stays empty.
    grid.put(turned(r, m, 0, 1, -1), "mb:oak", false, false);

    const MatchResult result = match("mb:furnace", m, grid);
    // 14 is the 15 stored cells less the master. The cell of "_" counts although it holds nothing,
    // while the three cells of " " do not count.
    ASSERT_EQ(result.count, 14u) << (result.mismatch.pattern ? result.mismatch.pattern : "");
    EXPECT_EQ(result.pattern, id("mb:multiblocks/furnace"));
    EXPECT_EQ(result.rotation, r);
    std::vector<multiblock_cell_t> expected;
    // Offsets before turning, with the expected kind as the fourth number: 2 for a cell that needs
    // a block and 1 for the cell of "_" at (0, 1, 1).
    const int offsets[][4] = {{-1, 0, -1, 2}, {0, 0, -1, 2}, {1, 0, -1, 2}, {-1, 0, 0, 2},  {1, 0, 0, 2},
                              {-1, 0, 1, 2},  {0, 0, 1, 2},  {1, 0, 1, 2},  {-1, 1, -1, 2}, {1, 1, -1, 2},
                              {0, 1, 0, 2},   {-1, 1, 1, 2}, {0, 1, 1, 1},  {1, 1, 1, 2}};
    for (const auto &o : offsets) {
        const multiblock_pos_t at = turned(r, m, o[0], o[1], o[2]);
        expected.push_back({at[0], at[1], at[2], static_cast<uint8_t>(o[3])});
    }
    EXPECT_EQ(sorted(result.cells), sorted(expected));
    EXPECT_EQ(sorted(cells_get("mb:multiblocks/furnace", r, m)), sorted(expected));
}

// The pattern "keys" (rotations none) lays its keys out along +x from the master:
// 1 "#mb:walls", 2 glass with fill any, 3 "*", 4 the template "mb:planks", 5 stone with fill full, 6 "_".
TEST_F(MultiblocksTest, KeysDecideWhatACellAccepts) {
    start();
    const multiblock_pos_t m{0, 0, 0};
    auto at = [&](int dx) { return multiblock_pos_t{dx, 0, 0}; };
    // Builds a grid that matches. Cell 6 is left out because it has to stay empty. Each case then
    // changes at most one cell, so a failure can be blamed on that cell alone.
    auto good = [&](Grid &grid) {
        grid.put(at(1), "mb:stone");
        grid.put(at(2), "mb:glass", false, false);
        grid.put(at(3), "mb:lamp");
        grid.put(at(4), "mb:planks/mb.oak");
        grid.put(at(5), "mb:stone");
    };
    const struct {
        const char *name;
        std::function<void(Grid &)> change;
        // Also the expected x of the mismatch, since the keys lie along +x from a master at 0.
        int fails_at; // 0: the pattern matches
        // From here the columns describe what the pattern wanted in the failing cell, not what was
        // found there. Only the last one, unavailable, speaks of the cell itself: it is 1 when the
        // cell could not be read.
        uint8_t kind;
        const char *block;
        uint8_t fill;
        uint8_t unavailable;
    } cases[] = {
        {"as built", [](Grid &) {}, 0, 0, nullptr, 0, 0},
        {"two tag members in one cell",
         [&](Grid &g) {
             // A cell can hold several blocks, and the key has to accept each of them. Both are in
             // the tag here; in the next case the glass beside the stone is not, and the cell
             // fails.
             g.put_many(at(1), {"mb:stone", "mb:brick"});
         },
         0, 0, nullptr, 0, 0},
        {"a block outside the tag beside one in it",
         [&](Grid &g) {
             g.put_many(at(1), {"mb:stone", "mb:glass"});
         },
         1, MULTIBLOCK_KIND_BLOCK, "#mb:walls", 1, 0},
        {"a block outside the tag", [&](Grid &g) { g.put(at(1), "mb:oak"); }, 1, MULTIBLOCK_KIND_BLOCK, "#mb:walls", 1,
         0},
        {"a partial tag member", [&](Grid &g) { g.put(at(1), "mb:stone", false); }, 1, MULTIBLOCK_KIND_BLOCK,
         "#mb:walls", 1, 0},
        {"a full cell under fill any", [&](Grid &g) { g.put(at(2), "mb:glass"); }, 0, 0, nullptr, 0, 0},
        {"another block under fill any", [&](Grid &g) { g.put(at(2), "mb:stone", false); }, 2, MULTIBLOCK_KIND_BLOCK,
         "mb:glass", 0, 0},
        {"an empty cell for a block", [&](Grid &g) { g.cells.erase(at(2)); }, 2, MULTIBLOCK_KIND_BLOCK, "mb:glass", 0,
         0},
        {"any solid block for *", [&](Grid &g) { g.put(at(3), "mb:birch"); }, 0, 0, nullptr, 0, 0},
        {"a block that is not solid for *", [&](Grid &g) { g.put(at(3), "mb:lamp", true, false); }, 3,
         MULTIBLOCK_KIND_BLOCK, "*", 1, 0},
        {"another variant of the template", [&](Grid &g) { g.put(at(4), "mb:planks/mb.birch"); }, 0, 0, nullptr, 0, 0},
        {"the template's material itself", [&](Grid &g) { g.put(at(4), "mb:oak"); }, 4, MULTIBLOCK_KIND_BLOCK,
         "mb:planks", 1, 0},
        {"a partial cell under fill full", [&](Grid &g) { g.put(at(5), "mb:stone", false); }, 5, MULTIBLOCK_KIND_BLOCK,
         "mb:stone", 1, 0},
        {"a block where the cell must be empty", [&](Grid &g) { g.put(at(6), "mb:stone"); }, 6, MULTIBLOCK_KIND_EMPTY,
         nullptr, 1, 0},
        {"a cell that is not loaded", [&](Grid &g) { g.unloaded.insert(at(4)); }, 4, MULTIBLOCK_KIND_BLOCK, "mb:planks",
         1, 1},
    };
    // The change is applied after good(), so it overrides what was placed there. A matching case
    // checks the count and the empty report, then moves on, since the rest of the body describes a
    // failure.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Grid grid;
        good(grid);
        c.change(grid);
        const MatchResult result = match("mb:forge", m, grid);
        if (c.fails_at == 0) {
            // Five blocks and the empty cell; the master is not counted.
            EXPECT_EQ(result.count, 6u);
            EXPECT_EQ(result.mismatch.pattern, nullptr);
            continue;
        }
        EXPECT_EQ(result.count, 0u);
        EXPECT_EQ(result.mismatch.pattern, id("mb:multiblocks/keys"));
        EXPECT_EQ(result.mismatch.x, c.fails_at);
        EXPECT_EQ(result.mismatch.y, 0);
        EXPECT_EQ(result.mismatch.z, 0);
        EXPECT_EQ(result.mismatch.kind, c.kind);
        // Compared as an interned pointer again. It is the text from the key, such as "#mb:walls"
        // or "*", and it is null for a cell that has to be empty.
        EXPECT_EQ(result.mismatch.block, c.block ? id(c.block) : nullptr);
        EXPECT_EQ(result.mismatch.fill, c.fill);
        EXPECT_EQ(result.mismatch.unavailable, c.unavailable);
        // Rotations "none": only the unturned layout is ever probed.
        for (const multiblock_pos_t &p : grid.probed) {
            // Turning a layout that lies along +x moves it to x = 0 or to negative x, so a
            // positive x on every probe rules out the other rotations.
            EXPECT_GT(p[0], 0);
        }
    }
}

TEST_F(MultiblocksTest, MismatchReportsTheAttemptThatGotFurthest) {
    // The master and six stones in a row. None of the rows below is longer than five, so no
    // rotation can match and each case ends in a report.
    write("t/multiblocks/long.json", R"({"master": "mb:drill", "layers": [["MSSSSSS"]],
        "key": {"M": "master", "S": "mb:stone"}})");
    start();
    // Stones laid from the master along +x, +z, -x and -z (the directions of rotations 0 to 3).
    const struct {
        // The number of stones laid in the direction of each rotation, starting next to the
        // master.
        int lengths[4];
        // The first cell that is missing in the attempt that accepted the most. With five stones
        // toward -x that is (-6, 0, 0). With three stones each in rotations 1 and 3, the later one
        // wins and reports (0, 0, -4).
        multiblock_pos_t failed;
        uint8_t unavailable;
        bool unload_next_on_x;
    } cases[] = {
        {{0, 3, 5, 2}, {-6, 0, 0}, 0, false}, // rotation 2 accepted the most
        {{0, 3, 1, 3}, {0, 0, -4}, 0, false}, // a tie goes to the later attempt
        {{1, 0, 0, 0}, {2, 0, 0}, 0, false},  // later attempts that got less far do not replace it
        {{2, 0, 0, 0}, {3, 0, 0}, 1, true},   // a cell that cannot be read
    };
    for (const auto &c : cases) {
        Grid grid;
        for (int r = 0; r < 4; ++r) {
            for (int i = 1; i <= c.lengths[r]; ++i) {
                grid.put(turned(r, {0, 0, 0}, i, 0, 0), "mb:stone");
            }
        }
        if (c.unload_next_on_x) {
            // The cell right after the stones on +x. It fails like a missing stone would, but is
            // reported as unavailable.
            grid.unloaded.insert({c.lengths[0] + 1, 0, 0});
        }
        const MatchResult result = match("mb:drill", {0, 0, 0}, grid);
        EXPECT_EQ(result.count, 0u);
        EXPECT_EQ(result.mismatch.pattern, id("t:multiblocks/long"));
        // The extra parentheses keep the macro from splitting the braces at their commas.
        EXPECT_EQ((multiblock_pos_t{result.mismatch.x, result.mismatch.y, result.mismatch.z}), c.failed)
            << c.lengths[0] << c.lengths[1] << c.lengths[2] << c.lengths[3];
        EXPECT_EQ(result.mismatch.block, id("mb:stone"));
        EXPECT_EQ(result.mismatch.unavailable, c.unavailable);
    }

    // A block that no pattern names as its master leaves the report empty.
    Grid grid;
    const MatchResult none = match("mb:stone", {0, 0, 0}, grid);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.mismatch.pattern, nullptr);
    // Without a pattern for this master there is no reason to look at any cell, so the grid must
    // stay untouched.
    EXPECT_TRUE(grid.probed.empty());
}

struct IdsOfMaster {
    const char *master;
    std::vector<const char *> ids;
};

// Gathers the ids of all patterns with the given master in the order in which the registry visits
// them. The master is compared by address, so collect->master has to come from id().
void collect_ids(const registry_entry_t *entry, void *user) {
    auto *collect = static_cast<IdsOfMaster *>(user);
    if (static_cast<const multiblock_def_t *>(entry->definition)->master == collect->master) {
        collect->ids.push_back(entry->id);
    }
}

TEST_F(MultiblocksTest, OnlyThirtyTwoPatternsOfOneMasterAreTried) {
    // Pattern i wants stone i + 1 cells above the master.
    for (int i = 0; i < 33; ++i) {
        // The master's layer, then empty layers up to the stone's height. For i = 2 the layers are
        // "B", " ", " " and "S", which puts the stone 3 cells above the master.
        std::string layers = "[\"B\"]";
        for (int y = 1; y <= i + 1; ++y) {
            layers += y == i + 1 ? ", [\"S\"]" : ", [\" \"]";
        }
        write("t/multiblocks/beacon" + std::to_string(i) + ".json",
              R"({"master": "mb:beacon", "layers": [)" + layers + R"(], "key": {"B": "master", "S": "mb:stone"}})");
    }
    start();
    IdsOfMaster collect{id("mb:beacon"), {}};
    // The registry's order need not be the order in which the files were written, so the test asks
    // for it and does not assume that beacon32 comes last.
    registry_iterate(multiblocks_registry_get(), collect_ids, &collect);
    ASSERT_EQ(collect.ids.size(), 33u);
    // Gets the height back from the number at the end of the id: "t:multiblocks/beacon7" wants its
    // stone at y = 8.
    auto height_of = [](const char *pattern) {
        return std::stoi(std::string(pattern).substr(std::strlen("t:multiblocks/beacon"))) + 1;
    };

    Grid grid;
    // This stone suits only the 33rd pattern, the one beyond the limit. Heights differ between
    // patterns, so it cannot satisfy any of the others.
    grid.put({0, height_of(collect.ids[32]), 0}, "mb:stone");
    MatchResult result = match("mb:beacon", {0, 0, 0}, grid);
    EXPECT_EQ(result.count, 0u);
    // Every tried attempt failed on its first cell; the last tried one is the 32nd in index order.
    EXPECT_EQ(result.mismatch.pattern, collect.ids[31]);
    for (const multiblock_pos_t &p : grid.probed) {
        EXPECT_NE(p[1], height_of(collect.ids[32]));
    }

    // The 32nd pattern is still within the limit and matches as soon as its stone is there.
    grid.put({0, height_of(collect.ids[31]), 0}, "mb:stone");
    result = match("mb:beacon", {0, 0, 0}, grid);
    EXPECT_EQ(result.count, 1u);
    EXPECT_EQ(result.pattern, collect.ids[31]);
}

TEST_F(MultiblocksTest, CapacityBoundsTheCells) {
    start();
    Grid grid;
    grid.put({1, 0, 0}, "mb:stone");
    grid.put({2, 0, 0}, "mb:brick");
    // The line has two cells besides the master. With room for only one, the match fails as a
    // whole and does not return a shortened list.
    MatchResult result = match("mb:kiln", {0, 0, 0}, grid, 1);
    EXPECT_EQ(result.count, 0u);
    result = match("mb:kiln", {0, 0, 0}, grid, 2);
    EXPECT_EQ(result.count, 2u);

    // Nothing is written beyond the capacity.
    multiblock_cell_t cells[3] = {};
    // A marker in the first element past the capacity of 1; it must survive both calls below. They
    // go to the module directly, so that the array and its capacity are under the test's control.
    cells[1].x = 77;
    const char *pattern = nullptr;
    uint8_t rotation = 0;
    EXPECT_EQ(multiblocks_match("mb:kiln", 0, 0, 0, Grid::probe, &grid, &pattern, &rotation, cells, 1, nullptr), 0u);
    EXPECT_EQ(cells[1].x, 77);
    EXPECT_EQ(multiblocks_cells_get("mb:multiblocks/line", 0, 0, 0, 0, cells, 1), 0u);
    EXPECT_EQ(cells[1].x, 77);
    // A capacity equal to the number of cells is enough.
    EXPECT_EQ(multiblocks_cells_get("mb:multiblocks/line", 0, 0, 0, 0, cells, 2), 2u);
}

TEST_F(MultiblocksTest, ImpliedEmptyCellTurnsAndRotationsNoneTriesOnce) {
    write("t/multiblocks/yaw.json", R"({"master": "mb:drill", "layers": [["M_"]], "key": {"M": "master"}})");
    write("t/multiblocks/fixed.json",
          R"({"master": "mb:anvil", "rotations": "none", "layers": [["M_"]], "key": {"M": "master"}})");
    start();
    Grid grid;
    // The stone blocks the cell that must be empty in rotation 0. The turning pattern gets around
    // this with rotation 1, which asks for the empty cell at (0, 0, 1); the fixed one has no other
    // attempt.
    grid.put({1, 0, 0}, "mb:stone");
    MatchResult result = match("mb:drill", {0, 0, 0}, grid);
    ASSERT_EQ(result.count, 1u);
    EXPECT_EQ(result.rotation, 1);
    EXPECT_EQ(sorted(result.cells), (std::vector<cell_tuple_t>{{0, 0, 1, MULTIBLOCK_KIND_EMPTY}}));

    // The grid is used again, and the check below must see only the probes of the second match.
    grid.probed.clear();
    result = match("mb:anvil", {0, 0, 0}, grid);
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.mismatch.kind, MULTIBLOCK_KIND_EMPTY);
    EXPECT_EQ(result.mismatch.x, 1);
    EXPECT_EQ(grid.probed, (std::vector<multiblock_pos_t>{{1, 0, 0}}));
}

TEST_F(MultiblocksTest, MasterOnlyPatternNeverMatches) {
    // The spaces on either side are not stored, so the master is the only cell.
    write("t/multiblocks/alone.json", R"({"master": "mb:anvil", "layers": [[" M "]], "key": {"M": "master"}})");
    start();
    multiblocks_lock();
    const multiblock_def_t *def = multiblocks_def_get_locked("t:multiblocks/alone");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->cell_count, 1);
    multiblocks_unlock();
    Grid grid;
    const MatchResult result = match("mb:anvil", {0, 0, 0}, grid);
    // The count leaves out the master, so a pattern with nothing else has no cells to return, and
    // 0 already means no match. It does not appear in the mismatch report either.
    EXPECT_EQ(result.count, 0u);
    EXPECT_EQ(result.mismatch.pattern, nullptr);
    EXPECT_TRUE(cells_get("t:multiblocks/alone", 0, {0, 0, 0}).empty());
}

TEST_F(MultiblocksTest, BlockSetsFollowTheBlockRegistryAfterARescan) {
    // Neither key accepts a block at first: "t:late" is not registered yet and the tag is empty.
    // The pattern itself still loads, because the names are looked up in the block registry
    // separately.
    write("t/multiblocks/late.json",
          R"({"master": "mb:anvil", "layers": [["MLN"]], "key": {"M": "master", "L": "t:late", "N": "#t:none"}})");
    write("t/tags/blocks/none.json", R"({"values": []})");
    start();
    Grid grid;
    grid.put({1, 0, 0}, "t:late");
    grid.put({2, 0, 0}, "mb:stone");
    // The warnings are expected during the first match, not while the document is read, so the
    // capture starts after start().
    log_capture_begin();
    EXPECT_EQ(match("mb:anvil", {0, 0, 0}, grid).count, 0u);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("t:multiblocks/late: key 'L' (t:late) matches no block"), std::string::npos) << log;
    EXPECT_NE(log.find("t:multiblocks/late: key 'N' (#t:none) matches no block"), std::string::npos) << log;
    // The sets are built once per rescan, not on every match.
    log_capture_begin();
    EXPECT_EQ(match("mb:anvil", {0, 0, 0}, grid).count, 0u);
    EXPECT_EQ(log_capture_end().find("matches no block"), std::string::npos);

    // Gives both keys something to accept. The sets are rebuilt after the reload, and the pattern
    // matches although its own document has not changed.
    write("t/blocks/late.json", "{}");
    write("t/tags/blocks/none.json", R"({"values": ["mb:stone"]})");
    reload();
    grid.put({1, 0, 0}, "t:late");
    EXPECT_EQ(match("mb:anvil", {0, 0, 0}, grid).count, 2u);
}

TEST_F(MultiblocksTest, UnusablePatternsWarnAndStayUnregistered) {
    std::string claimed_1026 = "[[\"M\"]";
    // Each layer adds one row of 25 stones as JSON text, which is the quickest way over the cap
    // without a long row.
    for (int layer = 0; layer < 41; ++layer) {
        claimed_1026 += ", [\"" + std::string(25, 'S') + "\"]";
    }
    claimed_1026 += "]"; // 1 master + 41 layers of 25 stones = 1026 claimed cells
    // Key symbols that need no escaping in JSON and are neither "M", " " nor "_".
    const std::string symbols = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLNOPQRSTUVWXYZ!#$%&()*+,-.";
    std::string keys_65;
    // 65 explicit keys, one more than a pattern can hold.
    for (int i = 0; i < 65; ++i) {
        keys_65 += std::string(i ? ", " : "") + "\"" + symbols[i] + "\": \"mb:stone\"";
    }
    // The master and 63 more keys make 64, which is still accepted as a number of keys. What fails
    // in that document is the " " in its layer.
    std::string keys_64 = R"("M": "master")";
    for (int i = 0; i < 63; ++i) {
        keys_64 += std::string(", \"") + symbols[i] + "\": \"mb:stone\"";
    }
    const struct {
        const char *name;
        std::string document;
        std::string message; // empty: no message of its own
    } cases[] = {
        {"no_master", R"({"layers": [["M"]], "key": {"M": "master"}})",
         "t:multiblocks/no_master: needs \"master\", \"layers\" and \"key\""},
        {"empty_master", R"({"master": "", "layers": [["M"]], "key": {"M": "master"}})",
         "t:multiblocks/empty_master: needs \"master\", \"layers\" and \"key\""},
        {"layers_object", R"({"master": "mb:anvil", "layers": {}, "key": {"M": "master"}})",
         "t:multiblocks/layers_object: needs \"master\", \"layers\" and \"key\""},
        {"long_symbol", R"({"master": "mb:anvil", "layers": [["M"]], "key": {"M": "master", "ab": "mb:stone"}})",
         "t:multiblocks/long_symbol: key symbols are single characters ('ab')"},
        {"number_key", R"({"master": "mb:anvil", "layers": [["M"]], "key": {"M": "master", "S": 5}})",
         "t:multiblocks/number_key: key 'S' names no block"},
        {"blockless_key", R"({"master": "mb:anvil", "layers": [["M"]], "key": {"M": "master", "S": {"fill": "any"}}})",
         "t:multiblocks/blockless_key: key 'S' names no block"},
        {"empty_key", R"({"master": "mb:anvil", "layers": [["M"]], "key": {"M": "master", "S": ""}})",
         "t:multiblocks/empty_key: key 'S' names no block"},
        {"bad_fill",
         R"({"master": "mb:anvil", "layers": [["M"]], "key": {"M": "master", "S": {"block": "mb:stone", "fill": "half"}}})",
         "t:multiblocks/bad_fill: key 'S' has an unknown fill 'half' (full|any)"},
        {"unknown_symbol", R"({"master": "mb:anvil", "layers": [["MQ"]], "key": {"M": "master"}})",
         "t:multiblocks/unknown_symbol: symbol 'Q' is not in the key"},
        {"two_masters", R"({"master": "mb:anvil", "layers": [["M"], ["M"]], "key": {"M": "master"}})",
         "t:multiblocks/two_masters: a pattern has exactly one master cell (found 2)"},
        {"no_master_cell", R"({"master": "mb:anvil", "layers": [["__"]], "key": {"M": "master"}})",
         "t:multiblocks/no_master_cell: a pattern has exactly one master cell (found 0)"},
        {"far_cell",
         R"({"master": "mb:anvil", "layers": [["M)" + std::string(63, ' ') + R"(_"]], "key": {"M": "master"}})",
         "t:multiblocks/far_cell: a cell sits 64 cells from the master, the cap is 63"},
        {"too_many_cells",
         R"({"master": "mb:anvil", "layers": )" + claimed_1026 + R"(, "key": {"M": "master", "S": "mb:stone"}})",
         "t:multiblocks/too_many_cells: 1026 claimed cells, the cap is 1024"},
        {"keys_65", R"({"master": "mb:anvil", "layers": [["0"]], "key": {)" + keys_65 + "}}", ""},
        // 64 explicit entries leave no room for the implied " ".
        {"keys_64", R"({"master": "mb:anvil", "layers": [["M 0"]], "key": {)" + keys_64 + "}}",
         "t:multiblocks/keys_64: symbol ' ' is not in the key"},
        {"layer_string", R"({"master": "mb:anvil", "layers": [["M"], "S"], "key": {"M": "master"}})", ""},
        {"row_number", R"({"master": "mb:anvil", "layers": [["M", 3]], "key": {"M": "master"}})", ""},
        {"root_array", R"([1, 2])", ""},
    };
    // All documents are written before start(), so that a single scan reads them and one log holds
    // every message.
    for (const auto &c : cases) {
        write(std::string("t/multiblocks/") + c.name + ".json", c.document);
    }
    const std::string log = start();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pattern = std::string("t:multiblocks/") + c.name;
        // Each rejected document gives this general line. Most cases also expect a message of
        // their own that names the reason.
        EXPECT_NE(log.find("Failed to parse multiblock pattern '" + pattern + "'"), std::string::npos) << log;
        EXPECT_EQ(registry_index_get(multiblocks_registry_get(), pattern.c_str()), REGISTRY_INDEX_INVALID);
        if (c.message.empty()) {
            // Messages about a pattern begin with its id and a colon. The general line has a quote
            // after the id, so it is not counted here.
            EXPECT_EQ(test_count_of(log, pattern + ":"), 0u) << log;
        } else {
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
        }
    }
    // The rejected documents must not keep the fixture's patterns from loading.
    EXPECT_EQ(registry_count(multiblocks_registry_get()), 3u);
}

TEST_F(MultiblocksTest, AcceptedDocumentsAtTheLimitsAndLenientKeys) {
    std::string claimed_1024;
    // 40 layers of 25 stones and one of 23 make 1023; with the master that is exactly 1024.
    for (int layer = 0; layer < 41; ++layer) {
        claimed_1024 += std::string(", [\"") + std::string(layer == 40 ? 23 : 25, 'S') + "\"]";
    }
    write("t/multiblocks/full_house.json", R"({"master": "mb:anvil", "layers": [["M"])" + claimed_1024 +
                                               R"(], "key": {"M": "master", "S": "mb:stone"}})");
    // 62 spaces put the "_" 63 cells from the master, the furthest that is allowed.
    write("t/multiblocks/reach.json",
          R"({"master": "mb:anvil", "layers": [["M)" + std::string(62, ' ') + R"(_"]], "key": {"M": "master"}})");
    // Many optional fields have a wrong type or value here, and the document is accepted all the
    // same: each one falls back to a default. In the sparse one after it, "lit_flame" has two
    // numbers where four are needed.
    write("t/multiblocks/lenient.json", R"({"master": "mb:drill", "rotations": "diagonal", "formed_model": "",
        "lit_model": 4, "lit_flame": ["x", 2, 3, 4], "layers": [["M"], [], ["X"]],
        "key": {"M": {"block": "master", "fill": "any"}, "X": {"block": "mb:stone", "fill": 3}, " ": "mb:stone"}})");
    write("t/multiblocks/flat.json", R"({"master": "mb:drill", "rotations": "none", "lit_flame": [1, 2],
        "layers": [["M"]], "key": {"M": "master"}})");
    const std::string log = start();
    // An unknown name for the rotations is replaced by yaw and reported in the log.
    EXPECT_NE(log.find("t:multiblocks/lenient: unknown rotations 'diagonal' (yaw|none), using yaw"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Failed to parse"), std::string::npos) << log;

    multiblocks_lock();
    const multiblock_def_t *house = multiblocks_def_get_locked("t:multiblocks/full_house");
    ASSERT_NE(house, nullptr);
    EXPECT_EQ(house->cell_count, 1024);
    const multiblock_def_t *reach = multiblocks_def_get_locked("t:multiblocks/reach");
    ASSERT_NE(reach, nullptr);
    // The spaces between are not stored, so the cell of "_" comes right after the master.
    EXPECT_EQ(reach->cells[1].dx, 63);

    const multiblock_def_t *lenient = multiblocks_def_get_locked("t:multiblocks/lenient");
    ASSERT_NE(lenient, nullptr);
    EXPECT_EQ(lenient->rotations, 1);
    // An empty string and a number both count as no model.
    EXPECT_EQ(lenient->formed_model, nullptr);
    EXPECT_EQ(lenient->lit_model, nullptr);
    // Only the entry that is not a number becomes 0; its neighbours keep their values.
    EXPECT_FLOAT_EQ(lenient->lit_flame[0], 0.0f);
    EXPECT_FLOAT_EQ(lenient->lit_flame[3], 4.0f);
    // " " redefined by the key is not implied again; a fill of the wrong type keeps "full".
    EXPECT_EQ(lenient->key_count, 4);
    EXPECT_EQ(lenient->keys[1].fill, 1);
    // The master key may also be written as an object, and its fill is then read like that of any
    // other key.
    EXPECT_EQ(lenient->keys[0].fill, 0);
    EXPECT_EQ(lenient->cell_count, 2);
    // The empty layer in the middle stores no cells but still takes up a level, so "X" sits two
    // above the master.
    EXPECT_EQ(lenient->cells[1].dy, 2);

    const multiblock_def_t *flat = multiblocks_def_get_locked("t:multiblocks/flat");
    ASSERT_NE(flat, nullptr);
    EXPECT_EQ(flat->rotations, 0);
    // A list that is too short is ignored as a whole: the 1 it starts with is not taken over.
    EXPECT_FLOAT_EQ(flat->lit_flame[0], 0.0f);
    EXPECT_FLOAT_EQ(flat->lit_flame[3], 0.0f);
    multiblocks_unlock();
}

TEST_F(MultiblocksTest, RescanKeepsUnreadablePatternsAndDropsRemovedOnes) {
    write("t/multiblocks/x.json", R"({"master": "mb:anvil", "layers": [["MS"]], "key": {"M": "master",
        "S": "mb:stone"}})");
    // The logger runs at debug level for the rescan summaries.
    TempDir logs;
    // Ends the logger in its destructor too, so a failed ASSERT that leaves the test early does
    // not leave it running at debug level. stop() may run twice, because it does nothing once the
    // logger is gone.
    struct LoggerAtDebug {
        explicit LoggerAtDebug(const std::string &dir) { logger_init(dir.c_str(), LOG_DEBUG, false, "test"); }
        ~LoggerAtDebug() { stop(); }
        void stop() {
            if (logger_get()) {
                logger_get()->set_level(LOG_INFO);
                logger_shutdown();
            }
        }
    } logger(logs.path());
    ASSERT_NE(logger_get(), nullptr);
    start();
    registry_t *registry = multiblocks_registry_get();
    const uint32_t index = registry_index_get(registry, "t:multiblocks/x");
    ASSERT_NE(index, REGISTRY_INDEX_INVALID);

    // Two master cells make the document unusable, while the file is still there. The rescan must
    // keep the old definition under the same index.
    write("t/multiblocks/x.json", R"({"master": "mb:anvil", "layers": [["MM"]], "key": {"M": "master"}})");
    reload();
    EXPECT_EQ(registry_index_get(registry, "t:multiblocks/x"), index);
    Grid grid;
    grid.put({1, 0, 0}, "mb:stone");
    // The match still needs the stone from the first version of the document.
    EXPECT_EQ(match("mb:anvil", {0, 0, 0}, grid).count, 1u);

    // A file that is gone is treated differently from one that cannot be read: the pattern is
    // dropped, and "mb:anvil" is no longer a master.
    remove("t/multiblocks/x.json");
    reload();
    EXPECT_EQ(registry_index_get(registry, "t:multiblocks/x"), REGISTRY_INDEX_INVALID);
    EXPECT_FALSE(multiblocks_master_is("mb:anvil"));
    EXPECT_EQ(match("mb:anvil", {0, 0, 0}, grid).count, 0u);

    // The log is read only after the logger has been shut down.
    logger.stop();
    std::string log;
    // Reads all files of the directory, so the test does not depend on how the logger names them.
    for (const auto &entry : std::filesystem::directory_iterator(logs.path())) {
        log += test_read_text(entry.path().string());
    }
    // One summary per scan, each expected exactly once. The first counts the fixture's three
    // patterns and x. In the second x failed to parse, so it is neither counted nor dropped,
    // although it stays registered. In the third it is dropped.
    for (const char *line : {"[W][Multiblocks] Failed to parse multiblock pattern 't:multiblocks/x'",
                             "[D][Multiblocks] Multiblock registry ready: 4 pattern(s), 0 dropped",
                             "[D][Multiblocks] Multiblock registry ready: 3 pattern(s), 0 dropped",
                             "[D][Multiblocks] Multiblock registry ready: 3 pattern(s), 1 dropped"}) {
        EXPECT_EQ(test_count_of(log, line), 1u) << line << "\n" << log;
    }
}

TEST_F(MultiblocksTest, NullArgumentsAnswerNothing) {
    start();
    Grid grid;
    grid.put({1, 0, 0}, "mb:stone");
    grid.put({2, 0, 0}, "mb:brick");
    multiblock_cell_t cells[4];
    const char *pattern = nullptr;
    uint8_t rotation = 0;
    multiblock_mismatch_t mismatch{};
    // A leftover value, which shows that the report is cleared even when the master is null.
    mismatch.x = 5;
    EXPECT_EQ(multiblocks_match(nullptr, 0, 0, 0, Grid::probe, &grid, &pattern, &rotation, cells, 4, &mismatch), 0u);
    EXPECT_EQ(mismatch.x, 0);
    // The grid is a valid match for "mb:kiln", and each call leaves out one required argument. The
    // call with all of them finds 2 cells, which shows that the zeros come from the nulls. The
    // mismatch report may be left out.
    EXPECT_EQ(multiblocks_match("mb:kiln", 0, 0, 0, nullptr, &grid, &pattern, &rotation, cells, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_match("mb:kiln", 0, 0, 0, Grid::probe, &grid, nullptr, &rotation, cells, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_match("mb:kiln", 0, 0, 0, Grid::probe, &grid, &pattern, nullptr, cells, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_match("mb:kiln", 0, 0, 0, Grid::probe, &grid, &pattern, &rotation, nullptr, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_match("mb:kiln", 0, 0, 0, Grid::probe, &grid, &pattern, &rotation, cells, 4, nullptr), 2u);
    EXPECT_EQ(multiblocks_cells_get("mb:multiblocks/line", 0, 0, 0, 0, nullptr, 4), 0u);
    EXPECT_FALSE(multiblocks_master_is(nullptr));
}

// A plain TEST without the fixture, because it needs the module as it is before it has been
// initialised.
TEST(MultiblocksDown, AnswersNothingBeforeInit) {
    EXPECT_EQ(multiblocks_registry_get(), nullptr);
    EXPECT_FALSE(multiblocks_master_is("mb:kiln"));
    multiblock_cell_t cells[4];
    const char *pattern = nullptr;
    uint8_t rotation = 0;
    EXPECT_EQ(multiblocks_match("mb:kiln", 0, 0, 0, Grid::probe, nullptr, &pattern, &rotation, cells, 4, nullptr), 0u);
    EXPECT_EQ(multiblocks_cells_get("mb:multiblocks/line", 0, 0, 0, 0, cells, 4), 0u);
    // Taking and releasing the lock has to work in this state too; the lookup under it then finds
    // nothing.
    multiblocks_lock();
    EXPECT_EQ(multiblocks_def_get_locked("mb:multiblocks/line"), nullptr);
    multiblocks_unlock();
    EXPECT_FALSE(multiblock_registry_init(nullptr));
}

} // namespace
