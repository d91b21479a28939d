/*
 * Backs a client_view_t table with one heap record that a test edits through fake_view(). The
 * table functions read g_fake when called, so an edit shows in the next call without a new
 * install. A getter whose source is switched off returns false, null, zero or a cleared record.
 * Polling actions removes them from the record, and chat lines are appended to it under its mutex;
 * the other fields are read without a lock. Installing starts a fresh record, while removing only
 * detaches the table.
 */
#include "fake_client_view.h"

#include "engine/platform/mem.h"

#include <cstring>

namespace {

// Null until fake_view() or fake_view_install() creates the record; the table functions
// dereference it unchecked.
fake_view_t *g_fake = nullptr;

bool _camera_position_get(float out[3]) {
    if (!g_fake->in_world) {
        return false;
    }
    memcpy(out, g_fake->camera, sizeof(g_fake->camera));
    return true;
}

bool _camera_direction_get(float forward[3], float *yaw, float *pitch) {
    if (!g_fake->in_world) {
        return false;
    }
    if (forward) {
        memcpy(forward, g_fake->forward, sizeof(g_fake->forward));
    }
    if (yaw) {
        *yaw = g_fake->yaw;
    }
    if (pitch) {
        *pitch = g_fake->pitch;
    }
    return true;
}

bool _player_dim_get(uint16_t *out) {
    if (!g_fake->in_world) {
        return false;
    }
    *out = g_fake->dim;
    return true;
}

bool _player_debug_get(double position[3], float velocity[3], uint8_t *on_ground) {
    if (!g_fake->have_player) {
        return false;
    }
    if (position) {
        memcpy(position, g_fake->player_pos, sizeof(g_fake->player_pos));
    }
    if (velocity) {
        memcpy(velocity, g_fake->player_vel, sizeof(g_fake->player_vel));
    }
    if (on_ground) {
        *on_ground = g_fake->on_ground;
    }
    return true;
}

bool _audio_env_get(client_view_audio_env_t *out) {
    if (!g_fake->have_env) {
        return false;
    }
    *out = g_fake->env;
    return true;
}

bool _audio_ground_get(double x, double y, double z, uint16_t *ground, uint16_t *medium) {
    if (!g_fake->in_world) {
        return false;
    }
    // An unset function gives (0, 0) and the call still succeeds; only in_world being false makes
    // it fail.
    std::pair<uint16_t, uint16_t> g = g_fake->ground ? g_fake->ground(x, y, z) : std::pair<uint16_t, uint16_t>{0, 0};
    *ground = g.first;
    *medium = g.second;
    return true;
}

bool _ambience_sources_get(const ambience_sounds_t **all, const ambience_sounds_t **season) {
    if (!g_fake->have_sources) {
        return false;
    }
    *all = g_fake->all_seasons;
    *season = g_fake->season;
    return true;
}

bool _climate_info_get(uint16_t *climate, uint16_t *second, float *blend, float *second_blend) {
    if (!g_fake->in_world) {
        return false;
    }
    *climate = g_fake->climate;
    if (second) {
        *second = 0;
    }
    if (blend) {
        *blend = 1;
    }
    if (second_blend) {
        *second_blend = 0;
    }
    return true;
}

const char *_dimension_thunder_get(void) {
    return g_fake->thunder;
}

bool _time_debug_get(client_view_time_t *out) {
    if (!g_fake->have_time) {
        return false;
    }
    *out = g_fake->time;
    return true;
}

// There is no return value to signal failure, so outside the world the caller gets a zeroed
// record.
void _wx_debug_get(client_view_weather_t *out) {
    *out = g_fake->in_world ? g_fake->wx : client_view_weather_t{};
}

chunk_store_t *_chunk_store_get(void) {
    return g_fake->session ? g_fake->store : nullptr;
}

bool _weather_at(uint16_t, int32_t x, int32_t z, uint16_t *weather) {
    if (!g_fake->session) {
        return false;
    }
    // A column absent from the map writes 0 and returns false, while without a session the output
    // stays untouched. The unnamed first argument plays no part in the lookup.
    auto it = g_fake->weather_columns.find({x, z});
    if (it == g_fake->weather_columns.end()) {
        *weather = 0;
        return false;
    }
    *weather = it->second;
    return true;
}

uint32_t _player_actions_poll(packet_player_action_t *out, uint32_t max) {
    if (!g_fake->session) {
        return 0;
    }
    uint32_t n = 0;
    // Takes from the front, oldest first: with 5 queued and max 4 it returns 4 and leaves 1 for
    // the next call.
    while (n < max && !g_fake->actions.empty()) {
        out[n++] = g_fake->actions.front();
        g_fake->actions.erase(g_fake->actions.begin());
    }
    return n;
}

uint32_t _players_get(client_network_player_t **out) {
    *out = nullptr;
    if (!g_fake->session || g_fake->players.empty()) {
        return 0;
    }
    const size_t bytes = g_fake->players.size() * sizeof(client_network_player_t);
    // No pointer to this copy is kept here, so it belongs to the caller, and later edits of
    // players do not reach it.
    auto *copy = static_cast<client_network_player_t *>(mem_alloc(bytes));
    memcpy(copy, g_fake->players.data(), bytes);
    *out = copy;
    return static_cast<uint32_t>(g_fake->players.size());
}

bool _identity_get(uint8_t uuid[16], char *name, size_t capacity) {
    if (!g_fake->have_identity) {
        return false;
    }
    memset(uuid, 0x42, 16);
    snprintf(name, capacity, "%s", g_fake->player_name.c_str());
    return true;
}

bool _singleplayer_world_get(char *key, size_t capacity) {
    if (g_fake->singleplayer_world.empty()) {
        return false;
    }
    snprintf(key, capacity, "%s", g_fake->singleplayer_world.c_str());
    return true;
}

void _chat_message(const char *text) {
    std::lock_guard<std::mutex> lock(g_fake->chat_mutex);
    g_fake->chat.emplace_back(text);
}

// Filled by position, so the order must match the fields of client_view_t.
const client_view_t k_table = {
    _camera_position_get, _camera_direction_get,   _player_dim_get,   _player_debug_get,      _audio_env_get,
    _audio_ground_get,    _ambience_sources_get,   _climate_info_get, _dimension_thunder_get, _time_debug_get,
    _wx_debug_get,        _chunk_store_get,        _weather_at,       _player_actions_poll,   _players_get,
    _identity_get,        _singleplayer_world_get, _chat_message,
};

} // namespace

fake_view_t &fake_view() {
    if (!g_fake) {
        g_fake = new fake_view_t;
    }
    return *g_fake;
}

void fake_view_install() {
    // The table is detached before its record is deleted. References obtained from fake_view()
    // before this call dangle afterwards and must be fetched again.
    client_view_set(nullptr);
    delete g_fake;
    g_fake = new fake_view_t;
    client_view_set(&k_table);
}

// The record stays allocated, so a test can still read it, such as the collected chat, after the
// table is gone.
void fake_view_remove() {
    client_view_set(nullptr);
}
