// Event bus throughput: events per second from events_dispatch through the dispatcher thread to one listener,
// 64-byte payloads, each batch dispatched and then flushed until delivered. The baseline does the per-event
// work without the bus in the same run: copy the payload into a new heap block, call the listener, free it.
// Both are timed on the wall clock (the bus's work runs on its own thread, so CPU time of the dispatching thread
// would leave it out). The figure is printed after the benchmarks.
#include "bench/bench_ratio.h"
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

BENCHMARK(BM_DirectCallBaseline)->Arg(10000)->UseRealTime();
BENCHMARK(BM_EventsDispatch)->Arg(10000)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    bench_initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    bench_run(reporter);

    const double base = reporter.time("BM_DirectCallBaseline/10000");
    const double bus = reporter.time("BM_EventsDispatch/10000");
    bench_figure("events_dispatch_vs_direct_call", base > 0 ? bus / base : 0.0,
                 "a hand-off between threads, whose wake-up cost is the scheduler's and changes with the load");
    if (bus > 0) {
        printf("events_dispatch: %.0f events/s with %d-byte payloads\n", 10000 / bus, kPayloadBytes);
    }
    return bench_goals_exit_code();
}
