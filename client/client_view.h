// The client view: what the client platform's services (sound, screenshots) read of the world as the
// renderer, the network session, the application shell and the UI see it.
//
// Those modules sit above client/ in the layer order (render/, ui/) or start after it (the network session,
// the shell), so they are not called directly: whoever assembles the client installs one table of getters
// here, and the readers ask for it each time. Every slot may be null; a null slot, or a getter that answers
// false, means "not available now" (no render session, no connection, main menu), and each reader then
// behaves as it does outside a world.
//
// The network slots have their ready-made form over the client session (client_view_session_slots_fill);
// tests fill them by hand. The installed table is used by pointer: it must stay valid and unchanged while it is
// installed (a static table), and a new table replaces the whole previous one. Install it on the main thread before the
// frames that read it. The renderer's getters are called on the main thread only (the frame loop's world update, which
// runs the audio step, and the serving of screenshots); identity and chat may also be called from a screenshot writer
// thread.
#pragma once

#include "net/client.h"

#include <cstddef>
#include <cstdint>

struct ambience_sounds_t;
struct chunk_store_t;

// The sound environment at the camera, as the renderer measures it.
struct client_view_audio_env_t {
    float sky_openness;       // the renderer's smoothed open-sky factor: 1 open sky, 0 covered
    float surface_depth;      // metres of the camera below the terrain surface
    float sun_height;         // the sun's height: 1 overhead, 0 at the horizon, negative below
    uint8_t submerged;        // the camera is inside a liquid
    uint16_t submerged_block; // that liquid's block
    uint16_t ground_block;    // the block under the local player (0 none)
    uint16_t medium_block;    // the liquid the local player is in (0 none)
    uint8_t band;             // AMBIENCE_BAND_*: 0 surface, 1 high altitude, 2 underground, 3 deep underground
    float band_weight;        // 0..1: how fully the listener is inside the band
    uint8_t god_mode;         // the local player flies through everything
};

// World time at the camera.
struct client_view_time_t {
    uint64_t tick;
    uint64_t day;
    float time_of_day;     // 0..1
    const char *season_id; // the current season's id, or null when the dimension has none
};

// Weather at the camera.
struct client_view_weather_t {
    uint16_t weather; // weather index; 0 is the built-in clear weather
    float intensity;  // 0..1
};

struct client_view_t {
    // ---- the renderer: false (or nothing) without a render session
    bool (*camera_position_get)(float out[3]);
    // Forward unit vector and angles in degrees; each out may be null.
    bool (*camera_direction_get)(float forward[3], float *yaw, float *pitch);
    bool (*player_dim_get)(uint16_t *out);
    // The local player's feet position, velocity and on-ground flag; each out may be null.
    bool (*player_debug_get)(double position[3], float velocity[3], uint8_t *on_ground);
    bool (*audio_env_get)(client_view_audio_env_t *out);
    // The block under a position and the liquid at it.
    bool (*audio_ground_get)(double x, double y, double z, uint16_t *ground_block, uint16_t *medium_block);
    // The dimension's ambience lists: for all seasons, and for the current season (null when there is none).
    bool (*ambience_sources_get)(const ambience_sounds_t **all_seasons, const ambience_sounds_t **season);
    // The climate index at the camera; the second climate and the blends are optional outs.
    bool (*climate_info_get)(uint16_t *climate, uint16_t *second_climate, float *blend, float *second_blend);
    // The dimension's thunder sound key, or null.
    const char *(*dimension_thunder_get)(void);
    bool (*time_debug_get)(client_view_time_t *out);
    // Leaves the record zero without a session.
    void (*wx_debug_get)(client_view_weather_t *out);

    // ---- the network session: absent, null, 0 or false without a connection
    // The session's chunk store (its snapshots are read, never written), or null.
    chunk_store_t *(*chunk_store_get)(void);
    // The weather index over a column of a dimension; false when no weather state covers it.
    bool (*weather_at)(uint16_t dimension, int32_t x, int32_t z, uint16_t *weather);
    // Takes up to max queued actions of other players (kind 0 block placed, 1 block broken, 2 item used,
    // 3 item picked up), oldest first.
    uint32_t (*player_actions_poll)(packet_player_action_t *out, uint32_t max);
    // The players in view as a new array (the caller frees it with mem_free); returns the count. A player
    // whose movement flags are 0 is in the air.
    uint32_t (*players_get)(client_network_player_t **out);

    // ---- the application shell and the UI
    // The local player's UUID and display name.
    bool (*identity_get)(uint8_t uuid[16], char *name, size_t capacity);
    // The key of the world of a running local singleplayer server; false otherwise.
    bool (*singleplayer_world_get)(char *key, size_t capacity);
    // Adds a client-side line to the chat.
    void (*chat_message)(const char *text);
};

// Installs the table (null: none). The table must outlive its installation.
void client_view_set(const client_view_t *view);
// The installed table, or an all-null table when none is; never null.
const client_view_t *client_view_get(void);
// Fills the four network slots of a table with the running client session's getters (client_network_get
// at each call; nothing without a session), for whoever assembles the table.
void client_view_session_slots_fill(client_view_t *view);
