// World service: the server's live world. For every dimension of the open world it keeps a chunk store, a
// terrain generator, a climate map and climate store, a chunk log on disk ("chunks.hmr"), the physics
// parameters and the atmosphere; it loads or generates chunks, serves them to clients, saves them,
// broadcasts changed cells and runs the world tick.
//
// Start-up and shutdown. The server's main program opens the world (world/worlds.h) and starts its
// networking, then calls world_service_init; world_service_shutdown runs after the simulation and the
// weather service have stopped and before networking stops. Shutdown lets the pools finish what is queued,
// then saves every dirty chunk and the atmosphere files. The worlds module reads the world template and the
// dimension definitions through its asset source: world_service_assets_source_install wires it to the
// asset store; the main program calls it before it creates or opens a world (init installs it too).
//
// Files of a dimension folder ("<world>/dimensions/<name>/"):
//   "chunks.hmr": a record log (engine/reclog.h) tagged 0e 00 40 00 00 00 (chunk format 14, chunk size 64),
//     started afresh when the tag differs, flushed by the save pass. One record per chunk, keyed by the
//     chunk position {cx, cy, cz}: the chunk's serialisation (format 14), zstd-compressed only when that is
//     strictly smaller; the record's extra word is the serialisation's length (a record whose size equals
//     it is stored raw) and its hash the FNV-1a 64 of the serialisation. A chunk whose serialisation did
//     not change is never written again.
//   "atmosphere.json": {"pollution", "greenhouse", "last_year"}, written whole through a temporary file
//     (never while a value is not finite). Read at start; one larger than SAVE_FILE_ATMOSPHERE_MAX, not a
//     JSON object, or with a value out of range (pollution or greenhouse outside 0 to the largest f32,
//     last_year not a whole number up to ATMOSPHERE_YEAR_MAX) is kept as "atmosphere.json.damaged.N" with a
//     warning, and each value it could not give keeps its default.
//   "climate.hmr": the climate store (server/climate_store.h).
//   "items.dat": the dimension's dropped items (server/items_dat.h), written whole through a temporary file
//     by the save pass when they changed and at shutdown.
//
// Serving chunks. CHUNK_REQUEST from the network worker joins the player's own request queue; serve jobs on
// the chunk pool (one thread per processor, at background priority; at most one job per thread) give the
// players with queued requests turns, one request each, so that one player's burst never delays another's
// request by more than a turn: load the chunk from the log or generate it, publish and serialise a snapshot,
// compress it once and send CHUNK_DATA to up to 8 coalesced requesters (players asking for the same chunk
// share one serve, at the first of their turns). A request for another dimension than the player's, or more
// than 96 chunks from the player's chunk on any axis, is dropped (likewise HEIGHT_REGION_REQUEST), so that a
// client cannot make the server generate and keep far-away terrain; the table of pending chunks, each
// player's queue (1024) and all queues together are bounded, and what exceeds them is dropped (the client
// asks again; a repeat of a request still queued is the same request). The tick drops the queued requests
// and deferred serves of players who are no longer connected. A client whose stream holds more than 2 MiB
// unsent is not sent more chunks: its request is deferred and served again once its backlog is at most
// 512 KiB (at most 16 re-serves per tick). A chunk whose compressed body does not fit one frame (8 MiB) is logged once
// with its position and never served again in this run.
//
// Threads and locks. The network worker runs the request callbacks; chunk-pool workers load, generate,
// serve and save; height-pool workers sample far terrain; the simulation thread runs world_service_tick.
// One world lock guards every change of the world (the tick's body, the serve step that publishes a
// snapshot, the item placement and pickup tasks around the dropped items, shutdown) and the reads of live
// cells from other threads (the move check and the spawn climb, for the few cells of a player box each: a
// move waits at most for the rest of a tick body). Lock order: the service
// lock, then the world lock, then at most one of the short leaf locks (the edit queues, the request gate,
// the pending table, the deferred list, the players cache). The tick takes the cost of a placement from the
// player records while it holds the world lock: the records must never call back into the world service.
//
// Log tag "WorldService".
#pragma once

