// Chunk snapshots: immutable views of a chunk that share its arrays by reference count, published by the writer
// and read by any thread without a lock.
#include "world/chunk_internal.h"

#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"

#include <atomic>
#include <cstring>

// Builds reference-counted views of a chunk and swaps them into the chunk under a one-byte spin
// flag. Publishing refreshes the entity blob if needed, sorts the side records, copies array
// pointers and counts into a new view, retains the shared arrays, then exchanges chunk->snapshot
// and drops the reference to the previous one. Readers take the same flag, so reading the pointer
// and raising its count cannot straddle a swap. The flag covers only that pointer: building a view
// reads and changes the chunk's own fields outside it, so publish and take belong to the thread
// that may write the chunk.
void chunk_snapshot_flag_take(chunk_t *chunk) {
    std::atomic_ref<uint8_t> flag(chunk->snapshot_flag);
    while (flag.exchange(1, std::memory_order_acquire) != 0) {
        // Waiters spin on a plain load and retry the exchange only once the flag reads 0, which
        // spares the cache line repeated writes. The flag is not recursive: a thread that takes it
        // twice spins forever.
        while (flag.load(std::memory_order_relaxed) != 0) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
    }
}

void chunk_snapshot_flag_drop(chunk_t *chunk) {
    std::atomic_ref<uint8_t>(chunk->snapshot_flag).store(0, std::memory_order_release);
}

// Brings the entity blob up to date with the block entities. A failed rebuild keeps the previous blob.
static void _chunk_blob_rebuild(chunk_t *chunk) {
    if (chunk->entity_count == 0) {
        chunk_shared_release(chunk->entity_blob);
        chunk->entity_blob = nullptr;
        chunk->entity_blob_size = 0;
        chunk->entity_blob_counter = chunk->entity_counter;
        return;
    }
    // The first 4 bytes written are left out of the blob, so a final position of 100 gives a blob
    // of 96 bytes. A capacity above UINT32_MAX counts as a failure, which keeps the later cast of
    // the size in range.
    uint64_t capacity = _chunk_entities_encoded_size(chunk) + 4;
    uint8_t *scratch = capacity <= UINT32_MAX ? static_cast<uint8_t *>(mem_alloc(capacity)) : nullptr;
    bool built = false;
    if (scratch != nullptr) {
        net_buffer_t writer;
        net_buffer_write_init(&writer, scratch, capacity);
        if (_chunk_entities_write_array(chunk, &writer) && writer.position > 3) {
            uint32_t size = static_cast<uint32_t>(writer.position - 4);
            uint8_t *blob = static_cast<uint8_t *>(chunk_shared_copy(scratch + 4, size, size));
            if (blob != nullptr) {
                // The old blob is let go only once its replacement exists. After a failure the
                // counters still differ, so the next snapshot tries again.
                chunk_shared_release(chunk->entity_blob);
                chunk->entity_blob = blob;
                chunk->entity_blob_size = size;
                chunk->entity_blob_counter = chunk->entity_counter;
                built = true;
            }
        }
        mem_free(scratch);
    }
    if (!built) {
        logger_log(LOG_WARN, "Chunk", "Chunk (%d,%d,%d): block entity blob rebuild failed; publishing the previous one",
                   chunk->pos.x, chunk->pos.y, chunk->pos.z);
    }
}

