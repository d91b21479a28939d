// The ambience's second half: the sounds of bodies moving (footsteps by distance walked, jumps, landings,
// the falling wind, entering and leaving liquids) for the local player and the other players in view,
// the other players' actions, and the world's sound sources (burning cells and blocks with a looping
// sound) near the camera.
#include "client/ambience_internal.h"

#include "client/audio.h"
#include "content/blocks.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr const char *KEY_WALK = "base:sounds/walk";
constexpr const char *KEY_JUMP = "base:sounds/jump";
constexpr const char *KEY_LAND = "base:sounds/land";
constexpr const char *KEY_PLACE = "base:sounds/place";
constexpr const char *KEY_USE = "base:sounds/use";
constexpr const char *KEY_PICKUP = "base:sounds/pickup";
constexpr double STEP_LENGTH = 1.8;
constexpr double TELEPORT = 2.0;
constexpr float FALL_STOP_FADE = 0.08f;
constexpr double NEAR_SQUARED = 64.0 * 64.0; // players and their actions
constexpr double SCAN_CHUNK_SQUARED = 9408.0;
constexpr float SCAN_CELL_DISTANCE = 24.0f;
constexpr int64_t SAME_SOURCE_SQUARED = 100; // cells within 10 m play as one source
constexpr uint64_t SCAN_INTERVAL_MS = 500;
constexpr uint32_t GROUP = 4; // emitter slots and candidates per kind

const char *_block_pick(uint16_t block, uint32_t sound) {
    reclaim_read_scope_t read; // the picked key is interned; the definition it comes from is not
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    return def ? amb_pick(&def->sounds[sound]) : nullptr;
}

// A pick from the block's sounds of that kind, else the default key; nothing without either.
void _amb_move_oneshot(uint16_t block, uint32_t sound, const char *fallback, float volume) {
    const char *key = _block_pick(block, sound);
    if (!key) {
        key = fallback;
    }
    if (!key) {
        return;
    }
    audio_play_opts_t opts{};
    opts.volume = volume;
    audio_play(key, g_amb.ch_interaction, &opts);
}

void _amb_move_emit(uint16_t block, uint32_t sound, const char *fallback, float volume, const float position[3]) {
    const char *key = _block_pick(block, sound);
    if (!key) {
        key = fallback;
    }
    if (!key) {
        return;
    }
    audio_play_opts_t opts{};
    opts.volume = volume;
    opts.reference_distance = 4.0f;
    opts.maximum_distance = 68.0f;
    audio_emit(key, g_amb.ch_interaction, position, &opts);
}

// What differs between the local player and another player.
struct _body_t {
    double x, y, z;
    float vy;
    bool on_ground;
    bool have_medium;     // a medium block was measured this frame
    uint16_t ground;      // measured ground block (0 none)
    uint16_t medium;      //
    bool god;             // no movement sounds of the body's own making
    uint64_t air_ms;      // longer in the air than this resets the walk
    bool falling_wind;    // the local player only
    const float *emit_at; // null: non-positional
};

void _sound(uint16_t block, uint32_t sound, const char *fallback, float volume, const _body_t &b) {
    if (b.emit_at) {
        _amb_move_emit(block, sound, fallback, volume, b.emit_at);
    } else {
        _amb_move_oneshot(block, sound, fallback, volume);
    }
}

void _falling_stop(void) {
    amb_loop_clear(&g_amb.falling, FALL_STOP_FADE);
}

