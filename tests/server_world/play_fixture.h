// Set-up of the tests of what players and the server do to the world in ticks: the world fixture's content
// plus shapes, a modeled block, burnable and meltable materials, tools and actions (using, breaking, crafting,
// an action on dropped items), a test area of two uniform chunks (air above stone at y 0) with the service
// running, and helpers to queue edits and run ticks at a chosen world tick.
#pragma once

#include "net/packet.h"
#include "server/simulation.h"
#include "server_world/world_fixture.h"

#include <atomic>
#include <string>
#include <utility>
#include <vector>

class PlayFixture : public WorldFixture {
protected:
    void SetUp() override;
    void TearDown() override;
    void extra_assets() override;

    // The air chunk (0, 0, 0) above the stone chunk (0, -1, 0): the floor is y = -1, the first air cell y = 0.
    void area_make();
    // Runs one world tick at the world tick given (even ticks run the physics), simulated unless said.
    void tick_at(uint64_t tick, bool simulate = true);
    // Runs n ticks from the next world tick on.
    void ticks(uint32_t n, bool simulate = true);

    static packet_block_action_t place(int32_t x, int32_t y, int32_t z, uint16_t block, uint8_t shape = 0);
    static packet_block_action_t breaking(int32_t x, int32_t y, int32_t z);
    static packet_layer_action_t layer(int32_t x, int32_t y, int32_t z, uint8_t slot, uint16_t block);

    cell_word_t word(int32_t x, int32_t y, int32_t z, uint16_t d = 0);
    uint16_t block_at(int32_t x, int32_t y, int32_t z, uint16_t d = 0) { return cell_word_block(word(x, y, z, d)); }
    // The cell's 16 height slots, bottom first.
    std::vector<uint16_t> slots(int32_t x, int32_t y, int32_t z);
    // The dimension's stacks, in list order.
    std::vector<dropped_item_t> items(uint16_t d = 0);
    // The total count of an item lying in the dimension.
    uint64_t items_count(const char *item, uint16_t d = 0);
    uint16_t item(const char *id) const;
    uint8_t shape(const char *id) const;

    // Occupies every chunk-pool worker until pool_release, so that nothing queued meanwhile (chunk loads)
    // runs; pool_release lets them go and waits until the pool is idle.
    void pool_block();
    void pool_release();

    // The BLOCK_UPDATE records broadcast for the cell so far, in order.
    static std::vector<packet_block_update_t> updates_of(int32_t x, int32_t y, int32_t z);
    // The PLAYER_ACTION records sent so far, with whom they left out.
    static std::vector<std::pair<fake_frame_t, packet_player_action_t>> player_actions();

    // A connected player at the cell's centre (one above it), in dimension 0, with a player record.
    void player_at(const fake_uuid_t &player, double x, double y, double z);

    uint16_t sand_ = 0;
    uint16_t plank_ = 0;
    uint16_t lamp_ = 0;
    uint16_t lava_ = 0;
    uint64_t tick_ = 0;
    std::atomic<bool> pool_hold_{false};
    std::atomic<uint32_t> pool_held_{0};
};
