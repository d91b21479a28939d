// Chunk store: table, pins, the per-thread lookup cache and the cell operations at world coordinates.
//
// The store looks into chunk records (the counters it bumps in chunk_store_touch, the published counter it
// compares in chunk_store_publish_stale and the array sizes of the statistics), so it includes the chunk
// module's internal header; it never writes cells other than through the chunk's operations.
#include "world/chunk_store.h"

#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "world/chunk.h"
#include "world/chunk_internal.h"

#include <atomic>
#include <cstring>
#include <new>
#include <unordered_map>

namespace {

// Keeps chunks in a mutex-guarded hash table keyed by chunk position and forwards operations on
// world cells to the chunk that holds them. Lookups try a small per-thread cache first; a slot
// counts only while its store and generation match, so a structural change outdates it by giving
// the store a fresh generation. Pins delay destruction: removing a pinned position only flags it,
// a later put moves the old chunk to retired, and the last release destroys what is left over. The
// cell operations find their chunk through chunk_store_get, which takes no pin.
struct _pos_hash {
    // Jenkins' one-at-a-time hash over the 12 bytes of the position.
    size_t operator()(const chunk_pos_t &pos) const {
        unsigned char bytes[sizeof(chunk_pos_t)];
        // Hashing raw bytes agrees with _pos_equal only while equal positions have equal bytes, so
        // chunk_pos_t must stay free of padding and of fields that the comparison ignores.
        std::memcpy(bytes, &pos, sizeof bytes);
        uint32_t h = 0;
        for (unsigned char b : bytes) {
            h += b;
            h += h << 10;
            h ^= h >> 6;
        }
        h += h << 3;
        h ^= h >> 11;
        h += h << 15;
        return h;
    }
};

struct _pos_equal {
    bool operator()(const chunk_pos_t &a, const chunk_pos_t &b) const { return a.x == b.x && a.y == b.y && a.z == b.z; }
};

} // namespace

// One position with at most two chunks. Between calls, removed and retired are set only while pins
// is above 0: removing an unpinned entry erases it at once, and the last release clears both.
struct chunk_store_entry_t {
    chunk_pos_t key;
    chunk_t *current; // never null
    chunk_t *retired; // replaced while readers pinned the position, or null
    // Counts holders of the position, not of one chunk, so holders of the retired and of the
    // current chunk share this number.
    int32_t pins;
    uint8_t removed;
};

struct chunk_store_t {
    // Entries live in the map's nodes, whose addresses survive rehashing.
    std::unordered_map<chunk_pos_t, chunk_store_entry_t, _pos_hash, _pos_equal> table;
    // Atomic because chunk_store_get reads it without the table mutex.
    std::atomic<uint64_t> generation;
    thread_mutex_t table_mutex; // guards the table, the entries, pins and removed flags
    thread_mutex_t edit_mutex;  // not used by the store itself; see chunk_store_edit_lock
};

