// Items in the world: dropped and placed items lie in their cells as small copies of their baked item model, 0.4
// blocks for a single item up to 0.8 for a full stack. One small vertex and index buffer per item, orientation and
// stack level is built on first use and kept for the session.
#include "content/items.h"
#include "engine/orient.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"
#include "render/mesher.h"
#include "render/model_bake.h"
#include "render/r_lod_internal.h"
#include "render/r_play_internal.h"
#include "render/renderer_internal.h"
#include "render/renderer_terrain.h"

#include <cmath>
#include <cstring>

namespace {

// Items farther than this from the camera are not drawn (squared blocks).
constexpr double _DRAW_DISTANCE_SQ = 256.0 * 256.0;

// Linear in the level: 0 gives 0.4, 5 gives about 0.53 and 15 gives 0.8. The level must be in the
// 0..15 range that _item_stack_level returns.
float _scale(uint32_t level) {
    return (static_cast<float>(level) / 15.0f + 1.0f) * 0.4f;
}

// Values from 24 up become orientation 0, so the orient_ calls and the variant key get a number in
// range.
uint8_t _orientation(uint8_t orientation) {
    return orientation < 24 ? orientation : 0;
}

// Rotates +y by the orientation. Callers read the sign of each component: the non-zero one marks
// the axis the item rests along. The orientation must already have passed through _orientation.
void _up_vector(uint8_t orientation, int8_t up[3]) {
    const int8_t y[3] = {0, 1, 0};
    orient_apply_dir_i(orientation, y, up);
}

// An id beyond the table, a missing table and a negative entry all lead to the default material,
// so an item without a material of its own is still drawn.
int32_t _item_material(uint16_t item) {
    if (item < g_renderer.item_material_count && g_renderer.item_materials && g_renderer.item_materials[item] >= 0) {
        return g_renderer.item_materials[item];
    }
    return g_renderer.default_material;
}

// The mesh of one variant: every quad of the item model, scaled about the cell centre and offset into its rest.
void _variant_build(const model_baked_t &model, uint8_t orientation, uint32_t level, const float offset[3],
                    r_item_variant_t *variant) {
    const uint32_t quads = model.face_count;
    block_vertex_t *vertices = static_cast<block_vertex_t *>(mem_alloc_q(sizeof(block_vertex_t) * 4 * quads));
    uint32_t *indices = static_cast<uint32_t *>(mem_alloc_q(sizeof(uint32_t) * 6 * quads));
    if (!vertices || !indices) {
        mem_free_q(vertices);
        mem_free_q(indices);
        // index_count is still 0 here, and _items_draw skips such a variant.
        return;
    }
    const float s = _scale(level);
    const uint32_t climate_slot = r_tint_slot_icon();
    for (uint32_t q = 0; q < quads; ++q) {
        const baked_face_t &face = model.faces[q];
        uint32_t flags = 0x0F0000FFu;
        if (model.non_solid) {
            flags |= MESH_FLAG_NOT_SOLID;
        }
        if (!face.shade) {
            flags |= MESH_FLAG_UNSHADED;
        }
        if (face.tint_index != MODEL_TINT_NONE && face.tint_index < 0x80) {
            // Tint index 0 takes the icon climate slot, or slot 1 when that is 0; the other
            // indices below 0x80 carry their own slot in the face. Faces outside this range keep
            // the tint bits unset.
            const uint32_t slot = face.tint_index == 0 ? (climate_slot ? climate_slot : 1) : face.tint_slot;
            flags |= (slot & 0xFFu) << MESH_FLAG_TINT_SHIFT;
        }
        float normal[3];
        // The normal is rotated but not scaled, because a uniform scale leaves directions
        // unchanged.
        orient_apply_dir(orientation, face.normal, normal);
        for (uint32_t c = 0; c < 4; ++c) {
            float rotated[3];
            orient_apply_point(orientation, face.corners[c], rotated);
            block_vertex_t &v = vertices[q * 4 + c];
            v = block_vertex_t{};
            for (int i = 0; i < 3; ++i) {
                // Scaling about 0.5 keeps the model centred in its cell: at s = 0.4 a corner at 0
                // moves to 0.3 and one at 1 to 0.7. The offset then carries it to its resting
                // face.
                v.position[i] = (rotated[i] - 0.5f) * s + 0.5f + offset[i];
                v.normal[i] = normal[i];
            }
            v.uv[0] = face.uvs[c][0];
            v.uv[1] = face.uvs[c][1];
            v.shade = 1.0f;
            v.layer = face.layer;
            v.flags = flags;
        }
        static constexpr uint32_t _ORDER[6] = {0, 1, 2, 0, 2, 3};
        for (uint32_t i = 0; i < 6; ++i) {
            // Two triangles share the diagonal from corner 0 to corner 2; quad 2 gets the indices
            // 8, 9, 10, 8, 10, 11.
            indices[q * 6 + i] = q * 4 + _ORDER[i];
        }
    }
    if (r_buffer_upload(VK_BUFFER_USAGE_VERTEX_BUFFER_BIT, vertices, uint64_t{quads} * 4 * sizeof(block_vertex_t),
                        &variant->vertices, &variant->vertices_allocation) &&
        r_buffer_upload(VK_BUFFER_USAGE_INDEX_BUFFER_BIT, indices, uint64_t{quads} * 6 * sizeof(uint32_t),
                        &variant->indices, &variant->indices_allocation)) {
        // Set only after both uploads succeeded, so a non-zero count tells _items_draw that both
        // buffers exist.
        variant->index_count = quads * 6;
    } else if (variant->vertices || variant->indices) {
        // Reached when one upload left a buffer behind, for example vertices without indices; that
        // half is released here.
        r_buffers_defer_free(variant->vertices, variant->vertices_allocation, variant->indices,
                             variant->indices_allocation);
        // Cleared handles keep _items_session_end from releasing the same buffers a second time.
        variant->vertices = variant->indices = VK_NULL_HANDLE;
        variant->vertices_allocation = variant->indices_allocation = nullptr;
    }
    mem_free_q(vertices);
    mem_free_q(indices);
}

// The variant of the key, built on first use; a failed build keeps its key so that it is not retried.
r_item_variant_t *_variant_get(uint16_t item, r_item_entry_t *entry, uint8_t orientation, uint32_t level) {
    // Levels end at 15, below the factor 32, so no two pairs share a key: orientation 3 at level 7
    // gives 103. The largest key, 23 * 32 + 15 = 751, fits 16 bits.
    const uint16_t key = static_cast<uint16_t>(orientation * 32 + level);
    for (uint32_t i = 0; i < entry->variant_count; ++i) {
        if (entry->variants[i].key == key) {
            return &entry->variants[i];
        }
    }
    if (entry->variant_count == entry->variant_capacity) {
        const uint32_t capacity = entry->variant_capacity ? entry->variant_capacity * 2 : 4;
        // Growing (4, 8, 16 and so on) may move the array, so a variant pointer from an earlier
        // call must not be kept across this one. _items_draw finishes with its pointer before it
        // asks for the next.
        void *grown = mem_realloc_q(entry->variants, capacity * sizeof(r_item_variant_t));
        if (!grown) {
            // No key has been stored yet, so unlike a failed build this is tried again at the next
            // draw.
            return nullptr;
        }
        entry->variants = static_cast<r_item_variant_t *>(grown);
        entry->variant_capacity = capacity;
    }
    r_item_variant_t *variant = &entry->variants[entry->variant_count++];
    *variant = r_item_variant_t{};
    variant->key = key;
    float offset[3], lo[3], hi[3];
    // Only the offset is used, since it is baked into the vertices; the box is discarded. On
    // failure the variant stays empty under its key.
    if (_item_placed_frame(item, orientation, static_cast<uint8_t>(level), offset, lo, hi)) {
        _variant_build(g_renderer.item_models[item], orientation, level, offset, variant);
    }
    return variant;
}

} // namespace

