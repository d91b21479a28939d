// Multiblock patterns: structures of several cells that the game treats as one machine once built.
//
// A pattern is a JSON asset under a namespace's "multiblocks/" folder; its id is the asset key, unchanged
// (base:multiblocks/furnace). It names a master block and lays out, layer by layer, the blocks and the
// required empty cells around it; the arrangement may be turned in 90° steps about the vertical axis.
// The patterns live in the registry "multiblock" (65536 indices), rebuilt at start and after every
// "assets:load_finished"; a pattern that cannot be read keeps its previous definition.
//
// Pattern document:
//   "master"       non-empty string, required: the master block id;
//   "layers"       array, required: horizontal layers from the lowest up, each an array of row strings;
//                  row index = z, character index within a row = x;
//   "key"          object, required: one-character symbol -> a block text, or {"block", "fill"} where
//                  "fill" is "full" (default: the cell must be a whole cell) or "any";
//   "rotations"    "yaw" (default, four rotations) or "none" (one);
//   "formed_model", "lit_model": model ids of the formed and lit structure;
//   "lit_flame"    array of at least three numbers: x, y, z and a fourth value (1 when absent).
// A block text of "master", "empty" or "any" gives that kind; anything else names blocks: a block id, a
// template id (all its variants), "#" and a "blocks" tag, or "*" for any solid block. The symbols " "
// (any) and "_" (empty) are implied when the key does not define them. A pattern has exactly one master
// cell, at most MULTIBLOCK_CELLS_MAX claimed cells, each at most MULTIBLOCK_REACH_MAX cells from the master
// on every axis, and at most MULTIBLOCK_KEYS_MAX key entries.
//
// Matching asks the caller about each world cell through a probe callback (what the cell holds, whether it
// is empty, a whole cell, solid). The block sets of the keys are rebuilt from the block registry and the
// tags on the first match after each rescan.
//
// Concurrency: one module mutex serialises rescans, key expansion, matching, cell listing,
// multiblocks_master_is and readers between multiblocks_lock and multiblocks_unlock. The probe callback
// runs with that mutex held and must not call back into this module. Lock order: the module mutex before
// the multiblock registry's, the block registry's and the asset store's own mutexes.
//
// Lifetimes: definitions that a rescan replaces or drops are retired by the registry and released after the
// rescan has let go of the module mutex (see content/registry.h), so a definition read under the lock stays
// valid while the lock is held; outside it, only inside the reclaim read section it was looked up in. A
// definition's key block sets change on the first match after a rescan, so read them only under the lock.
//
// Every operation answers 0, false or null for null arguments and before init. Messages use the tag
// "Multiblocks".
#pragma once

#include <cstddef>
#include <cstdint>

struct registries_t;
struct registry_t;

constexpr uint32_t MULTIBLOCK_INDEX_SPACE = 65536;
// Key entries of one pattern at most, the implied " " and "_" included.
constexpr uint32_t MULTIBLOCK_KEYS_MAX = 64;
// Claimed cells (every cell but those of kind any, the master included) of one pattern at most.
constexpr uint32_t MULTIBLOCK_CELLS_MAX = 1024;
// Largest offset from the master on any axis.
constexpr int32_t MULTIBLOCK_REACH_MAX = 63;
// Patterns with the same master block that one match tries at most.
constexpr uint32_t MULTIBLOCK_CANDIDATES_MAX = 32;
// Block indices a probe can report for one cell.
constexpr uint32_t MULTIBLOCK_PROBE_BLOCKS_MAX = 16;
// Block indices one key's block set gathers at most (also the tag members read).
constexpr uint32_t MULTIBLOCK_BLOCK_SET_MAX = 512;

enum multiblock_kind_t : uint8_t {
    MULTIBLOCK_KIND_ANY = 0,    // whatever the cell holds; never stored as a cell
    MULTIBLOCK_KIND_EMPTY = 1,  // the cell must hold nothing
    MULTIBLOCK_KIND_BLOCK = 2,  // the cell must hold the key's blocks
    MULTIBLOCK_KIND_MASTER = 3, // the master cell
};

// One key symbol.
struct multiblock_key_t {
    char symbol;
    uint8_t kind;        // multiblock_kind_t
    uint8_t fill;        // 1: the cell must be a whole cell; 0: any
    uint8_t any_solid;   // 1 when the key names "*"
    const char *block;   // interned block text as written; null for kinds any, empty and master
    uint16_t *block_set; // sorted block indices the key accepts; owned, built on the first match
    uint16_t block_set_count;
};

