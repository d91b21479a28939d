/*
 * Builds the small world in which block edits are tested and offers helpers to arrange and read
 * single cells. SetUp writes asset files, loads them, looks up the ids and puts one chunk into
 * store_; the helpers then work through that store. Arrange a cell with cell() first and add gas
 * with gas() afterwards, because cell() wipes the gas record. For reading, column() gives the
 * sixteen slots, strata() the stored runs above the word, and state() a snapshot to compare after
 * an edit.
 */
#include "block_edit_fixture.h"

#include "content/blocks.h"
#include "content/shapes.h"
#include "support/chunk_uniform.h"

#include <cstring>
#include <ostream>

void BlockEditEnv::SetUp() {
    ContentFixture::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so it has to be looked
    // for here before going on.
    if (HasFatalFailure()) {
        return;
    }

    for (const char *name : {"air", "stone", "sand", "gravel", "water", "grass", "steam", "smoke"}) {
        write(std::string("t/blocks/") + name + ".json", "{}");
    }
    write("t/blocks/torch.json", R"({"kind": "modeled"})");
    write("t/blocks/lamp.json", R"({"kind": "modeled"})");
    write("base/tags/blocks/replaceable.json", R"({"values": ["t:grass"]})");
    // Torch and lamp are both modeled and differ in this tag alone, so the pair separates the
    // effect of the tag from that of the kind.
    write("base/tags/blocks/floodable.json", R"({"values": ["t:torch"]})");
    write("t/shapes/quarter.json", R"({"volume": 0.25})");
    write("t/shapes/slab.json", R"({"volume": 0.5})");
    write("t/shapes/full.json", R"({"volume": 1.0})");
    log_capture_begin();
    const bool loaded = assets_folder_load(folder().c_str());
    events_flush();
    registries_t *registries = registries_init();
    events_flush();
    log_capture_end();
    // Asserted after the capture has ended: a failed ASSERT returns at once and would leave the
    // log captured.
    ASSERT_TRUE(loaded);
    ASSERT_NE(registries, nullptr);

    air_ = blocks_id_get("t:air");
    stone_ = blocks_id_get("t:stone");
    sand_ = blocks_id_get("t:sand");
    gravel_ = blocks_id_get("t:gravel");
    water_ = blocks_id_get("t:water");
    grass_ = blocks_id_get("t:grass");
    torch_ = blocks_id_get("t:torch");
    lamp_ = blocks_id_get("t:lamp");
    steam_ = blocks_id_get("t:steam");
    smoke_ = blocks_id_get("t:smoke");
    quarter_ = shapes_id_get("t:shapes/quarter");
    slab_ = shapes_id_get("t:shapes/slab");
    full_ = shapes_id_get("t:shapes/full");
    for (uint16_t b : {air_, stone_, sand_, gravel_, water_, grass_, torch_, lamp_, steam_, smoke_}) {
        ASSERT_NE(b, 0);
    }
    // Units are the volume in sixteenths of a cell: 0.25 * 16 = 4 and 0.5 * 16 = 8.
    ASSERT_EQ(shapes_units(quarter_), 4u);
    ASSERT_EQ(shapes_units(slab_), 8u);
    ASSERT_EQ(shapes_units(full_), 16u);
    ASSERT_TRUE(blocks_def_replaceable(grass_));
    ASSERT_FALSE(blocks_def_replaceable(sand_));

    store_ = chunk_store_create();
    chunk_t *chunk = chunk_create(chunk_pos_t{0, 0, 0});
    EXPECT_TRUE(test_chunk_uniform(chunk, air_word()));
    chunk_ = chunk_store_put(store_, chunk);
    ASSERT_NE(chunk_, nullptr);
}

void BlockEditEnv::TearDown() {
    chunk_store_destroy(store_);
    ContentFixture::TearDown();
}

// Resets the gas flags too, so a vacuum flag from an earlier edit does not reach the next case. A
// failed ASSERT ends this helper, not the calling test.
void BlockEditEnv::cell(int32_t x, int32_t y, int32_t z, cell_word_t w, const std::vector<cell_stratum_t> &list) {
    ASSERT_TRUE(chunk_store_block_set(store_, x, y, z, w));
    ASSERT_TRUE(chunk_store_strata_set(store_, x, y, z, list.data(), static_cast<uint32_t>(list.size())));
    ASSERT_TRUE(chunk_store_gas_set(store_, x, y, z, nullptr, 0));
    ASSERT_TRUE(chunk_store_gas_flags_set(store_, x, y, z, 0));
}

