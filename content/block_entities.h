// Block-entity types: what the engine knows about the state that lives in a cell beside its block.
//
// The engine never looks inside a block entity. It knows one only through its type, a block_entity_type_t
// registered in the registry "block_entity" (65,536 indices; type indices are 16-bit and 0 means "no type"),
// carrying the type id, the eleven callbacks of block_entity_ops_t and a user value. Chunks hold instances
// as opaque payloads with their type index and persist them through the type's callbacks; the server's world
// service calls the behaviour callbacks; scripts and plug-ins register further types. A block names its type
// in its "block_entity" key.
//
// Three types are built in and registered by block_entity_registry_init:
//   "base:container"   a block_container_t of 1..64 slots, with a payload, a JSON view, JSON edits and spill;
//   "base:member"      a cell claimed by a formed multiblock; no state, empty payload;
//   "base:multiblock"  the master of a multiblock; no state, empty payload.
//
// Payload of "base:container" (little-endian, inside a chunk's block-entity list):
//   u16 slot count (1..64), then per slot: u16 item length (0 for an empty slot), the item id's bytes (no
//   terminator), u32 count (0 for an empty slot).
// "base:member" and "base:multiblock" write an empty payload and accept any payload.
//
// View of an instance (compact JSON text, keys in this order):
//   "type": the type id;
//   "multiblock": {"pattern", "rotation", "state", "master": {"x", "y", "z"}, "is_master"} when a membership
//                 with a pattern is given ("is_master" is false only for "base:member");
//   whatever the type's to_json adds ("slots": [null | {"item", "count"}, ...] for a container).
//
// Lifetimes: the registry owns the type records. Registering an id again replaces its record and keeps its
// index, so stored entities switch to the new callbacks. A replaced or unregistered record is handed to
// deferred reclamation (engine/reclaim.h) at once: it stays readable for readers inside a read section that
// looked it up before, and is freed after they leave it. block_entity_type_by_id takes no lock and serves
// every chunk encode, decode and destroy; callers on threads where types may change use the record inside
// one read section.
//
// Concurrency: lookups by id and registrations go through the registry's mutex. Callbacks run on the caller's
// thread with no lock of this module held (the server calls them under its world lock).
//
// Every operation except block_entity_registry_init answers null, 0 or false while the module is down.
// Messages use the tag "BlockEntities".
#pragma once

#include "engine/json_alloc.h"
#include "world/cell.h"

#include <cstddef>
#include <cstdint>

struct net_buffer_t;
struct registries_t;
struct registry_t;
struct block_entity_type_t;

// Type indices are 16-bit; 0 means "no type".
constexpr uint32_t BLOCK_ENTITY_INDEX_SPACE = 65536;
constexpr uint16_t BLOCK_CONTAINER_SLOTS_MAX = 64;
// Slots of a container made without a usable "slots" configuration.
constexpr uint16_t BLOCK_CONTAINER_SLOTS_DEFAULT = 27;
// Item ids of an action result hold at most this many characters.
constexpr size_t BLOCK_ENTITY_ITEM_ID_MAX = 127;

// What a caller knows about the entity a behaviour callback (tick, multiblock, use, action) runs for.
struct block_entity_ctx_t {
    uint16_t dimension;
    int32_t x; // the entity's cell
    int32_t y;
    int32_t z;
    float dt; // the world tick's step for tick; 0 for the other callbacks
};
static_assert(sizeof(block_entity_ctx_t) == 20);
static_assert(offsetof(block_entity_ctx_t, dimension) == 0);
static_assert(offsetof(block_entity_ctx_t, x) == 4);
static_assert(offsetof(block_entity_ctx_t, y) == 8);
static_assert(offsetof(block_entity_ctx_t, z) == 12);
static_assert(offsetof(block_entity_ctx_t, dt) == 16);

// An item offered to an entity. The consumed count the use callback writes is capped by the caller at count.
struct block_entity_use_request_t {
    const char *item_id;         // interned
    uint32_t count;              // count offered
    const char *const *tool_ids; // the item's tool ids (interned)
    uint8_t tool_count;
};
static_assert(sizeof(block_entity_use_request_t) == 32);
static_assert(offsetof(block_entity_use_request_t, item_id) == 0);
static_assert(offsetof(block_entity_use_request_t, count) == 8);
static_assert(offsetof(block_entity_use_request_t, tool_ids) == 16);
static_assert(offsetof(block_entity_use_request_t, tool_count) == 24);

