/*
 * Checks block entity types from registration to their stored and visible forms. A type is a
 * record of callbacks reached by id or index; instances made through it are written to bytes, read
 * back, shown as JSON, edited from JSON and spilled. The fixture starts the intern table, event
 * bus and registries in that order, looks up the three built-in types and destroys the instances
 * it was asked to keep before shutting everything down in reverse. A probe type counts callback
 * calls, and a byte builder produces payloads that the serializer would not write.
 */
#include "content/block_entities.h"

#include "content/registries.h"
#include "content/registry.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- a type of the test's own that records what its callbacks saw ---------------------------------------

struct Probe {
    int creates = 0;
    int destroys = 0;
    // What probe_to_json returns. A test can flip it after registration, because the callback
    // reads it through the pointer on each call.
    bool to_json_result = true;
};

struct ProbeInstance {
    int value;
};

void *probe_create(const block_entity_type_t *type, const json_value_t *) {
    // The user value is a 64-bit integer that is cast back to a pointer here, so this callback
    // must not run for a type registered with a plain number such as 0 or 7. Destroy and to_json
    // have the same condition.
    reinterpret_cast<Probe *>(type->user)->creates++;
    return new ProbeInstance{1};
}
void probe_destroy(const block_entity_type_t *type, void *instance) {
    reinterpret_cast<Probe *>(type->user)->destroys++;
    // Matches the new in both probe_create and probe_deserialize, so instances from either source
    // can be destroyed here.
    delete static_cast<ProbeInstance *>(instance);
}
bool probe_serialize(const block_entity_type_t *, void *instance, net_buffer_t *writer) {
    net_buffer_write_i32(writer, static_cast<ProbeInstance *>(instance)->value);
    return net_buffer_ok(writer);
}
void *probe_deserialize(const block_entity_type_t *, net_buffer_t *reader) {
    // A loaded instance does not raise the create count, so creates stands for calls of the create
    // callback alone.
    return new ProbeInstance{net_buffer_read_i32(reader)};
}
bool probe_to_json(const block_entity_type_t *type, void *instance, json_document_t *document, json_value_t *root) {
    // The member is added even when the result will be false, so a discarded view is one that
    // already had content.
    root->AddMember("value", json_value_t(static_cast<ProbeInstance *>(instance)->value), document->GetAllocator());
    return reinterpret_cast<Probe *>(type->user)->to_json_result;
}
// A second serialize, so that a replaced record can be told apart from the first.
bool probe_serialize_twice(const block_entity_type_t *type, void *instance, net_buffer_t *writer) {
    // Writes the value twice, eight bytes in all, and stops if the first write fails. The tests
    // compare just the function pointer.
    return probe_serialize(type, instance, writer) && probe_serialize(type, instance, writer);
}

block_entity_ops_t probe_ops() {
    // Value initialisation leaves every callback that is not set below null. The five set here are
    // the ones registration insists on; from_json, spill, tick and the others stay absent.
    block_entity_ops_t ops{};
    ops.create = probe_create;
    ops.destroy = probe_destroy;
    ops.serialize = probe_serialize;
    ops.deserialize = probe_deserialize;
    ops.to_json = probe_to_json;
    return ops;
}

// ---- helpers ----------------------------------------------------------------------------------------------

std::vector<uint8_t> payload_of(const block_entity_type_t *type, void *instance) {
    // 16 KiB of scratch space. The largest payload built here, 64 slots with 12-character ids,
    // needs well under 2 KiB.
    std::vector<uint8_t> storage(1 << 14);
    net_buffer_t b;
    net_buffer_write_init(&b, storage.data(), storage.size());
    EXPECT_TRUE(type->ops.serialize(type, instance, &b));
    // position is the number of bytes written, so this cuts off the unused rest and lets payloads
    // be compared whole.
    storage.resize(b.position);
    return storage;
}

// Returns a new instance that the caller has to destroy or hand to keep(), or null if the type
// refused the bytes.
void *decode(const block_entity_type_t *type, const std::vector<uint8_t> &bytes) {
    net_buffer_t b;
    net_buffer_read_init(&b, bytes.data(), bytes.size());
    return type->ops.deserialize(type, &b);
}

