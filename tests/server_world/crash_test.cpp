// Crash safety of the world's files: a child process runs the world service and saves changed chunks in a
// loop; the test kills it with SIGKILL (after none, one or two completed flushes, in turn, then at a random
// moment of the saving that follows) and checks, every time, that the world opens again
// (the next child opens it), that every record of the chunk log decodes to a chunk whose hash it carries,
// that every chunk saved before the last completed flush is there (in that version or a later one), and
// that the atmosphere files are whole.
//
// The child is this test program itself, run with a filter that selects the disabled child test below and
// the world folder in HOLMGAR_CRASH_DIR. HOLMGAR_CRASH_ROUNDS sets the number of kills (50 by default) for a
// longer stress run by hand.
#include "server_world/world_fixture.h"

#include "engine/intern.h"
#include "engine/json_alloc.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/rand.h"
#include "engine/reclog.h"
#include "net/compress.h"
#include "world/climate.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace {

const char *const _DIR_ENV = "HOLMGAR_CRASH_DIR";
const char *const _ROUNDS_ENV = "HOLMGAR_CRASH_ROUNDS";
const uint8_t _CHUNK_TAG[6] = {0x0e, 0x00, 0x40, 0x00, 0x00, 0x00};
constexpr uint64_t _READY_DEADLINE_MS = 60000;

void _say(const std::string &line) {
    fputs((line + "\n").c_str(), stdout);
    fflush(stdout);
}

std::string _key_text(uint16_t d, chunk_pos_t pos) {
    return std::to_string(d) + " " + std::to_string(pos.x) + " " + std::to_string(pos.y) + " " + std::to_string(pos.z);
}

} // namespace

// ---- the child --------------------------------------------------------------------------------------------------

class CrashChild : public WorldFixture {};

TEST_F(CrashChild, DISABLED_SaveLoop) {
    const char *dir = getenv(_DIR_ENV);
    if (!dir) {
        GTEST_SKIP() << "run by CrashSafety only";
    }
    // A SIGKILL leaves these folders behind: the parent removes them.
    _say("tmp " + folder());
    _say("tmp " + tmp_.path());
    worlds_dir_ = dir;
    service_start();
    ASSERT_TRUE(service_running_);
    std::mt19937_64 rng(static_cast<uint64_t>(getpid()));
    const chunk_pos_t chunks[] = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {-1, 0, -1}, {0, 1, 0}, {2, 0, -1}};
    for (const chunk_pos_t &pos : chunks) {
        chunk_load(0, pos);
        chunk_load(1, pos);
    }
    _say("ready");
    for (uint64_t round = 0;; ++round) {
        // Change a few cells of a few chunks of either dimension.
        for (int c = 0; c < 3; ++c) {
            uint16_t d = static_cast<uint16_t>(rng() % 2);
            chunk_pos_t pos = chunks[rng() % std::size(chunks)];
            for (int n = 0; n < 40; ++n) {
                int32_t x = pos.x * 64 + static_cast<int32_t>(rng() % 64);
                int32_t y = pos.y * 64 + static_cast<int32_t>(rng() % 64);
                int32_t z = pos.z * 64 + static_cast<int32_t>(rng() % 64);
                uint16_t block = n % 3 == 0 ? water_ : (n % 3 == 1 ? stone_ : air_);
                cell_set(d, x, y, z,
                         cell_word_make(block, 0, 0, static_cast<uint16_t>(rng() & 0xFFF), 0,
                                        block == water_ ? CELL_PHASE_LIQUID : CELL_PHASE_SOLID));
            }
        }
        climate_atmosphere_t atmosphere{static_cast<float>(round), static_cast<float>(rng() % 1000)};
        climate_atmosphere_set(0, &atmosphere);
        save_jobs_t jobs = {};
        thread_mutex_lock(&g_edit_mutex);
        _save_pass_collect(&jobs);
        thread_mutex_unlock(&g_edit_mutex);
        for (uint64_t i = 0; i < jobs.count; ++i) {
            std::vector<uint8_t> bytes = chunk_serialise(chunk_snapshot_chunk_get(jobs.jobs[i].snapshot));
            _say("save " + _key_text(jobs.jobs[i].record->dim, jobs.jobs[i].pos) + " " +
                 std::to_string(reclog_hash(bytes.data(), bytes.size())));
        }
        g_save_in_flight.store(1);
        if (_save_jobs_write(&jobs, true)) {
            _say("flushed");
        }
    }
}

// ---- the parent -------------------------------------------------------------------------------------------------

