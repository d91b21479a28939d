// The renderer's queries: the camera and the player as the renderer holds them, the hands and build shapes, the
// use view, the weather, climate, time and light at the camera, the sound environment and the statistics. Every
// query reads g_renderer as the main thread last wrote it; only the camera requests (camera mutex) and the done-list
// count (done-list mutex) take a lock. The block-light query keeps a one-entry cache per thread.
#include "client/gpu_memory.h"
#include "content/items.h"
#include "engine/config.h"
#include "engine/orient.h"
#include "engine/platform/mem.h"
#include "engine/platform/number.h"
#include "engine/platform/time.h"
#include "render/mesher.h"
#include "render/msaa.h"
#include "render/r_lod.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/physics.h"

#include <cmath>
#include <cstring>

namespace {

constexpr float _DEGREES = 57.29578f;
constexpr float _RADIANS = 0.017453292f;

bool _session(void) {
    return g_renderer.session_active != 0;
}

// Clamps the setting to 1 or 2, so a configured 0 gives 1 and a configured 8 gives 2. The shadow
// extent in the statistics is computed from this value.
int32_t _render_distance(void) {
    const int64_t r = config_int_get("graphics.render_distance");
    return r < 1 ? 1 : (r > 2 ? 2 : static_cast<int32_t>(r));
}

// Gives tick 0 while there is no network client, so the time and season queries still get a usable
// number.
uint64_t _world_tick(void) {
    client_network_t *network = client_network_get();
    return network ? client_network_world_tick_get(network) : 0;
}

uint32_t _done_count(void) {
    // The mutex must not be locked before it has been set up; until then the list is reported as
    // empty.
    if (!g_renderer.done_mutex_ready) {
        return 0;
    }
    uint32_t n = 0;
    thread_mutex_lock(&g_renderer.done_mutex);
    // The list has no stored length, so it is walked under the lock that guards its links.
    for (const r_mesh_job_t *job = g_r_terrain.done; job; job = job->next) {
        ++n;
    }
    thread_mutex_unlock(&g_renderer.done_mutex);
    return n;
}

uint32_t _dirty_slots(void) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        n += g_r_terrain.slots[i].dirty ? 1 : 0;
    }
    return n;
}

// Accepts null and counts it as 0 bytes, which lets the memory statistics add up both allocations
// of a deferred entry without checking them.
uint64_t _allocation_bytes(const gpu_allocation_t *allocation) {
    if (!allocation) {
        return 0;
    }
    gpu_allocation_info_t info{};
    gpu_allocation_info_get(allocation, &info);
    return info.size;
}

// NaN fails both comparisons and comes back unchanged.
float _clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// The block-light cache of one thread: the last cell asked and what it gave, valid while the cell's chunk keeps
// its revision within the same render session.
struct _light_cache_t {
    int32_t x, y, z;
    // Revision of the chunk that holds the cell; a different one forces the light to be computed
    // again.
    uint32_t revision;
    uint64_t session; // start time of the session it was made in
    // Stays 0 until the first fill, so the zeroed cache is not mistaken for an answer about cell
    // 0, 0, 0.
    uint8_t valid;
    // Whether the sample succeeded. A failure is remembered as well, and then the colour and sky
    // values are not handed out.
    uint8_t result;
    uint8_t r, g, b;
    uint8_t sky;
};
// Each thread owns its entry, so the cache needs no lock.
thread_local _light_cache_t t_light{};

} // namespace

// ---- the interaction code's use state

bool r_use_source_fill(r_use_source_t *out) {
    *out = r_use_source_t{};
    const r_play_t &play = g_renderer.play;
    // Bounds the loop to the size of the output array. The same bounded count decides below
    // whether the selected and active indices are still valid.
    const uint32_t count = play.count < RENDERER_USE_ENTRIES_MAX ? play.count : RENDERER_USE_ENTRIES_MAX;
    if (count == 0) {
        return false;
    }
    out->count = static_cast<uint8_t>(count);
    out->primary = RENDERER_USE_NONE;
    for (uint32_t i = 0; i < count; ++i) {
        const r_use_entry_t &entry = play.entries[i];
        renderer_use_entry_t &e = out->entries[i];
        // Opening a block entity's window is shown as an action of the use button.
        e.kind = entry.kind == R_USE_OPEN ? uint8_t{R_USE_ACTION} : entry.kind;
        e.channel = entry.selectable;
        e.id = entry.id;
        e.icon = entry.icon;
        e.name_key = entry.label;
        e.duration = entry.duration;
        e.cooldown = 0.0f;
        // The primary entry is the first one that is not selectable; if all entries are selectable
        // it stays RENDERER_USE_NONE.
        if (!entry.selectable && out->primary == RENDERER_USE_NONE) {
            out->primary = static_cast<uint8_t>(i);
        }
    }
    // An index at or past the count refers to no entry and is turned into RENDERER_USE_NONE: with
    // 3 entries, 2 is kept and 3 is not.
    out->selected = play.selected < count ? play.selected : RENDERER_USE_NONE;
    out->holding = play.active < count ? play.active : RENDERER_USE_NONE;
    out->held_seconds = play.progress;
    for (uint32_t k = 0; k < R_USE_COOLDOWNS; ++k) {
        out->cooldowns[k] = play.cooldowns[k];
    }
    return true;
}

