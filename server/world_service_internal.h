// The world service's own state and the internal operations its source files share (and its tests use).
// Nothing outside server/world_service_*.cpp and the tests includes this header.
//
// Locks, in the order they are taken:
//   g_service_mutex   the service lock: spawn resolution, move validation, storage compaction, shutdown;
//   g_edit_mutex      the world lock: every change of the world, every read of a record's lists, and every
//                     read of live cells off the tick's thread (spawn resolution and move validation take it
//                     inside the service lock, just around their cell reads);
//   the player records' own lock (server/players.h), taken inside the world lock where an edit takes its
//                     cost from the player's hands; the records never call back into the world service;
//   then at most one leaf lock, never held while taking another lock:
//   g_edit_queue_mutex the two edit queues (appends and the tick's detaching of a whole queue);
//   g_request_mutex   the request gate: held around a network callback's use of the pools and of the
//                     records, and by shutdown while it takes the pools away, so that no callback submits
//                     to a pool being destroyed or reads a record being freed;
//   g_chunk_pending_mutex, g_serve_defer_mutex, g_players_mutex: the pending-request table with the players'
//                     chunk-request queues, the deferred-serve list and the cached players (positions for the
//                     request range check).
// The gate is held while a pending-table, deferred-list or players-cache lock is taken inside it.
// Every mutex is statically initialised and never destroyed, so that it outlives any service.
#pragma once

#include "engine/platform/thread.h"
#include "net/packet.h"
#include "server/items_dat.h"
#include "server/server_network.h"
#include "server/world_service.h"
#include "world/cell.h"
#include "world/physics.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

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
struct reclog_record_info_t;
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
// Chunk requests queued, in all players' queues and in one player's, and height tasks queued or running at
// most; a further request is dropped (the client asks again). A player's own cap holds two request windows.
constexpr uint64_t WS_REQUEST_TASKS_MAX = 16384;
constexpr uint64_t WS_PLAYER_REQUESTS_MAX = 1024;
constexpr uint64_t WS_HEIGHT_TASKS_MAX = 4096;
// Deferred serves at most; a further deferral is lost.
constexpr uint64_t WS_DEFER_MAX = 8192;
// Backlog above which a client gets no chunk, and at or below which a deferred serve resumes.
constexpr uint64_t WS_DEFER_ABOVE = 2097152;
constexpr uint64_t WS_RESUME_AT = 524288;
// Deferred serves resumed per tick at most.
constexpr uint32_t WS_RESUME_PER_TICK = 16;
// Chunks (largest per-axis distance) beyond which a player's chunk or height request is dropped: his view. A
// player's packet never loads or generates a chunk outside it.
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

// A cell position of the broadcast list, with the fall the cell had when it changed (its dynamics record's
// fall state): a block that falls one cell lands on the next physics pass, which clears that state, often before
// the next flush sends the cell.
struct ws_cell_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t fall_state[2];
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
    // The number of stacks in each column of cells (x, z), hashed into WS_ITEM_COLUMN_SLOTS counts, so that a changed
    // cell with no stack in its column skips the search of the list. Null until first needed, or when it could not be
    // made (the list is searched then); kept by the items module alone.
    uint32_t *item_columns;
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
// The dimension's folder name, for messages ("" when the record has no dimension entry).
std::string _dim_name(const world_dim_t *record);
// Saves one chunk now from its published snapshot (the live chunk when it has none). Any thread; a
// failure saves nothing, silently.
void _dim_chunk_save(world_dim_t *record, chunk_t *chunk);
// Stores one serialisation under the chunk position: nothing when the log already holds it with the same
// hash. False without a log, for n = 0 or when the write fails.
bool _dim_chunk_bytes_save(world_dim_t *record, chunk_pos_t pos, const uint8_t *bytes, uint64_t n);
// What a chunk log record holds: the chunk's serialisation, decompressed when its stored size differs from its
// raw size (the record's extra), and the very bytes that were saved (their FNV-1a hash is the record's). Null when
// the record is whole: *raw and *raw_size are the serialisation (the payload itself, or *unpacked, a new buffer the
// caller frees with mem_free); otherwise why it does not decode, and *unpacked is null.
const char *_chunk_record_open(const uint8_t *payload, uint32_t size, uint64_t hash, uint32_t extra, uint8_t **unpacked,
                               const uint8_t **raw, uint64_t *raw_size);
