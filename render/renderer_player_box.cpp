// The box drawn for other players, and the ground probe behind the footstep and wading sounds.
#include "client/gpu_memory.h"
#include "render/mesher.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/cell.h"
#include "world/chunk_store.h"

#include <cmath>
#include <cstring>

namespace {

// Corners are not shared between faces, since each face carries its own normal. The array sizes in
// the geometry function's parameters have to stay equal to these counts.
constexpr uint32_t _BOX_VERTICES = 24;
constexpr uint32_t _BOX_INDICES = 36;
// Extent along x, y and z. The box grows from the origin corner, not around a centre, so it spans
// 0 to 0.6 sideways and 0 to 1.8 upwards.
constexpr float _BOX_SIZE[3] = {0.6f, 1.8f, 0.6f};

// One layer of a cell: block, phase and top (0..1).
struct _layer_t {
    uint16_t block;
    uint8_t phase;
    float top;
};

} // namespace

// The box geometry: six faces of four corners with outward normals (24 vertices, 36 indices).
void _player_box_geometry(block_vertex_t vertices[24], uint32_t indices[36], float positions[24][3]) {
    static const float normals[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    // Corners per face as (x, y, z) in 0/1, counter-clockwise seen from outside.
    static const uint8_t corners[6][4][3] = {
        {{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}, {{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}},
        {{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}, {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}},
        {{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}, {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}},
    };
    memset(vertices, 0, sizeof(block_vertex_t) * _BOX_VERTICES);
    for (uint32_t f = 0; f < 6; ++f) {
        for (uint32_t c = 0; c < 4; ++c) {
            block_vertex_t &v = vertices[f * 4 + c];
            for (int a = 0; a < 3; ++a) {
                v.position[a] = corners[f][c][a] ? _BOX_SIZE[a] : 0.0f;
                v.normal[a] = normals[f][a];
                positions[f * 4 + c][a] = v.position[a];
            }
            v.shade = 1.0f;
            v.layer = 0;
            v.emission = 0x80FFFF00u;
            v.cell_color = 0;
            v.flags = 0x0F0000FFu;
        }
        const uint32_t base = f * 4;
        // Splits the quad into two triangles along the diagonal from corner 0 to corner 2, keeping
        // the winding of the table. Face 2 has base 8 and gives 8, 9, 10 and 8, 10, 11.
        const uint32_t quad[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
        memcpy(indices + f * 6, quad, sizeof(quad));
    }
}

bool _player_box_create(void) {
    block_vertex_t vertices[_BOX_VERTICES];
    uint32_t indices[_BOX_INDICES];
    float positions[_BOX_VERTICES][3];
    _player_box_geometry(vertices, indices, positions);
    if (!r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices, sizeof(vertices), &g_renderer.box_vertices,
                         &g_renderer.box_vertices_allocation)) {
        return false;
    }
    if (!r_buffer_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, indices, sizeof(indices), &g_renderer.box_indices,
                         &g_renderer.box_indices_allocation)) {
        // The vertex buffer already exists here. It is released before failing, and its handle is
        // cleared so that _player_box_destroy does not release it a second time.
        gpu_buffer_destroy(g_renderer.vk->allocator, g_renderer.box_vertices, g_renderer.box_vertices_allocation);
        g_renderer.box_vertices = VK_NULL_HANDLE;
        g_renderer.box_vertices_allocation = nullptr;
        return false;
    }
    // The positions only feed the shadow pass: without them the box casts no shadow.
    r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, positions, sizeof(positions), &g_renderer.box_positions,
                    &g_renderer.box_positions_allocation);
    g_renderer.box_index_count = _BOX_INDICES;
    return true;
}

void _player_box_destroy(void) {
    if (!g_renderer.vk) {
        return;
    }
    gpu_buffer_destroy(g_renderer.vk->allocator, g_renderer.box_vertices, g_renderer.box_vertices_allocation);
    gpu_buffer_destroy(g_renderer.vk->allocator, g_renderer.box_indices, g_renderer.box_indices_allocation);
    gpu_buffer_destroy(g_renderer.vk->allocator, g_renderer.box_positions, g_renderer.box_positions_allocation);
    g_renderer.box_vertices = g_renderer.box_indices = g_renderer.box_positions = VK_NULL_HANDLE;
    g_renderer.box_vertices_allocation = g_renderer.box_indices_allocation = nullptr;
    g_renderer.box_positions_allocation = nullptr;
    g_renderer.box_index_count = 0;
}

