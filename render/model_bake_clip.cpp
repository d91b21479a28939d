// Removal of the faces hidden inside a model: each face of an unrotated element loses the rectangles that
// other unrotated elements cover just in front of it. Paid once per render session per model, so the mesher
// never emits faces that cannot be seen.
#include "render/model_bake_internal.h"

#include "engine/platform/mem.h"

#include <cmath>
#include <cstring>

namespace {

// Tolerance in block units for edges and planes: overlaps or leftover strips no wider than this
// are ignored, so rounding in the coordinates yields no sliver quads.
constexpr float EPS = 1e-4f;

// An axis-aligned rectangle in the plane of a face, where u and v are the two block axes other
// than the face's normal axis, not texture coordinates.
struct _rect_t {
    float u0;
    float v0;
    float u1;
    float v1;
};

// A growable output array of faces; on a failed growth the whole clip is abandoned.
struct _out_t {
    baked_face_t *faces;
    uint32_t count;
    uint32_t capacity;
};

// Makes room for more faces beyond count without changing count. Capacity normally goes to twice
// the old value plus one, so 14 becomes 29; a larger request gets its own size plus slack. On
// failure out is left as it was, so the caller still has the old array to free.
bool _out_reserve(_out_t *out, uint32_t more) {
    if (out->count + more <= out->capacity) {
        return true;
    }
    uint32_t capacity = out->capacity * 2 + 1;
    if (capacity < out->count + more) {
        capacity = out->count + more + out->capacity * 2;
    }
    auto *grown = static_cast<baked_face_t *>(mem_realloc_q(out->faces, sizeof(baked_face_t) * capacity));
    if (grown == nullptr) {
        return false;
    }
    out->faces = grown;
    out->capacity = capacity;
    return true;
}

// Cuts the rectangle cut out of every piece. False when more than MODEL_CLIP_PIECES_MAX pieces would result.
bool _pieces_cut(_rect_t *pieces, uint32_t *count, const _rect_t &cut) {
    // Results are gathered here and copied back only at the end, so a false return leaves pieces
    // and count untouched.
    _rect_t next[MODEL_CLIP_PIECES_MAX];
    uint32_t n = 0;
    auto push = [&](const _rect_t &r) {
        if (n >= MODEL_CLIP_PIECES_MAX) {
            return false;
        }
        next[n++] = r;
        return true;
    };
    for (uint32_t i = 0; i < *count; ++i) {
        const _rect_t &p = pieces[i];
        float ou0 = std::fmax(p.u0, cut.u0);
        float ou1 = std::fmin(p.u1, cut.u1);
        float ov0 = std::fmax(p.v0, cut.v0);
        float ov1 = std::fmin(p.v1, cut.v1);
        if (ou1 - ou0 <= EPS || ov1 - ov0 <= EPS) {
            if (!push(p)) {
                return false;
            }
            continue;
        }
        // What remains of the piece is split into up to four strips that don't overlap: left and
        // right at full height, then below and above only between them. Cutting 0.25..0.75 on both
        // axes out of the unit square leaves u 0..0.25 and 0.75..1 over all v, plus v 0..0.25 and
        // 0.75..1 within u 0.25..0.75.
        if (ou0 - p.u0 > EPS && !push({p.u0, p.v0, ou0, p.v1})) {
            return false;
        }
        if (p.u1 - ou1 > EPS && !push({ou1, p.v0, p.u1, p.v1})) {
            return false;
        }
        if (ov0 - p.v0 > EPS && !push({ou0, p.v0, ou1, ov0})) {
            return false;
        }
        if (p.v1 - ov1 > EPS && !push({ou0, ov1, ou1, p.v1})) {
            return false;
        }
    }
    memcpy(pieces, next, sizeof(_rect_t) * n);
    *count = n;
    return true;
}

} // namespace

