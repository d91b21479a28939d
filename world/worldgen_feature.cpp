// Placed features: parsing the definition's features, placing them into chunks, the trees of chunk columns
// with their cache, and the canopy over a height region.
#include "world/worldgen_feature.h"

#include "world/block_edit.h"
#include "world/worldgen_internal.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <cmath>
#include <cstring>
#include <vector>

// Turns a definition's placed features into blocks and item spawns inside chunks, and into crown
// heights over a height region. Parsing copies each feature with its modifiers into a set;
// applying runs each feature's modifiers in order over a list of positions and then writes at
// those that remain. Ordinary features read the chunk's own cells, while trees are placed per
// chunk column from the world functions alone, so neighbouring chunks agree on a tree that crosses
// their border. Tree lists go through a mutex-guarded cache held by the set. Random streams are
// seeded from world seed, place and feature index, which makes results repeatable.
struct worldgen_tree_slot_t {
    int32_t column_x;
    int32_t column_z;
    // Needed as a flag of its own: column (0, 0) is a valid key and a column without trees is a
    // valid entry, so neither zero coordinates nor a null list can mark a free slot.
    uint8_t used;
    // Owned by the slot and released by _cache_clear; null when the column was computed and has no
    // trees.
    worldgen_tree_t *trees;
    uint32_t count;
    uint32_t capacity;
};

struct worldgen_tree_cache_t {
    // Guards the slots and the used count. It is released while a column is being computed, so
    // slow sampling in one thread does not hold up lookups in the others.
    thread_mutex_t mutex;
    // Open-addressed table with linear probing. Entries leave only all together, in _cache_clear,
    // so the first free slot on a probe path proves that the column is not stored.
    worldgen_tree_slot_t slots[WORLDGEN_TREE_CACHE_SLOTS];
    // Number of occupied slots, compared with WORLDGEN_TREE_CACHE_CLEAR_AT before a new list is
    // stored.
    uint32_t used;
};

namespace {

constexpr const char *_TAG = "Worldgen";

// Odd multipliers for the stream seeds; multiplying by an odd number modulo 2^64 maps distinct
// inputs to distinct outputs. Each coordinate has its own, so swapping x and z gives another seed.
// Changing one moves the features of every world generated afterwards.
constexpr uint64_t _PHI = 0x9e3779b97f4a7c15ull;
constexpr uint64_t _MIX_Y = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t _MIX_Z = 0x165667b19e3779f9ull;
constexpr uint64_t _MIX_FEATURE = 0x27d4eb2f165667c5ull;

// The position of a name is the modifier's code: _modifier_parse stores the index and compares it
// with the WORLDGEN_PLACE_ values. The order must therefore follow that enumeration.
constexpr const char *_PLACEMENT_NAMES[WORLDGEN_PLACEMENT_COUNT] = {
    "count",   "in_chunk",        "on_surface", "on_ground", "on_seabed",         "underground",
    "in_cave", "height_range",    "on_layer",   "on_cell",   "temperature_range", "humidity_range",
    "chance",  "noise_threshold", "in_climate", "in_river",
};

// The index of a name is stored as the feature's shape and later compared with the WORLDGEN_TREE_
// values, so the order here has to match them.
constexpr const char *_SHAPE_NAMES[] = {"round", "conical", "columnar", "umbrella", "weeping"};

// Widens through uint32_t so that a negative coordinate is not sign-extended: -1 becomes
// 4294967295, with the upper 32 bits clear.
uint64_t _u(int32_t v) {
    return static_cast<uint64_t>(static_cast<uint32_t>(v));
}

// ---- JSON helpers

const char *_string(const json_value_t *object, const char *key) {
    // The returned text belongs to the JSON document, so whatever has to outlive the parse must be
    // copied from it.
    const json_value_t *value = json_member(object, key);
    return value && value->IsString() ? value->GetString() : nullptr;
}

// A number truncated into the i32 range; fallback when absent or not a number.
int32_t _int(const json_value_t *object, const char *key, int32_t fallback) {
    const json_value_t *value = json_member(object, key);
    if (!value || !value->IsNumber()) {
        return fallback;
    }
    const double v = std::trunc(value->GetDouble());
    // Clamped before the cast because converting a double outside the i32 range to an integer is
    // undefined behaviour. For example, 3.9 gives 3 and 1e12 gives INT32_MAX.
    return v <= -2147483648.0 ? INT32_MIN : (v >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(v));
}

double _double(const json_value_t *object, const char *key, double fallback) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsNumber() ? value->GetDouble() : fallback;
}

// A range object: min (default dmin, raised to at least 1), max (missing: the larger of min and dmax), max
// raised to min.
worldgen_range_t _range(const json_value_t *config, const char *key, int32_t dmin, int32_t dmax) {
    const json_value_t *object = json_member(config, key);
    worldgen_range_t r{_int(object, "min", dmin), 0};
    r.min = r.min < 1 ? 1 : r.min;
    const json_value_t *max = json_member(object, "max");
    // Passing INT32_MIN as dmax makes a missing max equal to min: with only min 3 given, the range
    // is 3 to 3. With dmax 8 and min 10 the result is 10 to 10.
    r.max = (max && max->IsNumber()) ? _int(object, "max", dmax) : (r.min > dmax ? r.min : dmax);
    r.max = r.max < r.min ? r.min : r.max;
    return r;
}

// ---- parsing

void _modifier_free(worldgen_modifier_t *m) {
    // The block strings are copies owned by the modifier. The climate entries come from the intern
    // table, so further down only the array that holds them is released.
    for (uint32_t i = 0; i < m->block_count; ++i) {
        mem_free(m->blocks[i]);
    }
    mem_free(m->blocks);
    noise_destroy(m->noise);
    mem_free(m->climates);
    std::memset(m, 0, sizeof(*m));
}

// Releases what the feature owns and zeroes it. It also serves features that were only partly
// built, as long as the struct was zeroed before parsing began.
void _feature_free(worldgen_feature_t *f) {
    for (uint32_t i = 0; i < f->modifier_count; ++i) {
        _modifier_free(&f->modifiers[i]);
    }
    mem_free(f->modifiers);
    mem_free(f->id);
    std::memset(f, 0, sizeof(*f));
}

// The strings of a value that is a string or an array (non-strings skipped), at most 255 of them.
std::vector<const char *> _strings(const json_value_t *value) {
    std::vector<const char *> out;
    if (!value) {
        return out;
    }
    if (value->IsString()) {
        out.push_back(value->GetString());
    } else if (value->IsArray()) {
        for (const json_value_t &entry : value->GetArray()) {
            // The cap keeps a list's count within a uint8_t, to which _keep_analytic narrows the
            // climate count; 256 entries would wrap to 0 there.
            if (entry.IsString() && out.size() < 255) {
                out.push_back(entry.GetString());
            }
        }
    }
    return out;
}

