// Chunks: the 262,144 cells of one 64 x 64 x 64 chunk, their sparse side records, snapshots of them for
// other threads, and chunk format 14, the one binary form of a chunk's content.
//
// Cells. A chunk stores each distinct cell descriptor (cell word plus strata, world/cell.h) once in its
// palette and, once any cell differs from entry 0, a 16-bit palette index per cell. A uniform chunk (open
// air, solid rock) has a palette of one and no index at all. Palette entries are never removed or reordered:
// a descriptor keeps its index for the chunk's life, and the index array, once made, is kept. The palette
// holds at most 65,535 entries; a write that needs one more fails. Index values at or past the palette count
// never come out of a healthy chunk; readers take them as entry 0.
//
// Side records. Three sparse arrays hold records only for the cells that need them, one per cell, in cell-index
// order wherever they are read by position (the *_at calls, the format, snapshots): the dynamics records the
// physics works on (with the awake count of each tier kept exact), the gas records, and the block entities, whose
// payloads the chunk owns and destroys through their type's callbacks. Looking a record up, adding one and removing
// one cost the same however many records a chunk holds. Mutations of
// side records bump the change counter (which the next snapshot publish looks at) but never the revision or
// the dirty bricks: a caller that wants the renderer to see them touches the cell through the chunk store.
//
// Counters. The revision grows on every change of a cell's descriptor; the dirty-brick mask gets bit n (brick
// n of world/cell.h) for every cell changed and is taken atomically by the mesher.
//
// Snapshots. The palette, the cell index, the dynamics, the gases and the encoded block-entity list (the
// "entity blob") are shared arrays: a 16-byte header with an atomic reference count in front of the
// elements. chunk_snapshot_publish makes an immutable snapshot that shares them by reference; the chunk copies
// an array before it next writes into one that is shared, so a snapshot never changes and may outlive its
// chunk. A snapshot's view is a read-only chunk_t accepted by every operation here that does not mutate
// (cell and palette reads, side-record reads, chunk_entity_multiblock_at, which answers from the blob, and
// the format writer and bound). A view must never be passed to a mutating operation or to chunk_destroy.
//
// Concurrency. A chunk has no lock of its own: one thread at a time mutates it (the server's world lock, on
// the client the chunk store's edit mutex), and publishes; every other thread reads published snapshots.
// Any thread may call chunk_dirty_bricks_take, chunk_snapshot_acquire, chunk_snapshot_revision_get and
// chunk_snapshot_release at any time. The snapshot pointer is guarded by a per-chunk spin flag; lock order:
// the chunk store's edit mutex, then its table mutex, then a chunk's snapshot flag.
//
// Every operation takes the chunk first and does nothing (answering 0, false or null) for a null chunk.
// Cell indices above 262143 count as absent. Messages use the tag "Chunk".
//
// Format 14 (all fields in net_buffer_t encoding: little-endian integers, IEEE-754 floats, strings as a u16
// byte count and the bytes):
//   u8 version 14; u16 palette count (>= 1); per entry u64 cell word, u8 strata count n, n x (u16 block,
//   u8 top, u8 phase); u8 uniform flag (1: no index follows); when 0: u8 index bits (1..16), u32 byte count
//   (bits x 32,768) and the palette indices packed LSB first in cell-index order; u32 dynamics count and
//   25-byte records (u32 cell, f32 temperature delta, f32 second value, f32 latent heat, u8 tiers, f32 burn
//   time, u16 burning block, u16 wet block); u32 gas count and records (u32 cell, u8 n, u8 flags,
//   n x (u16 block, u16 amount, u8 phase)); u32 block-entity section length L and L bytes: u32 entity count,
//   then per entity u32 cell, string type id, u8 awake, string pattern id (empty: none; otherwise u8
//   rotation, u8 state, i32 master x, y, z follow), u32 payload size P and P payload bytes.
// Records of each array come in ascending cell order; the reader refuses anything else.
#pragma once

#include "world/cell.h"

#include <cstddef>
#include <cstdint>