// ---- camera and player

bool renderer_camera_position_get(float pos[3]) {
    if (!pos || !_session()) {
        return false;
    }
    memcpy(pos, g_renderer.camera.position, sizeof(g_renderer.camera.position));
    return true;
}

bool renderer_player_dim_get(uint16_t *dimension) {
    if (!dimension || !_session()) {
        return false;
    }
    *dimension = g_renderer.dimension;
    return true;
}

bool renderer_camera_direction_get(float forward[3], float *yaw, float *pitch) {
    if (!_session()) {
        return false;
    }
    // Each output is optional. The vector is derived from the stored camera, whose yaw and pitch
    // are in radians; the two angles are converted to degrees.
    if (forward) {
        r_camera_direction(&g_renderer.camera, forward);
    }
    if (yaw) {
        *yaw = g_renderer.camera.yaw * _DEGREES;
    }
    if (pitch) {
        *pitch = g_renderer.camera.pitch * _DEGREES;
    }
    return true;
}

// Files a request instead of changing the camera itself. The flag set here also decides whether
// renderer_camera_direction_set accepts anything.
bool renderer_camera_lock_set(bool locked) {
    if (!_session()) {
        return false;
    }
    thread_mutex_lock(&g_renderer.camera_mutex);
    g_renderer.request_lock = locked ? 1 : 0;
    // Unlocking drops a position that was requested but not yet applied, so it cannot move the
    // camera after the lock is gone.
    if (!locked) {
        g_renderer.request_position = 0;
    }
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return true;
}

bool renderer_camera_lock_get(void) {
    if (!_session()) {
        return false;
    }
    thread_mutex_lock(&g_renderer.camera_mutex);
    const bool locked = g_renderer.request_lock != 0;
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return locked;
}

// The position is copied before its flag is raised, both under the mutex, so a reader holding the
// mutex sees a complete vector. Unlike the direction setter, this one does not look at the lock.
bool renderer_camera_position_set(const float pos[3]) {
    if (!pos || !_session()) {
        return false;
    }
    thread_mutex_lock(&g_renderer.camera_mutex);
    memcpy(g_renderer.requested_position, pos, sizeof(g_renderer.requested_position));
    g_renderer.request_position = 1;
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return true;
}

// Takes either a direction vector or two angles in degrees; a vector, when given, overrides the
// angles. The request is stored only while the camera is locked, and the return value tells
// whether it was.
bool renderer_camera_direction_set(const float dir[3], float yaw_degrees, float pitch_degrees) {
    if (!_session()) {
        return false;
    }
    float yaw = yaw_degrees * _RADIANS;
    float pitch = pitch_degrees * _RADIANS;
    if (dir) {
        const float length = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        // Written as a negated comparison so that a NaN length is refused too, along with vectors
        // too short to have a direction.
        if (!(length >= 1e-6f)) {
            return false;
        }
        // Yaw 0 looks along negative z and grows towards positive x: (0, 0, -1) gives 0 and (1, 0,
        // 0) gives a quarter turn. The length cancels out in atan2, while asin needs the
        // normalised y.
        yaw = std::atan2(dir[0], -dir[2]);
        pitch = std::asin(dir[1] / length);
    }
    thread_mutex_lock(&g_renderer.camera_mutex);
    // The lock is tested in the same critical section that stores the request, so it cannot be
    // released between the test and the write.
    const bool locked = g_renderer.request_lock != 0;
    if (locked) {
        g_renderer.requested_yaw = yaw;
        g_renderer.requested_pitch = pitch;
        g_renderer.request_direction = 1;
    }
    thread_mutex_unlock(&g_renderer.camera_mutex);
    return locked;
}

// Reports the movement state, not the camera: position and velocity come from the move record. Any
// output may be null and is then skipped.
bool renderer_player_debug_get(double pos[3], float vel[3], uint8_t *on_ground, int32_t *remote_players) {
    if (!_session()) {
        return false;
    }
    if (pos) {
        pos[0] = g_renderer.move.x;
        pos[1] = g_renderer.move.y;
        pos[2] = g_renderer.move.z;
    }
    if (vel) {
        vel[0] = g_renderer.move.vx;
        vel[1] = g_renderer.move.vy;
        vel[2] = g_renderer.move.vz;
    }
    if (on_ground) {
        *on_ground = g_renderer.move.on_ground;
    }
    if (remote_players) {
        *remote_players = static_cast<int32_t>(g_renderer.remote_count);
    }
    return true;
}

// ---- hands, build shapes, use view

uint8_t renderer_selected_hand(void) {
    // Only the lowest bit selects the hand: 1 is right and 0 is left, as the build shape functions
    // below read it.
    return g_renderer.hand & 1;
}

bool renderer_mouse_captured(void) {
    return g_renderer.mouse_captured != 0;
}

bool renderer_world_ready(void) {
    return g_renderer.session_active && g_renderer.ready;
}

namespace {

// The configuration registry holds the key as an integer setting.
bool _config_int_key_held(const char *key) {
    // The iteration callback is a lambda without captures, so the key and the answer travel
    // through its user pointer in this local struct.
    struct find_t {
        const char *key;
        bool held;
    } find{key, false};
    config_iterate(
        [](const config_entry_view_t *view, void *user) {
            find_t *f = static_cast<find_t *>(user);
            // The result is accumulated with an or, so entries visited after the match do not
            // reset it.
            f->held = f->held || (view->type == CONFIG_TYPE_INT && strcmp(view->key, f->key) == 0);
        },
        &find);
    return find.held;
}

} // namespace

