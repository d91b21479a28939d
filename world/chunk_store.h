// Chunk store: the map from chunk position to chunk for one world, and every cell operation at world coordinates.
//
// The client keeps one store per connection, the server one per dimension. Lookups run many thousands of times
// per frame or tick on many threads, so chunk_store_get goes through a small per-thread cache: 16 slots, each
// holding {store, generation, position, chunk} (a miss is cached too). A store's generation comes from one
// process-wide counter and takes a fresh value at every structural change of its table (put, remove, a release
// that deletes), so every thread's slots for the store go stale at once with a single compare, and a store
// created at the address of a destroyed one can never match the slots the old one left behind.
//
// Pins. Readers on other threads pin a chunk with chunk_store_acquire and unpin it with chunk_store_release.
// Pins count readers of a position, not of one chunk object:
//   - a chunk removed while pinned stays in the table, marked removed, and stays visible to chunk_store_get,
//     chunk_store_contains and chunk_store_acquire until its last pin is released, which deletes it;
//   - a chunk put at a removed, pinned position becomes current and the old one is kept as the entry's retired
//     chunk until every pin (taken before or after the replacement) is released.
//
// Ownership. A chunk handed to chunk_store_put belongs to the store from then on, also when the call destroys
// it: the caller must use the returned pointer. The store destroys chunks under its table mutex, which runs the
// block-entity types' destroy callbacks there; those callbacks must not call back into the store.
//
// Cell operations take world coordinates x, y, z, find the chunk (floor division by 64) with chunk_store_get
// and forward to the chunk operation of world/chunk.h at the local coordinates or cell index. When the chunk
// is not in the store they answer 0, false or null and do nothing.
//
// Concurrency.
//   - Lookups, pins, put, remove, release and chunk_store_loaded_positions may be called from any thread; the
//     table mutex serialises them. The per-thread cache needs no lock.
//   - A chunk pointer from chunk_store_get is safe to use only while nothing can remove that chunk: on the
//     thread that owns the store's writes, while holding a pin, or by reading a snapshot instead.
//   - Cell writes (the world-coordinate setters and chunk_store_touch) are not guarded by the store: the caller
//     guarantees a single writer. On the client that is the edit mutex (chunk_store_edit_lock), held by the
//     network worker while it applies server packets and by the main thread while it predicts an edit, each
//     publishing the stale snapshots before releasing it. On the server the world lock plays this role.
//   - chunk_store_publish_stale, chunk_store_awake_positions and chunk_store_memory_get read the chunks' own
//     counters and arrays, which the writer changes without a lock: call them on the writer's side of that
//     guarantee (holding the edit lock on the client).
//   - Lock order: the edit mutex, then the table mutex, then a chunk's snapshot flag.
#pragma once

#include "world/cell.h"

#include <cstddef>
#include <cstdint>

struct chunk_t;
struct chunk_store_t;

// Memory statistics of a store (plug-in ABI, 120 bytes). Byte counts are of the arrays as allocated.
struct chunk_store_memory_t {
    uint32_t count;              // chunks in the store
    uint32_t uniform;            // chunks without a cell index
    uint64_t indices;            // bytes of cell indices (524,288 per chunk with an index)
    uint64_t palette;            // bytes of palettes (capacity x 72)
    uint64_t palette_entries;    // sum of palette counts
    uint16_t palette_max;        // largest palette count
    uint8_t reserved0[6];        // zero
    uint64_t dynamics;           // bytes of dynamics arrays (capacity x 28)
    uint64_t gases;              // bytes of gas arrays (capacity x 56)
    uint32_t gas_records;        // number of gas records
    uint32_t reserved1;          // zero
    uint64_t block_entities;     // bytes of block-entity arrays (capacity x 64) plus encoded entity lists
    uint32_t block_entity_count; // number of block entities
    uint32_t reserved2;          // zero
    uint64_t snapshot_extra;     // bytes held only by current snapshots
    uint32_t palette_hist[8];    // chunks by palette count: <= 4, 16, 64, 256, 1024, 4096, 16384, above
};

static_assert(sizeof(chunk_store_memory_t) == 120);
static_assert(offsetof(chunk_store_memory_t, count) == 0);
static_assert(offsetof(chunk_store_memory_t, uniform) == 4);
static_assert(offsetof(chunk_store_memory_t, indices) == 8);
static_assert(offsetof(chunk_store_memory_t, palette) == 16);
static_assert(offsetof(chunk_store_memory_t, palette_entries) == 24);
static_assert(offsetof(chunk_store_memory_t, palette_max) == 32);
static_assert(offsetof(chunk_store_memory_t, reserved0) == 34);
static_assert(offsetof(chunk_store_memory_t, dynamics) == 40);
static_assert(offsetof(chunk_store_memory_t, gases) == 48);
static_assert(offsetof(chunk_store_memory_t, gas_records) == 56);
static_assert(offsetof(chunk_store_memory_t, reserved1) == 60);
static_assert(offsetof(chunk_store_memory_t, block_entities) == 64);
static_assert(offsetof(chunk_store_memory_t, block_entity_count) == 72);
static_assert(offsetof(chunk_store_memory_t, reserved2) == 76);
static_assert(offsetof(chunk_store_memory_t, snapshot_extra) == 80);
static_assert(offsetof(chunk_store_memory_t, palette_hist) == 88);

