// Frames over a real socket pair: assembly across arbitrary cuts, the 8 MiB limit on both sides, the handler's
// stop, closing, the send buffer's compaction, its backlog warning and its hard cap, and datagram headers.
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "net/packet.h"
#include "net/stream.h"
#include "tests/net/net_test_support.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <unistd.h>

namespace {

// Exercises the net_stream functions on one end of a socket pair while the test plays the remote
// peer on the other, then checks the datagram functions on plain byte arrays. Expected wire bytes
// come from frame_bytes, which writes length, type and payload itself, and from pattern, whose
// output depends only on its arguments. Received frames go through the callback into a Collector,
// passed as the user pointer, which copies them and can stop the receive loop. The fixture gives
// each stream test its own sockets and zeroed stream; tests reach into the stream's counters to
// check buffering that the wire does not show.
struct Frame {
    uint16_t type;
    std::vector<uint8_t> payload;
    bool null_payload;
    // null_payload is left out of the comparison, so a test that cares whether the handler got a
    // null pointer has to check that field on its own.
    bool operator==(const Frame &o) const { return type == o.type && payload == o.payload; }
};

struct Collector {
    std::vector<Frame> frames;
    size_t stop_after = SIZE_MAX; // returns false for the frame that makes this many

    // The payload is copied because the collector outlives the callback. The frame is stored
    // before the count is compared, so the frame that stops the loop is kept too: with stop_after
    // 1, the first frame makes the size 1, and 1 < 1 returns false. A null payload comes with
    // length 0 and gives an empty vector.
    static bool handle(uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
        Collector *c = static_cast<Collector *>(user);
        c->frames.push_back({type, std::vector<uint8_t>(payload, payload + length), payload == nullptr});
        return c->frames.size() < c->stop_after;
    }
};

// The length field counts the payload alone, not the 6 header bytes, so a one-byte payload gives a
// 7-byte frame that starts with length 1.
std::vector<uint8_t> frame_bytes(uint16_t type, const std::vector<uint8_t> &payload) {
    Wire w;
    w.u32(payload.size()).u16(type).raw(payload.data(), payload.size());
    return w.bytes;
}

// The same seed always gives the same bytes, and a shorter result is a prefix of a longer one.
// Tests can therefore rebuild what they sent instead of keeping it.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of a generator that wraps at 32 bits repeat
        // after short periods, which could hide bytes delivered at the wrong offset.
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// The stream under test owns side a for the whole test; side b is the peer, driven with raw sends
// and drains or with a second stream. A failed SetUp skips the test body, but TearDown still runs,
// so freeing has to work on a zeroed stream as well.
class StreamTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.ok());
        stream.socket = &pair.a;
    }
    void TearDown() override { net_stream_buffers_free(&stream); }

    SocketPair pair;
    net_stream_t stream{};
    Collector collector;
};

