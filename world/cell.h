// Cells: how one cell of the world is addressed and the records that describe its content.
//
// The world is a grid of cubic cells with i32 coordinates x, y, z (y up), grouped in chunks of 64 x 64 x 64
// cells. A cell lies in chunk floor(coordinate / 64) on each axis, at local coordinates 0..63 inside it. Inside
// a chunk a cell is named by its cell index lx + 64 lz + 4096 ly (x fastest, then z, then y), 0..262143; every
// per-cell array and every record that names a cell uses it, and a value above 262143 means "no cell". A brick
// is a 16 x 16 x 16 block of cells; a chunk's 64 bricks are numbered (lx >> 4) + 4 (lz >> 4) + 16 (ly >> 4),
// the bit position of the brick in the chunk's dirty-brick mask.
//
// The main content of a cell is its 64-bit cell word:
//
//   bits  0-15  block          dense block index; 0 is "base:void", no content
//   bits 16-23  shape          shape index; 0 is the full, unshaped cell
//   bits 24-29  orientation    shaped cell: orientation 0..23 (engine/orient.h); unshaped cell: bits 24-25 the
//                              axis (0 Y, 1 X, 2 Z), bits 26-27 the spin (quarter turns), bits 28-29 zero
//   bits 30-41  colour         tint, 4 bits each: red 30-33, green 34-37, blue 38-41
//   bit  42     colour present 1 when the colour applies
//   bits 43-50  reserved       255 in every cell word the system builds
//   bits 51-58  fill           height of the content in 1/255 of the cell; 0 means full and reads as 255
//   bits 59-60  zero
//   bit  61     multiblock     the cell belongs to a formed multiblock
//   bits 62-63  phase          0 solid, 1 liquid, 2 gas
//
// The colour with its present bit is handled as one 13-bit value: red | green << 4 | blue << 8 | 0x1000.
// A cell word of 0 is an empty cell of block 0.
//
// Above its main content a cell may stack up to 15 strata (cell_stratum_t), listed bottom-up, each reaching
// from the top of the one below (or of the main content) to its own top on the fill's 0..255 scale. A cell's
// word and strata together are its descriptor (cell_desc_t), the unit of a chunk's palette. Gases, the physics'
// working state and block entities live in sparse side records (cell_gas_t, cell_dynamics_t,
// chunk_block_entity_t) keyed by cell index.
//
// cell_word_t, chunk_strata_t and cell_gas_t cross the plug-in ABI; their layouts are fixed byte for byte and
// checked below, as are those of cell_stratum_t, cell_gas_entry_t and cell_dynamics_t.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

// ---- addressing ---------------------------------------------------------------------------------------------

constexpr int32_t CHUNK_SIZE = 64;
constexpr uint32_t CHUNK_CELL_COUNT = 262144;
constexpr uint32_t CHUNK_BRICK_COUNT = 64;
// The low 18 bits that hold a cell index.
constexpr uint32_t CELL_INDEX_MASK = CHUNK_CELL_COUNT - 1;
// The cell index returned for coordinates that name no cell of a chunk; any index above CELL_INDEX_MASK
// counts as no cell.
constexpr uint32_t CELL_INDEX_NONE = 0xFFFFFFFFu;
// The brick number returned for a cell index that names no cell.
constexpr uint32_t CELL_BRICK_NONE = CHUNK_BRICK_COUNT;

// The chunk that holds a cell; the key of the chunk store, compared and hashed as its 12 bytes.
struct chunk_pos_t {
    int32_t x;
    int32_t y;
    int32_t z;
};

static_assert(sizeof(chunk_pos_t) == 12);
static_assert(offsetof(chunk_pos_t, x) == 0);
static_assert(offsetof(chunk_pos_t, y) == 4);
static_assert(offsetof(chunk_pos_t, z) == 8);

// The chunk holding the world cell (x, y, z): each coordinate floor-divided by 64.
constexpr chunk_pos_t chunk_pos_from_cell(int32_t x, int32_t y, int32_t z) {
    // An arithmetic shift is a floor division, also for negative coordinates.
    return chunk_pos_t{x >> 6, y >> 6, z >> 6};
}

// True when both positions hold the same 12 bytes. Both must point to valid positions.
bool chunk_pos_equal(const chunk_pos_t *a, const chunk_pos_t *b);

