// Shared by the render tests: content with baked models, neighbourhoods of chunks built cell by cell, and
// helpers that mesh them and read the quads back.
#pragma once

#include "content/blocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/platform/mem.h"
#include "render/mesher.h"
#include "render/mesher_internal.h"
#include "render/model_bake.h"
#include "support/chunk_uniform.h"
#include "support/content_fixture.h"
#include "world/chunk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A neighbourhood of 27 chunk slots around the centre chunk at `origin`; slots stay null (not loaded) until a
// cell of them is set or they are filled.
class Hood {
public:
    // origin is the world position, in chunks, of the centre slot; it only matters when chunk()
    // works out the position of a chunk it creates.
    explicit Hood(chunk_pos_t origin = {0, 0, 0}) : origin_(origin) {}
    // The hood owns its 27 slots. Slots that were never touched are passed on as null, so
    // chunk_destroy has to accept null here and in fill(), adopt() and drop().
    ~Hood() {
        for (chunk_t *c : chunks_) {
            chunk_destroy(c);
        }
    }
    Hood(const Hood &) = delete;
    Hood &operator=(const Hood &) = delete;

    // Takes cell coordinates relative to the centre chunk, so -1 falls in a neighbour. The
    // numbering has to agree with the one chunk() decodes: x steps by 1, z by 3 and y by 9, with
    // the centre at slot 13.
    static int slot_of(int x, int y, int z) { return mesher_view_index(x, y, z); }

    // Creates the chunk on first use, so merely asking for a slot turns it from not loaded into
    // loaded. A test that needs a missing neighbour must leave that slot alone or call drop().
    chunk_t *chunk(int slot) {
        if (chunks_[slot] == nullptr) {
            // Undoes the slot numbering. Slot 13 gives 13 % 3 - 1 = 0, 13 / 9 - 1 = 0 and (13 / 3)
            // % 3 - 1 = 0, the origin itself; slot 16 gives z = 5 % 3 - 1 = 1, the neighbour one
            // chunk further along z.
            chunk_pos_t p{origin_.x + slot % 3 - 1, origin_.y + slot / 9 - 1, origin_.z + (slot / 3) % 3 - 1};
            chunks_[slot] = chunk_create(p);
        }
        return chunks_[slot];
    }
    // Every cell of the slot gets the word (a uniform chunk).
    void fill(int slot, cell_word_t word) {
        chunk_destroy(chunks_[slot]);
        // The slot must be null before chunk() runs below, or it would hand back the destroyed
        // chunk instead of creating a new one.
        chunks_[slot] = nullptr;
        EXPECT_TRUE(test_chunk_uniform(chunk(slot), word));
    }
    void fill_all(cell_word_t word) {
        for (int s = 0; s < 27; ++s) {
            fill(s, word);
        }
    }
    // Takes ownership of a chunk for the slot.
    void adopt(int slot, chunk_t *c) {
        chunk_destroy(chunks_[slot]);
        chunks_[slot] = c;
    }
    // Makes the slot count as not loaded again. An array obtained earlier from views() keeps the
    // old pointer until views() is called once more.
    void drop(int slot) {
        chunk_destroy(chunks_[slot]);
        chunks_[slot] = nullptr;
    }
    // Centre coordinates -64..127.
    void set(int x, int y, int z, cell_word_t word) {
        // The mask turns a centre coordinate into one local to its chunk, negatives included: x =
        // -1 gives 63 in the neighbour on the low side, and x = 64 gives 0 in the one on the high
        // side. A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_TRUE(chunk_block_set(chunk(slot_of(x, y, z)), x & 63, y & 63, z & 63, word));
    }
    // Both corners are included, so 0 to 3 covers four cells. If an end lies below its start on
    // some axis, nothing is set.
    void box(int x0, int y0, int z0, int x1, int y1, int z1, cell_word_t word) {
        for (int y = y0; y <= y1; ++y) {
            for (int z = z0; z <= z1; ++z) {
                for (int x = x0; x <= x1; ++x) {
                    set(x, y, z, word);
                }
            }
        }
    }
    // Finds the cell the same way as set(), but addresses it by a single cell index. The strata
    // are passed on in the order given.
    void strata(int x, int y, int z, std::vector<cell_stratum_t> strata) {
        ASSERT_TRUE(chunk_strata_set(chunk(slot_of(x, y, z)), cell_index_from_local(x & 63, y & 63, z & 63),
                                     strata.data(), static_cast<uint32_t>(strata.size())));
    }
    void dynamics(int x, int y, int z, float delta, uint16_t burning = 0, uint16_t wet = 0) {
        chunk_t *c = chunk(slot_of(x, y, z));
        uint32_t cell = cell_index_from_local(x & 63, y & 63, z & 63);
        // The cell is woken before burning or wetness is written, so those calls work on a cell
        // that already has dynamics. A zero for either argument means the call is skipped, not
        // that a zero is stored.
        ASSERT_TRUE(chunk_dynamics_wake(c, cell, delta, 0.0f, 1));
        if (burning != 0) {
            ASSERT_TRUE(chunk_dynamics_set_burn(c, cell, burning, 10.0f));
        }
        if (wet != 0) {
            ASSERT_TRUE(chunk_dynamics_set_wet(c, cell, wet));
        }
    }
    // Copies the current slots into an array the hood owns. Chunks created, adopted or dropped
    // afterwards show up only after another call, which rewrites that same array; this is why the
    // meshing helpers call it each time.
    const chunk_t *const *views() {
        for (int s = 0; s < 27; ++s) {
            views_[s] = chunks_[s];
        }
        return views_;
    }

private:
    chunk_pos_t origin_;
    chunk_t *chunks_[27] = {};
    // Borrowed copies of chunks_, refreshed by views(); ownership stays with chunks_.
    const chunk_t *views_[27] = {};
};

