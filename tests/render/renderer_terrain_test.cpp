// Chunk mesh dispatch and assembly over a real chunk store, with the pools replaced by a queue the test drains.
#include "render_fixture.h"

#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"
#include "support/chunk_uniform.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <deque>
#include <set>
#include <utility>

namespace {

struct FakePools {
    bool refuse = false;
    int refuse_next = 0; // refuses this many submissions, then takes them again
    std::deque<std::pair<void (*)(void *), void *>> queue;
    std::vector<std::pair<thread_pool_t *, void (*)(void *)>> submitted;
};
FakePools *s_pools = nullptr;
chunk_store_t *s_store = nullptr;

chunk_store_t *fake_store(void) {
    return s_store;
}

bool fake_submit(thread_pool_t *pool, void (*fn)(void *), void *user) {
    if (s_pools->refuse || s_pools->refuse_next > 0) {
        s_pools->refuse_next -= s_pools->refuse_next > 0 ? 1 : 0;
        return false;
    }
    s_pools->submitted.emplace_back(pool, fn);
    s_pools->queue.emplace_back(fn, user);
    return true;
}

class TerrainDispatch : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        start_content();
        store_ = chunk_store_create();
        ASSERT_NE(store_, nullptr);
        s_store = store_;
        s_pools = &pools_;
        g_r_terrain = r_terrain_t{};
        g_r_terrain.env.store = fake_store;
        g_r_terrain.env.submit = fake_submit;
        ASSERT_TRUE(thread_mutex_init(&g_renderer.done_mutex));
        g_renderer.done_mutex_ready = 1;
        // Real pools only for their thread counts: the fake submit never hands them work.
        g_renderer.mesh_pool = thread_pool_create(2);
        g_renderer.edit_lane = thread_pool_create(1);
        g_renderer.block_models = blocks_.data();
        g_renderer.block_model_count = static_cast<uint32_t>(blocks_.size());
        g_renderer.shape_models = shapes_.data();
        g_renderer.shape_model_count = static_cast<uint32_t>(shapes_.size());
        _skycol_cache_clear();
    }
    void TearDown() override {
        drain();
        reap_all();
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            free_cache(g_r_terrain.slots[i].brick_cache);
        }
        mem_free(g_r_terrain.slots);
        g_r_terrain = r_terrain_t{};
        thread_pool_destroy(g_renderer.mesh_pool);
        thread_pool_destroy(g_renderer.edit_lane);
        thread_mutex_destroy(&g_renderer.done_mutex);
        g_renderer = renderer_state_t{};
        _skycol_cache_clear();
        chunk_store_destroy(store_);
        s_store = nullptr;
        RenderFixture::TearDown();
    }
    static void free_cache(mesh_brick_t *cache) {
        if (cache) {
            for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
                mesh_brick_free(&cache[b]);
            }
            mem_free(cache);
        }
    }
    chunk_t *put(chunk_pos_t pos, cell_word_t fill) {
        chunk_t *chunk = chunk_create(pos);
        EXPECT_TRUE(test_chunk_uniform(chunk, fill));
        return chunk_store_put(store_, chunk);
    }
    // A slot at the origin, as the scheduling makes one.
    r_chunk_slot_t *slot() {
        if (!_slot_find({0, 0, 0})) {
            g_r_terrain.slots = static_cast<r_chunk_slot_t *>(mem_calloc(1, sizeof(r_chunk_slot_t)));
            g_r_terrain.slot_count = g_r_terrain.slot_capacity = 1;
            g_r_terrain.slots[0].idle = 1;
        }
        return _slot_find({0, 0, 0});
    }
    void drain() {
        while (!pools_.queue.empty()) {
            auto [fn, user] = pools_.queue.front();
            pools_.queue.pop_front();
            fn(user);
        }
    }
    // Takes every finished job off the done list; returns them (the caller frees).
    std::vector<r_mesh_job_t *> done() {
        std::vector<r_mesh_job_t *> out;
        for (r_mesh_job_t *job = g_r_terrain.done; job; job = job->next) {
            out.push_back(job);
        }
        g_r_terrain.done = nullptr;
        return out;
    }
    void reap_all() {
        for (r_mesh_job_t *job : done()) {
            _mesh_job_free(job);
        }
    }
    // A stone chunk at the origin: the tops of the brick row at y 48..63 face open air above.
    void stone_with_air_around() {
        for (int y = -1; y <= 1; ++y) {
            for (int z = -1; z <= 1; ++z) {
                for (int x = -1; x <= 1; ++x) {
                    put({x, y, z}, (x == 0 && y == 0 && z == 0) ? solid("t:stone") : air());
                }
            }
        }
    }

    chunk_store_t *store_ = nullptr;
    FakePools pools_;
};

