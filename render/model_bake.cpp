// Model baker: parent chains, texture variables, elements and faces, display transforms and alternates. The
// removal of faces hidden inside a model lives in model_bake_clip.cpp.
#include "render/model_bake.h"

#include "render/model_bake_internal.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/orient.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

#include <cmath>
#include <cstring>

namespace {

// Turns JSON models, and plain textured cubes, into flat lists of baked faces that a renderer can
// draw. A keyed bake clears the output record, walks the parent chain into a temporary chain
// record, builds and rotates the faces of every element, optionally clips hidden ones, then reads
// the display transform. The chain points into JSON documents, so collecting and baking share one
// read scope. A baked record owns its face array and its wall and ceiling alternates, and
// model_baked_free releases them. The last functions choose which baked model and spin a placed
// block uses, and turn a display transform into a matrix.
constexpr const char *LOG_TAG = "Renderer";

// The index of a name here is the direction number used throughout the baker: it selects the row
// of _DIR_BUILD and is the value stored as a face's cull direction. The two tables must keep the
// same order.
constexpr const char *_DIR_NAMES[6] = {"down", "up", "north", "south", "west", "east"};

// How each direction's face is built from a box: the axis of its normal, its in-plane axes u and v, whether
// it lies on the box's "to" plane, the sign of its normal and whether its corners are stored reversed.
struct _dir_build_t {
    uint8_t axis_n;
    uint8_t axis_u;
    uint8_t axis_v;
    bool to_plane;
    float sign;
    // Walking the corners P00, P10, P11, P01 gives a normal along u x v. Where that points into
    // the box the order is flipped, so every face winds the same way seen from outside.
    bool reversed;
};

// Check a row by its cross product: for up, u is x and v is z, and x cross z is -y, against the
// wanted +y, so the row is reversed. Down uses the same axes and needs no flip.
constexpr _dir_build_t _DIR_BUILD[6] = {
    {1, 0, 2, false, -1.0f, false}, // down
    {1, 0, 2, true, 1.0f, true},    // up
    {2, 0, 1, false, -1.0f, true},  // north
    {2, 0, 1, true, 1.0f, false},   // south
    {0, 2, 1, false, -1.0f, false}, // west
    {0, 2, 1, true, 1.0f, true},    // east
};

struct _tex_var_t {
    const char *name;  // points into the JSON document or a literal; used only while baking
    const char *value; // interned: a "#reference" as written, or a normalised texture key; may be null
};

// What the parent chain of one model supplies.
struct _chain_t {
    // Filled from the child towards its ancestors and never overwritten, so the first entry of a
    // name is the one that counts. Only the first var_count slots are in use.
    _tex_var_t vars[MODEL_TEXTURE_VARS_MAX];
    uint32_t var_count;
    // This and the three pointers below point into the model documents and are null until some
    // model in the chain supplies them.
    const json_value_t *elements;
    const json_value_t *display;
    const json_value_t *texture_size;
    const json_value_t *ambient_occlusion;
};

// How a model is baked.
struct _bake_mode_t {
    bool block; // block semantics: empty element objects count, full-cube detection
    bool clip;  // remove faces hidden inside the model
};

float _number_or(const json_value_t *value, float fallback) {
    return value != nullptr && value->IsNumber() ? static_cast<float>(value->GetDouble()) : fallback;
}

// Three numbers of an array; missing entries and non-numbers read 0.
void _vec3_read(const json_value_t *array, float out[3]) {
    for (uint32_t i = 0; i < 3; ++i) {
        out[i] = 0.0f;
        if (array != nullptr && array->IsArray() && i < array->Size()) {
            out[i] = _number_or(&(*array)[i], 0.0f);
        }
    }
}

// Null means either that the name is unknown or that it is stored with a null value; callers that
// must tell the two apart use _var_exists.
const char *_var_find(const _chain_t *chain, const char *name) {
    for (uint32_t i = 0; i < chain->var_count; ++i) {
        if (strcmp(chain->vars[i].name, name) == 0) {
            return chain->vars[i].value;
        }
    }
    return nullptr;
}

// A variable with a null value still counts as existing. This lets model_bake_item reserve "all"
// without a texture and keep the model's own "all" from replacing it.
bool _var_exists(const _chain_t *chain, const char *name) {
    for (uint32_t i = 0; i < chain->var_count; ++i) {
        if (strcmp(chain->vars[i].name, name) == 0) {
            return true;
        }
    }
    return false;
}

// Follows the parent chain of key, merging texture variables and taking the first elements, display,
// texture size and ambient-occlusion flag met. Returns false when the first model is missing or not a
// non-empty object.
bool _model_collect(const char *key, _chain_t *chain) {
    const char *current = key;
    uint32_t parents = 0;
    bool vars_dropped = false;
    uint32_t models = 0;
    while (current != nullptr) {
        const assets_json_doc_t *doc = assets_json_get(current);
        // A missing or unusable parent only ends the walk: what the models before it supplied is
        // kept, and the result is still true if at least one model was read.
        if (doc == nullptr || !doc->IsObject() || doc->MemberCount() == 0) {
            break;
        }
        ++models;
        if (const json_value_t *textures = json_member(doc, "textures"); textures != nullptr && textures->IsObject()) {
            for (auto it = textures->MemberBegin(); it != textures->MemberEnd(); ++it) {
                if (!it->name.IsString() || !it->value.IsString()) {
                    continue;
                }
                const char *name = it->name.GetString();
                // Tested before the capacity check, so a parent's redefinition of a known variable
                // neither takes a slot nor causes the warning when the table is full.
                if (_var_exists(chain, name)) {
                    continue; // the child's value wins
                }
                if (chain->var_count >= MODEL_TEXTURE_VARS_MAX) {
                    if (!vars_dropped) {
                        logger_log(LOG_WARN, LOG_TAG,
                                   "Model '%s': more than %u texture variables; '%s' and later ones ignored", current,
                                   MODEL_TEXTURE_VARS_MAX, name);
                        vars_dropped = true;
                    }
                    continue;
                }
                const char *value = it->value.GetString();
                _tex_var_t &var = chain->vars[chain->var_count++];
                var.name = name;
                // References are kept with their '#' so that _face_texture can follow them once
                // the whole chain is known; a child may refer to a variable that only a parent
                // defines, or the reverse.
                var.value = value[0] == '#' ? intern_get(value) : assets_texture_key_intern(value);
            }
        }
        if (chain->elements == nullptr) {
            // An empty array does not count as supplied, so a child with "elements": [] still
            // takes its parent's elements.
            if (const json_value_t *elements = json_member(doc, "elements");
                elements != nullptr && elements->IsArray() && !elements->Empty()) {
                chain->elements = elements;
            }
        }
        if (chain->display == nullptr) {
            if (const json_value_t *display = json_member(doc, "display"); display != nullptr && display->IsObject()) {
                chain->display = display;
            }
        }
        if (chain->texture_size == nullptr) {
            if (const json_value_t *size = json_member(doc, "texture_size"); size != nullptr && size->IsArray()) {
                chain->texture_size = size;
            }
        }
        if (chain->ambient_occlusion == nullptr) {
            if (const json_value_t *ao = json_member(doc, "ambientocclusion"); ao != nullptr && ao->IsBool()) {
                chain->ambient_occlusion = ao;
            }
        }
        const json_value_t *parent = json_member(doc, "parent");
        if (parent == nullptr || !parent->IsString()) {
            break;
        }
        // The limit counts parent steps, so at most MODEL_PARENTS_MAX + 1 models are read. It is
        // also what ends a chain that loops back to itself.
        if (parents == MODEL_PARENTS_MAX) {
            logger_log(LOG_WARN, LOG_TAG, "Model '%s': parent chain longer than %u models; parent '%s' ignored", key,
                       MODEL_PARENTS_MAX + 1, parent->GetString());
            break;
        }
        ++parents;
        current = intern_get(parent->GetString());
    }
    return models > 0;
}

// The texture a face names: a key, or a "#variable" resolved through the chain's variables (references to
// references followed at most MODEL_TEXTURE_VARS_MAX times). Null when nothing resolves.
const char *_face_texture(const _chain_t *chain, const json_value_t *face) {
    const json_value_t *texture = json_member(face, "texture");
    if (texture == nullptr || !texture->IsString()) {
        return nullptr;
    }
    const char *text = texture->GetString();
    if (text[0] != '#') {
        return assets_texture_key_intern(text);
    }
    const char *name = text + 1;
    // With side = "#all" and all = a key, a face naming "#side" gets "#all" on the first lookup
    // and the key on the second. Variables that refer to each other in a circle use up the lookups
    // and give null.
    for (uint32_t lookups = 0; lookups < MODEL_TEXTURE_VARS_MAX; ++lookups) {
        const char *value = _var_find(chain, name);
        if (value == nullptr) {
            return nullptr;
        }
        if (value[0] != '#') {
            return value;
        }
        name = value + 1;
    }
    return nullptr;
}

// The element rotation: angle, axis, origin and rescale factor.
struct _rotation_t {
    bool active;
    float cos_a;
    float sin_a;
    // Multiplies both in-plane coordinates about the origin; the coordinate along the rotation
    // axis is not scaled.
    float scale;
    uint8_t a; // the two in-plane coordinates
    uint8_t b;
    float origin[3];
};

// A missing or zero angle returns an inactive rotation, so such an element is treated as unrotated
// and keeps its cull faces and its chance to be a full cube.
_rotation_t _rotation_read(const json_value_t *element) {
    _rotation_t r{};
    const json_value_t *rotation = json_member(element, "rotation");
    const json_value_t *angle = json_member(rotation, "angle");
    if (angle == nullptr || !angle->IsNumber() || angle->GetDouble() == 0.0) {
        return r;
    }
    float radians = static_cast<float>(angle->GetDouble()) * 0.017453292f;
    r.active = true;
    r.cos_a = std::cos(radians);
    r.sin_a = std::sin(radians);
    r.scale = 1.0f;
    const json_value_t *rescale = json_member(rotation, "rescale");
    if (rescale != nullptr && rescale->IsBool() && rescale->GetBool()) {
        float c = std::fabs(r.cos_a);
        // Stretches the turned box back to the extent it had before turning: at 45 degrees the
        // cosine is 0.7071 and the factor 1.4142. Near 90 degrees the cosine goes to zero, so the
        // factor is held at 4, the value it reaches at 0.25.
        r.scale = c > 0.25f ? 1.0f / c : 4.0f;
    }
    // A missing axis, or a string that starts with neither 'x' nor 'z', ends up as a rotation
    // about y.
    char axis = 'y';
    if (const json_value_t *value = json_member(rotation, "axis"); value != nullptr && value->IsString()) {
        axis = value->GetString()[0];
    }
    // The pairs are in cyclic order, (y, z), (z, x), (x, y), so the one formula in _rotate_point
    // turns counterclockwise about each positive axis. Swapping a and b would reverse the turn.
    if (axis == 'x') {
        r.a = 1; // (y, z)
        r.b = 2;
    } else if (axis == 'z') {
        r.a = 0; // (x, y)
        r.b = 1;
    } else {
        r.a = 2; // (z, x)
        r.b = 0;
    }
    const json_value_t *origin = json_member(rotation, "origin");
    if (origin != nullptr && origin->IsArray() && origin->Size() >= 3) {
        _vec3_read(origin, r.origin);
        for (float &o : r.origin) {
            o /= 16.0f;
        }
    } else {
        // The centre of the cell, already in block units, so it is not divided by 16 as a given
        // origin is.
        r.origin[0] = r.origin[1] = r.origin[2] = 0.5f;
    }
    return r;
}

// Both offsets are taken before either coordinate is written, because each result needs both old
// values.
void _rotate_point(const _rotation_t &r, float p[3]) {
    float da = p[r.a] - r.origin[r.a];
    float db = p[r.b] - r.origin[r.b];
    p[r.a] = (r.cos_a * da - r.sin_a * db) * r.scale + r.origin[r.a];
    p[r.b] = (r.sin_a * da + r.cos_a * db) * r.scale + r.origin[r.b];
}

// A normal is a direction, so neither the origin nor the rescale factor is applied and its length
// stays 1.
void _rotate_normal(const _rotation_t &r, float n[3]) {
    float na = n[r.a];
    float nb = n[r.b];
    n[r.a] = r.cos_a * na - r.sin_a * nb;
    n[r.b] = r.sin_a * na + r.cos_a * nb;
}

// Corners of direction d of the box from..to in stored (winding) order.
void _box_face_corners(uint32_t d, const float from[3], const float to[3], float out[4][3]) {
    const _dir_build_t &b = _DIR_BUILD[d];
    // The whole face lies at one coordinate along its normal: the box's upper bound for up, south
    // and east, its lower bound for the others.
    float plane = b.to_plane ? to[b.axis_n] : from[b.axis_n];
    // P00, P10, P11, P01
    const float uv_of[4][2] = {
        {from[b.axis_u], from[b.axis_v]},
        {to[b.axis_u], from[b.axis_v]},
        {to[b.axis_u], to[b.axis_v]},
        {from[b.axis_u], to[b.axis_v]},
    };
    static constexpr uint8_t straight[4] = {0, 1, 2, 3};
    static constexpr uint8_t reversed[4] = {3, 2, 1, 0};
    const uint8_t *order = b.reversed ? reversed : straight;
    for (uint32_t i = 0; i < 4; ++i) {
        const float *p = uv_of[order[i]];
        out[i][b.axis_n] = plane;
        out[i][b.axis_u] = p[0];
        out[i][b.axis_v] = p[1];
    }
}

// UVs of direction d's corners in stored order, from the rectangle (u1, v1, u2, v2) and the quarter turns r.
void _box_face_uvs(uint32_t d, const float rect[4], uint32_t r, float out[4][2]) {
    // The corner with low u and low v gets the rectangle's second v, since v grows downwards in a
    // texture while the box's y grows upwards. For the rectangle 0, 0, 1, 1 without turns, P00
    // gets (0, 1) and P01 gets (0, 0).
    const float q[4][2] = {{rect[0], rect[3]}, {rect[2], rect[3]}, {rect[2], rect[1]}, {rect[0], rect[1]}};
    // P00 gets q[r], P10 q[r + 1], P11 q[r + 2], P01 q[r + 3]
    float p[4][2];
    for (uint32_t i = 0; i < 4; ++i) {
        p[i][0] = q[(r + i) % 4][0];
        p[i][1] = q[(r + i) % 4][1];
    }
    // The UVs must be reordered exactly as _box_face_corners reorders the corners; otherwise they
    // would be attached to the wrong corners on up, north and east.
    static constexpr uint8_t straight[4] = {0, 1, 2, 3};
    static constexpr uint8_t reversed[4] = {3, 2, 1, 0};
    const uint8_t *order = _DIR_BUILD[d].reversed ? reversed : straight;
    for (uint32_t i = 0; i < 4; ++i) {
        out[i][0] = p[order[i]][0];
        out[i][1] = p[order[i]][1];
    }
}

void _face_normal(uint32_t d, float out[3]) {
    out[0] = out[1] = out[2] = 0.0f;
    out[_DIR_BUILD[d].axis_n] = _DIR_BUILD[d].sign;
}

// The quarter turns of a face "rotation": the integer part of rotation / 90 + 4.5, modulo 4.
uint32_t _uv_turns(const json_value_t *rotation) {
    if (rotation == nullptr || !rotation->IsNumber()) {
        return 0;
    }
    // The added 4 keeps small negative turns positive and the half rounds to the nearest turn: 90
    // gives 5.5, then 5, then 1; -90 gives 3.5, then 3, a three-quarter turn.
    double turns = std::trunc(rotation->GetDouble() / 90.0 + 4.5);
    // A very large number can overflow to infinity, for which fmod gives NaN, and converting that
    // to an integer is undefined.
    if (!std::isfinite(turns)) {
        return 0;
    }
    double m = std::fmod(turns, 4.0);
    if (m < 0) {
        m += 4.0;
    }
    return static_cast<uint32_t>(m) & 3u;
}

// Names must match exactly, case included; anything else yields MODEL_CULL_NONE.
uint8_t _direction_of(const json_value_t *value) {
    if (value == nullptr || !value->IsString()) {
        return MODEL_CULL_NONE;
    }
    for (uint8_t d = 0; d < 6; ++d) {
        if (strcmp(value->GetString(), _DIR_NAMES[d]) == 0) {
            return d;
        }
    }
    return MODEL_CULL_NONE;
}

// Writes only the parts that the "gui" entry gives, on top of the defaults set by _baked_clear. An
// array with fewer than three entries is ignored rather than padded with zeros.
void _display_read(const _chain_t *chain, model_display_t *display) {
    const json_value_t *gui = json_member(chain->display, "gui");
    if (gui == nullptr || !gui->IsObject()) {
        return;
    }
    const json_value_t *rotation = json_member(gui, "rotation");
    if (rotation != nullptr && rotation->IsArray() && rotation->Size() >= 3) {
        _vec3_read(rotation, display->rotation);
    }
    const json_value_t *translation = json_member(gui, "translation");
    if (translation != nullptr && translation->IsArray() && translation->Size() >= 3) {
        _vec3_read(translation, display->translation);
        // Model units to block units: 16 in the JSON is one block.
        for (float &t : display->translation) {
            t /= 16.0f;
        }
    }
    const json_value_t *scale = json_member(gui, "scale");
    if (scale != nullptr && scale->IsArray() && scale->Size() >= 3) {
        _vec3_read(scale, display->scale);
    } else if (scale != nullptr && scale->IsNumber()) {
        float s = static_cast<float>(scale->GetDouble());
        display->scale[0] = display->scale[1] = display->scale[2] = s;
    }
}

// Overwrites the pointers without freeing them, so a record that still owns faces or alternates
// has to go through model_baked_free first. The display defaults must follow the memset, which
// would wipe them.
void _baked_clear(model_baked_t *out) {
    memset(out, 0, sizeof *out);
    r_display_gui_default(&out->display);
}

// Bakes the chain's elements into out. False when there is no element array, it is too long, an allocation
// fails or no face results.
bool _bake_elements(const char *key, const _chain_t *chain, _bake_mode_t mode, model_baked_t *out) {
    const json_value_t *elements = chain->elements;
    if (elements == nullptr || !elements->IsArray() || elements->Empty()) {
        return false;
    }
    uint32_t count = elements->Size();
    // Checked before allocating, because the buffers below are sized from this count.
    if (count > MODEL_ELEMENTS_MAX) {
        logger_log(LOG_WARN, LOG_TAG, "Model '%s' has %u elements, more than the %u a model may have; not baked", key,
                   count, MODEL_ELEMENTS_MAX);
        return false;
    }
    float tex_w = 16.0f;
    float tex_h = 16.0f;
    if (const json_value_t *size = chain->texture_size; size != nullptr && size->IsArray() && size->Size() >= 2) {
        float w = _number_or(&(*size)[0], 0.0f);
        float h = _number_or(&(*size)[1], 0.0f);
        // Both sizes must be positive to be used, which also keeps the UV division away from zero;
        // otherwise both stay 16.
        if (w > 0.0f && h > 0.0f) {
            tex_w = w;
            tex_h = h;
        }
    }

    // Room for the worst case of six faces per element. The arrays are filled without gaps, and
    // face_elements[i] gives the record index of the element that face i came from.
    auto *faces = static_cast<baked_face_t *>(mem_alloc_q(sizeof(baked_face_t) * 6 * count));
    auto *records = static_cast<model_element_t *>(mem_alloc_q(sizeof(model_element_t) * count));
    auto *face_elements = static_cast<uint32_t *>(mem_alloc_q(sizeof(uint32_t) * 6 * count));
    if (faces == nullptr || records == nullptr || face_elements == nullptr) {
        mem_free_q(faces);
        mem_free_q(records);
        mem_free_q(face_elements);
        return false;
    }
    uint32_t face_count = 0;
    uint32_t record_count = 0;
    bool full_cube = false;
    // Starts inside out, with the minimum above the maximum, so the test near the end finds no
    // flame box unless a flame element has widened it.
    float flame_min[3] = {2.0f, 2.0f, 2.0f};
    float flame_max[3] = {-1.0f, -1.0f, -1.0f};

    for (uint32_t e = 0; e < count; ++e) {
        const json_value_t &element = (*elements)[e];
        if (!element.IsObject()) {
            continue;
        }
        // In block mode an empty object goes on as a zero-sized box at the origin: it gives no
        // faces but takes a record, which counts towards the two that clipping asks for.
        if (element.MemberCount() == 0 && !mode.block) {
            continue;
        }
        model_element_t &rec = records[record_count];
        _vec3_read(json_member(&element, "from"), rec.from);
        _vec3_read(json_member(&element, "to"), rec.to);
        for (uint32_t i = 0; i < 3; ++i) {
            rec.from[i] /= 16.0f;
            rec.to[i] /= 16.0f;
        }
        _rotation_t rotation = _rotation_read(&element);
        rec.rotated = rotation.active ? 1 : 0;

        if (const json_value_t *name = json_member(&element, "name");
            name != nullptr && name->IsString() &&
            (strcmp(name->GetString(), "flame") == 0 || strcmp(name->GetString(), "fire") == 0)) {
            // The bits of c choose the upper bound for x, y and z: c = 5 is upper x, lower y,
            // upper z. Corners are rotated before they are merged, so the box encloses the flame
            // as it is drawn.
            for (uint32_t c = 0; c < 8; ++c) {
                float p[3] = {(c & 1) ? rec.to[0] : rec.from[0], (c & 2) ? rec.to[1] : rec.from[1],
                              (c & 4) ? rec.to[2] : rec.from[2]};
                if (rotation.active) {
                    _rotate_point(rotation, p);
                }
                for (uint32_t i = 0; i < 3; ++i) {
                    flame_min[i] = std::fmin(flame_min[i], p[i]);
                    flame_max[i] = std::fmax(flame_max[i], p[i]);
                }
            }
        }
        // One unrotated element that covers the cell within 0.001 is enough, and larger boxes
        // count too. Several boxes that fill the cell only together do not set the flag.
        if (mode.block && !rotation.active && rec.from[0] <= 0.001f && rec.from[1] <= 0.001f && rec.from[2] <= 0.001f &&
            rec.to[0] >= 0.999f && rec.to[1] >= 0.999f && rec.to[2] >= 0.999f) {
            full_cube = true;
        }

        const json_value_t *face_table = json_member(&element, "faces");
        for (uint32_t d = 0; d < 6 && face_table != nullptr && face_table->IsObject(); ++d) {
            const json_value_t *face_json = json_member(face_table, _DIR_NAMES[d]);
            if (face_json == nullptr || !face_json->IsObject()) {
                continue;
            }
            baked_face_t &face = faces[face_count];
            memset(&face, 0, sizeof face);
            _box_face_corners(d, rec.from, rec.to, face.corners);
            float rect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
            const json_value_t *uv = json_member(face_json, "uv");
            if (uv != nullptr && uv->IsArray() && uv->Size() >= 4) {
                // UVs become fractions of the texture size: 8 is 0.5 on a 16 wide texture and 0.25
                // on a 32 wide one. A face without "uv" keeps the whole texture, whatever the size
                // of its box.
                rect[0] = _number_or(&(*uv)[0], 0.0f) / tex_w;
                rect[1] = _number_or(&(*uv)[1], 0.0f) / tex_h;
                rect[2] = _number_or(&(*uv)[2], 0.0f) / tex_w;
                rect[3] = _number_or(&(*uv)[3], 0.0f) / tex_h;
            }
            _box_face_uvs(d, rect, _uv_turns(json_member(face_json, "rotation")), face.uvs);
            _face_normal(d, face.normal);
            face.texture = _face_texture(chain, face_json);
            face.tint_index = MODEL_TINT_NONE;
            if (const json_value_t *tint = json_member(face_json, "tintindex"); tint != nullptr && tint->IsInt64()) {
                // Only the low byte is kept, so -1 is stored as 255.
                face.tint_index = static_cast<uint8_t>(tint->GetInt64() & 0xFF);
            }
            const json_value_t *shade = json_member(face_json, "shade");
            face.shade = (shade != nullptr && shade->IsBool() && !shade->GetBool()) ? 0 : 1;
            // A cull direction says that the face can be hidden by the neighbour on that side; a
            // turned face no longer lies flat against that neighbour, so its "cullface" is
            // ignored.
            face.cull_face = rotation.active ? MODEL_CULL_NONE : _direction_of(json_member(face_json, "cullface"));
            if (rotation.active) {
                for (auto &corner : face.corners) {
                    _rotate_point(rotation, corner);
                }
                _rotate_normal(rotation, face.normal);
            }
            face_elements[face_count] = record_count;
            ++face_count;
        }
        ++record_count;
    }

    // A single box cannot hide its own faces, so clipping needs at least two records. It runs
    // before the records and face_elements are freed because it reads both.
    if (face_count > 0 && mode.clip && record_count >= 2) {
        uint32_t clipped_count = face_count;
        baked_face_t *clipped =
            model_faces_clip_internal(faces, face_count, face_elements, records, record_count, &clipped_count);
        // Clipping may hand back the same array, which then must not be freed. A different one
        // replaces it, and the old array is released here.
        if (clipped != faces) {
            mem_free_q(faces);
            faces = clipped;
            face_count = clipped_count;
        }
    }
    mem_free_q(records);
    mem_free_q(face_elements);
    // Reached when no element had a face, and also when clipping removed them all. Nothing has
    // been written to out yet, so it keeps its cleared state.
    if (face_count == 0) {
        mem_free_q(faces);
        return false;
    }

    // The starting values are part of the result: the minimum never exceeds 1 and the maximum is
    // never below 0. A slab from 0 to 0.5 gives exactly that.
    float y_min = 1.0f;
    float y_max = 0.0f;
    for (uint32_t f = 0; f < face_count; ++f) {
        for (const auto &corner : faces[f].corners) {
            y_min = std::fmin(y_min, corner[1]);
            y_max = std::fmax(y_max, corner[1]);
        }
    }
    // A flat model has no height: a single plane at y = 0.0625 gives 0.0625 for both ends, and the
    // full range 0 to 1 is used instead.
    if (!(y_max > y_min)) {
        y_min = 0.0f;
        y_max = 1.0f;
    }
    out->vertical_extent[0] = y_min;
    out->vertical_extent[1] = y_max;
    if (flame_max[0] > flame_min[0] && flame_max[1] > flame_min[1] && flame_max[2] > flame_min[2]) {
        out->has_flame_box = 1;
        for (uint32_t i = 0; i < 3; ++i) {
            out->flame_box[i] = flame_min[i];
            out->flame_box[3 + i] = flame_max[i];
        }
    }
    // From here out owns the face array.
    out->faces = faces;
    out->face_count = face_count;
    out->renderable = 1;
    out->full_cube = full_cube ? 1 : 0;
    // Set only by an explicit false; a chain that says nothing keeps ambient occlusion.
    out->no_ambient_occlusion = (chain->ambient_occlusion != nullptr && !chain->ambient_occlusion->GetBool()) ? 1 : 0;
    return true;
}

// Collects the chain of key (with preset variables) and bakes it into out, which is already cleared.
bool _bake_chain(const char *key, _chain_t *chain, _bake_mode_t mode, model_baked_t *out) {
    // The chain points into the model documents until the bake has copied what it needs.
    reclaim_read_scope_t read;
    if (key == nullptr || !_model_collect(key, chain)) {
        return false;
    }
    // The display is read only after a successful bake, so a failed one leaves the default
    // transform in out.
    if (!_bake_elements(key, chain, mode, out)) {
        return false;
    }
    _display_read(chain, &out->display);
    return true;
}

// The solid phase's texture is preferred over the block's general one. A block with only a liquid
// or gas texture still gets six faces, with a null texture and full_cube at 0.
bool _bake_cube(const block_def_t *def, model_baked_t *out) {
    const char *texture =
        def->visuals[BLOCK_PHASE_SOLID].texture ? def->visuals[BLOCK_PHASE_SOLID].texture : def->texture;
    const char *liquid = def->visuals[BLOCK_PHASE_LIQUID].texture;
    const char *gas = def->visuals[BLOCK_PHASE_GAS].texture;
    if (texture == nullptr && liquid == nullptr && gas == nullptr) {
        return false;
    }
    auto *faces = static_cast<baked_face_t *>(mem_alloc_q(sizeof(baked_face_t) * 6));
    if (faces == nullptr) {
        return false;
    }
    const float from[3] = {0.0f, 0.0f, 0.0f};
    const float to[3] = {1.0f, 1.0f, 1.0f};
    const float rect[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    for (uint32_t d = 0; d < 6; ++d) {
        baked_face_t &face = faces[d];
        memset(&face, 0, sizeof face);
        _box_face_corners(d, from, to, face.corners);
        _box_face_uvs(d, rect, 0, face.uvs);
        _face_normal(d, face.normal);
        face.texture = texture;
        // Each face lies on the cell boundary, so it is culled by the neighbour in its own
        // direction.
        face.cull_face = static_cast<uint8_t>(d);
        face.tint_index = MODEL_TINT_NONE;
        face.shade = 1;
    }
    out->faces = faces;
    out->face_count = 6;
    out->renderable = 1;
    out->full_cube = texture != nullptr ? 1 : 0;
    out->liquid_look = (liquid != nullptr || def->visuals[BLOCK_PHASE_LIQUID].color != 0) ? 1 : 0;
    out->vertical_extent[0] = 0.0f;
    out->vertical_extent[1] = 1.0f;
    // Comes after the texture-based value so that a non-solid block is never marked as a full
    // cube, even when it has a solid texture.
    if (!def->solid) {
        out->full_cube = 0;
        out->non_solid = 1;
    }
    return true;
}

// Bakes key into a new heap record for an alternate; null unless it bakes and is renderable.
model_baked_t *_alternate_bake(const block_def_t *def, const char *key) {
    if (key == nullptr) {
        return nullptr;
    }
    auto *alt = static_cast<model_baked_t *>(mem_alloc_q(sizeof(model_baked_t)));
    if (alt == nullptr) {
        return nullptr;
    }
    // model_bake_id clears the fresh record before any check that can fail, so the free below
    // reads null pointers rather than uninitialised memory. On success the caller owns both the
    // record and its contents.
    if (model_bake_id(def, key, alt) && alt->renderable) {
        return alt;
    }
    model_baked_free(alt);
    mem_free_q(alt);
    return nullptr;
}

void _mat3_mul(const float a[3][3], const float b[3][3], float out[3][3]) {
    // The product is built in a local array so that out may be one of the inputs, as
    // r_display_matrix does with r.
    float r[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
        }
    }
    memcpy(out, r, sizeof r);
}

} // namespace

