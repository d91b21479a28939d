// The LOD chunk record and the LOD disk cache: records written and read back, refused when damaged, stored per
// dimension in record logs, removed when their payload is damaged, indexed by distance; and a short corpus run
// of the far-terrain decoders as their fuzz driver runs them.
#include "lod_fixture.h"

#include "engine/cmdline.h"
#include "engine/config.h"
#include "engine/engine.h"
#include "engine/platform/thread.h"
#include "engine/reclog.h"
#include "net/compress.h"
#include "render/lod_disk.h"
#include "support/chunk_uniform.h"
#include "tools/fuzz/render_lod_fuzz.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using Bytes = std::vector<uint8_t>;

// The record of a cached chunk.
Bytes record_of(lod_cache_t *cache, uint16_t dimension, chunk_pos_t pos) {
    // The reference keeps the chunk in place while it is written out. A key that is not cached
    // gives an empty vector, which callers can test for; otherwise the bytes are copied and the
    // allocated buffer is freed here.
    Held held(cache, dimension, pos);
    if (!held) {
        return {};
    }
    size_t size = 0;
    uint8_t *bytes = lod_chunk_serialize_alloc(held.get(), &size);
    Bytes out(bytes, bytes + size);
    mem_free(bytes);
    return out;
}

class LodRecord : public LodFixture {
protected:
    // A chunk with maps and several materials: sand ground of varying height, water up to 24, stone pillars.
    chunk_t *varied(chunk_pos_t pos) {
        return make_chunk(pos, air(), [](int x, int y, int z) -> cell_word_t {
            // Heights run from 12 to 26, so some columns stand above the water at 24 and others
            // below it. At x 0, z 1 the sand ends at 15 and water fills 15 to 23; at x 1, z 2 the
            // sand reaches 25 and stays dry.
            const int h = 12 + (x * 7 + z * 3) % 15;
            // Tested first, so that a pillar runs through sand and water alike up to 40.
            if ((x % 9) == 0 && (z % 9) == 0 && y < 40) {
                return solid("t:stone");
            }
            return y < h ? solid("t:sand") : (y < 24 ? liquid("t:water") : 0);
        });
    }
};

TEST_F(LodRecord, RecordsRoundTrip) {
    // A chunk with every level uniform and no maps: 14 + 7 m bytes.
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:stone"))));
    const Bytes uniform = record_of(cache_, 0, {0, 0, 0});
    // Two materials, the empty one and stone, at 7 bytes each after a header of 14 bytes: 28 in
    // all.
    ASSERT_EQ(uniform.size(), 14u + 7u * 2u);
    EXPECT_EQ(uniform[4], 2u);
    // Byte 6 has one bit for each uniform level, so six uniform levels give 0x3F. Byte 7 tells
    // whether maps follow, and bytes 4 and 5 hold the number of materials, low byte first.
    EXPECT_EQ(uniform[6], 0x3Fu);
    EXPECT_EQ(uniform[7], 0u);
    // A varied chunk keeps levels 1..3 or more and its maps; the record reads back to the same bytes.
    ASSERT_TRUE(put(varied({1, 0, 0})));
    const Bytes rec = record_of(cache_, 0, {1, 0, 0});
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec[7], 1u);
    EXPECT_EQ(rec.size(), lod_record_size(rec[4] | rec[5] << 8, rec[6], true));
    // The record carries no position, so it can be put under another key and must still give the
    // same bytes when written again.
    ASSERT_TRUE(lod_cache_chunk_put_blob(cache_, 0, {5, 0, 5}, rec.data(), rec.size()));
    EXPECT_EQ(record_of(cache_, 0, {5, 0, 5}), rec);
    Held copy(cache_, 0, {5, 0, 5});
    EXPECT_FALSE(lod_chunk_synthetic_get(copy.get()));
    // The revision is the first four bytes, low byte first, and survives the way through a record.
    EXPECT_EQ(lod_chunk_revision_get(copy.get()), rec[0] | rec[1] << 8 | rec[2] << 16 | rec[3] << 24);
}