uint32_t _item_stack_level(uint32_t count, int32_t stack_size) {
    // Handles unstackable items and negative sizes before the cast to unsigned, and keeps m - 1
    // below from being a zero divisor.
    if (stack_size < 2 || count < 2) {
        return 0;
    }
    const uint32_t m = static_cast<uint32_t>(stack_size);
    // A count above the stack size is treated as a full stack, which caps the level at 15.
    const uint32_t n = count < m ? count : m;
    // round((n - 1) / (m - 1) * 15), halves up, in integers: floor((30 (n - 1) + (m - 1)) / (2 (m - 1))).
    return (30u * (n - 1) + (m - 1)) / (2u * (m - 1));
}

// Rotates the model's box, scales it about the cell centre and finds the shift that lays it
// against the face opposite its up direction. _variant_build bakes this offset into the mesh while
// _items_draw uses the box, so both must pass the same orientation and level.
void _item_frame_from_box(const float model_min[3], const float model_max[3], uint8_t orientation, uint32_t level,
                          float offset[3], float box_min[3], float box_max[3]) {
    orientation = _orientation(orientation);
    const float s = _scale(level);
    orient_aabb_t box{{model_min[0], model_min[1], model_min[2]}, {model_max[0], model_max[1], model_max[2]}};
    orient_apply_aabb(orientation, &box, &box);
    int8_t up[3];
    _up_vector(orientation, up);
    for (int i = 0; i < 3; ++i) {
        const float lo = (box.min[i] - 0.5f) * s + 0.5f;
        const float hi = (box.max[i] - 0.5f) * s + 0.5f;
        if (up[i] > 0) {
            // With up along +y and a box from 0 to 1 at scale 0.4, lo is 0.3; the offset -0.3 puts
            // the box at 0..0.4.
            offset[i] = -lo; // rests on the cell's lower face
        } else if (up[i] < 0) {
            offset[i] = 1.0f - hi; // hangs from the upper face
        } else {
            // Across the up axis the box is centred: 0.3..0.5 gets the offset 0.1 and becomes
            // 0.4..0.6.
            offset[i] = 0.5f - (lo + hi) / 2.0f;
        }
        // The returned box already contains the offset, so callers must not add it again.
        box_min[i] = lo + offset[i];
        box_max[i] = hi + offset[i];
    }
}

