// The ambience's first half: event one-shots, beds, the submerged and weather loops, thunder, effects and
// music; and the state and per-frame step that the movement half (ambience_move.cpp) shares.
#include "client/ambience_internal.h"

#include "client/audio.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"

#include <atomic>
#include <cmath>
#include <cstring>

amb_state_t g_amb;

namespace {

constexpr float LOOP_FADE = 1.5f;
constexpr float SUBMERGED_FADE = 0.3f;
constexpr uint64_t LOOP_RETRY_MS = 5000;
constexpr float SPEED_OF_SOUND = 343.0f;
constexpr float PI = 3.14159265358979f;

std::atomic<uint32_t> g_lcg{0x12345u};
std::atomic<audio_ambience_clock_fn> g_clock{nullptr};

// The one-shots of the event table, in the order of their listeners.
enum _oneshot_t : uint32_t {
    ONESHOT_BLOCK_PLACE = 0,
    ONESHOT_ITEM_PLACE,
    ONESHOT_BLOCK_BREAK,
    ONESHOT_ITEM_USE,
    ONESHOT_ITEM_PICKUP,
    ONESHOT_WINDOW_OPEN,
    ONESHOT_WINDOW_CLOSE,
    ONESHOT_COUNT,
};

struct _oneshot_row_t {
    const char *event;
    const char *key;
    bool ui; // "ui" channel with 0.8 ± 0.075, else "interaction" with 0.9 ± 0.1
};

const _oneshot_row_t k_oneshots[ONESHOT_COUNT] = {
    {"client:block_place", "base:sounds/place", false},  {"client:item_place", "base:sounds/place", false},
    {"client:block_break", "base:sounds/use", false},    {"client:item_use", "base:sounds/use", false},
    {"client:item_pickup", "base:sounds/pickup", false}, {"window:open", "base:sounds/ui/open", true},
    {"window:close", "base:sounds/ui/close", true},
};

float _clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

float _smooth(float x) {
    return (3.0f - 2.0f * x) * x * x;
}

void _on_oneshot(const event_t *event, void *user) {
    const auto row = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(user));
    if (row >= ONESHOT_COUNT) {
        return;
    }
    const _oneshot_row_t &r = k_oneshots[row];
    const char *key = nullptr;
    if (row == ONESHOT_BLOCK_PLACE && event->size >= 16) {
        uint16_t block = 0;
        memcpy(&block, static_cast<const uint8_t *>(event->data) + 12, sizeof(block));
        reclaim_read_scope_t read; // the picked key is interned; the definition it comes from is not
        const block_def_t *def = blocks_def_by_id(block);
        key = def ? amb_pick(&def->sounds[BLOCK_SOUND_PLACE]) : nullptr;
    }
    if (!key) {
        key = r.key;
    }
    audio_play_opts_t opts{};
    const float draw = amb_draw();
    opts.volume = r.ui ? 0.8f + (draw - 0.5f) * 0.15f : 0.9f + (draw - 0.5f) * 0.2f;
    audio_play(key, r.ui ? g_amb.ch_ui : g_amb.ch_interaction, &opts);
}

