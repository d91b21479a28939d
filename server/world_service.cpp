// World service: module state, start-up and shutdown, the per-dimension records, persistence of chunks and
// of the atmosphere, the callbacks handed to the physics and to world generation, and the read-only
// queries.
#include "server/world_service.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "content/registry.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclog.h"
#include "net/compress.h"
#include "net/packet.h"
#include "server/climate_store.h"
#include "server/entity_vm.h"
#include "server/save_file.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/player_move.h"
#include "world/worlds.h"

#include "rapidjson/error/en.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// The whole state of the service. Start-up, a failed start-up and shutdown all clear it with
// memset, so each field must be valid as zero bytes and anything it owns has to be freed before
// that.
world_service_t g_service;
// Set as the last step of start-up and cleared as the first of shutdown. The queries read it
// before they touch g_service.dims, so they give their defaults while the records are being built
// or torn down.
std::atomic<uint8_t> g_service_active{0};
std::atomic<uint8_t> g_save_in_flight{0};
// Comes first where locks are nested: shutdown takes it before g_edit_mutex, and the player move
// check before the world lock. Taking them the other way round elsewhere could deadlock.
thread_mutex_t g_service_mutex = {PTHREAD_MUTEX_INITIALIZER};
thread_mutex_t g_edit_mutex = {PTHREAD_MUTEX_INITIALIZER};
// Guards the two pool pointers in g_service: start-up publishes them under it and _pools_stop
// takes them away under it.
thread_mutex_t g_request_mutex = {PTHREAD_MUTEX_INITIALIZER};
thread_mutex_t g_chunk_pending_mutex = {PTHREAD_MUTEX_INITIALIZER};
thread_mutex_t g_serve_defer_mutex = {PTHREAD_MUTEX_INITIALIZER};
thread_mutex_t g_players_mutex = {PTHREAD_MUTEX_INITIALIZER};

// Indexed by block id and owned here. It stays null until _vent_tags_rebuild first succeeds, and
// until then _physics_on_vent ignores every vent.
vent_tag_t *g_vent_tags = nullptr;
uint64_t g_vent_tag_count = 0;
// Raised at start-up, after an asset load and when a rebuild gets no table. _vent_tags_rebuild
// does not lower it itself.
std::atomic<uint8_t> g_vent_tags_dirty{0};
uint64_t g_chunk_frame_max = PACKET_FRAME_MAX;

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;
// The chunk log's tag: chunk format 14 and chunk size 64 as little-endian u16, then a zero u16.
const uint8_t _CHUNK_LOG_TAG[6] = {0x0e, 0x00, 0x40, 0x00, 0x00, 0x00};

// A chunk log compaction's check of each record it copies: null when the record decodes.
const char *_chunk_record_check(const uint32_t *, const void *payload, uint32_t size, uint64_t hash, uint32_t extra,
                                void *) {
    // Stays null for a record stored raw, as the opened bytes are then the payload itself. The
    // reason returned is a string literal, so it outlives the buffer freed here.
    uint8_t *unpacked = nullptr;
    const uint8_t *raw = nullptr;
    uint64_t raw_size = 0;
    const char *why =
        _chunk_record_open(static_cast<const uint8_t *>(payload), size, hash, extra, &unpacked, &raw, &raw_size);
    mem_free(unpacked);
    return why;
}

// A record the compaction's check refused: kept aside (or left in the file), told here.
void _chunk_record_told(const char *path, const uint32_t *key, const char *why, uint64_t bytes, const char *kept,
                        void *) {
    char what[64];
    // The key holds the signed coordinates as unsigned words, and the casts bring the sign back: x
    // = -1 is stored as 4294967295 and printed as -1.
    snprintf(what, sizeof(what), "chunk (%d,%d,%d)", static_cast<int32_t>(key[0]), static_cast<int32_t>(key[1]),
             static_cast<int32_t>(key[2]));
    save_file_record_damaged(_TAG, path, what, why, bytes, kept, "generating the chunk again when it is next loaded");
}

// Room for the longest text _atmosphere_save can form: 55 fixed characters, two floats of up to 45
// (sign, 39 digits, point and 4 decimals) and a year of up to 20 digits make 165, plus the
// terminator.
constexpr size_t _ATMOSPHERE_TEXT_MAX = 192;

uint64_t g_vent_listener = 0;
logger_throttle_t g_atmosphere_throttle;

// ---- the worlds module's asset source

const json_value_t *_worlds_asset_json(const char *key) {
    return assets_json_get(key);
}

// ---- configuration

// The integer setting, or the fallback while the configuration registry does not run.
int64_t _config_int(const char *key, int64_t fallback) {
    return config_get() ? config_int_get(key) : fallback;
}

// ---- vent tags

void _vent_tags_invalidate(const event_t *, void *) {
    // Only raises the flag and leaves the table alone, so that an event never frees the table
    // while a vent is being looked up in it.
    g_vent_tags_dirty.store(1);
}

void _vent_tags_free() {
    mem_free(g_vent_tags);
    g_vent_tags = nullptr;
    g_vent_tag_count = 0;
}

// ---- start-up

