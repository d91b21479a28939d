// World generation: reading a worldgen definition into a generator, candidate lists and the stratum pick,
// the surface record and the climate and river entries.
#include "world/worldgen.h"

#include "world/worldgen_feature.h"
#include "world/worldgen_internal.h"

#include "console/assets.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *_TAG = "Worldgen";

// Seed salts of the noise layers by variable slot (continentalness .. caverns); tunnels takes the seed itself.
constexpr uint64_t _LAYER_SALTS[WORLDGEN_VAR_NOISE_LAST - WORLDGEN_VAR_NOISE_FIRST + 1] = {
    0x1a2b3c4d, 0x2b3c4d5e, 0x3c4d5e6f, 0x4d5e6f70, 0x5e6f7081, 0, 0x6f708192, 0x708192a3, 0x8192a3b4,
};
// XORed into the seed for the selection noise, so that noise does not repeat the pattern of a
// layer created from the same generator seed.
constexpr uint64_t _SELECTION_SALT = 0x51ed2701;
constexpr uint64_t _SELECTION_TABLE_SALT = 0x5e1ec7ed5e1ec7edull;

// Variables the surface height may read: sea_level, the column noise layers but tunnels and caverns, and the
// river samples, plus the per-column custom channels.
constexpr uint64_t _SURFACE_VARS = 0x193e8;
// Variables that do not count towards per_cell. A definition whose expressions and filters read
// just these two leaves per_cell at 0; any other bit in uses sets it.
constexpr uint64_t _CELL_FREE_VARS = (uint64_t{1} << WORLDGEN_VAR_CURRENT_Y) | (uint64_t{1} << WORLDGEN_VAR_SEA_LEVEL);

// The filter ranges' variables, in block_generation_axis_t order.
constexpr uint32_t _FILTER_VARS[BLOCK_GENERATION_AXIS_COUNT] = {WORLDGEN_VAR_TEMPERATURE, WORLDGEN_VAR_HUMIDITY,
                                                                WORLDGEN_VAR_CONTINENTALNESS, WORLDGEN_VAR_DEPTH};
// The bounds of an open range. _candidates_init compares with exact equality, so a definition's
// range counts as open only when it holds these very values; a merely large bound marks its
// variable as used.
constexpr float _UNSET_MIN = -1e30f;
constexpr float _UNSET_MAX = 1e30f;

// The conditions under which a block's first phase is chosen, before a cell is known.
// worldgen_word_at_ambient later replaces that phase with the one for the cell's own temperature
// and pressure.
constexpr float _CREATE_TEMPERATURE = 288.15f;
constexpr float _CREATE_PRESSURE = 100000.0f;
constexpr double _STANDARD_PRESSURE = 101325.0;

// Sets the phase and, for a liquid, also a full fill level. For other phases the fill the word
// already has is left as it is.
cell_word_t _word_with_phase(cell_word_t word, uint8_t phase) {
    word = cell_word_with_phase(word, phase);
    return phase == CELL_PHASE_LIQUID ? cell_word_with_fill(word, CELL_FILL_FULL) : word;
}

// Gives null both for a missing member and for one of the wrong type. worldgen_create hands such a
// null straight to the next lookup (a definition without "surface", for example), so json_member
// has to accept a null object.
const json_value_t *_object(const json_value_t *object, const char *key) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsObject() ? value : nullptr;
}

const json_value_t *_array(const json_value_t *object, const char *key) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsArray() ? value : nullptr;
}

// The text still belongs to the JSON document, so it may be used only within the caller's read
// scope; whatever must outlive creation goes through _duplicate or is interned.
const char *_string(const json_value_t *object, const char *key) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsString() ? value->GetString() : nullptr;
}

double _number(const json_value_t *object, const char *key, double fallback) {
    const json_value_t *value = json_member(object, key);
    return value && value->IsNumber() ? value->GetDouble() : fallback;
}

// Null stays null, which is how a candidate list without a block text ends up with no source and
// thus never becomes pending.
char *_duplicate(const char *text) {
    return text ? string_duplicate_alloc(text) : nullptr;
}

// ---- candidate lists

struct _resolver_t {
    const worldgen_t *worldgen;
    std::vector<uint16_t> blocks;
    uint32_t tag_reads;
    bool cut;      // a limit was reached
    bool too_deep; // a tag at the nesting limit was met (warned once per resolution)
};

// Appends the blocks a text stands for: a plain id adds one block, a text starting with '#' names
// a tag whose string entries are resolved recursively. Blocks are not deduplicated, so one reached
// through two tags is stored twice and counts its weight twice in _pick. Unknown ids and malformed
// or missing tags add nothing.
void _resolve_text(_resolver_t *r, const char *text, uint32_t depth) {
    // The test comes before the text is looked at, so a list that ends exactly at the limit is not
    // reported as cut; only a further text sets the flag.
    if (r->blocks.size() >= WORLDGEN_CANDIDATES_MAX) {
        r->cut = true;
        return;
    }
    if (text[0] != '#') {
        const uint16_t block = blocks_id_get(text);
        if (block != 0) {
            r->blocks.push_back(block);
        }
        return;
    }
    // The depth limit is what ends a tag that contains itself. The limit on reads below is needed
    // as well, since tags that each name several others can fan out widely without going deep.
    if (depth >= WORLDGEN_TAG_DEPTH_MAX) {
        if (!r->too_deep) {
            logger_log(LOG_WARN, _TAG, "Tag '%s' nested too deep (cycle?), ignoring", text);
            r->too_deep = true;
        }
        return;
    }
    if (r->tag_reads >= WORLDGEN_TAG_READS_MAX) {
        r->cut = true;
        return;
    }
    const char *tag = text + 1;
    const char *colon = std::strchr(tag, ':');
    if (!colon || colon[1] == '\0') {
        return;
    }
    // The first colon splits namespace from name: "#core:stones" becomes the key
    // "core:tags/blocks/stones". A key that would not fit the buffer is dropped, since a truncated
    // one could name a different asset.
    char key[ASSETS_KEY_MAX + 1];
    const size_t ns = static_cast<size_t>(colon - tag);
    const int written = core_snprintf(key, sizeof(key), "%.*s:tags/blocks/%s", static_cast<int>(ns), tag, colon + 1);
    if (written < 0 || static_cast<size_t>(written) >= sizeof(key)) {
        return;
    }
    // Counted before the lookup, so tags that do not exist use up the budget too.
    ++r->tag_reads;
    const assets_json_doc_t *doc = assets_json_get(key);
    const json_value_t *values = doc ? _array(doc, "values") : nullptr;
    if (!values) {
        return;
    }
    for (const json_value_t &value : values->GetArray()) {
        if (value.IsString()) {
            _resolve_text(r, value.GetString(), depth + 1);
        }
    }
}

// Turns a block's generation settings into a filter. A block without them, or a null definition,
// gets open ranges, weight 1 and no climates, so later code can read the fields without testing
// present first.
void _filter_from(const block_def_t *def, worldgen_filter_t *out) {
    out->present = def && def->has_generation ? 1 : 0;
    for (uint32_t a = 0; a < BLOCK_GENERATION_AXIS_COUNT; ++a) {
        out->minimum[a] = out->present ? def->generation[a].minimum : _UNSET_MIN;
        out->maximum[a] = out->present ? def->generation[a].maximum : _UNSET_MAX;
    }
    out->weight = out->present ? def->generation_weight : 1.0f;
    out->climates = nullptr;
    out->climate_count = 0;
    if (out->present && def->climate_count > 0 && def->climates) {
        // The pointer array is copied so that the filter does not depend on the definition's own
        // array; the strings themselves stay shared. If the allocation fails the count stays 0,
        // and the filter then accepts every climate.
        out->climates = static_cast<const char **>(mem_alloc(def->climate_count * sizeof(const char *)));
        if (out->climates) {
            std::memcpy(out->climates, def->climates, def->climate_count * sizeof(const char *));
            out->climate_count = def->climate_count;
        }
    }
}

