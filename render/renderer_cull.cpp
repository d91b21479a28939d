// Cave culling: a breadth-first walk over the bricks around the camera that keeps only the bricks some sight line
// from the camera's brick can reach, following the face-pair visibility masks the mesher stores per brick.
#include "render/r_lod_internal.h"
#include "render/renderer_terrain_internal.h"

#include "engine/platform/number.h"
#include "render/mesher.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <cmath>
#include <cstring>

namespace {

constexpr int32_t _N_MAX = R_CULL_GRID_MAX;
constexpr int32_t _M_MAX = R_CULL_BRICKS_MAX;
constexpr uint8_t _QUEUED = 0x40;

// The walk's work area, sized for the largest render distance; main thread only.
struct _cull_work_t {
    int32_t grid[_N_MAX * _N_MAX * _N_MAX];     // slot index per grid chunk, -1 for none
    uint64_t reached[_N_MAX * _N_MAX * _N_MAX]; // bricks reached per grid chunk
    uint8_t flags[_M_MAX * _M_MAX * _M_MAX];    // bits 0-5 faces entered through, bit 6 queued
    uint16_t queue[_M_MAX * _M_MAX * _M_MAX];   // ring of grid brick indices
};

_cull_work_t g_cull_work;

// Whether open space inside a brick connects faces a and b (a != b).
inline bool _faces_connected(uint16_t mask, uint32_t a, uint32_t b) {
    // Numbers the 15 unordered face pairs row by row: pairs with face 0 take bits 0-4, those with
    // face 1 bits 5-8, and so on up to pair 4-5 at bit 14. Faces 3 and 1 give lo 1 and hi 3, so (3
    // - 1 - 1) + (10 * 1) / 2 = bit 6. Equal faces have no bit, so callers must rule them out.
    const uint32_t lo = a < b ? a : b;
    const uint32_t hi = a < b ? b : a;
    return (mask >> ((hi - 1 - lo) + ((11 - lo) * lo) / 2)) & 1u;
}

} // namespace

// Adapter with the signature the walk expects of sphere_out. The user pointer is cast without a
// check, so it must point to planes of four floats each and stay valid for the whole walk.
bool _cull_planes_sphere_out(void *user, float x, float y, float z, float radius) {
    return r_frustum_sphere_out(static_cast<const float(*)[4]>(user), x, y, z, radius);
}

