/*
 * Tests the logger mostly through real files: a test starts it in a temporary directory, logs, and
 * matches the lines of the file against patterns, because the clock times vary. The tests follow a
 * line through the level filter, the buffer that holds it while the logger is not running, the
 * file and the copy on standard output. Others cover throttled logging, whose state belongs to the
 * caller. Level, verbose mode and buffer are process-wide, so the fixture puts them back after
 * each test.
 */
#include "engine/logger.h"

#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Not;

// "[HH:MM:SS]" as a regular expression.
const std::string CLOCK = R"(\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\])";

// A final newline adds no element, so "a\nb\n" gives two lines, while a leading newline gives an
// empty first one. Empty text gives an empty vector, on which back() must not be called.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Names of the files in a directory.
std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a directory that cannot be opened gives an empty list instead of an
    // exception.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// The text of the one log file in the directory; empty (with a test failure) when there is not exactly one.
std::string log_text(const std::string &dir) {
    std::vector<std::string> names = files_in(dir);
    EXPECT_EQ(names.size(), 1u) << dir;
    return names.size() == 1 ? test_read_text(dir + "/" + names[0]) : std::string();
}

// The logger is process-wide: each test starts from the state before start-up (level info, nothing
// buffered) and leaves it that way, shut down, for the other suites of this executable.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override {
        // The pair is called for its side effect: the captured text is thrown away, and with it
        // any lines that earlier tests left in the buffer.
        log_capture_begin();
        log_capture_end();
    }
    void TearDown() override {
        logger_shutdown();
        // A throw-away start puts level and verbose back to their defaults and takes what is buffered.
        TempDir reset;
        logger_init(reset.path().c_str(), LOG_INFO, false, "reset");
        // Shuts down before the temporary directory object goes out of scope, so the log file is
        // closed first.
        logger_shutdown();
        EXPECT_EQ(logger_get(), nullptr);
    }

    // The framework builds a new fixture object for each test, so each one has its own directory.
    // It is destroyed after TearDown, when the logger has stopped.
    TempDir tmp;
};

TEST(LoggerLetters, OneLetterPerLevel) {
    const std::pair<uint32_t, const char *> cases[] = {
        {LOG_DEBUG, "D"}, {LOG_INFO, "I"}, {LOG_WARN, "W"}, {LOG_ERROR, "E"}, {LOG_FATAL, "F"}, {5, "?"}, {9, "?"},
    };
    for (const auto &[level, letter] : cases) {
        EXPECT_STREQ(logger_level_letter(level), letter) << level;
    }
}

TEST_F(LoggerTest, FileIsNamedAfterPrefixAndStartTimeAndBeginsTheSession) {
    // The test makes neither of the two directories, so logger_init has to create the whole path.
    const std::string dir = tmp.file("logs/nested");
    logger_iface_t *iface = logger_init(dir.c_str(), LOG_INFO, false, "client");
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(logger_get(), iface);
    EXPECT_FALSE(iface->is_verbose());
    logger_log(LOG_INFO, "Test", "hello %d", 7);

    // The logger is still running here, so the line must reach the file without waiting for a
    // shutdown.
    std::vector<std::string> names = files_in(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], MatchesRegex(R"(client-[0-9]{4}-[0-9]{2}-[0-9]{2}_[0-9]{2}-[0-9]{2}-[0-9]{2}\.log)"));
    // A session starts with an empty line and its heading, so lines logged by a test begin at
    // index 2.
    EXPECT_THAT(split_lines(log_text(dir)),
                ElementsAre("", MatchesRegex(CLOCK + R"(\[I\]\[Logger\] === Session Started ===)"),
                            MatchesRegex(CLOCK + R"(\[I\]\[Test\] hello 7)")));
}

TEST_F(LoggerTest, WithoutDirectoryTheFileGoesIntoLogs) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The default directory is relative to the working directory, so the test moves into the
    // temporary one for the start.
    ASSERT_EQ(chdir(tmp.path().c_str()), 0);
    logger_iface_t *iface = logger_init(nullptr, LOG_INFO, false, "server");
    logger_shutdown();
    ASSERT_EQ(chdir(previous), 0);

    // Checked only after the working directory is restored, because a failed assertion leaves the
    // test at once and later tests would run in the wrong place.
    ASSERT_NE(iface, nullptr);
    std::vector<std::string> names = files_in(tmp.file("logs"));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_THAT(names[0], MatchesRegex(R"(server-.*\.log)"));
}

