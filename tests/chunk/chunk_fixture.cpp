/*
 * Starts the process-wide modules a chunk test depends on, registers two block-entity types that
 * share one set of callbacks, and gives the tests helpers to build, write, read and compare
 * chunks. SetUp has to run first, because it fills the type indices and ids that box_entity copies
 * into new entities. Counted payloads come from _box_new and go back through the destroy callback,
 * so the live count must be zero again at TearDown, which then shuts the modules down in reverse
 * order. The two expect_ helpers report through gtest, not through a return value.
 */
#include "chunk_fixture.h"

#include "content/block_entities.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"

#include <cstring>

// Allocated minus destroyed payloads. Raw payloads of unregistered types are not part of it.
int g_test_box_live = 0;
// Read at each serialize call before anything is written; SetUp clears it so that a test that sets
// it cannot affect the next.
bool g_test_box_fail_serialize = false;

namespace {

// The create and deserialize callbacks and ChunkEnv::box all allocate here, which keeps the count
// complete. The memory comes from mem_alloc because _box_destroy returns it with mem_free.
void *_box_new(uint32_t value) {
    TestBox *b = static_cast<TestBox *>(mem_alloc(sizeof(TestBox)));
    b->value = value;
    g_test_box_live++;
    return b;
}

void *_box_create(const block_entity_type_t *, const json_value_t *) {
    return _box_new(0);
}

void _box_destroy(const block_entity_type_t *, void *instance) {
    g_test_box_live--;
    mem_free(instance);
}

bool _box_serialize(const block_entity_type_t *, void *instance, net_buffer_t *writer) {
    if (g_test_box_fail_serialize) {
        return false;
    }
    net_buffer_write_u32(writer, static_cast<TestBox *>(instance)->value);
    return net_buffer_ok(writer);
}

// Allocation is the last step, so a refused payload leaves the live count alone. The bytes AD DE
// 00 00 read as 0xDEAD and give null, while 05 00 00 00 gives a box of 5.
void *_box_deserialize(const block_entity_type_t *, net_buffer_t *reader) {
    if (net_buffer_remaining_get(reader) != 4) {
        return nullptr;
    }
    uint32_t value = net_buffer_read_u32(reader);
    if (!net_buffer_ok(reader) || value == TEST_BOX_REFUSED) {
        return nullptr;
    }
    return _box_new(value);
}

bool _box_to_json(const block_entity_type_t *, void *, json_document_t *, json_value_t *) {
    return true;
}

// Does nothing; that the callback exists is what tells test:box from test:idle.
bool _box_tick(const block_entity_type_t *, void *, const block_entity_ctx_t *) {
    return true;
}

} // namespace

void ChunkEnv::SetUp() {
    ASSERT_TRUE(intern_init());
    ASSERT_NE(events_init(), nullptr);
    ASSERT_NE(registries_init(), nullptr);
    block_entity_ops_t ops{};
    ops.create = _box_create;
    ops.destroy = _box_destroy;
    ops.serialize = _box_serialize;
    ops.deserialize = _box_deserialize;
    ops.to_json = _box_to_json;
    ops.tick = _box_tick;
    box_index_ = block_entity_type_register("test:box", &ops, 0);
    // The same callbacks without a tick make the second type, whose entities box_entity creates
    // asleep.
    ops.tick = nullptr;
    idle_index_ = block_entity_type_register("test:idle", &ops, 0);
    // Index 0 marks an entity of an unregistered type with raw bytes, so a registered type must
    // not get it.
    ASSERT_NE(box_index_, 0);
    ASSERT_NE(idle_index_, 0);
    box_id_ = intern_get("test:box");
    idle_id_ = intern_get("test:idle");
    g_test_box_live = 0;
    g_test_box_fail_serialize = false;
}

void ChunkEnv::TearDown() {
    // Above zero means a leak, below zero a double destroy.
    EXPECT_EQ(g_test_box_live, 0) << "every block-entity payload is destroyed exactly once";
    registries_shutdown(nullptr);
    events_shutdown();
    intern_shutdown();
}

void *ChunkEnv::box(uint32_t value) {
    return _box_new(value);
}

// The payload is a fresh allocation. Once the entity is put into a chunk, destroying the chunk
// destroys it; an entity that is not put anywhere leaves the count above zero and fails TearDown.
chunk_block_entity_t ChunkEnv::box_entity(uint32_t cell, uint32_t value, bool idle) const {
    chunk_block_entity_t e{};
    e.cell_index = cell;
    e.type_index = idle ? idle_index_ : box_index_;
    e.type_id = idle ? idle_id_ : box_id_;
    e.awake = idle ? 0 : 1;
    e.payload = box(value);
    return e;
}

