// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/packet_fuzz; run with e.g.
//   mkdir -p corpus/packet && build-fuzz/packet_fuzz corpus/packet -max_total_time=60
// An empty corpus folder named on the command line is first filled with the seeds below, written by the codec's
// own writers (tools/fuzz/corpus/packet holds a copy). tests/net runs a short deterministic mutation of the same
// seeds through the same checks.
//
// The first byte of an input picks the decoder, by packet type number: every packet reader of the catalogue
// (1..101); 0 feeds the rest through a stream (frames over a socket pair, each payload then going to the reader
// of its type); 0xF0 the bounded decompression; 0xF1 and 0xF2 the datagram header of either direction. Any
// other first byte picks a reader by its value modulo the number of readers.
//
// The checks, for every reader: a refused body leaves its record all zero and nothing leaks (the leak checker
// watches the allocating readers); an accepted body never reads past the input; the record read writes back
// within bounds, that writing reads back whole into the same record, and writes the same bytes again.
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/socket.h"
#include "net/compress.h"
#include "net/packet.h"
#include "net/stream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Stays active in every build, unlike assert, and the condition is an ordinary argument that is
// evaluated on each call. Several callers pass a read as the condition, such as Read(&r, &again),
// so turning this into a macro that can compile to nothing would drop those reads too. The abort
// is what libFuzzer reports as a crash, keeping the input that caused it.
void _require(bool condition, const char *what, const char *name) {
    if (!condition) {
        fprintf(stderr, "packet_fuzz: %s: %s\n", name, what);
        abort();
    }
}

// Looks at the whole object byte by byte, padding included, so a refusing reader passes only if it
// clears the full sizeof(T) and not just the members it touched. It works the same for plain
// values such as uint64_t and for a lone char pointer.
template <typename T> bool _all_zero(const T &record) {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&record);
    for (size_t i = 0; i < sizeof(T); ++i) {
        if (p[i]) {
            return false;
        }
    }
    return true;
}

// Runs a writer over a fresh buffer of room bytes and returns just the bytes written. A failure is
// reported as an empty vector, so a writer that succeeds without writing a byte looks the same as
// one that failed; callers that demand a non-empty result rely on each body having at least one
// byte.
template <typename Fn> std::vector<uint8_t> _write(Fn &&write, size_t room) {
    std::vector<uint8_t> out(room);
    net_buffer_t w;
    net_buffer_write_init(&w, out.data(), out.size());
    // The buffer's own state is asked as well as the writer's result, because some lambdas below
    // return true after net_buffer_write_bytes without looking at how that call went.
    if (!write(&w) || !net_buffer_ok(&w)) {
        out.clear();
        return out;
    }
    out.resize(w.position);
    return out;
}

// These aliases let a reader and writer be template arguments of the checks. A function must match
// the signature exactly, const included, which is why the packets whose functions take a value or
// a bare string have adapters below.
template <typename T> using reader_fn = bool (*)(net_buffer_t *, T *);
template <typename T> using writer_fn = bool (*)(net_buffer_t *, const T *);

// Room for writing back any accepted record: the largest fixed body, or the input's own size for the bodies
// whose length follows the input (blobs, arrays).
size_t _room(size_t input) {
    // The two sizes are added rather than the larger one taken, so a 10-byte input still gets
    // 65546 bytes and a long blob always has its own length plus the fixed part.
    return input + 65536;
}

// The properties of a reader and its writer on one body. Records that point into their payload are compared by
// what they write rather than as memory.
template <typename T, reader_fn<T> Read, writer_fn<T> Write, bool PointsIntoPayload = false>
void _check_plain(const uint8_t *data, size_t size, const char *name) {
    net_buffer_t r;
    net_buffer_read_init(&r, data, size);
    T record;
    // The fill exposes bytes the reader never sets: on a refusal they fail the all-zero check, and
    // on success they differ from the 0x5A fill of the second record when the two are compared.
    memset(static_cast<void *>(&record), 0xA5, sizeof record);
    if (!Read(&r, &record)) {
        _require(_all_zero(record), "a refused body left its record behind", name);
        return;
    }
    // Input left over after the record is allowed here; only running past the end is an error. The
    // stricter test, that everything is consumed, is made further down on the bytes our own writer
    // produced.
    _require(r.position <= size, "read past the input", name);
    const std::vector<uint8_t> first = _write([&](net_buffer_t *w) { return Write(w, &record); }, _room(size));
    _require(!first.empty(), "an accepted record does not write back", name);
    net_buffer_read_init(&r, first.data(), first.size());
    T again;
    memset(static_cast<void *>(&again), 0x5A, sizeof again);
    _require(Read(&r, &again), "a written record does not read back", name);
    // Leftover bytes would mean that the writer emits something the reader does not take in, which
    // on a connection would leave the two sides with different ideas of the body.
    _require(r.position == first.size(), "a written record reads back shorter than it was written", name);
    // The comparison covers padding too, so a reader has to give every byte of the record a
    // defined value. It compares bits, not values, so a float holding NaN equals itself. Records
    // that point into their payload skip it: the first points into data and the second into the
    // rewritten bytes, so their pointers differ even when the contents agree.
    _require(PointsIntoPayload || memcmp(&record, &again, sizeof record) == 0, "a record read back differs", name);
    // The second writing is compared with the first and not with the input, since an accepted
    // input may carry trailing bytes that no writer would produce.
    const std::vector<uint8_t> second = _write([&](net_buffer_t *w) { return Write(w, &again); }, _room(size));
    _require(second == first, "a record read back writes other bytes", name);
}

// The same for the allocating readers, whose records hold pointers: compared by what they write.
template <typename T, reader_fn<T> Read, writer_fn<T> Write, void (*Free)(T *)>
void _check_alloc(const uint8_t *data, size_t size, const char *name) {
    net_buffer_t r;
    net_buffer_read_init(&r, data, size);
    T record;
    // With garbage in the pointers, a reader that frees or follows what the record held before the
    // call fails at once. It has to treat the record as uninitialised memory.
    memset(static_cast<void *>(&record), 0xA5, sizeof record);
    if (!Read(&r, &record)) {
        // Free is not called on this path, so a reader that refuses a body halfway must itself
        // release what it had allocated. The zeroed record leaves no pointer through which a
        // caller could do it.
        _require(_all_zero(record), "a refused body left its record behind", name);
        return;
    }
    _require(r.position <= size, "read past the input", name);
    const std::vector<uint8_t> first = _write([&](net_buffer_t *w) { return Write(w, &record); }, _room(size));
    // The record has to be written out before this point, because the writer follows its pointers.
    // From here on only the bytes in first stand for it.
    Free(&record);
    _require(!first.empty(), "an accepted record does not write back", name);
    // Zeroing on free means that a second look at the record finds null pointers and zero counts
    // instead of memory already given back.
    _require(_all_zero(record), "a freed record is not zeroed", name);
    net_buffer_read_init(&r, first.data(), first.size());
    T again;
    _require(Read(&r, &again), "a written record does not read back", name);
    _require(r.position == first.size(), "a written record reads back shorter than it was written", name);
    // There is no memcmp of the two records in this variant: each owns its own allocations, so the
    // pointers differ by nature and equal output bytes are the evidence that the contents match.
    const std::vector<uint8_t> second = _write([&](net_buffer_t *w) { return Write(w, &again); }, _room(size));
    Free(&again);
    _require(second == first, "a record read back writes other bytes", name);
}

