// The ambience's state, shared by its two sources (ambience.cpp, ambience_move.cpp) and read by its tests.
#pragma once

#include "client/ambience.h"
#include "client/client_view.h"
#include "content/sounds.h"
#include "engine/platform/thread.h"

#include <cstdint>

// A looping sound kept playing by amb_loop_drive.
struct amb_loop_t {
    const char *key;     // interned; null = none
    uint32_t handle;     // 0 = none
    uint64_t last_start; // ms; 0 = never
    uint32_t channel;
};

struct amb_strike_t {
    float position[3];
    float intensity;
    uint64_t due; // ms
    uint8_t pending;
};

// One of the eight world sound emitters: slots 0-3 fires, 4-7 block sounds.
struct amb_emitter_t {
    uint32_t handle;
    int32_t x, y, z;
    uint8_t active;
};

// Movement of a body, for its footsteps, jumps, landings and liquids.
struct amb_mover_t {
    double walk; // metres since the last footstep
    double last_x, last_z;
    uint8_t have_last;
    uint8_t airborne;
    uint64_t airborne_since; // ms
    float largest_fall;      // m/s
    uint16_t last_ground;
    uint16_t last_medium;
    double apex; // highest feet height of this flight (the local player's falling wind)
};

struct amb_remote_t {
    uint8_t uuid[16];
    uint8_t used;
    uint8_t seen;
    amb_mover_t move;
};

constexpr uint32_t AMB_STRIKES = 8;
constexpr uint32_t AMB_EMITTERS = 8;
constexpr uint32_t AMB_REMOTES = 16;
constexpr uint32_t AMB_NO_CHANNEL = 0xFFFFFFFFu;

struct amb_state_t {
    uint8_t initialised;
    uint64_t listeners[8];
    amb_loop_t bed_day, bed_night, submerged, weather;
    float weather_volume;
    uint16_t weather_id;
    amb_emitter_t emitters[AMB_EMITTERS];
    uint64_t last_scan;
    thread_mutex_t strike_mutex;
    amb_strike_t strikes[AMB_STRIKES];
    amb_mover_t local;
    amb_loop_t falling;
    const char *falling_key;
    amb_remote_t remotes[AMB_REMOTES];
    uint16_t submerged_block;
    const char *submerged_pick;
    const char *fire_key; // this frame's, for the world scan
    const ambience_entry_t *effect_leaf;
    uint64_t next_effect;
    uint32_t music_handle;
    const char *music_key;
    uint64_t next_music;
    // channel indices, resolved at init
    uint32_t ch_music, ch_ambience, ch_environment, ch_interaction, ch_ui;
};

extern amb_state_t g_amb;

// Milliseconds of the ambience's clock.
uint64_t amb_now(void);
// One draw: a float in [0, 1).
float amb_draw(void);
// A pick from a list of sound keys: the only one without a draw, else a drawn one; null for an empty list.
const char *amb_pick(const sound_ref_t *ref);
// Keeps a loop slot playing key at gain, gliding over fade seconds.
void amb_loop_drive(amb_loop_t *slot, const char *key, float gain, float fade);
// Stops a loop slot's voice with a fade and forgets its key.
void amb_loop_clear(amb_loop_t *slot, float fade);

// ambience_move.cpp
void amb_footsteps_update(const client_view_audio_env_t *env);
void amb_players_update(void);
void amb_world_scan(void);
// Stops the emitters and the falling wind at once and forgets movement and players.
void amb_move_reset(void);
