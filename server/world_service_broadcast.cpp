// World service: block-update broadcasts. Edits send one BLOCK_UPDATE with the cell's full state to every
// handshaken client at once; cells changed by the physics wait in their dimension's broadcast list and are
// flushed at least 150 ms apart as BLOCK_UPDATE_BATCH frames, one group per chunk, to the players within
// five chunks of it.
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "net/packet.h"
#include "server/world_service_internal.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// First capacity, in cells, of a dimension's broadcast list. _bcast_cell_add doubles it as the
// list fills: 256, 512, 1024.
constexpr uint64_t _BROADCAST_FIRST = 256;
// Room of one immediate BLOCK_UPDATE: the largest record (15 strata, 8 gases) is 133 bytes.
constexpr uint64_t _UPDATE_BYTES = 192;

// The shift rounds down for negative cells too: 63 gives 0, 64 gives 1 and -1 gives -1. A division
// would round towards zero and put -1 into chunk 0.
int32_t _chunk_coord(int32_t cell) {
    return cell >> 6;
}

// Compares instead of subtracting, since the difference of two far-apart coordinates can overflow
// 32 bits and come out with the wrong sign.
int _order(int32_t a, int32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Takes the difference in 64 bits and caps it: 2000000000 and -2000000000 are 4000000000 apart,
// which comes back as INT32_MAX and so still counts as far away.
int32_t _distance(int32_t a, int32_t b) {
    int64_t d = static_cast<int64_t>(a) - b;
    return static_cast<int32_t>(d < 0 ? (-d > INT32_MAX ? INT32_MAX : -d) : (d > INT32_MAX ? INT32_MAX : d));
}

// The floor must come before the cast, which truncates towards zero: a player at -0.5 is in chunk
// -1, as _chunk_coord has it for cell -1, not in chunk 0.
int32_t _player_chunk(double coordinate) {
    return static_cast<int32_t>(std::floor(coordinate / CHUNK_SIZE));
}

// A batch being built: the count in the first two bytes, then the records.
struct _batch_t {
    uint8_t bytes[WS_BATCH_BYTES];
    net_buffer_t writer;
    // Records written so far. The count inside bytes stays 0 until _batch_send fills it in.
    uint16_t count;
};

// Writes a count of 0 only to hold its place, so that the records follow it. Any earlier content
// is dropped, so a batch with records has to be sent first.
void _batch_start(_batch_t *batch) {
    net_buffer_write_init(&batch->writer, batch->bytes, sizeof(batch->bytes));
    packet_block_update_batch_header_write(&batch->writer, 0);
    batch->count = 0;
}

// Sends the same frame to each recipient and leaves the batch as it was: a caller that wants to
// add more must call _batch_start afterwards. An empty batch sends nothing.
void _batch_send(_batch_t *batch, const uint8_t (*recipients)[16], uint32_t recipient_count) {
    if (batch->count == 0) {
        return;
    }
    // A second writer over the first two bytes puts the real count in place, while batch->writer
    // keeps its position, which is the length of the frame.
    net_buffer_t header;
    net_buffer_write_init(&header, batch->bytes, 2);
    packet_block_update_batch_header_write(&header, batch->count);
    for (uint32_t i = 0; i < recipient_count; ++i) {
        server_network_send_reliable(g_service.network, recipients[i], PACKET_BLOCK_UPDATE_BATCH, batch->bytes,
                                     batch->writer.position);
    }
}

// Adds the cell's record to the batch. A record that does not fit the room left goes out in the next batch:
// the batch is sent as it stands and a new one started, so no update is ever lost to the buffer's size.
void _batch_add(_batch_t *batch, world_dim_t *record, const ws_cell_t &cell, const uint8_t (*recipients)[16],
                uint32_t recipient_count) {
    cell_dynamics_t dynamics;
    float delta =
        chunk_store_dynamics_get(record->store, cell.x, cell.y, cell.z, &dynamics) ? dynamics.temperature_delta : 0.0f;
    // Packs through a copy of the writer: if the record does not fit, batch->writer still ends
    // after the last whole record and the batch can be sent as it stands.
    net_buffer_t attempt = batch->writer;
    if (!_block_update_pack(record, cell.x, cell.y, cell.z, delta, &attempt, cell.fall_state)) {
        if (batch->count == 0) {
            return; // a record larger than an empty batch cannot be sent at all
        }
        _batch_send(batch, recipients, recipient_count);
        _batch_start(batch);
        attempt = batch->writer;
        if (!_block_update_pack(record, cell.x, cell.y, cell.z, delta, &attempt, cell.fall_state)) {
            return;
        }
    }
    // Only now does the record become part of the batch; position and count must move together.
    batch->writer = attempt;
    // A batch that reaches its record limit goes out at once. If nothing follows, the closing
    // _batch_send of the flush finds a count of 0 and returns.
    if (++batch->count == WS_BATCH_RECORDS) {
        _batch_send(batch, recipients, recipient_count);
        _batch_start(batch);
    }
}

} // namespace

