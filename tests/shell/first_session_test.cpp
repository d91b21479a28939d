// A newcomer's first session with the real windowed program, driven the way a person drives it: keys and the
// mouse through the X server's test extension under Xvfb (lavapipe draws). In the order a newcomer meets them:
// the name typed on the welcome screen and Continue, a new world named and made with Create in the menu (which
// starts it at once as a singleplayer game on a local server), and the world shown once its terrain arrived; then,
// in the longer session, a dig with the left button, a placement with the right one, an item dragged from the item
// browser onto a hand, a chest placed and opened, Escape, leaving the world from the pause menu and Quit in the main
// menu. A picture of the window at each step goes to build/test-output/<program>/ for a person to look at; the checks
// read the pictures, the logs of the client and of the local server it started, and what the program reports of itself
// to a script it runs beside the game (--exec): the hands, the crosshair's target, the open windows.
//
// Frames of a software renderer on a loaded machine take seconds, and the game reads its input once per frame: each
// press is held until the program has drawn two frames (a call a script makes on the main thread is answered once
// per frame, after that frame read its input), and every check waits for the state it looks for. Such a wait is
// bounded in the program's own frames: it gives up only once the program has drawn a good many frames without the
// state it watches changing, and says what it saw last.
#include "holmgar_child.h"

#include "support/test_support.h"
#include "tests/vanilla/vanilla_fixture.h"

#include <csignal>
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The window: 640 × 360, in the middle of Xvfb's 1280 × 720 screen, where the window system puts it.
constexpr int FS_W = 640;
constexpr int FS_H = 360;
constexpr int FS_X = (1280 - FS_W) / 2;
constexpr int FS_Y = (720 - FS_H) / 2;
// The cross-fade between two screens of the program: the old one darkens, the new one lightens, 250 ms each.
constexpr uint32_t FS_SCREEN_FADE_MS = 2 * 250 + 100;
// How long a key or button stays down, and the pause after it.
constexpr uint32_t FS_HOLD_MS = 900;

// The few calls of libX11 and libXtst the test needs, loaded at run time so that the test links neither.
struct FsXImage {
    int width, height, xoffset, format;
    char *data;
    int byte_order, bitmap_unit, bitmap_bit_order, bitmap_pad, depth, bytes_per_line, bits_per_pixel;
};

class FsX {
public:
    ~FsX() {
        if (display_) {
            close_(display_);
        }
    }
    bool open(const std::string &name) {
        x11_ = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xtst_ = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
        if (!x11_ || !xtst_) {
            return false;
        }
        open_ = reinterpret_cast<void *(*)(const char *)>(dlsym(x11_, "XOpenDisplay"));
        close_ = reinterpret_cast<int (*)(void *)>(dlsym(x11_, "XCloseDisplay"));
        flush_ = reinterpret_cast<int (*)(void *, int)>(dlsym(x11_, "XSync"));
        root_ = reinterpret_cast<unsigned long (*)(void *)>(dlsym(x11_, "XDefaultRootWindow"));
        keysym_ = reinterpret_cast<unsigned long (*)(const char *)>(dlsym(x11_, "XStringToKeysym"));
        keycode_ = reinterpret_cast<unsigned char (*)(void *, unsigned long)>(dlsym(x11_, "XKeysymToKeycode"));
        image_ =
            reinterpret_cast<FsXImage *(*)(void *, unsigned long, int, int, unsigned, unsigned, unsigned long, int)>(
                dlsym(x11_, "XGetImage"));
        free_ = reinterpret_cast<int (*)(void *)>(dlsym(x11_, "XFree"));
        tree_ = reinterpret_cast<int (*)(void *, unsigned long, unsigned long *, unsigned long *, unsigned long **,
                                         unsigned *)>(dlsym(x11_, "XQueryTree"));
        focus_ = reinterpret_cast<int (*)(void *, unsigned long, int, unsigned long)>(dlsym(x11_, "XSetInputFocus"));
        key_ = reinterpret_cast<int (*)(void *, unsigned, int, unsigned long)>(dlsym(xtst_, "XTestFakeKeyEvent"));
        button_ = reinterpret_cast<int (*)(void *, unsigned, int, unsigned long)>(dlsym(xtst_, "XTestFakeButtonEvent"));
        motion_ = reinterpret_cast<int (*)(void *, int, int, int, unsigned long)>(dlsym(xtst_, "XTestFakeMotionEvent"));
        relative_ =
            reinterpret_cast<int (*)(void *, int, int, unsigned long)>(dlsym(xtst_, "XTestFakeRelativeMotionEvent"));
        repeat_off_ = reinterpret_cast<int (*)(void *)>(dlsym(x11_, "XAutoRepeatOff"));
        if (!open_ || !close_ || !flush_ || !root_ || !keysym_ || !keycode_ || !image_ || !free_ || !tree_ || !focus_ ||
            !key_ || !button_ || !motion_ || !relative_ || !repeat_off_) {
            return false;
        }
        display_ = open_(name.c_str());
        if (display_) {
            // A key held across several slow frames would otherwise repeat (the display is this test's own).
            repeat_off_(display_);
            flush_(display_, 0);
        }
        return display_ != nullptr;
    }