// The count must be the one the array was made with, because each filter owns its climates array.
void _filters_free(worldgen_filter_t *filters, int32_t count) {
    if (!filters) {
        return;
    }
    for (int32_t i = 0; i < count; ++i) {
        mem_free(filters[i].climates);
    }
    mem_free(filters);
}

// Resolves the list's source text into fresh arrays. True when the arrays were made (resolved tells whether
// any block was found); false, with nothing made, when memory runs out.
bool _resolve_arrays(const worldgen_t *worldgen, const char *source, cell_word_t **words_out,
                     worldgen_filter_t **filters_out, int32_t *count_out, uint8_t *filtered_out, bool *resolved) {
    reclaim_read_scope_t read; // the tag documents and block definitions read while resolving
    _resolver_t r{worldgen, {}, 0, false, false};
    if (source) {
        _resolve_text(&r, source, 0);
    }
    if (r.cut) {
        logger_log(LOG_WARN, _TAG, "Candidates of '%s' in worldgen '%s' cut at %zu blocks and %u tag reads", source,
                   worldgen->asset_id ? worldgen->asset_id : "(none)", r.blocks.size(), r.tag_reads);
    }
    *resolved = !r.blocks.empty();
    // A list that resolved to nothing still gets one entry, word 0 with an open filter. _pick then
    // returns 0 through its single-candidate path, with no special case for an empty list.
    const size_t count = r.blocks.empty() ? 1 : r.blocks.size();
    cell_word_t *words = static_cast<cell_word_t *>(mem_calloc(count, sizeof(cell_word_t)));
    worldgen_filter_t *filters = static_cast<worldgen_filter_t *>(mem_calloc(count, sizeof(worldgen_filter_t)));
    if (!words || !filters) {
        mem_free(words);
        mem_free(filters);
        return false;
    }
    uint8_t filtered = 0;
    if (r.blocks.empty()) {
        _filter_from(nullptr, &filters[0]); // "nothing": word 0, no filter
    }
    for (size_t i = 0; i < r.blocks.size(); ++i) {
        words[i] = worldgen_block_word(r.blocks[i]);
        _filter_from(blocks_def_by_id(r.blocks[i]), &filters[i]);
        // Remembers whether at least one candidate has a filter, which lets _pick skip the
        // matching passes for a list without them.
        filtered |= filters[i].present;
    }
    *words_out = words;
    *filters_out = filters;
    *count_out = static_cast<int32_t>(count);
    *filtered_out = filtered;
    return true;
}

// Builds a list from a block text (or none) at creation and adds what it needs to the definition's uses
// and flags.
void _candidates_init(worldgen_t *worldgen, worldgen_candidates_t *list, const char *text) {
    std::memset(list, 0, sizeof(*list));
    list->source = _duplicate(text);
    bool resolved = false;
    if (!_resolve_arrays(worldgen, list->source, &list->words, &list->filters, &list->count, &list->filtered,
                         &resolved)) {
        // The list was zeroed above, so words stays null and count 0, which _pick tests for.
        // pending stays 0 too, so the resolution is not tried again later.
        return; // out of memory: an empty list picks nothing
    }
    for (int32_t i = 0; i < list->count; ++i) {
        const worldgen_filter_t &f = list->filters[i];
        if (!f.present) {
            continue;
        }
        // Only a bounded axis makes its variable needed. A block with a humidity range and nothing
        // else adds the humidity bit alone, which keeps uses, and with it per_cell, as small as
        // possible.
        for (uint32_t a = 0; a < BLOCK_GENERATION_AXIS_COUNT; ++a) {
            if (f.minimum[a] != _UNSET_MIN || f.maximum[a] != _UNSET_MAX) {
                worldgen->uses |= uint64_t{1} << _FILTER_VARS[a];
            }
        }
    }
    // The selection value matters only when there is something to choose between; _pick returns a
    // single candidate without reading it.
    if (list->count >= 2) {
        worldgen->selection = 1;
    }
    // A text that named no known block is kept for one later attempt by _candidates_ready. A list
    // without a text has nothing to retry.
    list->pending = (!resolved && list->source) ? 1 : 0;
}

void _candidates_free(worldgen_candidates_t *list) {
    mem_free(list->words);
    _filters_free(list->filters, list->count);
    mem_free(list->source);
    // Clearing the struct leaves null pointers and a zero count, so freeing the same list again
    // would find nothing left to release.
    std::memset(list, 0, sizeof(*list));
}

// The late resolution of a list that resolved to nothing at creation, once, under the generator's mutex.
// Readers see pending drop to 0 (acquire) only after the new arrays are in place (release).
void _candidates_ready(const worldgen_t *worldgen, worldgen_candidates_t *list) {
    std::atomic_ref<uint8_t> pending(list->pending);
    // The common case, taken without the mutex. The acquire load pairs with the release store at
    // the end, so a thread that sees 0 also sees the new words, filters and count.
    if (pending.load(std::memory_order_acquire) == 0) {
        return;
    }
    thread_mutex_lock(&worldgen->late_mutex);
    // Tested again under the mutex, since another thread may have finished the resolution while
    // this one was waiting. Relaxed order is enough here because the mutex already orders the
    // accesses.
    if (pending.load(std::memory_order_relaxed) != 0) {
        cell_word_t *words = nullptr;
        worldgen_filter_t *filters = nullptr;
        int32_t count = 0;
        uint8_t filtered = 0;
        bool resolved = false;
        // When memory runs out the old arrays stay, but pending is still cleared below. The list
        // then keeps picking nothing instead of resolving again for each cell.
        if (_resolve_arrays(worldgen, list->source, &words, &filters, &count, &filtered, &resolved)) {
            // nobody reads the old arrays: every reader waits on this mutex while the list is pending
            mem_free(list->words);
            // Must run before count is replaced: the old count tells how many of the old filters
            // own a climates array.
            _filters_free(list->filters, list->count);
            list->words = words;
            list->filters = filters;
            list->count = count;
            list->filtered = filtered;
        }
        pending.store(0, std::memory_order_release);
    }
    thread_mutex_unlock(&worldgen->late_mutex);
}

// ---- parsing