// Block mode is always on, but hidden faces are clipped only for solid blocks. For a non-null out
// the record is cleared first, even if the call then returns false.
bool model_bake_id(const block_def_t *def, const char *model_key, model_baked_t *out) {
    if (out == nullptr) {
        return false;
    }
    _baked_clear(out);
    if (def == nullptr || model_key == nullptr) {
        return false;
    }
    _chain_t chain{};
    if (!_bake_chain(model_key, &chain, {true, def->solid != 0}, out)) {
        return false;
    }
    if (!def->solid) {
        out->full_cube = 0;
        out->non_solid = 1;
    }
    out->liquid_look = 0;
    return true;
}

// Void blocks bake to nothing, modeled blocks need a model key, and every remaining kind becomes a
// cube. Alternates are not baked here; model_bake_alternates does that.
bool model_bake(const block_def_t *def, model_baked_t *out) {
    if (out == nullptr) {
        return false;
    }
    _baked_clear(out);
    if (def == nullptr || def->kind == BLOCK_KIND_VOID) {
        return false;
    }
    if (def->kind == BLOCK_KIND_MODELED) {
        return def->model != nullptr && model_bake_id(def, def->model, out);
    }
    return _bake_cube(def, out);
}

bool model_bake_shape(const char *model_key, float volume, model_baked_t *out) {
    if (out == nullptr) {
        return false;
    }
    _baked_clear(out);
    _chain_t chain{};
    if (!_bake_chain(model_key, &chain, {false, true}, out)) {
        return false;
    }
    // For shapes the flag comes from the given volume, not from the elements: 0.9995 counts as
    // full, 0.5 does not.
    out->full_cube = volume >= 0.999f ? 1 : 0;
    return true;
}

