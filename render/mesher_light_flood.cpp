// The light volume computed on bit rows. Every channel of a cell ends up as the largest source level minus the
// length of the shortest path from that source through cells that are loaded and not opaque, inside the
// volume. For sources of one level that is a breadth-first distance, so the flood works on whole rows of 92
// cells at once: each step grows the current shell by one cell along x with shifts and into the four
// neighbouring rows with ORs, and masks out opaque and already reached cells. Sky light starts from every cell
// that sees the sky straight up; block light from each set of emitters of one colour (or, with many colours,
// channel by channel, adding each source when the flood has come down to its level).
//
// Only the cells of a cube [lo, hi]^3 are written; the flood itself always runs over the whole volume, so the
// written cells get exactly the values of the full volume. Ambient glow of a hot atmosphere is left to
// mesher_light_fill.
#include "render/mesher_internal.h"

#include "content/blocks.h"
#include "world/physics_params.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

constexpr int32_t _LO = -LIGHT_MARGIN;         // -14
constexpr int32_t _HI = 64 + LIGHT_MARGIN - 1; // 77
constexpr int32_t _OPEN = INT32_MIN;           // a column open all the way down
constexpr int32_t _ROOFED = 127;               // a column under the sky roof
constexpr uint64_t _WORD1 = (uint64_t{1} << (LIGHT_DIM - 64)) - 1;
constexpr uint32_t _MAX_GROUPS = 3;

// Eight cells of sky 15 or 0 for each byte of lit bits.
struct _sky_byte_t {
    uint16_t v[256][8];
};
constexpr _sky_byte_t _sky_byte_build() {
    _sky_byte_t t{};
    for (uint32_t b = 0; b < 256; ++b) {
        for (uint32_t i = 0; i < 8; ++i) {
            t.v[b][i] = ((b >> i) & 1u) ? 0xF000u : 0u;
        }
    }
    return t;
}
constexpr _sky_byte_t _SKY_BYTE = _sky_byte_build();

// Row index of (y, z) and the bit of x.
inline uint32_t _row(int32_t y, int32_t z) {
    return static_cast<uint32_t>((y - _LO) * LIGHT_DIM + (z - _LO));
}

constexpr uint32_t _MAP_WORDS = (LIGHT_ROWS + 63) / 64;

// The calling thread's flood block was left with its front and next rows all zero by the last flood, so the next
// one need not clear them (a block allocated anew is cleared whatever this says).
thread_local bool t_flood_rows_zero = false;

// The flood's working rows (from the calling thread's scratch), with maps of the rows in use.
struct _flood_t {
    const uint64_t *opaque;
    uint64_t *reached;
    uint64_t *front; // zero outside the front rows
    uint64_t *next;  // zero outside the next rows
    uint64_t front_map[_MAP_WORDS];
    uint64_t next_map[_MAP_WORDS];
    uint64_t touched_map[_MAP_WORDS]; // rows with reached cells
    bool front_empty;
    // what is written: cells[(y - LO) * 8464 + (z - LO) * 92 + (x - LO)] for x, y, z in [lo, hi]
    uint16_t *cells;
    uint32_t span_lo; // lo - LO
    uint32_t span_hi; // hi - LO
    uint64_t keep[2]; // the bits of a row's cells inside the written cube
    // per k = 0..15: the bits of a row's cells at most k cells along x from the written cube
    uint64_t near[16][2];
};

void _flood_init(_flood_t *f, int32_t lo, int32_t hi) {
    memset(f->front_map, 0, sizeof f->front_map);
    memset(f->next_map, 0, sizeof f->next_map);
    memset(f->touched_map, 0, sizeof f->touched_map);
    f->front_empty = true;
    f->span_lo = static_cast<uint32_t>(lo - _LO);
    f->span_hi = static_cast<uint32_t>(hi - _LO);
    for (int w = 0; w < 2; ++w) {
        uint64_t m = 0;
        for (uint32_t b = 0; b < 64; ++b) {
            const uint32_t x = 64 * static_cast<uint32_t>(w) + b;
            m |= (x >= f->span_lo && x <= f->span_hi) ? uint64_t{1} << b : 0;
        }
        f->keep[w] = m;
    }
    for (uint32_t k = 0; k < 16; ++k) {
        for (int w = 0; w < 2; ++w) {
            uint64_t m = 0;
            for (uint32_t b = 0; b < 64; ++b) {
                const uint32_t x = 64 * static_cast<uint32_t>(w) + b;
                m |= (x + k >= f->span_lo && x <= f->span_hi + k) ? uint64_t{1} << b : 0;
            }
            f->near[k][w] = m;
        }
    }
}

