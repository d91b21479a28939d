/*
 * Drives the text console from outside, as a person at a terminal would, and judges it by the
 * screen it draws. A test forks a child, sends bytes as keys or orders on the control pipe, waits
 * until the screen model shows the expected rows and cursor, then ends the child with finish().
 * The child draws in its own time, so a test waits for a state before relying on it. A check that
 * something is absent follows a wait for output that comes later. In the screen model at(0) is the
 * edited line, and at(1) is the row just above it, where the newest output stands.
 */
#include "text_console/console_child.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <termios.h>

#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The key constants are std::string so that a literal and a key can be joined with +, which two
// plain literals cannot.
const std::string UP = "\x1b[A";
const std::string DOWN = "\x1b[B";
const std::string RIGHT = "\x1b[C";
const std::string LEFT = "\x1b[D";
const std::string HOME = "\x1b[H";
const std::string END = "\x1b[F";
const std::string DEL = "\x1b[3~";
const std::string RUBOUT = "\x7f";

// Starts a console child in a test; ASSERT_ fails the test when it does not start.
#define START_CHILD(child, ...) ASSERT_TRUE((child).start(__VA_ARGS__)) << (child).screen.text()

// Gives an empty string when times is zero or less.
std::string repeat(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) {
        all += text;
    }
    return all;
}

// ---------------------------------------------------------------------------------------------
// Editing keys

struct EditCase {
    const char *name;
    // The raw bytes sent to the child's input in one go.
    std::string keys;
    std::string line; // the edited line afterwards
    // Counted in columns, not bytes: a, é, ~ and b take five bytes but leave the cursor at 4.
    size_t cursor;    // where the cursor is afterwards
};

// Every expected state is one that typing the characters alone never passes through, so reaching it
// means every key was handled.
const std::vector<EditCase> &edit_cases() {
    // For "abc\b" + RUBOUT + "d" the line goes abc, ab, a, ad, with the cursor at 2. Some literals
    // are split before a "b" because that letter is a hex digit: written together, \x93b would be
    // read as one escape and not as the byte 0x93 followed by b.
    static const std::vector<EditCase> cases = {
        {"left twice", "abc" + LEFT + LEFT, "abc", 1},
        {"insert in the middle redraws the rest", "ac" + LEFT + "b", "abc", 2},
        {"backspace in the middle redraws the rest", "abcd" + LEFT + RUBOUT, "abd", 2},
        {"backspace 8 and DEL 127 both erase", "abc\b" + RUBOUT + "d", "ad", 2},
        {"backspace at the start does nothing", "ab" + HOME + RUBOUT + "\b" + RIGHT, "ab", 1},
        {"delete under the cursor", "abcd" + LEFT + LEFT + LEFT + DEL, "acd", 1},
        {"delete at the end does nothing", "ab" + DEL + LEFT, "ab", 1},
        {"left stops at the start, right at the end", "ab" + RIGHT + HOME + LEFT + RIGHT, "ab", 1},
        {"home and end", "abcd" + HOME + RIGHT + END + LEFT, "abcd", 3},
        {"home as 1~ and 7~", "abcd\x1b[1~" + RIGHT + "\x1b[7~" + RIGHT + RIGHT, "abcd", 2},
        {"end as 4~ and 8~", "abcd" + HOME + "\x1b[4~" + LEFT + HOME + "\x1b[8~" + LEFT + LEFT, "abcd", 2},
        {"other tilde keys are ignored", "ab\x1b[2~\x1b[5~\x1b[6~" + LEFT, "ab", 1},
        {"an escape without [ drops the next byte", "ab\x1bxc", "abc", 3},
        {"an unknown final character is dropped", "ab\x1b[Zc", "abc", 3},
        {"a digit without ~ drops the sequence", "ab\x1b[3xc", "abc", 3},
        {"control bytes are ignored, UTF-8 is kept", "a\x01\x02\xc3\xa9~b", "a\xc3\xa9~b", 4},
        {"backspace removes a whole character",
         "a\xe2\x9c\x93"
         "b" +
             RUBOUT + RUBOUT,
         "a", 1},
        {"left and right step over whole characters",
         "a\xe2\x9c\x93"
         "b" +
             LEFT + LEFT + "x" + RIGHT,
         "ax\xe2\x9c\x93"
         "b",
         3},
        {"delete removes a whole character",
         "a\xc3\xa9"
         "b" +
             HOME + RIGHT + DEL,
         "ab", 1},
        {"a sequence cut short is kept as it stands",
         "a\xc3"
         "b" +
             LEFT + LEFT,
         "a\xc3"
         "b",
         1},
        {"tab does nothing on a line without slash", "ab\tc", "abc", 3},
    };
    return cases;
}

