// The chunk mesher's entry points: the per-brick cell loop and its dispatch to the emitters, streams and the
// copy of a brick's output into arrays of the exact sizes, the moving-cell pass, the process-wide tables and
// the per-thread scratch.
//
// The cell loop visits cells in the order y, z, x, but only those that can draw something: a bit-mask pass
// over the flag grid leaves out cells whose main content is not drawn and sealed cells wrapped in opaque,
// non-displacing neighbours; cells with gas records, burning cells and cells above formed multiblocks are
// always visited. Skipping a cell that would draw nothing leaves the output unchanged. Cells of unit-cube
// blocks are drawn by the fast emitters (mesher_cube.cpp), every other cell by the general ones.
//
// mesher_build_chunk_kept writes each brick straight into the caller's kept arrays. Otherwise a brick is first
// written to one of two scratch bricks of the thread (their streams grow as any stream does and stay
// allocated), which stay in the cache; at its end the brick gets arrays of the exact sizes, and the copies into
// them are spread over the rows of the next brick. They are plain stores: the arrays are often
// fresh pages, which the kernel has just zeroed through the cache, and stores that bypass the cache would
// first have to evict those lines (measured: about 1 ms more per chunk).
#include "render/mesher_internal.h"

#include "content/blocks.h"
#include "content/multiblocks.h"
#include "content/registry.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "world/physics_params.h"

#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

