// The engine's version texts, fixed when the program is built.
#pragma once

// "0.9.0"
const char *version_number_get(void);
// The build's commit: eight lower-case hexadecimal digits.
const char *version_commit_get(void);
// "<version> (<commit>)", built once on the first call.
const char *version_string_get(void);
// New heap string "* Holmgar Engine v<version (commit)>", at most 127 characters; the caller frees it
// with free(). Null when the allocation fails.
char *print_header_create(void);
