// Other players, the selection outline and the chunk borders (see r_overlay.h).
#include "render/r_overlay.h"

#include "engine/config.h"
#include "net/client.h"
#include "render/lookat.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"

#include <cstring>

namespace {

constexpr float _CELL_OFFSET = 0.0025f;
constexpr float _MULTIBLOCK_OFFSET = 0.006f;
constexpr float _CELL_COLOR[4] = {0.02f, 0.02f, 0.02f, 0.5f};
constexpr float _MULTIBLOCK_COLOR[4] = {1.0f, 0.62f, 0.15f, 0.7f};
constexpr float _OWN_CHUNK_COLOR[4] = {1.0f, 0.9f, 0.15f, 0.9f};
constexpr float _CHUNK_COLOR[4] = {1.0f, 0.2f, 0.2f, 0.55f};
constexpr float _BRICK_COLOR[4] = {0.25f, 0.5f, 1.0f, 0.4f};
// Bytes copied from the caller's scene push block, so scene_push must point at no fewer than this
// many readable bytes.
constexpr uint32_t _SCENE_PUSH_BYTES = 128;
// Byte offset at which the three origin floats are replaced for each drawn player; the rest of the
// block stays as the scene supplied it.
constexpr uint32_t _SCENE_PUSH_ORIGIN = 0x40;

// The cells of the looked-at multiblock (the master first): read every frame the outline is drawn.
multiblock_cell_t s_cells[R_OUTLINE_MULTIBLOCK_CELLS + 1];

// Resets the whole record first, so a caller that needs its own offset or unequal sides sets them
// after this call, not before.
void _box_set(r_outline_box_t *box, double x, double y, double z, double size, const float color[4], float width) {
    *box = r_outline_box_t{};
    box->min[0] = x;
    box->min[1] = y;
    box->min[2] = z;
    box->size[0] = box->size[1] = box->size[2] = size;
    memcpy(box->color, color, sizeof(box->color));
    box->width = width;
}

void _camera(double out[3]) {
    for (int a = 0; a < 3; ++a) {
        out[a] = g_renderer.camera.position[a];
    }
}

// Records one box as its own push and draw. The caller binds the outline pipeline beforehand; no
// vertex buffer is bound here, so the draw supplies nothing but vertex numbers and the push
// constants.
void _box_record(VkCommandBuffer cb, const float view_proj[16], const r_outline_box_t &box) {
    const vk_context_t *vk = g_renderer.vk;
    double camera[3];
    _camera(camera);
    r_outline_push_t push;
    r_outline_push_fill(view_proj, camera, &box, vk->width, vk->height, &push);
    vkCmdPushConstants(cb, g_renderer.selection_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                       sizeof(push), &push);
    vkCmdDraw(cb, R_OUTLINE_VERTICES, 1, 0, 0);
}

} // namespace

// Draws the remote players of the current dimension as boxes with the default material's pipeline.
// Missing buffers, a material index out of range or an absent pipeline skip the whole pass before
// anything is recorded.
void r_players_draw(VkCommandBuffer cb, const void *scene_push) {
    if (!g_renderer.remote_count || !g_renderer.box_vertices || !g_renderer.box_indices ||
        !g_renderer.box_index_count || g_renderer.default_material < 0 ||
        static_cast<uint32_t>(g_renderer.default_material) >= g_renderer.material_count) {
        return;
    }
    VkPipeline pipeline = g_renderer.materials[g_renderer.default_material].pipeline;
    if (!pipeline) {
        return;
    }
    uint8_t push[_SCENE_PUSH_BYTES];
    // A local copy lets the origin be rewritten per player without altering the caller's block.
    memcpy(push, scene_push, sizeof(push));
    double camera[3];
    _camera(camera);
    bool bound = false;
    for (uint32_t i = 0; i < g_renderer.remote_count; ++i) {
        const r_remote_player_t &player = g_renderer.remote[i];
        if (player.dimension != g_renderer.dimension) {
            continue;
        }
        // Binding waits for the first player in this dimension, so when there is none the command
        // buffer's bound state is left as it was.
        if (!bound) {
            vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
            const VkDeviceSize offset = 0;
            vkCmdBindVertexBuffers(cb, 0, 1, &g_renderer.box_vertices, &offset);
            vkCmdBindIndexBuffer(cb, g_renderer.box_indices, 0, VK_INDEX_TYPE_UINT32);
            bound = true;
        }
        float origin[3];
        r_player_box_origin(player.x, player.y, player.z, camera, origin);
        memcpy(push + _SCENE_PUSH_ORIGIN, origin, sizeof(origin));
        vkCmdPushConstants(cb, g_renderer.block_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                           sizeof(push), push);
        vkCmdDrawIndexed(cb, g_renderer.box_index_count, 1, 0, 0, 0);
    }
}

