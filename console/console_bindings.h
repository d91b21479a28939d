// The default script API of every console session: help, luaMeta, reload, wait, print, run,
// runAsync and the Logger, Events and Config tables.
//
// Only the functions that are safe for code from outside the program (help, wait, print,
// Logger.log, Logger.getLevel, Logger.isVerbose) carry CONSOLE_FUNC_CONTENT; those that reach
// files, processes, the event bus, settings or the program's state exist only in the local user's own
// sessions.
//
// run(name, ...) accepts only script names made of letters, digits, '_' and '-', with '.' between
// folder names and an optional "namespace:" prefix: "tools.fix" is the file scripts/tools/fix.lua of
// the working directory, "base:tools.fix" the text asset base:scripts/tools/fix. A script asset that
// came from an outside folder runs in a sandboxed session of its own; only strings, numbers and
// booleans (and nil) cross over to it and back.
#pragma once

struct lua_State;

// Registers the eighteen default functions with the console (called by console_init). False when any
// registration fails.
bool console_bindings_register(void);

// luaMeta(path[, proxy]): writes the editor stub of the registry (console_meta.cpp).
int _console_meta_lua(lua_State *state);
