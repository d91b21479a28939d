// Dirty-brick marking and the sky-roof scout, over a real chunk store and the test content's baked models.
#include "render_fixture.h"

#include "engine/platform/thread.h"
#include "render/renderer_terrain_internal.h"
#include "support/chunk_uniform.h"
#include "world/chunk_store.h"

#include <atomic>
#include <map>
#include <set>
#include <tuple>

namespace {

std::set<int> bits_of(uint64_t mask) {
    std::set<int> out;
    for (int b = 0; b < 64; ++b) {
        if ((mask >> b) & 1u) {
            out.insert(b);
        }
    }
    return out;
}

uint64_t mask_of(std::initializer_list<int> bricks) {
    uint64_t m = 0;
    for (int b : bricks) {
        m |= uint64_t{1} << b;
    }
    return m;
}

// Bricks x in [x0, x1], y in [y0, y1], z in [z0, z1].
uint64_t box_of(int x0, int x1, int y0, int y1, int z0, int z1) {
    uint64_t m = 0;
    for (int y = y0; y <= y1; ++y) {
        for (int z = z0; z <= z1; ++z) {
            for (int x = x0; x <= x1; ++x) {
                m |= uint64_t{1} << (x + 4 * z + 16 * y);
            }
        }
    }
    return m;
}

TEST(BrickMarks, Dilation) {
    struct Case {
        uint64_t in, out;
        const char *what;
    } cases[] = {
        {mask_of({0}), mask_of({0, 1, 4, 5, 16, 17, 20, 21}), "a corner brick"},
        {mask_of({63}), mask_of({42, 43, 46, 47, 58, 59, 62, 63}), "the opposite corner"},
        {mask_of({3}), mask_of({2, 3, 6, 7, 18, 19, 22, 23}), "x 3 does not wrap to the next row"},
        {mask_of({12}), mask_of({8, 9, 12, 13, 24, 25, 28, 29}), "z 3 does not wrap to the next layer"},
        {mask_of({21}), box_of(0, 2, 0, 2, 0, 2), "an interior brick grows to 27"},
        {~uint64_t{0}, ~uint64_t{0}, "all stays all"},
        {0, 0, "none stays none"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(bits_of(_brick_mask_dilate(c.in)), bits_of(c.out)) << c.what;
    }
}

TEST(BrickMarks, BorderBricksOfNeighbours) {
    // Brick 0 touches seven neighbours, each at the mirrored brick.
    std::map<std::tuple<int, int, int>, uint64_t> expect{
        {{-1, 0, 0}, mask_of({3})},    {{0, -1, 0}, mask_of({48})},  {{0, 0, -1}, mask_of({12})},
        {{-1, -1, 0}, mask_of({51})},  {{-1, 0, -1}, mask_of({15})}, {{0, -1, -1}, mask_of({60})},
        {{-1, -1, -1}, mask_of({63})},
    };
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dz = -1; dz <= 1; ++dz) {
            for (int dx = -1; dx <= 1; ++dx) {
                if (dx == 0 && dy == 0 && dz == 0) {
                    continue;
                }
                const auto it = expect.find({dx, dy, dz});
                EXPECT_EQ(_neighbour_border_bricks(mask_of({0}), dx, dy, dz), it == expect.end() ? 0 : it->second)
                    << dx << " " << dy << " " << dz;
                EXPECT_EQ(_neighbour_border_bricks(mask_of({21}), dx, dy, dz), 0u) << "an interior brick";
            }
        }
    }
    // A whole +x face maps onto the neighbour's -x face; bricks keep their y and z.
    EXPECT_EQ(_neighbour_border_bricks(box_of(3, 3, 0, 3, 0, 3), 1, 0, 0), box_of(0, 0, 0, 3, 0, 3));
    EXPECT_EQ(_neighbour_border_bricks(mask_of({3 + 4 * 2 + 16 * 1}), 1, 0, 0), mask_of({0 + 4 * 2 + 16 * 1}));
    EXPECT_EQ(_neighbour_border_bricks(box_of(3, 3, 0, 3, 0, 3), 1, 1, 0), box_of(0, 0, 0, 0, 0, 3));
}

