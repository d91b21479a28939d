// Plug-in host: finds plug-in libraries in the plug-ins folder, checks them against the plug-in ABI
// (app/plugin_abi.h), gives each its plugin_context_t and drives their lifecycle.
//
// Discovery (plugins_init, during engine boot): the ".so" files directly in the plug-ins folder (the
// option --plugins-dir, else "plugins") and, when fewer than PLUGINS_MAX were found there, the ".so" files
// one level down in its subdirectories; at most PLUGINS_MAX in all, loaded in ascending byte order of
// their relative paths ("a.so" before "b/x.so" before "c.so"). A library is skipped when it exports no
// holmgar_plugin_entry, or its entry returns null, when its ABI version or context size differs from the
// host's, when its name is empty, longer than PLUGIN_NAME_MAX or already taken, or when it has no init.
// A plug-in built for the other program (its kind neither PLUGIN_KIND_BOTH nor the running host kind) is
// listed but never called. Every other library has init called with its context; true lists it.
//
// Lifecycle of a listed plug-in: init at engine boot; start at the application stage (plugins_start)
// when its boolean key "plugins.<name>.enable" is true, or later when switched on; stop when switched
// off or at application shutdown (plugins_stop); shutdown and unloading at engine shutdown
// (plugins_shutdown). The key is registered after init succeeded (default true) and is live: setting
// it while the application runs starts or stops the plug-in once the event bus delivers
// "config:changed".
//
// Undo ledger: every registration a plug-in makes through its context from the end of its init on is
// recorded. Those made between start and stop are undone, newest first, when it stops; the others when
// it is unloaded. Registrations made inside init are not recorded. Services outside this host that
// register on a plug-in's behalf (the client's UI and input services) record and forget their
// registrations with plugins_ledger_push and plugins_ledger_pop.
//
// Events (payload: the plug-in's name and its NUL): "plugins:loaded" after a successful init,
// "plugins:enabled" after a successful start, "plugins:disabled" after a running plug-in was stopped.
//
// Script module Plugins (registered by plugins_start): Plugins.enable(name), Plugins.disable(name),
// Plugins.isEnabled(name), Plugins.list().
//
// Concurrency and lock order: the list mutex guards the list and every plug-in's running state; it is
// held while start and stop callbacks run, so start and stop of different plug-ins never overlap and a
// plug-in must not call the manager functions (plugins_enable, plugins_disable, plugins_is_enabled,
// plugins_iterate, the Plugins script module) from its start or stop. The ledger mutex, shared by all
// plug-ins, is taken after the list mutex and never held while an undo function runs. The context
// services find their plug-in without the list mutex. Boot and shutdown run on the engine's main
// thread; plugins_start and plugins_stop on the thread of the application stage; the live switch on the
// event-bus thread; the Plugins script functions on the calling console session's thread.
#pragma once

#include "app/plugin_abi.h"

#include <cstddef>
#include <cstdint>

struct engine_t;
struct app_t;
struct client_context_t;

// At most this many libraries are discovered and loaded.
constexpr uint32_t PLUGINS_MAX = 64;
// File ending of plug-in libraries.
#define PLUGINS_LIBRARY_SUFFIX ".so"

// What plugins_iterate shows of one listed plug-in; valid only during the call.
struct plugin_view_t {
    const char *name;
    int32_t kind; // plugin_kind_t
    int32_t version_major;
    int32_t version_minor;
    uint8_t applicable;        // 1 when built for this host (kind 3 or the running host kind)
    uint8_t enabled;           // 1 while running (between a successful start and the next stop)
    const plugin_info_t *info; // the library's record; null for a plug-in of the other host
};

typedef void (*plugins_iterate_fn)(const plugin_view_t *view, void *user);

// The manager interface, kept in the engine record's plugins field. The slots are the functions of the
// same names below, in this order.
struct plugins_iface_t {
    const plugin_info_t *(*find)(const char *name);
    bool (*is_enabled)(const char *name);
    bool (*enable)(const char *name, app_t *app);
    bool (*disable)(const char *name, app_t *app);
    bool (*iterate)(plugins_iterate_fn fn, void *user);
};

// Removes one registration that a plug-in made: called with the plug-in's context and the values the
// registration was recorded with (texts interned; "" when none was given).
typedef void (*plugins_undo_fn)(plugin_context_t *context, const char *key, const char *key2, uint64_t value);

// ---- lifecycle

// Registers the host's command-line option "plugins-dir" (plugins_init does it itself); false when the
// command line refuses it. For a program that answers --help from its command line alone.
bool plugins_options_register(void);

// Starts the host for the engine (which must carry its event bus, configuration and command line),
// registers the option "plugins-dir", discovers and loads the plug-ins and calls each one's init.
// The interface, or null when the host cannot start (engine boot then fails). A second call warns and
// returns the existing interface. Bad libraries never make it fail.
plugins_iface_t *plugins_init(engine_t *engine);
// Stores the app record and starts every applicable plug-in whose enable key is true, then registers the
// Plugins script module. False only when the host is not initialised or app is null; plug-ins that
// refuse to start stay loaded.
bool plugins_start(app_t *app);
// Stops every running plug-in, last loaded first, and forgets the app record. The argument is the
// application being shut down; it is not needed to stop the plug-ins and may be null.
void plugins_stop(app_t *app);
// Calls each applicable plug-in's shutdown, undoes what its ledger still holds, unloads every library
// and stops the host. No stop callback runs here. The argument is the engine being shut down; it may
// be null. Nothing happens when the host is not initialised.
void plugins_shutdown(engine_t *engine);
// Stores the client's services for plug-ins; handed to each plug-in between start and stop. The
// client's main calls it before the application stage; the server never does.
void plugins_client_context_set(client_context_t *client);

// ---- manager

// The info record of the listed plug-in of that name, or null.
const plugin_info_t *plugins_find(const char *name);
// True while the plug-in of that name runs.
bool plugins_is_enabled(const char *name);
// Starts the plug-in and, when it was not running before, sets its enable key to true (persisted).
// True when it runs afterwards; false for an unknown name, a plug-in of the other host, a host that is
// not running, or a start that refused.
bool plugins_enable(const char *name, app_t *app);
// Stops the plug-in when it runs and then sets its enable key to false (persisted); a plug-in that does
// not run gives true and its key is left alone. False for an unknown name, a plug-in of the other host
// or a host that is not running.
bool plugins_disable(const char *name, app_t *app);
// Calls fn for every listed plug-in in load order, under the list mutex (fn must not call the manager).
// False when the host is not initialised.
bool plugins_iterate(plugins_iterate_fn fn, void *user);
// Number of listed plug-ins (those of the other host included); 0 when the host is not initialised.
size_t plugins_count(void);
// The manager interface, or null before init and after shutdown.
plugins_iface_t *plugins_get(void);

// ---- undo ledger

// Records a registration for the plug-in that owns the context; key and key2 may be null (recorded as
// ""). False, recording nothing, when the context is not a listed plug-in's, undo is null or memory
// runs out; the registration itself stands either way.
bool plugins_ledger_push(plugin_context_t *context, plugins_undo_fn undo, const char *key, const char *key2,
                         uint64_t value);
// Forgets the newest record of that plug-in with this undo function and value and, where given, this key
// and key2; the undo function is not called. False when none matches.
bool plugins_ledger_pop(plugin_context_t *context, plugins_undo_fn undo, const char *key, const char *key2,
                        uint64_t value);
