/*
 * Decodes the build's hexadecimal text into key bytes, high digit first: "1f" gives 1 * 16 + 15 =
 * 31.
 */
#include "shell/updater_key.h"

#include "engine/platform/string.h"

#include <cstring>

#ifndef HOLMGAR_UPDATE_PUBLIC_KEY
#define HOLMGAR_UPDATE_PUBLIC_KEY ""
#endif

bool updater_key_get(uint8_t out[UPDATER_KEY_SIZE]) {
    const char *hex = HOLMGAR_UPDATE_PUBLIC_KEY;
    if (!out || strlen(hex) != 2 * UPDATER_KEY_SIZE) {
        return false;
    }
    for (uint32_t i = 0; i < UPDATER_KEY_SIZE; ++i) {
        int high = string_hex_digit(hex[2 * i]);
        int low = string_hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            // Bytes before the bad digit are already in out, so it counts only after true.
            return false;
        }
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}
