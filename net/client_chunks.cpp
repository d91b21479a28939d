// Chunk streaming and cell updates: the streaming box and its throttled requests, CHUNK_DATA into the client
// chunk store, BLOCK_UPDATE and BLOCK_UPDATE_BATCH applied under the store's edit lock, moving cells for
// animation, snapshot publication, height regions and the block physics probe's answers.
#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "net/client_internal.h"
#include "net/compress.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include <cstdlib>
#include <cstring>

namespace {

// Spacing between two rescans of the streaming box, in milliseconds: a scan at 10000 sets the next
// one for 12000 at the earliest.
constexpr uint64_t _BACKFILL_MS = 2000;
// Capacity of the motion list at its first growth; later growth doubles it up to
// CLIENT_MOTION_MAX.
constexpr size_t _MOTION_FIRST = 256;
// Temperature from which a cell counts as hot. Below it, a cell that neither burns nor is wet is
// treated as having no dynamics worth storing.
constexpr float _HOT_K = 200.0f;

int32_t _abs(int32_t v) {
    return v < 0 ? -v : v;
}

int32_t _max(int32_t a, int32_t b) {
    return a > b ? a : b;
}

// Removes a chunk from the store under its edit lock: the network worker applying server packets and the main
// thread predicting an edit write cells through pointers they looked up under that lock, so a chunk must not be
// freed while either holds it.
bool _chunk_remove(chunk_store_t *store, chunk_pos_t position) {
    chunk_store_edit_lock(store);
    const bool removed = chunk_store_remove(store, position);
    chunk_store_edit_unlock(store);
    return removed;
}

// Removes every chunk of the store, calling the unload hook first; pinned chunks go at their last release. `locked`
// takes the edit lock for each removal (a live session); a store being retired at a new connection has no writer
// left and is emptied with the session lock held, which must not be taken before the edit lock.
void _store_empty(chunk_store_t *store, uint16_t dimension, client_network_chunk_hook_fn unload, void *user,
                  bool locked) {
    // The positions are an array of their own, freed below, so removing chunks inside the loop
    // does not disturb the iteration.
    chunk_pos_t *positions = nullptr;
    const uint32_t count = chunk_store_loaded_positions(store, &positions);
    for (uint32_t i = 0; i < count; ++i) {
        // No edit lock is held across the loop, so a listed chunk may be gone by now; the hook is
        // skipped for it.
        if (unload && chunk_store_contains(store, positions[i])) {
            unload(dimension, positions[i], user);
        }
        if (locked) {
            _chunk_remove(store, positions[i]);
        } else {
            chunk_store_remove(store, positions[i]);
        }
    }
    mem_free(positions);
}

// Removes a pending request (the last entry takes its place). Lock held.
void _pending_remove_at(client_network_t *session, uint32_t i) {
    // Constant time, but it breaks the order and moves the last entry to index i, so an index or
    // reference obtained earlier must not be used after this call.
    session->pending[i] = session->pending[session->pending_count - 1];
    session->pending_count -= 1;
}

// Linear search giving the index, or -1 when nothing is pending for that position. The lock must
// stay held for as long as the index is used, because a removal moves entries.
int32_t _pending_find(client_network_t *session, uint16_t dimension, int32_t x, int32_t y, int32_t z) {
    for (uint32_t i = 0; i < session->pending_count; ++i) {
        const _client_pending_t &p = session->pending[i];
        if (p.dimension == dimension && p.x == x && p.y == y && p.z == z) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// One throttled chunk request: 1 when a CHUNK_REQUEST was queued.
uint32_t _chunk_request_send(client_network_t *session, uint16_t dimension, int32_t x, int32_t y, int32_t z) {
    const uint64_t now = _client_now_ms();
    bool tracked = false;
    {
        _client_lock_t lock(session);
        // Fixed one-second window: one opened at 5000 still counts at 5999 and is replaced at
        // 6000. A clock reading earlier than the start opens a new window too.
        if (now < session->window_start_ms || now - session->window_start_ms >= 1000) {
            session->window_start_ms = now;
            session->window_count = 0;
        }
        const int32_t at = _pending_find(session, dimension, x, y, z);
        if (at < 0) {
            if (session->window_count >= CLIENT_CHUNK_REQUESTS_PER_SECOND) {
                return 0;
            }
            session->window_count += 1;
            // With the pending list full the request still goes out but is not remembered, so a
            // repeat for the same chunk is held back only by the per-second limit and not by the
            // retry delay.
            if (session->pending_count < CLIENT_CHUNK_PENDING_MAX) {
                session->pending[session->pending_count++] = {dimension, x, y, z, now};
                tracked = true;
            }
        } else {
            _client_pending_t &p = session->pending[at];
            // A pending chunk is asked for again once CLIENT_CHUNK_RETRY_MS has passed, and the
            // repeat counts against the window like a new request.
            if ((now >= p.sent_ms && now - p.sent_ms < CLIENT_CHUNK_RETRY_MS) ||
                session->window_count >= CLIENT_CHUNK_REQUESTS_PER_SECOND) {
                return 0;
            }
            p.sent_ms = now;
            session->window_count += 1;
            tracked = true;
        }
    }
    uint8_t body[PACKET_CHUNK_REQUEST_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_chunk_request_t request{dimension, x, y, z};
    if (packet_chunk_request_write(&writer, &request) &&
        client_network_send_reliable(session, PACKET_CHUNK_REQUEST, body, writer.position)) {
        return 1;
    }
    // Without this removal a request that never left would block its chunk for the whole retry
    // delay. The entry is searched again because the lock was released for the send and the list
    // may have changed. The slot used in the window is not given back.
    if (tracked) {
        _client_lock_t lock(session);
        const int32_t at = _pending_find(session, dimension, x, y, z);
        if (at >= 0) {
            _pending_remove_at(session, static_cast<uint32_t>(at));
        }
    }
    return 0;
}

// Requests every chunk of the box that the store does not hold; returns how many requests left.
uint32_t _backfill(client_network_t *session, chunk_store_t *store, uint16_t dimension, const int32_t c[3], int32_t r) {
    // The box is flat: vertically it reaches at most 2 chunks from the centre. Radius 1 gives 3 x
    // 3 x 3 = 27 positions, radius 8 gives 17 x 17 x 5 = 1445.
    const int32_t v = r < 2 ? r : 2;
    uint32_t sent = 0;
    for (int32_t y = c[1] - v; y <= c[1] + v; ++y) {
        for (int32_t z = c[2] - r; z <= c[2] + r; ++z) {
            for (int32_t x = c[0] - r; x <= c[0] + r; ++x) {
                if (!store || !chunk_store_contains(store, chunk_pos_t{x, y, z})) {
                    sent += _chunk_request_send(session, dimension, x, y, z);
                }
            }
        }
    }
    if (sent > 0) {
        logger_log(LOG_INFO, CLIENT_LOG_TAG, "Re-requested %u chunk(s) around (%d,%d,%d) that never arrived", sent,
                   c[0], c[1], c[2]);
    }
    return sent;
}

// A cell that nothing is drawn for: empty for the dimension, or an unshaped block fully transparent in its phase.
bool _invisible(uint16_t dimension, cell_word_t word) {
    const uint16_t block = cell_word_block(word);
    const uint8_t phase = cell_word_phase(word);
    if (dimension_is_empty(dimension, block, phase)) {
        return true;
    }
    // The phase indexes the transparency table below, so values above 2 must leave here. Such
    // cells, and shaped ones, count as visible, which means their updates are applied.
    if (cell_word_shape(word) != 0 || phase > 2) {
        return false;
    }
    // The read scope has to outlive the use of def, so the lookup and the transparency read both
    // stay inside it.
    reclaim_read_scope_t read;
    const block_def_t *def = blocks_def_by_id(block);
    // An unknown block id counts as visible, so an update involving it is not skipped.
    return def && def->transparency[phase] >= 1.0f;
}

// The cast keeps the low 8 bits after the shift, which drops whatever the word stores above the
// fill.
uint8_t _raw_fill(cell_word_t word) {
    return static_cast<uint8_t>(word >> CELL_WORD_FILL_SHIFT);
}

// Records a moving cell. Lock held.
void _motion_add(client_network_t *session, int32_t x, int32_t y, int32_t z, uint8_t kind, uint8_t value) {
    const uint32_t now = static_cast<uint32_t>(_client_now_ms());
    std::vector<client_network_motion_t> &motion = session->motion;
    for (client_network_motion_t &entry : motion) {
        if (entry.x == x && entry.y == y && entry.z == z) {
            entry.kind = kind;
            entry.value = value;
            entry.time = now;
            // Zero means no snapshot has handed this entry out yet, so a replaced motion starts
            // over for its reader.
            entry.first_seen = 0;
            return;
        }
    }
    // Expired entries are cleared out only when the list is about to grow or is at its limit, so
    // the usual insertion does no purge. An empty list without storage comes through here too, as
    // size and capacity are both 0.
    if (motion.size() == motion.capacity() || motion.size() >= CLIENT_MOTION_MAX) {
        size_t kept = 0;
        for (const client_network_motion_t &entry : motion) {
            if (now - entry.time < CLIENT_MOTION_LIFE_MS) {
                // Compacts in place while iterating; the write index never runs ahead of the entry
                // being read, so no unread entry is overwritten.
                motion[kept++] = entry;
            }
        }
        motion.resize(kept);
        // The list is full of live motions. This one is dropped, which costs an animation but not
        // the cell update itself.
        if (motion.size() >= CLIENT_MOTION_MAX) {
            return;
        }
        // Growth happens only if the purge freed nothing. The capacity is set explicitly, as 256,
        // 512 and so on, so that it does not pass CLIENT_MOTION_MAX.
        if (motion.size() == motion.capacity()) {
            const size_t capacity = motion.capacity() ? motion.capacity() * 2 : _MOTION_FIRST;
            motion.reserve(capacity < CLIENT_MOTION_MAX ? capacity : CLIENT_MOTION_MAX);
        }
    }
    motion.push_back({x, y, z, kind, value, now, 0});
}

// Kind and value of the motion an update shows, or kind 0 for none.
void _motion_decide(cell_word_t old_word, bool old_strata, const packet_block_update_t &record, uint8_t *kind,
                    uint8_t *value) {
    *kind = 0;
    *value = 0;
    const bool same_block = cell_word_block(old_word) == record.block;
    const bool same_form = cell_word_shape(old_word) == record.shape && _raw_fill(old_word) == record.fill;
    const uint8_t fall = record.fall[0];
    const bool new_liquid = record.phase == CELL_PHASE_LIQUID;
    // Reached for the same block when its form is unchanged, even with a fall byte set, or when
    // the form changed without one. What is left to decide is the liquid level.
    if (same_block && (same_form || fall == 0)) {
        // Cells with strata before or after the update, and cells that do not end up liquid, show
        // no level motion.
        if (old_strata || record.strata_count > 0 || !new_liquid) {
            return;
        }
        if (cell_word_phase(old_word) != CELL_PHASE_LIQUID) {
            // The same block has just turned liquid, so there is no earlier level and the motion
            // starts from 1. Fills 1 to 15 are too low to show; 0 passes because it stands for a
            // full cell.
            if (record.fill == 0 || record.fill >= 16) {
                *kind = CLIENT_MOTION_LIQUID_LEVEL;
                *value = 1;
            }
            return;
        }
        const uint8_t h = _raw_fill(old_word);
        const uint8_t g = record.fill;
        // Only level changes of more than 15 are shown, with the old fill as the value. Fill 0
        // acts as 256 in the branches below, hence the bound 241: going from 240 to full is a step
        // of 16 and shows, from 241 it is 15 and does not.
        if (h != 0 && g != 0) {
            if (_abs(static_cast<int32_t>(g) - h) > 15) {
                *kind = CLIENT_MOTION_LIQUID_LEVEL;
                *value = h;
            }
        } else if (h != 0) {
            if (h < 241) {
                *kind = CLIENT_MOTION_LIQUID_LEVEL;
                *value = h;
            }
        } else if (g != 0 && g < 241) {
            *kind = CLIENT_MOTION_LIQUID_LEVEL;
            *value = 0;
        }
        return;
    }
    // The block differs, or the same block arrived with another shape or fill, and the record
    // carries a fall value, which is passed on unchanged.
    if (fall != 0) {
        *kind = CLIENT_MOTION_FALLING;
        *value = fall;
        return;
    }
    if (!old_strata && record.strata_count == 0 && new_liquid && (record.fill == 0 || record.fill >= 16)) {
        *kind = CLIENT_MOTION_LIQUID_LEVEL;
        *value = 1;
    }
}

// Applies one cell update with the store's edit lock held.
void _block_update_apply(client_network_t *session, chunk_store_t *store, uint16_t dimension,
                         const packet_block_update_t &r) {
    cell_word_t word = 0;
    // Block 0 gives the word 0 whatever shape, color or fill the record carries.
    if (r.block != 0) {
        word = cell_word_make(r.block, r.shape, r.orientation, r.color, r.fill, r.phase);
        if (r.flags & PACKET_BLOCK_UPDATE_MULTIBLOCK) {
            word = cell_word_with_multiblock(word, true);
        }
    }
    const int32_t x = r.x, y = r.y, z = r.z;
    const cell_word_t old_word = chunk_store_block_get(store, x, y, z);
    chunk_strata_t old_strata{};
    const bool has_strata = chunk_store_strata_get(store, x, y, z, &old_strata) && old_strata.count > 0;
    // Must start zeroed: the plainness test below reads these fields even when the cell has no
    // dynamics, and zeros then mean not burning, not wet and not hot.
    cell_dynamics_t dynamics{};
    const bool has_dynamics = chunk_store_dynamics_get(store, x, y, z, &dynamics);
    cell_gas_t old_gas{};
    const bool has_gas = chunk_store_gas_get(store, x, y, z, &old_gas);

    // Any gas record makes the old state not plain, even one that holds only flags, so a predicted
    // vacuum mark still reaches the code that clears it.
    const bool old_plain = !has_gas && dynamics.burning_block == 0 && dynamics.wet_block == 0 && !has_strata &&
                           dynamics.temperature_delta < _HOT_K;
    const bool new_plain =
        r.gas_count == 0 && r.strata_count == 0 && r.burning_block == 0 && r.wet_block == 0 && r.temperature < _HOT_K;
    // Between two invisible, plain states nothing is written and no publication is asked for. The
    // store then keeps its old word, which may differ from the server's.
    if (old_plain && new_plain && _invisible(dimension, old_word) && _invisible(dimension, word)) {
        return;
    }
    // A cell being emptied records no motion; the motion belongs to the cell that receives a
    // block.
    if (r.block != 0) {
        uint8_t kind, value;
        _motion_decide(old_word, has_strata, r, &kind, &value);
        if (kind != 0) {
            // The session lock is taken here while the caller holds the edit lock. This is the
            // required order; code holding the session lock must not go on to take the edit lock.
            _client_lock_t lock(session);
            _motion_add(session, x, y, z, kind, value);
        }
    }
    chunk_store_block_set(store, x, y, z, word);
    if (r.strata_count > 0) {
        chunk_store_strata_set(store, x, y, z, r.strata, r.strata_count);
        chunk_store_touch(store, x, y, z);
    } else {
        // A record without strata means the cell has none now, so strata left by the previous
        // content are removed.
        chunk_store_strata_set(store, x, y, z, nullptr, 0);
    }

    // The record holds the server's whole gas state of the cell, and it carries no gas flags: a vacuum mark the
    // client predicted when it cleared the cell goes, as the server refills a dug cell at once.
    if (has_gas && old_gas.flags != 0) {
        chunk_store_gas_flags_set(store, x, y, z, 0);
        chunk_store_touch(store, x, y, z);
    }
    bool gases_differ = false;
    if (has_gas) {
        gases_differ = old_gas.count != r.gas_count;
        // The counts are compared first, so index i stays within both lists. Entries are compared
        // position by position: the same gases in another order count as a difference and are
        // written again.
        for (uint8_t i = 0; !gases_differ && i < r.gas_count; ++i) {
            const cell_gas_entry_t &a = old_gas.entries[i];
            const cell_gas_entry_t &b = r.gases[i];
            gases_differ = a.block != b.block || a.amount != b.amount || a.phase != b.phase;
        }
    } else {
        gases_differ = r.gas_count > 0;
    }
    if (gases_differ) {
        chunk_store_gas_set(store, x, y, z, r.gases, r.gas_count);
        chunk_store_touch(store, x, y, z);
        // The neighbouring 16-cell brick meshes against this cell too.
        const int32_t at[3] = {x, y, z};
        // Only a cell on a brick face has a neighbour to touch, and it is tested per axis: x = 31
        // gives local 15 and touches x = 32, x = 16 gives 0 and touches x = 15. The mask also
        // works below zero, as -1 gives 15. A cell in a brick corner touches three neighbours.
        for (int axis = 0; axis < 3; ++axis) {
            const int32_t local = at[axis] & 15;
            if (local != 0 && local != 15) {
                continue;
            }
            int32_t n[3] = {x, y, z};
            n[axis] += local == 0 ? -1 : 1;
            chunk_store_touch(store, n[0], n[1], n[2]);
        }
    }

    if (r.burning_block != 0 || r.temperature >= _HOT_K) {
        // The record carries no second_thermal, so the stored value is carried over, or 0 for a
        // cell that had no dynamics.
        chunk_store_dynamics_set(store, x, y, z, r.temperature, has_dynamics ? dynamics.second_thermal : 0.0f);
        if (r.burning_block != 0) {
            chunk_store_dynamics_set_burn(store, x, y, z, r.burning_block, 1.0f);
        } else {
            chunk_store_dynamics_set_burn(store, x, y, z, 0, 0.0f);
        }
        chunk_store_dynamics_set_wet(store, x, y, z, r.wet_block);
        chunk_store_touch(store, x, y, z);
    } else if (r.wet_block != 0) {
        chunk_store_dynamics_set_wet(store, x, y, z, r.wet_block);
        chunk_store_touch(store, x, y, z);
    } else if (has_dynamics) {
        chunk_store_dynamics_clear(store, x, y, z);
        chunk_store_touch(store, x, y, z);
    }
    // Only a flag, so a batch of many updates leads to one publication, done later by
    // _client_chunks_publish.
    session->publish = 1;
}

// Copies both under the session lock and releases it before the caller takes the edit lock, which
// keeps the lock order. The pointer outlives the lock, because a replaced store is retired and not
// destroyed.
void _store_get(client_network_t *session, chunk_store_t **store, uint16_t *dimension) {
    _client_lock_t lock(session);
    *store = session->store;
    *dimension = session->spawn_dimension;
}

} // namespace

// Prepares the session for a new connection; the caller holds the session lock. The old store is
// emptied but kept in retired_stores, so a pointer another thread fetched earlier still leads to a
// live, empty store.
void _client_chunks_reset(client_network_t *session) {
    if (session->store) {
        _store_empty(session->store, session->spawn_dimension, nullptr, nullptr, false);
        session->retired_stores.push_back(session->store);
    }
    session->store = chunk_store_create();
    // With no box set, the first stream call requests its whole box and releases nothing.
    session->streaming = 0;
    session->stream_radius = 1;
    // Zero makes the next stream call rescan at once.
    session->backfill_ms = 0;
    session->pending_count = 0;
    session->window_count = 0;
    session->window_start_ms = 0;
    session->motion.clear();
}

// Ends the life of the current store and of the retired ones, so pointers from
// client_network_chunk_store_get must be out of use by now.
void _client_chunks_free(client_network_t *session) {
    chunk_store_destroy(session->store);
    session->store = nullptr;
    for (chunk_store_t *store : session->retired_stores) {
        chunk_store_destroy(store);
    }
    session->retired_stores.clear();
}

// Opens the smallest box, 27 chunks around the spawn, ahead of the first
// client_network_chunks_stream call. That call then finds an existing box and requests only what
// lies outside it.
void _client_chunks_spawn_start(client_network_t *session) {
    int32_t c[3];
    uint16_t dimension;
    {
        _client_lock_t lock(session);
        for (int i = 0; i < 3; ++i) {
            // A chunk is 64 cells wide, so the shift by 6 turns a cell into its chunk and rounds
            // down: 130 gives 2, and -70 gives -2 where a division would give -1.
            c[i] = static_cast<int32_t>(session->spawn[i]) >> 6;
        }
        dimension = session->spawn_dimension;
        session->stream_center[0] = c[0];
        session->stream_center[1] = c[1];
        session->stream_center[2] = c[2];
        session->stream_radius = 1;
        session->streaming = 1;
        session->stream_ms = _client_now_ms();
        // Requests refused by the throttle below are not queued anywhere; the zero lets the first
        // stream call scan for them without waiting.
        session->backfill_ms = 0;
    }
    uint32_t sent = 0;
    for (int32_t y = c[1] - 1; y <= c[1] + 1; ++y) {
        for (int32_t z = c[2] - 1; z <= c[2] + 1; ++z) {
            for (int32_t x = c[0] - 1; x <= c[0] + 1; ++x) {
                sent += _chunk_request_send(session, dimension, x, y, z);
            }
        }
    }
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Requested %u chunk(s) around spawn (dim %u)", sent, dimension);
}

// Stops streaming and empties the store while the session lives on, keeping the store object for
// reuse. The session lock is released before the removals, since each of them takes the edit lock.
void _client_chunks_release(client_network_t *session) {
    chunk_store_t *store;
    uint16_t dimension;
    {
        _client_lock_t lock(session);
        store = session->store;
        dimension = session->spawn_dimension;
        session->streaming = 0;
        session->pending_count = 0;
        session->motion.clear();
    }
    // No unload hook: it keeps what a chunk leaving the view leaves behind (far terrain), and the world is left.
    if (store) {
        _store_empty(store, dimension, nullptr, nullptr, true);
    }
}

void _client_chunks_dimension_switch(client_network_t *session, uint16_t dimension) {
    chunk_store_t *store;
    uint16_t old_dimension;
    client_network_chunk_hook_fn unload;
    void *user;
    {
        _client_lock_t lock(session);
        if (session->spawn_dimension == dimension) {
            return;
        }
        old_dimension = session->spawn_dimension;
        // The dimension changes before the store is emptied, so a chunk answer checked from here
        // on is compared with the new dimension and an old one is dropped.
        session->spawn_dimension = dimension;
        session->streaming = 0;
        session->pending_count = 0;
        session->motion.clear();
        store = session->store;
        unload = session->unload_hook;
        user = session->chunk_hook_user;
    }
    if (store) {
        // The hook gets the old dimension, to which the chunks being removed belong.
        _store_empty(store, old_dimension, unload, user, true);
    }
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Moved from dimension %u to %u; the chunk store was emptied", old_dimension,
               dimension);
}

void _client_chunks_publish(client_network_t *session) {
    if (!session->publish) {
        return;
    }
    // Cleared before the work, so an update applied afterwards sets it again and gets its own
    // publication.
    session->publish = 0;
    chunk_store_t *store;
    uint16_t dimension;
    _store_get(session, &store, &dimension);
    if (store) {
        chunk_store_edit_lock(store);
        chunk_store_publish_stale(store);
        chunk_store_edit_unlock(store);
    }
}

void _client_chunk_data_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    packet_chunk_data_header_t header;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_chunk_data_header_read(&reader, &header)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Malformed chunk data header");
        return;
    }
    const chunk_pos_t position{header.x, header.y, header.z};
    const uint8_t *body = payload + reader.position;
    const uint64_t body_size = length - reader.position;
    uint8_t *raw = nullptr;
    net_buffer_t chunk_reader;
    // A raw size of 0 marks an uncompressed body, which is read straight from the payload;
    // otherwise the size tells how large the decompressed body is.
    if (header.raw_size != 0) {
        raw = net_decompress_alloc(body, body_size, header.raw_size, nullptr);
        if (!raw) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Undecompressable chunk payload for (%d,%d,%d)", header.x, header.y,
                       header.z);
            return;
        }
        net_buffer_read_init(&chunk_reader, raw, header.raw_size);
    } else {
        net_buffer_read_init(&chunk_reader, body, body_size);
    }
    chunk_t *chunk = chunk_deserialize_alloc(&chunk_reader, position);
    mem_free_q(raw);
    // The pending entry is still in place on this path, so the chunk is not asked for again until
    // its retry delay has passed.
    if (!chunk) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Malformed chunk payload for (%d,%d,%d)", header.x, header.y, header.z);
        return;
    }
    chunk_store_t *store;
    uint16_t dimension;
    client_network_chunk_hook_fn arrival;
    void *user;
    {
        _client_lock_t lock(session);
        // The answer settles its request even if the chunk is dropped below. The lookup uses the
        // packet's own dimension, so an answer for another dimension cannot clear a current
        // request.
        const int32_t at = _pending_find(session, header.dimension, header.x, header.y, header.z);
        if (at >= 0) {
            _pending_remove_at(session, static_cast<uint32_t>(at));
        }
        store = session->store;
        dimension = session->spawn_dimension;
        arrival = session->arrival_hook;
        user = session->chunk_hook_user;
    }
    if (!store || header.dimension != dimension) {
        // The store holds one dimension; a late answer from before a dimension change is dropped.
        if (store) {
            logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Dropped chunk (%d,%d,%d) of dimension %u: the store holds %u",
                       header.x, header.y, header.z, header.dimension, dimension);
        }
        chunk_destroy(chunk);
        return;
    }
    // Read while the chunk is still this thread's own: once in the store, the main thread may release it (its box
    // moved on) and free it at any moment, so the worker never touches it after the put.
    const uint32_t palette = chunk_palette_count(chunk);
    if (!chunk_store_put(store, chunk)) {
        return;
    }
    logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Received chunk (%d,%d,%d), %u palette entrie(s)", header.x, header.y,
               header.z, palette);
    // Called with neither lock held, and given the position instead of the chunk, since the chunk
    // may already be gone from the store.
    if (arrival) {
        arrival(header.dimension, position, user);
    }
}

