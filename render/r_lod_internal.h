// Far terrain's bookkeeping that needs no GPU work: frustum planes and their tests, the far-terrain slots with
// their hashed index, the choice of each slot's detail level, the height-region spiral with its column marks, and
// the per-frame selection and far-to-near order of the slots to draw.
//
// The far-terrain state of the render session holds these records and calls these functions on the main thread;
// none of them locks, allocates behind the caller's back or keeps hidden state. Tables that a server's data can
// grow (slots, column marks, the re-request queue) have hard caps: past them an insert is refused, and the column
// marks first drop what no longer matters (marks whose deadline has passed and columns beyond the keep radius).
//
// Matrices are 16 f32, column-major (column j at 4 j .. 4 j + 3), transforming column vectors; depth runs 0..1.
#pragma once

#include "client/gpu_memory.h"
#include "world/cell.h"

#include <cstdint>

// ---- frustum ------------------------------------------------------------------------------------------------

// Extracts the six planes (a, b, c, d) of a view-projection's frustum from its rows: 0 left, 1 right, 2 bottom,
// 3 top, 4 near, 5 far, each normalised so that (a, b, c) has length 1 (when that length is above 0). A point p is
// inside a plane when a px + b py + c pz + d >= 0. Returns m.
const float *r_frustum_extract(const float m[16], float planes[6][4]);
// True when the sphere lies wholly outside one of the planes.
bool r_frustum_sphere_out(const float planes[6][4], float x, float y, float z, float radius);
// True when the axis-aligned box lies wholly outside one of the planes (its corner farthest along the plane's
// normal is outside).
bool r_frustum_box_out(const float planes[6][4], const float min[3], const float max[3]);

// ---- slots --------------------------------------------------------------------------------------------------

constexpr uint32_t R_LOD_MESHES_MAX = 8;
constexpr uint32_t R_LOD_LEVELS = 6;
// Most far-terrain slots held at once, and the index table that goes with them.
constexpr uint32_t R_LOD_SLOTS_MAX = 1u << 17;
constexpr uint32_t R_LOD_SLOTS_FIRST = 256;
constexpr uint32_t R_LOD_INDEX_FIRST = 512;
// Radius of a chunk's bounding sphere (half the diagonal of a 64-cell cube).
constexpr float R_LOD_CHUNK_RADIUS = 55.425625f;

// One material mesh of a far-terrain slot on the GPU.
struct r_lod_mesh_t {
    int16_t material; // the mesher stream it came from
    VkBuffer vertex_buffer;
    gpu_allocation_t *vertex_allocation;
    VkBuffer index_buffer;
    gpu_allocation_t *index_allocation;
    uint32_t index_count;
};

struct r_lod_slot_t {
    int32_t x, y, z;
    int16_t dimension;
    uint8_t installed_level; // level of the meshes held, 0 none
    uint8_t wanted_level;    // level the slot should show, 0 hidden
    uint8_t remesh;          // new data arrived or a neighbour changed
    uint8_t in_flight;       // a mesh job is running for it
    uint8_t synthetic;       // the data came from a height region
    uint8_t visible;         // drawn this frame
    float distance_sq;       // from the camera, for the draw order
    uint8_t mesh_count;      // 0..R_LOD_MESHES_MAX
    r_lod_mesh_t meshes[R_LOD_MESHES_MAX];
};

// Open-addressing index over the slot array: entries hold slot index + 1 (0 empty), probed linearly from the hash
// of the slot's key; rebuilt at twice the size when count x 3 + 3 reaches capacity x 2.
struct r_lod_index_t {
    uint32_t *table;
    uint32_t capacity; // power of two, 0 before the first insert
    uint32_t count;
};

// The slot array (grown by doubling from R_LOD_SLOTS_FIRST, at most R_LOD_SLOTS_MAX) and its index. Removal moves
// the last slot into the hole, so slot order is not stable.
struct r_lod_slots_t {
    r_lod_slot_t *items;
    uint32_t count;
    uint32_t capacity;
    r_lod_index_t index;
};

