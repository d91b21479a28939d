// Record log throughput: saving and loading 10,000 records of 4-64 KiB, measured against pwrite and
// pread of the same payload bytes into one plain file in the same run, and the time to open a log of
// 100,000 records against reading that file once from end to end. The figures are printed after the
// benchmarks; saving and loading have goals. Files live in a temporary folder that is removed at the end.
#include "bench/bench_ratio.h"
#include "engine/platform/mem.h"
#include "engine/reclog.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRecords = 10000;
constexpr uint32_t kOpenRecords = 100000;
// The pool has to stay larger than the largest record, because make_set takes a remainder by
// kPoolBytes minus the record size.
constexpr uint64_t kPoolBytes = 4u << 20;

// Shared by every log here, so open.hmr is reopened with the same options it was made with. The
// tag length counts the five letters without the terminating zero.
const reclog_options_t kOptions = [] {
    reclog_options_t options{};
    options.tag = "bench";
    options.tag_length = 5;
    return options;
}();

// Payloads are slices of one random pool, so the run needs little memory.
struct Set {
    std::vector<uint8_t> pool;
    // Parallel to starts: entry i of both describes record i.
    std::vector<uint32_t> sizes;
    std::vector<uint64_t> starts; // into the pool
    uint64_t total = 0;

    const uint8_t *data(uint32_t i) const { return pool.data() + starts[i]; }
};

// The fixed seed makes every run draw the same sizes and slices. Slices may overlap, since each
// start is drawn independently of the others.
Set make_set(uint32_t count, uint32_t min_size, uint32_t max_size, uint32_t seed) {
    Set s;
    std::mt19937_64 rng(seed);
    s.pool.resize(kPoolBytes);
    for (uint8_t &b : s.pool) {
        b = static_cast<uint8_t>(rng());
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The + 1 makes max_size reachable: for 4 to 64 KiB the remainder is taken by 61441,
        // giving sizes from 4096 to 65536 inclusive.
        uint32_t size = min_size + static_cast<uint32_t>(rng() % (max_size - min_size + 1));
        s.sizes.push_back(size);
        // The start is below kPoolBytes - size, so the slice ends inside the pool. A 65536-byte
        // record starts at 4128767 at the latest.
        s.starts.push_back(rng() % (kPoolBytes - size));
        s.total += size;
    }
    return s;
}

// Built on the first call and then shared, so both sides of each save and load ratio move
// identical bytes. The benchmarks call it before their timed loops, which keeps the building out
// of the figures.
const Set &records() {
    static const Set s = make_set(kRecords, 4 * 1024, 64 * 1024, 1);
    return s;
}

const std::string &folder() {
    static const std::string path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "holmgar-reclog-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so pattern must be writable and holds
        // the real path afterwards.
        if (!mkdtemp(pattern.data())) {
            fprintf(stderr, "reclog_bench: no temporary folder\n");
            abort();
        }
        return pattern;
    }();
    return path;
}

std::string file_in_folder(const char *name) {
    return folder() + "/" + name;
}

// Saving and loading must both derive keys here, or lookups would miss. The index in the first
// word keeps the keys of one set distinct.
void key_of(uint32_t i, uint32_t key[3]) {
    key[0] = i;
    key[1] = i * 7;
    key[2] = 0;
}

bool save_all(reclog_t *log, const Set &s) {
    for (uint32_t i = 0; i < s.sizes.size(); ++i) {
        uint32_t key[3];
        key_of(i, key);
        if (!reclog_save(log, key, s.data(i), s.sizes[i], 0, s.sizes[i])) {
            return false;
        }
    }
    return true;
}

// Lays the payloads back to back from offset 0, with no keys or headers. A short write counts as a
// failure, because the return value must equal the full record size.
bool pwrite_all(int fd, const Set &s) {
    uint64_t offset = 0;
    for (uint32_t i = 0; i < s.sizes.size(); ++i) {
        if (pwrite(fd, s.data(i), s.sizes[i], static_cast<off_t>(offset)) != static_cast<ssize_t>(s.sizes[i])) {
            return false;
        }
        offset += s.sizes[i];
    }
    return true;
}

