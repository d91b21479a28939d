#include "engine/platform/system.h"

#include "engine/logger.h"

#include <cstddef>
#include <cstdlib>
#include <strings.h>

namespace {

const char *const _TAG = "System";

// Where a locale name ends and where its region starts.
struct _locale_name_t {
    size_t length;    // up to a codeset, a modifier or a second separator
    size_t separator; // position of the '_' or '-' before the region; length when there is none
};

_locale_name_t _locale_name_scan(const char *name) {
    _locale_name_t scan{0, 0};
    bool have_separator = false;
    for (; name[scan.length] != '\0'; ++scan.length) {
        char c = name[scan.length];
        if (c == '.' || c == ':' || c == '@') {
            break;
        }
        if (c == '-' || c == '_') {
            if (have_separator) {
                break;
            }
            have_separator = true;
            scan.separator = scan.length;
        }
    }
    if (!have_separator) {
        scan.separator = scan.length;
    }
    return scan;
}

// The C and POSIX locales ("C", "C.UTF-8", "POSIX") name no language.
bool _is_c_locale(const char *name, size_t length) {
    return (length == 1 && (name[0] == 'C' || name[0] == 'c')) || (length == 5 && strncasecmp(name, "posix", 5) == 0);
}

char _lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

char _upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

} // namespace

bool system_locale_get(char *buffer, uint64_t capacity) {
    if (!buffer || capacity == 0) {
        return false;
    }
    buffer[0] = '\0';

    // The variables the C library consults for the message language, in its order: the first
    // non-empty one is the user's locale. When that is the C or POSIX locale there is no language.
    static const char *const variables[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *variable : variables) {
        const char *name = getenv(variable);
        if (!name || name[0] == '\0') {
            continue;
        }
        _locale_name_t scan = _locale_name_scan(name);
        if (_is_c_locale(name, scan.length) || scan.length == 0 || scan.length >= capacity) {
            return false;
        }
        for (size_t i = 0; i < scan.length; ++i) {
            if (i < scan.separator) {
                buffer[i] = _lower(name[i]);
            } else if (i == scan.separator) {
                buffer[i] = '_';
            } else {
                buffer[i] = _upper(name[i]);
            }
        }
        buffer[scan.length] = '\0';
        return true;
    }
    logger_log(LOG_DEBUG, _TAG, "No user locale in LC_ALL, LC_MESSAGES or LANG");
    return false;
}
