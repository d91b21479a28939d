// The server password travels in HANDSHAKE_REQUEST; the protocol code never puts it into the log, even with
// every debug line on and even when the handshake cannot be read.
#include "engine/logger.h"
#include "net/packet.h"
#include "net/stream.h"
#include "tests/net/net_test_support.h"
#include "tests/support/test_support.h"

#include <filesystem>

namespace {

std::string read_logs(const std::string &folder) {
    std::string all;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        all += test_read_text(entry.path().string());
    }
    return all;
}

TEST(Secrets, TheHandshakePasswordNeverReachesTheLog) {
    TempDir logs;
    ASSERT_NE(logger_init(logs.path().c_str(), LOG_DEBUG, false, "net"), nullptr);
    const char *const secret = "correct-horse-battery-staple";

    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    net_stream_t client{};
    net_stream_t server{};
    client.socket = &pair.a;
    server.socket = &pair.b;

    packet_handshake_request_t request{};
    request.protocol_version = PACKET_PROTOCOL_VERSION;
    strcpy(request.name, "Ann");
    strcpy(request.password, secret);
    const std::vector<uint8_t> body =
        encode([&](net_buffer_t *w) { return packet_handshake_request_write(w, &request); });
    ASSERT_FALSE(body.empty());
    ASSERT_TRUE(net_stream_out_append(&client, PACKET_HANDSHAKE_REQUEST, body.data(), body.size()));
    // The same body cut short: unreadable, refused without a word about its content.
    ASSERT_TRUE(net_stream_out_append(&client, PACKET_HANDSHAKE_REQUEST, body.data(), body.size() - 3));
    ASSERT_TRUE(net_stream_flush(&client, nullptr));

    struct Seen {
        int read = 0;
        int refused = 0;
        std::string password;
    } seen;
    const auto handler = [](uint16_t, const uint8_t *payload, uint32_t length, void *user) {
        Seen *s = static_cast<Seen *>(user);
        net_buffer_t r;
        net_buffer_read_init(&r, payload, length);
        packet_handshake_request_t got;
        if (packet_handshake_request_read(&r, &got)) {
            ++s->read;
            s->password = got.password;
        } else {
            ++s->refused;
        }
        return true;
    };
    EXPECT_EQ(net_stream_recv(&server, handler, &seen), NET_STREAM_IDLE);
    EXPECT_EQ(seen.read, 1);
    EXPECT_EQ(seen.refused, 1);
    EXPECT_EQ(seen.password, secret);

    net_stream_buffers_free(&client);
    net_stream_buffers_free(&server);
    logger_get()->set_level(LOG_INFO); // the level outlives the logger: leave it as the other tests expect it
    logger_shutdown();
    const std::string log = read_logs(logs.path());
    EXPECT_NE(log.find("TCP -> HANDSHAKE_REQUEST"), std::string::npos) << "debug lines were on";
    EXPECT_NE(log.find("TCP <- HANDSHAKE_REQUEST"), std::string::npos);
    EXPECT_EQ(log.find("horse"), std::string::npos) << log;
}

} // namespace
