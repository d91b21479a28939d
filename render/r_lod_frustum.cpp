// Frustum planes and their tests, and the per-frame choice and order of the far-terrain slots to draw.
#include "render/r_lod_internal.h"

#include "engine/platform/mem.h"
#include "render/renderer_terrain.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Combines the rows of the matrix into six planes whose normals point inwards, so a point inside
// gives values of at least 0. The planes live in the space the matrix accepts, absolute or
// camera-relative. The matrix itself is returned unchanged.
const float *r_frustum_extract(const float m[16], float planes[6][4]) {
    float row[4][4];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            // The matrix is stored by columns, so row 3 consists of the elements 3, 7, 11 and 15.
            row[i][j] = m[4 * j + i];
        }
    }
    for (int k = 0; k < 4; ++k) {
        planes[0][k] = row[3][k] + row[0][k];
        planes[1][k] = row[3][k] - row[0][k];
        planes[2][k] = row[3][k] + row[1][k];
        planes[3][k] = row[3][k] - row[1][k];
        // Vulkan's clip depth runs from 0 to w, so the near plane is row 2 alone, without row 3
        // added.
        planes[4][k] = row[2][k];
        planes[5][k] = row[3][k] - row[2][k];
    }
    for (int p = 0; p < 6; ++p) {
        const float length =
            std::sqrt(planes[p][0] * planes[p][0] + planes[p][1] * planes[p][1] + planes[p][2] * planes[p][2]);
        // With unit normals the plane value is a distance in blocks, which the sphere test
        // compares with its radius. A zero normal is left as it is to avoid dividing by 0.
        if (length > 0.0f) {
            for (int k = 0; k < 4; ++k) {
                planes[p][k] /= length;
            }
        }
    }
    return m;
}

// True when the sphere lies wholly behind one plane. A sphere near a frustum corner can be outside
// and still be kept, which costs a draw but loses nothing visible.
bool r_frustum_sphere_out(const float planes[6][4], float x, float y, float z, float radius) {
    for (int p = 0; p < 6; ++p) {
        if (planes[p][0] * x + planes[p][1] * y + planes[p][2] * z + planes[p][3] < -radius) {
            return true;
        }
    }
    return false;
}

bool r_frustum_box_out(const float planes[6][4], const float min[3], const float max[3]) {
    for (int p = 0; p < 6; ++p) {
        // Takes the box corner farthest along the plane's normal; if even that one is behind the
        // plane, the whole box is.
        const float x = planes[p][0] >= 0.0f ? max[0] : min[0];
        const float y = planes[p][1] >= 0.0f ? max[1] : min[1];
        const float z = planes[p][2] >= 0.0f ? max[2] : min[2];
        if (planes[p][0] * x + planes[p][1] * y + planes[p][2] * z + planes[p][3] < 0.0f) {
            return true;
        }
    }
    return false;
}

// Reversed comparison, so that farther slots sort first: 400 against 100 returns -1.
int _r_lod_order_cmp(const r_lod_slot_t *a, const r_lod_slot_t *b) {
    if (a->distance_sq < b->distance_sq) {
        return 1;
    }
    if (a->distance_sq > b->distance_sq) {
        return -1;
    }
    return 0;
}

uint32_t _r_lod_draw_flags(const r_lod_slot_t *slot, uint32_t flags, uint8_t heightmap_tint, uint8_t level_tint) {
    if (slot->synthetic && heightmap_tint) {
        flags |= 2u;
    }
    if (level_tint) {
        // The level goes into bits 2 to 4, so level 3 adds 12; the mask cuts off levels above 7.
        flags |= (static_cast<uint32_t>(slot->installed_level) << 2) & 0x1Cu;
    }
    return flags;
}

void _r_lod_push_fill(uint8_t out[128], const uint8_t block[128], const r_lod_slot_t *slot, const float camera[3],
                      uint32_t flags) {
    // The copy comes first because the origin (bytes 64 to 75) and the flags (76 to 79) then
    // overwrite their part of it.
    memcpy(out, block, 128);
    const float origin[3] = {
        static_cast<float>(static_cast<double>(slot->x) * 64.0 - static_cast<double>(camera[0])),
        static_cast<float>(static_cast<double>(slot->y) * 64.0 - static_cast<double>(camera[1])),
        static_cast<float>(static_cast<double>(slot->z) * 64.0 - static_cast<double>(camera[2])),
    };
    memcpy(out + 64, origin, sizeof origin);
    memcpy(out + 76, &flags, sizeof flags);
}

float _r_lod_far_plane(uint8_t active, int32_t lod_distance) {
    if (!active || lod_distance <= 0) {
        return 0.0f;
    }
    // The distance is capped at 64 chunks and gets two more as margin: 32 gives 34 * 64 = 2176
    // blocks, and 64 or more gives 4224.
    return static_cast<float>((std::min(lod_distance, 64) + 2) * 64);
}

