/*
 * Keeps a registry of block entity types and routes instance creation, JSON views and JSON edits
 * through the callbacks stored in each type record. block_entity_registry_init must run first: it
 * publishes the registry pointer and an up flag, and until then lookups, registrations and
 * instance calls return null, zero or false. A type is found by its 16-bit index, with 0 standing
 * for no type. Three built-in types are registered here: a container with item slots that can be
 * saved, loaded, viewed, edited and spilled, and two types without state that share one callback
 * table.
 */
#include "content/block_entities.h"

#include "content/registries.h"
#include "content/registry.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"

#include "rapidjson/writer.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *_TAG = "BlockEntities";
constexpr const char *_REGISTRY_TYPE = "block_entity";
constexpr const char *_CONTAINER_ID = "base:container";
// Also compared in block_entity_view_json_alloc, where this id is what makes is_master false.
constexpr const char *_MEMBER_ID = "base:member";
constexpr const char *_MULTIBLOCK_ID = "base:multiblock";

// Smallest encoded container slot: an empty item id (its u16 length) and a u32 count.
constexpr uint64_t _CONTAINER_SLOT_MIN_BYTES = 2 + 4;
// Item ids of a container payload are read into a buffer of this size, so they hold at most 127 bytes.
constexpr size_t _CONTAINER_ITEM_CAPACITY = 128;

// Written by init and shutdown, and read through _registry_if_up. The registry itself comes from
// the registries table; this is a borrowed pointer.
std::atomic<registry_t *> _registry{nullptr};
std::atomic<uint8_t> _up{0};

// The acquire load of the flag pairs with the release store in init, so a thread that sees 1 also
// sees the pointer stored before it. During shutdown a caller may still get null after seeing 1,
// which is why callers test the pointer rather than the flag.
registry_t *_registry_if_up() {
    return _up.load(std::memory_order_acquire) ? _registry.load(std::memory_order_acquire) : nullptr;
}

// Handed to the registry as its destructor for type records. The record is one allocation; the id
// inside it is interned and must not be freed here.
void _type_destroy(void *definition) {
    mem_free(definition);
}

// A type record holding the interned id, the callbacks and the user value; null when memory runs out.
block_entity_type_t *_type_make(const char *interned_id, const block_entity_ops_t *ops, uint64_t user) {
    auto *type = static_cast<block_entity_type_t *>(mem_calloc(1, sizeof(block_entity_type_t)));
    if (type) {
        type->id = interned_id;
        // The callback table is copied, so the caller's table need not outlive the call. The id is
        // kept as a bare pointer, which is why it has to be interned.
        type->ops = *ops;
        type->user = user;
    }
    return type;
}

// ---- "base:container" -----------------------------------------------------------------------------------

bool _slot_filled(const block_container_slot_t &slot) {
    // A slot needs both an id and a non-zero count; one without the other counts as empty for the
    // JSON view and for spilling.
    return slot.item_id && slot.count != 0;
}

// Takes the slot count from the "slots" member of the configuration. A missing member, a negative
// number, a fraction or a string leaves the default; 0 becomes 1, and larger values are capped at
// the maximum. The zeroed allocation makes the slots start out empty.
void *_container_create(const block_entity_type_t *, const json_value_t *configuration) {
    auto *container = static_cast<block_container_t *>(mem_calloc(1, sizeof(block_container_t)));
    if (!container) {
        return nullptr;
    }
    container->slot_count = BLOCK_CONTAINER_SLOTS_DEFAULT;
    if (configuration && configuration->IsObject()) {
        auto found = configuration->FindMember("slots");
        if (found != configuration->MemberEnd() && found->value.IsUint64()) {
            // Compared at 64 bits before narrowing: 65537 cast straight to 16 bits would turn into
            // 1 instead of the maximum.
            const uint64_t slots = found->value.GetUint64();
            container->slot_count = slots == 0                          ? 1
                                    : slots > BLOCK_CONTAINER_SLOTS_MAX ? BLOCK_CONTAINER_SLOTS_MAX
                                                                        : static_cast<uint16_t>(slots);
        }
    }
    return container;
}

// One free is enough: the slots live inside the record, and their item ids belong to the intern
// table.
void _container_destroy(const block_entity_type_t *, void *instance) {
    mem_free(instance);
}

