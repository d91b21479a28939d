// The render session's tables read by meshing workers, published with release stores so that a worker that
// sees a count also sees the table it belongs to.
#include "render/render_tables.h"

#include "render/model_bake.h"

#include <atomic>

namespace {

std::atomic<const model_baked_t *> g_models{nullptr};
std::atomic<uint32_t> g_model_count{0};
std::atomic<const int8_t *> g_fire{nullptr};
std::atomic<uint32_t> g_fire_count{0};

} // namespace

void r_render_tables_set(const model_baked_t *block_models, uint32_t model_count, const int8_t *fire_materials,
                         uint32_t fire_count) {
    // Counts drop to zero before the pointers change; a worker that loads a zero count indexes
    // neither table.
    g_model_count.store(0, std::memory_order_release);
    g_fire_count.store(0, std::memory_order_release);
    g_models.store(block_models, std::memory_order_release);
    g_fire.store(fire_materials, std::memory_order_release);
    // A null table gets count 0 whatever the caller passed.
    g_model_count.store(block_models != nullptr ? model_count : 0, std::memory_order_release);
    g_fire_count.store(fire_materials != nullptr ? fire_count : 0, std::memory_order_release);
}

bool r_block_model_empty(uint32_t block_index) {
    // Loaded before the pointer, the reverse of the order in the setter, so a newly published
    // count brings its table with it.
    const uint32_t count = g_model_count.load(std::memory_order_acquire);
    const model_baked_t *models = g_models.load(std::memory_order_acquire);
    // Without a table no block is reported empty, whereas an index past the end of a table is.
    if (models == nullptr) {
        return false;
    }
    if (block_index >= count) {
        return true;
    }
    return models[block_index].renderable == 0;
}

int32_t r_fire_material_get(uint32_t block_index) {
    const uint32_t count = g_fire_count.load(std::memory_order_acquire);
    const int8_t *fire = g_fire.load(std::memory_order_acquire);
    if (fire == nullptr || block_index >= count) {
        return -1;
    }
    const int32_t slot = fire[block_index];
    // Entries outside 0 to 31 give -1, the same answer as a missing table: 31 is returned, 32 is
    // not.
    return slot >= 0 && slot < 32 ? slot : -1;
}
