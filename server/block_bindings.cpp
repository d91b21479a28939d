/*
 * Builds the Lua table that describes one world cell and supplies the methods scripts call on it.
 * block_bindings_push copies the cell's state into plain fields and attaches the functions, so the
 * fields are a snapshot while each method goes back to the world service. A method starts in
 * _cell, which takes the position from the table's "pos" and refuses to go on while the world lock
 * is held, then checks its other arguments and makes its service call. No state is kept here
 * between calls: the table itself carries the position. Scripts see temperatures in Celsius, the
 * service kelvin, and bad arguments end in a Lua error, which does not return to the caller.
 */
#include "server/block_bindings.h"

#include "console/lua_util.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/names.h"
#include "content/registry.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "net/packet.h"
#include "server/lua_json.h"
#include "server/world_service.h"
#include "world/dimension.h"
#include "world/physics.h"
#include "world/player_move.h"
#include "world/worlds.h"

#include "rapidjson/writer.h"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Height slots of a layered cell, each 16 of the cell's 256 height units.
constexpr int _SLOTS = 16;
// Entries setGases takes at most.
constexpr int _GASES_MAX = 16;
// Tags listed at most.
constexpr uint32_t _TAGS_MAX = 32;

// Indexed by the phase number of the cell data: 0, 1 and 2. The order must stay in step with the
// numbers written in _b_set_gases and compared in block_bindings_push.
const char *const _PHASES[3] = {"solid", "liquid", "gas"};

// A phase number above 2 reads as "solid", so the array is not indexed past its end.
const char *_phase_text(uint32_t phase) {
    return _PHASES[phase < 3 ? phase : 0];
}

// Falls back to "base:void" for an index without a definition or a definition without an id, so
// the id fields built from it are always strings.
const char *_block_id(uint32_t index) {
    const block_def_t *def = blocks_def_by_id(index);
    return def && def->id ? def->id : "base:void";
}

// Must run before the first world service call of an operation. _cell does it for the methods and
// block_bindings_push does it for itself; the operation name ends up in the error text.
void _lock_check(lua_State *state, const char *operation) {
    if (world_service_lock_held()) {
        luaL_error(state, WORLD_SERVICE_LOCK_HELD_ERROR, operation);
    }
}

// Raises the error of a position the world does not have.
void _position_error(lua_State *state, const char *function, console_lua_pos_status_t status) {
    // Statuses other than the three tested here raise nothing, and the function then returns.
    // Callers depend on this, as they pass the status on without looking at it first.
    if (status == CONSOLE_LUA_POS_NOT_FINITE) {
        luaL_error(state, "%s: the position is not a finite number", function);
    } else if (status == CONSOLE_LUA_POS_OUTSIDE) {
        // Lua's own formatter knows no field widths or precisions.
        char message[160];
        snprintf(message, sizeof(message),
                 "%s: the position is outside the world (more than %.0f blocks from the origin)", function,
                 PLAYER_MOVE_COORD_MAX);
        // The finished text goes through "%s" so that a percent sign inside it is not taken as a
        // format.
        luaL_error(state, "%s", message);
    } else if (status == CONSOLE_LUA_POS_BAD_DIMENSION) {
        luaL_error(state, "%s: the position's dimension is not a whole number from 0 to 65535", function);
    }
}

// Raises "<function>: <what> N is not in this world (it has dimensions 0 to M)" unless the open world has
// dimension N.
void _dimension_error(lua_State *state, const char *function, const char *what, uint32_t dimension) {
    const world_entry_t *world = worlds_get();
    // No open world, or one without a dimension array, counts as zero dimensions, so every number
    // is refused. With three dimensions, 2 passes and 3 raises "it has dimensions 0 to 2". The
    // zero case has its own message below, which also keeps count - 1 from wrapping around.
    const uint64_t count = world && world->dims ? world->dim_count : 0;
    if (dimension < count) {
        return;
    }
    char message[192];
    if (count == 0) {
        snprintf(message, sizeof(message), "%s: %s %u is not in this world (no world is open)", function, what,
                 dimension);
    } else {
        snprintf(message, sizeof(message), "%s: %s %u is not in this world (it has dimensions 0 to %llu)", function,
                 what, dimension, static_cast<unsigned long long>(count - 1));
    }
    luaL_error(state, "%s", message);
}

// The cell a method acts on, from the object's "pos"; raises "<method>: block has no position".
struct _cell_t {
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
};

// Reads "pos" anew on each call, so a script that changes the field makes the next method act on
// the new cell. A missing or malformed position leaves ok false and gives the "no position" error;
// one that is well formed but outside the world raises inside block_bindings_cell_arg. The lock
// test comes last, so a returned cell has passed both.
_cell_t _cell(lua_State *state, const char *method) {
    _cell_t cell = {0, 0, 0, 0};
    bool ok = false;
    if (lua_istable(state, 1)) {
        lua_getfield(state, 1, "pos");
        int32_t xyz[3];
        ok = block_bindings_cell_arg(state, -1, method, xyz, &cell.dim);
        // Restores the stack, so that the methods find their own arguments at the indexes they
        // expect.
        lua_pop(state, 1);
        if (ok) {
            cell.x = xyz[0];
            cell.y = xyz[1];
            cell.z = xyz[2];
        }
    }
    if (!ok) {
        luaL_error(state, "%s: block has no position", method);
    }
    _lock_check(state, method);
    return cell;
}

