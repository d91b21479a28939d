// Packet type names, the frame header, and the codec of every packet body (see packet.h).
#include "net/packet.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include <cstring>
#include <type_traits>

namespace {

// ---- codec helpers ------------------------------------------------------------------------------------------

// Marks the buffer failed: nothing more is written or read through it until it is initialised again.
void _fail(net_buffer_t *buffer) {
    // The mark outlasts the call that set it, so the codecs below can issue a run of reads or
    // writes and look at net_buffer_ok once at the end instead of after each field.
    if (buffer) {
        buffer->error = 1;
    }
}

// The start of every writer: false, with the buffer marked failed, for a null record.
bool _writer_ready(net_buffer_t *writer, const void *record) {
    // A null buffer has nowhere to record a failure, so the false return is its one signal; a null
    // record, below, is also stored in the buffer itself.
    if (!writer) {
        return false;
    }
    // Failing the buffer here matters to a caller that ignores the result: a later net_buffer_ok
    // on the same buffer still reports that a packet body is absent.
    if (!record) {
        _fail(writer);
        return false;
    }
    // A buffer that failed in an earlier call is turned away here, before the caller starts on its
    // fields.
    return net_buffer_ok(writer);
}

// Zeroes a record byte for byte, padding included, so that a refused record compares equal to zero and two
// records read from the same bytes compare equal as memory.
template <typename T> void _zero(T *out) {
    // memset over an object is well defined just for trivially copyable types, so a record that
    // gains a member such as std::string stops compiling here instead of being corrupted at run
    // time.
    static_assert(std::is_trivially_copyable_v<T>);
    memset(static_cast<void *>(out), 0, sizeof(T));
}

// The start of every reader: zeroes the record; false for a null buffer or record or a buffer already failed.
template <typename T> bool _reader_ready(net_buffer_t *reader, T *out) {
    // The record is cleared before the reader is looked at, so even a null or already failed
    // buffer leaves the caller with zeros and not with the values of an earlier packet.
    if (out) {
        _zero(out);
    }
    if (!reader) {
        return false;
    }
    // The null record comes after the null reader test because _fail needs a buffer to mark. The
    // packet cannot be stepped over without a record to fill, so the payload counts as failed.
    if (!out) {
        _fail(reader);
        return false;
    }
    return net_buffer_ok(reader);
}

// The end of every reader: true when every read stayed inside the payload and the packet's own checks held;
// otherwise the record is zeroed again and the buffer marked failed.
template <typename T> bool _reader_done(net_buffer_t *reader, T *out, bool checks_held) {
    // The position is not compared with the end of the payload: bytes left after the last field do
    // not make a read fail. That is what lets header readers use this function and leave the body
    // that follows in place.
    if (checks_held && net_buffer_ok(reader)) {
        return true;
    }
    // This overwrites pointers without releasing them. A reader whose record owns memory by now
    // has to call its own free function first, as the assets readers do, or the allocation is
    // lost.
    _zero(out);
    _fail(reader);
    return false;
}

// Skips n bytes of the payload; fails the buffer when fewer remain.
void _skip(net_buffer_t *reader, uint64_t n) {
    // The count is compared with what remains rather than added to the position first, so a huge n
    // cannot wrap around and pass the test. With 10 bytes left, n = 10 is accepted and n = 11
    // fails with the position unmoved.
    if (n > net_buffer_remaining_get(reader)) {
        _fail(reader);
        return;
    }
    reader->position += n;
}

// Writes a record's character array as a str: the text up to its NUL, never more than capacity - 1 bytes, so an
// array that a caller left unterminated is neither over-read nor sent longer than the reader keeps.
template <size_t N> void _write_text(net_buffer_t *writer, const char (&text)[N]) {
    // The length travels as a u16, and the longest text sent is N - 1 bytes; 65536 is therefore
    // the largest array whose text length, 65535, still fits.
    static_assert(N <= 65536);
    // The scan stops at N - 1 even when no NUL is found. The text "abc" gives length 3 and goes
    // out as the u16 3 followed by three bytes; the NUL itself is not sent.
    const uint64_t length = strnlen(text, N - 1);
    net_buffer_write_u16(writer, static_cast<uint16_t>(length));
    net_buffer_write_bytes(writer, text, length);
}

// Reads a str into a record's character array (kept to N - 1 bytes; the whole string is skipped); returns the
// length on the wire. A text with a NUL inside ends there: the bytes after it are cleared, so the record holds
// exactly the C string that its writer sends back.
template <size_t N> uint32_t _read_text(net_buffer_t *reader, char (&text)[N]) {
    // This is the length the sender declared, which can exceed what the array kept. A caller that
    // must not accept a shortened text compares it with the array size, as
    // packet_multiblock_state_read does.
    const uint32_t length = net_buffer_read_string(reader, text, N);
    // For an 8-byte array and the five wire bytes a, b, NUL, c, d, kept is 2, the next line clears
    // bytes 2 to 7, and the function still returns 5.
    const size_t kept = strnlen(text, N);
    memset(text + kept, 0, N - kept);
    return length;
}

// The bytes go out in memory order with no length in front, because both sides know the fixed size
// of the array. _read_uuid relies on the same size.
void _write_uuid(net_buffer_t *writer, const uuid_t &uuid) {
    net_buffer_write_bytes(writer, uuid.bytes, sizeof uuid.bytes);
}

// A payload that ends inside the id is not reported here; the caller learns of it from
// _reader_done, which also clears the partly filled record.
void _read_uuid(net_buffer_t *reader, uuid_t *uuid) {
    net_buffer_read_bytes(reader, uuid->bytes, sizeof uuid->bytes);
}

// The length of a blob's text (null = empty), scanning no further than needed to refuse one above
// PACKET_BLOB_MAX; false (with the buffer failed) for such a text.
bool _blob_length(net_buffer_t *writer, const char *text, uint64_t *length) {
    *length = text ? strnlen(text, static_cast<size_t>(PACKET_BLOB_MAX) + 1) : 0;
    // The scan was capped at PACKET_BLOB_MAX + 1, so a text of exactly the maximum passes, and a
    // longer one shows up as maximum + 1 whatever its real length is.
    if (*length > PACKET_BLOB_MAX) {
        _fail(writer);
        return false;
    }
    // From here on the length is at most PACKET_BLOB_MAX, which _blob_write depends on when it
    // narrows the value to 32 bits. Call this function before it.
    return true;
}

// A blob: u32 length and the bytes of the text.
void _blob_write(net_buffer_t *writer, const char *text, uint64_t length) {
    // For a null text the length is 0, so the blob consists of the u32 zero alone and the reader
    // turns it into an empty string, not into null.
    net_buffer_write_u32(writer, static_cast<uint32_t>(length));
    net_buffer_write_bytes(writer, text, length);
}

// The body of a packet that is nothing but one blob. It does not go through _writer_ready, because
// that would refuse a null text, and here null is a valid way to send an empty one.
bool _text_blob_write(net_buffer_t *writer, const char *text) {
    uint64_t length = 0;
    // The order of the tests counts: the writer is checked for null before it is used, and the
    // text is measured before the first byte is written, so an over-long text leaves no
    // half-written blob behind.
    if (!writer || !net_buffer_ok(writer) || !_blob_length(writer, text, &length)) {
        return false;
    }
    _blob_write(writer, text, length);
    return net_buffer_ok(writer);
}

// Reads a blob into a new NUL-terminated text; null (with the buffer failed) for a length above PACKET_BLOB_MAX
// or above the remaining bytes, or when memory runs out.
char *_blob_read_alloc(net_buffer_t *reader) {
    const uint32_t length = net_buffer_read_u32(reader);
    // The declared length comes from the sender, so it is held against both limits before memory
    // is requested. A payload with 20 bytes left that claims 1000 is refused here without an
    // allocation.
    if (!net_buffer_ok(reader) || length > PACKET_BLOB_MAX || length > net_buffer_remaining_get(reader)) {
        _fail(reader);
        return nullptr;
    }
    // One byte more than the wire length, for the terminator; a length of 0 thus still yields a
    // one-byte buffer and a non-null empty string, which callers can tell from failure.
    char *text = static_cast<char *>(mem_alloc(static_cast<size_t>(length) + 1));
    if (!text) {
        _fail(reader);
        return nullptr;
    }
    // The bytes are known to be present from the test above, so this read cannot run short and no
    // path is needed that frees the text again.
    net_buffer_read_bytes(reader, text, length);
    text[length] = '\0';
    return text;
}

// Shared by the command response and the command run reply, so both have the same body: request
// id, two single-byte values, then the text as a blob. A change here changes both packets.
bool _command_reply_write(net_buffer_t *writer, const packet_command_response_t *record) {
    uint64_t length = 0;
    // The text is measured before request_id is written. When it is too long, the function fails
    // with none of this record's fields in the buffer.
    if (!_writer_ready(writer, record) || !_blob_length(writer, record->text, &length)) {
        return false;
    }
    net_buffer_write_u32(writer, record->request_id);
    net_buffer_write_u8(writer, record->done);
    net_buffer_write_u8(writer, record->error);
    _blob_write(writer, record->text, length);
    return net_buffer_ok(writer);
}

// Counterpart of _command_reply_write. On success the record owns its text and has to be given to
// _command_reply_free; on failure the record is zeroed and there is nothing to release.
bool _command_reply_read_alloc(net_buffer_t *reader, packet_command_response_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->request_id = net_buffer_read_u32(reader);
    out->done = net_buffer_read_u8(reader);
    out->error = net_buffer_read_u8(reader);
    // The blob is read just when the fixed fields arrived whole; otherwise the null text carries
    // the failure on to the last line.
    out->text = net_buffer_ok(reader) ? _blob_read_alloc(reader) : nullptr;
    // A non-null text implies that the buffer is still good, since the blob length was checked
    // before its bytes were read. So the zeroing inside _reader_done cannot drop a text that was
    // allocated.
    return _reader_done(reader, out, out->text != nullptr);
}

// Meant for records filled by _command_reply_read_alloc. The text must be a mem_alloc buffer: a
// record built for writing may point at a literal or at someone else's memory, which must not be
// released here. Zeroing afterwards means a second call finds a null text.
void _command_reply_free(packet_command_response_t *record) {
    if (record) {
        mem_free(const_cast<char *>(record->text));
        _zero(record);
    }
}

// Reads a body that is one blob. Whenever this returns false, a given *out_text is null, so the
// caller can test either one; on success the caller owns the text and releases it with the free
// function of that packet.
bool _text_blob_read_alloc(net_buffer_t *reader, char **out_text) {
    if (out_text) {
        *out_text = nullptr;
    }
    // The reader is tested before the output pointer, as the branch below writes its failure into
    // the reader.
    if (!reader || !net_buffer_ok(reader)) {
        return false;
    }
    if (!out_text) {
        _fail(reader);
        return false;
    }
    *out_text = _blob_read_alloc(reader);
    // _blob_read_alloc has already marked the buffer in each case where it gives null, so the
    // pointer alone decides the result.
    return *out_text != nullptr;
}

// Names by type number; null entries (52 to 54 among them) are "UNKNOWN".
const char *const _names[] = {
    nullptr,
    "HANDSHAKE_REQUEST",
    "HANDSHAKE_RESPONSE",
    "REGISTRY_SYNC",
    "ASSETS_REQUEST",
    "ASSETS_MANIFEST",
    "PING",
    "PONG",
    "CHUNK_REQUEST",
    "CHUNK_DATA",
    "COMMAND_REQUEST",
    "COMMAND_RESPONSE",
    "MESSAGE",
    "BLOCK_ACTION",
    "BLOCK_UPDATE",
    "PLAYER_MOVE",
    "PLAYER_STATE",
    "PLAYER_JOIN",
    "PLAYER_LEAVE",
    "WORLD_TIME",
    "GODMODE",
    "BLOCK_PHYSICS_QUERY",
    "BLOCK_PHYSICS_RESPONSE",
    "SERVER_STATUS",
    "ASSETS_CHUNK",
    "ASSETS_END",
    "PLAYER_RENAME",
    "COMMAND_MANIFEST",
    "LAYER_ACTION",
    "PLAYER_INVENTORY",
    "ITEM_USE",
    "ITEM_PLACE",
    "ITEM_SPAWN",
    "ITEM_DESPAWN",
    "ITEM_PICKUP",
    "INVENTORY_SET",
    "HEIGHT_REGION_REQUEST",
    "HEIGHT_REGION_DATA",
    "CLIMATE_CELLS",
    "WEATHER_STATE",
    "WEATHER_EVENT",
    "WIND_OVERRIDE",
    "ATMOSPHERE_STATE",
    "DIMENSION_INFO",
    "PLAYER_ACTION",
    "BLOCK_UPDATE_BATCH",
    "ITEM_SPAWN_BATCH",
    "BLOCK_ENTITY_VIEW",
    "BLOCK_ENTITY_INTERACT",
    "MULTIBLOCK_STATE",
    "PLUGIN_CHANNELS",
    "PLUGIN",
};

} // namespace

