// Command-line options: GNU-style short letters (clusterable, -vn), long names (--name,
// --name=value, --name value).
//
// Options are registered at run time by whoever needs them; options that are not registered are
// ignored while parsing, so a program parses early with the options it knows and again later with
// all of them. Values point into the argument vector given to cmdline_parse, which the caller keeps
// alive for the whole run.
//
// Registration and parsing happen on the booting thread before other threads use options;
// afterwards the table is only read (has, get), without a lock.
#pragma once

#include <cstdint>

// Longest long name kept; a longer name is cut. Descriptions are kept whole.
constexpr uint32_t CMDLINE_NAME_MAX = 63;

// Kept in the engine record. Both slots look the long name up exactly; an unregistered name gives
// false or null.
struct cmdline_iface_t {
    bool (*has)(const char *name);        // the option was seen on the command line
    const char *(*get)(const char *name); // its value text, or null
};

// Starts from an empty table; null when the interface cannot be allocated.
cmdline_iface_t *cmdline_init(void);
// Frees the table and the interface and forgets the saved arguments.
void cmdline_shutdown(void);

// Registers an option (short character or 0 for none). False for a null or empty name (silently),
// a name already registered (warning) or no memory (error). When two options share a short
// character, the first registered wins while parsing.
bool cmdline_register(char short_name, const char *name, const char *description, bool takes_value,
                      bool value_required);
// Removes the option, keeping the order of the others; false when it is not registered.
bool cmdline_unregister(const char *name);

// Parses the arguments (argv[0] is skipped) and saves them for cmdline_option_refresh. False for
// bad arguments or a missing required value. Present flags are only ever set, so a second parse
// adds to the first; a later occurrence of an option overwrites an earlier value.
bool cmdline_parse(int argc, const char *const *argv);
// Re-reads the saved arguments for one long name (short forms are not looked at), for an option
// registered after the parse. Returns whether the option is present.
bool cmdline_option_refresh(const char *name);

// Says which of the options given to the last cmdline_parse are not registered: one line on standard error,
// "Unknown command line option(s), ignored: --a, -x", where an unknown long name holding '_' whose spelling
// with '-' is registered gets " (did you mean --a-b?)"; the same text is logged as a warning (only the log
// line is written when the log already goes to the terminal). A program calls it once, after every option it
// has is registered. The options themselves stay ignored. Returns how many were named (0: nothing said).
uint32_t cmdline_unknown_report(void);

// True when an argument could ask for --help or --version: the long forms, or a cluster of short letters holding
// 'h'. Needs no registry, so a program can ask it before anything boots and answer those two from the command line
// alone.
bool cmdline_info_asked(int argc, const char *const *argv);

// Prints "Holmgar v<version (commit)>" and a newline to standard output.
void cmdline_print_header(void);
// Prints "Available command line options:" and one entry per option in registration order:
// "  -s, --name: description" (six blanks in place of "-s, " without a short letter), the description
// wrapped at word boundaries to 100 columns with its further lines indented by 10 blanks.
void cmdline_print_help(void);