const int8_t g_r_dir_offset[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
const float g_r_box_normal[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
const float g_r_box_face[6][4][3] = {
    {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, // down
    {{0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}}, // up
    {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}, // north
    {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}, // south
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, // west
    {{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}}, // east
};

// ---- process-wide tables -------------------------------------------------------------------------------------

namespace {

std::atomic<uint32_t> g_empty_block{0};
std::atomic<const model_baked_t *> g_formed{nullptr};
std::atomic<const model_baked_t *> g_lit{nullptr};
std::atomic<const mesher_lit_flame_t *> g_lit_flames{nullptr};
std::atomic<uint32_t> g_formed_count{0};

} // namespace

void r_mesher_formed_set(const model_baked_t *formed, const model_baked_t *lit, const mesher_lit_flame_t *lit_flames,
                         uint32_t count) {
    g_formed_count.store(0, std::memory_order_release);
    g_formed.store(formed, std::memory_order_release);
    g_lit.store(lit, std::memory_order_release);
    g_lit_flames.store(lit_flames, std::memory_order_release);
    g_formed_count.store(formed != nullptr ? count : 0, std::memory_order_release);
}

void r_mesher_empty_def_set(uint32_t block_index) {
    g_empty_block.exchange(block_index & 0xFFFFu, std::memory_order_acq_rel);
}

uint16_t mesher_empty_block(void) {
    return static_cast<uint16_t>(g_empty_block.load(std::memory_order_relaxed));
}

void mesher_formed_tables_get(const model_baked_t **formed, const model_baked_t **lit,
                              const mesher_lit_flame_t **lit_flames, uint32_t *count) {
    *count = g_formed_count.load(std::memory_order_acquire);
    *formed = g_formed.load(std::memory_order_acquire);
    *lit = g_lit.load(std::memory_order_acquire);
    *lit_flames = g_lit_flames.load(std::memory_order_acquire);
    if (*formed == nullptr) {
        *count = 0;
    }
}

// ---- scratch --------------------------------------------------------------------------------------------------

namespace {

// Scratch blocks by slot and the streams a brick is first written to; the thread's instance frees them when
// the thread ends.
struct _scratch_t {
    void *block[MESHER_SCRATCH_SLOTS] = {};
    size_t size[MESHER_SCRATCH_SLOTS] = {};
    mesh_brick_t work[2] = {};
    uint32_t next_work = 0;
    ~_scratch_t() {
        for (void *b : block) {
            mem_free_q(b);
        }
        for (mesh_brick_t &w : work) {
            for (mesh_stream_t &s : w.streams) {
                mem_free_q(s.vertices);
                mem_free_q(s.indices);
            }
        }
    }
};

thread_local _scratch_t t_scratch;

// Scratch blocks larger than this are given back after the call that grew them.
constexpr size_t _SCRATCH_KEEP = 8u << 20;

} // namespace

void *mesher_scratch_reserve(mesher_scratch_slot_t slot, size_t bytes, bool *fresh) {
    _scratch_t &s = t_scratch;
    if (fresh != nullptr) {
        *fresh = s.size[slot] < bytes || s.block[slot] == nullptr;
    }
    if (s.size[slot] < bytes || s.block[slot] == nullptr) {
        mem_free_q(s.block[slot]);
        s.block[slot] = nullptr;
        s.size[slot] = 0;
        size_t size = bytes < 64 ? 64 : bytes;
        s.block[slot] = mem_alloc_q(size);
        if (s.block[slot] == nullptr) {
            return nullptr;
        }
        s.size[slot] = size;
    }
    return s.block[slot];
}

void *mesher_scratch_grow(mesher_scratch_slot_t slot, size_t bytes, size_t *capacity_out) {
    _scratch_t &s = t_scratch;
    if (s.size[slot] < bytes || s.block[slot] == nullptr) {
        size_t size = bytes < 64 ? 64 : bytes;
        void *grown = mem_realloc_q(s.block[slot], size);
        if (grown == nullptr) {
            return nullptr;
        }
        s.block[slot] = grown;
        s.size[slot] = size;
    }
    *capacity_out = s.size[slot];
    return s.block[slot];
}

void mesher_scratch_trim(void) {
    _scratch_t &s = t_scratch;
    for (uint32_t i = 0; i < MESHER_SCRATCH_SLOTS; ++i) {
        if (s.size[i] > _SCRATCH_KEEP) {
            mem_free_q(s.block[i]);
            s.block[i] = nullptr;
            s.size[i] = 0;
        }
    }
    for (mesh_brick_t &w : s.work) {
        for (mesh_stream_t &stream : w.streams) {
            if (sizeof(block_vertex_t) * static_cast<size_t>(stream.vertex_capacity) > _SCRATCH_KEEP) {
                mem_free_q(stream.vertices);
                mem_free_q(stream.indices);
                memset(&stream, 0, sizeof stream);
            }
        }
    }
}

mesh_brick_t *mesher_scratch_brick(void) {
    _scratch_t &s = t_scratch;
    mesh_brick_t *work = &s.work[s.next_work];
    s.next_work ^= 1u;
    for (mesh_stream_t &stream : work->streams) {
        stream.vertex_count = 0;
        stream.index_count = 0;
    }
    return work;
}

// ---- streams --------------------------------------------------------------------------------------------------

namespace {

thread_local int32_t t_stream_fail_after = -1;

} // namespace

std::atomic<uint32_t> g_mesher_stream_hooks{0};

namespace {

thread_local bool t_fast_paths_off = false;

} // namespace

void mesher_test_fast_paths(bool enabled) {
    t_fast_paths_off = !enabled;
}

void mesher_test_stream_fail_after(int32_t after) {
    const bool was = t_stream_fail_after >= 0;
    t_stream_fail_after = after;
    if (after >= 0 && !was) {
        g_mesher_stream_hooks.fetch_add(1, std::memory_order_relaxed);
    } else if (after < 0 && was) {
        g_mesher_stream_hooks.fetch_sub(1, std::memory_order_relaxed);
    }
}

bool r_mesh_stream_grow(mesh_stream_t *stream, uint32_t more_vertices, uint32_t more_indices) {
    if (t_stream_fail_after >= 0) {
        if (t_stream_fail_after == 0) {
            return false;
        }
        --t_stream_fail_after;
    }
    const uint64_t need_v = static_cast<uint64_t>(stream->vertex_count) + more_vertices;
    if (need_v > stream->vertex_capacity) {
        uint64_t capacity = stream->vertex_capacity == 0 ? 256 : stream->vertex_capacity;
        while (capacity < need_v) {
            capacity *= 2;
        }
        if (capacity > UINT32_MAX) {
            return false;
        }
        auto *grown = static_cast<block_vertex_t *>(mem_realloc_q(stream->vertices, sizeof(block_vertex_t) * capacity));
        if (grown == nullptr) {
            return false;
        }
        stream->vertices = grown;
        stream->vertex_capacity = static_cast<uint32_t>(capacity);
    }
    const uint64_t need_i = static_cast<uint64_t>(stream->index_count) + more_indices;
    if (need_i > stream->index_capacity) {
        uint64_t capacity = stream->index_capacity == 0 ? 384 : stream->index_capacity;
        while (capacity < need_i) {
            capacity *= 2;
        }
        if (capacity > UINT32_MAX) {
            return false;
        }
        auto *grown = static_cast<uint32_t *>(mem_realloc_q(stream->indices, sizeof(uint32_t) * capacity));
        if (grown == nullptr) {
            return false;
        }
        stream->indices = grown;
        stream->index_capacity = static_cast<uint32_t>(capacity);
    }
    return true;
}

namespace {

void _stream_free(mesh_stream_t *stream) {
    mem_free_q(stream->vertices);
    mem_free_q(stream->indices);
    memset(stream, 0, sizeof *stream);
}

// Copies from a brick's scratch streams to its own arrays still to be done by the calling thread. A chunk's
// bricks copy while the next brick is meshed (a little after each row of cells), so that the stores of the
// output overlap the meshing instead of stalling it.
struct _copy_t {
    uint8_t *dst;
    const uint8_t *src;
    size_t left;
};

struct _copies_t {
    _copy_t jobs[2 * MESH_MATERIAL_SLOTS];
    uint32_t count = 0;
    uint32_t next = 0;
    size_t left = 0;
};

thread_local _copies_t t_copies;

// Copies about budget bytes of the pending copies.
void _copies_some(size_t budget) {
    _copies_t &c = t_copies;
    while (c.next < c.count && budget > 0) {
        _copy_t &job = c.jobs[c.next];
        // Whole 64-byte pieces, so that no cache line of the output is written in two calls.
        size_t n = job.left <= budget ? job.left : (budget + 63) & ~size_t{63};
        n = n < job.left ? n : job.left;
        memcpy(job.dst, job.src, n);
        job.dst += n;
        job.src += n;
        job.left -= n;
        c.left -= n;
        budget = budget > n ? budget - n : 0;
        if (job.left == 0) {
            ++c.next;
        }
    }
}

// Completes every pending copy.
void _copies_finish() {
    _copies_t &c = t_copies;
    if (c.count == 0) {
        return;
    }
    _copies_some(SIZE_MAX);
    c.count = 0;
    c.next = 0;
    c.left = 0;
}

// Gives the brick arrays of the exact sizes of the scratch streams (streams without indices stay empty) and
// queues their copies. False when an allocation fails; the brick then holds the arrays made so far.
bool _streams_publish(const mesh_stream_t *from, mesh_brick_t *brick) {
    _copies_t &c = t_copies;
    for (uint32_t i = 0; i < MESH_MATERIAL_SLOTS; ++i) {
        const mesh_stream_t &s = from[i];
        if (s.index_count == 0) {
            continue;
        }
        mesh_stream_t &out = brick->streams[i];
        out.vertices = static_cast<block_vertex_t *>(mem_alloc_q(sizeof(block_vertex_t) * s.vertex_count));
        out.indices = static_cast<uint32_t *>(mem_alloc_q(sizeof(uint32_t) * s.index_count));
        if (out.vertices == nullptr || out.indices == nullptr) {
            mem_free_q(out.vertices);
            mem_free_q(out.indices);
            out.vertices = nullptr;
            out.indices = nullptr;
            return false;
        }
        out.vertex_count = out.vertex_capacity = s.vertex_count;
        out.index_count = out.index_capacity = s.index_count;
        c.jobs[c.count++] = {reinterpret_cast<uint8_t *>(out.vertices), reinterpret_cast<const uint8_t *>(s.vertices),
                             sizeof(block_vertex_t) * s.vertex_count};
        c.jobs[c.count++] = {reinterpret_cast<uint8_t *>(out.indices), reinterpret_cast<const uint8_t *>(s.indices),
                             sizeof(uint32_t) * s.index_count};
        c.left += sizeof(block_vertex_t) * s.vertex_count + sizeof(uint32_t) * s.index_count;
    }
    return true;
}

} // namespace

void mesh_brick_free(mesh_brick_t *brick) {
    if (brick == nullptr) {
        return;
    }
    for (mesh_stream_t &s : brick->streams) {
        _stream_free(&s);
    }
    memset(brick, 0, sizeof *brick);
}

void mesh_data_free(mesh_data_t *data) {
    if (data == nullptr) {
        return;
    }
    for (mesh_stream_t &s : data->streams) {
        _stream_free(&s);
    }
    for (mesh_brick_t &b : data->bricks) {
        mesh_brick_free(&b);
    }
    memset(data, 0, sizeof *data);
}

// ---- the cell loop --------------------------------------------------------------------------------------------

namespace {

// Per call: the rows of cells to visit, one u64 per (y, z) of the centre chunk (bit x), and the cells that
// must be visited whatever their flags (gas records, burning cells).
struct _visit_t {
    uint64_t *rows;  // 64 x 64, index y * 64 + z
    uint64_t *extra; // 64 x 64
};

#if defined(__x86_64__)
#define MESHER_AVX2 __attribute__((target("avx2")))

bool _has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

// mesher_row_bits for 64 bytes, 32 at a time.
MESHER_AVX2 inline uint64_t _row_bits64_avx2(const uint8_t *p, uint8_t mask, uint8_t value) {
    const __m256i m = _mm256_set1_epi8(static_cast<char>(mask));
    const __m256i v = _mm256_set1_epi8(static_cast<char>(value));
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + 32));
    const uint32_t lo = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(a, m), v)));
    const uint32_t hi = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(b, m), v)));
    return static_cast<uint64_t>(hi) << 32 | lo;
}