TEST_F(TerrainDispatch, ARefusedJobRestoresTheSlot) {
    stone_with_air_around();
    r_chunk_slot_t *s = slot();
    mesh_brick_t *cache = static_cast<mesh_brick_t *>(mem_calloc(MESH_BRICKS, sizeof(mesh_brick_t)));
    s->brick_cache = cache;
    s->pending_bricks = 0x5;
    pools_.refuse = true;
    EXPECT_FALSE(_chunk_dispatch({0, 0, 0}, 0));
    EXPECT_EQ(s->brick_cache, cache) << "the brick cache came back";
    EXPECT_EQ(s->pending_bricks, 0u) << "the pending bricks are cleared: the next try meshes all 64";
    EXPECT_EQ(g_r_terrain.jobs_in_flight, 0u);
    EXPECT_EQ(g_r_terrain.done, nullptr);
    // Without a store nothing is borrowed either.
    pools_.refuse = false;
    s_store = nullptr;
    EXPECT_FALSE(_chunk_dispatch({0, 0, 0}, 0));
    EXPECT_EQ(s->brick_cache, cache);
    EXPECT_TRUE(pools_.submitted.empty());
}

TEST_F(TerrainDispatch, PoolAndTaskFollowTheDirtyBricksAndTheEditLane) {
    stone_with_air_around();
    struct Case {
        const char *name;
        uint64_t pending;
        bool with_cache;
        uint8_t edit;
        bool split;
        bool edit_lane;
        uint32_t bricks;
    };
    const Case cases[] = {
        {"7 bricks: one task", 0x7F, true, 0, false, false, 7},
        {"8 bricks: one task per brick", 0xFF, true, 0, true, false, 8},
        {"pending 0 with a cache: all 64", 0, true, 0, true, false, 64},
        {"pending bits without a cache: all 64", 0x3, false, 0, true, false, 64},
        {"an edit: one task on the edit lane", 0xFF, true, 1, false, true, 8},
    };
    void (*whole)(void *) = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r_chunk_slot_t *s = slot();
        if (c.with_cache && !s->brick_cache) {
            s->brick_cache = static_cast<mesh_brick_t *>(mem_calloc(MESH_BRICKS, sizeof(mesh_brick_t)));
        }
        if (!c.with_cache && s->brick_cache) {
            free_cache(s->brick_cache);
            s->brick_cache = nullptr;
        }
        s->pending_bricks = c.pending;
        pools_.submitted.clear();
        ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, c.edit));
        ASSERT_EQ(pools_.submitted.size(), 1u);
        EXPECT_EQ(pools_.submitted[0].first, c.edit_lane ? g_renderer.edit_lane : g_renderer.mesh_pool);
        EXPECT_EQ(s->brick_cache, nullptr) << "the cache travels with the job";
        EXPECT_EQ(s->pending_bricks, 0u);
        EXPECT_EQ(s->neighbours, 0x7FFFFFFu);
        if (!c.split) {
            whole = whole ? whole : pools_.submitted[0].second;
            EXPECT_EQ(pools_.submitted[0].second, whole);
        } else if (whole) {
            EXPECT_NE(pools_.submitted[0].second, whole);
        }
        drain();
        if (c.split) {
            EXPECT_EQ(pools_.submitted.size(), 1u + c.bricks) << "one task per dirty brick";
        }
        std::vector<r_mesh_job_t *> jobs = done();
        ASSERT_EQ(jobs.size(), 1u);
        r_mesh_job_t *job = jobs[0];
        EXPECT_EQ(job->ok, 1);
        EXPECT_EQ(__builtin_popcountll(job->dirty_bricks), static_cast<int>(c.bricks));
        // Give the cache back as the install does, then free the job.
        s->brick_cache = job->brick_cache;
        job->brick_cache = nullptr;
        _mesh_job_free(job);
        g_r_terrain.jobs_in_flight = 0;
    }
}

