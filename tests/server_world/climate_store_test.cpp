// Climate store: regions computed once from the climate map, kept in "climate.hmr" and read back unchanged
// when the map would choose differently; damaged records recomputed; memory-only without a file.
#include "server/climate_store.h"

#include "climate/climate_test_support.h"
#include "content/climates.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclog.h"
#include "server_world/climate_race.h"
#include "server_world/full_disk.h"
#include "server_world/notice_capture.h"
#include "world/worldgen.h"

#include <filesystem>
#include <memory>

namespace {

// Given to the record log whenever a test opens "climate.hmr" itself. It has to agree with what
// the store uses, since each side reads files that the other has written.
const uint8_t _TAG[4] = {0x43, 0x4C, 0x01, 0x20};

struct MapDeleter {
    void operator()(climate_map_t *map) const { climate_map_destroy(map); }
};
struct WorldgenDeleter {
    void operator()(worldgen_t *worldgen) const { worldgen_destroy(worldgen); }
};
// Destroying the store also ends its use of the file, so the tests reset this pointer before they
// open the file through _log_open.
struct StoreDeleter {
    void operator()(climate_store_t *store) const { climate_store_destroy(store); }
};
using MapPtr = std::unique_ptr<climate_map_t, MapDeleter>;
using StorePtr = std::unique_ptr<climate_store_t, StoreDeleter>;

// Opens the same file as the store, past the store's own code, so that records can be inspected or
// planted. The caller destroys the log.
reclog_t *_log_open(const std::string &folder) {
    reclog_options_t options = {};
    options.tag = _TAG;
    options.tag_length = sizeof(_TAG);
    return reclog_create((folder + "/climate.hmr").c_str(), &options);
}

// Returns a region's payload as it lies in the file, or an empty vector when there is no record. A
// null log is only an EXPECT because the fatal form cannot be used in a function that returns a
// value.
std::vector<uint8_t> _record(const std::string &folder, int32_t rx, int32_t rz) {
    reclog_t *log = _log_open(folder);
    EXPECT_NE(log, nullptr);
    // A region's key is its x, a zero and its z. Negative coordinates wrap to unsigned, so z = -3
    // is stored as 4294967293.
    uint32_t key[3] = {static_cast<uint32_t>(rx), 0, static_cast<uint32_t>(rz)};
    uint32_t size = 0;
    uint8_t *payload = static_cast<uint8_t *>(reclog_load_alloc(log, key, &size, nullptr));
    // Without a record the payload is null and the range is empty, whatever size holds.
    std::vector<uint8_t> out(payload, payload + (payload ? size : 0));
    mem_free(payload);
    reclog_destroy(log);
    return out;
}

// Saves a record as the store does, with the payload's hash unless another is given.
void _record_put(const std::string &folder, int32_t rx, int32_t rz, const std::vector<uint8_t> &payload,
                 uint64_t hash = 0) {
    reclog_t *log = _log_open(folder);
    ASSERT_NE(log, nullptr);
    uint32_t key[3] = {static_cast<uint32_t>(rx), 0, static_cast<uint32_t>(rz)};
    // Passing the hash of other bytes plants a record that looks as if its content had changed
    // after it was saved. A hash of 0 stands for "compute it", so 0 itself cannot be planted.
    ASSERT_TRUE(reclog_save(log, key, payload.data(), static_cast<uint32_t>(payload.size()),
                            hash ? hash : reclog_hash(payload.data(), payload.size()),
                            static_cast<uint32_t>(payload.size())));
    reclog_destroy(log);
}

} // namespace