TEST_F(LodRecord, DamagedRecordsAreRefused) {
    ASSERT_TRUE(put(varied({0, 0, 0})));
    const Bytes good = record_of(cache_, 0, {0, 0, 0});
    ASSERT_TRUE(put(make_chunk({1, 0, 0}, solid("t:stone"))));
    const Bytes uniform = record_of(cache_, 0, {1, 0, 0});
    const uint32_t m = good[4] | good[5] << 8;
    // After the header come the materials, then the cells of the levels that are not uniform, then
    // the maps. A material is the top block id (2 bytes), its phase, the class, the side block id
    // (2 bytes) and the side phase, which gives the offsets the cases use from 14 + 7, the start
    // of material 1.
    const size_t levels = 14 + 7 * m;        // the first byte of level 1
    const size_t last_map = good.size() - 1; // a byte of the low liquid map
    struct Case {
        const char *what;
        Bytes bytes;
    };
    // The vector is taken by value, so the good record stays as it is and calls can be nested to
    // change two bytes.
    auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    // The cases sit at the edge of each range: a cell must be below m, a height at most 64, the
    // count between 1 and 256. In the uniform record m is 2, so index 2 is the first that names
    // nothing, and byte 8 + 5 is the entry of level 6.
    std::vector<Case> cases = {
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte long",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"shorter than the header", Bytes(good.begin(), good.begin() + 13)},
        {"a map flag of 2", with(good, 7, 2)},
        {"no materials", with(with(good, 4, 0), 5, 0)},
        {"257 materials", with(with(good, 4, 1), 5, 1)},
        {"an unknown level bit", with(good, 6, static_cast<uint8_t>(good[6] | 0x40))},
        {"a level byte equal to m", with(good, levels, static_cast<uint8_t>(m))},
        {"a uniform level naming no material", with(uniform, 8 + 5, 2)},
        {"a map byte of 65", with(good, last_map, 65)},
        {"class 4", with(good, 14 + 7 + 3, 4)},
        {"phase 3", with(good, 14 + 7 + 2, 3)},
        {"side phase 3", with(good, 14 + 7 + 6, 3)},
        {"a block id that no longer exists", with(with(good, 14 + 7, 0xF0), 14 + 8, 0xFF)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log_capture_begin();
        EXPECT_FALSE(lod_cache_chunk_put_blob(cache_, 0, {9, 0, 9}, c.bytes.data(), c.bytes.size()));
        const std::string log = log_capture_end();
        EXPECT_NE(log.find("refused"), std::string::npos) << log;
        // A refusal must leave no half-read chunk behind. The key is the same for all cases and
        // takes the undamaged record at the end, so the damage alone was the reason.
        EXPECT_FALSE(Held(cache_, 0, {9, 0, 9}));
    }
    EXPECT_TRUE(lod_cache_chunk_put_blob(cache_, 0, {9, 0, 9}, good.data(), good.size())) << "the original is fine";
    EXPECT_FALSE(lod_cache_chunk_put_blob(cache_, 0, {9, 0, 9}, nullptr, 10));
}

TEST_F(LodRecord, RecordsAdaptToBlocksThatLostTheirModels) {
    ASSERT_TRUE(put(
        make_chunk({0, 0, 0}, air(), [](int, int y, int) -> cell_word_t { return y < 10 ? solid("t:stone") : 0; })));
    Bytes rec = record_of(cache_, 0, {0, 0, 0});
    // Material 1 is stone over stone; make its side sand.
    ASSERT_EQ(rec[4], 2u);
    const uint16_t sand = block("t:sand");
    // Bytes 4 and 5 of a material are the side block id, low byte first. The result is a record
    // with stone on top and sand on the sides, in which either block can lose its model
    // separately.
    rec[14 + 7 + 4] = static_cast<uint8_t>(sand);
    rec[14 + 7 + 5] = static_cast<uint8_t>(sand >> 8);
    struct Case {
        const char *what;
        const char *modelless;
        uint64_t material;
    };
    const Case cases[] = {
        {"all models present", nullptr, lod_material_make(block("t:stone"), 0, LOD_CLASS_OPAQUE, sand, 0)},
        {"the side block lost its model: the top stands in", "t:sand",
         lod_material_make(block("t:stone"), 0, LOD_CLASS_OPAQUE, block("t:stone"), 0)},
        {"the top block lost its model: the material is empty", "t:stone", 0},
    };
    int32_t x = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A copy for this case alone, changed before the tables are set.
        std::vector<model_baked_t> models = blocks_; // the faces stay the fixture's; only flags change
        if (c.modelless != nullptr) {
            models[block(c.modelless)].renderable = 0;
        }
        r_render_tables_set(models.data(), static_cast<uint32_t>(models.size()), nullptr, 0);
        ASSERT_TRUE(lod_cache_chunk_put_blob(cache_, 0, {x, 0, 3}, rec.data(), rec.size()));
        // The models are consulted while the record is read in, not when a cell is looked up: the
        // full tables are back before the check, and the adapted material remains. Restoring them
        // here also keeps the tables from referring to the vector after it is gone.
        install_tables();
        // Every case moves on to a fresh key, as a blob would not replace the chunk an earlier
        // case put there.
        Held held(cache_, 0, {x++, 0, 3});
        EXPECT_EQ(held->materials[1], c.material);
    }
}

