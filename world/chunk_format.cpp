// Chunk format 14: the writer, the reader and the size bound. The reader takes untrusted bytes (network and save
// files): every count and length is bounded by the bytes that remain and by the chunk's size before it sizes an
// allocation, and whatever does not fit rejects the whole chunk with a warning.
#include "world/chunk_internal.h"

#include "content/block_entities.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Bytes of one dynamics record, of a gas record without entries, of one gas entry and of the smallest
// block-entity entry (cell, empty type id, awake, empty pattern id, payload size).
constexpr uint64_t DYNAMICS_RECORD_BYTES = 25;
// Four bytes of cell index, one of entry count and one of flags. A record with two entries takes 6
// + 2 * 5 = 16 bytes.
constexpr uint64_t GAS_RECORD_MIN_BYTES = 6;
// Block and amount as 16-bit values, then one byte of phase.
constexpr uint64_t GAS_ENTRY_BYTES = 5;
// The cell (4), awake flag (1) and payload size (4) make nine bytes, and the two empty strings
// take the other four. The pattern fields are not counted because an entry without a pattern does
// not store them.
constexpr uint64_t ENTITY_MIN_BYTES = 13;
// An eight-byte word and a strata count of one byte. Each stratum adds four more, so an entry with
// two strata takes 17 bytes.
constexpr uint64_t PALETTE_ENTRY_MIN_BYTES = 9;
// Ids whose length reaches this size are refused by the reader, so the longest accepted id has 127
// characters.
constexpr uint32_t ID_BUFFER = 128;

} // namespace

// ---- writer --------------------------------------------------------------------------------------------------------
//
// Each part is sized first, claimed from the writer in one piece and filled with plain little-endian stores.

static inline uint32_t _strata_written(const cell_desc_t &desc) {
    // Both the sizing pass and the fill pass in _write_palette use this clamp. If they disagreed,
    // the fill would run past the claimed bytes or leave some of them unwritten.
    return desc.strata_count < CELL_STRATA_MAX ? desc.strata_count : CELL_STRATA_MAX;
}

static inline uint32_t _gas_entries_written(const cell_gas_t &gas) {
    // The same clamp for gas entries, shared by the two passes of _write_gases for the same
    // reason.
    return gas.count < CELL_GAS_ENTRY_MAX ? gas.count : CELL_GAS_ENTRY_MAX;
}

// Version, palette count and the palette entries with their strata.
static bool _write_palette(const chunk_t *chunk, net_buffer_t *writer) {
    // The version byte and the 16-bit palette count.
    uint64_t size = 3;
    for (uint32_t i = 0; i < chunk->palette_count; ++i) {
        size += PALETTE_ENTRY_MIN_BYTES + 4ull * _strata_written(chunk->palette[i]);
    }
    // The stores below are not checked one by one, so the size summed above must equal what the
    // loop writes. Changing the layout of an entry means changing both loops and _read_palette.
    uint8_t *out = net_buffer_write_claim(writer, size);
    if (out == nullptr) {
        return false;
    }
    out[0] = CHUNK_FORMAT_VERSION;
    net_buffer_store_u16(out + 1, chunk->palette_count);
    out += 3;
    for (uint32_t i = 0; i < chunk->palette_count; ++i) {
        const cell_desc_t &desc = chunk->palette[i];
        uint32_t strata = _strata_written(desc);
        net_buffer_store_u64(out, desc.word);
        // The clamped count goes out, not strata_count, because the reader steps over four bytes
        // for each stratum announced here.
        out[8] = static_cast<uint8_t>(strata);
        out += PALETTE_ENTRY_MIN_BYTES;
        for (uint32_t k = 0; k < strata; ++k) {
            net_buffer_store_u16(out, desc.strata[k].block);
            out[2] = desc.strata[k].top;
            out[3] = desc.strata[k].phase;
            out += 4;
        }
    }
    return true;
}