// Sets up three climates and a noisy generator, and a folder for the store. Tests build maps over
// different climate lists and open the store again on the same folder, to tell what was read from
// the file from what a map would choose now.
class ClimateStore : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        // Hot takes the noise temperatures from 0 up and cold those down to 0, so a map of both
        // splits the world by the sign of the noise. Mild has no target and is used alone, where
        // each cell must be mild.
        write("x/climates/hot.json",
              R"({"noise_target": {"temperature": {"min": 0}}, "ambience": {"temperature": 10}})");
        write("x/climates/cold.json",
              R"({"noise_target": {"temperature": {"max": 0}}, "ambience": {"temperature": -9}})");
        write("x/climates/mild.json", R"({"ambience": {"temperature": 2}})");
        // The frequency is high enough for a single region to hold both hot and cold cells, which
        // StoredRegionsOutliveAChangedMap asserts.
        write("x/worldgen/noisy.json", R"({"noise_pipeline": {"temperature": {"frequency": 0.05}}})");
        start({folder()});
        worldgen_.reset(worldgen_create("x:worldgen/noisy", 11, 0));
        ASSERT_NE(worldgen_, nullptr);
        std::filesystem::create_directories(dir_.path() + "/dim");
    }
    void TearDown() override {
        // Members are destroyed only after TearDown, so without this reset the generator would
        // outlive the content that the base class takes down.
        worldgen_.reset();
        ContentFixture::TearDown();
    }
    // The maps differ only in their list of climates; generator and seed argument stay the same. A
    // difference between two maps therefore comes from the list.
    MapPtr map(const char *climates) {
        DimensionRecord record(std::string(R"({"ambience": {"climates": )") + climates + "}}");
        return MapPtr(climate_map_create(record.get(), worldgen_.get(), 99));
    }
    std::string folder_path() const { return dir_.path() + "/dim"; }
    StorePtr store() { return StorePtr(climate_store_create(folder_path().c_str())); }
    // Indices are looked up by id each time because a content reload may number the climates anew.
    static uint16_t index(const char *id) { return climates_id_get(intern_get(id)); }

    std::unique_ptr<worldgen_t, WorldgenDeleter> worldgen_;
    TempDir dir_;
};

TEST_F(ClimateStore, ARegionOfOneClimateIsOnePaletteEntryAndZeroCells) {
    MapPtr mild = map(R"(["x:climates/mild"])");
    StorePtr s = store();
    const uint16_t *cells = climate_store_region_get(s.get(), mild.get(), 2, -3);
    ASSERT_NE(cells, nullptr);
    for (uint32_t i = 0; i < CLIMATE_STORE_REGION_CELLS; ++i) {
        ASSERT_EQ(cells[i], index("x:climates/mild"));
    }
    s.reset();
    // The payload starts with the number of palette entries, then each entry as a two-byte length,
    // low byte first, and its characters. "x:climates/mild" has 15 characters, hence 1, 15, 0.
    std::vector<uint8_t> expected = {1, 15, 0};
    for (char c : std::string("x:climates/mild")) {
        expected.push_back(static_cast<uint8_t>(c));
    }
    // After the palette comes one byte per cell, an index into it. With a single entry each of
    // them is 0, and the payload is 1 + 2 + 15 + 1024 = 1042 bytes.
    expected.resize(expected.size() + CLIMATE_STORE_REGION_CELLS, 0);
    EXPECT_EQ(_record(folder_path(), 2, -3), expected);
}

TEST_F(ClimateStore, StoredRegionsOutliveAChangedMap) {
    MapPtr mixed = map(R"(["x:climates/hot", "x:climates/cold"])");
    std::vector<uint16_t> first;
    {
        // The scope closes this store, so the one opened later has nothing in memory and must read
        // the file.
        StorePtr s = store();
        const uint16_t *cells = climate_store_region_get(s.get(), mixed.get(), -1, -1);
        ASSERT_NE(cells, nullptr);
        // Copied because the cells belong to the store and go away with it.
        first.assign(cells, cells + CLIMATE_STORE_REGION_CELLS);
        // The region holds the map's choices; cell (-1, -1) is its last cell.
        for (int32_t j = 0; j < 32; ++j) {
            for (int32_t i = 0; i < 32; ++i) {
                // Cells lie row by row with x running fastest. Region -1 begins at cell -32, so
                // cell (-1, -1) is at 31 + 32 * 31 = 1023.
                ASSERT_EQ(first[i + 32 * j], climate_map_select(mixed.get(), -32 + i, -32 + j));
            }
        }
        EXPECT_EQ(climate_store_cell_get(s.get(), mixed.get(), -1, -1), first[31 + 32 * 31]);
        EXPECT_EQ(climate_store_region_get(s.get(), mixed.get(), -1, -1), cells) << "read once per run";
    }
    // A region of one climate would prove little, so the test insists on a mix before it compares
    // anything.
    size_t hot = std::count(first.begin(), first.end(), index("x:climates/hot"));
    ASSERT_GT(hot, 0u);
    ASSERT_LT(hot, first.size());

    // Another map now chooses differently; the stored region stands.
    MapPtr mild = map(R"(["x:climates/mild"])");
    StorePtr s = store();
    const uint16_t *cells = climate_store_region_get(s.get(), mild.get(), -1, -1);
    ASSERT_NE(cells, nullptr);
    EXPECT_EQ(std::vector<uint16_t>(cells, cells + CLIMATE_STORE_REGION_CELLS), first);
    EXPECT_EQ(climate_store_cell_get(s.get(), mild.get(), -1, -1), first[31 + 32 * 31]);
    // The offset blends the stored climates, not the new map's.
    for (int32_t x : {-1500, -1000, -400}) { // the blend stays inside region (-1, -1)
        // The expected value comes from the first map directly. The new map knows only mild, so
        // blending its choices would give mild's offset everywhere.
        EXPECT_FLOAT_EQ(climate_store_temperature_offset(s.get(), mild.get(), x, -1000),
                        climate_map_temperature_offset(mixed.get(), x, -1000))
            << x;
    }
}

