// Placed features: what decorates a chunk once its terrain is filled (single blocks, columns of blocks, dropped
// items and trees) and where, through a chain of placement modifiers.
//
// A worldgen definition lists placed features by asset id in its "features" array. A placed-feature asset is
// {"feature": feature asset id (required), "placement": [modifier, ...]}; a feature asset is {"type", "config"}:
//   "single_block"  "block" (required); "state": {"paint": "random" or "#rgb" (the first three hex digits are
//                   read as 4-bit red, green and blue)}
//   "column"        "block" (required); "height" {"min" 1, "max" = min}
//   "item"          "item" (required); "count" {"min" 1, "max" = min}
//   "tree"          "trunk", "wood", "leaves" (block ids, at least one known); "height" {4, 8}; "foliage_radius"
//                   {2, 3}; "foliage_height" {2, 3}; "shape": "round" (default), "conical", "columnar",
//                   "umbrella" or "weeping"
// A range is {"min", "max"}, numbers truncated; a missing max is the larger of min and the default maximum, a
// max below min is raised to it, and every minimum of these ranges is at least 1. Modifiers are objects with a
// "type" (worldgen_placement_t below) and that type's keys: "count" {"min" 1, "max" = min}, "height_range"
// {"min", "max"}, "on_layer" and "on_cell" {"layer": block id, "#tag" or an array of them},
// "temperature_range" and "humidity_range" {"min", "max"}, "chance" {"p" in [0, 1]}, "noise_threshold"
// {"noise": channel configuration, "salt" (the placed feature's id), "min", "max"}, "in_climate" {"climate":
// id or array of ids}, "in_river" {"min" 0.0001, "max"}. Every definition error skips the smallest part with a
// warning: a modifier, or a feature; the set keeps the rest.
//
// Ordinary features are placed inside the chunk being generated, from a random stream of the chunk and the
// feature, looking at its cells; they never write outside it. Trees are analytic: their positions are
// computed per 64 × 64 chunk column from the surface height and climate functions alone, never from chunk
// contents, so every chunk can draw the trees of its own and its eight neighbouring columns and a crown that
// crosses a chunk border comes out the same on both sides whichever chunk is generated first. The on_seabed,
// underground and in_cave modifiers need chunk contents and are refused on a tree.
//
// Tree-column cache: the tree lists of chunk columns are kept in WORLDGEN_TREE_CACHE_SLOTS slots (open
// addressing) under one mutex; when WORLDGEN_TREE_CACHE_CLEAR_AT slots are in use the next store frees every
// list first, so the cache stays bounded. A list is computed outside the mutex and copied in and out, so
// callers never share one; two threads computing the same column get identical lists, and only the first
// store keeps it. The mutex is a leaf: nothing else is locked while it is held.
//
// Lifetime: the set belongs to its worldgen_t (worldgen_create parses it, worldgen_destroy frees it). Log tag
// "Worldgen".
#pragma once

#include "engine/json_alloc.h"
#include "engine/platform/thread.h"
#include "world/cell.h"
#include "world/noise.h"
#include "world/worldgen.h"

#include <cstdint>

constexpr uint32_t WORLDGEN_TREE_CACHE_SLOTS = 32768;
constexpr uint32_t WORLDGEN_TREE_CACHE_CLEAR_AT = 16384;
// Positions one feature may reach in one chunk or tree column; a chain that makes more ends that feature's
// placement there, as a failed allocation would.
constexpr uint32_t WORLDGEN_FEATURE_POSITIONS_MAX = 65536;

enum worldgen_feature_type_t : uint32_t {
    WORLDGEN_FEATURE_SINGLE_BLOCK = 0,
    WORLDGEN_FEATURE_COLUMN = 1,
    WORLDGEN_FEATURE_ITEM = 2,
    WORLDGEN_FEATURE_TREE = 3,
};

enum worldgen_tree_shape_t : uint32_t {
    WORLDGEN_TREE_ROUND = 0,
    WORLDGEN_TREE_CONICAL = 1,
    WORLDGEN_TREE_COLUMNAR = 2,
    WORLDGEN_TREE_UMBRELLA = 3,
    WORLDGEN_TREE_WEEPING = 4,
};

enum worldgen_paint_t : uint32_t {
    WORLDGEN_PAINT_NONE = 0,
    WORLDGEN_PAINT_FIXED = 1,
    WORLDGEN_PAINT_RANDOM = 2,
};