// Little-endian payload builder, including payloads no honest writer produces.
struct Bytes {
    std::vector<uint8_t> bytes;
    Bytes &u16(uint16_t v) {
        // Low byte first, whatever the host's byte order: 4 becomes 04 00.
        bytes.push_back(static_cast<uint8_t>(v));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Bytes &u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    Bytes &str(const std::string &s) {
        // A string is a 16-bit length and then its characters, without a terminator.
        u16(static_cast<uint16_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // Takes 2 + length + 4 bytes: 16 for "base:stick" and 6 for an empty slot. The size checks on
    // malformed payloads below build on these two numbers.
    Bytes &slot(const std::string &item, uint32_t count) { return str(item).u32(count); }
};

std::string view_of(const block_entity_type_t *type, void *instance, const chunk_multiblock_ref_t *membership) {
    // A start value that no view has, so the zero expected on failure must have been written by
    // the call.
    size_t length = 12345;
    char *text = block_entity_view_json_alloc(type, instance, membership, &length);
    if (!text) {
        EXPECT_EQ(length, 0u);
        return "<null>";
    }
    std::string out(text, length);
    // Equal lengths show that the text is NUL-terminated and has no NUL inside it.
    EXPECT_EQ(strlen(text), length);
    // The view is allocated for the caller, who frees it with mem_free; the string above has
    // already copied it.
    mem_free(text);
    return out;
}

bool apply(const block_entity_type_t *type, void *instance, const std::string &json) {
    // Data and size are passed separately, so an empty string arrives as a length of 0.
    return block_entity_apply_json(type, instance, json.data(), json.size());
}

std::vector<std::pair<std::string, uint32_t>> slots_of(const block_container_t *c) {
    std::vector<std::pair<std::string, uint32_t>> out;
    // Covers slot_count slots and not the whole array behind them. A null item id becomes an empty
    // string so that expected lists can be written as plain pairs.
    for (uint16_t i = 0; i < c->slot_count; ++i) {
        out.emplace_back(c->slots[i].item_id ? c->slots[i].item_id : "", c->slots[i].count);
    }
    return out;
}

std::string log_file_text(const std::string &dir) {
    std::string out;
    std::error_code ec;
    // With the error code overload a missing directory gives an empty text instead of an
    // exception. Files come in no fixed order, so callers should search for single lines.
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
        out += test_read_text(entry.path().string());
    }
    return out;
}

class BlockEntitiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(registries_init(), nullptr);
        // An id is first resolved to an index and then to the record. No test registers the
        // built-in types, so finding them shows that starting the registries did.
        container_ = block_entity_type_by_id(block_entity_type_index("base:container"));
        member_ = block_entity_type_by_id(block_entity_type_index("base:member"));
        multiblock_ = block_entity_type_by_id(block_entity_type_index("base:multiblock"));
        ASSERT_NE(container_, nullptr);
        ASSERT_NE(member_, nullptr);
        ASSERT_NE(multiblock_, nullptr);
    }
    void TearDown() override {
        // Must come before the registries shut down, because destroy is called through the type
        // record, and the record belongs to the registry.
        for (auto &[type, instance] : made_) {
            type->ops.destroy(type, instance);
        }
        registries_shutdown(nullptr);
        events_shutdown();
        intern_shutdown();
    }
    // An instance destroyed by the fixture.
    void *keep(const block_entity_type_t *type, void *instance) {
        // Null is let through unrecorded, so the result of a refused create or decode can be
        // passed in directly.
        if (instance) {
            made_.emplace_back(type, instance);
        }
        return instance;
    }
    block_container_t *container(const char *config = nullptr) {
        return static_cast<block_container_t *>(keep(container_, block_entity_instance_create(container_, config)));
    }
    static void fill(block_container_t *c, uint16_t slot, const char *item, uint32_t count) {
        // Writes the slot directly, without the checks of the JSON path, which lets tests build
        // half-filled slots such as a count without an item. The caller keeps the slot index in
        // range.
        c->slots[slot] = block_container_slot_t{item ? intern_get(item) : nullptr, count};
    }

    const block_entity_type_t *container_ = nullptr;
    const block_entity_type_t *member_ = nullptr;
    const block_entity_type_t *multiblock_ = nullptr;

private:
    std::vector<std::pair<const block_entity_type_t *, void *>> made_;
};

// ---- registration and lookup -----------------------------------------------------------------------------

TEST_F(BlockEntitiesTest, TheRegistryLivesInTheSetAndHoldsTheThreeBuiltInTypes) {
    registry_t *registry = block_entity_registry_get();
    ASSERT_NE(registry, nullptr);
    EXPECT_EQ(registries_instance_get()->get("block_entity"), registry);
    // The baseline for the refusal test further down, which expects the same count after its
    // failed registrations.
    EXPECT_EQ(registry_count(registry), 3u);

    for (const auto *type : {container_, member_, multiblock_}) {
        const uint16_t index = block_entity_type_index(type->id);
        EXPECT_NE(index, 0u) << type->id;
        EXPECT_EQ(block_entity_type_by_id(index), type);
        // Compares pointers, not text: interning gives equal strings one address.
        EXPECT_EQ(type->id, intern_get(type->id)) << "the id is interned";
        EXPECT_EQ(type->user, 0u);
        EXPECT_TRUE(type->ops.create && type->ops.destroy && type->ops.serialize && type->ops.deserialize &&
                    type->ops.to_json);
        EXPECT_FALSE(type->ops.tick || type->ops.multiblock || type->ops.use || type->ops.action) << type->id;
    }
    // Of the built-in types only the container has contents to edit or drop, so the other two
    // leave both callbacks null.
    EXPECT_TRUE(container_->ops.from_json && container_->ops.spill);
    EXPECT_FALSE(member_->ops.from_json || member_->ops.spill);
    EXPECT_FALSE(multiblock_->ops.from_json || multiblock_->ops.spill);
}

