/*
 * Tests named message channels between a server and its clients: registration, sending, the table
 * that tells a client which id the server uses for a name, and the dispatch of received messages.
 * Fake transports stand in for the network and record what would have been sent, while a recording
 * handler stores what arrives. On a client, a channel has a local id and a wire id; the wire id
 * comes from the server's table, matched by name, and is used for traffic in both directions.
 * Packet bodies are built by hand, and a final run feeds randomly damaged ones to both readers.
 */
#include "engine/net/channels.h"

#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "fakes/fake_channel_transports.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using testing::Not;

// One message a handler received.
struct Received {
    plugin_context_t *owner;
    uint16_t channel;
    net_peer_t peer;
    // A copy, because the bodies passed in are often temporaries that are gone when the test looks
    // at the result.
    std::vector<uint8_t> payload;
    void *user;
};

// Global because the handler is a plain function; SetUp empties it before each test.
std::vector<Received> g_received;

void record(plugin_context_t *owner, uint16_t channel, const net_peer_t *peer, const uint8_t *payload, uint64_t size,
            void *user) {
    g_received.push_back({owner, channel, *peer, std::vector<uint8_t>(payload, payload + size), user});
}

// Unregisters its own channel from inside the handler, which only works when the handler runs unlocked.
void unregister_self(plugin_context_t *owner, uint16_t channel, const net_peer_t *peer, const uint8_t *payload,
                     uint64_t size, void *user) {
    record(owner, channel, peer, payload, size, user);
    EXPECT_TRUE(net_channels_unregister(channel));
}

// Sets the two ends of the peer's bytes, so that tests can make peers that differ only at the far
// end.
net_peer_t peer_of(uint8_t first, uint8_t last = 0) {
    net_peer_t peer{};
    peer.bytes[0] = first;
    peer.bytes[15] = last;
    return peer;
}

// Builds packet bodies by hand.
struct Body {
    std::vector<uint8_t> bytes;
    // Low byte first: 0x0102 is stored as 02 01. Returning the Body lets calls be chained.
    Body &u16(uint16_t v) {
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Body &raw(const std::vector<uint8_t> &run) {
        bytes.insert(bytes.end(), run.begin(), run.end());
        return *this;
    }
    // A 16-bit length followed by the characters, with no terminator.
    Body &str(const std::string &s) {
        u16(static_cast<uint16_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // One table row: id, name length, name. For 9 and "demo:chat" that is 2 + 2 + 9 = 13 bytes.
    Body &entry(uint16_t id, const std::string &name) { return u16(id).str(name); }
};

bool table_read(const std::vector<uint8_t> &bytes) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, bytes.data(), bytes.size());
    return net_channels_table_read(&reader);
}

std::vector<uint8_t> table_write() {
    std::vector<uint8_t> body(NET_CHANNELS_TABLE_MAX);
    net_buffer_t writer;
    net_buffer_write_init(&writer, body.data(), body.size());
    EXPECT_TRUE(net_channels_table_write(&writer));
    // Cuts the buffer down to what was written, so the result can be compared with a body built by
    // hand.
    body.resize(writer.position);
    return body;
}

void receive(const net_peer_t *peer, const std::vector<uint8_t> &bytes) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, bytes.data(), bytes.size());
    net_channels_receive(peer, &reader);
}

// Undoes Body::u16: the bytes 12, 0 give 12. The envelope must hold at least two bytes.
uint16_t envelope_id(const fake_sent_t &sent) {
    return static_cast<uint16_t>(sent.envelope[0] | (sent.envelope[1] << 8));
}

const uint8_t kByte[1] = {42};

class ChannelsTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_received.clear();
        // Init runs before the capture starts, and shutdown after it ends, so their own messages
        // stay out of logs().
        ASSERT_TRUE(net_channels_init());
        log_capture_begin();
    }
    void TearDown() override {
        log_capture_end();
        net_channels_shutdown();
    }
    // What was logged since the last call (or the start of the test).
    std::string logs() {
        // Ending the capture yields the text and starting a new one empties it, so a bare logs()
        // call also serves to discard earlier messages.
        std::string text = log_capture_end();
        log_capture_begin();
        return text;
    }
    // Starts the module again, empty, as the other program would.
    void restart() {
        net_channels_shutdown();
        ASSERT_TRUE(net_channels_init());
    }
    // Registers with the recording handler. The defaults give a reliable channel without an owner
    // or user pointer; the result is the id, or 0 if refused.
    uint16_t reg(const char *name, uint32_t flags = NET_CHANNEL_RELIABLE, void *user = nullptr,
                 plugin_context_t *owner = nullptr) {
        return net_channels_register(owner, name, flags, record, user);
    }
};

// ---- registration -----------------------------------------------------------------------------------------

