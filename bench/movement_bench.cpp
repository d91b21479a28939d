// Block raycasts and player movement over a chunk store of terrain.
//
// Terrain of 256 x 128 x 256 cells (32 chunks) with rolling stone hills, a dirt top, water in the hollows and
// stone pillars is built twice: in a chunk store, with blocks loaded through the asset store and the registries
// as the programs do, and in a flat array of u16 block indices. Raycasts: 8-cell rays from eye height over the
// terrain in fixed pseudo-random directions, through raycast_blocks (chunk lookups, block definitions, strata,
// gases, liquid surfaces) against a plain voxel traversal of the flat array that stops at the first non-zero
// cell. Movement: player_move_step for walking, jumping players, against the same step over the flat array
// with whole-cell collision only. Both pairs run in the same process, so their ratios are what to read.
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "console/assets.h"
#include "content/blocks.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "world/cell.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/player_move.h"
#include "world/raycast.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// The box spans x and z from -128 to 127 and y from 0 to 127. build_terrain divides these numbers
// by the chunk edge of 64, so they have to stay multiples of 64. Division of a negative number
// rounds towards zero and would otherwise drop chunks at the low edge.
constexpr int32_t kMinX = -128, kMinZ = -128, kSizeX = 256, kSizeY = 128, kSizeZ = 256;
constexpr size_t kRays = 4096;
constexpr size_t kPlayers = 64;
constexpr float kDt = 1.0f / 60.0f;

chunk_store_t *g_store = nullptr;
std::vector<uint16_t> g_flat; // block per cell, x fastest, then z, then y
// 0 doubles as "no such block" in build_terrain and as an empty cell in g_flat, so a usable id is
// non-zero.
uint16_t g_stone = 0, g_dirt = 0, g_water = 0;

struct Ray {
    float origin[3];
    float dir[3];
};
std::vector<Ray> g_rays;

// Xorshift state. It must never be 0, because the shifts and xors would then yield 0 forever. The
// fixed seed gives the same rays in each run.
uint64_t g_rng = 0x9E3779B97F4A7C15ull;
float next_unit() { // 0..1
    g_rng ^= g_rng << 13;
    g_rng ^= g_rng >> 7;
    g_rng ^= g_rng << 17;
    // The top 24 bits fit a float exactly, so the result stays below 1 and a scaled value
    // truncated to an integer cannot reach its upper bound.
    return static_cast<float>(g_rng >> 40) / static_cast<float>(1ull << 24);
}

size_t flat_index(int32_t x, int32_t y, int32_t z) {
    // Does no range check; flat_get does that for reads. The cell (-127, 0, -127) has index 1 *
    // 256 + 1 = 257, and one step up in y moves 65536 entries.
    return (static_cast<size_t>(y) * kSizeZ + static_cast<size_t>(z - kMinZ)) * kSizeX + static_cast<size_t>(x - kMinX);
}
uint16_t flat_get(int64_t x, int64_t y, int64_t z) {
    // Cells outside the box read as empty, so a ray or walker that leaves it meets nothing. The
    // test runs on the 64-bit values, before they are narrowed for the index.
    if (x < kMinX || x >= kMinX + kSizeX || y < 0 || y >= kSizeY || z < kMinZ || z >= kMinZ + kSizeZ) {
        return 0;
    }
    return g_flat[flat_index(static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(z))];
}

int32_t height_at(int32_t x, int32_t z) {
    // The waves add up to at most 14 either way, so heights stay within 34..62 and even a pillar 3
    // cells higher fits under kSizeY. At x = 0, z = 0 the sum is 5 and the height 53.
    return 48 +
           static_cast<int32_t>(6.0 * std::sin(x * 0.07) + 5.0 * std::cos(z * 0.05) + 3.0 * std::sin((x + z) * 0.13));
}

