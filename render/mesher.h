// Chunk mesher: one chunk of 64 x 64 x 64 cells, seen with its 26 neighbours, turned into GPU-ready geometry.
//
// For each 16 x 16 x 16 brick of the chunk the mesher writes one vertex and index stream per render material
// (32 slots), every vertex carrying its block light, sky light, ambient occlusion, emission, colour and
// material flags. Before the bricks it computes a light volume for the chunk and a margin of 14 cells:
// red, green and blue block light from luminous, glowing and burning cells, and sky light that falls straight
// down every open column and spreads sideways into shade.
//
// Neighbourhood. An array of 27 read-only chunk views (views of published snapshots, never live chunks),
// indexed xi + 3 zi + 9 yi for the chunk offsets -1, 0, +1 along x, y, z (index 13 is the centre chunk). A view
// may be null: that neighbour is not loaded, and each query treats its cells as "missing" in its own way (the
// occupancy queries count them as full, light never enters them, faces toward them are hidden). Coordinates
// are centre-chunk local, -64..127 per axis.
//
// Model tables. Block models indexed by block index and shape models by shape index (render/model_bake.h),
// each with its element count; a block or shape at or past the count has no model. The material map holds one
// u16 render-material slot per block index x 3 + phase (0 solid, 1 liquid, 2 gas) and must cover 3 x the block
// model count entries; a value above 31, or no map, means slot 0. All of them are built by the renderer at the
// start of a render session and stay unchanged while any meshing call runs.
//
// Process-wide tables: the multiblock formed, lit and lit-flame tables (r_mesher_formed_set), the
// dimension's empty block (r_mesher_empty_def_set) and the render session's fire materials, which pick the
// stream of a flame (render/render_tables.h). The renderer installs them before its workers mesh and
// clears them at session end after its pools are gone; meshing calls read them without a lock.
//
// Faces are numbered 0 down (0,-1,0), 1 up (0,+1,0), 2 north (0,0,-1), 3 south (0,0,+1), 4 west (-1,0,0),
// 5 east (+1,0,0).
//
// Concurrency. mesher_build_chunk, mesher_build_brick, mesher_light_compute and mesher_light_sample are
// reentrant: they read only the views, the tables above and their arguments, and write only their results.
// Bricks of one chunk may be meshed on several threads at once into distinct mesh_brick_t records sharing one
// read-only light volume. Each calling thread keeps one chunk's worth of scratch memory, reused across calls
// and freed when the thread ends. Each call reads the block definitions inside a reclaim read section of its own
// (engine/reclaim.h), so a rescan on another thread cannot free one while a chunk is meshed.
//
// Failure: a stream that cannot grow fails the brick (and mesher_build_chunk then frees and zeroes its whole
// result); a light volume that cannot be allocated is returned as null, which meshes as darkness. Nothing is
// logged.
#pragma once

#include "render/model_bake.h"
#include "world/cell.h"

#include <cstddef>
#include <cstdint>

struct chunk_t;
struct physics_params_t;

constexpr uint32_t MESH_MATERIAL_SLOTS = 32;
constexpr uint32_t MESH_BRICKS = 64;
// Brick visibility mask with every pair of brick faces connected.
constexpr uint16_t MESH_VISIBILITY_ALL = 0x7FFF;

// Vertex flag bits.
constexpr uint32_t MESH_FLAG_OPACITY_MASK = 0xFF;
constexpr uint32_t MESH_FLAG_NOT_SOLID = 1u << 8;
constexpr uint32_t MESH_FLAG_WET = 1u << 9;
constexpr uint32_t MESH_FLAG_UNSHADED = 1u << 10;
constexpr uint32_t MESH_FLAG_TINT_SHIFT = 12;
constexpr uint32_t MESH_FLAG_TINT_MASK = 0xFFu << MESH_FLAG_TINT_SHIFT;
constexpr uint32_t MESH_FLAG_SKY_SHIFT = 24;
// Liquid quads only: the upper corners of a liquid surface.
constexpr uint32_t MESH_FLAG_LIQUID_TOP = 1u << 31;

// One block vertex, 64 bytes, read by every block pipeline with stride 64.
struct block_vertex_t {
    float position[3];    // chunk-local, in cells
    float uv[2];          // texture coordinates
    float normal[3];      // face normal
    float shade;          // solid faces: ambient-occlusion factor; see the emitters for liquids, gases and fire
    uint32_t layer;       // texture-array layer; fire: flame intensity 0..255
    uint32_t emission;    // emitted colour, R bits 0-7, G 8-15, B 16-23
    uint32_t cell_color;  // bits 0-11 RGB444 colour, bit 12 colour present, bits 13-26 the moving-cell encoding
    float block_light[3]; // red, green, blue block light 0..1
    uint32_t flags;       // MESH_FLAG_*: opacity, not solid, wet, unshaded, tint slot, sky light << 24
};