// Parses one modifier object into out; false when it is skipped (logged).
bool _modifier_parse(const json_value_t &object, const char *placed_id, bool tree, uint64_t seed,
                     worldgen_modifier_t *out) {
    // The caller reuses the same array element after a rejected modifier, so fields left from that
    // attempt must be wiped. For the same reason each path that returns false leaves no allocation
    // behind in out.
    std::memset(out, 0, sizeof(*out));
    const char *type = _string(&object, "type");
    uint32_t code = WORLDGEN_PLACEMENT_COUNT;
    for (uint32_t i = 0; type && i < WORLDGEN_PLACEMENT_COUNT; ++i) {
        if (std::strcmp(type, _PLACEMENT_NAMES[i]) == 0) {
            code = i;
            break;
        }
    }
    if (code == WORLDGEN_PLACEMENT_COUNT) {
        logger_log(LOG_WARN, _TAG, "Skipping unknown placement modifier '%s'", type ? type : "(none)");
        return false;
    }
    out->type = code;
    switch (code) {
    case WORLDGEN_PLACE_COUNT:
        out->min_i = _int(&object, "min", 1);
        // Without a max the count is fixed: min 3 alone yields exactly 3 copies of each position.
        out->max_i = _int(&object, "max", out->min_i);
        return true;
    case WORLDGEN_PLACE_ON_SEABED:
        // Trees are placed from world functions without reading a chunk, so a modifier that has to
        // look at cells cannot be answered for them. Just the modifier is dropped; the tree
        // feature stays, with its other modifiers.
        if (tree) {
            logger_log(LOG_WARN, _TAG, "Skipping 'on_seabed' placement modifier on an analytic (tree) feature");
            return false;
        }
        return true;
    case WORLDGEN_PLACE_UNDERGROUND:
    case WORLDGEN_PLACE_IN_CAVE:
        if (tree) {
            logger_log(LOG_WARN, _TAG, "Skipping '%s' placement modifier on an analytic (tree) feature",
                       _PLACEMENT_NAMES[code]);
            return false;
        }
        return true;
    case WORLDGEN_PLACE_HEIGHT_RANGE:
        // An absent bound becomes the end of the i32 range, so a single given bound works as a
        // one-sided limit.
        out->min_i = _int(&object, "min", INT32_MIN);
        out->max_i = _int(&object, "max", INT32_MAX);
        return true;
    case WORLDGEN_PLACE_ON_LAYER:
    case WORLDGEN_PLACE_ON_CELL: {
        const std::vector<const char *> layers = _strings(json_member(&object, "layer"));
        if (layers.empty()) {
            logger_log(LOG_WARN, _TAG, "Skipping %s placement modifier without a 'layer'", _PLACEMENT_NAMES[code]);
            return false;
        }
        out->blocks = static_cast<char **>(mem_calloc(layers.size(), sizeof(char *)));
        if (!out->blocks) {
            return false;
        }
        for (const char *text : layers) {
            char *copy = string_duplicate_alloc(text);
            if (copy) {
                // The count grows just for copies that succeeded, so the entries from 0 to
                // block_count - 1 are non-null and _matches can read them unchecked.
                out->blocks[out->block_count++] = copy;
            }
        }
        return true;
    }
    case WORLDGEN_PLACE_TEMPERATURE_RANGE:
    case WORLDGEN_PLACE_HUMIDITY_RANGE:
        // The defaults lie so far out that a missing bound places no practical limit on the
        // sampled value.
        out->min_f = _double(&object, "min", -1e300);
        out->max_f = _double(&object, "max", 1e300);
        return true;
    case WORLDGEN_PLACE_CHANCE: {
        const json_value_t *p = json_member(&object, "p");
        // Written as a negated in-range test so that a NaN, for which both comparisons are false,
        // is rejected too.
        if (!p || !p->IsNumber() || !(p->GetDouble() >= 0.0 && p->GetDouble() <= 1.0)) {
            logger_log(LOG_WARN, _TAG, "Skipping chance placement modifier without a 'p' in [0, 1]");
            return false;
        }
        // The probability is kept in min_f; _keep_analytic compares it with one random draw per
        // position.
        out->min_f = p->GetDouble();
        return true;
    }
    case WORLDGEN_PLACE_NOISE_THRESHOLD: {
        const json_value_t *noise = json_member(&object, "noise");
        if (!noise || !noise->IsObject()) {
            logger_log(LOG_WARN, _TAG, "Skipping noise_threshold placement modifier without a 'noise' config");
            return false;
        }
        const char *salt = _string(&object, "salt");
        // The noise seed mixes the world seed with the salt, or with the placed feature's id when
        // no salt is given. Two features that share a salt and a noise config therefore get the
        // same noise field, while unsalted ones differ by id.
        const uint64_t mixed = seed ^ string_hash(salt ? salt : placed_id);
        out->noise = noise_create(noise, static_cast<int32_t>(static_cast<uint32_t>(mixed)));
        if (!out->noise) {
            return false;
        }
        out->min_f = _double(&object, "min", -1e300);
        out->max_f = _double(&object, "max", 1e300);
        return true;
    }
    case WORLDGEN_PLACE_IN_CLIMATE: {
        const std::vector<const char *> ids = _strings(json_member(&object, "climate"));
        if (!ids.empty()) {
            out->climates = static_cast<const char **>(mem_calloc(ids.size(), sizeof(const char *)));
            for (size_t i = 0; out->climates && i < ids.size(); ++i) {
                if (const char *id = intern_get(ids[i])) {
                    out->climates[out->climate_count++] = id;
                }
            }
        }
        // Reached for a missing or empty list and also when the array or the interned ids could
        // not be obtained. The array is released here because the caller does not free a rejected
        // modifier.
        if (out->climate_count == 0) {
            mem_free(out->climates);
            out->climates = nullptr;
            logger_log(LOG_WARN, _TAG, "Skipping in_climate placement modifier without a 'climate'");
            return false;
        }
        return true;
    }
    case WORLDGEN_PLACE_IN_RIVER:
        // The default minimum lies just above 0, the factor that _keep_analytic uses where no
        // river is sampled, so a plain in_river keeps river positions alone.
        out->min_f = _double(&object, "min", 0.0001);
        out->max_f = _double(&object, "max", 1e300);
        return true;
    default:
        return true;
    }
}

// A block key of a column or tree: 0, logged, when it names no block.
uint16_t _block_key(const json_value_t *config, const char *key, const char *feature_id) {
    const char *text = _string(config, key);
    if (!text) {
        // An absent key is not reported: a tree may leave out some of its materials, and
        // _feature_parse decides whether what remains is enough.
        return 0;
    }
    const uint16_t block = blocks_id_get(text);
    if (block == 0) {
        logger_log(LOG_WARN, _TAG, "Feature '%s' references unknown block '%s' for '%s'", feature_id, text, key);
    }
    return block;
}

// The feature asset's type and configuration into out; false when the feature is dropped (logged).
bool _feature_parse(const json_value_t *feature, const char *feature_id, worldgen_feature_t *out) {
    // The caller must pass a zeroed out, since optional fields such as paint are written only when
    // the config sets them. No branch allocates memory, so a false result needs no cleanup.
    const char *type = _string(feature, "type");
    const json_value_t *config = json_member(feature, "config");
    if (type && std::strcmp(type, "single_block") == 0) {
        out->type = WORLDGEN_FEATURE_SINGLE_BLOCK;
        const char *text = _string(config, "block");
        const uint16_t block = text ? blocks_id_get(text) : 0;
        if (block == 0) {
            logger_log(LOG_WARN, _TAG, "Feature '%s' references unknown block '%s'", feature_id,
                       text ? text : "(none)");
            return false;
        }
        out->word = cell_word_make(block, 0, 0, 0, 0, CELL_PHASE_SOLID);
        const char *paint = _string(json_member(config, "state"), "paint");
        if (paint && std::strcmp(paint, "random") == 0) {
            out->paint = WORLDGEN_PAINT_RANDOM;
        } else if (paint && paint[0] == '#') {
            // Each digit is read only if the one before it was valid, so a short text such as "#a"
            // is never read past its terminator. A failure at any digit ends as b < 0, and
            // characters after the third digit are not looked at.
            const int r = paint[1] ? string_hex_digit(paint[1]) : -1;
            const int g = r >= 0 && paint[2] ? string_hex_digit(paint[2]) : -1;
            const int b = g >= 0 && paint[3] ? string_hex_digit(paint[3]) : -1;
            if (b < 0) {
                // A malformed colour is only logged: paint stays at its zeroed value and the block
                // is still placed.
                logger_log(LOG_WARN, _TAG, "Feature '%s' has malformed state.paint '%s'", feature_id, paint);
            } else {
                out->paint = WORLDGEN_PAINT_FIXED;
                out->color = cell_color_pack(static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b));
            }
        }
        return true;
    }
    if (type && std::strcmp(type, "column") == 0) {
        out->type = WORLDGEN_FEATURE_COLUMN;
        out->block = _block_key(config, "block", feature_id);
        if (out->block == 0) {
            logger_log(LOG_WARN, _TAG, "Feature '%s' resolved no column block", feature_id);
            return false;
        }
        // The INT32_MIN default makes a missing max follow min, so a config without a height gives
        // a column of exactly one cell.
        out->height = _range(config, "height", 1, INT32_MIN);
        return true;
    }
    if (type && std::strcmp(type, "item") == 0) {
        out->type = WORLDGEN_FEATURE_ITEM;
        const char *text = _string(config, "item");
        out->item = text ? items_id_get(text) : 0;
        if (out->item == 0) {
            logger_log(LOG_WARN, _TAG, "Feature '%s' references unknown item '%s'", feature_id, text ? text : "(none)");
            return false;
        }
        out->count = _range(config, "count", 1, INT32_MIN);
        return true;
    }
    if (type && std::strcmp(type, "tree") == 0) {
        out->type = WORLDGEN_FEATURE_TREE;
        out->trunk = _block_key(config, "trunk", feature_id);
        out->wood = _block_key(config, "wood", feature_id);
        out->leaves = _block_key(config, "leaves", feature_id);
        // A tree is dropped only when all three materials are missing. With some of them 0,
        // _tree_draw leaves out the parts that need them.
        if (out->trunk == 0 && out->wood == 0 && out->leaves == 0) {
            logger_log(LOG_WARN, _TAG, "Feature '%s' resolved no tree material at all", feature_id);
            return false;
        }
        // These three ranges are linked in _tree_stream: a tall tree in the height range also
        // tends towards the wide and deep end of the foliage ranges.
        out->tree_height = _range(config, "height", 4, 8);
        out->radius = _range(config, "foliage_radius", 2, 3);
        out->foliage = _range(config, "foliage_height", 2, 3);
        out->shape = WORLDGEN_TREE_ROUND;
        if (const char *shape = _string(config, "shape")) {
            uint32_t found = UINT32_MAX;
            for (uint32_t i = 0; i < sizeof(_SHAPE_NAMES) / sizeof(_SHAPE_NAMES[0]); ++i) {
                found = std::strcmp(shape, _SHAPE_NAMES[i]) == 0 ? i : found;
            }
            if (found == UINT32_MAX) {
                logger_log(LOG_WARN, _TAG, "Feature '%s' has unknown tree shape '%s', using round", feature_id, shape);
            } else {
                out->shape = found;
            }
        }
        return true;
    }
    logger_log(LOG_WARN, _TAG, "Feature '%s' has unknown type '%s'", feature_id, type ? type : "(none)");
    return false;
}

} // namespace

