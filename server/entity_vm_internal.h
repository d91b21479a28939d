// What the entity VM's two source files share: entity_vm.cpp (the state, script types and the block-entity
// callbacks) and entity_vm_ctx.cpp (the ctx object handed to handlers). Nothing else includes it.
#pragma once

#include "content/block_entities.h"

#include <cstdint>

struct lua_State;

constexpr const char *ENTITY_VM_TAG = "EntityVM";

// Creates the ctx metatable with its methods in the state's registry; false when it cannot.
bool _ctx_init(lua_State *state);
// Pushes a new ctx table for the entity's cell and dt, with the methods (raises on memory errors: call it
// inside a protected call).
void _ctx_push(lua_State *state, const block_entity_ctx_t *ctx);

// True when the type's callbacks are this VM's.
bool _entity_vm_type_is_script(const block_entity_type_t *type);
// Pushes the state table of an instance of a script type, materialising it first (protected calls only).
void _entity_vm_state_push(lua_State *state, void *instance);
