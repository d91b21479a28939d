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

#include <array>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Bytes of one dynamics record, of a gas record without entries, of one gas entry and of the smallest
// block-entity entry (cell, empty type id, awake, empty pattern id, payload size).
constexpr uint64_t DYNAMICS_RECORD_BYTES = 25;
constexpr uint64_t GAS_RECORD_MIN_BYTES = 6;
constexpr uint64_t GAS_ENTRY_BYTES = 5;
constexpr uint64_t ENTITY_MIN_BYTES = 13;
constexpr uint64_t PALETTE_ENTRY_MIN_BYTES = 9;
constexpr uint32_t ID_BUFFER = 128;

} // namespace

// Bits per cell of the packed index: 1 for up to two entries, else the smallest b >= 2 with 2^b >= count.
static uint32_t _index_bits(uint32_t palette_count) {
    if (palette_count <= 2) {
        return 1;
    }
    uint32_t bits = 2;
    while ((1u << bits) < palette_count) {
        bits++;
    }
    return bits;
}

// ---- writer --------------------------------------------------------------------------------------------------------

static inline void _store32(uint8_t *out, uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, 4);
    } else {
        out[0] = static_cast<uint8_t>(value);
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value >> 16);
        out[3] = static_cast<uint8_t>(value >> 24);
    }
}

static inline uint32_t _load32(const uint8_t *in) {
    if constexpr (std::endian::native == std::endian::little) {
        uint32_t value;
        std::memcpy(&value, in, 4);
        return value;
    } else {
        return uint32_t{in[0]} | uint32_t{in[1]} << 8 | uint32_t{in[2]} << 16 | uint32_t{in[3]} << 24;
    }
}

// Packs the palette indices into out (B x 32,768 bytes), LSB first. 32 cells of B bits fill exactly B 32-bit
// words, so each group of 32 is packed on its own with every shift known at compile time. Damaged values are
// written as entry 0.
template <uint32_t B> static void _index_pack(const uint16_t *index, uint32_t palette_count, uint8_t *out) {
    for (uint32_t base = 0; base < CHUNK_CELL_COUNT; base += 32) {
        uint64_t acc = 0;
        uint32_t filled = 0;
#pragma GCC unroll 32
        for (uint32_t k = 0; k < 32; ++k) {
            uint32_t value = index[base + k];
            value = value < palette_count ? value : 0;
            acc |= uint64_t{value} << filled;
            filled += B;
            if (filled >= 32) {
                _store32(out, static_cast<uint32_t>(acc));
                out += 4;
                acc >>= 32;
                filled -= 32;
            }
        }
    }
}

// The reverse of _index_pack: values past the palette become 0; returns how many there were.
template <uint32_t B> static uint32_t _index_unpack(const uint8_t *in, uint32_t palette_count, uint16_t *index) {
    constexpr uint32_t mask = (1u << B) - 1u;
    uint32_t repaired = 0;
    for (uint32_t base = 0; base < CHUNK_CELL_COUNT; base += 32) {
        uint64_t acc = 0;
        uint32_t filled = 0;
#pragma GCC unroll 32
        for (uint32_t k = 0; k < 32; ++k) {
            if (filled < B) {
                acc |= uint64_t{_load32(in)} << filled;
                in += 4;
                filled += 32;
            }
            uint32_t value = static_cast<uint32_t>(acc) & mask;
            acc >>= B;
            filled -= B;
            bool damaged = value >= palette_count;
            repaired += damaged ? 1u : 0u;
            index[base + k] = static_cast<uint16_t>(damaged ? 0u : value);
        }
    }
    return repaired;
}

using _pack_fn = void (*)(const uint16_t *, uint32_t, uint8_t *);
using _unpack_fn = uint32_t (*)(const uint8_t *, uint32_t, uint16_t *);

template <uint32_t... B> static constexpr std::array<_pack_fn, 17> _pack_table(std::integer_sequence<uint32_t, B...>) {
    return {nullptr, &_index_pack<B + 1>...};
}
template <uint32_t... B>
static constexpr std::array<_unpack_fn, 17> _unpack_table(std::integer_sequence<uint32_t, B...>) {
    return {nullptr, &_index_unpack<B + 1>...};
}

// Indexed by bits per cell, 1..16.
static constexpr std::array<_pack_fn, 17> INDEX_PACK = _pack_table(std::make_integer_sequence<uint32_t, 16>{});
static constexpr std::array<_unpack_fn, 17> INDEX_UNPACK = _unpack_table(std::make_integer_sequence<uint32_t, 16>{});