int _check_slot(lua_State *state, int index, const char *method) {
    double slot = luaL_checknumber(state, index);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // range is tested before the fraction is dropped: 3.7 becomes slot 3, while 0.5 and 16.5
    // raise.
    if (!(slot >= 1 && slot <= _SLOTS)) {
        luaL_error(state, "%s: index must be 1..%d", method, _SLOTS);
    }
    return static_cast<int>(slot);
}

const char *_kind_text(const block_def_t *def) {
    // The definition must not be null. Any kind other than modeled and void is reported as
    // "strata".
    return def->kind == BLOCK_KIND_MODELED ? "modeled" : (def->kind == BLOCK_KIND_VOID ? "void" : "strata");
}

// A cell takes height-slot edits when it is empty or holds an unshaped strata block.
bool _layered(const block_read_t &read) {
    // An empty cell is accepted without looking at its shape or definition, which is what lets
    // setLayer build up a cell from nothing.
    if (read.block == 0) {
        return true;
    }
    const block_def_t *def = blocks_def_by_id(read.block);
    return read.shape == 0 && def && def->kind == BLOCK_KIND_STRATA;
}

// Reads the cell and raises "<method>: not a layered strata block" unless it takes height-slot edits.
void _layered_check(lua_State *state, const _cell_t &cell, const char *method, block_read_t *out) {
    // A cell that cannot be read gives the same error as one of the wrong kind. On return the read
    // result is filled in; getLayer goes on to use it, while the editing methods need only the
    // check.
    if (!world_service_block_read(cell.dim, cell.x, cell.y, cell.z, out) || !_layered(*out)) {
        luaL_error(state, "%s: not a layered strata block", method);
    }
}

// Leaves exactly one table on the stack, empty when there is no definition, so the caller can
// store it without a special case.
void _static_push(lua_State *state, const block_def_t *def, uint32_t index) {
    lua_newtable(state);
    if (!def) {
        return;
    }
    console_lua_field_number(state, "density", def->density);
    console_lua_field_number(state, "heat_capacity", def->heat_capacity);
    console_lua_field_number(state, "thermal_conductivity", def->thermal_conductivity);
    console_lua_field_number(state, "viscosity", def->viscosity);
    console_lua_field_number(state, "latent_heat", def->latent_heat);
    console_lua_field_number(state, "latent_heat_vaporization", def->latent_heat_vaporization);
    console_lua_field_number(state, "friction", def->friction);
    console_lua_field_number(state, "hardness", def->hardness);
    // Melting, boiling and ignition points are held in kelvin, and zero or less means there is
    // none. The key is then left out, so a script reads nil instead of -273.15. A point of 373.15
    // K appears as about 100.
    if (def->melting_point > 0.0f) {
        console_lua_field_number(state, "melting_point", def->melting_point - 273.15);
    }
    if (def->boiling_point > 0.0f) {
        console_lua_field_number(state, "boiling_point", def->boiling_point - 273.15);
    }
    console_lua_field_number(state, "pollution_multiplier", def->pollution_multiplier);
    console_lua_field_string(state, "kind", _kind_text(def));
    if (def->material) {
        console_lua_field_string(state, "material", def->material);
    }
    if (def->template_id) {
        console_lua_field_string(state, "template", def->template_id);
    }
    // The nested "fire" table stays on top of the stack while its fields are set. The final
    // setfield then moves it into the static table beneath.
    lua_newtable(state);
    if (def->ignite_temperature > 0.0f) {
        console_lua_field_number(state, "ignite_temperature", def->ignite_temperature - 273.15);
    }
    console_lua_field_number(state, "burn_temperature", def->burn_temperature - 273.15);
    console_lua_field_number(state, "burn_time", def->burn_time);
    lua_createtable(state, 4, 0);
    for (int i = 0; i < 4; ++i) {
        lua_pushnumber(state, def->burn_color[i]);
        // Lua arrays count from 1, so colour components 0 to 3 land at 1 to 4.
        lua_rawseti(state, -2, i + 1);
    }
    lua_setfield(state, -2, "color");
    // The simulation flags come from these tags; the tag lookup is safe on any thread, the flag table is the
    // tick's.
    console_lua_field_bool(state, "can_burn",
                           blocks_def_has_tag(index, "base:can_burn") ||
                               blocks_def_has_tag(index, "base:instant_burn"));
    console_lua_field_bool(state, "instant_burn", blocks_def_has_tag(index, "base:instant_burn"));
    console_lua_field_bool(state, "feeds_fire", blocks_def_has_tag(index, "base:feeds_fire"));
    console_lua_field_bool(state, "kills_fire", blocks_def_has_tag(index, "base:kills_fire"));
    lua_setfield(state, -2, "fire");
}

