/*
 * Exercises the process-wide hook points: registering and finding them by name, attaching
 * callbacks with a priority, detaching them by id and firing them. A callback receives a Tagged
 * through its user pointer and appends a Call to the recorder behind it, so a test compares the
 * recorded order with the expected one. Two more callbacks change the attachments in the middle of
 * a firing. The fixture starts the hooks before each of its tests and shuts them down afterwards;
 * the test of the stopped state does without it.
 */
#include "engine/hooks.h"

#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// What one call of a hook saw.
struct Call {
    std::string name;
    plugin_context_t *owner;
    float seconds;
};

// A user record shared by the test callbacks: the order of calls, and what the next call should do.
struct HooksRecorder {
    std::vector<Call> calls;
    uint64_t detach_id = 0;        // detached by the "detacher" callback
    // With -1, which is no valid point, the attach is refused and 0 goes into the results.
    int32_t attach_point = -1;     // attached to by the "attacher" callback
    // The detacher pushes 1 or 0 for success or failure, the attacher the new id, in the order the
    // two ran.
    std::vector<uint64_t> results; // ids returned by those calls
};

// Each attachment's user pointer is one of these: the recorder and the attachment's name.
struct Tagged {
    HooksRecorder *recorder;
    std::string name;
};

// The user pointer must lead to a Tagged, as it is followed without a check. Tests that attach
// this with a null user pointer rely on it not being called.
void record(plugin_context_t *owner, float seconds, void *user) {
    auto *tagged = static_cast<Tagged *>(user);
    tagged->recorder->calls.push_back({tagged->name, owner, seconds});
}

// Reads detach_id only when it runs, so a test can fill it in or change it after attaching this
// callback.
void record_and_detach(plugin_context_t *owner, float seconds, void *user) {
    record(owner, seconds, user);
    HooksRecorder *recorder = static_cast<Tagged *>(user)->recorder;
    recorder->results.push_back(hooks_detach(recorder->detach_id) ? 1 : 0);
}

void record_and_attach(plugin_context_t *owner, float seconds, void *user) {
    record(owner, seconds, user);
    // Static because the hooks use the pointer in a later firing, when a local variable would be
    // gone. All attachments made here share this one object.
    static Tagged late{nullptr, "late"};
    HooksRecorder *recorder = static_cast<Tagged *>(user)->recorder;
    late.recorder = recorder;
    // Priority -100 sorts before the 0, 1 and 2 used by the test, so the late attachment comes
    // first in the next firing.
    recorder->results.push_back(hooks_attach(recorder->attach_point, record, &late, nullptr, -100));
}

std::vector<std::string> names(const HooksRecorder &recorder) {
    std::vector<std::string> out;
    for (const Call &call : recorder.calls) {
        out.push_back(call.name);
    }
    return out;
}

// The hooks are process-wide: every test starts them and leaves them stopped.
class HooksTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(hooks_init()); }
    void TearDown() override { hooks_shutdown(); }
};

// Runs without the fixture, so the hooks are stopped. Each call gives its failure value: -1 for an
// index, 0 for an id, false for a detach. Shutting down again must be quiet too.
TEST(HooksStopped, EveryCallIsRefusedQuietly) {
    log_capture_begin();
    EXPECT_EQ(hooks_point_register("tick.client.frame"), -1);
    EXPECT_EQ(hooks_point_find("tick.client.frame"), -1);
    EXPECT_EQ(hooks_attach(0, record, nullptr, nullptr, 0), 0u);
    EXPECT_FALSE(hooks_detach(1));
    hooks_fire_tick(0, 1.0f);
    hooks_shutdown();
    EXPECT_EQ(log_capture_end(), "");
}

TEST_F(HooksTest, PointNamesAreLimitedTo47Characters) {
    const std::string longest(HOOKS_NAME_MAX, 'a');
    const std::string too_long(HOOKS_NAME_MAX + 1, 'b');
    log_capture_begin();
    EXPECT_EQ(hooks_point_register(too_long.c_str()), -1);
    EXPECT_EQ(hooks_point_register(""), -1);
    EXPECT_EQ(hooks_point_register(nullptr), -1);
    EXPECT_EQ(log_capture_end(), "");

    const int32_t index = hooks_point_register(longest.c_str());
    // Index 0 shows that the three refused names took no place in the table.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(hooks_point_find(longest.c_str()), index);
    EXPECT_EQ(hooks_point_find(too_long.c_str()), -1);
    EXPECT_EQ(hooks_point_find(nullptr), -1);
}