// A record of the dimension's chunk log that does not decode (why), found by a load: its bytes are kept aside
// as "chunks.hmr.damaged.N" and the log forgets it, and the log and the terminal are told in one line each,
// before the chunk is generated again. Nothing when another thread already did so (the record is gone).
void _chunk_record_damaged(world_dim_t *record, chunk_pos_t pos, const reclog_record_info_t *info, const char *why);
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
// Between _climate_offsets_keep(record) and _climate_offsets_keep(null), the calling thread keeps the live offsets of
// the record's columns it has asked for and answers them again without the blend (the physics passes sample the same
// chunk corners many times over). Nothing the passes do changes an offset.
void _climate_offsets_keep(const world_dim_t *record);

// ---- chunks (world_service_chunks.cpp)

// The loaded or generated chunk at the position, in the store; null only when no chunk can be made. Any
// thread; without the world lock it runs on the store's own locking.
chunk_t *_dim_chunk_load(world_dim_t *record, chunk_pos_t pos);
// Queues a request to the chunk pool's front that only loads the chunk (the chunk of a queued edit).
void _dim_chunk_ensure(uint16_t dim, chunk_pos_t pos);
// Re-serves up to WS_RESUME_PER_TICK deferred requests whose client's backlog has drained.
void _serve_defer_resume(void);
// Whether the cell lies in the player's view: he is a connected player in the dimension, the cell's chunk is within
// WS_REQUEST_RANGE chunks of his own on every axis, and the cell lies within PLAYER_MOVE_COORD_MAX of the origin
// on every axis (the extent players move and scripts edit in). Any thread.
bool _player_view_holds(const uint8_t player[16], uint16_t dim, int32_t x, int32_t y, int32_t z);
// Replaces the cached players (the tick's snapshot) used by the request range check, with the networking's
// roster version read before the rows were taken, and drops the queued chunk requests of players who are no
// longer connected (their pending entries and deferred serves too).
void _players_cache_set(const net_client_info_t *rows, uint32_t count, uint64_t version);
// Chunk requests queued for the player, or in every queue for null.
uint64_t _chunk_queue_length(const uint8_t player[16]);
// Chunks with a pending entry (requested and not yet served).
uint64_t _chunk_pending_count(void);
// Serves the next chunk request in turn on the calling thread, as a serve job of the chunk pool does; false
// when none waits. Tests drive the turns with it while the pool's workers are held.
bool _chunk_serve_next(void);
// Evicts settled, saved chunks far from every player (the tick's eviction step; world lock held).
void _evict_run(const net_client_info_t *players, uint32_t count);
// Frees the pending table, the deferred list, the players cache and the oversized set (shutdown).
void _chunk_tables_free(void);

// ---- broadcasts (world_service_broadcast.cpp)

// Appends the BLOCK_UPDATE record of the cell to the writer; false when it does not fit. A block whose dynamics
// record holds no fall carries fall_state instead when that is given and has fallen (the fall it changed by).
bool _block_update_pack(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature_delta,
                        net_buffer_t *writer, const uint8_t *fall_state = nullptr);