// A number is looked up by its position in _names, so a new type has to be added at the index
// equal to its number. Type 6 gives "PING"; type 0 meets the null entry and goes on to the
// comparisons below. The result is a string literal and must not be freed.
const char *packet_type_name(uint16_t type) {
    // The bound is tested before the entry is fetched, because the number may come straight from a
    // received header and can be as large as 65535.
    if (type < sizeof _names / sizeof _names[0] && _names[type]) {
        return _names[type];
    }
    // The two discovery types have no entry in the table, so they are compared by value.
    if (type == PACKET_DISCOVERY_REQUEST) {
        return "DISCOVERY_REQUEST";
    }
    if (type == PACKET_DISCOVERY_RESPONSE) {
        return "DISCOVERY_RESPONSE";
    }
    return "UNKNOWN";
}

// Writes exactly 6 bytes, which the destination must have room for: four of length, then two of
// type, lowest byte first. Length 300 (0x12C) and type 9 give 2C 01 00 00 09 00. The shifts fix
// the byte order whatever the order of the machine is.
void packet_frame_header_write(uint8_t *destination, uint32_t length, uint16_t type) {
    if (!destination) {
        return;
    }
    destination[0] = static_cast<uint8_t>(length);
    destination[1] = static_cast<uint8_t>(length >> 8);
    destination[2] = static_cast<uint8_t>(length >> 16);
    destination[3] = static_cast<uint8_t>(length >> 24);
    destination[4] = static_cast<uint8_t>(type);
    destination[5] = static_cast<uint8_t>(type >> 8);
}

// Inverse of packet_frame_header_write; the source must hold 6 bytes. Either output may be null,
// and the type is returned as well for callers that need nothing else. A null source gives length
// 0 and type 0. The length is handed back unchecked, so a limit on it is up to the caller.
uint16_t packet_frame_header_read(const uint8_t *source, uint32_t *out_length, uint16_t *out_type) {
    uint32_t length = 0;
    uint16_t type = 0;
    if (source) {
        // Each byte is widened to 32 unsigned bits before its shift. Left as a plain uint8_t it
        // would become a signed int, and a top byte of 128 or more shifted by 24 would not fit in
        // it. The bytes 2C 01 00 00 give 44 + 256 = 300.
        length = static_cast<uint32_t>(source[0]) | static_cast<uint32_t>(source[1]) << 8 |
                 static_cast<uint32_t>(source[2]) << 16 | static_cast<uint32_t>(source[3]) << 24;
        // No widening is needed here: the largest value, 255 + 255 * 256 = 65535, fits in an int
        // and then in the uint16_t.
        type = static_cast<uint16_t>(source[4] | source[5] << 8);
    }
    if (out_length) {
        *out_length = length;
    }
    if (out_type) {
        *out_type = type;
    }
    return type;
}

