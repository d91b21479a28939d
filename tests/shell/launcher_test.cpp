// The singleplayer launcher with stub server programs, and the player identity: the exact command line a launch
// gives the server, its failure events (a server that exits, one that never listens), a port that is taken being
// skipped and never connected to, a second launch while one starts, and the identity kept in the configuration.
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "shell/identity.h"
#include "shell/launcher.h"
#include "support/test_support.h"
#include "world/worlds.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

bool launcher_eventually(const std::function<bool()> &predicate, uint32_t deadline_ms = 60000) {
    const uint64_t end = time_monotonic_ms_get() + deadline_ms;
    while (!predicate()) {
        if (time_monotonic_ms_get() >= end) {
            return false;
        }
        usleep(5000);
    }
    return true;
}

// The launcher's clock in these tests: it stands still until a test moves it past a wait, so a stub server
// that starts slowly on a busy machine is never stopped before it has written what the test reads.
std::atomic<uint64_t> g_launcher_test_now{1000};

uint64_t launcher_test_now() {
    return g_launcher_test_now.load();
}

// Moves the launcher's clock past every wait it has begun.
void launcher_time_out() {
    g_launcher_test_now.fetch_add(3600 * 1000);
}

// A listening TCP socket on 127.0.0.1 at a port the system chose.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            port = ntohs(address.sin_port);
        }
    }
    ~Listener() { close(fd); }
    bool connection_waiting() {
        int accepted = accept(fd, nullptr, nullptr);
        if (accepted >= 0) {
            close(accepted);
            return true;
        }
        return false;
    }
};

