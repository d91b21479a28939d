/*
 * Drives a record log on real files in a temporary directory and checks three views of it: the
 * file's bytes, the log's in-memory index, and what the log reports through return values, log
 * lines and callbacks. Most tests save records, close the log or damage its file, then open it
 * again and compare the payloads, which payload_of can rebuild from a seed. Write, sync, rename
 * and allocation failures come from a fault function installed by FaultGuard, and retry times from
 * a clock held by ClockGuard. Both hooks are global, so a guard has to be in place before the step
 * it should affect and gone before the log is expected to work again.
 */
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/reclog.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The log's functions take a key as a pointer to three words. Wrapping the array in a struct lets
// it be returned by value, and key_of(1).w can go straight into a call because the temporary lives
// until the whole expression has ended.
struct Key {
    uint32_t w[3];
};

// Words left out are zero, so key_of(1) is {1, 0, 0} and differs from key_of(1, 1) in the second
// word alone.
Key key_of(uint32_t a, uint32_t b = 0, uint32_t c = 0) {
    return Key{{a, b, c}};
}

// Deterministic bytes that differ for every seed.
Bytes payload_of(uint32_t seed, uint32_t size) {
    // The size has no influence on the bytes: a shorter payload of the same seed is a prefix of a
    // longer one. Versions that must be told apart therefore need different seeds, not just
    // different sizes.
    Bytes out(size);
    // Unsigned arithmetic wraps, and the multiplier is odd, so two different seeds never start
    // from the same x.
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat after very short
        // periods.
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

// A missing file gives UINT64_MAX and an empty one gives 0, so callers can tell the two apart.
uint64_t file_size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

Bytes file_bytes(const std::string &path) {
    std::string text = test_read_text(path);
    return Bytes(text.begin(), text.end());
}

// A failed ASSERT in a helper leaves the helper only, not the test that called it. It also needs a
// void function, which is why this one returns nothing.
void file_bytes_set(const std::string &path, const Bytes &bytes) {
    ASSERT_TRUE(test_write_text(path, std::string(bytes.begin(), bytes.end())));
}

// The hash comes from the caller: reclog_save is handed it beside the payload. Here it is always
// the true hash of the bytes, so a later mismatch between the two means that the stored payload
// changed.
bool save(reclog_t *log, Key k, const Bytes &p, uint32_t extra = 0) {
    return reclog_save(log, k.w, p.data(), static_cast<uint32_t>(p.size()), reclog_hash(p.data(), p.size()), extra);
}

// Copies the loaded bytes into a vector and frees the log's buffer at once, so tests can compare
// payloads without owning memory. No value means that the log gave no payload for the key, which
// is different from an empty vector.
std::optional<Bytes> load(reclog_t *log, Key k) {
    uint32_t size = 0;
    void *data = reclog_load_alloc(log, k.w, &size, nullptr);
    if (!data) {
        return std::nullopt;
    }
    Bytes out(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size);
    mem_free(data);
    return out;
}

// Counts the keys in the index, not the records in the file: superseded records are left out, and
// so are removed ones although their bytes may still be there.
uint32_t walk_count(reclog_t *log) {
    uint32_t n = 0;
    reclog_index_walk(
        log,
        [](const reclog_entry_view_t *, void *user) {
            // Returning true asks for the next entry; false would end the walk after this one.
            ++*static_cast<uint32_t *>(user);
            return true;
        },
        &n);
    return n;
}

// Installs a fault function for the guard's lifetime; it decides per step whether that step fails.
class FaultGuard {
public:
    // The guard registers its own address as the user pointer, and the lambda without captures
    // turns that back into a call of fn_. The function runs on whichever thread reaches a step, so
    // one used with several threads must be ready for concurrent calls.
    explicit FaultGuard(std::function<bool(uint32_t step, uint64_t offset)> fn) : fn_(std::move(fn)) {
        reclog_test_fault_set([](uint32_t step, uint64_t offset,
                                 void *user) { return static_cast<FaultGuard *>(user)->fn_(step, offset); },
                              this);
    }
    // Clears the hook instead of restoring an earlier one, so guards must follow each other and
    // not nest: an inner guard's end would also switch off the outer one.
    ~FaultGuard() { reclog_test_fault_set(nullptr, nullptr); }
    // The hook holds the address of this object; a copy would be a second guard whose end clears
    // the hook while the first still counts on it.
    FaultGuard(const FaultGuard &) = delete;
    FaultGuard &operator=(const FaultGuard &) = delete;

private:
    std::function<bool(uint32_t, uint64_t)> fn_;
};

// The clock that spaces a read-only log's retries, moved by the test, for the guard's lifetime.
class ClockGuard {
public:
    // The current time is read through the guard's address on each call, so a test moves the log's
    // clock by adding to now. Members are initialised before the constructor's body, so now is
    // already set when the hook is installed.
    ClockGuard() {
        reclog_test_clock_set([](void *user) { return static_cast<ClockGuard *>(user)->now.load(); }, this);
    }
    ~ClockGuard() { reclog_test_clock_set(nullptr, nullptr); }
    ClockGuard(const ClockGuard &) = delete;
    ClockGuard &operator=(const ClockGuard &) = delete;

    // Milliseconds, in the unit of RECLOG_RETRY_MS. The value stands still unless a test adds to
    // it, so "one millisecond before the retry" is exact however slowly the test runs.
    std::atomic<uint64_t> now{1000000};
};

// How often a line occurs in a text.
size_t count_of(const std::string &text, const std::string &line) {
    // The search goes on one character after each hit, so overlapping occurrences count
    // separately. Tests use this to prove that a message came exactly once, which a plain find
    // cannot show.
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++n;
    }
    return n;
}

// Fails every step of one kind.
FaultGuard *fail_step(uint32_t which) {
    // The caller owns the guard. Holding it in a unique_ptr ends the fault with the scope, and
    // lets a test keep a null pointer in the runs where the step should succeed.
    return new FaultGuard([which](uint32_t step, uint64_t) { return step == which; });
}