TEST_F(ClimateStore, AClimateRemovedSinceReadsAsTheDefault) {
    MapPtr mixed = map(R"(["x:climates/hot", "x:climates/cold"])");
    std::vector<uint16_t> first;
    {
        StorePtr s = store();
        const uint16_t *cells = climate_store_region_get(s.get(), mixed.get(), 0, 0);
        ASSERT_NE(cells, nullptr);
        first.assign(cells, cells + CLIMATE_STORE_REGION_CELLS);
    }
    // Taken before the removal, because cold has no index afterwards. The index of hot is looked
    // up again after the reload, since first still holds the old numbers.
    uint16_t cold = index("x:climates/cold");
    remove("x/climates/cold.json");
    reload();
    uint16_t hot = index("x:climates/hot");
    StorePtr s = store();
    const uint16_t *cells = climate_store_region_get(s.get(), mixed.get(), 0, 0);
    ASSERT_NE(cells, nullptr);
    for (uint32_t i = 0; i < CLIMATE_STORE_REGION_CELLS; ++i) {
        // Records keep climate ids and not indices, so hot is found under its present number. An
        // id that no longer exists becomes 0, the default climate.
        ASSERT_EQ(cells[i], first[i] == cold ? 0 : hot) << i;
    }
}

// A record that does not decode (cut short, or bytes changed under its whole header, which still parse) is kept
// aside whole as "climate.hmr.damaged.N", told in one line, and replaced by a freshly computed region.
TEST_F(ClimateStore, DamagedRecordsAreKeptAsideToldAndComputedAgain) {
    // Catches the notices that the store raises; the tests compare the complete lines, so wording,
    // byte counts and file names all matter.
    NoticeCapture notices;
    MapPtr mild = map(R"(["x:climates/mild"])");
    std::vector<uint8_t> whole = {1, 15, 0};
    for (char c : std::string("x:climates/mild")) {
        whole.push_back(static_cast<uint8_t>(c));
    }
    whole.resize(whole.size() + CLIMATE_STORE_REGION_CELLS, 0);
    struct Case {
        std::vector<uint8_t> payload;
        bool hash_of_other; // saved with the hash of the whole record above (its bytes changed since)
        const char *why;
    };
    // The changed byte is a cell and not part of the palette, so the record still parses. Only the
    // hash of the whole record, saved with it, shows the damage.
    std::vector<uint8_t> changed = whole;
    changed[changed.size() - 5] = 0xFF; // a cell past the palette: it would read as the default climate
    // 1006 bytes in all, fewer than the 1024 that the cells alone take, so the payload cannot be
    // read as a region.
    std::vector<uint8_t> few_cells(1 + 2 + 3 + 1000, 0);
    few_cells[1] = 3;
    // The first two cases carry the correct hash of their own bytes and must be refused for their
    // layout. The first promises a 40-character entry with only two characters after it.
    const Case cases[] = {
        {{1, 40, 0, 'x', ':'}, false, "it does not read as a climate region"}, // palette entry runs past the end
        {few_cells, false, "it does not read as a climate region"},
        {changed, true, "its bytes differ from those saved"},
    };
    const std::string path = folder_path() + "/climate.hmr";
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts with a new log, but the files set aside stay, so their numbers go on
        // from 1 to 3 and n follows them.
        std::filesystem::remove(path);
        _record_put(folder_path(), 5, 5, c.payload, c.hash_of_other ? reclog_hash(whole.data(), whole.size()) : 0);
        StorePtr s = store();
        // Cleared after the store is open, so that only the notice from reading the region is
        // compared.
        notices.clear();
        log_capture_begin();
        const uint16_t *cells = climate_store_region_get(s.get(), mild.get(), 5, 5);
        log_capture_end();
        ASSERT_NE(cells, nullptr);
        // This is the cell that the third case damaged. Mild here means that the region was
        // computed and not taken from the record.
        EXPECT_EQ(cells[CLIMATE_STORE_REGION_CELLS - 5], index("x:climates/mild"));
        const std::string side = path + ".damaged." + std::to_string(++n);
        EXPECT_EQ(notices.lines(),
                  std::vector<std::string>{"Damaged file '" + path +
                                           "': the record of climate region (5, 5) does not decode (" + c.why +
                                           "); its " + std::to_string(32 + c.payload.size()) + " bytes kept as '" +
                                           side + "'; computing the region again"});
        std::string held = test_read_text(side);
        // The file set aside holds the 32-byte record header and then the payload, 37 bytes for
        // the first case. The size is fatal because substr(32) throws on anything shorter than 32.
        ASSERT_EQ(held.size(), 32 + c.payload.size());
        EXPECT_EQ(held.substr(32), std::string(c.payload.begin(), c.payload.end()));
        s.reset();
        std::vector<uint8_t> record = _record(folder_path(), 5, 5);
        EXPECT_EQ(record, whole) << "the record was replaced";
    }
    // A compaction (at open, once superseded bytes outweigh the live ones) checks the records nobody read: the
    // damaged one is kept aside and told, and not carried.
    std::filesystem::remove(path);
    {
        reclog_t *log = _log_open(folder_path());
        ASSERT_NE(log, nullptr);
        uint32_t five[3] = {5, 0, 5};
        uint32_t six[3] = {6, 0, 6};
        const uint32_t size = static_cast<uint32_t>(whole.size());
        const uint64_t hash = reclog_hash(whole.data(), whole.size());
        // Region 6 is the damaged one: changed bytes under the hash of the whole record. No code
        // asks for this region before the compaction meets it.
        ASSERT_TRUE(reclog_save(log, six, changed.data(), size, hash, size));
        // Saving region 5 four times leaves three superseded copies against two live records,
        // enough for the compaction to run when the store opens the file.
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(reclog_save(log, five, whole.data(), size, hash, size));
        }
        reclog_destroy(log);
    }
    notices.clear();
    log_capture_begin();
    // Opening alone must raise the notice; no region is requested. That is why its text says the
    // region is computed when it is next needed, and not at once.
    StorePtr compacted = store();
    log_capture_end();
    const std::string side = path + ".damaged." + std::to_string(++n);
    EXPECT_EQ(notices.lines(),
              std::vector<std::string>{"Damaged file '" + path +
                                       "': the record of climate region (6, 6) does not decode (its bytes differ from "
                                       "those saved); its " +
                                       std::to_string(32 + changed.size()) + " bytes kept as '" + side +
                                       "'; computing the region again when it is next needed"});
    EXPECT_EQ(test_read_text(side).substr(32), std::string(changed.begin(), changed.end()));
    compacted.reset();
    EXPECT_TRUE(_record(folder_path(), 6, 6).empty()) << "not carried";
    EXPECT_EQ(_record(folder_path(), 5, 5), whole);

    // Palette indices past the palette and bytes after the cells are tolerated.
    std::vector<uint8_t> loose = {1, 15, 0};
    for (char c : std::string("x:climates/mild")) {
        loose.push_back(static_cast<uint8_t>(c));
    }
    loose.resize(loose.size() + CLIMATE_STORE_REGION_CELLS, 0);
    // Byte 3 + 15 + 7 = 25 is cell 7, and 9 is past the palette's single entry. Unlike the changed
    // record above, this one is saved with the hash of its own bytes, so it counts as undamaged.
    loose[3 + 15 + 7] = 9;
    loose.push_back(0xEE);
    std::filesystem::remove(folder_path() + "/climate.hmr");
    _record_put(folder_path(), 1, 1, loose);
    StorePtr s = store();
    const uint16_t *cells = climate_store_region_get(s.get(), mild.get(), 1, 1);
    ASSERT_NE(cells, nullptr);
    // The bad index gives the default climate for that one cell, while its neighbour keeps the
    // stored one.
    EXPECT_EQ(cells[7], 0);
    EXPECT_EQ(cells[8], index("x:climates/mild"));
}