TEST_F(LodRecord, BlobsNeverReplaceLiveChunks) {
    ASSERT_TRUE(put(make_chunk({0, 0, 0}, solid("t:dirt"))));
    ASSERT_TRUE(put(make_chunk({1, 0, 0}, solid("t:stone"))));
    const Bytes stone = record_of(cache_, 0, {1, 0, 0});
    // The return value does not tell whether the blob was used; only a look at the cached chunk
    // does.
    EXPECT_TRUE(lod_cache_chunk_put_blob(cache_, 0, {0, 0, 0}, stone.data(), stone.size())) << "reported as success";
    {
        Held held(cache_, 0, {0, 0, 0});
        EXPECT_EQ(lod_material_top(held->materials[1]), block("t:dirt")) << "the live chunk stays";
    }
    // Over a synthetic chunk a blob takes the place.
    const std::vector<lod_height_sample_t> samples(1, lod_height_sample_t{30, block("t:sand"), 0, 0, 0, 0});
    ASSERT_TRUE(lod_cache_chunk_put_synthetic(cache_, 0, {4, 0, 4}, samples.data(), 64));
    ASSERT_TRUE(lod_cache_chunk_put_blob(cache_, 0, {4, 0, 4}, stone.data(), stone.size()));
    Held held(cache_, 0, {4, 0, 4});
    EXPECT_FALSE(lod_chunk_synthetic_get(held.get()));
    EXPECT_EQ(lod_material_top(held->materials[1]), block("t:stone"));
}

// ---- the disk store -----------------------------------------------------------------------------------------

class LodDisk : public LodRecord {
protected:
    void SetUp() override {
        LodRecord::SetUp();
        engine_.events = events_get();
        engine_.cmdline = cmdline_init();
        ASSERT_NE(engine_.cmdline, nullptr);
        engine_.host_kind = ENGINE_HOST_CLIENT;
        // config_init is handed the engine, so the events, the command line and the host kind are
        // filled in before it. The budget setting has to be registered before any test opens the
        // store or changes it.
        engine_.config = config_init(&engine_, nullptr);
        ASSERT_NE(engine_.config, nullptr);
        ASSERT_TRUE(config_int_register("graphics.lod_disk_mb", 1024, "LOD disk budget", config_meta_t{}));
        ASSERT_TRUE(put(varied({0, 0, 0})));
        record_ = record_of(cache_, 0, {0, 0, 0});
        ASSERT_FALSE(record_.empty());
    }
    void TearDown() override {
        // The store closes before the configuration goes away, and the rest follows in the reverse
        // order of SetUp. Closing is also right for a test that never opened the store or has
        // closed it already.
        r_lod_disk_close();
        config_shutdown();
        cmdline_shutdown();
        LodRecord::TearDown();
    }
    std::string file(uint16_t dimension) const {
        return dir_.path() + "/server/lod/" + std::to_string(dimension) + ".hml";
    }
    bool open() { return r_lod_disk_open((dir_.path() + "/server").c_str()); }
    // A load that finds nothing leaves a null pointer and a size of 0, which makes an empty
    // vector. The loaded buffer belongs to the caller, so it is freed here after the copy.
    Bytes load(uint16_t dimension, chunk_pos_t pos) {
        size_t size = 0;
        uint8_t *raw = r_lod_disk_load_alloc(dimension, pos, &size);
        Bytes out(raw, raw + size);
        mem_free(raw);
        return out;
    }

    engine_t engine_{};
    TempDir dir_;
    Bytes record_;
};

