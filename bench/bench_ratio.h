// Shared by the benchmark programs: figures are read as ratios against a baseline measured in the same run, so the
// reporter keeps each benchmark's time per iteration for printing them afterwards.
//
// Every benchmark is read the same way, whatever it registers: bench_start runs each benchmark as several short
// repetitions, interleaved in random order with the repetitions of every other benchmark of the program, and the
// reporter keeps the fastest repetition of each. Load from other processes only ever adds time, so the fastest
// repetition is the steadiest estimate of a cost; a baseline and the figure read against it share the machine's load
// of each moment because their repetitions alternate. tools/bench_all.sh adds the same at the scale of programs: a
// program that misses a goal is run again after the others, and each goal is read from its best run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// The repetitions every benchmark runs and the least time of each, unless the benchmark sets its own (a benchmark
// whose iterations are long sets a fixed count: bench_repeated_fixed) or the command line gives others.
constexpr int BENCH_REPETITIONS = 15;
constexpr double BENCH_REPETITION_MIN_SECONDS = 0.05;

inline bool &bench_started() {
    static bool started = false;
    return started;
}

// Prints the runs as usual and keeps each benchmark's time per iteration for the ratios. Of a repeated benchmark the
// console shows the statistics of its repetitions and, as "<name>_min", the fastest repetition, which is the one kept.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    bool ReportContext(const Context &context) override {
        if (!bench_started()) {
            // Without bench_start the benchmarks would run once each, not interleaved: no figure could be trusted.
            fprintf(stderr, "the benchmark program did not start Google Benchmark through bench_start\n");
            return false;
        }
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run> &runs) override {
        std::vector<Run> shown;
        std::vector<std::string> summarised;
        for (const Run &run : runs) {
            const std::string name = run.run_name.str();
            if (run.run_type == Run::RT_Aggregate) {
                shown.push_back(run);
                if (summarised.empty() || summarised.back() != name) {
                    summarised.push_back(name);
                }
                continue;
            }
            if (run.error_occurred) {
                // One failed repetition fails the benchmark: its figures read 0, which no goal accepts.
                failed_[name] = true;
                shown.push_back(run);
                continue;
            }
            if (run.repetitions <= 1) {
                keep(run);
                shown.push_back(run);
                continue;
            }
            auto it = fastest_.find(name);
            if (it == fastest_.end() || _seconds(run) < _seconds(it->second)) {
                fastest_[name] = run;
            }
        }
        // The aggregates of a repeated benchmark arrive after all of its repetitions.
        for (const std::string &name : summarised) {
            auto it = fastest_.find(name);
            if (it == fastest_.end() || failed_.count(name)) {
                continue;
            }
            Run fastest = it->second;
            fastest.run_type = Run::RT_Aggregate;
            fastest.aggregate_name = "min";
            fastest.aggregate_unit = benchmark::kTime;
            keep(fastest);
            shown.push_back(fastest);
            fastest_.erase(it);
        }
        ConsoleReporter::ReportRuns(shown);
    }

    // The time per iteration of the named benchmark in seconds (the fastest of its repetitions), 0 when it did not
    // run or failed. The name is either the one the console shows (without the "_min" of a repeated benchmark), or the
    // function name with its arguments alone ("BM_Dispatch/10000"), without suffixes such as "/iterations:5",
    // "/repeats:7" or "/real_time".
    double time(const std::string &name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    static double _seconds(const Run &run) {
        // in seconds: benchmarks may report in different time units
        return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    }

    void keep(const Run &run) {
        const double seconds = _seconds(run);
        times_[run.run_name.str()] = seconds;
        std::string short_name = run.run_name.function_name;
        if (!run.run_name.args.empty()) {
            short_name += "/" + run.run_name.args;
        }
        times_[short_name] = seconds;
    }

    std::map<std::string, double> times_;
    std::map<std::string, Run> fastest_;
    std::map<std::string, bool> failed_;
};

// Starts Google Benchmark as benchmark::Initialize does, with every benchmark repeated and the repetitions of all
// benchmarks interleaved in random order (the header's comment says why). Flags given on the command line win over
// these defaults; a benchmark that sets its own repetitions, iterations or least time keeps them.
inline void bench_initialize(int *argc, char **argv) {
    static std::vector<char *> args;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    static std::string repetitions_flag = "--benchmark_repetitions=" + std::to_string(BENCH_REPETITIONS);
    static std::string min_time_flag = "--benchmark_min_time=" + std::to_string(BENCH_REPETITION_MIN_SECONDS);
    char *const defaults[] = {interleave, repetitions_flag.data(), min_time_flag.data()};
    args.assign(argv, argv + *argc);
    args.insert(args.begin() + (*argc > 0 ? 1 : 0), std::begin(defaults), std::end(defaults));
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    // Hand back what Initialize left (its own flags removed), so that unrecognised arguments are still reported.
    *argc = 0;
    for (int i = 0; i < count; ++i) {
        if (std::find(std::begin(defaults), std::end(defaults), args[i]) == std::end(defaults)) {
            argv[(*argc)++] = args[i];
        }
    }
    bench_started() = true;
}

