// World service throughput, as ratios against a baseline measured in the same run:
//   (a) chunks served per second to 8 requesters, each asking for chunks of its own area that do not exist
//       yet: the whole road of a request on the chunk pool (generation with the full test definition, the
//       save at once, publishing, serialisation, compression, the CHUNK_DATA frame), against generating the
//       same number of chunks alone on a background pool of the same size;
//   (b) the save pass: dirty chunks snapshotted, serialised, compressed and written to the chunk log and
//       the log flushed, against writing the same finished records to a record log alone and flushing it.
// The definitions are the test pack tests/data/worldgen/pack, found from the program's folder
// (build-bench/..) or the working folder; the world lives in a temporary folder. The server's networking
// and player records are stood in for (bench/server_quiet_stand_in.h) but for two functions below that hold
// the requesters and count what is sent.
#include "bench/bench_content.h"
#include "bench/bench_ratio.h"
#include "bench/bench_world.h"
#include "bench/server_quiet_stand_in.h"

#include "console/console.h"
#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclog.h"
#include "net/compress.h"
#include "net/packet.h"
#include "server/players.h"
#include "server/server_bindings.h"
#include "server/server_network.h"
#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"
#include "world/worlds.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

// ---- stand-ins for the server's networking and player records ---------------------------------------------------

namespace {

server_network_t g_network;
std::mutex g_players_lock;
std::vector<net_client_info_t> g_players;
std::atomic<uint64_t> g_chunk_frames{0};
std::atomic<uint64_t> g_chunk_bytes{0};

} // namespace

uint32_t server_network_players_get(server_network_t *, net_client_info_t **out_rows) {
    std::lock_guard<std::mutex> lock(g_players_lock);
    *out_rows = nullptr;
    if (g_players.empty()) {
        return 0;
    }
    *out_rows = static_cast<net_client_info_t *>(mem_alloc(g_players.size() * sizeof(net_client_info_t)));
    memcpy(*out_rows, g_players.data(), g_players.size() * sizeof(net_client_info_t));
    return static_cast<uint32_t>(g_players.size());
}
bool server_network_send_reliable(server_network_t *, const uint8_t *, uint16_t type, const void *, uint64_t size) {
    if (type == PACKET_CHUNK_DATA) {
        g_chunk_bytes.fetch_add(size);
        g_chunk_frames.fetch_add(1);
    }
    return true;
}

