// Chunk and brick entry points: empty and failing builds, material slots, the moving-cell encoding, and a
// chunk of terrain meshed into a stable hash, whole or brick by brick on several threads in any order.
#include "render_fixture.h"
#include "terrain_fixture.h"

#include "content/multiblocks.h"
#include "engine/platform/thread.h"
#include "world/physics_params.h"

#include <algorithm>
#include <atomic>
#include <random>

namespace {

// Checks the mesher's entry points on hand-built neighbourhoods of 27 chunks. Setup loads the
// terrain content beside the base fixture's, and each test fills a Hood, meshes its middle chunk
// whole or one brick at a time, and compares quads, vertex fields or a hash of the output bytes.
// The block, shape and material tables belong to the fixture, and tests edit them before meshing.
// Stream failures and formed models are set through global hooks, so a test that uses one has to
// set it back before it ends.
class MesherChunk : public RenderFixture {
protected:
    void SetUp() override {
        RenderFixture::SetUp();
        std::vector<std::pair<std::string, std::string>> extra;
        for (const auto &f : terrain_content()) {
            extra.push_back({f.first, f.second});
        }
        start_content(extra);
    }
    // The initializer is positional, so this order must follow the fields of terrain_blocks_t; a
    // swapped pair would still compile and build a different terrain.
    terrain_blocks_t terrain_blocks() {
        return {block("g:stone"), block("g:dirt"),  block("g:grass"), block("g:snow"),  block("g:coal"),
                block("g:iron"),  block("g:water"), block("g:air"),   block("g:torch"), shape("g:shapes/slab")};
    }
    // Fills each of the 27 slots, the middle one and its 26 neighbours, and hands the chunks to
    // the hood; nothing is freed here.
    void build_terrain(Hood &hood) {
        chunk_t *chunks[27];
        terrain_build(terrain_blocks(), {0, 0, 0}, chunks);
        for (int s = 0; s < 27; ++s) {
            hood.adopt(s, chunks[s]);
        }
    }
};

// FNV-1a 64 over every brick's streams: counts, vertex bytes, index bytes, and the visibility mask.
struct Fnv {
    uint64_t h = 0xcbf29ce484222325ull;
    // Carries on from the current h, so the result depends on the byte sequence and not on how it
    // is split into calls. With n = 0 the pointer is never read, which lets an empty stream pass
    // null arrays.
    void add(const void *data, size_t n) {
        const auto *p = static_cast<const uint8_t *>(data);
        for (size_t i = 0; i < n; ++i) {
            h = (h ^ p[i]) * 0x100000001b3ull;
        }
    }
};

// Expects an array of MESH_BRICKS bricks and hashes them in index order. Capacities and addresses
// stay out, so a result with spare room hashes the same as a compacted one. Vertices count bit by
// bit: a reordered quad or a float differing in its last bit gives another hash.
uint64_t brick_hash(const mesh_brick_t *bricks) {
    Fnv f;
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        f.add(&bricks[b].visibility, sizeof bricks[b].visibility);
        for (const mesh_stream_t &s : bricks[b].streams) {
            // The counts go in ahead of the arrays, so moving vertices from one stream to the next
            // changes the hash even when the joined bytes stay the same.
            f.add(&s.vertex_count, sizeof s.vertex_count);
            f.add(&s.index_count, sizeof s.index_count);
            f.add(s.vertices, sizeof(block_vertex_t) * s.vertex_count);
            f.add(s.indices, sizeof(uint32_t) * s.index_count);
        }
    }
    return f.h;
}