TEST_F(ChannelsTest, RegistrationChecksFlagsNamesAndDuplicates) {
    struct Case {
        uint32_t flags;
        bool accepted;
    };
    // Of the two lowest bits exactly one must be set: 0 and 4 have neither and 3 has both, while 1
    // | 4 and 2 | 0x100 pass because further bits do not matter.
    const Case cases[] = {{0, false}, {3, false}, {4, false}, {1 | 4, true}, {2 | 0x100, true}};
    for (const Case &c : cases) {
        const std::string name = "demo:flags" + std::to_string(c.flags);
        const uint16_t id = reg(name.c_str(), c.flags);
        EXPECT_EQ(id != 0, c.accepted) << c.flags;
        if (!c.accepted) {
            EXPECT_THAT(logs(), HasSubstr("Channel '" + name + "' needs exactly one of RELIABLE / DATAGRAM"));
        } else {
            // Gives the slot back, so the first channel registered after the loop gets id 1.
            EXPECT_TRUE(net_channels_unregister(id));
        }
    }
    logs();

    EXPECT_EQ(reg("demo:chat"), 1);
    EXPECT_THAT(logs(), HasSubstr("Registered channel 'demo:chat' (reliable) as 1"));
    // The name alone decides: a different mode does not make it a second channel.
    EXPECT_EQ(reg("demo:chat", NET_CHANNEL_DATAGRAM), 0);
    EXPECT_THAT(logs(), HasSubstr("Channel 'demo:chat' is already registered"));
    EXPECT_EQ(reg("demo:pos", NET_CHANNEL_DATAGRAM), 2);
    EXPECT_THAT(logs(), HasSubstr("Registered channel 'demo:pos' (datagram) as 2"));

    // 63 characters is the longest name accepted, so 64 is the first to be refused.
    const std::string longest(63, 'n');
    const std::string too_long(64, 'n');
    EXPECT_EQ(reg(longest.c_str()), 3);
    EXPECT_EQ(reg(too_long.c_str()), 0);
    EXPECT_THAT(logs(), HasSubstr("Channel name '" + too_long + "' is too long (max 63)"));
    EXPECT_EQ(net_channels_find(longest.c_str()), 3);
    EXPECT_EQ(net_channels_find("demo:pos"), 2);
    EXPECT_EQ(net_channels_find("demo:nothing"), 0);

    // Missing pieces are refused without a message.
    EXPECT_EQ(reg(nullptr), 0);
    EXPECT_EQ(reg(""), 0);
    EXPECT_EQ(net_channels_register(nullptr, "demo:nohandler", NET_CHANNEL_RELIABLE, nullptr, nullptr), 0);
    // Also proves that the three refusals above were silent, since the capture was last emptied by
    // the length check.
    EXPECT_EQ(logs(), "");
}

TEST_F(ChannelsTest, SixtyFourSlotsWithLowestFreeIdReused) {
    for (int i = 1; i <= 64; ++i) {
        ASSERT_EQ(reg(("demo:c" + std::to_string(i)).c_str()), i);
    }
    EXPECT_EQ(reg("demo:c65"), 0);
    EXPECT_THAT(logs(), HasSubstr("No free channel slot for 'demo:c65' (max 64)"));

    // Frees 9 before 5, so the next registration shows whether the lowest free id is taken rather
    // than the first or last one freed.
    EXPECT_TRUE(net_channels_unregister(9));
    EXPECT_TRUE(net_channels_unregister(5));
    EXPECT_THAT(logs(), HasSubstr("Unregistered channel 'demo:c5' (5)"));
    // A slot already freed and ids outside 1 to 64 are refused in the same way.
    EXPECT_FALSE(net_channels_unregister(5));
    EXPECT_FALSE(net_channels_unregister(0));
    EXPECT_FALSE(net_channels_unregister(65));
    EXPECT_EQ(net_channels_find("demo:c5"), 0);

    EXPECT_EQ(reg("demo:new1"), 5);
    EXPECT_EQ(reg("demo:new2"), 9);
    // Both gaps are filled again, so the table is as full as before.
    EXPECT_EQ(reg("demo:new3"), 0);
}

TEST_F(ChannelsTest, EverythingRefusesWhileTheModuleIsDown) {
    net_channels_shutdown();
    net_peer_info_t info;
    std::vector<uint8_t> body(16);
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, body.data(), body.size());
    EXPECT_EQ(reg("demo:chat"), 0);
    EXPECT_EQ(net_channels_find("demo:chat"), 0);
    EXPECT_FALSE(net_channels_unregister(1));
    EXPECT_FALSE(net_channels_send(1, nullptr, kByte, 1));
    EXPECT_FALSE(net_channels_broadcast(1, kByte, 1));
    EXPECT_FALSE(net_channels_peer_info(nullptr, &info));
    EXPECT_FALSE(net_channels_table_write(&buffer));
    ASSERT_TRUE(net_channels_init());
    EXPECT_TRUE(net_channels_init()); // idempotent
    // Numbering starts at 1 again, as nothing was registered since the shutdown.
    EXPECT_EQ(reg("demo:chat"), 1);
}

// ---- sending -----------------------------------------------------------------------------------------------

