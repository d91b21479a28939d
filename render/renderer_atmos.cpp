// The atmosphere's session state and frame update: the dimension record, the weather visuals and map, the sun and
// season, the fog, the cloud and volumetric decisions and the world overlays, all from the CPU records, ready for
// the passes of renderer_atmos_passes.cpp.
#include "console/assets.h"
#include "content/blocks.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/number.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "net/client.h"
#include "render/mesher.h"
#include "render/r_lod.h"
#include "render/r_tint_follow.h"
#include "render/renderer.h"
#include "render/renderer_atmosphere_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "render/renderer_terrain_internal.h"
#include "render/sky.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/climate.h"
#include "world/dimension.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

uint64_t _year_length(void) {
    reclaim_read_scope_t read;
    const json_value_t *doc = g_renderer.dim.asset_key ? assets_json_get(g_renderer.dim.asset_key) : nullptr;
    const json_value_t *year = json_member(json_member(doc, "ambience"), "year_length");
    return year && year->IsNumber() && year->GetDouble() > 0.0 ? static_cast<uint64_t>(year->GetDouble()) : 0;
}

uint64_t s_year_length = 0;

// ---- the camera's column in the client's chunk store

constexpr int32_t _CHUNK = 64;

// The block that decides cover: the main block, or failing that the first stratum that is not 0.
r_cover_block_t _cover_block(const chunk_t *chunk, int32_t lx, int32_t ly, int32_t lz) {
    r_cover_block_t out{};
    const cell_word_t word = chunk_block_get(chunk, lx, ly, lz);
    out.block = cell_word_block(word);
    out.phase = cell_word_phase(word);
    if (out.block == 0) {
        chunk_strata_t strata{};
        if (chunk_strata_get(chunk, cell_index_from_local(lx, ly, lz), &strata)) {
            for (uint32_t i = 0; i < strata.count && i < CELL_STRATA_MAX; ++i) {
                if (strata.strata[i].block != 0) {
                    out.block = strata.strata[i].block;
                    out.phase = strata.strata[i].phase;
                    break;
                }
            }
        }
    }
    if (out.block == 0) {
        return out;
    }
    const block_def_t *def = blocks_def_by_id(out.block);
    out.has_definition = def ? 1 : 0;
    if (def) {
        out.solid = blocks_def_state_solid(def, out.phase) ? 1 : 0;
        out.transparency = out.phase < 3 ? def->transparency[out.phase] : 0.0f;
    }
    out.canopy = blocks_def_has_tag(out.block, "base:canopy") ? 1 : 0;
    return out;
}

bool _column_opaque(const r_store_column_t *c, const chunk_t *chunk, int32_t local_y) {
    return mesher_column_opaque_height(chunk, c->lx, local_y, c->lz, c->block_models, c->block_model_count,
                                       c->shape_models, c->shape_model_count) >= 0.9999f;
}

r_column_chunk_t _column_chunk(void *user, int32_t chunk_y) {
    const r_store_column_t *c = static_cast<const r_store_column_t *>(user);
    r_column_chunk_t out{};
    const chunk_t *chunk = chunk_store_get(c->store, chunk_pos_t{c->cx, chunk_y, c->cz});
    if (!chunk) {
        return out;
    }
    out.loaded = 1;
    out.uniform = chunk_palette_count(chunk) == 1 ? 1 : 0;
    if (out.uniform) {
        out.opaque = _column_opaque(c, chunk, 0) ? 1 : 0;
        const r_cover_block_t block = _cover_block(chunk, 0, 0, 0);
        out.counts = r_sky_cover_block_counts(&block) ? 1 : 0;
    }
    return out;
}

bool _column_cell_opaque(void *user, int32_t chunk_y, int32_t local_y) {
    const r_store_column_t *c = static_cast<const r_store_column_t *>(user);
    const chunk_t *chunk = chunk_store_get(c->store, chunk_pos_t{c->cx, chunk_y, c->cz});
    return chunk && _column_opaque(c, chunk, local_y);
}

bool _column_cell_counts(void *user, int32_t chunk_y, int32_t local_y) {
    const r_store_column_t *c = static_cast<const r_store_column_t *>(user);
    const chunk_t *chunk = chunk_store_get(c->store, chunk_pos_t{c->cx, chunk_y, c->cz});
    if (!chunk) {
        return false;
    }
    const r_cover_block_t block = _cover_block(chunk, c->lx, local_y, c->lz);
    return r_sky_cover_block_counts(&block);
}

} // namespace