// Reads atmosphere.json over the defaults (world_service_atmosphere_parse). A missing file changes nothing; a
// damaged one is kept aside with a warning that says what was wrong and which values the server goes on with.
// False for one that is there but cannot be read (told, left as it is).
bool _atmosphere_read(const char *path, float *pollution, float *greenhouse, uint64_t *last_year) {
    // What the server goes on with, as the warning about a damaged file says it.
    auto instead = [&]() {
        // Reads the values through the pointers when it is called, not when it is defined. After a
        // parse that took only some members, the warning therefore shows the mix of file values
        // and defaults the server really uses.
        char text[160];
        snprintf(text, sizeof(text), "using pollution %.4f, greenhouse %.4f and last year %llu",
                 static_cast<double>(*pollution), static_cast<double>(*greenhouse),
                 static_cast<unsigned long long>(*last_year));
        return std::string(text);
    };
    size_t size = 0;
    file_read_status_t status = FILE_READ_FAILED;
    char *text = file_read_capped_alloc(path, SAVE_FILE_ATMOSPHERE_MAX, &size, &status);
    if (!text) {
        if (status == FILE_READ_TOO_LARGE) {
            save_file_damaged(_TAG, path, instead().c_str(), "%zu bytes, over the limit of %llu", size,
                              static_cast<unsigned long long>(SAVE_FILE_ATMOSPHERE_MAX));
        } else if (status == FILE_READ_UNREADABLE) {
            // This is the one outcome that stops the start-up. Going on with the defaults would
            // let the next _atmosphere_save replace a file whose content nobody has seen.
            save_file_unreadable(_TAG, path, errno);
            return false;
        } else if (status != FILE_READ_MISSING) {
            save_file_damaged(_TAG, path, instead().c_str(), "it cannot be read");
        }
        return true;
    }
    char what[256];
    bool whole = world_service_atmosphere_parse(text, size, pollution, greenhouse, last_year, what, sizeof(what));
    // The text comes from the C allocator and goes back with free, while buffers from mem_alloc
    // and mem_calloc go back with mem_free. The two must not be mixed.
    free(text);
    if (!whole) {
        save_file_damaged(_TAG, path, instead().c_str(), "%s", what);
    }
    return true;
}

// Both log callbacks pass this text, so the notice that saving works again speaks of the same
// thing as the notice that it stopped.
const char *const _CHUNKS_UNSAVED_WHAT = "changes to its chunks are";

// A chunk log turned read-only during the session: told at once, and named at the stop unless it comes back. Its
// dimension's changed chunks stay in the dirty list meanwhile.
void _chunk_log_read_only_told(const char *path, int error, void *) {
    save_file_unsaved(_TAG, path, error, _CHUNKS_UNSAVED_WHAT);
}

// A compaction made the chunk log writable again (the save task's retry, the stop's, or Worlds.compact()): the
// chunks kept dirty meanwhile go out with the next save pass.
void _chunk_log_writable_told(const char *path, void *) {
    save_file_saved_again(_TAG, path, _CHUNKS_UNSAVED_WHAT);
}

// Sets up one dimension record; false when memory runs out, and when a file of the dimension is there but cannot be
// opened (told at error level, naming the file and why): a world that cannot be saved does not start.
bool _dim_setup(world_dim_t *record, uint16_t index, const world_entry_t *world, const dimension_entry_t *dimension,
                uint64_t seed) {
    // Expects a zeroed record. When a later step fails the record is left half filled, and
    // _init_undo frees what is there through _dim_teardown, so no failure path here frees the
    // record's members itself.
    record->dim = index;
    record->store = chunk_store_create();
    if (!record->store) {
        return false;
    }
    record->empty_block = dimension->empty_block ? blocks_id_get(dimension->empty_block) : 0;
    dimension_empty_set(index, record->empty_block);
    climate_weather_config_set(index, dimension_weather_blob_cells_get(dimension));
    dimension_cycle_set(index, dimension_day_length_get(dimension), dimension_year_length_get(dimension));

    // The generator and the climate map refer to each other. The generator is made first because
    // the map is built from it, and is then given the map; the ambient function comes last, as it
    // reads record->climate_map.
    record->worldgen = worldgen_create(dimension->worldgen, seed, record->empty_block);
    record->climate_map = climate_map_create(dimension, record->worldgen, seed);
    worldgen_climate_map_set(record->worldgen, record->climate_map);
    // Generation sees the map's own climates, never the stored ones, so that terrain is a pure function of
    // the seed and the definitions.
    worldgen_ambient_set(record->worldgen, dimension, _climate_delta_pure, record);
    record->dimension = dimension;
    physics_params_from_dimension(dimension, &record->params);
    record->params.climate_offset_fn = _climate_delta_live;
    record->params.climate_offset_user = record;
    record->params.medium_block = record->empty_block;
    // The copy has to be made at this point, after the climate offset and the medium block are set
    // and before the weather callback is. Further down it would carry the callback into chunk
    // loading.
    record->load_params = record->params;
    // Chunk loading on the pool never asks for the weather; the physics of the tick and of the world
    // operations does, through the weather service.
    record->params.weather_fn = _weather_field;
    record->params.weather_user = record;

    dimension_pollution_t pollution;
    dimension_greenhouse_t greenhouse;
    // The struct is only read behind this flag, here and for the starting atmosphere below. A
    // dimension without a greenhouse definition gets an increase and a base of 0.
    bool has_greenhouse = dimension_greenhouse_get(dimension, &greenhouse);
    record->vent.dimension = dimension;
    record->vent.dim = index;
    record->vent.pollution_increase = dimension_pollution_get(dimension, &pollution) ? pollution.increase : 0.0f;
    record->vent.greenhouse_increase = has_greenhouse ? greenhouse.increase : 0.0f;

    char *dims_folder = file_path_join_alloc(world->path, "dimensions");
    record->folder = dims_folder ? file_path_join_alloc(dims_folder, dimension->name) : nullptr;
    free(dims_folder);
    logger_log(LOG_DEBUG, _TAG, "Dimension '%s' folder: %s", dimension->name,
               record->folder ? record->folder : "(none)");

    // The values of a world without a saved atmosphere: no pollution, and greenhouse at the
    // dimension's base. atmosphere.json may replace either one below.
    climate_atmosphere_t atmosphere = {0.0f, has_greenhouse ? greenhouse.base : 0.0f};
    // Without a folder path the dimension still runs, but with no climate store, no chunk log and
    // no saved atmosphere. The save functions check for the missing folder or log and do nothing.
    if (record->folder) {
        // A failure here only warns. Whether the dimension can be saved is decided by opening its
        // files below, which fails the start-up.
        if (!file_dir_recursive_create(record->folder)) {
            logger_log(LOG_WARN, _TAG, "Could not create dimension folder '%s'", record->folder);
        }
        record->climate_store = climate_store_create(record->folder);
        if (!record->climate_store) {
            return false;
        }
        // The store is created even when its file does not open, so a non-null store is not enough
        // and the error has to be asked for separately.
        if (int error = climate_store_file_error(record->climate_store)) {
            char *climate_path = file_path_join_alloc(record->folder, "climate.hmr");
            logger_log(LOG_ERROR, _TAG,
                       "Could not open the climate log '%s' for reading and writing (%s); dimension '%s' cannot be "
                       "saved",
                       climate_path ? climate_path : "climate.hmr", strerror(error), dimension->name);
            free(climate_path);
            return false;
        }

        char *log_path = file_path_join_alloc(record->folder, "chunks.hmr");
        if (log_path) {
            reclog_options_t options = {};
            options.tag = _CHUNK_LOG_TAG;
            options.tag_length = sizeof(_CHUNK_LOG_TAG);
            options.start_fresh = 1;
            options.keep_unknown = 1;
            options.check = _chunk_record_check;
            options.damaged = _chunk_record_told;
            options.read_only = _chunk_log_read_only_told;
            options.writable = _chunk_log_writable_told;
            // Cleared first, so that a 0 afterwards means the log failed without a system error;
            // the message then says "see above" in place of an unrelated reason. It is copied
            // right after the call because the damage notices below may change errno.
            errno = 0;
            record->chunk_log = reclog_create(log_path, &options);
            const int open_error = errno;
            const char *kept = nullptr;
            bool whole = false;
            if (uint64_t damaged = reclog_damage_found(record->chunk_log, &kept, &whole)) {
                // Three outcomes are told apart: the whole file was set aside, only its damaged
                // bytes were cut out and kept under another name, or kept is an empty string and
                // the bytes were left in the file.
                if (whole) {
                    save_file_damage_notice(log_path, kept, "starting it afresh");
                } else if (*kept) {
                    save_file_notice("Damaged file '%s': its %llu damaged bytes kept as '%s' and cut out; using its "
                                     "intact chunks",
                                     log_path, static_cast<unsigned long long>(damaged), kept);
                } else {
                    save_file_notice("Damaged file '%s' left as it is (%llu damaged bytes); using its intact chunks",
                                     log_path, static_cast<unsigned long long>(damaged));
                }
            }
            if (!record->chunk_log) {
                logger_log(LOG_ERROR, _TAG,
                           "Could not open the chunk log '%s' for reading and writing (%s); "
                           "dimension '%s' cannot be saved",
                           log_path, open_error ? strerror(open_error) : "see above", dimension->name);
                free(log_path);
                return false;
            }
            free(log_path);
        }

        if (!_items_load(record)) {
            return false;
        }

        char *atmosphere_path = file_path_join_alloc(record->folder, "atmosphere.json");
        if (atmosphere_path) {
            bool read =
                _atmosphere_read(atmosphere_path, &atmosphere.pollution, &atmosphere.greenhouse, &record->last_year);
            free(atmosphere_path);
            if (!read) {
                return false;
            }
        }
    }
    // Runs for a dimension without a folder too, so that the climate module holds this world's
    // starting values for the index and not those of a world opened before.
    climate_atmosphere_set(index, &atmosphere);
    return true;
}

