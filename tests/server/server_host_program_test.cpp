// The server program with its world and networking: the exit codes of a world or port that cannot be had,
// a clean stop that releases the world, the empty-server time-out, and what the configuration file keeps.
#include "engine/net/buffer.h"
#include "net/packet.h"
#include "support/server_child.h"
#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool _file_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// The common options and a free port; the port is returned through port_out when given.
std::vector<std::string> _args(const TempDir &dir, std::vector<std::string> extra, uint16_t *port_out = nullptr) {
    uint16_t port = server_free_port();
    if (port_out) {
        *port_out = port;
    }
    std::vector<std::string> args = {"--logs-dir",    dir.file("logs"),     "--no-console",
                                     "--server.port", std::to_string(port), "--server.discoverable=false"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// A TCP connection that has sent its handshake and read the response's first bytes.
struct RawPlayer {
    int fd = -1;
    ~RawPlayer() {
        if (fd >= 0) {
            close(fd);
        }
    }
    bool join(uint16_t port, const char *name) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
            return false;
        }
        packet_handshake_request_t request{};
        request.protocol_version = PACKET_PROTOCOL_VERSION;
        memset(request.player_uuid.bytes, 0x42, 16);
        snprintf(request.name, sizeof(request.name), "%s", name);
        uint8_t frame[512];
        net_buffer_t buffer;
        net_buffer_write_init(&buffer, frame + PACKET_FRAME_HEADER_SIZE, sizeof(frame) - PACKET_FRAME_HEADER_SIZE);
        if (!packet_handshake_request_write(&buffer, &request)) {
            return false;
        }
        packet_frame_header_write(frame, static_cast<uint32_t>(buffer.position), PACKET_HANDSHAKE_REQUEST);
        size_t length = PACKET_FRAME_HEADER_SIZE + buffer.position;
        if (send(fd, frame, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) {
            return false;
        }
        // The response's header and its status byte.
        uint8_t head[PACKET_FRAME_HEADER_SIZE + 1];
        size_t got = 0;
        while (got < sizeof(head)) {
            ssize_t n = recv(fd, head + got, sizeof(head) - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        uint16_t type = 0;
        packet_frame_header_read(head, nullptr, &type);
        return type == PACKET_HANDSHAKE_RESPONSE && head[PACKET_FRAME_HEADER_SIZE] == PACKET_JOIN_ACCEPTED;
    }
};

// Reads one whole frame from the socket: its type and body; false when the connection ends first.
bool _frame_read(int fd, uint16_t *type, std::vector<uint8_t> *body) {
    auto read_all = [fd](uint8_t *out, size_t size) {
        for (size_t got = 0; got < size;) {
            ssize_t n = recv(fd, out + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<size_t>(n);
        }
        return true;
    };
    uint8_t head[PACKET_FRAME_HEADER_SIZE];
    uint32_t length = 0;
    if (!read_all(head, sizeof(head))) {
        return false;
    }
    packet_frame_header_read(head, &length, type);
    body->resize(length);
    return length == 0 || read_all(body->data(), length);
}

} // namespace

TEST(ServerHostProgram, AWorldOrPortThatCannotBeHadEndsWithItsCode) {
    struct Case {
        const char *name;
        std::vector<std::string> extra;
        int code;
        std::vector<std::string> lines;
    };
    // A port already taken by a listener.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    uint16_t busy = server_free_port();
    address.sin_port = htons(busy);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    const Case cases[] = {
        {"empty world", {"--world="}, 4, {"[Server] No world configured", "[Server] Failed to open the world"}},
        {"bad world key", {"--world", "../up"}, 4, {"Invalid world key '../up'", "[Server] Failed to open the world"}},
        {"busy port",
         {"--server.port", std::to_string(busy)},
         3,
         {"[NetServer] Failed to bind port " + std::to_string(busy), "[Server] Failed to start server networking"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ServerChild child;
        std::vector<std::string> args = _args(dir, {"--no-config"});
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        ASSERT_TRUE(child.start(dir.path(), args));
        EXPECT_EQ(child.wait_exit(), c.code) << child.out() << child.err();
        std::string log = server_log_read(dir.file("logs"));
        EXPECT_TRUE(server_text_in_order(log, c.lines)) << log;
        // The shutdown ran whole.
        EXPECT_NE(log.find("[App] Shutting down app"), std::string::npos) << log;
    }
    close(holder);
}

TEST(ServerHostProgram, SigtermStopsCleanlyAndReleasesTheWorld) {
    TempDir dir;
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), _args(dir, {"--no-config"})));
    ASSERT_TRUE(child.wait_file_text(dir.file("logs"), "Server ready")) << child.err();
    std::string lock = dir.file("worlds/default/lock");
    EXPECT_TRUE(_file_exists(lock));
    EXPECT_TRUE(_file_exists(dir.file("worlds/default/world.json")));
    EXPECT_TRUE(_file_exists(dir.file("worlds/default/players")));
    ASSERT_TRUE(child.send_signal(SIGTERM));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    EXPECT_FALSE(_file_exists(lock));
    std::string log = server_log_read(dir.file("logs"));
    EXPECT_TRUE(server_text_in_order(log,
                                     {
                                         "[Worlds] Created world 'default'",
                                         "[Players] Loaded 0 player record(s)",
                                         "[NetServer] Listening on 0.0.0.0:",
                                         "[NetServer] Loading step 1/3: base:loading.preparing_world",
                                         "[NetServer] Loading step 3/3: base:loading.starting_sim",
                                         "[NetServer] Server ready",
                                         "[Server] Received signal (15). Shutting down...",
                                         "[NetServer] Server network shut down",
                                         "[App] Shutting down app",
                                     }))
        << log;
}

// A second server on a world in use is refused; once the first is killed, a new one opens the world while the
// killed one is still a zombie its parent has not reaped (the lock's text names an id that still exists).
TEST(ServerHostProgram, AWorldInUseIsRefusedAndAKilledServersLockIsStaleBeforeItIsReaped) {
    TempDir dir;
    auto args = [&](const char *logs) {
        std::vector<std::string> list = _args(dir, {"--no-config"});
        list[1] = dir.file(logs);
        return list;
    };
    ServerChild first;
    ASSERT_TRUE(first.start(dir.path(), args("logs-first")));
    ASSERT_TRUE(first.wait_file_text(dir.file("logs-first"), "Server ready")) << first.err();
    EXPECT_EQ(test_read_text(dir.file("worlds/default/lock")), std::to_string(first.pid()) + "\n");

    ServerChild second;
    ASSERT_TRUE(second.start(dir.path(), args("logs-second")));
    EXPECT_EQ(second.wait_exit(), 4) << second.out() << second.err();
    EXPECT_TRUE(server_text_in_order(server_log_read(dir.file("logs-second")),
                                     {"[Worlds] World 'worlds/default' is already open by another server (pid " +
                                          std::to_string(first.pid()) + "); refusing to open it twice",
                                      "[Server] Failed to open the world"}));

    ASSERT_TRUE(first.send_signal(SIGKILL));
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first.pid()), &info, WEXITED | WNOWAIT), 0);
    ServerChild third;
    ASSERT_TRUE(third.start(dir.path(), args("logs-third")));
    ASSERT_TRUE(third.wait_file_text(dir.file("logs-third"), "Server ready")) << third.out() << third.err();
    EXPECT_EQ(test_read_text(dir.file("worlds/default/lock")), std::to_string(third.pid()) + "\n");
    EXPECT_NE(server_log_read(dir.file("logs-third"))
                  .find("[Worlds] Stale lock on 'worlds/default' (pid " + std::to_string(first.pid()) +
                        " runs but does not hold it); taking it over"),
              std::string::npos);
    ASSERT_TRUE(third.send_signal(SIGTERM));
    EXPECT_EQ(third.wait_exit(), 0) << third.out() << third.err();
    EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
}