TEST(TextConsoleEditing, KeysEditTheLineAndTheScreenShowsIt) {
    // A fresh child for each case keeps one case's line and history out of the next. A failed
    // ASSERT_ leaves the whole test, so later cases do not run; a failed EXPECT_ lets them go on.
    for (const EditCase &c : edit_cases()) {
        SCOPED_TRACE(c.name);
        ConsoleChild child;
        START_CHILD(child);
        ASSERT_TRUE(child.keys(c.keys));
        EXPECT_TRUE(child.wait_line(c.line, c.cursor))
            << "line [" << child.screen.line() << "] cursor " << child.screen.col;
        // finish() is false for a child that had to be killed or exited with another status, so a
        // hang at shutdown fails the case too.
        EXPECT_TRUE(child.finish());
    }
}

TEST(TextConsoleEditing, LineHoldsAtMost1023Characters) {
    ConsoleChild child;
    START_CHILD(child);
    std::string full(1023, 'a');
    // The x comes when the line is full and must be dropped. HOME follows it, so a cursor at 0
    // tells that the x has been dealt with.
    ASSERT_TRUE(child.keys(full + "x" + HOME));
    EXPECT_TRUE(child.wait_line(full, 0)) << "length " << child.screen.line().size();
    // Room again after one character is gone.
    ASSERT_TRUE(child.keys(DEL + END + "z"));
    // DEL at the start leaves 1022 characters, END goes behind them, and z takes the one free
    // place, which puts the cursor at 1023.
    EXPECT_TRUE(child.wait_line(std::string(1022, 'a') + "z", 1023));
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleEditing, LinesThatLostInputAreRefusedNotRun) {
    struct Case {
        const char *name;
        std::string keys;
        std::string message;
    };
    // The first line has 7 + 1100 + 2 = 1109 bytes before its Return, well over 1023. The second
    // needs its length of 13 given, Return included, because a string built from the bare literal
    // would end at the NUL after 8 bytes.
    const Case cases[] = {
        {"longer than 1023 bytes", "print('" + std::string(1100, 'x') + "')\r",
         "The line is longer than 1023 bytes; it was not run"},
        {"a NUL byte", std::string("print('a\0b')\r", 13), "The line holds a NUL byte; it was not run"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ConsoleChild child;
        START_CHILD(child);
        ASSERT_TRUE(child.keys(c.keys));
        ASSERT_TRUE(child.keys("print('after')\r"));
        // This line was sent after the refused one, so its output means the refused one is over
        // and the checks below can look for what is missing. has_row compares whole rows, so the
        // typed print('after') does not count as the output.
        EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.has_row("after"); })) << child.screen.text();
        EXPECT_TRUE(child.screen.has_row(c.message)) << child.screen.text();
        // Nothing of the refused line ran, and it did not go into the history.
        EXPECT_THAT(child.screen.text(), Not(HasSubstr("\nxxx"))) << child.screen.text();
        // Had the NUL merely been left out, print('ab') would have run and printed this row.
        EXPECT_FALSE(child.screen.has_row("ab"));
        // The second Up would reach the refused line if it were stored; with one entry in the
        // history it stays on print('after'), which is 14 characters long.
        ASSERT_TRUE(child.keys(UP + UP));
        EXPECT_TRUE(child.wait_line("print('after')", 14));
        EXPECT_TRUE(child.finish());
    }
}

TEST(TextConsoleEditing, UTF8LinesRunWhole) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("print('h\xc3\xa9llo \xe2\x9c\x93')\r"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.has_row("h\xc3\xa9llo \xe2\x9c\x93"); }))
        << child.screen.text();
    EXPECT_TRUE(child.finish());
}

// ---------------------------------------------------------------------------------------------
// History