// Steps 4 to 8 of a body's movement: liquids, flight, landing, footsteps.
void _mover_step(amb_mover_t *m, const _body_t &b) {
    const uint64_t now = amb_now();
    const double dx = b.x - m->last_x;
    const double dz = b.z - m->last_z;
    m->last_x = b.x;
    m->last_z = b.z;

    if (b.have_medium) {
        if (b.medium != m->last_medium && !b.god) {
            if (m->last_medium) {
                _sound(m->last_medium, BLOCK_SOUND_EXIT, nullptr, 0.7f + (amb_draw() - 0.5f) * 0.2f, b);
            }
            if (b.medium) {
                _sound(b.medium, BLOCK_SOUND_ENTER, nullptr, 0.7f + (amb_draw() - 0.5f) * 0.2f, b);
            }
        }
        m->last_medium = b.medium;
    }

    if (!b.on_ground) {
        if (!m->airborne) {
            m->airborne = 1;
            m->airborne_since = now;
            m->largest_fall = 0.0f;
            m->apex = b.y;
            if (b.vy > 2.0f && !b.god) {
                _sound(m->last_ground, BLOCK_SOUND_JUMP, KEY_JUMP, 0.55f + (amb_draw() - 0.5f) * 0.2f, b);
            }
        }
        if (b.y > m->apex) {
            m->apex = b.y;
        }
        if (-b.vy > m->largest_fall) {
            m->largest_fall = -b.vy;
        }
        if (b.falling_wind) {
            if (m->apex >= b.y + 2.0 && b.vy < 0.0f && !b.god) {
                const float speed = -b.vy / 20.0f;
                amb_loop_drive(&g_amb.falling, g_amb.falling_key, 0.25f + 0.75f * (speed < 1.0f ? speed : 1.0f), 0.2f);
            } else {
                _falling_stop();
            }
        }
        if (now - m->airborne_since > b.air_ms) {
            m->walk = 0.0;
            return;
        }
    } else if (m->airborne) {
        m->airborne = 0;
        if (b.falling_wind) {
            _falling_stop();
        }
        if (now - m->airborne_since > 299 && m->largest_fall >= 3.0f) {
            const uint16_t ground = b.ground ? b.ground : m->last_ground;
            float volume = 0.45f + m->largest_fall * 0.0625f;
            volume = (volume < 1.0f ? volume : 1.0f) + (amb_draw() - 0.5f) * 0.15f;
            _sound(ground, BLOCK_SOUND_LAND, KEY_LAND, volume, b);
            m->walk = 0.0;
            return;
        }
    }

    const double d = std::sqrt(dx * dx + dz * dz);
    if (d > TELEPORT) {
        return;
    }
    m->walk += d;
    // The tolerance keeps a walk of exactly n steps from losing its last one to rounding.
    if (m->walk + 1e-9 >= STEP_LENGTH) {
        m->walk -= STEP_LENGTH;
        if (m->walk < 0.0) {
            m->walk = 0.0;
        }
        _sound(m->last_ground, BLOCK_SOUND_WALK, KEY_WALK, 0.6f + (amb_draw() - 0.5f) * 0.25f, b);
    }
}

// ---- world sources

struct _candidate_t {
    int32_t x, y, z;
    float distance;
    const char *key;
    float volume;
    uint16_t block;
};

struct _list_t {
    _candidate_t items[GROUP];
    uint32_t count = 0;

    void remove(uint32_t at) {
        for (uint32_t i = at; i + 1 < count; ++i) {
            items[i] = items[i + 1];
        }
        --count;
    }
    // Keeps the four nearest, sorted; one no nearer than the fourth of a full list is dropped.
    void insert(const _candidate_t &c) {
        if (count == GROUP && c.distance >= items[GROUP - 1].distance) {
            return;
        }
        uint32_t at = 0;
        while (at < count && items[at].distance <= c.distance) {
            ++at;
        }
        const uint32_t last = count < GROUP ? count : GROUP - 1;
        for (uint32_t i = last; i > at; --i) {
            items[i] = items[i - 1];
        }
        items[at] = c;
        if (count < GROUP) {
            ++count;
        }
    }
};

int64_t _cells_squared(int32_t ax, int32_t ay, int32_t az, int32_t bx, int32_t by, int32_t bz) {
    const int64_t dx = ax - bx, dy = ay - by, dz = az - bz;
    return dx * dx + dy * dy + dz * dz;
}

// A block candidate: one source per block within 10 m, the nearer one.
void _block_candidate(_list_t &list, const _candidate_t &c) {
    for (uint32_t i = 0; i < list.count; ++i) {
        const _candidate_t &e = list.items[i];
        if (e.block == c.block && _cells_squared(e.x, e.y, e.z, c.x, c.y, c.z) <= SAME_SOURCE_SQUARED) {
            if (e.distance <= c.distance) {
                return;
            }
            list.remove(i);
            break;
        }
    }
    list.insert(c);
}

