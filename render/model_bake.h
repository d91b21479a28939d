// Model baker: block, shape and item model assets turned into flat lists of quads.
//
// A model asset is a JSON object (read through the asset store) that may name a "parent" model, define
// texture variables ("textures"), list boxes ("elements") with up to six faces each, and give a GUI display
// transform ("display"."gui"). Baking follows the parent chain, resolves every face's texture through the
// variables, applies element rotations, removes the faces hidden inside the model itself, and stores the
// result as one model_baked_t: a contiguous array of quads in block-local space (0..1 spans the cell) plus a
// few summary figures the chunk mesher and the item renderers read.
//
// Bounds. Model JSON reaches the client from the server's asset bundles and is untrusted: a chain follows at
// most MODEL_PARENTS_MAX parents (MODEL_PARENTS_MAX + 1 models in all), so a cycle of parents simply ends;
// at most MODEL_TEXTURE_VARS_MAX texture variables are collected over the whole chain; a model with more than
// MODEL_ELEMENTS_MAX elements is refused. A parent, variable or element beyond its bound is logged once per
// bake with the asset key that carried it (tag "Renderer"); reference chains between variables are followed
// at most MODEL_TEXTURE_VARS_MAX times. Nothing recurses without a bound.
//
// Face directions are numbered 0 down, 1 up, 2 north (-z), 3 south (+z), 4 west (-x), 5 east (+x), named
// "down", "up", "north", "south", "west", "east". Every face winds counter-clockwise seen from the side its
// normal points to.
//
// Lifetimes: the renderer owns the records (one per block, shape and item index and per multiblock model),
// bakes them on the main thread at the start of a render session, lets the texture array builder fill the
// layers, and frees them with model_baked_free at session end. Between those points the records are
// read-only and shared by every meshing worker without a lock. Texture keys are interned and live as long as
// the process; the JSON documents are read only while baking.
#pragma once

#include <cstdint>

struct block_def_t;

constexpr uint32_t MODEL_PARENTS_MAX = 8;
constexpr uint32_t MODEL_TEXTURE_VARS_MAX = 16;
constexpr uint32_t MODEL_ELEMENTS_MAX = 256;
// Cull face and tint index meaning "none".
constexpr uint8_t MODEL_CULL_NONE = 255;
constexpr uint8_t MODEL_TINT_NONE = 255;

// One quad of a baked model.
struct baked_face_t {
    float corners[4][3]; // block space, in winding order
    float uvs[4][2];     // 0..1 over the texture, one pair per corner
    float normal[3];     // unit normal after element rotation
    const char *texture; // interned texture key ("ns:textures/..."), or null
    uint32_t layer;      // texture-array layer; 0 from the baker (the missing-texture layer)
    uint8_t cull_face;   // direction 0..5 whose neighbour may hide the face, MODEL_CULL_NONE for never
    uint8_t tint_index;  // the JSON "tintindex" (low 8 bits), MODEL_TINT_NONE for none
    uint8_t tint_slot;   // 0 from the baker; the renderer stores the face's tint palette slot
    uint8_t shade;       // 1 when shaded by direction, 0 when "shade" is false
};

// A GUI display transform: degrees about x, y, z, a translation in block units and per-axis scale factors.
struct model_display_t {
    float rotation[3];
    float translation[3];
    float scale[3];
};

// One baked model. A record that was never baked is all zero except the display, which holds the GUI default.
struct model_baked_t {
    baked_face_t *faces; // heap, owned by the record
    uint32_t face_count;
    uint32_t phase_layers[3]; // layers of the block's solid, liquid and gas texture; filled by the renderer
    model_display_t display;
    uint8_t full_cube;  // fills its whole cell as a solid, opaque block
    uint8_t floodable;  // set by the renderer: liquid may visibly flow into a cell of this model
    uint8_t renderable; // the model produced geometry
    uint8_t non_solid;  // the block is not solid
    uint8_t no_ambient_occlusion;
    float vertical_extent[2]; // lowest and highest corner y
    uint8_t has_flame_box;
    float flame_box[6];     // minimum x, y, z, then maximum x, y, z of the elements named "flame" or "fire"
    uint8_t liquid_look;    // cube models: the block has a liquid-phase texture or colour
    uint8_t displaces;      // set by the renderer when one of the block's render materials displaces vertices
    uint8_t partial;        // set by the renderer on shape models whose volume is above 0 and below 1
    model_baked_t *wall;    // heap alternate for blocks placed against a wall, or null
    model_baked_t *ceiling; // heap alternate for blocks hung from a ceiling, or null
};

// Bakes the default model of a block definition into out (first cleared to the never-baked state). False for
// a null definition, for the void block, for a modeled block without a model key or whose model does not bake,
// and for a cube block without any texture (block texture or a phase texture).
bool model_bake(const block_def_t *def, model_baked_t *out);
// Clears out and bakes the model chain of the key as a block model of the definition: empty element objects
// count as zero boxes, full-cube detection is on, and faces hidden inside the model are removed when the block
// is solid. A block that is not solid gets full cube cleared and non-solid set. False for a null definition or
// key, a missing asset or a model without faces.
bool model_bake_id(const block_def_t *def, const char *model_key, model_baked_t *out);
// Clears out and bakes a shape model (no block semantics, internal faces removed); full cube is then
// volume >= 0.999. Texture variables stay unresolved (null). False as for model_bake_id.
bool model_bake_shape(const char *model_key, float volume, model_baked_t *out);
// Clears out and bakes an item model with one texture variable "all" bound to the item texture key (interned
// as given, null allowed). No block semantics, no clipping.
bool model_bake_item(const char *model_key, const char *item_texture_key, model_baked_t *out);
// For a block placed by face, bakes its "wall" and "ceiling" model keys into heap records hung on the model
// (replacing any it already has); a slot stays null unless its model bakes and is renderable. Null arguments
// do nothing.
void model_bake_alternates(const block_def_t *def, model_baked_t *model);
// Frees the alternates (recursively), the face array, and clears the record to zero (display included). The
// record itself belongs to the caller. Null is ignored.
void model_baked_free(model_baked_t *model);

// The model to draw for a placed block of the definition at the cell orientation (0..23, up-face index x 4 +
// spin), with the orientation to draw it at in out_spin: the base model, or its wall or ceiling alternate.
// out_spin must be a valid pointer.
const model_baked_t *r_placed_model(const block_def_t *def, const model_baked_t *model, uint8_t orientation,
                                    uint8_t *out_spin);
// The display transform as a column-major 4 x 4 matrix (16 floats) that rotates and scales about the block
// centre and then translates.
void r_display_matrix(const model_display_t *display, float out[16]);
// Writes the GUI default transform: rotation (29.1, -42, 0), translation (0, 0.09375, 0), scale 0.9.
void r_display_gui_default(model_display_t *display);