// ---- store and table ---------------------------------------------------------------------------------------

// An empty store with a fresh generation; null on failure.
chunk_store_t *chunk_store_create(void);
// Destroys every chunk (current and retired) and frees the store. Pins are not consulted: destroy a store only
// after every reader has released its pins (snapshots they hold stay valid). Null is ignored.
void chunk_store_destroy(chunk_store_t *store);

// Take / release the edit mutex that serialises the client's two chunk writers. A null store is ignored.
void chunk_store_edit_lock(chunk_store_t *store);
void chunk_store_edit_unlock(chunk_store_t *store);

// The current chunk at the position, or null. A repeated lookup costs a hash and a compare, without a lock.
chunk_t *chunk_store_get(chunk_store_t *store, chunk_pos_t pos);
// Whether chunk_store_get finds a chunk at the position.
bool chunk_store_contains(chunk_store_t *store, chunk_pos_t pos);
// Stores the chunk at its own position after publishing its snapshot, and returns the chunk that now holds the
// position: the given one, or the one already there (the given one is then destroyed). Null for a null store
// or chunk, or when the entry cannot be allocated (the chunk is then destroyed).
chunk_t *chunk_store_put(chunk_store_t *store, chunk_t *chunk);
// Removes the chunk at the position: at once when unpinned, else at the last release. False when absent.
bool chunk_store_remove(chunk_store_t *store, chunk_pos_t pos);
// Pins the chunk at the position and returns it; null when absent.
chunk_t *chunk_store_acquire(chunk_store_t *store, chunk_pos_t pos);
// Unpins the position the chunk lies at. The last release destroys a retired chunk and deletes a removed entry.
// A position without entry or pins is ignored.
void chunk_store_release(chunk_store_t *store, chunk_t *chunk);
// Publishes a snapshot of every current chunk changed since its last publish; returns how many were published.
uint32_t chunk_store_publish_stale(chunk_store_t *store);
// Positions of all entries (removed ones included) in a new array (free it with mem_free); returns the count.
// The array starts at 16 entries and doubles; if growing fails the list stops there. A null out gives 0; a null
// store or an empty one gives 0 and a null array.
uint32_t chunk_store_loaded_positions(chunk_store_t *store, chunk_pos_t **out);
// As chunk_store_loaded_positions, for the current chunks whose awake counts over the tiers of the mask
// (CELL_TIER_* bits) sum to more than 0. An empty mask gives none.
uint32_t chunk_store_awake_positions(chunk_store_t *store, uint8_t tiers, chunk_pos_t **out);
// Fills out with the store's memory statistics (all zero for a null store) and returns it; null for a null out.
chunk_store_memory_t *chunk_store_memory_get(chunk_store_memory_t *out, chunk_store_t *store);

// ---- cells at world coordinates ------------------------------------------------------------------------------

cell_word_t chunk_store_block_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
bool chunk_store_block_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_word_t word);
bool chunk_store_strata_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_strata_t *out);
bool chunk_store_strata_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_stratum_t *strata,
                            uint32_t count);

bool chunk_store_gas_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_gas_t *out);
bool chunk_store_gas_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_gas_entry_t *entries,
                         uint8_t count);
bool chunk_store_gas_flags_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t flags);

bool chunk_store_dynamics_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_dynamics_t *out);
// Wakes the cell in tiers 1 and 2.
bool chunk_store_dynamics_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float temperature_delta,
                              float second_thermal);
// Wakes the cell in the tiers (0 means 1 and 2).
bool chunk_store_dynamics_wake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float temperature_delta,
                               float second_thermal, uint8_t tiers);
void chunk_store_dynamics_tier_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers);
bool chunk_store_dynamics_set_latent(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float latent_heat);
bool chunk_store_dynamics_glow_sent_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t glow_sent);
bool chunk_store_dynamics_set_burn(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t burning_block,
                                   float burn_time);
bool chunk_store_dynamics_fall_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t fall0, uint8_t fall1);
bool chunk_store_dynamics_set_wet(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t wet_block);
void chunk_store_dynamics_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z);

// The cell's block entity, or null; valid until the next put or remove on its chunk.
chunk_block_entity_t *chunk_store_block_entity_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Stores a copy of the entity at the cell (its cell index is taken from x, y, z). The store takes the payload in
// every case: when the chunk is absent the payload is destroyed (through its type, or freed) and the result is
// false. False without destroying anything for a null entity.
bool chunk_store_block_entity_put(chunk_store_t *store, int32_t x, int32_t y, int32_t z,
                                  const chunk_block_entity_t *entity);
bool chunk_store_block_entity_remove(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
void chunk_store_block_entity_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
// Sets the awake flag of the cell's entity, when it has one.
void chunk_store_block_entity_awake_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t awake);

// Marks the cell's chunk changed without changing content: revision +1, change counter +1 and the cell's brick
// set in the dirty-brick mask. Writers of gases, dynamics and block entities call it so that the renderer
// re-meshes the brick and the next publish snapshots the chunk.
void chunk_store_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z);