bool model_bake_item(const char *model_key, const char *item_texture_key, model_baked_t *out) {
    if (out == nullptr) {
        return false;
    }
    _baked_clear(out);
    _chain_t chain{};
    // Placed before the chain is read, so it wins over any "all" in the models, and faces that
    // resolve to "#all" show the item's texture. With a null key those faces get a null texture.
    chain.vars[0].name = "all";
    chain.vars[0].value = item_texture_key != nullptr ? intern_get(item_texture_key) : nullptr;
    chain.var_count = 1;
    return _bake_chain(model_key, &chain, {false, false}, out);
}

// The slots are read and freed before they are refilled, so model must already be baked or
// cleared. Any placement mode other than BLOCK_PLACEMENT_FACE leaves the slots as they are.
void model_bake_alternates(const block_def_t *def, model_baked_t *model) {
    if (def == nullptr || model == nullptr || def->placement_mode != BLOCK_PLACEMENT_FACE) {
        return;
    }
    for (model_baked_t **slot : {&model->wall, &model->ceiling}) {
        if (*slot != nullptr) {
            model_baked_free(*slot);
            mem_free_q(*slot);
            *slot = nullptr;
        }
    }
    // A slot stays null when the block names no variant or the variant fails to bake;
    // r_placed_model then uses the main model.
    model->wall = _alternate_bake(def, def->wall_variant);
    model->ceiling = _alternate_bake(def, def->ceiling_variant);
}

