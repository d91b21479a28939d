// A hundred players over loopback, from several source addresses, while strangers flood the game port with
// datagrams and one more player floods his stream with moves: every pass of the networking stays bounded, so
// nobody is dropped while they keep sending and every stream PING is answered within a bound that a person
// would accept. The run lasts
// HOLMGAR_LOAD_SECONDS seconds (10 by default; set it to run for minutes).
#include "server_host/host_fixture.h"

#include "net/stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int _PLAYERS = 100;
// Source addresses the players connect from: 127.0.0.10 to 127.0.0.17.
constexpr int _SOURCES = 8;
// What each player sends: a stream PING (the only TCP traffic, so it alone keeps him from the idle time-out)
// and PLAYER_MOVE datagrams.
constexpr uint64_t _PING_GAP_MS = 250;
constexpr uint64_t _MOVE_GAP_MS = 50;
// The idle time-out of the run: twenty PING gaps.
constexpr uint32_t _IDLE_TIMEOUT_MS = 5000;
// A PING answered later than this would be felt by a person as a stall; it is far above what a bounded pass
// takes, even on a sanitizer build on a loaded machine.
constexpr uint64_t _PING_BOUND_MS = 3000;

uint64_t _now_us() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

uint32_t _seconds() {
    const char *text = std::getenv("HOLMGAR_LOAD_SECONDS");
    long value = text ? std::strtol(text, nullptr, 10) : 0;
    return value > 0 ? static_cast<uint32_t>(value) : 10;
}

struct Bot {
    TestClient client;
    packet_handshake_response_t response{};
    uint64_t ping_sent_us = 0; // 0: none outstanding
    uint64_t next_ping_us = 0;
    uint64_t next_move_us = 0;
    uint32_t sequence = 0;
    uint64_t pongs = 0;
};