TEST_F(ChannelsTest, PayloadLimitsPerMode) {
    FakeServerTransport server;
    server.install();
    const net_peer_t alice = peer_of(1);
    // The last argument makes alice reachable by datagram; without it the send of 1400 bytes on
    // pos would be refused.
    server.player_add(alice, "alice", true, false, true);
    const uint16_t pos = reg("demo:pos", NET_CHANNEL_DATAGRAM);
    const uint16_t bulk = reg("demo:bulk", NET_CHANNEL_RELIABLE);
    // One byte longer than the larger limit, so the same buffer serves for each size below.
    std::vector<uint8_t> payload(NET_CHANNEL_RELIABLE_MAX + 1, 0x5A);

    // 1400 bytes is the most a datagram channel carries, for a single peer as for a broadcast.
    EXPECT_FALSE(net_channels_send(pos, &alice, payload.data(), 1401));
    EXPECT_THAT(logs(), HasSubstr("Channel 1: 1401 bytes exceed the datagram limit"));
    EXPECT_FALSE(net_channels_broadcast(pos, payload.data(), 1401));
    EXPECT_TRUE(net_channels_send(pos, &alice, payload.data(), 1400));

    EXPECT_TRUE(net_channels_send(bulk, &alice, payload.data(), NET_CHANNEL_RELIABLE_MAX));
    EXPECT_FALSE(net_channels_send(bulk, &alice, payload.data(), NET_CHANNEL_RELIABLE_MAX + 1));
    // The refused size is the limit plus one, so the limit is 8388606 bytes; with the two id bytes
    // an envelope reaches 8388608, exactly 8 MiB.
    EXPECT_THAT(logs(), HasSubstr("Channel 2: 8388607 bytes exceed the reliable limit"));

    const std::vector<fake_sent_t> sent = server.sent();
    // Just the two accepted sends reached the transport.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].reliable);
    // The envelope is the 2-byte channel id followed by the payload: 2 + 1400.
    ASSERT_EQ(sent[0].envelope.size(), 1402u);
    EXPECT_EQ(envelope_id(sent[0]), pos);
    EXPECT_TRUE(std::equal(sent[0].envelope.begin() + 2, sent[0].envelope.end(), payload.begin()));
    EXPECT_TRUE(sent[1].reliable);
    EXPECT_EQ(sent[1].envelope.size(), NET_CHANNEL_RELIABLE_MAX + 2);
    EXPECT_EQ(envelope_id(sent[1]), bulk);
    server.remove();
}

TEST_F(ChannelsTest, SendsNeedAnInstalledTransportAndARegisteredChannel) {
    const uint16_t chat = reg("demo:chat");
    // No transport: refused.
    EXPECT_FALSE(net_channels_send(chat, nullptr, kByte, 1));
    EXPECT_FALSE(net_channels_broadcast(chat, kByte, 1));

    // A transport without a send member cannot carry anything.
    net_channels_transport_t mute{};
    net_channels_transport_set(&mute);
    EXPECT_FALSE(net_channels_send(chat, nullptr, kByte, 1));

    FakeServerTransport server;
    // Takes the place of the mute transport set above.
    server.install();
    const net_peer_t alice = peer_of(1);
    server.player_add(alice, "alice", true, false, false);
    EXPECT_TRUE(net_channels_send(chat, &alice, kByte, 1));
    EXPECT_TRUE(net_channels_send(chat, &alice, nullptr, 0)); // an empty message is an envelope of 2 bytes
    // A null payload is fine for size 0 but not when bytes are promised.
    EXPECT_FALSE(net_channels_send(chat, &alice, nullptr, 1));
    EXPECT_FALSE(net_channels_send(2, &alice, kByte, 1)); // free slot
    // Ids below 1 or above 64 are refused before any slot is looked up as a channel.
    EXPECT_FALSE(net_channels_send(0, &alice, kByte, 1));
    EXPECT_FALSE(net_channels_send(65, &alice, kByte, 1));
    ASSERT_EQ(server.sent().size(), 2u);
    EXPECT_EQ(server.sent()[1].envelope.size(), 2u);

    // Removing the transport stops sends again.
    server.remove();
    EXPECT_FALSE(net_channels_send(chat, &alice, kByte, 1));
    // The fake keeps its record after removal, so the unchanged count shows that the last send did
    // not get through.
    EXPECT_EQ(server.sent().size(), 2u);
}

TEST_F(ChannelsTest, ServerSendsToOnePeerAndBroadcastsToAll) {
    FakeServerTransport server;
    server.install();
    const net_peer_t alice = peer_of(1);
    const net_peer_t bob = peer_of(2);
    const net_peer_t stranger = peer_of(3);
    const uint16_t chat = reg("demo:chat");
    const uint16_t pos = reg("demo:pos", NET_CHANNEL_DATAGRAM);

    // No client connected: a broadcast still counts as done.
    EXPECT_TRUE(net_channels_broadcast(chat, kByte, 1));
    EXPECT_TRUE(server.sent().empty());

    server.player_add(alice, "alice", true, false, true);
    server.player_add(bob, "bob", true, false, false);
    EXPECT_TRUE(net_channels_send(chat, &bob, kByte, 1));
    // The stranger was never added to the server, so there is nobody to send to.
    EXPECT_FALSE(net_channels_send(chat, &stranger, kByte, 1));
    EXPECT_FALSE(net_channels_send(pos, &bob, kByte, 1)); // no UDP port known for bob
    // A closing connection gets no more messages, although bob is still listed; the flag is
    // cleared again for the broadcasts.
    server.player_set_closing(bob, true);
    EXPECT_FALSE(net_channels_send(chat, &bob, kByte, 1));
    server.player_set_closing(bob, false);

    EXPECT_TRUE(net_channels_broadcast(chat, kByte, 1));
    EXPECT_TRUE(net_channels_broadcast(pos, kByte, 1));
    const std::vector<fake_sent_t> sent = server.sent();
    // One direct send to bob, two copies of the reliable broadcast, and one datagram for alice.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_TRUE(net_peer_equals(&sent[0].peer, &bob));
    EXPECT_TRUE(net_peer_equals(&sent[1].peer, &alice));
    EXPECT_TRUE(net_peer_equals(&sent[2].peer, &bob));
    EXPECT_TRUE(net_peer_equals(&sent[3].peer, &alice)); // the datagram only reaches alice
    EXPECT_FALSE(sent[3].reliable);
    EXPECT_EQ(envelope_id(sent[3]), pos);
    server.remove();
}

