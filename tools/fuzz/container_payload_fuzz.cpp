// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/container_payload_fuzz.
//
// Feeds arbitrary bytes to the payload reader of "base:container", as a chunk file or a chunk packet hands
// them over. An accepted payload must hold 1..64 slots and must write back to bytes that read back to the
// same slots; the view and the spill of it must work.
#include "content/block_entities.h"
#include "content/registries.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// mkdtemp replaces the X's in place, so this has to be a writable array. It is global because the
// exit handler, which captures nothing, removes the folder by this name.
char g_log_folder[] = "/tmp/container-payload-fuzz-XXXXXX";
const block_entity_type_t *g_container = nullptr;

// The slot counts are compared first, so the loop stays within the slots of both containers.
bool _same_slots(const block_container_t *a, const block_container_t *b) {
    if (a->slot_count != b->slot_count) {
        return false;
    }
    for (uint16_t i = 0; i < a->slot_count; ++i) {
        if (a->slots[i].item_id != b->slots[i].item_id || a->slots[i].count != b->slots[i].count) {
            return false;
        }
    }
    return true;
}

// Seeds: payloads the container type writes itself, made from its JSON configuration and its view.
void _seeds_write(const char *folder) {
    const char *configurations[] = {
        "{}",
        "{\"slots\": 1}",
        "{\"slots\": 9}",
        "{\"slots\": 64}",
    };
    int n = 0;
    for (const char *configuration : configurations) {
        void *instance = block_entity_instance_create(g_container, configuration);
        if (!instance) {
            continue;
        }
        // n counts the instances created, so this is the nine-slot container as long as no earlier
        // configuration was refused. It gets 12 sticks, a null entry and 64 stones. The JSON is
        // spelled out twice, once for its length, and both copies have to change together.
        if (n == 2) {
            block_entity_apply_json(g_container, instance,
                                    "{\"slots\": [{\"item\": \"base:stick\", \"count\": 12}, null, "
                                    "{\"item\": \"base:stone\", \"count\": 64}]}",
                                    strlen("{\"slots\": [{\"item\": \"base:stick\", \"count\": 12}, null, "
                                           "{\"item\": \"base:stone\", \"count\": 64}]}"));
        }
        std::vector<uint8_t> storage(2 + BLOCK_CONTAINER_SLOTS_MAX * (2 + 127 + 4));
        net_buffer_t writer;
        net_buffer_write_init(&writer, storage.data(), storage.size());
        if (g_container->ops.serialize(g_container, instance, &writer)) {
            // Only the first writer.position bytes are payload; the rest of the storage is unused
            // room.
            fuzz_seed_write(folder, "container_" + std::to_string(n), storage.data(), writer.position);
        }
        g_container->ops.destroy(g_container, instance);
        ++n;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Started in this order and stopped in reverse by the exit handler, which removes the log
    // folder last, once the logger is down.
    if (!intern_init() || !mkdtemp(g_log_folder) || !logger_init(g_log_folder, LOG_FATAL, false, "fuzz") ||
        !registries_init()) {
        abort();
    }
    g_container = block_entity_type_by_id(block_entity_type_index("base:container"));
    if (!g_container) {
        abort();
    }
    atexit([] {
        registries_shutdown(nullptr);
        logger_shutdown();
        intern_shutdown();
        std::error_code ignored;
        std::filesystem::remove_all(g_log_folder, ignored);
    });
    // Seed mode comes this late because the seeds are made with g_container, which needs the
    // registries. The exit handler is already set, so exit(0) also stops everything.
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, data, size);
    auto *container = static_cast<block_container_t *>(g_container->ops.deserialize(g_container, &reader));
    // A refused payload is an ordinary outcome; the checks below apply to accepted ones.
    if (!container) {
        return 0;
    }
    if (container->slot_count < 1 || container->slot_count > BLOCK_CONTAINER_SLOTS_MAX) {
        abort();
    }
    // With 64 slots this is 2 + 64 * 133 = 8514 bytes. It has to hold the largest payload, since a
    // failed write aborts below.
    std::vector<uint8_t> storage(2 + BLOCK_CONTAINER_SLOTS_MAX * (2 + 127 + 4));
    net_buffer_t writer;
    net_buffer_write_init(&writer, storage.data(), storage.size());
    if (!g_container->ops.serialize(g_container, container, &writer)) {
        abort();
    }
    // The reader ends at writer.position, so the second read cannot draw on the unused zeros
    // behind the payload.
    net_buffer_read_init(&reader, storage.data(), writer.position);
    auto *again = static_cast<block_container_t *>(g_container->ops.deserialize(g_container, &reader));
    if (!again || !_same_slots(container, again)) {
        fprintf(stderr, "a written payload did not read back to the same slots\n");
        abort();
    }
    size_t length = 0;
    // The length reported has to equal strlen, which also rules out a NUL inside the text. The
    // view belongs to the caller and is released with mem_free.
    char *view = block_entity_view_json_alloc(g_container, container, nullptr, &length);
    if (!view || strlen(view) != length) {
        abort();
    }
    mem_free(view);
    // The spill may report only real stacks: a null item or a count of 0 aborts. It runs before
    // the destroy calls because it still reads the container.
    g_container->ops.spill(
        g_container, container,
        [](const char *item, uint32_t count, void *) {
            if (!item || count == 0) {
                abort();
            }
        },
        nullptr);
    // Both instances came from deserialize and are owned here; without these calls every accepted
    // input would leave two behind.
    g_container->ops.destroy(g_container, again);
    g_container->ops.destroy(g_container, container);
    return 0;
}
