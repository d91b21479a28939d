#include "engine/orient.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <set>

namespace {

using IVec = std::array<int, 3>;
using FVec = std::array<float, 3>;

constexpr float kPi = 3.14159265358979f;

struct Basis {
    IVec x, y, z;
};

Basis basis(uint8_t o) {
    int8_t x[3], y[3], z[3];
    orient_basis(o, x, y, z);
    return {{x[0], x[1], x[2]}, {y[0], y[1], y[2]}, {z[0], z[1], z[2]}};
}

IVec cross(const IVec &a, const IVec &b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

int dot(const IVec &a, const IVec &b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

FVec apply_dir(uint8_t o, FVec v) {
    FVec out;
    orient_apply_dir(o, v.data(), out.data());
    return out;
}

IVec apply_dir_i(uint8_t o, IVec v) {
    int8_t in[3] = {static_cast<int8_t>(v[0]), static_cast<int8_t>(v[1]), static_cast<int8_t>(v[2])};
    int8_t out[3];
    orient_apply_dir_i(o, in, out);
    return {out[0], out[1], out[2]};
}

FVec apply_point(uint8_t o, FVec p) {
    FVec out;
    orient_apply_point(o, p.data(), out.data());
    return out;
}

void expect_near(const FVec &got, const FVec &want, const char *what, int o) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-6f) << what << " orientation " << o << " component " << i;
    }
}

// Outward normal of each face: 0 -Y, 1 +Y, 2 -Z, 3 +Z, 4 -X, 5 +X.
const IVec kFaceNormal[6] = {{0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {-1, 0, 0}, {1, 0, 0}};

} // namespace