void _client_block_update_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    packet_block_update_t record;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_block_update_read(&reader, &record)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Malformed block update");
        return;
    }
    chunk_store_t *store;
    uint16_t dimension;
    _store_get(session, &store, &dimension);
    if (!store) {
        return;
    }
    // One hold of the edit lock covers both the reading of the old cell and the writes based on
    // it, so a predicted edit by the main thread cannot fall between them.
    chunk_store_edit_lock(store);
    _block_update_apply(session, store, dimension, record);
    chunk_store_edit_unlock(store);
}

void _client_block_update_batch_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    uint16_t count = 0;
    if (!packet_block_update_batch_header_read(&reader, &count)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Malformed block update batch");
        return;
    }
    chunk_store_t *store;
    uint16_t dimension;
    _store_get(session, &store, &dimension);
    if (!store) {
        return;
    }
    // The lock is held for the whole batch, so a writer using the edit lock sees either none or
    // all of the records that get applied.
    chunk_store_edit_lock(store);
    for (uint32_t i = 0; i < count; ++i) {
        packet_block_update_t record;
        // After a failed read the position of the next record is unknown, so the rest is given up.
        // Records applied before it stay.
        if (!packet_block_update_read(&reader, &record)) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Malformed block update batch record %u/%u", i, count);
            break;
        }
        _block_update_apply(session, store, dimension, record);
    }
    chunk_store_edit_unlock(store);
}

