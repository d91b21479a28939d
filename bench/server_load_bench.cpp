// A hundred players on one server over loopback, on the game's own content: the vanilla plug-in's assets
// (plugins/vanilla/assets) and the world they generate, with the server's real networking, world service, weather
// service and simulation clock (20 ticks a second). As the server does at start-up, the spawn is resolved on the
// terrain and the chunks within 2 of it are generated before anyone joins. A hundred clients then connect from
// eight loopback addresses, a few at a time (at most 8 handshakes waiting), join (handshake and the asset sync of
// the whole content) and play as players do:
// each walks away from the spawn over the terrain in a direction of its own at 4 cells a second (turning when the
// server sends it back), sends a PLAYER_MOVE datagram 20 times a second, asks for the chunks of the client's
// streaming box at the default render distance (7 x 7 columns, 5 chunks high) that it does not hold yet whenever
// it enters another chunk, PINGs once by datagram and every 5 s on its stream, and reads all the server sends.
// Measured while the clock runs for kSeconds (60 s), against the clock's period of 50 ms:
//   - the share of period slots the clock missed (a tick ended after the next slot had begun);
//   - the 99th percentile of the tick bodies over the period;
//   - the resident memory of the process (server and bots) every 10 s, as figures.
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
#include "server/weather_service.h"
#include "server/world_service.h"
#include "world/dimension.h"
#include "world/worlds.h"

#include <sys/socket.h>

#include <algorithm>
#include <cmath>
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
constexpr int kArriving = 8;
constexpr uint32_t kSeconds = 60;
constexpr uint64_t kPeriodUs = 50000;
constexpr uint64_t kMoveGapUs = 50000;
constexpr uint64_t kPingGapUs = 5000000;
constexpr uint64_t kRssGapUs = 10000000;
constexpr double kWalkSpeed = 4.0;  // cells a second, below the server's walking limit of 4.5
constexpr int32_t kSpawnRadius = 2; // the server's default spawn_pregen_radius
constexpr int32_t kBoxColumns = 3;  // the client's streaming box at render distance 2: radius 3 ...
constexpr int32_t kBoxRows = 2;     // ... and two chunks above and below
constexpr double kGoldenAngle = 2.39996322972865332;

