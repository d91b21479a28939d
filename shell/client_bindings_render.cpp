// The client functions over the renderer's queries: build shapes, whether the world is shown, the GPU and renderer
// memory figures, the weather visuals and the distant-weather map (Weather.*), the climate at the camera, the
// crosshair's use actions and the mesher's light at a cell.
//
// The renderer's state belongs to the main thread while these functions run on a console session's worker: each
// function gathers what it needs into a plain record on the main thread (_client_bindings_on_main; inline when the
// session already runs there) and builds its Lua result afterwards on its own thread. Nothing raises a Lua error
// on the main thread. Without a main thread (a headless client) there is no renderer: the functions answer as
// without a render session. A call the main thread did not take in time raises an error naming the function
// instead: the answer "no session" would be wrong there.
#include "console/locale.h"
#include "console/lua_util.h"
#include "content/climates.h"
#include "render/lookat.h"
#include "render/renderer.h"
#include "shell/client_bindings_internal.h"
#include "world/climate.h"

#include <lua.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Divisor for the renderer's byte counts, which are cast to double first so that the fraction of a
// megabyte survives.
constexpr double MB = 1048576.0;
// Raised by the weather functions that need a camera or a player dimension and found none. It is
// passed through "%s", so its text is not read as a format.
constexpr const char *NO_SESSION = "no active world session";

// Turns a null string of a renderer record into an empty one, so a script finds a string in the
// field either way.
const char *_text(const char *s) {
    return s ? s : "";
}

// A locale key's text, or "" for none.
const char *_translated(const char *key) {
    // A null or empty key skips the lookup, and a lookup that returns null also ends as the empty
    // string. Callers can therefore pass a definition's optional text keys unchecked.
    const char *text = key && key[0] ? locale_get(key) : nullptr;
    return text ? text : "";
}

// For optional arguments: a missing or non-numeric value quietly gives the fallback instead of
// raising. Lua's number test also accepts numeric strings, so "0.5" counts as 0.5.
float _number_or(lua_State *L, int index, float fallback) {
    return lua_isnumber(L, index) ? static_cast<float>(lua_tonumber(L, index)) : fallback;
}

// ---- Client

int _build_shape_set(lua_State *L) {
    const lua_Integer id = luaL_checkinteger(L, 1);
    // Clamped rather than just cast, because a cast alone would wrap 300 to 44 and select another
    // shape; here 300 becomes 255 and -5 becomes 0.
    const uint8_t shape = static_cast<uint8_t>(id < 0 ? 0 : (id > 255 ? 255 : id));
    _client_bindings_on_main(L, "Client.buildShapeSet", [shape] { renderer_build_shape_set(shape); });
    return 0;
}

int _build_shape_get(lua_State *L) {
    // The answer when there is no main thread to ask: 0, the index of the full shape.
    uint8_t shape = 0;
    _client_bindings_on_main(L, "Client.buildShapeGet", [&shape] { shape = renderer_build_shape_get(); });
    lua_pushinteger(L, shape);
    return 1;
}

int _world_ready(lua_State *L) {
    bool ready = false;
    _client_bindings_on_main(L, "Client.worldReady", [&ready] { ready = renderer_world_ready(); });
    lua_pushboolean(L, ready);
    return 1;
}

// Whether the HUD shows the frame rate: asked for with Client.showFps(true), for this run only.
std::atomic<bool> g_show_fps{false};

int _show_fps(lua_State *L) {
    // No argument, or nil, only asks for the setting. Any other value must be a boolean: the type
    // check raises before the store, so a wrong argument leaves the setting as it was.
    if (!lua_isnoneornil(L, 1)) {
        luaL_checktype(L, 1, LUA_TBOOLEAN);
        g_show_fps.store(lua_toboolean(L, 1) != 0);
    }
    // Reads the flag again instead of returning the argument, so a change by another session just
    // before can show here. The flag is atomic because sessions run on worker threads of their
    // own.
    lua_pushboolean(L, g_show_fps.load());
    return 1;
}