namespace {

// Every generation of every store comes from here, so no two are ever equal.
std::atomic<uint64_t> g_store_epoch_source{0};

// One remembered lookup of this thread. The chunk pointer is borrowed and may dangle once the
// table changes, so store and generation must be compared before it is used.
struct _cache_slot {
    const chunk_store_t *store;
    uint64_t generation;
    chunk_pos_t pos;
    chunk_t *chunk; // null caches a miss
};

// Must stay a power of two, since _cache_slot_of masks with this value minus one.
constexpr uint32_t STORE_CACHE_SLOTS = 16;

// Zero-initialised: a slot with a null store matches no store.
thread_local _cache_slot t_store_cache[STORE_CACHE_SLOTS];

constexpr uint64_t STORE_INDEX_BYTES = uint64_t{CHUNK_CELL_COUNT} * sizeof(uint16_t);

static_assert(sizeof(cell_desc_t) == 72);
static_assert(sizeof(cell_dynamics_t) == 28);
static_assert(sizeof(cell_gas_t) == 56);
static_assert(sizeof(chunk_block_entity_t) == 64);
// 262144 cells at 2 bytes each.
static_assert(STORE_INDEX_BYTES == 524288);

uint32_t _cache_slot_of(chunk_pos_t pos) {
    // The casts make negative coordinates wrap instead of overflowing a signed product. Position
    // (1,0,0) lands in slot 13, (0,1,0) in slot 15 and (1,1,0) in 13 ^ 15 = 2. Positions that
    // share a slot simply overwrite each other.
    uint32_t h = (static_cast<uint32_t>(pos.x) * 73856093u) ^ (static_cast<uint32_t>(pos.y) * 19349663u) ^
                 (static_cast<uint32_t>(pos.z) * 83492791u);
    return h & (STORE_CACHE_SLOTS - 1);
}

uint64_t _epoch_next() {
    return g_store_epoch_source.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Called under the table mutex after every structural change of the table.
void _generation_bump(chunk_store_t *store) {
    // Takes a new number from the shared source rather than adding one to its own, which could
    // repeat a number another store has used. The release order pairs with the acquire load in
    // chunk_store_get.
    store->generation.store(_epoch_next(), std::memory_order_release);
}

// Holds the table mutex for a scope, so early returns unlock it too. Code under this lock must not
// call chunk_store_get, which may take the same mutex.
class _table_lock {
public:
    explicit _table_lock(chunk_store_t *store) : mutex_(&store->table_mutex) { thread_mutex_lock(mutex_); }
    ~_table_lock() { thread_mutex_unlock(mutex_); }
    _table_lock(const _table_lock &) = delete;
    _table_lock &operator=(const _table_lock &) = delete;

private:
    thread_mutex_t *mutex_;
};

// Unlinks and frees an entry, destroying its chunks. Under the table mutex.
void _entry_erase(chunk_store_t *store, chunk_store_entry_t *entry) {
    // Both pointers are copied first because the entry lives in the node that erase frees. For the
    // same reason callers must not touch the entry afterwards.
    chunk_t *current = entry->current;
    chunk_t *retired = entry->retired;
    store->table.erase(entry->key);
    chunk_destroy(retired);
    chunk_destroy(current);
}

// The chunk holding world cell (x, y, z), or null.
chunk_t *_chunk_at(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    // The result carries no pin, so it stays good only as long as nothing removes or replaces the
    // chunk.
    return chunk_store_get(store, chunk_pos_from_cell(x, y, z));
}

// Gathers positions into a new array that grows from 16 by doubling; stops where growing fails.
template <typename Wanted> uint32_t _positions_gather(chunk_store_t *store, chunk_pos_t **out, Wanted wanted) {
    if (out == nullptr) {
        return 0;
    }
    *out = nullptr;
    if (store == nullptr) {
        return 0;
    }
    // Stays null when nothing matches, so the caller then gets a null array and 0. Otherwise the
    // array passes to the caller.
    chunk_pos_t *list = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;
    _table_lock lock(store);
    for (const auto &[key, entry] : store->table) {
        if (!wanted(entry)) {
            continue;
        }
        // With 20 matches the array is allocated for 16 and grown to 32 at the 17th. If that
        // growth fails, the caller gets the first 16 positions and a count of 16, with no other
        // sign that the list is short.
        if (count == capacity) {
            uint32_t grown = capacity == 0 ? 16 : capacity * 2;
            auto *bigger = static_cast<chunk_pos_t *>(mem_realloc(list, size_t{grown} * sizeof(chunk_pos_t)));
            if (bigger == nullptr) {
                break;
            }
            list = bigger;
            capacity = grown;
        }
        list[count++] = key;
    }
    *out = list;
    return count;
}

uint32_t _palette_bucket(uint32_t palette_count) {
    static constexpr uint32_t limits[7] = {4, 16, 64, 256, 1024, 4096, 16384};
    for (uint32_t i = 0; i < 7; i++) {
        // The limits are inclusive: 4 entries fall in bucket 0, 5 in bucket 1 and 16385 in bucket
        // 7, so palette_hist needs at least 8 elements.
        if (palette_count <= limits[i]) {
            return i;
        }
    }
    return 7;
}

// Adds one current chunk to the statistics. Under the table mutex.
void _memory_add(chunk_store_memory_t *out, chunk_t *chunk) {
    out->count++;
    // A chunk without an index array counts as uniform and adds no index bytes.
    if (chunk->cell_index == nullptr) {
        out->uniform++;
    } else {
        out->indices += STORE_INDEX_BYTES;
    }
    // Byte totals use capacities, record totals use counts. A palette with capacity 8 and 5
    // entries adds 8 * 72 = 576 bytes but 5 entries.
    out->palette += uint64_t{chunk->palette_capacity} * sizeof(cell_desc_t);
    out->palette_entries += chunk->palette_count;
    if (chunk->palette_count > out->palette_max) {
        out->palette_max = chunk->palette_count;
    }
    out->dynamics += uint64_t{chunk->dynamics_capacity} * sizeof(cell_dynamics_t);
    out->gases += uint64_t{chunk->gas_capacity} * sizeof(cell_gas_t);
    out->gas_records += chunk->gas_count;
    out->block_entities += uint64_t{chunk->entity_capacity} * sizeof(chunk_block_entity_t);
    if (chunk->entity_blob != nullptr) {
        out->block_entities += chunk->entity_blob_size;
    }
    out->block_entity_count += chunk->entity_count;
    out->palette_hist[_palette_bucket(chunk->palette_count)]++;

    // What the current snapshot still holds of arrays the chunk has since replaced.
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    // The acquired reference keeps the view's arrays alive while they are compared. A chunk with
    // no snapshot gives null here, and the release below accepts null.
    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
    if (view != nullptr) {
        // An equal pointer means the array is shared and already counted above, so only arrays
        // that differ add to snapshot_extra. The view's capacities are its used counts, so unused
        // room is not included.
        if (view->palette != nullptr && view->palette != chunk->palette) {
            out->snapshot_extra += uint64_t{view->palette_capacity} * sizeof(cell_desc_t);
        }
        if (view->cell_index != nullptr && view->cell_index != chunk->cell_index) {
            out->snapshot_extra += STORE_INDEX_BYTES;
        }
        if (view->dynamics != nullptr && view->dynamics != chunk->dynamics) {
            out->snapshot_extra += uint64_t{view->dynamics_capacity} * sizeof(cell_dynamics_t);
        }
        if (view->gases != nullptr && view->gases != chunk->gases) {
            out->snapshot_extra += uint64_t{view->gas_capacity} * sizeof(cell_gas_t);
        }
        if (view->entity_blob != nullptr && view->entity_blob != chunk->entity_blob) {
            out->snapshot_extra += view->entity_blob_size;
        }
    }
    chunk_snapshot_release(snapshot);
}

} // namespace

// ---- store and table ---------------------------------------------------------------------------------------

chunk_store_t *chunk_store_create(void) {
    void *memory = mem_alloc(sizeof(chunk_store_t));
    if (memory == nullptr) {
        return nullptr;
    }
    // Placement new on memory from mem_alloc, hence the explicit destructor call followed by
    // mem_free on each path that gives the store up.
    chunk_store_t *store = new (memory) chunk_store_t();
    if (!thread_mutex_init(&store->table_mutex)) {
        store->~chunk_store_t();
        mem_free(memory);
        return nullptr;
    }
    if (!thread_mutex_init(&store->edit_mutex)) {
        thread_mutex_destroy(&store->table_mutex);
        store->~chunk_store_t();
        mem_free(memory);
        return nullptr;
    }
    // A fresh generation keeps cache slots left from an earlier store at the same address from
    // matching this one.
    store->generation.store(_epoch_next(), std::memory_order_release);
    return store;
}

// Destroys the chunks whatever their pins, so callers must be done with the store and with every
// chunk pointer obtained from it.
void chunk_store_destroy(chunk_store_t *store) {
    if (store == nullptr) {
        return;
    }
    {
        // The inner scope ends the lock before the mutex is destroyed.
        _table_lock lock(store);
        for (auto &[key, entry] : store->table) {
            chunk_destroy(entry.retired);
            chunk_destroy(entry.current);
        }
        store->table.clear();
    }
    thread_mutex_destroy(&store->edit_mutex);
    thread_mutex_destroy(&store->table_mutex);
    store->~chunk_store_t();
    mem_free(store);
}

// Excludes only callers that also take this lock; the store's own functions neither take it nor
// check it.
void chunk_store_edit_lock(chunk_store_t *store) {
    if (store != nullptr) {
        thread_mutex_lock(&store->edit_mutex);
    }
}

void chunk_store_edit_unlock(chunk_store_t *store) {
    if (store != nullptr) {
        thread_mutex_unlock(&store->edit_mutex);
    }
}

chunk_t *chunk_store_get(chunk_store_t *store, chunk_pos_t pos) {
    if (store == nullptr) {
        return nullptr;
    }
    // The generation is read before the table, so a slot never carries a result newer than its generation.
    const uint64_t generation = store->generation.load(std::memory_order_acquire);
    _cache_slot &slot = t_store_cache[_cache_slot_of(pos)];
    // A hit returns without touching the table mutex, and a null chunk is a valid hit for a
    // position known to be absent.
    if (slot.store == store && slot.generation == generation && slot.pos.x == pos.x && slot.pos.y == pos.y &&
        slot.pos.z == pos.z) {
        return slot.chunk;
    }
    chunk_t *found = nullptr;
    {
        _table_lock lock(store);
        auto it = store->table.find(pos);
        if (it != store->table.end()) {
            // The removed flag is not consulted: a removed position that is still pinned keeps
            // being found until its last release.
            found = it->second.current;
        }
    }
    // If the store goes from generation 7 to 8 between the first load and the table lookup, the
    // new result is filed under 7. The next call then misses and looks again, which costs time but
    // gives no stale answer.
    slot = _cache_slot{store, generation, pos, found};
    return found;
}

bool chunk_store_contains(chunk_store_t *store, chunk_pos_t pos) {
    return chunk_store_get(store, pos) != nullptr;
}

// With a non-null store, takes over the chunk whatever the outcome. Callers must go on with the
// returned pointer, because the chunk passed in may have been destroyed in favour of the one
// already there. A null store leaves ownership with the caller.
chunk_t *chunk_store_put(chunk_store_t *store, chunk_t *chunk) {
    if (store == nullptr || chunk == nullptr) {
        return nullptr;
    }
    // Done before the chunk becomes reachable through the table, and outside the table mutex.
    chunk_snapshot_publish(chunk);
    chunk_pos_t pos{};
    chunk_pos_get(&pos, chunk);

    _table_lock lock(store);
    auto it = store->table.find(pos);
    if (it != store->table.end()) {
        chunk_store_entry_t &entry = it->second;
        // A live entry wins over the newcomer.
        if (!entry.removed) {
            chunk_destroy(chunk);
            return entry.current;
        }
        entry.removed = 0;
        // There is room for only one retired chunk, so a second remove and put under the same pins
        // cannot retire another. Lookups still give the same chunk, so no new generation is
        // needed.
        if (entry.retired != nullptr) {
            // Already replaced once while pinned: the current chunk simply comes back to life.
            chunk_destroy(chunk);
            return entry.current;
        }
        // Pin holders may still use the old chunk, so it waits in retired. The pins carry over:
        // with 2 pins the second release destroys the old chunk and leaves the new one in place.
        entry.retired = entry.current;
        entry.current = chunk;
        _generation_bump(store);
        return chunk;
    }
    // The table is a standard container: a failed node allocation throws and leaves the table unchanged.
    try {
        store->table.emplace(pos, chunk_store_entry_t{pos, chunk, nullptr, 0, 0});
    } catch (const std::bad_alloc &) {
        chunk_destroy(chunk);
        return nullptr;
    }
    _generation_bump(store);
    return chunk;
}

// Returns whether the position had an entry, so a repeated remove of a pinned position is true
// again. A pinned chunk is only flagged and lives on until the last release or a later put.
bool chunk_store_remove(chunk_store_t *store, chunk_pos_t pos) {
    if (store == nullptr) {
        return false;
    }
    _table_lock lock(store);
    auto it = store->table.find(pos);
    if (it == store->table.end()) {
        return false;
    }
    if (it->second.pins <= 0) {
        _entry_erase(store, &it->second);
    } else {
        it->second.removed = 1;
    }
    _generation_bump(store);
    return true;
}

// Each non-null result must be matched by one chunk_store_release; a null result leaves no pin
// behind.
chunk_t *chunk_store_acquire(chunk_store_t *store, chunk_pos_t pos) {
    if (store == nullptr) {
        return nullptr;
    }
    _table_lock lock(store);
    auto it = store->table.find(pos);
    if (it == store->table.end()) {
        return nullptr;
    }
    it->second.pins++;
    return it->second.current;
}

void chunk_store_release(chunk_store_t *store, chunk_t *chunk) {
    if (store == nullptr || chunk == nullptr) {
        return;
    }
    chunk_pos_t pos{};
    // The chunk serves only to name its position, so a holder of a retired chunk releases
    // correctly too. Its pin is what keeps the chunk readable here.
    chunk_pos_get(&pos, chunk);
    _table_lock lock(store);
    auto it = store->table.find(pos);
    // A release without a matching pin is ignored, so the count does not go below 0.
    if (it == store->table.end() || it->second.pins <= 0) {
        return;
    }
    chunk_store_entry_t &entry = it->second;
    if (--entry.pins > 0) {
        return;
    }
    chunk_destroy(entry.retired);
    // Cleared because _entry_erase destroys retired as well and would otherwise destroy it twice.
    entry.retired = nullptr;
    // Still flagged means no put revived the position, so the current chunk goes too.
    if (entry.removed) {
        _entry_erase(store, &entry);
        _generation_bump(store);
    }
}

// Holds the table mutex for the whole walk, so lookups that miss their cache wait for it. The
// result counts successful publishes only; a chunk whose publish failed keeps differing counters
// and is tried again on the next call. Retired chunks are not visited.
uint32_t chunk_store_publish_stale(chunk_store_t *store) {
    if (store == nullptr) {
        return 0;
    }
    uint32_t published = 0;
    _table_lock lock(store);
    for (auto &[key, entry] : store->table) {
        chunk_t *chunk = entry.current;
        if (chunk->change_counter != chunk->published_counter && chunk_snapshot_publish(chunk)) {
            published++;
        }
    }
    return published;
}

uint32_t chunk_store_loaded_positions(chunk_store_t *store, chunk_pos_t **out) {
    // Accepts each entry, including positions flagged as removed but still pinned.
    return _positions_gather(store, out, [](const chunk_store_entry_t &) { return true; });
}

uint32_t chunk_store_awake_positions(chunk_store_t *store, uint8_t tiers, chunk_pos_t **out) {
    // Answers without taking the table mutex or walking the table, and still sets the output to
    // null so the caller sees an empty list.
    if (tiers == 0) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return 0;
    }
    return _positions_gather(store, out, [tiers](const chunk_store_entry_t &entry) {
        return chunk_dynamics_tier_count(entry.current, tiers) > 0;
    });
}