// Value packets, adapted to the record shape.
bool _ping_write(net_buffer_t *w, const uint64_t *v) {
    // PING and PONG both use this adapter, with packet_ping_read on the reading side, as their
    // bodies are the same single value.
    return packet_ping_write(w, *v);
}
bool _godmode_write(net_buffer_t *w, const uint8_t *v) {
    return packet_godmode_write(w, *v);
}
bool _despawn_write(net_buffer_t *w, const uint32_t *v) {
    return packet_item_despawn_write(w, *v);
}
// The record type here is char * itself, so the const record pointer the check hands over is a
// char *const *.
bool _text_manifest_write(net_buffer_t *w, char *const *text) {
    return packet_command_manifest_write(w, *text);
}
bool _text_manifest_read(net_buffer_t *r, char **text) {
    return packet_command_manifest_read_alloc(r, text);
}
// The codec's free function gets the pointer by value and cannot clear the caller's copy. The
// adapter has to null it, or the check that a freed record is all zero would fail.
void _text_manifest_free(char **text) {
    packet_command_manifest_free(*text);
    *text = nullptr;
}
bool _text_list_write(net_buffer_t *w, char *const *text) {
    return packet_command_list_write(w, *text);
}
bool _text_list_read(net_buffer_t *r, char **text) {
    return packet_command_list_read_alloc(r, text);
}
// As with the manifest text, the pointer is nulled here because _check_alloc inspects the record
// after the free.
void _text_list_free(char **text) {
    packet_command_list_free(*text);
    *text = nullptr;
}

// Bodies made of a header and more: CHUNK_DATA, BLOCK_ENTITY_VIEW, ASSETS_CHUNK, the batches, DISCOVERY_REQUEST.
void _check_chunk_data(const uint8_t *data, size_t size, const char *name) {
    // Only the header goes through the round trip. The chunk bytes behind it count as leftover
    // input, which _check_plain accepts.
    _check_plain<packet_chunk_data_header_t, packet_chunk_data_header_read, packet_chunk_data_header_write>(data, size,
                                                                                                            name);
}

// The header reader stops in front of the text, so this check finds the text itself, at the
// position where the reader stopped, and sends header and text through the writer together. The
// generic check would see the header alone and miss a length that disagrees with the payload.
void _check_entity_view(const uint8_t *data, size_t size, const char *name) {
    net_buffer_t r;
    net_buffer_read_init(&r, data, size);
    packet_block_entity_view_header_t header;
    memset(&header, 0xA5, sizeof header);
    if (!packet_block_entity_view_header_read(&r, &header)) {
        _require(_all_zero(header), "a refused body left its record behind", name);
        return;
    }
    _require(header.length <= PACKET_BLOCK_ENTITY_VIEW_MAX, "a view text above the limit", name);
    // The header reader must itself refuse a length larger than what is left of the payload. The
    // copy below takes header.length bytes straight from the input, so this line has to come
    // before it.
    _require(r.position + header.length <= size, "a view text beyond the payload", name);
    const uint8_t *text = data + r.position;
    const std::vector<uint8_t> first = _write(
        [&](net_buffer_t *w) {
            const bool ok = packet_block_entity_view_header_write(w, &header);
            // The text is written even if the header was refused; that does no harm, because
            // returning ok as false makes _write throw the whole buffer away.
            net_buffer_write_bytes(w, text, header.length);
            return ok;
        },
        _room(size));
    // A failed write is caught here as well: it leaves first empty, and a size of 0 cannot equal
    // the header size plus the text length.
    _require(first.size() == PACKET_BLOCK_ENTITY_VIEW_HEADER_SIZE + header.length, "a view writes back otherwise",
             name);
    net_buffer_read_init(&r, first.data(), first.size());
    packet_block_entity_view_header_t again;
    _require(packet_block_entity_view_header_read(&r, &again), "a written view does not read back", name);
    // The whole header is compared as memory, although again was not filled beforehand, so the
    // reader must define all its bytes. The text is not compared; its length is covered by the
    // size check above.
    _require(memcmp(&header, &again, sizeof header) == 0, "a view read back differs", name);
}

// The round trip runs with PointsIntoPayload set, since the record holds a pointer to its bytes
// and not a copy. The body is then read a second time, as the generic check does not give out its
// record and the pointer has to be held against the input.
void _check_asset_chunk(const uint8_t *data, size_t size, const char *name) {
    _check_plain<packet_asset_chunk_t, packet_asset_chunk_read, packet_asset_chunk_write, true>(data, size, name);
    net_buffer_t r;
    net_buffer_read_init(&r, data, size);
    packet_asset_chunk_t chunk;
    if (packet_asset_chunk_read(&r, &chunk)) {
        // Both ends are tested, so the piece must lie wholly inside the input. A piece of length 0
        // may point just past the last byte.
        _require(chunk.bytes >= data && chunk.bytes + chunk.length <= data + size, "a piece outside the payload", name);
        // The cast makes the sum 64 bits wide. In 32 bits an offset of 0xFFFFFFF0 with a length of
        // 0x20 would wrap to 0x10 and pass; here it is 0x100000010 and fails. A sum of exactly
        // UINT32_MAX is still accepted.
        _require(static_cast<uint64_t>(chunk.offset) + chunk.length <= UINT32_MAX, "a piece beyond 4 GiB", name);
    }
}

// Walks a batch as its receiver does: the header gives a count, then that many records follow back
// to back. Each record is read once to learn where it ends, and then its own bytes go through
// _check_plain as if they were a complete body.
template <typename T, reader_fn<T> Read, writer_fn<T> Write, bool (*Header)(net_buffer_t *, uint16_t *)>
void _check_batch(const uint8_t *data, size_t size, const char *name) {
    net_buffer_t r;
    net_buffer_read_init(&r, data, size);
    // Starts at a value other than zero so that a refused header that leaves the count untouched
    // is noticed. A caller that ignored the refusal would otherwise loop over a stale count.
    uint16_t count = 0xFFFF;
    if (!Header(&r, &count)) {
        _require(count == 0, "a refused batch header left a count", name);
        return;
    }
    for (uint16_t i = 0; i < count; ++i) {
        // The start has to be remembered before the read, because the buffer keeps only its
        // current position. A record that begins at 30 and leaves the position at 52 is checked
        // below as a body of 22 bytes.
        const uint64_t at = r.position;
        T record;
        if (!Read(&r, &record)) {
            return; // the client stops at the first unreadable record
        }
        _require(r.position <= size, "read past the input", name);
        // The slice ends where the record ends, so the reader must accept the record with nothing
        // behind it and may not depend on the records that follow. The bounds check above has to
        // come first, as the slice is cut by the position.
        _check_plain<T, Read, Write>(data + at, static_cast<size_t>(r.position - at), name);
    }
}