// A named action run on an entity, with what the acting hand holds.
struct block_entity_action_request_t {
    const char *action;       // action name
    const char *argument;     // argument text
    uint8_t hand;             // the acting hand
    const char *held_item_id; // the item in that hand
    uint32_t held_count;
    uint32_t hand_space; // room left in the hand's stack
};
static_assert(sizeof(block_entity_action_request_t) == 40);
static_assert(offsetof(block_entity_action_request_t, action) == 0);
static_assert(offsetof(block_entity_action_request_t, argument) == 8);
static_assert(offsetof(block_entity_action_request_t, hand) == 16);
static_assert(offsetof(block_entity_action_request_t, held_item_id) == 24);
static_assert(offsetof(block_entity_action_request_t, held_count) == 32);
static_assert(offsetof(block_entity_action_request_t, hand_space) == 36);

// What an action gives back to the acting player; the caller zeroes it before the call.
struct block_entity_action_result_t {
    char item_id[BLOCK_ENTITY_ITEM_ID_MAX + 1];
    uint32_t count;
};
static_assert(sizeof(block_entity_action_result_t) == 132);
static_assert(offsetof(block_entity_action_result_t, item_id) == 0);
static_assert(offsetof(block_entity_action_result_t, count) == 128);

// Receives one stack (item id, count) of a spilling instance.
typedef void (*block_entity_sink_fn)(const char *item_id, uint32_t count, void *sink_user);

// Instances are pointers owned by whoever holds the entity (a chunk, or a caller that created one and has
// not handed it on). Every callback receives the type record first; its user value is there.
//
// create: configuration is the JSON object of the block's "block_entity" value, or null; a new instance or
// null. The instance must not keep pointers into the configuration.
typedef void *(*block_entity_create_fn)(const block_entity_type_t *type, const json_value_t *configuration);
// destroy: frees the instance.
typedef void (*block_entity_destroy_fn)(const block_entity_type_t *type, void *instance);
// serialize: writes the payload; true while the writer is healthy.
typedef bool (*block_entity_serialize_fn)(const block_entity_type_t *type, void *instance, net_buffer_t *writer);
// deserialize: reads a new instance from a reader over exactly the payload; null refuses it.
typedef void *(*block_entity_deserialize_fn)(const block_entity_type_t *type, net_buffer_t *reader);
// to_json: adds the instance's view to root (an object of document); false discards the view.
typedef bool (*block_entity_to_json_fn)(const block_entity_type_t *type, void *instance, json_document_t *document,
                                        json_value_t *root);
// from_json: applies the JSON object root (of document); true when it was applied.
typedef bool (*block_entity_from_json_fn)(const block_entity_type_t *type, void *instance, const json_value_t *root,
                                          json_document_t *document);
// spill: calls sink once for every stack the instance holds.
typedef void (*block_entity_spill_fn)(const block_entity_type_t *type, void *instance, block_entity_sink_fn sink,
                                      void *sink_user);
// tick: true to stay awake.
typedef bool (*block_entity_tick_fn)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx);
// multiblock: formed is 1 after the structure formed, 0 after it broke.
typedef void (*block_entity_multiblock_fn)(const block_entity_type_t *type, void *instance,
                                           const block_entity_ctx_t *ctx, uint8_t formed);
// use: true when the instance accepted the use; writes the count it consumed.
typedef bool (*block_entity_use_fn)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                                    const block_entity_use_request_t *request, uint32_t *consumed);
// action: true when the instance changed; may fill result with an item to give.
typedef bool (*block_entity_action_fn)(const block_entity_type_t *type, void *instance, const block_entity_ctx_t *ctx,
                                       const block_entity_action_request_t *request,
                                       block_entity_action_result_t *result);