TEST_F(ClimateStore, WithoutItsFileTheStoreStillAnswers) {
    MapPtr mixed = map(R"(["x:climates/hot", "x:climates/cold"])");
    // A regular file where the folder should be: "climate.hmr" cannot be made inside it.
    std::string blocked = dir_.path() + "/not_a_folder";
    ASSERT_TRUE(test_write_text(blocked, "x"));
    log_capture_begin();
    StorePtr s(climate_store_create(blocked.c_str()));
    std::string log = log_capture_end();
    ASSERT_NE(s, nullptr);
    EXPECT_NE(log.find("Could not open '" + blocked + "/climate.hmr'; climate cells run without persistence"),
              std::string::npos)
        << log;
    // With no file to read, the answers must be those of the map itself, for single cells as well
    // as for the blended offset.
    EXPECT_EQ(climate_store_cell_get(s.get(), mixed.get(), 40, -40), climate_map_select(mixed.get(), 40, -40));
    EXPECT_FLOAT_EQ(climate_store_temperature_offset(s.get(), mixed.get(), 300, 77),
                    climate_map_temperature_offset(mixed.get(), 300, 77));
    // A null folder gives no store, unlike a folder that cannot be used. Calls with a null store
    // or map answer null or 0, and destroying null does nothing.
    EXPECT_EQ(climate_store_create(nullptr), nullptr);
    EXPECT_EQ(climate_store_region_get(s.get(), nullptr, 0, 0), nullptr);
    EXPECT_EQ(climate_store_region_get(nullptr, mixed.get(), 0, 0), nullptr);
    EXPECT_EQ(climate_store_temperature_offset(s.get(), nullptr, 0, 0), 0.0f);
    climate_store_destroy(nullptr);
}

