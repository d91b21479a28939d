// Format 14: sizes and index widths, round trips of every kind of content, the repairs the reader makes, the input
// it refuses, and a few thousand mutated chunks.
#include "chunk_fixture.h"

#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "support/test_support.h"
#include "world/chunk_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Hand-built format bytes, little-endian.
struct Bytes {
    // Each method appends to the end and returns the object, so a chain of calls spells out the
    // layout in reading order.
    std::vector<uint8_t> v;
    Bytes &u8(uint32_t x) {
        v.push_back(static_cast<uint8_t>(x));
        return *this;
    }
    // Low byte first; u8 cuts off the rest. u16(0x1234) appends 34 12, and u32 and u64 build on
    // this by writing the low half first.
    Bytes &u16(uint32_t x) { return u8(x).u8(x >> 8); }
    Bytes &u32(uint32_t x) { return u16(x).u16(x >> 16); }
    Bytes &u64(uint64_t x) { return u32(static_cast<uint32_t>(x)).u32(static_cast<uint32_t>(x >> 32)); }
    Bytes &f32(float f) {
        uint32_t x;
        // Copies the bit pattern, so a NaN arrives in the bytes as it is.
        std::memcpy(&x, &f, 4);
        return u32(x);
    }
    Bytes &str(const std::string &s) {
        // Length in two bytes, then the characters without a terminator; an empty string is just
        // two zero bytes.
        u16(static_cast<uint32_t>(s.size()));
        v.insert(v.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &raw(const std::vector<uint8_t> &b) {
        v.insert(v.end(), b.begin(), b.end());
        return *this;
    }
    // Version, a one-entry palette of the word, the uniform flag.
    Bytes &head(cell_word_t word = 0) { return u8(14).u16(1).u64(word).u8(0).u8(1); }
};

constexpr cell_word_t kStoneFormat = cell_word_make(1, 0, 0, 0, 0, CELL_PHASE_SOLID);

// Inherits the registered test types and the payload count from ChunkEnv, so a test here that
// leaves a chunk with test payloads undestroyed fails in TearDown.
class ChunkFormat : public ChunkEnv {
protected:
    // A chunk with a bit of everything: 40 distinct descriptors (some with strata) over a terrain-like layout,
    // dynamics with every carried field set, gases up to eight entries with and without the vacuum flag, and
    // block entities of both test types, an unregistered type and a multiblock member.
    chunk_t *rich_chunk() {
        chunk_t *chunk = chunk_create({10, -4, 7});
        // Fixed seed: the chunk has the same contents on every run. Adding or removing a draw
        // changes what is built after it.
        SplitMix64 rng(5);
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t z = 0; z < 64; ++z) {
                // Steps of one to three cells leave gaps that keep the default cell, so the layers
                // are not solid.
                for (int32_t x = 0; x < 64; x += 1 + static_cast<int32_t>(rng.below(3))) {
                    uint16_t block = static_cast<uint16_t>(y < 30 ? 1 + rng.below(30) : (y < 34 ? 40 : 0));
                    chunk_block_set(chunk, x, y, z, cell_word_make(block, 0, 0, 0, 0, 0));
                }
            }
        }
        const cell_stratum_t layers[] = {{50, 100, 0}, {51, 180, 1}, {52, 255, 2}};
        for (uint32_t i = 0; i < 200; ++i) {
            // Takes the first one, two or three layers, so the palette gains entries with
            // different strata counts.
            chunk_strata_set(chunk, rng.below(CHUNK_CELL_COUNT), layers, 1 + rng.below(3));
        }
        for (uint32_t i = 0; i < 300; ++i) {
            uint32_t cell = rng.below(CHUNK_CELL_COUNT);
            chunk_dynamics_wake(chunk, cell, 0.5f * i, -1.25f * i, static_cast<uint8_t>(1 + rng.below(7)));
            chunk_dynamics_set_latent(chunk, cell, 3.5f);
            chunk_dynamics_set_burn(chunk, cell, static_cast<uint16_t>(rng.below(3)), 12.0f);
            chunk_dynamics_set_wet(chunk, cell, static_cast<uint16_t>(rng.below(2) * 7));
        }
        chunk_dynamics_set_wet(chunk, 999, 8); // wet, not awake
        for (uint32_t i = 0; i < 100; ++i) {
            cell_gas_entry_t list[8];
            // Zero to eight entries. With zero, the flag drawn below decides whether the cell
            // needs a record at all: vacuum alone is stored, neither gas nor flag is not.
            uint8_t n = static_cast<uint8_t>(rng.below(9));
            for (uint8_t k = 0; k < n; ++k) {
                // Blocks rise with k and amounts run from 1 to 60000, so no entry is dropped or
                // merged and n stays the stored count.
                list[k] = {static_cast<uint16_t>(60 + k), static_cast<uint16_t>(1 + rng.below(60000)),
                           static_cast<uint8_t>(rng.below(3)), 0};
            }
            uint32_t cell = rng.below(CHUNK_CELL_COUNT);
            chunk_gas_set(chunk, cell, list, n);
            chunk_gas_flags_set(chunk, cell, static_cast<uint8_t>(rng.below(2)));
        }
        chunk_block_entity_t a = box_entity(5, 11);
        chunk_block_entity_t b = box_entity(6, 12, true);
        chunk_block_entity_t c = raw_entity(7, "other:mod_chest", {9, 8, 7, 6, 5});
        // Set by hand, since raw_entity leaves it 0; the round trip has to keep the flag even for
        // a type that is not registered.
        c.awake = 1;
        chunk_block_entity_t d = box_entity(8, 13);
        d.pattern_id = intern_get("test:furnace");
        d.rotation = 3;
        d.state = 77;
        // The negative coordinate among these checks that the master position is carried as
        // signed.
        d.master_x = 641;
        d.master_y = -256;
        d.master_z = 448;
        // An empty payload, at a cell index too large for 16 bits.
        chunk_block_entity_t e = raw_entity(200000, "other:empty", {});
        for (chunk_block_entity_t *x : {&a, &b, &c, &d, &e}) {
            EXPECT_TRUE(chunk_block_entity_put(chunk, x));
        }
        return chunk;
    }

