// Entity VM: block-entity types written in Lua.
//
// The world service owns one Lua state for content scripts, separate from the console's own sessions: a
// sandboxed console session (console/console_session.h) without a worker thread. Its scripts see what a
// sandboxed session offers (the base, table, string, math and bit libraries, os.time, os.clock and
// os.date, the script functions registered for content; no io, no other os, no ffi, debug, package or
// require, no loading of chunks or bytecode) and, in addition, the table BlockEntities with register(id,
// handlers) and a print that logs under "EntityVM". The session's guard (its count hook, with the JIT
// compiler off) stops what runs too long or nests too deeply through C functions.
//
// Scripts: every text asset whose key's path begins with "scripts/entities/" runs at start and again after
// each asset reload (the next world tick runs them under the world lock). A script registers a type with
// BlockEntities.register(id, {create = fn, tick, spill, from, on_form, on_unform, on_use, on_action}); the
// entity's state is the Lua table create returns, saved in chunks as compact JSON (u32 length and the text)
// and restored as a table when the entity is first used after loading. Registering an id again replaces the
// handlers of every existing entity of it; an id that a plug-in or the engine provides natively is refused.
//
// Containment: each handler call runs under an instruction limit (ENTITY_VM_CALL_INSTRUCTIONS; a script body
// under ENTITY_VM_SCRIPT_INSTRUCTIONS) and the state's memory limit (ENTITY_VM_MEMORY). A handler that fails
// (an error, or the limit reached) is logged with its type and handler name, and its type is disabled: its
// handlers are no longer called (ticks put its entities to sleep, create makes none, use and actions are not
// handled) until the scripts run again and register it anew. Entity states keep saving while a type is
// disabled. The world tick goes on.
//
// A state that cannot be written as JSON (a NaN, an infinity, more than the bridge's limits or more than a
// chunk's entity payload) is logged and the entity saves the last text it saved successfully (or "{}"), so
// that one entity never keeps the rest of its chunk from saving.
//
// Threads and locks: the Lua state is guarded by the session's state mutex, taken (re-entrantly on one
// thread) by every call that touches it. Handlers run inside block-entity callbacks, which the world
// service calls with the world lock held; order: the world lock, then the state mutex, then the chunk
// store's table mutex. Deserialisation (chunk loading on the chunk pool) never touches the state, and a
// destroy that must release a table only queues its reference for the next caller to release, so chunk
// stores may destroy chunks on any thread.
//
// Log tag "EntityVM".
#pragma once

#include <cstdint>

struct lua_State;

// Lua instructions one handler call may run.
constexpr uint64_t ENTITY_VM_CALL_INSTRUCTIONS = 1000000;
// Lua instructions one script body may run when the scripts run.
constexpr uint64_t ENTITY_VM_SCRIPT_INSTRUCTIONS = 20000000;
// Bytes the Lua state may hold; a handler or script that allocates past it fails with "not enough memory".
constexpr uint64_t ENTITY_VM_MEMORY = 512ull << 20;

// Starts the VM and runs the scripts; true at once when it runs. False (logged "Failed to create the entity
// VM") when the console is down or the session cannot be made.
bool entity_vm_init(void);
// Unregisters every script type, stops listening and closes the state. Run after the world's chunks are gone.
void entity_vm_shutdown(void);
// When an asset reload happened since the last run, runs the scripts again ("Assets reloaded: re-running the
// entity scripts"). Called by the world tick under the world lock.
void entity_vm_scripts_run_if_dirty(void);

// ---- test support

// Script types registered and whether the named one is disabled (-1 when unknown).
uint32_t entity_vm_type_count(void);
int entity_vm_type_disabled(const char *type_id);
// Runs fn with the VM's Lua state locked (for tests and benchmarks that call into the state directly).
bool entity_vm_with_state(void (*fn)(lua_State *state, void *user), void *user);