// The throttle is one for the whole process (each test starts with it open): the big frame warns, and the frame after
// it, past the threshold as well, is throttled.
TEST_F(StreamTest, TheBacklogWarningIsThrottledAndTheFrameStillQueued) {
    const std::vector<uint8_t> body = pattern(PACKET_FRAME_MAX, 3);
    // EXPECT is used inside the lambda because a fatal ASSERT returns without a value, which does
    // not compile in a function that returns a string.
    auto append_logged = [&](size_t size) {
        log_capture_begin();
        EXPECT_TRUE(net_stream_out_append(&stream, PACKET_CHUNK_DATA, body.data(), size));
        return log_capture_end();
    };
    EXPECT_EQ(append_logged(4096).find("queued unsent"), std::string::npos); // under the threshold
    const std::string warned = append_logged(body.size());
    const std::string throttled = append_logged(4096);
    // Nothing is flushed here, so every append stays queued: three 6-byte headers, two bodies of
    // 4096 and one of the largest size.
    EXPECT_EQ(stream.queued, 3 * 6 + 4096 * 2 + PACKET_FRAME_MAX);
    size_t lines = 0;
    // Each search starts one past the previous hit, so the loop counts every occurrence and a
    // doubled warning would show as 2.
    for (size_t at = warned.find("queued unsent"); at != std::string::npos; at = warned.find("queued unsent", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << warned;
    // The figure includes headers and the earlier frame: 4096 + 6 + 8388608 + 6 = 8392716 bytes.
    EXPECT_NE(warned.find("A connection has 8 MB (8392716 bytes) queued unsent — the peer is not draining"),
              std::string::npos)
        << warned;
    EXPECT_EQ(throttled.find("queued unsent"), std::string::npos) << throttled;
}

// The four frames take 14, 6, 306 and 70006 bytes, 70332 in all, and each byte gets its own
// receive call. The stream must therefore keep a half-read header or payload between calls, and
// the empty frame has to be delivered on its last header byte, since no payload byte follows to
// trigger it.
TEST_F(StreamTest, FramesArrivingOneByteAtATimeAreAssembledAcrossCalls) {
    const std::vector<Frame> sent = {
        {PACKET_PING, pattern(8, 1), false},
        {PACKET_ASSETS_END, {}, true},
        {PACKET_MESSAGE, pattern(300, 2), false},
        {PACKET_CHUNK_DATA, pattern(70000, 3), false},
    };
    std::vector<uint8_t> bytes;
    for (const Frame &f : sent) {
        const std::vector<uint8_t> one = frame_bytes(f.type, f.payload);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    size_t delivered_at_byte = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        pair.send_b(&bytes[i], 1);
        const size_t before = collector.frames.size();
        ASSERT_EQ(net_stream_recv(&stream, Collector::handle, &collector), NET_STREAM_IDLE);
        if (collector.frames.size() != before) {
            delivered_at_byte = i; // a frame is handed on only once its last byte is in
            // One new byte can complete one frame at most.
            ASSERT_EQ(collector.frames.size(), before + 1);
        }
        // Partial progress stays within bounds after every call: at most 6 header bytes, and never
        // more payload than the header announced.
        ASSERT_LE(stream.header_count, 6u);
        ASSERT_LE(stream.payload_count, stream.payload_length);
    }
    // The variable holds the index of the latest delivery, so this checks the last frame: it
    // arrived with byte 70331, not before.
    EXPECT_EQ(delivered_at_byte, bytes.size() - 1);
    ASSERT_EQ(collector.frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(collector.frames[i], sent[i]) << i;
    }
    EXPECT_TRUE(collector.frames[1].null_payload) << "a zero-length frame has no payload";
    EXPECT_FALSE(collector.frames[0].null_payload);
    EXPECT_NE(stream.last_receive_ms, 0u);
}

TEST_F(StreamTest, SeveralFramesInOneReadAndAHandlerThatStops) {
    std::vector<uint8_t> bytes = frame_bytes(PACKET_PING, pattern(8, 5));
    const std::vector<uint8_t> second = frame_bytes(PACKET_PONG, pattern(8, 6));
    const std::vector<uint8_t> third = frame_bytes(PACKET_GODMODE, {1});
    bytes.insert(bytes.end(), second.begin(), second.end());
    bytes.insert(bytes.end(), third.begin(), third.end());
    pair.send_b(bytes);

    // Stopping after the ping leaves the 14-byte pong and the 7-byte third frame unread. A
    // header_count of 0 shows that the stream did not read ahead into them, so whoever takes over
    // the socket finds it at a frame boundary.
    collector.stop_after = 1;
    EXPECT_EQ(net_stream_recv(&stream, Collector::handle, &collector), NET_STREAM_STOPPED);
    ASSERT_EQ(collector.frames.size(), 1u);
    EXPECT_EQ(collector.frames[0].type, PACKET_PING);
    EXPECT_EQ(stream.header_count, 0u) << "the next frames were left in the socket";

    // The limit has to be lifted before the second call: the collector still holds the ping, so
    // with stop_after 1 the pong would make the size 2 and stop the loop again.
    collector.stop_after = SIZE_MAX;
    EXPECT_EQ(net_stream_recv(&stream, Collector::handle, &collector), NET_STREAM_IDLE);
    ASSERT_EQ(collector.frames.size(), 3u);
    EXPECT_EQ(collector.frames[1].type, PACKET_PONG);
    EXPECT_EQ(collector.frames[2].payload, std::vector<uint8_t>{1});
}

TEST_F(StreamTest, TheEightMebibyteLimitHoldsOnBothSides) {
    const std::vector<uint8_t> largest = pattern(PACKET_FRAME_MAX, 7);
    // The vector holds one byte less than the size passed, so the size must be refused before the
    // payload is read.
    EXPECT_FALSE(net_stream_out_append(&stream, PACKET_CHUNK_DATA, largest.data(), PACKET_FRAME_MAX + 1ull));
    EXPECT_EQ(stream.queued, 0u);
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_CHUNK_DATA, largest.data(), largest.size()));

    // Through the pair: the sender flushes what the socket takes while a receiver on the other end reads.
    net_stream_t receiver{};
    receiver.socket = &pair.b;
    bool all_sent = false;
    // Both ends run on this one thread, so sending and receiving alternate; waiting for the whole
    // frame to be sent first could hang once the socket is full. The round limit turns a stall
    // into a failed check instead of an endless loop.
    for (int round = 0; round < 100000 && collector.frames.empty(); ++round) {
        ASSERT_TRUE(net_stream_flush(&stream, &all_sent));
        ASSERT_NE(net_stream_recv(&receiver, Collector::handle, &collector), NET_STREAM_CLOSED);
    }
    EXPECT_TRUE(all_sent);
    ASSERT_EQ(collector.frames.size(), 1u);
    EXPECT_EQ(collector.frames[0].payload, largest);
    // TearDown frees only the fixture's stream, so a local stream's buffers are freed by the test.
    net_stream_buffers_free(&receiver);

    // A header announcing one byte more closes the connection before anything is allocated.
    log_capture_begin();
    pair.send_b(Wire().u32(PACKET_FRAME_MAX + 1ull).u16(PACKET_CHUNK_DATA).fill(64, 0).bytes);
    EXPECT_EQ(net_stream_recv(&stream, Collector::handle, &collector), NET_STREAM_CLOSED);
    // This stream has only sent so far, so a null payload buffer shows that the bad header caused
    // no allocation.
    EXPECT_EQ(stream.payload, nullptr);
    EXPECT_NE(log_capture_end().find("Oversized frame (8388609 bytes), closing the connection"), std::string::npos);
}

