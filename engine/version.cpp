/*
 * Joins the build's version and commit constants into one shared static text, which the header
 * line then copies to the heap.
 */
#include "engine/version.h"

#include "engine/build_info.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

const char *version_number_get(void) {
    return HOLMGAR_VERSION;
}

const char *version_commit_get(void) {
    return HOLMGAR_COMMIT;
}

const char *version_string_get(void) {
    static char text[48];
    static std::once_flag once;
    // Concurrent first callers wait here until the text is complete.
    std::call_once(once, [] { snprintf(text, sizeof text, "%s (%s)", version_number_get(), version_commit_get()); });
    return text;
}

char *print_header_create(void) {
    char line[128];
    int n = snprintf(line, sizeof line, "* Holmgar Engine v%s", version_string_get());
    if (n < 0) {
        return nullptr;
    }
    // Measured from the buffer, since n counts the uncut text and can exceed what line holds.
    size_t len = strlen(line);
    char *copy = static_cast<char *>(malloc(len + 1));
    if (copy) {
        memcpy(copy, line, len + 1);
    }
    return copy;
}
