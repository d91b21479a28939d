// World service start-up, shutdown and persistence: a world made from the template asset with its
// dimensions, the chunk log's records, the atmosphere file, move validation and dimension information.
#include "server_world/world_fixture.h"

#include "console/console.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclog.h"
#include "net/packet.h"
#include "server/save_file.h"
#include "server_world/climate_race.h"
#include "server_world/full_disk.h"
#include "server_world/notice_capture.h"
#include "world/chunk_internal.h"
#include "world/chunk_store.h"
#include "world/climate.h"
#include "world/worlds.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

namespace {

const uint8_t _CHUNK_TAG[6] = {0x0e, 0x00, 0x40, 0x00, 0x00, 0x00};

reclog_t *_chunk_log_open(const std::string &path) {
    reclog_options_t options = {};
    options.tag = _CHUNK_TAG;
    options.tag_length = sizeof(_CHUNK_TAG);
    return reclog_create(path.c_str(), &options);
}

struct stored_record_t {
    bool present = false;
    uint64_t hash = 0;
    uint32_t raw_size = 0;
    uint32_t stored_size = 0;
};

stored_record_t _record_of(reclog_t *log, chunk_pos_t pos) {
    stored_record_t out;
    uint32_t key[3] = {static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.z)};
    out.present = reclog_entry_get(log, key, &out.hash, &out.raw_size);
    void *payload = out.present ? reclog_load_alloc(log, key, &out.stored_size, nullptr) : nullptr;
    mem_free(payload);
    return out;
}

// What a save's writes saw of the chunks it saves: how many writes, and whether any chunk's cell index was still shared
// with a snapshot at one of them.
struct save_watch_t {
    chunk_store_t *store = nullptr;
    std::vector<chunk_pos_t> chunks;
    uint32_t writes = 0;
    bool shared = false;
};

bool _save_watch(uint32_t step, uint64_t, void *user) {
    auto *watch = static_cast<save_watch_t *>(user);
    if (step == RECLOG_TEST_RECORD_WRITE) {
        watch->writes++;
        for (const chunk_pos_t &pos : watch->chunks) {
            const chunk_t *chunk = chunk_store_get(watch->store, pos);
            watch->shared = watch->shared || (chunk && chunk_shared_refs(chunk->cell_index) > 1);
        }
    }
    return false;
}

// What a log holds for each live key: its hash and its stored payload size.
std::map<std::vector<uint32_t>, std::pair<uint64_t, uint32_t>> _log_entries(reclog_t *log) {
    std::vector<std::vector<uint32_t>> keys;
    reclog_index_walk(
        log,
        [](const reclog_entry_view_t *entry, void *user) {
            static_cast<std::vector<std::vector<uint32_t>> *>(user)->push_back(
                {entry->key[0], entry->key[1], entry->key[2]});
            return true;
        },
        &keys);
    std::map<std::vector<uint32_t>, std::pair<uint64_t, uint32_t>> out;
    for (const std::vector<uint32_t> &key : keys) {
        uint64_t hash = 0;
        uint32_t size = 0;
        void *payload = reclog_entry_get(log, key.data(), &hash, nullptr)
                            ? reclog_load_alloc(log, key.data(), &size, nullptr)
                            : nullptr;
        mem_free(payload);
        out[key] = {hash, size};
    }
    return out;
}

uint64_t _live_bytes(const std::map<std::vector<uint32_t>, std::pair<uint64_t, uint32_t>> &entries) {
    uint64_t live = 0;
    for (const auto &entry : entries) {
        live += RECLOG_RECORD_HEADER_SIZE + entry.second.second;
    }
    return live;
}

// A gate a fault hook blocks in until the test opens it; every wait has a generous bound so that a missing event
// fails the test instead of hanging it.
struct gate_t {
    std::mutex mutex;
    std::condition_variable changed;
    bool reached = false;
    bool open = false;

    void arrive_and_wait() {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [this] { return open; });
    }
    bool wait_reached() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), [this] { return reached; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};
} // namespace

class WorldService : public WorldFixture {
public:
    // What the tick does to a chunk, for a thread of a test's own: the fixture's world writes.
    void tick_cell_set(int32_t x, int32_t y, int32_t z, cell_word_t word) { cell_set(0, x, y, z, word); }
    void tick_chunk_reload(chunk_pos_t pos, cell_word_t word) { chunk_put_uniform(0, pos, word); }
};

// While a save job holds a chunk's snapshot, every write the tick makes to that chunk copies its arrays first; the
// save serialises its chunks before the slow part (hashing, compressing, writing), so by its first write it holds none.
TEST_F(WorldService, ASaveLetsGoOfItsSnapshotsBeforeItWrites) {
    service_start();
    save_watch_t watch;
    watch.store = dim(0)->store;
    watch.chunks = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};
    for (const chunk_pos_t &pos : watch.chunks) {
        chunk_load(0, pos);
        for (int32_t i = 0; i < 16; ++i) {
            cell_set(0, pos.x * 64 + i, pos.y * 64 + 3 * i, pos.z * 64 + (i * 5) % 64,
                     cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
        }
    }
    pool_wait();
    std::vector<std::vector<uint8_t>> expected;
    save_jobs_t jobs = {};
    thread_mutex_lock(&g_edit_mutex);
    for (const chunk_pos_t &pos : watch.chunks) {
        expected.push_back(chunk_serialise(chunk_store_get(watch.store, pos)));
    }
    _save_pass_collect(&jobs);
    thread_mutex_unlock(&g_edit_mutex);
    ASSERT_EQ(jobs.count, watch.chunks.size());
    for (const chunk_pos_t &pos : watch.chunks) {
        EXPECT_EQ(chunk_shared_refs(chunk_store_get(watch.store, pos)->cell_index), 2u) << "the job shares the index";
    }

    reclog_test_fault_set(_save_watch, &watch);
    g_save_in_flight.store(1);
    const bool saved = _save_jobs_write(&jobs, true);
    reclog_test_fault_set(nullptr, nullptr);
    EXPECT_TRUE(saved);
    EXPECT_EQ(watch.writes, watch.chunks.size());
    EXPECT_FALSE(watch.shared) << "a snapshot was still held while the save wrote";
    EXPECT_EQ(g_save_in_flight.load(), 0u);
    for (size_t i = 0; i < watch.chunks.size(); ++i) {
        const chunk_pos_t pos = watch.chunks[i];
        uint32_t key[3] = {static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), static_cast<uint32_t>(pos.z)};
        uint64_t hash = 0;
        uint32_t raw = 0;
        ASSERT_TRUE(reclog_entry_get(dim(0)->chunk_log, key, &hash, &raw)) << i;
        EXPECT_EQ(raw, expected[i].size()) << i;
        EXPECT_EQ(hash, reclog_hash(expected[i].data(), expected[i].size())) << i;
    }
}