TEST_F(BlockEntitiesTest, RegisteredTypesResolveByIdAndByIndex) {
    Probe probe;
    block_entity_ops_t ops = probe_ops();
    // The address of the probe travels as the 64-bit user value, and the index returned here is
    // what later lookups use.
    const uint16_t index = block_entity_type_register("test:machine", &ops, reinterpret_cast<uint64_t>(&probe));
    ASSERT_NE(index, 0u);
    EXPECT_EQ(block_entity_type_index("test:machine"), index);

    const block_entity_type_t *type = block_entity_type_by_id(index);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type->id, "test:machine");
    EXPECT_EQ(type->user, reinterpret_cast<uint64_t>(&probe));
    EXPECT_EQ(type->ops.create, probe_create);
    EXPECT_EQ(type->ops.from_json, nullptr);
    EXPECT_EQ(type->ops.tick, nullptr) << "a type with only the required callbacks never ticks";

    // Only the low 16 bits of an index count.
    EXPECT_EQ(block_entity_type_by_id(index | 0x50000u), type);
    EXPECT_EQ(block_entity_type_by_id(0), nullptr);
    // The low 16 bits of 0x10000 are zero, so this is the same as asking for index 0, which names
    // no type.
    EXPECT_EQ(block_entity_type_by_id(0x10000u), nullptr);
    EXPECT_EQ(block_entity_type_index("test:unknown"), 0u);
    EXPECT_EQ(block_entity_type_index(nullptr), 0u);

    // The callbacks find the user value in the record they receive.
    void *instance = block_entity_instance_create(type, nullptr);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(probe.creates, 1);
    // Destroyed by hand while probe is still in scope. The fixture's cleanup runs after this
    // function ends, when the user value would point to a dead object.
    type->ops.destroy(type, instance);
    EXPECT_EQ(probe.destroys, 1);
}

TEST_F(BlockEntitiesTest, RegisteringAgainSwitchesTheCallbacksAndKeepsTheOldRecordReadable) {
    Probe probe;
    block_entity_ops_t ops = probe_ops();
    const uint16_t index = block_entity_type_register("test:machine", &ops, reinterpret_cast<uint64_t>(&probe));
    // The records picked up here are read after they are replaced: the read section keeps them allocated.
    reclaim_read_scope_t read;
    const block_entity_type_t *first = block_entity_type_by_id(index);
    ASSERT_NE(first, nullptr);

    // Changes the local struct after it was registered. The first record must keep its old
    // callback, which shows that registration took a copy.
    ops.serialize = probe_serialize_twice;
    // The user value 7 is no address, so no instance of this version may be created or destroyed
    // with the probe callbacks.
    EXPECT_EQ(block_entity_type_register("test:machine", &ops, 7), index) << "an id keeps its index";
    const block_entity_type_t *second = block_entity_type_by_id(index);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->ops.serialize, probe_serialize_twice);
    EXPECT_EQ(second->user, 7u);
    // A reader that picked up the first record before the replacement may still use it.
    EXPECT_STREQ(first->id, "test:machine");
    EXPECT_EQ(first->ops.serialize, probe_serialize);

    EXPECT_TRUE(block_entity_type_unregister("test:machine"));
    // The index no longer resolves and neither does the id, yet both records picked up earlier
    // remain readable.
    EXPECT_EQ(block_entity_type_by_id(index), nullptr);
    EXPECT_EQ(block_entity_type_index("test:machine"), 0u);
    EXPECT_FALSE(block_entity_type_unregister("test:machine"));
    EXPECT_FALSE(block_entity_type_unregister("test:never"));
    EXPECT_FALSE(block_entity_type_unregister(nullptr));
    EXPECT_STREQ(second->id, "test:machine") << "an unregistered record stays readable inside the section";

    EXPECT_EQ(block_entity_type_register("test:machine", &ops, 0), index) << "it comes back at its index";
}

TEST_F(BlockEntitiesTest, RegistrationRefusesIncompleteTypes) {
    // Each required callback missing in turn.
    const struct {
        const char *name;
        void (*clear)(block_entity_ops_t *);
    } missing[] = {
        {"create", [](block_entity_ops_t *o) { o->create = nullptr; }},
        {"destroy", [](block_entity_ops_t *o) { o->destroy = nullptr; }},
        {"serialize", [](block_entity_ops_t *o) { o->serialize = nullptr; }},
        {"deserialize", [](block_entity_ops_t *o) { o->deserialize = nullptr; }},
        {"to_json", [](block_entity_ops_t *o) { o->to_json = nullptr; }},
    };
    for (const auto &m : missing) {
        // A fresh, complete set each time, so that exactly one callback is missing per row and the
        // refusal can be put down to it.
        block_entity_ops_t ops = probe_ops();
        m.clear(&ops);
        log_capture_begin();
        EXPECT_EQ(block_entity_type_register("test:partial", &ops, 0), 0u) << m.name;
        const std::string log = log_capture_end();
        EXPECT_NE(log.find("[E][BlockEntities] Type 'test:partial' is missing a required callback"), std::string::npos)
            << m.name << "\n"
            << log;
    }
    // The refused attempts must not leave an entry behind.
    EXPECT_EQ(block_entity_type_index("test:partial"), 0u);

    // Refused without a message.
    block_entity_ops_t ops = probe_ops();
    log_capture_begin();
    EXPECT_EQ(block_entity_type_register(nullptr, &ops, 0), 0u);
    EXPECT_EQ(block_entity_type_register("", &ops, 0), 0u);
    EXPECT_EQ(block_entity_type_register("test:x", nullptr, 0), 0u);
    EXPECT_EQ(log_capture_end().find("BlockEntities"), std::string::npos);
    EXPECT_EQ(registry_count(block_entity_registry_get()), 3u);
}