    // Reads bytes that must be refused: null, a warning naming the reason, and nothing leaked.
    void expect_rejected(const std::vector<uint8_t> &bytes, const char *reason) {
        log_capture_begin();
        chunk_t *chunk = chunk_from_bytes(bytes, {1, 2, 3});
        std::string log = log_capture_end();
        EXPECT_EQ(chunk, nullptr) << reason;
        // The position is the one passed above. Only the shared prefix is matched; reason labels
        // the failure output and is not looked up in the log.
        EXPECT_NE(log.find("[Chunk] Chunk (1,2,3) rejected: "), std::string::npos) << reason << "\n" << log;
        // Frees a chunk that was accepted by mistake, so that the failure does not show up again
        // as a leak.
        chunk_destroy(chunk);
    }
};

// 25 = 1 version + 2 palette count + 8 word + 1 strata count + 1 uniform flag + 12 for three zero
// u32: the dynamics count, the gas count and the length of the block-entity section.
TEST_F(ChunkFormat, ANewChunkWritesTwentyFiveBytes) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    std::vector<uint8_t> bytes = chunk_bytes(chunk);
    EXPECT_EQ(bytes, Bytes().head().u32(0).u32(0).u32(0).v);
    EXPECT_EQ(bytes.size(), 25u);
    EXPECT_GE(chunk_serialized_bound(chunk), 25u);
    bool all = false;
    // Read at another position than it was created with: the bytes hold no position, the caller
    // supplies it.
    chunk_t *back = chunk_from_bytes(bytes, {-7, 8, -9}, &all);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(all);
    chunk_pos_t pos;
    chunk_pos_get(&pos, back);
    EXPECT_EQ(pos.x, -7);
    EXPECT_EQ(pos.y, 8);
    EXPECT_EQ(pos.z, -9);
    EXPECT_EQ(back->cell_index, nullptr);
    EXPECT_EQ(chunk_palette_count(back), 1);
    expect_chunks_equal(chunk, back);
    EXPECT_EQ(chunk_bytes(back), bytes);
    chunk_destroy(back);
    chunk_destroy(chunk);
    EXPECT_EQ(chunk_serialized_bound(nullptr), 0u);
    EXPECT_FALSE(chunk_serialize(nullptr, nullptr));
}

// The width is the smallest number of bits that can hold palette - 1: 4 entries need 2 bits, 5
// need 3, and 300 need 9 because 299 is above 255.
TEST_F(ChunkFormat, TheIndexUsesAsFewBitsAsThePaletteNeeds) {
    const struct {
        uint32_t palette;
        uint32_t bits;
    } cases[] = {{2, 1}, {3, 2}, {4, 2}, {5, 3}, {17, 5}, {300, 9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.palette);
        chunk_t *chunk = chunk_create({0, 0, 0});
        for (uint32_t i = 1; i < c.palette; ++i) {
            // The multiplier is odd and the cell count is 2^18, so different i hit different cells
            // and no block is overwritten.
            uint32_t cell = (i * 7919u) % CHUNK_CELL_COUNT;
            int32_t lx, ly, lz;
            cell_index_to_local(cell, &lx, &ly, &lz);
            ASSERT_TRUE(chunk_block_set(chunk, lx, ly, lz, cell_word_make(static_cast<uint16_t>(i), 0, 0, 0, 0, 0)));
        }
        ASSERT_EQ(chunk_palette_count(chunk), c.palette);
        std::vector<uint8_t> bytes = chunk_bytes(chunk);
        // Three bytes of version and palette count, then nine per entry without strata; for 5
        // entries the uniform flag sits at 48.
        size_t at = 3 + 9 * c.palette;
        ASSERT_GT(bytes.size(), at + 6);
        EXPECT_EQ(bytes[at], 0) << "not uniform";
        EXPECT_EQ(bytes[at + 1], c.bits);
        uint32_t count;
        std::memcpy(&count, &bytes[at + 2], 4);
        // One bit for each of 262144 cells is 32768 bytes, so 3 bits take 98304.
        EXPECT_EQ(count, c.bits * 32768u);
        EXPECT_EQ(bytes.size(), at + 6 + c.bits * 32768u + 12);
        // The bound charges 69 bytes per entry, which is 9 + 15 * 4, a full set of strata, though
        // these entries have none. The other 21 bytes are 3 + 6 + 12 of fixed fields. For 5
        // entries the bound is 98670 against 98370 written.
        EXPECT_EQ(chunk_serialized_bound(chunk), 69ull * c.palette + 13 + 32768ull * c.bits + 8);
        chunk_t *back = chunk_from_bytes(bytes);
        expect_chunks_equal(chunk, back);
        chunk_destroy(back);
        chunk_destroy(chunk);
    }
}