// Reads the cell from the store at the time of the call, so a queued cell goes out with its state
// at the flush, not at the change. For an empty cell the block fields stay zero and
// temperature_delta is not used. Returns whether the record could be written.
bool _block_update_pack(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature_delta,
                        net_buffer_t *writer, const uint8_t *fall_state) {
    packet_block_update_t update = {};
    update.x = x;
    update.y = y;
    update.z = z;
    cell_word_t word = chunk_store_block_get(record->store, x, y, z);
    if (cell_word_block(word) != 0) {
        update.block = cell_word_block(word);
        update.shape = cell_word_shape(word);
        update.orientation = cell_word_orientation(word);
        update.color = cell_word_color(word);
        update.fill = static_cast<uint8_t>(word >> CELL_WORD_FILL_SHIFT); // as stored: 0 means full
        update.phase = cell_word_phase(word);
        update.flags = cell_word_multiblock(word) ? PACKET_BLOCK_UPDATE_MULTIBLOCK : 0;
        update.temperature = temperature_delta;
        cell_dynamics_t dynamics;
        if (chunk_store_dynamics_get(record->store, x, y, z, &dynamics)) {
            update.burning_block = dynamics.burning_block;
            update.wet_block = dynamics.wet_block;
            // The two values swap places: fall_state[0], the one tested for a fall, travels in
            // fall[1].
            update.fall[0] = dynamics.fall_state[1];
            update.fall[1] = dynamics.fall_state[0];
        }
        // Landed since it changed: the client still draws the fall that brought it here.
        if (update.fall[1] == 0 && fall_state && fall_state[0] > 0) {
            update.fall[0] = fall_state[1];
            update.fall[1] = fall_state[0];
        }
        chunk_strata_t strata;
        if (chunk_store_strata_get(record->store, x, y, z, &strata)) {
            // The cap also bounds the copy below.
            update.strata_count = strata.count > CELL_STRATA_MAX ? CELL_STRATA_MAX : strata.count;
            memcpy(update.strata, strata.strata, sizeof(cell_stratum_t) * update.strata_count);
        }
    }
    cell_gas_t gases;
    // Stands outside the block test because a cell without a block can hold gases too.
    if (chunk_store_gas_get(record->store, x, y, z, &gases)) {
        update.gas_count = gases.count > CELL_GAS_ENTRY_MAX ? CELL_GAS_ENTRY_MAX : gases.count;
        for (uint8_t i = 0; i < update.gas_count; ++i) {
            update.gases[i] = gases.entries[i];
        }
    }
    return packet_block_update_write(writer, &update);
}

// The caller supplies the temperature delta here, while _block_update_send looks it up. If the
// record cannot be packed, nothing is sent.
void _block_update_broadcast(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature_delta) {
    uint8_t bytes[_UPDATE_BYTES];
    net_buffer_t writer;
    net_buffer_write_init(&writer, bytes, sizeof(bytes));
    if (_block_update_pack(record, x, y, z, temperature_delta, &writer)) {
        server_network_broadcast_reliable(g_service.network, PACKET_BLOCK_UPDATE, bytes, writer.position);
    }
}

void _block_update_send(world_dim_t *record, const uint8_t player[16], int32_t x, int32_t y, int32_t z) {
    cell_dynamics_t dynamics;
    float delta = chunk_store_dynamics_get(record->store, x, y, z, &dynamics) ? dynamics.temperature_delta : 0.0f;
    uint8_t bytes[_UPDATE_BYTES];
    net_buffer_t writer;
    net_buffer_write_init(&writer, bytes, sizeof(bytes));
    if (_block_update_pack(record, x, y, z, delta, &writer)) {
        server_network_send_reliable(g_service.network, player, PACKET_BLOCK_UPDATE, bytes, writer.position);
    }
}

// Appends without looking for an earlier entry of the same cell; _bcast_flush merges those.
// Returns false, with the list unchanged, when it cannot grow.
bool _bcast_cell_add(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    if (record->broadcast_count == record->broadcast_capacity) {
        uint64_t capacity = record->broadcast_capacity ? record->broadcast_capacity * 2 : _BROADCAST_FIRST;
        ws_cell_t *grown = static_cast<ws_cell_t *>(mem_realloc(record->broadcast, capacity * sizeof(ws_cell_t)));
        if (!grown) {
            return false;
        }
        record->broadcast = grown;
        record->broadcast_capacity = capacity;
    }
    // The fall is noted now because it may have ended by the time of the flush; the rest of the
    // cell's state is read then.
    ws_cell_t cell{x, y, z, {0, 0}};
    cell_dynamics_t dynamics;
    if (chunk_store_dynamics_get(record->store, x, y, z, &dynamics)) {
        cell.fall_state[0] = dynamics.fall_state[0];
        cell.fall_state[1] = dynamics.fall_state[1];
    }
    record->broadcast[record->broadcast_count++] = cell;
    return true;
}