// Sends PING datagrams without a session token to the port from the source address on a thread of its own,
// as fast as the thread goes, until stopped (or destroyed).
class Flooder {
public:
    Flooder(uint16_t port, const char *source) : thread_([this, port, source] { run(port, source); }) {}
    ~Flooder() { stop(); }
    // Stops the thread; the number of datagrams sent.
    uint64_t stop() {
        running_.store(false);
        if (thread_.joinable()) {
            thread_.join();
        }
        return sent_.load();
    }

private:
    void run(uint16_t port, const char *source) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
            if (fd >= 0) {
                ::close(fd);
            }
            return;
        }
        std::vector<uint8_t> body = test_body([](net_buffer_t *w) { return packet_ping_write(w, 1); });
        uint8_t datagram[64];
        uint64_t length =
            net_datagram_write(datagram, sizeof(datagram), PACKET_PING, nullptr, body.data(), body.size());
        while (running_.load()) {
            for (int i = 0; i < 256; ++i) {
                if (sendto(fd, datagram, length, 0, reinterpret_cast<sockaddr *>(&remote), sizeof(remote)) > 0) {
                    sent_.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
        ::close(fd);
    }

    std::atomic<bool> running_{true};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

// A joined player whose thread writes PLAYER_MOVE frames (fresh sequences, his own place) on his stream, in
// batches, until stopped; the frames are counted.
class StreamFlooder {
public:
    TestClient client;

    ~StreamFlooder() { stop(); }
    void start() {
        thread_ = std::thread([this] {
            run();
            done_.store(true);
        });
    }
    void request_stop() { running_.store(false); }
    bool done() const { return done_.load(); }
    uint64_t stop() {
        running_.store(false);
        if (thread_.joinable()) {
            thread_.join();
        }
        return sent_.load();
    }

private:
    void run() {
        uint32_t sequence = 0;
        std::vector<uint8_t> batch;
        while (running_.load()) {
            batch.clear();
            for (int i = 0; i < 64; ++i) {
                packet_player_move_t move{};
                move.x = 0.5;
                move.y = 0.5;
                move.z = 0.5;
                move.sequence = ++sequence;
                std::vector<uint8_t> body =
                    test_body([&](net_buffer_t *w) { return packet_player_move_write(w, &move); });
                uint8_t header[PACKET_FRAME_HEADER_SIZE];
                packet_frame_header_write(header, static_cast<uint32_t>(body.size()), PACKET_PLAYER_MOVE);
                batch.insert(batch.end(), header, header + sizeof(header));
                batch.insert(batch.end(), body.begin(), body.end());
            }
            if (!client.send_raw(batch.data(), batch.size())) {
                return;
            }
            sent_.fetch_add(64);
        }
    }

    std::atomic<bool> running_{true};
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> sent_{0};
    std::thread thread_;
};

} // namespace

class LoadTest : public HostFixture {};

TEST_F(LoadTest, AHundredPlayersStayAndArePingedBackUnderADatagramFlood) {
    const uint32_t seconds = _seconds();
    server_network_limits_t limits;
    server_network_limits_default(&limits);
    limits.idle_timeout_ms = _IDLE_TIMEOUT_MS;
    server_network_test_limits_set(&limits);
    server_network_config_t config{};
    config.port = port;
    config.address = "127.0.0.1";
    config.name = "Load";
    config.max_players = 128;
    config.tick_rate = 20;
    config.spawn_x = 0.5;
    config.spawn_y = 0.5;
    config.spawn_z = 0.5;
    start(config);
    server_network_ready_set(network, true);

    std::vector<std::unique_ptr<Bot>> bots;
    for (int i = 0; i < _PLAYERS; ++i) {
        auto bot = std::make_unique<Bot>();
        std::string source = "127.0.0." + std::to_string(10 + i % _SOURCES);
        std::string name = "bot" + std::to_string(i);
        ASSERT_TRUE(bot->client.connect(port, source.c_str())) << i;
        ASSERT_TRUE(bot->client.join(name.c_str(), static_cast<uint8_t>(i + 1), &bot->response)) << i;
        bots.push_back(std::move(bot));
    }
    // One more player writes PLAYER_MOVE frames on his stream as fast as his thread goes: each costs the server
    // a datagram to every other player, so he sends far more than one worker can handle.
    StreamFlooder stream_flooder;
    ASSERT_TRUE(stream_flooder.client.connect(port, "127.0.0.250"));
    packet_handshake_response_t flooder_response{};
    ASSERT_TRUE(stream_flooder.client.join("flooder", 250, &flooder_response));
    ASSERT_EQ(count(), _PLAYERS + 1);
    stream_flooder.start();

    // The flood: PING datagrams without a session token, which the server answers to anyone, as fast as three
    // threads send them, from addresses of their own.
    Flooder flooders[3] = {Flooder(port, "127.0.0.200"), Flooder(port, "127.0.0.201"), Flooder(port, "127.0.0.202")};
    uint64_t worst_us = 0;
    uint64_t pings = 0;
    const uint64_t start_us = _now_us();
    const uint64_t end_us = start_us + seconds * 1000000ull;
    for (size_t i = 0; i < bots.size(); ++i) {
        // Spread the players' schedules over one gap.
        bots[i]->next_ping_us = start_us + i * _PING_GAP_MS * 1000 / bots.size();
        bots[i]->next_move_us = bots[i]->next_ping_us;
    }
    bool stalled = false;
    // The players keep sending until the flooders have stopped: the stream flooder's last write may wait until
    // the server has read much of what his socket holds.
    bool flooding = true;
    for (uint64_t now = _now_us(); (now < end_us || flooding) && !stalled; now = _now_us()) {
        if (now >= end_us && flooding) {
            stream_flooder.request_stop();
            flooding = !stream_flooder.done();
            ASSERT_LT(now, end_us + 120000000ull) << "the stream flooder's last write never went through";
        }
        for (auto &bot : bots) {
            TestFrame frame;
            while (bot->client.take(&frame)) {
                if (frame.type != PACKET_PONG) {
                    continue;
                }
                net_buffer_t reader;
                net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
                uint64_t value = 0;
                if (packet_ping_read(&reader, &value) && value == bot->ping_sent_us) {
                    worst_us = std::max(worst_us, _now_us() - value);
                    bot->ping_sent_us = 0;
                    ++bot->pongs;
                }
            }
            now = _now_us();
            if (bot->ping_sent_us != 0 && now - bot->ping_sent_us > _PING_BOUND_MS * 1000) {
                stalled = true;
            }
            if (bot->ping_sent_us == 0 && now >= bot->next_ping_us) {
                std::vector<uint8_t> body = test_body([&](net_buffer_t *w) { return packet_ping_write(w, now); });
                ASSERT_TRUE(bot->client.send_frame(PACKET_PING, body.data(), body.size()));
                bot->ping_sent_us = now;
                bot->next_ping_us = now + _PING_GAP_MS * 1000;
                ++pings;
            }
            if (now >= bot->next_move_us) {
                packet_player_move_t move{};
                move.x = 0.5;
                move.y = 0.5;
                move.z = 0.5;
                move.sequence = ++bot->sequence;
                std::vector<uint8_t> body =
                    test_body([&](net_buffer_t *w) { return packet_player_move_write(w, &move); });
                bot->client.send_datagram(port, PACKET_PLAYER_MOVE, &bot->response.session_token, body.data(),
                                          body.size());
                bot->next_move_us = now + _MOVE_GAP_MS * 1000;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    uint64_t stream_flooded = stream_flooder.stop();
    uint64_t flooded = 0;
    for (Flooder &flooder : flooders) {
        flooded += flooder.stop();
    }

    uint64_t silent = 0;
    for (auto &bot : bots) {
        silent += bot->client.ended() ? 1 : 0;
    }
    std::printf("load: %u s, %d players, %llu pings, worst answer %.1f ms, %llu flood datagrams, %llu flood "
                "frames\n",
                seconds, _PLAYERS, static_cast<unsigned long long>(pings), worst_us / 1000.0,
                static_cast<unsigned long long>(flooded), static_cast<unsigned long long>(stream_flooded));
    EXPECT_FALSE(stalled) << "a PING waited more than " << _PING_BOUND_MS << " ms";
    EXPECT_LE(worst_us, _PING_BOUND_MS * 1000);
    EXPECT_EQ(silent, 0u) << "connections closed by the server";
    EXPECT_EQ(count(), _PLAYERS + 1);
    events_flush();
    EXPECT_EQ(disconnected.size(), 0u) << "players dropped while they kept sending";
    for (auto &bot : bots) {
        EXPECT_GT(bot->pongs, 0u);
    }
}
