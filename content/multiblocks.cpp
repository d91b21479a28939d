/*
 * Turns JSON pattern documents into registered multiblock definitions and finds out whether the
 * blocks around a master cell form one of them. A rescan, at init and after each asset reload,
 * parses every document into a key table and a list of cells stored as offsets from the master,
 * then marks the block sets as stale. The next match rebuilds those sets from the tags and the
 * block registry, gathers the patterns with that master and tests their rotations through the
 * caller's probe. One mutex covers rescans, set rebuilding and matching, so definitions do not
 * change during a test. Init must publish the registry before the first rescan, which reads it.
 */
#include "content/multiblocks.h"

#include "content/blocks.h"
#include "content/registries.h"
#include "content/tags.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

namespace {

constexpr const char *_TAG = "Multiblocks";
constexpr const char *_FOLDER = "multiblocks/";

// Atomic so that multiblocks_registry_get can read it without g_mutex. Code that goes on to use
// definitions loads it again after locking, because shutdown clears it under the mutex.
std::atomic<registry_t *> g_registry{nullptr};
// Guards the registered definitions and above all their block sets, which are rewritten in place
// after registration.
thread_mutex_t g_mutex;
// Says whether g_mutex may be locked. The functions that need the mutex test this first and give
// an empty answer, or do nothing, while it is 0.
std::atomic<uint8_t> g_mutex_ready{0};
// Set by a rescan: the keys' block sets must be rebuilt before the next match.
std::atomic<uint8_t> g_sets_dirty{0};
uint64_t g_assets_listener = 0;

// ---- ownership

void _keys_free(multiblock_key_t *keys, uint32_t count) {
    if (!keys) {
        return;
    }
    // Each key owns its block set, so the sets go before the table that points to them.
    for (uint32_t i = 0; i < count; ++i) {
        mem_free_q(keys[i].block_set);
    }
    mem_free_q(keys);
}

// Also used by _def_parse on half-built records. That works because the record starts zeroed and
// key_count stays 0 until the table has been filled, so only what exists is walked.
void _def_destroy(void *definition) {
    auto *def = static_cast<multiblock_def_t *>(definition);
    if (!def) {
        return;
    }
    _keys_free(def->keys, def->key_count);
    mem_free_q(def->cells);
    mem_free_q(def);
}

// ---- parsing

// A non-empty string member, interned; null otherwise.
const char *_string_id(const json_value_t &object, const char *name) {
    const json_value_t *value = json_member(object, name);
    // An empty string counts as absent, so "formed_model": "" leaves the pattern without one and
    // an empty "master" makes the pattern unusable.
    if (!value || !value->IsString() || value->GetStringLength() == 0) {
        return nullptr;
    }
    return intern_get_n(value->GetString(), value->GetStringLength());
}

void _lit_flame_read(const json_value_t &root, float out[4]) {
    const json_value_t *value = json_member(root, "lit_flame");
    // With fewer than three elements, out keeps the zeros of the freshly allocated definition.
    if (!value || !value->IsArray() || value->Size() < 3) {
        return;
    }
    auto number = [](const json_value_t &element) {
        return element.IsNumber() ? static_cast<float>(element.GetDouble()) : 0.0f;
    };
    for (rapidjson::SizeType i = 0; i < 3; ++i) {
        out[i] = number((*value)[i]);
    }
    // A missing fourth element reads as 1, so [1, 0.5, 0.25] gives 1, 0.5, 0.25, 1. An element
    // that is present but not a number reads as 0 in any position.
    out[3] = value->Size() > 3 ? number((*value)[3]) : 1.0f;
}

// Reads one key member into key; false (after its warning) when the member is not acceptable.
bool _key_read(const char *id, const json_value_t::Member &member, multiblock_key_t *key) {
    const json_value_t &name = member.name;
    // The length is in bytes, so a character that takes several bytes in UTF-8 is refused. This
    // matches the parser, which walks the pattern rows byte by byte.
    if (!name.IsString() || name.GetStringLength() != 1) {
        logger_log(LOG_WARN, _TAG, "%s: key symbols are single characters ('%s')", id,
                   name.IsString() ? name.GetString() : "");
        return false;
    }
    const char symbol = name.GetString()[0];
    const json_value_t &value = member.value;
    const json_value_t *block = nullptr;
    const json_value_t *fill = nullptr;
    // A plain string is short for an object with just "block", which leaves the fill at its
    // default of full.
    if (value.IsString()) {
        block = &value;
    } else if (value.IsObject()) {
        block = json_member(value, "block");
        fill = json_member(value, "fill");
    }
    if (!block || !block->IsString() || block->GetStringLength() == 0) {
        logger_log(LOG_WARN, _TAG, "%s: key '%c' names no block", id, symbol);
        return false;
    }

    *key = {};
    key->symbol = symbol;
    key->fill = 1;
    // A "fill" that is not a string is ignored, while an unknown word rejects the key and with it
    // the whole pattern.
    if (fill && fill->IsString()) {
        if (strcmp(fill->GetString(), "any") == 0) {
            key->fill = 0;
        } else if (strcmp(fill->GetString(), "full") != 0) {
            logger_log(LOG_WARN, _TAG, "%s: key '%c' has an unknown fill '%s' (full|any)", id, symbol,
                       fill->GetString());
            return false;
        }
    }

    const char *text = block->GetString();
    // These three words are tested before block names, so a block or tag cannot be addressed by
    // them. Other text is taken as a block id, a tag with a leading "#", or "*".
    if (strcmp(text, "master") == 0) {
        key->kind = MULTIBLOCK_KIND_MASTER;
    } else if (strcmp(text, "empty") == 0) {
        key->kind = MULTIBLOCK_KIND_EMPTY;
    } else if (strcmp(text, "any") == 0) {
        key->kind = MULTIBLOCK_KIND_ANY;
    } else {
        key->kind = MULTIBLOCK_KIND_BLOCK;
        key->block = intern_get_n(text, block->GetStringLength());
        // "*" takes any solid block. It is answered from the probe and not from a block set, so
        // _key_expand leaves its set empty.
        key->any_solid = strcmp(text, "*") == 0 ? 1 : 0;
        if (!key->block) {
            return false;
        }
    }
    return true;
}

// The first key entry with the symbol, or -1.
int _key_find(const multiblock_key_t *keys, uint32_t count, char symbol) {
    // Taking the first hit settles duplicates: if a document defines a symbol twice, the later
    // entry is never used.
    for (uint32_t i = 0; i < count; ++i) {
        if (keys[i].symbol == symbol) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void _key_implied_add(multiblock_key_t *keys, uint32_t *count, char symbol, uint8_t kind) {
    // An explicit entry for the symbol wins over the implied meaning. When the table is already
    // full nothing is added, and a pattern that uses the symbol then fails as having it missing
    // from the key.
    if (*count < MULTIBLOCK_KEYS_MAX && _key_find(keys, *count, symbol) < 0) {
        keys[*count] = {};
        keys[*count].symbol = symbol;
        keys[*count].kind = kind;
        keys[*count].fill = 1;
        ++*count;
    }
}

// Parses a pattern document; null (after a warning naming the problem, for most problems) when it cannot
// be used. Nothing partial survives a failure.
multiblock_def_t *_def_parse(const char *id, const json_value_t &root) {
    if (!root.IsObject()) {
        return nullptr;
    }
    const char *master = _string_id(root, "master");
    const json_value_t *layers = json_member(root, "layers");
    const json_value_t *key_object = json_member(root, "key");
    if (!master || !layers || !layers->IsArray() || !key_object || !key_object->IsObject()) {
        logger_log(LOG_WARN, _TAG, "%s: needs \"master\", \"layers\" and \"key\"", id);
        return nullptr;
    }

    // Yaw rotation is the default. An unknown word only warns and keeps it, unlike an unknown
    // fill, which rejects the pattern.
    uint8_t rotations = 1;
    if (const json_value_t *value = json_member(root, "rotations"); value && value->IsString()) {
        if (strcmp(value->GetString(), "none") == 0) {
            rotations = 0;
        } else if (strcmp(value->GetString(), "yaw") != 0) {
            logger_log(LOG_WARN, _TAG, "%s: unknown rotations '%s' (yaw|none), using yaw", id, value->GetString());
        }
    }

    // Key table: the explicit entries in document order, then the implied ones.
    multiblock_key_t keys[MULTIBLOCK_KEYS_MAX];
    uint32_t key_count = 0;
    // The table is built on the stack and its block sets are still null, so the returns below have
    // nothing to free.
    for (auto member = key_object->MemberBegin(); member != key_object->MemberEnd(); ++member) {
        // One entry more than the table holds rejects the document here; the warning comes from
        // _rescan, which reports each pattern that fails to parse.
        if (key_count == MULTIBLOCK_KEYS_MAX) {
            return nullptr;
        }
        if (!_key_read(id, *member, &keys[key_count])) {
            return nullptr;
        }
        ++key_count;
    }
    _key_implied_add(keys, &key_count, ' ', MULTIBLOCK_KIND_ANY);
    _key_implied_add(keys, &key_count, '_', MULTIBLOCK_KIND_EMPTY);

    // First pass: every character must be in the key; find the master and count the claimed cells.
    uint32_t masters = 0;
    uint32_t claimed = 0;
    int32_t master_x = 0;
    int32_t master_y = 0;
    int32_t master_z = 0;
    // Layers follow y, the rows in a layer follow z and the characters in a row follow x. Rows and
    // layers may differ in length, because each is walked by its own size.
    for (rapidjson::SizeType y = 0; y < layers->Size(); ++y) {
        const json_value_t &layer = (*layers)[y];
        if (!layer.IsArray()) {
            return nullptr;
        }
        for (rapidjson::SizeType z = 0; z < layer.Size(); ++z) {
            const json_value_t &row = layer[z];
            if (!row.IsString()) {
                return nullptr;
            }
            for (rapidjson::SizeType x = 0; x < row.GetStringLength(); ++x) {
                const char symbol = row.GetString()[x];
                const int key = _key_find(keys, key_count, symbol);
                if (key < 0) {
                    logger_log(LOG_WARN, _TAG, "%s: symbol '%c' is not in the key", id, symbol);
                    return nullptr;
                }
                // The position is overwritten at each master found, which does no harm because the
                // pattern is refused below unless there was exactly one.
                if (keys[key].kind == MULTIBLOCK_KIND_MASTER) {
                    ++masters;
                    master_x = static_cast<int32_t>(x);
                    master_y = static_cast<int32_t>(y);
                    master_z = static_cast<int32_t>(z);
                }
                // The master counts as claimed and gets a cell of its own; cells of the "any" kind
                // take no space in the definition.
                if (keys[key].kind != MULTIBLOCK_KIND_ANY) {
                    ++claimed;
                }
            }
        }
    }
    if (masters != 1) {
        logger_log(LOG_WARN, _TAG, "%s: a pattern has exactly one master cell (found %u)", id, masters);
        return nullptr;
    }
    if (claimed > MULTIBLOCK_CELLS_MAX) {
        logger_log(LOG_WARN, _TAG, "%s: %u claimed cells, the cap is %d", id, claimed,
                   static_cast<int>(MULTIBLOCK_CELLS_MAX));
        return nullptr;
    }

    // Zeroed, so that _def_destroy can be called from any failure below.
    auto *def = static_cast<multiblock_def_t *>(mem_calloc_q(1, sizeof(multiblock_def_t)));
    if (!def) {
        return nullptr;
    }
    def->id = intern_get(id);
    def->master = master;
    // Both models are optional: an absent one stays null and does not reject the pattern.
    def->formed_model = _string_id(root, "formed_model");
    def->lit_model = _string_id(root, "lit_model");
    _lit_flame_read(root, def->lit_flame);
    def->rotations = rotations;
    def->keys = static_cast<multiblock_key_t *>(mem_calloc_q(key_count, sizeof(multiblock_key_t)));
    def->cells = static_cast<multiblock_pattern_cell_t *>(
        mem_calloc_q(claimed ? claimed : 1, sizeof(multiblock_pattern_cell_t)));
    // The three allocations are checked together, since _def_destroy accepts whichever of them are
    // missing.
    if (!def->id || !def->keys || !def->cells) {
        _def_destroy(def);
        return nullptr;
    }
    memcpy(def->keys, keys, key_count * sizeof(multiblock_key_t));
    def->key_count = static_cast<uint8_t>(key_count);

    // Second pass: the claimed cells as offsets from the master.
    for (rapidjson::SizeType y = 0; y < layers->Size(); ++y) {
        // No type checks are needed in this pass: the first one returned on any layer that is not
        // an array, any row that is not a string and any symbol outside the key.
        const json_value_t &layer = (*layers)[y];
        for (rapidjson::SizeType z = 0; z < layer.Size(); ++z) {
            const json_value_t &row = layer[z];
            for (rapidjson::SizeType x = 0; x < row.GetStringLength(); ++x) {
                const int key = _key_find(keys, key_count, row.GetString()[x]);
                if (keys[key].kind == MULTIBLOCK_KIND_ANY) {
                    continue;
                }
                // With the single layer ["AAA", "AMA"] the master M sits at x 1, y 0, z 1, so the
                // first A becomes the offset (-1, 0, -1).
                const int32_t dx = static_cast<int32_t>(x) - master_x;
                const int32_t dy = static_cast<int32_t>(y) - master_y;
                const int32_t dz = static_cast<int32_t>(z) - master_z;
                // The distance is the largest of the three axes, so (-3, 1, 2) has a reach of 3.
                // The offsets are narrowed to int8_t below, so the cap has to stay within that
                // type.
                const int32_t reach = std::max({std::abs(dx), std::abs(dy), std::abs(dz)});
                if (reach > MULTIBLOCK_REACH_MAX) {
                    logger_log(LOG_WARN, _TAG, "%s: a cell sits %d cells from the master, the cap is %d", id, reach,
                               static_cast<int>(MULTIBLOCK_REACH_MAX));
                    _def_destroy(def);
                    return nullptr;
                }
                // This pass skips the same cells that the first pass left uncounted, so cell_count
                // ends equal to claimed and stays inside the array. The key index stays valid
                // because def->keys is a copy of the table in the same order.
                def->cells[def->cell_count++] = {static_cast<int8_t>(dx), static_cast<int8_t>(dy),
                                                 static_cast<int8_t>(dz), static_cast<uint8_t>(key)};
            }
        }
    }
    return def;
}

// ---- block sets

// Rebuilds the block set of every key that names blocks. Runs under g_mutex.
void _key_expand(const multiblock_def_t *def, multiblock_key_t *key) {
    // The old set is dropped first, so each early return below leaves an empty set and not one
    // built from outdated tags.
    mem_free_q(key->block_set);
    key->block_set = nullptr;
    key->block_set_count = 0;
    if (key->kind != MULTIBLOCK_KIND_BLOCK || !key->block || key->any_solid) {
        return;
    }

    uint16_t gathered[MULTIBLOCK_BLOCK_SET_MAX];
    uint32_t count = 0;
    if (key->block[0] == '#') {
        const char *members[MULTIBLOCK_BLOCK_SET_MAX];
        const uint32_t member_count = tags_members_get("blocks", key->block + 1, members, MULTIBLOCK_BLOCK_SET_MAX);
        for (uint32_t i = 0; i < member_count && count < MULTIBLOCK_BLOCK_SET_MAX; ++i) {
            // A member may expand to several block indices. Each expansion writes behind those
            // gathered so far and is given only the room that is left.
            count += blocks_id_expand(members[i], gathered + count, MULTIBLOCK_BLOCK_SET_MAX - count);
        }
    } else {
        count = blocks_id_expand(key->block, gathered, MULTIBLOCK_BLOCK_SET_MAX);
    }
    // The key keeps an empty set, which _cell_accepts treats as matching nothing, so a pattern
    // with such a cell cannot form until a later rebuild finds blocks.
    if (count == 0) {
        logger_log(LOG_WARN, _TAG, "%s: key '%c' (%s) matches no block", def->id, key->symbol, key->block);
        return;
    }
    // Sorting serves both std::unique, which removes only neighbouring duplicates, and the binary
    // search in _block_set_has. Gathered indices 7, 3, 7 become 3, 7.
    std::sort(gathered, gathered + count);
    count = static_cast<uint32_t>(std::unique(gathered, gathered + count) - gathered);
    key->block_set = static_cast<uint16_t *>(mem_alloc_q(count * sizeof(uint16_t)));
    // The count is still 0 here, so after a failed allocation the key matches nothing until the
    // next rebuild.
    if (!key->block_set) {
        return;
    }
    memcpy(key->block_set, gathered, count * sizeof(uint16_t));
    key->block_set_count = static_cast<uint16_t>(count);
}

// Called for each registry entry; entries without a definition are passed over.
void _collect_def(const registry_entry_t *entry, void *user) {
    auto *defs = static_cast<std::vector<multiblock_def_t *> *>(user);
    if (entry->definition) {
        defs->push_back(static_cast<multiblock_def_t *>(entry->definition));
    }
}

// Expands the keys of every registered pattern, in index order. Runs under g_mutex; the definitions are
// collected first so that the block registry and the tags are read without the pattern registry's mutex.
void _sets_rebuild(registry_t *registry) {
    std::vector<multiblock_def_t *> defs;
    try {
        registry_iterate(registry, _collect_def, &defs);
    } catch (...) {
        logger_log(LOG_ERROR, _TAG, "Out of memory rebuilding the block sets of the patterns");
        // The caller cleared the flag before calling, so it is set again to make the next match
        // retry.
        g_sets_dirty.store(1, std::memory_order_release);
        return;
    }
    for (multiblock_def_t *def : defs) {
        for (uint32_t k = 0; k < def->key_count; ++k) {
            // Changes registered definitions in place. Readers of block_set therefore need
            // g_mutex, and a reclaim read section alone would not protect them.
            _key_expand(def, &def->keys[k]);
        }
    }
}

// ---- matching

bool _block_set_has(const multiblock_key_t &key, uint16_t block) {
    // Relies on the ascending order that _key_expand leaves.
    return std::binary_search(key.block_set, key.block_set + key.block_set_count, block);
}

// Whether the probed cell satisfies the key.
bool _cell_accepts(const multiblock_key_t &key, const multiblock_probe_t &probe) {
    if (key.kind == MULTIBLOCK_KIND_EMPTY) {
        return probe.empty != 0;
    }
    // Beyond this line only keys that name blocks remain; the other kinds left accept whatever the
    // probe reports.
    if (key.kind != MULTIBLOCK_KIND_BLOCK) {
        return true;
    }
    // The count comes from the caller's probe, so it is capped to keep the loop below inside the
    // blocks array.
    const uint32_t count = std::min<uint32_t>(probe.block_count, MULTIBLOCK_PROBE_BLOCKS_MAX);
    // A key that names blocks needs at least one block in the cell, and the cell must also be full
    // unless the key says "any" fill.
    if (probe.empty || count == 0 || (key.fill && !probe.full)) {
        return false;
    }
    if (key.any_solid) {
        return probe.solid != 0;
    }
    if (key.block_set_count == 0) {
        return false;
    }
    // Every block in the cell has to be in the set, not just one: a cell with 3 and 9 fails
    // against the set 3, 7 because of the 9.
    for (uint32_t i = 0; i < count; ++i) {
        if (!_block_set_has(key, probe.blocks[i])) {
            return false;
        }
    }
    return true;
}

// Has three outcomes: success with the cell count; a mismatch, where count is the number of cells
// accepted before the failing one; or a full output buffer, where success and mismatch_set are
// both false and count is 0.
struct _test_result_t {
    bool success;
    uint32_t count;    // cells accepted (written on success)
    bool mismatch_set; // a failed cell was recorded in mismatch
    multiblock_mismatch_t mismatch;
};

// Tests one rotation of the pattern around the master cell. Without a probe every cell is accepted.
_test_result_t _rotation_test(const multiblock_def_t *def, uint8_t rotation, int32_t mx, int32_t my, int32_t mz,
                              multiblock_probe_fn probe_fn, void *user, multiblock_cell_t *out, uint32_t capacity) {
    _test_result_t result{};
    for (uint32_t i = 0; i < def->cell_count; ++i) {
        const multiblock_pattern_cell_t &cell = def->cells[i];
        const multiblock_key_t &key = def->keys[cell.key];
        // The caller already knows the master's position, so it is neither probed nor written to
        // out nor counted.
        if (key.kind == MULTIBLOCK_KIND_MASTER) {
            continue;
        }
        int32_t rx = 0;
        int32_t rz = 0;
        // Only x and z turn; dy is added unchanged because the rotations go around the vertical
        // axis.
        multiblock_rotate(rotation, cell.dx, cell.dz, &rx, &rz);
        const int32_t x = mx + rx;
        const int32_t y = my + cell.dy;
        const int32_t z = mz + rz;
        if (probe_fn) {
            multiblock_probe_t probe{};
            const bool readable = probe_fn(user, x, y, z, &probe);
            // A cell the probe cannot read fails like a wrong one, but the last field of the
            // mismatch records that it was unreadable.
            if (!readable || !_cell_accepts(key, probe)) {
                result.mismatch_set = true;
                result.mismatch = {def->id, x, y, z, key.kind, key.block, key.fill, static_cast<uint8_t>(!readable)};
                return result;
            }
        }
        // Checked after the probe, so a wrong cell is reported as a mismatch even when the buffer
        // is already full.
        if (result.count >= capacity) {
            result.count = 0;
            return result;
        }
        out[result.count++] = {x, y, z, key.kind};
    }
    result.success = true;
    return result;
}

// Filled while the registry is iterated and used after it. The pointers hold because
// multiblocks_match keeps g_mutex, and with it any rescan, locked out until it is done.
struct _candidates_t {
    const char *master;
    const multiblock_def_t *defs[MULTIBLOCK_CANDIDATES_MAX];
    uint32_t count;
};

void _collect_candidate(const registry_entry_t *entry, void *user) {
    auto *candidates = static_cast<_candidates_t *>(user);
    const auto *def = static_cast<const multiblock_def_t *>(entry->definition);
    // Both ids are interned, so comparing addresses is enough. Patterns beyond
    // MULTIBLOCK_CANDIDATES_MAX for one master are not tried.
    if (def && def->master == candidates->master && candidates->count < MULTIBLOCK_CANDIDATES_MAX) {
        candidates->defs[candidates->count++] = def;
    }
}

struct _master_find_t {
    const char *master;
    bool found;
};

void _master_find(const registry_entry_t *entry, void *user) {
    auto *find = static_cast<_master_find_t *>(user);
    const auto *def = static_cast<const multiblock_def_t *>(entry->definition);
    if (def && def->master == find->master) {
        find->found = true;
    }
}

// ---- rescans

void _rescan(void) {
    if (!g_mutex_ready.load(std::memory_order_acquire)) {
        return;
    }
    uint32_t key_count = 0;
    const char **keys = assets_json_keys_alloc(_FOLDER, &key_count);

    thread_mutex_lock(&g_mutex);
    // Loaded under the mutex, because shutdown may have cleared the pointer while this thread
    // waited for the lock.
    registry_t *registry = g_registry.load(std::memory_order_acquire);
    if (!registry) {
        thread_mutex_unlock(&g_mutex);
        mem_free(keys);
        return;
    }
    // Patterns that are neither registered nor kept before registry_sweep_end are dropped, which
    // is how a deleted file loses its pattern.
    registry_sweep_begin(registry);
    uint32_t registered = 0;
    for (const char *key : std::span(keys, key_count)) {
        multiblock_def_t *def = nullptr;
        {
            // The section covers one document at a time. It can end before the registration
            // because the definition holds copied values and interned strings, with nothing
            // pointing into the JSON.
            reclaim_read_scope_t read; // the document stays allocated while it is read
            const assets_json_doc_t *doc = assets_json_get(key);
            def = doc ? _def_parse(key, *doc) : nullptr;
        }
        if (!def) {
            logger_log(LOG_WARN, _TAG, "Failed to parse multiblock pattern '%s'", key);
            // A file that does not parse keeps its previous definition. The asset key itself
            // serves as the pattern id.
            registry_sweep_keep(registry, key);
            continue;
        }
        if (registry_register(registry, key, def) != REGISTRY_INDEX_INVALID) {
            ++registered;
        }
    }
    const uint32_t dropped = registry_sweep_end(registry);
    mem_free(keys);
    // The sets are left for the next match to build. Kept patterns are covered too, since their
    // tags may have changed although their own files did not parse.
    g_sets_dirty.store(1, std::memory_order_release);
    thread_mutex_unlock(&g_mutex);

    // Dispatched after unlocking, so that a listener can call the matching functions, which take
    // g_mutex.
    registry_ready_dispatch(registry);
    logger_log(LOG_DEBUG, _TAG, "Multiblock registry ready: %u pattern(s), %u dropped", registered, dropped);
}

void _assets_finished(const event_t *event, void *user) {
    (void)event;
    (void)user;
    _rescan();
}

} // namespace

bool multiblock_registry_init(registries_t *registries) {
    if (!registries || !registries->add) {
        return false;
    }
    if (g_registry.load(std::memory_order_acquire)) {
        return true;
    }
    // The mutex has its own flag because a failed registries->add below leaves it ready; a second
    // call to init then reuses it and does not initialise it again.
    if (!g_mutex_ready.load(std::memory_order_acquire)) {
        if (!thread_mutex_init(&g_mutex)) {
            logger_log(LOG_ERROR, _TAG, "Failed to initialize the multiblock mutex");
            return false;
        }
        g_mutex_ready.store(1, std::memory_order_release);
    }
    registry_t *registry = registries->add("multiblock", MULTIBLOCK_INDEX_SPACE, _def_destroy);
    if (!registry) {
        return false;
    }
    g_registry.store(registry, std::memory_order_release);

    // Added before the first rescan, so that a reload finishing in between is not lost; g_mutex
    // keeps the two rescans apart.
    g_assets_listener = registry_reload_listen(_assets_finished, _TAG, "patterns");
    _rescan();
    return true;
}

void multiblock_registry_shutdown(void) {
    registry_reload_unlisten(&g_assets_listener);
    if (!g_mutex_ready.load(std::memory_order_acquire)) {
        return;
    }
    // Waits for a match or rescan in progress before the registry pointer is cleared.
    thread_mutex_lock(&g_mutex);
    g_registry.store(nullptr, std::memory_order_release);
    g_sets_dirty.store(0, std::memory_order_release);
    thread_mutex_unlock(&g_mutex);
    g_mutex_ready.store(0, std::memory_order_release);
    thread_mutex_destroy(&g_mutex);
}

registry_t *multiblocks_registry_get(void) {
    return g_registry.load(std::memory_order_acquire);
}

// Turns an offset by quarter turns around the vertical axis. Only the low two bits count, so 5
// acts like 1. The offset (2, 1) becomes (-1, 2), (-2, -1) and (1, -2) for rotations 1, 2 and 3.
// Either output may be null.
void multiblock_rotate(uint8_t rotation, int32_t dx, int32_t dz, int32_t *out_x, int32_t *out_z) {
    int32_t x = dx;
    int32_t z = dz;
    switch (rotation & 3) {
    case 1:
        x = -dz;
        z = dx;
        break;
    case 2:
        x = -dx;
        z = -dz;
        break;
    case 3:
        x = dz;
        z = -dx;
        break;
    default:
        break;
    }
    if (out_x) {
        *out_x = x;
    }
    if (out_z) {
        *out_z = z;
    }
}

bool multiblocks_master_is(const char *block_id) {
    if (!block_id || !g_mutex_ready.load(std::memory_order_acquire)) {
        return false;
    }
    // The id is interned first because _master_find compares addresses with the interned master of
    // each pattern.
    _master_find_t find{intern_get(block_id), false};
    if (!find.master) {
        return false;
    }
    thread_mutex_lock(&g_mutex);
    registry_iterate(g_registry.load(std::memory_order_acquire), _master_find, &find);
    thread_mutex_unlock(&g_mutex);
    return find.found;
}

// Returns the number of cells of the first pattern that fits, without the master, or 0. out_cells
// doubles as working space for each attempt, so its contents mean nothing after a 0. The probe is
// called with g_mutex held.
uint32_t multiblocks_match(const char *master_block_id, int32_t x, int32_t y, int32_t z, multiblock_probe_fn probe,
                           void *user, const char **out_pattern, uint8_t *out_rotation, multiblock_cell_t *out_cells,
                           uint32_t capacity, multiblock_mismatch_t *mismatch) {
    if (mismatch) {
        *mismatch = {};
    }
    if (!master_block_id || !probe || !out_pattern || !out_rotation || !out_cells ||
        !g_mutex_ready.load(std::memory_order_acquire) || !g_registry.load(std::memory_order_acquire)) {
        return 0;
    }
    _candidates_t candidates{};
    candidates.master = intern_get(master_block_id);
    if (!candidates.master) {
        return 0;
    }

    thread_mutex_lock(&g_mutex);
    registry_t *registry = g_registry.load(std::memory_order_acquire);
    if (!registry) {
        thread_mutex_unlock(&g_mutex);
        return 0;
    }
    // The flag is taken before the rebuild starts, so that _sets_rebuild can raise it again on
    // failure without the request being lost.
    if (g_sets_dirty.exchange(0, std::memory_order_acq_rel)) {
        _sets_rebuild(registry);
    }
    registry_iterate(registry, _collect_candidate, &candidates);

    bool reported = false;
    uint32_t best = 0;
    for (uint32_t c = 0; c < candidates.count; ++c) {
        const multiblock_def_t *def = candidates.defs[c];
        // A pattern with rotations "none" is tested only as it was written.
        const uint8_t rotations = def->rotations ? 4 : 1;
        for (uint8_t rotation = 0; rotation < rotations; ++rotation) {
            const _test_result_t result = _rotation_test(def, rotation, x, y, z, probe, user, out_cells, capacity);
            // The first fit wins, by candidate order and then by the lowest rotation. A pattern
            // made of the master alone succeeds with 0 cells and is not reported as a match.
            if (result.success && result.count > 0) {
                *out_pattern = def->id;
                *out_rotation = rotation;
                thread_mutex_unlock(&g_mutex);
                return result.count;
            }
            // Keeps the attempt that got furthest, and the later one on a tie: after 4, 2 and 4
            // accepted cells the third is reported. An attempt that ran out of room has no
            // mismatch and is left out.
            if (!result.success && result.mismatch_set && mismatch && (!reported || result.count >= best)) {
                *mismatch = result.mismatch;
                best = result.count;
                reported = true;
            }
        }
    }
    thread_mutex_unlock(&g_mutex);
    return 0;
}

// Lists where the pattern's cells lie around a master, without looking at any block. The result is
// 0 for an unknown pattern and also when capacity is too small for all the cells, so a partial
// list is not reported as complete.
uint32_t multiblocks_cells_get(const char *pattern_id, uint8_t rotation, int32_t x, int32_t y, int32_t z,
                               multiblock_cell_t *out_cells, uint32_t capacity) {
    if (!pattern_id || !out_cells || !g_mutex_ready.load(std::memory_order_acquire)) {
        return 0;
    }
    thread_mutex_lock(&g_mutex);
    // The lookup happens under g_mutex, so no rescan can replace the definition while its cells
    // are read.
    const auto *def =
        static_cast<const multiblock_def_t *>(registry_def_get(g_registry.load(std::memory_order_acquire), pattern_id));
    const _test_result_t result =
        def ? _rotation_test(def, rotation, x, y, z, nullptr, nullptr, out_cells, capacity) : _test_result_t{};
    thread_mutex_unlock(&g_mutex);
    return result.success ? result.count : 0;
}

// Opens the section in which multiblocks_def_get_locked may be used. Each call needs a matching
// multiblocks_unlock, and until then rescans and matches on other threads wait.
void multiblocks_lock(void) {
    if (g_mutex_ready.load(std::memory_order_acquire)) {
        thread_mutex_lock(&g_mutex);
    }
}

void multiblocks_unlock(void) {
    if (g_mutex_ready.load(std::memory_order_acquire)) {
        thread_mutex_unlock(&g_mutex);
    }
}

// Takes no lock itself: call it between multiblocks_lock and multiblocks_unlock and drop the
// pointer before unlocking, since a rescan may then replace the definition and a match may rebuild
// its block sets.
const multiblock_def_t *multiblocks_def_get_locked(const char *pattern_id) {
    if (!pattern_id) {
        return nullptr;
    }
    return static_cast<const multiblock_def_t *>(
        registry_def_get(g_registry.load(std::memory_order_acquire), pattern_id));
}
