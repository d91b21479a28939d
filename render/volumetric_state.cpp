// Volumetric light, CPU side: the medium record of a dimension, the quality table, target sizes, the march
// distance, the 4 × 4 inverse and the march push block.
#include "render/renderer_atmosphere_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Turns a dimension's medium record and the frame's camera, sun and shadow range into the numbers
// that drive the shaft passes. r_volumetric_plan ties the helpers together: it turns away a frame
// that would show no light, then picks the quality row, inverts the view projection, limits the
// march and fills the push block. Target size, blur push, level and the active test stand apart
// from the plan. Nothing here keeps state between calls; results leave through return values and
// out pointers.
void r_volumetric_record_default(r_volumetric_record_t *out) {
    *out = {};
    out->color[0] = 1.0f;
    out->color[1] = 0.96f;
    out->color[2] = 0.88f;
    out->density = 0.0f;
    out->anisotropy = 0.72f;
    out->distance = 80.0f;
    out->intensity = 1.0f;
}

// Off is not a row here: 0, like any value besides 1 and 2, falls through to the last and most
// expensive row. Level 0 therefore has to be stopped earlier, as r_volumetric_active does.
r_volumetric_quality_t r_volumetric_quality(int32_t quality) {
    if (quality == 1) {
        return r_volumetric_quality_t{12, 4, 1};
    }
    if (quality == 2) {
        return r_volumetric_quality_t{24, 2, 1};
    }
    return r_volumetric_quality_t{40, 2, 2};
}

void r_volumetric_target_size(uint32_t full_width, uint32_t full_height, uint32_t divisor, uint32_t *out_width,
                              uint32_t *out_height) {
    // A divisor of 0 counts as 1, which avoids a division by zero. Division rounds down and a side
    // stays at least 1, since an image cannot have a zero extent: 1921 / 2 gives 960, and 3 with
    // divisor 4 gives 1.
    const uint32_t d = divisor ? divisor : 1;
    *out_width = full_width < d ? 1 : full_width / d;
    *out_height = full_height < d ? 1 : full_height / d;
}

float r_volumetric_march_distance(float medium_distance, float shadow_range) {
    float d = medium_distance;
    // The march stops at 92 % of the shadow range, short of where the shadow data ends: a medium
    // distance of 80 with range 64 becomes 58.88, with range 192 it stays 80. A range so small
    // that the product is 1 or less sets no limit at all.
    if (0.92f * shadow_range > 1.0f) {
        d = std::min(d, 0.92f * shadow_range);
    }
    return d;
}

// Distances 0 and 1 both give 128, and 2 or more gives 192, before the coverage factor scales the
// result: distance 2 with coverage 0.5 gives 96.
float r_volumetric_shadow_range(int32_t render_distance, float shadow_coverage) {
    float range = 192.0f;
    if (render_distance <= 0) {
        range = 128.0f;
    } else if (render_distance <= 2) {
        range = static_cast<float>(render_distance + 1) * 64.0f;
    }
    return range * shadow_coverage;
}