// Combines a bundle's name with a key into one 64-bit value. The name's hash is mixed with the key
// by exclusive or, and the steps after it spread that value over all 64 bits.
uint64_t net_asset_bundle_key(const char *name, uint64_t key) {
    uint64_t x = string_hash(name) ^ key;
    // The shift-and-xor steps and the multiplications by odd constants can each be undone modulo
    // 2^64, so the mixing itself adds no collisions: for one name, two different keys give two
    // different results. Changing a shift or constant changes the result, so values computed
    // before and after such a change do not match.
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

// ---- session, assets, commands and chat -----------------------------------------------------------------------

bool packet_handshake_request_write(net_buffer_t *writer, const packet_handshake_request_t *record) {
    // No field has been written when this fails, so a refused record leaves the buffer's contents
    // as they were.
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // Nothing in the payload names or tags a field: the order and width of these writes are the
    // format. The reader below has to take the same fields in the same order, and a change to one
    // side without the other misreads everything after it.
    net_buffer_write_u32(writer, record->protocol_version);
    _write_uuid(writer, record->player_uuid);
    _write_text(writer, record->name);
    _write_text(writer, record->password);
    return net_buffer_ok(writer);
}

bool packet_handshake_request_read(net_buffer_t *reader, packet_handshake_request_t *out) {
    // Once this has passed, out is non-null and zeroed, so the field reads below may write through
    // it directly.
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->protocol_version = net_buffer_read_u32(reader);
    _read_uuid(reader, &out->player_uuid);
    // A name longer than the array is shortened, not refused, because the returned wire length is
    // ignored. The password is handled in the same way, and the reads after it stay aligned since
    // the whole string is skipped.
    _read_text(reader, out->name);
    _read_text(reader, out->password);
    // One test covers the whole series: if the payload ended at some field, the record is cleared,
    // so a caller does not see a name that arrived without its password.
    return _reader_done(reader, out, true);
}

// The body has a fixed size, as none of its fields is a text or a list. The status is sent with
// the other fields whatever its value is, so the body does not get shorter for a particular
// status.
bool packet_handshake_response_write(net_buffer_t *writer, const packet_handshake_response_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u8(writer, record->status);
    _write_uuid(writer, record->player_uuid);
    _write_uuid(writer, record->world_uuid);
    net_buffer_write_double(writer, record->spawn_x);
    net_buffer_write_double(writer, record->spawn_y);
    net_buffer_write_double(writer, record->spawn_z);
    net_buffer_write_u16(writer, record->spawn_dimension);
    net_buffer_write_u32(writer, record->tick_rate);
    net_buffer_write_u64(writer, record->world_tick);
    net_buffer_write_u32(writer, record->session_token);
    return net_buffer_ok(writer);
}

// The status is passed on as received, without a range check, so the caller has to cope with
// values it does not know. False here means that the payload was too short or the arguments were
// unusable, not that the handshake was refused.
bool packet_handshake_response_read(net_buffer_t *reader, packet_handshake_response_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->status = net_buffer_read_u8(reader);
    _read_uuid(reader, &out->player_uuid);
    _read_uuid(reader, &out->world_uuid);
    out->spawn_x = net_buffer_read_double(reader);
    out->spawn_y = net_buffer_read_double(reader);
    out->spawn_z = net_buffer_read_double(reader);
    out->spawn_dimension = net_buffer_read_u16(reader);
    out->tick_rate = net_buffer_read_u32(reader);
    out->world_tick = net_buffer_read_u64(reader);
    out->session_token = net_buffer_read_u32(reader);
    return _reader_done(reader, out, true);
}

// The body is the sum, the count, then count values of 8 bytes: 12 + 8 * count bytes, so three
// values take 36.
bool packet_assets_request_write(net_buffer_t *writer, const packet_assets_request_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // A null list is fine as long as count is 0. With a count but no list, the loop would read
    // through null, so the record is refused before anything is written.
    if (record->count > 0 && !record->values) {
        _fail(writer);
        return false;
    }
    net_buffer_write_u64(writer, record->sum);
    net_buffer_write_u32(writer, record->count);
    // The buffer is tested on each round so that a long list stops at the first failed write
    // instead of running through the rest for nothing.
    for (uint32_t i = 0; i < record->count && net_buffer_ok(writer); ++i) {
        net_buffer_write_u64(writer, record->values[i]);
    }
    return net_buffer_ok(writer);
}

// On success the record owns values, and packet_assets_request_free releases them; a count of 0
// leaves values null, so null alone does not mean failure.
bool packet_assets_request_read_alloc(net_buffer_t *reader, packet_assets_request_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->sum = net_buffer_read_u64(reader);
    out->count = net_buffer_read_u32(reader);
    // Dividing the remaining bytes avoids a multiplication of the sender's count. With 39 bytes
    // left, 39 / 8 = 4, so a count of 4 passes and 5 is refused before memory is requested.
    if (!net_buffer_ok(reader) || out->count > net_buffer_remaining_get(reader) / 8) {
        return _reader_done(reader, out, false);
    }
    if (out->count > 0) {
        out->values = static_cast<uint64_t *>(mem_alloc(static_cast<size_t>(out->count) * sizeof(uint64_t)));
        if (!out->values) {
            // Running out of memory is reported like a bad payload: the count is zeroed along with
            // the record, so no count is left standing beside a null list.
            return _reader_done(reader, out, false);
        }
        // No test per round is needed, because the check above proved that count * 8 bytes are
        // present.
        for (uint32_t i = 0; i < out->count; ++i) {
            out->values[i] = net_buffer_read_u64(reader);
        }
    }
    if (!net_buffer_ok(reader)) {
        // Freeing comes before _reader_done, which would otherwise overwrite the pointer. The free
        // function clears the record too; _reader_done then marks the buffer and supplies the
        // false.
        packet_assets_request_free(out);
        return _reader_done(reader, out, false);
    }
    return true;
}

// Expects a list made by the reader; do not pass a record whose values point at a caller's own
// array. Zeroing leaves a null pointer and a count of 0, so the record can be filled again.
void packet_assets_request_free(packet_assets_request_t *record) {
    if (record) {
        mem_free(record->values);
        _zero(record);
    }
}

// Two lists in a row, each with its own u32 count in front: the bundle rows, then the obsolete
// values. Rows vary in size with their names, so the second list has no fixed offset and can be
// reached just by reading the first.
bool packet_assets_manifest_write(net_buffer_t *writer, const packet_assets_manifest_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // Both lists are examined before the first write, so a missing second list is not discovered
    // after the first has already gone out.
    if ((record->bundle_count > 0 && !record->bundles) || (record->obsolete_count > 0 && !record->obsolete)) {
        _fail(writer);
        return false;
    }
    net_buffer_write_u32(writer, record->bundle_count);
    for (uint32_t i = 0; i < record->bundle_count && net_buffer_ok(writer); ++i) {
        const packet_asset_bundle_t &row = record->bundles[i];
        // A row with an empty name takes 2 + 8 + 4 + 4 + 1 = 19 bytes, and longer names add their
        // length. The reader bounds its count by PACKET_ASSET_BUNDLE_MIN_SIZE, so that constant
        // has to follow if a field is added or removed here.
        _write_text(writer, row.name);
        net_buffer_write_u64(writer, row.key);
        net_buffer_write_u32(writer, row.raw_size);
        net_buffer_write_u32(writer, row.stored_size);
        net_buffer_write_u8(writer, row.flags);
    }
    net_buffer_write_u32(writer, record->obsolete_count);
    for (uint32_t i = 0; i < record->obsolete_count && net_buffer_ok(writer); ++i) {
        net_buffer_write_u64(writer, record->obsolete[i]);
    }
    return net_buffer_ok(writer);
}

// On success the record owns two separate allocations, either of which is null when its count is
// 0. Each failure after the first allocation goes through packet_assets_manifest_free before the
// record is zeroed.
bool packet_assets_manifest_read_alloc(net_buffer_t *reader, packet_assets_manifest_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->bundle_count = net_buffer_read_u32(reader);
    // The smallest possible row gives an upper limit for the count, which keeps a short payload
    // from causing a large allocation. It is a necessary test, not a sufficient one: rows with
    // long names can still run out of bytes in the loop.
    if (!net_buffer_ok(reader) || out->bundle_count > net_buffer_remaining_get(reader) / PACKET_ASSET_BUNDLE_MIN_SIZE) {
        return _reader_done(reader, out, false);
    }
    if (out->bundle_count > 0) {
        // The rows are allocated zeroed, so if the loop stops early no row holds undefined bytes.
        out->bundles =
            static_cast<packet_asset_bundle_t *>(mem_calloc(out->bundle_count, sizeof(packet_asset_bundle_t)));
        if (!out->bundles) {
            // Nothing has been allocated yet, so the record can be cleared without a call to the
            // free function.
            return _reader_done(reader, out, false);
        }
        // Unlike the lists of fixed-size values, this loop has to test the buffer on each round,
        // since names have variable length and the count check could not prove that the bytes
        // suffice.
        for (uint32_t i = 0; i < out->bundle_count && net_buffer_ok(reader); ++i) {
            packet_asset_bundle_t &row = out->bundles[i];
            _read_text(reader, row.name);
            row.key = net_buffer_read_u64(reader);
            row.raw_size = net_buffer_read_u32(reader);
            row.stored_size = net_buffer_read_u32(reader);
            row.flags = net_buffer_read_u8(reader);
        }
    }
    out->obsolete_count = net_buffer_read_u32(reader);
    // This also catches a failure inside the row loop above: the buffer is still marked, whatever
    // obsolete_count now holds.
    if (!net_buffer_ok(reader) || out->obsolete_count > net_buffer_remaining_get(reader) / 8) {
        packet_assets_manifest_free(out);
        return _reader_done(reader, out, false);
    }
    if (out->obsolete_count > 0) {
        out->obsolete = static_cast<uint64_t *>(mem_alloc(static_cast<size_t>(out->obsolete_count) * 8));
        if (!out->obsolete) {
            // The bundle list already exists at this point, so it has to be released before the
            // record is cleared.
            packet_assets_manifest_free(out);
            return _reader_done(reader, out, false);
        }
        // The division above has shown that the bytes are there, so the loop runs to its end
        // without testing the buffer.
        for (uint32_t i = 0; i < out->obsolete_count; ++i) {
            out->obsolete[i] = net_buffer_read_u64(reader);
        }
    }
    if (!net_buffer_ok(reader)) {
        packet_assets_manifest_free(out);
        return _reader_done(reader, out, false);
    }
    return true;
}

// Either list may be null, as after reading a manifest with a count of 0 or when the reader gives
// up halfway; the reader calls this function in that state as well.
void packet_assets_manifest_free(packet_assets_manifest_t *record) {
    if (record) {
        mem_free(record->bundles);
        mem_free(record->obsolete);
        _zero(record);
    }
}

// The value is passed directly, so there is no record to test and _writer_ready is not used. A
// buffer that had failed before is still caught by the final net_buffer_ok.
bool packet_ping_write(net_buffer_t *writer, uint64_t time_us) {
    if (!writer) {
        return false;
    }
    net_buffer_write_u64(writer, time_us);
    return net_buffer_ok(writer);
}

// The helpers are templates, so a plain uint64_t serves as the record here: *out_time_us is 0
// after a failed read. As 0 can also be a value that was sent, go by the return value.
bool packet_ping_read(net_buffer_t *reader, uint64_t *out_time_us) {
    if (!_reader_ready(reader, out_time_us)) {
        return false;
    }
    *out_time_us = net_buffer_read_u64(reader);
    return _reader_done(reader, out_time_us, true);
}

// The id goes ahead of the text, and packet_command_response_t carries an id of the same name in
// the same position.
bool packet_command_request_write(net_buffer_t *writer, const packet_command_request_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u32(writer, record->request_id);
    _write_text(writer, record->text);
    return net_buffer_ok(writer);
}

// A text longer than the record's array arrives shortened and the read still succeeds.
bool packet_command_request_read(net_buffer_t *reader, packet_command_request_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->request_id = net_buffer_read_u32(reader);
    _read_text(reader, out->text);
    return _reader_done(reader, out, true);
}

bool packet_command_response_write(net_buffer_t *writer, const packet_command_response_t *record) {
    return _command_reply_write(writer, record);
}

// The record owns its text afterwards. It is the blob form, not an array as in the request, so an
// over-long text is refused rather than shortened.
bool packet_command_response_read_alloc(net_buffer_t *reader, packet_command_response_t *out) {
    return _command_reply_read_alloc(reader, out);
}

void packet_command_response_free(packet_command_response_t *record) {
    _command_reply_free(record);
}

// Both texts come from arrays inside the record, so an empty one still costs its 2-byte length:
// the smallest body is 1 + 2 + 2 = 5 bytes.
bool packet_message_write(net_buffer_t *writer, const packet_message_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u8(writer, record->kind);
    _write_text(writer, record->name);
    _write_text(writer, record->text);
    return net_buffer_ok(writer);
}

// The kind is not checked against a list of known values here; a caller that switches on it needs
// a default branch.
bool packet_message_read(net_buffer_t *reader, packet_message_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->kind = net_buffer_read_u8(reader);
    _read_text(reader, out->name);
    _read_text(reader, out->text);
    return _reader_done(reader, out, true);
}

// A fixed body of 8 + 2 + 2 = 12 bytes. The two _x10 values are copied as stored, so any scaling
// has to be done by whoever fills and uses the record.
bool packet_world_time_write(net_buffer_t *writer, const packet_world_time_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u64(writer, record->world_tick);
    net_buffer_write_u16(writer, record->ticks_per_second_x10);
    net_buffer_write_u16(writer, record->tick_ms_x10);
    return net_buffer_ok(writer);
}

bool packet_world_time_read(net_buffer_t *reader, packet_world_time_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->world_tick = net_buffer_read_u64(reader);
    out->ticks_per_second_x10 = net_buffer_read_u16(reader);
    out->tick_ms_x10 = net_buffer_read_u16(reader);
    return _reader_done(reader, out, true);
}

// The checksum stands after the variable-length text, so its offset depends on the text: with a
// text of 5 bytes it starts at 1 + 2 + 2 + 4 + 2 + 5 = 16.
bool packet_server_status_write(net_buffer_t *writer, const packet_server_status_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u8(writer, record->status);
    net_buffer_write_u16(writer, record->step);
    net_buffer_write_u16(writer, record->total);
    net_buffer_write_float(writer, record->progress);
    _write_text(writer, record->text);
    net_buffer_write_u64(writer, record->checksum);
    return net_buffer_ok(writer);
}

// Neither progress nor the relation of step to total is checked, so a caller that divides by total
// has to handle 0 itself. An over-long text is skipped whole, which keeps the checksum after it
// correctly placed.
bool packet_server_status_read(net_buffer_t *reader, packet_server_status_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->status = net_buffer_read_u8(reader);
    out->step = net_buffer_read_u16(reader);
    out->total = net_buffer_read_u16(reader);
    out->progress = net_buffer_read_float(reader);
    _read_text(reader, out->text);
    out->checksum = net_buffer_read_u64(reader);
    return _reader_done(reader, out, true);
}

// Writes a complete chunk: the same three fields as packet_asset_chunk_head_write, then the bytes.
// Keep the two in step, because packet_asset_chunk_read is the one reader for this layout.
bool packet_asset_chunk_write(net_buffer_t *writer, const packet_asset_chunk_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // A chunk of length 0 may have a null pointer; a length without bytes is refused before the
    // head is written.
    if (record->length > 0 && !record->bytes) {
        _fail(writer);
        return false;
    }
    net_buffer_write_u32(writer, record->bundle_index);
    net_buffer_write_u32(writer, record->offset);
    net_buffer_write_u32(writer, record->length);
    net_buffer_write_bytes(writer, record->bytes, record->length);
    return net_buffer_ok(writer);
}

// Writes the 12-byte head without the bytes, and does not look at record->bytes at all. The caller
// has to put exactly length bytes after it in the payload, as the reader refuses a chunk whose
// length exceeds what follows.
bool packet_asset_chunk_head_write(net_buffer_t *writer, const packet_asset_chunk_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u32(writer, record->bundle_index);
    net_buffer_write_u32(writer, record->offset);
    net_buffer_write_u32(writer, record->length);
    return net_buffer_ok(writer);
}

// Reads without copying or allocating: on success out->bytes points into the reader's own data, so
// it is valid for as long as that memory is, and it must not be freed through the record.
bool packet_asset_chunk_read(net_buffer_t *reader, packet_asset_chunk_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->bundle_index = net_buffer_read_u32(reader);
    out->offset = net_buffer_read_u32(reader);
    out->length = net_buffer_read_u32(reader);
    // The end of the chunk is computed in 64 bits, so it cannot wrap. Offset 4294967290 with
    // length 10 gives 4294967300, above the 32-bit maximum of 4294967295, and is refused; later
    // 32-bit sums of the two are thus exact.
    if (!net_buffer_ok(reader) || out->length > net_buffer_remaining_get(reader) ||
        static_cast<uint64_t>(out->offset) + out->length > UINT32_MAX) {
        return _reader_done(reader, out, false);
    }
    // The pointer has to be taken before _skip moves the position past the bytes.
    out->bytes = reader->data + reader->position;
    _skip(reader, out->length);
    return _reader_done(reader, out, true);
}

// The manifest travels as one blob, so null sends an empty text and a text above PACKET_BLOB_MAX
// fails the writer.
bool packet_command_manifest_write(net_buffer_t *writer, const char *text) {
    return _text_blob_write(writer, text);
}

// The text is new memory that the caller releases with packet_command_manifest_free. An empty
// manifest gives an empty string, so null stands for failure.
bool packet_command_manifest_read_alloc(net_buffer_t *reader, char **out_text) {
    return _text_blob_read_alloc(reader, out_text);
}

void packet_command_manifest_free(char *text) {
    mem_free(text);
}

// Same shape as packet_command_request_write, a u32 id and a text, but from a record type of its
// own, so the text limit is that of its line array.
bool packet_command_run_write(net_buffer_t *writer, const packet_command_run_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u32(writer, record->request_id);
    _write_text(writer, record->line);
    return net_buffer_ok(writer);
}

bool packet_command_run_read(net_buffer_t *reader, packet_command_run_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->request_id = net_buffer_read_u32(reader);
    _read_text(reader, out->line);
    return _reader_done(reader, out, true);
}

// Goes through the same helper as the command response, so the two bodies are byte for byte alike
// and just the packet type tells them apart.
bool packet_command_run_reply_write(net_buffer_t *writer, const packet_command_run_reply_t *record) {
    return _command_reply_write(writer, record);
}

bool packet_command_run_reply_read_alloc(net_buffer_t *reader, packet_command_run_reply_t *out) {
    return _command_reply_read_alloc(reader, out);
}

// Releases the text that packet_command_run_reply_read_alloc made; the record is zero afterwards
// and may be used again.
void packet_command_run_reply_free(packet_command_run_reply_t *record) {
    _command_reply_free(record);
}

// The same single-blob body as the command manifest, with the same treatment of null and of
// over-long texts.
bool packet_command_list_write(net_buffer_t *writer, const char *text) {
    return _text_blob_write(writer, text);
}

bool packet_command_list_read_alloc(net_buffer_t *reader, char **out_text) {
    return _text_blob_read_alloc(reader, out_text);
}

void packet_command_list_free(char *text) {
    mem_free(text);
}

// The magic number is the entire body, so there is no record to pass.
bool packet_discovery_request_write(net_buffer_t *writer) {
    if (!writer) {
        return false;
    }
    net_buffer_write_u32(writer, PACKET_DISCOVERY_MAGIC);
    return net_buffer_ok(writer);
}

// Yields no data: a true result just says that the payload begins with the magic number. Bytes
// after it are not looked at.
bool packet_discovery_request_read(net_buffer_t *reader) {
    if (!reader || !net_buffer_ok(reader)) {
        return false;
    }
    // Both tests are needed. The value read from a payload that is too short proves nothing, so a
    // match counts just when the buffer is still good afterwards.
    if (net_buffer_read_u32(reader) != PACKET_DISCOVERY_MAGIC || !net_buffer_ok(reader)) {
        _fail(reader);
        return false;
    }
    return true;
}

// The magic number comes first here too, but it is written from the constant and has no field in
// the record, so the caller does not set it.
bool packet_discovery_response_write(net_buffer_t *writer, const packet_discovery_response_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u32(writer, PACKET_DISCOVERY_MAGIC);
    net_buffer_write_u16(writer, record->game_port);
    _write_text(writer, record->name);
    _write_text(writer, record->description);
    _write_text(writer, record->icon);
    net_buffer_write_u16(writer, record->players);
    net_buffer_write_u16(writer, record->max_players);
    return net_buffer_ok(writer);
}

bool packet_discovery_response_read(net_buffer_t *reader, packet_discovery_response_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    // The comparison is kept and the remaining fields are read regardless; the result is applied
    // at the end. A response with a foreign magic number therefore comes back as a zeroed record
    // and a failed buffer, the same as one cut short.
    const bool magic = net_buffer_read_u32(reader) == PACKET_DISCOVERY_MAGIC;
    out->game_port = net_buffer_read_u16(reader);
    _read_text(reader, out->name);
    _read_text(reader, out->description);
    _read_text(reader, out->icon);
    out->players = net_buffer_read_u16(reader);
    out->max_players = net_buffer_read_u16(reader);
    return _reader_done(reader, out, magic);
}

// ---- world, players, items and weather ------------------------------------------------------------------------

bool packet_chunk_request_write(net_buffer_t *writer, const packet_chunk_request_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // Fixed body of 2 + 3 * 4 = 14 bytes.
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    return net_buffer_ok(writer);
}

// The coordinates and the dimension are taken as sent. Whether such a chunk exists or may be
// requested is for the caller to decide.
bool packet_chunk_request_read(net_buffer_t *reader, packet_chunk_request_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    return _reader_done(reader, out, true);
}

// Writes the 18-byte head of a chunk packet (2 + 12 + 4). The chunk body is not part of the
// record, so the caller appends it to the same payload.
bool packet_chunk_data_header_write(net_buffer_t *writer, const packet_chunk_data_header_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u32(writer, record->raw_size);
    return net_buffer_ok(writer);
}

// Leaves the reader's position on the first byte of the body, so the body's stored length is what
// remains in the payload. raw_size is not compared with a limit here.
bool packet_chunk_data_header_read(net_buffer_t *reader, packet_chunk_data_header_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->raw_size = net_buffer_read_u32(reader);
    return _reader_done(reader, out, true);
}

// A fixed body of 24 bytes for each op: fields that an op has no use for are still sent, so the
// layout does not depend on op.
bool packet_block_action_write(net_buffer_t *writer, const packet_block_action_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u8(writer, record->op);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u16(writer, record->block);
    net_buffer_write_u8(writer, record->shape);
    net_buffer_write_u8(writer, record->orientation);
    net_buffer_write_u16(writer, record->extra);
    net_buffer_write_float(writer, record->temperature);
    net_buffer_write_u8(writer, record->flag);
    return net_buffer_ok(writer);
}

// Values such as op, shape and orientation are not limited here, so they must be checked before
// they are used as an index or cast to an enumeration.
bool packet_block_action_read(net_buffer_t *reader, packet_block_action_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->op = net_buffer_read_u8(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->block = net_buffer_read_u16(reader);
    out->shape = net_buffer_read_u8(reader);
    out->orientation = net_buffer_read_u8(reader);
    out->extra = net_buffer_read_u16(reader);
    out->temperature = net_buffer_read_float(reader);
    out->flag = net_buffer_read_u8(reader);
    return _reader_done(reader, out, true);
}

// A fixed part of 33 bytes, the two count bytes included, plus 4 for each stratum and 5 for each
// gas. Two strata and one gas make 33 + 8 + 5 = 46 bytes.
bool packet_block_update_write(net_buffer_t *writer, const packet_block_update_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // Both counts are limited before use, so a record with too large a count is sent shortened
    // rather than read beyond its arrays.
    const uint8_t strata = record->strata_count < CELL_STRATA_MAX ? record->strata_count : CELL_STRATA_MAX;
    const uint8_t gases = record->gas_count < 8 ? record->gas_count : 8;
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u16(writer, record->block);
    net_buffer_write_u8(writer, record->shape);
    net_buffer_write_u8(writer, record->orientation);
    net_buffer_write_u16(writer, record->color);
    net_buffer_write_u8(writer, record->fill);
    net_buffer_write_u8(writer, record->phase);
    net_buffer_write_u8(writer, record->flags);
    net_buffer_write_float(writer, record->temperature);
    net_buffer_write_u16(writer, record->burning_block);
    net_buffer_write_u16(writer, record->wet_block);
    net_buffer_write_u8(writer, record->fall[0]);
    net_buffer_write_u8(writer, record->fall[1]);
    // The limited count is written, not the record's own: the reader takes as many entries as this
    // byte announces, and a larger number would make it read the gases as strata.
    net_buffer_write_u8(writer, strata);
    for (uint8_t i = 0; i < strata; ++i) {
        net_buffer_write_u16(writer, record->strata[i].block);
        net_buffer_write_u8(writer, record->strata[i].top);
        net_buffer_write_u8(writer, record->strata[i].phase);
    }
    net_buffer_write_u8(writer, gases);
    for (uint8_t i = 0; i < gases; ++i) {
        net_buffer_write_u16(writer, record->gases[i].block);
        net_buffer_write_u16(writer, record->gases[i].amount);
        net_buffer_write_u8(writer, record->gases[i].phase);
    }
    return net_buffer_ok(writer);
}

// The two lists are treated differently when they are too long: extra strata are dropped and the
// read goes on, while too many gases make the whole packet fail.
bool packet_block_update_read(net_buffer_t *reader, packet_block_update_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->block = net_buffer_read_u16(reader);
    out->shape = net_buffer_read_u8(reader);
    out->orientation = net_buffer_read_u8(reader);
    out->color = net_buffer_read_u16(reader);
    out->fill = net_buffer_read_u8(reader);
    out->phase = net_buffer_read_u8(reader);
    out->flags = net_buffer_read_u8(reader);
    out->temperature = net_buffer_read_float(reader);
    out->burning_block = net_buffer_read_u16(reader);
    out->wet_block = net_buffer_read_u16(reader);
    out->fall[0] = net_buffer_read_u8(reader);
    out->fall[1] = net_buffer_read_u8(reader);
    // The wire count is kept apart from the stored one, because the difference says how much to
    // skip. With 17 strata sent, 15 are stored and 4 * 2 = 8 bytes are passed over.
    const uint8_t strata = net_buffer_read_u8(reader);
    out->strata_count = strata < CELL_STRATA_MAX ? strata : CELL_STRATA_MAX;
    // The loop needs no buffer test, since its length is bounded by CELL_STRATA_MAX even for a
    // payload that has ended; the check after gas_count catches that case.
    for (uint8_t i = 0; i < out->strata_count; ++i) {
        out->strata[i].block = net_buffer_read_u16(reader);
        out->strata[i].top = net_buffer_read_u8(reader);
        out->strata[i].phase = net_buffer_read_u8(reader);
    }
    // Strata beyond the first 15 are skipped whole, so the gases after them are read from their own bytes.
    _skip(reader, 4ull * (strata - out->strata_count));
    out->gas_count = net_buffer_read_u8(reader);
    // This has to stand before the loop, because gas_count is used to index the gases array. A
    // count of 9 is refused here although the payload might hold nine entries.
    if (!net_buffer_ok(reader) || out->gas_count > 8) {
        return _reader_done(reader, out, false);
    }
    for (uint8_t i = 0; i < out->gas_count; ++i) {
        out->gases[i].block = net_buffer_read_u16(reader);
        out->gases[i].amount = net_buffer_read_u16(reader);
        out->gases[i].phase = net_buffer_read_u8(reader);
    }
    return _reader_done(reader, out, true);
}

namespace {

// The movement fields, 3 * 8 + 5 * 4 + 2 + 1 + 4 = 51 bytes, shared by the player move and player
// state packets. It does not test its arguments or report a result; the calling writers do both.
void _player_move_fields_write(net_buffer_t *writer, const packet_player_move_t &move) {
    net_buffer_write_double(writer, move.x);
    net_buffer_write_double(writer, move.y);
    net_buffer_write_double(writer, move.z);
    net_buffer_write_float(writer, move.vx);
    net_buffer_write_float(writer, move.vy);
    net_buffer_write_float(writer, move.vz);
    net_buffer_write_float(writer, move.yaw);
    net_buffer_write_float(writer, move.pitch);
    net_buffer_write_u16(writer, move.dimension);
    net_buffer_write_u8(writer, move.flags);
    net_buffer_write_u32(writer, move.sequence);
}

// Mirror of _player_move_fields_write, and the two must change together. Coordinates and angles
// are taken as received, so a NaN or infinity that was sent reaches the caller.
void _player_move_fields_read(net_buffer_t *reader, packet_player_move_t *move) {
    move->x = net_buffer_read_double(reader);
    move->y = net_buffer_read_double(reader);
    move->z = net_buffer_read_double(reader);
    move->vx = net_buffer_read_float(reader);
    move->vy = net_buffer_read_float(reader);
    move->vz = net_buffer_read_float(reader);
    move->yaw = net_buffer_read_float(reader);
    move->pitch = net_buffer_read_float(reader);
    move->dimension = net_buffer_read_u16(reader);
    move->flags = net_buffer_read_u8(reader);
    move->sequence = net_buffer_read_u32(reader);
}

// A batch header: the count, refused when the remaining bytes cannot hold that many records of min_size bytes.
bool _batch_header_read(net_buffer_t *reader, uint16_t *out_count, uint64_t min_size) {
    // The count itself serves as the record, so it is 0 after a failure and a caller's loop over
    // it then does nothing.
    if (!_reader_ready(reader, out_count)) {
        return false;
    }
    *out_count = net_buffer_read_u16(reader);
    // The position is already past the count here, so the comparison covers the records alone.
    // With a min_size of 40 and 100 bytes left, 100 / 40 = 2, so a count of 3 is refused. min_size
    // is a divisor and must not be 0.
    return _reader_done(reader, out_count, *out_count <= net_buffer_remaining_get(reader) / min_size);
}

} // namespace

// The body is the shared movement fields and nothing else; it does not say which player moved.
bool packet_player_move_write(net_buffer_t *writer, const packet_player_move_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    _player_move_fields_write(writer, *record);
    return net_buffer_ok(writer);
}

bool packet_player_move_read(net_buffer_t *reader, packet_player_move_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    _player_move_fields_read(reader, out);
    return _reader_done(reader, out, true);
}

// A player id in front of the same movement fields that packet_player_move_write sends, which is
// how the receiver knows whose movement it is.
bool packet_player_state_write(net_buffer_t *writer, const packet_player_state_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    _write_uuid(writer, record->player_uuid);
    _player_move_fields_write(writer, record->move);
    return net_buffer_ok(writer);
}

// The id and the movement succeed or fail together: if the payload ends within the movement, the
// id is zeroed again as well.
bool packet_player_state_read(net_buffer_t *reader, packet_player_state_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    _read_uuid(reader, &out->player_uuid);
    _player_move_fields_read(reader, &out->move);
    return _reader_done(reader, out, true);
}

// The position fields here are a selection of their own, without velocity, flags or sequence, so
// _player_move_fields_write cannot be used for them.
bool packet_player_join_write(net_buffer_t *writer, const packet_player_join_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    _write_uuid(writer, record->player_uuid);
    _write_text(writer, record->name);
    net_buffer_write_double(writer, record->x);
    net_buffer_write_double(writer, record->y);
    net_buffer_write_double(writer, record->z);
    net_buffer_write_float(writer, record->yaw);
    net_buffer_write_float(writer, record->pitch);
    net_buffer_write_u16(writer, record->dimension);
    return net_buffer_ok(writer);
}

// The name has a variable length in the middle of the body. One that is too long for the record is
// shortened but skipped in full, so x, y and z are still read from their own bytes.
bool packet_player_join_read(net_buffer_t *reader, packet_player_join_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    _read_uuid(reader, &out->player_uuid);
    _read_text(reader, out->name);
    out->x = net_buffer_read_double(reader);
    out->y = net_buffer_read_double(reader);
    out->z = net_buffer_read_double(reader);
    out->yaw = net_buffer_read_float(reader);
    out->pitch = net_buffer_read_float(reader);
    out->dimension = net_buffer_read_u16(reader);
    return _reader_done(reader, out, true);
}

// The id is the whole record, so the null test of _writer_ready applies to the pointer that the
// caller passed.
bool packet_player_leave_write(net_buffer_t *writer, const uuid_t *player_uuid) {
    if (!_writer_ready(writer, player_uuid)) {
        return false;
    }
    _write_uuid(writer, *player_uuid);
    return net_buffer_ok(writer);
}

// After a failure the id is all zero bytes, so use the return value before looking a player up by
// it.
bool packet_player_leave_read(net_buffer_t *reader, uuid_t *out_player_uuid) {
    if (!_reader_ready(reader, out_player_uuid)) {
        return false;
    }
    _read_uuid(reader, out_player_uuid);
    return _reader_done(reader, out_player_uuid, true);
}

// The byte is sent as given and not reduced to 0 or 1.
bool packet_godmode_write(net_buffer_t *writer, uint8_t active) {
    if (!writer) {
        return false;
    }
    net_buffer_write_u8(writer, active);
    return net_buffer_ok(writer);
}

// The byte can hold a value other than 0 and 1, so test it against zero rather than for equality
// with 1.
bool packet_godmode_read(net_buffer_t *reader, uint8_t *out_active) {
    if (!_reader_ready(reader, out_active)) {
        return false;
    }
    *out_active = net_buffer_read_u8(reader);
    return _reader_done(reader, out_active, true);
}

// Carries the same four fields as a chunk request, 14 bytes, but is a type of its own, so either
// can change without the other.
bool packet_block_physics_query_write(net_buffer_t *writer, const packet_block_physics_query_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    return net_buffer_ok(writer);
}

bool packet_block_physics_query_read(net_buffer_t *reader, packet_block_physics_query_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    return _reader_done(reader, out, true);
}

// A fixed 34-byte body. It repeats the coordinates but has no dimension, so the receiver has to
// match the answer to its question by x, y and z. The remaining fields are sent even when
// has_block is 0.
bool packet_block_physics_response_write(net_buffer_t *writer, const packet_block_physics_response_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u8(writer, record->has_block);
    net_buffer_write_u8(writer, record->phase);
    net_buffer_write_u8(writer, record->awake);
    net_buffer_write_u8(writer, record->chunk_active);
    net_buffer_write_u16(writer, record->burning_block);
    net_buffer_write_u16(writer, record->wet_block);
    net_buffer_write_float(writer, record->temperature);
    net_buffer_write_float(writer, record->pressure);
    net_buffer_write_float(writer, record->mass);
    net_buffer_write_u8(writer, record->support);
    net_buffer_write_u8(writer, record->support_flag);
    return net_buffer_ok(writer);
}

// The single-byte values are stored as received, so they may be other than 0 or 1.
bool packet_block_physics_response_read(net_buffer_t *reader, packet_block_physics_response_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->has_block = net_buffer_read_u8(reader);
    out->phase = net_buffer_read_u8(reader);
    out->awake = net_buffer_read_u8(reader);
    out->chunk_active = net_buffer_read_u8(reader);
    out->burning_block = net_buffer_read_u16(reader);
    out->wet_block = net_buffer_read_u16(reader);
    out->temperature = net_buffer_read_float(reader);
    out->pressure = net_buffer_read_float(reader);
    out->mass = net_buffer_read_float(reader);
    out->support = net_buffer_read_u8(reader);
    out->support_flag = net_buffer_read_u8(reader);
    return _reader_done(reader, out, true);
}

// The id says which player is meant and the name that follows is the text to store; the former
// name is not part of the body.
bool packet_player_rename_write(net_buffer_t *writer, const packet_player_rename_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    _write_uuid(writer, record->player_uuid);
    _write_text(writer, record->name);
    return net_buffer_ok(writer);
}

bool packet_player_rename_read(net_buffer_t *reader, packet_player_rename_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    _read_uuid(reader, &out->player_uuid);
    _read_text(reader, out->name);
    return _reader_done(reader, out, true);
}

// Close to packet_block_action_write but not interchangeable with it: here slot stands before
// block, and the temperature comes last. The body is 23 bytes against 24 there.
bool packet_layer_action_write(net_buffer_t *writer, const packet_layer_action_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u8(writer, record->op);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u8(writer, record->slot);
    net_buffer_write_u16(writer, record->block);
    net_buffer_write_u8(writer, record->phase);
    net_buffer_write_u8(writer, record->flag);
    net_buffer_write_u8(writer, record->orientation);
    net_buffer_write_float(writer, record->temperature);
    return net_buffer_ok(writer);
}

// slot is not checked against the number of layers a cell can have, so the caller has to do that
// before it indexes with it.
bool packet_layer_action_read(net_buffer_t *reader, packet_layer_action_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->op = net_buffer_read_u8(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->slot = net_buffer_read_u8(reader);
    out->block = net_buffer_read_u16(reader);
    out->phase = net_buffer_read_u8(reader);
    out->flag = net_buffer_read_u8(reader);
    out->orientation = net_buffer_read_u8(reader);
    out->temperature = net_buffer_read_float(reader);
    return _reader_done(reader, out, true);
}

namespace {

// One inventory entry: two texts and a u32 count, at least 2 + 2 + 4 = 8 bytes. Used both for the
// rows of a whole inventory and for the single entry of packet_inventory_set_write.
void _inventory_slot_write(net_buffer_t *writer, const packet_inventory_slot_t &slot) {
    _write_text(writer, slot.slot);
    _write_text(writer, slot.item);
    net_buffer_write_u32(writer, slot.count);
}

// Has no result of its own. An entry cut short leaves the buffer marked, and the calling reader
// tests that and clears the record.
void _inventory_slot_read(net_buffer_t *reader, packet_inventory_slot_t *slot) {
    _read_text(reader, slot->slot);
    _read_text(reader, slot->item);
    slot->count = net_buffer_read_u32(reader);
}

} // namespace

// Sends the first count entries in array order. Each entry carries its slot as text, so its place
// in the list does not have to match the slot.
bool packet_player_inventory_write(net_buffer_t *writer, const packet_player_inventory_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // A count above the limit is cut down here, and the limited value is what gets written, so the
    // packet stays readable by packet_player_inventory_read, which refuses larger counts.
    const uint8_t count =
        record->count < PACKET_INVENTORY_SLOTS_MAX ? record->count : static_cast<uint8_t>(PACKET_INVENTORY_SLOTS_MAX);
    net_buffer_write_u8(writer, count);
    for (uint8_t i = 0; i < count; ++i) {
        _inventory_slot_write(writer, record->slots[i]);
    }
    return net_buffer_ok(writer);
}

bool packet_player_inventory_read(net_buffer_t *reader, packet_player_inventory_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->count = net_buffer_read_u8(reader);
    // The count indexes the slots array, so it must be checked before the loop. A payload without
    // even the count byte needs no test here: the loop does not start on a failed buffer, and the
    // last line reports it.
    if (out->count > PACKET_INVENTORY_SLOTS_MAX) {
        return _reader_done(reader, out, false);
    }
    // Entries vary in length, so the bytes cannot be proven sufficient in advance; the buffer is
    // tested before each one.
    for (uint8_t i = 0; i < out->count && net_buffer_ok(reader); ++i) {
        _inventory_slot_read(reader, &out->slots[i]);
    }
    return _reader_done(reader, out, true);
}

// An 18-byte body that names a cell and a face but not an item or a player; the receiver has to
// work those out from the hand value and from the connection.
bool packet_item_use_write(net_buffer_t *writer, const packet_item_use_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u8(writer, record->face);
    net_buffer_write_u8(writer, record->hand);
    net_buffer_write_u8(writer, record->shape);
    net_buffer_write_u8(writer, record->flag);
    net_buffer_write_u16(writer, record->action);
    return net_buffer_ok(writer);
}

// face, hand and shape are not range-checked, so bound them before using one as an index.
bool packet_item_use_read(net_buffer_t *reader, packet_item_use_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->face = net_buffer_read_u8(reader);
    out->hand = net_buffer_read_u8(reader);
    out->shape = net_buffer_read_u8(reader);
    out->flag = net_buffer_read_u8(reader);
    out->action = net_buffer_read_u16(reader);
    return _reader_done(reader, out, true);
}

// A 35-byte body. As with the other item packets that name a cell, position is split in two:
// whole-number coordinates, then float offsets.
bool packet_item_place_write(net_buffer_t *writer, const packet_item_place_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u8(writer, record->face);
    net_buffer_write_u8(writer, record->hand);
    net_buffer_write_float(writer, record->offset_x);
    net_buffer_write_float(writer, record->offset_y);
    net_buffer_write_float(writer, record->offset_z);
    net_buffer_write_u8(writer, record->orientation);
    net_buffer_write_u32(writer, record->stack_id);
    net_buffer_write_u32(writer, record->count);
    return net_buffer_ok(writer);
}

// stack_id and count are the sender's claim. Nothing here compares them with what the player
// holds, so that is left to the code that acts on the packet.
bool packet_item_place_read(net_buffer_t *reader, packet_item_place_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->face = net_buffer_read_u8(reader);
    out->hand = net_buffer_read_u8(reader);
    out->offset_x = net_buffer_read_float(reader);
    out->offset_y = net_buffer_read_float(reader);
    out->offset_z = net_buffer_read_float(reader);
    out->orientation = net_buffer_read_u8(reader);
    out->stack_id = net_buffer_read_u32(reader);
    out->count = net_buffer_read_u32(reader);
    return _reader_done(reader, out, true);
}

// A fixed body of 38 bytes. The batch reader divides by PACKET_ITEM_SPAWN_SIZE to judge how many
// of these can follow, so a field added or removed here has to be reflected in that constant.
bool packet_item_spawn_write(net_buffer_t *writer, const packet_item_spawn_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u32(writer, record->id);
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_float(writer, record->offset_x);
    net_buffer_write_float(writer, record->offset_y);
    net_buffer_write_float(writer, record->offset_z);
    net_buffer_write_u8(writer, record->face);
    net_buffer_write_u8(writer, record->orientation);
    net_buffer_write_u16(writer, record->item);
    net_buffer_write_u32(writer, record->count);
    return net_buffer_ok(writer);
}

// Reads one item and leaves the position behind it, so it can be called again for the next item of
// a batch. A failure marks the buffer, which makes the calls after it fail as well.
bool packet_item_spawn_read(net_buffer_t *reader, packet_item_spawn_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->id = net_buffer_read_u32(reader);
    out->dimension = net_buffer_read_u16(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->offset_x = net_buffer_read_float(reader);
    out->offset_y = net_buffer_read_float(reader);
    out->offset_z = net_buffer_read_float(reader);
    out->face = net_buffer_read_u8(reader);
    out->orientation = net_buffer_read_u8(reader);
    out->item = net_buffer_read_u16(reader);
    out->count = net_buffer_read_u32(reader);
    return _reader_done(reader, out, true);
}

// The id is the whole body; the item's dimension and position are not repeated, so the receiver
// has to know the id from the spawn.
bool packet_item_despawn_write(net_buffer_t *writer, uint32_t id) {
    if (!writer) {
        return false;
    }
    net_buffer_write_u32(writer, id);
    return net_buffer_ok(writer);
}

// *out_id is 0 after a failure, and 0 is also a value that can be sent, so rely on the result and
// not on the id.
bool packet_item_despawn_read(net_buffer_t *reader, uint32_t *out_id) {
    if (!_reader_ready(reader, out_id)) {
        return false;
    }
    *out_id = net_buffer_read_u32(reader);
    return _reader_done(reader, out_id, true);
}

// A 9-byte body: the item's id, how many, and the hand.
bool packet_item_pickup_write(net_buffer_t *writer, const packet_item_pickup_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u32(writer, record->id);
    net_buffer_write_u32(writer, record->count);
    net_buffer_write_u8(writer, record->hand);
    return net_buffer_ok(writer);
}

bool packet_item_pickup_read(net_buffer_t *reader, packet_item_pickup_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->id = net_buffer_read_u32(reader);
    out->count = net_buffer_read_u32(reader);
    out->hand = net_buffer_read_u8(reader);
    return _reader_done(reader, out, true);
}

// The record is handed straight to the slot helper, so one entry here looks exactly like one row
// of the player inventory packet, without the count byte in front.
bool packet_inventory_set_write(net_buffer_t *writer, const packet_inventory_set_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    _inventory_slot_write(writer, *record);
    return net_buffer_ok(writer);
}

// A single entry needs no count check; an incomplete one comes back zeroed through _reader_done.
bool packet_inventory_set_read(net_buffer_t *reader, packet_inventory_set_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    _inventory_slot_read(reader, out);
    return _reader_done(reader, out, true);
}

// Asks for one region by dimension and two horizontal coordinates, 10 bytes; there is no y because
// the answer holds one ground level and one top level per sample.
bool packet_height_region_request_write(net_buffer_t *writer, const packet_height_region_request_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->region_x);
    net_buffer_write_i32(writer, record->region_z);
    return net_buffer_ok(writer);
}

bool packet_height_region_request_read(net_buffer_t *reader, packet_height_region_request_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->region_x = net_buffer_read_i32(reader);
    out->region_z = net_buffer_read_i32(reader);
    return _reader_done(reader, out, true);
}

// The samples go out as six arrays one after another, not sample by sample: ground level, block
// and phase, then the same three for the top. That makes 4 + 2 + 1 + 4 + 2 + 1 = 14 bytes for each
// sample after an 11-byte head. step has to be non-zero, since the reader refuses 0.
bool packet_height_region_data_write(net_buffer_t *writer, const packet_height_region_data_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->region_x);
    net_buffer_write_i32(writer, record->region_z);
    net_buffer_write_u8(writer, record->step);
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        net_buffer_write_i32(writer, record->ground_level[i]);
    }
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        net_buffer_write_u16(writer, record->ground_block[i]);
    }
    // The phases are single bytes with no byte order to settle, so the array is written in one
    // piece.
    net_buffer_write_bytes(writer, record->ground_phase, PACKET_HEIGHT_SAMPLES);
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        net_buffer_write_i32(writer, record->top_level[i]);
    }
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        net_buffer_write_u16(writer, record->top_block[i]);
    }
    net_buffer_write_bytes(writer, record->top_phase, PACKET_HEIGHT_SAMPLES);
    return net_buffer_ok(writer);
}

