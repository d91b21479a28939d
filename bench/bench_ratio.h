// Shared by the benchmark programs: figures are read as ratios against a baseline measured in the
// same run, so the reporter keeps each benchmark's time per iteration for printing them afterwards.
#pragma once

#include <benchmark/benchmark.h>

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
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) {
                // in seconds: benchmarks may report in different time units
                times_[run.benchmark_name()] = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time per iteration of the named benchmark in seconds, 0 when it did not run.
    double time(const std::string &name) const {
        auto it = times_.find(name);
        return it == times_.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> times_;
};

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
    if (strcmp(op, "<=") == 0) return value <= goal;
    if (strcmp(op, "<") == 0) return value < goal;
    if (strcmp(op, ">=") == 0) return value >= goal;
    if (strcmp(op, ">") == 0) return value > goal;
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
inline void bench_figure(const std::string &name, double value) { printf("ratio %s %.3g\n", name.c_str(), value); }

// 0 when every goal held; otherwise lists the misses ("MISSED <name> ...") and returns 1.
inline int bench_goals_exit_code() {
    for (const BenchGoalMiss &m : bench_goal_misses()) {
        printf("MISSED %s %.3g goal %s %g\n", m.name.c_str(), m.value, m.op.c_str(), m.goal);
    }
    fflush(stdout);
    return bench_goal_misses().empty() ? 0 : 1;
}
