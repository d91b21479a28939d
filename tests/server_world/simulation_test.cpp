// The simulation clock on a virtual time source: ticks on an exact grid of whole-millisecond periods, late
// ticks skipped and counted rather than caught up, WORLD_TIME fields, freezing, and the level file.
#include "server/simulation.h"

#include "climate/climate_test_support.h"
#include "engine/events.h"
#include "engine/hooks.h"
#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "net/packet.h"
#include "server_world/fake_server_network.h"
#include "support/test_support.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

constexpr uint64_t _T0 = 1000000000; // virtual µs at start

// A virtual monotonic clock: sleeping moves it to the deadline at once.
struct VirtualClock {
    // Atomic because the simulation's own thread moves it while the test thread reads it, as the
    // 65 s wait in FrozenTimeStandsStillWhileSavesGoOn does.
    std::atomic<uint64_t> now{_T0};
    std::atomic<uint64_t> sleeps{0};

    static uint64_t now_us(void *user) { return static_cast<VirtualClock *>(user)->now.load(); }
    static void sleep_until_us(uint64_t deadline, void *user) {
        VirtualClock *clock = static_cast<VirtualClock *>(user);
        uint64_t now = clock->now.load();
        // Moves the clock forwards only: a deadline already past leaves it alone. A failed
        // exchange reloads now, so the loop ends once either this call or another has brought the
        // clock to the deadline.
        while (now < deadline && !clock->now.compare_exchange_weak(now, deadline)) {
        }
        clock->sleeps.fetch_add(1);
    }
};

// What the tick hook saw of one tick.
struct TickSeen {
    // Virtual time on entry to the hook, before the tick's simulated work is added.
    uint64_t start_us;
    // The number the tick itself carries, already counted up: a world that starts at 200 shows 201
    // here first.
    uint64_t tick;
    float dt;
};

} // namespace

