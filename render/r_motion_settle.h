// Meshes that show cells in motion are made again once the motion is over. A vertex of a moving cell carries the
// time its motion was first seen, which the block shaders read on a clock that wraps (every 64 seconds for falling
// cells, every 32 for liquid levels): a mesh kept with those marks would play the motion again at every turn of the
// clock. So a slot whose job carried moving cells is marked again, for the bricks of those cells, once the client's
// record of them has expired (2000 ms after they were seen); that job takes no moving cells and clears the marks.
// Main thread only.
#pragma once

#include "render/mesher.h"
#include "world/chunk.h"

#include <cstdint>

struct r_chunk_slot_t;

// Milliseconds after a job with moving cells was sent before its slot is meshed again without them.
constexpr uint64_t R_MOTION_SETTLE_MS = 2100;

// Records the moving cells a job of the slot carries (cell indices of the chunk) and when they are over.
void r_motion_slot_note(r_chunk_slot_t *slot, const mesher_moving_cell_t *moving, uint32_t count, uint64_t now_ms);
// Whether cells of the chunk are still moving (the client's record holds an entry of it that a job would carry).
typedef bool (*r_motion_pending_fn)(chunk_pos_t pos);

// Marks the idle slots whose recorded motion is over for a new mesh of the bricks it touched. A chunk whose cells
// are still moving is left alone: its changes mesh it again anyway, and the last of those jobs is recorded in
// turn. Returns the number of slots marked.
uint32_t r_motion_slots_settle(r_chunk_slot_t *slots, uint32_t count, uint64_t now_ms, r_motion_pending_fn pending);
