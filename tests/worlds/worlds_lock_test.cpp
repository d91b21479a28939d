// The world lock: a lock another process holds refuses the open; one that can be taken is stale whatever its
// text names and is taken over; one that cannot be held refuses the open; of several servers opening one world
// at the same moment exactly one gets it.
#include "worlds/worlds_fixture.h"

#include "engine/platform/file.h"
#include "engine/platform/process.h"

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testing::HasSubstr;
using testing::Not;

namespace {

// The pid of a child that has ended and been reaped: no process has it.
int64_t dead_pid() {
    const char *argv[] = {"true", nullptr};
    process_t *child = process_create("true", argv);
    EXPECT_NE(child, nullptr);
    int64_t pid = child->pid;
    process_wait(child);
    process_destroy(child);
    return pid;
}

// Runs fn in a child process and returns the text it returned.
std::string in_child(const std::function<std::string()> &fn) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        std::string text = fn();
        for (size_t done = 0; done < text.size();) {
            ssize_t n = write(out[1], text.data() + done, text.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return text;
}

// in_child, as a user without the rights of the files' owner: "nobody" when the tests run as root (who may
// write anything), else this user (whom the files' modes bind).
std::string as_other_user(const std::function<std::string()> &fn) {
    return in_child([&] {
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            return std::string("could not drop root\n");
        }
        return fn();
    });
}

// Servers in processes of their own, each opening the world once told to go: each waits for go(), then (after
// spread_us times its number, to spread them over a while) opens the world and reports whether it got it, and stays
// alive, holding what it got, until finish(). owners() counts those that got it.
// A server holding a world's lock, in a process of its own: it takes the advisory lock on the file (made when
// missing) and writes text there, then holds it until release(). taken() says whether it holds it.
class LockHolder {
public:
    LockHolder(const std::string &path, bool write_pid) {
        EXPECT_EQ(pipe(ready_), 0);
        EXPECT_EQ(pipe(release_), 0);
        pid_ = fork();
        EXPECT_GE(pid_, 0);
        if (pid_ == 0) {
            close(release_[1]);
            int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
            const std::string text = std::to_string(getpid()) + "\n";
            char byte = fd >= 0 && flock(fd, LOCK_EX) == 0 && (!write_pid || write(fd, text.data(), text.size()) > 0)
                            ? '1'
                            : '0';
            (void)!write(ready_[1], &byte, 1);
            (void)!read(release_[0], &byte, 1);
            _exit(0);
        }
        close(release_[0]);
        close(ready_[1]);
    }
    ~LockHolder() { release(); }

    pid_t pid() const { return pid_; }
    bool taken() {
        char byte = 0;
        return read(ready_[0], &byte, 1) == 1 && byte == '1';
    }
    // Ends the holder, and with it the lock.
    void release() {
        if (released_) {
            return;
        }
        released_ = true;
        close(release_[1]);
        int status = 0;
        waitpid(pid_, &status, 0);
        close(ready_[0]);
    }

private:
    int ready_[2], release_[2];
    pid_t pid_ = -1;
    bool released_ = false;
};

class RacingOpens {
public:
    RacingOpens(world_entry_t *entry, int count, useconds_t spread_us = 0) {
        EXPECT_EQ(pipe(start_), 0);
        EXPECT_EQ(pipe(results_), 0);
        EXPECT_EQ(pipe(release_), 0);
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            EXPECT_GE(pid, 0);
            if (pid == 0) {
                close(start_[1]);
                close(results_[0]);
                close(release_[1]);
                char byte;
                (void)!read(start_[0], &byte, 1);
                usleep(static_cast<useconds_t>(i) * spread_us);
                char opened = worlds_open(entry) ? '1' : '0';
                (void)!write(results_[1], &opened, 1);
                // The owner stays alive until every server has tried.
                (void)!read(release_[0], &byte, 1);
                _exit(0);
            }
            children_.push_back(pid);
        }
        close(start_[0]);
        close(results_[1]);
        close(release_[0]);
    }
    ~RacingOpens() { finish(); }