// "in_climate": a string, or an array of 1 to 255 entries of which the strings count. False when there is
// no list (also when it ends up empty or memory runs out).
bool _climates_parse(const json_value_t *value, const char ***out, uint8_t *count) {
    *out = nullptr;
    *count = 0;
    if (!value) {
        return false;
    }
    if (value->IsString()) {
        const char **ids = static_cast<const char **>(mem_alloc(sizeof(const char *)));
        // Ids are interned because worldgen_climate_listed compares pointers, not characters.
        const char *id = intern_get_n(value->GetString(), value->GetStringLength());
        if (!ids || !id) {
            mem_free(ids);
            return false;
        }
        ids[0] = id;
        *out = ids;
        *count = 1;
        return true;
    }
    if (!value->IsArray() || value->Size() < 1 || value->Size() > WORLDGEN_CLIMATES_MAX) {
        return false;
    }
    const char **ids = static_cast<const char **>(mem_alloc(value->Size() * sizeof(const char *)));
    if (!ids) {
        return false;
    }
    // A uint8_t is wide enough, since the size check above has already refused longer arrays.
    // Entries that are not strings are skipped, so n can end up below the array's size.
    uint8_t n = 0;
    for (const json_value_t &entry : value->GetArray()) {
        if (entry.IsString()) {
            const char *id = intern_get_n(entry.GetString(), entry.GetStringLength());
            if (id) {
                ids[n++] = id;
            }
        }
    }
    if (n == 0) {
        mem_free(ids);
        return false;
    }
    *out = ids;
    *count = n;
    return true;
}

// Compiles the entry's "condition" and adds the variables it reads to the generator's uses. The
// caller owns the result and skips the whole entry on null. skip_message is used as a format
// string and must contain exactly one %s.
worldgen_expr_t *_condition(worldgen_t *worldgen, const json_value_t &object, const char *skip_message) {
    const char *text = _string(&object, "condition");
    worldgen_expr_t *condition = worldgen_expr_compile_at(text, worldgen->vars, worldgen->asset_id, nullptr);
    if (!condition) {
        logger_log(LOG_WARN, _TAG, skip_message, text ? text : "(none)");
        return nullptr;
    }
    worldgen->uses |= condition->uses;
    return condition;
}

bool _layers_parse(worldgen_t *worldgen, const json_value_t &layers, worldgen_stratum_t *out) {
    // Layers beyond the limit are ignored, and their heights do not count when the filler's share
    // is worked out.
    const uint32_t n = layers.Size() < WORLDGEN_LAYERS_MAX ? layers.Size() : WORLDGEN_LAYERS_MAX;
    out->layers = static_cast<worldgen_layer_t *>(mem_calloc(n, sizeof(worldgen_layer_t)));
    if (!out->layers) {
        // The caller still keeps the stratum. With no layers and an empty candidate list it claims
        // its cells and leaves them empty.
        return false;
    }
    // Explicit heights first; a layer without one is a filler: the first filler takes what the others leave
    // of 16 (at least 1), every further filler 1.
    int32_t given = 0;
    uint32_t fillers = 0;
    bool filler[WORLDGEN_LAYERS_MAX] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const json_value_t &layer = layers[i];
        const json_value_t *height = json_member(&layer, "height");
        if (height && height->IsNumber()) {
            const double h = std::trunc(height->GetDouble());
            // Heights are whole sixteenths of a cell: 2.7 becomes 2, 0.4 becomes 1 and 40 becomes
            // 16. The clamp is done on the double, before the conversion to uint8_t, which could
            // not hold a larger value.
            out->layers[i].height = static_cast<uint8_t>(h < 1.0 ? 1 : (h > 16.0 ? 16 : h));
            given += out->layers[i].height;
        } else {
            filler[i] = true;
            ++fillers;
        }
    }
    bool first = true;
    for (uint32_t i = 0; i < n; ++i) {
        if (filler[i]) {
            // The other fillers are counted at 1 each. With heights 4, none, 2 and none, given is
            // 6 and fillers is 2, so others is 7; the first filler gets 9 and the second 1, which
            // adds up to 16. If the others already reach 16, the first filler gets 1 as well.
            const int32_t others = given + static_cast<int32_t>(fillers) - 1;
            out->layers[i].height = first && others < 16 ? static_cast<uint8_t>(16 - others) : 1;
            first = false;
        }
        _candidates_init(worldgen, &out->layers[i].candidates, _string(&layers[i], "block"));
    }
    // Set last, once every layer's candidate list has been initialised; _stratum_free and the
    // picks go by this count.
    out->layer_count = static_cast<int32_t>(n);
    return true;
}

// Releases what the stratum owns but not the stratum itself, which is an element of the array that
// worldgen_destroy frees.
void _stratum_free(worldgen_stratum_t *stratum) {
    worldgen_expr_destroy(stratum->condition);
    _candidates_free(&stratum->candidates);
    for (int32_t i = 0; i < stratum->layer_count; ++i) {
        _candidates_free(&stratum->layers[i].candidates);
    }
    mem_free(stratum->layers);
    mem_free(stratum->climates);
}

// Reads one list of strata in document order, which is also the order in which
// worldgen_stratum_pick tries them. The array has room for every entry, but count covers only
// those whose condition compiled.
void _strata_parse(worldgen_t *worldgen, const json_value_t *list, worldgen_stratum_t **out, uint64_t *count) {
    *out = nullptr;
    *count = 0;
    if (!list || list->Empty()) {
        return;
    }
    worldgen_stratum_t *strata =
        static_cast<worldgen_stratum_t *>(mem_calloc(list->Size(), sizeof(worldgen_stratum_t)));
    if (!strata) {
        return;
    }
    uint64_t n = 0;
    for (const json_value_t &entry : list->GetArray()) {
        worldgen_stratum_t &s = strata[n];
        s.condition = _condition(worldgen, entry, "Skipping worldgen stratum with bad condition '%s'");
        if (!s.condition) {
            // n is not advanced, so the next entry reuses this slot. That works because the
            // condition is the first thing written to it: a rejected entry leaves the slot as
            // zeroed as before.
            continue;
        }
        // A false result leaves climate_count at 0, and a count of 0 means the stratum applies in
        // every climate.
        if (_climates_parse(json_member(&entry, "in_climate"), &s.climates, &s.climate_count)) {
            worldgen->climates = 1;
        }
        const json_value_t *layers = _array(&entry, "layers");
        // "layers" takes precedence over "block". An empty array counts as no layers, so the block
        // text is used then.
        if (layers && !layers->Empty()) {
            if (_layers_parse(worldgen, *layers, &s)) {
                worldgen->layers = 1;
            }
        } else {
            _candidates_init(worldgen, &s.candidates, _string(&entry, "block"));
        }
        ++n;
    }
    *out = strata;
    *count = n;
}

// Works like _strata_parse: a carver with a bad condition is skipped and its slot reused, and the
// count is stored only after the loop, when the first n entries are complete.
void _carvers_parse(worldgen_t *worldgen, const json_value_t *list) {
    if (!list || list->Empty()) {
        return;
    }
    worldgen->carvers = static_cast<worldgen_carver_t *>(mem_calloc(list->Size(), sizeof(worldgen_carver_t)));
    if (!worldgen->carvers) {
        return;
    }
    uint64_t n = 0;
    for (const json_value_t &entry : list->GetArray()) {
        worldgen_carver_t &c = worldgen->carvers[n];
        c.condition = _condition(worldgen, entry, "Skipping carver with bad condition '%s'");
        if (!c.condition) {
            continue;
        }
        if (_climates_parse(json_member(&entry, "in_climate"), &c.climates, &c.climate_count)) {
            worldgen->climates = 1;
        }
        const char *fill = _string(&entry, "fill");
        // Keeps a carver without a "fill" apart from one whose fill resolves to no block; both
        // have a list that picks word 0.
        c.has_fill = fill ? 1 : 0;
        _candidates_init(worldgen, &c.fill, fill);
        ++n;
    }
    worldgen->carver_count = n;
}