TEST_F(LoggerTest, LevelFiltersLinesButNeverTheSessionStart) {
    for (uint32_t level = LOG_DEBUG; level <= LOG_FATAL; ++level) {
        // A new directory for each round, because log_text accepts exactly one file and the rounds
        // can start in different seconds.
        TempDir dir;
        ASSERT_NE(logger_init(dir.path().c_str(), level, false, "client"), nullptr);
        for (uint32_t line = LOG_DEBUG; line <= LOG_FATAL; ++line) {
            logger_log(line, "Test", "line at %s", logger_level_letter(line));
        }
        logger_shutdown();

        const std::string text = log_text(dir.path());
        // The heading is an info line, yet it must be there even when the filter is at fatal.
        EXPECT_THAT(text, HasSubstr("][I][Logger] === Session Started ===\n")) << level;
        for (uint32_t line = LOG_DEBUG; line <= LOG_FATAL; ++line) {
            const std::string expected =
                std::string("[") + logger_level_letter(line) + "][Test] line at " + logger_level_letter(line) + "\n";
            // The filter level itself passes: at LOG_WARN, for example, the warn line is expected
            // and the info line is not.
            if (line >= level) {
                EXPECT_THAT(text, HasSubstr(expected)) << "level " << level;
            } else {
                EXPECT_THAT(text, Not(HasSubstr(expected))) << "level " << level;
            }
        }
    }
}

TEST_F(LoggerTest, NullTagLeavesTheTagOut) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_INFO, false, "client"), nullptr);
    logger_log(LOG_WARN, nullptr, "untagged %s", "line");
    EXPECT_THAT(split_lines(log_text(tmp.path())).back(), MatchesRegex(CLOCK + R"(\[W\] untagged line)"));
}

TEST_F(LoggerTest, LinesBeforeStartUpAreWrittenAfterTheSessionStartAndDebugOnesDropped) {
    // Dropped when it is logged, because the level before start-up is info. The debug level given
    // to logger_init below comes too late for it.
    logger_log(LOG_DEBUG, "Early", "dropped before start-up");
    logger_log(LOG_INFO, "Early", "kept %s", "line");
    logger_log(LOG_ERROR, nullptr, "kept without tag");

    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_DEBUG, false, "client"), nullptr);
    logger_log(LOG_DEBUG, "Test", "after start-up");

    // The buffered lines go between the heading and the logger's own debug line, so the file keeps
    // the order of events. That debug line shows only because this start uses LOG_DEBUG.
    EXPECT_THAT(split_lines(log_text(tmp.path())),
                ElementsAre("", MatchesRegex(CLOCK + R"(\[I\]\[Logger\] === Session Started ===)"),
                            MatchesRegex(CLOCK + R"(\[I\]\[Early\] kept line)"),
                            MatchesRegex(CLOCK + R"(\[E\] kept without tag)"),
                            MatchesRegex(CLOCK + R"(\[D\]\[Logger\] Logger initialized with level D)"),
                            MatchesRegex(CLOCK + R"(\[D\]\[Test\] after start-up)")));
}

TEST_F(LoggerTest, EmergencyFlushPrintsTheStartUpBufferOnce) {
    log_capture_begin();
    logger_log(LOG_DEBUG, "Early", "dropped");
    logger_log(LOG_WARN, "Early", "first");
    logger_log(LOG_FATAL, "Early", "second");
    // Ending the capture brings out the buffered lines, here the two that the info level let
    // through.
    std::string printed = log_capture_end();
    EXPECT_THAT(split_lines(printed), ElementsAre(MatchesRegex(CLOCK + R"(\[W\]\[Early\] first)"),
                                                  MatchesRegex(CLOCK + R"(\[F\]\[Early\] second)")));
    // split_lines would hide a missing newline at the end, so it is checked separately.
    EXPECT_EQ(printed.back(), '\n');

    log_capture_begin();
    // Nothing was logged in between, so an empty result shows that printing also emptied the
    // buffer.
    EXPECT_EQ(log_capture_end(), "");
}