// Runs the real simulation thread against virtual time. world() builds the world entry, start()
// attaches _hook and starts the clock, the hook records each tick and then advances the clock by
// the work body_ reports, and run_ticks() waits, stops the clock and returns the record. Tests of
// the level file skip start() and call simulation_init themselves, mostly frozen.
class Simulation : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_TRUE(hooks_init());
        fake_net_reset();
        simulation_clock_t clock{VirtualClock::now_us, VirtualClock::sleep_until_us, &clock_};
        // Must precede any simulation_init, so that no tick is timed by the real clock.
        simulation_test_clock_set(&clock);
        world_path_ = tmp_.path();
        // Points into world_path_, which must therefore not change or go away while the world is
        // in use.
        world_.path = world_path_.data();
    }
    void TearDown() override {
        // The clock stops first, since its ticks use the hook, the virtual clock and the JSON
        // released below. Tests that went through run_ticks have already stopped it, so this is
        // then a second call.
        simulation_shutdown();
        // Zero when the test never called start(), or has detached the hook itself.
        if (hook_) {
            hooks_detach(hook_);
        }
        simulation_test_clock_set(nullptr);
        json_document_destroy(root_);
        hooks_shutdown();
        events_shutdown();
        intern_shutdown();
    }

    // world.json and the dimensions' JSON.
    void world(const char *root_json, std::vector<std::string> dims) {
        root_ = json_document_create();
        root_->Parse(root_json);
        world_.root = root_;
        for (const std::string &json : dims) {
            records_.push_back(std::make_unique<DimensionRecord>(json));
        }
        for (const auto &record : records_) {
            entries_.push_back(*record->get());
        }
        // Taken only after the last push_back, because growth may move the vector's storage. For
        // the same reason world() is called once per test.
        world_.dims = entries_.data();
        world_.dim_count = entries_.size();
    }

    // Starts the clock; body(tick) says how many µs the tick's work takes.
    void start(uint32_t rate, std::function<uint64_t(uint64_t)> body = {}) {
        // The body and the hook are in place before simulation_init starts the thread; otherwise
        // the first ticks could go unseen or take no time.
        body_ = std::move(body);
        hook_ = hooks_attach(hooks_point_register("tick.server.tick"), _hook, this, nullptr, 0);
        ASSERT_NE(hook_, 0u);
        ASSERT_TRUE(simulation_init(&world_, fake_net(), rate));
    }
    // Called on the simulation thread within the tick, so it shares seen_ with the test thread
    // under mutex_.
    static void _hook(plugin_context_t *, float seconds, void *user) {
        Simulation *self = static_cast<Simulation *>(user);
        uint64_t tick = simulation_tick_get();
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->seen_.push_back(TickSeen{self->clock_.now.load(), tick, seconds});
        }
        if (self->body_) {
            // Passing virtual time stands for work: the simulation finds the clock this much later
            // when the tick ends, and takes it as the tick's duration.
            self->clock_.now.fetch_add(self->body_(tick));
        }
    }
    // Waits until the hook saw n ticks, then stops the clock; the ticks seen.
    std::vector<TickSeen> run_ticks(size_t n) {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (seen_.size() >= n) {
                    break;
                }
            }
            // A real sleep, unlike the clock's: it yields to the simulation thread between polls.
            thread_sleep_ms(1);
        }
        // Called without holding mutex_, which _hook also takes: holding it would leave a running
        // tick stuck in its hook while the shutdown waits for it.
        simulation_shutdown();
        std::lock_guard<std::mutex> lock(mutex_);
        return std::vector<TickSeen>(seen_.begin(), seen_.begin() + static_cast<long>(n));
    }
    // Decodes the captured WORLD_TIME frames in the order the fake network kept them, broadcasts
    // and single-player sends alike.
    static std::vector<packet_world_time_t> world_times() {
        std::vector<packet_world_time_t> out;
        for (const fake_frame_t &frame : fake_net_frames(PACKET_WORLD_TIME)) {
            net_buffer_t reader;
            net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
            packet_world_time_t record;
            EXPECT_TRUE(packet_world_time_read(&reader, &record));
            out.push_back(record);
        }
        return out;
    }
    std::string level() const { return test_read_text(world_path_ + "/level.json"); }

    VirtualClock clock_;
    TempDir tmp_;
    std::string world_path_;
    world_entry_t world_{};
    json_document_t *root_ = nullptr;
    std::vector<std::unique_ptr<DimensionRecord>> records_;
    std::vector<dimension_entry_t> entries_;
    // 0 means that no hook is attached.
    uint64_t hook_ = 0;
    std::function<uint64_t(uint64_t)> body_;
    std::mutex mutex_;
    std::vector<TickSeen> seen_;
};

TEST_F(Simulation, TwentyHertzOnAnExactGridWithWorldTime) {
    world(R"({})", {R"({"ambience": {"day_length": 1000}})"});
    fake_net_player_set(fake_uuid(1), 1, 2, 3, 0);
    start(20, [](uint64_t) { return 7000; });
    std::vector<TickSeen> seen = run_ticks(100);
    for (size_t k = 0; k < seen.size(); ++k) {
        // The 7 ms of work do not shift the grid: tick index 99 still starts at 99 * 50 ms = 4950
        // ms.
        ASSERT_EQ(seen[k].start_us, _T0 + k * 50000) << k;
        ASSERT_EQ(seen[k].tick, 200 + k + 1) << "a new world starts a fifth into its first day";
        ASSERT_FLOAT_EQ(seen[k].dt, 0.05f);
    }
    EXPECT_EQ(simulation_ticks_missed_get(), 0u);
    std::vector<packet_world_time_t> times = world_times();
    ASSERT_GE(times.size(), 2u);
    // Tick n ends at (n - 1) * 50 + 7 ms: the 40th at 1957 ms, the 41st at 2007 ms.
    EXPECT_EQ(times[0].world_tick, 200u + 41) << "the first tick to end more than 1999 ms after the start";
    EXPECT_EQ(times[0].ticks_per_second_x10, 200);
    // Tenths of a millisecond: 7.0 ms of work gives 70, as 20.0 ticks/s gives 200 above.
    EXPECT_EQ(times[0].tick_ms_x10, 70);
    // The 81st tick ends at 4007 ms, 2000 ms after the first send.
    EXPECT_EQ(times[1].world_tick, 200u + 81);
    // A lower bound, since ticks past the hundredth may have run before the stop.
    EXPECT_GE(fake_net_world_tick(), 300u);
    EXPECT_NEAR(simulation_tps_measured_get(), 20.0, 0.01);
    EXPECT_NEAR(simulation_tick_ms_get(), 7.0, 0.001);
}