bool packet_height_region_data_read(net_buffer_t *reader, packet_height_region_data_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->region_x = net_buffer_read_i32(reader);
    out->region_z = net_buffer_read_i32(reader);
    out->step = net_buffer_read_u8(reader);
    // The 11 is the head just read: 2 for the dimension, 4 + 4 for the region and 1 for the step.
    // Taking it from the full size leaves what the six arrays need, so a short payload is refused
    // before the long loops begin.
    if (!net_buffer_ok(reader) || out->step == 0 ||
        net_buffer_remaining_get(reader) < PACKET_HEIGHT_REGION_DATA_SIZE - 11) {
        return _reader_done(reader, out, false);
    }
    // The size test above covers all six arrays, so none of these loops looks at the buffer.
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        out->ground_level[i] = net_buffer_read_i32(reader);
    }
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        out->ground_block[i] = net_buffer_read_u16(reader);
    }
    net_buffer_read_bytes(reader, out->ground_phase, PACKET_HEIGHT_SAMPLES);
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        out->top_level[i] = net_buffer_read_i32(reader);
    }
    for (uint32_t i = 0; i < PACKET_HEIGHT_SAMPLES; ++i) {
        out->top_block[i] = net_buffer_read_u16(reader);
    }
    net_buffer_read_bytes(reader, out->top_phase, PACKET_HEIGHT_SAMPLES);
    return _reader_done(reader, out, true);
}

