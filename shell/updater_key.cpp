#include "shell/updater_key.h"

#include <cstring>

#ifndef HOLMGAR_UPDATE_PUBLIC_KEY
#define HOLMGAR_UPDATE_PUBLIC_KEY ""
#endif

namespace {

int _hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

} // namespace

bool updater_key_get(uint8_t out[UPDATER_KEY_SIZE]) {
    const char *hex = HOLMGAR_UPDATE_PUBLIC_KEY;
    if (!out || strlen(hex) != 2 * UPDATER_KEY_SIZE) {
        return false;
    }
    for (uint32_t i = 0; i < UPDATER_KEY_SIZE; ++i) {
        int high = _hex_digit(hex[2 * i]);
        int low = _hex_digit(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        out[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return true;
}