TEST_F(StreamTest, ClosedPeersAndErrorsEndTheStream) {
    // A close in the middle of a payload, and a plain close, are both the end of the connection.
    pair.send_b(Wire().u32(100).u16(PACKET_MESSAGE).fill(40, 'x').bytes);
    // Only 40 of the 100 announced bytes are there, so the call returns idle and remembers its
    // place. The close that follows must then discard those 40 bytes rather than deliver them as a
    // short message.
    EXPECT_EQ(net_stream_recv(&stream, Collector::handle, &collector), NET_STREAM_IDLE);
    EXPECT_EQ(stream.payload_count, 40u);
    pair.close_b();
    EXPECT_EQ(net_stream_recv(&stream, Collector::handle, &collector), NET_STREAM_CLOSED);
    EXPECT_TRUE(collector.frames.empty()) << "a frame is never delivered partially";

    // A zeroed stream has no socket, and receiving on it reports a closed connection.
    net_stream_t none{};
    EXPECT_EQ(net_stream_recv(&none, Collector::handle, &collector), NET_STREAM_CLOSED);
    EXPECT_EQ(net_stream_recv(&stream, nullptr, nullptr), NET_STREAM_CLOSED);
}

// A handler may close the connection and free the stream's buffers; the stream must not touch what it freed.
TEST_F(StreamTest, AHandlerThatFreesTheStreamStopsTheLoopCleanly) {
    pair.send_b(frame_bytes(PACKET_HANDSHAKE_RESPONSE, pattern(75, 9)));
    pair.send_b(frame_bytes(PACKET_PING, pattern(8, 9)));
    // The user pointer is the stream itself, so the buffers go away while net_stream_recv is still
    // running. Returning false is what tells the loop to stop; the ping already waiting in the
    // socket would otherwise be read next.
    const auto closer = [](uint16_t, const uint8_t *, uint32_t, void *user) {
        net_stream_buffers_free(static_cast<net_stream_t *>(user));
        return false;
    };
    EXPECT_EQ(net_stream_recv(&stream, closer, &stream), NET_STREAM_STOPPED);
    EXPECT_EQ(stream.payload, nullptr);
    EXPECT_EQ(stream.socket, &pair.a) << "the socket is the owner's";
}