// Each test gets its own fixture and so its own folder, log path and default options. Tests change
// single option fields before they call open().
class RecLog : public ::testing::Test {
protected:
    // Must be declared before path, whose initialiser calls dir.file(); members are initialised in
    // the order of declaration.
    TempDir dir;
    std::string path = dir.file("chunks.hmr");
    // A nine-byte tag, with the numeric options at zero and no callbacks. With these defaults a
    // file of unknown format is refused, and no size budget applies.
    reclog_options_t options{"chunks-v3", 9, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

    reclog_t *open() { return reclog_create(path.c_str(), &options); }

    // Three records (payloads of 40, 50 and 45 bytes) and their offsets.
    std::vector<uint64_t> make_three() {
        reclog_t *log = open();
        // EXPECT and not ASSERT, since ASSERT returns without a value and this function has to
        // return the offsets.
        EXPECT_NE(log, nullptr);
        EXPECT_TRUE(save(log, key_of(1), payload_of(1, 40)));
        EXPECT_TRUE(save(log, key_of(2), payload_of(2, 50)));
        EXPECT_TRUE(save(log, key_of(3), payload_of(3, 45)));
        reclog_destroy(log);
        // A record is a 32-byte header followed by its payload, so the records start at 32, 104
        // and 186. The fourth entry, 263, is the end of the last record and thus the file's size.
        // Tests use neighbouring entries as the bounds of one record: record 2 is the 82 bytes
        // from off[1] to off[2].
        return {32, 32 + 72, 32 + 72 + 82, 32 + 72 + 82 + 77};
    }

    // The wording a damaged range is reported with. The length covers headers as well as payloads,
    // so a wholly damaged record 2 of make_three reads "at 104 (82 bytes)".
    std::string damage_line(uint64_t offset, uint64_t length) const {
        return "'" + path + "' is damaged at " + std::to_string(offset) + " (" + std::to_string(length) + " bytes)";
    }
    std::string kept_line(uint64_t bytes, int n) const {
        return "Kept " + std::to_string(bytes) + " damaged bytes of '" + path + "' in '" + side_path(n) +
               "'; compacting";
    }
    // Side files are numbered from 1 and existing ones are not overwritten. A test that opens
    // damaged files in a loop must either expect rising numbers or delete the earlier side files
    // first.
    std::string side_path(int n) const { return path + ".damaged." + std::to_string(n); }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Creating and opening

TEST_F(RecLog, NewPathHoldsOnlyTheHeaderAndReopensWithoutWork) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    reclog_destroy(log);

    // The whole 32-byte header is compared: the magic in bytes 0 to 3, the version in byte 4, the
    // tag's length in byte 6, and the tag from byte 8. Everything after the nine tag bytes must be
    // zero up to byte 31.
    Bytes expected(32, 0);
    memcpy(expected.data(), "HMRL", 4);
    expected[4] = 1;
    expected[6] = 9;
    memcpy(expected.data() + 8, "chunks-v3", 9);
    EXPECT_EQ(file_bytes(path), expected);

    log_capture_begin();
    log = open();
    std::string logged = log_capture_end();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(walk_count(log), 0u);
    // An intact log opens without a message, and the byte comparison below shows that opening it
    // wrote nothing new either.
    EXPECT_EQ(logged, "");
    reclog_destroy(log);
    EXPECT_EQ(file_bytes(path), expected);
}

// Arguments are checked before the file is created, so a mistaken call leaves neither a file nor a
// log line behind.
TEST_F(RecLog, BadArgumentsGiveNullWithoutTouchingTheDisk) {
    const char tag[] = "t";
    // The header has 24 bytes for the tag (32 less the 8 in front of it), so 25 is the first
    // length refused. The array really holds two bytes, which means that the length has to be
    // rejected before the tag is read.
    reclog_options_t too_long{tag, 25, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    reclog_options_t no_tag{nullptr, 3, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    log_capture_begin();
    EXPECT_EQ(reclog_create(nullptr, &options), nullptr);
    EXPECT_EQ(reclog_create(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(reclog_create(path.c_str(), &too_long), nullptr);
    EXPECT_EQ(reclog_create(path.c_str(), &no_tag), nullptr);
    EXPECT_EQ(log_capture_end(), "");
    // UINT64_MAX is how file_size_of says that no file exists.
    EXPECT_FALSE(file_size_of(path) != UINT64_MAX);
    // The arguments are fine here but the parent folder does not exist; the log does not create it
    // and the call gives null.
    EXPECT_EQ(reclog_create(dir.file("missing/x.hmr").c_str(), &options), nullptr);

    // A null tag is allowed together with length 0. What no_tag gets wrong is the pair of a null
    // pointer and a length of 3.
    reclog_options_t empty_tag{nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
    reclog_t *log = reclog_create(path.c_str(), &empty_tag);
    ASSERT_NE(log, nullptr);
    reclog_destroy(log);
    reclog_destroy(nullptr);
}

// Each damaged header goes through the three policies in turn: refuse and leave the file alone,
// truncate it, or move it aside and begin a new one.
TEST_F(RecLog, UnknownFormatIsRefusedOrStartedFresh) {
    reclog_t *good = open();
    ASSERT_NE(good, nullptr);
    EXPECT_TRUE(save(good, key_of(1), payload_of(1, 10)));
    reclog_destroy(good);
    const Bytes valid = file_bytes(path);

    struct Case {
        const char *name;
        std::function<void(Bytes &)> damage;
    };
    // One header field is broken per case, so each check must work by itself. Twenty bytes are
    // less than the header, and the last case shows that even an unused padding byte has to be
    // zero.
    const Case cases[] = {
        {"short file", [](Bytes &b) { b.resize(20); }}, {"magic", [](Bytes &b) { b[0] = 'X'; }},
        {"version", [](Bytes &b) { b[4] = 2; }},        {"tag length", [](Bytes &b) { b[6] = 8; }},
        {"tag", [](Bytes &b) { b[8] = 'C'; }},          {"padding", [](Bytes &b) { b[31] = 1; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes damaged = valid;
        c.damage(damaged);

        file_bytes_set(path, damaged);
        // Set again for every case, because the previous one left the option at 1.
        options.start_fresh = 0;
        log_capture_begin();
        EXPECT_EQ(open(), nullptr);
        EXPECT_NE(log_capture_end().find("'" + path + "' has an unknown format; refusing to touch it"),
                  std::string::npos);
        // Refusing means not a byte changed, so the file can still be examined or opened by a
        // program that knows its format.
        EXPECT_EQ(file_bytes(path), damaged);

        options.start_fresh = 1;
        log_capture_begin();
        reclog_t *log = open();
        EXPECT_NE(log_capture_end().find("'" + path + "' has an unknown format; starting fresh"), std::string::npos);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(walk_count(log), 0u);
        EXPECT_EQ(file_size_of(path), 32u);
        EXPECT_EQ(reclog_damage_found(log, nullptr, nullptr), 0u) << "a cache is truncated without a word";
        reclog_destroy(log);

        // Kept whole first: the damaged file moves aside and the open says so.
        file_bytes_set(path, damaged);
        // Adds to start_fresh, which is still 1 from the step above: the log starts empty either
        // way, and keep_unknown decides whether the old file survives under another name.
        options.keep_unknown = 1;
        log_capture_begin();
        log = open();
        EXPECT_NE(log_capture_end().find("'" + path + "' has an unknown format; kept as '" + path +
                                         ".damaged.1', starting fresh"),
                  std::string::npos);
        options.keep_unknown = 0;
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(file_bytes(path + ".damaged.1"), damaged);
        EXPECT_EQ(file_size_of(path), 32u);
        const char *kept = nullptr;
        bool whole = false;
        // The count is the size of the entire old file, 20 bytes in the short case and 74 in the
        // others: a 32-byte header and one record of 32 + 10.
        EXPECT_EQ(reclog_damage_found(log, &kept, &whole), damaged.size());
        EXPECT_EQ(std::string(kept), path + ".damaged.1");
        // True says that the side file is the whole former log and not a range cut out of it.
        EXPECT_TRUE(whole);
        reclog_destroy(log);
        // Without this the next case would find number 1 taken, and its file would be kept under
        // another name.
        std::filesystem::remove(path + ".damaged.1");
    }
}

// ---------------------------------------------------------------------------------------------
// Saving, loading, removing

TEST_F(RecLog, OverwritesKeepTheNewestAndReopenIndexesTheLastRecord) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    // The largest value in the middle word checks that no key word is reserved as a marker for an
    // empty or removed entry.
    const Key a = key_of(7, 0xFFFFFFFFu, 3);
    for (uint32_t v = 1; v <= 3; ++v) {
        ASSERT_TRUE(save(log, a, payload_of(v, 100), v * 10));
    }
    // Saving appends: three versions of 32 + 100 bytes each stand behind the header, 428 bytes in
    // all, while the index knows the last one only.
    EXPECT_EQ(file_size_of(path), 32u + 3 * 132);
    EXPECT_EQ(walk_count(log), 1u);
    uint64_t hash = 0;
    uint32_t extra = 0;
    ASSERT_TRUE(reclog_entry_get(log, a.w, &hash, &extra));
    Bytes newest = payload_of(3, 100);
    EXPECT_EQ(hash, reclog_hash(newest.data(), newest.size()));
    EXPECT_EQ(extra, 30u);
    // Both results are optional; with two null pointers the call only asks whether the key exists.
    EXPECT_TRUE(reclog_entry_get(log, a.w, nullptr, nullptr));
    uint32_t size = 0;
    void *data = reclog_load_alloc(log, a.w, &size, &extra);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(Bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size), newest);
    EXPECT_EQ(extra, 30u);
    mem_free(data);
    // Keys that differ in one word only are distinct.
    EXPECT_FALSE(reclog_entry_get(log, key_of(7, 0xFFFFFFFFu, 4).w, nullptr, nullptr));

    // The live bytes are one record: the compaction leaves exactly that.
    log_capture_begin();
    // Leaves the header and one record, 32 + 132 = 164 bytes. The two older versions are dropped
    // because the index no longer points to them.
    EXPECT_TRUE(reclog_compact(log));
    EXPECT_NE(log_capture_end().find("Compacted '" + path + "': 428 -> 164 bytes (1 records)"), std::string::npos);
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, a), newest);
    reclog_destroy(log);
}

// A removal leaves no mark in the file. The next open therefore finds the record again, unless a
// compaction has rewritten the file from the index in between.
TEST_F(RecLog, RemovalIsInMemoryUntilACompaction) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(save(log, key_of(1), payload_of(1, 64)));
    ASSERT_TRUE(save(log, key_of(2), payload_of(2, 64)));
    reclog_entry_remove(log, key_of(1).w);
    reclog_entry_remove(log, key_of(9).w); // unknown keys are ignored
    EXPECT_FALSE(reclog_entry_get(log, key_of(1).w, nullptr, nullptr));
    EXPECT_FALSE(load(log, key_of(1)));
    EXPECT_EQ(load(log, key_of(2)), payload_of(2, 64));
    reclog_destroy(log);

    log = open(); // the removed key comes back from the file
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, key_of(1)), payload_of(1, 64));
    reclog_entry_remove(log, key_of(1).w);
    // Copies the records the index knows. Key 1 was removed from it just before, so its 96 bytes
    // are not carried over and this time the removal lasts.
    ASSERT_TRUE(reclog_compact(log));
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_FALSE(load(log, key_of(1)));
    EXPECT_EQ(load(log, key_of(2)), payload_of(2, 64));
    EXPECT_EQ(file_size_of(path), 32u + 96);
    reclog_destroy(log);
}

TEST_F(RecLog, PayloadSizeLimitsAndNullArguments) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    // One byte more than the limit, so the same buffer serves for the refused sizes and, cut by
    // one byte, for the largest accepted one.
    Bytes big = payload_of(5, RECLOG_PAYLOAD_MAX + 1);
    // A payload of size 0 is refused, even with a valid pointer.
    EXPECT_FALSE(reclog_save(log, key_of(1).w, big.data(), 0, 0, 0));
    EXPECT_FALSE(reclog_save(log, key_of(1).w, big.data(), RECLOG_PAYLOAD_MAX + 1, 0, 0));
    EXPECT_FALSE(reclog_save(log, key_of(1).w, nullptr, 4, 0, 0));
    EXPECT_FALSE(reclog_save(log, nullptr, big.data(), 4, 0, 0));
    EXPECT_FALSE(reclog_save(nullptr, key_of(1).w, big.data(), 4, 0, 0));
    // The bare header is left: a refused save must not reserve or write any space.
    EXPECT_EQ(file_size_of(path), 32u);

    big.resize(RECLOG_PAYLOAD_MAX);
    ASSERT_TRUE(save(log, key_of(1), big));
    EXPECT_EQ(load(log, key_of(1)), big);
    uint32_t size;
    // The size is a required result, unlike the last argument, because without it the caller could
    // not tell how many bytes it was given.
    EXPECT_EQ(reclog_load_alloc(log, key_of(1).w, nullptr, nullptr), nullptr);
    EXPECT_EQ(reclog_load_alloc(nullptr, key_of(1).w, &size, nullptr), nullptr);
    EXPECT_FALSE(reclog_entry_get(nullptr, key_of(1).w, nullptr, nullptr));
    reclog_entry_remove(nullptr, key_of(1).w);
    // The null log is noticed before the callback is needed, so a null callback does no harm here.
    reclog_index_walk(nullptr, nullptr, nullptr);
    EXPECT_FALSE(reclog_flush(nullptr));
    EXPECT_FALSE(reclog_compact(nullptr));
    reclog_destroy(log);

    // The scan at open applies the size limit as well; a record of exactly RECLOG_PAYLOAD_MAX has
    // to pass it, not just the save.
    log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, key_of(1)), big);
    reclog_destroy(log);
}

TEST_F(RecLog, IndexWalkVisitsEveryLiveKeyAndStopsOnRequest) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(save(log, key_of(i, i + 1, i + 2), payload_of(i, 8)));
    }
    // The removed key lies in the middle, so the walk has to step over a removed entry and go on
    // instead of ending there.
    reclog_entry_remove(log, key_of(4, 5, 6).w);
    std::vector<reclog_entry_view_t> seen;
    reclog_index_walk(
        log,
        [](const reclog_entry_view_t *e, void *user) {
            static_cast<std::vector<reclog_entry_view_t> *>(user)->push_back(*e);
            return true;
        },
        &seen);
    // The walk promises no order, so the entries are ticked off by key below. Nine entries that
    // tick off nine different keys leave no room for a duplicate.
    ASSERT_EQ(seen.size(), 9u);
    std::vector<bool> found(10, false);
    for (const reclog_entry_view_t &e : seen) {
        ASSERT_LT(e.key[0], 10u);
        EXPECT_EQ(e.key[1], e.key[0] + 1);
        EXPECT_EQ(e.key[2], e.key[0] + 2);
        // Every record here takes 32 + 8 = 40 bytes and they were saved in key order: key 3, for
        // example, starts at 32 + 120 = 152.
        EXPECT_EQ(e.offset, 32u + 40 * e.key[0]);
        found[e.key[0]] = true;
    }
    EXPECT_FALSE(found[4]);

    uint32_t visits = 0;
    reclog_index_walk(
        log,
        [](const reclog_entry_view_t *, void *user) {
            ++*static_cast<uint32_t *>(user);
            return false;
        },
        &visits);
    // The callback returned false at once, so one visit is right although nine keys are live.
    EXPECT_EQ(visits, 1u);
    reclog_destroy(log);
}