TEST(Orient, BaseColumnsPerUpFace) {
    struct Case {
        uint8_t o;
        Basis expected;
    };
    const Case cases[] = {
        {0, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
        {4, {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}}},
        {8, {{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}},
        {12, {{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}},
        {16, {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}},
        {20, {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}},
        // One quarter turn about +Y takes X' to -Z and Z' to +X.
        {1, {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}},
        {2, {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}},
        {3, {{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}},
    };
    for (const Case &c : cases) {
        Basis b = basis(c.o);
        EXPECT_EQ(b.x, c.expected.x) << "orientation " << int(c.o);
        EXPECT_EQ(b.y, c.expected.y) << "orientation " << int(c.o);
        EXPECT_EQ(b.z, c.expected.z) << "orientation " << int(c.o);
    }
}

// All 24 orientations are distinct proper rotations; the spin keeps the up axis and turns about it.
TEST(Orient, EveryOrientationIsADistinctRotation) {
    const IVec ups[6] = {{0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}};
    std::set<std::array<int, 9>> seen;
    for (int o = 0; o < 24; ++o) {
        Basis b = basis(static_cast<uint8_t>(o));
        EXPECT_EQ(dot(b.x, b.x), 1) << o;
        EXPECT_EQ(dot(b.y, b.y), 1) << o;
        EXPECT_EQ(dot(b.z, b.z), 1) << o;
        EXPECT_EQ(dot(b.x, b.y), 0) << o;
        EXPECT_EQ(dot(b.y, b.z), 0) << o;
        EXPECT_EQ(cross(b.x, b.y), b.z) << "right-handed, orientation " << o;
        EXPECT_EQ(b.y, ups[o / 4]) << o;
        // The next spin is one more +90 degree turn about the up axis.
        Basis next = basis(static_cast<uint8_t>((o / 4) * 4 + (o % 4 + 1) % 4));
        EXPECT_EQ(next.x, cross(b.y, b.x)) << o;
        EXPECT_EQ(next.z, cross(b.y, b.z)) << o;
        seen.insert({b.x[0], b.x[1], b.x[2], b.y[0], b.y[1], b.y[2], b.z[0], b.z[1], b.z[2]});
    }
    EXPECT_EQ(seen.size(), 24u);
}

TEST(Orient, ValuesAbove23WrapTheUpFace) {
    for (int o = 24; o < 256; ++o) {
        uint8_t same = static_cast<uint8_t>(((o / 4) % 6) * 4 + o % 4);
        Basis a = basis(static_cast<uint8_t>(o));
        Basis b = basis(same);
        EXPECT_EQ(a.x, b.x) << o;
        EXPECT_EQ(a.y, b.y) << o;
        EXPECT_EQ(a.z, b.z) << o;
    }
}

TEST(Orient, ZeroIsIdentity) {
    const FVec points[] = {{0, 0, 0}, {1, 1, 1}, {0.25f, 0.5f, 0.75f}, {-2, 3.5f, 7}};
    for (const FVec &p : points) {
        expect_near(apply_dir(0, p), p, "dir", 0);
        expect_near(apply_point(0, p), p, "point", 0);
    }
    EXPECT_EQ(apply_dir_i(0, {1, -2, 3}), (IVec{1, -2, 3}));
    orient_aabb_t box = {{0.1f, 0.2f, 0.3f}, {0.4f, 0.9f, 1.0f}};
    orient_aabb_t out;
    orient_apply_aabb(0, &box, &out);
    expect_near({out.min[0], out.min[1], out.min[2]}, {0.1f, 0.2f, 0.3f}, "aabb min", 0);
    expect_near({out.max[0], out.max[1], out.max[2]}, {0.4f, 0.9f, 1.0f}, "aabb max", 0);
}

TEST(Orient, DirectionAndPointExamples) {
    struct DirCase {
        uint8_t o;
        FVec in, out;
    };
    const DirCase dirs[] = {
        {1, {1, 0, 0}, {0, 0, -1}},  {1, {0, 0, 1}, {1, 0, 0}},         {4, {0, 1, 0}, {0, -1, 0}},
        {8, {0, 1, 0}, {0, 0, 1}},   {16, {0, 1, 0}, {1, 0, 0}},        {16, {1, 0, 0}, {0, -1, 0}},
        {20, {0, 1, 0}, {-1, 0, 0}}, {4, {0.5f, 2, -3}, {0.5f, -2, 3}},
    };
    for (const DirCase &c : dirs) {
        expect_near(apply_dir(c.o, c.in), c.out, "dir", c.o);
    }
    struct PointCase {
        uint8_t o;
        FVec in, out;
    };
    const PointCase points[] = {
        {4, {0.5f, 1, 0.5f}, {0.5f, 0, 0.5f}},        {4, {0, 0, 0}, {0, 1, 1}},
        {1, {1, 0.5f, 0.5f}, {0.5f, 0.5f, 0}},        {8, {0.5f, 0, 0.5f}, {0.5f, 0.5f, 0}},
        {16, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}},
    };
    for (const PointCase &c : points) {
        expect_near(apply_point(c.o, c.in), c.out, "point", c.o);
    }
}

TEST(Orient, BoxExamples) {
    struct Case {
        uint8_t o;
        orient_aabb_t in, out;
    };
    const Case cases[] = {
        // A bottom slab turned upside down hangs from the top.
        {4, {{0, 0, 0}, {1, 0.5f, 1}}, {{0, 0.5f, 0}, {1, 1, 1}}},
        // Up +Z: the slab's thickness runs along z.
        {8, {{0, 0, 0}, {1, 0.5f, 1}}, {{0, 0, 0}, {1, 1, 0.5f}}},
        // Up +X.
        {16, {{0, 0, 0}, {1, 0.5f, 1}}, {{0, 0, 0}, {0.5f, 1, 1}}},
        // A post in one corner, one quarter turn about +Y.
        {1, {{0, 0, 0}, {0.25f, 1, 0.25f}}, {{0, 0, 0.75f}, {0.25f, 1, 1}}},
    };
    for (const Case &c : cases) {
        orient_aabb_t out;
        orient_apply_aabb(c.o, &c.in, &out);
        expect_near({out.min[0], out.min[1], out.min[2]}, {c.out.min[0], c.out.min[1], c.out.min[2]}, "min", c.o);
        expect_near({out.max[0], out.max[1], out.max[2]}, {c.out.max[0], c.out.max[1], c.out.max[2]}, "max", c.o);
    }
}

TEST(Orient, BoxesStayInTheCellWithTheirVolume) {
    const orient_aabb_t unit = {{0, 0, 0}, {1, 1, 1}};
    const orient_aabb_t part = {{0.125f, 0, 0.25f}, {0.5f, 0.75f, 1}};
    for (int o = 0; o < 24; ++o) {
        orient_aabb_t out;
        orient_apply_aabb(static_cast<uint8_t>(o), &unit, &out);
        expect_near({out.min[0], out.min[1], out.min[2]}, {0, 0, 0}, "unit min", o);
        expect_near({out.max[0], out.max[1], out.max[2]}, {1, 1, 1}, "unit max", o);

        out = part;
        orient_apply_aabb(static_cast<uint8_t>(o), &out, &out); // in place
        float volume = 1;
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(out.min[i], -1e-6f) << o;
            EXPECT_LE(out.max[i], 1 + 1e-6f) << o;
            volume *= out.max[i] - out.min[i];
        }
        EXPECT_NEAR(volume, 0.375f * 0.75f * 0.75f, 1e-5f) << o;
    }
}

// Four spins bring every vector back, and a spun orientation is its base turned about the local up axis.
TEST(Orient, SpinsCompose) {
    const FVec vs[] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3f, -0.7f, 2}};
    for (const FVec &v : vs) {
        FVec w = v;
        for (int i = 0; i < 4; ++i) {
            w = apply_dir(1, w);
        }
        expect_near(w, v, "four spins", 1);
        for (int o = 0; o < 24; ++o) {
            int u = o / 4, s = o % 4;
            expect_near(apply_dir(static_cast<uint8_t>(o), v),
                        apply_dir(static_cast<uint8_t>(4 * u), apply_dir(static_cast<uint8_t>(s), v)), "compose", o);
        }
    }
}

