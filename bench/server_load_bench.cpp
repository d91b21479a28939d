// A hundred players on one server over loopback: the real networking, world service and simulation clock
// (20 ticks a second) of the server, and a hundred clients connecting from eight loopback addresses that join,
// ask for the chunks around the spawn and then move 20 times a second (datagrams) and PING every 250 ms (on
// their streams) while the clock runs for kSeconds (20 s). Figures, against the clock's period of 50 ms:
//   - the share of period slots the clock missed (a tick ended after the next slot had begun);
//   - the 99th percentile of the tick bodies over the period.
// A run without a single missed slot reports half a slot missed (an upper estimate of its share), since the
// goal reporter reads 0 as a figure that could not be measured.
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_world.h"

#include "console/console.h"
#include "engine/net/buffer.h"
#include "engine/platform/socket.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/packet.h"
#include "net/stream.h"
#include "server/server_network.h"
#include "server/simulation.h"
#include "server/world_service.h"
#include "world/worlds.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int kPlayers = 100;
constexpr int kSources = 8;
constexpr uint32_t kSeconds = 20;
constexpr uint64_t kPeriodUs = 50000;
constexpr uint64_t kMoveGapUs = 50000;
constexpr uint64_t kPingGapUs = 250000;

bool write_pack(const std::string &folder) {
    const std::filesystem::path root(folder);
    const std::pair<const char *, const char *> files[] = {
        {"s/blocks/air.json", R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})"},
        {"s/blocks/floor.json", R"({"properties": {"density": 3000}})"},
        {"s/worldgen/flat.json", R"({"surface": {"level": 20, "sea_level": -100, "continental_amplitude": 4},
            "noise_pipeline": {"continentalness": {"frequency": 0.01}},
            "strata": {"solids": [{"condition": "depth > 0", "block": "s:floor"}],
                       "gases": [{"condition": "1", "block": "s:air"}]}})"},
        {"base/world/world.json", R"({"seed": 5, "dimensions": ["base:world/dimensions/load"]})"},
        {"base/world/dimensions/load.json", R"({"worldgen": "s:worldgen/flat", "empty_block": "s:air"})"},
    };
    for (const auto &file : files) {
        if (!bench_write_text(root / file.first, file.second)) {
            return false;
        }
    }
    return true;
}

// The simulation's clock: the system's, with the time its thread works between two sleeps recorded as a tick
// body (a tick that overran goes on into the next without a sleep, and the two count as one long body: the
// percentile errs on the slow side).
struct TickLog {
    std::mutex mutex;
    uint64_t body_start_us = 0;
    bool recording = false;
    std::vector<uint64_t> bodies_us;
};
TickLog g_ticks;

uint64_t clock_now(void *) {
    return time_monotonic_us_get();
}

void clock_sleep(uint64_t deadline_us, void *) {
    uint64_t now = time_monotonic_us_get();
    {
        std::lock_guard<std::mutex> lock(g_ticks.mutex);
        if (g_ticks.recording && g_ticks.body_start_us != 0) {
            g_ticks.bodies_us.push_back(now - g_ticks.body_start_us);
        }
    }
    thread_sleep_until_us(deadline_us);
    std::lock_guard<std::mutex> lock(g_ticks.mutex);
    g_ticks.body_start_us = time_monotonic_us_get();
}

uint16_t free_port() {
    for (uint16_t port = 43000; port < 44000; ++port) {
        socket_t *tcp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        socket_t *udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
        bool free = tcp && udp && socket_bind(tcp, "127.0.0.1", port) && socket_bind(udp, "127.0.0.1", port);
        socket_destroy(tcp);
        socket_destroy(udp);
        if (free) {
            return port;
        }
    }
    return 0;
}

// One client: its stream, its datagram socket and what it waits for.
struct Bot {
    net_stream_t stream{};
    socket_t *udp = nullptr;
    std::string source;
    uint32_t token = 0;
    bool ready = false;
    bool assets_done = false;
    bool closed = false;
    uint32_t sequence = 0;
    uint64_t next_move_us = 0;
    uint64_t next_ping_us = 0;
    uint64_t pongs = 0;

    ~Bot() {
        socket_destroy(stream.socket);
        socket_destroy(udp);
        net_stream_buffers_free(&stream);
    }

    static bool on_frame(uint16_t type, const uint8_t *payload, uint32_t length, void *user) {
        Bot *bot = static_cast<Bot *>(user);
        net_buffer_t reader;
        net_buffer_read_init(&reader, payload, length);
        if (type == PACKET_HANDSHAKE_RESPONSE) {
            packet_handshake_response_t response{};
            if (packet_handshake_response_read(&reader, &response)) {
                bot->token = response.session_token;
            }
        } else if (type == PACKET_SERVER_STATUS) {
            packet_server_status_t status{};
            if (packet_server_status_read(&reader, &status) && status.status == PACKET_STATUS_READY) {
                bot->ready = true;
            }
        } else if (type == PACKET_ASSETS_END) {
            bot->assets_done = true;
        } else if (type == PACKET_PONG) {
            ++bot->pongs;
        }
        return true;
    }