TEST_F(ChannelsTest, ClientSendsOnlyWhatTheServerTableMapped) {
    FakeClientTransport client;
    client.install();
    const uint16_t chat = reg("demo:chat");
    const uint16_t pos = reg("demo:pos", NET_CHANNEL_DATAGRAM);
    // Absent from both tables below, so it gets no wire id and cannot be sent on.
    const uint16_t local_only = reg("demo:local");
    // Before the server's table: no wire id, nothing leaves.
    EXPECT_FALSE(net_channels_send(chat, nullptr, kByte, 1));

    // The wire ids differ from the local ones on purpose: chat is 1 here and 12 on the server, pos
    // is 2 here and 7 there.
    ASSERT_TRUE(table_read(Body().u16(3).entry(4, "other:thing").entry(7, "demo:pos").entry(12, "demo:chat").bytes));
    EXPECT_TRUE(net_channels_send(chat, nullptr, kByte, 1));
    EXPECT_TRUE(net_channels_send(pos, nullptr, kByte, 1));
    EXPECT_FALSE(net_channels_send(local_only, nullptr, kByte, 1));
    EXPECT_FALSE(net_channels_broadcast(chat, kByte, 1)); // the client has no broadcast
    // A channel registered after the table is mapped at once.
    const uint16_t thing = reg("other:thing");
    EXPECT_TRUE(net_channels_send(thing, nullptr, kByte, 1));

    std::vector<fake_sent_t> sent = client.sent();
    ASSERT_EQ(sent.size(), 3u);
    // Envelopes carry the server's ids, never the local ones.
    EXPECT_EQ(envelope_id(sent[0]), 12);
    EXPECT_TRUE(sent[0].reliable);
    EXPECT_EQ(envelope_id(sent[1]), 7);
    EXPECT_FALSE(sent[1].reliable);
    EXPECT_EQ(envelope_id(sent[2]), 4);

    // The connection closes: the mapping goes, the channels stay; the next table maps them again.
    net_channels_table_clear();
    EXPECT_FALSE(net_channels_send(chat, nullptr, kByte, 1));
    EXPECT_EQ(net_channels_find("demo:chat"), chat);
    ASSERT_TRUE(table_read(Body().u16(1).entry(3, "demo:chat").bytes));
    EXPECT_TRUE(net_channels_send(chat, nullptr, kByte, 1));
    sent = client.sent();
    ASSERT_EQ(sent.size(), 4u);
    // The new table gives chat the wire id 3; the 12 from the earlier connection is forgotten.
    EXPECT_EQ(envelope_id(sent[3]), 3);
    client.remove();
}

TEST_F(ChannelsTest, ChannelsRegisteredBeforeTheClientTransportWaitForTheTable) {
    // Registered at boot, before the network exists: no transport, so the wire id is the local id.
    const uint16_t chat = reg("demo:chat");
    FakeClientTransport client;
    // Installing a client transport must drop the wire ids taken from local ones, or the message
    // below would leave under id 1.
    client.install();
    // Local id 1 means nothing to the server, so nothing may leave until its table maps the name.
    EXPECT_FALSE(net_channels_send(chat, nullptr, kByte, 1));
    ASSERT_TRUE(table_read(Body().u16(1).entry(30, "demo:chat").bytes));
    EXPECT_TRUE(net_channels_send(chat, nullptr, kByte, 1));
    ASSERT_EQ(client.sent().size(), 1u);
    // The name is mapped to 30 by the table, although the channel was registered before the
    // transport existed.
    EXPECT_EQ(envelope_id(client.sent()[0]), 30);
    client.remove();
}

TEST_F(ChannelsTest, ServerAnnouncesItsTableWhenChannelsChange) {
    FakeServerTransport server;
    server.install();
    server.player_add(peer_of(1), "alice", true, false, true);
    server.player_add(peer_of(2), "bob", true, false, true);
    // A closing player is passed over when a table goes out, which is why one recipient is
    // expected below.
    server.player_set_closing(peer_of(2), true);
    const uint16_t a = reg("demo:a");
    reg("demo:b", NET_CHANNEL_DATAGRAM);
    EXPECT_EQ(reg("demo:a"), 0); // a refused registration announces nothing
    // One table for each successful registration, none for the duplicate.
    EXPECT_EQ(server.tables().size(), 2u);
    EXPECT_EQ(server.last_table_recipients(), 1u);
    EXPECT_TRUE(net_channels_unregister(a));
    // The second attempt finds the slot free, changes nothing and so announces nothing; the total
    // stays at 3.
    EXPECT_FALSE(net_channels_unregister(a));
    const std::vector<std::vector<uint8_t>> tables = server.tables();
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0], Body().u16(1).entry(1, "demo:a").bytes);
    // Every announcement is the full list in order of id, not just the change.
    EXPECT_EQ(tables[1], Body().u16(2).entry(1, "demo:a").entry(2, "demo:b").bytes);
    EXPECT_EQ(tables[2], Body().u16(1).entry(2, "demo:b").bytes);
    server.remove();
}

