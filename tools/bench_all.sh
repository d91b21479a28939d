#!/usr/bin/env bash
# Runs every benchmark program of a build folder, then lists the figures that missed their goals
# (the programs print "MISSED <name> <value> goal <op> <number>") and fails when there is one.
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
echo
echo "== goals"
grep -E '^ratio .* goal ' "$log" || true
if grep -q '^MISSED ' "$log"; then
    echo
    echo "== figures below their goals"
    grep '^MISSED ' "$log"
    exit 1
fi
if [ "$failed" -ne 0 ]; then
    echo "a benchmark program failed"
    exit 1
fi
echo "every goal held"