    // A key by its X name ("Return", "Escape", "a", "F1"), held down as long as a few frames of a client that
    // draws in software take, so that a frame sees it down (a press and release within one frame is lost).
    void key(const char *name, uint32_t hold_ms = FS_HOLD_MS) { chord(nullptr, name, hold_ms); }
    // A key with a modifier held ("Control_L" and "a").
    void chord(const char *modifier, const char *name, uint32_t hold_ms = FS_HOLD_MS) {
        const unsigned mod = modifier ? keycode_(display_, keysym_(modifier)) : 0;
        const unsigned code = keycode_(display_, keysym_(name));
        if (mod) {
            key_(display_, mod, 1, 0);
        }
        key_(display_, code, 1, 0);
        flush_(display_, 0);
        usleep(hold_ms * 1000);
        key_(display_, code, 0, 0);
        if (mod) {
            key_(display_, mod, 0, 0);
        }
        flush_(display_, 0);
        usleep(hold_ms * 1000);
    }
    // A key pressed or released, for presses held until the program has seen them.
    void key_state(const char *name, bool down) {
        key_(display_, keycode_(display_, keysym_(name)), down ? 1 : 0, 0);
        flush_(display_, 0);
    }
    // Text arrives as characters, which the client queues: quick taps are enough.
    void type(const std::string &text) {
        for (char c : text) {
            const char name[2] = {c, 0};
            key(name, 250);
        }
    }
    // Gives the keyboard to the topmost window (the client's; there is no window manager to do it).
    bool focus() {
        unsigned long root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!tree_(display_, root_(display_), &root, &parent, &children, &count) || count == 0) {
            return false;
        }
        const unsigned long window = children[count - 1];
        free_(children);
        focus_(display_, window, 1 /* RevertToPointerRoot */, 0 /* CurrentTime */);
        flush_(display_, 0);
        return true;
    }
    // Window coordinates.
    void move(int x, int y) {
        motion_(display_, -1, FS_X + x, FS_Y + y, 0);
        flush_(display_, 0);
        usleep(FS_HOLD_MS * 1000);
    }
    // Window coordinates, without the pause of move.
    void pointer(int x, int y) {
        motion_(display_, -1, FS_X + x, FS_Y + y, 0);
        flush_(display_, 0);
    }
    // The mouse moved by (dx, dy) from where it is, as a player turns the view in the world.
    void nudge(int dx, int dy) {
        relative_(display_, dx, dy, 0);
        flush_(display_, 0);
    }
    void button(unsigned button, bool down) {
        button_(display_, button, down ? 1 : 0, 0);
        flush_(display_, 0);
    }
    void click(int x, int y, unsigned which = 1, uint32_t hold_ms = FS_HOLD_MS) {
        move(x, y);
        button(which, true);
        usleep(hold_ms * 1000);
        button(which, false);
        usleep(hold_ms * 1000);
    }

    // The screen's pixels from (x0, y0), width × height, as RGB.
    std::vector<uint8_t> grab(int x0, int y0, int width, int height) {
        std::vector<uint8_t> rgb;
        FsXImage *image = image_(display_, root_(display_), x0, y0, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), ~0UL, 2 /* ZPixmap */);
        if (!image) {
            return rgb;
        }
        rgb.resize(static_cast<size_t>(width) * height * 3);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t *p = reinterpret_cast<const uint8_t *>(image->data) + y * image->bytes_per_line + x * 4;
                uint8_t *q = &rgb[(static_cast<size_t>(y) * width + x) * 3];
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
            }
        }
        free_(image->data);
        free_(image);
        return rgb;
    }

private:
    void *x11_ = nullptr;
    void *xtst_ = nullptr;
    void *display_ = nullptr;
    void *(*open_)(const char *) = nullptr;
    int (*close_)(void *) = nullptr;
    int (*flush_)(void *, int) = nullptr;
    unsigned long (*root_)(void *) = nullptr;
    unsigned long (*keysym_)(const char *) = nullptr;
    unsigned char (*keycode_)(void *, unsigned long) = nullptr;
    FsXImage *(*image_)(void *, unsigned long, int, int, unsigned, unsigned, unsigned long, int) = nullptr;
    int (*free_)(void *) = nullptr;
    int (*tree_)(void *, unsigned long, unsigned long *, unsigned long *, unsigned long **, unsigned *) = nullptr;
    int (*focus_)(void *, unsigned long, int, unsigned long) = nullptr;
    int (*key_)(void *, unsigned, int, unsigned long) = nullptr;
    int (*button_)(void *, unsigned, int, unsigned long) = nullptr;
    int (*motion_)(void *, int, int, int, unsigned long) = nullptr;
    int (*relative_)(void *, int, int, unsigned long) = nullptr;
    int (*repeat_off_)(void *) = nullptr;
};

uint64_t fs_now_ms() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

std::string fs_log(const std::string &folder, const std::string &prefix) {
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder + "/logs", error)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            return test_read_text(entry.path().string());
        }
    }
    return "";
}

using Rgb = std::vector<uint8_t>;