// Stresses the index by filling and emptying it repeatedly and then growing it, and checks that
// none of this mixes up or loses a key.
TEST_F(RecLog, ManyKeysSurviveIndexGrowthRemovalAndReopen) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    // Churn through removed slots (rebuilds at the same capacity), then grow well past 256.
    for (uint32_t round = 0; round < 4; ++round) {
        // At most 150 keys are live at a time, but the 600 saved over four rounds are all
        // different, so entries of removed keys would fill the index if they were never cleared
        // out.
        for (uint32_t i = 0; i < 150; ++i) {
            ASSERT_TRUE(save(log, key_of(1000 + round, i), payload_of(i, 4)));
        }
        for (uint32_t i = 0; i < 150; ++i) {
            reclog_entry_remove(log, key_of(1000 + round, i).w);
        }
    }
    for (uint32_t i = 0; i < 5000; ++i) {
        // Some of these keys share their first word with the churned ones but not the second: key
        // 1000 here is (1000, 7000), while the churned keys have second words below 150. The two
        // sets never meet.
        ASSERT_TRUE(save(log, key_of(i, i * 7), payload_of(i, 4 + i % 13)));
    }
    EXPECT_EQ(walk_count(log), 5000u);
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    // 4 * 150 + 5000. As each key was saved once, nothing in the file is superseded and the open
    // has no reason to compact the old 600 away.
    EXPECT_EQ(walk_count(log), 5600u); // the 600 removed keys come back from the file
    for (uint32_t i = 0; i < 5000; ++i) {
        ASSERT_EQ(load(log, key_of(i, i * 7)), payload_of(i, 4 + i % 13)) << i;
    }
    reclog_destroy(log);
}

// Hashes are stored in the records and compared after a reopen, so the function is part of the
// file format. These are published FNV-1a values; the empty input gives the algorithm's start
// value, and a null pointer is fine when the size is 0.
TEST(RecLogHash, IsFnv1a64) {
    EXPECT_EQ(reclog_hash(nullptr, 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(reclog_hash("", 0), 0xcbf29ce484222325ull);
    EXPECT_EQ(reclog_hash("a", 1), 0xaf63dc4c8601ec8cull);
    EXPECT_EQ(reclog_hash("foobar", 6), 0x85944171f73967e8ull);
}

// ---------------------------------------------------------------------------------------------
// Compaction at open, budget

TEST_F(RecLog, SupersededBytesBeyondHalfTheLiveBytesCompactAtOpen) {
    // One live record of 100 bytes behind a dead one of 51 (compacts) or 50 bytes (does not).
    for (uint32_t dead : {51u, 50u}) {
        // With a live record of 100 bytes the bound is 50, and it must be exceeded: 51 superseded
        // bytes compact and 50 do not.
        SCOPED_TRACE(dead);
        unlink(path.c_str());
        reclog_t *log = open();
        ASSERT_NE(log, nullptr);
        // The 32-byte header counts as part of the record, so the payloads are 19 and 18 bytes.
        ASSERT_TRUE(save(log, key_of(1), payload_of(1, dead - 32)));
        ASSERT_TRUE(save(log, key_of(1), payload_of(2, 68)));
        reclog_destroy(log);
        ASSERT_EQ(file_size_of(path), 32u + dead + 100);

        log = open();
        ASSERT_NE(log, nullptr);
        // 132 is the header and the live record. 182 is 32 + 50 + 100, the file just as it was
        // written.
        EXPECT_EQ(file_size_of(path), dead == 51 ? 132u : 182u);
        EXPECT_EQ(load(log, key_of(1)), payload_of(2, 68));
        reclog_destroy(log);
    }
}

// A log that runs is held to the bound it is held to at open: reclog_compact_due says so exactly when the next
// open would compact it.
TEST_F(RecLog, ARunningLogIsDueForCompactionByTheOpenTimeRule) {
    // Each case is judged twice: by reclog_compact_due on the running log, and by whether the next
    // open shrinks the file. The two answers must agree.
    struct Case {
        const char *what;
        uint32_t dead;   // bytes of a superseded record in front of one live record of 100 bytes
        uint64_t budget; // 0 = none
        bool due;
    };
    // The budget covers the file header too. One live record of 100 bytes needs 132, so a budget
    // of 131 is exceeded while 132 fits exactly.
    const Case cases[] = {
        {"superseded bytes over half the live bytes", 51, 0, true},
        {"superseded bytes at half the live bytes", 50, 0, false},
        {"nothing superseded", 0, 0, false},
        {"live bytes over the budget", 0, 32 + 99, true},
        {"live bytes within the budget", 0, 32 + 100, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        options.size_budget = c.budget;
        reclog_t *log = open();
        ASSERT_NE(log, nullptr);
        EXPECT_FALSE(reclog_compact_due(log)) << "an empty log";
        // A record that is to be superseded takes at least 32 bytes for its header, so 0 stands
        // for no such record; the subtraction below would wrap around.
        if (c.dead) {
            ASSERT_TRUE(save(log, key_of(1), payload_of(1, c.dead - 32)));
        }
        ASSERT_TRUE(save(log, key_of(1), payload_of(2, 68)));
        EXPECT_EQ(reclog_compact_due(log), c.due);
        reclog_destroy(log);
        const uint64_t written = file_size_of(path);
        log = open();
        ASSERT_NE(log, nullptr);
        // A smaller file is the sign of a compaction: these opens have nothing else to cut,
        // because the file is undamaged. For the budget of 131 the only record has to go, and 132
        // bytes become 32.
        EXPECT_EQ(file_size_of(path) < written, c.due) << "the open compacts exactly when it was due";
        EXPECT_FALSE(reclog_compact_due(log)) << "an open leaves the log within its bound";
        reclog_destroy(log);
    }
    EXPECT_FALSE(reclog_compact_due(nullptr));
}

// A log the owner cannot compact now is not reported due: one whose compaction just failed, until the file has grown
// by another half of its live bytes (an owner asking after every save would otherwise retry, and warn, at once), and
// one that just turned read-only (its retry waits RECLOG_RETRY_MS).
TEST_F(RecLog, ALogThatCannotBeCompactedNowIsNotDue) {
    // Installed before the log is opened and never moved, so the read-only part at the end cannot
    // reach its retry time by itself.
    ClockGuard clock;
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(save(log, key_of(i), payload_of(i, 68))); // 100 bytes each: 400 live
    }
    // Each save replaces key 0 once more. The 700 superseded bytes are far above 200, half of the
    // 400 live ones, so the log is clearly due.
    for (uint32_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(save(log, key_of(0), payload_of(10 + i, 68))); // 700 bytes superseded
    }
    ASSERT_TRUE(reclog_compact_due(log));
    {
        FaultGuard guard([](uint32_t step, uint64_t) { return step == RECLOG_TEST_TEMP_WRITE; });
        log_capture_begin();
        EXPECT_FALSE(reclog_compact(log));
        log_capture_end();
    }
    // The 700 superseded bytes are still in the file; it is the failure alone that holds the
    // answer back.
    EXPECT_FALSE(reclog_compact_due(log)) << "just failed";
    ASSERT_TRUE(save(log, key_of(0), payload_of(30, 68)));
    EXPECT_FALSE(reclog_compact_due(log)) << "grown by 100 bytes, a quarter of the live bytes";
    // Reaching half is enough here, 200 of 400, whereas superseded bytes have to exceed half the
    // live ones before a first compaction is due.
    ASSERT_TRUE(save(log, key_of(0), payload_of(31, 68)));
    EXPECT_TRUE(reclog_compact_due(log)) << "grown by 200 bytes, half the live bytes";
    ASSERT_TRUE(reclog_compact(log));
    // Success clears both the superseded bytes and the waiting caused by the failure.
    EXPECT_FALSE(reclog_compact_due(log));

    for (uint32_t i = 0; i < 7; ++i) {
        ASSERT_TRUE(save(log, key_of(0), payload_of(40 + i, 68)));
    }
    ASSERT_TRUE(reclog_compact_due(log));
    {
        // This time the append fails, not the copy. The log turns read-only, where the waiting
        // goes by time and no longer by growth.
        FaultGuard guard([](uint32_t step, uint64_t) { return step == RECLOG_TEST_RECORD_WRITE; });
        log_capture_begin();
        EXPECT_FALSE(save(log, key_of(2), payload_of(50, 68)));
        log_capture_end();
    }
    EXPECT_FALSE(reclog_compact_due(log)) << "just turned read-only";
    reclog_destroy(log);
}

// A log that a failed write made read-only comes back by a compaction, and its owner is told when the compaction is
// due: RECLOG_RETRY_MS after the failure, and as long again after every compaction that could not be done (the disk
// still full), each such try warning once; the one that can be written makes the log writable, tells the owner, and
// every record stored before and after the spell is there when the log is opened again.
TEST_F(RecLog, AReadOnlyLogIsDueForARetrySpacedInTimeUntilACompactionBringsItBack) {
    ClockGuard clock;
    std::vector<std::string> writable;
    // The callback gets check_user as its user pointer, the same one the other callbacks receive,
    // so one object has to serve all callbacks a test sets.
    options.writable = [](const char *told_path, void *user) {
        static_cast<std::vector<std::string> *>(user)->emplace_back(told_path);
    };
    options.check_user = &writable;
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(reclog_writable(log));
    ASSERT_TRUE(save(log, key_of(1), payload_of(1, 40)));
    ASSERT_TRUE(save(log, key_of(2), payload_of(2, 40)));
    {
        std::unique_ptr<FaultGuard> full(fail_step(RECLOG_TEST_RECORD_WRITE));
        log_capture_begin();
        EXPECT_FALSE(save(log, key_of(3), payload_of(3, 40)));
        log_capture_end();
    }
    EXPECT_FALSE(reclog_writable(log));
    // The fault is already gone, so this refusal comes from the log's read-only state and not from
    // another failed write.
    EXPECT_FALSE(save(log, key_of(3), payload_of(3, 40))) << "nothing is appended behind the failed write";
    const uint64_t size = file_size_of(path);

    // Each step: how far the clock moves, whether a compaction is then due, and whether the disk has room for it.
    struct Step {
        uint64_t advance;
        bool due;
        bool room;
    };
    // The waiting is tested to the millisecond: RECLOG_RETRY_MS - 1 is too early and one more
    // makes it due. The failed try at the third step starts the count again, so the same two moves
    // are needed before the second try.
    const Step steps[] = {
        {0, false, false},
        {RECLOG_RETRY_MS - 1, false, false},
        {1, true, false},  // the first retry; the disk is still full
        {0, false, false}, // spaced again from that try
        {RECLOG_RETRY_MS - 1, false, false},
        {1, true, true}, // the second retry, with room
    };
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        clock.now += steps[i].advance;
        ASSERT_EQ(reclog_compact_due(log), steps[i].due);
        // The log is compacted only when it says so, as its owner would do; trying at other times
        // would shift the waiting that is being measured.
        if (!steps[i].due) {
            continue;
        }
        // With room the pointer is null and nothing fails. Without it the write of the temporary
        // copy fails, which is how a full disk shows itself to a compaction.
        std::unique_ptr<FaultGuard> full(steps[i].room ? nullptr : fail_step(RECLOG_TEST_TEMP_WRITE));
        log_capture_begin();
        EXPECT_EQ(reclog_compact(log), steps[i].room);
        const std::string told = log_capture_end();
        EXPECT_EQ(count_of(told, "Compaction of '" + path + "' failed; keeping the old log"), steps[i].room ? 0u : 1u)
            << told;
        EXPECT_EQ(count_of(told, "'" + path + "' is writable again after compaction"), steps[i].room ? 1u : 0u) << told;
        EXPECT_EQ(reclog_writable(log), steps[i].room);
        // The owner hears nothing about failed tries and is told once, with the path, when the log
        // can be written again.
        EXPECT_EQ(writable, steps[i].room ? std::vector<std::string>{path} : std::vector<std::string>{});
        if (!steps[i].room) {
            // Compared with the size taken after the failed save, so neither that save's remains
            // nor the compaction's try may have altered the file's length.
            EXPECT_EQ(file_size_of(path), size) << "the log is as it was, and its copy is gone";
            EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
        }
    }
    EXPECT_FALSE(reclog_compact_due(log)) << "writable, and within its bound";
    EXPECT_TRUE(save(log, key_of(3), payload_of(3, 40)));
    EXPECT_TRUE(reclog_flush(log));
    reclog_destroy(log);

    // Keys 1 and 2 come from before the read-only spell and key 3 from after it, so the compaction
    // has to have carried the old records and left a file that can be appended to.
    log = open();
    ASSERT_NE(log, nullptr);
    for (uint32_t k = 1; k <= 3; ++k) {
        EXPECT_EQ(load(log, key_of(k)), payload_of(k, 40)) << k;
    }
    reclog_destroy(log);
}

// Newest means last in the file, not highest key, and a record over the budget is dropped although
// it is live.
TEST_F(RecLog, BudgetKeepsTheNewestRecords) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    for (uint32_t i = 0; i < 10; ++i) {
        ASSERT_TRUE(save(log, key_of(i), payload_of(i, 68))); // 100 bytes each
    }
    ASSERT_TRUE(save(log, key_of(0), payload_of(100, 68))); // key 0 is now the newest
    reclog_destroy(log);

    // 382 bytes: the header and three records take 332, a fourth would make 432. The spare 50 show
    // that a record is kept whole or not at all.
    options.size_budget = 32 + 300 + 50; // room for three records
    log = open();
    ASSERT_NE(log, nullptr);
    // The three last records in the file are those of keys 8, 9 and 0. Key 0 is among them because
    // its second save moved it to the end.
    EXPECT_EQ(file_size_of(path), 332u);
    EXPECT_EQ(walk_count(log), 3u);
    EXPECT_EQ(load(log, key_of(0)), payload_of(100, 68));
    EXPECT_EQ(load(log, key_of(9)), payload_of(9, 68));
    EXPECT_EQ(load(log, key_of(8)), payload_of(8, 68));
    EXPECT_FALSE(reclog_entry_get(log, key_of(7).w, nullptr, nullptr));

    // In a session the budget applies when the owner compacts.
    ASSERT_TRUE(save(log, key_of(20), payload_of(20, 68)));
    ASSERT_TRUE(save(log, key_of(21), payload_of(21, 68)));
    // The file now holds 8, 9, 0, 20 and 21 in this order, and the last three stay. That key 0
    // outlives 8 and 9 shows that the compaction at open kept the records in their order.
    ASSERT_TRUE(reclog_compact(log));
    EXPECT_EQ(walk_count(log), 3u);
    EXPECT_FALSE(reclog_entry_get(log, key_of(9).w, nullptr, nullptr));
    EXPECT_FALSE(reclog_entry_get(log, key_of(8).w, nullptr, nullptr));
    EXPECT_EQ(load(log, key_of(0)), payload_of(100, 68));
    EXPECT_EQ(load(log, key_of(21)), payload_of(21, 68));
    reclog_destroy(log);

    options.size_budget = 10; // smaller than the header alone: everything goes
    log = open();
    ASSERT_NE(log, nullptr);
    // The budget is a limit for what is kept, not a reason to fail: the log opens empty, and the
    // file is still a valid header of 32 bytes.
    EXPECT_EQ(walk_count(log), 0u);
    EXPECT_EQ(file_size_of(path), 32u);
    reclog_destroy(log);
}