    void go() { close(start_[1]); }
    // Waits for every server's answer.
    int owners() {
        int owners = 0;
        for (size_t i = 0; i < children_.size(); ++i) {
            char opened = 0;
            EXPECT_EQ(read(results_[0], &opened, 1), 1);
            owners += opened == '1';
        }
        return owners;
    }
    // Lets the servers end, and reaps them.
    void finish() {
        if (finished_) {
            return;
        }
        finished_ = true;
        close(release_[1]);
        close(results_[0]);
        for (pid_t pid : children_) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
    }
    const std::vector<pid_t> &children() const { return children_; }

private:
    int start_[2], results_[2], release_[2];
    std::vector<pid_t> children_;
    bool finished_ = false;
};

class WorldsLockTest : public WorldsTest {
protected:
    void SetUp() override {
        WorldsTest::SetUp();
        ASSERT_TRUE(worlds_init(base().c_str(), 1));
        ASSERT_TRUE(worlds_create("w", nullptr));
    }

    std::string lock_path() const { return world_dir("w") + "/lock"; }
    std::string own_lock() const { return std::to_string(process_pid_self()) + "\n"; }
};

} // namespace

// The lock's text names a process that exists but holds no lock on the file: a server killed before its parent
// reaped it (a zombie), or an id the system gave to another program after a crash. Nothing holds the world: it
// opens, and can be renamed before that.
TEST_F(WorldsLockTest, ATextNamingAProcessThatDoesNotHoldTheLockIsStale) {
    // A child that has ended and is not reaped: the system keeps its id as a zombie.
    pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) {
        _exit(0);
    }
    std::unique_ptr<pid_t, void (*)(pid_t *)> reaper(&zombie, [](pid_t *pid) { waitpid(*pid, nullptr, 0); });
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);
    // A running program that never heard of the world.
    const char *argv[] = {"sleep", "60", nullptr};
    std::unique_ptr<process_t, void (*)(process_t *)> other(process_create("sleep", argv), process_destroy);
    ASSERT_NE(other, nullptr);

    for (int64_t pid : {static_cast<int64_t>(zombie), static_cast<int64_t>(other->pid)}) {
        SCOPED_TRACE(pid);
        ASSERT_TRUE(process_pid_alive(pid));
        restart();
        ASSERT_TRUE(test_write_text(lock_path(), std::to_string(pid) + "\n"));
        EXPECT_TRUE(worlds_name_set("w", ("Renamed " + std::to_string(pid)).c_str()));
        log_capture_begin();
        EXPECT_TRUE(worlds_open(worlds_test_find("w")));
        EXPECT_THAT(log_capture_end(), HasSubstr("Stale lock on '" + world_dir("w") + "' (pid " + std::to_string(pid) +
                                                 " runs but does not hold it); taking it over"));
        EXPECT_EQ(test_read_text(lock_path()), own_lock());
    }
}

