// Brick visibility: which of a brick's six faces are connected through the open space inside it, for the
// renderer's cave culling.
//
// Not computed yet: every brick reports all face pairs connected, which culls nothing and so draws every
// brick in view.
#include "render/mesher_internal.h"

uint16_t mesher_brick_visibility(const mesher_ctx_t *ctx, uint32_t brick_index) {
    (void)ctx;
    (void)brick_index;
    return MESH_VISIBILITY_ALL;
}