// The volume is released through mem_free, so the default delete of unique_ptr would be the wrong
// way to free it.
struct LightFree {
    void operator()(light_volume_t *l) const { mem_free(l); }
};
// A light volume from mesher_light_compute, freed with it.
using Light = std::unique_ptr<light_volume_t, LightFree>;

// One quad read back from a mesh.
struct Quad {
    uint32_t brick;
    // Index of the material stream within the brick that the quad was read from.
    uint32_t slot;
    block_vertex_t v[4];
    uint32_t idx[6]; // relative to the quad's first vertex

    // The normal of the first vertex stands for the whole quad, which assumes all four vertices
    // share it.
    float nx() const { return v[0].normal[0]; }
    float ny() const { return v[0].normal[1]; }
    float nz() const { return v[0].normal[2]; }
    float min(int axis) const {
        return std::fmin(std::fmin(v[0].position[axis], v[1].position[axis]),
                         std::fmin(v[2].position[axis], v[3].position[axis]));
    }
    float max(int axis) const {
        return std::fmax(std::fmax(v[0].position[axis], v[1].position[axis]),
                         std::fmax(v[2].position[axis], v[3].position[axis]));
    }
    // True for index order 0 1 2 0 2 3, where the quad is split between vertices 0 and 2. Entries
    // 3 and 4 are not looked at.
    bool standard_diagonal() const { return idx[0] == 0 && idx[1] == 1 && idx[2] == 2 && idx[5] == 3; }
};

