// Shared by the chunk mesher's source files and its white-box tests; everyone else uses render/mesher.h.
//
//   mesher.cpp             entry points, the per-brick cell loop, streams and their copy-out, the moving-cell
//                          pass, the process-wide tables and the per-thread scratch
//   mesher_occupancy.cpp   what a cell holds: palette-entry records, solid heights, opacity, the flag and
//                          height grids, the light volume's opaque rows
//   mesher_light.cpp       the light volume's entry point, cell emission, and the queue flood of a glowing
//                          atmosphere
//   mesher_light_flood.cpp the light volume flooded on bit rows
//   mesher_ao.cpp          ambient occlusion and smooth vertex light
//   mesher_cube.cpp        the fast emitters: full cubes and stacked layers of unit-cube blocks
//   mesher_solid.cpp       solid layers, shaped cells and strata
//   mesher_fluid.cpp       liquids and gases (cell, flood, mixed gases, liquid and gas strata)
//   mesher_fire.cpp        flames of burning cells and formed multiblocks
//   mesher_visibility.cpp  the brick's face-pair visibility mask
//
// A meshing call first builds a context (mesher_ctx_t): the 27 views with their palette-entry records,
// computed lazily the first time a cell of that entry is asked about, and grids of per-cell flags and solid
// heights over the region the call will query most (the chunk, or one brick, with a margin of two cells).
// Queries outside the grids read the views directly, with the same answers. All coordinates are centre-chunk
// local (-64..127).
#pragma once

#include "render/mesher.h"
#include "world/chunk.h"

#include <atomic>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct block_def_t;

// ---- cell flags --------------------------------------------------------------------------------------------

constexpr uint8_t CF_OPAQUE = 0x01;     // solid height (with definition check) at least 0.9999; missing cells too
constexpr uint8_t CF_PARTIAL = 0x02;    // solid height (with definition check) above 0 and below 0.9999
constexpr uint8_t CF_MISSING = 0x04;    // the cell's chunk is not loaded
constexpr uint8_t CF_DISPLACES = 0x08;  // the main block's or a stratum's model has the displaces flag
constexpr uint8_t CF_ACTIVE = 0x10;     // the main block is drawn: block not 0, below the count, renderable model
constexpr uint8_t CF_SEALED = 0x20;     // draws nothing when its six neighbours are opaque and do not displace
constexpr uint8_t CF_MULTIBLOCK = 0x40; // member of a formed multiblock (cell word bit 61)
constexpr uint8_t CF_LUMINOUS = 0x80;   // the main block has a luminosity intensity above 0

constexpr float MESH_FULL = 0.9999f;
constexpr float MESH_EPS = 1e-4f;

// What the mesher knows of one palette entry of a view (or of a missing cell).
struct mesher_entry_t {
    cell_word_t word;
    float solid_def;      // solid height with the definition check
    float solid_nodef;    // solid height without it
    float reach_low;      // opaque solid stack from the floor (0 unless the main block is opaque)
    float reach_high;     // opaque solid strata hanging from the top; 1.0 when they reach an opaque main block
    uint8_t layer_axis;   // 0 y, 1 x, 2 z
    uint8_t full_solid;   // phase 0, full-cube model, fill height at least 0.9999
    uint8_t flags;        // CF_*
    uint8_t ready;        // the record has been computed
    uint8_t strata_count; // the entry's strata (read them with chunk_palette_at when needed)
    uint8_t luminous[3];  // light levels of a luminous main block, cell colour applied
    uint8_t height16;     // solid_def in sixteenths (every solid height is a whole number of them)
    // Centre-chunk entries drawn by the fast emitters (mesher_fast_emit): MESHER_FAST_* and the index of the
    // cube or stack record in the context's pools.
    uint8_t fast;
    uint16_t fast_index;
    uint32_t emission;    // the vertex emission word of the main block (cells without a dynamics record)
    uint32_t color_field; // the vertex cell colour field
};

struct mesher_view_t {
    const chunk_t *chunk;    // null: not loaded
    const uint16_t *index;   // per-cell palette indices, null for a uniform chunk
    mesher_entry_t *entries; // one per palette entry
    uint16_t palette_count;
    chunk_pos_t pos;
    uint8_t lut_state; // 0 not built, 1 the palette is too large for a table, 2 lut holds every entry's flags
    uint8_t lut[32];   // flags by palette index (entry 0's past the palette)
    uint8_t hlut[32];  // height16 by palette index
};