// ---------------------------------------------------------------------------------------------
// Crash recovery

TEST_F(RecLog, TornLastRecordIsKeptAsideAtEveryLengthAndTheRestSurvives) {
    // Cuts the file at every length from 186, where the third record has not begun, to 262, one
    // byte short of its end, and opens each result.
    std::vector<uint64_t> off = make_three();
    const Bytes whole = file_bytes(path);
    ASSERT_EQ(whole.size(), off[3]);

    int sides = 0;
    for (uint64_t cut = off[2]; cut < off[3]; ++cut) {
        SCOPED_TRACE(cut);
        // Each round writes its file anew from the intact bytes, so nothing of an earlier round
        // remains except the side files.
        file_bytes_set(path, Bytes(whole.begin(), whole.begin() + static_cast<long>(cut)));
        log_capture_begin();
        reclog_t *log = open();
        std::string logged = log_capture_end();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(load(log, key_of(1)), payload_of(1, 40));
        EXPECT_EQ(load(log, key_of(2)), payload_of(2, 50));
        EXPECT_FALSE(reclog_entry_get(log, key_of(3).w, nullptr, nullptr));
        // The line is drawn at the 32 header bytes. Cuts from 218 on leave a header that names a
        // key and a size, so there is something worth keeping; shorter ones do not.
        if (cut - off[2] >= 32) {
            // A whole header whose payload runs past the end: its bytes go aside before they are cut.
            ++sides;
            EXPECT_NE(logged.find(damage_line(off[2], cut - off[2])), std::string::npos) << logged;
            EXPECT_NE(logged.find(kept_line(cut - off[2], sides)), std::string::npos) << logged;
            EXPECT_EQ(file_bytes(side_path(sides)),
                      Bytes(whole.begin() + static_cast<long>(off[2]), whole.begin() + static_cast<long>(cut)));
            // After the torn bytes have been copied aside, the log ends right behind record 2.
            EXPECT_EQ(file_size_of(path), off[2]);
        } else {
            // A partial header holds nothing: it is zeroed and overwritten by the next save.
            EXPECT_EQ(logged, "");
            // The file is not shortened in this case; its torn bytes are only cleared. At the
            // first cut there are none, and the file stays exactly as it was.
            EXPECT_EQ(file_size_of(path), cut);
            Bytes zeroed(whole.begin(), whole.begin() + static_cast<long>(cut));
            std::fill(zeroed.begin() + static_cast<long>(off[2]), zeroed.end(), 0);
            EXPECT_EQ(file_bytes(path), zeroed);
        }
        // This record takes 42 bytes, more than the at most 31 left of a partial header, so it
        // covers them completely. The reopen below then finds keys 1, 2 and 4 with nothing between
        // them.
        ASSERT_TRUE(save(log, key_of(4), payload_of(4, 10)));
        reclog_destroy(log);

        log = open();
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(walk_count(log), 3u);
        EXPECT_EQ(load(log, key_of(2)), payload_of(2, 50));
        EXPECT_EQ(load(log, key_of(4)), payload_of(4, 10));
        reclog_destroy(log);
    }
}

// Breaks the header of the second record, so its size can no longer be used to step to the third.
// The scan has to find the next whole record by itself, and the range between becomes the damaged
// one.
TEST_F(RecLog, DamageInTheMiddleIsKeptAsideAndTheRecordsAfterItAreRecovered) {
    std::vector<uint64_t> off = make_three();
    const Bytes whole = file_bytes(path);
    // Copies the number in the machine's own byte order. The payload size stands in the last four
    // bytes of a record's header, at offset 28.
    auto put_u32 = [](Bytes &b, uint64_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); };

    struct Case {
        const char *name;
        std::function<void(Bytes &, uint64_t)> damage;
    };
    // Every case spoils only the header of record 2. The sizes cover zero, one above the limit,
    // the largest number a field can hold, which could overflow a careless sum, and a size that
    // points behind the end of the file.
    const Case cases[] = {
        {"magic", [](Bytes &b, uint64_t at) { b[at + 3] = 'X'; }},
        {"size 0", [&](Bytes &b, uint64_t at) { put_u32(b, at + 28, 0); }},
        {"size above the limit", [&](Bytes &b, uint64_t at) { put_u32(b, at + 28, RECLOG_PAYLOAD_MAX + 1); }},
        {"size 4 GiB", [&](Bytes &b, uint64_t at) { put_u32(b, at + 28, 0xFFFFFFFFu); }},
        {"size past the end", [&](Bytes &b, uint64_t at) { put_u32(b, at + 28, 1000000); }},
        {"header zeroed",
         [](Bytes &b, uint64_t at) {
             std::fill(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at) + 32, 0);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left its side file. Without removing it this case's bytes would go to
        // number 2, while the checks expect number 1.
        for (int n = 1; n < 10; ++n) {
            std::remove(side_path(n).c_str());
        }
        Bytes damaged = whole;
        c.damage(damaged, off[1]);
        file_bytes_set(path, damaged);
        log_capture_begin();
        reclog_t *log = open();
        std::string logged = log_capture_end();
        // Reported as the 82 bytes at 104: the range ends exactly where record 3 begins, so
        // nothing intact is counted as damaged.
        EXPECT_NE(logged.find(damage_line(off[1], off[2] - off[1])), std::string::npos) << logged;
        EXPECT_NE(logged.find(kept_line(off[2] - off[1], 1)), std::string::npos) << logged;
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(load(log, key_of(1)), payload_of(1, 40));
        EXPECT_EQ(load(log, key_of(3)), payload_of(3, 45));
        EXPECT_EQ(walk_count(log), 2u);
        // The damaged record is in the side file, byte for byte; the log holds the two intact records.
        EXPECT_EQ(file_bytes(side_path(1)),
                  Bytes(damaged.begin() + static_cast<long>(off[1]), damaged.begin() + static_cast<long>(off[2])));
        // 263 - 82 = 181 bytes: the header and records 1 and 3, now next to each other.
        EXPECT_EQ(file_size_of(path), off[3] - (off[2] - off[1]));
        const char *kept = nullptr;
        // Starts as true so that the false expected below must have been written by the call. This
        // name hides the outer one, which holds the intact file.
        bool whole = true;
        EXPECT_EQ(reclog_damage_found(log, &kept, &whole), off[2] - off[1]);
        EXPECT_EQ(std::string(kept), side_path(1));
        EXPECT_FALSE(whole);
        reclog_destroy(log);

        log = open();
        // The first open compacted the damaged range away, so the second one scans a file without
        // gaps. Asking for the count alone, with two null pointers, is allowed.
        EXPECT_EQ(reclog_damage_found(log, nullptr, nullptr), 0u) << "nothing damaged at the next open";
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(load(log, key_of(3)), payload_of(3, 45));
        reclog_destroy(log);
    }
}

