// The chunk record and the helpers that the chunk's source files share. Only the chunk module (chunk.cpp,
// chunk_side.cpp, chunk_snapshot.cpp, chunk_format.cpp) and white-box tests include this header; everyone
// else goes through world/chunk.h.
#pragma once

#include "world/chunk.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct chunk_side_map_t;

struct chunk_t {
    // cell storage
    chunk_pos_t pos;
    cell_desc_t *palette; // shared array, never null
    uint16_t palette_count;
    uint16_t palette_capacity;
    uint32_t *palette_table; // owned by the chunk, never shared; null in a view (see chunk.cpp)
    uint32_t palette_table_size;
    uint16_t *cell_index; // shared array of CHUNK_CELL_COUNT entries, or null: every cell uses entry 0
    uint32_t revision;
    uint64_t dirty_bricks; // accessed only atomically (chunk_dirty_mark, chunk_dirty_bricks_take)

    // dynamics
    cell_dynamics_t *dynamics; // shared array, or null; see "side record arrays" below
    uint32_t dynamics_count;
    uint32_t dynamics_capacity;
    uint8_t dynamics_unsorted;      // records [0, count) are not in cell order
    chunk_side_map_t *dynamics_map; // owned by the chunk, never shared; null in a view
    int32_t awake_counts[3];        // tier bits 1, 2, 4
    uint64_t tier_stamps[3];
    uint32_t tier_cursors[3];

    // gases
    cell_gas_t *gases; // shared array, or null; kept like the dynamics
    uint32_t gas_count;
    uint32_t gas_capacity;
    uint8_t gas_unsorted;
    chunk_side_map_t *gas_map;

    // publishing
    uint32_t change_counter;
    uint32_t published_counter;
    chunk_snapshot_t *snapshot; // read and swapped only under snapshot_flag
    uint8_t snapshot_flag;      // spin flag, accessed only atomically

    // block entities (owned, never shared)
    chunk_block_entity_t *entities;
    uint32_t entity_count;
    uint32_t entity_capacity;
    uint32_t awake_entities;
    uint32_t entity_counter;
    uint8_t *entity_blob; // shared array: the encoded entity list after its length field, or null
    uint32_t entity_blob_size;
    uint32_t entity_blob_counter;
};

struct chunk_snapshot_t {
    uint32_t refs; // accessed only atomically
    chunk_t view;
};

// ---- shared arrays -----------------------------------------------------------------------------------------------
//
// A shared array is one allocation: a 16-byte header whose first four bytes are the atomic reference count,
// then the elements. The chunk keeps a pointer to the first element.

constexpr size_t CHUNK_SHARED_HEADER = 16;
// Byte offset in the header of the block's pool kind + 1 (0: an ordinary allocation); see "block pools" below.
constexpr size_t CHUNK_SHARED_POOL_TAG = 4;

// A new array of bytes element bytes (zeroed when zero is set) with reference count 1; null on failure.
void *chunk_shared_alloc(size_t bytes, bool zero);
// Resizes an array whose reference count is 1, keeping the count; null on failure (the old one stays).
void *chunk_shared_realloc(void *elements, size_t bytes);
// A new array of bytes element bytes holding the first copy_bytes of source, count 1; null on failure.
void *chunk_shared_copy(const void *source, size_t copy_bytes, size_t bytes);
// Takes one more reference; null is ignored.
void chunk_shared_retain(void *elements);
// Drops one reference and frees the array when it was the last; null is ignored.
void chunk_shared_release(void *elements);
// The current reference count; 0 for null. Acquire pairs with the release of a snapshot that dropped its reference,
// so that a writer seeing 1 writes only after that reader's last read.
inline uint32_t chunk_shared_refs(const void *elements) {
    if (elements == nullptr) {
        return 0;
    }
    auto *count = reinterpret_cast<uint32_t *>(const_cast<uint8_t *>(static_cast<const uint8_t *>(elements)) -
                                               CHUNK_SHARED_HEADER);
    return std::atomic_ref<uint32_t>(*count).load(std::memory_order_acquire);
}