// ---- methods

int _b_set_temperature(lua_State *state) {
    _cell_t c = _cell(state, "setTemperature");
    // The conversion to kelvin and the check are done in double, and only a value that passed is
    // narrowed to float. An input of 20 becomes 293.15. Absence is not allowed here, so a result
    // of exactly 0 K is refused.
    const double given = luaL_checknumber(state, 2) + 273.15;
    block_bindings_temperature_check(state, "setTemperature", given, false);
    const float kelvin = static_cast<float>(given);
    lua_pushboolean(state, world_service_block_set_temperature(c.dim, c.x, c.y, c.z, kelvin));
    return 1;
}

int _b_set_color(lua_State *state) {
    _cell_t c = _cell(state, "setColor");
    uint16_t color = console_lua_color_parse(luaL_checkstring(state, 2));
    lua_pushboolean(state, world_service_block_set_color(c.dim, c.x, c.y, c.z, color));
    return 1;
}

int _b_ignite(lua_State *state) {
    _cell_t c = _cell(state, "ignite");
    // With no second argument the service gets block 0 as the fuel. A name that is given must be a
    // known block, or block_bindings_block_arg raises.
    uint16_t fuel = lua_isnoneornil(state, 2) ? 0 : block_bindings_block_arg(state, 2);
    lua_pushboolean(state, world_service_block_ignite(c.dim, c.x, c.y, c.z, fuel));
    return 1;
}

int _b_extinguish(lua_State *state) {
    _cell_t c = _cell(state, "extinguish");
    lua_pushboolean(state, world_service_block_extinguish(c.dim, c.x, c.y, c.z));
    return 1;
}

int _b_soak(lua_State *state) {
    _cell_t c = _cell(state, "soak");
    uint16_t liquid = block_bindings_block_arg(state, 2);
    lua_pushboolean(state, world_service_block_wet(c.dim, c.x, c.y, c.z, liquid));
    return 1;
}

int _b_dry(lua_State *state) {
    _cell_t c = _cell(state, "dry");
    lua_pushboolean(state, world_service_block_dry(c.dim, c.x, c.y, c.z));
    return 1;
}

int _b_set_gases(lua_State *state) {
    _cell_t c = _cell(state, "setGases");
    // Gathers the whole list before the one service call, so an error in any entry leaves the cell
    // as it was. A missing or nil argument keeps the count at 0 and sends an empty list.
    cell_gas_entry_t entries[_GASES_MAX];
    memset(entries, 0, sizeof(entries));
    int count = 0;
    if (!lua_isnoneornil(state, 2)) {
        luaL_checktype(state, 2, LUA_TTABLE);
        int length = static_cast<int>(lua_objlen(state, 2));
        // Tested before the loop, since the loop writes one array element per entry without a
        // further bound.
        if (length > _GASES_MAX) {
            return luaL_error(state, "setGases: at most %d entries", _GASES_MAX);
        }
        for (int i = 1; i <= length; ++i) {
            lua_rawgeti(state, 2, i);
            if (!lua_istable(state, -1)) {
                return luaL_error(state, "setGases: entry %d is not a { id, quantity } table", i);
            }
            // An absolute index is needed because each field read pushes a value, which would
            // shift a relative index to the entry.
            int entry = lua_gettop(state);
            lua_getfield(state, entry, "id");
            uint16_t block = block_bindings_block_arg(state, -1);
            lua_pop(state, 1);
            lua_getfield(state, entry, "quantity");
            double quantity = luaL_checknumber(state, -1);
            lua_pop(state, 1);
            if (!(quantity >= 0 && quantity <= 65535)) {
                // The error text prints an int, so large values are clamped before the conversion:
                // a quantity of 1e12 is shown as 2147483647.
                return luaL_error(state, "setGases: quantity %d out of 0..65535",
                                  quantity > 2147483647.0
                                      ? 2147483647
                                      : (quantity < -2147483647.0 ? -2147483647 : static_cast<int>(quantity)));
            }
            lua_getfield(state, entry, "phase");
            // Tests for a real string, since lua_tostring would also convert a number. Anything
            // but "solid" or "liquid", including a missing phase or an unknown word, is stored as
            // gas (2).
            const char *phase = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : nullptr;
            uint8_t phase_value = 2;
            if (phase && strcmp(phase, "solid") == 0) {
                phase_value = 0;
            } else if (phase && strcmp(phase, "liquid") == 0) {
                phase_value = 1;
            }
            // Takes off the phase and the entry table together, so the stack does not grow from
            // one entry to the next.
            lua_pop(state, 2);
            entries[count].block = block;
            // The range was checked above, so the cast only drops the fraction: 12.9 is stored as
            // 12.
            entries[count].amount = static_cast<uint16_t>(quantity);
            entries[count].phase = phase_value;
            ++count;
        }
    }
    lua_pushboolean(state, world_service_block_set_gases(c.dim, c.x, c.y, c.z, entries, static_cast<uint8_t>(count)));
    return 1;
}

