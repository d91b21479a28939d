// The packets' own limits: counts and lengths that the remaining bytes or the protocol cannot hold are refused
// before they size anything, strings are kept to their arrays, and the few fields a reader normalises.
#include "engine/platform/string.h"
#include "net/packet.h"
#include "tests/net/net_test_support.h"

namespace {

// The readers take a buffer and a record, while decode hands its callable only the buffer, so the
// lambda binds the record. The record belongs to the caller and can be inspected after a refused
// read as well. The wire is often a temporary that ends with the statement, so a record that
// points into its payload must not be followed later.
template <typename T, typename R> bool read_as(const Wire &wire, T *out, R reader) {
    return decode(wire.bytes, [&](net_buffer_t *r) { return reader(r, out); });
}

// Covers both directions: over-long text is shortened on reading, and an unterminated array is
// bounded on writing. In each case the fields after the text must still line up.
TEST(PacketLimits, StringsAreKeptToTheirArraysAndTheNextFieldStillReads) {
    const std::string name70(70, 'n');
    const std::string password(127, 'p');
    packet_handshake_request_t hs;
    ASSERT_TRUE(
        read_as(Wire().u32(49).fill(16, 1).str(name70).str(password + "XYZ"), &hs, packet_handshake_request_read));
    // All 70 name bytes are consumed but 63 are kept, leaving room for the terminator. If the
    // reader advanced by what it kept, the password would start inside the leftover name. The
    // 130-byte password is cut to 127 in the same way.
    EXPECT_EQ(std::string(hs.name), name70.substr(0, 63));
    EXPECT_EQ(std::string(hs.password), password) << "the password after a long name is read from its own bytes";

    // A text with a NUL inside ends there, and nothing after it stays in the record.
    packet_player_rename_t rename;
    // The explicit length of 10 matters: built from the literal alone, the string would stop at
    // the NUL and "hidden" would never reach the wire. Indexes 4 and 9 are where its first and
    // last letters would have landed.
    ASSERT_TRUE(read_as(Wire().fill(16, 0).str(std::string("Eve\0hidden", 10)), &rename, packet_player_rename_read));
    EXPECT_STREQ(rename.name, "Eve");
    EXPECT_TRUE(all_zero(rename.name[4]) && all_zero(rename.name[9]));

    // A record whose array a caller left without a terminator is sent as capacity - 1 bytes, never over-read.
    packet_message_t message;
    // Filling the whole record removes every terminator, so only the writer's own bound can stop
    // the copy. The kind is then reset to give the first byte a known value.
    memset(&message, 'm', sizeof message);
    message.kind = 0;
    const std::vector<uint8_t> bytes = encode([&](net_buffer_t *w) { return packet_message_write(w, &message); });
    EXPECT_EQ(bytes, Wire().u8(0).str(std::string(63, 'm')).str(std::string(511, 'm')).bytes);
}

TEST(PacketLimits, AllocatingReadersRefuseCountsTheBodyCannotHold) {
    // Counts checked against the remaining bytes before any allocation: a count of 4 billion would need 1.2 TB of
    // rows or 32 GB of values, which the sanitizer's allocator would refuse loudly.
    packet_assets_manifest_t manifest;
    // The record starts uninitialised, so the zero check that follows shows that a refused read
    // clears it. That matters because nothing here frees a manifest whose read failed.
    EXPECT_FALSE(read_as(Wire().u32(0xFFFFFFFF).fill(100, 0), &manifest, packet_assets_manifest_read_alloc));
    EXPECT_TRUE(all_zero(manifest));
    // 6 rows of at least 19 bytes cannot fit in 113 bytes; 5 rows fit the count check (and then run short).
    EXPECT_FALSE(read_as(Wire().u32(6).fill(113, 0), &manifest, packet_assets_manifest_read_alloc));
    // Each row is as small as a row can be: 2 bytes of string length, then 8 + 4 + 4 + 1, which
    // makes 19. Six rows would need 114 bytes, one more than the 113 offered above.
    Wire five_rows = Wire().u32(5);
    for (int i = 0; i < 5; ++i) {
        five_rows.str("").u64(i).u32(1).u32(1).u8(0);
    }
    // The rows are copied before the obsolete count is appended, because the builder changes the
    // object it is called on and the same five rows are needed again below with a different tail.
    ASSERT_TRUE(read_as(Wire(five_rows).u32(0), &manifest, packet_assets_manifest_read_alloc));
    EXPECT_EQ(manifest.bundle_count, 5u);
    // The key is the row's index, so 4 in the last row shows that the earlier rows were stepped
    // over by exactly their own size.
    EXPECT_EQ(manifest.bundles[4].key, 4u);
    EXPECT_EQ(manifest.obsolete, nullptr);
    // A successful allocating read leaves memory with the caller, so the record has to be freed
    // before it is reused for the next read.
    packet_assets_manifest_free(&manifest);
    // Here the refusal comes late, after five good rows have been read, because the obsolete count
    // follows them. The record must still end up all zero, with no pointer to the rows left in it.
    EXPECT_FALSE(read_as(Wire(five_rows).u32(2).u64(1), &manifest, packet_assets_manifest_read_alloc))
        << "two obsolete values in 8 bytes";
    EXPECT_TRUE(all_zero(manifest));
    ASSERT_TRUE(read_as(Wire().u32(0).u32(0), &manifest, packet_assets_manifest_read_alloc))
        << "an empty manifest means nothing to transfer";
    packet_assets_manifest_free(&manifest);

    packet_assets_request_t request;
    // Three values need 24 bytes and only 16 follow the count.
    EXPECT_FALSE(read_as(Wire().u64(3).u32(3).u64(1).u64(2), &request, packet_assets_request_read_alloc));
    EXPECT_TRUE(all_zero(request));
    EXPECT_FALSE(read_as(Wire().u64(0).u32(0xFFFFFFFF), &request, packet_assets_request_read_alloc));
    ASSERT_TRUE(read_as(Wire().u64(77).u32(0), &request, packet_assets_request_read_alloc))
        << "a client in sync sends the sum alone";
    EXPECT_EQ(request.sum, 77u);
    EXPECT_EQ(request.values, nullptr);
    packet_assets_request_free(&request);
}

TEST(PacketLimits, BlobsAreBoundedByTheProtocolAndThePayload) {
    packet_command_response_t reply;
    // The length claims 8,388,609 bytes, one more than 8 MiB, while 16 are present.
    EXPECT_FALSE(
        read_as(Wire().u32(1).u8(1).u8(0).u32(0x800001).fill(16, 'x'), &reply, packet_command_response_read_alloc));
    EXPECT_TRUE(all_zero(reply));
    EXPECT_FALSE(read_as(Wire().u32(1).u8(1).u8(0).u32(5).raw("abcd"), &reply, packet_command_response_read_alloc))
        << "a length beyond the payload";
    ASSERT_TRUE(read_as(Wire().u32(9).u8(1).u8(1).u32(0), &reply, packet_command_response_read_alloc));
    // A zero length still yields a real empty string, not a null pointer, so callers can use the
    // text directly after an accepted read.
    EXPECT_STREQ(reply.text, "");
    EXPECT_EQ(reply.error, 1);
    packet_command_response_free(&reply);

    // The pointer starts at a non-null value that is never dereferenced, so finding null
    // afterwards proves that the reader reset it on refusal.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_FALSE(read_as(Wire().u32(0xFFFFFFFF), &text, packet_command_list_read_alloc));
    EXPECT_EQ(text, nullptr);
    // A null text is sent as an empty blob.
    EXPECT_EQ(encode([](net_buffer_t *w) { return packet_command_manifest_write(w, nullptr); }), Wire().u32(0).bytes);
}

TEST(PacketLimits, AssetChunksPointIntoThePayloadAndStayInsideIt) {
    const Wire wire = Wire().u32(1).u32(10).u32(3).raw("xyz");
    net_buffer_t r;
    // This case sets up the buffer by hand because it compares addresses with the payload and
    // checks how much is left. The named wire has to outlive the chunk, whose bytes pointer leads
    // into it. The offset of 12 is the three 32-bit fields ahead of the data.
    net_buffer_read_init(&r, wire.bytes.data(), wire.size());
    packet_asset_chunk_t chunk;
    ASSERT_TRUE(packet_asset_chunk_read(&r, &chunk));
    EXPECT_EQ(chunk.bytes, wire.bytes.data() + 12) << "no copy: the record points into the payload";
    EXPECT_EQ(net_buffer_remaining_get(&r), 0u);

    EXPECT_FALSE(read_as(Wire().u32(1).u32(0).u32(4).raw("xyz"), &chunk, packet_asset_chunk_read));
    // Offset and length are added in 64 bits: a piece that would end beyond 4 GiB is refused, not wrapped.
    EXPECT_FALSE(read_as(Wire().u32(1).u32(0xFFFFFFFE).u32(3).raw("xyz"), &chunk, packet_asset_chunk_read));
    EXPECT_TRUE(all_zero(chunk));
    // 0xFFFFFFFC + 3 is 0xFFFFFFFF, which still fits in 32 bits, whereas 0xFFFFFFFE + 3 above is
    // 0x100000001. The accepted chunk points into a temporary wire, so its bytes are not looked at
    // afterwards.
    EXPECT_TRUE(read_as(Wire().u32(1).u32(0xFFFFFFFC).u32(3).raw("xyz"), &chunk, packet_asset_chunk_read));
}

TEST(PacketLimits, DiscoveryNeedsItsMagic) {
    packet_discovery_response_t response;
    EXPECT_FALSE(read_as(Wire().raw("HOLM").u16(1983).str("a").str("").str("").u16(0).u16(0), &response,
                         packet_discovery_response_read));
    EXPECT_TRUE(all_zero(response));
    // The request reader fills no record, so it goes to decode directly. The two-byte body below
    // is too short to contain the four-byte magic at all.
    EXPECT_FALSE(decode(Wire().raw("HOLM").bytes, packet_discovery_request_read));
    EXPECT_FALSE(decode(Wire().raw("ML").bytes, packet_discovery_request_read));
    EXPECT_TRUE(decode(Wire().u32(PACKET_DISCOVERY_MAGIC).bytes, packet_discovery_request_read));
}

TEST(PacketLimits, BlockUpdateStrataAndGases) {
    packet_block_update_t full{};
    full.block = 9;
    full.strata_count = 15;
    full.gas_count = 8;
    for (uint8_t i = 0; i < 15; ++i) {
        full.strata[i] = {static_cast<uint16_t>(100 + i), static_cast<uint8_t>(i * 10), 0};
    }
    for (uint8_t i = 0; i < 8; ++i) {
        full.gases[i] = {static_cast<uint16_t>(200 + i), static_cast<uint16_t>(1000 * i), CELL_PHASE_GAS, 0};
    }
    const std::vector<uint8_t> bytes = encode([&](net_buffer_t *w) { return packet_block_update_write(w, &full); });
    // The fixed part is 31 bytes of cell fields plus one count byte each for strata and gases. A
    // stratum takes 4 bytes and a gas 5, so the full record is 33 + 60 + 40 = 133.
    EXPECT_EQ(bytes.size(), 33u + 15 * 4 + 8 * 5);
    packet_block_update_t out;
    ASSERT_TRUE(decode(bytes, [&](net_buffer_t *r) { return packet_block_update_read(r, &out); }));
    EXPECT_EQ(out.strata_count, 15);
    EXPECT_EQ(out.strata[14].block, 114);
    EXPECT_EQ(out.gas_count, 8);
    EXPECT_EQ(out.gases[7].amount, 7000);

    // The writer sends at most 15 strata and 8 gases whatever the counts say.
    packet_block_update_t over = full;
    over.strata_count = 200;
    over.gas_count = 9;
    // Comparing whole buffers also covers the count bytes: they must say 15 and 8, not 200 and 9,
    // or a reader would look for entries that were never sent.
    EXPECT_EQ(encode([&](net_buffer_t *w) { return packet_block_update_write(w, &over); }), bytes);

    // Nine gases are refused.
    Wire nine = Wire().fill(12, 0).u16(1).fill(7, 0).fill(4, 0).fill(4, 0).fill(2, 0).u8(0).u8(9);
    // Nine gases of 5 bytes are all present, so the refusal is due to the count and not to a short
    // body.
    nine.fill(45, 1);
    EXPECT_FALSE(read_as(nine, &out, packet_block_update_read));
    EXPECT_TRUE(all_zero(out));

    // Strata beyond 15 are skipped whole: the first 15 are kept and the gases still come from their own bytes.
    Wire seventeen = Wire().fill(12, 0).u16(5).fill(7, 0).fill(4, 0).fill(4, 0).fill(2, 0).u8(17);
    for (uint16_t i = 0; i < 17; ++i) {
        seventeen.u16(50 + i).u8(i).u8(0);
    }
    // If the two surplus strata were not stepped over, the gas count would be taken from the bytes
    // of the sixteenth stratum. Block 64 below is 50 + 14, the fifteenth one sent.
    seventeen.u8(1).u16(77).u16(255).u8(CELL_PHASE_GAS);
    ASSERT_TRUE(read_as(seventeen, &out, packet_block_update_read));
    EXPECT_EQ(out.strata_count, 15);
    EXPECT_EQ(out.strata[14].block, 64);
    ASSERT_EQ(out.gas_count, 1);
    EXPECT_EQ(out.gases[0].block, 77);
    EXPECT_EQ(out.gases[0].amount, 255);

    // An empty cell (block 0) still has every field on the wire and reads in full.
    packet_block_update_t empty{};
    empty.x = 5;
    empty.gas_count = 1;
    empty.gases[0] = {3, 40, CELL_PHASE_GAS, 0};
    const std::vector<uint8_t> empty_bytes =
        encode([&](net_buffer_t *w) { return packet_block_update_write(w, &empty); });
    EXPECT_EQ(empty_bytes.size(), 33u + 5);
    ASSERT_TRUE(decode(empty_bytes, [&](net_buffer_t *r) { return packet_block_update_read(r, &out); }));
    EXPECT_EQ(out.x, 5);
    EXPECT_EQ(out.gases[0].amount, 40);
}

TEST(PacketLimits, BatchHeadersRefuseCountsTheRestCannotHold) {
    // Starting at 1 makes the zero visible as something the reader wrote.
    uint16_t count = 1;
    EXPECT_TRUE(read_as(Wire().u16(0), &count, packet_block_update_batch_header_read));
    EXPECT_EQ(count, 0);
    // The count is weighed against the smallest possible update, 33 bytes with no strata or gases.
    // Two need exactly 66 and pass; three need 99 and fail with 98.
    EXPECT_TRUE(read_as(Wire().u16(2).fill(66, 0), &count, packet_block_update_batch_header_read));
    EXPECT_FALSE(read_as(Wire().u16(3).fill(98, 0), &count, packet_block_update_batch_header_read));
    // The previous read left 2 here, so a refused header must reset the count; a caller looping
    // over it then does nothing.
    EXPECT_EQ(count, 0);
    // An item spawn takes at least 38 bytes, so 76 is just enough for two and 75 is not.
    EXPECT_TRUE(read_as(Wire().u16(2).fill(76, 0), &count, packet_item_spawn_batch_header_read));
    EXPECT_FALSE(read_as(Wire().u16(2).fill(75, 0), &count, packet_item_spawn_batch_header_read));
    EXPECT_FALSE(read_as(Wire().u16(0xFFFF), &count, packet_item_spawn_batch_header_read));
}

TEST(PacketLimits, MultiblockStateNormalisesAndNeedsAPattern) {
    // Rotation 6 and formed 5 are out of range on purpose. They are brought into range instead of
    // refused: 6 becomes 2, its remainder modulo 4, and any non-zero formed flag such as 5 becomes
    // 1. State 9 passes through unchanged.
    const Wire head = Wire().u16(1).i32(2).i32(3).i32(4).u8(6).u8(5).u8(9);
    packet_multiblock_state_t m;
    ASSERT_TRUE(read_as(Wire(head).str("base:kiln"), &m, packet_multiblock_state_read));
    EXPECT_EQ(m.rotation, 2);
    EXPECT_EQ(m.formed, 1);
    EXPECT_EQ(m.state, 9);
    EXPECT_STREQ(m.pattern, "base:kiln");

    EXPECT_FALSE(read_as(Wire(head).str(""), &m, packet_multiblock_state_read));
    EXPECT_TRUE(all_zero(m));
    EXPECT_FALSE(read_as(Wire(head).str(std::string("\0kiln", 5)), &m, packet_multiblock_state_read))
        << "an id that is empty as a text";
    EXPECT_FALSE(read_as(Wire(head).str(std::string(128, 'p')), &m, packet_multiblock_state_read))
        << "an id that cannot be kept whole would name another pattern";
    // The longest pattern that fits with its terminator. Unlike the player name, a longer one is
    // refused and not shortened.
    ASSERT_TRUE(read_as(Wire(head).str(std::string(127, 'p')), &m, packet_multiblock_state_read));
    EXPECT_EQ(strlen(m.pattern), 127u);
}

TEST(PacketLimits, BlockEntityInteractOpsAndHands) {
    // The lambda returns a wire by value, so each row can append its own strings without affecting
    // the others. Only op 4 reads those strings; the flag is the hand and must be 0 or 1.
    const auto body = [](uint8_t op, uint8_t flag) {
        return Wire().i32(1).i32(2).i32(3).u8(op).u16(4).u8(flag).u32(5);
    };
    packet_block_entity_interact_t in;
    struct Row {
        const char *what;
        Wire wire;
        bool accepted;
    };
    const Row rows[] = {
        {"open", body(0, 1), true},
        {"put, strings ignored for other ops", Wire(body(3, 0)).str("x"), true},
        {"action, empty argument", Wire(body(4, 0)).str("sort").str(""), true},
        {"action without a name", Wire(body(4, 0)).str("").str("{}"), false},
        {"action whose name is empty as a text", Wire(body(4, 0)).str(std::string("\0sort", 5)).str(""), false},
        {"action with its strings missing", body(4, 0), false},
        {"op 5", body(5, 0), false},
        {"hand 2", body(1, 2), false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(read_as(row.wire, &in, packet_block_entity_interact_read), row.accepted);
        // In the op 4 refusals the position and count come before the strings on the wire, so this
        // also checks that fields already read are cleared.
        if (!row.accepted) {
            EXPECT_TRUE(all_zero(in));
        }
    }
    // The last row of the table was refused and left the record zeroed, so an accepted action is
    // read again to check its values.
    ASSERT_TRUE(read_as(Wire(body(4, 1)).str("sort").str(""), &in, packet_block_entity_interact_read));
    EXPECT_STREQ(in.action, "sort");
    EXPECT_STREQ(in.argument, "");
    EXPECT_EQ(in.count, 5u);
}

TEST(PacketLimits, InventoryHoldsThirtyTwoSlots) {
    packet_player_inventory_t inv;
    // All 33 slots are really on the wire, which leaves the count as the only reason to refuse.
    Wire over = Wire().u8(33);
    for (int i = 0; i < 33; ++i) {
        over.str("s").str("i").u32(1);
    }
    EXPECT_FALSE(read_as(over, &inv, packet_player_inventory_read));
    EXPECT_TRUE(all_zero(inv));

    // The count claims more than the array holds. The writer must lower it to 32 and stay inside
    // the array, whereas the reader refuses such a count outright.
    packet_player_inventory_t forty{};
    forty.count = 40;
    for (auto &slot : forty.slots) {
        strcpy(slot.slot, "slot.x");
        slot.count = 2;
    }
    const std::vector<uint8_t> bytes =
        encode([&](net_buffer_t *w) { return packet_player_inventory_write(w, &forty); });
    // This has to be an assertion that stops the test, since the next line indexes the first byte.
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes[0], 32);
    ASSERT_TRUE(decode(bytes, [&](net_buffer_t *r) { return packet_player_inventory_read(r, &inv); }));
    EXPECT_EQ(inv.count, 32);
    EXPECT_EQ(inv.slots[31].count, 2u);
}

TEST(PacketLimits, HeightWeatherAndEntityViewLimits) {
    packet_height_region_data_t height;
    // This body and the accepted one below differ only in the step byte, so the step alone
    // decides.
    EXPECT_FALSE(read_as(Wire().u16(0).i32(0).i32(0).u8(0).fill(3584, 0), &height, packet_height_region_data_read))
        << "step 0";
    EXPECT_TRUE(all_zero(height));
    EXPECT_TRUE(read_as(Wire().u16(0).i32(0).i32(0).u8(1).fill(3584, 0), &height, packet_height_region_data_read));

    packet_weather_state_t weather;
    // The body carries all 65 entries of 20 bytes, so it is the limit of 64 that refuses it. The
    // view below follows the same plan, with 65537 bytes present against a limit of 65536.
    EXPECT_FALSE(read_as(Wire().u16(0).i32(0).i32(0).u16(65).fill(65 * 20, 0), &weather, packet_weather_state_read));
    EXPECT_TRUE(all_zero(weather));
    EXPECT_TRUE(read_as(Wire().u16(0).i32(0).i32(0).u16(64).fill(64 * 20, 0), &weather, packet_weather_state_read));

    packet_block_entity_view_header_t view;
    const Wire head = Wire().u16(0).i32(1).i32(2).i32(3);
    EXPECT_FALSE(read_as(Wire(head).u32(65537).fill(65537, '{'), &view, packet_block_entity_view_header_read));
    EXPECT_TRUE(all_zero(view));
    EXPECT_TRUE(read_as(Wire(head).u32(65536).fill(65536, '{'), &view, packet_block_entity_view_header_read));
    EXPECT_FALSE(read_as(Wire(head).u32(10).fill(9, '{'), &view, packet_block_entity_view_header_read))
        << "longer than the rest of the payload";
    ASSERT_TRUE(read_as(Wire(head).u32(0), &view, packet_block_entity_view_header_read)) << "no view";
    EXPECT_EQ(view.length, 0u);
}

TEST(PacketLimits, AssetBundleValueIsAgreedByBothSides) {
    // FNV-1a 64 of the name, XOR the key, then the SplitMix64 finaliser, computed here from its definition.
    const auto expected = [](const char *name, uint64_t key) {
        uint64_t h = 0xcbf29ce484222325ull;
        for (const char *p = name; *p; ++p) {
            // The cast matters where char is signed: a byte above 0x7F would otherwise be
            // sign-extended and flip the upper bits of the hash. The multiplication wraps modulo
            // 2^64, as the hash requires.
            h = (h ^ static_cast<uint8_t>(*p)) * 0x100000001b3ull;
        }
        uint64_t x = h ^ key;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
        return x ^ (x >> 31);
    };
    EXPECT_EQ(net_asset_bundle_key("base/blocks/stone.json", 0x1234), expected("base/blocks/stone.json", 0x1234));
    // With an empty name the loop does not run, so the hash stays at its starting value and only
    // the finaliser acts on it.
    EXPECT_EQ(net_asset_bundle_key("", 0), expected("", 0));
    // Every finaliser step can be undone, so for one name two different keys can never give the
    // same value.
    EXPECT_NE(net_asset_bundle_key("a", 1), net_asset_bundle_key("a", 2));
    EXPECT_NE(net_asset_bundle_key("a", 1), net_asset_bundle_key("b", 1));
}

} // namespace