// How many steps a cell of row r lies outside the written cube along y and z.
inline uint32_t _row_distance(const _flood_t *f, uint32_t r) {
    const uint32_t yo = r / LIGHT_DIM;
    const uint32_t zo = r - yo * LIGHT_DIM;
    const uint32_t dy = yo < f->span_lo ? f->span_lo - yo : (yo > f->span_hi ? yo - f->span_hi : 0);
    const uint32_t dz = zo < f->span_lo ? f->span_lo - zo : (zo > f->span_hi ? zo - f->span_hi : 0);
    return dy + dz;
}

inline void _map_set(uint64_t *map, uint32_t r) {
    map[r >> 6] |= uint64_t{1} << (r & 63);
}

// Calls write(cell) for the cells (a, b) of row r that lie inside the written cube.
template <typename W> inline void _row_write(const _flood_t *f, uint32_t r, uint64_t a, uint64_t b, W &write) {
    const uint32_t yo = r / LIGHT_DIM;
    const uint32_t zo = r - yo * LIGHT_DIM;
    if (yo < f->span_lo || yo > f->span_hi || zo < f->span_lo || zo > f->span_hi) {
        return;
    }
    uint16_t *row = f->cells + static_cast<size_t>(r) * LIGHT_DIM;
    uint64_t bits = a & f->keep[0];
    while (bits != 0) {
        write(row + __builtin_ctzll(bits));
        bits &= bits - 1;
    }
    bits = b & f->keep[1];
    while (bits != 0) {
        write(row + 64 + __builtin_ctzll(bits));
        bits &= bits - 1;
    }
}

inline void _next_or(_flood_t *f, uint32_t r, uint64_t a, uint64_t b) {
    f->next[2 * r] |= a;
    f->next[2 * r + 1] |= b;
}

// Marks in the next map every row that the front's rows spread into (themselves, z - 1, z + 1, y - 1, y + 1): the map
// shifted as a whole, once per step. A row past the end of a z line (the next line's first) may be marked without
// being written; its next bits are zero and it is passed over.
void _next_map_spread(_flood_t *f) {
    const uint64_t *m = f->front_map;
    constexpr uint32_t last = _MAP_WORDS - 1;
    for (uint32_t w = 0; w < _MAP_WORDS; ++w) {
        const uint64_t m0 = m[w];
        const uint64_t p1 = w >= 1 ? m[w - 1] : 0;
        const uint64_t p2 = w >= 2 ? m[w - 2] : 0;
        const uint64_t n1 = w + 1 <= last ? m[w + 1] : 0;
        const uint64_t n2 = w + 2 <= last ? m[w + 2] : 0;
        static_assert(LIGHT_DIM - 64 == 28, "a step along y is one word and 28 bits of the map");
        f->next_map[w] |=
            m0 | (m0 << 1) | (p1 >> 63) | (m0 >> 1) | (n1 << 63) | (p1 << 28) | (p2 >> 36) | (n1 >> 28) | (n2 << 36);
    }
    f->next_map[last] &= (uint64_t{1} << (LIGHT_ROWS - 64 * last)) - 1;
}

// The front grown by one step into cells that are neither opaque nor reached; they are marked reached and written
// with write(cell), and those that can still pass light to the written cube become the new front. A cell of the
// new shell gets level, so what spreads from it reaches at most level - 1 cells further with a level of at least
// 1: a cell further than that from the cube (counting steps along each axis) lies on no shortest path to a lit cell
// of the cube, and leaving it out of the front changes no written cell.
template <typename W> void _expand(_flood_t *f, uint32_t level, W write) {
    _next_map_spread(f);
    for (uint32_t w = 0; w < _MAP_WORDS; ++w) {
        uint64_t rows = f->front_map[w];
        f->front_map[w] = 0;
        while (rows != 0) {
            const uint32_t r = 64 * w + static_cast<uint32_t>(__builtin_ctzll(rows));
            rows &= rows - 1;
            const uint64_t a = f->front[2 * r];
            const uint64_t b = f->front[2 * r + 1];
            f->front[2 * r] = 0;
            f->front[2 * r + 1] = 0;
            // x - 1 and x + 1 within the row, across the two words
            _next_or(f, r, (a << 1) | (a >> 1) | (b << 63), (((b << 1) | (a >> 63)) & _WORD1) | (b >> 1));
            const uint32_t z = r % LIGHT_DIM;
            if (z > 0) {
                _next_or(f, r - 1, a, b);
            }
            if (z + 1 < LIGHT_DIM) {
                _next_or(f, r + 1, a, b);
            }
            if (r >= LIGHT_DIM) {
                _next_or(f, r - LIGHT_DIM, a, b);
            }
            if (r + LIGHT_DIM < LIGHT_ROWS) {
                _next_or(f, r + LIGHT_DIM, a, b);
            }
        }
    }
    bool empty = true;
    for (uint32_t w = 0; w < _MAP_WORDS; ++w) {
        uint64_t rows = f->next_map[w];
        f->next_map[w] = 0;
        while (rows != 0) {
            const uint32_t r = 64 * w + static_cast<uint32_t>(__builtin_ctzll(rows));
            rows &= rows - 1;
            const uint64_t a = f->next[2 * r] & ~(f->opaque[2 * r] | f->reached[2 * r]);
            const uint64_t b = f->next[2 * r + 1] & ~(f->opaque[2 * r + 1] | f->reached[2 * r + 1]);
            f->next[2 * r] = 0;
            f->next[2 * r + 1] = 0;
            if ((a | b) == 0) {
                continue;
            }
            f->reached[2 * r] |= a;
            f->reached[2 * r + 1] |= b;
            _map_set(f->touched_map, r);
            _row_write(f, r, a, b, write);
            const uint32_t distance = _row_distance(f, r);
            if (distance + 1 > level) {
                continue;
            }
            const uint64_t *near = f->near[std::min<uint32_t>(level - 1 - distance, 15)];
            const uint64_t fa = a & near[0];
            const uint64_t fb = b & near[1];
            if ((fa | fb) == 0) {
                continue;
            }
            f->front[2 * r] = fa;
            f->front[2 * r + 1] = fb;
            _map_set(f->front_map, r);
            empty = false;
        }
    }
    f->front_empty = empty;
}