TEST_F(MesherChunk, EmptyInputs) {
    Hood hood;
    hood.fill_all(air());
    // Slot 13 is the middle of the 3 x 3 x 3 slots (1 + 3 + 9), the chunk being meshed. Without it
    // the build still succeeds.
    hood.drop(13);
    mesh_data_t data;
    // Garbage beforehand shows that the call writes the whole result itself and does not count on
    // a zeroed one.
    memset(&data, 0xAB, sizeof data);
    ASSERT_TRUE(mesh(hood, &data));
    EXPECT_EQ(data.material_map, map_.data());
    mesh_data_t zero{};
    zero.material_map = map_.data();
    EXPECT_EQ(memcmp(&data, &zero, sizeof data), 0) << "only the material map is set";

    mesh_brick_t brick{};
    // One brick of the same missing chunk, through the single-brick call: it succeeds too and
    // reports sight in every direction, so an absent chunk hides nothing behind it.
    EXPECT_TRUE(mesher_build_brick(hood.views(), blocks_.data(), 65536, shapes_.data(), 256, map_.data(), 1, nullptr,
                                   nullptr, 0, 7, nullptr, 0, &brick));
    EXPECT_EQ(brick.visibility, MESH_VISIBILITY_ALL);

    hood.set(10, 10, 10, solid("t:stone"));
    // An empty brick mask is a success with nothing meshed, not an error.
    ASSERT_TRUE(mesh(hood, &data, 1, nullptr, 0));
    EXPECT_EQ(data.bricks_meshed, 0u);
    EXPECT_TRUE(quads_of(data).empty());
    mesh_data_free(&data);
    // Bit b of the mask selects brick b, numbered x / 16 + 4 * (z / 16) + 16 * (y / 16). The stone
    // at (10, 10, 10) gives 0, so brick 5 is meshed and counted but has no quads.
    ASSERT_TRUE(mesh(hood, &data, 1, nullptr, uint64_t{1} << 5));
    EXPECT_EQ(data.bricks_meshed, 1u);
    EXPECT_TRUE(quads_of(data).empty()) << "the stone is in brick 0";
    mesh_data_free(&data);
}

TEST_F(MesherChunk, AFailingBrickLeavesNothing) {
    Hood hood;
    hood.fill_all(air());
    // The cubes run from (4, 4, 4) to (60, 60, 4), two to a brick: bricks 0, 17, 34 and 51. A
    // failure can therefore come while earlier bricks already hold quads.
    for (int i = 0; i < 8; ++i) {
        hood.set(4 + 8 * i, 4 + 8 * i, 4, solid("t:stone")); // cubes in several bricks
    }
    // The larger counts let the build get further before it fails, so streams filled by then have
    // to be given up as well.
    for (int32_t after : {0, 3, 9}) {
        SCOPED_TRACE(after);
        mesh_data_t data;
        mesher_test_stream_fail_after(after);
        const bool ok = mesh(hood, &data);
        // The hook is global: it is switched off before the checks, so that no later build fails
        // because of it.
        mesher_test_stream_fail_after(-1);
        EXPECT_FALSE(ok);
        mesh_data_t zero{};
        EXPECT_EQ(memcmp(&data, &zero, sizeof data), 0) << "zeroed, the material map too";
    }
    mesh_brick_t brick{};
    // Brick 0 holds two of the cubes, so the single-brick call does reach the failure.
    mesher_test_stream_fail_after(0);
    EXPECT_FALSE(mesher_build_brick(hood.views(), blocks_.data(), 65536, shapes_.data(), 256, map_.data(), 1, nullptr,
                                    nullptr, 0, 0, nullptr, 0, &brick));
    mesher_test_stream_fail_after(-1);
    // After a failed single-brick call the brick is still freed by its caller, whereas the failed
    // chunk result above is all zero and owns nothing.
    mesh_brick_free(&brick);
}

TEST_F(MesherChunk, MaterialSlots) {
    struct Case {
        uint16_t map;
        uint32_t slot;
    };
    // Slots 0 to 31 are taken as they are; from 32 up the map's value falls back to slot 0 instead
    // of indexing past the streams.
    for (const Case &c : {Case{0, 0}, Case{7, 7}, Case{31, 31}, Case{32, 0}, Case{0xFFFF, 0}}) {
        // Each block has three consecutive map entries, starting at its index times 3; the plain
        // cube's six faces use the first.
        map_[block("t:stone") * 3] = c.map;
        Hood hood;
        hood.fill_all(air());
        hood.set(10, 10, 10, solid("t:stone"));
        std::vector<Quad> quads = mesh_quads(hood);
        ASSERT_EQ(quads.size(), 6u);
        for (const Quad &q : quads) {
            EXPECT_EQ(q.slot, c.slot) << c.map;
        }
    }
}