TEST_F(WorldService, AWorldMadeFromTheTemplateOpensWithItsDimensions) {
    std::string log = service_start();
    world_entry_t *world = worlds_get();
    ASSERT_NE(world, nullptr);
    ASSERT_EQ(world->dim_count, 2u);
    EXPECT_STREQ(world->dims[0].name, "overworld");
    EXPECT_STREQ(world->dims[1].name, "deep");
    EXPECT_STREQ(world->dims[0].definition, "base:world/dimensions/overworld");
    EXPECT_STREQ(world->dims[0].worldgen, "t:worldgen/flat");
    EXPECT_TRUE(std::filesystem::exists(dim_dir("overworld") + "/dimension.json"));
    EXPECT_TRUE(std::filesystem::exists(dim_dir("deep") + "/dimension.json"));

    ASSERT_EQ(g_service.dim_count, 2u);
    for (uint16_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        EXPECT_NE(dim(d)->store, nullptr);
        EXPECT_NE(dim(d)->worldgen, nullptr);
        EXPECT_NE(dim(d)->chunk_log, nullptr);
        EXPECT_NE(dim(d)->climate_store, nullptr);
        EXPECT_EQ(dim(d)->empty_block, air_);
        EXPECT_EQ(dim(d)->params.medium_block, air_);
        EXPECT_EQ(dimension_empty_get(d), air_);
    }
    EXPECT_EQ(dimension_cycle_day_length_get(0), 1000u);
    EXPECT_TRUE(std::filesystem::exists(dim_dir("overworld") + "/chunks.hmr"));
    EXPECT_TRUE(std::filesystem::exists(dim_dir("deep") + "/climate.hmr"));
    EXPECT_NE(log.find("Chunk service ready ("), std::string::npos) << log;
    EXPECT_NE(log.find(" worker(s), 2 dimension(s))"), std::string::npos) << log;
}

TEST_F(WorldService, AWorldWithoutDimensionsRunsWithNone) {
    ASSERT_NE(console_init(), nullptr); // for the entity scripts' session
    owns_console_ = true;
    json_document_t *root = json_document_create();
    root->Parse(R"({"seed": 3})");
    world_entry_t world = {};
    std::string path = tmp_.file("bare");
    world.path = path.data();
    world.root = root;
    ASSERT_TRUE(world_service_init(&world, fake_net()));
    EXPECT_EQ(g_service.dim_count, 0u);
    world_service_tick(0.05f, true);
    world_service_chunk_request(fake_uuid(1).data(), 0, 0, 0, 0);
    world_service_shutdown();
    json_document_destroy(root);
    EXPECT_FALSE(world_service_init(nullptr, fake_net()));
    EXPECT_FALSE(world_service_init(&world, nullptr));
}