// The vanilla content, as the server loads it from the plug-in.
bool write_pack(const std::string &folder) {
    return bench_source_copy("plugins/vanilla/assets", folder);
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

// The process's resident memory in MB (VmRSS), 0 when it cannot be read.
double rss_mb() {
    FILE *file = fopen("/proc/self/status", "r");
    if (!file) {
        return 0.0;
    }
    char line[256];
    double kb = 0.0;
    while (fgets(line, sizeof(line), file)) {
        if (strncmp(line, "VmRSS:", 6) == 0) {
            kb = atof(line + 6);
            break;
        }
    }
    fclose(file);
    return kb / 1024.0;
}

int32_t chunk_of(double v) {
    return static_cast<int32_t>(std::floor(v / 64.0));
}

// One client: its stream, its datagram socket, where it walks and what it has seen.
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
    // The walk: from (origin_x, origin_z) since walk_start_us in the direction heading (radians).
    double origin_x = 0.0;
    double origin_z = 0.0;
    double heading = 0.0;
    uint64_t walk_start_us = 0;
    double x = 0.0, y = 0.0, z = 0.0;
    bool corrected = false;
    double corrected_x = 0.0, corrected_y = 0.0, corrected_z = 0.0;
    // After the server lifted the bot out of a block (a tree, an overhang), it walks at least this high until
    // climbed_until_us.
    double climbed_y = 0.0;
    uint64_t climbed_until_us = 0;
    // The streaming box's centre chunk, once one was asked for.
    bool streaming = false;
    int32_t box[3] = {0, 0, 0};
    uint64_t pongs = 0;
    uint64_t chunks = 0;
    uint64_t corrections = 0;
    uint64_t states = 0;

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
                bot->origin_x = response.spawn_x;
                bot->origin_z = response.spawn_z;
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
        } else if (type == PACKET_CHUNK_DATA) {
            ++bot->chunks;
        } else if (type == PACKET_PLAYER_MOVE) {
            packet_player_move_t move{};
            if (packet_player_move_read(&reader, &move)) {
                bot->corrected = true;
                bot->corrected_x = move.x;
                bot->corrected_y = move.y;
                bot->corrected_z = move.z;
                ++bot->corrections;
            }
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
        return net_stream_out_append(&stream, type, body.data(), body.size());
    }
    // Reads what came and flushes what can go now.
    void pump() {
        if (closed) {
            return;
        }
        bool all = false;
        if (net_stream_recv(&stream, on_frame, this) == NET_STREAM_CLOSED || !net_stream_flush(&stream, &all)) {
            closed = true;
        }
        // Datagrams are read many to a system call, as a client reading a busy server's stream of moves would;
        // the bots share the server's process, and what they spend is taken from it.
        constexpr unsigned kBatch = 64;
        static uint8_t datagrams[kBatch][NET_DATAGRAM_MAX];
        mmsghdr messages[kBatch];
        iovec parts[kBatch];
        for (;;) {
            for (unsigned k = 0; k < kBatch; ++k) {
                parts[k] = {datagrams[k], NET_DATAGRAM_MAX};
                memset(&messages[k], 0, sizeof(messages[k]));
                messages[k].msg_hdr.msg_iov = &parts[k];
                messages[k].msg_hdr.msg_iovlen = 1;
            }
            const int n = recvmmsg(udp->fd, messages, kBatch, MSG_DONTWAIT, nullptr);
            if (n <= 0) {
                break;
            }
            for (int k = 0; k < n; ++k) {
                uint16_t type = 0;
                const uint8_t *body = nullptr;
                uint64_t size = 0;
                if (net_datagram_read(datagrams[k], messages[k].msg_len, false, &type, nullptr, &body, &size) &&
                    type == PACKET_PLAYER_STATE) {
                    ++states;
                }
            }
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

// Sends the stream PING that is due (every 5 s, as the client's worker does from the handshake on).
void bot_ping(Bot &bot, uint64_t now_us) {
    if (bot.token && now_us >= bot.next_ping_us) {
        bot.send(PACKET_PING, body_of([&](net_buffer_t *w) { return packet_ping_write(w, now_us); }));
        bot.next_ping_us = now_us + kPingGapUs;
    }
}

// Pumps every bot (and keeps the joined ones alive) until the condition holds for all, or 120 s passed. After
// each round, start may connect more bots; the wait ends only in a round that connected none.
template <typename Start, typename Done>
bool wait_all(std::vector<std::unique_ptr<Bot>> &bots, Start start, Done done) {
    uint64_t end = time_monotonic_ms_get() + 120000;
    while (time_monotonic_ms_get() < end) {
        bool all = true;
        const uint64_t now = time_monotonic_us_get();
        for (auto &bot : bots) {
            bot->pump();
            bot_ping(*bot, now);
            all = all && done(*bot);
        }
        const size_t count = bots.size();
        if (!start()) {
            return false;
        }
        if (all && bots.size() == count) {
            return true;
        }
        thread_sleep_ms(1);
    }
    return false;
}

// Where the bot stands at now: on its walk, on the terrain. The server corrects a move in two ways: it lifts a
// player out of a block he stands in (the bot then keeps to that height for a while, as over a tree), and it
// sends back a player who went farther than he could (the bot then starts a new walk from there in another
// direction, as a player turns from what he cannot climb).
void bot_walk(Bot &bot, uint64_t now_us) {
    if (bot.corrected) {
        bot.corrected = false;
        const bool sent_back = std::hypot(bot.corrected_x - bot.x, bot.corrected_z - bot.z) > 0.01;
        if (sent_back) {
            bot.origin_x = bot.corrected_x;
            bot.origin_z = bot.corrected_z;
            bot.heading += kGoldenAngle;
            bot.walk_start_us = now_us;
        }
        bot.climbed_y = bot.corrected_y;
        bot.climbed_until_us = now_us + 2000000;
    }
    const double metres = kWalkSpeed * static_cast<double>(now_us - bot.walk_start_us) / 1e6;
    bot.x = bot.origin_x + std::cos(bot.heading) * metres;
    bot.z = bot.origin_z + std::sin(bot.heading) * metres;
    bot.y = world_service_surface_y(0, bot.x, bot.z) + 1.0;
    if (now_us < bot.climbed_until_us && bot.y < bot.climbed_y) {
        bot.y = bot.climbed_y;
    }
}

// Asks for the chunks of the streaming box around the bot that the last box did not hold, as the client does
// when its chunk changes.
void bot_stream(Bot &bot) {
    const int32_t centre[3] = {chunk_of(bot.x), chunk_of(bot.y), chunk_of(bot.z)};
    if (bot.streaming && centre[0] == bot.box[0] && centre[1] == bot.box[1] && centre[2] == bot.box[2]) {
        return;
    }
    for (int32_t cy = centre[1] - kBoxRows; cy <= centre[1] + kBoxRows; ++cy) {
        for (int32_t cz = centre[2] - kBoxColumns; cz <= centre[2] + kBoxColumns; ++cz) {
            for (int32_t cx = centre[0] - kBoxColumns; cx <= centre[0] + kBoxColumns; ++cx) {
                const bool held = bot.streaming && std::abs(cx - bot.box[0]) <= kBoxColumns &&
                                  std::abs(cy - bot.box[1]) <= kBoxRows && std::abs(cz - bot.box[2]) <= kBoxColumns;
                if (!held) {
                    packet_chunk_request_t chunk{0, cx, cy, cz};
                    bot.send(PACKET_CHUNK_REQUEST,
                             body_of([&](net_buffer_t *w) { return packet_chunk_request_write(w, &chunk); }));
                }
            }
        }
    }
    memcpy(bot.box, centre, sizeof(bot.box));
    bot.streaming = true;
}

void bot_datagram(Bot &bot, uint16_t port, uint16_t type, const std::vector<uint8_t> &body) {
    uint8_t datagram[NET_DATAGRAM_MAX];
    uint64_t length = net_datagram_write(datagram, sizeof(datagram), type, &bot.token, body.data(), body.size());
    socket_send_to(bot.udp, datagram, length, "127.0.0.1", port);
}

} // namespace

int main(int, char **) {
    BenchContent content;
    char folder[] = "/tmp/holmgar-bench-load-XXXXXX";
    if (!bench_world_start(content, write_pack, folder)) {
        return 1;
    }
    world_service_assets_source_install();
    world_entry_t *world = bench_world_create(folder, "load");
    bool console = console_init() != nullptr;
    uint16_t port = free_port();
    // The dimension's spawn, as the server takes it from the world.
    double base[3] = {0.0, 0.0, 0.0};
    const bool opened = port && console && world && worlds_open(world);
    if (opened && world->dim_count > 0) {
        dimension_spawn_get(&world->dims[0], base);
    }
    server_network_config_t config{};
    config.port = port;
    config.address = "127.0.0.1";
    config.name = "Load";
    config.max_players = 128;
    config.tick_rate = 20;
    config.spawn_x = base[0];
    config.spawn_y = base[1];
    config.spawn_z = base[2];
    // A player without a record joins on the terrain near the spawn, scattered as the server scatters him.
    config.authenticate = [](const server_auth_request_t *, uint8_t player_uuid[16], server_auth_result_t *result,
                             void *user) -> uint8_t {
        const double *spawn = static_cast<const double *>(user);
        const double x = spawn[0] + static_cast<int32_t>(player_uuid[0] % 33) - 16;
        const double z = spawn[2] + static_cast<int32_t>(player_uuid[0] * 7 % 33) - 16;
        world_service_position_t position = {x, spawn[1], z};
        world_service_spawn_resolve(0, x, z, &position);
        result->has_spawn = 1;
        result->x = position.x;
        result->y = position.y;
        result->z = position.z;
        return PACKET_JOIN_ACCEPTED;
    };
    config.authenticate_user = base;
    config.chunk_request = [](const uint8_t p[16], uint16_t dim, int32_t x, int32_t y, int32_t z, void *) {
        world_service_chunk_request(p, dim, x, y, z);
    };
    config.move_validate = [](const uint8_t p[16], packet_player_move_t *move, void *) {
        return world_service_player_move_validate(p, move);
    };
    // What a joining player is sent besides his records: the dimensions, the world time, the items lying around
    // and, with the weather service's next step, the weather.
    config.player_ready = [](const uint8_t p[16], const uint8_t *, const char *, void *) {
        world_service_dimensions_send(p);
        simulation_world_time_send(p);
        world_service_items_send(p, 0);
        weather_service_client_ready(p);
    };
    server_network_t *network = opened ? server_network_create(&config) : nullptr;
    simulation_clock_t clock{clock_now, clock_sleep, nullptr};
    simulation_test_clock_set(&clock);
    const uint64_t setup_start_ms = time_monotonic_ms_get();
    bool started = network && world_service_init(world, network);
    if (started) {
        world_service_position_t spawn = {base[0], base[1], base[2]};
        started = world_service_spawn_pregenerate(0, &spawn, kSpawnRadius, nullptr, nullptr) &&
                  weather_service_init(network) && simulation_init(world, network, 20);
    }
    if (!started) {
        fprintf(stderr, "the server did not start\n");
        weather_service_shutdown();
        server_network_destroy(network);
        bench_world_close();
        content.stop();
        return 1;
    }
    const uint64_t pregenerated_ms = time_monotonic_ms_get();
    printf("load: spawn area generated in %.1f s\n", (pregenerated_ms - setup_start_ms) / 1000.0);
    fflush(stdout);
    server_network_ready_set(network, true);

    // The players arrive a few at a time: never more than kArriving waiting for the answer to their handshake (the
    // server refuses connections beyond its limit of handshakes in progress, and a client would retry).
    std::vector<std::unique_ptr<Bot>> bots;
    auto arrive = [&]() {
        int arriving = 0;
        for (auto &bot : bots) {
            arriving += bot->token == 0 && !bot->closed;
        }
        while (arriving < kArriving && bots.size() < static_cast<size_t>(kPlayers)) {
            const int i = static_cast<int>(bots.size());
            auto bot = std::make_unique<Bot>();
            packet_handshake_request_t request{};
            request.protocol_version = PACKET_PROTOCOL_VERSION;
            memset(request.player_uuid.bytes, 0, 16);
            request.player_uuid.bytes[0] = static_cast<uint8_t>(i + 1);
            request.player_uuid.bytes[15] = 0x4c;
            snprintf(request.name, sizeof(request.name), "bot%d", i);
            if (!bot->connect(port, i) || !bot->send(PACKET_HANDSHAKE_REQUEST, body_of([&](net_buffer_t *w) {
                                                         return packet_handshake_request_write(w, &request);
                                                     }))) {
                fprintf(stderr, "player %d could not connect\n", i);
                return false;
            }
            bot->heading = i * kGoldenAngle;
            bot->next_ping_us = time_monotonic_us_get() + kPingGapUs;
            bots.push_back(std::move(bot));
            ++arriving;
        }
        return true;
    };
    bool joined = wait_all(bots, arrive, [](const Bot &bot) { return bot.token != 0 && bot.ready; }) &&
                  bots.size() == static_cast<size_t>(kPlayers);
    for (auto &bot : bots) {
        packet_assets_request_t assets{0, 0, nullptr};
        joined = joined && bot->send(PACKET_ASSETS_REQUEST,
                                     body_of([&](net_buffer_t *w) { return packet_assets_request_write(w, &assets); }));
    }
    joined = joined && wait_all(
                           bots, [] { return true; }, [](const Bot &bot) { return bot.assets_done; });
    if (!joined) {
        int tokens = 0, ready = 0, synced = 0, closed = 0;
        for (auto &bot : bots) {
            tokens += bot->token != 0;
            ready += bot->ready;
            synced += bot->assets_done;
            closed += bot->closed;
        }
        fprintf(stderr, "the players did not join: %d answered, %d ready, %d synced, %d closed\n", tokens, ready,
                synced, closed);
    }
    const uint64_t joined_ms = time_monotonic_ms_get();

    uint64_t missed_before = simulation_ticks_missed_get();
    {
        std::lock_guard<std::mutex> lock(g_ticks.mutex);
        g_ticks.recording = true;
    }
    const uint64_t start_us = time_monotonic_us_get();
    const uint64_t end_us = start_us + kSeconds * 1000000ull;
    for (size_t i = 0; i < bots.size(); ++i) {
        Bot &bot = *bots[i];
        bot.walk_start_us = start_us;
        bot.next_move_us = start_us + i * kMoveGapUs / bots.size();
        // The client's first PING goes as a datagram: it tells the server where to send the others' moves.
        bot_datagram(bot, port, PACKET_PING, body_of([&](net_buffer_t *w) { return packet_ping_write(w, start_us); }));
    }
    std::vector<double> rss = {rss_mb()};
    uint64_t next_rss_us = start_us + kRssGapUs;
    for (uint64_t now = start_us; joined && now < end_us; now = time_monotonic_us_get()) {
        for (auto &bot_pointer : bots) {
            Bot &bot = *bot_pointer;
            bot.pump();
            if (now >= bot.next_move_us && bot.token) {
                bot_walk(bot, now);
                bot_stream(bot);
                packet_player_move_t move{};
                move.x = bot.x;
                move.y = bot.y;
                move.z = bot.z;
                move.vx = static_cast<float>(std::cos(bot.heading) * kWalkSpeed);
                move.vz = static_cast<float>(std::sin(bot.heading) * kWalkSpeed);
                move.yaw = static_cast<float>(bot.heading);
                move.sequence = ++bot.sequence;
                bot_datagram(bot, port, PACKET_PLAYER_MOVE,
                             body_of([&](net_buffer_t *w) { return packet_player_move_write(w, &move); }));
                bot.next_move_us += kMoveGapUs;
            }
            bot_ping(bot, now);
        }
        if (now >= next_rss_us) {
            rss.push_back(rss_mb());
            next_rss_us += kRssGapUs;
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
    rss.push_back(rss_mb());
    uint32_t connected = server_network_client_count_get(network);
    uint64_t pongs = 0, chunks = 0, corrections = 0, states = 0;
    double farthest = 0.0;
    for (auto &bot : bots) {
        pongs += bot->pongs;
        chunks += bot->chunks;
        corrections += bot->corrections;
        states += bot->states;
        farthest = std::max(farthest, std::hypot(bot->x - base[0], bot->z - base[2]));
    }
    bots.clear();
    simulation_shutdown();
    simulation_test_clock_set(nullptr);
    weather_service_shutdown();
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
    printf("load: %d players joined in %.1f s\n", kPlayers, (joined_ms - pregenerated_ms) / 1000.0);
    printf("load: %zu ticks, %llu missed, median tick %.3f ms, p99 %.2f ms, worst %.2f ms, %u of %d players "
           "connected at the end, farthest %.0f cells from the spawn\n",
           bodies.size(), static_cast<unsigned long long>(missed), bodies[bodies.size() / 2] / 1000.0, p99 / 1000.0,
           bodies.back() / 1000.0, connected, kPlayers, farthest);
    printf("load: the players received %llu chunks, %llu player states, %llu pongs and %llu corrections\n",
           static_cast<unsigned long long>(chunks), static_cast<unsigned long long>(states),
           static_cast<unsigned long long>(pongs), static_cast<unsigned long long>(corrections));
    printf("load: resident memory (MB) every %llu s:", static_cast<unsigned long long>(kRssGapUs / 1000000));
    for (double mb : rss) {
        printf(" %.0f", mb);
    }
    printf("\n");
    bench_figure("server_100_players_rss_start_mb", rss.front(), BENCH_WHY_ABSOLUTE);
    bench_figure("server_100_players_rss_end_mb", rss.back(), BENCH_WHY_ABSOLUTE);
    bench_goal("server_100_players_missed_tick_share", std::max(static_cast<double>(missed), 0.5) / slots, "<=", 0.01);
    bench_goal("server_100_players_tick_p99_over_period", static_cast<double>(p99) / kPeriodUs, "<=", 1.0);
    return bench_goals_exit_code();
}