TEST_F(ChunkFormat, SixteenBitIndicesRoundTripExactly) {
    // Built as bytes: interning 40,000 descriptors one write at a time would take long under the sanitizers.
    Bytes b;
    b.u8(14).u16(40000);
    for (uint32_t i = 0; i < 40000; ++i) {
        b.u64(cell_word_make(static_cast<uint16_t>(i), 0, 0, 0, 0, 0)).u8(0);
    }
    // At 16 bits an index is a plain u16, so the body can be written cell by cell: 262144 * 2 =
    // 524288 bytes.
    b.u8(0).u8(16).u32(16 * 32768);
    for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; ++cell) {
        // The product wraps at 32 bits for large cells; the checks below repeat the same unsigned
        // arithmetic. Cell 262143 gives 2027643337 after wrapping, hence index 3337.
        b.u16((cell * 40503u) % 40000u);
    }
    b.u32(0).u32(0).u32(0);
    chunk_t *chunk = chunk_from_bytes(b.v);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk_cell_palette_index(chunk, 262143), (262143u * 40503u) % 40000u);
    EXPECT_EQ(chunk_block_get(chunk, 63, 63, 63), cell_word_make((262143u * 40503u) % 40000u, 0, 0, 0, 0, 0));
    EXPECT_EQ(chunk_bytes(chunk), b.v);
    chunk_destroy(chunk);
}

// Checks on three levels: equal fields, the stored invariants of the read chunk, and equal bytes
// on a second write, which also catches a written field that the comparison does not look at.
TEST_F(ChunkFormat, EverythingRoundTripsFieldByField) {
    chunk_t *chunk = rich_chunk();
    std::vector<uint8_t> bytes = chunk_bytes(chunk);
    bool all = false;
    chunk_t *back = chunk_from_bytes(bytes, {10, -4, 7}, &all);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(all) << "the reader consumes exactly what the writer wrote";
    expect_chunks_equal(chunk, back);
    expect_side_invariants(back);
    EXPECT_EQ(chunk_bytes(back), bytes) << "reading and writing again changes nothing";

    // The unregistered type survives with its raw bytes; the registered ones come back as instances.
    const chunk_block_entity_t *raw = chunk_block_entity_get(back, 7);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->type_index, 0);
    // Compares pointers: the id read from the bytes must be interned to the same string.
    EXPECT_EQ(raw->type_id, intern_get("other:mod_chest"));
    EXPECT_EQ(raw->awake, 1);
    EXPECT_EQ(chunk_block_entity_get(back, 200000)->raw_size, 0u);

    // A snapshot of either writes the same bytes, and so does the read chunk once its entities are re-encoded.
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *s = chunk_snapshot_acquire(chunk);
    EXPECT_EQ(chunk_bytes(chunk_snapshot_chunk_get(s)), bytes);
    chunk_snapshot_release(s);
    // Marks the entity as changed, so the section kept from reading can no longer be reused and is
    // written from the entities.
    chunk_block_entity_touch(back, 7);
    EXPECT_EQ(chunk_bytes(back), bytes);
    chunk_destroy(back);
    chunk_destroy(chunk);
}

