#include "server/server_bindings.h"
#include "server/server_bindings_internal.h"

#include "engine/net/buffer.h"
#include "engine/platform/string.h"
#include "net/packet.h"
#include "server/players.h"
#include "server/server_network.h"

#include <atomic>
#include <cstring>

namespace {

// Bytes of the largest PLAYER_INVENTORY: the count and 32 slots of two strings and a count.
constexpr uint64_t _INVENTORY_BUFFER = 5377;

std::atomic<server_network_t *> g_network{nullptr};

} // namespace

bool server_bindings_register(server_network_t *network) {
    g_network.store(network);
    return server_bindings_functions_register();
}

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
    inventory.count = static_cast<uint8_t>(count);
    for (uint32_t i = 0; i < count; ++i) {
        string_copy(inventory.slots[i].slot, slots[i].slot, sizeof(inventory.slots[i].slot));
        string_copy(inventory.slots[i].item, slots[i].item, sizeof(inventory.slots[i].item));
        inventory.slots[i].count = slots[i].count;
    }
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
    bool clear = !item_id || !item_id[0] || count == 0;
    if (players_slot_set(player_uuid, slot, clear ? nullptr : item_id, clear ? 0 : count)) {
        server_inventory_send(player_uuid);
    }
}