// _row_visits of a whole row of the chunk whose rows around lie in the flag grid (r0 is the row's first cell).
MESHER_AVX2 uint64_t _row_visits64_avx2(const mesher_ctx_t *ctx, const uint8_t *r0, bool flames) {
    const size_t step_z = static_cast<size_t>(ctx->gnx);
    const size_t step_y = step_z * static_cast<size_t>(ctx->gnz);
    const uint8_t sealed_nd = CF_OPAQUE | CF_DISPLACES;
    const uint64_t active = _row_bits64_avx2(r0, CF_ACTIVE, CF_ACTIVE);
    uint64_t visits = active;
    const uint64_t sealed = active & _row_bits64_avx2(r0, CF_SEALED, CF_SEALED);
    if (sealed != 0) {
        const uint64_t enclosed =
            _row_bits64_avx2(r0 - 1, sealed_nd, CF_OPAQUE) & _row_bits64_avx2(r0 + 1, sealed_nd, CF_OPAQUE) &
            _row_bits64_avx2(r0 - step_y, sealed_nd, CF_OPAQUE) & _row_bits64_avx2(r0 + step_y, sealed_nd, CF_OPAQUE) &
            _row_bits64_avx2(r0 - step_z, sealed_nd, CF_OPAQUE) & _row_bits64_avx2(r0 + step_z, sealed_nd, CF_OPAQUE);
        visits &= ~(sealed & enclosed);
    }
    if (flames) {
        visits |= _row_bits64_avx2(r0 - step_y, CF_MULTIBLOCK, CF_MULTIBLOCK);
    }
    return visits;
}
#endif

// The cells of row (y, z), x from x0 for n cells (16 or 64), whose main content may draw something or that
// sit above a formed multiblock member.
uint64_t _row_visits(const mesher_ctx_t *ctx, int32_t y, int32_t z, int32_t x0, uint32_t n, bool flames) {
    const bool in_grid = x0 - 1 >= ctx->gx0 && x0 + static_cast<int32_t>(n) + 1 <= ctx->gx0 + ctx->gnx &&
                         y - 1 >= ctx->gy0 && y + 2 <= ctx->gy0 + ctx->gny && z - 1 >= ctx->gz0 &&
                         z + 2 <= ctx->gz0 + ctx->gnz;
    const uint8_t sealed_nd = CF_OPAQUE | CF_DISPLACES;
#if defined(__x86_64__)
    if (in_grid && n == 64 && _has_avx2()) {
        return _row_visits64_avx2(
            ctx,
            ctx->grid + (static_cast<size_t>(y - ctx->gy0) * ctx->gnz + (z - ctx->gz0)) * ctx->gnx + (x0 - ctx->gx0),
            flames);
    }
#endif
    if (in_grid) {
        auto row = [&](int32_t yy, int32_t zz) {
            return ctx->grid + (static_cast<size_t>(yy - ctx->gy0) * ctx->gnz + (zz - ctx->gz0)) * ctx->gnx +
                   (x0 - ctx->gx0);
        };
        const uint8_t *r0 = row(y, z);
        const uint8_t *below = row(y - 1, z);
        uint64_t active = mesher_row_bits(r0, n, CF_ACTIVE, CF_ACTIVE);
        uint64_t visits = active;
        const uint64_t sealed = active & mesher_row_bits(r0, n, CF_SEALED, CF_SEALED);
        if (sealed != 0) {
            uint64_t enclosed = mesher_row_bits(r0 - 1, n, sealed_nd, CF_OPAQUE) &
                                mesher_row_bits(r0 + 1, n, sealed_nd, CF_OPAQUE) &
                                mesher_row_bits(below, n, sealed_nd, CF_OPAQUE) &
                                mesher_row_bits(row(y + 1, z), n, sealed_nd, CF_OPAQUE) &
                                mesher_row_bits(row(y, z - 1), n, sealed_nd, CF_OPAQUE) &
                                mesher_row_bits(row(y, z + 1), n, sealed_nd, CF_OPAQUE);
            visits &= ~(sealed & enclosed);
        }
        if (flames) {
            visits |= mesher_row_bits(below, n, CF_MULTIBLOCK, CF_MULTIBLOCK);
        }
        return visits;
    }
    uint64_t visits = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t x = x0 + static_cast<int32_t>(i);
        const uint8_t f = mesher_flags_at(ctx, x, y, z);
        bool visit = f & CF_ACTIVE;
        if (visit && (f & CF_SEALED)) {
            bool enclosed = true;
            for (const auto &d : g_r_dir_offset) {
                if ((mesher_flags_at(ctx, x + d[0], y + d[1], z + d[2]) & sealed_nd) != CF_OPAQUE) {
                    enclosed = false;
                    break;
                }
            }
            visit = !enclosed;
        }
        if (flames && (mesher_flags_at(ctx, x, y - 1, z) & CF_MULTIBLOCK)) {
            visit = true;
        }
        if (visit) {
            visits |= uint64_t{1} << i;
        }
    }
    return visits;
}