#include "world/cell.h"
#include "world/worldgen.h"

#include <cstddef>
#include <cstdint>

// The largest "last_year" an atmosphere.json may give: no world tick reaches a later year.
constexpr uint64_t ATMOSPHERE_YEAR_MAX = 1ull << 53;

// Decodes the text of an atmosphere.json (size bytes) over the values given. True when it is a JSON object
// whose members present are all in range (an absent member keeps its value). False otherwise, with what
// (what_size bytes, may be null) saying why as the warning about a damaged file words it: a text over
// SAVE_FILE_ATMOSPHERE_MAX bytes, not JSON or not an object changes no value; a member out of range keeps
// its own value and the others are read.
bool world_service_atmosphere_parse(const char *text, size_t size, float *pollution, float *greenhouse,
                                    uint64_t *last_year, char *what, size_t what_size);

struct block_entity_action_result_t;
struct climate_map_t;
struct climate_store_t;
struct packet_block_action_t;
struct packet_block_entity_interact_t;
struct packet_item_place_t;
struct packet_item_use_t;
struct packet_layer_action_t;
struct packet_player_move_t;
struct physics_bulk_body_t;
struct server_network_t;
struct world_entry_t;

// A position in world cells.
struct world_service_position_t {
    double x;
    double y;
    double z;
};

// One dropped item stack: the cell it lies in, its place inside the cell (0..1 each; oy is the height above
// the cell's floor), the face it lies against (1 the floor, 255 placed without a face, others a wall or the
// ceiling), its orientation (0..23), its item index and count. Ids are given out from 1 at every start and
// never saved.
struct dropped_item_t {
    uint32_t id;
    int32_t x;
    int32_t y;
    int32_t z;
    float ox;
    float oy;
    float oz;
    uint8_t face;
    uint8_t orientation;
    uint16_t item;
    uint32_t count;
};

// Called by the spawn pre-generation with the chunks done and the total.
typedef void (*world_service_progress_fn)(uint64_t done, uint64_t total, void *user);

// ---- start-up, shutdown, the worlds source

// Points the worlds module's asset source at the asset store, so that new worlds come from the template
// "base:world/world" and named dimensions from their definition assets.
void world_service_assets_source_install(void);
// Checks, before anything of the world is changed on disk, that every file of every dimension the service will
// use opens as it will be used (chunks.hmr and climate.hmr for reading and writing, items.dat and atmosphere.json
// for reading) and that the server can make files in each dimension folder that exists. Each one that does not is
// told at error level, naming it and why; false when any did not (the world must not start). Changes nothing.
bool world_service_files_check(const world_entry_t *world);
// Starts the service over the open world: one record per dimension, the chunk and height pools. False for
// a null world or network, or when a lock or a pool cannot be made (the server then exits).
bool world_service_init(world_entry_t *world, server_network_t *network);
// Stops the service, saves every dirty chunk and the atmosphere files and frees everything. Safe without a
// running service.
void world_service_shutdown(void);

// ---- queries (no lock; null, 0 or false while inactive or for a dimension number past the last)

climate_map_t *world_service_climate_map_get(uint16_t dim);
climate_store_t *world_service_climate_store_get(uint16_t dim);
// The temperature, humidity, continentalness and erosion channels at the column.
bool world_service_column_noise(uint16_t dim, double x, double z, double out[4]);
// The terrain's ambient temperature (kelvin) at the point.
float world_service_ambient_temperature(uint16_t dim, double x, double y, double z);
// The analytic surface height of the column.
double world_service_surface_y(uint16_t dim, double x, double z);
bool world_service_river_at(uint16_t dim, double x, double z, double *factor, double *level);
bool world_service_river_stats(uint16_t dim, double x0, double z0, double x1, double z1,
                               worldgen_river_summary_t *summary, double longest_xz[2]);

// ---- network callbacks (the network worker)

