// Input actions fed with synthetic window events: presses and releases, wheel pulses, rebinding,
// registration and the saved bindings in "input.binds".
#include "client_test_support.h"

#include "client/input.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

using Press = std::pair<uint32_t, bool>;

// Each test calls start() itself, because the saved bindings differ per test, then feeds made-up
// window events and compares take() with the presses it expects. The engine hands the input code's
// announcements to _record, which stores them in events_; take() empties that list, so each
// comparison covers only what was fed since the last one.
class InputFixture : public ClientEngineFixture {
protected:
    // The argument is pasted unquoted as the value of "input.binds", so it has to be a complete
    // JSON object. With none given the config is "{}" and has no input section, which leaves the
    // default bindings in force.
    void start(const std::string &binds_json = "") {
        std::string config = binds_json.empty() ? "{}" : "{\"input\": {\"binds\": " + binds_json + "}}";
        engine_start(config);
        ASSERT_TRUE(started_);
        uint32_t type = events_type_register("input:action");
        listener_ = events_listen(type, _record, this);
        // The capture brackets input_init alone, so init_log_ holds what was logged during that
        // call and nothing from the engine's start.
        log_capture_begin();
        ASSERT_TRUE(input_init());
        init_log_ = log_capture_end();
    }
    // The menu mode source is set process-wide and would carry over into the next test if it
    // stayed. The listener was registered with this fixture as its user pointer, so it has to go
    // before the object does.
    void TearDown() override {
        input_shutdown();
        input_menu_mode_source_set(nullptr);
        events_unlisten(listener_);
        ClientEngineFixture::TearDown();
    }

    // Static, because the listener interface takes a plain function and a user pointer. The size
    // check returns early on a mismatch, so the copy below reads no more than the event carries;
    // memcpy avoids assuming that the event's bytes are aligned for the struct.
    static void _record(const event_t *e, void *user) {
        auto *self = static_cast<InputFixture *>(user);
        ASSERT_EQ(e->size, sizeof(input_action_event_t));
        input_action_event_t payload;
        memcpy(&payload, e->data, sizeof(payload));
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->events_.push_back({payload.action, payload.down != 0});
    }
    // The "input:action" events delivered since the last call.
    std::vector<Press> take() {
        // Flush before locking: _record takes the same mutex, so holding it here could keep the
        // delivery being waited for from finishing.
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Press> out;
        out.swap(events_);
        return out;
    }

    // The event starts zeroed, so fields a test doesn't set read as 0. A repeat is a further
    // key-down with the flag set, as a held key produces.
    static window_event_t key(bool down, uint32_t scancode, bool repeat = false) {
        window_event_t e{};
        e.kind = down ? WINDOW_EVENT_KEY_DOWN : WINDOW_EVENT_KEY_UP;
        e.scancode = scancode;
        e.repeat = repeat ? 1 : 0;
        return e;
    }
    static window_event_t button(bool down, uint8_t b) {
        window_event_t e{};
        e.kind = down ? WINDOW_EVENT_MOUSE_BUTTON_DOWN : WINDOW_EVENT_MOUSE_BUTTON_UP;
        e.button = b;
        return e;
    }
    static window_event_t wheel(float y, bool flipped = false) {
        window_event_t e{};
        e.kind = WINDOW_EVENT_MOUSE_WHEEL;
        e.wheel_y = y;
        e.flipped = flipped ? 1 : 0;
        return e;
    }
    static void feed(const window_event_t &e) { input_event_process(&e); }
    // Takes the code from the parser instead of a constant. EXPECT is used because ASSERT needs a
    // function returning void; a failed parse is therefore reported and the code stays at 0 unless
    // the parser wrote it.
    static uint32_t scancode(const char *token) {
        uint32_t kind = 0, code = 0;
        EXPECT_TRUE(input_binding_parse(token, &kind, &code)) << token;
        EXPECT_EQ(kind, INPUT_BINDING_KEY) << token;
        return code;
    }
    // The returned text belongs to the caller, so it is copied into the string before being freed.
    // A missing value reads as an empty string.
    static std::string binds() {
        char *text = config_json_get("input.binds");
        std::string out = text ? text : "";
        mem_free(text);
        return out;
    }

    std::string init_log_;
    uint64_t listener_ = 0;
    // Guards events_, which _record fills and take() swaps out, possibly on different threads.
    std::mutex mutex_;
    std::vector<Press> events_;
};

} // namespace

