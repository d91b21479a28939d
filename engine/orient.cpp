#include "engine/orient.h"

#include <array>
#include <cmath>

namespace {

struct _basis_t {
    int8_t x[3];
    int8_t y[3];
    int8_t z[3];
};

// Columns X', Y' (up), Z' for each up-face index with spin 0.
constexpr _basis_t _facing_base[6] = {
    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},   // up +Y
    {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}, // up -Y
    {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}},  // up +Z
    {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}},  // up -Z
    {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},  // up +X
    {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},  // up -X
};

// Up-face index for a block placed against each face: its up points out of that face.
constexpr uint8_t _face_to_facing[6] = {1, 0, 3, 2, 5, 4};

constexpr void _cross(const int8_t a[3], const int8_t b[3], int8_t out[3]) {
    int8_t r0 = static_cast<int8_t>(a[1] * b[2] - a[2] * b[1]);
    int8_t r1 = static_cast<int8_t>(a[2] * b[0] - a[0] * b[2]);
    int8_t r2 = static_cast<int8_t>(a[0] * b[1] - a[1] * b[0]);
    out[0] = r0;
    out[1] = r1;
    out[2] = r2;
}

// The base columns of the up-face index, turned s quarter turns about the up axis: each turn replaces X' by
// Y' x X' and Z' by Y' x Z'.
constexpr _basis_t _make_basis(int u, int s) {
    _basis_t b = _facing_base[u];
    for (int i = 0; i < s; ++i) {
        _cross(b.y, b.x, b.x);
        _cross(b.y, b.z, b.z);
    }
    return b;
}

constexpr std::array<_basis_t, 24> _make_table() {
    std::array<_basis_t, 24> t{};
    for (int o = 0; o < 24; ++o) {
        t[o] = _make_basis(o / 4, o % 4);
    }
    return t;
}

// All 24 rotations, computed once at compile time.
constexpr std::array<_basis_t, 24> _bases = _make_table();

inline const _basis_t &_basis_of(uint8_t o) {
    return _bases[((o / 4) % 6) * 4 + o % 4];
}

} // namespace

void orient_basis(uint8_t o, int8_t x_axis[3], int8_t y_axis[3], int8_t z_axis[3]) {
    const _basis_t &b = _basis_of(o);
    for (int i = 0; i < 3; ++i) {
        x_axis[i] = b.x[i];
        y_axis[i] = b.y[i];
        z_axis[i] = b.z[i];
    }
}

void orient_apply_dir(uint8_t o, const float v[3], float out[3]) {
    const _basis_t &b = _basis_of(o);
    float r[3];
    for (int i = 0; i < 3; ++i) {
        r[i] = v[0] * b.x[i] + v[1] * b.y[i] + v[2] * b.z[i];
    }
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

void orient_apply_dir_i(uint8_t o, const int8_t v[3], int8_t out[3]) {
    const _basis_t &b = _basis_of(o);
    int8_t r[3];
    for (int i = 0; i < 3; ++i) {
        r[i] = static_cast<int8_t>(v[0] * b.x[i] + v[1] * b.y[i] + v[2] * b.z[i]);
    }
    out[0] = r[0];
    out[1] = r[1];
    out[2] = r[2];
}

void orient_apply_point(uint8_t o, const float p[3], float out[3]) {
    float c[3] = {p[0] - 0.5f, p[1] - 0.5f, p[2] - 0.5f};
    orient_apply_dir(o, c, out);
    out[0] += 0.5f;
    out[1] += 0.5f;
    out[2] += 0.5f;
}

void orient_apply_aabb(uint8_t o, const orient_aabb_t *box, orient_aabb_t *out) {
    orient_aabb_t r = {{1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
    for (int corner = 0; corner < 8; ++corner) {
        float p[3] = {
            (corner & 1) ? box->max[0] : box->min[0],
            (corner & 2) ? box->max[1] : box->min[1],
            (corner & 4) ? box->max[2] : box->min[2],
        };
        orient_apply_point(o, p, p);
        for (int i = 0; i < 3; ++i) {
            r.min[i] = std::fmin(r.min[i], p[i]);
            r.max[i] = std::fmax(r.max[i], p[i]);
        }
    }
    *out = r;
}

uint8_t orient_from_face(uint8_t face, float yaw) {
    int u = face < 6 ? _face_to_facing[face] : 0;
    float sin_yaw = std::sin(yaw);
    float cos_yaw = std::cos(yaw);
    // Score each spin by how well the block's front (-Z') faces the viewer's forward (sin yaw, 0, -cos yaw).
    // A later spin wins only by a clear margin, so of equal scores the lowest spin is kept.
    float best_score = -2.0f;
    int best_spin = 0;
    for (int s = 0; s < 4; ++s) {
        const _basis_t &b = _bases[u * 4 + s];
        float score = -b.z[0] * sin_yaw + b.z[2] * cos_yaw;
        if (score > best_score + 0.0001f) {
            best_score = score;
            best_spin = s;
        }
    }
    return static_cast<uint8_t>(u * 4 + best_spin);
}

uint8_t orient_axis_from_face(uint8_t face) {
    switch (face) {
    case 2:
    case 3:
        return 2;
    case 4:
    case 5:
        return 1;
    default:
        return 0;
    }
}