TEST_F(LoggerTest, UnwritableDirectoryWarnsAndTurnsVerboseOn) {
    // A directory below a regular file cannot be made, whoever runs the test.
    ASSERT_TRUE(test_write_text(tmp.file("blocker"), "x"));
    const std::string dir = tmp.file("blocker/logs");

    testing::internal::CaptureStdout();
    logger_iface_t *iface = logger_init(dir.c_str(), LOG_INFO, false, "client");
    logger_log(LOG_INFO, "Test", "still seen");
    const std::string out = testing::internal::GetCapturedStdout();

    // A failed directory does not make the start fail: the caller still gets a usable interface.
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(logger_get(), iface);
    // The start asked for false. Without a file, standard output is where the lines can still be
    // seen.
    EXPECT_TRUE(iface->is_verbose());
    EXPECT_THAT(split_lines(out),
                ElementsAre(MatchesRegex(CLOCK + R"(\[W\]\[Logger\] Failed to create logger directory: )" + dir),
                            MatchesRegex(CLOCK + R"(\[I\]\[Test\] still seen)")));
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(LoggerTest, UnopenableFileWarnsAndWritesEachLineOnceToStandardOutput) {
    // Directories in the way of the file names of the next seconds make the open fail.
    const time_t now = time(nullptr);
    // The file name holds the start time in seconds, so twelve names are blocked, from one second
    // back to ten ahead. The start below has to fall within that span.
    for (time_t t = now - 1; t <= now + 10; ++t) {
        tm local{};
        localtime_r(&t, &local);
        char stamp[32];
        // The format must give exactly the stamp the logger uses in its file names, or the
        // directories would block nothing.
        strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &local);
        ASSERT_EQ(mkdir((tmp.path() + "/client-" + stamp + ".log").c_str(), 0700), 0);
    }

    testing::internal::CaptureStdout();
    logger_iface_t *iface = logger_init(tmp.path().c_str(), LOG_INFO, false, "client");
    // With verbose mode turned on by the failure, the line must not be printed a second time as a
    // fallback; the exact list below would show it.
    logger_log(LOG_INFO, "Test", "once");
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_NE(iface, nullptr);
    EXPECT_TRUE(iface->is_verbose());
    EXPECT_THAT(split_lines(out),
                ElementsAre(MatchesRegex(CLOCK + R"(\[W\]\[Logger\] Failed to open log file for writing: )" +
                                         tmp.path() + R"(/client-.*\.log)"),
                            MatchesRegex(CLOCK + R"(\[I\]\[Test\] once)")));
}

TEST_F(LoggerTest, VerboseCopiesEveryLineToStandardOutputInFileOrder) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_INFO, true, "client"), nullptr);
    // Begins after the start, so anything logger_init itself prints stays out of the comparison.
    testing::internal::CaptureStdout();
    logger_log(LOG_INFO, "Test", "one");
    logger_log(LOG_WARN, "Test", "two");
    logger_log(LOG_DEBUG, "Test", "filtered");
    const std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::string> file_lines = split_lines(log_text(tmp.path()));
    ASSERT_EQ(file_lines.size(), 4u);
    // Compares whole lines with those in the file, so the clock times must agree as well. Indexes
    // 0 and 1 are the empty line and the heading.
    EXPECT_THAT(split_lines(out), ElementsAre(file_lines[2], file_lines[3]));
    EXPECT_THAT(file_lines[3], MatchesRegex(CLOCK + R"(\[W\]\[Test\] two)"));
}

TEST_F(LoggerTest, InterfaceChangesLevelAndVerboseAfterLoggingTheChange) {
    // The messages about changed settings are debug lines, so the test starts at that level to see
    // them.
    logger_iface_t *iface = logger_init(tmp.path().c_str(), LOG_DEBUG, false, "client");
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(iface->log, &logger_log);
    EXPECT_EQ(iface->get_level(), LOG_DEBUG);

    testing::internal::CaptureStdout();
    iface->set_verbose(true);  // logged before the change: file only
    iface->set_verbose(false); // logged before the change: file and standard output
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(iface->is_verbose());

    iface->set_level(LOG_WARN); // logged at the old level
    EXPECT_EQ(iface->get_level(), LOG_WARN);
    iface->set_level(LOG_INFO); // filtered by warn
    EXPECT_EQ(iface->get_level(), LOG_INFO);

    EXPECT_THAT(split_lines(out),
                ElementsAre(MatchesRegex(CLOCK + R"(\[D\]\[Logger\] Setting verbose mode to false)")));
    const std::string text = log_text(tmp.path());
    EXPECT_THAT(text, HasSubstr("[D][Logger] Setting verbose mode to true\n"));
    EXPECT_THAT(text, HasSubstr("[D][Logger] Setting verbose mode to false\n"));
    EXPECT_THAT(text, HasSubstr("[D][Logger] Setting log level to W\n"));
    EXPECT_THAT(text, Not(HasSubstr("Setting log level to I")));
}

