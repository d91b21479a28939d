/*
 * Runs the player-facing half of the world renderer: a per-frame update that starts and ends the
 * render session, moves the player and camera, and prepares the state the draw passes read. Nearly
 * everything passes through g_renderer, and UI callbacks are reached through _ui_view. Within a
 * frame the order matters: camera requests, then mouse look, then movement, then the camera's
 * chunk, which drives streaming, mesh slots and far terrain, and last the atmosphere and light.
 * renderer_init must succeed before the hooks run, and renderer_shutdown returns the state to its
 * initial value so that init can run again.
 */
#include "render/renderer.h"

#include "client/audio.h"
#include "client/graphics.h"
#include "client/imgui_layer.h"
#include "client/input.h"
#include "client/window.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "render/mesher.h"
#include "render/msaa.h"
#include "render/r_lod.h"
#include "render/r_play_internal.h"
#include "render/r_preview.h"
#include "render/r_shader.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include <atomic>
#include <cmath>
#include <cstring>

renderer_state_t g_renderer{};

namespace {

constexpr const char *_TAG = "Renderer";
constexpr float _MOUSE_SENSITIVITY = 0.0025f;
// The position in this list is the index into g_renderer.game_events, so reordering the names
// changes which event each index stands for.
constexpr const char *_GAME_EVENTS[6] = {"client:block_place", "client:block_break", "client:item_use",
                                         "client:item_pickup", "client:item_place",  "client:wx_strike"};
// Indexed by stage number, in the same order as stage_ms in renderer_start_timings_t; the two must
// change together.
const char *const _STAGE_NAMES[RENDERER_START_STAGES] = {
    "block model bake",      "shape bake",     "item model bake",         "tint palette",
    "texture decode+upload", "pipeline build", "material/shader compile", "pass objects"};

// All slots are null. It stands in when no view is installed, so callers test single slots and
// never the view pointer itself.
const renderer_ui_view_t _no_ui{};
std::atomic<const renderer_ui_view_t *> _ui{nullptr};

// Statics of the world update.
uint64_t s_last_us = 0;
// Smoothed frame time; 0 means no sample has been taken yet, and the next sample is then used as
// it is.
float s_frame_ms = 0.0f;
logger_throttle_t s_edit_lane_throttle{};

// Clamps the setting to 1..2 chunks, so a configured 0 gives 1 and a configured 12 gives 2.
int64_t _render_distance(void) {
    const int64_t r = config_int_get("graphics.render_distance");
    return r < 1 ? 1 : (r > 2 ? 2 : r);
}

// Floors instead of truncating so that negative coordinates land in the right chunk: -1.0 / 64 is
// about -0.016, which floors to chunk -1, while a plain cast would give 0 and merge the chunks on
// both sides of the origin.
int32_t _chunk_of(double v) {
    return static_cast<int32_t>(std::floor(v / 64.0));
}

// Puts the eye R_EYE_HEIGHT above the feet position. Callers check first that the camera is
// neither locked nor detached, since this overwrites its position.
void _camera_follow(void) {
    g_renderer.camera.position[0] = static_cast<float>(g_renderer.move.x);
    g_renderer.camera.position[1] = static_cast<float>(g_renderer.move.y + R_EYE_HEIGHT);
    g_renderer.camera.position[2] = static_cast<float>(g_renderer.move.z);
}

// Applies the requests left in g_renderer since the last update. The mutex is held throughout, so
// a position and its flag are read as one.
void _camera_requests(void) {
    thread_mutex_lock(&g_renderer.camera_mutex);
    g_renderer.locked = g_renderer.request_lock;
    if (g_renderer.locked) {
        // Locking ends a detached state. After unlocking without a new position request, the next
        // _player_move therefore brings the camera back to the player.
        g_renderer.detached = 0;
        if (g_renderer.request_direction) {
            r_camera_look_set(&g_renderer.camera, g_renderer.requested_yaw, g_renderer.requested_pitch);
        }
        if (g_renderer.request_position) {
            memcpy(g_renderer.camera.position, g_renderer.requested_position, sizeof(g_renderer.requested_position));
        }
    } else if (g_renderer.request_position) {
        // Without a lock, a requested position only detaches the camera. The player's place is
        // remembered here, and _player_move reattaches the camera once the player has moved from
        // it.
        memcpy(g_renderer.camera.position, g_renderer.requested_position, sizeof(g_renderer.requested_position));
        g_renderer.detached = 1;
        g_renderer.detached_from[0] = g_renderer.move.x;
        g_renderer.detached_from[1] = g_renderer.move.y;
        g_renderer.detached_from[2] = g_renderer.move.z;
    }
    // Both flags are cleared even when nothing was applied: a direction request without a lock is
    // dropped, not kept for a later lock.
    g_renderer.request_position = 0;
    g_renderer.request_direction = 0;
    thread_mutex_unlock(&g_renderer.camera_mutex);
}

// Decides whether the game or the UI owns the mouse, then sends the relative motion to the game
// pointer or to the camera. In menu mode the mouse stays free until a click lands outside ImGui.
void _mouse_capture(void) {
    const renderer_ui_view_t *ui = _ui_view();
    bool want = true;
    if (ui->menu_mode_active && ui->menu_mode_active()) {
        if (imgui_layer_want_mouse()) {
            want = false;
        } else if (input_action_active(INPUT_ACTION_PRIMARY) || input_action_active(INPUT_ACTION_SECONDARY)) {
            if (ui->menu_mode_exit) {
                ui->menu_mode_exit();
            }
            // The click that leaves menu mode starts no world action.
            r_play_presses_forget();
            want = true;
        } else {
            want = false;
        }
    }
    const bool was_captured = g_renderer.mouse_captured != 0;
    // Without a window there is nothing to capture, so the current state is kept and no switch is
    // attempted.
    if (!graphics_window_get(g_renderer.graphics)) {
        want = was_captured;
    }
    // The flag follows only a switch that succeeded; after a failure it keeps its old value and
    // the next frame tries again.
    if (want != was_captured && window_relative_mouse_set(want)) {
        g_renderer.mouse_captured = want ? 1 : 0;
    }
    if (g_renderer.mouse_captured) {
        float dx = 0.0f, dy = 0.0f;
        window_relative_mouse_motion_take(&dx, &dy);
        // On the frame that captures the mouse the motion is taken but not used, so movement from
        // before the capture cannot jerk the view.
        if (was_captured) {
            if (ui->game_pointer_active && ui->game_pointer_active()) {
                if (ui->game_pointer_move) {
                    ui->game_pointer_move(dx, dy);
                }
            } else if (!g_renderer.locked) {
                r_camera_look(&g_renderer.camera, dx, dy, _MOUSE_SENSITIVITY);
            }
        }
    }
}

// Moves the local player by one frame: server correction first, then input, the physics step, the
// camera and the report to the server. The correction must precede the step so that this frame's
// movement starts from the corrected place.
void _player_move(client_network_t *network, float dt) {
    double position[3];
    float velocity[3];
    uint16_t dimension = 0;
    if (client_network_correction_take(network, position, velocity, nullptr, nullptr, &dimension)) {
        g_renderer.move.x = position[0];
        g_renderer.move.y = position[1];
        g_renderer.move.z = position[2];
        g_renderer.move.vx = velocity[0];
        g_renderer.move.vy = velocity[1];
        g_renderer.move.vz = velocity[2];
        g_renderer.move.on_ground = 0;
        const bool changed = dimension != g_renderer.dimension;
        g_renderer.dimension = dimension;
        const uint16_t empty = dimension_empty_get(dimension);
        // An empty block of 0 in an unchanged dimension leaves the earlier values in place. After
        // a dimension change the values are replaced even by 0, because the old ones belong to
        // another dimension.
        if (empty != 0 || changed) {
            g_renderer.dim.empty_block = empty;
            g_renderer.mesher_empty_block = empty;
            r_mesher_empty_def_set(empty);
            g_renderer.dim.atmosphere = dimension_atmosphere_get(dimension) ? 1 : 0;
        }
        if (!g_renderer.locked && !g_renderer.detached) {
            _camera_follow();
        }
    }
    g_renderer.godmode = client_network_godmode_get(network) ? 1 : 0;
    const renderer_ui_view_t *ui = _ui_view();
    const bool menu = ui->menu_mode_active && ui->menu_mode_active();
    player_move_input_t input{};
    const bool god = g_renderer.godmode != 0;
    // In menu mode or with a locked camera the keys give no movement, but the step below still
    // runs, so gravity keeps acting on the player.
    if (!menu && !g_renderer.locked) {
        // The key directions come from yaw alone, so looking up or down does not slow walking. At
        // yaw 0 the sine is 0 and the cosine 1: forward is (0, -1), towards negative z, and right
        // is (1, 0).
        const float s = std::sin(g_renderer.camera.yaw), c = std::cos(g_renderer.camera.yaw);
        float wx = 0.0f, wz = 0.0f;
        if (input_action_active(INPUT_ACTION_FORWARD)) {
            wx += s;
            wz -= c;
        }
        if (input_action_active(INPUT_ACTION_BACK)) {
            wx -= s;
            wz += c;
        }
        if (input_action_active(INPUT_ACTION_RIGHT)) {
            wx += c;
            wz += s;
        }
        if (input_action_active(INPUT_ACTION_LEFT)) {
            wx -= c;
            wz -= s;
        }
        // Scales to unit length so diagonals are not faster: forward and right at yaw 0 give (1,
        // -1), length 1.414, and become (0.707, -0.707). Opposite keys cancel to zero, and the
        // test avoids dividing by that.
        const float length = std::sqrt(wx * wx + wz * wz);
        if (length > 0.0001f) {
            wx /= length;
            wz /= length;
        }
        input.move_x = wx;
        input.move_z = wz;
        input.vertical = (input_action_active(INPUT_ACTION_JUMP) ? 1.0f : 0.0f) -
                         (input_action_active(INPUT_ACTION_CROUCH) ? 1.0f : 0.0f);
        // In god mode the jump key acts only through the vertical input, as flying up; otherwise
        // it also requests a jump.
        input.jump = (!god && input_action_active(INPUT_ACTION_JUMP)) ? 1 : 0;
        input.speed = god ? 12.0f : (input_action_active(INPUT_ACTION_MOD1) ? 4.5f : 2.25f);
    } else {
        input.speed = god ? 12.0f : 2.25f;
    }
    input.climb_speed = 0.0f;
    // A dimension without a positive gravity falls back to 9.81.
    input.gravity = g_renderer.dim.gravity > 0.0f ? g_renderer.dim.gravity : 9.81f;
    input.jump_velocity = 4.8f;
    input.terminal_speed = 60.0f;
    input.unloaded_solid = god ? 0 : 1;
    input.fly = god ? 1 : 0;
    input.no_clip = god ? 1 : 0;
    // Movement waits while the world is not ready or the chunks under the player are not there yet.
    chunk_store_t *store = client_network_chunk_store_get(network);
    if (r_movement_hold(store, g_renderer.ready != 0, god, g_renderer.move.x, g_renderer.move.y, g_renderer.move.z)) {
        // Velocity is cleared while held, so the player does not start with an old speed when
        // movement resumes.
        g_renderer.move.vx = g_renderer.move.vy = g_renderer.move.vz = 0.0f;
    } else {
        // The network worker writes the cells under the edit lock while it applies the server's packets.
        chunk_store_edit_lock(store);
        player_move_step(store, &input, &g_renderer.move, dt);
        chunk_store_edit_unlock(store);
    }

    if (g_renderer.detached) {
        const double dx = g_renderer.move.x - g_renderer.detached_from[0];
        const double dy = g_renderer.move.y - g_renderer.detached_from[1];
        const double dz = g_renderer.move.z - g_renderer.detached_from[2];
        // The limit is a squared distance: 1e-6 means more than 0.001 units of movement. Smaller
        // jitter does not pull a detached camera back.
        if (dx * dx + dy * dy + dz * dz > 1e-6) {
            g_renderer.detached = 0;
        }
    }
    if (!g_renderer.detached && !g_renderer.locked) {
        _camera_follow();
    }
    // Sends at most one position per 0.05 s of frame time. The remainder is discarded: with 20 ms
    // frames the sum reaches 20, 40, then 60 ms, so a report goes out every third frame.
    if (g_renderer.move_accumulator + dt >= 0.05f) {
        g_renderer.move_accumulator = 0.0f;
        const double feet[3] = {g_renderer.move.x, g_renderer.move.y, g_renderer.move.z};
        const float v[3] = {g_renderer.move.vx, g_renderer.move.vy, g_renderer.move.vz};
        client_network_player_move_send(network, feet, v, g_renderer.camera.yaw, g_renderer.camera.pitch,
                                        g_renderer.dimension, g_renderer.move.on_ground);
    } else {
        g_renderer.move_accumulator += dt;
    }
    // Comes after the camera has followed the player, so the look-at ray starts from this frame's
    // eye position and not the previous one.
    if (ui->lookat_update) {
        float forward[3];
        r_camera_direction(&g_renderer.camera, forward);
        ui->lookat_update(g_renderer.camera.position, forward, g_renderer.dimension);
    }
}

// Matches the network's player list against the smoothed entries by uuid: all entries are marked
// unseen, those still reported are updated or added, and the rest are removed. It also refreshes
// the item snapshot.
void _remote_players(client_network_t *network, float dt) {
    for (uint32_t i = 0; i < g_renderer.remote_count; ++i) {
        g_renderer.remote[i].seen = 0;
    }
    // The share of the remaining distance covered this frame. The exponential makes the smoothing
    // independent of frame rate: at 60 frames per second it is 1 - exp(-0.2), about 0.18, and two
    // such steps equal one step of twice the length.
    const double k = 1.0 - std::exp(-12.0 * static_cast<double>(dt));
    client_network_player_t *players = nullptr;
    const uint32_t n = client_network_players_get(network, &players);
    for (uint32_t p = 0; p < n; ++p) {
        const client_network_player_t &player = players[p];
        r_remote_player_t *entry = nullptr;
        for (uint32_t i = 0; i < g_renderer.remote_count && !entry; ++i) {
            if (memcmp(g_renderer.remote[i].uuid, player.uuid, 16) == 0) {
                entry = &g_renderer.remote[i];
            }
        }
        if (!entry) {
            if (g_renderer.remote_count == g_renderer.remote_capacity) {
                const uint32_t capacity = g_renderer.remote_capacity ? g_renderer.remote_capacity * 2 : 8;
                void *grown = mem_realloc(g_renderer.remote, capacity * sizeof(r_remote_player_t));
                if (!grown) {
                    // When the array cannot grow, this player is left out for the frame; having no
                    // entry, it is tried again on the next one.
                    continue;
                }
                g_renderer.remote = static_cast<r_remote_player_t *>(grown);
                g_renderer.remote_capacity = capacity;
            }
            // A new entry starts at the reported position, so the player appears there instead of
            // gliding in from whatever the grown memory held.
            entry = &g_renderer.remote[g_renderer.remote_count++];
            memcpy(entry->uuid, player.uuid, 16);
            entry->x = player.x;
            entry->y = player.y;
            entry->z = player.z;
        }
        entry->dimension = player.dimension;
        entry->seen = 1;
        // Aims 0.08 s ahead along the reported velocity to offset the lag of the smoothing: at 5
        // units per second the target lies 0.4 units ahead.
        entry->x += ((player.x + player.vx * 0.08) - entry->x) * k;
        entry->y += ((player.y + player.vy * 0.08) - entry->y) * k;
        entry->z += ((player.z + player.vz * 0.08) - entry->z) * k;
    }
    // The list returned by client_network_players_get belongs to this function and is released
    // once its values are copied.
    mem_free(players);
    for (uint32_t i = 0; i < g_renderer.remote_count;) {
        if (!g_renderer.remote[i].seen) {
            // The last entry fills the gap and the index stays put, because the moved entry has
            // not been checked yet. The order of remote players therefore changes, and indices
            // must not be kept across frames.
            g_renderer.remote[i] = g_renderer.remote[--g_renderer.remote_count];
        } else {
            ++i;
        }
    }
    g_renderer.item_count = client_network_items_snapshot(network, &g_renderer.items, &g_renderer.item_capacity,
                                                          &g_renderer.item_stamp, g_renderer.item_count);
}

void _statistics(void) {
    const uint64_t now = time_monotonic_us_get();
    if (s_last_us != 0) {
        const float sample = static_cast<float>(now - s_last_us) / 1000.0f;
        // Each new sample counts for a tenth: from a smoothed 16 ms, a 26 ms frame moves the value
        // to 17 ms, so single spikes hardly show.
        s_frame_ms = s_frame_ms == 0.0f ? sample : s_frame_ms + (sample - s_frame_ms) * 0.1f;
    }
    s_last_us = now;
    _queries_statistics_fill(s_frame_ms);
}

} // namespace

