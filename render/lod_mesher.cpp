// The LOD mesher: column heights from the height maps (or the level's cells), then per column a solid box and a
// liquid box above it, each face one quad.
#include "render/lod_mesher.h"

#include "render/model_bake.h"

#include <algorithm>
#include <cmath>

namespace {

// The vertices each material slot held after this thread's last build. A build starts its streams with that much
// room: chunks of one view mesh to similar sizes, and a stream that grows as it goes is copied at each step (in a
// heap that the loaded chunks fragment it seldom grows in place), which costs a far-terrain fill more than its
// meshing.
thread_local uint32_t t_last_vertices[MESH_MATERIAL_SLOTS];

constexpr uint32_t _UP = 1;
constexpr uint32_t _DOWN = 0;
// The four sides in drawing order (north, south, west, east) with their column steps.
constexpr uint32_t _SIDES[4] = {2, 3, 4, 5};
constexpr int32_t _SIDE_STEP[6][2] = {{0, 0}, {0, 0}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}}; // dx, dz

// Corners of the unit box per face (the mesher's face table) and normals.
constexpr float _FACE[6][4][3] = {
    {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 1}, {1, 1, 1}, {1, 1, 0}, {0, 1, 0}},
    {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
    {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {1, 1, 1}},
};
constexpr float _NORMAL[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

struct _resolved_t {
    uint32_t layer;
    uint32_t flags; // opacity bits 0-7, tint slot bits 12-19
    uint16_t material;
};

// Layer, flag bits and render material of a block in a phase.
_resolved_t _lod_mat_resolve(uint32_t block, uint32_t phase, const model_baked_t *models, uint32_t model_count,
                             const uint16_t *material_map, uint8_t tint_slot) {
    _resolved_t r{0, static_cast<uint32_t>(r_cell_opacity(block, phase)) & 0xFFu, 0};
    if (block >= model_count || models == nullptr || phase > 2) {
        return r;
    }
    const model_baked_t &m = models[block];
    if (m.face_count > 0) {
        const baked_face_t &f = m.faces[0];
        if (f.tint_index == 0) {
            r.flags |= static_cast<uint32_t>(tint_slot) << MESH_FLAG_TINT_SHIFT;
        } else if (f.tint_index < 128) {
            r.flags |= static_cast<uint32_t>(f.tint_slot) << MESH_FLAG_TINT_SHIFT;
        }
    }
    r.layer = m.phase_layers[phase == 1 ? 1 : 0];
    for (uint32_t i = 0; i < m.face_count && r.layer == 0; ++i) {
        r.layer = m.faces[i].layer;
    }
    if (material_map != nullptr) {
        const uint16_t v = material_map[block * 3 + phase];
        r.material = v < MESH_MATERIAL_SLOTS ? v : 0;
    }
    return r;
}

// sky(h): 15 at the top, one less per block of depth, 6 from nine blocks down.
uint32_t _sky(float depth) {
    if (depth <= 0.01f) {
        return 15;
    }
    const float f = std::floor(depth);
    return f < 9.0f ? static_cast<uint32_t>(14.0f - f) : 6;
}

struct _quad_t {
    uint32_t x, z;     // column
    uint32_t dir;      // face direction
    float width;       // s, in blocks
    float face_height; // the v extent of the uv
    float inset;
    float top, bottom; // y of the upper and lower corners
    _resolved_t mat;
    uint32_t sky;
    bool corner_flag;
};

bool _lod_quad(mesh_stream_t *streams, const _quad_t &q) {
    mesh_stream_t *stream = &streams[q.mat.material];
    if (!r_mesh_stream_grow(stream, 4, 6)) {
        return false;
    }
    const float uv[4][2] = {{0, q.face_height}, {q.width, q.face_height}, {q.width, 0}, {0, 0}};
    const float *n = _NORMAL[q.dir];
    block_vertex_t *out = stream->vertices + stream->vertex_count;
    for (uint32_t i = 0; i < 4; ++i) {
        const float *c = _FACE[q.dir][i];
        block_vertex_t &v = out[i];
        v.position[0] = (c[0] + static_cast<float>(q.x)) * q.width - q.inset * n[0];
        v.position[1] = c[1] > 0.5f ? q.top : q.bottom;
        v.position[2] = (c[2] + static_cast<float>(q.z)) * q.width - q.inset * n[2];
        v.uv[0] = uv[i][0];
        v.uv[1] = uv[i][1];
        v.normal[0] = n[0];
        v.normal[1] = n[1];
        v.normal[2] = n[2];
        v.shade = 1.0f;
        v.layer = q.mat.layer;
        v.emission = 0;
        v.cell_color = 0;
        v.block_light[0] = v.block_light[1] = v.block_light[2] = 0.0f;
        v.flags =
            q.sky << MESH_FLAG_SKY_SHIFT | q.mat.flags | (q.corner_flag && c[1] > 0.5f ? MESH_FLAG_LIQUID_TOP : 0u);
    }
    r_mesh_stream_quad_close(stream);
    return true;
}

// The highest cell of the column at or below y whose class passes, as its y; -1 when none.
int32_t _highest_cell(const lod_chunk_t *chunk, uint32_t level, uint32_t x, uint32_t z, int32_t from, bool liquid,
                      uint64_t *cell) {
    for (int32_t y = from; y >= 0; --y) {
        const uint64_t c = lod_chunk_cell_get(chunk, level, x, static_cast<uint32_t>(y), z);
        const uint8_t cls = lod_material_class(c);
        if (liquid ? cls == LOD_CLASS_LIQUID : cls >= LOD_CLASS_TRANSLUCENT) {
            *cell = c;
            return y;
        }
    }
    return -1;
}

// A map's entries under the footprint of column (x, z) of a level: f x f entries from (z f, x f), reduced by
// max (top maps) or min (low maps).
uint8_t _footprint(const uint8_t *map, uint32_t level, uint32_t x, uint32_t z, bool max) {
    const uint32_t f = 1u << (level - 1);
    uint8_t v = max ? 0 : 255;
    for (uint32_t r = z * f; r < z * f + f; ++r) {
        for (uint32_t c = x * f; c < x * f + f; ++c) {
            const uint8_t e = map[r * LOD_MAP_SIDE + c];
            v = max ? (e > v ? e : v) : (e < v ? e : v);
        }
    }
    return v;
}

// The lowest solid (or liquid) height of a neighbour over the footprint of column (x, z), in blocks.
uint32_t _lod_col_low(const lod_chunk_t *neighbour, uint32_t level, uint32_t n, uint32_t x, uint32_t z, bool liquid) {
    if (const uint8_t *low = lod_chunk_low_map(neighbour, liquid)) {
        return _footprint(low, level, x, z, false);
    }
    uint64_t cell;
    const int32_t y = _highest_cell(neighbour, level, x, z, static_cast<int32_t>(n) - 1, liquid, &cell);
    return y < 0 ? 0 : static_cast<uint32_t>(y + 1) * (64 / n);
}

// The lowest solid (or liquid) height of a border neighbour along the edge it shares with column (x, z) in
// direction dir: from its low map over the entries along the edge, else from its own edge column.
uint32_t _border_low(const lod_chunk_t *neighbour, uint32_t level, uint32_t n, uint32_t x, uint32_t z, uint32_t dir,
                     bool liquid) {
    // The neighbour's column across the border.
    uint32_t nx = x;
    uint32_t nz = z;
    if (dir == 2) {
        nz = n - 1;
    } else if (dir == 3) {
        nz = 0;
    } else if (dir == 4) {
        nx = n - 1;
    } else {
        nx = 0;
    }
    if (const uint8_t *low = lod_chunk_low_map(neighbour, liquid)) {
        const uint32_t f = 1u << (level - 1);
        uint8_t v = 255;
        for (uint32_t i = 0; i < f; ++i) {
            // The entries of the neighbour's map along the shared edge.
            uint32_t mx, mz;
            if (dir == 2 || dir == 3) {
                mz = dir == 2 ? LOD_MAP_SIDE - 1 : 0;
                mx = x * f + i;
            } else {
                mx = dir == 4 ? LOD_MAP_SIDE - 1 : 0;
                mz = z * f + i;
            }
            const uint8_t e = low[mz * LOD_MAP_SIDE + mx];
            v = e < v ? e : v;
        }
        return v;
    }
    uint64_t cell;
    const int32_t y = _highest_cell(neighbour, level, nx, nz, static_cast<int32_t>(n) - 1, liquid, &cell);
    return y < 0 ? 0 : static_cast<uint32_t>(y + 1) * (64 / n);
}

} // namespace

