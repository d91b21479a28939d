// A newcomer's first session with the real windowed program, driven the way a person drives it: keys and the
// mouse through the X server's test extension under Xvfb (lavapipe draws). In the order a newcomer meets them:
// the name typed on the welcome screen and Continue, a new world named and made with Create in the menu (which
// starts it at once as a singleplayer game on a local server), and the world shown once its terrain arrived. A
// picture of the window at each step goes to build/test-output/ for a person to look at; the checks read the
// pictures and the logs of the client and of the local server it started.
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

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The window: 640 × 360, in the middle of Xvfb's 1280 × 720 screen, where the window system puts it.
constexpr int FS_W = 640;
constexpr int FS_H = 360;
constexpr int FS_X = (1280 - FS_W) / 2;
constexpr int FS_Y = (720 - FS_H) / 2;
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
        if (!open_ || !close_ || !flush_ || !root_ || !keysym_ || !keycode_ || !image_ || !free_ || !tree_ || !focus_ ||
            !key_ || !button_ || !motion_ || !relative_) {
            return false;
        }
        display_ = open_(name.c_str());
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
};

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

// Whether a rectangle is mostly blue, as the UI's buttons and title bars are.
bool bluish(const Rgb &p, int x0, int y0, int x1, int y1) {
    double r = 0, b = 0;
    int n = 0;
    for (int y = y0; y < y1 && !p.empty(); ++y) {
        for (int x = x0; x < x1; ++x) {
            const uint8_t *q = &p[(static_cast<size_t>(y) * FS_W + x) * 3];
            r += q[0];
            b += q[2];
            ++n;
        }
    }
    return n > 0 && (b - r) / n > 25.0;
}

// What the program reports of the session, a line every few frames on its standard output, from a script it runs
// beside the game (--exec): the connection's state, whether the UI holds the pointer, the open windows, the block
// under the crosshair and the two hands. It ends once the player has left the world.
constexpr const char *FS_STATE_SCRIPT = R"(
local function hand(inventory, slot)
  local s = inventory[slot]
  if s and s.item ~= '' then return s.item .. ':' .. s.count end
  return '-'
end
local played = false
while true do
  local ok, line = pcall(function()
    local keys = {}
    for _, w in ipairs(Window.list()) do
      if w:is_open() then keys[#keys + 1] = w:key() end
    end
    local target = '-'
    local t = LookAt.getTarget()
    if t and t.type == 'block' then
      target = string.format('%s@%d,%d,%d', t.id, t.pos.x, t.pos.y, t.pos.z)
    end
    local d = Camera.getDirection()
    local inventory = Inventory.get()
    return string.format('STATE %s menu=%s pitch=%d yaw=%d target=%s left=%s right=%s god=%s windows=%s',
      Client.getState(), tostring(UI.isMenuMode()), d and math.floor(d.pitch) or 0, d and math.floor(d.yaw) or 0,
      target,
      hand(inventory, 'slot.lefthand'), hand(inventory, 'slot.righthand'), tostring(Client.godModeActive()),
      table.concat(keys, ','))
  end)
  print(ok and line or ('STATE error ' .. tostring(line)))
  local state = Client.getState()
  if state == 'PLAYING' then played = true end
  if played and state == 'DISCONNECTED' then break end
  wait(0.3)
end
print('STATE over')
)";

