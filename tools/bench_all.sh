#!/usr/bin/env bash
# Runs every benchmark program of a build folder and reads their figures. The programs print
#   "ratio <name> <value> goal <op> <number>"            a figure with a goal
#   "ratio <name> <value> goal <op> <number> every run"  a goal on a count that load cannot move
#   "ratio <name> <value> no goal: <why>"                a figure without a goal, and why it has none
#   "MISSED <name> <value> goal <op> <number>"           and exit with 1 when a goal missed.
# Inside a program every benchmark is read from the fastest of repetitions interleaved with the others'
# (bench/bench_ratio.h). Here the same is done with whole programs: a program that missed a goal is run again after
# all the others, up to BENCH_ROUNDS runs in all (3 by default), and each goal is read from its best run, since load
# from other processes only ever makes a figure worse. A goal marked "every run" must hold in every run instead.
# At the end: every goal as read, the figures without a goal with their reasons, and the goals that missed; the
# script fails when a goal missed or a program failed otherwise (crashed, or could not set up its benchmarks).
# Google Benchmark colours its console output and leaves its last colour escape in front of the next line a program
# prints, so the summary reads the logs with the escapes removed.
set -u
dir=${1:-build-bench}
rounds=${BENCH_ROUNDS:-3}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

plain() {
    sed -E $'s/\x1b\\[[0-9;]*[A-Za-z]//g' "$@"
}

pending=()
for b in "$dir"/bench_*; do
    [ -x "$b" ] && pending+=("$b")
done
failed=()
for ((round = 1; round <= rounds && ${#pending[@]} > 0; ++round)); do
    again=()
    for b in "${pending[@]}"; do
        name=$(basename "$b")
        log="$logs/$name.$round"
        if [ "$round" -eq 1 ]; then
            echo "== $b"
        else
            echo "== $b (run $round: a goal missed before)"
        fi
        "$b" 2>&1 | tee "$log"
        status=${PIPESTATUS[0]}
        if [ "$status" -eq 0 ]; then
            continue
        fi
        if [ "$status" -eq 1 ] && plain "$log" | grep -q '^MISSED '; then
            again+=("$b")
        else
            failed+=("$name (exit status $status)")
        fi
    done
    pending=("${again[@]}")
done

# Every goal line of every run, in the order the programs printed them; each goal judged over its runs.
summary=$(cat "$logs"/* 2>/dev/null | plain | awk '
function measured(v) { return v !~ /nan|inf/ && v + 0 > 0 }
function met(v, op, goal) {
    if (!measured(v)) return 0
    v += 0
    if (op == "<=") return v <= goal
    if (op == "<") return v < goal
    if (op == ">=") return v >= goal
    if (op == ">") return v > goal
    return 0
}
# true when a is a better reading than b for the operator (lower for < and <=, higher for > and >=)
function better(a, b, op) {
    if (!measured(b)) return measured(a)
    if (!measured(a)) return 0
    return (op ~ /</) ? a + 0 < b + 0 : a + 0 > b + 0
}
$1 == "ratio" && $4 == "goal" {
    name = $2
    if (!(name in op)) {
        order[++count] = name
        op[name] = $5
        goal[name] = $6 + 0
        every[name] = ($7 == "every")
        best[name] = $3
        worst[name] = $3
        held[name] = every[name]
        runs[name] = $3
    } else {
        runs[name] = runs[name] " " $3
        if (better($3, best[name], op[name])) best[name] = $3
        if (better(worst[name], $3, op[name])) worst[name] = $3
    }
    reading = met($3, op[name], goal[name])
    held[name] = every[name] ? held[name] && reading : held[name] || reading
    n[name]++
}
END {
    for (i = 1; i <= count; ++i) {
        name = order[i]
        shown = every[name] ? worst[name] : best[name]
        line = "ratio " name " " shown " goal " op[name] " " goal[name]
        if (every[name]) line = line " every run"
        if (n[name] > 1) line = line "  (runs: " runs[name] ")"
        print (held[name] ? "held " : "MISSED ") line
    }
}')

echo
echo "== goals (each read from the best run of its program; \"every run\" goals from the worst)"
sed -E 's/^(held|MISSED) //' <<<"$summary"
echo
echo "== figures without a goal, and why"
cat "$logs"/* 2>/dev/null | plain | awk '$1 == "ratio" && $4 == "no" && $5 == "goal:" {
    if (!($2 in why)) order[++count] = $2
    value[$2] = $3
    why[$2] = $0
    sub(/^ratio [^ ]+ [^ ]+ no goal: /, "", why[$2])
}
END {
    for (i = 1; i <= count; ++i) print order[i] " " value[order[i]] ": " why[order[i]]
}'
status=0
if grep -q '^MISSED ' <<<"$summary"; then
    echo
    echo "== goals missed"
    grep '^MISSED ' <<<"$summary" | sed -E 's/^MISSED ratio /MISSED /'
    status=1
fi
if [ "${#failed[@]}" -ne 0 ]; then
    echo
    echo "== benchmark programs that failed"
    printf '%s\n' "${failed[@]}"
    status=1
fi
if [ "$status" -eq 0 ]; then
    echo
    echo "every goal held"
fi
exit "$status"
