// Wetness across the horizontal faces of chunks: a cell at the top of a chunk under a wetting liquid of the chunk
// above gets wet as soon as both chunks are loaded, in one go, instead of one random tick at a time.
#include "server_world/world_fixture.h"

#include "engine/net/buffer.h"
#include "net/packet.h"

namespace {

// Stone up to y = 63 and water from y = 64 to 69: the sea floor lies exactly on the face between chunk y 0 and y 1.
class WetSeams : public WorldFixture {
protected:
    void extra_assets() override {
        write("t/worldgen/flat.json", R"({
            "surface": {"sea_level": 64, "continental_amplitude": 0},
            "strata": {
                "solids": [{"condition": "depth > 0", "block": "t:stone"}],
                "fluids": [{"condition": "current_y < 70", "block": "t:water"}],
                "gases": [{"condition": "1", "block": "t:air"}]
            }
        })");
        write("t/blocks/reed.json", R"({"kind": "modeled", "properties": {"density": 500}})");
        write("base/tags/blocks/wetting.json", R"({"values": ["t:water"]})");
        write("base/tags/blocks/can_get_wet.json", R"({"values": ["t:stone", "t:reed"]})");
        write("base/tags/blocks/floodable.json", R"({"values": ["t:reed"]})");
    }
    void SetUp() override {
        WorldFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        service_start();
    }
    uint16_t wet_at(int32_t x, int32_t y, int32_t z) {
        thread_mutex_lock(&g_edit_mutex);
        cell_dynamics_t dynamics{};
        const bool has = chunk_store_dynamics_get(dim(0)->store, x, y, z, &dynamics);
        thread_mutex_unlock(&g_edit_mutex);
        return has ? dynamics.wet_block : 0;
    }
    // Cells of the layer y of the chunk column from x0 (z 0..63) whose wet liquid is the given one.
    uint32_t layer_wet(int32_t x0, int32_t y, uint16_t liquid) {
        uint32_t n = 0;
        for (int32_t z = 0; z < CHUNK_SIZE; ++z) {
            for (int32_t x = x0; x < x0 + CHUNK_SIZE; ++x) {
                n += wet_at(x, y, z) == liquid ? 1 : 0;
            }
        }
        return n;
    }
    uint32_t settle(chunk_pos_t pos) {
        thread_mutex_lock(&g_edit_mutex);
        blocks_sim_flags_rebuild();
        const uint32_t wetted = _wet_seams_settle(dim(0), pos);
        thread_mutex_unlock(&g_edit_mutex);
        return wetted;
    }
};

constexpr chunk_pos_t _LOWER{0, 0, 0};
constexpr chunk_pos_t _UPPER{0, 1, 0};

// Whichever of the two chunks comes first, the face is settled by the tick after the second one joined, and
// only the cells the water above can reach get wet.
TEST_F(WetSeams, TheSeaFloorOnAChunkFaceGetsWetOnceBothChunksAreLoaded) {
    struct Case {
        const char *name;
        int32_t first_y; // the chunk loaded first; the other one comes a tick later
        int32_t chunk_x; // each case on a column of chunks of its own
    };
    const Case cases[] = {{"lower first", 0, 0}, {"upper first", 1, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t x0 = c.chunk_x * CHUNK_SIZE;
        chunk_load(0, chunk_pos_t{c.chunk_x, c.first_y, 0});
        world_service_tick(0.05f, false);
        EXPECT_EQ(layer_wet(x0, 63, water_), 0u) << "one chunk alone";
        chunk_load(0, chunk_pos_t{c.chunk_x, 1 - c.first_y, 0});
        // The generator sees one chunk at a time: the floor under the water of the chunk above starts dry.
        EXPECT_EQ(layer_wet(x0, 63, water_), 0u);
        world_service_tick(0.05f, false);
        EXPECT_EQ(layer_wet(x0, 63, water_), 4096u);
        EXPECT_EQ(layer_wet(x0, 62, 0), 4096u) << "full stone lets no wetness through";
    }
}

// A liquid one layer up reaches the chunk below through a permeable lowest cell; a second pass finds nothing left.
TEST_F(WetSeams, WetnessSeepsThroughAPermeableLowestCellAndASecondPassChangesNothing) {
    chunk_load(0, _LOWER);
    chunk_load(0, _UPPER);
    const uint16_t reed = blocks_id_get("t:reed");
    ASSERT_NE(reed, 0);
    // A reed in the lowest layer of the upper chunk (water above it); the cell under it must get wet through it.
    cell_set(0, 5, 64, 5, cell_word_make(reed, 0, 0, 0, 0, CELL_PHASE_SOLID));
    // A stone there lets nothing through: the cell under it stays dry.
    cell_set(0, 9, 64, 9, cell_word_make(stone_, 0, 0, 0, 0, CELL_PHASE_SOLID));
    // The floor but the cell under the stone, and the reed and the stone themselves (placed after generation).
    EXPECT_EQ(settle(_UPPER), 4096u - 1u + 2u);
    EXPECT_EQ(wet_at(5, 64, 5), water_);
    EXPECT_EQ(wet_at(5, 63, 5), water_);
    EXPECT_EQ(wet_at(9, 64, 9), water_);
    EXPECT_EQ(wet_at(9, 63, 9), 0);
    EXPECT_EQ(settle(_UPPER), 0u);
    EXPECT_EQ(settle(_LOWER), 0u);
}

// The cells made wet reach the players near the chunk as physics changes do: batched per chunk, each record
// carrying the wet liquid.
TEST_F(WetSeams, TheWettingReachesNearbyPlayersInBatches) {
    fake_net_player_set(fake_uuid(1), 10, 70, 10, 0);
    chunk_load(0, _LOWER);
    chunk_load(0, _UPPER);
    fake_net_reset();
    fake_net_player_set(fake_uuid(1), 10, 70, 10, 0);
    world_service_tick(0.05f, false);
    uint32_t records = 0, wet = 0;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_BLOCK_UPDATE_BATCH)) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        uint16_t count = 0;
        ASSERT_TRUE(packet_block_update_batch_header_read(&reader, &count));
        for (uint16_t i = 0; i < count; ++i) {
            packet_block_update_t record;
            ASSERT_TRUE(packet_block_update_read(&reader, &record));
            records += 1;
            wet += record.y == 63 && record.block == stone_ && record.wet_block == water_ ? 1 : 0;
        }
    }
    EXPECT_EQ(records, 4096u);
    EXPECT_EQ(wet, 4096u);
}

} // namespace