TEST_F(WorldService, ChunksAreStoredOnceCompressedOnlyWhenSmallerAndSurviveARestart) {
    service_start();
    chunk_pos_t rich{0, 0, 0};
    chunk_pos_t solid{0, -5, 0};
    chunk_load(0, rich);
    // A uniform chunk of one block serialises to a few bytes that zstd cannot shrink.
    chunk_put_uniform(0, solid, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    for (int32_t i = 0; i < 64; ++i) {
        cell_set(0, i, i, (i * 7) % 64, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    }
    std::vector<uint8_t> expected = chunk_bytes(0, rich);
    std::vector<uint8_t> solid_bytes = chunk_bytes(0, solid);
    world_service_tick(0.05f, true);
    pool_wait();
    std::string log_path = dim_dir("overworld") + "/chunks.hmr";
    uintmax_t size_after_first = std::filesystem::file_size(log_path);

    // A second save of unchanged chunks appends nothing.
    thread_mutex_lock(&g_edit_mutex);
    _dim_dirty_add(dim(0), rich);
    _dim_dirty_add(dim(0), solid);
    g_service.last_save_ms = 1;
    thread_mutex_unlock(&g_edit_mutex);
    world_service_tick(0.05f, true);
    pool_wait();
    EXPECT_EQ(std::filesystem::file_size(log_path), size_after_first);

    service_stop();
    reclog_t *log = _chunk_log_open(log_path);
    ASSERT_NE(log, nullptr);
    stored_record_t r = _record_of(log, rich);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.raw_size, expected.size());
    EXPECT_LT(r.stored_size, r.raw_size) << "a chunk with content compresses";
    EXPECT_EQ(r.hash, reclog_hash(expected.data(), expected.size()));
    stored_record_t s = _record_of(log, solid);
    ASSERT_TRUE(s.present);
    EXPECT_EQ(s.stored_size, s.raw_size) << "a serialisation that does not shrink is stored raw";
    EXPECT_EQ(s.raw_size, solid_bytes.size());
    reclog_destroy(log);

    service_start();
    chunk_load(0, rich);
    EXPECT_EQ(chunk_bytes(0, rich), expected);
}

// A running server keeps its chunk log within the bound the log is held to at open: the save that takes the
// superseded bytes past about half the live bytes is followed by a compaction on the chunk pool, and a save that
// leaves them under it appends and nothing more.
TEST_F(WorldService, TheChunkLogIsCompactedWhileRunningOnceItOutgrowsItsOpenTimeBound) {
    service_start();
    const std::string log_path = dim_dir("overworld") + "/chunks.hmr";
    reclog_t *log = dim(0)->chunk_log;
    const chunk_pos_t edited{0, 0, 0};
    for (const chunk_pos_t &pos : {edited, chunk_pos_t{1, 0, 0}, chunk_pos_t{0, 0, 1}}) {
        chunk_load(0, pos);
    }
    // A first save pass takes whatever the loads left to do (edits at the chunks' seams).
    auto save_pass = [&]() {
        thread_mutex_lock(&g_edit_mutex);
        g_service.last_save_ms = 1;
        thread_mutex_unlock(&g_edit_mutex);
        world_service_tick(0.05f, false);
        pool_wait();
    };
    save_pass();
    auto entries = _log_entries(log);
    uint64_t size = std::filesystem::file_size(log_path);
    uint32_t compactions = 0;
    for (int32_t pass = 0; pass < 64 && compactions < 2; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        cell_set(0, pass, 50, 3, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
        save_pass();
        const auto now = _log_entries(log);
        uint64_t appended = 0;
        for (const auto &entry : now) {
            auto was = entries.find(entry.first);
            if (was == entries.end() || was->second.first != entry.second.first) {
                appended += RECLOG_RECORD_HEADER_SIZE + entry.second.second;
            }
        }
        ASSERT_GT(appended, 0u) << "the edited chunk was saved";
        const uint64_t live = _live_bytes(now);
        const uint64_t written = size + appended;
        const bool over = live / 2 * 3 < written - 32;
        const uint64_t after = std::filesystem::file_size(log_path);
        EXPECT_EQ(after, over ? 32 + live : written) << (over ? "over the bound: compacted to the live records"
                                                              : "under the bound: the records appended, no more");
        compactions += over ? 1 : 0;
        entries = now;
        size = after;
    }
    EXPECT_EQ(compactions, 2u);
    for (const auto &entry : entries) {
        const chunk_pos_t pos{static_cast<int32_t>(entry.first[0]), static_cast<int32_t>(entry.first[1]),
                              static_cast<int32_t>(entry.first[2])};
        const std::vector<uint8_t> bytes = chunk_bytes(0, pos);
        EXPECT_EQ(entry.second.first, reclog_hash(bytes.data(), bytes.size())) << "the newest version is the one kept";
    }
}

// Saves that meet a running compaction are not lost: one whose write was under way when the compaction was asked
// for, and ones made while it rewrites the file, each read back as the newest version of its chunk, in the
// running log and after a restart.
TEST_F(WorldService, SavesMeetingARunningCompactionAreNotLost) {
    service_start();
    reclog_t *log = dim(0)->chunk_log;
    const std::vector<chunk_pos_t> chunks = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}};
    for (const chunk_pos_t &pos : chunks) {
        chunk_load(0, pos);
    }
    pool_wait();
    // Saved without compacting until the log is past its bound.
    for (int32_t i = 0; i < 64 && !reclog_compact_due(log); ++i) {
        cell_set(0, i, 50, 5, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
        save_jobs_t jobs = {};
        thread_mutex_lock(&g_edit_mutex);
        _save_pass_collect(&jobs);
        thread_mutex_unlock(&g_edit_mutex);
        g_save_in_flight.store(1);
        ASSERT_TRUE(_save_jobs_write(&jobs, false));
    }
    ASSERT_TRUE(reclog_compact_due(log));

    // The newest version of each chunk: the live chunk after one more edit, saved by hand below.
    std::map<int32_t, std::vector<uint8_t>> newest;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const chunk_pos_t pos = chunks[i];
        cell_set(0, pos.x * 64 + 7, 51, pos.z * 64 + static_cast<int32_t>(i),
                 cell_word_make(water_, 0, 0, 0, 0, CELL_PHASE_LIQUID));
        newest[static_cast<int32_t>(i)] = chunk_bytes(0, pos);
    }
    thread_mutex_lock(&g_edit_mutex);
    dim(0)->dirty_count = 0; // these saves are the test's own
    thread_mutex_unlock(&g_edit_mutex);

    struct race_t {
        gate_t in_flight;  // the first save's write, under way
        gate_t compacting; // the compaction's copy, under way
        std::atomic<uint32_t> writes{0};
        std::atomic<bool> copy_seen{false};
    } race;
    reclog_test_fault_set(
        [](uint32_t step, uint64_t offset, void *user) {
            race_t *r = static_cast<race_t *>(user);
            if (step == RECLOG_TEST_RECORD_WRITE && r->writes.fetch_add(1) == 0) {
                r->in_flight.arrive_and_wait();
            } else if (step == RECLOG_TEST_TEMP_WRITE && offset == 0 && !r->copy_seen.exchange(true)) {
                r->compacting.arrive_and_wait();
            }
            return false;
        },
        &race);

    struct saver_t {
        world_dim_t *record;
        chunk_pos_t pos;
        const std::vector<uint8_t> *bytes;
        bool ok = false;
    };
    auto save_on_thread = [](saver_t *saver) {
        return thread_create(
            [](void *user) -> void * {
                saver_t *s = static_cast<saver_t *>(user);
                s->ok = _dim_chunk_bytes_save(s->record, s->pos, s->bytes->data(), s->bytes->size());
                return nullptr;
            },
            saver);
    };
    saver_t first{dim(0), chunks[0], &newest[0]};
    thread_t *first_thread = save_on_thread(&first);
    ASSERT_TRUE(race.in_flight.wait_reached()) << "the first save's write began";

    // The save task of a pass with nothing to write: it finds the log due and compacts it.
    thread_t *task = thread_create(
        [](void *) -> void * {
            save_jobs_t jobs = {};
            g_save_in_flight.store(1);
            _save_jobs_write(&jobs, true);
            return nullptr;
        },
        nullptr);
    race.in_flight.release();
    const bool compacted = race.compacting.wait_reached();
    std::vector<saver_t> later;
    later.reserve(chunks.size() - 1);
    std::vector<thread_t *> later_threads;
    for (size_t i = 1; compacted && i < chunks.size(); ++i) {
        later.push_back(saver_t{dim(0), chunks[i], &newest[static_cast<int32_t>(i)]});
        later_threads.push_back(save_on_thread(&later.back()));
    }
    race.compacting.release();
    thread_join(first_thread, nullptr);
    thread_join(task, nullptr);
    for (thread_t *thread : later_threads) {
        thread_join(thread, nullptr);
    }
    reclog_test_fault_set(nullptr, nullptr);
    ASSERT_TRUE(compacted) << "no compaction ran";
    EXPECT_EQ(g_save_in_flight.load(), 0u);
    EXPECT_TRUE(first.ok);
    for (const saver_t &saver : later) {
        EXPECT_TRUE(saver.ok);
    }

    auto check = [&](const char *when) {
        for (size_t i = 0; i < chunks.size(); ++i) {
            SCOPED_TRACE(std::string(when) + ", chunk " + std::to_string(i));
            const std::vector<uint8_t> &bytes = newest[static_cast<int32_t>(i)];
            stored_record_t r = _record_of(dim(0)->chunk_log, chunks[i]);
            ASSERT_TRUE(r.present);
            EXPECT_EQ(r.hash, reclog_hash(bytes.data(), bytes.size()));
        }
    };
    check("running");
    service_restart();
    check("after a restart");
    for (size_t i = 0; i < chunks.size(); ++i) {
        chunk_load(0, chunks[i]);
        EXPECT_EQ(chunk_bytes(0, chunks[i]), newest[static_cast<int32_t>(i)]) << i;
    }
}