bool chunk_serialize(const chunk_t *chunk, net_buffer_t *writer) {
    if (chunk == nullptr || writer == nullptr) {
        return false;
    }
    net_buffer_write_u8(writer, CHUNK_FORMAT_VERSION);
    net_buffer_write_u16(writer, chunk->palette_count);
    for (uint32_t i = 0; i < chunk->palette_count && net_buffer_ok(writer); ++i) {
        const cell_desc_t &desc = chunk->palette[i];
        uint32_t strata = desc.strata_count < CELL_STRATA_MAX ? desc.strata_count : CELL_STRATA_MAX;
        net_buffer_write_u64(writer, desc.word);
        net_buffer_write_u8(writer, static_cast<uint8_t>(strata));
        for (uint32_t s = 0; s < strata; ++s) {
            net_buffer_write_u16(writer, desc.strata[s].block);
            net_buffer_write_u8(writer, desc.strata[s].top);
            net_buffer_write_u8(writer, desc.strata[s].phase);
        }
    }

    if (chunk->cell_index == nullptr) {
        net_buffer_write_u8(writer, 1);
    } else {
        uint32_t bits = _index_bits(chunk->palette_count);
        uint32_t bytes = bits * (CHUNK_CELL_COUNT / 8);
        net_buffer_write_u8(writer, 0);
        net_buffer_write_u8(writer, static_cast<uint8_t>(bits));
        net_buffer_write_u32(writer, bytes);
        // Packed straight into the writer's memory: no temporary buffer.
        if (writer->writing != 1) {
            writer->error = 1;
        }
        uint8_t *out = const_cast<uint8_t *>(chunk_reader_take(writer, bytes));
        if (out != nullptr) {
            INDEX_PACK[bits](chunk->cell_index, chunk->palette_count, out);
        }
    }

    net_buffer_write_u32(writer, chunk->dynamics_count);
    for (uint32_t i = 0; i < chunk->dynamics_count && net_buffer_ok(writer); ++i) {
        cell_dynamics_t d;
        chunk_dynamics_at(chunk, i, &d);
        net_buffer_write_u32(writer, d.cell_index);
        net_buffer_write_float(writer, d.temperature_delta);
        net_buffer_write_float(writer, d.second_thermal);
        net_buffer_write_float(writer, d.latent_heat);
        net_buffer_write_u8(writer, d.tiers);
        net_buffer_write_float(writer, d.burn_time);
        net_buffer_write_u16(writer, d.burning_block);
        net_buffer_write_u16(writer, d.wet_block);
    }

    net_buffer_write_u32(writer, chunk->gas_count);
    for (uint32_t i = 0; i < chunk->gas_count && net_buffer_ok(writer); ++i) {
        cell_gas_t g;
        chunk_gas_at(chunk, i, &g);
        uint32_t count = g.count < CELL_GAS_ENTRY_MAX ? g.count : CELL_GAS_ENTRY_MAX;
        net_buffer_write_u32(writer, g.cell_index);
        net_buffer_write_u8(writer, static_cast<uint8_t>(count));
        net_buffer_write_u8(writer, g.flags);
        for (uint32_t e = 0; e < count; ++e) {
            net_buffer_write_u16(writer, g.entries[e].block);
            net_buffer_write_u16(writer, g.entries[e].amount);
            net_buffer_write_u8(writer, g.entries[e].phase);
        }
    }

    if (!net_buffer_ok(writer)) {
        return false;
    }
    if (chunk->entity_blob != nullptr && chunk->entity_blob_counter == chunk->entity_counter) {
        net_buffer_write_u32(writer, chunk->entity_blob_size);
        net_buffer_write_bytes(writer, chunk->entity_blob, chunk->entity_blob_size);
    } else if (chunk->entity_count > 0) {
        _chunk_entities_write_array(chunk, writer);
    } else {
        net_buffer_write_u32(writer, 0);
    }
    return net_buffer_ok(writer);
}

uint64_t chunk_serialized_bound(const chunk_t *chunk) {
    if (chunk == nullptr) {
        return 0;
    }
    uint64_t bound = 69ull * chunk->palette_count;
    bound += chunk->cell_index != nullptr ? 13ull + 32768ull * _index_bits(chunk->palette_count) : 8ull;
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
    char reason[256];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(reason, sizeof(reason), fmt, args);
    va_end(args);
    logger_log(LOG_WARN, "Chunk", "Chunk (%d,%d,%d) rejected: %s", pos.x, pos.y, pos.z, reason);
    chunk_destroy(chunk);
    return nullptr;
}

