// The Worlds script module of the server: the worlds of the worlds folder as Lua objects, and for the open
// world an object with its clock (tick, day, time of day, year, day of year, seasons) and cell and dropped-item
// editing, plus one object per dimension with the same editing methods, seasons, time information and a
// climate search.
//
// The functions run on the calling console session's thread. Cell edits (setBlock, clearBlock, fillBlock) are
// queued for the next world tick and answer at once; item, gas and cell reads act at once through world
// service calls that take the world lock themselves, and so raise the world service's "lock held" error when
// called from code that holds it. The clock goes through the simulation (setting the tick tells every client
// and writes the level file). The open world's object works in its spawn dimension (world.json
// "spawn_dimension", else the first), or in the dimension its position names; a dimension object works in its
// own, and a position naming another one, or one the world lacks, is an error. Dimensions count from 0 here.
//
// Clock setters refuse NaN, infinities and any value whose tick would pass the clock's last one
// (SIMULATION_TICK_MAX) with an error naming the value: the tick is never wrapped or cut to the end.
//
// World keys given to Worlds.get and Worlds.create must be 1 to 63 characters of a-z, A-Z, 0-9, '-' and '_'
// (the worlds module refuses anything else before it becomes a path).
#pragma once

// The worlds module keeps no lock of its own (its calls were meant for the main thread); the script functions
// call it from console threads, so they and the reload of the administration module hold this lock around
// every call that reads or replaces its list or the open world's world.json.
void worlds_bindings_lock(void);
void worlds_bindings_unlock(void);

// Registers Worlds.list, Worlds.current, Worlds.get, Worlds.create and Worlds.compact; true when all five
// registered. Called once by the server's start-up after the world service has started.
bool worlds_commands_register(void);