// Adds a source cell to the front unless it was reached already; true when it was added.
bool _front_add(_flood_t *f, uint32_t r, uint32_t bit) {
    const uint32_t w = bit >> 6;
    const uint64_t m = uint64_t{1} << (bit & 63);
    if (f->reached[2 * r + w] & m) {
        return false;
    }
    f->reached[2 * r + w] |= m;
    f->front[2 * r + w] |= m;
    _map_set(f->front_map, r);
    _map_set(f->touched_map, r);
    f->front_empty = false;
    return true;
}

// The front back to empty and the reached rows cleared.
void _flood_reset(_flood_t *f) {
    for (uint32_t w = 0; w < _MAP_WORDS; ++w) {
        uint64_t rows = f->front_map[w] | f->touched_map[w];
        f->front_map[w] = 0;
        f->touched_map[w] = 0;
        while (rows != 0) {
            const uint32_t r = 64 * w + static_cast<uint32_t>(__builtin_ctzll(rows));
            rows &= rows - 1;
            f->front[2 * r] = 0;
            f->front[2 * r + 1] = 0;
            f->reached[2 * r] = 0;
            f->reached[2 * r + 1] = 0;
        }
    }
    f->front_empty = true;
}

// A block light source: volume row, bit, and its red, green and blue levels.
struct _source_t {
    uint32_t row;
    uint16_t bit;
    uint8_t level[3];
};

// Per channel, the largest of the cell's nibbles and the value's.
inline uint16_t _nibble_max(uint16_t cell, uint32_t rgb) {
    uint32_t out = cell & 0xF000u;
    for (uint32_t k = 0; k < 12; k += 4) {
        out |= std::max((cell >> k) & 0xFu, (rgb >> k) & 0xFu) << k;
    }
    return static_cast<uint16_t>(out);
}

// Floods sources whose single level is given per source, highest first: a cell gets (level - distance) of the
// best source, passed to write(cell, level) once, at that level.
template <typename W>
void _flood_levels(_flood_t *f, const _source_t *sources, const uint8_t *levels, uint32_t count, uint32_t top,
                   W write) {
    uint32_t next_source = 0;
    for (uint32_t level = top; level >= 1; --level) {
        auto at_level = [&](uint16_t *cell) { write(cell, level); };
        if (level < top) {
            _expand(f, level, at_level);
        }
        for (; next_source < count && levels[next_source] == level; ++next_source) {
            const _source_t &src = sources[next_source];
            if (_front_add(f, src.row, src.bit)) {
                const uint64_t bit = uint64_t{1} << (src.bit & 63);
                _row_write(f, src.row, src.bit < 64 ? bit : 0, src.bit < 64 ? 0 : bit, at_level);
            }
        }
        if (f->front_empty && next_source == count) {
            break;
        }
    }
    _flood_reset(f);
}

