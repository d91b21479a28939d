// The plug-in ABI: the binary contract between a plug-in library and the program that loads it.
//
// A plug-in is a shared library (.so) that exports one function with C linkage, holmgar_plugin_entry,
// which takes no arguments and returns a pointer to the plug-in's plugin_info_t: a static record that
// lives as long as the library. A null result marks the library as no plug-in. The host gives every
// loaded plug-in one plugin_context_t and passes it to each of the plug-in's callbacks; every service a
// plug-in may use reaches it through that context, so a plug-in links against nothing of the host.
//
// Plug-ins are built separately from the host, so both records have fixed layouts (natural alignment,
// 8-byte pointers, little-endian integers), asserted below field by field, and carry two version
// numbers: the ABI version (PLUGIN_ABI_VERSION) and the size of the context the plug-in was built
// against (PLUGIN_CONTEXT_SIZE). A host refuses a library whose numbers differ from its own.
//
// Callbacks of plugin_info_t, each called with the plug-in's own context:
//   init      once, during engine boot, before the plug-in is listed; false unloads the library. Required.
//   start     each time the plug-in is enabled, with the client context in the windowed client and null
//             in the server; false leaves the plug-in disabled. Optional.
//   stop      each time it is disabled, and at application shutdown. Optional.
//   shutdown  once at engine shutdown, whether the plug-in was ever started or not. Optional.
// The host calls no callback of a plug-in whose kind is neither PLUGIN_KIND_BOTH nor the running host's.
//
// Context fields: the header, name, host kind, host version, engine and the service slots are set when
// the context is made, just before init, and never change; app is set just before start and cleared
// after stop returns (or when start refuses); the client context is set and cleared together with app,
// and only in a client that has one.
//
// Service slots. A slot is named group.member in messages (the slot field is group_member). Slots whose
// first parameter is plugin_context_t* take the calling plug-in's own context; the others are the engine's
// plain functions. Slots that only work between start and stop refuse other calls with a warning.
#pragma once

#include "console/assets.h"
#include "console/commands.h"
#include "console/console.h"
#include "content/registries.h"
#include "content/registry.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/net/buffer.h"
#include "engine/net/channels.h"
#include "engine/platform/mem.h"

#include <cstddef>
#include <cstdint>

struct engine_t;
struct app_t;
struct config_meta_t;
// The client's services for plug-ins (UI, input, view, world and network; app/client_abi.h). The plug-in host only
// keeps and hands on the pointer; it never reads the record.
struct client_context_t;
struct block_entity_ops_t;
struct block_def_t;
struct item_def_t;
struct shape_def_t;
struct climate_def_t;
struct weather_def_t;

constexpr uint32_t PLUGIN_ABI_VERSION = 7;
constexpr uint64_t PLUGIN_CONTEXT_SIZE = 696;
// Plug-in names have 1 to PLUGIN_NAME_MAX characters.
constexpr uint32_t PLUGIN_NAME_MAX = 47;
// Number of service slots in the context.
constexpr uint32_t PLUGIN_SERVICE_COUNT = 79;
// Name of the exported entry function, for looking it up in a library.
#define PLUGIN_ENTRY_SYMBOL "holmgar_plugin_entry"

// The host kinds a plug-in is built for.
enum plugin_kind_t : int32_t {
    PLUGIN_KIND_CLIENT = 1,
    PLUGIN_KIND_SERVER = 2,
    PLUGIN_KIND_BOTH = 3,
};

struct plugin_context_t;

typedef bool (*plugin_init_fn)(plugin_context_t *context);
typedef bool (*plugin_start_fn)(plugin_context_t *context, client_context_t *client);
typedef void (*plugin_stop_fn)(plugin_context_t *context);
typedef void (*plugin_shutdown_fn)(plugin_context_t *context);

