/*
 * Re-marks chunk meshes whose palette slot no longer matches the climate at their centre column.
 * The per-frame update compares the network's climate revision with the last one handled and, when
 * it moved, runs the comparison over the terrain's slots.
 */
#include "render/r_tint_follow.h"

#include "net/client.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"

namespace {

// The climate data revision the slots were last checked against.
uint64_t s_climate_revision = 0;

} // namespace

uint32_t r_tint_slots_follow(r_chunk_slot_t *slots, uint32_t count, r_tint_column_fn column) {
    uint32_t marked = 0;
    for (uint32_t i = 0; i < count; ++i) {
        r_chunk_slot_t &slot = slots[i];
        if (!slot.meshed && slot.idle) {
            continue;
        }
        // Samples the centre of a chunk 64 wide: pos.x = 2 gives 64 * 2.5 = 160.
        const uint32_t now = column(64.0 * (slot.pos.x + 0.5), 64.0 * (slot.pos.z + 0.5));
        if (now == slot.tint_slot) {
            continue;
        }
        slot.dirty = 1;
        slot.pending_bricks = 0;
        ++marked;
    }
    return marked;
}

void r_tint_climates_update(void) {
    client_network_t *network = client_network_get();
    if (!network) {
        return;
    }
    const uint64_t revision = client_network_climate_revision_get(network);
    // The stored value starts at 0, so revision 0 starts no pass.
    if (revision == s_climate_revision) {
        return;
    }
    s_climate_revision = revision;
    r_tint_slots_follow(g_r_terrain.slots, g_r_terrain.slot_count, r_tint_slot_column);
}
