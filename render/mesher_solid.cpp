// Solid matter: a block's baked model squeezed between a bottom and a top height, turned by an orientation,
// culled or clipped against its neighbours; shaped cells; and the strata stacked on a cell's main block.
#include "render/mesher_internal.h"

#include "content/blocks.h"
#include "engine/orient.h"

#include <cmath>

namespace {

// The tint bits of a face: the cell's tint slot for tint index 0, the face's own slot for 1..127, none above.
uint32_t _tint_bits(uint32_t base_flags, uint8_t tint_index, uint8_t tint_slot) {
    // Index 128 and up marks an untinted face, so the cell's own tint slot has to be cleared from
    // the flags as well, not just left unused.
    if (tint_index >= 128) {
        return base_flags & ~MESH_FLAG_TINT_MASK;
    }
    if (tint_index == 0) {
        return base_flags;
    }
    return (base_flags & ~MESH_FLAG_TINT_MASK) | static_cast<uint32_t>(tint_slot) << MESH_FLAG_TINT_SHIFT;
}

// Occlusion is held next to the vertices because the choice of diagonal needs all four corners,
// and the shade stored in a vertex is rescaled or fixed at 1.
struct _quad_t {
    block_vertex_t v[4];
    float ao[4];
};

// Appends the quad with the diagonal that ambient occlusion favours.
void _quad_push(mesh_stream_t *stream, const _quad_t &q) {
    // No capacity check happens here: both callers ask mesher_stream_room for 4 vertices and 6
    // indices first. The base is taken before the count moves, since the indices must point at the
    // four vertices just written.
    const uint32_t base = stream->vertex_count;
    for (int i = 0; i < 4; ++i) {
        stream->vertices[base + i] = q.v[i];
    }
    stream->vertex_count += 4;
    uint32_t *idx = stream->indices + stream->index_count;
    // Higher values mean less occlusion. With ao {0.4, 1, 1, 1} the sums are 2 against 1.4, so the
    // split runs from corner 1 to 3 and the dark corner 0 stays inside one triangle. Ties use the
    // 0 to 2 split. Both branches keep the same winding.
    if (q.ao[1] + q.ao[3] > q.ao[0] + q.ao[2]) {
        idx[0] = base + 1;
        idx[1] = base + 2;
        idx[2] = base + 3;
        idx[3] = base + 1;
        idx[4] = base + 3;
        idx[5] = base + 0;
    } else {
        idx[0] = base + 0;
        idx[1] = base + 1;
        idx[2] = base + 2;
        idx[3] = base + 0;
        idx[4] = base + 2;
        idx[5] = base + 3;
    }
    stream->index_count += 6;
}

// Light and occlusion of one vertex; fills the vertex's block light, sky bits and shade.
void _vertex_finish(const mesher_ctx_t *ctx, const mesher_face_light_t *face_light, int32_t x, int32_t y, int32_t z,
                    const float normal[3], const float k[3], float h, float lid, bool shaded_ao, block_vertex_t *v,
                    float *ao_out) {
    // The sky bits are ORed in, so the caller must have assigned v->flags beforehand; setting them
    // afterwards would wipe the sky light.
    const uint32_t sky = mesher_face_light_vertex(face_light, k, v->block_light);
    v->flags |= sky << MESH_FLAG_SKY_SHIFT;
    const float ao = mesher_vertex_ao(ctx, x, y, z, normal, k, h, lid, ctx->ambient_occlusion != 0);
    *ao_out = ao;
    // Occlusion is strengthened by a fifth for shading, so an ao of 0.5 gives a shade of 0.4. The
    // caller gets the unscaled value through ao_out.
    v->shade = shaded_ao ? 1.0f - (1.0f - ao) * 1.2f : 1.0f;
}

} // namespace