TEST_F(LoggerTest, ShutdownClosesTheFileAndLaterLinesAreBufferedAgain) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_DEBUG, false, "client"), nullptr);
    logger_shutdown();
    EXPECT_EQ(logger_get(), nullptr);

    log_capture_begin();
    // After the shutdown the logger is back in its state before start-up, so this line waits in
    // the buffer and comes out with the capture.
    logger_log(LOG_INFO, "Late", "after shutdown");
    const std::string printed = log_capture_end();
    EXPECT_THAT(printed, HasSubstr("][I][Late] after shutdown\n"));

    const std::string text = log_text(tmp.path());
    // The farewell is a debug line written before the file closes; it shows because this start
    // uses LOG_DEBUG.
    EXPECT_THAT(split_lines(text).back(), MatchesRegex(CLOCK + R"(\[D\]\[Logger\] Logger shutting down)"));
    EXPECT_THAT(text, Not(HasSubstr("after shutdown")));
}

TEST_F(LoggerTest, LinesOfManyThreadsNeverInterleave) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_INFO, false, "client"), nullptr);
    constexpr int THREADS = 8;
    constexpr int LINES = 200;
    // A long payload makes each line easy to tell from a broken one: a piece of another line
    // inside it no longer fits the pattern.
    const std::string payload(300, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < LINES; ++i) {
                logger_log(LOG_INFO, "Worker", "%d %d %s", t, i, payload.c_str());
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }

    std::vector<std::string> lines = split_lines(log_text(tmp.path()));
    // 2 + 8 * 200 = 1602 lines: the empty one, the heading and those of the threads.
    ASSERT_EQ(lines.size(), 2u + THREADS * LINES);
    const auto whole_line = MatchesRegex(CLOCK + R"(\[I\]\[Worker\] [0-7] [0-9]+ p{300})");
    // The index expected next from each thread.
    std::vector<int> next(THREADS, 0);
    for (size_t i = 2; i < lines.size(); ++i) {
        // An assertion, so the test stops at a broken line. The pattern also keeps the thread
        // number within 0 to 7, which makes it a valid index into next.
        ASSERT_THAT(lines[i], whole_line);
        // Each thread's lines keep their order.
        int thread = -1;
        int index = -1;
        // The brackets before the message follow each other without a space, so the first "] "
        // ends the tag. After "[12:00:00][I][Worker] " the text "3 17 ppp" gives thread 3 and
        // index 17.
        ASSERT_EQ(sscanf(lines[i].c_str() + lines[i].find("] ") + 2, "%d %d", &thread, &index), 2);
        // Compares first and then counts up, so a lost, repeated or swapped line fails here.
        EXPECT_EQ(index, next[thread]++) << lines[i];
    }
}

TEST_F(LoggerTest, ThrottledCallsFromSeveralThreadsLogOnceAndCountTheRest) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_INFO, false, "client"), nullptr);
    // All zero, so the first call may log at once.
    logger_throttle_t throttle{};
    constexpr int THREADS = 10;
    // Far longer than the test runs, so the interval cannot end by itself between two calls.
    constexpr uint64_t HOUR_MS = 3600 * 1000;
    std::barrier start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&throttle, &start, t] {
            // Holds each thread until all ten are here, so that their calls compete for the one
            // line.
            start.arrive_and_wait();
            logger_log_throttled(&throttle, HOUR_MS, LOG_WARN, "Net", "burst from %d", t);
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // One of the ten calls logs and the other nine are counted. Joining the threads first makes
    // the plain read valid.
    EXPECT_EQ(throttle.suppressed, 9u);

    // The caller-owned state says when the next line is allowed: moving it back ends the interval.
    throttle.next_ms = 0;
    logger_log_throttled(&throttle, HOUR_MS, LOG_WARN, "Net", "after %s", "the interval");
    // The line that got through reported the count and set it back to 0.
    EXPECT_EQ(throttle.suppressed, 0u);
    logger_log_throttled(&throttle, HOUR_MS, LOG_WARN, "Net", "suppressed again");
    EXPECT_EQ(throttle.suppressed, 1u);

    std::vector<std::string> lines = split_lines(log_text(tmp.path()));
    ASSERT_EQ(lines.size(), 4u);
    // Any of the threads 0 to 9 may have won, so the pattern takes any digit.
    EXPECT_THAT(lines[2], MatchesRegex(CLOCK + R"(\[W\]\[Net\] burst from [0-9])"));
    EXPECT_THAT(lines[3], MatchesRegex(CLOCK + R"(\[W\]\[Net\] after the interval \(\+9 suppressed\))"));
}

