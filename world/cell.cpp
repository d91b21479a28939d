/*
 * Compares chunk positions byte by byte and cell descriptors field by field, so that unused strata
 * never affect equality.
 */
#include "world/cell.h"

#include <cstring>

bool chunk_pos_equal(const chunk_pos_t *a, const chunk_pos_t *b) {
    // Valid because the three coordinates fill the 12 bytes without padding.
    return std::memcmp(a, b, sizeof(chunk_pos_t)) == 0;
}

bool cell_desc_equal(const cell_desc_t *a, const cell_desc_t *b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    // Equal counts let a's count bound both lists below.
    if (a->word != b->word || a->strata_count != b->strata_count) {
        return false;
    }
    // Entries past the count are left over from earlier contents and carry no meaning.
    uint32_t count = a->strata_count < CELL_STRATA_MAX ? a->strata_count : CELL_STRATA_MAX;
    for (uint32_t i = 0; i < count; ++i) {
        const cell_stratum_t &sa = a->strata[i];
        const cell_stratum_t &sb = b->strata[i];
        if (sa.block != sb.block || sa.top != sb.top || sa.phase != sb.phase) {
            return false;
        }
    }
    return true;
}