// Placement modifiers by type number.
enum worldgen_placement_t : uint32_t {
    WORLDGEN_PLACE_COUNT = 0,
    WORLDGEN_PLACE_IN_CHUNK = 1,
    WORLDGEN_PLACE_ON_SURFACE = 2,
    WORLDGEN_PLACE_ON_GROUND = 3,
    WORLDGEN_PLACE_ON_SEABED = 4,
    WORLDGEN_PLACE_UNDERGROUND = 5,
    WORLDGEN_PLACE_IN_CAVE = 6,
    WORLDGEN_PLACE_HEIGHT_RANGE = 7,
    WORLDGEN_PLACE_ON_LAYER = 8,
    WORLDGEN_PLACE_ON_CELL = 9,
    WORLDGEN_PLACE_TEMPERATURE_RANGE = 10,
    WORLDGEN_PLACE_HUMIDITY_RANGE = 11,
    WORLDGEN_PLACE_CHANCE = 12,
    WORLDGEN_PLACE_NOISE_THRESHOLD = 13,
    WORLDGEN_PLACE_IN_CLIMATE = 14,
    WORLDGEN_PLACE_IN_RIVER = 15,
};
constexpr uint32_t WORLDGEN_PLACEMENT_COUNT = 16;

struct worldgen_range_t {
    int32_t min;
    int32_t max;
};

struct worldgen_modifier_t {
    uint32_t type;        // worldgen_placement_t
    int32_t min_i, max_i; // count, height_range
    double min_f, max_f;  // value ranges; chance: its probability in min_f
    char **blocks;        // on_layer, on_cell: owned block ids and "#" tags
    uint32_t block_count;
    noise_t *noise;        // noise_threshold
    const char **climates; // in_climate: interned ids, owned array
    uint32_t climate_count;
};

struct worldgen_feature_t {
    uint32_t type; // worldgen_feature_type_t
    char *id;      // the placed feature's asset id, owned
    // single_block
    cell_word_t word;
    uint32_t paint; // worldgen_paint_t
    uint16_t color; // the fixed 13-bit colour (RGB444 and the present bit)
    // column
    uint16_t block;
    worldgen_range_t height;
    // item
    uint16_t item;
    worldgen_range_t count;
    // tree
    uint16_t trunk, wood, leaves;
    worldgen_range_t tree_height, radius, foliage;
    uint32_t shape; // worldgen_tree_shape_t
    worldgen_modifier_t *modifiers;
    uint32_t modifier_count;
};

// A tree: the world cell of its trunk base (the first cell above the ground) and its feature's index.
struct worldgen_tree_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint32_t feature;
};

// A tree's size as its random stream gives it: height, crown radius and crown layers.
struct worldgen_tree_size_t {
    int32_t height;
    int32_t radius;
    int32_t layers;
};

struct worldgen_tree_cache_t;

struct worldgen_features_t {
    worldgen_feature_t *features;
    uint32_t count;
    worldgen_tree_cache_t *cache; // present when some feature is a tree
};

// The set of the definition's "features" array (borrowed, read during the call) for the world seed; null when
// the array is missing or empty or yields no feature. Logs "Loaded %zu placed feature(s)" at debug level.
worldgen_features_t *worldgen_features_parse(const json_value_t *features, uint64_t seed);
// Frees the set with its modifiers, channels and tree cache; null is ignored.
void worldgen_features_destroy(worldgen_features_t *set);

// Raises the tops of the region's summaries (as worldgen_height_region_sample lays them out) under the crowns
// of the trees of the nine chunk columns around it. Nothing happens for a null argument or a step that does
// not divide 64.
void worldgen_features_canopy_rasterize(const worldgen_t *worldgen, worldgen_features_t *set, uint64_t seed,
                                        int32_t region_x, int32_t region_z, uint32_t step, height_column_t *records);

// The trees of the chunk column, from the cache or computed (and stored): the first capacity of them go to
// out (may be null with capacity 0); returns how many there are. 0 without trees.
uint32_t worldgen_features_column_trees(const worldgen_t *worldgen, worldgen_features_t *set, uint64_t seed,
                                        int32_t column_x, int32_t column_z, worldgen_tree_t *out, uint32_t capacity);
// The size a tree of the feature at that base gets from its stream.
worldgen_tree_size_t worldgen_tree_size(const worldgen_feature_t *feature, const worldgen_tree_t *tree, uint64_t seed);
// The half-width of crown layer k (0 at the top) of a tree of that size and shape.
int32_t worldgen_tree_layer_radius(uint32_t shape, const worldgen_tree_size_t *size, int32_t k);
// Slots of the tree-column cache in use; 0 without a cache.
uint32_t worldgen_features_cache_used(worldgen_features_t *set);
