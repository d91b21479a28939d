// Server browser: stored servers merged with discovery answers, online state, names written back, stale icons,
// and icon URLs from hostile answers, served by a small HTTP server on loopback.
#include "ui/ui_servers.h"
#include "ui/ui_texture.h"

#include "engine/net/channels.h"
#include "engine/platform/thread.h"
#include "net/client.h"
#include "support/server_child.h"

#include "ui_models_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <spng.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

namespace {

std::vector<uint8_t> png_encode(uint32_t side) {
    std::vector<uint8_t> rgba(side * side * 4, 0x80);
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    struct spng_ihdr ihdr = {};
    ihdr.width = side;
    ihdr.height = side;
    ihdr.bit_depth = 8;
    ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
    spng_set_ihdr(ctx, &ihdr);
    std::vector<uint8_t> out;
    if (spng_encode_image(ctx, rgba.data(), rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) == 0) {
        size_t length = 0;
        int error = 0;
        uint8_t *buffer = static_cast<uint8_t *>(spng_get_png_buffer(ctx, &length, &error));
        out.assign(buffer, buffer + length);
        free(buffer);
    }
    spng_ctx_free(ctx);
    return out;
}

// The first bytes of a PNG that claims the size in its header (the rest of the image never comes).
std::string png_header(uint32_t width, uint32_t height) {
    std::vector<uint8_t> small = png_encode(1);
    std::string bytes(small.begin(), small.begin() + 33); // signature and IHDR with its CRC
    for (int i = 0; i < 4; ++i) {
        bytes[16 + i] = static_cast<char>(width >> (24 - 8 * i));
        bytes[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    return bytes + std::string(64, '\0');
}

// A one-connection-at-a-time HTTP/1.0 server on 127.0.0.1 with canned answers per path.
class LoopbackHttp {
public:
    struct Answer {
        std::string head; // status line and headers, without the blank line
        std::string body;
        bool with_length = true;
        bool gated = false; // held until open_gate()
    };

    LoopbackHttp() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp() {
        stop_ = true;
        open_gate();
        thread_.join();
        close(fd_);
    }

    void route(const std::string &path, Answer answer) {
        std::lock_guard<std::mutex> lock(mutex_);
        routes_[path] = std::move(answer);
    }
    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    uint16_t port() const { return port_; }
    int hits(const std::string &path) {
        std::lock_guard<std::mutex> lock(mutex_);
        return hits_[path];
    }
    void open_gate() {
        std::lock_guard<std::mutex> lock(mutex_);
        gate_open_ = true;
        gate_.notify_all();
    }
    bool wait_hit(const std::string &path) {
        for (int i = 0; i < 2000 && hits(path) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return hits(path) > 0;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd entry{fd_, POLLIN, 0};
            if (poll(&entry, 1, 50) <= 0) {
                continue;
            }
            int client = accept(fd_, nullptr, nullptr);
            if (client < 0) {
                continue;
            }
            std::string request;
            char buffer[1024];
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                request.append(buffer, static_cast<size_t>(n));
            }
            size_t start = request.find(' ') + 1;
            std::string path = request.substr(start, request.find(' ', start) - start);
            Answer answer{"HTTP/1.0 404 Not Found", "", true, false};
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++hits_[path];
                if (routes_.count(path)) {
                    answer = routes_[path];
                }
                if (answer.gated) {
                    gate_.wait(lock, [this] { return gate_open_; });
                }
            }
            std::string head = answer.head + "\r\n";
            if (answer.with_length) {
                head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
            }
            head += "Connection: close\r\n\r\n";
            std::string out = head + answer.body;
            size_t sent = 0;
            while (sent < out.size()) {
                ssize_t n = send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) {
                    break; // the client hung up (a refused download)
                }
                sent += static_cast<size_t>(n);
            }
            close(client);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable gate_;
    bool gate_open_ = false;
    std::map<std::string, Answer> routes_;
    std::map<std::string, int> hits_;
};

std::atomic<uint64_t> g_now{100000};
uint64_t _clock() {
    return g_now.load();
}

class ServersTest : public ModelsEngineFixture {
protected:
    void start(const std::string &servers_json) {
        engine_start("{\"servers\": " + servers_json + "}");
        config_meta_t hidden{};
        hidden.hidden = 1;
        ASSERT_TRUE(config_json_register("servers", "[]", "List of known servers", hidden));
        ui_servers_clock_set(_clock);
        ui_servers_source_acquire();
    }
    void TearDown() override {
        ui_servers_source_release();
        ui_servers_clock_set(nullptr);
        EXPECT_EQ(host_.live_textures, 0);
        ModelsEngineFixture::TearDown();
    }

    void answer(const char *address, uint16_t port, const char *name, const std::string &icon = "",
                uint16_t players = 2) {
        net_server_info_t info{};
        strcpy(info.address, address);
        info.port = port;
        strcpy(info.name, name);
        strcpy(info.description, "A server");
        snprintf(info.icon, sizeof(info.icon), "%s", icon.c_str());
        info.players = players;
        info.max_players = 8;
        info.ping_ms = 3;
        ASSERT_TRUE(events_dispatch(events_type_register("net:server_info"), &info, sizeof(info)));
    }

    // Delivers the answers and ticks until the worker has nothing left (resolutions and downloads) and its
    // results were taken; false when that does not happen within 30 s.
    bool settle() {
        events_flush();
        for (int i = 0; i < 6000; ++i) {
            ui_servers_source_tick();
            if (ui_servers_source_icons_pending() == 0) {
                ui_servers_source_tick();
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The model's servers by address.
    std::map<std::string, rapidjson::Value> model() {
        document_ = models_parse(ui_models_servers_json_alloc());
        std::map<std::string, rapidjson::Value> out;
        for (auto &server : document_["servers"].GetArray()) {
            EXPECT_FALSE(server.HasMember("password")); // a stored password never enters the model
            out[server["address"].GetString()] = rapidjson::Value(server, document_.GetAllocator());
        }
        return out;
    }

    FakeHost host_;
    ModelsHostScope scope_{&host_};
    rapidjson::Document document_;
};

TEST_F(ServersTest, StoredServersAreListedOfflineUntilTheyAnswer) {
    start(R"([{"name":"Far","address":"127.0.0.1:70000"}, 5, {"name":"Home","address":"127.0.0.1"},
              {"name":"Named","address":"localhost:30001","password":"hunter2"}, {"address":"bad:port:1"}])");
    ASSERT_TRUE(settle());
    auto servers = model();
    ASSERT_EQ(servers.size(), 2u);
    const rapidjson::Value &home = servers["127.0.0.1"];
    EXPECT_STREQ(home["name"].GetString(), "Home");
    EXPECT_TRUE(home["stored"].GetBool());
    EXPECT_FALSE(home["online"].GetBool());
    EXPECT_FALSE(home["has_password"].GetBool());
    EXPECT_STREQ(home["icon"].GetString(), "");
    const rapidjson::Value &named = servers["localhost:30001"];
    EXPECT_TRUE(named["has_password"].GetBool());
    EXPECT_FALSE(named["online"].GetBool());
    std::string text;
    {
        char *json = ui_models_servers_json_alloc();
        text = json;
        mem_free(json);
    }
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
}

TEST_F(ServersTest, AnswersMergeWithStoredServersByResolvedAddressAndGoOfflineAfter12s) {
    start(R"([{"name":"Named","address":"localhost:30001","password":"pw"}])");
    ASSERT_TRUE(settle()); // the host name is resolved
    uint64_t generation = ui_servers_source_generation();

    answer("127.0.0.1", 30001, "Announced");
    answer("127.0.0.1", 30002, "Lan party", "", 5);
    ASSERT_TRUE(settle());
    EXPECT_GT(ui_servers_source_generation(), generation);
    auto servers = model();
    ASSERT_EQ(servers.size(), 2u);
    const rapidjson::Value &named = servers["localhost:30001"];
    EXPECT_STREQ(named["name"].GetString(), "Announced");
    EXPECT_TRUE(named["online"].GetBool());
    EXPECT_TRUE(named["stored"].GetBool());
    EXPECT_EQ(named["rtt_ms"].GetUint(), 3u);
    const rapidjson::Value &lan = servers["127.0.0.1:30002"];
    EXPECT_STREQ(lan["name"].GetString(), "Lan party");
    EXPECT_FALSE(lan["stored"].GetBool());
    EXPECT_TRUE(lan["online"].GetBool());
    EXPECT_EQ(lan["players"].GetUint(), 5u);
    EXPECT_EQ(lan["max_players"].GetUint(), 8u);

    // the announced name is written back into the stored element, the password kept
    char *stored = config_json_get("servers");
    EXPECT_STREQ(stored, R"([{"address":"localhost:30001","password":"pw","name":"Announced"}])");
    mem_free(stored);

    g_now += UI_SERVERS_ONLINE_MS; // exactly 12 s: still online
    ui_servers_source_tick();
    EXPECT_TRUE(model()["127.0.0.1:30002"]["online"].GetBool());
    g_now += 1;
    generation = ui_servers_source_generation();
    ui_servers_source_tick();
    EXPECT_GT(ui_servers_source_generation(), generation);
    servers = model();
    ASSERT_EQ(servers.size(), 2u); // offline, still listed
    EXPECT_FALSE(servers["127.0.0.1:30002"]["online"].GetBool());
    EXPECT_FALSE(servers["localhost:30001"]["online"].GetBool());

    // removed from the configuration: it has answered, so it stays, as not stored
    config_json_set("servers", "[]");
    ++host_.generation;
    ui_servers_source_tick();
    servers = model();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_FALSE(servers["localhost:30001"]["stored"].GetBool());
    EXPECT_STREQ(servers["localhost:30001"]["name"].GetString(), "Announced");
}

TEST_F(ServersTest, AnAnswerSeenBeforeTheStoredNameResolvedIsFoldedIntoTheStoredServer) {
    LoopbackHttp http;
    std::vector<uint8_t> icon = png_encode(16);
    http.route("/icon.png", {"HTTP/1.0 200 OK", std::string(icon.begin(), icon.end()), true, false});
    start("[]");
    answer("127.0.0.1", 30005, "Early bird", http.url("/icon.png"));
    ASSERT_TRUE(settle());
    ASSERT_EQ(model().count("127.0.0.1:30005"), 1u);

    // the player stores the server by name; once "localhost" resolves, one entry is left
    config_json_set("servers", R"([{"name":"Mine","address":"localhost:30005"}])");
    ++host_.generation;
    // the stored server's own status ping answers later than the early announcement, before the name resolves: a
    // ping announces nothing, so what the server announced still moves over
    g_now += 1;
    net_server_status_t status{};
    strcpy(status.host, "localhost");
    status.port = 30005;
    status.ping_ms = 5;
    ASSERT_TRUE(events_dispatch(events_type_register("net:server_status"), &status, sizeof(status)));
    ASSERT_TRUE(settle());
    auto servers = model();
    ASSERT_EQ(servers.size(), 1u);
    const rapidjson::Value &entry = servers["localhost:30005"];
    EXPECT_TRUE(entry["stored"].GetBool());
    EXPECT_TRUE(entry["online"].GetBool());
    EXPECT_STREQ(entry["name"].GetString(), "Early bird");
    EXPECT_EQ(entry["max_players"].GetUint(), 8u);
    EXPECT_EQ(entry["rtt_ms"].GetUint(), 5u);
    EXPECT_STREQ(entry["icon"].GetString(), "servers:icon/localhost:30005");
    EXPECT_EQ(host_.textures.count("servers:icon/127.0.0.1:30005"), 0u);
    EXPECT_NE(host_.textures["servers:icon/localhost:30005"], nullptr);
    EXPECT_EQ(host_.live_textures, 1);
    char *stored = config_json_get("servers");
    EXPECT_STREQ(stored, R"([{"address":"localhost:30005","name":"Early bird"}])");
    mem_free(stored);
}

TEST_F(ServersTest, IconsAreFetchedOncePerUrlAndAStaleDownloadIsDropped) {
    LoopbackHttp http;
    std::vector<uint8_t> sixteen = png_encode(16);
    std::vector<uint8_t> eight = png_encode(8);
    http.route("/a.png", {"HTTP/1.0 200 OK", std::string(sixteen.begin(), sixteen.end()), true, false});
    http.route("/b.png", {"HTTP/1.0 200 OK", std::string(eight.begin(), eight.end()), true, false});
    http.route("/slow.png", {"HTTP/1.0 200 OK", std::string(sixteen.begin(), sixteen.end()), true, true});
    start("[]");

    answer("127.0.0.1", 30003, "Iconic", http.url("/a.png"));
    answer("127.0.0.1", 30003, "Iconic", http.url("/a.png"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(http.hits("/a.png"), 1);
    const std::string name = "servers:icon/127.0.0.1:30003";
    EXPECT_EQ(model()["127.0.0.1:30003"]["icon"].GetString(), name);
    ASSERT_EQ(host_.created.size(), 1u);
    EXPECT_EQ(host_.created[0], std::make_pair(16u, 16u));
    EXPECT_NE(host_.textures[name], nullptr);

    // a new URL drops the old icon at once; the download still running for it is discarded when it lands
    answer("127.0.0.1", 30003, "Iconic", http.url("/slow.png"));
    events_flush();
    ui_servers_source_tick();
    EXPECT_EQ(host_.live_textures, 0);
    EXPECT_EQ(host_.textures.count(name), 0u);
    EXPECT_STREQ(model()["127.0.0.1:30003"]["icon"].GetString(), "");
    ASSERT_TRUE(http.wait_hit("/slow.png"));
    answer("127.0.0.1", 30003, "Iconic", http.url("/b.png"));
    events_flush();
    ui_servers_source_tick();
    http.open_gate();
    ASSERT_TRUE(settle());
    EXPECT_EQ(http.hits("/b.png"), 1);
    ASSERT_EQ(host_.created.size(), 2u);
    EXPECT_EQ(host_.created[1], std::make_pair(8u, 8u)); // only the icon of the URL announced last
    EXPECT_EQ(model()["127.0.0.1:30003"]["icon"].GetString(), name);

    // the UI texture cache is dropped on asset reloads: the next tick registers the icon again
    host_.textures.clear();
    ui_servers_source_tick();
    EXPECT_NE(host_.textures[name], nullptr);
}

TEST_F(ServersTest, HostileIconUrlsAreRefusedWithOneLogLineEach) {
    LoopbackHttp http;
    http.route("/ftp", {"HTTP/1.0 302 Found\r\nLocation: ftp://127.0.0.1/icon.png", "", true, false});
    http.route("/loop", {"HTTP/1.0 302 Found\r\nLocation: /loop", "", true, false});
    http.route("/big.png", {"HTTP/1.0 200 OK", std::string(10u << 20, 'x'), true, false});
    http.route("/big-unsized.png", {"HTTP/1.0 200 OK", std::string(3u << 20, 'x'), false, false});
    http.route("/huge.png", {"HTTP/1.0 200 OK", png_header(30000, 30000), true, false});
    http.route("/text.png", {"HTTP/1.0 200 OK", "not an image", true, false});
    // another host of the network (the answer came from 127.0.0.1), reached directly or by a redirect
    const std::string elsewhere = "http://127.0.0.2:" + std::to_string(http.port()) + "/icon.png";
    http.route("/away", {"HTTP/1.0 302 Found\r\nLocation: " + elsewhere, "", true, false});
    std::vector<uint8_t> good = png_encode(8);
    http.route("/good.png", {"HTTP/1.0 200 OK", std::string(good.begin(), good.end()), true, false});
    http.route("/hop", {"HTTP/1.0 302 Found\r\nLocation: /good.png", "", true, false});
    struct Case {
        std::string url;
        const char *reason;
    };
    const Case cases[] = {
        {"file:///etc/passwd", "only http and https URLs are fetched (file:///etc/passwd)"},
        {"FTP://127.0.0.1/icon.png", "only http and https URLs are fetched"},
        {http.url("/ftp"), "redirected to a scheme other than http or https"},
        {http.url("/loop"), "more than 5 redirects"},
        {http.url("/big.png"), "larger than 1048576 bytes"},
        {http.url("/big-unsized.png"), "larger than 1048576 bytes"},
        {http.url("/huge.png"), "image too large (30000x30000, at most 512x512)"},
        {http.url("/text.png"), "only PNG"},
        {http.url("/missing.png"), "Server icon download failed"},
        {elsewhere, "it is not on the server that answered"},
        {"http://[::1]:" + std::to_string(http.port()) + "/icon.png", "it is not on the server that answered"},
        {"http://localhost:" + std::to_string(http.port()) + "/icon.png", "it is not on the server that answered"},
        {http.url("/away"), "redirected away from the server that answered"},
    };
    start("[]");
    uint16_t port = 31000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        log_capture_begin();
        answer("127.0.0.1", ++port, "Hostile", c.url);
        ASSERT_TRUE(settle());
        std::string log = log_capture_end();
        size_t first = log.find("Server icon");
        ASSERT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find("Server icon", first + 1), std::string::npos) << log; // one line
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_STREQ(model()["127.0.0.1:" + std::to_string(port)]["icon"].GetString(), "");
        // The entry goes before the next case: one address may have only so many entries.
        g_now += UI_SERVERS_EXPIRE_MS + 1;
        ui_servers_source_tick();
    }
    EXPECT_EQ(http.hits("/icon.png"), 0); // neither the ftp target nor another host was asked
    EXPECT_TRUE(host_.created.empty());

    // a redirect that stays on the server that answered is followed
    answer("127.0.0.1", ++port, "Hopping", http.url("/hop"));
    ASSERT_TRUE(settle());
    EXPECT_EQ(http.hits("/good.png"), 1);
    ASSERT_EQ(host_.created.size(), 1u);
    EXPECT_EQ(host_.created[0], std::make_pair(8u, 8u));
}

// Any host can answer discovery: a flood of answers from thousands of game ports and hundreds of addresses makes no
// more entries than the list's bounds, one icon download per entry, and icons whose memory counts in the UI images'
// total (an icon that does not fit is not shown); entries that stop answering go, with their icons, and the list
// takes new servers again.
TEST_F(ServersTest, AFloodOfAnswersStaysWithinTheListsBoundsAndExpires) {
    LoopbackHttp http;
    std::vector<uint8_t> icon = png_encode(UI_SERVERS_ICON_SIDE_MAX);
    http.route("/icon.png", {"HTTP/1.0 200 OK", std::string(icon.begin(), icon.end()), true, false});
    const uint64_t icon_bytes = 4ull * UI_SERVERS_ICON_SIDE_MAX * UI_SERVERS_ICON_SIDE_MAX;
    start(R"([{"name":"Home","address":"127.0.0.9:1983"}])");
    ASSERT_TRUE(settle());
    // The rest of the UI holds all but four icons' worth of its images' memory.
    const uint64_t budget = uint64_t{UI_IMAGE_CACHE_MB_DEFAULT} << 20;
    ASSERT_TRUE(ui_texture_claim(budget - 4 * icon_bytes));

    log_capture_begin();
    for (uint16_t port = 20000; port < 23000; ++port) {
        answer("127.0.0.1", port, "Flood", http.url("/icon.png"));
    }
    for (int host = 0; host < 500; ++host) {
        const std::string address = "10.0." + std::to_string(host / 250) + "." + std::to_string(host % 250 + 1);
        for (uint16_t port = 30000; port < 30004; ++port) {
            answer(address.c_str(), port, "Crowd");
        }
    }
    ASSERT_TRUE(settle());
    const std::string log = log_capture_end();

    // The stored server beside the discovered ones, which are within their bounds.
    auto servers = model();
    EXPECT_EQ(servers.size(), 1u + UI_SERVERS_DISCOVERED_MAX);
    EXPECT_EQ(ui_servers_source_entries(), 1u + UI_SERVERS_DISCOVERED_MAX);
    EXPECT_EQ(servers.count("127.0.0.9:1983"), 1u);
    size_t from_flooder = 0;
    for (const auto &server : servers) {
        from_flooder += server.first.rfind("127.0.0.1:", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(from_flooder, UI_SERVERS_HOST_ENTRIES_MAX);
    // One download per entry; four icons fit beside the rest of the UI, the others are not shown.
    EXPECT_EQ(http.hits("/icon.png"), static_cast<int>(UI_SERVERS_HOST_ENTRIES_MAX));
    EXPECT_EQ(host_.live_textures, 4);
    EXPECT_EQ(ui_servers_source_icon_bytes(), 4 * icon_bytes);
    EXPECT_EQ(ui_textures_bytes(), budget);
    EXPECT_EQ(test_count_of(log, "it does not fit in the memory for UI images"), UI_SERVERS_HOST_ENTRIES_MAX - 4)
        << log;
    EXPECT_FALSE(ui_texture_claim(1));
    ui_texture_unclaim(budget - 4 * icon_bytes);

    // A minute without answers: the discovered entries go with their icons; the stored server stays.
    g_now += UI_SERVERS_EXPIRE_MS;
    ui_servers_source_tick();
    EXPECT_EQ(ui_servers_source_entries(), 1u + UI_SERVERS_DISCOVERED_MAX);
    g_now += 1;
    ui_servers_source_tick();
    servers = model();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers.count("127.0.0.9:1983"), 1u);
    EXPECT_EQ(host_.live_textures, 0);
    EXPECT_EQ(ui_servers_source_icon_bytes(), 0u);
    EXPECT_EQ(ui_textures_bytes(), 0u);

    // The list has room again.
    answer("127.0.0.1", 4242, "Back", http.url("/icon.png"));
    ASSERT_TRUE(settle());
    EXPECT_STREQ(model()["127.0.0.1:4242"]["icon"].GetString(), "servers:icon/127.0.0.1:4242");
    EXPECT_EQ(ui_textures_bytes(), icon_bytes);
}

// The real server on loopback: stored by host name, found by the discovery request and the direct query, shown
// online under its announced name with the icon its configuration names.
TEST_F(ServersTest, TheRealServerOnLoopbackIsListedWithItsIcon) {
    LoopbackHttp http;
    std::vector<uint8_t> icon = png_encode(32);
    http.route("/server.png", {"HTTP/1.0 200 OK", std::string(icon.begin(), icon.end()), true, false});
    TempDir server_dir;
    ServerChild server;
    const uint16_t port = server_free_port();
    ASSERT_TRUE(
        server.start(server_dir.path(), {"--logs-dir", server_dir.file("logs"), "--no-console", "--no-config",
                                         "--server.port", std::to_string(port), "--server.discoverable=true",
                                         "--server.name", "Loopback world", "--server.icon", http.url("/server.png")}));
    ASSERT_TRUE(server.wait_file_text(server_dir.file("logs"), "Server ready")) << server.err();

    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
    TempDir client_dir; // the session's cache folder goes below the working folder
    ASSERT_EQ(chdir(client_dir.path().c_str()), 0);
    start(R"([{"name":"Mine","address":"localhost:)" + std::to_string(port) + R"("}])");
    log_capture_begin();
    ASSERT_NE(assets_init(), nullptr);
    ASSERT_TRUE(net_channels_init());
    client_network_t *session = client_network_create();
    log_capture_end();
    ASSERT_NE(session, nullptr);
    client_network_discovery_target_set(session, "127.0.0.1", port);

    bool found = false;
    for (int i = 0; i < 3000 && !found; ++i) {
        events_flush();
        ui_servers_source_tick();
        auto servers = model();
        found = servers.size() == 1 && servers.count("localhost:" + std::to_string(port)) &&
                servers.begin()->second["online"].GetBool() && servers.begin()->second["icon"].GetString()[0];
        if (i % 100 == 99) {
            g_now += UI_SERVERS_DISCOVERY_MS; // another round, should a datagram have been lost
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto servers = model();
    ui_servers_source_release();
    client_network_destroy(session);
    net_channels_shutdown();
    assets_shutdown(assets_get());
    ASSERT_EQ(chdir(old_cwd), 0);
    ASSERT_TRUE(found) << servers.size();
    const rapidjson::Value &entry = servers.begin()->second;
    EXPECT_STREQ(entry["name"].GetString(), "Loopback world");
    EXPECT_TRUE(entry["stored"].GetBool());
    EXPECT_GT(entry["max_players"].GetUint(), 0u);
    ASSERT_FALSE(host_.created.empty());
    EXPECT_EQ(host_.created.back(), std::make_pair(32u, 32u));
    EXPECT_GE(http.hits("/server.png"), 1);
    ui_servers_source_acquire(); // TearDown releases once more
}

} // namespace