// The climate log is held to the same bound by the same save task: copies of a region that threads saved together
// are compacted away once they outgrow it.
TEST_F(WorldService, TheClimateLogIsCompactedWhileRunningToo) {
    service_start();
    const std::string path = dim_dir("overworld") + "/climate.hmr";
    climate_store_t *store = world_service_climate_store_get(0);
    climate_map_t *map = world_service_climate_map_get(0);
    ASSERT_NE(store, nullptr);
    ASSERT_NE(map, nullptr);
    const uint64_t before = std::filesystem::file_size(path);
    ASSERT_TRUE(climate_region_race(store, map, 40, 40, 4));
    const uint64_t raced = std::filesystem::file_size(path);
    const uint64_t record = (raced - before) / 4;
    save_jobs_t jobs = {};
    g_save_in_flight.store(1);
    EXPECT_TRUE(_save_jobs_write(&jobs, true));
    EXPECT_EQ(std::filesystem::file_size(path), before + record) << "three copies dropped";
}

TEST_F(WorldService, ShutdownSavesTheDirtyChunks) {
    service_start();
    chunk_load(1, chunk_pos_t{-1, 0, 2});
    cell_set(1, -5, 3, 130, cell_word_make(water_, 0, 0, 0, 0, CELL_PHASE_LIQUID));
    std::vector<uint8_t> expected = chunk_bytes(1, chunk_pos_t{-1, 0, 2});
    service_restart();
    chunk_load(1, chunk_pos_t{-1, 0, 2});
    EXPECT_EQ(chunk_bytes(1, chunk_pos_t{-1, 0, 2}), expected);
    EXPECT_EQ(cell_word_block(chunk_store_block_get(dim(1)->store, -5, 3, 130)), water_);
}

namespace {

// How often a line occurs in a text.
size_t _lines_counted(const std::string &text, const std::string &line) {
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
        ++n;
    }
    return n;
}

} // namespace

class WorldServiceFullDisk : public WorldService {
protected:
    // One save pass, with eviction due in the same tick, and the save task it hands the logs to.
    void pass() {
        thread_mutex_lock(&g_edit_mutex);
        g_service.last_save_ms = 1;
        g_service.last_evict_ms = 0;
        thread_mutex_unlock(&g_edit_mutex);
        world_service_tick(0.05f, false);
        pool_wait();
    }
    bool loaded(chunk_pos_t pos) {
        thread_mutex_lock(&g_edit_mutex);
        const bool in = chunk_store_get(dim(0)->store, pos) != nullptr;
        thread_mutex_unlock(&g_edit_mutex);
        return in;
    }
    bool dirty(chunk_pos_t pos) {
        thread_mutex_lock(&g_edit_mutex);
        bool found = false;
        for (uint64_t i = 0; i < dim(0)->dirty_count; ++i) {
            found = found || chunk_pos_equal(&dim(0)->dirty[i], &pos);
        }
        thread_mutex_unlock(&g_edit_mutex);
        return found;
    }
    bool unsaved_named(const std::string &path) {
        char text[4096];
        save_file_unsaved_text(text, sizeof(text));
        return std::string(text).find("'" + path + "'") != std::string::npos;
    }
    cell_word_t water() const { return cell_word_make(water_, 0, 0, 0, 0, CELL_PHASE_LIQUID); }

    // Chunks of solid stone (no physics records), so that only their saving keeps them loaded.
    const chunk_pos_t a_{0, -1, 0};
    const chunk_pos_t b_{1, -1, 0};
    const chunk_pos_t clean_{0, -2, 0};
};

// A full disk fails a save pass's write: the chunk log turns read-only (told on the terminal once), and from then on
// the chunks changed since stay dirty, and so stay loaded although a player far away has every saved, settled chunk
// evicted, and nothing is appended to the file. While the disk stays full the save task tries a compaction once each
// retry's spacing, however many passes run, with one warning a try; once the disk has room the retry brings the log
// back (told), the next pass writes every chunk changed meanwhile, the stop no longer names the file, and the chunks
// are there after a restart.
TEST_F(WorldServiceFullDisk, AChunkLogAFullDiskMadeReadOnlyComesBackByARetryAndSavesWhatChangedMeanwhile) {
    NoticeCapture notices;
    FullDisk disk;
    service_start();
    const std::string path = dim_dir("overworld") + "/chunks.hmr";
    const std::string failed = "Compaction of '" + path + "' failed; keeping the old log";
    for (const chunk_pos_t &pos : {a_, b_, clean_}) {
        chunk_load(0, pos);
    }
    pass();

    disk.full = true;
    cell_set(0, 5, -20, 5, water());
    // A player in the dimension, far from these chunks: each pass evicts the chunks that are saved and settled.
    fake_net_player_set(fake_uuid(1), 64 * 40, 40, 64 * 40, 0);
    log_capture_begin();
    pass();
    log_capture_end();
    reclog_t *log = dim(0)->chunk_log;
    EXPECT_FALSE(reclog_writable(log));
    const std::string told = "Could not write '" + path +
                             "' (Input/output error): changes to its chunks are no "
                             "longer saved";
    const std::vector<std::string> lines = notices.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), told), 1) << testing::PrintToString(lines);
    EXPECT_TRUE(unsaved_named(path));
    EXPECT_TRUE(dirty(a_)) << "the chunk the failed save held";

    // Changes while the log is read-only.
    chunk_load(0, b_);
    cell_set(0, 64 + 9, -30, 2, water());
    cell_set(0, 7, -40, 7, water());
    const uint64_t size = std::filesystem::file_size(path);
    log_capture_begin();
    for (int i = 0; i < 3; ++i) {
        pass();
    }
    EXPECT_EQ(_lines_counted(log_capture_end(), failed), 0u) << "no retry before its time";
    EXPECT_FALSE(loaded(clean_)) << "eviction runs";
    for (const chunk_pos_t &pos : {a_, b_}) {
        EXPECT_TRUE(loaded(pos) && dirty(pos)) << pos.x;
    }
    EXPECT_EQ(std::filesystem::file_size(path), size) << "nothing appended to a read-only log";

    // The retry, with the disk still full: one try, one warning, however many passes follow.
    disk.retry_time();
    log_capture_begin();
    for (int i = 0; i < 4; ++i) {
        pass();
    }
    EXPECT_EQ(_lines_counted(log_capture_end(), failed), 1u);
    EXPECT_FALSE(reclog_writable(log));
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    // Room again: the next retry brings the log back, the pass after it writes the chunks.
    disk.full = false;
    disk.retry_time();
    notices.clear();
    log_capture_begin();
    pass();
    const std::string back = log_capture_end();
    EXPECT_EQ(_lines_counted(back, "'" + path + "' is writable again after compaction"), 1u) << back;
    EXPECT_TRUE(reclog_writable(log));
    EXPECT_EQ(notices.lines(),
              std::vector<std::string>{"'" + path + "' is written again: changes to its chunks are saved again"});
    EXPECT_FALSE(unsaved_named(path));
    const std::vector<uint8_t> expected_a = chunk_bytes(0, a_);
    const std::vector<uint8_t> expected_b = chunk_bytes(0, b_);
    pass();
    EXPECT_FALSE(dirty(a_));
    EXPECT_FALSE(dirty(b_));

    fake_net_player_remove(fake_uuid(1));
    service_restart();
    ASSERT_TRUE(service_running_);
    chunk_load(0, a_);
    chunk_load(0, b_);
    EXPECT_EQ(chunk_bytes(0, a_), expected_a);
    EXPECT_EQ(chunk_bytes(0, b_), expected_b);
    EXPECT_EQ(cell_word_block(chunk_store_block_get(dim(0)->store, 7, -40, 7)), water_);
    EXPECT_EQ(cell_word_block(chunk_store_block_get(dim(0)->store, 64 + 9, -30, 2)), water_);
}

