/*
 * Gives Lua scripts an Actions.fire command that checks its arguments, runs the action through the
 * world service and returns whether the world changed. actions_commands_register has to run before
 * scripts can call it.
 */
#include "server/actions_bindings.h"

#include "console/console.h"
#include "content/actions.h"
#include "content/items.h"
#include "server/block_bindings.h"
#include "server/world_service.h"

#include <lua.hpp>

#include <cmath>

namespace {

int _actions_fire(lua_State *state) {
    const char *id = luaL_checkstring(state, 1);
    // luaL_error does not return, so each failed check ends the call before the world is touched.
    if (!actions_def_get(id)) {
        return luaL_error(state, "unknown action '%s'", id);
    }
    const double position[3] = {luaL_checknumber(state, 2), luaL_checknumber(state, 3), luaL_checknumber(state, 4)};
    int32_t cell[3];
    block_bindings_cell_check(state, "Actions.fire", position, cell);
    const int32_t x = cell[0], y = cell[1], z = cell[2];
    // Stays a double until the range check is done, since converting an out-of-range double to
    // uint16_t is undefined. Left out or nil means dimension 0.
    double dim = lua_isnoneornil(state, 5) ? 0.0 : luaL_checknumber(state, 5);
    // A number that is no dimension (NaN, a fraction, one past the 16-bit numbers) is refused, never cut to one.
    if (!(dim >= 0.0 && dim <= 65535.0 && dim == std::floor(dim))) {
        return luaL_error(state, "Actions.fire: the dimension must be a whole number from 0 to 65535");
    }
    const char *tool = lua_isnoneornil(state, 6) ? nullptr : luaL_checkstring(state, 6);
    if (tool && !items_def_get(tool)) {
        return luaL_error(state, "unknown tool item '%s'", tool);
    }
    // Tested right before firing, so a call made while the lock is held gets a Lua error and never
    // reaches the world service.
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
