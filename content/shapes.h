// Shapes: partial-cell forms a block can take (slabs, stairs, posts).
//
// The cell word stores a shape as an 8-bit index next to the block index; 0 means the full cell. The
// shape registry (type name "shape", 256 indices) reads every JSON asset whose path begins with "shapes/"
// (base:shapes/slab) and gives each an index from 1 to 255 by hashing its id; an id keeps its index across
// reloads. A shape carries its model, its volume (read by the fill and mass logic as units, sixteenths of a
// cell) and collision boxes for player movement, which turns them by the cell's orientation
// (orient_apply_aabb) and treats a shape without boxes as a full cell.
//
// Shape definition asset (a JSON object; absent or mistyped values take their defaults):
//   "model":     string, the model asset id (none otherwise)
//   "volume":    number, the fraction of the cell the shape fills (0 otherwise)
//   "collision": array of objects, the boxes in order, at most SHAPES_BOX_MAX (non-objects are skipped
//                and take no place); each box has "min" and "max", arrays whose first three elements are
//                numbers (anything else, or a missing element, is 0)
//
// Rescans run at init and on every "assets:load_finished" as one registry sweep: a shape whose asset is
// gone is dropped; an asset whose root is not an object keeps its previous definition, with the warning
// "Failed to parse shape definition '%s'". Each rescan ends with "registry:ready".
//
// Concurrency: rescans run on the thread that starts the registries, then on the event bus's dispatcher
// thread, one at a time. shapes_def_by_id and shapes_units take no lock and serve any thread. A
// definition a rescan replaces is freed by deferred reclamation (see content/registry.h): a reader keeps
// what it looked up while it stays inside the reclaim read section (engine/reclaim.h) it looked it up in.
// Lookups by id take the registry's mutex.
#pragma once

#include "content/registries.h"
#include "engine/orient.h"

#include <atomic>
#include <cstdint>

// Collision boxes of one shape at most.
constexpr uint32_t SHAPES_BOX_MAX = 15;
// Indices of the shape registry; 0 is the full cell and never assigned.
constexpr uint32_t SHAPES_INDEX_SPACE = 256;

// One shape; owned by the shape registry.
struct shape_def_t {
    const char *id;       // interned asset key, such as base:shapes/slab
    const char *model;    // interned model asset id, or null
    float volume;         // fraction of a full cell
    orient_aabb_t *boxes; // collision boxes in cell units (0..1 spans the cell), before orientation; or null
    uint8_t box_count;    // at most SHAPES_BOX_MAX
};

// The shape registry while shapes are up, else null.
extern std::atomic<registry_t *> g_shape_registry;

// Creates the registry through the set's add ("shape", 256), listens for "assets:load_finished" and runs
// the first rescan. False only when the registry cannot be created (a missing listener is warned about
// and the registry keeps its first content).
bool shape_registry_init(registries_t *registries);
// Stops listening, waits for the event bus to deliver what is queued and forgets the registry (the
// registries set destroys it).
void shape_registry_shutdown(void);

// The shape registry, or null.
registry_t *shapes_registry_get(void);
// The id's shape index, or 0 (the full cell) when the id is not registered.
uint8_t shapes_id_get(const char *id);
// The id's definition, or null.
const shape_def_t *shapes_def_get(const char *id);
// The definition at the shape index (its low 8 bits), or null; null for 0. Takes no lock.
const shape_def_t *shapes_def_by_id(uint32_t shape_index);
// Fill units of the shape at the index (its low 8 bits): 16 for 0, 0 when no definition is registered
// there, else 16 x volume rounded half up and at least 1. Takes no lock.
uint32_t shapes_units(uint32_t shape_index);
