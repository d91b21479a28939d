// Shared scaffolding of the client tests: a virtual X display with Mesa's software Vulkan for the tests
// that open a window, and the engine services the graphics modules read (event bus, command line,
// configuration file, interned strings, asset store).
#pragma once

#include "engine/engine.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct graphics_t;
struct process_t;

// Starts one Xvfb for this test program (Xvfb picks a free display number itself) and points DISPLAY at
// it; also selects Mesa's software Vulkan driver and turns the Vulkan validation layer on. False, with the
// reason, when Xvfb cannot be started. Xvfb is stopped (xvfb_stop) when the program exits.
bool client_display_ensure(std::string *error);

// Starts an Xvfb of its own on a display it picks itself; its name (":<n>") in display. Null, with the
// reason, when it cannot be started, ends, or reports no display before its wait's bound (XVFB_DISPLAY_WAIT_MS
// without progress).
process_t *xvfb_start(std::string *display, std::string *error);
// Stops an Xvfb from xvfb_start and frees its record: SIGTERM first, upon which Xvfb removes its socket
// "/tmp/.X11-unix/X<n>" and its lock "/tmp/.X<n>-lock" and ends its helpers; SIGKILL only when it still runs
// after 5 s, and then its lock is removed here when it still names it, and its socket when nobody listens
// on it any more. Null is ignored.
void xvfb_stop(process_t *process, const std::string &display);

// The engine services, started per test: the configuration file is written from `config_json` first
// (so the start is not a first start unless `first_start` is set), the command line parsed from `args`.
class ClientEngineFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the services; call once from the test or a derived SetUp.
    void engine_start(const std::string &config_json, const std::vector<std::string> &args = {},
                      bool first_start = false);
    // A file of the test's asset folder (loaded at engine_start), folders made as needed.
    void asset_write(const std::string &relative, const std::string &bytes);
    std::string config_path() const { return dir_.file("config.json"); }
    const std::string &folder() const { return dir_.path(); }

    engine_t engine_{};
    bool started_ = false;

private:
    TempDir dir_;
    std::vector<std::string> arg_texts_;
    std::vector<const char *> arg_pointers_;
};

// The pause between two frames of a test's wait. Most waits are for the server, the mesh workers or another
// client: a frame drawn as soon as the last one ends costs the software rasteriser (and the sanitizer's allocator,
// which maps and unmaps its vertex buffers) a frame of processor time that they could have used, and shows nothing
// new. Frames still come a few dozen a second, enough for the few mesh installs a frame takes at the tests' render
// distances.
void client_wait_pause();

// Draws paced frames (client_wait_pause between them) until the predicate holds, checked after every frame. The
// deadline only ends a wait that fails, and only once as many frames were drawn as it would hold at ten a second:
// on a loaded machine a frame of the sanitized client takes seconds while the server, the network and the mesh
// workers slow down alike, so the wait follows their progress instead of the clock. At three times its deadline a
// wait is given up whatever the frame count, so a wait that fails says so before the test program's own time limit
// ends it silently. False when the wait is given up or a frame fails.
bool client_frames_until(graphics_t *g, const std::function<bool()> &done, uint32_t deadline_ms);

// Reads the picture of a screenshot request (screenshot_take without waiting) from `file` once its writer has saved
// it: RGBA rows into rgba, its size into width and height. The frame that takes the picture is drawn first; then the
// writer's file is waited for without drawing, since the writer thread needs no frame and a frame of the software
// rasteriser costs seconds. Only when the file is still missing after a while is another frame drawn (a request
// made while a frame was being recorded is served by the next one). False when the file never comes or a frame
// fails.
bool client_screenshot_read(graphics_t *g, const std::string &file, std::vector<uint8_t> *rgba, uint32_t *width,
                            uint32_t *height);

// Encodes RGBA rows as PNG bytes in memory.
std::vector<uint8_t> client_png_encode_rgba(const uint8_t *rgba, int32_t width, int32_t height);