// ---- the table written and read back ------------------------------------------------------------------------

TEST_F(ChannelsTest, TableWrittenByTheServerMapsTheClientByName) {
    FakeServerTransport server;
    server.install();
    reg("demo:chat");
    reg("demo:spare");
    reg("demo:pos", NET_CHANNEL_DATAGRAM);
    reg("other:sync");
    // Leaves a gap at id 2, so the table must carry explicit ids; counting positions would give
    // the later channels wrong numbers.
    net_channels_unregister(2);
    const std::vector<uint8_t> body = table_write();
    // Three of the four remain, and the freed id is left out of both the count and the entries.
    EXPECT_EQ(body, Body().u16(3).entry(1, "demo:chat").entry(3, "demo:pos").entry(4, "other:sync").bytes);
    EXPECT_LE(body.size(), NET_CHANNELS_TABLE_MAX);
    server.remove();

    // The client registers its channels in another order, and one the server lacks.
    restart();
    FakeClientTransport client;
    client.install();
    const uint16_t sync = reg("other:sync");
    const uint16_t mine = reg("client:only");
    const uint16_t chat = reg("demo:chat");
    const uint16_t pos = reg("demo:pos", NET_CHANNEL_DATAGRAM);
    ASSERT_TRUE(table_read(body));

    // The results are not checked one by one: mine is unknown to the server and sends nothing, so
    // three envelopes are expected from four calls.
    for (uint16_t local : {sync, mine, chat, pos}) {
        net_channels_send(local, nullptr, kByte, 1);
    }
    const std::vector<fake_sent_t> sent = client.sent();
    ASSERT_EQ(sent.size(), 3u);
    // In sending order: sync is 4 on the server, chat 1 and pos 3, while here they are 1, 3 and 4.
    EXPECT_EQ(envelope_id(sent[0]), 4);
    EXPECT_EQ(envelope_id(sent[1]), 1);
    EXPECT_EQ(envelope_id(sent[2]), 3);

    // Messages from the server come back to the local channels through the same mapping.
    receive(nullptr, Body().u16(1).raw({9, 8}).bytes);
    receive(nullptr, Body().u16(4).bytes);
    receive(nullptr, Body().u16(2).raw({1}).bytes); // unregistered on the server: not mapped here
    ASSERT_EQ(g_received.size(), 2u);
    // Server id 1 names demo:chat, so the message lands on local id 3, not on the local channel 1,
    // which is other:sync.
    EXPECT_EQ(g_received[0].channel, chat);
    EXPECT_EQ(g_received[0].payload, (std::vector<uint8_t>{9, 8}));
    EXPECT_EQ(g_received[1].channel, sync);
    EXPECT_TRUE(g_received[1].payload.empty());
    // An id that is valid but not mapped is dropped without the warning kept for unreadable
    // messages.
    EXPECT_EQ(logs().find("cannot be read"), std::string::npos);
    client.remove();
}

TEST_F(ChannelsTest, TableReadingIsBoundedByTheBody) {
    FakeClientTransport client;
    client.install();
    // 5 + 58 = 63 characters, the longest legal name, so that one more letter makes an entry too
    // long.
    const std::string name63 = "demo:" + std::string(58, 'x');
    const uint16_t a = reg("demo:a");
    const uint16_t b = reg("demo:b");
    const uint16_t c = reg("demo:c");
    const uint16_t prefix = reg(name63.c_str());
    // Finds the wire id of a local channel from outside: it sends one byte and reads the id off
    // the envelope. 0 means that the send was refused, so the channel is not mapped.
    auto wire_of = [&](uint16_t local) -> int {
        client.clear_sent();
        if (!net_channels_send(local, nullptr, kByte, 1)) {
            return 0;
        }
        EXPECT_EQ(client.sent().size(), 1u);
        return envelope_id(client.sent().back());
    };

    // Count 3 with two complete entries: the two count, the read fails.
    Body cut = Body().u16(3).entry(5, "demo:a").entry(6, "demo:b");
    // A third entry with id 7 that announces a name of 6 bytes but brings only 2.
    cut.bytes.insert(cut.bytes.end(), {7, 0, 6, 0, 'd', 'e'});
    EXPECT_FALSE(table_read(cut.bytes));
    EXPECT_THAT(logs(), HasSubstr("Channel table is cut off after 2 of 3 entries"));
    // Entries read before the cut are kept, even though the read as a whole reports failure.
    EXPECT_EQ(wire_of(a), 5);
    EXPECT_EQ(wire_of(b), 6);
    EXPECT_EQ(wire_of(c), 0);

    // An unreadable count keeps the previous table.
    EXPECT_FALSE(table_read({1}));
    EXPECT_THAT(logs(), HasSubstr("Channel table cannot be read; keeping the previous one"));
    EXPECT_EQ(wire_of(a), 5);

    // Ids outside 1..64 and names too long to be channel names are skipped; a later entry with the same id
    // replaces an earlier one; a name announced twice takes its lowest id.
    const Body odd = Body()
                         .u16(7)
                         .entry(0, "demo:a")
                         .entry(65, "demo:b")
                         .entry(0xFFFF, "demo:c")
                         .entry(9, name63 + "y")
                         .entry(20, "demo:old")
                         .entry(20, "demo:c")
                         .entry(40, "demo:c");
    EXPECT_TRUE(table_read(odd.bytes));
    // The four are ids 0, 65 and 0xFFFF and the name of 64 characters.
    EXPECT_THAT(logs(), HasSubstr("Channel table: skipped 4 entries"));
    // A new table replaces the old one: demo:a had wire id 5, and its entry here is skipped, so it
    // now has none.
    EXPECT_EQ(wire_of(a), 0);
    EXPECT_EQ(wire_of(b), 0);
    // Id 20 first named demo:old, then demo:c; id 40 names demo:c as well, and the lower of 20 and
    // 40 wins.
    EXPECT_EQ(wire_of(c), 20);
    EXPECT_EQ(wire_of(prefix), 0); // the over-long name is not cut down to match
    // Received ids follow the same mapping: 40 names demo:c too, but demo:c is mapped to 20.
    receive(nullptr, Body().u16(20).bytes);
    receive(nullptr, Body().u16(40).bytes);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].channel, c);

    // A count far beyond the body reads what is there and stops.
    EXPECT_FALSE(table_read(Body().u16(0xFFFF).entry(1, "demo:b").bytes));
    // The count promises 65535 entries and one is there: that one is mapped, and the read still
    // reports failure.
    EXPECT_EQ(wire_of(b), 1);
    client.remove();
}