// The uniform flag and, with a cell index, its header and the packed index, packed straight into the writer.
static bool _write_index(const chunk_t *chunk, net_buffer_t *writer) {
    // A null cell index marks a uniform chunk: the flag 1 is the whole section, and the reader
    // leaves cell_index null in return.
    if (chunk->cell_index == nullptr) {
        net_buffer_write_u8(writer, 1);
        return net_buffer_ok(writer);
    }
    // The width follows from the palette alone. Five entries do not fit in 2 bits (4 values), so
    // they take 3 bits, and the packed index is 3 * 32768 = 98304 bytes.
    uint32_t bits = chunk_index_bits(chunk->palette_count);
    uint32_t bytes = bits * (CHUNK_CELL_COUNT / 8);
    // The six header bytes are the flag, the width and the 32-bit byte count.
    uint8_t *out = net_buffer_write_claim(writer, 6ull + bytes);
    if (out == nullptr) {
        return false;
    }
    out[0] = 0;
    out[1] = static_cast<uint8_t>(bits);
    net_buffer_store_u32(out + 2, bytes);
    // Fills exactly the bytes claimed after the header. Cell values that are not below the palette
    // count are written as entry 0, so they do not reach the stream.
    chunk_index_pack(chunk->cell_index, chunk->palette_count, bits, out + 6);
    return true;
}

static bool _write_dynamics(const chunk_t *chunk, net_buffer_t *writer) {
    // The record size is a 64-bit constant, so the product cannot wrap at 32 bits. Without records
    // this still claims four bytes, since the count is always part of the format.
    uint8_t *out = net_buffer_write_claim(writer, 4 + DYNAMICS_RECORD_BYTES * chunk->dynamics_count);
    if (out == nullptr) {
        return false;
    }
    net_buffer_store_u32(out, chunk->dynamics_count);
    out += 4;
    for (uint32_t i = 0; i < chunk->dynamics_count; ++i) {
        const cell_dynamics_t &d = chunk->dynamics[i];
        net_buffer_store_u32(out, d.cell_index);
        // Floats travel as their bit patterns, so the value read back is bit for bit the one
        // written, whatever the byte order of the host.
        net_buffer_store_u32(out + 4, std::bit_cast<uint32_t>(d.temperature_delta));
        net_buffer_store_u32(out + 8, std::bit_cast<uint32_t>(d.second_thermal));
        net_buffer_store_u32(out + 12, std::bit_cast<uint32_t>(d.latent_heat));
        // This single byte puts the fields after it on odd offsets (17, 21, 23), which
        // _read_dynamics repeats by hand. The glow_sent and fall_state fields are not stored; the
        // reader starts them at zero.
        out[16] = d.tiers;
        net_buffer_store_u32(out + 17, std::bit_cast<uint32_t>(d.burn_time));
        net_buffer_store_u16(out + 21, d.burning_block);
        net_buffer_store_u16(out + 23, d.wet_block);
        out += DYNAMICS_RECORD_BYTES;
    }
    return true;
}

static bool _write_gases(const chunk_t *chunk, net_buffer_t *writer) {
    uint64_t size = 4;
    for (uint32_t i = 0; i < chunk->gas_count; ++i) {
        // Records vary in length, so the total has to be summed before the single claim.
        size += GAS_RECORD_MIN_BYTES + GAS_ENTRY_BYTES * _gas_entries_written(chunk->gases[i]);
    }
    uint8_t *out = net_buffer_write_claim(writer, size);
    if (out == nullptr) {
        return false;
    }
    net_buffer_store_u32(out, chunk->gas_count);
    out += 4;
    for (uint32_t i = 0; i < chunk->gas_count; ++i) {
        const cell_gas_t &g = chunk->gases[i];
        uint32_t count = _gas_entries_written(g);
        net_buffer_store_u32(out, g.cell_index);
        // The clamped count again: the reader uses it to find the start of the next record.
        out[4] = static_cast<uint8_t>(count);
        out[5] = g.flags;
        out += GAS_RECORD_MIN_BYTES;
        for (uint32_t e = 0; e < count; ++e) {
            net_buffer_store_u16(out, g.entries[e].block);
            net_buffer_store_u16(out + 2, g.entries[e].amount);
            out[4] = g.entries[e].phase;
            out += GAS_ENTRY_BYTES;
        }
    }
    return true;
}

