// Chunk slots of the render session: which chunks get one, when a slot is meshed again, the order of dispatch,
// the session's end and the movement hold.
#include "render/renderer_terrain.h"

#include "client/gpu_memory.h"
#include "engine/config.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "render/camera.h"
#include "render/msaa.h"
#include "render/r_lod.h"
#include "render/r_lod_internal.h"
#include "render/r_motion_settle.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

r_terrain_t g_r_terrain;

namespace {

constexpr const char *_TAG = "Renderer";
constexpr uint64_t _ALL_BRICKS = ~0ull;
constexpr uint32_t _DISPATCH_PER_FRAME = 16;
constexpr uint32_t _IN_FLIGHT_MAX = R_MESH_JOBS_IN_FLIGHT_MAX;
constexpr uint64_t _THROTTLE_MS = 250;
constexpr uint32_t _MOTION_RECENT_MS = 600;
constexpr uint64_t _NEIGHBOURS_EVERY_MS = 200;
constexpr uint32_t _NEIGHBOURS_ALL = 0x7FFFFFF;
constexpr float _IN_VIEW_RADIUS = 80.0f;
constexpr int32_t _SKY_BELOW_MIN = 2;
constexpr int32_t _SKY_BELOW_MAX = 18;

chunk_store_t *_default_store(void) {
    client_network_t *network = client_network_get();
    return network ? client_network_chunk_store_get(network) : nullptr;
}

bool _default_submit(thread_pool_t *pool, void (*fn)(void *), void *user) {
    return pool && thread_pool_submit(pool, fn, user);
}

} // namespace

const r_terrain_env_t &_env(void) {
    if (!g_r_terrain.env.store) {
        g_r_terrain.env.store = _default_store;
    }
    if (!g_r_terrain.env.submit) {
        g_r_terrain.env.submit = _default_submit;
    }
    return g_r_terrain.env;
}

r_terrain_models_t _models(void) {
    return {g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
            g_renderer.shape_model_count};
}

namespace {

void _slot_free(r_chunk_slot_t *slot) {
    for (r_mesh_group_t &group : slot->groups) {
        _group_free(&group);
    }
    _brick_cache_free(slot->brick_cache);
    slot->brick_cache = nullptr;
}

uint32_t _neighbours_of(chunk_store_t *store, chunk_pos_t pos) {
    uint32_t mask = 0;
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                if (chunk_store_contains(store, {pos.x + dx, pos.y + dy, pos.z + dz})) {
                    mask |= 1u << ((dx + 1) + 3 * (dz + 1) + 9 * (dy + 1));
                }
            }
        }
    }
    return mask;
}

bool _slot_add(chunk_pos_t pos) {
    if (g_r_terrain.slot_count == g_r_terrain.slot_capacity) {
        const uint32_t capacity = g_r_terrain.slot_capacity ? g_r_terrain.slot_capacity * 2 : 64;
        void *grown = mem_realloc(g_r_terrain.slots, sizeof(r_chunk_slot_t) * capacity);
        if (!grown) {
            return false;
        }
        g_r_terrain.slots = static_cast<r_chunk_slot_t *>(grown);
        g_r_terrain.slot_capacity = capacity;
    }
    r_chunk_slot_t *slot = &g_r_terrain.slots[g_r_terrain.slot_count++];
    g_r_terrain.generation += 1;
    *slot = r_chunk_slot_t{};
    slot->pos = pos;
    slot->idle = 1;
    slot->dirty = 1;
    slot->revision = ~0u;
    return true;
}

// A chunk of one palette entry that is not opaque (open air, say): it roofs nothing below it.
bool _chunk_uniform_clear(const chunk_t *view) {
    const r_terrain_models_t models = _models();
    return chunk_palette_count(view) == 1 && !_terrain_cell_opaque(view, 0, 0, 0, &models);
}

// A new chunk above changes the sky light below it: the meshed slots under it (2 to 18 chunks down, one column
// around) are meshed again.
void _sky_below_dirty(chunk_pos_t pos) {
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t &slot = g_r_terrain.slots[i];
        const int32_t below = pos.y - slot.pos.y;
        if (slot.meshed && std::abs(slot.pos.x - pos.x) <= 1 && std::abs(slot.pos.z - pos.z) <= 1 &&
            below >= _SKY_BELOW_MIN && below <= _SKY_BELOW_MAX) {
            slot.dirty = 1;
            slot.pending_bricks = 0;
        }
    }
}

