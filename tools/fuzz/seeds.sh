#!/usr/bin/env bash
# Writes the seed corpus of the fuzz drivers that write their own seeds (with the code's own writers, when
# run with HOLMGAR_FUZZ_WRITE_SEEDS) into tools/fuzz/corpus/<driver>/, replacing what is there; the content
# driver's seeds also take the definitions of the test data, one input per file ("<kind>\n<JSON>"), and the
# worldgen expression driver's are the expressions of the worldgen definitions (needs jq).
# Build the drivers first: `make fuzz`.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build-fuzz}"
corpus="$root/tools/fuzz/corpus"
for source in "$root"/tools/fuzz/*_fuzz.cpp; do
    # Only drivers that write their own seeds; the corpora of the others are kept as they are.
    grep -q 'fuzz_seed_folder' "$source" || continue
    driver="$(basename "$source" .cpp)"
    name="${driver%_fuzz}"
    rm -rf "${corpus:?}/$name"
    mkdir -p "$corpus/$name"
    HOLMGAR_FUZZ_WRITE_SEEDS="$corpus/$name" "$build/$driver"
done
# Definitions of the test data, by the kind folder their path names.
for file in $(cd "$root/tests/data" && find content actions multiblocks -name '*.json' | sort); do
    kind=""
    for candidate in tags/blocks tags/items blocks items shapes climates weather actions multiblocks; do
        if [[ "$file" == */"$candidate"/* ]]; then
            kind="$candidate"
            break
        fi
    done
    [[ -n "$kind" ]] || continue
    { printf '%s\n' "$kind"; cat "$root/tests/data/$file"; } > "$corpus/content/data_$(echo "$file" | tr '/' '_')"
done
# The expressions of the worldgen definitions (the game's own and the test data's), one per file, as the
# worldgen expression driver reads them.
rm -rf "${corpus:?}/worldgen_expr"
mkdir -p "$corpus/worldgen_expr"
for file in "$root"/plugins/vanilla/assets/base/world/worldgen/*.json "$root"/tests/data/worldgen/pack/wg/worldgen/*.json; do
    origin=data
    [[ "$file" == "$root"/plugins/* ]] && origin=vanilla
    stem="${origin}_$(basename "$file" .json)"
    n=0
    jq -r '.. | objects | (.condition?, .height?) | strings' "$file" | while IFS= read -r expression; do
        # The same expression in two files is one seed.
        if ! grep -qxF -- "$expression" "$corpus"/worldgen_expr/* 2>/dev/null; then
            printf '%s' "$expression" > "$corpus/worldgen_expr/${stem}_$(printf '%02d' "$n")"
        fi
        n=$((n + 1))
    done
done
echo "seeds written to $corpus"