    bool connect(uint16_t port, int index) {
        source = "127.0.0." + std::to_string(10 + index % kSources);
        stream.socket = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_TCP);
        udp = socket_create(SOCKET_FAMILY_IPV4, SOCKET_KIND_UDP);
        return stream.socket && udp && socket_bind(stream.socket, source.c_str(), 0) &&
               socket_connect(stream.socket, "127.0.0.1", port) && socket_nonblocking_set(stream.socket, true) &&
               socket_bind(udp, source.c_str(), 0) && socket_nonblocking_set(udp, true);
    }
    bool send(uint16_t type, const std::vector<uint8_t> &body) {
        bool all = false;
        return net_stream_out_append(&stream, type, body.data(), body.size()) && net_stream_flush(&stream, &all);
    }
    // Reads and flushes what can go now.
    void pump() {
        if (closed) {
            return;
        }
        bool all = false;
        if (net_stream_recv(&stream, on_frame, this) == NET_STREAM_CLOSED || !net_stream_flush(&stream, &all)) {
            closed = true;
        }
        uint8_t datagram[NET_DATAGRAM_MAX];
        char address[46];
        uint16_t from = 0;
        while (socket_recv_from(udp, datagram, sizeof(datagram), address, sizeof(address), &from) > 0) {
        }
    }
};

template <typename Write> std::vector<uint8_t> body_of(Write write, size_t room = 512) {
    std::vector<uint8_t> memory(room);
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory.data(), memory.size());
    if (!write(&buffer)) {
        return {};
    }
    memory.resize(buffer.position);
    return memory;
}

// Pumps every bot until the condition holds for all, or 60 s passed.
template <typename Done> bool wait_all(std::vector<std::unique_ptr<Bot>> &bots, Done done) {
    uint64_t end = time_monotonic_ms_get() + 60000;
    while (time_monotonic_ms_get() < end) {
        bool all = true;
        for (auto &bot : bots) {
            bot->pump();
            all = all && done(*bot);
        }
        if (all) {
            return true;
        }
        thread_sleep_ms(1);
    }
    return false;
}

} // namespace