TEST_F(StreamTest, AppendQueuesHeaderAndPayloadAndGrowsByDoubling) {
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_GODMODE, "\x01", 1));
    EXPECT_EQ(stream.capacity, 1024u);
    EXPECT_EQ(stream.queued, 7u);
    EXPECT_EQ(std::vector<uint8_t>(stream.send_buffer, stream.send_buffer + 7), frame_bytes(PACKET_GODMODE, {1}));
    // A null payload is accepted with size 0 and queues a bare 6-byte header, taking the count
    // from 7 to 13. With size 3, as below, it is refused.
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_ASSETS_END, nullptr, 0));
    EXPECT_EQ(stream.queued, 13u);
    EXPECT_FALSE(net_stream_out_append(&stream, PACKET_MESSAGE, nullptr, 3));
    const std::vector<uint8_t> big = pattern(3000, 1);
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_MESSAGE, big.data(), big.size()));
    // The queue now needs 13 + 6 + 3000 = 3019 bytes, so the capacity doubles twice, from 1024
    // through 2048 to 4096.
    EXPECT_EQ(stream.capacity, 4096u);

    net_stream_t fresh{};
    fresh.socket = &pair.a;
    ASSERT_TRUE(net_stream_out_append(&fresh, PACKET_MESSAGE, big.data(), big.size()));
    EXPECT_EQ(fresh.capacity, 4096u) << "a first buffer too big for 1024 bytes starts at 2048, doubled";
    net_stream_buffers_free(&fresh);
    EXPECT_EQ(fresh.send_buffer, nullptr);
    // The fields are unsigned, so a sum of 0 checks all three at once. The socket pointer
    // survives, since freeing the buffers does not touch what the stream does not own.
    EXPECT_EQ(fresh.queued + fresh.capacity + fresh.sent_offset, 0u);
    EXPECT_EQ(fresh.socket, &pair.a);
}

TEST_F(StreamTest, FlushCompactsOnlyWhenHalfHasBeenSent) {
    std::vector<uint8_t> body = pattern(94, 4);
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_MESSAGE, body.data(), body.size()));
    ASSERT_EQ(stream.queued, 100u);
    // The copy is taken first because compaction overwrites the front of the send buffer.
    const std::vector<uint8_t> queued(stream.send_buffer, stream.send_buffer + 100);
    pair.fill_a(); // every send would block from here on

    // As after a flush that sent 40 of 100 bytes: nothing moves.
    stream.sent_offset = 40;
    bool all_sent = true;
    // A full socket is not a failure: flush returns true and reports the unsent rest through
    // all_sent. With no byte able to leave, sent_offset changes only through compaction.
    ASSERT_TRUE(net_stream_flush(&stream, &all_sent));
    EXPECT_FALSE(all_sent);
    EXPECT_EQ(stream.sent_offset, 40u);
    // queued counts from the start of the buffer and so includes bytes already sent; what still
    // waits is queued - sent_offset, here 100 - 40 = 60.
    EXPECT_EQ(stream.queued, 100u);

    // As after one that sent 60: the 40 unsent bytes move to the front.
    stream.sent_offset = 60;
    ASSERT_TRUE(net_stream_flush(&stream, &all_sent));
    EXPECT_EQ(stream.sent_offset, 0u);
    EXPECT_EQ(stream.queued, 40u);
    EXPECT_EQ(std::vector<uint8_t>(stream.send_buffer, stream.send_buffer + 40),
              std::vector<uint8_t>(queued.begin() + 60, queued.end()));
    EXPECT_EQ(stream.capacity, 1024u) << "the buffer never shrinks";
}