// Damaged bytes may leave the log only once they are stored elsewhere. If the side file cannot be
// written, the log stays usable but gives up compaction, because that would drop them.
TEST_F(RecLog, DamageThatCannotBeKeptAsideLeavesTheFileWhole) {
    std::vector<uint64_t> off = make_three();
    Bytes damaged = file_bytes(path);
    damaged[off[1]] = 'X';
    file_bytes_set(path, damaged);
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_SIDE_WRITE));
        log_capture_begin();
        reclog_t *log = open();
        EXPECT_NE(log_capture_end().find("Could not keep the damaged bytes of '" + path +
                                         "' aside; leaving the file as it is"),
                  std::string::npos);
        ASSERT_NE(log, nullptr);
        // A failed attempt leaves no partial side file that could be mistaken for a complete one.
        EXPECT_FALSE(file_exists(side_path(1).c_str()));
        const char *kept = nullptr;
        EXPECT_GT(reclog_damage_found(log, &kept, nullptr), 0u);
        EXPECT_STREQ(kept, "") << "found, but not kept aside";
        // The scan still went past the damage, so record 3 is available although record 2's bytes
        // remain in front of it.
        EXPECT_EQ(load(log, key_of(3)), payload_of(3, 45));
        // New records go after everything; no compaction may cut the damaged bytes away.
        ASSERT_TRUE(save(log, key_of(4), payload_of(4, 20)));
        log_capture_begin();
        EXPECT_FALSE(reclog_compact(log));
        log_capture_end();
        reclog_destroy(log);
        Bytes now = file_bytes(path);
        ASSERT_GE(now.size(), damaged.size());
        // The former file is an unchanged prefix of the new one: the save was appended behind it
        // and the compaction was refused.
        EXPECT_EQ(Bytes(now.begin(), now.begin() + static_cast<long>(damaged.size())), damaged);
    }
    // Without the fault the next open can finish the work: it copies the 82 bytes aside, and the
    // records on both sides of them, old and new, still load.
    log_capture_begin();
    reclog_t *log = open();
    log_capture_end();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, key_of(4)), payload_of(4, 20));
    EXPECT_EQ(load(log, key_of(3)), payload_of(3, 45));
    EXPECT_EQ(file_bytes(side_path(1)),
              Bytes(damaged.begin() + static_cast<long>(off[1]), damaged.begin() + static_cast<long>(off[2])));
    reclog_destroy(log);
}

// Damage inside a payload leaves every header whole: the scan cannot see it, only the log's owner can.
TEST_F(RecLog, ARecordItsOwnerFindsDamagedIsKeptAsideWholeAndForgotten) {
    std::vector<uint64_t> off = make_three();
    Bytes damaged = file_bytes(path);
    // Bytes 176 to 185, well behind the record's header, so its size still leads the scan to
    // record 3.
    for (uint64_t i = off[2] - 10; i < off[2]; ++i) {
        damaged[i] ^= 0xFF; // the last bytes of record 2's payload
    }
    file_bytes_set(path, damaged);
    const Bytes record2(damaged.begin() + static_cast<long>(off[1]), damaged.begin() + static_cast<long>(off[2]));
    const Bytes record3(damaged.begin() + static_cast<long>(off[2]), damaged.begin() + static_cast<long>(off[3]));
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(reclog_damage_found(log, nullptr, nullptr), 0u) << "no header was touched";

    reclog_record_info_t info;
    // Loads the payload even though it no longer matches its hash. The log does not judge it; the
    // info returned with it is what lets the owner compare and name the exact record afterwards.
    void *payload = reclog_record_load_alloc(log, key_of(2).w, &info);
    ASSERT_NE(payload, nullptr);
    mem_free(payload);
    EXPECT_EQ(info.offset, off[1]);
    EXPECT_EQ(info.size, 50u);
    // This is the hash stored when the record was saved, not one computed from the bytes just
    // read, so it still fits the original payload.
    EXPECT_EQ(info.hash, reclog_hash(payload_of(2, 50).data(), 50));
    EXPECT_NE(reclog_hash(record2.data() + 32, 50), info.hash);

    char *kept = nullptr;
    log_capture_begin();
    // The offset says which record the owner looked at. The key alone would not do, because
    // another thread may have saved a newer record for it in the meantime.
    EXPECT_EQ(reclog_record_keep(log, key_of(2).w, info.offset, &kept), RECLOG_KEEP_KEPT);
    log_capture_end();
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(std::string(kept), side_path(1));
    // The path is released with free, unlike payloads, which go back through mem_free.
    free(kept);
    EXPECT_EQ(file_bytes(side_path(1)), record2) << "the record as it was in the file, header and payload";
    EXPECT_FALSE(reclog_entry_get(log, key_of(2).w, nullptr, nullptr));
    // Kept once: a second reader of the same record, or one whose key has a newer record meanwhile, does nothing.
    EXPECT_EQ(reclog_record_keep(log, key_of(2).w, info.offset, &kept), RECLOG_KEEP_GONE);
    // The result is reset to null when nothing was kept. Otherwise it would still hold the path
    // freed above.
    EXPECT_EQ(kept, nullptr);
    // Key 2 is back at a new offset. Keeping the old offset must neither forget this record nor
    // write a second side file.
    ASSERT_TRUE(save(log, key_of(2), payload_of(22, 50)));
    EXPECT_EQ(reclog_record_keep(log, key_of(2).w, info.offset, nullptr), RECLOG_KEEP_GONE);
    EXPECT_EQ(load(log, key_of(2)), payload_of(22, 50));
    EXPECT_FALSE(file_exists(side_path(2).c_str()));

    // Bytes that cannot be kept aside stay in the file, and no compaction may drop them.
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_SIDE_WRITE));
        log_capture_begin();
        // The record is intact, but the owner's word is enough. The index forgets the key, the
        // bytes stay in the file, and the third result tells the owner that no copy exists.
        EXPECT_EQ(reclog_record_keep(log, key_of(3).w, off[2], &kept), RECLOG_KEEP_LEFT);
        EXPECT_NE(log_capture_end().find("Could not keep a damaged record of '" + path + "' aside"), std::string::npos);
    }
    EXPECT_EQ(kept, nullptr);
    EXPECT_FALSE(file_exists(side_path(2).c_str()));
    EXPECT_FALSE(reclog_entry_get(log, key_of(3).w, nullptr, nullptr));
    log_capture_begin();
    // Key 3 is no longer in the index, so a compaction would leave its record out, and this is the
    // last copy of it. Hence the refusal.
    EXPECT_FALSE(reclog_compact(log));
    log_capture_end();
    reclog_destroy(log);
    Bytes now = file_bytes(path);
    ASSERT_GE(now.size(), off[3]);
    EXPECT_EQ(Bytes(now.begin() + static_cast<long>(off[2]), now.begin() + static_cast<long>(off[3])), record3);
}

// What a compaction's check refuses is kept aside, told, and left out of the new file; when it cannot be kept
// aside it is told all the same and carried, so its bytes are never lost.
TEST_F(RecLog, CompactionAsksTheOwnersCheckAndNeverCarriesARefusedRecordUntold) {
    // Collects what the damaged callback was told, so that a test can check both the number of
    // calls and their contents.
    struct Told {
        uint32_t key;
        std::string why;
        uint64_t bytes;
        std::string kept;
    };
    std::vector<Told> told;
    // A null result accepts the record and a text refuses it. That text comes back unchanged as
    // the reason in the damaged callback.
    options.check = [](const uint32_t *, const void *payload, uint32_t size, uint64_t hash, uint32_t,
                       void *) -> const char * { return reclog_hash(payload, size) == hash ? nullptr : "changed"; };
    options.damaged = [](const char *where, const uint32_t *key, const char *why, uint64_t bytes, const char *kept,
                         void *user) {
        EXPECT_NE(where, nullptr);
        static_cast<std::vector<Told> *>(user)->push_back({key[0], why, bytes, kept});
    };
    options.check_user = &told;
    // The same damage is compacted twice: once with a working side file, so the record is left
    // out, and once without, so it has to be carried.
    for (bool side_fails : {false, true}) {
        SCOPED_TRACE(side_fails ? "the side file cannot be written" : "kept aside");
        std::filesystem::remove(path);
        std::filesystem::remove(side_path(1));
        told.clear();
        std::vector<uint64_t> off = make_three();
        Bytes damaged = file_bytes(path);
        // Changes byte 7 of record 2's payload. The header stays whole, so only the hash
        // comparison in the check can notice it.
        damaged[off[1] + 32 + 7] ^= 0x55;
        file_bytes_set(path, damaged);
        const Bytes record2(damaged.begin() + static_cast<long>(off[1]), damaged.begin() + static_cast<long>(off[2]));
        reclog_t *log = open();
        ASSERT_NE(log, nullptr);
        // The check runs when records are copied, not when a file is scanned, and an intact layout
        // with nothing superseded gives the open no reason to copy.
        EXPECT_TRUE(told.empty()) << "nothing compacted at open";
        std::unique_ptr<FaultGuard> fault(side_fails ? fail_step(RECLOG_TEST_SIDE_WRITE) : nullptr);
        log_capture_begin();
        // Succeeds in both runs. A refused record does not fail the compaction, not even when it
        // cannot be kept aside.
        EXPECT_TRUE(reclog_compact(log));
        log_capture_end();
        fault.reset();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].key, 2u);
        EXPECT_EQ(told[0].why, "changed");
        // The whole record is counted, 32 header bytes and 50 of payload.
        EXPECT_EQ(told[0].bytes, 82u);
        // An empty path tells the owner that the record was refused but no copy was made.
        EXPECT_EQ(told[0].kept, side_fails ? "" : side_path(1));
        EXPECT_EQ(load(log, key_of(1)), payload_of(1, 40));
        EXPECT_EQ(load(log, key_of(3)), payload_of(3, 45));
        // A carried record is still found and loaded with its changed byte, since loading does not
        // compare the hash.
        EXPECT_EQ(load(log, key_of(2)).has_value(), side_fails);
        reclog_destroy(log);
        if (side_fails) {
            EXPECT_FALSE(file_exists(side_path(1).c_str()));
            // All 263 bytes are still there, against 181 when record 2 has been left out.
            EXPECT_EQ(file_size_of(path), off[3]) << "carried";
        } else {
            EXPECT_EQ(file_bytes(side_path(1)), record2);
            EXPECT_EQ(file_size_of(path), off[3] - 82) << "left out";
        }
    }
}