TEST_F(HooksTest, RegisteringAgainGivesTheSameIndexAndTheTableHolds32Points) {
    for (uint32_t i = 0; i < HOOKS_POINT_MAX; ++i) {
        EXPECT_EQ(hooks_point_register(("point." + std::to_string(i)).c_str()), static_cast<int32_t>(i));
    }
    log_capture_begin();
    EXPECT_EQ(hooks_point_register("point.32"), -1);
    const std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("[E][Hooks] Cannot register hook point 'point.32': the table is full"));

    // A full table refuses only new names; one it already holds still gives its index.
    EXPECT_EQ(hooks_point_register("point.7"), 7);
    EXPECT_EQ(hooks_point_find("point.31"), 31);
    EXPECT_EQ(hooks_point_find("point.32"), -1);
}

TEST_F(HooksTest, AttachmentsFireInAscendingPriorityWithTheSecondsOwnerAndUser) {
    const int32_t point = hooks_point_register("tick.server.tick");
    HooksRecorder recorder;
    Tagged a{&recorder, "first 5"}, b{&recorder, "-1"}, c{&recorder, "second 5"}, d{&recorder, "0"};
    auto *owner = reinterpret_cast<plugin_context_t *>(&recorder);
    // The elements of a braced list are evaluated from left to right, so the attachments are made
    // in the order written.
    const uint64_t ids[] = {
        hooks_attach(point, record, &a, owner, 5),
        hooks_attach(point, record, &b, nullptr, -1),
        hooks_attach(point, record, &c, nullptr, 5),
        hooks_attach(point, record, &d, nullptr, 0),
    };
    // Ids count up from 1.
    EXPECT_THAT(ids, ElementsAre(1u, 2u, 3u, 4u));

    hooks_fire_tick(point, 0.25f);
    // The priorities run -1, 0, 5, 5; the two at 5 keep the order in which they were attached.
    EXPECT_THAT(names(recorder), ElementsAre("-1", "0", "first 5", "second 5"));
    for (const Call &call : recorder.calls) {
        EXPECT_EQ(call.seconds, 0.25f);
        EXPECT_EQ(call.owner, call.name == "first 5" ? owner : nullptr) << call.name;
    }
}

TEST_F(HooksTest, AttachmentIdsAreNeverReusedAndRestartAfterAnotherInit) {
    const int32_t point = hooks_point_register("tick.client.frame");
    const uint64_t first = hooks_attach(point, record, nullptr, nullptr, 0);
    EXPECT_TRUE(hooks_detach(first));
    const uint64_t second = hooks_attach(point, record, nullptr, nullptr, 0);
    // A caller that still holds the first id can therefore not detach the newer attachment with
    // it.
    EXPECT_GT(second, first);

    // A second init while running changes nothing.
    EXPECT_TRUE(hooks_init());
    EXPECT_EQ(hooks_point_find("tick.client.frame"), point);
    EXPECT_EQ(hooks_attach(point, record, nullptr, nullptr, 0), second + 1);

    hooks_shutdown();
    ASSERT_TRUE(hooks_init());
    // A real shutdown forgets the names and sets the id counter back, so ids are unique only
    // between one start and the next shutdown.
    EXPECT_EQ(hooks_point_find("tick.client.frame"), -1);
    EXPECT_EQ(hooks_attach(hooks_point_register("tick.client.frame"), record, nullptr, nullptr, 0), 1u);
}