TEST(ServerHostProgram, AnEmptyServerStopsAfterItsSecondsAndAPlayerKeepsItUp) {
    {
        TempDir dir;
        ServerChild child;
        // The clock starts before the child does: the server's empty time counts from later, so the stop can never
        // look early.
        auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(child.start(dir.path(), _args(dir, {"--no-config", "--server.empty-shutdown-seconds", "1"})));
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
        std::string log = server_log_read(dir.file("logs"));
        EXPECT_NE(log.find("[Server] No player connected for 1s. Shutting down..."), std::string::npos) << log;
    }
    // A player keeps the server up past its empty time. The server starts with an empty time that no start-up
    // reaches, and the time is lowered to 2 s through its console only once the player is in (the main loop reads
    // it on every round), so the join never races the server's clock.
    TempDir dir;
    ServerChild child;
    uint16_t port = 0;
    std::vector<std::string> args = _args(dir, {"--no-config", "--server.empty-shutdown-seconds", "3600"}, &port);
    args.erase(std::find(args.begin(), args.end(), "--no-console"));
    ASSERT_TRUE(child.start(dir.path(), args));
    ASSERT_TRUE(child.wait_file_text(dir.file("logs"), "Server ready")) << child.err();
    auto player = std::make_unique<RawPlayer>();
    ASSERT_TRUE(player->join(port, "Ann"));
    ASSERT_TRUE(child.write_stdin("Config.set('server.empty_shutdown_seconds', 2) print('low' .. 'ered')\n"));
    ASSERT_TRUE(child.wait_stdout("lowered")) << child.out() << child.err();
    // He stays past the 2 s; then a console line is answered. The main loop reads the console a key at a time,
    // each round after its look at the empty time, so the answer shows it went round past the 2 s and kept on.
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    ASSERT_TRUE(child.write_stdin("print('still ' .. 'up')\n"));
    EXPECT_TRUE(child.wait_stdout("still up")) << child.out() << child.err();
    EXPECT_TRUE(child.alive());
    EXPECT_EQ(server_log_read(dir.file("logs")).find("No player connected"), std::string::npos);

    // Once he has gone, the empty time counts again from his leaving: the server stops by itself, not at once. Its
    // last look while he was in may come a round before he left, so the stop is at least a second after it (a time
    // that kept running while he was in would stop the server within a round).
    auto left = std::chrono::steady_clock::now();
    player.reset();
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::seconds(1));
    std::string log = server_log_read(dir.file("logs"));
    EXPECT_TRUE(server_text_in_order(
        log, {"Player 'Ann' disconnected", "[Server] No player connected for 2s. Shutting down..."}))
        << log;
}