// The key of a slot: (y << 20) ^ (x << 40) ^ z ^ (dimension << 56) over 64-bit values of the coordinates.
uint64_t _r_lod_slot_key(int32_t x, int32_t y, int32_t z, int16_t dimension);
// The SplitMix64 finaliser: add 0x9E3779B97F4A7C15, then two xor-shift-multiply rounds and a last xor-shift.
uint64_t _r_lod_hash(uint64_t key);

// The slot at the position in the dimension, or -1.
int32_t _r_lod_slot_find(const r_lod_slots_t *slots, int32_t x, int32_t y, int32_t z, int16_t dimension);
// The slot at the position, created zeroed with its position and dimension when there is none; -1 when the array
// or the index cannot grow or R_LOD_SLOTS_MAX slots are held.
int32_t _r_lod_slot_find_or_create(r_lod_slots_t *slots, int32_t x, int32_t y, int32_t z, int16_t dimension);
// Gives the slot's meshes to release (when not null; each once), clears its index entry, moves the last slot into
// its place and re-inserts the index cluster after the freed entry.
void _r_lod_slot_remove(r_lod_slots_t *slots, uint32_t slot, void (*release)(r_lod_mesh_t *mesh, void *user),
                        void *user);
// Frees the array and the index (not the meshes) and zeroes the record.
void _r_lod_slots_free(r_lod_slots_t *slots);

// ---- mesh dispatch ------------------------------------------------------------------------------------------

// Most mesh jobs one update dispatches, and so the most candidates of each kind it can use.
constexpr uint32_t R_LOD_DISPATCH_MAX = 16;

// Slots waiting for a mesh job, by kind (0 synthetic, 1 real data), each list nearest first (squared 3D distance
// from the camera chunk, ties in slot order): at most R_LOD_DISPATCH_MAX of each.
struct r_lod_candidates_t {
    uint32_t slot[2][R_LOD_DISPATCH_MAX];
    int64_t distance[2][R_LOD_DISPATCH_MAX];
    uint32_t count[2];
};

// Collects the candidates in one pass over the slots: not in flight, wanted level not 0 and either different from
// the installed level or remesh set; a real-data slot only while its horizontal Chebyshev distance + 1 is less
// than the nearest pending disk read.
void _r_lod_candidates_collect(const r_lod_slots_t *slots, int32_t cx, int32_t cy, int32_t cz, int32_t nearest_load,
                               r_lod_candidates_t *out);

// ---- detail level -------------------------------------------------------------------------------------------

// The level of a slot at 3D Chebyshev chunk distance t for full-detail render distance r: 0 when t < r - 1, else
// the smallest L in 1..6 with t < 2^L r, 6 at most.
uint8_t _r_lod_level(int32_t t, int32_t r);
// The level a slot should show given the level it holds: the band's level, except that a held level equal to the
// level one chunk nearer or farther is kept (one chunk of hysteresis at every band edge).
uint8_t _r_lod_level_choose(int32_t t, int32_t r, uint8_t installed);

// ---- column marks -------------------------------------------------------------------------------------------

constexpr uint8_t R_LOD_MARK_EMPTY = 0;
constexpr uint8_t R_LOD_MARK_REQUESTED = 1; // requested or resolved
constexpr uint8_t R_LOD_MARK_SEEDED = 2;    // seeded from the disk index
constexpr uint64_t R_LOD_MARK_FOREVER = ~uint64_t{0};
constexpr uint32_t R_LOD_MARKS_FIRST = 1024;
// Most columns marked at once; the table then holds at most twice as many entries.
constexpr uint32_t R_LOD_MARKS_MAX = 1u << 18;

struct r_lod_mark_t {
    uint64_t key;      // column key, meaningful when state is not empty
    uint64_t deadline; // monotonic ms
    uint8_t state;
};