static bool _read_palette(chunk_t *chunk, net_buffer_t *reader, uint32_t count) {
    void *palette = chunk_shared_realloc(chunk->palette, sizeof(cell_desc_t) * count);
    if (palette == nullptr) {
        return false;
    }
    chunk->palette = static_cast<cell_desc_t *>(palette);
    chunk->palette_capacity = static_cast<uint16_t>(count);
    chunk->palette_count = static_cast<uint16_t>(count);
    std::memset(chunk->palette, 0, sizeof(cell_desc_t) * count);
    for (uint32_t i = 0; i < count && net_buffer_ok(reader); ++i) {
        cell_desc_t &desc = chunk->palette[i];
        desc.word = net_buffer_read_u64(reader);
        uint32_t strata = net_buffer_read_u8(reader);
        for (uint32_t s = 0; s < strata; ++s) {
            cell_stratum_t stratum;
            stratum.block = net_buffer_read_u16(reader);
            stratum.top = net_buffer_read_u8(reader);
            stratum.phase = net_buffer_read_u8(reader);
            // Strata past the fifteenth are read and dropped.
            if (s < CELL_STRATA_MAX) {
                desc.strata[s] = stratum;
            }
        }
        desc.strata_count = static_cast<uint8_t>(strata < CELL_STRATA_MAX ? strata : CELL_STRATA_MAX);
    }
    return true;
}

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
    if (!net_buffer_ok(reader) || palette_count == 0) {
        return _reject(nullptr, pos, "empty or missing palette");
    }
    if (uint64_t{palette_count} * PALETTE_ENTRY_MIN_BYTES > net_buffer_remaining_get(reader)) {
        return _reject(nullptr, pos, "a palette of %u entries does not fit in the data", palette_count);
    }

    chunk_t *chunk = chunk_create(pos);
    if (chunk == nullptr || !_read_palette(chunk, reader, palette_count)) {
        return _reject(chunk, pos, "out of memory");
    }
    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated palette");
    }

    // Cell index.
    uint32_t uniform = net_buffer_read_u8(reader);
    if (net_buffer_ok(reader) && uniform == 0) {
        uint32_t bits = net_buffer_read_u8(reader);
        uint32_t bytes = net_buffer_read_u32(reader);
        if (!net_buffer_ok(reader) || bits < 1 || bits > 16 || uint64_t{bytes} != uint64_t{bits} * 32768u) {
            return _reject(chunk, pos, "bad cell index header (%u bits, %u bytes)", bits, bytes);
        }
        const uint8_t *packed = chunk_reader_take(reader, bytes);
        if (packed == nullptr) {
            return _reject(chunk, pos, "truncated cell index");
        }
        chunk->cell_index = static_cast<uint16_t *>(chunk_shared_alloc(sizeof(uint16_t) * CHUNK_CELL_COUNT, false));
        if (chunk->cell_index == nullptr) {
            return _reject(chunk, pos, "out of memory");
        }
        uint32_t repaired = INDEX_UNPACK[bits](packed, palette_count, chunk->cell_index);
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
    if (uint64_t{dynamics_count} * DYNAMICS_RECORD_BYTES > net_buffer_remaining_get(reader)) {
        return _reject(chunk, pos, "%u dynamics records do not fit in the data", dynamics_count);
    }
    if (dynamics_count > 0) {
        chunk->dynamics =
            static_cast<cell_dynamics_t *>(chunk_shared_alloc(sizeof(cell_dynamics_t) * dynamics_count, true));
        if (chunk->dynamics == nullptr) {
            return _reject(chunk, pos, "out of memory");
        }
        chunk->dynamics_capacity = dynamics_count;
        for (uint32_t i = 0; i < dynamics_count; ++i) {
            cell_dynamics_t d{};
            d.cell_index = net_buffer_read_u32(reader) & CELL_INDEX_MASK;
            d.temperature_delta = net_buffer_read_float(reader);
            d.second_thermal = net_buffer_read_float(reader);
            d.latent_heat = net_buffer_read_float(reader);
            d.tiers = net_buffer_read_u8(reader);
            d.burn_time = net_buffer_read_float(reader);
            d.burning_block = net_buffer_read_u16(reader);
            d.wet_block = net_buffer_read_u16(reader);
            // Lookups and the mask passes rely on one record per cell in ascending order.
            if (i > 0 && d.cell_index <= chunk->dynamics[i - 1].cell_index) {
                return _reject(chunk, pos, "dynamics records out of cell order");
            }
            if (!(d.burn_time > 0.0f)) {
                d.burn_time = 0.0f;
                d.burning_block = 0;
            } else if (d.burning_block == 0) {
                d.burn_time = 0.0f;
            }
            if (d.tiers == 0 && d.wet_block == 0) {
                d.tiers = CELL_TIER_KINETIC | CELL_TIER_THERMAL;
            }
            for (uint32_t t = 0; t < 3; ++t) {
                if (d.tiers & CHUNK_TIER_BITS[t]) {
                    chunk->awake_counts[t]++;
                }
            }
            chunk->dynamics[i] = d;
            chunk->dynamics_count = i + 1;
            chunk->dynamics_gap = i + 1;
        }
    }

    // Gases.
    uint32_t gas_count = net_buffer_read_u32(reader);
    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated before the gas records");
    }
    if (gas_count > CHUNK_CELL_COUNT) {
        return _reject(chunk, pos, "%u gas records for %u cells", gas_count, CHUNK_CELL_COUNT);
    }
    if (uint64_t{gas_count} * GAS_RECORD_MIN_BYTES > net_buffer_remaining_get(reader)) {
        return _reject(chunk, pos, "%u gas records do not fit in the data", gas_count);
    }
    uint32_t previous_cell = 0;
    for (uint32_t i = 0; i < gas_count; ++i) {
        uint32_t cell = net_buffer_read_u32(reader) & CELL_INDEX_MASK;
        uint32_t entry_count = net_buffer_read_u8(reader);
        uint8_t flags = net_buffer_read_u8(reader);
        cell_gas_entry_t entries[CELL_GAS_ENTRY_MAX] = {};
        uint32_t used = entry_count < CELL_GAS_ENTRY_MAX ? entry_count : CELL_GAS_ENTRY_MAX;
        for (uint32_t e = 0; e < used; ++e) {
            entries[e].block = net_buffer_read_u16(reader);
            entries[e].amount = net_buffer_read_u16(reader);
            entries[e].phase = net_buffer_read_u8(reader);
        }
        // Entries past the eighth are skipped.
        chunk_reader_take(reader, uint64_t{entry_count - used} * GAS_ENTRY_BYTES);
        if (!net_buffer_ok(reader)) {
            return _reject(chunk, pos, "truncated gas records");
        }
        // In order, every insert is an append; out of order, a crafted chunk could make loading quadratic.
        if (i > 0 && cell <= previous_cell) {
            return _reject(chunk, pos, "gas records out of cell order");
        }
        previous_cell = cell;
        if (!chunk_gas_flags_set(chunk, cell, flags & CELL_GAS_FLAG_VACUUM) ||
            !chunk_gas_set(chunk, cell, entries, static_cast<uint8_t>(used))) {
            return _reject(chunk, pos, "out of memory");
        }
    }

    // Block entities.
    uint32_t section_length = net_buffer_read_u32(reader);
    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated before the block-entity section");
    }
    if (section_length != 0) {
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
        char type_id[ID_BUFFER];
        char pattern[ID_BUFFER];
        for (uint32_t i = 0; i < entity_count; ++i) {
            chunk_block_entity_t entity{};
            entity.cell_index = net_buffer_read_u32(&entities) & CELL_INDEX_MASK;
            uint32_t type_length = net_buffer_read_string(&entities, type_id, sizeof(type_id));
            uint8_t stored_awake = net_buffer_read_u8(&entities);
            uint32_t pattern_length = net_buffer_read_string(&entities, pattern, sizeof(pattern));
            bool has_pattern = pattern_length >= 1 && pattern_length < ID_BUFFER;
            if (has_pattern) {
                entity.rotation = net_buffer_read_u8(&entities) & 3u;
                entity.state = net_buffer_read_u8(&entities);
                entity.master_x = net_buffer_read_i32(&entities);
                entity.master_y = net_buffer_read_i32(&entities);
                entity.master_z = net_buffer_read_i32(&entities);
            }
            uint32_t payload_size = net_buffer_read_u32(&entities);
            if (!net_buffer_ok(&entities) || type_length < 1 || type_length >= ID_BUFFER ||
                pattern_length >= ID_BUFFER || net_buffer_remaining_get(&entities) < payload_size) {
                return _reject(chunk, pos, "malformed block entity %u of %u", i + 1, entity_count);
            }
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
            reclaim_read_scope_t read;
            const block_entity_type_t *type = type_index != 0 ? block_entity_type_by_id(type_index) : nullptr;
            const uint8_t *payload = chunk_reader_take(&entities, payload_size);
            if (type != nullptr) {
                net_buffer_t payload_reader;
                net_buffer_read_init(&payload_reader, payload, payload_size);
                void *instance =
                    type->ops.deserialize != nullptr ? type->ops.deserialize(type, &payload_reader) : nullptr;
                if (instance == nullptr) {
                    logger_log(LOG_WARN, "Chunk",
                               "Chunk (%d,%d,%d): dropped a '%s' block entity its type refused to load", pos.x, pos.y,
                               pos.z, entity.type_id);
                    continue;
                }
                entity.type_index = type_index;
                entity.payload = instance;
                entity.awake = stored_awake != 0 && type->ops.tick != nullptr ? 1 : 0;
            } else {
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
        chunk->entity_blob_counter = chunk->entity_counter;
        if (chunk->entity_blob == nullptr) {
            // Keep the encoder in charge: the list is encoded afresh at the next publish or write.
            chunk->entity_blob_counter = chunk->entity_counter - 1;
        }
    }

    if (!net_buffer_ok(reader)) {
        return _reject(chunk, pos, "truncated");
    }
    return chunk;
}
