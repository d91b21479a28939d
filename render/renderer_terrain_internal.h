// The world renderer's terrain bookkeeping that needs no GPU: cave culling, dirty-brick marking with the sky-roof
// scout, and the sun shadow cascades' extents and light matrices.
//
// These functions work on small records of their own rather than on the render session's slots, so that each
// rule can be run and checked without a session: the session code copies what a walk needs out of its slots (and
// the results back), and hands the marking code a finder that points into a slot's fields.
//
// Bricks. A chunk's 64 bricks of 16 x 16 x 16 cells are numbered (x >> 4) + 4 (z >> 4) + 16 (y >> 4) over the
// chunk-local cell coordinates; brick b covers x from 16 (b mod 4), z from 16 ((b / 4) mod 4), y from 16 (b / 16).
//
// Brick faces, as used by the visibility masks of render/mesher.h: 0 -x, 1 +x, 2 -y, 3 +y, 4 -z, 5 +z. A
// face-pair mask has bit (max - 1 - min) + ((11 - min) min) / 2 for each pair {min < max} of faces that open
// space inside the brick connects.
//
// Chunk reads. Everything here that looks at cells reads published snapshots (chunk_store_acquire, then
// chunk_snapshot_acquire), never a live chunk: the client's network worker writes live chunks while the main
// thread marks and culls, and the sky-roof scout is also called from script threads.
//
// Threads. Cave culling, the marking functions and the shadow maths run on the calling thread and keep no state
// between calls, except the sky-roof column cache, which is process-wide and guarded by its own mutex (a leaf
// lock: nothing else is taken while it is held), so the scout may run on any thread.
#pragma once

#include "render/model_bake.h"
#include "world/cell.h"

#include <cstdint>

struct chunk_store_t;
struct chunk_snapshot_t;
struct chunk_t;

// The session's baked model tables, as the mesher's opaque-height query takes them.
struct r_terrain_models_t {
    const model_baked_t *blocks;
    uint32_t block_count;
    const model_baked_t *shapes;
    uint32_t shape_count;
};

// A cell counts as opaque when its opaque height reaches this fraction of the cell.
constexpr float R_OPAQUE_FULL = 0.9999f;

// A published chunk read from a store: the snapshot (held) and its read-only view.
struct r_terrain_view_t {
    chunk_snapshot_t *snapshot;
    const chunk_t *chunk;
};

// Pins the chunk at the position, takes its current snapshot and unpins it. False (view zeroed) when the store is
// null, the chunk is absent or it has no snapshot.
bool _terrain_view_acquire(chunk_store_t *store, chunk_pos_t pos, r_terrain_view_t *view);
// Drops the snapshot and zeroes the view; a zeroed view is ignored.
void _terrain_view_release(r_terrain_view_t *view);
// Whether a chunk-local cell (0..63 each) of a view is opaque under the models.
bool _terrain_cell_opaque(const chunk_t *view, int32_t lx, int32_t ly, int32_t lz, const r_terrain_models_t *models);

// ---- cave culling --------------------------------------------------------------------------------------------

// Largest render distance the walk is sized for, and the grid it gives: n chunks and m = 4 n bricks per axis.
constexpr int32_t R_CULL_DISTANCE_MAX = 2;
constexpr int32_t R_CULL_GRID_MAX = 2 * R_CULL_DISTANCE_MAX + 1;
constexpr int32_t R_CULL_BRICKS_MAX = 4 * R_CULL_GRID_MAX;
// Radius of a brick's bounding sphere (8 sqrt 3).
constexpr float R_BRICK_RADIUS = 13.856406f;
// Open-direction bits: 0 -x, 1 +x, 2 -y, 3 +y, 4 -z, 5 +z; all six.
constexpr uint8_t R_OPEN_ALL = 0x3F;

// One chunk render slot as the walk sees it.
struct r_cull_slot_t {
    chunk_pos_t pos;
    uint64_t visible;           // in: the bricks inside the frustum; out: those the walk reached as well
    const uint16_t *visibility; // the 64 bricks' face-pair masks; null while no geometry was uploaded (all open)
};

// True when a sphere lies wholly outside the scene frustum.
typedef bool (*r_sphere_out_fn)(void *user, float x, float y, float z, float radius);

struct r_cave_cull_input_t {
    float camera[3];            // camera position in world cells
    int32_t render_distance;    // "graphics.render_distance"; clamped to 1..2
    uint8_t camera_cell_opaque; // the camera's own cell is opaque (_camera_cell_opaque): nothing to walk from
    r_sphere_out_fn sphere_out; // frustum test for bricks of chunks without a slot; null: none is outside
    void *sphere_user;
};