TEST_F(StreamTest, ASlowReaderGetsEveryByteInOrderAcrossCompactions) {
    std::vector<uint8_t> expected;
    std::vector<uint8_t> received;
    uint32_t seed = 1;
    for (int round = 0; round < 200; ++round) {
        for (int k = 0; k < 3; ++k) {
            // Lengths vary from 1 to 20000: seed 1 gives 7920, seed 2 gives 15839 and seed 3 gives
            // 3758. Frame boundaries thus fall at irregular places relative to what the socket
            // takes.
            const std::vector<uint8_t> body = pattern(1 + (seed * 7919u) % 20000, seed);
            ++seed;
            ASSERT_TRUE(net_stream_out_append(&stream, PACKET_BLOCK_UPDATE_BATCH, body.data(), body.size()));
            const std::vector<uint8_t> f = frame_bytes(PACKET_BLOCK_UPDATE_BATCH, body);
            expected.insert(expected.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(net_stream_flush(&stream, nullptr));
        // The send buffer's invariant is sent_offset <= queued <= capacity, and it must hold after
        // every flush, whether or not the data was compacted.
        ASSERT_LE(stream.sent_offset, stream.queued);
        ASSERT_LE(stream.queued, stream.capacity);
        if (round % 3 == 0) { // the reader takes what waits only now and then
            const std::vector<uint8_t> got = pair.drain_b();
            received.insert(received.end(), got.begin(), got.end());
        }
    }
    bool all_sent = false;
    // Draining inside the loop makes room in the socket; without it a flush could stay blocked and
    // all_sent would never become true.
    while (!all_sent) {
        ASSERT_TRUE(net_stream_flush(&stream, &all_sent));
        const std::vector<uint8_t> got = pair.drain_b();
        received.insert(received.end(), got.begin(), got.end());
    }
    const std::vector<uint8_t> rest = pair.drain_b();
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
    // Once everything is sent the queue is back to 0, not left at a fully sent length.
    EXPECT_EQ(stream.queued, 0u);
}

// send_cap stays zero from the fixture, and the stream is then held to
// NET_STREAM_SEND_CAP_DEFAULT. Side b is never drained, so after the socket fills up each append
// adds to the backlog.
TEST_F(StreamTest, APeerThatNeverReadsIsDroppedAtTheCap) {
    strcpy(stream.peer, "203.0.113.9:40000");
    const std::vector<uint8_t> body = pattern(PACKET_FRAME_MAX, 8);
    // A full chunk serve fits: 2 MiB waiting, then a frame of the largest size.
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_CHUNK_DATA, body.data(), 2 << 20));
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_CHUNK_DATA, body.data(), body.size()));

    log_capture_begin();
    uint64_t appended = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(net_stream_flush(&stream, nullptr)) << "flush fails only once the cap is reached";
        if (!net_stream_out_append(&stream, PACKET_CHUNK_DATA, body.data(), 1 << 20)) {
            break;
        }
        ++appended;
    }
    const std::string log = log_capture_end();
    EXPECT_TRUE(stream.overflowed);
    EXPECT_LE(stream.capacity, NET_STREAM_SEND_CAP_DEFAULT) << "memory stays under the cap";
    // The refused frame needed 1 MiB plus its 6-byte header. Adding that to the bytes still
    // waiting must exceed the cap, which shows that the append was not refused too early.
    EXPECT_GT(stream.queued - stream.sent_offset + (1 << 20) + 6, NET_STREAM_SEND_CAP_DEFAULT)
        << "the append that failed was the one that would pass the cap";
    EXPECT_GT(appended, 40u);
    EXPECT_NE(log.find("Closing the connection to 203.0.113.9:40000"), std::string::npos) << log;
    EXPECT_NE(log.find("the peer is not reading"), std::string::npos);

    // From now on the owner's flush fails, which is its signal to close; nothing more is queued.
    EXPECT_FALSE(net_stream_flush(&stream, nullptr));
    // The overflow is permanent: even an 8-byte ping, tiny beside the frames before it, is
    // refused.
    EXPECT_FALSE(net_stream_out_append(&stream, PACKET_PING, body.data(), 8));
}

