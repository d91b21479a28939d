// Calls onto the main thread. The renderer's, look-at's, input's and camera's state belongs to the main thread;
// code on another thread (a console session's worker, an event listener) that must read or change it hands a
// function to main_thread_run (or main_thread_call), which the main thread runs at its next pump (once per frame,
// early in graphics_frame) while the caller waits.
//
// - Called on the main thread itself, the function runs at once (inline console sessions, the frame's own
//   hooks), so a caller never waits for a frame its own thread must draw.
// - Without a bound main thread (a headless client has no frame loop and none of that state) nothing runs and
//   the call answers MAIN_THREAD_ABSENT.
// - A call whose function has not started within the time-out is withdrawn and answers MAIN_THREAD_NOT_TAKEN
//   (a main thread exists but was busy: a caller may tell its user so, rather than answer as if there were no
//   game); one that has started is waited for, since it may use the caller's memory.
// - Unbinding (graphics shutdown) fails every queued call with MAIN_THREAD_ABSENT: the state is gone.
//
// Threads: any thread may call; one mutex guards the queue; functions run outside it, so a function may call
// main_thread_call itself (it runs inline). Log tag "Graphics".
#pragma once

#include <cstdint>

typedef void (*main_thread_fn)(void *user);

// A time-out that suits a call from a script: a few seconds of frames.
constexpr uint32_t MAIN_THREAD_CALL_TIMEOUT_MS = 5000;

// Makes the calling thread the main thread and opens the queue.
void main_thread_bind(void);
// Fails the queued calls and closes the queue.
void main_thread_unbind(void);
// True on the bound main thread.
bool main_thread_is_current(void);
// What became of a call.
enum main_thread_result_t : uint8_t {
    MAIN_THREAD_RAN,       // the function ran
    MAIN_THREAD_ABSENT,    // no main thread (none bound, or unbound while queued); nothing ran
    MAIN_THREAD_NOT_TAKEN, // the main thread did not take it within the time-out; withdrawn, nothing ran
};

// Runs fn(user) on the main thread (see above) and says what became of it.
main_thread_result_t main_thread_run(main_thread_fn fn, void *user, uint32_t timeout_ms);
// main_thread_run, true when it ran.
bool main_thread_call(main_thread_fn fn, void *user, uint32_t timeout_ms);
// Tests: caps the time-out of every call at cap_ms from here on (0: each call's own), so that a test whose main
// thread takes no calls sees them refused without waiting out the time-outs callers use.
void main_thread_timeout_cap_set(uint32_t cap_ms);
// Runs every queued call in order (main thread only; nothing elsewhere). Calls queued while it runs wait for
// the next pump.
void main_thread_pump(void);
