#include "engine/rich_text.h"

#include <cstring>

void rich_text_strip(const char *source, char *destination, uint64_t capacity) {
    if (!destination || capacity == 0) {
        return;
    }
    uint64_t written = 0;
    if (source) {
        const char *p = source;
        // The next '>' at or after the current tag name, searched once and reused, so that a line full
        // of unterminated tags is still walked in linear time.
        const char *close = nullptr;
        bool no_close = false;
        while (*p && capacity - written >= 2) {
            if (*p != '<') {
                destination[written++] = *p++;
                continue;
            }
            const char *name = p + 1;
            if (*name == '/') {
                ++name;
            }
            if ((*name == 'b' || *name == 'c' || *name == 'u') && !no_close) {
                if (!close || close < name) {
                    close = strchr(name, '>');
                    no_close = close == nullptr;
                }
                if (close) {
                    p = close + 1;
                    continue;
                }
            }
            // Not a tag: keep the '<' and go on with the byte after it.
            destination[written++] = *p++;
        }
    }
    destination[written] = '\0';
}