// A compaction writes its copy beside the log and renames it at the end, so a copy found at open
// was never finished. The log itself is complete, and the leftover can go whatever it contains.
TEST_F(RecLog, TemporaryFileOfAnUnfinishedCompactionIsRemovedAtOpen) {
    make_three();
    ASSERT_TRUE(test_write_text(path + ".tmp", "HMRL half a compaction"));
    log_capture_begin();
    reclog_t *log = open();
    EXPECT_NE(log_capture_end().find("Removed '" + path + ".tmp' left by an unfinished compaction"), std::string::npos);
    ASSERT_NE(log, nullptr);
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
    EXPECT_EQ(walk_count(log), 3u);
    reclog_destroy(log);
}

// The index can point to bytes that are no longer there. The failed load drops that entry, so
// later lookups report a missing key instead of failing again each time, and the other records are
// unaffected.
TEST_F(RecLog, UnreadableRecordIsForgotten) {
    std::vector<uint64_t> off = make_three();
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    // Someone cuts the file under the open log.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(off[3] - 5)), 0);
    EXPECT_FALSE(load(log, key_of(3)));
    EXPECT_FALSE(reclog_entry_get(log, key_of(3).w, nullptr, nullptr));
    EXPECT_EQ(load(log, key_of(2)), payload_of(2, 50));
    // The caller makes the data anew and saves it again.
    EXPECT_TRUE(save(log, key_of(3), payload_of(33, 45)));
    EXPECT_EQ(load(log, key_of(3)), payload_of(33, 45));
    reclog_destroy(log);
}

// ---------------------------------------------------------------------------------------------
// Write and sync failures

TEST_F(RecLog, FailedWriteMakesTheLogReadOnlyUntilACompaction) {
    // The owner is told once per read-only spell, with the path and the system's reason.
    struct Told {
        std::vector<std::string> paths;
        std::vector<int> errors;
    } told;
    // Stores each call, so the test can see how often the owner was told and not only that it was.
    options.read_only = [](const char *told_path, int error, void *user) {
        static_cast<Told *>(user)->paths.emplace_back(told_path);
        static_cast<Told *>(user)->errors.push_back(error);
    };
    options.check_user = &told;
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(save(log, key_of(1), payload_of(1, 40)));
    ASSERT_TRUE(save(log, key_of(2), payload_of(2, 40)));
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_RECORD_WRITE));
        log_capture_begin();
        EXPECT_FALSE(save(log, key_of(3), payload_of(3, 40)));
        EXPECT_NE(log_capture_end().find("Write to '" + path + "' failed; log is read-only for the session"),
                  std::string::npos);
    }
    // No fault is active here. The save is refused by the state alone, and the single path
    // collected shows that a refused save does not tell the owner again.
    EXPECT_FALSE(save(log, key_of(4), payload_of(4, 40)));
    EXPECT_EQ(told.paths, std::vector<std::string>{path});
    // An injected failure is passed on as EIO, in the place where a real one would carry the
    // system's error number.
    EXPECT_EQ(told.errors, std::vector<int>{EIO});
    // Overwriting is refused like a new key, and the version stored before stays readable, as the
    // next line checks.
    EXPECT_FALSE(save(log, key_of(1), payload_of(5, 40)));
    EXPECT_EQ(load(log, key_of(1)), payload_of(1, 40));
    EXPECT_EQ(load(log, key_of(2)), payload_of(2, 40));
    EXPECT_FALSE(reclog_entry_get(log, key_of(3).w, nullptr, nullptr));
    EXPECT_TRUE(reclog_flush(log)); // nothing stored lies behind the failed write

    log_capture_begin();
    // The compaction writes the live records to a new file, so the place where the write failed is
    // gone and appending can start again.
    ASSERT_TRUE(reclog_compact(log));
    EXPECT_NE(log_capture_end().find("'" + path + "' is writable again after compaction"), std::string::npos);
    EXPECT_TRUE(save(log, key_of(3), payload_of(3, 40)));
    EXPECT_TRUE(reclog_flush(log));
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    // Keys 1, 2 and the repeated save of 3. Neither the failed save nor the refused ones left a
    // record behind.
    EXPECT_EQ(walk_count(log), 3u);
    EXPECT_EQ(load(log, key_of(3)), payload_of(3, 40));
    reclog_destroy(log);
}

namespace {

// Runs a save of key a on another thread whose write is held in the fault function until a second
// save (key b, issued here) has finished; the held write then fails or succeeds as asked.
struct HeldSave {
    // Set once the first save is inside its write. The main thread waits for it before saving key
    // b, which makes sure that a's range lies in front of b's.
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // UINT64_MAX means that no write has been held yet. Nothing sets these fields back, so an
    // object is good for a single run.
    std::atomic<uint64_t> held_offset{UINT64_MAX};
    bool held_fails = false;
    bool held_tears = false; // the held write is torn after the first page of its payload

    bool run(reclog_t *log, Key a, const Bytes &pa, Key b, const Bytes &pb, bool *second_saved) {
        FaultGuard guard([this](uint32_t step, uint64_t offset) {
            // Both saves pass through this function. Comparing the offset tears the held record
            // only and leaves the second one whole.
            if (step == RECLOG_TEST_RECORD_TEAR) {
                return held_tears && offset == held_offset;
            }
            if (step != RECLOG_TEST_RECORD_WRITE) {
                return false;
            }
            uint64_t expected = UINT64_MAX;
            // The exchange succeeds for the first write alone. The second one finds an offset
            // already stored and passes on without waiting; if it waited too, release would never
            // be set.
            if (held_offset.compare_exchange_strong(expected, offset)) {
                entered = true;
                // Holds the thread inside the log's own write. The second save has to finish
                // meanwhile, so a log that kept a lock which saves need during a write would hang
                // here.
                while (!release) {
                    std::this_thread::yield();
                }
                return held_fails;
            }
            return false;
        });
        // An ordinary bool is enough: one thread writes it and the other reads it only after the
        // join.
        bool first_saved = false;
        std::thread t([&] { first_saved = save(log, a, pa); });
        while (!entered) {
            std::this_thread::yield();
        }
        *second_saved = save(log, b, pb);
        // Set after the second save has returned, which fixes the order: the earlier range
        // finishes last. The guard outlives the join, so the held write still finds its function.
        release = true;
        t.join();
        return first_saved;
    }
};

} // namespace

// The failed range of key 2 lies between two good records, so the log can still serve key 3
// although the file has a gap in front of it. Flush has to admit that, and a compaction closes the
// gap.
TEST_F(RecLog, FailedWriteInFrontOfAFinishedSaveIsReportedByFlushAndRepairedByCompaction) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(save(log, key_of(1), payload_of(1, 40)));
    HeldSave held;
    held.held_fails = true;
    bool second = false;
    log_capture_begin();
    EXPECT_FALSE(held.run(log, key_of(2), payload_of(2, 40), key_of(3), payload_of(3, 40), &second));
    log_capture_end();
    ASSERT_TRUE(second);
    // Loads go by the offset in the index, so the gap does not matter within the session.
    EXPECT_EQ(load(log, key_of(3)), payload_of(3, 40));
    // The hole at key 2's range would stop the next open's scan in front of key 3.
    EXPECT_FALSE(reclog_flush(log));
    // Copies keys 1 and 3 next to each other into a new file. The gap is not carried, so the flush
    // after it can succeed.
    ASSERT_TRUE(reclog_compact(log));
    EXPECT_TRUE(reclog_flush(log));
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, key_of(1)), payload_of(1, 40));
    EXPECT_EQ(load(log, key_of(3)), payload_of(3, 40));
    EXPECT_FALSE(reclog_entry_get(log, key_of(2).w, nullptr, nullptr));
    reclog_destroy(log);
}

// A process killed while two threads save: the earlier range's write stopped after its first page,
// the later record is complete. The torn record must not become the key's newest.
TEST_F(RecLog, SaveTornInFrontOfACompleteRecordLeavesTheOlderVersionNewest) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    // The payloads are 10000 bytes so that a write torn after its first page leaves a good part of
    // the record missing.
    ASSERT_TRUE(save(log, key_of(1), payload_of(1, 10000)));
    ASSERT_TRUE(reclog_flush(log));
    HeldSave held;
    held.held_tears = true;
    bool second = false;
    log_capture_begin();
    // The held save is a newer version of key 1, torn in front of the complete record of key 2.
    // Its header may look fine, so the danger is that the next open takes it for key 1's latest.
    EXPECT_FALSE(held.run(log, key_of(1), payload_of(2, 10000), key_of(2), payload_of(3, 300), &second));
    log_capture_end();
    ASSERT_TRUE(second);
    reclog_destroy(log); // nothing more reaches the file, as after the kill

    // The first version of key 1 starts at 32 and takes 32 + 10000 bytes, so the torn one begins
    // at 10064.
    const uint64_t torn_at = 32 + 32 + 10000;
    log_capture_begin();
    log = open();
    std::string logged = log_capture_end();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, key_of(1)), payload_of(1, 10000));
    EXPECT_EQ(load(log, key_of(2)), payload_of(3, 300));
    // The range has the length of the full record, 10032 bytes, although only its first part was
    // written: it reaches up to the start of key 2's record.
    EXPECT_NE(logged.find(damage_line(torn_at, 32 + 10000)), std::string::npos) << logged;
    EXPECT_NE(logged.find(kept_line(32 + 10000, 1)), std::string::npos) << logged;
    reclog_destroy(log);

    // The compaction kept both records.
    log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(walk_count(log), 2u);
    EXPECT_EQ(load(log, key_of(1)), payload_of(1, 10000));
    EXPECT_EQ(load(log, key_of(2)), payload_of(3, 300));
    reclog_destroy(log);
}

