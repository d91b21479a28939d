#include "client_test_support.h"

#include "client/graphics.h"
#include "client/image.h"
#include "console/assets.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "support/child_process.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#include "stb_image_write.h"
#pragma GCC diagnostic pop

// Mesa, X11, SDL, the Vulkan loader and its layers keep allocations for the life of the process (caches,
// driver tables, thread-local records) that they never free: not faults of this program.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libvulkan_lvp.so\n"
           "leak:libLLVM\n"
           "leak:libX11.so\n"
           "leak:libxcb\n"
           "leak:libSDL2\n"
           "leak:libVkLayer_khronos_validation.so\n"
           "leak:libvulkan.so\n"
           "leak:libVkLayer_MESA_device_select.so\n"
           "leak:libdbus\n";
}

namespace {

// How long Xvfb has to end after SIGTERM before it is killed.
constexpr uint64_t _XVFB_STOP_MS = 5000;

// The pid written in Xvfb's lock file "/tmp/.X<n>-lock", or -1.
long _xvfb_lock_pid(const std::string &lock) {
    std::ifstream in(lock);
    long pid = -1;
    return in >> pid ? pid : -1;
}

// True when the socket file exists and nobody listens on it any more (a connection is refused), so that
// removing it cannot take the display of a running server away.
bool _socket_stale(const std::string &path) {
    sockaddr_un address{};
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool refused = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 && errno == ECONNREFUSED;
    close(fd);
    return refused;
}

} // namespace

process_t *xvfb_start(std::string *display, std::string *error) {
    const char *const argv[] = {"Xvfb",        "-displayfd", "1",   "-screen",  "0",
                                "1280x720x24", "-nolisten",  "tcp", "-noreset", nullptr};
    process_t *process = process_create("Xvfb", argv);
    if (!process) {
        *error = "Xvfb could not be started (is the xvfb package installed?)";
        return nullptr;
    }
    // Xvfb writes the display number it chose, then a newline, once it accepts connections.
    // A loaded machine slows its start; the wait lasts while it works (see ProgressBound).
    std::string number;
    bool ended = false;
    ProgressBound bound(process->pid, XVFB_DISPLAY_WAIT_MS);
    while (number.find('\n') == std::string::npos && !bound.over(number.size())) {
        char buffer[64];
        int64_t n = process_stdout_read(process, buffer, sizeof(buffer));
        if (n > 0) {
            number.append(buffer, static_cast<size_t>(n));
        } else if (n < 0) {
            ended = true;
            break;
        } else {
            thread_sleep_ms(10);
        }
    }
    size_t end = number.find('\n');
    if (end == std::string::npos || end == 0) {
        *error = "Xvfb did not report a display (" + (ended ? std::string("it ended") : bound.reason()) + ")";
        xvfb_stop(process, "");
        return nullptr;
    }
    display->assign(1, ':');
    display->append(number, 0, end);
    return process;
}

void xvfb_stop(process_t *process, const std::string &display) {
    if (!process) {
        return;
    }
    int32_t pid = process->pid;
    if (process_alive_check(process, nullptr)) {
        kill(pid, SIGTERM);
        uint64_t deadline = time_monotonic_ms_get() + _XVFB_STOP_MS;
        while (process_alive_check(process, nullptr) && time_monotonic_ms_get() < deadline) {
            thread_sleep_ms(10);
        }
    }
    bool killed = process_alive_check(process, nullptr);
    process_destroy(process);
    if (killed && display.size() > 1) {
        std::string number = display.substr(1);
        std::string lock = "/tmp/.X" + number + "-lock";
        if (_xvfb_lock_pid(lock) == pid) {
            unlink(lock.c_str());
        }
        std::string socket_path = "/tmp/.X11-unix/X" + number;
        if (_socket_stale(socket_path)) {
            unlink(socket_path.c_str());
        }
    }
}

namespace {

struct _xvfb_t {
    process_t *process = nullptr;
    std::string display;
    ~_xvfb_t() { xvfb_stop(process, display); }
};

_xvfb_t g_xvfb;

} // namespace