// Chunk render slots of the tests: the fields the marking reads and writes, by position.
struct FakeSlot {
    uint64_t pending = 0;
    uint8_t remesh = 0;
    uint8_t edit = 0;
    uint8_t holds_cache = 1;
    uint8_t idle = 1;
};

struct FakeSlots {
    std::map<std::tuple<int, int, int>, FakeSlot> slots;

    FakeSlot &at(int x, int y, int z) { return slots[{x, y, z}]; }
    static bool find(void *user, chunk_pos_t pos, r_dirty_slot_ref_t *out) {
        auto *self = static_cast<FakeSlots *>(user);
        auto it = self->slots.find({pos.x, pos.y, pos.z});
        if (it == self->slots.end()) {
            return false;
        }
        out->pending_bricks = &it->second.pending;
        out->remesh_needed = &it->second.remesh;
        out->edit_pending = &it->second.edit;
        out->holds_cache = it->second.holds_cache;
        out->idle = it->second.idle;
        return true;
    }
    // Every slot of the 3 x 3 x 3 around chunk (0, 0, 0).
    void around_origin() {
        for (int y = -1; y <= 1; ++y) {
            for (int z = -1; z <= 1; ++z) {
                for (int x = -1; x <= 1; ++x) {
                    at(x, y, z);
                }
            }
        }
    }
};

TEST(BrickMarks, BorderMarksRespectTheBrickCache) {
    FakeSlots fake;
    fake.at(-1, 0, 0);
    fake.at(0, -1, 0).idle = 0;        // a job is in flight
    fake.at(0, 0, -1).holds_cache = 0; // never meshed or the job holds the cache
    r_dirty_ctx_t ctx{};
    ctx.slot_find = FakeSlots::find;
    ctx.slot_user = &fake;
    _neighbour_border_slabs_mark(&ctx, {0, 0, 0}, mask_of({0}));
    EXPECT_EQ(fake.at(-1, 0, 0).pending, mask_of({3}));
    EXPECT_EQ(fake.at(-1, 0, 0).remesh, 1);
    EXPECT_EQ(fake.at(-1, 0, 0).edit, 0) << "neighbours are not sent to the edit lane";
    EXPECT_EQ(fake.at(0, -1, 0).pending, 0u);
    EXPECT_EQ(fake.at(0, -1, 0).remesh, 1);
    EXPECT_EQ(fake.at(0, 0, -1).pending, 0u);
    EXPECT_EQ(fake.at(0, 0, -1).remesh, 1);
    // A slot that shares no border brick is left alone.
    fake.at(1, 0, 0);
    _neighbour_border_slabs_mark(&ctx, {0, 0, 0}, mask_of({0}));
    EXPECT_EQ(fake.at(1, 0, 0).remesh, 0);
}

// ---- with a chunk store ---------------------------------------------------------------------------------------