bool _is_noise_layer(uint32_t slot) {
    return slot >= WORLDGEN_VAR_NOISE_FIRST && slot <= WORLDGEN_VAR_NOISE_LAST;
}

// A channel sampled per cell: tunnels, tunnels2, caverns and the custom channels not marked "per_column".
bool _per_cell_channel(const worldgen_t *worldgen, uint32_t slot) {
    if (slot >= WORLDGEN_VAR_BUILTIN_COUNT) {
        return (worldgen->per_column_mask >> slot & 1u) == 0;
    }
    return slot == WORLDGEN_VAR_TUNNELS || slot == WORLDGEN_VAR_TUNNELS2 || slot == WORLDGEN_VAR_CAVERNS;
}

uint8_t _lattice_spacing(const json_value_t *config, const char *name);

// The channel's "lattice" spacing: 0 (every cell) unless it is a per-cell channel with 2, 4, 8 or 16.
uint8_t _lattice_parse(const worldgen_t *worldgen, uint32_t slot, const char *name, const json_value_t &config) {
    const json_value_t *lattice = json_member(&config, "lattice");
    if (!lattice || !lattice->IsNumber()) {
        return 0;
    }
    if (!_per_cell_channel(worldgen, slot)) {
        logger_log(LOG_WARN, _TAG, "Ignoring 'lattice' of noise channel '%s': it is sampled once per column", name);
        return 0;
    }
    return _lattice_spacing(&config, name);
}

// A "lattice" spacing as given: 0 when absent, 1 or not 2, 4, 8 or 16 (with a warning for those).
uint8_t _lattice_spacing(const json_value_t *config, const char *name) {
    const json_value_t *lattice = json_member(config, "lattice");
    if (!lattice || !lattice->IsNumber()) {
        return 0;
    }
    const double given = lattice->GetDouble();
    const double s = std::trunc(given);
    if (s == 1.0) {
        return 0;
    }
    if (s == 2.0 || s == 4.0 || s == 8.0 || s == 16.0) {
        return static_cast<uint8_t>(s);
    }
    logger_log(LOG_WARN, _TAG, "Ignoring 'lattice' %g of noise channel '%s': it must be 1, 2, 4, 8 or 16", given, name);
    return 0;
}

// Creates the noise for each member of the pipeline, keyed by variable slot. Built-in names must
// be noise layers; other names are added to vars as custom channels. It has to run before
// expressions are compiled, because they look their variables up in vars.
void _channels_parse(worldgen_t *worldgen, const json_value_t *pipeline) {
    if (!pipeline) {
        return;
    }
    for (const auto &member : pipeline->GetObject()) {
        const char *name = member.name.GetString();
        // "block_selection" is no variable; worldgen_create has already made the selection noise
        // from it.
        if (member.name.GetStringLength() != std::strlen(name) || std::strcmp(name, "block_selection") == 0) {
            continue; // a name with a NUL inside names no variable
        }
        int32_t slot = worldgen_vars_find(worldgen->vars, name);
        uint64_t salt = 0;
        if (slot >= 0 && static_cast<uint32_t>(slot) < WORLDGEN_VAR_BUILTIN_COUNT) {
            if (!_is_noise_layer(static_cast<uint32_t>(slot))) {
                logger_log(LOG_WARN, _TAG,
                           "Ignoring noise channel '%s': that name is a derived variable, not a noise layer", name);
                continue;
            }
            salt = _LAYER_SALTS[static_cast<uint32_t>(slot) - WORLDGEN_VAR_NOISE_FIRST];
        } else {
            if (slot < 0) {
                slot = worldgen_vars_add(worldgen->vars, name);
            }
            if (slot < 0) {
                logger_log(LOG_WARN, _TAG,
                           "Ignoring noise channel '%s': not a legal identifier, or the channel limit (%d) is reached",
                           name, static_cast<int>(WORLDGEN_VAR_MAX));
                continue;
            }
            // Custom channels take their salt from the name, so the same name and seed give the
            // same noise wherever the channel stands in the pipeline.
            salt = string_hash(name);
            const json_value_t *per_column = json_member(&member.value, "per_column");
            const uint64_t bit = uint64_t{1} << slot;
            if (per_column && per_column->IsBool() && per_column->GetBool()) {
                worldgen->per_column_mask |= bit;
            } else {
                // Cleared explicitly because the name may have been given before with "per_column"
                // set; the later configuration must also win here.
                worldgen->per_column_mask &= ~bit;
            }
        }
        noise_destroy(worldgen->channels[slot]); // a name given twice: the later configuration holds
        worldgen->channels[slot] =
            noise_create(&member.value, static_cast<int32_t>(static_cast<uint32_t>(worldgen->seed ^ salt)));
        // Must follow the update of per_column_mask, which _lattice_parse consults to decide
        // whether the channel is sampled per cell.
        worldgen->lattice[slot] = _lattice_parse(worldgen, static_cast<uint32_t>(slot), name, member.value);
    }
}

// The value distribution of the selection noise over pseudo-random points, as a running sum, so that a
// selection value maps to an almost uniform number in [0, 1].
void _selection_table_build(worldgen_t *worldgen) {
    float *table = worldgen->selection_table;
    if (!worldgen->selection_noise) {
        // Without a noise the table is the identity: entry 2048 is 0.5, and
        // worldgen_selection_equalise just maps -1..1 linearly to 0..1.
        for (uint32_t i = 0; i < WORLDGEN_SELECTION_TABLE_SIZE; ++i) {
            table[i] = static_cast<float>(i) / 4096.0f;
        }
        return;
    }
    std::vector<uint32_t> histogram(WORLDGEN_SELECTION_TABLE_SIZE, 0);
    const auto count = [&histogram](double v) {
        // Maps -1..1 to the bins 0..4095 and counts one place higher, so after summing, table[k]
        // is the share of samples in bins below k. A value of 0 gives e = 2048 and lands in entry
        // 2049; a value of 1 gives 4096, is clamped to 4095 and lands in entry 4096.
        double e = std::trunc((v + 1.0) * 0.5 * 4096.0);
        e = e < 0.0 ? 0.0 : (e > 4095.0 ? 4095.0 : e);
        ++histogram[static_cast<uint32_t>(e) + 1];
    };
    uint64_t state = worldgen->seed ^ _SELECTION_TABLE_SALT;
    if (worldgen->selection_lattice >= 2) {
        // The values the picks read: interpolated at random cells, the corners of a batch of cells sampled at once.
        constexpr uint32_t batch = 64;
        const int32_t s = worldgen->selection_lattice;
        float xs[batch * 8], ys[batch * 8], zs[batch * 8], corners[batch * 8];
        double fx[batch], fy[batch], fz[batch];
        for (uint32_t done = 0; done < WORLDGEN_SELECTION_SAMPLES; done += batch) {
            for (uint32_t i = 0; i < batch; ++i) {
                int32_t cell[3];
                double frac[3];
                for (int32_t axis = 0; axis < 3; ++axis) {
                    const int32_t v = static_cast<int32_t>(rand_next_u64(&state) % 1000000u) - 500000;
                    // Floor modulus, since % keeps the sign in C++. For v = -5 and s = 4, v % s is
                    // -1 and m becomes 3, so the cell starts at -8 and the fraction is 0.75.
                    const int32_t m = ((v % s) + s) % s;
                    cell[axis] = v - m;
                    frac[axis] = static_cast<double>(m) / s;
                }
                fx[i] = frac[0];
                fy[i] = frac[1];
                fz[i] = frac[2];
                for (int32_t c = 0; c < 8; ++c) { // corner c: bit 0 x, bit 1 z, bit 2 y
                    xs[i * 8 + c] = static_cast<float>(cell[0] + (c & 1) * s);
                    zs[i * 8 + c] = static_cast<float>(cell[2] + (c >> 1 & 1) * s);
                    ys[i * 8 + c] = static_cast<float>(cell[1] + (c >> 2) * s);
                }
            }
            noise_get_many(worldgen->selection_noise, xs, ys, zs, batch * 8, corners);
            for (uint32_t i = 0; i < batch; ++i) {
                float box[2][2][2];
                // The flat corner order, with y in the highest bit, then z, then x, is the memory
                // layout of box[y][z][x], which is why a plain copy is enough.
                // worldgen_selection_at fills its corners in the same order.
                std::memcpy(box, &corners[i * 8], sizeof(box));
                count(worldgen_lattice_blend(box, fx[i], fz[i], fy[i]));
            }
        }
    } else {
        for (uint32_t i = 0; i < WORLDGEN_SELECTION_SAMPLES; ++i) {
            const double u1 = static_cast<double>(rand_next_u64(&state) >> 11) * 0x1.0p-53;
            const double u2 = static_cast<double>(rand_next_u64(&state) >> 11) * 0x1.0p-53;
            const double u3 = static_cast<double>(rand_next_u64(&state) >> 11) * 0x1.0p-53;
            count(noise_get(worldgen->selection_noise, static_cast<float>((u1 - 0.5) * 1000000.0),
                            static_cast<float>((u2 - 0.5) * 1000000.0), static_cast<float>((u3 - 0.5) * 1000000.0)));
        }
    }
    uint64_t sum = 0;
    for (uint32_t i = 0; i < WORLDGEN_SELECTION_TABLE_SIZE; ++i) {
        sum += histogram[i];
        // The factor is 1/65536, so the table reaches 1 at its end when 65536 samples have been
        // counted. Changing the number of samples means changing this factor too.
        table[i] = static_cast<float>(static_cast<double>(sum) * 0x1.0p-16);
    }
}

