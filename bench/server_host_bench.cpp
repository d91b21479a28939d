// The server networking's costs on loopback, each read against the plain socket work it stands on, measured in
// the same run:
//   - a handshake: connect, send HANDSHAKE_REQUEST, read HANDSHAKE_RESPONSE, close — against the same exchange
//     with a bare responder thread that answers the same bytes without any protocol (the figure is how many
//     times the bare round trip a handshake costs, and the handshakes per second);
//   - a broadcast: server_network_broadcast_reliable of a 1 KiB frame to 100 handshaken clients, as the caller
//     (a world service thread) pays it — against 100 plain send calls of the same frame bytes on 100 loopback
//     connections. Both are drained by a reader thread so no buffer grows. The broadcast only appends to the
//     clients' send buffers, but it takes the network mutex that the worker holds while it flushes them, so
//     under a steady stream the caller's cost is close to that of the sends themselves (a figure, no goal).
#include "bench/bench_loopback.h"
#include "bench/bench_ratio.h"
#include "engine/events.h"
#include "engine/net/buffer.h"
#include "engine/platform/socket.h"
#include "net/packet.h"
#include "server/server_network.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int _CLIENTS = 100;
constexpr size_t _BROADCAST_BODY = 1024;

constexpr size_t _RESPONSE_FRAME = PACKET_FRAME_HEADER_SIZE + PACKET_HANDSHAKE_RESPONSE_SIZE;

struct Server {
    server_network_t *network = nullptr;
    uint16_t port = 0;
    Server() {
        events_init();
        port = bench_free_port();
        server_network_config_t config{};
        config.port = port;
        config.address = "127.0.0.1";
        config.max_players = 65535;
        config.tick_rate = 20;
        network = server_network_create(&config);
        server_network_ready_set(network, true);
    }
};

Server &_server() {
    static Server server;
    return server;
}