TEST_F(TerrainDispatch, JobsThatStartWhileTheSessionEndsGoToTheDoneListUnbuilt) {
    stone_with_air_around();
    struct Case {
        const char *name;
        uint64_t pending;
        size_t run_before; // tasks that ran before the end began
        uint32_t dropped;  // jobs the end reports as dropped (a split job's bricks are not jobs)
    };
    const Case cases[] = {
        {"one task", 0x7F, 0, 1},
        {"split, nothing run yet", 0xFF, 0, 1},
        {"split, its bricks queued", 0xFF, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r_chunk_slot_t *s = slot();
        if (!s->brick_cache) {
            s->brick_cache = static_cast<mesh_brick_t *>(mem_calloc(MESH_BRICKS, sizeof(mesh_brick_t)));
        }
        s->pending_bricks = c.pending;
        ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
        for (size_t i = 0; i < c.run_before; ++i) {
            auto [fn, user] = pools_.queue.front();
            pools_.queue.pop_front();
            fn(user);
        }
        _mesh_jobs_drop_begin();
        drain();
        EXPECT_EQ(_mesh_jobs_drop_end(), c.dropped);
        std::vector<r_mesh_job_t *> jobs = done();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0]->ok, 0);
        for (const mesh_stream_t &stream : jobs[0]->merged) {
            EXPECT_EQ(stream.index_count, 0u);
        }
        s->brick_cache = jobs[0]->brick_cache;
        jobs[0]->brick_cache = nullptr;
        _mesh_job_free(jobs[0]);
        g_r_terrain.jobs_in_flight = 0;
    }
    // Once the end is over, jobs are built again.
    slot()->pending_bricks = 0x7F;
    ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
    drain();
    std::vector<r_mesh_job_t *> jobs = done();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->ok, 1);
    slot()->brick_cache = jobs[0]->brick_cache;
    jobs[0]->brick_cache = nullptr;
    _mesh_job_free(jobs[0]);
}

TEST_F(TerrainDispatch, APositionWithoutAChunkMeshesEmpty) {
    // No chunk there (and no slot): the job still runs, over all 64 bricks, and brings back no geometry.
    ASSERT_TRUE(_chunk_dispatch({5, 5, 5}, 0));
    drain();
    std::vector<r_mesh_job_t *> jobs = done();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]->ok, 1);
    EXPECT_EQ(jobs[0]->dirty_bricks, ~0ull);
    EXPECT_EQ(jobs[0]->neighbours, 0u);
    for (const mesh_stream_t &stream : jobs[0]->merged) {
        EXPECT_EQ(stream.index_count, 0u);
    }
    _mesh_job_free(jobs[0]);
}