class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(getcwd(old_cwd_, sizeof old_cwd_), old_cwd_);
        ASSERT_EQ(chdir(dir_.path().c_str()), 0);
        args_ = {"holmgar", "--no-config", "--logs-dir", "logs"};
        engine_ = engine_init(static_cast<int>(args_.size()), args_.data(), ENGINE_HOST_CLIENT, nullptr);
        ASSERT_NE(engine_, nullptr);
        client_identity_keys_register();
        ASSERT_TRUE(worlds_init("worlds", 0));
        ASSERT_TRUE(worlds_create("w", nullptr));
        listener_ = events_listen(events_type_register("launcher:state"), on_state, this);
        launcher_test_waits_set(300, 5000);
        launcher_test_clock_set(launcher_test_now);
    }
    void TearDown() override {
        launcher_server_kill();
        launcher_test_program_set(nullptr);
        launcher_test_waits_set(0, 0);
        launcher_test_clock_set(nullptr);
        launcher_test_progress_set(nullptr);
        launcher_test_port_set(0);
        events_flush();
        events_unlisten(listener_);
        worlds_shutdown();
        engine_shutdown(engine_);
        ASSERT_EQ(chdir(old_cwd_), 0);
    }

    // A stub server: a shell script that records its arguments and process id, then runs the body.
    void stub(const std::string &body) {
        const std::string path = dir_.path() + "/stub-server";
        ASSERT_TRUE(test_write_text(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + dir_.path() +
                                              "/args.txt'\necho $$ > '" + dir_.path() + "/pid.txt'\n" + body + "\n"));
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
        launcher_test_program_set(path.c_str());
    }
    std::vector<std::string> stub_args() {
        std::vector<std::string> lines;
        std::istringstream text(test_read_text(dir_.path() + "/args.txt"));
        for (std::string line; std::getline(text, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    int stub_pid() { return std::atoi(test_read_text(dir_.path() + "/pid.txt").c_str()); }
    std::vector<launcher_state_event_t> states() {
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        return states_;
    }
    void states_clear() {
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        states_.clear();
    }
    std::string failure(uint32_t deadline_ms = 60000) {
        std::string message;
        launcher_eventually(
            [&] {
                for (const launcher_state_event_t &state : states()) {
                    if (state.failed) {
                        message = state.message;
                        return true;
                    }
                }
                return false;
            },
            deadline_ms);
        return message;
    }
    std::string log() {
        for (const auto &entry : fs::directory_iterator(dir_.path() + "/logs")) {
            return test_read_text(entry.path().string());
        }
        return "";
    }

    TempDir dir_;

private:
    static void on_state(const event_t *event, void *user) {
        auto *self = static_cast<Launcher *>(user);
        launcher_state_event_t state;
        ASSERT_EQ(event->size, sizeof(state));
        memcpy(&state, event->data, sizeof(state));
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->states_.push_back(state);
    }

    char old_cwd_[4096];
    std::vector<const char *> args_;
    engine_t *engine_ = nullptr;
    uint64_t listener_ = 0;
    std::mutex mutex_;
    std::vector<launcher_state_event_t> states_;
};

TEST_F(Launcher, TheServerGetsLoopbackAFreePortOperatorByUuidAndTheDisabledPlugins) {
    config_string_set("player.name", "Alice");
    const char *disabled[] = {"alpha", "beta"};
    ASSERT_TRUE(worlds_disabled_plugins_set("w", disabled, 2));
    stub("exec sleep 600");
    ASSERT_TRUE(launcher_singleplayer_start("w"));
    EXPECT_TRUE(launcher_singleplayer_pending());
    ASSERT_TRUE(launcher_eventually([&] { return stub_args().size() == 19; }));
    const std::vector<std::string> args = stub_args();
    uuid_t uuid;
    char name[64];
    ASSERT_TRUE(client_identity_get(&uuid, name, sizeof(name)));
    // The grant names the client by the digest of its UUID, never by the UUID itself (a credential).
    uint8_t digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, uuid.bytes, sizeof(uuid.bytes));
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof(hex), digest, sizeof(digest));
    const std::string grant = std::string("client:") + hex;
    char uuid_text[UUID_TEXT_SIZE];
    uuid_format(&uuid, uuid_text);
    // The port is the one argument the launcher chose itself: a number in the launcher's range.
    const std::string port = args[12];
    const int port_number = std::atoi(port.c_str());
    EXPECT_EQ(std::to_string(port_number), port);
    EXPECT_GE(port_number, LAUNCHER_PORT_FIRST);
    EXPECT_LT(port_number, LAUNCHER_PORT_FIRST + LAUNCHER_PORT_COUNT);
    const std::vector<std::string> expected = {"--no-config",
                                               "--no-console",
                                               "--worlds-dir",
                                               "worlds",
                                               "--world",
                                               "w",
                                               "--op",
                                               grant,
                                               "--server.discoverable=false",
                                               "--server.address",
                                               "127.0.0.1",
                                               "--server.port",
                                               port,
                                               "--server.max-players",
                                               "1",
                                               "--server.empty-shutdown-seconds",
                                               "120",
                                               "--plugins.alpha.enable=false",
                                               "--plugins.beta.enable=false"};
    EXPECT_EQ(args, expected);
    // The display name is never the operator grant, and the client UUID appears nowhere.
    EXPECT_EQ(std::find(args.begin(), args.end(), "Alice"), args.end());
    for (const std::string &arg : args) {
        EXPECT_EQ(arg.find(uuid_text), std::string::npos) << arg;
    }
    // A stub that never listens: the time-out's message, and the stub is stopped.
    launcher_time_out();
    EXPECT_EQ(failure(), "Local server did not accept connections within 1 s");
    EXPECT_FALSE(launcher_singleplayer_pending());
    const int pid = stub_pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(launcher_eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
    const std::vector<launcher_state_event_t> seen = states();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].failed, 0);
    EXPECT_STREQ(seen[0].message, "");
}