// ---- block pools ---------------------------------------------------------------------------------------------------
//
// The big blocks of a chunk that come and go while a world runs: the cell index (a copy is made before every write
// to a chunk whose cells a snapshot shares, and the snapshot's is freed when it is released) and the page table of a
// side-record cell map (made when a chunk's records pass the map threshold and freed when few are left). Freed to
// the C library, blocks of this size go back to the system and every page of the next one is faulted in again on
// first write; a pool of each kind keeps freed blocks, with the memory the system has already given them, for the
// next taker. A pool keeps at most CHUNK_POOL_BLOCKS blocks and CHUNK_POOL_BYTES bytes that were written; a block
// beyond either goes back to the C library. Any thread may take and give (one mutex per kind, held for a few
// instructions).
//
// Other shared arrays of at least CHUNK_POOL_ARRAY_MIN bytes with their header (the side record arrays of busy chunks
// and their copies) come from pools of blocks in powers of two up to CHUNK_POOL_ARRAY_MAX: an array that grows moves
// into the next size's block and gives its old one back for the next array that grows that far. Each of these pools
// keeps at most CHUNK_POOL_ARRAY_BYTES written bytes.
//
// Warming: a take that finds its pool empty marks the kind as wanted, and chunk_pool_warm (run by the server on a
// worker after its tick, never on the simulation thread) fills the pools of wanted kinds with new blocks whose every
// page it has written. On a system where a page is expensive the first time it is written, the simulation then finds
// its growing arrays in memory that is already there. Warm blocks are bounded per kind (CHUNK_POOL_WARM_BYTES, twice
// that for warm map blocks, at least one block). A cell map starts in a plain block, writing only the pages it uses,
// and moves into a warm one when it reaches pages it never wrote.

enum chunk_pool_kind_t : uint32_t {
    CHUNK_POOL_CELL_INDEX = 0, // a shared cell index array: header and CHUNK_CELL_COUNT u16 entries
    CHUNK_POOL_SIDE_MAP,       // the pages of a cell map: a u32 entry for every cell (chunk_side.cpp)
    CHUNK_POOL_SIDE_MAP_WARM,  // the same blocks written whole, which a growing map moves into (chunk_side.cpp)
    CHUNK_POOL_ARRAY_FIRST,    // shared arrays: blocks of CHUNK_POOL_ARRAY_MIN << (kind - CHUNK_POOL_ARRAY_FIRST) bytes
    CHUNK_POOL_KINDS = CHUNK_POOL_ARRAY_FIRST + 8,
};
constexpr uint32_t CHUNK_POOL_BLOCKS = 256;
constexpr size_t CHUNK_POOL_BYTES = size_t{32} << 20;      // per kind
constexpr size_t CHUNK_POOL_ARRAY_BYTES = size_t{8} << 20; // per kind of shared-array blocks, which are many kinds
constexpr size_t CHUNK_POOL_ARRAY_MIN = size_t{64} << 10;
constexpr size_t CHUNK_POOL_ARRAY_MAX = CHUNK_POOL_ARRAY_MIN << (CHUNK_POOL_KINDS - 1 - CHUNK_POOL_ARRAY_FIRST);
constexpr size_t CHUNK_POOL_WARM_BYTES = size_t{4} << 20; // per kind
// The page block of a cell map: an entry for every cell.
constexpr size_t CHUNK_SIDE_MAP_BLOCK = sizeof(uint32_t) * CHUNK_CELL_COUNT;

// The size of a block of the kind.
size_t chunk_pool_block_size(chunk_pool_kind_t kind);
// A block of the kind's size whose contents are undefined: a pooled one when there is one, else a new one; null when
// memory runs out. touched (may be null) receives how many bytes from the block's start have been written before
// (0 for a new block), which the taker hands back with chunk_pool_give.
void *chunk_pool_take(chunk_pool_kind_t kind, size_t *touched);
// A pooled block of which more than beyond bytes have been written, with that count in touched; null when the pool
// holds none (the kind is then wanted warm, as by an empty take). Never makes a new block.
void *chunk_pool_take_touched(chunk_pool_kind_t kind, size_t beyond, size_t *touched);
// Gives a block taken with chunk_pool_take back, with the bytes from its start that may have been written; null is
// ignored.
void chunk_pool_give(chunk_pool_kind_t kind, void *block, size_t touched);
// Frees every pooled block.
void chunk_pool_drain(void);
// Blocks held by the pool of the kind.
uint32_t chunk_pool_count(chunk_pool_kind_t kind);
// The shared-array pool whose blocks hold bytes (header included), or CHUNK_POOL_KINDS when such an array is an
// ordinary allocation.
chunk_pool_kind_t chunk_pool_array_kind(size_t bytes);

// ---- side record arrays ------------------------------------------------------------------------------------------
//
// The dynamics and gas arrays hold their count records in slots [0, count). A chunk with few records keeps them
// sorted by cell index and finds them by binary search; an insert or a removal moves the records behind it, which
// costs little while there are few. Past CHUNK_SIDE_MAP_MIN records the chunk gives the array a cell map, a table
// from cell index to slot in two levels (a page of 64 entries per row of cells along x): a lookup then costs two reads,
// an insert appends and a removal moves the last record into the hole, so every edit costs the same however many
// records there are and wherever they lie.
// Such an array leaves cell order and is put back in order (chunk_side_sort) only when order is asked for: before it
// is shared with a snapshot, when chunk_dynamics_at / chunk_gas_at read by position and when the format writer writes
// it. A shared array is therefore always in order, and so is every snapshot view, which has no map and uses binary
// search. Only the thread that writes a chunk reads it live (every other thread reads its snapshots), so putting a
// live chunk's array in order on a read is safe.
//
// A map takes 32 KiB plus 64 bytes for each run of 16 cells along x that holds a record (runs emptied since the array
// was last put in order may keep theirs). It is made when an array grows past the threshold or is read from the format
// with many records, outlives publishing (copying a shared array keeps every record in its slot) and is dropped when
// the array is put in order with half the threshold or fewer records left.