// Mean brightness (r + g + b) of a rectangle of the picture.
double bright(const Rgb &p, int x0, int y0, int x1, int y1) {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1 && !p.empty(); ++y) {
        for (int x = x0; x < x1; ++x) {
            const uint8_t *q = &p[(static_cast<size_t>(y) * FS_W + x) * 3];
            sum += q[0] + q[1] + q[2];
            ++n;
        }
    }
    return n ? sum / n : 0.0;
}

// Pixels of the loading screen's logo: pale blue letters across the upper half.
int logo_pixels(const Rgb &p) {
    int n = 0;
    for (int y = 95; y < 195 && !p.empty(); ++y) {
        for (int x = 40; x < 600; ++x) {
            const uint8_t *q = &p[(static_cast<size_t>(y) * FS_W + x) * 3];
            n += q[0] < 140 && q[1] > 180 && q[2] > 220;
        }
    }
    return n;
}

// Mean of red less blue over a rectangle of the picture.
double red_over_blue(const Rgb &p, int x0, int y0, int x1, int y1) {
    double sum = 0;
    int n = 0;
    for (int y = y0; y < y1 && !p.empty(); ++y) {
        for (int x = x0; x < x1; ++x) {
            const uint8_t *q = &p[(static_cast<size_t>(y) * FS_W + x) * 3];
            sum += q[0] - q[2];
            ++n;
        }
    }
    return n ? sum / n : 0.0;
}

// Whether a rectangle is mostly blue, as the UI's buttons and title bars are.
bool bluish(const Rgb &p, int x0, int y0, int x1, int y1) {
    return red_over_blue(p, x0, y0, x1, y1) < -25.0;
}

// Whether a rectangle is mostly brown (red well above blue), as a chest is.
bool brownish(const Rgb &p, int x0, int y0, int x1, int y1) {
    return red_over_blue(p, x0, y0, x1, y1) > 30.0;
}

// What the program reports of itself, read by a script it runs beside the game (--exec): each line the test writes
// to its standard input is a Lua expression, answered by one line "FS> <value>" (or "FS> error: <why>"). The
// functions that read the game's state run on its main thread, once per frame. Each answer waits for one more frame
// and carries the count of frames the script has seen: "FS> <frames> <value>". The script ends when the test closes
// the program's standard input.
constexpr const char *FS_PROBE_SCRIPT = R"(
-- The frames the script has seen begin: a call it makes on the main thread waits for the next frame's turn (calls
-- made while a frame takes them wait for the next one), so each call answered is one more frame drawn.
fs_frame = 0
local function fs_tick()
  if pcall(Camera.getLock) then fs_frame = fs_frame + 1 end
end
-- Returns after the main thread has taken n calls: n frames have begun since.
function fs_frames(n)
  for i = 1, n do fs_tick() end
  return 'ok'
end
-- A hand: "<item> <count>", or "-" when empty.
function fs_hand(slot)
  local s = Inventory.get()[slot]
  if s and s.item ~= '' then return s.item .. ' ' .. s.count end
  return '-'
end
-- The block under the crosshair: "<id> <x> <y> <z>", or "-".
function fs_target()
  local t = LookAt.getTarget()
  if t and t.type == 'block' then return string.format('%s %d %d %d', t.id, t.pos.x, t.pos.y, t.pos.z) end
  return '-'