// Open-addressing table of column marks keyed by (x << 32) | (u32) z, probed linearly from
// (key x 0x9E3779B97F4A7C15) >> 33; doubles when count x 3 + 3 reaches capacity x 2. When R_LOD_MARKS_MAX
// columns are marked, an insert first drops marks whose deadline has passed and columns farther than keep_radius
// (Chebyshev) from the keep centre, and is refused when that frees nothing.
struct r_lod_marks_t {
    r_lod_mark_t *entries;
    uint32_t capacity; // power of two, 0 before the first insert
    uint32_t count;
    int32_t keep_x, keep_z; // centre and radius of the columns that matter (set by the far-terrain update)
    int32_t keep_radius;
};

uint64_t _r_lod_column_key(int32_t x, int32_t z);
int32_t _r_lod_column_x(uint64_t key);
int32_t _r_lod_column_z(uint64_t key);
// The mark of the column, or null.
const r_lod_mark_t *_r_lod_mark_get(const r_lod_marks_t *marks, uint64_t key);
// Marks the column: a new mark takes the deadline and state; an existing one keeps a later or equal deadline with
// its state and takes an earlier one together with the new state. False when the table cannot grow.
bool _r_lod_mark(r_lod_marks_t *marks, uint64_t key, uint64_t deadline, uint8_t state, uint64_t now_ms);
// Sets the mark's deadline and state whatever they were (an unmarked column is marked). False as _r_lod_mark.
bool _r_lod_mark_set(r_lod_marks_t *marks, uint64_t key, uint64_t deadline, uint8_t state, uint64_t now_ms);
// Deletes the column's mark with backward-shift deletion; false when it had none.
bool _r_lod_mark_delete(r_lod_marks_t *marks, uint64_t key);
// Empties the table, keeping its storage.
void _r_lod_marks_clear(r_lod_marks_t *marks);
void _r_lod_marks_free(r_lod_marks_t *marks);

// ---- height-region spiral -----------------------------------------------------------------------------------

// Steps in ring n of the spiral: 1 for ring 0, else 8 n.
uint32_t _r_lod_ring_steps(uint32_t ring);
// The column of step s of ring n around (cx, cz): with q = s / (2n) and k = s mod (2n), q 0 walks the north edge
// from (cx - n, cz - n) eastward, q 1 the east edge southward, q 2 the south edge westward, q 3 the west edge
// northward.
void _r_lod_spiral_pos(int32_t cx, int32_t cz, uint32_t ring, uint32_t step, int32_t *x, int32_t *z);

constexpr uint32_t R_LOD_REQUESTS_PER_SECOND = 256;
constexpr uint32_t R_LOD_REQUESTS_PER_UPDATE = 16;
constexpr uint32_t R_LOD_HEIGHT_JOBS_MAX = 32;
constexpr uint32_t R_LOD_SPIRAL_EXAMINED_MAX = 1024;
constexpr uint64_t R_LOD_REQUEST_HOLD_MS = 10000;
constexpr uint64_t R_LOD_SPIRAL_REST_MS = 10000;
// Most column keys waiting for a height request again.
constexpr uint32_t R_LOD_REREQUEST_MAX = 1u << 16;

// Asks the server for the height region of a column; false when the request is refused.
typedef bool (*r_lod_height_request_fn)(void *user, uint16_t dimension, int32_t x, int32_t z);

// The heightmap spiral and what it owns: the column marks and the re-request queue.
struct r_lod_spiral_t {
    uint8_t active;
    uint16_t dimension;
    int32_t centre_x, centre_z;
    uint32_t ring;
    uint32_t step;
    uint64_t finished_ms;  // when the walk passed the last ring, 0 while walking
    uint64_t window_ms;    // start of the current one-second window
    uint32_t window_count; // requests in that window
    r_lod_marks_t marks;
    uint64_t *rerequest; // column keys waiting for a request, served from the end
    uint32_t rerequest_count;
    uint32_t rerequest_capacity;
};