TEST(InputTokens, ParseTable) {
    struct Case {
        const char *token;
        bool ok;
        uint32_t kind, code;
    };
    // Tokens match exactly: "Mouse left" fails on its case and "Mouse " for lacking a button. For
    // refused tokens the kind and code columns are only fillers and aren't compared.
    const Case cases[] = {
        {"Mouse Left", true, INPUT_BINDING_MOUSE, 1},
        {"Mouse Middle", true, INPUT_BINDING_MOUSE, 2},
        {"Mouse Right", true, INPUT_BINDING_MOUSE, 3},
        {"Mouse X1", true, INPUT_BINDING_MOUSE, 4},
        {"Mouse X2", true, INPUT_BINDING_MOUSE, 5},
        {"Mouse left", false, 0, 0},
        {"Mouse ", false, 0, 0},
        {"Mouse X3", false, 0, 0},
        {"Wheel Up", true, INPUT_BINDING_WHEEL, 0},
        {"Wheel Down", true, INPUT_BINDING_WHEEL, 1},
        {"Wheel Sideways", false, 0, 0},
        {"W", true, INPUT_BINDING_KEY, WINDOW_SCANCODE_W},
        {"Escape", true, INPUT_BINDING_KEY, WINDOW_SCANCODE_ESCAPE},
        {"Space", true, INPUT_BINDING_KEY, 44},
        {"", false, 0, 0},
        {"NotAKey", false, 0, 0},
    };
    for (const Case &c : cases) {
        // 99 is no expected kind or code, so an accepted token that left an output unwritten would
        // fail the comparison.
        uint32_t kind = 99, code = 99;
        EXPECT_EQ(input_binding_parse(c.token, &kind, &code), c.ok) << c.token;
        if (c.ok) {
            EXPECT_EQ(kind, c.kind) << c.token;
            EXPECT_EQ(code, c.code) << c.token;
        }
    }
    EXPECT_FALSE(input_binding_parse(nullptr, nullptr, nullptr));
}

TEST_F(InputFixture, BuiltInActionsAndTheirSavedForm) {
    start();
    EXPECT_NE(init_log_.find("Input ready (21 actions)"), std::string::npos) << init_log_;
    EXPECT_EQ(input_action_count(), 21u);
    // The position in this table is the slot number, so the order matters as much as the names:
    // "forward" has to be slot 0 and "mod1" slot 20.
    const char *const expected[][2] = {
        {"forward", "W"},
        {"back", "S"},
        {"left", "A"},
        {"right", "D"},
        {"primary", "Mouse Left"},
        {"secondary", "Mouse Right"},
        {"use", "E"},
        {"jump", "Space"},
        {"crouch", "Left Ctrl"},
        {"menu", "Escape"},
        {"console", "F1"},
        {"chat", "T"},
        {"shape_select", "Mouse Middle"},
        {"select_lefthand", "1"},
        {"select_righthand", "2"},
        {"place_item", "Q"},
        {"select_next", "Wheel Up"},
        {"select_previous", "Wheel Down"},
        {"item_browser", "I"},
        {"screenshot", "F2"},
        {"mod1", "Left Shift"},
    };
    std::string object = "{";
    for (uint32_t i = 0; i < 21; ++i) {
        EXPECT_STREQ(input_action_id(i), expected[i][0]) << i;
        EXPECT_STREQ(input_action_binding_name(i), expected[i][1]) << i;
        EXPECT_TRUE(input_action_registered(i));
        EXPECT_EQ(input_action_by_id(expected[i][0]), i);
        // Builds the saved text in slot order, with a comma before each member but the first:
        // {"forward":"W","back":"S",... The comparison below is exact, so it also pins the order
        // and the absence of spaces.
        object += std::string(i ? "," : "") + "\"" + expected[i][0] + "\":\"" + expected[i][1] + "\"";
    }
    EXPECT_EQ(binds(), object + "}");
    // Slot 21 is the first unused one and 64 holds no action either. Both lookups give an empty
    // string, not null, so callers can print the result directly.
    EXPECT_STREQ(input_action_id(21), "");
    EXPECT_STREQ(input_action_binding_name(64), "");
    EXPECT_EQ(input_action_by_id("nothing"), INPUT_ACTION_MAX);

    char key[96];
    // An id without a prefix gets "base"; with one, the text before the colon is kept and "input."
    // goes in after it, so "myplug:zoom" becomes "myplug:input.zoom".
    input_action_lang_key(INPUT_ACTION_JUMP, key, sizeof(key));
    EXPECT_STREQ(key, "base:input.jump");
    uint32_t slot = input_action_register("myplug:zoom", "Z");
    input_action_lang_key(slot, key, sizeof(key));
    EXPECT_STREQ(key, "myplug:input.zoom");
    // The buffer still holds the previous key, so this shows that an unused slot clears it instead
    // of leaving it untouched.
    input_action_lang_key(64, key, sizeof(key));
    EXPECT_STREQ(key, "");
}

