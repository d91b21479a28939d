// The block vertex (render/mesher.h block_vertex_t, 64 bytes), by location. A shader defines the BLOCK_IN_* names
// of the attributes it reads before including this (BLOCK_IN_ALL for all of them): the pipeline binds only the
// declared ones, and a declared input stays in the program even when unused.
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_POSITION)
layout(location = 0) in vec3 in_position;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_UV)
layout(location = 1) in vec2 in_uv;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_NORMAL)
layout(location = 2) in vec3 in_normal;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_SHADE)
layout(location = 3) in float in_shade;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_LAYER)
layout(location = 4) in uint in_layer;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_EMISSION)
layout(location = 5) in uint in_emission;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_LIGHT)
layout(location = 6) in vec3 in_block_light;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_FLAGS)
layout(location = 7) in uint in_flags;
#endif
#if defined(BLOCK_IN_ALL) || defined(BLOCK_IN_CELL_COLOR)
layout(location = 8) in uint in_cell_color;
#endif