static_assert(sizeof(block_vertex_t) == 64);
static_assert(offsetof(block_vertex_t, position) == 0);
static_assert(offsetof(block_vertex_t, uv) == 12);
static_assert(offsetof(block_vertex_t, normal) == 20);
static_assert(offsetof(block_vertex_t, shade) == 32);
static_assert(offsetof(block_vertex_t, layer) == 36);
static_assert(offsetof(block_vertex_t, emission) == 40);
static_assert(offsetof(block_vertex_t, cell_color) == 44);
static_assert(offsetof(block_vertex_t, block_light) == 48);
static_assert(offsetof(block_vertex_t, flags) == 60);

// The geometry of one render material: quads of four vertices and six u32 indices.
struct mesh_stream_t {
    block_vertex_t *vertices;
    uint32_t vertex_count;
    uint32_t vertex_capacity;
    uint32_t *indices;
    uint32_t index_count;
    uint32_t index_capacity;
};

// One 16 x 16 x 16 brick: a stream per material slot, the sky-lit flag (left 0 by the mesher, set by the
// renderer's assembly) and the face-pair visibility mask of the brick's open space.
struct mesh_brick_t {
    mesh_stream_t streams[MESH_MATERIAL_SLOTS];
    uint8_t sky_lit;
    uint16_t visibility;
};

// The mesher's result for a chunk. Brick b covers x from 16 (b mod 4), z from 16 ((b / 4) mod 4), y from
// 16 (b / 16). The chunk-level streams are left empty by the mesher and freed with the rest.
struct mesh_data_t {
    mesh_stream_t streams[MESH_MATERIAL_SLOTS];
    mesh_brick_t bricks[MESH_BRICKS];
    uint32_t bricks_meshed;
    const uint16_t *material_map;
    uint32_t build_us; // total build time, microseconds
    uint32_t light_us; // light-volume time, microseconds
};

// A recent motion of a centre-chunk cell, encoded into the vertices it emits. Lists are sorted by cell index.
struct mesher_moving_cell_t {
    uint32_t cell_index; // x + 64 z + 4096 y
    uint8_t kind;        // 1 moved block, 2 liquid level change
    uint8_t value;       // kind 1: 3-bit motion code; kind 2: the former fill level
    uint32_t time;       // milliseconds since the motion
};

// The colour and intensity of a formed multiblock's flame above its master cell.
struct mesher_lit_flame_t {
    float red;
    float green;
    float blue;
    float intensity; // above 0: the formed multiblock shows a flame
};

// Light of a chunk and a 14-cell margin: 92 x 92 x 92 cells for centre coordinates -14..77, the cell (x, y, z)
// at (x + 14) + 92 (z + 14) + 8464 (y + 14). Each u16: bits 0-3 red, 4-7 green, 8-11 blue, 12-15 sky light,
// levels 0..15. One heap block; the caller frees it with mem_free.
constexpr int32_t LIGHT_MARGIN = 14;
constexpr int32_t LIGHT_DIM = 92;
constexpr uint32_t LIGHT_CELLS = 92 * 92 * 92;

struct light_volume_t {
    uint16_t cells[LIGHT_CELLS];
};

// Meshes every brick whose bit is set in brick_mask (in increasing brick order) after computing the light
// volume, into result (zeroed first; its material map is set). A null centre chunk gives true and an empty
// result. physics (the dimension's parameters, for ambient temperatures) and sky_roof (9 x 64 u64: for chunk
// column dx + 3 dz, row z, bit x set when something opaque lies above the neighbourhood) may be null; the
// moving-cell list may be null with a count of 0. False, with result freed and zeroed, when a brick fails.
bool mesher_build_chunk(const chunk_t *const views[27], const model_baked_t *block_models, uint32_t block_model_count,
                        const model_baked_t *shape_models, uint32_t shape_model_count, const uint16_t *material_map,
                        uint8_t ambient_occlusion, const physics_params_t *physics, const uint64_t *sky_roof,
                        uint8_t tint_slot, uint64_t brick_mask, const mesher_moving_cell_t *moving,
                        uint32_t moving_count, mesh_data_t *result);