// Writes the sections in the fixed order in which chunk_deserialize_alloc reads them; no section
// carries a tag, so the order is part of the format. A false result can leave the earlier sections
// in the writer, so the output is only usable when this returns true.
bool chunk_serialize(const chunk_t *chunk, net_buffer_t *writer) {
    if (chunk == nullptr || writer == nullptr) {
        return false;
    }
    // Records go out in cell order: a live chunk's arrays are put in order first (see chunk_internal.h).
    chunk_side_ordered(chunk);
    if (!_write_palette(chunk, writer) || !_write_index(chunk, writer) || !_write_dynamics(chunk, writer) ||
        !_write_gases(chunk, writer)) {
        return false;
    }
    // The blob stands for the current entities only while its counter equals the chunk's. Once
    // they differ it is stale, and the entities are encoded from the array instead.
    if (chunk->entity_blob != nullptr && chunk->entity_blob_counter == chunk->entity_counter) {
        // The length prefix lies outside the blob; the blob itself starts with the entity count,
        // as the reader expects.
        net_buffer_write_u32(writer, chunk->entity_blob_size);
        net_buffer_write_bytes(writer, chunk->entity_blob, chunk->entity_blob_size);
    } else if (chunk->entity_count > 0) {
        _chunk_entities_write_array(chunk, writer);
    } else {
        // A zero length means no section at all, so not even an entity count follows.
        net_buffer_write_u32(writer, 0);
    }
    // The entity writes above are not tested one by one; this reports a failure in any of them.
    return net_buffer_ok(writer);
}

// Adds up the largest size each part can take without walking the strata or gas entries. It is
// therefore usually above the real size: a uniform chunk with one bare palette entry and no
// records takes 25 bytes, while the terms here give 69 + 8 + 8 = 85.
uint64_t chunk_serialized_bound(const chunk_t *chunk) {
    if (chunk == nullptr) {
        return 0;
    }
    // A palette entry with all fifteen strata: 9 + 15 * 4 = 69 bytes.
    uint64_t bound = 69ull * chunk->palette_count;
    // These constants and the 8 on the next line together cover the fixed fields. With an index
    // that is 3 bytes of version and palette count, 6 of index header and three 32-bit counts or
    // lengths, 21 = 13 + 8. A uniform chunk has one flag byte in place of the header, 16 = 8 + 8.
    bound += chunk->cell_index != nullptr ? 13ull + 32768ull * chunk_index_bits(chunk->palette_count) : 8ull;
    // A gas record with all eight entries takes 6 + 8 * 5 = 46 bytes.
    bound += 25ull * chunk->dynamics_count + 46ull * chunk->gas_count + 8ull;
    if (chunk->entity_blob_counter == chunk->entity_counter) {
        bound += chunk->entity_blob_size;
    } else {
        bound += _chunk_entities_encoded_size(chunk);
    }
    return bound;
}

// ---- reader --------------------------------------------------------------------------------------------------------