// bench_initialize, then false (after reporting them) when arguments are left that no one recognised.
inline bool bench_start(int *argc, char **argv) {
    bench_initialize(argc, argv);
    return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

// Runs the benchmarks the command line chose, keeping their times in the reporter, and shuts Google Benchmark down.
inline void bench_run(RatioReporter &reporter) {
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}

// For a benchmark whose iterations are long or change what they work on: a fixed number of iterations in each of a
// fixed number of repetitions (still interleaved, still read by the fastest).
inline void bench_repeated_fixed(benchmark::internal::Benchmark *benchmark, int64_t iterations, int repetitions) {
    benchmark->Iterations(iterations)->Repetitions(repetitions);
}

// Figures with a goal. Every figure prints one line "ratio <name> <value> goal <op> <number>" (op is one of
// "<=", "<", ">=", ">"); a figure that misses its goal, or could not be measured (0, NaN), is remembered,
// and bench_goals_exit_code() lists the misses and returns 1 so that the program, and `make bench` with it,
// fails. tools/bench_all.sh collects the misses of every program into one list at the end.
struct BenchGoalMiss {
    std::string name;
    double value;
    std::string op;
    double goal;
};

inline std::vector<BenchGoalMiss> &bench_goal_misses() {
    static std::vector<BenchGoalMiss> misses;
    return misses;
}

inline bool bench_goal_met(double value, const char *op, double goal) {
    if (!std::isfinite(value) || value <= 0.0) {
        return false;
    }
    if (strcmp(op, "<=") == 0)
        return value <= goal;
    if (strcmp(op, "<") == 0)
        return value < goal;
    if (strcmp(op, ">=") == 0)
        return value >= goal;
    if (strcmp(op, ">") == 0)
        return value > goal;
    return false;
}

inline void bench_goal_print(const std::string &name, double value, const char *op, double goal, const char *suffix) {
    printf("ratio %s %.3g goal %s %g%s\n", name.c_str(), value, op, goal, suffix);
    if (!bench_goal_met(value, op, goal)) {
        bench_goal_misses().push_back({name, value, op, goal});
    }
}

// Prints the figure's goal line and remembers a miss. tools/bench_all.sh reads a goal from the best of the runs of its
// program, as the reporter reads a time from the fastest repetition.
inline void bench_goal(const std::string &name, double value, const char *op, double goal) {
    bench_goal_print(name, value, op, goal, "");
}

// A goal on a count that load cannot move (nothing lost, nothing duplicated): one miss is a fault, so
// tools/bench_all.sh holds it to every run of its program. The line ends with " every run".
inline void bench_goal_every_run(const std::string &name, double value, const char *op, double goal) {
    bench_goal_print(name, value, op, goal, " every run");
}

// A figure without a goal, printed in the same shape for people and scripts to read, with the reason it has none:
// "ratio <name> <value> no goal: <why>". tools/bench_all.sh lists these at the end of `make bench`.
inline void bench_figure(const std::string &name, double value, const char *why) {
    printf("ratio %s %.3g no goal: %s\n", name.c_str(), value, why);
}

// Reasons shared by many figures.
// A time, rate or size in absolute units: it changes with the machine and with what else runs on it.
inline constexpr const char *BENCH_WHY_ABSOLUTE = "an absolute figure, which changes with the machine and its load";
// A figure printed to explain a goal beside it (a part of its time, or the same work measured another way).
inline constexpr const char *BENCH_WHY_BESIDE_GOAL = "it explains the goal beside it";
// Two ways of doing the same work compared: it shows what a design choice buys, and nothing a player or an operator
// waits on depends on it alone.
inline constexpr const char *BENCH_WHY_DESIGN = "it compares two ways of doing the same work; no wait a player or an "
                                                "operator sees depends on it alone";
// Measured through Mesa's software Vulkan driver, whose own work (shader code it compiles and runs on the CPU) is most
// of what is timed.
inline constexpr const char *BENCH_WHY_SOFTWARE_DRIVER =
    "under the software Vulkan driver the driver's own work is most of what it times";

// 0 when every goal held; otherwise lists the misses ("MISSED <name> ...") and returns 1.
inline int bench_goals_exit_code() {
    for (const BenchGoalMiss &m : bench_goal_misses()) {
        printf("MISSED %s %.3g goal %s %g\n", m.name.c_str(), m.value, m.op.c_str(), m.goal);
    }
    fflush(stdout);
    return bench_goal_misses().empty() ? 0 : 1;
}
