/*
 * Registers a small block entity type, test:tag, whose payload is one number, and counts its live
 * payloads to check ownership. Payloads are made in _tag_new and end in _tag_destroy, which raise
 * and lower a shared atomic counter. SetUp starts the services and registers the type before a
 * test can build tagged entities; TearDown requires the counter to be back at zero, then shuts the
 * services down in reverse order.
 */
#include "chunk_store_fixture.h"

#include "content/block_entities.h"
#include "content/registries.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"

#include <atomic>

std::atomic<int> g_tag_live{0};

namespace {

struct TagPayload {
    uint32_t value;
};

void *_tag_new(uint32_t value) {
    auto *p = static_cast<TagPayload *>(mem_alloc(sizeof(TagPayload)));
    p->value = value;
    g_tag_live.fetch_add(1);
    return p;
}

void *_tag_create(const block_entity_type_t *, const json_value_t *) {
    return _tag_new(0);
}

void _tag_destroy(const block_entity_type_t *, void *instance) {
    g_tag_live.fetch_sub(1);
    mem_free(instance);
}

bool _tag_serialize(const block_entity_type_t *, void *instance, net_buffer_t *writer) {
    net_buffer_write_u32(writer, static_cast<TagPayload *>(instance)->value);
    return net_buffer_ok(writer);
}

void *_tag_deserialize(const block_entity_type_t *, net_buffer_t *reader) {
    uint32_t value = net_buffer_read_u32(reader);
    // The reader is checked before anything is allocated, so input that is too short leaves no
    // payload to free.
    return net_buffer_ok(reader) ? _tag_new(value) : nullptr;
}

bool _tag_to_json(const block_entity_type_t *, void *, json_document_t *, json_value_t *) {
    return true;
}

} // namespace

void ChunkStoreEnv::SetUp() {
    ASSERT_TRUE(intern_init());
    ASSERT_NE(events_init(), nullptr);
    ASSERT_NE(registries_init(), nullptr);
    block_entity_ops_t ops{};
    ops.create = _tag_create;
    ops.destroy = _tag_destroy;
    ops.serialize = _tag_serialize;
    ops.deserialize = _tag_deserialize;
    ops.to_json = _tag_to_json;
    tag_index_ = block_entity_type_register("test:tag", &ops, 0);
    // Index 0 is the answer of a failed registration.
    ASSERT_NE(tag_index_, 0);
    tag_id_ = intern_get("test:tag");
    g_tag_live = 0;
}

void ChunkStoreEnv::TearDown() {
    EXPECT_EQ(g_tag_live.load(), 0) << "every chunk the store took is destroyed exactly once";
    registries_shutdown(nullptr);
    events_shutdown();
    intern_shutdown();
}

// The payload is allocated here and counted at once, so the record must be handed to a put or the
// check in TearDown fails.
chunk_block_entity_t ChunkStoreEnv::tag_entity(uint32_t cell, uint32_t value) const {
    chunk_block_entity_t e{};
    e.cell_index = cell;
    e.type_index = tag_index_;
    e.type_id = tag_id_;
    e.payload = _tag_new(value);
    return e;
}

chunk_t *ChunkStoreEnv::tagged_chunk(chunk_pos_t pos, uint32_t value) const {
    chunk_t *chunk = chunk_create(pos);
    chunk_block_entity_t e = tag_entity(0, value);
    EXPECT_TRUE(chunk_block_entity_put(chunk, &e));
    return chunk;
}

// Looks at cell 0, where tagged_chunk puts its entity. A missing entity gives 0, so tests need
// nonzero values to tell the two apart.
uint32_t ChunkStoreEnv::tag_of(chunk_t *chunk) {
    chunk_block_entity_t *e = chunk_block_entity_get(chunk, 0);
    return e == nullptr ? 0 : static_cast<TagPayload *>(e->payload)->value;
}