// A server that ends before it listens fails the launch with its code, and with the reason it printed on its
// terminal when it could not start (the first line under its "could not start" line, without indent and log tag).
TEST_F(Launcher, AServerThatExitsAtOnceFailsTheLaunchWithItsCodeAndReason) {
    struct Case {
        const char *body;
        const char *failure;
    };
    const Case cases[] = {
        {"exit 7", "Local server exited (code 7) before accepting connections; see its log"},
        {"echo 'some noise' >&2; exit 3", "Local server exited (code 3) before accepting connections; see its log"},
        {"printf 'The server could not start (exit code 4):\\n  [Worlds] World w is already open by another server "
         "(pid 12); refusing to open it twice\\n  [Server] Failed to open the world\\nThe log is logs/s.log\\n' "
         ">&2; exit 4",
         "Local server exited (code 4): World w is already open by another server (pid 12); refusing to open it "
         "twice"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.body);
        states_clear();
        stub(c.body);
        ASSERT_TRUE(launcher_singleplayer_start("w"));
        EXPECT_EQ(failure(), c.failure);
        EXPECT_FALSE(launcher_singleplayer_pending());
        char key[64];
        EXPECT_FALSE(launcher_singleplayer_world_get(key, sizeof(key)));
    }
}

TEST_F(Launcher, APortInUseIsSkippedAndNeverConnectedTo) {
    Listener taken;
    ASSERT_NE(taken.port, 0);
    launcher_test_port_set(taken.port);
    stub("exec sleep 600");
    ASSERT_TRUE(launcher_singleplayer_start("w"));
    ASSERT_TRUE(launcher_eventually([&] { return stub_args().size() >= 13; }));
    EXPECT_NE(stub_args()[12], std::to_string(taken.port));
    launcher_time_out();
    EXPECT_FALSE(failure().empty());
    EXPECT_FALSE(taken.connection_waiting());
    // Readiness is the child's own listening socket, not anyone's at that port.
    EXPECT_TRUE(launcher_port_owned_by(static_cast<int32_t>(getpid()), taken.port));
    EXPECT_FALSE(launcher_port_owned_by(stub_pid(), taken.port));
}