TEST_F(HooksTest, RefusedAttachmentsAreLogged) {
    const int32_t point = hooks_point_register("tick.client.frame");
    for (uint32_t i = 0; i < HOOKS_ATTACHMENT_MAX; ++i) {
        EXPECT_NE(hooks_attach(point, record, nullptr, nullptr, 0), 0u);
    }
    log_capture_begin();
    EXPECT_EQ(hooks_attach(point, record, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_attach(5, record, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(hooks_attach(-1, record, nullptr, nullptr, 0), 0u);
    const std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("[W][Hooks] Hook point 'tick.client.frame' is full\n"));
    EXPECT_THAT(log, HasSubstr("[W][Hooks] Cannot attach to unknown hook point 5\n"));
    // The index is printed as an unsigned 32-bit number, so -1 appears as 2^32 - 1.
    EXPECT_THAT(log, HasSubstr("[W][Hooks] Cannot attach to unknown hook point 4294967295\n"));

    log_capture_begin();
    EXPECT_EQ(hooks_attach(point, nullptr, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(log_capture_end(), "");
}

TEST_F(HooksTest, DetachKeepsTheOrderAndSucceedsOnce) {
    const int32_t point = hooks_point_register("tick.client.frame");
    HooksRecorder recorder;
    Tagged a{&recorder, "a"}, b{&recorder, "b"}, c{&recorder, "c"};
    hooks_attach(point, record, &a, nullptr, 1);
    const uint64_t middle = hooks_attach(point, record, &b, nullptr, 2);
    hooks_attach(point, record, &c, nullptr, 3);

    EXPECT_TRUE(hooks_detach(middle));
    EXPECT_FALSE(hooks_detach(middle));
    // 0 is what a refused attach returns, so passing that result on detaches nothing.
    EXPECT_FALSE(hooks_detach(0));
    EXPECT_FALSE(hooks_detach(999));
    hooks_fire_tick(point, 1.0f);
    EXPECT_THAT(names(recorder), ElementsAre("a", "c"));
}

TEST_F(HooksTest, ChangesMadeByCallbacksShowAtTheNextFiring) {
    const int32_t point = hooks_point_register("tick.client.frame");
    HooksRecorder recorder;
    Tagged detacher{&recorder, "detacher"}, attacher{&recorder, "attacher"}, victim{&recorder, "victim"};
    hooks_attach(point, record_and_detach, &detacher, nullptr, 0);
    hooks_attach(point, record_and_attach, &attacher, nullptr, 1);
    // The id is known only after the attach, which is early enough because the detacher reads it
    // during the firing.
    recorder.detach_id = hooks_attach(point, record, &victim, nullptr, 2);
    recorder.attach_point = point;

    // The victim was copied before the detacher removed it, and the new attachment was not.
    hooks_fire_tick(point, 1.0f);
    EXPECT_THAT(names(recorder), ElementsAre("detacher", "attacher", "victim"));
    ASSERT_EQ(recorder.results.size(), 2u);
    // Both changes took effect at once, although this firing still worked from its copy: 1 is the
    // successful detach, and the second result is the new id.
    EXPECT_EQ(recorder.results[0], 1u);
    EXPECT_NE(recorder.results[1], 0u);

    recorder.calls.clear();
    recorder.detach_id = recorder.results[1]; // the detacher now removes the late attachment
    recorder.attach_point = -1;               // and the attacher adds nothing
    hooks_fire_tick(point, 2.0f);
    // The late attachment was copied before the detacher at priority 0 removed it, so it runs this
    // one time.
    EXPECT_THAT(names(recorder), ElementsAre("late", "detacher", "attacher"));

    recorder.calls.clear();
    hooks_fire_tick(point, 3.0f);
    EXPECT_THAT(names(recorder), ElementsAre("detacher", "attacher"));
}

TEST_F(HooksTest, FiringAnUnregisteredIndexCallsNothing) {
    const int32_t point = hooks_point_register("tick.client.frame");
    HooksRecorder recorder;
    Tagged a{&recorder, "a"};
    hooks_attach(point, record, &a, nullptr, 0);
    // Tries the first index not registered, a negative one and the first one past the end of the
    // table.
    hooks_fire_tick(point + 1, 1.0f);
    hooks_fire_tick(-1, 1.0f);
    hooks_fire_tick(static_cast<int32_t>(HOOKS_POINT_MAX), 1.0f);
    EXPECT_TRUE(recorder.calls.empty());
}

} // namespace
