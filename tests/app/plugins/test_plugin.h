// Shared between the test plug-ins and the plug-in host tests: which library a build is, and the
// record through which a test steers a loaded plug-in and reads what it did.
#pragma once

#include <cstdint>

struct plugin_context_t;
struct client_context_t;
struct app_t;

// TP_VARIANT: what one build of test_plugin.cpp declares.
#define TP_ALPHA 1     // "alpha", both hosts, registers a key, a Lua function and a slash command at start
#define TP_BY_FILE 2   // named after its own file ("x.so" is "x"), both hosts, does nothing
#define TP_ABI_6 3     // declares plug-in ABI 6
#define TP_SIZE_688 4  // ABI 7 with a context of 688 bytes
#define TP_NO_INIT 5   // no init callback
#define TP_NULL_INFO 6 // its entry returns null
#define TP_NO_ENTRY 7  // exports no entry
#define TP_SERVER 8    // "serveronly", built for the server only

// Exported as test_plugin_control by every test plug-in; zero until a test sets it.
struct test_plugin_control_t {
    // ---- set by a test before the host loads the library
    uint8_t init_refuses;   // init returns false
    uint8_t init_registers; // init registers the key "<name>.boot", listens to "alpha:poke" and tries the assets folder
    uint8_t start_refuses;  // start registers as usual, then returns false

    // ---- filled by the plug-in
    int32_t inits;
    int32_t starts;
    int32_t stops;
    int32_t shutdowns;
    plugin_context_t *context;
    client_context_t *client_at_start;
    app_t *app_at_start;
    uint8_t init_folder_result; // what assets.folder_register answered inside init
    uint64_t init_listener;     // the listener made inside init
    int32_t pokes;              // deliveries of "alpha:poke"
    int32_t pings;              // calls of the Lua function alpha.ping
    int32_t slash_runs;         // runs of /alpha_ping
};

#define TP_CONTROL_SYMBOL "test_plugin_control"