TEST_F(LodDisk, ClosedOrUnconfiguredStoresDoNothing) {
    struct Case {
        const char *what;
        int64_t mb;
        std::string folder;
    };
    // One thing is wrong in each case: the first has a good folder but no budget, the other two a
    // good budget but an unusable folder.
    const Case cases[] = {
        {"lod_disk_mb 0", 0, dir_.path()},
        {"no folder", 1024, ""},
        {"a path of 512 characters", 1024, dir_.path() + "/" + std::string(510, 'a')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config_int_set("graphics.lod_disk_mb", c.mb);
        log_capture_begin();
        EXPECT_FALSE(r_lod_disk_open(c.folder.c_str()));
        // The text is dropped; the capture only keeps expected messages out of the test output.
        log_capture_end();
        // After a failed open the calls must answer as an empty store would, so that callers need
        // not ask whether persistence is on.
        EXPECT_FALSE(r_lod_disk_save(0, {0, 0, 0}, record_.data(), record_.size()));
        EXPECT_TRUE(load(0, {0, 0, 0}).empty());
        EXPECT_EQ(r_lod_disk_index_collect(0, {0, 0, 0}, 10, nullptr, 0), 0u);
    }
    EXPECT_FALSE(r_lod_disk_open(nullptr));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/lod")) << "nothing was created";
}

TEST_F(LodDisk, SaveLoadAndReplace) {
    ASSERT_TRUE(open());
    EXPECT_FALSE(r_lod_disk_save(0, {0, 0, 0}, nullptr, 10));
    EXPECT_FALSE(r_lod_disk_save(0, {0, 0, 0}, record_.data(), 0));
    ASSERT_TRUE(r_lod_disk_save(0, {0, 0, 0}, record_.data(), record_.size()));
    ASSERT_TRUE(std::filesystem::exists(file(0)));
    const auto once = std::filesystem::file_size(file(0));
    // record_ comes from a varied chunk with arrays and maps, large enough for compression to win
    // even with the overhead of the file.
    EXPECT_LT(once, record_.size()) << "the record was stored compressed";
    ASSERT_TRUE(r_lod_disk_save(0, {0, 0, 0}, record_.data(), record_.size()));
    // Saving goes to a record log, so a second copy would show as a longer file.
    EXPECT_EQ(std::filesystem::file_size(file(0)), once) << "the same record is written once";
    EXPECT_EQ(load(0, {0, 0, 0}), record_);
    EXPECT_TRUE(load(1, {0, 0, 0}).empty()) << "another dimension, another file";
    EXPECT_TRUE(load(0, {0, 1, 0}).empty());
    // The record does exist, so it is the missing size pointer that makes the call answer null.
    EXPECT_EQ(r_lod_disk_load_alloc(0, {0, 0, 0}, nullptr), nullptr);

    // A small record whose compression does not pay is stored raw; a changed record replaces the old.
    ASSERT_TRUE(put(make_chunk({2, 0, 0}, solid("t:stone"))));
    const Bytes small = record_of(cache_, 0, {2, 0, 0});
    ASSERT_TRUE(r_lod_disk_save(0, {0, 0, 0}, small.data(), small.size()));
    // This also shows that the last save of a key wins although the older record was larger.
    EXPECT_EQ(load(0, {0, 0, 0}), small);
    // Across a close and an open the records stay.
    r_lod_disk_close();
    EXPECT_TRUE(load(0, {0, 0, 0}).empty()) << "closed";
    ASSERT_TRUE(open());
    EXPECT_EQ(load(0, {0, 0, 0}), small);
    const Bytes back = load(0, {0, 0, 0});
    // What comes back from the disk is a complete record again, fit to be put into the cache
    // directly.
    EXPECT_TRUE(lod_cache_chunk_put_blob(cache_, 0, {7, 0, 7}, back.data(), back.size()));
}

TEST_F(LodDisk, DamagedPayloadsAreRemoved) {
    ASSERT_TRUE(put(make_chunk({2, 0, 0}, solid("t:stone"))));
    const Bytes small = record_of(cache_, 0, {2, 0, 0});
    struct Case {
        const char *what;
        const Bytes *record;
    };
    const Case cases[] = {
        {"a compressed payload", &record_},
        {"a raw payload", &small},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(open());
        ASSERT_TRUE(r_lod_disk_save(3, {1, 2, 3}, c.record->data(), c.record->size()));
        // Closed first, so that the file is complete before it is edited and the next load works
        // on the changed bytes.
        r_lod_disk_close();
        // Flip a byte inside the payload, the last record of the file.
        {
            std::fstream f(file(3), std::ios::in | std::ios::out | std::ios::binary);
            f.seekg(-4, std::ios::end);
            char b = 0;
            f.read(&b, 1);
            // Reading moved the position on by one, so it is set back to overwrite the same byte.
            // A file stream also needs a seek between a read and a write.
            f.seekp(-4, std::ios::end);
            // Exclusive or with a value other than 0 changes the byte whatever it was.
            b = static_cast<char>(b ^ 0x5A);
            f.write(&b, 1);
        }
        ASSERT_TRUE(open());
        log_capture_begin();
        // The first load finds the damage, reports it and removes the record; from then on the key
        // is simply absent, in loads and in the index.
        EXPECT_TRUE(load(3, {1, 2, 3}).empty());
        const std::string log = log_capture_end();
        EXPECT_NE(log.find("LOD disk record of chunk (1,2,3) in dim 3 removed"), std::string::npos) << log;
        EXPECT_TRUE(load(3, {1, 2, 3}).empty()) << "later loads find nothing";
        EXPECT_EQ(r_lod_disk_index_collect(3, {1, 0, 3}, 0, nullptr, 0), 0u);
        r_lod_disk_close();
        // Both cases use the same key in the same dimension, so the second must start without the
        // file of the first.
        std::filesystem::remove(file(3));
    }
}

TEST_F(LodDisk, IndexByDistance) {
    ASSERT_TRUE(open());
    for (chunk_pos_t p : {chunk_pos_t{0, 0, 0}, chunk_pos_t{1, 5, -1}, chunk_pos_t{3, 0, 0}, chunk_pos_t{0, -2, -2}}) {
        ASSERT_TRUE(r_lod_disk_save(0, p, record_.data(), record_.size()));
    }
    lod_disk_entry_t out[4] = {};
    // Distance is taken per axis over x and z: (1, 5, -1) is within 1 although it lies diagonally,
    // and the centre's y of 9 plays no part. The chunks at x 3 and z -2 are outside.
    EXPECT_EQ(r_lod_disk_index_collect(0, {0, 9, 0}, 1, nullptr, 0), 2u) << "capacity 0 only counts";
    // The answer is the number found, not the number written, so a caller can see that its buffer
    // was too small.
    EXPECT_EQ(r_lod_disk_index_collect(0, {0, 9, 0}, 1, out, 1), 2u);
    EXPECT_TRUE((out[0].x == 0 && out[0].z == 0) || (out[0].x == 1 && out[0].z == -1));
    EXPECT_EQ(out[1].x, 0) << "nothing past the capacity";
    EXPECT_EQ(r_lod_disk_index_collect(0, {0, 0, 0}, 3, out, 4), 4u);
    // A negative radius holds no column, not even the centre.
    EXPECT_EQ(r_lod_disk_index_collect(0, {0, 0, 0}, -1, out, 4), 0u);
    EXPECT_EQ(r_lod_disk_index_collect(1, {0, 0, 0}, 3, out, 4), 0u);
}

TEST_F(LodDisk, AnUnusableDimensionIsReportedOnce) {
    ASSERT_TRUE(open());
    // This creates the parent folders too, so it is the folder in the file's place, and not a
    // missing path, that stops dimension 7.
    ASSERT_TRUE(std::filesystem::create_directories(file(7))); // a folder where the file should be
    log_capture_begin();
    EXPECT_FALSE(r_lod_disk_save(7, {0, 0, 0}, record_.data(), record_.size()));
    EXPECT_TRUE(load(7, {0, 0, 0}).empty());
    EXPECT_FALSE(r_lod_disk_save(7, {0, 0, 0}, record_.data(), record_.size()));
    const std::string log = log_capture_end();
    const std::string line = "LOD disk cache '" + file(7) + "' unusable; persistence off for dim 7";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    // Three calls ran into the same obstacle. A second search from just behind the first hit shows
    // that only one of them wrote the line.
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "once";
    EXPECT_TRUE(r_lod_disk_save(6, {0, 0, 0}, record_.data(), record_.size())) << "other dimensions work";
}

// The record and the stop flag are shared by the workers and not changed by them. saved is written
// by one thread and read by the test only after the join.
struct DiskWorker {
    const Bytes *record;
    std::atomic<bool> *stop;
    uint32_t id;
    uint32_t saved;
};

void *disk_worker_run(void *arg) {
    auto *w = static_cast<DiskWorker *>(arg);
    for (uint32_t i = 0; !w->stop->load(); ++i) {
        // z is the worker's id, so no two workers write the same key, though they share the files
        // of dimensions 0 and 1. The pair of x and dimension repeats every ten turns.
        const chunk_pos_t pos{static_cast<int32_t>(i % 5), 0, static_cast<int32_t>(w->id)};
        const uint16_t dimension = static_cast<uint16_t>(i % 2);
        // The result counts as 0 or 1. Failure is expected while the store is closed, so a worker
        // just carries on; the same goes for loads that give null.
        w->saved += r_lod_disk_save(dimension, pos, w->record->data(), w->record->size());
        size_t size = 0;
        mem_free(r_lod_disk_load_alloc(dimension, pos, &size));
        lod_disk_entry_t entries[8];
        r_lod_disk_index_collect(dimension, {0, 0, 0}, 8, entries, 8);
    }
    return nullptr;
}

TEST_F(LodDisk, ClosingWaitsForTheCallsUnderWay) {
    ASSERT_TRUE(open());
    std::atomic<bool> stop{false};
    DiskWorker workers[3];
    thread_t *threads[3];
    for (uint32_t i = 0; i < 3; ++i) {
        workers[i] = {&record_, &stop, i, 0};
        threads[i] = thread_create(disk_worker_run, &workers[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    // Each round closes the store while calls may be running and opens it again a millisecond
    // later, so workers meet an open, a closing and a closed store.
    for (int round = 0; round < 20; ++round) {
        thread_sleep_ms(5);
        r_lod_disk_close();
        thread_sleep_ms(1);
        ASSERT_TRUE(open());
    }
    stop = true;
    for (thread_t *t : threads) {
        thread_join(t, nullptr);
    }
    EXPECT_GT(workers[0].saved + workers[1].saved + workers[2].saved, 0u);
    // Worker 0 saves exactly this key on its turns 0, 10, 20 and so on. Finding it intact shows
    // that the closings in between left the file readable.
    EXPECT_EQ(load(0, {0, 0, 0}), record_);
}

TEST(LodDiskPayload, StoredPayloadsDecodeOnlyToTheirRecordedSizeAndHash) {
    Bytes raw(3000);
    for (size_t i = 0; i < raw.size(); ++i) {
        // Runs of 100 equal bytes, so that the packed form is sure to differ in size from the raw
        // one.
        raw[i] = static_cast<uint8_t>(i / 100);
    }
    const uint64_t hash = reclog_hash(raw.data(), raw.size());
    uint64_t packed_size = 0;
    uint8_t *packed = net_compress_alloc(raw.data(), raw.size(), &packed_size);
    ASSERT_NE(packed, nullptr);
    const uint32_t n = static_cast<uint32_t>(raw.size());
    struct Case {
        const char *what;
        const void *stored;
        uint32_t stored_size;
        uint32_t raw_size;
        uint64_t hash;
        const char *why; // null: decodes
    };
    // No argument says whether a payload is compressed; the sizes tell. Equal sizes mean raw
    // bytes, anything else is decompressed, so 100 raw bytes with a recorded size of 3000 fail as
    // compressed data. The recorded size is also checked for its range, and a payload that decodes
    // must still match the hash.
    const Case cases[] = {
        {"raw", raw.data(), n, n, hash, nullptr},
        {"compressed", packed, static_cast<uint32_t>(packed_size), n, hash, nullptr},
        {"a wrong hash", raw.data(), n, n, hash ^ 1, "hash mismatch"},
        {"a raw size of 0", raw.data(), n, 0, hash, "raw size out of range"},
        {"a raw size past any record", packed, static_cast<uint32_t>(packed_size),
         static_cast<uint32_t>(LOD_RECORD_MAX + 1), hash, "raw size out of range"},
        {"a compressed payload of another size", packed, static_cast<uint32_t>(packed_size), n - 1, hash,
         "does not decompress"},
        {"garbage", raw.data(), 100, n, hash, "does not decompress"},
        {"nothing", nullptr, 0, n, hash, "empty payload"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *why = nullptr;
        log_capture_begin();
        // On success the buffer is the caller's; on failure the result is null and why names the
        // reason. The mem_free at the end of the loop serves both.
        uint8_t *out = r_lod_disk_payload_decode(c.stored, c.stored_size, c.raw_size, c.hash, &why);
        log_capture_end();
        if (c.why == nullptr) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(memcmp(out, raw.data(), raw.size()), 0);
        } else {
            EXPECT_EQ(out, nullptr);
            EXPECT_STREQ(why, c.why);
        }
        mem_free(out);
    }
    mem_free(packed);
}

// ---- the seed corpus and a short corpus run of the fuzz driver's paths -------------------------------------

// Content as the fuzz driver has it, so that block indices in the seeds match its registry.
class LodFuzzCorpus : public RenderFixture {
protected:
    void SetUp() override {
        // The content is written before the start that loads it, the models are baked before the
        // tables refer to them, and the cache comes last because putting a chunk needs those
        // tables.
        RenderFixture::SetUp();
        for (const auto &f : render_lod_fuzz_content()) {
            write(f.first, f.second);
        }
        start({folder()});
        bake();
        r_render_tables_set(blocks_.data(), static_cast<uint32_t>(blocks_.size()), nullptr, 0);
        cache_ = lod_cache_create(1ull << 30);
        ASSERT_NE(cache_, nullptr);
    }
    void TearDown() override {
        // The tables are cleared before the base class takes down the models they were set from.
        lod_cache_destroy(cache_);
        r_render_tables_set(nullptr, 0, nullptr, 0);
        RenderFixture::TearDown();
    }
    static cell_word_t f(const char *name, uint8_t phase = CELL_PHASE_SOLID) {
        return cell_word_make(block(name), 0, 0, 0, 0, phase);
    }
    // The seeds, written by the code's own writers: records, stored payloads, height summaries.
    std::vector<Bytes> seeds() {
        std::vector<Bytes> out;
        // Takes over the chunk, destroys it after the put, and adds two seeds: the plain record
        // behind mode byte 0 and its stored form behind mode byte 1. The position is read before
        // the chunk is destroyed, since the record is then fetched by it.
        auto add_chunk = [&](chunk_t *c) {
            EXPECT_TRUE(lod_cache_chunk_put(cache_, 0, c));
            chunk_pos_t pos;
            chunk_pos_get(&pos, c);
            chunk_destroy(c);
            const Bytes rec = record_of(cache_, 0, pos);
            Bytes seed{0};
            seed.insert(seed.end(), rec.begin(), rec.end());
            out.push_back(seed);
            // The same record as the disk stores it: raw size, hash, payload (compressed when that pays).
            uint64_t packed_size = 0;
            uint8_t *packed = net_compress_alloc(rec.data(), rec.size(), &packed_size);
            // Compression counts only when it is strictly smaller. A packed form of equal size
            // would be taken for raw bytes by the decoder, which goes by the sizes.
            const bool use = packed != nullptr && packed_size < rec.size();
            Bytes stored{1};
            const uint32_t raw = static_cast<uint32_t>(rec.size());
            const uint64_t hash = reclog_hash(rec.data(), rec.size());
            // The stored seed is the mode byte, 4 bytes of raw size, 8 bytes of hash, then the
            // payload. The numbers are copied as they lie in memory, so the seeds have the byte
            // order of the machine that writes them.
            stored.insert(stored.end(), reinterpret_cast<const uint8_t *>(&raw),
                          reinterpret_cast<const uint8_t *>(&raw) + 4);
            stored.insert(stored.end(), reinterpret_cast<const uint8_t *>(&hash),
                          reinterpret_cast<const uint8_t *>(&hash) + 8);
            if (use) {
                stored.insert(stored.end(), packed, packed + packed_size);
            } else {
                stored.insert(stored.end(), rec.begin(), rec.end());
            }
            mem_free(packed);
            out.push_back(stored);
        };
        chunk_t *uniform = chunk_create({0, 0, 0});
        EXPECT_TRUE(test_chunk_uniform(uniform, f("f:stone")));
        add_chunk(uniform);
        chunk_t *shore = chunk_create({1, 0, 0});
        EXPECT_TRUE(test_chunk_uniform(shore, f("f:air", CELL_PHASE_GAS)));
        for (int z = 0; z < 64; ++z) {
            for (int x = 0; x < 64; ++x) {
                // Heights run from 10 to 32, but the loop over y stops at 30, so the tallest
                // columns are cut there. At x 0, z 1 the height is 21: stone to 17, sand from 18
                // to 20, water at 21.
                const int h = 10 + (x * 5 + z * 11) % 23;
                for (int y = 0; y < 30; ++y) {
                    const cell_word_t w = y < h ? f((x + z) % 13 == 0 ? "f:glass" : (y < h - 3 ? "f:stone" : "f:sand"))
                                                : (y < 22 ? f("f:water", CELL_PHASE_LIQUID) : 0);
                    if (w != 0) {
                        chunk_block_set(shore, x, y, z, w);
                    }
                }
            }
        }
        add_chunk(shore);
        // Height summaries: 4 x 4 samples of ground under water, and one sample for a whole chunk.
        Bytes synthetic{2, 16};
        for (int i = 0; i < 16; ++i) {
            // The ground climbs from 10 to 55 past a water level of 30, so samples 0 to 6 are
            // under water and the rest stand above it. All heights fit into one byte, which is why
            // the upper three bytes are written as 0.
            const int32_t surface = 10 + 3 * i, second = 30;
            const uint16_t ground = block(i % 3 ? "f:sand" : "f:stone"), water = block("f:water");
            const uint8_t bytes[14] = {static_cast<uint8_t>(surface),
                                       0,
                                       0,
                                       0,
                                       static_cast<uint8_t>(ground),
                                       static_cast<uint8_t>(ground >> 8),
                                       0,
                                       static_cast<uint8_t>(second),
                                       0,
                                       0,
                                       0,
                                       static_cast<uint8_t>(water),
                                       static_cast<uint8_t>(water >> 8),
                                       1};
            synthetic.insert(synthetic.end(), bytes, bytes + 14);
        }
        out.push_back(synthetic);
        // A sample of 64 cells covers the chunk: stone up to 40, and a second layer of nothing but
        // zeros.
        out.push_back(Bytes{2, 64, 40, 0, 0, 0, static_cast<uint8_t>(block("f:stone")),
                            static_cast<uint8_t>(block("f:stone") >> 8), 0, 0, 0, 0, 0, 0, 0, 0});
        lod_cache_trim(cache_, 0, {0, 0, 0}, -1, nullptr, nullptr); // the driver starts from an empty cache
        return out;
    }
    lod_cache_t *cache_ = nullptr;
};

// With HOLMGAR_LOD_CORPUS_OUT naming a folder, writes the seeds there (to refresh the committed corpus).
TEST_F(LodFuzzCorpus, SeedsAreAcceptedAsWritten) {
    const std::vector<Bytes> all = seeds();
    const char *out = std::getenv("HOLMGAR_LOD_CORPUS_OUT");
    for (size_t i = 0; i < all.size(); ++i) {
        // A seed that is refused would make a poor start for mutation, as it would test the first
        // check and little else.
        EXPECT_EQ(render_lod_fuzz_one(cache_, all[i].data(), all[i].size()), RENDER_LOD_FUZZ_ACCEPTED) << i;
        if (out != nullptr) {
            char name[64];
            // The name holds the seed's index and its mode byte, so the stored form of the second
            // chunk becomes seed-003-1.
            snprintf(name, sizeof name, "/seed-%03zu-%u", i, all[i][0]);
            std::ofstream(std::string(out) + name, std::ios::binary)
                .write(reinterpret_cast<const char *>(all[i].data()), static_cast<std::streamsize>(all[i].size()));
        }
    }
    // The committed corpus holds the same seeds.
    size_t committed = 0;
    // Committed files are checked by acceptance and by number, so adding or dropping a seed above
    // means writing the folder anew. Their block ids must also still fit the content set up here.
    for (const auto &entry : std::filesystem::directory_iterator(test_source_path("tools/fuzz/corpus/render_lod"))) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(render_lod_fuzz_one(cache_, bytes.data(), bytes.size()), RENDER_LOD_FUZZ_ACCEPTED) << entry.path();
        ++committed;
    }
    EXPECT_EQ(committed, all.size());
}

TEST_F(LodFuzzCorpus, MutatedInputsAreRefusedOrHoldTogether) {
    const std::vector<Bytes> all = seeds();
    // A fixed starting state makes every run the same, so the round printed on a failure is enough
    // to find the input again.
    uint64_t state = 0x10D;
    auto next = [&state](size_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The higher bits are used, and a range of 0 is treated as 1 to avoid a division by zero.
        return static_cast<size_t>((state >> 33) % (n ? n : 1));
    };
    size_t accepted = 0, refused = 0;
    log_capture_begin();
    for (int round = 0; round < 600; ++round) {
        Bytes bytes = all[next(all.size())];
        switch (next(4)) {
        case 0: // flipped bytes anywhere past the mode
            for (size_t k = 1 + next(4); k > 0 && bytes.size() > 1; --k) {
                // The index starts at 1, so the mode byte stays and the input reaches the decoder
                // its seed was made for. The value is never 0, so each step does change its byte.
                bytes[1 + next(bytes.size() - 1)] ^= static_cast<uint8_t>(1 + next(255));
            }
            break;
        case 1: // a cut
            // Between 1 byte and the full length remain, so the mode byte survives here too.
            bytes.resize(1 + next(bytes.size()));
            break;
        case 2: // small values in the header and the first material, where counts and indices live
            // The values are 0, 63, 126, 189 and 252. In a plain record the 28 bytes behind the
            // mode cover the header and two materials.
            bytes[1 + next(std::min<size_t>(bytes.size() - 1, 28))] = static_cast<uint8_t>(next(5) * 63);
            break;
        default: // heights in the maps at the end
            // The four maps together take 4096 bytes at the end of a record. Values from 60 to 67
            // lie on both sides of 64, the greatest height allowed, so some inputs stay valid and
            // others do not.
            bytes[bytes.size() - 1 - next(std::min<size_t>(bytes.size() - 1, 4096))] =
                static_cast<uint8_t>(60 + next(8));
            break;
        }
        const render_lod_fuzz_result_t r = render_lod_fuzz_one(cache_, bytes.data(), bytes.size());
        // Accepting or refusing a mutated input is equally fine; only the broken result, where the
        // driver's own checks fail, ends the test.
        ASSERT_NE(r, RENDER_LOD_FUZZ_BROKEN) << round;
        (r == RENDER_LOD_FUZZ_ACCEPTED ? accepted : refused) += 1;
    }
    log_capture_end();
    // Both counts must move, otherwise the mutations would be too mild or too rough to exercise
    // both ways through the decoders.
    EXPECT_GT(accepted, 0u);
    EXPECT_GT(refused, 0u);
}

} // namespace
