// World generation: a dimension's terrain generator, built once from its worldgen definition (a JSON asset)
// and the world seed, and read by every chunk-generation and height-sampling thread.
//
// worldgen_create reads the definition named by the dimension's "worldgen" key and builds the worldgen_t:
// the noise channels (one per noise layer and custom channel), the block-selection noise with its
// equalisation table, the surface numbers and height expression, three ordered stratum lists (solids,
// fluids, gases), the carvers and the river lattice. Everything it produces is a pure function of the seed,
// the definition and the content registries.
//
// The definition (every key optional; a value of the wrong JSON type counts as absent):
//   "surface": {"level" (16), "sea_level" ("level"), "continental_amplitude" (0), "base_amplitude" (0),
//               "cave_amplitude" (0), "height": expression (none: sea level + continental amplitude ×
//               continentalness + base amplitude × base)}
//   "climate": {"temperature_lapse" (0)}
//   "noise_pipeline": {name: channel configuration (world/noise.h), ...}. "block_selection" is the
//       selection noise; a noise layer name (continentalness, base, erosion, temperature, humidity, tunnels,
//       tunnels2, mountains, caverns) configures that layer; any other legal identifier becomes a custom
//       channel variable (at most 15), "per_column": true when it is sampled once per column (at y 0) and so
//       may be read by the surface height. Derived names (depth, surface, ...) are refused with a warning.
//   "rivers": the river lattice (world/worldgen_river.h)
//   "strata": {"solids", "fluids", "gases": [stratum, ...]}; a stratum is {"condition": expression
//       (required), "block": block id or "#ns:tag", or "layers": [{"block", "height" in sixteenths}, ...]
//       (at most 16 read), "in_climate": id or [ids]}
//   "carvers": [{"condition" (required), "fill": block id or "#ns:tag", "in_climate"}, ...]
//   "features": [placed-feature ids] (read by the feature module)
// A bad part degrades and the rest stands: a stratum or carver whose condition is missing or refused is
// skipped with a warning, an unknown block or tag gives a "nothing" candidate, a refused surface expression
// falls back to the linear model, a refused channel name is ignored. Expressions are compiled with the
// definition's asset key as their origin, so every refusal names the asset and the position in the text.
//
// Candidate lists. A block text resolves to block cell words: a block id to its block, "#ns:path" to the
// "values" of the JSON asset "ns:tags/blocks/path", recursively to depth 8 ("Tag '%s' nested too deep
// (cycle?), ignoring"), duplicates kept so that a block listed twice is twice as likely. At most
// WORLDGEN_CANDIDATES_MAX candidates and WORLDGEN_TAG_READS_MAX tag reads are taken per list (a warning says
// so), so that a tag listing itself many times cannot stall the load. Each candidate carries its block's
// generation filter. A list that resolved to nothing but has a text is resolved once more the first time a
// pick reaches it, to pick up blocks registered after the generator was made; that late resolution runs
// under the generator's mutex and is published with release/acquire ordering, so concurrent picks are safe.
//
// Picks. worldgen_stratum_pick chooses the content of one cell from an evaluation record: the first stratum
// (solids, then fluids, then gases, each in file order) that applies in the record's climate and whose
// condition holds decides; a candidate is chosen by the selection noise, equalised through its table so
// that weights mean what they say, among the candidates whose filters match the record.
//
// Chunks. worldgen_chunk_fill fills a fresh chunk from the generator: per column the noise layers at y 0,
// the river sample and the surface height, computed once; per cell the variables the definition reads, the
// stratum pick and the carvers; then the placed features (world/worldgen_feature.h), the dimension's empty
// block in every cell left empty, and wetness under wetting liquids. A definition that needs nothing per cell
// (no per-cell variable, no candidate list of two or more, no layered stratum, no "in_climate") takes the flat
// fill: one stratum evaluation per level of 4096 cells, at the generator's physics parameters without any
// climate offset. Stratum conditions and carvers are evaluated for the 64 cells of a column at once
// (worldgen_expr_eval_lanes), which gives exactly the values of one cell at a time. Before the columns, the fill
// bounds every variable over the whole chunk and drops the strata and carvers whose condition no cell of it can
// change (false everywhere, or after one that holds everywhere); a per-cell channel is computed for a column only
// when a condition or pick there reads it. None of this changes a cell. A per-cell noise channel
// whose configuration has "lattice": s (2, 4, 8 or 16) is sampled only at the world points whose coordinates
// are multiples of s and interpolated trilinearly in between, which makes caves and ore bodies cheap; without
// it every cell samples the channel. The "block_selection" channel takes "lattice" the same way, and then every
// pick, in a chunk or not, reads the interpolated value; its equalisation table is then built from interpolated
// values, so that the weights still mean what they say. Noise is sampled in batches (world/noise.h: eight points
// at once where the processor has AVX2), a row of lattice points or of columns at a time. The result is a pure function
// of the seed, the definition, the content registries, the dimension's physics parameters and climate map and the chunk
// position: the same chunk comes out bit for bit on any thread, in any order. A thread that has filled a chunk keeps
// its working memory (about 1 MB: the cell grid, the column record, the column channels and the lattices) for the
// next one until it ends.
//
// Columns. The server's other questions about terrain need no chunk: the surface height of a column, the
// column summary (ground and top, height_column_t) of a single column or of the sample points of a 64 × 64
// region with tree crowns rasterised over it, the climate readings and ambient temperature of a cell, and the
// river samples. The summary looks at the stratum pick only (carvers and features are not consulted).
//
// Ownership and threads: worldgen_create and worldgen_destroy run on one thread (the world service's
// start-up and shutdown). In between the generator is read-only apart from the late resolution of candidate
// lists (its own mutex), the river lattice's cell cache and the feature module's tree-column cache (each with
// its own mutex): any number of threads may pick, sample and query at once. Lock order: while it holds the
// late-resolution mutex the generator takes only the asset store's and the block registry's own locks (to
// resolve names), never the river or tree caches' mutexes.
//
// Log tag "Worldgen".
#pragma once