TEST_F(ChannelsTest, TableReadReportsMatchesAtDebugLevel) {
    TempDir dir;
    // Writes to a real log in a temporary directory at debug level, since the line checked at the
    // end is a debug message.
    ASSERT_NE(logger_init(dir.path().c_str(), LOG_DEBUG, false, "channels"), nullptr);
    FakeClientTransport client;
    client.install();
    reg("demo:a");
    reg("demo:b");
    // Three names are offered, and of the two channels registered here only demo:b is among them.
    EXPECT_TRUE(table_read(Body().u16(3).entry(1, "demo:b").entry(2, "x:y").entry(3, "x:z").bytes));
    client.remove();
    logger_get()->set_level(LOG_INFO);
    // Shut down before reading, so that the log is closed when its text is collected.
    logger_shutdown();
    std::string text;
    // Reads whatever files are in the directory, so the test need not know how the log file is
    // named.
    for (const auto &file : std::filesystem::directory_iterator(dir.path())) {
        text += test_read_text(file.path().string());
    }
    EXPECT_THAT(text, HasSubstr("[D][NetChannels] Server offers 3 channel(s); 1 of ours matched by name"));
}

// ---- receiving ---------------------------------------------------------------------------------------------------

TEST_F(ChannelsTest, ServerDispatchesToTheLocalChannelWithTheSender) {
    FakeServerTransport server;
    server.install();
    int user_a = 0;
    int user_b = 0;
    // Merely an address to recognise later. The test compares it and never looks through it, so
    // any distinct pointer will do.
    plugin_context_t *owner = reinterpret_cast<plugin_context_t *>(&user_b);
    // Takes ids 1 to 6, so that the channel under test gets an id other than the first.
    for (int i = 1; i <= 6; ++i) {
        reg(("demo:fill" + std::to_string(i)).c_str());
    }
    const uint16_t seven = reg("demo:seven", NET_CHANNEL_RELIABLE, &user_a, owner);
    ASSERT_EQ(seven, 7);
    const uint16_t last = net_channels_register(nullptr, "demo:last", NET_CHANNEL_DATAGRAM, unregister_self, &user_b);

    const net_peer_t alice = peer_of(0xA1, 0x1A);
    receive(&alice, Body().u16(7).raw({1, 2, 3}).bytes);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].channel, 7);
    EXPECT_TRUE(net_peer_equals(&g_received[0].peer, &alice));
    EXPECT_EQ(g_received[0].payload, (std::vector<uint8_t>{1, 2, 3}));
    // The owner and user pointers given at registration come back unchanged with each message.
    EXPECT_EQ(g_received[0].user, &user_a);
    EXPECT_EQ(g_received[0].owner, owner);

    // No peer given: the handler sees the zero peer.
    receive(nullptr, Body().u16(7).bytes);
    ASSERT_EQ(g_received.size(), 2u);
    const net_peer_t zero{};
    EXPECT_TRUE(net_peer_equals(&g_received[1].peer, &zero));

    // A handler may unregister (or send, or register) from inside: it runs without the lock.
    receive(&alice, Body().u16(last).bytes);
    ASSERT_EQ(g_received.size(), 3u);
    // The handler removed its own channel, so the name is gone by the time receive() returns.
    EXPECT_EQ(net_channels_find("demo:last"), 0);
    receive(&alice, Body().u16(last).bytes); // now free: dropped silently
    EXPECT_EQ(g_received.size(), 3u);
    EXPECT_EQ(logs().find("cannot be read"), std::string::npos);
    server.remove();
}

