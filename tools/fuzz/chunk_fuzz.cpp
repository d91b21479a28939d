// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/chunk_fuzz; run with e.g.
//   build-fuzz/chunk_fuzz -max_total_time=60
// By hand, from the repository root, against the instrumented core library that `make fuzz` builds:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. tools/fuzz/chunk_fuzz.cpp
//     build-fuzz/libholmgar_core.a $(pkg-config --libs luajit libzstd) -lpthread -ldl -o chunk_fuzz
//
// Feeds arbitrary bytes to the chunk format reader, with the built-in block-entity types registered so that
// container payloads go through their own reader. A refused chunk must leave nothing behind (the leak checker
// watches); an accepted one must write within its size bound, read back, and write the same bytes again, also
// from a snapshot of it. The packed cell index is read and written once more with the scalar kernels, which must
// agree with the vector ones byte for byte.
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "fuzz_support.h"
#include "world/chunk.h"
#include "world/chunk_internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace {

char g_log_folder[] = "/tmp/chunk-fuzz-XXXXXX";

// Written into one buffer kept for the whole run, grown to the largest bound seen and never cleared: zeroing a
// bound of up to half a megabyte for each of the writes of an input cost more than the writes themselves.
std::vector<uint8_t> _write(const chunk_t *chunk) {
    static std::vector<uint8_t> buffer;
    const uint64_t bound = chunk_serialized_bound(chunk);
    if (buffer.size() < bound) {
        buffer.resize(bound);
    }
    net_buffer_t writer;
    net_buffer_write_init(&writer, buffer.data(), bound);
    if (!chunk_serialize(chunk, &writer)) {
        fprintf(stderr, "an accepted chunk did not write within its bound\n");
        abort();
    }
    return std::vector<uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(writer.position));
}

// Seeds: chunks written by the chunk writer itself, from empty to one with every kind of side record.
void _seeds_write(const char *folder) {
    chunk_t *chunk = chunk_create({0, 0, 0});
    std::vector<uint8_t> bytes = _write(chunk);
    fuzz_seed_write(folder, "empty", bytes.data(), bytes.size());
    for (int32_t y = 0; y < 8; ++y) {
        for (int32_t z = 0; z < CHUNK_SIZE; z += 3) {
            for (int32_t x = 0; x < CHUNK_SIZE; x += 5) {
                chunk_block_set(chunk, x, y, z, cell_word_make(1, 0, 0, 0, 0, 0));
            }
        }
    }
    bytes = _write(chunk);
    fuzz_seed_write(folder, "terrain", bytes.data(), bytes.size());

    const cell_stratum_t layers[] = {{50, 100, 0}, {51, 180, 1}};
    chunk_strata_set(chunk, 70, layers, 2);
    chunk_dynamics_wake(chunk, 71, 2.5f, -1.0f, 3);
    chunk_dynamics_set_wet(chunk, 72, 5);
    const cell_gas_entry_t gases[] = {{60, 300, 2, 0}, {61, 9000, 2, 0}};
    chunk_gas_set(chunk, 73, gases, 2);
    chunk_block_entity_t raw{};
    raw.cell_index = 74;
    raw.type_id = intern_get("other:mod_chest");
    raw.raw_size = 5;
    raw.payload = mem_alloc(5);
    memcpy(raw.payload, "\x09\x08\x07\x06\x05", 5);
    raw.awake = 1;
    chunk_block_entity_put(chunk, &raw);
    bytes = _write(chunk);
    fuzz_seed_write(folder, "side_records", bytes.data(), bytes.size());
    chunk_destroy(chunk);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (!intern_init() || !mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz") ||
        !events_init() || !registries_init()) {
        abort();
    }
    atexit([] {
        registries_shutdown(nullptr);
        events_shutdown();
        logger_shutdown();
        intern_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, data, size);
    chunk_t *chunk = chunk_deserialize_alloc(&reader, {1, -2, 3});
    if (chunk == nullptr) {
        return 0;
    }
    std::vector<uint8_t> first = _write(chunk);

    // The same input through the scalar index kernels: the same chunk, written the same way by either.
    chunk_index_isa_set(CHUNK_INDEX_SCALAR);
    net_buffer_read_init(&reader, data, size);
    chunk_t *scalar = chunk_deserialize_alloc(&reader, {1, -2, 3});
    if (scalar == nullptr || _write(scalar) != first || _write(chunk) != first) {
        fprintf(stderr, "the scalar index kernels disagree with the vector ones\n");
        abort();
    }
    chunk_index_isa_set(chunk_index_isa_best());
    if (_write(scalar) != first) {
        fprintf(stderr, "a chunk read by the scalar kernels writes different bytes with the vector ones\n");
        abort();
    }
    chunk_destroy(scalar);

    net_buffer_read_init(&reader, first.data(), first.size());
    chunk_t *again = chunk_deserialize_alloc(&reader, {1, -2, 3});
    if (again == nullptr || net_buffer_remaining_get(&reader) != 0) {
        fprintf(stderr, "a written chunk did not read back whole\n");
        abort();
    }
    if (_write(again) != first) {
        fprintf(stderr, "a chunk read back wrote different bytes\n");
        abort();
    }
    chunk_destroy(again);

    if (!chunk_snapshot_publish(chunk)) {
        abort();
    }
    chunk_snapshot_t *snapshot = chunk_snapshot_acquire(chunk);
    chunk_destroy(chunk);
    if (_write(chunk_snapshot_chunk_get(snapshot)) != first) {
        fprintf(stderr, "a snapshot wrote different bytes than its chunk\n");
        abort();
    }
    chunk_snapshot_release(snapshot);
    return 0;
}