int _gpu_stats(lua_State *L) {
    renderer_gpu_stats_t s{};
    bool ok = false;
    _client_bindings_on_main(L, "Client.gpuStats", [&] { ok = renderer_gpu_stats_get(&s); });
    // Covers both a missing main thread and a renderer without figures: the script gets nil, not a
    // table of zeros.
    if (!ok) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 32);
    console_lua_field_number(L, "cpu_frame", s.cpu_frame);
    // The frame time is in milliseconds, so 16.0 gives 62.5 frames per second. A time of zero
    // gives 0 and avoids the division.
    console_lua_field_number(L, "fps", s.cpu_frame > 0.0f ? 1000.0 / s.cpu_frame : 0.0);
    // Without valid GPU timings the pass fields are left out and read as nil, while the CPU time
    // and the scene figures below are still reported.
    if (s.valid) {
        // The names are matched to the zone values by position, so their order must follow the
        // renderer's zone order. A zone added to RENDERER_GPU_ZONES needs a name here, or its
        // pointer stays null.
        static const char *const zones[RENDERER_GPU_ZONES] = {"frame",      "shadow", "scene", "clouds",
                                                              "volumetric", "bloom",  "final"};
        for (uint32_t i = 0; i < RENDERER_GPU_ZONES; ++i) {
            console_lua_field_number(L, zones[i], s.zones[i]);
        }
    }
    console_lua_field_number(L, "chunks", s.chunks);
    console_lua_field_number(L, "mesh_backlog", s.mesh_backlog);
    console_lua_field_number(L, "width", s.width);
    console_lua_field_number(L, "height", s.height);
    console_lua_field_number(L, "msaa", s.msaa);
    console_lua_field_number(L, "msaa_max", s.msaa_max);
    console_lua_field_number(L, "scene_chunks", s.scene_chunks);
    console_lua_field_number(L, "scene_bricks", s.scene_bricks);
    console_lua_field_number(L, "scene_hidden", s.scene_hidden);
    console_lua_field_number(L, "scene_draws", s.scene_draws);
    console_lua_field_number(L, "scene_triangles", static_cast<double>(s.scene_triangles));
    // A shadow size of 0 leaves out the whole shadow group, so scripts must expect nil for these
    // keys.
    if (s.shadow_dim != 0) {
        console_lua_field_number(L, "shadow_dim", s.shadow_dim);
        console_lua_field_number(L, "shadow_extent", s.shadow_extent);
        console_lua_field_number(L, "shadow_chunks", s.shadow_chunks);
        console_lua_field_number(L, "shadow_draws", s.shadow_draws);
        console_lua_field_number(L, "shadow_triangles", static_cast<double>(s.shadow_triangles));
    }
    return 1;
}

// ---- Weather

int _weather_set(lua_State *L) {
    const std::string id = luaL_checkstring(L, 1);
    const float intensity = _number_or(L, 2, 1.0f);
    // Lifting the pin needs no renderer: without one there is nothing pinned.
    bool ok = id == "auto" || id == "clear";
    // When the call runs, the renderer's answer replaces the initial value of ok, for "auto" and
    // "clear" too. Without a main thread the initial value stands: lifting the pin succeeds and
    // every other id ends in the error below.
    _client_bindings_on_main(L, "Weather.set", [&] { ok = renderer_weather_override(id.c_str(), intensity); });
    if (!ok) {
        return luaL_error(L, "unknown weather '%s' (a ns:weather/x id, or clear/auto to resume)", id.c_str());
    }
    lua_pushboolean(L, true);
    return 1;
}