// Clears the output first, so a null store reports all zeros. Retired chunks are not part of the
// totals.
chunk_store_memory_t *chunk_store_memory_get(chunk_store_memory_t *out, chunk_store_t *store) {
    if (out == nullptr) {
        return nullptr;
    }
    std::memset(out, 0, sizeof *out);
    if (store == nullptr) {
        return out;
    }
    _table_lock lock(store);
    for (auto &[key, entry] : store->table) {
        _memory_add(out, entry.current);
    }
    return out;
}

// ---- cells at world coordinates ------------------------------------------------------------------------------

cell_word_t chunk_store_block_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    // An absent chunk is passed on as null, here and in most of the cell operations below, which
    // leaves the answer for it to the chunk module.
    return chunk_block_get(_chunk_at(store, x, y, z), cell_local_coord(x), cell_local_coord(y), cell_local_coord(z));
}

bool chunk_store_block_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_word_t word) {
    return chunk_block_set(_chunk_at(store, x, y, z), cell_local_coord(x), cell_local_coord(y), cell_local_coord(z),
                           word);
}

bool chunk_store_strata_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, chunk_strata_t *out) {
    // Cells are addressed by one index from here on instead of three local coordinates. The chunk
    // and the index must come from the same x, y and z, or the operation would hit another cell.
    return chunk_strata_get(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), out);
}

