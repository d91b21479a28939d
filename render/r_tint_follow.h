// Chunk meshes follow the climates around the player. A chunk's tinted faces (leaves, grass) take the palette slot
// of the climate at the chunk's centre column when its mesh job is sent; the climates of a region reach the client
// only with the server's climate data, which may come after the first meshes of its chunks, and a region's climate
// can change while its chunks are shown. Whenever the client's climate data changes, every chunk whose column now
// has another slot is meshed again. (The palette itself holds a colour for every climate and changes only with the
// season.) Main thread only.
#pragma once

#include <cstdint>

struct r_chunk_slot_t;

// The palette slot of the climate at a world column (x, z).
typedef uint32_t (*r_tint_column_fn)(double x, double z);

// Marks every slot that was sent to meshing (meshed, or with a job in flight) and whose column's slot differs from
// the one its last job took: dirty, all bricks. Returns the number of slots marked.
uint32_t r_tint_slots_follow(r_chunk_slot_t *slots, uint32_t count, r_tint_column_fn column);

// Once per frame: when the client network's climate data changed since the last call, follows it over the render
// session's slots. Nothing without a network session.
void r_tint_climates_update(void);
