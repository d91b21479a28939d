// Simulation: the server's fixed-rate clock.
//
// A thread of its own ticks the world at the tick rate (ticks per second): each tick advances the world
// tick, runs the world tick (server/world_service.h) and fires the hook point "tick.server.tick" for
// plug-ins. The period is 1000 / rate whole milliseconds, and the thread sleeps to absolute deadlines on
// the monotonic clock, so the time its own work takes never adds up into drift. It never catches up: when a
// tick ends after its next deadline, the period slots that began meanwhile are skipped and counted as
// missed, the next tick starts at once and the deadlines stay on their grid; a tick body longer than the
// period warns (at most once per 5 s).
//
// Frozen, the clock keeps running the world tick without simulating: edits are applied, broadcasts,
// saves and evictions go on, the world tick does not advance and the hook does not fire.
//
// Every 2 s it broadcasts WORLD_TIME (the world tick, the measured ticks per second × 10 and the average
// tick body in ms × 10); at start, every 30 s and at shutdown it writes the world's "level.json" ({"tick": n},
// through a temporary file) and every 30 s and at shutdown stores the connected players' positions in their
// records. A new world (no level.json, or "tick": 0) starts a fifth into the first day of its spawn dimension;
// so does a world whose level.json is damaged (larger than SAVE_FILE_LEVEL_MAX, not JSON, or without a
// "tick" that is a whole number from 0 to SIMULATION_TICK_MAX), which is kept as "level.json.damaged.N" with a
// warning (server/save_file.h).
//
// Threads: the simulation thread calls the world tick and the hooks; the world tick, the averages and the
// flags are atomic, so script threads read them and set the tick and the frozen flag while it runs.
// Log tag "Simulation".
#pragma once

#include <cstddef>
#include <cstdint>

// The largest world tick: every tick up to it is exact as a double (scripts see the tick as a Lua number),
// and at 20 ticks per second it lasts fourteen million years.
constexpr uint64_t SIMULATION_TICK_MAX = 1ull << 53;

struct server_network_t;
struct world_entry_t;

// Decodes the text of a level file (size bytes, at most SAVE_FILE_LEVEL_MAX): its tick, the member "tick" of
// the root object, a whole number from 0 to SIMULATION_TICK_MAX. False when the text is not such a file; what
// (what_size bytes, may be null) then says why, as the warning about a damaged file words it.
bool simulation_level_parse(const char *text, size_t size, uint64_t *tick, char *what, size_t what_size);

// The world tick the clock starts from, into *tick (may be null): the level file's "tick" in the world's folder,
// or, for a new world or a missing, zero or damaged level file, a fifth of the spawn dimension's first day. A
// damaged file is kept aside and told (save_file_damaged) the first time it is read, so a second call finds no file
// and gives the same tick. The server reads it before it listens, so that a join accepted while the world is still
// being prepared already carries the world's tick; simulation_init reads it again. False when the level file is
// there but cannot be read (no permission, a folder in its place): that is told at error level and the file left as
// it is, never set aside as damaged, and the world must not start (its time would go back). True and 0 for a null
// world.
bool simulation_start_tick_load(const world_entry_t *world, uint64_t *tick);

// Starts the clock at simulation_start_tick_load's tick: rate 0 means 20. False for a null world or network, when
// the level file cannot be read (simulation_start_tick_load) or when the thread cannot start
// ("Failed to start the simulation thread").
bool simulation_init(world_entry_t *world, server_network_t *network, uint32_t rate);
// Stops the thread after the tick in progress, writes the level file and stores the players' positions.
void simulation_shutdown(void);

uint64_t simulation_tick_get(void);
// Sets the world tick (at most SIMULATION_TICK_MAX), tells every client and writes the level file.
void simulation_tick_set(uint64_t tick);
// Sets or clears the frozen flag, logging "Simulation frozen" or "Simulation resumed".
void simulation_freeze(bool frozen);
bool simulation_frozen_get(void);
uint32_t simulation_tick_rate_get(void);
// Milliseconds since simulation_init; 0 before.
uint64_t simulation_uptime_ms_get(void);
// 1000000 / the average period in µs; 0 before the first tick.
double simulation_tps_measured_get(void);
// The average tick body in ms.
double simulation_tick_ms_get(void);
// Sends WORLD_TIME to one client (nothing without a network).
void simulation_world_time_send(const uint8_t player_uuid[16]);

// ---- test support

// The time source of the clock: the monotonic time in µs and a sleep until an absolute time in µs.
struct simulation_clock_t {
    uint64_t (*now_us)(void *user);
    void (*sleep_until_us)(uint64_t deadline_us, void *user);
    void *user;
};
// For tests only: the clock that simulation_init's thread uses (copied); null restores the system's
// monotonic clock. Set it before simulation_init.
void simulation_test_clock_set(const simulation_clock_t *clock);
// Period slots skipped since simulation_init.
uint64_t simulation_ticks_missed_get(void);
