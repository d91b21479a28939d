// The windowed client joined to the real server under Xvfb and lavapipe, twice, in the same world (one seed): once
// with the game's own assets, once with a server whose assets make the client hold as much as they can. That server
// replaces every sound of the content plug-in with half a minute of silence (its ambience beds with two minutes) and
// streams a window whose script draws a moving row of 24 images of 1024 × 1024 pixels, and one whose background is
// wider than an image may be. Once the world stands, the player's script plays every sound once and opens the windows.
// The client runs with small budgets that this session crosses many times over (64 MB of decoded sounds, 90 s the
// longest, 32 MB of UI images), so the test sees them hold: it stays up, each total the caches report stays within its
// budget, the long and the oversized are refused by name, and what its memory grows while the script plays and draws
// (the resident size from /proc before, its most during and its last) stays within the budgets of what it grows in the
// same phase of the session with the game's own assets. The whole session's peak is reported beside. The figures of
// both sessions are printed and recorded; the hostile session's picture is copied to
// build/test-output/<program>/hostile_assets.png for a person to look at.
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include "holmgar_child.h"

#include "support/server_child.h"
#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kSoundCacheMb = 64;
constexpr int kSoundSeconds = 90;
constexpr int kImageCacheMb = 32;
constexpr int kImages = 24;
// The churning HUD: 48 different images of 2048 × 2048 pixels, eight drawn a frame, the row moving on by four every
// second for more than two minutes, at the default budget of the UI images.
constexpr int kChurnImages = 48;
constexpr int kChurnImageSide = 2048;
constexpr int kChurnImageCacheMb = 256;
constexpr int kChurnSeconds = 130;
// The world every session plays.
constexpr const char *kSeed = "1";

// Seconds of 48 kHz stereo silence as an Ogg Vorbis file, encoded at the lowest quality (as small as a server
// would make it: about 1.4 KB a second).
std::string vorbis_silence(uint32_t seconds) {
    vorbis_info info;
    vorbis_info_init(&info);
    std::string out;
    if (vorbis_encode_init_vbr(&info, 2, 48000, -0.1f) != 0) {
        vorbis_info_clear(&info);
        return out;
    }
    vorbis_comment comment;
    vorbis_comment_init(&comment);
    vorbis_dsp_state dsp;
    vorbis_analysis_init(&dsp, &info);
    vorbis_block block;
    vorbis_block_init(&dsp, &block);
    ogg_stream_state stream;
    ogg_stream_init(&stream, 1983);
    ogg_packet header, header_comment, header_code;
    vorbis_analysis_headerout(&dsp, &comment, &header, &header_comment, &header_code);
    ogg_stream_packetin(&stream, &header);
    ogg_stream_packetin(&stream, &header_comment);
    ogg_stream_packetin(&stream, &header_code);
    ogg_page page;
    auto append = [&] {
        out.append(reinterpret_cast<const char *>(page.header), static_cast<size_t>(page.header_len));
        out.append(reinterpret_cast<const char *>(page.body), static_cast<size_t>(page.body_len));
    };
    while (ogg_stream_flush(&stream, &page) != 0) {
        append();
    }
    auto drain = [&] {
        while (vorbis_analysis_blockout(&dsp, &block) == 1) {
            vorbis_analysis(&block, nullptr);
            vorbis_bitrate_addblock(&block);
            ogg_packet packet;
            while (vorbis_bitrate_flushpacket(&dsp, &packet) != 0) {
                ogg_stream_packetin(&stream, &packet);
                while (ogg_stream_pageout(&stream, &page) != 0) {
                    append();
                }
            }
        }
    };
    const uint64_t frames = uint64_t{seconds} * 48000;
    for (uint64_t done = 0; done < frames;) {
        const int n = static_cast<int>(std::min<uint64_t>(4096, frames - done));
        float **buffer = vorbis_analysis_buffer(&dsp, n);
        for (int c = 0; c < 2; ++c) {
            std::fill(buffer[c], buffer[c] + n, 0.0f);
        }
        vorbis_analysis_wrote(&dsp, n);
        drain();
        done += static_cast<uint64_t>(n);
    }
    vorbis_analysis_wrote(&dsp, 0);
    drain();
    while (ogg_stream_flush(&stream, &page) != 0) {
        append();
    }
    ogg_stream_clear(&stream);
    vorbis_block_clear(&block);
    vorbis_dsp_clear(&dsp);
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    return out;
}

