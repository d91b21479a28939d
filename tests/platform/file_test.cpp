/*
 * Pins down the behaviour of the file layer: whole-file reads and writes, streams, positional
 * handles, folder operations and walks, and reads from standard input. Cases that touch the disk
 * build their files under a TempDir and compare the results with exact text, sizes or name lists.
 * Walks report through a callback that records visits in a WalkLog and can end the walk. Standard
 * input cases run in a death-test child that answers by exit code, and the terminal case adds a
 * grandchild whose end the child then inspects.
 */
#include "engine/platform/file.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// Frees the buffer itself, so callers own only the string. The text stops at the first NUL because
// it is built from a C string, and a failed read gives "<null>", which keeps it apart from an
// empty file.
std::string _read_all(const char *path, size_t *size = nullptr) {
    char *data = file_read_alloc(path, size);
    std::string text = data ? std::string(data) : std::string("<null>");
    free(data);
    return text;
}

// Creates one level only and fails if the path is already there, so a leftover folder shows up as
// a failed setup.
bool _make_dir(const std::string &path) {
    return mkdir(path.c_str(), 0777) == 0;
}

// stat follows symbolic links, so a link to a folder counts as a folder here.
bool _is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sorts the names because the system promises no order for directory entries. Only the first count
// slots are read; the callers leave the others uninitialised.
std::vector<std::string> _names(char (*slots)[FILE_NAME_SLOT_SIZE], uint32_t count) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.emplace_back(slots[i]);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Whole files and paths

TEST(File, ReadAllocGivesTheBytesAndATerminatingNul) {
    TempDir dir;
    ASSERT_TRUE(file_write(dir.file("empty").c_str(), "", 0));
    // Starts away from zero, so the 0 expected below must have been written by the call.
    size_t size = 99;
    char *data = file_read_alloc(dir.file("empty").c_str(), &size);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(size, 0u);
    // An empty file still gives a buffer holding just the NUL; null is kept for failure.
    EXPECT_EQ(data[0], '\0');
    free(data);

    // The carriage return and the embedded NUL show that nothing is translated or cut: size must
    // be 5, and the extra NUL sits at data[5], outside the counted bytes.
    const char bytes[] = {'a', '\r', '\n', '\0', 'b'};
    ASSERT_TRUE(file_write(dir.file("bin").c_str(), bytes, sizeof(bytes)));
    data = file_read_alloc(dir.file("bin").c_str(), &size);
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(size, sizeof(bytes));
    EXPECT_EQ(memcmp(data, bytes, sizeof(bytes)), 0);
    EXPECT_EQ(data[size], '\0');
    free(data);

    EXPECT_EQ(file_read_alloc(dir.file("missing").c_str(), &size), nullptr);
    // Opening a folder for reading can succeed on POSIX systems, so its refusal is checked apart
    // from the missing file.
    EXPECT_EQ(file_read_alloc(dir.path().c_str(), &size), nullptr);
    // A FIFO without a writer is refused at once instead of waited on.
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(file_read_alloc(dir.file("fifo").c_str(), &size), nullptr);
    EXPECT_TRUE(file_regular_check(dir.file("bin").c_str()));
    EXPECT_FALSE(file_regular_check(dir.file("fifo").c_str()));
    EXPECT_FALSE(file_regular_check(dir.path().c_str()));
    EXPECT_EQ(file_read_alloc(nullptr, &size), nullptr);
    // The helper stops at the embedded NUL, so three of the five bytes remain.
    EXPECT_EQ(_read_all(dir.file("bin").c_str()), "a\r\n"); // size may be omitted
}

TEST(File, WriteTruncatesAndFailsWithoutAFolder) {
    TempDir dir;
    std::string path = dir.file("f.txt");
    ASSERT_TRUE(file_write(path.c_str(), "long text", 9));
    // Shorter text over longer text proves the truncation: without it the file would read "abng
    // text".
    ASSERT_TRUE(file_write(path.c_str(), "ab", 2));
    EXPECT_EQ(test_read_text(path), "ab");
    // Null data is accepted with size 0 and empties the file.
    ASSERT_TRUE(file_write(path.c_str(), nullptr, 0));
    EXPECT_EQ(test_read_text(path), "");
    // Parent folders are not created on the way; the write fails instead.
    EXPECT_FALSE(file_write(dir.file("no/such/f.txt").c_str(), "x", 1));
}

TEST(File, PathJoinExistsAndRename) {
    char *joined = file_path_join_alloc("a/b", "c.json");
    ASSERT_NE(joined, nullptr);
    EXPECT_STREQ(joined, "a/b/c.json");
    free(joined);
    EXPECT_EQ(file_path_join_alloc(nullptr, "c"), nullptr);
    EXPECT_EQ(file_path_join_alloc("a", nullptr), nullptr);

    TempDir dir;
    std::string from = dir.file("from"), to = dir.file("to");
    EXPECT_FALSE(file_exists(from.c_str()));
    EXPECT_FALSE(file_exists(nullptr));
    ASSERT_TRUE(test_write_text(from, "new"));
    ASSERT_TRUE(test_write_text(to, "old"));
    EXPECT_TRUE(file_exists(from.c_str()));
    EXPECT_TRUE(file_exists(dir.path().c_str()));

    // The target already exists and must be replaced: "old" gives way to "new" and the source name
    // disappears.
    EXPECT_TRUE(file_rename(from.c_str(), to.c_str()));
    EXPECT_FALSE(file_exists(from.c_str()));
    EXPECT_EQ(test_read_text(to), "new");
    // The same call fails the second time because the first one moved its source away.
    EXPECT_FALSE(file_rename(from.c_str(), to.c_str()));
    EXPECT_FALSE(file_rename(nullptr, to.c_str()));
    EXPECT_FALSE(file_rename(to.c_str(), nullptr));
}