void _surface_parse(worldgen_t *worldgen, const json_value_t *surface) {
    const char *height = _string(surface, "height");
    if (!height) {
        // Without an expression surface_height stays null, and worldgen_surface_height uses the
        // linear model of sea level, continentalness and base.
        return;
    }
    worldgen->surface_height = worldgen_expr_compile_at(height, worldgen->vars, worldgen->asset_id, nullptr);
    if (!worldgen->surface_height) {
        logger_log(LOG_WARN, _TAG, "Bad surface height expression '%s', using linear model", height);
        return;
    }
    // Custom channels count as available only when marked per_column, because
    // worldgen_surface_record samples no others. Variables outside this set keep the 0 that the
    // record was cleared to.
    const uint64_t available = _SURFACE_VARS | worldgen->per_column_mask;
    const uint64_t uses = worldgen->surface_height->uses;
    if (uses & ~available) {
        logger_log(LOG_WARN, _TAG,
                   "Surface height expression reads a variable that is not available before the surface exists (a "
                   "derived variable, or a channel that is not \"per_column\"); it will sample 0");
    }
    // Unavailable variables are left out: the expression reads them as 0 whatever happens, so they
    // must not make the generator evaluate them.
    worldgen->uses |= uses & available;
}

// ---- picks

bool _filter_matches(const worldgen_filter_t &f, const worldgen_eval_t *record) {
    // A filter without climates accepts any climate; one with climates rejects a record whose
    // climate is null.
    if (f.climate_count > 0 && !worldgen_climate_listed(f.climates, f.climate_count, record->climate)) {
        return false;
    }
    for (uint32_t a = 0; a < BLOCK_GENERATION_AXIS_COUNT; ++a) {
        const double v = record->values[_FILTER_VARS[a]];
        // Both bounds are inclusive. Writing the test as a negated "inside" also rejects NaN, for
        // which every comparison is false.
        if (!(v >= static_cast<double>(f.minimum[a]) && v <= static_cast<double>(f.maximum[a]))) {
            return false;
        }
    }
    return true;
}

// A zero or negative weight counts as 1, so each candidate adds a positive amount and the running
// sum in _pick grows with every one it passes.
double _weight(const worldgen_filter_t &f) {
    return f.weight > 0.0f ? static_cast<double>(f.weight) : 1.0;
}

// Prefers a value the record already carries, which saves the noise reads; otherwise it is
// computed for the cell's position.
double _selection_value(const worldgen_t *worldgen, const worldgen_eval_t *record, int32_t x, int32_t y, int32_t z) {
    return record->selection_given ? record->selection : worldgen_selection_at(worldgen, x, y, z);
}

} // namespace

// Looks a raw noise value up in the cumulative table and interpolates between neighbouring
// entries, so common noise values are spread out and candidates are picked close to their weights.
double worldgen_selection_equalise(const worldgen_t *worldgen, double n) {
    const double e = (n + 1.0) * 0.5 * 4096.0;
    // Written as a negated comparison so that NaN ends here too and never reaches the conversion
    // to an index.
    if (!(e > 0.0)) {
        return 0.0;
    }
    if (e >= 4096.0) {
        return 1.0;
    }
    const uint32_t k = static_cast<uint32_t>(e);
    // e lies strictly between 0 and 4096 at this point, so k is at most 4095 and k + 1 at most
    // 4096, the highest entry read.
    const double lo = worldgen->selection_table[k], hi = worldgen->selection_table[k + 1];
    return lo + (hi - lo) * (e - static_cast<double>(k));
}

// The equalised selection value at a block position. With a lattice spacing of 2 or more, the
// noise is sampled at the eight corners of the surrounding lattice cell and blended.
// _selection_table_build measures its distribution in the same way, so the two must change
// together.
double worldgen_selection_at(const worldgen_t *worldgen, int32_t x, int32_t y, int32_t z) {
    if (!worldgen) {
        return 0.0;
    }
    const int32_t s = worldgen->selection_lattice;
    if (s < 2 || !worldgen->selection_noise) {
        return worldgen_selection_equalise(worldgen, noise_get(worldgen->selection_noise, static_cast<float>(x),
                                                               static_cast<float>(y), static_cast<float>(z)));
    }
    // the lattice cell around the point; lattice points are multiples of s (chunk corners are among them)
    const int32_t mx = static_cast<int32_t>(static_cast<uint32_t>(x) & static_cast<uint32_t>(s - 1));
    const int32_t my = static_cast<int32_t>(static_cast<uint32_t>(y) & static_cast<uint32_t>(s - 1));
    const int32_t mz = static_cast<int32_t>(static_cast<uint32_t>(z) & static_cast<uint32_t>(s - 1));
    // Masking works for negatives as well: x = -3 with s = 4 gives mx = 1 and a corner at -4. The
    // corners are 64 bits wide because the far one can pass the int32_t range: x = 2147483647 with
    // s = 16 starts at 2147483632 and ends at 2147483648.
    const int64_t cx = int64_t{x} - mx, cy = int64_t{y} - my, cz = int64_t{z} - mz;
    float corners[2][2][2];
    for (int32_t j = 0; j < 2; ++j) {
        for (int32_t k = 0; k < 2; ++k) {
            for (int32_t i = 0; i < 2; ++i) {
                corners[j][k][i] = noise_get(worldgen->selection_noise, static_cast<float>(cx + i * s),
                                             static_cast<float>(cy + j * s), static_cast<float>(cz + k * s));
            }
        }
    }
    return worldgen_selection_equalise(worldgen, worldgen_lattice_blend(corners, static_cast<double>(mx) / s,
                                                                        static_cast<double>(mz) / s,
                                                                        static_cast<double>(my) / s));
}