// Frees one record; the world lock is held or nothing else runs.
void _dim_teardown(world_dim_t *record) {
    // After a set-up that stopped half way some members are still null, so each call here has to
    // accept null. The climate map goes before the generator it was made from, and the memset
    // leaves no stale pointer for a second teardown.
    reclog_destroy(record->chunk_log);
    mem_free(record->dirty);
    mem_free(record->broadcast);
    _items_free(record);
    chunk_store_destroy(record->store);
    climate_store_destroy(record->climate_store);
    climate_map_destroy(record->climate_map);
    worldgen_destroy(record->worldgen);
    free(record->folder);
    memset(record, 0, sizeof(*record));
}

// Takes the pools away from the request callbacks and destroys them; every task already queued runs first.
void _pools_stop() {
    // The pointers are taken under the mutex but the pools are destroyed after it is released.
    // Destroying waits for the queued tasks, and a task that needs g_request_mutex could never
    // finish while it was held here.
    thread_mutex_lock(&g_request_mutex);
    thread_pool_t *height_pool = g_service.height_pool;
    thread_pool_t *chunk_pool = g_service.chunk_pool;
    g_service.height_pool = nullptr;
    g_service.chunk_pool = nullptr;
    thread_mutex_unlock(&g_request_mutex);
    thread_pool_destroy(height_pool);
    thread_pool_destroy(chunk_pool);
}

// Undoes a start-up that failed half way.
void _init_undo() {
    // World_service_init calls this before it has published its pools, so g_service holds none at
    // that point. That is why init destroys its two local pools itself just before the call.
    _pools_stop();
    _edit_queues_stop();
    entity_vm_shutdown();
    if (g_vent_listener) {
        events_unlisten(g_vent_listener);
        g_vent_listener = 0;
    }
    _vent_tags_free();
    for (uint64_t i = 0; i < g_service.dim_count; ++i) {
        _dim_teardown(&g_service.dims[i]);
    }
    mem_free(g_service.dims);
    memset(&g_service, 0, sizeof(g_service));
}

} // namespace