// The local coordinate (0..63) of a world coordinate inside its chunk: the coordinate minus 64 times the chunk's.
constexpr int32_t cell_local_coord(int32_t coord) {
    return coord & (CHUNK_SIZE - 1);
}

// True when index names a cell of a chunk (0..262143).
constexpr bool cell_index_valid(uint32_t index) {
    return index <= CELL_INDEX_MASK;
}

// The cell index of local coordinates; CELL_INDEX_NONE when any of them lies outside 0..63.
constexpr uint32_t cell_index_from_local(int32_t lx, int32_t ly, int32_t lz) {
    if (static_cast<uint32_t>(lx) > 63u || static_cast<uint32_t>(ly) > 63u || static_cast<uint32_t>(lz) > 63u) {
        return CELL_INDEX_NONE;
    }
    return static_cast<uint32_t>(lx) + 64u * static_cast<uint32_t>(lz) + 4096u * static_cast<uint32_t>(ly);
}

// The cell index of a world cell inside its own chunk.
constexpr uint32_t cell_index_from_world(int32_t x, int32_t y, int32_t z) {
    return cell_index_from_local(cell_local_coord(x), cell_local_coord(y), cell_local_coord(z));
}

// The local coordinates of a cell index. False, leaving the outputs untouched, for an index above 262143.
// The outputs must be valid pointers.
constexpr bool cell_index_to_local(uint32_t index, int32_t *lx, int32_t *ly, int32_t *lz) {
    if (!cell_index_valid(index)) {
        return false;
    }
    *lx = static_cast<int32_t>(index & 63u);
    *lz = static_cast<int32_t>((index >> 6) & 63u);
    *ly = static_cast<int32_t>(index >> 12);
    return true;
}

// The brick (0..63) of local coordinates; CELL_BRICK_NONE when any of them lies outside 0..63.
constexpr uint32_t cell_brick_from_local(int32_t lx, int32_t ly, int32_t lz) {
    if (static_cast<uint32_t>(lx) > 63u || static_cast<uint32_t>(ly) > 63u || static_cast<uint32_t>(lz) > 63u) {
        return CELL_BRICK_NONE;
    }
    return (static_cast<uint32_t>(lx) >> 4) + 4u * (static_cast<uint32_t>(lz) >> 4) +
           16u * (static_cast<uint32_t>(ly) >> 4);
}

// The brick (0..63) of a cell index; CELL_BRICK_NONE for an index above 262143.
constexpr uint32_t cell_brick_from_index(uint32_t index) {
    if (!cell_index_valid(index)) {
        return CELL_BRICK_NONE;
    }
    return ((index & 63u) >> 4) + 4u * (((index >> 6) & 63u) >> 4) + 16u * ((index >> 12) >> 4);
}

// The bit of a cell's brick in a dirty-brick mask; 0 for an index above 262143, so that marking an absent
// cell changes nothing.
constexpr uint64_t cell_brick_bit(uint32_t index) {
    return cell_index_valid(index) ? uint64_t{1} << cell_brick_from_index(index) : 0;
}

// ---- cell word ----------------------------------------------------------------------------------------------

typedef uint64_t cell_word_t;

constexpr uint32_t CELL_WORD_BLOCK_SHIFT = 0;
constexpr uint32_t CELL_WORD_SHAPE_SHIFT = 16;
constexpr uint32_t CELL_WORD_ORIENTATION_SHIFT = 24;
constexpr uint32_t CELL_WORD_COLOR_SHIFT = 30;
constexpr uint32_t CELL_WORD_COLOR_PRESENT_SHIFT = 42;
constexpr uint32_t CELL_WORD_RESERVED_SHIFT = 43;
constexpr uint32_t CELL_WORD_FILL_SHIFT = 51;
constexpr uint32_t CELL_WORD_MULTIBLOCK_SHIFT = 61;
constexpr uint32_t CELL_WORD_PHASE_SHIFT = 62;