void r_column_source_store(r_store_column_t *column, chunk_store_t *store, const double camera[3],
                           const r_session_gpu_t *models, r_column_source_t *out) {
    *column = r_store_column_t{};
    column->store = store;
    const int32_t x = static_cast<int32_t>(std::floor(camera[0]));
    const int32_t z = static_cast<int32_t>(std::floor(camera[2]));
    column->cx = number_floor_div(x, _CHUNK);
    column->cz = number_floor_div(z, _CHUNK);
    column->lx = x - column->cx * _CHUNK;
    column->lz = z - column->cz * _CHUNK;
    if (models) {
        column->block_models = models->block_models;
        column->block_model_count = models->block_model_count;
        column->shape_models = models->shape_models;
        column->shape_model_count = models->shape_model_count;
    }
    out->user = column;
    out->chunk = _column_chunk;
    out->cell_opaque = _column_cell_opaque;
    out->cell_counts = _column_cell_counts;
}

void _atmos_strike(const float position[3], const float *color, float strength) {
    r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active || !position) {
        return;
    }
    _wx_strike_add(&a.wx, &a.sources, position, color, strength, time_monotonic_ms_get());
}

void renderer_lightning_strike(const float position[3], const float *color, float strength) {
    _atmos_strike(position, color, strength);
}

void _atmos_dimension_load(void) {
    r_atmos_session_t &a = g_renderer.atmos;
    const r_dimension_t &d = g_renderer.dim;
    r_atmos_dimension_default(&a.dim);
    a.dim.index = g_renderer.dimension;
    a.dim.has_atmosphere = d.atmosphere;
    a.dim.pollution_flag = d.pollution;
    memcpy(a.dim.atmosphere_color, d.atmosphere_color, sizeof(a.dim.atmosphere_color));
    memcpy(a.dim.sun_color, d.sun_color, sizeof(a.dim.sun_color));
    memcpy(a.dim.cloud_color, d.cloud_color, sizeof(a.dim.cloud_color));
    a.dim.cloud_coverage = d.cloud_coverage;
    a.dim.cloud_height = d.cloud_height;
    a.dim.cloud_shader = d.cloud_shader;
    memcpy(a.dim.pollution_color, d.pollution_color, sizeof(a.dim.pollution_color));
    a.dim.pollution_threshold = d.pollution_threshold;
    a.dim.day_length = d.day_length;
    a.dim.season_count = d.season_count > R_SEASONS_MAX ? R_SEASONS_MAX : d.season_count;
    for (uint32_t i = 0; i < a.dim.season_count; ++i) {
        a.dim.season_clouds[i] = d.season_clouds[i];
        a.dim.season_wind[i] = d.season_wind[i];
        a.dim.season_ids[i] = d.season_ids[i];
        a.dim.season_volumetric[i] = d.season_volumetric[i];
    }
    a.dim.volumetric = d.volumetric;
    s_year_length = _year_length();
    wx_state_reset(&a.wx, &a.dim);
    a.cover = r_sky_cover_cache_t{};
    a.clouds_history = r_clouds_history_t{};

    reclaim_read_scope_t read;
    const json_value_t *doc = d.asset_key ? assets_json_get(d.asset_key) : nullptr;
    _atmos_celestials_build(json_member(json_member(doc, "ambience"), "celestials"));
}

void _atmos_session_start(client_network_t *network) {
    r_atmos_session_t &a = g_renderer.atmos;
    a = r_atmos_session_t{};
    wx_sources_network(&a.sources, network);
    a.sources.strike_event_type = events_type_register("client:wx_strike");
    a.map = wx_map_create();
    r_overlay_state_init(&a.overlays);
    r_pipeline_cache_init(&a.cloud_pipelines, 4);
    r_pipeline_cache_init(&a.volumetric_pipelines, 8);
    _atmos_gpu_create();
    a.active = 1;
    _atmos_dimension_load();
}

void _atmos_session_end(void) {
    r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active) {
        return;
    }
    _atmos_gpu_destroy();
    wx_map_destroy(a.map);
    a = r_atmos_session_t{};
}

uint64_t r_day_length(void) {
    return r_day_length_resolve(dimension_cycle_day_length_get(g_renderer.dimension), g_renderer.dim.day_length);
}

int32_t r_season_at(uint64_t tick, uint64_t day_length) {
    const uint64_t announced_year = dimension_cycle_year_length_get(g_renderer.dimension);
    const uint32_t count = g_renderer.dim.season_count > R_SEASONS_MAX ? R_SEASONS_MAX : g_renderer.dim.season_count;
    return _season_index_get(tick, day_length, announced_year ? announced_year : s_year_length, count);
}