// The emitting cells of the neighbourhood that lie in the volume, as light sources: glowing or burning cells
// with a dynamics record, and luminous blocks.
bool _sources_collect(const mesher_ctx_t *ctx, const bool hint[27], const uint64_t *luminous, _source_t **out,
                      uint32_t *count) {
    size_t capacity = 0;
    _source_t *list = nullptr;
    uint32_t n = 0;
    auto push = [&](int32_t x, int32_t y, int32_t z, uint32_t r, uint32_t g, uint32_t b) {
        if ((r | g | b) == 0) {
            return true;
        }
        if ((n + 1) * sizeof(_source_t) > capacity) {
            list = static_cast<_source_t *>(
                mesher_scratch_grow(MESHER_SCRATCH_QUEUE, std::max<size_t>(4096, 2 * capacity), &capacity));
            if (list == nullptr) {
                return false;
            }
        }
        _source_t &s = list[n++];
        s.row = _row(y, z);
        s.bit = static_cast<uint16_t>(x - _LO);
        s.level[0] = static_cast<uint8_t>(r);
        s.level[1] = static_cast<uint8_t>(g);
        s.level[2] = static_cast<uint8_t>(b);
        return true;
    };
    for (uint32_t i = 0; i < 27; ++i) {
        if (!hint[i]) {
            continue;
        }
        const mesher_view_t *view = &ctx->views[i];
        const int32_t off[3] = {64 * (static_cast<int32_t>(i % 3) - 1), 64 * (static_cast<int32_t>(i / 9) - 1),
                                64 * (static_cast<int32_t>((i / 3) % 3) - 1)};
        int32_t lo[3];
        int32_t hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max(0, _LO - off[a]);
            hi[a] = std::min(63, _HI - off[a]);
        }
        const uint32_t dynamics = chunk_dynamics_count(view->chunk);
        for (uint32_t p = 0; p < dynamics; ++p) {
            cell_dynamics_t rec;
            if (!chunk_dynamics_at(view->chunk, p, &rec)) {
                break;
            }
            int32_t lx, ly, lz;
            if (!cell_index_to_local(rec.cell_index, &lx, &ly, &lz) || lx < lo[0] || lx > hi[0] || ly < lo[1] ||
                ly > hi[1] || lz < lo[2] || lz > hi[2]) {
                continue;
            }
            float temperature = rec.temperature_delta;
            if (ctx->physics != nullptr) {
                float ambient = 0.0f;
                physics_ambient(ctx->physics, 64 * view->pos.x + lx, 64 * view->pos.y + ly, 64 * view->pos.z + lz,
                                &ambient, nullptr);
                temperature += ambient;
            }
            const mesher_entry_t *e = mesher_entry_at(ctx, off[0] + lx, off[1] + ly, off[2] + lz);
            float rgb[3];
            if (mesher_cell_emit_rgb(e->word, cell_word_block(e->word), temperature, rec.burning_block, rgb) &&
                !push(off[0] + lx, off[1] + ly, off[2] + lz, mesher_light_level(rgb[0]), mesher_light_level(rgb[1]),
                      mesher_light_level(rgb[2]))) {
                return false;
            }
        }
    }
    // Luminous blocks, found while the opaque rows were built.
    for (uint32_t r = 0; r < LIGHT_ROWS; ++r) {
        for (uint32_t w = 0; w < 2; ++w) {
            uint64_t bits = luminous[2 * r + w];
            while (bits != 0) {
                const int32_t x = static_cast<int32_t>(64 * w) + __builtin_ctzll(bits) + _LO;
                bits &= bits - 1;
                const int32_t y = static_cast<int32_t>(r / LIGHT_DIM) + _LO;
                const int32_t z = static_cast<int32_t>(r % LIGHT_DIM) + _LO;
                const mesher_entry_t *e = mesher_entry_at(ctx, x, y, z);
                if (!push(x, y, z, e->luminous[0], e->luminous[1], e->luminous[2])) {
                    return false;
                }
            }
        }
    }
    *out = list;
    *count = n;
    return true;
}

