// Weather service: which weather each climate has in each part of the world and when; telling the clients;
// letting the weather act on the world.
//
// The world is divided into climate cells (64 × 64 columns; climate cell = floor(coordinate / 64)), whose
// climate comes from the dimension's climate store, and into weather blobs: groups of climate cells around a
// site given by the climate model's blob function (world/climate.h), sized by the dimension's blob size in
// climate cells. Every blob keeps, for each climate the dimension lists (the default climate first), a
// schedule of weather spells for the current period (a season of the current year, or ten days without
// seasons), drawn from the world seed, the blob, the climate, the period and the pollution step, so that a
// blob's weather is the same after every restart. The weather of a column is the current (or forced) weather
// of its climate cell's climate in its blob. Nothing of the weather is saved: forcings end at a restart.
//
// The simulation clock calls weather_service_tick after every world tick; the service acts on every 20th
// tick: it brings new and moved players the climate cells, blob weather, wind and atmosphere around them,
// broadcasts blobs whose weather changed and atmosphere changes of 0.01 or more, and runs the weather's
// effects near each player (actions fired at the ground, lightning that may set the ground burning). The
// world service hands weather_service_field to the physics as its weather callback. The calls made between steps
// (forcing, the current weather, the forecast, the weather field, a strike) act at the simulation's current tick
// (simulation_tick_get), not at the last step's, which lags it by up to a step and keeps the old time for a step after
// the clock was set forward or back.
//
// Blob records live while they are used: a blob that no step, lookup or forcing touched for
// WEATHER_BLOB_IDLE_TICKS world ticks, and that carries no forcing still running, is freed and rebuilt from
// the seed when it is needed again.
//
// Threads and locks. One service mutex serialises every use of the blob table: the weather step on the
// simulation thread, the weather field (called by the physics under the world lock) and the calls of the
// script modules on their console threads. The mutex is never held while the service calls a world
// operation that takes the world lock (strikes and fired actions run after it is released), so the order is
// the world lock, then the service mutex. The mutex is statically initialised and never destroyed.
//
// Log tag "WeatherService".
#pragma once

#include <cstdint>

struct climate_wind_override_t;
struct dimension_entry_t;
struct physics_weather_t;
struct server_network_t;
struct weather_def_t;

// Entries of one schedule at most (the wire's limit), and climates of one blob at most.
constexpr uint32_t WEATHER_SCHEDULE_ENTRIES_MAX = 64;
constexpr uint32_t WEATHER_CLIMATES_MAX = 64;
// Players queued as ready between two steps at most.
constexpr uint32_t WEATHER_READY_MAX = 16;
// Ticks without use after which a blob record without a running forcing is freed.
constexpr uint64_t WEATHER_BLOB_IDLE_TICKS = 12000;

// A row of weather_service_forecast.
struct weather_forecast_entry_t {
    uint16_t climate;
    uint16_t weather;
    uint64_t start;
    uint64_t end; // exclusive
};

// Starts the service; false for a null network. Logs "Weather service ready".
bool weather_service_init(server_network_t *network);
// Frees every blob and view and clears the state; safe when not running.
void weather_service_shutdown(void);
// A player became ready: the next step sends him everything again (at most 16 queued per step).
void weather_service_client_ready(const uint8_t player_uuid[16]);
// The weather step; does nothing unless running, tick mod 20 = 0, tick differs from the last step's and is still the
// clock's tick (a step for a tick the clock was set away from while it ran is left out).
void weather_service_tick(uint64_t tick);

// The weather over the column at the current tick; out_weather is cleared first. False when the column's
// climate has no schedule in its blob or no weather covers the tick. Outputs may be null.
bool weather_service_current(uint16_t dim, double x, double z, uint16_t *out_weather, uint64_t *out_start,
                             uint64_t *out_end);
// The entries of the column climate's schedule for tick's period that end after tick, in order, at most max (a
// forcing is not shown); the row count.
uint32_t weather_service_forecast(uint16_t dim, double x, double z, uint64_t tick, weather_forecast_entry_t *rows,
                                  uint32_t max);
// The site (climate cells) of the column's blob and the dimension's blob size; false without an open world,
// for a dimension out of range or without a name.
bool weather_service_blob(uint16_t dim, double x, double z, int32_t *out_site_x, int32_t *out_site_z,
                          uint32_t *out_blob_size);
// The wind speed under the weather at the tick: 2 plus the season's wind offset, times the wind multipliers
// of the weather's environmental effects; a pinned speed replaces it.
float weather_service_wind_speed_of(uint16_t dim, const dimension_entry_t *dimension, const weather_def_t *weather,
                                    uint64_t tick);
// The weather field of the column for the physics at the current tick (defaults when not running: no
// precipitation, evaporation factor 1, wind 0).
void weather_service_field(uint16_t dim, int32_t x, int32_t z, physics_weather_t *out);
// Pins (or with null releases) the dimension's wind and tells every client.
void weather_service_wind_override(uint16_t dim, const climate_wind_override_t *override_value);
// A lightning strike at the cell: the flash for every client and, where the dimension's air feeds fire, the
// ground around it may catch fire. Colour null: the default flash; intensity 0 or below: 1. Call it without
// the world lock (it takes it for the fire).
bool weather_service_strike(uint16_t dim, double x, double y, double z, const float color[3], float intensity);
// Forces the weather ("clear", "base:weather/clear" or a registered weather id) from the current tick for ticks (0:
// the weather's longest duration, or 6000) over the blobs within radius cells of the column, or releases a forcing
// there ("auto"). False when not running or for an unknown name.
bool weather_service_force(uint16_t dim, double x, double z, const char *weather_name, uint32_t ticks, double radius);

// ---- test support

// Blob records held now.
uint64_t weather_service_blob_count(void);
