// Shared helpers of the chunk tests: a deterministic random source, the process-wide modules a chunk needs
// (interned strings, the event bus, the registries with the block-entity types) and two block-entity types of
// the tests' own whose payload destruction is counted, plus helpers to write, read and compare chunks.
#pragma once

#include "world/chunk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// SplitMix64: small, fast and the same on every machine.
struct SplitMix64 {
    uint64_t state;
    explicit SplitMix64(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

// Payload of the test types: one u32 value.
struct TestBox {
    uint32_t value;
};

// "test:box" (with a tick callback) and "test:idle" (without one). Their payload is the u32 value; a payload of
// another size, or the value 0xDEAD, is refused by deserialize. While test_box_fail_serialize is set, serialize
// returns false.
extern int g_test_box_live;
extern bool g_test_box_fail_serialize;
constexpr uint32_t TEST_BOX_REFUSED = 0xDEAD;

class ChunkEnv : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A new payload of the test types, counted in g_test_box_live.
    static void *box(uint32_t value);
    // An entity of "test:box" (awake) or "test:idle" at the cell with a payload of the value.
    chunk_block_entity_t box_entity(uint32_t cell, uint32_t value, bool idle = false) const;
    // An entity of a type that is not registered, with a raw payload copied from bytes.
    static chunk_block_entity_t raw_entity(uint32_t cell, const char *type_id, const std::vector<uint8_t> &bytes);

    uint16_t box_index_ = 0;
    uint16_t idle_index_ = 0;
    const char *box_id_ = nullptr;
    const char *idle_id_ = nullptr;
};

// The chunk in format 14 (checks that the bound holds).
std::vector<uint8_t> chunk_bytes(const chunk_t *chunk);
// Reads a chunk from bytes; also reports whether the reader consumed everything.
chunk_t *chunk_from_bytes(const std::vector<uint8_t> &bytes, chunk_pos_t pos = {0, 0, 0}, bool *all_read = nullptr);
// Compares every cell's descriptor, the dynamics (the fields the format carries), gases and block entities.
void expect_chunks_equal(const chunk_t *a, const chunk_t *b);
// Checks the stored invariants of every gas record and of the dynamics array and its awake counts.
void expect_side_invariants(const chunk_t *chunk);