void _on_strike(const event_t *event, void *) {
    if (event->size < 16) {
        return;
    }
    float payload[4];
    memcpy(payload, event->data, sizeof(payload));
    float listener[3];
    float d = 0.0f;
    if (audio_listener_get(listener)) {
        const float dx = payload[0] - listener[0];
        const float dy = payload[1] - listener[1];
        const float dz = payload[2] - listener[2];
        d = std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    const uint64_t due = amb_now() + static_cast<uint64_t>(d / SPEED_OF_SOUND * 1000.0f);
    thread_mutex_lock(&g_amb.strike_mutex);
    for (amb_strike_t &s : g_amb.strikes) {
        if (!s.pending) {
            memcpy(s.position, payload, sizeof(s.position));
            s.intensity = payload[3];
            s.due = due;
            s.pending = 1;
            break;
        }
    }
    thread_mutex_unlock(&g_amb.strike_mutex);
}

// The first effect of the weather of that type, or null.
const weather_effect_t *_weather_effect(uint16_t weather, uint32_t type) {
    const weather_def_t *def = weather_def_by_id(weather);
    if (!def || !def->effects) {
        return nullptr;
    }
    for (uint32_t i = 0; i < def->effect_count; ++i) {
        if (def->effects[i].type == type) {
            return &def->effects[i];
        }
    }
    return nullptr;
}

const char *_thunder_key(const client_view_t *view, const amb_strike_t &s, uint16_t camera_weather) {
    uint16_t dim = 0;
    if (view->player_dim_get) {
        view->player_dim_get(&dim);
    }
    uint16_t weather = 0;
    if (view->weather_at && !view->weather_at(dim, static_cast<int32_t>(std::floor(s.position[0])),
                                              static_cast<int32_t>(std::floor(s.position[2])), &weather)) {
        weather = 0;
    }
    const weather_effect_t *e = _weather_effect(weather, WEATHER_EFFECT_LIGHTNING);
    if (e && e->lightning.sound) {
        return e->lightning.sound;
    }
    e = _weather_effect(camera_weather, WEATHER_EFFECT_LIGHTNING);
    if (e && e->lightning.sound) {
        return e->lightning.sound;
    }
    return view->dimension_thunder_get ? view->dimension_thunder_get() : nullptr;
}

void _thunder_update(const client_view_t *view, uint16_t camera_weather) {
    const uint64_t now = amb_now();
    for (uint32_t i = 0; i < AMB_STRIKES; ++i) {
        amb_strike_t strike{};
        thread_mutex_lock(&g_amb.strike_mutex);
        amb_strike_t &s = g_amb.strikes[i];
        const bool take = s.pending && now >= s.due;
        if (take) {
            strike = s;
            s.pending = 0;
        }
        thread_mutex_unlock(&g_amb.strike_mutex);
        if (!take) {
            continue;
        }
        const char *key = _thunder_key(view, strike, camera_weather);
        if (!key) {
            continue;
        }
        audio_play_opts_t opts{};
        opts.volume = _clamp01(strike.intensity);
        opts.reference_distance = 48.0f;
        opts.maximum_distance = 600.0f;
        audio_emit(key, g_amb.ch_environment, strike.position, &opts);
    }
}

const ambience_entry_t *_leaf(const ambience_sounds_t *climate, const ambience_sounds_t *season,
                              const ambience_sounds_t *all, uint32_t band, uint32_t time) {
    const ambience_entry_t *leaf = ambience_sounds_leaf(climate, band, time);
    if (!leaf) {
        leaf = ambience_sounds_leaf(season, band, time);
    }
    if (!leaf) {
        leaf = ambience_sounds_leaf(all, band, time);
    }
    return leaf;
}

const char *_first_key(const char *a, const char *b, const char *c) {
    return a ? a : (b ? b : c);
}

bool _contains(const sound_ref_t &ref, const char *key) {
    for (uint32_t i = 0; i < ref.count; ++i) {
        if (ref.ids[i] == key) {
            return true;
        }
    }
    return false;
}

void _effects_update(const client_view_t *view, const ambience_entry_t *leaf, float w, float attenuation) {
    const uint64_t now = amb_now();
    if (leaf != g_amb.effect_leaf) {
        g_amb.effect_leaf = leaf;
        g_amb.next_effect = 0;
    }
    if (!leaf || leaf->effects.count == 0 || w * attenuation < 0.35f) {
        g_amb.next_effect = 0;
        return;
    }
    const uint64_t next = now + 15000 + static_cast<uint64_t>(amb_draw() * 30000.0f);
    if (g_amb.next_effect == 0) {
        g_amb.next_effect = next;
        return;
    }
    if (now < g_amb.next_effect) {
        return;
    }
    g_amb.next_effect = next;
    const char *key = amb_pick(&leaf->effects);
    float camera[3];
    if (!key || !view->camera_position_get || !view->camera_position_get(camera)) {
        return;
    }
    const float theta = amb_draw() * 2.0f * PI;
    const float distance = 8.0f + amb_draw() * 16.0f;
    const float height = (amb_draw() - 0.5f) * 8.0f;
    audio_play_opts_t opts{};
    opts.volume = (0.6f + (amb_draw() - 0.5f) * 0.3f) * w * attenuation;
    opts.reference_distance = 6.0f;
    opts.maximum_distance = 48.0f;
    const float position[3] = {camera[0] + std::cos(theta) * distance, camera[1] + height,
                               camera[2] + std::sin(theta) * distance};
    audio_emit(key, g_amb.ch_ambience, position, &opts);
}

void _music_update(const ambience_entry_t *leaf) {
    const uint64_t now = amb_now();
    const uint64_t pause = 180000 + static_cast<uint64_t>(amb_draw() * 180000.0f);
    if (g_amb.music_handle && audio_playing(g_amb.music_handle)) {
        if (leaf && _contains(leaf->music, g_amb.music_key)) {
            return;
        }
        audio_stop(g_amb.music_handle, 2.0f);
        g_amb.music_handle = 0;
        g_amb.music_key = nullptr;
        g_amb.next_music = now + pause;
        return;
    }
    if (g_amb.music_handle) {
        g_amb.music_handle = 0;
        g_amb.music_key = nullptr;
        g_amb.next_music = now + pause;
        return;
    }
    if (!leaf || leaf->music.count == 0) {
        return;
    }
    if (g_amb.next_music == 0) {
        g_amb.next_music = now + pause;
        return;
    }
    if (now < g_amb.next_music) {
        return;
    }
    const char *key = amb_pick(&leaf->music);
    if (!key) {
        return;
    }
    audio_play_opts_t opts{};
    opts.fade_in = 2.0f;
    g_amb.music_handle = audio_play(key, g_amb.ch_music, &opts);
    g_amb.music_key = g_amb.music_handle ? key : nullptr;
}

uint32_t _channel(const char *name) {
    const int32_t index = audio_channel_find(name);
    return index < 0 ? AMB_NO_CHANNEL : static_cast<uint32_t>(index);
}

void _listeners_remove(void) {
    for (uint64_t &id : g_amb.listeners) {
        if (id) {
            events_unlisten(id);
            id = 0;
        }
    }
}

} // namespace

