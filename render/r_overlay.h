// What the scene draws over and beside the terrain: other players' boxes, the outline of the looked-at block (or of
// the formed multiblock it belongs to) and the debug chunk borders.
//
// The players are drawn with the current opaque material's pipeline and the player-box mesh, inside the opaque part
// of the scene. The outline and the borders are outlined boxes: one 72-vertex draw per box without vertex buffers
// (12 edges, each a screen-space quad of two triangles), everything the outline shader needs in its 128-byte push
// block (r_outline_push_t). The selection outline uses the depth-tested outline pipeline; the borders use the
// always-on-top one, so chunk and brick edges show through the terrain while the debug view is on.
//
// The box geometry (which boxes, where, in which colour and width) is computed by the functions below without a
// GPU, so each rule can be checked on its own; the pass functions only record what they return.
//
// Main thread only.
#pragma once

#include "client/vulkan.h"
#include "content/multiblocks.h"

#include <cstddef>
#include <cstdint>

// Vertices of one outlined box: 12 edges of two triangles.
constexpr uint32_t R_OUTLINE_VERTICES = 72;
// Most cells of a multiblock the outline reads.
constexpr uint32_t R_OUTLINE_MULTIBLOCK_CELLS = 1024;
// Boxes of the chunk-border view: 27 chunks, then the 64 bricks of the camera's chunk.
constexpr uint32_t R_BORDER_CHUNKS = 27;
constexpr uint32_t R_BORDER_BOXES = R_BORDER_CHUNKS + 64;

// The outline push block as the outline shaders read it.
struct r_outline_push_t {
    float view_proj[16]; // 0x00: camera-relative view-projection
    float box_min[3];    // 0x40: box minimum corner minus the camera position
    float offset;        // 0x4C: outward offset of the box in blocks
    float color[4];      // 0x50: RGBA
    float width;         // 0x60: line width in pixels
    float screen[2];     // 0x64: target width and height in pixels
    float zero0;         // 0x6C
    float size[3];       // 0x70: box size
    float zero1;         // 0x7C
};
static_assert(offsetof(r_outline_push_t, box_min) == 0x40);
static_assert(offsetof(r_outline_push_t, offset) == 0x4C);
static_assert(offsetof(r_outline_push_t, color) == 0x50);
static_assert(offsetof(r_outline_push_t, width) == 0x60);
static_assert(offsetof(r_outline_push_t, screen) == 0x64);
static_assert(offsetof(r_outline_push_t, size) == 0x70);
static_assert(sizeof(r_outline_push_t) == 128);

// One outlined box in world coordinates.
struct r_outline_box_t {
    double min[3];
    double size[3];
    float offset;
    float color[4];
    float width;
};

// Fills the push block of a box seen from the camera (its corner made camera-relative in double precision).
void r_outline_push_fill(const float view_proj[16], const double camera[3], const r_outline_box_t *box,
                         uint32_t screen_width, uint32_t screen_height, r_outline_push_t *out);

// The selection outline of a looked-at cell: the cell itself (offset 0.0025, near-black, half transparent), or,
// when cells of a formed multiblock are given (the master cell and the cells it claims), their bounding box
// (offset 0.006, orange). The width is max(0.5, the outline width setting).
void r_selection_box(const int32_t cell[3], const multiblock_cell_t *multiblock_cells, uint32_t multiblock_count,
                     float width_setting, r_outline_box_t *out);

// The chunk-border view around the camera's chunk: the 27 chunks as 64-block boxes (the camera's own in yellow and
// wider, the others red), then the 64 bricks of the camera's chunk as 16-block boxes in blue. Writes
// R_BORDER_BOXES boxes.
void r_chunk_border_boxes(const int32_t camera_chunk[3], r_outline_box_t out[R_BORDER_BOXES]);

// The push origin of another player's box: the player's feet minus 0.3 in x and z (the box is 0.6 wide), minus
// the camera position.
void r_player_box_origin(double x, double y, double z, const double camera[3], float out[3]);

// The scene's passes of this module, drawn by the frame (renderer_draw.cpp). Other players in the player's
// dimension, with the current opaque material's pipeline and the frame's scene push block (its origin replaced per
// player); the looked-at block's outline (the bounding box of its formed multiblock when it belongs to one); the
// debug chunk and brick borders around the camera.
void r_players_draw(VkCommandBuffer cb, const void *scene_push);
void r_outline_draw(VkCommandBuffer cb, const float view_proj[16]);
void r_borders_draw(VkCommandBuffer cb, const float view_proj[16]);