class TerrainMarks : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content();
        store_ = chunk_store_create();
        ASSERT_NE(store_, nullptr);
        _skycol_cache_clear();
    }
    void TearDown() override {
        _skycol_cache_clear();
        chunk_store_destroy(store_);
        RenderFixture::TearDown();
    }
    r_terrain_models_t models() {
        return {blocks_.data(), static_cast<uint32_t>(blocks_.size()), shapes_.data(),
                static_cast<uint32_t>(shapes_.size())};
    }
    // A uniform chunk of the word at the position (replacing any chunk there), with the cells given set on top.
    chunk_t *put(chunk_pos_t pos, cell_word_t fill, std::vector<std::tuple<int, int, int, cell_word_t>> cells = {}) {
        chunk_store_remove(store_, pos);
        chunk_t *chunk = chunk_create(pos);
        EXPECT_TRUE(test_chunk_uniform(chunk, fill));
        for (const auto &[x, y, z, w] : cells) {
            EXPECT_TRUE(chunk_block_set(chunk, x, y, z, w));
        }
        return chunk_store_put(store_, chunk);
    }
    // Air in the 3 x 3 x 3 around the origin chunk and in the chunk above it.
    void open_world() {
        for (int y = -1; y <= 2; ++y) {
            for (int z = -1; z <= 1; ++z) {
                for (int x = -1; x <= 1; ++x) {
                    put({x, y, z}, air());
                }
            }
        }
    }
    r_dirty_ctx_t ctx(bool with_store = true) {
        r_dirty_ctx_t c{};
        c.store = with_store ? store_ : nullptr;
        c.models = models();
        c.slot_find = FakeSlots::find;
        c.slot_user = &fake_;
        return c;
    }

    chunk_store_t *store_ = nullptr;
    FakeSlots fake_;
};

TEST_F(TerrainMarks, EditUnderOpenSkyAndUnderARoof) {
    struct Case {
        const char *what;
        std::vector<std::tuple<int, int, int, cell_word_t>> above; // cells set in the edited chunk
        bool above_chunk_stone;                                    // stone somewhere in the chunk above
        bool drop_above;                                           // the chunk above is not loaded
        uint64_t pending;
    };
    const uint64_t open_sky = box_of(0, 2, 0, 1, 0, 2);
    const Case cases[] = {
        {"open sky: the bricks around and below", {}, false, false, open_sky},
        {"an opaque cell at y 30 above", {{20, 30, 20, solid("t:stone")}}, false, false, mask_of({5, 21})},
        {"stone in the chunk above", {}, true, false, mask_of({5, 21})},
        {"a missing chunk above counts as open", {}, false, true, open_sky},
        {"a half slab above is no roof", {{20, 40, 20, solid("t:stone", 128)}}, false, false, open_sky},
        {"stone beside the column is no roof", {{21, 40, 20, solid("t:stone")}}, false, false, open_sky},
    };
    for (const Case &c : cases) {
        chunk_store_destroy(store_);
        store_ = chunk_store_create();
        fake_ = FakeSlots{};
        fake_.around_origin();
        open_world();
        put({0, 0, 0}, air(), c.above);
        if (c.above_chunk_stone) {
            put({0, 1, 0}, air(), {{20, 50, 20, solid("t:stone")}});
        }
        if (c.drop_above) {
            chunk_store_remove(store_, {0, 1, 0});
        }
        r_dirty_ctx_t context = ctx();
        _chunk_remesh_cell(&context, 20, 20, 20);
        const FakeSlot &own = fake_.at(0, 0, 0);
        EXPECT_EQ(bits_of(own.pending), bits_of(c.pending)) << c.what;
        EXPECT_EQ(own.remesh, 1) << c.what;
        EXPECT_EQ(own.edit, 1) << c.what;
        for (const auto &[pos, slot] : fake_.slots) {
            if (pos != std::make_tuple(0, 0, 0)) {
                EXPECT_EQ(slot.pending, 0u) << c.what << ": no neighbour is touched";
                EXPECT_EQ(slot.remesh, 0) << c.what;
            }
        }
    }
}