constexpr cell_word_t CELL_WORD_BLOCK_MASK = cell_word_t{0xFFFF} << CELL_WORD_BLOCK_SHIFT;
constexpr cell_word_t CELL_WORD_SHAPE_MASK = cell_word_t{0xFF} << CELL_WORD_SHAPE_SHIFT;
constexpr cell_word_t CELL_WORD_ORIENTATION_MASK = cell_word_t{0x3F} << CELL_WORD_ORIENTATION_SHIFT;
// The 13-bit colour value: the 12 tint bits and the present bit above them.
constexpr cell_word_t CELL_WORD_COLOR_MASK = cell_word_t{0x1FFF} << CELL_WORD_COLOR_SHIFT;
constexpr cell_word_t CELL_WORD_COLOR_PRESENT_MASK = cell_word_t{1} << CELL_WORD_COLOR_PRESENT_SHIFT;
constexpr cell_word_t CELL_WORD_RESERVED_MASK = cell_word_t{0xFF} << CELL_WORD_RESERVED_SHIFT;
constexpr cell_word_t CELL_WORD_FILL_MASK = cell_word_t{0xFF} << CELL_WORD_FILL_SHIFT;
constexpr cell_word_t CELL_WORD_ZERO_MASK = cell_word_t{0x3} << 59;
constexpr cell_word_t CELL_WORD_MULTIBLOCK_MASK = cell_word_t{1} << CELL_WORD_MULTIBLOCK_SHIFT;
constexpr cell_word_t CELL_WORD_PHASE_MASK = cell_word_t{0x3} << CELL_WORD_PHASE_SHIFT;

// What the reserved bits hold in every cell word the system builds.
constexpr uint8_t CELL_WORD_RESERVED_VALUE = 255;
// The fill of a full cell; a stored fill of 0 reads as this.
constexpr uint8_t CELL_FILL_FULL = 255;
// The present bit of a 13-bit colour value.
constexpr uint16_t CELL_COLOR_PRESENT = 0x1000;

constexpr uint8_t CELL_PHASE_SOLID = 0;
constexpr uint8_t CELL_PHASE_LIQUID = 1;
constexpr uint8_t CELL_PHASE_GAS = 2;

// Axis of an unshaped cell.
constexpr uint8_t CELL_AXIS_Y = 0;
constexpr uint8_t CELL_AXIS_X = 1;
constexpr uint8_t CELL_AXIS_Z = 2;

static_assert(sizeof(cell_word_t) == 8);
// The fields (the colour value including its present bit) tile the 64 bits without overlap or gap.
static_assert(std::popcount(CELL_WORD_BLOCK_MASK) + std::popcount(CELL_WORD_SHAPE_MASK) +
                      std::popcount(CELL_WORD_ORIENTATION_MASK) + std::popcount(CELL_WORD_COLOR_MASK) +
                      std::popcount(CELL_WORD_RESERVED_MASK) + std::popcount(CELL_WORD_FILL_MASK) +
                      std::popcount(CELL_WORD_ZERO_MASK) + std::popcount(CELL_WORD_MULTIBLOCK_MASK) +
                      std::popcount(CELL_WORD_PHASE_MASK) ==
                  64,
              "cell word fields overlap");
static_assert((CELL_WORD_BLOCK_MASK | CELL_WORD_SHAPE_MASK | CELL_WORD_ORIENTATION_MASK | CELL_WORD_COLOR_MASK |
               CELL_WORD_RESERVED_MASK | CELL_WORD_FILL_MASK | CELL_WORD_ZERO_MASK | CELL_WORD_MULTIBLOCK_MASK |
               CELL_WORD_PHASE_MASK) == ~cell_word_t{0},
              "cell word fields leave a gap");
static_assert(CELL_WORD_COLOR_PRESENT_MASK == (cell_word_t{CELL_COLOR_PRESENT} << CELL_WORD_COLOR_SHIFT),
              "the present bit is the top bit of the colour value");