namespace {

// The sun and the season at the world's tick, the block tints that follow them, and the celestial clock.
void _frame_sun_and_season(r_atmos_session_t &a, client_network_t *network, uint64_t tick) {
    // The server announces the day and year of the player's dimension; the dimension's own settings stand in
    // until it has.
    const uint64_t day = r_day_length();
    a.sun_strength = _sun_compute(tick, day, a.sun);
    a.day_factor = r_day_factor(a.sun[1]);
    a.season = r_season_at(tick, day);
    // The block tints follow the season: the foliage colours of the climates are those of the current one.
    r_tint_palette_refresh(a.season, r_atmos_season_valid(&a.dim, a.season) ? a.dim.season_ids[a.season] : nullptr);
    // Chunk meshes take the climate of their column: new climate data re-meshes those whose climate changed.
    r_tint_climates_update();
    const uint32_t rate = network ? client_network_tick_rate_get(network) : 20;
    r_celestial_clock(tick, rate, day, &a.seconds, &a.day_phase);
}

// Where and when the weather visuals are evaluated this frame: the camera and its side vector, the clock and tick.
wx_frame_t _weather_frame(client_network_t *network, uint64_t tick) {
    wx_frame_t frame{};
    frame.now_ms = g_renderer.frame_ms;
    frame.tick = tick;
    float right[3], up[3], forward[3];
    r_camera_basis(&g_renderer.camera, right, up, forward);
    for (int i = 0; i < 3; ++i) {
        frame.camera[i] = g_renderer.camera.position[i];
        frame.camera_side[i] = right[i];
    }
    frame.network = network ? 1 : 0;
    frame.session = 1;
    return frame;
}

// The camera's chunk column in the client's chunk store: the sky cover count and the surface depth when each is
// due, then the smoothed sky exposure and openness. Returns whether there were chunks to look at (without them the
// sky counts as open).
bool _frame_sky_cover(r_atmos_session_t &a, chunk_store_t *store, const wx_frame_t &frame, float dt) {
    r_session_gpu_t gpu{};
    const bool have_chunks = store && r_session_gpu_get(&gpu) && gpu.block_models;
    if (have_chunks) {
        const int32_t cell[3] = {static_cast<int32_t>(std::floor(frame.camera[0])),
                                 static_cast<int32_t>(std::floor(frame.camera[1])),
                                 static_cast<int32_t>(std::floor(frame.camera[2]))};
        const bool cover_due = r_sky_cover_due(&a.cover, cell, frame.now_ms);
        const bool depth_due = r_surface_depth_due(&a.cover, frame.now_ms);
        if (cover_due || depth_due) {
            r_store_column_t column;
            r_column_source_t source;
            chunk_store_edit_lock(store);
            r_column_source_store(&column, store, frame.camera, &gpu, &source);
            if (cover_due) {
                a.cover.count = r_sky_cover_count(&source, cell[1]);
                a.cover.valid = 1;
                memcpy(a.cover.cell, cell, sizeof(cell));
                a.cover.cover_ms = frame.now_ms;
            }
            if (depth_due) {
                a.cover.depth = r_surface_depth(&source, frame.camera[1]);
                a.cover.depth_valid = 1;
                a.cover.depth_ms = frame.now_ms;
            }
            chunk_store_edit_unlock(store);
        }
    }
    r_sky_cover_step(&a.wx.sky, have_chunks ? a.cover.count : 0, have_chunks, dt);
    return have_chunks;
}

// The distance and weather fogs with the camera's depth below the surface, and the fog colour of the time of day.
void _frame_fog(r_atmos_session_t &a, float surface_depth) {
    r_fog_input_t fog{};
    fog.fog_enabled = config_bool_get("graphics.fog");
    fog.lod_far_plane = r_lod_far_plane();
    fog.sky_openness = a.wx.sky.openness;
    fog.surface_depth = surface_depth;
    fog.weather_fog = a.wx.fog.current;
    fog.cloud_height = a.wx.cloud_height.current;
    fog.cloud_thickness = a.wx.cloud_thickness.current;
    fog.camera_y = g_renderer.camera.position[1];
    _fog_compute(&fog, &a.fog);
    if (a.dim.has_atmosphere) {
        _fog_color_compute(a.day_factor, a.wx.coverage.current, a.dim.cloud_coverage, a.wx.atmosphere_color.current,
                           a.fog_color);
    } else {
        a.fog_color[0] = 0.007f;
        a.fog_color[1] = 0.009f;
        a.fog_color[2] = 0.016f;
    }
}

// The weather parameter block that the weather map upload hands to the weather, cloud and sky shaders.
void _frame_weather_params(r_atmos_session_t &a) {
    wx_params_input_t in{};
    in.day_factor = a.day_factor;
    memcpy(in.fog_color, a.fog_color, sizeof(in.fog_color));
    in.fog = &a.fog;
    in.clouds_setting = static_cast<int32_t>(config_int_get("graphics.clouds"));
    in.frame_counter = static_cast<uint32_t>(g_renderer.frame);
    in.now_ms = g_renderer.frame_ms;
    wx_params_build(&a.wx, a.map, &in, &a.params);
}

// The world overlays: the weather overlay, the lightning bolts in view and the frame clock they animate with.
void _frame_overlays(r_atmos_session_t &a, const wx_frame_t &frame) {
    a.overlay = r_weather_overlay_pick(a.wx.overlay_shader, a.wx.overlay.current, a.wx.precipitation.current,
                                       a.wx.sky.exposure);
    a.bolt_count = wx_bolts_collect(&a.wx, frame.now_ms, frame.camera, a.wx.sky.exposure, a.bolts);
    a.clock_seconds = r_clock_seconds(frame.now_ms);
}

// The medium around the eye (air, a liquid or a gas) and the submerged tint it gives the view.
void _frame_submersion(r_atmos_session_t &a, chunk_store_t *store) {
    a.medium = r_submerge_result_t{};
    if (store) {
        const double eye[3] = {g_renderer.camera.position[0], g_renderer.camera.position[1],
                               g_renderer.camera.position[2]};
        const int32_t cell[3] = {static_cast<int32_t>(std::floor(eye[0])), static_cast<int32_t>(std::floor(eye[1])),
                                 static_cast<int32_t>(std::floor(eye[2]))};
        r_submerge_store_cell_t read{};
        uint16_t empty = g_renderer.dim.empty_block;
        chunk_store_edit_lock(store);
        r_submerge_cell_read(store, cell[0], cell[1], cell[2], &read);
        a.medium = r_submerge_resolve(&read.cell, static_cast<float>(eye[1] - cell[1]), r_gas_info_registry, &empty);
        chunk_store_edit_unlock(store);
    }
    // The tint's colour and shader are those of the medium's own phase (a gas also by its opacity).
    const uint8_t gas_opacity = a.medium.medium == R_MEDIUM_GAS
                                    ? static_cast<uint8_t>(std::clamp(r_cell_opacity(a.medium.block, 2), 0, 255))
                                    : 0;
    a.submerged_shader =
        r_submerge_look(&a.medium, a.medium.medium != R_MEDIUM_NONE ? blocks_def_by_id(a.medium.block) : nullptr,
                        gas_opacity, a.submerged_tint);
    r_overlay_state_record(&a.overlays, &a.medium);
}

} // namespace

