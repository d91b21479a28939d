// A client view the tests fill by hand: what the renderer, the network session, the shell and the chat
// would report. fake_view_install() resets it and installs its table; fake_view_remove() uninstalls it.
// Every getter answers from the record below; the flags say which sources exist.
#pragma once

#include "client/client_view.h"
#include "content/sounds.h"

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct fake_view_t {
    // renderer
    bool in_world = false; // camera, dimension, direction
    float camera[3] = {0, 0, 0};
    float forward[3] = {0, 0, 1};
    float yaw = 0, pitch = 0;
    uint16_t dim = 0;
    bool have_player = false;
    double player_pos[3] = {0, 0, 0};
    float player_vel[3] = {0, 0, 0};
    uint8_t on_ground = 1;
    bool have_env = false;
    client_view_audio_env_t env{};
    bool have_sources = false;
    const ambience_sounds_t *all_seasons = nullptr;
    const ambience_sounds_t *season = nullptr;
    uint16_t climate = 0;
    const char *thunder = nullptr;
    bool have_time = false;
    client_view_time_t time{};
    client_view_weather_t wx{};
    // the ground under other players: (ground, medium) by position; (0, 0) when unset
    std::function<std::pair<uint16_t, uint16_t>(double, double, double)> ground;

    // network session
    bool session = false;
    chunk_store_t *store = nullptr;
    std::map<std::pair<int32_t, int32_t>, uint16_t> weather_columns; // (x, z) → weather index
    std::vector<packet_player_action_t> actions;
    std::vector<client_network_player_t> players;

    // shell and chat
    bool have_identity = false;
    std::string player_name;
    std::string singleplayer_world; // empty: none

    std::mutex chat_mutex;
    std::vector<std::string> chat;
    size_t chat_size() {
        std::lock_guard<std::mutex> lock(chat_mutex);
        return chat.size();
    }
    std::vector<std::string> chat_take() {
        std::lock_guard<std::mutex> lock(chat_mutex);
        std::vector<std::string> out;
        out.swap(chat);
        return out;
    }
};

fake_view_t &fake_view();
void fake_view_install();
void fake_view_remove();