uint8_t renderer_build_shape_get_hand(uint8_t hand) {
    return (hand & 1) ? g_renderer.shape_right : g_renderer.shape_left;
}

uint8_t renderer_build_shape_get(void) {
    return renderer_build_shape_get_hand(g_renderer.hand);
}

// Changes the shape of the selected hand only. The value in g_renderer is set in any case; the
// return value tells whether the registry holds the key and can keep the setting too.
bool renderer_build_shape_set(uint8_t shape) {
    const bool right = (g_renderer.hand & 1) != 0;
    (right ? g_renderer.shape_right : g_renderer.shape_left) = shape;
    const char *key = right ? "renderer.place_shape.right" : "renderer.place_shape.left";
    // The registry refuses a key it does not hold as an integer (or everything while it is not running); the
    // setter does not say so, so the key is looked up first.
    const bool accepted = _config_int_key_held(key);
    config_int_set(key, shape);
    return accepted;
}

// Turns the raw use state into what is shown, with the cooldown and hold progress as fractions. It
// reads no globals: the mode and the clock are passed in, so the result depends on the arguments
// alone.
void _use_view_build(const r_use_source_t *use, bool god_mode, uint64_t now_ms, renderer_use_view_t *out) {
    *out = renderer_use_view_t{};
    const uint32_t count = use->count > RENDERER_USE_ENTRIES_MAX ? RENDERER_USE_ENTRIES_MAX : use->count;
    out->count = static_cast<uint8_t>(count);
    out->primary = use->primary;
    out->selected = use->selected;
    out->holding = use->holding;
    for (uint32_t i = 0; i < count; ++i) {
        out->entries[i] = use->entries[i];
        out->entries[i].cooldown = 0.0f;
        // In god mode an entry has neither a duration nor a cooldown, so the table search is
        // skipped.
        if (god_mode) {
            out->entries[i].duration = 0.0f;
            continue;
        }
        for (uint32_t row = 0; row < R_USE_COOLDOWNS; ++row) {
            const r_use_cooldown_t &cooldown = use->cooldowns[row];
            // Cooldowns are matched to entries by the text of their id, not by position. Rows or
            // entries without an id are passed over before strcmp could see a null pointer.
            if (!cooldown.id || !use->entries[i].id || strcmp(cooldown.id, use->entries[i].id) != 0) {
                continue;
            }
            // The order matters because the times are unsigned: a ready time in the past would
            // wrap to a huge difference. With 500 ms left of a 2 second cooldown the fraction is
            // 500 / 2000 = 0.25.
            if (cooldown.ready_ms > now_ms && cooldown.cooldown > 0.0f) {
                out->entries[i].cooldown =
                    static_cast<float>(cooldown.ready_ms - now_ms) / (cooldown.cooldown * 1000.0f);
            }
            // The first row with this id settles the entry, even if its cooldown has already run
            // out.
            break;
        }
    }
    // RENDERER_USE_NONE as the holding index is not below the count, so progress stays 0 when
    // nothing is held.
    if (!god_mode && use->holding < count) {
        const renderer_use_entry_t &held = use->entries[use->holding];
        if (held.kind == 0 && held.duration > 0.0f) {
            // Holding for 0.5 seconds of a 2 second duration gives 0.25; holding longer than the
            // duration stays at 1.
            const float progress = use->held_seconds / held.duration;
            out->progress = progress < 1.0f ? progress : 1.0f;
        }
    }
}

bool renderer_use_view_get(renderer_use_view_t *out) {
    if (!out || !_session()) {
        return false;
    }
    r_use_source_t use{};
    if (!r_use_source_fill(&use)) {
        return false;
    }
    // One clock reading serves all entries, so their cooldowns refer to the same moment.
    _use_view_build(&use, g_renderer.godmode != 0, time_monotonic_ms_get(), out);
    return true;
}

// ---- item box

uint8_t _item_stage(uint16_t units_per_layer, uint32_t count) {
    // Also keeps the division below from having a divisor of 0 when a layer holds a single unit.
    if (units_per_layer <= 1 || count <= 1) {
        return 0;
    }
    // Maps 1 to units_per_layer onto stages 0 to 15. With 64 units, a count of 1 gives 0, 32 gives
    // 31 / 63 * 15 = 7.4 and so 7, and 64 or more gives 15.
    const uint32_t n = count < units_per_layer ? count : units_per_layer;
    return static_cast<uint8_t>(
        std::lround(static_cast<double>(n - 1) / static_cast<double>(units_per_layer - 1) * 15.0));
}