// Marks gas-record cells and burning cells of the centre chunk in extra (64 x 64 rows).
void _extra_mark(const chunk_t *centre, uint64_t *extra) {
    memset(extra, 0, sizeof(uint64_t) * 64 * 64);
    const uint32_t gases = chunk_gas_count(centre);
    for (uint32_t p = 0; p < gases; ++p) {
        cell_gas_t rec;
        if (chunk_gas_at(centre, p, &rec) && cell_index_valid(rec.cell_index)) {
            extra[rec.cell_index >> 6] |= uint64_t{1} << (rec.cell_index & 63);
        }
    }
    const uint32_t dynamics = chunk_dynamics_count(centre);
    for (uint32_t p = 0; p < dynamics; ++p) {
        cell_dynamics_t rec;
        if (chunk_dynamics_at(centre, p, &rec) && rec.burning_block != 0 && cell_index_valid(rec.cell_index)) {
            extra[rec.cell_index >> 6] |= uint64_t{1} << (rec.cell_index & 63);
        }
    }
}

// A cell sliding into its place (a moving-cell record of kind 1) is drawn by the shaders above it until it lands,
// so while it moves the cells around it must not take it for their neighbour: in the flag grid it is neither opaque
// nor partial and has no height, which keeps the faces towards it (the top of the cell it lands on, above all), lets
// the light that falls on those faces through, and leaves it out of their ambient occlusion. The slot is meshed
// again once the motion is over (the renderer's settle step), and then the faces are hidden as usual.
void _moving_cells_open(mesher_ctx_t *ctx, const mesher_moving_cell_t *moving, uint32_t moving_count) {
    if (ctx->grid == nullptr || moving == nullptr) {
        return;
    }
    for (uint32_t i = 0; i < moving_count; ++i) {
        int32_t x, y, z;
        if (moving[i].kind != 1 || !cell_index_to_local(moving[i].cell_index, &x, &y, &z)) {
            continue;
        }
        const int64_t g = mesher_grid_index(ctx, x, y, z);
        if (g >= 0) {
            ctx->grid[g] = static_cast<uint8_t>(ctx->grid[g] & ~(CF_OPAQUE | CF_PARTIAL));
            ctx->heights[g] = 0;
        }
    }
}