// Writes a u16 slot count, then an id string and a u32 count per slot. _container_deserialize
// reads the same order, so the two must change together, along with _CONTAINER_SLOT_MIN_BYTES.
bool _container_serialize(const block_entity_type_t *, void *instance, net_buffer_t *writer) {
    const auto *container = static_cast<const block_container_t *>(instance);
    net_buffer_write_u16(writer, container->slot_count);
    for (uint16_t i = 0; i < container->slot_count; ++i) {
        const block_container_slot_t &slot = container->slots[i];
        // A half-filled slot is written as fully empty: a zero count blanks the id here, and a
        // missing id zeroes the count on the next line. Empty slots are still written, so
        // positions survive a reload.
        net_buffer_write_string(writer, slot.count != 0 && slot.item_id ? slot.item_id : "");
        net_buffer_write_u32(writer, slot.item_id ? slot.count : 0);
    }
    return net_buffer_ok(writer);
}

// Reads a payload from a chunk file or the network: the slot count is checked against the limit and
// against the bytes that remain before the record is allocated, and whatever cannot be read is refused
// with a warning that says why.
void *_container_deserialize(const block_entity_type_t *, net_buffer_t *reader) {
    const uint16_t slot_count = net_buffer_read_u16(reader);
    if (!net_buffer_ok(reader)) {
        logger_log(LOG_WARN, _TAG, "Refused a container payload: the slot count is cut off");
        return nullptr;
    }
    if (slot_count == 0 || slot_count > BLOCK_CONTAINER_SLOTS_MAX) {
        logger_log(LOG_WARN, _TAG, "Refused a container payload: slot count %u is not in 1..%u", slot_count,
                   BLOCK_CONTAINER_SLOTS_MAX);
        return nullptr;
    }
    const uint64_t remaining = net_buffer_remaining_get(reader);
    // Dividing the remaining bytes avoids trusting the count in a product. With 100 bytes left,
    // 100 / 6 allows 16 slots, so a count of 27 is refused before anything is allocated.
    if (slot_count > remaining / _CONTAINER_SLOT_MIN_BYTES) {
        logger_log(LOG_WARN, _TAG, "Refused a container payload: %u slots cannot fit in the %llu bytes left",
                   slot_count, static_cast<unsigned long long>(remaining));
        return nullptr;
    }

    auto *container = static_cast<block_container_t *>(mem_calloc(1, sizeof(block_container_t)));
    if (!container) {
        return nullptr;
    }
    container->slot_count = slot_count;
    char item[_CONTAINER_ITEM_CAPACITY];
    for (uint16_t i = 0; i < slot_count; ++i) {
        const uint32_t length = net_buffer_read_string(reader, item, sizeof item);
        // Read even when the id turns out to be unusable, so that the reader stands at the start
        // of the next slot.
        const uint32_t count = net_buffer_read_u32(reader);
        // Tested before the id or count is used. A cut-off slot discards the whole container,
        // including slots already filled, so callers do not receive a partial one.
        if (!net_buffer_ok(reader)) {
            logger_log(LOG_WARN, _TAG, "Refused a container payload: slot %u of %u is cut off", i + 1u, slot_count);
            mem_free(container);
            return nullptr;
        }
        // An id that does not fit the buffer, or a slot without an id or a count, leaves the slot empty.
        if (length >= 1 && length < _CONTAINER_ITEM_CAPACITY && item[0] != '\0' && count != 0) {
            // The id sits in a stack buffer that the next slot overwrites, so the container must
            // keep the interned pointer. If interning fails, the slot stays empty and loading goes
            // on.
            const char *interned = intern_get(item);
            if (interned) {
                container->slots[i] = block_container_slot_t{interned, count};
            }
        }
    }
    return container;
}

// Adds a "slots" array with one element per slot, null for an empty one. The array position is
// therefore the slot number, which is how _container_from_json reads it back.
bool _container_to_json(const block_entity_type_t *, void *instance, json_document_t *document, json_value_t *root) {
    const auto *container = static_cast<const block_container_t *>(instance);
    json_document_t::AllocatorType &allocator = document->GetAllocator();
    json_value_t slots(rapidjson::kArrayType);
    slots.Reserve(container->slot_count, allocator);
    for (uint16_t i = 0; i < container->slot_count; ++i) {
        const block_container_slot_t &slot = container->slots[i];
        if (!_slot_filled(slot)) {
            slots.PushBack(json_value_t(), allocator);
            continue;
        }
        json_value_t entry(rapidjson::kObjectType);
        // The allocator argument makes the value copy the string, so the document does not depend
        // on the id's storage.
        entry.AddMember("item", json_value_t(slot.item_id, allocator), allocator);
        entry.AddMember("count", json_value_t(slot.count), allocator);
        slots.PushBack(entry, allocator);
    }
    // AddMember is valid only on an object. For another kind of root the array is dropped and the
    // call still succeeds.
    if (root->IsObject()) {
        root->AddMember("slots", slots, allocator);
    }
    return true;
}