TEST_F(WorldsLockTest, StaleEmptyAndOwnLocksAreTakenOver) {
    struct lock_case_t {
        std::string text;
        bool warns;
    };
    const int64_t dead = dead_pid();
    const lock_case_t cases[] = {
        {std::to_string(dead) + "\n", true},
        {"", false},
        {"garbage", false},
        {"0\n", false},
        {own_lock(), false},
        {std::to_string(process_pid_self()) + "xyz", false},
    };
    for (const lock_case_t &c : cases) {
        restart();
        ASSERT_TRUE(test_write_text(lock_path(), c.text));
        log_capture_begin();
        EXPECT_TRUE(worlds_open(worlds_test_find("w"))) << c.text;
        std::string log = log_capture_end();
        if (c.warns) {
            EXPECT_THAT(log, HasSubstr("Stale lock on '" + world_dir("w") + "' (pid " + std::to_string(dead) +
                                       " is gone); taking it over"));
        } else {
            EXPECT_THAT(log, Not(HasSubstr("lock"))) << c.text;
        }
        EXPECT_EQ(test_read_text(lock_path()), own_lock()) << c.text;
    }
    // No helper files stay behind.
    size_t files = 0;
    for (const auto &item : std::filesystem::directory_iterator(world_dir("w"))) {
        files += item.path().filename().string().rfind("lock", 0) == 0;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(WorldsLockTest, ShutdownRemovesOnlyItsOwnLock) {
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    worlds_shutdown();
    EXPECT_FALSE(file_exists(lock_path().c_str()));

    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    // Someone else took the lock over meanwhile: it stays.
    ASSERT_TRUE(test_write_text(lock_path(), "1\n"));
    worlds_shutdown();
    EXPECT_EQ(test_read_text(lock_path()), "1\n");
}

// Something other than a file the lock can be held on stands at the lock's path, or the file cannot be made:
// nothing would keep a second server out, so the world is not opened, and the log names the lock and why. No server
// holds such a world, so it may be renamed and deleted.
TEST_F(WorldsLockTest, ALockThatCannotBeHeldRefusesTheOpen) {
    struct case_t {
        const char *what;
        std::function<void()> make;
        std::string reason;
    };
    const case_t cases[] = {
        {"a directory", [&] { std::filesystem::create_directories(lock_path() + "/x"); }, "Is a directory"},
        {"a fifo", [&] { ASSERT_EQ(mkfifo(lock_path().c_str(), 0644), 0); }, "not a regular file"},
        {"a link into a missing folder",
         [&] { std::filesystem::create_symlink(world_dir("w") + "/missing/lock", lock_path()); },
         "Too many levels of symbolic links"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        std::filesystem::remove_all(lock_path());
        c.make();
        log_capture_begin();
        EXPECT_FALSE(worlds_open(worlds_test_find("w")));
        EXPECT_THAT(log_capture_end(), HasSubstr("Could not take the world lock '" + lock_path() + "' (" + c.reason +
                                                 "); refusing to open the world unlocked"));
        EXPECT_EQ(worlds_get(), nullptr);
        // No server can hold such a world, so it may be renamed; the check does not wait on a fifo for a writer (the
        // alarm only ends a hang).
        EXPECT_EQ(in_child([&] {
                      alarm(60);
                      return std::string(worlds_name_set("w", c.what) ? "renamed" : "kept");
                  }),
                  "renamed");
        // What stood there is left as it was.
        EXPECT_TRUE(std::filesystem::is_symlink(lock_path()) || std::filesystem::exists(lock_path()));
        // Nor deleted: that works too, without waiting on a fifo (in a child, so that the world stays for the next
        // case).
        EXPECT_EQ(in_child([&] {
                      alarm(60);
                      bool deleted = worlds_delete("w");
                      return std::string(deleted ? "deleted" : "kept") +
                             (std::filesystem::exists(world_dir("w")) ? " there" : " gone");
                  }),
                  "deleted gone");
        restart();
        ASSERT_TRUE(worlds_create("w", nullptr));
        c.make();
    }
    EXPECT_TRUE(std::filesystem::is_symlink(lock_path()));
}

// The lock file cannot be made in the world's folder (here: a folder this user may not write): the world is not
// opened. A lock this user cannot open, whose text cannot be read either, may be held by a server of another user:
// the world counts as open and is neither renamed nor deleted.
TEST_F(WorldsLockTest, ALockThisUserCannotMakeOrReadKeepsTheWorldShut) {
    // Opened once, so that everything but the lock is already there; then closed, which removes the lock.
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    restart();
    ASSERT_FALSE(std::filesystem::exists(lock_path()));
    for (const std::string &folder : {tmp_.path(), base()}) {
        ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    }
    ASSERT_EQ(chmod(world_dir("w").c_str(), 0555), 0);
    std::string opened = as_other_user([] {
        log_capture_begin();
        bool ok = worlds_open(worlds_test_find("w"));
        return std::string(ok ? "opened\n" : "refused\n") + log_capture_end();
    });
    EXPECT_THAT(opened, testing::StartsWith("refused\n"));
    EXPECT_THAT(opened, HasSubstr("Could not take the world lock '" + lock_path() +
                                  "' (Permission denied); refusing to open the world unlocked"));

    ASSERT_EQ(chmod(world_dir("w").c_str(), 0777), 0);
    ASSERT_EQ(chmod(world_file("w").c_str(), 0666), 0);
    ASSERT_TRUE(test_write_text(lock_path(), "garbage"));
    ASSERT_EQ(chmod(lock_path().c_str(), 0), 0);
    std::string renamed = as_other_user([] {
        log_capture_begin();
        bool ok = worlds_name_set("w", "Renamed");
        return std::string(ok ? "renamed\n" : "kept\n") + log_capture_end();
    });
    EXPECT_THAT(renamed, testing::StartsWith("kept\n"));
    EXPECT_THAT(renamed, HasSubstr("The lock '" + lock_path() + "' cannot be read (Permission denied)"));
    EXPECT_THAT(renamed, HasSubstr("Cannot rename world 'w': it is open"));
    std::string deleted = as_other_user([] {
        log_capture_begin();
        char why[128] = "";
        bool ok = worlds_delete("w", why, sizeof(why));
        return std::string(ok ? "deleted\n" : "kept\n") + why + "\n" + log_capture_end();
    });
    EXPECT_THAT(deleted, testing::StartsWith("kept\nits lock cannot be read (Permission denied), so it may be open\n"));
    EXPECT_THAT(deleted, HasSubstr("Cannot delete world 'w': its lock cannot be read (Permission denied), so it may "
                                   "be open"));
    EXPECT_TRUE(std::filesystem::exists(world_file("w")));
    ASSERT_EQ(chmod(world_dir("w").c_str(), 0755), 0);
}

// The lock is held but its text cannot be written (the file may not grow): the lock keeps other servers out all
// the same, so the world opens, with the warning.
TEST_F(WorldsLockTest, AHeldLockWhoseTextCannotBeWrittenStillOpens) {
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    restart();
    std::string result = in_child([&] {
        signal(SIGXFSZ, SIG_IGN);
        // Only the soft limit, so that it can be lifted again for the captured log, which goes through a file.
        struct rlimit limit = {};
        getrlimit(RLIMIT_FSIZE, &limit);
        const struct rlimit none = {0, limit.rlim_max};
        log_capture_begin();
        if (setrlimit(RLIMIT_FSIZE, &none) != 0) {
            return "no limit\n" + log_capture_end();
        }
        bool ok = worlds_open(worlds_test_find("w"));
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string log = log_capture_end();
        // Held: another open file of the lock cannot take it.
        int other = open(lock_path().c_str(), O_RDONLY);
        bool held = other >= 0 && flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        return std::string(ok ? "opened" : "refused") + (held ? " held" : " free") + " size " +
               std::to_string(std::filesystem::file_size(lock_path())) + "\n" + log;
    });
    EXPECT_THAT(result, testing::StartsWith("opened held size 0\n"));
    EXPECT_THAT(result, HasSubstr("Could not write the world lock '" + lock_path() + "'"));
    EXPECT_THAT(result, Not(HasSubstr("refusing")));
}

TEST_F(WorldsLockTest, ALockedFileRefusesTheOpenWhateverItsText) {
    // A server that holds the lock, in another process; its text names no one (it was cut short).
    LockHolder owner(lock_path(), false);
    ASSERT_TRUE(owner.taken());
    log_capture_begin();
    EXPECT_FALSE(worlds_open(worlds_test_find("w")));
    EXPECT_FALSE(worlds_name_set("w", "Renamed"));
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("is already open by another server"));
    // Once its owner has ended, the lock is free again.
    owner.release();
    EXPECT_TRUE(worlds_open(worlds_test_find("w")));
    EXPECT_EQ(test_read_text(lock_path()), own_lock());
}

// A world whose lock another process holds (a singleplayer game's server, a dedicated server) keeps its files: the
// delete says why, and works once the holder has ended.
TEST_F(WorldsLockTest, AWorldAnotherProcessHoldsIsNotDeleted) {
    LockHolder owner(lock_path(), true);
    ASSERT_TRUE(owner.taken());
    const std::string why_held = "it is open in another process (pid " + std::to_string(owner.pid()) + ")";
    log_capture_begin();
    char why[128] = "";
    EXPECT_FALSE(worlds_delete("w", why, sizeof(why)));
    std::string log = log_capture_end();
    EXPECT_EQ(std::string(why), why_held);
    EXPECT_THAT(log, HasSubstr("Cannot delete world 'w': " + why_held));
    EXPECT_THAT(log, Not(HasSubstr("Deleted world")));
    EXPECT_TRUE(std::filesystem::exists(world_file("w")));
    EXPECT_NE(worlds_test_find("w"), nullptr);

    owner.release();
    log_capture_begin();
    EXPECT_TRUE(worlds_delete("w", why, sizeof(why)));
    EXPECT_THAT(log_capture_end(), HasSubstr("Deleted world 'w'"));
    EXPECT_FALSE(std::filesystem::exists(world_dir("w")));
    EXPECT_EQ(worlds_test_find("w"), nullptr);
    // Nothing of it is left beside the worlds.
    EXPECT_TRUE(std::filesystem::is_empty(base()));
}

// Servers opening a world while it is being deleted: either one of them got it first, and the world is kept whole,
// or the delete went through and none of them opened it (none runs on a folder half removed).
TEST_F(WorldsLockTest, ServersOpeningAWorldBeingDeletedNeverGetItHalfRemoved) {
    constexpr int kServers = 6;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        restart();
        if (!worlds_test_find("w")) {
            ASSERT_TRUE(worlds_create("w", nullptr));
        }
        // Enough files that removing them takes a while.
        std::filesystem::create_directories(world_dir("w") + "/many");
        for (int i = 0; i < 400; ++i) {
            ASSERT_TRUE(test_write_text(world_dir("w") + "/many/" + std::to_string(i), "x"));
        }
        // Spread over the time the delete takes.
        RacingOpens servers(worlds_test_find("w"), kServers, 500);
        servers.go();
        // The servers' opens take a while: started a little later each round, the delete meets them at another stage.
        usleep(static_cast<useconds_t>(round * 2000));
        const bool deleted = worlds_delete("w");
        const int owners = servers.owners();
        const bool whole = std::filesystem::exists(world_file("w")) &&
                           std::filesystem::exists(world_dir("w") + "/many/" + std::to_string(399));
        servers.finish();
        if (deleted) {
            EXPECT_EQ(owners, 0);
            EXPECT_FALSE(std::filesystem::exists(world_dir("w")));
        } else {
            EXPECT_EQ(owners, 1);
            EXPECT_TRUE(whole);
        }
    }
}

// Servers started together, each in its own process, all opening the same world at once.
TEST_F(WorldsLockTest, ExactlyOneOfManyRacingServersOwnsTheWorld) {
    constexpr int kServers = 8;
    for (bool stale : {false, true}) {
        restart();
        std::filesystem::remove(lock_path());
        if (stale) {
            ASSERT_TRUE(test_write_text(lock_path(), std::to_string(dead_pid()) + "\n"));
        }
        RacingOpens servers(worlds_test_find("w"), kServers);
        servers.go();
        const int owners = servers.owners();
        std::string lock = test_read_text(lock_path());
        servers.finish();
        EXPECT_EQ(owners, 1) << (stale ? "over a stale lock" : "with no lock");
        bool names_a_child = false;
        for (pid_t pid : servers.children()) {
            names_a_child = names_a_child || lock == std::to_string(pid) + "\n";
        }
        EXPECT_TRUE(names_a_child) << lock;
    }
}