// Builds the set in two stages: each entry is parsed into a local vector, then the finished
// features move into one array. Entries that are not strings, cannot be found or fail to parse are
// skipped. Null is returned for an empty list, when no feature survives, or when the array cannot
// be allocated. The caller owns the result and ends it with worldgen_features_destroy.
worldgen_features_t *worldgen_features_parse(const json_value_t *features, uint64_t seed) {
    if (!features || !features->IsArray() || features->Empty()) {
        return nullptr;
    }
    // The feature documents are read until what the set keeps has been copied from them.
    reclaim_read_scope_t read;
    std::vector<worldgen_feature_t> parsed;
    bool trees = false;
    for (const json_value_t &entry : features->GetArray()) {
        if (!entry.IsString()) {
            continue;
        }
        const char *placed_id = entry.GetString();
        const json_value_t *placed = assets_json_get(placed_id);
        if (!placed) {
            logger_log(LOG_WARN, _TAG, "Placed feature '%s' not found", placed_id);
            continue;
        }
        const char *feature_id = _string(placed, "feature");
        const json_value_t *feature = feature_id ? assets_json_get(feature_id) : nullptr;
        if (!feature) {
            logger_log(LOG_WARN, _TAG, "Feature '%s' not found", feature_id ? feature_id : "(none)");
            continue;
        }
        worldgen_feature_t f;
        // Zeroing first lets _feature_free run on the feature at any later point, and gives
        // optional fields their defaults.
        std::memset(&f, 0, sizeof(f));
        if (!_feature_parse(feature, feature_id, &f)) {
            continue;
        }
        f.id = string_duplicate_alloc(placed_id);
        const json_value_t *placement = json_member(placed, "placement");
        if (placement && placement->IsArray() && !placement->Empty()) {
            f.modifiers =
                static_cast<worldgen_modifier_t *>(mem_calloc(placement->Size(), sizeof(worldgen_modifier_t)));
            for (uint32_t i = 0; f.modifiers && i < placement->Size(); ++i) {
                // Parses into the element after the last accepted one; the count moves on only
                // upon success, so rejected modifiers leave no gap and the order of the rest is
                // kept. That order matters because each modifier works on the output of the one
                // before it.
                if (_modifier_parse((*placement)[i], placed_id, f.type == WORLDGEN_FEATURE_TREE, seed,
                                    &f.modifiers[f.modifier_count])) {
                    ++f.modifier_count;
                }
            }
        }
        // Checked after the modifiers were parsed, so the release has to cover them as well as the
        // feature itself.
        if (!f.id) {
            _feature_free(&f);
            continue;
        }
        trees = trees || f.type == WORLDGEN_FEATURE_TREE;
        // The position in this list becomes the feature's index, which seeds its random stream.
        // Adding, removing or dropping an entry therefore changes where the later features land.
        parsed.push_back(f);
    }
    worldgen_features_t *set = nullptr;
    if (!parsed.empty()) {
        set = static_cast<worldgen_features_t *>(mem_calloc(1, sizeof(worldgen_features_t)));
        if (set) {
            set->features = static_cast<worldgen_feature_t *>(mem_alloc(parsed.size() * sizeof(worldgen_feature_t)));
        }
        if (set && set->features) {
            std::memcpy(set->features, parsed.data(), parsed.size() * sizeof(worldgen_feature_t));
            set->count = static_cast<uint32_t>(parsed.size());
            // The byte copy handed the owned pointers to the set. Emptying the vector keeps the
            // cleanup loop below from freeing them a second time.
            parsed.clear();
        }
        // A set without trees gets no cache; the functions that use the cache accept a null one.
        if (set && trees) {
            set->cache = static_cast<worldgen_tree_cache_t *>(mem_calloc(1, sizeof(worldgen_tree_cache_t)));
            if (set->cache && !thread_mutex_init(&set->cache->mutex)) {
                mem_free(set->cache);
                set->cache = nullptr; // trees are then computed anew for every chunk
            }
        }
        // Without the array the set is useless. The parsed features are still in the vector at
        // this point and are released by the loop that follows.
        if (set && !set->features) {
            mem_free(set);
            set = nullptr;
        }
    }
    for (worldgen_feature_t &f : parsed) {
        _feature_free(&f);
    }
    logger_log(LOG_DEBUG, _TAG, "Loaded %zu placed feature(s)", static_cast<size_t>(set ? set->count : 0));
    return set;
}

namespace {

// Frees all the lists and marks all slots free. The caller must hold the mutex or be the sole user
// of the cache, as worldgen_features_destroy is.
void _cache_clear(worldgen_tree_cache_t *cache) {
    for (worldgen_tree_slot_t &slot : cache->slots) {
        mem_free(slot.trees);
        std::memset(&slot, 0, sizeof(slot));
    }
    cache->used = 0;
}

} // namespace

// No other thread may still be using the set: the cache is emptied and its mutex destroyed without
// taking the lock first.
void worldgen_features_destroy(worldgen_features_t *set) {
    if (!set) {
        return;
    }
    for (uint32_t i = 0; i < set->count; ++i) {
        _feature_free(&set->features[i]);
    }
    mem_free(set->features);
    if (set->cache) {
        _cache_clear(set->cache);
        thread_mutex_destroy(&set->cache->mutex);
        mem_free(set->cache);
    }
    mem_free(set);
}

uint32_t worldgen_features_cache_used(worldgen_features_t *set) {
    if (!set || !set->cache) {
        return 0;
    }
    // The count is read under the lock because other threads may be storing columns or clearing
    // the cache at that moment.
    thread_mutex_lock(&set->cache->mutex);
    const uint32_t used = set->cache->used;
    thread_mutex_unlock(&set->cache->mutex);
    return used;
}

// ---- trees

namespace {

// The tree's size from its stream, which goes on to the crown's corners and the strands.
worldgen_tree_size_t _tree_stream(const worldgen_feature_t *feature, const worldgen_tree_t *tree, uint64_t seed,
                                  uint64_t *stream) {
    uint64_t &state = *stream;
    // Seeded from the tree's position and the world seed alone, so any chunk that meets the tree
    // gets the same size and crown without sharing data with the others.
    state = _u(tree->x) * _PHI ^ _u(tree->y) * _MIX_Y ^ _u(tree->z) * _MIX_Z ^ seed;
    const worldgen_range_t &hr = feature->tree_height, &rr = feature->radius, &fr = feature->foliage;
    const int64_t h = rand_range_i32(&state, hr.min, hr.max);
    int64_t r0, f0;
    if (hr.min != hr.max) {
        // Scales the radius and foliage depth with the height, rounding to nearest through span /
        // 2. With heights 4 to 8 and radius 2 to 3, height 5 gives 2 + (2 + 1) / 4 = 2 and height
        // 6 gives 2 + (2 + 2) / 4 = 3.
        const int64_t span = int64_t{hr.max} - hr.min, into = h - hr.min;
        r0 = rr.min + (span / 2 + into * (int64_t{rr.max} - rr.min)) / span;
        f0 = fr.min + (span / 2 + into * (int64_t{fr.max} - fr.min)) / span;
    } else {
        // A fixed height leaves no span to scale over and would divide by zero, so the upper ends
        // of both ranges are taken.
        r0 = rr.max;
        f0 = fr.max;
    }
    // A jitter of one step either way for the radius, then for the foliage depth. Adding, removing
    // or reordering draws here shifts what _tree_draw reads afterwards for corners and strands.
    const int64_t j1 = rand_range_i32(&state, -1, 1);
    const int64_t j2 = rand_range_i32(&state, -1, 1);
    int64_t r = r0 + j1 > rr.min ? r0 + j1 : rr.min;
    r = r < rr.max ? r : rr.max;
    int64_t f = f0 + j2 > fr.min ? f0 + j2 : fr.min;
    // The tree height comes after the lower bound and so wins over it: at height 1 with a foliage
    // minimum of 2, the crown has one layer.
    f = f < h ? f : h;
    f = f < fr.max ? f : fr.max;
    return worldgen_tree_size_t{static_cast<int32_t>(h), static_cast<int32_t>(r), static_cast<int32_t>(f)};
}

} // namespace

worldgen_tree_size_t worldgen_tree_size(const worldgen_feature_t *feature, const worldgen_tree_t *tree, uint64_t seed) {
    // For callers that need just the size; the advanced stream is thrown away. _tree_draw calls
    // _tree_stream itself to go on from the same point.
    uint64_t state = 0;
    return _tree_stream(feature, tree, seed, &state);
}