// Fills the slot from {"item": non-empty string, "count": non-zero integer}; empties it for anything else.
// Counts beyond u32 and negative counts saturate at 4294967295.
void _container_slot_apply(block_container_slot_t *slot, const json_value_t &element) {
    *slot = block_container_slot_t{nullptr, 0};
    // The slot is already empty at this point, so each early return below clears it. A null
    // element, as the view writes for empty slots, takes this path.
    if (!element.IsObject()) {
        return;
    }
    auto item = element.FindMember("item");
    auto count = element.FindMember("count");
    if (item == element.MemberEnd() || !item->value.IsString() || item->value.GetString()[0] == '\0' ||
        count == element.MemberEnd()) {
        return;
    }
    // Stays 0 when the count is not an integer, such as 2.5 or "3", and the slot is then left
    // empty.
    uint32_t value = 0;
    if (count->value.IsUint64()) {
        const uint64_t wide = count->value.GetUint64();
        value = wide > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(wide);
    } else if (count->value.IsInt64()) {
        value = UINT32_MAX; // negative
    }
    if (value == 0) {
        return;
    }
    const char *interned = intern_get(item->value.GetString());
    if (interned) {
        *slot = block_container_slot_t{interned, value};
    }
}

// Applies elements by position: with 27 slots and an array of 3, slots 0 to 2 are overwritten and
// 3 to 26 are kept. The root must be an object, which block_entity_apply_json checks beforehand.
bool _container_from_json(const block_entity_type_t *, void *instance, const json_value_t *root, json_document_t *) {
    auto *container = static_cast<block_container_t *>(instance);
    auto found = root->FindMember("slots");
    // Refused before a slot is touched. Once the array is accepted the result is true, even if
    // single elements are invalid and just empty their slots.
    if (found == root->MemberEnd() || !found->value.IsArray()) {
        return false;
    }
    const json_value_t &slots = found->value;
    // Slots past the end of the array keep their contents; elements past the slot count are ignored.
    for (rapidjson::SizeType i = 0; i < slots.Size() && i < container->slot_count; ++i) {
        _container_slot_apply(&container->slots[i], slots[i]);
    }
    return true;
}

// Reports the filled slots to the sink in slot order. The container is not emptied, so a second
// call would report the same items again.
void _container_spill(const block_entity_type_t *, void *instance, block_entity_sink_fn sink, void *sink_user) {
    const auto *container = static_cast<const block_container_t *>(instance);
    if (!sink) {
        return;
    }
    for (uint16_t i = 0; i < container->slot_count; ++i) {
        if (_slot_filled(container->slots[i])) {
            sink(container->slots[i].item_id, container->slots[i].count, sink_user);
        }
    }
}

// A null entry marks an operation the type does not offer. The first five are the ones
// block_entity_type_register insists on.
constexpr block_entity_ops_t _CONTAINER_OPS = {
    .create = _container_create,
    .destroy = _container_destroy,
    .serialize = _container_serialize,
    .deserialize = _container_deserialize,
    .to_json = _container_to_json,
    .from_json = _container_from_json,
    .spill = _container_spill,
    .tick = nullptr,
    .multiblock = nullptr,
    .use = nullptr,
    .action = nullptr,
};

// ---- "base:member" and "base:multiblock": no state ------------------------------------------------------

void *_empty_create(const block_entity_type_t *, const json_value_t *) {
    // One byte gives a stateless type a non-null instance, since null means failure and
    // block_entity_view_json_alloc rejects it.
    return mem_calloc(1, 1);
}

void _empty_destroy(const block_entity_type_t *, void *instance) {
    mem_free(instance);
}

bool _empty_serialize(const block_entity_type_t *, void *, net_buffer_t *) {
    return true;
}

// Any payload is accepted; nothing of it is read.
void *_empty_deserialize(const block_entity_type_t *, net_buffer_t *) {
    return mem_calloc(1, 1);
}

// Adds nothing, so the view holds just the type and, where present, the multiblock data written by
// the caller.
bool _empty_to_json(const block_entity_type_t *, void *, json_document_t *, json_value_t *) {
    return true;
}

// With from_json null, block_entity_apply_json returns false for these types before it parses the
// text.
constexpr block_entity_ops_t _EMPTY_OPS = {
    .create = _empty_create,
    .destroy = _empty_destroy,
    .serialize = _empty_serialize,
    .deserialize = _empty_deserialize,
    .to_json = _empty_to_json,
    .from_json = nullptr,
    .spill = nullptr,
    .tick = nullptr,
    .multiblock = nullptr,
    .use = nullptr,
    .action = nullptr,
};

} // namespace