TEST_F(TerrainDispatch, AssemblyMergesBricksWithOffsetsAndKeepsTheCachedOnes) {
    stone_with_air_around();
    // First the whole chunk, then only brick 63 again: the merged stream still holds every brick, each brick's
    // indices point into its own vertices, and the brick starts end with the total.
    r_chunk_slot_t *s = slot();
    ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
    drain();
    std::vector<r_mesh_job_t *> first = done();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(first[0]->ok, 1);
    uint32_t material = MESH_MATERIAL_SLOTS;
    for (uint32_t m = 0; m < MESH_MATERIAL_SLOTS; ++m) {
        if (first[0]->merged[m].index_count) {
            material = m;
        }
    }
    ASSERT_LT(material, MESH_MATERIAL_SLOTS) << "the stone chunk has faces";
    const mesh_stream_t whole = first[0]->merged[material];
    const uint32_t *starts = first[0]->brick_starts[material];
    EXPECT_EQ(starts[64], whole.index_count);
    uint32_t vertex_base = 0;
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        const mesh_stream_t &brick = first[0]->brick_cache[b].streams[material];
        ASSERT_EQ(starts[b + 1] - starts[b], brick.index_count) << "brick " << b;
        for (uint32_t i = 0; i < brick.index_count; ++i) {
            ASSERT_EQ(whole.indices[starts[b] + i], brick.indices[i] + vertex_base) << "brick " << b;
        }
        vertex_base += brick.vertex_count;
    }
    EXPECT_EQ(vertex_base, whole.vertex_count);
    // Only the top bricks (y 48..63) face the air above; the sky reaches them.
    EXPECT_NE(first[0]->sky_lit & (0xFFFFull << 48), 0u);
    const uint32_t total = whole.index_count;
    s->brick_cache = first[0]->brick_cache;
    first[0]->brick_cache = nullptr;
    _mesh_job_free(first[0]);

    s->pending_bricks = 1ull << 63;
    ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
    drain();
    std::vector<r_mesh_job_t *> second = done();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0]->dirty_bricks, 1ull << 63);
    EXPECT_EQ(second[0]->merged[material].index_count, total) << "the other 63 bricks came from the cache";
    s->brick_cache = second[0]->brick_cache;
    second[0]->brick_cache = nullptr;
    _mesh_job_free(second[0]);
}

} // namespace

namespace {

// Faces of the cached bricks on the chunk's +z side (z = 64) that face +z.
uint32_t south_border_faces(const mesh_brick_t *cache) {
    uint32_t faces = 0;
    for (uint32_t b = 0; cache && b < MESH_BRICKS; ++b) {
        for (const mesh_stream_t &s : cache[b].streams) {
            for (uint32_t v = 0; v + 3 < s.vertex_count; v += 4) {
                bool on_border = s.vertices[v].normal[2] == 1.0f;
                for (uint32_t k = 0; k < 4; ++k) {
                    on_border = on_border && s.vertices[v + k].position[2] == 64.0f;
                }
                faces += on_border ? 1 : 0;
            }
        }
    }
    return faces;
}

TEST_F(TerrainDispatch, AMeshMadeWithoutANeighbourIsRemadeWholeOnceItIsThere) {
    // A stone chunk meshed while its +z neighbour was missing hides its faces toward it (and darkens the corners of
    // its top faces along that border, as if the neighbour were full). The slot is then made dirty by a change in a
    // single brick far from that border, or by an edit; if the neighbour has arrived meanwhile, the job must mesh
    // every brick, or the stale border stays on screen as a dark seam while the slot counts as complete.
    struct Case {
        const char *name;
        bool arrives;
        uint8_t edit;
        uint32_t bricks; // bricks the second job meshes
    };
    const Case cases[] = {
        {"the neighbour arrived, one brick changed", true, 0, 64},
        {"the neighbour arrived, an edit", true, 1, 64},
        {"the neighbour still missing: only the changed brick", false, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (int32_t y = -1; y <= 1; ++y) {
            for (int32_t z = -1; z <= 1; ++z) {
                for (int32_t x = -1; x <= 1; ++x) {
                    if (!(x == 0 && y == 0 && z == 1)) {
                        put({x, y, z}, (x == 0 && y == 0 && z == 0) ? solid("t:stone") : air());
                    }
                }
            }
        }
        r_chunk_slot_t *s = slot();
        ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
        drain();
        _mesh_reap();
        s = _slot_find({0, 0, 0});
        ASSERT_TRUE(s->meshed);
        EXPECT_EQ(south_border_faces(s->brick_cache), 0u) << "faces toward a missing neighbour are hidden";

        if (c.arrives) {
            put({0, 0, 1}, air());
        }
        s->pending_bricks = 1; // brick 0, at z 0..15
        pools_.submitted.clear();
        ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, c.edit));
        drain();
        std::vector<r_mesh_job_t *> jobs = done();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(__builtin_popcountll(jobs[0]->dirty_bricks), static_cast<int>(c.bricks));
        jobs[0]->next = g_r_terrain.done;
        g_r_terrain.done = jobs[0];
        _mesh_reap();
        s = _slot_find({0, 0, 0});
        if (c.arrives) {
            EXPECT_EQ(south_border_faces(s->brick_cache), 64u * 64u) << "every stone cell shows its face to the air";
            // Complete now: the next change meshes only its own brick again.
            s->pending_bricks = 1;
            ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
            drain();
            jobs = done();
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(__builtin_popcountll(jobs[0]->dirty_bricks), 1);
            jobs[0]->next = g_r_terrain.done;
            g_r_terrain.done = jobs[0];
            _mesh_reap();
        } else {
            EXPECT_EQ(south_border_faces(s->brick_cache), 0u);
        }
        free_cache(_slot_find({0, 0, 0})->brick_cache);
        mem_free(g_r_terrain.slots);
        g_r_terrain.slots = nullptr;
        g_r_terrain.slot_count = g_r_terrain.slot_capacity = 0;
        g_r_terrain.jobs_in_flight = 0;
        chunk_store_destroy(store_);
        store_ = chunk_store_create();
        ASSERT_NE(store_, nullptr);
        s_store = store_;
    }
}