// Tells whether a face that culling would remove must stay because it meets a different material
// slot and at least one of the two sides displaces. Without a material map, or next to a missing
// cell, it answers false and ordinary culling stands.
bool mesher_displaces_keep(const mesher_ctx_t *ctx, int32_t x, int32_t y, int32_t z, uint32_t slot, bool displaces) {
    if (ctx->material_map == nullptr) {
        return false;
    }
    const uint8_t f = mesher_flags_at(ctx, x, y, z);
    // This cheap flag test comes before the entry lookup: when neither the face's own model nor
    // anything flagged in the neighbour displaces, the slots need no comparison.
    if ((f & CF_MISSING) || (!displaces && !(f & CF_DISPLACES))) {
        return false;
    }
    const mesher_entry_t *e = mesher_entry_at(ctx, x, y, z);
    const uint32_t b = cell_word_block(e->word);
    // A shaped cell counts as solid whatever its phase bits say, so its slot is looked up under
    // the solid phase.
    const uint32_t phase = cell_word_shape(e->word) != 0 ? CELL_PHASE_SOLID : cell_word_phase(e->word);
    if (mesher_material_slot(ctx, b, phase) != slot && (displaces || mesher_model_displaces(ctx, b))) {
        return true;
    }
    // The descriptor is fetched only for cells with strata; for others the main block has already
    // settled the answer.
    if (e->strata_count == 0) {
        return false;
    }
    const mesher_view_t *view = &ctx->views[mesher_view_index(x, y, z)];
    cell_desc_t desc;
    // Entries run parallel to the chunk's palette, so an entry's offset in the view is its palette
    // index: the entry at entries + 3 is described by palette item 3.
    if (!chunk_palette_at(view->chunk, static_cast<uint32_t>(e - view->entries), &desc)) {
        return false;
    }
    for (uint32_t i = 0; i < e->strata_count; ++i) {
        const cell_stratum_t &st = desc.strata[i];
        // One stratum with another slot is enough to keep the whole face, even if the rest of the
        // neighbour matches.
        if (mesher_material_slot(ctx, st.block, st.phase) != slot &&
            (displaces || mesher_model_displaces(ctx, st.block))) {
            return true;
        }
    }
    return false;
}