TEST_F(Simulation, AnOverrunningTickSkipsSlotsWarnsOnceAndDoesNotDrift) {
    world(R"({})", {R"({"ambience": {"day_length": 1500}})"});
    log_capture_begin();
    // Overruns at ticks 10 and 30 (1 s apart), and at tick 150, more than 5 s after the first.
    start(20, [](uint64_t tick) { return tick == 310 || tick == 330 || tick == 450 ? 120000 : 1000; });
    std::vector<TickSeen> seen = run_ticks(160);
    std::string log = log_capture_end();
    // Tick 10 takes 120 ms: tick 11 starts at once, two slots are skipped, then the grid goes on.
    EXPECT_EQ(seen[9].start_us, _T0 + 9 * 50000);
    // The 10th tick runs from 450 to 570 ms, past the slots at 500 and 550. The next one starts at
    // 570, off the grid, and the one after it at 600, which is slot 12.
    EXPECT_EQ(seen[10].start_us, _T0 + 9 * 50000 + 120000);
    EXPECT_EQ(seen[11].start_us, _T0 + 12 * 50000);
    for (size_t k = 11; k < 60; ++k) {
        // Index 30 follows the second overrun, which runs from 1500 to 1620 ms, so it starts 20 ms
        // past a slot.
        EXPECT_EQ((seen[k].start_us - _T0) % 50000, k == 30 ? 20000u : 0u) << k;
    }
    // Each overrun misses two slots but runs one tick off the grid, so it moves later ticks by one
    // slot. Two overruns put index 59 at slot 61.
    EXPECT_EQ(seen[59].start_us, _T0 + (59 + 2) * 50000);
    // Three overruns of two slots each.
    EXPECT_EQ(simulation_ticks_missed_get(), 6u);
    const char *line = "[W][Simulation] Tick took 120 ms (budget 50 ms)";
    size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    // Half a second in, there is no full second of ticks to measure a rate over yet.
    EXPECT_EQ(log.find("; 2 ticks missed since start\n", first), first + strlen(line)) << log;
    // The overrun at tick 330 comes about 1 s after the first warning and is only counted as
    // suppressed; the one at 450 comes about 7 s after it and is logged. Its rate is 19 periods
    // over 950 - 1 + 120 = 1069 ms, or 17.8 ticks/s.
    size_t second = log.find(line, first + 1);
    ASSERT_NE(second, std::string::npos) << log;
    // The last 20 ticks: 19 periods of 50 ms less the 1 ms body of the oldest, plus the 120 ms one.
    EXPECT_EQ(
        log.find("; 17.8 of 20 ticks/s over the last 1.1 s; 6 ticks missed since start (+1 suppressed)\n", second),
        second + strlen(line))
        << log;
    EXPECT_EQ(log.find(line, second + 1), std::string::npos) << log;
}

TEST_F(Simulation, TheFirstTickOfARunIsNotWarnedAbout) {
    world(R"({})", {R"({"ambience": {"day_length": 1500}})"});
    log_capture_begin();
    start(20, [](uint64_t tick) { return tick == 301 ? 120000 : 1000; });
    run_ticks(10);
    std::string log = log_capture_end();
    EXPECT_EQ(log.find("Tick took"), std::string::npos) << log;
    // The tick runs from 0 to 120 ms, past the slots at 50 and 100.
    EXPECT_EQ(simulation_ticks_missed_get(), 2u) << "its missed slots still count";
}