// Face normals and neighbour offsets map to face normals, one to one; float and integer forms agree.
TEST(Orient, IntegerDirectionsPermuteFaceNormals) {
    for (int o = 0; o < 24; ++o) {
        std::set<IVec> images;
        for (const IVec &n : kFaceNormal) {
            IVec r = apply_dir_i(static_cast<uint8_t>(o), n);
            images.insert(r);
            FVec f = apply_dir(static_cast<uint8_t>(o), {float(n[0]), float(n[1]), float(n[2])});
            expect_near(f, {float(r[0]), float(r[1]), float(r[2])}, "int vs float", o);
        }
        EXPECT_EQ(images, std::set<IVec>(std::begin(kFaceNormal), std::end(kFaceNormal))) << o;
    }
    // In place.
    int8_t v[3] = {1, 0, 0};
    orient_apply_dir_i(1, v, v);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0);
    EXPECT_EQ(v[2], -1);
}

TEST(Orient, FromFaceExamples) {
    struct Case {
        uint8_t face;
        float yaw;
        uint8_t expected;
    };
    const Case cases[] = {
        // On a top face: the block's front faces the way the viewer looks.
        {1, 0, 0},
        {1, kPi / 2, 3},
        {1, kPi, 2},
        {1, -kPi / 2, 1},
        {1, 3 * kPi / 2, 1},
        {1, 2 * kPi, 0},
        // Equal scores keep the lowest spin; a clear margin is needed to move on.
        {1, kPi / 4, 0},
        {1, kPi / 4 + 0.01f, 3},
        // Under a ceiling: up -Y.
        {0, 0, 6},
        {0, kPi, 4},
        // On side faces the up is horizontal; a front along the up scores 0 for every spin.
        {2, 0, 12},
        {2, kPi / 2, 15},
        {3, 0, 8},
        {3, kPi / 2, 11},
        {3, -kPi / 2, 9},
        {4, 0, 20},
        {4, kPi, 22},
        {4, kPi / 2, 20},
        {5, 0, 16},
        {5, kPi, 18},
        // Faces out of range count as a top face.
        {9, 0, 0},
        {9, kPi, 2},
        {255, kPi / 2, 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(orient_from_face(c.face, c.yaw), c.expected) << "face " << int(c.face) << " yaw " << c.yaw;
    }
}

// Whatever the yaw, the placed block's up points out of the face it was placed against.
TEST(Orient, FromFacePointsUpOutOfTheFace) {
    for (uint8_t face = 0; face < 6; ++face) {
        for (int step = -16; step <= 16; ++step) {
            float yaw = step * kPi / 8 + 0.05f * step;
            uint8_t o = orient_from_face(face, yaw);
            ASSERT_LT(o, 24);
            EXPECT_EQ(basis(o).y, kFaceNormal[face]) << "face " << int(face) << " yaw " << yaw;
        }
    }
}

TEST(Orient, AxisFromFace) {
    const uint8_t expected[] = {0, 0, 2, 2, 1, 1, 0, 0};
    const uint8_t faces[] = {0, 1, 2, 3, 4, 5, 6, 255};
    for (size_t i = 0; i < std::size(faces); ++i) {
        EXPECT_EQ(orient_axis_from_face(faces[i]), expected[i]) << "face " << int(faces[i]);
    }
}
