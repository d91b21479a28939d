// Console sessions: one LuaJIT state with a FIFO of jobs (typed lines, event deliveries, native
// calls). An ordinary session runs its jobs on a worker thread of its own; an inline session has no
// thread and its jobs run when its owner calls console_session_pump. Everything a session prints,
// returns or fails with leaves it as the event "console:output" with the session id and a status.
//
// A sandboxed session is meant for Lua that arrives from outside (a server's scripts on a client): its
// state has no io, no os beyond os.time, os.clock and os.date, no ffi, jit, debug or package library,
// no load, loadfile, dofile or loadstring, no string.dump, it loads text chunks only (never bytecode), and it receives
// only the registered functions marked CONSOLE_FUNC_CONTENT. What its code starts stays within the guard too:
// xpcall's message handler runs as ordinary code after the failed call unwound, the string pattern functions
// refuse calls too costly to match (CONSOLE_SANDBOX_PATTERN_STEPS), print shows a bounded number of entries and
// its output to the log is capped (console_session_output_admit).
//
// Guard: every session's state runs without the JIT compiler and with an instruction-count hook, so
// that running Lua can always be stopped. The hook ends the running code with a Lua error when the
// session is being destroyed, when its running job was interrupted (console_session_interrupt), when
// the thread's C stack is nearly used up (C functions that call back into Lua, such as string.gsub
// with a function or coroutine.resume, nest on the C stack, where a runaway recursion would end the
// process), and, with an instruction budget, when the job has run past it. A memory budget makes the
// state's allocations fail with "not enough memory" while a job runs past it. Sandboxed sessions get
// both budgets (CONSOLE_SANDBOX_INSTRUCTIONS per job, CONSOLE_SANDBOX_MEMORY for the whole state);
// other sessions none, until console_session_limits_set gives them some. Native callers between
// console_session_state_lock and console_session_state_unlock count as one job for the instruction
// budget; allocations are held to the memory budget only during jobs and runs (console_session_run_begin),
// whose code runs protected.
//
// Locks: the state mutex serialises every use of the Lua state (jobs, pumps, native callers between
// console_session_state_lock and console_session_state_unlock); the queue mutex guards the job queue.
// Order: state mutex, then the console's registry mutex; the console's sessions mutex, then the queue
// mutex. The state mutex and the queue mutex are never held together by a job.
#pragma once

#include "console/console.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct lua_State;

// Instructions one job of a sandboxed session may run.
constexpr uint64_t CONSOLE_SANDBOX_INSTRUCTIONS = 100000000;
// Bytes the Lua state of a sandboxed session may hold.
constexpr uint64_t CONSOLE_SANDBOX_MEMORY = 64ull << 20;

enum console_job_kind_t : uint32_t {
    CONSOLE_JOB_LINE = 0,
    CONSOLE_JOB_EVENT = 1,
    CONSOLE_JOB_CALL = 2,
};

// A native callback run with the session's Lua state (a call job); data is the session's copy of the
// caller's bytes (null when none), valid only during the call.
typedef void (*console_call_fn)(lua_State *state, const void *data, uint64_t size);

// One queued job.
struct console_job_t {
    uint32_t kind;            // console_job_kind_t
    char *line;               // line job: the Lua text (owned)
    char *event_name;         // event job: name of the event that fired (owned)
    void *data;               // event job: payload copy; call job: copy of the caller's data (owned)
    uint64_t size;            // bytes of data
    console_call_fn callback; // call job
    console_job_t *next;
};

// One event name a session listens to for Events.on. A record stays after unsubscribing (listener
// 0) and is reused by the next subscription of the same name; all are freed with the session.
struct console_subscription_t {
    console_session_t *session;
    char event_name[64];
    uint32_t type_id;     // 0xFFFFFFFF until registered
    uint64_t listener_id; // 0 while not listening
    console_subscription_t *next;
};

