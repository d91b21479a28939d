// Shared pieces of the chunk store tests: the process-wide modules a chunk needs (interned strings, the event
// bus, the registries with the block-entity types), a block-entity type whose live payloads are counted, and a
// way to tell which chunk object is which (a chunk marked with a tag entity).
#pragma once

#include "world/chunk.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

// Payloads of "test:tag" alive right now.
extern std::atomic<int> g_tag_live;

class ChunkStoreEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A "test:tag" entity record at the cell with a new counted payload holding the value.
    chunk_block_entity_t tag_entity(uint32_t cell, uint32_t value) const;
    // A new chunk at the position carrying a tag entity of the value at cell 0, so that destroying it shows
    // in g_tag_live and tag_of tells it from other chunks.
    chunk_t *tagged_chunk(chunk_pos_t pos, uint32_t value) const;
    // The value of the chunk's tag entity; 0 when it has none.
    static uint32_t tag_of(chunk_t *chunk);

    uint16_t tag_index_ = 0;
    const char *tag_id_ = nullptr;
};