TEST_F(StreamTest, ASmallerCapAndAnUnnamedPeer) {
    stream.send_cap = 64 * 1024;
    const std::vector<uint8_t> body = pattern(10000, 2);
    log_capture_begin();
    int appended = 0;
    // Nothing is flushed, so the cap alone ends this loop.
    while (net_stream_out_append(&stream, PACKET_MESSAGE, body.data(), body.size())) {
        ++appended;
    }
    const std::string log = log_capture_end();
    EXPECT_EQ(appended, 6); // 6 × 10,006 bytes fit in 65,536, a seventh does not
    // Growth must respect the cap as well as the queued bytes do, so doubling may not take the
    // buffer past 65,536.
    EXPECT_LE(stream.capacity, 64u * 1024);
    EXPECT_NE(log.find("Closing the connection to a peer:"), std::string::npos) << log;
}

TEST_F(StreamTest, TheCapCountsWhatWaitsNotWhatWasSent) {
    stream.send_cap = 64 * 1024;
    const std::vector<uint8_t> body = pattern(10000, 2);
    // A reader that keeps up never meets the cap, however much passes through.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(net_stream_out_append(&stream, PACKET_MESSAGE, body.data(), body.size())) << i;
        ASSERT_TRUE(net_stream_flush(&stream, nullptr));
        pair.drain_b();
    }
    EXPECT_FALSE(stream.overflowed);
}

TEST_F(StreamTest, AFrameInTwoPartsIsTheFrameOfTheirConcatenation) {
    const std::vector<uint8_t> head = {1, 2, 3};
    const std::vector<uint8_t> tail = pattern(2000, 5);
    std::vector<uint8_t> whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    // The header must announce the sum of both parts, 3 + 2000 = 2003, so that the receiver sees
    // one ordinary frame. Two empty parts make an empty frame.
    ASSERT_TRUE(
        net_stream_out_append_parts(&stream, PACKET_ASSETS_CHUNK, head.data(), head.size(), tail.data(), tail.size()));
    ASSERT_TRUE(net_stream_out_append_parts(&stream, PACKET_ASSETS_END, nullptr, 0, nullptr, 0));
    std::vector<uint8_t> expected = frame_bytes(PACKET_ASSETS_CHUNK, whole);
    const std::vector<uint8_t> end = frame_bytes(PACKET_ASSETS_END, {});
    expected.insert(expected.end(), end.begin(), end.end());
    EXPECT_EQ(std::vector<uint8_t>(stream.send_buffer, stream.send_buffer + stream.queued), expected);
    // A missing part with a size, or parts that together pass the frame limit, queue nothing.
    const uint64_t queued = stream.queued;
    EXPECT_FALSE(net_stream_out_append_parts(&stream, PACKET_MESSAGE, head.data(), 3, nullptr, 1));
    EXPECT_FALSE(net_stream_out_append_parts(&stream, PACKET_MESSAGE, nullptr, 1, tail.data(), 1));
    // tail holds only 2000 bytes, so the combined size must be rejected before either part is
    // copied.
    EXPECT_FALSE(net_stream_out_append_parts(&stream, PACKET_MESSAGE, tail.data(), PACKET_FRAME_MAX, tail.data(), 1));
    EXPECT_EQ(stream.queued, queued);
}

