// Console sessions: the round trip of a typed line (a "console:input" event in, the "console:output"
// event of its result out) against a bare event-bus round trip, and calls per second of a registered
// native function from a Lua loop against a loop calling a plain Lua function, in the same run.
//
// Sessions log every queued line and every output line; the log goes to standard error, which is sent
// to /dev/null while the benchmarks run (the reporter writes to standard output).
#include "bench/bench_ratio.h"
#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <lua.hpp>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kCalls = 1000000;

// Counts received events and lets a thread wait for the next one.
struct Mailbox {
    std::mutex mutex;
    std::condition_variable cond;
    uint64_t received = 0;

    static void on_event(const event_t *, void *user) {
        auto *self = static_cast<Mailbox *>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            ++self->received;
        }
        self->cond.notify_one();
    }

    uint64_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }

    void wait_for(uint64_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return received >= count; });
    }
};

// inc(x): x + 1
int _inc(lua_State *state) {
    lua_pushnumber(state, lua_tonumber(state, 1) + 1);
    return 1;
}

// The bus and the console with one session whose output lines are counted.
struct ConsoleRig {
    Mailbox output;
    console_session_t *session = nullptr;
    uint32_t input_type = EVENTS_TYPE_INVALID;

    bool start() {
        if (!events_init() || !console_init()) {
            return false;
        }
        if (!console_command_register("Bench", "inc", _inc, nullptr, "Bench.inc(x): x + 1")) {
            return false;
        }
        input_type = events_type_register("console:input");
        uint32_t output_type = events_type_register("console:output");
        session = console_session_create("bench");
        return session && events_listen(output_type, Mailbox::on_event, &output) != 0;
    }

    ~ConsoleRig() {
        console_shutdown();
        events_shutdown();
    }

    // Runs the line and waits for its one output line.
    void run(const char *line) {
        uint64_t expected = output.count() + 1;
        console_session_execute(session, line);
        output.wait_for(expected);
    }
};

void BM_BusRoundTripBaseline(benchmark::State &state) {
    if (!events_init()) {
        state.SkipWithError("event bus did not start");
        return;
    }
    Mailbox mailbox;
    uint32_t type = events_type_register("bench:ping");
    events_listen(type, Mailbox::on_event, &mailbox);
    const char payload[] = "\x01\0\0\0return 1";
    for (auto _ : state) {
        uint64_t expected = mailbox.count() + 1;
        events_dispatch(type, payload, sizeof(payload));
        mailbox.wait_for(expected);
    }
    events_shutdown();
}
BENCHMARK(BM_BusRoundTripBaseline)->UseRealTime();

void BM_ConsoleLineRoundTrip(benchmark::State &state) {
    ConsoleRig rig;
    if (!rig.start()) {
        state.SkipWithError("console did not start");
        return;
    }
    std::string line = "1+1";
    std::vector<char> payload(4 + line.size() + 1, '\0');
    uint32_t id = console_session_id_get(rig.session);
    std::memcpy(payload.data(), &id, 4);
    std::memcpy(payload.data() + 4, line.data(), line.size());
    for (auto _ : state) {
        uint64_t expected = rig.output.count() + 1;
        events_dispatch(rig.input_type, payload.data(), payload.size());
        rig.output.wait_for(expected);
    }
}
BENCHMARK(BM_ConsoleLineRoundTrip)->UseRealTime();

void BM_LuaFunctionCallsBaseline(benchmark::State &state) {
    ConsoleRig rig;
    if (!rig.start()) {
        state.SkipWithError("console did not start");
        return;
    }
    std::string line = "local function inc(x) return x + 1 end local s = 0 for i = 1, " + std::to_string(kCalls) +
                       " do s = s + inc(i) end print(s)";
    for (auto _ : state) {
        rig.run(line.c_str());
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_LuaFunctionCallsBaseline)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NativeFunctionCalls(benchmark::State &state) {
    ConsoleRig rig;
    if (!rig.start()) {
        state.SkipWithError("console did not start");
        return;
    }
    std::string line =
        "local inc = Bench.inc local s = 0 for i = 1, " + std::to_string(kCalls) + " do s = s + inc(i) end print(s)";
    for (auto _ : state) {
        rig.run(line.c_str());
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}
BENCHMARK(BM_NativeFunctionCalls)->UseRealTime()->Unit(benchmark::kMillisecond);

void _figure(const RatioReporter &reporter, const char *figure, const char *name, const char *base_name,
             const char *why) {
    double time = reporter.time(name);
    double base = reporter.time(base_name);
    bench_figure(figure, base > 0 ? time / base : 0.0, why);
}

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    RatioReporter reporter;
    reporter.SetErrorStream(&std::cout);
    fflush(stderr);
    int saved_stderr = dup(STDERR_FILENO);
    int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) {
        dup2(null_fd, STDERR_FILENO);
        close(null_fd);
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fflush(stderr);
    if (saved_stderr >= 0) {
        dup2(saved_stderr, STDERR_FILENO);
        close(saved_stderr);
    }
    benchmark::Shutdown();

    fflush(stdout);
    _figure(reporter, "console_line_round_trip_vs_bus_round_trip", "BM_ConsoleLineRoundTrip", "BM_BusRoundTripBaseline",
            "a hand-off between threads, whose wake-up cost is the scheduler's and changes with the load");
    _figure(reporter, "native_function_calls_vs_lua_function_calls", "BM_NativeFunctionCalls",
            "BM_LuaFunctionCallsBaseline", BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