void _client_height_region_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    // The region lives on the heap and is freed when the hook returns, so a hook that needs the
    // data longer has to copy it.
    packet_height_region_data_t *region =
        static_cast<packet_height_region_data_t *>(mem_alloc_q(sizeof(packet_height_region_data_t)));
    if (!region) {
        return;
    }
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (packet_height_region_data_read(&reader, region)) {
        client_network_height_hook_fn hook;
        void *user;
        {
            // Hook and user pointer are copied together under the lock, and the call happens after
            // its release, so a slow hook does not hold up the session.
            _client_lock_t lock(session);
            hook = session->height_hook;
            user = session->height_hook_user;
        }
        if (hook) {
            hook(region, user);
        }
    }
    mem_free_q(region);
}

void _client_block_physics_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    packet_block_physics_response_t response;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_block_physics_response_read(&reader, &response)) {
        return;
    }
    _client_lock_t lock(session);
    // There is one slot for answers: a new response replaces the previous one, read or not.
    session->physics = response;
    session->physics_arrived = 1;
}

// ---- public

void client_network_chunks_stream(client_network_t *session, int32_t cx, int32_t cy, int32_t cz, int32_t radius) {
    if (!session) {
        return;
    }
    const int32_t r = radius < 1 ? 1 : radius;
    const int32_t v = r < 2 ? r : 2;
    const int32_t center[3] = {cx, cy, cz};
    const uint64_t now = _client_now_ms();
    bool same, had_box, backfill = false;
    int32_t old_center[3];
    int32_t old_radius;
    chunk_store_t *store;
    uint16_t dimension;
    client_network_chunk_hook_fn unload;
    void *user;
    {
        _client_lock_t lock(session);
        store = session->store;
        dimension = session->spawn_dimension;
        unload = session->unload_hook;
        user = session->chunk_hook_user;
        const bool playing = session->state == CLIENT_NET_PLAYING;
        same = session->streaming && session->stream_center[0] == cx && session->stream_center[1] == cy &&
               session->stream_center[2] == cz && session->stream_radius == r;
        if (!playing || (same && now < session->backfill_ms)) {
            return;
        }
        had_box = session->streaming;
        // The old box is saved before it is overwritten, as the loops below work on the difference
        // between the two.
        memcpy(old_center, session->stream_center, sizeof old_center);
        old_radius = session->stream_radius;
        if (!same) {
            memcpy(session->stream_center, center, sizeof center);
            session->stream_radius = r;
            session->streaming = 1;
            session->stream_ms = now;
        }
        if (now >= session->backfill_ms) {
            backfill = true;
            session->backfill_ms = now + _BACKFILL_MS;
        }
    }
    // An unchanged box gets this far only when the backfill is due, so the scan needs no further
    // check.
    if (same) {
        _backfill(session, store, dimension, center, r);
        return;
    }

    uint32_t requested = 0;
    const int32_t ov = old_radius < 2 ? old_radius : 2;
    // Only positions outside the old box are requested. Moving from centre x = 0 to x = 1 at
    // radius 4 adds the column x = 5, which is 9 x 5 = 45 chunks. A layer the old box did not
    // reach vertically is requested whole.
    for (int32_t y = cy - v; y <= cy + v; ++y) {
        const bool row_new = !had_box || _abs(y - old_center[1]) > ov;
        for (int32_t z = cz - r; z <= cz + r; ++z) {
            for (int32_t x = cx - r; x <= cx + r; ++x) {
                if (row_new || _max(_abs(x - old_center[0]), _abs(z - old_center[2])) > old_radius) {
                    requested += _chunk_request_send(session, dimension, x, y, z);
                }
            }
        }
    }
    uint32_t released = 0;
    if (had_box && store) {
        // The scan reaches one chunk beyond the old box because the margin below may have left
        // chunks there on an earlier move.
        for (int32_t y = old_center[1] - ov - 1; y <= old_center[1] + ov + 1; ++y) {
            for (int32_t z = old_center[2] - old_radius - 1; z <= old_center[2] + old_radius + 1; ++z) {
                for (int32_t x = old_center[0] - old_radius - 1; x <= old_center[0] + old_radius + 1; ++x) {
                    // Chunks up to one step outside the new box stay, so crossing a border back
                    // and forth does not drop and reload them. Moving from x = 0 to x = 1 at
                    // radius 4 keeps x = -4, though the box now starts at -3, and releases x = -5.
                    if (_max(_abs(x - cx), _abs(z - cz)) <= r + 1 && _abs(y - cy) <= v + 1) {
                        continue;
                    }
                    const chunk_pos_t position{x, y, z};
                    if (!chunk_store_contains(store, position)) {
                        continue;
                    }
                    // Called while the chunk is still in the store, so the hook can read it before
                    // it goes.
                    if (unload) {
                        unload(dimension, position, user);
                    }
                    if (_chunk_remove(store, position)) {
                        ++released;
                    }
                }
            }
        }
    }
    if (requested > 0 || released > 0) {
        logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Streamed chunks around (%d,%d,%d): +%u requested, -%u released", cx, cy,
                   cz, requested, released);
    }
    // Runs after the loops above and catches chunks requested for an earlier box that did not
    // arrive; those just requested are still pending and are skipped.
    if (backfill) {
        _backfill(session, store, dimension, center, r);
    }
}