// What a plug-in tells the host about itself (72 bytes).
struct plugin_info_t {
    uint32_t abi_version;  // PLUGIN_ABI_VERSION
    uint64_t context_size; // sizeof(plugin_context_t) the plug-in was built against: PLUGIN_CONTEXT_SIZE
    const char *name;      // 1 to 47 characters, unique among loaded plug-ins; names its folder, keys, channels
    int32_t version_major; // shown as "%d.%d"
    int32_t version_minor;
    int32_t kind; // plugin_kind_t
    plugin_init_fn init;
    plugin_start_fn start;
    plugin_stop_fn stop;
    plugin_shutdown_fn shutdown;
};
static_assert(sizeof(plugin_info_t) == 72);
static_assert(offsetof(plugin_info_t, abi_version) == 0);
static_assert(offsetof(plugin_info_t, context_size) == 8);
static_assert(offsetof(plugin_info_t, name) == 16);
static_assert(offsetof(plugin_info_t, version_major) == 24);
static_assert(offsetof(plugin_info_t, version_minor) == 28);
static_assert(offsetof(plugin_info_t, kind) == 32);
static_assert(offsetof(plugin_info_t, init) == 40);
static_assert(offsetof(plugin_info_t, start) == 48);
static_assert(offsetof(plugin_info_t, stop) == 56);
static_assert(offsetof(plugin_info_t, shutdown) == 64);

typedef const plugin_info_t *(*plugin_entry_fn)(void);

// Exported by every plug-in library.
extern "C" __attribute__((visibility("default"))) const plugin_info_t *holmgar_plugin_entry(void);

// One per loaded plug-in (696 bytes), made zeroed and owned by the host until engine shutdown.
struct plugin_context_t {
    uint32_t abi_version;     // PLUGIN_ABI_VERSION
    uint64_t size;            // PLUGIN_CONTEXT_SIZE
    const char *name;         // the plug-in's name, interned
    uint32_t host_kind;       // the running program: 1 client, 2 server
    const char *host_version; // "%s (%s)": version number and commit
    engine_t *engine;
    app_t *app; // between start and stop, else null