// The grid and light-volume offsets of the nine cells in front of a face of each direction (index a + 3 b by
// the steps along the face's two tangent axes), for a grid of the given size.
struct mesher_fast_offsets_t {
    int32_t gnx, gnz;
    int32_t grid[6][9];
    int32_t light[6][9];
    int32_t grid27[27]; // the 3 x 3 x 3 cells around a cell, (dx + 1) + 3 (dz + 1) + 9 (dy + 1)
    int32_t light27[27];
};

// Everything a meshing call reads, gathered once per call.
struct mesher_ctx_t {
    mesher_view_t views[27];
    const model_baked_t *blocks;
    uint32_t block_count;
    const model_baked_t *shapes;
    uint32_t shape_count;
    const uint16_t *material_map;
    const physics_params_t *physics;
    const uint64_t *sky_roof;
    uint8_t ambient_occlusion;
    uint8_t tint_slot;
    uint16_t empty_block;
    // the multiblock tables as installed when the call began
    const model_baked_t *formed;
    const model_baked_t *lit;
    const mesher_lit_flame_t *lit_flames;
    uint32_t formed_count;

    // the flag grid: region [gx0, gx0 + gnx) x [gy0, ...) x [gz0, ...), x fastest, then z, then y; heights holds
    // each cell's height16 in the same layout
    uint8_t *grid;
    uint8_t *heights;
    int32_t gx0, gy0, gz0;
    int32_t gnx, gny, gnz;

    mesher_entry_t missing;

    // the fast emitters' records for the centre chunk's palette entries (at most MESHER_FAST_RECORDS each)
    struct mesher_cube_t *cubes;
    struct mesher_stack_t *stacks;
    mutable uint32_t cube_count;
    mutable uint32_t stack_count;
    // grid and light offsets of the cells in front of each face direction, for the grid they were made for
    mutable mesher_fast_offsets_t fast_offsets;
    // no cell of the centre chunk can reach a glowing ambient temperature: a cell without a dynamics record
    // emits what its palette entry does
    bool ambient_cool;
};

// Fills the context: views, tables, and an entry array per view from the calling thread's scratch. False when
// the scratch cannot grow. No grid yet.
bool mesher_ctx_init(mesher_ctx_t *ctx, const chunk_t *const views[27], const model_baked_t *block_models,
                     uint32_t block_model_count, const model_baked_t *shape_models, uint32_t shape_model_count,
                     const uint16_t *material_map, uint8_t ambient_occlusion, const physics_params_t *physics,
                     const uint64_t *sky_roof, uint8_t tint_slot);
// Builds the flag grid over the box (centre coordinates, inclusive lower corner, sizes per axis). False when
// the scratch cannot grow (queries then read the views).
bool mesher_grid_build(mesher_ctx_t *ctx, int32_t x0, int32_t y0, int32_t z0, int32_t nx, int32_t ny, int32_t nz);
// The opaque cells of the light volume (CF_OPAQUE, missing cells included) as bit rows: row (y + 14) * 92 +
// (z + 14) holds x -14..49 in bits 0..63 of its first word and x 50..77 in bits 0..27 of its second. Rows the
// flag grid covers are read from it. luminous (may be null) gets the cells with CF_LUMINOUS of the views whose
// bit (view index) is set in luminous_views.
constexpr uint32_t LIGHT_ROWS = 92 * 92;
void mesher_volume_opaque(mesher_ctx_t *ctx, uint64_t *rows, uint64_t *luminous, uint32_t luminous_views);
// The opaque cells (bit i for local x = lx0 + i) of n <= 64 cells of a row of a view, local coordinates.
uint64_t mesher_view_row_opaque(mesher_ctx_t *ctx, mesher_view_t *view, int32_t lx0, int32_t ly, int32_t lz, int32_t n);
// Computes the record of palette entry idx of view v.
void mesher_entry_fill(const mesher_ctx_t *ctx, const mesher_view_t *view, uint32_t idx);