TEST_F(TerrainDispatch, ReapInstallsSixOrdinaryJobsAFrameAndEveryEdit) {
    // Finished jobs for chunks without a slot: the install only frees them, so the budget is all that is seen.
    auto finished = [](int32_t x, uint8_t edit) {
        r_mesh_job_t *job = static_cast<r_mesh_job_t *>(mem_calloc(1, sizeof(r_mesh_job_t)));
        job->pos = {x, 0, 0};
        job->ok = 1;
        job->edit_lane = edit;
        job->next = g_r_terrain.done;
        g_r_terrain.done = job;
        g_r_terrain.jobs_in_flight += 1;
    };
    for (int32_t i = 0; i < 40; ++i) {
        finished(i, 0);
    }
    finished(100, 1);
    auto left = [] {
        uint32_t n = 0;
        for (r_mesh_job_t *job = g_r_terrain.done; job; job = job->next) {
            n += 1;
        }
        return n;
    };
    _mesh_reap();
    EXPECT_EQ(left(), 41u - 7u) << "six ordinary installs and the edit";
    EXPECT_EQ(g_r_terrain.jobs_in_flight, 41u - 7u);
    // Kept jobs install before one that finished meanwhile, oldest first.
    finished(200, 0);
    _mesh_reap();
    std::set<int32_t> waiting;
    for (r_mesh_job_t *job = g_r_terrain.done; job; job = job->next) {
        waiting.insert(job->pos.x);
    }
    EXPECT_TRUE(waiting.count(200));
    for (int32_t x = 6; x < 12; ++x) {
        EXPECT_FALSE(waiting.count(x)) << x;
    }
    EXPECT_TRUE(waiting.count(12));
    for (int frame = 0; frame < 6; ++frame) {
        _mesh_reap();
    }
    EXPECT_EQ(left(), 0u);
    EXPECT_EQ(g_r_terrain.jobs_in_flight, 0u);
}

} // namespace