TEST_F(TerrainMarks, EditOnBrickFacesMarksTheBricksBeyond) {
    open_world();
    fake_.around_origin();
    r_dirty_ctx_t context = ctx();
    _chunk_remesh_cell(&context, 0, 0, 0);
    EXPECT_EQ(bits_of(fake_.at(0, 0, 0).pending), bits_of(mask_of({0, 1, 4, 5})));
    const std::map<std::tuple<int, int, int>, uint64_t> beyond{
        {{-1, 0, 0}, mask_of({3})}, {{0, -1, 0}, mask_of({48})}, {{0, 0, -1}, mask_of({12})}};
    for (const auto &[pos, slot] : fake_.slots) {
        const auto it = beyond.find(pos);
        if (it != beyond.end()) {
            EXPECT_EQ(slot.pending, it->second);
            EXPECT_EQ(slot.edit, 1);
            EXPECT_EQ(slot.remesh, 1);
        } else if (pos != std::make_tuple(0, 0, 0)) {
            EXPECT_EQ(slot.pending, 0u);
        }
    }

    // Inside the chunk, a cell on its brick's top face marks the brick above in the same slot; world coordinates
    // below zero find their chunk by floor division.
    fake_ = FakeSlots{};
    fake_.around_origin();
    _chunk_remesh_cell(&context, -1, 31, -64 + 17);
    const FakeSlot &west = fake_.at(-1, 0, -1);
    EXPECT_TRUE((west.pending >> (3 + 4 * 1 + 16 * 1)) & 1u) << "the cell's own brick";
    EXPECT_TRUE((west.pending >> (3 + 4 * 1 + 16 * 2)) & 1u) << "the brick above";
    EXPECT_EQ(fake_.at(0, 0, -1).pending, mask_of({0 + 4 * 1 + 16 * 1})) << "across the +x chunk face";
    EXPECT_EQ(fake_.at(0, 0, -1).edit, 1);
}

TEST_F(TerrainMarks, EmittersNearbyDilateIntoTheNeighbours) {
    open_world();
    put({1, -1, 1}, air(), {{5, 5, 5, solid("t:lamp")}}); // a lamp in a corner neighbour
    fake_.around_origin();
    r_dirty_ctx_t context = ctx();
    _chunk_remesh_cell(&context, 0, 0, 0);
    const uint64_t grown = mask_of({0, 1, 4, 5, 16, 17, 20, 21});
    EXPECT_EQ(fake_.at(0, 0, 0).pending & grown, grown);
    EXPECT_EQ(fake_.at(-1, -1, -1).pending, mask_of({63})) << "the dilation spreads across the corner";
    EXPECT_EQ(fake_.at(-1, -1, -1).remesh, 1);
    EXPECT_EQ(fake_.at(-1, -1, -1).edit, 0) << "neighbours of the dilation do not go to the edit lane";
    EXPECT_EQ(fake_.at(-1, 0, 0).edit, 1) << "the face neighbour still does";
}

TEST_F(TerrainMarks, NoSlotOrNoStore) {
    open_world();
    fake_.at(-1, 0, 0);
    r_dirty_ctx_t context = ctx();
    _chunk_remesh_cell(&context, 0, 0, 0); // the edited chunk has no slot
    EXPECT_EQ(fake_.at(-1, 0, 0).pending, 0u);

    // Without a chunk store only the cell's brick and its face neighbours are marked.
    fake_ = FakeSlots{};
    fake_.around_origin();
    r_dirty_ctx_t storeless = ctx(false);
    _chunk_remesh_cell(&storeless, 20, 20, 20);
    EXPECT_EQ(fake_.at(0, 0, 0).pending, mask_of({21}));
    EXPECT_EQ(fake_.at(0, 0, 0).edit, 1);
}

TEST_F(TerrainMarks, CameraCellOpaque) {
    put({0, 0, 0}, air(), {{4, 5, 6, solid("t:stone")}, {7, 5, 6, solid("t:stone", 128)}});
    const r_terrain_models_t m = models();
    struct Case {
        float x, y, z;
        bool opaque;
    } cases[] = {{4.5f, 5.9f, 6.1f, true},
                 {5.5f, 5.5f, 6.5f, false},
                 {7.5f, 5.2f, 6.5f, false},
                 {-0.5f, 5.5f, 6.5f, false}}; // the last in a chunk that is not loaded
    for (const Case &c : cases) {
        const float camera[3] = {c.x, c.y, c.z};
        EXPECT_EQ(_camera_cell_opaque(store_, camera, &m), c.opaque) << c.x << " " << c.y << " " << c.z;
    }
}