// Never returns null. The pointer is loaded once per call, so a caller that keeps the result works
// with one table even if another is installed meanwhile.
const renderer_ui_view_t *_ui_view(void) {
    const renderer_ui_view_t *view = _ui.load();
    return view ? view : &_no_ui;
}

void renderer_ui_view_set(const renderer_ui_view_t *view) {
    _ui.store(view);
}

// Calling it again after success does nothing and returns true. The mutex is created before the
// initialised flag is set, so a failure there leaves the renderer uninitialised and a later call
// may retry.
bool renderer_init(graphics_t *graphics) {
    if (g_renderer.initialised) {
        return true;
    }
    if (!graphics) {
        return false;
    }
    if (!thread_mutex_init(&g_renderer.camera_mutex)) {
        return false;
    }
    g_renderer.graphics = graphics;
    g_renderer.initialised = 1;
    g_renderer.default_material = -1;
    g_renderer.ready_timeout_ms = R_READY_TIMEOUT_MS;
    _session_heap_policy_set(false);
    g_renderer.ready_event = events_type_register("renderer:ready");
    for (uint32_t i = 0; i < 6; ++i) {
        g_renderer.game_events[i] = events_type_register(_GAME_EVENTS[i]);
    }
    config_meta_t meta{};
    config_int_register("renderer.place_shape.left", 0, "Persisted build shape of the left hand", meta);
    config_int_register("renderer.place_shape.right", 0, "Persisted build shape of the right hand", meta);
    g_renderer.shape_left = static_cast<uint8_t>(config_int_get("renderer.place_shape.left"));
    g_renderer.shape_right = static_cast<uint8_t>(config_int_get("renderer.place_shape.right"));
    const renderer_ui_view_t *ui = _ui_view();
    // A failing look-at tracker is only logged; the renderer runs on without it.
    if (ui->lookat_init && !ui->lookat_init()) {
        logger_log(LOG_WARN, _TAG, "Look-at raycaster unavailable");
    }
    r_terrain_init();
    // The hooks go in last, since the graphics object may call the world functions from here on
    // and they rely on the state set up above.
    graphics_world_hooks_set(graphics, _world_update, _world_draw, nullptr);
    graphics_world_prepass_set(graphics, _world_prepass);
    logger_log(LOG_INFO, _TAG, "World renderer ready");
    return true;
}

