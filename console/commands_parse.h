// Slash-command parsing and completion: the text after a command name becomes typed, checked
// argument strings according to the command's metadata; usage lines for help and errors; completion
// of partly typed command lines for the consoles and input fields.
//
// Whitespace, for every split here, is space, tab, carriage return and line feed. Parsing and
// completion allocate nothing: parsing writes into the caller's fixed buffers, completion into a
// fixed per-thread workspace, so completions on different threads do not interfere.
#pragma once

#include "console/commands.h"

#include <cstddef>

// Sizes of the parse buffers.
#define COMMANDS_VALUE_BUFFER_SIZE 1024
#define COMMANDS_ERROR_BUFFER_SIZE 256
// Limits of the per-thread completion workspace.
#define COMMANDS_COMPLETE_MAX_CANDIDATES 64
#define COMMANDS_COMPLETE_POOL_SIZE 2048

// Skips leading whitespace of text, copies its first word (cut to capacity - 1) into word and returns
// the text after the word with its leading whitespace skipped. A null text gives an empty word and
// an empty rest.
const char *_commands_token_split(const char *text, char *word, size_t capacity);

// Writes "Usage: /name" and, per parameter, " <name>" when required or " [name]" when optional
// ("?" for an unnamed one); stops when the buffer is full.
void _commands_usage_build(const char *name, const command_meta_t *meta, char *buffer, size_t size);

// Parses the rest of a command line against the metadata (null: the command takes no arguments).
// On success argv[i] (one per declared parameter, at most COMMANDS_MAX_PARAMS) points into values,
// at the parameter's default text, at a declared choice, at a static "true"/"false", or is null, and
// *argc is the parameter count. On failure error holds the message for the user and argv is not
// valid. values holds COMMANDS_VALUE_BUFFER_SIZE bytes, error COMMANDS_ERROR_BUFFER_SIZE.
bool _commands_parse_args(const char *name, const char *rest, const command_meta_t *meta, char *values,
                          const char **argv, int *argc, char *error);

// Completes a line without "/": a command name while the line holds no whitespace, else the value of
// the parameter being typed (bool values, declared choices, player names). Writes the longest common
// prefix of the stored candidates into out (it replaces only the word being completed; empty when
// nothing matches) and up to capacity candidate pointers into candidates (valid until the next
// completion on this thread). Returns the count of all matches, also those not stored. 0 before the
// registry is initialised or for a null line.
size_t commands_complete(const char *line, char *out, size_t out_size, const char **candidates, size_t capacity);
