// Files, directories and the standard-input reader.
//
// All file-system access of the engine goes through these functions. Paths use '/' as the
// separator; the directory functions accept paths of at most FILE_PATH_MAX characters. Nothing
// here logs: every failure is a false, null, 0 or -1 result and the caller reports it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Longest path, in characters, that the directory functions accept.
constexpr size_t FILE_PATH_MAX = 511;
// Size of one name slot filled by the listing functions; names are cut to 63 characters.
constexpr size_t FILE_NAME_SLOT_SIZE = 64;

// An unbuffered system file handle for positional reads and writes.
struct file_handle_t;

// Modes of file_handle_open. Any value above 3 opens read only, like FILE_HANDLE_READ.
enum file_handle_mode_t : uint32_t {
    FILE_HANDLE_READ = 0,            // read only; the file must exist
    FILE_HANDLE_READ_WRITE = 1,      // read and write; the file must exist
    FILE_HANDLE_OPEN_OR_CREATE = 2,  // read and write; created when absent
    FILE_HANDLE_CREATE_TRUNCATE = 3, // read and write; created or truncated
};

// Called by file_dir_walk for each file: full path, path relative to the walked directory, user.
// Returning false stops the whole walk.
typedef bool (*file_walk_fn)(const char *path, const char *relative_path, void *user);

// ---- whole files and paths

// Reads the whole file into a new buffer with a NUL after its bytes and stores the byte count in
// size_out (when not null). Null on any failure, and for anything but a regular file: a FIFO or a
// device is never read (opening a FIFO would wait for a writer forever). The caller frees the
// buffer with free().
char *file_read_alloc(const char *path, size_t *size_out);
// Why file_read_capped_alloc gave no buffer.
enum file_read_status_t : uint32_t {
    FILE_READ_OK = 0,
    FILE_READ_MISSING = 1,   // no such file
    FILE_READ_FAILED = 2,    // not a regular file nor a folder (a FIFO, a device), or no memory
    FILE_READ_TOO_LARGE = 3, // larger than the cap: nothing of it was read
    // The path is there but its bytes cannot be had: a folder, no permission, a read error. Not damage of the
    // file, which is as it was; errno holds the system's reason (EISDIR for a folder).
    FILE_READ_UNREADABLE = 4,
};
// As file_read_alloc, but a file of more than max_size bytes is refused before anything of it is read or
// allocated. status_out (when not null) receives the outcome, and size_out the file's size even when it is
// too large.
char *file_read_capped_alloc(const char *path, size_t max_size, size_t *size_out, file_read_status_t *status_out);
// Creates or truncates the file and writes all bytes unchanged; size 0 makes an empty file.
bool file_write(const char *path, const void *data, size_t size);
// New text "a/b" (caller frees with free()), or null.
char *file_path_join_alloc(const char *a, const char *b);
bool file_exists(const char *path);
// True when the path names a regular file (links are followed).
bool file_regular_check(const char *path);
// True when the path is a regular file the caller may execute.
bool file_executable_check(const char *path);
// Adds execute permission for the owner, and for group and others where they may read.
bool file_executable_set(const char *path);
// Renames from to to, replacing an existing file at to. Null arguments give false.
bool file_rename(const char *from, const char *to);
// Sets the permission bits of the file (such as 0600). False for a null path or when the system refuses.
bool file_mode_set(const char *path, uint32_t mode);
// The permission bits of the path (links followed), with the set-id and sticky bits (mask 07777); -1 when
// the path cannot be examined.
int32_t file_mode_get(const char *path);
// True when the path (links followed) belongs to the user this process runs as.
bool file_owned_check(const char *path);
// Removes a file or a link (never a directory). False for a null path or when nothing was removed.
bool file_remove(const char *path);

// The first "<path>.damaged.N" (N from 1) that does not exist, as a new text (caller frees with free()); null
// when the first 999 are all taken or memory runs out. Files that were found damaged are kept there.
char *file_damaged_path_alloc(const char *path);
// Moves a damaged file aside to the first free "<path>.damaged.N", never replacing a file that is there, and
// syncs the folder. Returns the new path (caller frees with free()), or null when the file could not be moved
// (it is then left where it was).
char *file_damaged_keep(const char *path);

// ---- buffered streams

// Opens a standard stream with a standard mode string ("r", "w", "a", "rb", "wb", ...).
FILE *file_open(const char *path, const char *mode);
// Null allowed.
void file_close(FILE *stream);
// True when exactly length bytes were transferred at offset from the start.
bool file_read_at(FILE *stream, int64_t offset, void *buffer, size_t length);
bool file_write_at(FILE *stream, int64_t offset, const void *buffer, size_t length);
// Size of the stream's file, -1 on failure; leaves the position at the end.
int64_t file_size_get(FILE *stream);
bool file_flush(FILE *stream);

