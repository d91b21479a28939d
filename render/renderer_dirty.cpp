// Dirty-brick marking (which bricks of which chunk render slots a change affects) and the sky-roof scout with its
// process-wide column cache.
#include "render/renderer_terrain_internal.h"

#include "engine/platform/thread.h"
#include "render/mesher.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <cstring>
#include <unordered_map>
#include <vector>

// ---- chunk views ------------------------------------------------------------------------------------------------

bool _terrain_view_acquire(chunk_store_t *store, chunk_pos_t pos, r_terrain_view_t *view) {
    // Both fields are cleared before anything can fail, so a missing store or chunk leaves nulls
    // behind instead of stale pointers.
    view->snapshot = nullptr;
    view->chunk = nullptr;
    if (store == nullptr) {
        return false;
    }
    chunk_t *chunk = chunk_store_acquire(store, pos);
    if (chunk == nullptr) {
        return false;
    }
    view->snapshot = chunk_snapshot_acquire(chunk);
    // The chunk itself is handed back at once. The view lives off the snapshot alone, so
    // _terrain_view_release needs neither the store nor the chunk.
    chunk_store_release(store, chunk);
    view->chunk = chunk_snapshot_chunk_get(view->snapshot);
    return view->chunk != nullptr;
}

void _terrain_view_release(r_terrain_view_t *view) {
    chunk_snapshot_release(view->snapshot);
    view->snapshot = nullptr;
    view->chunk = nullptr;
}

bool _terrain_cell_opaque(const chunk_t *view, int32_t lx, int32_t ly, int32_t lz, const r_terrain_models_t *models) {
    // Without models nothing counts as opaque, so callers treat every column as open.
    if (models == nullptr) {
        return false;
    }
    return mesher_column_opaque_height(view, lx, ly, lz, models->blocks, models->block_count, models->shapes,
                                       models->shape_count) >= R_OPAQUE_FULL;
}

// ---- dilation and border marks ------------------------------------------------------------------------------------

uint64_t _brick_mask_dilate(uint64_t mask) {
    // Spread one brick along each axis in turn, never across the chunk's faces.
    constexpr uint64_t x0 = 0x1111111111111111ull; // bricks at x = 0
    constexpr uint64_t x3 = x0 << 3;               // bricks at x = 3
    constexpr uint64_t z0 = 0x000F000F000F000Full; // bricks at z = 0
    constexpr uint64_t z3 = z0 << 12;              // bricks at z = 3
    // Bit x + 4z + 16y stands for a brick, so a plain shift by one would carry bit 3 (x = 3) into
    // bit 4 (x = 0 of the next z row). Clearing the edge bricks before the shift prevents that.
    // Bit 21 (1, 1, 1 in x, y, z) becomes 20 to 22 here, nine bricks after the z step and 27 after
    // the y step.
    mask |= ((mask & ~x3) << 1) | ((mask & ~x0) >> 1);
    mask |= ((mask & ~z3) << 4) | ((mask & ~z0) >> 4);
    // The y step needs no edge mask, because bits shifted past either end of the 64-bit word
    // simply drop out.
    mask |= (mask << 16) | (mask >> 16);
    return mask;
}

// Translates marked bricks of one chunk into the bricks they touch in the neighbour at (dx, dy,
// dz). A brick must lie on the shared side for each nonzero offset, so a diagonal neighbour gets
// only edge or corner bricks. With dx = 1, bit 3 (x = 3) yields bit 0 (x = 0), and with dx = -1 it
// yields nothing.
uint64_t _neighbour_border_bricks(uint64_t mask, int32_t dx, int32_t dy, int32_t dz) {
    uint64_t out = 0;
    for (uint32_t b = 0; b < 64; ++b) {
        if (!((mask >> b) & 1u)) {
            continue;
        }
        // Unpacked in x, y, z order to match off, although y occupies the top bits of the index
        // and z the middle ones.
        int32_t c[3] = {static_cast<int32_t>(b & 3), static_cast<int32_t>(b >> 4), static_cast<int32_t>((b >> 2) & 3)};
        const int32_t off[3] = {dx, dy, dz};
        bool touches = true;
        for (int a = 0; a < 3 && touches; ++a) {
            if (off[a] < 0) {
                touches = c[a] == 0;
                c[a] = 3;
            } else if (off[a] > 0) {
                touches = c[a] == 3;
                c[a] = 0;
            }
        }
        if (touches) {
            out |= uint64_t{1} << (c[0] + 4 * c[2] + 16 * c[1]);
        }
    }
    return out;
}

