// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/registry_sync_fuzz.
//
// Feeds arbitrary bytes to the REGISTRY_SYNC body reader of the registries set, against a client set
// with a few registries and definitions of its own. A refused body must leave the set as it was; an
// accepted one must leave every entry reachable by id and by index. After an accepted body the set is
// put back as it was by its own body (the numbering) and its own definitions; only when that does not
// give the set back whole (the own body or a definition did not come back), once bodies have added more
// than 256 registries, and every 1024 put-backs, is the set rebuilt: starting the registries
// creates every built-in kind with its full index space, and doing that for each accepted body made the
// driver run at a few dozen inputs per second. A registry a body added cannot be taken away again; until
// the next rebuild the set keeps it, and the set as the put-back leaves it is what the next refused body
// must leave alone.
#include "content/registries.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int g_definitions[8]; // the definitions only need distinct addresses
char g_log_folder[] = "/tmp/registry-sync-fuzz-XXXXXX";
std::vector<uint8_t> g_own_body; // the populated set's own REGISTRY_SYNC body
uint32_t g_put_backs = 0;
constexpr uint32_t _REBUILD_EVERY = 1024;
size_t g_built_registries = 0; // registries of the set just after a rebuild
// Registries bodies may add before the set is rebuilt: each added one is walked by every later check (a few
// steps for a registry with a few entries), while a rebuild frees and makes again the 512 KiB definition array
// of every registry, which under AddressSanitizer is a mapping and an unmapping each; with 32 the rebuilds took
// more than a third of the driver's time.
constexpr size_t _ADDED_REGISTRIES_MAX = 256;

// The driver's own entries, registered again after a put-back (a known id keeps its index).
struct _own_entry_t {
    const char *registry;
    const char *id;
    int *definition;
};
const _own_entry_t _OWN[] = {
    {"test_block", "base:void", &g_definitions[0]}, {"test_block", "base:stone", &g_definitions[1]},
    {"test_block", "base:dirt", &g_definitions[2]}, {"test_shape", "base:cube", &g_definitions[3]},
    {"test_shape", "base:slab", &g_definitions[4]}, {"test_item", "base:stick", &g_definitions[5]},
};

void _destroy(void *) {}

// Kinds of its own: the set starts the built-in kinds (with their own destroy callbacks) itself.
void _populate() {
    registries_t *set = registries_init();
    if (!set) {
        abort();
    }
    registry_index0_reserve(set->add("test_block", 1024, _destroy), "base:void");
    set->add("test_shape", 256, _destroy);
    set->add("test_item", 1024, _destroy);
    for (const _own_entry_t &entry : _OWN) {
        registry_register(set->get(entry.registry), entry.id, entry.definition);
    }
    g_own_body.assign(1 << 20, 0);
    net_buffer_t writer;
    net_buffer_write_init(&writer, g_own_body.data(), g_own_body.size());
    if (!set->serialize(&writer)) {
        abort();
    }
    g_own_body.resize(writer.position);
}

// What a refused body must leave as it was: the set's registries with their counts, and every entry's
// index, definition and reverse lookups. Taken once per rebuild of the set and checked per input in
// time proportional to the entries; describing the 65,536-slot registries as text for every input made
// the driver run at a few inputs per second.
struct _entry_record_t {
    std::string id;
    uint32_t index;
    void *definition;
};

struct _registry_record_t {
    registry_t *registry;
    std::string type_name;
    uint32_t count;
    uint32_t slots;
    std::vector<_entry_record_t> entries;
};

std::vector<_registry_record_t> g_snapshot;

void _snapshot_registry(registry_t *registry, void *user) {
    auto *snapshot = static_cast<std::vector<_registry_record_t> *>(user);
    snapshot->push_back(
        {registry, registry_type_name(registry), registry_count(registry), registry_slot_count(registry), {}});
    registry_iterate(
        registry,
        [](const registry_entry_t *entry, void *user) {
            static_cast<std::vector<_entry_record_t> *>(user)->push_back({entry->id, entry->index, entry->definition});
        },
        &snapshot->back().entries);
}

void _snapshot_take() {
    g_snapshot.clear();
    registries_instance_get()->iterate(_snapshot_registry, &g_snapshot);
}

struct _compare_t {
    size_t at = 0;
    bool same = true;
};

void _compare_registry(registry_t *registry, void *user) {
    auto *compare = static_cast<_compare_t *>(user);
    if (compare->at >= g_snapshot.size()) {
        compare->same = false;
        return;
    }
    const _registry_record_t &record = g_snapshot[compare->at++];
    if (record.registry != registry || record.type_name != registry_type_name(registry) ||
        record.count != registry_count(registry) || record.slots != registry_slot_count(registry)) {
        compare->same = false;
        return;
    }
    for (const _entry_record_t &entry : record.entries) {
        const registry_entry_t *by_index = registry_entry_by_index(registry, entry.index);
        if (registry_index_get(registry, entry.id.c_str()) != entry.index || !by_index || entry.id != by_index->id ||
            by_index->definition != entry.definition ||
            registry_def_by_index(registry, entry.index) != entry.definition) {
            compare->same = false;
            return;
        }
    }
}