TEST_F(Launcher, ASecondLaunchWhileOneStartsIsRefusedAndKillEndsIt) {
    launcher_test_waits_set(60000, 5000);
    stub("exec sleep 600");
    ASSERT_TRUE(launcher_singleplayer_start("w"));
    ASSERT_TRUE(launcher_eventually([&] { return stub_pid() > 0; }));
    const int pid = stub_pid();
    ASSERT_TRUE(worlds_create("v", nullptr));
    char why[256] = "unchanged";
    EXPECT_FALSE(launcher_singleplayer_start("v", why, sizeof(why)));
    EXPECT_STREQ(why, "'w' is still starting");
    EXPECT_TRUE(launcher_singleplayer_pending());
    launcher_server_kill();
    EXPECT_FALSE(launcher_singleplayer_pending());
    EXPECT_TRUE(launcher_eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
    const std::string text = log();
    EXPECT_NE(text.find("Ignoring launch of 'v': 'w' is still starting"), std::string::npos) << text;
    EXPECT_NE(text.find("Terminating local server process..."), std::string::npos) << text;
    EXPECT_FALSE(launcher_singleplayer_start(""));
}

// The client asks for the stop as soon as it quits and a signal handler may ask again: the server gets one SIGTERM
// only (a second one ends a server at once, before its save), and the kill waits for the save to finish.
TEST_F(Launcher, AServerIsAskedToStopOnceAndItsSaveIsWaitedFor) {
    launcher_test_waits_set(60000, 20000);
    const std::string d = dir_.path();
    // The stub says when its trap is set: a SIGTERM before that would end the shell without a trace.
    stub("trap 'echo term >> " + d + "/terms.txt; stop=1' TERM\nstop=0\necho trapped > " + d + "/trapped.txt\n" +
         "while [ $stop = 0 ]; do sleep 0.05; done\n" + "i=0; while [ $i -lt 20 ]; do sleep 0.05; i=$((i+1)); done\n" +
         "echo saved > " + d + "/saved.txt\n");
    ASSERT_TRUE(launcher_singleplayer_start("w"));
    ASSERT_TRUE(launcher_eventually([&] { return !test_read_text(d + "/trapped.txt").empty(); }));
    launcher_server_stop_begin();
    ASSERT_TRUE(launcher_eventually([&] { return !test_read_text(d + "/terms.txt").empty(); }));
    launcher_signal_stop();
    launcher_server_stop_begin();
    launcher_server_kill();
    EXPECT_EQ(test_read_text(d + "/terms.txt"), "term\n");
    EXPECT_EQ(test_read_text(d + "/saved.txt"), "saved\n") << "the kill returned before the save ended";
    const std::string text = log();
    EXPECT_NE(text.find("Asking the local server to stop"), std::string::npos) << text;
    EXPECT_NE(text.find("Local server stopped (code 0)"), std::string::npos) << text;
}

// The stop wait's view of a stub's progress in the next test: a count the test moves, and how often it was read.
std::atomic<uint64_t> g_launcher_work{0};
std::atomic<uint64_t> g_launcher_work_reads{0};

uint64_t launcher_test_work(int32_t) {
    const uint64_t work = g_launcher_work.load();
    g_launcher_work_reads.fetch_add(1);
    return work;
}

// A server that ignores its SIGTERM stands in for one that is slow to stop: it is waited for as long as it shows
// progress, however long that takes on the clock, and killed only after the stop wait without progress (it hangs)
// or after the grace in all (it never ends).
TEST_F(Launcher, AStoppingServerIsKilledOnlyWhenItStopsProgressingOrOutlastsTheGrace) {
    launcher_test_progress_set(launcher_test_work);
    struct Case {
        const char *name;
        bool working;
        std::string reason;
    };
    for (const Case &c : {Case{"hung", false, "showed no progress while stopping"},
                          Case{"working", true, "did not stop within the grace"}}) {
        SCOPED_TRACE(c.name);
        const std::string d = dir_.path();
        ASSERT_TRUE(test_write_text(d + "/pid.txt", ""));
        ASSERT_TRUE(test_write_text(d + "/trapped.txt", ""));
        stub("trap '' TERM\necho trapped > " + d + "/trapped.txt\nexec sleep 600");
        ASSERT_TRUE(launcher_singleplayer_start("w"));
        ASSERT_TRUE(launcher_eventually([&] { return !test_read_text(d + "/trapped.txt").empty(); }));
        const int pid = stub_pid();
        ASSERT_GT(pid, 0);
        // Until the stop wait has taken its look after a change, so that it has seen what changed.
        auto looked = [] {
            const uint64_t reads = g_launcher_work_reads.load();
            return launcher_eventually([&] { return g_launcher_work_reads.load() >= reads + 3; });
        };
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            launcher_server_kill();
            stopped.store(true);
        });
        struct Joiner {
            std::thread &thread;
            ~Joiner() {
                launcher_time_out(); // ends a wait a failed assertion left behind
                thread.join();
            }
        } joiner{stopper};
        ASSERT_TRUE(looked());
        // Many stop waits long in all, with progress within each.
        for (int step = 0; step < 4; ++step) {
            if (c.working) {
                g_launcher_work.fetch_add(1);
                ASSERT_TRUE(looked());
            }
            g_launcher_test_now.fetch_add(c.working ? 4999 : 4999 / 4);
            ASSERT_TRUE(looked());
            EXPECT_FALSE(stopped.load());
            EXPECT_EQ(kill(pid, 0), 0);
        }
        if (c.working) {
            g_launcher_test_now.fetch_add(LAUNCHER_STOP_GRACE_MS);
        } else {
            g_launcher_test_now.fetch_add(5000 - 4 * (4999 / 4));
        }
        EXPECT_TRUE(launcher_eventually([&] { return stopped.load(); }));
        EXPECT_TRUE(launcher_eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
        const std::string text = log();
        EXPECT_NE(text.find("Local server " + c.reason), std::string::npos) << text;
    }
    launcher_test_progress_set(nullptr);
}

