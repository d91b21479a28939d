// The ambience: sound made from the game's state without anyone asking for it.
//
// It plays short interaction and window sounds when the client's events say something happened
// ("client:block_place", "client:item_place", "client:block_break", "client:item_use", "client:item_pickup",
// "window:open", "window:close"); keeps looping beds chosen by the climate, the dimension, the season, the
// listener's height band and the time of day (cross-faded with the sun); a loop for the liquid the camera
// is in; the current weather's loop; thunder that arrives after a lightning flash ("client:wx_strike") at
// the speed of sound (343 m/s); occasional one-shot effects around the listener and music with long pauses
// between tracks. It drives the engine's low-pass (camera under liquid) and reverb (underground).
//
// Its second half (ambience_move.cpp) gives the local player footsteps by distance walked, jump and landing
// sounds, a rising wind while falling and the sounds of entering and leaving a liquid; gives other players
// in view the same as positional sounds and plays what they build, break, use and pick up; and twice a
// second looks for burning cells and for blocks with a looping sound near the camera and keeps the four
// nearest of each playing.
//
// What it reads of the world comes through client_view (the renderer's environment, ambience lists and
// camera, the network session's chunk store, players and weather); outside a render session it stops
// everything it plays. It uses only the public voice operations of the audio engine.
//
// audio_init calls audio_ambience_init, audio_update calls audio_ambience_update last every frame,
// audio_shutdown calls audio_ambience_shutdown. Everything runs on the main thread except the event
// listeners (event thread), which only start one-shots and schedule thunder under the strike mutex. The
// random numbers (a 32-bit linear congruential generator) are drawn from both threads through one atomic
// state, so no draw is lost or torn. Log tag "Audio".
#pragma once

#include <cstdint>

// Listens to the events and prepares the slots; true also when already running. False when the strike
// mutex or a listener cannot be made.
bool audio_ambience_init(void);
// Removes the listeners and forgets everything; nothing when not running.
void audio_ambience_shutdown(void);
// Stops every ambience voice at once, forgets every key, time and slot and clears the low-pass and reverb.
void audio_ambience_reset(void);
// The per-frame step (main thread).
void audio_ambience_update(void);

// Test hook: the millisecond clock the ambience reads (null: the monotonic clock). Any thread.
typedef uint64_t (*audio_ambience_clock_fn)(void);
void audio_ambience_clock_set(audio_ambience_clock_fn fn);
