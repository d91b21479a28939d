// Shared by the benchmark programs: figures are read as ratios against a baseline measured in the
// same run, so the reporter keeps each benchmark's time per iteration for printing them afterwards.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

// Prints the runs as usual and keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            if (run.error_occurred) {
                continue;
            }
            // in seconds: benchmarks may report in different time units
            double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            if (run.run_type == Run::RT_Iteration) {
                keep(run, run.benchmark_name(), seconds);
            } else if (run.aggregate_name == "min") {
                // A benchmark run with repetitions is read by its fastest repetition, which arrives after them.
                keep(run, run.run_name.str(), seconds);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time per iteration of the named benchmark in seconds (the fastest of its repetitions when it was run
    // with bench_repeated), 0 when it did not run. The name is either the one the console shows, or the function name
    // with its arguments alone ("BM_Dispatch/10000"), without suffixes such as "/iterations:5", "/repeats:7" or
    // "/real_time".
    double time(const std::string &name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    void keep(const Run &run, const std::string &full_name, double seconds) {
        times_[full_name] = seconds;
        std::string short_name = run.run_name.function_name;
        if (!run.run_name.args.empty()) {
            short_name += "/" + run.run_name.args;
        }
        times_[short_name] = seconds;
    }

    std::map<std::string, double> times_;
};

// Starts Google Benchmark as benchmark::Initialize does, with the repetitions of all benchmarks interleaved in
// random order: a baseline and the figure read against it then share the load the machine has at each moment
// (other processes come and go). An explicit --benchmark_enable_random_interleaving on the command line wins.
inline void bench_initialize(int *argc, char **argv) {
    static std::vector<char *> args;
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.assign(argv, argv + *argc);
    args.insert(args.begin() + (*argc > 0 ? 1 : 0), interleave);
    args.push_back(nullptr);
    int count = static_cast<int>(args.size()) - 1;
    benchmark::Initialize(&count, args.data());
    // Hand back what Initialize left (its own flags removed), so that unrecognised arguments are still reported.
    *argc = 0;
    for (int i = 0; i < count; ++i) {
        if (args[i] != interleave) {
            argv[(*argc)++] = args[i];
        }
    }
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

// Figures with a goal are read from the fastest of many short repetitions, interleaved with those of the other
// benchmarks (bench_initialize): load from other processes only ever adds time, so the fastest repetition is the
// steadiest estimate of a cost, and the baseline is read the same way. Apply to the benchmark and to its baseline:
//   BENCHMARK(BM_Memcpy)->Apply(bench_repeated);
inline double bench_fastest(const std::vector<double> &times) {
    return *std::min_element(times.begin(), times.end());
}

inline void bench_repeated(benchmark::internal::Benchmark *benchmark) {
    benchmark->MinTime(0.1)->Repetitions(15)->ReportAggregatesOnly(true)->ComputeStatistics("min", bench_fastest);
}

// The same for a benchmark whose iterations are long: a fixed number of iterations in each of the repetitions.
inline void bench_repeated_fixed(benchmark::internal::Benchmark *benchmark, int64_t iterations, int repetitions) {
    benchmark->Iterations(iterations)
        ->Repetitions(repetitions)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", bench_fastest);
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

// Prints the figure's goal line and remembers a miss.
inline void bench_goal(const std::string &name, double value, const char *op, double goal) {
    printf("ratio %s %.3g goal %s %g\n", name.c_str(), value, op, goal);
    if (!bench_goal_met(value, op, goal)) {
        bench_goal_misses().push_back({name, value, op, goal});
    }
}

// A figure without a goal, printed in the same shape for people and scripts to read.
inline void bench_figure(const std::string &name, double value) {
    printf("ratio %s %.3g\n", name.c_str(), value);
}

// 0 when every goal held; otherwise lists the misses ("MISSED <name> ...") and returns 1.
inline int bench_goals_exit_code() {
    for (const BenchGoalMiss &m : bench_goal_misses()) {
        printf("MISSED %s %.3g goal %s %g\n", m.name.c_str(), m.value, m.op.c_str(), m.goal);
    }
    fflush(stdout);
    return bench_goal_misses().empty() ? 0 : 1;
}