// Answers with a table even without a renderer: the record starts zeroed, so the numbers are then
// 0 and the texts empty. Scripts cannot use nil here to detect a missing world.
int _weather_get(lua_State *L) {
    renderer_wx_debug_t wx{};
    _client_bindings_on_main(L, "Weather.get", [&wx] { renderer_wx_debug_get(&wx); });
    // The record's field holds the index's bits: registry indices run up to 65535.
    const uint16_t weather = static_cast<uint16_t>(wx.weather);
    // Index 0 means no weather and is not looked up. That case and an index without a definition
    // both give an empty id and name.
    const weather_def_t *def = weather != 0 ? weather_def_by_id(weather) : nullptr;
    lua_createtable(L, 0, 14);
    console_lua_field_number(L, "intensity", wx.intensity);
    console_lua_field_number(L, "overlay", wx.overlay);
    console_lua_field_string(L, "id", def ? def->id : "");
    console_lua_field_string(L, "name", def ? _translated(def->name) : "");
    console_lua_field_number(L, "coverage", wx.coverage);
    console_lua_field_number(L, "fog", wx.fog);
    console_lua_field_number(L, "wind_speed", wx.wind_speed);
    console_lua_field_number(L, "wind_dir", wx.wind_dir);
    console_lua_field_number(L, "cloud_height", wx.cloud_height);
    console_lua_field_number(L, "cloud_thickness", wx.cloud_thickness);
    console_lua_field_number(L, "cloud_density", wx.cloud_density);
    console_lua_field_number(L, "cloud_wind_speed", wx.cloud_wind_speed);
    console_lua_field_number(L, "cloud_wind_dir", wx.cloud_wind_dir);
    lua_createtable(L, 0, 5);
    console_lua_field_number(L, "density", wx.volumetric_density);
    console_lua_field_number(L, "intensity", wx.volumetric_intensity);
    console_lua_field_string(L, "shader", _text(wx.volumetric_shader));
    console_lua_field_bool(L, "active", wx.volumetric_active != 0);
    // The colour list is set on the volumetric table and that table then on the result. Each
    // lua_setfield pops the value it stores, so the two calls must stay in this order, inner table
    // first.
    lua_createtable(L, 3, 0);
    for (int i = 0; i < 3; ++i) {
        lua_pushnumber(L, wx.volumetric_color[i]);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "color");
    lua_setfield(L, -2, "volumetric");
    return 1;
}

int _weather_strike(lua_State *L) {
    // The position is required and checked before the main thread is involved, so a bad argument
    // raises on the script's own thread. Colour and intensity fall back one by one: giving only
    // red keeps the default green and blue.
    const float pos[3] = {static_cast<float>(luaL_checknumber(L, 1)), static_cast<float>(luaL_checknumber(L, 2)),
                          static_cast<float>(luaL_checknumber(L, 3))};
    const float colour[3] = {_number_or(L, 4, 0.85f), _number_or(L, 5, 0.9f), _number_or(L, 6, 1.0f)};
    const float intensity = _number_or(L, 7, 1.0f);
    _client_bindings_on_main(L, "Weather.strike", [&] { renderer_lightning_strike(pos, colour, intensity); });
    // Returned without looking at whether the call ran, so true does not prove that a strike was
    // drawn; a client without a main thread answers the same.
    lua_pushboolean(L, true);
    return 1;
}

int _weather_map(lua_State *L) {
    const lua_Integer asked = lua_isnumber(L, 1) ? lua_tointeger(L, 1) : 12;
    // Clamped while still a lua_Integer, before narrowing, so a huge request becomes 47 instead of
    // wrapping. A missing or non-numeric radius gives 12.
    const int32_t radius = static_cast<int32_t>(asked < 1 ? 1 : (asked > 47 ? 47 : asked));
    std::string map;
    bool have_camera = false;
    _client_bindings_on_main(L, "Weather.map", [&] { have_camera = _client_bindings_weather_map(radius, &map); });
    if (!have_camera) {
        return luaL_error(L, "%s", NO_SESSION);
    }
    lua_pushlstring(L, map.data(), map.size());
    return 1;
}

int _weather_cell(lua_State *L) {
    // Both coordinates or none: a single argument is ignored and the camera's position is used.
    const bool given = lua_gettop(L) >= 2;
    double x = given ? luaL_checknumber(L, 1) : 0.0;
    double z = given ? luaL_checknumber(L, 2) : 0.0;
    // Given coordinates stand in for the camera, so the "no session" error is left for calls that
    // wanted the camera and found none. A given position without a renderer ends as nil through
    // found.
    bool have_camera = given;
    bool found = false;
    renderer_wx_cell_t cell{};
    // Camera and map cell are read in one main-thread call, so both belong to the same moment. The
    // position used is kept in x and z and returned to the script with the cell.
    _client_bindings_on_main(L, "Weather.cell", [&] {
        float camera[3];
        if (!given && renderer_camera_position_get(camera)) {
            have_camera = true;
            x = camera[0];
            z = camera[2];
        }
        found = have_camera && renderer_wx_cell_get(x, z, &cell);
    });
    if (!have_camera) {
        return luaL_error(L, "%s", NO_SESSION);
    }
    if (!found) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 9);
    console_lua_field_number(L, "coverage", cell.coverage);
    console_lua_field_number(L, "wetness", cell.wetness);
    console_lua_field_number(L, "thickness", cell.thickness);
    console_lua_field_number(L, "density", cell.density);
    console_lua_field_number(L, "altitude", cell.altitude);
    console_lua_field_number(L, "x", x);
    console_lua_field_number(L, "z", z);
    lua_pushinteger(L, cell.cell_x);
    lua_setfield(L, -2, "cell_x");
    lua_pushinteger(L, cell.cell_z);
    lua_setfield(L, -2, "cell_z");
    return 1;
}

