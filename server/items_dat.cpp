/*
 * Converts dropped item stacks to and from the bytes of items.dat. The reader decodes one record
 * at a time, brings its fields into range, turns its text id into an item index through the
 * resolve callback and hands the stack to add, so it builds no list of its own. The writer goes
 * the other way in two passes over the stacks: one to size the buffer, one to fill it. Both must
 * keep the same field order, since the records carry no tags.
 */
#include "server/items_dat.h"

#include "engine/net/buffer.h"
#include "engine/platform/mem.h"

#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t _ITEM_ID_MAX = 128;
// u8 version and u32 count; a record is 32 bytes beside its id's bytes.
constexpr uint64_t _HEADER_BYTES = 5;
// Three i32 and three floats take 24 bytes, face and orientation 2, the count 4 and the id's u16
// length 2. A change to the record's fields must change this sum too.
constexpr uint64_t _RECORD_BYTES = 32;

// A position inside the cell from a file: a finite number in 0..1, else the fallback.
float _offset_read(float value, float fallback) {
    // Tested before the clamp because both comparisons below are false for a NaN, which would pass
    // through unchanged.
    if (!std::isfinite(value)) {
        return fallback;
    }
    return value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
}

} // namespace

void items_dat_read(const uint8_t *bytes, uint64_t size, items_resolve_fn resolve, void *resolve_user,
                    bool (*add)(const dropped_item_t *stack, void *user), void *user, items_read_stats_t *stats) {
    items_read_stats_t local = {};
    items_read_stats_t &out = stats ? *stats : local;
    out = items_read_stats_t{};
    net_buffer_t reader;
    net_buffer_read_init(&reader, bytes, bytes ? size : 0);
    uint8_t version = net_buffer_read_u8(&reader);
    uint32_t declared = net_buffer_read_u32(&reader);
    if (!net_buffer_ok(&reader) || version != ITEMS_DAT_VERSION) {
        out.bad_header = 1;
        return;
    }
    out.declared = declared;
    for (uint32_t n = 0; n < declared; ++n) {
        // The declared count is only an upper limit: with 10 declared and bytes for 3, the fourth
        // turn ends here.
        if (net_buffer_remaining_get(&reader) == 0) {
            out.truncated = 1;
            break;
        }
        dropped_item_t stack = {};
        stack.x = net_buffer_read_i32(&reader);
        stack.y = net_buffer_read_i32(&reader);
        stack.z = net_buffer_read_i32(&reader);
        float ox = net_buffer_read_float(&reader);
        float oy = net_buffer_read_float(&reader);
        float oz = net_buffer_read_float(&reader);
        stack.ox = _offset_read(ox, 0.5f);
        stack.oy = _offset_read(oy, 0.0f);
        stack.oz = _offset_read(oz, 0.5f);
        // Compared as bits, so that a NaN brought to its fallback counts too.
        bool repaired = memcmp(&ox, &stack.ox, sizeof(ox)) != 0 || memcmp(&oy, &stack.oy, sizeof(oy)) != 0 ||
                        memcmp(&oz, &stack.oz, sizeof(oz)) != 0;
        stack.face = net_buffer_read_u8(&reader);
        stack.orientation = net_buffer_read_u8(&reader);
        stack.count = net_buffer_read_u32(&reader);
        char id[_ITEM_ID_MAX];
        net_buffer_read_string(&reader, id, sizeof(id));
        // One check covers all the reads above, so nothing from a partly read record reaches
        // resolve or add.
        if (!net_buffer_ok(&reader)) {
            out.truncated = 1;
            break;
        }
        if (stack.orientation >= 24) {
            stack.orientation = 0;
            repaired = true;
        }
        stack.item = resolve ? resolve(id, resolve_user) : 0;
        if (stack.item == 0 || stack.count == 0) {
            ++out.unknown;
            continue;
        }
        // A refused stack is not counted as loaded, and stopping here leaves truncated at 0.
        if (!add || !add(&stack, user)) {
            break;
        }
        ++out.loaded;
        out.repaired += repaired ? 1u : 0u;
    }
}

bool items_dat_write(const dropped_item_t *stacks, uint64_t count, items_name_fn name, void *name_user, uint8_t **out,
                     uint64_t *size) {
    uint64_t bytes_needed = _HEADER_BYTES;
    // The name callback must give the same ids in both passes. One stack with a 10-byte id needs 5
    // + 32 + 10 = 47 bytes.
    for (uint64_t i = 0; i < count; ++i) {
        const char *id = name ? name(stacks[i].item, name_user) : nullptr;
        if (id) {
            bytes_needed += strlen(id) + _RECORD_BYTES;
        }
    }
    uint8_t *bytes = static_cast<uint8_t *>(mem_alloc(bytes_needed));
    if (!bytes) {
        return false;
    }
    net_buffer_t writer;
    net_buffer_write_init(&writer, bytes, bytes_needed);
    net_buffer_write_u8(&writer, ITEMS_DAT_VERSION);
    // Holds the place of the record count, which is known only after stacks without a name are
    // left out.
    net_buffer_write_u32(&writer, 0);
    uint32_t written = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const dropped_item_t &stack = stacks[i];
        const char *id = name ? name(stack.item, name_user) : nullptr;
        if (!id) {
            continue;
        }
        net_buffer_write_i32(&writer, stack.x);
        net_buffer_write_i32(&writer, stack.y);
        net_buffer_write_i32(&writer, stack.z);
        net_buffer_write_float(&writer, stack.ox);
        net_buffer_write_float(&writer, stack.oy);
        net_buffer_write_float(&writer, stack.oz);
        net_buffer_write_u8(&writer, stack.face);
        net_buffer_write_u8(&writer, stack.orientation);
        net_buffer_write_u32(&writer, stack.count);
        net_buffer_write_string(&writer, id);
        ++written;
    }
    if (!net_buffer_ok(&writer)) {
        mem_free(bytes);
        return false;
    }
    // Taken before the writer is set up again below, which would lose the end position.
    uint64_t length = writer.position;
    // Reopens just the four count bytes behind the version byte.
    net_buffer_write_init(&writer, bytes + 1, 4);
    net_buffer_write_u32(&writer, written);
    *out = bytes;
    *size = length;
    return true;
}
