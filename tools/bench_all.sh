#!/usr/bin/env bash
# Runs every benchmark program of a build folder, then lists the figures with goals and those that missed them
# (the programs print "ratio <name> <value> goal <op> <number>" and "MISSED <name> <value> goal <op> <number>")
# and fails when there is a miss. Google Benchmark colours its console output and leaves its last colour
# escape in front of the next line a program prints, so the summary reads the log with the escapes removed.
set -u
dir=${1:-build-bench}
log=$(mktemp)
trap 'rm -f "$log"' EXIT
failed=0
for b in "$dir"/bench_*; do
    [ -x "$b" ] || continue
    echo "== $b"
    "$b" 2>&1 | tee -a "$log"
    [ "${PIPESTATUS[0]}" -eq 0 ] || failed=1
done
plain=$(sed -E $'s/\x1b\\[[0-9;]*[A-Za-z]//g' "$log")
echo
echo "== goals"
grep -E '^ratio .* goal ' <<<"$plain" || true
if grep -q '^MISSED ' <<<"$plain"; then
    echo
    echo "== figures below their goals"
    grep '^MISSED ' <<<"$plain"
    exit 1
fi
if [ "$failed" -ne 0 ]; then
    echo "a benchmark program failed"
    exit 1
fi
echo "every goal held"
