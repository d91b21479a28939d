/*
 * Each function here is a Lua native: it checks its arguments on the Lua stack, asks the input
 * layer, renderer, look-at tracker, graphics or screenshot code, then pushes its result and
 * returns how many values it pushed. State owned by the main thread is reached through
 * _client_bindings_on_main, whose closure fills locals of the calling function. The Lua state is
 * used outside those closures only, so tables are built and errors raised on the calling thread.
 * gui_bindings_register names the functions to the console registry.
 */
#include "shell/gui_bindings.h"

#include "client/graphics.h"
#include "client/input.h"
#include "client/screenshot.h"
#include "client/vulkan.h"
#include "console/console_session.h"
#include "console/lua_util.h"
#include "content/blocks.h"
#include "engine/config.h"
#include "render/lookat.h"
#include "render/renderer.h"
#include "shell/client_bindings_internal.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>

namespace {

// ---- Input: the main thread changes the action table (presses, releases, wheel steps, a rebind's capture)
// only under the input layer's mutex, and every input call takes it, so these functions call the layer
// directly from any session's thread. That also keeps them working where no main thread pumps calls.

// The action index of the id at index 1; raises for an unknown id.
uint32_t _action(lua_State *L) {
    const char *id = luaL_checkstring(L, 1);
    const uint32_t index = input_action_by_id(id);
    // The lookup reports an unknown id as a value of INPUT_ACTION_MAX or more. luaL_error does not
    // return, so a caller always gets an index inside the action table.
    if (index >= INPUT_ACTION_MAX) {
        luaL_error(L, "unknown input action '%s'", id);
    }
    return index;
}

int _list_actions(lua_State *L) {
    // Copied, not pointed at: the graphics shutdown clears the table while a script may still run.
    char ids[INPUT_ACTION_MAX][INPUT_ACTION_ID_MAX + 1];
    const uint32_t count = input_action_ids_copy(ids, INPUT_ACTION_MAX);
    lua_createtable(L, static_cast<int>(count), 0);
    // Lua arrays start at 1, so ids[0] lands in slot 1. lua_rawseti pops the string it stores,
    // which leaves the table on top for the next round and for the return.
    for (uint32_t i = 0; i < count; ++i) {
        lua_pushstring(L, ids[i]);
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int _get_binding(lua_State *L) {
    const char *label = input_action_binding_name(_action(L));
    // An action without a label gives an empty string, so a script can use the result as text
    // without a nil test.
    lua_pushstring(L, label ? label : "");
    return 1;
}

int _set_binding(lua_State *L) {
    const uint32_t index = _action(L);
    // An unknown action or a missing token raises an error, but a token the input layer refuses
    // only gives false, so scripts must test the result.
    lua_pushboolean(L, input_binding_set(index, luaL_checkstring(L, 2)));
    return 1;
}

int _is_pressed(lua_State *L) {
    lua_pushboolean(L, input_action_active(_action(L)));
    return 1;
}

int _rebind(lua_State *L) {
    // Only starts the capture and returns nothing: the key is taken later, on the main thread, so
    // a script that reads the binding straight afterwards may still see the old one.
    input_rebind_begin(_action(L));
    return 0;
}

// The block's locale key: "ns:blocks.path" for "ns:path", the id itself without a namespace.
void _block_name_key(const char *id, char *out, size_t capacity) {
    const char *colon = strchr(id, ':');
    if (colon) {
        // The first colon splits the id: for "base:stone" the precision is 4, which prints "base",
        // and the result is "base:blocks.stone". snprintf cuts a key that does not fit and still
        // ends it with a zero.
        snprintf(out, capacity, "%.*s:blocks.%s", static_cast<int>(colon - id), id, colon + 1);
    } else {
        snprintf(out, capacity, "%s", id);
    }
}

// ---- Camera: the renderer's camera belongs to the main thread; each function reads or requests there. Without a
// camera the getters answer nil and the setters raise NO_SESSION; a call the main thread did not take in time
// raises its own error (_client_bindings_on_main), so that a busy game is not taken for a missing camera.

constexpr const char *NO_SESSION = "no active world session";

int _camera_get_position(lua_State *L) {
    float position[3];
    uint16_t dimension = 0;
    bool ok = false;
    _client_bindings_on_main(L, "Camera.getPosition", [&] {
        ok = renderer_camera_position_get(position);
        // Read in the same main-thread call as the position, so that both describe the same
        // moment. A missing dimension becomes 0 and does not spoil a valid position.
        if (ok && !renderer_player_dim_get(&dimension)) {
            dimension = 0;
        }
    });
    if (!ok) {
        lua_pushnil(L);
        return 1;
    }
    console_lua_pos_push(L, position[0], position[1], position[2], dimension);
    return 1;
}

int _camera_get_direction(lua_State *L) {
    float forward[3], yaw = 0.0f, pitch = 0.0f;
    bool ok = false;
    _client_bindings_on_main(L, "Camera.getDirection",
                             [&] { ok = renderer_camera_direction_get(forward, &yaw, &pitch); });
    if (!ok) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 5);
    console_lua_field_number(L, "x", forward[0]);
    console_lua_field_number(L, "y", forward[1]);
    console_lua_field_number(L, "z", forward[2]);
    console_lua_field_number(L, "pitch", pitch);
    console_lua_field_number(L, "yaw", yaw);
    return 1;
}

int _camera_get_fov(lua_State *L) {
    // Comes from the setting and not from the renderer, so it needs no main-thread call and has a
    // number to give even when there is no camera.
    lua_pushnumber(L, config_float_get("graphics.fov"));
    return 1;
}

int _camera_set_position(lua_State *L) {
    double xyz[3];
    uint16_t ignored_dimension = 0;
    // The position helper also reads a dimension, which is dropped here: the camera moves within
    // the dimension it is in. A table from Camera.getPosition can therefore be passed back
    // unchanged.
    if (!console_lua_pos_get(L, 1, xyz, &ignored_dimension)) {
        return luaL_argerror(L, 1, "position {x,y,z} expected");
    }
    // Lua numbers are doubles and the renderer takes floats, so far from the origin the stored
    // position is rounded to the nearest float.
    const float position[3] = {static_cast<float>(xyz[0]), static_cast<float>(xyz[1]), static_cast<float>(xyz[2])};
    bool ok = false;
    _client_bindings_on_main(L, "Camera.setPosition", [&] { ok = renderer_camera_position_set(position); });
    if (!ok) {
        return luaL_error(L, "%s", NO_SESSION);
    }
    return 0;
}

// A number field of the table at index 1.
bool _number_field(lua_State *L, const char *key, float *out) {
    lua_getfield(L, 1, key);
    // Tests the exact type, because lua_isnumber would also accept a string such as "90". When the
    // field is missing or not a number, out keeps its old value, which _camera_set_direction
    // relies on for its defaults.
    const bool is_number = lua_type(L, -1) == LUA_TNUMBER;
    if (is_number) {
        *out = static_cast<float>(lua_tonumber(L, -1));
    }
    lua_pop(L, 1);
    return is_number;
}

int _camera_set_direction(lua_State *L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    float yaw = 0.0f, pitch = 0.0f;
    bool have_camera = false, locked = false;
    _client_bindings_on_main(L, "Camera.setDirection", [&] {
        // Loads the current angles as defaults for a table that names only one of them: with the
        // camera at yaw 30 and pitch 10, {yaw=90} turns it to yaw 90 and pitch 10. The lock is
        // read in the same call, so both answers belong together.
        have_camera = renderer_camera_direction_get(nullptr, &yaw, &pitch);
        locked = have_camera && renderer_camera_lock_get();
    });
    if (!have_camera) {
        return luaL_error(L, "%s", NO_SESSION);
    }
    // Tested after the camera, so that a missing session is reported as such and not as an
    // unlocked camera.
    if (!locked) {
        return luaL_error(L, "camera not locked (Camera.setLock(true) first)");
    }
    // Both fields are read before the test below. Joining the calls with || would skip pitch
    // whenever yaw is present.
    const bool has_yaw = _number_field(L, "yaw", &yaw);
    const bool has_pitch = _number_field(L, "pitch", &pitch);
    bool ok = false;
    // One angle is enough to choose this branch, and x, y and z are then ignored. The table from
    // Camera.getDirection holds both forms, so passing it back uses its angles.
    if (has_yaw || has_pitch) {
        _client_bindings_on_main(L, "Camera.setDirection",
                                 [&] { ok = renderer_camera_direction_set(nullptr, yaw, pitch); });
        if (!ok) {
            return luaL_error(L, "%s", NO_SESSION);
        }
        return 0;
    }
    float dir[3];
    // The vector form needs all three components: {x=0,y=1} raises the argument error, since a
    // missing one has no default.
    if (!_number_field(L, "x", &dir[0]) || !_number_field(L, "y", &dir[1]) || !_number_field(L, "z", &dir[2])) {
        return luaL_argerror(L, 1, "{x,y,z} or {pitch,yaw} expected");
    }
    _client_bindings_on_main(L, "Camera.setDirection", [&] { ok = renderer_camera_direction_set(dir, 0.0f, 0.0f); });
    // The camera was found at the start of this function, so a refusal at this point is reported
    // as a fault of the vector.
    if (!ok) {
        return luaL_argerror(L, 1, "zero-length direction");
    }
    return 0;
}

int _camera_set_lock(lua_State *L) {
    // The strict type check matters because Lua treats every value except nil and false as true:
    // without it, Camera.setLock(0) would lock the camera.
    luaL_checktype(L, 1, LUA_TBOOLEAN);
    const bool lock = lua_toboolean(L, 1) != 0;
    bool ok = false;
    _client_bindings_on_main(L, "Camera.setLock", [&] { ok = renderer_camera_lock_set(lock); });
    if (!ok) {
        return luaL_error(L, "%s", NO_SESSION);
    }
    return 0;
}

int _camera_get_lock(lua_State *L) {
    bool locked = false;
    _client_bindings_on_main(L, "Camera.getLock", [&] { locked = renderer_camera_lock_get(); });
    // Pushes a boolean in every case; unlike the position and direction getters, this one has no
    // nil answer.
    lua_pushboolean(L, locked);
    return 1;
}

// ---- LookAt: the tracker's state belongs to the main thread as well.

int _get_target(lua_State *L) {
    lookat_block_event_t block{};
    lookat_player_event_t player{};
    bool have_block = false, have_player = false;
    uint16_t dimension = 0;
    _client_bindings_on_main(L, "LookAt.getTarget", [&] {
        // A block wins over a player: the player is asked for only when there is no current block.
        // Both records are copied out here, so the tables below are built without touching the
        // tracker again.
        have_block = lookat_current_get(&block);
        have_player = !have_block && lookat_current_player_get(&player);
        if (!renderer_player_dim_get(&dimension)) {
            dimension = 0;
        }
    });
    if (have_block) {
        const block_def_t *def = blocks_def_by_id(block.block);
        // A block number without a definition or id still gives a full table, with empty strings
        // for the id and the name.
        const char *id = def && def->id ? def->id : "";
        char name[128];
        // The script gets a locale key as the name, not translated text.
        _block_name_key(id, name, sizeof(name));
        lua_createtable(L, 0, 7);
        console_lua_field_string(L, "type", "block");
        // Pushes the position table on top of the result table, which is why the result is at -2
        // when the field is set.
        console_lua_pos_push(L, block.x, block.y, block.z, dimension);
        lua_setfield(L, -2, "pos");
        console_lua_field_number(L, "distance", block.distance);
        console_lua_field_string(L, "name", name);
        console_lua_field_string(L, "id", id);
        console_lua_field_number(L, "def", block.block);
        console_lua_field_number(L, "face", block.face);
        return 1;
    }
    // A player target carries only type, distance and name, so scripts must look at type before
    // they read pos or id.
    if (have_player) {
        lua_createtable(L, 0, 3);
        console_lua_field_string(L, "type", "player");
        console_lua_field_number(L, "distance", player.distance);
        console_lua_field_string(L, "name", player.name);
        return 1;
    }
    lua_pushnil(L);
    return 1;
}

int _lookat_clear(lua_State *L) {
    _client_bindings_on_main(L, "LookAt.clear", [] { lookat_clear(); });
    return 0;
}

// ---- Client.gpu: the graphics object and its Vulkan context are the main thread's (made and destroyed
// there), so the chosen device is copied there into a plain record.

struct _gpu_record_t {
    vk_gpu_info_t gpu;
    uint64_t vram_bytes;
    uint64_t vram_host_visible_bytes;
    uint32_t gpu_count;
};

int _gpu(lua_State *L) {
    _gpu_record_t r{};
    bool have = false;
    _client_bindings_on_main(L, "Client.gpu", [&] {
        graphics_t *graphics = graphics_get();
        const vk_context_t *vk = graphics ? graphics_vk_get(graphics) : nullptr;
        // No graphics object, no Vulkan context and no chosen device all end in the same nil
        // answer.
        if (vk && vk->chosen_gpu) {
            r.gpu = *vk->chosen_gpu;
            r.vram_bytes = vk->vram_bytes;
            r.vram_host_visible_bytes = vk->vram_host_visible_bytes;
            r.gpu_count = vk->gpu_count;
            have = true;
        }
    });
    if (!have) {
        lua_pushnil(L);
        return 1;
    }
    const vk_gpu_info_t *gpu = &r.gpu;
    char api[32];
    // Vulkan packs the version as 7 bits of major from bit 22, 10 bits of minor from bit 12 and 12
    // bits of patch; the mask on the major number drops the variant bits above it. For example
    // 4206842 gives "1.3.250".
    snprintf(api, sizeof(api), "%u.%u.%u", (gpu->api_version >> 22) & 0x7Fu, (gpu->api_version >> 12) & 0x3FFu,
             gpu->api_version & 0xFFFu);
    lua_createtable(L, 0, 8);
    console_lua_field_string(L, "name", gpu->name);
    console_lua_field_string(L, "type", vk_gpu_type_name(gpu->type));
    console_lua_field_number(L, "vendor_id", gpu->vendor_id);
    console_lua_field_number(L, "device_id", gpu->device_id);
    console_lua_field_string(L, "api", api);
    // Integer division drops any part of a mebibyte: 8589934592 bytes give 8192.
    console_lua_field_number(L, "vram_mb", static_cast<double>(r.vram_bytes / 1048576));
    console_lua_field_number(L, "vram_host_visible_mb", static_cast<double>(r.vram_host_visible_bytes / 1048576));
    console_lua_field_number(L, "count", r.gpu_count);
    return 1;
}

int _screenshot(lua_State *L) {
    // A missing argument reads as false, so plain Screenshot.take() keeps the UI in the picture.
    const bool hide_ui = lua_toboolean(L, 1) != 0;
    // An inline session runs on the main thread, which draws the frame the capture waits for: it only queues.
    const bool wait = !console_lua_session_inline(L);
    char name[64] = "";
    char error[128] = "";
    if (!screenshot_take(hide_ui, wait, name, sizeof(name), error, sizeof(error))) {
        return luaL_error(L, "Screenshot.take: %s", error);
    }
    lua_pushstring(L, name);
    return 1;
}

} // namespace

bool gui_bindings_register(void) {
    // Every add call gets the address of this one flag, and none is skipped after a failure, so
    // one bad registration does not cost the others.
    bool ok = true;
    auto add = [&ok](const char *module, const char *name, console_native_fn fn, const char *help) {
        _client_bindings_add(module, name, fn, help, &ok);
    };
    add("Input", "listActions", _list_actions, "Input.listActions(): array of action ids");
    add("Input", "getBinding", _get_binding, "Input.getBinding(action): the human label of an action's binding");
    add("Input", "setBinding", _set_binding, "Input.setBinding(action, token): bind an action to a key/button token");
    add("Input", "isPressed", _is_pressed, "Input.isPressed(action): whether the action is currently held");
    add("Input", "rebind", _rebind, "Input.rebind(action): capture the next key/button into the action");
    add("Camera", "getPosition", _camera_get_position, "Camera.getPosition(): the eye position {x,y,z,dim} or nil");
    add("Camera", "getDirection", _camera_get_direction, "Camera.getDirection(): {x,y,z,pitch,yaw} or nil");
    add("Camera", "getFOV", _camera_get_fov, "Camera.getFOV(): field of view in degrees");
    add("Camera", "setPosition", _camera_set_position,
        "Camera.setPosition({x,y,z}): move the camera's eye (no dim); unlocked, it snaps back once the player moves");
    add("Camera", "setDirection", _camera_set_direction,
        "Camera.setDirection({x,y,z,pitch,yaw}): turn a LOCKED camera (yaw/pitch degrees win over the vector)");
    add("Camera", "setLock", _camera_set_lock,
        "Camera.setLock(bool): pin the camera — stops following the player, input can't move it");
    add("Camera", "getLock", _camera_get_lock, "Camera.getLock(): whether the camera is locked");
    add("LookAt", "getTarget", _get_target, "LookAt.getTarget(): the crosshair target (type block/player/none)");
    add("LookAt", "clear", _lookat_clear, "LookAt.clear(): reset the look-at target tracking");
    add("Client", "gpu", _gpu,
        "Client.gpu(): the chosen device { name, type, vendor_id, device_id, api, vram_mb, vram_host_visible_mb, "
        "count } or nil");
    add("Screenshot", "take", _screenshot,
        "Screenshot.take([hide_ui]): save the screen as screenshots/<time>.png (metadata JSON inside); returns the "
        "path");
    return ok;
}