struct chunk_t;
struct chunk_snapshot_t;
struct net_buffer_t;

constexpr uint32_t CHUNK_PALETTE_MAX = 65535;
constexpr uint8_t CHUNK_FORMAT_VERSION = 14;
// A cell mask covers the 262,144 cells of a chunk: cell i is bit (i % 64) of word i / 64.
constexpr uint32_t CHUNK_CELL_MASK_WORDS = CHUNK_CELL_COUNT / 64;
// Room a registered block-entity type's serialized payload has in a buffer sized by the estimates.
constexpr uint32_t CHUNK_ENTITY_PAYLOAD_MAX = 65536;

// ---- cells and palette -----------------------------------------------------------------------------------------

// A new chunk at the position: one all-zero palette entry, no cell index; null when memory runs out.
chunk_t *chunk_create(chunk_pos_t pos);
// Releases the published snapshot, drops the chunk's references on its shared arrays, destroys every
// block-entity payload and frees the chunk. Never give it a snapshot's view.
void chunk_destroy(chunk_t *chunk);
// Memory for the chunks' growing arrays, made ready ahead of need. True when a pool of big chunk blocks has found
// itself empty and wants blocks made for it; chunk_pool_warm then makes them, writing every page once so that the
// system has backed them with memory. Warming takes a few milliseconds and is meant for a worker thread, never for
// the thread that simulates; both are safe on any thread at any time.
bool chunk_pool_warm_wanted(void);
void chunk_pool_warm(void);

// Writes the chunk's position ((0, 0, 0) for a null chunk) to out and returns out; null for a null out.
chunk_pos_t *chunk_pos_get(chunk_pos_t *out, const chunk_t *chunk);
// Palette entries in use (1..65535).
uint16_t chunk_palette_count(const chunk_t *chunk);
// Copies palette entry index to out; false when out is null or the index is not below the count.
bool chunk_palette_at(const chunk_t *chunk, uint32_t index, cell_desc_t *out);
// The palette index of the cell; 0 without a cell index, for an absent cell or a damaged stored value.
uint16_t chunk_cell_palette_index(const chunk_t *chunk, uint32_t cell_index);
// The per-cell palette indices (CHUNK_CELL_COUNT of them, in cell-index order), or null when the chunk has no
// cell index (every cell uses entry 0). For bulk readers such as the mesher, which would otherwise pay a call
// per cell. The array is read-only and lives as long as the chunk or snapshot view; it stays unchanged only for
// a snapshot's view. Values at or past the palette count must be read as entry 0.
const uint16_t *chunk_cell_palette_indices(const chunk_t *chunk);

// The cell's descriptor (word and strata) read in place: null for a null chunk or an absent cell. Read-only; it stays
// valid until the chunk is next written (for a snapshot's view, as long as the snapshot). For readers that look at
// many cells, which chunk_block_get and chunk_strata_get would make copy each one out.
const cell_desc_t *chunk_cell_desc(const chunk_t *chunk, uint32_t cell_index);
// The cell word at local coordinates; 0 when any coordinate lies outside 0..63.
cell_word_t chunk_block_get(const chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz);
// Replaces the cell's word and keeps its strata, except that a word of block 0 drops them too. False for a
// coordinate outside 0..63, a full palette or a failed allocation; the chunk is then unchanged.
bool chunk_block_set(chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz, cell_word_t word);
// Fills out with the cell's index, strata count and strata (entries past the count are not written). False
// when the cell has no strata, out is null or the index is absent.
bool chunk_strata_get(const chunk_t *chunk, uint32_t cell_index, chunk_strata_t *out);
// Replaces the cell's strata with the first min(count, 15) entries of strata (null allowed with count 0) and
// keeps its word, also when its block is 0. False for an absent cell, a null list with a non-zero count, a
// full palette or a failed allocation.
bool chunk_strata_set(chunk_t *chunk, uint32_t cell_index, const cell_stratum_t *strata, uint32_t count);
// Gives every cell whose descriptor is empty (block 0, no strata) the descriptor (word, no strata). Does
// nothing for a word of block 0. The world generator fills empty cells with a dimension's empty block so.
void chunk_void_fill(chunk_t *chunk, cell_word_t word);

