// The window-facing script functions: input actions and their bindings (`Input`), the crosshair target
// (`LookAt`), the chosen GPU (`Client.gpu`) and screenshots (`Screenshot`). The camera functions (`Camera`)
// join them with the renderer's camera.
//
// They are ordinary console functions (not for sandboxed sessions: rebinding input and taking screenshots are
// the player's own business). The input layer, the look-at tracker and the screenshot queue are safe from any
// thread; `Screenshot.take` waits for its file only off the main thread, so an inline session never waits for
// a frame its own thread must draw. Log tag "Client".
#pragma once

// Registers the functions; true when every registration succeeded.
bool gui_bindings_register(void);