// The stop tries each log that a failed write made read-only once more before its last save, whenever the retry
// would have fallen: the chunks kept dirty and the climate region the climate log could not take are written, the stop
// names neither file, and both are there when the world is opened again.
TEST_F(WorldServiceFullDisk, TheStopTriesEachReadOnlyLogOnceMoreBeforeItsLastSave) {
    NoticeCapture notices;
    FullDisk disk;
    service_start();
    const std::string chunks = dim_dir("overworld") + "/chunks.hmr";
    const std::string climate = dim_dir("overworld") + "/climate.hmr";
    chunk_load(0, a_);
    pass();

    disk.full = true;
    cell_set(0, 5, -20, 5, water());
    pass();
    climate_store_t *store = world_service_climate_store_get(0);
    const uint16_t *cells = climate_store_region_get(store, world_service_climate_map_get(0), 40, 40);
    ASSERT_NE(cells, nullptr) << "a region is computed whatever becomes of its save";
    ASSERT_FALSE(reclog_writable(dim(0)->chunk_log));
    ASSERT_TRUE(unsaved_named(chunks));
    ASSERT_TRUE(unsaved_named(climate));

    disk.full = false; // room again, before either retry is due
    cell_set(0, 6, -21, 6, water());
    const std::vector<uint8_t> expected = chunk_bytes(0, a_);
    log_capture_begin();
    service_stop();
    const std::string stop = log_capture_end();
    EXPECT_EQ(_lines_counted(stop, "'" + chunks + "' is writable again after compaction"), 1u) << stop;
    EXPECT_EQ(_lines_counted(stop, "'" + climate + "' is writable again after compaction"), 1u) << stop;
    EXPECT_FALSE(unsaved_named(chunks));
    EXPECT_FALSE(unsaved_named(climate));

    const uint8_t climate_tag[4] = {0x43, 0x4C, 0x01, 0x20};
    reclog_options_t options = {};
    options.tag = climate_tag;
    options.tag_length = sizeof(climate_tag);
    reclog_t *regions = reclog_create(climate.c_str(), &options);
    ASSERT_NE(regions, nullptr);
    const uint32_t key[3] = {40, 0, 40};
    EXPECT_TRUE(reclog_entry_get(regions, key, nullptr, nullptr)) << "the region is saved";
    reclog_destroy(regions);
    service_start();
    ASSERT_TRUE(service_running_);
    chunk_load(0, a_);
    EXPECT_EQ(chunk_bytes(0, a_), expected);
}

TEST_F(WorldService, AChunkLogOfAnotherFormatIsStartedAfresh) {
    std::filesystem::create_directories(worlds_dir() + "/w/dimensions/overworld");
    const uint8_t other_tag[6] = {0x0d, 0x00, 0x40, 0x00, 0x00, 0x00};
    reclog_options_t options = {};
    options.tag = other_tag;
    options.tag_length = sizeof(other_tag);
    std::string path = dim_dir("overworld") + "/chunks.hmr";
    reclog_t *old = reclog_create(path.c_str(), &options);
    ASSERT_NE(old, nullptr);
    uint32_t key[3] = {0, 0, 0};
    ASSERT_TRUE(reclog_save(old, key, "junk", 4, reclog_hash("junk", 4), 4));
    reclog_destroy(old);

    service_start();
    ASSERT_NE(dim(0)->chunk_log, nullptr);
    EXPECT_FALSE(reclog_entry_get(dim(0)->chunk_log, key, nullptr, nullptr));
}