// Visits the 26 surrounding chunks and flags a remesh for those that the marked bricks touch. A
// mask confined to the chunk's inner bricks therefore changes nothing.
void _neighbour_border_slabs_mark(const r_dirty_ctx_t *ctx, chunk_pos_t pos, uint64_t mask) {
    if (ctx == nullptr || ctx->slot_find == nullptr || mask == 0) {
        return;
    }
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) {
                    continue;
                }
                const uint64_t bits = _neighbour_border_bricks(mask, dx, dy, dz);
                r_dirty_slot_ref_t slot;
                // The empty test comes first, so no slot is looked up for an untouched neighbour.
                // The reference is read only after a successful lookup.
                if (bits == 0 || !ctx->slot_find(ctx->slot_user, {pos.x + dx, pos.y + dy, pos.z + dz}, &slot)) {
                    continue;
                }
                *slot.remesh_needed = 1;
                // Bricks are recorded only in a slot that is idle and holds a cache. Any other
                // slot found here gets the remesh flag alone.
                if (slot.holds_cache && slot.idle) {
                    *slot.pending_bricks |= bits;
                }
            }
        }
    }
}

// ---- local-edit marking -------------------------------------------------------------------------------------------

namespace {

// Each coordinate must be in 0..3, otherwise the bit lands on another brick. Brick x = 1, y = 2, z
// = 3 gives 1 + 12 + 32 = 45.
inline uint32_t _brick_bit_index(int32_t bx, int32_t by, int32_t bz) {
    return static_cast<uint32_t>(bx + 4 * bz + 16 * by);
}

// Adds the bricks to the slot at the position and, with edit set, flags it for the edit lane.
void _slot_mark(const r_dirty_ctx_t *ctx, chunk_pos_t pos, uint64_t bits, bool edit) {
    r_dirty_slot_ref_t slot;
    if (!ctx->slot_find(ctx->slot_user, pos, &slot)) {
        return;
    }
    *slot.pending_bricks |= bits;
    if (edit) {
        *slot.remesh_needed = 1;
        *slot.edit_pending = 1;
    }
}

} // namespace

// Asks the chunk itself and its 26 neighbours, stopping at the first hint. A chunk that is not
// available counts as having no emitter.
bool _emitter_near(chunk_store_t *store, chunk_pos_t pos) {
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                r_terrain_view_t view;
                if (!_terrain_view_acquire(store, {pos.x + dx, pos.y + dy, pos.z + dz}, &view)) {
                    continue;
                }
                // The hint is copied out first, because releasing the view nulls its chunk
                // pointer.
                const bool hint = chunk_has_emitter_hint(view.chunk);
                _terrain_view_release(&view);
                if (hint) {
                    return true;
                }
            }
        }
    }
    return false;
}

namespace {

// Whether an opaque cell lies above (lx, ly, lz) in its chunk or anywhere in that column of the chunk above.
bool _column_roofed(const r_dirty_ctx_t *ctx, chunk_pos_t pos, int32_t lx, int32_t ly, int32_t lz) {
    r_terrain_view_t view;
    if (_terrain_view_acquire(ctx->store, pos, &view)) {
        bool roofed = false;
        // Starting at ly + 1 keeps the cell itself from counting as its own roof. At ly = 63 the
        // loop is empty and the chunk above decides.
        for (int32_t y = ly + 1; y < 64 && !roofed; ++y) {
            roofed = _terrain_cell_opaque(view.chunk, lx, y, lz, &ctx->models);
        }
        _terrain_view_release(&view);
        if (roofed) {
            return true;
        }
    }
    // Only one chunk above is consulted, and when it is absent the column counts as open.
    if (!_terrain_view_acquire(ctx->store, {pos.x, pos.y + 1, pos.z}, &view)) {
        return false;
    }
    bool roofed = false;
    for (int32_t y = 0; y < 64 && !roofed; ++y) {
        roofed = _terrain_cell_opaque(view.chunk, lx, y, lz, &ctx->models);
    }
    _terrain_view_release(&view);
    return roofed;
}

} // namespace