// Searches at most two cells: the one holding the feet, then the one below it. The outputs are
// zeroed first, so block 0 means that nothing was found.
void _audio_ground_resolve_in(chunk_store_t *store, double x, double y, double z, uint16_t *ground_block,
                              uint8_t *ground_phase, uint16_t *liquid_block) {
    *ground_block = 0;
    *ground_phase = 0;
    *liquid_block = 0;
    if (!store) {
        return;
    }
    const int32_t cx = static_cast<int32_t>(std::floor(x));
    const int32_t cz = static_cast<int32_t>(std::floor(z));
    // The small lift keeps feet that rest a hair below a cell boundary in the upper cell: y =
    // 63.995 probes 64.005, so cy is 64 and f about 0.005.
    const double probe = y + 0.01;
    int32_t cy = static_cast<int32_t>(std::floor(probe));
    float f = static_cast<float>(probe - std::floor(probe));
    // f is the probe's height within the cell. The second pass steps one cell down and looks from
    // its top face, hence f = 1.
    for (int pass = 0; pass < 2; ++pass, --cy, f = 1.0f) {
        _layer_t layers[16];
        uint32_t count = 0;
        const cell_word_t word = chunk_store_block_get(store, cx, cy, cz);
        if (cell_word_block(word) != 0) {
            // A stored fill of 0 stands for a full cell; other values are parts of 255, so 51
            // gives a top of 0.2.
            const uint8_t fill = static_cast<uint8_t>(word >> CELL_WORD_FILL_SHIFT);
            layers[count++] = {cell_word_block(word), static_cast<uint8_t>(cell_word_phase(word) & 3u),
                               fill == 0 ? 1.0f : static_cast<float>(fill) / 255.0f};
        }
        chunk_strata_t strata{};
        if (chunk_store_strata_get(store, cx, cy, cz, &strata)) {
            for (uint32_t i = 0; i < strata.count && count < 16; ++i) {
                layers[count++] = {strata.strata[i].block, strata.strata[i].phase,
                                   static_cast<float>(strata.strata[i].top) / 255.0f};
            }
        }
        // The first liquid whose surface reaches the feet wins, with 0.05 of slack: at f = 0.4 a
        // top of 0.36 is enough, 0.3 is not. A liquid found in the first pass is kept through the
        // second.
        for (uint32_t i = 0; i < count && *liquid_block == 0; ++i) {
            if (layers[i].phase == 1 && layers[i].top >= f - 0.05f) {
                *liquid_block = layers[i].block;
            }
        }
        // Runs from the last layer back and takes the first one that ends at or below the feet.
        // With f = 0.5, layers with tops 0.25 and 0.9 resolve to the one at 0.25.
        for (uint32_t i = count; i-- > 0;) {
            if (layers[i].phase != 1 && layers[i].phase != 2 && layers[i].top <= f + 0.05f) {
                *ground_block = layers[i].block;
                *ground_phase = layers[i].phase;
                return;
            }
        }
    }
}

void _audio_ground_resolve_at(double x, double y, double z, uint16_t *ground_block, uint8_t *ground_phase,
                              uint16_t *liquid_block) {
    client_network_t *network = client_network_get();
    chunk_store_t *store = network ? client_network_chunk_store_get(network) : nullptr;
    if (!store) {
        *ground_block = 0;
        *ground_phase = 0;
        *liquid_block = 0;
        return;
    }
    // The lock spans the whole probe, so the word and the strata of both cells are read under a
    // single hold.
    chunk_store_edit_lock(store);
    _audio_ground_resolve_in(store, x, y, z, ground_block, ground_phase, liquid_block);
    chunk_store_edit_unlock(store);
}