int _weather_blob(lua_State *L) {
    const bool given = lua_gettop(L) >= 2;
    double x = given ? luaL_checknumber(L, 1) : 0.0;
    double z = given ? luaL_checknumber(L, 2) : 0.0;
    uint16_t dimension = 0;
    bool ok = false;
    _client_bindings_on_main(L, "Weather.blob", [&] {
        float camera[3];
        // The player's dimension is needed even when a position is given, because the blob is
        // looked up per dimension. Without it the function raises, unlike Weather.cell, which
        // answers nil for a given position.
        ok = renderer_player_dim_get(&dimension);
        if (ok && !given) {
            ok = renderer_camera_position_get(camera);
            x = camera[0];
            z = camera[2];
        }
    });
    if (!ok) {
        return luaL_error(L, "%s", NO_SESSION);
    }
    // Cells are 64 units wide, and floor keeps negative positions in the right one: 130 gives cell
    // 2 and -1 gives cell -1, where truncation would put -1 into cell 0.
    const int32_t cell_x = static_cast<int32_t>(std::floor(x / 64.0));
    const int32_t cell_z = static_cast<int32_t>(std::floor(z / 64.0));
    int32_t site_x = 0, site_z = 0;
    // The blob functions belong to the climate module, not the renderer, so they run here on the
    // script's thread with the dimension fetched above.
    climate_weather_blob(dimension, cell_x, cell_z, &site_x, &site_z);
    lua_createtable(L, 0, 3);
    lua_pushinteger(L, site_x);
    lua_setfield(L, -2, "x");
    lua_pushinteger(L, site_z);
    lua_setfield(L, -2, "z");
    lua_pushinteger(L, climate_weather_blob_cells(dimension));
    lua_setfield(L, -2, "cells");
    return 1;
}

// ---- Climate, Actions, block light

int _climate_get(lua_State *L) {
    int16_t climate = 0;
    renderer_wx_debug_t wx{};
    renderer_time_debug_t time{};
    bool have_time = false;
    _client_bindings_on_main(L, "Climate.get", [&] {
        // Only the climate index is wanted; the other outputs are passed as null. All three
        // queries share one main-thread call, so climate, weather and season are read together.
        renderer_climate_info_get(&climate, nullptr, nullptr, nullptr);
        renderer_wx_debug_get(&wx);
        have_time = renderer_time_debug_get(&time);
    });
    // The field holds the index's bits: registry indices run up to 65535.
    const climate_def_t *def = climates_def_by_id(static_cast<uint16_t>(climate));
    // Without time data, with no seasons or with a negative index there is no season: the two
    // numbers are then 0 and the texts empty.
    const bool season = have_time && time.season_count > 0 && time.season >= 0;
    lua_createtable(L, 0, 9);
    console_lua_field_string(L, "id", def ? def->id : "");
    console_lua_field_string(L, "name", def ? _translated(def->name) : "");
    console_lua_field_string(L, "description", def ? _translated(def->description) : "");
    console_lua_field_number(L, "pollution", wx.pollution);
    console_lua_field_number(L, "pollution_amount", wx.pollution_amount);
    // Shifted by one so that 0 can mean "none": the first season, index 0, is reported as 1, and
    // index 2 of 4 as 3.
    console_lua_field_number(L, "season", season ? time.season + 1 : 0);
    console_lua_field_number(L, "season_count", season ? time.season_count : 0);
    console_lua_field_string(L, "season_id", season ? _text(time.season_id) : "");
    console_lua_field_string(L, "season_name", season ? _translated(time.season_name) : "");
    return 1;
}