// A gas record is a u32 cell, a count and a flag byte, then u16 block, u16 amount and u8 phase per
// entry: 6 + 8 * 5 = 46.
TEST_F(ChunkFormat, GasRecordsTakeSixBytesAndFivePerEntry) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    size_t empty = chunk_bytes(chunk).size();
    uint64_t empty_bound = chunk_serialized_bound(chunk);
    cell_gas_entry_t eight[8];
    for (uint16_t i = 0; i < 8; ++i) {
        eight[i] = {static_cast<uint16_t>(1 + i), 10, CELL_PHASE_GAS, 0};
    }
    ASSERT_TRUE(chunk_gas_set(chunk, 3, eight, 8));
    EXPECT_EQ(chunk_bytes(chunk).size(), empty + 46);
    // Gas is bounded by its exact size here, not by a worst case as the palette entries are.
    EXPECT_EQ(chunk_serialized_bound(chunk), empty_bound + 46);
    ASSERT_TRUE(chunk_dynamics_set(chunk, 3, 1, 1));
    // Dynamics at the same cell are a record of their own: 4 cell + 3 * 4 floats + 1 tiers + 4
    // burn time + 2 + 2 blocks = 25.
    EXPECT_EQ(chunk_bytes(chunk).size(), empty + 46 + 25);
    chunk_destroy(chunk);
}

// ---- repairs and normalisation -------------------------------------------------------------------------------------

TEST_F(ChunkFormat, IndicesPastThePaletteAreRepairedWithAWarning) {
    Bytes b;
    // Three entries need two bits, and two bits can also say 3, so a damaged index can point past
    // the palette.
    b.u8(14).u16(3);
    for (uint32_t i = 0; i < 3; ++i) {
        b.u64(cell_word_make(static_cast<uint16_t>(i), 0, 0, 0, 0, 0)).u8(0);
    }
    b.u8(0).u8(2).u32(2 * 32768);
    std::vector<uint8_t> packed(2 * 32768, 0);
    packed[0] = 0b11100100; // cells 0..3 hold 0, 1, 2, 3: the last is past the palette
    // Two bits per cell put cells 400 to 403 into byte 100; with cell 3 that makes the 5 in the
    // warning.
    packed[100] = 0xFF;     // four more cells of value 3
    b.raw(packed).u32(0).u32(0).u32(0);
    log_capture_begin();
    chunk_t *chunk = chunk_from_bytes(b.v, {5, -6, 7});
    std::string log = log_capture_end();
    ASSERT_NE(chunk, nullptr);
    EXPECT_NE(log.find("[Chunk] Chunk (5,-6,7) carried 5 cell(s) pointing past its 3-entry palette; repaired to the "
                       "first entry. The save is damaged, not the format"),
              std::string::npos)
        << log;
    EXPECT_EQ(chunk_cell_palette_index(chunk, 1), 1);
    EXPECT_EQ(chunk_cell_palette_index(chunk, 2), 2);
    EXPECT_EQ(chunk_cell_palette_index(chunk, 3), 0);
    EXPECT_EQ(chunk->cell_index[403], 0) << "repaired in the stored index, not only when read";
    chunk_destroy(chunk);
}

// The reader keeps 15 strata and 8 gas entries but has to consume the rest as well, or the fields
// after them would be read from the wrong offset. The second gas record and the all flag show that
// it did.
TEST_F(ChunkFormat, ExtraStrataAndGasEntriesAreSkippedAndTheRestStillReads) {
    Bytes b;
    b.u8(14).u16(2).u64(0).u8(0).u64(kStoneFormat).u8(20);
    for (uint32_t i = 0; i < 20; ++i) {
        b.u16(100 + i).u8(i).u8(1);
    }
    b.u8(1);                   // uniform
    b.u32(0);                  // dynamics
    b.u32(2);                  // gases
    b.u32(50).u8(10).u8(0xFF); // ten entries, every flag bit
    for (uint32_t i = 0; i < 10; ++i) {
        b.u16(200 + i).u16(5).u8(2);
    }
    b.u32(51).u8(1).u8(0).u16(7).u16(9).u8(0);
    b.u32(0);
    bool all = false;
    chunk_t *chunk = chunk_from_bytes(b.v, {0, 0, 0}, &all);
    ASSERT_NE(chunk, nullptr);
    EXPECT_TRUE(all);
    cell_desc_t d;
    ASSERT_TRUE(chunk_palette_at(chunk, 1, &d));
    EXPECT_EQ(d.word, kStoneFormat);
    ASSERT_EQ(d.strata_count, 15);
    EXPECT_EQ(d.strata[14].block, 114);
    cell_gas_t g;
    ASSERT_TRUE(chunk_gas_get(chunk, 50, &g));
    EXPECT_EQ(g.count, 8);
    EXPECT_EQ(g.entries[7].block, 207);
    EXPECT_EQ(g.flags, CELL_GAS_FLAG_VACUUM) << "only the vacuum bit is kept";
    ASSERT_TRUE(chunk_gas_get(chunk, 51, &g));
    EXPECT_EQ(g.entries[0].block, 7);
    EXPECT_EQ(g.entries[0].amount, 9);
    chunk_destroy(chunk);
}