int _b_random_tick(lua_State *state) {
    _cell_t c = _cell(state, "randomTick");
    lua_pushboolean(state, world_service_block_random_tick(c.dim, c.x, c.y, c.z));
    return 1;
}

int _b_body(lua_State *state) {
    _cell_t c = _cell(state, "body");
    physics_bulk_body_t body;
    memset(&body, 0, sizeof(body));
    // A false answer gives the script nil instead of a table of zeros.
    if (!world_service_block_body(c.dim, c.x, c.y, c.z, &body)) {
        lua_pushnil(state);
        return 1;
    }
    const block_def_t *def = blocks_def_by_id(body.block);
    lua_newtable(state);
    // An unknown block gives an empty string here, not the "base:void" used for the ids of cells
    // and layers.
    console_lua_field_string(state, "block", def && def->id ? def->id : "");
    console_lua_field_string(state, "phase", _phase_text(body.phase));
    console_lua_field_number(state, "cells", body.cells);
    console_lua_field_number(state, "members", body.members);
    console_lua_field_number(state, "excluded", body.excluded);
    console_lua_field_number(state, "volume", body.volume);
    console_lua_field_number(state, "surfaceY", body.surface_y);
    console_lua_field_number(state, "minY", body.min_y);
    console_lua_field_number(state, "maxY", body.max_y);
    console_lua_field_bool(state, "frontierOpen", body.frontier_open != 0);
    console_lua_field_bool(state, "solved", body.solved != 0);
    return 1;
}

int _b_supported(lua_State *state) {
    _cell_t c = _cell(state, "supported");
    // The answer has three outcomes: 1 is true, 2 is false and anything else is nil. Scripts that
    // treat nil as false lose the difference between "not supported" and "no answer".
    uint8_t answer = world_service_block_support(c.dim, c.x, c.y, c.z, nullptr);
    if (answer == 1) {
        lua_pushboolean(state, 1);
    } else if (answer == 2) {
        lua_pushboolean(state, 0);
    } else {
        lua_pushnil(state);
    }
    return 1;
}

int _b_support_reach(lua_State *state) {
    _cell_t c = _cell(state, "supportReach");
    // Starts at 0 because the service's answer is not looked at; if no reach is written, the
    // script gets 0.
    uint8_t reach = 0;
    world_service_block_support(c.dim, c.x, c.y, c.z, &reach);
    lua_pushinteger(state, reach);
    return 1;
}

int _b_bulk_level(lua_State *state) {
    _cell_t c = _cell(state, "bulkLevel");
    lua_pushboolean(state, world_service_block_bulk_level(c.dim, c.x, c.y, c.z));
    return 1;
}

int _b_bulk_transition(lua_State *state) {
    _cell_t c = _cell(state, "bulkTransition");
    lua_pushboolean(state, world_service_block_bulk_transition(c.dim, c.x, c.y, c.z));
    return 1;
}

int _b_get_layer(lua_State *state) {
    _cell_t c = _cell(state, "getLayer");
    int slot = _check_slot(state, 2, "getLayer");
    block_read_t read;
    memset(&read, 0, sizeof(read));
    _layered_check(state, c, "getLayer", &read);
    // Walk the cell from the bottom in 1/256 units: the main block, then each stratum.
    int bottom = (slot - 1) * 16;
    uint16_t block = 0;
    uint8_t phase = 0;
    int start = 0;
    bool found = false;
    if (read.block != 0) {
        // In a cell that has a block, a stored fill of 0 means full. Read as 255 it covers even
        // slot 16, which starts at 240.
        int top = read.fill == 0 ? 255 : read.fill;
        if (bottom < top) {
            block = read.block;
            phase = read.phase;
            found = true;
        }
        start = top;
    }
    // Bounded by the array size as well as by the stored count, so a count that is too large
    // cannot read past the strata.
    for (uint8_t i = 0; !found && i < read.strata_count && i < CELL_STRATA_MAX; ++i) {
        int top = read.strata[i].top;
        if (bottom >= start && bottom < top) {
            block = read.strata[i].block;
            phase = read.strata[i].phase;
            found = true;
        }
        // The start never moves down, so a stratum whose top is not above the one before it takes
        // up no height.
        start = top > start ? top : start;
    }
    if (!found) {
        block = 0;
        phase = 0;
    }
    const block_def_t *def = blocks_def_by_id(block);
    char name[128] = "";
    if (def) {
        names_block_phased(def, phase, name, sizeof(name));
    }
    lua_newtable(state);
    console_lua_field_number(state, "index", slot);
    console_lua_field_string(state, "id", def && def->id ? def->id : "base:void");
    console_lua_field_string(state, "name", name);
    console_lua_field_string(state, "phase", _phase_text(phase));
    console_lua_field_bool(state, "is_empty", dimension_is_empty(c.dim, block, phase));
    // The last slot ends at 255, the top of the scale used for fill and strata, not at 256. Slot 5
    // gives a top of 80 and 31.25 percent.
    console_lua_field_number(state, "top", slot == _SLOTS ? 255 : slot * 16);
    console_lua_field_number(state, "percent", slot * 6.25);
    lua_newtable(state);
    if (def) {
        console_lua_field_number(state, "density", def->density);
        console_lua_field_number(state, "heat_capacity", def->heat_capacity);
        console_lua_field_number(state, "thermal_conductivity", def->thermal_conductivity);
        console_lua_field_string(state, "kind", _kind_text(def));
    }
    lua_setfield(state, -2, "static");
    return 1;
}