// Half-width of crown layer k, where k = 0 is the top layer and layers - 1 the lowest. _tree_draw
// and _first_layer_reaching both rely on it, so blocks and rasterized heights follow the same
// outline. A change to a shape must keep the growing and shrinking pattern that the binary search
// there assumes.
int32_t worldgen_tree_layer_radius(uint32_t shape, const worldgen_tree_size_t *size, int32_t k) {
    const int64_t r = size->radius, f = size->layers;
    // A single layer gets the full radius; going on would divide by f - 1 = 0.
    if (f <= 1) {
        return static_cast<int32_t>(r);
    }
    int64_t radius;
    switch (shape) {
    case WORLDGEN_TREE_COLUMNAR:
        // Straight sides with just the top layer one step narrower, unless the radius is 1.
        radius = (k == 0 && r >= 2) ? r - 1 : r;
        break;
    case WORLDGEN_TREE_CONICAL:
        // Grows linearly from 1 at the top to r at the bottom: radius 3 over 3 layers gives 1, 2,
        // 3.
        radius = k * (r - 1) / (f - 1) + 1;
        radius = radius < r ? radius : r;
        break;
    case WORLDGEN_TREE_UMBRELLA:
        // The conical profile turned upside down: radius 3 over 3 layers gives 3, 2, 1 from the
        // top.
        radius = (r - 1) * (f - 1 - k) / (f - 1) + 1;
        radius = radius < r ? radius : r;
        break;
    default: {
        // the largest n with n² <= r² − r² (2k − f + 1)² / (f − 1)²
        const __int128 r2 = static_cast<__int128>(r) * r;
        // Twice the layer's distance from the middle of the crown, which keeps it whole when the
        // layer count is even. With radius 3 and 3 layers, a runs -2, 0, 2, b is 4 and q becomes
        // 0, 9, 0, so the half-widths are 1, 3, 1.
        const __int128 a = 2 * static_cast<__int128>(k) - f + 1;
        const __int128 b = static_cast<__int128>(f - 1) * (f - 1);
        // The product of squared radius and squared offset can exceed 64 bits for large configured
        // sizes, hence the 128-bit arithmetic.
        const __int128 q = r2 - r2 * a * a / b;
        // The floating-point root is only an estimate; the two loops below move it to the exact
        // integer root, so the result does not depend on rounding in the conversion to double or
        // in sqrt.
        int64_t n = q > 0 ? static_cast<int64_t>(std::sqrt(static_cast<double>(q))) : 0;
        while (n > 0 && static_cast<__int128>(n) * n > q) {
            --n;
        }
        while (static_cast<__int128>(n + 1) * (n + 1) <= q) {
            ++n;
        }
        // At least 1, so that the end layers, where q is 0, still cover the cells around the
        // centre.
        radius = n > 1 ? n : 1;
        radius = radius < r ? radius : r;
        break;
    }
    }
    return static_cast<int32_t>(radius);
}