// Takes each member on its own: a good one is written, a bad one leaves the caller's value and
// adds to one collected reason. For {"pollution": 2.5, "greenhouse": -1} pollution becomes 2.5,
// greenhouse keeps its old value, and the result is false with a text naming "greenhouse". Outputs
// may therefore have changed even when it returns false.
bool world_service_atmosphere_parse(const char *text, size_t size, float *pollution, float *greenhouse,
                                    uint64_t *last_year, char *what, size_t what_size) {
    std::string wrong;
    auto refuse = [&](const std::string &why) {
        if (what && what_size) {
            snprintf(what, what_size, "%s", why.c_str());
        }
        return false;
    };
    if (!text || !pollution || !greenhouse || !last_year) {
        return refuse("no text");
    }
    if (size > SAVE_FILE_ATMOSPHERE_MAX) {
        return refuse(std::to_string(size) + " bytes, over the limit of " + std::to_string(SAVE_FILE_ATMOSPHERE_MAX));
    }
    size_t deep_at = 0;
    // Must come before Parse: the parser recurses once per nested level, so a deeply nested text
    // could exhaust the stack before any parse error is reported.
    if (!json_depth_ok(text, size, &deep_at)) {
        return refuse("nesting too deep at byte " + std::to_string(deep_at));
    }
    json_document_t document = json_document_make();
    document.Parse(text, size);
    if (document.HasParseError()) {
        return refuse(std::string("not JSON: ") + rapidjson::GetParseError_En(document.GetParseError()) + " at byte " +
                      std::to_string(document.GetErrorOffset()));
    }
    if (!document.IsObject()) {
        return refuse("not a JSON object");
    }
    auto amount = [&](const char *name, float *out) {
        auto member = document.FindMember(name);
        // A missing member is not an error; the caller's default stands.
        if (member == document.MemberEnd()) {
            return;
        }
        // Anything that is not a number becomes -1, so the range check below refuses strings,
        // nulls and negative numbers with the same message.
        double value = member->value.IsNumber() ? member->value.GetDouble() : -1.0;
        // Written as a negated range so that a NaN fails it as well. The upper bound keeps the
        // cast to float within what a float can hold.
        if (!(value >= 0.0 && value <= static_cast<double>(FLT_MAX))) {
            char line[96];
            snprintf(line, sizeof(line), "%s\"%s\" is not a number from 0 to %g", wrong.empty() ? "" : ", ", name,
                     static_cast<double>(FLT_MAX));
            wrong += line;
            return;
        }
        *out = static_cast<float>(value);
    };
    amount("pollution", pollution);
    amount("greenhouse", greenhouse);
    auto year = document.FindMember("last_year");
    if (year != document.MemberEnd()) {
        // IsUint64 holds only for whole, non-negative numbers written without a fraction, so -1,
        // 2.5 and even 3.0 are refused and last_year keeps its value.
        if (year->value.IsUint64() && year->value.GetUint64() <= ATMOSPHERE_YEAR_MAX) {
            *last_year = year->value.GetUint64();
        } else {
            wrong += std::string(wrong.empty() ? "" : ", ") + "\"last_year\" is not a whole number from 0 to " +
                     std::to_string(ATMOSPHERE_YEAR_MAX);
        }
    }
    // With nothing wrong the left side gives true and refuse is not called. Otherwise refuse
    // copies the collected reasons into what, cut to what_size, and its false becomes the result.
    return wrong.empty() || refuse(wrong);
}

// ---- start-up and shutdown ----------------------------------------------------------------------------------

void world_service_assets_source_install(void) {
    worlds_asset_source_set(_worlds_asset_json);
}

// Checks a world's files without starting the service; a null world or one without a path has
// nothing to check and passes. The names chunks.hmr, climate.hmr and atmosphere.json must stay the
// ones _dim_setup opens, or this would vouch for the wrong files.
bool world_service_files_check(const world_entry_t *world) {
    if (!world || !world->path) {
        return true;
    }
    bool ok = true;
    const std::string dimensions = std::string(world->path) + "/dimensions";
    for (uint64_t i = 0; i < world->dim_count; ++i) {
        if (!world->dims[i].name) {
            continue;
        }
        const std::string folder = dimensions + "/" + world->dims[i].name;
        // Every failure is told, so that one start names all that stands in the world's way.
        ok = save_file_folder_check(_TAG, folder.c_str()) && ok;
        ok = save_file_open_check(_TAG, (folder + "/chunks.hmr").c_str(), true) && ok;
        ok = save_file_open_check(_TAG, (folder + "/climate.hmr").c_str(), true) && ok;
        ok = save_file_open_check(_TAG, (folder + "/items.dat").c_str(), false) && ok;
        ok = save_file_open_check(_TAG, (folder + "/atmosphere.json").c_str(), false) && ok;
    }
    return ok;
}

// Starts the parts in order and undoes the started ones when a later one fails. The pools stay in
// local variables until every dimension is set up, so no request can queue work on a half-built
// record. A call while the service runs returns true but keeps the world and network it already
// has.
bool world_service_init(world_entry_t *world, server_network_t *network) {
    if (!world || !network) {
        return false;
    }
    if (g_service_active.load()) {
        logger_log(LOG_WARN, _TAG, "World service already running");
        return true;
    }
    world_service_assets_source_install();
    memset(&g_service, 0, sizeof(g_service));
    g_service.network = network;
    // Ids start at 1 because world_service_item_spawn_sync returns 0 for a refused spawn.
    g_service.next_item_id = 1;
    _edit_queues_start();
    if (!entity_vm_init()) {
        _edit_queues_stop();
        return false;
    }

    thread_pool_t *chunk_pool = thread_pool_create_background(0);
    if (!chunk_pool) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the chunk generation thread pool");
        _edit_queues_stop();
        entity_vm_shutdown();
        return false;
    }
    int64_t height_threads = _config_int("server.height_threads", 0);
    // Without a positive setting the height pool gets a quarter of the chunk workers, rounded
    // down, and at least 2: 12 workers give 3, while 4 give 1 and are raised to 2.
    if (height_threads <= 0) {
        height_threads = thread_pool_thread_count(chunk_pool) / 4;
        if (height_threads < 2) {
            height_threads = 2;
        }
    }
    thread_pool_t *height_pool = thread_pool_create_background(static_cast<uint32_t>(height_threads));
    if (!height_pool) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the height summary thread pool");
        thread_pool_destroy(chunk_pool);
        _edit_queues_stop();
        entity_vm_shutdown();
        return false;
    }

    // Raised by hand because the assets may have been loaded before the listener below exists, in
    // which case no event would ask for the first table.
    g_vent_tags_dirty.store(1);
    if (!g_vent_listener) {
        uint32_t type = events_type_register("assets:load_finished");
        // Listener id 0 stands for "not listening", so both failures end in the same warning. The
        // service starts regardless; it only loses the refresh of the table after a later asset
        // load.
        g_vent_listener = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, _vent_tags_invalidate, nullptr);
        if (!g_vent_listener) {
            logger_log(LOG_WARN, _TAG, "Not listening for asset loads; gas pollution tags won't refresh on reload");
        }
    }

    uint64_t seed = worlds_seed_get(world);
    if (world->dim_count > 0) {
        g_service.dims = static_cast<world_dim_t *>(mem_calloc(world->dim_count, sizeof(world_dim_t)));
        if (!g_service.dims) {
            thread_pool_destroy(height_pool);
            thread_pool_destroy(chunk_pool);
            _init_undo();
            return false;
        }
    }
    for (uint64_t i = 0; i < world->dim_count; ++i) {
        // Counted before the set-up, not after it, so that _init_undo also tears down the record
        // whose set-up failed part way.
        g_service.dim_count = i + 1;
        if (!_dim_setup(&g_service.dims[i], static_cast<uint16_t>(i), world, &world->dims[i], seed)) {
            thread_pool_destroy(height_pool);
            thread_pool_destroy(chunk_pool);
            _init_undo();
            return false;
        }
    }

    thread_mutex_lock(&g_request_mutex);
    g_service.chunk_pool = chunk_pool;
    g_service.height_pool = height_pool;
    thread_mutex_unlock(&g_request_mutex);
    logger_log(LOG_INFO, _TAG, "Chunk service ready (%u worker(s), %zu dimension(s))",
               thread_pool_thread_count(chunk_pool), static_cast<size_t>(g_service.dim_count));
    g_service_active.store(1);
    return true;
}