// Sets key to the index in Lua's counting, so 2 becomes 3. RENDERER_USE_NONE or an index at or
// past count sets nothing and the script reads nil; a number that is present therefore points at
// an element of "entries".
void _index_field(lua_State *L, const char *key, uint8_t index, uint8_t count) {
    if (index != RENDERER_USE_NONE && index < count) {
        lua_pushinteger(L, index + 1);
        lua_setfield(L, -2, key);
    }
}

int _actions_current(lua_State *L) {
    renderer_use_view_t view{};
    bool ok = false;
    _client_bindings_on_main(L, "Actions.current", [&] { ok = renderer_use_view_get(&view); });
    if (!ok) {
        lua_pushnil(L);
        return 1;
    }
    // Clamped to the size of the entry array before the index fields are written, so an index and
    // the list it points into are held to the same limit.
    const uint8_t count = view.count > RENDERER_USE_ENTRIES_MAX ? RENDERER_USE_ENTRIES_MAX : view.count;
    lua_createtable(L, 0, 5);
    _index_field(L, "primary", view.primary, count);
    _index_field(L, "selected", view.selected, count);
    _index_field(L, "holding", view.holding, count);
    console_lua_field_number(L, "progress", view.progress);
    lua_createtable(L, count, 0);
    static const char *const kinds[3] = {"action", "pickup", "god_break"};
    for (uint8_t i = 0; i < count; ++i) {
        const renderer_use_entry_t &entry = view.entries[i];
        lua_createtable(L, 0, 7);
        // A kind outside the name table is reported as "action" instead of being read past the
        // table's end.
        console_lua_field_string(L, "kind", entry.kind < 3 ? kinds[entry.kind] : "action");
        console_lua_field_string(L, "channel", entry.channel ? "use" : "primary");
        console_lua_field_string(L, "id", _text(entry.id));
        console_lua_field_string(L, "name_key", _text(entry.name_key));
        console_lua_field_string(L, "icon", _text(entry.icon));
        console_lua_field_number(L, "duration", entry.duration);
        console_lua_field_number(L, "cooldown", entry.cooldown);
        lua_rawseti(L, -2, i + 1);
    }
    lua_setfield(L, -2, "entries");
    return 1;
}

int _block_light(lua_State *L) {
    // Needs all three coordinates; with fewer, the arguments are ignored and the crosshair target
    // decides the cell.
    const bool given = lua_gettop(L) >= 3;
    int32_t cell[3] = {0, 0, 0};
    if (given) {
        for (int i = 0; i < 3; ++i) {
            const lua_Integer v = luaL_checkinteger(L, i + 1);
            // Out-of-range coordinates stop at the 32-bit limits instead of wrapping to another
            // cell.
            cell[i] = static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : v));
        }
    }
    uint8_t rgb[3] = {0, 0, 0}, sky = 0;
    bool ok = false;
    _client_bindings_on_main(L, "Client.blockLight", [&] {
        if (!given) {
            lookat_block_event_t target{};
            if (!lookat_current_get(&target)) {
                // Leaves only the lambda. With nothing under the crosshair ok stays false and the
                // script gets nil.
                return;
            }
            // Passes the address of x as an array of three, so x, y and z must stay adjacent
            // 32-bit fields of the event in this order. The light is read in the cell before the
            // hit face, not in the target block itself.
            _client_bindings_face_cell(&target.x, target.face, cell);
        }
        ok = renderer_block_light_get(cell[0], cell[1], cell[2], rgb, &sky);
    });
    if (!ok) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 4);
    console_lua_field_number(L, "r", rgb[0]);
    console_lua_field_number(L, "g", rgb[1]);
    console_lua_field_number(L, "b", rgb[2]);
    console_lua_field_number(L, "sky", sky);
    return 1;
}

} // namespace

// Does not return: luaL_error unwinds to the script's protected call. It is raised after the wait
// has ended and on the script's own thread, so code after _client_bindings_on_main never sees a
// call that was not taken.
int _client_bindings_not_taken(lua_State *L, const char *name) {
    return luaL_error(L, "%s: the game was busy and did not take the call", name);
}