// Gas records are built straight into the chunk's array, stored exactly as the gas calls would store them: entries
// sorted and merged, zero amounts and blocks dropped, phases clamped, a record with neither gases nor the vacuum
// flag left out. The array stays an ordinary one that later writes grow.
TEST_F(ChunkFormat, GasRecordsAreStoredAsTheGasCallsStoreThem) {
    // Two entries are left. Block 3 merges to 10 + 5 = 15; block 9 merges once phase 7 is clamped
    // to 2, and its sum of 65600 is more than a u16 holds, so an overflowing merge is covered too.
    // Blocks 4 and 0 drop out.
    const cell_gas_entry_t messy[] = {{9, 100, 7, 0},   {4, 0, 2, 0},  {3, 10, 1, 0},
                                      {9, 65500, 2, 0}, {0, 50, 2, 0}, {3, 5, 1, 0}};
    const cell_gas_entry_t nothing[] = {{5, 0, 2, 0}, {0, 8, 2, 0}};
    Bytes b;
    b.head().u32(0).u32(4);
    b.u32(10).u8(6).u8(0);
    for (const cell_gas_entry_t &e : messy) {
        b.u16(e.block).u16(e.amount).u8(e.phase);
    }
    b.u32(11).u8(2).u8(0); // nothing left: no record
    for (const cell_gas_entry_t &e : nothing) {
        b.u16(e.block).u16(e.amount).u8(e.phase);
    }
    b.u32(12).u8(2).u8(CELL_GAS_FLAG_VACUUM | 0x40); // vacuum alone
    for (const cell_gas_entry_t &e : nothing) {
        b.u16(e.block).u16(e.amount).u8(e.phase);
    }
    b.u32(13).u8(1).u8(0).u16(6).u16(1).u8(0);
    b.u32(0);
    chunk_t *chunk = chunk_from_bytes(b.v);
    ASSERT_NE(chunk, nullptr);

    // The reference is built by the ordinary calls, so the test follows a change in their rules
    // instead of fixing the values itself.
    chunk_t *expected = chunk_create({0, 0, 0});
    ASSERT_TRUE(chunk_gas_set(expected, 10, messy, 6));
    ASSERT_TRUE(chunk_gas_set(expected, 11, nothing, 2));
    ASSERT_TRUE(chunk_gas_flags_set(expected, 12, CELL_GAS_FLAG_VACUUM));
    const cell_gas_entry_t single = {6, 1, 0, 0};
    ASSERT_TRUE(chunk_gas_set(expected, 13, &single, 1));
    ASSERT_EQ(chunk_gas_count(chunk), 3u);
    ASSERT_EQ(chunk_gas_count(expected), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        cell_gas_t got, want;
        ASSERT_TRUE(chunk_gas_at(chunk, i, &got));
        ASSERT_TRUE(chunk_gas_at(expected, i, &want));
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << "record " << i;
    }
    expect_side_invariants(chunk);

    cell_gas_entry_t more = {8, 3, 2, 0};
    // Twenty cells behind the last record, then cell 1 in front of the first: 3 + 20 + 1 = 24. The
    // array has to grow and also take a record at its start.
    for (uint32_t cell = 20; cell < 40; ++cell) {
        ASSERT_TRUE(chunk_gas_set(chunk, cell, &more, 1));
    }
    ASSERT_TRUE(chunk_gas_set(chunk, 1, &more, 1));
    EXPECT_EQ(chunk_gas_count(chunk), 24u);
    expect_side_invariants(chunk);
    chunk_destroy(expected);
    chunk_destroy(chunk);

    // Only records that leave nothing: the chunk has no gas array at all.
    Bytes none;
    none.head().u32(0).u32(1).u32(5).u8(1).u8(0).u16(5).u16(0).u8(2).u32(0);
    chunk = chunk_from_bytes(none.v);
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(chunk_gas_count(chunk), 0u);
    EXPECT_EQ(chunk->gases, nullptr);
    chunk_destroy(chunk);
}