// Replaces the descriptors of every cell at once: the palette becomes the count entries given (1..65535; strata
// counts above 15 are cut to 15) and cell i uses entry index[i] (null: every cell uses entry 0). For a generator
// that builds a chunk's cells in bulk; the caller keeps equal descriptors out of the palette, as the single-cell
// writes do. Side records stay. False, with the chunk unchanged, for a null palette, a count outside 1..65535,
// an index value at or past the count, or a failed allocation.
bool chunk_cells_replace(chunk_t *chunk, const cell_desc_t *palette, uint32_t count, const uint16_t *index);

// The revision: grows with every change of a cell's descriptor.
uint32_t chunk_revision_get(const chunk_t *chunk);
// Atomically reads and clears the dirty-brick mask. Any thread.
uint64_t chunk_dirty_bricks_take(chunk_t *chunk);
// True when a palette entry's block has a definition with a luminosity intensity above 0.
bool chunk_has_luminous_block(const chunk_t *chunk);
// True when any dynamics record is awake in any tier or chunk_has_luminous_block holds.
bool chunk_has_emitter_hint(const chunk_t *chunk);

// ---- dynamics ----------------------------------------------------------------------------------------------------

// Copies the cell's record to out; false when it has none (or out is null).
bool chunk_dynamics_get(const chunk_t *chunk, uint32_t cell_index, cell_dynamics_t *out);
// chunk_dynamics_wake in tiers 1 and 2.
bool chunk_dynamics_set(chunk_t *chunk, uint32_t cell_index, float temperature_delta, float second_thermal);
// Creates or updates the cell's record: stores the two values and wakes it in the tiers (0 means 1 and 2).
// False for an absent cell or a failed allocation.
bool chunk_dynamics_wake(chunk_t *chunk, uint32_t cell_index, float temperature_delta, float second_thermal,
                         uint8_t tiers);