void _item_box_place(const float box_min[3], const float box_max[3], uint8_t orientation, const int32_t cell[3],
                     const float f[3], float out_min[3], float out_max[3]) {
    const int8_t up[3] = {0, 1, 0};
    int8_t turned[3] = {0, 0, 0};
    // The turned up vector shows which axis the item stands on. An orientation of 24 or more is
    // handled as 0.
    orient_apply_dir_i(orientation >= 24 ? 0 : orientation, up, turned);
    for (int axis = 0; axis < 3; ++axis) {
        float shift = 0.0f;
        // The item slides only along the two axes across its up direction; along the up axis it
        // keeps its place in the cell.
        if (turned[axis] == 0) {
            const float half = (box_max[axis] - box_min[axis]) / 2.0f;
            // Keeps the box inside the cell by holding its centre at least half a width from both
            // sides. A box from 0.25 to 0.75 with f = 0.9 is centred at 0.75, so the shift is 0.25
            // and it ends at 0.5 to 1.0.
            const float at = half > f[axis] ? half : (1.0f - half < f[axis] ? 1.0f - half : f[axis]);
            shift = at - 0.5f;
        }
        out_min[axis] = box_min[axis] + static_cast<float>(cell[axis]) + shift;
        out_max[axis] = box_max[axis] + static_cast<float>(cell[axis]) + shift;
    }
}

bool renderer_item_world_aabb_get(uint16_t item, uint8_t orientation, uint32_t count, int32_t x, int32_t y, int32_t z,
                                  float fx, float fy, float fz, float min[3], float max[3]) {
    if (!min || !max || !_session()) {
        return false;
    }
    if (orientation >= 24) {
        orientation = 0;
    }
    const item_def_t *def = items_def_by_id(item);
    // An unknown item has 0 units per layer and so stage 0; whether it has a box at all is left to
    // _item_placed_frame.
    const uint8_t stage = _item_stage(def ? def->units_per_layer : 0, count);
    float origin[3], box_min[3], box_max[3];
    if (!_item_placed_frame(item, orientation, stage, origin, box_min, box_max)) {
        return false;
    }
    const int32_t cell[3] = {x, y, z};
    const float f[3] = {fx, fy, fz};
    _item_box_place(box_min, box_max, orientation, cell, f, min, max);
    return true;
}

// ---- weather, climate, time

void renderer_climate_info_get(int16_t *climate, int16_t *weather, float *coverage, float *intensity) {
    // No session is asked for here: the values are whatever the weather state last held.
    const wx_state_t &wx = g_renderer.atmos.wx;
    if (climate) {
        *climate = static_cast<int16_t>(wx.climate);
    }
    if (weather) {
        *weather = static_cast<int16_t>(wx.weather);
    }
    if (coverage) {
        *coverage = wx.coverage.current;
    }
    if (intensity) {
        *intensity = wx.precipitation.current;
    }
}

int16_t renderer_tint_debug_get(uint8_t *slot, uint32_t *rgb, int16_t *climate) {
    client_network_t *network = client_network_get();
    // Without a session the climate is looked up at column 0, 0 instead of at the camera.
    const double x = _session() ? g_renderer.camera.position[0] : 0.0;
    const double z = _session() ? g_renderer.camera.position[2] : 0.0;
    const int16_t id = network ? static_cast<int16_t>(client_network_climate_at(network, g_renderer.dimension,
                                                                                static_cast<int32_t>(std::floor(x)),
                                                                                static_cast<int32_t>(std::floor(z))))
                               : 0;
    // Row 1 is the fallback when no row carries the climate, or row 0 if there is no second one.
    // The search starts at 1, so row 0 is not matched by climate.
    uint32_t found = g_renderer.tint_count > 1 ? 1 : 0;
    for (uint32_t i = 1; i < g_renderer.tint_count && g_renderer.tint_climates; ++i) {
        if (g_renderer.tint_climates[i] == static_cast<uint16_t>(id)) {
            found = i;
            break;
        }
    }
    if (slot) {
        *slot = static_cast<uint8_t>(found);
    }
    if (rgb) {
        // White stands in when there is no row to read.
        if (!g_renderer.tint_rows || found >= g_renderer.tint_count) {
            *rgb = 0xFFFFFF;
        } else {
            uint32_t packed = 0;
            for (int c = 0; c < 3; ++c) {
                const long v = std::lround(_clamp01(g_renderer.tint_rows[found][c]) * 255.0f);
                // Each step pushes the earlier components up by a byte, so the first one ends on
                // top: 1.0, 0.5, 0.0 become 255, 128, 0 and pack to 0xFF8000.
                packed = (packed << 8) | static_cast<uint32_t>(v);
            }
            *rgb = packed;
        }
    }
    if (climate) {
        *climate = id;
    }
    return id;
}