// What the part of a sky column above the light volume is, as far as the sky roof and the upper chunk of
// the column (view index xi + 3 * zi + 18) tell without reading cells: roofed (under the sky roof or an
// opaque uniform upper chunk), open (a uniform upper chunk that does not block), missing (no upper chunk) or
// mixed (a non-uniform upper chunk whose cells decide). Column (x, z) in centre coordinates.
enum mesher_column_top_t : uint8_t {
    MESHER_TOP_ROOFED,
    MESHER_TOP_OPEN,
    MESHER_TOP_MISSING,
    MESHER_TOP_MIXED,
};
inline mesher_column_top_t mesher_column_top(const mesher_ctx_t *ctx, int32_t x, int32_t z, int32_t xi, int32_t zi) {
    if (ctx->sky_roof != nullptr && ((ctx->sky_roof[(xi + 3 * zi) * 64 + (z & 63)] >> (x & 63)) & 1u)) {
        return MESHER_TOP_ROOFED;
    }
    const mesher_view_t *upper = &ctx->views[xi + 3 * zi + 18];
    if (upper->chunk == nullptr) {
        return MESHER_TOP_MISSING;
    }
    if (upper->palette_count != 1) {
        return MESHER_TOP_MIXED;
    }
    const mesher_entry_t *e = &upper->entries[0];
    if (!e->ready) {
        mesher_entry_fill(ctx, upper, 0);
    }
    return e->solid_def >= MESH_FULL ? MESHER_TOP_ROOFED : MESHER_TOP_OPEN;
}

// The calling thread's scratch (entries, grid, visit rows, the light queue, columns and volume): blocks by
// slot, grown on demand, reused by the next call, freed when the thread ends.
// A block of at least bytes bytes in the named slot of the scratch, contents undefined; null on failure.
enum mesher_scratch_slot_t : uint32_t {
    MESHER_SCRATCH_ENTRIES = 0,
    MESHER_SCRATCH_GRID,
    MESHER_SCRATCH_HEIGHTS,
    MESHER_SCRATCH_ROWS,
    MESHER_SCRATCH_QUEUE,
    MESHER_SCRATCH_COLUMNS,
    MESHER_SCRATCH_VOLUME,
    MESHER_SCRATCH_CUBES,
    MESHER_SCRATCH_STACKS,
    MESHER_SCRATCH_FLOOD,
    MESHER_SCRATCH_SLOTS,
};
// fresh (may be null) is set when the block was allocated by this call rather than kept from an earlier one.
void *mesher_scratch_reserve(mesher_scratch_slot_t slot, size_t bytes, bool *fresh = nullptr);
// The same, keeping the slot's contents; capacity_out gets the usable size of the block.
void *mesher_scratch_grow(mesher_scratch_slot_t slot, size_t bytes, size_t *capacity_out);
// Gives back scratch blocks that grew past what ordinary chunks need (after an unusual chunk).
void mesher_scratch_trim(void);
// The calling thread's scratch brick, its streams emptied (their arrays kept): a brick is written there first.
mesh_brick_t *mesher_scratch_brick(void);

// The process-wide tables as installed by r_mesher_empty_def_set and r_mesher_formed_set.
uint16_t mesher_empty_block(void);
void mesher_formed_tables_get(const model_baked_t **formed, const model_baked_t **lit,
                              const mesher_lit_flame_t **lit_flames, uint32_t *count);

// ---- cell queries ------------------------------------------------------------------------------------------

inline int32_t mesher_view_index(int32_t x, int32_t y, int32_t z) {
    int32_t xi = x < 0 ? 0 : (x < 64 ? 1 : 2);
    int32_t yi = y < 0 ? 0 : (y < 64 ? 1 : 2);
    int32_t zi = z < 0 ? 0 : (z < 64 ? 1 : 2);
    return xi + 3 * zi + 9 * yi;
}

// The palette index of a cell in its view, 0 for uniform chunks and damaged indices.
inline uint32_t mesher_view_palette_index(const mesher_view_t *view, int32_t lx, int32_t ly, int32_t lz) {
    if (view->index == nullptr) {
        return 0;
    }
    uint32_t idx =
        view->index[static_cast<uint32_t>(lx) + 64u * static_cast<uint32_t>(lz) + 4096u * static_cast<uint32_t>(ly)];
    return idx < view->palette_count ? idx : 0;
}