// Builds the adjugate and divides it by the determinant. The input is copied before anything is
// written, so m and out may be the same array; on false, out is untouched.
bool r_mat4_inverse(const float m[16], float out[16]) {
    // cofactors of the column-major matrix, in double precision
    double a[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = m[i];
    }
    double inv[16];
    inv[0] = a[5] * a[10] * a[15] - a[5] * a[11] * a[14] - a[9] * a[6] * a[15] + a[9] * a[7] * a[14] +
             a[13] * a[6] * a[11] - a[13] * a[7] * a[10];
    inv[4] = -a[4] * a[10] * a[15] + a[4] * a[11] * a[14] + a[8] * a[6] * a[15] - a[8] * a[7] * a[14] -
             a[12] * a[6] * a[11] + a[12] * a[7] * a[10];
    inv[8] = a[4] * a[9] * a[15] - a[4] * a[11] * a[13] - a[8] * a[5] * a[15] + a[8] * a[7] * a[13] +
             a[12] * a[5] * a[11] - a[12] * a[7] * a[9];
    inv[12] = -a[4] * a[9] * a[14] + a[4] * a[10] * a[13] + a[8] * a[5] * a[14] - a[8] * a[6] * a[13] -
              a[12] * a[5] * a[10] + a[12] * a[6] * a[9];
    inv[1] = -a[1] * a[10] * a[15] + a[1] * a[11] * a[14] + a[9] * a[2] * a[15] - a[9] * a[3] * a[14] -
             a[13] * a[2] * a[11] + a[13] * a[3] * a[10];
    inv[5] = a[0] * a[10] * a[15] - a[0] * a[11] * a[14] - a[8] * a[2] * a[15] + a[8] * a[3] * a[14] +
             a[12] * a[2] * a[11] - a[12] * a[3] * a[10];
    inv[9] = -a[0] * a[9] * a[15] + a[0] * a[11] * a[13] + a[8] * a[1] * a[15] - a[8] * a[3] * a[13] -
             a[12] * a[1] * a[11] + a[12] * a[3] * a[9];
    inv[13] = a[0] * a[9] * a[14] - a[0] * a[10] * a[13] - a[8] * a[1] * a[14] + a[8] * a[2] * a[13] +
              a[12] * a[1] * a[10] - a[12] * a[2] * a[9];
    inv[2] = a[1] * a[6] * a[15] - a[1] * a[7] * a[14] - a[5] * a[2] * a[15] + a[5] * a[3] * a[14] +
             a[13] * a[2] * a[7] - a[13] * a[3] * a[6];
    inv[6] = -a[0] * a[6] * a[15] + a[0] * a[7] * a[14] + a[4] * a[2] * a[15] - a[4] * a[3] * a[14] -
             a[12] * a[2] * a[7] + a[12] * a[3] * a[6];
    inv[10] = a[0] * a[5] * a[15] - a[0] * a[7] * a[13] - a[4] * a[1] * a[15] + a[4] * a[3] * a[13] +
              a[12] * a[1] * a[7] - a[12] * a[3] * a[5];
    inv[14] = -a[0] * a[5] * a[14] + a[0] * a[6] * a[13] + a[4] * a[1] * a[14] - a[4] * a[2] * a[13] -
              a[12] * a[1] * a[6] + a[12] * a[2] * a[5];
    inv[3] = -a[1] * a[6] * a[11] + a[1] * a[7] * a[10] + a[5] * a[2] * a[11] - a[5] * a[3] * a[10] -
             a[9] * a[2] * a[7] + a[9] * a[3] * a[6];
    inv[7] = a[0] * a[6] * a[11] - a[0] * a[7] * a[10] - a[4] * a[2] * a[11] + a[4] * a[3] * a[10] +
             a[8] * a[2] * a[7] - a[8] * a[3] * a[6];
    inv[11] = -a[0] * a[5] * a[11] + a[0] * a[7] * a[9] + a[4] * a[1] * a[11] - a[4] * a[3] * a[9] -
              a[8] * a[1] * a[7] + a[8] * a[3] * a[5];
    inv[15] = a[0] * a[5] * a[10] - a[0] * a[6] * a[9] - a[4] * a[1] * a[10] + a[4] * a[2] * a[9] + a[8] * a[1] * a[6] -
              a[8] * a[2] * a[5];
    // Reuses four finished cofactors, so the determinant costs only one more dot product.
    const double determinant = a[0] * inv[0] + a[1] * inv[4] + a[2] * inv[8] + a[3] * inv[12];
    // The negated comparison also rejects a NaN determinant, which a plain "less than" test would
    // let through.
    if (!(std::fabs(determinant) > 1e-12)) {
        return false;
    }
    const double scale = 1.0 / determinant;
    for (int i = 0; i < 16; ++i) {
        out[i] = static_cast<float>(inv[i] * scale);
    }
    return true;
}

// False means there is nothing to draw. The plan may be partly filled by then, because quality and
// the inverse are written before the later checks, so out counts only on true.
bool r_volumetric_plan(const r_volumetric_params_t *params, const float view_proj[16], const float sun[3],
                       float sun_strength, float shadow_range, int32_t quality, r_volumetric_plan_t *out) {
    *out = {};
    // Written as negated "greater than" so that NaN fails like zero and negative values do.
    if (!(params->density > 0.0f) || !(params->intensity > 0.0f) || !(sun_strength > 0.0f)) {
        return false;
    }
    out->quality = r_volumetric_quality(quality);
    r_volumetric_push_t &push = out->push;
    if (!r_mat4_inverse(view_proj, push.inv_view_proj)) {
        return false;
    }
    out->march_distance = r_volumetric_march_distance(params->distance, shadow_range);
    if (out->march_distance < 1.0f) {
        return false;
    }
    memcpy(push.sun, sun, sizeof(push.sun));
    push.sun_strength = sun_strength;
    memcpy(push.color, params->color, sizeof(push.color));
    push.density = params->density;
    push.anisotropy = params->anisotropy;
    push.distance = out->march_distance;
    push.steps = static_cast<float>(out->quality.steps);
    push.intensity = params->intensity * params->user_intensity;
    // The fade value is three quarters of the shortened march, not of the medium's own distance: a
    // march of 80 gives 60.
    push.fade = out->march_distance * 0.75f;
    push.aureole = params->aureole;
    push.horizon = params->horizon;
    push.horizon_lobe = params->horizon_lobe;
    return true;
}

// Gives the step of one texel along a single axis: a horizontal pass over 960 pixels gets (1/960,
// 0). A zero size counts as 1 to avoid dividing by zero.
void r_volumetric_blur_push(bool vertical, uint32_t width, uint32_t height, float out[4]) {
    out[0] = vertical ? 0.0f : 1.0f / static_cast<float>(std::max<uint32_t>(width, 1));
    out[1] = vertical ? 1.0f / static_cast<float>(std::max<uint32_t>(height, 1)) : 0.0f;
    out[2] = 0.0f;
    out[3] = 0.0f;
}

// Fullbright or a missing object overrides the setting; otherwise it is clamped, so 7 becomes 3
// and -1 becomes 0.
int32_t r_volumetric_level(int32_t setting, bool object_exists, bool fullbright) {
    if (!object_exists || fullbright) {
        return 0;
    }
    return std::clamp(setting, 0, 3);
}

// A density that eases towards zero by fractions lingers at tiny values, so the threshold ends the
// effect without waiting for an exact zero.
bool r_volumetric_active(int32_t level, bool shadows_drawn, float density_current) {
    return level != 0 && shadows_drawn && density_current > 0.0001f;
}
