// The public key that update manifests must be signed with (Ed25519).
//
// The key is built into the client: the CMake cache variable HOLMGAR_UPDATE_PUBLIC_KEY holds it as 64 hexadecimal
// digits (tools/update_sign prints it for a new key pair). Without one the updater stays off and says so, because
// nothing it downloaded could be trusted. The definition lives alone in its own source so that a test program can
// link its own key in place of it.
#pragma once

#include <cstdint>

// Size of the key in bytes.
constexpr uint32_t UPDATER_KEY_SIZE = 32;

// Copies the built-in key into out and returns true; false when the build has none.
bool updater_key_get(uint8_t out[UPDATER_KEY_SIZE]);
