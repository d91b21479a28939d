// The render session's camera: the viewer's eye position and orientation, and the vectors and matrices every
// world pass derives from them.
//
// Conventions every reader follows: world Y is up; with yaw 0 and pitch 0 the camera looks along -Z; a positive
// yaw turns the view toward +X and a positive pitch looks up. Yaw is kept in (-pi, pi], pitch in
// [-R_CAMERA_PITCH_MAX, R_CAMERA_PITCH_MAX] (just under 89 degrees, so the right vector never degenerates).
// Matrices are 16 floats, column-major (column j is values 4j..4j+3), for column vectors: clip = M * (x, y, z, 1).
// The projection is right-handed with depth 0 at the near plane (0.1) and 1 at the far plane (at least 2048),
// and clip-space Y flipped for the framebuffer's downward Y.
//
// Pure math on one small record: no allocation, no locking, any thread (the renderer's one camera belongs to the
// main thread).
#pragma once

#include <cstdint>

constexpr float R_CAMERA_PITCH_MAX = 1.5533f;
constexpr float R_CAMERA_NEAR = 0.1f;
constexpr float R_CAMERA_FAR_MIN = 2048.0f;
// Eye height above the feet at session start; the world update keeps it at R_CAMERA_EYE_FOLLOW while following.
constexpr float R_CAMERA_EYE_INIT = 1.7f;

struct r_camera_t {
    float position[3]; // eye, world units
    float yaw;         // radians, (-pi, pi]
    float pitch;       // radians, clamped
};
static_assert(sizeof(r_camera_t) == 20);

// Eye at the feet + 1.7 in y, yaw 0, pitch -0.35 (looking slightly down).
void r_camera_init(r_camera_t *camera, double x, double y, double z);
// Turns by a relative motion: yaw += dx * sensitivity, pitch -= dy * sensitivity (moving down looks down).
void r_camera_look(r_camera_t *camera, float dx, float dy, float sensitivity);
// Sets both angles (radians) with the same wrap and clamp.
void r_camera_look_set(r_camera_t *camera, float yaw, float pitch);
// The forward unit vector.
void r_camera_direction(const r_camera_t *camera, float out[3]);
// Right (always horizontal), up and forward.
void r_camera_basis(const r_camera_t *camera, float right[3], float up[3], float forward[3]);
// Free-flying move by step = factor_a * factor_b: forward/back along the forward vector, left/right along the
// horizontal right vector, up/down along world Y; opposite keys cancel.
void r_camera_move(r_camera_t *camera, bool forward, bool back, bool left, bool right, bool up, bool down,
                   float factor_a, float factor_b);
// Projection * View for the absolute eye position; an aspect of 0 or below counts as 1, fov in radians.
void r_camera_view_proj(const r_camera_t *camera, float aspect, float fov, float far_plane, float out[16]);
// The same with the eye at the origin, for geometry given relative to the camera position.
void r_camera_view_proj_rel(const r_camera_t *camera, float aspect, float fov, float far_plane, float out[16]);

// The wrap and clamp the setters apply (exposed for the tables of cases).
float r_camera_yaw_wrap(float yaw);
float r_camera_pitch_clamp(float pitch);
