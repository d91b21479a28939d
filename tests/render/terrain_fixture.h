// A deterministic piece of terrain over a whole chunk neighbourhood, for the mesher's tests and benchmark:
// rolling hills of grass over dirt over stone, caves that sometimes break through, coal and iron ores, a lake,
// snow strata and snow layers on the high ground, torches, a few slabs turned every way, and a glowing hot cell
// in a cave. Integer arithmetic only, so every build gives the same chunks.
//
// The content it uses lives in the namespace "g": terrain_content() lists the asset files (path under an
// asset folder, JSON text) to write before the registries start.
#pragma once

#include "tests/support/chunk_uniform.h"
#include "world/chunk.h"

#include <cstdint>
#include <utility>
#include <vector>

struct terrain_blocks_t {
    uint16_t stone, dirt, grass, snow, coal, iron, water, air, torch;
    uint8_t slab;
};

inline std::vector<std::pair<const char *, const char *>> terrain_content() {
    return {
        {"g/blocks/stone.json", R"({"texture": "g:stone"})"},
        {"g/blocks/dirt.json", R"({"texture": "g:dirt"})"},
        {"g/blocks/grass.json", R"({"texture": "g:grass"})"},
        {"g/blocks/snow.json", R"({"texture": "g:snow"})"},
        {"g/blocks/coal.json", R"({"texture": "g:coal"})"},
        {"g/blocks/iron.json", R"({"texture": "g:iron"})"},
        {"g/blocks/water.json", R"({"states": {"liquid": {"texture": "g:water"}}})"},
        {"g/blocks/air.json", R"({"solid": false})"},
        {"g/blocks/torch.json", R"({"kind": "modeled", "model": "g:models/torch", "solid": false,
            "properties": {"luminosity_intensity": 0.9, "luminosity_color": "#FDA"}})"},
        {"g/models/torch.json", R"({"textures": {"all": "g:torch"}, "elements": [{"from": [7, 0, 7], "to": [9, 10, 9],
            "faces": {"down": {"texture": "#all", "cullface": "down"}, "up": {"texture": "#all"},
            "north": {"texture": "#all"}, "south": {"texture": "#all"}, "west": {"texture": "#all"},
            "east": {"texture": "#all"}}}, {"name": "flame", "from": [7, 10, 7], "to": [9, 12, 9],
            "faces": {"up": {"texture": "#all"}}}]})"},
        {"g/shapes/slab.json", R"({"model": "g:models/slab", "volume": 0.5})"},
        {"g/models/slab.json", R"({"elements": [{"from": [0, 0, 0], "to": [16, 8, 16], "faces": {
            "down": {"cullface": "down"}, "up": {}, "north": {"cullface": "north"},
            "south": {"cullface": "south"}, "west": {"cullface": "west"}, "east": {"cullface": "east"}}}]})"},
    };
}