// Culling, squeezing and texture mapping use the model's unturned frame; the orientation is
// applied to directions, normals and points as they leave it. Returns false as soon as the stream
// lacks room, with the quads already pushed left in place.
bool mesher_emit_solid_layer(const mesher_ctx_t *ctx, const light_volume_t *light, int32_t x, int32_t y, int32_t z,
                             const mesher_layer_t *layer) {
    const model_baked_t *model = layer->model;
    const bool opaque = (layer->base_flags & MESH_FLAG_OPACITY_MASK) == 255;
    const bool oriented = layer->orientation != 0;
    const bool shaded_ao = ctx->ambient_occlusion != 0 && !model->no_ambient_occlusion;
    for (uint32_t fi = 0; fi < model->face_count; ++fi) {
        const baked_face_t &face = model->faces[fi];
        const float ny = face.normal[1];
        // The skip flags are tested on the unturned normal because layers stack along the model's
        // own up axis, whichever way the cell is turned.
        if ((ny > 0.0f && layer->skip_up) || (ny < 0.0f && layer->skip_down)) {
            continue;
        }
        const bool horizontal = ny != 0.0f;
        // Only unturned side faces raise this value; every other face spans the full layer.
        float bottom = layer->bottom;
        if (face.cull_face != MODEL_CULL_NONE) {
            int8_t dir[3] = {g_r_dir_offset[face.cull_face][0], g_r_dir_offset[face.cull_face][1],
                             g_r_dir_offset[face.cull_face][2]};
            if (oriented) {
                orient_apply_dir_i(layer->orientation, dir, dir);
            }
            const int32_t nx = x + dir[0];
            const int32_t ny_ = y + dir[1];
            const int32_t nz = z + dir[2];
            const bool missing = mesher_flags_at(ctx, nx, ny_, nz) & CF_MISSING;
            if (!horizontal) {
                if (oriented) {
                    // A turned side face is kept whole or dropped, never clipped, as a neighbour's
                    // fill height need not run along the turned face's own up axis.
                    bool keep = (!missing && mesher_solid_def_at(ctx, nx, ny_, nz) < MESH_FULL) ||
                                mesher_displaces_keep(ctx, nx, ny_, nz, layer->slot, layer->displaces);
                    // A face that isn't fully opaque is dropped against a full solid neighbour
                    // even when displacement asked to keep it, so this test must follow the one
                    // above.
                    if (keep && !opaque && mesher_full_solid_at(ctx, nx, ny_, nz)) {
                        keep = false;
                    }
                    if (!keep) {
                        continue;
                    }
                } else {
                    float nb;
                    if (opaque) {
                        if (missing) {
                            // A missing neighbour counts as filled to the top, so a side face of a
                            // layer ending at 1 or lower is dropped by the height test below.
                            nb = layer->bottom < 1.0f ? 1.0f : layer->bottom;
                        } else {
                            const float s = mesher_solid_def_at(ctx, nx, ny_, nz);
                            // The neighbour hides the face up to its own height. For a layer from
                            // 0 to 1 beside a neighbour filled to 0.5, only 0.5 to 1 is drawn; a
                            // displacing contact keeps the whole height.
                            nb = (s > layer->bottom &&
                                  !mesher_displaces_keep(ctx, nx, ny_, nz, layer->slot, layer->displaces))
                                     ? s
                                     : layer->bottom;
                        }
                    } else {
                        if (mesher_full_solid_at(ctx, nx, ny_, nz)) {
                            continue;
                        }
                        nb = std::fmax(layer->bottom, mesher_solid_nodef_at(ctx, nx, ny_, nz));
                    }
                    // Drops faces that are wholly covered or reduced to a sliver. Past this point
                    // bottom is below top, which the light blend further down relies on for its
                    // division.
                    if (nb >= layer->top - MESH_EPS) {
                        continue;
                    }
                    bottom = nb;
                }
            } else {
                // A top or bottom face meets the neighbour only when the layer reaches that side
                // of the cell. A layer ending at 0.5 keeps its top face whatever lies above.
                const bool boundary = ny > 0.0f ? layer->top >= MESH_FULL : layer->bottom <= MESH_EPS;
                if (boundary) {
                    bool drop = missing || mesher_solid_def_at(ctx, nx, ny_, nz) >= MESH_FULL;
                    // Order matters: displacement may cancel the drop, then the full solid test
                    // for faces that aren't opaque may impose it again.
                    if (drop && mesher_displaces_keep(ctx, nx, ny_, nz, layer->slot, layer->displaces)) {
                        drop = false;
                    }
                    if (!opaque && mesher_full_solid_at(ctx, nx, ny_, nz)) {
                        drop = true;
                    }
                    if (drop) {
                        continue;
                    }
                }
            }
        }
        // Asked for each surviving face, so culled faces take no space in the stream.
        if (!mesher_stream_room(layer->stream, 4, 6)) {
            return false;
        }

        float vmin = face.uvs[0][1];
        float vmax = face.uvs[0][1];
        for (int i = 1; i < 4; ++i) {
            vmin = std::fmin(vmin, face.uvs[i][1]);
            vmax = std::fmax(vmax, face.uvs[i][1]);
        }
        float normal[3] = {face.normal[0], face.normal[1], face.normal[2]};
        if (oriented) {
            orient_apply_dir(layer->orientation, normal, normal);
        }
        // A height is passed only for the top and bottom faces of turned layers, measured in the
        // unturned frame; -1 stands for no lid.
        float lid = -1.0f;
        if (oriented && ny > 0.0f) {
            lid = layer->top;
        } else if (oriented && ny < 0.0f) {
            lid = layer->bottom;
        }
        const uint32_t flags =
            _tint_bits(layer->base_flags, face.tint_index, face.tint_slot) | (face.shade ? 0u : MESH_FLAG_UNSHADED);
        mesher_face_light_t face_light;
        mesher_face_light_gather(ctx, light, x, y, z, normal, &face_light);
        _quad_t q;
        for (int i = 0; i < 4; ++i) {
            block_vertex_t &v = q.v[i];
            // Maps the model's height range 0 to 1 onto the visible band: with bottom 0.25 and top
            // 0.75, a corner at 0.5 lands on 0.5 and one at 1 on 0.75. This must precede the turn,
            // so that the squeeze follows the model's own up axis.
            const float yl = face.corners[i][1] * (layer->top - bottom) + bottom;
            float p[3] = {face.corners[i][0], yl, face.corners[i][2]};
            if (oriented) {
                orient_apply_point(layer->orientation, p, p);
            }
            v.position[0] = static_cast<float>(x) + p[0];
            v.position[1] = static_cast<float>(y) + p[1];
            v.position[2] = static_cast<float>(z) + p[2];
            v.uv[0] = face.uvs[i][0];
            // Side faces take v from the height in the cell, so the texture is cropped, not
            // squashed, and runs on across stacked layers. With v from 0 to 1, a height of 0.25
            // gets 0.75.
            v.uv[1] = horizontal ? face.uvs[i][1] : vmax - yl * (vmax - vmin);
            v.normal[0] = normal[0];
            v.normal[1] = normal[1];
            v.normal[2] = normal[2];
            v.layer = face.layer;
            v.emission = layer->emission;
            v.cell_color = layer->color_field;
            v.flags = flags;
            _vertex_finish(ctx, &face_light, x, y, z, normal, p, yl, lid, shaded_ao, &v, &q.ao[i]);
        }
        if (bottom > layer->bottom + MESH_EPS) {
            // The lower corners of a face clipped from below take light from the corners above them.
            const float s = std::fmin(1.0f, (bottom - layer->bottom) / (layer->top - layer->bottom));
            for (int i = 0; i < 4; ++i) {
                if (face.corners[i][1] > 0.5f) {
                    continue;
                }
                for (int j = 0; j < 4; ++j) {
                    const float dx = face.corners[j][0] - face.corners[i][0];
                    const float dz = face.corners[j][2] - face.corners[i][2];
                    // The partner is the upper corner with the same x and z, within a thousandth
                    // of a block. Upper corners are never modified here, so the order of corners
                    // doesn't affect the result.
                    if (j == i || face.corners[j][1] <= 0.5f || dx * dx + dz * dz >= 1e-6f) {
                        continue;
                    }
                    for (int c = 0; c < 3; ++c) {
                        const float own = q.v[i].block_light[c];
                        q.v[i].block_light[c] = own + (q.v[j].block_light[c] - own) * s;
                    }
                    break;
                }
            }
        }
        _quad_push(layer->stream, q);
    }
    return true;
}

