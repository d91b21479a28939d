// The player's identity: the UUID every connect presents ("player.id") and the display name ("player.name").
//
// The UUID is the player's credential on every server (servers key their player records, operator rights and
// access lists on it), so it comes from the operating system's random source (libsodium), is made once and kept
// in the configuration, and is never logged. A stored value that is not a UUID in 8-4-4-4-12 form is replaced by
// a new one and the log says so (without either value).
//
// Threads: any thread may ask; one mutex makes sure two first callers agree on the one UUID that is stored.
#pragma once

#include "engine/platform/uuid.h"

#include <cstddef>

// Registers the configuration keys "player.id" (string, empty by default, not listed by the settings screen)
// and "player.name" (string, settings group "base:ui.settings.groups.general"). The client's entry calls it once.
void client_identity_keys_register(void);
// The two keys as command-line options only, with the same texts, for a --help answered before the engine boots.
void client_identity_options_register(void);

// Fills the UUID and copies the display name ("player.name" when non-empty, else "Player") into name with the
// given capacity (callers pass 64). A missing, empty or invalid "player.id" is replaced by a fresh random
// version-4 UUID, stored back (which persists the configuration). False only for a null argument.
bool client_identity_get(uuid_t *uuid, char *name, size_t capacity);

// A random version-4 UUID from the operating system's random source.
void client_identity_uuid_random(uuid_t *out);