bool chunk_store_strata_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_stratum_t *strata,
                            uint32_t count) {
    return chunk_strata_set(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), strata, count);
}

bool chunk_store_gas_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_gas_t *out) {
    return chunk_gas_get(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), out);
}

bool chunk_store_gas_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, const cell_gas_entry_t *entries,
                         uint8_t count) {
    return chunk_gas_set(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), entries, count);
}

bool chunk_store_gas_flags_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t flags) {
    return chunk_gas_flags_set(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), flags);
}

bool chunk_store_dynamics_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z, cell_dynamics_t *out) {
    return chunk_dynamics_get(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), out);
}

bool chunk_store_dynamics_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float temperature_delta,
                              float second_thermal) {
    return chunk_dynamics_set(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), temperature_delta,
                              second_thermal);
}

bool chunk_store_dynamics_wake(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float temperature_delta,
                               float second_thermal, uint8_t tiers) {
    return chunk_dynamics_wake(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), temperature_delta,
                               second_thermal, tiers);
}

void chunk_store_dynamics_tier_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t tiers) {
    chunk_dynamics_tier_clear(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), tiers);
}

bool chunk_store_dynamics_set_latent(chunk_store_t *store, int32_t x, int32_t y, int32_t z, float latent_heat) {
    return chunk_dynamics_set_latent(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), latent_heat);
}