namespace {

TEST_F(TerrainDispatch, SchedulingMakesSlotsAndDispatchesWithinItsBudgets) {
    for (int32_t y = -1; y <= 1; ++y) {
        for (int32_t z = -1; z <= 1; ++z) {
            for (int32_t x = -1; x <= 1; ++x) {
                put({x, y, z}, air());
            }
        }
    }
    auto in_flight = [] {
        uint32_t n = 0;
        for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
            n += g_r_terrain.slots[i].idle ? 0 : 1;
        }
        return n;
    };
    // Runs the jobs and installs them until nothing is left to send. The edge chunks' neighbourhoods are
    // incomplete, so their installs ask for a retry later; the test clears those to see the budgets alone.
    auto settle = [&] {
        for (int frame = 0; frame < 20; ++frame) {
            drain();
            _mesh_reap();
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                g_r_terrain.slots[i].retry_at_ms = 0;
            }
            bool dirty = false;
            for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
                dirty = dirty || g_r_terrain.slots[i].dirty;
            }
            if (!g_r_terrain.jobs_in_flight && pools_.queue.empty() && !dirty) {
                break;
            }
            _slots_update(0, 0, 0, 1);
        }
    };
    // First frame: a slot per held chunk, 16 dispatched, the camera's chunk first of all.
    _slots_update(0, 0, 0, 1);
    EXPECT_EQ(g_r_terrain.slot_count, 27u);
    EXPECT_EQ(pools_.submitted.size(), 16u);
    EXPECT_EQ(in_flight(), 16u);
    EXPECT_FALSE(_slot_find({0, 0, 0})->idle) << "nearest first";
    EXPECT_TRUE(_slot_find({1, 1, 1})->idle) << "the corners wait";
    // No more once 32 jobs are in flight.
    g_r_terrain.jobs_in_flight = 31;
    _slots_update(0, 0, 0, 1);
    EXPECT_EQ(pools_.submitted.size(), 17u);
    g_r_terrain.jobs_in_flight = 17;
    settle();
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        EXPECT_TRUE(g_r_terrain.slots[i].meshed && g_r_terrain.slots[i].idle && !g_r_terrain.slots[i].dirty);
    }
    EXPECT_EQ(g_r_terrain.jobs_in_flight, 0u);

    // Out of view (the last frame looked away from everything): two dispatches a frame.
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        g_r_terrain.slots[i].dirty = 1;
    }
    for (auto &plane : g_r_terrain.frustum) {
        plane[0] = plane[1] = plane[2] = 0.0f;
        plane[3] = -1e9f;
    }
    g_r_terrain.frustum_valid = 1;
    pools_.submitted.clear();
    _slots_update(0, 0, 0, 1);
    EXPECT_EQ(pools_.submitted.size(), 2u);
    g_r_terrain.frustum_valid = 0;
    settle();

    // A new chunk above: open air changes no sky light below it, an opaque one re-meshes the slots under it.
    _slots_update(0, 0, 0, 1);
    pools_.submitted.clear();
    put({-1, 2, -1}, air());
    _slots_update(0, 1, 0, 1);
    EXPECT_FALSE(_slot_find({-1, 2, -1})->idle) << "the new slot is sent";
    EXPECT_TRUE(_slot_find({-1, 0, -1})->idle && !_slot_find({-1, 0, -1})->dirty) << "two chunks below stays";
    settle();
    pools_.submitted.clear();
    put({1, 2, 1}, solid("t:stone"));
    _slots_update(0, 1, 0, 1);
    EXPECT_GT(pools_.submitted.size(), 1u);
    EXPECT_TRUE(_slot_find({1, 0, 1})->dirty || !_slot_find({1, 0, 1})->idle) << "two chunks below";
    EXPECT_FALSE(_slot_find({-1, 0, -1})->dirty || !_slot_find({-1, 0, -1})->idle) << "not under it";

    // A retry of a mesh made without some neighbours sends nothing while the neighbourhood is unchanged (an edge
    // slot's neighbours beyond the held chunks never come), and the whole chunk once one arrived.
    settle();
    r_chunk_slot_t *edge = _slot_find({1, 0, 1});
    ASSERT_NE(edge->neighbours, 0x7FFFFFFu);
    pools_.submitted.clear();
    edge->retry_at_ms = 1;
    _slots_update(0, 0, 0, 1);
    EXPECT_TRUE(pools_.submitted.empty());
    EXPECT_EQ(edge->retry_at_ms, 0u);
    put({2, 0, 2}, air());
    g_r_terrain.neighbours_checked_ms = 0;
    edge->retry_at_ms = 1;
    _slots_update(0, 0, 0, 1);
    EXPECT_FALSE(edge->idle) << "sent again with its new neighbour";

    // Eviction: out of range and idle goes; a slot whose job is in flight stays until the job is back.
    for (int frame = 0; frame < 10; ++frame) {
        drain();
        _mesh_reap();
    }
    r_chunk_slot_t *busy = _slot_find({0, 0, 0});
    busy->dirty = 1;
    g_r_terrain.frustum_valid = 0;
    ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
    busy->idle = 0;
    busy->dirty = 0;
    _slots_update(100, 0, 0, 1);
    EXPECT_EQ(g_r_terrain.slot_count, 1u);
    EXPECT_NE(_slot_find({0, 0, 0}), nullptr);
    drain();
    _mesh_reap();
    _slots_update(100, 0, 0, 1);
    EXPECT_EQ(g_r_terrain.slot_count, 0u);
}

