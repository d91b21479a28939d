// The screenshot service: names, the PNG file with its metadata chunk (read back by an independent reader),
// the failure reasons, the shutdown wait, the input action, and a real frame captured under Xvfb.
#include "client_test_support.h"
#include "fake_client_view.h"
#include "graphics_fixture.h"

#include "client/input.h"
#include "client/screenshot.h"
#include "client/vulkan.h"
#include "client/window.h"
#include "console/locale.h"
#include "content/climates.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/version.h"
#include "world/worlds.h"

#include <imgui.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

// What the independent reader (tests/data/client/png_check.py: Python's zlib and struct) found in a file.
struct _png_report_t {
    std::string error;
    std::vector<std::string> chunks;
    int64_t width = 0, height = 0;
    std::vector<std::string> itxt_keywords;
    std::string itxt_text;
    int itxt_compressed = -1;
    std::vector<std::vector<int>> pixels;
};

_png_report_t _png_check(const std::string &path, const std::vector<std::pair<int, int>> &at = {}) {
    _png_report_t report;
    std::string command = "python3 '" + test_data_dir() + "/client/png_check.py' '" + path + "'";
    for (const auto &p : at) {
        command += " " + std::to_string(p.first) + "," + std::to_string(p.second);
    }
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        report.error = "python3 could not be started";
        return report;
    }
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        out.append(buffer, n);
    }
    pclose(pipe);
    json_document_t doc = json_document_make();
    doc.Parse(out.c_str());
    if (doc.HasParseError() || !doc.IsObject()) {
        report.error = "unreadable report: " + out;
        return report;
    }
    if (doc.HasMember("error")) {
        report.error = doc["error"].GetString();
        return report;
    }
    for (const auto &c : doc["chunks"].GetArray()) {
        report.chunks.emplace_back(c.GetString());
    }
    report.width = doc["width"].GetInt64();
    report.height = doc["height"].GetInt64();
    for (const auto &t : doc["itxt"].GetArray()) {
        report.itxt_keywords.emplace_back(t["keyword"].GetString());
        report.itxt_text = t["text"].GetString();
        report.itxt_compressed = t["compressed"].GetInt();
    }
    for (const auto &p : doc["pixels"].GetArray()) {
        report.pixels.push_back({p[0].GetInt(), p[1].GetInt(), p[2].GetInt()});
    }
    return report;
}

// The member names of a JSON object, in order.
std::vector<std::string> _members(const json_value_t &object) {
    std::vector<std::string> names;
    for (const auto &m : object.GetObject()) {
        names.emplace_back(m.name.GetString());
    }
    return names;
}

// A synthetic picture whose every pixel the tests can name.
uint8_t *_synthetic(int32_t w, int32_t h) {
    auto *p = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(w) * h * 3));
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t *px = p + (static_cast<size_t>(y) * w + x) * 3;
            px[0] = static_cast<uint8_t>(x * 7);
            px[1] = static_cast<uint8_t>(y * 11);
            px[2] = static_cast<uint8_t>((x ^ y) * 13);
        }
    }
    return p;
}

bool _eventually(const std::function<bool()> &condition) {
    for (int i = 0; i < 2000; ++i) {
        if (condition()) {
            return true;
        }
        thread_sleep_ms(5);
    }
    return condition();
}

bool _file_complete(const std::string &path) {
    return _eventually([&] { return _png_check(path).error.empty(); });
}

// A script that waits for its screenshot, on a thread of its own (only the main thread serves).
struct _waiter_t {
    bool hide_ui = false;
    bool ok = false;
    char path[64] = "";
    char error[128] = "";
    thread_t *thread = nullptr;

    static void *main(void *arg) {
        auto *w = static_cast<_waiter_t *>(arg);
        w->ok = screenshot_take(w->hide_ui, true, w->path, sizeof(w->path), w->error, sizeof(w->error));
        return nullptr;
    }
    // Starts the waiting call and returns once its request is queued.
    void start() {
        thread = thread_create(main, this);
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(_eventually([] { return screenshot_frame_pending(nullptr); }));
    }
    void finish() {
        ASSERT_TRUE(thread_join(thread, nullptr));
        thread = nullptr;
    }
};

