// The packet catalogue as a table: for every body, a sample record, the bytes the protocol puts on the wire for
// it (built independently, field by field) and, for fixed bodies, the body size. Every writer must produce those
// bytes, every reader must take them back to the same record, ignore trailing bytes, and refuse every shorter
// prefix with a zeroed record.
#include "net/packet.h"
#include "tests/net/net_test_support.h"

#include <functional>

namespace {

// Checks packet codecs by running one list of cases through several generic tests. Each case hides
// its record type behind two closures, write and read, which make and make_alloc build from a
// sample record and its codec functions, so the tests handle plain byte vectors. A successful read
// encodes the record again, and comparing those bytes with the expected ones stands in for
// comparing records field by field. catalogue builds the cases afresh for each test that loops
// over them, so a packet added there is picked up by those tests. Separate tests cover refusals by
// writers, type names and the frame header.
struct Case {
    std::string name;
    uint16_t type;
    uint64_t fixed_size; // the body size of a fixed body, 0 for a variable one
    // Also the source of the inputs for reading: the tests append bytes to it or cut it short.
    std::vector<uint8_t> expected;
    // Encodes the sample record; the flag reports success, and the returned bytes are empty after
    // a failure.
    std::function<std::vector<uint8_t>(bool *)> write;
    // Reads the bytes; on success writes the record read back into *rewritten; on failure *zeroed tells
    // whether the record was left all zero.
    std::function<bool(const std::vector<uint8_t> &, std::vector<uint8_t> *rewritten, bool *zeroed)> read;
};

// A case for a record type T with writer(net_buffer_t *, const T *) and reader(net_buffer_t *, T *).
template <typename T, typename W, typename R>
Case make(const char *name, uint16_t type, uint64_t fixed_size, const T &record, W writer, R reader,
          const Wire &expected) {
    Case c;
    c.name = name;
    c.type = type;
    c.fixed_size = fixed_size;
    c.expected = expected.bytes;
    // The closure keeps its own copy of the record, but the copy is shallow: arrays or text the
    // record points to must live as long as the case, which outlives catalogue. That is why
    // pointed-to samples below are static or string literals.
    c.write = [record, writer](bool *ok) { return encode([&](net_buffer_t *w) { return writer(w, &record); }, ok); };
    c.read = [writer, reader](const std::vector<uint8_t> &bytes, std::vector<uint8_t> *rewritten, bool *zeroed) {
        T out;
        memset(static_cast<void *>(&out), 0xA5, sizeof out); // a reader must overwrite all of it
        const bool ok = decode(bytes, [&](net_buffer_t *r) { return reader(r, &out); });
        // The record read back is encoded again instead of being compared, since padding bytes and
        // pointers would make a comparison of memory meaningless.
        if (ok) {
            *rewritten = encode([&](net_buffer_t *w) { return writer(w, &out); });
        } else {
            *zeroed = all_zero(out);
        }
        return ok;
    };
    return c;
}

// The same for the allocating readers, whose records are freed after the rewrite.
template <typename T, typename W, typename R, typename F>
Case make_alloc(const char *name, uint16_t type, const T &record, W writer, R reader, F release, const Wire &expected) {
    // make supplies the write closure and the plain fields, with fixed size 0; its read closure is
    // replaced below by one that also releases the record.
    Case c = make(name, type, 0, record, writer, reader, expected);
    c.read = [writer, reader, release](const std::vector<uint8_t> &bytes, std::vector<uint8_t> *rewritten,
                                       bool *zeroed) {
        T out;
        memset(static_cast<void *>(&out), 0xA5, sizeof out);
        const bool ok = decode(bytes, [&](net_buffer_t *r) { return reader(r, &out); });
        if (ok) {
            *rewritten = encode([&](net_buffer_t *w) { return writer(w, &out); });
            // The release has to follow the rewrite, which still reads the allocated memory. After
            // a refused read nothing is released: the record must then be all zero, so it holds no
            // pointer to free.
            release(&out);
        } else {
            *zeroed = all_zero(out);
        }
        return ok;
    };
    return c;
}

// Gives 16 consecutive byte values: uuid_of(0x10) runs from 0x10 to 0x1F and uuid_of(0xA0) from
// 0xA0 to 0xAF. No byte repeats within or between the two, so swapped ids or reordered bytes show
// up in the comparison.
uuid_t uuid_of(uint8_t first) {
    uuid_t u;
    for (uint8_t i = 0; i < 16; ++i) {
        u.bytes[i] = static_cast<uint8_t>(first + i);
    }
    return u;
}

// Takes the array by reference so that N is its real size; a pointer would not compile. The zero
// fill and the N - 1 limit keep the last byte zero, so text that is too long is cut but still
// terminated.
template <size_t N> void set_text(char (&dst)[N], const char *text) {
    memset(dst, 0, N);
    strncpy(dst, text, N - 1);
}

// Fills the variable-length update with values that expose mistakes in width and sign: x is
// negative, z is 2^20 and needs more than 16 bits (bytes 00 00 10 00), block 513 is 01 02 on the
// wire, and the gas amount 65535 is the largest 16-bit value.
packet_block_update_t sample_block_update() {
    packet_block_update_t u{};
    u.x = -70;
    u.y = 12;
    u.z = 1 << 20;
    u.block = 513;
    u.shape = 7;
    u.orientation = 23;
    u.color = cell_color_pack(1, 2, 3);
    u.fill = 128;
    u.phase = CELL_PHASE_LIQUID;
    u.flags = PACKET_BLOCK_UPDATE_MULTIBLOCK;
    u.temperature = -3.5f;
    u.burning_block = 44;
    u.wet_block = 45;
    u.fall[0] = 2;
    u.fall[1] = 9;
    // The counts decide how many array entries go on the wire, so they must match the entries
    // filled in below.
    u.strata_count = 2;
    u.strata[0] = {300, 40, CELL_PHASE_SOLID};
    u.strata[1] = {301, 255, CELL_PHASE_LIQUID};
    u.gas_count = 1;
    // The last value belongs to the record alone; on the wire a gas entry is block, amount and
    // phase, 5 bytes.
    u.gases[0] = {600, 65535, CELL_PHASE_GAS, 0};
    return u;
}

// Lays the update out independently of the codec. The part up to and including the strata count
// takes 32 bytes, each stratum adds 4, the gas count 1 and each gas 5. The sample with two strata
// and one gas is thus 32 + 8 + 1 + 5 = 46 bytes, and the same record with both counts at zero is
// 33.
Wire block_update_wire(const packet_block_update_t &u) {
    Wire w;
    w.i32(u.x).i32(u.y).i32(u.z).u16(u.block).u8(u.shape).u8(u.orientation).u16(u.color).u8(u.fill).u8(u.phase);
    w.u8(u.flags).f32(u.temperature).u16(u.burning_block).u16(u.wet_block).u8(u.fall[0]).u8(u.fall[1]);
    w.u8(u.strata_count);
    for (uint8_t i = 0; i < u.strata_count; ++i) {
        w.u16(u.strata[i].block).u8(u.strata[i].top).u8(u.strata[i].phase);
    }
    w.u8(u.gas_count);
    for (uint8_t i = 0; i < u.gas_count; ++i) {
        w.u16(u.gases[i].block).u16(u.gases[i].amount).u8(u.gases[i].phase);
    }
    return w;
}

// The id is a parameter so that two records in a batch can be told apart. The offsets are sums of
// powers of two and are held exactly by a float.
packet_item_spawn_t sample_item_spawn(uint32_t id) {
    return packet_item_spawn_t{id, 4, -1, 2, -3, 0.25f, 0.5f, 0.75f, 1, 22, 900, 64};
}

// Adds up to 38 bytes: 4 for the id, 2 for the dimension, 12 for the position, 12 for the offsets,
// then 1 + 1 + 2 + 4.
Wire item_spawn_wire(const packet_item_spawn_t &s) {
    Wire w;
    w.u32(s.id).u16(s.dimension).i32(s.x).i32(s.y).i32(s.z).f32(s.offset_x).f32(s.offset_y).f32(s.offset_z);
    return w.u8(s.face).u8(s.orientation).u16(s.item).u32(s.count);
}

// A block entity view frame: the header and its text.
struct EntityView {
    // header.length says how many bytes of text belong to the frame; the rest of the array stays
    // zero.
    packet_block_entity_view_header_t header;
    char text[32];
};

// A batch frame: the header and its records.
struct UpdateBatch {
    uint16_t count;
    // Two entries are the most this test record can hold, so its reader below refuses a larger
    // count before it fills the array.
    packet_block_update_t records[2];
};
struct SpawnBatch {
    uint16_t count;
    packet_item_spawn_t records[2];
};

// Positional initializers follow the member order of the packet structs, so reordering members
// there changes what these samples mean. Where a body size is given as a number, it is the sum of
// the field widths in the expected bytes beside it.
std::vector<Case> catalogue() {
    std::vector<Case> cases;
    const uuid_t player = uuid_of(0x10);
    const uuid_t world = uuid_of(0xA0);

    {
        packet_handshake_request_t r{};
        // The expected bytes spell the version as the literal 49, so changing the constant fails
        // this case until the wire bytes are changed as well.
        r.protocol_version = PACKET_PROTOCOL_VERSION;
        r.player_uuid = player;
        // Short text travels as a 16-bit length and the characters, without a terminator: "Ann"
        // becomes 03 00 41 6E 6E.
        set_text(r.name, "Ann");
        set_text(r.password, "pw");
        cases.push_back(make("HANDSHAKE_REQUEST", PACKET_HANDSHAKE_REQUEST, 0, r, packet_handshake_request_write,
                             packet_handshake_request_read, Wire().u32(49).raw(player.bytes, 16).str("Ann").str("pw")));
    }
    {
        packet_handshake_response_t r{};
        // The expected byte is the literal 5, which pins the numeric value of the constant and not
        // just its use on both sides.
        r.status = PACKET_JOIN_WRONG_PASSWORD;
        r.player_uuid = player;
        r.world_uuid = world;
        r.spawn_x = 1.5;
        r.spawn_y = -64.25;
        r.spawn_z = 1e9;
        r.spawn_dimension = 3;
        r.tick_rate = 20;
        // Eight different bytes make the byte order visible: they leave as 08 07 06 05 04 03 02
        // 01.
        r.world_tick = 0x0102030405060708ull;
        r.session_token = 0xDEADBEEF;
        cases.push_back(make("HANDSHAKE_RESPONSE", PACKET_HANDSHAKE_RESPONSE, 75, r, packet_handshake_response_write,
                             packet_handshake_response_read,
                             Wire()
                                 .u8(5)
                                 .raw(player.bytes, 16)
                                 .raw(world.bytes, 16)
                                 .f64(1.5)
                                 .f64(-64.25)
                                 .f64(1e9)
                                 .u16(3)
                                 .u32(20)
                                 .u64(0x0102030405060708ull)
                                 .u32(0xDEADBEEF)));
    }
    {
        // Static because the case keeps a copy of the record with this pointer in it, and the
        // closures run after this block has ended. The second value has all 64 bits set, so a cut
        // to 32 bits would show.
        static uint64_t values[] = {1, 0xFFFFFFFFFFFFFFFFull};
        packet_assets_request_t r{0, 2, values};
        cases.push_back(make_alloc("ASSETS_REQUEST", PACKET_ASSETS_REQUEST, r, packet_assets_request_write,
                                   packet_assets_request_read_alloc, packet_assets_request_free,
                                   Wire().u64(0).u32(2).u64(1).u64(0xFFFFFFFFFFFFFFFFull)));
    }
    {
        // Static for the same lifetime reason. The function runs once per test and stores the same
        // values again, so repeated calls do not disturb each other.
        static packet_asset_bundle_t rows[2] = {};
        set_text(rows[0].name, "base/a.json");
        rows[0].key = 7;
        rows[0].raw_size = 100;
        rows[0].stored_size = 40;
        rows[0].flags = PACKET_ASSET_COMPRESSED;
        // The flags of this row stay at the zero of the static initializer and are expected as a 0
        // byte, while the first row sends 1.
        set_text(rows[1].name, "b");
        rows[1].key = 8;
        rows[1].raw_size = 5;
        rows[1].stored_size = 5;
        // The second list follows the rows with a count of its own. The body is 4 + 30 + 20 + 4 +
        // 8 = 66 bytes, the rows being 30 and 20 because of their names.
        static uint64_t obsolete[] = {9};
        packet_assets_manifest_t r{2, rows, 1, obsolete};
        cases.push_back(make_alloc("ASSETS_MANIFEST", PACKET_ASSETS_MANIFEST, r, packet_assets_manifest_write,
                                   packet_assets_manifest_read_alloc, packet_assets_manifest_free,
                                   Wire()
                                       .u32(2)
                                       .str("base/a.json")
                                       .u64(7)
                                       .u32(100)
                                       .u32(40)
                                       .u8(1)
                                       .str("b")
                                       .u64(8)
                                       .u32(5)
                                       .u32(5)
                                       .u8(0)
                                       .u32(1)
                                       .u64(9)));
    }
    {
        // The ping writer takes its value directly, so a lambda adapts it to the pointer form that
        // make expects. The value goes out as 11 22 33 44 55 66 77 88.
        const uint64_t time = 0x8877665544332211ull;
        cases.push_back(make(
            "PING", PACKET_PING, 8, time, [](net_buffer_t *w, const uint64_t *t) { return packet_ping_write(w, *t); },
            packet_ping_read, Wire().u64(time)));
    }
    {
        packet_command_request_t r{};
        r.request_id = 42;
        set_text(r.text, "print(1)");
        cases.push_back(make("COMMAND_REQUEST", PACKET_COMMAND_REQUEST, 0, r, packet_command_request_write,
                             packet_command_request_read, Wire().u32(42).str("print(1)")));
    }
    {
        // This text has a 32-bit length in front, unlike the 16-bit one of names, which gives 4 +
        // 1 + 1 + 4 + 3 = 13 bytes. The literal outlives the case, so the copied pointer stays
        // valid.
        packet_command_response_t r{42, 1, 0, "ok\n"};
        cases.push_back(make_alloc("COMMAND_RESPONSE", PACKET_COMMAND_RESPONSE, r, packet_command_response_write,
                                   packet_command_response_read_alloc, packet_command_response_free,
                                   Wire().u32(42).u8(1).u8(0).blob("ok\n")));
    }
    {
        packet_message_t r{};
        r.kind = 1;
        set_text(r.name, "Bob");
        set_text(r.text, "hi there");
        cases.push_back(make("MESSAGE", PACKET_MESSAGE, 0, r, packet_message_write, packet_message_read,
                             Wire().u8(1).str("Bob").str("hi there")));
    }
    {
        packet_world_time_t r{123456789, 199, 65535};
        cases.push_back(make("WORLD_TIME", PACKET_WORLD_TIME, 12, r, packet_world_time_write, packet_world_time_read,
                             Wire().u64(123456789).u16(199).u16(65535)));
    }
    {
        packet_server_status_t r{};
        // Sent as the literal byte 1 in the expected bytes, so renumbering the status breaks this
        // case.
        r.status = PACKET_STATUS_LOADING_PROGRESS;
        r.step = 2;
        r.total = 5;
        r.progress = 0.5f;
        set_text(r.text, "base:loading.preparing_world");
        r.checksum = 0x1122334455667788ull;
        cases.push_back(
            make("SERVER_STATUS", PACKET_SERVER_STATUS, 0, r, packet_server_status_write, packet_server_status_read,
                 Wire().u8(1).u16(2).u16(5).f32(0.5f).str("base:loading.preparing_world").u64(0x1122334455667788ull)));
    }
    {
        // The piece has no terminating zero; the length 4 in the record is what bounds it. Static,
        // since the record points at it.
        static const uint8_t piece[] = {'a', 'b', 'c', 'd'};
        packet_asset_chunk_t r{3, 1048576, 4, piece};
        cases.push_back(make("ASSETS_CHUNK", PACKET_ASSETS_CHUNK, 0, r, packet_asset_chunk_write,
                             packet_asset_chunk_read, Wire().u32(3).u32(1048576).u32(4).raw("abcd")));
    }
    {
        // Here the record type is the pointer itself, const char *, so a refused read has to leave
        // a null pointer for the all-zero check to hold.
        const char *text = "{\"a\":1}";
        cases.push_back(make_alloc(
            "COMMAND_MANIFEST", PACKET_COMMAND_MANIFEST, text,
            [](net_buffer_t *w, const char *const *t) { return packet_command_manifest_write(w, *t); },
            [](net_buffer_t *r, const char **t) {
                // The reader fills a char *, while the record type is const so that a literal can
                // serve as the sample; the cast bridges the two. The release lambda likewise
                // passes on the pointer, not its address.
                return packet_command_manifest_read_alloc(r, const_cast<char **>(t));
            },
            [](const char **t) { packet_command_manifest_free(const_cast<char *>(*t)); }, Wire().blob(text)));
    }
    {
        packet_command_run_t r{};
        r.request_id = 7;
        set_text(r.line, "/tp 1 2 3");
        cases.push_back(make("COMMAND_RUN", PACKET_COMMAND_RUN, 0, r, packet_command_run_write, packet_command_run_read,
                             Wire().u32(7).str("/tp 1 2 3")));
    }
    {
        packet_command_run_reply_t r{7, 1, 1, "denied"};
        cases.push_back(make_alloc("COMMAND_RUN_REPLY", PACKET_COMMAND_RUN_REPLY, r, packet_command_run_reply_write,
                                   packet_command_run_reply_read_alloc, packet_command_run_reply_free,
                                   Wire().u32(7).u8(1).u8(1).blob("denied")));
    }
    {
        // Uses the same pointer adapters as the command manifest: a 32-bit length of 2, then the
        // two characters.
        const char *text = "[]";
        cases.push_back(make_alloc(
            "COMMAND_LIST", PACKET_COMMAND_LIST, text,
            [](net_buffer_t *w, const char *const *t) { return packet_command_list_write(w, *t); },
            [](net_buffer_t *r, const char **t) { return packet_command_list_read_alloc(r, const_cast<char **>(t)); },
            [](const char **t) { packet_command_list_free(const_cast<char *>(*t)); }, Wire().blob(text)));
    }
    {
        // This request has no fields, yet make needs a record, so one dummy byte stands in. The
        // body is four fixed characters, which the reader must still find complete.
        const uint8_t none = 0;
        cases.push_back(make(
            "DISCOVERY_REQUEST", PACKET_DISCOVERY_REQUEST, 4, none,
            [](net_buffer_t *w, const uint8_t *) { return packet_discovery_request_write(w); },
            [](net_buffer_t *r, uint8_t *v) {
                *v = 0;
                // The dummy was set to zero just before, because it starts as 0xA5 and the codec
                // knows nothing of it; without that a correct refusal would look like a record
                // left behind.
                return packet_discovery_request_read(r);
            },
            Wire().raw("MLOH")));
    }
    {
        // The response opens with the same four characters as the request, followed by the port,
        // three texts and the two player counts.
        packet_discovery_response_t r{};
        r.game_port = 1983;
        set_text(r.name, "Srv");
        set_text(r.description, "a server");
        set_text(r.icon, "icon.png");
        r.players = 3;
        r.max_players = 10;
        cases.push_back(make("DISCOVERY_RESPONSE", PACKET_DISCOVERY_RESPONSE, 0, r, packet_discovery_response_write,
                             packet_discovery_response_read,
                             Wire().raw("MLOH").u16(1983).str("Srv").str("a server").str("icon.png").u16(3).u16(10)));
    }

    // 70000 does not fit in 16 bits and goes out as 70 11 01 00; with -1 beside it, both width and
    // sign are covered. The size is 2 + 3 * 4 = 14.
    cases.push_back(make("CHUNK_REQUEST", PACKET_CHUNK_REQUEST, 14, packet_chunk_request_t{2, -1, 0, 70000},
                         packet_chunk_request_write, packet_chunk_request_read,
                         Wire().u16(2).i32(-1).i32(0).i32(70000)));
    // Covers the 18 header bytes alone. No payload follows, although the last field is 600000, so
    // the header reader has to accept a header without checking that so many bytes remain.
    cases.push_back(make("CHUNK_DATA header", PACKET_CHUNK_DATA, 18, packet_chunk_data_header_t{1, -5, 3, 9, 600000},
                         packet_chunk_data_header_write, packet_chunk_data_header_read,
                         Wire().u16(1).i32(-5).i32(3).i32(9).u32(600000)));
    cases.push_back(make("BLOCK_ACTION", PACKET_BLOCK_ACTION, 24,
                         packet_block_action_t{1, -2, 300, 4, 77, 5, 19, 0xBEEF, 451.5f, 3}, packet_block_action_write,
                         packet_block_action_read,
                         Wire().u8(1).i32(-2).i32(300).i32(4).u16(77).u8(5).u8(19).u16(0xBEEF).f32(451.5f).u8(3)));
    {
        const packet_block_update_t u = sample_block_update();
        cases.push_back(make("BLOCK_UPDATE", PACKET_BLOCK_UPDATE, 0, u, packet_block_update_write,
                             packet_block_update_read, block_update_wire(u)));
        // The second record drops its strata and gases, so the batch mixes two lengths: 2 + 46 +
        // 33 = 81 bytes. A reader that misjudges the end of the first record starts the second at
        // the wrong place.
        UpdateBatch batch{2, {u, u}};
        batch.records[1].strata_count = 0;
        batch.records[1].gas_count = 0;
        Wire w = Wire().u16(2);
        for (const packet_block_update_t &record : batch.records) {
            w.raw(block_update_wire(record).bytes.data(), block_update_wire(record).size());
        }
        cases.push_back(make(
            "BLOCK_UPDATE_BATCH", PACKET_BLOCK_UPDATE_BATCH, 0, batch,
            [](net_buffer_t *wr, const UpdateBatch *b) {
                bool ok = packet_block_update_batch_header_write(wr, b->count);
                for (uint16_t i = 0; i < b->count; ++i) {
                    // The write stands before the && so that it runs even after an earlier
                    // failure, while ok stays false once it has become false.
                    ok = packet_block_update_write(wr, &b->records[i]) && ok;
                }
                return ok;
            },
            [](net_buffer_t *rd, UpdateBatch *b) {
                memset(static_cast<void *>(b), 0, sizeof *b);
                uint16_t count = 0;
                // The bound keeps the loop inside the two-entry array. The record is already zero
                // at this point, so returning here meets the rule for refused reads.
                if (!packet_block_update_batch_header_read(rd, &count) || count > 2) {
                    return false;
                }
                for (uint16_t i = 0; i < count; ++i) {
                    if (!packet_block_update_read(rd, &b->records[i])) {
                        // When the second record is cut short the first has already been stored,
                        // so the whole batch is wiped again.
                        memset(static_cast<void *>(b), 0, sizeof *b);
                        return false;
                    }
                }
                // Set last, after every record has been read.
                b->count = count;
                return true;
            },
            w));
    }
    {
        const packet_player_move_t m{1.25, -2.5, 1e6, 0.5f, -9.75f, 3.0f, 1.5f, -0.25f, 6, 3, 77};
        // Kept as a value because the player state below contains the same 51 bytes: three doubles
        // make 24, five floats 20, and the rest 2 + 1 + 4.
        const Wire move =
            Wire().f64(1.25).f64(-2.5).f64(1e6).f32(0.5f).f32(-9.75f).f32(3.0f).f32(1.5f).f32(-0.25f).u16(6).u8(3).u32(
                77);
        cases.push_back(
            make("PLAYER_MOVE", PACKET_PLAYER_MOVE, 51, m, packet_player_move_write, packet_player_move_read, move));
        packet_player_state_t s{};
        s.player_uuid = player;
        s.move = m;
        // The state is the 16-byte id followed directly by the move body, 16 + 51 = 67, with no
        // padding or length between them.
        cases.push_back(make("PLAYER_STATE", PACKET_PLAYER_STATE, 67, s, packet_player_state_write,
                             packet_player_state_read, Wire().raw(player.bytes, 16).raw(move.bytes.data(), 51)));
    }
    {
        // The name sits between the id and the position, so every later field shifts with its
        // length; with "Cid" the body is 16 + 5 + 24 + 8 + 2 = 55 bytes.
        packet_player_join_t j{};
        j.player_uuid = player;
        set_text(j.name, "Cid");
        j.x = 10.5;
        j.y = 64;
        j.z = -3;
        j.yaw = 1.0f;
        j.pitch = -0.5f;
        j.dimension = 1;
        cases.push_back(
            make("PLAYER_JOIN", PACKET_PLAYER_JOIN, 0, j, packet_player_join_write, packet_player_join_read,
                 Wire().raw(player.bytes, 16).str("Cid").f64(10.5).f64(64).f64(-3).f32(1.0f).f32(-0.5f).u16(1)));
    }
    cases.push_back(make("PLAYER_LEAVE", PACKET_PLAYER_LEAVE, 16, player, packet_player_leave_write,
                         packet_player_leave_read, Wire().raw(player.bytes, 16)));
    cases.push_back(make(
        "GODMODE", PACKET_GODMODE, 1, uint8_t{1},
        [](net_buffer_t *w, const uint8_t *v) { return packet_godmode_write(w, *v); }, packet_godmode_read,
        Wire().u8(1)));
    cases.push_back(make("BLOCK_PHYSICS_QUERY", PACKET_BLOCK_PHYSICS_QUERY, 14,
                         packet_block_physics_query_t{0, 5, -6, 7}, packet_block_physics_query_write,
                         packet_block_physics_query_read, Wire().u16(0).i32(5).i32(-6).i32(7)));
    // The response starts with the three coordinates, without the 16-bit field that opens the
    // query, so the two bodies do not share a prefix.
    cases.push_back(make("BLOCK_PHYSICS_RESPONSE", PACKET_BLOCK_PHYSICS_RESPONSE, 34,
                         packet_block_physics_response_t{5, -6, 7, 1, 2, 1, 1, 30, 31, 288.5f, 101.25f, 2.5f, 200, 1},
                         packet_block_physics_response_write, packet_block_physics_response_read,
                         Wire()
                             .i32(5)
                             .i32(-6)
                             .i32(7)
                             .u8(1)
                             .u8(2)
                             .u8(1)
                             .u8(1)
                             .u16(30)
                             .u16(31)
                             .f32(288.5f)
                             .f32(101.25f)
                             .f32(2.5f)
                             .u8(200)
                             .u8(1)));
    {
        packet_player_rename_t r{};
        r.player_uuid = player;
        set_text(r.name, "Dee");
        cases.push_back(make("PLAYER_RENAME", PACKET_PLAYER_RENAME, 0, r, packet_player_rename_write,
                             packet_player_rename_read, Wire().raw(player.bytes, 16).str("Dee")));
    }
    cases.push_back(make("LAYER_ACTION", PACKET_LAYER_ACTION, 23,
                         packet_layer_action_t{0, 1, 2, 3, 16, 500, 1, 2, 5, 0.0f}, packet_layer_action_write,
                         packet_layer_action_read,
                         Wire().u8(0).i32(1).i32(2).i32(3).u8(16).u16(500).u8(1).u8(2).u8(5).f32(0.0f)));
    {
        packet_player_inventory_t inv{};
        // Two slots are sent. The second has a slot name but no item, which shows that an empty
        // text still takes its two length bytes and that the zero count is sent too. The body is 1
        // + 31 + 22 = 54 bytes.
        inv.count = 2;
        set_text(inv.slots[0].slot, "slot.lefthand");
        set_text(inv.slots[0].item, "base:stone");
        inv.slots[0].count = 64;
        set_text(inv.slots[1].slot, "slot.righthand");
        cases.push_back(
            make("PLAYER_INVENTORY", PACKET_PLAYER_INVENTORY, 0, inv, packet_player_inventory_write,
                 packet_player_inventory_read,
                 Wire().u8(2).str("slot.lefthand").str("base:stone").u32(64).str("slot.righthand").str("").u32(0)));
        // Reuses the first slot, so the expected body is the same 31 bytes as in the inventory,
        // without the leading count.
        cases.push_back(make("INVENTORY_SET", PACKET_INVENTORY_SET, 0, inv.slots[0], packet_inventory_set_write,
                             packet_inventory_set_read, Wire().str("slot.lefthand").str("base:stone").u32(64)));
    }
    cases.push_back(make("ITEM_USE", PACKET_ITEM_USE, 18, packet_item_use_t{1, -2, 3, 0xFF, 1, 4, 1, 999},
                         packet_item_use_write, packet_item_use_read,
                         Wire().i32(1).i32(-2).i32(3).u8(0xFF).u8(1).u8(4).u8(1).u16(999)));
    // Fractions such as 0.1f are inexact, but both sides start from the same literal and compare
    // bit patterns, so no tolerance is needed.
    cases.push_back(
        make("ITEM_PLACE", PACKET_ITEM_PLACE, 35, packet_item_place_t{1, 2, 3, 4, 1, 0.1f, 0.2f, 0.3f, 17, 12345, 0},
             packet_item_place_write, packet_item_place_read,
             Wire().i32(1).i32(2).i32(3).u8(4).u8(1).f32(0.1f).f32(0.2f).f32(0.3f).u8(17).u32(12345).u32(0)));
    cases.push_back(make("ITEM_SPAWN", PACKET_ITEM_SPAWN, 38, sample_item_spawn(77), packet_item_spawn_write,
                         packet_item_spawn_read, item_spawn_wire(sample_item_spawn(77))));
    {
        // The ids 1 and 2 make the order of the records visible. Since every spawn is 38 bytes and
        // the sample count is fixed, the total can be given as 2 + 2 * 38 = 78.
        SpawnBatch batch{2, {sample_item_spawn(1), sample_item_spawn(2)}};
        Wire w = Wire().u16(2);
        w.raw(item_spawn_wire(batch.records[0]).bytes.data(), 38)
            .raw(item_spawn_wire(batch.records[1]).bytes.data(), 38);
        cases.push_back(make(
            "ITEM_SPAWN_BATCH", PACKET_ITEM_SPAWN_BATCH, 78, batch,
            [](net_buffer_t *wr, const SpawnBatch *b) {
                bool ok = packet_item_spawn_batch_header_write(wr, b->count);
                for (uint16_t i = 0; i < b->count; ++i) {
                    ok = packet_item_spawn_write(wr, &b->records[i]) && ok;
                }
                return ok;
            },
            [](net_buffer_t *rd, SpawnBatch *b) {
                memset(static_cast<void *>(b), 0, sizeof *b);
                uint16_t count = 0;
                // The same guard as for block updates: a count above the array size is refused
                // before any record is stored.
                if (!packet_item_spawn_batch_header_read(rd, &count) || count > 2) {
                    return false;
                }
                for (uint16_t i = 0; i < count; ++i) {
                    if (!packet_item_spawn_read(rd, &b->records[i])) {
                        // Clears the first record again when the second turns out to be cut short.
                        memset(static_cast<void *>(b), 0, sizeof *b);
                        return false;
                    }
                }
                b->count = count;
                return true;
            },
            w));
    }
    // The id has its top bit set, which would show a signed or narrowed conversion; it goes out as
    // 0D F0 FE CA.
    cases.push_back(make(
        "ITEM_DESPAWN", PACKET_ITEM_DESPAWN, 4, uint32_t{0xCAFEF00D},
        [](net_buffer_t *w, const uint32_t *id) { return packet_item_despawn_write(w, *id); }, packet_item_despawn_read,
        Wire().u32(0xCAFEF00D)));
    cases.push_back(make("ITEM_PICKUP", PACKET_ITEM_PICKUP, 9, packet_item_pickup_t{88, 0, 1}, packet_item_pickup_write,
                         packet_item_pickup_read, Wire().u32(88).u32(0).u8(1)));
    cases.push_back(make("HEIGHT_REGION_REQUEST", PACKET_HEIGHT_REGION_REQUEST, 10,
                         packet_height_region_request_t{1, -4, 9}, packet_height_region_request_write,
                         packet_height_region_request_read, Wire().u16(1).i32(-4).i32(9)));
    {
        // The arrays lie inside the record, so the copy held by the case is complete and does not
        // depend on this object. The body is 11 bytes of header and two layers of 256 * (4 + 2 +
        // 1) = 1792 bytes, 3595 in total.
        static packet_height_region_data_t h{};
        h.dimension = 1;
        h.region_x = -4;
        h.region_z = 9;
        h.step = 4;
        Wire w = Wire().u16(1).i32(-4).i32(9).u8(4);
        for (uint32_t i = 0; i < 256; ++i) {
            // The formulas differ from array to array, so two arrays swapped on the wire do not
            // match. Levels start at -100 to include negative values.
            h.ground_level[i] = static_cast<int32_t>(i) - 100;
            h.ground_block[i] = static_cast<uint16_t>(i * 3);
            h.ground_phase[i] = static_cast<uint8_t>(i % 3);
            h.top_level[i] = static_cast<int32_t>(i) * 2;
            h.top_block[i] = static_cast<uint16_t>(i + 1000);
            h.top_phase[i] = static_cast<uint8_t>((i + 1) % 3);
        }
        // The wire carries one whole array after another, not one cell after another, so each
        // array needs its own loop after the filling is done. Appending within the filling loop
        // would interleave the fields.
        for (uint32_t i = 0; i < 256; ++i) {
            w.i32(h.ground_level[i]);
        }
        for (uint32_t i = 0; i < 256; ++i) {
            w.u16(h.ground_block[i]);
        }
        // Single bytes have no byte order, so this array can be appended as it lies in memory.
        w.raw(h.ground_phase, 256);
        for (uint32_t i = 0; i < 256; ++i) {
            w.i32(h.top_level[i]);
        }
        for (uint32_t i = 0; i < 256; ++i) {
            w.u16(h.top_block[i]);
        }
        w.raw(h.top_phase, 256);
        cases.push_back(make("HEIGHT_REGION_DATA", PACKET_HEIGHT_REGION_DATA, 3595, h, packet_height_region_data_write,
                             packet_height_region_data_read, w));
    }
    {
        static packet_climate_cells_t c{};
        c.dimension = 2;
        c.region_x = -1;
        c.region_z = 1;
        Wire w = Wire().u16(2).i32(-1).i32(1);
        // With a single array, filling and appending can share the loop. The largest value is 1023
        // * 7 = 7161, which fits in 16 bits, and the body is 10 + 1024 * 2 = 2058 bytes.
        for (uint32_t i = 0; i < 1024; ++i) {
            c.climate[i] = static_cast<uint16_t>(i * 7);
            w.u16(c.climate[i]);
        }
        cases.push_back(make("CLIMATE_CELLS", PACKET_CLIMATE_CELLS, 2058, c, packet_climate_cells_write,
                             packet_climate_cells_read, w));
    }
    {
        packet_weather_state_t s{};
        s.dimension = 0;
        s.blob_x = -3;
        s.blob_z = 4;
        // Only the counted entries are sent, 20 bytes each, so the body is 12 + 2 * 20 = 52 bytes.
        // The maximum 64-bit value in the last entry must survive unchanged.
        s.count = 2;
        s.entries[0] = {1, 5, 100, 200};
        s.entries[1] = {2, 0, 150, UINT64_MAX};
        cases.push_back(
            make("WEATHER_STATE", PACKET_WEATHER_STATE, 0, s, packet_weather_state_write, packet_weather_state_read,
                 Wire().u16(0).i32(-3).i32(4).u16(2).u16(1).u16(5).u64(100).u64(200).u16(2).u16(0).u64(150).u64(
                     UINT64_MAX)));
    }
    cases.push_back(
        make("WEATHER_EVENT", PACKET_WEATHER_EVENT, 39,
             packet_weather_event_t{1, 0, 10, 90, -10, 0.85f, 0.9f, 1.0f, 1.0f, 424242}, packet_weather_event_write,
             packet_weather_event_read,
             Wire().u16(1).u8(0).i32(10).i32(90).i32(-10).f32(0.85f).f32(0.9f).f32(1.0f).f32(1.0f).u64(424242)));
    cases.push_back(make("WIND_OVERRIDE", PACKET_WIND_OVERRIDE, 11, packet_wind_override_t{3, 2, 12.5f, 3.14f},
                         packet_wind_override_write, packet_wind_override_read,
                         Wire().u16(3).u8(2).f32(12.5f).f32(3.14f)));
    cases.push_back(make("ATMOSPHERE_STATE", PACKET_ATMOSPHERE_STATE, 10, packet_atmosphere_state_t{3, 0.25f, 7.5f},
                         packet_atmosphere_state_write, packet_atmosphere_state_read,
                         Wire().u16(3).f32(0.25f).f32(7.5f)));
    cases.push_back(make("DIMENSION_INFO", PACKET_DIMENSION_INFO, 14, packet_dimension_info_t{5, 9, 64, 24000, 12},
                         packet_dimension_info_write, packet_dimension_info_read,
                         Wire().u16(5).u16(9).u16(64).u32(24000).u32(12)));
    cases.push_back(make("PLAYER_ACTION", PACKET_PLAYER_ACTION, 17, packet_player_action_t{1, 3, -7, 8, 9, 321},
                         packet_player_action_write, packet_player_action_read,
                         Wire().u16(1).u8(3).i32(-7).i32(8).i32(9).u16(321)));
    {
        EntityView v{};
        // The last value is the length of the text below, 11 characters without the terminator;
        // changing the text means changing this number and the expected bytes.
        v.header = {2, 10, 20, 30, 11};
        set_text(v.text, "{\"slots\":3}");
        cases.push_back(make(
            "BLOCK_ENTITY_VIEW", PACKET_BLOCK_ENTITY_VIEW, 0, v,
            [](net_buffer_t *w, const EntityView *e) {
                bool ok = packet_block_entity_view_header_write(w, &e->header);
                // The result of the raw write is not used here; an overflow is caught by asking
                // the buffer on the next line.
                net_buffer_write_bytes(w, e->text, e->header.length);
                return ok && net_buffer_ok(w);
            },
            [](net_buffer_t *r, EntityView *e) {
                memset(static_cast<void *>(e), 0, sizeof *e);
                // The length must stay below the 32 bytes of the array, which leaves at least one
                // zero after the text.
                if (!packet_block_entity_view_header_read(r, &e->header) || e->header.length >= sizeof e->text) {
                    memset(static_cast<void *>(e), 0, sizeof *e);
                    return false;
                }
                // Returns success whatever this copy does, while the short-body test cuts the text
                // too, at 18 to 28 bytes. The header reader therefore has to refuse a length that
                // exceeds the bytes remaining.
                net_buffer_read_bytes(r, e->text, e->header.length);
                return true;
            },
            Wire().u16(2).i32(10).i32(20).i32(30).u32(11).raw("{\"slots\":3}")));
    }
    {
        packet_block_entity_interact_t take{};
        // A take sends no text: the body ends after 12 + 1 + 2 + 1 + 4 = 20 bytes, although the
        // record has fields for an action and its argument.
        take = {1, 2, 3, PACKET_ENTITY_TAKE, 5, 1, 10, {}, {}};
        cases.push_back(make("BLOCK_ENTITY_INTERACT take", PACKET_BLOCK_ENTITY_INTERACT, 20, take,
                             packet_block_entity_interact_write, packet_block_entity_interact_read,
                             Wire().i32(1).i32(2).i32(3).u8(2).u16(5).u8(1).u32(10)));
        packet_block_entity_interact_t act{};
        // The kind byte 4 makes two texts follow the same 20 bytes, 36 in all. A body cut at 20
        // bytes is complete for a take but must be refused here.
        act = {1, 2, 3, PACKET_ENTITY_ACTION, 0, 0, 0, {}, {}};
        set_text(act.action, "smelt");
        set_text(act.argument, "{\"n\":2}");
        cases.push_back(make("BLOCK_ENTITY_INTERACT action", PACKET_BLOCK_ENTITY_INTERACT, 0, act,
                             packet_block_entity_interact_write, packet_block_entity_interact_read,
                             Wire().i32(1).i32(2).i32(3).u8(4).u16(0).u8(0).u32(0).str("smelt").str("{\"n\":2}")));
    }
    {
        packet_multiblock_state_t m{};
        // The aggregate assignment leaves the pattern empty, so the text has to be set after it.
        m = {4, -1, 2, -3, 3, 1, 200, {}};
        set_text(m.pattern, "base:furnace");
        cases.push_back(make("MULTIBLOCK_STATE", PACKET_MULTIBLOCK_STATE, 0, m, packet_multiblock_state_write,
                             packet_multiblock_state_read,
                             Wire().u16(4).i32(-1).i32(2).i32(-3).u8(3).u8(1).u8(200).str("base:furnace")));
    }
    return cases;
}

TEST(PacketCatalogue, EveryWriterPutsTheProtocolsBytesOnTheWire) {
    for (const Case &c : catalogue()) {
        SCOPED_TRACE(c.name);
        bool ok = false;
        const std::vector<uint8_t> written = c.write(&ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(written, c.expected);
        // Checks the table itself: the number given for a fixed body must agree with the bytes
        // listed for it. Variable bodies carry 0 and are skipped.
        if (c.fixed_size) {
            EXPECT_EQ(c.expected.size(), c.fixed_size);
        }
    }
}

TEST(PacketCatalogue, EveryReaderTakesTheBytesBackAndIgnoresTrailingBytes) {
    for (const Case &c : catalogue()) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rewritten;
        bool zeroed = false;
        // An assertion, because after a refusal there are no rewritten bytes worth comparing.
        ASSERT_TRUE(c.read(c.expected, &rewritten, &zeroed));
        EXPECT_EQ(rewritten, c.expected);

        std::vector<uint8_t> trailing = c.expected;
        // The three extra bytes follow a complete body, so a reader that insists on an exact
        // length fails here.
        trailing.insert(trailing.end(), {0xFF, 0x00, 0x7F});
        // Cleared so that the first result cannot satisfy the second comparison.
        rewritten.clear();
        ASSERT_TRUE(c.read(trailing, &rewritten, &zeroed));
        EXPECT_EQ(rewritten, c.expected);
    }
}

TEST(PacketCatalogue, EveryShortBodyIsRefusedWithAZeroedRecord) {
    for (const Case &c : catalogue()) {
        SCOPED_TRACE(c.name);
        // Tries every cut, from the empty body to one byte short, so cuts fall inside fields as
        // well as between them. For the height region that means 3595 reads.
        for (size_t n = 0; n < c.expected.size(); ++n) {
            // The prefix gets a vector of its own, so the bytes cut off do not lie right behind it
            // where a reader running past the end could still find them.
            const std::vector<uint8_t> prefix(c.expected.begin(), c.expected.begin() + static_cast<long>(n));
            std::vector<uint8_t> rewritten;
            // Stays false unless the read closure sees a refusal and finds the record all zero.
            bool zeroed = false;
            ASSERT_FALSE(c.read(prefix, &rewritten, &zeroed)) << "accepted the first " << n << " bytes";
            ASSERT_TRUE(zeroed) << "left a record behind after " << n << " bytes";
        }
    }
}

TEST(PacketCatalogue, WritersRefuseWhatTheyCannotSendAndFailTheBuffer) {
    // Each of these records announces elements but has no pointer to them, so a writer must test
    // the pointer against the count before it reads.
    packet_assets_request_t no_values{0, 2, nullptr};
    packet_assets_manifest_t no_rows{1, nullptr, 0, nullptr};
    packet_assets_manifest_t no_obsolete{0, nullptr, 1, nullptr};
    packet_asset_chunk_t no_bytes{0, 0, 4, nullptr};
    packet_weather_state_t too_many{};
    // One above the 64 entries a weather body may carry.
    too_many.count = 65;
    // One byte over the limit. The reply below keeps a pointer into this string, so the string
    // must stay alive and unchanged while the table is used.
    const std::string huge(PACKET_BLOB_MAX + 1, 'x');
    const packet_command_response_t huge_reply{1, 1, 0, huge.c_str()};

    const std::vector<std::pair<const char *, std::function<bool(net_buffer_t *)>>> refusals = {
        {"null record", [](net_buffer_t *w) { return packet_block_action_write(w, nullptr); }},
        {"values missing", [&](net_buffer_t *w) { return packet_assets_request_write(w, &no_values); }},
        {"rows missing", [&](net_buffer_t *w) { return packet_assets_manifest_write(w, &no_rows); }},
        {"obsolete missing", [&](net_buffer_t *w) { return packet_assets_manifest_write(w, &no_obsolete); }},
        {"chunk bytes missing", [&](net_buffer_t *w) { return packet_asset_chunk_write(w, &no_bytes); }},
        {"65 weather entries", [&](net_buffer_t *w) { return packet_weather_state_write(w, &too_many); }},
        {"blob above 8 MiB", [&](net_buffer_t *w) { return packet_command_response_write(w, &huge_reply); }},
    };
    for (const auto &[name, write] : refusals) {
        SCOPED_TRACE(name);
        // 64 bytes would hold, for example, the 28-byte asset request or the 16-byte chunk, so
        // running out of room does not explain those refusals. For the oversized bodies the
        // position check below tells a refusal from an overflow.
        std::vector<uint8_t> room(64);
        net_buffer_t w;
        net_buffer_write_init(&w, room.data(), room.size());
        EXPECT_FALSE(write(&w));
        EXPECT_FALSE(net_buffer_ok(&w)) << "a caller testing only the buffer would send a half body";
        EXPECT_EQ(w.position, 0u) << "nothing is written before the refusal";
    }
    // Too little room is the buffer's overflow: the writer reports it.
    std::vector<uint8_t> small(10);
    net_buffer_t w;
    net_buffer_write_init(&w, small.data(), small.size());
    // The body needs 14 bytes: the first three fields fill the 10 available exactly, and the
    // fourth no longer fits.
    const packet_chunk_request_t request{1, 2, 3, 4};
    EXPECT_FALSE(packet_chunk_request_write(&w, &request));
}

TEST(PacketCatalogue, TypeNamesForLogLines) {
    // The numbers are literals, so a renumbered type shows up here. The unknown ones lie at both
    // ends of the 16-bit range and just outside the named values, such as 52 after 51, and 99 and
    // 102 around the discovery pair.
    const std::vector<std::pair<uint16_t, const char *>> names = {
        {1, "HANDSHAKE_REQUEST"},
        {9, "CHUNK_DATA"},
        {25, "ASSETS_END"},
        {49, "MULTIBLOCK_STATE"},
        {50, "PLUGIN_CHANNELS"},
        {51, "PLUGIN"},
        {100, "DISCOVERY_REQUEST"},
        {101, "DISCOVERY_RESPONSE"},
        {0, "UNKNOWN"},
        {52, "UNKNOWN"},
        {53, "UNKNOWN"},
        {54, "UNKNOWN"},
        {55, "UNKNOWN"},
        {99, "UNKNOWN"},
        {102, "UNKNOWN"},
        {0xFFFF, "UNKNOWN"},
    };
    for (const auto &[type, name] : names) {
        EXPECT_STREQ(packet_type_name(type), name) << type;
    }
}

TEST(PacketCatalogue, FrameHeaderIsLengthThenType) {
    uint8_t header[6];
    // The six bytes are 00 00 80 00 for the length and 65 00 for type 101.
    packet_frame_header_write(header, 0x800000, PACKET_DISCOVERY_RESPONSE);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 6), Wire().u32(0x800000).u16(101).bytes);
    uint32_t length = 0;
    uint16_t type = 0;
    // The type comes back twice, as the return value and through the pointer, and both must agree.
    EXPECT_EQ(packet_frame_header_read(header, &length, &type), 101);
    EXPECT_EQ(length, 0x800000u);
    EXPECT_EQ(type, 101);
    // Either output may be left out; the return value still gives the type.
    EXPECT_EQ(packet_frame_header_read(header, nullptr, nullptr), 101);
}

} // namespace