namespace {

// Chooses by weight: the first candidate whose running sum exceeds v times the total. With weights
// 1 and 3 and v = 0.5 the target is 2; the sums are 1 and 4, so the second is taken. The list must
// already be resolved, since pending is not checked here.
cell_word_t _pick(const worldgen_t *worldgen, const worldgen_candidates_t *list, const worldgen_eval_t *record,
                  int32_t x, int32_t y, int32_t z) {
    if (!list->words || list->count <= 0) {
        return 0;
    }
    // A single candidate is returned without testing its filter, so a block alone in its list is
    // placed even outside its ranges.
    if (list->count == 1) {
        return list->words[0];
    }
    const double v = _selection_value(worldgen, record, x, y, z);
    if (list->filtered) {
        double total = 0.0;
        int32_t last = -1;
        for (int32_t i = 0; i < list->count; ++i) {
            if (!list->filters[i].present || _filter_matches(list->filters[i], record)) {
                total += _weight(list->filters[i]);
                last = i;
            }
        }
        // If no candidate matches, control falls through to the weighted pick over all of them, so
        // filters express a preference and do not by themselves leave a cell empty.
        if (last >= 0) {
            const double target = v * total;
            double sum = 0.0;
            for (int32_t i = 0; i < list->count; ++i) {
                if (!list->filters[i].present || _filter_matches(list->filters[i], record)) {
                    sum += _weight(list->filters[i]);
                    if (sum > target) {
                        return list->words[i];
                    }
                }
            }
            // Reached when v is 1 or when rounding keeps the sum from passing the target. The last
            // matching candidate is used, not the last of the list, which may have failed its
            // filter.
            return list->words[last];
        }
    }
    double total = 0.0;
    for (int32_t i = 0; i < list->count; ++i) {
        total += _weight(list->filters[i]);
    }
    const double target = v * total;
    double sum = 0.0;
    for (int32_t i = 0; i < list->count; ++i) {
        sum += _weight(list->filters[i]);
        if (sum > target) {
            return list->words[i];
        }
    }
    return list->words[list->count - 1];
}

// A pressure of 0 or less stands for a record in which none was set; the standard pressure takes
// its place.
double _record_pressure(const worldgen_eval_t *record) {
    return record->pressure > 0.0 ? record->pressure : _STANDARD_PRESSURE;
}

// Fills a cell from a stratum's layers, bottom to top. The lowest non-empty layer becomes the
// cell's main word, and each one above it becomes a run in strata, described by its top. False
// means that every layer picked nothing.
bool _layered_pick(const worldgen_t *worldgen, worldgen_stratum_t &stratum, const worldgen_eval_t *record, int32_t x,
                   int32_t y, int32_t z, cell_desc_t *out) {
    const double temperature = record->values[WORLDGEN_VAR_AMBIENT_TEMPERATURE];
    const double pressure = _record_pressure(record);
    const int32_t n = stratum.layer_count < static_cast<int32_t>(WORLDGEN_LAYERS_MAX)
                          ? stratum.layer_count
                          : static_cast<int32_t>(WORLDGEN_LAYERS_MAX);
    cell_word_t picks[WORLDGEN_LAYERS_MAX];
    int32_t tops[WORLDGEN_LAYERS_MAX + 1];
    tops[0] = 0;
    for (int32_t k = 0; k < n; ++k) {
        picks[k] = worldgen_word_at_ambient(
            worldgen_candidates_pick(worldgen, &stratum.layers[k].candidates, record, x, y, z), temperature, pressure);
        const int32_t top = tops[k] + stratum.layers[k].height;
        // tops[k] is where layer k begins and tops[k + 1] where it ends, in sixteenths. Heights
        // that add up to more than 16 are capped, so layers beyond the cell's top get no height.
        tops[k + 1] = top < 16 ? top : 16;
    }
    bool main_set = false;
    int32_t k = 0;
    // Empty layers at the bottom are passed over. The main word has only a top, so the first block
    // found reaches down to the cell's floor.
    while (k < n && picks[k] == 0) {
        ++k;
    }
    while (k < n) {
        int32_t next = k + 1;
        while (next < n && picks[next] == 0) {
            ++next;
        }
        // Empty layers above a block are absorbed by it, up to where the next block begins. With
        // heights 4, 4 and 8 and an empty middle layer, tops is 0, 4, 8, 16: the main block
        // reaches 8 and the next run 16.
        const int32_t top = tops[next < n ? next : n];
        if (!main_set) {
            // A fill is written only for a top below 16, where top * 16 is at most 240 and fits a
            // uint8_t; 16 * 16 would be 256 and wrap to 0. The runs below handle the full case
            // with CELL_FILL_FULL for the same reason.
            out->word = top < 16 ? cell_word_with_fill(picks[k], static_cast<uint8_t>(top * 16)) : picks[k];
            main_set = true;
        } else if (out->strata_count < CELL_STRATA_MAX) {
            // Once strata holds CELL_STRATA_MAX runs, further ones are dropped, so the lowest
            // layers are the ones that survive.
            cell_stratum_t &run = out->strata[out->strata_count++];
            run.block = cell_word_block(picks[k]);
            run.top = top >= 16 ? CELL_FILL_FULL : static_cast<uint8_t>(top * 16);
            run.phase = cell_word_phase(picks[k]);
        }
        k = next;
    }
    return main_set;
}

} // namespace

// Makes the word stored in candidate lists and as the empty word, with the phase at the fixed
// creation conditions. Block 0 means no block and gives word 0.
cell_word_t worldgen_block_word(uint16_t block) {
    if (block == 0) {
        return 0;
    }
    reclaim_read_scope_t read;
    const uint8_t phase = physics_phase_for(blocks_def_by_id(block), _CREATE_TEMPERATURE, _CREATE_PRESSURE);
    return _word_with_phase(cell_word_make(block, 0, 0, 0, 0, CELL_PHASE_SOLID), phase);
}

// Recomputes the phase for a cell's own conditions, so the same candidate can be solid in one
// place and liquid in another. Word 0 is returned unchanged and so stays empty.
cell_word_t worldgen_word_at_ambient(cell_word_t word, double temperature, double pressure) {
    const uint16_t block = cell_word_block(word);
    if (block == 0) {
        return word;
    }
    const double p = pressure > 0.0 ? pressure : _STANDARD_PRESSURE;
    reclaim_read_scope_t read;
    const uint8_t phase =
        physics_phase_for(blocks_def_by_id(block), static_cast<float>(temperature), static_cast<float>(p));
    return _word_with_phase(word, phase);
}

bool worldgen_climate_listed(const char *const *climates, uint8_t count, const char *climate) {
    if (!climate || !climates) {
        return false;
    }
    for (uint8_t i = 0; i < count; ++i) {
        // Compares addresses, so both sides must be interned strings; an equal text at another
        // address does not match.
        if (climates[i] == climate) {
            return true;
        }
    }
    return false;
}