// Cursor over a chunk's sorted dynamics or gas records.
template <typename R, bool (*At)(const chunk_t *, uint32_t, R *)> struct _cursor_t {
    const chunk_t *chunk = nullptr;
    uint32_t count = 0;
    uint32_t pos = 0;
    R rec{};
    bool valid = false;

    void start(const chunk_t *c, uint32_t count_, uint32_t first_cell) {
        chunk = c;
        count = count_;
        uint32_t lo = 0;
        uint32_t hi = count;
        while (lo < hi) {
            uint32_t mid = (lo + hi) / 2;
            R probe;
            if (At(chunk, mid, &probe) && probe.cell_index < first_cell) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        pos = lo;
        valid = pos < count && At(chunk, pos, &rec);
    }
    // The record of the cell, or null; cells must be asked in increasing order.
    const R *at(uint32_t cell) {
        while (valid && rec.cell_index < cell) {
            ++pos;
            valid = pos < count && At(chunk, pos, &rec);
        }
        return valid && rec.cell_index == cell ? &rec : nullptr;
    }
};

using _dynamics_cursor_t = _cursor_t<cell_dynamics_t, chunk_dynamics_at>;
using _gas_cursor_t = _cursor_t<cell_gas_t, chunk_gas_at>;

// The model a formed multiblock member draws instead of its block's, or the block's own.
const model_baked_t *_multiblock_model(const mesher_ctx_t *ctx, const mesher_cell_t *cell, const model_baked_t *own) {
    chunk_multiblock_ref_t ref;
    if (!chunk_entity_multiblock_at(ctx->views[13].chunk, cell->index, &ref)) {
        return own;
    }
    registry_t *registry = multiblocks_registry_get();
    const uint32_t index = registry != nullptr ? registry_index_get(registry, ref.pattern_id) : REGISTRY_INDEX_INVALID;
    if (index >= ctx->formed_count) {
        return own;
    }
    const chunk_pos_t &pos = ctx->views[13].pos;
    const bool master = ref.master_x == 64 * pos.x + cell->x && ref.master_y == 64 * pos.y + cell->y &&
                        ref.master_z == 64 * pos.z + cell->z;
    const model_baked_t *formed = &ctx->formed[index];
    if (master && ctx->lit != nullptr && ctx->lit[index].renderable) {
        return &ctx->lit[index];
    }
    return formed->renderable ? formed : own;
}

// The main content of an active cell: its block, strata, the liquid flowing into it and its fire.
bool _cell_main(const mesher_ctx_t *ctx, const light_volume_t *light, mesher_cell_t *cell, const cell_dynamics_t *dyn,
                mesh_brick_t *brick) {
    const cell_word_t w = cell->desc.word;
    const uint32_t b = cell_word_block(w);
    const uint32_t s = cell_word_shape(w);
    const uint32_t phase = cell_word_phase(w);
    const model_baked_t *own = &ctx->blocks[b];
    cell->model = (ctx->formed_count > 0 && cell_word_multiblock(w)) ? _multiblock_model(ctx, cell, own) : own;

    float temperature = dyn != nullptr ? dyn->temperature_delta : 0.0f;
    if (ctx->physics != nullptr) {
        const chunk_pos_t &pos = ctx->views[13].pos;
        float ambient = 0.0f;
        physics_ambient(ctx->physics, 64 * pos.x + cell->x, 64 * pos.y + cell->y, 64 * pos.z + cell->z, &ambient,
                        nullptr);
        temperature += ambient;
    }
    cell->temperature = temperature;
    cell->burning = dyn != nullptr ? dyn->burning_block : 0;
    cell->wet = (dyn != nullptr && dyn->wet_block != 0) ? MESH_FLAG_WET : 0;
    float rgb[3];
    cell->emission = mesher_cell_emit_rgb(w, b, temperature, cell->burning, rgb) ? mesher_emission_word(rgb) : 0;
    cell->color_field = cell_word_color_present(w) ? cell_word_color(w) : 0;
    cell->drawn_phase = s != 0 ? CELL_PHASE_SOLID : phase;
    const uint32_t opacity = mesher_phase_vis(b, cell->drawn_phase, ctx->empty_block);
    cell->base_flags = cell->wet | opacity;
    if (cell->drawn_phase == CELL_PHASE_SOLID) {
        cell->base_flags |= static_cast<uint32_t>(ctx->tint_slot) << MESH_FLAG_TINT_SHIFT;
    }
    cell->slot = mesher_material_slot(ctx, b, cell->drawn_phase);

    const cell_desc_t &d = cell->desc;
    const bool solid_stratum_on_top = d.strata_count > 0 && d.strata[0].phase == CELL_PHASE_SOLID;
    const bool main_displaces = mesher_model_displaces(ctx, b);
    const bool skip_up =
        solid_stratum_on_top && (mesher_material_slot(ctx, d.strata[0].block, d.strata[0].phase) == cell->slot ||
                                 (!main_displaces && !mesher_model_displaces(ctx, d.strata[0].block)));

    const model_baked_t *shape =
        (s != 0 && s < ctx->shape_count && ctx->shapes[s].renderable) ? &ctx->shapes[s] : nullptr;
    bool ok = true;
    if (shape != nullptr) {
        ok = mesher_emit_shape(ctx, light, cell, shape, brick);
    } else if (phase == CELL_PHASE_GAS) {
        ok = mesher_emit_gas_cell(ctx, light, cell, brick);
    } else if (phase == CELL_PHASE_LIQUID) {
        ok = mesher_emit_fluid_cell(ctx, light, cell, solid_stratum_on_top, brick);
    } else {
        const model_baked_t *model = cell->model;
        uint8_t orientation = mesher_layer_orientation(w);
        const block_def_t *def = blocks_def_by_id(b);
        if (def != nullptr && def->kind == BLOCK_KIND_MODELED) {
            model = r_placed_model(def, model, cell_word_orientation(w), &orientation);
        }
        mesher_layer_t layer{};
        layer.stream = &brick->streams[cell->slot];
        layer.model = model;
        layer.emission = cell->emission;
        layer.color_field = cell->color_field;
        layer.bottom = 0.0f;
        layer.top = mesher_fill_height(w);
        layer.skip_down = false;
        layer.skip_up = skip_up;
        layer.orientation = orientation;
        layer.base_flags = cell->base_flags;
        layer.slot = cell->slot;
        layer.displaces = main_displaces;
        ok = mesher_emit_solid_layer(ctx, light, cell->x, cell->y, cell->z, &layer);
    }
    if (!ok) {
        return false;
    }
    if (d.strata_count > 0 && !mesher_emit_strata(ctx, light, cell, brick)) {
        return false;
    }
    if (cell->drawn_phase == CELL_PHASE_SOLID) {
        const model_baked_t *host = s != 0 ? (s < ctx->shape_count ? &ctx->shapes[s] : nullptr) : cell->model;
        if (host != nullptr && host->floodable && !mesher_emit_flood(ctx, light, cell, brick)) {
            return false;
        }
    }
    if (cell->burning != 0 && !mesher_emit_cell_fire(ctx, cell, brick)) {
        return false;
    }
    return true;
}

// Encodes the recent motions of cells into the vertices they emit. A quad belongs to the cell behind it: its
// centre moved 0.01 against its normal. (Taken per vertex, a corner on a cell's upper edge would fall into the
// next cell and the quad would be torn apart.)
void _moving_pass(const mesher_ctx_t *ctx, const mesher_moving_cell_t *moving, uint32_t moving_count,
                  mesh_brick_t *brick) {
    for (mesh_stream_t &stream : brick->streams) {
        for (uint32_t q = 0; q + 4 <= stream.vertex_count; q += 4) {
            block_vertex_t *quad = stream.vertices + q;
            int32_t c[3];
            for (int a = 0; a < 3; ++a) {
                const float centre =
                    0.25f * (quad[0].position[a] + quad[1].position[a] + quad[2].position[a] + quad[3].position[a]);
                c[a] = static_cast<int32_t>(std::floor(centre - 0.01f * quad[0].normal[a]));
            }
            const uint32_t cell = cell_index_from_local(c[0], c[1], c[2]);
            if (!cell_index_valid(cell)) {
                continue;
            }
            uint32_t lo = 0;
            uint32_t hi = moving_count;
            while (lo < hi) {
                const uint32_t mid = (lo + hi) / 2;
                if (moving[mid].cell_index < cell) {
                    lo = mid + 1;
                } else {
                    hi = mid;
                }
            }
            if (lo >= moving_count || moving[lo].cell_index != cell) {
                continue;
            }
            const mesher_moving_cell_t &m = moving[lo];
            const uint64_t time = m.time;
            for (int i = 0; i < 4; ++i) {
                block_vertex_t &v = quad[i];
                if (m.kind == 1) {
                    v.cell_color = (v.cell_color & 0x1FFFu) | static_cast<uint32_t>(m.value & 0x7u) << 13 |
                                   static_cast<uint32_t>((time * 4 / 125) % 2048) << 16;
                } else if (m.kind == 2 && (v.flags & MESH_FLAG_LIQUID_TOP)) {
                    const float was = m.value == 0 ? 1.0f : static_cast<float>((m.value + 15) >> 4) / 16.0f;
                    const float now = mesher_fill_height(mesher_entry_at(ctx, c[0], c[1], c[2])->word);
                    int32_t step = static_cast<int32_t>(std::floor((was - now) * 16.0f + 0.5f));
                    step = step < -15 ? -15 : (step > 15 ? 15 : step);
                    v.cell_color = (v.cell_color & 0x1FFFu) | static_cast<uint32_t>(step + 16) << 13 |
                                   static_cast<uint32_t>((time * 2 / 125) % 512) << 18;
                }
            }
        }
    }
}

// Meshes one brick of the context into brick. visits holds the rows to visit (64 x 64, or null to compute them
// here); extra the always-visited cells; row_set (4 words, or null for every row) the brick's rows
// (y - by) * 16 + (z - bz) that have a cell to visit in either.
// With keep, the cells write straight into out's streams (their counts reset, their arrays kept and grown);
// otherwise into the thread's scratch streams, which stay in the cache from brick to brick, and the brick gets
// arrays of the exact sizes at the end.
bool _brick_run(const mesher_ctx_t *ctx, const light_volume_t *light, uint32_t brick_index, const uint64_t *visits,
                const uint64_t *extra, const uint64_t *row_set, const mesher_moving_cell_t *moving,
                uint32_t moving_count, mesh_brick_t *out, bool keep) {
    mesh_brick_t *brick = out;
    if (keep) {
        for (mesh_stream_t &stream : out->streams) {
            stream.vertex_count = 0;
            stream.index_count = 0;
        }
    } else {
        brick = mesher_scratch_brick();
    }
    const chunk_t *centre = ctx->views[13].chunk;
    const int32_t bx = 16 * static_cast<int32_t>(brick_index % 4);
    const int32_t bz = 16 * static_cast<int32_t>((brick_index / 4) % 4);
    const int32_t by = 16 * static_cast<int32_t>(brick_index / 16);
    const bool flames = ctx->lit_flames != nullptr && ctx->formed_count > 0;

    _dynamics_cursor_t dynamics;
    dynamics.start(centre, chunk_dynamics_count(centre), cell_index_from_local(bx, by, bz));
    const uint32_t gas_count = chunk_gas_count(centre);
    _gas_cursor_t gases;
    if (gas_count > 0) {
        gases.start(centre, gas_count, cell_index_from_local(bx, by, bz));
    }
    const mesher_view_t *view = &ctx->views[13];
    // The fast emitters read the cells around a cell from the flag grid (along x, one more cell: they read runs
    // of cells as words).
    const bool fast = !t_fast_paths_off && bx - 1 >= ctx->gx0 && bx + 18 <= ctx->gx0 + ctx->gnx && by - 1 >= ctx->gy0 &&
                      by + 17 <= ctx->gy0 + ctx->gny && bz - 1 >= ctx->gz0 && bz + 17 <= ctx->gz0 + ctx->gnz;
    if (fast) {
        mesher_fast_prepare(ctx);
    }
    mesher_cell_t cell;
    // The previous brick's copies, spread over this brick's rows (a step of 1 when there are none: a kept
    // result copies nothing).
    const size_t copy_step = t_copies.left / 256 + 1;
    // Rows in increasing y, then z. Copies are spread over every row, so they walk all of them.
    for (uint32_t word = 0; word < 4; ++word) {
        uint64_t pending = row_set != nullptr && copy_step == 1 ? row_set[word] : ~uint64_t{0};
        while (pending != 0) {
            const uint32_t r = 64 * word + static_cast<uint32_t>(__builtin_ctzll(pending));
            pending &= pending - 1;
            const int32_t y = by + static_cast<int32_t>(r / 16);
            const int32_t z = bz + static_cast<int32_t>(r % 16);
            if (copy_step > 1) {
                _copies_some(copy_step);
            }
            const uint32_t row_index = static_cast<uint32_t>(y) * 64 + static_cast<uint32_t>(z);
            uint64_t row =
                visits != nullptr ? (visits[row_index] >> bx) & 0xFFFFu : _row_visits(ctx, y, z, bx, 16, flames);
            row |= (extra[row_index] >> bx) & 0xFFFFu;
            if (row == 0) {
                continue;
            }
            // The row's palette indices and, for the fast emitters, its flag-grid bytes (indexed by x).
            const uint16_t *index_row = view->index != nullptr ? view->index + 64 * z + 4096 * y : nullptr;
            const uint8_t *grid_row =
                fast ? ctx->grid + (static_cast<ptrdiff_t>(y - ctx->gy0) * ctx->gnz + (z - ctx->gz0)) * ctx->gnx -
                           ctx->gx0
                     : nullptr;
            while (row != 0) {
                const int32_t x = bx + __builtin_ctzll(row);
                row &= row - 1;
                const uint32_t index = cell_index_from_local(x, y, z);
                const cell_dynamics_t *dyn = dynamics.valid ? dynamics.at(index) : nullptr;
                if (flames && (mesher_flags_at(ctx, x, y - 1, z) & CF_MULTIBLOCK) &&
                    !mesher_emit_multiblock_flame(ctx, x, y, z, brick)) {
                    return false;
                }
                // The cell as the emitters see it: position, palette entry and descriptor; the main content
                // fills in the rest.
                uint32_t idx = index_row != nullptr ? index_row[x] : 0;
                idx = idx < view->palette_count ? idx : 0;
                mesher_entry_t *e = &view->entries[idx];
                if (!e->ready) {
                    mesher_entry_fill(ctx, view, idx);
                }
                if (dyn == nullptr && fast && e->fast != MESHER_FAST_NONE && (e->flags & CF_ACTIVE) &&
                    (gas_count == 0 || !gases.at(index))) {
                    const int drawn = mesher_fast_emit(ctx, light, e, grid_row + x, x, y, z, brick);
                    if (drawn < 0) {
                        return false;
                    }
                    if (drawn > 0) {
                        continue;
                    }
                }
                cell.x = x;
                cell.y = y;
                cell.z = z;
                cell.index = index;
                cell.entry = e;
                cell.desc.word = e->word;
                cell.desc.strata_count = 0;
                if (e->strata_count > 0 && chunk_palette_at(centre, idx, &cell.desc)) {
                    cell.desc.strata_count = e->strata_count;
                }
                if (gas_count > 0) {
                    if (const cell_gas_t *gas = gases.at(index);
                        gas != nullptr && !mesher_emit_mixed_gases(ctx, light, &cell, gas, brick)) {
                        return false;
                    }
                }
                if (!(e->flags & CF_ACTIVE)) {
                    continue;
                }
                if (!_cell_main(ctx, light, &cell, dyn, brick)) {
                    return false;
                }
            }
        }
    }
    if (moving != nullptr && moving_count > 0) {
        _moving_pass(ctx, moving, moving_count, brick);
    }
    // The previous brick's scratch streams are the next brick's: its copies end here.
    _copies_finish();
    if (!keep && !_streams_publish(brick->streams, out)) {
        return false;
    }
    out->visibility = mesher_brick_visibility(ctx, brick_index);
    return true;
}

} // namespace

