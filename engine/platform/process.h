// Child processes: start a program with pipes on its standard streams, read its output without
// blocking, check on it, end it; start detached programs; ask whether a process id still runs.
//
// Programs are started from an argument vector (never through a shell). A program path without
// '/' is looked up on PATH. Every pipe end and descriptor this module opens is close-on-exec, so
// no other child inherits them. Log lines go out under the tag "Process".
//
// Forced end: `process_signal_send` and `process_destroy` send SIGKILL to the record's own child,
// and only while it has not been reaped yet (so its pid cannot belong to anyone else). A child that
// died of SIGKILL is reported with exit code 1; one that died of any other signal with
// 128 + the signal number; a normal exit with its own exit status.
//
// The module keeps no global state and holds no lock: a `process_t` is used by one owner at a time.
// Children are reaped only through their record (`process_alive_check`, `process_wait`,
// `process_signal_send`, `process_destroy`), so the program must not set SIGCHLD to SIG_IGN.
#pragma once

#include <cstddef>
#include <cstdint>

// One started child. There is no main-thread handle on this platform, so the record starts with
// the process id.
struct process_t {
    int32_t pid;       // the child's process id
    int stdin_write;   // write end of the child's standard-input pipe, -1 once closed
    int stdout_read;   // read end of its standard-output pipe (non-blocking), -1 once closed
    int stderr_read;   // read end of its standard-error pipe (non-blocking), -1 once closed
    uint8_t exited;    // 1 once the child has been reaped; its pid is then never signalled again
    int32_t exit_code; // -1 until known
};

// Starts `program` with `argv` (null-terminated; argv[0] is the name the child sees) and pipes on
// its standard input, output and error; same environment and working directory. Null arguments
// or an empty vector give null; pipe or start failures are logged and give null.
process_t *process_create(const char *program, const char *const *argv);
// The same, in a process group of its own (PROCESS_OWN_GROUP), so that signals sent to the caller's group
// (a Ctrl+C at the terminal) do not reach the child: its owner alone decides when it stops.
enum : uint32_t { PROCESS_OWN_GROUP = 1 };
process_t *process_create_flags(const char *program, const char *const *argv, uint32_t flags);

// Ends a running child at once (SIGKILL; reported afterwards with exit code 1). False when the
// process is null or the child had already ended (its exit code is recorded then). The signal
// code is not interpreted: every caller passes 1.
bool process_signal_send(process_t *process, int signal_code);
// Asks a running child to stop (SIGTERM), which it may handle to end in order. False when the process is null
// or the child had already ended.
bool process_terminate(process_t *process);

// Read what the child wrote to its standard output or error, without blocking: the count of bytes
// read (at least 1), 0 when nothing is waiting, -1 on error, once the pipe is closed and drained
// (the child ended), or on bad arguments (null process or buffer, capacity 0).
int64_t process_stdout_read(process_t *process, void *buffer, size_t capacity);
int64_t process_stderr_read(process_t *process, void *buffer, size_t capacity);

// Writes to the child's standard input; blocks until everything is written. The count written,
// or -1 when nothing could be written (bad arguments, or the child closed its input). Never raises
// SIGPIPE in this process.
int64_t process_stdin_write(process_t *process, const void *data, size_t length);

// True while the child runs. Once it has ended its exit code is recorded and stored through
// `exit_code` (may be null) on this and every later call. Null gives false.
bool process_alive_check(process_t *process, int32_t *exit_code);

// Blocks until the child ends and returns its exit code; an exit code already recorded is returned
// at once. -1 on failure or for null.
int32_t process_wait(process_t *process);

// Starts `program` with `argv` as an independent process: its own session, standard streams on
// /dev/null, no handle kept, and nothing left to reap (it is started through a short-lived
// intermediate child). False, logged, when it cannot be started.
bool process_spawn_detached(const char *program, const char *const *argv);

// Id of the current process.
uint32_t process_pid_self();

// True when a process with this id exists, also when this process lacks the right to signal it;
// false for ids of 0 or less, ids outside the platform's range and processes that are gone.
bool process_pid_alive(int64_t pid);

// Ends a still running child (exit code 1) and reaps it, closes every pipe end and frees the
// record. Null is ignored.
void process_destroy(process_t *process);

// The arguments of `argv` as one command-line text, for log lines: arguments separated by single
// blanks; an argument that is empty or holds a blank, tab, newline, vertical tab or double quote is
// written between double quotes, with backslashes doubled where they precede a double quote or
// the closing quote and every inner double quote escaped by a backslash; any other argument is
// written unchanged.
//
// `process_command_line_capacity` gives the buffer size that always suffices
// (1 + the sum of 2 * length + 3 over the arguments; 1 for a null or empty vector).
// `process_command_line_format` writes the text and its NUL into `buffer` and returns its length,
// or -1 (writing an empty text when there is room) when the buffer is null or too small.
size_t process_command_line_capacity(const char *const *argv);
int64_t process_command_line_format(const char *const *argv, char *buffer, size_t capacity);
