// Block orientation: the arithmetic on the orientation byte of a shaped block.
//
// An orientation o in 0..23 is an up-face index u = o / 4 and a spin s = o % 4.
// The up-face index has an order of its own (not the face numbering):
//   0 +Y, 1 -Y, 2 +Z, 3 -Z, 4 +X, 5 -X.
// The spin is s quarter turns about the block's up axis, each a +90 degree turn in a right-handed frame.
// Values above 23 are taken with u = (o / 4) mod 6.
//
// Faces of a cell (raycast hits, placement): 0 -Y, 1 +Y, 2 -Z, 3 +Z, 4 -X, 5 +X.
//
// The rotation is a 3 x 3 integer matrix given by its columns X', Y', Z': the images of the block's local
// +X, +Y (its up) and +Z axes. Every part of the system that turns a block goes through these functions.
// Vector and box arguments must point to valid memory.
#pragma once

#include <cstdint>

struct orient_aabb_t {
    float min[3];
    float max[3];
};

// The three columns of the rotation of orientation o.
void orient_basis(uint8_t o, int8_t x_axis[3], int8_t y_axis[3], int8_t z_axis[3]);
// out = v.x X' + v.y Y' + v.z Z'. out may be v.
void orient_apply_dir(uint8_t o, const float v[3], float out[3]);
// The same in integers (face normals, neighbour offsets). out may be v.
void orient_apply_dir_i(uint8_t o, const int8_t v[3], int8_t out[3]);
// Rotates a point in cell units (0..1) about the cell centre: R(p - 0.5) + 0.5. out may be p.
void orient_apply_point(uint8_t o, const float p[3], float out[3]);
// The smallest box holding the eight corners of box rotated with orient_apply_point. out may be box.
void orient_apply_aabb(uint8_t o, const orient_aabb_t *box, orient_aabb_t *out);
// The orientation of a block placed against face (0..5) by a viewer looking along yaw (radians): its up
// points out of the face, and of the four spins the one whose front (-Z') best faces the viewer's
// forward (sin yaw, 0, -cos yaw) wins; equal scores go to the lowest spin. A face above 5 counts as +Y up.
uint8_t orient_from_face(uint8_t face, float yaw);
// The axis of a face's normal: 0 for faces 0 and 1 (Y), 1 for faces 4 and 5 (X), 2 for faces 2 and 3 (Z);
// any other value gives 0.
uint8_t orient_axis_from_face(uint8_t face);
