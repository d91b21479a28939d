#!/usr/bin/env bash
# Formats the tree's C and C++ sources with the project's .clang-format (clang-format from Debian), or with
# --check lists the files that are not formatted and exits 1 when there is one. The sample trees under
# tests/data/ are test input and stay as they are.
# Usage: tools/format.sh [--check] [source root]
set -euo pipefail
check=0
if [[ "${1:-}" == --check ]]; then
    check=1
    shift
fi
root="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
cd "$root"
command -v clang-format >/dev/null || {
    echo "format: clang-format is not installed (make setup installs it)" >&2
    exit 1
}
mapfile -t files < <(find app bench client console content engine net plugins render server shell tests tools ui world \
    -path tests/data -prune -o -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print \
    2>/dev/null | sort)
if ((check)); then
    # one clang-format per batch of files; it names each file it would change in an error line
    mapfile -t bad < <(printf '%s\0' "${files[@]}" |
        xargs -0 -n 50 -P "$(nproc)" clang-format --dry-run -Werror 2>&1 |
        sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)
    if ((${#bad[@]} > 0)); then
        printf '%s\n' "${bad[@]}"
        echo "format: ${#bad[@]} of ${#files[@]} files are not formatted; run 'make format'"
        exit 1
    fi
    echo "format: ${#files[@]} files are formatted"
    exit 0
fi
printf '%s\0' "${files[@]}" | xargs -0 -n 50 -P "$(nproc)" clang-format -i