// A 10-byte head and then one u16 for each cell. The number of cells is a constant on both sides
// and is not sent.
bool packet_climate_cells_write(net_buffer_t *writer, const packet_climate_cells_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->region_x);
    net_buffer_write_i32(writer, record->region_z);
    for (uint32_t i = 0; i < PACKET_CLIMATE_REGION_CELLS; ++i) {
        net_buffer_write_u16(writer, record->climate[i]);
    }
    return net_buffer_ok(writer);
}

bool packet_climate_cells_read(net_buffer_t *reader, packet_climate_cells_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->region_x = net_buffer_read_i32(reader);
    out->region_z = net_buffer_read_i32(reader);
    // The whole grid must be present before the loop starts. A head that was itself cut short does
    // not need a test of its own, as the last line still sees the failed buffer.
    if (net_buffer_remaining_get(reader) < 2ull * PACKET_CLIMATE_REGION_CELLS) {
        return _reader_done(reader, out, false);
    }
    for (uint32_t i = 0; i < PACKET_CLIMATE_REGION_CELLS; ++i) {
        out->climate[i] = net_buffer_read_u16(reader);
    }
    return _reader_done(reader, out, true);
}

// A 12-byte head followed by 20 bytes for each entry, so three entries make 72 bytes.
bool packet_weather_state_write(net_buffer_t *writer, const packet_weather_state_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    // Too many entries make the write fail here; they are not cut down to the limit as in the
    // inventory writer, so the caller has to keep the count within bounds.
    if (record->count > PACKET_WEATHER_ENTRIES_MAX) {
        _fail(writer);
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->blob_x);
    net_buffer_write_i32(writer, record->blob_z);
    net_buffer_write_u16(writer, record->count);
    for (uint16_t i = 0; i < record->count; ++i) {
        const packet_weather_entry_t &entry = record->entries[i];
        net_buffer_write_u16(writer, entry.climate);
        net_buffer_write_u16(writer, entry.weather);
        net_buffer_write_u64(writer, entry.from_tick);
        net_buffer_write_u64(writer, entry.until_tick);
    }
    return net_buffer_ok(writer);
}