// The order matters. The flag goes down first so that queries stop using the records, and the
// pools are drained before the locks are taken, since a queued task may need one of them. The last
// save follows under both locks, and each record is torn down only after everything in it is
// written.
void world_service_shutdown(void) {
    g_service_active.store(0);
    if (g_vent_listener) {
        events_unlisten(g_vent_listener);
        g_vent_listener = 0;
    }
    _vent_tags_free();
    _pools_stop();
    _chunk_tables_free();
    _edit_queues_stop();

    thread_mutex_lock(&g_service_mutex);
    thread_mutex_lock(&g_edit_mutex);
    for (uint64_t i = 0; i < g_service.dim_count; ++i) {
        world_dim_t *record = &g_service.dims[i];
        // A log that a failed write made read-only gets one more try before the last save, whatever the spacing of
        // the retries while running: the chunks it could not take are still dirty.
        if (record->chunk_log && !reclog_writable(record->chunk_log)) {
            reclog_compact(record->chunk_log);
        }
        // The list holds positions, not chunks. A position whose chunk is no longer in the store
        // gives null and is skipped.
        for (uint64_t d = 0; d < record->dirty_count; ++d) {
            chunk_t *chunk = chunk_store_get(record->store, record->dirty[d]);
            if (chunk) {
                // _dim_chunk_save prefers the chunk's published snapshot to its live cells, so
                // edits made since the last one was published would be lost without this call.
                chunk_snapshot_publish(chunk);
                _dim_chunk_save(record, chunk);
            }
        }
        _items_save(record);
        _atmosphere_save(record, static_cast<uint16_t>(i));
        climate_store_final_save(record->climate_store);
        _dim_teardown(record);
    }
    mem_free(g_service.dims);
    memset(&g_service, 0, sizeof(g_service));
    _block_entity_watchers_free();
    _block_entity_interactions_free();
    _use_timing_free();
    entity_vm_shutdown();
    thread_mutex_unlock(&g_edit_mutex);
    thread_mutex_unlock(&g_service_mutex);
}

// ---- persistence ----------------------------------------------------------------------------------------------

std::string _dim_name(const world_dim_t *record) {
    return record && record->dimension && record->dimension->name ? record->dimension->name : "";
}

// Checks the range only. The caller has to make sure that the service is active, and the pointer
// is valid until shutdown or a failed start-up frees the array.
world_dim_t *_dim_get(uint16_t dim) {
    return dim < g_service.dim_count ? &g_service.dims[dim] : nullptr;
}

void _dim_chunk_save(world_dim_t *record, chunk_t *chunk) {
    if (!record || !chunk || !record->chunk_log) {
        return;
    }
    // Saving from a snapshot keeps later edits out of the bytes being written. When there is none
    // the live chunk is read, and then the caller must keep it from changing meanwhile.
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    const chunk_t *view = snapshot ? chunk_snapshot_chunk_get(snapshot) : chunk;
    // An upper limit used to size the buffer; the length really written is writer.position.
    uint64_t bound = chunk_serialized_bound(view);
    uint8_t *bytes = bound ? static_cast<uint8_t *>(mem_alloc(bound)) : nullptr;
    if (bytes) {
        net_buffer_t writer;
        net_buffer_write_init(&writer, bytes, bound);
        if (chunk_serialize(view, &writer)) {
            chunk_pos_t pos;
            chunk_pos_get(&pos, view);
            _dim_chunk_bytes_save(record, pos, bytes, writer.position);
        }
        mem_free(bytes);
    }
    chunk_snapshot_release(snapshot);
}