// Sends one BLOCK_UPDATE of the cell to every handshaken client at once (world lock held).
void _block_update_broadcast(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature_delta);
// One BLOCK_UPDATE of the cell's current state to one player only (his edit there was refused).
void _block_update_send(world_dim_t *record, const uint8_t player[16], int32_t x, int32_t y, int32_t z);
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
// later tick. Any thread; dropped while the queue is not running.
void _edit_queue_worldgen_spawns(world_dim_t *record, const worldgen_item_spawns_t *spawns);
// Queues the wetness of the chunk's two horizontal faces for a later tick (EDIT_WET_SEAMS). Any thread; dropped
// while the queue is not running.
void _edit_queue_wet_seams(world_dim_t *record, chunk_pos_t pos);
// Wetness across the faces between the chunk and the chunks above and below it (world lock held). The generator
// seeds wetness one chunk at a time, so a cell at the top of a chunk under a wetting liquid of the chunk above
// starts dry, and the random ticks would wet such cells one by one over minutes, each a change to save and to
// send. Once both chunks of a face are loaded, the wetting liquids at the bottom of the upper chunk spread their
// wetness now (physics_cell_wet_spread, as an edit beside them would; the random ticks then find nothing left
// to do); the cells that get wet are reported like any physics change. Returns the number of cells made wet.
uint32_t _wet_seams_settle(world_dim_t *record, chunk_pos_t pos);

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
// loaded in a dimension with a chunk log, empties the dirty lists and writes the atmosphere files. A dimension whose
// chunk log a failed write made read-only keeps its dirty list as it is (nothing to write until the log is back).
void _save_pass_collect(save_jobs_t *out);
// Writes the jobs' snapshots, releases them, flushes the logs of the dimensions that had jobs and frees the
// list; a chunk that was not written (its log turned read-only) joins its dirty list again, under the world lock.
// Then, with compact (on the chunk pool, never on the tick's thread), compacts each chunk and climate log that is
// due (_logs_compact_due). True when every write and flush succeeded. Clears g_save_in_flight once all of that is
// done. The caller does not hold the world lock.
bool _save_jobs_write(save_jobs_t *jobs, bool compact);
// Compacts every dimension's chunk log and climate log that reclog_compact_due reports: one that has outgrown the
// bound the record log keeps it to at open, and one that a failed write made read-only once its retry is due (the
// compaction makes it writable again); then the climate stores write the regions they could not save. Run by the
// save task on the chunk pool, never by the tick: a compaction holds its log while it rewrites the file, and saves
// and loads of that log wait for it (none is lost). Returns how many logs were compacted.
uint32_t _logs_compact_due(void);

// ---- the edit queue (world_service_edit.cpp)

// Kinds of edit command. Further kinds may follow: a command's body is a union that grows with them, and
// _edit_cmd_free is the one place that frees a command.
enum edit_kind_t : uint32_t {
    EDIT_BLOCK_ACTION = 0,
    EDIT_LAYER_ACTION = 1,
    EDIT_ITEM_USE = 2,
    EDIT_WORLDGEN_SPAWN = 3, // items a generated chunk's features left in a cell
    EDIT_PLACE_ITEMS = 4,    // items an action result yields around a cell
    EDIT_RESYNC = 5,         // the cell's state goes to the player whose edit was refused (action.block's cell)
    EDIT_WET_SEAMS = 6,      // wetness across the horizontal faces of a chunk that joined the store (action.items'
                             // cell is the chunk's first cell)
};

// The body of the two item kinds.
struct edit_items_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint16_t item; // item index
    uint32_t count;
};

// One queued world edit, allocated by its producer and freed by the tick that applies or drops it.
struct edit_cmd_t {
    edit_cmd_t *next;
    uint32_t kind; // edit_kind_t
    uint16_t dim;
    uint8_t player[16]; // the acting player, when has_player
    uint8_t has_player; // 0 for the server's own edits
    uint8_t god;        // the player's god mode; 1 for the server's own edits
    uint16_t wait;      // ticks waited for the chunk
    double position[3]; // the player's position when queued (item use)
    union {
        packet_block_action_t block;
        packet_layer_action_t layer;
        packet_item_use_t use;
        edit_items_t items;
    } action;
    uint32_t max_per_cell; // EDIT_PLACE_ITEMS: the result's cap on the item in the cell (0 none)
};