namespace {

// What the log may hold for one chunk: the version of the last completed flush, and the versions saved
// after it (one of which may have reached the file before the kill).
struct _allowed_t {
    bool durable = false;
    std::set<uint64_t> hashes;
};

struct _child_t {
    process_t *process = nullptr;
    std::string out;
    std::string err;

    void pump() {
        char buffer[4096];
        int64_t n;
        while ((n = process_stdout_read(process, buffer, sizeof(buffer))) > 0) {
            out.append(buffer, static_cast<size_t>(n));
        }
        while ((n = process_stderr_read(process, buffer, sizeof(buffer))) > 0) {
            err.append(buffer, static_cast<size_t>(n));
        }
    }
    // Complete lines only: a line cut by the kill is no promise.
    std::vector<std::string> lines() const {
        std::vector<std::string> out_lines;
        size_t start = 0;
        for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
            out_lines.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return out_lines;
    }
};

// Completed flushes the child reported so far (complete lines only).
size_t _flushes_in(const std::string &out) {
    size_t count = 0;
    for (size_t at = out.find("flushed\n"); at != std::string::npos; at = out.find("flushed\n", at + 1)) {
        count += at == 0 || out[at - 1] == '\n' ? 1 : 0;
    }
    return count;
}

std::string _self_path() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        return {};
    }
    path[n] = '\0';
    return path;
}

// Every live record of the log decodes and carries the hash of what it decodes to; returns the keys and
// hashes found, or a failure text.
std::string _log_check(const std::string &path, std::map<std::string, uint64_t> *found) {
    reclog_options_t options = {};
    options.tag = _CHUNK_TAG;
    options.tag_length = sizeof(_CHUNK_TAG);
    reclog_t *log = reclog_create(path.c_str(), &options);
    if (!log) {
        return "the chunk log does not open: " + path;
    }
    std::vector<std::array<uint32_t, 3>> keys;
    reclog_index_walk(
        log,
        [](const reclog_entry_view_t *entry, void *user) {
            static_cast<std::vector<std::array<uint32_t, 3>> *>(user)->push_back(
                {entry->key[0], entry->key[1], entry->key[2]});
            return true;
        },
        &keys);
    std::string failure;
    for (const auto &key : keys) {
        chunk_pos_t pos{static_cast<int32_t>(key[0]), static_cast<int32_t>(key[1]), static_cast<int32_t>(key[2])};
        uint64_t hash = 0;
        uint32_t raw_size = 0;
        uint32_t stored = 0;
        reclog_entry_get(log, key.data(), &hash, &raw_size);
        uint8_t *payload = static_cast<uint8_t *>(reclog_load_alloc(log, key.data(), &stored, nullptr));
        uint8_t *raw = payload;
        uint64_t size = stored;
        if (payload && stored != raw_size) {
            raw = net_decompress_alloc(payload, stored, raw_size, &size);
            mem_free(payload);
        }
        if (!raw) {
            failure += "record " + _key_text(0, pos) + " does not load or decompress; ";
            continue;
        }
        if (reclog_hash(raw, size) != hash) {
            failure += "record " + _key_text(0, pos) + " does not match its hash; ";
        }
        net_buffer_t reader;
        net_buffer_read_init(&reader, raw, size);
        chunk_t *chunk = chunk_deserialize_alloc(&reader, pos);
        if (!chunk) {
            failure += "record " + _key_text(0, pos) + " does not decode; ";
        }
        chunk_destroy(chunk);
        mem_free(raw);
        (*found)[std::to_string(pos.x) + " " + std::to_string(pos.y) + " " + std::to_string(pos.z)] = hash;
    }
    reclog_destroy(log);
    return failure;
}

bool _json_whole(const std::string &path) {
    if (!std::filesystem::exists(path)) {
        return true;
    }
    std::string text = test_read_text(path);
    json_document_t document = json_document_make();
    document.Parse(text.c_str(), text.size());
    return !document.HasParseError() && document.IsObject();
}

} // namespace

class CrashSafety : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    void TearDown() override { intern_shutdown(); }
    TempDir tmp_;
};

