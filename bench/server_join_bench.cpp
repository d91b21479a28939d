// A join's asset sync on loopback, against sending the same bytes over a loopback connection, in the same run.
//
// The server networking runs on the game's own content (plugins/vanilla/assets, the full base set) with its
// real limits. Each join connects a client that handshakes, waits for the ready status and asks for every asset
// with an empty cache; the time runs from its asset request to the end of the answer (manifest and bundle slices,
// up to ASSETS_END), read frame by frame. The first join records the bytes of that answer; the baseline sends
// exactly those bytes from one end of a loopback connection and reads them at the other with the same frame
// reader on the same thread. The figure is how many times the plain send a join's sync takes. It has no goal: the
// kernel's loopback TCP does most of the work in both (a profile puts the server's own code at a few percent of the
// time). Both are read from the fastest of repetitions interleaved with each other.
#include "bench/bench_content.h"
#include "bench/bench_loopback.h"
#include "bench/bench_ratio.h"
#include "bench/bench_world.h"
#include "engine/net/buffer.h"
#include "net/packet.h"
#include "server/server_network.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

bool write_pack(const std::string &folder) {
    return bench_source_copy("plugins/vanilla/assets", folder);
}

// Reads frames from a socket through a buffer, as a client's stream does.
struct FrameReader {
    int fd = -1;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1 << 20);
    size_t begin = 0;
    size_t end = 0;
    // The baseline only: bytes still to send on the other end of the connection before each read.
    int sender = -1;
    const uint8_t *pending = nullptr;
    size_t pending_left = 0;

    // The next frame's type and body (pointing into the buffer until the next call); false when the connection
    // ended or sent a frame longer than the buffer.
    bool next(uint16_t *type, const uint8_t **body, uint32_t *length) {
        for (;;) {
            if (end - begin >= PACKET_FRAME_HEADER_SIZE) {
                packet_frame_header_read(buffer.data() + begin, length, type);
                const size_t whole = PACKET_FRAME_HEADER_SIZE + *length;
                if (whole > buffer.size()) {
                    return false;
                }
                if (end - begin >= whole) {
                    *body = buffer.data() + begin + PACKET_FRAME_HEADER_SIZE;
                    begin += whole;
                    return true;
                }
            }
            if (begin > 0) {
                memmove(buffer.data(), buffer.data() + begin, end - begin);
                end -= begin;
                begin = 0;
            }
            if (pending_left > 0) {
                // The baseline's own sender: as much as the socket takes now.
                ssize_t sent = send(sender, pending, pending_left, MSG_NOSIGNAL);
                if (sent > 0) {
                    pending += sent;
                    pending_left -= static_cast<size_t>(sent);
                }
            }
            ssize_t n = recv(fd, buffer.data() + end, buffer.size() - end, 0);
            if (n <= 0) {
                return false;
            }
            end += static_cast<size_t>(n);
        }
    }
};

std::vector<uint8_t> _frame(uint16_t type, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> frame(PACKET_FRAME_HEADER_SIZE + body.size());
    packet_frame_header_write(frame.data(), static_cast<uint32_t>(body.size()), type);
    if (!body.empty()) {
        memcpy(frame.data() + PACKET_FRAME_HEADER_SIZE, body.data(), body.size());
    }
    return frame;
}

std::vector<uint8_t> _assets_request_frame() {
    packet_assets_request_t request{0, 0, nullptr};
    std::vector<uint8_t> body(64);
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, body.data(), body.size());
    packet_assets_request_write(&buffer, &request);
    body.resize(buffer.position);
    return _frame(PACKET_ASSETS_REQUEST, body);
}

server_network_t *g_network = nullptr;
uint16_t g_port = 0;
std::vector<uint8_t> g_answer; // the frames of one join's asset answer, ASSETS_END included
uint64_t g_bundles = 0;

using Clock = std::chrono::steady_clock;

