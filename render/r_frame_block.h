// Fields of the frame uniform block that come from the atmosphere: the clouds' wind, drift and darkening and the
// cloud shadow map the terrain shaders sample, and the surface depth behind the buried-shadow rule.
//
// The prepass (render/renderer_draw.cpp) writes the whole 368-byte block; the functions here fill their fields
// from plain inputs, so that each rule can be checked without a GPU. Main thread only.
#pragma once

#include "render/renderer_terrain_internal.h"

#include <cstdint>

struct r_atmos_session_t;

// Inverse width in blocks of the cloud shadow map (512 texels of 6 blocks).
constexpr float R_CLOUD_SHADOW_INV_WIDTH = 1.0f / 3072.0f;

struct r_frame_clouds_in_t {
    bool atmosphere;          // the session's atmosphere runs (without it every cloud field keeps its neutral value)
    float wind[2];            // cloud wind x, z in blocks per second
    float wind_phase;         // radians, 0..2π
    float drift[2];           // cloud drift x, z in blocks
    float coverage;           // current cloud coverage
    float dimension_coverage; // the dimension's own cloud coverage
    bool shadow_drawn;        // the cloud shadow map was recorded this frame
    bool cloud_shadows;       // "graphics.cloud_shadows"
    float shadow_origin[2];   // world x, z of the map's corner
};

// Writes the cloud fields: wind (0x080), wind phase (0x088), cloud shadows on (0x09C), drift (0x0A0), the map's
// corner (0x0C0) and its inverse width with the drawn flag (0x0C8), and the cloud darkening (0x0F8). Without a
// drawn map the map fields stay 0 and the terrain samples no cloud shadow; without an atmosphere the darkening is
// 1 (nothing darkened).
void _frame_block_clouds(uint8_t block[R_FRAME_BLOCK_BYTES], const r_frame_clouds_in_t *in);

// How far the camera is below the terrain surface in blocks, as the atmosphere last measured it from the camera's
// chunk column; 0 while the atmosphere does not run or has not measured yet.
float _camera_surface_depth_of(const r_atmos_session_t *atmos);

// The buried-geometry flag of the far shadow cascade for this session state: the setting, or the camera
// underground (the atmosphere's sky openness and surface depth) with volumetric light on.
bool _shadow_buried_session(const r_atmos_session_t *atmos, uint8_t cast_buried, int32_t volumetric_level);