bool mesher_build_brick(const chunk_t *const views[27], const model_baked_t *block_models, uint32_t block_model_count,
                        const model_baked_t *shape_models, uint32_t shape_model_count, const uint16_t *material_map,
                        uint8_t ambient_occlusion, const physics_params_t *physics, const light_volume_t *light,
                        uint8_t tint_slot, uint32_t brick_index, const mesher_moving_cell_t *moving,
                        uint32_t moving_count, mesh_brick_t *brick) {
    if (brick == nullptr || brick_index >= MESH_BRICKS) {
        return false;
    }
    if (views == nullptr || views[13] == nullptr) {
        brick->visibility = MESH_VISIBILITY_ALL;
        return true;
    }
    reclaim_read_scope_t read; // the block definitions read while meshing
    mesher_ctx_t ctx;
    if (!mesher_ctx_init(&ctx, views, block_models, block_model_count, shape_models, shape_model_count, material_map,
                         ambient_occlusion, physics, nullptr, tint_slot)) {
        return false;
    }
    const int32_t bx = 16 * static_cast<int32_t>(brick_index % 4);
    const int32_t bz = 16 * static_cast<int32_t>((brick_index / 4) % 4);
    const int32_t by = 16 * static_cast<int32_t>(brick_index / 16);
    if (mesher_grid_build(&ctx, bx - 2, by - 2, bz - 2, 20, 20, 20)) {
        _moving_cells_open(&ctx, moving, moving_count);
    }
    auto *extra = static_cast<uint64_t *>(mesher_scratch_reserve(MESHER_SCRATCH_ROWS, sizeof(uint64_t) * 64 * 64));
    if (extra == nullptr) {
        return false;
    }
    _extra_mark(views[13], extra);
    const bool ok = _brick_run(&ctx, light, brick_index, nullptr, extra, nullptr, moving, moving_count, brick, false);
    _copies_finish();
    mesher_scratch_trim();
    return ok;
}