// The phase, orientation and temperature (kelvin, 0 ambient) of a properties table at the index.
void _layer_props(lua_State *state, int index, const char *method, packet_layer_action_t *action) {
    // Without a table the action keeps the zeros from _layer_action: phase 0, orientation 0 and
    // ambient temperature.
    if (!lua_istable(state, index)) {
        return;
    }
    action->phase = console_lua_props_phase(state, index);
    action->orientation = console_lua_props_axis(state, index);
    action->temperature = console_lua_props_temperature(state, index);
    // Zero is let through because it stands for ambient in these actions; other values must be
    // temperatures the simulation can hold.
    block_bindings_temperature_check(state, method, action->temperature, true);
}

// Zeroes the whole packet first, so fields that an operation does not set are sent as 0. The op is
// 0 for setting a slot, 1 for clearing one and 2 for filling the cell.
packet_layer_action_t _layer_action(uint8_t op, const _cell_t &c) {
    packet_layer_action_t action;
    memset(&action, 0, sizeof(action));
    action.op = op;
    action.x = c.x;
    action.y = c.y;
    action.z = c.z;
    return action;
}

// Arguments are the slot, the block, an optional properties table and a flag. All of them and the
// cell itself are checked before the action is sent, so an error changes nothing. The true it
// returns means that the action was passed on; the action reports no result here.
int _b_set_layer(lua_State *state) {
    _cell_t c = _cell(state, "setLayer");
    int slot = _check_slot(state, 2, "setLayer");
    packet_layer_action_t action = _layer_action(0, c);
    action.slot = static_cast<uint8_t>(slot);
    action.block = block_bindings_block_arg(state, 3);
    _layer_props(state, 4, "setLayer", &action);
    action.flag = lua_toboolean(state, 5) ? 1 : 0;
    block_read_t read;
    _layered_check(state, c, "setLayer", &read);
    world_service_layer_action_sync(c.dim, &action);
    lua_pushboolean(state, 1);
    return 1;
}

int _b_clear_layer(lua_State *state) {
    _cell_t c = _cell(state, "clearLayer");
    int slot = _check_slot(state, 2, "clearLayer");
    packet_layer_action_t action = _layer_action(1, c);
    action.slot = static_cast<uint8_t>(slot);
    block_read_t read;
    _layered_check(state, c, "clearLayer", &read);
    world_service_layer_action_sync(c.dim, &action);
    lua_pushboolean(state, 1);
    return 1;
}

int _b_fill_layers(lua_State *state) {
    _cell_t c = _cell(state, "fillLayers");
    packet_layer_action_t action = _layer_action(2, c);
    action.block = block_bindings_block_arg(state, 2);
    // Only phase and temperature are taken from the properties here, so the orientation stays 0,
    // unlike in setLayer.
    if (lua_istable(state, 3)) {
        action.phase = console_lua_props_phase(state, 3);
        action.temperature = console_lua_props_temperature(state, 3);
        block_bindings_temperature_check(state, "fillLayers", action.temperature, true);
    }
    action.flag = lua_toboolean(state, 4) ? 1 : 0;
    block_read_t read;
    _layered_check(state, c, "fillLayers", &read);
    world_service_layer_action_sync(c.dim, &action);
    lua_pushboolean(state, 1);
    return 1;
}

// The entity's view parsed into a document; false without an entity. parsed says whether the text parsed.
bool _entity_view(const _cell_t &c, json_document_t &doc, bool *parsed) {
    char *text = world_service_block_entity_view_alloc(c.dim, c.x, c.y, c.z);
    if (!text) {
        return false;
    }
    doc.Parse(text);
    // The text belongs to this function. It can be freed right after parsing because Parse, unlike
    // ParseInsitu, copies the strings into the document.
    mem_free(text);
    *parsed = !doc.HasParseError();
    return true;
}

int _b_entity(lua_State *state) {
    _cell_t c = _cell(state, "entity");
    json_document_t doc = json_document_make();
    bool parsed = false;
    if (!_entity_view(c, doc, &parsed)) {
        // No entity returns no value at all, while a view that does not parse returns nil.
        // multiblock keeps the same distinction.
        return 0;
    }
    if (!parsed) {
        lua_pushnil(state);
        return 1;
    }
    lua_json_push(state, &doc);
    return 1;
}

int _b_multiblock(lua_State *state) {
    _cell_t c = _cell(state, "multiblock");
    json_document_t doc = json_document_make();
    bool parsed = false;
    if (!_entity_view(c, doc, &parsed)) {
        return 0;
    }
    // The object test must come before HasMember, which RapidJSON permits only on objects.
    if (!parsed || !doc.IsObject() || !doc.HasMember("multiblock")) {
        lua_pushnil(state);
        return 1;
    }
    lua_json_push(state, &doc["multiblock"]);
    return 1;
}