namespace {

// Whether the block matches one of the entries: a block id, or a "#" tag the block belongs to.
bool _matches(const worldgen_modifier_t &m, uint16_t block) {
    // Block 0 stands for no block and must not match an entry whose id is unknown, for which
    // blocks_id_get also gives 0.
    if (block == 0) {
        return false;
    }
    for (uint32_t i = 0; i < m.block_count; ++i) {
        const char *entry = m.blocks[i];
        if (entry[0] == '#' ? blocks_def_has_tag(block, entry + 1) : blocks_id_get(entry) == block) {
            return true;
        }
    }
    return false;
}

// Both ends are included; a NaN value fails both comparisons and is rejected.
bool _in(double v, double lo, double hi) {
    return v >= lo && v <= hi;
}

// The modifiers that read no chunk: true to keep the world position (x, y, z).
bool _keep_analytic(const worldgen_t *worldgen, const worldgen_modifier_t &m, uint64_t *state, int32_t x, int32_t y,
                    int32_t z) {
    switch (m.type) {
    case WORLDGEN_PLACE_HEIGHT_RANGE:
        return y >= m.min_i && y <= m.max_i;
    case WORLDGEN_PLACE_TEMPERATURE_RANGE:
    case WORLDGEN_PLACE_HUMIDITY_RANGE: {
        double temperature = 0.0, humidity = 0.0;
        worldgen_climate_sample(worldgen, x, y, z, &temperature, &humidity);
        return _in(m.type == WORLDGEN_PLACE_TEMPERATURE_RANGE ? temperature : humidity, m.min_f, m.max_f);
    }
    case WORLDGEN_PLACE_CHANCE:
        // One draw per position, taken from the stream that the feature's other modifiers share.
        // The comparison is strict, so with p = 0 even a draw of exactly 0 does not pass.
        return m.min_f > rand_next_float(state);
    case WORLDGEN_PLACE_NOISE_THRESHOLD:
        // Sampled in the horizontal plane with y fixed at 0, so positions above one another get
        // the same answer.
        return _in(noise_get(m.noise, static_cast<float>(x), 0.0f, static_cast<float>(z)), m.min_f, m.max_f);
    case WORLDGEN_PLACE_IN_CLIMATE:
        return worldgen_climate_listed(m.climates, static_cast<uint8_t>(m.climate_count),
                                       worldgen_climate_id(worldgen, x, z));
    case WORLDGEN_PLACE_IN_RIVER: {
        double factor = 0.0, level = 0.0;
        if (!worldgen_river_sample(worldgen, x, z, &factor, &level)) {
            // No river counts as factor 0, which a modifier with an explicit min of 0 or less
            // still accepts.
            factor = 0.0;
        }
        return _in(factor, m.min_f, m.max_f);
    }
    default:
        return true;
    }
}

struct _pos_t {
    int32_t x, y, z;
};

// The trees of one chunk column, computed.
bool _column_trees_compute(const worldgen_t *worldgen, const worldgen_features_t *set, uint64_t seed, int32_t cx,
                           int32_t cz, std::vector<worldgen_tree_t> *out) {
    // Static, so the warning limit is shared by all calls instead of starting afresh for each
    // column.
    static logger_throttle_t throttle;
    out->clear();
    std::vector<_pos_t> positions, next;
    // Multiplied as unsigned because a signed overflow for extreme column coordinates would be
    // undefined; the unsigned product wraps.
    const int32_t corner_x = static_cast<int32_t>(static_cast<uint32_t>(cx) * 64u);
    const int32_t corner_z = static_cast<int32_t>(static_cast<uint32_t>(cz) * 64u);
    for (uint32_t i = 0; i < set->count; ++i) {
        const worldgen_feature_t &f = set->features[i];
        if (f.type != WORLDGEN_FEATURE_TREE) {
            continue;
        }
        // Each feature gets its own stream from seed, column and index, so the number of draws
        // made by one feature does not move another.
        uint64_t state = seed ^ _u(cz) * _MIX_Z ^ _u(cx) * _PHI ^ uint64_t { i } * _MIX_FEATURE;
        // The list starts as one position at the column's corner with y 0, and each modifier turns
        // the list into the next one. For example, a count of 3 makes three equal positions,
        // in_chunk scatters them and on_ground sets their heights.
        positions.assign(1, _pos_t{corner_x, 0, corner_z});
        bool overflow = false;
        for (uint32_t m = 0; m < f.modifier_count && !positions.empty() && !overflow; ++m) {
            const worldgen_modifier_t &mod = f.modifiers[m];
            next.clear();
            for (const _pos_t &p : positions) {
                switch (mod.type) {
                case WORLDGEN_PLACE_COUNT: {
                    const int32_t n = rand_range_i32(&state, mod.min_i, mod.max_i);
                    // Checked before the copies are made, so a huge count cannot fill memory
                    // first. Zero or a negative count simply removes the position.
                    if (n > 0 && next.size() + static_cast<size_t>(n) > WORLDGEN_FEATURE_POSITIONS_MAX) {
                        overflow = true;
                        break;
                    }
                    for (int32_t k = 0; k < n; ++k) {
                        next.push_back(p);
                    }
                    break;
                }
                case WORLDGEN_PLACE_IN_CHUNK: {
                    const int32_t x = rand_range_i32(&state, 0, 63);
                    const int32_t z = rand_range_i32(&state, 0, 63);
                    next.push_back({corner_x + x, p.y, corner_z + z});
                    break;
                }
                case WORLDGEN_PLACE_ON_SURFACE:
                case WORLDGEN_PLACE_ON_GROUND: {
                    const double s = std::ceil(worldgen_surface_y(worldgen, p.x, p.z));
                    // The bounds keep the cast to i32 defined whatever the surface function
                    // returns, and a NaN becomes height 0. An ordinary surface of 70.2 was rounded
                    // up to 71 before this, the first whole level not below it.
                    const double c =
                        s != s ? 0.0 : (s < -1073741824.0 ? -1073741824.0 : (s > 1073741824.0 ? 1073741824.0 : s));
                    next.push_back({p.x, static_cast<int32_t>(c), p.z});
                    break;
                }
                case WORLDGEN_PLACE_ON_LAYER:
                case WORLDGEN_PLACE_ON_CELL: {
                    double height = 0.0;
                    uint16_t block = 0;
                    uint8_t phase = 0;
                    worldgen_surface_sample(worldgen, p.x, p.z, &height, &block, &phase);
                    // Tests the sampled surface block at x and z; the position's own y plays no
                    // part, so this modifier can stand before or after the one that sets the
                    // height.
                    if (_matches(mod, block)) {
                        next.push_back(p);
                    }
                    break;
                }
                default:
                    if (_keep_analytic(worldgen, mod, &state, p.x, p.y, p.z)) {
                        next.push_back(p);
                    }
                    break;
                }
                // The break inside the switch leaves only the switch, so the loop over the
                // positions has to be ended here.
                if (overflow) {
                    break;
                }
            }
            positions.swap(next);
        }
        if (overflow) {
            logger_log_throttled(&throttle, 5000, LOG_WARN, _TAG,
                                 "Feature '%s' makes more than %u positions in chunk column %d, %d; its trees are left "
                                 "out there",
                                 f.id, WORLDGEN_FEATURE_POSITIONS_MAX, cx, cz);
            continue;
        }
        for (const _pos_t &p : positions) {
            // Keeps the feature's index with the position, so that readers of the list can find
            // shape and materials in the set.
            out->push_back({p.x, p.y, p.z, i});
        }
    }
    return true;
}

uint32_t _cache_slot(int32_t cx, int32_t cz) {
    // The shift folds high bits of the mixed key into the low ones that pick the slot. Masking
    // with the slot count minus one works as a modulo only while that count is a power of two.
    const uint64_t k = _u(cx) * _PHI ^ _u(cz) * _MIX_Z;
    return static_cast<uint32_t>((k ^ (k >> 29)) & (WORLDGEN_TREE_CACHE_SLOTS - 1));
}

// The trees of the chunk column into out, through the cache.
void _column_trees(const worldgen_t *worldgen, worldgen_features_t *set, uint64_t seed, int32_t cx, int32_t cz,
                   std::vector<worldgen_tree_t> *out) {
    // The key is the column alone, without seed or generator. One set must therefore be used with
    // a single generator and seed, or lists computed for another world would come back.
    worldgen_tree_cache_t *cache = set->cache;
    const uint32_t home = _cache_slot(cx, cz);
    if (cache) {
        thread_mutex_lock(&cache->mutex);
        for (uint32_t probe = 0; probe < WORLDGEN_TREE_CACHE_SLOTS; ++probe) {
            const worldgen_tree_slot_t &slot = cache->slots[(home + probe) & (WORLDGEN_TREE_CACHE_SLOTS - 1)];
            if (!slot.used) {
                break;
            }
            if (slot.column_x == cx && slot.column_z == cz) {
                // Copied while the lock is held, because another thread may clear the cache and
                // free this list as soon as the lock is released.
                out->assign(slot.trees, slot.trees + slot.count);
                thread_mutex_unlock(&cache->mutex);
                return;
            }
        }
        thread_mutex_unlock(&cache->mutex);
    }
    // Runs unlocked, so two threads may compute the same column at once. Both get the same list,
    // and the store below keeps just one of them.
    _column_trees_compute(worldgen, set, seed, cx, cz, out);
    if (!cache) {
        return;
    }
    worldgen_tree_t *copy = nullptr;
    if (!out->empty()) {
        copy = static_cast<worldgen_tree_t *>(mem_alloc(out->size() * sizeof(worldgen_tree_t)));
        if (!copy) {
            return; // left uncached: recomputed next time, with the same result
        }
        std::memcpy(copy, out->data(), out->size() * sizeof(worldgen_tree_t));
    }
    thread_mutex_lock(&cache->mutex);
    // The whole table is emptied rather than single entries, since removing one from the middle of
    // a probe path would hide those stored behind it.
    if (cache->used >= WORLDGEN_TREE_CACHE_CLEAR_AT) {
        _cache_clear(cache);
    }
    for (uint32_t probe = 0; probe < WORLDGEN_TREE_CACHE_SLOTS; ++probe) {
        worldgen_tree_slot_t &slot = cache->slots[(home + probe) & (WORLDGEN_TREE_CACHE_SLOTS - 1)];
        if (slot.used && slot.column_x == cx && slot.column_z == cz) {
            break; // another thread stored it meanwhile; its list stays
        }
        if (!slot.used) {
            slot.column_x = cx;
            slot.column_z = cz;
            slot.used = 1;
            slot.trees = copy;
            slot.count = static_cast<uint32_t>(out->size());
            slot.capacity = slot.count;
            // The slot owns the list now; clearing the pointer keeps the release at the end from
            // freeing it.
            copy = nullptr;
            ++cache->used;
            break;
        }
    }
    thread_mutex_unlock(&cache->mutex);
    // Still set when another thread had already stored the column or no slot was free; the caller
    // has its own result in out either way.
    mem_free(copy);
}

// ---- placing into a grid

struct _cached_flag_t {
    uint16_t block;
    uint8_t value;
};

// The chunk being decorated, with the answers looked up once per chunk.
struct _place_t {
    const worldgen_t *worldgen;
    worldgen_grid_t *grid;
    // The block that stands for emptiness in this world, needed to tell real content from empty
    // space.
    uint16_t empty_block;
    // World coordinates of the chunk's cell (0, 0, 0). Ordinary features work in local coordinates
    // and add these; trees work in world coordinates and subtract them.
    int32_t x0, y0, z0;
    std::vector<_cached_flag_t> canopy;
    std::vector<_cached_flag_t> floodable;
};

// Looks the block up in a short list and asks only the first time it is met. A linear scan does,
// as the list holds just the distinct blocks asked about in this chunk.
uint8_t _flag(std::vector<_cached_flag_t> &known, uint16_t block, bool (*ask)(uint16_t)) {
    for (const _cached_flag_t &k : known) {
        if (k.block == block) {
            return k.value;
        }
    }
    known.push_back({block, static_cast<uint8_t>(ask(block) ? 1 : 0)});
    return known.back().value;
}

bool _ask_canopy(uint16_t block) {
    return blocks_def_has_tag(block, "base:canopy");
}

bool _ask_floodable(uint16_t block) {
    return block_edit_is_floodable(block, 0);
}

// Index in the order x, then z, then y: local (1, 2, 3) gives 1 + 64 * 3 + 4096 * 2 = 8385. No
// bounds are checked, so callers must pass coordinates from 0 to 63.
uint32_t _cell(int32_t lx, int32_t ly, int32_t lz) {
    return static_cast<uint32_t>(lx) + 64u * static_cast<uint32_t>(lz) + 4096u * static_cast<uint32_t>(ly);
}

bool _content(const _place_t &p, uint32_t cell, uint16_t *block, uint8_t *phase) {
    return worldgen_desc_content(worldgen_grid_at(p.grid, cell), p.empty_block, block, phase);
}

// The y of the topmost cell with content in the column, or -1.
int32_t _topmost(const _place_t &p, int32_t lx, int32_t lz, uint16_t *block, uint8_t *phase) {
    for (int32_t y = CHUNK_SIZE - 1; y >= 0; --y) {
        if (_content(p, _cell(lx, y, lz), block, phase)) {
            return y;
        }
    }
    return -1;
}

bool _solid_at(const _place_t &p, int32_t lx, int32_t ly, int32_t lz) {
    uint16_t block;
    uint8_t phase;
    return _content(p, _cell(lx, ly, lz), &block, &phase) && phase == CELL_PHASE_SOLID;
}

bool _empty_at(const _place_t &p, int32_t lx, int32_t ly, int32_t lz) {
    uint16_t block;
    uint8_t phase;
    return !_content(p, _cell(lx, ly, lz), &block, &phase);
}

// Runs one modifier over a chunk position (local coordinates), appending what it keeps to next. False when the
// list would grow past its limit.
bool _modify_local(_place_t &p, const worldgen_modifier_t &m, uint64_t *state, const _pos_t &at,
                   std::vector<_pos_t> *next) {
    uint16_t block = 0;
    uint8_t phase = 0;
    switch (m.type) {
    case WORLDGEN_PLACE_COUNT: {
        const int32_t n = rand_range_i32(state, m.min_i, m.max_i);
        // The same limit as for trees; reporting failure here makes _place_feature leave the
        // feature out of the chunk altogether instead of placing a part of it.
        if (n > 0 && next->size() + static_cast<size_t>(n) > WORLDGEN_FEATURE_POSITIONS_MAX) {
            return false;
        }
        for (int32_t k = 0; k < n; ++k) {
            next->push_back(at);
        }
        return true;
    }
    case WORLDGEN_PLACE_IN_CHUNK: {
        const int32_t x = rand_range_i32(state, 0, 63);
        const int32_t z = rand_range_i32(state, 0, 63);
        next->push_back({x, at.y, z});
        return true;
    }
    case WORLDGEN_PLACE_ON_SURFACE: {
        const int32_t t = _topmost(p, at.x, at.z, &block, &phase);
        // The position is the cell above the surface, so it has to lie in this chunk: a column
        // filled up to the top level is rejected, as is one whose topmost content is not solid.
        if (t >= 0 && t < CHUNK_SIZE - 1 && phase == CELL_PHASE_SOLID) {
            next->push_back({at.x, t + 1, at.z});
        }
        return true;
    }
    case WORLDGEN_PLACE_ON_GROUND: {
        for (int32_t y = CHUNK_SIZE - 1; y >= 0; --y) {
            // Passes through empty cells and blocks tagged as canopy; the first other content
            // decides the column, even when it turns out unsuitable.
            if (!_content(p, _cell(at.x, y, at.z), &block, &phase) || _flag(p.canopy, block, _ask_canopy)) {
                continue;
            }
            // Ground directly below a canopy block or another filled cell fails the emptiness
            // test, as the search went past that block without removing it. Liquid on the ground
            // ends the search with no position.
            if (phase == CELL_PHASE_SOLID && y < CHUNK_SIZE - 1 && _empty_at(p, at.x, y + 1, at.z)) {
                next->push_back({at.x, y + 1, at.z});
            }
            break;
        }
        return true;
    }
    case WORLDGEN_PLACE_ON_SEABED: {
        const int32_t t = _topmost(p, at.x, at.z, &block, &phase);
        // A solid topmost cell means there is no open liquid above the bed, and an empty column
        // has none either.
        if (t < 0 || phase == CELL_PHASE_SOLID) {
            return true;
        }
        for (int32_t y = t - 1; y >= 0; --y) {
            if (_solid_at(p, at.x, y, at.z)) {
                // The first solid cell downwards is the bed, and the cell above it must hold
                // liquid. The position kept is that liquid cell, so a column feature can grow
                // there only if its block is floodable.
                if (_content(p, _cell(at.x, y + 1, at.z), &block, &phase) && phase == CELL_PHASE_LIQUID) {
                    next->push_back({at.x, y + 1, at.z});
                }
                break;
            }
        }
        return true;
    }
    case WORLDGEN_PLACE_UNDERGROUND: {
        const int32_t t = _topmost(p, at.x, at.z, &block, &phase);
        if (t > 0) {
            // One random level below the topmost content, tried once. If it falls into an empty
            // cell, the position is lost rather than drawn again.
            const int32_t y = rand_range_i32(state, 0, t - 1);
            if (_content(p, _cell(at.x, y, at.z), &block, &phase)) {
                next->push_back({at.x, y, at.z});
            }
        }
        return true;
    }
    case WORLDGEN_PLACE_IN_CAVE: {
        const int32_t t = _topmost(p, at.x, at.z, &block, &phase);
        // A cave cell needs a floor below it and content somewhere above, so the lowest possible
        // case is floor 0, cave 1 and top 2.
        if (t < 2) {
            return true;
        }
        int32_t candidates[CHUNK_SIZE];
        int32_t n = 0;
        for (int32_t k = 1; k <= t - 1; ++k) {
            // Collects empty cells that stand directly on solid ones, then picks one of them
            // evenly, so each cave floor in the column has the same chance whatever the height of
            // its cave.
            if (_empty_at(p, at.x, k, at.z) && _solid_at(p, at.x, k - 1, at.z)) {
                candidates[n++] = k;
            }
        }
        if (n > 0) {
            next->push_back({at.x, candidates[rand_range_i32(state, 0, n - 1)], at.z});
        }
        return true;
    }
    case WORLDGEN_PLACE_ON_LAYER:
        // Looks at the cell below the position, so a modifier that sets the height must come
        // first: at y 0 the cell below lies outside the chunk and the position is dropped.
        if (at.y >= 1 && _content(p, _cell(at.x, at.y - 1, at.z), &block, &phase) && _matches(m, block)) {
            next->push_back(at);
        }
        return true;
    case WORLDGEN_PLACE_ON_CELL:
        if (at.y >= 1) {
            const cell_word_t word = worldgen_grid_at(p.grid, _cell(at.x, at.y - 1, at.z))->word;
            // Differs from on_layer in reading the main block straight from the cell word instead
            // of the block that _content reports.
            const uint16_t main = cell_word_block(word);
            // The world's empty block in its gas phase counts as nothing, so it cannot match even
            // if the list names it.
            const bool empty_gas = main == p.empty_block && cell_word_phase(word) == CELL_PHASE_GAS;
            if (main != 0 && !empty_gas && _matches(m, main)) {
                next->push_back(at);
            }
        }
        return true;
    default:
        // The world functions expect world coordinates, while the list holds local ones. Thus
        // height_range compares world levels here, just as it does for trees.
        if (_keep_analytic(p.worldgen, m, state, p.x0 + at.x, p.y0 + at.y, p.z0 + at.z)) {
            next->push_back(at);
        }
        return true;
    }
}

void _set_word(_place_t &p, uint32_t cell, cell_word_t word) {
    cell_desc_t desc;
    desc.word = word;
    desc.strata_count = 0;
    worldgen_grid_set(p.grid, cell, &desc);
}

// Places one ordinary feature.
void _place_feature(_place_t &p, const worldgen_feature_t &f, uint32_t index, uint64_t seed,
                    worldgen_item_spawns_t *spawns) {
    static logger_throttle_t throttle;
    const chunk_pos_t &c = p.grid->pos;
    // The chunk's y is part of the seed, unlike for trees, so chunks stacked in one column place
    // their features independently.
    uint64_t state = _u(c.x) * _PHI ^ _u(c.y) * _MIX_Y ^ _u(c.z) * _MIX_Z ^ seed ^ uint64_t { index } * _MIX_FEATURE;
    std::vector<_pos_t> positions(1, _pos_t{0, 0, 0}), next;
    for (uint32_t m = 0; m < f.modifier_count && !positions.empty(); ++m) {
        next.clear();
        for (const _pos_t &at : positions) {
            // All positions are settled before the first block is written, so a feature does not
            // react to its own blocks. It does see those of the features placed before it in the
            // same chunk.
            if (!_modify_local(p, f.modifiers[m], &state, at, &next)) {
                logger_log_throttled(&throttle, 5000, LOG_WARN, _TAG,
                                     "Feature '%s' makes more than %u positions in chunk %d, %d, %d; it is left out "
                                     "there",
                                     f.id, WORLDGEN_FEATURE_POSITIONS_MAX, c.x, c.y, c.z);
                return;
            }
        }
        positions.swap(next);
    }
    for (const _pos_t &at : positions) {
        switch (f.type) {
        case WORLDGEN_FEATURE_SINGLE_BLOCK: {
            cell_word_t word = f.word;
            if (f.paint == WORLDGEN_PAINT_FIXED) {
                word = cell_word_with_color(word, f.color);
            } else if (f.paint == WORLDGEN_PAINT_RANDOM) {
                // Drawn in three separate statements because C++ does not fix the order in which
                // function arguments are evaluated; inside one call the channels could swap
                // between compilers.
                const uint8_t r = static_cast<uint8_t>(rand_range_i32(&state, 0, 15));
                const uint8_t g = static_cast<uint8_t>(rand_range_i32(&state, 0, 15));
                const uint8_t b = static_cast<uint8_t>(rand_range_i32(&state, 0, 15));
                word = cell_word_with_color(word, cell_color_pack(r, g, b));
            }
            // Overwrites whatever the cell holds, strata included; only the modifiers decide
            // whether the place is suitable.
            _set_word(p, _cell(at.x, at.y, at.z), word);
            break;
        }
        case WORLDGEN_FEATURE_COLUMN: {
            const int32_t n = rand_range_i32(&state, f.height.min, f.height.max);
            const bool floodable = _flag(p.floodable, f.block, _ask_floodable) != 0;
            const cell_word_t word = worldgen_block_word(f.block);
            // Grows upwards until the drawn height, the chunk's top or the first occupied cell. A
            // height of 4 starting at y 62 writes levels 62 and 63; the rest is cut off, not
            // continued in the chunk above.
            for (int32_t k = 0; k < n && at.y + k < CHUNK_SIZE; ++k) {
                const uint32_t cell = _cell(at.x, at.y + k, at.z);
                uint16_t block;
                uint8_t phase;
                const bool occupied = _content(p, cell, &block, &phase);
                if (occupied && !(floodable && phase == CELL_PHASE_LIQUID)) {
                    break;
                }
                _set_word(p, cell, word);
            }
            break;
        }
        case WORLDGEN_FEATURE_ITEM: {
            const int32_t count = rand_range_i32(&state, f.count.min, f.count.max);
            // Spawns are reported in world coordinates for the caller to act on. With a null list
            // the items are left out, but the count is still drawn.
            if (count != 0 && spawns) {
                const worldgen_item_spawn_t spawn{p.x0 + at.x, p.y0 + at.y, p.z0 + at.z, f.item, count};
                worldgen_item_spawns_push(spawns, &spawn);
            }
            break;
        }
        default:
            break;
        }
    }
}

// Writes the word into the world cell when it lies in the chunk and holds no content, or a liquid when the block
// is floodable; the strata are cleared.
void _tree_write(_place_t &p, int64_t x, int64_t y, int64_t z, cell_word_t word, bool floodable) {
    // Computed in 64 bits so that crown offsets near the ends of the i32 range cannot overflow
    // before the bounds test.
    const int64_t lx = x - p.x0, ly = y - p.y0, lz = z - p.z0;
    if (lx < 0 || lx >= CHUNK_SIZE || ly < 0 || ly >= CHUNK_SIZE || lz < 0 || lz >= CHUNK_SIZE) {
        return;
    }
    const uint32_t cell = _cell(static_cast<int32_t>(lx), static_cast<int32_t>(ly), static_cast<int32_t>(lz));
    uint16_t have;
    uint8_t phase;
    if (_content(p, cell, &have, &phase) && !(floodable && phase == CELL_PHASE_LIQUID)) {
        return;
    }
    _set_word(p, cell, word);
}

// A bark slab of the trunk block in the side cell of a trunk cell, lying against the trunk: on the + side the
// slab fills the cell's lower sixteenth along the axis and the cell's previous content stands above it; on the
// − side the previous content keeps the cell up to 240 and the slab is the run above it.
void _bark(_place_t &p, int64_t x, int64_t y, int64_t z, uint16_t trunk, bool plus, uint8_t axis) {
    const int64_t lx = x - p.x0, ly = y - p.y0, lz = z - p.z0;
    if (lx < 0 || lx >= CHUNK_SIZE || ly < 0 || ly >= CHUNK_SIZE || lz < 0 || lz >= CHUNK_SIZE) {
        return;
    }
    const uint32_t cell = _cell(static_cast<int32_t>(lx), static_cast<int32_t>(ly), static_cast<int32_t>(lz));
    const cell_desc_t previous = *worldgen_grid_at(p.grid, cell);
    uint16_t block = 0;
    uint8_t phase = 0;
    const bool content = worldgen_desc_content(&previous, p.empty_block, &block, &phase);
    // Any content but liquid stops the bark, so it never replaces terrain or another tree; liquid
    // is kept as the remaining part of the cell.
    if (content && phase != CELL_PHASE_LIQUID) {
        return;
    }
    // Turns the fill direction of the cell from vertical to the given axis, so that the amounts
    // below measure distance from the trunk side. With the trunk at x 10, the cell at 11 has its
    // slab at the low end and the cell at 9 has it from 240 up, both touching the trunk.
    const uint8_t orientation = cell_axis_spin_pack(axis, 0);
    cell_desc_t desc;
    std::memset(&desc, 0, sizeof(desc));
    if (plus) {
        desc.word = cell_word_make(trunk, 0, orientation, 0, 16, CELL_PHASE_SOLID);
        if (content) {
            desc.strata[0] = {block, CELL_FILL_FULL, phase};
            desc.strata_count = 1;
        }
    } else {
        cell_word_t keep = previous.word;
        if (cell_word_block(keep) == 0) {
            keep = cell_word_make(0, 0, 0, 0, 0, CELL_PHASE_SOLID);
        }
        desc.word = cell_word_with_fill(cell_word_with_orientation(keep, orientation), 240);
        desc.strata[0] = {trunk, CELL_FILL_FULL, CELL_PHASE_SOLID};
        desc.strata_count = 1;
    }
    worldgen_grid_set(p.grid, cell, &desc);
}

void _tree_draw(_place_t &p, const worldgen_feature_t &f, const worldgen_tree_t &tree, const worldgen_tree_size_t &size,
                uint64_t seed) {
    // the stream of the tree goes on after its size: the crown's corners, then the strands
    uint64_t state = 0;
    // The size is discarded because the caller passes it in; the call is made to bring the stream
    // to the point behind the size draws. The passed size must come from the same feature, tree
    // and seed.
    _tree_stream(&f, &tree, seed, &state);

    const int64_t x = tree.x, y = tree.y, z = tree.z;
    // The level just above the trunk, where the crown's top layer lies; layer k is at t - k. With
    // y 70, height 6 and 3 layers, the trunk fills 70 to 75 and the crown levels 76, 75 and 74.
    const int64_t t = y + size.height;
    const int64_t ylo = p.y0, yhi = int64_t{p.y0} + CHUNK_SIZE - 1;
    // Wood forms the core when it is given, with the trunk block as bark around it; otherwise the
    // trunk block itself fills the core.
    const uint16_t stem = f.wood ? f.wood : f.trunk;
    if (stem) {
        const cell_word_t word = worldgen_block_word(stem);
        const bool floodable = _flag(p.floodable, stem, _ask_floodable) != 0;
        for (int64_t yy = y > ylo ? y : ylo; yy < t && yy <= yhi; ++yy) {
            _tree_write(p, x, yy, z, word, floodable);
        }
    }
    // Bark comes before the leaves on purpose: _bark gives way to content other than liquid, so
    // leaves written first would keep it out of the cells beside the trunk.
    if (f.trunk && f.wood) {
        for (int64_t yy = y > ylo ? y : ylo; yy < t && yy <= yhi; ++yy) {
            _bark(p, x + 1, yy, z, f.trunk, true, CELL_AXIS_X);
            _bark(p, x - 1, yy, z, f.trunk, false, CELL_AXIS_X);
            _bark(p, x, yy, z + 1, f.trunk, true, CELL_AXIS_Z);
            _bark(p, x, yy, z - 1, f.trunk, false, CELL_AXIS_Z);
        }
    }
    const int64_t r = size.radius;
    if (f.leaves && size.layers > 0) {
        const cell_word_t word = worldgen_block_word(f.leaves);
        const bool floodable = _flag(p.floodable, f.leaves, _ask_floodable) != 0;
        const int64_t xlo = p.x0, xhi = int64_t{p.x0} + CHUNK_SIZE - 1;
        const int64_t zlo = p.z0, zhi = int64_t{p.z0} + CHUNK_SIZE - 1;
        // Every layer draws its four corners, whether or not it meets the chunk; the layers outside the chunk's
        // levels are stepped over at once (each draw adds one increment to the state).
        const int64_t first = t - yhi > 0 ? t - yhi : 0;
        // With chunk levels 64 to 127, t = 130 and 5 layers, first is 3 and last is 4, which are
        // levels 127 and 126. When the crown misses the chunk, first exceeds last and the loop
        // does not run.
        const int64_t last = t - ylo < int64_t{size.layers} - 1 ? t - ylo : int64_t{size.layers} - 1;
        // The state behind all layers of the crown, at four draws each. Jumping there gives the
        // strands the same stream in each chunk, however many layers this one has drawn.
        const uint64_t crown_end = state + uint64_t(4) * static_cast<uint64_t>(size.layers) * RAND_SPLITMIX64_INCREMENT;
        for (int64_t k = first; k <= last; ++k) {
            const int64_t R = worldgen_tree_layer_radius(f.shape, &size, static_cast<int32_t>(k));
            uint64_t layer = state + uint64_t(4) * static_cast<uint64_t>(k) * RAND_SPLITMIX64_INCREMENT;
            bool corner[4];
            for (bool &c : corner) {
                c = rand_next_float(&layer) >= 0.5f;
            }
            const int64_t ly = t - k;
            // Clips the layer's square to the chunk. _tree_write would reject the outside cells
            // anyway, so this only saves visits.
            const int64_t dz0 = zlo - z > -R ? zlo - z : -R, dz1 = zhi - z < R ? zhi - z : R;
            const int64_t dx0 = xlo - x > -R ? xlo - x : -R, dx1 = xhi - x < R ? xhi - x : R;
            for (int64_t dz = dz0; dz <= dz1; ++dz) {
                for (int64_t dx = dx0; dx <= dx1; ++dx) {
                    const bool edge_x = dx == -R || dx == R, edge_z = dz == -R || dz == R;
                    // Index 0 is the corner at -x and -z; +x adds 1 and +z adds 2. About half of
                    // the corners are left out, which breaks up the square outline.
                    if (edge_x && edge_z && !corner[(dz == R ? 2 : 0) + (dx == R ? 1 : 0)]) {
                        continue;
                    }
                    // The centre below the top layer belongs to the trunk. It is skipped even when
                    // the tree has no stem block, so such a crown has an open middle.
                    if (dx == 0 && dz == 0 && k > 0) {
                        continue;
                    }
                    _tree_write(p, x + dx, ly, z + dz, word, floodable);
                }
            }
        }
        state = crown_end;
        if (f.shape == WORLDGEN_TREE_WEEPING) {
            const int32_t strands = rand_range_i32(&state, 6, 14);
            // The level directly below the crown's lowest layer, where a strand starts.
            const int64_t b = t - size.layers;
            const int32_t ri = static_cast<int32_t>(r);
            for (int32_t s = 0; s < strands; ++s) {
                const int64_t dx = rand_range_i32(&state, -ri, ri);
                const int64_t dz = rand_range_i32(&state, -ri, ri);
                const int32_t length = rand_range_i32(&state, 2, 6);
                // Keeps strands to the rim: at radius 3, offset (1, 1) gives 2 < 4 and is skipped,
                // while (2, 0) gives 4 and hangs. The test uses tree values alone, not the chunk,
                // so all chunks that share the tree agree on its strands.
                if (dx * dx + dz * dz < (r - 1) * (r - 1) || b <= y) {
                    continue;
                }
                // A strand ends above the level of the trunk's base: from b = 73 with y = 70, a
                // length of 6 still writes only 73, 72 and 71.
                for (int64_t i = 0; i < length && b - i > y; ++i) {
                    _tree_write(p, x + dx, b - i, z + dz, word, floodable);
                }
            }
        }
    }
}

void _place_trees(_place_t &p, worldgen_features_t *set, uint64_t seed) {
    const chunk_pos_t &c = p.grid->pos;
    std::vector<worldgen_tree_t> trees;
    const int64_t x0 = p.x0, z0 = p.z0, y0 = p.y0;
    // Trees of the eight neighbouring columns can lean into this chunk. One column on each side is
    // enough while the radius is at most 64. Columns are visited by rising z, then x, so where two
    // crowns overlap, neighbouring chunks draw them in the same order and the earlier one keeps
    // the cells.
    for (int32_t dz = -1; dz <= 1; ++dz) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
            _column_trees(p.worldgen, set, seed, static_cast<int32_t>(static_cast<uint32_t>(c.x) + dx),
                          static_cast<int32_t>(static_cast<uint32_t>(c.z) + dz), &trees);
            for (const worldgen_tree_t &tree : trees) {
                const worldgen_feature_t &f = set->features[tree.feature];
                const worldgen_tree_size_t size = worldgen_tree_size(&f, &tree, seed);
                // At least 1, because bark occupies the cells next to the trunk even when the
                // crown is narrow or absent.
                const int64_t reach = size.radius > 1 ? size.radius : 1;
                if (tree.x + reach < x0 || tree.x - reach > x0 + 63 || tree.z + reach < z0 ||
                    tree.z - reach > z0 + 63 || int64_t{tree.y} + size.height < y0 || tree.y > y0 + 63) {
                    continue;
                }
                _tree_draw(p, f, tree, size, seed);
            }
        }
    }
}