TEST_F(InputFixture, HeldKeyPressesOnceAndSharedBindingsFireTogether) {
    start();
    uint32_t shared = input_action_register("test:shared", "W");
    ASSERT_EQ(shared, 21u);
    feed(key(true, WINDOW_SCANCODE_W));
    feed(key(true, WINDOW_SCANCODE_W, true)); // auto-repeats are ignored
    feed(key(true, WINDOW_SCANCODE_W, true));
    EXPECT_TRUE(input_action_active(INPUT_ACTION_FORWARD));
    EXPECT_TRUE(input_action_active(shared));
    feed(key(false, WINDOW_SCANCODE_W));
    EXPECT_FALSE(input_action_active(INPUT_ACTION_FORWARD));
    // One key event reaches its bound actions in slot order: 0 (forward) before 21 (shared), for
    // the press and again for the release. The two repeats add no entries.
    EXPECT_EQ(take(), (std::vector<Press>{{0, true}, {shared, true}, {0, false}, {shared, false}}));

    // A release without a press, and a key nobody is bound to, announce nothing.
    feed(key(false, WINDOW_SCANCODE_W));
    feed(key(true, scancode("F12")));
    feed(button(true, 1));
    feed(button(false, 1));
    EXPECT_EQ(take(), (std::vector<Press>{{INPUT_ACTION_PRIMARY, true}, {INPUT_ACTION_PRIMARY, false}}));
}

TEST_F(InputFixture, WheelCountsRoundedStepsAsOnePressAndRelease) {
    start();
    struct Case {
        float y;
        bool flipped;
        uint32_t action;
        uint32_t pulses;
    };
    // Steps are rounded but count at least one: 2.6 gives 3, while 0.2 would round to 0 and still
    // gives 1. The sign picks the action after the flip is undone, so 1.4 flipped acts as -1.4:
    // one step of select_previous.
    const Case cases[] = {
        {2.6f, false, INPUT_ACTION_SELECT_NEXT, 3},
        {0.2f, false, INPUT_ACTION_SELECT_NEXT, 1},
        {-1.0f, false, INPUT_ACTION_SELECT_PREVIOUS, 1},
        {-1.0f, true, INPUT_ACTION_SELECT_NEXT, 1}, // a flipped report is turned back
        {1.4f, true, INPUT_ACTION_SELECT_PREVIOUS, 1},
    };
    for (const Case &c : cases) {
        feed(wheel(c.y, c.flipped));
        // The step count is kept apart from the events. Three steps still announce a single press
        // and release, so code that needs the distance has to take the pulses.
        EXPECT_EQ(input_action_pulses_take(c.action), c.pulses) << c.y;
        EXPECT_EQ(input_action_pulses_take(c.action), 0u) << "taking resets";
        EXPECT_EQ(take(), (std::vector<Press>{{c.action, true}, {c.action, false}})) << c.y;
        // A wheel has no held state: press and release both happen within the one feed, so the
        // action is already inactive here.
        EXPECT_FALSE(input_action_active(c.action));
    }
    feed(wheel(0.0f));
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(input_action_pulses_take(INPUT_ACTION_MAX), 0u);
}

