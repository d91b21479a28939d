// Screenshots: captures of presented frames saved as PNG files.
//
// Requests come from the "screenshot" input action (its press queues a request; with "mod1" held the
// picture leaves the UI out) and from scripts (screenshot_take). Each request is named when it is queued:
// "screenshots/<stem>.png", the stem being the local time as 2025-01-31_18.04.59 ("screenshot" when no time
// can be read); further requests within the same second get "_2", "_3", ... and a name whose file already
// exists (from an earlier run) is skipped the same way, so no two pictures share a file.
//
// The frame loop serves at most the head request per frame on the main thread: it asks whether one is
// pending (and whether it hides the UI), captures the presented frame and delivers the pixels, or fails
// every queued request with a reason when no frame can be captured ("the client is shutting down", "the
// window is minimized", "readback failed", "this device cannot read the screen back"). Requests are never
// dropped silently: each one ends saved or with a reason in the log (and, for the input action's, in the
// chat; for screenshot_take's, in its error output).
//
// A served frame gets JSON metadata (player, build, singleplayer seed, camera position and direction, world
// time, weather; each member only when its source is available, read through client_view) and is encoded
// as an 8-bit RGB PNG with the metadata in an iTXt chunk (keyword "Holmgar", uncompressed) right after the
// IHDR chunk. Encoding and writing run on a detached writer thread, or on the requesting thread when it
// waits. screenshot_shutdown fails what is queued and waits (at most 5 s) for running writers.
//
// Threads: the input listener runs on the event thread, screenshot_take on any thread but the main one when
// it waits (only the main thread serves), serving on the main thread, writing on writer threads. One mutex
// guards the queue, the name stem and its counter and the done bytes of waiting requests. Log tag
// "Screenshot".
#pragma once

#include <cstddef>
#include <cstdint>

// Starts the service; true when it runs (also when it already ran).
bool screenshot_init(void);
// Fails every queued request ("the client is shutting down") and waits (bounded) for running writers.
void screenshot_shutdown(void);

// Queues a request and copies its file path to name (when not null). Without waiting it returns true at
// once and a writer thread saves the picture. With waiting it blocks until the frame loop has served the
// request, writes the file on this thread and returns whether that worked. False, with the reason in error
// (when not null): "screenshots are unavailable (no graphics)", "out of memory", or the reason the request
// failed with.
bool screenshot_take(bool hide_ui, bool wait, char *name, size_t name_capacity, char *error, size_t error_capacity);

// Whether a request is queued; its hide-UI byte in hide_ui.
bool screenshot_frame_pending(uint8_t *hide_ui);
// Serves the head request with a captured frame (RGB rows, 3 bytes a pixel, top row first) or, with null
// pixels, with the reason ("capture failed" when it is empty). Takes ownership of the pixels (mem_free).
void screenshot_frame_deliver(uint8_t *pixels, int32_t width, int32_t height, const char *reason);
// Serves every queued request with the reason.
void screenshot_pending_fail(const char *reason);

// ---- the file format, exposed for tests

// The PNG CRC-32 (reflected polynomial 0xEDB88320, initial and final value all ones) of the bytes.
uint32_t screenshot_crc32(const uint8_t *bytes, size_t size);
// Encodes RGB pixels as PNG with the metadata text (null: none) in an iTXt chunk after IHDR. Returns a heap
// block (mem_free) and its size, or null when encoding fails.
uint8_t *screenshot_png_encode(const uint8_t *rgb, int32_t width, int32_t height, const char *metadata,
                               size_t *size_out);
// The metadata JSON of a picture taken now (heap text, mem_free), or null when it cannot be built. Main thread.
char *screenshot_metadata_build(void);