// The y of each column's highest sky blocker (columns[(z + 14) * 92 + (x + 14)]): _ROOFED under the sky roof
// or an opaque uniform upper chunk, _OPEN when nothing blocks down to the bottom of the volume. Above the
// volume the upper chunks are read a layer at a time; inside it the opaque rows, where a missing upper chunk
// counts as open sky.
void _columns_scan(mesher_ctx_t *ctx, const uint64_t *opaque, int32_t *columns) {
    uint64_t undecided[LIGHT_DIM][2] = {};
    uint64_t upper_missing[LIGHT_DIM][2] = {};
    uint32_t above = 0; // views of the upper layer that must be scanned above the volume
    for (int32_t z = _LO; z <= _HI; ++z) {
        const int32_t zi = z < 0 ? 0 : (z < 64 ? 1 : 2);
        for (int32_t x = _LO; x <= _HI; ++x) {
            const int32_t xi = x < 0 ? 0 : (x < 64 ? 1 : 2);
            const uint32_t c = static_cast<uint32_t>((z - _LO) * LIGHT_DIM + (x - _LO));
            const uint32_t bx = static_cast<uint32_t>(x - _LO);
            columns[c] = _OPEN;
            const mesher_column_top_t top = mesher_column_top(ctx, x, z, xi, zi);
            if (top == MESHER_TOP_ROOFED) {
                columns[c] = _ROOFED;
                continue;
            }
            if (top == MESHER_TOP_MISSING) {
                upper_missing[z - _LO][bx >> 6] |= uint64_t{1} << (bx & 63);
            } else if (top == MESHER_TOP_MIXED) {
                above |= 1u << (xi + 3 * zi);
            }
            undecided[z - _LO][bx >> 6] |= uint64_t{1} << (bx & 63);
        }
    }
    // Above the volume (y 127 down to 78), only columns under non-uniform upper chunks can be decided.
    for (int32_t y = 127; y > _HI && above != 0; --y) {
        for (int32_t zr = 0; zr < LIGHT_DIM; ++zr) {
            const int32_t z = zr + _LO;
            const int32_t zi = z < 0 ? 0 : (z < 64 ? 1 : 2);
            for (int32_t xi = 0; xi < 3; ++xi) {
                if (!((above >> (xi + 3 * zi)) & 1u)) {
                    continue;
                }
                // The segment's columns: bits bx0 .. bx0 + n - 1 of the row.
                const int32_t lx0 = xi == 0 ? 64 - LIGHT_MARGIN : 0;
                const int32_t n = xi == 1 ? 64 : LIGHT_MARGIN;
                const uint32_t bx0 = static_cast<uint32_t>(64 * (xi - 1) + lx0 - _LO);
                const unsigned __int128 und = static_cast<unsigned __int128>(undecided[zr][1]) << 64 | undecided[zr][0];
                const uint64_t open =
                    static_cast<uint64_t>(und >> bx0) & (n == 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1);
                if (open == 0) {
                    continue;
                }
                uint64_t found =
                    open & mesher_view_row_opaque(ctx, &ctx->views[xi + 3 * zi + 18], lx0, y - 64, z & 63, n);
                while (found != 0) {
                    const uint32_t bx = bx0 + static_cast<uint32_t>(__builtin_ctzll(found));
                    found &= found - 1;
                    columns[zr * LIGHT_DIM + static_cast<int32_t>(bx)] = y;
                    undecided[zr][bx >> 6] &= ~(uint64_t{1} << (bx & 63));
                }
            }
        }
    }
    for (int32_t y = _HI; y >= _LO; --y) {
        for (int32_t zr = 0; zr < LIGHT_DIM; ++zr) {
            uint64_t *und = undecided[zr];
            if ((und[0] | und[1]) == 0) {
                continue;
            }
            const uint64_t *row = opaque + 2 * static_cast<size_t>((y - _LO) * LIGHT_DIM + zr);
            for (int w = 0; w < 2; ++w) {
                uint64_t found = row[w] & und[w];
                if (y >= 64) {
                    found &= ~upper_missing[zr][w];
                }
                und[w] &= ~found;
                while (found != 0) {
                    const int32_t bx = 64 * w + __builtin_ctzll(found);
                    found &= found - 1;
                    columns[zr * LIGHT_DIM + bx] = y;
                }
            }
        }
    }
}

} // namespace

bool mesher_light_glow(const mesher_ctx_t *ctx, uint16_t glow[LIGHT_DIM]) {
    memset(glow, 0, sizeof(uint16_t) * LIGHT_DIM);
    const mesher_view_t *centre = &ctx->views[13];
    if (ctx->physics == nullptr || centre->chunk == nullptr) {
        return false;
    }
    bool any_glow = false;
    const int32_t wx = 64 * centre->pos.x + 32;
    const int32_t wz = 64 * centre->pos.z + 32;
    for (int32_t l = 0; l < LIGHT_DIM; ++l) {
        float t = 0.0f;
        physics_ambient(ctx->physics, wx, 64 * centre->pos.y + l + _LO, wz, &t, nullptr);
        if (t >= 800.0f) {
            float rgb[3];
            mesher_blackbody_emission(t, rgb);
            glow[l] = static_cast<uint16_t>(mesher_light_level(rgb[0]) | mesher_light_level(rgb[1]) << 4 |
                                            mesher_light_level(rgb[2]) << 8);
            any_glow = any_glow || glow[l] != 0;
        }
    }
    if (any_glow) {
        for (int32_t l = 1; l < LIGHT_DIM; ++l) {
            uint32_t v = glow[l];
            uint32_t below = glow[l - 1];
            uint32_t out = 0;
            for (uint32_t k = 0; k < 12; k += 4) {
                uint32_t own = (v >> k) & 0xF;
                uint32_t b = (below >> k) & 0xF;
                out |= std::max(own, b > 0 ? b - 1 : 0u) << k;
            }
            glow[l] = static_cast<uint16_t>(out);
        }
    }
    return any_glow;
}

bool mesher_light_centre_empty(const mesher_ctx_t *ctx) {
    const mesher_view_t *centre = &ctx->views[13];
    if (centre->palette_count != 1) {
        return false;
    }
    const mesher_entry_t *e = &centre->entries[0];
    if (!e->ready) {
        mesher_entry_fill(ctx, centre, 0);
    }
    return e->strata_count == 0 && !(e->flags & CF_ACTIVE);
}