TEST_F(Simulation, PeriodsAreWholeMilliseconds) {
    struct Case {
        uint32_t rate;
        uint64_t period_us;
        float dt;
    };
    world(R"({})", {R"({})"});
    // The period is cut to whole milliseconds: 1000 / 7 gives 142. At 2000 Hz it would be half a
    // millisecond and is held at 1, and a rate of 0 means the default of 20.
    for (const Case &c : {Case{7, 142000, 0.142f}, Case{2000, 1000, 0.001f}, Case{0, 50000, 0.05f}}) {
        SCOPED_TRACE(c.rate);
        // Without this, run_ticks would return at once with the previous case's ticks. The clock
        // is stopped here, so no lock is needed.
        seen_.clear();
        clock_.now = _T0;
        start(c.rate);
        // Reports the rate asked for, not the one the rounded period gives: 7, although 142 ms is
        // about 7.04 ticks/s.
        EXPECT_EQ(simulation_tick_rate_get(), c.rate ? c.rate : 20u);
        std::vector<TickSeen> seen = run_ticks(10);
        // start() attaches a new hook for each case; a leftover one would record every tick twice.
        // Clearing hook_ keeps TearDown from detaching it again.
        hooks_detach(hook_);
        hook_ = 0;
        for (size_t k = 1; k < seen.size(); ++k) {
            EXPECT_EQ(seen[k].start_us - seen[k - 1].start_us, c.period_us);
            EXPECT_FLOAT_EQ(seen[k].dt, c.dt);
        }
    }
}

TEST_F(Simulation, TheLevelFileResumesTheTickOrStartsAFifthIntoTheDay) {
    struct Case {
        const char *level; // null: no file
        uint64_t tick;
    };
    const Case cases[] = {
        {"{\"tick\": 12345}", 12345}, {"{\"tick\": -5}", 300}, {"{\"tick\": 1.5}", 300}, {"{\"tick\": 0}", 300},
        {"{\"other\": 4}", 300},      {"not json", 300},       {nullptr, 300},
    };
    // The spawn dimension is the second one on purpose: a fifth of its day is 300, whereas the
    // first would give 200.
    world(R"({"spawn_dimension": "base:dims/b"})",
          {R"({"definition": "base:dims/a", "ambience": {"day_length": 1000}})",
           R"({"definition": "base:dims/b", "ambience": {"day_length": 1500}})"});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level ? c.level : "(none)");
        // The shutdown of the previous case wrote this file.
        std::filesystem::remove(world_path_ + "/level.json");
        if (c.level) {
            ASSERT_TRUE(test_write_text(world_path_ + "/level.json", c.level));
        }
        // Frozen before the start, so that no tick can advance the number between simulation_init
        // and the checks.
        simulation_freeze(true);
        ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
        EXPECT_EQ(simulation_tick_get(), c.tick);
        EXPECT_EQ(fake_net_world_tick(), c.tick);
        simulation_shutdown();
        simulation_freeze(false);
        EXPECT_EQ(level(), "{\n  \"tick\": " + std::to_string(c.tick) + "\n}\n");
    }
    // Without a "spawn_dimension" the first dimension counts; a world without dimensions starts at 0.
    json_document_destroy(root_);
    root_ = json_document_create();
    root_->Parse("{}");
    world_.root = root_;
    std::filesystem::remove(world_path_ + "/level.json");
    simulation_freeze(true);
    ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
    EXPECT_EQ(simulation_tick_get(), 200u);
    simulation_shutdown();
    std::filesystem::remove(world_path_ + "/level.json");
    world_.dim_count = 0;
    ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
    EXPECT_EQ(simulation_tick_get(), 0u);
    simulation_shutdown();
    simulation_freeze(false);
    EXPECT_FALSE(simulation_init(nullptr, fake_net(), 20));
}