// An r_sphere_out_fn over six frustum planes (user: const float[6][4], as r_frustum_extract writes them).
bool _cull_planes_sphere_out(void *user, float x, float y, float z, float radius);

// Walks outward from the camera's brick through the bricks that a sight line can cross and narrows every slot's
// visible mask inside the grid to the bricks reached; slots outside the grid keep their masks. Returns the
// open-direction mask (R_OPEN_ALL when the walk is skipped: the camera cell is opaque, or its brick lies outside
// the grid) and adds the number of bricks removed to *hidden when hidden is not null. Slots must lie at distinct
// positions. Main thread: the walk's work area is static.
uint8_t _cave_cull(const r_cave_cull_input_t *input, r_cull_slot_t *slots, uint32_t slot_count, uint32_t *hidden);

// Whether the cell holding the camera is loaded and opaque.
bool _camera_cell_opaque(chunk_store_t *store, const float camera[3], const r_terrain_models_t *models);

// ---- dirty-brick marking -------------------------------------------------------------------------------------

// The marking fields of one chunk render slot, pointing into the slot.
struct r_dirty_slot_ref_t {
    uint64_t *pending_bricks; // bricks to mesh at the next dispatch (0: all)
    uint8_t *remesh_needed;   // the slot must be dispatched again
    uint8_t *edit_pending;    // the next dispatch goes to the edit lane
    uint8_t holds_cache;      // the slot holds its brick cache (no job has it)
    uint8_t idle;             // no job of the slot is in flight
};

// Fills *out for the slot at the position; false when there is none.
typedef bool (*r_dirty_slot_find_fn)(void *user, chunk_pos_t pos, r_dirty_slot_ref_t *out);

struct r_dirty_ctx_t {
    chunk_store_t *store; // the client chunk store, or null
    r_terrain_models_t models;
    r_dirty_slot_find_fn slot_find;
    void *slot_user;
};

// The mask grown by a 3 x 3 x 3 dilation of every set brick, clipped at the chunk's faces.
uint64_t _brick_mask_dilate(uint64_t mask);
// Whether a chunk of the 3 x 3 x 3 around pos carries a light-emitter hint (y outermost, first hit ends it).
bool _emitter_near(chunk_store_t *store, chunk_pos_t pos);
// The bricks of the neighbour chunk at offset (dx, dy, dz) (each -1..1, not all 0) that touch a set brick of the
// mask across the shared face, edge or corner.
uint64_t _neighbour_border_bricks(uint64_t mask, int32_t dx, int32_t dy, int32_t dz);
// For each of the 26 neighbours: where _neighbour_border_bricks is not empty and the neighbour has a slot, the
// slot's remesh-needed flag is set and the bricks are added to its pending bricks while it holds its brick cache
// and is idle.
void _neighbour_border_slabs_mark(const r_dirty_ctx_t *ctx, chunk_pos_t pos, uint64_t mask);
// Marks the bricks a local edit of the world cell changes: its own brick (edit pending), the bricks across the
// cell's brick faces (in the neighbour chunk's slot across a chunk face), a dilation into the neighbours when an
// emitter is near, and the bricks below whose sky light the edit can change. Nothing without a slot there.
void _chunk_remesh_cell(const r_dirty_ctx_t *ctx, int32_t x, int32_t y, int32_t z);

// ---- sky-roof scout ------------------------------------------------------------------------------------------

// The sky-roof mask: 9 chunk columns (dx + 1) + 3 (dz + 1) of 64 rows (z), bit x of a row set when an opaque
// cell lies above the neighbourhood in that block column.
constexpr uint32_t R_SKY_ROOF_WORDS = 9 * 64;
// Column-mask cache: most entries held, oldest evicted first.
constexpr uint32_t R_SKYCOL_CACHE_MAX = 4096;

// Fills the sky-roof mask of the neighbourhood around the chunk from the chunks 2 to 18 chunk heights above
// each of its nine columns. A null store leaves the mask clear. Any thread.
void _sky_roof_scout(chunk_store_t *store, chunk_pos_t pos, const r_terrain_models_t *models,
                     uint64_t out[R_SKY_ROOF_WORDS]);
// The column mask of a chunk view: row z, bit x set when some cell of that block column is opaque.
void _skycol_compute(const chunk_t *view, const r_terrain_models_t *models, uint64_t out[64]);
// The cache: a lookup that copies the mask of an entry made at that revision; an insert that replaces an entry
// of the position in place or appends one (evicting the oldest when full); forgetting one position (a chunk
// that arrives anew may carry the revision of an earlier chunk there); clearing (a new session or store); the
// number of entries held.
bool _skycol_cache_lookup(chunk_pos_t pos, uint32_t revision, uint64_t out[64]);
void _skycol_cache_insert(chunk_pos_t pos, uint32_t revision, const uint64_t mask[64]);
void _skycol_cache_forget(chunk_pos_t pos);
void _skycol_cache_clear(void);
uint32_t _skycol_cache_count(void);