bool _client_bindings_weather_map(int32_t radius, std::string *out) {
    float camera[3];
    if (!renderer_camera_position_get(camera)) {
        return false;
    }
    // Clamped here as well as in the script function, because this function can be called
    // directly; the reserve and both loops rely on the range.
    radius = radius < 1 ? 1 : (radius > 47 ? 47 : radius);
    // The cell under the camera, in cells of 64 units. Floor matters west and north of the origin:
    // a camera at -10 is in cell -1, not 0.
    const int64_t cx = static_cast<int64_t>(std::floor(camera[0] / 64.0));
    const int64_t cz = static_cast<int64_t>(std::floor(camera[2] / 64.0));
    out->clear();
    // One row holds 2 * radius + 1 glyphs and a newline, and there are 2 * radius + 1 rows: radius
    // 12 gives 25 rows of 26 characters, 650 in all.
    out->reserve(static_cast<size_t>((2 * radius + 2) * (2 * radius + 1)));
    // Rows run from -z to +z and columns from -x to +x, so the camera's cell is in the middle of
    // the text.
    for (int32_t dz = -radius; dz <= radius; ++dz) {
        for (int32_t dx = -radius; dx <= radius; ++dx) {
            // The camera's own cell is drawn as '@' without a lookup, so its coverage cannot be
            // read from the map.
            if (dx == 0 && dz == 0) {
                out->push_back('@');
                continue;
            }
            float coverage = 0.0f, wetness = 0.0f;
            // Negative cell numbers are passed as their unsigned 32-bit bits, so cell -1 goes in
            // as 4294967295.
            if (!renderer_wx_map_cell_get(static_cast<uint32_t>(cx + dx), static_cast<uint32_t>(cz + dz), &coverage,
                                          &wetness, nullptr, nullptr)) {
                // A cell without data becomes a space, distinct from the '.' of a known but nearly
                // clear cell, and the columns stay aligned.
                out->push_back(' ');
                continue;
            }
            out->push_back(_client_bindings_weather_glyph(coverage, wetness));
        }
        out->push_back('\n');
    }
    return true;
}

char _client_bindings_weather_glyph(float coverage, float wetness) {
    // Adding 0.5 before the cast rounds to the nearest ninth: 0.5 gives 4.5 + 0.5 = 5, shown as
    // '5' or, when wet, 'E', while 0.04 gives 0.86, cut to 0 and shown as '.'. Wetness has no
    // effect on '.'.
    const int32_t g = static_cast<int32_t>(coverage * 9.0f + 0.5f);
    if (g <= 0) {
        return '.';
    }
    const int32_t rank = g > 9 ? 9 : g;
    return wetness > 0.25f ? static_cast<char>('A' + rank - 1) : static_cast<char>('0' + rank);
}

// Steps one cell out of the target through its face: target (10, 64, -3) with face 4 gives (9, 64,
// -3). A face number of 6 or more is treated as 1, the cell above.
void _client_bindings_face_cell(const int32_t target[3], uint8_t face, int32_t out[3]) {
    static const int32_t offsets[6][3] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};
    const int32_t *d = face < 6 ? offsets[face] : offsets[1];
    for (int i = 0; i < 3; ++i) {
        out[i] = target[i] + d[i];
    }
}

void _client_bindings_memory_renderer(lua_State *L) {
    renderer_memory_stats_t m{};
    bool ok = false;
    _client_bindings_on_main(L, "Client.memory", [&] { ok = renderer_memory_stats_get(&m); });
    if (!ok) {
        // Returns with the stack untouched, so the caller's table simply lacks the "renderer" key.
        return;
    }
    lua_createtable(L, 0, 10);
    console_lua_field_number(L, "slots", m.slots);
    console_lua_field_number(L, "brick_cache", static_cast<double>(m.brick_cache) / MB);
    console_lua_field_number(L, "gpu_mesh", static_cast<double>(m.gpu_mesh) / MB);
    console_lua_field_number(L, "gpu_mesh_buffers", m.gpu_mesh_buffers);
    console_lua_field_number(L, "pending_free", static_cast<double>(m.pending_free) / MB);
    console_lua_field_number(L, "jobs_in_flight", m.jobs_in_flight);
    console_lua_field_number(L, "lod_cache", static_cast<double>(m.lod_cache) / MB);
    console_lua_field_number(L, "lod_cache_budget", static_cast<double>(m.lod_cache_budget) / MB);
    console_lua_field_number(L, "vma_vram", static_cast<double>(m.vma_vram) / MB);
    console_lua_field_number(L, "vma_host", static_cast<double>(m.vma_host) / MB);
    // Pops the new table into the caller's, leaving that one on top again as it was on entry.
    lua_setfield(L, -2, "renderer");
}

