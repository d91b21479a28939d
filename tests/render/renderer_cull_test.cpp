// Cave culling: which bricks the outward walk from the camera reaches, and in which directions it leaves the grid.
#include "render/mesher.h"
#include "render/r_lod_internal.h"
#include "render/renderer_terrain_internal.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <set>
#include <tuple>
#include <vector>

namespace {

// Face-pair bits of the visibility masks, written out from the face numbering (0 -x, 1 +x, 2 -y, 3 +y, 4 -z, 5 +z).
constexpr uint16_t kXX = 1u << 0;  // {-x, +x}
constexpr uint16_t kWN = 1u << 3;  // {-x, -z}
constexpr uint16_t kWS = 1u << 4;  // {-x, +z}
constexpr uint16_t kNS = 1u << 14; // {-z, +z}
constexpr uint16_t kRock = 0;      // no open path inside the brick

using Brick = std::tuple<int64_t, int64_t, int64_t>; // world brick coordinates

int64_t floor_div(int64_t a, int64_t b) {
    return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// Every chunk of the grid around the camera chunk gets a slot whose bricks are all in the frustum and carry one
// visibility mask, unless changed afterwards.
class CullScene {
public:
    CullScene(Brick camera, uint16_t fill, int32_t distance = 2) : camera_(camera), distance_(distance) {
        const int64_t cx = floor_div(std::get<0>(camera), 4), cy = floor_div(std::get<1>(camera), 4),
                      cz = floor_div(std::get<2>(camera), 4);
        for (int64_t y = cy - distance; y <= cy + distance; ++y) {
            for (int64_t z = cz - distance; z <= cz + distance; ++z) {
                for (int64_t x = cx - distance; x <= cx + distance; ++x) {
                    chunk_pos_t p{static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z)};
                    index_[{x, y, z}] = slots_.size();
                    slots_.push_back({p, ~uint64_t{0}, nullptr});
                    vis_.emplace_back();
                    vis_.back().fill(fill);
                }
            }
        }
        for (size_t i = 0; i < slots_.size(); ++i) {
            slots_[i].visibility = vis_[i].data();
        }
    }

    static int local(const Brick &b) {
        return static_cast<int>((std::get<0>(b) & 3) + 4 * (std::get<2>(b) & 3) + 16 * (std::get<1>(b) & 3));
    }
    size_t slot_of(const Brick &b) const {
        return index_.at({floor_div(std::get<0>(b), 4), floor_div(std::get<1>(b), 4), floor_div(std::get<2>(b), 4)});
    }
    void mask(const Brick &b, uint16_t m) { vis_[slot_of(b)][local(b)] = m; }
    void no_geometry(const Brick &chunk_brick) { slots_[slot_of(chunk_brick)].visibility = nullptr; }
    void frustum(bool (*inside)(const Brick &)) {
        for (auto &[chunk, i] : index_) {
            uint64_t m = 0;
            for (int b = 0; b < 64; ++b) {
                Brick wb{std::get<0>(chunk) * 4 + (b & 3), std::get<1>(chunk) * 4 + b / 16,
                         std::get<2>(chunk) * 4 + (b / 4) % 4};
                m |= inside(wb) ? uint64_t{1} << b : 0;
            }
            slots_[i].visible = m;
        }
    }
    // Drops the slot of a chunk: the walk must then ask the frustum callback.
    void drop_slot(const Brick &chunk_brick) {
        const size_t i = slot_of(chunk_brick);
        slots_[i].pos = {1 << 28, 1 << 28, 1 << 28}; // far outside any grid
    }

    uint64_t total_visible() const {
        uint64_t n = 0;
        for (const r_cull_slot_t &s : slots_) {
            n += static_cast<uint64_t>(__builtin_popcountll(s.visible));
        }
        return n;
    }
    bool kept(const Brick &b) const { return (slots_[slot_of(b)].visible >> local(b)) & 1u; }
    std::set<Brick> kept_all() const {
        std::set<Brick> out;
        for (auto &[chunk, i] : index_) {
            if (slots_[i].pos.x == (1 << 28)) {
                continue;
            }
            for (int b = 0; b < 64; ++b) {
                if ((slots_[i].visible >> b) & 1u) {
                    out.insert({std::get<0>(chunk) * 4 + (b & 3), std::get<1>(chunk) * 4 + b / 16,
                                std::get<2>(chunk) * 4 + (b / 4) % 4});
                }
            }
        }
        return out;
    }

    uint8_t run(uint32_t *hidden, uint8_t opaque = 0, r_sphere_out_fn sphere = nullptr, void *user = nullptr) {
        r_cave_cull_input_t in{};
        in.camera[0] = static_cast<float>(std::get<0>(camera_) * 16 + 8) + 0.25f;
        in.camera[1] = static_cast<float>(std::get<1>(camera_) * 16 + 8) + 0.5f;
        in.camera[2] = static_cast<float>(std::get<2>(camera_) * 16 + 8) - 0.75f;
        in.render_distance = distance_;
        in.camera_cell_opaque = opaque;
        in.sphere_out = sphere;
        in.sphere_user = user;
        return _cave_cull(&in, slots_.data(), static_cast<uint32_t>(slots_.size()), hidden);
    }

    std::vector<r_cull_slot_t> slots_;

private:
    Brick camera_;
    int32_t distance_;
    std::map<std::tuple<int64_t, int64_t, int64_t>, size_t> index_;
    std::vector<std::array<uint16_t, 64>> vis_;
};

// The camera brick of the tests: inside chunk (-1, 0, 2), away from the chunk's faces, with negative coordinates
// to catch floor errors.
const Brick kCam{-3, 1, 9};

Brick at(int dx, int dy, int dz) {
    return {std::get<0>(kCam) + dx, std::get<1>(kCam) + dy, std::get<2>(kCam) + dz};
}

TEST(CaveCull, OpenFieldKeepsTheFrustumAndOpensItsSides) {
    // Looking toward +x: the frustum holds the bricks at or beyond the camera's x.
    CullScene scene(kCam, MESH_VISIBILITY_ALL);
    scene.frustum([](const Brick &b) { return std::get<0>(b) >= std::get<0>(kCam); });
    const uint64_t before = scene.total_visible();
    uint32_t hidden = 5;
    const uint8_t open = scene.run(&hidden);
    EXPECT_EQ(scene.total_visible(), before) << "every frustum brick is reached in the open";
    EXPECT_EQ(hidden, 5u) << "nothing hidden is added";
    EXPECT_EQ(open, 0x3E) << "every side but -x, behind the camera, is open";

    // With everything in the frustum, all six.
    CullScene all(kCam, MESH_VISIBILITY_ALL);
    EXPECT_EQ(all.run(nullptr), R_OPEN_ALL);
    EXPECT_EQ(all.total_visible(), 125u * 64u);
}

TEST(CaveCull, SealedCaveKeepsOnlyItsOwnBricksAndClosesEveryDirection) {
    // Rock everywhere: the camera brick looks out of its six faces into rock and no further.
    CullScene scene(kCam, kRock);
    uint32_t hidden = 0;
    EXPECT_EQ(scene.run(&hidden), 0);
    const std::set<Brick> expect{kCam, at(1, 0, 0), at(-1, 0, 0), at(0, 1, 0), at(0, -1, 0), at(0, 0, 1), at(0, 0, -1)};
    EXPECT_EQ(scene.kept_all(), expect);
    EXPECT_EQ(hidden, 125u * 64u - 7u);
}

TEST(CaveCull, TunnelsFollowConnectedFacesOutwardOnly) {
    struct Case {
        const char *what;
        std::vector<std::pair<Brick, uint16_t>> tunnel;
        std::vector<Brick> reached;
        std::vector<Brick> not_reached;
        uint8_t open;
    };
    // The grid spans bricks -12..7 on x around the camera at -3: 10 bricks to the +x border.
    std::vector<std::pair<Brick, uint16_t>> to_east;
    for (int i = 1; i <= 10; ++i) {
        to_east.push_back({at(i, 0, 0), kXX});
    }
    const Case cases[] = {
        {"a straight tunnel reaches the +x border", to_east, {at(10, 0, 0)}, {at(10, 1, 0)}, 0x02},
        {"a tunnel blocked by a rock brick stops there",
         {{at(1, 0, 0), kXX}, {at(2, 0, 0), kXX}, {at(3, 0, 0), kRock}, {at(4, 0, 0), kXX}},
         {at(3, 0, 0)},
         {at(4, 0, 0)},
         0},
        {"a brick entered from -x can only leave through faces that connect to -x",
         {{at(1, 0, 0), kWS}, {at(1, 0, 1), kNS}, {at(1, 0, 2), kNS}},
         {at(1, 0, 1), at(1, 0, 2), at(1, 0, 3)},
         {at(2, 0, 0), at(1, 1, 0)},
         0},
        {"a tunnel that turns back toward the camera's x is not followed back",
         {{at(1, 0, 0), kWS}, {at(1, 0, 1), kNS}, {at(1, 0, 2), kWN}, {at(0, 0, 2), kXX}},
         {at(1, 0, 2)},
         {at(0, 0, 2), at(-1, 0, 2)},
         0},
    };
    for (const Case &c : cases) {
        CullScene scene(kCam, kRock);
        for (const auto &[b, m] : c.tunnel) {
            scene.mask(b, m);
        }
        EXPECT_EQ(scene.run(nullptr), c.open) << c.what;
        for (const Brick &b : c.reached) {
            EXPECT_TRUE(scene.kept(b)) << c.what;
        }
        for (const Brick &b : c.not_reached) {
            EXPECT_FALSE(scene.kept(b)) << c.what;
        }
    }
}

TEST(CaveCull, CameraInsideAnOpaqueCellSkipsTheWalk) {
    CullScene scene(kCam, kRock);
    scene.frustum([](const Brick &b) { return std::get<1>(b) != 0; });
    const uint64_t before = scene.total_visible();
    uint32_t hidden = 0;
    EXPECT_EQ(scene.run(&hidden, 1), R_OPEN_ALL);
    EXPECT_EQ(scene.total_visible(), before);
    EXPECT_EQ(hidden, 0u);
}

TEST(CaveCull, UnmeshedAndMissingChunksCountAsOpen) {
    // The camera chunk is rock but for a tunnel to its +x face (the camera brick is brick 1 of its chunk on x).
    auto tunnel = [](CullScene &scene) {
        scene.mask(at(1, 0, 0), kXX);
        scene.mask(at(2, 0, 0), kXX);
    };
    // Every chunk from x 0 on has no geometry yet: the walk spreads through them to five borders.
    CullScene unmeshed(kCam, kRock);
    tunnel(unmeshed);
    for (int y = -2; y <= 2; ++y) {
        for (int z = 0; z <= 4; ++z) {
            for (int x = 0; x <= 1; ++x) {
                unmeshed.no_geometry({4 * x, 4 * y, 4 * z});
            }
        }
    }
    EXPECT_EQ(unmeshed.run(nullptr), 0x3E);
    EXPECT_TRUE(unmeshed.kept(at(6, 2, 1)));
    EXPECT_TRUE(unmeshed.kept(at(9, -8, -8)));
    EXPECT_FALSE(unmeshed.kept(at(-1, 0, 1))) << "rock beside the camera chunk stays hidden";

    // Only the chunk past the tunnel is unmeshed, and the one after it has no slot: the frustum callback decides
    // there, at the centres of its bricks.
    struct Seen {
        std::vector<std::array<float, 4>> spheres;
    };
    auto scene_with_gap = [&](r_sphere_out_fn sphere, Seen *seen) {
        CullScene scene(kCam, kRock);
        tunnel(scene);
        scene.no_geometry(at(3, 0, 0));
        scene.drop_slot(at(7, 0, 0));
        return scene.run(nullptr, 0, sphere, seen);
    };
    EXPECT_EQ(scene_with_gap(nullptr, nullptr), 0x02) << "through the slot-less chunk to the +x border";
    Seen seen;
    const uint8_t open = scene_with_gap(
        [](void *user, float x, float y, float z, float r) {
            static_cast<Seen *>(user)->spheres.push_back({x, y, z, r});
            return true;
        },
        &seen);
    EXPECT_EQ(open, 0) << "the slot-less chunk is outside the frustum";
    ASSERT_FALSE(seen.spheres.empty());
    for (const auto &s : seen.spheres) {
        EXPECT_FLOAT_EQ(s[3], R_BRICK_RADIUS);
        EXPECT_GE(s[0], 64.0f + 8.0f) << "bricks of chunk x 1";
        EXPECT_LE(s[0], 128.0f - 8.0f);
        EXPECT_EQ((static_cast<int>(s[0]) - 8) % 16, 0) << "at a brick centre";
        EXPECT_EQ((static_cast<int>(s[1]) - 8) % 16, 0);
        EXPECT_EQ((static_cast<int>(s[2]) - 8) % 16, 0);
    }
}

TEST(CaveCull, SlotsWithoutFrustumBricksStopTheWalk) {
    // A chunk with a slot whose visible mask is 0 (outside the render distance or the frustum) is never entered,
    // whatever its bricks look like; slots beyond the grid keep their masks.
    CullScene scene(kCam, MESH_VISIBILITY_ALL, 1);
    scene.frustum([](const Brick &b) { return std::get<0>(b) < 0; }); // chunk x 0 and beyond: nothing
    scene.slots_.push_back({{40, 40, 40}, 0x1234, nullptr});
    EXPECT_EQ(scene.run(nullptr), 0x3D) << "-x, the camera side, is open; +x is never reached";
    EXPECT_EQ(scene.slots_.back().visible, 0x1234u);
}

TEST(CaveCull, PlanesAdapterUsesTheFrustum) {
    // A frustum from a box projection: x, y, z in -10..10 are inside.
    const float m[16] = {0.1f, 0, 0, 0, 0, 0.1f, 0, 0, 0, 0, 0.05f, 0, 0, 0, 0.5f, 1};
    float planes[6][4];
    r_frustum_extract(m, planes);
    EXPECT_FALSE(_cull_planes_sphere_out(planes, 0, 0, 0, 1));
    EXPECT_TRUE(_cull_planes_sphere_out(planes, 30, 0, 0, 1));
}

} // namespace