// Reading fields.
constexpr uint16_t cell_word_block(cell_word_t w) {
    return static_cast<uint16_t>(w >> CELL_WORD_BLOCK_SHIFT);
}
constexpr uint8_t cell_word_shape(cell_word_t w) {
    return static_cast<uint8_t>(w >> CELL_WORD_SHAPE_SHIFT);
}
// All six orientation bits: the orientation of a shaped cell, or axis | spin << 2 of an unshaped one.
constexpr uint8_t cell_word_orientation(cell_word_t w) {
    return static_cast<uint8_t>((w & CELL_WORD_ORIENTATION_MASK) >> CELL_WORD_ORIENTATION_SHIFT);
}
// The axis (bits 24-25) and spin (bits 26-27) of an unshaped cell.
constexpr uint8_t cell_word_axis(cell_word_t w) {
    return static_cast<uint8_t>((w >> 24) & 0x3);
}
constexpr uint8_t cell_word_spin(cell_word_t w) {
    return static_cast<uint8_t>((w >> 26) & 0x3);
}
// The 13-bit colour value (tint and present bit).
constexpr uint16_t cell_word_color(cell_word_t w) {
    return static_cast<uint16_t>((w & CELL_WORD_COLOR_MASK) >> CELL_WORD_COLOR_SHIFT);
}
constexpr bool cell_word_color_present(cell_word_t w) {
    return (w & CELL_WORD_COLOR_PRESENT_MASK) != 0;
}
constexpr uint8_t cell_word_reserved(cell_word_t w) {
    return static_cast<uint8_t>(w >> CELL_WORD_RESERVED_SHIFT);
}
// The height of the main content, 1..255; a stored fill of 0 reads as full (255).
constexpr uint8_t cell_word_fill(cell_word_t w) {
    uint8_t fill = static_cast<uint8_t>(w >> CELL_WORD_FILL_SHIFT);
    return fill == 0 ? CELL_FILL_FULL : fill;
}
constexpr bool cell_word_multiblock(cell_word_t w) {
    return (w & CELL_WORD_MULTIBLOCK_MASK) != 0;
}
constexpr uint8_t cell_word_phase(cell_word_t w) {
    return static_cast<uint8_t>(w >> CELL_WORD_PHASE_SHIFT);
}

// Replacing one field; every other bit of the word stays. Values wider than their field are cut to it.
constexpr cell_word_t cell_word_with_block(cell_word_t w, uint16_t block) {
    return (w & ~CELL_WORD_BLOCK_MASK) | (cell_word_t{block} << CELL_WORD_BLOCK_SHIFT);
}
constexpr cell_word_t cell_word_with_shape(cell_word_t w, uint8_t shape) {
    return (w & ~CELL_WORD_SHAPE_MASK) | (cell_word_t{shape} << CELL_WORD_SHAPE_SHIFT);
}
constexpr cell_word_t cell_word_with_orientation(cell_word_t w, uint8_t orientation) {
    return (w & ~CELL_WORD_ORIENTATION_MASK) |
           ((cell_word_t{orientation} << CELL_WORD_ORIENTATION_SHIFT) & CELL_WORD_ORIENTATION_MASK);
}
// Replaces the 13-bit colour value, present bit included.
constexpr cell_word_t cell_word_with_color(cell_word_t w, uint16_t color) {
    return (w & ~CELL_WORD_COLOR_MASK) | ((cell_word_t{color} << CELL_WORD_COLOR_SHIFT) & CELL_WORD_COLOR_MASK);
}
// Sets or clears the present bit alone; the tint bits stay.
constexpr cell_word_t cell_word_with_color_present(cell_word_t w, bool present) {
    return present ? (w | CELL_WORD_COLOR_PRESENT_MASK) : (w & ~CELL_WORD_COLOR_PRESENT_MASK);
}
constexpr cell_word_t cell_word_with_reserved(cell_word_t w, uint8_t reserved) {
    return (w & ~CELL_WORD_RESERVED_MASK) | (cell_word_t{reserved} << CELL_WORD_RESERVED_SHIFT);
}
// Stores the fill as given: 0 and 255 both mean full.
constexpr cell_word_t cell_word_with_fill(cell_word_t w, uint8_t fill) {
    return (w & ~CELL_WORD_FILL_MASK) | (cell_word_t{fill} << CELL_WORD_FILL_SHIFT);
}
constexpr cell_word_t cell_word_with_multiblock(cell_word_t w, bool multiblock) {
    return multiblock ? (w | CELL_WORD_MULTIBLOCK_MASK) : (w & ~CELL_WORD_MULTIBLOCK_MASK);
}
constexpr cell_word_t cell_word_with_phase(cell_word_t w, uint8_t phase) {
    return (w & ~CELL_WORD_PHASE_MASK) | ((cell_word_t{phase} << CELL_WORD_PHASE_SHIFT) & CELL_WORD_PHASE_MASK);
}