void renderer_shutdown(void) {
    if (!g_renderer.initialised) {
        return;
    }
    // The hooks are removed first, so that no world callback is left pointing at state that is
    // about to be released.
    if (g_renderer.graphics) {
        graphics_world_hooks_set(g_renderer.graphics, nullptr, nullptr, nullptr);
        graphics_world_prepass_set(g_renderer.graphics, nullptr);
    }
    const renderer_ui_view_t *ui = _ui_view();
    if (ui->lookat_shutdown) {
        ui->lookat_shutdown();
    }
    // The session ends before the buffer pools and the dimension go, while the state it works with
    // is still there.
    if (g_renderer.session_active) {
        _session_end();
    }
    r_buffer_pools_destroy();
    _dimension_free();
    mem_free(g_renderer.remote);
    mem_free(g_renderer.items);
    thread_mutex_destroy(&g_renderer.camera_mutex);
    // The reset also clears the initialised flag and the freed pointers. The statics below live
    // outside g_renderer and need their own reset; the installed UI view is left as it is.
    g_renderer = renderer_state_t{};
    s_last_us = 0;
    s_frame_ms = 0.0f;
}

bool renderer_session_active(void) {
    return g_renderer.session_active != 0;
}

bool renderer_waiting_for_terrain(void) {
    return g_renderer.session_active && !g_renderer.ready;
}