constexpr uint32_t CHUNK_SIDE_MAP_MIN = 64;
// Arrays read in from the format with at least this many records get their map at once.
constexpr uint32_t CHUNK_SIDE_MAP_LOAD = 1024;

// Puts both record arrays of a chunk in cell order (see above). Never needs memory to succeed.
void chunk_side_sort(chunk_t *chunk);
// Puts the arrays of a live chunk in order for a reader (nothing to do for a view, whose arrays always are).
void chunk_side_ordered(const chunk_t *chunk);
// Gives the chunk's record arrays with at least CHUNK_SIDE_MAP_LOAD records their maps (the format reader). Without
// memory for one an array simply goes without.
void chunk_side_maps_load(chunk_t *chunk);
// Frees the chunk's cell maps (chunk_destroy).
void chunk_side_maps_free(chunk_t *chunk);

// ---- helpers shared by the chunk's files ---------------------------------------------------------------------------

// Index 0, 1, 2 of tier bit 1, 2, 4.
constexpr uint8_t CHUNK_TIER_BITS[3] = {CELL_TIER_KINETIC, CELL_TIER_THERMAL, CELL_TIER_THIRD};

// Takes the chunk's snapshot spin flag / clears it. The critical sections are a few instructions.
void chunk_snapshot_flag_take(chunk_t *chunk);
void chunk_snapshot_flag_drop(chunk_t *chunk);
// Atomically ORs bits into the dirty-brick mask.
void chunk_dirty_mark(chunk_t *chunk, uint64_t bits);
// Destroys a block entity's payload through its type's destroy callback, or frees it as raw bytes when its
// type index names no registered type.
void chunk_entity_payload_destroy(const chunk_block_entity_t *entity);
// Estimated encoded size of the chunk's block-entity list (without the leading length field).
uint64_t _chunk_entities_encoded_size(const chunk_t *chunk);
// Writes the section length and the block-entity list encoding at the writer's position. A type's failing
// serialize callback sets the writer's error. The result is the writer's health.
bool _chunk_entities_write_array(const chunk_t *chunk, net_buffer_t *writer);
// Normalises a gas list into out (at least CELL_GAS_ENTRY_MAX entries): entries of block 0 or amount 0 dropped,
// phases clamped to gas, sorted by (block, phase), equal pairs merged with saturating amounts. False for a ninth
// distinct (block, phase). A null list is the empty list.
bool chunk_gas_normalise(const cell_gas_entry_t *entries, uint32_t count, cell_gas_entry_t *out, uint8_t *out_count);
// The next n bytes of a reading buffer, moving past them; null (setting the buffer's error) when fewer remain.
// Lets the readers look at packed data and payloads in place instead of copying them out first.
const uint8_t *chunk_reader_take(net_buffer_t *reader, uint64_t n);

// ---- packed cell index (chunk_index.cpp) ---------------------------------------------------------------------------
//
// The cell index of the format: CHUNK_CELL_COUNT palette indices of bits bits each (1..16), least significant bit
// first, in cell-index order, bits x 32,768 bytes in all. Vector kernels are chosen once at run time from what the
// processor supports; every kernel writes and reads exactly the same bytes.

// Instruction sets of the packed-index kernels, in rising order.
enum chunk_index_isa_t : uint32_t { CHUNK_INDEX_SCALAR = 0, CHUNK_INDEX_SSSE3 = 1, CHUNK_INDEX_AVX2 = 2 };

// Bits per cell the writer uses: 1 for up to two entries, else the smallest b >= 2 with 2^b >= palette_count.
uint32_t chunk_index_bits(uint32_t palette_count);
// Packs the index into out (bits x 32,768 bytes). Values not below palette_count (or too wide for bits) are
// written as 0. Does nothing for a null pointer, a palette count of 0 or bits outside 1..16.
void chunk_index_pack(const uint16_t *index, uint32_t palette_count, uint32_t bits, uint8_t *out);
// Unpacks bits x 32,768 bytes into the index. Values not below palette_count become 0; returns how many did.
uint32_t chunk_index_unpack(const uint8_t *in, uint32_t palette_count, uint32_t bits, uint16_t *index);
// The best set this processor runs; the kernels use it unless a test chose another.
chunk_index_isa_t chunk_index_isa_best();
// Test and benchmark hook: use isa, or the best supported set below it; returns the set now in use. Meant for a
// single-threaded test: a codec running meanwhile on another thread may use either set (both are correct).
chunk_index_isa_t chunk_index_isa_set(chunk_index_isa_t isa);