// One record per row, at cells 0 to 5 after masking, so the row number also serves as the cell in
// chunk_dynamics_get.
TEST_F(ChunkFormat, DynamicsRecordsAreNormalised) {
    const struct {
        uint8_t tiers;
        uint16_t wet;
        float burn;
        uint16_t burning;
        uint8_t want_tiers;
        float want_burn;
        uint16_t want_burning;
    } cases[] = {
        {0, 0, 0.0f, 0, 3, 0.0f, 0},  // neither awake nor wet: awake in tiers 1 and 2
        {0, 5, 0.0f, 0, 0, 0.0f, 0},  // wet: stays asleep
        {4, 0, 3.0f, 9, 4, 3.0f, 9},  // burning: kept
        {1, 0, -2.0f, 9, 1, 0.0f, 0}, // no time left: not burning
        {1, 0, 3.0f, 0, 1, 0.0f, 0},  // no burning block: no time
        {1, 0, NAN, 9, 1, 0.0f, 0},   // not a time at all
    };
    Bytes b;
    b.head().u32(static_cast<uint32_t>(std::size(cases)));
    uint32_t cell = 0x7FFC0000u; // the high bits are masked away: cell 0 upwards
    for (const auto &c : cases) {
        b.u32(cell++).f32(1).f32(2).f32(3).u8(c.tiers).f32(c.burn).u16(c.burning).u16(c.wet);
    }
    b.u32(0).u32(0);
    chunk_t *chunk = chunk_from_bytes(b.v);
    ASSERT_NE(chunk, nullptr);
    ASSERT_EQ(chunk_dynamics_count(chunk), std::size(cases));
    uint32_t kinetic = 0;
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        cell_dynamics_t d;
        ASSERT_TRUE(chunk_dynamics_get(chunk, i, &d));
        EXPECT_EQ(d.tiers, cases[i].want_tiers);
        // A NaN that slipped through would fail here too, as it equals nothing.
        EXPECT_EQ(d.burn_time, cases[i].want_burn);
        EXPECT_EQ(d.burning_block, cases[i].want_burning);
        EXPECT_EQ(d.latent_heat, 3.0f);
        // Recounted from the table: rows 0, 3, 4 and 5 have the kinetic bit, which makes 4.
        kinetic += (cases[i].want_tiers & 1) ? 1 : 0;
    }
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_KINETIC), kinetic);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_THIRD), 1u);
    chunk_destroy(chunk);
}

// An entity record of the block-entity list.
Bytes &entity(Bytes &b, uint32_t cell, const std::string &type, uint8_t awake, const std::vector<uint8_t> &payload,
              const std::string &pattern = "") {
    b.u32(cell).str(type).u8(awake).str(pattern);
    // The multiblock fields exist only behind a non-empty pattern id: rotation, state and the
    // three master coordinates.
    if (!pattern.empty()) {
        b.u8(6).u8(1).u32(10).u32(20).u32(30); // rotation 6 reads as 2
    }
    return b.u32(static_cast<uint32_t>(payload.size())).raw(payload);
}

// The section length is computed from the list, so whatever a caller breaks in the list has to be
// noticed inside the section, not by its length.
std::vector<uint8_t> with_section(const Bytes &list) {
    return Bytes().head().u32(0).u32(0).u32(static_cast<uint32_t>(list.v.size())).raw(list.v).v;
}

TEST_F(ChunkFormat, EntitiesThatTheirTypeRefusesAreDroppedWithAWarning) {
    Bytes list;
    list.u32(4);
    entity(list, 1, "test:box", 1, {5, 0, 0, 0});
    entity(list, 2, "test:box", 1, {0xAD, 0xDE, 0, 0}); // refused value
    // Written awake although test:idle has no tick; loading has to clear the flag.
    entity(list, 3, "test:idle", 1, {6, 0, 0, 0}, "test:tower");
    entity(list, 4, "elsewhere:crate", 1, {1, 2, 3});
    std::vector<uint8_t> bytes = with_section(list);
    log_capture_begin();
    chunk_t *chunk = chunk_from_bytes(bytes, {0, -1, 0});
    std::string log = log_capture_end();
    ASSERT_NE(chunk, nullptr);
    EXPECT_NE(log.find("[Chunk] Chunk (0,-1,0): dropped a 'test:box' block entity its type refused to load"),
              std::string::npos)
        << log;
    EXPECT_EQ(chunk_block_entity_count(chunk), 3u);
    EXPECT_EQ(chunk_block_entity_get(chunk, 2), nullptr);
    EXPECT_EQ(static_cast<TestBox *>(chunk_block_entity_get(chunk, 1)->payload)->value, 5u);
    EXPECT_EQ(chunk_block_entity_get(chunk, 1)->awake, 1);
    EXPECT_EQ(chunk_block_entity_get(chunk, 3)->awake, 0) << "a type without tick is never awake after loading";
    EXPECT_EQ(chunk_block_entity_get(chunk, 4)->awake, 1);
    // Cells 1 and 4; the unregistered type keeps the flag it was stored with.
    EXPECT_EQ(chunk_block_entity_awake_count(chunk), 2u);
    chunk_multiblock_ref_t ref;
    ASSERT_TRUE(chunk_entity_multiblock_at(chunk, 3, &ref));
    EXPECT_EQ(ref.rotation, 2);
    EXPECT_EQ(ref.master_z, 30);

    // Until an entity changes, the section is carried as it was read, refused entry included.
    EXPECT_EQ(chunk_bytes(chunk), bytes);
    ASSERT_TRUE(chunk_snapshot_publish(chunk));
    chunk_snapshot_t *s = chunk_snapshot_acquire(chunk);
    EXPECT_EQ(chunk_bytes(chunk_snapshot_chunk_get(s)), bytes);
    chunk_snapshot_release(s);
    chunk_destroy(chunk);
}

// ---- refusals ------------------------------------------------------------------------------------------------------

