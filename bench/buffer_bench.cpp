// Byte buffer throughput: writing and reading a 1 MiB stream of mixed records with net_buffer, in the same run as
// a memcpy of the same bytes and as plain unchecked stores of the same records in the same encoding. The figures
// are printed after the benchmarks. Writing has a goal against the plain stores, which do the same work without
// the writers' bounds tests and error state; a memcpy is only a floor, whose speed is the machine's cache.
#include "bench/bench_ratio.h"
#include "engine/net/buffer.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kStreamBytes = 1u << 20;

// One record: every width the codecs use, and a short string.
struct Record {
    uint8_t kind;
    uint16_t count;
    uint32_t id;
    int32_t delta;
    uint64_t stamp;
    float temperature;
    double position;
    std::string name;
};

uint64_t record_size(const Record &r) {
    return 1 + 2 + 4 + 4 + 8 + 4 + 8 + 2 + r.name.size();
}

struct Stream {
    std::vector<Record> records;
    std::vector<uint8_t> encoded;
};

void write_record(net_buffer_t *b, const Record &r) {
    net_buffer_write_u8(b, r.kind);
    net_buffer_write_u16(b, r.count);
    net_buffer_write_u32(b, r.id);
    net_buffer_write_i32(b, r.delta);
    net_buffer_write_u64(b, r.stamp);
    net_buffer_write_float(b, r.temperature);
    net_buffer_write_double(b, r.position);
    net_buffer_write_string(b, r.name.c_str());
}

// Records with fixed-seed random values, as many as fill 1 MiB.
const Stream &stream() {
    static const Stream s = [] {
        Stream out;
        std::mt19937_64 rng(12345);
        uint64_t total = 0;
        for (;;) {
            Record r;
            r.kind = static_cast<uint8_t>(rng());
            r.count = static_cast<uint16_t>(rng());
            r.id = static_cast<uint32_t>(rng());
            r.delta = static_cast<int32_t>(rng());
            r.stamp = rng();
            r.temperature = static_cast<float>(rng() % 100000) / 100.0f;
            r.position = static_cast<double>(rng()) / 1e6;
            r.name.assign(rng() % 25, 'a');
            for (char &c : r.name) {
                c = static_cast<char>('a' + rng() % 26);
            }
            if (total + record_size(r) > kStreamBytes) {
                break;
            }
            total += record_size(r);
            out.records.push_back(std::move(r));
        }
        out.encoded.resize(total);
        net_buffer_t b;
        net_buffer_write_init(&b, out.encoded.data(), out.encoded.size());
        for (const Record &r : out.records) {
            write_record(&b, r);
        }
        if (!net_buffer_ok(&b) || b.position != total) {
            fprintf(stderr, "buffer_bench: the stream did not encode\n");
            abort();
        }
        return out;
    }();
    return s;
}

void BM_MemcpyBaseline(benchmark::State &state) {
    const Stream &s = stream();
    std::vector<uint8_t> dst(s.encoded.size());
    for (auto _ : state) {
        memcpy(dst.data(), s.encoded.data(), s.encoded.size());
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.encoded.size()));
}

void BM_NetBufferWrite(benchmark::State &state) {
    const Stream &s = stream();
    std::vector<uint8_t> dst(s.encoded.size());
    for (auto _ : state) {
        net_buffer_t b;
        net_buffer_write_init(&b, dst.data(), dst.size());
        for (const Record &r : s.records) {
            write_record(&b, r);
        }
        if (!net_buffer_ok(&b)) {
            state.SkipWithError("write failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.encoded.size()));
    state.counters["records"] = static_cast<double>(s.records.size());
}

// The same records in the same encoding, stored field by field at a moving pointer with no bounds test, no error
// state and nothing out of line: the work a record's bytes need, without the writers' guarantees.
void BM_UncheckedWrite(benchmark::State &state) {
    const Stream &s = stream();
    std::vector<uint8_t> dst(s.encoded.size());
    for (auto _ : state) {
        uint8_t *at = dst.data();
        for (const Record &r : s.records) {
            auto put = [&at](const auto &value) {
                std::memcpy(at, &value, sizeof(value));
                at += sizeof(value);
            };
            put(r.kind);
            put(r.count);
            put(r.id);
            put(r.delta);
            put(r.stamp);
            put(r.temperature);
            put(r.position);
            const char *text = r.name.c_str();
            const uint16_t length = static_cast<uint16_t>(strlen(text));
            put(length);
            std::memcpy(at, text, length);
            at += length;
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.encoded.size()));
}

void BM_NetBufferRead(benchmark::State &state) {
    const Stream &s = stream();
    for (auto _ : state) {
        net_buffer_t b;
        net_buffer_read_init(&b, s.encoded.data(), s.encoded.size());
        uint64_t sum = 0;
        char name[32];
        for (size_t i = 0; i < s.records.size(); ++i) {
            sum += net_buffer_read_u8(&b);
            sum += net_buffer_read_u16(&b);
            sum += net_buffer_read_u32(&b);
            sum += static_cast<uint32_t>(net_buffer_read_i32(&b));
            sum += net_buffer_read_u64(&b);
            sum += static_cast<uint64_t>(net_buffer_read_float(&b));
            sum += static_cast<uint64_t>(net_buffer_read_double(&b));
            sum += net_buffer_read_string(&b, name, sizeof name);
            sum += static_cast<uint8_t>(name[0]);
        }
        if (!net_buffer_ok(&b) || net_buffer_remaining_get(&b) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.encoded.size()));
    state.counters["records"] = static_cast<double>(s.records.size());
}

BENCHMARK(BM_MemcpyBaseline);
BENCHMARK(BM_NetBufferWrite);
BENCHMARK(BM_UncheckedWrite);
BENCHMARK(BM_NetBufferRead);

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    const double base = reporter.time("BM_MemcpyBaseline");
    auto ratio = [&](const char *name) { return base > 0 ? reporter.time(name) / base : 0.0; };
    const Stream &s = stream();
    printf("stream: %zu records, %zu bytes\n", s.records.size(), s.encoded.size());
    const double unchecked = reporter.time("BM_UncheckedWrite");
    bench_goal("buffer_write_vs_unchecked_stores", unchecked > 0 ? reporter.time("BM_NetBufferWrite") / unchecked : 0.0,
               "<=", 1.0);
    bench_figure("buffer_write_vs_memcpy", ratio("BM_NetBufferWrite"),
                 "a copy is a floor, not the same work; the goal reads the writers against plain stores");
    bench_figure("buffer_read_vs_memcpy", ratio("BM_NetBufferRead"),
                 "the decoders that read buffers on hot paths have goals of their own (chunk, net)");
    return bench_goals_exit_code();
}
