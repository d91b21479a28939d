/*
 * Plans weather as timed windows for blobs, groups of climate cells that share one site, and keeps
 * clients told of it. A seeded random walk fills the windows for one season or ten-day period, and
 * they are rebuilt when that period or the pollution step changes. A periodic step syncs players,
 * announces changed weather, picks lightning and ground actions and drops idle blobs, all under
 * one mutex; the picked world work runs after the mutex is released. Lookups and forcings share
 * the same blobs under that mutex. Until init has made the shared state, steps and weather lookups
 * yield nothing.
 */
#include "server/weather_service.h"

#include "content/blocks.h"
#include "content/climates.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/number.h"
#include "engine/platform/rand.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"
#include "net/packet.h"
#include "server/climate_store.h"
#include "server/server_network.h"
#include "server/simulation.h"
#include "server/world_service.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/physics_params.h"
#include "world/worlds.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

constexpr const char *_TAG = "WeatherService";
constexpr uint16_t _CURRENT_UNSET = 0xFFFF;
// weather_service_tick does its work on multiples of this, so a change of weather reaches clients
// up to 19 ticks after its window starts.
constexpr uint32_t _STEP_TICKS = 20;
// Used where a weather has no duration_max, both for scheduled windows and for a forcing asked for
// with 0 ticks.
constexpr uint32_t _DEFAULT_DURATION = 6000;
// Multiplied by an effect's intensity when that is positive, and taken as it is otherwise:
// intensity 0.5 gives 0.026.
constexpr float _PRECIPITATION_CHANCE = 0.052f;
// Blocks along one side of a climate cell. Blocks map to cells by floor division, so block 63 is
// in cell 0, block 64 in cell 1 and block -1 in cell -1.
constexpr int32_t _CLIMATE_CELL = 64;
// Cells along one side of a region, the unit in which climate cells are sent: 32 cells of 64
// blocks make 2048 blocks.
constexpr int32_t _REGION_CELLS = 32;
// Matches the 5 × 5 probes of _blobs_around, so arrays of this size hold its result even when each
// probe lands in another blob.
constexpr uint32_t _AROUND_MAX = 25;
constexpr uint32_t _FORCE_BLOBS_MAX = 64;
constexpr uint64_t _NO_END = UINT64_MAX;

// One window of weather, holding start <= tick < end. Entries in a schedule are in ascending order
// and do not overlap, because _schedule_build moves past the end of one before it adds the next.
struct _entry_t {
    uint64_t start;
    uint64_t end; // exclusive
    uint16_t weather;
};

// The weather of one climate within one blob for the period the blob was built for. Only the first
// count entries are filled; a tick that falls in none of them has weather 0.
struct _schedule_t {
    uint16_t climate;
    uint16_t current; // the weather last found; _CURRENT_UNSET forces the next step to see a change
    uint64_t count;
    _entry_t entries[WEATHER_SCHEDULE_ENTRIES_MAX];
};

struct _blob_key_t {
    uint16_t dim;
    int32_t x;
    int32_t z;
    bool operator==(const _blob_key_t &other) const { return dim == other.dim && x == other.x && z == other.z; }
};

