#include "server/simulation.h"

#include "engine/hooks.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/packet.h"
#include "server/players.h"
#include "server/save_file.h"
#include "server/server_network.h"
#include "server/weather_service.h"
#include "server/world_service.h"
#include "world/dimension.h"
#include "world/worlds.h"

#include "rapidjson/error/en.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *const _TAG = "Simulation";
constexpr uint32_t _DEFAULT_RATE = 20;
constexpr uint64_t _WORLD_TIME_GAP_MS = 1999;
constexpr uint64_t _SAVE_GAP_MS = 29999;
constexpr size_t _LEVEL_TEXT_MAX = 64;

struct _sim_t {
    thread_t *thread;
    std::atomic<uint8_t> running;
    std::atomic<uint8_t> frozen;
    std::atomic<uint64_t> tick;
    server_network_t *network;
    uint32_t rate;
    int32_t hook;
    uint64_t start_ms;
    std::atomic<uint64_t> average_body_us;
    std::atomic<uint64_t> average_period_us;
    char *level_path;
    world_entry_t *world;
    std::atomic<uint64_t> missed;
    std::atomic<uint8_t> started;
};

_sim_t g_sim;

uint64_t _system_now_us(void *) {
    return time_monotonic_us_get();
}

void _system_sleep_until_us(uint64_t deadline_us, void *) {
    thread_sleep_until_us(deadline_us);
}

simulation_clock_t g_clock = {_system_now_us, _system_sleep_until_us, nullptr};

// The overrun warning is limited on the clock's own time source (so that it is exact under a test clock):
// the next time it may be logged and the warnings suppressed since the last one. Simulation thread only.
constexpr uint64_t _OVERRUN_LOG_GAP_MS = 5000;
uint64_t g_overrun_next_ms;
uint32_t g_overrun_suppressed;

// The end times of the last second's ticks (at most _RATE_WINDOW_MAX of them), from which the overrun
// warning states the rate actually run. Simulation thread only.
constexpr uint32_t _RATE_WINDOW_MAX = 128;
struct _rate_window_t {
    uint64_t end_us[_RATE_WINDOW_MAX];
    uint32_t size;  // ticks the window spans: the rate, at most _RATE_WINDOW_MAX
    uint32_t count; // ends recorded, up to size
    uint32_t next;  // slot of the next end
};
_rate_window_t g_rate_window;

void _rate_window_reset(uint32_t rate) {
    g_rate_window = {};
    g_rate_window.size = rate < 2 ? 2 : (rate > _RATE_WINDOW_MAX ? _RATE_WINDOW_MAX : rate);
}

void _rate_window_add(uint64_t end_us) {
    _rate_window_t &w = g_rate_window;
    w.end_us[w.next] = end_us;
    w.next = (w.next + 1) % w.size;
    if (w.count < w.size) {
        ++w.count;
    }
}

// Ticks per second over the window and its length in seconds; false until the window is full.
bool _rate_window_get(double *rate, double *seconds) {
    const _rate_window_t &w = g_rate_window;
    if (w.count < w.size) {
        return false;
    }
    uint64_t newest = w.end_us[(w.next + w.size - 1) % w.size];
    uint64_t oldest = w.end_us[w.next];
    if (newest <= oldest) {
        return false;
    }
    *seconds = static_cast<double>(newest - oldest) / 1e6;
    *rate = static_cast<double>(w.size - 1) / *seconds;
    return true;
}

} // namespace

bool simulation_level_parse(const char *text, size_t size, uint64_t *tick, char *what, size_t what_size) {
    auto refuse = [&](const char *format, auto... args) {
        if (what && what_size) {
            snprintf(what, what_size, format, args...);
        }
        return false;
    };
    if (!text || !tick) {
        return refuse("%s", "no text");
    }
    if (size > SAVE_FILE_LEVEL_MAX) {
        return refuse("%zu bytes, over the limit of %llu", size, static_cast<unsigned long long>(SAVE_FILE_LEVEL_MAX));
    }
    size_t deep_at = 0;
    if (!json_depth_ok(text, size, &deep_at)) {
        return refuse("nesting too deep at byte %zu", deep_at);
    }
    json_document_t document = json_document_make();
    document.Parse(text, size);
    if (document.HasParseError()) {
        return refuse("not JSON: %s at byte %zu", rapidjson::GetParseError_En(document.GetParseError()),
                      document.GetErrorOffset());
    }
    if (!document.IsObject() || !document.HasMember("tick")) {
        return refuse("%s", "no \"tick\" in a JSON object");
    }
    auto member = document.FindMember("tick");
    if (!member->value.IsUint64() || member->value.GetUint64() > SIMULATION_TICK_MAX) {
        return refuse("\"tick\" is not a whole number from 0 to %llu",
                      static_cast<unsigned long long>(SIMULATION_TICK_MAX));
    }
    *tick = member->value.GetUint64();
    return true;
}