namespace {

// One for each thread, so the threads write the pointers they got without a lock. The main thread
// reads them only after joining.
struct _race_t {
    climate_store_t *store;
    climate_map_t *map;
    const uint16_t *seen[8];
};

void *_race_thread(void *user) {
    _race_t *race = static_cast<_race_t *>(user);
    // Eight regions, x from -4 to 3, visited in the same order by all threads to make them meet on
    // the same missing region.
    for (int32_t r = 0; r < 8; ++r) {
        race->seen[r] = climate_store_region_get(race->store, race->map, r - 4, 3);
    }
    return nullptr;
}

} // namespace

TEST_F(ClimateStore, ThreadsMissingTheSameRegionGetOneCopy) {
    MapPtr mixed = map(R"(["x:climates/hot", "x:climates/cold"])");
    StorePtr s = store();
    _race_t races[4];
    thread_t *threads[4];
    for (int i = 0; i < 4; ++i) {
        races[i] = _race_t{s.get(), mixed.get(), {}};
        threads[i] = thread_create(_race_thread, &races[i]);
        ASSERT_NE(threads[i], nullptr);
    }
    for (thread_t *thread : threads) {
        thread_join(thread, nullptr);
    }
    for (int r = 0; r < 8; ++r) {
        const uint16_t *kept = climate_store_region_get(s.get(), mixed.get(), r - 4, 3);
        for (const _race_t &race : races) {
            // Compares addresses and not content: a thread that computed a region too late must
            // drop its copy and return the one the store kept, since callers hold on to the
            // pointer.
            EXPECT_EQ(race.seen[r], kept) << r;
        }
    }
}