TEST_F(MesherChunk, DamagedCellsMeshWithoutHarm) {
    // Chunks come from the network: phases above 2, odd orientations and strata all stay within the tables. The
    // stone is the last block the tables know, so a read past its three map entries would leave the map.
    const uint16_t stone = block("t:stone");
    // Sized to the last entry the stone may use, index stone * 3 + 2, and no further.
    std::vector<uint16_t> map(static_cast<size_t>(stone + 1) * 3, 1);
    Hood hood;
    hood.fill_all(air());
    // Phase 3 and orientation 63 on a block that does exist, so the odd values get past the block
    // lookup and reach the code that uses them.
    hood.set(10, 10, 10, cell_word_make(stone, 0, 63, 0, 77, 3));
    hood.strata(10, 10, 10, {{stone, 200, 3}, {stone, 100, 0}, {65000, 0, 0}});
    hood.set(12, 10, 10, cell_word_make(stone, 200, 63, 0, 0, CELL_PHASE_SOLID)); // an unknown shape
    mesh_data_t data;
    // The block count passed is stone + 1, matching the short map; the stratum naming block 65000
    // is beyond it and must not be looked up.
    ASSERT_TRUE(mesher_build_chunk(hood.views(), blocks_.data(), stone + 1u, shapes_.data(), 256, map.data(), 1,
                                   nullptr, nullptr, 0, ~uint64_t{0}, nullptr, 0, &data));
    EXPECT_FALSE(quads_of(data).empty());
    mesh_data_free(&data);
}

TEST_F(MesherChunk, MovingCellsMarkTheVerticesTheyEmit) {
    Hood hood;
    hood.fill_all(air());
    const uint16_t color = cell_color_pack(1, 2, 3);
    hood.set(10, 10, 10, cell_word_make(block("t:stone"), 0, 0, color, 0, 0));
    hood.set(12, 10, 10, solid("t:stone"));
    hood.set(14, 10, 10, solid("t:stone"));
    // Each record names a cell, a kind, a value and a time. Only kind 1 is expected to mark the
    // cube's vertices, with the value in bits 13 to 15 and the time above them.
    const mesher_moving_cell_t moving[] = {
        {cell_index_from_local(10, 10, 10), 1, 5, 1000},
        {cell_index_from_local(12, 10, 10), 2, 64, 500}, // a level change: only liquid surfaces carry it
        {cell_index_from_local(14, 10, 10), 3, 1, 500},  // an unknown kind changes nothing
    };
    mesh_data_t data;
    ASSERT_TRUE(mesh(hood, &data, 1, nullptr, ~uint64_t{0}, 0, moving, 3));
    size_t marked = 0;
    for (const Quad &q : quads_of(data)) {
        // The cubes start at x = 10, 12 and 14, so 11.5 separates the moving one from the two that
        // must stay unmarked.
        const bool first = q.min(0) < 11.5f;
        for (const block_vertex_t &v : q.v) {
            if (first) {
                ++marked;
                EXPECT_EQ(v.cell_color & 0x1FFF, color);
                EXPECT_EQ((v.cell_color >> 13) & 7, 5u);
                // Time is stored in steps of 31.25 and wraps after 2048 of them: 1000 * 4 / 125 =
                // 32, and a time of 64000 would come out as 0 again.
                EXPECT_EQ(v.cell_color >> 16, (1000u * 4 / 125) % 2048);
            } else {
                EXPECT_EQ(v.cell_color, 0u);
            }
        }
    }
    // Six faces of four vertices; the air between the cubes keeps any face from being hidden.
    EXPECT_EQ(marked, 24u) << "all six faces of the moving cube";
    mesh_data_free(&data);
}