#include "content/blocks.h"
#include "engine/platform/thread.h"
#include "world/cell.h"
#include "world/noise.h"
#include "world/physics_params.h"
#include "world/worldgen_expr.h"
#include "world/worldgen_river.h"

#include <cstddef>
#include <cstdint>

struct chunk_t;
struct climate_map_t;
// The placed features of a definition, owned by the generator; made and freed by the feature module.
struct worldgen_features_t;

// Entries of the selection noise's equalisation table.
constexpr uint32_t WORLDGEN_SELECTION_TABLE_SIZE = 4097;
// Noise samples that build the equalisation table.
constexpr uint32_t WORLDGEN_SELECTION_SAMPLES = 65536;
// Layers of a layered stratum that are read.
constexpr uint32_t WORLDGEN_LAYERS_MAX = 16;
// Tag nesting followed when a candidate text is resolved.
constexpr uint32_t WORLDGEN_TAG_DEPTH_MAX = 8;
// Candidates one list takes at most, and tag files one resolution reads at most.
constexpr uint32_t WORLDGEN_CANDIDATES_MAX = 4096;
constexpr uint32_t WORLDGEN_TAG_READS_MAX = 1024;
// "in_climate" ids of a stratum or carver.
constexpr uint32_t WORLDGEN_CLIMATES_MAX = 255;
// Custom channels a definition may add (variable slots 17..31).
constexpr uint32_t WORLDGEN_CUSTOM_CHANNELS_MAX = WORLDGEN_VAR_MAX - WORLDGEN_VAR_BUILTIN_COUNT;
// Largest "lattice" spacing of a per-cell channel.
constexpr uint32_t WORLDGEN_LATTICE_MAX = 16;
// Item spawns the first allocation of a spawn list holds; the capacity then doubles.
constexpr uint32_t WORLDGEN_ITEM_SPAWNS_FIRST = 8;

// A block's "generation" filter as a candidate carries it. The ranges are in the order of
// block_generation_axis_t: temperature, humidity, continentalness, depth; an unset bound is −1e30 or 1e30.
struct worldgen_filter_t {
    uint8_t present; // the block has a "generation" object
    float minimum[BLOCK_GENERATION_AXIS_COUNT];
    float maximum[BLOCK_GENERATION_AXIS_COUNT];
    float weight;          // as given; 0 or less counts as 1
    const char **climates; // interned climate ids, owned array; empty: any climate
    uint8_t climate_count;
};