void _chunk_gather(const chunk_t *chunk, chunk_pos_t pos, const float camera[3], _list_t &fires, _list_t &blocks) {
    reclaim_read_scope_t read; // the block definitions read over the chunk
    const uint32_t records = chunk_dynamics_count(chunk);
    for (uint32_t r = 0; r < records; ++r) {
        cell_dynamics_t d;
        if (!chunk_dynamics_at(chunk, r, &d)) {
            break;
        }
        int32_t lx, ly, lz;
        if (!cell_index_to_local(d.cell_index, &lx, &ly, &lz)) {
            continue;
        }
        uint16_t block = 0;
        uint32_t phase = 0;
        chunk_strata_t strata;
        if (chunk_strata_get(chunk, d.cell_index, &strata) && strata.count > 0) {
            block = strata.strata[strata.count - 1].block;
            phase = strata.strata[strata.count - 1].phase;
        } else {
            const cell_word_t word = chunk_block_get(chunk, lx, ly, lz);
            block = cell_word_block(word);
            phase = cell_word_phase(word);
        }
        const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
        const block_state_visual_t *visual = def ? blocks_def_state_visual(def, phase) : nullptr;
        const bool sounding = visual && visual->sound.count > 0;
        const bool burning = d.burning_block != 0;
        if (!sounding && !burning) {
            continue;
        }
        const int32_t x = pos.x * CHUNK_SIZE + lx;
        const int32_t y = pos.y * CHUNK_SIZE + ly;
        const int32_t z = pos.z * CHUNK_SIZE + lz;
        const float cx = static_cast<float>(x) + 0.5f - camera[0];
        const float cy = static_cast<float>(y) + 0.5f - camera[1];
        const float cz = static_cast<float>(z) + 0.5f - camera[2];
        const float distance = std::sqrt(cx * cx + cy * cy + cz * cz);
        if (distance > SCAN_CELL_DISTANCE) {
            continue;
        }
        if (burning && g_amb.fire_key) {
            fires.insert({x, y, z, distance, g_amb.fire_key, 1.0f, d.burning_block});
        }
        if (sounding) {
            const char *key = amb_pick(&visual->sound);
            const float volume = visual->sound_volume > 0.0f ? visual->sound_volume : 1.0f;
            _block_candidate(blocks, {x, y, z, distance, key, volume, block});
        }
    }
}

void _gather(_list_t &fires, _list_t &blocks) {
    const client_view_t *view = client_view_get();
    chunk_store_t *store = view->chunk_store_get ? view->chunk_store_get() : nullptr;
    float camera[3];
    if (!store || !view->camera_position_get || !view->camera_position_get(camera)) {
        return;
    }
    struct _taken_t {
        chunk_pos_t pos;
        chunk_snapshot_t *snapshot;
    };
    std::vector<_taken_t> taken;
    // The awake list is read on the writers' side of the edit lock; the snapshots are read without it.
    chunk_store_edit_lock(store);
    chunk_pos_t *positions = nullptr;
    const uint32_t n = chunk_store_awake_positions(store, 7, &positions);
    for (uint32_t i = 0; i < n; ++i) {
        const chunk_pos_t p = positions[i];
        const double dx = p.x * 64.0 + 32.0 - camera[0];
        const double dy = p.y * 64.0 + 32.0 - camera[1];
        const double dz = p.z * 64.0 + 32.0 - camera[2];
        if (dx * dx + dy * dy + dz * dz > SCAN_CHUNK_SQUARED) {
            continue;
        }
        chunk_t *chunk = chunk_store_acquire(store, p);
        if (!chunk) {
            continue;
        }
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
        chunk_store_release(store, chunk);
        if (snapshot) {
            taken.push_back({p, snapshot});
        }
    }
    chunk_store_edit_unlock(store);
    mem_free(positions);
    for (const _taken_t &t : taken) {
        _chunk_gather(chunk_snapshot_chunk_get(t.snapshot), t.pos, camera, fires, blocks);
        chunk_snapshot_release(t.snapshot);
    }
}

