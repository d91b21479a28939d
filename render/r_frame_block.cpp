// The atmosphere's fields of the frame uniform block (see r_frame_block.h).
#include "render/r_frame_block.h"

#include "render/renderer_atmosphere_internal.h"
#include "render/renderer_internal.h"

#include <cstring>

namespace {

// Copies the float's four bytes, so the byte block needs no float alignment; offset + 4 must stay
// within the block.
void _put(uint8_t *block, uint32_t offset, float v) {
    memcpy(block + offset, &v, 4);
}

} // namespace

void _frame_block_clouds(uint8_t block[R_FRAME_BLOCK_BYTES], const r_frame_clouds_in_t *in) {
    const bool atmosphere = in->atmosphere;
    // A recorded map counts only while the atmosphere runs, so a leftover shadow_drawn cannot
    // switch the map fields on.
    const bool map = atmosphere && in->shadow_drawn;
    _put(block, 0x080, atmosphere ? in->wind[0] : 0.0f);
    _put(block, 0x084, atmosphere ? in->wind[1] : 0.0f);
    _put(block, 0x088, atmosphere ? in->wind_phase : 0.0f);
    // With cloud_shadows off, a drawn map still gets its corner and inverse width below; this
    // switch alone stays 0.
    _put(block, 0x09C, map && in->cloud_shadows ? 1.0f : 0.0f);
    _put(block, 0x0A0, atmosphere ? in->drift[0] : 0.0f);
    _put(block, 0x0A4, atmosphere ? in->drift[1] : 0.0f);
    _put(block, 0x0C0, map ? in->shadow_origin[0] : 0.0f);
    _put(block, 0x0C4, map ? in->shadow_origin[1] : 0.0f);
    // A point 768 blocks from the corner lands at 768 / 3072 = 0.25 of the map.
    _put(block, 0x0C8, map ? R_CLOUD_SHADOW_INV_WIDTH : 0.0f);
    _put(block, 0x0CC, map ? 1.0f : 0.0f);
    _put(block, 0x0F8, atmosphere ? r_cloud_darkening(in->coverage, in->dimension_coverage) : 1.0f);
}

float _camera_surface_depth_of(const r_atmos_session_t *atmos) {
    return atmos && atmos->active && atmos->cover.depth_valid ? atmos->cover.depth : 0.0f;
}

bool _shadow_buried_session(const r_atmos_session_t *atmos, uint8_t cast_buried, int32_t volumetric_level) {
    const bool active = atmos && atmos->active;
    // A null or stopped session counts as open sky (openness 1) at depth 0, which leaves the
    // decision to the remaining inputs.
    return _shadow_buried_flag(cast_buried, volumetric_level, active ? atmos->wx.sky.openness : 1.0f,
                               _camera_surface_depth_of(atmos));
}