// Sets the latent heat of an existing record; false when there is none.
bool chunk_dynamics_set_latent(chunk_t *chunk, uint32_t cell_index, float latent_heat);
// Sets the burning block and the burn time (0 when the block is 0) of an existing record; false when none.
bool chunk_dynamics_set_burn(chunk_t *chunk, uint32_t cell_index, uint16_t burning_block, float burn_time);
// Sets glow sent of an existing record without counting as a change; false when none.
bool chunk_dynamics_glow_sent_set(chunk_t *chunk, uint32_t cell_index, uint8_t glow_sent);
// Sets the two fall-state bytes of an existing record without counting as a change; false when none.
bool chunk_dynamics_fall_set(chunk_t *chunk, uint32_t cell_index, uint8_t fall0, uint8_t fall1);
// Sets the cell's wet block. A cell without record gets one with no tier bit; a record left with neither wet
// block nor tier bit is removed. False for an absent cell or a failed allocation.
bool chunk_dynamics_set_wet(chunk_t *chunk, uint32_t cell_index, uint16_t wet_block);
// Clears tier bits of the cell's record, removing it when no tier bit and no wet block remain.
void chunk_dynamics_tier_clear(chunk_t *chunk, uint32_t cell_index, uint8_t tiers);
// Clears tier bits of every record whose cell is in the mask (CHUNK_CELL_MASK_WORDS words), in one pass,
// removing records left with no tier bit and no wet block.
void chunk_dynamics_tier_clear_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers);
// The same for a mask whose words holding cells are marked in words (CHUNK_CELL_MASK_WORDS / 64 words, bit w % 64 of
// word w / 64 for the mask's word w; null: every word): the unmarked words must be zero and are not read. The result
// is that of chunk_dynamics_tier_clear_mask.
void chunk_dynamics_tier_clear_mask_sparse(chunk_t *chunk, const uint64_t *mask, const uint64_t *words, uint8_t tiers);
// Wakes every cell of the mask in the tiers (0 means 1 and 2) in one pass, creating zeroed records where
// needed. On a failed allocation nothing changes.
void chunk_dynamics_wake_mask(chunk_t *chunk, const uint64_t *mask, uint8_t tiers);
// Removes the cell's record.
void chunk_dynamics_clear(chunk_t *chunk, uint32_t cell_index);
// Number of dynamics records.
uint32_t chunk_dynamics_count(const chunk_t *chunk);
// Copies the record at an array position (cell-index order); false past the end. The first read by position after
// records were added or removed puts the live chunk's records in order, a pass over them; walking the positions in
// turn costs nothing more.
bool chunk_dynamics_at(const chunk_t *chunk, uint32_t position, cell_dynamics_t *out);
// Writes the cell indices of the records awake in any tier of the mask to out, at most capacity of them, in the order
// the records lie in (cell-index order only while the array is in order); returns how many it wrote (0 for a null
// chunk or out). Unlike chunk_dynamics_at it leaves the records where they lie: a pass that collects its cells before
// every visit does not pay for putting the whole array in order each time.
uint32_t chunk_dynamics_awake_cells(const chunk_t *chunk, uint8_t tiers, uint32_t *out, uint32_t capacity);
// Asks the memory for what a lookup of the cell's record reads, so that a reader can overlap the fetches with other
// work before it calls chunk_dynamics_get. A lookup reads two cell map entries, the second found through the first,
// and then the record the second names. Stage 0 asks for the first entry (nothing is read); stage 1 reads the first,
// best once it has arrived, and asks for the second; stage 2 reads both and asks for the record. Changes nothing; any
// argument is allowed.
void chunk_dynamics_prefetch(const chunk_t *chunk, uint32_t cell_index, uint32_t stage);
// Sum of the awake counts of the tiers in the mask (bits 1, 2, 4).
uint32_t chunk_dynamics_tier_count(const chunk_t *chunk, uint8_t tiers);
// The cursor of the first of tiers 1, 2, 4 present in the argument; 0 for none. The chunk never interprets
// cursors and stamps: the physics stores them here between passes.
uint32_t chunk_dynamics_tier_cursor_get(const chunk_t *chunk, uint8_t tier);
// Sets the cursor of every tier in the mask.
void chunk_dynamics_tier_cursor_set(chunk_t *chunk, uint8_t tiers, uint32_t cursor);
uint64_t chunk_dynamics_tier_stamp_get(const chunk_t *chunk, uint8_t tier);
void chunk_dynamics_tier_stamp_set(chunk_t *chunk, uint8_t tiers, uint64_t stamp);

// ---- gases -------------------------------------------------------------------------------------------------------

// Copies the cell's gas record to out; false when it has none (or out is null).
bool chunk_gas_get(const chunk_t *chunk, uint32_t cell_index, cell_gas_t *out);
// Replaces the cell's gases with the list (null or count 0: empty). Entries of block 0 or amount 0 are
// skipped, phases clamped to 2, equal (block, phase) pairs merged with saturating amounts. False, changing
// nothing, for a ninth distinct (block, phase), an absent cell or a failed allocation. The record keeps its
// flags; one left without entries and flags is removed.
bool chunk_gas_set(chunk_t *chunk, uint32_t cell_index, const cell_gas_entry_t *entries, uint8_t count);
// Sets the flags byte of the cell's gas record (creating an empty record for non-zero flags); a record left
// without entries and flags is removed. False for an absent cell or a failed allocation.
bool chunk_gas_flags_set(chunk_t *chunk, uint32_t cell_index, uint8_t flags);
// Number of gas records.
uint32_t chunk_gas_count(const chunk_t *chunk);
// Copies the record at an array position (cell-index order); false past the end. As chunk_dynamics_at, the first
// read by position after an edit puts the records in order.
bool chunk_gas_at(const chunk_t *chunk, uint32_t position, cell_gas_t *out);

// ---- block entities ----------------------------------------------------------------------------------------------