// The record of the cell at centre coordinates -64..127 (the missing record for an unloaded chunk).
inline const mesher_entry_t *mesher_entry_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    const mesher_view_t *view = &ctx->views[mesher_view_index(x, y, z)];
    if (view->chunk == nullptr) {
        return &ctx->missing;
    }
    uint32_t idx = mesher_view_palette_index(view, x & 63, y & 63, z & 63);
    const mesher_entry_t *e = &view->entries[idx];
    if (!e->ready) {
        mesher_entry_fill(ctx, view, idx);
    }
    return e;
}

// Bits (bit i for byte i) of the n <= 64 bytes at p for which (byte & mask) == value.
inline uint64_t mesher_row_bits(const uint8_t *p, uint32_t n, uint8_t mask, uint8_t value) {
    uint64_t out = 0;
    uint32_t i = 0;
#if defined(__SSE2__)
    const __m128i m = _mm_set1_epi8(static_cast<char>(mask));
    const __m128i v = _mm_set1_epi8(static_cast<char>(value));
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const uint32_t bits =
            static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(bytes, m), v))) & 0xFFFFu;
        out |= static_cast<uint64_t>(bits) << i;
    }
#endif
    for (; i < n; ++i) {
        if ((p[i] & mask) == value) {
            out |= uint64_t{1} << i;
        }
    }
    return out;
}

// The grid index of a cell, or -1 outside the grid.
inline int64_t mesher_grid_index(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    uint32_t gx = static_cast<uint32_t>(x - ctx->gx0);
    uint32_t gy = static_cast<uint32_t>(y - ctx->gy0);
    uint32_t gz = static_cast<uint32_t>(z - ctx->gz0);
    if (gx < static_cast<uint32_t>(ctx->gnx) && gy < static_cast<uint32_t>(ctx->gny) &&
        gz < static_cast<uint32_t>(ctx->gnz)) {
        return (static_cast<int64_t>(gy) * ctx->gnz + gz) * ctx->gnx + gx;
    }
    return -1;
}

inline uint8_t mesher_flags_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    const int64_t i = mesher_grid_index(ctx, x, y, z);
    return i >= 0 ? ctx->grid[i] : mesher_entry_at(ctx, x, y, z)->flags;
}

// Solid height with the definition check (missing: 1.0). With models_visible false every loaded cell reads 0
// (ambient occlusion switched off still orders quad diagonals by missing neighbours).
inline float mesher_solid_def_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, bool models_visible = true) {
    const int64_t i = mesher_grid_index(ctx, x, y, z);
    if (i < 0) {
        const mesher_entry_t *e = mesher_entry_at(ctx, x, y, z);
        if (!models_visible) {
            return (e->flags & CF_MISSING) ? 1.0f : 0.0f;
        }
        return e->solid_def;
    }
    if (!models_visible) {
        return (ctx->grid[i] & CF_MISSING) ? 1.0f : 0.0f;
    }
    return static_cast<float>(ctx->heights[i]) / 16.0f;
}

inline float mesher_solid_nodef_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    return mesher_entry_at(ctx, x, y, z)->solid_nodef;
}

inline bool mesher_full_solid_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    return mesher_entry_at(ctx, x, y, z)->full_solid != 0;
}

inline bool mesher_missing_at(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    return ctx->views[mesher_view_index(x, y, z)].chunk == nullptr;
}

// ---- occupancy rules ----------------------------------------------------------------------------------------

// Fill height of a cell word: 1.0 for fill 0, else ((fill + 15) >> 4) / 16.
inline float mesher_fill_height(cell_word_t word) {
    return static_cast<float>((cell_word_fill(word) + 15) >> 4) / 16.0f;
}
// The height of a stratum's top level (0 meaning 1.0).
inline float mesher_level_height(uint8_t level) {
    return level == 0 ? 1.0f : static_cast<float>((level + 15) >> 4) / 16.0f;
}
// Layer axis of a cell word: 0 y (axis codes 0 and 3), 1 x, 2 z.
inline uint8_t mesher_layer_axis(cell_word_t word) {
    uint8_t axis = cell_word_axis(word);
    return axis == 3 ? 0 : axis;
}
// Orientation code of a layer: the spin plus 0, 16, 8, 0 for axis codes 0, 1, 2, 3.
inline uint8_t mesher_layer_orientation(cell_word_t word) {
    static constexpr uint8_t base[4] = {0, 16, 8, 0};
    return static_cast<uint8_t>(base[cell_word_axis(word)] + cell_word_spin(word));
}

