// What the client's chunk store knows of a cell (Client.gasesAt, Client.multiblockAt) and the connection and
// memory figures (Client.getStats, Client.memory, Client.memoryTrim).
#include "console/lua_util.h"
#include "content/blocks.h"
#include "engine/platform/mem.h"
#include "shell/client_bindings_internal.h"
#include "world/chunk_store.h"

#include <lua.hpp>

namespace {

// Divisor that turns byte counts into the MB figures of the memory tables. Being a double, it
// keeps the fraction: 1572864 bytes give 1.5.
constexpr double MB = 1048576.0;

// Reads one cell coordinate as 32 bits. An argument that Lua cannot take as an integer raises an
// error here; a value outside the range is clamped before the cast, so 3000000000 becomes
// 2147483647 instead of wrapping round to a negative cell.
int32_t _cell_arg(lua_State *L, int index) {
    const lua_Integer v = luaL_checkinteger(L, index);
    return v < INT32_MIN ? INT32_MIN : (v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v));
}

int _gases_at(lua_State *L) {
    const int32_t x = _cell_arg(L, 1), y = _cell_arg(L, 2), z = _cell_arg(L, 3);
    // The query receives just a pointer, no size, so the array must have room for
    // CELL_GAS_ENTRY_MAX records.
    cell_gas_entry_t gases[CELL_GAS_ENTRY_MAX];
    const uint32_t count = client_network_gases_get(_client_bindings_net(), x, y, z, gases);
    lua_createtable(L, static_cast<int>(count), 0);
    // The loop stops at the array's end as well as at the count, so a count above
    // CELL_GAS_ENTRY_MAX cannot read past the records.
    for (uint32_t i = 0; i < count && i < CELL_GAS_ENTRY_MAX; ++i) {
        const block_def_t *def = blocks_def_by_id(gases[i].block);
        lua_createtable(L, 0, 3);
        // A block id without a definition still yields an entry, under "base:void", so the list
        // keeps one element for each record read.
        console_lua_field_string(L, "id", def && def->id ? def->id : "base:void");
        console_lua_field_number(L, "quantity", gases[i].amount);
        const uint8_t phase = gases[i].phase;
        // Phase 0 is solid and 1 is liquid; every other value reads as gas.
        console_lua_field_string(L, "phase", phase == 0 ? "solid" : (phase == 1 ? "liquid" : "gas"));
        lua_rawseti(L, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int _multiblock_at(lua_State *L) {
    const int32_t x = _cell_arg(L, 1), y = _cell_arg(L, 2), z = _cell_arg(L, 3);
    // Filled by the session's lookup. When that returns false the record is left unused and the
    // script gets nil, which tells "no multiblock known here" from a table of zeros.
    client_network_multiblock_t mb{};
    if (!client_network_multiblock_get(_client_bindings_net(), x, y, z, &mb)) {
        lua_pushnil(L);
        return 1;
    }
    lua_createtable(L, 0, 5);
    console_lua_field_string(L, "pattern", mb.pattern_id);
    console_lua_field_number(L, "rotation", mb.rotation);
    console_lua_field_number(L, "state", mb.state);
    // The asked cell is compared with the master's on all three axes: with the master at (10, 64,
    // 10), asking for (11, 64, 10) gives false.
    console_lua_field_bool(L, "is_master", mb.master_x == x && mb.master_y == y && mb.master_z == z);
    lua_createtable(L, 0, 3);
    console_lua_field_number(L, "x", mb.master_x);
    console_lua_field_number(L, "y", mb.master_y);
    console_lua_field_number(L, "z", mb.master_z);
    lua_setfield(L, -2, "master");
    return 1;
}

int _get_stats(lua_State *L) {
    client_network_stats_t stats{};
    client_network_stats_get(_client_bindings_net(), &stats);
    // One byte longer than the record's field and zeroed, so the copied host is terminated even
    // when it fills the field completely.
    char host[sizeof(stats.host) + 1] = "";
    memcpy(host, stats.host, sizeof(stats.host));
    lua_createtable(L, 0, 9);
    // The state comes from a call of its own after the figures were copied, so a connection that
    // changes in between can show a newer state beside older figures.
    console_lua_field_string(L, "state", _client_bindings_state_text());
    console_lua_field_number(L, "tick_rate", stats.tick_rate);
    console_lua_field_number(L, "tps", stats.server_tps);
    console_lua_field_number(L, "tick_ms", stats.server_tick_ms);
    console_lua_field_string(L, "host", host);
    console_lua_field_number(L, "port", stats.port);
    console_lua_field_number(L, "ping_ms", stats.ping_ms);
    console_lua_field_number(L, "packets_sent", static_cast<double>(stats.frames_sent));
    console_lua_field_number(L, "packets_recv", static_cast<double>(stats.frames_received));
    return 1;
}

int _memory(lua_State *L) {
    mem_process_stats_t process{};
    mem_process_stats_get(&process);
    mem_stats_t tracked{};
    mem_stats_get(&tracked);
    lua_createtable(L, 0, 10);
    console_lua_field_number(L, "rss", process.rss / MB);
    console_lua_field_number(L, "rss_peak", process.rss_peak / MB);
    console_lua_field_number(L, "heap_total", process.heap_total / MB);
    console_lua_field_number(L, "heap_in_use", process.heap_in_use / MB);
    console_lua_field_number(L, "heap_free", process.heap_free / MB);
    console_lua_field_number(L, "heap_mmap", process.heap_mmap / MB);
    console_lua_field_number(L, "tracked", tracked.tracked_bytes / MB);
    // Lua reports its count in kilobytes, hence the factor 1024 before the division: 2048 gives
    // 2.0.
    console_lua_field_number(L, "lua", lua_gc(L, LUA_GCCOUNT, 0) * 1024.0 / MB);
    chunk_store_t *store = client_network_chunk_store_get(_client_bindings_net());
    chunk_store_memory_t m{};
    // The "chunks" table is added when there is a store and its query succeeds; otherwise the key
    // is absent and reads as nil in the script.
    if (store && chunk_store_memory_get(&m, store)) {
        lua_createtable(L, 0, 9);
        console_lua_field_number(L, "count", m.count);
        console_lua_field_number(L, "uniform", m.uniform);
        console_lua_field_number(L, "indices", m.indices / MB);
        console_lua_field_number(L, "palette", m.palette / MB);
        console_lua_field_number(L, "palette_entries", static_cast<double>(m.palette_entries));
        console_lua_field_number(L, "palette_max", m.palette_max);
        console_lua_field_number(L, "dynamics", m.dynamics / MB);
        console_lua_field_number(L, "snapshot_extra", m.snapshot_extra / MB);
        lua_createtable(L, 8, 0);
        for (int i = 0; i < 8; ++i) {
            // The eight histogram buckets move up by one because Lua lists start at 1: bucket 0
            // becomes element 1.
            lua_pushnumber(L, m.palette_hist[i]);
            lua_rawseti(L, -2, i + 1);
        }
        lua_setfield(L, -2, "palette_hist");
        lua_setfield(L, -2, "chunks");
    }
    // The result table must be on top of the stack here, because the call sets "renderer" on it.
    // It can also raise the busy error, in which case the script gets no table at all.
    _client_bindings_memory_renderer(L);
    return 1;
}

// Samples the process figures on both sides of the trim, so the order of the three calls matters.
// The figures cover the whole process: other threads allocating meanwhile also move "after", which
// need not be below "before".
int _memory_trim(lua_State *L) {
    mem_process_stats_t before{}, after{};
    mem_process_stats_get(&before);
    const bool supported = mem_heap_trim();
    mem_process_stats_get(&after);
    lua_createtable(L, 0, 3);
    console_lua_field_number(L, "before", before.rss / MB);
    console_lua_field_number(L, "after", after.rss / MB);
    console_lua_field_bool(L, "supported", supported);
    return 1;
}

} // namespace

void _client_bindings_cells_register(bool *ok) {
    _client_bindings_add("Client", "multiblockAt", _multiblock_at,
                         "Client.multiblockAt(x, y, z): { pattern, rotation, master, is_master } of the cell's "
                         "multiblock as the client knows it, or nil",
                         ok);
    _client_bindings_add("Client", "gasesAt", _gases_at,
                         "Client.gasesAt(x, y, z): { { id, quantity }, ... } — the cell's gas record as the client "
                         "holds it (empty = only the medium)",
                         ok);
}

void _client_bindings_stats_register(bool *ok) {
    _client_bindings_add("Client", "getStats", _get_stats, "Client.getStats(): live connection diagnostics table", ok);
    _client_bindings_add("Client", "memory", _memory,
                         "Client.memory(): where the process's memory is, in MB (process / chunks / renderer)", ok);
    // Client.gpuStats is registered by the renderer's bindings, but from here, to keep its place
    // in the function list between memory and memoryTrim.
    _client_bindings_gpu_stats_register(ok);
    _client_bindings_add("Client", "memoryTrim", _memory_trim,
                         "Client.memoryTrim(): hand the allocator's free heap back to the OS; returns RSS "
                         "before/after",
                         ok);
}