void _r_lod_draw_hide(r_lod_draw_t *draw, r_lod_slots_t *slots) {
    for (uint32_t s = 0; s < slots->count; ++s) {
        slots->items[s].visible = 0;
    }
    draw->order_count = 0;
}

bool _r_lod_draw_prepare(r_lod_draw_t *draw, r_lod_slots_t *slots, const r_lod_prepare_t *args) {
    draw->floor_valid = 0;
    draw->order_count = 0;
    memcpy(draw->camera, args->camera, sizeof draw->camera);
    if (!args->active) {
        return true;
    }
    r_frustum_extract(args->view_proj, draw->planes);
    draw->heightmap_tint = args->heightmap_tint;
    draw->level_tint = args->level_tint;

    // A slot adds at most one entry, so room for all slots lets the loop below append without a
    // bounds check.
    if (draw->order_capacity < slots->count) {
        void *grown = mem_realloc(draw->order, sizeof(uint32_t) * slots->count);
        if (grown == nullptr) {
            // Without an order list nothing can be drawn; the flags are cleared to match the
            // order_count of 0.
            for (uint32_t s = 0; s < slots->count; ++s) {
                slots->items[s].visible = 0;
            }
            return false;
        }
        draw->order = static_cast<uint32_t *>(grown);
        draw->order_capacity = slots->count;
    }

    const int64_t g = args->near_radius;
    const chunk_pos_t c = args->camera_chunk;
    for (uint32_t s = 0; s < slots->count; ++s) {
        r_lod_slot_t *slot = &slots->items[s];
        slot->visible = 0;
        if (slot->installed_level == 0 || slot->mesh_count == 0 || slot->wanted_level == 0) {
            continue;
        }
        // Taken before the culling below, so the floor also counts slots that are out of view:
        // slot y = -2 gives -128.
        const int32_t bottom = slot->y * 64;
        if (!draw->floor_valid || bottom < draw->floor_y) {
            draw->floor_y = bottom;
            draw->floor_valid = 1;
        }
        // Widened before subtracting, so chunk coordinates far apart cannot overflow 32 bits.
        const int64_t dx = int64_t{slot->x} - c.x;
        const int64_t dy = int64_t{slot->y} - c.y;
        const int64_t dz = int64_t{slot->z} - c.z;
        // The largest axis distance, which makes the near region a cube: an offset of (3, -5, 2)
        // counts as 5.
        const int64_t t = std::max({dx < 0 ? -dx : dx, dy < 0 ? -dy : dy, dz < 0 ? -dz : dz});
        if (t <= g) {
            const chunk_pos_t pos{slot->x, slot->y, slot->z};
            // A near slot gives way only once the full-detail chunk is ready, so no hole opens
            // while that chunk is pending.
            if (r_chunk_slot_ready(&pos)) {
                continue; // the full-detail chunk draws this place
            }
        }
        if (args->side_mask != R_LOD_SIDES_ALL) {
            uint32_t sides = 0;
            sides |= dx < -g ? 1u : 0u;
            sides |= dx > g ? 2u : 0u;
            sides |= dy < -g ? 4u : 0u;
            sides |= dy > g ? 8u : 0u;
            sides |= dz < -g ? 16u : 0u;
            sides |= dz > g ? 32u : 0u;
            // A slot may lie beyond several sides and stays if one of them is open: beyond +x and
            // -y gives 2 | 4 = 6, which mask 4 keeps and mask 1 drops. Slots within g on all axes
            // have no side and stay.
            if (sides != 0 && (sides & args->side_mask) == 0) {
                continue;
            }
        }
        const float cx = static_cast<float>((static_cast<double>(slot->x) + 0.5) * 64.0);
        const float cy = static_cast<float>((static_cast<double>(slot->y) + 0.5) * 64.0);
        const float cz = static_cast<float>((static_cast<double>(slot->z) + 0.5) * 64.0);
        // The centre is in absolute blocks, unlike in _items_candidates, so view_proj must be the
        // absolute matrix here.
        if (r_frustum_sphere_out(draw->planes, cx, cy, cz, R_LOD_CHUNK_RADIUS)) {
            continue;
        }
        slot->visible = 1;
        const double ex = static_cast<double>(cx) - args->camera[0];
        const double ey = static_cast<double>(cy) - args->camera[1];
        const double ez = static_cast<double>(cz) - args->camera[2];
        slot->distance_sq = static_cast<float>(ex * ex + ey * ey + ez * ez);
        draw->order[draw->order_count++] = s;
    }
    const r_lod_slot_t *items = slots->items;
    // Slots at equal distance keep their slot order, so their draw order does not change between
    // frames without cause.
    std::stable_sort(draw->order, draw->order + draw->order_count,
                     [items](uint32_t a, uint32_t b) { return _r_lod_order_cmp(&items[a], &items[b]) < 0; });
    return true;
}

void _r_lod_draw_free(r_lod_draw_t *draw) {
    mem_free(draw->order);
    // Clears the pointer and the capacity together, so a later _r_lod_draw_prepare allocates a new
    // list.
    memset(draw, 0, sizeof *draw);
}