// Solid height of a descriptor (the occupancy rules), with or without the definition check.
float mesher_solid_height(const cell_desc_t *desc, const model_baked_t *blocks, uint32_t block_count,
                          const model_baked_t *shapes, uint32_t shape_count, bool definition_check);
// Opacity word of a block in a phase: the opacity byte (255 for a negative transparency) plus 256 when the
// block has a definition and is not solid in that phase; 0 for block 0 and for the empty block as a gas.
uint32_t mesher_phase_vis(uint32_t block, uint32_t phase, uint16_t empty_block);
// The render-material slot of (block, phase): 0 without a map, past the model count, for a phase above 2 (only
// damaged data has one) or a map value above 31.
inline uint32_t mesher_material_slot(const mesher_ctx_t *ctx, uint32_t block, uint32_t phase) {
    if (ctx->material_map == nullptr || block >= ctx->block_count || phase > 2) {
        return 0;
    }
    uint32_t slot = ctx->material_map[block * 3 + phase];
    return slot < MESH_MATERIAL_SLOTS ? slot : 0;
}
inline bool mesher_model_displaces(const mesher_ctx_t *ctx, uint32_t block) {
    return block < ctx->block_count && ctx->blocks[block].displaces != 0;
}

// ---- light ------------------------------------------------------------------------------------------------

inline uint32_t mesher_light_index(int32_t x, int32_t y, int32_t z) {
    return static_cast<uint32_t>(x + LIGHT_MARGIN) + 92u * static_cast<uint32_t>(z + LIGHT_MARGIN) +
           8464u * static_cast<uint32_t>(y + LIGHT_MARGIN);
}
inline bool mesher_light_inside(int32_t x, int32_t y, int32_t z) {
    return static_cast<uint32_t>(x + LIGHT_MARGIN) < 92u && static_cast<uint32_t>(y + LIGHT_MARGIN) < 92u &&
           static_cast<uint32_t>(z + LIGHT_MARGIN) < 92u;
}
// 0x00BBGGRR with each 4-bit level times 17; 0 outside the volume or for a null volume.
inline uint32_t mesher_bl_sample_local(const light_volume_t *light, int32_t x, int32_t y, int32_t z) {
    if (light == nullptr || !mesher_light_inside(x, y, z)) {
        return 0;
    }
    uint32_t v = light->cells[mesher_light_index(x, y, z)];
    return (v & 0xF) * 17u | ((v >> 4) & 0xF) * 17u << 8 | ((v >> 8) & 0xF) * 17u << 16;
}
inline uint32_t mesher_sky_sample_local(const light_volume_t *light, int32_t x, int32_t y, int32_t z) {
    if (light == nullptr || !mesher_light_inside(x, y, z)) {
        return 0;
    }
    return light->cells[mesher_light_index(x, y, z)] >> 12;
}
// The light of the cell one step along the sign of each normal component: RGB888 as above (0 for a null
// volume or outside it); callers put that cell's sky level into the top byte themselves.
uint32_t mesher_face_light(const light_volume_t *light, int32_t x, int32_t y, int32_t z, const float normal[3]);

// Blackbody glow of a temperature of at least 800 K, brightness included.
void mesher_blackbody_emission(float temperature, float out[3]);
// Emission of a cell: luminosity, blackbody glow and fire, the per-channel maximum tinted by the cell's
// colour. False when the cell does not emit.
bool mesher_cell_emit_rgb(cell_word_t word, uint32_t block, float temperature, uint32_t burning_block, float out[3]);
// The vertex emission word of an emitted colour: round(c x 255) per channel.
uint32_t mesher_emission_word(const float rgb[3]);
// A 0..1 value as a light level: (int)(v x 15 + 0.5).
inline uint32_t mesher_light_level(float v) {
    return static_cast<uint32_t>(static_cast<int32_t>(v * 15.0f + 0.5f));
}

// Computes the light volume of the context's centre chunk into cells (LIGHT_CELLS entries). The context's flag
// grid must cover the volume exactly (-14..77 on every axis), so that a volume index is a grid index. False
// when the volume stays null (nothing lit, an empty centre chunk, no such grid); cells is then undefined.
bool mesher_light_fill(mesher_ctx_t *ctx, uint16_t *cells);