class ScreenshotTest : public ClientEngineFixture {
protected:
    void SetUp() override {
        ClientEngineFixture::SetUp();
        assets_prepare();
        engine_start("{}");
        log_capture_begin();
        EXPECT_NE(registries_init(), nullptr);
        events_flush();
        log_capture_end();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
        previous_cwd_ = cwd;
        ASSERT_EQ(chdir(folder().c_str()), 0);
        fake_view_install();
        ASSERT_TRUE(screenshot_init());
    }
    void TearDown() override {
        screenshot_shutdown();
        fake_view_remove();
        if (!previous_cwd_.empty()) {
            EXPECT_EQ(chdir(previous_cwd_.c_str()), 0);
        }
        registries_shutdown(nullptr);
        ClientEngineFixture::TearDown();
    }
    // Writes the test's assets before the engine services start.
    virtual void assets_prepare() { asset_write("base/weather/storm.json", "{}"); }

    std::string take() {
        char path[64] = "";
        char error[128] = "";
        EXPECT_TRUE(screenshot_take(false, false, path, sizeof(path), error, sizeof(error))) << error;
        return path;
    }

    std::string previous_cwd_;
};

// With translations of the two chat messages.
class ScreenshotChatTest : public ScreenshotTest {
protected:
    void assets_prepare() override {
        asset_write("base/lang/en_us.json", "{\"chat\": {\"screenshot_saved\": \"Saved %s!\", "
                                            "\"screenshot_failed\": \"No picture (%s), sorry\"}}");
    }
    void SetUp() override {
        ScreenshotTest::SetUp();
        log_capture_begin();
        locale_ = locale_init();
        log_capture_end();
        ASSERT_NE(locale_, nullptr);
    }
    void TearDown() override {
        if (locale_) {
            locale_shutdown(locale_);
        }
        ScreenshotTest::TearDown();
    }
    locale_iface_t *locale_ = nullptr;
};

} // namespace