TEST(ServerHostProgram, TheConfigurationKeepsNeitherThePasswordNorTheGrant) {
    TempDir dir;
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), _args(dir, {"--server.password=letmein", "--op", "Zed"})));
    ASSERT_TRUE(child.wait_file_text(dir.file("logs"), "Server ready"));
    ASSERT_TRUE(child.send_signal(SIGTERM));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();

    struct stat info;
    ASSERT_EQ(stat(dir.file("server.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string config = test_read_text(dir.file("server.json"));
    // The password given for this run stays out of the file, in the clear and hashed.
    EXPECT_NE(config.find("\"password\": \"\","), std::string::npos) << config;
    EXPECT_EQ(config.find("$argon2id$"), std::string::npos) << config;
    EXPECT_EQ(config.find("letmein"), std::string::npos) << config;
    EXPECT_EQ(config.find("Zed"), std::string::npos) << config;
    std::string log = server_log_read(dir.file("logs"));
    EXPECT_NE(log.find("[Server] Granted operator to 'Zed' for this session"), std::string::npos) << log;
    EXPECT_NE(log.find("The server password was given on the command line"), std::string::npos) << log;
    EXPECT_EQ(log.find("letmein"), std::string::npos) << log;
}

TEST(ServerHostProgram, AMissingWorldIsCreatedAndItsSpawnGeneratedBeforeReady) {
    TempDir dir;
    ASSERT_TRUE(vanilla_install(dir.path()));
    ServerChild child;
    ASSERT_TRUE(
        child.start(dir.path(), _args(dir, {"--no-config", "--assets-dir", test_source_path("server-assets"), "--world",
                                            "fresh", "--world.seed", "0", "--server.spawn-pregen-radius", "1"})));
    ASSERT_TRUE(child.wait_file_text(dir.file("logs"), "Server ready")) << child.err();
    ASSERT_TRUE(child.send_signal(SIGTERM));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    std::string log = server_log_read(dir.file("logs"));
    EXPECT_TRUE(server_text_in_order(log,
                                     {
                                         "[Worlds] Created world 'fresh'",
                                         "[Server] Registered 1 dimension(s)",
                                         "[NetServer] Loading step 2/3: base:loading.generating_spawn",
                                         "[Server] Generating the spawn area: 27 chunk(s) around",
                                         "[Server] Generating the spawn area: 27/27 chunks (100%)",
                                         "[NetServer] Loading step 3/3: base:loading.starting_sim",
                                         "[NetServer] Server ready",
                                     }))
        << log;
    // The seed given on the command line is the world's; the chunks and the clock were saved at the stop.
    std::string world = test_read_text(dir.file("worlds/fresh/world.json"));
    EXPECT_NE(world.find("\"seed\": 0"), std::string::npos) << world;
    EXPECT_TRUE(_file_exists(dir.file("worlds/fresh/level.json")));
    EXPECT_FALSE(_file_exists(dir.file("worlds/fresh/lock")));
}

// A player who joins the moment the server listens, while it still prepares the spawn area of a world saved at tick
// 4943, learns that tick from the handshake, before the simulation runs.
TEST(ServerHostProgram, AJoinWhileTheWorldIsPreparedCarriesTheSavedWorldTick) {
    TempDir dir;
    ASSERT_TRUE(vanilla_install(dir.path()));
    const std::vector<std::string> world = {"--no-config", "--assets-dir", test_source_path("server-assets"), "--world",
                                            "saved"};
    {
        std::vector<std::string> extra = world;
        extra.insert(extra.end(), {"--server.spawn-pregen-radius", "0"});
        ServerChild child;
        ASSERT_TRUE(child.start(dir.path(), _args(dir, extra)));
        ASSERT_TRUE(child.wait_stdout("Server ready")) << child.out() << child.err();
        ASSERT_TRUE(child.send_signal(SIGTERM));
        ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
    }
    ASSERT_TRUE(test_write_text(dir.file("worlds/saved/level.json"), "{\n  \"tick\": 4943\n}\n"));
    // A larger spawn area than was saved: the server generates it after it listens.
    std::vector<std::string> extra = world;
    extra.insert(extra.end(), {"--server.spawn-pregen-radius", "2"});
    uint16_t port = 0;
    ServerChild child;
    ASSERT_TRUE(child.start(dir.path(), _args(dir, extra, &port)));
    ASSERT_TRUE(child.wait_stdout("Listening on")) << child.out() << child.err();

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    packet_handshake_request_t request{};
    request.protocol_version = PACKET_PROTOCOL_VERSION;
    memset(request.player_uuid.bytes, 0x42, 16);
    snprintf(request.name, sizeof(request.name), "Early");
    uint8_t frame[512];
    net_buffer_t writer;
    net_buffer_write_init(&writer, frame + PACKET_FRAME_HEADER_SIZE, sizeof(frame) - PACKET_FRAME_HEADER_SIZE);
    ASSERT_TRUE(packet_handshake_request_write(&writer, &request));
    packet_frame_header_write(frame, static_cast<uint32_t>(writer.position), PACKET_HANDSHAKE_REQUEST);
    const size_t length = PACKET_FRAME_HEADER_SIZE + writer.position;
    ASSERT_EQ(send(fd, frame, length, MSG_NOSIGNAL), static_cast<ssize_t>(length));

    uint16_t type = 0;
    std::vector<uint8_t> body;
    ASSERT_TRUE(_frame_read(fd, &type, &body));
    ASSERT_EQ(type, PACKET_HANDSHAKE_RESPONSE);
    packet_handshake_response_t response{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, body.data(), body.size());
    ASSERT_TRUE(packet_handshake_response_read(&reader, &response));
    EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED);
    // The status that follows at once says the server was still loading: the simulation had not set the tick.
    ASSERT_TRUE(_frame_read(fd, &type, &body));
    ASSERT_EQ(type, PACKET_SERVER_STATUS);
    packet_server_status_t status{};
    net_buffer_read_init(&reader, body.data(), body.size());
    ASSERT_TRUE(packet_server_status_read(&reader, &status));
    EXPECT_NE(status.status, PACKET_STATUS_READY);
    EXPECT_LT(status.step, 3) << status.text;
    EXPECT_EQ(response.world_tick, 4943u);
    close(fd);

    ASSERT_TRUE(child.wait_stdout("Server ready")) << child.out() << child.err();
    ASSERT_TRUE(child.send_signal(SIGTERM));
    ASSERT_EQ(child.wait_exit(), 0) << child.out() << child.err();
}