bool chunk_store_dynamics_glow_sent_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t glow_sent) {
    return chunk_dynamics_glow_sent_set(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), glow_sent);
}

bool chunk_store_dynamics_set_burn(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t burning_block,
                                   float burn_time) {
    return chunk_dynamics_set_burn(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), burning_block, burn_time);
}

bool chunk_store_dynamics_fall_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t fall0,
                                   uint8_t fall1) {
    return chunk_dynamics_fall_set(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), fall0, fall1);
}

bool chunk_store_dynamics_set_wet(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint16_t wet_block) {
    return chunk_dynamics_set_wet(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z), wet_block);
}

void chunk_store_dynamics_clear(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    chunk_dynamics_clear(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z));
}

chunk_block_entity_t *chunk_store_block_entity_get(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    // The entity is looked up without a pin on its chunk, so the pointer must not be kept across a
    // removal of that chunk.
    return chunk_block_entity_get(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z));
}

bool chunk_store_block_entity_put(chunk_store_t *store, int32_t x, int32_t y, int32_t z,
                                  const chunk_block_entity_t *entity) {
    if (entity == nullptr) {
        return false;
    }
    // Works on a copy because the caller's record is const and the coordinates decide the cell,
    // whatever cell_index the record held.
    chunk_block_entity_t copy = *entity;
    copy.cell_index = cell_index_from_world(x, y, z);
    // A null chunk makes the chunk destroy the payload and refuse, which is what an absent chunk must do.
    return chunk_block_entity_put(_chunk_at(store, x, y, z), &copy);
}