// ---- shared helpers

uint64_t amb_now(void) {
    audio_ambience_clock_fn fn = g_clock.load();
    return fn ? fn() : time_monotonic_ms_get();
}

float amb_draw(void) {
    uint32_t state = g_lcg.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = state * 1664525u + 1013904223u;
    } while (!g_lcg.compare_exchange_weak(state, next, std::memory_order_relaxed));
    return static_cast<float>(next >> 8) * (1.0f / 16777216.0f);
}

const char *amb_pick(const sound_ref_t *ref) {
    if (!ref || ref->count == 0 || !ref->ids) {
        return nullptr;
    }
    if (ref->count == 1) {
        return ref->ids[0];
    }
    const uint32_t n = ref->count;
    return ref->ids[static_cast<uint32_t>(amb_draw() * static_cast<float>(n)) % n];
}

void amb_loop_drive(amb_loop_t *slot, const char *key, float gain, float fade) {
    if (key != slot->key) {
        audio_stop(slot->handle, LOOP_FADE);
        slot->key = key;
        slot->handle = 0;
        slot->last_start = 0;
        if (!key || gain <= 0.001f) {
            return;
        }
    } else if (!key || gain <= 0.001f) {
        audio_gain_set(slot->handle, 0.0f, fade);
        return;
    } else if (slot->handle && audio_playing(slot->handle)) {
        audio_gain_set(slot->handle, gain, fade);
        return;
    }
    const uint64_t now = amb_now();
    if (slot->last_start != 0 && now - slot->last_start < LOOP_RETRY_MS) {
        return;
    }
    slot->last_start = now;
    audio_play_opts_t opts{};
    opts.volume = gain;
    opts.loop = 1;
    opts.fade_in = fade;
    slot->handle = audio_play(key, slot->channel, &opts);
}

void amb_loop_clear(amb_loop_t *slot, float fade) {
    audio_stop(slot->handle, fade);
    slot->key = nullptr;
    slot->handle = 0;
    slot->last_start = 0;
}