TEST(TextConsoleHistory, UpAndDownBrowseTheEnteredLines) {
    ConsoleChild child;
    START_CHILD(child);
    // The second line ends in a line feed, the others in a carriage return: both must enter the
    // line.
    ASSERT_TRUE(child.keys("/note one\r/note two\n/note three\r"));
    ASSERT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "three"; })) << child.screen.text();

    ASSERT_TRUE(child.keys(UP));
    EXPECT_TRUE(child.wait_line("/note three", 11));
    ASSERT_TRUE(child.keys(UP));
    EXPECT_TRUE(child.wait_line("/note two", 9));
    ASSERT_TRUE(child.keys(DOWN));
    EXPECT_TRUE(child.wait_line("/note three", 11));
    ASSERT_TRUE(child.keys(DOWN));
    EXPECT_TRUE(child.wait_line("", 0)) << "below the newest entry comes an empty line";
    // Down on the fresh line stays there; Up again finds the newest entry.
    ASSERT_TRUE(child.keys(DOWN + UP));
    EXPECT_TRUE(child.wait_line("/note three", 11));
    // From "three" the first two Ups go to "two" and "one"; the third has nowhere to go.
    ASSERT_TRUE(child.keys(UP + UP + UP));
    EXPECT_TRUE(child.wait_line("/note one", 9));
    // An Up that changes nothing cannot be seen on screen, so the "!" typed after it shows that it
    // has been handled.
    ASSERT_TRUE(child.keys(UP + "!"));
    EXPECT_TRUE(child.wait_line("/note one!", 10)) << "Up above the oldest entry stays on it";
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleHistory, RepeatedAndEmptyLinesAreNotStored) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("/note one\r/note two\r/note two\r\r\r"));
    // Upwards from the cursor stand the empty line, "two", "/note two" and "two" again: the
    // repeated command runs both times, though it is stored once.
    ASSERT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "two" && s.at(3) == "two"; }))
        << child.screen.text();
    ASSERT_TRUE(child.keys(UP));
    EXPECT_TRUE(child.wait_line("/note two", 9));
    // If the repeat had been stored, this Up would show "/note two" once more; a stored empty line
    // would already have shown at the Up before.
    ASSERT_TRUE(child.keys(UP));
    EXPECT_TRUE(child.wait_line("/note one", 9));
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleHistory, RingKeepsTheNewest64Lines) {
    ConsoleChild child;
    START_CHILD(child);
    std::string entered;
    // A line that begins with -- is a Lua comment, so running it prints nothing. The 65th line
    // takes the place of --1 in the ring of 64.
    for (int i = 1; i <= 65; ++i) {
        entered += "--" + std::to_string(i) + "\r";
    }
    ASSERT_TRUE(child.keys(entered));
    // The first Up shows --65, so the 64th shows 65 - 63 = 2.
    ASSERT_TRUE(child.keys(repeat(UP, 64)));
    EXPECT_TRUE(child.wait_line("--2", 3)) << child.screen.line();
    // The oldest line was overwritten: another Up stays on --2, and Down goes to --3.
    ASSERT_TRUE(child.keys(UP + DOWN));
    EXPECT_TRUE(child.wait_line("--3", 3)) << child.screen.line();
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleHistory, ShowingAnEntryErasesTheWholeOldLine) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("--x\r"));
    // A longer line with the cursor at its start: nothing of it may stay on screen.
    ASSERT_TRUE(child.keys("abcdefghijklmnop" + HOME + RIGHT + UP));
    // The old line has 16 characters and the cursor is at 1, so drawing the three of the entry
    // over it would leave 13 behind.
    EXPECT_TRUE(child.wait_line("--x", 3)) << "[" << child.screen.line() << "]";
    // The line is now --xyz with the cursor moved from 5 back to 2, so the characters right of the
    // cursor have to be erased as well.
    ASSERT_TRUE(child.keys("yz" + LEFT + LEFT + LEFT + DOWN));
    EXPECT_TRUE(child.wait_line("", 0)) << "[" << child.screen.line() << "]";
    EXPECT_TRUE(child.finish());
}

// ---------------------------------------------------------------------------------------------
// Completion