inline std::vector<Quad> quads_of_brick(const mesh_brick_t &brick, uint32_t brick_index) {
    std::vector<Quad> out;
    for (uint32_t s = 0; s < MESH_MATERIAL_SLOTS; ++s) {
        const mesh_stream_t &st = brick.streams[s];
        // One quad is 4 vertices and 6 indices, and 4 * 3 = 6 * 2. A mismatch is reported without
        // stopping the read.
        EXPECT_EQ(st.vertex_count * 3, st.index_count * 2) << "four vertices per six indices";
        for (uint32_t q = 0; q + 4 <= st.vertex_count; q += 4) {
            Quad quad{};
            quad.brick = brick_index;
            quad.slot = s;
            memcpy(quad.v, st.vertices + q, sizeof quad.v);
            for (int i = 0; i < 6; ++i) {
                // Relies on quad n owning vertices 4n to 4n + 3 and indices 6n to 6n + 5. For the
                // third quad q is 8, its indices start at 8 / 4 * 6 = 12, and subtracting 8 brings
                // them down to 0..3.
                quad.idx[i] = st.indices[q / 4 * 6 + i] - q;
            }
            out.push_back(quad);
        }
    }
    return out;
}

inline std::vector<Quad> quads_of(const mesh_data_t &data) {
    std::vector<Quad> out;
    for (uint32_t b = 0; b < MESH_BRICKS; ++b) {
        std::vector<Quad> q = quads_of_brick(data.bricks[b], b);
        out.insert(out.end(), q.begin(), q.end());
    }
    return out;
}

// The quads whose normal is n and that lie on the plane of the cell face (cell x, y, z, direction d) — the
// quads a cell would draw on that side.
inline std::vector<Quad> quads_facing(const std::vector<Quad> &quads, int x, int y, int z, int d) {
    std::vector<Quad> out;
    const int8_t *o = g_r_dir_offset[d];
    for (const Quad &q : quads) {
        // Slanted quads match no direction and are left out; the tolerance only absorbs rounding
        // in the stored normals.
        if (std::fabs(q.nx() - o[0]) > 1e-4f || std::fabs(q.ny() - o[1]) > 1e-4f || std::fabs(q.nz() - o[2]) > 1e-4f) {
            continue;
        }
        // the cell behind the face
        int cx = static_cast<int>(std::floor(q.v[0].position[0] - 0.01f * o[0]));
        // Stepping 0.01 against the normal lands inside the cell that owns the face. For cell y =
        // 4 the top face at 5 gives 4.99 and the bottom face at 4 gives 4.01, both flooring to 4;
        // a half-height top at 4.5 also gives 4.
        int cy = static_cast<int>(std::floor(q.v[0].position[1] - 0.01f * o[1]));
        int cz = static_cast<int>(std::floor(q.v[0].position[2] - 0.01f * o[2]));
        // Within the plane the first vertex may sit on the far corner, so the middle is used: a
        // quad from x = 7 to 8 has its middle at 7.5, cell 7. A quad spanning several cells
        // therefore counts only for the cell under its middle.
        float cx_f = (q.min(0) + q.max(0)) / 2, cy_f = (q.min(1) + q.max(1)) / 2, cz_f = (q.min(2) + q.max(2)) / 2;
        cx = o[0] != 0 ? cx : static_cast<int>(std::floor(cx_f));
        cy = o[1] != 0 ? cy : static_cast<int>(std::floor(cy_f));
        cz = o[2] != 0 ? cz : static_cast<int>(std::floor(cz_f));
        if (cx == x && cy == y && cz == z) {
            out.push_back(q);
        }
    }
    return out;
}

// Content with baked models for every registered block and shape. Block and shape models are indexed by
// registry index; the material map starts all 0.
class RenderFixture : public ContentFixture {
protected:
    void TearDown() override {
        // These mesher settings outlive the fixture object, so they are put back here to keep one
        // test from affecting the next.
        r_mesher_empty_def_set(0);
        r_mesher_formed_set(nullptr, nullptr, nullptr, 0);
        // Undoes the set-up in reverse: baked models first, then the content they came from. If
        // bake() never ran, the vectors are empty and the loops do nothing.
        for (model_baked_t &m : blocks_) {
            model_baked_free(&m);
        }
        for (model_baked_t &m : shapes_) {
            model_baked_free(&m);
        }
        ContentFixture::TearDown();
    }