// Always true. While active, a move into a blocked position of its dimension is raised by one cell with
// its vertical velocity cleared, in the caller's record. Reads the cells under the world lock.
bool world_service_player_move_validate(const uint8_t player_uuid[16], packet_player_move_t *move);
// Sends one DIMENSION_INFO per dimension, in order, to the player.
void world_service_dimensions_send(const uint8_t player_uuid[16]);
// CHUNK_REQUEST: answered later with CHUNK_DATA from the chunk pool.
void world_service_chunk_request(const uint8_t player_uuid[16], uint16_t dim, int32_t cx, int32_t cy, int32_t cz);
// HEIGHT_REGION_REQUEST: answered later with HEIGHT_REGION_DATA from the height pool.
void world_service_height_request(const uint8_t player_uuid[16], uint16_t dim, int32_t region_x, int32_t region_z);

// ---- chunks

// A free standing position above the terrain at the column (x, z): true with out filled. When that column is not
// dry ground (the generator puts a liquid on top of it, the sea, or the cell a player would stand in or the one
// above holds a liquid, as on a beach at the waterline), the nearest dry column on rings 8 cells apart (at most 512
// cells out) is taken instead, moving x and z by whole cells; none found keeps the column. The search reads the cells
// from the world where it holds their chunk, else from private copies read or generated for it (at most 8; past them
// the generator's column summary decides), leaving the world's chunks as they were. The climb then loads the chunks
// of the column it reads (from the log, or generated, as a player's request would), so the height is the terrain's
// also when nothing has loaded them yet, as right after the server started.
bool world_service_spawn_resolve(uint16_t dim, double x, double z, world_service_position_t *out);
// Loads or generates every chunk of the cube of the radius around the spawn's chunk ((2r + 1)³ chunks) on
// the chunk pool and returns when all exist, calling progress (may be null) about every 20 ms while the
// count changes and once at the end.
bool world_service_spawn_pregenerate(uint16_t dim, const world_service_position_t *spawn, int32_t radius,
                                     world_service_progress_fn progress, void *user);
// Compacts every dimension's chunk log; true when every compaction succeeded, false while inactive.
bool world_service_storage_compact(void);
// Whether the chunk holding the world cell is in the dimension's store.
bool world_service_chunk_resident(uint16_t dim, int32_t x, int32_t y, int32_t z);

// ---- the tick

// One world tick on the simulation thread: re-serves deferred chunk requests, then under the world lock
// applies the queued edits (every player edit, then at most 1024 of the server's bulk item spawns), runs
// the dimensions' simulation passes when simulate is set (the physics on even ticks, near players first:
// kinetic every second tick with twice the step, thermal and random ticks every fourth with four times
// the step; block-entity ticks, at most 2048 a dimension; once a second the multiblock scan and the heat
// acting on dropped items), flushes block-update broadcasts (at least 150 ms apart), collects dirty chunks
// and changed item lists for saving every 5 s and evicts settled chunks far from every player every 10 s.
// After the lock is released the items granted by item use go into the players' hands (what does not fit
// drops around the used cell), and the collected chunks are written on the chunk pool from snapshots. dt is
// the clock period in seconds; simulate is false while the simulation is frozen.
void world_service_tick(float dt, bool simulate);

// ---- edits (queued on any thread, applied by the next tick under the world lock)
//
// A player's block, layer and item-use edits name the player, who must be the sender the networking
// authenticated; reach, rate and god mode are the networking's to check before it calls. Only the server
// itself breaks whole cells, clears and fills layers: the same operations from a player are ignored. A
// player's edit of a cell outside his view (his dimension, 96 chunks around his own) is dropped unapplied. The
// chunk of a queued edit is loaded ahead of every other chunk task; an edit whose chunk is not loaded waits
// for it (a warning after 100 ticks) and is dropped after 200 ticks.

// BLOCK_ACTION of a player.
void world_service_block_action(const uint8_t player_uuid[16], uint16_t dim, const packet_block_action_t *action,
                                uint8_t god);
// LAYER_ACTION of a player.
void world_service_layer_action(const uint8_t player_uuid[16], uint16_t dim, const packet_layer_action_t *action,
                                uint8_t god);