// A cell word as the system builds one: the fields given, 255 in the reserved bits, bits 59-60 and the
// multiblock bit clear. The orientation keeps its low 6 bits, the colour its low 13, the phase its low 2.
constexpr cell_word_t cell_word_make(uint16_t block, uint8_t shape, uint8_t orientation, uint16_t color, uint8_t fill,
                                     uint8_t phase) {
    cell_word_t w = cell_word_with_reserved(0, CELL_WORD_RESERVED_VALUE);
    w = cell_word_with_block(w, block);
    w = cell_word_with_shape(w, shape);
    w = cell_word_with_orientation(w, orientation);
    w = cell_word_with_color(w, color);
    w = cell_word_with_fill(w, fill);
    return cell_word_with_phase(w, phase);
}

// The orientation bits of an unshaped cell: axis (0 Y, 1 X, 2 Z) in bits 0-1, spin in bits 2-3.
constexpr uint8_t cell_axis_spin_pack(uint8_t axis, uint8_t spin) {
    return static_cast<uint8_t>((axis & 0x3) | (spin & 0x3) << 2);
}

// A 13-bit colour value from three 4-bit channels, with the present bit set; wider channels are cut to 4 bits.
constexpr uint16_t cell_color_pack(uint8_t red, uint8_t green, uint8_t blue) {
    return static_cast<uint16_t>((red & 0xF) | (green & 0xF) << 4 | (blue & 0xF) << 8 | CELL_COLOR_PRESENT);
}
// The channels (0..15) of a 13-bit colour value.
constexpr uint8_t cell_color_red(uint16_t color) {
    return static_cast<uint8_t>(color & 0xF);
}
constexpr uint8_t cell_color_green(uint16_t color) {
    return static_cast<uint8_t>((color >> 4) & 0xF);
}
constexpr uint8_t cell_color_blue(uint16_t color) {
    return static_cast<uint8_t>((color >> 8) & 0xF);
}

// ---- strata and descriptors ---------------------------------------------------------------------------------

constexpr uint32_t CELL_STRATA_MAX = 15;

// One layer stacked above a cell's main content. top is the height of its upper surface on the fill's 0..255
// scale, measured from the cell floor.
struct cell_stratum_t {
    uint16_t block;
    uint8_t top;
    uint8_t phase;
};

static_assert(sizeof(cell_stratum_t) == 4);
static_assert(offsetof(cell_stratum_t, block) == 0);
static_assert(offsetof(cell_stratum_t, top) == 2);
static_assert(offsetof(cell_stratum_t, phase) == 3);

// A cell's content apart from its gases: the unit of a chunk's palette. Only the first strata_count strata
// mean anything; the rest may hold anything and are never compared, written or read.
struct cell_desc_t {
    cell_word_t word;
    uint8_t strata_count;
    cell_stratum_t strata[CELL_STRATA_MAX];
};

// True when both descriptors have the same cell word, the same strata count and the same first strata-count
// strata. A count above 15 compares 15 strata. A null descriptor equals only another null.
bool cell_desc_equal(const cell_desc_t *a, const cell_desc_t *b);

// The strata of one cell as handed to callers (plug-in ABI, 68 bytes). Entries past count are not written.
struct chunk_strata_t {
    uint32_t cell_index;
    uint8_t count;
    uint8_t pad0;
    cell_stratum_t strata[CELL_STRATA_MAX];
    uint8_t pad1[2];
};

static_assert(sizeof(chunk_strata_t) == 68);
static_assert(offsetof(chunk_strata_t, cell_index) == 0);
static_assert(offsetof(chunk_strata_t, count) == 4);
static_assert(offsetof(chunk_strata_t, pad0) == 5);
static_assert(offsetof(chunk_strata_t, strata) == 6);
static_assert(offsetof(chunk_strata_t, pad1) == 66);

// ---- gases --------------------------------------------------------------------------------------------------

constexpr uint32_t CELL_GAS_ENTRY_MAX = 8;
constexpr uint16_t CELL_GAS_AMOUNT_MAX = 65535;
// Gas record flag: the free space of the cell holds nothing.
constexpr uint8_t CELL_GAS_FLAG_VACUUM = 1;

// One gas of a cell, and the element of the lists handed to the gas setters.
struct cell_gas_entry_t {
    uint16_t block;
    uint16_t amount;
    uint8_t phase;
    uint8_t pad;
};

