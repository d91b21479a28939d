/*
 * Builds a small two-dimension world out of JSON assets, runs the world service on it with a fake
 * network, and gives tests ways to edit and read its chunks. SetUp only writes and loads the
 * content, so a test that needs the service calls service_start itself, which opens the world "w"
 * first. Helpers that touch a chunk store directly hold g_edit_mutex while they do so. TearDown
 * undoes whatever is still up, and two free functions turn chunks and chunk packets into plain
 * bytes for comparison.
 */
#include "server_world/world_fixture.h"

#include "console/console.h"
#include "content/blocks.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "net/compress.h"
#include "net/packet.h"
#include "support/chunk_uniform.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/worlds.h"

#include <cstring>

void WorldFixture::SetUp() {
    ContentFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // for here.
    if (HasFatalFailure()) {
        return;
    }
    fake_net_reset();
    write("t/blocks/stone.json", R"({"properties": {"density": 2600}})");
    write("t/blocks/air.json",
          R"({"properties": {"density": {"gas": 1.2}, "melting_point": 50, "boiling_point": 80}})");
    write("t/blocks/water.json",
          R"({"properties": {"density": 1000, "melting_point": 273.15, "boiling_point": 373.15}})");
    write("t/blocks/fume.json",
          R"({"properties": {"density": {"gas": 2.0}, "melting_point": 20, "boiling_point": 40}})");
    write("base/world/world.json", R"({"name": "Test", "seed": 7, "dimensions": ["base:world/dimensions/overworld",
                                       "base:world/dimensions/deep"]})");
    write("base/world/dimensions/overworld.json",
          R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air", "ambience": {"day_length": 1000, "year_length": 2},
              "pollution": {"increase": 2, "decay": 0.5, "threshold": 10},
              "greenhouse": {"base": 1, "increase": 3, "decay": 0.25}})");
    write("base/tags/blocks/pollution.json", R"({"values": ["t:fume"]})");
    write("base/tags/blocks/greenhouse_gas.json", R"({"values": ["t:fume", "t:water"]})");
    write("base/world/dimensions/deep.json", R"({"worldgen": "t:worldgen/flat", "empty_block": "t:air"})");
    // The last condition holds everywhere, so air takes what stone and water leave. With sea_level
    // 36 the fluid condition is true up to y = 35, the highest layer that can hold water.
    write("t/worldgen/flat.json", R"({
        "surface": {"level": 40, "sea_level": 36, "continental_amplitude": 6},
        "noise_pipeline": {"continentalness": {"frequency": 0.01}},
        "strata": {
            "solids": [{"condition": "depth > 0", "block": "t:stone"}],
            "fluids": [{"condition": "current_y < sea_level", "block": "t:water"}],
            "gases": [{"condition": "1", "block": "t:air"}]
        }
    })");
    // Runs after the default files are written, so a test can replace any of them by writing the
    // same path, and before start, so that its files are loaded with the rest.
    extra_assets();
    start({folder()});
    stone_ = blocks_id_get("t:stone");
    air_ = blocks_id_get("t:air");
    water_ = blocks_id_get("t:water");
    gas_ = blocks_id_get("t:fume");
    ASSERT_NE(stone_, 0);
    ASSERT_NE(air_, 0);
    ASSERT_NE(water_, 0);
    ASSERT_NE(gas_, 0);
}

void WorldFixture::TearDown() {
    // A test may have stopped the service itself, or never started it.
    if (service_running_) {
        service_stop();
    }
    // A pinned wind (Weather.forceWind, weather_service_wind_override) is the one climate value that opening a world
    // does not set again: the server pins it for the rest of its run. Cleared here, so that no later test's world
    // blows at the speed an earlier test pinned.
    for (uint32_t d = 0; d < DIMENSION_MAX; ++d) {
        climate_wind_override_set(d, nullptr);
    }
    // Also needed when the service is not running: service_start can open the world and then fail
    // to initialise the service, which leaves service_running_ false.
    worlds_shutdown();
    worlds_asset_source_set(nullptr);
    if (owns_console_) {
        console_shutdown();
        owns_console_ = false;
    }
    ContentFixture::TearDown();
}

// Opens the world "w", creating it only when the list lacks it, so service_restart comes back to
// the same world instead of a new one.
void WorldFixture::world_open() {
    world_service_assets_source_install();
    ASSERT_TRUE(worlds_init(worlds_dir().c_str(), 1));
    world_entry_t *entry = nullptr;
    for (world_entry_t **list = worlds_list(); list && *list; ++list) {
        if (strcmp((*list)->key, "w") == 0) {
            entry = *list;
        }
    }
    if (!entry) {
        ASSERT_TRUE(worlds_create("w", nullptr));
        // worlds_create does not hand back the entry, so the list is fetched and searched again.
        for (world_entry_t **list = worlds_list(); list && *list; ++list) {
            if (strcmp((*list)->key, "w") == 0) {
                entry = *list;
            }
        }
    }
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(worlds_open(entry));
}

