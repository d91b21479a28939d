// Chunks of one kind of cell for test scenes, stored the way the world generator stores a uniform chunk.
#pragma once

#include "world/chunk.h"

// Gives every cell of the chunk the word without strata (a one-entry palette, no cell index); false when the
// chunk refuses it.
inline bool test_chunk_uniform(chunk_t *chunk, cell_word_t word) {
    cell_desc_t desc{};
    desc.word = word;
    return chunk_cells_replace(chunk, &desc, 1, nullptr);
}
