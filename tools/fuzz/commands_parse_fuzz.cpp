// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/commands_parse_fuzz.
//
// Feeds arbitrary bytes as a slash-command line as a player types it (without the "/", up to its first NUL):
// its arguments are parsed against the metadata of a few commands that between them take every kind of
// parameter, and the line is completed against the registry. A parse that succeeds must hand each parameter
// a NUL-terminated text from the value buffer, its default, one of its choices or "true"/"false" (or
// nothing for an absent optional one); one that fails must say why; a completion must fill its output
// within its size and count at least the candidates it stores.
#include "console/commands.h"
#include "console/commands_parse.h"
#include "engine/logger.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The null closes the list: _value_allowed gets no count for the choices and walks them until it
// meets it.
const char *const _COLOURS[] = {"red", "green", "Blue", nullptr};
const char *const _NAMES[] = {"Ann", "anna", "Bob_2", "Zed"};

const command_param_t _GIVE[] = {
    {"player", nullptr, COMMAND_PARAM_PLAYER, 1, nullptr, nullptr},
    {"item", nullptr, COMMAND_PARAM_STRING, 1, nullptr, nullptr},
    {"count", nullptr, COMMAND_PARAM_INT, 0, "1", nullptr},
    {"exact", nullptr, COMMAND_PARAM_BOOL, 0, "false", nullptr},
};
// The third parameter has no name, so the parse meets a null there too. "amount" is optional and
// has no default, so a null argument is a valid result for it.
const command_param_t _PAINT[] = {
    {"colour", nullptr, COMMAND_PARAM_ENUM, 1, nullptr, _COLOURS},
    {"amount", nullptr, COMMAND_PARAM_NUMBER, 0, nullptr, nullptr},
    {nullptr, nullptr, COMMAND_PARAM_BOOL, 0, nullptr, nullptr},
    {"note", nullptr, COMMAND_PARAM_TEXT, 0, "none", nullptr},
};
const command_param_t _SAY[] = {
    {"text", nullptr, COMMAND_PARAM_TEXT, 1, nullptr, nullptr},
};
// _parse_check expects at most COMMANDS_MAX_PARAMS arguments back; with a limit of 8, say, a
// successful parse of these nine would have to give 8.
const command_param_t _MANY[] = {
    {"a", nullptr, COMMAND_PARAM_INT, 0, nullptr, nullptr},
    {"b", nullptr, COMMAND_PARAM_NUMBER, 0, nullptr, nullptr},
    {"c", nullptr, COMMAND_PARAM_STRING, 0, nullptr, nullptr},
    {"d", nullptr, COMMAND_PARAM_BOOL, 0, nullptr, nullptr},
    {"e", nullptr, COMMAND_PARAM_ENUM, 0, "red", _COLOURS},
    {"f", nullptr, COMMAND_PARAM_PLAYER, 0, nullptr, nullptr},
    {"g", nullptr, COMMAND_PARAM_INT, 0, nullptr, nullptr},
    {"h", nullptr, COMMAND_PARAM_STRING, 0, nullptr, nullptr},
    {"i", nullptr, COMMAND_PARAM_STRING, 0, nullptr, nullptr},
};

struct _command_t {
    const char *name;
    command_meta_t meta;
};
// The parameter counts are written by hand and have to match the arrays, because _parse_check
// indexes meta.params up to them.
const _command_t _COMMANDS[] = {
    {"give", {"Gives items", _GIVE, 4, true}},
    {"paint", {"Paints", _PAINT, 4, false}},
    {"say", {"Says", _SAY, 1, false}},
    {"many", {"Nine parameters", _MANY, 9, false}},
    {"plain", {"No parameters", nullptr, 0, false}},
};

// Fills the registration only: the driver parses and completes lines but runs no command.
bool _handler(const command_context_t *, int, const char *const *, void *) {
    return true;
}

// Null from index 4 on is the only sign that the names have ended, since the provider is set
// without a count.
const char *_player_name(size_t index, void *) {
    return index < sizeof(_NAMES) / sizeof(_NAMES[0]) ? _NAMES[index] : nullptr;
}

// True when the value is one the parse may hand out for the parameter.
bool _value_allowed(const command_param_t &param, const char *value, const char *values) {
    if (!value) {
        return !param.required;
    }
    // Has to come before the strcmp calls below, which would run on through a text without its
    // NUL. The search covers only what is left of the buffer: for a value at offset 10,
    // COMMANDS_VALUE_BUFFER_SIZE - 10 bytes.
    if (value >= values && value < values + COMMANDS_VALUE_BUFFER_SIZE) {
        return memchr(value, '\0', values + COMMANDS_VALUE_BUFFER_SIZE - value) != nullptr;
    }
    // The default is compared by address, so outside the buffer only the metadata's own string
    // passes, not an equal text elsewhere. "true" and "false" belong to no table here and are
    // compared by content.
    if (value == param.default_value || strcmp(value, "true") == 0 || strcmp(value, "false") == 0) {
        return true;
    }
    for (const char *const *choice = param.choices; choice && *choice; ++choice) {
        if (value == *choice) {
            return true;
        }
    }
    return false;
}

