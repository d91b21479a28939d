// The world service's own state and the internal operations its source files share (and its tests use).
// Nothing outside server/world_service_*.cpp and the tests includes this header.
//
// Locks, in the order they are taken:
//   g_service_mutex   the service lock: spawn resolution, move validation, storage compaction, shutdown;
//   g_edit_mutex      the world lock: every change of the world and every read of a record's lists;
//   then at most one leaf lock, never held while taking another lock:
//   g_request_mutex   the request gate: held around a network callback's use of the pools and of the
//                     records, and by shutdown while it takes the pools away, so that no callback submits
//                     to a pool being destroyed or reads a record being freed;
//   g_chunk_pending_mutex, g_serve_defer_mutex, g_players_mutex: the pending-request table, the
//                     deferred-serve list and the cached players (positions for the request range check).
// The gate is held while a pending-table, deferred-list or players-cache lock is taken inside it.
// Every mutex is statically initialised and never destroyed, so that it outlives any service.
#pragma once

#include "engine/platform/thread.h"
#include "server/server_network.h"
#include "server/world_service.h"
#include "world/cell.h"
#include "world/physics.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

struct action_def_t;
struct chunk_snapshot_t;
struct chunk_store_t;
struct chunk_t;
struct climate_map_t;
struct climate_store_t;
struct dimension_entry_t;
struct dropped_item_t;
struct item_def_t;
struct net_buffer_t;
struct packet_block_action_t;
struct packet_block_entity_interact_t;
struct packet_layer_action_t;
struct reclog_t;
struct worldgen_item_spawns_t;
struct worldgen_t;
struct world_entry_t;

constexpr const char *WORLD_SERVICE_TAG = "WorldService";

// Requesters one pending entry (and so one chunk task) serves.
constexpr uint32_t WS_COALESCE_MAX = 8;
// Pending-request entries at most; a request for a further chunk is dropped.
constexpr uint64_t WS_PENDING_MAX = 8192;
// Chunk request tasks, and height tasks, queued or running at most; a further request is dropped.
constexpr uint64_t WS_REQUEST_TASKS_MAX = 16384;
constexpr uint64_t WS_HEIGHT_TASKS_MAX = 4096;
// Deferred serves at most; a further deferral is lost.
constexpr uint64_t WS_DEFER_MAX = 8192;
// Backlog above which a client gets no chunk, and at or below which a deferred serve resumes.
constexpr uint64_t WS_DEFER_ABOVE = 2097152;
constexpr uint64_t WS_RESUME_AT = 524288;
// Deferred serves resumed per tick at most.
constexpr uint32_t WS_RESUME_PER_TICK = 16;
// Chunks (largest per-axis distance) beyond which a player's chunk or height request is dropped.
constexpr int32_t WS_REQUEST_RANGE = 96;
// Chunks whose body was too large to serve, remembered at most.
constexpr uint64_t WS_OVERSIZED_MAX = 4096;
// Broadcasts: the gap between flushes, the batch buffer, the records of one batch, the recipients of one
// chunk's group and their distance in chunks.
constexpr uint64_t WS_FLUSH_GAP_MS = 149;
constexpr uint32_t WS_BATCH_BYTES = 8192;
constexpr uint32_t WS_BATCH_RECORDS = 64;
constexpr uint32_t WS_BATCH_RECIPIENTS = 64;
constexpr int32_t WS_BATCH_RANGE = 5;
// Timers of the tick.
constexpr uint64_t WS_SAVE_GAP_MS = 4999;
constexpr uint64_t WS_EVICT_GAP_MS = 9999;
// Queued chunk-pool tasks from which the tick warns.
constexpr uint64_t WS_POOL_BACKLOG_WARN = 256;

// The user record of the vent and action-item callbacks.
struct vent_ctx_t {
    const dimension_entry_t *dimension;
    uint16_t dim;
    float pollution_increase;
    float greenhouse_increase;
};

// One block slot of the vent tag table.
struct vent_tag_t {
    uint8_t flags; // bit 0 "base:pollution", bit 1 "base:greenhouse_gas"
    float weight;  // the block's pollution multiplier; 1 without a definition
};

// A cell position of the broadcast list.
struct ws_cell_t {
    int32_t x;
    int32_t y;
    int32_t z;
};