// The Lua value at the index as compact JSON text (mem_free it); null when no document can be made
// (*written false) or the text cannot be written (*written false too, *made true).
char *_json_text(lua_State *state, int index, bool *made) {
    // Declared before the value so that it outlives it; the value may point into memory that the
    // document's allocator owns.
    json_document_t doc = json_document_make();
    json_value_t value;
    *made = lua_json_from(state, index, &doc, &value);
    if (!*made) {
        return nullptr;
    }
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    // The writer fails on numbers JSON cannot express, such as NaN or infinity. The result is then
    // null with *made still true, as it also is when the final allocation fails.
    if (!value.Accept(writer)) {
        return nullptr;
    }
    size_t length = buffer.GetSize();
    char *text = static_cast<char *>(mem_alloc_q(length + 1));
    if (text) {
        // GetSize leaves out the terminator, while GetString ends the text with one. Copying one
        // byte more brings it along.
        memcpy(text, buffer.GetString(), length + 1);
    }
    return text;
}

int _b_set_entity(lua_State *state) {
    _cell_t c = _cell(state, "setEntity");
    luaL_checktype(state, 2, LUA_TTABLE);
    bool made = false;
    char *text = _json_text(state, 2, &made);
    // Only a failed document raises. A null text with made true skips the service call and returns
    // false to the script.
    if (!made) {
        return luaL_error(state, "setEntity: out of memory");
    }
    bool ok = text && world_service_block_entity_apply(c.dim, c.x, c.y, c.z, text);
    mem_free_q(text);
    lua_pushboolean(state, ok ? 1 : 0);
    return 1;
}

int _b_form_multiblock(lua_State *state) {
    _cell_t c = _cell(state, "formMultiblock");
    // Starts empty so that the second result is a valid string even if the service gives no
    // reason. On success only true is returned.
    char reason[256] = "";
    if (world_service_block_multiblock_form(c.dim, c.x, c.y, c.z, reason, sizeof(reason))) {
        lua_pushboolean(state, 1);
        return 1;
    }
    lua_pushboolean(state, 0);
    lua_pushstring(state, reason);
    return 2;
}

int _b_use_entity(lua_State *state) {
    _cell_t c = _cell(state, "useEntity");
    const char *item = luaL_checkstring(state, 2);
    double number = lua_isnoneornil(state, 3) ? 1.0 : luaL_checknumber(state, 3);
    // The limits are applied before the cast, since converting a double outside the uint32 range
    // is undefined. NaN, 0 and negatives become 1, 2.9 becomes 2 and anything above 4294967295
    // becomes that maximum.
    uint32_t count = !(number >= 1.0) ? 1 : (number > 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(number));
    uint8_t handled = 0;
    uint32_t used = world_service_block_entity_use(c.dim, c.x, c.y, c.z, item, count, &handled);
    // Capped at the offered count, so a script that subtracts the result from its stack cannot go
    // below zero.
    lua_pushnumber(state, used > count ? count : used);
    lua_pushboolean(state, handled ? 1 : 0);
    return 2;
}

int _b_entity_action(lua_State *state) {
    _cell_t c = _cell(state, "entityAction");
    const char *name = luaL_checkstring(state, 2);
    char *argument = nullptr;
    // A third argument that is not a table is ignored, and the service then gets an empty string
    // as the argument.
    if (lua_istable(state, 3)) {
        bool made = false;
        argument = _json_text(state, 3, &made);
        if (!argument) {
            return luaL_error(state, "entityAction: out of memory");
        }
    }
    block_entity_action_result_t give;
    memset(&give, 0, sizeof(give));
    bool handled = world_service_block_entity_action(c.dim, c.x, c.y, c.z, name, argument ? argument : "", &give);
    mem_free_q(argument);
    lua_pushboolean(state, handled ? 1 : 0);
    // An item is handed back only when the action was handled and names an item with a positive
    // count. A second result of nil therefore does not mean failure; the first result tells that.
    if (handled && give.item_id[0] && give.count > 0) {
        lua_newtable(state);
        console_lua_field_string(state, "item", give.item_id);
        console_lua_field_number(state, "count", give.count);
    } else {
        lua_pushnil(state);
    }
    return 2;
}

// Runs parallel to _METHODS: the name at a position is bound to the function at the same position.
// A new method has to be inserted at the same place in both.
const char *const _METHOD_NAMES[] = {
    "setTemperature", "setColor",   "ignite",         "extinguish", "soak",         "dry",
    "setGases",       "randomTick", "body",           "supported",  "supportReach", "bulkLevel",
    "bulkTransition", "getLayer",   "setLayer",       "clearLayer", "fillLayers",   "entity",
    "setEntity",      "multiblock", "formMultiblock", "useEntity",  "entityAction"};
