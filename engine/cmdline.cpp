/*
 * Keeps a table of registered command line options, fills it from the program's arguments and
 * answers questions about it. The order of calls is cmdline_init, cmdline_register for each
 * option, then cmdline_parse, which saves the argument vector and records presence and values. An
 * option registered after the parse is filled in by cmdline_option_refresh, which reads the saved
 * vector again, and cmdline_unknown_report walks that vector once more for names still without an
 * option. Other code asks through the has and get pointers of the interface record. All of this
 * shares one file-level state without a lock, so calls must not overlap between threads.
 */
#include "engine/cmdline.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/version.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *_TAG = "Cmdline";

// Must stay plain data: the table is grown with mem_realloc_q and closed up with mem_move, which
// copy bytes and run no constructors.
struct _option_t {
    char name[CMDLINE_NAME_MAX + 1];
    char short_name;   // 0: no short form
    char *description; // heap copy (mem_free), whole: help wraps it rather than cutting it
    uint8_t takes_value;
    uint8_t value_required; // a missing value is an error (only with takes_value)
    uint8_t present;
    const char *value; // points into the saved argument vector
};

// The argument vector is borrowed, not copied, so it must outlive this state and the values handed
// out from it. A null argv means cmdline_parse has not accepted one yet, which
// cmdline_option_refresh and cmdline_unknown_report test for.
struct _state_t {
    _option_t *options = nullptr; // registration order
    uint32_t count = 0;
    int argc = 0;
    const char *const *argv = nullptr;
    cmdline_iface_t *iface = nullptr;
};

_state_t _state;

// Help lines are wrapped to this many columns; a continuation starts under the first word of the text.
constexpr uint64_t _HELP_COLUMNS = 100;
constexpr uint64_t _HELP_INDENT = 10;

// Appends the text's words to out, separated by single blanks, starting at the given column: a word that
// would end past width starts a new line indented by indent blanks. A word longer than a line stays whole.
void _text_wrap(std::string *out, const char *text, uint64_t column, uint64_t width, uint64_t indent) {
    const char *word = text;
    bool first = true;
    while (*word) {
        while (*word == ' ') {
            word++;
        }
        if (!*word) {
            break;
        }
        const char *end = word;
        while (*end && *end != ' ') {
            end++;
        }
        uint64_t length = static_cast<uint64_t>(end - word);
        // Counts the blank before the word, which the first word does not need. At column 96 with
        // width 100, a 3-letter word needs 4 and ends exactly at 100, so it stays; a 4-letter word
        // needs 5 and moves to a new line.
        uint64_t needed = first ? length : length + 1;
        // A word that does not fit goes to a new line, unless the line holds nothing of the text yet (a
        // word longer than a whole line is then written on it as it is).
        if (!first && column + needed > width) {
            out->push_back('\n');
            out->append(indent, ' ');
            column = indent;
            // The indent replaces the separating blank, so only the word itself advances the
            // column.
            needed = length;
        } else if (!first) {
            out->push_back(' ');
        }
        out->append(word, length);
        column += needed;
        first = false;
        word = end;
    }
}

// Leaves the pointers and the count as they were; both callers replace the whole state right
// afterwards, and a new caller must do the same.
void _options_free() {
    for (uint32_t i = 0; i < _state.count; i++) {
        mem_free_q(_state.options[i].description);
    }
    mem_free_q(_state.options);
}

// The result points into the table, so it is good only until the next register, which may move the
// table, or unregister, which shifts its records.
_option_t *_find(const char *name) {
    if (!name) {
        return nullptr;
    }
    for (uint32_t i = 0; i < _state.count; i++) {
        if (string_equals(_state.options[i].name, name)) {
            return &_state.options[i];
        }
    }
    return nullptr;
}

// When two options share a letter the one registered first wins, since cmdline_register compares
// long names only. Options without a short form hold 0, which cannot match because callers stop at
// the end of the argument.
_option_t *_find_short(char c) {
    for (uint32_t i = 0; i < _state.count; i++) {
        if (_state.options[i].short_name == c) {
            return &_state.options[i];
        }
    }
    return nullptr;
}

bool _has(const char *name) {
    const _option_t *option = _find(name);
    return option && option->present;
}

// Null covers three cases: an unknown name, an option not given, and an option given without a
// value. _has tells the last one from the others.
const char *_get(const char *name) {
    const _option_t *option = _find(name);
    return option ? option->value : nullptr;
}