void renderer_wx_debug_get(renderer_wx_debug_t *out) {
    if (!out) {
        return;
    }
    const r_atmos_session_t &a = g_renderer.atmos;
    const wx_state_t &wx = a.wx;
    *out = renderer_wx_debug_t{};
    out->climate = static_cast<int16_t>(wx.climate);
    out->weather = static_cast<int16_t>(wx.weather);
    out->intensity = wx.precipitation.current;
    out->overlay = wx.overlay.current;
    out->coverage = wx.coverage.current;
    out->fog = wx.fog.current < 1.0f ? wx.fog.current : 1.0f;
    out->wind_speed = wx.wind_speed;
    out->wind_dir = wx.wind_direction;
    out->cloud_height = wx.cloud_height.current;
    out->cloud_thickness = wx.cloud_thickness.current;
    out->cloud_density = wx.cloud_density.current;
    // The mean wind of the weather map is preferred; the cloud wind of the local state takes over
    // until a valid map exists.
    const bool map_valid = a.map && a.map->valid;
    const float wind_x = map_valid ? a.map->mean_wind[0] : wx.cloud_wind[0];
    const float wind_z = map_valid ? a.map->mean_wind[1] : wx.cloud_wind[1];
    out->cloud_wind_speed = std::sqrt(wind_x * wind_x + wind_z * wind_z);
    // Angle in radians, measured from positive x towards positive z.
    out->cloud_wind_dir = std::atan2(wind_z, wind_x);
    climate_atmosphere_t atmosphere{};
    if (_session() && climate_atmosphere_get(g_renderer.dimension, &atmosphere)) {
        out->pollution = atmosphere.pollution;
        out->atmosphere_second = atmosphere.greenhouse;
    }
    const float threshold = g_renderer.dim.pollution_threshold;
    // A threshold of 0 or less gives an amount of 0 instead of a division by zero. Pollution 30
    // against a threshold of 120 gives 0.25, and anything above the threshold stays at 1.
    out->pollution_amount = threshold > 0.0f ? _clamp01(out->pollution / threshold) : 0.0f;
    const float reference = g_renderer.dim.greenhouse_base;
    // This ratio is not clamped, so it may exceed 1.
    out->greenhouse_ratio = reference > 0.0f ? out->atmosphere_second / reference : 0.0f;
    out->volumetric_density = wx.volumetric_density.current;
    out->volumetric_intensity = wx.volumetric_intensity.current;
    memcpy(out->volumetric_color, wx.volumetric_color.current, sizeof(out->volumetric_color));
    out->volumetric_shader = wx.volumetric_shader;
    out->volumetric_active = a.active && a.volumetric_gpu ? 1 : 0;
    // The dimension record keeps no name for its pollution value.
    out->atmosphere_name = nullptr;
}

bool renderer_time_debug_get(renderer_time_debug_t *out) {
    if (!out || !_session()) {
        return false;
    }
    *out = renderer_time_debug_t{};
    const uint64_t tick = _world_tick();
    const uint64_t day_length = r_day_length();
    out->tick = tick;
    out->day_length = day_length;
    // Whole days come from integer division and the rest is the time of day. With a day of 24000
    // ticks, tick 50000 is day 2 at 2000 / 24000, about 0.083.
    out->day = tick / day_length;
    out->time_of_day = static_cast<float>(static_cast<double>(tick % day_length) / static_cast<double>(day_length));
    const uint64_t year_length = dimension_cycle_year_length_get(g_renderer.dimension);
    out->year_length = year_length;
    // A year length of 0 means that there are no years: the year stays 0 and the day of the year
    // keeps counting all days.
    out->year = year_length > 0 ? out->day / year_length : 0;
    out->day_of_year = year_length > 0 ? out->day % year_length : out->day;
    const uint32_t count = g_renderer.dim.season_count > R_SEASONS_MAX ? R_SEASONS_MAX : g_renderer.dim.season_count;
    out->season_count = static_cast<uint8_t>(count);
    out->season = r_season_at(tick, day_length);
    // The season index can be negative or lie past the known seasons; the name and id then stay
    // empty.
    if (out->season >= 0 && static_cast<uint32_t>(out->season) < count) {
        out->season_name = g_renderer.dim.season_name_keys[out->season];
        out->season_id = g_renderer.dim.season_ids[out->season];
    }
    return true;
}

bool renderer_wx_map_cell_get(uint32_t cell_x, uint32_t cell_z, float *coverage, float *wetness, float *thickness,
                              float *density) {
    const wx_map_t *map = g_renderer.atmos.map;
    if (!map || !map->valid) {
        return false;
    }
    // The unsigned arguments carry signed cell numbers, so 0xFFFFFFFF is cell -1. The subtraction
    // is done in 64 bits because the difference of two 32-bit values may not fit in 32.
    const int64_t dx = static_cast<int64_t>(static_cast<int32_t>(cell_x)) - map->origin[0];
    const int64_t dz = static_cast<int64_t>(static_cast<int32_t>(cell_z)) - map->origin[1];
    if (dx < 0 || dz < 0 || dx >= WX_MAP_SIZE || dz >= WX_MAP_SIZE) {
        return false;
    }
    // Cells are stored row by row along x, with z choosing the row.
    const float *v = map->values[dz * WX_MAP_SIZE + dx];
    if (coverage) {
        *coverage = v[0];
    }
    if (wetness) {
        *wetness = v[1];
    }
    if (thickness) {
        *thickness = v[2] * 1000.0f;
    }
    if (density) {
        *density = v[3];
    }
    return true;
}