// The first crown layer (from the top) whose half-width reaches d, or -1. Along the layers the half-width only
// grows (conical), only shrinks (umbrella), is one step from constant (columnar) or grows to the middle layer
// and shrinks again symmetrically (round, weeping), so the first layer that reaches d lies where the width
// grows, and a binary search finds it.
int32_t _first_layer_reaching(uint32_t shape, const worldgen_tree_size_t &size, int64_t d) {
    const int32_t f = size.layers;
    if (f <= 0) {
        return -1;
    }
    int32_t hi = f - 1; // the last layer of the growing part
    if (shape == WORLDGEN_TREE_UMBRELLA) {
        hi = 0;
    } else if (shape == WORLDGEN_TREE_ROUND || shape == WORLDGEN_TREE_WEEPING) {
        hi = (f - 1) / 2;
    } else if (shape == WORLDGEN_TREE_COLUMNAR) {
        hi = f > 1 ? 1 : 0;
    }
    // This is the widest layer, so if it falls short, no layer reaches d. A round crown of radius
    // 3 with 4 layers has half-widths 1, 2, 2, 1 and gives -1 for d = 3.
    if (worldgen_tree_layer_radius(shape, &size, hi) < d) {
        return -1;
    }
    int32_t lo = 0;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        // Keeps the answer within lo to hi, as layer hi is known to reach d. For half-widths 1, 3,
        // 1 and d = 2, hi starts at 1, layer 0 is too narrow, and the result is 1.
        if (worldgen_tree_layer_radius(shape, &size, mid) >= d) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return lo;
}

} // namespace