bool _unchanged() {
    _compare_t compare;
    registries_instance_get()->iterate(_compare_registry, &compare);
    return compare.same && compare.at == g_snapshot.size();
}

// Every entry is reachable by its id and by its index, and the count matches the entries. (The walk
// holds the registry's lock, so the lookups come after it.)
void _check_consistent(registry_t *registry, void *) {
    std::vector<_entry_record_t> entries;
    registry_iterate(
        registry,
        [](const registry_entry_t *entry, void *user) {
            static_cast<std::vector<_entry_record_t> *>(user)->push_back({entry->id, entry->index, entry->definition});
        },
        &entries);
    if (entries.size() != registry_count(registry)) {
        abort();
    }
    for (const _entry_record_t &entry : entries) {
        const registry_entry_t *by_index = registry_entry_by_index(registry, entry.index);
        if (registry_index_get(registry, entry.id.c_str()) != entry.index || !by_index || entry.id != by_index->id ||
            registry_def_by_index(registry, entry.index) != entry.definition) {
            abort();
        }
    }
}

// Seeds: REGISTRY_SYNC bodies the set writes itself: of the populated set, and of a set renumbered by a
// server that knows more entries and kinds.
void _seeds_write(const char *folder) {
    std::vector<uint8_t> body(1 << 20);
    net_buffer_t writer;
    net_buffer_write_init(&writer, body.data(), body.size());
    if (!registries_instance_get()->serialize(&writer)) {
        abort();
    }
    fuzz_seed_write(folder, "populated", body.data(), writer.position);

    registries_t *set = registries_instance_get();
    registry_t *block = set->get("test_block");
    registry_register(block, "base:sand", &g_definitions[6]);
    registry_unregister(block, "base:dirt");
    registry_t *fluid = set->add("test_fluid", 64, _destroy);
    registry_register(fluid, "base:water", &g_definitions[7]);
    net_buffer_write_init(&writer, body.data(), body.size());
    if (!set->serialize(&writer)) {
        abort();
    }
    fuzz_seed_write(folder, "renumbered", body.data(), writer.position);
}

void _rebuild() {
    registries_shutdown(nullptr);
    _populate();
    _snapshot_take();
    g_built_registries = g_snapshot.size();
}

// Gives the set back as the snapshot has it: the own body renumbers every registry, the own definitions
// follow their ids. A rebuild when that is not the whole set again.
void _put_back() {
    bool whole = ++g_put_backs % _REBUILD_EVERY != 0;
    if (whole) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, g_own_body.data(), g_own_body.size());
        whole = registries_instance_get()->deserialize(&reader);
    }
    for (size_t i = 0; whole && i < sizeof(_OWN) / sizeof(_OWN[0]); ++i) {
        registry_t *registry = registries_instance_get()->get(_OWN[i].registry);
        if (registry && registry_def_get(registry, _OWN[i].id) != _OWN[i].definition) {
            registry_register(registry, _OWN[i].id, _OWN[i].definition);
        }
        whole = registry && registry_def_get(registry, _OWN[i].id) == _OWN[i].definition;
    }
    if (whole && _unchanged()) {
        return;
    }
    if (whole) {
        _snapshot_take();
        if (g_snapshot.size() <= g_built_registries + _ADDED_REGISTRIES_MAX) {
            return;
        }
    }
    _rebuild();
}

} // namespace

// AddressSanitizer keeps freed memory aside (256 MB by default) so that a late use of it is caught; a body that brings
// registries or high indices allocates and frees tables of up to 512 KiB, and cycling through that much memory handed
// nearly every allocation fresh pages to fault in (a quarter of an input's time and more). 64 MB still holds what many
// inputs freed, far more than an input's own memory.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=64";
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // An accepted body allocates what the next put-back or rebuild frees, so nearly every accepted input would be
    // run a second time for the leak check. Leaks still show at exit, when the registries have stopped.
    fuzz_leak_check_per_input_off(argc, argv);
    if (!intern_init() || !mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz")) {
        abort();
    }
    _populate();
    _snapshot_take();
    g_built_registries = g_snapshot.size();
    // Everything is released at exit, so the leak check sees only real leaks.
    atexit([] {
        g_snapshot.clear();
        registries_shutdown(nullptr);
        logger_shutdown();
        intern_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    net_buffer_t buffer;
    net_buffer_read_init(&buffer, data, size);
    if (registries_instance_get()->deserialize(&buffer)) {
        registries_instance_get()->iterate(_check_consistent, nullptr);
        // A body that changed nothing leaves the set for the next input as it is.
        if (!_unchanged()) {
            _put_back();
        }
    } else if (!_unchanged()) {
        fprintf(stderr, "a refused body changed the registries\n");
        abort();
    }
    return 0;
}
