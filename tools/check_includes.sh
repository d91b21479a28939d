#!/usr/bin/env bash
# Checks that every #include "..." in the source folders follows the layer order:
#
#   engine/platform, engine/net -> engine -> console -> content -> world -> net -> app
#     -> server                                  (the dedicated server)
#     -> client (and net/client*) -> render -> ui -> shell (the game client)
#
# A file may include its own layer and the layers before it, never a later one; the server side and
# the client side never include each other, and plugins/ includes nothing of either program. Allowed
# besides:
#   - content/ may include world/cell.h (the cell vocabulary);
#   - engine/platform/ and engine/net/ may include engine/logger.h (they log their failures where they
#     happen, like every other module).
# tests/, bench/ and tools/ are not checked. Includes whose first folder is not a layer (library
# headers) are ignored; an include without a folder is resolved next to the including file.
#
# Usage: tools/check_includes.sh [source root]   (default: the folder above this script)
# Prints every include against the order and exits 1 when there is one, else 0.
set -euo pipefail

root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"

FOLDERS=(engine console content world net app server client render ui shell plugins)

# The layer of a path relative to the root, or nothing when it is in none.
layer_of() {
    case "$1" in
    engine/platform/*) echo platform ;;
    engine/net/*) echo engine_net ;;
    engine/*) echo engine ;;
    console/*) echo console ;;
    content/*) echo content ;;
    world/*) echo world ;;
    net/client*) echo net_client ;;
    net/*) echo net ;;
    app/*) echo app ;;
    server/*) echo server ;;
    client/*) echo client ;;
    render/*) echo render ;;
    ui/*) echo ui ;;
    shell/*) echo shell ;;
    plugins/*) echo plugins ;;
    esac
}

# Position in the order; a file may include layers of its own rank or below.
rank_of() {
    case "$1" in
    platform | engine_net) echo 0 ;;
    engine) echo 1 ;;
    console) echo 2 ;;
    content) echo 3 ;;
    world) echo 4 ;;
    net) echo 5 ;;
    app) echo 6 ;;
    server | client | net_client | plugins) echo 7 ;;
    render) echo 8 ;;
    ui) echo 9 ;;
    shell) echo 10 ;;
    esac
}

# Which program a layer belongs to; the shared layers belong to none.
side_of() {
    case "$1" in
    server) echo server ;;
    client | net_client | render | ui | shell) echo client ;;
    plugins) echo plugins ;;
    *) echo shared ;;
    esac
}

# True when the include is one of the named exceptions.
allowed_exception() {
    local from_layer="$1" target="$2"
    [[ "$from_layer" == content && "$target" == world/cell.h ]] && return 0
    [[ ("$from_layer" == platform || "$from_layer" == engine_net) && "$target" == engine/logger.h ]] && return 0
    return 1
}

present=()
for folder in "${FOLDERS[@]}"; do
    [[ -d "$folder" ]] && present+=("$folder")
done
[[ ${#present[@]} -eq 0 ]] && {
    echo "check_includes: no source folders under $root" >&2
    exit 1
}

bad=0
checked=0
while IFS= read -r match; do
    file="${match%%:*}"
    rest="${match#*:}"
    line="${rest%%:*}"
    text="${rest#*:}"
    # the quoted name
    target="${text#*\"}"
    target="${target%%\"*}"
    [[ -z "$target" ]] && continue
    if [[ "$target" != */* ]]; then
        target="$(dirname "$file")/$target"
        [[ -e "$target" ]] || continue
    fi
    from_layer="$(layer_of "$file")"
    to_layer="$(layer_of "$target")"
    [[ -z "$from_layer" || -z "$to_layer" ]] && continue
    checked=$((checked + 1))
    allowed_exception "$from_layer" "$target" && continue

    from_side="$(side_of "$from_layer")"
    to_side="$(side_of "$to_layer")"
    reason=""
    if [[ "$from_side" != shared && "$to_side" != shared && "$from_side" != "$to_side" ]]; then
        reason="the $from_side side includes the $to_side side"
    elif (($(rank_of "$to_layer") > $(rank_of "$from_layer"))); then
        reason="$from_layer includes the later layer $to_layer"
    fi
    if [[ -n "$reason" ]]; then
        echo "$file:$line: includes \"$target\": $reason"
        bad=$((bad + 1))
    fi
done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${present[@]}" \
    --include='*.h' --include='*.hpp' --include='*.c' --include='*.cpp' --include='*.inl' --include='*.in' | sort -t: -k1,1 -k2,2n)

if ((bad > 0)); then
    echo "check_includes: $bad includes against the layer order ($checked checked)"
    exit 1
fi
echo "check_includes: $checked includes follow the layer order"