chunk_block_entity_t ChunkEnv::raw_entity(uint32_t cell, const char *type_id, const std::vector<uint8_t> &bytes) {
    chunk_block_entity_t e{};
    e.cell_index = cell;
    e.type_id = intern_get(type_id);
    e.raw_size = static_cast<uint32_t>(bytes.size());
    // Even an empty payload gets one allocated byte, while raw_size stays 0 and is the length that
    // counts.
    e.payload = mem_alloc(bytes.empty() ? 1 : bytes.size());
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) {
        std::memcpy(e.payload, bytes.data(), bytes.size());
    }
    return e;
}

std::vector<uint8_t> chunk_bytes(const chunk_t *chunk) {
    uint64_t bound = chunk_serialized_bound(chunk);
    std::vector<uint8_t> bytes(bound);
    net_buffer_t writer;
    net_buffer_write_init(&writer, bytes.data(), bytes.size());
    // A failure here is recorded but does not stop the function; the caller then gets whatever was
    // written so far.
    EXPECT_TRUE(chunk_serialize(chunk, &writer)) << "the bound of " << bound << " bytes is enough";
    bytes.resize(writer.position);
    return bytes;
}

chunk_t *chunk_from_bytes(const std::vector<uint8_t> &bytes, chunk_pos_t pos, bool *all_read) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, bytes.data(), bytes.size());
    // Null when the input is refused; otherwise the caller owns the chunk. all_read is filled in
    // both cases.
    chunk_t *chunk = chunk_deserialize_alloc(&reader, pos);
    if (all_read != nullptr) {
        *all_read = net_buffer_ok(&reader) && net_buffer_remaining_get(&reader) == 0;
    }
    return chunk;
}

// Both palettes may list the same descriptors in a different order. The first cell holding index 3
// in a and 5 in b compares the two descriptors and notes 3 -> 5; each later cell with 3 in a must
// then have 5 in b.
void expect_chunks_equal(const chunk_t *a, const chunk_t *b) {
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Cells: the descriptor of every cell, compared through the palette index so the loop stays cheap.
    std::vector<int32_t> map(chunk_palette_count(a), -1);
    for (uint32_t cell = 0; cell < CHUNK_CELL_COUNT; ++cell) {
        uint16_t ia = chunk_cell_palette_index(a, cell);
        uint16_t ib = chunk_cell_palette_index(b, cell);
        if (map[ia] == -1) {
            cell_desc_t da;
            cell_desc_t db;
            ASSERT_TRUE(chunk_palette_at(a, ia, &da));
            ASSERT_TRUE(chunk_palette_at(b, ib, &db));
            ASSERT_TRUE(cell_desc_equal(&da, &db)) << "cell " << cell;
            map[ia] = ib;
        }
        ASSERT_EQ(map[ia], ib) << "cell " << cell;
    }
    ASSERT_EQ(chunk_dynamics_count(a), chunk_dynamics_count(b));
    for (uint32_t i = 0; i < chunk_dynamics_count(a); ++i) {
        cell_dynamics_t da;
        cell_dynamics_t db;
        ASSERT_TRUE(chunk_dynamics_at(a, i, &da));
        ASSERT_TRUE(chunk_dynamics_at(b, i, &db));
        EXPECT_EQ(da.cell_index, db.cell_index);
        EXPECT_EQ(da.temperature_delta, db.temperature_delta);
        EXPECT_EQ(da.second_thermal, db.second_thermal);
        EXPECT_EQ(da.latent_heat, db.latent_heat);
        EXPECT_EQ(da.burn_time, db.burn_time);
        EXPECT_EQ(da.burning_block, db.burning_block);
        EXPECT_EQ(da.wet_block, db.wet_block);
        EXPECT_EQ(da.tiers, db.tiers);
    }
    for (uint8_t tier : {CELL_TIER_KINETIC, CELL_TIER_THERMAL, CELL_TIER_THIRD}) {
        EXPECT_EQ(chunk_dynamics_tier_count(a, tier), chunk_dynamics_tier_count(b, tier));
    }
    ASSERT_EQ(chunk_gas_count(a), chunk_gas_count(b));
    for (uint32_t i = 0; i < chunk_gas_count(a); ++i) {
        cell_gas_t ga;
        cell_gas_t gb;
        ASSERT_TRUE(chunk_gas_at(a, i, &ga));
        ASSERT_TRUE(chunk_gas_at(b, i, &gb));
        // Compares the unused entries too, which is why records must keep them zero.
        EXPECT_EQ(std::memcmp(&ga, &gb, sizeof(cell_gas_t)), 0) << "gas record " << i;
    }
    chunk_t *ma = const_cast<chunk_t *>(a);
    chunk_t *mb = const_cast<chunk_t *>(b);
    ASSERT_EQ(chunk_block_entity_count(a), chunk_block_entity_count(b));
    EXPECT_EQ(chunk_block_entity_awake_count(a), chunk_block_entity_awake_count(b));
    for (uint32_t i = 0; i < chunk_block_entity_count(a); ++i) {
        const chunk_block_entity_t *ea = chunk_block_entity_at(ma, i);
        const chunk_block_entity_t *eb = chunk_block_entity_at(mb, i);
        EXPECT_EQ(ea->cell_index, eb->cell_index);
        EXPECT_EQ(ea->type_index, eb->type_index);
        EXPECT_EQ(ea->type_id, eb->type_id);
        EXPECT_EQ(ea->awake, eb->awake);
        EXPECT_EQ(ea->pattern_id, eb->pattern_id);
        if (ea->pattern_id != nullptr) {
            EXPECT_EQ(ea->rotation, eb->rotation);
            EXPECT_EQ(ea->state, eb->state);
            EXPECT_EQ(ea->master_x, eb->master_x);
            EXPECT_EQ(ea->master_y, eb->master_y);
            EXPECT_EQ(ea->master_z, eb->master_z);
        }
        if (ea->type_index == 0) {
            // Size first and fatal: with unequal sizes memcmp could read past the shorter payload.
            ASSERT_EQ(ea->raw_size, eb->raw_size);
            EXPECT_EQ(std::memcmp(ea->payload, eb->payload, ea->raw_size), 0);
        } else {
            // The cast holds only while the test types are the only registered ones in the
            // compared chunks.
            EXPECT_EQ(static_cast<TestBox *>(ea->payload)->value, static_cast<TestBox *>(eb->payload)->value);
        }
    }
}