void BM_Handshake(benchmark::State &state) {
    Server &server = _server();
    static uint32_t n = 0;
    uint8_t response[_RESPONSE_FRAME];
    for (auto _ : state) {
        std::vector<uint8_t> frame = bench_handshake_frame(++n, 0xB0, "P");
        int fd = bench_connect(server.port);
        if (fd < 0 || !bench_send_all(fd, frame.data(), frame.size()) ||
            !bench_recv_all(fd, response, sizeof(response)) ||
            response[PACKET_FRAME_HEADER_SIZE] != PACKET_JOIN_ACCEPTED) {
            state.SkipWithError("the handshake failed");
            if (fd >= 0) {
                close(fd);
            }
            break;
        }
        close(fd);
    }
    state.counters["handshakes_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The bare responder: accepts, reads the request's bytes, answers as many bytes as a handshake response.
struct Responder {
    int listener = -1;
    uint16_t port = 0;
    std::thread thread;
    Responder() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        port = ntohs(address.sin_port);
        listen(listener, 64);
        size_t request = bench_handshake_frame(1, 0xB0, "P").size();
        thread = std::thread([this, request] {
            std::vector<uint8_t> in(request);
            uint8_t out[_RESPONSE_FRAME] = {0};
            for (;;) {
                int fd = accept(listener, nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
                if (bench_recv_all(fd, in.data(), in.size())) {
                    bench_send_all(fd, out, sizeof(out));
                }
                close(fd);
            }
        });
        thread.detach();
    }
};

void BM_BareRoundTrip(benchmark::State &state) {
    static Responder responder;
    uint8_t response[_RESPONSE_FRAME];
    static uint32_t n = 0;
    for (auto _ : state) {
        std::vector<uint8_t> frame = bench_handshake_frame(++n, 0xB0, "P");
        int fd = bench_connect(responder.port);
        if (fd < 0 || !bench_send_all(fd, frame.data(), frame.size()) ||
            !bench_recv_all(fd, response, sizeof(response))) {
            state.SkipWithError("the round trip failed");
            if (fd >= 0) {
                close(fd);
            }
            break;
        }
        close(fd);
    }
}

// Reads and drops everything that arrives on the sockets, on its own thread, until stopped.
struct Drain {
    std::vector<int> fds;
    std::atomic<bool> stop{false};
    std::thread thread;
    void start() {
        thread = std::thread([this] {
            std::vector<pollfd> entries;
            for (int fd : fds) {
                entries.push_back({fd, POLLIN, 0});
            }
            std::vector<uint8_t> sink(1 << 16);
            while (!stop.load()) {
                if (poll(entries.data(), entries.size(), 20) <= 0) {
                    continue;
                }
                for (pollfd &entry : entries) {
                    if (entry.revents & POLLIN) {
                        recv(entry.fd, sink.data(), sink.size(), MSG_DONTWAIT);
                    }
                }
            }
        });
    }
    ~Drain() {
        stop.store(true);
        if (thread.joinable()) {
            thread.join();
        }
        for (int fd : fds) {
            close(fd);
        }
    }
};

void BM_Broadcast100(benchmark::State &state) {
    Server &server = _server();
    Drain drain;
    uint8_t response[_RESPONSE_FRAME];
    for (int i = 0; i < _CLIENTS; ++i) {
        std::vector<uint8_t> frame = bench_handshake_frame(0x10000000u + static_cast<uint32_t>(i), 0xB0, "P");
        int fd = bench_connect(server.port);
        if (fd < 0 || !bench_send_all(fd, frame.data(), frame.size()) ||
            !bench_recv_all(fd, response, sizeof(response))) {
            state.SkipWithError("a client did not join");
            return;
        }
        drain.fds.push_back(fd);
    }
    drain.start();
    std::vector<uint8_t> body(_BROADCAST_BODY, 0x33);
    for (auto _ : state) {
        server_network_broadcast_reliable(server.network, PACKET_BLOCK_UPDATE_BATCH, body.data(), body.size());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * _CLIENTS * body.size()));
}

void BM_PlainSend100(benchmark::State &state) {
    uint16_t port = 0;
    int listener = bench_listen(_CLIENTS, &port);
    Drain drain;
    std::vector<int> senders;
    for (int i = 0; i < _CLIENTS; ++i) {
        int fd = bench_connect(port);
        int peer = accept(listener, nullptr, nullptr);
        if (fd < 0 || peer < 0) {
            state.SkipWithError("no connection");
            return;
        }
        senders.push_back(fd);
        drain.fds.push_back(peer);
    }
    close(listener);
    drain.start();
    std::vector<uint8_t> frame(PACKET_FRAME_HEADER_SIZE + _BROADCAST_BODY, 0x33);
    packet_frame_header_write(frame.data(), _BROADCAST_BODY, PACKET_BLOCK_UPDATE_BATCH);
    for (auto _ : state) {
        for (int fd : senders) {
            bench_send_all(fd, frame.data(), frame.size());
        }
    }
    for (int fd : senders) {
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * _CLIENTS * _BROADCAST_BODY));
}

BENCHMARK(BM_Handshake);
BENCHMARK(BM_BareRoundTrip);
BENCHMARK(BM_Broadcast100);
BENCHMARK(BM_PlainSend100);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    const double handshake = reporter.time("BM_Handshake");
    const double bare = reporter.time("BM_BareRoundTrip");
    const double broadcast = reporter.time("BM_Broadcast100");
    const double plain = reporter.time("BM_PlainSend100");
    bench_figure("server_handshakes_per_second", handshake > 0 ? 1.0 / handshake : 0.0, BENCH_WHY_ABSOLUTE);
    // A handshake takes two passes of the worker (the accept, then the request) and its replies; a pass that
    // waited out its poll time-out instead would cost thousands of round trips.
    bench_goal("server_handshake_over_bare_round_trip", bare > 0 ? handshake / bare : 0.0, "<", 8.0);
    // What the caller pays includes waiting for the network mutex while the worker flushes the same streams.
    bench_figure("server_broadcast_100_over_plain_sends", plain > 0 ? broadcast / plain : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