// Collects the marks for one changed cell, given in world coordinates, in three steps: the wider
// area when an emitter is near, the cell's brick with the bricks sharing its faces, and the bricks
// whose sky light it can affect. Marks are only ORed in, so overlapping steps do no harm. If the
// cell's own chunk has no slot, its neighbours are left unmarked too.
void _chunk_remesh_cell(const r_dirty_ctx_t *ctx, int32_t x, int32_t y, int32_t z) {
    if (ctx == nullptr || ctx->slot_find == nullptr) {
        return;
    }
    const chunk_pos_t pos = chunk_pos_from_cell(x, y, z);
    r_dirty_slot_ref_t own;
    if (!ctx->slot_find(ctx->slot_user, pos, &own)) {
        return;
    }
    // Masking also works for negative coordinates: x = -1 gives local 63 and brick 3, the last one
    // of the chunk on the negative side.
    const int32_t local[3] = {x & 63, y & 63, z & 63};
    const int32_t brick[3] = {local[0] >> 4, local[1] >> 4, local[2] >> 4};
    const uint64_t bit = uint64_t{1} << _brick_bit_index(brick[0], brick[1], brick[2]);

    if (ctx->store != nullptr && _emitter_near(ctx->store, pos)) {
        // Light from an emitter nearby can change around the whole brick.
        const uint64_t grown = _brick_mask_dilate(bit);
        *own.pending_bricks |= grown;
        // The dilation stops at the chunk's faces, so this call carries it across. It gets the
        // grown mask, so an edit in brick x = 1, which grows to x = 0, also reaches the x = 3
        // bricks of the chunk at x - 1.
        _neighbour_border_slabs_mark(ctx, pos, grown);
    }
    _slot_mark(ctx, pos, bit, true);

    // Faces of the cell that lie on its brick's faces: the brick beyond shows that face.
    for (int a = 0; a < 3; ++a) {
        // An interior cell passes neither side test on this axis, while a cell in a brick's corner
        // marks one extra brick on each of the three axes.
        const int32_t in_brick = local[a] & 15;
        for (int side = -1; side <= 1; side += 2) {
            if ((side < 0 && in_brick != 0) || (side > 0 && in_brick != 15)) {
                continue;
            }
            int32_t b[3] = {brick[0], brick[1], brick[2]};
            chunk_pos_t at = pos;
            b[a] += side;
            // Stepping out of the chunk wraps to the opposite brick and moves the chunk position
            // along the same axis. World x = 64 has local 0 and brick 0, so the negative side
            // marks brick 3 of the chunk before it.
            if (b[a] < 0 || b[a] > 3) {
                b[a] = side < 0 ? 3 : 0;
                int32_t *coord = a == 0 ? &at.x : (a == 1 ? &at.y : &at.z);
                *coord += side;
            }
            _slot_mark(ctx, at, uint64_t{1} << _brick_bit_index(b[0], b[1], b[2]), true);
        }
    }

    // Sky light below the cell: a roofed column changes only under the cell, an open one around it too.
    if (ctx->store == nullptr) {
        return;
    }
    // The cell itself is left out of the test, so the answer is the same whether the edit placed
    // or removed a block there.
    const bool roofed = _column_roofed(ctx, pos, local[0], local[1], local[2]);
    const int32_t reach = roofed ? 0 : 1;
    uint64_t bits = 0;
    // Runs from the chunk's floor up to the cell's own brick. An open column at brick x = 0, y =
    // 2, z = 1 marks two bricks in x, three in z and three in y, 18 in all.
    for (int32_t by = 0; by <= brick[1]; ++by) {
        for (int32_t bz = brick[2] - reach; bz <= brick[2] + reach; ++bz) {
            for (int32_t bx = brick[0] - reach; bx <= brick[0] + reach; ++bx) {
                // Positions beyond the chunk's sides are dropped here, not passed on to the
                // neighbouring slots.
                if (bx >= 0 && bx < 4 && bz >= 0 && bz < 4) {
                    bits |= uint64_t{1} << _brick_bit_index(bx, by, bz);
                }
            }
        }
    }
    // No edit flag is needed, since the first mark of this slot has already raised it.
    _slot_mark(ctx, pos, bits, false);
}