// There is no record to write back, so the one property tested is that an accepted request starts
// with the four magic bytes. The test runs one way: a refused body is not examined, and bytes
// after the magic are not objected to. The size is tested first so that memcmp cannot read past a
// short input.
void _check_discovery_request(const uint8_t *data, size_t size, const char *name) {
    net_buffer_t r;
    net_buffer_read_init(&r, data, size);
    if (packet_discovery_request_read(&r)) {
        _require(size >= 4 && memcmp(data, "MLOH", 4) == 0, "a request without the magic accepted", name);
    }
}

// One row per packet type. The name is handed back to the check when it is called, because one
// instantiation can serve several rows: PING and PONG share theirs and differ in a failure message
// only by this name.
struct Reader {
    uint16_t type;
    const char *name;
    void (*check)(const uint8_t *, size_t, const char *);
};

// The order matters only for first bytes that are no packet type, which pick a row by index;
// adding or moving rows changes what a saved input with such a byte exercises. A type without a
// row, such as PACKET_ASSETS_END, can still arrive in a frame or datagram, and its body then goes
// to no reader. A new packet needs a row here and a seed in packet_fuzz_seeds.
const Reader _readers[] = {
    {PACKET_HANDSHAKE_REQUEST, "HANDSHAKE_REQUEST",
     _check_plain<packet_handshake_request_t, packet_handshake_request_read, packet_handshake_request_write>},
    {PACKET_HANDSHAKE_RESPONSE, "HANDSHAKE_RESPONSE",
     _check_plain<packet_handshake_response_t, packet_handshake_response_read, packet_handshake_response_write>},
    {PACKET_ASSETS_REQUEST, "ASSETS_REQUEST",
     _check_alloc<packet_assets_request_t, packet_assets_request_read_alloc, packet_assets_request_write,
                  packet_assets_request_free>},
    {PACKET_ASSETS_MANIFEST, "ASSETS_MANIFEST",
     _check_alloc<packet_assets_manifest_t, packet_assets_manifest_read_alloc, packet_assets_manifest_write,
                  packet_assets_manifest_free>},
    {PACKET_PING, "PING", _check_plain<uint64_t, packet_ping_read, _ping_write>},
    {PACKET_PONG, "PONG", _check_plain<uint64_t, packet_ping_read, _ping_write>},
    {PACKET_CHUNK_REQUEST, "CHUNK_REQUEST",
     _check_plain<packet_chunk_request_t, packet_chunk_request_read, packet_chunk_request_write>},
    {PACKET_CHUNK_DATA, "CHUNK_DATA", _check_chunk_data},
    {PACKET_COMMAND_REQUEST, "COMMAND_REQUEST",
     _check_plain<packet_command_request_t, packet_command_request_read, packet_command_request_write>},
    {PACKET_COMMAND_RESPONSE, "COMMAND_RESPONSE",
     _check_alloc<packet_command_response_t, packet_command_response_read_alloc, packet_command_response_write,
                  packet_command_response_free>},
    {PACKET_MESSAGE, "MESSAGE", _check_plain<packet_message_t, packet_message_read, packet_message_write>},
    {PACKET_BLOCK_ACTION, "BLOCK_ACTION",
     _check_plain<packet_block_action_t, packet_block_action_read, packet_block_action_write>},
    {PACKET_BLOCK_UPDATE, "BLOCK_UPDATE",
     _check_plain<packet_block_update_t, packet_block_update_read, packet_block_update_write>},
    {PACKET_PLAYER_MOVE, "PLAYER_MOVE",
     _check_plain<packet_player_move_t, packet_player_move_read, packet_player_move_write>},
    {PACKET_PLAYER_STATE, "PLAYER_STATE",
     _check_plain<packet_player_state_t, packet_player_state_read, packet_player_state_write>},
    {PACKET_PLAYER_JOIN, "PLAYER_JOIN",
     _check_plain<packet_player_join_t, packet_player_join_read, packet_player_join_write>},
    {PACKET_PLAYER_LEAVE, "PLAYER_LEAVE", _check_plain<uuid_t, packet_player_leave_read, packet_player_leave_write>},
    {PACKET_WORLD_TIME, "WORLD_TIME",
     _check_plain<packet_world_time_t, packet_world_time_read, packet_world_time_write>},
    {PACKET_GODMODE, "GODMODE", _check_plain<uint8_t, packet_godmode_read, _godmode_write>},
    {PACKET_BLOCK_PHYSICS_QUERY, "BLOCK_PHYSICS_QUERY",
     _check_plain<packet_block_physics_query_t, packet_block_physics_query_read, packet_block_physics_query_write>},
    {PACKET_BLOCK_PHYSICS_RESPONSE, "BLOCK_PHYSICS_RESPONSE",
     _check_plain<packet_block_physics_response_t, packet_block_physics_response_read,
                  packet_block_physics_response_write>},
    {PACKET_SERVER_STATUS, "SERVER_STATUS",
     _check_plain<packet_server_status_t, packet_server_status_read, packet_server_status_write>},
    {PACKET_ASSETS_CHUNK, "ASSETS_CHUNK", _check_asset_chunk},
    {PACKET_PLAYER_RENAME, "PLAYER_RENAME",
     _check_plain<packet_player_rename_t, packet_player_rename_read, packet_player_rename_write>},
    {PACKET_COMMAND_MANIFEST, "COMMAND_MANIFEST",
     _check_alloc<char *, _text_manifest_read, _text_manifest_write, _text_manifest_free>},
    {PACKET_LAYER_ACTION, "LAYER_ACTION",
     _check_plain<packet_layer_action_t, packet_layer_action_read, packet_layer_action_write>},
    {PACKET_PLAYER_INVENTORY, "PLAYER_INVENTORY",
     _check_plain<packet_player_inventory_t, packet_player_inventory_read, packet_player_inventory_write>},
    {PACKET_ITEM_USE, "ITEM_USE", _check_plain<packet_item_use_t, packet_item_use_read, packet_item_use_write>},
    {PACKET_ITEM_PLACE, "ITEM_PLACE",
     _check_plain<packet_item_place_t, packet_item_place_read, packet_item_place_write>},
    {PACKET_ITEM_SPAWN, "ITEM_SPAWN",
     _check_plain<packet_item_spawn_t, packet_item_spawn_read, packet_item_spawn_write>},
    {PACKET_ITEM_DESPAWN, "ITEM_DESPAWN", _check_plain<uint32_t, packet_item_despawn_read, _despawn_write>},
    {PACKET_ITEM_PICKUP, "ITEM_PICKUP",
     _check_plain<packet_item_pickup_t, packet_item_pickup_read, packet_item_pickup_write>},
    {PACKET_INVENTORY_SET, "INVENTORY_SET",
     _check_plain<packet_inventory_set_t, packet_inventory_set_read, packet_inventory_set_write>},
    {PACKET_HEIGHT_REGION_REQUEST, "HEIGHT_REGION_REQUEST",
     _check_plain<packet_height_region_request_t, packet_height_region_request_read,
                  packet_height_region_request_write>},
    {PACKET_HEIGHT_REGION_DATA, "HEIGHT_REGION_DATA",
     _check_plain<packet_height_region_data_t, packet_height_region_data_read, packet_height_region_data_write>},
    {PACKET_CLIMATE_CELLS, "CLIMATE_CELLS",
     _check_plain<packet_climate_cells_t, packet_climate_cells_read, packet_climate_cells_write>},
    {PACKET_WEATHER_STATE, "WEATHER_STATE",
     _check_plain<packet_weather_state_t, packet_weather_state_read, packet_weather_state_write>},
    {PACKET_WEATHER_EVENT, "WEATHER_EVENT",
     _check_plain<packet_weather_event_t, packet_weather_event_read, packet_weather_event_write>},
    {PACKET_WIND_OVERRIDE, "WIND_OVERRIDE",
     _check_plain<packet_wind_override_t, packet_wind_override_read, packet_wind_override_write>},
    {PACKET_ATMOSPHERE_STATE, "ATMOSPHERE_STATE",
     _check_plain<packet_atmosphere_state_t, packet_atmosphere_state_read, packet_atmosphere_state_write>},
    {PACKET_DIMENSION_INFO, "DIMENSION_INFO",
     _check_plain<packet_dimension_info_t, packet_dimension_info_read, packet_dimension_info_write>},
    {PACKET_PLAYER_ACTION, "PLAYER_ACTION",
     _check_plain<packet_player_action_t, packet_player_action_read, packet_player_action_write>},
    {PACKET_BLOCK_UPDATE_BATCH, "BLOCK_UPDATE_BATCH",
     _check_batch<packet_block_update_t, packet_block_update_read, packet_block_update_write,
                  packet_block_update_batch_header_read>},
    {PACKET_ITEM_SPAWN_BATCH, "ITEM_SPAWN_BATCH",
     _check_batch<packet_item_spawn_t, packet_item_spawn_read, packet_item_spawn_write,
                  packet_item_spawn_batch_header_read>},
    {PACKET_BLOCK_ENTITY_VIEW, "BLOCK_ENTITY_VIEW", _check_entity_view},
    {PACKET_BLOCK_ENTITY_INTERACT, "BLOCK_ENTITY_INTERACT",
     _check_plain<packet_block_entity_interact_t, packet_block_entity_interact_read,
                  packet_block_entity_interact_write>},
    {PACKET_MULTIBLOCK_STATE, "MULTIBLOCK_STATE",
     _check_plain<packet_multiblock_state_t, packet_multiblock_state_read, packet_multiblock_state_write>},
    {PACKET_COMMAND_RUN, "COMMAND_RUN",
     _check_plain<packet_command_run_t, packet_command_run_read, packet_command_run_write>},
    {PACKET_COMMAND_RUN_REPLY, "COMMAND_RUN_REPLY",
     _check_alloc<packet_command_run_reply_t, packet_command_run_reply_read_alloc, packet_command_run_reply_write,
                  packet_command_run_reply_free>},
    {PACKET_COMMAND_LIST, "COMMAND_LIST", _check_alloc<char *, _text_list_read, _text_list_write, _text_list_free>},
    {PACKET_DISCOVERY_REQUEST, "DISCOVERY_REQUEST", _check_discovery_request},
    {PACKET_DISCOVERY_RESPONSE, "DISCOVERY_RESPONSE",
     _check_plain<packet_discovery_response_t, packet_discovery_response_read, packet_discovery_response_write>},
};
constexpr size_t _reader_count = sizeof _readers / sizeof _readers[0];