bool packet_weather_state_read(net_buffer_t *reader, packet_weather_state_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->blob_x = net_buffer_read_i32(reader);
    out->blob_z = net_buffer_read_i32(reader);
    out->count = net_buffer_read_u16(reader);
    // The limit keeps the loop inside the entries array. The remaining bytes are not compared with
    // the count, so a list that is too short runs its bounded loop and is rejected by the last
    // line.
    if (!net_buffer_ok(reader) || out->count > PACKET_WEATHER_ENTRIES_MAX) {
        return _reader_done(reader, out, false);
    }
    for (uint16_t i = 0; i < out->count; ++i) {
        packet_weather_entry_t &entry = out->entries[i];
        entry.climate = net_buffer_read_u16(reader);
        entry.weather = net_buffer_read_u16(reader);
        entry.from_tick = net_buffer_read_u64(reader);
        entry.until_tick = net_buffer_read_u64(reader);
    }
    return _reader_done(reader, out, true);
}

// A fixed 39-byte body used for each kind, with colour and intensity sent even where a kind has no
// use for them.
bool packet_weather_event_write(net_buffer_t *writer, const packet_weather_event_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_u8(writer, record->kind);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_float(writer, record->red);
    net_buffer_write_float(writer, record->green);
    net_buffer_write_float(writer, record->blue);
    net_buffer_write_float(writer, record->intensity);
    net_buffer_write_u64(writer, record->tick);
    return net_buffer_ok(writer);
}

