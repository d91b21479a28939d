// Shared set-up of the world service tests: the real engine services and content registries over a small
// asset folder of the test's own (blocks, a world template with two dimensions, a flat worldgen), a worlds
// folder in a temporary directory with one world made from the template, and the networking double.
#pragma once

#include "server/world_service.h"
#include "server/world_service_internal.h"
#include "server_world/fake_server_network.h"
#include "support/content_fixture.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

class WorldFixture : public ContentFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes the test content (blocks, world template, dimensions, worldgen) into the asset folder; a test
    // suite may add files in extra_assets.
    virtual void extra_assets() {}
    // Creates (when missing) and opens the world "w" under the worlds folder.
    void world_open();
    // world_open, then world_service_init; the service's start-up log is captured and returned.
    std::string service_start();
    // world_service_shutdown and worlds_shutdown.
    void service_stop();
    // service_stop and service_start again on the same folder.
    std::string service_restart();

    // The worlds folder: under the test's temporary folder unless worlds_dir_ names another.
    std::string worlds_dir() const { return worlds_dir_.empty() ? tmp_.file("worlds") : worlds_dir_; }
    std::string dim_dir(const std::string &name) const { return worlds_dir() + "/w/dimensions/" + name; }
    world_dim_t *dim(uint16_t n) { return _dim_get(n); }

    // Sets a cell's word under the world lock and marks its chunk dirty (the chunk must be loaded).
    void cell_set(uint16_t d, int32_t x, int32_t y, int32_t z, cell_word_t word);
    // The serialisation of the chunk's current snapshot (empty when it is not loaded).
    std::vector<uint8_t> chunk_bytes(uint16_t d, chunk_pos_t pos);
    // Puts a new chunk whose every cell holds the word into the store (under the world lock) and marks it dirty.
    void chunk_put_uniform(uint16_t d, chunk_pos_t pos, cell_word_t word);
    // Loads the chunk into the dimension's store, as a pool task would.
    void chunk_load(uint16_t d, chunk_pos_t pos);
    // Waits until the chunk pool has no task queued or running.
    void pool_wait();

    uint16_t stone_ = 0;
    uint16_t air_ = 0;
    uint16_t water_ = 0;
    uint16_t gas_ = 0;
    TempDir tmp_;
    std::string worlds_dir_;
    bool service_running_ = false;
    bool owns_console_ = false; // service_start started the console, TearDown stops it
};

// The decoded CHUNK_DATA frame: header fields and the chunk's serialisation (decompressed).
struct decoded_chunk_t {
    uint16_t dim = 0;
    chunk_pos_t pos{};
    uint32_t raw_size = 0;
    std::vector<uint8_t> bytes;
    bool ok = false;
};
decoded_chunk_t chunk_data_decode(const std::vector<uint8_t> &body);
// The serialisation of a chunk (or snapshot view).
std::vector<uint8_t> chunk_serialise(const chunk_t *chunk);