// Gives null for a type that has no row, and the callers differ in what they do then: the stream
// and datagram checks skip the body, while the entry point falls back to a row by index. The
// parameter is 16 bits wide because frames and datagrams can carry types that a selector byte
// cannot.
const Reader *_reader_of(uint16_t type) {
    for (const Reader &reader : _readers) {
        if (reader.type == type) {
            return &reader;
        }
    }
    return nullptr;
}

// Selectors besides the packet types.
constexpr uint8_t _SELECT_STREAM = 0;
// The entry point tests the selectors before it looks at the packet types, so a packet type given
// one of these numbers could no longer be reached directly by its first byte. Changing a value
// also changes the meaning of every corpus file that begins with it.
constexpr uint8_t _SELECT_DECOMPRESS = 0xF0;
constexpr uint8_t _SELECT_DATAGRAM_FROM_CLIENT = 0xF1;
constexpr uint8_t _SELECT_DATAGRAM_FROM_SERVER = 0xF2;

// Frames over a socket pair made once: the input is written into one end and read by a stream on the other;
// every frame's payload goes to the reader of its type.
struct _pair_t {
    // The family and kind merely fill in the descriptor; the sockets behind it are a local stream
    // pair. The -1 stays in place if the pair cannot be made.
    socket_t receiver{-1, SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP};
    socket_t sender{-1, SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP};
    // False after a failed socketpair call, which _check_stream turns into an abort instead of
    // going on with descriptors of -1.
    bool ready = false;
};

// The pair is made on first use and kept for the rest of the process, which spares each input the
// system calls. The price is that bytes left in it would reach the next input, so _check_stream
// must empty it before it returns.
_pair_t &_pair() {
    static _pair_t pair = [] {
        _pair_t p;
        int fds[2];
        // Non-blocking mode is essential, as one thread plays both ends: a blocking send on a full
        // socket would wait for a read that this same thread has yet to make.
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
            p.receiver.fd = fds[0];
            p.sender.fd = fds[1];
            p.ready = true;
        }
        return p;
    }();
    return pair;
}

bool _frame_handler(uint16_t type, const uint8_t *payload, uint32_t length, void *) {
    _require(length <= PACKET_FRAME_MAX, "an oversized frame delivered", "stream");
    // An empty frame must come with a null payload and any other frame with a real one. The null
    // then goes on to the reader's check together with a length of 0, so the readers meet that
    // combination too.
    _require((payload != nullptr) == (length > 0), "a payload that does not match its length", "stream");
    const Reader *reader = _reader_of(type);
    if (reader) {
        reader->check(payload, length, reader->name);
    }
    // Returned whatever the body held: a body that its reader refuses is no failure of the stream
    // and is not reported to it.
    return true;
}