TEST_F(MesherChunk, ACellSlidingIntoPlaceLeavesTheFacesAroundItsPlaceShown) {
    // A block of dirt that has just fallen onto a stone floor, beside a stone block. While the shaders still draw it
    // above its place, the floor's top and the stone's side towards its place must be there, lit by the sky; once
    // the motion is over (no record) they are hidden as usual.
    Hood hood;
    hood.fill_all(air());
    hood.box(10, 10, 10, 30, 10, 30, solid("t:stone"));
    hood.set(21, 11, 20, solid("t:stone"));
    hood.set(20, 11, 20, solid("t:dirt"));
    const uint32_t place = cell_index_from_local(20, 11, 20);
    const uint32_t brick = 1 + 4 * 1; // x 16..31, z 16..31, y 0..15
    struct Case {
        const char *what;
        std::vector<mesher_moving_cell_t> moving;
        bool shown;
    };
    // Only a sliding cell opens the faces around it. A level change names the same cell, yet the
    // dirt hides its neighbours as if there were no record.
    const Case cases[] = {
        {"falling", {{place, 1, 3, 1000}}, true},
        {"settled", {}, false},
        {"a liquid level change", {{place, 2, 64, 1000}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const mesher_moving_cell_t *moving = c.moving.empty() ? nullptr : c.moving.data();
        const uint32_t count = static_cast<uint32_t>(c.moving.size());
        mesh_data_t data;
        ASSERT_TRUE(mesh(hood, &data, 1, nullptr, ~uint64_t{0}, 0, moving, count));
        const std::vector<Quad> whole = quads_of(data);
        mesh_data_free(&data);
        // The same brick meshed on its own, with a light volume computed apart (as the renderer's split jobs do).
        Light light(this->light(hood));
        mesh_brick_t alone{};
        // Brick 5 holds the dirt, the stone beside it and the floor below, so both paths must show
        // or hide the same faces. It needs the same moving records as the chunk call, or the two
        // would disagree.
        ASSERT_TRUE(mesher_build_brick(hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()),
                                       shapes_.data(), static_cast<uint32_t>(shapes_.size()), map_.data(), 1, nullptr,
                                       light.get(), 0, brick, moving, count, &alone));
        const std::vector<Quad> split = quads_of_brick(alone, brick);
        mesh_brick_free(&alone);
        for (const std::vector<Quad> *quads : {&whole, &split}) {
            // Face 1 looks up, 4 towards -x and 5 towards +x. The floor's top and the stone's -x
            // side are the two faces that look into the dirt's cell.
            const std::vector<Quad> floor = quads_facing(*quads, 20, 10, 20, 1);
            const std::vector<Quad> side = quads_facing(*quads, 21, 11, 20, 4);
            ASSERT_EQ(floor.size(), c.shown ? 1u : 0u) << "the floor under the place";
            ASSERT_EQ(side.size(), c.shown ? 1u : 0u) << "the stone's side towards the place";
            // Holds in every case: the motion uncovers the neighbours' faces only, and the moving
            // block's own side against the stone stays hidden.
            EXPECT_EQ(quads_facing(*quads, 20, 11, 20, 5).size(), 0u) << "the dirt's own side against the stone";
        }
        if (c.shown) {
            const Quad floor = quads_facing(whole, 20, 10, 20, 1)[0];
            for (const block_vertex_t &v : floor.v) {
                // The cell in front of the floor is the dirt itself, so full sky light of 15 here
                // means the place was lit as if it were open.
                EXPECT_EQ(v.flags >> MESH_FLAG_SKY_SHIFT, 15u) << "the sky falls on the floor through the place";
            }
        }
    }
}

TEST_F(MesherChunk, FormedMultiblocksDrawTheirFormedAndLitModels) {
    // Run the registries again with one multiblock pattern.
    write("t/multiblocks/kiln.json",
          R"({"master": "t:stone", "layers": [["MS"]], "key": {"M": "master", "S": "t:stone"}})");
    // The content was loaded during setup, before this pattern file existed, so the registries
    // have to run again to pick it up.
    reload();
    registry_t *patterns = multiblocks_registry_get();
    const uint32_t kiln = registry_index_get(patterns, intern_get("t:multiblocks/kiln"));
    ASSERT_NE(kiln, REGISTRY_INDEX_INVALID);
    // Formed and lit models: the stone cube with layers 77 and 88.
    std::vector<model_baked_t> formed(kiln + 1), lit(kiln + 1);
    // The tables are indexed by the pattern's registry index, hence their length of kiln + 1; only
    // the last entry is filled.
    ASSERT_TRUE(model_bake(blocks_def_by_id(block("t:stone")), &formed[kiln]));
    ASSERT_TRUE(model_bake(blocks_def_by_id(block("t:stone")), &lit[kiln]));
    // Layers found in neither the other table nor the plain block, so the layer of a quad tells
    // which model it came from.
    for (uint32_t f = 0; f < 6; ++f) {
        formed[kiln].faces[f].layer = 77;
        lit[kiln].faces[f].layer = 88;
    }
    Hood hood;
    hood.fill_all(air());
    const cell_word_t member = cell_word_with_multiblock(solid("t:stone"), true);
    hood.set(10, 10, 10, member); // the master
    hood.set(12, 10, 10, member);
    // The flag in the cell word does not say which pattern a cell belongs to; the block entity
    // does, and it also gives the master's position. Both cells name (10, 10, 10), which makes the
    // first its own master. The gap at x = 11 leaves all 12 faces visible.
    for (int x : {10, 12}) {
        chunk_block_entity_t e{};
        e.cell_index = cell_index_from_local(x, 10, 10);
        e.type_id = intern_get("t:kiln");
        e.pattern_id = intern_get("t:multiblocks/kiln");
        e.master_x = 10;
        e.master_y = 10;
        e.master_z = 10;
        ASSERT_TRUE(chunk_block_entity_put(hood.chunk(13), &e));
    }
    struct Case {
        const char *what;
        bool install_formed;
        bool install_lit;
        uint32_t master_layer;
        uint32_t member_layer;
    };
    // With both tables installed only the master turns to the lit model; the other member keeps
    // the formed one.
    const Case cases[] = {
        {"no tables", false, false, 0, 0},
        {"formed only", true, false, 77, 77},
        {"formed and lit", true, true, 88, 77},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        r_mesher_formed_set(c.install_formed ? formed.data() : nullptr, c.install_lit ? lit.data() : nullptr, nullptr,
                            c.install_formed ? kiln + 1 : 0);
        std::vector<Quad> quads = mesh_quads(hood);
        ASSERT_EQ(quads.size(), 12u);
        for (const Quad &q : quads) {
            EXPECT_EQ(q.v[0].layer, q.min(0) < 11.5f ? c.master_layer : c.member_layer);
        }
    }
    // The tables are global, so they are cleared before the models behind them are freed and
    // before another test meshes.
    r_mesher_formed_set(nullptr, nullptr, nullptr, 0);
    model_baked_free(&formed[kiln]);
    model_baked_free(&lit[kiln]);
}

TEST_F(MesherChunk, TerrainMeshesToAStableHashWholeOrBrickByBrick) {
    Hood hood;
    build_terrain(hood);
    r_mesher_empty_def_set(block("g:air"));
    physics_params_t physics;
    physics_params_from_dimension(nullptr, &physics);
    map_[block("g:grass") * 3] = 2;
    // Water's second entry is the one set here, and the lake is later looked for in stream 5.
    map_[block("g:water") * 3 + 1] = 5;
    blocks_[block("g:torch")].displaces = 1;

    mesh_data_t whole;
    ASSERT_TRUE(mesh(hood, &whole, 1, &physics, ~uint64_t{0}, 3));
    EXPECT_EQ(whole.bricks_meshed, 64u);
    size_t quads = 0, lit = 0, shaded = 0, closed = 0;
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        closed += whole.bricks[b].visibility != MESH_VISIBILITY_ALL;
        for (const mesh_stream_t &s : whole.bricks[b].streams) {
            // The chunk call trims each array to its count and leaves null where a stream is
            // empty. The kept variant does neither.
            EXPECT_EQ(s.vertex_capacity, s.vertex_count) << "compacted";
            EXPECT_EQ(s.index_capacity, s.index_count);
            EXPECT_EQ(s.vertices == nullptr, s.vertex_count == 0);
            quads += s.vertex_count / 4;
            for (uint32_t i = 0; i < s.vertex_count; ++i) {
                lit += s.vertices[i].block_light[0] > 0.0f;
                shaded += s.vertices[i].shade < 1.0f;
            }
        }
    }
    EXPECT_GT(quads, 4000u);
    EXPECT_GT(lit, 0u) << "the torches";
    EXPECT_GT(shaded, 0u);
    // Bricks 0, 16 and 32 are stacked in one column, at y = 0, 16 and 32, so the check does not
    // depend on which of them holds the lake's surface.
    EXPECT_GT(whole.bricks[0].streams[5].vertex_count + whole.bricks[16].streams[5].vertex_count +
                  whole.bricks[32].streams[5].vertex_count,
              0u)
        << "the lake (water is in slot 5)";
    EXPECT_GT(closed, 0u) << "some bricks of rock are not open through";
    const uint64_t hash = brick_hash(whole.bricks);
    // A pinned value: a change to the vertex layout, the quad order or the float arithmetic alters
    // it even if the picture looks the same. The message prints the new hash in hex.
    EXPECT_EQ(hash, 0x45ae309d85ae3fabull) << std::hex << hash;
    mesh_data_t again;
    ASSERT_TRUE(mesh(hood, &again, 1, &physics, ~uint64_t{0}, 3));
    EXPECT_EQ(brick_hash(again.bricks), hash) << "the scratch of the first call changes nothing";
    mesh_data_free(&again);

    // The same bricks from one light volume, on three threads, in shuffled order.
    Light light(this->light(hood, &physics));
    ASSERT_NE(light, nullptr);
    // The inputs of one brick plus its result. The pointers refer to data owned by the test, which
    // has to outlive the pool; the light volume and tables are shared by the jobs, while each
    // writes only its own out and ok.
    struct Job {
        const model_baked_t *blocks;
        const model_baked_t *shapes;
        const uint16_t *map;
        const chunk_t *const *views;
        const light_volume_t *light;
        const physics_params_t *physics;
        uint32_t brick;
        mesh_brick_t out;
        std::atomic<bool> ok{false};
    };
    // Built at full size and never resized, because the pool is given addresses of its elements.
    std::vector<Job> jobs(MESH_BRICKS);
    std::vector<uint32_t> order(MESH_BRICKS);
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        order[b] = b;
        jobs[b].blocks = blocks_.data();
        jobs[b].shapes = shapes_.data();
        jobs[b].map = map_.data();
        jobs[b].views = hood.views();
        jobs[b].light = light.get();
        jobs[b].physics = &physics;
        jobs[b].brick = b;
        jobs[b].out = mesh_brick_t{};
    }
    // The seed is fixed, so a failure can be repeated with the same order of submission.
    std::shuffle(order.begin(), order.end(), std::mt19937(20240611));
    thread_pool_t *pool = thread_pool_create(3);
    ASSERT_NE(pool, nullptr);
    for (uint32_t b : order) {
        ASSERT_TRUE(thread_pool_submit(
            pool,
            [](void *user) {
                auto *job = static_cast<Job *>(user);
                // The physics and the 3 must equal those of the whole-chunk call, otherwise the
                // hashes could not be compared.
                job->ok = mesher_build_brick(job->views, job->blocks, 65536, job->shapes, 256, job->map, 1,
                                             job->physics, job->light, 3, job->brick, nullptr, 0, &job->out);
            },
            &jobs[b]));
    }
    // The results may be read only after this wait, once no job is writing them.
    thread_pool_wait(pool);
    thread_pool_destroy(pool);
    std::vector<mesh_brick_t> bricks(MESH_BRICKS);
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        EXPECT_TRUE(jobs[b].ok.load()) << b;
        // Copied back by brick index, so the hash sees index order whatever order the jobs
        // finished in. The copy is shallow: the arrays are freed once, through this vector.
        bricks[b] = jobs[b].out;
    }
    EXPECT_EQ(brick_hash(bricks.data()), hash);
    for (mesh_brick_t &b : bricks) {
        mesh_brick_free(&b);
    }
    mesh_data_free(&whole);
}