namespace {

constexpr uint32_t kRequesters = 8;
// Chunks each requester asks for per iteration: a 2 × 2 × 2 block of its own area.
constexpr uint32_t kPerRequester = 8;
constexpr uint32_t kServed = kRequesters * kPerRequester;
// Chunks written per save pass.
constexpr uint32_t kSaved = 64;
const uint8_t kChunkTag[6] = {0x0e, 0x00, 0x40, 0x00, 0x00, 0x00};

std::string g_world_folder;
int32_t g_area = 0; // the next unused area, so that every request is for a chunk that does not exist yet

bool write_pack(const std::string &folder) {
    return bench_source_copy("tests/data/worldgen/pack", folder) &&
           bench_write_text(std::filesystem::path(folder) / "base/world/world.json",
                            R"({"seed": 20240611, "dimensions": ["base:world/dimensions/bench"]})") &&
           bench_write_text(std::filesystem::path(folder) / "base/world/dimensions/bench.json",
                            R"({"worldgen": "wg:worldgen/full", "empty_block": "wg:air"})");
}

world_dim_t *dim0() {
    return _dim_get(0);
}

// The save pass's chunks: kSaved chunks loaded once and kept, each changed by one cell per pass so that it
// is written again.
std::vector<chunk_pos_t> g_saved;

// Removes every chunk but the save pass's from the store, so that memory stays flat and the next requests
// generate again.
void store_clear() {
    thread_pool_wait(g_service.chunk_pool);
    thread_mutex_lock(&g_edit_mutex);
    chunk_pos_t *positions = nullptr;
    uint32_t count = chunk_store_loaded_positions(dim0()->store, &positions);
    for (uint32_t i = 0; i < count; ++i) {
        const chunk_pos_t pos = positions[i];
        bool saved = false;
        for (const chunk_pos_t &kept : g_saved) {
            saved = saved || (kept.x == pos.x && kept.y == pos.y && kept.z == pos.z);
        }
        if (!saved) {
            chunk_store_remove(dim0()->store, pos);
        }
    }
    mem_free(positions);
    thread_mutex_unlock(&g_edit_mutex);
}

// The requesters stand at the centre of fresh areas, one per requester, 8 chunks apart on x.
void players_place(int32_t area) {
    std::lock_guard<std::mutex> lock(g_players_lock);
    g_players.assign(kRequesters, net_client_info_t{});
    for (uint32_t r = 0; r < kRequesters; ++r) {
        memset(g_players[r].player_uuid, static_cast<int>(r + 1), 16);
        g_players[r].x = 64.0 * (8 * r + 0.5);
        g_players[r].y = 40;
        g_players[r].z = 64.0 * (4 * area + 0.5);
    }
    _players_cache_set(g_players.data(), kRequesters, 0);
}

chunk_pos_t area_chunk(int32_t area, uint32_t requester, uint32_t i) {
    return chunk_pos_t{static_cast<int32_t>(8 * requester + (i & 1)), static_cast<int32_t>((i >> 1) & 1) - 1,
                       4 * area + static_cast<int32_t>((i >> 2) & 1)};
}

void BM_ServeChunks(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        store_clear();
        int32_t area = g_area++;
        players_place(area);
        uint64_t frames = g_chunk_frames.load();
        state.ResumeTiming();
        for (uint32_t i = 0; i < kPerRequester; ++i) {
            for (uint32_t r = 0; r < kRequesters; ++r) {
                chunk_pos_t pos = area_chunk(area, r, i);
                world_service_chunk_request(g_players[r].player_uuid, 0, pos.x, pos.y, pos.z);
            }
        }
        thread_pool_wait(g_service.chunk_pool);
        if (g_chunk_frames.load() - frames != kServed) {
            state.SkipWithError("not every chunk was served");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kServed);
}

// The baseline: the same number of fresh chunks generated alone on a background pool of the same size.
struct GenerateJob {
    chunk_pos_t pos;
    std::atomic<uint32_t> *done;
};

void generate_job(void *user) {
    GenerateJob *job = static_cast<GenerateJob *>(user);
    chunk_t *chunk = chunk_create(job->pos);
    worldgen_item_spawns_t spawns{};
    worldgen_chunk_fill(dim0()->worldgen, chunk, &spawns);
    physics_chunk_init(chunk, &dim0()->load_params);
    worldgen_item_spawns_free(&spawns);
    chunk_destroy(chunk);
    job->done->fetch_add(1);
}

void BM_GenerateBaseline(benchmark::State &state) {
    thread_pool_t *pool = thread_pool_create_background(thread_pool_thread_count(g_service.chunk_pool));
    std::vector<GenerateJob> jobs(kServed);
    for (auto _ : state) {
        state.PauseTiming();
        int32_t area = g_area++;
        std::atomic<uint32_t> done{0};
        state.ResumeTiming();
        for (uint32_t i = 0; i < kPerRequester; ++i) {
            for (uint32_t r = 0; r < kRequesters; ++r) {
                GenerateJob &job = jobs[i * kRequesters + r];
                job = GenerateJob{area_chunk(area, r, i), &done};
                thread_pool_submit(pool, generate_job, &job);
            }
        }
        thread_pool_wait(pool);
    }
    thread_pool_destroy(pool);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kServed);
}

uint32_t g_round = 0;

void saved_chunks_touch() {
    ++g_round;
    thread_mutex_lock(&g_edit_mutex);
    for (const chunk_pos_t &pos : g_saved) {
        chunk_store_block_set(dim0()->store, pos.x * 64 + static_cast<int32_t>(g_round % 64), pos.y * 64 + 3,
                              pos.z * 64 + static_cast<int32_t>(g_round / 64 % 64),
                              cell_word_make(blocks_id_get("wg:stone"), 0, 0, 0, 0, CELL_PHASE_SOLID));
        _dim_dirty_add(dim0(), pos);
    }
    thread_mutex_unlock(&g_edit_mutex);
}

void BM_SavePass(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        saved_chunks_touch();
        state.ResumeTiming();
        save_jobs_t jobs = {};
        thread_mutex_lock(&g_edit_mutex);
        _save_pass_collect(&jobs);
        thread_mutex_unlock(&g_edit_mutex);
        if (jobs.count != kSaved || !_save_jobs_write(&jobs, false)) {
            state.SkipWithError("the save pass did not write every chunk");
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSaved);
}