// The service's record of one dimension. Fixed fields (store to folder, params' constants, dim, empty
// block) are written only by init and shutdown; the lists and the per-tick fields only under the world lock.
struct world_dim_t {
    chunk_store_t *store;
    worldgen_t *worldgen; // null when the definition failed to load: chunks are then created empty
    climate_map_t *climate_map;
    climate_store_t *climate_store; // null without a folder
    reclog_t *chunk_log;            // null without a folder or when the log did not open
    char *folder;                   // "<world>/dimensions/<name>", null when the join failed
    const dimension_entry_t *dimension;
    physics_params_t params;
    uint16_t dim;
    uint16_t empty_block;
    // Chunks changed since the last save pass, without duplicates.
    chunk_pos_t *dirty;
    uint64_t dirty_count;
    uint64_t dirty_capacity;
    // Dropped items and whether they changed since items.dat was last written.
    dropped_item_t *items;
    uint64_t item_count;
    uint64_t item_capacity;
    uint8_t items_dirty;
    vent_ctx_t vent;
    uint64_t last_year; // last world year of the atmosphere decay
    uint64_t multiblock_scan_ms;
    uint64_t item_pass_ms;
    uint8_t over_budget;
    uint64_t random_tick_cursor;
    physics_tick_state_t kinetic_state;
    physics_tick_state_t thermal_state;
    uint64_t block_entity_cursor;
    // Cells changed by the physics since the last broadcast flush, in order, with duplicates.
    ws_cell_t *broadcast;
    uint64_t broadcast_count;
    uint64_t broadcast_capacity;
    // The physics parameters that chunk loading and generation use on the chunk pool: a copy of params
    // taken at start-up that nothing changes afterwards (the tick rewrites params' per-tick values).
    physics_params_t load_params;
};

// The module state.
struct world_service_t {
    thread_pool_t *chunk_pool;
    thread_pool_t *height_pool;
    server_network_t *network; // borrowed
    world_dim_t *dims;
    uint64_t dim_count;
    uint64_t last_save_ms;
    uint64_t last_evict_ms;
    uint64_t last_flush_ms;
    uint32_t next_item_id;
};

extern world_service_t g_service;
extern std::atomic<uint8_t> g_service_active;
extern std::atomic<uint8_t> g_save_in_flight;
extern thread_mutex_t g_service_mutex;
extern thread_mutex_t g_edit_mutex;
extern thread_mutex_t g_request_mutex;
extern thread_mutex_t g_chunk_pending_mutex;
extern thread_mutex_t g_serve_defer_mutex;
extern thread_mutex_t g_players_mutex;

// The vent tag table, one entry per block slot; rebuilt by the tick when g_vent_tags_dirty is set.
extern vent_tag_t *g_vent_tags;
extern uint64_t g_vent_tag_count;
extern std::atomic<uint8_t> g_vent_tags_dirty;

// Largest CHUNK_DATA payload served; a frame's limit (PACKET_FRAME_MAX) unless a test lowers it.
extern uint64_t g_chunk_frame_max;

// ---- persistence (world_service.cpp)

// The record of a dimension number, or null for a number past the last. No lock.
world_dim_t *_dim_get(uint16_t dim);
// Saves one chunk now from its published snapshot (the live chunk when it has none). Any thread; a
// failure saves nothing, silently.
void _dim_chunk_save(world_dim_t *record, chunk_t *chunk);
// Stores one serialisation under the chunk position: nothing when the log already holds it with the same
// hash. False without a log, for n = 0 or when the write fails.
bool _dim_chunk_bytes_save(world_dim_t *record, chunk_pos_t pos, const uint8_t *bytes, uint64_t n);
// Writes the dimension's atmosphere.json (nothing without a folder).
void _atmosphere_save(world_dim_t *record, uint16_t dim);
// The atmosphere's yearly decay, for the simulation passes of an even tick (world lock held): when the world
// year (tick / day length / year length) moved past the record's last year, pollution and the greenhouse
// excess over its base decay once per year gone by, and atmosphere.json is written; a year that went back
// (the world time set back) only becomes the last year.
void _atmosphere_year_check(world_dim_t *record, uint64_t tick);
// Rebuilds the vent tag table from the block registry; leaves g_vent_tags_dirty set when it cannot.
void _vent_tags_rebuild(void);
// The physics' vent callback: adds a vented gas's pollution and greenhouse contribution.
void _physics_on_vent(void *user, uint16_t gas_block, uint16_t amount, int32_t x, int32_t y, int32_t z);
// The live climate temperature offset (through the climate store) and the one world generation uses.
float _climate_delta_live(void *user, int32_t x, int32_t z);
float _climate_delta_pure(void *user, int32_t x, int32_t z);