TEST_F(StreamTest, RawFramesQueueBehindWhatWaitsAndUnderTheCap) {
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_PING, "12345678", 8));
    // Raw data already contains its frame headers, here two complete frames, and is queued as it
    // stands. An added header would make the peer misread everything after it.
    std::vector<uint8_t> framed = frame_bytes(PACKET_ASSETS_CHUNK, pattern(3000, 1));
    const std::vector<uint8_t> end = frame_bytes(PACKET_ASSETS_END, {});
    framed.insert(framed.end(), end.begin(), end.end());
    ASSERT_TRUE(net_stream_out_append_raw(&stream, framed.data(), framed.size()));
    // Empty raw input succeeds and adds nothing, which the byte comparison below confirms; a null
    // pointer with a size is refused.
    EXPECT_TRUE(net_stream_out_append_raw(&stream, nullptr, 0));
    EXPECT_FALSE(net_stream_out_append_raw(&stream, nullptr, 1));
    std::vector<uint8_t> expected = frame_bytes(PACKET_PING, {'1', '2', '3', '4', '5', '6', '7', '8'});
    expected.insert(expected.end(), framed.begin(), framed.end());
    ASSERT_TRUE(net_stream_flush(&stream, nullptr));
    const std::vector<uint8_t> got = pair.drain_b();
    EXPECT_TRUE(got == expected);

    // The cap holds as it does for appends.
    stream.send_cap = 64 * 1024;
    const std::vector<uint8_t> big = pattern(100 * 1024, 2);
    pair.fill_a();
    log_capture_begin();
    // The block is 102,400 bytes against a cap of 65,536, so it is refused even though the queue
    // was emptied by the earlier flush.
    EXPECT_FALSE(net_stream_out_append_raw(&stream, big.data(), big.size()));
    log_capture_end();
    EXPECT_TRUE(stream.overflowed);
}

TEST_F(StreamTest, AnAdoptedSendBufferIsUsedAndHandedBack) {
    void *spare = mem_alloc(8192);
    ASSERT_NE(spare, nullptr);
    // Adopting passes ownership to the stream, so the test must not free spare while the stream
    // holds it. The capacity passed has to match the allocation, because appends rely on it to
    // decide when to grow.
    net_stream_send_buffer_adopt(&stream, spare, 8192);
    ASSERT_TRUE(net_stream_out_append(&stream, PACKET_GODMODE, "\x01", 1));
    EXPECT_EQ(stream.send_buffer, spare);
    EXPECT_EQ(stream.capacity, 8192u) << "no growth while it fits";
    // A stream that has a buffer frees one it is given rather than leaking it or its own.
    net_stream_send_buffer_adopt(&stream, mem_alloc(64), 64);
    EXPECT_EQ(stream.send_buffer, spare);

    uint64_t capacity = 0;
    // Release passes ownership back to the caller along with the capacity, and drops the 7 bytes
    // still queued. TearDown no longer sees the buffer, so the test frees it below.
    void *back = net_stream_send_buffer_release(&stream, &capacity);
    EXPECT_EQ(back, spare);
    EXPECT_EQ(capacity, 8192u);
    EXPECT_EQ(stream.send_buffer, nullptr);
    EXPECT_EQ(stream.queued + stream.capacity + stream.sent_offset, 0u);
    // With no buffer left, release returns null and sets the capacity to 0, overwriting the 8192
    // from the call before.
    EXPECT_EQ(net_stream_send_buffer_release(&stream, &capacity), nullptr);
    EXPECT_EQ(capacity, 0u);
    mem_free(back);
}