// The eleven callbacks of a type, in this order. The first five are required; the others may be null. A type
// without tick has entities that are never awake after loading.
struct block_entity_ops_t {
    block_entity_create_fn create;
    block_entity_destroy_fn destroy;
    block_entity_serialize_fn serialize;
    block_entity_deserialize_fn deserialize;
    block_entity_to_json_fn to_json;
    block_entity_from_json_fn from_json;
    block_entity_spill_fn spill;
    block_entity_tick_fn tick;
    block_entity_multiblock_fn multiblock;
    block_entity_use_fn use;
    block_entity_action_fn action;
};
static_assert(sizeof(block_entity_ops_t) == 88);
static_assert(offsetof(block_entity_ops_t, create) == 0);
static_assert(offsetof(block_entity_ops_t, destroy) == 8);
static_assert(offsetof(block_entity_ops_t, serialize) == 16);
static_assert(offsetof(block_entity_ops_t, deserialize) == 24);
static_assert(offsetof(block_entity_ops_t, to_json) == 32);
static_assert(offsetof(block_entity_ops_t, from_json) == 40);
static_assert(offsetof(block_entity_ops_t, spill) == 48);
static_assert(offsetof(block_entity_ops_t, tick) == 56);
static_assert(offsetof(block_entity_ops_t, multiblock) == 64);
static_assert(offsetof(block_entity_ops_t, use) == 72);
static_assert(offsetof(block_entity_ops_t, action) == 80);

// A registered type, owned by the registry and read-only to everyone else.
struct block_entity_type_t {
    const char *id; // interned
    block_entity_ops_t ops;
    uint64_t user; // given at registration
};
static_assert(sizeof(block_entity_type_t) == 104);
static_assert(offsetof(block_entity_type_t, id) == 0);
static_assert(offsetof(block_entity_type_t, ops) == 8);
static_assert(offsetof(block_entity_type_t, user) == 96);

// One slot of a container; empty when it has no item or a count of 0.
struct block_container_slot_t {
    const char *item_id; // interned; null when empty
    uint32_t count;
};

// The instance of "base:container". Only the first slot_count slots are in use.
struct block_container_t {
    uint16_t slot_count; // 1..64
    block_container_slot_t slots[BLOCK_CONTAINER_SLOTS_MAX];
};

// Creates the registry "block_entity" through the set's add operation, brings the module up and registers
// the three built-in types. True when the registry exists and all three are registered.
bool block_entity_registry_init(registries_t *registries);
// Takes the module down and forgets the registry (the registries set destroys it); the previous up flag.
bool block_entity_registry_shutdown(void);
// The registry while up, else null.
registry_t *block_entity_registry_get(void);

// Registers (or replaces) the type under the id with the callbacks and user value; the type index 1..65535,
// or 0. Refuses without a message when down, for a null or empty id or null ops; logs the error "Type '%s' is
// missing a required callback" when any of create, destroy, serialize, deserialize or to_json is null, and
// "Failed to register type '%s'" when the registry refuses it.
uint16_t block_entity_type_register(const char *type_id, const block_entity_ops_t *ops, uint64_t user);
// Unregisters the type; false when down or unknown. Its record is freed once no read section holds it.
bool block_entity_type_unregister(const char *type_id);
// The type at the index (low 16 bits), or null for index 0, an unknown index or while down. Takes no lock.
const block_entity_type_t *block_entity_type_by_id(uint32_t type_index);
// The type index of the id, or 0 when unknown or down.
uint16_t block_entity_type_index(const char *type_id);

// A new instance of the type from its configuration JSON text: create(type, null) for a null or empty text.
// A text that does not parse to an object logs the warning "Type '%s': malformed block_entity config JSON"
// and gives null without calling create. Null for a null type.
void *block_entity_instance_create(const block_entity_type_t *type, const char *configuration_json);
// The view of the instance as compact JSON text (mem_alloc'd; the caller frees it with mem_free) with its
// length in *out_length (0 first; may be null). Null for a null type or instance, when to_json returns false
// or memory runs out. membership may be null.
char *block_entity_view_json_alloc(const block_entity_type_t *type, void *instance,
                                   const chunk_multiblock_ref_t *membership, size_t *out_length);
// Applies the JSON text (length bytes) to the instance through the type's from_json: its result, or false
// when anything is missing, the type has no from_json, the text does not parse or its root is not an object.
bool block_entity_apply_json(const block_entity_type_t *type, void *instance, const char *json, size_t length);