bool write_pack(const std::string &root) {
    const std::filesystem::path blocks = std::filesystem::path(root) / "bench" / "blocks";
    std::error_code error;
    // The error is not looked at here: without the folder the files below cannot be opened, and
    // the stream check returns false.
    std::filesystem::create_directories(blocks, error);
    for (const char *name : {"stone", "dirt", "water"}) {
        std::ofstream out(blocks / (std::string(name) + ".json"));
        out << "{}";
        if (!out) {
            return false;
        }
    }
    return true;
}

bool build_terrain() {
    g_stone = blocks_id_get("bench:stone");
    g_dirt = blocks_id_get("bench:dirt");
    g_water = blocks_id_get("bench:water");
    if (!g_stone || !g_dirt || !g_water) {
        return false;
    }
    g_store = chunk_store_create();
    if (!g_store) {
        return false;
    }
    // Puts in every chunk of the box before any cell is written: cx and cz run from -2 to 1 and cy
    // from 0 to 1, which makes 4 * 2 * 4 = 32.
    for (int32_t cx = kMinX / 64; cx < (kMinX + kSizeX) / 64; ++cx) {
        for (int32_t cy = 0; cy < kSizeY / 64; ++cy) {
            for (int32_t cz = kMinZ / 64; cz < (kMinZ + kSizeZ) / 64; ++cz) {
                if (!chunk_store_put(g_store, chunk_create(chunk_pos_t{cx, cy, cz}))) {
                    return false;
                }
            }
        }
    }
    g_flat.assign(static_cast<size_t>(kSizeX) * kSizeY * kSizeZ, 0);
    const cell_word_t stone = cell_word_make(g_stone, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t dirt = cell_word_make(g_dirt, 0, 0, 0, 0, CELL_PHASE_SOLID);
    const cell_word_t water = cell_word_make(g_water, 0, 0, 0, 0, CELL_PHASE_LIQUID);
    for (int32_t z = kMinZ; z < kMinZ + kSizeZ; ++z) {
        for (int32_t x = kMinX; x < kMinX + kSizeX; ++x) {
            const int32_t h = height_at(x, z);
            const int32_t top = (x % 17 == 0 && z % 13 == 0) ? h + 3 : h; // pillars
            // Columns lower than 46 are filled with water up to y = 45. With h = 40 and no pillar,
            // stone takes 0..38, dirt 39 and water 40..45. With h = 53 and a pillar, stone takes
            // 0..51, dirt 52 and stone again 53..55.
            for (int32_t y = 0; y < std::max(top, 46); ++y) {
                cell_word_t w = y < h - 1 ? stone : y < h ? dirt : y < top ? stone : water;
                if (!chunk_store_block_set(g_store, x, y, z, w)) {
                    return false;
                }
                // Both worlds take their block from the same word, so the paired benchmarks run
                // over the same terrain.
                g_flat[flat_index(x, y, z)] = cell_word_block(w);
            }
        }
    }
    for (size_t i = 0; i < kRays; ++i) {
        Ray ray;
        // The margin of 16 cells keeps x and z within -112..111, so an 8-cell ray cannot leave the
        // box sideways.
        const int32_t x = kMinX + 16 + static_cast<int32_t>(next_unit() * (kSizeX - 32));
        const int32_t z = kMinZ + 16 + static_cast<int32_t>(next_unit() * (kSizeZ - 32));
        ray.origin[0] = static_cast<float>(x) + next_unit();
        // Eye height is measured from the ground or from the water surface at 46, whichever is
        // higher.
        ray.origin[1] = static_cast<float>(std::max(height_at(x, z), 46)) + 1.62f;
        ray.origin[2] = static_cast<float>(z) + next_unit();
        const float yaw = next_unit() * 6.2831853f;
        const float pitch = -1.2f + next_unit() * 1.5f; // mostly down, some up
        // The three parts form a unit vector, so distances along the ray are in cells and the
        // limit of 8 means the same to both traversals.
        ray.dir[0] = std::cos(pitch) * std::sin(yaw);
        ray.dir[1] = std::sin(pitch);
        ray.dir[2] = -std::cos(pitch) * std::cos(yaw);
        g_rays.push_back(ray);
    }
    return true;
}

// ---- raycasts ----------------------------------------------------------------------------------------------

void BM_RaycastBlocks8(benchmark::State &state) {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        raycast_hit_t hit;
        hits += raycast_blocks(g_store, g_rays[i].origin, g_rays[i].dir, 8.0f, nullptr, nullptr, &hit);
        benchmark::DoNotOptimize(hit);
        i = i + 1 == kRays ? 0 : i + 1;
    }
    // Both raycast benchmarks report this share, which shows whether they do comparable work: a
    // ray that hits early is cheaper than one that runs its full length.
    state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

// The least a voxel traversal does: step cell by cell, read one u16, stop at the first non-zero block.
bool flat_dda(const Ray &ray, float max_distance, int64_t hit_cell[3]) {
    int64_t cell[3], step[3];
    float t_next[3], t_delta[3];
    for (int a = 0; a < 3; ++a) {
        // Floor, not a plain cast: -0.5 belongs to cell -1, while a cast would give 0.
        cell[a] = static_cast<int64_t>(std::floor(ray.origin[a]));
        const float d = ray.dir[a];
        step[a] = d > 0 ? 1 : d < 0 ? -1 : 0;
        // Distance along the ray to the first cell border on this axis. From 2.25 with d = 0.5 it
        // is (3 - 2.25) / 0.5 = 1.5, and later borders follow every 2. An axis with d = 0 gets
        // 1e30, beyond any limit used here, so it is never stepped.
        t_next[a] = d > 0 ? (cell[a] + 1 - ray.origin[a]) / d : d < 0 ? (cell[a] - ray.origin[a]) / d : 1e30f;
        t_delta[a] = d != 0 ? std::fabs(1.0f / d) : 1e30f;
    }
    for (int n = 0; n < 8192; ++n) {
        // The starting cell is tested before any step, so a ray that begins inside a block hits at
        // once.
        if (flat_get(cell[0], cell[1], cell[2]) != 0) {
            std::copy(cell, cell + 3, hit_cell);
            return true;
        }
        // Picks the axis whose border comes first; a three-way tie goes to x.
        const int a = t_next[0] <= t_next[1] && t_next[0] <= t_next[2] ? 0 : t_next[2] < t_next[1] ? 2 : 1;
        // Checked before the step, so no cell entered beyond the limit is read. hit_cell is left
        // unwritten on a miss.
        if (t_next[a] > max_distance) {
            return false;
        }
        cell[a] += step[a];
        t_next[a] += t_delta[a];
    }
    return false;
}

void BM_FlatDda8(benchmark::State &state) {
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        int64_t cell[3];
        hits += flat_dda(g_rays[i], 8.0f, cell);
        benchmark::DoNotOptimize(cell);
        i = i + 1 == kRays ? 0 : i + 1;
    }
    state.counters["hit_rate"] = static_cast<double>(hits) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
}