// Both hooks share one user pointer and are replaced together under the lock, so a reader does not
// pair a new hook with an old pointer. A null hook is simply not called.
void client_network_chunk_hooks_set(client_network_t *session, client_network_chunk_hook_fn arrival,
                                    client_network_chunk_hook_fn unload, void *user) {
    if (!session) {
        return;
    }
    _client_lock_t lock(session);
    session->arrival_hook = arrival;
    session->unload_hook = unload;
    session->chunk_hook_user = user;
}

// The pointer stays valid until _client_chunks_free, but after a new connection it refers to the
// emptied, retired store, so it should be fetched again and not kept.
chunk_store_t *client_network_chunk_store_get(client_network_t *session) {
    if (!session) {
        return nullptr;
    }
    _client_lock_t lock(session);
    return session->store;
}

uint16_t client_network_chunk_dimension_get(client_network_t *session) {
    if (!session) {
        return 0;
    }
    _client_lock_t lock(session);
    return session->spawn_dimension;
}

// True means the request was queued, not that data has arrived; the answer goes to the height
// hook. Unlike chunk requests, these are neither throttled nor checked for duplicates, which is
// left to the caller.
bool client_network_height_region_request(client_network_t *session, uint16_t dimension, int32_t region_x,
                                          int32_t region_z) {
    if (!session) {
        return false;
    }
    uint8_t body[PACKET_HEIGHT_REGION_REQUEST_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_height_region_request_t request{dimension, region_x, region_z};
    return packet_height_region_request_write(&writer, &request) &&
           client_network_send_reliable(session, PACKET_HEIGHT_REGION_REQUEST, body, writer.position);
}

// With a null hook, region packets are still read but their data is discarded.
void client_network_height_hook_set(client_network_t *session, client_network_height_hook_fn hook, void *user) {
    if (!session) {
        return;
    }
    _client_lock_t lock(session);
    session->height_hook = hook;
    session->height_hook_user = user;
}

// Sends the question only; the answer is fetched later with client_network_block_physics_get. As
// one answer is kept, the response to a second query overwrites the first.
bool client_network_block_physics_query(client_network_t *session, uint16_t dimension, int32_t x, int32_t y,
                                        int32_t z) {
    if (!session) {
        return false;
    }
    uint8_t body[PACKET_BLOCK_PHYSICS_QUERY_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_block_physics_query_t query{dimension, x, y, z};
    return packet_block_physics_query_write(&writer, &query) &&
           client_network_send_reliable(session, PACKET_BLOCK_PHYSICS_QUERY, body, writer.position);
}

bool client_network_block_physics_get(client_network_t *session, packet_block_physics_response_t *out) {
    if (!session || !out) {
        return false;
    }
    _client_lock_t lock(session);
    // False until a first response has arrived. Reading does not use the answer up, so later calls
    // return it again.
    if (!session->physics_arrived) {
        return false;
    }
    *out = session->physics;
    return true;
}

// Hands out copies of the live motions in one chunk and marks them as seen. The caller owns the
// array and frees it with mem_free_q; it is null whenever the result is 0, including when the
// allocation fails.
uint32_t client_network_motion_snapshot(client_network_t *session, chunk_pos_t chunk,
                                        client_network_motion_t **out_array) {
    if (!out_array) {
        return 0;
    }
    *out_array = nullptr;
    if (!session) {
        return 0;
    }
    uint32_t now = static_cast<uint32_t>(_client_now_ms());
    _client_lock_t lock(session);
    if (session->motion.empty()) {
        return 0;
    }
    // Sized for the whole list, since the number belonging to this chunk is known only after the
    // scan.
    client_network_motion_t *array =
        static_cast<client_network_motion_t *>(mem_alloc_q(sizeof(client_network_motion_t) * session->motion.size()));
    if (!array) {
        return 0;
    }
    uint32_t count = 0;
    for (client_network_motion_t &entry : session->motion) {
        if (now - entry.time >= CLIENT_MOTION_LIFE_MS) {
            continue;
        }
        const chunk_pos_t at = chunk_pos_from_cell(entry.x, entry.y, entry.z);
        if (at.x != chunk.x || at.y != chunk.y || at.z != chunk.z) {
            continue;
        }
        // The first snapshot stamps the stored entry before copying it, so later snapshots report
        // the same start time. A clock value of 0 is stored as 1, because 0 means not seen yet.
        if (entry.first_seen == 0) {
            entry.first_seen = now ? now : 1;
        }
        array[count++] = entry;
    }
    if (count == 0) {
        mem_free_q(array);
        return 0;
    }
    *out_array = array;
    return count;
}

// Tells whether the chunk has a motion younger than age_ms, without allocating and without marking
// anything as seen. The age counts from when the update was recorded, not from the first snapshot.
bool client_network_motion_pending(client_network_t *session, chunk_pos_t chunk, uint32_t age_ms) {
    if (!session) {
        return false;
    }
    const uint32_t now = static_cast<uint32_t>(_client_now_ms());
    _client_lock_t lock(session);
    for (const client_network_motion_t &entry : session->motion) {
        const chunk_pos_t at = chunk_pos_from_cell(entry.x, entry.y, entry.z);
        if (at.x == chunk.x && at.y == chunk.y && at.z == chunk.z && now - entry.time < age_ms) {
            return true;
        }
    }
    return false;
}