end
-- What the left button does at the crosshair (the HUD's offer): "<kind> <id>", or "-".
function fs_offer()
  local a = Actions.current()
  if a and a.primary and a.entries[a.primary] then
    local e = a.entries[a.primary]
    return e.kind .. ' ' .. e.id
  end
  return '-'
end
-- How far the held action has come and whether the game sees the left and right buttons down:
-- "<progress> primary <down> secondary <down>".
function fs_dig()
  local a = Actions.current()
  return string.format('%.2f primary %s secondary %s', a and a.progress or -1, tostring(Input.isPressed('primary')),
                       tostring(Input.isPressed('secondary')))
end
function fs_yaw()
  local d = Camera.getDirection()
  return d and string.format('%d', math.floor(d.yaw + 0.5)) or '-'
end
function fs_pitch()
  local d = Camera.getDirection()
  return d and string.format('%d', math.floor(d.pitch + 0.5)) or '-'
end
-- The keys of the open windows, each between commas.
function fs_windows()
  local keys = {}
  for _, w in ipairs(Window.list()) do
    if w:is_open() then keys[#keys + 1] = w:key() end
  end
  return ',' .. table.concat(keys, ',') .. ','
end
for line in io.stdin:lines() do
  local fn, err = loadstring('return ' .. line)
  local ok, value = false, err
  if fn then ok, value = pcall(fn) end
  fs_tick()
  print('FS> ' .. fs_frame .. ' ' .. (ok and tostring(value) or ('error: ' .. tostring(value))))
end
)";

// The count of a hand's answer ("base:sand 3" → 3; "-" → 0).
int fs_count(const std::string &hand) {
    const size_t space = hand.rfind(' ');
    return space == std::string::npos ? 0 : std::atoi(hand.c_str() + space + 1);
}

class FirstSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/Xvfb")) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        folder_ = dir_.path();
        // The program as a player installs it: the client beside a server (a wrapper that keeps the spawn area
        // to one chunk, as the sanitized build generates slowly), the content plug-in, both asset folders.
        const std::string bin = folder_ + "/bin";
        fs::create_directories(bin);
        fs::copy_file(test_binary_path("holmgar"), bin + "/holmgar");
        ASSERT_TRUE(test_write_text(bin + "/server", "#!/bin/sh\nexec '" + test_binary_path("server") +
                                                         "' \"$@\" --server.spawn-pregen-radius=0\n"));
        fs::permissions(bin + "/server", fs::perms::owner_all, fs::perm_options::add);
        ASSERT_TRUE(vanilla_install(folder_));
        fs::copy(test_source_path("server-assets"), folder_ + "/server-assets", fs::copy_options::recursive);
        fs::copy(test_source_path("assets"), folder_ + "/assets", fs::copy_options::recursive);
        std::string error;
        ASSERT_TRUE(holmgar_display_start(xvfb_, folder_, &env_, &error)) << error;
        // Frames of this test are many: the validation layer would multiply their cost.
        for (std::string &entry : env_) {
            if (entry.rfind("HOLMGAR_VULKAN_VALIDATION=", 0) == 0) {
                entry = "HOLMGAR_VULKAN_VALIDATION=0";
            }
            if (entry.rfind("LSAN_OPTIONS=", 0) == 0) {
                entry = "LSAN_OPTIONS=detect_leaks=0";
            }
        }
        display_ = ":" + xvfb_.out().substr(0, xvfb_.out().find('\n'));
        ASSERT_TRUE(x_.open(display_)) << "no libX11/libXtst or no display " << display_;
        // The world the menu makes is not a random one: the installed content's world template carries a seed whose
        // land round the spawn is flat grass (a random seed can put the spawn on a frozen lake or bare rock, where the
        // bare hand digs nothing, or under a forest's shade, which the picture of the world reads as unlit).
        const std::string path = folder_ + "/plugins/vanilla/assets/base/world/world.json";
        std::string world = test_read_text(path);
        const size_t end = world.rfind('}');
        ASSERT_NE(end, std::string::npos) << world;
        world.insert(end, ", \"seed\": 16");
        ASSERT_TRUE(test_write_text(path, world));
    }

    // Writes the picture of the window to build/test-output/<program>/first_session_<name>.png and returns it (RGB).
    std::vector<uint8_t> picture(const std::string &name) {
        std::vector<uint8_t> rgb = x_.grab(FS_X, FS_Y, FS_W, FS_H);
        const std::string path = test_output_path("first_session_" + name + ".png");
        EXPECT_FALSE(rgb.empty());
        if (!rgb.empty()) {
            EXPECT_NE(stbi_write_png(path.c_str(), FS_W, FS_H, 3, rgb.data(), FS_W * 3), 0) << path;
        }
        return rgb;
    }

    // Takes pictures until one shows what the check looks for (the last one is kept under the name).
    bool until_picture(const std::string &name, const std::function<bool(const Rgb &)> &check,
                       uint32_t deadline_ms = 240000) {
        return child_.wait_until(
            [&] {
                usleep(250 * 1000);
                return check(picture(name));
            },
            deadline_ms);
    }

    bool until_log(const std::string &prefix, const std::string &text, uint32_t deadline_ms = 240000) {
        return child_.wait_until([&] { return fs_log(folder_, prefix).find(text) != std::string::npos; }, deadline_ms);
    }

    // The client started with cheap settings (and the extra arguments), the name given on the welcome screen, a
    // world made with Create in the main menu, and the world shown.
    void play_new_world(const std::vector<std::string> &extra) {
        std::vector<std::string> args = {"--graphics.resolution=640x360",
                                         "--graphics.fullscreen=false",
                                         "--graphics.vsync=false",
                                         "--graphics.clouds=0",
                                         "--graphics.volumetric=0",
                                         "--graphics.shadow-quality=0",
                                         "--graphics.msaa=0",
                                         "--graphics.bloom=0",
                                         "--graphics.render-distance=1",
                                         "--graphics.lod-distance=0"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(child_.start(folder_ + "/bin/holmgar", folder_, args, env_));
        // The welcome screen asks for a name.
        ASSERT_TRUE(until_log("client-", "Starting main loop")) << child_.err();
        // The start-up screen's progress bar lies where the welcome screen's Continue button does: the welcome
        // screen is the one without the game's name in large letters (a name typed over the start-up screen is
        // lost).
        ASSERT_TRUE(until_picture(
            "1_welcome", [](const Rgb &p) { return logo_pixels(p) < 300 && bright(p, 300, 330, 340, 345) > 150; }));
        ASSERT_TRUE(x_.focus());
        // The name: the field emptied and a name of the player's own typed in, then Continue.
        x_.click(500, 237);
        x_.chord("Control_L", "a");
        x_.type("newcomer");
        picture("2_name");
        x_.click(320, 338);
        ASSERT_TRUE(until_picture("3_menu", [](const Rgb &p) { return bluish(p, 360, 190, 455, 220); }));
        // A new world, named and made with Create, which starts it at once.
        x_.click(230, 204);
        x_.type("first");
        x_.click(405, 204);
        ASSERT_TRUE(until_log("client-", "World ready to show")) << fs_log(folder_, "client-");
        // The loading screen (the game's name in pale blue letters over the dark sky) gives way to the world.
        ASSERT_TRUE(until_picture(
            "4_world", [](const Rgb &p) { return logo_pixels(p) < 300; }, 600000))
            << fs_log(folder_, "client-");
        // The loading screen fades out to black and the world fades in, over FS_SCREEN_FADE_MS from the first frame
        // after the world was ready: while the veil darkens the loading screen its logo already reads as gone. A
        // frame begun after that frame (the ready state seen), and FS_SCREEN_FADE_MS later two more (the first of
        // them drawn whole after the fade) show the world itself.
        frames(1);
        usleep(FS_SCREEN_FADE_MS * 1000);
        frames(2);
        picture("4_world");
    }

    // The answer of the program's script to a Lua expression (see FS_PROBE_SCRIPT); frame_ becomes the count of frames
    // the script has seen begin. A missing answer (the program ended, or went a long while without any progress) is
    // "(no answer)".
    std::string ask(const std::string &expression) {
        if (!child_.write_stdin(expression + "\n")) {
            return "(not written)";
        }
        std::string answer = "(no answer)";
        child_.wait_until(
            [&] {
                const std::string &out = child_.out();
                const size_t at = out.find("FS> ", answered_);
                const size_t end = at == std::string::npos ? at : out.find('\n', at);
                if (end == std::string::npos) {
                    return false;
                }
                const std::string line = out.substr(at + 4, end - at - 4);
                const size_t space = line.find(' ');
                frame_ = std::strtoull(line.c_str(), nullptr, 10);
                answer = space == std::string::npos ? "" : line.substr(space + 1);
                answered_ = end + 1;
                return true;
            },
            FS_WAIT_MS);
        return answer;
    }

    // Follows a wait for the program by its own progress: the answers it looks at and the frames the program draws.
    // A wait is over when the program has drawn FS_STILL_FRAMES frames, and FS_STILL_MS have passed, while what it
    // waits for stayed the same; or when the program answered FS_FRAMELESS_ANSWERS times in a row without a new
    // frame (its main thread stuck, each answer after a main-thread call's time-out); or when it answered nothing. A
    // loaded machine draws fewer frames, so it makes the wait longer, never shorter. stall_ then says why.
    class FsStill {
    public:
        explicit FsStill(FirstSession &test) : test_(test) { test_.stall_.clear(); }
        // False, with the reason in stall_, once the wait is over; state is what the wait looks at now.
        bool moving(const std::string &state) {
            const uint64_t now = fs_now_ms();
            const uint64_t frame = test_.frame_;
            if (state == "(no answer)" || state == "(not written)") {
                test_.stall_ = "the program gave no answer";
                return false;
            }
            frameless_ = frame == last_frame_ ? frameless_ + 1 : 0;
            last_frame_ = frame;
            if (!started_ || state != state_) {
                started_ = true;
                state_ = state;
                since_frame_ = frame;
                since_ms_ = now;
                return true;
            }
            if (frameless_ >= FS_FRAMELESS_ANSWERS) {
                test_.stall_ = "no frame drawn in " + std::to_string(frameless_) + " answers, at '" + state + "'";
                return false;
            }
            if (frame - since_frame_ >= FS_STILL_FRAMES && now - since_ms_ >= FS_STILL_MS) {
                test_.stall_ = "unchanged for " + std::to_string(frame - since_frame_) + " frames and " +
                               std::to_string((now - since_ms_) / 1000) + " s: '" + state + "'";
                return false;
            }
            return true;
        }

    private:
        FirstSession &test_;
        bool started_ = false;
        std::string state_;
        uint64_t since_frame_ = 0;
        uint64_t since_ms_ = 0;
        uint64_t last_frame_ = 0;
        uint32_t frameless_ = 0;
    };

    // Asks the expression until its answer satisfies the check, and returns the last answer. The check may act
    // between answers, as a player does (turn the view and look again); the wait lasts while the program works
    // towards it (see FsStill).
    std::string until_answer(const std::string &expression, const std::function<bool(const std::string &)> &check) {
        FsStill still(*this);
        std::string answer = ask(expression);
        while (still.moving(answer) && !check(answer)) {
            answer = ask(expression);
        }
        return answer;
    }
    // Returns once the program has begun n frames after the call: what was sent before it has been read by a frame
    // (two frames: the first may have read its input already).
    void frames(int n = 2) {
        until_answer("fs_frames(" + std::to_string(n) + ")", [](const std::string &a) { return a == "ok"; });
    }
    // Takes a picture after each frame until one shows what the check looks for (the last one is kept under the
    // name); false once the program drew its frames for a while without (see FsStill).
    bool until_shown(const std::string &name, const std::function<bool(const Rgb &)> &check) {
        FsStill still(*this);
        for (;;) {
            const std::string answer = ask("fs_frames(1)");
            if (check(picture(name))) {
                return true;
            }
            if (!still.moving(answer == "ok" ? "not shown" : answer)) {
                return false;
            }
        }
    }
    // A key pressed and released, each seen by a frame.
    void press(const char *name) {
        x_.key_state(name, true);
        frames();
        x_.key_state(name, false);
        frames();
    }
    // A click with the left button at window coordinates, each step seen by a frame.
    void click(int x, int y) {
        x_.pointer(x, y);
        frames();
        x_.button(1, true);
        frames();
        x_.button(1, false);
        frames();
    }
    // The left button pressed at one place, the pointer carried past the drag threshold and to the other, released.
    void drag(int x0, int y0, int x1, int y1) {
        x_.pointer(x0, y0);
        frames();
        x_.button(1, true);
        frames();
        x_.pointer(x0 + 16, y0 + 16);
        frames();
        x_.pointer(x1 - 4, y1 - 4);
        frames();
        x_.pointer(x1, y1);
        frames();
        x_.button(1, false);
        frames();
    }
    // A mouse button held while the expression is asked until its answer satisfies the check (see until_answer);
    // returns the last answer.
    std::string hold_until(unsigned which, const std::string &expression,
                           const std::function<bool(const std::string &)> &check) {
        x_.button(which, true);
        const std::string answer = until_answer(expression, check);
        std::string stall = stall_;
        if (!stall.empty()) {
            // What the game made of the held button, for the message: the offer, the target, the progress.
            stall += "; held: " + ask("fs_offer() .. ' at ' .. fs_target() .. ', progress ' .. fs_dig() .. ', "
                                      "menu mode ' .. tostring(UI.isMenuMode()) .. ', hand ' .. "
                                      "fs_hand('slot.lefthand')");
        }
        x_.button(which, false);
        frames();
        stall_ = stall;
        return answer;
    }

    // A wait's bound without progress (see FsStill): frames the program draws and the time they take at least,
    // answers without a frame.
    static constexpr uint64_t FS_STILL_FRAMES = 50;
    static constexpr uint64_t FS_STILL_MS = 60000;
    static constexpr uint32_t FS_FRAMELESS_ANSWERS = 10;
    // The bound of a wait for the program: long, since it ends only a hung run.
    static constexpr uint32_t FS_WAIT_MS = 240000;

    TempDir dir_;
    std::string folder_;
    HolmgarChild xvfb_;
    HolmgarChild child_;
    std::vector<std::string> env_;
    std::string display_;
    FsX x_;
    size_t answered_ = 0;
    // Frames the program's script has seen begin, as of its last answer.
    uint64_t frame_ = 0;
    // Why the last wait that follows the program's progress ended without what it waited for.
    std::string stall_;
};