// Sends the slot's next job; the slot is restored when the dispatch fails.
bool _slot_send(r_chunk_slot_t *slot, uint8_t urgent) {
    slot->idle = 0;
    slot->dirty = 0;
    if (_chunk_dispatch(slot->pos, urgent)) {
        return true;
    }
    slot = _slot_find(slot->pos);
    slot->idle = 1;
    slot->dirty = 1;
    return false;
}

// The marking context over the session's slots and baked models.
r_dirty_ctx_t _dirty_ctx(chunk_store_t *store) {
    r_dirty_ctx_t ctx{};
    ctx.store = store;
    ctx.models = _models();
    ctx.slot_find = [](void *, chunk_pos_t pos, r_dirty_slot_ref_t *out) {
        r_chunk_slot_t *slot = _slot_find(pos);
        if (!slot) {
            return false;
        }
        out->pending_bricks = &slot->pending_bricks;
        out->remesh_needed = &slot->dirty;
        out->edit_pending = &slot->urgent;
        out->holds_cache = slot->brick_cache ? 1 : 0;
        out->idle = slot->idle;
        return true;
    };
    return ctx;
}

} // namespace

void _terrain_remesh_cell(chunk_store_t *store, int32_t x, int32_t y, int32_t z) {
    const r_dirty_ctx_t ctx = _dirty_ctx(store);
    _chunk_remesh_cell(&ctx, x, y, z);
}

r_chunk_slot_t *_slot_find(chunk_pos_t pos) {
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        if (slot->pos.x == pos.x && slot->pos.y == pos.y && slot->pos.z == pos.z) {
            return slot;
        }
    }
    return nullptr;
}

bool r_chunk_slot_ready(const chunk_pos_t *pos) {
    const r_chunk_slot_t *slot = pos ? _slot_find(*pos) : nullptr;
    return slot && slot->meshed;
}

bool _camera_chunk_idle(void) {
    const r_chunk_slot_t *slot =
        _slot_find({g_renderer.camera_chunk[0], g_renderer.camera_chunk[1], g_renderer.camera_chunk[2]});
    // A slot installed in this frame counts as idle even when this frame's scheduling sent it again: a chunk whose
    // cells keep changing would otherwise never be seen between two jobs.
    return slot && slot->meshed && (slot->idle || slot->installed_frame == g_renderer.frame);
}

size_t _edit_lane_backlog(void) {
    return g_renderer.edit_lane ? static_cast<size_t>(thread_pool_pending_get(g_renderer.edit_lane)) : 0;
}

namespace {

// The mesher-drained report: once the mesher has been quiet for a second after a burst of more than 15 installs.
void _drained_report(uint64_t now) {
    r_terrain_t &t = g_r_terrain;
    bool busy = t.jobs_in_flight > 0;
    for (uint32_t i = 0; i < t.slot_count && !busy; ++i) {
        busy = t.slots[i].dirty || !t.slots[i].idle;
    }
    if (busy) {
        if (!t.busy) {
            t.busy = 1;
            t.busy_since_ms = now;
            t.installs_since_busy = 0;
        }
        t.last_busy_ms = now;
    } else if (t.busy && now - t.last_busy_ms > 999) {
        t.busy = 0;
        if (t.installs_since_busy > 15) {
            logger_log(
                LOG_INFO, _TAG,
                "Mesher drained: %u mesh install(s) in %.1fs (avg build %.0f ms, light %.0f ms, %.1f bricks/job)",
                t.installs_since_busy, static_cast<double>(t.last_busy_ms - t.busy_since_ms) / 1000.0,
                static_cast<double>(t.avg_build_ms), static_cast<double>(t.avg_light_ms),
                static_cast<double>(t.avg_bricks));
        }
    }
}

// Whether the client still records moving cells of the chunk that a job would carry.
bool _motion_recorded(chunk_pos_t pos) {
    return client_network_motion_pending(client_network_get(), pos, 2000);
}

} // namespace