// A player's edit that the networking refused (out of reach): the next tick sends him the cell as it is, so that
// his client drops what it predicted there. Only a cell in his view whose chunk is resident is sent; nothing is
// loaded for it.
void world_service_cell_resync(const uint8_t player_uuid[16], uint16_t dim, int32_t x, int32_t y, int32_t z);
// The same edits made by the server (scripts, commands): queued like a player's, applied by the next tick.
void world_service_block_action_sync(uint16_t dim, const packet_block_action_t *action);
void world_service_layer_action_sync(uint16_t dim, const packet_layer_action_t *action);

// ---- item use, placement and pickup (network callbacks)
//
// ITEM_USE becomes an edit of the next tick. Its reach check uses the player's position as the networking
// last accepted it (the tick's players snapshot); a player who is no longer connected uses nothing.
void world_service_item_use(const uint8_t player_uuid[16], uint16_t dim, const packet_item_use_t *use, uint8_t god,
                            double x, double y, double z);
// ITEM_PLACE and ITEM_PICKUP run as chunk-pool tasks that take the world lock around the dropped items. A stack
// is claimed under the lock before it goes into the player's hands, so that two pickups of one stack can never
// both get it.
void world_service_item_place(const uint8_t player_uuid[16], uint16_t dim, const packet_item_place_t *place,
                              uint8_t god);
void world_service_item_pickup(const uint8_t player_uuid[16], uint16_t dim, uint32_t id, uint8_t hand, uint32_t count);

// ---- dropped items (each takes the world lock; nothing while inactive or for a bad dimension)
//
// Each dimension keeps its stacks in "items.dat" in its folder (written through a temporary file, read at
// start-up): u8 version 2, u32 record count, then per record i32 x, y, z, f32 ox, oy, oz, u8 face,
// u8 orientation, u32 count and the item id as a u16 length and its bytes. A damaged file (cut short, or with
// a position in the cell or an orientation out of range) loads the records before the damage with their
// values brought into range, is kept as "items.dat.damaged.N" with a warning, and the stacks read are written
// under its name at the next save pass; one of another version or larger than SAVE_FILE_ITEMS_MAX is kept
// the same way and the dimension starts without dropped items. Records of unknown items are dropped.

// Sends the player every stack of the dimension in ITEM_SPAWN_BATCH frames of at most 128 records.
void world_service_items_send(const uint8_t player_uuid[16], uint16_t dim);
// Drops count of the item into the cell now, all or nothing: the id of the first stack touched or opened, 0
// for an unknown item, a count of 0 or a cell without room for all of them.
uint32_t world_service_item_spawn_sync(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                       uint32_t count);
// Removes the stack; false when no stack has the id.
bool world_service_item_remove_sync(uint16_t dim, uint32_t id);
// Copies the first min(count, capacity) stacks in list order; returns the dimension's stack count.
uint64_t world_service_items_get(uint16_t dim, dropped_item_t *out, uint64_t capacity);
// The stacks whose cell lies within the radius on every axis (all of them for a negative radius): copies the
// first capacity and returns how many matched.
uint64_t world_service_items_near(uint16_t dim, int32_t x, int32_t y, int32_t z, int32_t radius, dropped_item_t *out,
                                  uint64_t capacity);

// ---- world access for scripts and the console
//
// Two families of single-cell operations. Those named world_service_block_ (and the other plain ones below)
// take the world lock themselves and load the cell's chunk when it is not resident (unless noted); they are
// for threads outside the world tick: console sessions, script modules, the network worker. Those named
// world_service_sim_ take no lock and never load: they act on resident chunks only and are for code that
// already runs under the world lock, the block-entity callbacks and so the entity scripts. Every operation
// answers false, 0 or null at once while the service is not running or for a dimension number past the last.
//
// The world lock is not recursive. A locking operation called by a thread that holds it (a script binding
// reached from inside a block-entity callback or the world tick) refuses with an error line instead of
// deadlocking; script bindings check world_service_lock_held first and raise WORLD_SERVICE_LOCK_HELD_ERROR.