// The block choices of one stratum, layer or carver fill.
struct worldgen_candidates_t {
    cell_word_t *words;         // count cell words; a single 0 word means "nothing"
    worldgen_filter_t *filters; // parallel to words
    int32_t count;
    uint8_t filtered; // some candidate has a filter
    char *source;     // the block or tag text it came from, owned; null when there was none
    uint8_t pending;  // 1 until the late resolution ran (atomic; use the pick functions)
};

// One layer of a layered stratum.
struct worldgen_layer_t {
    worldgen_candidates_t candidates;
    uint8_t height; // sixteenths of a cell, 1..16
};

struct worldgen_stratum_t {
    worldgen_expr_t *condition;
    worldgen_candidates_t candidates; // a plain stratum's blocks
    worldgen_layer_t *layers;         // a layered stratum's layers, bottom first; null for a plain stratum
    int32_t layer_count;
    const char **climates; // interned "in_climate" ids, owned array; none: every climate
    uint8_t climate_count;
};

struct worldgen_carver_t {
    worldgen_expr_t *condition;
    worldgen_candidates_t fill;
    uint8_t has_fill;
    const char **climates;
    uint8_t climate_count;
};

// What every expression, filter and pick works on: the variable values by slot (world/worldgen_expr.h), the
// column's climate id (interned, or null) and the ambient pressure in Pa; and, when selection_given is 1, the
// cell's equalised selection value (worldgen_selection_at), which the chunk fill computes in bulk, else a pick
// computes it. A zeroed record computes it.
struct worldgen_eval_t {
    double values[WORLDGEN_VAR_MAX];
    const char *climate;
    double pressure;
    double selection;
    uint8_t selection_given;
};

struct worldgen_t {
    uint64_t seed;
    worldgen_stratum_t *solids; // the stratum lists, in file order; only usable strata are kept
    worldgen_stratum_t *fluids;
    worldgen_stratum_t *gases;
    uint64_t solid_count;
    uint64_t fluid_count;
    uint64_t gas_count;
    noise_t *channels[WORLDGEN_VAR_MAX]; // by variable slot: 5..13 the noise layers, 17.. custom; null reads 0
    uint64_t per_column_mask;            // bit i: custom channel i is "per_column"
    uint8_t lattice[WORLDGEN_VAR_MAX];   // by slot: a per-cell channel's "lattice" spacing; 0 or 1: every cell
    worldgen_vars_t *vars;               // the built-in names and the custom channels
    noise_t *selection_noise;            // "block_selection", or null
    uint8_t selection_lattice;           // its "lattice" spacing (2, 4, 8 or 16); 0: sampled at every cell
    float selection_table[WORLDGEN_SELECTION_TABLE_SIZE];
    worldgen_carver_t *carvers;
    uint64_t carver_count;
    worldgen_expr_t *surface_height; // null: the linear surface model
    cell_word_t empty_word;          // the dimension's empty block, 0 when it has none
    double sea_level;
    double continental_amplitude;
    double base_amplitude;
    double cave_amplitude;
    double temperature_lapse;
    uint64_t uses;                     // bit i: some expression or filter of the definition needs variable i
    uint8_t per_cell;                  // some expression or filter needs a variable other than current_y and sea_level
    uint8_t selection;                 // some candidate list holds two or more entries
    uint8_t layers;                    // some stratum is layered
    uint8_t climates;                  // some stratum or carver has an "in_climate" list
    worldgen_features_t *features;     // placed features (the feature module attaches them), or null
    climate_map_t *climate_map;        // borrowed, attached after creation; null until then
    worldgen_river_t *rivers;          // the river lattice, or null
    physics_params_t physics;          // defaults at creation; the dimension's once the ambient is set
    char *asset_id;                    // the definition's asset key, owned (for messages)
    mutable thread_mutex_t late_mutex; // guards the late resolution of candidate lists
};