// ---- chunks (world_service_chunks.cpp)

// The loaded or generated chunk at the position, in the store; null only when no chunk can be made. Any
// thread; without the world lock it runs on the store's own locking.
chunk_t *_dim_chunk_load(world_dim_t *record, chunk_pos_t pos);
// Queues a request to the chunk pool's front that only loads the chunk (the chunk of a queued edit).
void _dim_chunk_ensure(uint16_t dim, chunk_pos_t pos);
// Re-serves up to WS_RESUME_PER_TICK deferred requests whose client's backlog has drained.
void _serve_defer_resume(void);
// Replaces the cached players (the tick's snapshot) used by the request range check.
void _players_cache_set(const net_client_info_t *rows, uint32_t count);
// Evicts settled, saved chunks far from every player (the tick's eviction step; world lock held).
void _evict_run(const net_client_info_t *players, uint32_t count);
// Frees the pending table, the deferred list, the players cache and the oversized set (shutdown).
void _chunk_tables_free(void);

// ---- broadcasts (world_service_broadcast.cpp)

// Appends the BLOCK_UPDATE record of the cell to the writer; false when it does not fit.
bool _block_update_pack(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature_delta,
                        net_buffer_t *writer);
// Sends one BLOCK_UPDATE of the cell to every handshaken client at once (world lock held).
void _block_update_broadcast(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature_delta);
// Appends a changed cell to the dimension's broadcast list; false when the list cannot grow.
bool _bcast_cell_add(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// Flushes the broadcast lists of every dimension when more than 149 ms passed since the last flush.
void _bcast_flush(const net_client_info_t *players, uint32_t count, uint64_t now_ms);
int _bcast_cell_cmp(const void *a, const void *b);

// ---- the tick (world_service_tick.cpp)

// Adds the chunk to the dimension's dirty list unless it is there (world lock held).
void _dim_dirty_add(world_dim_t *record, chunk_pos_t pos);
// The user record of the physics passes' change callback.
struct change_ctx_t {
    server_network_t *network;
    world_dim_t *record;
};
// The physics passes' change callback: the cell joins the broadcast list (or goes out at once when the
// list cannot grow) and its chunk the dirty list.
void _physics_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float temperature_delta,
                        uint32_t burning_block, uint32_t kinds);

// Appends the item spawns of a freshly generated chunk to the low-priority edit queue, to be placed by a
// later tick. Any thread. The edit queue does not exist yet: until it does the spawns are dropped.
void _edit_queue_worldgen_spawns(world_dim_t *record, const worldgen_item_spawns_t *spawns);

// One chunk to write: the dimension, the position and the snapshot it owns until written.
struct save_job_t {
    world_dim_t *record;
    chunk_pos_t pos;
    chunk_snapshot_t *snapshot;
};
struct save_jobs_t {
    save_job_t *jobs;
    uint64_t count;
    uint64_t capacity;
};
// The save pass under the world lock: publishes and takes a snapshot of every dirty chunk that is still
// loaded in a dimension with a chunk log, empties the dirty lists and writes the atmosphere files.
void _save_pass_collect(save_jobs_t *out);
// Writes the jobs' snapshots, releases them, flushes the logs of the dimensions that had jobs and frees the
// list; true when every write and flush succeeded. Clears g_save_in_flight.
bool _save_jobs_write(save_jobs_t *jobs);

// ---- the world lock as scripts see it (world_service_access.cpp)

// Take and release the world lock, marking the calling thread as its holder. Every holder that may run
// block-entity callbacks (and so entity scripts) takes the lock through these, so that a locking world
// operation called from inside such a callback finds the mark and refuses instead of deadlocking.
void _world_lock(void);
void _world_unlock(void);
// Marks the calling thread as the world lock's holder for the life of the object (the caller already holds
// it); the previous mark comes back at the end.
class world_lock_mark_t {
public:
    world_lock_mark_t();
    ~world_lock_mark_t();
    world_lock_mark_t(const world_lock_mark_t &) = delete;
    world_lock_mark_t &operator=(const world_lock_mark_t &) = delete;

private:
    bool previous_;
};

// The physics' weather callback (user: the world_dim_t): the weather service's field of the column.
void _weather_field(void *user, int32_t x, int32_t z, physics_weather_t *out);
// Fills the script view of a cell whose chunk is resident; false when it is not (world lock held).
bool _block_read_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, block_read_t *out);
// Sets the cell's temperature (kelvin) keeping its second thermal value, then wakes the neighbours and
// broadcasts the cell; false for a cell without a block or a chunk that is not resident (world lock held).
bool _temperature_set_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, float kelvin);
// Adds gas to the cell, mixing its heat in when temperature is above 0; false when nothing was added.
bool _gas_add_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t amount,
                     float temperature);
