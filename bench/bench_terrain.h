// The terrain the render benchmarks mesh: the test terrain's content pack started, every block and shape
// model baked, the material map, and the 27 chunks around chunk (0, 0, 0) built and published as snapshots
// (views[13] is the centre).
#pragma once

#include "bench/bench_content.h"
#include "content/blocks.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "render/mesher.h"
#include "render/model_bake.h"
#include "tests/render/terrain_fixture.h"
#include "world/physics_params.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct BenchTerrain {
    BenchContent content;
    std::vector<model_baked_t> blocks;
    std::vector<model_baked_t> shapes;
    std::vector<uint16_t> map;
    chunk_t *chunks[27] = {};
    chunk_snapshot_t *snapshots[27] = {};
    const chunk_t *views[27] = {};
    physics_params_t physics{};

    // False when the content did not start (nothing else was done).
    bool start() {
        if (!content.start(_write_pack)) {
            return false;
        }
        blocks.assign(65536, model_baked_t{});
        shapes.assign(256, model_baked_t{});
        map.assign(65536 * 3, 0);
        registry_iterate(
            blocks_registry_get(),
            [](const registry_entry_t *e, void *user) {
                auto *t = static_cast<BenchTerrain *>(user);
                model_bake(static_cast<const block_def_t *>(e->definition), &t->blocks[e->index]);
            },
            this);
        registry_iterate(
            shapes_registry_get(),
            [](const registry_entry_t *e, void *user) {
                auto *t = static_cast<BenchTerrain *>(user);
                auto *def = static_cast<const shape_def_t *>(e->definition);
                model_bake_shape(def->model, def->volume, &t->shapes[e->index]);
            },
            this);
        auto id = [](const char *name) { return blocks_id_get(name); };
        terrain_blocks_t b{id("g:stone"), id("g:dirt"),  id("g:grass"), id("g:snow"),  id("g:coal"),
                           id("g:iron"),  id("g:water"), id("g:air"),   id("g:torch"), shapes_id_get("g:shapes/slab")};
        map[b.grass * 3] = 2;
        map[b.water * 3 + 1] = 5;
        r_mesher_empty_def_set(b.air);
        terrain_build(b, {0, 0, 0}, chunks);
        for (int i = 0; i < 27; ++i) {
            chunk_snapshot_publish(chunks[i]);
            snapshots[i] = chunk_snapshot_acquire(chunks[i]);
            views[i] = chunk_snapshot_chunk_get(snapshots[i]);
        }
        physics_params_from_dimension(nullptr, &physics);
        return true;
    }

    // Frees the chunks and the baked models; the content is stopped separately (content.stop()), after
    // whatever the benchmark started on top of it.
    void release() {
        for (int i = 0; i < 27; ++i) {
            chunk_snapshot_release(snapshots[i]);
            chunk_destroy(chunks[i]);
            snapshots[i] = nullptr;
            chunks[i] = nullptr;
        }
        for (model_baked_t &m : blocks) {
            model_baked_free(&m);
        }
        for (model_baked_t &m : shapes) {
            model_baked_free(&m);
        }
        r_mesher_empty_def_set(0);
    }

private:
    static bool _write_pack(const std::string &folder) {
        for (const auto &f : terrain_content()) {
            std::string path = folder + "/" + f.first;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            std::ofstream out(path);
            out << f.second;
            if (!out) {
                return false;
            }
        }
        return true;
    }
};
