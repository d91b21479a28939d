// The script module Audio: the audio engine for console sessions and the client's scripts.
//
// Audio.play, emit, stop, stopAll, playing, volume, channels, devices and device, registered in the
// console-function registry so that every console session installs them. They are not among the
// functions of sandboxed sessions (scripts a server sends). Each runs on the calling session's thread and
// uses only the engine's thread-safe calls.
#pragma once

// Registers the nine functions under "Audio"; true when every registration worked. The client's
// application start calls it once.
bool audio_bindings_register(void);