// Grants of one use at most.
constexpr uint32_t USE_GRANTS_MAX = 16;
struct use_grant_t {
    const char *item; // interned id
    uint32_t count;
};
// What an applied command leaves for the unlocked phase of the tick: items to put into the player's hands
// (what does not fit drops around the cell unless god is set) and PLAYER_INVENTORY to send. A cost the edit
// took is taken under the world lock, never here.
struct use_result_t {
    uint8_t player[16];
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
    use_grant_t grants[USE_GRANTS_MAX];
    uint8_t grant_count;
    uint8_t pending; // the result is to be handed over
    uint8_t god;
};

// Commands of the low-priority queue applied per tick at most.
constexpr uint32_t WS_EDIT_LO_BUDGET = 1024;
// Ticks an edit waits for its chunk before the warning, and before it is dropped.
constexpr uint16_t WS_EDIT_WAIT_WARN = 100;
constexpr uint16_t WS_EDIT_WAIT_DROP = 200;

extern thread_mutex_t g_edit_queue_mutex;
extern std::atomic<uint8_t> g_edit_queue_ready;
extern edit_cmd_t *g_edit_hi_head;
extern edit_cmd_t *g_edit_hi_tail;
extern edit_cmd_t *g_edit_lo_head;
extern edit_cmd_t *g_edit_lo_tail;

// A zeroed command, or null when memory runs out.
edit_cmd_t *_edit_cmd_alloc(void);
// A new command of the kind for dim: a player's (god: his god mode) when player_uuid is given, else the
// server's own, which always acts in god mode. Null when out of memory.
edit_cmd_t *_edit_cmd_new(edit_kind_t kind, uint16_t dim, const uint8_t player_uuid[16], uint8_t god);
void _edit_cmd_free(edit_cmd_t *cmd);
// Whether the service runs and has the dimension (the check before queuing work for it from any thread).
bool _service_dim_open(uint16_t dim);
// The cell a command acts on.
void _edit_cmd_cell(const edit_cmd_t *cmd, int32_t *x, int32_t *y, int32_t *z);
// Appends the command to the tail of the high- or low-priority queue; frees it when the queue is not running.
void _edit_queue_push(edit_cmd_t *cmd, bool high);
// Queues the command at the tail of the high-priority queue after asking the chunk pool (at its front) to
// load its chunk. A player's command whose cell lies outside his view is freed instead, and a resync never
// loads: it is sent only where the chunk is resident when the tick reaches it.
void _edit_queue_player(edit_cmd_t *cmd);
// Makes the queues usable (start-up), or detaches and frees every queued command (shutdown).
void _edit_queues_start(void);
void _edit_queues_stop(void);

// The pending results of one tick, in order.
struct use_results_t {
    use_result_t *items;
    uint64_t count;
    uint64_t capacity;
};
// Applies the high-priority queue whole, then at most WS_EDIT_LO_BUDGET commands of the low-priority one,
// collecting pending results (world lock held). Commands whose chunk is not loaded wait in their place.
void _edit_queues_apply(use_results_t *results, const net_client_info_t *players, uint32_t player_count);
// Hands the results to the players' hands (no lock held; re-takes the world lock to drop what does not fit).
void _edit_results_hand_over(use_results_t *results);