const lua_CFunction _METHODS[] = {_b_set_temperature, _b_set_color,     _b_ignite,
                                  _b_extinguish,      _b_soak,          _b_dry,
                                  _b_set_gases,       _b_random_tick,   _b_body,
                                  _b_supported,       _b_support_reach, _b_bulk_level,
                                  _b_bulk_transition, _b_get_layer,     _b_set_layer,
                                  _b_clear_layer,     _b_fill_layers,   _b_entity,
                                  _b_set_entity,      _b_multiblock,    _b_form_multiblock,
                                  _b_use_entity,      _b_entity_action};
// These checks catch a missing entry but not a different order. The same 23 is the bound of the
// loop in block_bindings_push, so all three change together.
static_assert(sizeof(_METHOD_NAMES) / sizeof(_METHOD_NAMES[0]) == 23);
static_assert(sizeof(_METHODS) / sizeof(_METHODS[0]) == 23);

} // namespace

// Pushes exactly one value: nil when the cell cannot be read, otherwise the block table. Wetness
// comes from a second service call, separate from the main read.
void block_bindings_push(lua_State *state, uint16_t dim, int32_t x, int32_t y, int32_t z) {
    _lock_check(state, "getBlock");
    block_read_t read;
    memset(&read, 0, sizeof(read));
    if (!world_service_block_read(dim, x, y, z, &read)) {
        lua_pushnil(state);
        return;
    }
    uint16_t wet_block = 0;
    bool wet = world_service_block_wet_state(dim, x, y, z, &wet_block);
    const block_def_t *def = blocks_def_by_id(read.block);
    lua_newtable(state);
    console_lua_pos_push(state, x, y, z, dim);
    lua_setfield(state, -2, "pos");
    console_lua_field_string(state, "id", def && def->id ? def->id : "base:void");
    console_lua_field_number(state, "index", read.block);
    char name[128] = "";
    if (def) {
        names_block_phased(def, read.phase, name, sizeof(name));
    }
    console_lua_field_string(state, "name", name);
    // Bit 0x1000 says that a colour is set, and without it the key is left out. The digits are
    // taken from the lowest four bits upward, so 0x1A3F becomes "#f3a".
    if (read.color & 0x1000) {
        static const char _HEX[] = "0123456789abcdef";
        char color[5] = {'#', _HEX[read.color & 0xF], _HEX[(read.color >> 4) & 0xF], _HEX[(read.color >> 8) & 0xF],
                         '\0'};
        console_lua_field_string(state, "color", color);
    }
    console_lua_field_number(state, "temperature", read.temperature - 273.15);
    console_lua_field_number(state, "pressure", read.pressure);
    console_lua_field_bool(state, "is_vacuum", read.vacuum != 0);
    console_lua_field_number(state, "mass", read.mass);
    // The same rule as in getLayer: a stored 0 means full when there is a block, and an empty cell
    // reports 0.
    console_lua_field_number(state, "fill", read.block == 0 ? 0 : (read.fill == 0 ? 255 : read.fill));
    console_lua_field_number(state, "orientation", read.orientation);
    // Only unshaped blocks get an axis and a spin. The low two bits select the axis and the next
    // two the spin: orientation 6 gives "Z" and spin 1. Axis value 3 reads as "Y", the same as 0.
    if (read.shape == 0) {
        static const char *const _AXES[4] = {"Y", "X", "Z", "Y"};
        console_lua_field_string(state, "axis", _AXES[read.orientation & 3]);
        console_lua_field_number(state, "spin", (read.orientation >> 2) & 3);
    }
    lua_newtable(state);
    for (uint8_t i = 0; i < read.strata_count && i < CELL_STRATA_MAX; ++i) {
        lua_newtable(state);
        console_lua_field_string(state, "id", _block_id(read.strata[i].block));
        console_lua_field_string(state, "phase", _phase_text(read.strata[i].phase));
        console_lua_field_number(state, "top", read.strata[i].top);
        // Tops run to 255, so 255 is 100 percent and 51 is 20.
        console_lua_field_number(state, "percent", read.strata[i].top / 255.0 * 100.0);
        lua_rawseti(state, -2, i + 1);
    }
    lua_setfield(state, -2, "layers");
    double gas_sum = 0.0;
    uint8_t gases = read.gas_count < 8 ? read.gas_count : 8;
    for (uint8_t i = 0; i < gases; ++i) {
        // Solid and liquid entries are listed too but stay out of the sum, since only the gas
        // phase shares the cell's pressure.
        if (read.gases[i].phase == 2) {
            gas_sum += read.gases[i].amount;
        }
    }
    lua_newtable(state);
    for (uint8_t i = 0; i < gases; ++i) {
        lua_newtable(state);
        console_lua_field_string(state, "id", _block_id(read.gases[i].block));
        console_lua_field_number(state, "quantity", read.gases[i].amount);
        console_lua_field_string(state, "phase", _phase_text(read.gases[i].phase));
        // Each gas gets the part of the pressure that matches its share of the amount: 30 and 10
        // units at a pressure of 100 give 75 and 25. The zero test avoids a division by zero when
        // all gas amounts are 0.
        if (read.gases[i].phase == 2 && gas_sum != 0.0) {
            console_lua_field_number(state, "pressure", read.gases[i].amount * read.pressure / gas_sum);
        }
        lua_rawseti(state, -2, i + 1);
    }
    lua_setfield(state, -2, "gases");
    const char *tags[_TAGS_MAX];
    uint32_t tag_count = blocks_tags_get(read.block, tags, _TAGS_MAX);
    lua_newtable(state);
    // Also bounded by the array size, in case the returned count is larger than what fits.
    for (uint32_t i = 0; i < tag_count && i < _TAGS_MAX; ++i) {
        lua_pushstring(state, tags[i]);
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    lua_setfield(state, -2, "tags");
    console_lua_field_bool(state, "is_burning", read.burning_block != 0);
    if (read.burning_block != 0) {
        console_lua_field_string(state, "burning", _block_id(read.burning_block));
        console_lua_field_number(state, "burn_time_left", read.burn_time);
    }
    console_lua_field_bool(state, "is_wet", wet);
    if (wet) {
        console_lua_field_string(state, "wet", _block_id(wet_block));
    }
    console_lua_field_bool(state, "is_empty", read.empty != 0);
    console_lua_field_bool(state, "is_solid", !read.empty && read.phase == 0);
    console_lua_field_bool(state, "is_liquid", !read.empty && read.phase == 1);
    // Unlike solid and liquid, gas is not tied to the cell being non-empty, so is_gas and is_empty
    // can both be true.
    console_lua_field_bool(state, "is_gas", read.phase == 2);
    _static_push(state, def, read.block);
    lua_setfield(state, -2, "static");
    for (size_t i = 0; i < 23; ++i) {
        // The functions are stored in each table itself, without a metatable. A call such as
        // block:dry() passes the table as argument 1, where _cell looks for it.
        lua_pushcfunction(state, _METHODS[i]);
        lua_setfield(state, -2, _METHOD_NAMES[i]);
    }
    console_lua_field_string(state, "entityType", def && def->block_entity_type ? def->block_entity_type : "");
}

uint16_t block_bindings_block_arg(lua_State *state, int index) {
    const char *id = luaL_checkstring(state, index);
    uint32_t block = registry_index_get(blocks_registry_get(), id);
    // Indexes above 0xFFFF are refused as unknown, so the cast below loses nothing. The error does
    // not return.
    if (block == REGISTRY_INDEX_INVALID || block > 0xFFFF) {
        luaL_error(state, "unknown block '%s'", id);
    }
    return static_cast<uint16_t>(block);
}

// Returns false only for a malformed position, which lets the caller word its own error, as _cell
// does. A position that is not finite, lies outside the world or names a dimension the world lacks
// raises here. Both dimension and named may be null.
bool block_bindings_cell_arg(lua_State *state, int index, const char *function, int32_t xyz[3], uint16_t *dimension,
                             bool *named) {
    uint16_t dim = 0;
    const console_lua_pos_status_t status = console_lua_pos_read_block(state, index, PLAYER_MOVE_COORD_MAX, xyz, &dim);
    if (status == CONSOLE_LUA_POS_MALFORMED) {
        return false;
    }
    _position_error(state, function, status);
    // A dimension the position names is the one it means: one the world lacks is refused, never read as another.
    const bool names = console_lua_pos_names_dimension(state, index);
    // A dimension the position does not name is passed on without this check; named tells the
    // caller which case it was.
    if (names) {
        _dimension_error(state, function, "the position's dimension", dim);
    }
    if (dimension) {
        *dimension = dim;
    }
    if (named) {
        *named = names;
    }
    return true;
}

void block_bindings_coords_check(lua_State *state, const char *function, const double *values, int count) {
    _position_error(state, function, console_lua_coords_check(values, count, PLAYER_MOVE_COORD_MAX));
}

void block_bindings_cell_check(lua_State *state, const char *function, const double position[3], int32_t xyz[3]) {
    // Has to come before the conversion, so that NaN and values beyond the world limit never reach
    // the cast to int32.
    block_bindings_coords_check(state, function, position, 3);
    for (int i = 0; i < 3; ++i) {
        // Rounds down, not toward zero, so that negative positions fall into the right cell: -0.5
        // belongs to cell -1, where a plain cast would give 0.
        xyz[i] = static_cast<int32_t>(std::floor(position[i]));
    }
}

void block_bindings_temperature_check(lua_State *state, const char *function, double kelvin, bool absent_ok) {
    // Compared in double first, so that no value beyond the float range is converted.
    const bool held = kelvin > 0.0 && kelvin <= static_cast<double>(PHYSICS_TEMPERATURE_MAX) &&
                      physics_temperature_held(static_cast<float>(kelvin));
    // Absence is recognised only as exactly 0 and only where the caller allows it. NaN fails every
    // comparison and is refused in both modes.
    if (!(absent_ok && kelvin == 0.0) && !held) {
        char message[160];
        snprintf(message, sizeof(message), "%s: the temperature must be above absolute zero and at most %g K", function,
                 static_cast<double>(PHYSICS_TEMPERATURE_MAX));
        luaL_error(state, "%s", message);
    }
}