// A frame of synthetic pixels becomes a PNG that an independent reader accepts: every chunk's CRC holds,
// the iTXt chunk with keyword "Holmgar" sits right after IHDR, uncompressed, and holds the metadata; the
// pixels come back as they went in.
TEST_F(ScreenshotTest, SyntheticFrameIsSavedAsAPngWithItsMetadata) {
    fake_view_t &v = fake_view();
    v.in_world = true;
    v.camera[0] = 12.5f;
    v.camera[1] = 64.0f;
    v.camera[2] = -3.25f;
    v.dim = 2;
    v.forward[0] = 0.0f;
    v.forward[1] = 0.0f;
    v.forward[2] = -1.0f;
    v.yaw = 180.0f;
    v.pitch = -10.5f;
    v.have_identity = true;
    v.player_name = "Ada";
    v.have_time = true;
    v.time = {123456, 5, 0.25f, "base:seasons/spring"};
    v.wx = {0, 0.5f};
    v.singleplayer_world = "alpha";
    std::filesystem::create_directories(folder() + "/worlds/alpha");
    ASSERT_TRUE(
        test_write_text(folder() + "/worlds/alpha/world.json", "{\"seed\": 9007199254740993, \"name\": \"A\"}"));
    ASSERT_TRUE(worlds_init((folder() + "/worlds").c_str(), 0));

    const int32_t w = 37, h = 23; // an odd row length
    std::string path = take();
    EXPECT_EQ(path.rfind("screenshots/", 0), 0u) << path;
    screenshot_frame_deliver(_synthetic(w, h), w, h, "");
    ASSERT_TRUE(_file_complete(path)) << _png_check(path).error;
    worlds_shutdown();

    _png_report_t r = _png_check(path, {{0, 0}, {36, 0}, {5, 22}, {36, 22}});
    ASSERT_TRUE(r.error.empty()) << r.error;
    ASSERT_GE(r.chunks.size(), 4u);
    EXPECT_EQ(r.chunks[0], "IHDR");
    EXPECT_EQ(r.chunks[1], "iTXt");
    EXPECT_EQ(r.chunks[2], "IDAT");
    EXPECT_EQ(r.chunks.back(), "IEND");
    EXPECT_EQ(r.width, w);
    EXPECT_EQ(r.height, h);
    EXPECT_EQ(r.itxt_keywords, std::vector<std::string>{"Holmgar"});
    EXPECT_EQ(r.itxt_compressed, 0);
    const std::vector<std::vector<int>> expected = {{0, 0, 0},
                                                    {(36 * 7) & 255, 0, (36 * 13) & 255},
                                                    {35, (22 * 11) & 255, ((5 ^ 22) * 13) & 255},
                                                    {(36 * 7) & 255, (22 * 11) & 255, ((36 ^ 22) * 13) & 255}};
    EXPECT_EQ(r.pixels, expected);

    // The metadata: every member in its order, pretty-printed with two spaces.
    EXPECT_NE(r.itxt_text.find("{\n  \"player\": \"Ada\","), std::string::npos) << r.itxt_text;
    json_document_t doc = json_document_make();
    doc.Parse<rapidjson::kParseFullPrecisionFlag>(r.itxt_text.c_str());
    ASSERT_TRUE(doc.IsObject()) << r.itxt_text;
    EXPECT_EQ(_members(doc), (std::vector<std::string>{"player", "version", "commit", "seed", "position", "direction",
                                                       "time", "weather"}));
    EXPECT_STREQ(doc["version"].GetString(), version_number_get());
    EXPECT_STREQ(doc["commit"].GetString(), version_commit_get());
    ASSERT_TRUE(doc["seed"].IsUint64());
    EXPECT_EQ(doc["seed"].GetUint64(), 9007199254740993ull) << "the seed keeps all its digits";
    EXPECT_EQ(_members(doc["position"]), (std::vector<std::string>{"x", "y", "z", "dim"}));
    EXPECT_EQ(doc["position"]["x"].GetDouble(), 12.5);
    EXPECT_EQ(doc["position"]["z"].GetDouble(), -3.25);
    EXPECT_TRUE(doc["position"]["dim"].IsInt());
    EXPECT_EQ(doc["position"]["dim"].GetInt(), 2);
    EXPECT_EQ(_members(doc["direction"]), (std::vector<std::string>{"x", "y", "z", "pitch", "yaw"}));
    EXPECT_EQ(doc["direction"]["z"].GetDouble(), -1.0);
    EXPECT_EQ(doc["direction"]["pitch"].GetDouble(), -10.5);
    EXPECT_EQ(doc["direction"]["yaw"].GetDouble(), 180.0);
    EXPECT_EQ(_members(doc["time"]), (std::vector<std::string>{"tick", "day", "time_of_day", "season"}));
    EXPECT_EQ(doc["time"]["tick"].GetUint64(), 123456u);
    EXPECT_EQ(doc["time"]["day"].GetUint64(), 5u);
    EXPECT_EQ(doc["time"]["time_of_day"].GetDouble(), 0.25);
    EXPECT_STREQ(doc["time"]["season"].GetString(), "base:seasons/spring");
    EXPECT_STREQ(doc["weather"]["id"].GetString(), "") << "weather index 0 is the built-in clear weather";
    EXPECT_EQ(doc["weather"]["intensity"].GetDouble(), 0.5);

    // The chunk's bytes stand exactly where the file layout puts them.
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 60u);
    uint32_t length = (bytes[33] << 24) | (bytes[34] << 16) | (bytes[35] << 8) | bytes[36];
    EXPECT_EQ(length, 7 + 5 + r.itxt_text.size());
    EXPECT_EQ(std::string(bytes.begin() + 37, bytes.begin() + 41), "iTXt");
    EXPECT_EQ(std::string(bytes.begin() + 41, bytes.begin() + 48), "Holmgar");
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 48, bytes.begin() + 53), std::vector<uint8_t>(5, 0));
}