// Writes one chunk's serialized bytes to the log, compressed when that helps. True means that the
// log holds these bytes, including when it already did. Sizes over UINT32_MAX are refused because
// the record keeps the raw size in 32 bits.
bool _dim_chunk_bytes_save(world_dim_t *record, chunk_pos_t pos, const uint8_t *bytes, uint64_t n) {
    if (!record || !record->chunk_log || !bytes || n == 0 || n > UINT32_MAX) {
        return false;
    }
    uint32_t key[3] = {static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.z)};
    uint64_t hash = reclog_hash(bytes, n);
    uint64_t stored_hash = 0;
    // The hash is taken over the raw bytes, so a chunk that was marked dirty but ended up
    // unchanged costs neither compression nor a new record.
    if (reclog_entry_get(record->chunk_log, key, &stored_hash, nullptr) && stored_hash == hash) {
        return true;
    }
    uint64_t packed_size = 0;
    uint8_t *packed = net_compress_alloc(bytes, n, &packed_size);
    // Packed bytes are used only when strictly smaller, because _chunk_record_open takes equal
    // sizes to mean raw. 5000 bytes packed to 1200 are stored as size 1200 with extra 5000; if
    // packing gave 5000 or more, the raw bytes go out with both numbers 5000.
    bool use_packed = packed && packed_size < n;
    uint64_t stored = use_packed ? packed_size : n;
    // The log takes records of up to RECLOG_PAYLOAD_MAX bytes; the raw size may be larger when it compresses.
    bool ok =
        stored <= RECLOG_PAYLOAD_MAX && reclog_save(record->chunk_log, key, use_packed ? packed : bytes,
                                                    static_cast<uint32_t>(stored), hash, static_cast<uint32_t>(n));
    mem_free(packed);
    return ok;
}

// Undoes the packing of _dim_chunk_bytes_save and checks the result; null means success. On
// success raw points into the payload or into *unpacked, which the caller frees with mem_free once
// done with raw. After a failure *unpacked is null and raw must not be read, as it may point at
// memory already freed.
const char *_chunk_record_open(const uint8_t *payload, uint32_t size, uint64_t hash, uint32_t extra, uint8_t **unpacked,
                               const uint8_t **raw, uint64_t *raw_size) {
    *unpacked = nullptr;
    *raw = payload;
    *raw_size = size;
    if (size != extra) {
        *unpacked = net_decompress_alloc(payload, size, extra, raw_size);
        if (!*unpacked) {
            return "it does not decompress";
        }
        *raw = *unpacked;
    }
    // The comparison is made after unpacking, since the hash was taken over the raw bytes and says
    // nothing about the packed ones.
    if (reclog_hash(*raw, *raw_size) != hash) {
        mem_free(*unpacked);
        *unpacked = nullptr;
        return "its bytes differ from those saved";
    }
    return nullptr;
}

void _chunk_record_damaged(world_dim_t *record, chunk_pos_t pos, const reclog_record_info_t *info, const char *why) {
    uint32_t key[3] = {static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.z)};
    char *kept = nullptr;
    // The offset names the exact record that was found damaged, so one written for the same chunk
    // in the meantime is not set aside in its place.
    if (reclog_record_keep(record->chunk_log, key, info->offset, &kept) == RECLOG_KEEP_GONE) {
        return; // kept and told by whoever got there first, or replaced meanwhile
    }
    char what[64];
    snprintf(what, sizeof(what), "chunk (%d,%d,%d)", pos.x, pos.y, pos.z);
    char *path = record->folder ? file_path_join_alloc(record->folder, "chunks.hmr") : nullptr;
    // The size told covers the whole record, its header and its payload.
    save_file_record_damaged(_TAG, path ? path : "chunks.hmr", what, why, RECLOG_RECORD_HEADER_SIZE + info->size, kept,
                             "generating the chunk again");
    free(path);
    free(kept);
}

void _atmosphere_save(world_dim_t *record, uint16_t dim) {
    if (!record || !record->folder) {
        return;
    }
    climate_atmosphere_t atmosphere;
    if (!climate_atmosphere_get(dim, &atmosphere)) {
        return;
    }
    char *path = file_path_join_alloc(record->folder, "atmosphere.json");
    if (!path) {
        return;
    }
    if (!std::isfinite(atmosphere.pollution) || !std::isfinite(atmosphere.greenhouse)) {
        // JSON has no form for them; the file on disk keeps the last values that had one.
        logger_log_throttled(&g_atmosphere_throttle, 60000, LOG_WARN, _TAG,
                             "Not writing '%s': pollution %f or greenhouse %f is not a finite number", path,
                             static_cast<double>(atmosphere.pollution), static_cast<double>(atmosphere.greenhouse));
        free(path);
        return;
    }
    char text[_ATMOSPHERE_TEXT_MAX];
    // Four decimals are all that survives a restart: a pollution of 0.00004 is written as 0.0000
    // and read back as 0.
    int length =
        snprintf(text, sizeof(text), "{\n  \"pollution\": %.4f,\n  \"greenhouse\": %.4f,\n  \"last_year\": %llu\n}\n",
                 static_cast<double>(atmosphere.pollution), static_cast<double>(atmosphere.greenhouse),
                 static_cast<unsigned long long>(record->last_year));
    // snprintf returns the length it would have needed, so a value at or above the buffer size
    // means the text was cut. A cut text would not parse at the next start, so it is not written.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(text)) {
        logger_log(LOG_WARN, _TAG, "Failed to write '%s'", path);
    } else {
        const std::string what = "the atmosphere of dimension '" + _dim_name(record) + "' is not saved";
        save_file_write(_TAG, path, text, static_cast<uint64_t>(length), what.c_str());
    }
    free(path);
}

namespace {

// The value after n yearly decays by the factor, stopping once it is no longer positive. Long absences (the
// world time set far ahead) take the closed form instead of n steps.
float _decayed(float value, float factor, uint64_t years) {
    constexpr uint64_t _STEPS_MAX = 1024;
    // Both ways give the same kind of result: 10 with a factor of 0.5 over 3 years becomes 5, 2.5
    // and then 1.25. A value of 0 or below comes back unchanged from either.
    if (years > _STEPS_MAX) {
        return value > 0.0f
                   ? static_cast<float>(value * std::pow(static_cast<double>(factor), static_cast<double>(years)))
                   : value;
    }
    for (uint64_t i = 0; i < years && value > 0.0f; ++i) {
        value *= factor;
    }
    return value;
}

} // namespace