bool renderer_wx_cell_get(double x, double z, renderer_wx_cell_t *out) {
    const wx_map_t *map = g_renderer.atmos.map;
    if (!out || !_session() || !map || !map->valid) {
        return false;
    }
    // Cells are 64 units wide. Rounding down keeps negative positions in the right one: x = -1
    // belongs to cell -1, not to cell 0.
    const double cx = std::floor(x / 64.0), cz = std::floor(z / 64.0);
    // Converting a double that does not fit into int32_t is undefined, so the range is tested
    // first. NaN fails the comparisons and is refused as well.
    if (!(cx >= -2147483648.0 && cx < 2147483648.0 && cz >= -2147483648.0 && cz < 2147483648.0)) {
        return false;
    }
    const int32_t cell_x = static_cast<int32_t>(cx), cell_z = static_cast<int32_t>(cz);
    renderer_wx_cell_t cell{};
    if (!renderer_wx_map_cell_get(static_cast<uint32_t>(cell_x), static_cast<uint32_t>(cell_z), &cell.coverage,
                                  &cell.wetness, &cell.thickness, &cell.density)) {
        return false;
    }
    // The lookup above has already refused cells outside the map, so both offsets are in range
    // here.
    const uint32_t index = static_cast<uint32_t>((cell_z - map->origin[1]) * static_cast<int32_t>(WX_MAP_SIZE) +
                                                 (cell_x - map->origin[0]));
    const float altitude = map->cloud_height[index];
    // A height of 0 or less means that the map has none for this cell; the current local cloud
    // height is used instead.
    cell.altitude = altitude > 0.0f ? altitude : g_renderer.atmos.wx.cloud_height.current;
    cell.cell_x = cell_x;
    cell.cell_z = cell_z;
    *out = cell;
    return true;
}

bool renderer_weather_override(const char *name, float intensity) {
    r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active) {
        // Without a session nothing is pinned: only the names that lift the pin (or name clear weather) are
        // understood.
        return !name || strcmp(name, "auto") == 0 || strcmp(name, "clear") == 0 ||
               strcmp(name, "base:weather/clear") == 0;
    }
    return wx_override(&a.wx, &a.dim, &a.sources, name, intensity, a.season);
}

bool renderer_block_sky_open_get(int32_t x, int32_t y, int32_t z, bool *open) {
    client_network_t *network = client_network_get();
    chunk_store_t *store = network ? client_network_chunk_store_get(network) : nullptr;
    if (!open || !store) {
        return false;
    }
    physics_params_t params{};
    // The physics parameters depend on the column, so they are fetched for x and z before the cell
    // is tested.
    physics_params_at(&g_renderer.dim.physics, x, z, &params);
    *open = physics_cell_sky_open(store, &params, x, y, z);
    return true;
}

bool renderer_block_light_get(int32_t x, int32_t y, int32_t z, uint8_t rgb[3], uint8_t *sky) {
    client_network_t *network = client_network_get();
    chunk_store_t *store = network ? client_network_chunk_store_get(network) : nullptr;
    if (!rgb || !store || !_session()) {
        return false;
    }
    // Floor division puts negative cells into the right chunk: x = -1 gives chunk -1, and x -
    // pos.x * 64 then gives the local coordinate 63.
    const chunk_pos_t pos{static_cast<int32_t>(number_floor_div(x, 64)), static_cast<int32_t>(number_floor_div(y, 64)),
                          static_cast<int32_t>(number_floor_div(z, 64))};
    // Held just long enough to read the revision for the cache test. When the chunk is not there,
    // the query fails and leaves the cache as it was.
    chunk_t *centre = chunk_store_acquire(store, pos);
    if (!centre) {
        return false;
    }
    const uint32_t revision = chunk_snapshot_revision_get(centre);
    chunk_store_release(store, centre);

    _light_cache_t &cache = t_light;
    const bool hit = cache.valid && cache.x == x && cache.y == y && cache.z == z && cache.revision == revision &&
                     cache.session == g_renderer.session_start_ms;
    if (!hit) {
        // Light crosses chunk borders, so the chunk is computed together with its 26 neighbours. A
        // neighbour that cannot be acquired stays null in the array.
        r_terrain_view_t views[27]{};
        const chunk_t *chunks[27]{};
        for (int32_t dy = -1; dy <= 1; ++dy) {
            for (int32_t dz = -1; dz <= 1; ++dz) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    // x runs fastest, then z, then y. The centre, with all three offsets 0, lands
                    // on 1 + 3 + 9 = 13, the index tested below.
                    const uint32_t n = static_cast<uint32_t>((dx + 1) + 3 * (dz + 1) + 9 * (dy + 1));
                    if (_terrain_view_acquire(store, {pos.x + dx, pos.y + dy, pos.z + dz}, &views[n])) {
                        chunks[n] = views[n].chunk;
                    }
                }
            }
        }
        uint8_t r = 0, g = 0, b = 0, s = 0;
        bool result = false;
        if (chunks[13]) {
            const r_terrain_models_t models{g_renderer.block_models, g_renderer.block_model_count,
                                            g_renderer.shape_models, g_renderer.shape_model_count};
            uint64_t *roof = static_cast<uint64_t *>(mem_alloc(R_SKY_ROOF_WORDS * sizeof(uint64_t)));
            if (roof) {
                _sky_roof_scout(store, pos, &models, roof);
                light_volume_t *light = mesher_light_compute(
                    chunks, g_renderer.block_models, g_renderer.block_model_count, g_renderer.shape_models,
                    g_renderer.shape_model_count, &g_renderer.dim.physics, roof);
                result = mesher_light_sample(light, x - pos.x * 64, y - pos.y * 64, z - pos.z * 64, &r, &g, &b, &s);
                mem_free(light);
                mem_free(roof);
            }
        }
        // The views must outlive the light computation, which reads the chunks through them, and
        // are released on every path through this block.
        for (r_terrain_view_t &view : views) {
            _terrain_view_release(&view);
        }
        // Stores failures too, so asking again for the same cell at the same revision does not
        // repeat the whole computation.
        cache = _light_cache_t{x, y, z, revision, g_renderer.session_start_ms, 1, result ? uint8_t{1} : uint8_t{0},
                               r, g, b, s};
    }
    if (!cache.result) {
        return false;
    }
    rgb[0] = cache.r;
    rgb[1] = cache.g;
    rgb[2] = cache.b;
    if (sky) {
        *sky = cache.sky;
    }
    return true;
}