// The layers' levels of a glowing hot atmosphere over the centre chunk's middle column (spread upward); false
// when no layer glows (or without physics parameters).
bool mesher_light_glow(const mesher_ctx_t *ctx, uint16_t glow[LIGHT_DIM]);
// Whether the centre chunk is one palette entry without strata and not active: it needs no light.
bool mesher_light_centre_empty(const mesher_ctx_t *ctx);
// The views that hint at emitters (hint[i] for view i); true when any does.
bool mesher_light_hints(const mesher_ctx_t *ctx, bool hint[27]);
// Whether every chunk of the upper layer is one opaque descriptor, so that every sky column is roofed.
bool mesher_light_roofed(const mesher_ctx_t *ctx);
enum mesher_light_result_t : uint32_t {
    MESHER_LIGHT_NONE = 0, // the volume is null: nothing lit, an empty centre chunk, or out of memory
    MESHER_LIGHT_FILLED,   // the cube was written
    MESHER_LIGHT_GLOW,     // the atmosphere glows: nothing was written, use mesher_light_fill
};
// Computes the light volume of the context's centre chunk on bit rows, writing only the cells of the cube
// [lo, hi]^3 of cells (a volume of LIGHT_CELLS entries); those get exactly the values of the whole volume. Reads
// the flag grid where it has one.
mesher_light_result_t mesher_light_flood(mesher_ctx_t *ctx, uint16_t *cells, int32_t lo, int32_t hi);

// ---- ambient occlusion and vertex light ---------------------------------------------------------------------

// Ambient-occlusion factor 0.35..1.0 of a vertex. (x, y, z) is the cell, normal the rotated face normal, k the
// rotated corner position within the cell, h the vertex height within its layer (clamped to 0..1) and lid the
// lid height or -1. models_visible false reads every loaded cell as empty.
float mesher_vertex_ao(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, const float normal[3],
                       const float k[3], float h, float lid, bool models_visible);
// Smooth block light (0..1 per channel) of a vertex from the four cells in front of it; returns its sky level.
uint32_t mesher_vertex_light(const mesher_ctx_t *ctx, const light_volume_t *light, int32_t x, int32_t y, int32_t z,
                             const float normal[3], const float k[3], float out_rgb[3]);
// The nine cells one step in front of a face, over its two tangent axes: every vertex of the face averages
// four of them, so a face gathers them once.
struct mesher_face_light_t {
    int32_t t1, t2;       // tangent axes
    uint8_t open[3][3];   // [t1 step + 1][t2 step + 1]: loaded and not opaque
    uint16_t value[3][3]; // the volume's levels there, 0 outside it
    bool lit;             // a light volume was given
};
void mesher_face_light_gather(const mesher_ctx_t *ctx, const light_volume_t *light, int32_t x, int32_t y, int32_t z,
                              const float normal[3], mesher_face_light_t *out);
// The vertex light at corner k (within the cell) of the face: block light into out_rgb, the sky level returned.
uint32_t mesher_face_light_vertex(const mesher_face_light_t *face, const float k[3], float out_rgb[3]);

// The ao curve: light 0..3 to factor 0.35..1.0.
inline float mesher_ao_curve(float light) {
    static constexpr float curve[4] = {0.35f, 0.55f, 0.75f, 1.0f};
    if (light <= 0.0f) {
        return curve[0];
    }
    if (light >= 3.0f) {
        return curve[3];
    }
    const int i = static_cast<int>(light);
    const float f = light - static_cast<float>(i);
    return curve[i] + (curve[i + 1] - curve[i]) * f;
}

// The average of count (1..4) light levels whose sum is s, as a 0..1 block light: (s x 17) / (255 x count),
// computed once with exactly that division; row 0 is all 0.
struct mesher_level_average_t {
    float of[5][61];
};
constexpr mesher_level_average_t mesher_level_average_build() {
    mesher_level_average_t t{};
    for (uint32_t count = 1; count <= 4; ++count) {
        for (uint32_t s = 0; s <= 60; ++s) {
            t.of[count][s] = static_cast<float>(s * 17u) / (255.0f * static_cast<float>(count));
        }
    }
    return t;
}
inline constexpr mesher_level_average_t g_mesher_level_average = mesher_level_average_build();

// ---- fast emitters ------------------------------------------------------------------------------------------

