/*
 * Keeps the networking handle that the server's bindings send through, and carries inventories
 * between the player records and the clients. A client's change is first checked against his
 * record and the item registry. A refusal is logged and sent back to him as a message; an accepted
 * change goes into the record, which is then read back and sent whole. Without a handle nothing is
 * sent, though refusals are still logged.
 */
#include "server/server_bindings.h"
#include "server/server_bindings_internal.h"

#include "content/items.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"
#include "net/packet.h"
#include "server/player_names.h"
#include "server/players.h"
#include "server/server_network.h"

#include <atomic>
#include <cstring>

namespace {

// Bytes of the largest PLAYER_INVENTORY: the count and 32 slots of two strings and a count.
constexpr uint64_t _INVENTORY_BUFFER = 5377;

// Borrowed, not owned: shutdown only clears it. Functions here load it once into a local and test
// that copy, so a concurrent shutdown cannot turn it null between test and use.
std::atomic<server_network_t *> g_network{nullptr};

// Whether a client may name the slot: one of his hands, or a slot his record already holds (the server's own
// scripts may give a player others).
bool _slot_known(const uint8_t player_uuid[16], const char *slot) {
    // The hands pass without a lookup, so a player whose record holds no slots yet can still fill
    // them.
    if (strcmp(slot, "slot.lefthand") == 0 || strcmp(slot, "slot.righthand") == 0) {
        return true;
    }
    player_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
    uint32_t count = players_inventory_get(player_uuid, slots, PACKET_INVENTORY_SLOTS_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        if (string_equals(slots[i].slot, slot)) {
            return true;
        }
    }
    return false;
}

// Why a client's inventory set cannot be applied, written into reason; false when it can. Slot and item are the
// client's texts, shown without control characters.
bool _inventory_set_refused(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count,
                            bool clear, char *reason, uint64_t capacity) {
    char shown[128];
    // The slot is checked before the clear case, so even clearing an unknown slot is refused.
    if (!_slot_known(player_uuid, slot)) {
        player_text_sanitize(slot, shown, sizeof(shown));
        core_snprintf(reason, capacity, "unknown slot '%s'", shown);
        return true;
    }
    // Clearing skips the item checks, so a slot can be emptied even when its item is not in the
    // registry.
    if (clear) {
        return false;
    }
    reclaim_read_scope_t section; // the definition is read inside one section
    const item_def_t *def = items_def_get(item_id);
    // Sanitized before the null test because both refusals below print it.
    player_text_sanitize(item_id, shown, sizeof(shown));
    if (!def) {
        core_snprintf(reason, capacity, "unknown item '%s'", shown);
        return true;
    }
    // A stack size of 0 or less counts as 1: a count of 1 passes and 2 is refused. Testing before
    // the cast keeps a negative size from becoming a huge unsigned limit.
    uint32_t stack = def->components.stack_size > 0 ? static_cast<uint32_t>(def->components.stack_size) : 1;
    if (count > stack) {
        core_snprintf(reason, capacity, "a count of %u is more than a stack of '%s' (%u)", count, shown, stack);
        return true;
    }
    return false;
}

// Tells the server's terminal and the player why his inventory set changed nothing.
void _inventory_set_refuse(const uint8_t player_uuid[16], const char *reason) {
    player_record_t record;
    // name may point into record, so record has to live until the log call is done.
    const char *name = players_record_get(player_uuid, &record) ? record.name : "?";
    logger_log(LOG_WARN, "Server", "Refused an inventory change from '%s': %s", name, reason);
    server_network_t *network = g_network.load();
    if (!network) {
        return;
    }
    packet_message_t message;
    memset(&message, 0, sizeof(message));
    core_snprintf(message.text, sizeof(message.text), "Inventory not changed: %s", reason);
    uint8_t memory[sizeof(message) + 16];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    if (packet_message_write(&buffer, &message)) {
        server_network_send_reliable(network, player_uuid, PACKET_MESSAGE, memory, buffer.position);
    }
}

} // namespace

bool server_bindings_register(server_network_t *network) {
    // Stored before the functions are registered, so a script function called right after its
    // registration already finds the handle.
    g_network.store(network);
    return server_bindings_functions_register();
}

// Null before registration and after shutdown, so callers have to test the result.
server_network_t *server_bindings_network(void) {
    return g_network.load();
}

void server_bindings_shutdown(void) {
    g_network.store(nullptr);
}

void server_inventory_send(const uint8_t player_uuid[16]) {
    server_network_t *network = g_network.load();
    if (!network || !player_uuid) {
        return;
    }
    player_slot_t slots[PACKET_INVENTORY_SLOTS_MAX];
    uint32_t count = players_inventory_get(player_uuid, slots, PACKET_INVENTORY_SLOTS_MAX);
    packet_player_inventory_t inventory;
    memset(&inventory, 0, sizeof(inventory));
    // The narrowing relies on the count staying within the capacity passed above, which fits a
    // byte.
    inventory.count = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        string_copy(inventory.slots[i].slot, slots[i].slot, sizeof(inventory.slots[i].slot));
        string_copy(inventory.slots[i].item, slots[i].item, sizeof(inventory.slots[i].item));
        inventory.slots[i].count = slots[i].count;
    }
    // One buffer for each thread, so senders need no lock and the bytes stay off the stack. Its
    // size is 1 byte of count plus 32 slots of 168 bytes: 1 + 32 * 168 = 5377.
    static thread_local uint8_t memory[_INVENTORY_BUFFER];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, sizeof(memory));
    if (packet_player_inventory_write(&buffer, &inventory)) {
        server_network_send_reliable(network, player_uuid, PACKET_PLAYER_INVENTORY, memory, buffer.position);
    }
}

void server_inventory_set_apply(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count,
                                void *user) {
    (void)user;
    if (!player_uuid || !slot || !slot[0]) {
        return;
    }
    // Either half is enough: an item with count 0 clears, and so does an empty item with count 5.
    bool clear = !item_id || !item_id[0] || count == 0;
    char reason[256];
    if (_inventory_set_refused(player_uuid, slot, item_id, count, clear, reason, sizeof(reason))) {
        _inventory_set_refuse(player_uuid, reason);
        return;
    }
    // A clear is passed on in one form, null and 0, whichever way the client asked for it. The
    // inventory is sent only when the record reports success.
    if (players_slot_set(player_uuid, slot, clear ? nullptr : item_id, clear ? 0 : count)) {
        server_inventory_send(player_uuid);
    }
}