// Records of the chunk log that do not decode: one that claims to be compressed and is not, one whose bytes are
// not those saved (the payload changed under its whole header), one that is its own bytes but no chunk. Found by a
// load, each is kept aside whole as "chunks.hmr.damaged.N", told in one line, and the chunk generated and saved in
// its place; found by a compaction (nobody loaded it), the same, and the compacted log no longer carries it.
TEST_F(WorldService, DamagedRecordsAreKeptAsideToldAndGeneratedAgain) {
    NoticeCapture notices;
    service_start();
    const std::string log_path = dim_dir("overworld") + "/chunks.hmr";
    chunk_t *fresh = chunk_create({9, 9, 9});
    std::vector<uint8_t> sound = chunk_serialise(fresh);
    chunk_destroy(fresh);
    ASSERT_FALSE(sound.empty());
    std::vector<uint8_t> changed = sound;
    changed.back() ^= 0x40;
    struct Case {
        int32_t x;
        std::vector<uint8_t> payload;
        uint64_t hash;
        uint32_t raw_size;
        const char *why;
    };
    const std::vector<uint8_t> garbage(8, 'y');
    const Case cases[] = {
        {2, std::vector<uint8_t>(8, 'x'), 1, 4000, "it does not decompress"},
        {3, changed, reclog_hash(sound.data(), sound.size()), static_cast<uint32_t>(sound.size()),
         "its bytes differ from those saved"},
        {4, garbage, reclog_hash(garbage.data(), garbage.size()), 8, "it does not read as a chunk"},
    };
    int kept = 0;
    for (bool compact : {false, true}) {
        for (const Case &c : cases) {
            // A compaction checks what the bytes are (decompressed, equal to those saved); bytes the server saved
            // itself always read as a chunk, so whether they do is asked only by a load.
            if (compact && c.x == 4) {
                continue;
            }
            SCOPED_TRACE(std::string(compact ? "compaction: " : "load: ") + c.why);
            chunk_pos_t pos{c.x, compact ? 1 : 0, 0};
            uint32_t key[3] = {static_cast<uint32_t>(pos.x), static_cast<uint32_t>(pos.y), 0};
            ASSERT_TRUE(reclog_save(dim(0)->chunk_log, key, c.payload.data(), static_cast<uint32_t>(c.payload.size()),
                                    c.hash, c.raw_size));
            notices.clear();
            log_capture_begin();
            if (compact) {
                EXPECT_TRUE(world_service_storage_compact());
            } else {
                chunk_load(0, pos);
            }
            std::string log = log_capture_end();
            const std::string side = log_path + ".damaged." + std::to_string(++kept);
            const std::string chunk = "chunk (" + std::to_string(c.x) + "," + std::to_string(pos.y) + ",0)";
            const std::string line = "Damaged file '" + log_path + "': the record of " + chunk + " does not decode (" +
                                     c.why + "); its " + std::to_string(32 + c.payload.size()) + " bytes kept as '" +
                                     side + "'; generating the chunk again" +
                                     (compact ? " when it is next loaded" : "");
            EXPECT_EQ(notices.lines(), std::vector<std::string>{line});
            EXPECT_NE(log.find("[W][WorldService] '" + log_path + "': the record of " + chunk), std::string::npos)
                << log;
            // The side file holds the record as it was: its header, then the payload.
            std::string held = test_read_text(side);
            ASSERT_EQ(held.size(), 32 + c.payload.size());
            EXPECT_EQ(held.substr(0, 4), "HMRR");
            EXPECT_EQ(held.substr(32), std::string(c.payload.begin(), c.payload.end()));
            uint64_t hash = 0;
            if (compact) {
                EXPECT_FALSE(reclog_entry_get(dim(0)->chunk_log, key, &hash, nullptr)) << "not carried";
            } else {
                // Generated and saved at once; the saved record decodes to it.
                std::vector<uint8_t> bytes = chunk_bytes(0, pos);
                ASSERT_FALSE(bytes.empty());
                ASSERT_TRUE(reclog_entry_get(dim(0)->chunk_log, key, &hash, nullptr));
                EXPECT_EQ(hash, reclog_hash(bytes.data(), bytes.size()));
            }
        }
    }
    // Sound records pass both ways untold.
    notices.clear();
    EXPECT_TRUE(world_service_storage_compact());
    chunk_load(0, {2, 0, 0});
    EXPECT_TRUE(notices.lines().empty());
}

