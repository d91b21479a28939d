// Brick visibility: which of a brick's six faces are connected to each other through the open space inside the
// brick, for the renderer's cave culling.
//
// Faces of a brick, as bits of a face set: 0 west (x = 0), 1 east (x = 15), 2 down (y = 0), 3 up (y = 15),
// 4 north (z = 0), 5 south (z = 15). The result has bit k set when the k-th pair of faces (0,1), (0,2), ...,
// (4,5) is connected. A cell is open when its solid height (with the definition check) is below 0.9999.
//
// The flood works on rows of 16 cells along x held as the bits of a u16, one row per (y, z): a row spreads
// along x with shifts, and to its four neighbour rows by masking, so each step moves a whole run of cells.
#include "render/mesher_internal.h"

#include "content/blocks.h"

#include <cstring>

namespace {

// Pair bit of faces a < b.
constexpr uint16_t _pair_bit(uint32_t a, uint32_t b) {
    constexpr uint8_t first[6] = {0, 5, 9, 12, 14, 15};
    return static_cast<uint16_t>(1u << (first[a] + (b - a - 1)));
}

uint16_t _pairs_of(uint32_t faces) {
    uint16_t mask = 0;
    for (uint32_t a = 0; a < 6; ++a) {
        if (!((faces >> a) & 1u)) {
            continue;
        }
        for (uint32_t b = a + 1; b < 6; ++b) {
            if ((faces >> b) & 1u) {
                mask |= _pair_bit(a, b);
            }
        }
    }
    return mask;
}

// A chunk of one palette entry is judged by that entry.
uint16_t _uniform_visibility(const mesher_ctx_t *ctx, const mesher_entry_t *e) {
    const cell_word_t w = e->word;
    const uint32_t b = cell_word_block(w);
    if (cell_word_phase(w) != CELL_PHASE_SOLID || b >= ctx->block_count || !ctx->blocks[b].renderable) {
        return MESH_VISIBILITY_ALL;
    }
    const uint32_t s = cell_word_shape(w);
    const model_baked_t *occ = s != 0 ? (s < ctx->shape_count ? &ctx->shapes[s] : nullptr) : &ctx->blocks[b];
    const block_def_t *def = blocks_def_by_id(b);
    if (occ == nullptr || !occ->full_cube ||
        (def != nullptr && (!blocks_def_state_solid(def, BLOCK_PHASE_SOLID) || def->transparency[0] > 0.0f))) {
        return MESH_VISIBILITY_ALL;
    }
    return mesher_fill_height(w) >= 1.0f ? 0 : MESH_VISIBILITY_ALL;
}

} // namespace

