/*
 * Keeps the player's id and display name in the configuration and hands them out. The keys must be
 * registered before client_identity_get reads them; that call creates and stores an id when none
 * is usable, so later calls return the same one.
 */
#include "shell/identity.h"

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include <sodium.h>

#include <cstring>

namespace {

const char *const _TAG = "Identity";
const char *const _ID_KEY = "player.id";
const char *const _NAME_KEY = "player.name";
const char *const _ID_TEXT = "Player ID";
const char *const _NAME_TEXT = "Player display name";

// Held from reading the id to storing a new one. Without it, two first calls at once could each
// make an id, and one caller would keep an id that was then overwritten.
thread_mutex_t _mutex = {PTHREAD_MUTEX_INITIALIZER};

config_meta_t _meta(const char *group, uint8_t hidden) {
    config_meta_t meta;
    memset(&meta, 0, sizeof(meta));
    meta.group = group;
    meta.hidden = hidden;
    return meta;
}

} // namespace

void client_identity_keys_register(void) {
    config_string_register(_ID_KEY, "", _ID_TEXT, _meta(nullptr, 1));
    // The id is hidden and marked secret, while the name gets a settings group and stays visible.
    config_secret_mark(_ID_KEY);
    config_string_register(_NAME_KEY, "", _NAME_TEXT, _meta("base:ui.settings.groups.general", 0));
}

void client_identity_options_register(void) {
    cmdline_register(0, _ID_KEY, _ID_TEXT, true, false);
    cmdline_register(0, _NAME_KEY, _NAME_TEXT, true, false);
}

void client_identity_uuid_random(uuid_t *out) {
    if (!out) {
        return;
    }
    if (sodium_init() < 0) {
        // libsodium falls back to the kernel's getrandom either way; its init only fails without any source.
        logger_log(LOG_ERROR, _TAG, "No operating-system random source");
    }
    randombytes_buf(out->bytes, sizeof(out->bytes));
    // Only the upper bits change: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the next line.
    out->bytes[6] = static_cast<uint8_t>((out->bytes[6] & 0x0F) | 0x40); // version 4
    out->bytes[8] = static_cast<uint8_t>((out->bytes[8] & 0x3F) | 0x80); // variant 10
}

bool client_identity_get(uuid_t *uuid, char *name, size_t capacity) {
    if (!uuid || !name || capacity == 0) {
        return false;
    }
    thread_mutex_lock(&_mutex);
    char *stored = config_string_get(_ID_KEY);
    uuid_t parsed;
    if (stored && stored[0] && uuid_parse(stored, &parsed)) {
        *uuid = parsed;
    } else {
        if (stored && stored[0]) {
            logger_log(LOG_WARN, _TAG, "The stored player id is not a valid UUID; a new one replaces it");
        } else {
            logger_log(LOG_INFO, _TAG, "No player id yet; made a new one");
        }
        client_identity_uuid_random(uuid);
        char text[UUID_TEXT_SIZE];
        uuid_format(uuid, text);
        config_string_set(_ID_KEY, text);
    }
    if (stored) {
        // Wipes the copy of the id before its memory is released; unlike a plain memset,
        // sodium_memzero is not optimised away.
        sodium_memzero(stored, string_length(stored));
    }
    mem_free(stored);
    thread_mutex_unlock(&_mutex);

    char *display = config_string_get(_NAME_KEY);
    // The fallback name is only returned, not stored, so the setting stays empty.
    string_copy(name, display && display[0] ? display : "Player", capacity);
    mem_free(display);
    return true;
}