TEST_F(WorldService, TheAtmosphereFileIsReadLeniently) {
    struct Case {
        const char *text;
        float pollution;
        float greenhouse;
        uint64_t last_year;
    };
    // The deep dimension has no greenhouse object: its base is 0.
    const Case cases[] = {
        {R"({"pollution": 3, "greenhouse": 1.5, "last_year": 9})", 3.0f, 1.5f, 9},
        {R"({"pollution": -0.25, "last_year": 5.0})", 0.0f, 0.0f, 0},
        {R"({"last_year": -1, "greenhouse": "much"})", 0.0f, 0.0f, 0},
        {R"([1, 2])", 0.0f, 0.0f, 0},
        {R"(not json)", 0.0f, 0.0f, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::filesystem::create_directories(dim_dir("deep"));
        ASSERT_TRUE(test_write_text(dim_dir("deep") + "/atmosphere.json", c.text));
        service_start();
        climate_atmosphere_t atmosphere;
        ASSERT_TRUE(climate_atmosphere_get(1, &atmosphere));
        EXPECT_FLOAT_EQ(atmosphere.pollution, c.pollution);
        EXPECT_FLOAT_EQ(atmosphere.greenhouse, c.greenhouse);
        EXPECT_EQ(dim(1)->last_year, c.last_year);
        service_stop();
        // Shutdown writes the file in its own format.
        char expected[192];
        snprintf(expected, sizeof(expected),
                 "{\n  \"pollution\": %.4f,\n  \"greenhouse\": %.4f,\n  \"last_year\": %llu\n}\n",
                 static_cast<double>(c.pollution), static_cast<double>(c.greenhouse),
                 static_cast<unsigned long long>(c.last_year));
        EXPECT_EQ(test_read_text(dim_dir("deep") + "/atmosphere.json"), expected);
        EXPECT_FALSE(std::filesystem::exists(dim_dir("deep") + "/atmosphere.json.tmp"));
    }
}

TEST_F(WorldService, ADamagedAtmosphereFileIsKeptBesideAndOnlyFiniteValuesAreWritten) {
    struct Case {
        std::string text;
        float pollution;
        float greenhouse;
        uint64_t last_year;
        const char *what; // null: the file is sound and is not kept
    };
    // The overworld's greenhouse base is 1.
    const std::string pollution_limit = "\"pollution\" is not a number from 0 to 3.40282e+38";
    const Case cases[] = {
        {R"({"pollution": 3, "greenhouse": 1.5, "last_year": 9})", 3.0f, 1.5f, 9, nullptr},
        {R"({"pollution": 1e308, "greenhouse": 2, "last_year": 3})", 0.0f, 2.0f, 3, pollution_limit.c_str()},
        {R"({"pollution": -0.25, "greenhouse": 1e39, "last_year": 5.0})", 0.0f, 1.0f, 0,
         "\"pollution\" is not a number from 0 to 3.40282e+38, \"greenhouse\" is not a number from 0 to "
         "3.40282e+38, \"last_year\" is not a whole number from 0 to 9007199254740992"},
        {R"({"last_year": 18446744073709551615})", 0.0f, 1.0f, 0,
         "\"last_year\" is not a whole number from 0 to 9007199254740992"},
        {R"({"pollution": 1e999})", 0.0f, 1.0f, 0, "not JSON: Number too big to be stored in double. at byte 14"},
        {R"({"pollution": NaN})", 0.0f, 1.0f, 0, "not JSON: Invalid value. at byte 14"},
        {R"({"pollution": 3, "gre)", 0.0f, 1.0f, 0, "not JSON: Missing a closing quotation mark in string. at byte 21"},
        {R"([1, 2])", 0.0f, 1.0f, 0, "not a JSON object"},
        {std::string(4097, ' '), 0.0f, 1.0f, 0, "4097 bytes, over the limit of 4096"},
    };
    const std::string path = dim_dir("overworld") + "/atmosphere.json";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        std::filesystem::create_directories(dim_dir("overworld"));
        std::filesystem::remove(path + ".damaged.1");
        ASSERT_TRUE(test_write_text(path, c.text));
        std::string log = service_start();
        climate_atmosphere_t atmosphere;
        ASSERT_TRUE(climate_atmosphere_get(0, &atmosphere));
        EXPECT_FLOAT_EQ(atmosphere.pollution, c.pollution);
        EXPECT_FLOAT_EQ(atmosphere.greenhouse, c.greenhouse);
        EXPECT_EQ(dim(0)->last_year, c.last_year);
        service_stop();
        char expected[192];
        snprintf(expected, sizeof(expected),
                 "{\n  \"pollution\": %.4f,\n  \"greenhouse\": %.4f,\n  \"last_year\": %llu\n}\n",
                 static_cast<double>(c.pollution), static_cast<double>(c.greenhouse),
                 static_cast<unsigned long long>(c.last_year));
        EXPECT_EQ(test_read_text(path), expected);
        if (!c.what) {
            EXPECT_FALSE(std::filesystem::exists(path + ".damaged.1"));
            continue;
        }
        EXPECT_EQ(test_read_text(path + ".damaged.1"), c.text) << "kept as it was";
        char said[512];
        snprintf(said, sizeof(said),
                 "[W][WorldService] '%s' is damaged (%s): kept as '%s.damaged.1'; using pollution %.4f, greenhouse "
                 "%.4f and last year %llu\n",
                 path.c_str(), c.what, path.c_str(), static_cast<double>(c.pollution),
                 static_cast<double>(c.greenhouse), static_cast<unsigned long long>(c.last_year));
        EXPECT_NE(log.find(said), std::string::npos) << log;
    }

    // A value that is not finite is never written: the file keeps the last values that JSON can hold.
    service_start();
    climate_atmosphere_t infinite{INFINITY, 2.0f};
    climate_atmosphere_set(0, &infinite);
    log_capture_begin();
    _atmosphere_save(dim(0), 0);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][WorldService] Not writing '" + path +
                       "': pollution inf or greenhouse 2.000000 is not a "
                       "finite number"),
              std::string::npos)
        << log;
    service_stop();
    EXPECT_EQ(test_read_text(path), "{\n  \"pollution\": 0.0000,\n  \"greenhouse\": 1.0000,\n  \"last_year\": 0\n}\n");
}

