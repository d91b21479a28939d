// World service: stand-ins for the block-entity side of the service (keeping entities in step with their
// blocks, multiblocks, the entity script VM) until it is built. Each does nothing: a cell's block entity is
// left as it is, no multiblock forms and no entity script runs. This file goes when the real operations land.
#include "server/world_service_internal.h"

void _block_entity_sync(world_dim_t *, int32_t, int32_t, int32_t) {}

void _block_entity_changed(world_dim_t *record, int32_t x, int32_t y, int32_t z) {
    _dim_dirty_add(record, chunk_pos_from_cell(x, y, z));
}

void _multiblock_flag_set(world_dim_t *, int32_t, int32_t, int32_t, bool, bool) {}

bool _multiblock_try_form(world_dim_t *, int32_t, int32_t, int32_t, char *reason, uint64_t reason_size) {
    if (reason && reason_size) {
        reason[0] = '\0';
    }
    return false;
}

bool entity_vm_init(void) {
    return true;
}

void entity_vm_shutdown(void) {}

void entity_vm_scripts_run_if_dirty(void) {}