void _check_stream(const uint8_t *data, size_t size) {
    _pair_t &pair = _pair();
    _require(pair.ready, "no socket pair", "stream");
    // Each input starts with an empty stream state, so a half-read frame of one input cannot
    // swallow the start of the next.
    net_stream_t stream{};
    stream.socket = &pair.receiver;
    size_t sent = 0;
    int result = NET_STREAM_IDLE;
    // Sending and receiving take turns, because an input may be larger than the socket holds: each
    // round sends what fits, and the read after it makes room for more. The loop also ends once
    // the stream reports itself closed, and the rest of the input is then never sent.
    while (sent < size && result != NET_STREAM_CLOSED) {
        // May take only part of the data, or return -1 when the socket is full, so sent advances
        // by the returned count. MSG_NOSIGNAL turns a broken connection into an error return
        // instead of a SIGPIPE that would kill the process.
        const ssize_t n = ::send(pair.sender.fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
        }
        result = net_stream_recv(&stream, _frame_handler, nullptr);
        // These three bounds are tested after every receive and not just at the end, since the
        // stream may stop in the middle of a header or a payload and has to hold consistent counts
        // at each such stop.
        _require(stream.header_count <= PACKET_FRAME_HEADER_SIZE, "header count out of range", "stream");
        _require(stream.payload_count <= stream.payload_length, "payload count out of range", "stream");
        _require(stream.payload_length <= PACKET_FRAME_MAX, "payload length out of range", "stream");
        // Without this exit the loop could spin forever: nothing was sent and nothing was read, so
        // the next round would find the same state. A failed send alone is not enough, because the
        // read in the same round may have made room.
        if (n <= 0 && result == NET_STREAM_IDLE) {
            break; // the pair takes no more and the stream has read all it could
        }
    }
    // An input may stop inside a frame, as the stream seed does, and the stream then still holds a
    // buffer for it. Leaving it would show up as a leak in the checker.
    net_stream_buffers_free(&stream);
    uint8_t scratch[4096];
    // Empties what the stream did not read, for instance after it closed early. Otherwise those
    // bytes would come first in the next input's stream, and a failure would not repeat when its
    // input is run alone. The loop ends because the non-blocking receive returns -1 once nothing
    // is left.
    while (::recv(pair.receiver.fd, scratch, sizeof scratch, 0) > 0) {
    }
}

void _check_decompress(const uint8_t *data, size_t size) {
    if (size < 2) {
        return;
    }
    // The first two bytes are a little-endian count of 64-byte units: 40 and 0 give 40 * 64 = 2560
    // bytes. The largest value, 65535 units, is 4194240 bytes, so the input cannot ask for more
    // than about 4 MiB.
    const uint64_t expected = static_cast<uint64_t>(data[0] | data[1] << 8) * 64;
    // Starts at 1 so that a failing call that does not set the size is told apart from one that
    // sets it to 0.
    uint64_t out_size = 1;
    uint8_t *raw = net_decompress_alloc(data + 2, size - 2, expected, &out_size);
    // There are two permitted outcomes: a buffer of exactly the expected size, or null with a size
    // of 0. A shorter result has to be reported as a failure and not returned as a partial buffer.
    _require(raw ? out_size == expected : out_size == 0, "a decompressed size other than the expected one",
             "decompress");
    mem_free(raw);
}

void _check_datagram(const uint8_t *data, size_t size, bool from_client) {
    uint16_t type = 0;
    uint32_t token = 0;
    const uint8_t *body = nullptr;
    uint64_t body_size = 0;
    if (!net_datagram_read(data, size, from_client, &type, &token, &body, &body_size)) {
        return;
    }
    // The body must begin inside the input and end exactly at its last byte, so a datagram has no
    // room for bytes that belong to neither header nor body.
    _require(body >= data && body + body_size == data + size, "a body outside the datagram", "datagram");
    const Reader *reader = _reader_of(type);
    if (reader) {
        reader->check(body, static_cast<size_t>(body_size), reader->name);
    }
    uint8_t out[NET_DATAGRAM_MAX];
    // The token argument must match what the direction and type carry: client datagrams pass one,
    // except for the discovery request, and server datagrams pass null. Passing it in the wrong
    // case would make the written header differ from the one read.
    const uint64_t n = net_datagram_write(
        out, sizeof out, type, from_client && type != PACKET_DISCOVERY_REQUEST ? &token : nullptr, body, body_size);
    // Unlike the record checks, this compares with the input itself, so an accepted header must
    // have exactly one encoding. The size is compared first, which keeps memcmp within the bytes
    // that were written.
    _require(n == size && memcmp(out, data, size) == 0, "a datagram does not write back the same", "datagram");
}

// ---- seeds ----------------------------------------------------------------------------------------------------

template <typename Fn> std::vector<uint8_t> _seed(uint8_t selector, Fn &&write) {
    // The room of 65536 bytes has to hold the largest seed body. If the writer fails the body is
    // empty, and the seed consists of its selector byte alone.
    std::vector<uint8_t> body = _write(write, 1 << 16);
    body.insert(body.begin(), selector);
    return body;
}

// Every byte becomes 0x31, so a uint16_t holds 0x3131 and no field is zero, which makes a field
// that gets lost on the way visible. Counts and steps would mostly be out of range at such values,
// and char arrays have no terminator, so callers overwrite those before they write the record.
template <typename T> T _filled() {
    T record;
    memset(static_cast<void *>(&record), 0x31, sizeof record);
    return record;
}

// Clears the whole array first, which removes the 0x31 fill behind the text as well. Copying at
// most N - 1 characters keeps the final byte zero, so a text that is too long is cut and still
// terminated.
template <size_t N> void _text(char (&dst)[N], const char *text) {
    memset(dst, 0, N);
    strncpy(dst, text, N - 1);
}

} // namespace