// The place in the file decides which record is newest, not the moment a save finishes. The index
// must agree with what a later scan would find.
TEST_F(RecLog, SavesOfOneKeyFinishingOutOfOrderKeepTheLaterRecord) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    HeldSave held;
    bool second = false;
    // The first save reserves the earlier range but finishes last.
    EXPECT_TRUE(held.run(log, key_of(1), payload_of(1, 40), key_of(1), payload_of(2, 40), &second));
    ASSERT_TRUE(second);
    // The second save entered the index first. When the held one finishes with its smaller offset
    // it must not replace that entry.
    EXPECT_EQ(load(log, key_of(1)), payload_of(2, 40));
    reclog_destroy(log);

    // The scan reads in file order and takes the later record, so the reopened log gives the same
    // answer as the running one.
    log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, key_of(1)), payload_of(2, 40));
    reclog_destroy(log);
}

// Syncing too early would confirm key 2 while the range in front of it is still unwritten. A flush
// therefore has to wait for writes that began earlier, even those of other threads.
TEST_F(RecLog, FlushWaitsForAWriteInFrontOfIt) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    std::atomic<bool> entered{false}, release{false}, synced_while_held{false};
    FaultGuard guard([&](uint32_t step, uint64_t) {
        // The exchange returns the old value, so only the first record write is held. The save of
        // key 2 passes and completes while key 1 is still on its way.
        if (step == RECLOG_TEST_RECORD_WRITE && !entered.exchange(true)) {
            while (!release) {
                std::this_thread::yield();
            }
        }
        // Remembers a sync that happens before the release, whichever thread asks for it. The
        // check at the end then needs no exact timing.
        if (step == RECLOG_TEST_FILE_SYNC && !release) {
            synced_while_held = true;
        }
        return false;
    });
    std::thread writer([&] { EXPECT_TRUE(save(log, key_of(1), payload_of(1, 40))); });
    while (!entered) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(save(log, key_of(2), payload_of(2, 40)));
    std::thread flusher([&] { EXPECT_TRUE(reclog_flush(log)); });
    // Give the flush a chance to run ahead; it must not sync while the write in front of key 2
    // is still under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The pause before this gives a flush that does not wait time to show itself. A flush that
    // waits passes however the threads are scheduled, so the test cannot fail by bad luck.
    release = true;
    writer.join();
    flusher.join();
    EXPECT_FALSE(synced_while_held);
    reclog_destroy(log);
}

TEST_F(RecLog, FailedSyncMakesTheLogReadOnlyAndFlushFalse) {
    // The log syncs by itself after every second save, so the save of key 1 passes even with the
    // fault in place and the one of key 2 runs into it.
    options.sync_interval = 2;
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_FILE_SYNC));
        ASSERT_TRUE(save(log, key_of(1), payload_of(1, 40)));
        log_capture_begin();
        EXPECT_TRUE(save(log, key_of(2), payload_of(2, 40))); // written; the sync after it fails
        EXPECT_NE(log_capture_end().find("Write to '" + path + "' failed; log is read-only for the session"),
                  std::string::npos);
    }
    // A failed sync counts like a failed write: it is unknown what reached the disk, so nothing
    // more is appended.
    EXPECT_FALSE(save(log, key_of(3), payload_of(3, 40)));
    // A later sync that succeeds cannot vouch for what the failed one lost.
    EXPECT_FALSE(reclog_flush(log));
    // The record was written and indexed before the sync failed, so it can still be read.
    EXPECT_EQ(load(log, key_of(2)), payload_of(2, 40));
    // Writes the live records to a new file and syncs that one, so the doubt about the old file no
    // longer matters and flush can be true again.
    ASSERT_TRUE(reclog_compact(log));
    EXPECT_TRUE(reclog_flush(log));
    EXPECT_TRUE(save(log, key_of(3), payload_of(3, 40)));
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(walk_count(log), 3u);
    reclog_destroy(log);
}

// A rename is lasting only when the folder has been synced as well. Until then a crash could bring
// the old folder entry back, and with it the file from before the compaction.
TEST_F(RecLog, FailedFolderSyncAfterCompactionIsRetriedByFlush) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(save(log, key_of(1), payload_of(1, 40)));
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_DIR_SYNC));
        // The new file is already in place, so the compaction counts as done. The missing folder
        // sync is remembered and left to the next flush.
        ASSERT_TRUE(reclog_compact(log));
        EXPECT_FALSE(reclog_flush(log));
    }
    EXPECT_TRUE(save(log, key_of(2), payload_of(2, 40)));
    // The fault is gone; this flush makes up for the folder sync too, not just the new record's.
    EXPECT_TRUE(reclog_flush(log));
    reclog_destroy(log);
}

// ---------------------------------------------------------------------------------------------
// Failed compactions

TEST_F(RecLog, CompactionWithoutItsTemporaryFileKeepsAReadOnlyLogReadOnly) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    ASSERT_TRUE(save(log, key_of(1), payload_of(1, 40)));
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_RECORD_WRITE));
        log_capture_begin();
        EXPECT_FALSE(save(log, key_of(2), payload_of(2, 40)));
        log_capture_end();
    }
    // A folder with the temporary file's name makes creating that file fail with a real system
    // error, before anything has been copied.
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0777), 0); // the temporary file cannot be created
    const Bytes before = file_bytes(path);
    log_capture_begin();
    EXPECT_FALSE(reclog_compact(log));
    EXPECT_NE(log_capture_end().find("Compaction of '" + path + "' failed; keeping the old log"), std::string::npos);
    // A failed compaction must not lift the read-only state, since the place of the failed write
    // is still in the file.
    EXPECT_FALSE(save(log, key_of(2), payload_of(2, 40)));
    EXPECT_EQ(load(log, key_of(1)), payload_of(1, 40));
    EXPECT_EQ(file_bytes(path), before);

    // With the folder gone the same compaction works and the log becomes writable again.
    rmdir((path + ".tmp").c_str());
    EXPECT_TRUE(reclog_compact(log));
    EXPECT_TRUE(save(log, key_of(2), payload_of(2, 40)));
    reclog_destroy(log);
}

// Fails in the middle of the copy. The old file has to stay untouched and the index must still
// point into it, not into the abandoned copy.
TEST_F(RecLog, FailedTemporaryWriteKeepsTheOldFileAndIndex) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_TRUE(save(log, key_of(i), payload_of(i, 40)));
    }
    // Supersedes the first record, so the copy holds the live ones in the order 1, 2, 3, 0.
    ASSERT_TRUE(save(log, key_of(0), payload_of(10, 40)));
    const Bytes before = file_bytes(path);
    {
        // Fails at the third record of the copy.
        FaultGuard guard(
            [](uint32_t step, uint64_t offset) { return step == RECLOG_TEST_TEMP_WRITE && offset > 32 + 72; });
        log_capture_begin();
        EXPECT_FALSE(reclog_compact(log));
        EXPECT_NE(log_capture_end().find("Compaction of '" + path + "' failed; keeping the old log"),
                  std::string::npos);
    }
    EXPECT_EQ(file_bytes(path), before);
    // The half copy is removed with the failure, not left beside the log until its next open.
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));
    EXPECT_EQ(load(log, key_of(0)), payload_of(10, 40));
    EXPECT_EQ(load(log, key_of(3)), payload_of(3, 40));
    EXPECT_TRUE(save(log, key_of(5), payload_of(5, 40))); // a kept compaction leaves a writable log writable
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    // Keys 0 to 3 and key 5. The superseded record of key 0 is still in the file but does not
    // count.
    EXPECT_EQ(walk_count(log), 5u);
    EXPECT_EQ(load(log, key_of(0)), payload_of(10, 40));
    reclog_destroy(log);
}

// The open wants to cut the torn tail by compacting. If that fails while the old file is still
// whole, the log opens all the same, and the tail remains until it is overwritten.
TEST_F(RecLog, CorruptTailWithAFailedCompactionStillOpens) {
    std::vector<uint64_t> off = make_three();
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(off[3] - 3)), 0);
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_TEMP_WRITE));
        log_capture_begin();
        reclog_t *log = open();
        std::string logged = log_capture_end();
        // The file ends at 260, so the torn record is reported with 74 bytes from 186 on: its
        // header and 42 of its 45 payload bytes.
        EXPECT_NE(logged.find(damage_line(off[2], off[3] - 3 - off[2])), std::string::npos);
        EXPECT_NE(logged.find("Compaction of '" + path + "' failed; keeping the old log"), std::string::npos);
        ASSERT_NE(log, nullptr);
        EXPECT_EQ(load(log, key_of(2)), payload_of(2, 50));
        // The next record overwrites the damaged tail.
        ASSERT_TRUE(save(log, key_of(4), payload_of(4, 60)));
        reclog_destroy(log);
    }
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    // Key 4 took key 3's place. Its 92 bytes from 186 reach to 278, past the old end at 260, so no
    // part of the torn record is left behind it.
    EXPECT_EQ(walk_count(log), 3u);
    EXPECT_EQ(load(log, key_of(4)), payload_of(4, 60));
    reclog_destroy(log);
}

// Failing at the rename is worse than failing during the copy: this log can no longer be used and
// refuses everything until it is opened again. The file on disk still has all the records.
TEST_F(RecLog, CompactionThatLosesTheFileLeavesTheDataOnDisk) {
    std::vector<uint64_t> off = make_three();
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_RENAME));
        log_capture_begin();
        EXPECT_FALSE(reclog_compact(log));
        log_capture_end();
    }
    EXPECT_FALSE(file_exists((path + ".tmp").c_str())); // the old file is whole: its copy goes
    // The records are on disk, but the running log has given up its file, so even reads fail, and
    // so do the save, the flush and a second compaction below.
    EXPECT_FALSE(load(log, key_of(1)));
    EXPECT_FALSE(save(log, key_of(4), payload_of(4, 10)));
    EXPECT_FALSE(reclog_flush(log));
    EXPECT_FALSE(reclog_compact(log));
    reclog_destroy(log);

    // At open, a lost compaction fails the open.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(off[3] - 3)), 0);
    {
        std::unique_ptr<FaultGuard> fault(fail_step(RECLOG_TEST_RENAME));
        log_capture_begin();
        // The cut tail makes this open compact, and the failed rename leaves it without a file to
        // work on. It gives null instead of a log that could do nothing.
        EXPECT_EQ(open(), nullptr);
        log_capture_end();
    }
    log_capture_begin();
    // The same file opens once the rename works. Keys 1 and 2 are whole, and only the record that
    // was cut is missing.
    log = open();
    log_capture_end();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(load(log, key_of(1)), payload_of(1, 40));
    EXPECT_EQ(load(log, key_of(2)), payload_of(2, 50));
    reclog_destroy(log);
}