TEST_F(InputFixture, RebindingCapturesTheNextInput) {
    start();
    // Escape ends the capture and keeps the binding.
    input_rebind_begin(INPUT_ACTION_JUMP);
    EXPECT_TRUE(input_rebind_active(INPUT_ACTION_JUMP));
    feed(key(true, WINDOW_SCANCODE_ESCAPE));
    EXPECT_FALSE(input_rebind_active(INPUT_ACTION_JUMP));
    EXPECT_STREQ(input_action_binding_name(INPUT_ACTION_JUMP), "Space");
    EXPECT_TRUE(take().empty()) << "the menu action is not pressed by the Escape that ends a capture";

    struct Case {
        window_event_t event;
        const char *token;
    };
    // One case per kind of input. "Wheel Down" already belongs to select_previous, so the first
    // case also shows that a token in use elsewhere can be captured and that its other action
    // stays quiet.
    const Case cases[] = {
        {wheel(-1.0f), "Wheel Down"},
        {button(true, 5), "Mouse X2"},
        {key(true, scancode("Left Alt")), "Left Alt"},
    };
    for (const Case &c : cases) {
        input_rebind_begin(INPUT_ACTION_JUMP);
        feed(c.event);
        EXPECT_FALSE(input_rebind_active(INPUT_ACTION_JUMP));
        EXPECT_STREQ(input_action_binding_name(INPUT_ACTION_JUMP), c.token);
        // The new binding is in the config as soon as the captured event has been processed, with
        // no separate save call.
        EXPECT_NE(binds().find(std::string("\"jump\":\"") + c.token + "\""), std::string::npos) << binds();
        EXPECT_TRUE(take().empty()) << c.token << ": the captured input presses nothing";
    }
    input_rebind_begin(INPUT_ACTION_JUMP);
    input_rebind_cancel();
    EXPECT_FALSE(input_rebind_active(INPUT_ACTION_JUMP));
    input_rebind_begin(40); // not a used slot
    EXPECT_FALSE(input_rebind_active(40));
}

TEST_F(InputFixture, RegistrationReusesSlotsAndRefusesBadInput) {
    start();
    uint32_t zoom = input_action_register("cam:zoom", "Z");
    ASSERT_EQ(zoom, 21u);
    ASSERT_TRUE(input_binding_set(zoom, "Mouse X1"));
    // A refused token leaves the binding as it was: "Mouse X1" is still there when the id is
    // registered again below.
    EXPECT_FALSE(input_binding_set(zoom, "Mouse Nowhere"));
    EXPECT_FALSE(input_binding_set(zoom, ""));
    EXPECT_TRUE(input_action_unregister("cam:zoom"));
    EXPECT_FALSE(input_action_unregister("cam:zoom"));
    EXPECT_FALSE(input_action_registered(zoom));
    EXPECT_FALSE(input_binding_set(zoom, "Z")) << "unregistered";
    EXPECT_EQ(input_action_count(), 22u) << "the slot stays counted";
    // Registering the id again gives the same slot with the binding the user chose.
    EXPECT_EQ(input_action_register("cam:zoom", "Z"), zoom);
    EXPECT_STREQ(input_action_binding_name(zoom), "Mouse X1");

    log_capture_begin();
    EXPECT_EQ(input_action_register("cam:bad", "NoSuchKey"), INPUT_ACTION_MAX);
    EXPECT_EQ(input_action_register("cam:none", nullptr), INPUT_ACTION_MAX);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Input action 'cam:bad': unknown default binding 'NoSuchKey'"), std::string::npos) << log;
    EXPECT_NE(log.find("Input action 'cam:none': unknown default binding '(null)'"), std::string::npos) << log;
    // Ids have to be 1 to 63 characters long. The 63-character one lands in slot 22, right after
    // zoom in 21, which shows that the refused registrations before it used up no slots.
    EXPECT_EQ(input_action_register("", "Z"), INPUT_ACTION_MAX);
    EXPECT_EQ(input_action_register(std::string(64, 'a').c_str(), "Z"), INPUT_ACTION_MAX);
    EXPECT_EQ(input_action_register(std::string(63, 'a').c_str(), "Z"), 22u);
    EXPECT_EQ(input_action_count(), 23u);

    // Fills the remaining slots one by one from 23; each new id has to get the next free index for
    // the full-table check below to mean anything.
    for (uint32_t i = input_action_count(); i < INPUT_ACTION_MAX; ++i) {
        ASSERT_EQ(input_action_register(("fill:" + std::to_string(i)).c_str(), "K"), i);
    }
    log_capture_begin();
    EXPECT_EQ(input_action_register("fill:65th", "K"), INPUT_ACTION_MAX);
    log = log_capture_end();
    EXPECT_NE(log.find("Cannot register input action 'fill:65th': the table is full"), std::string::npos) << log;
    EXPECT_EQ(input_action_register("cam:zoom", "Z"), zoom) << "a known id still finds its slot";
}