// Applies the decay of all years passed since record->last_year in one go, so it can be called at
// any interval and also catches up after the clock jumps ahead. Calls within the same year change
// nothing.
void _atmosphere_year_check(world_dim_t *record, uint64_t tick) {
    uint64_t day = dimension_day_length_get(record->dimension);
    uint64_t year = dimension_year_length_get(record->dimension);
    // Without a day or year length there are no years to count, and the division below would
    // divide by zero.
    if (day == 0 || year == 0) {
        return;
    }
    // The year length counts days. With 24000 ticks a day and 120 days a year, tick 6000000 is day
    // 250 and so year 2.
    uint64_t current = tick / day / year;
    // The clock was set back. The year follows it without undoing any decay; otherwise no decay
    // would run until the clock passed the old year again.
    if (current < record->last_year) {
        record->last_year = current;
        return;
    }
    if (current == record->last_year) {
        return;
    }
    uint64_t years = current - record->last_year;
    record->last_year = current;
    climate_atmosphere_t atmosphere;
    if (!climate_atmosphere_get(record->dim, &atmosphere)) {
        return;
    }
    dimension_pollution_t pollution;
    if (dimension_pollution_get(record->dimension, &pollution) && pollution.decay > 0.0f) {
        // The decay is the share lost each year: 0.1 gives a factor of 0.9. A decay of 1 or more
        // gives 0, which clears the pollution within one year and keeps the factor from turning
        // negative.
        float factor = pollution.decay < 1.0f ? 1.0f - pollution.decay : 0.0f;
        atmosphere.pollution = _decayed(atmosphere.pollution, factor, years);
    }
    dimension_greenhouse_t greenhouse;
    if (dimension_greenhouse_get(record->dimension, &greenhouse) && greenhouse.decay > 0.0f) {
        float factor = greenhouse.decay < 1.0f ? 1.0f - greenhouse.decay : 0.0f;
        // Only the part above the base decays. With base 300, a level of 400 and a decay of 0.5,
        // one year leaves an excess of 50 and so a level of 350. A level below the base has a
        // negative excess, which is cut to 0, so it rises to the base at once.
        float excess = _decayed(atmosphere.greenhouse - greenhouse.base, factor, years);
        atmosphere.greenhouse = (excess > 0.0f ? excess : 0.0f) + greenhouse.base;
    }
    climate_atmosphere_set(record->dim, &atmosphere);
    // The decayed amounts and the new last_year go into the file together. With only one of them
    // stored, a restart would decay a year twice or leave it out.
    _atmosphere_save(record, record->dim);
    logger_log(LOG_DEBUG, _TAG, "Dimension '%s' year %llu: pollution %.3f, greenhouse %.3f", record->dimension->name,
               static_cast<unsigned long long>(current), static_cast<double>(atmosphere.pollution),
               static_cast<double>(atmosphere.greenhouse));
}

// Builds the new table completely before it frees the old one, so that a failure leaves the old
// one in use with the dirty flag raised. The table pointer and count are plain variables, so no
// other thread may be in _physics_on_vent during the swap.
void _vent_tags_rebuild(void) {
    registry_t *registry = blocks_registry_get();
    uint32_t slots = registry ? registry_slot_count(registry) : 0;
    vent_tag_t *table = slots ? static_cast<vent_tag_t *>(mem_calloc(slots, sizeof(vent_tag_t))) : nullptr;
    if (!table) {
        g_vent_tags_dirty.store(1);
        return;
    }
    // Block id 0 is left out. Its entry stays zero from mem_calloc, without flags, so
    // _physics_on_vent ignores it; the same goes for slots without a definition.
    for (uint32_t i = 1; i < slots; ++i) {
        const block_def_t *def = blocks_def_by_id(i);
        table[i].weight = def ? def->pollution_multiplier : 1.0f;
        if (!def) {
            continue;
        }
        // Bit 1 makes a gas count as pollution and bit 2 as greenhouse gas; a block with both tags
        // raises both.
        if (blocks_def_has_tag(i, "base:pollution")) {
            table[i].flags |= 1;
        }
        if (blocks_def_has_tag(i, "base:greenhouse_gas")) {
            table[i].flags |= 2;
        }
    }
    mem_free(g_vent_tags);
    g_vent_tags = table;
    g_vent_tag_count = slots;
}

// Turns gas vented by the physics into a change of the dimension's atmosphere. A block id past the
// table's end, such as one registered after the last rebuild, is ignored like an untagged gas.
void _physics_on_vent(void *user, uint16_t gas_block, uint16_t amount, int32_t, int32_t, int32_t) {
    const vent_ctx_t *vent = static_cast<const vent_ctx_t *>(user);
    if (!vent || !g_vent_tags || gas_block >= g_vent_tag_count || g_vent_tags[gas_block].flags == 0) {
        return;
    }
    const vent_tag_t &tag = g_vent_tags[gas_block];
    // An amount of 255 is a full share. With a pollution increase of 0.02 and a weight of 2,
    // venting 51 gives 0.02 × 0.2 × 2 = 0.008. The block's weight scales its pollution only, not
    // its greenhouse share.
    float share = static_cast<float>(amount) / 255.0f;
    float pollution = (tag.flags & 1) ? vent->pollution_increase * share * tag.weight : 0.0f;
    float greenhouse = (tag.flags & 2) ? vent->greenhouse_increase * share : 0.0f;
    if (pollution != 0.0f || greenhouse != 0.0f) {
        climate_atmosphere_add(vent->dim, pollution, greenhouse);
    }
}

namespace {

// The live offsets a thread keeps for one record (_climate_offsets_keep): a small table by column.
constexpr uint32_t _OFFSETS_KEPT = 64;

// Each slot holds one column, and a different column that falls on the same slot replaces it. The
// held flags are needed because a zeroed slot would otherwise pass for a kept offset of column (0,
// 0).
struct _offsets_kept_t {
    const world_dim_t *record;
    int32_t x[_OFFSETS_KEPT];
    int32_t z[_OFFSETS_KEPT];
    float offset[_OFFSETS_KEPT];
    bool held[_OFFSETS_KEPT];
};

// One table per thread, so it needs no lock. It starts with a null record, which sends every
// lookup straight to the climate store.
thread_local _offsets_kept_t t_offsets_kept;

} // namespace