// Turns the recorded place within the cell into a shift from the centred pose. It expects the box
// from _item_frame_from_box, which is centred at 0.5 on the two axes that can move.
void _item_rest_position(const float box_min[3], const float box_max[3], uint8_t orientation, const float recorded[3],
                         float out[3]) {
    int8_t up[3];
    _up_vector(_orientation(orientation), up);
    for (int i = 0; i < 3; ++i) {
        out[i] = 0.0f;
        if (up[i] != 0) {
            // Along the up axis the item already touches its face, so the recorded value is
            // ignored and the shift stays 0.
            continue;
        }
        // The recorded centre is held half a box width away from both cell walls: with h = 0.2, a
        // recorded 0.95 becomes 0.8 and the shift is 0.3.
        const float h = (box_max[i] - box_min[i]) / 2.0f;
        float v = recorded[i];
        v = v < h ? h : v;
        v = v > 1.0f - h ? 1.0f - h : v;
        out[i] = v - 0.5f;
    }
}

// Allocates the cache on the first request and measures an item's box when that item is first
// asked for. The array is not resized before _items_session_end, so returned entries keep their
// address until then.
r_item_entry_t *_item_entry_get(uint16_t item) {
    r_play_t &play = g_renderer.play;
    if (!play.item_cache) {
        if (!g_renderer.item_models || g_renderer.item_model_count == 0) {
            return nullptr;
        }
        // The zeroed memory matters: entries start with box_ready, unusable and the variant counts
        // at 0.
        play.item_cache =
            static_cast<r_item_entry_t *>(mem_calloc_q(g_renderer.item_model_count, sizeof(r_item_entry_t)));
        if (!play.item_cache) {
            return nullptr;
        }
        play.item_cache_count = g_renderer.item_model_count;
    }
    if (item >= play.item_cache_count) {
        return nullptr;
    }
    r_item_entry_t *entry = &play.item_cache[item];
    if (entry->unusable) {
        return nullptr;
    }
    if (!entry->box_ready) {
        const model_baked_t &model = g_renderer.item_models[item];
        if (!model.renderable || !model.faces || model.face_count == 0) {
            // Remembered for the session, so a model without drawable faces is not examined again
            // on later frames.
            entry->unusable = 1;
            return nullptr;
        }
        for (int i = 0; i < 3; ++i) {
            // Starting from a real corner keeps the origin out of the box; the face_count test
            // above guarantees that this corner exists.
            entry->box_min[i] = model.faces[0].corners[0][i];
            entry->box_max[i] = model.faces[0].corners[0][i];
        }
        for (uint32_t q = 0; q < model.face_count; ++q) {
            for (const float *corner : model.faces[q].corners) {
                for (int i = 0; i < 3; ++i) {
                    entry->box_min[i] = corner[i] < entry->box_min[i] ? corner[i] : entry->box_min[i];
                    entry->box_max[i] = corner[i] > entry->box_max[i] ? corner[i] : entry->box_max[i];
                }
            }
        }
        // The stored box is neither rotated nor scaled, so one measurement serves all orientations
        // and stack levels of the item.
        entry->box_ready = 1;
    }
    return entry;
}