// The argument after index i when it exists and is not itself an option.
const char *_next_value(int i) {
    // An argument starting with "-" is refused, so a negative number has to be written as
    // --name=-5. An empty argument is accepted as a value.
    if (i + 1 < _state.argc && _state.argv[i + 1] && _state.argv[i + 1][0] != '-') {
        return _state.argv[i + 1];
    }
    return nullptr;
}

// Handles "--name" or "--name=value" at index i; advances i past a consumed value argument.
bool _parse_long(int &i) {
    const char *arg = _state.argv[i] + 2;
    const char *equals = string_find_char(arg, '=');
    uint64_t length = equals ? static_cast<uint64_t>(equals - arg) : string_length(arg);
    char name[CMDLINE_NAME_MAX + 1];
    // Cut to the same limit as in cmdline_register, so an over-long name still finds its option.
    // For "--port=80" the length is 4 and the name "port".
    string_copy_n(name, arg, length, sizeof(name));

    _option_t *option = _find(name);
    if (!option) {
        // Not an error: the option may be registered later and picked up by
        // cmdline_option_refresh, and cmdline_unknown_report names those that remain.
        return true;
    }
    option->present = 1;
    if (!option->takes_value) {
        if (equals) {
            logger_log(LOG_WARN, _TAG, "Option --%s does not take a value, ignoring '=%s'", option->name, equals + 1);
        }
        return true;
    }
    if (equals) {
        // "--name=" gives an empty string rather than null, which satisfies value_required.
        option->value = equals + 1;
        return true;
    }
    if (const char *next = _next_value(i)) {
        option->value = next;
        i++;
        return true;
    }
    if (option->value_required) {
        logger_log(LOG_ERROR, _TAG, "Option --%s requires a value (use --%s=<value>)", option->name, option->name);
        return false;
    }
    return true;
}

// Handles a cluster of short options "-abc" at index i.
bool _parse_short(int &i) {
    const char *arg = _state.argv[i];
    // With v a plain flag and p taking a value, "-vp80" marks v and gives p the value "80"; "-vp
    // 80" gives the same result but also consumes the next argument. Unknown letters are passed
    // over, and the letters after them are still read.
    for (const char *c = arg + 1; *c; c++) {
        _option_t *option = _find_short(*c);
        if (!option) {
            continue;
        }
        option->present = 1;
        if (!option->takes_value) {
            continue;
        }
        // A value-taking option ends the cluster: the rest of it, or the next argument, is its value.
        if (c[1]) {
            option->value = c + 1;
        } else if (const char *next = _next_value(i)) {
            option->value = next;
            i++;
        } else if (option->value_required) {
            logger_log(LOG_ERROR, _TAG, "Option -%c requires a value but none was provided", option->short_name);
            return false;
        }
        return true;
    }
    return true;
}

} // namespace

// Calling this again starts over: the old options and the old interface record are freed, so
// interface pointers from an earlier call become invalid. Options must be registered anew.
cmdline_iface_t *cmdline_init(void) {
    logger_log(LOG_DEBUG, _TAG, "Initializing command line options");
    _options_free();
    mem_free_q(_state.iface);
    _state = _state_t{};
    auto *iface = static_cast<cmdline_iface_t *>(mem_alloc_q(sizeof(cmdline_iface_t)));
    if (!iface) {
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for command line instance");
        return nullptr;
    }
    iface->has = _has;
    iface->get = _get;
    _state.iface = iface;
    return iface;
}

// Frees the interface record too, so has and get must not be reached through it afterwards. Values
// already fetched point into the argument vector and are not affected.
void cmdline_shutdown(void) {
    _options_free();
    mem_free_q(_state.iface);
    _state = _state_t{};
}