// The baseline: the finished records of the same chunks (compressed where smaller, as the log stores them)
// saved to a record log of their own and flushed.
void BM_RecordLogBaseline(benchmark::State &state) {
    struct Record {
        uint32_t key[3];
        std::vector<uint8_t> payload;
        uint64_t hash;
        uint32_t raw;
    };
    std::vector<Record> records;
    saved_chunks_touch();
    thread_mutex_lock(&g_edit_mutex);
    for (const chunk_pos_t &pos : g_saved) {
        chunk_t *chunk = chunk_store_get(dim0()->store, pos);
        std::vector<uint8_t> bytes(chunk_serialized_bound(chunk));
        net_buffer_t writer;
        net_buffer_write_init(&writer, bytes.data(), bytes.size());
        chunk_serialize(chunk, &writer);
        bytes.resize(writer.position);
        uint64_t packed_size = 0;
        uint8_t *packed = net_compress_alloc(bytes.data(), bytes.size(), &packed_size);
        Record record{{static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.z)},
                      {},
                      reclog_hash(bytes.data(), bytes.size()),
                      static_cast<uint32_t>(bytes.size())};
        if (packed && packed_size < bytes.size()) {
            record.payload.assign(packed, packed + packed_size);
        } else {
            record.payload = bytes;
        }
        mem_free(packed);
        records.push_back(std::move(record));
    }
    thread_mutex_unlock(&g_edit_mutex);
    reclog_options_t options = {};
    options.tag = kChunkTag;
    options.tag_length = sizeof(kChunkTag);
    options.start_fresh = 1;
    std::string path = g_world_folder + "/baseline.hmr";
    reclog_t *log = reclog_create(path.c_str(), &options);
    for (auto _ : state) {
        for (const Record &record : records) {
            reclog_save(log, record.key, record.payload.data(), static_cast<uint32_t>(record.payload.size()),
                        record.hash, record.raw);
        }
        reclog_flush(log);
    }
    reclog_destroy(log);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kSaved);
}

// Whole-pool work: a few iterations per repetition, read by the fastest repetition as the other figures.
void pool_repeated(benchmark::internal::Benchmark *benchmark) {
    bench_repeated_fixed(benchmark, 6, 5);
}

BENCHMARK(BM_ServeChunks)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(pool_repeated);
BENCHMARK(BM_GenerateBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(pool_repeated);
BENCHMARK(BM_SavePass)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecordLogBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
    if (!bench_start(&argc, argv)) {
        return 1;
    }
    BenchContent content;
    char folder[] = "/tmp/holmgar-bench-world-XXXXXX";
    if (!bench_world_start(content, write_pack, folder)) {
        return 1;
    }
    g_world_folder = folder;
    world_service_assets_source_install();
    world_entry_t *world = bench_world_create(folder, "bench");
    // The world service runs its entity scripts in a console session.
    bool console = console_init() != nullptr;
    if (!console || !world || !worlds_open(world) || !world_service_init(world, &g_network) || !dim0() ||
        !dim0()->worldgen) {
        fprintf(stderr, "the bench world did not open\n");
        bench_world_close();
        content.stop();
        return 1;
    }
    // The saved chunks: a 4 × 4 × 4 cube around the sea level, loaded once.
    for (int32_t y = -2; y < 2; ++y) {
        for (int32_t z = -2; z < 2; ++z) {
            for (int32_t x = -2; x < 2; ++x) {
                g_saved.push_back(chunk_pos_t{x, y, z - 1000});
                _dim_chunk_load(dim0(), g_saved.back());
            }
        }
    }

    RatioReporter reporter;
    bench_run(reporter);

    const double serve = reporter.time("BM_ServeChunks");
    const double generate = reporter.time("BM_GenerateBaseline");
    const double save = reporter.time("BM_SavePass");
    const double log_alone = reporter.time("BM_RecordLogBaseline");
    printf("served %u chunks to %u requesters per iteration on %u chunk-pool threads\n", kServed, kRequesters,
           thread_pool_thread_count(g_service.chunk_pool));
    if (serve > 0) {
        bench_figure("server_world_chunks_served_per_second", kServed / serve, BENCH_WHY_ABSOLUTE);
    }
    bench_goal("server_world_serve_time_vs_generation_alone", serve > 0 && generate > 0 ? serve / generate : 0.0,
               "<=", 1.5);
    if (save > 0) {
        bench_figure("server_world_chunks_saved_per_second", kSaved / save, BENCH_WHY_ABSOLUTE);
    }
    if (save > 0 && log_alone > 0) {
        bench_figure("server_world_save_time_vs_record_log_alone", save / log_alone,
                     "the record log alone is a floor, not the same work (no snapshot, serialisation or compression)");
    }
    bench_world_close();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    content.stop();
    return bench_goals_exit_code();
}