// The Lua error of a locking world operation called with the world lock held; %s names the operation.
constexpr const char *WORLD_SERVICE_LOCK_HELD_ERROR =
    "%s: the world lock is held here (inside a block-entity callback or the world tick); use the ctx methods";

// A cell as scripts see it. Fields not filled are zero.
struct block_read_t {
    uint8_t empty;        // the main content is empty for the dimension
    uint16_t dimension;   // dimension number
    uint16_t block;       // cell word bits 0-15
    uint8_t shape;        // bits 16-23
    uint16_t color;       // bits 30-42
    uint8_t fill;         // bits 51-58 as stored (0 means full)
    uint8_t phase;        // bits 62-63
    uint8_t orientation;  // bits 24-29
    uint8_t has_dynamics; // the cell has a dynamics record
    uint16_t burning_block;
    float burn_time;   // seconds left of the portion burning
    float temperature; // kelvin
    float pressure;    // Pa
    float mass;
    uint8_t strata_count;
    cell_stratum_t strata[CELL_STRATA_MAX];
    uint8_t gas_count;
    uint8_t vacuum; // bit 0 of the gas record's flags
    cell_gas_entry_t gases[8];
};

// True when the calling thread holds the world lock.
bool world_service_lock_held(void);

bool world_service_block_read(uint16_t dim, int32_t x, int32_t y, int32_t z, block_read_t *out);
// Fills up to count records from y_top downward (only empty, dimension, word fields and strata), stopping at
// the first cell whose chunk is not resident; no loading. Returns how many were filled.
uint32_t world_service_column_read(uint16_t dim, int32_t x, int32_t y_top, int32_t z, uint32_t count,
                                   block_read_t *out);
// BLOCK_PHYSICS_QUERY: answered with BLOCK_PHYSICS_RESPONSE from a chunk-pool task (the network worker never
// waits for the world lock); a cell that is empty or not resident answers zeros beside its coordinates.
void world_service_block_physics_query(const uint8_t player_uuid[16], uint16_t dim, int32_t x, int32_t y, int32_t z);
// False for a cell without a block and for a temperature the physics does not hold (physics_temperature_held).
bool world_service_block_set_temperature(uint16_t dim, int32_t x, int32_t y, int32_t z, float kelvin);
// The colour's low 13 bits replace cell word bits 30-42; false for a cell without a block.
bool world_service_block_set_color(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t color);
// Sets the cell burning (fuel 0: any fuel it offers).
bool world_service_block_ignite(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t fuel);
bool world_service_block_extinguish(uint16_t dim, int32_t x, int32_t y, int32_t z); // no loading
bool world_service_block_wet(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t liquid);
bool world_service_block_dry(uint16_t dim, int32_t x, int32_t y, int32_t z); // no loading
// The wet liquid of the cell; false when dry (no loading).
bool world_service_block_wet_state(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t *out_block);
// The burning block and the seconds left; false when not burning (no loading).
bool world_service_block_burn_state(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t *out_block,
                                    float *out_time);
// Replaces the cell's gas list (at most 8 distinct entries) and wakes the cell.
bool world_service_block_set_gases(uint16_t dim, int32_t x, int32_t y, int32_t z, const cell_gas_entry_t *entries,
                                   uint8_t count);
// Adds 1..65535 units of gas at the temperature (kelvin; 0 or below: the cell's own; false for NaN or above
// PHYSICS_TEMPERATURE_MAX).
bool world_service_block_gas_add(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t amount,
                                 float temperature);