    // The standard test content, plus any extra files (relative path, text).
    void start_content(std::vector<std::pair<std::string, std::string>> extra = {}) {
        // The slab reaches 8 of 16 units up. Its top face has no cullface because it lies inside
        // the cell, away from the neighbour above, while the post fills the whole cell and has a
        // cullface on every side.
        const std::pair<const char *, const char *> files[] = {
            {"t/blocks/stone.json", R"({"texture": "t:stone"})"},
            {"t/blocks/dirt.json", R"({"texture": "t:dirt"})"},
            {"t/blocks/grass.json", R"({"texture": "t:grass"})"},
            {"t/blocks/glass.json", R"({"texture": "t:glass", "properties": {"transparency": 0.5}})"},
            {"t/blocks/ghost.json", R"({"texture": "t:ghost", "properties": {"transparency": 0.2}})"},
            {"t/blocks/shadow.json", R"({"texture": "t:shadow", "properties": {"transparency": -1}, "solid": false})"},
            {"t/blocks/lamp.json",
             R"({"texture": "t:lamp", "properties": {"luminosity_intensity": 1, "luminosity_color": "#FFF"}})"},
            {"t/blocks/redlamp.json",
             R"({"texture": "t:redlamp", "properties": {"luminosity_intensity": 0.5, "luminosity_color": "#F00"}})"},
            {"t/blocks/ember.json", R"({"texture": "t:ember", "properties": {"emissivity": 0.1}})"},
            {"t/blocks/coal.json", R"({"texture": "t:coal", "fire": {"burn_color": [1, 0.5, 0, 0.8]}})"},
            {"t/blocks/air.json", R"({"solid": false})"},
            {"t/blocks/water.json", R"({"states": {"liquid": {"texture": "t:water"}}})"},
            {"t/shapes/slab.json", R"({"model": "t:models/slab", "volume": 0.5})"},
            {"t/shapes/post.json", R"({"model": "t:models/post", "volume": 1})"},
            {"t/models/slab.json", R"({"elements": [{"from": [0, 0, 0], "to": [16, 8, 16], "faces": {
                "down": {"cullface": "down"}, "up": {}, "north": {"cullface": "north"},
                "south": {"cullface": "south"}, "west": {"cullface": "west"}, "east": {"cullface": "east"}}}]})"},
            {"t/models/post.json", R"({"elements": [{"from": [0, 0, 0], "to": [16, 16, 16], "faces": {
                "down": {"cullface": "down"}, "up": {"cullface": "up"}, "north": {"cullface": "north"},
                "south": {"cullface": "south"}, "west": {"cullface": "west"}, "east": {"cullface": "east"}}}]})"},
        };
        for (const auto &f : files) {
            write(f.first, f.second);
        }
        for (const auto &f : extra) {
            write(f.first, f.second);
        }
        // All files, the extra ones included, must be written before the content starts, and
        // bake() must follow because it walks the registries that the start fills.
        start({folder()});
        bake();
    }

    void bake() {
        // Sized for every 16-bit block id and 8-bit shape id, so the callbacks below can store at
        // the registry index without a bounds check. Ids without a definition keep an empty model.
        blocks_.assign(65536, model_baked_t{});
        shapes_.assign(256, model_baked_t{});
        registry_iterate(
            blocks_registry_get(),
            [](const registry_entry_t *entry, void *user) {
                // The callback captures nothing so that it can be passed as a plain function
                // pointer; the fixture comes in through user instead.
                auto *self = static_cast<RenderFixture *>(user);
                model_bake(static_cast<const block_def_t *>(entry->definition), &self->blocks_[entry->index]);
                model_bake_alternates(static_cast<const block_def_t *>(entry->definition),
                                      &self->blocks_[entry->index]);
            },
            this);
        registry_iterate(
            shapes_registry_get(),
            [](const registry_entry_t *entry, void *user) {
                auto *self = static_cast<RenderFixture *>(user);
                auto *def = static_cast<const shape_def_t *>(entry->definition);
                model_bake_shape(def->model, def->volume, &self->shapes_[entry->index]);
            },
            this);
        // bake() resets the map, so a test that wants its own material mapping must change map_
        // after start_content().
        map_.assign(65536 * 3, 0);
    }

    // Ids come from the loaded registry, so this and the cell helpers below are usable only once
    // content has been started.
    static uint16_t block(const char *name) { return blocks_id_get(intern_get(name)); }
    static uint8_t shape(const char *name) { return shapes_id_get(intern_get(name)); }
    static cell_word_t solid(const char *name, uint8_t fill = 0, uint8_t orientation = 0) {
        return cell_word_make(block(name), 0, orientation, 0, fill, CELL_PHASE_SOLID);
    }
    static cell_word_t shaped(const char *block_name, const char *shape_name, uint8_t orientation) {
        return cell_word_make(block(block_name), shape(shape_name), orientation, 0, 0, CELL_PHASE_SOLID);
    }
    // Air is a registered block in the gas phase. A chunk filled with it is loaded and empty,
    // unlike a null slot, which is not loaded.
    static cell_word_t air() { return cell_word_make(block("t:air"), 0, 0, 0, 0, CELL_PHASE_GAS); }

    // Meshes every brick of the hood.
    bool mesh(Hood &hood, mesh_data_t *out, uint8_t ao = 1, const physics_params_t *physics = nullptr,
              uint64_t mask = ~uint64_t{0}, uint8_t tint_slot = 0, const mesher_moving_cell_t *moving = nullptr,
              uint32_t moving_count = 0) {
        // By default mask has all 64 bits set. On success the caller owns what is in out and
        // releases it with mesh_data_free, as mesh_quads() does.
        return mesher_build_chunk(hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()), shapes_.data(),
                                  static_cast<uint32_t>(shapes_.size()), map_.data(), ao, physics, nullptr, tint_slot,
                                  mask, moving, moving_count, out);
    }
    std::vector<Quad> mesh_quads(Hood &hood, uint8_t ao = 1, uint8_t tint_slot = 0) {
        mesh_data_t data;
        EXPECT_TRUE(mesh(hood, &data, ao, nullptr, ~uint64_t{0}, tint_slot));
        // Each Quad holds its own copy of the vertices and indices, so the mesh can be freed
        // before the quads are returned.
        std::vector<Quad> q = quads_of(data);
        mesh_data_free(&data);
        return q;
    }
    // The caller owns the returned volume; wrapping it in Light frees it at the end of the scope.
    light_volume_t *light(Hood &hood, const physics_params_t *physics = nullptr, const uint64_t *sky_roof = nullptr) {
        return mesher_light_compute(hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()), shapes_.data(),
                                    static_cast<uint32_t>(shapes_.size()), physics, sky_roof);
    }
    // A context over the hood with a chunk-wide grid, for the internal queries.
    void context(Hood &hood, mesher_ctx_t *ctx, uint8_t ao = 1) {
        ASSERT_TRUE(mesher_ctx_init(ctx, hood.views(), blocks_.data(), static_cast<uint32_t>(blocks_.size()),
                                    shapes_.data(), static_cast<uint32_t>(shapes_.size()), map_.data(), ao, nullptr,
                                    nullptr, 0));
        // The grid starts two cells before the chunk, and 68 is 2 + 64 + 2, which leaves a
        // two-cell margin on each side for queries that look at neighbours. If either step fails,
        // only this helper returns, so ctx must not be used after a reported failure.
        ASSERT_TRUE(mesher_grid_build(ctx, -2, -2, -2, 68, 68, 68));
    }

    // Destroying the vectors does not release what the baked models hold, which is why TearDown()
    // frees each entry.
    std::vector<model_baked_t> blocks_;
    std::vector<model_baked_t> shapes_;
    std::vector<uint16_t> map_;
};
