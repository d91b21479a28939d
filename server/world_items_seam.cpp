// Stand-ins for the world service's dropped items until the world tick's item module lands: no stacks, and
// every spawn and removal refused.
#include "server/world_items_seam.h"

uint32_t world_service_item_spawn_sync(uint16_t, int32_t, int32_t, int32_t, const char *, uint32_t) {
    return 0;
}

bool world_service_item_remove_sync(uint16_t, uint32_t) {
    return false;
}

uint64_t world_service_items_get(uint16_t, dropped_item_t *, uint64_t) {
    return 0;
}

uint64_t world_service_items_near(uint16_t, int32_t, int32_t, int32_t, int32_t, dropped_item_t *, uint64_t) {
    return 0;
}