bool client_display_ensure(std::string *error) {
    if (g_xvfb.process) {
        return true;
    }
    g_xvfb.process = xvfb_start(&g_xvfb.display, error);
    if (!g_xvfb.process) {
        return false;
    }
    setenv("DISPLAY", g_xvfb.display.c_str(), 1);
    const char *lvp = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (std::filesystem::exists(lvp)) {
        setenv("VK_ICD_FILENAMES", lvp, 1);
    }
    setenv("HOLMGAR_VULKAN_VALIDATION", "1", 1);
    // The Vulkan loader unloads the driver and the layers with the instance; whatever they never freed
    // would then be reported against addresses no longer mapped, which no suppression can name. Loaded
    // here once more and never unloaded, they stay mapped until the leak check runs.
    for (const char *library :
         {"libvulkan_lvp.so", "libVkLayer_khronos_validation.so", "libVkLayer_MESA_device_select.so"}) {
        dlopen(library, RTLD_NOW | RTLD_NODELETE);
    }
    return true;
}

void ClientEngineFixture::SetUp() {}

void ClientEngineFixture::engine_start(const std::string &config_json, const std::vector<std::string> &args,
                                       bool first_start) {
    ASSERT_FALSE(started_);
    ASSERT_TRUE(intern_init());
    engine_.events = events_init();
    ASSERT_NE(engine_.events, nullptr);
    engine_.cmdline = cmdline_init();
    ASSERT_NE(engine_.cmdline, nullptr);
    engine_.host_kind = ENGINE_HOST_CLIENT;
    arg_texts_ = args;
    arg_texts_.insert(arg_texts_.begin(), "holmgar");
    for (const std::string &a : arg_texts_) {
        arg_pointers_.push_back(a.c_str());
    }
    ASSERT_TRUE(cmdline_parse(static_cast<int>(arg_pointers_.size()), arg_pointers_.data()));
    if (!first_start) {
        ASSERT_TRUE(test_write_text(config_path(), config_json));
    }
    engine_.config = config_init(&engine_, config_path().c_str());
    ASSERT_NE(engine_.config, nullptr);
    log_capture_begin();
    assets_iface_t *assets = assets_init();
    std::filesystem::create_directories(folder() + "/assets/base");
    bool loaded = assets && assets_folder_load((folder() + "/assets").c_str());
    events_flush();
    log_capture_end();
    ASSERT_NE(assets, nullptr);
    ASSERT_TRUE(loaded);
    started_ = true;
}

void ClientEngineFixture::asset_write(const std::string &relative, const std::string &bytes) {
    std::filesystem::path path = std::filesystem::path(folder()) / "assets" / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void ClientEngineFixture::TearDown() {
    if (!started_) {
        return;
    }
    events_flush();
    assets_shutdown(assets_get());
    config_shutdown();
    cmdline_shutdown();
    events_shutdown();
    intern_shutdown();
}

void client_wait_pause() {
    thread_sleep_ms(25);
}

bool client_frames_until(graphics_t *g, const std::function<bool()> &done, uint32_t deadline_ms) {
    const uint64_t start = time_monotonic_ms_get();
    const uint64_t end = start + deadline_ms;
    const uint64_t hard_end = start + uint64_t{3} * deadline_ms;
    const uint32_t min_frames = deadline_ms / 100;
    for (uint32_t frames = 0;
         (frames < min_frames || time_monotonic_ms_get() < end) && time_monotonic_ms_get() < hard_end; ++frames) {
        if (!graphics_frame(g)) {
            return false;
        }
        if (done()) {
            return true;
        }
        client_wait_pause();
    }
    return false;
}

bool client_screenshot_read(graphics_t *g, const std::string &file, std::vector<uint8_t> *rgba, uint32_t *width,
                            uint32_t *height) {
    // Polls of the file between two frames: two seconds, well below a frame of the sanitized client under load
    // and well above the writer's encoding of a window-sized picture.
    constexpr int polls_per_frame = 400;
    for (int frame = 0; frame < 2000; ++frame) {
        if (!graphics_frame(g)) {
            return false;
        }
        for (int poll = 0; poll < polls_per_frame; ++poll) {
            std::ifstream in(file, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A file the writer is still filling does not decode yet.
            uint8_t *pixels =
                bytes.empty() ? nullptr : image_decode_rgba(bytes.data(), bytes.size(), width, height, nullptr, 0);
            if (pixels) {
                rgba->assign(pixels, pixels + static_cast<size_t>(*width) * *height * 4);
                image_free(pixels);
                return true;
            }
            thread_sleep_ms(5);
        }
    }
    return false;
}

std::vector<uint8_t> client_png_encode_rgba(const uint8_t *rgba, int32_t width, int32_t height) {
    int length = 0;
    unsigned char *png = stbi_write_png_to_mem(rgba, width * 4, width, height, 4, &length);
    std::vector<uint8_t> out;
    if (png) {
        out.assign(png, png + length);
        STBIW_FREE(png);
    }
    return out;
}