// Inputs written by the codec's own writers: one or more per decoder, each with its selector byte in front.
std::vector<std::vector<uint8_t>> packet_fuzz_seeds() {
    std::vector<std::vector<uint8_t>> seeds;
    const auto add = [&](std::vector<uint8_t> seed) { seeds.push_back(std::move(seed)); };

    // The handshake has to stay the first seed: the stream of frames at the end takes its body
    // from seeds[0].
    auto handshake = _filled<packet_handshake_request_t>();
    handshake.protocol_version = PACKET_PROTOCOL_VERSION;
    _text(handshake.name, "Ann");
    _text(handshake.password, "secret");
    add(_seed(PACKET_HANDSHAKE_REQUEST,
              [&](net_buffer_t *w) { return packet_handshake_request_write(w, &handshake); }));
    auto response = _filled<packet_handshake_response_t>();
    add(_seed(PACKET_HANDSHAKE_RESPONSE,
              [&](net_buffer_t *w) { return packet_handshake_response_write(w, &response); }));
    // Shared by the next two records, which point to this array instead of copying it. The request
    // uses all three entries and the manifest only the first.
    uint64_t values[3] = {1, 2, 3};
    // The leading 6 is 1 + 2 + 3, the sum of the three values, so both numbers have to follow if
    // the array changes.
    const packet_assets_request_t request{6, 3, values};
    add(_seed(PACKET_ASSETS_REQUEST, [&](net_buffer_t *w) { return packet_assets_request_write(w, &request); }));
    packet_asset_bundle_t rows[2] = {};
    // This assignment also clears the name, so the text has to be set after it. The second row
    // keeps zeros in everything but its name.
    rows[0] = {{}, 9, 1000, 300, PACKET_ASSET_COMPRESSED};
    _text(rows[0].name, "base/blocks/stone.json");
    _text(rows[1].name, "base/lang/en.json");
    const packet_assets_manifest_t manifest{2, rows, 1, values};
    add(_seed(PACKET_ASSETS_MANIFEST, [&](net_buffer_t *w) { return packet_assets_manifest_write(w, &manifest); }));
    add(_seed(PACKET_PING, [](net_buffer_t *w) { return packet_ping_write(w, 123456789); }));
    add(_seed(PACKET_PONG, [](net_buffer_t *w) { return packet_ping_write(w, 987654321); }));
    auto chunk_request = _filled<packet_chunk_request_t>();
    add(_seed(PACKET_CHUNK_REQUEST, [&](net_buffer_t *w) { return packet_chunk_request_write(w, &chunk_request); }));
    const packet_chunk_data_header_t chunk_header{0, 1, -2, 3, 40};
    add(_seed(PACKET_CHUNK_DATA, [&](net_buffer_t *w) {
        // The comma expression makes the lambda return true after the bytes are written; if they
        // did not fit, _write finds that out from the buffer.
        return packet_chunk_data_header_write(w, &chunk_header) && (net_buffer_write_bytes(w, "chunk bytes", 11), true);
    }));
    auto command = _filled<packet_command_request_t>();
    _text(command.text, "print(Server.players())");
    add(_seed(PACKET_COMMAND_REQUEST, [&](net_buffer_t *w) { return packet_command_request_write(w, &command); }));
    // One record serves both the response and the run reply, whose writers accept the same type.
    const packet_command_response_t reply{4, 1, 0, "line one\nline two"};
    add(_seed(PACKET_COMMAND_RESPONSE, [&](net_buffer_t *w) { return packet_command_response_write(w, &reply); }));
    add(_seed(PACKET_COMMAND_RUN_REPLY, [&](net_buffer_t *w) { return packet_command_run_reply_write(w, &reply); }));
    auto message = _filled<packet_message_t>();
    _text(message.name, "Bob");
    _text(message.text, "hello");
    add(_seed(PACKET_MESSAGE, [&](net_buffer_t *w) { return packet_message_write(w, &message); }));
    auto action = _filled<packet_block_action_t>();
    add(_seed(PACKET_BLOCK_ACTION, [&](net_buffer_t *w) { return packet_block_action_write(w, &action); }));
    auto update = _filled<packet_block_update_t>();
    // Both counts replace the fill value of 49 with small ones, here 2 and 3. The same record is
    // used again for the batch below.
    update.strata_count = 2;
    update.gas_count = 3;
    add(_seed(PACKET_BLOCK_UPDATE, [&](net_buffer_t *w) { return packet_block_update_write(w, &update); }));
    add(_seed(PACKET_BLOCK_UPDATE_BATCH, [&](net_buffer_t *w) {
        // The count in the header must equal the number of records written after it, as
        // _check_batch reads that many. The chain stops at the first writer that fails.
        return packet_block_update_batch_header_write(w, 2) && packet_block_update_write(w, &update) &&
               packet_block_update_write(w, &update);
    }));
    auto move = _filled<packet_player_move_t>();
    add(_seed(PACKET_PLAYER_MOVE, [&](net_buffer_t *w) { return packet_player_move_write(w, &move); }));
    auto state = _filled<packet_player_state_t>();
    add(_seed(PACKET_PLAYER_STATE, [&](net_buffer_t *w) { return packet_player_state_write(w, &state); }));
    auto join = _filled<packet_player_join_t>();
    _text(join.name, "Cid");
    add(_seed(PACKET_PLAYER_JOIN, [&](net_buffer_t *w) { return packet_player_join_write(w, &join); }));
    const uuid_t uuid = _filled<uuid_t>();
    add(_seed(PACKET_PLAYER_LEAVE, [&](net_buffer_t *w) { return packet_player_leave_write(w, &uuid); }));
    auto time = _filled<packet_world_time_t>();
    add(_seed(PACKET_WORLD_TIME, [&](net_buffer_t *w) { return packet_world_time_write(w, &time); }));
    add(_seed(PACKET_GODMODE, [](net_buffer_t *w) { return packet_godmode_write(w, 1); }));
    auto query = _filled<packet_block_physics_query_t>();
    add(_seed(PACKET_BLOCK_PHYSICS_QUERY,
              [&](net_buffer_t *w) { return packet_block_physics_query_write(w, &query); }));
    auto physics = _filled<packet_block_physics_response_t>();
    add(_seed(PACKET_BLOCK_PHYSICS_RESPONSE,
              [&](net_buffer_t *w) { return packet_block_physics_response_write(w, &physics); }));
    auto status = _filled<packet_server_status_t>();
    _text(status.text, "base:loading.preparing_world");
    add(_seed(PACKET_SERVER_STATUS, [&](net_buffer_t *w) { return packet_server_status_write(w, &status); }));
    // The length of 5 is that of the literal the record points to, and the two have to change
    // together.
    const packet_asset_chunk_t piece{1, 4096, 5, reinterpret_cast<const uint8_t *>("bytes")};
    add(_seed(PACKET_ASSETS_CHUNK, [&](net_buffer_t *w) { return packet_asset_chunk_write(w, &piece); }));
    auto rename = _filled<packet_player_rename_t>();
    _text(rename.name, "Dee");
    add(_seed(PACKET_PLAYER_RENAME, [&](net_buffer_t *w) { return packet_player_rename_write(w, &rename); }));
    add(_seed(PACKET_COMMAND_MANIFEST,
              [](net_buffer_t *w) { return packet_command_manifest_write(w, "{\"a\":[1]}"); }));
    add(_seed(PACKET_COMMAND_LIST, [](net_buffer_t *w) { return packet_command_list_write(w, "[\"help\"]"); }));
    auto layer = _filled<packet_layer_action_t>();
    add(_seed(PACKET_LAYER_ACTION, [&](net_buffer_t *w) { return packet_layer_action_write(w, &layer); }));
    // Zeroed rather than filled, so the slots beyond the two counted ones are empty. The second
    // slot has a name but no item and a count of 0, which covers the empty hand; the first is sent
    // again below as an INVENTORY_SET.
    packet_player_inventory_t inventory{};
    inventory.count = 2;
    _text(inventory.slots[0].slot, "slot.lefthand");
    _text(inventory.slots[0].item, "base:stone");
    inventory.slots[0].count = 5;
    _text(inventory.slots[1].slot, "slot.righthand");
    add(_seed(PACKET_PLAYER_INVENTORY, [&](net_buffer_t *w) { return packet_player_inventory_write(w, &inventory); }));
    add(_seed(PACKET_INVENTORY_SET,
              [&](net_buffer_t *w) { return packet_inventory_set_write(w, &inventory.slots[0]); }));
    auto use = _filled<packet_item_use_t>();
    add(_seed(PACKET_ITEM_USE, [&](net_buffer_t *w) { return packet_item_use_write(w, &use); }));
    auto place = _filled<packet_item_place_t>();
    add(_seed(PACKET_ITEM_PLACE, [&](net_buffer_t *w) { return packet_item_place_write(w, &place); }));
    auto spawn = _filled<packet_item_spawn_t>();
    add(_seed(PACKET_ITEM_SPAWN, [&](net_buffer_t *w) { return packet_item_spawn_write(w, &spawn); }));
    add(_seed(PACKET_ITEM_SPAWN_BATCH, [&](net_buffer_t *w) {
        return packet_item_spawn_batch_header_write(w, 2) && packet_item_spawn_write(w, &spawn) &&
               packet_item_spawn_write(w, &spawn);
    }));
    add(_seed(PACKET_ITEM_DESPAWN, [](net_buffer_t *w) { return packet_item_despawn_write(w, 77); }));
    auto pickup = _filled<packet_item_pickup_t>();
    add(_seed(PACKET_ITEM_PICKUP, [&](net_buffer_t *w) { return packet_item_pickup_write(w, &pickup); }));
    auto height_request = _filled<packet_height_region_request_t>();
    add(_seed(PACKET_HEIGHT_REGION_REQUEST,
              [&](net_buffer_t *w) { return packet_height_region_request_write(w, &height_request); }));
    // Static, as is the climate record below, so these two live outside the stack and are filled
    // only on the first call; later calls reuse them.
    static auto height = _filled<packet_height_region_data_t>();
    height.step = 4;
    add(_seed(PACKET_HEIGHT_REGION_DATA, [&](net_buffer_t *w) { return packet_height_region_data_write(w, &height); }));
    static auto climate = _filled<packet_climate_cells_t>();
    add(_seed(PACKET_CLIMATE_CELLS, [&](net_buffer_t *w) { return packet_climate_cells_write(w, &climate); }));
    auto weather = _filled<packet_weather_state_t>();
    weather.count = 3;
    add(_seed(PACKET_WEATHER_STATE, [&](net_buffer_t *w) { return packet_weather_state_write(w, &weather); }));
    auto event = _filled<packet_weather_event_t>();
    add(_seed(PACKET_WEATHER_EVENT, [&](net_buffer_t *w) { return packet_weather_event_write(w, &event); }));
    auto wind = _filled<packet_wind_override_t>();
    add(_seed(PACKET_WIND_OVERRIDE, [&](net_buffer_t *w) { return packet_wind_override_write(w, &wind); }));
    auto atmosphere = _filled<packet_atmosphere_state_t>();
    add(_seed(PACKET_ATMOSPHERE_STATE, [&](net_buffer_t *w) { return packet_atmosphere_state_write(w, &atmosphere); }));
    auto dimension = _filled<packet_dimension_info_t>();
    add(_seed(PACKET_DIMENSION_INFO, [&](net_buffer_t *w) { return packet_dimension_info_write(w, &dimension); }));
    auto player_action = _filled<packet_player_action_t>();
    add(_seed(PACKET_PLAYER_ACTION, [&](net_buffer_t *w) { return packet_player_action_write(w, &player_action); }));
    // The 13 is the number of bytes in the text written after the header. The reader side requires
    // that many bytes to be present, so a changed text needs a new length in both places.
    const packet_block_entity_view_header_t view{0, 1, 2, 3, 13};
    add(_seed(PACKET_BLOCK_ENTITY_VIEW, [&](net_buffer_t *w) {
        return packet_block_entity_view_header_write(w, &view) &&
               (net_buffer_write_bytes(w, "{\"slots\":[1]}", 13), true);
    }));
    packet_block_entity_interact_t interact{};
    // Assigning the whole record empties both texts, so they are set afterwards. The same record
    // is then written twice with a different op, which gives this packet two seeds.
    interact = {1, 2, 3, PACKET_ENTITY_ACTION, 4, 1, 5, {}, {}};
    _text(interact.action, "sort");
    _text(interact.argument, "{\"by\":\"name\"}");
    add(_seed(PACKET_BLOCK_ENTITY_INTERACT,
              [&](net_buffer_t *w) { return packet_block_entity_interact_write(w, &interact); }));
    interact.op = PACKET_ENTITY_PUT;
    add(_seed(PACKET_BLOCK_ENTITY_INTERACT,
              [&](net_buffer_t *w) { return packet_block_entity_interact_write(w, &interact); }));
    packet_multiblock_state_t multiblock{};
    multiblock = {2, 10, 20, 30, 1, 1, 7, {}};
    _text(multiblock.pattern, "base:kiln");
    add(_seed(PACKET_MULTIBLOCK_STATE, [&](net_buffer_t *w) { return packet_multiblock_state_write(w, &multiblock); }));
    auto run = _filled<packet_command_run_t>();
    _text(run.line, "/help");
    add(_seed(PACKET_COMMAND_RUN, [&](net_buffer_t *w) { return packet_command_run_write(w, &run); }));
    add(_seed(PACKET_DISCOVERY_REQUEST, [](net_buffer_t *w) { return packet_discovery_request_write(w); }));
    auto discovery = _filled<packet_discovery_response_t>();
    _text(discovery.name, "Holm");
    _text(discovery.description, "a world");
    _text(discovery.icon, "");
    add(_seed(PACKET_DISCOVERY_RESPONSE,
              [&](net_buffer_t *w) { return packet_discovery_response_write(w, &discovery); }));

    // A stream of frames: a handshake, an empty frame, a chunk request and half of a message.
    {
        std::vector<uint8_t> stream = {_SELECT_STREAM};
        const auto frame = [&](uint16_t type, const std::vector<uint8_t> &body) {
            uint8_t header[PACKET_FRAME_HEADER_SIZE];
            packet_frame_header_write(header, static_cast<uint32_t>(body.size()), type);
            stream.insert(stream.end(), header, header + sizeof header);
            stream.insert(stream.end(), body.begin(), body.end());
        };
        // The first byte of a seed is its selector, which is no part of the packet body, so it is
        // left out when the body goes into a frame.
        frame(PACKET_HANDSHAKE_REQUEST, std::vector<uint8_t>(seeds[0].begin() + 1, seeds[0].end()));
        // A frame without a payload, which takes the stream down the path where the handler gets a
        // null pointer. Its type also has no row in the reader table.
        frame(PACKET_ASSETS_END, {});
        frame(PACKET_CHUNK_REQUEST,
              _write([&](net_buffer_t *w) { return packet_chunk_request_write(w, &chunk_request); }, 64));
        // Announces a payload of 20 bytes, but the whole piece is only 8 bytes long, so the input
        // ends while the stream is still waiting for the rest of the message.
        stream.insert(stream.end(), {20, 0, 0, 0, PACKET_MESSAGE, 0, 0, 'a'});
        add(stream);
    }
    // A compressed payload, preceded by its raw size / 64.
    {
        std::vector<uint8_t> raw(64 * 40);
        for (size_t i = 0; i < raw.size(); ++i) {
            // Gives runs of 100 equal bytes with values from 0 to 25, a pattern that compresses
            // well.
            raw[i] = static_cast<uint8_t>(i / 100);
        }
        uint64_t packed_size = 0;
        uint8_t *packed = net_compress_alloc(raw.data(), raw.size(), &packed_size);
        // The bytes 40 and 0 are read by _check_decompress as 40 * 64 = 2560, which is the size of
        // raw. They have to follow any change to that size, and the size has to stay a multiple of
        // 64.
        std::vector<uint8_t> seed = {_SELECT_DECOMPRESS, 40, 0};
        if (packed) {
            seed.insert(seed.end(), packed, packed + packed_size);
        }
        mem_free(packed);
        add(seed);
    }
    // Datagrams: a client's PLAYER_MOVE with its token, and a server's PONG.
    {
        const std::vector<uint8_t> body =
            _write([&](net_buffer_t *w) { return packet_player_move_write(w, &move); }, 64);
        uint8_t datagram[NET_DATAGRAM_MAX];
        const uint32_t token = 0x01020304;
        uint64_t n =
            net_datagram_write(datagram, sizeof datagram, PACKET_PLAYER_MOVE, &token, body.data(), body.size());
        std::vector<uint8_t> seed = {_SELECT_DATAGRAM_FROM_CLIENT};
        seed.insert(seed.end(), datagram, datagram + n);
        // The seed is copied here, so the variable can be assigned anew for the server's datagram.
        add(seed);
        const std::vector<uint8_t> pong = _write([](net_buffer_t *w) { return packet_ping_write(w, 42); }, 16);
        // The null token mirrors what _check_datagram passes for a server datagram; with a token
        // the bytes would not come back the same.
        n = net_datagram_write(datagram, sizeof datagram, PACKET_PONG, nullptr, pong.data(), pong.size());
        seed = {_SELECT_DATAGRAM_FROM_SERVER};
        seed.insert(seed.end(), datagram, datagram + n);
        add(seed);
    }
    return seeds;
}