void BlockEditEnv::gas(int32_t x, int32_t y, int32_t z, const std::vector<std::pair<uint16_t, uint16_t>> &entries,
                       uint8_t flags) {
    std::vector<cell_gas_entry_t> list;
    for (const auto &[block, amount] : entries) {
        list.push_back(cell_gas_entry_t{block, amount, CELL_PHASE_GAS, 0});
    }
    ASSERT_TRUE(chunk_store_gas_flags_set(store_, x, y, z, flags));
    ASSERT_TRUE(chunk_store_gas_set(store_, x, y, z, list.data(), static_cast<uint8_t>(list.size())));
}

int32_t BlockEditEnv::gas_total(int32_t x, int32_t y, int32_t z) {
    cell_gas_t g{};
    if (!chunk_store_gas_get(store_, x, y, z, &g)) {
        return -1;
    }
    int32_t sum = 0;
    for (uint32_t i = 0; i < g.count; ++i) {
        // Entries in another phase add 0, so a record that holds nothing but flags gives 0 and not
        // -1.
        sum += g.entries[i].phase == CELL_PHASE_GAS ? g.entries[i].amount : 0;
    }
    return sum;
}

void BlockEditEnv::surround(int32_t x, int32_t y, int32_t z, cell_word_t w) {
    static const int32_t d[6][3] = {{0, 1, 0}, {-1, 0, 0}, {1, 0, 0}, {0, 0, -1}, {0, 0, 1}, {0, -1, 0}};
    for (const auto &o : d) {
        cell(x + o[0], y + o[1], z + o[2], w);
    }
}

Column BlockEditEnv::column(int32_t x, int32_t y, int32_t z) {
    uint16_t blocks[16];
    uint8_t phases[16];
    // Slots that the call below leaves unwritten show up as block 0xEEEE instead of passing for
    // free slots by chance.
    std::memset(blocks, 0xEE, sizeof blocks);
    block_edit_cell_slots(store_, x, y, z, blocks, phases);
    Column c;
    for (int j = 0; j < 16; ++j) {
        c.emplace_back(blocks[j], phases[j]);
    }
    return c;
}

Column BlockEditEnv::runs(const std::vector<std::tuple<int, uint16_t, uint8_t>> &list) {
    Column c;
    for (const auto &[count, block, phase] : list) {
        for (int i = 0; i < count; ++i) {
            c.emplace_back(block, phase);
        }
    }
    // Pads to the sixteen slots that column() returns, so three runs of one slot are followed by
    // 13 free ones.
    while (c.size() < 16) {
        c.emplace_back(0, 0);
    }
    return c;
}

std::vector<cell_stratum_t> BlockEditEnv::strata(int32_t x, int32_t y, int32_t z) {
    chunk_strata_t s{};
    if (!chunk_store_strata_get(store_, x, y, z, &s)) {
        return {};
    }
    // Copies the strata, so a snapshot keeps the old content when the cell is edited later.
    return std::vector<cell_stratum_t>(s.strata, s.strata + s.count);
}

bool BlockEditEnv::CellState::operator==(const CellState &o) const {
    if (word != o.word || strata != o.strata || has_gas != o.has_gas) {
        return false;
    }
    // Without a gas record on either side there is nothing in the gas member worth comparing.
    if (!has_gas) {
        return true;
    }
    if (gas.count != o.gas.count || gas.flags != o.gas.flags) {
        return false;
    }
    // Entries are compared by position, so the same gases in another order count as a difference.
    for (uint32_t i = 0; i < gas.count; ++i) {
        const cell_gas_entry_t &a = gas.entries[i];
        const cell_gas_entry_t &b = o.gas.entries[i];
        if (a.block != b.block || a.amount != b.amount || a.phase != b.phase) {
            return false;
        }
    }
    return true;
}

BlockEditEnv::CellState BlockEditEnv::state(int32_t x, int32_t y, int32_t z) {
    CellState s{};
    s.word = chunk_store_block_get(store_, x, y, z);
    s.strata = strata(x, y, z);
    s.has_gas = chunk_store_gas_get(store_, x, y, z, &s.gas);
    return s;
}

std::ostream &operator<<(std::ostream &os, const cell_stratum_t &s) {
    // The casts print numbers; an 8-bit value would go to the stream as a character.
    return os << "{" << s.block << " top " << int(s.top) << " phase " << int(s.phase) << "}";
}

bool operator==(const cell_stratum_t &a, const cell_stratum_t &b) {
    return a.block == b.block && a.top == b.top && a.phase == b.phase;
}