void _atmos_frame_update(client_network_t *network) {
    r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active) {
        return;
    }
    const uint64_t tick = network ? client_network_world_tick_get(network) : a.offline_tick;
    _frame_sun_and_season(a, network, tick);
    const wx_frame_t frame = _weather_frame(network, tick);
    wx_targets_update(&a.wx, &a.dim, &a.sources, &frame, a.season);
    const float dt =
        wx_frame_step(&a.wx, &a.dim, &a.sources, &frame, a.map && a.map->valid ? a.map->mean_wind : nullptr);
    chunk_store_t *store = network ? client_network_chunk_store_get(network) : nullptr;
    const bool have_chunks = _frame_sky_cover(a, store, frame, dt);
    if (a.map) {
        wx_map_update(a.map, &a.wx, &a.dim, &a.sources, &frame, a.season);
    }
    _frame_fog(a, have_chunks ? a.cover.depth : 0.0f);
    _frame_weather_params(a);
    _frame_overlays(a, frame);
    _frame_submersion(a, store);
}

void _atmos_frame_clear(void) {
    r_atmos_session_t &a = g_renderer.atmos;
    a.clouds = r_clouds_decision_t{};
    a.volumetric_level = 0;
    a.volumetric_active = 0;
    a.cloud_shadow_on = 0;
    a.cloud_shadow_drawn = a.clouds_drawn = a.volumetric_drawn = 0;
}

