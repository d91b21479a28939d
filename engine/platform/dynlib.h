// Loading shared libraries (".so") and looking up their exported symbols, for plug-ins.
#pragma once

// A loaded shared library; opaque.
struct dynlib_t;

// Loads the library at path (resolving all its symbols now); null on failure after logging the
// warning "Failed to load library '%s' (error %lu)" under the tag "Dynlib". A null path returns
// null without a message.
dynlib_t *dynlib_open(const char *path);
// The address of an exported function, or null when the library does not export it; null
// arguments give null. Cast the result to the function's type.
void *dynlib_function_get(dynlib_t *library, const char *name);
// The address of an exported data symbol, or null; null arguments give null.
void *dynlib_symbol_get(dynlib_t *library, const char *name);
// Unloads the library; null is ignored.
void dynlib_close(dynlib_t *library);