// A member whose source is unavailable is left out; "weather" is always there.
TEST_F(ScreenshotTest, MetadataLeavesOutWhatIsUnavailable) {
    std::filesystem::create_directories(folder() + "/worlds/alpha");
    std::filesystem::create_directories(folder() + "/worlds/beta");
    ASSERT_TRUE(test_write_text(folder() + "/worlds/alpha/world.json", "{\"seed\": -42}"));
    ASSERT_TRUE(test_write_text(folder() + "/worlds/beta/world.json", "{\"seed\": \"42\"}"));
    ASSERT_TRUE(test_write_text(folder() + "/world.json", "{\"seed\": 7}"));
    ASSERT_TRUE(worlds_init((folder() + "/worlds").c_str(), 0));
    const uint16_t storm = weather_id_get("base:weather/storm");
    ASSERT_NE(storm, 0u);
    struct Case {
        const char *what;
        bool in_world;
        bool identity;
        const char *world;
        uint16_t weather;
        std::vector<std::string> members;
        const char *seed;
    };
    const Case cases[] = {
        {"main menu", false, true, "", 0, {"player", "version", "commit", "weather"}, nullptr},
        {"remote server",
         true,
         true,
         "",
         0,
         {"player", "version", "commit", "position", "direction", "weather"},
         nullptr},
        {"singleplayer",
         true,
         false,
         "alpha",
         0,
         {"version", "commit", "seed", "position", "direction", "weather"},
         "-42"},
        {"seed not an integer",
         true,
         false,
         "beta",
         0,
         {"version", "commit", "position", "direction", "weather"},
         nullptr},
        {"world key climbing out of the folder",
         true,
         false,
         "..",
         0,
         {"version", "commit", "position", "direction", "weather"},
         nullptr},
        {"world without folder, a registered weather",
         true,
         false,
         "gamma",
         storm,
         {"version", "commit", "position", "direction", "weather"},
         nullptr},
    };
    for (const Case &c : cases) {
        fake_view_install();
        fake_view().in_world = c.in_world;
        fake_view().have_identity = c.identity;
        fake_view().player_name = "Ada";
        fake_view().singleplayer_world = c.world;
        fake_view().wx = {c.weather, 1.0f};
        char *text = screenshot_metadata_build();
        ASSERT_NE(text, nullptr) << c.what;
        json_document_t doc = json_document_make();
        doc.Parse(text);
        ASSERT_TRUE(doc.IsObject()) << c.what << ": " << text;
        EXPECT_EQ(_members(doc), c.members) << c.what << ": " << text;
        if (c.seed) {
            EXPECT_EQ(std::to_string(doc["seed"].GetInt64()), c.seed) << c.what;
        }
        EXPECT_STREQ(doc["weather"]["id"].GetString(), c.weather ? "base:weather/storm" : "") << c.what;
        EXPECT_EQ(doc["weather"]["intensity"].GetDouble(), c.in_world ? 1.0 : 0.0) << c.what;
        mem_free(text);
    }
    worlds_shutdown();
}