bool lod_mesher_build_chunk(const lod_chunk_t *chunk, const lod_chunk_t *const neighbours[LOD_NEIGHBOURS],
                            uint32_t level, const model_baked_t *models, uint32_t model_count,
                            const uint16_t *material_map, uint8_t tint_slot, mesh_stream_t *streams) {
    if (chunk == nullptr || level < 1 || level > LOD_LEVELS || streams == nullptr) {
        return true;
    }
    const lod_chunk_t *nb[LOD_NEIGHBOURS] = {};
    if (neighbours != nullptr) {
        for (uint32_t d = 0; d < LOD_NEIGHBOURS; ++d) {
            nb[d] = neighbours[d];
        }
    }
    if (lod_chunk_uniform_empty(chunk, level)) {
        return true;
    }
    if (lod_chunk_uniform_opaque(chunk, level)) {
        bool buried = true;
        for (const lod_chunk_t *c : nb) {
            buried = buried && c != nullptr && lod_chunk_uniform_opaque(c, level);
        }
        if (buried) {
            return true;
        }
    }
    const uint32_t n = lod_level_side(level);
    const uint32_t s = 1u << level;
    const float sf = static_cast<float>(s);
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        const uint32_t room = t_last_vertices[m];
        if (room > 0 && !r_mesh_stream_grow(&streams[m], room, room / 4 * 6)) {
            return false;
        }
    }

    // Column heights in blocks: solid I and liquid J.
    uint8_t solid[32 * 32];
    uint8_t liquid[32 * 32];
    const uint8_t *top_solid = lod_chunk_top_map(chunk, false);
    const uint8_t *top_liquid = lod_chunk_top_map(chunk, true);
    for (uint32_t z = 0; z < n; ++z) {
        for (uint32_t x = 0; x < n; ++x) {
            uint64_t cell;
            if (top_solid != nullptr) {
                solid[z * n + x] = _footprint(top_solid, level, x, z, true);
                liquid[z * n + x] = _footprint(top_liquid, level, x, z, true);
            } else {
                const int32_t ys = _highest_cell(chunk, level, x, z, static_cast<int32_t>(n) - 1, false, &cell);
                const int32_t yl = _highest_cell(chunk, level, x, z, static_cast<int32_t>(n) - 1, true, &cell);
                solid[z * n + x] = static_cast<uint8_t>(ys < 0 ? 0 : static_cast<uint32_t>(ys + 1) * s);
                liquid[z * n + x] = static_cast<uint8_t>(yl < 0 ? 0 : static_cast<uint32_t>(yl + 1) * s);
            }
        }
    }

    for (uint32_t z = 0; z < n; ++z) {
        for (uint32_t x = 0; x < n; ++x) {
            const uint32_t I = solid[z * n + x];
            const uint32_t J = liquid[z * n + x];
            if (I == 0 && J == 0) {
                continue;
            }
            const float fi = static_cast<float>(I);
            const float fj = static_cast<float>(J);
            if (I > 0) {
                const uint32_t G = I > J ? I : J;
                uint64_t cell = 0;
                const int32_t from = static_cast<int32_t>(std::min((I - 1) / s, n - 1));
                if (_highest_cell(chunk, level, x, z, from, false, &cell) >= 0) {
                    const uint16_t top_block = lod_material_top(cell);
                    const uint8_t top_phase = lod_material_phase(cell);
                    const uint16_t side_block = lod_material_side(cell);
                    const uint8_t side_phase = lod_material_side_phase(cell);
                    const _resolved_t top_mat =
                        _lod_mat_resolve(top_block, top_phase, models, model_count, material_map, tint_slot);
                    const _resolved_t side_mat =
                        side_block == top_block && side_phase == top_phase
                            ? top_mat
                            : _lod_mat_resolve(side_block, side_phase, models, model_count, material_map, tint_slot);
                    const uint32_t sky_top = _sky(static_cast<float>(G - I));
                    if (!(I >= 64 && nb[_UP] != nullptr && _lod_col_low(nb[_UP], level, n, x, z, false) != 0)) {
                        if (!_lod_quad(streams, {x, z, _UP, sf, sf, 0.0f, fi, fi, top_mat, sky_top, false})) {
                            return false;
                        }
                    }
                    if (!(nb[_DOWN] != nullptr && _lod_col_low(nb[_DOWN], level, n, x, z, false) > 63)) {
                        if (!_lod_quad(streams, {x, z, _DOWN, sf, sf, 0.0f, 0.0f, 0.0f, side_mat,
                                                 _sky(static_cast<float>(G)), false})) {
                            return false;
                        }
                    }
                    for (uint32_t dir : _SIDES) {
                        const int32_t cx = static_cast<int32_t>(x) + _SIDE_STEP[dir][0];
                        const int32_t cz = static_cast<int32_t>(z) + _SIDE_STEP[dir][1];
                        const bool inside =
                            cx >= 0 && cz >= 0 && cx < static_cast<int32_t>(n) && cz < static_cast<int32_t>(n);
                        float bottom = 0.0f;
                        float inset = LOD_BORDER_INSET;
                        if (inside) {
                            const uint32_t X = solid[static_cast<uint32_t>(cz) * n + static_cast<uint32_t>(cx)];
                            if (X >= I) {
                                continue;
                            }
                            bottom = static_cast<float>(X);
                            inset = 0.0f;
                        }
                        if (!_lod_quad(streams,
                                       {x, z, dir, sf, fi - bottom, inset, fi, bottom, side_mat, sky_top, false})) {
                            return false;
                        }
                    }
                }
            }
            if (J > I) {
                uint64_t cell = 0;
                const int32_t from = static_cast<int32_t>(std::min((J - 1) / s, n - 1));
                if (_highest_cell(chunk, level, x, z, from, true, &cell) < 0) {
                    continue;
                }
                const _resolved_t mat = _lod_mat_resolve(lod_material_top(cell), lod_material_phase(cell), models,
                                                         model_count, material_map, tint_slot);
                bool corner = false;
                if (!(J > 63 && nb[_UP] != nullptr && _lod_col_low(nb[_UP], level, n, x, z, true) != 0)) {
                    corner = level == 1;
                    if (!_lod_quad(streams, {x, z, _UP, sf, sf, 0.0f, fj, fj, mat, 15, corner})) {
                        return false;
                    }
                }
                for (uint32_t dir : _SIDES) {
                    const int32_t cx = static_cast<int32_t>(x) + _SIDE_STEP[dir][0];
                    const int32_t cz = static_cast<int32_t>(z) + _SIDE_STEP[dir][1];
                    const bool inside =
                        cx >= 0 && cz >= 0 && cx < static_cast<int32_t>(n) && cz < static_cast<int32_t>(n);
                    float bottom = fi;
                    float inset = 0.0f;
                    if (inside) {
                        const uint32_t c = static_cast<uint32_t>(cz) * n + static_cast<uint32_t>(cx);
                        const uint32_t M = solid[c] > liquid[c] ? solid[c] : liquid[c];
                        if (M >= J) {
                            continue;
                        }
                        bottom = static_cast<float>(I > M ? I : M);
                    } else {
                        // Across the border the neighbour's water or ground closes the side up to the lower of
                        // its heights along the edge. A neighbour not there yet gets no side: the slot is meshed
                        // again when it comes, and a liquid, drawn from both sides, would otherwise stand as a wall
                        // of water over the near terrain or at the rim of the far terrain.
                        const lod_chunk_t *other = nb[dir];
                        if (other == nullptr) {
                            continue;
                        }
                        inset = LOD_BORDER_INSET;
                        const uint32_t wet = _border_low(other, level, n, x, z, dir, true);
                        const uint32_t dry = _border_low(other, level, n, x, z, dir, false);
                        const uint32_t v = wet > dry ? wet : dry;
                        if (v >= J) {
                            continue;
                        }
                        bottom = static_cast<float>(I > v ? I : v);
                    }
                    if (!_lod_quad(streams, {x, z, dir, sf, fj - bottom, inset, fj, bottom, mat, 15, corner})) {
                        return false;
                    }
                }
            }
        }
    }
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        t_last_vertices[m] = streams[m].vertex_count;
    }
    return true;
}
