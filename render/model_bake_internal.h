// Shared by the model baker's source files (model_bake.cpp, model_bake_clip.cpp) and its white-box tests.
#pragma once

#include "render/model_bake.h"

#include <cstdint>

// One element box of a model being baked, unrotated, with whether it carries a rotation.
struct model_element_t {
    float from[3];
    float to[3];
    uint8_t rotated;
};

// Most rectangles one face may be cut into before it is kept whole.
constexpr uint32_t MODEL_CLIP_PIECES_MAX = 32;

// Removes the parts of each face that lie against another unrotated element of the same model. face_elements
// gives each face's element record. Returns a new heap array (mem_alloc_q) with its count in out_count, or
// faces itself (count unchanged) when an allocation fails.
baked_face_t *model_faces_clip_internal(const baked_face_t *faces, uint32_t face_count, const uint32_t *face_elements,
                                        const model_element_t *elements, uint32_t element_count, uint32_t *out_count);