TEST_F(ChannelsTest, ClientDropsUnmappedIdsSilently) {
    FakeClientTransport client;
    client.install();
    const uint16_t chat = reg("demo:chat");
    logs();
    // Before any table, no server id maps to anything, the local id included.
    receive(nullptr, Body().u16(chat).raw({1}).bytes);
    ASSERT_TRUE(table_read(Body().u16(1).entry(9, "demo:chat").bytes));
    // After the table, 9 is the one id that is mapped; the local id 1 and the neighbouring 10
    // still lead nowhere.
    receive(nullptr, Body().u16(chat).raw({2}).bytes);
    receive(nullptr, Body().u16(10).raw({3}).bytes);
    receive(nullptr, Body().u16(9).raw({4}).bytes);
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].channel, chat);
    EXPECT_EQ(g_received[0].payload, (std::vector<uint8_t>{4}));
    // None of the dropped messages may leave a line in the log, since they are well formed.
    EXPECT_EQ(logs(), "");
    client.remove();
}

TEST_F(ChannelsTest, UnreadableEnvelopesAreDroppedWithARateLimitedWarning) {
    FakeServerTransport server;
    server.install();
    reg("demo:chat");
    // Empty, half an id, then the ids 0, 65 and 0xFFFF, which lie outside 1 to 64.
    const std::vector<std::vector<uint8_t>> bodies = {
        {}, {1}, Body().u16(0).raw({1}).bytes, Body().u16(65).bytes, Body().u16(0xFFFF).bytes};
    for (const std::vector<uint8_t> &body : bodies) {
        receive(nullptr, body);
    }
    EXPECT_TRUE(g_received.empty());
    const std::string text = logs();
    // The first body is the empty one, hence 0 bytes; with no id to read the message reports 0.
    EXPECT_THAT(text, HasSubstr("Dropped a plugin message that cannot be read (0 bytes, channel id 0)"));
    // The other four fall in the same interval and are only counted.
    EXPECT_THAT(text, Not(HasSubstr("channel id 65")));
    server.remove();
}

// ---- peers ---------------------------------------------------------------------------------------------------------

TEST_F(ChannelsTest, PeerEquality) {
    const net_peer_t a = peer_of(1, 2);
    const net_peer_t same = peer_of(1, 2);
    // Differs in byte 15 alone, so a comparison that stopped early would call the two equal.
    const net_peer_t last_differs = peer_of(1, 3);
    EXPECT_TRUE(net_peer_equals(&a, &same));
    EXPECT_TRUE(net_peer_equals(&a, &a));
    EXPECT_FALSE(net_peer_equals(&a, &last_differs));
    EXPECT_FALSE(net_peer_equals(&a, nullptr));
    EXPECT_FALSE(net_peer_equals(nullptr, &a));
    EXPECT_TRUE(net_peer_equals(nullptr, nullptr));
}

TEST_F(ChannelsTest, PeerInfoComesFromTheTransport) {
    net_peer_info_t info;
    // Filled with a non-zero pattern, so that the zeros checked below must have been written by
    // the call.
    std::memset(&info, 0x7F, sizeof info);
    EXPECT_FALSE(net_channels_peer_info(nullptr, &info)); // no transport; the record is still zeroed
    EXPECT_EQ(info.name[0], '\0');
    EXPECT_EQ(info.playing, 0);
    EXPECT_FALSE(net_channels_peer_info(nullptr, nullptr));

    FakeClientTransport client;
    client.install();
    client.set_synced(false);
    // On a client the other side is the server, so no peer needs to be named.
    ASSERT_TRUE(net_channels_peer_info(nullptr, &info));
    EXPECT_STREQ(info.name, "server");
    // Connected but not yet synced counts as present and not playing; playing follows when the
    // fake is set to synced.
    EXPECT_EQ(info.playing, 0);
    client.set_synced(true);
    ASSERT_TRUE(net_channels_peer_info(nullptr, &info));
    EXPECT_EQ(info.playing, 1);
    client.set_connected(false);
    // Without a connection there is no peer to describe, even though the transport is still
    // installed.
    EXPECT_FALSE(net_channels_peer_info(nullptr, &info));
    client.remove();

    FakeServerTransport server;
    server.install();
    const net_peer_t alice = peer_of(1);
    const net_peer_t stranger = peer_of(2);
    server.player_add(alice, "alice", true, true, false);
    ASSERT_TRUE(net_channels_peer_info(&alice, &info));
    EXPECT_STREQ(info.name, "alice");
    EXPECT_EQ(info.playing, 1);
    EXPECT_EQ(info.god_mode, 1);
    // info still holds alice's data, so it is filled again to show that a failed lookup clears it.
    std::memset(&info, 0x7F, sizeof info);
    EXPECT_FALSE(net_channels_peer_info(&stranger, &info));
    EXPECT_EQ(info.name[0], '\0');
    EXPECT_FALSE(net_channels_peer_info(nullptr, &info)); // asked as the zero peer: nobody
    server.remove();
}

// ---- a short corpus run of the two body readers -----------------------------------------------------------------

struct SplitMix64 {
    // The whole state of the generator: the same start value gives the same sequence, so a failing
    // run can be repeated.
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives a number from 0 to n - 1, or 0 when n is 0, which avoids a division by zero.
    size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
};