// ---- sky-roof scout -----------------------------------------------------------------------------------------------

namespace {

struct _skycol_key_t {
    int32_t x, y, z;
    bool operator==(const _skycol_key_t &o) const { return x == o.x && y == o.y && z == o.z; }
};

struct _skycol_hash_t {
    size_t operator()(const _skycol_key_t &k) const {
        // Going through uint32_t keeps a negative coordinate from being sign-extended to 64 bits
        // before the multiplication.
        uint64_t h = static_cast<uint32_t>(k.x) * 0x9E3779B97F4A7C15ull;
        h ^= static_cast<uint32_t>(k.y) * 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= static_cast<uint32_t>(k.z) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// A column mask with the data revision it was computed from. Bit x of mask[z] is set when that
// column of the chunk holds an opaque cell at any height.
struct _skycol_entry_t {
    _skycol_key_t key;
    uint32_t revision;
    uint8_t live; // 0 once forgotten; the ring place stays until it is evicted
    uint64_t mask[64];
};

// Entries in a ring in insertion order (the oldest at head) and a map from position to ring place.
struct _skycol_cache_t {
    std::vector<_skycol_entry_t> ring;
    uint32_t head = 0;
    uint32_t used = 0; // ring places in use (live or forgotten)
    // Holds live entries only. The stored ring places stay valid because the ring keeps its full
    // size until a clear, which empties this map as well.
    std::unordered_map<_skycol_key_t, uint32_t, _skycol_hash_t> index;
};

// Guards both the cache and the live count, which have to change together.
thread_mutex_t g_skycol_mutex = {PTHREAD_MUTEX_INITIALIZER};
_skycol_cache_t g_skycol_cache;
uint32_t g_skycol_count; // live entries

// Scoped, so the early returns and the catch blocks below unlock as well.
struct _skycol_lock_t {
    _skycol_lock_t() { thread_mutex_lock(&g_skycol_mutex); }
    ~_skycol_lock_t() { thread_mutex_unlock(&g_skycol_mutex); }
    _skycol_lock_t(const _skycol_lock_t &) = delete;
    _skycol_lock_t &operator=(const _skycol_lock_t &) = delete;
};

} // namespace

bool _skycol_cache_lookup(chunk_pos_t pos, uint32_t revision, uint64_t out[64]) {
    _skycol_lock_t lock;
    const auto it = g_skycol_cache.index.find({pos.x, pos.y, pos.z});
    // An entry with another revision is a miss but stays in place, and the next insert for that
    // position overwrites it. On a miss, out is left untouched.
    if (it == g_skycol_cache.index.end() || g_skycol_cache.ring[it->second].revision != revision) {
        return false;
    }
    memcpy(out, g_skycol_cache.ring[it->second].mask, sizeof(uint64_t) * 64);
    return true;
}

void _skycol_cache_insert(chunk_pos_t pos, uint32_t revision, const uint64_t mask[64]) {
    _skycol_lock_t lock;
    _skycol_cache_t *c = &g_skycol_cache;
    const _skycol_key_t key{pos.x, pos.y, pos.z};
    const auto it = c->index.find(key);
    // A known position is refreshed where it is and keeps its age, so eviction follows first
    // insertion, not last use.
    if (it != c->index.end()) {
        _skycol_entry_t *e = &c->ring[it->second];
        e->revision = revision;
        memcpy(e->mask, mask, sizeof e->mask);
        return;
    }
    try {
        // The ring gets its full size on the first insert and again after a clear. Both
        // allocations come before head, used or any entry changes, so a failure leaves the cached
        // contents intact.
        if (c->ring.size() < R_SKYCOL_CACHE_MAX) {
            c->ring.resize(R_SKYCOL_CACHE_MAX);
        }
        c->index.reserve(R_SKYCOL_CACHE_MAX);
    } catch (...) {
        return; // without room the scout simply recomputes next time
    }
    uint32_t place;
    if (c->used == R_SKYCOL_CACHE_MAX) {
        place = c->head;
        _skycol_entry_t *old = &c->ring[place];
        // A forgotten position may have been inserted again at a newer place. Erasing by key
        // without this test would then remove the newer entry from the index.
        if (old->live) {
            c->index.erase(old->key);
            --g_skycol_count;
        }
        // The reused place becomes the newest, so head moves on to the next oldest while used
        // stays at the maximum.
        c->head = (c->head + 1) % R_SKYCOL_CACHE_MAX;
    } else {
        place = (c->head + c->used) % R_SKYCOL_CACHE_MAX;
        ++c->used;
    }
    _skycol_entry_t *e = &c->ring[place];
    e->key = key;
    e->revision = revision;
    e->live = 1;
    memcpy(e->mask, mask, sizeof e->mask);
    try {
        // Adding the node can still fail after the reserve. The place then stays in the ring as a
        // forgotten one, counted in used but not among the live entries.
        c->index.emplace(key, place);
    } catch (...) {
        e->live = 0;
        return;
    }
    ++g_skycol_count;
}

void _skycol_cache_forget(chunk_pos_t pos) {
    _skycol_lock_t lock;
    const auto it = g_skycol_cache.index.find({pos.x, pos.y, pos.z});
    if (it != g_skycol_cache.index.end()) {
        // The ring place is read through the iterator, so this has to precede the erase. used is
        // not lowered, because the place may lie in the middle of the ring.
        g_skycol_cache.ring[it->second].live = 0;
        g_skycol_cache.index.erase(it);
        --g_skycol_count;
    }
}

void _skycol_cache_clear(void) {
    _skycol_lock_t lock;
    g_skycol_cache.index.clear();
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<_skycol_entry_t>().swap(g_skycol_cache.ring);
    g_skycol_cache.head = 0;
    g_skycol_cache.used = 0;
    g_skycol_count = 0;
}

uint32_t _skycol_cache_count(void) {
    _skycol_lock_t lock;
    return g_skycol_count;
}

// Flattens a chunk into 64 rows, one per z, with one bit per x. A null view gives an all-open
// mask.
void _skycol_compute(const chunk_t *view, const r_terrain_models_t *models, uint64_t out[64]) {
    memset(out, 0, sizeof(uint64_t) * 64);
    if (view == nullptr) {
        return;
    }
    const uint32_t entries = chunk_palette_count(view);
    const uint16_t *cells = chunk_cell_palette_indices(view);
    if (entries <= 1 || cells == nullptr) {
        // One descriptor for every cell: decided from one cell.
        if (_terrain_cell_opaque(view, 0, 0, 0, models)) {
            memset(out, 0xFF, sizeof(uint64_t) * 64);
        }
        return;
    }
    // Opacity is a property of the descriptor: judge each palette entry once, at the first cell that uses it.
    std::vector<int32_t> first;
    // Stays 0 for palette entries that no cell uses, and those are never put to the mesher.
    std::vector<uint8_t> opaque;
    try {
        first.assign(entries, -1);
        opaque.assign(entries, 0);
    } catch (...) {
        // Without room for the tables, every cell is asked on its own.
        for (int32_t y = 0; y < 64; ++y) {
            for (int32_t z = 0; z < 64; ++z) {
                for (int32_t x = 0; x < 64; ++x) {
                    if (_terrain_cell_opaque(view, x, y, z, models)) {
                        out[z] |= uint64_t{1} << x;
                    }
                }
            }
        }
        return;
    }
    for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
        // An index beyond the palette is read as entry 0. The second pass has to do the same, or a
        // cell would be judged by an entry other than the one recorded for it.
        const uint32_t e = cells[i] < entries ? cells[i] : 0;
        if (first[e] < 0) {
            first[e] = static_cast<int32_t>(i);
        }
    }
    bool any = false;
    for (uint32_t e = 0; e < entries; ++e) {
        if (first[e] >= 0) {
            int32_t lx = 0, ly = 0, lz = 0;
            cell_index_to_local(static_cast<uint32_t>(first[e]), &lx, &ly, &lz);
            opaque[e] = _terrain_cell_opaque(view, lx, ly, lz, models) ? 1 : 0;
            any = any || opaque[e];
        }
    }
    // The output is already zero, so a chunk without opaque cells skips the second pass.
    if (!any) {
        return;
    }
    for (uint32_t i = 0; i < CHUNK_CELL_COUNT; ++i) {
        const uint32_t e = cells[i] < entries ? cells[i] : 0;
        if (opaque[e]) {
            int32_t lx, ly, lz;
            cell_index_to_local(i, &lx, &ly, &lz);
            out[lz] |= uint64_t{1} << lx;
        }
    }
}

// Builds roof masks for the 3 by 3 chunk columns around pos by ORing the masks of the chunks
// above. Absent chunks count as open, and without a store the whole result is open.
void _sky_roof_scout(chunk_store_t *store, chunk_pos_t pos, const r_terrain_models_t *models,
                     uint64_t out[R_SKY_ROOF_WORDS]) {
    memset(out, 0, sizeof(uint64_t) * R_SKY_ROOF_WORDS);
    if (store == nullptr) {
        return;
    }
    uint64_t mask[64];
    for (int32_t dz = -1; dz <= 1; ++dz) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
            // Each column takes 64 words, x running fastest: the centre starts at word 256 and the
            // last column ends at word 575, so the output needs at least 576 words.
            uint64_t *rows = out + 64 * ((dx + 1) + 3 * (dz + 1));
            // Looks at 17 levels, beginning two above pos, so the chunk at pos and the one
            // directly above it do not contribute.
            for (int32_t dy = 2; dy <= 18; ++dy) {
                const chunk_pos_t at{pos.x + dx, pos.y + dy, pos.z + dz};
                chunk_t *chunk = chunk_store_acquire(store, at);
                if (chunk == nullptr) {
                    continue;
                }
                // Comparing revisions first lets a cache hit avoid both the snapshot and the scan
                // of its cells.
                const uint32_t revision = chunk_snapshot_revision_get(chunk);
                if (!_skycol_cache_lookup(at, revision, mask)) {
                    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
                    const chunk_t *view = chunk_snapshot_chunk_get(snapshot);
                    if (view == nullptr) {
                        chunk_store_release(store, chunk);
                        chunk_snapshot_release(snapshot);
                        continue;
                    }
                    _skycol_compute(view, models, mask);
                    // The revision of the data read, not of the live chunk, which may have moved on meanwhile.
                    _skycol_cache_insert(at, chunk_revision_get(view), mask);
                    chunk_snapshot_release(snapshot);
                }
                chunk_store_release(store, chunk);
                // Stays all ones only if each of the 64 accumulated rows is full. Higher chunks
                // could then add nothing, so the climb ends, while a single open column keeps it
                // going.
                uint64_t full = ~uint64_t{0};
                for (int r = 0; r < 64; ++r) {
                    rows[r] |= mask[r];
                    full &= rows[r];
                }
                if (full == ~uint64_t{0}) {
                    break;
                }
            }
        }
    }
}