bool block_entity_registry_init(registries_t *registries) {
    if (!registries || !registries->add) {
        return false;
    }
    registry_t *registry = registries->add(_REGISTRY_TYPE, BLOCK_ENTITY_INDEX_SPACE, _type_destroy);
    if (!registry) {
        return false;
    }
    // The pointer is stored before the flag, so a reader that sees the flag set does not miss the
    // registry. Both must precede the registrations below, because block_entity_type_register
    // refuses to work while the flag is clear.
    _registry.store(registry, std::memory_order_release);
    _up.store(1, std::memory_order_release);

    // The container goes in directly. A record the registry refuses is destroyed by the registry.
    const char *container_id = intern_get(_CONTAINER_ID);
    block_entity_type_t *container = container_id ? _type_make(container_id, &_CONTAINER_OPS, 0) : nullptr;
    const uint32_t index = container ? registry_register(registry, container_id, container) : REGISTRY_INDEX_INVALID;
    // Catches REGISTRY_INDEX_INVALID as well as an index too large for the 16-bit type index.
    if (index > 0xFFFF) {
        logger_log(LOG_ERROR, _TAG, "Failed to register type '%s'", _CONTAINER_ID);
        return false;
    }
    logger_log(LOG_DEBUG, _TAG, "Registered type '%s' (#%u)", container_id, index);

    // Both results are stored before they are combined, so a failure of the first does not skip
    // the second registration.
    const bool member = block_entity_type_register(_MEMBER_ID, &_EMPTY_OPS, 0) != 0;
    const bool multiblock = block_entity_type_register(_MULTIBLOCK_ID, &_EMPTY_OPS, 0) != 0;
    return member && multiblock;
}

bool block_entity_registry_shutdown(void) {
    // The exchange clears the flag and reads its old value in one step, so of two concurrent calls
    // just one returns true. The flag goes down before the pointer; the registry itself is not
    // destroyed here.
    const bool was_up = _up.exchange(0, std::memory_order_acq_rel) != 0;
    _registry.store(nullptr, std::memory_order_release);
    return was_up;
}

registry_t *block_entity_registry_get(void) {
    return _registry_if_up();
}

// Returns the type's index, or 0 on failure. The registry takes over the new record whether or not
// it accepts it, so this function must not free it after registry_register.
uint16_t block_entity_type_register(const char *type_id, const block_entity_ops_t *ops, uint64_t user) {
    registry_t *registry = _registry_if_up();
    if (!registry || !type_id || type_id[0] == '\0' || !ops) {
        return 0;
    }
    // Other callbacks may be null. from_json, for one, is tested where it is called.
    if (!ops->create || !ops->destroy || !ops->serialize || !ops->deserialize || !ops->to_json) {
        logger_log(LOG_ERROR, _TAG, "Type '%s' is missing a required callback", type_id);
        return 0;
    }
    const char *interned = intern_get(type_id);
    block_entity_type_t *type = interned ? _type_make(interned, ops, user) : nullptr;
    if (!type) {
        logger_log(LOG_ERROR, _TAG, "Failed to register type '%s'", type_id);
        return 0;
    }
    // On failure the registry has already destroyed the record. Nothing is built from the type records, so
    // a replaced one goes to reclamation at once.
    const uint32_t index = registry_register(registry, interned, type);
    registry_retired_release(registry);
    if (index > 0xFFFF) {
        logger_log(LOG_ERROR, _TAG, "Failed to register type '%s'", interned);
        return 0;
    }
    logger_log(LOG_DEBUG, _TAG, "Registered type '%s' (#%u)", interned, index);
    return static_cast<uint16_t>(index);
}

bool block_entity_type_unregister(const char *type_id) {
    registry_t *registry = _registry_if_up();
    // Folds three cases into one null: registry down, no id given, or interning failed.
    const char *interned = registry && type_id ? intern_get(type_id) : nullptr;
    if (!interned || !registry_unregister(registry, interned)) {
        return false;
    }
    // Releases the record that unregistering has just retired, as registration does for a replaced
    // one.
    registry_retired_release(registry);
    return true;
}

const block_entity_type_t *block_entity_type_by_id(uint32_t type_index) {
    // Only the low 16 bits select the type, so callers may pass a value with other data above
    // them: 0x30005 looks up 5, while 0x10000 gives 0 and returns null.
    const uint32_t index = type_index & 0xFFFFu;
    registry_t *registry = _registry_if_up();
    if (!registry || index == 0) {
        return nullptr;
    }
    return static_cast<const block_entity_type_t *>(registry_def_by_index(registry, index));
}

