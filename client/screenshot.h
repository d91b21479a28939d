// Screenshots: the frame loop's side of the screenshot service.
//
// The service queues capture requests (from the "screenshot" input action and from scripts) and saves each
// served frame as a PNG file. The frame loop serves at most the head request per frame on the main thread:
// it asks whether one is pending (and whether it hides the UI), captures the presented frame and delivers
// the pixels, or fails every queued request with a reason when no frame can be captured ("the client is
// shutting down", "the window is minimized", "readback failed", "this device cannot read the screen back").
// The service itself (queue, file names, metadata, writers) lives in screenshot.cpp.
#pragma once

#include <cstdint>

// Starts the service; true when it runs (also when it already ran).
bool screenshot_init(void);
// Fails every queued request ("the client is shutting down") and waits (bounded) for running writers.
void screenshot_shutdown(void);
// Whether a request is queued; its hide-UI byte in hide_ui.
bool screenshot_frame_pending(uint8_t *hide_ui);
// Serves the head request with a captured frame (RGB rows, 3 bytes a pixel, top row first) or, with null
// pixels, with the reason. Takes ownership of the pixels (freed with mem_free).
void screenshot_frame_deliver(uint8_t *pixels, int32_t width, int32_t height, const char *reason);
// Serves every queued request with the reason.
void screenshot_pending_fail(const char *reason);
