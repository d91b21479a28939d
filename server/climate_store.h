// Climate store: the climates of a dimension's climate cells, fixed the first time they are needed.
//
// The climate map (world/climate.h) chooses a climate for every climate cell (64 × 64 columns) from the
// seed, the worldgen and the climate definitions; when any of those change the map chooses differently.
// The store keeps the first choice: the first time a region of 32 × 32 climate cells is needed its
// climates are computed from the map and saved in the dimension's "climate.hmr"; from then on the region
// is read from the file. A region never changes once it is in the store, so callers read the cells it
// returns without a lock until the store is destroyed.
//
// Addressing: climate cell (cx, cz) = (floor(x / 64), floor(z / 64)) of a world column; region (rx, rz) =
// (floor(cx / 32), floor(cz / 32)); the cell's index in its region is (cx − 32 rx) + 32 (cz − 32 rz).
//
// "climate.hmr" is a record log (engine/reclog.h) with the 4-byte tag 43 4C 01 20, started afresh when its
// format is unknown. One record per region, keyed {rx, 0, rz}, stored uncompressed with the FNV-1a 64 hash
// of its payload:
//   u8 palette count n (1..255); n × {u16 byte length, the climate id's bytes}; 1024 bytes, the palette
//   index of each cell in index order.
// The palette lists the cells' climate ids in order of first appearance; a 256th distinct id is written
// as index 0. Reading maps each id to its climate index (0, the default climate, for an unknown or empty
// id) and a cell whose palette index is n or more to 0. A payload that is empty or whose palette or cells
// run past its end is invalid: its record is removed and the region computed afresh.
//
// A region whose save fails (the log turned read-only: a disk that was full, say) stays in memory and is listed; once
// a compaction makes the log writable again (climate_store_compact_if_due, climate_store_final_save) the listed
// regions are written, so that a moment without disk space costs no region its first choice.
//
// Concurrency. The simulation thread (weather, the physics' climate offset) and the world service's
// workers use a store at once. One mutex guards the region table only; reading, computing and saving a
// region run outside it (the record log serialises its own file access). Two threads that miss the same
// region both compute it and may both save it; one region wins the insertion. Log tag "ClimateStore".
#pragma once

#include <cstdint>

struct climate_map_t;
struct climate_store_t;

// Cells of a region per axis, and in all.
constexpr int32_t CLIMATE_STORE_REGION_SIZE = 32;
constexpr uint32_t CLIMATE_STORE_REGION_CELLS = 1024;

// Decodes a region's record payload (size bytes) into its 1024 climate indices; false when it is invalid
// (empty, or its palette or cells run past its end), and cells may then hold part of it.
bool climate_store_payload_read(const uint8_t *bytes, uint64_t size, uint16_t cells[CLIMATE_STORE_REGION_CELLS]);
// The record payload of a region's climate indices in a new buffer (free with mem_free) and its size; null
// when memory runs out.
uint8_t *climate_store_payload_write_alloc(const uint16_t cells[CLIMATE_STORE_REGION_CELLS], uint64_t *out_size);

// A store over "<folder>/climate.hmr". Null for a null folder, out of memory or when the mutex cannot be
// made. When the file cannot be opened, warns "Could not open '%s'; climate cells run without persistence"
// and returns a store that keeps regions in memory only.
climate_store_t *climate_store_create(const char *folder);
// Why the store's file could not be opened (an errno value, such as EISDIR or EACCES), or 0 when it is open.
int climate_store_file_error(const climate_store_t *store);
// Closes the file and frees every region; null is ignored.
void climate_store_destroy(climate_store_t *store);
// Compacts the store's file when reclog_compact_due says so: it has outgrown the bound the record log keeps it to at
// open, so that it stays within that bound while the server runs, or a failed write made it read-only and its retry
// is due, so that it comes back once the disk has room. Then, while the file takes saves, writes the regions whose
// saves failed (a region is kept in memory whatever becomes of its save). The compaction holds the file while it
// rewrites it: call this from a worker, never from the simulation thread. True when the file was compacted.
bool climate_store_compact_if_due(climate_store_t *store);
// At the stop, before the store is destroyed and after its last user has stopped: a file that a failed write made
// read-only is compacted once more, whatever the retry's spacing, and the regions whose saves failed are written.
// True when every region of the store is saved (also for a store without a file, which saves nothing).
bool climate_store_final_save(climate_store_t *store);

// The region's 1024 climate indices (borrowed until the store is destroyed), or null for a null store or
// map, or when memory runs out.
const uint16_t *climate_store_region_get(climate_store_t *store, climate_map_t *map, int32_t region_x,
                                         int32_t region_z);
// The climate index of a climate cell: from its region when the store can give it, else the map's own
// choice; 0 when there is neither.
uint16_t climate_store_cell_get(climate_store_t *store, climate_map_t *map, int32_t cell_x, int32_t cell_z);
// The climate temperature offset (kelvin) at the world column: the world model's blend over the
// surrounding climate cells, read through the store. 0 for a null or empty map.
float climate_store_temperature_offset(climate_store_t *store, climate_map_t *map, int32_t x, int32_t z);
