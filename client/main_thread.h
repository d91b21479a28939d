// Calls onto the main thread. The renderer's, look-at's, input's and camera's state belongs to the main thread;
// code on another thread (a console session's worker, an event listener) that must read or change it hands a
// function to main_thread_call, which the main thread runs at its next pump (once per frame, early in
// graphics_frame) while the caller waits.
//
// - Called on the main thread itself, the function runs at once (inline console sessions, the frame's own
//   hooks), so a caller never waits for a frame its own thread must draw.
// - Without a bound main thread (a headless client has no frame loop and none of that state) nothing runs and
//   the call answers false.
// - A call whose function has not started within the time-out is withdrawn and answers false; one that has
//   started is waited for, since it may use the caller's memory.
// - Unbinding (graphics shutdown) fails every queued call.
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
// Runs fn(user) on the main thread (see above); true when it ran.
bool main_thread_call(main_thread_fn fn, void *user, uint32_t timeout_ms);
// Runs every queued call in order (main thread only; nothing elsewhere). Calls queued while it runs wait for
// the next pump.
void main_thread_pump(void);
