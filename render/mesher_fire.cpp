// Flames: the open boxes drawn over burning cells and above the master cell of a lit formed multiblock, in the
// stream of the fire material the renderer gives the burning block.
//
// Not drawn yet: both emitters accept their cell and draw nothing; the cell loop already calls them where
// flames belong (the multiblock flame before a cell's gases, the cell's fire after its strata).
#include "render/mesher_internal.h"

bool mesher_emit_cell_fire(const mesher_ctx_t *ctx, const mesher_cell_t *cell, mesh_brick_t *brick) {
    (void)ctx;
    (void)cell;
    (void)brick;
    return true;
}

bool mesher_emit_multiblock_flame(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, mesh_brick_t *brick) {
    (void)ctx;
    (void)x;
    (void)y;
    (void)z;
    (void)brick;
    return true;
}