// A field of a state line ("menu", "target", ...): its text up to the next space.
std::string fs_field(const std::string &line, const std::string &name) {
    const size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + name.size() + 2;
    const size_t to = line.find(' ', from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The vertical middles of the blue bars (buttons, title bars) crossing the columns x0..x1, top to bottom: rows whose
// mean is clearly blue, gaps of a few rows (a button's letters) bridged, bars under 12 rows left out.
std::vector<int> blue_bars(const Rgb &p, int x0, int x1) {
    std::vector<int> middles;
    int start = -1, last = -1;
    for (int y = 0; y <= FS_H && !p.empty(); ++y) {
        const bool blue = y < FS_H && bluish(p, x0, y, x1, y + 1);
        if (blue) {
            if (start < 0 || y - last > 4) {
                if (start >= 0 && last - start >= 12) {
                    middles.push_back((start + last) / 2);
                }
                start = y;
            }
            last = y;
        }
    }
    if (start >= 0 && last - start >= 12) {
        middles.push_back((start + last) / 2);
    }
    return middles;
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
    }

    // Writes the picture of the window to build/test-output/first_session_<name>.png and returns it (RGB).
    std::vector<uint8_t> picture(const std::string &name) {
        std::vector<uint8_t> rgb = x_.grab(FS_X, FS_Y, FS_W, FS_H);
        fs::create_directories(test_binary_path("test-output"));
        const std::string path = test_binary_path("test-output/first_session_" + name + ".png");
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

    // The last state line the program printed, "" before the first.
    std::string state_line() {
        const std::string &out = child_.out();
        const size_t at = out.rfind("STATE ");
        return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
    }
    // A state line printed after this call: what the program reports once the last input reached it.
    std::string fresh_state() {
        const size_t seen = child_.out().size();
        std::string line;
        child_.wait_until(
            [&] {
                const size_t at = child_.out().rfind("STATE ");
                if (at == std::string::npos || at < seen || child_.out().find('\n', at) == std::string::npos) {
                    return false;
                }
                line = state_line();
                return true;
            },
            240000);
        return line;
    }
    bool until_state(const std::function<bool(const std::string &)> &check, uint32_t deadline_ms = 240000) {
        return child_.wait_until([&] { return check(state_line()); }, deadline_ms);
    }

    TempDir dir_;
    std::string folder_;
    HolmgarChild xvfb_;
    HolmgarChild child_;
    std::vector<std::string> env_;
    std::string display_;
    FsX x_;
};

TEST_F(FirstSession, ANewcomersFirstSessionFromTheNameToQuit) {
    ASSERT_TRUE(test_write_text(folder_ + "/state.lua", FS_STATE_SCRIPT));
    ASSERT_TRUE(child_.start(folder_ + "/bin/holmgar", folder_,
                             {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.vsync=false",
                              "--graphics.clouds=0", "--graphics.volumetric=0", "--graphics.shadow_quality=0",
                              "--graphics.msaa=0", "--graphics.bloom=0", "--graphics.render_distance=1",
                              "--graphics.lod_distance=0", "--exec", "state.lua"},
                             env_));
    // The welcome screen asks for a name.
    ASSERT_TRUE(until_log("client-", "Starting main loop")) << child_.err();
    ASSERT_TRUE(until_picture("01_welcome", [](const Rgb &p) { return bright(p, 300, 330, 340, 345) > 40; }));
    ASSERT_TRUE(x_.focus());
    // The name: the field emptied and a name of the player's own typed in, then Continue.
    x_.click(500, 237);
    x_.chord("Control_L", "a");
    x_.type("newcomer");
    picture("02_name");
    x_.click(320, 338);
    ASSERT_TRUE(until_picture("03_menu", [](const Rgb &p) { return bluish(p, 360, 190, 455, 220); }));
    // A new world, named and made with Create, which starts it at once.
    x_.click(230, 204);
    x_.type("woods");
    x_.click(405, 204);
    ASSERT_TRUE(until_log("client-", "World ready to show", 600000)) << fs_log(folder_, "client-");
    // The loading screen (the game's name in pale blue letters over the dark sky) gives way to the world.
    ASSERT_TRUE(until_picture(
        "04_world", [](const Rgb &p) { return logo_pixels(p) < 300; }, 600000))
        << fs_log(folder_, "client-");
    // The world in daylight, not the loading screen's dark sky; the game has the pointer.
    const Rgb world = picture("04_world");
    EXPECT_GT(bright(world, 0, 0, FS_W, FS_H / 2), 150.0);
    ASSERT_TRUE(until_state([](const std::string &l) { return l.find("STATE PLAYING menu=false") == 0; }))
        << state_line();

    // The view turned with the mouse until the crosshair rests on a block within reach: down first, then, once the
    // pointer meets the window's edge (the game keeps it inside), to the right and then to the left.
    std::string line, view;
    int direction = 0, stalls = 0;
    ASSERT_TRUE(child_.wait_until(
        [&] {
            line = fresh_state();
            const std::string target = fs_field(line, "target");
            if (target != "-" && target.find("water") == std::string::npos &&
                std::atoi(fs_field(line, "pitch").c_str()) < -35) {
                return true;
            }
            const std::string now = fs_field(line, "pitch") + "/" + fs_field(line, "yaw");
            stalls = now == view ? stalls + 1 : 0;
            view = now;
            if (stalls >= 2 && direction < 2) {
                ++direction;
                stalls = 0;
            }
            x_.nudge(direction == 0 ? 0 : direction == 1 ? 60 : -60, direction == 0 ? 60 : 0);
            return false;
        },
        400000))
        << line;
    // Dig: the left button held on the block until it goes: the crosshair then finds another cell, or, where sand
    // or gravel above falls into the hole, the same cell again while the dug block has come into a hand.
    const std::string dug = fs_field(line, "target");
    const std::string hands = fs_field(line, "left") + " " + fs_field(line, "right");
    x_.button(1, true);
    const bool gone = until_state([&](const std::string &l) {
        return fs_field(l, "target") != dug || fs_field(l, "left") + " " + fs_field(l, "right") != hands;
    });
    x_.button(1, false);
    ASSERT_TRUE(gone) << dug << " stays: " << state_line();
    picture("05_dug");

    // Escape shows the pause menu, with the pointer free; Escape again takes it away and gives the pointer back.
    x_.key("Escape");
    ASSERT_TRUE(until_state([](const std::string &l) { return fs_field(l, "menu") == "true"; })) << state_line();
    std::vector<int> bars;
    ASSERT_TRUE(until_picture("06_pause", [&](const Rgb &p) { return (bars = blue_bars(p, 215, 425)).size() >= 6; }))
        << bars.size();
    x_.key("Escape");
    ASSERT_TRUE(until_state([](const std::string &l) { return fs_field(l, "menu") == "false"; })) << state_line();
    ASSERT_TRUE(until_picture("07_resumed", [](const Rgb &p) { return blue_bars(p, 215, 425).size() < 3; }));

    // Leave: from the pause menu back to the main menu, which now lists the world.
    x_.key("Escape");
    ASSERT_TRUE(until_picture("08_pause", [&](const Rgb &p) { return (bars = blue_bars(p, 215, 425)).size() >= 7; }));
    x_.click(320, bars[bars.size() - 2]);
    ASSERT_TRUE(child_.wait_stdout("STATE over", 240000)) << state_line();
    ASSERT_TRUE(until_picture("09_left", [](const Rgb &p) { return bluish(p, 360, 240, 455, 280); }));

    // Quit, the main menu's lowest button on the right.
    const std::vector<int> right = blue_bars(picture("09_left"), 365, 450);
    ASSERT_FALSE(right.empty());
    x_.click(405, right.back());
    EXPECT_EQ(child_.wait_exit(), 0) << child_.err();
    const std::string log = fs_log(folder_, "client-");
    EXPECT_NE(log.find(" as 'newcomer'"), std::string::npos) << log;
    EXPECT_NE(log.find("Singleplayer 'wo"), std::string::npos) << log;
    EXPECT_NE(log.find("Local server stopped (code 0)"), std::string::npos) << log;
    EXPECT_EQ(log.find("][E]["), std::string::npos) << log;
    const std::string server_log = fs_log(folder_, "server-");
    EXPECT_NE(server_log.find("newcomer"), std::string::npos) << server_log;
}

} // namespace