uint16_t block_entity_type_index(const char *type_id) {
    registry_t *registry = _registry_if_up();
    if (!registry || !type_id) {
        return 0;
    }
    const uint32_t index = registry_index_get(registry, type_id);
    // An unknown id gives 0, the same value that registration returns on failure.
    return index > 0xFFFF ? 0 : static_cast<uint16_t>(index);
}

// Without configuration text the create callback receives null and picks its defaults. Text that
// is malformed, or valid but not an object, such as [], yields null rather than a default
// instance.
void *block_entity_instance_create(const block_entity_type_t *type, const char *configuration_json) {
    if (!_registry_if_up() || !type || !type->ops.create) {
        return nullptr;
    }
    if (!configuration_json || configuration_json[0] == '\0') {
        return type->ops.create(type, nullptr);
    }
    json_document_t document = json_document_make();
    document.Parse(configuration_json);
    if (document.HasParseError() || !document.IsObject()) {
        logger_log(LOG_WARN, _TAG, "Type '%s': malformed block_entity config JSON", type->id ? type->id : "?");
        return nullptr;
    }
    // The document is local and dies on return, so a create callback must copy whatever it wants
    // to keep.
    return type->ops.create(type, &document);
}

// Builds one JSON object from the type id, the optional multiblock membership and the type's own
// members. The text is a new mem_alloc block that passes to the caller. out_length excludes the
// terminator and stays 0 on failure.
char *block_entity_view_json_alloc(const block_entity_type_t *type, void *instance,
                                   const chunk_multiblock_ref_t *membership, size_t *out_length) {
    if (out_length) {
        *out_length = 0;
    }
    if (!_registry_if_up() || !type || !instance || !type->ops.to_json) {
        return nullptr;
    }
    json_document_t document = json_document_make();
    json_document_t::AllocatorType &allocator = document.GetAllocator();
    document.SetObject();
    if (type->id) {
        document.AddMember("type", json_value_t(type->id, allocator), allocator);
    }
    if (membership && membership->pattern_id) {
        json_value_t master(rapidjson::kObjectType);
        master.AddMember("x", json_value_t(membership->master_x), allocator);
        master.AddMember("y", json_value_t(membership->master_y), allocator);
        master.AddMember("z", json_value_t(membership->master_z), allocator);
        json_value_t multiblock(rapidjson::kObjectType);
        multiblock.AddMember("pattern", json_value_t(membership->pattern_id, allocator), allocator);
        multiblock.AddMember("rotation", json_value_t(static_cast<unsigned>(membership->rotation)), allocator);
        multiblock.AddMember("state", json_value_t(static_cast<unsigned>(membership->state)), allocator);
        multiblock.AddMember("master", master, allocator);
        // Everything but "base:member" counts as master here, so a container that belongs to a
        // multiblock reports true.
        const bool is_master = !(type->id && strcmp(type->id, _MEMBER_ID) == 0);
        multiblock.AddMember("is_master", json_value_t(is_master), allocator);
        document.AddMember("multiblock", multiblock, allocator);
    }
    // The document serves as both allocator source and root, so the type's members land beside
    // "type" and "multiblock". AddMember does not check for duplicates; a callback must avoid
    // those two names.
    if (!type->ops.to_json(type, instance, &document, &document)) {
        return nullptr;
    }

    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    // The writer fails on numbers JSON cannot express, such as NaN, if a callback put one in the
    // document.
    if (!document.Accept(writer)) {
        return nullptr;
    }
    const size_t length = buffer.GetSize();
    auto *text = static_cast<char *>(mem_alloc(length + 1));
    if (!text) {
        return nullptr;
    }
    // The string buffer is freed on return, so the text is copied out.
    memcpy(text, buffer.GetString(), length);
    text[length] = '\0';
    if (out_length) {
        *out_length = length;
    }
    return text;
}

// Nothing touches the instance until from_json runs, so text that is too deep, malformed or not an
// object leaves it unchanged.
bool block_entity_apply_json(const block_entity_type_t *type, void *instance, const char *json, size_t length) {
    if (!_registry_if_up() || !type || !instance || !json || !type->ops.from_json) {
        return false;
    }
    // The text may come from a player's client: refuse nesting that would overflow the stack.
    if (!json_depth_ok(json, length, nullptr)) {
        logger_log(LOG_WARN, _TAG, "Type '%s': block entity JSON nested too deep", type->id ? type->id : "?");
        return false;
    }
    json_document_t document = json_document_make();
    // Parsing is bounded by the length, so the text needs no terminator for this step.
    document.Parse(json, length);
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    return type->ops.from_json(type, instance, &document, &document);
}
