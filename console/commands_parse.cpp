/*
 * Turns the text after a command name into an argument array checked against the command's
 * parameter metadata, builds usage strings, and completes partly typed lines. Parsing walks one
 * cursor through the line: each parameter's reader takes a value from it and packs that value into
 * a shared buffer, then a type check accepts the value, swaps it for a canonical spelling or
 * writes an error. Completion collects matches in a per-thread workspace through registry
 * callbacks, then reports their common prefix, pointers to the stored matches and the total number
 * found.
 */
#include "console/commands_parse.h"

#include "engine/platform/string.h"

#include <cstdarg>

namespace {

bool _is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

const char *_skip_space(const char *text) {
    while (*text && _is_space(*text)) {
        ++text;
    }
    return text;
}

// Appends formatted text to a NUL-terminated buffer, cutting what does not fit.
void _append(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// Does nothing once the buffer holds size - 1 characters, so a run of calls needs no check in
// between. The buffer must already be terminated, since the write position comes from its current
// length.
void _append(char *buffer, size_t size, const char *format, ...) {
    size_t used = string_length(buffer);
    if (used + 1 >= size) {
        return;
    }
    va_list args;
    va_start(args, format);
    core_vsnprintf(buffer + used, size - used, format, args);
    va_end(args);
}

bool _equals_ci(const char *a, const char *b) {
    return string_compare_ci(a, b) == 0;
}

// Reads one value of a non-text parameter at *cursor into values[*used..], advancing both. False
// when nothing is left or the value does not fit in the buffer (the parameter is then absent).
bool _read_word(const char **cursor, char *values, size_t *used, const char **value) {
    const char *p = _skip_space(*cursor);
    if (!*p) {
        *cursor = p;
        return false;
    }
    size_t start = *used;
    // Writing goes through a local position and *used moves only on success, so the bytes of a
    // value that did not fit are reused by the next one.
    size_t at = start;
    bool fits = true;
    auto put = [&](char c) {
        if (at + 1 < COMMANDS_VALUE_BUFFER_SIZE) {
            values[at++] = c;
        } else {
            // Scanning continues after this, so the cursor still ends up past the whole oversized
            // value and not in the middle of it.
            fits = false;
        }
    };
    // Quotes count only at the start of a value, where they let it hold spaces or be empty. The
    // value ends at the closing quote even without a space after it: "a"b reads as a, then b.
    if (*p == '"') {
        ++p;
        while (*p && *p != '"') {
            // Inside quotes a backslash escapes only a quote or another backslash; before any
            // other character it is kept. Thus "a \"b\" \n" yields a "b" \n, with the last
            // backslash and n as two plain characters.
            if (p[0] == '\\' && (p[1] == '"' || p[1] == '\\')) {
                put(p[1]);
                p += 2;
            } else {
                put(*p++);
            }
        }
        if (*p == '"') {
            ++p;
        }
    } else {
        while (*p && !_is_space(*p)) {
            put(*p++);
        }
    }
    *cursor = p;
    // The second test matters for an empty quoted value: if earlier values filled the buffer
    // completely, put never runs and fits stays true, yet there is no room for the terminator.
    if (!fits || at >= COMMANDS_VALUE_BUFFER_SIZE) {
        return false;
    }
    values[at++] = '\0';
    *used = at;
    *value = values + start;
    return true;
}

// Reads the rest of the line as the value of a text parameter.
bool _read_text(const char **cursor, char *values, size_t *used, const char **value) {
    const char *p = _skip_space(*cursor);
    size_t length = string_length(p);
    *cursor = p + length;
    // Quotes, backslashes and trailing whitespace are kept as typed. The cursor has already moved
    // to the end, so text that is too long also counts as absent and leaves nothing behind for
    // later parameters.
    if (length == 0 || *used + length + 1 > COMMANDS_VALUE_BUFFER_SIZE) {
        return false;
    }
    for (size_t i = 0; i < length; ++i) {
        values[*used + i] = p[i];
    }
    values[*used + length] = '\0';
    *value = values + *used;
    *used += length + 1;
    return true;
}

// The calling thread's completion workspace.
struct _complete_workspace_t {
    const char *prefix; // the word being completed, inside the caller's line
    size_t prefix_length;
    char pool[COMMANDS_COMPLETE_POOL_SIZE];
    size_t pool_used;
    // Entries point into pool, so they stay good only until pool_used is reset by the thread's
    // next completion.
    const char *stored[COMMANDS_COMPLETE_MAX_CANDIDATES];
    size_t stored_count;
    size_t count; // every match, also those not stored
    // Completing a parameter: the command, the parameter's index, and what the lookup found.
    const char *command;
    size_t index;
    // Set during the registry walk and acted on after it, because player names come from a
    // provider and not from the metadata.
    bool player;
};

thread_local _complete_workspace_t _workspace;

// Keeps text if it starts with the prefix, matching case; an empty prefix matches everything. The
// count grows before the space checks, so it stays right when the pool or the list is full.
// Duplicates are not filtered out.
void _complete_offer(_complete_workspace_t *ws, const char *text) {
    if (!text || !string_equals_n(text, ws->prefix, ws->prefix_length)) {
        return;
    }
    ++ws->count;
    size_t size = string_length(text) + 1;
    if (ws->stored_count < COMMANDS_COMPLETE_MAX_CANDIDATES && ws->pool_used + size <= sizeof(ws->pool)) {
        char *copy = ws->pool + ws->pool_used;
        string_copy(copy, text, size);
        ws->pool_used += size;
        ws->stored[ws->stored_count++] = copy;
    }
}

// Under the registry mutex: offers every local command name.
void _complete_names(const command_view_t *view, void *user) {
    _complete_offer(static_cast<_complete_workspace_t *>(user), view->name);
}

// Under the registry mutex: offers the values of the parameter being completed.
void _complete_values(const command_view_t *view, void *user) {
    auto *ws = static_cast<_complete_workspace_t *>(user);
    // The walk visits other commands too, so this picks out the one being typed. An index past the
    // last parameter offers nothing.
    if (!string_equals(view->name, ws->command) || !view->meta || ws->index >= view->meta->param_count) {
        return;
    }
    const command_param_t &param = view->meta->params[ws->index];
    if (param.type == COMMAND_PARAM_BOOL) {
        _complete_offer(ws, "true");
        _complete_offer(ws, "false");
    }
    for (size_t i = 0; param.choices && param.choices[i]; ++i) {
        _complete_offer(ws, param.choices[i]);
    }
    ws->player = param.type == COMMAND_PARAM_PLAYER;
}

const char *_param_label(const command_param_t &param) {
    return param.name ? param.name : "argument";
}

// Checks a present value against its parameter's type; may replace it with its canonical form.
bool _check_value(const command_param_t &param, const char **value, char *error) {
    const char *label = _param_label(param);
    switch (param.type) {
    case COMMAND_PARAM_NUMBER: {
        // Parsed only to validate; the argument is passed on as the text that was typed.
        double number = 0;
        if (!string_parse_double(*value, &number)) {
            core_snprintf(error, COMMANDS_ERROR_BUFFER_SIZE, "<%s> must be a number, got '%s'.", label, *value);
            return false;
        }
        return true;
    }
    case COMMAND_PARAM_INT: {
        int64_t number = 0;
        if (!string_parse_int64(*value, &number)) {
            core_snprintf(error, COMMANDS_ERROR_BUFFER_SIZE, "<%s> must be a whole number, got '%s'.", label, *value);
            return false;
        }
        return true;
    }
    case COMMAND_PARAM_BOOL: {
        static const char *const truths[] = {"true", "1", "yes", "on"};
        static const char *const falsities[] = {"false", "0", "no", "off"};
        for (const char *word : truths) {
            if (_equals_ci(*value, word)) {
                *value = "true";
                return true;
            }
        }
        for (const char *word : falsities) {
            if (_equals_ci(*value, word)) {
                *value = "false";
                return true;
            }
        }
        core_snprintf(error, COMMANDS_ERROR_BUFFER_SIZE, "<%s> must be true or false, got '%s'.", label, *value);
        return false;
    }
    case COMMAND_PARAM_ENUM: {
        // An enum without choices accepts any value.
        if (!param.choices || !param.choices[0]) {
            return true;
        }
        for (size_t i = 0; param.choices[i]; ++i) {
            // Case is ignored here but the metadata's spelling is handed on, so with a choice
            // "Creative", typing "CREATIVE" yields "Creative".
            if (_equals_ci(*value, param.choices[i])) {
                *value = param.choices[i];
                return true;
            }
        }
        core_snprintf(error, COMMANDS_ERROR_BUFFER_SIZE, "<%s> must be one of:", label);
        for (size_t i = 0; param.choices[i]; ++i) {
            _append(error, COMMANDS_ERROR_BUFFER_SIZE, i == 0 ? " %s" : ", %s", param.choices[i]);
        }
        return false;
    }
    default:
        return true;
    }
}

} // namespace

// Copies the first word into word, which may be null, and returns a pointer into text at the start
// of the next word. For "  give bob 3" the word is "give" and the result points at "bob 3". Null
// text gives an empty string, so the result can be read without a check.
const char *_commands_token_split(const char *text, char *word, size_t capacity) {
    if (word && capacity) {
        word[0] = '\0';
    }
    if (!text) {
        return "";
    }
    const char *p = _skip_space(text);
    size_t length = 0;
    while (p[length] && !_is_space(p[length])) {
        ++length;
    }
    if (word && capacity) {
        string_copy_n(word, p, length, capacity);
    }
    return _skip_space(p + length);
}

// Required parameters appear in angle brackets and optional ones in square brackets, for example
// "Usage: /give <player> [count]". Text that does not fit is cut.
void _commands_usage_build(const char *name, const command_meta_t *meta, char *buffer, size_t size) {
    if (!buffer || size == 0) {
        return;
    }
    core_snprintf(buffer, size, "Usage: /%s", name ? name : "");
    if (!meta || !meta->params) {
        return;
    }
    for (size_t i = 0; i < meta->param_count; ++i) {
        const command_param_t &param = meta->params[i];
        bool required = param.required != 0;
        _append(buffer, size, " %s%s%s", required ? "<" : "[", param.name ? param.name : "?", required ? ">" : "]");
    }
}

// Fills argv with one entry per declared parameter, up to COMMANDS_MAX_PARAMS. Entries may point
// into values, at literals or into the metadata, so both values and the metadata must outlive
// argv. On failure argc stays 0 and error holds the message, though earlier argv entries may
// already be written.
bool _commands_parse_args(const char *name, const char *rest, const command_meta_t *meta, char *values,
                          const char **argv, int *argc, char *error) {
    error[0] = '\0';
    *argc = 0;
    const char *cursor = rest ? rest : "";
    size_t used = 0;
    size_t count = 0;
    if (meta && meta->params) {
        count = meta->param_count < COMMANDS_MAX_PARAMS ? meta->param_count : COMMANDS_MAX_PARAMS;
    }
    for (size_t i = 0; i < count; ++i) {
        const command_param_t &param = meta->params[i];
        const char *value = nullptr;
        bool present = param.type == COMMAND_PARAM_TEXT ? _read_text(&cursor, values, &used, &value)
                                                        : _read_word(&cursor, values, &used, &value);
        if (!present) {
            if (param.required) {
                char usage[COMMANDS_ERROR_BUFFER_SIZE];
                _commands_usage_build(name, meta, usage, sizeof(usage));
                core_snprintf(error, COMMANDS_ERROR_BUFFER_SIZE, "Missing <%s>. %s", _param_label(param), usage);
                return false;
            }
            // The default is passed on without a type check and may be null. The slot still counts
            // towards argc, so later parameters keep their positions.
            argv[i] = param.default_value;
            continue;
        }
        if (!_check_value(param, &value, error)) {
            return false;
        }
        argv[i] = value;
    }
    // Anything left after the last parameter is an error; without metadata that means any argument
    // at all. A text parameter consumes the rest of the line and so never leaves a remainder.
    if (*_skip_space(cursor)) {
        core_snprintf(error, COMMANDS_ERROR_BUFFER_SIZE, "Too many arguments.");
        return false;
    }
    *argc = static_cast<int>(count);
    return true;
}

// Returns the number of matches found, which can exceed both capacity and the number stored, so it
// must not be used alone as a bound for candidates. The candidate pointers refer to the thread's
// workspace and are overwritten by its next call.
size_t commands_complete(const char *line, char *out, size_t out_size, const char **candidates, size_t capacity) {
    if (out && out_size) {
        out[0] = '\0';
    }
    if (!line || !commands_get()) {
        return 0;
    }
    _complete_workspace_t *ws = &_workspace;
    ws->pool_used = 0;
    ws->stored_count = 0;
    ws->count = 0;
    // The callback sets this only when it finds the command, so a value left from the previous
    // call would otherwise survive for an unknown one.
    ws->player = false;

    bool has_space = false;
    for (const char *p = line; *p; ++p) {
        if (_is_space(*p)) {
            has_space = true;
            break;
        }
    }
    if (!has_space) {
        // The whole line is the start of a command name; remote commands are not offered.
        ws->prefix = line;
        ws->prefix_length = string_length(line);
        commands_iterate(_complete_names, ws);
    } else {
        // Each word followed by whitespace is complete; the last, unfinished one is the prefix.
        char command[32];
        const char *cursor = _commands_token_split(line, command, sizeof(command));
        size_t index = 0;
        // Counts finished arguments to find the parameter index. For "give bob sw", bob is
        // followed by a space, so the index becomes 1 and the prefix is "sw". For "give bob " the
        // index is also 1, with an empty prefix.
        while (*cursor) {
            const char *end = cursor;
            while (*end && !_is_space(*end)) {
                ++end;
            }
            if (!*end) {
                break;
            }
            ++index;
            cursor = _skip_space(end);
        }
        ws->prefix = cursor;
        ws->prefix_length = string_length(cursor);
        ws->command = command;
        ws->index = index;
        commands_iterate(_complete_values, ws);
        // command is a local array, so the pointer to it must not stay in the thread's workspace
        // after this block.
        ws->command = nullptr;
        if (ws->player) {
            // Asked outside the registry mutex.
            command_players_provider_fn provider = nullptr;
            void *user = nullptr;
            _commands_players_provider_get(&provider, &user);
            // The provider is asked for index 0, 1, 2 and so on until it returns null, so it must
            // end its list that way.
            for (size_t i = 0; provider; ++i) {
                const char *player = provider(i, user);
                if (!player) {
                    break;
                }
                _complete_offer(ws, player);
            }
        }
    }

    if (out && out_size && ws->stored_count > 0) {
        // Starts with the whole first match and shortens it against each other one: "teleport" and
        // "tell" leave "tel". Only stored matches take part, not those that were merely counted.
        size_t common = string_length(ws->stored[0]);
        for (size_t i = 1; i < ws->stored_count; ++i) {
            size_t same = 0;
            while (same < common && ws->stored[i][same] == ws->stored[0][same]) {
                ++same;
            }
            common = same;
        }
        string_copy_n(out, ws->stored[0], common, out_size);
    }
    for (size_t i = 0; candidates && i < capacity && i < ws->stored_count; ++i) {
        candidates[i] = ws->stored[i];
    }
    return ws->count;
}