// Settling an edited cell (world lock held): its dynamics record takes the temperature (absolute) or keeps
// its delta and wakes, its block entity is brought in step, its neighbours wake, the chunk is marked dirty and
// one BLOCK_UPDATE of the cell goes to every client.
void _edit_settled(world_dim_t *record, int32_t x, int32_t y, int32_t z, float temperature, bool absolute);
// Whether an edit's temperature override (kelvin) may be taken: 0 or less means the cell's own temperature,
// above 0 it must be one the physics holds (physics_temperature_held); a NaN is neither and is refused.
inline bool _temperature_override_ok(float kelvin) {
    return kelvin <= 0.0f || physics_temperature_held(kelvin);
}
// Settles a cell to which matter of heat capacity q_new (negative: all of it) was added at t_new.
void _settled_seeded(world_dim_t *record, int32_t x, int32_t y, int32_t z, float q_new, float t_new);
// Wakes the cell's six neighbours, spreads its wetness and lets dropped items above it fall.
void _edit_propagate(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// Tells every client but the acting player that he did something at a cell (world lock held): one
// PLAYER_ACTION of the given kind and block or item index.
void _player_action(world_dim_t *record, const uint8_t player[16], uint8_t kind, int32_t x, int32_t y, int32_t z,
                    uint16_t index);
// The change callback of single-cell physics operations (user: the world_dim_t): one BLOCK_UPDATE at once.
void _fire_on_change(void *user, int32_t x, int32_t y, int32_t z, uint64_t word, float temperature_delta,
                     uint32_t burning_block, uint32_t kinds);
// The physics' action-item callback (user: the dimension's vent_ctx_t): queues the items as a low-priority
// EDIT_PLACE_ITEMS command.
void _physics_on_action_item(void *user, const char *item_id, int32_t count, int32_t x, int32_t y, int32_t z,
                             uint16_t max_per_cell);
// The params of the cell's column and its ambient temperature and pressure.
void _cell_ambient(world_dim_t *record, int32_t x, int32_t y, int32_t z, physics_params_t *local, float *temperature,
                   float *pressure);

// ---- the dimension passes (world_service_passes.cpp)

// The simulation passes of one simulated tick over every dimension (world lock held): physics on even
// ticks, block-entity ticks, the multiblock scan and the dropped-item heat pass once a second.
void _sim_passes_run(const net_client_info_t *players, uint32_t player_count, float dt, uint64_t tick);
// The sorted halo of the players of the dimension: every chunk within one chunk of a player's; returns the
// count (a new array the caller frees with mem_free in *out).
uint64_t _halo_build(uint16_t dim, const net_client_info_t *players, uint32_t player_count, chunk_pos_t **out);
// Awake block entities ticked per dimension and tick at most.
constexpr uint32_t WS_BLOCK_ENTITY_BUDGET = 2048;
// Ticks the awake block entities of the dimension, at most WS_BLOCK_ENTITY_BUDGET, resuming where the last
// call ran out; an entity without a tick, or whose tick returns false, goes to sleep.
void _block_entity_ticks(world_dim_t *record, float dt);
// Asserts the multiblock flag of formed masters and tries to form unformed ones (the once-a-second pass).
void _multiblock_scan(world_dim_t *record);
// Loaded chunks whose cells get random ticks per fourth tick at most.
constexpr uint32_t WS_RANDOM_TICK_CHUNKS = 128;
// The gap of the once-a-second passes.
constexpr uint64_t WS_SECOND_PASS_GAP_MS = 999;

// ---- dropped items (world_service_items.cpp; world lock held unless said otherwise)

// Stacks of one cell in ordinary operation.
constexpr uint32_t WS_CELL_STACKS_MAX = 8;
// Records of one ITEM_SPAWN_BATCH frame.
constexpr uint32_t WS_ITEM_BATCH_RECORDS = 128;
// Counts of the column table of a dimension's stacks (a power of two).
constexpr uint32_t WS_ITEM_COLUMN_SLOTS = 16384;

// The stack size of the item (at least 1).
uint32_t _item_stack_size(uint16_t item);
// The index of the stack with the id in the dimension's list, or -1.
int64_t _item_index(world_dim_t *record, uint32_t id);
// ITEM_SPAWN of the stack to every handshaken client (new stacks and changes alike).
void _item_spawn_broadcast(world_dim_t *record, const dropped_item_t *stack);
// Removes the stack at the index (the last takes its place), broadcasts ITEM_DESPAWN and marks the list dirty.
void _item_remove_at(world_dim_t *record, uint64_t index);
// Lowers the stack at the index by n: ITEM_SPAWN, or its removal when nothing is left.
void _item_take_at(world_dim_t *record, uint64_t index, uint32_t n);
// Opens a stack with the next id, broadcasts it and marks the list dirty; null when the list cannot grow.
dropped_item_t *_slot_open(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count,
                           uint8_t face, float ox, float oy, float oz, uint8_t orientation);
// How many of the item the cell can still take.
uint32_t _cell_room(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item);
// The number of stacks lying in the cell.
uint32_t _cell_stack_count(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// The first free spot of the cell.
void _cell_free_offset(world_dim_t *record, int32_t x, int32_t y, int32_t z, float *ox, float *oz);
// Tops up the cell's stacks of the item, opens new ones while the cell holds fewer than 8, and with force
// puts what remains beyond both caps. Returns how many were placed.
uint32_t _cell_add(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count, uint8_t face,
                   float oy, uint8_t orientation, bool force);
// Spreads the items over resting places around the cell (up to 8 columns away); what finds no place is
// forced into the cell itself. Nothing is lost.
void _item_place_overflow_locked(world_dim_t *record, int32_t x, int32_t y, int32_t z, uint16_t item, uint32_t count);
// Lets the stacks lying on the cell fall when it no longer holds them up.
void _items_drop_above(world_dim_t *record, int32_t x, int32_t y, int32_t z);
// Frees the dimension's stacks and their column table.
void _items_free(world_dim_t *record);
// The heat pass: stacks in hot or burning cells melt or catch fire into layers of their block.
void _items_heat_pass(world_dim_t *record);
// Serialises the dimension's list into a new buffer (mem_free) and clears its dirty flag; false when memory
// runs out (the flag stays).
bool _items_serialize(world_dim_t *record, uint8_t **out, uint64_t *size);
// Reads "<folder>/items.dat" into the empty list of a dimension being set up (no lock needed). False when the
// file is there but cannot be read (told with save_file_unreadable, left as it is): the world does not start.
bool _items_load(world_dim_t *record);
// Writes "<folder>/items.dat" now (shutdown); a failure is told (save_file_write_failed).
void _items_save(world_dim_t *record);
// What a failed write of the dimension's items.dat leaves unsaved, as save_file_write_failed says it.
std::string _items_unsaved_what(const world_dim_t *record);

// ---- item use, placement, pickup (world_service_use.cpp)

// Applies one ITEM_USE (world lock held, the target chunk loaded). position is the player's.
void _item_use_apply(world_dim_t *record, const uint8_t player[16], uint8_t god, const packet_item_use_t *use,
                     const double position[3], use_result_t *out);
// Frees the use timing table (shutdown).
void _use_timing_free(void);
// Looks the player's timing record up at now as a timed use does (made when missing; records not seen for more
// than 300 s are forgotten on the way) and returns how many records the table keeps (world lock held).
uint64_t _use_timing_touch(const uint8_t player[16], uint64_t now);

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
// Applies one BLOCK_ENTITY_INTERACT of a player (the cell's chunk resident or loaded here).
void _block_entity_interact_apply(const uint8_t player_uuid[16], uint16_t dim,
                                  const packet_block_entity_interact_t *body);
// Forgets every watcher (shutdown).
void _block_entity_watchers_free(void);

// ---- players' block-entity interactions (world_service_interact.cpp)

// Applies the queued interactions whose chunks are resident, in order; the others wait (world lock held).
void _block_entity_interactions_apply(void);
// Frees what is still queued (shutdown).
void _block_entity_interactions_free(void);
// Interactions queued at most; more are dropped until the tick catches up.
constexpr uint32_t WS_INTERACT_QUEUE_MAX = 4096;
// Ticks an interaction waits for its chunk before it is dropped.
constexpr uint16_t WS_INTERACT_WAIT_DROP = 200;

// Cells a multiblock claims at most.
constexpr uint32_t WS_MULTIBLOCK_CLAIMS_MAX = 1024;

// ---- crafting for fired actions

// Crafts from the dropped items in the cell with the craft action, spreading the grants around the cell.
bool _action_craft_locked(world_dim_t *record, const action_def_t *action, int32_t x, int32_t y, int32_t z,
                          const item_def_t *held);