// Matches a group of four emitter slots with its candidates, then starts the unmatched nearest first.
void _reconcile(amb_emitter_t *slots, const _list_t &list, bool exact) {
    bool used[GROUP] = {};
    for (uint32_t s = 0; s < GROUP; ++s) {
        amb_emitter_t &slot = slots[s];
        if (!slot.active) {
            continue;
        }
        int32_t match = -1;
        for (uint32_t c = 0; c < list.count && match < 0; ++c) {
            const _candidate_t &cand = list.items[c];
            if (used[c]) {
                continue;
            }
            const bool same =
                exact ? (cand.x == slot.x && cand.y == slot.y && cand.z == slot.z)
                      : _cells_squared(cand.x, cand.y, cand.z, slot.x, slot.y, slot.z) <= SAME_SOURCE_SQUARED;
            if (same) {
                match = static_cast<int32_t>(c);
            }
        }
        if (match >= 0 && audio_playing(slot.handle)) {
            used[match] = true;
            continue;
        }
        audio_stop(slot.handle, 0.5f);
        slot = amb_emitter_t{};
    }
    for (uint32_t c = 0; c < list.count; ++c) {
        if (used[c]) {
            continue;
        }
        amb_emitter_t *free_slot = nullptr;
        for (uint32_t s = 0; s < GROUP && !free_slot; ++s) {
            if (!slots[s].active) {
                free_slot = &slots[s];
            }
        }
        if (!free_slot) {
            break;
        }
        const _candidate_t &cand = list.items[c];
        audio_play_opts_t opts{};
        opts.volume = cand.volume;
        opts.loop = 1;
        opts.fade_in = 0.3f;
        opts.reference_distance = 3.0f;
        opts.maximum_distance = 24.0f;
        const float position[3] = {static_cast<float>(cand.x) + 0.5f, static_cast<float>(cand.y) + 0.5f,
                                   static_cast<float>(cand.z) + 0.5f};
        const uint32_t handle = audio_emit(cand.key, g_amb.ch_ambience, position, &opts);
        if (handle) {
            *free_slot = amb_emitter_t{handle, cand.x, cand.y, cand.z, 1};
        }
    }
}

} // namespace

void amb_world_scan(void) {
    const uint64_t now = amb_now();
    if (g_amb.last_scan != 0 && now - g_amb.last_scan < SCAN_INTERVAL_MS) {
        return;
    }
    g_amb.last_scan = now;
    _list_t fires, blocks;
    _gather(fires, blocks);
    _reconcile(g_amb.emitters, fires, true);
    _reconcile(g_amb.emitters + GROUP, blocks, false);
}

void amb_footsteps_update(const client_view_audio_env_t *env) {
    const client_view_t *view = client_view_get();
    double position[3];
    float velocity[3];
    uint8_t on_ground = 1;
    amb_mover_t *m = &g_amb.local;
    if (!view->player_debug_get || !view->player_debug_get(position, velocity, &on_ground)) {
        m->have_last = 0;
        m->airborne = 0;
        _falling_stop();
        return;
    }
    if (env && env->ground_block) {
        m->last_ground = env->ground_block;
    }
    if (!m->have_last) {
        m->last_x = position[0];
        m->last_z = position[2];
        m->have_last = 1;
        m->last_medium = env ? env->medium_block : 0;
        return;
    }
    _body_t body{};
    body.x = position[0];
    body.y = position[1];
    body.z = position[2];
    body.vy = velocity[1];
    body.on_ground = on_ground != 0;
    body.have_medium = env != nullptr;
    body.ground = env ? env->ground_block : 0;
    body.medium = env ? env->medium_block : 0;
    body.god = env && env->god_mode;
    body.air_ms = 250;
    body.falling_wind = true;
    _mover_step(m, body);
}

