#!/usr/bin/env bash
# Installs a copy of a folder at a destination without a moment in which a half-copied folder stands there:
# the copy is made beside the destination under a hidden name and renamed into place, and the old copy is
# removed only afterwards.
# Usage: tools/install_folder.sh <source folder> <destination folder>
set -euo pipefail
src="$1"
dst="$2"
parent="$(dirname "$dst")"
name="$(basename "$dst")"
mkdir -p "$parent"
rm -rf "$parent/.$name.new" "$parent/.$name.old"
cp -R "$src" "$parent/.$name.new"
if [ -e "$dst" ]; then
    mv "$dst" "$parent/.$name.old"
fi
mv "$parent/.$name.new" "$dst"
rm -rf "$parent/.$name.old"