// Logs why the chunk is refused, frees what was built and gives null.
static chunk_t *_reject(chunk_t *chunk, const chunk_pos_t &pos, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

static chunk_t *_reject(chunk_t *chunk, const chunk_pos_t &pos, const char *fmt, ...) {
    // Longer reasons are cut to 255 characters by vsnprintf, which still terminates them.
    char reason[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(reason, sizeof(reason), fmt, args);
    va_end(args);
    logger_log(LOG_WARN, "Chunk", "Chunk (%d,%d,%d) rejected: %s", pos.x, pos.y, pos.z, reason);
    // Callers that fail before the chunk exists pass null here. After this call the chunk pointer
    // is dead, so callers return the null result directly.
    chunk_destroy(chunk);
    return nullptr;
}

// Reads count palette entries into the chunk's palette, sized to exactly count. False only when out of memory; a
// truncated palette leaves the reader failed.
static bool _read_palette(chunk_t *chunk, net_buffer_t *reader, uint32_t count) {
    // The chunk's field is replaced only after success, so on failure the chunk still refers to
    // its old palette when the caller rejects it.
    void *palette = chunk_shared_realloc(chunk->palette, sizeof(cell_desc_t) * count);
    if (palette == nullptr) {
        return false;
    }
    chunk->palette = static_cast<cell_desc_t *>(palette);
    // The cast loses nothing, because count was read as a 16-bit value.
    chunk->palette_capacity = static_cast<uint16_t>(count);
    chunk->palette_count = static_cast<uint16_t>(count);
    // Strata slots that the data does not fill stay zero.
    std::memset(chunk->palette, 0, sizeof(cell_desc_t) * count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *in = net_buffer_read_claim(reader, PALETTE_ENTRY_MIN_BYTES);
        if (in == nullptr) {
            return true;
        }
        cell_desc_t &desc = chunk->palette[i];
        desc.word = net_buffer_load_u64(in);
        uint32_t strata = in[8];
        // The caller only made sure of nine bytes per entry, so the strata are checked here. All
        // announced bytes are claimed even when some are dropped: 17 strata consume 68 bytes and
        // keep 60, and the next entry still starts in the right place.
        const uint8_t *layers = net_buffer_read_claim(reader, 4ull * strata);
        if (layers == nullptr) {
            return true;
        }
        // Strata past the fifteenth are read and dropped.
        uint32_t kept = strata < CELL_STRATA_MAX ? strata : CELL_STRATA_MAX;
        for (uint32_t k = 0; k < kept; ++k) {
            desc.strata[k].block = net_buffer_load_u16(layers + 4 * k);
            desc.strata[k].top = layers[4 * k + 2];
            desc.strata[k].phase = layers[4 * k + 3];
        }
        desc.strata_count = static_cast<uint8_t>(kept);
    }
    return true;
}

// Decodes count dynamics records (their bytes already known to be there) into a new array. False, with the
// reason set, when the records are out of cell order or memory runs out.
static bool _read_dynamics(chunk_t *chunk, net_buffer_t *reader, uint32_t count, const char **reason) {
    const uint8_t *in = net_buffer_read_claim(reader, DYNAMICS_RECORD_BYTES * count);
    if (in == nullptr) {
        *reason = "truncated dynamics records";
        return false;
    }
    chunk->dynamics = static_cast<cell_dynamics_t *>(chunk_shared_alloc(sizeof(cell_dynamics_t) * count, false));
    if (chunk->dynamics == nullptr) {
        *reason = "out of memory";
        return false;
    }
    chunk->dynamics_capacity = count;
    // Fields go straight into the array; the previous cell stays in a register for the order check.
    cell_dynamics_t *records = chunk->dynamics;
    // The tiers are tallied locally and added to the chunk only once every record has passed.
    int32_t awake[3] = {0, 0, 0};
    uint32_t previous_cell = 0;
    for (uint32_t i = 0; i < count; ++i, in += DYNAMICS_RECORD_BYTES) {
        // Masking comes before the order check, so two stored indices that differ only in the
        // masked-off bits count as the same cell and are refused as a duplicate.
        uint32_t cell = net_buffer_load_u32(in) & CELL_INDEX_MASK;
        // Lookups and the mask passes rely on one record per cell in ascending order.
        if (i > 0 && cell <= previous_cell) {
            // Only the first i records are filled in, so the count must not cover the rest of the
            // array when the chunk is destroyed.
            chunk->dynamics_count = i;
            *reason = "dynamics records out of cell order";
            return false;
        }
        previous_cell = cell;
        uint8_t tiers = in[16];
        float burn_time = std::bit_cast<float>(net_buffer_load_u32(in + 17));
        uint16_t burning_block = net_buffer_load_u16(in + 21);
        uint16_t wet_block = net_buffer_load_u16(in + 23);
        // Written as a negation so that NaN is caught along with zero and negative times. After
        // both branches a record either has a positive burn time and a burning block, or has
        // neither.
        if (!(burn_time > 0.0f)) {
            burn_time = 0.0f;
            burning_block = 0;
        } else if (burning_block == 0) {
            burn_time = 0.0f;
        }
        // A record with neither a tier nor a wet block is given the kinetic and thermal tiers.
        // With a wet block, a record without tiers is kept as stored.
        if (tiers == 0 && wet_block == 0) {
            tiers = CELL_TIER_KINETIC | CELL_TIER_THERMAL;
        }
        for (uint32_t t = 0; t < 3; ++t) {
            // One record counts once for each tier it has, so a record with two tiers raises two
            // of the three tallies.
            awake[t] += (tiers & CHUNK_TIER_BITS[t]) != 0 ? 1 : 0;
        }
        cell_dynamics_t &d = records[i];
        d.cell_index = cell;
        d.temperature_delta = std::bit_cast<float>(net_buffer_load_u32(in + 4));
        d.second_thermal = std::bit_cast<float>(net_buffer_load_u32(in + 8));
        d.latent_heat = std::bit_cast<float>(net_buffer_load_u32(in + 12));
        d.burn_time = burn_time;
        d.burning_block = burning_block;
        d.wet_block = wet_block;
        d.tiers = tiers;
        // These fields are not in the format and start afresh on every load.
        d.glow_sent = 0;
        d.fall_state[0] = 0;
        d.fall_state[1] = 0;
    }
    chunk->dynamics_count = count;
    for (uint32_t t = 0; t < 3; ++t) {
        chunk->awake_counts[t] += awake[t];
    }
    return true;
}

// Decodes count gas records into one new array, each record checked against the bytes left before its fields are
// loaded. The records are normalised as chunk_gas_flags_set and chunk_gas_set would store them (vacuum the only
// flag kept, entries past the eighth skipped), and a record left with neither entries nor flags is dropped.
static bool _read_gases(chunk_t *chunk, net_buffer_t *reader, uint32_t count, const char **reason) {
    // Returning here leaves the gas array null and avoids an allocation of zero bytes.
    if (count == 0) {
        return true;
    }
    // The records are walked through plain pointers while the reader stays where it is; it moves
    // once, after the loop, by the bytes actually used.
    const uint8_t *start = reader->data + reader->position;
    const uint8_t *end = start + net_buffer_remaining_get(reader);
    const uint8_t *in = start;
    // Sized for the announced count, which is an upper limit: dropped records leave unused room at
    // the end.
    cell_gas_t *gases = static_cast<cell_gas_t *>(chunk_shared_alloc(sizeof(cell_gas_t) * count, false));
    if (gases == nullptr) {
        *reason = "out of memory";
        return false;
    }
    // Handed to the chunk at once, so a rejection in the loop below releases the array together
    // with the chunk.
    chunk->gases = gases;
    chunk->gas_capacity = count;
    uint32_t previous_cell = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The caller's check assumed records without entries, so each header needs its own. Two
        // records announced over 12 bytes pass that check, but if the first has one entry it uses
        // 11, and the single byte left is refused here.
        if (static_cast<uint64_t>(end - in) < GAS_RECORD_MIN_BYTES) {
            *reason = "truncated gas records";
            return false;
        }
        uint32_t cell = net_buffer_load_u32(in) & CELL_INDEX_MASK;
        uint32_t entry_count = in[4];
        uint8_t flags = in[5] & CELL_GAS_FLAG_VACUUM;
        in += GAS_RECORD_MIN_BYTES;
        // All announced entries must be present, including those that will be skipped. The count
        // is one byte, so this is at most 255 * 5 = 1275 bytes.
        if (static_cast<uint64_t>(end - in) < GAS_ENTRY_BYTES * entry_count) {
            *reason = "truncated gas records";
            return false;
        }
        cell_gas_entry_t entries[CELL_GAS_ENTRY_MAX] = {};
        uint32_t used = entry_count < CELL_GAS_ENTRY_MAX ? entry_count : CELL_GAS_ENTRY_MAX;
        for (uint32_t e = 0; e < used; ++e) {
            entries[e].block = net_buffer_load_u16(in + GAS_ENTRY_BYTES * e);
            entries[e].amount = net_buffer_load_u16(in + GAS_ENTRY_BYTES * e + 2);
            entries[e].phase = in[GAS_ENTRY_BYTES * e + 4];
        }
        // Entries past the eighth are skipped.
        in += GAS_ENTRY_BYTES * entry_count;
        // In order, every record is an append; out of order, a crafted chunk could make loading quadratic.
        if (i > 0 && cell <= previous_cell) {
            *reason = "gas records out of cell order";
            return false;
        }
        // Updated before the record can be dropped, so dropped records take part in the order
        // check too.
        previous_cell = cell;
        cell_gas_entry_t list[CELL_GAS_ENTRY_MAX];
        uint8_t n = 0;
        // Sets n to the number of entries that remain, which can be zero even when entries were
        // stored.
        if (!chunk_gas_normalise(entries, used, list, &n)) {
            *reason = "bad gas record";
            return false;
        }
        if (n == 0 && flags == 0) {
            continue;
        }
        // The slot comes from the number of records kept, not from i, so the array has no gaps and
        // stays in cell order. If the second of three records is dropped, the third lands in slot
        // 1.
        cell_gas_t &record = gases[chunk->gas_count++];
        // Clears the entry slots past n, which the copy below does not touch.
        std::memset(&record, 0, sizeof(record));
        record.cell_index = cell;
        record.count = n;
        record.flags = flags;
        std::memcpy(record.entries, list, sizeof(cell_gas_entry_t) * n);
    }
    net_buffer_read_claim(reader, static_cast<uint64_t>(in - start));
    // When every record was dropped, the chunk ends up as if the count had been zero: no array and
    // no capacity.
    if (chunk->gas_count == 0) {
        chunk_shared_release(chunk->gases);
        chunk->gases = nullptr;
        chunk->gas_capacity = 0;
    } else {
        chunk->change_counter++;
    }
    return true;
}

// Reads the sections in the order chunk_serialize writes them and gives a new chunk that belongs
// to the caller, or null after a logged rejection. Bytes after the block-entity section are left
// unread in the reader and are not an error.
chunk_t *chunk_deserialize_alloc(net_buffer_t *reader, chunk_pos_t pos) {
    if (reader == nullptr) {
        return nullptr;
    }
    uint32_t version = net_buffer_read_u8(reader);
    if (!net_buffer_ok(reader)) {
        return _reject(nullptr, pos, "no data");
    }
    if (version != CHUNK_FORMAT_VERSION) {
        return _reject(nullptr, pos, "format version %u is not %u", version, CHUNK_FORMAT_VERSION);
    }
    uint32_t palette_count = net_buffer_read_u16(reader);
    // Entry 0 must exist, because it is the entry damaged cells are repaired to.
    if (!net_buffer_ok(reader) || palette_count == 0) {
        return _reject(nullptr, pos, "empty or missing palette");
    }
    // Checked before anything is allocated: a count of 1000 needs at least 9000 bytes to remain.
    // The strata are not included here and are checked entry by entry.
    if (uint64_t{palette_count} * PALETTE_ENTRY_MIN_BYTES > net_buffer_remaining_get(reader)) {
        return _reject(nullptr, pos, "a palette of %u entries does not fit in the data", palette_count);
    }

    chunk_t *chunk = chunk_create(pos);
    if (chunk == nullptr || !_read_palette(chunk, reader, palette_count)) {
        return _reject(chunk, pos, "out of memory");
    }
    // _read_palette returns true for a palette that ends early, so truncation is found only by
    // this test.
    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated palette");
    }

    // Cell index.
    uint32_t uniform = net_buffer_read_u8(reader);
    // Any flag other than zero means uniform. If the flag itself is missing, the test after the
    // dynamics count reports it.
    if (net_buffer_ok(reader) && uniform == 0) {
        uint32_t bits = net_buffer_read_u8(reader);
        uint32_t bytes = net_buffer_read_u32(reader);
        // The width need not be the one chunk_index_bits would choose; any width from 1 to 16 is
        // accepted if the byte count agrees, for example 4 bits with 131072 bytes.
        if (!net_buffer_ok(reader) || bits < 1 || bits > 16 || uint64_t{bytes} != uint64_t{bits} * 32768u) {
            return _reject(chunk, pos, "bad cell index header (%u bits, %u bytes)", bits, bytes);
        }
        // Taken before the unpacked index is allocated, so a truncated chunk does not cost the 512
        // KiB that array needs.
        const uint8_t *packed = chunk_reader_take(reader, bytes);
        if (packed == nullptr) {
            return _reject(chunk, pos, "truncated cell index");
        }
        chunk->cell_index = static_cast<uint16_t *>(chunk_shared_alloc(sizeof(uint16_t) * CHUNK_CELL_COUNT, false));
        if (chunk->cell_index == nullptr) {
            return _reject(chunk, pos, "out of memory");
        }
        // Damage is possible when the palette does not fill the width: with 3 entries in 2 bits, a
        // stored 3 becomes 0. Such a chunk is kept, with a warning, rather than rejected.
        uint32_t repaired = chunk_index_unpack(packed, palette_count, bits, chunk->cell_index);
        if (repaired > 0) {
            logger_log(LOG_WARN, "Chunk",
                       "Chunk (%d,%d,%d) carried %u cell(s) pointing past its %u-entry palette; repaired to the "
                       "first entry. The save is damaged, not the format",
                       pos.x, pos.y, pos.z, repaired, palette_count);
        }
    }

    // Dynamics. The writer never writes more records than cells, so a larger count is damage, not data.
    uint32_t dynamics_count = net_buffer_read_u32(reader);
    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated before the dynamics records");
    }
    if (dynamics_count > CHUNK_CELL_COUNT) {
        return _reject(chunk, pos, "%u dynamics records for %u cells", dynamics_count, CHUNK_CELL_COUNT);
    }
    // Together with the limit on the count, this bounds the array _read_dynamics allocates before
    // it looks at any record.
    if (uint64_t{dynamics_count} * DYNAMICS_RECORD_BYTES > net_buffer_remaining_get(reader)) {
        return _reject(chunk, pos, "%u dynamics records do not fit in the data", dynamics_count);
    }
    const char *reason = nullptr;
    if (dynamics_count > 0 && !_read_dynamics(chunk, reader, dynamics_count, &reason)) {
        return _reject(chunk, pos, "%s", reason);
    }

    // Gases.
    uint32_t gas_count = net_buffer_read_u32(reader);
    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated before the gas records");
    }
    if (gas_count > CHUNK_CELL_COUNT) {
        return _reject(chunk, pos, "%u gas records for %u cells", gas_count, CHUNK_CELL_COUNT);
    }
    // Only a lower limit, since entries add to each record; _read_gases checks the real lengths.
    if (uint64_t{gas_count} * GAS_RECORD_MIN_BYTES > net_buffer_remaining_get(reader)) {
        return _reject(chunk, pos, "%u gas records do not fit in the data", gas_count);
    }
    if (!_read_gases(chunk, reader, gas_count, &reason)) {
        return _reject(chunk, pos, "%s", reason);
    }

    // Block entities.
    uint32_t section_length = net_buffer_read_u32(reader);
    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated before the block-entity section");
    }
    if (section_length != 0) {
        // Moves the main reader past the whole section at once. The entries are then parsed
        // through a reader of their own, which ends where the section ends.
        const uint8_t *section = chunk_reader_take(reader, section_length);
        if (section == nullptr) {
            return _reject(chunk, pos, "a block-entity section of %u bytes does not fit in the data", section_length);
        }
        net_buffer_t entities;
        net_buffer_read_init(&entities, section, section_length);
        uint32_t entity_count = net_buffer_read_u32(&entities);
        if (!net_buffer_ok(&entities) || entity_count > CHUNK_CELL_COUNT ||
            uint64_t{entity_count} * ENTITY_MIN_BYTES > net_buffer_remaining_get(&entities)) {
            return _reject(chunk, pos, "bad block-entity count %u", entity_count);
        }
        // Both buffers are overwritten by the next entry, so an entity keeps the interned pointers
        // and not these.
        char type_id[ID_BUFFER];
        char pattern[ID_BUFFER];
        uint32_t previous_cell = 0;
        for (uint32_t i = 0; i < entity_count; ++i) {
            chunk_block_entity_t entity{};
            entity.cell_index = net_buffer_read_u32(&entities) & CELL_INDEX_MASK;
            uint32_t type_length = net_buffer_read_string(&entities, type_id, sizeof(type_id));
            uint8_t stored_awake = net_buffer_read_u8(&entities);
            uint32_t pattern_length = net_buffer_read_string(&entities, pattern, sizeof(pattern));
            // An empty pattern means that the rotation, state and master fields were not stored.
            // An overlong one also skips reading them, which does no harm because the entry is
            // rejected below.
            bool has_pattern = pattern_length >= 1 && pattern_length < ID_BUFFER;
            if (has_pattern) {
                entity.rotation = net_buffer_read_u8(&entities) & 3u;
                entity.state = net_buffer_read_u8(&entities);
                entity.master_x = net_buffer_read_i32(&entities);
                entity.master_y = net_buffer_read_i32(&entities);
                entity.master_z = net_buffer_read_i32(&entities);
            }
            uint32_t payload_size = net_buffer_read_u32(&entities);
            // One test for all the reads above; none of the values is used to build the entity's
            // payload before it passes.
            if (!net_buffer_ok(&entities) || type_length < 1 || type_length >= ID_BUFFER ||
                pattern_length >= ID_BUFFER || net_buffer_remaining_get(&entities) < payload_size) {
                return _reject(chunk, pos, "malformed block entity %u of %u", i + 1, entity_count);
            }
            // Equal cells fail as well, so a cell holds at most one block entity.
            if (i > 0 && entity.cell_index <= previous_cell) {
                return _reject(chunk, pos, "block entities out of cell order");
            }
            previous_cell = entity.cell_index;
            entity.type_id = intern_get(type_id);
            entity.pattern_id = has_pattern ? intern_get(pattern) : nullptr;
            if (entity.type_id == nullptr || (has_pattern && entity.pattern_id == nullptr)) {
                return _reject(chunk, pos, "out of memory");
            }
            uint16_t type_index = block_entity_type_index(entity.type_id);
            // Stays open to the end of this iteration, because the type and its operations are
            // used until then.
            reclaim_read_scope_t read;
            const block_entity_type_t *type = type_index != 0 ? block_entity_type_by_id(type_index) : nullptr;
            // The section reader moves past the payload here, so however much of it the type
            // reads, the next entry starts in the right place.
            const uint8_t *payload = chunk_reader_take(&entities, payload_size);
            if (type != nullptr) {
                net_buffer_t payload_reader;
                net_buffer_read_init(&payload_reader, payload, payload_size);
                void *instance =
                    type->ops.deserialize != nullptr ? type->ops.deserialize(type, &payload_reader) : nullptr;
                // A type without a deserialize operation ends here too. The entity is left out of
                // the chunk, but loading goes on.
                if (instance == nullptr) {
                    logger_log(LOG_WARN, "Chunk",
                               "Chunk (%d,%d,%d): dropped a '%s' block entity its type refused to load", pos.x, pos.y,
                               pos.z, entity.type_id);
                    continue;
                }
                entity.type_index = type_index;
                entity.payload = instance;
                // A type that cannot tick never starts awake, whatever was stored.
                entity.awake = stored_awake != 0 && type->ops.tick != nullptr ? 1 : 0;
            } else {
                // The type is not known here, so its payload is kept as raw bytes under type index
                // 0. At least one byte is allocated, so that null can only mean a failed
                // allocation.
                void *raw = mem_alloc(payload_size > 0 ? payload_size : 1);
                if (raw == nullptr) {
                    return _reject(chunk, pos, "out of memory");
                }
                if (payload_size > 0) {
                    std::memcpy(raw, payload, payload_size);
                }
                entity.type_index = 0;
                entity.raw_size = payload_size;
                entity.payload = raw;
                // Without a type there is no tick operation to check, so the stored flag is kept
                // as it was.
                entity.awake = stored_awake != 0 ? 1 : 0;
            }
            if (!chunk_block_entity_put(chunk, &entity)) {
                return _reject(chunk, pos, "out of memory");
            }
        }
        // The section as read becomes the entity blob, so a snapshot published before any entity changes
        // carries it unchanged, refused entries included. Without memory there is simply no blob.
        chunk->entity_blob = static_cast<uint8_t *>(chunk_shared_copy(section, section_length, section_length));
        chunk->entity_blob_size = chunk->entity_blob != nullptr ? section_length : 0;
        // Taken after the last entity has been put, so the blob matches the list as it stands now.
        // Any later change of the counter makes chunk_serialize pass the blob over.
        chunk->entity_blob_counter = chunk->entity_counter;
        if (chunk->entity_blob == nullptr) {
            // Keep the encoder in charge: the list is encoded afresh at the next publish or write.
            chunk->entity_blob_counter = chunk->entity_counter - 1;
        }
    }

    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated");
    }
    // Comes after all sections, when the dynamics and gas arrays have their final contents.
    chunk_side_maps_load(chunk);
    return chunk;
}