// ---- sky-roof scout -------------------------------------------------------------------------------------------

TEST_F(TerrainMarks, SkyRoofScout) {
    const r_terrain_models_t m = models();
    uint64_t roof[R_SKY_ROOF_WORDS];
    auto column = [&](int dx, int dz) { return roof + 64 * ((dx + 1) + 3 * (dz + 1)); };
    auto all = [](const uint64_t *rows, uint64_t value) {
        for (int r = 0; r < 64; ++r) {
            if (rows[r] != value) {
                return false;
            }
        }
        return true;
    };

    // Nothing above: no roof.
    put({0, 0, 0}, air());
    _sky_roof_scout(store_, {0, 0, 0}, &m, roof);
    for (int i = 0; i < 9; ++i) {
        EXPECT_TRUE(all(roof + 64 * i, 0)) << i;
    }

    // A uniform stone chunk 5 chunk heights above the (+1, -1) column roofs all 4,096 of its block columns; stone
    // one chunk above is the neighbourhood's own and not a roof.
    put({1, 5, -1}, solid("t:stone"));
    put({0, 1, 0}, solid("t:stone"));
    // A few stone cells and a slab in a mixed chunk 3 above the (-1, 0) column.
    put({-1, 3, 0}, air(),
        {{2, 10, 7, solid("t:stone")},
         {2, 60, 7, solid("t:stone")},
         {63, 0, 63, solid("t:stone")},
         {9, 9, 9, solid("t:stone", 128)}});
    _sky_roof_scout(store_, {0, 0, 0}, &m, roof);
    EXPECT_TRUE(all(column(1, -1), ~uint64_t{0}));
    EXPECT_TRUE(all(column(0, 0), 0));
    const uint64_t *mixed = column(-1, 0);
    for (int z = 0; z < 64; ++z) {
        const uint64_t expect = z == 7 ? (uint64_t{1} << 2) : (z == 63 ? uint64_t{1} << 63 : 0);
        EXPECT_EQ(mixed[z], expect) << "row " << z;
    }
    // Chunks from 2 to 18 heights count: 19 is too high, 18 is not.
    put({0, 19, 1}, solid("t:stone"));
    _sky_roof_scout(store_, {0, 0, 0}, &m, roof);
    EXPECT_TRUE(all(column(0, 1), 0));
    put({0, 18, 1}, solid("t:stone"));
    _sky_roof_scout(store_, {0, 0, 0}, &m, roof);
    EXPECT_TRUE(all(column(0, 1), ~uint64_t{0}));
    // A null store leaves the mask clear.
    _sky_roof_scout(nullptr, {0, 0, 0}, &m, roof);
    EXPECT_TRUE(all(column(1, -1), 0));
}

TEST_F(TerrainMarks, SkyRoofCacheFollowsRevisions) {
    const r_terrain_models_t m = models();
    uint64_t roof[R_SKY_ROOF_WORDS];
    put({0, 4, 0}, air(), {{1, 1, 1, solid("t:stone")}});
    _sky_roof_scout(store_, {0, 0, 0}, &m, roof);
    EXPECT_EQ(roof[64 * 4 + 1], uint64_t{1} << 1);
    const uint32_t cached = _skycol_cache_count();
    EXPECT_GE(cached, 1u);

    // A new revision of the chunk is scanned again; the entry is replaced in place.
    ASSERT_TRUE(chunk_store_block_set(store_, 5, 4 * 64 + 3, 1, solid("t:stone")));
    chunk_store_publish_stale(store_);
    _sky_roof_scout(store_, {0, 0, 0}, &m, roof);
    EXPECT_EQ(roof[64 * 4 + 1], (uint64_t{1} << 1) | (uint64_t{1} << 5));
    EXPECT_EQ(_skycol_cache_count(), cached);

    // A chunk that arrives anew can carry the revision of the one it replaces: the session forgets the position.
    chunk_store_remove(store_, {0, 4, 0});
    chunk_t *fresh = chunk_create({0, 4, 0});
    EXPECT_TRUE(test_chunk_uniform(fresh, air()));
    chunk_store_put(store_, fresh);
    _skycol_cache_forget({0, 4, 0});
    _sky_roof_scout(store_, {0, 0, 0}, &m, roof);
    EXPECT_EQ(roof[64 * 4 + 1], 0u);
}