void amb_players_update(void) {
    const client_view_t *view = client_view_get();
    uint16_t dim = 0;
    float camera[3];
    if (!view->player_actions_poll || !view->players_get || !view->player_dim_get || !view->camera_position_get ||
        !view->player_dim_get(&dim) || !view->camera_position_get(camera)) {
        return;
    }

    packet_player_action_t actions[16];
    const uint32_t count = view->player_actions_poll(actions, 16);
    for (uint32_t i = 0; i < count; ++i) {
        const packet_player_action_t &a = actions[i];
        const float centre[3] = {static_cast<float>(a.x) + 0.5f, static_cast<float>(a.y) + 0.5f,
                                 static_cast<float>(a.z) + 0.5f};
        const double dx = centre[0] - camera[0], dy = centre[1] - camera[1], dz = centre[2] - camera[2];
        if (a.dimension != dim || dx * dx + dy * dy + dz * dz > NEAR_SQUARED) {
            continue;
        }
        audio_play_opts_t opts{};
        opts.volume = 0.9f + (amb_draw() - 0.5f) * 0.2f;
        const char *key = nullptr;
        switch (a.kind) {
        case 0:
            key = _block_pick(a.index, BLOCK_SOUND_PLACE);
            key = key ? key : KEY_PLACE;
            break;
        case 1:
        case 2:
            key = KEY_USE;
            break;
        case 3:
            key = KEY_PICKUP;
            break;
        default:
            break;
        }
        if (key) {
            audio_emit(key, g_amb.ch_interaction, centre, &opts);
        }
    }

    client_network_player_t *players = nullptr;
    const uint32_t n = view->players_get(&players);
    for (amb_remote_t &r : g_amb.remotes) {
        r.seen = 0;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const client_network_player_t &p = players[i];
        const double dx = p.x - camera[0], dy = p.y - camera[1], dz = p.z - camera[2];
        if (p.dimension != dim || dx * dx + dy * dy + dz * dz > NEAR_SQUARED) {
            continue;
        }
        amb_remote_t *slot = nullptr;
        for (amb_remote_t &r : g_amb.remotes) {
            if (r.used && memcmp(r.uuid, p.uuid, sizeof(r.uuid)) == 0) {
                slot = &r;
                break;
            }
        }
        if (!slot) {
            for (amb_remote_t &r : g_amb.remotes) {
                if (!r.used) {
                    r = amb_remote_t{};
                    r.used = 1;
                    memcpy(r.uuid, p.uuid, sizeof(r.uuid));
                    slot = &r;
                    break;
                }
            }
        }
        if (!slot) {
            continue; // sixteen players already make sounds
        }
        slot->seen = 1;
        uint16_t ground = 0, medium = 0;
        if (!view->audio_ground_get || !view->audio_ground_get(p.x, p.y, p.z, &ground, &medium)) {
            ground = medium = 0;
        }
        if (ground) {
            slot->move.last_ground = ground;
        }
        if (!slot->move.have_last) {
            slot->move.have_last = 1;
            slot->move.last_x = p.x;
            slot->move.last_z = p.z;
            slot->move.last_medium = medium;
            continue;
        }
        const float at[3] = {static_cast<float>(p.x), static_cast<float>(p.y + 0.1), static_cast<float>(p.z)};
        _body_t body{};
        body.x = p.x;
        body.y = p.y;
        body.z = p.z;
        body.vy = p.vy;
        body.on_ground = p.flags != 0;
        body.have_medium = true;
        body.ground = ground;
        body.medium = medium;
        body.air_ms = 350;
        body.emit_at = at;
        _mover_step(&slot->move, body);
    }
    mem_free(players);
    for (amb_remote_t &r : g_amb.remotes) {
        if (r.used && !r.seen) {
            r = amb_remote_t{};
        }
    }
}

void amb_move_reset(void) {
    for (amb_emitter_t &e : g_amb.emitters) {
        audio_stop(e.handle, 0.0f);
        e = amb_emitter_t{};
    }
    g_amb.last_scan = 0;
    amb_loop_clear(&g_amb.falling, 0.0f);
    g_amb.local = amb_mover_t{};
    for (amb_remote_t &r : g_amb.remotes) {
        r = amb_remote_t{};
    }
}