void worldgen_features_apply(const worldgen_t *worldgen, worldgen_features_t *set, worldgen_grid_t *grid, uint64_t seed,
                             worldgen_item_spawns_t *spawns) {
    // Nothing is placed when one of the three is missing; spawns may be null, which only leaves
    // out the items.
    if (!worldgen || !set || !grid) {
        return;
    }
    _place_t p;
    p.worldgen = worldgen;
    p.grid = grid;
    p.empty_block = cell_word_block(worldgen->empty_word);
    p.x0 = static_cast<int32_t>(static_cast<uint32_t>(grid->pos.x) * 64u);
    p.y0 = static_cast<int32_t>(static_cast<uint32_t>(grid->pos.y) * 64u);
    p.z0 = static_cast<int32_t>(static_cast<uint32_t>(grid->pos.z) * 64u);
    bool trees = false;
    for (uint32_t i = 0; i < set->count; ++i) {
        // Trees wait until all ordinary features are placed, so those never see a tree of this
        // set, and the trees fill only what is still free. The index passed on counts trees as
        // well, so it stays the feature's place in the set.
        if (set->features[i].type == WORLDGEN_FEATURE_TREE) {
            trees = true;
            continue;
        }
        _place_feature(p, set->features[i], i, seed, spawns);
    }
    if (trees) {
        _place_trees(p, set, seed);
    }
}