// ---- sun shadow cascades -------------------------------------------------------------------------------------

// Shadow map size for "graphics.shadow_quality" clamped to 0..3: 1, 1024, 2048, 4096.
uint32_t _shadow_map_size(int32_t quality);
// Shadow coverage for the quality clamped to 0..3: 1.0, 0.5, 0.75, 1.0.
float _shadow_coverage(int32_t quality);

struct r_shadow_cascade_t {
    float extent;        // half extent E in blocks
    float depth;         // depth range D in blocks
    uint32_t resolution; // R in texels
};

struct r_shadow_cascades_t {
    r_shadow_cascade_t far_cascade;  // layer 1, drawn first
    r_shadow_cascade_t near_cascade; // layer 0; all zero when off
    uint8_t near_on;
};

// The two cascades for a render distance, a shadow quality and "graphics.shadow_near_off".
void _shadow_cascades(int32_t render_distance, int32_t quality, uint8_t near_off, r_shadow_cascades_t *out);
// The light view-projection of one cascade (column-major, clip = M (x, y, z, 1) for absolute world positions):
// an orthographic box E blocks wide each way around the camera, looking along -sun from sun D / 2 away, depth 0
// at the eye to 1 at distance D; with R > 1 its x and y translation are snapped to whole texels of 2 E / R.
void _shadow_light_matrix(const float sun[3], const float camera[3], float extent, float depth, uint32_t resolution,
                          float out[16]);
// Whether bricks that no sky light reaches cast shadows into the far cascade: "graphics.shadow_cast_buried" on,
// or the camera underground (sky openness below 1, some surface depth) with volumetric light on.
bool _shadow_buried_flag(uint8_t cast_buried, int32_t volumetric_level, float sky_openness, float surface_depth);

// One indexed draw of a run of bricks.
struct r_brick_run_t {
    uint32_t first_index;
    uint32_t index_count;
};
// Most runs a mesh's 64 bricks can give.
constexpr uint32_t R_BRICK_RUNS_MAX = 32;

// Merges the index ranges of the visible bricks (starts: 65 brick index starts, the last the total) into runs: a
// brick without indices neither starts nor ends a run, a visible brick with indices starts or extends one, an
// invisible brick with indices ends it. Returns the number of runs written to out.
uint32_t _brick_runs_merge(const uint32_t starts[65], uint64_t visible, r_brick_run_t out[R_BRICK_RUNS_MAX]);

// ---- frame plan and frame uniform block ----------------------------------------------------------------------

// Where a frame's scene goes. It is drawn off-screen when bloom, volumetric light, MSAA or clouds need the scene
// target and the target exists; otherwise straight into the swapchain pass. That pass has one sample, so a session
// whose pipelines were built for more must be rebuilt single-sample before it can draw there (never a blank frame).
struct r_frame_plan_in_t {
    int32_t bloom_level;   // "graphics.bloom"
    uint32_t msaa_samples; // the session's latched count
    bool volumetric;       // volumetric light is active this frame
    bool clouds;           // clouds are active this frame
    bool bloom_object;     // the scene target's object exists
    bool targets_ok;       // its targets exist for the swapchain size
};
struct r_frame_plan_t {
    bool offscreen;    // the prepass draws the scene into the scene target
    bool single_first; // the session must drop to one sample before the scene can be drawn
};
r_frame_plan_t _frame_plan(const r_frame_plan_in_t *in);

// The frame uniform block every world shader reads (368 bytes; offsets as the block shaders declare them).
constexpr uint32_t R_FRAME_BLOCK_BYTES = 368;
struct r_frame_shadow_in_t {
    bool drawn;               // the shadow pass runs this frame
    bool near_drawn;          // its near cascade too
    const float *far_matrix;  // 16 floats, or null (identity)
    const float *near_matrix; // 16 floats, or null (identity)
    uint32_t map_size;        // shadow map size S
    uint32_t near_size;       // near cascade size N
    int32_t quality;          // active shadow quality 0..3
};
// Writes the shadow fields of the block (light matrices, 1 / S, quality, the pass flags and the near ratio); the
// matrices are identity and the flags 0 when no shadow is drawn.
void _frame_block_shadow(uint8_t block[R_FRAME_BLOCK_BYTES], const r_frame_shadow_in_t *in);