// Appends a column key to the re-request queue (grown by doubling from 256, at most R_LOD_REREQUEST_MAX); false
// when it is full or cannot grow.
bool _r_lod_rerequest_push(r_lod_spiral_t *spiral, uint64_t key);
// One update of the spiral (far distance W >= 1): re-initialises on a new dimension (emptying the marks and the
// queue) or a moved centre column, serves the re-request queue, then walks rings 0..W requesting every column
// whose mark has no future deadline, within the limits (256 requests per second, none while 32 height jobs are in
// flight, 16 per update, 1024 positions examined); a refused request stops the pass and its step is tried again
// next time. 10 s after the walk passed ring W it starts again at ring 0. Returns the number of requests made.
uint32_t _r_lod_spiral_update(r_lod_spiral_t *spiral, uint16_t dimension, int32_t cx, int32_t cz, int32_t far_distance,
                              uint64_t now_ms, uint32_t height_jobs, r_lod_height_request_fn request, void *user);
void _r_lod_spiral_free(r_lod_spiral_t *spiral);

// ---- drawing ------------------------------------------------------------------------------------------------

// The drawing fields of the far-terrain state.
struct r_lod_draw_t {
    float planes[6][4];
    float camera[3];
    uint32_t *order; // slot indices, far to near
    uint32_t order_count;
    uint32_t order_capacity;
    int32_t floor_y; // lowest block y of a drawable slot
    uint8_t floor_valid;
    uint8_t heightmap_tint; // "graphics.lod_heightmap_tint"
    uint8_t level_tint;     // "graphics.lod_level_tint"
};

// Side mask that opens every direction (no side test).
constexpr uint32_t R_LOD_SIDES_ALL = 0x3F;

struct r_lod_prepare_t {
    const float *view_proj; // absolute view-projection
    float camera[3];        // camera position
    chunk_pos_t camera_chunk;
    int32_t near_radius; // full-detail render distance g
    uint32_t side_mask;  // open directions of cave culling, 0x3F: no side test
    uint8_t active;      // far terrain is active and its distance is above 0
    uint8_t heightmap_tint;
    uint8_t level_tint;
};

// Selects this frame's far-terrain slots: the floor is invalidated, the order emptied and the camera stored; when
// active, every drawable slot (installed level, meshes and wanted level all non-zero) lowers the floor, is left out
// when the full-detail chunk covers it (within g, and its chunk slot holds a mesh: r_chunk_slot_ready) or when it
// lies only on sides the mask does not open, and becomes visible when its chunk sphere is inside the frustum; the
// visible slots are ordered far to near.
// False when the order cannot grow (nothing is then visible).
bool _r_lod_draw_prepare(r_lod_draw_t *draw, r_lod_slots_t *slots, const r_lod_prepare_t *args);
// Every slot's visible flag cleared and the order emptied.
void _r_lod_draw_hide(r_lod_draw_t *draw, r_lod_slots_t *slots);
// Order of the draw list: the larger squared distance first (-1), 1 when a's is smaller, 0 when equal.
int _r_lod_order_cmp(const r_lod_slot_t *a, const r_lod_slot_t *b);
// The draw flags of a slot: the caller's, | 2 for a synthetic slot with the heightmap tint, | the installed level
// << 2 (masked 0x1C) with the level tint.
uint32_t _r_lod_draw_flags(const r_lod_slot_t *slot, uint32_t flags, uint8_t heightmap_tint, uint8_t level_tint);
// Writes a slot's 128-byte push block: the caller's block with the camera-relative slot origin (computed in double
// precision) at bytes 64..75 and the flags at 76..79.
void _r_lod_push_fill(uint8_t out[128], const uint8_t block[128], const r_lod_slot_t *slot, const float camera[3],
                      uint32_t flags);
// The far plane for far terrain: (min(distance, 64) + 2) x 64 when active and the distance is above 0, else 0.
float _r_lod_far_plane(uint8_t active, int32_t lod_distance);
// Frees the order and zeroes the record.
void _r_lod_draw_free(r_lod_draw_t *draw);