TEST_F(CrashSafety, KillsInTheMiddleOfSavingNeverLoseFlushedChunksOrLeaveBrokenFiles) {
    uint64_t rounds = 50;
    if (const char *text = getenv(_ROUNDS_ENV)) {
        rounds = strtoull(text, nullptr, 10);
    }
    std::string self = _self_path();
    ASSERT_FALSE(self.empty());
    std::string worlds = tmp_.file("worlds");
    setenv(_DIR_ENV, worlds.c_str(), 1);
    uint64_t seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::map<std::string, _allowed_t> allowed; // "dim x y z"
    uint64_t flushes = 0;
    uint64_t kills_mid_save = 0;
    uint64_t durable_checked = 0; // chunks found at the version of a completed flush or a later save

    for (uint64_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const char *argv[] = {self.c_str(), "--gtest_filter=CrashChild.DISABLED_SaveLoop",
                              "--gtest_also_run_disabled_tests", nullptr};
        _child_t child;
        child.process = process_create(self.c_str(), argv);
        ASSERT_NE(child.process, nullptr);
        uint64_t waited = 0;
        while (child.out.find("ready\n") == std::string::npos && waited < _READY_DEADLINE_MS &&
               process_alive_check(child.process, nullptr)) {
            thread_sleep_ms(2);
            waited += 2;
            child.pump();
        }
        child.pump();
        ASSERT_NE(child.out.find("ready\n"), std::string::npos) << "the world did not open again\n"
                                                                << child.out << child.err;
        // The kill comes after a set number of completed flushes (none, one or two, in turn), then at a random
        // moment of the saving that follows: how fast the machine is changes when the kills come, not what the
        // rounds prove.
        const size_t wanted = static_cast<size_t>(round % 3);
        waited = 0;
        while (_flushes_in(child.out) < wanted && waited < _READY_DEADLINE_MS &&
               process_alive_check(child.process, nullptr)) {
            thread_sleep_ms(2);
            waited += 2;
            child.pump();
        }
        ASSERT_GE(_flushes_in(child.out), wanted) << "the child did not complete its flushes\n"
                                                  << child.out << child.err;
        thread_sleep_ms(static_cast<uint32_t>(rng() % 100));
        child.pump();
        int32_t code = -1;
        ASSERT_TRUE(process_alive_check(child.process, &code)) << "the child ended by itself (" << code << ")\n"
                                                               << child.out << child.err;
        process_signal_send(child.process, 1);
        process_wait(child.process);
        child.pump();
        process_destroy(child.process);

        // What the child promised: versions saved, and which of them a completed flush made durable.
        std::map<std::string, uint64_t> batch;
        std::vector<std::string> lines = child.lines();
        bool last_was_save = false;
        for (const std::string &line : lines) {
            std::istringstream in(line);
            std::string word;
            in >> word;
            if (word == "tmp") {
                std::string path;
                in >> path;
                std::filesystem::remove_all(path);
            } else if (word == "save") {
                std::string d, x, y, z;
                uint64_t hash = 0;
                in >> d >> x >> y >> z >> hash;
                std::string key = d + " " + x + " " + y + " " + z;
                allowed[key].hashes.insert(hash);
                batch[key] = hash;
                last_was_save = true;
            } else if (word == "flushed") {
                for (const auto &[key, hash] : batch) {
                    allowed[key] = _allowed_t{true, {hash}};
                }
                batch.clear();
                ++flushes;
                last_was_save = false;
            }
        }
        kills_mid_save += last_was_save ? 1 : 0;

        for (uint16_t d = 0; d < 2; ++d) {
            std::string folder = worlds + "/w/dimensions/" + (d == 0 ? "overworld" : "deep");
            std::map<std::string, uint64_t> found;
            std::string failure = _log_check(folder + "/chunks.hmr", &found);
            EXPECT_EQ(failure, "") << "dim " << d;
            for (const auto &[key, rule] : allowed) {
                if (key.compare(0, 2, std::to_string(d) + " ") != 0 || !rule.durable) {
                    continue;
                }
                auto got = found.find(key.substr(2));
                if (got == found.end()) {
                    ADD_FAILURE() << "chunk " << key << " was flushed and is gone";
                    continue;
                }
                EXPECT_TRUE(rule.hashes.count(got->second)) << "chunk " << key << " holds a version never saved";
                ++durable_checked;
            }
            EXPECT_TRUE(_json_whole(folder + "/atmosphere.json")) << "dim " << d;
        }
        if (HasFailure()) {
            break;
        }
    }
    unsetenv(_DIR_ENV);
    // Two rounds in three waited for completed flushes, so from the second round on there were flushed chunks
    // to look for after every kill.
    if (rounds >= 2 && !HasFailure()) {
        EXPECT_GE(flushes, rounds * 2 / 3);
        EXPECT_GT(durable_checked, 0u) << "no flushed chunk was ever looked for";
    }
    printf("%llu kills, %llu while saving, %llu completed flushes, %llu flushed chunks found\n",
           static_cast<unsigned long long>(rounds), static_cast<unsigned long long>(kills_mid_save),
           static_cast<unsigned long long>(flushes), static_cast<unsigned long long>(durable_checked));
    RecordProperty("kills_while_saving", static_cast<int>(kills_mid_save));
    RecordProperty("flushes", static_cast<int>(flushes));
}