bool cmdline_register(char short_name, const char *name, const char *description, bool takes_value,
                      bool value_required) {
    if (!name || !name[0]) {
        return false;
    }
    char cut[CMDLINE_NAME_MAX + 1];
    // The duplicate check runs on the cut name because that is what gets stored; two names that
    // differ only beyond CMDLINE_NAME_MAX characters count as the same option.
    string_copy(cut, name, sizeof(cut));
    if (_find(cut)) {
        logger_log(LOG_WARN, _TAG, "Command line option --%s is already registered", cut);
        return false;
    }
    if (short_name) {
        logger_log(LOG_DEBUG, _TAG, "Registering command line option: -%c, --%s", short_name, cut);
    } else {
        logger_log(LOG_DEBUG, _TAG, "Registering command line option: --%s", cut);
    }
    // The description is copied before the table grows, and the state changes only after both
    // succeed, so a failure leaves the registered options as they were.
    char *text = string_duplicate_alloc(description ? description : "");
    auto *grown = text ? static_cast<_option_t *>(mem_realloc_q(_state.options, sizeof(_option_t) * (_state.count + 1)))
                       : nullptr;
    if (!grown) {
        mem_free_q(text);
        logger_log(LOG_ERROR, _TAG, "Failed to allocate memory for command line options");
        return false;
    }
    _state.options = grown;
    _option_t &option = grown[_state.count++];
    string_copy(option.name, cut, sizeof(option.name));
    option.short_name = short_name;
    option.description = text;
    option.takes_value = takes_value ? 1 : 0;
    option.value_required = value_required ? 1 : 0;
    option.present = 0;
    option.value = nullptr;
    return true;
}

bool cmdline_unregister(const char *name) {
    _option_t *option = _find(name);
    if (!option) {
        return false;
    }
    char removed[CMDLINE_NAME_MAX + 1];
    // Copied for the log line, because the move below overwrites this slot with the next record.
    string_copy(removed, option->name, sizeof(removed));
    uint32_t index = static_cast<uint32_t>(option - _state.options);
    mem_free_q(option->description);
    // Closes the gap and keeps registration order, which the help output follows. With 5 options
    // and index 1, the 3 records behind it move down; for the last option nothing moves.
    mem_move(option, option + 1, sizeof(_option_t) * (_state.count - index - 1));
    _state.count--;
    logger_log(LOG_DEBUG, _TAG, "Unregistered command line option: --%s", removed);
    return true;
}

// Stops at the first option that lacks its required value and returns false; options read before
// it keep what they were given. Values are not reset first, and a repeated option takes its last
// value.
bool cmdline_parse(int argc, const char *const *argv) {
    logger_log(LOG_DEBUG, _TAG, "Parsing command line arguments");
    if (argc <= 0 || !argv) {
        logger_log(LOG_ERROR, _TAG, "Invalid arguments passed to cmdline_parse");
        return false;
    }
    _state.argc = argc;
    _state.argv = argv;
    // Starts at 1 because argv[0] is the program name. The helpers take i by reference and advance
    // it when they use up the next argument as a value.
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // Plain arguments and a lone "-" are passed over without a message.
        if (!arg || arg[0] != '-' || arg[1] == '\0') {
            continue;
        }
        if (arg[1] == '-') {
            if (arg[2] == '\0') {
                // A bare "--" does not end the options here.
                logger_log(LOG_WARN, _TAG, "Ignoring bare '--'");
                continue;
            }
            if (!_parse_long(i)) {
                return false;
            }
        } else if (!_parse_short(i)) {
            return false;
        }
    }
    return true;
}

// Looks for the long form only, and the scan runs to the end so that the last value wins, as in
// the parse. Returns whether the option is present, which may also stem from an earlier parse.
bool cmdline_option_refresh(const char *name) {
    if (_state.count == 0 || !_state.argv) {
        return false;
    }
    _option_t *option = _find(name);
    if (!option) {
        return false;
    }
    uint64_t name_length = string_length(option->name);
    for (int i = 1; i < _state.argc; i++) {
        const char *arg = _state.argv[i];
        if (!arg || arg[0] != '-' || arg[1] != '-') {
            continue;
        }
        const char *body = arg + 2;
        const char *equals = string_find_char(body, '=');
        uint64_t length = equals ? static_cast<uint64_t>(equals - body) : string_length(body);
        // The length is compared first, so "--port" does not match an option whose name merely
        // begins with it, such as "port-range".
        if (length != name_length || !string_equals_n(body, option->name, length)) {
            continue;
        }
        option->present = 1;
        if (!option->takes_value) {
            continue;
        }
        if (equals) {
            option->value = equals + 1;
        } else if (const char *next = _next_value(i)) {
            option->value = next;
        }
    }
    return option->present != 0;
}

