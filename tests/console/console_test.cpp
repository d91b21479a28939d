/*
 * Exercises the console's C interface from registration through execution: commands are
 * registered, run from a session or listed by iteration, and the printed lines, list positions and
 * captured log text are compared. Two small Lua functions return a letter and the user pointer,
 * which ties each printed line to one registration. The registry tests run on a fixture that
 * supplies a running console. The last two tests use no fixture, because they check the console
 * while it is down and across a restart; there the event bus has to start before the console and
 * stop after it.
 */
#include "console/console.h"

#include "console/console_session.h"
#include "console_fixture.h"
#include "engine/events.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// Returns its name and its user pointer (as an integer), so a line shows which registration ran.
int _fn_a(lua_State *state) {
    lua_pushstring(state, "a");
    // Upvalue 1 carries the user pointer given at registration. With _user(1) the two results
    // print as "a", a tab and "1", the form the expectations compare.
    lua_pushinteger(state, reinterpret_cast<intptr_t>(lua_touserdata(state, lua_upvalueindex(1))));
    return 2;
}

// Differs from _fn_a in its letter alone, so a printed "b" proves that the second registration
// replaced the function and not just the user pointer.
int _fn_b(lua_State *state) {
    lua_pushstring(state, "b");
    lua_pushinteger(state, reinterpret_cast<intptr_t>(lua_touserdata(state, lua_upvalueindex(1))));
    return 2;
}

using Entries = std::vector<std::pair<std::string, std::string>>;

Entries _entries() {
    Entries entries;
    // The iteration takes a plain function pointer, so the lambda captures nothing and reaches the
    // vector through the user argument. Names and help texts are copied into strings, which lets
    // callers keep the result while they change the registry.
    console_iterate(
        [](const console_function_view_t *view, void *user) {
            static_cast<Entries *>(user)->emplace_back(view->full_name, view->help ? view->help : "(null)");
        },
        &entries);
    return entries;
}

// Position of the full name in registry order, or -1.
int _position(const Entries &entries, const std::string &full_name) {
    // Stops at the first match, so a name listed twice goes unnoticed here; a caller that cares
    // about duplicates has to count them.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].first == full_name) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void *_user(intptr_t value) {
    // The number is only carried inside the pointer and turned back into an integer by the Lua
    // functions. It must not be dereferenced.
    return reinterpret_cast<void *>(value);
}

} // namespace

using ConsoleRegistry = ConsoleFixture;

TEST_F(ConsoleRegistry, RegisteringAgainReplacesFunctionUserAndHelpInPlace) {
    console_session_t *session = console_session_create("registry");
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(console_command_register("Logger", "log", _fn_a, _user(1), "Logger.log(a): first"));
    // "after" is a landmark: if registering again appended a new entry instead of reusing the old
    // one, Logger.log would end up behind it.
    ASSERT_TRUE(console_command_register(nullptr, "after", _fn_a, _user(3), "after(): later"));
    EXPECT_EQ(texts(run(session, "Logger.log()")), std::vector<std::string>{"a\t1"});

    ASSERT_TRUE(console_command_register("Logger", "log", _fn_b, _user(2), "Logger.log(b): second"));
    Entries entries = _entries();
    int position = _position(entries, "Logger.log");
    // Has to stop the test on failure, since the position indexes the vector on the next line and
    // -1 would read out of bounds.
    ASSERT_GE(position, 0);
    EXPECT_EQ(entries[position].second, "Logger.log(b): second");
    EXPECT_LT(position, _position(entries, "after"));
    int count = 0;
    for (const auto &entry : entries) {
        count += entry.first == "Logger.log" ? 1 : 0;
    }
    EXPECT_EQ(count, 1);
    // The session was created before the replacement and has already run the command once, so this
    // also shows that an existing session picks up the new function and user pointer.
    EXPECT_EQ(texts(run(session, "Logger.log()")), std::vector<std::string>{"b\t2"});
}