bool mesher_light_hints(const mesher_ctx_t *ctx, bool hint[27]) {
    bool any_hint = false;
    for (uint32_t i = 0; i < 27; ++i) {
        hint[i] = ctx->views[i].chunk != nullptr && chunk_has_emitter_hint(ctx->views[i].chunk);
        any_hint = any_hint || hint[i];
    }
    return any_hint;
}

bool mesher_light_roofed(const mesher_ctx_t *ctx) {
    for (uint32_t i = 18; i < 27; ++i) {
        const mesher_view_t *view = &ctx->views[i];
        if (view->chunk == nullptr || view->palette_count != 1) {
            return false;
        }
        if (!view->entries[0].ready) {
            mesher_entry_fill(ctx, view, 0);
        }
        if (view->entries[0].solid_def < MESH_FULL) {
            return false;
        }
    }
    return true;
}

mesher_light_result_t mesher_light_flood(mesher_ctx_t *ctx, uint16_t *cells, int32_t lo, int32_t hi) {
    const mesher_view_t *centre = &ctx->views[13];
    if (centre->chunk == nullptr) {
        return MESHER_LIGHT_NONE;
    }
    // An empty uniform chunk needs no light.
    if (mesher_light_centre_empty(ctx)) {
        return MESHER_LIGHT_NONE;
    }
    uint16_t glow[LIGHT_DIM];
    if (mesher_light_glow(ctx, glow)) {
        return MESHER_LIGHT_GLOW;
    }
    bool hint[27];
    const bool any_hint = mesher_light_hints(ctx, hint);

    // Working memory: the opaque rows, the reached rows (first the directly lit ones), front and next rows,
    // the luminous rows, and the column table.
    constexpr size_t words = 2 * static_cast<size_t>(LIGHT_ROWS);
    const size_t bytes = sizeof(uint64_t) * words * 5;
    bool fresh = false;
    auto *block = static_cast<uint8_t *>(mesher_scratch_reserve(MESHER_SCRATCH_FLOOD, bytes, &fresh));
    auto *columns =
        static_cast<int32_t *>(mesher_scratch_reserve(MESHER_SCRATCH_COLUMNS, sizeof(int32_t) * LIGHT_ROWS));
    if (block == nullptr || columns == nullptr) {
        t_flood_rows_zero = false;
        return MESHER_LIGHT_NONE;
    }
    auto *opaque = reinterpret_cast<uint64_t *>(block);
    _flood_t f;
    f.opaque = opaque;
    f.reached = opaque + words;
    f.front = opaque + 2 * words;
    f.next = opaque + 3 * words;
    uint64_t *luminous = opaque + 4 * words;
    f.cells = cells;
    _flood_init(&f, lo, hi);
    if (fresh || !t_flood_rows_zero) {
        memset(f.front, 0, sizeof(uint64_t) * words * 2);
    }
    // Every way out of the flood below leaves the front and next rows zero: the fronts are consumed step by step,
    // next rows are cleared as they are taken, and each flood ends with _flood_reset.
    t_flood_rows_zero = false;
    struct _rows_zero_mark_t {
        ~_rows_zero_mark_t() { t_flood_rows_zero = true; }
    } rows_zero_mark;

    // Sky columns: the shortcut when the whole upper layer is one opaque descriptor per chunk.
    const bool shortcut = mesher_light_roofed(ctx);
    // Views whose luminous blocks are light sources.
    uint32_t luminous_views = 0;
    for (uint32_t i = 0; i < 27; ++i) {
        const mesher_view_t *view = &ctx->views[i];
        if (!hint[i] || !chunk_has_luminous_block(view->chunk)) {
            continue;
        }
        for (uint32_t idx = 0; idx < view->palette_count; ++idx) {
            if (!view->entries[idx].ready) {
                mesher_entry_fill(ctx, view, idx);
            }
            if (view->entries[idx].flags & CF_LUMINOUS) {
                luminous_views |= 1u << i;
                break;
            }
        }
    }
    mesher_volume_opaque(ctx, opaque, luminous, luminous_views);
    bool any_sky = false;
    if (shortcut) {
        for (uint32_t c = 0; c < LIGHT_ROWS; ++c) {
            columns[c] = _ROOFED;
        }
    } else {
        _columns_scan(ctx, opaque, columns);
        for (uint32_t c = 0; c < LIGHT_ROWS && !any_sky; ++c) {
            any_sky = columns[c] < _HI;
        }
    }
    if (!any_sky && !any_hint) {
        return MESHER_LIGHT_NONE;
    }

    // Directly lit cells: above their column's blocker. Built layer by layer from the columns whose blocker
    // is the layer below (collected in next, which is all zero here).
    uint64_t *lit = f.reached;
    uint64_t *starts = f.next;
    for (uint32_t c = 0; c < LIGHT_ROWS; ++c) {
        const int32_t b = columns[c];
        if (b >= _LO && b < _HI) {
            const uint32_t zr = c / LIGHT_DIM;
            const uint32_t bx = c % LIGHT_DIM;
            starts[2 * ((static_cast<uint32_t>(b + 1 - _LO)) * LIGHT_DIM + zr) + (bx >> 6)] |= uint64_t{1} << (bx & 63);
        }
    }
    for (uint32_t zr = 0; zr < LIGHT_DIM; ++zr) {
        uint64_t cur[2] = {0, 0};
        for (uint32_t bx = 0; bx < LIGHT_DIM; ++bx) {
            if (columns[zr * LIGHT_DIM + bx] == _OPEN) {
                cur[bx >> 6] |= uint64_t{1} << (bx & 63);
            }
        }
        for (uint32_t yr = 0; yr < LIGHT_DIM; ++yr) {
            const uint32_t r = yr * LIGHT_DIM + zr;
            cur[0] |= starts[2 * r];
            cur[1] |= starts[2 * r + 1];
            starts[2 * r] = 0;
            starts[2 * r + 1] = 0;
            lit[2 * r] = cur[0];
            lit[2 * r + 1] = cur[1];
        }
    }

    // Fill the written cube: sky 15 where lit, else 0, eight cells at a time.
    const uint32_t span_lo = static_cast<uint32_t>(lo - _LO);
    const uint32_t span_hi = static_cast<uint32_t>(hi - _LO);
    const uint32_t span = span_hi - span_lo + 1;
    for (uint32_t yo = span_lo; yo <= span_hi; ++yo) {
        for (uint32_t zo = span_lo; zo <= span_hi; ++zo) {
            const uint64_t *bits = lit + 2 * (yo * LIGHT_DIM + zo);
            uint16_t *row =
                cells + static_cast<size_t>(yo) * LIGHT_DIM * LIGHT_DIM + static_cast<size_t>(zo) * LIGHT_DIM;
            const unsigned __int128 all = static_cast<unsigned __int128>(bits[1]) << 64 | bits[0];
            const unsigned __int128 mask = ((static_cast<unsigned __int128>(1) << span) - 1) << span_lo;
            if ((all & mask) == 0 || (all & mask) == mask) {
                std::fill(row + span_lo, row + span_hi + 1, static_cast<uint16_t>((all & mask) == 0 ? 0 : 0xF000u));
                continue;
            }
            uint32_t x = span_lo;
            for (; x + 8 <= span_hi + 1; x += 8) {
                memcpy(row + x, _SKY_BYTE.v[static_cast<uint32_t>(all >> x) & 0xFFu], 16);
            }
            for (; x <= span_hi; ++x) {
                row[x] = static_cast<uint16_t>(((all >> x) & 1u) ? 0xF000u : 0u);
            }
        }
    }

    // Sky in the shade: the first step from every lit cell, then the flood.
    if (any_sky) {
        for (uint32_t r = 0; r < LIGHT_ROWS; ++r) {
            const uint64_t free0 = ~(opaque[2 * r] | lit[2 * r]);
            const uint64_t free1 = ~(opaque[2 * r + 1] | lit[2 * r + 1]) & _WORD1;
            if ((free0 | free1) == 0) {
                continue;
            }
            const uint64_t a = lit[2 * r];
            const uint64_t b = lit[2 * r + 1];
            uint64_t n0 = (a << 1) | (a >> 1) | (b << 63);
            uint64_t n1 = (((b << 1) | (a >> 63)) & _WORD1) | (b >> 1);
            const uint32_t z = r % LIGHT_DIM;
            if (z > 0) {
                n0 |= lit[2 * (r - 1)];
                n1 |= lit[2 * (r - 1) + 1];
            }
            if (z + 1 < LIGHT_DIM) {
                n0 |= lit[2 * (r + 1)];
                n1 |= lit[2 * (r + 1) + 1];
            }
            if (r >= LIGHT_DIM) {
                n0 |= lit[2 * (r - LIGHT_DIM)];
                n1 |= lit[2 * (r - LIGHT_DIM) + 1];
            }
            if (r + LIGHT_DIM < LIGHT_ROWS) {
                n0 |= lit[2 * (r + LIGHT_DIM)];
                n1 |= lit[2 * (r + LIGHT_DIM) + 1];
            }
            n0 &= free0;
            n1 &= free1;
            if ((n0 | n1) != 0) {
                f.next[2 * r] = n0;
                f.next[2 * r + 1] = n1;
                _map_set(f.next_map, r);
            }
        }
        // The first shell becomes the front, is reached (lit is the reached set) and gets sky 14; each further
        // shell one level less.
        auto sky_at = [](uint32_t level) {
            const uint16_t sky = static_cast<uint16_t>(level << 12);
            return [sky](uint16_t *cell) { *cell = static_cast<uint16_t>(*cell | sky); };
        };
        auto first = sky_at(14);
        for (uint32_t w = 0; w < _MAP_WORDS; ++w) {
            uint64_t rows = f.next_map[w];
            f.next_map[w] = 0;
            while (rows != 0) {
                const uint32_t r = 64 * w + static_cast<uint32_t>(__builtin_ctzll(rows));
                rows &= rows - 1;
                const uint64_t a = f.next[2 * r];
                const uint64_t b = f.next[2 * r + 1];
                f.next[2 * r] = 0;
                f.next[2 * r + 1] = 0;
                f.front[2 * r] = a;
                f.front[2 * r + 1] = b;
                lit[2 * r] |= a;
                lit[2 * r + 1] |= b;
                _map_set(f.front_map, r);
                f.front_empty = false;
                _row_write(&f, r, a, b, first);
            }
        }
        for (uint32_t level = 13; level >= 1 && !f.front_empty; --level) {
            _expand(&f, level, sky_at(level));
        }
    }
    // The reached set was every lit cell: clear it whole.
    _flood_reset(&f);
    memset(f.reached, 0, sizeof(uint64_t) * words);

    // Block light.
    _source_t *sources = nullptr;
    uint32_t count = 0;
    if (any_hint && !_sources_collect(ctx, hint, luminous, &sources, &count)) {
        return MESHER_LIGHT_FILLED; // out of memory: keep what has spread so far
    }
    if (count == 0) {
        return MESHER_LIGHT_FILLED;
    }
    // Colours in use; few of them are flooded one colour at a time, many channel by channel.
    uint32_t colours[_MAX_GROUPS];
    uint32_t colour_count = 0;
    bool by_channel = false;
    for (uint32_t i = 0; i < count && !by_channel; ++i) {
        const uint32_t c =
            static_cast<uint32_t>(sources[i].level[0] | sources[i].level[1] << 4 | sources[i].level[2] << 8);
        bool known = false;
        for (uint32_t k = 0; k < colour_count; ++k) {
            known = known || colours[k] == c;
        }
        if (!known) {
            if (colour_count == _MAX_GROUPS) {
                by_channel = true;
            } else {
                colours[colour_count++] = c;
            }
        }
    }
    // Sources in order of level, highest first (a counting sort into the queue's tail).
    auto *sorted = static_cast<_source_t *>(nullptr);
    auto *levels = static_cast<uint8_t *>(nullptr);
    {
        size_t capacity = 0;
        const size_t need = count * (2 * sizeof(_source_t) + 1);
        auto *grown = static_cast<_source_t *>(mesher_scratch_grow(MESHER_SCRATCH_QUEUE, need, &capacity));
        if (grown == nullptr) {
            return MESHER_LIGHT_FILLED;
        }
        sources = grown;
        sorted = sources + count;
        levels = reinterpret_cast<uint8_t *>(sorted + count);
    }
    auto run = [&](auto level_of, auto write) {
        uint32_t start[17] = {};
        for (uint32_t i = 0; i < count; ++i) {
            ++start[16 - level_of(sources[i])];
        }
        uint32_t sum = 0;
        for (uint32_t l = 0; l < 17; ++l) {
            const uint32_t n = start[l];
            start[l] = sum;
            sum += n;
        }
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t l = level_of(sources[i]);
            const uint32_t at = start[16 - l]++;
            sorted[at] = sources[i];
            levels[at] = static_cast<uint8_t>(l);
        }
        const uint32_t usable = start[15]; // sources at level 0 (sorted last) light nothing
        if (usable > 0) {
            _flood_levels(&f, sorted, levels, usable, levels[0], write);
        }
    };
    if (!by_channel) {
        for (uint32_t k = 0; k < colour_count; ++k) {
            const uint32_t c = colours[k];
            const uint32_t r = c & 0xF;
            const uint32_t g = (c >> 4) & 0xF;
            const uint32_t b = c >> 8;
            const uint32_t top = std::max(r, std::max(g, b));
            run(
                [&](const _source_t &s) {
                    return static_cast<uint32_t>(s.level[0] | s.level[1] << 4 | s.level[2] << 8) == c ? top : 0u;
                },
                [&](uint16_t *cell, uint32_t level) {
                    const uint32_t down = top - level;
                    const uint32_t rgb =
                        (r > down ? r - down : 0) | (g > down ? g - down : 0) << 4 | (b > down ? b - down : 0) << 8;
                    *cell = (*cell & 0x0FFFu) == 0 ? static_cast<uint16_t>(*cell | rgb) : _nibble_max(*cell, rgb);
                });
        }
    } else {
        for (uint32_t channel = 0; channel < 3; ++channel) {
            const uint32_t shift = 4 * channel;
            run([&](const _source_t &s) { return static_cast<uint32_t>(s.level[channel]); },
                [&](uint16_t *cell, uint32_t level) { *cell = static_cast<uint16_t>(*cell | level << shift); });
        }
    }
    return MESHER_LIGHT_FILLED;
}