void BM_PwriteBaseline(benchmark::State &state) {
    const Set &s = records();
    std::string path = file_in_folder("plain-write");
    for (auto _ : state) {
        state.PauseTiming();
        // Opening and truncating happen while the clock is paused, so each pass writes into an
        // empty file and only the pwrite calls are timed.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        state.ResumeTiming();
        bool ok = fd >= 0 && pwrite_all(fd, s);
        state.PauseTiming();
        if (fd >= 0) {
            close(fd);
        }
        unlink(path.c_str());
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("pwrite failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.total));
}

void BM_ReclogSave(benchmark::State &state) {
    const Set &s = records();
    std::string path = file_in_folder("save.hmr");
    for (auto _ : state) {
        state.PauseTiming();
        // reclog_create also opens existing logs, as BM_ReclogOpen100k relies on, so a leftover
        // file must go first for each pass to start empty.
        unlink(path.c_str());
        reclog_t *log = reclog_create(path.c_str(), &kOptions);
        state.ResumeTiming();
        bool ok = log && save_all(log, s);
        state.PauseTiming();
        // Destroying the log falls outside the timing, as does closing the file in the baseline.
        reclog_destroy(log);
        unlink(path.c_str());
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("save failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.total));
}

void BM_PreadBaseline(benchmark::State &state) {
    const Set &s = records();
    std::string path = file_in_folder("plain-read");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || !pwrite_all(fd, s)) {
        state.SkipWithError("setup failed");
        return;
    }
    // 64 KiB is the upper size limit of records(), so one buffer holds whichever record is read.
    std::vector<uint8_t> buffer(64 * 1024);
    for (auto _ : state) {
        uint64_t offset = 0;
        for (uint32_t i = 0; i < s.sizes.size(); ++i) {
            if (pread(fd, buffer.data(), s.sizes[i], static_cast<off_t>(offset)) != static_cast<ssize_t>(s.sizes[i])) {
                state.SkipWithError("pread failed");
                break;
            }
            offset += s.sizes[i];
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    close(fd);
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.total));
}

void BM_ReclogLoad(benchmark::State &state) {
    const Set &s = records();
    std::string path = file_in_folder("load.hmr");
    unlink(path.c_str());
    reclog_t *log = reclog_create(path.c_str(), &kOptions);
    if (!log || !save_all(log, s)) {
        state.SkipWithError("setup failed");
        reclog_destroy(log);
        return;
    }
    for (auto _ : state) {
        for (uint32_t i = 0; i < s.sizes.size(); ++i) {
            uint32_t key[3], size = 0;
            key_of(i, key);
            // Each load returns its own allocation, which mem_free releases inside the loop. The
            // figure therefore includes allocating and freeing, while the pread baseline reuses
            // one buffer.
            void *data = reclog_load_alloc(log, key, &size, nullptr);
            if (!data || size != s.sizes[i]) {
                state.SkipWithError("load failed");
                break;
            }
            benchmark::DoNotOptimize(data);
            mem_free(data);
        }
    }
    reclog_destroy(log);
    unlink(path.c_str());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.total));
}

// A log of 100,000 records of 256 B - 2 KiB, made once.
const std::string &open_log_path() {
    // Whichever open benchmark runs first builds the log, before its timed loop. The log is
    // destroyed before the path is returned, so the benchmarks start without this handle still
    // open.
    static const std::string path = [] {
        std::string p = file_in_folder("open.hmr");
        Set s = make_set(kOpenRecords, 256, 2048, 2);
        reclog_t *log = reclog_create(p.c_str(), &kOptions);
        if (!log || !save_all(log, s)) {
            fprintf(stderr, "reclog_bench: could not make the log to open\n");
            abort();
        }
        reclog_destroy(log);
        return p;
    }();
    return path;
}

void BM_ReadWholeFileBaseline(benchmark::State &state) {
    const std::string &path = open_log_path();
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Reset for each pass, so after the loop total is the size of the file, not a sum over
        // passes; the byte rate and file_mib depend on that.
        total = 0;
        ssize_t n;
        while ((n = pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(total))) > 0) {
            total += static_cast<uint64_t>(n);
            benchmark::DoNotOptimize(buffer.data());
        }
        close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
    state.counters["file_mib"] = static_cast<double>(total) / (1 << 20);
}

void BM_ReclogOpen100k(benchmark::State &state) {
    const std::string &path = open_log_path();
    for (auto _ : state) {
        // The file already holds the records, so this call opens the log instead of starting a new
        // one. Only the opening is timed; the destroy below is paused.
        reclog_t *log = reclog_create(path.c_str(), &kOptions);
        if (!log) {
            state.SkipWithError("open failed");
            break;
        }
        state.PauseTiming();
        reclog_destroy(log);
        state.ResumeTiming();
    }
    state.counters["records"] = kOpenRecords;
}

// A save or write pass is a third of a gigabyte, so each repetition is one pass.
void save_repeated(benchmark::internal::Benchmark *benchmark) {
    bench_repeated_fixed(benchmark, 1, 9);
    benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PwriteBaseline)->Apply(save_repeated);
BENCHMARK(BM_ReclogSave)->Apply(save_repeated);
BENCHMARK(BM_PreadBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReclogLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWholeFileBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReclogOpen100k)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    printf("records: %u of 4-64 KiB, %.1f MiB of payload\n", kRecords,
           static_cast<double>(records().total) / (1 << 20));
    // Looks times up by benchmark function name, so renaming a benchmark means changing the
    // strings below too. 60 ms against 50 ms gives 1.2, just within the goals; a time that is not
    // above zero gives 0.0 instead of a division by zero.
    auto ratio = [&](const char *name, const char *base_name) {
        double t = reporter.time(name), base = reporter.time(base_name);
        return t > 0 && base > 0 ? t / base : 0.0;
    };
    bench_goal("reclog_save_vs_pwrite", ratio("BM_ReclogSave", "BM_PwriteBaseline"), "<=", 1.2);
    bench_goal("reclog_load_vs_pread", ratio("BM_ReclogLoad", "BM_PreadBaseline"), "<=", 1.2);
    bench_figure("reclog_open_100k_vs_read_whole_file", ratio("BM_ReclogOpen100k", "BM_ReadWholeFileBaseline"),
                 "opening a log happens once per dimension at start-up");
    std::error_code ec;
    // Removes open.hmr, which no benchmark unlinks itself. With the error_code overload a failed
    // removal neither throws nor changes the exit code.
    std::filesystem::remove_all(folder(), ec);
    return bench_goals_exit_code();
}