// Gas that leaves into the open air: its pollution and greenhouse effect only. False for block 0, the
// dimension's medium or amount 0.
bool world_service_gas_vent(uint16_t dim, uint16_t gas, uint64_t amount);
// One random tick of the cell now; true whenever it ran.
bool world_service_block_random_tick(uint16_t dim, int32_t x, int32_t y, int32_t z);
bool world_service_block_body(uint16_t dim, int32_t x, int32_t y, int32_t z, physics_bulk_body_t *out);
// 0 not subject to gravity, 1 supported, 2 unsupported; reach (may be null) gets the support reach.
uint8_t world_service_block_support(uint16_t dim, int32_t x, int32_t y, int32_t z, uint8_t *reach);
bool world_service_block_bulk_level(uint16_t dim, int32_t x, int32_t y, int32_t z);
bool world_service_block_bulk_transition(uint16_t dim, int32_t x, int32_t y, int32_t z);
// Fires the action at the cell as if a player held the item (id or null / empty for none).
bool world_service_action_fire(uint16_t dim, const char *action_id, int32_t x, int32_t y, int32_t z,
                               const char *held_item_id);

// ---- block entities and multiblocks

// BLOCK_ENTITY_INTERACT from the network worker (reach already checked, except for closing): queued and
// applied by the next world tick. Ops: 0 open (using the held item first), 1 close, 2 take from a container
// slot into the hand, 3 put from the hand into a container slot, 4 named action. An interaction with a cell
// outside the player's view is dropped.
void world_service_block_entity_interact(const uint8_t player_uuid[16], uint16_t dim,
                                         const packet_block_entity_interact_t *body);
// Forgets the player's open view (a client disconnected): queued like his interactions, after them.
void world_service_block_entity_watch_drop(const uint8_t player_uuid[16]);
// Runs a named action without a player; give (may be null) gets what the entity gives. False for a missing or
// empty name or when no entity handled it.
bool world_service_block_entity_action(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *action,
                                       const char *argument, block_entity_action_result_t *give);
// Uses count of the item on the entity; the count consumed (handled, may be null, says whether it took it).
uint32_t world_service_block_entity_use(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                        uint32_t count, uint8_t *handled);
// Tries to form the multiblock whose master is the cell; reason (may be null) gets why not. True at once
// when the cell's entity already belongs to a formed multiblock.
bool world_service_block_multiblock_form(uint16_t dim, int32_t x, int32_t y, int32_t z, char *reason, size_t size);
// The entity's view as JSON text (mem_free it), {"type":"...","opaque":true} for an unregistered type, null
// without an entity.
char *world_service_block_entity_view_alloc(uint16_t dim, int32_t x, int32_t y, int32_t z);
// Applies JSON text to the entity through its type; the watchers get the new view.
bool world_service_block_entity_apply(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *json);

// ---- operations for code under the world lock (entity scripts): no lock, no loading

bool world_service_sim_block_read(uint16_t dim, int32_t x, int32_t y, int32_t z, block_read_t *out);
bool world_service_sim_temperature_set(uint16_t dim, int32_t x, int32_t y, int32_t z, float kelvin);
bool world_service_sim_gas_add(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t gas, uint32_t amount,
                               float temperature);
bool world_service_sim_gas_vent(uint16_t dim, uint16_t gas, uint64_t amount);
// Queues a layer of the block into the lowest empty height slot of a cell that takes layers; false when
// every slot is full.
bool world_service_sim_layer_add(uint16_t dim, int32_t x, int32_t y, int32_t z, uint16_t block, float temperature);
// Spreads the items around the cell; returns the count (0 for an unknown item or count 0).
uint32_t world_service_sim_item_spawn(uint16_t dim, int32_t x, int32_t y, int32_t z, const char *item_id,
                                      uint32_t count);
// The cell's block entity, or null. Valid until the next change of the chunk's entities.
chunk_block_entity_t *world_service_sim_entity_get(uint16_t dim, int32_t x, int32_t y, int32_t z);
// Marks the entity changed (watchers get a view; the chunk is saved), and awake when wake is set.
bool world_service_sim_entity_touch(uint16_t dim, int32_t x, int32_t y, int32_t z, uint8_t wake);
// Sets the state byte of the formed multiblock whose master is the cell (MULTIBLOCK_STATE when it changed).
bool world_service_sim_multiblock_state_set(uint16_t dim, int32_t x, int32_t y, int32_t z, uint8_t state);