// Builds a generator, to be released with worldgen_destroy, or returns null when the definition is
// missing or a basic allocation fails. The steps depend on each other: channels register their
// variables before expressions are compiled, the surface model is in place before the rivers that
// query it, and per_cell is derived after strata and carvers have added to uses.
worldgen_t *worldgen_create(const char *asset_id, uint64_t seed, uint32_t empty_block) {
    // The definition document is read throughout the creation; what the generator keeps is copied from it.
    reclaim_read_scope_t read;
    const assets_json_doc_t *doc = asset_id ? assets_json_get(asset_id) : nullptr;
    if (!doc) {
        logger_log(LOG_ERROR, _TAG, "Worldgen definition '%s' not found", asset_id ? asset_id : "(none)");
        return nullptr;
    }
    logger_log(LOG_INFO, _TAG, "Loading worldgen '%s'", asset_id);
    worldgen_t *worldgen = static_cast<worldgen_t *>(mem_calloc(1, sizeof(worldgen_t)));
    if (!worldgen) {
        return nullptr;
    }
    if (!thread_mutex_init(&worldgen->late_mutex)) {
        // Freed directly, because worldgen_destroy would also destroy the mutex, which was not
        // initialised. Later failures can go through worldgen_destroy, as the zeroed counts make
        // its loops run over nothing.
        mem_free(worldgen);
        return nullptr;
    }
    worldgen->seed = seed;
    worldgen->asset_id = _duplicate(asset_id);
    worldgen->vars = worldgen_vars_create();
    if (!worldgen->asset_id || !worldgen->vars) {
        worldgen_destroy(worldgen);
        return nullptr;
    }

    const uint16_t empty = static_cast<uint16_t>(empty_block & 0xFFFFu);
    worldgen->empty_word = empty != 0 ? worldgen_block_word(empty) : 0;
    physics_params_from_dimension(nullptr, &worldgen->physics);

    const json_value_t *root = doc;
    const json_value_t *surface = _object(root, "surface");
    const double level = _number(surface, "level", 16.0);
    // "sea_level" falls back to "level", which falls back to 16.
    worldgen->sea_level = _number(surface, "sea_level", level);
    worldgen->continental_amplitude = _number(surface, "continental_amplitude", 0.0);
    worldgen->base_amplitude = _number(surface, "base_amplitude", 0.0);
    worldgen->cave_amplitude = _number(surface, "cave_amplitude", 0.0);
    worldgen->temperature_lapse = _number(_object(root, "climate"), "temperature_lapse", 0.0);

    const json_value_t *pipeline = _object(root, "noise_pipeline");
    if (const json_value_t *selection = _object(pipeline, "block_selection")) {
        worldgen->selection_noise =
            noise_create(selection, static_cast<int32_t>(static_cast<uint32_t>(seed ^ _SELECTION_SALT)));
        worldgen->selection_lattice = _lattice_spacing(selection, "block_selection");
    }
    // Needs the selection noise and its lattice spacing, both set just above, because it measures
    // the values that this combination produces.
    _selection_table_build(worldgen);
    _channels_parse(worldgen, pipeline);
    _surface_parse(worldgen, surface);

    // The rivers get worldgen_surface_uncarved as a callback with this generator as its context,
    // so the channels and the surface expression must exist by now and the generator must outlive
    // the rivers.
    worldgen->rivers = worldgen_river_create(json_member(root, "rivers"), seed, worldgen->sea_level,
                                             worldgen_surface_uncarved, worldgen);

    const json_value_t *strata = _object(root, "strata");
    _strata_parse(worldgen, _array(strata, "solids"), &worldgen->solids, &worldgen->solid_count);
    _strata_parse(worldgen, _array(strata, "fluids"), &worldgen->fluids, &worldgen->fluid_count);
    _strata_parse(worldgen, _array(strata, "gases"), &worldgen->gases, &worldgen->gas_count);
    _carvers_parse(worldgen, _array(root, "carvers"));
    worldgen->per_cell = (worldgen->uses & ~_CELL_FREE_VARS) != 0 ? 1 : 0;
    worldgen->features = worldgen_features_parse(json_member(root, "features"), seed);

    logger_log(LOG_DEBUG, _TAG,
               "Loaded worldgen '%s' (%zu solid, %zu fluid, %zu gas strata, %u channels, per-cell %s, selection %s, "
               "layers %s)",
               asset_id, static_cast<size_t>(worldgen->solid_count), static_cast<size_t>(worldgen->fluid_count),
               static_cast<size_t>(worldgen->gas_count),
               worldgen_vars_count(worldgen->vars) - WORLDGEN_VAR_BUILTIN_COUNT, worldgen->per_cell ? "on" : "off",
               worldgen->selection ? "on" : "off", worldgen->layers ? "on" : "off");
    return worldgen;
}

// Also used for a generator that worldgen_create gave up on halfway. No other thread may still be
// using it, since the mutex goes too. The rivers are released before the channels and the surface
// expression that their callback reads.
void worldgen_destroy(worldgen_t *worldgen) {
    if (!worldgen) {
        return;
    }
    worldgen_features_destroy(worldgen->features);
    worldgen_river_destroy(worldgen->rivers);
    for (noise_t *&channel : worldgen->channels) {
        noise_destroy(channel);
    }
    noise_destroy(worldgen->selection_noise);
    worldgen_vars_destroy(worldgen->vars);
    worldgen_expr_destroy(worldgen->surface_height);
    for (uint64_t i = 0; i < worldgen->carver_count; ++i) {
        worldgen_expr_destroy(worldgen->carvers[i].condition);
        _candidates_free(&worldgen->carvers[i].fill);
        mem_free(worldgen->carvers[i].climates);
    }
    mem_free(worldgen->carvers);
    worldgen_stratum_t *lists[] = {worldgen->solids, worldgen->fluids, worldgen->gases};
    const uint64_t counts[] = {worldgen->solid_count, worldgen->fluid_count, worldgen->gas_count};
    for (int l = 0; l < 3; ++l) {
        for (uint64_t i = 0; i < counts[l]; ++i) {
            _stratum_free(&lists[l][i]);
        }
        mem_free(lists[l]);
    }
    mem_free(worldgen->asset_id);
    thread_mutex_destroy(&worldgen->late_mutex);
    mem_free(worldgen);
}

uint16_t worldgen_empty_def(const worldgen_t *worldgen) {
    return worldgen ? cell_word_block(worldgen->empty_word) : 0;
}

void worldgen_column_noise(const worldgen_t *worldgen, double x, double z, double out[4]) {
    if (!worldgen) {
        out[0] = out[1] = out[2] = out[3] = 0.0;
        return;
    }
    // Sampled at y = 0, just as in worldgen_surface_record, so both give the same values for a
    // column.
    const float fx = static_cast<float>(x), fz = static_cast<float>(z);
    out[0] = noise_get(worldgen->channels[WORLDGEN_VAR_TEMPERATURE], fx, 0.0f, fz);
    out[1] = noise_get(worldgen->channels[WORLDGEN_VAR_HUMIDITY], fx, 0.0f, fz);
    out[2] = noise_get(worldgen->channels[WORLDGEN_VAR_CONTINENTALNESS], fx, 0.0f, fz);
    out[3] = noise_get(worldgen->channels[WORLDGEN_VAR_EROSION], fx, 0.0f, fz);
}