// ---- lifecycle

bool audio_ambience_init(void) {
    if (g_amb.initialised) {
        return true;
    }
    if (!thread_mutex_init(&g_amb.strike_mutex)) {
        return false;
    }
    g_amb.ch_music = _channel("music");
    g_amb.ch_ambience = _channel("ambience");
    g_amb.ch_environment = _channel("environment");
    g_amb.ch_interaction = _channel("interaction");
    g_amb.ch_ui = _channel("ui");
    g_amb.bed_day.channel = g_amb.ch_ambience;
    g_amb.bed_night.channel = g_amb.ch_ambience;
    g_amb.submerged.channel = g_amb.ch_ambience;
    g_amb.weather.channel = g_amb.ch_environment;
    g_amb.falling.channel = g_amb.ch_environment;
    g_amb.falling_key = intern_get("base:sounds/falling");
    g_amb.weather_volume = 1.0f;
    bool ok = true;
    for (uint32_t i = 0; i < ONESHOT_COUNT; ++i) {
        g_amb.listeners[i] = events_listen(events_type_register(k_oneshots[i].event), _on_oneshot,
                                           reinterpret_cast<void *>(static_cast<uintptr_t>(i)));
        ok = ok && g_amb.listeners[i] != 0;
    }
    g_amb.listeners[ONESHOT_COUNT] = events_listen(events_type_register("client:wx_strike"), _on_strike, nullptr);
    ok = ok && g_amb.listeners[ONESHOT_COUNT] != 0;
    if (!ok) {
        _listeners_remove();
        thread_mutex_destroy(&g_amb.strike_mutex);
        return false;
    }
    g_amb.initialised = 1;
    return true;
}

void audio_ambience_shutdown(void) {
    if (!g_amb.initialised) {
        return;
    }
    _listeners_remove();
    events_flush(); // no listener still runs when the mutex goes
    thread_mutex_destroy(&g_amb.strike_mutex);
    g_amb = amb_state_t{};
}

void audio_ambience_reset(void) {
    if (!g_amb.initialised) {
        return;
    }
    for (amb_loop_t *slot : {&g_amb.bed_day, &g_amb.bed_night, &g_amb.submerged, &g_amb.weather}) {
        amb_loop_clear(slot, 0.0f);
    }
    audio_stop(g_amb.music_handle, 0.0f);
    g_amb.music_handle = 0;
    g_amb.music_key = nullptr;
    g_amb.next_music = 0;
    g_amb.weather_id = 0;
    g_amb.weather_volume = 1.0f;
    g_amb.submerged_block = 0;
    g_amb.submerged_pick = nullptr;
    g_amb.fire_key = nullptr;
    g_amb.effect_leaf = nullptr;
    g_amb.next_effect = 0;
    amb_move_reset();
    thread_mutex_lock(&g_amb.strike_mutex);
    for (amb_strike_t &s : g_amb.strikes) {
        s = amb_strike_t{};
    }
    thread_mutex_unlock(&g_amb.strike_mutex);
    audio_lowpass_set(0.0f);
    audio_reverb_set(0.0f);
}

void audio_ambience_clock_set(audio_ambience_clock_fn fn) {
    g_clock.store(fn);
}

// ---- the per-frame step