TEST_F(ChunkFormat, MalformedInputIsRejected) {
    // The right size for a one-bit index, so the case that uses it is wrong only in its declared
    // count of 32767.
    std::vector<uint8_t> index_body(32768, 0);
    Bytes ok_list;
    ok_list.u32(1);
    entity(ok_list, 1, "test:box", 0, {1, 0, 0, 0});
    // Ordered by format part, from version and palette to the entity list. A repeated cell counts
    // as out of order: the dynamics case has cell 5 twice. The last case takes ok_list without its
    // count, claims two entities and stops after the second one's cell number. By then the first
    // payload may already exist, and the live count in TearDown shows whether it was freed.
    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"nothing", {}},
        {"version 13", Bytes().u8(13).u16(1).u64(0).u8(0).u8(1).u32(0).u32(0).u32(0).v},
        {"version 15", Bytes().u8(15).u16(1).u64(0).u8(0).u8(1).u32(0).u32(0).u32(0).v},
        {"empty palette", Bytes().u8(14).u16(0).u8(1).u32(0).u32(0).u32(0).v},
        {"palette longer than the data", Bytes().u8(14).u16(60000).u64(0).u8(0).v},
        {"index bits 0", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(0).u32(0).u32(0).u32(0).u32(0).v},
        {"index bits 17", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(17).u32(17 * 32768).v},
        {"index byte count off by one", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(1).u32(32767).raw(index_body).v},
        {"index truncated", Bytes().u8(14).u16(1).u64(0).u8(0).u8(0).u8(1).u32(32768).raw({1, 2, 3}).v},
        {"dynamics count above the cells", Bytes().head().u32(CHUNK_CELL_COUNT + 1).u32(0).u32(0).v},
        {"dynamics count of 2^32 - 1", Bytes().head().u32(0xFFFFFFFFu).u32(0).u32(0).v},
        {"dynamics truncated", Bytes().head().u32(2).u32(1).f32(0).f32(0).f32(0).u8(1).f32(0).u16(0).u16(0).v},
        {"dynamics out of order", Bytes()
                                      .head()
                                      .u32(2)
                                      .u32(5)
                                      .f32(0)
                                      .f32(0)
                                      .f32(0)
                                      .u8(1)
                                      .f32(0)
                                      .u16(0)
                                      .u16(0)
                                      .u32(5)
                                      .f32(0)
                                      .f32(0)
                                      .f32(0)
                                      .u8(1)
                                      .f32(0)
                                      .u16(0)
                                      .u16(0)
                                      .u32(0)
                                      .u32(0)
                                      .v},
        {"gas count above the cells", Bytes().head().u32(0).u32(CHUNK_CELL_COUNT + 1).u32(0).v},
        {"gas records longer than the data", Bytes().head().u32(0).u32(100000).u32(0).v},
        {"gas entries truncated", Bytes().head().u32(0).u32(1).u32(4).u8(3).u8(0).u16(1).u16(1).u8(0).v},
        {"gas records out of order", Bytes().head().u32(0).u32(2).u32(9).u8(0).u8(1).u32(8).u8(0).u8(1).u32(0).v},
        {"no section length", Bytes().head().u32(0).u32(0).v},
        {"section longer than the data", Bytes().head().u32(0).u32(0).u32(100).raw(ok_list.v).v},
        {"section too short for a count", with_section(Bytes().u16(1))},
        {"entity count above the cells", with_section(Bytes().u32(CHUNK_CELL_COUNT + 1))},
        {"entity count larger than the section", with_section(Bytes().u32(1000).raw(ok_list.v))},
        {"empty type id", with_section(entity(Bytes().u32(1), 1, "", 0, {}))},
        {"type id of 128 bytes", with_section(entity(Bytes().u32(1), 1, std::string(128, 'a'), 0, {}))},
        {"pattern id of 128 bytes", with_section(entity(Bytes().u32(1), 1, "a:b", 0, {}, std::string(128, 'p')))},
        {"payload longer than the section",
         with_section(Bytes().u32(1).u32(1).str("a:b").u8(0).str("").u32(50).raw({1, 2}))},
        {"entities out of order", with_section(entity(entity(Bytes().u32(2), 9, "a:b", 0, {}), 3, "a:b", 0, {}))},
        {"registered payload, then truncated",
         with_section(Bytes().u32(2).raw(std::vector<uint8_t>(ok_list.v.begin() + 4, ok_list.v.end())).u32(9))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_rejected(c.bytes, c.what);
    }
    EXPECT_EQ(chunk_deserialize_alloc(nullptr, {0, 0, 0}), nullptr);
}

