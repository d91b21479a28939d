// The server's world end to end, headless: a world in a temporary folder, the spawn area pre-generated, the
// clock ticking the world at 20 Hz on the real clock, fake players streaming chunks (one of them congested for a
// while), and the same bytes served again after a restart.
#include "server_world/world_fixture.h"

#include "engine/hooks.h"
#include "engine/platform/time.h"
#include "net/packet.h"
#include "server/simulation.h"

#include <map>

namespace {

// A wait fails only when nothing arrives for this long: a slow machine (or a sanitizer) serves more slowly but
// keeps making progress.
constexpr uint64_t _STALL_MS = 60000;

std::map<std::pair<fake_uuid_t, std::tuple<int32_t, int32_t, int32_t>>, std::vector<uint8_t>> _served() {
    std::map<std::pair<fake_uuid_t, std::tuple<int32_t, int32_t, int32_t>>, std::vector<uint8_t>> out;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_CHUNK_DATA)) {
        decoded_chunk_t chunk = chunk_data_decode(frame.body);
        EXPECT_TRUE(chunk.ok);
        out[{frame.player, {chunk.pos.x, chunk.pos.y, chunk.pos.z}}] = chunk.bytes;
    }
    return out;
}

bool _wait_for(size_t frames) {
    size_t seen = 0;
    for (uint64_t progress = time_monotonic_ms_get(); time_monotonic_ms_get() - progress < _STALL_MS;) {
        const size_t now = fake_net_frames(PACKET_CHUNK_DATA).size();
        if (now >= frames) {
            return true;
        }
        if (now != seen) {
            seen = now;
            progress = time_monotonic_ms_get();
        }
        thread_sleep_ms(5);
    }
    return false;
}

// Waits until the clock has run n more ticks (each tick re-serves deferred requests that it can); like _wait_for it
// fails only when no tick comes for _STALL_MS.
bool _wait_ticks(uint64_t n) {
    uint64_t seen = simulation_tick_get();
    const uint64_t until = seen + n;
    for (uint64_t progress = time_monotonic_ms_get(); time_monotonic_ms_get() - progress < _STALL_MS;) {
        const uint64_t now = simulation_tick_get();
        if (now >= until) {
            return true;
        }
        if (now != seen) {
            seen = now;
            progress = time_monotonic_ms_get();
        }
        thread_sleep_ms(5);
    }
    return false;
}

} // namespace

class Harness : public WorldFixture {
protected:
    void SetUp() override {
        WorldFixture::SetUp();
        ASSERT_TRUE(hooks_init());
    }
    void TearDown() override {
        simulation_shutdown();
        WorldFixture::TearDown();
        hooks_shutdown();
    }
};

TEST_F(Harness, AWorldServesItsChunksSavesThemAndServesTheSameBytesAfterARestart) {
    service_start();
    world_service_position_t spawn{};
    ASSERT_TRUE(world_service_spawn_resolve(0, 8.5, 8.5, &spawn));
    ASSERT_TRUE(world_service_spawn_pregenerate(0, &spawn, 2, nullptr, nullptr));
    chunk_pos_t centre = chunk_pos_from_cell(8, static_cast<int32_t>(spawn.y), 8);
    ASSERT_TRUE(simulation_init(worlds_get(), fake_net(), 20));

    // Eight players at the spawn ask for the 27 chunks around it; the last one is congested.
    std::vector<fake_uuid_t> players;
    for (uint8_t p = 1; p <= 8; ++p) {
        players.push_back(fake_uuid(p));
        fake_net_player_set(players.back(), spawn.x, spawn.y, spawn.z, 0);
    }
    fake_net_backlog_set(players.back(), 5u << 20);
    std::vector<chunk_pos_t> wanted;
    for (int32_t dy = -1; dy <= 1; ++dy) {
        for (int32_t dz = -1; dz <= 1; ++dz) {
            for (int32_t dx = -1; dx <= 1; ++dx) {
                wanted.push_back(chunk_pos_t{centre.x + dx, centre.y + dy, centre.z + dz});
            }
        }
    }
    for (const chunk_pos_t &pos : wanted) {
        for (const fake_uuid_t &player : players) {
            world_service_chunk_request(player.data(), 0, pos.x, pos.y, pos.z);
        }
    }
    ASSERT_TRUE(_wait_for(7 * wanted.size()));
    ASSERT_TRUE(_wait_ticks(4)); // a few ticks: the congested player still gets nothing
    EXPECT_EQ(fake_net_frames(PACKET_CHUNK_DATA).size(), 7 * wanted.size());
    fake_net_backlog_set(players.back(), 0);
    ASSERT_TRUE(_wait_for(8 * wanted.size())) << "the ticks re-serve the deferred requests";

    auto served = _served();
    ASSERT_EQ(served.size(), 8 * wanted.size());
    for (const chunk_pos_t &pos : wanted) {
        std::vector<uint8_t> expected = chunk_bytes(0, pos);
        for (const fake_uuid_t &player : players) {
            auto key = std::make_pair(player, std::make_tuple(pos.x, pos.y, pos.z));
            EXPECT_EQ(served[key], expected);
        }
    }

    // A change, then the clock and the service stop and start again on the same folder.
    cell_set(0, centre.x * 64 + 1, centre.y * 64 + 2, centre.z * 64 + 3,
             cell_word_make(water_, 0, 0, 0, 0, CELL_PHASE_LIQUID));
    std::map<std::tuple<int32_t, int32_t, int32_t>, std::vector<uint8_t>> before;
    for (const chunk_pos_t &pos : wanted) {
        before[{pos.x, pos.y, pos.z}] = chunk_bytes(0, pos);
    }
    simulation_shutdown();
    std::string level = test_read_text(worlds_dir() + "/w/level.json");
    EXPECT_NE(level.find("\"tick\": "), std::string::npos);
    service_restart();
    ASSERT_TRUE(simulation_init(worlds_get(), fake_net(), 20));
    fake_net_frames_clear();
    for (const chunk_pos_t &pos : wanted) {
        world_service_chunk_request(players[0].data(), 0, pos.x, pos.y, pos.z);
    }
    ASSERT_TRUE(_wait_for(wanted.size()));
    for (const auto &[key, bytes] : _served()) {
        EXPECT_EQ(bytes, before[key.second]);
    }
}
