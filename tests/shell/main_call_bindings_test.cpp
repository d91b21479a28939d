// The client's script functions that read or change the main thread's state (camera, look-at, renderer), called
// from a console session's worker while the test's thread plays the main thread: a call the main thread does not
// take in time raises an error naming the function, while a main thread that takes the call and has no camera, or
// no main thread at all, gives the answers of a client without a world (nil, false, or the session error).
#include "client/main_thread.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/platform/thread.h"
#include "shell/client_bindings.h"
#include "shell/gui_bindings.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Each call of a function that goes through the main thread, with the name its error carries.
struct MainCallCase {
    const char *name;
    const char *call; // a Lua expression
};

const MainCallCase MAIN_CALLS[] = {
    {"Camera.getPosition", "Camera.getPosition()"},
    {"Camera.getDirection", "Camera.getDirection()"},
    {"Camera.setPosition", "Camera.setPosition{1, 2, 3}"},
    {"Camera.setDirection", "Camera.setDirection{yaw = 90}"},
    {"Camera.setLock", "Camera.setLock(true)"},
    {"Camera.getLock", "Camera.getLock()"},
    {"LookAt.getTarget", "LookAt.getTarget()"},
    {"LookAt.clear", "LookAt.clear()"},
    {"Client.gpu", "Client.gpu()"},
    {"Client.buildShapeSet", "Client.buildShapeSet(2)"},
    {"Client.buildShapeGet", "Client.buildShapeGet()"},
    {"Client.worldReady", "Client.worldReady()"},
    {"Client.gpuStats", "Client.gpuStats()"},
    {"Client.memory", "Client.memory()"},
    {"Client.blockLight", "Client.blockLight()"},
    {"Weather.set", "Weather.set('auto')"},
    {"Weather.get", "Weather.get()"},
    {"Weather.strike", "Weather.strike(0, 100, 0)"},
    {"Weather.map", "Weather.map(3)"},
    {"Weather.cell", "Weather.cell()"},
    {"Weather.blob", "Weather.blob()"},
    {"Climate.get", "Climate.get()"},
    {"Actions.current", "Actions.current()"},
};

class MainCallBindings : public ::testing::Test {
protected:
    void SetUp() override {
        engine_.events = events_init();
        ASSERT_NE(engine_.events, nullptr);
        engine_.cmdline = cmdline_init();
        ASSERT_NE(engine_.cmdline, nullptr);
        engine_.host_kind = ENGINE_HOST_CLIENT;
        const char *argv[] = {"holmgar"};
        ASSERT_TRUE(cmdline_parse(1, argv));
        ASSERT_NE(config_init(&engine_, (dir_.path() + "/config.json").c_str()), nullptr);
        ASSERT_NE(console_init(), nullptr);
        output_listener_ = events_listen(events_type_register("console:output"), _on_output, this);
        ASSERT_NE(output_listener_, 0u);
        ASSERT_TRUE(gui_bindings_register());
        ASSERT_TRUE(client_bindings_register(nullptr));
        worker_ = console_session_create("main-call-test");
        ASSERT_NE(worker_, nullptr);
        worker_id_.store(console_session_id_get(worker_));
    }

    void TearDown() override {
        main_thread_timeout_cap_set(0);
        main_thread_unbind();
        console_session_destroy(worker_);
        events_unlisten(output_listener_);
        client_bindings_shutdown();
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
    }

    static void _on_output(const event_t *event, void *user) {
        auto *self = static_cast<MainCallBindings *>(user);
        if (!event->data || event->size <= CONSOLE_OUTPUT_TEXT_OFFSET) {
            return;
        }
        const char *bytes = static_cast<const char *>(event->data);
        uint32_t session_id = 0;
        int32_t status = 0;
        memcpy(&session_id, bytes, sizeof(session_id));
        memcpy(&status, bytes + 4, sizeof(status));
        if (session_id != self->worker_id_.load()) {
            return;
        }
        std::string text(bytes + CONSOLE_OUTPUT_TEXT_OFFSET, event->size - CONSOLE_OUTPUT_TEXT_OFFSET - 1);
        std::lock_guard<std::mutex> lock(self->mutex_);
        // An error outside the pcalls ends the script: marked, so that the wait ends with it.
        self->lines_.push_back(status == CONSOLE_STATUS_ERROR ? "failed: " + text : text);
    }