uint32_t renderer_msaa_max_samples(void) {
    // Falls back to the global graphics object, so the settings can ask for the limit before
    // renderer_init has run.
    graphics_t *g = g_renderer.graphics ? g_renderer.graphics : graphics_get();
    return g ? r_msaa_max_supported(graphics_vk_get(g)) : 1;
}

uint32_t renderer_msaa_active_samples(void) {
    return r_msaa_samples();
}

const char *renderer_start_stage_name(uint32_t stage) {
    return stage < RENDERER_START_STAGES ? _STAGE_NAMES[stage] : "";
}

// Leaves the output untouched when no timings have been recorded.
bool renderer_start_timings_get(renderer_start_timings_t *out) {
    if (!g_renderer.timings_valid) {
        return false;
    }
    *out = g_renderer.timings;
    return true;
}

// Settles the session first (end, rebuild or start) and runs the frame step only with a session in
// place. The early returns leave the camera, player and streaming alone for that frame.
void _world_update(graphics_t *, void *) {
    const renderer_ui_view_t *ui = _ui_view();
    r_block_preview_frame_begin();
    client_network_t *network = client_network_get();
    const bool in_world = network && client_network_state_get(network) == CLIENT_NET_PLAYING;
    audio_update();
    if (g_renderer.vk) {
        _statistics();
    }

    if (!g_renderer.session_active && !in_world) {
        // Leaving the world clears the failure mark, which allows a fresh start attempt at the
        // next join.
        g_renderer.start_failed = 0;
        _session_heap_trim_frame();
        return;
    }
    if (g_renderer.session_active && !in_world) {
        _session_end();
        g_renderer.start_failed = 0;
        return;
    }
    bool start = !g_renderer.session_active;
    // A change of the setting rebuilds the session. It is compared with what the setting asked for at the start,
    // not with the latched count: without bloom the session runs at one sample whatever the setting says, and would
    // otherwise be rebuilt every frame.
    if (g_renderer.session_active && r_msaa_wanted(g_renderer.vk) != g_renderer.msaa_wanted) {
        logger_log(LOG_INFO, _TAG, "graphics.msaa changed — rebuilding the render session");
        _session_end();
        start = true;
    }
    // A multisampled session whose scene target cannot be made would draw nothing: rebuild it single-sample.
    if (g_renderer.session_active && !start && _msaa_fallback_check()) {
        _session_end();
        start = true;
    }
    if (start) {
        // After a failed start each further frame in the same world stops here instead of
        // repeating the whole start.
        if (g_renderer.start_failed) {
            return;
        }
        if (!_session_start(network)) {
            g_renderer.start_failed = 1;
            return;
        }
    }

    // Frame step.
    const uint64_t now = time_monotonic_ms_get();
    float dt = static_cast<float>(now - g_renderer.last_update_ms) / 1000.0f;
    // Caps the step so that a stall does not turn into one huge movement: after a 2 s hang the
    // player advances by 0.1 s only.
    if (dt > 0.1f) {
        dt = 0.1f;
    }
    g_renderer.last_update_ms = now;
    g_renderer.frame += 1;
    // A non-zero hold freezes the clock the visuals use, while dt above still follows real time
    // and movement goes on.
    g_renderer.frame_ms = g_renderer.clock_hold_ms ? g_renderer.clock_hold_ms : now;

    _deferred_release_due();
    _mesh_reap();
    const size_t backlog = _edit_lane_backlog();
    if (backlog > 8) {
        logger_log_throttled(&s_edit_lane_throttle, 5000, LOG_WARN, _TAG,
                             "Edit remesh lane backlog: %zu queued jobs — player edits are appearing late", backlog);
    }

    const bool main_screen = !ui->screen_current || ui->screen_current() == static_cast<int32_t>(R_SCREEN_MAIN);
    if (main_screen) {
        // The order counts: requests settle whether the camera is locked, which decides whether
        // the mouse may turn it, and movement then uses the yaw of this same frame.
        _camera_requests();
        _mouse_capture();
        _player_move(network, dt);
    } else if (ui->lookat_clear) {
        ui->lookat_clear();
    }
    // Asked only now because _mouse_capture may just have left menu mode.
    const bool menu = ui->menu_mode_active && ui->menu_mode_active();
    const bool captured = main_screen && !menu && g_renderer.mouse_captured;
    r_play_interaction(network, captured, dt);
    r_play_hand_keys(main_screen);
    _remote_players(network, dt);

    // Computed after movement, so a player who crosses a chunk border gets streaming and slots for
    // the new chunk in the same frame.
    g_renderer.camera_chunk[0] = _chunk_of(g_renderer.camera.position[0]);
    g_renderer.camera_chunk[1] = _chunk_of(g_renderer.camera.position[1]);
    g_renderer.camera_chunk[2] = _chunk_of(g_renderer.camera.position[2]);
    const int32_t r = static_cast<int32_t>(_render_distance());
    // Streams one chunk further than the render distance: a distance of 2 asks for 3.
    client_network_chunks_stream(network, g_renderer.camera_chunk[0], g_renderer.camera_chunk[1],
                                 g_renderer.camera_chunk[2], r + 1);
    _slots_update(g_renderer.camera_chunk[0], g_renderer.camera_chunk[1], g_renderer.camera_chunk[2], r);
    r_lod_update(g_renderer.camera_chunk[0], g_renderer.camera_chunk[1], g_renderer.camera_chunk[2],
                 g_renderer.dimension, r);
    // The frame's sun, weather and light: the passes that draw the frame only read them.
    _atmos_frame_update(network);
    _frame_light_update();

    // Runs until the world is first shown; the flag is not taken back here, so later mesh work
    // does not hide the world again. Setting it also lifts the readiness part of the movement hold
    // from the next frame on.
    if (!g_renderer.ready) {
        const bool idle = _camera_chunk_idle();
        // The time limit makes the world show even if the camera's chunk never becomes idle.
        const bool timeout = now - g_renderer.session_start_ms >= g_renderer.ready_timeout_ms;
        if (idle || timeout) {
            g_renderer.ready = 1;
            events_dispatch(g_renderer.ready_event, nullptr, 0);
            logger_log(LOG_INFO, _TAG, "World ready to show%s", idle ? "" : " (timeout)");
        }
    }
}