TEST(File, ExecutableSetAddsExecutePermission) {
    TempDir dir;
    std::string path = dir.file("tool");
    ASSERT_TRUE(test_write_text(path, "#!/bin/sh\n"));
    // A fixed mode makes the result independent of the umask. Owner and group may read, so both
    // gain execute and 0640 becomes 0750; others have no read bit and gain nothing.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    EXPECT_FALSE(file_executable_check(path.c_str()));
    EXPECT_TRUE(file_executable_set(path.c_str()));
    EXPECT_TRUE(file_executable_check(path.c_str()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u); // execute where reading was allowed

    // Folders usually carry execute bits, which mean search permission, so the check cannot rest
    // on the mode bits alone.
    EXPECT_FALSE(file_executable_check(dir.path().c_str()));
    EXPECT_FALSE(file_executable_check(dir.file("missing").c_str()));
    EXPECT_FALSE(file_executable_set(dir.file("missing").c_str()));
    EXPECT_FALSE(file_executable_set(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Streams

TEST(File, StreamPositionalTransfersAndSize) {
    TempDir dir;
    std::string path = dir.file("s.bin");
    FILE *f = file_open(path.c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(file_size_get(f), 0);
    // Writing at 4 first leaves a gap that the second write fills. The size must come out as 8,
    // not as the end of the latest write, which is 4.
    ASSERT_TRUE(file_write_at(f, 4, "data", 4));
    ASSERT_TRUE(file_write_at(f, 0, "head", 4));
    EXPECT_TRUE(file_flush(f));
    EXPECT_EQ(file_size_get(f), 8);

    char buf[8] = {};
    // Bytes 2 to 5 of "headdata" straddle the join of the two writes.
    ASSERT_TRUE(file_read_at(f, 2, buf, 4));
    EXPECT_EQ(std::string(buf, 4), "adda");
    EXPECT_FALSE(file_read_at(f, 6, buf, 4)); // only two bytes remain
    EXPECT_FALSE(file_read_at(f, -1, buf, 1));
    // Position 8 is the end of the file; a read of zero bytes succeeds there although one byte
    // would not.
    EXPECT_TRUE(file_read_at(f, 8, buf, 0));
    file_close(f);
    file_close(nullptr);
    EXPECT_EQ(test_read_text(path), "headdata");

    EXPECT_EQ(file_open(dir.file("missing").c_str(), "rb"), nullptr);
    // The error value is -1 because 0 is the valid size of an empty file.
    EXPECT_EQ(file_size_get(nullptr), -1);
    EXPECT_FALSE(file_flush(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Positional handles

TEST(File, HandleModesOpenCreateAndTruncate) {
    TempDir dir;
    std::string missing = dir.file("missing"), existing = dir.file("existing");
    ASSERT_TRUE(test_write_text(existing, "12345"));

    // One row per open mode: whether it creates a missing file, what size it leaves of the
    // five-byte file, and whether a write through the handle succeeds.
    struct Case {
        uint32_t mode;
        bool opens_missing;
        uint64_t existing_size_after;
        bool writable;
    };
    const Case cases[] = {
        {FILE_HANDLE_READ, false, 5, false},
        {FILE_HANDLE_READ_WRITE, false, 5, true},
        {FILE_HANDLE_OPEN_OR_CREATE, true, 5, true},
        {FILE_HANDLE_CREATE_TRUNCATE, true, 0, true},
        {9, false, 5, false}, // any mode above 3 reads only
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Earlier rows may have truncated or overwritten this file and created the other one, so
        // both are reset for each mode.
        ASSERT_TRUE(test_write_text(existing, "12345"));
        unlink(missing.c_str());

        file_handle_t *h = file_handle_open(missing.c_str(), c.mode);
        EXPECT_EQ(h != nullptr, c.opens_missing);
        EXPECT_EQ(file_exists(missing.c_str()), c.opens_missing);
        // The handle is null here for the modes that do not create files; closing null is allowed.
        file_handle_close(h);

        h = file_handle_open(existing.c_str(), c.mode);
        ASSERT_NE(h, nullptr);
        // The size is taken before the write; afterwards the truncated file would report 1 instead
        // of 0.
        EXPECT_EQ(file_handle_size_get(h), c.existing_size_after);
        EXPECT_EQ(file_handle_write_at(h, 0, "x", 1), c.writable);
        file_handle_close(h);
    }
    EXPECT_EQ(file_handle_open(nullptr, FILE_HANDLE_OPEN_OR_CREATE), nullptr);
}

// Two runs written back to back in one call land as one: either may be empty, a null run needs size 0.
TEST(File, HandleWritesTwoRunsBackToBack) {
    TempDir dir;
    std::string path = dir.file("pair.hmr");
    file_handle_t *h = file_handle_open(path.c_str(), FILE_HANDLE_CREATE_TRUNCATE);
    ASSERT_NE(h, nullptr);
    std::string big(300000, 'p'); // a large second run after a one-byte first
    // A different last byte marks the end of the run, so a tail that is lost or misplaced cannot
    // pass as more of the same filling.
    big[299999] = 'z';
    const struct {
        uint64_t offset;
        std::string first, second;
    } cases[] = {{10, "head", "payload"}, {40, "", "only"}, {50, "only", ""}, {60, "", ""}, {70, "H", big}};
    // The ranges do not overlap: the first ends at 10 + 11 = 21, the next at 44 and 54, and the
    // last starts at 70. No case can therefore pass on bytes left by another.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.offset);
        ASSERT_TRUE(
            file_handle_write2_at(h, c.offset, c.first.data(), c.first.size(), c.second.data(), c.second.size()));
        std::string both = c.first + c.second;
        std::string back(both.size(), '\0');
        ASSERT_TRUE(file_handle_read_at(h, c.offset, back.data(), back.size()));
        EXPECT_TRUE(back == both);
    }
    // The last write reaches furthest, so it sets the size: 70 + 1 + 300000 = 300071.
    EXPECT_EQ(file_handle_size_get(h), 70u + 1 + big.size());
    EXPECT_TRUE(file_handle_write2_at(h, 0, nullptr, 0, nullptr, 0));
    EXPECT_FALSE(file_handle_write2_at(h, 0, nullptr, 1, "x", 1));
    EXPECT_FALSE(file_handle_write2_at(h, 0, "x", 1, nullptr, 1));
    file_handle_close(h);
}

TEST(File, HandleReadsAndWritesExactlyAtOffsets) {
    TempDir dir;
    std::string path = dir.file("log.hmr");
    file_handle_t *h = file_handle_open(path.c_str(), FILE_HANDLE_CREATE_TRUNCATE);
    ASSERT_NE(h, nullptr);
    // Writing at 100 into an empty file extends it to 100 + 6 = 106 bytes and leaves a gap in
    // front, which the header write below fills only in part.
    ASSERT_TRUE(file_handle_write_at(h, 100, "record", 6));
    EXPECT_EQ(file_handle_size_get(h), 106u);
    ASSERT_TRUE(file_handle_write_at(h, 0, "hdr", 3));
    EXPECT_TRUE(file_handle_sync(h));

    char buf[16] = {};
    ASSERT_TRUE(file_handle_read_at(h, 100, buf, 6));
    EXPECT_EQ(std::string(buf, 6), "record");
    ASSERT_TRUE(file_handle_read_at(h, 0, buf, 4));
    EXPECT_EQ(std::string(buf, 4), std::string("hdr\0", 4)); // the gap reads as zeros

    EXPECT_FALSE(file_handle_read_at(h, 106, buf, 1)); // at the end
    EXPECT_FALSE(file_handle_read_at(h, 200, buf, 1)); // beyond the end
    // Only three bytes exist from 103 on, since 103 + 6 = 109 passes the size of 106. A partial
    // read counts as failure, not as a shorter success.
    EXPECT_FALSE(file_handle_read_at(h, 103, buf, 6)); // runs past the end
    EXPECT_TRUE(file_handle_read_at(h, 500, buf, 0));  // size 0 succeeds
    EXPECT_TRUE(file_handle_write_at(h, 0, nullptr, 0));
    EXPECT_FALSE(file_handle_read_at(h, 0, nullptr, 1));
    EXPECT_FALSE(file_handle_write_at(h, 0, nullptr, 1));
    file_handle_close(h);

    EXPECT_FALSE(file_handle_read_at(nullptr, 0, buf, 1));
    EXPECT_FALSE(file_handle_write_at(nullptr, 0, buf, 1));
    EXPECT_FALSE(file_handle_write2_at(nullptr, 0, buf, 1, buf, 1));
    // Zero would mean an empty file, so the largest value reports the error instead.
    EXPECT_EQ(file_handle_size_get(nullptr), UINT64_MAX);
    EXPECT_FALSE(file_handle_sync(nullptr));
    file_handle_close(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Directories

TEST(FileDir, SyncNeedsAnExistingDirectory) {
    TempDir dir;
    EXPECT_TRUE(file_dir_sync(dir.path().c_str()));
    ASSERT_TRUE(test_write_text(dir.file("plain"), "x"));
    EXPECT_FALSE(file_dir_sync(dir.file("plain").c_str()));
    EXPECT_FALSE(file_dir_sync(dir.file("missing").c_str()));
    EXPECT_FALSE(file_dir_sync(nullptr));
}

TEST(FileDir, RecursiveCreate) {
    TempDir dir;
    std::string logs = dir.file("logs");
    ASSERT_TRUE(_make_dir(logs));
    // A folder that already exists counts as success, so callers need not check first.
    EXPECT_TRUE(file_dir_recursive_create(logs.c_str()));

    // One call creates all three levels, and the trailing slash is accepted.
    EXPECT_TRUE(file_dir_recursive_create(dir.file("a/b/c/").c_str()));
    EXPECT_TRUE(_is_dir(dir.file("a/b/c")));

    ASSERT_TRUE(test_write_text(dir.file("file"), "x"));
    // A plain file in the way is an error both as the last name and as a parent.
    EXPECT_FALSE(file_dir_recursive_create(dir.file("file").c_str()));
    EXPECT_FALSE(file_dir_recursive_create(dir.file("file/sub").c_str()));
    EXPECT_FALSE(file_dir_recursive_create(""));
    EXPECT_FALSE(file_dir_recursive_create(nullptr));

    // 511 characters is the longest accepted path; 512 fails.
    std::string deep = dir.path();
    // Each round adds 11 characters while the path stays under 500. From a short start the loop
    // ends with 489 to 499 characters, and the last name then takes 11 to 21 to reach exactly 511,
    // so no single name is long enough to fail by itself.
    while (deep.size() + 11 < 500) {
        deep += "/" + std::string(10, 'd');
    }
    deep += "/" + std::string(511 - deep.size() - 1, 'e');
    ASSERT_EQ(deep.size(), 511u);
    EXPECT_TRUE(file_dir_recursive_create(deep.c_str()));
    EXPECT_TRUE(_is_dir(deep));
    std::string too_long = deep + "f";
    EXPECT_FALSE(file_dir_recursive_create(too_long.c_str()));
    EXPECT_FALSE(_is_dir(too_long));
}

TEST(FileDir, RemoveDeletesTreesAndFilesButNotWhatLinksPointAt) {
    TempDir dir;
    std::string tree = dir.file("tree");
    ASSERT_TRUE(file_dir_recursive_create((tree + "/a/b").c_str()));
    ASSERT_TRUE(test_write_text(tree + "/top.txt", "x"));
    ASSERT_TRUE(test_write_text(tree + "/a/b/deep.txt", "x"));
    std::string outside = dir.file("outside");
    ASSERT_TRUE(_make_dir(outside));
    ASSERT_TRUE(test_write_text(outside + "/keep.txt", "keep"));
    // The link sits inside the tree to be removed. Removal has to delete the link itself and must
    // not descend into the folder it names, or keep.txt would be lost.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/a/link").c_str()), 0);

    EXPECT_TRUE(file_dir_remove(tree.c_str()));
    EXPECT_FALSE(file_exists(tree.c_str()));
    EXPECT_EQ(test_read_text(outside + "/keep.txt"), "keep");

    std::string single = dir.file("single.txt");
    ASSERT_TRUE(test_write_text(single, "x"));
    EXPECT_TRUE(file_dir_remove(single.c_str()));
    EXPECT_FALSE(file_exists(single.c_str()));

    // Having nothing to remove counts as failure, unlike creating a folder that is already there.
    EXPECT_FALSE(file_dir_remove(dir.file("missing").c_str()));
    EXPECT_FALSE(file_dir_remove(""));
    EXPECT_FALSE(file_dir_remove(nullptr));
}

TEST(FileDir, SubdirsListWithAndWithoutMarker) {
    TempDir dir;
    for (const char *name : {"w1", "w2", "w3"}) {
        ASSERT_TRUE(_make_dir(dir.file(name)));
    }
    ASSERT_TRUE(test_write_text(dir.file("w1/world.json"), "{}"));
    ASSERT_TRUE(test_write_text(dir.file("w3/world.json"), "{}"));
    ASSERT_TRUE(test_write_text(dir.file("world.json"), "{}")); // a file, never listed
    // This name is too long for a slot. It comes back cut to its first 63 characters and is not
    // skipped.
    std::string long_name(80, 'n');
    ASSERT_TRUE(_make_dir(dir.file(long_name)));

    char slots[8][FILE_NAME_SLOT_SIZE];
    // The marker must lie directly in the subfolder: w2 and the long-named folder have none and
    // drop out.
    uint32_t n = file_dir_subdirs_list(dir.path().c_str(), "world.json", slots, 8);
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{"w1", "w3"}));

    n = file_dir_subdirs_list(dir.path().c_str(), nullptr, slots, 8);
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{std::string(63, 'n'), "w1", "w2", "w3"}));

    // Four folders compete for two slots. The result is the number of slots filled, not the number
    // of folders found, so a full array may mean that more exist.
    EXPECT_EQ(file_dir_subdirs_list(dir.path().c_str(), nullptr, slots, 2), 2u);
    EXPECT_EQ(file_dir_subdirs_list(dir.file("missing").c_str(), nullptr, slots, 8), 0u);
}

TEST(FileDir, FilesListFiltersByEnding) {
    TempDir dir;
    ASSERT_TRUE(test_write_text(dir.file("x.dll"), ""));
    ASSERT_TRUE(test_write_text(dir.file("x.dll.txt"), ""));
    ASSERT_TRUE(test_write_text(dir.file("X.DLL"), ""));
    ASSERT_TRUE(test_write_text(dir.file(".dll"), ""));
    ASSERT_TRUE(_make_dir(dir.file("y.dll")));

    char slots[8][FILE_NAME_SLOT_SIZE];
    // The ending is compared with case and only at the end of the name, so X.DLL and x.dll.txt
    // drop out. A name that is nothing but the ending counts, and the folder y.dll does not.
    uint32_t n = file_dir_files_list(dir.path().c_str(), ".dll", slots, 8);
    EXPECT_EQ(_names(slots, n), (std::vector<std::string>{".dll", "x.dll"}));

    // Written in byte order to match _names: '.' comes before 'X', and 'X' before 'x'. Both a null
    // and an empty ending switch the filter off.
    std::vector<std::string> all{".dll", "X.DLL", "x.dll", "x.dll.txt"};
    n = file_dir_files_list(dir.path().c_str(), nullptr, slots, 8);
    EXPECT_EQ(_names(slots, n), all);
    n = file_dir_files_list(dir.path().c_str(), "", slots, 8);
    EXPECT_EQ(_names(slots, n), all);

    EXPECT_EQ(file_dir_files_list(dir.path().c_str(), nullptr, slots, 3), 3u);
    EXPECT_EQ(file_dir_files_list(dir.file("missing").c_str(), nullptr, slots, 8), 0u);
}

namespace {

// State handed to the walk callback. The visits stay in the order in which they happen, so tests
// can compare order as well as content; with stop_at unset the walk runs to its end.
struct WalkLog {
    std::vector<std::pair<std::string, std::string>> visits; // (full path, relative path)
    std::string stop_at;                                     // relative path that ends the walk
};

// Copies both paths into the log, so nothing depends on how long the walk keeps its strings. The
// visit is recorded before the comparison, so the file that stops the walk is itself in the log;
// returning false ends the walk.
bool _walk_record(const char *path, const char *relative, void *user) {
    WalkLog *log = static_cast<WalkLog *>(user);
    log->visits.emplace_back(path, relative);
    return log->stop_at != relative;
}

} // namespace

TEST(FileDir, WalkVisitsFilesDepthFirstInNameOrder) {
    TempDir dir;
    // The files are created out of name order, so the expected order cannot come from creation
    // order by chance.
    ASSERT_TRUE(test_write_text(dir.file("b.json"), "{}"));
    ASSERT_TRUE(test_write_text(dir.file("z.json"), "{}"));
    ASSERT_TRUE(test_write_text(dir.file("a.json"), "{}"));
    ASSERT_TRUE(_make_dir(dir.file("sub")));
    ASSERT_TRUE(test_write_text(dir.file("sub/c.json"), "{}"));
    ASSERT_TRUE(_make_dir(dir.file("sub/empty")));

    WalkLog log;
    ASSERT_TRUE(file_dir_walk(dir.path().c_str(), _walk_record, &log));
    // The folder sub is entered at its own place among the names, after b.json and before z.json.
    // The empty folder produces no visit.
    std::vector<std::pair<std::string, std::string>> expected{
        {dir.file("a.json"), "a.json"},
        {dir.file("b.json"), "b.json"},
        {dir.file("sub/c.json"), "sub/c.json"},
        {dir.file("z.json"), "z.json"},
    };
    EXPECT_EQ(log.visits, expected);

    WalkLog stopped;
    stopped.stop_at = "a.json";
    // A walk ended by the callback still returns true; false is kept for walks that could not be
    // done.
    EXPECT_TRUE(file_dir_walk(dir.path().c_str(), _walk_record, &stopped));
    ASSERT_EQ(stopped.visits.size(), 1u);
    EXPECT_EQ(stopped.visits[0].second, "a.json");

    WalkLog nested_stop;
    // Stopping inside a subfolder must end the walk of the parent folder too, which leaves a.json,
    // b.json and sub/c.json.
    nested_stop.stop_at = "sub/c.json";
    EXPECT_TRUE(file_dir_walk(dir.path().c_str(), _walk_record, &nested_stop));
    EXPECT_EQ(nested_stop.visits.size(), 3u); // z.json is not visited
}

TEST(FileDir, WalkListsFoldersTooLargeForOneReadOfTheirEntries) {
    // 400 names of 60 characters: about 32 KiB of directory records, which the system hands over in
    // several reads.
    TempDir dir;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 400; ++i) {
        char name[64];
        // The name has 3 + 1 + 51 + 5 = 60 characters and fits the array with its NUL. The number
        // is padded to three digits, so name order equals counting order and the expected list
        // needs no sorting.
        snprintf(name, sizeof name, "%03d-%s.json", i, std::string(51, 'n').c_str());
        ASSERT_TRUE(test_write_text(dir.file(name), "{}"));
        expected.emplace_back(dir.file(name), name);
    }
    WalkLog log;
    ASSERT_TRUE(file_dir_walk(dir.path().c_str(), _walk_record, &log));
    EXPECT_EQ(log.visits, expected);
    // A file is no folder to walk.
    EXPECT_FALSE(file_dir_walk(expected[0].first.c_str(), _walk_record, &log));
}

TEST(FileDir, WalkVisitsOnlyRegularFilesAndFollowsLinks) {
    TempDir dir;
    ASSERT_TRUE(test_write_text(dir.file("a.json"), "{}"));
    ASSERT_EQ(mkfifo(dir.file("pipe.json").c_str(), 0600), 0);
    // The link is visited under its own name, so the file behind it counts twice. The FIFO and the
    // dangling link are passed over without failing the walk.
    ASSERT_EQ(symlink(dir.file("a.json").c_str(), dir.file("link.json").c_str()), 0);
    ASSERT_EQ(symlink(dir.file("missing").c_str(), dir.file("dangling.json").c_str()), 0);

    WalkLog log;
    ASSERT_TRUE(file_dir_walk(dir.path().c_str(), _walk_record, &log));
    std::vector<std::pair<std::string, std::string>> expected{
        {dir.file("a.json"), "a.json"},
        {dir.file("link.json"), "link.json"},
    };
    EXPECT_EQ(log.visits, expected);
}

TEST(FileDir, WalkFollowsLinksOnlyInsideTheFolderAndNeverRound) {
    // Only the second folder is walked. This one holds the link targets, so a visit to any of its
    // files would mean that a link was followed out.
    TempDir outside;
    ASSERT_TRUE(test_write_text(outside.file("secret.json"), "{}"));
    ASSERT_TRUE(_make_dir(outside.file("shared")));
    ASSERT_TRUE(test_write_text(outside.file("shared/s.json"), "{}"));
    TempDir dir;
    ASSERT_TRUE(_make_dir(dir.file("sub")));
    ASSERT_TRUE(test_write_text(dir.file("sub/c.json"), "{}"));
    // Two links to the folder itself and one to its parent: each would make the walk endless.
    ASSERT_EQ(symlink(".", dir.file("sub/here").c_str()), 0);
    // A relative link is resolved from the folder that holds it, so from sub the target ".." is
    // the walked folder itself.
    ASSERT_EQ(symlink("..", dir.file("sub/up").c_str()), 0);
    ASSERT_EQ(symlink(".", dir.file("self").c_str()), 0);
    // Links out of the folder, absolute and relative, to a file and to a folder.
    ASSERT_EQ(symlink(outside.file("secret.json").c_str(), dir.file("abs.json").c_str()), 0);
    // Steps up from the walked folder and down into the other one by its last name. The link
    // reaches its file only when both temporary folders share a parent.
    std::string relative = "../" + outside.path().substr(outside.path().rfind('/') + 1) + "/secret.json";
    ASSERT_EQ(symlink(relative.c_str(), dir.file("rel.json").c_str()), 0);
    ASSERT_EQ(symlink(outside.file("shared").c_str(), dir.file("shared").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", dir.file("passwd.json").c_str()), 0);
    // A link to a file inside stays.
    ASSERT_EQ(symlink("sub/c.json", dir.file("alias.json").c_str()), 0);

    WalkLog log;
    ASSERT_TRUE(file_dir_walk(dir.path().c_str(), _walk_record, &log));
    // One file appears under both of its names: visiting it through the link does not suppress the
    // visit at its real place.
    std::vector<std::pair<std::string, std::string>> expected{
        {dir.file("alias.json"), "alias.json"},
        {dir.file("sub/c.json"), "sub/c.json"},
    };
    EXPECT_EQ(log.visits, expected);
}

TEST(FileDir, WalkRefusesBadArgumentsAndSkipsOverlongPaths) {
    TempDir dir;
    WalkLog log;
    EXPECT_FALSE(file_dir_walk(nullptr, _walk_record, &log));
    EXPECT_FALSE(file_dir_walk(dir.path().c_str(), nullptr, &log));
    EXPECT_FALSE(file_dir_walk("", _walk_record, &log));
    EXPECT_FALSE(file_dir_walk(dir.file("missing").c_str(), _walk_record, &log));
    EXPECT_FALSE(file_dir_walk(std::string(512, 'p').c_str(), _walk_record, &log));
    // None of the refused calls may have reached the callback before failing.
    EXPECT_TRUE(log.visits.empty());

    // A file whose full path would exceed 511 characters is skipped; its neighbour is visited.
    std::string deep = dir.path();
    // Each round adds 21 characters until at least 481 are reached. From a short start the path
    // ends with 481 to 501 characters, leaving 9 to 29 for the name that brings the whole to 511.
    while (deep.size() < 511 - 30) {
        deep += "/" + std::string(20, 'd');
    }
    ASSERT_TRUE(file_dir_recursive_create(deep.c_str()));
    std::string fits(511 - deep.size() - 1, 'f');
    std::string too_long = fits + "g";
    ASSERT_TRUE(test_write_text(deep + "/" + fits, ""));
    // The system accepts this path of 512 characters, so it is the walk's own limit that leaves
    // the file out.
    ASSERT_TRUE(test_write_text(deep + "/" + too_long, ""));
    ASSERT_TRUE(file_dir_walk(dir.path().c_str(), _walk_record, &log));
    ASSERT_EQ(log.visits.size(), 1u);
    EXPECT_EQ(log.visits[0].first, deep + "/" + fits);
}

// ---------------------------------------------------------------------------------------------
// Standard input
//
// The reader owns fd 0 for the rest of the process, so each case runs in a child process (a
// death-test child) whose standard input is a pipe or a pseudo-terminal. A case returns an
// error text, empty on success; the child exits 0 on success and 1 after printing the error.

namespace {

// A case gets the write end of the pipe and may close it to produce the end of input.
typedef std::string (*StdinCase)(int write_fd);

// Puts the read end of a new pipe on descriptor 0 before the case makes its first call to the
// reader. Each path leaves through _exit, so the function never returns into the test and the exit
// code alone carries the verdict.
[[noreturn]] void _run_with_stdin_pipe(StdinCase body) {
    int fds[2];
    if (pipe(fds) != 0 || dup2(fds[0], STDIN_FILENO) < 0) {
        fprintf(stderr, "pipe setup failed\n");
        _exit(1);
    }
    close(fds[0]);
    std::string error = body(fds[1]);
    if (!error.empty()) {
        fprintf(stderr, "%s\n", error.c_str());
        _exit(1);
    }
    _exit(0);
}

// Follows the convention of the cases: empty text means success. The terminating NUL is not sent,
// and a short write counts as failure.
std::string _write_text(int fd, const char *text) {
    size_t len = strlen(text);
    return write(fd, text, len) == static_cast<ssize_t>(len) ? "" : "write failed";
}

// Returns the failed condition as text from the enclosing function, so it fits only functions that
// return std::string. The do-while wrapper makes it a single statement, also after an if without
// braces.
#define CHECK_CHILD(cond)                                                                                              \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            return std::string("line ") + std::to_string(__LINE__) + ": " #cond;                                       \
        }                                                                                                              \
    } while (0)

std::string _case_line_reads(int write_fd) {
    CHECK_CHILD(_write_text(write_fd, "abcdef\nxy\r\n\r\nlast").empty());
    // Closing the write end lets "last", which has no newline, finish at the end of input; with
    // the pipe open that line could end only by timeout.
    close(write_fd);
    char buf[64];
    // A buffer of 4 holds three characters and the NUL, so "abcdef" gives "abc" and the next call
    // starts at "xy".
    CHECK_CHILD(file_stdin_line_read(buf, 4, 5000) == 1);
    CHECK_CHILD(strcmp(buf, "abc") == 0); // the rest of the line is dropped
    CHECK_CHILD(file_stdin_line_read(buf, sizeof(buf), 5000) == 1);
    CHECK_CHILD(strcmp(buf, "xy") == 0); // '\r' is dropped
    CHECK_CHILD(file_stdin_line_read(buf, sizeof(buf), 5000) == 1);
    CHECK_CHILD(strcmp(buf, "") == 0); // an empty line is a line
    CHECK_CHILD(file_stdin_line_read(buf, sizeof(buf), 5000) == 1);
    CHECK_CHILD(strcmp(buf, "last") == 0); // cut short by the end of input
    // Old text in the buffer proves that a call which meets the end of input clears it.
    strcpy(buf, "junk");
    CHECK_CHILD(file_stdin_line_read(buf, sizeof(buf), 5000) == -1);
    CHECK_CHILD(buf[0] == '\0');
    char c = 0;
    CHECK_CHILD(file_stdin_char_read(&c, 5000) == -1);
    return "";
}

// Separates the three results of the readers: 1 for data, 0 when time runs out, and -1 for the end
// of input or an unusable argument. The write end stays open until the last checks, since closing
// it earlier would turn the timeouts into -1.
std::string _case_char_reads_and_timeouts(int write_fd) {
    char c = 0;
    CHECK_CHILD(file_stdin_char_read(nullptr, 0) == -1);
    CHECK_CHILD(file_stdin_char_read(&c, 0) == 0); // no input yet: returns at once
    CHECK_CHILD(_write_text(write_fd, "xy").empty());
    // Both characters arrive in one write but are handed out one per call. The long timeout is
    // only an upper bound, because waiting input returns sooner.
    CHECK_CHILD(file_stdin_char_read(&c, 5000) == 1 && c == 'x');
    CHECK_CHILD(file_stdin_char_read(&c, 5000) == 1 && c == 'y');
    CHECK_CHILD(file_stdin_char_read(&c, 0) == 0);

    char buf[16];
    CHECK_CHILD(file_stdin_line_read(nullptr, 16, 0) == -1);
    CHECK_CHILD(file_stdin_line_read(buf, 0, 0) == -1);
    strcpy(buf, "junk");
    // A timeout with nothing received clears the buffer as well, so stale text cannot pass for a
    // line.
    CHECK_CHILD(file_stdin_line_read(buf, sizeof(buf), 0) == 0);
    CHECK_CHILD(buf[0] == '\0');
    // A partial line that is not completed in time comes back as it stands.
    CHECK_CHILD(_write_text(write_fd, "par").empty());
    CHECK_CHILD(file_stdin_line_read(buf, sizeof(buf), 500) == 1);
    CHECK_CHILD(strcmp(buf, "par") == 0);

    // The partial line was already handed out, so closing leads straight to -1 and "par" does not
    // come back.
    close(write_fd);
    CHECK_CHILD(file_stdin_char_read(&c, 5000) == -1);
    CHECK_CHILD(file_stdin_line_read(buf, sizeof(buf), 5000) == -1);
    return "";
}

// Raw mode is a terminal setting and a pipe has none, so switching it on and switching it off must
// both report failure.
std::string _case_raw_mode_needs_a_terminal(int) {
    CHECK_CHILD(!file_stdin_raw_mode_set(true));
    CHECK_CHILD(!file_stdin_raw_mode_set(false));
    return "";
}

} // namespace

class FileStdin : public ::testing::Test {
protected:
    // In the threadsafe style the death test runs the test program again for its child instead of
    // continuing in a plain fork. The style has to be set before EXPECT_EXIT is reached.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FileStdin, LineReads) {
    EXPECT_EXIT(_run_with_stdin_pipe(_case_line_reads), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileStdin, CharReadsAndTimeouts) {
    EXPECT_EXIT(_run_with_stdin_pipe(_case_char_reads_and_timeouts), ::testing::ExitedWithCode(0), "");
}

TEST_F(FileStdin, RawModeNeedsATerminal) {
    EXPECT_EXIT(_run_with_stdin_pipe(_case_raw_mode_needs_a_terminal), ::testing::ExitedWithCode(0), "");
}

namespace {

// The ways in which the grandchild ends while its terminal is raw: through exit, by a signal with
// its default action, and by a signal for which the process has its own handler. The settings must
// come back in each case.
enum class PtyEnd { exit_normally, sigterm_default, sigint_own_handler };

bool _cooked(int fd) {
    termios t;
    return tcgetattr(fd, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
}

// Not the plain opposite of _cooked: with only one of the two flags set, or when the settings
// cannot be read, both checks are false.
bool _raw(int fd) {
    termios t;
    return tcgetattr(fd, &t) == 0 && !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
}

// In a grandchild with the terminal's slave side as standard input: the reader switches the
// terminal to raw input, a key without a newline is read, then the process ends as `end` says.
[[noreturn]] void _pty_grandchild(int master, int slave, PtyEnd end) {
    if (dup2(slave, STDIN_FILENO) < 0) {
        // Codes 10 to 15 tell the failed steps apart. The parent prints the raw wait status, in
        // which code 12 appears on Linux as 0xc00.
        _exit(10);
    }
    if (end == PtyEnd::sigint_own_handler) {
        // Installed before the first call to the reader, which must not displace it: code 7 shows
        // that it ran. _exit skips exit handlers, so restoring the terminal at exit cannot help on
        // this path.
        signal(SIGINT, [](int) { _exit(7); });
    }
    char c = 0;
    // No key has been typed, so 0 is the expected result; the call is there to start the reader.
    if (file_stdin_char_read(&c, 0) != 0) {
        _exit(11);
    }
    // The switch to raw input may follow after the call has returned, so it is polled in steps of
    // one millisecond, for about five seconds at least.
    for (int i = 0; i < 5000 && !_raw(STDIN_FILENO); ++i) {
        usleep(1000);
    }
    if (!_raw(STDIN_FILENO)) {
        _exit(12);
    }
    // What is written to the master side arrives at the slave side as typed input.
    if (write(master, "k", 1) != 1 || file_stdin_char_read(&c, 5000) != 1 || c != 'k') {
        _exit(13); // raw input delivers a key without waiting for a newline
    }
    // Switching back and forth keeps the original settings for the end of the process.
    if (!file_stdin_raw_mode_set(false) || !_cooked(STDIN_FILENO) || !file_stdin_raw_mode_set(true)) {
        _exit(14);
    }
    // The terminal is raw again at this point, so each way of ending has something to restore.
    switch (end) {
    case PtyEnd::exit_normally:
        // This has to be exit and not _exit, because only exit runs the registered exit handlers.
        exit(0);
    case PtyEnd::sigterm_default:
        raise(SIGTERM);
        break;
    case PtyEnd::sigint_own_handler:
        raise(SIGINT);
        break;
    }
    // Reached only if a raised signal did not end the process.
    _exit(15);
}

// Leaves the reading to a grandchild, because someone has to outlive the reader to see what state
// it left the terminal in.
[[noreturn]] void _run_with_pty(PtyEnd end) {
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of this process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        fprintf(stderr, "no pseudo-terminal\n");
        _exit(1);
    }
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    // The terminal must start cooked, or finding it cooked at the end would prove nothing.
    if (slave < 0 || !_cooked(slave)) {
        fprintf(stderr, "pseudo-terminal slave unusable\n");
        _exit(1);
    }
    pid_t pid = fork();
    if (pid == 0) {
        _pty_grandchild(master, slave, end);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        fprintf(stderr, "fork failed\n");
        _exit(1);
    }
    bool ended_right = false;
    switch (end) {
    case PtyEnd::exit_normally:
        ended_right = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        break;
    case PtyEnd::sigterm_default:
        // The process must die of the signal itself. An exit code would mean that the restoring
        // step had swallowed SIGTERM.
        ended_right = WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
        break;
    case PtyEnd::sigint_own_handler:
        ended_right = WIFEXITED(status) && WEXITSTATUS(status) == 7;
        break;
    }
    if (!ended_right) {
        fprintf(stderr, "grandchild status %#x\n", status);
        _exit(1);
    }
    // This process kept its own slave descriptor open, so the settings can still be read after the
    // grandchild is gone.
    if (!_cooked(slave)) {
        fprintf(stderr, "terminal left in raw mode\n");
        _exit(1);
    }
    _exit(0);
}

} // namespace

TEST_F(FileStdin, TerminalSettingsComeBackAtExitAndOnSignals) {
    // Each way of ending gets its own child and its own terminal, so one failure cannot disturb
    // the next.
    for (PtyEnd end : {PtyEnd::exit_normally, PtyEnd::sigterm_default, PtyEnd::sigint_own_handler}) {
        SCOPED_TRACE(static_cast<int>(end));
        EXPECT_EXIT(_run_with_pty(end), ::testing::ExitedWithCode(0), "");
    }
}
