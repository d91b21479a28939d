// Whole-file saves of the server's world files (level.json, atmosphere.json, items.dat): the bytes go to
// "<path>.tmp", are forced to the storage device and renamed over the file, and the folder is synced, so
// that a crash at any moment leaves either the old file or the new one, never a truncated one.
//
// Reading them back, a file that is too large, does not parse or holds values out of range is damaged: the
// loader uses defaults (or the part it could read) instead, and keeps the file as it was under
// "<path>.damaged.N" (the first free N) before the server writes a new one over its name, with one warning
// that says what was wrong and what the server uses instead.
//
// Stateless; any thread. save_file_replace logs nothing: callers report its failures under their own tag.
#pragma once

#include <cstdint>

// Size caps of the save files the world service and the simulation read, over which a file is refused
// unread. Each is far above what the server ever writes into that file.
constexpr uint64_t SAVE_FILE_LEVEL_MAX = 4096;                // level.json: {"tick": n}
constexpr uint64_t SAVE_FILE_ATMOSPHERE_MAX = 4096;           // atmosphere.json: three numbers
constexpr uint64_t SAVE_FILE_ITEMS_MAX = 64ull * 1024 * 1024; // items.dat: about two million stacks

// Where a damaged file is told besides the log: the server program points it at its terminal, one line per
// damaged file. Null (the default) tells nobody. Set it before the files are read.
typedef void (*save_file_notice_fn)(const char *line);
void save_file_notice_set(save_file_notice_fn notice);
// Tells the notice function "Damaged file '<path>' kept as '<kept>'; <instead>", or, kept empty or null,
// "Damaged file '<path>' left as it is; <instead>". Called once per damaged file by its reader: what the
// file was kept as, and what the server uses instead.
void save_file_damage_notice(const char *path, const char *kept, const char *instead);
// Tells the notice function a line of its own (for damage that is not a whole file kept aside).
void save_file_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A record of a record log ("chunks.hmr", "climate.hmr") whose payload does not decode, after its bytes were
// kept aside (reclog_record_keep, or a compaction's check): logs under the tag, at warn level, and tells the
// notice function, one line each,
// "Damaged file '<path>': the record of <what> does not decode (<why>); its <bytes> bytes kept as '<kept>'; <instead>"
// (what such as "chunk (1,1,0)", instead what the server uses in its place). With kept empty or null the bytes
// could not be kept aside and the line says "left in the file" instead.
void save_file_record_damaged(const char *tag, const char *path, const char *what, const char *why, uint64_t bytes,
                              const char *kept, const char *instead);

// A world file that exists but cannot be read (no permission, a folder in its place, a read error; error is the
// errno value): not damage, so nothing is set aside. Logs under the tag, at error level,
// "'<path>' cannot be read (<reason>); it is left as it is", which a start that stops on it shows on the terminal.
void save_file_unreadable(const char *tag, const char *path, int error);

// Whether a world file the start needs opens as it will be used: for reading, or with write for reading and writing
// in place (a record log). A missing file passes (the server makes it). One that is there but does not open gives
// false, told at error level under the tag: save_file_unreadable, or with write "'<path>' cannot be opened for
// reading and writing (<reason>); it is left as it is". Reads nothing of the file and changes nothing on disk.
bool save_file_open_check(const char *tag, const char *path, bool write);
// Whether the server can list a folder of world files and make, replace and remove files in it. A missing folder
// passes. Otherwise false, told at error level under the tag: "'<path>' cannot be read (<reason>); it is left as it
// is" when it cannot be listed, "'<path>' cannot be written (<reason>); it is left as it is" when no file can be made
// in it. Changes nothing on disk.
bool save_file_folder_check(const char *tag, const char *path);

// A record log that can no longer be written (a failed write or sync made it read-only; error is the errno value,
// 0 when unknown): logs under the tag at error level and tells the notice function, once for each spell (until
// save_file_saved_again for the path), "Could not write '<path>' (<reason>): <what> no longer saved" (what such as
// "its chunks are"), and remembers the path for save_file_unsaved_text. Any thread.
void save_file_unsaved(const char *tag, const char *path, int error, const char *what);
// The record log is written again (a compaction made it writable, and its owner keeps what it could not take until
// it is written): ends the spell save_file_unsaved began, if there is one, with an info line under the tag and
// "'<path>' is written again: <what> saved again" to the notice function; the stop no longer names it. Any thread.
void save_file_saved_again(const char *tag, const char *path, const char *what);
// The files not saved in full: the record logs save_file_unsaved was told of and not save_file_saved_again since,
// then the files whose last write failed (save_file_write_failed without a save_file_write_done since), as
// "'<path>'" joined by ", ", into out (always terminated); returns how many there are (0: every file took what it
// was given).
uint64_t save_file_unsaved_text(char *out, uint64_t capacity);

// A world file that could not be written (error: the errno value, 0 when unknown; what says what is now unsaved,
// such as "the world time is not saved"). The first failure of a streak logs under the tag at error level and tells
// the notice function "Could not write '<path>' (<reason>): <what>"; the failures after it, until a write of the file
// succeeds, add nothing. Until then the file is named by save_file_unsaved_text. Any thread.
void save_file_write_failed(const char *tag, const char *path, int error, const char *what);
// A world file written in whole: ends its streak of failures, if it had one, with an info line under the tag and
// "Wrote '<path>' again" to the notice function; the stop no longer names it. Any thread.
void save_file_write_done(const char *tag, const char *path);

// Replaces the file with the bytes (size 0 makes an empty file). False when the temporary file cannot be
// written or synced, or the rename fails; the temporary file is then removed, the old file stays and errno holds
// the reason of the step that failed.
bool save_file_replace(const char *path, const void *bytes, uint64_t size);
// save_file_replace, then save_file_write_done or save_file_write_failed (with the tag and what) as it went.
bool save_file_write(const char *tag, const char *path, const void *bytes, uint64_t size, const char *what);

// Moves the damaged file aside to "<path>.damaged.N" and logs under the tag, at warn level,
// "'<path>' is damaged (<what>): kept as '<path>.damaged.N'; <instead>" (what from the format and its
// arguments, instead as given, such as "starting at tick 300"). When it cannot be moved, the warning says
// "could not keep it aside" in place of the new name; the terminal is told through save_file_damage_notice.
// True when the file was moved.
bool save_file_damaged(const char *tag, const char *path, const char *instead, const char *what_format, ...)
    __attribute__((format(printf, 4, 5)));