// Most of a terrain chunk is opaque solid blocks whose model is the unit cube, alone in their cell or stacked as
// layers (a partial main block under strata). For such cells the general solid-layer emitter reduces to lookups
// in the 3 x 3 x 3 cells around the cell; mesher_fast_emit draws them so, with the same vertices in the same
// order.

// One face of a unit-cube model, with what its vertices share and their values for a layer spanning the cell.
struct mesher_cube_face_t {
    const baked_face_t *face;
    uint8_t dir;         // face direction, also the neighbour that hides it
    uint8_t vertical;    // normal y is 0
    uint8_t corner[4];   // per corner of a full-height face: the front cells it averages, a + 3 b by tangent signs
    uint8_t pick[4][3];  // per corner: its side along the first tangent, along the second, and its corner cell
    uint8_t quadrant[4]; // per corner: which quarter of the front plane it lies in, a / 2 + 2 (b / 2)
    int8_t above[4];     // per lower corner: the upper corner straight above it, -1 for none (and upper corners)
    uint32_t flags;      // vertex flags without the sky level
    float vmin;          // the face's v range, for side faces squeezed into a layer
    float vmax;
    float v0[4][4]; // full height, per corner: x, y, z within the cell, u
    float v1[4][4]; // full height, per corner: v, normal x, y, z
};

// A block whose model is the unit cube: every face lies on the cell boundary with its cull face pointing out of
// it, so the 3 x 3 x 3 cells around the cell decide its culling, light and ambient occlusion.
struct mesher_cube_t {
    uint32_t block;
    uint32_t slot; // material slot of the solid phase
    uint32_t face_count;
    uint8_t shaded_ao; // shade carries ambient occlusion
    uint8_t dirs;      // the face directions the model has, bit per direction
    // By a set of face directions (bit per direction): the set of faces (bit per face index) with those directions
    uint8_t faces_of_dirs[64];
    mesher_cube_face_t faces[6];
};

// The opaque unit-cube layers of a cell in drawing order: the main block, then its solid strata.
struct mesher_stack_layer_t {
    uint16_t cube;  // index in the cube pool
    uint8_t bottom; // sixteenths of the cell
    uint8_t top;
    uint8_t skip_down;
    uint8_t skip_up;
    uint32_t emission;
};
struct mesher_stack_t {
    uint32_t count;
    mesher_stack_layer_t layers[1 + CELL_STRATA_MAX];
};

constexpr uint8_t MESHER_FAST_UNKNOWN = 0;
constexpr uint8_t MESHER_FAST_NONE = 1;  // drawn by the general emitters
constexpr uint8_t MESHER_FAST_CUBE = 2;  // one full, unoriented, opaque unit cube
constexpr uint8_t MESHER_FAST_STACK = 3; // unoriented opaque unit-cube layers
constexpr uint32_t MESHER_FAST_RECORDS = 256;

// Makes the fast emitters' offsets fit the context's flag grid; called once the grid is built, before
// mesher_fast_emit.
void mesher_fast_prepare(const mesher_ctx_t *ctx);
// Draws the centre-chunk cell (x, y, z), whose palette entry is entry and whose flag-grid byte is at cell, with the
// fast emitters when the cell is one they draw: 1 done, 0 when the general emitters must draw it, -1 when a stream
// cannot grow. The cell must have no dynamics and no gas record, and the flag grid must cover it and its neighbours,
// and the cell two steps along +x.
int mesher_fast_emit(const mesher_ctx_t *ctx, const light_volume_t *light, mesher_entry_t *entry, const uint8_t *cell,
                     int32_t x, int32_t y, int32_t z, mesh_brick_t *brick);

// ---- emitters -----------------------------------------------------------------------------------------------

// The cell being meshed, as the emitters see it. Position, index, entry and descriptor are filled for every
// visited cell (the mixed-gas emitter sees only those); the rest is filled for the main content.
struct mesher_cell_t {
    int32_t x, y, z;  // centre-chunk local
    uint32_t index;   // cell index
    cell_desc_t desc; // word and strata
    const mesher_entry_t *entry;
    float temperature; // kelvin: dynamics delta plus ambient
    uint16_t burning;  // burning block, 0 none
    uint32_t wet;      // MESH_FLAG_WET or 0
    uint32_t emission;
    uint32_t color_field;
    uint32_t drawn_phase;
    uint32_t base_flags;
    uint32_t slot;
    const model_baked_t *model; // the main block's model (a formed multiblock's where it applies)
};

