// Event bus throughput: events per second from events_dispatch through the dispatcher thread to one listener,
// 64-byte payloads, each batch dispatched and then flushed until delivered. The baseline does the per-event
// work without the bus in the same run: copy the payload into a new heap block, call the listener, free it.
// The ratio is printed after the benchmarks.
#include "engine/events.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kPayloadBytes = 64;

struct Counter {
    uint64_t events = 0;
    uint64_t bytes = 0;
};

void count_listener(const event_t *event, void *user) {
    auto *counter = static_cast<Counter *>(user);
    ++counter->events;
    counter->bytes += event->size;
}

void BM_DirectCallBaseline(benchmark::State &state) {
    const int64_t batch = state.range(0);
    uint8_t payload[kPayloadBytes] = {};
    Counter counter;
    event_listener_fn fn = count_listener;
    benchmark::DoNotOptimize(fn);
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            payload[0] = static_cast<uint8_t>(i);
            void *copy = malloc(kPayloadBytes);
            memcpy(copy, payload, kPayloadBytes);
            benchmark::DoNotOptimize(copy);
            event_t event{0, copy, kPayloadBytes};
            fn(&event, &counter);
            free(copy);
        }
    }
    benchmark::DoNotOptimize(counter.events);
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_EventsDispatch(benchmark::State &state) {
    const int64_t batch = state.range(0);
    if (!events_init()) {
        state.SkipWithError("the event bus did not start");
        return;
    }
    uint32_t type = events_type_register("bench:payload");
    Counter counter;
    events_listen(type, count_listener, &counter);
    uint8_t payload[kPayloadBytes] = {};
    for (auto _ : state) {
        for (int64_t i = 0; i < batch; ++i) {
            payload[0] = static_cast<uint8_t>(i);
            if (!events_dispatch(type, payload, kPayloadBytes)) {
                state.SkipWithError("dispatch refused");
                break;
            }
        }
        events_flush();
    }
    uint64_t expected = static_cast<uint64_t>(state.iterations()) * static_cast<uint64_t>(batch);
    events_shutdown();
    if (counter.events != expected) {
        state.SkipWithError("not every event was delivered");
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

BENCHMARK(BM_DirectCallBaseline)->Arg(10000);
BENCHMARK(BM_EventsDispatch)->Arg(10000)->UseRealTime();

// Prints the runs as usual and keeps each run's items per second for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            auto it = run.counters.find("items_per_second");
            if (!run.error_occurred && run.run_type == Run::RT_Iteration && it != run.counters.end()) {
                rates_[run.run_name.function_name] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double rate(const std::string &name) const {
        auto it = rates_.find(name);
        return it == rates_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    double base = reporter.rate("BM_DirectCallBaseline");
    double bus = reporter.rate("BM_EventsDispatch");
    if (base > 0 && bus > 0) {
        printf("events_dispatch: %.0f events/s with %d-byte payloads; the direct-call baseline is %.2fx faster\n", bus,
               kPayloadBytes, base / bus);
    }
    return 0;
}