// Requests within one second count up from "_2"; a name whose file is already there (an earlier run in
// the same second) is passed over. Every name is made when its request is queued.
TEST_F(ScreenshotTest, NamesCountUpWithinASecondAndNeverReuseAFile) {
    auto stem_now = [] {
        char *stamp = time_timestamp_create(true, true);
        std::string s = stamp;
        mem_free(stamp);
        for (char &c : s) {
            c = c == ' ' ? '_' : c == ':' ? '.' : c;
        }
        return s;
    };
    // The counter of a name: 1 without a suffix. Earlier requests of this process in the same second may
    // already have counted.
    auto counter = [](const std::string &path, const std::string &stem) -> int {
        std::string plain = "screenshots/" + stem + ".png";
        if (path == plain) {
            return 1;
        }
        std::string prefix = "screenshots/" + stem + "_";
        if (path.rfind(prefix, 0) != 0) {
            return -1;
        }
        return atoi(path.c_str() + prefix.size());
    };
    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
        // At the start of a new second the first name has no suffix.
        std::string previous = stem_now();
        ASSERT_TRUE(_eventually([&] { return stem_now() != previous; }));
        std::string stem = stem_now();
        std::string a = take();
        int n = counter(a, stem);
        std::string earlier = "screenshots/" + stem + "_" + std::to_string(n + 2) + ".png";
        std::filesystem::create_directories("screenshots");
        ASSERT_TRUE(test_write_text(earlier, "an earlier picture"));
        std::string b = take();
        std::string c = take();
        screenshot_pending_fail("not needed");
        if (stem_now() != stem) {
            continue; // the second turned over meanwhile: try again
        }
        EXPECT_EQ(a, "screenshots/" + stem + ".png");
        EXPECT_EQ(n, 1);
        EXPECT_EQ(b, "screenshots/" + stem + "_" + std::to_string(n + 1) + ".png");
        EXPECT_EQ(c, "screenshots/" + stem + "_" + std::to_string(n + 3) + ".png")
            << "the file of an earlier run is never overwritten";
        EXPECT_EQ(test_read_text(earlier), "an earlier picture");
        checked = true;
    }
    EXPECT_TRUE(checked) << "never three requests within one second";
}

// Every way a request can fail ends in its reason: for a waiting caller in its error output, for a
// detached request in the log.
TEST_F(ScreenshotTest, FailuresGiveTheirReasons) {
    struct Case {
        const char *what;
        std::function<void()> serve;
        std::string reason;
    };
    const Case cases[] = {
        {"no pixels and no reason", [] { screenshot_frame_deliver(nullptr, 0, 0, ""); }, "capture failed"},
        {"the frame loop's reason", [] { screenshot_frame_deliver(nullptr, 0, 0, "readback failed"); },
         "readback failed"},
        {"pixels the encoder refuses", [] { screenshot_frame_deliver(_synthetic(4, 4), 0, 4, ""); },
         "PNG encoding failed"},
        {"every queued request failed at once", [] { screenshot_pending_fail("the window is minimized"); },
         "the window is minimized"},
    };
    for (const Case &c : cases) {
        _waiter_t waiter;
        waiter.start();
        c.serve();
        waiter.finish();
        EXPECT_FALSE(waiter.ok) << c.what;
        EXPECT_EQ(std::string(waiter.error), c.reason) << c.what;
        EXPECT_FALSE(std::filesystem::exists(waiter.path)) << c.what;
    }

    // A folder that cannot be made: a file stands where it should be.
    ASSERT_TRUE(test_write_text("screenshots", "not a folder"));
    _waiter_t waiter;
    waiter.start();
    screenshot_frame_deliver(_synthetic(4, 4), 4, 4, "");
    waiter.finish();
    EXPECT_FALSE(waiter.ok);
    EXPECT_EQ(std::string(waiter.error), std::string("cannot write ") + waiter.path);

    // Detached: the writer logs the reason.
    std::string path = take();
    log_capture_begin();
    screenshot_frame_deliver(nullptr, 0, 0, "the client is shutting down");
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Screenshot " + path + " failed: the client is shutting down"), std::string::npos) << log;
    std::filesystem::remove("screenshots");

    // A delivery with nothing queued frees the pixels and does nothing else.
    screenshot_frame_deliver(_synthetic(2, 2), 2, 2, "");
    EXPECT_FALSE(screenshot_frame_pending(nullptr));

    // Without the service nothing is queued.
    screenshot_shutdown();
    char name[64] = "unchanged";
    char error[128] = "";
    EXPECT_FALSE(screenshot_take(false, false, name, sizeof(name), error, sizeof(error)));
    EXPECT_STREQ(error, "screenshots are unavailable (no graphics)");
    EXPECT_STREQ(name, "unchanged");
    EXPECT_FALSE(screenshot_frame_pending(nullptr));
}