void expect_side_invariants(const chunk_t *chunk) {
    uint32_t awake[3] = {0, 0, 0};
    for (uint32_t i = 0; i < chunk_dynamics_count(chunk); ++i) {
        cell_dynamics_t d;
        ASSERT_TRUE(chunk_dynamics_at(chunk, i, &d));
        // Strictly less, so a repeated cell fails as well as a swapped pair.
        if (i > 0) {
            cell_dynamics_t prev;
            chunk_dynamics_at(chunk, i - 1, &prev);
            ASSERT_LT(prev.cell_index, d.cell_index) << "dynamics sorted, one per cell";
        }
        EXPECT_TRUE(d.tiers != 0 || d.wet_block != 0) << "a record without tier and wet block has no reason to exist";
        awake[0] += (d.tiers & CELL_TIER_KINETIC) ? 1 : 0;
        awake[1] += (d.tiers & CELL_TIER_THERMAL) ? 1 : 0;
        awake[2] += (d.tiers & CELL_TIER_THIRD) ? 1 : 0;
    }
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_KINETIC), awake[0]);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_THERMAL), awake[1]);
    EXPECT_EQ(chunk_dynamics_tier_count(chunk, CELL_TIER_THIRD), awake[2]);

    for (uint32_t i = 0; i < chunk_gas_count(chunk); ++i) {
        cell_gas_t g;
        ASSERT_TRUE(chunk_gas_at(chunk, i, &g));
        if (i > 0) {
            cell_gas_t prev;
            chunk_gas_at(chunk, i - 1, &prev);
            ASSERT_LT(prev.cell_index, g.cell_index) << "gas records sorted, one per cell";
        }
        // Fatal, because the loops below index entries with this count.
        ASSERT_LE(g.count, CELL_GAS_ENTRY_MAX);
        EXPECT_TRUE(g.count > 0 || g.flags != 0) << "an empty record exists only while it has flags";
        for (uint32_t e = 0; e < g.count; ++e) {
            EXPECT_NE(g.entries[e].block, 0);
            EXPECT_NE(g.entries[e].amount, 0);
            EXPECT_LE(g.entries[e].phase, 2);
            if (e > 0) {
                const cell_gas_entry_t &p = g.entries[e - 1];
                // (3, 1), (3, 2), (9, 0) passes; (3, 2) twice, or (9, 0) before (3, 1), fails.
                EXPECT_TRUE(p.block < g.entries[e].block ||
                            (p.block == g.entries[e].block && p.phase < g.entries[e].phase))
                    << "entries sorted by (block, phase) without duplicates";
            }
        }
        for (uint32_t e = g.count; e < CELL_GAS_ENTRY_MAX; ++e) {
            cell_gas_entry_t zero{};
            EXPECT_EQ(std::memcmp(&g.entries[e], &zero, sizeof(zero)), 0) << "entries past count are zero";
        }
    }
}