TEST_F(TerrainMarks, SkyColumnCacheEvictsTheOldest) {
    uint64_t mask[64] = {}, out[64];
    for (uint32_t i = 0; i <= R_SKYCOL_CACHE_MAX; ++i) {
        mask[0] = i;
        _skycol_cache_insert({static_cast<int32_t>(i), 0, 0}, 7, mask);
    }
    EXPECT_EQ(_skycol_cache_count(), R_SKYCOL_CACHE_MAX);
    EXPECT_FALSE(_skycol_cache_lookup({0, 0, 0}, 7, out)) << "the first entry was evicted";
    ASSERT_TRUE(_skycol_cache_lookup({1, 0, 0}, 7, out));
    EXPECT_EQ(out[0], 1u);
    EXPECT_FALSE(_skycol_cache_lookup({1, 0, 0}, 8, out)) << "another revision misses";
    // Replacing in place keeps the entry's age: it is still the next to go.
    mask[0] = 99;
    _skycol_cache_insert({1, 0, 0}, 8, mask);
    _skycol_cache_insert({-5, 0, 0}, 1, mask);
    EXPECT_FALSE(_skycol_cache_lookup({1, 0, 0}, 8, out));
    EXPECT_TRUE(_skycol_cache_lookup({2, 0, 0}, 7, out));
    EXPECT_EQ(_skycol_cache_count(), R_SKYCOL_CACHE_MAX);
    // A forgotten entry leaves the count at once.
    _skycol_cache_forget({2, 0, 0});
    EXPECT_EQ(_skycol_cache_count(), R_SKYCOL_CACHE_MAX - 1);
    EXPECT_FALSE(_skycol_cache_lookup({2, 0, 0}, 7, out));
}

TEST_F(TerrainMarks, ScoutRunsOnSeveralThreadsAtOnce) {
    // Script threads read block light (and so the scout) while the main thread dispatches.
    for (int y = 2; y <= 6; ++y) {
        put({0, y, 0}, air(), {{y, 3, 9, solid("t:stone")}});
    }
    struct Shared {
        chunk_store_t *store;
        r_terrain_models_t models;
        std::atomic<int> wrong{0};
    } shared{store_, models(), {}};
    auto worker = [](void *arg) -> void * {
        auto *s = static_cast<Shared *>(arg);
        uint64_t roof[R_SKY_ROOF_WORDS];
        for (int i = 0; i < 200; ++i) {
            _sky_roof_scout(s->store, {0, 0, 0}, &s->models, roof);
            if (roof[64 * 4 + 9] != 0x7Cu) { // bits 2..6
                s->wrong.fetch_add(1);
            }
        }
        return nullptr;
    };
    thread_t *threads[3];
    for (thread_t *&t : threads) {
        t = thread_create(worker, &shared);
        ASSERT_NE(t, nullptr);
    }
    for (int i = 0; i < 200; ++i) {
        _skycol_cache_forget({0, 2 + i % 5, 0});
        if (i % 50 == 0) {
            _skycol_cache_clear();
        }
    }
    worker(&shared);
    for (thread_t *t : threads) {
        ASSERT_TRUE(thread_join(t, nullptr));
    }
    EXPECT_EQ(shared.wrong.load(), 0);
}

} // namespace