// Returns what was logged while the world opened and the service started. A failure is recorded
// without ending the test, and service_running_ then stays false.
std::string WorldFixture::service_start() {
    // The world service runs its entity scripts in a console session.
    if (!console_get()) {
        EXPECT_NE(console_init(), nullptr);
        // Only a console created here is shut down in TearDown; one that already existed is left
        // alone.
        owns_console_ = console_get() != nullptr;
    }
    log_capture_begin();
    world_open();
    // world_open returns nothing, so its failed assertions are seen through HasFatalFailure, and
    // the service is then not initialised.
    bool ok = !HasFatalFailure() && world_service_init(worlds_get(), fake_net());
    std::string log = log_capture_end();
    EXPECT_TRUE(ok) << log;
    service_running_ = ok;
    return log;
}

void WorldFixture::service_stop() {
    // The service goes first because it was initialised with the worlds that the next call shuts
    // down.
    world_service_shutdown();
    worlds_shutdown();
    service_running_ = false;
}

std::string WorldFixture::service_restart() {
    service_stop();
    return service_start();
}

void WorldFixture::cell_set(uint16_t d, int32_t x, int32_t y, int32_t z, cell_word_t word) {
    thread_mutex_lock(&g_edit_mutex);
    world_dim_t *record = dim(d);
    bool ok = record && chunk_store_block_set(record->store, x, y, z, word);
    if (ok) {
        _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
    }
    thread_mutex_unlock(&g_edit_mutex);
    // Asserted after the unlock: a failing ASSERT returns at once and would leave the mutex
    // locked.
    ASSERT_TRUE(ok) << x << "," << y << "," << z;
}

// Gives an empty vector when the dimension or the chunk is not there.
std::vector<uint8_t> WorldFixture::chunk_bytes(uint16_t d, chunk_pos_t pos) {
    thread_mutex_lock(&g_edit_mutex);
    chunk_t *chunk = dim(d) ? chunk_store_get(dim(d)->store, pos) : nullptr;
    std::vector<uint8_t> bytes;
    if (chunk) {
        // The bytes are taken from a snapshot, so one is published first to include the edits made
        // up to now.
        chunk_snapshot_publish(chunk);
        chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
        bytes = chunk_serialise(chunk_snapshot_chunk_get(snapshot));
        chunk_snapshot_release(snapshot);
    }
    thread_mutex_unlock(&g_edit_mutex);
    return bytes;
}

// Replaces the chunk at pos with one filled with a single cell word. The dimension must exist, as
// dim(d) is used unchecked.
void WorldFixture::chunk_put_uniform(uint16_t d, chunk_pos_t pos, cell_word_t word) {
    chunk_t *chunk = chunk_create(pos);
    ASSERT_NE(chunk, nullptr);
    EXPECT_TRUE(test_chunk_uniform(chunk, word));
    thread_mutex_lock(&g_edit_mutex);
    chunk_store_remove(dim(d)->store, pos);
    chunk_t *stored = chunk_store_put(dim(d)->store, chunk);
    if (stored) {
        _dim_dirty_add(dim(d), pos);
    }
    thread_mutex_unlock(&g_edit_mutex);
    ASSERT_EQ(stored, chunk);
}

void WorldFixture::chunk_load(uint16_t d, chunk_pos_t pos) {
    ASSERT_NE(_dim_chunk_load(dim(d), pos), nullptr);
}

void WorldFixture::pool_wait() {
    thread_pool_wait(g_service.chunk_pool);
}

// ok is set only at the very end. When decompression fails, the position and sizes from the header
// are already filled in, so callers must look at ok first.
decoded_chunk_t chunk_data_decode(const std::vector<uint8_t> &body) {
    decoded_chunk_t out;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body.data(), body.size());
    packet_chunk_data_header_t header;
    if (!packet_chunk_data_header_read(&reader, &header)) {
        return out;
    }
    out.dim = header.dimension;
    out.pos = chunk_pos_t{header.x, header.y, header.z};
    out.raw_size = header.raw_size;
    // Reading the header moved the reader to the first payload byte; a header of 20 bytes in a
    // body of 120 would leave 100.
    const uint8_t *rest = body.data() + reader.position;
    uint64_t rest_size = body.size() - reader.position;
    // A raw size of 0 marks a payload that was sent uncompressed and is copied as it is.
    if (header.raw_size == 0) {
        out.bytes.assign(rest, rest + rest_size);
    } else {
        uint64_t size = 0;
        uint8_t *raw = net_decompress_alloc(rest, rest_size, header.raw_size, &size);
        if (!raw) {
            return out;
        }
        out.bytes.assign(raw, raw + size);
        mem_free(raw);
    }
    out.ok = true;
    return out;
}

std::vector<uint8_t> chunk_serialise(const chunk_t *chunk) {
    // Sized to the upper bound first, then cut down to what the writer really used.
    std::vector<uint8_t> bytes(chunk_serialized_bound(chunk));
    net_buffer_t writer;
    net_buffer_write_init(&writer, bytes.data(), bytes.size());
    EXPECT_TRUE(chunk_serialize(chunk, &writer));
    bytes.resize(writer.position);
    return bytes;
}