// Frees what the record owns but not the record itself, which is why alternates need a separate
// mem_free_q. The final clear lets the record be freed again, but also zeroes its display scale,
// so it needs a new bake before use.
void model_baked_free(model_baked_t *model) {
    if (model == nullptr) {
        return;
    }
    // Alternates are baked by model_bake_id, which never hangs alternates on them: the recursion is one deep.
    for (model_baked_t *alt : {model->wall, model->ceiling}) {
        if (alt != nullptr) {
            model_baked_free(alt);
            mem_free_q(alt);
        }
    }
    mem_free_q(model->faces);
    memset(model, 0, sizeof *model);
}

// The returned pointer is borrowed from model. out_spin is 0 to 3 when an alternate is chosen, but
// in the fallback it is the full orientation number, so callers must accept both.
const model_baked_t *r_placed_model(const block_def_t *def, const model_baked_t *model, uint8_t orientation,
                                    uint8_t *out_spin) {
    *out_spin = 0;
    if (def == nullptr || model == nullptr || def->placement_mode == BLOCK_PLACEMENT_NONE) {
        return model;
    }
    if (def->placement_mode == BLOCK_PLACEMENT_YAW || orientation <= 3) {
        *out_spin = orientation;
        return model;
    }
    // An orientation is an up face times 4 plus a spin: 6 means face 1 with spin 2. Values 0 to 3
    // are upright and have already returned above.
    uint32_t up_face = (orientation / 4) % 6;
    if (up_face == 1) {
        if (model->ceiling != nullptr) {
            *out_spin = orientation % 4;
            return model->ceiling;
        }
    } else if (model->wall != nullptr) {
        int8_t x_axis[3];
        int8_t y_axis[3];
        int8_t z_axis[3];
        orient_basis(orientation, x_axis, y_axis, z_axis);
        const int8_t forward[3] = {0, 0, 1};
        // Looks for the quarter turn that carries +z onto the direction in which the orientation's
        // own y axis points, so the wall model faces that way. If none matches, the spin stays 0.
        for (uint8_t s = 0; s < 4; ++s) {
            int8_t turned[3];
            orient_apply_dir_i(s, forward, turned);
            if (turned[0] == y_axis[0] && turned[1] == y_axis[1] && turned[2] == y_axis[2]) {
                *out_spin = s;
                break;
            }
        }
        return model->wall;
    }
    *out_spin = orientation;
    return model;
}