TEST_F(Simulation, ADamagedLevelFileIsKeptBesideAndTheLevelIsWrittenAtOnce) {
    struct Case {
        std::string level;
        uint64_t tick;
        const char *what; // null: the file is sound and is not kept
    };
    // The limit is 2^53, up to which a double holds every whole number exactly. 9007199254740993
    // is refused although it would round to the limit as a double.
    const std::string limit = "\"tick\" is not a whole number from 0 to 9007199254740992";
    const Case cases[] = {
        {"{\"tick\": 12345}", 12345, nullptr},
        {"{\"tick\": 9007199254740992}", 9007199254740992ull, nullptr},
        {"{\"tick\": 0}", 300, nullptr},
        {"{\"tick\": 123", 300, "not JSON: Missing a comma or '}' after an object member. at byte 12"},
        {"", 300, "not JSON: The document is empty. at byte 0"},
        {"{\"tick\": 1e999}", 300, "not JSON: Number too big to be stored in double. at byte 9"},
        {"{\"tick\": NaN}", 300, "not JSON: Invalid value. at byte 9"},
        {"{\"tick\": 18446744073709551615}", 300, limit.c_str()},
        {"{\"tick\": 9007199254740993}", 300, limit.c_str()},
        {"{\"tick\": -5}", 300, limit.c_str()},
        {"{\"tick\": 1.5}", 300, limit.c_str()},
        {"{\"other\": 4}", 300, "no \"tick\" in a JSON object"},
        {"[12345]", 300, "no \"tick\" in a JSON object"},
        {"{\"tick\": 5}" + std::string(4086, ' '), 300, "4097 bytes, over the limit of 4096"},
    };
    world(R"({})", {R"({"ambience": {"day_length": 1500}})"});
    const std::string path = world_path_ + "/level.json";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level.substr(0, 40));
        // Frees the first number, so that each case's copy is again .damaged.1.
        std::filesystem::remove(path + ".damaged.1");
        ASSERT_TRUE(test_write_text(path, c.level));
        simulation_freeze(true);
        log_capture_begin();
        ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
        std::string log = log_capture_end();
        EXPECT_EQ(simulation_tick_get(), c.tick);
        // The level file holds the tick before the first periodic save.
        EXPECT_EQ(level(), "{\n  \"tick\": " + std::to_string(c.tick) + "\n}\n");
        simulation_shutdown();
        simulation_freeze(false);
        if (!c.what) {
            EXPECT_FALSE(std::filesystem::exists(path + ".damaged.1"));
            EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(test_read_text(path + ".damaged.1"), c.level) << "kept as it was";
        EXPECT_NE(log.find("[W][Simulation] '" + path + "' is damaged (" + c.what + "): kept as '" + path +
                           ".damaged.1'; starting at tick 300\n"),
                  std::string::npos)
            << log;
    }
    // A second damaged file goes beside the first one.
    ASSERT_TRUE(test_write_text(path, "{"));
    simulation_freeze(true);
    ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
    simulation_shutdown();
    simulation_freeze(false);
    EXPECT_EQ(test_read_text(path + ".damaged.2"), "{");
    // A tick set beyond the largest one is held there, so that the file stays readable.
    simulation_freeze(true);
    ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
    simulation_tick_set(UINT64_MAX);
    EXPECT_EQ(simulation_tick_get(), SIMULATION_TICK_MAX);
    simulation_shutdown();
    simulation_freeze(false);
    // The same text as the largest sound case above, so the next start can read it.
    EXPECT_EQ(level(), "{\n  \"tick\": 9007199254740992\n}\n");
}

TEST_F(Simulation, FrozenTimeStandsStillWhileSavesGoOn) {
    world(R"({})", {R"({"ambience": {"day_length": 1000}})"});
    fake_net_player_set(fake_uuid(3), 5.5, 70, -2, 0);
    simulation_freeze(true);
    ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
    // Long enough for player saves at 30 s and 60 s, and for about 32 WORLD_TIME sends at one
    // every 2 s.
    while (clock_.now.load() < _T0 + 65000000ull) { // 65 s of virtual time
        thread_sleep_ms(1);
    }
    EXPECT_EQ(level(), "{\n  \"tick\": 200\n}\n");
    std::vector<fake_position_t> positions = fake_players_positions();
    ASSERT_GE(positions.size(), 2u) << "every 30 s";
    EXPECT_EQ(positions[0].player, fake_uuid(3));
    EXPECT_EQ(positions[0].x, 5.5);
    simulation_freeze(false);
    simulation_shutdown();
    std::vector<packet_world_time_t> times = world_times();
    ASSERT_GE(times.size(), 30u);
    // The first 30 records belong to the frozen stretch. Later ones may carry ticks that ran
    // between the unfreezing and the shutdown.
    for (size_t i = 0; i + 1 < times.size() && i < 30; ++i) {
        EXPECT_EQ(times[i].world_tick, 200u) << i;
    }
    EXPECT_TRUE(simulation_frozen_get() == false);
}