// The cell's entity, or null. Valid until the next put or remove on the chunk.
chunk_block_entity_t *chunk_block_entity_get(chunk_t *chunk, uint32_t cell_index);
// Stores a copy of the entity at its cell, replacing (and destroying) one already there. The chunk takes
// ownership of the payload in every case: on refusal (null chunk, absent cell, failed allocation) the payload
// is destroyed and the result is false. Handing back the payload the cell already holds (a record changed in place
// and put again) keeps it.
bool chunk_block_entity_put(chunk_t *chunk, const chunk_block_entity_t *entity);
// Removes the cell's entity and destroys its payload; false when there is none.
bool chunk_block_entity_remove(chunk_t *chunk, uint32_t cell_index);
// Marks the cell's entity as changed (the next publish re-encodes the list) when there is one.
void chunk_block_entity_touch(chunk_t *chunk, uint32_t cell_index);
// Sets the entity's awake flag, keeping the awake count exact; a change when the flag differs.
void chunk_block_entity_awake_set(chunk_t *chunk, chunk_block_entity_t *entity, uint8_t awake);
uint32_t chunk_block_entity_count(const chunk_t *chunk);
uint32_t chunk_block_entity_awake_count(const chunk_t *chunk);
// The entity at an array position (cell-index order), or null past the end.
chunk_block_entity_t *chunk_block_entity_at(chunk_t *chunk, uint32_t position);
// The multiblock membership of the cell's entity: true with out filled when it has a pattern. A chunk that
// has ever held an entity answers from its entities; a snapshot view (or a chunk that never held one) from
// its encoded entity list.
bool chunk_entity_multiblock_at(const chunk_t *chunk, uint32_t cell_index, chunk_multiblock_ref_t *out);

// ---- snapshots ---------------------------------------------------------------------------------------------------

// Writer thread only. Publishes a new snapshot when the chunk changed since the last publish or none exists,
// re-encoding the block-entity list first when entities changed. True also when nothing needed publishing;
// false on a failed allocation (the previous snapshot stays current and the next publish tries again).
bool chunk_snapshot_publish(chunk_t *chunk);
// Writer thread only. A snapshot of the chunk as it is now for the caller alone (one reference, released with
// chunk_snapshot_release): the current published snapshot when it is up to date, else a new one that the chunk
// does not keep. Once a caller with a passing use (a save, a serve) releases it, the chunk's arrays are its own
// again and its next writes copy nothing, where a published snapshot would keep them shared until the next
// publish. Null on a failed allocation.
chunk_snapshot_t *chunk_snapshot_take(chunk_t *chunk);
// Any thread: the current snapshot with one more reference, or null when none was published.
chunk_snapshot_t *chunk_snapshot_acquire(chunk_t *chunk);
// Any thread: the revision of the current snapshot's view; 0 when none.
uint32_t chunk_snapshot_revision_get(chunk_t *chunk);
// The read-only chunk view inside the snapshot; null for null. Lives exactly as long as the snapshot.
const chunk_t *chunk_snapshot_chunk_get(const chunk_snapshot_t *snapshot);
// Drops one reference; the last one frees the snapshot and its references on the shared arrays. Null is
// ignored.
void chunk_snapshot_release(chunk_snapshot_t *snapshot);

// ---- format 14 ---------------------------------------------------------------------------------------------------

// Writes the chunk (or a snapshot's view) in format 14 at the writer's position. The result is the writer's
// health at the end; on false the output is incomplete and the caller drops it.
bool chunk_serialize(const chunk_t *chunk, net_buffer_t *writer);
// Reads one chunk in format 14 and gives it the position; the caller owns the result. Null, with a warning,
// for anything it cannot read. Two kinds of damage are repaired with a warning instead: palette indices past
// the palette (read as entry 0) and block entities whose type refuses their payload (dropped).
chunk_t *chunk_deserialize_alloc(net_buffer_t *reader, chunk_pos_t pos);
// An upper bound of the bytes chunk_serialize writes for the chunk or view; 0 for null.
uint64_t chunk_serialized_bound(const chunk_t *chunk);