// Shutdown fails what is still queued and returns only once the running writers have finished their files.
TEST_F(ScreenshotTest, ShutdownFailsTheQueueAndWaitsForWriters) {
    // A picture large enough that its writer is usually still encoding when shutdown begins, and small
    // enough to be written within the shutdown's 5 s on a loaded machine.
    const int32_t w = 600, h = 450;
    auto *noise = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(w) * h * 3));
    uint64_t state = 0x1983;
    for (size_t i = 0; i < static_cast<size_t>(w) * h * 3; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        noise[i] = static_cast<uint8_t>(state >> 56);
    }
    // The capture starts before the delivery: on a loaded machine the writer may finish before shutdown.
    log_capture_begin();
    std::string big = take();
    screenshot_frame_deliver(noise, w, h, "");
    _waiter_t waiter;
    waiter.start();
    std::string queued = take();

    screenshot_shutdown();
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Saved " + big), std::string::npos) << log;
    _png_report_t r = _png_check(big);
    EXPECT_TRUE(r.error.empty()) << "the writer finished before shutdown returned: " << r.error;
    EXPECT_EQ(r.width, w);
    EXPECT_NE(log.find("Screenshot " + queued + " failed: the client is shutting down"), std::string::npos) << log;
    waiter.finish();
    EXPECT_FALSE(waiter.ok);
    EXPECT_STREQ(waiter.error, "the client is shutting down");
}

// The "screenshot" input action queues an announced request; its result reaches the chat in the current
// language, the path or the reason in place of the message's "%s".
TEST_F(ScreenshotChatTest, InputActionRequestsAreAnnouncedInTheChat) {
    uint32_t type = events_type_register("input:action");
    auto action = [&](uint8_t index, uint8_t down) {
        input_action_event_t e{index, down};
        events_dispatch(type, &e, sizeof(e));
        events_flush();
    };
    action(INPUT_ACTION_SCREENSHOT, 0);
    action(INPUT_ACTION_MOD1, 1);
    action(INPUT_ACTION_JUMP, 1);
    EXPECT_FALSE(screenshot_frame_pending(nullptr)) << "only a press of the screenshot action queues a request";

    action(INPUT_ACTION_SCREENSHOT, 1);
    uint8_t hide = 7;
    ASSERT_TRUE(screenshot_frame_pending(&hide));
    EXPECT_EQ(hide, 0) << "mod1 is not held (no input module runs)";
    screenshot_frame_deliver(_synthetic(8, 8), 8, 8, "");
    ASSERT_TRUE(_eventually([] { return !fake_view().chat_size() == 0; }));
    std::vector<std::string> chat = fake_view().chat_take();
    ASSERT_EQ(chat.size(), 1u);
    ASSERT_EQ(chat[0].rfind("Saved screenshots/", 0), 0u) << chat[0];
    EXPECT_EQ(chat[0].substr(chat[0].size() - 5), ".png!");
    std::string path = chat[0].substr(6, chat[0].size() - 7);
    EXPECT_TRUE(_file_complete(path)) << path;

    action(INPUT_ACTION_SCREENSHOT, 1);
    screenshot_pending_fail("the window is minimized");
    chat = fake_view().chat_take();
    EXPECT_EQ(chat, std::vector<std::string>{"No picture (the window is minimized), sorry"});
}