// ---- positional handles

// Opens a handle in one of the file_handle_mode_t modes; null on failure. Other processes may
// read and write the file meanwhile.
file_handle_t *file_handle_open(const char *path, uint32_t mode);
// As FILE_HANDLE_CREATE_TRUNCATE, but the file gets the permission bits given (such as 0600) from the moment it
// is created, and an existing file is set to them before it is truncated; null when they cannot be set.
file_handle_t *file_handle_create(const char *path, uint32_t permissions);
// Null allowed.
void file_handle_close(file_handle_t *handle);
// Transfer exactly size bytes at offset; a read past the end of the file fails. Size 0
// succeeds; a null handle, or a null buffer with a non-zero size, fails.
bool file_handle_read_at(file_handle_t *handle, uint64_t offset, void *buffer, uint64_t size);
bool file_handle_write_at(file_handle_t *handle, uint64_t offset, const void *buffer, uint64_t size);
// Writes two byte runs back to back at offset with one positional write (such as a record's header and its
// payload, without copying them together first). As file_handle_write_at otherwise; either run may be empty.
bool file_handle_write2_at(file_handle_t *handle, uint64_t offset, const void *first, uint64_t first_size,
                           const void *second, uint64_t second_size);
// Size of the file, or UINT64_MAX on failure.
uint64_t file_handle_size_get(file_handle_t *handle);
// Forces the file's data to the storage device.
bool file_handle_sync(file_handle_t *handle);
// Forces the directory's entries to the storage device, so that a file created or renamed into it
// survives a power loss. False for a null path or when the directory cannot be opened or synced.
bool file_dir_sync(const char *path);

// ---- directories

// Creates the directory and every missing parent; an existing directory counts as success.
// A trailing '/' is allowed; a path longer than FILE_PATH_MAX fails.
bool file_dir_recursive_create(const char *path);
// Removes a file, or a directory tree recursively (symbolic links are removed, not followed).
// True only when everything was removed.
bool file_dir_remove(const char *path);
// 0 when the folder can be listed and the files in it reached (read and search permission for this process),
// else the system's reason as an errno value: ENOENT when it is missing, ENOTDIR when it is not a folder, EACCES.
int file_dir_open_error(const char *path);
// 0 when files can be made, replaced and removed in the folder (write and search permission for this process),
// else the system's reason as an errno value (EACCES, EROFS, ENOENT, ENOTDIR).
int file_dir_write_error(const char *path);
// Stores up to max names of subdirectories of dir, in directory order, into 64-byte slots; with
// a marker name, only subdirectories that contain an entry of that name. Returns the count.
uint32_t file_dir_subdirs_list(const char *dir, const char *marker, char (*names)[FILE_NAME_SLOT_SIZE], uint32_t max);
// Stores up to max names of the entries of dir that are not directories, in directory order;
// with a non-empty ending, only names that end with it (case-sensitive). Returns the count.
uint32_t file_dir_files_list(const char *dir, const char *ending, char (*names)[FILE_NAME_SLOT_SIZE], uint32_t max);
// Calls fn for every regular file below dir (FIFOs, devices and sockets are skipped), depth first and
// in ascending byte order of names at every level; entries whose paths would exceed FILE_PATH_MAX are
// skipped. Links are followed only when they resolve inside dir (a link out of the folder is ignored),
// and never into a directory walked already, so links to a parent cannot make the walk endless. True when dir could be
// listed; false for a null or empty dir, one longer than FILE_PATH_MAX, or a null fn.
bool file_dir_walk(const char *dir, file_walk_fn fn, void *user);

// ---- standard input
//
// The first read call starts a background thread that reads standard input into a 4,096-byte
// ring and switches a terminal to raw input. While the ring is full the thread waits for the
// consumer, so no byte is ever dropped. It runs until input ends and is never stopped. One
// consumer at a time is expected.

// 1: a byte was stored in out; 0: none arrived within timeout_ms (0 checks once);
// -1: end of input, or a null out.
int file_stdin_char_read(char *out, uint32_t timeout_ms);
// Reads one line without its '\n' ('\r' is dropped); bytes beyond capacity - 1 are dropped. A
// line cut short by end of input or by the timeout is returned as it stands. The buffer is
// always NUL-terminated. 1: a line was stored; 0: nothing arrived in time; -1: end of input
// with nothing stored, or a null buffer or zero capacity.
int file_stdin_line_read(char *buffer, size_t capacity, uint32_t timeout_ms);
// Raw turns the terminal's line input and echo off, otherwise on. False when standard input is
// not a terminal. The first switch to raw arranges for the original settings to come back at
// exit and on SIGINT and SIGTERM.
bool file_stdin_raw_mode_set(bool raw);
