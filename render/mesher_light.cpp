// The light volume: block light from luminous, glowing and burning cells and sky light down open columns,
// spread one level per step through everything that is not opaque. Also the cell emission rule that gives
// vertices their emitted colour. The volume is computed on bit rows (mesher_light_flood.cpp); the flood
// through a queue of cells here serves a glowing hot atmosphere, whose layers start lit everywhere.
#include "render/mesher_internal.h"

#include "content/blocks.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "world/physics_params.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

struct _stop_t {
    float kelvin;
    float rgb[3];
};

constexpr _stop_t _BLACKBODY[5] = {
    {800.0f, {0.55f, 0.05f, 0.0f}},  {1000.0f, {1.0f, 0.16f, 0.0f}},  {1300.0f, {1.0f, 0.45f, 0.08f}},
    {1600.0f, {1.0f, 0.75f, 0.35f}}, {2000.0f, {1.0f, 0.95f, 0.85f}},
};

constexpr int32_t _LO = -LIGHT_MARGIN;         // -14
constexpr int32_t _HI = 64 + LIGHT_MARGIN - 1; // 77
constexpr int32_t _OPEN = INT32_MIN;           // a column open all the way down
constexpr int32_t _ROOFED = 127;               // a column under the sky roof
constexpr uint32_t _QUEUE_FIRST = 1024;

// The work queue of volume indices, in the thread's scratch.
struct _queue_t {
    uint32_t *items;
    uint32_t count;
    uint32_t capacity;
    bool failed;
};

bool _queue_push(_queue_t *q, uint32_t index) {
    if (q->count == q->capacity) {
        size_t bytes = sizeof(uint32_t) * (q->capacity == 0 ? _QUEUE_FIRST : 2 * static_cast<size_t>(q->capacity));
        auto *grown = static_cast<uint32_t *>(mesher_scratch_grow(MESHER_SCRATCH_QUEUE, bytes, &bytes));
        if (grown == nullptr || bytes / sizeof(uint32_t) > UINT32_MAX) {
            q->failed = true;
            return false;
        }
        q->items = grown;
        q->capacity = static_cast<uint32_t>(bytes / sizeof(uint32_t));
    }
    q->items[q->count++] = index;
    return true;
}

// Raises each channel of the cell to the levels; true when any rose.
bool _raise(uint16_t *cell, uint32_t r, uint32_t g, uint32_t b) {
    uint32_t v = *cell;
    uint32_t nr = std::max(v & 0xFu, r);
    uint32_t ng = std::max((v >> 4) & 0xFu, g);
    uint32_t nb = std::max((v >> 8) & 0xFu, b);
    uint32_t nv = (v & 0xF000u) | nr | ng << 4 | nb << 8;
    if (nv == v) {
        return false;
    }
    *cell = static_cast<uint16_t>(nv);
    return true;
}

// The y of each column's highest sky blocker (centre coordinates; columns[(z + 14) * 92 + (x + 14)]): _ROOFED
// under the sky roof, _OPEN when nothing blocks down to the bottom of the volume. The scan starts at the top of
// the upper chunk: a missing upper chunk counts as open sky, a missing centre or lower chunk blocks at its top,
// and a chunk of one palette entry is judged by that entry. Above the volume the upper chunk is read through
// its palette; inside it the flag grid is scanned a layer at a time, 92 columns per row.
void _columns_scan(const mesher_ctx_t *ctx, int32_t *columns) {
    uint64_t undecided[LIGHT_DIM][2] = {};
    uint64_t upper_missing[LIGHT_DIM][2] = {};
    uint32_t remaining = 0;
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
                int32_t y = 127;
                for (; y > _HI; --y) {
                    if (mesher_entry_at(ctx, x, y, z)->flags & CF_OPAQUE) {
                        break;
                    }
                }
                if (y > _HI) {
                    columns[c] = y;
                    continue;
                }
            }
            undecided[z - _LO][bx >> 6] |= uint64_t{1} << (bx & 63);
            ++remaining;
        }
    }
    for (int32_t y = _HI; y >= _LO && remaining > 0; --y) {
        const uint8_t *layer = ctx->grid + static_cast<size_t>(y - _LO) * LIGHT_DIM * LIGHT_DIM;
        for (int32_t zr = 0; zr < LIGHT_DIM; ++zr) {
            uint64_t *und = undecided[zr];
            if ((und[0] | und[1]) == 0) {
                continue;
            }
            const uint8_t *row = layer + zr * LIGHT_DIM;
            uint64_t hit[2] = {mesher_row_bits(row, 64, CF_OPAQUE, CF_OPAQUE),
                               mesher_row_bits(row + 64, LIGHT_DIM - 64, CF_OPAQUE, CF_OPAQUE)};
            for (int w = 0; w < 2; ++w) {
                if (y >= 64) {
                    hit[w] &= ~upper_missing[zr][w];
                }
                uint64_t found = hit[w] & und[w];
                und[w] &= ~found;
                remaining -= static_cast<uint32_t>(__builtin_popcountll(found));
                while (found != 0) {
                    const int32_t bx = 64 * w + __builtin_ctzll(found);
                    found &= found - 1;
                    columns[zr * LIGHT_DIM + bx] = y;
                }
            }
        }
    }
}