// The summary of one column: its ground (the first cell above the ground is ground_level, the ceiling of the
// surface height) and, where water or a tree crown stands above it, its top (top_level is one above the
// highest such cell; meaningful only when top_block is not 0). Far terrain is built from these.
struct height_column_t {
    int32_t ground_level;
    uint16_t ground_block;
    uint8_t ground_phase;
    int32_t top_level;
    uint16_t top_block; // 0: no top
    uint8_t top_phase;
};

static_assert(sizeof(height_column_t) == 16);
static_assert(offsetof(height_column_t, ground_level) == 0);
static_assert(offsetof(height_column_t, ground_block) == 4);
static_assert(offsetof(height_column_t, ground_phase) == 6);
static_assert(offsetof(height_column_t, top_level) == 8);
static_assert(offsetof(height_column_t, top_block) == 12);
static_assert(offsetof(height_column_t, top_phase) == 14);

// An item the features of a generated chunk drop: world cell, item index and count.
struct worldgen_item_spawn_t {
    int32_t x;
    int32_t y;
    int32_t z;
    uint16_t item;
    int32_t count;
};

// The item spawns of a generated chunk; the caller owns it and frees it with worldgen_item_spawns_free.
// Start it zeroed.
struct worldgen_item_spawns_t {
    worldgen_item_spawn_t *items;
    uint32_t count;
    uint32_t capacity;
};

// The river figures of a rectangle as the "Climate" script module reports them.
struct worldgen_river_summary_t {
    uint32_t cells;
    uint32_t nodes;
    uint32_t pairs;
    uint32_t level_matched;
    uint32_t edges;
    uint32_t rivers;
    uint32_t longest;
    int32_t mean_x100; // mean × 100 + 0.5, truncated
};

// The generator of the definition asset for the seed, the dimension's empty block being the low 16 bits of
// empty_block (0: none). Logs "Loading worldgen '%s'" (info) and, when done, "Loaded worldgen '%s' (%zu
// solid, %zu fluid, %zu gas strata, %u channels, per-cell %s, selection %s, layers %s)" (debug). Null, with
// the error "Worldgen definition '%s' not found" ("(none)" for a null id), when the asset is absent, or when
// memory runs out. A definition with no parts gives a generator that leaves everything empty.
worldgen_t *worldgen_create(const char *asset_id, uint64_t seed, uint32_t empty_block);
// Frees the generator and everything it owns; null is ignored.
void worldgen_destroy(worldgen_t *worldgen);
// The block index of the empty cell word; 0 for null.
uint16_t worldgen_empty_def(const worldgen_t *worldgen);

// The raw temperature, humidity, continentalness and erosion channels at (x, 0, z), in that order; zeros for
// a null generator. The climate map and the climate queries read it; any thread.
void worldgen_column_noise(const worldgen_t *worldgen, double x, double z, double out[4]);

// The cell word the generator uses for a block: the block index, the reserved bits set, the block's phase at
// 288.15 K and 100000 Pa, and fill 255 for a liquid. 0 for block 0.
cell_word_t worldgen_block_word(uint16_t block);
// The word with its phase recomputed for the temperature (K) and pressure (Pa; 0 or below reads 101325) and
// fill 255 when that phase is liquid; a word of block 0 is returned as it is.
cell_word_t worldgen_word_at_ambient(cell_word_t word, double temperature, double pressure);
// Whether the interned climate id is in the list (a null climate never is).
bool worldgen_climate_listed(const char *const *climates, uint8_t count, const char *climate);

// One candidate of the list for the record at the cell: runs the list's late resolution first when it is
// due, then chooses by the selection noise among the candidates whose filters match (all of them when none
// matches). 0 for an empty list. The word's phase is the one it was resolved with.
cell_word_t worldgen_candidates_pick(const worldgen_t *worldgen, worldgen_candidates_t *list,
                                     const worldgen_eval_t *record, int32_t x, int32_t y, int32_t z);
// The content of the cell (x, y, z) for the record: true with out filled (main word with its phase at the
// record's ambient temperature and pressure, and up to 15 strata runs for a layered stratum); false when no
// stratum applies, or when the stratum that applies picks nothing (it claims the cell and leaves it empty).
bool worldgen_stratum_pick(const worldgen_t *worldgen, const worldgen_eval_t *record, int32_t x, int32_t y, int32_t z,
                           cell_desc_t *out);