// The store's file is held to the bound the record log keeps at open while the server runs: copies of a region saved
// by threads that missed it together are compacted away once they outgrow it, and not before.
TEST_F(ClimateStore, CopiesOfARegionAreCompactedAwayOnceTheyOutgrowTheFilesBound) {
    MapPtr mild = map(R"(["x:climates/mild"])");
    StorePtr s = store();
    const std::string path = folder_path() + "/climate.hmr";
    // The size of one whole record in the file: the log's header, then the 1042 payload bytes of a
    // region with mild as its only palette entry.
    const uint64_t record = RECLOG_RECORD_HEADER_SIZE + 1 + 2 + 15 + CLIMATE_STORE_REGION_CELLS;
    ASSERT_NE(climate_store_region_get(s.get(), mild.get(), 0, 0), nullptr);
    // Both threads are held at their write until the other arrives, so two records of region 1 are
    // certain. Together with region 0 that makes the three records counted next, after the file's
    // first 32 bytes.
    ASSERT_TRUE(climate_region_race(s.get(), mild.get(), 1, 0, 2));
    // Two regions live, one copy superseded: at the bound, not past it.
    ASSERT_EQ(std::filesystem::file_size(path), 32 + 3 * record);
    EXPECT_FALSE(climate_store_compact_if_due(s.get()));
    EXPECT_EQ(std::filesystem::file_size(path), 32 + 3 * record);

    // Three regions live, five copies superseded: past it.
    ASSERT_TRUE(climate_region_race(s.get(), mild.get(), 2, 0, 5));
    // Five more records for region 2 make 8. Live are regions 0, 1 and 2, so 8 - 3 = 5 are
    // superseded.
    ASSERT_EQ(std::filesystem::file_size(path), 32 + 8 * record);
    EXPECT_TRUE(climate_store_compact_if_due(s.get()));
    EXPECT_EQ(std::filesystem::file_size(path), 32 + 3 * record);
    // Just after a compaction nothing is superseded, so the next call must find nothing to do.
    EXPECT_FALSE(climate_store_compact_if_due(s.get()));
    s.reset();
    for (int32_t rx = 0; rx < 3; ++rx) {
        EXPECT_EQ(_record(folder_path(), rx, 0).size(), record - RECLOG_RECORD_HEADER_SIZE) << rx;
    }
}

// Regions computed while the file takes no writes (a full disk made it read-only) are kept in memory and written once
// a compaction brings the file back: not before the log's retry is due, not while the disk is still full, and then
// every one of them, as the store computed it.
TEST_F(ClimateStore, RegionsTheFileCouldNotTakeAreSavedOnceItComesBack) {
    MapPtr mixed = map(R"(["x:climates/hot", "x:climates/cold"])");
    FullDisk disk;
    NoticeCapture notices;
    StorePtr s = store();
    // Saved while the disk still has room, so the file holds a good record before it stops taking
    // writes.
    ASSERT_NE(climate_store_region_get(s.get(), mixed.get(), 0, 0), nullptr);
    disk.full = true;
    std::vector<std::vector<uint16_t>> computed;
    for (int32_t rx = 1; rx <= 2; ++rx) {
        const uint16_t *cells = climate_store_region_get(s.get(), mixed.get(), rx, 0);
        ASSERT_NE(cells, nullptr) << rx;
        // Copied now, because the store is destroyed before the saved records are compared with
        // these cells.
        computed.emplace_back(cells, cells + CLIMATE_STORE_REGION_CELLS);
    }
    const std::string path = folder_path() + "/climate.hmr";
    // Taken after both regions failed to be saved; the try on the full disk below must leave the
    // file at this size.
    const uint64_t size = std::filesystem::file_size(path);

    EXPECT_FALSE(climate_store_compact_if_due(s.get())) << "the retry is not due yet";
    // Makes the retry due, so the next refusal can come only from the disk. That failed try starts
    // a new wait, which is why the time is moved on once more after the disk has room.
    disk.retry_time();
    EXPECT_FALSE(climate_store_compact_if_due(s.get())) << "the disk is still full";
    EXPECT_EQ(std::filesystem::file_size(path), size);
    disk.full = false;
    EXPECT_FALSE(climate_store_compact_if_due(s.get())) << "spaced from the try that could not be done";
    disk.retry_time();
    notices.clear();
    EXPECT_TRUE(climate_store_compact_if_due(s.get()));
    EXPECT_EQ(notices.lines(), std::vector<std::string>{
                                   "'" + path + "' is written again: changes to its climate regions are saved again"});
    s.reset();
    for (int32_t rx = 1; rx <= 2; ++rx) {
        std::vector<uint16_t> cells(CLIMATE_STORE_REGION_CELLS);
        const std::vector<uint8_t> record = _record(folder_path(), rx, 0);
        // Decodes with the store's own reader, which turns palette ids back into climate indices,
        // so the result can be compared directly with the cells computed while the disk was full.
        ASSERT_TRUE(climate_store_payload_read(record.data(), record.size(), cells.data())) << rx;
        EXPECT_EQ(cells, computed[static_cast<size_t>(rx - 1)]) << rx;
    }
}
