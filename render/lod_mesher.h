// LOD mesher: one LOD chunk (render/lod_cache.h) at one level turned into far-terrain geometry.
//
// Every column of the level becomes a box from the chunk's bottom up to its solid height, with a liquid box on
// top where liquid stands above the ground, drawn as top, bottom and side quads of ordinary block vertices
// (block_vertex_t, render/mesher.h) into one stream per render material, so that far terrain is drawn by the
// same pipelines as near terrain. Positions are chunk-local blocks (0..64); textures repeat every block. Faces
// toward a neighbour chunk are drawn unless the neighbour at the same level hides them (a top face under
// ground, a bottom face over ground); side faces on the chunk's border are moved 0.02 blocks inward so that
// they never fight with the neighbour's. A liquid's side on the border rises only above the neighbour's liquid
// or ground along the shared edge, and is left out toward a neighbour that is not cached: liquids are drawn from
// both sides, so such a side would stand as a wall of water over the near terrain and at the far terrain's rim.
//
// Sky light is estimated from the depth below the column's top: 15 at the top, one level less per block down
// to 6. Quads carry no ambient occlusion (shade 1), no emission, no block light; liquid quads of level 1 mark
// the upper corners of the surface (MESH_FLAG_LIQUID_TOP) for the liquid shader.
//
// Tables: the baked block models (for texture layers and tint) with their count, and the block material map,
// one u16 render material per block index x 3 + phase covering 3 x the model count (values of 32 or more mean
// material 0). All are the render session's, read-only while any call runs.
//
// Threads: reentrant; reads the chunks the caller holds references to and the tables, and writes only the
// caller's streams. Nothing is logged.
#pragma once

#include "render/lod_cache.h"
#include "render/mesher.h"

#include <cstdint>

struct model_baked_t;

// Directions of the neighbours: the face order of the mesher.
constexpr uint32_t LOD_NEIGHBOURS = 6;
// How far border side faces are moved inward, in blocks.
constexpr float LOD_BORDER_INSET = 0.02f;

// Appends the geometry of the chunk at level 1..6 to streams (MESH_MATERIAL_SLOTS of them, indexed by render
// material). neighbours holds the six side neighbours at the same level (down, up, north, south, west, east;
// null when not cached). True without output for a null chunk or a level outside 1..6; false only when a
// stream cannot grow (what was written stays for the caller to free).
bool lod_mesher_build_chunk(const lod_chunk_t *chunk, const lod_chunk_t *const neighbours[LOD_NEIGHBOURS],
                            uint32_t level, const model_baked_t *models, uint32_t model_count,
                            const uint16_t *material_map, uint8_t tint_slot, mesh_stream_t *streams);