namespace {

enum class _level_t { read, none, unreadable };

// Reads the level file's tick into *tick (simulation_level_parse). None when there is nothing to resume: no
// file, or a damaged one, which is kept aside with a warning that names the tick used instead (fallback).
// Unreadable for a file that is there but cannot be read: told at error level and left as it is.
_level_t _level_read(const char *path, uint64_t fallback, uint64_t *tick) {
    if (!path) {
        return _level_t::none;
    }
    char instead[64];
    snprintf(instead, sizeof(instead), "starting at tick %llu", static_cast<unsigned long long>(fallback));
    size_t size = 0;
    file_read_status_t status = FILE_READ_FAILED;
    char *text = file_read_capped_alloc(path, SAVE_FILE_LEVEL_MAX, &size, &status);
    if (!text) {
        if (status == FILE_READ_TOO_LARGE) {
            save_file_damaged(_TAG, path, instead, "%zu bytes, over the limit of %llu", size,
                              static_cast<unsigned long long>(SAVE_FILE_LEVEL_MAX));
        } else if (status == FILE_READ_UNREADABLE) {
            save_file_unreadable(_TAG, path, errno);
            return _level_t::unreadable;
        } else if (status != FILE_READ_MISSING) {
            save_file_damaged(_TAG, path, instead, "it cannot be read");
        }
        return _level_t::none;
    }
    char what[160];
    bool ok = simulation_level_parse(text, size, tick, what, sizeof(what));
    free(text);
    if (!ok) {
        save_file_damaged(_TAG, path, instead, "%s", what);
    }
    return ok ? _level_t::read : _level_t::none;
}

// The level file is written from the simulation thread's periodic save and from whichever thread sets the tick (a
// console script): one writer at a time, or two writers would share the temporary file and one could rename the
// other's half-written bytes into place.
thread_mutex_t g_level_mutex = {PTHREAD_MUTEX_INITIALIZER};

// Writes the level file now; a failure is told (once until a write succeeds) and the next save tries again.
void _level_write() {
    if (!g_sim.level_path) {
        return;
    }
    thread_mutex_lock(&g_level_mutex);
    char text[_LEVEL_TEXT_MAX];
    int length =
        snprintf(text, sizeof(text), "{\n  \"tick\": %llu\n}\n", static_cast<unsigned long long>(g_sim.tick.load()));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(text)) {
        logger_log(LOG_WARN, _TAG, "Failed to write '%s'", g_sim.level_path);
    } else {
        save_file_write(_TAG, g_sim.level_path, text, static_cast<uint64_t>(length), "the world time is not saved");
    }
    thread_mutex_unlock(&g_level_mutex);
}

// A fifth of the first day of the spawn dimension: the dimension whose "definition" is world.json's
// "spawn_dimension", else the first.
uint64_t _new_world_tick(const world_entry_t *world) {
    if (!world->dims || world->dim_count == 0) {
        return 0;
    }
    const dimension_entry_t *spawn = &world->dims[0];
    if (world->root && world->root->IsObject()) {
        auto member = world->root->FindMember("spawn_dimension");
        if (member != world->root->MemberEnd() && member->value.IsString()) {
            for (uint64_t i = 0; i < world->dim_count; ++i) {
                if (world->dims[i].definition && strcmp(world->dims[i].definition, member->value.GetString()) == 0) {
                    spawn = &world->dims[i];
                    break;
                }
            }
        }
    }
    return static_cast<uint64_t>(static_cast<double>(dimension_day_length_get(spawn)) * 0.2);
}

uint16_t _clamp_u16(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    return value > 65535.0 ? 65535 : static_cast<uint16_t>(value);
}

// The WORLD_TIME body; false when it does not encode.
bool _world_time_body(uint8_t body[PACKET_WORLD_TIME_SIZE], uint64_t *length) {
    packet_world_time_t record = {};
    record.world_tick = g_sim.tick.load();
    uint64_t period = g_sim.average_period_us.load();
    record.ticks_per_second_x10 = period ? _clamp_u16(1000000.0 / static_cast<double>(period) * 10.0) : 0;
    record.tick_ms_x10 = _clamp_u16(static_cast<double>(g_sim.average_body_us.load()) / 1000.0 * 10.0);
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, PACKET_WORLD_TIME_SIZE);
    if (!packet_world_time_write(&writer, &record)) {
        return false;
    }
    *length = writer.position;
    return true;
}

void _world_time_broadcast() {
    uint8_t body[PACKET_WORLD_TIME_SIZE];
    uint64_t length = 0;
    if (g_sim.network && _world_time_body(body, &length)) {
        server_network_broadcast_reliable(g_sim.network, PACKET_WORLD_TIME, body, length);
    }
}

