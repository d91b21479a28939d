// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_climate_payload_fuzz.
//
// Feeds arbitrary bytes to the decoder of one region record of a dimension's "climate.hmr" as the record's
// payload (the record log around it has a driver of its own, reclog_fuzz). A payload it takes must give
// climate indices that the store's own writing of the region gives back unchanged.
#include "engine/platform/mem.h"
#include "fuzz_support.h"
#include "server/climate_store.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The payload of a region as the store writes it: one palette entry per distinct id.
std::string _payload(const char *const *ids, uint32_t count, uint8_t (*cell_entry)(uint32_t)) {
    std::string bytes(1, static_cast<char>(count));
    for (uint32_t i = 0; i < count; ++i) {
        size_t length = strlen(ids[i]);
        bytes.push_back(static_cast<char>(length & 0xFF));
        bytes.push_back(static_cast<char>(length >> 8));
        bytes.append(ids[i], length);
    }
    for (uint32_t c = 0; c < CLIMATE_STORE_REGION_CELLS; ++c) {
        bytes.push_back(static_cast<char>(cell_entry(c)));
    }
    return bytes;
}

void _seeds_write(const char *folder) {
    uint16_t cells[CLIMATE_STORE_REGION_CELLS] = {};
    uint64_t size = 0;
    uint8_t *written = climate_store_payload_write_alloc(cells, &size);
    if (!written) {
        abort();
    }
    fuzz_seed_write(folder, "written_default", written, size);
    mem_free(written);
    const char *const ids[] = {"base:climates/temperate", "base:climates/desert", "", "x:climates/cold"};
    fuzz_seed_write(folder, "four_ids", _payload(ids, 4, [](uint32_t c) { return static_cast<uint8_t>(c % 4); }));
    fuzz_seed_write(folder, "index_past_palette",
                    _payload(ids, 2, [](uint32_t c) { return static_cast<uint8_t>(c % 7); }));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *folder = fuzz_seed_folder()) {
        _seeds_write(folder);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint16_t cells[CLIMATE_STORE_REGION_CELLS];
    if (!climate_store_payload_read(data, size, cells)) {
        return 0;
    }
    uint64_t written_size = 0;
    uint8_t *written = climate_store_payload_write_alloc(cells, &written_size);
    if (!written) {
        abort();
    }
    uint16_t again[CLIMATE_STORE_REGION_CELLS];
    bool read_back = climate_store_payload_read(written, written_size, again);
    mem_free(written);
    if (!read_back || memcmp(cells, again, sizeof(cells)) != 0) {
        fprintf(stderr, "a region written by the store does not read back the same\n");
        abort();
    }
    return 0;
}