// ---- sound

bool renderer_audio_ground_get(double x, double y, double z, uint16_t *block, uint8_t *kind, int16_t *second) {
    if (!_session()) {
        return false;
    }
    uint16_t ground = 0, liquid = 0;
    uint8_t phase = 0;
    // Goes through the same probe as renderer_audio_env_get, but at the caller's position instead
    // of the player's.
    _audio_ground_resolve_at(x, y, z, &ground, &phase, &liquid);
    if (block) {
        *block = ground;
    }
    if (kind) {
        *kind = phase;
    }
    if (second) {
        *second = static_cast<int16_t>(liquid);
    }
    return true;
}

bool renderer_audio_env_get(renderer_audio_env_t *out) {
    if (!out || !_session()) {
        return false;
    }
    const r_atmos_session_t &a = g_renderer.atmos;
    *out = renderer_audio_env_t{};
    const float openness = a.wx.sky.openness;
    out->cover = _clamp01(1.0f - a.wx.sky.exposure);
    // Without a valid depth this is 0, and the blend of the covered classes below then comes out
    // as 0 too.
    out->surface_depth = a.cover.depth_valid ? a.cover.depth : 0.0f;
    out->sun_height = a.sun[1];
    const uint64_t day_length = r_day_length();
    const uint64_t tick = _world_tick();
    out->time_of_day = static_cast<float>(static_cast<double>(tick % day_length) / static_cast<double>(day_length));
    out->season = r_season_at(tick, day_length);
    out->in_medium = a.medium.medium != 0 ? 1 : 0;
    out->medium_block = a.medium.medium != 0 ? a.medium.block : 0;
    out->god_mode = g_renderer.godmode;
    uint16_t ground = 0, liquid = 0;
    uint8_t phase = 0;
    // The ground is probed at the player's position, while the height tests below use the camera.
    _audio_ground_resolve_at(g_renderer.move.x, g_renderer.move.y, g_renderer.move.z, &ground, &phase, &liquid);
    out->ground_block = ground;
    out->ground_kind = phase;
    out->ground_second = static_cast<int16_t>(liquid);
    const float y = g_renderer.camera.position[1];
    // Open sky gives class 0, or 1 above the high altitude; covered places give class 2, or 3
    // below the deep altitude.
    if (openness >= 0.5f) {
        out->environment_class = y > g_renderer.dim.altitude_high ? 1 : 0;
        out->environment_blend = openness;
    } else {
        // The blend grows with depth up to 12 and shrinks with openness: depth 6 at openness 0.2
        // gives 0.5 * 0.8 = 0.4.
        const float depth = out->surface_depth / 12.0f;
        out->environment_blend = (depth < 1.0f ? depth : 1.0f) * (1.0f - openness);
        out->environment_class = y < g_renderer.dim.altitude_deep ? 3 : 2;
    }
    return true;
}

const char *renderer_dimension_thunder_get(void) {
    return _session() ? g_renderer.dim.thunder_sound : nullptr;
}

// Hands out pointers into g_renderer.dim, not copies, so they show whatever the dimension record
// holds when they are read.
bool renderer_ambience_sources_get(const ambience_sounds_t **all, const ambience_sounds_t **season) {
    if (!_session()) {
        return false;
    }
    if (all) {
        *all = &g_renderer.dim.sounds;
    }
    if (season) {
        const int32_t index = r_season_at(_world_tick(), r_day_length());
        *season = index >= 0 && index < 16 && static_cast<uint32_t>(index) < R_SEASONS_MAX
                      ? &g_renderer.dim.season_sounds[index]
                      : nullptr;
    }
    return true;
}

// ---- statistics

bool renderer_mesh_stats_get(renderer_mesh_stats_t *out) {
    if (!out || !_session()) {
        return false;
    }
    *out = renderer_mesh_stats_t{};
    out->slots = g_r_terrain.slot_count;
    // Counted afresh by walking the slots, so the cost of this query grows with their number.
    out->dirty_slots = _dirty_slots();
    out->jobs_in_flight = g_r_terrain.jobs_in_flight;
    out->done_waiting = _done_count();
    out->average_build_ms = g_r_terrain.avg_build_ms;
    out->average_light_ms = g_r_terrain.avg_light_ms;
    out->average_bricks = g_r_terrain.avg_bricks;
    return true;
}

