// What the dropped-items fuzz driver (server_items_fuzz.cpp) does with one input, shared with the short corpus
// run in the server-world tests: the bytes are read as an "items.dat" file; every stack kept must be sound (an
// item, a count, an orientation below 24, offsets that are finite numbers in 0..1, no more records than the file
// declares), and the stacks kept, written again by the writer, must read back the same and write the same bytes.
//
// Item ids "t:item<n>" with n in 1..65535 are known (item index n); any other id is unknown and skipped.
#pragma once

#include "engine/platform/mem.h"
#include "server/items_dat.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

enum server_items_fuzz_result_t : int {
    SERVER_ITEMS_FUZZ_BROKEN = -1, // an invariant failed
    SERVER_ITEMS_FUZZ_REFUSED = 0, // not an items file of this version
    SERVER_ITEMS_FUZZ_ACCEPTED = 1,
};

namespace server_items_fuzz_detail {

inline uint16_t resolve(const char *id, void *) {
    if (strncmp(id, "t:item", 6) != 0 || id[6] < '1' || id[6] > '9') {
        return 0;
    }
    char *end = nullptr;
    unsigned long n = strtoul(id + 6, &end, 10);
    return *end == '\0' && n >= 1 && n <= 65535 ? static_cast<uint16_t>(n) : 0;
}

struct names_t {
    std::vector<std::string> ids;
};

inline const char *name(uint16_t item, void *user) {
    names_t *names = static_cast<names_t *>(user);
    if (item == 0) {
        return nullptr;
    }
    names->ids.push_back("t:item" + std::to_string(item));
    return names->ids.back().c_str();
}

inline bool add(const dropped_item_t *stack, void *user) {
    static_cast<std::vector<dropped_item_t> *>(user)->push_back(*stack);
    return true;
}

inline bool sound(const dropped_item_t &s) {
    auto unit = [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; };
    return s.item != 0 && s.count != 0 && s.orientation < 24 && unit(s.ox) && unit(s.oy) && unit(s.oz);
}

inline bool same(const std::vector<dropped_item_t> &a, const std::vector<dropped_item_t> &b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(dropped_item_t)) == 0);
}

// The stacks written and read back; false when writing fails or anything differs.
inline bool round_trip(const std::vector<dropped_item_t> &stacks, std::vector<uint8_t> *bytes_out) {
    names_t names;
    names.ids.reserve(stacks.size() + 1);
    uint8_t *bytes = nullptr;
    uint64_t size = 0;
    if (!items_dat_write(stacks.data(), stacks.size(), name, &names, &bytes, &size)) {
        return false;
    }
    std::vector<dropped_item_t> again;
    items_read_stats_t stats;
    items_dat_read(bytes, size, resolve, nullptr, add, &again, &stats);
    if (bytes_out) {
        bytes_out->assign(bytes, bytes + size);
    }
    mem_free(bytes);
    return !stats.bad_header && !stats.truncated && stats.unknown == 0 && stats.loaded == stacks.size() &&
           same(stacks, again);
}

} // namespace server_items_fuzz_detail

inline server_items_fuzz_result_t server_items_fuzz_one(const uint8_t *data, size_t size) {
    using namespace server_items_fuzz_detail;
    std::vector<dropped_item_t> stacks;
    items_read_stats_t stats;
    items_dat_read(data, size, resolve, nullptr, add, &stacks, &stats);
    if (stats.bad_header) {
        return stacks.empty() ? SERVER_ITEMS_FUZZ_REFUSED : SERVER_ITEMS_FUZZ_BROKEN;
    }
    if (stats.loaded != stacks.size() || static_cast<uint64_t>(stats.loaded) + stats.unknown > stats.declared) {
        return SERVER_ITEMS_FUZZ_BROKEN;
    }
    for (const dropped_item_t &stack : stacks) {
        if (!sound(stack)) {
            return SERVER_ITEMS_FUZZ_BROKEN;
        }
    }
    std::vector<uint8_t> first;
    std::vector<uint8_t> second;
    if (!round_trip(stacks, &first)) {
        return SERVER_ITEMS_FUZZ_BROKEN;
    }
    std::vector<dropped_item_t> again;
    items_dat_read(first.data(), first.size(), resolve, nullptr, add, &again, nullptr);
    if (!round_trip(again, &second) || first != second) {
        return SERVER_ITEMS_FUZZ_BROKEN;
    }
    return SERVER_ITEMS_FUZZ_ACCEPTED;
}