uint16_t mesher_brick_visibility(const mesher_ctx_t *ctx, uint32_t brick_index) {
    const mesher_view_t *centre = &ctx->views[13];
    if (centre->chunk == nullptr) {
        return MESH_VISIBILITY_ALL;
    }
    if (centre->palette_count == 1) {
        const mesher_entry_t *e = &centre->entries[0];
        if (!e->ready) {
            mesher_entry_fill(ctx, centre, 0);
        }
        return _uniform_visibility(ctx, e);
    }
    const int32_t bx = 16 * static_cast<int32_t>(brick_index % 4);
    const int32_t bz = 16 * static_cast<int32_t>((brick_index / 4) % 4);
    const int32_t by = 16 * static_cast<int32_t>(brick_index / 16);

    // Open cells, one u16 row per (y, z), row index y * 16 + z: from the flag grid sixteen at a time when it
    // covers the brick, else cell by cell.
    uint16_t open[256];
    const bool in_grid = bx >= ctx->gx0 && bx + 16 <= ctx->gx0 + ctx->gnx && by >= ctx->gy0 &&
                         by + 16 <= ctx->gy0 + ctx->gny && bz >= ctx->gz0 && bz + 16 <= ctx->gz0 + ctx->gnz;
    uint32_t any_open = 0;
    uint32_t all_open = 0xFFFFu;
    for (int32_t y = 0; y < 16; ++y) {
        // The grid row of (y, z = 0); the next z is gnx cells on.
        const uint8_t *cells =
            in_grid ? ctx->grid +
                          (static_cast<size_t>(by + y - ctx->gy0) * static_cast<size_t>(ctx->gnz) + (bz - ctx->gz0)) *
                              static_cast<size_t>(ctx->gnx) +
                          (bx - ctx->gx0)
                    : nullptr;
        for (int32_t z = 0; z < 16; ++z) {
            uint16_t row = 0;
            if (in_grid) {
                row = static_cast<uint16_t>(~mesher_row_bits(cells, 16, CF_OPAQUE, CF_OPAQUE));
                cells += ctx->gnx;
            } else {
                for (int32_t x = 0; x < 16; ++x) {
                    if (!(mesher_flags_at(ctx, bx + x, by + y, bz + z) & CF_OPAQUE)) {
                        row = static_cast<uint16_t>(row | 1u << x);
                    }
                }
            }
            open[y * 16 + z] = row;
            any_open |= row;
            all_open &= row;
        }
    }
    if (any_open == 0) {
        return 0;
    }
    if (all_open == 0xFFFFu) {
        return MESH_VISIBILITY_ALL; // one open block touches every face
    }

    uint16_t visited[256];
    memset(visited, 0, sizeof visited);
    uint16_t pending[256];
    memset(pending, 0, sizeof pending);
    uint8_t stack[256];
    bool queued[256] = {};
    uint16_t mask = 0;
    for (uint32_t start = 0; start < 256 && mask != MESH_VISIBILITY_ALL; ++start) {
        const uint16_t fresh = static_cast<uint16_t>(open[start] & ~visited[start]);
        if (fresh == 0) {
            continue;
        }
        // One component, from the lowest unvisited cell of this row.
        const uint16_t seed = static_cast<uint16_t>(fresh & -fresh);
        visited[start] = static_cast<uint16_t>(visited[start] | seed);
        pending[start] = seed;
        uint32_t top = 0;
        stack[top++] = static_cast<uint8_t>(start);
        queued[start] = true;
        uint32_t faces = 0;
        while (top > 0) {
            const uint32_t r = stack[--top];
            queued[r] = false;
            uint16_t bits = pending[r];
            pending[r] = 0;
            // Spread along x inside the row.
            for (;;) {
                const uint16_t grow = static_cast<uint16_t>((bits << 1 | bits >> 1) & open[r] & ~visited[r] & 0xFFFFu);
                if (grow == 0) {
                    break;
                }
                visited[r] = static_cast<uint16_t>(visited[r] | grow);
                bits = static_cast<uint16_t>(bits | grow);
            }
            const uint32_t y = r / 16;
            const uint32_t z = r % 16;
            faces |= (bits & 0x0001u) ? 1u << 0 : 0u;
            faces |= (bits & 0x8000u) ? 1u << 1 : 0u;
            faces |= y == 0 ? 1u << 2 : 0u;
            faces |= y == 15 ? 1u << 3 : 0u;
            faces |= z == 0 ? 1u << 4 : 0u;
            faces |= z == 15 ? 1u << 5 : 0u;
            const int32_t next[4] = {
                y > 0 ? static_cast<int32_t>(r - 16) : -1, y < 15 ? static_cast<int32_t>(r + 16) : -1,
                z > 0 ? static_cast<int32_t>(r - 1) : -1, z < 15 ? static_cast<int32_t>(r + 1) : -1};
            for (int32_t n : next) {
                if (n < 0) {
                    continue;
                }
                const uint16_t reach = static_cast<uint16_t>(bits & open[n] & ~visited[n]);
                if (reach == 0) {
                    continue;
                }
                visited[n] = static_cast<uint16_t>(visited[n] | reach);
                pending[n] = static_cast<uint16_t>(pending[n] | reach);
                if (!queued[n]) {
                    queued[n] = true;
                    stack[top++] = static_cast<uint8_t>(n);
                }
            }
        }
        mask = static_cast<uint16_t>(mask | _pairs_of(faces));
        if (open[start] & ~visited[start]) {
            --start; // this row may hold cells of another component
        }
    }
    return mask;
}