void _slots_update(int32_t cx, int32_t cy, int32_t cz, int32_t radius) {
    radius = radius < 1 ? 1 : (radius > 2 ? 2 : radius);
    // Eviction of idle slots out of range.
    for (uint32_t i = 0; i < g_r_terrain.slot_count;) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        const int32_t d =
            std::max({std::abs(slot->pos.x - cx), std::abs(slot->pos.y - cy), std::abs(slot->pos.z - cz)});
        if (slot->idle && d > radius + 1) {
            _slot_free(slot);
            *slot = g_r_terrain.slots[--g_r_terrain.slot_count];
            g_r_terrain.generation += 1;
            continue;
        }
        ++i;
    }
    chunk_store_t *store = _env().store();
    if (!store || !r_mesh_pool_get()) {
        return;
    }
    const int32_t ao = config_bool_get("graphics.ao") ? 1 : 0;
    if (ao != g_r_terrain.ao_seen) {
        g_r_terrain.ao_seen = ao;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            g_r_terrain.slots[i].dirty = 1;
            g_r_terrain.slots[i].pending_bricks = 0;
        }
    }
    for (int32_t y = cy - radius; y <= cy + radius; ++y) {
        for (int32_t z = cz - radius; z <= cz + radius; ++z) {
            for (int32_t x = cx - radius; x <= cx + radius; ++x) {
                const chunk_pos_t pos{x, y, z};
                // A chunk gets its slot once it has published its cells (a job could not read it before).
                r_terrain_view_t view{};
                if (_slot_find(pos) || !_terrain_view_acquire(store, pos, &view)) {
                    continue;
                }
                const bool clear = _chunk_uniform_clear(view.chunk);
                _terrain_view_release(&view);
                if (_slot_add(pos) && !clear) {
                    _sky_below_dirty(pos);
                }
            }
        }
    }
    const uint64_t now = time_monotonic_ms_get();
    // A motion is over when the frame clock the shaders play it on has passed its end.
    r_motion_slots_settle(g_r_terrain.slots, g_r_terrain.slot_count, g_renderer.frame_ms, _motion_recorded);
    if (now - g_r_terrain.neighbours_checked_ms >= _NEIGHBOURS_EVERY_MS) {
        g_r_terrain.neighbours_checked_ms = now;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            r_chunk_slot_t *slot = &g_r_terrain.slots[i];
            if (!slot->idle || slot->neighbours == _NEIGHBOURS_ALL) {
                continue;
            }
            const uint32_t mask = _neighbours_of(store, slot->pos);
            if (mask & ~slot->neighbours) {
                slot->dirty = 1;
                slot->pending_bricks = 0;
            }
            slot->neighbours = mask;
        }
    }
    const r_dirty_ctx_t ctx = _dirty_ctx(store);
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        chunk_t *chunk = chunk_store_acquire(store, slot->pos);
        if (!chunk) {
            continue;
        }
        const uint32_t revision = chunk_snapshot_revision_get(chunk);
        if (slot->retry_at_ms && now >= slot->retry_at_ms && slot->idle) {
            // A mesh made without some neighbours is made again, but only when the neighbourhood changed since:
            // a slot at the edge of the held chunks would otherwise be meshed whole every few seconds for ever,
            // starving the slots that have no mesh yet.
            slot->retry_at_ms = 0;
            const uint32_t neighbours = _neighbours_of(store, slot->pos);
            if (neighbours != slot->neighbours) {
                slot->neighbours = neighbours;
                slot->dirty = 1;
                slot->pending_bricks = 0;
                slot->revision = revision;
            }
        } else if (revision != slot->revision && slot->idle &&
                   (now >= slot->throttle_until_ms ||
                    client_network_motion_pending(client_network_get(), slot->pos, _MOTION_RECENT_MS))) {
            // Cells moving in the chunk are shown in every step of their travel: their remeshes are not spaced.
            // A slot whose job is in flight keeps its revision: the change is taken when the job is back and the
            // brick cache with it, so only the changed bricks are meshed again rather than the whole chunk.
            const bool first = slot->revision == ~0u;
            slot->revision = revision;
            slot->dirty = 1;
            slot->throttle_until_ms = now + _THROTTLE_MS;
            uint64_t changed = chunk_dirty_bricks_take(chunk);
            // Light from an emitter nearby reaches past the changed bricks into their neighbours.
            const bool emitter = _emitter_near(store, slot->pos);
            if ((emitter || slot->emitter_seen) && changed != 0) {
                changed = _brick_mask_dilate(changed);
            }
            slot->emitter_seen = emitter ? 1 : 0;
            if (!first) {
                if (changed == 0 || changed == _ALL_BRICKS) {
                    slot->pending_bricks = 0;
                } else if (slot->brick_cache) {
                    if (slot->pending_bricks || !slot->meshed) {
                        slot->pending_bricks |= changed;
                    } else {
                        slot->pending_bricks = changed;
                    }
                }
                _neighbour_border_slabs_mark(&ctx, slot->pos, changed ? changed : _ALL_BRICKS);
            }
        }
        chunk_store_release(store, chunk);
    }
    // Edits first, on their own lane; then the nearest dirty slots.
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        if (slot->idle && slot->dirty && slot->urgent && _slot_send(slot, 1)) {
            slot->urgent = 0;
        }
    }
    // In view: against the last drawn frame's frustum (every slot counts as in view before the first frame).
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t *slot = &g_r_terrain.slots[i];
        if (slot->idle && slot->dirty) {
            slot->in_view =
                !g_r_terrain.frustum_valid ||
                !r_frustum_sphere_out(
                    g_r_terrain.frustum, static_cast<float>((slot->pos.x + 0.5) * 64.0 - g_r_terrain.frustum_origin[0]),
                    static_cast<float>((slot->pos.y + 0.5) * 64.0 - g_r_terrain.frustum_origin[1]),
                    static_cast<float>((slot->pos.z + 0.5) * 64.0 - g_r_terrain.frustum_origin[2]), _IN_VIEW_RADIUS);
        }
    }
    // A slot whose dispatch is refused (its chunk not published yet, the pool full) waits for the next frame without
    // ending this one's, and slots out of view take at most two tries a frame without ending it either: as the first
    // choice either would otherwise hold back every slot in view (an edited chunk among them), frame after frame.
    r_chunk_slot_t *refused[_DISPATCH_PER_FRAME];
    uint32_t refused_count = 0, away = 0;
    for (uint32_t sent = 0; sent < _DISPATCH_PER_FRAME && g_r_terrain.jobs_in_flight < _IN_FLIGHT_MAX; ++sent) {
        r_chunk_slot_t *best = nullptr;
        int64_t best_d = 0;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            r_chunk_slot_t *slot = &g_r_terrain.slots[i];
            if (!slot->idle || !slot->dirty || (!slot->in_view && away >= 2) ||
                std::find(refused, refused + refused_count, slot) != refused + refused_count) {
                continue;
            }
            const int64_t dx = slot->pos.x - cx, dy = slot->pos.y - cy, dz = slot->pos.z - cz;
            const int64_t d = dx * dx + dy * dy + dz * dz;
            // A slot without a mesh beats one that has one (a hole is worse than an old mesh, and cells that keep
            // changing nearby would otherwise hold the pool while the chunks behind the camera never get a mesh);
            // then a slot in view beats one out of view; then the nearer one; on equal terms the earlier one stays.
            const bool better = !best || (slot->meshed != best->meshed
                                              ? !slot->meshed
                                              : (slot->in_view != best->in_view ? slot->in_view != 0 : d < best_d));
            if (better) {
                best = slot;
                best_d = d;
            }
        }
        if (!best) {
            break;
        }
        away += best->in_view ? 0 : 1;
        if (!_slot_send(best, 0)) {
            refused[refused_count++] = best;
        }
    }
    _drained_report(now);
}