// mesher_build_chunk for a caller that meshes chunk after chunk into one result it keeps (a meshing worker): the
// result is zeroed or holds an earlier result of either call, and its arrays are kept and grown as needed rather
// than allocated and freed per chunk (a stream's capacity may exceed its count; unused streams keep their arrays
// with a count of 0). The caller frees them with mesh_data_free once it is done meshing. False when a brick
// fails, with every count of the result 0 and its arrays kept.
bool mesher_build_chunk_kept(const chunk_t *const views[27], const model_baked_t *block_models,
                             uint32_t block_model_count, const model_baked_t *shape_models, uint32_t shape_model_count,
                             const uint16_t *material_map, uint8_t ambient_occlusion, const physics_params_t *physics,
                             const uint64_t *sky_roof, uint8_t tint_slot, uint64_t brick_mask,
                             const mesher_moving_cell_t *moving, uint32_t moving_count, mesh_data_t *result);
// Meshes one brick (0..63) into brick (its streams must be empty) with a light volume the caller computed
// (null meshes as darkness). False when a stream cannot grow; what was written stays in brick for the caller
// to free.
bool mesher_build_brick(const chunk_t *const views[27], const model_baked_t *block_models, uint32_t block_model_count,
                        const model_baked_t *shape_models, uint32_t shape_model_count, const uint16_t *material_map,
                        uint8_t ambient_occlusion, const physics_params_t *physics, const light_volume_t *light,
                        uint8_t tint_slot, uint32_t brick_index, const mesher_moving_cell_t *moving,
                        uint32_t moving_count, mesh_brick_t *brick);

// The light volume of the neighbourhood's centre chunk, or null when the centre chunk is null or one uniform
// empty cell descriptor, when nothing in the volume is lit, or when memory runs out.
light_volume_t *mesher_light_compute(const chunk_t *const views[27], const model_baked_t *block_models,
                                     uint32_t block_model_count, const model_baked_t *shape_models,
                                     uint32_t shape_model_count, const physics_params_t *physics,
                                     const uint64_t *sky_roof);
// The four levels (0..15) of a cell of the volume; false when a coordinate lies outside -14..77. A null volume
// gives 0 everywhere (and true). sky may be null.
bool mesher_light_sample(const light_volume_t *light, int32_t x, int32_t y, int32_t z, uint8_t *red, uint8_t *green,
                         uint8_t *blue, uint8_t *sky);

// The fraction 0..1 of the cell (local 0..63 of the view) filled from its floor by opaque solid matter. The
// renderer scans columns with it (sky roof, camera depth).
float mesher_column_opaque_height(const chunk_t *view, int32_t x, int32_t y, int32_t z,
                                  const model_baked_t *block_models, uint32_t block_model_count,
                                  const model_baked_t *shape_models, uint32_t shape_model_count);
// Opacity 0..255 of a block in a phase from its per-phase transparency: 0 for block 0 and for the empty block
// in the gas phase, -1 for a negative transparency, 255 for a block without definition.
int32_t r_cell_opacity(uint32_t block_index, uint32_t phase);

// Makes room for more_vertices and more_indices: a capacity that is too small becomes 256 vertices (384
// indices) when it was 0 and is doubled until it suffices. False when an allocation fails; the stream then
// keeps what it had.
bool r_mesh_stream_grow(mesh_stream_t *stream, uint32_t more_vertices, uint32_t more_indices);
// Closes the quad whose four vertices were just written past the stream's vertex count: appends its two triangles
// (0 1 2, 0 2 3) and counts the four vertices. The caller has grown the stream.
inline void r_mesh_stream_quad_close(mesh_stream_t *stream) {
    const uint32_t base = stream->vertex_count;
    uint32_t *idx = stream->indices + stream->index_count;
    idx[0] = base;
    idx[1] = base + 1;
    idx[2] = base + 2;
    idx[3] = base;
    idx[4] = base + 2;
    idx[5] = base + 3;
    stream->vertex_count += 4;
    stream->index_count += 6;
}
// Frees every vertex and index array of the result's 32 + 64 x 32 streams and zeroes the record.
void mesh_data_free(mesh_data_t *data);
// Frees the streams of one brick and zeroes it.
void mesh_brick_free(mesh_brick_t *brick);

// Installs the multiblock tables (indexed by the multiblock registry's index, count entries each); the formed
// table must be given for any of them to be used. All null with count 0 clears them.
void r_mesher_formed_set(const model_baked_t *formed, const model_baked_t *lit, const mesher_lit_flame_t *lit_flames,
                         uint32_t count);
// Stores the current dimension's empty (medium) block index; in its gas phase it has opacity 0.
void r_mesher_empty_def_set(uint32_t block_index);