void _positions_save() {
    if (!g_sim.network) {
        return;
    }
    net_client_info_t *rows = nullptr;
    uint32_t count = server_network_players_get(g_sim.network, &rows);
    for (uint32_t i = 0; i < count; ++i) {
        // A connection that has not joined the game stands where the handshake put it: nothing of it is kept.
        if (rows[i].playing) {
            players_position_save(rows[i].player_uuid, rows[i].x, rows[i].y, rows[i].z, rows[i].dimension);
        }
    }
    mem_free(rows);
}

// average + (sample − average) / 8, truncated toward zero; the sample itself for a first average.
uint64_t _smooth(uint64_t average, uint64_t sample) {
    if (average == 0) {
        return sample;
    }
    int64_t step = (static_cast<int64_t>(sample) - static_cast<int64_t>(average)) / 8;
    return static_cast<uint64_t>(static_cast<int64_t>(average) + step);
}

void *_sim_thread(void *) {
    uint32_t rate = g_sim.rate;
    uint64_t period_ms = rate > 1000 ? 1 : (rate == 0 ? 50 : 1000 / rate);
    uint64_t period_us = period_ms * 1000;
    float dt = static_cast<float>(period_ms) / 1000.0f;

    uint64_t start_us = g_clock.now_us(g_clock.user);
    uint64_t last_world_time_ms = start_us / 1000;
    uint64_t last_save_ms = last_world_time_ms;
    uint64_t previous_end_us = 0; // none before the first tick of this run
    uint64_t deadline_us = start_us + period_us;
    _rate_window_reset(rate);

    while (g_sim.running.load()) {
        uint64_t begin_us = g_clock.now_us(g_clock.user);
        if (g_sim.frozen.load()) {
            world_service_tick(dt, false);
        } else {
            uint64_t tick = g_sim.tick.fetch_add(1) + 1;
            server_network_world_tick_set(g_sim.network, tick);
            world_service_tick(dt, true);
            weather_service_tick(tick);
            hooks_fire_tick(g_sim.hook, dt);
        }

        uint64_t now_ms = g_clock.now_us(g_clock.user) / 1000;
        if (now_ms - last_world_time_ms > _WORLD_TIME_GAP_MS) {
            _world_time_broadcast();
            last_world_time_ms = now_ms;
        }
        if (now_ms - last_save_ms > _SAVE_GAP_MS) {
            _level_write();
            _positions_save();
            last_save_ms = now_ms;
        }

        uint64_t end_us = g_clock.now_us(g_clock.user);
        uint64_t body_us = end_us - begin_us;
        g_sim.average_body_us.store(_smooth(g_sim.average_body_us.load(), body_us));
        // The first tick has no tick before it: its body alone is no period.
        const bool first = previous_end_us == 0;
        if (!first) {
            g_sim.average_period_us.store(_smooth(g_sim.average_period_us.load(), end_us - previous_end_us));
        }
        previous_end_us = end_us;
        _rate_window_add(end_us);

        if (end_us < deadline_us) {
            g_clock.sleep_until_us(deadline_us, g_clock.user);
            deadline_us += period_us;
        } else {
            uint64_t skipped = (end_us - deadline_us) / period_us + 1;
            g_sim.missed.fetch_add(skipped);
            deadline_us += skipped * period_us;
        }

        // The first tick of a run pays for what the start left cold (caches, the first passes over fresh
        // chunks): its length says nothing about the rate the server keeps, so it is not warned about.
        if (body_us / 1000 > period_ms && !first) {
            uint64_t end_ms = end_us / 1000;
            if (end_ms < g_overrun_next_ms) {
                ++g_overrun_suppressed;
            } else {
                char suppressed[32] = "";
                if (g_overrun_suppressed) {
                    snprintf(suppressed, sizeof(suppressed), " (+%u suppressed)", g_overrun_suppressed);
                }
                char measured[80] = "";
                double ran = 0.0, seconds = 0.0;
                if (_rate_window_get(&ran, &seconds)) {
                    snprintf(measured, sizeof(measured), "; %.1f of %u ticks/s over the last %.1f s", ran, rate,
                             seconds);
                }
                logger_log(LOG_WARN, _TAG, "Tick took %llu ms (budget %llu ms)%s; %llu ticks missed since start%s",
                           static_cast<unsigned long long>(body_us / 1000), static_cast<unsigned long long>(period_ms),
                           measured, static_cast<unsigned long long>(g_sim.missed.load()), suppressed);
                g_overrun_next_ms = end_ms + _OVERRUN_LOG_GAP_MS;
                g_overrun_suppressed = 0;
            }
        }
    }
    return nullptr;
}

} // namespace