// Starts each face as one rectangle, cuts away the boxes touching it from the front, and emits a
// quad per remaining piece. face_elements[f] is the index of the element that face f came from.
// The input array is neither changed nor freed. Success returns a new array; a failed allocation
// returns the input pointer itself with its full count, so the caller must compare pointers before
// freeing either one.
baked_face_t *model_faces_clip_internal(const baked_face_t *faces, uint32_t face_count, const uint32_t *face_elements,
                                        const model_element_t *elements, uint32_t element_count, uint32_t *out_count) {
    _out_t out{nullptr, 0, 0};
    if (!_out_reserve(&out, face_count + 8)) {
        *out_count = face_count;
        return const_cast<baked_face_t *>(faces);
    }
    for (uint32_t f = 0; f < face_count; ++f) {
        const baked_face_t &face = faces[f];
        const uint32_t own = face_elements[f];
        // An unrotated face has one normal component of magnitude 1, which picks the axis. A
        // tilted normal may fall through to z, which is harmless because faces of rotated elements
        // are kept whole.
        uint32_t axis = std::fabs(face.normal[0]) > 0.5f ? 0 : (std::fabs(face.normal[1]) > 0.5f ? 1 : 2);
        uint32_t au = axis == 0 ? 1 : 0;
        uint32_t av = axis == 2 ? 1 : 2;
        _rect_t rect{face.corners[0][au], face.corners[0][av], face.corners[0][au], face.corners[0][av]};
        for (const auto &c : face.corners) {
            rect.u0 = std::fmin(rect.u0, c[au]);
            rect.u1 = std::fmax(rect.u1, c[au]);
            rect.v0 = std::fmin(rect.v0, c[av]);
            rect.v1 = std::fmax(rect.v1, c[av]);
        }

        // Rotated and degenerate faces are copied unclipped. This also guarantees that width and
        // height exceed EPS where they are divisors below.
        bool whole = elements[own].rotated || rect.u1 - rect.u0 <= EPS || rect.v1 - rect.v0 <= EPS;
        _rect_t pieces[MODEL_CLIP_PIECES_MAX];
        uint32_t piece_count = 1;
        pieces[0] = rect;
        if (!whole) {
            const float plane = face.corners[0][axis];
            const bool positive = face.normal[axis] > 0.0f;
            for (uint32_t e = 0; e < element_count && piece_count > 0; ++e) {
                const model_element_t &el = elements[e];
                if (e == own || el.rotated) {
                    continue;
                }
                // A box covers the face only if it reaches the plane and extends beyond it on the
                // normal's side. For an upward face at y 0.5, a box from 0.5 to 1 covers it, while
                // one ending at 0.5 does not, so coplanar faces never remove each other.
                bool covers = positive ? (el.from[axis] <= plane + EPS && plane + EPS < el.to[axis])
                                       : (el.to[axis] >= plane - EPS && plane - EPS > el.from[axis]);
                if (!covers) {
                    continue;
                }
                // Too many pieces means giving up on clipping this face: it is emitted whole,
                // which costs hidden area but loses nothing visible.
                if (!_pieces_cut(pieces, &piece_count, {el.from[au], el.from[av], el.to[au], el.to[av]})) {
                    whole = true;
                    break;
                }
            }
        }
        if (whole) {
            if (!_out_reserve(&out, 1)) {
                mem_free_q(out.faces);
                *out_count = face_count;
                return const_cast<baked_face_t *>(faces);
            }
            out.faces[out.count++] = face;
            continue;
        }
        if (piece_count == 0) {
            continue; // wholly covered
        }
        if (!_out_reserve(&out, piece_count)) {
            mem_free_q(out.faces);
            *out_count = face_count;
            return const_cast<baked_face_t *>(faces);
        }
        // The face's corner UVs by position: [low/high u][low/high v].
        const float cu = 0.5f * (rect.u0 + rect.u1);
        const float cv = 0.5f * (rect.v0 + rect.v1);
        float corner_uv[2][2][2] = {};
        for (uint32_t i = 0; i < 4; ++i) {
            // Comparing with the centre tells which end of the rectangle a corner sits at,
            // whatever the winding order or UV rotation.
            int hu = face.corners[i][au] <= cu ? 0 : 1;
            int hv = face.corners[i][av] <= cv ? 0 : 1;
            corner_uv[hu][hv][0] = face.uvs[i][0];
            corner_uv[hu][hv][1] = face.uvs[i][1];
        }
        const float width = rect.u1 - rect.u0;
        const float height = rect.v1 - rect.v0;
        for (uint32_t p = 0; p < piece_count; ++p) {
            // The copy keeps normal, texture, cull face and tint. Each corner then moves to the
            // same end of the piece as it had on the face, which preserves the winding.
            baked_face_t piece = face;
            for (uint32_t i = 0; i < 4; ++i) {
                float u = face.corners[i][au] <= cu ? pieces[p].u0 : pieces[p].u1;
                float v = face.corners[i][av] <= cv ? pieces[p].v0 : pieces[p].v1;
                piece.corners[i][au] = u;
                piece.corners[i][av] = v;
                float fu = (u - rect.u0) / width;
                float fv = (v - rect.v0) / height;
                for (uint32_t k = 0; k < 2; ++k) {
                    // Bilinear blend of the four corner UVs, so the texture stays in place instead
                    // of being squeezed into the piece. A corner a quarter of the way along u and
                    // at low v takes 0.75 of the low-u UV and 0.25 of the high-u one.
                    piece.uvs[i][k] = (1 - fu) * (1 - fv) * corner_uv[0][0][k] + fu * (1 - fv) * corner_uv[1][0][k] +
                                      (1 - fu) * fv * corner_uv[0][1][k] + fu * fv * corner_uv[1][1][k];
                }
            }
            out.faces[out.count++] = piece;
        }
    }
    *out_count = out.count;
    return out.faces;
}