void _parse_check(const _command_t &command, const char *rest) {
    char values[COMMANDS_VALUE_BUFFER_SIZE];
    const char *argv[COMMANDS_MAX_PARAMS] = {};
    // No parse may leave this at -1: even "plain", which expects 0 arguments, would then fail the
    // count check below.
    int argc = -1;
    char error[COMMANDS_ERROR_BUFFER_SIZE];
    if (!_commands_parse_args(command.name, rest, &command.meta, values, argv, &argc, error)) {
        if (!error[0] || !memchr(error, '\0', sizeof(error))) {
            fprintf(stderr, "a refused line has no message\n");
            abort();
        }
        return;
    }
    size_t kept = command.meta.param_count < COMMANDS_MAX_PARAMS ? command.meta.param_count : COMMANDS_MAX_PARAMS;
    if (argc != static_cast<int>(kept)) {
        fprintf(stderr, "the parse gave %d arguments for %zu parameters\n", argc, kept);
        abort();
    }
    for (int i = 0; i < argc; ++i) {
        if (!_value_allowed(command.meta.params[i], argv[i], values)) {
            fprintf(stderr, "argument %d of /%s is no value the parse may give\n", i, command.name);
            abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = fuzz_seed_folder()) {
        // The long number lands on parameter "g" of "many", an int, and exceeds 64 bits. The last
        // three lines stop partway, in a command word, a player name and a choice, to give the
        // completion something to finish.
        const char *const lines[] = {"give Ann t:stick 3 true",
                                     "give \"Bob_2\" \"t:a \\\"b\\\"\"",
                                     "paint blue 2.5e1 no a note   with spaces",
                                     "say \thello\r\n there",
                                     "many -3 0x10 x yes red Zed 99999999999999999999 h i",
                                     "plain",
                                     "gi",
                                     "give An",
                                     "paint re"};
        // Numbers the files by position, line_0 to line_8, so a line put in the middle renames the
        // seeds after it.
        int n = 0;
        for (const char *line : lines) {
            fuzz_seed_write(folder, "line_" + std::to_string(n++), std::string(line));
        }
        exit(0);
    }
    std::string scratch = fuzz_scratch_folder("commands-parse-fuzz");
    if (!logger_init(scratch.c_str(), LOG_FATAL, false, "fuzz") || !commands_init()) {
        abort();
    }
    for (const _command_t &command : _COMMANDS) {
        if (!commands_register(command.name, _handler, nullptr, &command.meta)) {
            abort();
        }
    }
    commands_players_provider_set(_player_name, nullptr);
    // Exit handlers run in reverse order, so this one runs before the handler fuzz_scratch_folder
    // set earlier: the logger has stopped by the time its folder is removed.
    atexit([] {
        commands_shutdown();
        logger_shutdown();
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data), size);
    // Cuts the line at its first NUL, so that size() is the length of the text: the five bytes
    // "ab\0cd" become "ab" with size 2. The bounds check on rest below relies on this.
    line.resize(strlen(line.c_str()));
    char name[32];
    const char *rest = _commands_token_split(line.c_str(), name, sizeof(name));
    // rest may point at the closing NUL, as at offset 5 of "plain", but not beyond it.
    if (strlen(name) >= sizeof(name) || rest < line.c_str() || rest > line.c_str() + line.size()) {
        fprintf(stderr, "the command word was split badly\n");
        abort();
    }
    // The typed command word is not used to choose: every input goes through all five parameter
    // lists.
    for (const _command_t &command : _COMMANDS) {
        _parse_check(command, rest);
    }
    char out[256];
    // The completion is told of 200 bytes out of 256. With no zero in the fill, a NUL found in the
    // first 200 was written by the completion, and a changed byte 200 shows a write just past the
    // size it was given.
    memset(out, 'x', sizeof(out));
    const char *candidates[8] = {};
    size_t count = commands_complete(line.c_str(), out, 200, candidates, 8);
    if (!memchr(out, '\0', 200) || out[200] != 'x') {
        fprintf(stderr, "the completion wrote past its output\n");
        abort();
    }
    // The count may be higher than the 8 places offered; with 12 candidates only the first 8 are
    // checked. The array starts as nulls, so a place that was skipped shows.
    for (size_t i = 0; i < count && i < 8; ++i) {
        if (!candidates[i]) {
            fprintf(stderr, "a counted candidate was not stored\n");
            abort();
        }
    }
    return 0;
}