// If the index cannot grow, a save still succeeds because the record is in the file. The log then
// knows that its index is incomplete and must not compact from it.
TEST_F(RecLog, WithoutMemoryForALargerIndexOverwritesStayCurrentAndNothingIsCompactedAway) {
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    {
        FaultGuard guard([](uint32_t step, uint64_t) { return step == RECLOG_TEST_INDEX_ALLOC; });
        for (uint32_t i = 0; i < 257; ++i) {
            ASSERT_TRUE(save(log, key_of(i), payload_of(i, 4)));
        }
        EXPECT_EQ(walk_count(log), 256u); // the 257th record is in the file only
        // Key 0 already has an entry, so the overwrite needs no new one. If it were skipped like
        // key 256, the log would go on serving the old payload.
        ASSERT_TRUE(save(log, key_of(0), payload_of(1000, 4)));
        EXPECT_EQ(load(log, key_of(0)), payload_of(1000, 4));
        log_capture_begin();
        // A compaction copies what the index lists, which would lose key 256 for good.
        EXPECT_FALSE(reclog_compact(log));
        log_capture_end();
    }
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    // With memory available the scan can index every key, so the one that had no entry is back,
    // and key 0 has its newer payload.
    EXPECT_EQ(walk_count(log), 257u);
    EXPECT_EQ(load(log, key_of(0)), payload_of(1000, 4));
    EXPECT_EQ(load(log, key_of(256)), payload_of(256, 4));
    reclog_destroy(log);
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(RecLog, ConcurrentReadersWritersFlushesAndCompactions) {
    options.sync_interval = 16;
    reclog_t *log = open();
    ASSERT_NE(log, nullptr);
    // 4 * 32 * 12 = 1536 saves to 128 keys. Each key belongs to one writer, so its versions are
    // saved strictly in rising order.
    constexpr uint32_t kWriters = 4, kReaders = 4, kKeys = 32, kVersions = 12;
    // committed[w][k]: the newest version whose save has returned.
    std::vector<std::atomic<uint32_t>> committed(kWriters * kKeys);
    // The seed is different for each writer, key and version, because versions stay below 100 and
    // k * 100 stays below 100000. The sizes run from 16 to 615 bytes, so mixed-up records also
    // tend to differ in length.
    auto record = [](uint32_t w, uint32_t k, uint32_t v) {
        return payload_of(w * 100000 + k * 100 + v, 16 + (k * 37 + v * 11) % 600);
    };
    std::atomic<bool> writers_done{false};
    std::atomic<uint32_t> failures{0};

    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value; a reference would follow the loop variable,
        // which changes while the thread runs.
        threads.emplace_back([&, w] {
            for (uint32_t v = 1; v <= kVersions; ++v) {
                for (uint32_t k = 0; k < kKeys; ++k) {
                    // The version is saved as the record's extra word too, so a reader learns
                    // which payload to expect from the same load.
                    if (!save(log, key_of(w, k), record(w, k, v), v)) {
                        failures++;
                    }
                    committed[w * kKeys + k].store(v);
                }
            }
        });
    }
    for (uint32_t r = 0; r < kReaders; ++r) {
        threads.emplace_back([&, r] {
            std::mt19937 rng(r);
            while (!writers_done) {
                uint32_t w = rng() % kWriters, k = rng() % kKeys;
                // Must be read before the load. The load may then return this version or a newer
                // one, and anything older is an error. Read afterwards, the number could have
                // moved past a load that was right.
                uint32_t floor = committed[w * kKeys + k].load();
                uint32_t size = 0, version = 0;
                void *data = reclog_load_alloc(log, key_of(w, k).w, &size, &version);
                if (!data) {
                    // Finding nothing is fine while no save of the key has returned, that is while
                    // floor is 0. After that the key must be found at any moment, even in the
                    // middle of a compaction.
                    if (floor) {
                        failures++;
                    }
                    continue;
                }
                // Checks two things: that the version has not gone back, and that the bytes are
                // exactly those of the version the record claims to be.
                if (version < floor ||
                    Bytes(static_cast<uint8_t *>(data), static_cast<uint8_t *>(data) + size) != record(w, k, version)) {
                    failures++;
                }
                mem_free(data);
            }
        });
    }
    log_capture_begin(); // every compaction logs a line
    // Flushes and compacts without a pause while the others work, so saves and loads keep meeting
    // a file that is being replaced. Both calls must succeed each time, since no fault is
    // installed.
    std::thread keeper([&] {
        while (!writers_done) {
            if (!reclog_flush(log) || !reclog_compact(log)) {
                failures++;
            }
        }
    });
    for (uint32_t w = 0; w < kWriters; ++w) {
        threads[w].join();
    }
    // Set only after all the writers have been joined, so readers and keeper stay busy for as long
    // as anything is being saved.
    writers_done = true;
    for (uint32_t i = kWriters; i < threads.size(); ++i) {
        threads[i].join();
    }
    keeper.join();
    log_capture_end();
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_TRUE(reclog_flush(log));
    reclog_destroy(log);

    log = open();
    ASSERT_NE(log, nullptr);
    // 4 * 32 = 128 keys, each with its twelfth version, whichever compactions happened on the way.
    EXPECT_EQ(walk_count(log), kWriters * kKeys);
    for (uint32_t w = 0; w < kWriters; ++w) {
        for (uint32_t k = 0; k < kKeys; ++k) {
            ASSERT_EQ(load(log, key_of(w, k)), record(w, k, kVersions));
        }
    }
    reclog_destroy(log);
}

// Hundreds of deterministic mutations of a log with overwritten keys: whatever the open makes of a
// file, every indexed record loads, and a compaction followed by a reopen gives back the same records.
TEST_F(RecLog, MutatedFilesOpenSafelyAndKeepTheirRecordsThroughCompaction) {
    {
        reclog_t *log = open();
        ASSERT_NE(log, nullptr);
        for (uint32_t i = 1; i <= 8; ++i) {
            ASSERT_TRUE(save(log, key_of(i % 5, i), payload_of(i, 20 + i * 37)));
        }
        // Replaces the record saved for i = 3. A file whose later version is damaged can thus fall
        // back to an older one, which must then survive the compaction as well.
        ASSERT_TRUE(save(log, key_of(3, 3), payload_of(99, 17)));
        reclog_destroy(log);
    }
    const Bytes seed = file_bytes(path);
    // A fixed seed makes each run try the same 250 files, so a failure can be repeated from its
    // round number.
    std::mt19937 rng(0x5EED);
    // Gives 0 for n = 0, where the remainder would divide by zero.
    auto below = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
    using Records = std::vector<std::pair<std::vector<uint32_t>, Bytes>>;
    auto records = [](reclog_t *log) {
        std::vector<std::vector<uint32_t>> keys;
        // The walk only collects the keys, and the payloads are loaded after it has ended, so the
        // callback never calls into the log it is walking.
        reclog_index_walk(
            log,
            [](const reclog_entry_view_t *view, void *user) {
                static_cast<std::vector<std::vector<uint32_t>> *>(user)->push_back(
                    {view->key[0], view->key[1], view->key[2]});
                return true;
            },
            &keys);
        Records out;
        for (const std::vector<uint32_t> &k : keys) {
            std::optional<Bytes> payload = load(log, Key{{k[0], k[1], k[2]}});
            EXPECT_TRUE(payload.has_value());
            out.emplace_back(k, payload.value_or(Bytes()));
        }
        // A compaction may change the order of the walk, so both lists are sorted to compare them
        // by content.
        std::sort(out.begin(), out.end());
        return out;
    };
    uint32_t opened = 0;
    log_capture_begin();
    for (int round = 0; round < 250; ++round) {
        Bytes bytes = seed;
        // One to three edits. The loop ends early when a cut has left no more than the header, as
        // there would be nothing to choose a position from.
        for (uint32_t edits = 1 + static_cast<uint32_t>(below(3)); edits > 0 && bytes.size() > 32; --edits) {
            // Positions start at 32, so the file's own header stays valid. That is why each of
            // these files must open, even with start_fresh off.
            size_t at = 32 + below(bytes.size() - 32);
            switch (below(6)) {
            case 0:
                bytes[at] ^= static_cast<uint8_t>(1u << below(8));
                break;
            case 1:
                bytes[at] = static_cast<uint8_t>(rng());
                break;
            case 2:
                bytes.resize(at);
                break;
            case 3:
                // Takes out 1 to 64 bytes, so everything behind them moves forward and a header's
                // size may now lead into the middle of another record.
                bytes.erase(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(std::min(bytes.size(), at + 1 + below(64))));
                break;
            case 4:
                // The four bytes push all that follows back, so intact records have to be found at
                // places no earlier size points to.
                bytes.insert(bytes.begin() + static_cast<long>(at), {'H', 'M', 'R', 'R'});
                break;
            default:
                std::fill(bytes.begin() + static_cast<long>(at),
                          bytes.begin() + static_cast<long>(std::min(bytes.size(), at + below(200))), 0);
                break;
            }
        }
        file_bytes_set(path, bytes);
        // Opening a damaged file may create side files; the ones of the round before are removed
        // first.
        for (int n = 1; n < 4; ++n) {
            std::remove(side_path(n).c_str());
        }
        reclog_t *log = open();
        ASSERT_NE(log, nullptr) << round;
        ++opened;
        Records before = records(log);
        // The result is not checked, because what matters holds either way: whether the log was
        // compacted or refused it, the records must be the same afterwards.
        reclog_compact(log);
        EXPECT_EQ(records(log), before) << round;
        reclog_destroy(log);
        log = open();
        ASSERT_NE(log, nullptr) << round;
        // Compares with what the first open found, not with the undamaged log: a mutation may cost
        // records, but those found once must not be lost later.
        EXPECT_EQ(records(log), before) << round;
        reclog_destroy(log);
    }
    log_capture_end();
    EXPECT_EQ(opened, 250u);
}