uint32_t cmdline_unknown_report(void) {
    if (!_state.argv) {
        return 0;
    }
    std::string named; // ", "-separated, each unknown option once
    uint32_t count = 0;
    auto add = [&](const std::string &option, const char *hint) {
        std::string entry = option + hint;
        // Each unknown option is named once, however often it was given.
        std::string padded = ", " + named + ", ";
        if (padded.find(", " + entry + ", ") != std::string::npos) {
            return;
        }
        named += named.empty() ? entry : ", " + entry;
        count++;
    };
    for (int i = 1; i < _state.argc; i++) {
        const char *arg = _state.argv[i];
        if (!arg || arg[0] != '-' || arg[1] == '\0' || (arg[1] == '-' && arg[2] == '\0')) {
            continue;
        }
        if (arg[1] == '-') {
            const char *body = arg + 2;
            const char *equals = string_find_char(body, '=');
            uint64_t length = equals ? static_cast<uint64_t>(equals - body) : string_length(body);
            char name[CMDLINE_NAME_MAX + 1];
            string_copy_n(name, body, length, sizeof(name));
            const _option_t *option = _find(name);
            if (option) {
                // A value in the next argument is skipped as the parse skips it.
                if (option->takes_value && !equals && _next_value(i)) {
                    i++;
                }
                continue;
            }
            // Looks for the same name spelled with dashes: "--max_players" gets the hint when
            // "max-players" is registered.
            char dashed[CMDLINE_NAME_MAX + 1];
            string_copy(dashed, name, sizeof(dashed));
            for (char *c = dashed; *c; ++c) {
                *c = *c == '_' ? '-' : *c;
            }
            std::string hint;
            if (!string_equals(dashed, name) && _find(dashed)) {
                hint = std::string(" (did you mean --") + dashed + "?)";
            }
            add(std::string("--") + name, hint.c_str());
            continue;
        }
        // Each unknown letter is listed by itself, so "-xyz" with none of them registered adds
        // three entries.
        for (const char *c = arg + 1; *c; c++) {
            const _option_t *option = _find_short(*c);
            if (!option) {
                add(std::string("-") + *c, "");
                continue;
            }
            if (option->takes_value) {
                // The rest of the cluster, or the next argument, is its value.
                if (!c[1] && _next_value(i)) {
                    i++;
                }
                break;
            }
        }
    }
    if (count == 0) {
        return 0;
    }
    logger_log(LOG_WARN, _TAG, "Unknown command line option(s), ignored: %s", named.c_str());
    logger_iface_t *logger = logger_get();
    // Standard error gets the message as well when there is no logger, it has no is_verbose
    // function, or that function returns false.
    if (!logger || !logger->is_verbose || !logger->is_verbose()) {
        fprintf(stderr, "Unknown command line option(s), ignored: %s\n", named.c_str());
        fflush(stderr);
    }
    return count;
}

// Uses nothing but its arguments, so it can run before cmdline_init and before any option is
// registered. "--help=x" counts as help since the name ends at "=", while "--helper" does not
// because the length must match too.
bool cmdline_info_asked(int argc, const char *const *argv) {
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (!arg || arg[0] != '-') {
            continue;
        }
        if (arg[1] == '-') {
            const char *name = arg + 2;
            size_t length = strcspn(name, "=");
            if ((length == 4 && strncmp(name, "help", 4) == 0) || (length == 7 && strncmp(name, "version", 7) == 0)) {
                return true;
            }
        } else if (strchr(arg + 1, 'h')) {
            return true;
        }
    }
    return false;
}

void cmdline_print_header(void) {
    printf("Holmgar v%s\n", version_string_get());
    fflush(stdout);
}

void cmdline_print_help(void) {
    printf("Available command line options:\n");
    for (uint32_t i = 0; i < _state.count; i++) {
        const _option_t &option = _state.options[i];
        // The text around the name takes 10 characters plus the terminator in either form, so the
        // longest name fits. "  -p, --port: " is 14 characters, and the description starts at
        // column 14.
        char head[CMDLINE_NAME_MAX + 16];
        if (option.short_name) {
            snprintf(head, sizeof(head), "  -%c, --%s: ", option.short_name, option.name);
        } else {
            snprintf(head, sizeof(head), "      --%s: ", option.name);
        }
        std::string lines = head;
        _text_wrap(&lines, option.description, string_length(head), _HELP_COLUMNS, _HELP_INDENT);
        printf("%s\n", lines.c_str());
    }
    fflush(stdout);
}