namespace {

// A writable array at namespace scope, because mkdtemp replaces the X characters in place and the
// exit handler, which captures nothing, has to find the finished name later.
char g_log_folder[] = "/tmp/packet-fuzz-XXXXXX";

// Fills every empty folder named on the command line with the seeds.
void _write_seeds_into_empty_folders(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        const std::filesystem::path folder(argv[i]);
        // Options are skipped, and so are single input files and folders that already hold
        // something, so an existing corpus is never mixed with seeds. The calls that take an error
        // code do not throw: a path that is missing or cannot be read just counts as not suitable.
        if (argv[i][0] == '-' || !std::filesystem::is_directory(folder, error) ||
            !std::filesystem::is_empty(folder, error)) {
            continue;
        }
        const std::vector<std::vector<uint8_t>> seeds = packet_fuzz_seeds();
        for (size_t n = 0; n < seeds.size(); ++n) {
            char name[32];
            // The name combines the seed's index with its selector in hex, so the stream of frames
            // ends in -00 and the compressed payload in -f0, and a file shows which decoder it
            // starts.
            snprintf(name, sizeof name, "seed-%03zu-%02x", n, seeds[n][0]);
            FILE *file = fopen((folder / name).c_str(), "wb");
            if (file) {
                fwrite(seeds[n].data(), 1, seeds[n].size(), file);
                fclose(file);
            }
        }
        fprintf(stderr, "packet_fuzz: wrote %zu seeds into %s\n", seeds.size(), argv[i]);
    }
}

} // namespace