bool chunk_store_block_entity_remove(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    return chunk_block_entity_remove(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z));
}

void chunk_store_block_entity_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    chunk_block_entity_touch(_chunk_at(store, x, y, z), cell_index_from_world(x, y, z));
}

void chunk_store_block_entity_awake_set(chunk_store_t *store, int32_t x, int32_t y, int32_t z, uint8_t awake) {
    // Kept in a variable because the lookup and the awake change must work on the same chunk.
    // Where no entity is found, nothing happens.
    chunk_t *chunk = _chunk_at(store, x, y, z);
    chunk_block_entity_t *entity = chunk_block_entity_get(chunk, cell_index_from_world(x, y, z));
    if (entity != nullptr) {
        chunk_block_entity_awake_set(chunk, entity, awake);
    }
}

// Reports a change at a cell without writing the cell. An absent chunk is left alone.
void chunk_store_touch(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    chunk_t *chunk = _chunk_at(store, x, y, z);
    if (chunk == nullptr) {
        return;
    }
    chunk->revision++;
    // Moves the counter away from published_counter, so the next publish builds a new snapshot
    // carrying the raised revision. The entity counter is untouched, so this alone causes no blob
    // rebuild.
    chunk->change_counter++;
    chunk_dirty_mark(chunk, cell_brick_bit(cell_index_from_world(x, y, z)));
}