// Outlines the block looked at, or the whole multiblock it belongs to. It takes the target cell,
// asks the network client for the multiblock's cells, reduces them to one box and records it, then
// restores the descriptor set for later draws.
void r_outline_draw(VkCommandBuffer cb, const float view_proj[16]) {
    if (!g_renderer.selection_pipeline || !g_renderer.selection_layout || !g_renderer.vk ||
        !config_bool_get("graphics.selection_outline")) {
        return;
    }
    lookat_block_event_t target;
    if (!lookat_current_get(&target)) {
        return;
    }
    const int32_t cell[3] = {target.x, target.y, target.z};
    uint32_t count = 0;
    client_network_multiblock_t member{};
    client_network_t *network = client_network_get();
    if (network && client_network_multiblock_get(network, cell[0], cell[1], cell[2], &member) && member.pattern_id) {
        // The master takes entry 0 and the claimed cells follow from entry 1, which is why the
        // array has one entry more than the limit passed below.
        s_cells[0] = {member.master_x, member.master_y, member.master_z, 0};
        const uint32_t claimed =
            multiblocks_cells_get(member.pattern_id, member.rotation, member.master_x, member.master_y, member.master_z,
                                  s_cells + 1, R_OUTLINE_MULTIBLOCK_CELLS);
        // With no cells returned the count falls to 0, and the outline goes back to the single
        // target cell even though entry 0 was filled.
        count = claimed ? claimed + 1 : 0;
    }
    r_outline_box_t box;
    r_selection_box(cell, count ? s_cells : nullptr, count,
                    static_cast<float>(config_float_get("graphics.selection_outline_width")), &box);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.selection_pipeline);
    _box_record(cb, view_proj, box);
    // The outline's layout has no sets: the terrain that follows finds the frame's set bound again.
    vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.block_layout, 0, 1,
                            &g_renderer.frame_sets[g_renderer.vk->frame_index % VK_FRAMES_IN_FLIGHT], 0, nullptr);
}

void r_borders_draw(VkCommandBuffer cb, const float view_proj[16]) {
    if (!g_renderer.selection_top_pipeline || !g_renderer.selection_layout || !g_renderer.vk ||
        !config_bool_get("graphics.chunk_borders")) {
        return;
    }
    r_outline_box_t boxes[R_BORDER_BOXES];
    r_chunk_border_boxes(g_renderer.camera_chunk, boxes);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_renderer.selection_top_pipeline);
    for (const r_outline_box_t &box : boxes) {
        _box_record(cb, view_proj, box);
    }
}

// Subtracts the camera in double and narrows to float afterwards. Near coordinate 1,000,000 a
// float moves in steps of 0.0625, so narrowing first would make the box jitter; box 1000000 with
// camera 999999.75 gives exactly 0.25.
void r_outline_push_fill(const float view_proj[16], const double camera[3], const r_outline_box_t *box,
                         uint32_t screen_width, uint32_t screen_height, r_outline_push_t *out) {
    *out = r_outline_push_t{};
    memcpy(out->view_proj, view_proj, sizeof(out->view_proj));
    for (int a = 0; a < 3; ++a) {
        out->box_min[a] = static_cast<float>(box->min[a] - camera[a]);
        out->size[a] = static_cast<float>(box->size[a]);
    }
    out->offset = box->offset;
    memcpy(out->color, box->color, sizeof(out->color));
    out->width = box->width;
    out->screen[0] = static_cast<float>(screen_width);
    out->screen[1] = static_cast<float>(screen_height);
}

