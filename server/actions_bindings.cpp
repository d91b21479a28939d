#include "server/actions_bindings.h"

#include "console/console.h"
#include "content/actions.h"
#include "content/items.h"
#include "server/world_service.h"

#include <lua.hpp>

#include <cmath>

namespace {

// A required whole number in the int32 range; Lua's argument error otherwise.
int32_t _check_cell(lua_State *state, int index) {
    double value = luaL_checknumber(state, index);
    if (!(value >= -2147483648.0 && value <= 2147483647.0)) {
        luaL_argerror(state, index, "cell coordinate out of range");
    }
    return static_cast<int32_t>(std::floor(value));
}

int _actions_fire(lua_State *state) {
    const char *id = luaL_checkstring(state, 1);
    if (!actions_def_get(id)) {
        return luaL_error(state, "unknown action '%s'", id);
    }
    int32_t x = _check_cell(state, 2);
    int32_t y = _check_cell(state, 3);
    int32_t z = _check_cell(state, 4);
    double dim = lua_isnoneornil(state, 5) ? 0.0 : luaL_checknumber(state, 5);
    const char *tool = lua_isnoneornil(state, 6) ? nullptr : luaL_checkstring(state, 6);
    if (tool && !items_def_get(tool)) {
        return luaL_error(state, "unknown tool item '%s'", tool);
    }
    if (!(dim >= 0.0 && dim <= 65535.0)) {
        lua_pushboolean(state, 0);
        return 1;
    }
    if (world_service_lock_held()) {
        return luaL_error(state, WORLD_SERVICE_LOCK_HELD_ERROR, "Actions.fire");
    }
    bool changed = world_service_action_fire(static_cast<uint16_t>(dim), id, x, y, z, tool);
    lua_pushboolean(state, changed ? 1 : 0);
    return 1;
}

} // namespace

bool actions_commands_register(void) {
    return console_command_register("Actions", "fire", _actions_fire, nullptr,
                                    "Actions.fire(id, x, y, z[, dim[, tool]]): attempt the action at a cell, as if "
                                    "holding the tool item; true when it changed the world");
}