// A meshing worker's result kept from chunk to chunk: the same bricks as the compacting call, in arrays that
// stay, whatever the result held before; a failed brick leaves every count 0 and the arrays in place.
TEST_F(MesherChunk, AKeptResultMeshesTheSameBricksIntoArraysThatStay) {
    Hood terrain;
    build_terrain(terrain);
    Hood stones;
    stones.fill_all(air());
    for (int i = 0; i < 8; ++i) {
        stones.set(4 + 8 * i, 4 + 8 * i, 4, solid("t:stone"));
    }
    r_mesher_empty_def_set(block("g:air"));
    physics_params_t physics;
    physics_params_from_dimension(nullptr, &physics);
    auto kept = [&](Hood &hood, mesh_data_t *out) {
        return mesher_build_chunk_kept(hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()),
                                       shapes_.data(), static_cast<uint32_t>(shapes_.size()), map_.data(), 1, &physics,
                                       nullptr, 3, ~uint64_t{0}, nullptr, 0, out);
    };
    // Reference hashes from the compacting call, with the same physics and settings as the lambda
    // above.
    mesh_data_t whole;
    ASSERT_TRUE(mesh(terrain, &whole, 1, &physics, ~uint64_t{0}, 3));
    const uint64_t terrain_hash = brick_hash(whole.bricks);
    mesh_data_free(&whole);
    ASSERT_TRUE(mesh(stones, &whole, 1, &physics, ~uint64_t{0}, 3));
    const uint64_t stones_hash = brick_hash(whole.bricks);
    mesh_data_free(&whole);

    // The first kept call needs a zeroed result: it reuses the arrays it finds, so garbage would
    // be taken for arrays.
    mesh_data_t result{};
    ASSERT_TRUE(kept(terrain, &result));
    EXPECT_EQ(brick_hash(result.bricks), terrain_hash) << "from a zeroed result";
    EXPECT_EQ(result.bricks_meshed, 64u);
    EXPECT_EQ(result.material_map, map_.data());
    // A stream the terrain draws into.
    mesh_stream_t *stream = nullptr;
    // Walks the streams of all bricks as one list, brick by quotient and slot by remainder, and
    // stops at the first with vertices. The pointer stays good because the result itself is never
    // moved.
    for (uint32_t i = 0; i < MESH_BRICKS * MESH_MATERIAL_SLOTS && stream == nullptr; ++i) {
        mesh_stream_t *s = &result.bricks[i / MESH_MATERIAL_SLOTS].streams[i % MESH_MATERIAL_SLOTS];
        stream = s->vertex_count > 0 ? s : nullptr;
    }
    ASSERT_NE(stream, nullptr);
    const block_vertex_t *first = stream->vertices;
    ASSERT_TRUE(kept(stones, &result));
    EXPECT_EQ(brick_hash(result.bricks), stones_hash) << "after another chunk: nothing of the first stays counted";
    // The address must hold even if the stones put nothing into this stream, so here a count of 0
    // does not imply a null array.
    EXPECT_EQ(stream->vertices, first) << "the array stays";
    ASSERT_TRUE(kept(terrain, &result));
    EXPECT_EQ(brick_hash(result.bricks), terrain_hash) << "again";
    EXPECT_EQ(stream->vertices, first);

    // The failure comes although the arrays already fitted this very terrain one call earlier, so
    // it also covers a result that needs no more room.
    mesher_test_stream_fail_after(0);
    const bool ok = kept(terrain, &result);
    mesher_test_stream_fail_after(-1);
    EXPECT_FALSE(ok);
    // The counts are unsigned and summed in 64 bits, so a total of 0 means each of them is 0.
    uint64_t counted = result.bricks_meshed;
    for (const mesh_brick_t &b : result.bricks) {
        for (const mesh_stream_t &s : b.streams) {
            counted += s.vertex_count + s.index_count;
        }
    }
    EXPECT_EQ(counted, 0u) << "a failed call leaves nothing counted";
    EXPECT_EQ(stream->vertices, first) << "and keeps the arrays";
    // Only the free releases the kept arrays; it also leaves the whole result zeroed, the material
    // map included.
    mesh_data_free(&result);
    mesh_data_t zero{};
    EXPECT_EQ(memcmp(&result, &zero, sizeof result), 0);
}

} // namespace
