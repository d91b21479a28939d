// Between the plug-in host (plugins.cpp) and the services behind each plug-in's context
// (plugin_context.cpp): the host's per-plug-in record, the undo ledger and the filling of a context.
// Nothing outside the plug-in host includes this header, except its tests.
//
// The services run on whatever thread a plug-in calls them from. They find the calling plug-in's
// record with plugins_record_find, which takes no lock: records are only added during engine boot and
// freed at engine shutdown, and the list is published so that a reader never sees a half-grown array.
// The ledger mutex guards every record's ledger and is never held while an undo function runs.
#pragma once

#include "app/plugins.h"
#include "engine/platform/dynlib.h"

#include <cstddef>
#include <cstdint>

#define PLUGINS_LOG_TAG "Plugins"

// One registration a plug-in made that still stands.
struct plugin_ledger_record_t {
    plugins_undo_fn undo;
    const char *key;      // interned; "" when none
    const char *key2;     // interned; "" when none
    uint64_t value;       // listener id, hook handle, channel id, else 0
    uint8_t during_start; // 1: made while the context had an app record (between start and stop)
};

// One per library that passed the ABI checks, those of the other host included.
struct plugin_record_t {
    char name[PLUGIN_NAME_MAX + 1];
    char log_tag[56];    // "Plugin.<name>"
    char enable_key[64]; // "plugins.<name>.enable"; empty for a plug-in of the other host
    int32_t kind;        // plugin_kind_t
    int32_t version_major;
    int32_t version_minor;
    uint8_t applicable;             // kind 3 or the running host kind
    const plugin_info_t *info;      // null for a plug-in of the other host
    dynlib_t *library;              // null for a plug-in of the other host
    plugin_context_t *context;      // owned; null for a plug-in of the other host
    plugin_ledger_record_t *ledger; // in registration order; guarded by the ledger mutex
    size_t ledger_count;
    size_t ledger_capacity;
    uint8_t enabled; // between a successful start and the next stop; guarded by the list mutex
    // Set while plugins_enable or plugins_disable has switched the plug-in and not yet written its enable key;
    // guarded by the list mutex. The live switch leaves the plug-in alone meanwhile: the key it would read is
    // the old one.
    uint8_t key_pending;
};

// ---- provided by the host (plugins.cpp)

// The listed record whose context this is, or null (also for a plug-in still inside its init).
plugin_record_t *plugins_record_find(const plugin_context_t *context);
// The mutex of every ledger.
void plugins_ledger_lock(void);
void plugins_ledger_unlock(void);
// The plug-ins folder of this run (the --plugins-dir value, else "plugins").
const char *plugins_folder_get(void);

// ---- provided by the context services (plugin_context.cpp)

// Fills a zeroed context for a plug-in that is about to be initialised: the header (interned name,
// host kind, version text, engine) and every service slot. App and client context stay null.
bool plugin_context_fill(plugin_context_t *context, const char *name, uint32_t host_kind, const char *host_version,
                         engine_t *engine);
// Undoes the record's registrations, newest first: only those made between start and stop when
// start_stage_only is set, else all of them. The others stay in the ledger in their order. When the
// list of those to undo cannot be allocated nothing is undone.
void plugin_ledger_drop(plugin_record_t *record, bool start_stage_only);
// Frees the record's ledger without undoing anything.
void plugin_ledger_free(plugin_record_t *record);
