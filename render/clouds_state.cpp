// Clouds, CPU side: quality levels, target sizes, the history rules and the records the cloud passes push.
#include "render/renderer_atmosphere_internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// Quality 2 and above marches at half size with 128 steps; everything below, negative values
// included, at a quarter size with 96. Either output may be null.
void r_clouds_quality_settings(int32_t quality, uint32_t *out_divisor, uint32_t *out_steps) {
    const bool fancy = quality >= 2;
    if (out_divisor) {
        *out_divisor = fancy ? 2 : 4;
    }
    if (out_steps) {
        *out_steps = fancy ? 128 : 96;
    }
}

// Rounds up so that a partial block at the edge still gets a texel: 1921 wide with divisor 4 gives
// 480 + 1 = 481. Adding the remainder after the division cannot overflow, unlike adding to the
// width first. Divisor 0 counts as 1.
void r_clouds_target_size(uint32_t full_width, uint32_t full_height, uint32_t divisor, uint32_t *out_width,
                          uint32_t *out_height) {
    const uint32_t d = divisor ? divisor : 1;
    *out_width = full_width / d + (full_width % d != 0 ? 1 : 0);
    *out_height = full_height / d + (full_height % d != 0 ? 1 : 0);
}

// The wrap is done in double, because a float has too few digits to keep fractions of a second in
// a large millisecond count.
float r_clock_seconds(uint64_t now_ms) {
    return static_cast<float>(std::fmod(static_cast<double>(now_ms) / 1000.0, R_CLOCK_PERIOD));
}

// Clears out before testing the matrix, so after a false result the other fields are zero.
bool r_cloud_params_build(const r_cloud_params_input_t *input, r_cloud_params_t *out) {
    *out = {};
    if (!input->view_proj_rel || !r_mat4_inverse(input->view_proj_rel, out->inv_view_proj)) {
        return false;
    }
    memcpy(out->camera, input->camera, sizeof(out->camera));
    out->time = r_clock_seconds(input->now_ms);
    memcpy(out->sun, input->sun, sizeof(out->sun));
    out->day_factor = input->day_factor;
    memcpy(out->sun_color, input->sun_color, sizeof(out->sun_color));
    memcpy(out->cloud_color, input->cloud_color, sizeof(out->cloud_color));
    out->near_value = 0.1f;
    out->far_distance = input->far_plane;
    out->shader = input->shader;
    out->frame = input->frame;
    out->no_history = input->no_history ? 1u : 0u;
    return true;
}

// The first 27 floats (108 bytes) keep their places, slot 27 is zeroed, and the next three floats
// each move up by one slot.
void r_cloud_march_push_build(const r_cloud_params_t *params, r_cloud_march_push_t *out) {
    *out = {};
    float source[30]; // parameter bytes 0..119, all floats
    // Stops the build if a layout change would make the float copy run into the shader field.
    static_assert(sizeof(source) <= offsetof(r_cloud_params_t, shader));
    memcpy(source, params, sizeof(source));
    memcpy(out->values, source, 108);
    out->values[27] = 0.0f;       // 108
    out->values[28] = source[27]; // parameter 108 at 112
    out->values[29] = source[28]; // parameter 112 at 116
    out->values[30] = source[29]; // parameter 116 at 120
    out->values[31] = 0.0f;       // 124
}

void r_cloud_resolve_push_build(bool history_usable, r_cloud_push4_t *out) {
    out->values[0] = 0.1f;
    out->values[1] = history_usable ? 1.0f : 0.0f;
    out->values[2] = 0.0f;
    out->values[3] = 0.0f;
}

void r_cloud_composite_push_build(uint32_t divisor, const r_cloud_params_t *params, r_cloud_push4_t *out) {
    out->values[0] = static_cast<float>(divisor);
    out->values[1] = params->near_value;
    out->values[2] = params->far_distance;
    out->values[3] = 0.0f;
}

// Follows the sun's direction from the camera up to the cloud height. With the camera at y 64,
// clouds at 192 and sun (0.6, 0.8, 0), base is 128 and the shift in x is 128 × 0.6 / 0.8 = 96.
// Flooring to whole texels makes the origin move in texel steps instead of sliding with the
// camera.
void r_cloud_shadow_params_build(const float camera[3], const float sun[3], float cloud_height,
                                 r_cloud_shadow_params_t *out) {
    *out = {};
    const float base = std::max(0.0f, cloud_height - camera[1]);
    // The lower bound keeps the divisions finite when the sun is at or below the horizon.
    const float s = std::max(sun[1], 0.08f);
    out->origin_x = std::floor((base * sun[0] / s + camera[0] - 1536.0f) / R_CLOUD_SHADOW_TEXEL) * R_CLOUD_SHADOW_TEXEL;
    out->origin_z = std::floor((base * sun[2] / s + camera[2] - 1536.0f) / R_CLOUD_SHADOW_TEXEL) * R_CLOUD_SHADOW_TEXEL;
    out->texel = R_CLOUD_SHADOW_TEXEL;
    out->sun_x = sun[0] / s;
    out->sun_z = sun[2] / s;
    out->cloud_base = cloud_height;
}

r_clouds_decision_t r_clouds_decide(bool objects_exist, bool has_atmosphere, float coverage, bool map_valid,
                                    uint8_t map_max_coverage_byte, int32_t clouds_setting, float sun_height,
                                    bool cloud_shadows_setting, bool volumetric_active) {
    r_clouds_decision_t out = {};
    const bool some_cloud = coverage > 0.003f || (map_valid && map_max_coverage_byte > 0);
    out.considered = objects_exist && has_atmosphere && some_cloud;
    out.active = out.considered && clouds_setting > 0;
    // Shadows do not depend on clouds_setting, so they can be on while the clouds themselves are
    // not drawn.
    out.shadow = out.considered && sun_height > 0.012f && (cloud_shadows_setting || volumetric_active);
    return out;
}

// A divisor of 0 marks targets that were never made.
bool r_clouds_targets_stale(const r_clouds_history_t *history, uint32_t full_width, uint32_t full_height,
                            uint32_t divisor) {
    return history->divisor == 0 || history->full_width != full_width || history->full_height != full_height ||
           history->divisor != divisor;
}

void r_clouds_targets_made(r_clouds_history_t *history, uint32_t full_width, uint32_t full_height, uint32_t divisor) {
    history->full_width = full_width;
    history->full_height = full_height;
    history->divisor = divisor;
    r_clouds_target_size(full_width, full_height, divisor, &history->march_width, &history->march_height);
    // New targets hold no earlier frame, so the history must start over.
    history->valid = 0;
}

// History counts only from the directly preceding frame and a camera move under 64 units: a move
// of (40, 40, 0) gives 3200 and passes, (50, 50, 0) gives 5000 and fails.
bool r_clouds_history_usable(const r_clouds_history_t *history, const r_cloud_params_t *params) {
    if (params->no_history != 0 || !history->valid || params->frame != history->last_frame + 1) {
        return false;
    }
    float distance_sq = 0.0f;
    for (int i = 0; i < 3; ++i) {
        const float d = params->camera[i] - history->last_camera[i];
        distance_sq += d * d;
    }
    return distance_sq < 4096.0f;
}

// Call it after r_clouds_history_usable for the same frame; once last_frame equals the current
// frame, that test fails.
void r_clouds_history_commit(r_clouds_history_t *history, const r_cloud_params_t *params) {
    history->parity ^= 1u;
    history->valid = 1;
    history->last_frame = params->frame;
    memcpy(history->last_camera, params->camera, sizeof(history->last_camera));
}