namespace {

// Empties a result whose arrays are kept: every count 0, the arrays and their capacities as they were.
void _result_empty(mesh_data_t *result, const uint16_t *material_map) {
    for (mesh_stream_t &s : result->streams) {
        s.vertex_count = 0;
        s.index_count = 0;
    }
    for (mesh_brick_t &b : result->bricks) {
        for (mesh_stream_t &s : b.streams) {
            s.vertex_count = 0;
            s.index_count = 0;
        }
        b.sky_lit = 0;
        b.visibility = 0;
    }
    result->bricks_meshed = 0;
    result->material_map = material_map;
    result->build_us = 0;
    result->light_us = 0;
}

// mesher_build_chunk (keep false: arrays of the exact sizes) and mesher_build_chunk_kept (keep true).
bool _build_chunk(const chunk_t *const views[27], const model_baked_t *block_models, uint32_t block_model_count,
                  const model_baked_t *shape_models, uint32_t shape_model_count, const uint16_t *material_map,
                  uint8_t ambient_occlusion, const physics_params_t *physics, const uint64_t *sky_roof,
                  uint8_t tint_slot, uint64_t brick_mask, const mesher_moving_cell_t *moving, uint32_t moving_count,
                  mesh_data_t *result, bool keep) {
    if (result == nullptr) {
        return false;
    }
    const uint64_t start = time_monotonic_us_get();
    if (keep) {
        _result_empty(result, material_map);
    } else {
        memset(result, 0, sizeof *result);
        result->material_map = material_map;
    }
    if (views == nullptr || views[13] == nullptr) {
        return true;
    }
    reclaim_read_scope_t read; // the block definitions read while meshing
    mesher_ctx_t ctx;
    if (!mesher_ctx_init(&ctx, views, block_models, block_model_count, shape_models, shape_model_count, material_map,
                         ambient_occlusion, physics, sky_roof, tint_slot)) {
        if (keep) {
            _result_empty(result, material_map);
        } else {
            memset(result, 0, sizeof *result);
        }
        return false;
    }
    // One flag grid over the chunk and two cells around it serves every brick and the light's inner cells.
    if (mesher_grid_build(&ctx, -2, -2, -2, 68, 68, 68)) {
        _moving_cells_open(&ctx, moving, moving_count);
    }

    // The bricks read light only one cell around the chunk, so only those cells of the volume are written.
    const uint64_t light_start = time_monotonic_us_get();
    auto *volume = static_cast<uint16_t *>(mesher_scratch_reserve(MESHER_SCRATCH_VOLUME, sizeof(light_volume_t)));
    const light_volume_t *light = nullptr;
    if (volume != nullptr) {
        mesher_light_result_t lit = mesher_light_flood(&ctx, volume, -1, 64);
        if (lit == MESHER_LIGHT_GLOW) {
            // The glowing atmosphere's light works on a flag grid over the whole volume.
            const bool grid =
                mesher_grid_build(&ctx, -LIGHT_MARGIN, -LIGHT_MARGIN, -LIGHT_MARGIN, LIGHT_DIM, LIGHT_DIM, LIGHT_DIM);
            if (grid) {
                _moving_cells_open(&ctx, moving, moving_count);
            }
            lit = grid && mesher_light_fill(&ctx, volume) ? MESHER_LIGHT_FILLED : MESHER_LIGHT_NONE;
        }
        if (lit == MESHER_LIGHT_FILLED) {
            light = reinterpret_cast<const light_volume_t *>(volume);
        }
    }
    result->light_us = static_cast<uint32_t>(time_monotonic_us_get() - light_start);

    bool ok = true;
    if (brick_mask != 0) {
        auto *rows = static_cast<uint64_t *>(mesher_scratch_reserve(MESHER_SCRATCH_ROWS, sizeof(uint64_t) * 2 * 4096));
        ok = rows != nullptr;
        if (ok) {
            uint64_t *extra = rows + 4096;
            const bool flames = ctx.lit_flames != nullptr && ctx.formed_count > 0;
            _extra_mark(views[13], extra);
            // Per brick, its rows with a cell to visit: empty rows (most of a buried brick) are passed over.
            uint64_t row_sets[MESH_BRICKS][4] = {};
            for (int32_t y = 0; y < 64; ++y) {
                for (int32_t z = 0; z < 64; ++z) {
                    const uint32_t i = static_cast<uint32_t>(y * 64 + z);
                    rows[i] = (brick_mask >> (16 * (y / 16))) & (0xFull << (4 * (z / 16)))
                                  ? _row_visits(&ctx, y, z, 0, 64, flames)
                                  : 0;
                    const uint64_t any = rows[i] | extra[i];
                    if (any == 0) {
                        continue;
                    }
                    const uint32_t r = static_cast<uint32_t>((y % 16) * 16 + z % 16);
                    for (uint32_t bxi = 0; bxi < 4; ++bxi) {
                        if ((any >> (16 * bxi)) & 0xFFFFu) {
                            uint64_t *set = row_sets[16 * (y / 16) + 4 * (z / 16) + bxi];
                            set[r / 64] |= uint64_t{1} << (r % 64);
                        }
                    }
                }
            }
            for (uint32_t b = 0; b < MESH_BRICKS && ok; ++b) {
                if (!((brick_mask >> b) & 1u)) {
                    continue;
                }
                ++result->bricks_meshed;
                ok = _brick_run(&ctx, light, b, rows, extra, row_sets[b], moving, moving_count, &result->bricks[b],
                                keep);
            }
        }
    }
    _copies_finish();
    mesher_scratch_trim();
    if (!ok) {
        if (keep) {
            _result_empty(result, material_map);
        } else {
            mesh_data_free(result);
        }
        return false;
    }
    result->build_us = static_cast<uint32_t>(time_monotonic_us_get() - start);
    return true;
}

} // namespace

