// Entity VM: the ctx object handed to tick, multiblock, use and action handlers. A ctx is a table with the
// integer fields "dimension", "x", "y", "z" (the entity's cell) and the number "dt", whose metatable lends
// it the methods below, called with the colon syntax. Methods that take dx, dy, dz act on the cell at that
// offset (missing offsets are 0). None takes the world lock: they use the world service's operations for code
// under the lock, or queue edits for the next tick; cells of chunks that are not resident read as nil or fail.
#include "console/lua_util.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "net/packet.h"
#include "server/block_bindings.h"
#include "server/entity_vm_internal.h"
#include "server/lua_json.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "world/dimension.h"

#include <cmath>
#include <cstring>
#include <lua.hpp>

namespace {

// The registry key of the ctx metatable.
char g_meta_key;

// Scripts see degrees Celsius while the world works in kelvin, so this is subtracted on the way
// out and added on the way in: 300 K reads as 26.85, and setTemperature(20) sets 293.15 K.
constexpr double _KELVIN = 273.15;

// The cell a method acts on, resolved once by _cell, so the rest of the method works from checked
// integers and not from the script's table.
struct _cell_t {
    uint16_t dim;
    int32_t x;
    int32_t y;
    int32_t z;
};

// Reads with rawget, so the metatable's __index is not consulted. A missing field or one that is
// not a number gives 0; a numeric string is converted. The table index must be absolute, since the
// pushed name would shift a relative one. The stack is left as it was.
double _field_number(lua_State *state, int table, const char *name) {
    lua_pushstring(state, name);
    lua_rawget(state, table);
    double value = lua_isnumber(state, -1) ? lua_tonumber(state, -1) : 0.0;
    lua_pop(state, 1);
    return value;
}

// The cell of the ctx at argument 1, moved by the offsets at first, first + 1, first + 2 when given. A cell
// the world does not have (an offset that is not finite or leads outside it) raises the error named method.
_cell_t _cell(lua_State *state, int first, const char *method) {
    luaL_checktype(state, 1, LUA_TTABLE);
    _cell_t cell;
    double dim = _field_number(state, 1, "dimension");
    // The range test comes before the cast because converting an out-of-range double is undefined.
    // NaN fails it too, so -1, 70000 and NaN all give dimension 0.
    cell.dim = dim >= 0 && dim <= 65535 ? static_cast<uint16_t>(dim) : 0;
    double base[3] = {_field_number(state, 1, "x"), _field_number(state, 1, "y"), _field_number(state, 1, "z")};
    double position[3];
    for (int i = 0; i < 3; ++i) {
        // A first of 0 means the method takes no offsets and its argument 2 is something else. Nil
        // counts as missing here, but a present value that is not a number raises an error.
        double offset = first > 0 ? luaL_optnumber(state, first + i, 0) : 0.0;
        // Base and offset are floored separately and added as doubles, so nothing wraps before the
        // range check: base 10 with offset -0.5 gives 10 + -1 = 9.
        position[i] = std::floor(base[i]) + std::floor(offset);
    }
    int32_t xyz[3];
    block_bindings_cell_check(state, method, position, xyz);
    cell.x = xyz[0];
    cell.y = xyz[1];
    cell.z = xyz[2];
    return cell;
}

// Index 0 and an index without a definition both give "base:void", so a script gets a string in
// every case. The pointer may belong to the definition; callers hand it straight to
// lua_pushstring, which makes its own copy.
const char *_block_id(uint16_t block) {
    if (block == 0) {
        return "base:void";
    }
    const block_def_t *def = blocks_def_by_id(block);
    return def && def->id ? def->id : "base:void";
}

// Any value other than 1 and 2 reads as "solid", 0 included.
const char *_phase_name(uint8_t phase) {
    return phase == 1 ? "liquid" : phase == 2 ? "gas" : "solid";
}

// The block index of the id; base:void gives 0; an unknown id raises "ctx:<method>: unknown block '%s'".
uint16_t _block_arg(lua_State *state, int index, const char *method) {
    const char *id = luaL_checkstring(state, index);
    if (strcmp(id, "base:void") == 0) {
        return 0;
    }
    // The lookup reports an unknown id as 0, which is also the index of base:void; that is why
    // base:void is answered before this point. luaL_error does not return, so the index returned
    // below is not 0.
    uint16_t block = blocks_id_get(id);
    if (block == 0) {
        luaL_error(state, "ctx:%s: unknown block '%s'", method, id);
    }
    return block;
}

// Whether the cell still has room for air: free height above its non-gas content and the gases in it.
bool _air(const block_read_t &read) {
    const block_def_t *def = blocks_def_by_id(read.block);
    // A shaped cell, a block without a definition and a definition of any kind but 0 count as
    // having no room, whatever their fill.
    if (read.shape != 0 || !def || def->kind != 0) {
        return false;
    }
    // In a cell that is not empty, a fill of 0 stands for full, hence 255.
    uint32_t level = read.empty ? 0u : (read.fill == 0 ? 255u : read.fill);
    // A gas content takes up no room here, but its level still marks where the first stratum
    // begins.
    uint32_t occupied = read.phase != 2 ? level : 0;
    uint32_t previous = level;
    // Each stratum stores its top, so its thickness is that top minus the one below. With a solid
    // fill of 100, a liquid up to 180 and a gas up to 255, occupied is 100 + 80 = 180 and the gas
    // adds nothing. The test against previous keeps the unsigned subtraction from wrapping.
    for (uint8_t i = 0; i < read.strata_count; ++i) {
        const cell_stratum_t &stratum = read.strata[i];
        if (stratum.phase != 2 && stratum.top >= previous) {
            occupied += stratum.top - previous;
        }
        previous = stratum.top;
    }
    // Returning here also keeps 255 - occupied from wrapping below.
    if (occupied >= 255) {
        return false;
    }
    uint32_t free_room = 255 - occupied;
    uint32_t gas = 0;
    for (uint8_t i = 0; i < read.gas_count; ++i) {
        if (read.gases[i].phase == 2) {
            gas += read.gases[i].amount;
        }
    }
    // At least half of the free room must be left over by the gases. With 75 free, 37 of gas
    // passes (2 * 38 = 76) and 38 fails (2 * 37 = 74). Testing gas < free_room first keeps the
    // subtraction from wrapping.
    return read.gas_count == 0 || (gas < free_room && 2 * (free_room - gas) >= free_room);
}

// Builds a new table from one read of the cell, so it is a snapshot: later changes to the world do
// not show in it, and writing to it changes nothing in the world.
int _m_block(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:block");
    block_read_t read;
    if (!world_service_sim_block_read(cell.dim, cell.x, cell.y, cell.z, &read)) {
        lua_pushnil(state);
        return 1;
    }
    reclaim_read_scope_t section;
    lua_createtable(state, 0, 12);
    lua_pushstring(state, _block_id(read.block));
    lua_setfield(state, -2, "id");
    lua_pushboolean(state, read.empty);
    lua_setfield(state, -2, "is_empty");
    lua_pushstring(state, _phase_name(read.phase));
    lua_setfield(state, -2, "phase");
    // The raw fill: a cell with is_empty false may show 0 here, which _air counts as 255.
    lua_pushnumber(state, read.fill);
    lua_setfield(state, -2, "fill");
    lua_pushnumber(state, read.temperature - _KELVIN);
    lua_setfield(state, -2, "temperature");
    lua_pushboolean(state, read.burning_block != 0);
    lua_setfield(state, -2, "is_burning");
    lua_pushboolean(state, _air(read));
    lua_setfield(state, -2, "air");
    lua_createtable(state, read.gas_count, 0);
    for (uint8_t i = 0; i < read.gas_count; ++i) {
        lua_createtable(state, 0, 3);
        lua_pushstring(state, _block_id(read.gases[i].block));
        lua_setfield(state, -2, "id");
        lua_pushnumber(state, read.gases[i].amount);
        lua_setfield(state, -2, "quantity");
        lua_pushstring(state, _phase_name(read.gases[i].phase));
        lua_setfield(state, -2, "phase");
        // Lua sequences start at 1, hence i + 1. The call also pops the entry, leaving the gases
        // array on top for the next round.
        lua_rawseti(state, -2, i + 1);
    }
    lua_setfield(state, -2, "gases");
    lua_createtable(state, read.strata_count, 0);
    for (uint8_t i = 0; i < read.strata_count; ++i) {
        lua_createtable(state, 0, 3);
        lua_pushstring(state, _block_id(read.strata[i].block));
        lua_setfield(state, -2, "id");
        lua_pushstring(state, _phase_name(read.strata[i].phase));
        lua_setfield(state, -2, "phase");
        // This is the height of the layer's upper edge, not its thickness.
        lua_pushnumber(state, read.strata[i].top);
        lua_setfield(state, -2, "top");
        lua_rawseti(state, -2, i + 1);
    }
    lua_setfield(state, -2, "layers");
    // Both fields are absent, and so read as nil, when nothing burns; is_burning is set either
    // way.
    if (read.burning_block != 0) {
        lua_pushstring(state, _block_id(read.burning_block));
        lua_setfield(state, -2, "burning");
        lua_pushnumber(state, read.burn_time);
        lua_setfield(state, -2, "burn_time_left");
    }
    return 1;
}

// The offsets hold arguments 2 to 4, so the id is argument 5 even when they are passed as nil. No
// result is returned, so the script does not learn from the call whether the edit took effect.
int _m_set_block(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:setBlock");
    uint16_t block = _block_arg(state, 5, "setBlock");
    packet_block_action_t action = {};
    action.op = 0;
    action.x = cell.x;
    action.y = cell.y;
    action.z = cell.z;
    action.block = block;
    // Lua truth applies: a missing argument, nil or false gives 0, while the number 0 counts as
    // true and gives 1.
    action.flag = lua_toboolean(state, 6) ? 1 : 0;
    world_service_block_action_sync(cell.dim, &action);
    return 0;
}

// The same action as setBlock but with op 1; the block and the flag stay 0 from the initialiser.
int _m_clear_block(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:clearBlock");
    packet_block_action_t action = {};
    action.op = 1;
    action.x = cell.x;
    action.y = cell.y;
    action.z = cell.z;
    world_service_block_action_sync(cell.dim, &action);
    return 0;
}

int _m_spawn_item(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:spawnItem");
    const char *item = luaL_checkstring(state, 5);
    lua_Number count = luaL_optnumber(state, 6, 1);
    // A count below 1 or NaN spawns nothing and raises no error.
    if (count >= 1) {
        // Capped before the cast, which would be undefined beyond the range of uint32_t. Fractions
        // are cut off, so 2.9 spawns 2.
        uint32_t whole = count >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(count);
        world_service_sim_item_spawn(cell.dim, cell.x, cell.y, cell.z, item, whole);
    }
    return 0;
}

// The properties table is optional: anything else at that index gives 0, which is still passed
// through the check.
float _props_kelvin(lua_State *state, int index, const char *method) {
    float kelvin = lua_istable(state, index) ? console_lua_props_temperature(state, index) : 0.0f;
    block_bindings_temperature_check(state, method, kelvin, true);
    return kelvin;
}

// Block and temperature are checked before the world is called, so an argument error leaves the
// cell unchanged. The boolean returned is the world service's answer.
int _m_add_layer(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:addLayer");
    uint16_t block = _block_arg(state, 5, "addLayer");
    float kelvin = _props_kelvin(state, 6, "ctx:addLayer");
    lua_pushboolean(state, world_service_sim_layer_add(cell.dim, cell.x, cell.y, cell.z, block, kelvin));
    return 1;
}

int _m_add_gas(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:addGas");
    uint16_t block = _block_arg(state, 5, "addGas");
    lua_Number amount = luaL_checknumber(state, 6);
    float kelvin = _props_kelvin(state, 7, "ctx:addGas");
    // An amount outside 1 to 65535, or NaN, returns false without calling the world; within the
    // range the fraction is dropped. The test precedes the cast, which needs a value that fits.
    bool ok = amount >= 1 && amount <= 65535 &&
              world_service_sim_gas_add(cell.dim, cell.x, cell.y, cell.z, block, static_cast<uint32_t>(amount), kelvin);
    lua_pushboolean(state, ok);
    return 1;
}

// The ctx supplies just the dimension here: the gas is vented without a cell, so there are no
// offsets and the block is argument 2.
int _m_vent(lua_State *state) {
    _cell_t cell = _cell(state, 0, "ctx:vent");
    uint16_t block = _block_arg(state, 2, "vent");
    lua_Number amount = luaL_checknumber(state, 3);
    // The cap lies a little below 2^64 (about 1.845e19), because casting a double of that size or
    // more is undefined; 2e19 is passed as UINT64_MAX. NaN fails the first test and gives false.
    bool ok = amount >= 1 && world_service_sim_gas_vent(cell.dim, block,
                                                        amount >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(amount));
    lua_pushboolean(state, ok);
    return 1;
}

// Tells what an item burns as, using the definitions and no cell. Argument 1 is checked only so
// that a call with a dot instead of a colon fails clearly.
int _m_fuel(lua_State *state) {
    luaL_checktype(state, 1, LUA_TTABLE);
    const char *id = luaL_checkstring(state, 2);
    reclaim_read_scope_t section;
    const item_def_t *item = items_def_get(id);
    uint16_t block = 0;
    if (item) {
        // The item's own block goes first; its material is the fallback when the item names no
        // block or names an unknown one.
        block = item->block ? blocks_id_get(item->block) : 0;
        if (block == 0 && item->material) {
            block = blocks_id_get(item->material);
        }
    }
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    // Writing the tests as !(x > 0) turns away NaN along with zero and negative values.
    if (!def || !(blocks_sim_flags(block) & BLOCK_SIM_CAN_BURN) || !(def->burn_temperature > 0) ||
        !(def->burn_time > 0)) {
        lua_pushnil(state);
        return 1;
    }
    // The item cannot be null here, since a definition is looked up only after one was found. Zero
    // units count as 1 to avoid dividing by zero; a burn time of 80 with 8 units per layer gives
    // 10 seconds.
    uint32_t units = item->units_per_layer ? item->units_per_layer : 1;
    lua_createtable(state, 0, 3);
    lua_pushstring(state, def->id);
    lua_setfield(state, -2, "block");
    lua_pushnumber(state, def->burn_temperature - _KELVIN);
    lua_setfield(state, -2, "temperature");
    lua_pushnumber(state, def->burn_time / static_cast<float>(units));
    lua_setfield(state, -2, "seconds");
    return 1;
}

// Returns an entity's state by one of two routes: a script type's state is pushed by the VM from
// the payload, while any other type is written as JSON and decoded into a new table, so changes a
// script makes to that table do not reach the entity.
int _m_entity(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:entity");
    chunk_block_entity_t *entity = world_service_sim_entity_get(cell.dim, cell.x, cell.y, cell.z);
    if (!entity) {
        lua_pushnil(state);
        return 1;
    }
    reclaim_read_scope_t section;
    const block_entity_type_t *type = entity->type_index ? block_entity_type_by_id(entity->type_index) : nullptr;
    if (!type) {
        lua_pushnil(state);
        return 1;
    }
    if (_entity_vm_type_is_script(type)) {
        _entity_vm_state_push(state, entity->payload);
        return 1;
    }
    // Initialised by position, so the order of the values must match the fields of
    // chunk_multiblock_ref_t.
    chunk_multiblock_ref_t membership = {entity->pattern_id, entity->rotation, entity->state,
                                         entity->master_x,   entity->master_y, entity->master_z};
    size_t length = 0;
    char *view = block_entity_view_json_alloc(type, entity->payload, &membership, &length);
    if (!view) {
        lua_pushnil(state);
        return 1;
    }
    lua_json_decode_push(state, view, length);
    // The view is allocated for this call and freed here, once the decoder has read it.
    mem_free(view);
    return 1;
}

int _m_touch(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:touch");
    world_service_sim_entity_touch(cell.dim, cell.x, cell.y, cell.z, lua_toboolean(state, 5) ? 1 : 0);
    return 0;
}

int _m_set_temperature(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:setTemperature");
    lua_Number celsius = luaL_checknumber(state, 5);
    // The check sees the sum in double precision, before it is narrowed to the float that the
    // world receives.
    block_bindings_temperature_check(state, "ctx:setTemperature", celsius + _KELVIN, false);
    float kelvin = static_cast<float>(celsius) + static_cast<float>(_KELVIN);
    lua_pushboolean(state, world_service_sim_temperature_set(cell.dim, cell.x, cell.y, cell.z, kelvin));
    return 1;
}

// Gives nil when the cell has no entity or its entity belongs to no pattern.
int _m_multiblock(lua_State *state) {
    _cell_t cell = _cell(state, 2, "ctx:multiblock");
    chunk_block_entity_t *entity = world_service_sim_entity_get(cell.dim, cell.x, cell.y, cell.z);
    if (!entity || !entity->pattern_id) {
        lua_pushnil(state);
        return 1;
    }
    // An entity is the master when the master position it stores is its own cell.
    bool master = entity->master_x == cell.x && entity->master_y == cell.y && entity->master_z == cell.z;
    const char *pattern = entity->pattern_id;
    uint8_t rotation = entity->rotation;
    int32_t master_cell[3] = {entity->master_x, entity->master_y, entity->master_z};
    lua_createtable(state, 0, 6);
    lua_pushstring(state, pattern);
    lua_setfield(state, -2, "pattern");
    lua_pushnumber(state, rotation);
    lua_setfield(state, -2, "rotation");
    lua_pushnumber(state, entity->state);
    lua_setfield(state, -2, "state");
    lua_pushboolean(state, master);
    lua_setfield(state, -2, "is_master");
    lua_createtable(state, 0, 3);
    const char *axes[3] = {"x", "y", "z"};
    // The master's position is absolute, unlike the entries of cells below.
    for (int i = 0; i < 3; ++i) {
        lua_pushnumber(state, master_cell[i]);
        lua_setfield(state, -2, axes[i]);
    }
    lua_setfield(state, -2, "master");
    // Only the master's table has the list of cells; a script asking at another member must go to
    // the master for it. The buffer's size and the limit passed to the lookup must stay equal. If
    // the allocation fails, the list is empty.
    if (master) {
        auto *cells = static_cast<multiblock_cell_t *>(mem_alloc(sizeof(multiblock_cell_t) * WS_MULTIBLOCK_CLAIMS_MAX));
        uint32_t count =
            cells ? multiblocks_cells_get(pattern, rotation, cell.x, cell.y, cell.z, cells, WS_MULTIBLOCK_CLAIMS_MAX)
                  : 0;
        lua_createtable(state, static_cast<int>(count), 0);
        for (uint32_t i = 0; i < count; ++i) {
            lua_createtable(state, 0, 4);
            // Positions are relative to the master: a cell at x 102 with the master at 100 gives
            // 2. Subtracting as doubles avoids overflow of int32_t.
            lua_pushnumber(state, static_cast<double>(cells[i].x) - cell.x);
            lua_setfield(state, -2, "x");
            lua_pushnumber(state, static_cast<double>(cells[i].y) - cell.y);
            lua_setfield(state, -2, "y");
            lua_pushnumber(state, static_cast<double>(cells[i].z) - cell.z);
            lua_setfield(state, -2, "z");
            lua_pushstring(state, cells[i].kind == MULTIBLOCK_KIND_EMPTY ? "empty" : "block");
            lua_setfield(state, -2, "kind");
            lua_rawseti(state, -2, static_cast<int>(i) + 1);
        }
        mem_free(cells);
        lua_setfield(state, -2, "cells");
    }
    return 1;
}

// Takes no offsets, so it acts on the ctx's own cell and the value is argument 2.
int _m_set_state(lua_State *state) {
    _cell_t cell = _cell(state, 0, "ctx:setState");
    lua_Number value = luaL_checknumber(state, 2);
    // Clamps before the cast: NaN and negatives give 0, 300 gives 255 and 3.9 gives 3.
    uint8_t byte = !(value > 0) ? 0 : value >= 255 ? 255 : static_cast<uint8_t>(value);
    lua_pushboolean(state, world_service_sim_multiblock_state_set(cell.dim, cell.x, cell.y, cell.z, byte));
    return 1;
}

// The names scripts call. A new method needs an entry here, before the null entry that ends the
// loop in _ctx_init; the names in the error messages are written separately in each method and
// should match.
const luaL_Reg _METHODS[] = {
    {"block", _m_block},
    {"setBlock", _m_set_block},
    {"clearBlock", _m_clear_block},
    {"spawnItem", _m_spawn_item},
    {"addLayer", _m_add_layer},
    {"addGas", _m_add_gas},
    {"vent", _m_vent},
    {"fuel", _m_fuel},
    {"entity", _m_entity},
    {"touch", _m_touch},
    {"setTemperature", _m_set_temperature},
    {"multiblock", _m_multiblock},
    {"setState", _m_set_state},
    {nullptr, nullptr},
};

} // namespace