TEST_F(InputFixture, SavedBindingsApplyAndSurviveForActionsNotRegisteredYet) {
    // Covers the ways a saved value can be unusable: an unknown token, a number and an empty
    // string. Each leaves that action at its default without disturbing the valid entries beside
    // it.
    start(R"({"jump": "Left Alt", "crouch": "Not A Key", "use": 5, "chat": "", "myplug:fly": "Mouse X2",
              "other:thing": "K"})");
    EXPECT_STREQ(input_action_binding_name(INPUT_ACTION_JUMP), "Left Alt");
    EXPECT_STREQ(input_action_binding_name(INPUT_ACTION_CROUCH), "Left Ctrl") << "an unknown token keeps the default";
    EXPECT_STREQ(input_action_binding_name(INPUT_ACTION_USE), "E");
    EXPECT_STREQ(input_action_binding_name(INPUT_ACTION_CHAT), "T");
    // The plug-in's saved binding is kept through the rewrites until the plug-in registers its action.
    std::string saved = binds();
    EXPECT_NE(saved.find("\"myplug:fly\":\"Mouse X2\""), std::string::npos) << saved;
    EXPECT_NE(saved.find("\"other:thing\":\"K\""), std::string::npos) << saved;
    EXPECT_LT(saved.find("\"mod1\""), saved.find("\"myplug:fly\"")) << "the table's members come first";
    uint32_t fly = input_action_register("myplug:fly", "F");
    EXPECT_STREQ(input_action_binding_name(fly), "Mouse X2");
    saved = binds();
    // The first and last occurrence coincide only if there is no second one. Once registered, the
    // action is written from the table, so its kept copy must not be written as well.
    EXPECT_EQ(saved.find("\"myplug:fly\""), saved.rfind("\"myplug:fly\"")) << "one member per id: " << saved;
    EXPECT_NE(saved.find("\"other:thing\":\"K\""), std::string::npos) << saved;

    // The next start without the plug-in still has it.
    input_shutdown();
    // The engine keeps running between the two calls, so this init reads the bindings the first
    // session left in the config.
    input_init();
    saved = binds();
    EXPECT_NE(saved.find("\"myplug:fly\":\"Mouse X2\""), std::string::npos) << saved;
}

namespace {

// Records calls in order as the listener's name plus "+" for a press or "-" for a release, such as
// "a+". A late_id of 0 means the second listener hasn't been added yet.
struct _calls_t {
    std::vector<std::string> seen;
    uint64_t late_id = 0;
};

// ctx is read as a C string, so a registration that can actually fire needs a non-null one; the
// tests pass null only where the registration is refused.
void _listener(void *ctx, bool down, void *user) {
    static_cast<_calls_t *>(user)->seen.push_back(std::string(static_cast<const char *>(ctx)) + (down ? "+" : "-"));
}

// Registers another listener from inside a callback, which works only if the input code holds no
// plain lock while calling out. The late_id check limits this to the first call; otherwise the
// release would add one more.
void _adding_listener(void *ctx, bool down, void *user) {
    auto *calls = static_cast<_calls_t *>(user);
    _listener(ctx, down, user);
    if (!calls->late_id) {
        calls->late_id = input_action_listen(INPUT_ACTION_JUMP, _listener, const_cast<char *>("late"), user);
    }
}

} // namespace