// Geometry and texture coordinates come from the shape, while texture layer and tint come from the
// cell's block. Faces are culled whole, with no squeezing or clipping. Returns false when the
// stream is full.
bool mesher_emit_shape(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                       const model_baked_t *shape, mesh_brick_t *brick) {
    const uint32_t b = cell_word_block(cell->desc.word);
    const model_baked_t &block_model = ctx->blocks[b];
    uint32_t layer = block_model.phase_layers[0];
    // A phase layer of 0 means none was set, so the block's first face supplies the texture for
    // the whole shape.
    if (layer == 0 && block_model.face_count > 0) {
        layer = block_model.faces[0].layer;
    }
    // A block without faces has no tint index to consult, so its shape is drawn untinted.
    uint32_t flags = cell->base_flags & ~MESH_FLAG_TINT_MASK;
    if (block_model.face_count > 0) {
        flags = _tint_bits(cell->base_flags, block_model.faces[0].tint_index, block_model.faces[0].tint_slot);
    }
    const uint8_t orientation = cell_word_orientation(cell->desc.word);
    const bool opaque = (cell->base_flags & MESH_FLAG_OPACITY_MASK) == 255;
    const bool displaces = block_model.displaces != 0;
    const bool shaded_ao = ctx->ambient_occlusion != 0 && !shape->no_ambient_occlusion;
    mesh_stream_t *stream = &brick->streams[cell->slot];
    const int32_t x = cell->x;
    const int32_t y = cell->y;
    const int32_t z = cell->z;
    for (uint32_t fi = 0; fi < shape->face_count; ++fi) {
        const baked_face_t &face = shape->faces[fi];
        if (face.cull_face != MODEL_CULL_NONE) {
            int8_t dir[3] = {g_r_dir_offset[face.cull_face][0], g_r_dir_offset[face.cull_face][1],
                             g_r_dir_offset[face.cull_face][2]};
            orient_apply_dir_i(orientation, dir, dir);
            const int32_t nx = x + dir[0];
            const int32_t ny = y + dir[1];
            const int32_t nz = z + dir[2];
            // A partly filled neighbour never hides a shape's face; only a full or missing one
            // does, subject to the same displacement and opacity overrides as solid layers.
            bool drop =
                (mesher_flags_at(ctx, nx, ny, nz) & CF_MISSING) || mesher_solid_def_at(ctx, nx, ny, nz) >= MESH_FULL;
            if (drop && mesher_displaces_keep(ctx, nx, ny, nz, cell->slot, displaces)) {
                drop = false;
            }
            if (!opaque && mesher_full_solid_at(ctx, nx, ny, nz)) {
                drop = true;
            }
            if (drop) {
                continue;
            }
        }
        if (!mesher_stream_room(stream, 4, 6)) {
            return false;
        }
        float normal[3];
        orient_apply_dir(orientation, face.normal, normal);
        const uint32_t face_flags = flags | (face.shade ? 0u : MESH_FLAG_UNSHADED);
        mesher_face_light_t face_light;
        mesher_face_light_gather(ctx, light, x, y, z, normal, &face_light);
        _quad_t q;
        for (int i = 0; i < 4; ++i) {
            block_vertex_t &v = q.v[i];
            float p[3];
            orient_apply_point(orientation, face.corners[i], p);
            v.position[0] = static_cast<float>(x) + p[0];
            v.position[1] = static_cast<float>(y) + p[1];
            v.position[2] = static_cast<float>(z) + p[2];
            v.uv[0] = face.uvs[i][0];
            v.uv[1] = face.uvs[i][1];
            v.normal[0] = normal[0];
            v.normal[1] = normal[1];
            v.normal[2] = normal[2];
            v.layer = layer;
            v.emission = cell->emission;
            v.cell_color = cell->color_field;
            v.flags = face_flags;
            // The height passed here is taken after the turn, unlike in solid layers, and there is
            // never a lid.
            _vertex_finish(ctx, &face_light, x, y, z, normal, p, p[1], -1.0f, shaded_ao, &v, &q.ao[i]);
        }
        _quad_push(stream, q);
    }
    return true;
}