// ---- movement ----------------------------------------------------------------------------------------------

struct Walker {
    player_move_input_t input;
    player_move_state_t state;
};

std::vector<Walker> make_walkers() {
    std::vector<Walker> walkers;
    // Reseeding gives both movement benchmarks, and each repeated call of one, the same walkers,
    // however many numbers were drawn before.
    g_rng = 0x2545F4914F6CDD1Dull;
    for (size_t i = 0; i < kPlayers; ++i) {
        Walker w{};
        const float yaw = next_unit() * 6.2831853f;
        w.input.move_x = std::sin(yaw);
        w.input.move_z = -std::cos(yaw);
        w.input.gravity = 32.0f;
        w.input.speed = 4.3f;
        w.input.jump_velocity = 9.0f;
        // Set once and kept, so every third walker asks to jump on each of its steps.
        w.input.jump = i % 3 == 0;
        w.input.unloaded_solid = 1;
        const int32_t x = static_cast<int32_t>(next_unit() * 160.0f) - 80;
        const int32_t z = static_cast<int32_t>(next_unit() * 160.0f) - 80;
        w.state.x = x + 0.5;
        w.state.z = z + 0.5;
        // Three cells up is the top of a pillar, so a walker placed on a pillar column starts
        // above it and not inside.
        w.state.y = std::max(height_at(x, z), 46) + 3.0;
        walkers.push_back(w);
    }
    return walkers;
}