// A valid chunk needs its last byte, so each shorter prefix must be refused, from 0 bytes to size
// - 1.
TEST_F(ChunkFormat, EveryTruncationIsRejected) {
    chunk_t *chunk = rich_chunk();
    // Without its cell index the chunk is small enough to try every length.
    chunk_shared_release(chunk->cell_index);
    chunk->cell_index = nullptr;
    std::vector<uint8_t> bytes = chunk_bytes(chunk);
    chunk_destroy(chunk);
    log_capture_begin();
    for (size_t n = 0; n < bytes.size(); ++n) {
        std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        chunk_t *back = chunk_from_bytes(cut);
        EXPECT_EQ(back, nullptr) << "cut at " << n << " of " << bytes.size();
        chunk_destroy(back);
    }
    log_capture_end();
    // Shows that the refusals came from the cut and not from removing the index by hand.
    chunk_t *whole = chunk_from_bytes(bytes);
    EXPECT_NE(whole, nullptr);
    chunk_destroy(whole);
}

// Thousands of deterministic mutations of valid chunks: whatever the reader accepts must be a sound chunk that
// writes again within its bound; everything else is refused without leaks (the sanitizers watch both).
TEST_F(ChunkFormat, MutatedChunksAreReadSafely) {
    // Seed 0 is the rich chunk with its index, 1 the same without it, 2 the empty chunk and 3 a
    // chunk with a three-entry palette. The order matters: the draw in the loop treats index 0
    // apart from the rest.
    std::vector<std::vector<uint8_t>> seeds;
    {
        chunk_t *chunk = rich_chunk();
        seeds.push_back(chunk_bytes(chunk));
        chunk_shared_release(chunk->cell_index);
        chunk->cell_index = nullptr;
        seeds.push_back(chunk_bytes(chunk));
        chunk_destroy(chunk);
        chunk = chunk_create({0, 0, 0});
        seeds.push_back(chunk_bytes(chunk));
        ASSERT_TRUE(chunk_block_set(chunk, 1, 1, 1, kStoneFormat));
        ASSERT_TRUE(chunk_block_set(chunk, 2, 1, 1, cell_word_make(2, 0, 0, 0, 0, 0)));
        seeds.push_back(chunk_bytes(chunk));
        chunk_destroy(chunk);
    }
    // Limits and values just past them, to plant in counts, lengths and cell numbers: the cell
    // count and one above it, and both sides of what a u16 holds.
    const uint32_t huge[] = {0xFFFFFFFFu, 0x7FFFFFFFu, CHUNK_CELL_COUNT, CHUNK_CELL_COUNT + 1, 0x10000u, 65535u};
    // The sequence is fixed, so a failing round fails again on the next run; a new draw in the
    // loop changes the rounds after it.
    SplitMix64 rng(0x5EED);
    uint32_t accepted = 0;
    log_capture_begin();
    for (int round = 0; round < 3000; ++round) {
        // The indexed seed costs a full unpack per read; use it less often.
        const std::vector<uint8_t> &seed = seeds[rng.below(8) == 0 ? 0 : 1 + rng.below(3)];
        // Works on a copy. Seed 0 comes up in about one round of eight; the others share the
        // remaining seven evenly.
        std::vector<uint8_t> bytes = seed;
        uint32_t edits = 1 + rng.below(4);
        // The check for empty is needed: after a cut at 0, below(0) would divide by zero.
        for (uint32_t k = 0; k < edits && !bytes.empty(); ++k) {
            size_t at = rng.below(static_cast<uint32_t>(bytes.size()));
            switch (rng.below(5)) {
            case 0:
                bytes[at] ^= static_cast<uint8_t>(1u << rng.below(8));
                break;
            case 1:
                bytes[at] = static_cast<uint8_t>(rng.next());
                break;
            case 2:
                bytes.resize(at);
                break;
            case 3: {
                uint32_t value = huge[rng.below(std::size(huge))];
                // Overwrites in place, low byte first, and stops at the end of the data. 262145
                // goes in as 01 00 04 00.
                for (uint32_t i = 0; i < 4 && at + i < bytes.size(); ++i) {
                    bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
                }
                break;
            }
            default: {
                uint32_t value = huge[rng.below(std::size(huge))];
                uint8_t le[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                 static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
                // Inserting moves the rest by four bytes, so the reader meets later fields out of
                // step.
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), le, le + 4);
                break;
            }
            }
        }
        chunk_t *chunk = chunk_from_bytes(bytes);
        if (chunk != nullptr) {
            accepted++;
            expect_side_invariants(chunk);
            // Sized by the bound exactly, so a bound that is too small makes the write fail.
            std::vector<uint8_t> out(chunk_serialized_bound(chunk));
            net_buffer_t w;
            net_buffer_write_init(&w, out.data(), out.size());
            EXPECT_TRUE(chunk_serialize(chunk, &w)) << "round " << round;
            chunk_destroy(chunk);
        }
    }
    log_capture_end();
    // Guards the loop: if nothing were accepted, the checks inside it would not have run.
    EXPECT_GT(accepted, 0u) << "some mutations leave a readable chunk (flipped values, not structure)";
}

} // namespace
