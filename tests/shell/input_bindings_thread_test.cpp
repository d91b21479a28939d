// Input.* called from a console session's worker thread while the test's thread plays the main thread and feeds
// it window events, as the frame loop does: what the worker reads and changes meets what the main thread writes.
// Every step of the script waits for something only the other thread can bring about, so the two threads really
// run side by side; under ThreadSanitizer (`make tsan`) any unlocked access to the input state between them fails
// the run.
#include "client/input.h"
#include "client/main_thread.h"
#include "client/window.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/events.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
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

class InputBindingsThreads : public ::testing::Test {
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
        ASSERT_TRUE(input_init());
        // This thread is the main thread: it feeds the window events and pumps the calls posted to it.
        main_thread_bind();
        worker_ = console_session_create("input-thread-test");
        ASSERT_NE(worker_, nullptr);
        worker_id_.store(console_session_id_get(worker_));
    }

    void TearDown() override {
        main_thread_unbind();
        console_session_destroy(worker_);
        events_unlisten(output_listener_);
        input_shutdown();
        console_shutdown();
        config_shutdown();
        cmdline_shutdown();
        events_shutdown();
    }

    static void _on_output(const event_t *event, void *user) {
        auto *self = static_cast<InputBindingsThreads *>(user);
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
        // A Lua error ends the script: marked so that the frames stop at once.
        self->lines_.push_back(status == CONSOLE_STATUS_ERROR ? "failed: " + text : text);
    }

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    bool printed(const std::string &text) {
        for (const std::string &line : lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Runs the script on the worker and plays frames on this thread (each: the frame's events, then the posted
    // calls) until the script has printed "done" or failed; false when neither happened within the deadline.
    bool run_with_frames(const std::string &lua, const std::function<void()> &frame) {
        EXPECT_TRUE(console_session_execute(worker_, lua.c_str()));
        const uint64_t deadline = time_monotonic_ms_get() + 120000;
        while (time_monotonic_ms_get() < deadline) {
            frame();
            main_thread_pump();
            if (printed("failed")) {
                return false;
            }
            if (printed("done")) {
                return true;
            }
            thread_sleep_ms(1);
        }
        return false;
    }

    static window_event_t key(bool down, uint32_t scancode) {
        window_event_t e{};
        e.kind = down ? WINDOW_EVENT_KEY_DOWN : WINDOW_EVENT_KEY_UP;
        e.scancode = scancode;
        return e;
    }

    static uint32_t scancode_of(const char *token) {
        uint32_t kind = 0, code = 0;
        EXPECT_TRUE(input_binding_parse(token, &kind, &code)) << token;
        EXPECT_EQ(kind, static_cast<uint32_t>(INPUT_BINDING_KEY)) << token;
        return code;
    }

    TempDir dir_;
    engine_t engine_{};
    console_session_t *worker_ = nullptr;
    std::atomic<uint32_t> worker_id_{0};
    uint64_t output_listener_ = 0;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An action registered on the main thread appears in the worker's list; a rebind begun by the worker captures the
// key the main thread receives next; a binding the worker sets is what the main thread's key events press, and the
// worker sees both the press and the release. The worker polls every Input function throughout.
TEST_F(InputBindingsThreads, WorkerCallsMeetTheMainThreadsEventsThroughTheInputLayer) {
    const std::string script = R"(
local function poll()
    Input.listActions()
    Input.getBinding("jump")
    Input.isPressed("jump")
end
local function wait_for(what, ready, only)
    local deadline = os.time() + 100
    while not ready() do
        if not only then poll() end
        if os.time() > deadline then
            error("no " .. what .. " in time")
        end
    end
end
local function listed(id)
    for _, each in ipairs(Input.listActions()) do
        if each == id then return true end
    end
    return false
end
wait_for("registration", function() return listed("test:zoom") end)
print("zoom", Input.getBinding("test:zoom"))
Input.rebind("test:zoom")
wait_for("rebind", function() return Input.getBinding("test:zoom") == "F9" end)
print("set", Input.setBinding("jump", "F7"), Input.getBinding("jump"))
-- Only Input.isPressed here: the locks the other functions take would order most of its reads after the main
-- thread's writes, and hide an unlocked read from the race detector.
local seen = {}
wait_for("press and release", function()
    seen[Input.isPressed("jump")] = true
    return seen[true] and seen[false]
end, true)
print("done")
)";
    const uint32_t f7 = scancode_of("F7");
    const uint32_t f9 = scancode_of("F9");
    uint32_t zoom = INPUT_ACTION_MAX;
    bool f7_down = false;
    uint64_t frames = 0;
    const bool done = run_with_frames(script, [&] {
        if (++frames == 3) {
            zoom = input_action_register("test:zoom", "Z");
            ASSERT_LT(zoom, INPUT_ACTION_MAX);
        }
        if (zoom == INPUT_ACTION_MAX) {
            return;
        }
        if (input_rebind_active(zoom)) {
            const window_event_t down = key(true, f9), up = key(false, f9);
            input_event_process(&down);
            input_event_process(&up);
        } else if (strcmp(input_action_binding_name(zoom), "F9") == 0) {
            // After the capture: F7 goes down and up on alternate frames, whatever it is bound to.
            f7_down = !f7_down;
            const window_event_t e = key(f7_down, f7);
            input_event_process(&e);
        }
    });
    ASSERT_TRUE(done) << ::testing::PrintToString(lines());
    EXPECT_TRUE(printed("zoom\tZ")) << ::testing::PrintToString(lines());
    EXPECT_TRUE(printed("set\ttrue\tF7")) << ::testing::PrintToString(lines());
    EXPECT_STREQ(input_action_binding_name(INPUT_ACTION_JUMP), "F7");
    EXPECT_STREQ(input_action_binding_name(zoom), "F9");
    char *binds = config_json_get("input.binds");
    ASSERT_NE(binds, nullptr);
    const std::string saved = binds;
    mem_free(binds);
    EXPECT_NE(saved.find("\"jump\":\"F7\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"test:zoom\":\"F9\""), std::string::npos) << saved;
}

// The graphics shutdown clears the action table (and a restart fills it again) while a script may still be
// listing the actions: every list the worker gets is one state of the table, empty or the built-in actions in
// slot order, never one with ids cleared under it.
TEST_F(InputBindingsThreads, ListingTheActionsWhileTheTableIsClearedAndFilledAgain) {
    const std::string script = R"(
local rounds, empty, full, bad = 0, 0, 0, nil
local deadline = os.time() + 100
while (rounds < 500 or empty == 0 or full == 0) and not bad and os.time() <= deadline do
    rounds = rounds + 1
    local ids = Input.listActions()
    if #ids == 0 then
        empty = empty + 1
    elseif #ids == 21 and ids[1] == "forward" and ids[21] == "mod1" then
        full = full + 1
    else
        bad = #ids .. " ids, first '" .. tostring(ids[1]) .. "'"
    end
    for _, id in ipairs(ids) do
        if id == "" then bad = "an empty id" end
    end
end
print(bad and ("failed: " .. bad) or ((empty > 0 and full > 0) and "done" or "failed: one state only"))
)";
    bool up = true;
    const bool done = run_with_frames(script, [&] {
        if (up) {
            input_shutdown();
        } else {
            ASSERT_TRUE(input_init());
        }
        up = !up;
    });
    EXPECT_TRUE(done) << ::testing::PrintToString(lines());
    if (!up) {
        ASSERT_TRUE(input_init());
    }
}

} // namespace