TEST_F(Launcher, ANewLaunchAfterAFailedOneStartsAFreshServer) {
    stub("exec sleep 600");
    ASSERT_TRUE(launcher_singleplayer_start("w"));
    char key[64];
    EXPECT_FALSE(launcher_singleplayer_world_get(key, sizeof(key))); // still starting
    ASSERT_TRUE(launcher_eventually([&] { return stub_pid() > 0; }));
    const int first = stub_pid();
    launcher_time_out();
    ASSERT_FALSE(failure().empty());
    ASSERT_TRUE(test_write_text(dir_.path() + "/pid.txt", ""));
    ASSERT_TRUE(launcher_singleplayer_start("w"));
    ASSERT_TRUE(launcher_eventually([&] { return stub_pid() > 0; }));
    EXPECT_NE(stub_pid(), first);
    EXPECT_TRUE(launcher_eventually([&] { return kill(first, 0) != 0 && errno == ESRCH; }));
    // Without a network session the world is never the one being played.
    EXPECT_FALSE(launcher_singleplayer_world_get(key, sizeof(key)));
}

TEST_F(Launcher, AMissingServerProgramIsNamed) {
    const std::string path = dir_.path() + "/no-server";
    launcher_test_program_set(path.c_str());
    EXPECT_FALSE(launcher_server_available());
    // The caller gets the reason to show where the player asked for the launch, not only the log.
    char why[256] = "";
    EXPECT_FALSE(launcher_singleplayer_start("w", why, sizeof(why)));
    EXPECT_EQ(std::string(why), "Server executable not found or not executable at " + path);
    EXPECT_NE(log().find("Server executable not found or not executable at " + path), std::string::npos);
    EXPECT_TRUE(states().empty());
}

TEST_F(Launcher, TheIdentityIsMadeOnceFromRandomAndAnInvalidOneReplaced) {
    struct Case {
        std::string stored;
        bool kept;
        bool warned;
    };
    for (const Case &c : {Case{"", false, false}, Case{"not-a-uuid", false, true},
                          Case{"0f8fad5b-d9cb-469f-a165-70867728950e", true, false}}) {
        config_string_set("player.id", c.stored.c_str());
        config_string_set("player.name", "");
        const size_t warnings_before = test_count_of(log(), "not a valid UUID");
        uuid_t first;
        uuid_t second;
        char name[64];
        ASSERT_TRUE(client_identity_get(&first, name, sizeof(name)));
        ASSERT_TRUE(client_identity_get(&second, name, sizeof(name)));
        EXPECT_TRUE(uuid_equals(&first, &second)) << c.stored;
        EXPECT_STREQ(name, "Player");
        char text[UUID_TEXT_SIZE];
        uuid_format(&first, text);
        char *stored = config_string_get("player.id");
        EXPECT_STREQ(stored, text);
        mem_free(stored);
        EXPECT_EQ(c.kept, c.stored == text) << c.stored;
        EXPECT_EQ((first.bytes[6] & 0xF0) == 0x40, !c.kept || c.stored[14] == '4');
        std::string after = log();
        size_t warnings = 0;
        for (size_t at = after.find("not a valid UUID"); at != std::string::npos;
             at = after.find("not a valid", at + 1)) {
            ++warnings;
        }
        EXPECT_EQ(warnings - warnings_before, c.warned ? 1u : 0u) << c.stored;
        // The credential itself is never logged.
        EXPECT_EQ(after.find(text), std::string::npos);
    }
    config_string_set("player.name", "Bob");
    uuid_t uuid;
    char short_name[3];
    ASSERT_TRUE(client_identity_get(&uuid, short_name, sizeof(short_name)));
    EXPECT_STREQ(short_name, "Bo");
}

} // namespace