struct console_session_t {
    uint32_t id;   // 1, 2, 3 ... in creation order, never reused while the console runs
    char name[32]; // "unnamed" when none was given
    lua_State *state;
    thread_t *thread;              // the worker; null for an inline session
    std::atomic<uint8_t> running;  // 1 from creation until destroy begins
    uint8_t inline_session;        // 1: no worker, jobs run in console_session_pump
    uint8_t one_shot;              // 1: the worker ends after its first line job
    std::atomic<uint8_t> finished; // set by the worker as its last act
    std::atomic<uint8_t> in_job;   // 1 from when the worker takes a job off the queue until the job has run
    thread_mutex_t state_mutex;
    uint64_t installed_generation; // registry generation last installed into the state
    thread_mutex_t queue_mutex;
    thread_cond_t queue_cond;
    console_job_t *queue_head;
    console_job_t *queue_tail;
    console_subscription_t *subscriptions; // newest first
    console_session_t *next;               // next entry of the console's sessions list
    uint8_t sandboxed;                     // 1: restricted libraries, content functions only
    // Hand-over between a worker and a destroy that gave up waiting for it: 1 once the worker is done
    // with the session, 2 once destroy has abandoned it (the worker then frees it when it ends).
    std::atomic<uint8_t> handoff;
    // The guard (see above). The job fields change only with the state mutex held.
    std::atomic<uint64_t> job_serial;       // number of the running (or last) job, from 1
    std::atomic<uint64_t> job_started_ms;   // monotonic start of the running job; 0 while none runs
    std::atomic<uint64_t> interrupt_serial; // a job number whose code is to stop
    uint64_t instructions;                  // counted for the running job, in steps of the hook
    uint64_t instruction_budget;            // per job; 0 = none
    uint64_t memory_used;                   // bytes the Lua state holds
    uint64_t memory_budget;                 // 0 = none
    uint64_t memory_collected;              // bytes held after the guard's last full collection
    uint8_t memory_armed;                   // 1 while a job runs: allocations past the budget fail
    uint8_t guard_tight;                    // 1 once the guard stopped the job: its hook runs every step
    // 1 once code in the session has read a credential (console_session_secret_note): from then on its
    // output lines and error messages reach the console but not the log.
    std::atomic<uint8_t> secret;
    // Sandboxed sessions: what their output (print, Logger.log, errors) may put into the log (see
    // console_session_output_admit). Touched only by the thread running the session's code.
    uint64_t output_window_ms; // start of the current one-second window
    uint32_t output_window_lines;
    uint64_t output_window_bytes;
    uint64_t output_total_lines; // over the session's life
    uint64_t output_total_bytes;
    uint64_t output_dropped_lines; // refused since the last summary line
    uint64_t output_dropped_bytes;
    // 1: the sandbox of a server's window scripts, which registers no slash commands.
    uint8_t window_scripts;
};

// What a sandboxed session's output may put into the log: lines are cut to CONSOLE_SANDBOX_LINE_MAX bytes;
// per one-second window at most CONSOLE_SANDBOX_LINES_PER_SECOND lines and CONSOLE_SANDBOX_BYTES_PER_SECOND
// bytes, and over the session's life CONSOLE_SANDBOX_LINES_TOTAL lines and CONSOLE_SANDBOX_BYTES_TOTAL bytes.
// What is refused is counted and reported in one warning line when the next window starts (or the session
// ends).
constexpr uint64_t CONSOLE_SANDBOX_LINE_MAX = 1024;
constexpr uint32_t CONSOLE_SANDBOX_LINES_PER_SECOND = 64;
constexpr uint64_t CONSOLE_SANDBOX_BYTES_PER_SECOND = 16u << 10;
constexpr uint64_t CONSOLE_SANDBOX_LINES_TOTAL = 4096;
constexpr uint64_t CONSOLE_SANDBOX_BYTES_TOTAL = 1u << 20;
// Entries one print call of a sandboxed session shows of its tables together; the rest is one "..." line.
constexpr uint32_t CONSOLE_SANDBOX_PRINT_ENTRIES = 256;
// The string-library pattern functions (find, match, gmatch, gsub) of a sandboxed session refuse a call
// whose worst case exceeds this many matching steps: the starts (1 for a pattern anchored with "^", else
// the subject's length + 1) times, for each pattern item, the subject's length + 1 for an item repeated
// with "*", "+" or "-", a "%b" item or a back-reference, 2 for an item with "?", times the number of
// items. The matcher runs in C where no instruction count reaches it; this keeps one call to a few tens
// of milliseconds. Ordinary patterns on window texts stay far below it (a "%s+" over 2,000 bytes costs
// about 8 M); a plain find (its fourth argument true) is never refused.
constexpr double CONSOLE_SANDBOX_PATTERN_STEPS = 16777216.0;

// A new session with a worker thread, or null.
console_session_t *console_session_create(const char *name);
// A new session without a thread (jobs run in console_session_pump), or null.
console_session_t *console_session_create_inline(const char *name);
// A new sandboxed session, inline or with a worker thread, or null.
console_session_t *console_session_create_sandboxed(const char *name, bool inline_session);
// Stops and frees the session. The running script is interrupted; a worker that does not stop within
// 1,000 ms (one held inside a native call) is abandoned with its state and frees the session itself
// if it ever ends. An inline session must not be pumped while it is destroyed.
void console_session_destroy(console_session_t *session);