// The equalised selection value in [0, 1] of the cell: the "block_selection" channel at the cell (interpolated
// from its lattice when it has one) mapped through the equalisation table; what a pick of a list of two or more
// candidates reads. 0 for a null generator.
double worldgen_selection_at(const worldgen_t *worldgen, int32_t x, int32_t y, int32_t z);

// The surface record of a column: zeroed, then the sea level, the six column noise layers (continentalness,
// base, erosion, temperature, humidity, mountains) and the per-column custom channels at (x, 0, z), and, when
// rivers is true and there is a lattice, the column's river factor and level (0 outside a river).
void worldgen_surface_record(const worldgen_t *worldgen, double x, double z, bool rivers, worldgen_eval_t *out);
// The surface height for a surface record: the height expression's value, or the linear model.
double worldgen_surface_height(const worldgen_t *worldgen, const worldgen_eval_t *record);
// The surface height of the column without any river input; context is the worldgen_t. The river lattice's
// height function.
double worldgen_surface_uncarved(void *context, double x, double z);

// The river lattice's sample of the column; false when there is no lattice or no river there.
bool worldgen_river_sample(const worldgen_t *worldgen, double x, double z, double *factor, double *level);
// River statistics over the rectangle, repacked for scripts; longest_xz (may be null) receives the position
// of the largest network's site. False, with nothing written, without a generator, summary or lattice, or
// when the lattice refuses the rectangle (too many lattice cells).
bool worldgen_river_region_stats(const worldgen_t *worldgen, double x0, double z0, double x1, double z1,
                                 worldgen_river_summary_t *summary, double longest_xz[2]);

// ---- chunks and columns

// Fills a fresh, empty chunk (chunk_create) at the position it carries, and appends the item spawns of its
// features to spawns (may be null). Nothing happens for a null generator or chunk. Any thread; the chunk
// belongs to the caller throughout.
void worldgen_chunk_fill(const worldgen_t *worldgen, chunk_t *chunk, worldgen_item_spawns_t *spawns);
// Frees the array and zeroes the list; null is ignored.
void worldgen_item_spawns_free(worldgen_item_spawns_t *spawns);

// The surface height of the column, rivers included; 0 for a null generator.
double worldgen_surface_y(const worldgen_t *worldgen, double x, double z);
// The column summary's top when it has one (height = top level), else its ground (height = ground level):
// height, block index and phase. Every output given is zeroed first; nothing more happens unless the
// generator and all three outputs are given.
void worldgen_surface_sample(const worldgen_t *worldgen, int32_t x, int32_t z, double *height, uint16_t *block,
                             uint8_t *phase);
// Fills (64 / step)² summaries for the 64 × 64 region whose corner is (region_x × 64, region_z × 64): rows of
// z, each of 64 / step columns of x, at the offsets step / 2, step + step / 2, ...; then raises the tops under
// tree crowns. Nothing happens unless the generator and out are given and step is a divisor of 64.
void worldgen_height_region_sample(const worldgen_t *worldgen, int32_t region_x, int32_t region_z, uint32_t step,
                                   height_column_t *out);
// The "temperature" variable of a cell at height y (the channel at (x, 0, z) less the lapse above the sea
// level) and the raw humidity channel at (x, 0, z). Each output is optional and zeroed first.
void worldgen_climate_sample(const worldgen_t *worldgen, double x, double y, double z, double *temperature,
                             double *humidity);
// The interned id of the climate of the column's climate cell; null without a map or with an empty one.
const char *worldgen_climate_id(const worldgen_t *worldgen, int32_t x, int32_t z);
// Attaches the dimension's climate map (borrowed; null detaches). Call before the generator is shared.
void worldgen_climate_map_set(worldgen_t *worldgen, climate_map_t *map);
// Rebuilds the physics parameters from the dimension and stores the climate offset function and its user
// pointer in them; null worldgen does nothing. Call before the generator is shared.
void worldgen_ambient_set(worldgen_t *worldgen, const dimension_entry_t *dimension, physics_climate_offset_fn fn,
                          void *user);
// The ambient temperature (kelvin) of the cell holding the point, with the column's climate offset; 0 for null.
float worldgen_ambient_at(const worldgen_t *worldgen, double x, double y, double z);
