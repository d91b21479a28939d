// The tests' Xvfb helper leaves nothing behind in /tmp: stopped by SIGTERM, Xvfb removes its socket and lock
// itself; one that does not end in time is killed and the helper removes them for it.
#include "client_test_support.h"

#include "engine/platform/process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <string>

namespace {

bool _exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

struct XvfbFiles {
    std::string socket;
    std::string lock;
    explicit XvfbFiles(const std::string &display)
        : socket("/tmp/.X11-unix/X" + display.substr(1)), lock("/tmp/.X" + display.substr(1) + "-lock") {}
};

} // namespace

TEST(XvfbHelper, StopLeavesNeitherSocketNorLockWhetherXvfbEndsOrIsKilled) {
    for (bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen: killed after the wait" : "ends on SIGTERM");
        std::string display, error;
        process_t *xvfb = xvfb_start(&display, &error);
        ASSERT_NE(xvfb, nullptr) << error;
        XvfbFiles files(display);
        EXPECT_TRUE(_exists(files.socket)) << files.socket;
        // Some builds of Xvfb keep no lock file; where there is one, it must go as well.
        if (frozen) {
            // A stopped process does not act on SIGTERM: the helper has to kill it and clean up after it.
            ASSERT_EQ(kill(xvfb->pid, SIGSTOP), 0);
        }
        xvfb_stop(xvfb, display);
        EXPECT_FALSE(_exists(files.socket)) << files.socket;
        EXPECT_FALSE(_exists(files.lock)) << files.lock;
    }
}