// A claimed cell of the unrotated pattern: its offset from the master cell and its key entry.
struct multiblock_pattern_cell_t {
    int8_t dx;
    int8_t dy;
    int8_t dz;
    uint8_t key;
};

// A registered pattern. Ids are interned; null means none.
struct multiblock_def_t {
    const char *id;           // the asset key
    const char *master;       // the master block id
    const char *formed_model; // "formed_model"
    const char *lit_model;    // "lit_model"
    float lit_flame[4];       // "lit_flame"; zeros when absent
    uint8_t rotations;        // 1: yaw (four rotations); 0: none (one)
    multiblock_key_t *keys;   // owned
    uint8_t key_count;
    multiblock_pattern_cell_t *cells; // owned; the master cell included, cells of kind any not stored
    uint16_t cell_count;
};

// A world cell that a pattern claims.
struct multiblock_cell_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t kind; // multiblock_kind_t of its key
};

// What the caller's probe reports about one world cell. The match zeroes it before each call.
struct multiblock_probe_t {
    uint8_t empty; // the cell holds nothing
    uint8_t full;  // the cell is a whole cell
    uint8_t solid; // what it holds is solid
    uint16_t blocks[MULTIBLOCK_PROBE_BLOCKS_MAX];
    uint8_t block_count; // read as at most MULTIBLOCK_PROBE_BLOCKS_MAX
};

// The failed cell of the match attempt that got furthest.
struct multiblock_mismatch_t {
    const char *pattern; // the pattern id; null when no attempt failed on a cell
    int32_t x;
    int32_t y;
    int32_t z;
    uint8_t kind;        // the expected kind
    const char *block;   // the key's block text, or null
    uint8_t fill;        // the key's fill
    uint8_t unavailable; // 1 when the probe could not examine the cell
};

// Fills the probe for the cell (x, y, z); false when the cell cannot be examined (its chunk is not
// loaded). Called with the module mutex held.
typedef bool (*multiblock_probe_fn)(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *probe);

// Creates the module mutex, the registry "multiblock" through the set's add, listens for
// "assets:load_finished" and runs the first rescan. False when the table is null, the mutex or the
// registry cannot be made. True at once when already running.
bool multiblock_registry_init(registries_t *registries);
// Stops listening, waits for queued events, forgets the registry (the set destroys it) and destroys the
// mutex.
void multiblock_registry_shutdown(void);
// The registry, or null.
registry_t *multiblocks_registry_get(void);

// Turns the offset (dx, dz) by rotation & 3 quarter turns: 0 (dx, dz), 1 (-dz, dx), 2 (-dx, -dz),
// 3 (dz, -dx).
void multiblock_rotate(uint8_t rotation, int32_t dx, int32_t dz, int32_t *out_x, int32_t *out_z);
// Whether some registered pattern has that block as its master.
bool multiblocks_master_is(const char *block_id);

// Tests the patterns whose master is the block (in index order, at most MULTIBLOCK_CANDIDATES_MAX), each in
// its rotations, around the master cell (x, y, z) through the probe. The first full match writes its
// pattern id, rotation and claimed cells (master excluded, at most capacity) and returns the cell count; a
// match needs at least one cell besides the master. 0 when nothing matched; then mismatch (may be null)
// describes the failed cell of the attempt that accepted the most cells (the later one on a tie).
uint32_t multiblocks_match(const char *master_block_id, int32_t x, int32_t y, int32_t z, multiblock_probe_fn probe,
                           void *user, const char **out_pattern, uint8_t *out_rotation, multiblock_cell_t *out_cells,
                           uint32_t capacity, multiblock_mismatch_t *mismatch);
// The world cells the pattern claims when formed in that rotation around the master cell (master
// excluded), at most capacity; 0 for an unknown pattern or when the cells do not fit.
uint32_t multiblocks_cells_get(const char *pattern_id, uint8_t rotation, int32_t x, int32_t y, int32_t z,
                               multiblock_cell_t *out_cells, uint32_t capacity);

// Take and release the module mutex, for readers of definitions (the renderer's models).
void multiblocks_lock(void);
void multiblocks_unlock(void);
// The pattern, for a caller that holds the lock; null when unknown.
const multiblock_def_t *multiblocks_def_get_locked(const char *pattern_id);