// One join: handshake and ready status outside the time, then the asset request to ASSETS_END. Records the
// answer's bytes when record is set. The time in seconds, or a negative value on failure.
double _join(uint32_t n, bool record) {
    FrameReader reader;
    reader.fd = bench_connect(g_port);
    if (reader.fd < 0) {
        return -1.0;
    }
    std::vector<uint8_t> handshake = bench_handshake_frame(n, 0xA5, "J");
    bool ready = false;
    bool ok = bench_send_all(reader.fd, handshake.data(), handshake.size());
    uint16_t type = 0;
    const uint8_t *body = nullptr;
    uint32_t length = 0;
    while (ok && !ready && (ok = reader.next(&type, &body, &length))) {
        if (type == PACKET_SERVER_STATUS) {
            packet_server_status_t status{};
            net_buffer_t in;
            net_buffer_read_init(&in, body, length);
            ready = packet_server_status_read(&in, &status) && status.status == PACKET_STATUS_READY;
        }
    }
    std::vector<uint8_t> request = _assets_request_frame();
    const Clock::time_point start = Clock::now();
    ok = ok && bench_send_all(reader.fd, request.data(), request.size());
    bool done = false;
    while (ok && !done && (ok = reader.next(&type, &body, &length))) {
        done = type == PACKET_ASSETS_END;
        if (record) {
            std::vector<uint8_t> frame =
                _frame(type, std::vector<uint8_t>(body, body + length)); // the frame as it came
            g_answer.insert(g_answer.end(), frame.begin(), frame.end());
            g_bundles += type == PACKET_ASSETS_CHUNK;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(reader.fd);
    return ok && done ? seconds : -1.0;
}

void BM_JoinAssetSync(benchmark::State &state) {
    static uint32_t n = 0;
    for (auto _ : state) {
        const double seconds = _join(++n, false);
        if (seconds < 0) {
            state.SkipWithError("the join failed");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_answer.size()));
}

// The recorded answer sent from one end of a loopback connection and read frame by frame at the other.
void BM_PlainSend(benchmark::State &state) {
    uint16_t port = 0;
    int listener = bench_listen(1, &port);
    FrameReader reader;
    reader.fd = bench_connect(port);
    int sender = accept(listener, nullptr, nullptr);
    close(listener);
    if (reader.fd < 0 || sender < 0) {
        state.SkipWithError("no connection");
        return;
    }
    int one = 1;
    setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The sender writes what the socket takes without waiting; the reader reads on the same thread, so the
    // baseline pays no thread hand-over that the join does not.
    fcntl(sender, F_SETFL, fcntl(sender, F_GETFL) | O_NONBLOCK);
    reader.sender = sender;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        reader.pending = g_answer.data();
        reader.pending_left = g_answer.size();
        uint16_t type = 0;
        const uint8_t *body = nullptr;
        uint32_t length = 0;
        bool ok = true;
        bool done = false;
        while (ok && !done && (ok = reader.next(&type, &body, &length))) {
            done = type == PACKET_ASSETS_END;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!done || reader.pending_left != 0) {
            state.SkipWithError("the bytes did not arrive");
            break;
        }
    }
    close(sender);
    close(reader.fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_answer.size()));
}

BENCHMARK(BM_JoinAssetSync)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSend)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    if (!content.start(write_pack)) {
        content.stop();
        return 1;
    }
    g_port = bench_free_port();
    server_network_config_t config{};
    config.port = g_port;
    config.address = "127.0.0.1";
    config.max_players = 65535;
    config.tick_rate = 20;
    g_network = server_network_create(&config);
    if (!g_network) {
        fprintf(stderr, "the server networking did not start\n");
        content.stop();
        return 1;
    }
    server_network_ready_set(g_network, true);
    // The first join records the answer (and the server compresses the bundles it keeps for every answer).
    if (_join(0, true) < 0 || g_answer.empty()) {
        fprintf(stderr, "the first join failed\n");
        server_network_destroy(g_network);
        content.stop();
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);
    server_network_destroy(g_network);
    content.stop();

    printf("asset answer: %llu bytes, %llu bundle slices\n", static_cast<unsigned long long>(g_answer.size()),
           static_cast<unsigned long long>(g_bundles));
    const double join = reporter.time("BM_JoinAssetSync");
    const double plain = reporter.time("BM_PlainSend");
    bench_figure("server_join_assets_ms", join * 1e3, BENCH_WHY_ABSOLUTE);
    bench_figure("server_join_assets_over_plain_send", plain > 0 ? join / plain : 0.0,
                 "the kernel's loopback TCP is most of what it times (the server's own code is a few percent)");
    return bench_goals_exit_code();
}