// libFuzzer calls this once, before it reads the corpus folders, so seeds written here are already
// part of the same run.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // The folder has to be made first, since its final name is what the logger is given. Only
    // fatal messages are logged, as refused bodies are the normal case here.
    if (!mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz")) {
        abort();
    }
    // The logger is shut down before its folder is removed. The removal ignores errors, because an
    // exception at this point would end the process abnormally.
    atexit([] {
        logger_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    if (argc && argv) {
        _write_seeds_into_empty_folders(*argc, *argv);
    }
    return 0;
}

// The body behind the selector is passed on by pointer and not copied, so a decoder that reads
// beyond it runs off the end of libFuzzer's own buffer, where the address sanitizer can see it if
// it is built in.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // libFuzzer does try the empty input, and there is no selector byte to read in it.
    if (size == 0) {
        return 0;
    }
    const uint8_t selector = data[0];
    // With a one-byte input this points just past the end and body_size is 0, so the decoders are
    // also tried on an empty body.
    const uint8_t *body = data + 1;
    const size_t body_size = size - 1;
    switch (selector) {
    case _SELECT_STREAM:
        _check_stream(body, body_size);
        return 0;
    case _SELECT_DECOMPRESS:
        _check_decompress(body, body_size);
        return 0;
    case _SELECT_DATAGRAM_FROM_CLIENT:
    case _SELECT_DATAGRAM_FROM_SERVER:
        _check_datagram(body, body_size, selector == _SELECT_DATAGRAM_FROM_CLIENT);
        return 0;
    default:
        break;
    }
    const Reader *reader = _reader_of(selector);
    if (!reader) {
        // The fallback lets every first byte reach some decoder, so no input is wasted. With the
        // 52 rows of the table, 0xFF gives 255 % 52 = 47, which is COMMAND_RUN.
        reader = &_readers[selector % _reader_count];
    }
    reader->check(body, body_size, reader->name);
    // Zero is returned for refused bodies too, so libFuzzer may keep them in the corpus when they
    // reach new code.
    return 0;
}