void _atmos_frame_plan(bool shadows_drawn, int32_t shadow_quality) {
    r_atmos_session_t &a = g_renderer.atmos;
    _atmos_frame_clear();
    if (!a.active) {
        return;
    }
    // Volumetric light: its level, and whether it runs this frame. The shafts march through the sun's shadow map:
    // without shadows this frame (sun too low, or no shadow maps) there are none.
    a.volumetric_level = r_volumetric_level(static_cast<int32_t>(config_int_get("graphics.volumetric")),
                                            a.volumetric_gpu != nullptr, config_bool_get("graphics.fullbright"));
    a.volumetric_active = r_volumetric_active(a.volumetric_level, shadows_drawn, a.wx.volumetric_density.current);
    a.volumetric_range = r_volumetric_shadow_range(static_cast<int32_t>(config_int_get("graphics.render_distance")),
                                                   _shadow_coverage(shadow_quality));
    // Clouds: considered with their objects, an atmosphere and some cloud; drawn when the setting is on; their
    // shadow map for the terrain or the sun shafts.
    a.clouds_quality = static_cast<int32_t>(config_int_get("graphics.clouds"));
    a.clouds = r_clouds_decide(a.clouds_gpu && g_renderer.weather, a.dim.has_atmosphere, a.wx.coverage.current,
                               a.map && a.map->valid, a.map ? a.map->max_coverage_byte : 0, a.clouds_quality, a.sun[1],
                               config_bool_get("graphics.cloud_shadows"), a.volumetric_active);
    const uint32_t frame = g_renderer.vk ? g_renderer.vk->frame_index % VK_FRAMES_IN_FLIGHT : 0;
    a.cloud_shadow_on = a.clouds.shadow && g_renderer.cloud_shadow[frame] ? 1 : 0;
    if (a.cloud_shadow_on) {
        r_cloud_shadow_params_build(g_renderer.camera.position, a.sun, a.wx.cloud_height.current, &a.cloud_shadow);
    }
}

void _frame_light_update(void) {
    const r_atmos_session_t &a = g_renderer.atmos;
    const r_dimension_t &d = g_renderer.dim;
    static const float _NOON[3] = {0.0f, 0.970142f, 0.242536f}, _WHITE[3] = {1.0f, 1.0f, 1.0f};
    climate_atmosphere_t air{};
    const bool known = d.pollution && climate_atmosphere_get(g_renderer.dimension, &air);
    r_scene_light_input_t in{};
    in.sun = a.active ? a.sun : _NOON;
    in.sun_strength = a.active ? a.sun_strength : 1.0f;
    in.sun_color = a.active ? d.sun_color : _WHITE;
    in.moon_color = d.moon_color;
    in.moon_intensity = d.moon_intensity;
    in.ambient = d.ambient_light;
    in.pollution_color = d.pollution_color;
    in.pollution = r_pollution_amount(d.pollution, d.pollution_threshold, known, air.pollution);
    r_scene_light_build(&in, &g_renderer.frame_light);
}

void r_scene_push_light(uint8_t out[R_SCENE_LIGHT_BYTES]) {
    static_assert(sizeof(g_renderer.frame_light) == R_SCENE_LIGHT_BYTES);
    memcpy(out, &g_renderer.frame_light, R_SCENE_LIGHT_BYTES);
}

bool _atmos_sky_params(r_sky_params_t *p) {
    const r_atmos_session_t &a = g_renderer.atmos;
    if (!a.active) {
        return false;
    }
    r_sky_figures_t figures;
    // How deep the camera is under the surface, and where far terrain ends, shape the horizon and the sky's fog.
    const float surface_depth = a.cover.depth_valid ? a.cover.depth : 0.0f;
    const float sky_fog = r_sky_fog(config_bool_get("graphics.fog"), surface_depth, a.wx.fog.current);
    r_sky_params_build(a.wx.precipitation.current, a.dim.has_atmosphere, a.wx.coverage.current, a.dim.cloud_coverage,
                       sky_fog, a.fog.distance_inv_range > 0.0f, &figures);
    for (int i = 0; i < 3; ++i) {
        p->sun_dir[i] = a.sun[i];
        p->sky_color[i] = a.wx.atmosphere_color.current[i];
        p->fog_color[i] = a.fog_color[i];
    }
    p->day_factor = a.day_factor;
    p->sky_state[0] = figures.precipitation;
    p->sky_state[1] = figures.atmosphere;
    p->sky_state[2] = figures.cloud_darkening;
    p->sky_state[3] = figures.horizon_fog;
    int32_t floor_y = 0;
    const bool floor_known = r_lod_floor_y_get(&floor_y);
    p->horizon_cut =
        r_horizon_dip(surface_depth, static_cast<float>(g_renderer.camera.position[1]), config_bool_get("graphics.lod"),
                      r_lod_far_plane(), floor_known, static_cast<float>(floor_y),
                      static_cast<int32_t>(config_int_get("graphics.render_distance")), g_renderer.camera_chunk[1]);
    // The sky's weather fog, and how much of it a look straight up crosses; none while the sky's fog is off.
    p->fog_amount = sky_fog;
    p->in_cloud = sky_fog > 0.0f ? a.fog.in_cloud : 0.0f;
    return true;
}
