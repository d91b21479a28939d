/*
 * Publishes one table of world getters through an atomic pointer and supplies the getters that
 * read the network session. Readers fetch the table with client_view_get, which falls back to a
 * static empty table, so they test slots but not the table itself. The session getters look the
 * session up on every call, so a filled table holds no session pointer.
 */
#include "client/client_view.h"

#include <atomic>

namespace {

const client_view_t k_empty_view{};

chunk_store_t *_session_chunk_store_get(void) {
    client_network_t *session = client_network_get();
    return session ? client_network_chunk_store_get(session) : nullptr;
}

bool _session_weather_at(uint16_t dimension, int32_t x, int32_t z, uint16_t *weather) {
    return client_network_weather_at(client_network_get(), dimension, x, z, weather, nullptr, nullptr);
}

uint32_t _session_player_actions_poll(packet_player_action_t *out, uint32_t max) {
    client_network_t *session = client_network_get();
    return session ? client_network_player_actions_poll(session, out, max) : 0;
}

uint32_t _session_players_get(client_network_player_t **out) {
    client_network_t *session = client_network_get();
    if (!session) {
        *out = nullptr;
        return 0;
    }
    return client_network_players_get(session, out);
}
std::atomic<const client_view_t *> g_view{nullptr};

} // namespace

void client_view_set(const client_view_t *view) {
    // Release pairs with the acquire in client_view_get: a thread that sees the new pointer also
    // sees the slots written before it was installed.
    g_view.store(view, std::memory_order_release);
}

const client_view_t *client_view_get(void) {
    const client_view_t *view = g_view.load(std::memory_order_acquire);
    return view ? view : &k_empty_view;
}

void client_view_session_slots_fill(client_view_t *view) {
    if (!view) {
        return;
    }
    view->chunk_store_get = _session_chunk_store_get;
    view->weather_at = _session_weather_at;
    view->player_actions_poll = _session_player_actions_poll;
    view->players_get = _session_players_get;
}