void audio_ambience_update(void) {
    // The climate, weather and block definitions read during the update.
    reclaim_read_scope_t read;
    if (!g_amb.initialised) {
        return;
    }
    const client_view_t *view = client_view_get();
    client_view_audio_env_t env{};
    const ambience_sounds_t *all = nullptr;
    const ambience_sounds_t *season = nullptr;
    const bool have_env = view->audio_env_get && view->audio_env_get(&env);
    const bool have_lists = have_env && view->ambience_sources_get && view->ambience_sources_get(&all, &season);
    if (!have_env || !have_lists) {
        if (g_amb.bed_day.key || g_amb.bed_night.key || g_amb.submerged.key || g_amb.weather.key ||
            g_amb.music_handle) {
            audio_ambience_reset();
        }
        amb_footsteps_update(nullptr);
        return;
    }

    uint16_t climate = 0;
    if (view->climate_info_get && !view->climate_info_get(&climate, nullptr, nullptr, nullptr)) {
        climate = 0;
    }
    const ambience_sounds_t *local = &climates_def_by_id(climate)->ambience_sounds;

    // Filters and the attenuation under a liquid.
    audio_lowpass_set(env.submerged ? 1.0f : 0.0f);
    const bool below = env.band == AMBIENCE_BAND_UNDERGROUND || env.band == AMBIENCE_BAND_DEEP_UNDERGROUND;
    audio_reverb_set(below ? _clamp01(env.band_weight) : 0.0f);
    const float attenuation = env.submerged ? 0.15f : 1.0f;

    // Beds, cross-faded with the sun.
    const ambience_entry_t *day = _leaf(local, season, all, env.band, AMBIENCE_TIME_DAY);
    const ambience_entry_t *night = _leaf(local, season, all, env.band, AMBIENCE_TIME_NIGHT);
    const float u = _smooth(_clamp01(env.sun_height));
    const float w = _clamp01(env.band_weight);
    if (day != night) {
        amb_loop_drive(&g_amb.bed_day, day ? day->loop : nullptr, w * u * attenuation, LOOP_FADE);
        amb_loop_drive(&g_amb.bed_night, night ? night->loop : nullptr, w * (1.0f - u) * attenuation, LOOP_FADE);
    } else {
        amb_loop_drive(&g_amb.bed_day, day ? day->loop : nullptr, w * attenuation, LOOP_FADE);
        amb_loop_drive(&g_amb.bed_night, nullptr, 0.0f, LOOP_FADE);
    }

    // The liquid the camera is in.
    if (env.submerged_block != g_amb.submerged_block) {
        g_amb.submerged_block = env.submerged_block;
        const block_def_t *def = blocks_def_by_id(env.submerged_block);
        g_amb.submerged_pick = def ? amb_pick(&def->sounds[BLOCK_SOUND_SUBMERGED]) : nullptr;
    }
    const char *submerged_key =
        g_amb.submerged_pick
            ? g_amb.submerged_pick
            : _first_key(local->submerged, season ? season->submerged : nullptr, all ? all->submerged : nullptr);
    amb_loop_drive(&g_amb.submerged, submerged_key, env.submerged ? 1.0f : 0.0f, SUBMERGED_FADE);

    g_amb.fire_key = _first_key(local->fire, season ? season->fire : nullptr, all ? all->fire : nullptr);

    // The weather's own loop, softer under cover and fading out deep below the surface.
    client_view_weather_t wx{};
    if (view->wx_debug_get) {
        view->wx_debug_get(&wx);
    }
    if (wx.weather != g_amb.weather_id) {
        g_amb.weather_id = wx.weather;
        const weather_effect_t *sound = _weather_effect(wx.weather, WEATHER_EFFECT_SOUND);
        g_amb.weather_volume = sound ? sound->sound.volume : 1.0f;
        logger_log(LOG_DEBUG, "Audio", "Weather %u: loop '%s'", static_cast<unsigned>(wx.weather),
                   sound && sound->sound.sound ? sound->sound.sound : "");
        amb_loop_drive(&g_amb.weather, sound ? sound->sound.sound : nullptr, 0.0f, LOOP_FADE);
    }
    if (g_amb.weather.key) {
        const float intensity = _clamp01(wx.intensity);
        const float open = _clamp01(env.sky_openness);
        const float x = _clamp01((env.surface_depth - 6.0f) / 16.0f);
        const float deep = _smooth(x);
        const float gain = (0.35f + 0.65f * intensity) * g_amb.weather_volume * (0.35f + 0.65f * open) *
                           (1.0f - (1.0f - open) * deep) * attenuation;
        amb_loop_drive(&g_amb.weather, g_amb.weather.key, gain, LOOP_FADE);
    }

    _thunder_update(view, wx.weather);
    amb_world_scan();
    amb_footsteps_update(&env);
    amb_players_update();

    const ambience_entry_t *leaf = u >= 0.5f ? day : night;
    _effects_update(view, leaf, w, attenuation);
    _music_update(leaf);
}
