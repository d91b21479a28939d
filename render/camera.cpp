/*
 * Turns one eye position and two angles into direction vectors and a combined view-projection
 * matrix. The look functions keep yaw wrapped and pitch clamped, and r_camera_direction gives the
 * forward vector that the basis, the movement and both matrix functions build on. No vector or
 * matrix is stored, so callers must fetch them again after the camera changes.
 */
#include "render/camera.h"

#include <cmath>

namespace {

constexpr float _PI = 3.1415927f;
constexpr float _TWO_PI = 6.2831855f;

// Leaves a vector of length 1e-8 or less as it is rather than dividing by almost zero.
void _normalise(float v[3]) {
    const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (length > 1e-8f) {
        v[0] /= length;
        v[1] /= length;
        v[2] /= length;
    }
}

void _cross(const float a[3], const float b[3], float out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

float _dot(const float a[3], const float b[3]) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// Projection * View with the eye at e.
void _view_proj(const r_camera_t *camera, const float e[3], bool absolute, float aspect, float fov, float far_plane,
                float out[16]) {
    float f[3];
    r_camera_direction(camera, f);
    if (absolute) {
        // The look-at of the point one unit ahead of the eye, as the absolute variant defines it.
        const float target[3] = {e[0] + f[0], e[1] + f[1], e[2] + f[2]};
        // The detour rounds f at large coordinates: near x = 100000 floats are 1/128 apart. The
        // relative variant skips it.
        f[0] = target[0] - e[0];
        f[1] = target[1] - e[1];
        f[2] = target[2] - e[2];
    }
    _normalise(f);
    const float world_up[3] = {0.0f, 1.0f, 0.0f};
    float s[3];
    _cross(f, world_up, s);
    _normalise(s);
    float u[3];
    _cross(s, f, u);
    _normalise(u);

    // View, row-major here for clarity: rows s, u, -f with translations.
    float view[4][4] = {{s[0], s[1], s[2], -_dot(s, e)},
                        {u[0], u[1], u[2], -_dot(u, e)},
                        {-f[0], -f[1], -f[2], _dot(f, e)},
                        {0.0f, 0.0f, 0.0f, 1.0f}};

    const float a = aspect > 0.0f ? aspect : 1.0f;
    const float far_z = far_plane > R_CAMERA_FAR_MIN ? far_plane : R_CAMERA_FAR_MIN;
    const float near_z = R_CAMERA_NEAR;
    const float k = 1.0f / std::tan(fov * 0.5f);
    float proj[4][4] = {};
    proj[0][0] = k / a;
    proj[1][1] = -k;
    // Depth is this row's result divided by -z: z = -near gives 0 and z = -far gives 1.
    proj[2][2] = far_z / (near_z - far_z);
    proj[2][3] = near_z * far_z / (near_z - far_z);
    proj[3][2] = -1.0f;

    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            float sum = 0.0f;
            for (int i = 0; i < 4; ++i) {
                sum += proj[row][i] * view[i][col];
            }
            // Stored by column, so the element at row 3, column 2 lands in out[11].
            out[col * 4 + row] = sum;
        }
    }
}

} // namespace

float r_camera_yaw_wrap(float yaw) {
    // fmod keeps the sign and leaves less than one turn, so one correction is enough: 4.0 becomes
    // about -2.283, and -pi becomes pi.
    float y = std::fmod(yaw, _TWO_PI);
    if (y > _PI) {
        y -= _TWO_PI;
    } else if (y <= -_PI) {
        y += _TWO_PI;
    }
    return y;
}

float r_camera_pitch_clamp(float pitch) {
    if (pitch > R_CAMERA_PITCH_MAX) {
        return R_CAMERA_PITCH_MAX;
    }
    if (pitch < -R_CAMERA_PITCH_MAX) {
        return -R_CAMERA_PITCH_MAX;
    }
    return pitch;
}

void r_camera_init(r_camera_t *camera, double x, double y, double z) {
    camera->position[0] = static_cast<float>(x);
    camera->position[1] = static_cast<float>(y + R_CAMERA_EYE_INIT);
    camera->position[2] = static_cast<float>(z);
    camera->yaw = 0.0f;
    camera->pitch = -0.35f;
}

void r_camera_look(r_camera_t *camera, float dx, float dy, float sensitivity) {
    camera->yaw = r_camera_yaw_wrap(camera->yaw + dx * sensitivity);
    camera->pitch = r_camera_pitch_clamp(camera->pitch - dy * sensitivity);
}

void r_camera_look_set(r_camera_t *camera, float yaw, float pitch) {
    camera->yaw = r_camera_yaw_wrap(yaw);
    camera->pitch = r_camera_pitch_clamp(pitch);
}

void r_camera_direction(const r_camera_t *camera, float out[3]) {
    // Scaling the horizontal part by cos(pitch) keeps the vector at length 1.
    const float cp = std::cos(camera->pitch);
    out[0] = std::sin(camera->yaw) * cp;
    out[1] = std::sin(camera->pitch);
    out[2] = -cp * std::cos(camera->yaw);
}

void r_camera_basis(const r_camera_t *camera, float right[3], float up[3], float forward[3]) {
    r_camera_direction(camera, forward);
    // The cross product of forward and world up written out; its y is 0, so pitch never tilts it.
    // Forward (0, 0, -1) gives (1, 0, 0).
    right[0] = -forward[2];
    right[1] = 0.0f;
    right[2] = forward[0];
    _normalise(right);
    _cross(right, forward, up);
    _normalise(up);
}

void r_camera_move(r_camera_t *camera, bool forward, bool back, bool left, bool right, bool up, bool down,
                   float factor_a, float factor_b) {
    const float step = factor_a * factor_b;
    float r[3], u[3], f[3];
    r_camera_basis(camera, r, u, f);
    const float along = (forward ? step : 0.0f) - (back ? step : 0.0f);
    const float side = (right ? step : 0.0f) - (left ? step : 0.0f);
    const float lift = (up ? step : 0.0f) - (down ? step : 0.0f);
    for (int i = 0; i < 3; ++i) {
        camera->position[i] += f[i] * along + r[i] * side;
    }
    // Added along world Y, so lifting stays vertical while forward movement follows the pitch.
    camera->position[1] += lift;
}

void r_camera_view_proj(const r_camera_t *camera, float aspect, float fov, float far_plane, float out[16]) {
    _view_proj(camera, camera->position, true, aspect, fov, far_plane, out);
}

void r_camera_view_proj_rel(const r_camera_t *camera, float aspect, float fov, float far_plane, float out[16]) {
    // Keeping the eye out of the matrix spares it the rounding of large world coordinates; the
    // vertices must have the camera position subtracted.
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    _view_proj(camera, origin, false, aspect, fov, far_plane, out);
}