int main(int, char **) {
    BenchContent content;
    char folder[] = "/tmp/holmgar-bench-load-XXXXXX";
    if (!bench_world_start(content, write_pack, folder)) {
        return 1;
    }
    world_entry_t *world = bench_world_create(folder, "load");
    bool console = console_init() != nullptr;
    uint16_t port = free_port();
    server_network_config_t config{};
    config.port = port;
    config.address = "127.0.0.1";
    config.name = "Load";
    config.max_players = 128;
    config.tick_rate = 20;
    config.spawn_x = 0.5;
    config.spawn_y = 22.0;
    config.spawn_z = 0.5;
    config.chunk_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *) {
        world_service_chunk_request(p, dim, x, y, z);
    };
    config.move_validate = [](const uint8_t p[16], packet_player_move_t *move, void *) {
        return world_service_player_move_validate(p, move);
    };
    server_network_t *network =
        port && console && world && worlds_open(world) ? server_network_create(&config) : nullptr;
    simulation_clock_t clock{clock_now, clock_sleep, nullptr};
    simulation_test_clock_set(&clock);
    if (!network || !world_service_init(world, network) || !simulation_init(world, network, 20)) {
        fprintf(stderr, "the server did not start\n");
        server_network_destroy(network);
        bench_world_close();
        content.stop();
        return 1;
    }
    server_network_ready_set(network, true);

    std::vector<std::unique_ptr<Bot>> bots;
    bool joined = true;
    for (int i = 0; i < kPlayers && joined; ++i) {
        auto bot = std::make_unique<Bot>();
        packet_handshake_request_t request{};
        request.protocol_version = PACKET_PROTOCOL_VERSION;
        memset(request.player_uuid.bytes, 0, 16);
        request.player_uuid.bytes[0] = static_cast<uint8_t>(i + 1);
        request.player_uuid.bytes[15] = 0x4c;
        snprintf(request.name, sizeof(request.name), "bot%d", i);
        joined = bot->connect(port, i) && bot->send(PACKET_HANDSHAKE_REQUEST, body_of([&](net_buffer_t *w) {
                                                        return packet_handshake_request_write(w, &request);
                                                    }));
        bots.push_back(std::move(bot));
    }
    joined = joined && wait_all(bots, [](const Bot &bot) { return bot.token != 0 && bot.ready; });
    for (auto &bot : bots) {
        packet_assets_request_t assets{0, 0, nullptr};
        joined = joined && bot->send(PACKET_ASSETS_REQUEST,
                                     body_of([&](net_buffer_t *w) { return packet_assets_request_write(w, &assets); }));
    }
    joined = joined && wait_all(bots, [](const Bot &bot) { return bot.assets_done; });
    if (!joined) {
        fprintf(stderr, "the players did not join\n");
    }
    // Every player asks for the 27 chunks around the spawn, as a client does on arrival.
    for (auto &bot : bots) {
        for (int32_t y = -1; y <= 1 && joined; ++y) {
            for (int32_t z = -1; z <= 1; ++z) {
                for (int32_t x = -1; x <= 1; ++x) {
                    packet_chunk_request_t chunk{0, x, y, z};
                    bot->send(PACKET_CHUNK_REQUEST,
                              body_of([&](net_buffer_t *w) { return packet_chunk_request_write(w, &chunk); }));
                }
            }
        }
    }

    uint64_t missed_before = simulation_ticks_missed_get();
    {
        std::lock_guard<std::mutex> lock(g_ticks.mutex);
        g_ticks.recording = true;
    }
    const uint64_t start_us = time_monotonic_us_get();
    const uint64_t end_us = start_us + kSeconds * 1000000ull;
    for (size_t i = 0; i < bots.size(); ++i) {
        bots[i]->next_move_us = start_us + i * kMoveGapUs / bots.size();
        bots[i]->next_ping_us = start_us + i * kPingGapUs / bots.size();
    }
    for (uint64_t now = start_us; joined && now < end_us; now = time_monotonic_us_get()) {
        for (auto &bot : bots) {
            bot->pump();
            if (now >= bot->next_move_us && bot->token) {
                packet_player_move_t move{};
                move.x = 0.5 + (bot->sequence % 8) * 0.05;
                move.y = 22.0;
                move.z = 0.5;
                move.sequence = ++bot->sequence;
                std::vector<uint8_t> body =
                    body_of([&](net_buffer_t *w) { return packet_player_move_write(w, &move); });
                uint8_t datagram[NET_DATAGRAM_MAX];
                uint64_t length = net_datagram_write(datagram, sizeof(datagram), PACKET_PLAYER_MOVE, &bot->token,
                                                     body.data(), body.size());
                socket_send_to(bot->udp, datagram, length, "127.0.0.1", port);
                bot->next_move_us += kMoveGapUs;
            }
            if (now >= bot->next_ping_us) {
                bot->send(PACKET_PING, body_of([&](net_buffer_t *w) { return packet_ping_write(w, now); }));
                bot->next_ping_us += kPingGapUs;
            }
        }
        thread_sleep_ms(1);
    }
    uint64_t missed = simulation_ticks_missed_get() - missed_before;
    std::vector<uint64_t> bodies;
    {
        std::lock_guard<std::mutex> lock(g_ticks.mutex);
        g_ticks.recording = false;
        bodies = g_ticks.bodies_us;
    }
    uint32_t connected = server_network_client_count_get(network);
    uint64_t pongs = 0;
    for (auto &bot : bots) {
        pongs += bot->pongs;
    }
    bots.clear();
    simulation_shutdown();
    simulation_test_clock_set(nullptr);
    world_service_shutdown();
    server_network_destroy(network);
    worlds_shutdown();
    console_shutdown();
    content.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);

    if (!joined || bodies.empty()) {
        fprintf(stderr, "no ticks were measured\n");
        bench_goal("server_100_players_missed_tick_share", 0.0, "<=", 0.01);
        bench_goal("server_100_players_tick_p99_over_period", 0.0, "<=", 1.0);
        return bench_goals_exit_code();
    }
    std::sort(bodies.begin(), bodies.end());
    uint64_t p99 = bodies[std::min(bodies.size() - 1, bodies.size() * 99 / 100)];
    double slots = static_cast<double>(bodies.size() + missed);
    printf("load: %zu ticks, %llu missed, median tick %.3f ms, p99 %.2f ms, worst %.2f ms, %u of %d players "
           "connected at the end, %llu pongs\n",
           bodies.size(), static_cast<unsigned long long>(missed), bodies[bodies.size() / 2] / 1000.0, p99 / 1000.0,
           bodies.back() / 1000.0, connected, kPlayers, static_cast<unsigned long long>(pongs));
    bench_goal("server_100_players_missed_tick_share", std::max(static_cast<double>(missed), 0.5) / slots, "<=", 0.01);
    bench_goal("server_100_players_tick_p99_over_period", static_cast<double>(p99) / kPeriodUs, "<=", 1.0);
    return bench_goals_exit_code();
}