TEST_F(InputFixture, DirectListenersRunFromACopyPerPress) {
    start();
    _calls_t calls;
    uint64_t a = input_action_listen(INPUT_ACTION_JUMP, _adding_listener, const_cast<char *>("a"), &calls);
    ASSERT_NE(a, 0u);
    feed(key(true, WINDOW_SCANCODE_SPACE));
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"a+"})) << "added during the press: from the next one";
    feed(key(false, WINDOW_SCANCODE_SPACE));
    // The late listener gets the release although it missed the press, so a listener can't count
    // on seeing the two in pairs.
    EXPECT_EQ(calls.seen, (std::vector<std::string>{"a+", "a-", "late-"}));
    EXPECT_TRUE(input_action_unlisten(a));
    EXPECT_FALSE(input_action_unlisten(a));
    // 0 is what a failed input_action_listen returns, so it can't name a listener.
    EXPECT_FALSE(input_action_unlisten(0));

    EXPECT_EQ(input_action_listen(INPUT_ACTION_JUMP, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(input_action_listen(30, _listener, nullptr, nullptr), 0u) << "not a used slot";
    // Ids grow and the table holds 32.
    std::vector<uint64_t> ids;
    // Starts at 1 because the late listener still holds one place: 31 more fill the table of 32.
    // Listener "a" was removed above and no longer counts.
    for (uint32_t i = 1; i < INPUT_LISTENER_MAX; ++i) {
        ids.push_back(input_action_listen(INPUT_ACTION_USE, _listener, const_cast<char *>("u"), &calls));
        ASSERT_NE(ids.back(), 0u);
    }
    EXPECT_EQ(input_action_listen(INPUT_ACTION_USE, _listener, nullptr, &calls), 0u) << "33rd";
    EXPECT_GT(ids.back(), calls.late_id);
    // Unregistering the action drops its listeners.
    uint32_t slot = input_action_register("t:x", "X");
    uint64_t x = input_action_listen(slot, _listener, const_cast<char *>("x"), &calls);
    EXPECT_EQ(x, 0u) << "the table is full";
    // Frees one place so that the listener on "t:x" fits. The final unlisten then fails because
    // unregistering the action has already removed it.
    ASSERT_TRUE(input_action_unlisten(ids.back()));
    x = input_action_listen(slot, _listener, const_cast<char *>("x"), &calls);
    ASSERT_NE(x, 0u);
    EXPECT_TRUE(input_action_unregister("t:x"));
    EXPECT_FALSE(input_action_unlisten(x));
}

TEST_F(InputFixture, MenuModeWithoutImGuiWantsKeepsGameInput) {
    start();
    // Menu mode alone filters nothing: only ImGui's wish for text or the mouse does, and with no ImGui
    // context it wishes nothing.
    input_menu_mode_source_set([] { return true; });
    EXPECT_TRUE(input_menu_mode_active());
    feed(key(true, WINDOW_SCANCODE_W));
    EXPECT_TRUE(input_action_active(INPUT_ACTION_FORWARD));
    feed(key(false, WINDOW_SCANCODE_W));
    input_menu_mode_source_set(nullptr);
    EXPECT_FALSE(input_menu_mode_active());
}

// Uses no fixture, so neither the engine nor the input code is started. Calls made this early have
// to return their "nothing" values and ignore events, including a null one.
TEST(InputLifecycle, NothingBeforeInit) {
    EXPECT_EQ(input_action_register("a:b", "W"), INPUT_ACTION_MAX);
    window_event_t e{};
    e.kind = WINDOW_EVENT_KEY_DOWN;
    e.scancode = WINDOW_SCANCODE_W;
    input_event_process(&e);
    input_event_process(nullptr);
    EXPECT_FALSE(input_action_active(INPUT_ACTION_FORWARD));
    EXPECT_EQ(input_action_count(), 0u);
}

namespace {

struct _stress_t {
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> registered{0};
};

// Cycles through 20 ids, ten rounds each. An id keeps its slot after being unregistered, so the
// 200 rounds take only 20 slots; 200 different ids would overflow the table. Binding to "W" makes
// these actions react to the very key the main thread is feeding.
void *_register_loop(void *arg) {
    auto *s = static_cast<_stress_t *>(arg);
    for (int round = 0; round < 200 && !s->stop.load(); ++round) {
        std::string id = "plug:a" + std::to_string(round % 20);
        uint32_t slot = input_action_register(id.c_str(), "W");
        if (slot < INPUT_ACTION_MAX) {
            s->registered.fetch_add(1);
            uint64_t l = input_action_listen(
                slot, [](void *, bool, void *) {}, nullptr, nullptr);
            input_action_unlisten(l);
            input_action_unregister(id.c_str());
        }
    }
    return nullptr;
}

} // namespace

// A plug-in registers from the start-up thread while the main thread feeds events.
TEST_F(InputFixture, RegistrationFromAnotherThreadWhileEventsArrive) {
    start();
    _stress_t stress;
    thread_t *t = thread_create(_register_loop, &stress);
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < 400; ++i) {
        // Even rounds press and odd ones release, so the last round, 399, leaves the key up.
        feed(key(i % 2 == 0, WINDOW_SCANCODE_W));
        (void)input_action_active(INPUT_ACTION_FORWARD);
        (void)input_action_binding_name(INPUT_ACTION_FORWARD);
    }
    // Join before the checks: the counts are final only then, and the thread uses stress, which
    // lives on this stack.
    thread_join(t, nullptr);
    EXPECT_EQ(stress.registered.load(), 200u);
    // The 21 built-in actions plus the 20 ids of the loop; unregistered slots stay counted.
    EXPECT_EQ(input_action_count(), 41u);
    // Drains the events without comparing them, since which of the loop's actions were registered
    // at each press depends on timing.
    take();
}