static_assert(sizeof(cell_gas_entry_t) == 6);
static_assert(offsetof(cell_gas_entry_t, block) == 0);
static_assert(offsetof(cell_gas_entry_t, amount) == 2);
static_assert(offsetof(cell_gas_entry_t, phase) == 4);
static_assert(offsetof(cell_gas_entry_t, pad) == 5);

// The gas record of one cell (plug-in ABI, 56 bytes). A stored record keeps its entries sorted by (block, phase)
// without duplicates, block and amount non-zero, phase 0..2, amounts saturated at 65535, entries past count
// zero; a record of count 0 exists only while its flags are non-zero.
struct cell_gas_t {
    uint32_t cell_index;
    uint8_t count;
    uint8_t flags;
    cell_gas_entry_t entries[CELL_GAS_ENTRY_MAX];
    uint8_t pad[2];
};

static_assert(sizeof(cell_gas_t) == 56);
static_assert(offsetof(cell_gas_t, cell_index) == 0);
static_assert(offsetof(cell_gas_t, count) == 4);
static_assert(offsetof(cell_gas_t, flags) == 5);
static_assert(offsetof(cell_gas_t, entries) == 6);
static_assert(offsetof(cell_gas_t, pad) == 54);

// ---- dynamics -----------------------------------------------------------------------------------------------

// Activity tiers a dynamics record can be awake in.
constexpr uint8_t CELL_TIER_KINETIC = 1;
constexpr uint8_t CELL_TIER_THERMAL = 2;
constexpr uint8_t CELL_TIER_THIRD = 4;
constexpr uint8_t CELL_TIER_ALL = CELL_TIER_KINETIC | CELL_TIER_THERMAL | CELL_TIER_THIRD;

// The physics' working state of one cell. The chunk stores, sorts, counts and serialises it; the physics alone
// gives the values their meaning. A record with no tier bit and no wet block is removed by the operations that
// clear tiers or wetness.
struct cell_dynamics_t {
    uint32_t cell_index;
    float temperature_delta; // kelvin above the ambient temperature
    float second_thermal;    // written together with the temperature delta
    float latent_heat;       // stored latent heat
    float burn_time;         // burn time left; 0 whenever burning_block is 0
    uint16_t burning_block;  // the block that burns; 0 none
    uint16_t wet_block;      // the liquid block wetting the cell; 0 none
    uint8_t tiers;           // CELL_TIER_* bits the cell is awake in
    uint8_t glow_sent;       // the cell's glow has been reported
    uint8_t fall_state[2];
};

static_assert(sizeof(cell_dynamics_t) == 28);
static_assert(offsetof(cell_dynamics_t, cell_index) == 0);
static_assert(offsetof(cell_dynamics_t, temperature_delta) == 4);
static_assert(offsetof(cell_dynamics_t, second_thermal) == 8);
static_assert(offsetof(cell_dynamics_t, latent_heat) == 12);
static_assert(offsetof(cell_dynamics_t, burn_time) == 16);
static_assert(offsetof(cell_dynamics_t, burning_block) == 20);
static_assert(offsetof(cell_dynamics_t, wet_block) == 22);
static_assert(offsetof(cell_dynamics_t, tiers) == 24);
static_assert(offsetof(cell_dynamics_t, glow_sent) == 25);
static_assert(offsetof(cell_dynamics_t, fall_state) == 26);

// ---- block entities -----------------------------------------------------------------------------------------

// One block entity held by a chunk. The chunk owns the payload: the type's instance, made and destroyed by the
// type's callbacks, or, when type_index is 0 (the type is not registered here), raw_size raw bytes.
struct chunk_block_entity_t {
    uint32_t cell_index;
    uint16_t type_index; // block-entity registry index; 0 when the type is not registered here
    const char *type_id; // interned
    uint8_t awake;
    const char *pattern_id; // interned multiblock pattern id; null when not part of a multiblock
    uint8_t rotation;       // 0..3
    uint8_t state;          // byte carried with the membership
    int32_t master_x;       // world cell of the multiblock's master
    int32_t master_y;
    int32_t master_z;
    uint32_t raw_size; // bytes of a raw payload
    void *payload;
};

// A block entity's multiblock membership as a chunk reports it.
struct chunk_multiblock_ref_t {
    const char *pattern_id; // interned
    uint8_t rotation;       // 0..3
    uint8_t state;
    int32_t master_x;
    int32_t master_y;
    int32_t master_z;
};