TEST(TextConsoleCompletion, OneMatchCompletesTheNameAndAddsASpace) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("/he\t"));
    // Screen::line() drops trailing spaces, so the added space shows only in the cursor: "/help"
    // has five characters and the cursor stands at 6.
    EXPECT_TRUE(child.wait_line("/help ", 6)) << "[" << child.screen.line() << "] " << child.screen.col;
    // A parameter value: only the last word is replaced.
    ASSERT_TRUE(child.keys(repeat(RUBOUT, 6) + "/mode a\t"));
    EXPECT_TRUE(child.wait_line("/mode alpha ", 12)) << "[" << child.screen.line() << "]";
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleCompletion, SeveralMatchesExtendTheCommonPrefixAndAreListedAbove) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("/sta\t"));
    // "stats" and "status" share "stat", so one letter is added, and no space, since the name is
    // still open.
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "stats  status" && s.line() == "/stat"; }))
        << child.screen.text();
    EXPECT_EQ(child.screen.col, 5u);

    // The common prefix of the values is what is typed already: the line stays, the list shows.
    ASSERT_TRUE(child.keys(repeat(RUBOUT, 5) + "/mode b\t"));
    // "beta" and "bravo" share only the "b" already typed. The five RUBOUTs before it clear
    // "/stat".
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "beta  bravo" && s.line() == "/mode b"; }))
        << child.screen.text();
    EXPECT_EQ(child.screen.col, 7u);
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleCompletion, TheListShowsAtMost24Candidates) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("/cmd\t"));
    ASSERT_TRUE(child.wait_until([](const Screen &s) {
        // rfind with position 0 can match only at the start, so this asks whether the row begins
        // with cmd_00.
        return s.line() == "/cmd_" && s.at(1).rfind("cmd_00", 0) == 0;
    })) << child.screen.text();
    std::string expected;
    for (int i = 0; i < 24; ++i) {
        char name[32];
        // The two-space separator goes before each name but the first, which gives "cmd_00
        // cmd_01" and so on up to cmd_23. The row is compared whole, so a 25th name would fail the
        // test.
        snprintf(name, sizeof(name), "%scmd_%02d", i ? "  " : "", i);
        expected += name;
    }
    EXPECT_EQ(child.screen.at(1), expected);
    EXPECT_TRUE(child.finish());
}

// ---------------------------------------------------------------------------------------------
// Entered lines

TEST(TextConsoleCommands, SlashLinesRunThroughTheRegistryWithPlainReplies) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("/note <b>bold</b> and <c #888>grey</c>\r"));
    // The reply loses its markup tags, while the entered line one row higher keeps them.
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "bold and grey"; })) << child.screen.text();
    EXPECT_EQ(child.screen.at(2), "/note <b>bold</b> and <c #888>grey</c>") << "the entered line stays as typed";

    ASSERT_TRUE(child.keys("/ctx\r"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "source=console player=[] session=stdin"; }))
        << child.screen.text();

    // An error reply is printed the same way; its status is not shown.
    ASSERT_TRUE(child.keys("/fail\r"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "it failed"; })) << child.screen.text();
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleCommands, UnknownNamesAreReportedUnlessTheFallbackTakesThem) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("/nosuch arg\r"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) {
        return s.at(1) == "Unknown command: /nosuch arg -- type /help for the list";
    })) << child.screen.text();

    ASSERT_TRUE(child.keys("/remote_thing 1\r"));
    // The reply shows that the fallback gets the line without its slash but with its arguments.
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "forwarded: remote_thing 1"; }))
        << child.screen.text();
    EXPECT_THAT(child.screen.text(), Not(HasSubstr("Unknown command: /remote")));
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleCommands, OtherLinesRunAsLuaInTheStdinSession) {
    ConsoleChild child;
    START_CHILD(child);
    // The two halves are joined by Lua, so "luaout" can only come from running the line, not from
    // its echo.
    ASSERT_TRUE(child.keys("print(\"lua\" .. \"out\")\r"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.has_row("luaout"); })) << child.screen.text();
    // A slash not followed by a name is no command: Lua sees it (and fails to compile it).
    ASSERT_TRUE(child.keys("/ 1\r"));
    ASSERT_TRUE(child.keys("print('after')\r"));
    // Once this output is there, the line "/ 1" entered before it has been dealt with, and a
    // message about it would be on screen.
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.has_row("after"); })) << child.screen.text();
    EXPECT_THAT(child.screen.text(), Not(HasSubstr("Unknown command")));
    EXPECT_TRUE(child.finish());
}

// ---------------------------------------------------------------------------------------------
// Output