bool _item_placed_frame(uint16_t item, uint8_t orientation, uint8_t level, float offset[3], float box_min[3],
                        float box_max[3]) {
    const r_item_entry_t *entry = _item_entry_get(item);
    if (!entry) {
        // The three outputs are left unwritten here, so callers must check the result before
        // reading them.
        return false;
    }
    _item_frame_from_box(entry->box_min, entry->box_max, orientation, level, offset, box_min, box_max);
    return true;
}

// Writes the indices of the items to draw, in list order, and stops once out is full. Null planes
// skip the frustum test.
uint32_t _items_candidates(const packet_item_spawn_t *items, uint32_t count, uint16_t dimension, const float camera[3],
                           const float (*planes)[4], uint32_t *out, uint32_t capacity) {
    uint32_t n = 0;
    for (uint32_t i = 0; i < count && n < capacity; ++i) {
        const packet_item_spawn_t &it = items[i];
        if (it.dimension != dimension) {
            continue;
        }
        // The cell centre relative to the camera, worked out in double. The planes must therefore
        // come from a camera-relative matrix too.
        const double c[3] = {it.x + 0.5 - camera[0], it.y + 0.5 - camera[1], it.z + 0.5 - camera[2]};
        if (c[0] * c[0] + c[1] * c[1] + c[2] * c[2] > _DRAW_DISTANCE_SQ) {
            continue;
        }
        // The half diagonal of a cell is about 0.87, so a radius of 1 covers the whole cell
        // wherever the item lies in it.
        if (planes && r_frustum_sphere_out(planes, static_cast<float>(c[0]), static_cast<float>(c[1]),
                                           static_cast<float>(c[2]), 1.0f)) {
            continue;
        }
        if (it.item < g_renderer.item_material_count && g_renderer.item_no_block_model &&
            g_renderer.item_no_block_model[it.item]) {
            continue;
        }
        out[n++] = i;
    }
    return n;
}