void _client_bindings_shapes_register(bool *ok) {
    _client_bindings_add("Client", "buildShapeSet", _build_shape_set,
                         "Client.buildShapeSet(id): the active hand's build shape (a shape index; 0 = full)", ok);
    _client_bindings_add("Client", "buildShapeGet", _build_shape_get,
                         "Client.buildShapeGet(): the active hand's build shape index", ok);
}

void _client_bindings_ready_register(bool *ok) {
    _client_bindings_add("Client", "worldReady", _world_ready,
                         "Client.worldReady(): true once the render session is up and the terrain under the camera "
                         "is meshed",
                         ok);
}

// Called from the statistics registration of the cell bindings, not from the render registration
// below; adding it there too would register both names twice.
void _client_bindings_gpu_stats_register(bool *ok) {
    _client_bindings_add("Client", "gpuStats", _gpu_stats,
                         "Client.gpuStats(): per-pass GPU ms { frame, shadow, scene, clouds, volumetric, bloom, final "
                         "} + scene load { scene_chunks, scene_bricks, scene_hidden, scene_draws, scene_triangles } + "
                         "shadow load { shadow_dim, shadow_extent, chunks, shadow_chunks, shadow_draws, "
                         "shadow_triangles }",
                         ok);
    _client_bindings_add("Client", "showFps", _show_fps,
                         "Client.showFps([shown]): show the frame rate on the HUD (true) or not (false); returns "
                         "whether it is shown",
                         ok);
}

// The calls share one ok flag and none depends on the one before, so a failed registration is
// recorded while the remaining functions are still registered.
void _client_bindings_render_register(bool *ok) {
    _client_bindings_add("Weather", "set", _weather_set,
                         "Weather.set(id[, intensity]): pin client weather to a ns:weather/x definition (clear/auto "
                         "resumes sync)",
                         ok);
    _client_bindings_add("Weather", "get", _weather_get,
                         "Weather.get(): current weather { intensity, overlay, id, name, coverage, fog, wind_speed, "
                         "wind_dir, cloud_height, cloud_thickness, cloud_density, cloud_wind_speed, cloud_wind_dir, "
                         "volumetric }",
                         ok);
    _client_bindings_add("Weather", "strike", _weather_strike,
                         "Weather.strike(x, y, z[, r, g, b[, intensity]]): flash a local lightning strike "
                         "(render-only)",
                         ok);
    _client_bindings_add("Weather", "map", _weather_map,
                         "Weather.map([radius=12]): ASCII coverage map of the synced distant weather around the "
                         "camera ('.'-9, wet cells A-I, '@' = you)",
                         ok);
    _client_bindings_add("Weather", "cell", _weather_cell,
                         "Weather.cell([x, z]): the distant-weather map cell the cloud deck reads there (camera's by "
                         "default) — { coverage, wetness, thickness, density, altitude, x, z, cell_x, cell_z } or nil "
                         "outside the map",
                         ok);
    _client_bindings_add("Weather", "blob", _weather_blob,
                         "Weather.blob([x, z]): the weather blob over a position (camera's by default) — { x, z (site, "
                         "in climate cells), cells }",
                         ok);
    _client_bindings_add("Climate", "get", _climate_get,
                         "Climate.get(): the climate cell under the camera { id, name, description }", ok);
    _client_bindings_add("Actions", "current", _actions_current,
                         "Actions.current(): the crosshair use-action list { selected, progress, entries } or nil", ok);
    _client_bindings_add("Client", "blockLight", _block_light,
                         "Client.blockLight([x, y, z]): the mesher's light at a cell (crosshair target by default) — "
                         "{ r, g, b, sky } levels 0..15, or nil",
                         ok);
}