TEST(TextConsoleOutput, OutputIsPrintedAboveTheEditedLineWhichIsRedrawn) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.keys("abc" + LEFT + LEFT));
    // The child reads the control pipe on a thread of its own, so an order could overtake keys
    // sent before it. The edited line must stand on screen before the order goes out.
    ASSERT_TRUE(child.wait_line("abc", 1));

    ASSERT_TRUE(child.control("Ehi"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "hi" && s.line() == "abc" && s.col == 1; }))
        << child.screen.text() << "cursor " << child.screen.col;

    ASSERT_TRUE(child.control("Pprinted"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) {
        return s.at(1) == "printed" && s.line() == "abc" && s.col == 1;
    })) << child.screen.text();

    // Editing goes on where it was.
    ASSERT_TRUE(child.keys("X"));
    EXPECT_TRUE(child.wait_line("aXbc", 2));

    // With an empty line the text is printed alone.
    ASSERT_TRUE(child.keys(END + repeat(RUBOUT, 4)));
    // Wait again before the order, for the same reason: the text must meet a line that is already
    // empty.
    ASSERT_TRUE(child.wait_line("", 0));
    ASSERT_TRUE(child.control("Pplain"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "plain" && s.line().empty(); }))
        << child.screen.text();
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleOutput, OnlyWellFormedOutputOfTheStdinSessionIsShown) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.control("X"));
    ASSERT_TRUE(child.wait_until([](const Screen &s) { return s.has_row("last"); })) << child.screen.text();
    // The malformed and foreign events are dispatched before "last", so a row from one of them
    // would stand between "last" and the start hint.
    EXPECT_EQ(child.screen.at(1), "last") << "nothing but the last event printed a line:\n" << child.screen.text();
    EXPECT_EQ(child.screen.at(2), "Type commands or Ctrl+C to exit.");
    EXPECT_TRUE(child.finish());
}

// ---------------------------------------------------------------------------------------------
// Start and end

TEST(TextConsoleLifecycle, StartPrintsTheHeaderAndSwitchesTheTerminalToRawUntilShutdown) {
    ConsoleChild child;
    START_CHILD(child);
    ASSERT_TRUE(child.wait_until([](const Screen &s) {
        return s.at(0) == "" && s.at(1) == "Type commands or Ctrl+C to exit.";
    })) << child.screen.text();
    EXPECT_THAT(child.screen.at(2), ::testing::StartsWith("Holmgar v"));
    // Must be read while the child runs, since finish() brings the normal mode back.
    unsigned running = child.terminal_lflag();
    EXPECT_EQ(running & (ICANON | ECHO), 0u) << "no line input and no echo while the console runs";
    EXPECT_TRUE(child.finish());
    // Read after the child has ended, so finish() must leave the parent's end of the terminal
    // open. Flags that cannot be read come back as 0 and fail this check.
    EXPECT_EQ(child.terminal_lflag() & (ICANON | ECHO), static_cast<unsigned>(ICANON | ECHO))
        << "normal input mode after shutdown";
}

TEST(TextConsoleLifecycle, WithoutTheHeaderOnlyTheHintIsPrinted) {
    ConsoleChild child;
    ChildOptions options;
    options.no_header = true;
    START_CHILD(child, options);
    // Once the typed k shows, the start text has been drawn, so a missing header is really missing
    // and not just late.
    ASSERT_TRUE(child.keys("k"));
    ASSERT_TRUE(child.wait_line("k", 1));
    EXPECT_THAT(child.screen.text(), Not(HasSubstr("Holmgar v")));
    EXPECT_EQ(child.screen.at(1), "Type commands or Ctrl+C to exit.") << child.screen.text();
    EXPECT_TRUE(child.finish());
}

TEST(TextConsoleLifecycle, ClosedInputIsLoggedAndOutputIsStillPrinted) {
    ConsoleChild child;
    ChildOptions options;
    // A pipe lets the input end while the terminal stays open for output.
    options.input_pipe = true;
    // The line looked for at the end is logged at debug level and would not be captured otherwise.
    options.debug_log = true;
    START_CHILD(child, options);
    ASSERT_TRUE(child.keys("ab"));
    ASSERT_TRUE(child.wait_line("ab", 2));
    child.input_close();
    ASSERT_TRUE(child.control("Eafter the end of input"));
    EXPECT_TRUE(child.wait_until([](const Screen &s) { return s.at(1) == "after the end of input"; }))
        << child.screen.text();
    EXPECT_TRUE(child.finish());
    // The child hands its log back only at the end, so the report is looked at after finish().
    EXPECT_THAT(child.report, HasSubstr("[D][Console] stdin closed, console input now only comes from events"));
}

} // namespace