TEST_F(FirstSession, TheNameIsAskedAndAWorldIsMadeFromTheMenuAndPlayed) {
    ASSERT_TRUE(test_write_text(folder_ + "/probe.lua", FS_PROBE_SCRIPT));
    play_new_world({"--exec", "probe.lua"});
    if (HasFatalFailure()) {
        return;
    }
    // The world drawn and lit: the whole picture is weighed (the sum of the channels), against a black or unlit one
    // or the loading screen fading out (10 to 67). The seed's grassland reads 214 to 309.
    const Rgb world = picture("4_world");
    const double brightness = bright(world, 0, 0, FS_W, FS_H);
    std::printf("figure world_brightness %.3f\n", brightness);
    EXPECT_GT(brightness, 150.0);
    // Signal-ended like a closed terminal: the client stops its local server in order and ends with 0.
    ASSERT_TRUE(child_.send_signal(SIGTERM));
    EXPECT_EQ(child_.wait_exit(), 0) << child_.err();
    const std::string log = fs_log(folder_, "client-");
    EXPECT_NE(log.find("Connecting to 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find(" as 'newcomer'"), std::string::npos) << log;
    EXPECT_NE(log.find("Singleplayer 'first' on 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Local server stopped (code 0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    const std::string server_log = fs_log(folder_, "server-");
    EXPECT_NE(server_log.find("newcomer"), std::string::npos) << server_log;
    // The client left the game before it asked its server to stop, so that the server's going was not met as a
    // lost connection.
    const size_t left = server_log.find("Player 'newcomer' disconnected");
    ASSERT_NE(left, std::string::npos) << server_log;
    EXPECT_LT(left, server_log.find("Received signal (15)")) << server_log;
    EXPECT_EQ(log.find("Connection lost"), std::string::npos) << log;
}

// The pause menu's buttons (window coordinates of their middles): the menu is centred and its layout fixed.
constexpr int FS_PAUSE_GODMODE_Y = 232;
constexpr int FS_PAUSE_LEAVE_Y = 278;
// The two hand slots of the HUD, at the bottom in the middle.
constexpr int FS_LEFT_HAND_X = 290;
constexpr int FS_HAND_Y = 314;

bool fs_pause_menu_shown(const Rgb &p) {
    return bluish(p, 215, FS_PAUSE_GODMODE_Y - 10, 425, FS_PAUSE_GODMODE_Y + 10) &&
           bluish(p, 215, FS_PAUSE_LEAVE_Y - 10, 425, FS_PAUSE_LEAVE_Y + 10);
}

// The whole session, a suite of its own so CTest can tell it apart.
class FirstSessionWhole : public FirstSession {};

TEST_F(FirstSessionWhole, ANewcomerDigsPlacesOpensAChestAndLeaves) {
    ASSERT_TRUE(test_write_text(folder_ + "/probe.lua", FS_PROBE_SCRIPT));
    play_new_world({"--exec", "probe.lua"});
    if (HasFatalFailure()) {
        return;
    }
    ASSERT_EQ(until_answer("Client.getState() .. ' ' .. tostring(UI.isMenuMode())",
                           [](const std::string &a) { return a == "PLAYING false"; }),
              "PLAYING false")
        << stall_;
    const std::string world = test_read_text(folder_ + "/worlds/first/world.json");
    ASSERT_TRUE(std::regex_search(world, std::regex(R"("seed"\s*:\s*16\b)"))) << world;

    // Dig. The view turned down with the mouse (the game holds the pointer) to the ground a few steps ahead, and
    // round until the crosshair rests on something the bare hand can dig (grass here, or a tree's trunk or leaves).
    const std::string pitch = until_answer("fs_pitch()", [&](const std::string &a) {
        if (a != "-" && std::atoi(a.c_str()) <= -50) {
            return true;
        }
        x_.nudge(0, 70);
        frames();
        return false;
    });
    ASSERT_LE(std::atoi(pitch.c_str()), -50) << "the view did not turn down: " << pitch << ", " << stall_;
    // The answer carries the view's heading, so that each turn counts as progress of the search.
    int turns = 0;
    std::string offer = until_answer("fs_offer() .. ' @' .. fs_yaw()", [&](const std::string &a) {
        if (a.rfind("action ", 0) == 0 || ++turns > 16) {
            return true;
        }
        x_.nudge(250, 0);
        frames();
        return false;
    });
    offer = offer.substr(0, offer.rfind(" @"));
    ASSERT_EQ(offer.rfind("action ", 0), 0u) << "nothing to dig by hand around the spawn: " << offer << " at "
                                             << ask("fs_target()") << ", pitch " << ask("fs_pitch()") << "; " << stall_;
    const std::string target = ask("fs_target()");
    const std::string dug_block = target.substr(0, target.find(' '));
    ASSERT_EQ(ask("fs_hand('slot.lefthand')"), "-");
    // The left button held until the dug material has come into the (selected) left hand.
    std::string hand = hold_until(1, "fs_hand('slot.lefthand')", [](const std::string &a) { return a != "-"; });
    ASSERT_TRUE(stall_.empty() && hand != "-")
        << "the dig never reached the left hand (" << stall_ << "): " << offer << " at " << target << "\n"
        << fs_log(folder_, "server-");
    // A dig may have finished again before the button was seen released: the count is read afresh.
    hand = ask("fs_hand('slot.lefthand')");
    EXPECT_EQ(hand.substr(0, hand.find(' ')), dug_block) << hand << " from " << target;
    picture("5_dig");

    // Place: the right button puts one of them back into the world.
    const int held = fs_count(hand);
    ASSERT_GT(held, 0) << hand;
    hand = hold_until(3, "fs_hand('slot.lefthand')", [&](const std::string &a) { return fs_count(a) < held; });
    ASSERT_TRUE(stall_.empty() && fs_count(hand) < held)
        << "nothing placed (" << stall_ << "): " << hand << " at " << ask("fs_target()");
    EXPECT_EQ(fs_count(ask("fs_hand('slot.lefthand')")), held - 1);
    picture("6_place");

    // Items from the browser go into a hand only in god mode, which the pause menu turns on.
    press("Escape");
    ASSERT_EQ(until_answer("tostring(UI.isMenuMode())", [](const std::string &a) { return a == "true"; }), "true")
        << stall_;
    ASSERT_TRUE(until_shown("7_pause", fs_pause_menu_shown)) << stall_;
    click(320, FS_PAUSE_GODMODE_Y);
    ASSERT_EQ(until_answer("tostring(Client.godModeActive())", [](const std::string &a) { return a == "true"; }),
              "true")
        << stall_;
    picture("8_godmode");
    press("Escape");
    ASSERT_EQ(until_answer("tostring(UI.isMenuMode())", [](const std::string &a) { return a == "false"; }), "false")
        << stall_;

    // Drag to a hand: the item browser (I), the chest found by its name, the window carried up by its title bar so
    // that the hands below show, and the chest dragged onto the left hand.
    press("i");
    ASSERT_NE(
        until_answer("fs_windows()",
                     [](const std::string &a) { return a.find(",base:ui/item_browser_window,") != std::string::npos; })
            .find(",base:ui/item_browser_window,"),
        std::string::npos)
        << stall_;
    click(320, 70);
    x_.type("chest");
    frames(3);
    // The one item found, first in the list below the search box: the chest's brown box in its slot.
    ASSERT_TRUE(until_shown("9_item_browser", [](const Rgb &p) { return brownish(p, 115, 112, 136, 128); })) << stall_;
    drag(250, 35, 250, -50);
    drag(125, 124 - 85, FS_LEFT_HAND_X, FS_HAND_Y);
    hand =
        until_answer("fs_hand('slot.lefthand')", [](const std::string &a) { return a.rfind("base:chest ", 0) == 0; });
    ASSERT_EQ(hand.rfind("base:chest ", 0), 0u) << hand << ", " << stall_;
    // The HUD shows the chest in the left hand.
    ASSERT_TRUE(until_shown("10_hand", [](const Rgb &p) {
        return brownish(p, FS_LEFT_HAND_X - 15, FS_HAND_Y - 16, FS_LEFT_HAND_X + 15, FS_HAND_Y + 4);
    })) << stall_;
    press("Escape");
    ASSERT_EQ(until_answer("tostring(UI.isMenuMode())", [](const std::string &a) { return a == "false"; }), "false")
        << stall_;

    // The chest placed with the right button where the crosshair rests, and opened with E: its window shows. Rain
    // may have left a puddle there by now (in the dug hole), where a chest cannot stand: the view turns until the
    // crosshair rests on dry ground.
    turns = 0;
    const std::string ground = until_answer("fs_target() .. ' @' .. fs_yaw()", [&](const std::string &a) {
        if ((a.rfind("base:water", 0) != 0 && a.rfind("-", 0) != 0) || ++turns > 16) {
            return true;
        }
        x_.nudge(250, 0);
        frames();
        return false;
    });
    ASSERT_TRUE(ground.rfind("base:water", 0) != 0 && ground.rfind("-", 0) != 0)
        << "no dry ground in view for the chest: " << ground << ", " << stall_;
    const std::string chest =
        hold_until(3, "fs_target()", [](const std::string &a) { return a.rfind("base:chest ", 0) == 0; });
    ASSERT_EQ(chest.rfind("base:chest ", 0), 0u) << "no chest placed (" << stall_ << "): " << chest;
    picture("11_chest");
    press("e");
    ASSERT_EQ(
        until_answer("tostring(Client.blockEntityView() ~= nil)", [](const std::string &a) { return a == "true"; }),
        "true")
        << stall_;
    const std::string windows = until_answer(
        "fs_windows()", [](const std::string &a) { return a.find(",base:ui/container,") != std::string::npos; });
    ASSERT_NE(windows.find(",base:ui/container,"), std::string::npos) << windows << ", " << stall_;
    // Its title bar across the middle of the view, over the ground.
    ASSERT_TRUE(until_shown("12_chest_window", [](const Rgb &p) { return bluish(p, 100, 88, 260, 106); })) << stall_;
    EXPECT_EQ(ask("tostring(UI.isMenuMode())"), "true");

    // Escape closes the chest's window and gives the view back; again, it brings the pause menu.
    press("Escape");
    const std::string closed = until_answer("fs_windows() .. tostring(UI.isMenuMode())", [](const std::string &a) {
        return a.find(",base:ui/container,") == std::string::npos && a.find("false") != std::string::npos;
    });
    EXPECT_EQ(closed.find(",base:ui/container,"), std::string::npos) << closed << ", " << stall_;
    EXPECT_EQ(ask("tostring(Client.blockEntityView() ~= nil)"), "false");
    picture("13_closed");
    press("Escape");
    ASSERT_EQ(until_answer("tostring(UI.isMenuMode())", [](const std::string &a) { return a == "true"; }), "true")
        << stall_;
    ASSERT_TRUE(until_shown("14_pause", fs_pause_menu_shown)) << stall_;

    // Leave: the pause menu's "Leave the world" goes back to the main menu, which now lists the world with Play.
    click(320, FS_PAUSE_LEAVE_Y);
    ASSERT_EQ(until_answer("Client.getState()", [](const std::string &a) { return a == "DISCONNECTED"; }),
              "DISCONNECTED")
        << stall_;
    ASSERT_TRUE(until_shown("15_main_menu", [](const Rgb &p) {
        // Play beside the world's name and Quit at the bottom right; below the menu, where the pause menu (still
        // drawn in the frames before the main menu's) has its Quit button, the menu's backdrop.
        return logo_pixels(p) < 300 && bluish(p, 395, 137, 465, 157) && bluish(p, 385, 264, 485, 284) &&
               !bluish(p, 215, 308, 425, 328);
    })) << stall_;
    EXPECT_NE(fs_log(folder_, "client-").find("Disconnected from 127.0.0.1:"), std::string::npos);

    // Quit, the main menu's lowest button on the right. The script ends first (its input closed), so that the
    // program does not wait for it at the end.
    x_.pointer(434, 274);
    frames();
    x_.button(1, true);
    frames();
    child_.close_stdin();
    x_.button(1, false);
    EXPECT_EQ(child_.wait_exit(), 0) << child_.err();
    // The window is gone.
    EXPECT_LT(bright(picture("16_quit"), 0, 0, FS_W, FS_H), 30.0);
    const std::string log = fs_log(folder_, "client-");
    EXPECT_NE(log.find(" as 'newcomer'"), std::string::npos) << log;
    EXPECT_NE(log.find("Singleplayer 'first' on 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Local server stopped (code 0)"), std::string::npos) << log;
    EXPECT_LT(log.find("Disconnected from 127.0.0.1:"), log.find("Main loop ended")) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    EXPECT_EQ(log.find("abandoning its thread"), std::string::npos) << log;
}

} // namespace
