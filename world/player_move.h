// Player movement: one player's position and velocity advanced by one frame against the cells of a chunk store.
//
// The player is an axis-aligned box around the feet position (x, y, z): x - 0.3 .. x + 0.3, y .. y + 1.8,
// z - 0.3 .. z + 0.3, in cells (one cell is one metre). player_move_step applies the input (horizontal speed,
// gravity and jumping, climbing, flying, no-clip) and resolves the box against the solid parts of the cells it
// meets, axis by axis (X, then Y, then Z) in up to 16 sub-steps. player_move_position_valid tells whether the
// box at a feet position is free, which the server uses to check reported positions and to find spawn heights.
//
// What is solid, per cell:
//   - a cell of a chunk the store does not hold: the whole cell when the input says unloaded cells are solid
//     (player_move_position_valid counts them as empty);
//   - a modeled block: nothing when its definition has no collision, else its shape's boxes or the whole cell;
//   - a strata block in the solid phase: its geometry (below);
//   - anything else (liquid or gas phase, block 0, unknown block): its geometry when one of its strata is a
//     non-zero block in the solid phase, else nothing.
// Geometry: a shaped cell's collision boxes turned by the cell's orientation (a shape without definition or
// boxes is the whole cell); an unshaped cell that is modeled or layered along Y is the whole cell whatever its
// fill; one layered along X, Z or with axis code 3 is its solid layers (main content and strata), each a slab
// of the cell turned onto the layering axis.
//
// The module keeps no state. Results depend only on the store's cells, the input, the state and dt, so the
// client's prediction and the server's checks agree. Both functions read the store through its thread-safe
// lookups; the caller guarantees that no chunk it reads is destroyed meanwhile (the client's main thread, the
// server's world lock).
#pragma once

#include <cstdint>

struct chunk_store_t;

// Half the width of the player box and its height, in cells.
constexpr double PLAYER_MOVE_HALF_WIDTH = 0.3;
constexpr double PLAYER_MOVE_HEIGHT = 1.8;
// The farthest a player's feet position may lie from the origin on any axis, in cells: the cells the player box
// touches, their neighbours and the chunks holding them all stay inside the int32_t cell coordinates.
constexpr double PLAYER_MOVE_COORD_MAX = 2147483000.0;

// What the caller wants this step; filled anew before every call.
struct player_move_input_t {
    float move_x;           // wanted horizontal direction, x component (-1..1; normally of length 1 or 0 with z)
    float move_z;           // wanted horizontal direction, z component
    float vertical;         // fly up (> 0) or down (< 0); on a climbable block > 0 climbs up and < 0 down
    uint8_t jump;           // jump held
    float climb_speed;      // cells per second on climbable blocks; 0 or less means 2
    float gravity;          // downward acceleration, cells per second squared
    float speed;            // horizontal speed in cells per second; also the flying vertical speed
    float jump_velocity;    // upward speed set by a jump from the ground
    float terminal_speed;   // largest falling speed; 0 or less means 60
    uint8_t unloaded_solid; // cells of chunks the store does not hold count as solid
    uint8_t fly;            // no gravity; vertical speed from the vertical input
    uint8_t no_clip;        // no collision at all
};

// One player's movement state, owned by the caller and advanced in place.
struct player_move_state_t {
    double x; // feet position
    double y;
    double z;
    float vx; // cells per second
    float vy;
    float vz;
    uint8_t on_ground;
    uint8_t climbing;
};

// Advances the state by dt seconds. Does nothing when a pointer is null or dt is not above 0.
void player_move_step(chunk_store_t *store, const player_move_input_t *input, player_move_state_t *state, float dt);

// True when the player box at the feet position touches no solid part of any cell; cells of chunks the store
// does not hold count as empty. True for a null store.
bool player_move_position_valid(chunk_store_t *store, double x, double y, double z);
// True when the feet position is a place in the world: every coordinate a finite number within
// PLAYER_MOVE_COORD_MAX of the origin. Whatever sets a player's position checks it first.
bool player_move_position_inside(double x, double y, double z);