TEST_F(ConsoleRegistry, UnregisteringClearsTheEntryAndRegisteringAgainRevivesItsPosition) {
    ASSERT_TRUE(console_command_register("Tools", "fix", _fn_a, nullptr, "Tools.fix(): fix"));
    ASSERT_TRUE(console_command_register(nullptr, "later", _fn_a, nullptr, nullptr));
    // Taken while the entry is live and "later" already stands behind it. A revival that appended
    // a new entry could not land on this position again.
    int position = _position(_entries(), "Tools.fix");
    ASSERT_GE(position, 0);

    EXPECT_TRUE(console_command_unregister("Tools", "fix"));
    // The entry is already cleared, so a second removal finds nothing. The namespace is part of
    // the name too: "fix" without one is a different command from Tools.fix.
    EXPECT_FALSE(console_command_unregister("Tools", "fix"));
    EXPECT_FALSE(console_command_unregister("Tools", "unknown"));
    EXPECT_FALSE(console_command_unregister(nullptr, "fix"));
    EXPECT_EQ(_position(_entries(), "Tools.fix"), -1);

    ASSERT_TRUE(console_command_register("Tools", "fix", _fn_b, nullptr, "Tools.fix(): again"));
    Entries entries = _entries();
    EXPECT_EQ(_position(entries, "Tools.fix"), position);
    EXPECT_EQ(entries[position].second, "Tools.fix(): again");
    // A null help text is reported as null, not as an empty text.
    EXPECT_EQ(entries[_position(entries, "later")].second, "(null)");
}

TEST_F(ConsoleRegistry, UnregisterRefusesEmptyNames) {
    ASSERT_TRUE(console_command_register(nullptr, "x", _fn_a, nullptr, nullptr));
    EXPECT_FALSE(console_command_unregister(nullptr, nullptr));
    EXPECT_FALSE(console_command_unregister(nullptr, ""));
    // A null namespace means none, while an empty one is refused. The final removal succeeds,
    // which proves that the refused calls left "x" registered.
    EXPECT_FALSE(console_command_unregister("", "x"));
    EXPECT_TRUE(console_command_unregister(nullptr, "x"));
}

