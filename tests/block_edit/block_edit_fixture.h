// Shared fixture of the block edit tests: a small block set read from asset files (strata blocks, a replaceable
// one, modeled ones with and without "base:floodable", gases, shapes of 4, 8 and 16 units) and a chunk store
// with one chunk at the origin full of air, the dimension's empty block, in the gas phase.
#pragma once

#include "world/block_edit_internal.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include "support/content_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A slot column as (block, phase) pairs, bottom up.
using Column = std::vector<std::pair<uint16_t, uint8_t>>;

class BlockEditEnv : public ContentFixture {
protected:
    void SetUp() override;
    void TearDown() override;

    // A plain cell word: block, fill (0 full), phase.
    static cell_word_t word(uint16_t block, uint8_t fill = 0, uint8_t phase = CELL_PHASE_SOLID) {
        return cell_word_make(block, 0, 0, 0, fill, phase);
    }
    cell_word_t air_word() const { return word(air_, 0, CELL_PHASE_GAS); }

    // Sets the cell's word and strata (none when the list is empty) and drops its gases.
    void cell(int32_t x, int32_t y, int32_t z, cell_word_t w, const std::vector<cell_stratum_t> &strata = {});
    // Sets the cell's gas entries (gas phase) and flags.
    void gas(int32_t x, int32_t y, int32_t z, const std::vector<std::pair<uint16_t, uint16_t>> &entries,
             uint8_t flags = 0);
    // Sum of the cell's gas-phase amounts; -1 when the cell has no gas record.
    int32_t gas_total(int32_t x, int32_t y, int32_t z);
    // Fills the six neighbours of the cell with the word.
    void surround(int32_t x, int32_t y, int32_t z, cell_word_t w);

    Column column(int32_t x, int32_t y, int32_t z);
    // A column from runs of (count, block, phase); the rest free (block 0).
    static Column runs(const std::vector<std::tuple<int, uint16_t, uint8_t>> &list);
    std::vector<cell_stratum_t> strata(int32_t x, int32_t y, int32_t z);

    // Everything that describes a cell, to show that a failed edit left it as it was.
    struct CellState {
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        bool has_gas;
        cell_gas_t gas;
        bool operator==(const CellState &o) const;
    };
    CellState state(int32_t x, int32_t y, int32_t z);

    chunk_store_t *store_ = nullptr;
    chunk_t *chunk_ = nullptr;
    uint16_t air_ = 0, stone_ = 0, sand_ = 0, gravel_ = 0, water_ = 0, grass_ = 0;
    uint16_t torch_ = 0, lamp_ = 0, steam_ = 0, smoke_ = 0;
    uint8_t quarter_ = 0, slab_ = 0, full_ = 0;
};

std::ostream &operator<<(std::ostream &os, const cell_stratum_t &s);
bool operator==(const cell_stratum_t &a, const cell_stratum_t &b);