// Every centre-coordinate cell of view i that lies inside the volume, as a local box.
struct _box_t {
    int32_t lo[3];
    int32_t hi[3];
};

_box_t _view_box(uint32_t i) {
    const int32_t off[3] = {static_cast<int32_t>(i % 3) - 1, static_cast<int32_t>(i / 9) - 1,
                            static_cast<int32_t>((i / 3) % 3) - 1};
    _box_t b;
    for (int a = 0; a < 3; ++a) {
        b.lo[a] = std::max(0, _LO - 64 * off[a]);
        b.hi[a] = std::min(63, _HI - 64 * off[a]);
    }
    return b;
}

} // namespace

void mesher_blackbody_emission(float temperature, float out[3]) {
    const float t = std::fmin(temperature, 2000.0f);
    const uint32_t seg = t <= 1000.0f ? 0 : (t <= 1300.0f ? 1 : (t <= 1600.0f ? 2 : 3));
    const _stop_t &a = _BLACKBODY[seg];
    const _stop_t &b = _BLACKBODY[seg + 1];
    const float f = (t - a.kelvin) / (b.kelvin - a.kelvin);
    const float k = std::fmin(1.0f, (temperature - 800.0f) / 700.0f + 0.25f);
    for (int c = 0; c < 3; ++c) {
        out[c] = (a.rgb[c] + (b.rgb[c] - a.rgb[c]) * f) * k;
    }
}

bool mesher_cell_emit_rgb(cell_word_t word, uint32_t block, float temperature, uint32_t burning_block, float out[3]) {
    out[0] = out[1] = out[2] = 0.0f;
    const block_def_t *def = blocks_def_by_id(block);
    const bool luminous = def != nullptr && def->has_properties && def->luminosity_intensity > 0.0f;
    const bool glows = temperature >= 800.0f;
    if (!luminous && !glows && burning_block == 0) {
        return false;
    }
    if (luminous) {
        const float intensity = std::fmin(def->luminosity_intensity, 1.0f);
        const uint16_t lc = def->luminosity_color;
        out[0] = static_cast<float>(lc & 0xF) / 15.0f * intensity;
        out[1] = static_cast<float>((lc >> 4) & 0xF) / 15.0f * intensity;
        out[2] = static_cast<float>((lc >> 8) & 0xF) / 15.0f * intensity;
    }
    if (glows) {
        float g[3];
        mesher_blackbody_emission(temperature, g);
        float e = 1.0f;
        if (def != nullptr && def->has_properties && def->emissivity > 0.0f) {
            e = std::fmax(0.4f, def->emissivity);
        }
        for (int c = 0; c < 3; ++c) {
            out[c] = std::fmax(out[c], g[c] * e);
        }
    }
    if (burning_block != 0) {
        if (const block_def_t *fire = blocks_def_by_id(burning_block); fire != nullptr) {
            for (int c = 0; c < 3; ++c) {
                out[c] = std::fmax(out[c], fire->burn_color[c] * fire->burn_color[3]);
            }
        }
    }
    if (cell_word_color_present(word)) {
        const uint16_t cc = cell_word_color(word);
        out[0] *= static_cast<float>(cc & 0xF) / 15.0f;
        out[1] *= static_cast<float>((cc >> 4) & 0xF) / 15.0f;
        out[2] *= static_cast<float>((cc >> 8) & 0xF) / 15.0f;
    }
    for (int c = 0; c < 3; ++c) {
        out[c] = std::fmin(out[c], 1.0f);
    }
    return true;
}