// A PNG of one colour.
std::string png_of(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
        rgba[i] = r;
        rgba[i + 1] = g;
        rgba[i + 2] = b;
        rgba[i + 3] = 255;
    }
    int length = 0;
    unsigned char *png = stbi_write_png_to_mem(rgba.data(), static_cast<int>(width * 4), static_cast<int>(width),
                                               static_cast<int>(height), 4, &length);
    std::string out = png ? std::string(reinterpret_cast<const char *>(png), static_cast<size_t>(length)) : "";
    STBIW_FREE(png);
    return out;
}

// The keys of the content plug-in's sounds ("base:sounds/walk2" for base/sounds/walk2.ogg).
std::vector<std::string> plugin_sound_keys() {
    std::vector<std::string> keys;
    const fs::path base = test_source_path("plugins/vanilla/assets/base");
    for (const auto &entry : fs::recursive_directory_iterator(base / "sounds")) {
        if (entry.path().extension() == ".ogg") {
            fs::path relative = entry.path().lexically_relative(base);
            relative.replace_extension();
            keys.push_back("base:" + relative.generic_string());
        }
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// One line of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when it cannot be read.
uint64_t status_kb(int pid, const std::string &field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stoull(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// The largest total that the lines making room report ("<prefix><held> of <budget> MB"), and how many there are.
double held_most(const std::string &log, const std::string &prefix, size_t *lines) {
    double most = 0;
    *lines = 0;
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        double held = 0;
        if (sscanf(log.c_str() + at + prefix.size(), "%lf", &held) == 1) {
            most = std::max(most, held);
            ++*lines;
        }
    }
    return most;
}

struct Session {
    double peak_mb = 0;     // the client's resident peak over the whole session (VmHWM)
    double start_mb = 0;    // its resident size once the world stood, before the script played and drew (VmRSS)
    double most_mb = 0;     // the most it was resident while the script played and drew (VmRSS, sampled)
    double end_mb = 0;      // its resident size once the script was done (VmRSS)
    double sound_mb = 0;    // the most the sound cache reported holding once it had made room
    double image_mb = 0;    // the most the UI images reported holding once they had made room
    size_t sound_drops = 0; // how often the sound cache dropped sounds to make room
    size_t image_drops = 0; // how often the UI images did
    std::string log;
    std::string out;
    std::string picture; // the screenshot's path in the client's folder
    std::string folder;
};

// The start of the player's scripts: waits until the client plays and its world stands (the terrain around is meshed
// by then), lets the rest of the start settle for a few seconds and prints "START".
constexpr const char *kScriptPlaying = R"LUA(
for i = 1, 12000 do
  if Client.connected() then break end
  wait(0.1)
end
print("PLAYING", Client.connected())
for i = 1, 12000 do
  local ok, ready = pcall(Client.worldReady)
  if ok and ready then break end
  wait(0.1)
end
wait(5)
print("START")
)LUA";

// Their end: takes a picture, prints its path and "DONE", and quits once the file "go" exists.
constexpr const char *kScriptDone = R"LUA(
os.remove(Screenshot.take())
print("PICTURE", Screenshot.take())
print("DONE")
while not io.open("go") do wait(0.1) end
quit()
)LUA";

// The player's script: waits until it plays, opens the server's windows, plays every sound once, four at a time
// (stopping them once a frame took their samples, so that the cache keeps what it decoded without a voice), lets the
// row of images move through all of them, takes a picture and waits for the file "go".
std::string player_script(const std::vector<std::string> &keys) {
    std::string script = "local keys = {\n";
    for (const std::string &key : keys) {
        script += "  '" + key + "',\n";
    }
    script += "}\n" + std::string(kScriptPlaying) + R"LUA(
UI.openWindow("base:ui/gallery")
UI.openWindow("base:ui/backdrop")
-- Returns once the main thread has served a call, which it does at the start of a frame: after two of them a whole
-- frame, with its audio step, has run.
local function frame()
  for i = 1, 60 do
    if pcall(Camera.getPosition) then return end
  end
end
local started = os.time()
for first = 1, #keys, 4 do
  local handles = {}
  for i = first, math.min(first + 3, #keys) do
    handles[#handles + 1] = Audio.play(keys[i])
  end
  frame()
  frame()
  for _, handle in ipairs(handles) do Audio.stop(handle) end
end
while os.time() - started < 30 do wait(0.5) end
)LUA";
    script += kScriptDone;
    return script;
}

// The player's script of the churning session: waits until the world stands, opens the HUD window of churning images
// (when the server has it) and keeps it open for kChurnSeconds, then waits for the file "go".
std::string churn_script(bool open) {
    std::string script = kScriptPlaying;
    if (open) {
        script += "UI.openWindow('base:ui/churn')\n";
    }
    script += "local started = os.time()\nwhile os.time() - started < " + std::to_string(kChurnSeconds) +
              " do wait(0.5) end\n";
    script += kScriptDone;
    return script;
}

enum class Assets { own, hostile, churn };

class HostileAssets : public ::testing::Test {
protected:
    void SetUp() override {
        if (!holmgar_display_start(xvfb_, display_dir_.path(), &env_, &skip_)) {
            return;
        }
        // As the other windowed program tests: no leak check of the software driver, no validation layer. The
        // sanitizer's quarantine of freed memory is kept small, so that resident memory shows what the client holds.
        for (std::string &entry : env_) {
            if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
                entry = "LSAN_OPTIONS=detect_leaks=0";
            }
        }
        env_.erase(std::remove_if(env_.begin(), env_.end(),
                                  [](const std::string &e) { return e.rfind("HOLMGAR_VULKAN_VALIDATION=", 0) == 0; }),
                   env_.end());
        env_.push_back("ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=16:allocator_release_to_os_interval_ms=100");
    }

    void session(bool hostile, Session *result) {
        session(hostile ? Assets::hostile : Assets::own, player_script(plugin_sound_keys()),
                {"--audio.sound-cache-mb=" + std::to_string(kSoundCacheMb),
                 "--audio.sound-max-seconds=" + std::to_string(kSoundSeconds),
                 "--ui.image-cache-mb=" + std::to_string(kImageCacheMb)},
                result);
    }

    // A session with the assets of the kind, the player's script and the client's extra options.
    void session(Assets assets, const std::string &script, const std::vector<std::string> &options, Session *result) {
        const bool hostile = assets == Assets::hostile;
        TempDir &world = assets == Assets::own ? own_world_ : hostile_world_;
        TempDir &client = assets == Assets::own ? own_client_ : hostile_client_;
        ASSERT_TRUE(vanilla_install(world.path()));
        fs::copy(test_source_path("server-assets"), world.file("server-assets"), fs::copy_options::recursive);
        if (hostile) {
            const std::string half_minute = vorbis_silence(30);
            const std::string two_minutes = vorbis_silence(120);
            ASSERT_GT(half_minute.size(), 1000u);
            for (const auto &entry :
                 fs::recursive_directory_iterator(world.file("plugins/vanilla/assets/base/sounds"))) {
                if (entry.path().extension() == ".ogg") {
                    const bool bed = entry.path().parent_path().filename() == "ambience";
                    ASSERT_TRUE(test_write_text(entry.path().string(), bed ? two_minutes : half_minute));
                }
            }
            const std::string ui = world.file("server-assets/base/ui/");
            const std::string textures = world.file("server-assets/base/textures/ui/");
            fs::create_directories(ui);
            fs::create_directories(textures);
            for (int i = 1; i <= kImages; ++i) {
                ASSERT_TRUE(test_write_text(textures + "big" + std::to_string(i) + ".png",
                                            png_of(1024, 1024, static_cast<uint8_t>(40 + i * 8),
                                                   static_cast<uint8_t>(220 - i * 7), static_cast<uint8_t>(i * 10))));
            }
            ASSERT_TRUE(test_write_text(textures + "wide.png", png_of(3000, 16, 250, 250, 250)));
            ASSERT_TRUE(test_write_text(ui + "gallery.json",
                                        R"({"title": "Gallery", "script": "base:ui/gallery", "attributes": )"
                                        R"({"width": 420, "height": 100, "anchor": "top", "remember": false}})"));
            // Six images a frame, the row moving on by one every second.
            ASSERT_TRUE(test_write_text(ui + "gallery.lua", "return {on_draw = function(win, draw)\n"
                                                            "  local t = math.floor(draw.time())\n"
                                                            "  for i = 0, 5 do\n"
                                                            "    draw.image('base:textures/ui/big' .. ((t + i) % " +
                                                                std::to_string(kImages) +
                                                                " + 1), 56, 56)\n"
                                                                "    draw.same_line()\n"
                                                                "  end\n"
                                                                "end}\n"));
            ASSERT_TRUE(test_write_text(ui + "backdrop.json",
                                        R"({"title": "Backdrop", "attributes": {"width": 200, "height": 80, )"
                                        R"("anchor": "bottom", "remember": false, "background": )"
                                        R"({"type": "image", "value": "base:textures/ui/wide"}}})"));
        }
        if (assets == Assets::churn) {
            const std::string ui = world.file("server-assets/base/ui/");
            const std::string textures = world.file("server-assets/base/textures/ui/");
            fs::create_directories(ui);
            fs::create_directories(textures);
            for (int i = 1; i <= kChurnImages; ++i) {
                ASSERT_TRUE(test_write_text(textures + "churn" + std::to_string(i) + ".png",
                                            png_of(kChurnImageSide, kChurnImageSide, static_cast<uint8_t>(i * 5),
                                                   static_cast<uint8_t>(250 - i * 5), static_cast<uint8_t>(i * 3))));
            }
            ASSERT_TRUE(test_write_text(ui + "churn.json",
                                        R"({"title": "Churn", "script": "base:ui/churn", "attributes": )"
                                        R"({"width": 560, "height": 90, "anchor": "top", "remember": false}})"));
            // Eight images a frame, the row moving on by four every second: four images come and four go each
            // second, so the 256 MB of sixteen such images are crossed again and again.
            ASSERT_TRUE(test_write_text(ui + "churn.lua", "return {on_draw = function(win, draw)\n"
                                                          "  local t = math.floor(draw.time())\n"
                                                          "  for i = 0, 7 do\n"
                                                          "    draw.image('base:textures/ui/churn' .. ((t * 4 + i) % " +
                                                              std::to_string(kChurnImages) +
                                                              " + 1), 56, 56)\n"
                                                              "    draw.same_line()\n"
                                                              "  end\n"
                                                              "end}\n"));
        }
        const uint16_t port = server_free_port();
        ServerChild server;
        // Both sessions of a pair play the same world. A new world's seed is random: the other session stood
        // elsewhere, over other terrain, and what the world alone held (its meshes, the buffers they retire, its
        // remeshing) differed between two sessions by hundreds of megabytes (a hostile session on another world
        // held 1.5 GB beside its own session's 0.7, the caches within their budgets and the rest the world's).
        ASSERT_TRUE(
            server.start(world.path(), {"--assets-dir", world.file("server-assets"), "--no-console", "--server.port",
                                        std::to_string(port), "--server.discoverable=false", "--server.address",
                                        "127.0.0.1", "--server.spawn-pregen-radius", "0", "--world.seed", kSeed}) &&
            server.wait_file_text(world.file("logs"), "Server ready", 300000))
            << server.out() << server.err();

        ASSERT_TRUE(test_write_text(client.file("script.lua"), script));
        std::vector<std::string> arguments = {"--assets-dir",
                                              test_source_path("assets"),
                                              "--player.name=Tester",
                                              "--graphics.resolution=640x360",
                                              "--graphics.vsync=false",
                                              "--graphics.msaa=0",
                                              "--graphics.bloom=0",
                                              "--graphics.shadow-quality=0",
                                              "--graphics.render-distance=1",
                                              "--graphics.lod-distance=0",
                                              "--graphics.clouds=0",
                                              "--graphics.volumetric=0"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        for (const std::string &option : {std::string("--connect"), "127.0.0.1:" + std::to_string(port),
                                          std::string("--exec"), std::string("script.lua")}) {
            arguments.push_back(option);
        }
        HolmgarChild child;
        ASSERT_TRUE(child.start(test_binary_path("holmgar"), client.path(), arguments, env_));
        // Bounds only: a loaded machine draws a frame in seconds here.
        const auto resident_mb = [&](const char *field) {
            return static_cast<double>(status_kb(child.pid(), field)) / 1024.0;
        };
        const bool started = child.wait_until([&] { return child.out().find("START") != std::string::npos; }, 1800000);
        result->start_mb = resident_mb("VmRSS");
        const bool done = started && child.wait_until(
                                         [&] {
                                             result->most_mb = std::max(result->most_mb, resident_mb("VmRSS"));
                                             return child.out().find("DONE") != std::string::npos;
                                         },
                                         1800000);
        result->peak_mb = resident_mb("VmHWM");
        result->end_mb = resident_mb("VmRSS");
        ASSERT_TRUE(test_write_text(client.file("go"), ""));
        EXPECT_EQ(child.wait_exit(), 0) << child.err();
        server.send_signal(SIGTERM);
        server.wait_exit();
        result->folder = client.path();
        result->out = child.out();
        result->log = holmgar_client_log(client.path());
        ASSERT_TRUE(done) << result->out << "\n" << result->log;
        EXPECT_NE(result->out.find("PLAYING\ttrue"), std::string::npos) << result->out;
        const size_t at = result->out.find("PICTURE\t");
        if (at != std::string::npos) {
            result->picture = result->out.substr(at + 8, result->out.find('\n', at) - at - 8);
        }
        result->sound_mb = held_most(result->log, "the sound cache holds ", &result->sound_drops);
        result->image_mb = held_most(result->log, "the UI images hold ", &result->image_drops);
    }

    TempDir display_dir_;
    HolmgarChild xvfb_;
    std::vector<std::string> env_;
    std::string skip_;
    TempDir own_world_, own_client_, hostile_world_, hostile_client_;
};

} // namespace

TEST_F(HostileAssets, TheClientsMemoryStaysWithinItsBudgets) {
    if (!skip_.empty()) {
        GTEST_SKIP() << skip_;
    }
    Session own;
    ASSERT_NO_FATAL_FAILURE(session(false, &own));
    Session hostile;
    ASSERT_NO_FATAL_FAILURE(session(true, &hostile));

    for (const Session *session : {&own, &hostile}) {
        printf("client memory with %s: %.0f MB once the world stood, at most %.0f MB while the script played and drew, "
               "%.0f MB at its end; the session's peak %.0f MB\n",
               session == &own ? "the game's own assets" : "the hostile server's assets", session->start_mb,
               session->most_mb, session->end_mb, session->peak_mb);
    }
    printf("the sound cache held at most %.1f of %d MB (it made room %zu times), the UI images at most %.1f of %d MB "
           "(%zu times); with the game's own assets they made room %zu and %zu times\n",
           hostile.sound_mb, kSoundCacheMb, hostile.sound_drops, hostile.image_mb, kImageCacheMb, hostile.image_drops,
           own.sound_drops, own.image_drops);
    for (const Session *session : {&own, &hostile}) {
        const std::string name = session == &own ? "own" : "hostile";
        RecordProperty(name + "_start_mb", static_cast<int>(session->start_mb));
        RecordProperty(name + "_most_mb", static_cast<int>(session->most_mb));
        RecordProperty(name + "_end_mb", static_cast<int>(session->end_mb));
        RecordProperty(name + "_peak_mb", static_cast<int>(session->peak_mb));
    }
    RecordProperty("hostile_sound_cache_mb", static_cast<int>(hostile.sound_mb));
    RecordProperty("hostile_image_cache_mb", static_cast<int>(hostile.image_mb));

    // The game's own assets never reach the budgets, however small they are here.
    EXPECT_EQ(own.sound_drops + own.image_drops, 0u) << own.log;
    EXPECT_EQ(test_count_of(own.log, "not played"), 0u) << own.log;
    EXPECT_EQ(test_count_of(own.log, "drawn as missing"), 0u) << own.log;

    // The hostile session crossed both budgets many times and each total stayed within its budget. The sound cache
    // made room 28 times on a quiet machine and 19 on a loaded one (where more of the sounds stopped a moment ago are
    // still held by their voices when the next ones load, and do not fit instead): eight times is well crossed.
    EXPECT_GE(hostile.sound_drops, 8u) << hostile.log;
    EXPECT_GE(hostile.image_drops, 8u) << hostile.log;
    EXPECT_LE(hostile.sound_mb, kSoundCacheMb);
    EXPECT_LE(hostile.image_mb, kImageCacheMb);
    // What may never be held was refused by name, once each.
    EXPECT_EQ(test_count_of(hostile.log,
                            "Sound 'base:sounds/ambience/default' lasts 120 s, longer than the 90 s a sound "
                            "may last: not played"),
              1u)
        << hostile.log;
    EXPECT_EQ(test_count_of(hostile.log,
                            "UI image 'base:textures/ui/wide' is 3000x16, larger than the 2048 pixels a side "
                            "a UI image may have: drawn as missing"),
              1u)
        << hostile.log;
    // Held without bounds, the sounds alone would take nearly 900 MB decoded (49 of 11 MB and 7 beds of 46 MB; such a
    // run grew by 840 MB more than the session with the game's own assets): the client's memory grows instead by no
    // more than the two budgets, a sound and an image on their way in, and what else differs between two runs of the
    // software driver.
    const double allowance = kSoundCacheMb + kImageCacheMb + 11.0 + 4.0 + 128.0;
    EXPECT_LE(hostile.most_mb - hostile.start_mb, own.most_mb - own.start_mb + allowance);
    EXPECT_LE(hostile.end_mb - hostile.start_mb, own.end_mb - own.start_mb + allowance);

    if (!hostile.picture.empty() && fs::exists(hostile.folder + "/" + hostile.picture)) {
        fs::copy_file(hostile.folder + "/" + hostile.picture, test_output_path("hostile_assets.png"),
                      fs::copy_options::overwrite_existing);
    }
}

namespace {

// The churning session on its own, beside a clean session of the same length.
class ChurningImages : public HostileAssets {};

} // namespace

// A HUD window whose row of 2048² images moves on every second, for more than two minutes at the default budget of
// the UI images: the cache drops and loads again hundreds of times, and what the client grows by stays within that
// budget over what a clean session of the same world and length grows by (before, a dropped image's memory stayed
// with the process and it grew past 3 GB).
TEST_F(ChurningImages, TheClientHoldsNoMoreThanTheImageBudget) {
    if (!skip_.empty()) {
        GTEST_SKIP() << skip_;
    }
    Session clean;
    ASSERT_NO_FATAL_FAILURE(session(Assets::own, churn_script(false), {}, &clean));
    Session churn;
    ASSERT_NO_FATAL_FAILURE(session(Assets::churn, churn_script(true), {}, &churn));

    for (const Session *session : {&clean, &churn}) {
        printf("client memory %s: %.0f MB once the world stood, at most %.0f MB in the %d s after, %.0f MB at their "
               "end; the session's peak %.0f MB\n",
               session == &clean ? "in the clean session" : "with the churning HUD", session->start_mb,
               session->most_mb, kChurnSeconds, session->end_mb, session->peak_mb);
    }
    printf("the UI images held at most %.1f of %d MB and made room %zu times\n", churn.image_mb, kChurnImageCacheMb,
           churn.image_drops);
    for (const Session *session : {&clean, &churn}) {
        const std::string name = session == &clean ? "clean" : "churn";
        RecordProperty(name + "_most_mb", static_cast<int>(session->most_mb));
        RecordProperty(name + "_peak_mb", static_cast<int>(session->peak_mb));
    }
    RecordProperty("churn_image_cache_mb", static_cast<int>(churn.image_mb));

    // The row went through the images again and again (how often depends on how fast the software driver uploads
    // them: about fifty times on a busy machine), and the cache's own count stayed within its budget.
    EXPECT_GE(churn.image_drops, 20u) << churn.log;
    EXPECT_LE(churn.image_mb, kChurnImageCacheMb);
    EXPECT_EQ(test_count_of(churn.log, "drawn as missing"), 0u) << churn.log;
    // What the process grows by from the moment its world stood, against what the clean session grows by in the same
    // phase: the budget, one image on its way in (its texture counts in the budget; its decoded pixels and the
    // upload's staging copy of them are held beside it until the upload is done), and the world's mesh buffers that
    // the renderer retired and frees three frames later, which the world's remeshing fills in one session and not in
    // the other (on a busy machine they held up to 41 MB while the HUD churned and none in the clean session of one
    // run, 34 to 50 MB in both sessions of another). Each session is measured from its own start: two sessions of the
    // same world stood 16 to 90 MB apart at that moment, before the churning HUD had drawn anything.
    const double image_mb = 4.0 * kChurnImageSide * kChurnImageSide / (1024.0 * 1024.0);
    const double retired_mb = 64.0;
    const double clean_growth = clean.most_mb - clean.start_mb;
    EXPECT_LE(churn.most_mb - churn.start_mb, clean_growth + kChurnImageCacheMb + 2 * image_mb + retired_mb);
    EXPECT_LE(churn.end_mb - churn.start_mb, clean_growth + kChurnImageCacheMb + retired_mb);

    if (!churn.picture.empty() && fs::exists(churn.folder + "/" + churn.picture)) {
        fs::copy_file(churn.folder + "/" + churn.picture, test_output_path("churning_images.png"),
                      fs::copy_options::overwrite_existing);
    }
}