void _terrain_session_end(void) {
    // The queued jobs are not built: nobody will see their meshes, and a long backlog on a slow machine would hold
    // the end of the session (leaving a world, quitting) for seconds.
    _mesh_jobs_drop_begin();
    if (thread_pool_t *pool = r_mesh_pool_get()) {
        thread_pool_wait(pool);
    }
    if (g_renderer.edit_lane) {
        thread_pool_wait(g_renderer.edit_lane);
    }
    const uint32_t dropped = _mesh_jobs_drop_end();
    if (dropped > 0) {
        logger_log(LOG_DEBUG, "Renderer", "Dropped %u queued mesh job(s) unbuilt at the session's end", dropped);
    }
    r_mesh_job_t *job = g_r_terrain.done;
    g_r_terrain.done = nullptr;
    while (job) {
        r_mesh_job_t *next = job->next;
        _mesh_job_free(job);
        job = next;
    }
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        _slot_free(&g_r_terrain.slots[i]);
    }
    mem_free(g_r_terrain.slots);
    mem_free(g_r_terrain.sort);
    _cull_slots_free();
    _job_records_free();
    r_pending_copies_drop();
    const r_terrain_env_t env = g_r_terrain.env;
    g_r_terrain = r_terrain_t{};
    g_r_terrain.env = env;
    g_r_terrain.ao_seen = -1;
    g_r_terrain.open_directions = R_OPEN_ALL;
    _skycol_cache_clear();
}

void r_terrain_init(void) {
    g_r_terrain.ao_seen = -1;
    g_r_terrain.open_directions = R_OPEN_ALL;
}

bool r_movement_hold(chunk_store_t *store, bool ready, bool god, double x, double y, double z) {
    if (god) {
        return false;
    }
    if (!ready || !store) {
        return true;
    }
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        return true;
    }
    const int32_t cx = static_cast<int32_t>(std::floor(x / 64.0));
    const int32_t cz = static_cast<int32_t>(std::floor(z / 64.0));
    const int32_t feet = static_cast<int32_t>(std::floor(y / 64.0));
    const int32_t below = static_cast<int32_t>(std::floor((y - 1.0) / 64.0));
    return !chunk_store_contains(store, {cx, feet, cz}) || !chunk_store_contains(store, {cx, below, cz});
}