// Walks the strata upwards from the main block's fill height. A stratum stores only its top, so
// its bottom is the top of the one before: a fill of 0.5 with tops 0.75 and 1 gives bands 0.5 to
// 0.75 and 0.75 to 1. Returns false once an emitter runs out of room.
bool mesher_emit_strata(const mesher_ctx_t *ctx, const light_volume_t *light, const mesher_cell_t *cell,
                        mesh_brick_t *brick) {
    const cell_desc_t &d = cell->desc;
    const uint32_t count = d.strata_count;
    // All strata turn with the main block, as the orientation is read from the cell's word.
    const uint8_t orientation = mesher_layer_orientation(d.word);
    // Per layer: phase, material slot and whether its model displaces (layer 0 is the main block).
    auto layer_phase = [&](uint32_t i) -> uint32_t { return i == 0 ? cell->drawn_phase : d.strata[i - 1].phase; };
    // Layer i stands for strata[i - 1], so the stratum at loop index i below is layer i + 1.
    auto layer_slot = [&](uint32_t i) -> uint32_t {
        return i == 0 ? cell->slot : mesher_material_slot(ctx, d.strata[i - 1].block, d.strata[i - 1].phase);
    };
    auto layer_displaces = [&](uint32_t i) -> bool {
        return i == 0 ? cell->model->displaces != 0 : mesher_model_displaces(ctx, d.strata[i - 1].block);
    };
    // A face between two solid layers is hidden when they share a material or neither displaces.
    auto seam_hidden = [&](uint32_t a, uint32_t b) -> bool {
        return layer_phase(a) == CELL_PHASE_SOLID && layer_phase(b) == CELL_PHASE_SOLID &&
               (layer_slot(a) == layer_slot(b) || (!layer_displaces(a) && !layer_displaces(b)));
    };
    float bottom = mesher_fill_height(d.word);
    for (uint32_t i = 0; i < count; ++i) {
        const cell_stratum_t &st = d.strata[i];
        const float top = mesher_level_height(st.top);
        const float band_bottom = bottom;
        // Advanced before any of the skips, so a stratum that isn't drawn still takes up its
        // height and those above stay in place.
        bottom = top;
        // The range check must come before the lookup in ctx->blocks.
        if (st.block == 0 || st.block >= ctx->block_count || !ctx->blocks[st.block].renderable) {
            continue;
        }
        if (st.block == ctx->empty_block && st.phase == CELL_PHASE_GAS) {
            continue;
        }
        const uint32_t opacity = mesher_phase_vis(st.block, st.phase, ctx->empty_block);
        if ((opacity & MESH_FLAG_OPACITY_MASK) == 0) {
            continue;
        }
        if (st.phase != CELL_PHASE_SOLID) {
            if (!mesher_emit_fluid_stratum(ctx, light, cell, i, band_bottom, top, brick)) {
                return false;
            }
            continue;
        }
        float rgb[3];
        // Emission is worked out from a bare solid word of the stratum's block, so the main
        // block's state bits don't leak in; temperature and burning are still the cell's.
        const cell_word_t plain = cell_word_make(st.block, 0, 0, 0, 0, CELL_PHASE_SOLID);
        const uint32_t emission = mesher_cell_emit_rgb(plain, st.block, cell->temperature, cell->burning, rgb)
                                      ? mesher_emission_word(rgb)
                                      : 0;
        mesher_layer_t layer{};
        const uint32_t slot = mesher_material_slot(ctx, st.block, st.phase);
        layer.stream = &brick->streams[slot];
        layer.model = &ctx->blocks[st.block];
        layer.emission = emission;
        layer.color_field = cell->color_field;
        layer.bottom = band_bottom;
        layer.top = top;
        // Compares with the layer directly beneath; for the first stratum that is the main block.
        layer.skip_down = seam_hidden(i, i + 1);
        // The count test keeps the lookup within the strata. The topmost stratum has no layer
        // above, so its upper face is left to the neighbour test.
        layer.skip_up = i + 1 < count && seam_hidden(i + 1, i + 2);
        layer.orientation = orientation;
        layer.base_flags = opacity | cell->wet | static_cast<uint32_t>(ctx->tint_slot) << MESH_FLAG_TINT_SHIFT;
        layer.slot = slot;
        layer.displaces = ctx->blocks[st.block].displaces != 0;
        if (!mesher_emit_solid_layer(ctx, light, cell->x, cell->y, cell->z, &layer)) {
            return false;
        }
    }
    return true;
}