// The casts through uint32_t keep a negative coordinate from filling the upper half of the
// product's operand with ones. The final shift folds high bits into the low ones, which a table
// uses to pick a bucket.
struct _blob_key_hash_t {
    size_t operator()(const _blob_key_t &key) const {
        uint64_t h = static_cast<uint64_t>(key.dim) * 0x9e3779b97f4a7c15ull;
        h ^= static_cast<uint64_t>(static_cast<uint32_t>(key.x)) * 0xc2b2ae3d27d4eb4full;
        h ^= static_cast<uint64_t>(static_cast<uint32_t>(key.z)) * 0x165667b19e3779f9ull;
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// Owned by the blobs vector of _state_t; the index holds a second pointer to the same object, so
// adding and removing must touch both.
struct _blob_t {
    _blob_key_t site;
    // Packs the pollution step, the year or period number and the season. It decides when to
    // rebuild and also feeds the random seed, so a change to its layout changes the weather
    // produced.
    uint64_t key;
    bool built; // schedules were made for the key
    std::vector<_schedule_t> schedules;
    uint64_t forced_start;
    uint64_t forced_end;
    uint16_t forced_weather;
    // Stays 1 after the forced window has run out; readers must also test the tick against
    // forced_start and forced_end. A release sets it to 0.
    uint8_t forced;
    uint64_t last_used; // the step tick of the last lookup
};

// What a player was last sent in full: the region and blob site it stood in. A move to another
// region, site or dimension makes _clients_sync send everything again.
struct _view_t {
    uint8_t uuid[16];
    uint16_t dim;
    int32_t region_x;
    int32_t region_z;
    int32_t site_x;
    int32_t site_z;
    // Mark for one sync pass: cleared for all views, set for players still present, and views left
    // at 0 are removed.
    uint8_t seen;
};

// World work decided during a step and done after the service mutex is released.
struct _pending_t {
    // Selects the fields in use: strike reads color and intensity, actions reads action_ids and
    // action_count.
    enum kind_t { strike, actions } kind;
    uint16_t dim;
    double x;
    double y;
    double z;
    float color[3];
    float intensity;
    const char *const *action_ids; // interned, valid for the process
    uint32_t action_count;
};

struct _state_t {
    server_network_t *network = nullptr;
    std::vector<_blob_t *> blobs; // in table order
    std::unordered_map<_blob_key_t, _blob_t *, _blob_key_hash_t> index;
    std::vector<_view_t> views;
    // Players waiting for a full send. weather_service_client_ready appends, and _clients_sync
    // empties the queue at the next step.
    uint8_t ready[WEATHER_READY_MAX][16] = {};
    uint32_t ready_count = 0;
    // Pollution and greenhouse as last broadcast for each dimension, starting at 0.
    // _atmosphere_step measures its changes against these.
    float atmosphere_sent[DIMENSION_MAX][2] = {};
    uint64_t seed = 0;
};

// Guards g_ws and all it points to. It is a plain mutex that must not be taken twice by one
// thread, so functions that lock it, such as weather_service_strike, may not be called while it is
// held.
thread_mutex_t g_mutex = {PTHREAD_MUTEX_INITIALIZER};
// A cheap test made before locking. It does not replace the test of g_ws under the mutex, since a
// shutdown can come between the two.
std::atomic<uint8_t> g_running{0};
// The tick of the last weather step: what the step compares and tells clients about. Calls between steps (scripts,
// the physics) read the simulation's clock instead (_now): the step's tick lags it by up to a step, and after the
// clock was set (a jump forward or back) it holds the old time until the next step.
std::atomic<uint64_t> g_last_tick{0};
_state_t *g_ws = nullptr; // service mutex
bool s_warned = false;

class _lock_t {
public:
    _lock_t() { thread_mutex_lock(&g_mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_mutex); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
};

// The simulation's current tick.
uint64_t _now() {
    return simulation_tick_get();
}

// Turns a world coordinate into its climate cell: -0.5 gives cell -1 and 130 gives cell 2. Values
// outside the int32_t range are clamped first, because casting such a double is undefined.
int32_t _cell_of(double coordinate) {
    double cell = std::floor(coordinate / _CLIMATE_CELL);
    // NaN is the one value that differs from itself; it would slip through both range tests below
    // and reach the cast.
    if (!(cell == cell)) {
        return 0;
    }
    return cell < -2147483648.0 ? INT32_MIN : cell > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(cell);
}

// The block coordinate holding a position, with the same handling of NaN and out-of-range values
// as _cell_of.
int32_t _floor_i32(double value) {
    double f = std::floor(value);
    if (!(f == f)) {
        return 0;
    }
    return f < -2147483648.0 ? INT32_MIN : f > 2147483647.0 ? INT32_MAX : static_cast<int32_t>(f);
}

// Null when there is no world or the index is past its dimensions. The result points into the
// world's own table and is not a copy.
const dimension_entry_t *_dimension(uint16_t dim) {
    world_entry_t *world = worlds_get();
    return world && dim < world->dim_count ? &world->dims[dim] : nullptr;
}

// The climate of a climate cell, from the dimension's climate store.
uint16_t _climate_at(uint16_t dim, int32_t cell_x, int32_t cell_z) {
    return climate_store_cell_get(world_service_climate_store_get(dim), world_service_climate_map_get(dim), cell_x,
                                  cell_z);
}

void _site_of(uint16_t dim, int32_t cell_x, int32_t cell_z, int32_t *site_x, int32_t *site_z) {
    climate_weather_blob(dim, cell_x, cell_z, site_x, site_z);
}

// The dimension's "physics" "humidity": divided by 100 above 1; 0.5 when absent.
float _humidity(const dimension_entry_t *dimension) {
    if (dimension && dimension->physics && dimension->physics->IsObject()) {
        auto found = dimension->physics->FindMember("humidity");
        if (found != dimension->physics->MemberEnd() && found->value.IsNumber()) {
            float value = static_cast<float>(found->value.GetDouble());
            return value > 1.0f ? value / 100.0f : value;
        }
    }
    return 0.5f;
}

// ---- schedules

// The climates a blob schedules: the default climate, then the dimension's distinct listed climates.
std::vector<uint16_t> _climates(uint16_t dim) {
    std::vector<uint16_t> out;
    out.push_back(0);
    climate_map_t *map = world_service_climate_map_get(dim);
    for (size_t i = 0; map && i < map->candidate_count; ++i) {
        uint16_t climate = map->candidates[i] ? climates_id_get(map->candidates[i]) : 0;
        // A null candidate, or one that resolves to id 0, counts as the default climate already in
        // the list and is skipped.
        bool known = climate == 0;
        for (uint16_t seen : out) {
            known |= seen == climate;
        }
        if (known) {
            continue;
        }
        // Checked after the duplicate test, so a repeated climate at the limit does not raise the
        // warning. The name logged cannot be null here, as a null candidate was skipped above.
        if (out.size() == WEATHER_CLIMATES_MAX) {
            if (!s_warned) {
                s_warned = true;
                logger_log(LOG_WARN, _TAG,
                           "Dimension lists more climates than a weather blob can schedule (%zu): '%s' and later get "
                           "no weather (raise NET_WEATHER_ENTRIES_MAX)",
                           static_cast<size_t>(WEATHER_CLIMATES_MAX), map->candidates[i]);
            }
            break;
        }
        out.push_back(climate);
    }
    return out;
}

bool _in(float value, float low, float high) {
    return value >= low && value <= high;
}

// Fills an empty schedule by walking t from start to end, each round either adding a window or
// leaving a clear gap. The caller must have set count to 0. With equal arguments and definitions
// the result is the same, so a blob that was trimmed can be made again without storing its
// windows.
void _schedule_build(_schedule_t *schedule, const dimension_entry_t *dimension, uint16_t dim, const _blob_key_t &site,
                     uint64_t key, uint64_t seed, uint64_t start, uint64_t end, float pollution) {
    const climate_def_t *climate = climates_def_by_id(schedule->climate);
    // Each input is multiplied by its own odd constant before the XOR, so that equal values in
    // different places do not cancel out. The hash of the climate's id gives the climates of one
    // blob separate sequences.
    uint64_t state = (static_cast<uint64_t>(dim) * 0x9e3779b97f4a7c15ull) ^
                     (static_cast<uint64_t>(static_cast<int64_t>(site.x)) * 0xc2b2ae3d27d4eb4full) ^
                     (static_cast<uint64_t>(static_cast<int64_t>(site.z)) * 0x165667b19e3779f9ull) ^
                     (key * 0x27d4eb2f165667c5ull) ^ (seed ^ 0x7765617468657221ull) ^ string_hash(climate->id);
    dimension_season_info_t season;
    float precipitation_factor = 1.0f;
    float events_factor = 1.0f;
    float humidity = _humidity(dimension);
    // Seasonal factors are read once, at the start of the period, while the season's name and the
    // temperature are looked up again for each t below. Without a season the factors stay at 1 and
    // humidity is the dimension's own.
    if (dimension_season_info_get(dimension, start, nullptr, &season, nullptr)) {
        precipitation_factor = season.precipitation;
        events_factor = season.atmospheric_events;
        humidity += season.humidity;
    }
    float clear = climate->clear_weight > 0.0f ? climate->clear_weight : 0.0f;
    // The cap matches the two arrays below; events past the 64th are not considered.
    uint32_t candidates = climate->weather_event_count < 64 ? climate->weather_event_count : 64;
    const climate_weather_event_t *eligible[64];
    float weights[64];
    uint64_t t = start;
    // Both paths through the body move t forward, which ends the loop. A window may begin before
    // end and run past it; that tail is lost once the tick enters the next period and
    // _blob_refresh replaces the schedules.
    while (t < end && schedule->count < WEATHER_SCHEDULE_ENTRIES_MAX) {
        uint32_t eligible_count = 0;
        float total = clear;
        if (candidates > 0) {
            const char *season_id = nullptr;
            uint32_t season_count = 0;
            bool has_season = dimension_season_get(dimension, t, nullptr, &season_id, &season_count);
            float temperature = climate_ambient_temperature_k(dimension, dim, climate, nullptr, t);
            for (uint32_t i = 0; i < candidates; ++i) {
                const climate_weather_event_t &event = climate->weather_events[i];
                // An event that names seasons needs the current one among them. In a dimension
                // without seasons such an event is not eligible, while an event with an empty list
                // passes.
                if (event.season_count > 0) {
                    bool match = false;
                    for (uint32_t s = 0; has_season && season_id && s < event.season_count; ++s) {
                        match |= event.seasons[s] && strcmp(event.seasons[s], season_id) == 0;
                    }
                    if (!match) {
                        continue;
                    }
                }
                // Limits are inclusive at both ends. A NaN reading fails the comparison, so the
                // event is skipped.
                if (!_in(temperature, event.temperature_min, event.temperature_max) ||
                    !_in(pollution, event.pollution_min, event.pollution_max) ||
                    !_in(humidity, event.humidity_min, event.humidity_max)) {
                    continue;
                }
                eligible[eligible_count] = &event;
                // A weight of zero or less counts as 1 and does not disable the event. This
                // differs from the clear weight, where such a value becomes 0.
                weights[eligible_count] = event.weight > 0.0f ? event.weight : 1.0f;
                total += weights[eligible_count];
                ++eligible_count;
            }
        }
        const climate_weather_event_t *chosen = nullptr;
        if (candidates > 0 && total > 0.0f && eligible_count > 0) {
            // A weighted draw in which clear weather takes the first share. With clear 2 and
            // weights 1 and 3 the total is 6: r = 1.5 leaves chosen null, r = 2.5 picks the first
            // event (sum 3) and r = 4 the second (sum 6).
            float r = rand_next_float(&state) * total;
            float accumulated = clear;
            for (uint32_t i = 0; r >= clear && i < eligible_count; ++i) {
                accumulated += weights[i];
                if (accumulated > r) {
                    chosen = eligible[i];
                    break;
                }
            }
        }
        bool accepted = false;
        const weather_def_t *weather = nullptr;
        // A second draw thins the chosen weather by season: a factor of 0.25 keeps about one in
        // four, and a factor of 0 keeps none. Precipitation and other weather have separate
        // factors.
        if (chosen) {
            weather = weather_def_get(chosen->weather);
            float factor = weather->has_precipitation ? precipitation_factor : events_factor;
            accepted = rand_next_float(&state) < factor;
        }
        // Clear weather is not stored; it is the gap left by moving t. The same path serves a
        // clear draw, a weather turned down by the season and a climate without events.
        if (!accepted) {
            t += rand_range_u32(&state, 3000, 24000);
            continue;
        }
        uint32_t duration =
            weather->duration_max != 0
                ? rand_range_u32(&state, weather->duration_min > 1 ? weather->duration_min : 1, weather->duration_max)
                : _DEFAULT_DURATION;
        // An id of 0 means no weather, so no window is stored for it, yet t still moves on by the
        // duration as if there were one.
        uint16_t index = weather_id_get(chosen->weather);
        if (index != 0) {
            schedule->entries[schedule->count++] = _entry_t{t, t + duration, index};
        }
        // Leaves a clear pause between windows. With t = 10000 and a duration of 4000 the window
        // is 10000 to 14000, and the next can start at 14600 at the earliest.
        t += duration + rand_range_u32(&state, 600, 3000);
    }
}

// Rebuilds the blob's schedules when the period for the tick differs from the one they were made for.
void _blob_refresh(_blob_t *blob, uint64_t tick) {
    uint16_t dim = blob->site.dim;
    const dimension_entry_t *dimension = _dimension(dim);
    if (!dimension) {
        return;
    }
    uint64_t day = dimension_day_length_get(dimension);
    uint64_t year_length = dimension_year_length_get(dimension);
    // A day length of 0 would divide by zero in the period arithmetic below.
    day = day ? day : 1;
    float pollution = climate_pollution_normalized(dimension, dim);
    // Pollution counts in twentieths, so small drifts do not reshuffle the weather: 0.37 gives
    // step 7 and remains there until 0.4. Crossing into another step changes the key and rebuilds
    // the schedules in mid-period.
    uint64_t step = static_cast<uint64_t>(std::trunc(20.0f * pollution));
    step = step > 20 ? 20 : step;
    uint32_t season = 0;
    uint32_t seasons = 0;
    bool has_seasons = dimension_season_get(dimension, tick, &season, nullptr, &seasons) && seasons > 0;
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t key = 0;
    if (year_length > 0 && has_seasons) {
        uint64_t year = tick / day / year_length;
        uint64_t first = year_length * year;
        // Rounding up shares the days of a year among the seasons without gaps, as one season's
        // end is the next one's start. Ten days and four seasons give the limits 0, 3, 5, 8 and
        // 10, so the seasons last 3, 2, 3 and 2 days.
        uint64_t from = (year_length * season + seasons - 1) / seasons;
        uint64_t to = (year_length * (season + 1) + seasons - 1) / seasons;
        start = day * (first + from);
        end = day * (first + (to < year_length ? to : year_length));
        // The season sits in the low 8 bits, the year from bit 8 and the pollution step from bit
        // 40. Step 7, year 2 and season 1 give 7 << 40 | 0x201.
        key = step << 40 | year << 8 | season;
    } else {
        // Without seasons the schedules cover ten days. With days of 24000 ticks, tick 500000
        // falls in period 2, which runs from 480000 to 720000.
        uint64_t period = 10 * day;
        start = period * (tick / period);
        end = start + period;
        key = step << 40 | (tick / period) << 8;
    }
    if (blob->built && key == blob->key) {
        return;
    }
    // Opened here as well as in some callers, because weather_service_current and _clients_sync
    // get here without a scope of their own. In the weather step it nests inside the outer one.
    reclaim_read_scope_t section;
    std::vector<uint16_t> climates = _climates(dim);
    std::vector<_schedule_t> schedules;
    try {
        schedules.resize(climates.size());
    } catch (...) {
        blob->schedules.clear();
        blob->built = false; // retried at the next refresh
        return;
    }
    for (size_t i = 0; i < climates.size(); ++i) {
        _schedule_t &schedule = schedules[i];
        schedule.climate = climates[i];
        // Stands for a climate the blob did not have before. If it has weather at the next step,
        // that differs from 0 and is announced.
        schedule.current = 0;
        schedule.count = 0;
        _schedule_build(&schedule, dimension, dim, blob->site, key, g_ws->seed, start, end, pollution);
    }
    // What clients were told stays the reference for the next step's comparison.
    for (_schedule_t &schedule : schedules) {
        for (const _schedule_t &old : blob->schedules) {
            if (old.climate == schedule.climate) {
                schedule.current = old.current;
            }
        }
    }
    // The old schedules stay in place until the new ones are complete. Pointers obtained earlier
    // from _schedule_for no longer belong to this blob after the swap.
    blob->schedules.swap(schedules);
    blob->key = key;
    blob->built = true;
}

// The blob at the site, made when missing, with its schedules refreshed for the tick; null when it cannot be
// made.
_blob_t *_blob_get(uint16_t dim, int32_t site_x, int32_t site_z, uint64_t tick) {
    _blob_key_t site{dim, site_x, site_z};
    _blob_t *blob = nullptr;
    auto found = g_ws->index.find(site);
    if (found != g_ws->index.end()) {
        blob = found->second;
    } else {
        blob = new (std::nothrow) _blob_t();
        if (!blob) {
            return nullptr;
        }
        blob->site = site;
        // Vector and index must agree. If the index cannot take the entry, the pointer is removed
        // from the vector again before the blob is deleted, so that neither keeps a dangling
        // pointer.
        try {
            g_ws->blobs.push_back(blob);
            try {
                g_ws->index.emplace(site, blob);
            } catch (...) {
                g_ws->blobs.pop_back();
                throw;
            }
        } catch (...) {
            delete blob;
            return nullptr;
        }
    }
    blob->last_used = tick;
    _blob_refresh(blob, tick);
    return blob;
}

_blob_t *_blob_of_cell(uint16_t dim, int32_t cell_x, int32_t cell_z, uint64_t tick) {
    int32_t site_x = 0;
    int32_t site_z = 0;
    _site_of(dim, cell_x, cell_z, &site_x, &site_z);
    return _blob_get(dim, site_x, site_z, tick);
}

// The weather of a schedule at the tick, with its window; weather 0 when none.
uint16_t _current(const _blob_t *blob, const _schedule_t &schedule, uint64_t tick, uint64_t *start, uint64_t *end) {
    if (blob->forced && blob->forced_start <= tick && tick < blob->forced_end) {
        *start = blob->forced_start;
        *end = blob->forced_end;
        return blob->forced_weather;
    }
    for (uint64_t i = 0; i < schedule.count; ++i) {
        if (schedule.entries[i].start <= tick && tick < schedule.entries[i].end) {
            *start = schedule.entries[i].start;
            *end = schedule.entries[i].end;
            return schedule.entries[i].weather;
        }
    }
    *start = tick;
    *end = _NO_END;
    // For a clear tick the window ends where the next weather starts. With entries 1000 to 5000
    // and 7000 to 9000, tick 5000 is clear until 7000, and tick 9000 is clear until _NO_END.
    // Taking the first later entry is enough because they are in ascending order.
    for (uint64_t i = 0; i < schedule.count; ++i) {
        if (schedule.entries[i].start > tick) {
            *end = schedule.entries[i].start;
            break;
        }
    }
    return 0;
}

// Null when the blob does not schedule the climate, for instance one dropped at the limit in
// _climates. The pointer leads into the blob's vector and must not be kept across a refresh.
const _schedule_t *_schedule_for(const _blob_t *blob, uint16_t climate) {
    for (const _schedule_t &schedule : blob->schedules) {
        if (schedule.climate == climate) {
            return &schedule;
        }
    }
    return nullptr;
}

// ---- packets

void _send(const uint8_t *player, uint16_t type, const uint8_t *body, uint64_t size) {
    if (player) {
        server_network_send_reliable(g_ws->network, player, type, body, size);
    } else {
        server_network_broadcast_reliable(g_ws->network, type, body, size);
    }
}

// Sends the whole blob, one entry per climate with the weather at the tick and its window, so a
// receiver needs no earlier packet to make sense of it.
void _weather_state_send(const _blob_t *blob, uint64_t tick, const uint8_t *player) {
    packet_weather_state_t packet = {};
    packet.dimension = blob->site.dim;
    packet.blob_x = blob->site.x;
    packet.blob_z = blob->site.z;
    size_t count =
        blob->schedules.size() < PACKET_WEATHER_ENTRIES_MAX ? blob->schedules.size() : PACKET_WEATHER_ENTRIES_MAX;
    packet.count = static_cast<uint16_t>(count);
    for (size_t i = 0; i < count; ++i) {
        packet_weather_entry_t &entry = packet.entries[i];
        entry.climate = blob->schedules[i].climate;
        entry.weather = _current(blob, blob->schedules[i], tick, &entry.from_tick, &entry.until_tick);
    }
    // 12 bytes for the dimension, the two site coordinates and the count, then 20 for each entry's
    // two ids and two ticks. A new packet field needs this size raised.
    uint8_t body[12 + 20 * PACKET_WEATHER_ENTRIES_MAX];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    if (packet_weather_state_write(&writer, &packet)) {
        _send(player, PACKET_WEATHER_STATE, body, writer.position);
    }
}

// With no override in place the packet goes out zeroed, and its empty flags tell clients that
// neither speed nor direction is pinned. Clearing an override therefore uses the same message.
void _wind_send(uint16_t dim, const uint8_t *player) {
    packet_wind_override_t packet = {};
    packet.dimension = dim;
    climate_wind_override_t wind;
    if (climate_wind_override_get(dim, &wind)) {
        packet.flags =
            (wind.speed_set ? PACKET_WIND_SPEED_PINNED : 0) | (wind.direction_set ? PACKET_WIND_DIRECTION_PINNED : 0);
        packet.speed = wind.speed_set ? wind.speed : 0.0f;
        packet.direction = wind.direction_set ? wind.direction : 0.0f;
    }
    uint8_t body[PACKET_WIND_OVERRIDE_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    if (packet_wind_override_write(&writer, &packet)) {
        _send(player, PACKET_WIND_OVERRIDE, body, writer.position);
    }
}

void _atmosphere_send(uint16_t dim, float pollution, float greenhouse, const uint8_t *player) {
    packet_atmosphere_state_t packet{dim, pollution, greenhouse};
    uint8_t body[PACKET_ATMOSPHERE_STATE_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof(body));
    if (packet_atmosphere_state_write(&writer, &packet)) {
        _send(player, PACKET_ATMOSPHERE_STATE, body, writer.position);
    }
}

// Sends one region of climate ids. When the store has no cells for it, nothing is sent and the
// caller is not told.
void _climate_cells_send(uint16_t dim, int32_t region_x, int32_t region_z, const uint8_t *player) {
    const uint16_t *cells = climate_store_region_get(world_service_climate_store_get(dim),
                                                     world_service_climate_map_get(dim), region_x, region_z);
    if (!cells) {
        return;
    }
    auto *packet = static_cast<packet_climate_cells_t *>(mem_alloc(sizeof(packet_climate_cells_t)));
    auto *body = static_cast<uint8_t *>(mem_alloc(PACKET_CLIMATE_CELLS_SIZE));
    if (packet && body) {
        packet->dimension = dim;
        packet->region_x = region_x;
        packet->region_z = region_z;
        // The byte count comes from the packet's array, so a region from the store must hold at
        // least as many cells as that array.
        memcpy(packet->climate, cells, sizeof(packet->climate));
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, PACKET_CLIMATE_CELLS_SIZE);
        if (packet_climate_cells_write(&writer, packet)) {
            _send(player, PACKET_CLIMATE_CELLS, body, writer.position);
        }
    }
    mem_free(packet);
    mem_free(body);
}

uint32_t _blob_size(uint16_t dim) {
    return climate_weather_blob_cells(dim);
}

// The blobs of the 5 × 5 climate cells k apart around the cell, each once, in order of first appearance.
uint32_t _blobs_around(uint16_t dim, int32_t cell_x, int32_t cell_z, uint64_t tick, _blob_t **out) {
    // Probes lie half a blob apart. A size of 8 cells gives k = 4 and probes at -8, -4, 0, 4 and 8
    // cells on each axis. A size below 2 would give k = 0 and probe one cell 25 times, hence the
    // minimum of 1.
    int32_t k = static_cast<int32_t>(_blob_size(dim) / 2);
    k = k < 1 ? 1 : k;
    uint32_t count = 0;
    for (int32_t j = -2; j <= 2; ++j) {
        for (int32_t i = -2; i <= 2; ++i) {
            int32_t site_x = 0;
            int32_t site_z = 0;
            _site_of(dim, cell_x + i * k, cell_z + j * k, &site_x, &site_z);
            bool seen = false;
            // Several probes often land in one blob. Comparing sites before _blob_get avoids
            // repeated lookups and keeps each blob once in the result.
            for (uint32_t n = 0; n < count && !seen; ++n) {
                seen = out[n]->site.x == site_x && out[n]->site.z == site_z;
            }
            if (seen) {
                continue;
            }
            _blob_t *blob = _blob_get(dim, site_x, site_z, tick);
            if (blob && count < _AROUND_MAX) {
                out[count++] = blob;
            }
        }
    }
    return count;
}

// Gives one player the full picture: the 3 × 3 regions of climate cells around it, the weather of
// the blobs nearby, the wind and the atmosphere. After that it is kept current by broadcasts until
// it moves to another region or site.
void _send_full(const net_client_info_t &player, uint64_t tick) {
    uint16_t dim = player.dimension;
    int32_t cell_x = _cell_of(player.x);
    int32_t cell_z = _cell_of(player.z);
    int32_t region_x = number_floor_div(cell_x, _REGION_CELLS);
    int32_t region_z = number_floor_div(cell_z, _REGION_CELLS);
    for (int32_t rz = region_z - 1; rz <= region_z + 1; ++rz) {
        for (int32_t rx = region_x - 1; rx <= region_x + 1; ++rx) {
            _climate_cells_send(dim, rx, rz, player.player_uuid);
        }
    }
    _blob_t *around[_AROUND_MAX];
    uint32_t count = _blobs_around(dim, cell_x, cell_z, tick, around);
    for (uint32_t i = 0; i < count; ++i) {
        _weather_state_send(around[i], tick, player.player_uuid);
    }
    _wind_send(dim, player.player_uuid);
    climate_atmosphere_t atmosphere;
    climate_atmosphere_get(dim, &atmosphere);
    _atmosphere_send(dim, atmosphere.pollution, atmosphere.greenhouse, player.player_uuid);
}

// Brings the views in line with the connected players: views of players who reported ready are
// dropped, players who are new or have moved get a full send, and views of players who have left
// are removed.
void _clients_sync(const net_client_info_t *players, uint32_t player_count, uint64_t tick) {
    // Dropping the view makes the player look new below, which triggers the full send. A player
    // queued twice does no harm, as the second entry finds no view.
    for (uint32_t q = 0; q < g_ws->ready_count; ++q) {
        for (size_t v = 0; v < g_ws->views.size(); ++v) {
            if (memcmp(g_ws->views[v].uuid, g_ws->ready[q], 16) == 0) {
                g_ws->views.erase(g_ws->views.begin() + static_cast<long>(v));
                break;
            }
        }
    }
    g_ws->ready_count = 0;
    for (_view_t &view : g_ws->views) {
        view.seen = 0;
    }
    for (uint32_t p = 0; p < player_count; ++p) {
        const net_client_info_t &player = players[p];
        int32_t cell_x = _cell_of(player.x);
        int32_t cell_z = _cell_of(player.z);
        int32_t region_x = number_floor_div(cell_x, _REGION_CELLS);
        int32_t region_z = number_floor_div(cell_z, _REGION_CELLS);
        int32_t site_x = 0;
        int32_t site_z = 0;
        _site_of(player.dimension, cell_x, cell_z, &site_x, &site_z);
        _view_t *view = nullptr;
        for (_view_t &candidate : g_ws->views) {
            if (memcmp(candidate.uuid, player.player_uuid, 16) == 0) {
                view = &candidate;
                break;
            }
        }
        // A move within the same region and blob sends nothing.
        if (view && view->dim == player.dimension && view->region_x == region_x && view->region_z == region_z &&
            view->site_x == site_x && view->site_z == site_z) {
            view->seen = 1;
            continue;
        }
        if (!view) {
            try {
                g_ws->views.push_back(_view_t{});
            } catch (...) {
                continue; // tried again at the next step
            }
            // This pointer is good until the next push_back, which may move the vector's storage;
            // it is not used beyond this player.
            view = &g_ws->views.back();
            memcpy(view->uuid, player.player_uuid, 16);
        }
        view->dim = player.dimension;
        view->region_x = region_x;
        view->region_z = region_z;
        view->site_x = site_x;
        view->site_z = site_z;
        view->seen = 1;
        _send_full(player, tick);
    }
    // Goes backwards so that erasing an element does not shift those still to be visited.
    for (size_t v = g_ws->views.size(); v-- > 0;) {
        if (!g_ws->views[v].seen) {
            g_ws->views.erase(g_ws->views.begin() + static_cast<long>(v));
        }
    }
}

void _atmosphere_step(void) {
    world_entry_t *world = worlds_get();
    uint64_t count = world ? world->dim_count : 0;
    for (uint64_t d = 0; d < count && d < DIMENSION_MAX; ++d) {
        climate_atmosphere_t atmosphere;
        if (!climate_atmosphere_get(static_cast<uint32_t>(d), &atmosphere)) {
            continue;
        }
        float *sent = g_ws->atmosphere_sent[d];
        // The comparison is with the last value sent and not with the last step, so slow drift
        // adds up. Pollution rising by 0.004 a step goes out on the third step, at 0.012.
        if (std::fabs(atmosphere.pollution - sent[0]) >= 0.01f || std::fabs(atmosphere.greenhouse - sent[1]) >= 0.01f) {
            sent[0] = atmosphere.pollution;
            sent[1] = atmosphere.greenhouse;
            _atmosphere_send(static_cast<uint16_t>(d), atmosphere.pollution, atmosphere.greenhouse, nullptr);
        }
    }
}

// When memory runs out, this piece of work is dropped and the step goes on with the rest.
void _pending_add(std::vector<_pending_t> *pending, const _pending_t &work) {
    try {
        pending->push_back(work);
    } catch (...) {
    }
}

// Places the strike at the surface height read now. The strike itself happens later, in
// _pending_run.
void _strike_add(std::vector<_pending_t> *pending, uint16_t dim, int32_t x, int32_t z,
                 const weather_effect_lightning_t &lightning) {
    _pending_t work = {};
    work.kind = _pending_t::strike;
    work.dim = dim;
    work.x = x;
    work.y = world_service_surface_y(dim, x, z);
    work.z = z;
    memcpy(work.color, lightning.color, sizeof(work.color));
    work.intensity = lightning.intensity;
    _pending_add(pending, work);
}

// The weather near each player: actions at the ground and lightning, decided now and done later.
void _effects(const net_client_info_t *players, uint32_t player_count, uint64_t tick,
              std::vector<_pending_t> *pending) {
    reclaim_read_scope_t section;
    for (uint32_t p = 0; p < player_count; ++p) {
        const net_client_info_t &player = players[p];
        uint16_t dim = player.dimension;
        if (!world_service_climate_map_get(dim)) {
            continue;
        }
        int32_t cell_x = _cell_of(player.x);
        int32_t cell_z = _cell_of(player.z);
        uint16_t climate = _climate_at(dim, cell_x, cell_z);
        _blob_t *own = _blob_of_cell(dim, cell_x, cell_z, tick);
        const _schedule_t *schedule = own ? _schedule_for(own, climate) : nullptr;
        uint64_t from = 0;
        uint64_t until = 0;
        uint16_t local = schedule ? _current(own, *schedule, tick, &from, &until) : 0;
        const weather_def_t *weather = weather_def_by_id(local);
        int32_t px = _floor_i32(player.x);
        int32_t pz = _floor_i32(player.z);
        // The player's index goes into the upper 32 bits, so players draw different numbers in the
        // same step. The XOR with e below does the same for the effects of one weather.
        uint64_t base = tick ^ (static_cast<uint64_t>(p) << 32);
        for (uint32_t e = 0; local != 0 && e < weather->effect_count; ++e) {
            const weather_effect_t &effect = weather->effects[e];
            uint64_t state = base ^ e;
            if (effect.type == WEATHER_EFFECT_ACTIONS && effect.actions.action_count > 0 &&
                effect.actions.chance > 0.0f) {
                // Six independent tries, each of which can add an action, so one effect yields up
                // to six per player and step. Spots in another climate are passed over, since this
                // weather belongs to the player's own climate.
                for (int attempt = 0; attempt < 6; ++attempt) {
                    int32_t x = px + rand_range_i32(&state, -24, 24);
                    int32_t z = pz + rand_range_i32(&state, -24, 24);
                    if (_climate_at(dim, number_floor_div(x, _CLIMATE_CELL), number_floor_div(z, _CLIMATE_CELL)) !=
                        climate) {
                        continue;
                    }
                    if (!(rand_next_float(&state) < effect.actions.chance)) {
                        continue;
                    }
                    _pending_t work = {};
                    work.kind = _pending_t::actions;
                    work.dim = dim;
                    work.x = x;
                    // Starts the later downward search 32 blocks above the surface. _pending_run
                    // reads 64 cells from here, so a surface at 70.4 gives a search from 102 down
                    // to 39.
                    work.y = std::floor(world_service_surface_y(dim, x, z)) + 32.0;
                    work.z = z;
                    work.action_ids = effect.actions.actions;
                    work.action_count = effect.actions.action_count;
                    _pending_add(pending, work);
                }
            } else if (effect.type == WEATHER_EFFECT_LIGHTNING) {
                // One roll and one spot per step, with no second try: a spot that falls in another
                // climate means no strike.
                if (!(rand_next_float(&state) < effect.lightning.chance)) {
                    continue;
                }
                int32_t x = px + rand_range_i32(&state, -32, 32);
                int32_t z = pz + rand_range_i32(&state, -32, 32);
                if (_climate_at(dim, number_floor_div(x, _CLIMATE_CELL), number_floor_div(z, _CLIMATE_CELL)) ==
                    climate) {
                    _strike_add(pending, dim, x, z, effect.lightning);
                }
            }
        }
        // Lightning in the other climates and blobs around the player.
        _blob_t *around[_AROUND_MAX];
        uint32_t count = _blobs_around(dim, cell_x, cell_z, tick, around);
        int32_t size = static_cast<int32_t>(_blob_size(dim));
        for (uint32_t b = 0; b < count; ++b) {
            _blob_t *blob = around[b];
            for (const _schedule_t &nearby : blob->schedules) {
                // The player's own climate in its own blob was dealt with above. Without this test
                // its lightning would be rolled twice.
                if (blob == own && nearby.climate == climate) {
                    continue;
                }
                uint16_t current = _current(blob, nearby, tick, &from, &until);
                if (current == 0) {
                    continue;
                }
                const weather_def_t *definition = weather_def_by_id(current);
                for (uint32_t e = 0; e < definition->effect_count; ++e) {
                    const weather_effect_t &effect = definition->effects[e];
                    if (effect.type != WEATHER_EFFECT_LIGHTNING) {
                        continue;
                    }
                    // Seeds by site, climate, tick and player, so neighbouring blobs and climates
                    // do not strike in unison. Two players near the same blob roll separately for
                    // it.
                    uint64_t state = (static_cast<uint64_t>(static_cast<uint32_t>(blob->site.z)) << 20) ^
                                     (static_cast<uint64_t>(static_cast<uint32_t>(blob->site.x)) << 8) ^ base ^
                                     (static_cast<uint64_t>(nearby.climate) << 44);
                    if (!(rand_next_float(&state) < effect.lightning.chance)) {
                        continue;
                    }
                    // Draws cells from a square around the site until one belongs to this very
                    // blob and climate, since a blob need not fill its square. The first match
                    // gives the strike and ends the tries; after 12 misses there is none.
                    for (int attempt = 0; attempt < 12; ++attempt) {
                        int32_t cx = blob->site.x + rand_range_i32(&state, -(size / 2), size / 2);
                        int32_t cz = blob->site.z + rand_range_i32(&state, -(size / 2), size / 2);
                        int32_t site_x = 0;
                        int32_t site_z = 0;
                        _site_of(dim, cx, cz, &site_x, &site_z);
                        if (_climate_at(dim, cx, cz) != nearby.climate || site_x != blob->site.x ||
                            site_z != blob->site.z) {
                            continue;
                        }
                        // Sites and cx are in cells, so this turns them into blocks: cell -1
                        // covers blocks -64 to -1.
                        int32_t x = cx * _CLIMATE_CELL + rand_range_i32(&state, 0, 63);
                        int32_t z = cz * _CLIMATE_CELL + rand_range_i32(&state, 0, 63);
                        _strike_add(pending, dim, x, z, effect.lightning);
                        break;
                    }
                }
            }
        }
    }
}

// Frees blobs nobody used for a while and whose forcing (if any) is over.
void _blobs_trim(uint64_t tick) {
    // Runs backwards because blobs are erased on the way. The index entry goes first, as its key
    // is read from the blob that is then deleted.
    for (size_t i = g_ws->blobs.size(); i-- > 0;) {
        _blob_t *blob = g_ws->blobs[i];
        if (blob->last_used > tick) {
            blob->last_used = tick; // the clock was set back: idle from now on, not until it catches up again
        }
        bool forcing = blob->forced && tick < blob->forced_end;
        if (forcing || blob->last_used + WEATHER_BLOB_IDLE_TICKS > tick) {
            continue;
        }
        g_ws->index.erase(blob->site);
        g_ws->blobs.erase(g_ws->blobs.begin() + static_cast<long>(i));
        delete blob;
    }
}

// The first of the cells read downward from y that holds something other than gas (or any strata); the
// row's y, or false.
bool _ground(uint16_t dim, int32_t x, int32_t y, int32_t z, uint32_t depth, int32_t *out_y) {
    block_read_t rows[64];
    uint32_t count = world_service_column_read(dim, x, y, z, depth < 64 ? depth : 64, rows);
    for (uint32_t i = 0; i < count; ++i) {
        // rows[0] is the cell at y and rows[i] the one i below it. Block 0 is passed over whatever
        // its phase.
        if (rows[i].block != 0 && (rows[i].strata_count > 0 || rows[i].phase != CELL_PHASE_GAS)) {
            *out_y = y - static_cast<int32_t>(i);
            return true;
        }
    }
    return false;
}

// Must run without the service mutex: weather_service_strike takes it itself and would block on
// it.
void _pending_run(const std::vector<_pending_t> &pending) {
    for (const _pending_t &work : pending) {
        if (work.kind == _pending_t::strike) {
            weather_service_strike(work.dim, work.x, work.y, work.z, work.color, work.intensity);
            continue;
        }
        int32_t x = _floor_i32(work.x);
        int32_t z = _floor_i32(work.z);
        int32_t y = 0;
        // When the 64 cells below the starting height hold no ground, the action is dropped.
        if (!_ground(work.dim, x, _floor_i32(work.y), z, 64, &y)) {
            continue;
        }
        for (uint32_t a = 0; a < work.action_count; ++a) {
            if (work.action_ids[a]) {
                world_service_action_fire(work.dim, work.action_ids[a], x, y, z, "");
            }
        }
    }
}

} // namespace

// A second call while running returns true and changes nothing, so the network passed first stays
// in use. The world's seed is read here once and serves all schedules built until shutdown.
bool weather_service_init(server_network_t *network) {
    if (!network) {
        return false;
    }
    _lock_t lock;
    if (g_running.load()) {
        return true;
    }
    g_ws = new (std::nothrow) _state_t();
    if (!g_ws) {
        return false;
    }
    g_ws->network = network;
    g_ws->seed = worlds_seed_get(worlds_get());
    // Since a step is skipped when its tick equals this value, tick 0 right after init does no
    // work.
    g_last_tick.store(0);
    // Set last, when the state is complete, because other functions test this flag before they
    // take the mutex.
    g_running.store(1);
    logger_log(LOG_INFO, _TAG, "Weather service ready");
    return true;
}

void weather_service_shutdown(void) {
    _lock_t lock;
    if (!g_ws) {
        return;
    }
    // Cleared before the state goes, so new calls turn back early. Those already waiting for the
    // mutex find g_ws null and return.
    g_running.store(0);
    for (_blob_t *blob : g_ws->blobs) {
        delete blob;
    }
    delete g_ws;
    g_ws = nullptr;
    g_last_tick.store(0);
}

// Just queues the player; the sending is left to the next weather step. When the queue is full the
// request is dropped.
void weather_service_client_ready(const uint8_t player_uuid[16]) {
    if (!player_uuid || !g_running.load()) {
        return;
    }
    _lock_t lock;
    if (g_ws && g_ws->ready_count < WEATHER_READY_MAX) {
        memcpy(g_ws->ready[g_ws->ready_count++], player_uuid, 16);
    }
}

// Runs one weather step. Ticks that are not a multiple of _STEP_TICKS, or that were already
// handled, return before the mutex is taken.
void weather_service_tick(uint64_t tick) {
    if (!g_running.load() || tick % _STEP_TICKS != 0 || tick == g_last_tick.load()) {
        return;
    }
    std::vector<_pending_t> pending;
    net_client_info_t *players = nullptr;
    uint32_t player_count = 0;
    {
        _lock_t lock;
        if (!g_ws) {
            return;
        }
        // The clock was set while this tick ran (a script's setTime between the clock's step and this call): the step
        // would act at a time the world has left, and could take a forcing made since at the new time for one long
        // over. The step of the next multiple of the step at the new time does the work. Checked under the service
        // mutex, so that a forcing either comes before this check (the clock was set before it) or after the step.
        if (tick != _now()) {
            return;
        }
        g_last_tick.store(tick);
        // The network fills in the players pointer and this function frees it, after the mutex is
        // released.
        player_count = server_network_players_get(g_ws->network, &players);
        _clients_sync(players, player_count, tick);
        _atmosphere_step();
        {
            reclaim_read_scope_t section;
            // Visits all blobs, including those with no player near, since any of them may have
            // reached a new window or period.
            for (size_t i = 0; i < g_ws->blobs.size(); ++i) {
                _blob_t *blob = g_ws->blobs[i];
                _blob_refresh(blob, tick);
                bool changed = false;
                for (_schedule_t &schedule : blob->schedules) {
                    uint64_t from = 0;
                    uint64_t until = 0;
                    uint16_t weather = _current(blob, schedule, tick, &from, &until);
                    // current is what clients were last told, so a message goes out when the
                    // weather changes and not at each step. One flag per blob is enough, because
                    // the packet carries all its schedules.
                    if (weather != schedule.current) {
                        schedule.current = weather;
                        changed = true;
                    }
                }
                if (changed) {
                    _weather_state_send(blob, tick, nullptr);
                }
            }
        }
        // Comes before the trim, so blobs around players are marked as used at this tick when idle
        // ones are sought.
        _effects(players, player_count, tick, &pending);
        _blobs_trim(tick);
    }
    mem_free(players);
    // World work takes the world lock; it runs with the service mutex released.
    _pending_run(pending);
}

// False means clear sky as well as a failed lookup. In both cases out_weather is 0, while
// out_start and out_end are left untouched.
bool weather_service_current(uint16_t dim, double x, double z, uint16_t *out_weather, uint64_t *out_start,
                             uint64_t *out_end) {
    if (out_weather) {
        *out_weather = 0;
    }
    if (!g_running.load()) {
        return false;
    }
    _lock_t lock;
    if (!g_ws) {
        return false;
    }
    uint64_t tick = _now();
    int32_t cell_x = _cell_of(x);
    int32_t cell_z = _cell_of(z);
    _blob_t *blob = _blob_of_cell(dim, cell_x, cell_z, tick);
    const _schedule_t *schedule = blob ? _schedule_for(blob, _climate_at(dim, cell_x, cell_z)) : nullptr;
    if (!schedule) {
        return false;
    }
    uint64_t start = 0;
    uint64_t end = 0;
    uint16_t weather = _current(blob, *schedule, tick, &start, &end);
    if (weather == 0) {
        return false;
    }
    if (out_weather) {
        *out_weather = weather;
    }
    if (out_start) {
        *out_start = start;
    }
    if (out_end) {
        *out_end = end;
    }
    return true;
}

// Lists the schedule's windows in time order from the one running at the given tick. The rows end
// with the period that holds this tick, and a forcing does not appear in them.
uint32_t weather_service_forecast(uint16_t dim, double x, double z, uint64_t tick, weather_forecast_entry_t *rows,
                                  uint32_t max) {
    if (!rows || max == 0 || !g_running.load()) {
        return 0;
    }
    _lock_t lock;
    if (!g_ws) {
        return 0;
    }
    int32_t cell_x = _cell_of(x);
    int32_t cell_z = _cell_of(z);
    _blob_t *blob = _blob_of_cell(dim, cell_x, cell_z, tick);
    const _schedule_t *schedule = blob ? _schedule_for(blob, _climate_at(dim, cell_x, cell_z)) : nullptr;
    uint32_t count = 0;
    for (uint64_t i = 0; schedule && i < schedule->count && count < max; ++i) {
        const _entry_t &entry = schedule->entries[i];
        // end is exclusive: a window from 1000 to 5000 is still listed at tick 4999 and gone at
        // 5000.
        if (entry.end > tick) {
            rows[count++] = weather_forecast_entry_t{schedule->climate, entry.weather, entry.start, entry.end};
        }
    }
    return count;
}

// Takes no mutex and reads nothing from g_ws, so it answers even when the service is not running.
// It does not create the blob.
bool weather_service_blob(uint16_t dim, double x, double z, int32_t *out_site_x, int32_t *out_site_z,
                          uint32_t *out_blob_size) {
    const dimension_entry_t *dimension = _dimension(dim);
    if (!dimension || !dimension->name) {
        return false;
    }
    int32_t site_x = 0;
    int32_t site_z = 0;
    _site_of(dim, _cell_of(x), _cell_of(z), &site_x, &site_z);
    if (out_site_x) {
        *out_site_x = site_x;
    }
    if (out_site_z) {
        *out_site_z = site_z;
    }
    if (out_blob_size) {
        *out_blob_size = _blob_size(dim);
    }
    return true;
}

// Adds the season's wind to a base of 2, multiplies by each environmental effect, then hands the
// result to climate_wind_speed_at. A season wind of 1 and a multiplier of 1.5 give (2 + 1) × 1.5 =
// 4.5. A null dimension or weather leaves out its part.
float weather_service_wind_speed_of(uint16_t dim, const dimension_entry_t *dimension, const weather_def_t *weather,
                                    uint64_t tick) {
    float speed = 2.0f;
    dimension_season_info_t season;
    if (dimension && dimension_season_info_get(dimension, tick, nullptr, &season, nullptr)) {
        speed += season.wind;
    }
    for (uint32_t i = 0; weather && i < weather->effect_count; ++i) {
        if (weather->effects[i].type == WEATHER_EFFECT_ENVIRONMENTAL) {
            speed *= weather->effects[i].environment.wind_multiplier;
        }
    }
    return climate_wind_speed_at(dim, speed);
}

void weather_service_field(uint16_t dim, int32_t x, int32_t z, physics_weather_t *out) {
    if (!out) {
        return;
    }
    memset(out, 0, sizeof(*out));
    // Zeroing alone would mean no evaporation. A factor of 1 is neutral, so callers get usable
    // values even when the service is not running.
    out->evaporation_factor = 1.0f;
    if (!g_running.load()) {
        return;
    }
    _lock_t lock;
    if (!g_ws) {
        return;
    }
    uint64_t tick = _now();
    int32_t cell_x = number_floor_div(x, _CLIMATE_CELL);
    int32_t cell_z = number_floor_div(z, _CLIMATE_CELL);
    reclaim_read_scope_t section;
    _blob_t *blob = _blob_of_cell(dim, cell_x, cell_z, tick);
    const _schedule_t *schedule = blob ? _schedule_for(blob, _climate_at(dim, cell_x, cell_z)) : nullptr;
    uint64_t start = 0;
    uint64_t end = 0;
    uint16_t current = schedule ? _current(blob, *schedule, tick, &start, &end) : 0;
    // current may be 0 here and the loop reads the result regardless, so id 0 must have a
    // definition too.
    const weather_def_t *weather = weather_def_by_id(current);
    for (uint32_t i = 0; i < weather->effect_count; ++i) {
        const weather_effect_t &effect = weather->effects[i];
        if (effect.type == WEATHER_EFFECT_LIQUID_PRECIPITATION || effect.type == WEATHER_EFFECT_SOLID_PRECIPITATION) {
            uint16_t block = effect.precipitation.substance ? blocks_id_get(effect.precipitation.substance) : 0;
            if (block != 0) {
                // If a weather has several precipitation effects, the last one whose substance
                // resolves to a block decides all three fields.
                out->precipitation_block = block;
                out->precipitation_phase = effect.type == WEATHER_EFFECT_LIQUID_PRECIPITATION ? 1 : 0;
                out->precipitation_chance = effect.precipitation.intensity > 0.0f
                                                ? effect.precipitation.intensity * _PRECIPITATION_CHANCE
                                                : _PRECIPITATION_CHANCE;
            }
        } else if (effect.type == WEATHER_EFFECT_EVAPORATION) {
            // The last evaporation effect replaces earlier ones; the season's factor is multiplied
            // in afterwards.
            out->evaporation_factor = effect.evaporation.multiplier;
        }
    }
    const dimension_entry_t *dimension = _dimension(dim);
    dimension_season_info_t season;
    if (dimension && dimension_season_info_get(dimension, tick, nullptr, &season, nullptr)) {
        out->evaporation_factor *= season.evaporation;
    }
    out->wind_speed = weather_service_wind_speed_of(dim, dimension, weather, tick);
}

void weather_service_wind_override(uint16_t dim, const climate_wind_override_t *override_value) {
    // Stored before the broadcast, because _wind_send reads the value back. With the service
    // stopped the override is still set, and clients hear of it in their next full send.
    climate_wind_override_set(dim, override_value);
    if (g_running.load()) {
        _lock_t lock;
        if (g_ws) {
            _wind_send(dim, nullptr);
        }
    }
    climate_wind_override_t wind;
    if (climate_wind_override_get(dim, &wind)) {
        logger_log(LOG_INFO, _TAG, "Wind pinned in dim %u (speed %s, direction %s)", dim,
                   wind.speed_set ? "set" : "derived", wind.direction_set ? "set" : "derived");
    } else {
        logger_log(LOG_INFO, _TAG, "Wind override cleared in dim %u", dim);
    }
}

// Tells clients of the strike and then, if the dimension's medium feeds fire, ignites the ground
// around it. The mutex covers the sending alone; the world is changed after its release. True
// means the service was running, not that something caught fire.
bool weather_service_strike(uint16_t dim, double x, double y, double z, const float color[3], float intensity) {
    if (!g_running.load()) {
        return false;
    }
    packet_weather_event_t event = {};
    event.dimension = dim;
    event.kind = 0;
    event.x = _floor_i32(x);
    event.y = _floor_i32(y);
    event.z = _floor_i32(z);
    event.red = color ? color[0] : 0.85f;
    event.green = color ? color[1] : 0.9f;
    event.blue = color ? color[2] : 1.0f;
    event.intensity = intensity > 0.0f ? intensity : 1.0f;
    event.tick = _now();
    {
        _lock_t lock;
        if (!g_ws) {
            return false;
        }
        uint8_t body[PACKET_WEATHER_EVENT_SIZE];
        net_buffer_t writer;
        net_buffer_write_init(&writer, body, sizeof(body));
        if (packet_weather_event_write(&writer, &event)) {
            _send(nullptr, PACKET_WEATHER_EVENT, body, writer.position);
        }
    }
    logger_log(LOG_DEBUG, _TAG, "Lightning strike at (%d, %d, %d) in dim %u", event.x, event.y, event.z, dim);
    uint16_t medium = dimension_empty_get(dim);
    if (medium == 0 || !blocks_def_has_tag(medium, "base:feeds_fire")) {
        return true;
    }
    // Covers 4 × 4 columns: a strike at x = 10 reaches 8 to 11. In each, the search for ground
    // goes from 2 above the strike to 4 below it.
    for (int32_t cz = event.z - 2; cz <= event.z + 1; ++cz) {
        for (int32_t cx = event.x - 2; cx <= event.x + 1; ++cx) {
            int32_t ground = 0;
            if (_ground(dim, cx, event.y + 2, cz, 7, &ground)) {
                world_service_block_ignite(dim, cx, ground, cz, 0);
            }
        }
    }
    return true;
}

// Overrides the weather of the blobs around a position for a time. The name "auto" ends a forcing,
// and "clear" forces weather 0; an unknown name returns false before a blob is touched.
bool weather_service_force(uint16_t dim, double x, double z, const char *weather_name, uint32_t ticks, double radius) {
    if (!weather_name || !g_running.load()) {
        return false;
    }
    bool release = strcmp(weather_name, "auto") == 0;
    bool clear = strcmp(weather_name, "clear") == 0 || strcmp(weather_name, "base:weather/clear") == 0;
    uint16_t weather = 0;
    uint32_t duration = ticks;
    {
        reclaim_read_scope_t section;
        if (!release && !clear) {
            weather = weather_id_get(weather_name);
            if (weather == 0) {
                return false;
            }
        }
        // A duration of 0 takes the longest the weather's definition allows. For a forced clear
        // sky the definition of id 0 is consulted.
        if (duration == 0) {
            const weather_def_t *definition = weather_def_by_id(weather);
            duration = definition->duration_max ? definition->duration_max : _DEFAULT_DURATION;
        }
    }
    _lock_t lock;
    if (!g_ws) {
        return false;
    }
    // The forcing starts now, at the clock's tick, not at the last step's (which may be up to a step behind, or the
    // time before the clock was set).
    uint64_t tick = _now();
    int32_t cell_x = _cell_of(x);
    int32_t cell_z = _cell_of(z);
    _blob_t *set[_FORCE_BLOBS_MAX];
    size_t count = 0;
    // Adds the blob a cell belongs to, unless it is in the set already. Many offsets land in the
    // same blob, so count grows far more slowly than the number of calls.
    auto add = [&](int32_t cx, int32_t cz) {
        if (count == _FORCE_BLOBS_MAX) {
            return;
        }
        int32_t site_x = 0;
        int32_t site_z = 0;
        _site_of(dim, cx, cz, &site_x, &site_z);
        for (size_t i = 0; i < count; ++i) {
            if (set[i]->site.x == site_x && set[i]->site.z == site_z) {
                return;
            }
        }
        _blob_t *blob = _blob_get(dim, site_x, site_z, tick);
        if (blob) {
            set[count++] = blob;
        }
    };
    // The blob under the position goes in first, so a radius of 0 still affects it.
    add(cell_x, cell_z);
    int32_t size = static_cast<int32_t>(_blob_size(dim));
    // Cells are sampled an eighth of a blob apart, which is dense enough to meet the blobs in the
    // disc without visiting each cell: a size of 32 gives a spacing of 4.
    int32_t k = size < 8 ? 1 : size / 8;
    double reach = radius > 0.0 ? radius : 0.0;
    // The radius in cells, rounded up: 64 blocks give 1, 100 give 2 and 0 gives 0.
    int32_t u = static_cast<int32_t>(std::trunc(reach / 64.0 + 0.999));
    int32_t n = (u + k - 1) / k;
    // The offsets of the disc, nearest the centre first (row order among equals): when the disc holds more blobs
    // than a force may take, the ones left out are the farthest, never those next to the centre.
    struct _offset_t {
        int32_t da, db;
        int64_t d2;
    };
    std::vector<_offset_t> offsets;
    for (int32_t b = -n; b <= n; ++b) {
        for (int32_t a = -n; a <= n; ++a) {
            // Clamping puts the outermost samples on the rim. With u = 10 and k = 4, n is 3 and
            // the offsets are -10, -8, -4, 0, 4, 8 and 10. Without it the samples at 12 would fail
            // the disc test and the rim would be missed.
            int32_t da = a * k < -u ? -u : a * k > u ? u : a * k;
            int32_t db = b * k < -u ? -u : b * k > u ? u : b * k;
            const int64_t d2 = static_cast<int64_t>(da) * da + static_cast<int64_t>(db) * db;
            if (d2 <= static_cast<int64_t>(u) * u) {
                try {
                    offsets.push_back({da, db, d2});
                } catch (...) {
                    break; // the blobs found so far are forced
                }
            }
        }
    }
    std::stable_sort(offsets.begin(), offsets.end(),
                     [](const _offset_t &l, const _offset_t &r) { return l.d2 < r.d2; });
    for (const _offset_t &o : offsets) {
        if (count == _FORCE_BLOBS_MAX) {
            break;
        }
        add(cell_x + o.da, cell_z + o.db);
    }
    for (size_t i = 0; i < count; ++i) {
        _blob_t *blob = set[i];
        if (release) {
            blob->forced = 0;
            for (_schedule_t &schedule : blob->schedules) {
                // Makes the next step see a change whatever the schedule holds, so the blob is
                // announced again after the release.
                schedule.current = _CURRENT_UNSET;
            }
        } else {
            blob->forced_start = tick;
            blob->forced_end = tick + duration;
            blob->forced_weather = weather;
            blob->forced = 1;
            for (_schedule_t &schedule : blob->schedules) {
                // The message below already tells clients this weather, so the next step finds
                // nothing new. When the window runs out, the step compares the schedule with this
                // value and announces the difference.
                schedule.current = weather;
            }
        }
        // Sent at once, without waiting for the next step. After a release it carries the
        // scheduled weather, because forced is already 0.
        _weather_state_send(blob, tick, nullptr);
    }
    if (release) {
        logger_log(LOG_INFO, _TAG, "Released the weather override over %zu blob(s) at cell (%d, %d)", count, cell_x,
                   cell_z);
    } else {
        logger_log(LOG_INFO, _TAG, "Forced weather '%s' over %zu blob(s) within %.0f m of cell (%d, %d) for %u ticks",
                   weather_name, count, radius, cell_x, cell_z, duration);
    }
    return true;
}

// Gives 0 when the service is not running.
uint64_t weather_service_blob_count(void) {
    _lock_t lock;
    return g_ws ? g_ws->blobs.size() : 0;
}