// A new snapshot of the chunk with one reference, sharing its arrays (put in cell order first); null on a failed
// allocation.
static chunk_snapshot_t *_snapshot_make(chunk_t *chunk) {
    if (chunk->entity_counter != chunk->entity_blob_counter) {
        _chunk_blob_rebuild(chunk);
    }
    // Fields not assigned below stay zero, entity_count among them: the view carries block
    // entities only as the blob.
    chunk_snapshot_t *snapshot = static_cast<chunk_snapshot_t *>(mem_calloc(1, sizeof(chunk_snapshot_t)));
    if (snapshot == nullptr) {
        return nullptr;
    }
    std::atomic_ref<uint32_t>(snapshot->refs).store(1, std::memory_order_relaxed);
    // The view shares the record arrays as they lie: put them in cell order first.
    chunk_side_sort(chunk);
    chunk_t &view = snapshot->view;
    view.pos = chunk->pos;
    view.revision = chunk->revision;
    view.palette = chunk->palette;
    view.palette_count = chunk->palette_count;
    // Capacities in the view are the used counts, so a palette with room for 40 entries but 10 in
    // use shows a capacity of 10.
    view.palette_capacity = chunk->palette_count;
    view.cell_index = chunk->cell_index;
    view.dynamics = chunk->dynamics;
    view.dynamics_count = chunk->dynamics_count;
    view.dynamics_capacity = chunk->dynamics_count;
    std::memcpy(view.awake_counts, chunk->awake_counts, sizeof(view.awake_counts));
    view.gases = chunk->gases;
    view.gas_count = chunk->gas_count;
    view.gas_capacity = chunk->gas_count;
    view.entity_blob = chunk->entity_blob;
    view.entity_blob_size = chunk->entity_blob_size;
    view.entity_blob_counter = chunk->entity_blob_counter;
    // The blob always counts as current for the view.
    view.entity_counter = chunk->entity_blob_counter;
    chunk_shared_retain(view.palette);
    chunk_shared_retain(view.cell_index);
    chunk_shared_retain(view.dynamics);
    chunk_shared_retain(view.gases);
    chunk_shared_retain(view.entity_blob);
    return snapshot;
}

bool chunk_snapshot_publish(chunk_t *chunk) {
    if (chunk == nullptr) {
        return false;
    }
    // The null test matters for a chunk whose counters are equal although nothing was published
    // yet.
    if (chunk->change_counter == chunk->published_counter && chunk->snapshot != nullptr) {
        return true;
    }
    chunk_snapshot_t *snapshot = _snapshot_make(chunk);
    if (snapshot == nullptr) {
        return false;
    }
    chunk_snapshot_flag_take(chunk);
    chunk_snapshot_t *previous = chunk->snapshot;
    chunk->snapshot = snapshot;
    chunk_snapshot_flag_drop(chunk);
    // Released after the flag is dropped, because the last reference frees arrays and readers
    // should not spin through that.
    chunk_snapshot_release(previous);

    chunk->published_counter = chunk->change_counter;
    return true;
}

// Shares the published snapshot if it is current, otherwise builds one that the chunk does not
// keep. Either way the caller owns one reference and returns it with chunk_snapshot_release.
chunk_snapshot_t *chunk_snapshot_take(chunk_t *chunk) {
    if (chunk == nullptr) {
        return nullptr;
    }
    if (chunk->change_counter == chunk->published_counter && chunk->snapshot != nullptr) {
        return chunk_snapshot_acquire(chunk);
    }
    return _snapshot_make(chunk);
}

chunk_snapshot_t *chunk_snapshot_acquire(chunk_t *chunk) {
    if (chunk == nullptr) {
        return nullptr;
    }
    chunk_snapshot_flag_take(chunk);
    chunk_snapshot_t *snapshot = chunk->snapshot;
    if (snapshot != nullptr) {
        // Relaxed order is enough: under the flag the chunk's own reference keeps the count at 1
        // or more.
        std::atomic_ref<uint32_t>(snapshot->refs).fetch_add(1, std::memory_order_relaxed);
    }
    chunk_snapshot_flag_drop(chunk);
    return snapshot;
}

uint32_t chunk_snapshot_revision_get(chunk_t *chunk) {
    if (chunk == nullptr) {
        return 0;
    }
    chunk_snapshot_flag_take(chunk);
    // Read inside the flag because no reference is held; after the drop a publisher could free the
    // snapshot.
    uint32_t revision = chunk->snapshot == nullptr ? 0 : chunk->snapshot->view.revision;
    chunk_snapshot_flag_drop(chunk);
    return revision;
}

const chunk_t *chunk_snapshot_chunk_get(const chunk_snapshot_t *snapshot) {
    return snapshot == nullptr ? nullptr : &snapshot->view;
}

void chunk_snapshot_release(chunk_snapshot_t *snapshot) {
    if (snapshot == nullptr) {
        return;
    }
    // fetch_sub returns the old count, so 1 means this was the last reference. The acquire-release
    // order makes other holders' accesses finish before the arrays are released.
    if (std::atomic_ref<uint32_t>(snapshot->refs).fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    chunk_t &view = snapshot->view;
    chunk_shared_release(view.palette);
    chunk_shared_release(view.cell_index);
    chunk_shared_release(view.dynamics);
    chunk_shared_release(view.gases);
    chunk_shared_release(view.entity_blob);
    mem_free(snapshot);
}