TEST_F(WorldService, AMoveIntoABlockedCellIsRaisedByOneCell) {
    service_start();
    chunk_load(0, chunk_pos_t{0, 2, 0}); // open air, high above the terrain
    cell_set(0, 4, 138, 4, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    packet_player_move_t move = {};
    move.x = 4.5;
    move.y = 138.2;
    move.z = 4.5;
    move.vy = -3.0f;
    move.vx = 1.0f;
    EXPECT_TRUE(world_service_player_move_validate(fake_uuid(1).data(), &move));
    EXPECT_DOUBLE_EQ(move.y, 139.2);
    EXPECT_EQ(move.vy, 0.0f);
    EXPECT_EQ(move.vx, 1.0f);
    // A free position and a bad dimension stay as they are.
    EXPECT_TRUE(world_service_player_move_validate(fake_uuid(1).data(), &move));
    EXPECT_DOUBLE_EQ(move.y, 139.2);
    move.dimension = 9;
    move.y = 138.2;
    EXPECT_TRUE(world_service_player_move_validate(fake_uuid(1).data(), &move));
    EXPECT_DOUBLE_EQ(move.y, 138.2);
}

// The network worker checks moves and resolves spawns while the tick changes the same chunk: it rewrites the
// cells under the player (each write a new palette entry, so the palette grows and moves) and now and then
// evicts the chunk and loads a fresh one. The checks read the chunk only while the tick is not writing it
// (under ThreadSanitizer a read beside a write is a reported race; under AddressSanitizer a read of an
// evicted chunk is a use after free), and each answer is one that the cells written so far allow.
TEST_F(WorldService, MovesAndSpawnsAreCheckedWhileTheTickRewritesTheirChunk) {
    service_start();
    const chunk_pos_t pos{0, 0, 0};
    chunk_put_uniform(0, pos, cell_word_make(air_, 0, 0, 0, 0, CELL_PHASE_GAS));
    const double surface = std::floor(world_service_surface_y(0, 4.5, 4.5));
    ASSERT_LT(surface + 8.0, 64.0) << "the edited cells lie in the chunk";
    const int32_t feet = static_cast<int32_t>(surface) + 4;

    struct Tick {
        WorldService *test;
        chunk_pos_t pos;
        int32_t feet;
        uint16_t stone;
        uint16_t air;
        std::atomic<uint32_t> rounds{0};
        std::atomic<bool> done{false};
    } tick{this, pos, feet, stone_, air_};
    constexpr uint32_t kRounds = 600;
    thread_t *writer = thread_create(
        [](void *user) -> void * {
            Tick *tick = static_cast<Tick *>(user);
            for (uint32_t r = 0; r < kRounds; ++r) {
                if (r % 16 == 15) {
                    tick->test->tick_chunk_reload(tick->pos, cell_word_make(tick->air, 0, 0, 0, 0, CELL_PHASE_GAS));
                }
                const uint16_t colour = static_cast<uint16_t>(r % 4096);
                const cell_word_t word = r % 2 ? cell_word_make(tick->stone, 0, 0, colour, 0, CELL_PHASE_SOLID)
                                               : cell_word_make(tick->air, 0, 0, colour, 0, CELL_PHASE_GAS);
                for (int32_t y = tick->feet - 4; y <= tick->feet + 1; ++y) {
                    tick->test->tick_cell_set(4, y, 4, word);
                }
                tick->rounds.store(r + 1);
            }
            tick->done.store(true);
            return nullptr;
        },
        &tick);
    ASSERT_NE(writer, nullptr);

    // One move check and one spawn resolution; true when the move was raised.
    auto check = [&]() {
        packet_player_move_t move = {};
        move.x = 4.5;
        move.y = feet + 0.2;
        move.z = 4.5;
        move.vy = -2.0f;
        EXPECT_TRUE(world_service_player_move_validate(fake_uuid(1).data(), &move));
        const bool raised = move.y != feet + 0.2;
        EXPECT_DOUBLE_EQ(move.y, raised ? feet + 1.2 : feet + 0.2);
        EXPECT_EQ(move.vy, raised ? 0.0f : -2.0f);
        world_service_position_t spawn = {};
        EXPECT_TRUE(world_service_spawn_resolve(0, 4.5, 4.5, &spawn));
        EXPECT_GE(spawn.y, surface + 1.0);
        EXPECT_LE(spawn.y, feet + 2.0);
        return raised;
    };
    // Checks go on until the tick has finished, and at least until it is well under way.
    for (uint32_t checks = 0; !tick.done.load() || checks < 64; ++checks) {
        check();
    }
    thread_join(writer, nullptr);
    EXPECT_EQ(tick.rounds.load(), kRounds);
    // The last round left stone from below the surface up to the player's head.
    EXPECT_TRUE(check());
    world_service_position_t spawn = {};
    ASSERT_TRUE(world_service_spawn_resolve(0, 4.5, 4.5, &spawn));
    EXPECT_DOUBLE_EQ(spawn.y, feet + 2.0);
}

TEST_F(WorldService, DimensionInfoGoesToTheJoiningPlayerInOrder) {
    service_start();
    fake_net_player_set(fake_uuid(4), 0, 50, 0, 0);
    world_service_dimensions_send(fake_uuid(4).data());
    std::vector<fake_frame_t> frames = fake_net_frames(PACKET_DIMENSION_INFO);
    ASSERT_EQ(frames.size(), 2u);
    for (uint16_t d = 0; d < 2; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(frames[d].kind, fake_frame_t::to_player);
        EXPECT_EQ(frames[d].player, fake_uuid(4));
        net_buffer_t reader;
        net_buffer_read_init(&reader, frames[d].body.data(), frames[d].body.size());
        packet_dimension_info_t info;
        ASSERT_TRUE(packet_dimension_info_read(&reader, &info));
        EXPECT_EQ(info.dimension, d);
        EXPECT_EQ(info.empty_block, air_);
        EXPECT_EQ(info.day_length, d == 0 ? 1000u : 1500u);
        EXPECT_EQ(info.year_length, d == 0 ? 2u : 0u);
    }
}

TEST_F(WorldService, VentedGasesFeedTheAtmosphereWhichDecaysYearly) {
    service_start();
    climate_atmosphere_t atmosphere;
    ASSERT_TRUE(climate_atmosphere_get(0, &atmosphere));
    EXPECT_EQ(atmosphere.pollution, 0.0f);
    EXPECT_EQ(atmosphere.greenhouse, 1.0f) << "a new world starts at the greenhouse base";
    world_service_tick(0.05f, true); // rebuilds the vent tag table
    thread_mutex_lock(&g_edit_mutex);
    _physics_on_vent(&dim(0)->vent, gas_, 255 * 3, 0, 90, 0);   // both tags: pollution 2 × 3, greenhouse 3 × 3
    _physics_on_vent(&dim(0)->vent, water_, 255, 0, 90, 0);     // greenhouse only: + 3
    _physics_on_vent(&dim(0)->vent, stone_, 255 * 9, 0, 90, 0); // no tag
    thread_mutex_unlock(&g_edit_mutex);
    ASSERT_TRUE(climate_atmosphere_get(0, &atmosphere));
    EXPECT_FLOAT_EQ(atmosphere.pollution, 6.0f);
    EXPECT_FLOAT_EQ(atmosphere.greenhouse, 13.0f);

    struct Step {
        uint64_t tick;
        float pollution;
        float greenhouse;
        uint64_t last_year;
    };
    // A year is 2 days of 1000 ticks. Pollution halves each year; the greenhouse excess over 1 loses a quarter.
    const Step steps[] = {
        {1999, 6.0f, 13.0f, 0},
        {2000, 3.0f, 1.0f + 9.0f, 1},
        {6500, 0.75f, 1.0f + 5.0625f, 3},
        {100, 0.75f, 1.0f + 5.0625f, 0}, // the time was set back: no decay, the year follows
        {2100, 0.375f, 1.0f + 3.796875f, 1},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.tick);
        thread_mutex_lock(&g_edit_mutex);
        _atmosphere_year_check(dim(0), step.tick);
        thread_mutex_unlock(&g_edit_mutex);
        ASSERT_TRUE(climate_atmosphere_get(0, &atmosphere));
        EXPECT_FLOAT_EQ(atmosphere.pollution, step.pollution);
        EXPECT_FLOAT_EQ(atmosphere.greenhouse, step.greenhouse);
        EXPECT_EQ(dim(0)->last_year, step.last_year);
    }
    EXPECT_NE(test_read_text(dim_dir("overworld") + "/atmosphere.json").find("\"last_year\": 1\n"), std::string::npos);
    // Nothing left decays to nothing, and the greenhouse never goes below its base, however long the wait.
    climate_atmosphere_t low{0.0f, 0.5f};
    climate_atmosphere_set(0, &low);
    thread_mutex_lock(&g_edit_mutex);
    _atmosphere_year_check(dim(0), 2000ull * 1000000);
    thread_mutex_unlock(&g_edit_mutex);
    ASSERT_TRUE(climate_atmosphere_get(0, &atmosphere));
    EXPECT_EQ(atmosphere.pollution, 0.0f);
    EXPECT_FLOAT_EQ(atmosphere.greenhouse, 1.0f);
    EXPECT_EQ(dim(0)->last_year, 1000000u);
}
