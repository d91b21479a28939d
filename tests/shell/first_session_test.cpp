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
        if (!open_ || !close_ || !flush_ || !root_ || !keysym_ || !keycode_ || !image_ || !free_ || !tree_ || !focus_ ||
            !key_ || !button_ || !motion_) {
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

    TempDir dir_;
    std::string folder_;
    HolmgarChild xvfb_;
    HolmgarChild child_;
    std::vector<std::string> env_;
    std::string display_;
    FsX x_;
};

TEST_F(FirstSession, TheNameIsAskedAndAWorldIsMadeFromTheMenuAndPlayed) {
    ASSERT_TRUE(child_.start(folder_ + "/bin/holmgar", folder_,
                             {"--graphics.resolution=640x360", "--graphics.fullscreen=false", "--graphics.vsync=false",
                              "--graphics.clouds=0", "--graphics.volumetric=0", "--graphics.shadow_quality=0",
                              "--graphics.msaa=0", "--graphics.bloom=0", "--graphics.render_distance=1",
                              "--graphics.lod_distance=0"},
                             env_));
    // The welcome screen asks for a name.
    ASSERT_TRUE(until_log("client-", "Starting main loop")) << child_.err();
    // The start-up screen's progress bar lies where the welcome screen's Continue button does: the welcome
    // screen is the one without the game's name in large letters (a name typed over the start-up screen is lost).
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
    // The world in daylight, not the loading screen's dark sky.
    const Rgb world = picture("4_world");
    EXPECT_GT(bright(world, 0, 0, FS_W, FS_H / 2), 150.0);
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
}

} // namespace