TEST_F(TerrainDispatch, NeitherARefusedSlotNorThoseOutOfViewHoldBackTheOthers) {
    for (int32_t y = -1; y <= 1; ++y) {
        for (int32_t z = -1; z <= 1; ++z) {
            for (int32_t x = -1; x <= 1; ++x) {
                put({x, y, z}, air());
            }
        }
    }
    // The camera's chunk is the first choice; its job is refused. The frame goes on with the others, and the
    // refused slot, restored, is sent at the next frame.
    pools_.refuse_next = 1;
    _slots_update(0, 0, 0, 1);
    EXPECT_EQ(pools_.submitted.size(), 15u);
    r_chunk_slot_t *first = _slot_find({0, 0, 0});
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->idle && first->dirty);
    _slots_update(0, 0, 0, 1);
    EXPECT_FALSE(_slot_find({0, 0, 0})->idle);

    // Every slot meshed; then the slots at x -1, behind the last frame's view, lose their meshes (the best choice
    // of all) while a slot in view has a change: two tries out of view, and the slot in view is sent all the same.
    for (int frame = 0; frame < 10; ++frame) {
        drain();
        _mesh_reap();
    }
    for (uint32_t i = 0; i < g_r_terrain.slot_count; ++i) {
        r_chunk_slot_t &s = g_r_terrain.slots[i];
        ASSERT_TRUE(s.idle);
        s.meshed = s.pos.x == -1 ? 0 : 1;
        s.dirty = s.pos.x == -1 || (s.pos.x == 1 && s.pos.y == 0 && s.pos.z == 0);
        s.retry_at_ms = 0;
    }
    for (auto &plane : g_r_terrain.frustum) {
        plane[0] = plane[1] = plane[2] = 0.0f;
        plane[3] = 1e9f;
    }
    g_r_terrain.frustum[0][0] = 1.0f; // x -1 lies wholly behind the plane x = 100 - 80
    g_r_terrain.frustum[0][3] = -100.0f;
    g_r_terrain.frustum_valid = 1;
    pools_.submitted.clear();
    _slots_update(0, 0, 0, 1);
    EXPECT_EQ(pools_.submitted.size(), 3u);
    EXPECT_FALSE(_slot_find({1, 0, 0})->idle) << "the slot in view waits behind those out of view";
}

TEST_F(TerrainDispatch, MeshStatisticsFollowTheInstallsByAnEighthOfEachStep) {
    // Each installed job moves the averages an eighth of the way towards its own figures: a running average that
    // forgets, not the mean of every job since the session began. A failed job and one without a build time leave
    // them as they are.
    struct Step {
        uint8_t ok;
        uint32_t build_us, light_us, bricks;
        float build_ms, light_ms, bricks_avg; // the averages after the step
    };
    const Step steps[] = {
        {1, 8000, 800, 64, 1.0f, 0.1f, 8.0f},
        {1, 16000, 0, 8, 2.875f, 0.0875f, 8.0f},
        {0, 99000, 99000, 99, 2.875f, 0.0875f, 8.0f},
        {1, 0, 5000, 64, 2.875f, 0.0875f, 8.0f},
    };
    stone_with_air_around();
    g_renderer.session_active = 1;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.build_us);
        slot();
        ASSERT_TRUE(_chunk_dispatch({0, 0, 0}, 0));
        drain();
        std::vector<r_mesh_job_t *> jobs = done();
        ASSERT_EQ(jobs.size(), 1u);
        jobs[0]->ok = step.ok;
        jobs[0]->result.build_us = step.build_us;
        jobs[0]->result.light_us = step.light_us;
        jobs[0]->result.bricks_meshed = step.bricks;
        g_r_terrain.done = jobs[0];
        _mesh_reap();
        renderer_mesh_stats_t stats{};
        ASSERT_TRUE(renderer_mesh_stats_get(&stats));
        EXPECT_FLOAT_EQ(stats.average_build_ms, step.build_ms);
        EXPECT_FLOAT_EQ(stats.average_light_ms, step.light_ms);
        EXPECT_FLOAT_EQ(stats.average_bricks, step.bricks_avg);
    }
}

} // namespace