    // ---- services, in this order
    // log: level 0 debug .. 4 fatal, printf-style format, under the plug-in's log tag.
    void (*log)(plugin_context_t *context, int32_t level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    // mem.*: the quiet allocation functions.
    void *(*mem_alloc)(size_t size);
    void *(*mem_calloc)(size_t count, size_t size);
    void *(*mem_realloc)(void *block, size_t size);
    void (*mem_free)(void *block);
    // string.*
    uint64_t (*string_copy)(char *dst, const char *src, uint64_t capacity);
    uint64_t (*string_length)(const char *text);
    bool (*string_equals)(const char *a, const char *b);
    // buffer.*: the byte buffer.
    void (*buffer_write_u32)(net_buffer_t *buffer, uint32_t value);
    uint32_t (*buffer_read_u32)(net_buffer_t *buffer);
    void (*buffer_write_bytes)(net_buffer_t *buffer, const void *source, uint64_t length);
    void (*buffer_read_bytes)(net_buffer_t *buffer, void *destination, uint64_t length);
    void (*buffer_write_string)(net_buffer_t *buffer, const char *text);
    uint32_t (*buffer_read_string)(net_buffer_t *buffer, char *destination, uint64_t capacity);
    uint64_t (*buffer_remaining)(const net_buffer_t *buffer);
    bool (*buffer_ok)(const net_buffer_t *buffer);
    // mem.process_stats, mem.stats: fill the caller's record.
    bool (*mem_process_stats)(mem_process_stats_t *out);
    void (*mem_stats)(mem_stats_t *out);
    // config.*: registration prefixes the name with the plug-in's name and a dot; the meta record is
    // required. Getters and setters take the full key.
    bool (*config_int_register)(plugin_context_t *context, const char *name, int64_t value, const char *description,
                                const config_meta_t *meta);
    bool (*config_bool_register)(plugin_context_t *context, const char *name, bool value, const char *description,
                                 const config_meta_t *meta);
    bool (*config_float_register)(plugin_context_t *context, const char *name, double value, const char *description,
                                  const config_meta_t *meta);
    bool (*config_string_register)(plugin_context_t *context, const char *name, const char *value,
                                   const char *description, const config_meta_t *meta);
    bool (*config_json_register)(plugin_context_t *context, const char *name, const char *json, const char *description,
                                 const config_meta_t *meta);
    bool (*config_unregister)(plugin_context_t *context, const char *name);
    int64_t (*config_int_get)(plugin_context_t *context, const char *key);
    bool (*config_bool_get)(plugin_context_t *context, const char *key);
    double (*config_float_get)(plugin_context_t *context, const char *key);
    char *(*config_string_get)(plugin_context_t *context, const char *key); // heap copy; free with mem_free
    char *(*config_json_get)(plugin_context_t *context, const char *key);   // heap copy; free with mem_free
    void (*config_int_set)(plugin_context_t *context, const char *key, int64_t value);
    void (*config_bool_set)(plugin_context_t *context, const char *key, bool value);
    void (*config_float_set)(plugin_context_t *context, const char *key, double value);
    void (*config_string_set)(plugin_context_t *context, const char *key, const char *value);
    void (*config_json_set)(plugin_context_t *context, const char *key, const char *json);
    // cmdline.*
    bool (*cmdline_has)(plugin_context_t *context, const char *option);
    const char *(*cmdline_get)(plugin_context_t *context, const char *option);
    // events.*
    uint32_t (*events_type_register)(plugin_context_t *context, const char *name); // EVENTS_TYPE_INVALID on failure
    uint64_t (*events_listen)(plugin_context_t *context, uint32_t type, event_listener_fn fn, void *user);
    bool (*events_unlisten)(plugin_context_t *context, uint64_t listener_id);
    bool (*events_dispatch)(plugin_context_t *context, uint32_t type, const void *data, uint64_t size);
    // hooks.*: the hook is called as fn(context, seconds, user).
    uint64_t (*hooks_attach)(plugin_context_t *context, const char *point, hooks_fn fn, void *user, int32_t priority);
    bool (*hooks_detach)(plugin_context_t *context, uint64_t handle);
    // console.*: Lua functions, in the plug-in's namespace or (the _in forms) in the given one.
    bool (*console_command_register)(plugin_context_t *context, const char *name, console_native_fn function,
                                     void *user, const char *help);
    bool (*console_command_unregister)(plugin_context_t *context, const char *name);
    bool (*console_command_register_in)(plugin_context_t *context, const char *name_space, const char *name,
                                        console_native_fn function, void *user, const char *help);
    bool (*console_command_unregister_in)(plugin_context_t *context, const char *name_space, const char *name);
    // commands.*: slash commands by their own names.
    bool (*commands_command_register)(plugin_context_t *context, const char *name, command_handler_fn handler,
                                      void *user, const command_meta_t *meta);
    bool (*commands_command_unregister)(plugin_context_t *context, const char *name);
    // assets.*: the plug-in's own asset folder and the app's asset store. What the lookups here and in defs.*
    // return belongs to the host and stays valid until the next reload or rescan replaces it (the host frees
    // replaced content once no reader holds it): use it within the call that obtained it and copy what is
    // kept. The context offers no read section, so a plug-in does not read these on a thread of its own
    // while a reload may run elsewhere.
    bool (*assets_folder_register)(plugin_context_t *context);
    bool (*assets_folder_unregister)(plugin_context_t *context);
    assets_json_doc_t *(*assets_json_get)(plugin_context_t *context, const char *key);
    const char *(*assets_text_get)(plugin_context_t *context, const char *key);
    const void *(*assets_binary_get)(plugin_context_t *context, const char *key, uint32_t kind, uint64_t *size_out);
    void (*assets_iterate)(plugin_context_t *context, assets_iterate_fn fn, void *user);
    uint64_t (*assets_version)(plugin_context_t *context);
    // locale.*
    const char *(*locale_get)(plugin_context_t *context, const char *key);
    void (*locale_code_get)(plugin_context_t *context, char out[16]);
    // registries.*
    registry_t *(*registries_get)(plugin_context_t *context, const char *type_name);
    registry_t *(*registries_add)(plugin_context_t *context, const char *type_name, uint32_t index_space,
                                  registry_destroy_fn destroy);
    void (*registries_iterate)(plugin_context_t *context, registries_iterate_fn fn, void *user);
    // block_entities.*: the type index, 0 on failure.
    uint16_t (*block_entities_type_register)(plugin_context_t *context, const char *type_id,
                                             const block_entity_ops_t *ops, uint64_t user);
    bool (*block_entities_type_unregister)(plugin_context_t *context, const char *type_id);
    // defs.*: read-only lookups in the content definitions and display names.
    const block_def_t *(*defs_block_get)(plugin_context_t *context, const char *block_id);
    const block_def_t *(*defs_block_by_id)(plugin_context_t *context, uint16_t block);
    bool (*defs_block_state_solid)(plugin_context_t *context, const block_def_t *block, uint8_t phase);
    uint64_t (*defs_block_tags_get)(plugin_context_t *context, uint16_t block, const char **out, uint64_t capacity);
    const item_def_t *(*defs_item_by_id)(plugin_context_t *context, uint16_t item);
    const char *(*defs_item_material)(plugin_context_t *context, const item_def_t *item);
    uint64_t (*defs_item_tags_get)(plugin_context_t *context, uint16_t item, const char **out, uint64_t capacity);
    const shape_def_t *(*defs_shape_by_id)(plugin_context_t *context, uint8_t shape);
    const climate_def_t *(*defs_climate_by_id)(plugin_context_t *context, uint16_t climate);
    const weather_def_t *(*defs_weather_by_id)(plugin_context_t *context, uint16_t weather);
    void (*defs_block_name)(plugin_context_t *context, const block_def_t *block, uint8_t phase, char *out,
                            uint64_t capacity);
    void (*defs_item_name)(plugin_context_t *context, const item_def_t *item, const char *item_id, char *out,
                           uint64_t capacity);
    // net.*: plug-in channels, named "plugin:name"; flags NET_CHANNEL_RELIABLE or NET_CHANNEL_DATAGRAM.
    uint16_t (*net_channel_register)(plugin_context_t *context, const char *name, uint32_t flags,
                                     net_channel_handler_fn handler, void *user);
    bool (*net_channel_unregister)(plugin_context_t *context, uint16_t channel);
    bool (*net_send)(plugin_context_t *context, uint16_t channel, const net_peer_t *peer, const void *data,
                     uint64_t size);
    bool (*net_broadcast)(plugin_context_t *context, uint16_t channel, const void *data, uint64_t size);
    bool (*net_peer_info)(plugin_context_t *context, const net_peer_t *peer, net_peer_info_t *out);

    client_context_t *client_context; // between start and stop in the windowed client, else null
};

static_assert(sizeof(plugin_context_t) == PLUGIN_CONTEXT_SIZE);
static_assert(sizeof(void *) == 8, "the plug-in ABI is defined for 64-bit builds");
// header
static_assert(offsetof(plugin_context_t, abi_version) == 0);
static_assert(offsetof(plugin_context_t, size) == 8);
static_assert(offsetof(plugin_context_t, name) == 16);
static_assert(offsetof(plugin_context_t, host_kind) == 24);
static_assert(offsetof(plugin_context_t, host_version) == 32);
static_assert(offsetof(plugin_context_t, engine) == 40);
static_assert(offsetof(plugin_context_t, app) == 48);
// services
static_assert(offsetof(plugin_context_t, log) == 56);
static_assert(offsetof(plugin_context_t, mem_alloc) == 64);
static_assert(offsetof(plugin_context_t, mem_calloc) == 72);
static_assert(offsetof(plugin_context_t, mem_realloc) == 80);
static_assert(offsetof(plugin_context_t, mem_free) == 88);
static_assert(offsetof(plugin_context_t, string_copy) == 96);
static_assert(offsetof(plugin_context_t, string_length) == 104);
static_assert(offsetof(plugin_context_t, string_equals) == 112);
static_assert(offsetof(plugin_context_t, buffer_write_u32) == 120);
static_assert(offsetof(plugin_context_t, buffer_read_u32) == 128);
static_assert(offsetof(plugin_context_t, buffer_write_bytes) == 136);
static_assert(offsetof(plugin_context_t, buffer_read_bytes) == 144);
static_assert(offsetof(plugin_context_t, buffer_write_string) == 152);
static_assert(offsetof(plugin_context_t, buffer_read_string) == 160);
static_assert(offsetof(plugin_context_t, buffer_remaining) == 168);
static_assert(offsetof(plugin_context_t, buffer_ok) == 176);
static_assert(offsetof(plugin_context_t, mem_process_stats) == 184);
static_assert(offsetof(plugin_context_t, mem_stats) == 192);
static_assert(offsetof(plugin_context_t, config_int_register) == 200);
static_assert(offsetof(plugin_context_t, config_bool_register) == 208);
static_assert(offsetof(plugin_context_t, config_float_register) == 216);
static_assert(offsetof(plugin_context_t, config_string_register) == 224);
static_assert(offsetof(plugin_context_t, config_json_register) == 232);
static_assert(offsetof(plugin_context_t, config_unregister) == 240);
static_assert(offsetof(plugin_context_t, config_int_get) == 248);
static_assert(offsetof(plugin_context_t, config_bool_get) == 256);
static_assert(offsetof(plugin_context_t, config_float_get) == 264);
static_assert(offsetof(plugin_context_t, config_string_get) == 272);
static_assert(offsetof(plugin_context_t, config_json_get) == 280);
static_assert(offsetof(plugin_context_t, config_int_set) == 288);
static_assert(offsetof(plugin_context_t, config_bool_set) == 296);
static_assert(offsetof(plugin_context_t, config_float_set) == 304);
static_assert(offsetof(plugin_context_t, config_string_set) == 312);
static_assert(offsetof(plugin_context_t, config_json_set) == 320);
static_assert(offsetof(plugin_context_t, cmdline_has) == 328);
static_assert(offsetof(plugin_context_t, cmdline_get) == 336);
static_assert(offsetof(plugin_context_t, events_type_register) == 344);
static_assert(offsetof(plugin_context_t, events_listen) == 352);
static_assert(offsetof(plugin_context_t, events_unlisten) == 360);
static_assert(offsetof(plugin_context_t, events_dispatch) == 368);
static_assert(offsetof(plugin_context_t, hooks_attach) == 376);
static_assert(offsetof(plugin_context_t, hooks_detach) == 384);
static_assert(offsetof(plugin_context_t, console_command_register) == 392);
static_assert(offsetof(plugin_context_t, console_command_unregister) == 400);
static_assert(offsetof(plugin_context_t, console_command_register_in) == 408);
static_assert(offsetof(plugin_context_t, console_command_unregister_in) == 416);
static_assert(offsetof(plugin_context_t, commands_command_register) == 424);
static_assert(offsetof(plugin_context_t, commands_command_unregister) == 432);
static_assert(offsetof(plugin_context_t, assets_folder_register) == 440);
static_assert(offsetof(plugin_context_t, assets_folder_unregister) == 448);
static_assert(offsetof(plugin_context_t, assets_json_get) == 456);
static_assert(offsetof(plugin_context_t, assets_text_get) == 464);
static_assert(offsetof(plugin_context_t, assets_binary_get) == 472);
static_assert(offsetof(plugin_context_t, assets_iterate) == 480);
static_assert(offsetof(plugin_context_t, assets_version) == 488);
static_assert(offsetof(plugin_context_t, locale_get) == 496);
static_assert(offsetof(plugin_context_t, locale_code_get) == 504);
static_assert(offsetof(plugin_context_t, registries_get) == 512);
static_assert(offsetof(plugin_context_t, registries_add) == 520);
static_assert(offsetof(plugin_context_t, registries_iterate) == 528);
static_assert(offsetof(plugin_context_t, block_entities_type_register) == 536);
static_assert(offsetof(plugin_context_t, block_entities_type_unregister) == 544);
static_assert(offsetof(plugin_context_t, defs_block_get) == 552);
static_assert(offsetof(plugin_context_t, defs_block_by_id) == 560);
static_assert(offsetof(plugin_context_t, defs_block_state_solid) == 568);
static_assert(offsetof(plugin_context_t, defs_block_tags_get) == 576);
static_assert(offsetof(plugin_context_t, defs_item_by_id) == 584);
static_assert(offsetof(plugin_context_t, defs_item_material) == 592);
static_assert(offsetof(plugin_context_t, defs_item_tags_get) == 600);
static_assert(offsetof(plugin_context_t, defs_shape_by_id) == 608);
static_assert(offsetof(plugin_context_t, defs_climate_by_id) == 616);
static_assert(offsetof(plugin_context_t, defs_weather_by_id) == 624);
static_assert(offsetof(plugin_context_t, defs_block_name) == 632);
static_assert(offsetof(plugin_context_t, defs_item_name) == 640);
static_assert(offsetof(plugin_context_t, net_channel_register) == 648);
static_assert(offsetof(plugin_context_t, net_channel_unregister) == 656);
static_assert(offsetof(plugin_context_t, net_send) == 664);
static_assert(offsetof(plugin_context_t, net_broadcast) == 672);
static_assert(offsetof(plugin_context_t, net_peer_info) == 680);
static_assert(offsetof(plugin_context_t, client_context) == 688);
static_assert(offsetof(plugin_context_t, client_context) - offsetof(plugin_context_t, log) ==
              PLUGIN_SERVICE_COUNT * sizeof(void *));
