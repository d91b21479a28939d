// The dropped-items file "items.dat" of a dimension folder, as bytes: its reader and its writer. The world
// service reads the file at start-up and writes it through a temporary file (server/save_file.h); the reader
// takes outside bytes and never trusts them.
//
// Layout, little-endian: u8 version (2; a file with another first byte is not read); u32 record count; then per
// record i32 x, y, z; f32 ox, oy, oz; u8 face; u8 orientation; u32 count; the item id as a u16 length and its
// bytes. Stateless; any thread.
#pragma once

#include "server/world_service.h"

#include <cstdint>

// The version byte of items.dat.
constexpr uint8_t ITEMS_DAT_VERSION = 2;

// What the reader found.
struct items_read_stats_t {
    uint32_t declared;  // the record count the file gives
    uint32_t loaded;    // records kept
    uint32_t unknown;   // records of an unknown item, or of count 0
    uint32_t repaired;  // records kept with an offset or orientation out of range brought into it
    uint8_t truncated;  // the file ended inside a record, or before the declared count
    uint8_t bad_header; // not an items file of this version (nothing read)
};
// Maps an item id to its index (0: unknown).
typedef uint16_t (*items_resolve_fn)(const char *item_id, void *user);
// The id of an item index, or null to leave its stacks out.
typedef const char *(*items_name_fn)(uint16_t item, void *user);

// Reads items.dat bytes: calls add for every record kept (the stack's id is left 0), stops at the end of the
// bytes, at the declared count or when add returns false. Ids longer than 127 bytes are cut. Never reads out of
// bounds; offsets that are not finite numbers in 0..1 are brought into that range (0.5 across, 0 up when not
// finite), orientations of 24 and above become 0 (such records count as repaired), records of unknown items or
// of count 0 are skipped.
void items_dat_read(const uint8_t *bytes, uint64_t size, items_resolve_fn resolve, void *resolve_user,
                    bool (*add)(const dropped_item_t *stack, void *user), void *user, items_read_stats_t *stats);
// Writes the stacks as an items.dat file into a new buffer (mem_free); false when memory runs out or an id
// does not fit the format.
bool items_dat_write(const dropped_item_t *stacks, uint64_t count, items_name_fn name, void *name_user, uint8_t **out,
                     uint64_t *size);