TEST(Datagrams, HeadersAndSizeLimits) {
    // The array is larger than the datagram limit, so the refusals below come from the limit and
    // not from lack of room.
    uint8_t out[NET_DATAGRAM_MAX + 16];
    const uint32_t token = 0xA1B2C3D4;
    const std::vector<uint8_t> body = pattern(1498, 3);

    EXPECT_EQ(net_datagram_write(out, sizeof out, PACKET_PING, &token, body.data(), 8), 14u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 14), Wire().u16(PACKET_PING).u32(token).raw(body.data(), 8).bytes);
    // The limit of 1500 includes the header: 2 type bytes + 4 token bytes + 1494 fit exactly, and
    // one more returns 0. Without a token the body may be 4 bytes longer, 1498.
    EXPECT_EQ(net_datagram_write(out, sizeof out, PACKET_PLAYER_MOVE, &token, body.data(), 1494), 1500u);
    EXPECT_EQ(net_datagram_write(out, sizeof out, PACKET_PLAYER_MOVE, &token, body.data(), 1495), 0u);
    EXPECT_EQ(net_datagram_write(out, sizeof out, PACKET_PLAYER_STATE, nullptr, body.data(), 1498), 1500u);
    EXPECT_EQ(net_datagram_write(out, sizeof out, PACKET_PLAYER_STATE, nullptr, body.data(), 1499), 0u);
    EXPECT_EQ(net_datagram_write(out, 10, PACKET_PONG, nullptr, body.data(), 9), 0u) << "beyond the caller's room";
    EXPECT_EQ(net_datagram_write(out, sizeof out, PACKET_PONG, nullptr, nullptr, 8), 0u);

    uint16_t type = 0;
    uint32_t got_token = 1;
    const uint8_t *got_body = nullptr;
    uint64_t got_size = 0;
    const std::vector<uint8_t> from_client = Wire().u16(PACKET_PING).u32(token).u64(99).bytes;
    ASSERT_TRUE(
        net_datagram_read(from_client.data(), from_client.size(), true, &type, &got_token, &got_body, &got_size));
    EXPECT_EQ(type, PACKET_PING);
    EXPECT_EQ(got_token, token);
    EXPECT_EQ(got_size, 8u);
    // The body is a pointer into the datagram, just past type and token, and not a copy, so it is
    // valid only as long as the datagram's bytes are.
    EXPECT_EQ(got_body, from_client.data() + 6);

    // Discovery carries no token; the server's datagrams carry none either.
    const std::vector<uint8_t> discovery = Wire().u16(PACKET_DISCOVERY_REQUEST).raw("MLOH").bytes;
    ASSERT_TRUE(net_datagram_read(discovery.data(), discovery.size(), true, &type, &got_token, &got_body, &got_size));
    // The previous read left a real token in this variable, so 0 shows that it is overwritten when
    // the datagram has none. The type decides this even though the call says that tokens are
    // expected.
    EXPECT_EQ(got_token, 0u);
    EXPECT_EQ(got_size, 4u);
    net_buffer_t r;
    net_buffer_read_init(&r, got_body, got_size);
    EXPECT_TRUE(packet_discovery_request_read(&r));
    ASSERT_TRUE(
        net_datagram_read(from_client.data(), from_client.size(), false, &type, &got_token, &got_body, &got_size));
    // Read as a datagram without a token, the same 14 bytes lose only the 2-byte type, so the 4
    // token bytes count as body: 4 + 8 = 12.
    EXPECT_EQ(got_size, 12u);

    // Too short for the header, or a discovery request without its magic.
    EXPECT_FALSE(net_datagram_read(from_client.data(), 1, false, &type, nullptr, nullptr, nullptr));
    EXPECT_FALSE(net_datagram_read(from_client.data(), 5, true, &type, nullptr, nullptr, nullptr));
    EXPECT_FALSE(net_datagram_read(out, NET_DATAGRAM_MAX + 1, false, &type, nullptr, nullptr, nullptr));
    // Two bytes are a complete discovery header with an empty body, so this read succeeds, and it
    // does so with a null token pointer. The missing magic is caught only by the packet reader
    // that follows.
    ASSERT_TRUE(net_datagram_read(discovery.data(), 2, true, &type, nullptr, &got_body, &got_size));
    net_buffer_read_init(&r, got_body, got_size);
    EXPECT_FALSE(packet_discovery_request_read(&r));
}

} // namespace