TEST_F(ConsoleRegistry, NamesAreCheckedBeforeRegistration) {
    // The full name may have 63 characters, the dot included. 40 + 1 + 22 is 63 and passes, while
    // 40 + 1 + 23 is 64 and is refused; without a namespace the name alone may use all 63.
    const std::string ns40(40, 'n');
    const std::string name22(22, 'a');
    const std::string name23(23, 'b');
    const std::string name63(63, 'c');
    const std::string name64(64, 'd');
    struct Case {
        const char *name_space;
        const char *name;
        bool accepted;
        std::string warning;
    };
    // The rows hold pointers into the strings above, which must therefore outlive the loop. In the
    // warnings a null namespace leaves nothing before the dot, while a null name prints as
    // "(null)".
    const Case cases[] = {
        {ns40.c_str(), name23.c_str(), false, "Invalid command name '" + ns40 + "." + name23 + "'"},
        {ns40.c_str(), name22.c_str(), true, ""},
        {nullptr, name63.c_str(), true, ""},
        {nullptr, name64.c_str(), false, "Invalid command name '." + name64 + "'"},
        {nullptr, "", false, "Invalid command name '.'"},
        {nullptr, nullptr, false, "Invalid command name '.(null)'"},
        {"", "x", false, "Invalid command name '.x'"},
        {"Deep.Er", "", false, "Invalid command name 'Deep.Er.'"},
    };
    for (const Case &c : cases) {
        // One capture per case keeps a warning from an earlier row from satisfying a later one.
        log_capture_begin();
        bool accepted = console_command_register(c.name_space, c.name, _fn_a, nullptr, "help");
        std::string log = log_capture_end();
        EXPECT_EQ(accepted, c.accepted) << (c.name_space ? c.name_space : "(null)") << " / " << (c.name ? c.name : "");
        if (c.accepted) {
            EXPECT_EQ(log.find("Invalid command name"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        }
    }
    // A missing function is refused without a message.
    log_capture_begin();
    EXPECT_FALSE(console_command_register(nullptr, "nofunction", nullptr, nullptr, "help"));
    EXPECT_EQ(log_capture_end(), "");
    EXPECT_EQ(_position(_entries(), "nofunction"), -1);
}

TEST_F(ConsoleRegistry, InputBridgeDropsMalformedPayloadsSilentlyAndWarnsAboutUnknownSessions) {
    console_session_t *session = console_session_create("bridge");
    ASSERT_NE(session, nullptr);
    uint32_t id = console_session_id_get(session);
    // A payload on this event is the four bytes of the session id followed by a NUL-terminated
    // line. The buffers below break that rule one part at a time.
    uint32_t input = events_type_register("console:input");

    log_capture_begin();
    char id_only[4];
    std::memcpy(id_only, &id, 4);
    char no_nul[7];
    std::memcpy(no_nul, &id, 4);
    std::memcpy(no_nul + 4, "1+1", 3);
    char empty_line[5];
    std::memcpy(empty_line, &id, 4);
    empty_line[4] = '\0';
    // Dispatching succeeds even for malformed payloads, so its result says nothing about their
    // content; the captured log and the session's output do.
    EXPECT_TRUE(events_dispatch(input, id_only, sizeof(id_only)));
    EXPECT_TRUE(events_dispatch(input, no_nul, sizeof(no_nul)));
    EXPECT_TRUE(events_dispatch(input, nullptr, 0));
    events_flush();
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("Dropped console input"), std::string::npos) << log;
    EXPECT_EQ(log.find("Queued"), std::string::npos) << log;

    log_capture_begin();
    // One session was created here, so id + 100 names none, and this well-formed payload gets past
    // the format checks to the session lookup.
    EXPECT_TRUE(send_input(id + 100, "return 1"));
    events_flush();
    log = log_capture_end();
    EXPECT_NE(log.find("Dropped console input for unknown or stopped session " + std::to_string(id + 100)),
              std::string::npos)
        << log;

    // An empty line is well-formed and prints nothing; the malformed payloads never ran ("1+1" would
    // have printed 2), so the session's only output is the last line's.
    EXPECT_TRUE(events_dispatch(input, empty_line, sizeof(empty_line)));
    EXPECT_TRUE(send_input(id, "'bridged'"));
    EXPECT_TRUE(wait_text(id, "bridged"));
    EXPECT_EQ(texts(lines_of(id)), std::vector<std::string>{"bridged"});
}

TEST(ConsoleModule, EverythingIsRefusedWhileTheConsoleIsDown) {
    EXPECT_EQ(console_get(), nullptr);
    EXPECT_FALSE(console_command_register(nullptr, "early", _fn_a, nullptr, "early()"));
    EXPECT_FALSE(console_command_unregister(nullptr, "early"));
    bool called = false;
    console_iterate([](const console_function_view_t *, void *user) { *static_cast<bool *>(user) = true; }, &called);
    EXPECT_FALSE(called);
    EXPECT_EQ(console_session_create("down"), nullptr);
    EXPECT_EQ(console_session_create_inline("down"), nullptr);
    EXPECT_EQ(console_session_get(1), nullptr);
    // Shutting down a console that was never started has to be harmless.
    console_shutdown();

    // Without the event bus the console cannot start.
    log_capture_begin();
    EXPECT_EQ(console_init(), nullptr);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Failed to initialize console state (event bus down?)"), std::string::npos) << log;
    EXPECT_EQ(console_get(), nullptr);
}

TEST(ConsoleModule, ARestartedConsoleCountsSessionsFromOneWithAFreshRegistry) {
    ASSERT_NE(events_init(), nullptr);
    console_iface_t *table = console_init();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(console_get(), table);
    log_capture_begin();
    EXPECT_EQ(console_init(), table);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Console already initialized"), std::string::npos) << log;

    // Snapshot of names and help texts before Extra.thing is added. The comparison after the
    // restart fails if that command survives or a default goes missing.
    Entries defaults = _entries();
    console_session_t *first = table->session_create("one");
    console_session_t *second = table->session_create("two");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(table->session_id_get(first), 1u);
    EXPECT_EQ(table->session_id_get(second), 2u);
    EXPECT_EQ(console_session_get(2), second);
    EXPECT_EQ(console_session_get(0), nullptr);
    ASSERT_TRUE(table->command_register("Extra", "thing", _fn_a, nullptr, "Extra.thing()"));
    console_shutdown();
    EXPECT_EQ(console_get(), nullptr);

    // The event bus keeps running between the two starts, so the fresh ids and registry come from
    // restarting the console alone.
    table = console_init();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(_entries(), defaults);
    console_session_t *again = console_session_create_inline("again");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(console_session_id_get(again), 1u);
    console_shutdown();
    events_shutdown();
}