// Clears bits in each grid slot's visible mask for bricks the walk did not reach, adds their
// number to *hidden, and returns one bit per grid face that the walk got out through. The early
// returns give R_OPEN_ALL and leave the slots and *hidden as they were.
uint8_t _cave_cull(const r_cave_cull_input_t *input, r_cull_slot_t *slots, uint32_t slot_count, uint32_t *hidden) {
    if (input == nullptr || input->camera_cell_opaque) {
        return R_OPEN_ALL;
    }
    // The clamp bounds the work area: d is 1 or 2, so n is 3 or 5 chunks and m is 12 or 20 bricks
    // per side.
    const int32_t d = input->render_distance < 1 ? 1 : (input->render_distance > 2 ? 2 : input->render_distance);
    const int32_t n = 2 * d + 1;
    const int32_t m = 4 * n;

    // Camera brick and grid origin in world bricks; the camera's chunk sits in the middle of the grid.
    int64_t cam_world[3];
    int32_t origin[3]; // grid origin in chunks
    int32_t cam[3];    // camera brick in grid bricks
    for (int a = 0; a < 3; ++a) {
        const double c = std::floor(static_cast<double>(input->camera[a]) / 16.0);
        // Written as a negated range test so that NaN, which fails every comparison, is refused
        // too. The bounds are four times the int32 range because four bricks make one chunk.
        if (!(c > -2147483648.0 * 4.0 && c < 2147483647.0 * 4.0)) {
            return R_OPEN_ALL; // not a finite position the grid can hold
        }
        cam_world[a] = static_cast<int64_t>(c);
        // Rounding down matters for negative positions. At -1.0 with d = 2 the brick is -1, its
        // chunk -1 and the origin -3, which puts the camera at grid brick -1 + 12 = 11, inside the
        // middle chunk's 8 to 11.
        origin[a] = static_cast<int32_t>(number_floor_div(cam_world[a], 4)) - d;
        cam[a] = static_cast<int32_t>(cam_world[a] - int64_t{origin[a]} * 4);
        if (cam[a] < 0 || cam[a] >= m) {
            return R_OPEN_ALL;
        }
    }

    _cull_work_t *w = &g_cull_work;
    const int32_t chunks = n * n * n;
    for (int32_t i = 0; i < chunks; ++i) {
        w->grid[i] = -1;
        w->reached[i] = 0;
    }
    for (uint32_t s = 0; s < slot_count; ++s) {
        const int64_t gx = int64_t{slots[s].pos.x} - origin[0];
        const int64_t gy = int64_t{slots[s].pos.y} - origin[1];
        const int64_t gz = int64_t{slots[s].pos.z} - origin[2];
        // Slots outside the grid are never entered in it, so they keep their visible mask
        // unchanged.
        if (gx >= 0 && gx < n && gy >= 0 && gy < n && gz >= 0 && gz < n) {
            w->grid[(gy * n + gz) * n + gx] = static_cast<int32_t>(s);
        }
    }
    // Only the m * m * m flags in use are cleared, because bricks are indexed with the current m
    // and not with the maximum.
    memset(w->flags, 0, static_cast<size_t>(m) * m * m);
    uint8_t open = 0;

    const uint32_t ring = static_cast<uint32_t>(m * m * m);
    uint32_t head = 0;
    uint32_t count = 0;
    // All three indices run x fastest, then z, then y. With n = 5, brick (10, 5, 7) lies in chunk
    // (1 * 5 + 1) * 5 + 2 = 32 and has local bit 2 + 4 * 3 + 16 * 1 = 30. The largest grid has
    // 8000 bricks, so an index fits the 16-bit queue.
    auto brick_of = [&](const int32_t b[3]) { return static_cast<uint32_t>((b[1] * m + b[2]) * m + b[0]); };
    auto chunk_of = [&](const int32_t b[3]) { return ((b[1] >> 2) * n + (b[2] >> 2)) * n + (b[0] >> 2); };
    auto local_of = [](const int32_t b[3]) { return (b[0] & 3) + 4 * (b[2] & 3) + 16 * (b[1] & 3); };

    const uint32_t start = brick_of(cam);
    // The camera's brick counts as entered through all six faces, so no neighbour can queue it
    // again.
    w->flags[start] = 0x3F | _QUEUED;
    w->reached[chunk_of(cam)] |= uint64_t{1} << local_of(cam);
    w->queue[0] = static_cast<uint16_t>(start);
    count = 1;

    while (count > 0) {
        const uint32_t bi = w->queue[head];
        head = head + 1 == ring ? 0 : head + 1;
        --count;
        // Cleared before the faces are examined, so a brick that is entered later through a new
        // face can be queued again and pass sight on through further exits.
        w->flags[bi] &= static_cast<uint8_t>(~_QUEUED);
        const int32_t b[3] = {static_cast<int32_t>(bi % m), static_cast<int32_t>(bi / (m * m)),
                              static_cast<int32_t>((bi / m) % m)};
        const int32_t slot = w->grid[chunk_of(b)];
        // A chunk without a slot, or a slot without masks, is treated as fully open, which errs
        // toward keeping bricks.
        uint16_t connectivity = MESH_VISIBILITY_ALL;
        if (slot >= 0 && slots[slot].visibility != nullptr) {
            connectivity = slots[slot].visibility[local_of(b)];
        }
        const uint8_t entered = w->flags[bi] & 0x3F;

        for (uint32_t f = 0; f < 6; ++f) {
            // Faces come in pairs per axis, the even one toward negative and the odd one toward
            // positive, so f / 2 is the axis and f ^ 1 the opposite face.
            const uint32_t a = f / 2;
            // Outward only: never step back toward the camera's brick on an axis.
            if ((f & 1u) == 0 ? b[a] > cam[a] : b[a] < cam[a]) {
                continue;
            }
            // The camera's brick skips the mask test: its mask says nothing about which pocket of
            // open space the camera is in. Elsewhere, one entered face connected to f is enough.
            if (bi != start) {
                bool through = false;
                for (uint32_t e = 0; e < 6 && !through; ++e) {
                    through = e != f && ((entered >> e) & 1u) && _faces_connected(connectivity, e, f);
                }
                if (!through) {
                    continue;
                }
            }
            int32_t nb[3] = {b[0], b[1], b[2]};
            nb[a] += (f & 1u) ? 1 : -1;
            if (nb[a] < 0 || nb[a] >= m) {
                // Sight leaves the grid here, so the face is reported to the caller. Leaving
                // through +y, face 3, sets bit 3.
                open |= static_cast<uint8_t>(1u << f);
                continue;
            }
            const int32_t nchunk = chunk_of(nb);
            const int32_t nslot = w->grid[nchunk];
            const int32_t nlocal = local_of(nb);
            bool visible;
            if (nslot >= 0) {
                // A brick whose visible bit is already clear stops the walk. Where there is no
                // slot to consult, the sphere test on the brick's centre decides instead.
                visible = (slots[nslot].visible >> nlocal) & 1u;
            } else {
                const float cx = static_cast<float>((int64_t{origin[0]} * 4 + nb[0]) * 16 + 8);
                const float cy = static_cast<float>((int64_t{origin[1]} * 4 + nb[1]) * 16 + 8);
                const float cz = static_cast<float>((int64_t{origin[2]} * 4 + nb[2]) * 16 + 8);
                visible =
                    input->sphere_out == nullptr || !input->sphere_out(input->sphere_user, cx, cy, cz, R_BRICK_RADIUS);
            }
            if (!visible) {
                continue;
            }
            const uint32_t ni = brick_of(nb);
            // Leaving through f means entering the neighbour by the opposite face. Each entry bit
            // is set once at most, which bounds the work to six entries per brick and ends the
            // walk.
            const uint8_t entry = static_cast<uint8_t>(1u << (f ^ 1u));
            if (w->flags[ni] & entry) {
                continue;
            }
            w->flags[ni] |= entry;
            w->reached[nchunk] |= uint64_t{1} << nlocal;
            // The queued bit keeps a brick from being in the ring twice, so the ring's one place
            // per brick is enough.
            if (!(w->flags[ni] & _QUEUED)) {
                w->flags[ni] |= _QUEUED;
                uint32_t tail = head + count;
                if (tail >= ring) {
                    tail -= ring;
                }
                w->queue[tail] = static_cast<uint16_t>(ni);
                ++count;
            }
        }
    }

    uint32_t removed = 0;
    for (int32_t i = 0; i < chunks; ++i) {
        const int32_t s = w->grid[i];
        if (s < 0) {
            continue;
        }
        // Bits are only ever removed. With visible 1110 and reached 0111, kept is 0110 and one
        // brick counts as hidden.
        const uint64_t kept = slots[s].visible & w->reached[i];
        removed += static_cast<uint32_t>(__builtin_popcountll(slots[s].visible & ~kept));
        slots[s].visible = kept;
    }
    if (hidden != nullptr) {
        *hidden += removed;
    }
    return open;
}

// A missing camera, a position outside the int32 range or NaN, and a chunk whose view cannot be
// acquired all count as not opaque.
bool _camera_cell_opaque(chunk_store_t *store, const float camera[3], const r_terrain_models_t *models) {
    if (camera == nullptr) {
        return false;
    }
    int64_t cell[3];
    for (int a = 0; a < 3; ++a) {
        const double c = std::floor(static_cast<double>(camera[a]));
        if (!(c >= -2147483648.0 && c <= 2147483647.0)) {
            return false;
        }
        cell[a] = static_cast<int64_t>(c);
    }
    const int32_t x = static_cast<int32_t>(cell[0]);
    const int32_t y = static_cast<int32_t>(cell[1]);
    const int32_t z = static_cast<int32_t>(cell[2]);
    r_terrain_view_t view;
    if (!_terrain_view_acquire(store, chunk_pos_from_cell(x, y, z), &view)) {
        return false;
    }
    // Masking with 63 gives the cell within its chunk for negative coordinates too: -1 becomes 63.
    // The chunk is read only between acquire and release.
    const bool opaque = _terrain_cell_opaque(view.chunk, x & 63, y & 63, z & 63, models);
    _terrain_view_release(&view);
    return opaque;
}