bool mesher_build_chunk(const chunk_t *const views[27], const model_baked_t *block_models, uint32_t block_model_count,
                        const model_baked_t *shape_models, uint32_t shape_model_count, const uint16_t *material_map,
                        uint8_t ambient_occlusion, const physics_params_t *physics, const uint64_t *sky_roof,
                        uint8_t tint_slot, uint64_t brick_mask, const mesher_moving_cell_t *moving,
                        uint32_t moving_count, mesh_data_t *result) {
    return _build_chunk(views, block_models, block_model_count, shape_models, shape_model_count, material_map,
                        ambient_occlusion, physics, sky_roof, tint_slot, brick_mask, moving, moving_count, result,
                        false);
}

bool mesher_build_chunk_kept(const chunk_t *const views[27], const model_baked_t *block_models,
                             uint32_t block_model_count, const model_baked_t *shape_models, uint32_t shape_model_count,
                             const uint16_t *material_map, uint8_t ambient_occlusion, const physics_params_t *physics,
                             const uint64_t *sky_roof, uint8_t tint_slot, uint64_t brick_mask,
                             const mesher_moving_cell_t *moving, uint32_t moving_count, mesh_data_t *result) {
    return _build_chunk(views, block_models, block_model_count, shape_models, shape_model_count, material_map,
                        ambient_occlusion, physics, sky_roof, tint_slot, brick_mask, moving, moving_count, result,
                        true);
}