// The atmosphere's share of gas vented into the open air, in pieces of at most 65535 units.
void _gas_vent(world_dim_t *record, uint16_t gas, uint64_t amount);

// ---- block entities and multiblocks (world_service_entities.cpp); every function expects the world lock

// Keeps the cell's block entity in step with its block: a changed block spills and drops the old entity and
// creates the one its definition binds; a broken member unforms its multiblock.
void _block_entity_sync(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// The cell's chunk joins the dirty list and every watcher of exactly that cell gets a fresh view.
void _block_entity_changed(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// Tries to form the multiblock whose master is the cell; reason (may be null) gets why it did not.
bool _multiblock_try_form(world_dim_t *record, int32_t x, int32_t y, int32_t z, char *reason, size_t size);
// Releases the members of the formed multiblock whose master is the cell.
void _multiblock_unform(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// Sets or clears the cell word's multiblock bit, with a BLOCK_UPDATE when broadcast is set.
void _multiblock_flag_set(world_dim_t *record, int32_t x, int32_t y, int32_t z, bool on, bool broadcast);
// Ticks the awake block entities of the dimension, at most WS_ENTITY_TICK_BUDGET, resuming where the last
// call ran out.
void _block_entity_tick_pass(world_dim_t *record, float dt);
// Once a second: asserts the flag of formed masters and tries to form unformed ones.
void _multiblock_scan_pass(world_dim_t *record, uint64_t now_ms);
// Applies one BLOCK_ENTITY_INTERACT of a player (the cell's chunk resident or loaded here).
void _block_entity_interact_apply(const uint8_t player_uuid[16], uint16_t dim,
                                  const packet_block_entity_interact_t *body);
// Forgets every watcher (shutdown).
void _block_entity_watchers_free(void);
// The block-entity passes of every dimension while the simulation runs: the ticks of awake entities and,
// once a second, the multiblock scan.
void _block_entity_passes_run(float dt, bool simulate, uint64_t now_ms);

// ---- players' block-entity interactions (world_service_interact.cpp)

// Applies the queued interactions whose chunks are resident, in order; the others wait (world lock held).
void _block_entity_interactions_apply(void);
// Frees what is still queued (shutdown).
void _block_entity_interactions_free(void);
// Interactions queued at most; more are dropped until the tick catches up.
constexpr uint32_t WS_INTERACT_QUEUE_MAX = 4096;
// Ticks an interaction waits for its chunk before it is dropped.
constexpr uint16_t WS_INTERACT_WAIT_DROP = 200;

// Block entities ticked per dimension and tick at most.
constexpr int32_t WS_ENTITY_TICK_BUDGET = 2048;
// Cells a multiblock claims at most.
constexpr uint32_t WS_MULTIBLOCK_CLAIMS_MAX = 1024;

// ---- settling, dropped items and queued edits (the world tick's modules)

// Settles an edited cell: its dynamics record takes the temperature (absolute) or keeps its delta, its block
// entity is synchronised, its neighbours are woken, its chunk is marked dirty and the cell is broadcast.
void _edit_settled(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature, bool absolute);
// Settles a cell into which matter of heat capacity q (negative: the whole cell) came at temperature t.
void _settled_seeded(world_dim_t *record, int32_t x, int32_t y, int32_t z, float heat_capacity, float temperature);
// Wakes the six face neighbours of a changed cell, spreads wetness and lets dropped items above it fall.
void _edit_propagate(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// The change callback of single-cell physics operations (user: the world_dim_t): the chunk is marked dirty
// and the cell broadcast at once.
void _fire_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float temperature_delta,
                     uint32_t burning_block, uint32_t kinds);
// Spreads count items of the item index around the cell, forcing what finds no room into the cell itself.
void _item_place_overflow_locked(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count);
// Queue a block or layer action on behalf of the server, applied by the next tick.
void world_service_block_action_sync(uint16_t dim, const packet_block_action_t *action);
void world_service_layer_action_sync(uint16_t dim, const packet_layer_action_t *action);
// Crafts from the dropped items in the cell with the craft action, spreading the grants around the cell.
bool _action_craft_locked(world_dim_t *record, const action_def_t *action, int32_t x, int32_t y, int32_t z,
                          const item_def_t *held);