// Damages the body in one of five ways, chosen at random. Each way copes with an empty body, which
// an earlier cut may have left behind.
void mutate(std::vector<uint8_t> &bytes, SplitMix64 &rng) {
    // Values at the edges that matter to the readers: around the highest channel id 64, and at the
    // ends of the byte and 16-bit ranges.
    static const uint16_t kOdd[] = {0, 1, 63, 64, 65, 0xFF, 0x100, 0x7FFF, 0xFFFF};
    switch (rng.below(5)) {
    case 0: // flip a few bytes
        for (size_t n = 1 + rng.below(4); n > 0 && !bytes.empty(); --n) {
            // The value XORed in is 1 to 255, never 0, so each flip really changes the byte it
            // hits.
            bytes[rng.below(bytes.size())] ^= static_cast<uint8_t>(1 + rng.below(255));
        }
        break;
    case 1: // cut the body short
        // The new length runs from 0 up to the present size, so now and then the body stays whole.
        bytes.resize(rng.below(bytes.size() + 1));
        break;
    case 2: { // overwrite a u16 (a count, an id or a length) with an odd value
        if (bytes.size() >= 2) {
            const uint16_t v = kOdd[rng.below(std::size(kOdd))];
            // Leaves room for the second byte: with 2 bytes the start can only be 0, with 10 it is
            // 0 to 8.
            const size_t at = rng.below(bytes.size() - 1);
            bytes[at] = static_cast<uint8_t>(v);
            bytes[at + 1] = static_cast<uint8_t>(v >> 8);
        }
        break;
    }
    case 3: { // drop a run of bytes
        if (!bytes.empty()) {
            const size_t at = rng.below(bytes.size());
            // Stops at the end of the body: from position 8 of 10 at most 2 bytes are dropped,
            // whatever length was drawn.
            const size_t n = std::min(bytes.size() - at, 1 + rng.below(8));
            bytes.erase(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
        }
        break;
    }
    default: { // repeat a run of bytes
        if (!bytes.empty()) {
            const size_t at = rng.below(bytes.size());
            const size_t n = std::min(bytes.size() - at, 1 + rng.below(16));
            // Copied out first, because a vector must not be given a range of its own elements to
            // insert.
            const std::vector<uint8_t> run(bytes.begin() + static_cast<long>(at),
                                           bytes.begin() + static_cast<long>(at + n));
            bytes.insert(bytes.begin() + static_cast<long>(at), run.begin(), run.end());
        }
        break;
    }
    }
}

TEST_F(ChannelsTest, MutatedBodiesKeepTheMappingConsistent) {
    FakeClientTransport client;
    client.install();
    // demo:x is missing from the table below and demo:y is offered there without being registered,
    // so both kinds of unmatched name are present.
    const char *const names[] = {"demo:chat", "demo:pos", "other:sync", "demo:x"};
    std::vector<uint16_t> locals;
    for (const char *name : names) {
        locals.push_back(reg(name));
    }
    const std::vector<uint8_t> table =
        Body().u16(4).entry(3, "other:sync").entry(9, "demo:chat").entry(10, "demo:pos").entry(64, "demo:y").bytes;
    const std::vector<uint8_t> envelope = Body().u16(9).raw({1, 2, 3, 4}).bytes;

    // A fixed seed keeps the 3000 runs the same each time, and the run number in a failure message
    // is enough to find the case again.
    SplitMix64 rng{0xC4A7};
    int accepted = 0;
    int refused = 0;
    // The ASSERT macros leave the test at once, while HasFailure() ends the loop after a failed
    // EXPECT, so one fault is not reported thousands of times.
    for (int run = 0; run < 3000 && !HasFailure(); ++run) {
        std::vector<uint8_t> bytes = table;
        // Starts from the intact table each time and applies one to three changes, so the damage
        // does not add up from run to run.
        for (size_t n = 1 + rng.below(3); n > 0; --n) {
            mutate(bytes, rng);
        }
        (table_read(bytes) ? accepted : refused)++;
        // Whatever the body said, each channel either has no wire id or one in 1..64 that maps back to it.
        for (uint16_t local : locals) {
            client.clear_sent();
            // No wire id is a valid outcome: the damage may have removed or renamed the channel's
            // entry.
            if (!net_channels_send(local, nullptr, kByte, 1)) {
                continue;
            }
            ASSERT_EQ(client.sent().size(), 1u);
            const uint16_t wire = envelope_id(client.sent().back());
            ASSERT_TRUE(wire >= 1 && wire <= 64) << "run " << run;
            g_received.clear();
            // Sends the wire id back in as if it came from the server; it must reach the very
            // channel it was taken from.
            receive(nullptr, Body().u16(wire).bytes);
            ASSERT_EQ(g_received.size(), 1u) << "run " << run;
            ASSERT_EQ(g_received[0].channel, local) << "run " << run;
        }

        // A mutated envelope reaches at most one registered channel, with exactly the bytes after the id.
        std::vector<uint8_t> message = envelope;
        mutate(message, rng);
        g_received.clear();
        receive(nullptr, message);
        ASSERT_LE(g_received.size(), 1u);
        if (!g_received.empty()) {
            // A dispatched message must have had a complete id, so anything shorter than two bytes
            // cannot get here.
            ASSERT_GE(message.size(), 2u);
            EXPECT_NE(std::find(locals.begin(), locals.end(), g_received[0].channel), locals.end());
            EXPECT_TRUE(std::equal(message.begin() + 2, message.end(), g_received[0].payload.begin(),
                                   g_received[0].payload.end()));
        }
        if (run % 500 == 0) {
            logs(); // keep the captured log small
        }
    }
    // Both outcomes must occur often, or the random changes would be testing just one path of the
    // reader.
    EXPECT_GT(accepted, 100);
    EXPECT_GT(refused, 100);
    client.remove();
}

} // namespace