    // The line the script printed that begins with the tag, or "".
    std::string line(const std::string &tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string &l : lines_) {
            if (l.rfind(tag, 0) == 0) {
                return l;
            }
        }
        return "";
    }

    // Runs the script on the worker; this thread plays a main thread that runs frame() (pumping, or not) until
    // the script prints "done" or fails. The wait follows the script's progress: each of its calls ends on its own.
    void run(const std::string &lua, const std::function<void()> &frame) {
        ASSERT_TRUE(console_session_execute(worker_, (lua + "\nprint('done')").c_str()));
        while (line("done").empty() && line("failed").empty()) {
            frame();
            thread_sleep_ms(1);
        }
        EXPECT_EQ(line("failed"), "");
    }

    // Every case as "case <name>\t<pcall results>".
    static std::string cases_script() {
        std::string lua = "local function show(...)\n"
                          "  local t = {}\n"
                          "  for i = 1, select('#', ...) do t[#t + 1] = tostring((select(i, ...))) end\n"
                          "  return table.concat(t, '\\t')\n"
                          "end\n";
        for (const MainCallCase &c : MAIN_CALLS) {
            lua +=
                std::string("print('case ") + c.name + "\\t' .. show(pcall(function() return " + c.call + " end)))\n";
        }
        return lua;
    }

    TempDir dir_;
    engine_t engine_{};
    console_session_t *worker_ = nullptr;
    std::atomic<uint32_t> worker_id_{0};
    uint64_t output_listener_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A main thread that takes no calls: every function raises its own error, none answers as without a world.
TEST_F(MainCallBindings, ACallTheMainThreadDoesNotTakeRaisesAnErrorNamingTheFunction) {
    main_thread_bind();
    main_thread_timeout_cap_set(10);
    run(cases_script(), [] {});
    for (const MainCallCase &c : MAIN_CALLS) {
        const std::string got = line(std::string("case ") + c.name + "\t");
        EXPECT_NE(got.find(std::string("\tfalse\t") + c.name + ": the game was busy and did not take the call"),
                  std::string::npos)
            << got;
    }
}

// A main thread that takes the calls but has no camera, and no main thread at all: the answers of a client
// without a world, and no busy error.
TEST_F(MainCallBindings, WithoutACameraOrWithoutAMainThreadTheFunctionsAnswerAsWithoutAWorld) {
    const std::string lua = "print('direction', Camera.getDirection())\n"
                            "print('position', Camera.getPosition())\n"
                            "print('target', LookAt.getTarget())\n"
                            "print('gpu', Client.gpu(), Client.gpuStats(), Actions.current())\n"
                            "print('ready', Client.worldReady(), Camera.getLock())\n"
                            "print('lock', pcall(Camera.setLock, true))\n"
                            "print('map', pcall(Weather.map))\n"
                            "print('light', Client.blockLight())\n";
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "a main thread without a camera" : "no main thread");
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.clear();
        }
        if (bound) {
            main_thread_bind();
        } else {
            main_thread_unbind();
        }
        run(lua, [] { main_thread_pump(); });
        EXPECT_EQ(line("direction"), "direction\tnil");
        EXPECT_EQ(line("position"), "position\tnil");
        EXPECT_EQ(line("target"), "target\tnil");
        EXPECT_EQ(line("gpu"), "gpu\tnil\tnil\tnil");
        EXPECT_EQ(line("ready"), "ready\tfalse\tfalse");
        EXPECT_EQ(line("lock").rfind("lock\tfalse\t", 0), 0u) << line("lock");
        EXPECT_NE(line("lock").find("no active world session"), std::string::npos) << line("lock");
        EXPECT_NE(line("map").find("no active world session"), std::string::npos) << line("map");
        EXPECT_EQ(line("light"), "light\tnil");
    }
}

} // namespace