// Orders by chunk before cell so that each chunk's cells form one run. By cell alone, (0,64,0),
// (1,0,0), (2,64,0) would split chunk (0,1,0) in two. 0 means the same cell; the fall is not
// compared.
int _bcast_cell_cmp(const void *a, const void *b) {
    const ws_cell_t *p = static_cast<const ws_cell_t *>(a);
    const ws_cell_t *q = static_cast<const ws_cell_t *>(b);
    int order = _order(_chunk_coord(p->x), _chunk_coord(q->x));
    if (order == 0) {
        order = _order(_chunk_coord(p->y), _chunk_coord(q->y));
    }
    if (order == 0) {
        order = _order(_chunk_coord(p->z), _chunk_coord(q->z));
    }
    if (order == 0) {
        order = _order(p->x, q->x);
    }
    if (order == 0) {
        order = _order(p->y, q->y);
    }
    if (order == 0) {
        order = _order(p->z, q->z);
    }
    return order;
}

void _bcast_flush(const net_client_info_t *players, uint32_t count, uint64_t now_ms) {
    // A last flush at 0 counts as none yet. With a gap of 150 ms and a flush at 1000, a call at
    // 1150 still returns and one at 1151 flushes.
    if (now_ms - g_service.last_flush_ms <= WS_FLUSH_GAP_MS && g_service.last_flush_ms != 0) {
        return;
    }
    g_service.last_flush_ms = now_ms;
    // Allocated when the first group needs it, then reused for every later group and dimension.
    _batch_t *batch = nullptr;
    for (uint64_t d = 0; d < g_service.dim_count; ++d) {
        world_dim_t *record = &g_service.dims[d];
        if (record->broadcast_count == 0) {
            continue;
        }
        // In order of chunk, then cell; a stable sort keeps a cell's changes in the order they were made.
        std::stable_sort(record->broadcast, record->broadcast + record->broadcast_count,
                         [](const ws_cell_t &a, const ws_cell_t &b) { return _bcast_cell_cmp(&a, &b) < 0; });
        uint64_t start = 0;
        while (start < record->broadcast_count) {
            const ws_cell_t &first = record->broadcast[start];
            int32_t cx = _chunk_coord(first.x);
            int32_t cy = _chunk_coord(first.y);
            int32_t cz = _chunk_coord(first.z);
            uint64_t end = start + 1;
            while (end < record->broadcast_count && _chunk_coord(record->broadcast[end].x) == cx &&
                   _chunk_coord(record->broadcast[end].y) == cy && _chunk_coord(record->broadcast[end].z) == cz) {
                ++end;
            }
            uint8_t recipients[WS_BATCH_RECIPIENTS][16];
            uint32_t recipient_count = 0;
            for (uint32_t p = 0; p < count && recipient_count < WS_BATCH_RECIPIENTS; ++p) {
                // The range is a cube, measured per axis: with a range of five, a group in chunk x
                // 10 reaches players in chunks 5 to 15.
                if (players[p].dimension == d && _distance(_player_chunk(players[p].x), cx) <= WS_BATCH_RANGE &&
                    _distance(_player_chunk(players[p].y), cy) <= WS_BATCH_RANGE &&
                    _distance(_player_chunk(players[p].z), cz) <= WS_BATCH_RANGE) {
                    memcpy(recipients[recipient_count++], players[p].player_uuid, 16);
                }
            }
            // A group that nobody is near, or whose chunk has left the store, is skipped; its
            // entries go when the list is emptied below.
            if (recipient_count > 0 && chunk_store_contains(record->store, chunk_pos_t{cx, cy, cz})) {
                if (!batch) {
                    batch = static_cast<_batch_t *>(mem_alloc(sizeof(_batch_t)));
                }
                if (batch) {
                    _batch_start(batch);
                    for (uint64_t i = start; i < end; ++i) {
                        // Sorting made a cell's entries neighbours, so the first one speaks for
                        // all and the others are skipped.
                        if (i > start && _bcast_cell_cmp(&record->broadcast[i], &record->broadcast[i - 1]) == 0) {
                            continue;
                        }
                        // One record per cell, with a fall any of its changes had.
                        ws_cell_t cell = record->broadcast[i];
                        // Stops at the first entry with a fall: falls {0,0}, {3,7}, {5,2} give
                        // {3,7}.
                        for (uint64_t j = i + 1; j < end && cell.fall_state[0] == 0 &&
                                                 _bcast_cell_cmp(&record->broadcast[j], &record->broadcast[i]) == 0;
                             ++j) {
                            memcpy(cell.fall_state, record->broadcast[j].fall_state, sizeof(cell.fall_state));
                        }
                        _batch_add(batch, record, cell, recipients, recipient_count);
                    }
                    // Sends the remainder before the next group, whose recipients may differ.
                    _batch_send(batch, recipients, recipient_count);
                }
            }
            start = end;
        }
        // Empties the list but keeps its memory for the next changes.
        record->broadcast_count = 0;
    }
    mem_free(batch);
}