namespace {

class ScreenshotFrameTest : public GraphicsFixture {
protected:
    void TearDown() override {
        fake_view_remove();
        GraphicsFixture::TearDown();
    }
    void key(bool down, SDL_Scancode scancode) {
        SDL_Event e{};
        e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
        e.key.windowID = SDL_GetWindowID(g->window->sdl);
        e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
        e.key.keysym.scancode = scancode;
        e.key.keysym.sym = SDL_GetKeyFromScancode(scancode);
        event_push(e);
    }
    // A frame, then the event thread's listeners, then another frame that serves what they queued.
    void press_and_serve(SDL_Scancode scancode) {
        key(true, scancode);
        frames(1);
        events_flush();
        frames(1);
        key(false, scancode);
        frames(1);
    }
    void chat_announced() {
        EXPECT_TRUE(_eventually([] { return !fake_view().chat_size() == 0; }));
        std::vector<std::string> chat = fake_view().chat_take();
        ASSERT_EQ(chat.size(), 1u);
        // Without translations the message is the key itself, which has no "%s": the log names the file.
        EXPECT_EQ(chat[0], "base:chat.screenshot_saved");
    }
};

void _overlay(graphics_t *, void *) {
    ImGui::GetForegroundDrawList()->AddRectFilled(ImVec2(10, 10), ImVec2(110, 60), IM_COL32(255, 0, 0, 255));
}

void *_waiting_take(void *arg) {
    auto *out = static_cast<std::string *>(arg);
    char path[64] = "";
    char error[128] = "";
    bool ok = screenshot_take(false, true, path, sizeof(path), error, sizeof(error));
    *out = ok ? path : std::string("error: ") + error;
    return nullptr;
}

} // namespace

// A real frame of the window: F2 saves it with the UI, F2 with Left Shift held without; a script waiting
// on another thread gets its file once the frame loop has served it. Each file passes the independent
// reader with its metadata chunk.
TEST_F(ScreenshotFrameTest, RealFramesAreCapturedFromTheWindow) {
    graphics_start();
    fake_view_install();
    fake_view().have_identity = true;
    fake_view().player_name = "Ada";
    graphics_ui_draw_set(g, _overlay, nullptr);
    frames(2);

    log_capture_begin();
    press_and_serve(SDL_SCANCODE_F2);
    chat_announced();
    key(true, SDL_SCANCODE_LSHIFT);
    frames(1);
    press_and_serve(SDL_SCANCODE_F2);
    key(false, SDL_SCANCODE_LSHIFT);
    frames(1);
    chat_announced();
    screenshot_shutdown(); // waits for both writers
    ASSERT_TRUE(screenshot_init());
    std::string log = log_capture_end();

    std::vector<std::string> saved;
    for (size_t at = log.find("Saved screenshots/"); at != std::string::npos;
         at = log.find("Saved screenshots/", at + 1)) {
        saved.push_back(log.substr(at + 6, log.find('\n', at) - at - 6));
    }
    ASSERT_EQ(saved.size(), 2u) << log;
    for (size_t i = 0; i < 2; ++i) {
        _png_report_t r = _png_check(saved[i], {{50, 30}});
        ASSERT_TRUE(r.error.empty()) << saved[i] << ": " << r.error;
        EXPECT_EQ(r.width, static_cast<int64_t>(g->vk->width));
        EXPECT_EQ(r.itxt_keywords, std::vector<std::string>{"Holmgar"});
        EXPECT_NE(r.itxt_text.find("\"player\": \"Ada\""), std::string::npos) << r.itxt_text;
        std::vector<int> expected = i == 0 ? std::vector<int>{255, 0, 0} : std::vector<int>{0, 0, 0};
        EXPECT_EQ(r.pixels[0], expected) << (i == 0 ? "with the UI" : "Left Shift leaves the UI out");
    }

    std::string waited;
    thread_t *thread = thread_create(_waiting_take, &waited);
    ASSERT_NE(thread, nullptr);
    ASSERT_TRUE(_eventually([] { return screenshot_frame_pending(nullptr); }));
    frames(1);
    ASSERT_TRUE(thread_join(thread, nullptr));
    ASSERT_EQ(waited.rfind("screenshots/", 0), 0u) << waited;
    _png_report_t r = _png_check(waited, {{50, 30}});
    ASSERT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.pixels[0], (std::vector<int>{255, 0, 0}));
}
