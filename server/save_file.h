// Whole-file saves of the server's world files (level.json, atmosphere.json, items.dat): the bytes go to
// "<path>.tmp", are forced to the storage device and renamed over the file, and the folder is synced, so
// that a crash at any moment leaves either the old file or the new one, never a truncated one.
//
// Stateless; any thread. Nothing is logged here: callers report failures under their own tag.
#pragma once

#include <cstdint>

// Replaces the file with the bytes (size 0 makes an empty file). False when the temporary file cannot be
// written or synced, or the rename fails; the temporary file is then removed and the old file stays.
bool save_file_replace(const char *path, const void *bytes, uint64_t size);