void r_selection_box(const int32_t cell[3], const multiblock_cell_t *multiblock_cells, uint32_t multiblock_count,
                     float width_setting, r_outline_box_t *out) {
    // Written so that a NaN setting also fails the comparison and ends up at the minimum of 0.5.
    const float width = width_setting > 0.5f ? width_setting : 0.5f;
    if (!multiblock_cells || multiblock_count == 0) {
        _box_set(out, cell[0], cell[1], cell[2], 1.0, _CELL_COLOR, width);
        out->offset = _CELL_OFFSET;
        return;
    }
    // Both bounds start from the first cell, not from zero, so that multiblocks far from the
    // origin or at negative coordinates get a tight box.
    int32_t lo[3] = {multiblock_cells[0].x, multiblock_cells[0].y, multiblock_cells[0].z};
    int32_t hi[3] = {lo[0], lo[1], lo[2]};
    for (uint32_t i = 1; i < multiblock_count; ++i) {
        const int32_t p[3] = {multiblock_cells[i].x, multiblock_cells[i].y, multiblock_cells[i].z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = p[a] < lo[a] ? p[a] : lo[a];
            hi[a] = p[a] > hi[a] ? p[a] : hi[a];
        }
    }
    _box_set(out, lo[0], lo[1], lo[2], 1.0, _MULTIBLOCK_COLOR, width);
    for (int a = 0; a < 3; ++a) {
        // Cell coordinates name the low corner, so the extent needs one more: cells 4 to 6 give 6
        // - 4 + 1 = 3. Converting before subtracting keeps the difference out of 32-bit
        // arithmetic.
        out->size[a] = static_cast<double>(hi[a]) - lo[a] + 1.0;
    }
    out->offset = _MULTIBLOCK_OFFSET;
}

// Fills 27 chunk boxes and then 64 brick boxes, 91 in all. R_BORDER_BOXES has to match that sum,
// because the array is written without a bounds check and r_borders_draw draws all of its entries.
void r_chunk_border_boxes(const int32_t camera_chunk[3], r_outline_box_t out[R_BORDER_BOXES]) {
    uint32_t n = 0;
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                const bool own = dx == 0 && dy == 0 && dz == 0;
                _box_set(&out[n++], (camera_chunk[0] + dx) * 64.0, (camera_chunk[1] + dy) * 64.0,
                         (camera_chunk[2] + dz) * 64.0, 64.0, own ? _OWN_CHUNK_COLOR : _CHUNK_COLOR, own ? 2.5f : 1.5f);
            }
        }
    }
    for (int32_t b = 0; b < 64; ++b) {
        // The index runs along x first, then z, then y. Box 27 has x 27 % 4 = 3, z (27 / 4) % 4 =
        // 2 and y 27 / 16 = 1, so it starts 48, 16 and 32 blocks into the chunk in x, y and z.
        _box_set(&out[n++], camera_chunk[0] * 64.0 + 16.0 * (b % 4), camera_chunk[1] * 64.0 + 16.0 * (b / 16),
                 camera_chunk[2] * 64.0 + 16.0 * ((b / 4) % 4), 16.0, _BRICK_COLOR, 1.0f);
    }
}

// Moves the position back by 0.3 in x and z but leaves y alone, then makes it relative to the
// camera before narrowing to float: x 100.5 with the camera at 98 gives 2.2.
void r_player_box_origin(double x, double y, double z, const double camera[3], float out[3]) {
    out[0] = static_cast<float>((x - 0.3) - camera[0]);
    out[1] = static_cast<float>(y - camera[1]);
    out[2] = static_cast<float>((z - 0.3) - camera[2]);
}