TEST_F(BlockEntitiesTest, RegistrationsAreLoggedAtDebugLevel) {
    // The built-ins registered in SetUp logged before the logger ran at debug level; start again with it.
    registries_shutdown(nullptr);
    TempDir dir;
    // The logger has to run at debug level before the registries start, or the lines for the
    // built-in types would be missing.
    ASSERT_NE(logger_init(dir.path().c_str(), LOG_DEBUG, false, "test"), nullptr);
    ASSERT_NE(registries_init(), nullptr);
    block_entity_ops_t ops = probe_ops();
    const uint16_t index = block_entity_type_register("test:machine", &ops, 0);
    const uint16_t container = block_entity_type_index("base:container");
    logger_get()->set_level(LOG_INFO);
    // The logger is stopped before its files are read, so that the text is complete.
    logger_shutdown();

    const std::string log = log_file_text(dir.path());
    // Each line carries the index the type was given, so the expected text is built from the
    // indexes and not from fixed numbers.
    for (auto [id, i] : {std::pair<const char *, uint16_t>{"base:container", container},
                         {"base:member", block_entity_type_index("base:member")},
                         {"base:multiblock", block_entity_type_index("base:multiblock")},
                         {"test:machine", index}}) {
        const std::string line =
            "[D][BlockEntities] Registered type '" + std::string(id) + "' (#" + std::to_string(i) + ")";
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

TEST_F(BlockEntitiesTest, AfterShutdownEveryOperationAnswersNothing) {
    // Has to be made while the registry is up, because creation is refused later. It is not handed
    // to keep() and is destroyed further down.
    void *instance = block_entity_instance_create(container_, nullptr);
    ASSERT_NE(instance, nullptr);
    const uint16_t index = block_entity_type_index("base:container");
    const block_entity_type_t *type = container_;

    EXPECT_TRUE(block_entity_registry_shutdown());
    EXPECT_FALSE(block_entity_registry_shutdown()) << "it reports the previous flag";
    EXPECT_EQ(block_entity_registry_get(), nullptr);
    EXPECT_EQ(block_entity_type_by_id(index), nullptr);
    EXPECT_EQ(block_entity_type_index("base:container"), 0u);
    block_entity_ops_t ops = probe_ops();
    EXPECT_EQ(block_entity_type_register("test:late", &ops, 0), 0u);
    EXPECT_FALSE(block_entity_type_unregister("base:member"));
    // The type pointer still refers to a live record, so the refusals here come from the registry
    // being down and not from a failed lookup.
    EXPECT_EQ(block_entity_instance_create(type, nullptr), nullptr);
    EXPECT_EQ(view_of(type, instance, nullptr), "<null>");
    EXPECT_FALSE(apply(type, instance, "{\"slots\":[]}"));

    // The record belongs to the registry, which the set still holds until it shuts down.
    type->ops.destroy(type, instance);
    EXPECT_NE(registries_instance_get()->get("block_entity"), nullptr);
}

// ---- instance creation -------------------------------------------------------------------------------------

TEST_F(BlockEntitiesTest, ContainerSlotCountComesFromItsConfiguration) {
    // Non-negative integers are clamped to 1..64, and 2^64 - 1 must end as 64 without wrapping on
    // the way to 16 bits. Anything else, such as -5, 3.0, "12" or null, is treated as if no count
    // was given, which means 27.
    const struct {
        const char *config;
        uint16_t slots;
    } cases[] = {
        {nullptr, 27},
        {"", 27},
        {"{}", 27},
        {"{\"type\":\"base:container\",\"slots\":0}", 1},
        {"{\"slots\":1}", 1},
        {"{\"slots\":9}", 9},
        {"{\"slots\":64}", 64},
        {"{\"slots\":65}", 64},
        {"{\"slots\":100}", 64},
        {"{\"slots\":18446744073709551615}", 64},
        {"{\"slots\":-5}", 27},
        {"{\"slots\":3.0}", 27},
        {"{\"slots\":\"12\"}", 27},
        {"{\"slots\":null}", 27},
    };
    for (const auto &c : cases) {
        block_container_t *made = container(c.config);
        ASSERT_NE(made, nullptr) << (c.config ? c.config : "null");
        EXPECT_EQ(made->slot_count, c.slots) << (c.config ? c.config : "null");
        // Walks the whole array, so the slots beyond slot_count must start out empty as well.
        for (const block_container_slot_t &slot : made->slots) {
            EXPECT_EQ(slot.item_id, nullptr);
            EXPECT_EQ(slot.count, 0u);
        }
    }
}

TEST_F(BlockEntitiesTest, MalformedConfigurationIsRefusedWithoutCallingCreate) {
    Probe probe;
    block_entity_ops_t ops = probe_ops();
    const block_entity_type_t *type =
        block_entity_type_by_id(block_entity_type_register("test:machine", &ops, reinterpret_cast<uint64_t>(&probe)));
    ASSERT_NE(type, nullptr);
    // Covers broken JSON, valid JSON whose root is no object, and an object followed by more text.
    // All of them are refused with the same message.
    for (const char *text : {"{", "{\"slots\":}", "[1,2]", "42", "\"text\"", "{} trailing"}) {
        log_capture_begin();
        EXPECT_EQ(block_entity_instance_create(type, text), nullptr) << text;
        const std::string log = log_capture_end();
        EXPECT_NE(log.find("[W][BlockEntities] Type 'test:machine': malformed block_entity config JSON"),
                  std::string::npos)
            << text << "\n"
            << log;
    }
    // The configuration is checked before the callback runs, so the type's create has no
    // half-parsed input to deal with.
    EXPECT_EQ(probe.creates, 0);
    EXPECT_EQ(block_entity_instance_create(nullptr, "{}"), nullptr);
}

// ---- container payload -----------------------------------------------------------------------------------

TEST_F(BlockEntitiesTest, ContainerPayloadIsWrittenAsTheFormatSaysAndReadsBack) {
    block_container_t *c = container("{\"slots\":4}");
    fill(c, 0, "base:stick", 3);
    fill(c, 1, "base:apple", 0); // an item without a count is an empty slot
    fill(c, 2, nullptr, 9);      // a count without an item too
    // Larger than INT32_MAX, so a count handled as signed anywhere on the way would come back
    // wrong.
    fill(c, 3, "base:coal", 4000000000u);

    const std::vector<uint8_t> payload = payload_of(container_, c);
    Bytes expect;
    // The slot count comes first, then each slot in order. Both half-filled slots are written like
    // an empty one, as an empty id and a count of 0.
    expect.u16(4).slot("base:stick", 3).slot("", 0).slot("", 0).slot("base:coal", 4000000000u);
    EXPECT_EQ(payload, expect.bytes);

    auto *back = static_cast<block_container_t *>(keep(container_, decode(container_, payload)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->slot_count, 4u);
    EXPECT_EQ(slots_of(back), (std::vector<std::pair<std::string, uint32_t>>{
                                  {"base:stick", 3}, {"", 0}, {"", 0}, {"base:coal", 4000000000u}}));
    EXPECT_EQ(back->slots[0].item_id, intern_get("base:stick")) << "ids read back are interned";
    // Writing the loaded container again has to give the same bytes, so the stored form is stable.
    EXPECT_EQ(payload_of(container_, back), payload);

    // A full container of 64 slots survives the trip as well.
    block_container_t *full = container("{\"slots\":64}");
    for (uint16_t i = 0; i < 64; ++i) {
        // The counts start at 1, because a slot with a count of 0 would be written as empty and
        // lose its id.
        fill(full, i, ("test:item_" + std::to_string(i)).c_str(), i + 1u);
    }
    auto *full_back =
        static_cast<block_container_t *>(keep(container_, decode(container_, payload_of(container_, full))));
    ASSERT_NE(full_back, nullptr);
    EXPECT_EQ(slots_of(full_back), slots_of(full));
}

TEST_F(BlockEntitiesTest, ContainerPayloadsThatCannotBeReadAreRefusedWithTheReason) {
    // An empty slot takes 6 bytes, so a slot count can be refused before any slot is read. Three
    // slots need at least 18 bytes, and the single one sent provides 16.
    Bytes cut_slots; // three slots claimed, one sent
    cut_slots.u16(3).slot("base:stick", 1);
    Bytes cut_id; // the id claims more bytes than follow
    // The 12 bytes after the slot count are enough for one minimal slot, so this passes the size
    // estimate and fails while the id is read.
    cut_id.u16(1).u16(40);
    cut_id.bytes.insert(cut_id.bytes.end(), 10, 'x');
    Bytes cut_count; // the last count is missing two bytes
    // 29 bytes follow the slot count, more than the 12 that two slots need at least. The first
    // slot reads fine and the cut shows in the second.
    cut_count.u16(2).slot("base:stick", 1).str("base:coal").u16(5);
    Bytes bogus_count; // a count within the limit but far more than the bytes hold
    bogus_count.u16(64).slot("base:stick", 1);

    const struct {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *reason;
    } cases[] = {
        {"nothing", {}, "the slot count is cut off"},
        {"one byte", {1}, "the slot count is cut off"},
        {"slot count 0", Bytes().u16(0).bytes, "slot count 0 is not in 1..64"},
        {"slot count 65", Bytes().u16(65).slot("base:stick", 1).bytes, "slot count 65 is not in 1..64"},
        {"slot count 65535", Bytes().u16(0xFFFF).bytes, "slot count 65535 is not in 1..64"},
        {"64 slots in 16 bytes", bogus_count.bytes, "64 slots cannot fit in the 16 bytes left"},
        {"a truncated slot list", cut_slots.bytes, "3 slots cannot fit in the 16 bytes left"},
        {"an id past the end", cut_id.bytes, "slot 1 of 1 is cut off"},
        {"a count past the end", cut_count.bytes, "slot 2 of 2 is cut off"},
    };
    for (const auto &c : cases) {
        log_capture_begin();
        void *instance = decode(container_, c.bytes);
        const std::string log = log_capture_end();
        EXPECT_EQ(instance, nullptr) << c.what;
        // Does nothing for the expected null. If a payload were accepted after all, the instance
        // would still be destroyed.
        keep(container_, instance);
        EXPECT_NE(log.find(std::string("[W][BlockEntities] Refused a container payload: ") + c.reason),
                  std::string::npos)
            << c.what << "\n"
            << log;
    }
}

TEST_F(BlockEntitiesTest, AnOverlongItemIdLeavesItsSlotEmptyAndTheRestStillReads) {
    // The longest id that is kept has 127 characters: 5 for "test:" and 122 more. The other one
    // has one character too many.
    const std::string id127 = "test:" + std::string(122, 'a');
    const std::string id128 = "test:" + std::string(123, 'b');
    ASSERT_EQ(id127.size(), 127u);
    ASSERT_EQ(id128.size(), 128u);
    Bytes payload;
    // The overlong id comes first, so the slots after it read correctly only if all of its 128
    // characters and its count are skipped.
    payload.u16(3).slot(id128, 5).slot(id127, 6).slot("base:stick", 7);
    auto *c = static_cast<block_container_t *>(keep(container_, decode(container_, payload.bytes)));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(slots_of(c), (std::vector<std::pair<std::string, uint32_t>>{{"", 0}, {id127, 6}, {"base:stick", 7}}));
}

// The payloads above, cut, flipped and stretched: whatever is accepted must write back and read back to itself.
TEST_F(BlockEntitiesTest, MutatedPayloadsEitherReadConsistentlyOrAreRefused) {
    struct SplitMix64 {
        uint64_t state;
        uint64_t next() {
            // SplitMix64 with a fixed seed, so every run produces the same mutations and a failure
            // can be repeated.
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            return z ^ (z >> 31);
        }
        // Returns a value from 0 to n - 1, and 0 for n = 0, where the modulo would divide by zero.
        // The slight bias of the modulo does not matter here.
        size_t below(size_t n) { return n ? static_cast<size_t>(next() % n) : 0; }
    } rng{42};
    std::vector<std::vector<uint8_t>> seeds = {
        Bytes().u16(3).slot("base:stick", 3).slot("", 0).slot("base:coal", 9).bytes,
        Bytes().u16(1).slot("a:b", 1).bytes,
        Bytes().u16(2).slot("", 0).slot("", 0).bytes,
    };
    log_capture_begin(); // the refusals are expected; keep them out of the test output
    // Counts the payloads that were read. Without the check at the end, a decoder that refused
    // everything would pass.
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::vector<uint8_t> bytes = seeds[rng.below(seeds.size())];
        // Applies one to three mutations in a row, so a later one may meet an already emptied
        // vector. Each case has to cope with that.
        for (size_t n = 1 + rng.below(3); n > 0; --n) {
            switch (rng.below(4)) {
            case 0:
                if (!bytes.empty()) {
                    // The mask is 1 to 255 and never 0, so the byte really changes.
                    bytes[rng.below(bytes.size())] ^= static_cast<uint8_t>(1 + rng.below(255));
                }
                break;
            case 1:
                // The new size is at most the old one, so this cuts the payload and adds nothing.
                bytes.resize(rng.below(bytes.size() + 1));
                break;
            case 2:
                // The position may equal the size, which appends the byte at the end.
                bytes.insert(bytes.begin() + static_cast<long>(rng.below(bytes.size() + 1)),
                             static_cast<uint8_t>(rng.next()));
                break;
            default:
                if (bytes.size() >= 2) {
                    // One less than the size, so that at + 1 is still inside. The pair reads as
                    // 65535 or 255 in little-endian order, which makes an oversized count or
                    // length if it hits one.
                    const size_t at = rng.below(bytes.size() - 1);
                    bytes[at] = 0xFF;
                    bytes[at + 1] = static_cast<uint8_t>(rng.below(2) ? 0xFF : 0x00);
                }
                break;
            }
        }
        auto *c = static_cast<block_container_t *>(decode(container_, bytes));
        // A refusal is a valid outcome; the checks below apply to payloads that were accepted.
        if (!c) {
            continue;
        }
        ++accepted;
        EXPECT_GE(c->slot_count, 1u);
        EXPECT_LE(c->slot_count, 64u);
        const std::vector<uint8_t> again = payload_of(container_, c);
        auto *c2 = static_cast<block_container_t *>(decode(container_, again));
        EXPECT_NE(c2, nullptr);
        if (c2) {
            // Compares slots and not bytes. The decoder must settle half-filled slots while
            // reading: an id kept with a count of 0 would be written as an empty slot and differ
            // on the second read.
            EXPECT_EQ(slots_of(c2), slots_of(c));
            container_->ops.destroy(container_, c2);
        }
        // Destroyed at once instead of through keep(), so instances do not pile up over 3000
        // rounds.
        container_->ops.destroy(container_, c);
    }
    log_capture_end();
    EXPECT_GT(accepted, 0);
}

// ---- view --------------------------------------------------------------------------------------------------

TEST_F(BlockEntitiesTest, ContainerViewListsEverySlotInOrder) {
    block_container_t *c = container("{\"slots\":3}");
    fill(c, 0, "base:stick", 3);
    // Empty slots appear as null instead of being left out, so a position in the array is the slot
    // number.
    EXPECT_EQ(view_of(container_, c, nullptr),
              "{\"type\":\"base:container\",\"slots\":[{\"item\":\"base:stick\",\"count\":3},null,null]}");

    fill(c, 0, nullptr, 0);
    // The largest 32-bit count has to appear as an unsigned number, not as -1.
    fill(c, 2, "base:coal", 4294967295u);
    EXPECT_EQ(view_of(container_, c, nullptr),
              "{\"type\":\"base:container\",\"slots\":[null,null,{\"item\":\"base:coal\",\"count\":4294967295}]}");

    // The length is optional.
    char *text = block_entity_view_json_alloc(container_, c, nullptr, nullptr);
    ASSERT_NE(text, nullptr);
    mem_free(text);
}

TEST_F(BlockEntitiesTest, ViewCarriesTheMembershipOfAFormedMultiblock) {
    void *member = keep(member_, block_entity_instance_create(member_, nullptr));
    void *master = keep(multiblock_, block_entity_instance_create(multiblock_, nullptr));
    block_container_t *c = container("{\"slots\":1}");
    ASSERT_NE(member, nullptr);
    ASSERT_NE(master, nullptr);

    chunk_multiblock_ref_t ref{};
    ref.pattern_id = intern_get("base:blast_furnace");
    ref.rotation = 2;
    ref.state = 7;
    ref.master_x = -1;
    ref.master_y = 64;
    ref.master_z = 300;
    // Ends right before the value of is_master, so each expectation adds its own value and closes
    // the object.
    const std::string membership = "\"multiblock\":{\"pattern\":\"base:blast_furnace\",\"rotation\":2,\"state\":7,"
                                   "\"master\":{\"x\":-1,\"y\":64,\"z\":300},\"is_master\":";
    // All three calls get the same reference, so is_master follows from the type: false for
    // base:member, true for the multiblock and for the container.
    EXPECT_EQ(view_of(member_, member, &ref), "{\"type\":\"base:member\"," + membership + "false}}");
    EXPECT_EQ(view_of(multiblock_, master, &ref), "{\"type\":\"base:multiblock\"," + membership + "true}}");
    // The membership comes before the type's own fields, so it is added before to_json runs.
    EXPECT_EQ(view_of(container_, c, &ref), "{\"type\":\"base:container\"," + membership + "true},\"slots\":[null]}");

    // Without a membership, or with one that names no pattern, there is no "multiblock" key.
    EXPECT_EQ(view_of(member_, member, nullptr), "{\"type\":\"base:member\"}");
    ref.pattern_id = nullptr;
    EXPECT_EQ(view_of(member_, member, &ref), "{\"type\":\"base:member\"}");
}

TEST_F(BlockEntitiesTest, AViewThatToJsonDiscardsIsNull) {
    Probe probe;
    block_entity_ops_t ops = probe_ops();
    const block_entity_type_t *type =
        block_entity_type_by_id(block_entity_type_register("test:machine", &ops, reinterpret_cast<uint64_t>(&probe)));
    void *instance = block_entity_instance_create(type, nullptr);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(view_of(type, instance, nullptr), "{\"type\":\"test:machine\",\"value\":1}");
    // Takes effect without registering again, since the callback reads the flag through the user
    // pointer. The member it adds must not leak out as a partial view.
    probe.to_json_result = false;
    EXPECT_EQ(view_of(type, instance, nullptr), "<null>");
    EXPECT_EQ(view_of(nullptr, instance, nullptr), "<null>");
    EXPECT_EQ(view_of(type, nullptr, nullptr), "<null>");
    // Has to happen here, because the probe that the callback counts in is gone by the time the
    // fixture cleans up.
    type->ops.destroy(type, instance);
}

// ---- applying JSON -----------------------------------------------------------------------------------------

TEST_F(BlockEntitiesTest, ApplyingJsonEditsTheSlotsItNames) {
    block_container_t *c = container("{\"slots\":3}");
    // Applying JSON edits the container in place, so every case has to start again from the same
    // three stacks.
    auto reset = [&] {
        fill(c, 0, "base:stick", 3);
        fill(c, 1, "base:apple", 4);
        fill(c, 2, "base:coal", 5);
    };
    using Slots = std::vector<std::pair<std::string, uint32_t>>;
    const Slots untouched = {{"base:stick", 3}, {"base:apple", 4}, {"base:coal", 5}};

    // Array positions are slot numbers: entries past the last slot are ignored, and slots past the
    // last entry keep their contents. An entry that is no object, or lacks a usable item or count,
    // empties its slot. Whole numbers outside the 32-bit range, -3 as well as 5000000000, become
    // 4294967295, while 2.5 is no whole number and empties the slot.
    const struct {
        const char *json;
        bool result;
        Slots slots;
    } cases[] = {
        {"{\"slots\":[null]}", true, {{"", 0}, {"base:apple", 4}, {"base:coal", 5}}},
        {"{\"slots\":[]}", true, untouched},
        {"{\"slots\":[{\"item\":\"base:gem\",\"count\":2},7,{\"item\":\"base:gem\"},{\"item\":\"x:y\",\"count\":1}]}",
         true,
         {{"base:gem", 2}, {"", 0}, {"", 0}}},
        {"{\"slots\":[{\"item\":\"a:b\",\"count\":0},{\"item\":\"\",\"count\":3},{\"item\":1,\"count\":3}]}",
         true,
         {{"", 0}, {"", 0}, {"", 0}}},
        {"{\"slots\":[{\"item\":\"a:b\",\"count\":-3},{\"item\":\"a:b\",\"count\":5000000000},"
         "{\"item\":\"a:b\",\"count\":2.5}]}",
         true,
         {{"a:b", 4294967295u}, {"a:b", 4294967295u}, {"", 0}}},
        {"{\"slots\":[{\"item\":\"a:b\",\"count\":4294967295}]}",
         true,
         {{"a:b", 4294967295u}, {"base:apple", 4}, {"base:coal", 5}}},
        {"{}", false, untouched},
        {"{\"slots\":{}}", false, untouched},
        {"{\"slots\":null}", false, untouched},
        {"[{\"slots\":[null]}]", false, untouched},
        {"{\"slots\":[null]", false, untouched},
        {"", false, untouched},
    };
    for (const auto &k : cases) {
        reset();
        EXPECT_EQ(apply(container_, c, k.json), k.result) << k.json;
        // Also checked when the call fails, because a refused document must not leave a partial
        // edit.
        EXPECT_EQ(slots_of(c), k.slots) << k.json;
    }

    // Only the given length is read.
    reset();
    const std::string text = "{\"slots\":[null]}garbage";
    // "garbage" has 7 characters, so the length given ends right after the closing brace. Reading
    // on to the terminator would make the document malformed.
    EXPECT_TRUE(block_entity_apply_json(container_, c, text.data(), text.size() - 7));
    EXPECT_EQ(slots_of(c)[0].second, 0u);

    // Nothing to apply to, or a type without from_json.
    void *member = keep(member_, block_entity_instance_create(member_, nullptr));
    EXPECT_FALSE(apply(member_, member, "{\"slots\":[null]}"));
    EXPECT_FALSE(apply(nullptr, c, "{\"slots\":[null]}"));
    EXPECT_FALSE(apply(container_, nullptr, "{\"slots\":[null]}"));
    EXPECT_FALSE(block_entity_apply_json(container_, c, nullptr, 0));

    // Hostile nesting is refused before parsing, and the slots stay as they were.
    reset();
    const auto before = slots_of(c);
    // 100000 open brackets would drive a recursive parser just as many levels deep and could
    // exhaust the stack.
    const std::string deep = "{\"slots\":" + std::string(100000, '[');
    log_capture_begin();
    EXPECT_FALSE(apply(container_, c, deep));
    EXPECT_NE(log_capture_end().find("nested too deep"), std::string::npos);
    EXPECT_EQ(slots_of(c), before);
}

// ---- spill -------------------------------------------------------------------------------------------------

TEST_F(BlockEntitiesTest, ContainerSpillsEveryStackItHoldsInSlotOrder) {
    // Slots 0 and 4 stay untouched, while 2 and 3 are half filled. Together they cover each way in
    // which a slot can count as empty.
    block_container_t *c = container("{\"slots\":6}");
    fill(c, 1, "base:coal", 9);
    fill(c, 2, "base:apple", 0);
    fill(c, 3, nullptr, 4);
    fill(c, 5, "base:stick", 1);

    std::vector<std::pair<std::string, uint32_t>> stacks;
    // The sink is a plain function pointer, so the list travels through the user argument. The
    // item text is copied into a string during the call.
    container_->ops.spill(
        container_, c,
        [](const char *item, uint32_t count, void *user) {
            static_cast<std::vector<std::pair<std::string, uint32_t>> *>(user)->emplace_back(item, count);
        },
        &stacks);
    EXPECT_EQ(stacks, (std::vector<std::pair<std::string, uint32_t>>{{"base:coal", 9}, {"base:stick", 1}}));

    // An empty container reports nothing; a null sink is ignored.
    int calls = 0;
    block_container_t *empty = container();
    container_->ops.spill(
        container_, empty, [](const char *, uint32_t, void *user) { ++*static_cast<int *>(user); }, &calls);
    EXPECT_EQ(calls, 0);
    // The container still holds two stacks here, so the null sink is really reached with something
    // to report.
    container_->ops.spill(container_, c, nullptr, nullptr);
}

// ---- member and multiblock ---------------------------------------------------------------------------------

TEST_F(BlockEntitiesTest, MemberAndMultiblockCarryNoStateAndAcceptAnyPayload) {
    for (const auto *type : {member_, multiblock_}) {
        // The configuration is a valid object with an unknown key, which these types accept
        // without using it.
        auto *instance = static_cast<uint8_t *>(keep(type, block_entity_instance_create(type, "{\"ignored\":1}")));
        ASSERT_NE(instance, nullptr) << type->id;
        // An instance is read here as a single zero byte. Creation still has to return a non-null
        // pointer, since null means failure.
        EXPECT_EQ(*instance, 0u);
        // Nothing is written, so an empty payload is the normal stored form and must not be taken
        // for a cut-off one.
        EXPECT_TRUE(payload_of(type, instance).empty()) << type->id;

        // Extra bytes are ignored instead of refused, and the loaded instance is the same as a
        // newly created one.
        for (const std::vector<uint8_t> &payload : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 2, 3, 4, 5}}) {
            auto *loaded = static_cast<uint8_t *>(keep(type, decode(type, payload)));
            ASSERT_NE(loaded, nullptr) << type->id;
            EXPECT_EQ(*loaded, 0u);
        }
    }
}

} // namespace