// Starts keeping offsets for the record on the calling thread and forgets those kept before; null
// turns the keeping off. Kept offsets do not follow later changes in the climate store, so call
// this again whenever fresh values are needed.
void _climate_offsets_keep(const world_dim_t *record) {
    t_offsets_kept.record = record;
    std::fill(std::begin(t_offsets_kept.held), std::end(t_offsets_kept.held), false);
}

float _climate_delta_live(void *user, int32_t x, int32_t z) {
    const world_dim_t *record = static_cast<const world_dim_t *>(user);
    if (!record) {
        return 0.0f;
    }
    _offsets_kept_t &kept = t_offsets_kept;
    // This thread keeps offsets for another record or for none, so the store is asked directly and
    // the table stays as it is.
    if (kept.record != record) {
        return climate_store_temperature_offset(record->climate_store, record->climate_map, x, z);
    }
    // Multiplied as unsigned numbers, so that negative coordinates and overflow wrap in a defined
    // way.
    const uint32_t h = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(z) * 0x85EBCA77u;
    // The low 6 bits of each product depend only on the low 6 bits of its coordinate, so without
    // folding in the upper half, columns 64 apart would share a slot. The mask works only while
    // _OFFSETS_KEPT is a power of two.
    const uint32_t slot = (h ^ (h >> 16)) & (_OFFSETS_KEPT - 1);
    if (kept.held[slot] && kept.x[slot] == x && kept.z[slot] == z) {
        return kept.offset[slot];
    }
    const float offset = climate_store_temperature_offset(record->climate_store, record->climate_map, x, z);
    kept.x[slot] = x;
    kept.z[slot] = z;
    kept.offset[slot] = offset;
    kept.held[slot] = true;
    return offset;
}

float _climate_delta_pure(void *user, int32_t x, int32_t z) {
    const world_dim_t *record = static_cast<const world_dim_t *>(user);
    return record ? climate_map_temperature_offset(record->climate_map, x, z) : 0.0f;
}

// ---- queries --------------------------------------------------------------------------------------------------

climate_map_t *world_service_climate_map_get(uint16_t dim) {
    // The pointer is lent, not given: the record owns the map and frees it at shutdown, so callers
    // must not free it or hold on to it past that.
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    return record ? record->climate_map : nullptr;
}

climate_store_t *world_service_climate_store_get(uint16_t dim) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    return record ? record->climate_store : nullptr;
}

bool world_service_column_noise(uint16_t dim, double x, double z, double out[4]) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    if (!record || !out) {
        return false;
    }
    worldgen_column_noise(record->worldgen, x, z, out);
    return true;
}

float world_service_ambient_temperature(uint16_t dim, double x, double y, double z) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    // The 0 for a service that does not run or an unknown dimension looks the same as a real
    // ambient temperature of 0.
    return record ? worldgen_ambient_at(record->worldgen, x, y, z) : 0.0f;
}

double world_service_surface_y(uint16_t dim, double x, double z) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    // Asks the generator, not the chunk store, so blocks placed or dug since the terrain was made
    // do not change the height.
    return record ? worldgen_surface_y(record->worldgen, x, z) : 0.0;
}

bool world_service_river_at(uint16_t dim, double x, double z, double *factor, double *level) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    return record && worldgen_river_sample(record->worldgen, x, z, factor, level);
}

bool world_service_river_stats(uint16_t dim, double x0, double z0, double x1, double z1,
                               worldgen_river_summary_t *summary, double longest_xz[2]) {
    world_dim_t *record = g_service_active.load() ? _dim_get(dim) : nullptr;
    return record && worldgen_river_region_stats(record->worldgen, x0, z0, x1, z1, summary, longest_xz);
}

// Corrects a move in place and never refuses it: the result is true on every path. Without a
// running service or for an unknown dimension the move passes unchanged.
bool world_service_player_move_validate(const uint8_t player_uuid[16], packet_player_move_t *move) {
    (void)player_uuid;
    if (!move || !g_service_active.load()) {
        return true;
    }
    thread_mutex_lock(&g_service_mutex);
    // The flag is read again under the mutex, because a shutdown may have finished between the
    // first check and the lock, leaving no records to look at.
    world_dim_t *record = g_service_active.load() ? _dim_get(move->dimension) : nullptr;
    if (record) {
        // The cells are the tick's to write and its evictions free whole chunks: the check reads them under the
        // world lock, which it holds only for the few cells the player box covers.
        _world_lock();
        const bool blocked = !player_move_position_valid(record->store, move->x, move->y, move->z);
        _world_unlock();
        if (blocked) {
            // Raises the player by one block for each blocked move without testing the new place:
            // from y 64 he goes to 65, and if that is blocked too, his next move lifts him again.
            // The vertical speed is cleared so that a fall does not carry on into the block.
            move->y += 1.0;
            move->vy = 0.0f;
        }
    }
    thread_mutex_unlock(&g_service_mutex);
    return true;
}

// Sends one packet per dimension, in index order, with the index as the dimension's number. It
// takes no lock, since the record fields it reads are set by _dim_setup before the service becomes
// active.
void world_service_dimensions_send(const uint8_t player_uuid[16]) {
    if (!g_service_active.load() || !player_uuid) {
        return;
    }
    for (uint64_t i = 0; i < g_service.dim_count; ++i) {
        const world_dim_t *record = &g_service.dims[i];
        packet_dimension_info_t info = {};
        info.dimension = static_cast<uint16_t>(i);
        info.empty_block = record->empty_block;
        info.weather_blob_cells = dimension_weather_blob_cells_get(record->dimension);
        info.day_length = dimension_day_length_get(record->dimension);
        info.year_length = dimension_year_length_get(record->dimension);
        uint8_t body[PACKET_DIMENSION_INFO_SIZE];
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, sizeof(body));
        if (packet_dimension_info_write(&writer, &info)) {
            server_network_send_reliable(g_service.network, player_uuid, PACKET_DIMENSION_INFO, body, writer.position);
        }
    }
}