// Sets the session's instruction budget per job and memory budget (0 = none for either). Waits for
// the running job, if any.
void console_session_limits_set(console_session_t *session, uint64_t instructions, uint64_t bytes);
// A native caller that runs the session's Lua between console_session_state_lock and
// console_session_state_unlock brackets each protected call with these, so that the call is held to the
// budgets as a job is: a new job number (console_session_interrupt reaches it), a fresh instruction count,
// the guard's stop state cleared and, until run_end, the memory budget armed. The code in between must run
// protected (lua_pcall), since an allocation past the budget raises. The state mutex is held; null is
// ignored.
void console_session_run_begin(console_session_t *session);
void console_session_run_end(console_session_t *session);
// Stops the code of the job running now (not the jobs queued after it) with the Lua error "the script
// was interrupted"; true when a job was running. Any thread.
bool console_session_interrupt(console_session_t *session);
// How long the running job has run, in ms; 0 while none runs. Any thread.
uint64_t console_session_busy_ms(const console_session_t *session);
// True when the code running in the session should stop: the session is being destroyed or its
// running job was interrupted. For native functions that wait (wait(), run()).
bool console_session_stopping(const console_session_t *session);

// Admits one line of a sandboxed session's output of the given length into the log (see the limits
// above): true when it may be written (cut to CONSOLE_SANDBOX_LINE_MAX), false when it is refused and
// counted. Other sessions are always admitted. Runs on the thread that runs the session's code.
bool console_session_output_admit(console_session_t *session, uint64_t length);
// Stops the code running in every sandboxed session at its next guard check, now and from now on: code
// from a server does not hold up the shutdown. Async-signal-safe (a signal handler calls it).
void console_sandboxes_stop(void);

// Queues a line job; false when the console is down, an argument is null, memory runs out or the
// session is stopping. A line is what a person typed or a script file holds, passwords included: the log
// notes that a line was queued (session and length, at debug level) and never its text. Lines compile under
// the chunk name "console", so an error message does not quote the line either.
bool console_session_execute(console_session_t *session, const char *line);
// The same; kept for callers that queue text of their own.
bool console_session_execute_quiet(console_session_t *session, const char *line);
// Notes that code running in the session has read a credential (the player's UUID, stored passwords): the
// session's later output lines and error messages are no longer logged with their text. Null is ignored.
void console_session_secret_note(console_session_t *session);
// Queues a call job; the data (when both data and size are given) is copied.
bool console_session_call(console_session_t *session, console_call_fn callback, const void *data, uint64_t size);
// Inline sessions only: installs pending registry changes, then runs every queued job on the calling
// thread until the queue is empty.
void console_session_pump(console_session_t *session);

// The live session with that id, or null (also for id 0 or a down console).
console_session_t *console_session_get(uint32_t id);
// The session owning the Lua state, or null for a state that is not a console session's.
console_session_t *console_session_current(lua_State *state);
// Emits one output line; ignored when the console is down or session or text is null.
void console_session_output(console_session_t *session, console_status_t status, const char *text);
// Emits the values at the absolute stack indices first..last of state (the session's state or one of
// its coroutines) as one output line of the session with status 0: each converted with the global
// tostring, joined by TAB characters. Nothing is emitted for an empty range. Runs on the thread that
// runs the session's job.
void console_session_values_output(console_session_t *session, lua_State *state, int first, int last);
// The session's id; 0 for null.
uint32_t console_session_id_get(const console_session_t *session);
// Takes the state mutex and returns the Lua state; null (without locking) when the console is down
// or the session is null.
lua_State *console_session_state_lock(console_session_t *session);
void console_session_state_unlock(console_session_t *session);
// True when the state belongs to an inline session.
bool console_lua_session_inline(lua_State *state);
// True when the state belongs to a sandboxed session.
bool console_lua_session_sandboxed(lua_State *state);
// Compiles a chunk into the state (pushing the function or the error message) and returns Lua's load
// status. In a sandboxed session's state only text is accepted: a binary chunk fails to load.
int console_lua_load(lua_State *state, const char *text, size_t size, const char *chunk_name);

// A session that runs the line as its first job and whose worker then ends (runAsync); null when it
// cannot be created or the line cannot be queued.
console_session_t *console_session_create_one_shot(const char *name, const char *line);
// Destroys every one-shot session whose worker has ended.
void console_sessions_reap(void);
// Makes the session listen to the event for Events.on; true when it listens. False for an empty name
// or one longer than 63 characters. Runs in the session's own job.
bool console_session_subscribe(console_session_t *session, const char *event_name);
// Stops listening to the event (Events.off); the subscription record is kept for reuse.
void console_session_unsubscribe(console_session_t *session, const char *event_name);