// The entry for a single list: it finishes a pending resolution first, then picks. Word 0 stands
// for no block and is also the answer to a null argument.
cell_word_t worldgen_candidates_pick(const worldgen_t *worldgen, worldgen_candidates_t *list,
                                     const worldgen_eval_t *record, int32_t x, int32_t y, int32_t z) {
    if (!worldgen || !list || !record) {
        return 0;
    }
    _candidates_ready(worldgen, list);
    return _pick(worldgen, list, record, x, y, z);
}

// Goes through solids, then fluids, then gases, and lets the first stratum whose climate and
// condition hold decide the cell. A false result means the cell is empty, either because no
// stratum matched or because the matching one picked nothing.
bool worldgen_stratum_pick(const worldgen_t *worldgen, const worldgen_eval_t *record, int32_t x, int32_t y, int32_t z,
                           cell_desc_t *out) {
    if (!worldgen || !record || !out) {
        return false;
    }
    out->word = 0;
    out->strata_count = 0;
    worldgen_stratum_t *lists[] = {worldgen->solids, worldgen->fluids, worldgen->gases};
    const uint64_t counts[] = {worldgen->solid_count, worldgen->fluid_count, worldgen->gas_count};
    for (int l = 0; l < 3; ++l) {
        for (uint64_t i = 0; i < counts[l]; ++i) {
            worldgen_stratum_t &stratum = lists[l][i];
            if (stratum.climate_count > 0 &&
                !worldgen_climate_listed(stratum.climates, stratum.climate_count, record->climate)) {
                continue;
            }
            // worldgen_stratum_content reads this list through _pick, which does not check
            // pending, so the late resolution has to come first.
            _candidates_ready(worldgen, &stratum.candidates);
            for (int32_t k = 0; k < stratum.layer_count; ++k) {
                _candidates_ready(worldgen, &stratum.layers[k].candidates);
            }
            if (!worldgen_expr_eval_bool(stratum.condition, record->values)) {
                continue;
            }
            // Returned even when the content is empty: the search does not move on to later strata
            // or to the next list.
            return worldgen_stratum_content(worldgen, &stratum, record, x, y, z, out);
        }
    }
    return false;
}

// Fills the cell from a stratum already known to apply; neither climate nor condition is tested
// here. The caller must pass valid pointers and have called worldgen_candidates_ready on the
// stratum's own candidates. Layer lists are made ready by the layered pick itself.
bool worldgen_stratum_content(const worldgen_t *worldgen, worldgen_stratum_t *stratum, const worldgen_eval_t *record,
                              int32_t x, int32_t y, int32_t z, cell_desc_t *out) {
    out->word = 0;
    out->strata_count = 0;
    if (stratum->layer_count > 0) {
        return _layered_pick(worldgen, *stratum, record, x, y, z, out);
    }
    const cell_word_t word = _pick(worldgen, &stratum->candidates, record, x, y, z);
    if (word == 0) {
        return false; // the stratum claims the cell and leaves it empty
    }
    out->word =
        worldgen_word_at_ambient(word, record->values[WORLDGEN_VAR_AMBIENT_TEMPERATURE], _record_pressure(record));
    return true;
}

void worldgen_candidates_ready(const worldgen_t *worldgen, worldgen_candidates_t *list) {
    _candidates_ready(worldgen, list);
}

// Fills in the variables known for a column before its surface height is: sea level, the listed
// noise layers, the per_column channels and, on request, the river samples. The record is cleared
// first, so everything else reads 0 and the climate is unset.
void worldgen_surface_record(const worldgen_t *worldgen, double x, double z, bool rivers, worldgen_eval_t *out) {
    if (!out) {
        return;
    }
    std::memset(out, 0, sizeof(*out));
    if (!worldgen) {
        return;
    }
    out->values[WORLDGEN_VAR_SEA_LEVEL] = worldgen->sea_level;
    const float fx = static_cast<float>(x), fz = static_cast<float>(z);
    for (uint32_t slot : {WORLDGEN_VAR_CONTINENTALNESS, WORLDGEN_VAR_BASE, WORLDGEN_VAR_EROSION,
                          WORLDGEN_VAR_TEMPERATURE, WORLDGEN_VAR_HUMIDITY, WORLDGEN_VAR_MOUNTAINS}) {
        out->values[slot] = noise_get(worldgen->channels[slot], fx, 0.0f, fz);
    }
    for (uint32_t slot = WORLDGEN_VAR_BUILTIN_COUNT; slot < WORLDGEN_VAR_MAX; ++slot) {
        if (worldgen->per_column_mask >> slot & 1u) {
            out->values[slot] = noise_get(worldgen->channels[slot], fx, 0.0f, fz);
        }
    }
    if (rivers && worldgen->rivers) {
        double factor = 0.0, level = 0.0;
        // Where there is no river both variables keep their 0, because the values are copied only
        // on success.
        if (worldgen_river_at(worldgen->rivers, x, z, &factor, &level)) {
            out->values[WORLDGEN_VAR_RIVER] = factor;
            out->values[WORLDGEN_VAR_RIVER_LEVEL] = level;
        }
    }
}

double worldgen_surface_height(const worldgen_t *worldgen, const worldgen_eval_t *record) {
    if (!worldgen || !record) {
        return 0.0;
    }
    // The expression replaces the linear model entirely. In that model a sea level of 16, a
    // continental amplitude of 20 and a continentalness of 0.5 give 26 before the base term is
    // added.
    if (worldgen->surface_height) {
        return worldgen_expr_eval(worldgen->surface_height, record->values);
    }
    return worldgen->sea_level + worldgen->continental_amplitude * record->values[WORLDGEN_VAR_CONTINENTALNESS] +
           worldgen->base_amplitude * record->values[WORLDGEN_VAR_BASE];
}

// The surface as it would be without rivers, in the form the river code takes as a callback.
// Passing false for rivers is essential: sampling them here would send the river code back into
// itself.
double worldgen_surface_uncarved(void *context, double x, double z) {
    const worldgen_t *worldgen = static_cast<const worldgen_t *>(context);
    worldgen_eval_t record;
    worldgen_surface_record(worldgen, x, z, false, &record);
    return worldgen_surface_height(worldgen, &record);
}

bool worldgen_river_sample(const worldgen_t *worldgen, double x, double z, double *factor, double *level) {
    return worldgen && worldgen_river_at(worldgen->rivers, x, z, factor, level);
}

// Copies the river statistics of a region into the public summary. On false neither summary nor
// longest_xz has been written; longest_xz may be null when the position is not wanted.
bool worldgen_river_region_stats(const worldgen_t *worldgen, double x0, double z0, double x1, double z1,
                                 worldgen_river_summary_t *summary, double longest_xz[2]) {
    if (!worldgen || !summary || !worldgen->rivers) {
        return false;
    }
    river_stats_t stats;
    if (!worldgen_river_stats(worldgen->rivers, x0, z0, x1, z1, &stats)) {
        return false;
    }
    summary->cells = stats.cells;
    summary->nodes = stats.nodes;
    summary->pairs = stats.pairs;
    summary->level_matched = stats.level_matched;
    summary->edges = stats.edges;
    summary->rivers = stats.rivers;
    summary->longest = stats.longest;
    // The mean in hundredths, rounded to nearest by adding 0.5 before the truncating cast: 1.237
    // gives 123.7, then 124.2, and is stored as 124.
    summary->mean_x100 = static_cast<int32_t>(stats.mean * 100.0 + 0.5);
    if (longest_xz) {
        longest_xz[0] = stats.longest_x;
        longest_xz[1] = stats.longest_z;
    }
    return true;
}