// One solid layer of a cell, drawn by mesher_emit_solid_layer.
struct mesher_layer_t {
    mesh_stream_t *stream;
    const model_baked_t *model;
    uint32_t emission;
    uint32_t color_field;
    float bottom;
    float top;
    bool skip_down;
    bool skip_up;
    uint8_t orientation; // 0: none
    uint32_t base_flags;
    uint32_t slot;
    bool displaces;
};

bool mesher_emit_solid_layer(const mesher_ctx_t *ctx, const light_volume_t *light, int32_t x, int32_t y, int32_t z,
                             const mesher_layer_t *layer);
// A shaped cell: the shape model's quads with the block's texture, turned by the cell's orientation.
bool mesher_emit_shape(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                       const model_baked_t *shape, mesh_brick_t *brick);
// The cell's strata, layer by layer above the main block.
bool mesher_emit_strata(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                        mesh_brick_t *brick);
// Whether a face of material slot (and displacing model or not) stays against the neighbour cell because one
// side displaces its vertices and their materials differ.
bool mesher_displaces_keep(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint32_t slot, bool displaces);

// Liquids and gases.
bool mesher_emit_fluid_cell(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                            bool skip_top, mesh_brick_t *brick);
bool mesher_emit_gas_cell(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                          mesh_brick_t *brick);
bool mesher_emit_mixed_gases(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                             const cell_gas_t *gas, mesh_brick_t *brick);
bool mesher_emit_flood(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                       mesh_brick_t *brick);
// The height up to which a cell is taken by something that is not a gas (where its gas records can show): 0
// for block 0; 1.0 for a shaped cell, a block without definition or a modeled block; else the top of the
// highest layer not in the gas phase.
float mesher_gas_record_floor(const cell_desc_t *desc);
// A liquid or gas stratum occupying [bottom, top]; stratum is its position in the cell's strata.
bool mesher_emit_fluid_stratum(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                               uint32_t stratum, float bottom, float top, mesh_brick_t *brick);

// Fire.
bool mesher_emit_cell_fire(const mesher_ctx_t *ctx, const mesher_cell_t *cell, mesh_brick_t *brick);
// The flame above a formed multiblock's master cell, drawn in the cell above it (x, y, z).
bool mesher_emit_multiblock_flame(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, mesh_brick_t *brick);

// Brick visibility: the face-pair mask of the brick's open space.
uint16_t mesher_brick_visibility(const mesher_ctx_t *ctx, uint32_t brick_index);

// ---- streams ----------------------------------------------------------------------------------------------

// Threads whose stream growth is set to fail (mesher_test_stream_fail_after); 0 in normal running.
extern std::atomic<uint32_t> g_mesher_stream_hooks;
// r_mesh_stream_grow, answered inline when the stream has room (and no test hook is armed).
inline bool mesher_stream_room(mesh_stream_t *stream, uint32_t more_vertices, uint32_t more_indices) {
    if (stream->vertex_count + more_vertices <= stream->vertex_capacity &&
        stream->index_count + more_indices <= stream->index_capacity &&
        g_mesher_stream_hooks.load(std::memory_order_relaxed) == 0) {
        return true;
    }
    return r_mesh_stream_grow(stream, more_vertices, more_indices);
}

// ---- test hook ----------------------------------------------------------------------------------------------

// Makes the calling thread's stream growth fail from the after-th call on (0: the next one); negative turns
// the failures off. Lets tests reach the paths that handle a failed allocation.
void mesher_test_stream_fail_after(int32_t after);
// Turns the calling thread's fast emitters off (every cell then goes through the general emitters) or back on,
// so that tests can compare the two.
void mesher_test_fast_paths(bool enabled);

// ---- tables -------------------------------------------------------------------------------------------------

// Face directions 0 down, 1 up, 2 north, 3 south, 4 west, 5 east.
extern const int8_t g_r_dir_offset[6][3];
extern const float g_r_box_normal[6][3];
// Unit-cube face corners, four per face; quads built from them take uv (0,1), (1,1), (1,0), (0,0) at corners 0..3.
extern const float g_r_box_face[6][4][3];