// Picks the candidates once, then walks them for every opaque material, so a pipeline is bound at
// most once per material in this loop. Variants missing from the cache are built on the way, while
// the commands are being recorded.
void _items_draw(VkCommandBuffer cb, const float view_proj[16]) {
    r_play_t &play = g_renderer.play;
    // A valid default material is required because _item_material falls back to it and the end of
    // the function indexes the materials with it.
    if (!g_renderer.session_active || !g_renderer.block_layout || g_renderer.item_count == 0 ||
        g_renderer.default_material < 0) {
        return;
    }
    // The capacity covers the full item list, so _items_candidates cannot cut the list short.
    if (play.candidate_capacity < g_renderer.item_count) {
        void *grown = mem_realloc_q(play.candidates, sizeof(uint32_t) * g_renderer.item_count);
        if (!grown) {
            return;
        }
        play.candidates = static_cast<uint32_t *>(grown);
        play.candidate_capacity = g_renderer.item_count;
    }
    // The item definitions read below: an asset rescan on another thread may retire them meanwhile.
    reclaim_read_scope_t read;
    float planes[6][4];
    r_frustum_extract(view_proj, planes);
    const uint32_t n = _items_candidates(g_renderer.items, g_renderer.item_count, g_renderer.dimension,
                                         g_renderer.camera.position, planes, play.candidates, play.candidate_capacity);
    struct {
        float view_proj[16];
        float origin[4];
        uint8_t light[R_SCENE_LIGHT_BYTES];
    } push{};
    // 128 bytes is the push constant size that Vulkan guarantees on every device, so the block
    // must not grow.
    static_assert(sizeof(push) == 128);
    memcpy(push.view_proj, view_proj, sizeof(push.view_proj));
    r_scene_push_light(push.light);
    // -1 means that no pipeline has been bound here yet.
    int32_t bound = -1;
    for (uint32_t m = 0; m < g_renderer.material_count && m < R_MATERIALS_MAX; ++m) {
        const r_material_t &material = g_renderer.materials[m];
        if (material.translucent || !material.pipeline) {
            // Items whose material is translucent or has no pipeline are not drawn by this pass.
            continue;
        }
        for (uint32_t c = 0; c < n; ++c) {
            const packet_item_spawn_t &it = g_renderer.items[play.candidates[c]];
            if (_item_material(it.item) != static_cast<int32_t>(m)) {
                continue;
            }
            const item_def_t *def = items_def_by_id(it.item);
            // An item without a definition is drawn at level 0, the smallest copy.
            const uint32_t level = def ? _item_stack_level(it.count, def->components.stack_size) : 0;
            const uint8_t orientation = _orientation(it.orientation);
            r_item_entry_t *entry = _item_entry_get(it.item);
            r_item_variant_t *variant = entry ? _variant_get(it.item, entry, orientation, level) : nullptr;
            // Covers unusable models as well as variants whose build failed and kept an index
            // count of 0.
            if (!variant || !variant->index_count) {
                continue;
            }
            float offset[3], lo[3], hi[3], shift[3];
            // The mesh already carries the offset; the frame is computed again for the box that
            // _item_rest_position needs.
            _item_frame_from_box(entry->box_min, entry->box_max, orientation, level, offset, lo, hi);
            const float recorded[3] = {it.offset_x, it.offset_y, it.offset_z};
            _item_rest_position(lo, hi, orientation, recorded, shift);
            // Binding waits until an item has passed all the tests, so a material without drawable
            // items costs no bind.
            if (bound != static_cast<int32_t>(m)) {
                vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, material.pipeline);
                bound = static_cast<int32_t>(m);
            }
            // The sum and difference run in double and are narrowed last: near 1000000 a float
            // moves in steps of 0.0625, which would swallow small shifts.
            push.origin[0] = static_cast<float>(it.x + static_cast<double>(shift[0]) - g_renderer.camera.position[0]);
            push.origin[1] = static_cast<float>(it.y + static_cast<double>(shift[1]) - g_renderer.camera.position[1]);
            push.origin[2] = static_cast<float>(it.z + static_cast<double>(shift[2]) - g_renderer.camera.position[2]);
            vkCmdPushConstants(cb, g_renderer.block_layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT,
                               0, sizeof(push), &push);
            const VkDeviceSize zero = 0;
            vkCmdBindVertexBuffers(cb, 0, 1, &variant->vertices, &zero);
            vkCmdBindIndexBuffer(cb, variant->indices, 0, VK_INDEX_TYPE_UINT32);
            vkCmdDrawIndexed(cb, variant->index_count, 1, 0, 0, 0);
        }
    }
    // Puts the default material's pipeline back if another one was bound last, so no other item
    // pipeline stays current after the call.
    if (bound >= 0 && bound != g_renderer.default_material) {
        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                          g_renderer.materials[g_renderer.default_material].pipeline);
    }
}

void _items_session_end(void) {
    r_play_t &play = g_renderer.play;
    for (uint32_t i = 0; i < play.item_cache_count; ++i) {
        r_item_entry_t &entry = play.item_cache[i];
        for (uint32_t v = 0; v < entry.variant_count; ++v) {
            r_item_variant_t &variant = entry.variants[v];
            if (variant.vertices || variant.indices) {
                // Goes through the deferred release, as in _variant_build, instead of destroying
                // the buffers on the spot.
                r_buffers_defer_free(variant.vertices, variant.vertices_allocation, variant.indices,
                                     variant.indices_allocation);
            }
        }
        // Must follow the loop above, which reads the buffer handles from this array.
        mem_free_q(entry.variants);
    }
    mem_free_q(play.item_cache);
    mem_free_q(play.candidates);
    // The null pointer makes _item_entry_get build a new cache from the next session's models; the
    // zero capacity below makes _items_draw allocate its list again.
    play.item_cache = nullptr;
    play.item_cache_count = 0;
    play.candidates = nullptr;
    play.candidate_capacity = 0;
}