TEST_F(Simulation, WorldTimeFieldsSaturateAndTheTickCanBeSet) {
    world(R"({})", {R"({"ambience": {"day_length": 1000}})"});
    start(20, [](uint64_t) { return 7000000; }); // 7 s a tick
    run_ticks(3);
    std::vector<packet_world_time_t> times = world_times();
    ASSERT_GE(times.size(), 3u);
    // The first one goes out before the first measurement.
    EXPECT_EQ(times[0].tick_ms_x10, 0);
    EXPECT_EQ(times[0].ticks_per_second_x10, 0);
    // 7000 ms is 70000 tenths, held at the largest 16-bit value.
    EXPECT_EQ(times[1].tick_ms_x10, 65535) << "70000 does not fit";
    EXPECT_EQ(times[1].ticks_per_second_x10, 0) << "the first tick has no tick before it: no period yet";
    // One tick in 7 s is 0.143 ticks/s, or 1.43 tenths, cut to 1.
    EXPECT_EQ(times[2].ticks_per_second_x10, 1);
}

TEST_F(Simulation, SettingTheTickTellsClientsAndSaves) {
    world(R"({})", {R"({"ambience": {"day_length": 1000}})"});
    simulation_freeze(true);
    ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
    fake_net_frames_clear();
    simulation_tick_set(777);
    EXPECT_EQ(simulation_tick_get(), 777u);
    EXPECT_EQ(level(), "{\n  \"tick\": 777\n}\n");
    std::vector<packet_world_time_t> times = world_times();
    // At least one, because the periodic sends go on while time is frozen.
    ASSERT_GE(times.size(), 1u);
    EXPECT_EQ(times[0].world_tick, 777u);
    fake_net_player_set(fake_uuid(2), 0, 0, 0, 0);
    simulation_world_time_send(fake_uuid(2).data());
    size_t to_player = 0;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_WORLD_TIME)) {
        // Broadcasts are captured too; only the frame addressed to the one player is counted.
        if (frame.kind == fake_frame_t::to_player) {
            EXPECT_EQ(frame.player, fake_uuid(2));
            ++to_player;
        }
    }
    EXPECT_EQ(to_player, 1u);
    EXPECT_EQ(fake_net_world_tick(), 777u);
    simulation_freeze(false);
}

// Ticks set from two threads at once (two console scripts, or a script beside the periodic save) never leave the
// level file empty or torn: a reader sees one whole file after another.
TEST_F(Simulation, TicksSetFromTwoThreadsLeaveAWholeLevelFileAtEveryMoment) {
    world(R"({})", {R"({"ambience": {"day_length": 1000}})"});
    simulation_freeze(true);
    ASSERT_TRUE(simulation_init(&world_, fake_net(), 20));
    std::atomic<int> running{2};
    auto setter = [&](uint64_t base) {
        for (uint64_t i = 0; i < 150; ++i) {
            simulation_tick_set(base + i);
        }
        running.fetch_sub(1);
    };
    std::thread a(setter, 1000), b(setter, 5000);
    uint32_t reads = 0;
    while (running.load() > 0) {
        const std::string text = level();
        // The opening text is 12 characters and the ending 3, so more than 16 means a number of at
        // least two digits. Every tick written here has three or four.
        const bool whole =
            text.rfind("{\n  \"tick\": ", 0) == 0 && text.size() > 16 && text.compare(text.size() - 3, 3, "\n}\n") == 0;
        EXPECT_TRUE(whole) << "read " << reads << ": '" << text << "'";
        // Leaves the loop rather than the test, so that both threads are still joined.
        if (!whole) {
            break;
        }
        reads += 1;
    }
    a.join();
    b.join();
    const std::string last = level();
    // Each thread's last value is its base + 149, and either thread may finish last.
    EXPECT_TRUE(last == "{\n  \"tick\": 1149\n}\n" || last == "{\n  \"tick\": 5149\n}\n") << last;
    // The number starts at offset 12 and has four digits; time is frozen, so no tick has moved it
    // since.
    EXPECT_EQ(std::to_string(simulation_tick_get()), last.substr(12, 4)) << "the file holds the tick set last";
    simulation_freeze(false);
}
