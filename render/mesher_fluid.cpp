// Liquids and gases: liquid cells with sloped surfaces, liquid flowing into open cells, gas-phase cells, the
// gases mixed into a cell's free space, and liquid and gas strata.
//
// Not drawn yet: every emitter here accepts its cell and draws nothing, so the rest of the mesher already
// calls them in the places and order where their quads belong.
#include "render/mesher_internal.h"

bool mesher_emit_fluid_cell(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                            bool skip_top, mesh_brick_t *brick) {
    (void)ctx;
    (void)light;
    (void)cell;
    (void)skip_top;
    (void)brick;
    return true;
}

bool mesher_emit_gas_cell(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                          mesh_brick_t *brick) {
    (void)ctx;
    (void)light;
    (void)cell;
    (void)brick;
    return true;
}

bool mesher_emit_mixed_gases(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                             const cell_gas_t *gas, mesh_brick_t *brick) {
    (void)ctx;
    (void)light;
    (void)cell;
    (void)gas;
    (void)brick;
    return true;
}

bool mesher_emit_flood(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                       mesh_brick_t *brick) {
    (void)ctx;
    (void)light;
    (void)cell;
    (void)brick;
    return true;
}

bool mesher_emit_fluid_stratum(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                               uint32_t stratum, float bottom, float top, mesh_brick_t *brick) {
    (void)ctx;
    (void)light;
    (void)cell;
    (void)stratum;
    (void)bottom;
    (void)top;
    (void)brick;
    return true;
}