namespace terrain_detail {

inline uint64_t mix(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

inline uint64_t hash3(int64_t x, int64_t y, int64_t z, uint64_t salt) {
    return mix(mix(mix(static_cast<uint64_t>(x) ^ salt) ^ static_cast<uint64_t>(y)) ^ static_cast<uint64_t>(z));
}

inline int64_t floor_div(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Value noise 0..255 on a lattice of the given spacing, smoothly interpolated in two or three dimensions.
inline int64_t lattice(int64_t x, int64_t y, int64_t z, uint64_t salt) {
    return static_cast<int64_t>(hash3(x, y, z, salt) & 0xFF);
}

inline int64_t noise2(int64_t x, int64_t z, int64_t spacing, uint64_t salt) {
    int64_t gx = floor_div(x, spacing), gz = floor_div(z, spacing);
    int64_t fx = x - gx * spacing, fz = z - gz * spacing;
    int64_t a = lattice(gx, 0, gz, salt), b = lattice(gx + 1, 0, gz, salt);
    int64_t c = lattice(gx, 0, gz + 1, salt), d = lattice(gx + 1, 0, gz + 1, salt);
    int64_t top = a * (spacing - fx) + b * fx;
    int64_t bottom = c * (spacing - fx) + d * fx;
    return (top * (spacing - fz) + bottom * fz) / (spacing * spacing);
}

inline int64_t noise3(int64_t x, int64_t y, int64_t z, int64_t s, uint64_t salt) {
    int64_t gx = floor_div(x, s), gy = floor_div(y, s), gz = floor_div(z, s);
    int64_t fx = x - gx * s, fy = y - gy * s, fz = z - gz * s;
    int64_t sum = 0;
    for (int i = 0; i < 8; ++i) {
        int dx = i & 1, dy = (i >> 1) & 1, dz = (i >> 2) & 1;
        int64_t w = (dx ? fx : s - fx) * (dy ? fy : s - fy) * (dz ? fz : s - fz);
        sum += w * lattice(gx + dx, gy + dy, gz + dz, salt);
    }
    return sum / (s * s * s);
}

inline int32_t height(int64_t x, int64_t z) {
    return static_cast<int32_t>(24 + noise2(x, z, 24, 11) * 22 / 255 + noise2(x, z, 7, 12) * 5 / 255);
}

constexpr int32_t SEA = 30;

} // namespace terrain_detail

// Builds the 27 chunks of the neighbourhood around the centre chunk at origin (indexed xi + 3 zi + 9 yi) into
// out; the caller owns them.
inline void terrain_build(const terrain_blocks_t &b, chunk_pos_t origin, chunk_t *out[27]) {
    using namespace terrain_detail;
    const cell_word_t stone = cell_word_make(b.stone, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t air = cell_word_make(b.air, 0, 0, 0, 0, CELL_PHASE_GAS);
    for (int slot = 0; slot < 27; ++slot) {
        const chunk_pos_t pos{origin.x + slot % 3 - 1, origin.y + slot / 9 - 1, origin.z + (slot / 3) % 3 - 1};
        chunk_t *chunk = chunk_create(pos);
        out[slot] = chunk;
        const int64_t y0 = 64 * static_cast<int64_t>(pos.y);
        if (y0 > 60) {
            test_chunk_uniform(chunk, air);
            continue;
        }
        test_chunk_uniform(chunk, stone);
        for (int32_t lz = 0; lz < 64; ++lz) {
            for (int32_t lx = 0; lx < 64; ++lx) {
                const int64_t wx = 64 * static_cast<int64_t>(pos.x) + lx;
                const int64_t wz = 64 * static_cast<int64_t>(pos.z) + lz;
                const int32_t h = height(wx, wz);
                const uint64_t column = hash3(wx, 0, wz, 99);
                for (int32_t ly = 0; ly < 64; ++ly) {
                    const int64_t wy = y0 + ly;
                    cell_word_t w = stone;
                    bool snow_stratum = false;
                    if (wy > h) {
                        w = wy <= SEA ? cell_word_make(b.water, 0, 0, 0, 0, CELL_PHASE_LIQUID) : air;
                        if (wy == h + 1 && h > SEA) {
                            if (h >= 42) {
                                w = cell_word_make(b.snow, 0, 0, 0, 64, CELL_PHASE_SOLID);
                            } else if (column % 97 == 0) {
                                w = cell_word_make(b.torch, 0, 0, 0, 0, CELL_PHASE_SOLID);
                            } else if (column % 131 == 0) {
                                w = cell_word_make(b.stone, b.slab, static_cast<uint8_t>(column % 24),
                                                   cell_color_pack(9, 9, 12), 0, CELL_PHASE_SOLID);
                            }
                        }
                    } else if (wy == h) {
                        w = cell_word_make(b.grass, 0, 0, 0, h >= 38 ? 192 : 0, CELL_PHASE_SOLID);
                        snow_stratum = h >= 38;
                        if (h <= SEA) {
                            w = cell_word_make(b.dirt, 0, 0, 0, 0, CELL_PHASE_SOLID);
                        }
                    } else if (wy > h - 4) {
                        w = cell_word_make(b.dirt, 0, 0, 0, 0, CELL_PHASE_SOLID);
                    } else {
                        const uint64_t roll = hash3(wx, wy, wz, 7) % 100;
                        w = roll < 2 ? cell_word_make(b.coal, 0, 0, 0, 0, CELL_PHASE_SOLID)
                                     : (roll == 2 ? cell_word_make(b.iron, 0, 0, 0, 0, CELL_PHASE_SOLID) : stone);
                    }
                    // Caves: everywhere below the grass, breaking through where they rise to it.
                    if (wy < h && noise3(wx, wy, wz, 16, 5) > 180 && wy > -50) {
                        w = air;
                        snow_stratum = false;
                    }
                    if (w != stone) {
                        chunk_block_set(chunk, lx, ly, lz, w);
                    }
                    if (snow_stratum) {
                        const cell_stratum_t snow{b.snow, 255, CELL_PHASE_SOLID};
                        chunk_strata_set(chunk, cell_index_from_local(lx, ly, lz), &snow, 1);
                    }
                }
            }
        }
    }
    // A torch and a glowing hot cell in the centre chunk's caves.
    chunk_t *centre = out[13];
    bool torch = false, hot = false;
    for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT && !(torch && hot); cell += 997) {
        int32_t lx, ly, lz;
        cell_index_to_local(cell, &lx, &ly, &lz);
        if (ly == 0 || cell_word_block(chunk_block_get(centre, lx, ly, lz)) != b.air ||
            cell_word_block(chunk_block_get(centre, lx, ly - 1, lz)) != b.stone) {
            continue;
        }
        const int64_t wy = 64 * static_cast<int64_t>(origin.y) + ly;
        if (wy >= height(64 * static_cast<int64_t>(origin.x) + lx, 64 * static_cast<int64_t>(origin.z) + lz) - 2) {
            continue; // not in a cave
        }
        if (!torch) {
            chunk_block_set(centre, lx, ly, lz, cell_word_make(b.torch, 0, 0, 0, 0, CELL_PHASE_SOLID));
            torch = true;
        } else {
            chunk_dynamics_wake(centre, cell_index_from_local(lx, ly - 1, lz), 1200.0f, 0.0f, CELL_TIER_THERMAL);
            hot = true;
        }
    }
}