uint32_t mesher_emission_word(const float rgb[3]) {
    uint32_t word = 0;
    for (int c = 0; c < 3; ++c) {
        long v = std::lround(std::fmin(std::fmax(rgb[c], 0.0f), 1.0f) * 255.0f);
        word |= static_cast<uint32_t>(v) << (8 * c);
    }
    return word;
}

uint32_t mesher_face_light(const light_volume_t *light, int32_t x, int32_t y, int32_t z, const float normal[3]) {
    const int32_t dx = normal[0] > 0.0f ? 1 : (normal[0] < 0.0f ? -1 : 0);
    const int32_t dy = normal[1] > 0.0f ? 1 : (normal[1] < 0.0f ? -1 : 0);
    const int32_t dz = normal[2] > 0.0f ? 1 : (normal[2] < 0.0f ? -1 : 0);
    return mesher_bl_sample_local(light, x + dx, y + dy, z + dz);
}

bool mesher_light_fill(mesher_ctx_t *ctx, uint16_t *cells) {
    const mesher_view_t *centre = &ctx->views[13];
    if (centre->chunk == nullptr || ctx->grid == nullptr || ctx->gx0 != _LO || ctx->gy0 != _LO || ctx->gz0 != _LO ||
        ctx->gnx != LIGHT_DIM || ctx->gny != LIGHT_DIM || ctx->gnz != LIGHT_DIM) {
        return false;
    }
    // The flag grid covers the volume exactly: a volume index is a grid index.
    const uint8_t *grid = ctx->grid;
    // An empty uniform chunk needs no light.
    if (mesher_light_centre_empty(ctx)) {
        return false;
    }

    bool hint[27];
    const bool any_hint = mesher_light_hints(ctx, hint);

    // Ambient glow of a hot atmosphere, per layer of the volume, spread upward.
    uint16_t glow[LIGHT_DIM];
    const bool any_glow = mesher_light_glow(ctx, glow);

    // Sky columns: the shortcut when the whole upper layer is one opaque descriptor per chunk.
    const bool shortcut = mesher_light_roofed(ctx);
    auto *columns =
        static_cast<int32_t *>(mesher_scratch_reserve(MESHER_SCRATCH_COLUMNS, sizeof(int32_t) * LIGHT_DIM * LIGHT_DIM));
    if (columns == nullptr) {
        return false;
    }
    bool any_sky = false;
    if (shortcut) {
        for (int32_t c = 0; c < LIGHT_DIM * LIGHT_DIM; ++c) {
            columns[c] = _ROOFED;
        }
    } else {
        _columns_scan(ctx, columns);
        for (int32_t c = 0; c < LIGHT_DIM * LIGHT_DIM && !any_sky; ++c) {
            any_sky = columns[c] < _HI;
        }
    }
    if (!any_sky && !any_hint && !any_glow) {
        return false;
    }

    // Fill: glowing layers, and direct sky above each column's blocker.
    for (int32_t y = _LO; y <= _HI; ++y) {
        const uint16_t g = glow[y - _LO];
        uint16_t *layer = cells + static_cast<size_t>(y - _LO) * LIGHT_DIM * LIGHT_DIM;
        for (int32_t i = 0; i < LIGHT_DIM * LIGHT_DIM; ++i) {
            layer[i] = static_cast<uint16_t>(g | (y > columns[i] ? 0xF000u : 0u));
        }
    }
    if (!any_sky && !any_hint) {
        return true;
    }

    _queue_t queue{nullptr, 0, 0, false};

    // Sky seeds: lit cells beside a column whose blocker is at or above them. Without a glowing atmosphere a
    // seed whose shaded neighbours are all opaque can light nothing (its other neighbours are lit directly, or
    // are its own column's blocker), so only seeds beside an open shaded cell are queued: the flood's result
    // is the same.
    static constexpr int32_t nb[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    for (int32_t z = _LO; z <= _HI && !queue.failed; ++z) {
        for (int32_t x = _LO; x <= _HI && !queue.failed; ++x) {
            const int32_t b = columns[(z - _LO) * LIGHT_DIM + (x - _LO)];
            if (b >= _HI) {
                continue;
            }
            int32_t shade[4];
            int32_t hi = INT32_MIN;
            for (int i = 0; i < 4; ++i) {
                const int32_t nx = x + nb[i][0];
                const int32_t nz = z + nb[i][1];
                shade[i] = INT32_MIN;
                if (nx < _LO || nx > _HI || nz < _LO || nz > _HI) {
                    continue;
                }
                shade[i] = std::min(_HI, columns[(nz - _LO) * LIGHT_DIM + (nx - _LO)]);
                hi = std::max(hi, shade[i]);
            }
            for (int32_t y = std::max(b, _LO - 1) + 1; y <= hi; ++y) {
                const uint32_t index = mesher_light_index(x, y, z);
                bool useful = any_glow;
                for (int i = 0; i < 4 && !useful; ++i) {
                    useful = shade[i] >= y && !(grid[index + nb[i][0] + 92 * nb[i][1]] & CF_OPAQUE);
                }
                if (useful && !_queue_push(&queue, index)) {
                    break;
                }
            }
        }
    }

    // Emitters: dynamics records that glow or burn, and luminous blocks.
    for (uint32_t i = 0; i < 27 && any_hint && !queue.failed; ++i) {
        if (!hint[i]) {
            continue;
        }
        const mesher_view_t *view = &ctx->views[i];
        const int32_t ox = 64 * (static_cast<int32_t>(i % 3) - 1);
        const int32_t oy = 64 * (static_cast<int32_t>(i / 9) - 1);
        const int32_t oz = 64 * (static_cast<int32_t>((i / 3) % 3) - 1);
        const _box_t box = _view_box(i);
        const uint32_t dynamics = chunk_dynamics_count(view->chunk);
        for (uint32_t p = 0; p < dynamics && !queue.failed; ++p) {
            cell_dynamics_t rec;
            if (!chunk_dynamics_at(view->chunk, p, &rec)) {
                break;
            }
            int32_t lx, ly, lz;
            if (!cell_index_to_local(rec.cell_index, &lx, &ly, &lz) || lx < box.lo[0] || lx > box.hi[0] ||
                ly < box.lo[1] || ly > box.hi[1] || lz < box.lo[2] || lz > box.hi[2]) {
                continue;
            }
            float temperature = rec.temperature_delta;
            if (ctx->physics != nullptr) {
                float ambient = 0.0f;
                physics_ambient(ctx->physics, 64 * view->pos.x + lx, 64 * view->pos.y + ly, 64 * view->pos.z + lz,
                                &ambient, nullptr);
                temperature += ambient;
            }
            const mesher_entry_t *e = mesher_entry_at(ctx, ox + lx, oy + ly, oz + lz);
            float rgb[3];
            if (!mesher_cell_emit_rgb(e->word, cell_word_block(e->word), temperature, rec.burning_block, rgb)) {
                continue;
            }
            const uint32_t index = mesher_light_index(ox + lx, oy + ly, oz + lz);
            if (_raise(&cells[index], mesher_light_level(rgb[0]), mesher_light_level(rgb[1]),
                       mesher_light_level(rgb[2]))) {
                _queue_push(&queue, index);
            }
        }
        if (!chunk_has_luminous_block(view->chunk)) {
            continue;
        }
        // Palette entries that are luminous, then the cells that use them.
        bool any_luminous = false;
        for (uint32_t idx = 0; idx < view->palette_count; ++idx) {
            if (!view->entries[idx].ready) {
                mesher_entry_fill(ctx, view, idx);
            }
            any_luminous = any_luminous || (view->entries[idx].flags & CF_LUMINOUS);
        }
        if (!any_luminous) {
            continue;
        }
        const uint32_t width = static_cast<uint32_t>(box.hi[0] - box.lo[0] + 1);
        for (int32_t ly = box.lo[1]; ly <= box.hi[1] && !queue.failed; ++ly) {
            for (int32_t lz = box.lo[2]; lz <= box.hi[2] && !queue.failed; ++lz) {
                const uint32_t first = mesher_light_index(ox + box.lo[0], oy + ly, oz + lz);
                uint64_t lit = mesher_row_bits(grid + first, width, CF_LUMINOUS, CF_LUMINOUS);
                while (lit != 0) {
                    const int32_t lx = box.lo[0] + __builtin_ctzll(lit);
                    lit &= lit - 1;
                    const mesher_entry_t *e = &view->entries[mesher_view_palette_index(view, lx, ly, lz)];
                    const uint32_t index = mesher_light_index(ox + lx, oy + ly, oz + lz);
                    if (_raise(&cells[index], e->luminous[0], e->luminous[1], e->luminous[2]) &&
                        !_queue_push(&queue, index)) {
                        break;
                    }
                }
            }
        }
    }

    // Propagation: every channel, sky included, falls by one per step into cells that are loaded and not
    // opaque. The result is the largest source level minus the path length, whatever the order of work.
    for (uint32_t q = 0; q < queue.count; ++q) {
        const uint32_t index = queue.items[q];
        const uint32_t v = cells[index];
        const uint32_t nonzero = (v | (v >> 1) | (v >> 2) | (v >> 3)) & 0x1111u;
        const uint32_t d = v - nonzero; // every level minus one, floored at 0
        if (d == 0) {
            continue;
        }
        const uint32_t vy = index / 8464u;
        const uint32_t rest = index - vy * 8464u;
        const uint32_t vz = rest / 92u;
        const uint32_t vx = rest - vz * 92u;
        // The six neighbours in face order, each with the one coordinate that can leave the volume.
        const bool inside[6] = {vy > 0, vy<91, vz> 0, vz<91, vx> 0, vx < 91};
        static constexpr int32_t step[6] = {-8464, 8464, -92, 92, -1, 1};
        for (uint32_t dir = 0; dir < 6; ++dir) {
            if (!inside[dir]) {
                continue;
            }
            const uint32_t j = static_cast<uint32_t>(static_cast<int32_t>(index) + step[dir]);
            if (grid[j] & CF_OPAQUE) {
                continue; // opaque, or in a chunk that is not loaded
            }
            const uint32_t n = cells[j];
            uint32_t m;
            if ((d & 0x0FFFu) == 0) {
                // Sky light alone, the common case.
                if ((n >> 12) >= (d >> 12)) {
                    continue;
                }
                m = (n & 0x0FFFu) | (d & 0xF000u);
            } else {
                m = 0;
                for (uint32_t k = 0; k < 16; k += 4) {
                    m |= std::max((n >> k) & 0xFu, (d >> k) & 0xFu) << k;
                }
                if (m == n) {
                    continue;
                }
            }
            cells[j] = static_cast<uint16_t>(m);
            if (!_queue_push(&queue, j)) {
                return true; // out of memory: keep what has spread so far
            }
        }
    }
    return true;
}

light_volume_t *mesher_light_compute(const chunk_t *const views[27], const model_baked_t *block_models,
                                     uint32_t block_model_count, const model_baked_t *shape_models,
                                     uint32_t shape_model_count, const physics_params_t *physics,
                                     const uint64_t *sky_roof) {
    if (views == nullptr || views[13] == nullptr) {
        return nullptr;
    }
    reclaim_read_scope_t read; // the block definitions read while the light is computed
    mesher_ctx_t ctx;
    if (!mesher_ctx_init(&ctx, views, block_models, block_model_count, shape_models, shape_model_count, nullptr, 0,
                         physics, sky_roof, 0)) {
        return nullptr;
    }
    auto *light = static_cast<light_volume_t *>(mem_alloc_q(sizeof(light_volume_t)));
    if (light == nullptr) {
        return nullptr;
    }
    mesher_light_result_t lit = mesher_light_flood(&ctx, light->cells, _LO, _HI);
    if (lit == MESHER_LIGHT_GLOW) {
        // The glowing atmosphere's light works on a flag grid over the whole volume.
        lit = mesher_grid_build(&ctx, _LO, _LO, _LO, LIGHT_DIM, LIGHT_DIM, LIGHT_DIM) &&
                      mesher_light_fill(&ctx, light->cells)
                  ? MESHER_LIGHT_FILLED
                  : MESHER_LIGHT_NONE;
    }
    if (lit != MESHER_LIGHT_FILLED) {
        mem_free_q(light);
        light = nullptr;
    }
    mesher_scratch_trim();
    return light;
}

bool mesher_light_sample(const light_volume_t *light, int32_t x, int32_t y, int32_t z, uint8_t *red, uint8_t *green,
                         uint8_t *blue, uint8_t *sky) {
    if (!mesher_light_inside(x, y, z)) {
        return false;
    }
    uint32_t v = light != nullptr ? light->cells[mesher_light_index(x, y, z)] : 0;
    if (red != nullptr) {
        *red = static_cast<uint8_t>(v & 0xF);
    }
    if (green != nullptr) {
        *green = static_cast<uint8_t>((v >> 4) & 0xF);
    }
    if (blue != nullptr) {
        *blue = static_cast<uint8_t>((v >> 8) & 0xF);
    }
    if (sky != nullptr) {
        *sky = static_cast<uint8_t>(v >> 12);
    }
    return true;
}