// Builds the one metatable that all ctx tables of this state share. It must run before _ctx_push,
// which would otherwise find nil and leave the table without methods. The key is the address of
// g_meta_key, which no string or number key can equal.
bool _ctx_init(lua_State *state) {
    lua_pushlightuserdata(state, &g_meta_key);
    lua_createtable(state, 0, 1);
    lua_createtable(state, 0, static_cast<int>(sizeof(_METHODS) / sizeof(_METHODS[0])));
    for (const luaL_Reg *method = _METHODS; method->name; ++method) {
        lua_pushcfunction(state, method->func);
        lua_setfield(state, -2, method->name);
    }
    lua_setfield(state, -2, "__index");
    // With __metatable set to false, getmetatable(ctx) gives false and setmetatable on a ctx
    // raises an error, so scripts cannot swap the shared metatable.
    lua_pushboolean(state, 0);
    lua_setfield(state, -2, "__metatable");
    // Stores the metatable under the key pushed first and pops both, leaving the stack balanced.
    lua_rawset(state, LUA_REGISTRYINDEX);
    return true;
}

// Leaves one new table on the stack. Its fields are ordinary and writable, and _cell reads them
// again on each call, so a handler that assigns ctx.x changes the cell its later calls act on. The
// field names must match those _cell looks up.
void _ctx_push(lua_State *state, const block_entity_ctx_t *ctx) {
    lua_createtable(state, 0, 5);
    lua_pushnumber(state, ctx->dimension);
    lua_setfield(state, -2, "dimension");
    lua_pushnumber(state, ctx->x);
    lua_setfield(state, -2, "x");
    lua_pushnumber(state, ctx->y);
    lua_setfield(state, -2, "y");
    lua_pushnumber(state, ctx->z);
    lua_setfield(state, -2, "z");
    lua_pushnumber(state, ctx->dt);
    lua_setfield(state, -2, "dt");
    lua_pushlightuserdata(state, &g_meta_key);
    lua_rawget(state, LUA_REGISTRYINDEX);
    lua_setmetatable(state, -2);
}