uint32_t worldgen_features_column_trees(const worldgen_t *worldgen, worldgen_features_t *set, uint64_t seed,
                                        int32_t column_x, int32_t column_z, worldgen_tree_t *out, uint32_t capacity) {
    if (!worldgen || !set) {
        return 0;
    }
    std::vector<worldgen_tree_t> trees;
    _column_trees(worldgen, set, seed, column_x, column_z, &trees);
    // Copies as many trees as fit but returns the full count, so a caller can pass a null out to
    // learn the size or compare the result with its capacity to detect a cut-off list.
    for (uint32_t i = 0; out && i < capacity && i < trees.size(); ++i) {
        out[i] = trees[i];
    }
    return static_cast<uint32_t>(trees.size());
}

void worldgen_features_canopy_rasterize(const worldgen_t *worldgen, worldgen_features_t *set, uint64_t seed,
                                        int32_t region_x, int32_t region_z, uint32_t step, height_column_t *records) {
    // The step must divide 64 evenly so that the n by n records cover the region exactly; other
    // values leave the records untouched.
    if (!worldgen || !set || !records || step == 0 || step > 64 || 64 % step != 0) {
        return;
    }
    const uint32_t n = 64 / step;
    const int64_t x0 = int64_t{region_x} * 64, z0 = int64_t{region_z} * 64;
    std::vector<worldgen_tree_t> trees;
    // The same nine columns that _place_trees reads, through the same cache, so the heights come
    // from the trees that the chunks will draw.
    for (int32_t dz = -1; dz <= 1; ++dz) {
        for (int32_t dx = -1; dx <= 1; ++dx) {
            _column_trees(worldgen, set, seed, static_cast<int32_t>(static_cast<uint32_t>(region_x) + dx),
                          static_cast<int32_t>(static_cast<uint32_t>(region_z) + dz), &trees);
            for (const worldgen_tree_t &tree : trees) {
                const worldgen_feature_t &f = set->features[tree.feature];
                // Only crowns raise the height; a tree without leaves adds nothing, and hanging
                // strands are not considered.
                if (f.leaves == 0) {
                    continue;
                }
                const worldgen_tree_size_t size = worldgen_tree_size(&f, &tree, seed);
                const int64_t t = int64_t{tree.y} + size.height;
                for (uint32_t row = 0; row < n; ++row) {
                    // Samples the middle of each step: step 16 gives 4 rows, read at offsets 8,
                    // 24, 40 and 56 from the region's edge.
                    const int64_t sz = z0 + row * step + step / 2;
                    const int64_t dzs = sz > tree.z ? sz - tree.z : tree.z - sz;
                    if (dzs > size.radius) {
                        continue;
                    }
                    for (uint32_t col = 0; col < n; ++col) {
                        const int64_t sx = x0 + col * step + step / 2;
                        const int64_t dxs = sx > tree.x ? sx - tree.x : tree.x - sx;
                        if (dxs > size.radius) {
                            continue;
                        }
                        // Layers are squares, so the larger of the two axis distances decides
                        // whether one covers the sample. The randomly missing corners are ignored
                        // here, and a sample there counts as covered.
                        const int32_t k = _first_layer_reaching(f.shape, size, dxs > dzs ? dxs : dzs);
                        if (k < 0) {
                            continue;
                        }
                        // The upper face of the layer's blocks, hence the extra 1: a top layer at
                        // level 76 gives height 77.
                        const int64_t top = t - k + 1;
                        height_column_t &rec = records[row * n + col];
                        const bool below_top =
                            rec.top_block == 0 || (rec.top_phase == CELL_PHASE_SOLID && rec.top_level < top);
                        // A crown counts only over a record with known ground lying below it, and
                        // it replaces either no top or a lower solid one. A top that is not solid
                        // stays as it is. The highest crown wins, so the order of the trees does
                        // not affect the level.
                        if (rec.ground_block != 0 && rec.ground_level < top && below_top && top <= INT32_MAX) {
                            rec.top_level = static_cast<int32_t>(top);
                            rec.top_block = f.leaves;
                            rec.top_phase = CELL_PHASE_SOLID;
                        }
                    }
                }
            }
        }
    }
}