// Keeps walkers on the terrain: one that wandered off the middle or got stuck turns around.
void steer(Walker *w) {
    // Turning at 100 leaves 28 cells to the edge of the terrain. Both speeds are 0 only when both
    // axes were stopped; a walker blocked on one axis keeps sliding along the other.
    if (std::fabs(w->state.x) > 100.0 || std::fabs(w->state.z) > 100.0 || (w->state.vx == 0 && w->state.vz == 0)) {
        w->input.move_x = -w->input.move_x;
        w->input.move_z = -w->input.move_z;
    }
}

void BM_PlayerMoveStep(benchmark::State &state) {
    std::vector<Walker> walkers = make_walkers();
    size_t i = 0;
    for (auto _ : state) {
        Walker &w = walkers[i];
        // One iteration moves one player by one step, so the reported time is per player step,
        // with the 64 walkers taking turns.
        player_move_step(g_store, &w.input, &w.state, kDt);
        steer(&w);
        i = i + 1 == kPlayers ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

// The same walk against the flat array, whole cells only: non-zero blocks other than water collide.
bool flat_blocked(double x, double y, double z) {
    // The position is the centre of the feet: the box is 0.6 wide and 1.8 high, with y at its
    // bottom.
    const double lo[3] = {x - 0.3, y, z - 0.3};
    const double hi[3] = {x + 0.3, y + 1.8, z + 0.3};
    for (int64_t cy = static_cast<int64_t>(std::floor(lo[1])); cy <= static_cast<int64_t>(std::floor(hi[1] - 1e-4));
         ++cy) {
        for (int64_t cz = static_cast<int64_t>(std::floor(lo[2])); cz <= static_cast<int64_t>(std::floor(hi[2] - 1e-4));
             ++cz) {
            for (int64_t cx = static_cast<int64_t>(std::floor(lo[0]));
                 cx <= static_cast<int64_t>(std::floor(hi[0] - 1e-4)); ++cx) {
                const uint16_t b = flat_get(cx, cy, cz);
                // The box has to reach more than 1e-4 into a cell on all three axes, so merely
                // touching a face does not block.
                if (b != 0 && b != g_water && lo[0] < cx + 1 - 1e-4 && hi[0] > cx + 1e-4 && lo[1] < cy + 1 - 1e-4 &&
                    hi[1] > cy + 1e-4 && lo[2] < cz + 1 - 1e-4 && hi[2] > cz + 1e-4) {
                    return true;
                }
            }
        }
    }
    return false;
}

void flat_step(const player_move_input_t &in, player_move_state_t *s, float dt) {
    // Horizontal speed is set afresh from the input, so a stop against a wall lasts for one step
    // only.
    s->vx = in.move_x * in.speed;
    s->vz = in.move_z * in.speed;
    // on_ground still holds the result of the previous step here.
    if (in.jump && s->on_ground) {
        s->vy = in.jump_velocity;
    }
    s->vy = std::max(s->vy - in.gravity * dt, -60.0f);
    const double reach = std::max({std::fabs(s->vx * dt), std::fabs(s->vy * dt), std::fabs(s->vz * dt)}) / 0.45;
    // Splits the step so that no axis moves 0.45 cells or more at once and skips through a block.
    // At the fall limit of 60, one step covers 1 cell: 1 / 0.45 = 2.2 gives 3 parts.
    const int n = reach >= 15 ? 16 : 1 + static_cast<int>(reach);
    const double sub = static_cast<double>(dt) / n;
    bool landed = false;
    for (int i = 0; i < n; ++i) {
        // Moving one axis at a time lets a collision cancel that axis alone. p and v are
        // references, so flat_blocked already sees the tentative position.
        for (int axis : {0, 1, 2}) {
            double &p = axis == 0 ? s->x : axis == 1 ? s->y : s->z;
            float &v = axis == 0 ? s->vx : axis == 1 ? s->vy : s->vz;
            const double old = p;
            p = old + v * sub;
            if (!flat_blocked(s->x, s->y, s->z)) {
                continue;
            }
            const double ext = axis == 1 ? 1.8 : 0.3;
            // Puts the leading face 0.001 short of the cell border, more than the 1e-4 tolerance,
            // so the next test is clear. Falling to 52.8 into a block whose top is 53 gives 52 + 1
            // + 0.001 = 53.001.
            const double snap = v > 0 ? std::floor(p + ext) - ext - 0.001
                                      : std::floor(p - (axis == 1 ? 0 : 0.3)) + 1 + (axis == 1 ? 0 : 0.3) + 0.001;
            // The snapped position counts only if it lies between the old and the tentative one,
            // give or take 0.002. Otherwise the axis goes back to where it was, which prevents a
            // jump to a distant border.
            p = snap >= std::min(old, p) - 0.002 && snap <= std::max(old, p) + 0.002 ? snap : old;
            // Has to read v before it is cleared below: only a downward collision is a landing,
            // not a bumped head.
            landed = landed || (axis == 1 && v < 0);
            v = 0;
        }
    }
    // The probe goes 0.002 down because a landed box rests 0.001 above the block, so it dips 0.001
    // into it. A rising walker is not on the ground.
    s->on_ground = landed || (s->vy <= 0 && flat_blocked(s->x, s->y - 0.002, s->z));
    if (s->on_ground) {
        s->vy = 0;
    }
}

void BM_FlatMoveStep(benchmark::State &state) {
    std::vector<Walker> walkers = make_walkers();
    size_t i = 0;
    for (auto _ : state) {
        Walker &w = walkers[i];
        flat_step(w.input, &w.state, kDt);
        steer(&w);
        i = i + 1 == kPlayers ? 0 : i + 1;
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_FlatDda8);
BENCHMARK(BM_RaycastBlocks8);
BENCHMARK(BM_FlatMoveStep);
BENCHMARK(BM_PlayerMoveStep);

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    int status = 0;
    if (!content.start(write_pack)) {
        status = 1;
    } else {
        // Needs the content started first, since it looks up the block ids by name.
        if (!build_terrain()) {
            fprintf(stderr, "the terrain could not be built\n");
            status = 1;
        }
    }

    RatioReporter reporter;
    // A failed setup skips the benchmarks but still runs the teardown below, which goes in reverse
    // order: the store first, then the content.
    if (status == 0) {
        benchmark::RunSpecifiedBenchmarks(&reporter);
    }
    benchmark::Shutdown();
    chunk_store_destroy(g_store);
    content.stop();
    if (status != 0) {
        return status;
    }

    // The names must match the benchmark functions registered above. A baseline time of 0 yields a
    // figure of 0 instead of a division by zero.
    const double dda = reporter.time("BM_FlatDda8");
    const double ray = reporter.time("BM_RaycastBlocks8");
    bench_figure("raycast_blocks_vs_flat_dda_8_cells", dda > 0 ? ray / dda : 0.0, BENCH_WHY_DESIGN);
    const double flat = reporter.time("BM_FlatMoveStep");
    const double move = reporter.time("BM_PlayerMoveStep");
    bench_figure("player_move_step_vs_flat_step", flat > 0 ? move / flat : 0.0, BENCH_WHY_DESIGN);
    return bench_goals_exit_code();
}