bool simulation_start_tick_load(const world_entry_t *world, uint64_t *tick) {
    uint64_t local = 0;
    uint64_t &out = tick ? *tick : local;
    out = 0;
    if (!world) {
        return true;
    }
    uint64_t fallback = _new_world_tick(world);
    char *path = file_path_join_alloc(world->path, "level.json");
    _level_t read = _level_read(path, fallback, &out);
    if (read != _level_t::read || out == 0) {
        out = fallback;
    }
    free(path);
    return read != _level_t::unreadable;
}

bool simulation_init(world_entry_t *world, server_network_t *network, uint32_t rate) {
    if (!world || !network) {
        return false;
    }
    if (g_sim.thread) {
        logger_log(LOG_WARN, _TAG, "Simulation already running");
        return true;
    }
    g_sim.world = world;
    g_sim.network = network;
    g_sim.rate = rate ? rate : _DEFAULT_RATE;
    g_sim.hook = hooks_point_register("tick.server.tick");
    g_sim.start_ms = time_monotonic_ms_get();
    g_sim.started.store(1);
    g_sim.average_body_us.store(0);
    g_sim.average_period_us.store(0);
    g_sim.missed.store(0);
    g_overrun_next_ms = 0;
    g_overrun_suppressed = 0;
    g_sim.level_path = file_path_join_alloc(world->path, "level.json");

    uint64_t tick = 0;
    if (!simulation_start_tick_load(world, &tick)) {
        // Its file would be written over at once below: the clock does not start on a world it cannot read.
        free(g_sim.level_path);
        g_sim.level_path = nullptr;
        g_sim.started.store(0);
        return false;
    }
    g_sim.tick.store(tick);
    server_network_world_tick_set(network, tick);
    // Written at once, so that a new world (or one whose file was damaged) has its time on disk before the
    // first periodic save.
    _level_write();
    g_sim.running.store(1);
    g_sim.thread = thread_create(_sim_thread, nullptr);
    if (!g_sim.thread) {
        logger_log(LOG_ERROR, _TAG, "Failed to start the simulation thread");
        g_sim.running.store(0);
        return false;
    }
    logger_log(LOG_INFO, _TAG, "Simulation started at %u tick/s (world tick %llu)", g_sim.rate,
               static_cast<unsigned long long>(tick));
    return true;
}

void simulation_shutdown(void) {
    if (g_sim.thread) {
        g_sim.running.store(0);
        thread_join(g_sim.thread, nullptr);
        g_sim.thread = nullptr;
    }
    _level_write();
    _positions_save();
    free(g_sim.level_path);
    g_sim.level_path = nullptr;
    g_sim.network = nullptr;
    g_sim.world = nullptr;
    g_sim.started.store(0);
}

uint64_t simulation_tick_get(void) {
    return g_sim.tick.load();
}

void simulation_tick_set(uint64_t tick) {
    // Beyond the cap the level file could not be read back (and the counter would soon wrap).
    tick = tick > SIMULATION_TICK_MAX ? SIMULATION_TICK_MAX : tick;
    g_sim.tick.store(tick);
    if (g_sim.network) {
        server_network_world_tick_set(g_sim.network, tick);
        _world_time_broadcast();
    }
    _level_write();
}

void simulation_freeze(bool frozen) {
    g_sim.frozen.store(frozen ? 1 : 0);
    logger_log(LOG_INFO, _TAG, frozen ? "Simulation frozen" : "Simulation resumed");
}

bool simulation_frozen_get(void) {
    return g_sim.frozen.load() != 0;
}

uint32_t simulation_tick_rate_get(void) {
    return g_sim.rate;
}

uint64_t simulation_uptime_ms_get(void) {
    return g_sim.started.load() ? time_monotonic_ms_get() - g_sim.start_ms : 0;
}

double simulation_tps_measured_get(void) {
    uint64_t period = g_sim.average_period_us.load();
    return period ? 1000000.0 / static_cast<double>(period) : 0.0;
}

double simulation_tick_ms_get(void) {
    return static_cast<double>(g_sim.average_body_us.load()) / 1000.0;
}

void simulation_world_time_send(const uint8_t player_uuid[16]) {
    uint8_t body[PACKET_WORLD_TIME_SIZE];
    uint64_t length = 0;
    if (g_sim.network && player_uuid && _world_time_body(body, &length)) {
        server_network_send_reliable(g_sim.network, player_uuid, PACKET_WORLD_TIME, body, length);
    }
}

void simulation_test_clock_set(const simulation_clock_t *clock) {
    if (clock && clock->now_us && clock->sleep_until_us) {
        g_clock = *clock;
    } else {
        g_clock = simulation_clock_t{_system_now_us, _system_sleep_until_us, nullptr};
    }
}

uint64_t simulation_ticks_missed_get(void) {
    return g_sim.missed.load();
}