TEST_F(LoggerTest, ExpiringTheThrottlesEndsTheIntervalOfEveryCallSiteOnce) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_INFO, false, "client"), nullptr);
    constexpr uint64_t HOUR_MS = 3600 * 1000;
    logger_throttle_t first{};
    logger_throttle_t second{};
    // For each state the first call logs and the next two are counted, which gives the +2 in the
    // lines after the expiry.
    for (int call = 0; call < 3; ++call) {
        logger_log_throttled(&first, HOUR_MS, LOG_WARN, "Net", "first %d", call);
        logger_log_throttled(&second, 2 * HOUR_MS, LOG_WARN, "Physics", "second %d", call);
    }
    // Takes no state as an argument, yet must end both intervals, the one of an hour and the one
    // of two.
    logger_throttles_expire();
    logger_log_throttled(&first, HOUR_MS, LOG_WARN, "Net", "first after the expiry");
    logger_log_throttled(&second, 2 * HOUR_MS, LOG_WARN, "Physics", "second after the expiry");
    // Each state throttles again from there.
    logger_log_throttled(&first, HOUR_MS, LOG_WARN, "Net", "first suppressed");
    logger_log_throttled(&second, 2 * HOUR_MS, LOG_WARN, "Physics", "second suppressed");
    EXPECT_EQ(first.suppressed, 1u);
    EXPECT_EQ(second.suppressed, 1u);

    std::vector<std::string> lines = split_lines(log_text(tmp.path()));
    // The two lines of the session start, then two from each state; the last pair of calls adds
    // none.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_THAT(lines[2], MatchesRegex(CLOCK + R"(\[W\]\[Net\] first 0)"));
    EXPECT_THAT(lines[3], MatchesRegex(CLOCK + R"(\[W\]\[Physics\] second 0)"));
    EXPECT_THAT(lines[4], MatchesRegex(CLOCK + R"(\[W\]\[Net\] first after the expiry \(\+2 suppressed\))"));
    EXPECT_THAT(lines[5], MatchesRegex(CLOCK + R"(\[W\]\[Physics\] second after the expiry \(\+2 suppressed\))"));
}

TEST_F(LoggerTest, ThrottledCallsBelowTheLevelNeitherLogNorCount) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_WARN, false, "client"), nullptr);
    logger_throttle_t throttle{};
    logger_log_throttled(&throttle, 1000, LOG_INFO, "Net", "below the level");
    // A filtered call must not start an interval, or it would hold back a later line that passes
    // the level.
    EXPECT_EQ(throttle.next_ms, 0u);
    EXPECT_EQ(throttle.suppressed, 0u);
    // Without a state the call writes nothing, even at a level that passes the filter.
    logger_log_throttled(nullptr, 1000, LOG_ERROR, "Net", "no state");
    EXPECT_EQ(split_lines(log_text(tmp.path())).size(), 2u);
}

TEST_F(LoggerTest, ThrottledMessageIsCutTo511Bytes) {
    ASSERT_NE(logger_init(tmp.path().c_str(), LOG_INFO, false, "client"), nullptr);
    logger_throttle_t throttle{};
    const std::string long_text(600, 'x');
    logger_log_throttled(&throttle, 1000, LOG_INFO, "Net", "%s", long_text.c_str());
    // The pattern has to match the whole line, so neither 510 nor 512 letters would pass. The
    // clock, letter and tag do not count towards the limit.
    EXPECT_THAT(split_lines(log_text(tmp.path())).back(), MatchesRegex(CLOCK + R"(\[I\]\[Net\] x{511})"));
}

} // namespace