// Writes a column-major matrix that scales, then rotates, then translates, with the rotation and
// scale centred on the middle of the cell.
void r_display_matrix(const model_display_t *display, float out[16]) {
    float rad[3];
    for (int i = 0; i < 3; ++i) {
        rad[i] = display->rotation[i] * 0.017453292f;
    }
    float cx = std::cos(rad[0]), sx = std::sin(rad[0]);
    float cy = std::cos(rad[1]), sy = std::sin(rad[1]);
    float cz = std::cos(rad[2]), sz = std::sin(rad[2]);
    const float rx[3][3] = {{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}};
    const float ry[3][3] = {{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}};
    const float rz[3][3] = {{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}};
    float r[3][3];
    // The product is Z * X * Y, so a point is turned about y first, then x, then z. Changing the
    // order changes the pose as soon as two angles are non-zero.
    _mat3_mul(rz, rx, r);
    _mat3_mul(r, ry, r);
    float m[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Scaling the columns applies the scale along the model's own axes, before the
            // rotation.
            m[i][j] = r[i][j] * display->scale[j];
        }
    }
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            out[j * 4 + i] = m[i][j];
        }
        out[j * 4 + 3] = 0.0f;
    }
    for (int i = 0; i < 3; ++i) {
        // Moves the cell's centre to the origin and back, so (0.5, 0.5, 0.5) lands on itself plus
        // the translation. Without rotation and at scale 0.9 the offset is 0.5 - 0.45 = 0.05, and
        // the cell spans 0.05 to 0.95.
        out[12 + i] = 0.5f - 0.5f * (m[i][0] + m[i][1] + m[i][2]) + display->translation[i];
    }
    out[15] = 1.0f;
}

// Angles are in degrees, but the translation is already in block units: 0.09375 is 1.5 / 16 and
// must not be divided again.
void r_display_gui_default(model_display_t *display) {
    display->rotation[0] = 29.1f;
    display->rotation[1] = -42.0f;
    display->rotation[2] = 0.0f;
    display->translation[0] = 0.0f;
    display->translation[1] = 0.09375f;
    display->translation[2] = 0.0f;
    display->scale[0] = display->scale[1] = display->scale[2] = 0.9f;
}