// kind is not checked and the colour values are not limited to a range, so the caller has to do so
// where it matters.
bool packet_weather_event_read(net_buffer_t *reader, packet_weather_event_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->kind = net_buffer_read_u8(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->red = net_buffer_read_float(reader);
    out->green = net_buffer_read_float(reader);
    out->blue = net_buffer_read_float(reader);
    out->intensity = net_buffer_read_float(reader);
    out->tick = net_buffer_read_u64(reader);
    return _reader_done(reader, out, true);
}

// Speed and direction are sent whatever the flags say, so the body is 2 + 1 + 4 + 4 = 11 bytes in
// each case.
bool packet_wind_override_write(net_buffer_t *writer, const packet_wind_override_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_u8(writer, record->flags);
    net_buffer_write_float(writer, record->speed);
    net_buffer_write_float(writer, record->direction);
    return net_buffer_ok(writer);
}

bool packet_wind_override_read(net_buffer_t *reader, packet_wind_override_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->flags = net_buffer_read_u8(reader);
    out->speed = net_buffer_read_float(reader);
    out->direction = net_buffer_read_float(reader);
    return _reader_done(reader, out, true);
}

// Two floats for one dimension, 10 bytes in total.
bool packet_atmosphere_state_write(net_buffer_t *writer, const packet_atmosphere_state_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_float(writer, record->pollution);
    net_buffer_write_float(writer, record->greenhouse);
    return net_buffer_ok(writer);
}

bool packet_atmosphere_state_read(net_buffer_t *reader, packet_atmosphere_state_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->pollution = net_buffer_read_float(reader);
    out->greenhouse = net_buffer_read_float(reader);
    return _reader_done(reader, out, true);
}

// A 14-byte body of values that belong to one dimension as a whole, so it has no coordinates.
bool packet_dimension_info_write(net_buffer_t *writer, const packet_dimension_info_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_u16(writer, record->empty_block);
    net_buffer_write_u16(writer, record->weather_blob_cells);
    net_buffer_write_u32(writer, record->day_length);
    net_buffer_write_u32(writer, record->year_length);
    return net_buffer_ok(writer);
}

// The lengths of day and year and weather_blob_cells are passed on even when they are 0; code that
// divides by them has to check first.
bool packet_dimension_info_read(net_buffer_t *reader, packet_dimension_info_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->empty_block = net_buffer_read_u16(reader);
    out->weather_blob_cells = net_buffer_read_u16(reader);
    out->day_length = net_buffer_read_u32(reader);
    out->year_length = net_buffer_read_u32(reader);
    return _reader_done(reader, out, true);
}

// A 17-byte body. It does not carry a player id, so the receiver has to know the player from
// elsewhere, such as the connection it arrived on.
bool packet_player_action_write(net_buffer_t *writer, const packet_player_action_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_u8(writer, record->kind);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u16(writer, record->index);
    return net_buffer_ok(writer);
}

// index is stored as received and must be bounded by whoever uses it to select something.
bool packet_player_action_read(net_buffer_t *reader, packet_player_action_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->kind = net_buffer_read_u8(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->index = net_buffer_read_u16(reader);
    return _reader_done(reader, out, true);
}

// Writes the count and nothing more. The caller then writes exactly that many block updates into
// the same buffer; the count cannot be corrected by this function later, so it has to be known
// beforehand.
bool packet_block_update_batch_header_write(net_buffer_t *writer, uint16_t count) {
    if (!writer) {
        return false;
    }
    net_buffer_write_u16(writer, count);
    return net_buffer_ok(writer);
}

// Block updates vary in size, so the check uses the smallest possible one. A count that passes can
// still turn out too large, and the caller has to test the result of each
// packet_block_update_read.
bool packet_block_update_batch_header_read(net_buffer_t *reader, uint16_t *out_count) {
    return _batch_header_read(reader, out_count, PACKET_BLOCK_UPDATE_MIN_SIZE);
}

// Same form as the block update batch: a u16 count, with the records to be written after it by the
// caller.
bool packet_item_spawn_batch_header_write(net_buffer_t *writer, uint16_t count) {
    if (!writer) {
        return false;
    }
    net_buffer_write_u16(writer, count);
    return net_buffer_ok(writer);
}

// Item spawns have one fixed size, so a count that passes here is known to fit, provided that
// PACKET_ITEM_SPAWN_SIZE matches what packet_item_spawn_write produces.
bool packet_item_spawn_batch_header_read(net_buffer_t *reader, uint16_t *out_count) {
    return _batch_header_read(reader, out_count, PACKET_ITEM_SPAWN_SIZE);
}

// An 18-byte head. length announces the view data that the caller appends, and it is written
// unchecked, although the reader refuses one above PACKET_BLOCK_ENTITY_VIEW_MAX.
bool packet_block_entity_view_header_write(net_buffer_t *writer, const packet_block_entity_view_header_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u32(writer, record->length);
    return net_buffer_ok(writer);
}

bool packet_block_entity_view_header_read(net_buffer_t *reader, packet_block_entity_view_header_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->length = net_buffer_read_u32(reader);
    // The position now stands at the view data, so the bytes that remain are the ones the length
    // has to fit into. After success the caller may take length bytes from there without another
    // check.
    return _reader_done(reader, out,
                        out->length <= PACKET_BLOCK_ENTITY_VIEW_MAX && out->length <= net_buffer_remaining_get(reader));
}

// 20 bytes for each op, and two texts more when op is PACKET_ENTITY_ACTION. For other ops the
// action and argument arrays are ignored, whatever they hold.
bool packet_block_entity_interact_write(net_buffer_t *writer, const packet_block_entity_interact_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u8(writer, record->op);
    net_buffer_write_u16(writer, record->slot);
    net_buffer_write_u8(writer, record->flag);
    net_buffer_write_u32(writer, record->count);
    // The reader decides by the same comparison whether texts follow. If the two conditions
    // differed, one side would send texts that the other leaves unread, or the reader would run
    // past the end.
    if (record->op == PACKET_ENTITY_ACTION) {
        _write_text(writer, record->action);
        _write_text(writer, record->argument);
    }
    return net_buffer_ok(writer);
}

bool packet_block_entity_interact_read(net_buffer_t *reader, packet_block_entity_interact_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    out->op = net_buffer_read_u8(reader);
    out->slot = net_buffer_read_u16(reader);
    out->flag = net_buffer_read_u8(reader);
    out->count = net_buffer_read_u32(reader);
    // PACKET_ENTITY_ACTION is the highest op accepted, so an op added above it needs this bound
    // changed. Refusing here, before the texts, means an unknown op is not interpreted any
    // further.
    if (out->op > PACKET_ENTITY_ACTION || out->flag > 1) {
        return _reader_done(reader, out, false);
    }
    bool held = true;
    if (out->op == PACKET_ENTITY_ACTION) {
        _read_text(reader, out->action);
        // An action without a name is refused, while an empty argument is allowed. The verdict is
        // stored rather than returned at once, and _reader_done applies it after the argument has
        // been read.
        held = out->action[0] != '\0';
        _read_text(reader, out->argument);
    }
    return _reader_done(reader, out, held);
}

// A 17-byte fixed part and the pattern's name. The reader refuses an empty name, so a record
// written without a pattern does not arrive.
bool packet_multiblock_state_write(net_buffer_t *writer, const packet_multiblock_state_t *record) {
    if (!_writer_ready(writer, record)) {
        return false;
    }
    net_buffer_write_u16(writer, record->dimension);
    net_buffer_write_i32(writer, record->x);
    net_buffer_write_i32(writer, record->y);
    net_buffer_write_i32(writer, record->z);
    net_buffer_write_u8(writer, record->rotation);
    net_buffer_write_u8(writer, record->formed);
    net_buffer_write_u8(writer, record->state);
    _write_text(writer, record->pattern);
    return net_buffer_ok(writer);
}

bool packet_multiblock_state_read(net_buffer_t *reader, packet_multiblock_state_t *out) {
    if (!_reader_ready(reader, out)) {
        return false;
    }
    out->dimension = net_buffer_read_u16(reader);
    out->x = net_buffer_read_i32(reader);
    out->y = net_buffer_read_i32(reader);
    out->z = net_buffer_read_i32(reader);
    // Just the two low bits are kept, so the rotation is within 0 to 3 whatever was sent: 5
    // becomes 1. It is brought into range and not refused.
    out->rotation = net_buffer_read_u8(reader) & 3;
    // Any non-zero byte becomes 1, so later code may compare formed with 1 directly.
    out->formed = net_buffer_read_u8(reader) != 0 ? 1 : 0;
    out->state = net_buffer_read_u8(reader);
    // The wire length is kept here because a shortened pattern name could match a different
    // pattern. In an array of N bytes a name of N - 1 passes and one of N is refused, where other
    // packets would cut it.
    const uint32_t length = _read_text(reader, out->pattern);
    return _reader_done(reader, out, out->pattern[0] != '\0' && length < sizeof out->pattern);
}