bool renderer_memory_stats_get(renderer_memory_stats_t *out) {
    if (!out || !_session()) {
        return false;
    }
    *out = renderer_memory_stats_t{};
    out->slots = g_r_terrain.slot_count;
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        const r_chunk_slot_t &slot = g_r_terrain.slots[i];
        if (slot.brick_cache) {
            for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
                for (const mesh_stream_t &stream : slot.brick_cache[b].streams) {
                    // An estimate from the element counts, at 64 bytes a vertex and 4 an index:
                    // 1000 vertices with 1500 indices count as 70000 bytes.
                    out->brick_cache +=
                        static_cast<uint64_t>(stream.vertex_count) * 64 + static_cast<uint64_t>(stream.index_count) * 4;
                }
            }
        }
        for (const r_mesh_group_t &group : slot.groups) {
            for (const gpu_allocation_t *allocation : {group.vertices_allocation, group.indices_allocation}) {
                if (allocation) {
                    out->gpu_mesh += _allocation_bytes(allocation);
                    out->gpu_mesh_buffers += 1;
                }
            }
        }
    }
    // Buffers queued for a later release still occupy memory and are counted apart from the live
    // meshes.
    for (uint32_t i = 0; i < g_renderer.deferred_count; ++i) {
        out->pending_free += _allocation_bytes(g_renderer.deferred[i].allocation_a) +
                             _allocation_bytes(g_renderer.deferred[i].allocation_b);
    }
    out->jobs_in_flight = g_r_terrain.jobs_in_flight;
    r_lod_stats_t lod{};
    r_lod_stats_get(&lod);
    out->lod_cache = lod.cache_bytes;
    const int64_t budget_mb = config_int_get("graphics.lod_cache_mb");
    // Converts MiB to bytes, so 256 becomes 268435456. A setting of 0 or less is reported as no
    // budget.
    out->lod_cache_budget = budget_mb > 0 ? static_cast<uint64_t>(budget_mb) << 20 : 0;
    if (g_renderer.vk && g_renderer.vk->allocator) {
        gpu_heap_budget_t heaps[VK_MAX_MEMORY_HEAPS];
        const uint32_t n = gpu_budget_get(g_renderer.vk->allocator, heaps, VK_MAX_MEMORY_HEAPS);
        for (uint32_t i = 0; i < n && i < VK_MAX_MEMORY_HEAPS; ++i) {
            (heaps[i].device_local ? out->vma_vram : out->vma_host) += heaps[i].allocation_bytes;
        }
    }
    return true;
}

// Rebuilds the stored snapshot from scratch; renderer_gpu_stats_get only copies it. Fields whose
// source is missing keep the zero they get here.
void _queries_statistics_fill(float cpu_frame_ms) {
    r_queries_t &q = g_renderer.queries;
    renderer_gpu_stats_t &s = q.gpu_stats;
    s = renderer_gpu_stats_t{};
    s.cpu_frame = cpu_frame_ms;
    s.valid = g_renderer.vk && vk_gpu_zones_get(g_renderer.vk, s.zones) ? 1 : 0;
    if (!s.valid) {
        // A failed read may have touched the array, so the zones are zeroed again.
        memset(s.zones, 0, sizeof(s.zones));
    }
    if (_session()) {
        // The figures of the last frame, as its shadow and scene passes counted them.
        const r_terrain_t &t = g_r_terrain;
        s.chunks = t.slot_count;
        // With no shadow draws counted, the shadow fields stay 0 instead of showing a size and
        // extent for a pass that drew nothing.
        if (t.shadow_draws > 0) {
            s.shadow_dim = t.shadow_size;
            // A render distance of 2 gives (2 + 1) * 64 = 192 before the coverage factor is
            // applied.
            s.shadow_extent = static_cast<float>(_render_distance() + 1) * 64.0f * _shadow_coverage(t.shadow_quality);
            s.shadow_chunks = t.shadow_chunks;
            s.shadow_draws = t.shadow_draws;
            s.shadow_triangles = t.shadow_triangles;
        }
        s.scene_chunks = t.visible_chunks;
        s.scene_bricks = t.visible_bricks;
        s.scene_hidden = t.hidden_bricks;
        s.scene_draws = static_cast<uint32_t>(t.draw_calls);
        s.scene_triangles = t.triangles;
        // Adds up the three places where mesh work can wait: running jobs, slots marked dirty and
        // finished jobs not yet taken over.
        s.mesh_backlog = g_r_terrain.jobs_in_flight + _dirty_slots() + _done_count();
    }
    s.msaa = static_cast<int32_t>(renderer_msaa_active_samples());
    s.msaa_max = static_cast<int32_t>(renderer_msaa_max_samples());
    if (g_renderer.vk) {
        s.width = g_renderer.vk->width;
        s.height = g_renderer.vk->height;
    }
    q.gpu_stats_present = 1;
}

bool renderer_gpu_stats_get(renderer_gpu_stats_t *out) {
    // Needs a snapshot, not a session: the flag is set at the end of the first fill.
    if (!out || !g_renderer.queries.gpu_stats_present) {
        return false;
    }
    *out = g_renderer.queries.gpu_stats;
    return true;
}

bool renderer_lod_stats_get(renderer_lod_stats_t *out) {
    if (!out || !_session()) {
        return false;
    }
    r_lod_stats_t lod{};
    r_lod_stats_get(&lod);
    *out = renderer_lod_stats_t{};
    out->cached_chunks = lod.cached_chunks;
    // The shift drops the fraction, so 3000000 bytes show as 2 MiB.
    out->cache_mib = static_cast<uint32_t>(lod.cache_bytes >> 20);
    out->slots = lod.slots;
    out->visible_slots = lod.visible_slots;
    out->queued_downsample = lod.queued_arrivals;
    out->downsample_jobs = lod.downsample_jobs;
    out->mesh_jobs = lod.mesh_jobs;
    out->disk_keys_waiting = lod.disk_keys_waiting;
    return true;
}
