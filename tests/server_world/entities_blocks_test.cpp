// Block entities following their blocks, containers moved slot by slot through interactions, watchers, and
// multiblocks that form and come apart with MULTIBLOCK_STATE.
#include "server_world/entities_fixture.h"

#include "engine/net/buffer.h"
#include "net/packet.h"
#include "server/players.h"

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace {

const fake_uuid_t _PLAYER = fake_uuid(7);

packet_block_entity_interact_t _interact(int32_t x, int32_t y, int32_t z, uint8_t op, uint16_t slot, uint32_t count) {
    packet_block_entity_interact_t body = {};
    body.x = x;
    body.y = y;
    body.z = z;
    body.op = op;
    body.slot = slot;
    body.flag = 1; // the right hand
    body.count = count;
    return body;
}

std::vector<packet_multiblock_state_t> _states() {
    std::vector<packet_multiblock_state_t> out;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_MULTIBLOCK_STATE)) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        packet_multiblock_state_t state;
        EXPECT_TRUE(packet_multiblock_state_read(&reader, &state));
        out.push_back(state);
    }
    return out;
}

// The views sent to the player: header cell and JSON text.
struct sent_view_t {
    int32_t x, y, z;
    std::string json;
};

std::vector<sent_view_t> _views() {
    std::vector<sent_view_t> out;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_BLOCK_ENTITY_VIEW)) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        packet_block_entity_view_header_t header;
        EXPECT_TRUE(packet_block_entity_view_header_read(&reader, &header));
        out.push_back(sent_view_t{
            header.x, header.y, header.z,
            std::string(reinterpret_cast<const char *>(frame.body.data() + reader.position), header.length)});
    }
    return out;
}

struct hand_t {
    std::string item;
    uint32_t count;
};

hand_t _hand() {
    char item[128];
    uint32_t count = 0;
    if (!players_slot_item_get(_PLAYER.data(), "slot.righthand", item, sizeof(item), &count)) {
        return hand_t{"", 0};
    }
    return hand_t{item, count};
}

class BlockEntityTest : public EntityFixture {
protected:
    void SetUp() override {
        EntityFixture::SetUp();
        fake_net_player_set(_PLAYER, 3, 61, 3, 0);
        fake_players_add(_PLAYER);
    }
    // Queues the interaction as the network worker does and applies the queue as the tick does.
    void interact(const packet_block_entity_interact_t &body) {
        world_service_block_entity_interact(_PLAYER.data(), 0, &body);
        apply();
    }
    void apply() {
        _world_lock();
        _block_entity_interactions_apply();
        _world_unlock();
    }
    bool multiblock_bit(int32_t x, int32_t y, int32_t z) {
        _world_lock();
        bool on = cell_word_multiblock(chunk_store_block_get(dim(0)->store, x, y, z));
        _world_unlock();
        return on;
    }
    std::string type_at(int32_t x, int32_t y, int32_t z) {
        _world_lock();
        chunk_block_entity_t *entity = world_service_sim_entity_get(0, x, y, z);
        std::string id = entity ? entity->type_id : "";
        _world_unlock();
        return id;
    }
};

} // namespace

TEST_F(BlockEntityTest, EntitiesFollowTheirBlocks) {
    place(3, 60, 3, chest_);
    EXPECT_EQ(type_at(3, 60, 3), "base:container");
    EXPECT_EQ(view(3, 60, 3), "{\"type\":\"base:container\",\"slots\":[null,null,null,null]}");
    place(3, 60, 3, counter_);
    EXPECT_EQ(type_at(3, 60, 3), "t:counter");
    _world_lock();
    EXPECT_EQ(world_service_sim_entity_get(0, 3, 60, 3)->awake, 1);
    _world_unlock();
    place(3, 60, 3, stone_);
    EXPECT_EQ(type_at(3, 60, 3), "");
    EXPECT_EQ(view(3, 60, 3), "<none>");
}

TEST_F(BlockEntityTest, ContainerSlotsMoveBetweenHandAndEntity) {
    place(3, 60, 3, chest_);
    players_slot_set(_PLAYER.data(), "slot.righthand", "t:coal", 10);
    interact(_interact(3, 60, 3, PACKET_ENTITY_OPEN, 0, 0));
    ASSERT_EQ(_views().size(), 1u);

    interact(_interact(3, 60, 3, PACKET_ENTITY_PUT, 0, 4));
    EXPECT_EQ(_hand().count, 6u);
    interact(_interact(3, 60, 3, PACKET_ENTITY_PUT, 0, 0)); // as many as fit: all six
    EXPECT_EQ(_hand().count, 0u);
    EXPECT_EQ(view(3, 60, 3),
              "{\"type\":\"base:container\",\"slots\":[{\"item\":\"t:coal\",\"count\":10},null,null,null]}");

    // A slot holding another item refuses; a hand holding another item refuses.
    players_slot_set(_PLAYER.data(), "slot.righthand", "t:stone", 1);
    interact(_interact(3, 60, 3, PACKET_ENTITY_PUT, 0, 0));
    interact(_interact(3, 60, 3, PACKET_ENTITY_TAKE, 0, 0));
    EXPECT_EQ(_hand().item, "t:stone");
    EXPECT_EQ(_hand().count, 1u);
    interact(_interact(3, 60, 3, PACKET_ENTITY_PUT, 1, 0));
    EXPECT_EQ(_hand().count, 0u);

    // Taking exactly what is asked, then everything up to a full stack.
    interact(_interact(3, 60, 3, PACKET_ENTITY_TAKE, 0, 3));
    EXPECT_EQ(_hand().item, "t:coal");
    EXPECT_EQ(_hand().count, 3u);
    interact(_interact(3, 60, 3, PACKET_ENTITY_TAKE, 0, 0));
    EXPECT_EQ(_hand().count, 10u);
    EXPECT_EQ(view(3, 60, 3),
              "{\"type\":\"base:container\",\"slots\":[null,{\"item\":\"t:stone\",\"count\":1},null,null]}");
    // A slot past the count changes nothing.
    interact(_interact(3, 60, 3, PACKET_ENTITY_PUT, 4, 0));
    EXPECT_EQ(_hand().count, 10u);

    // The watcher got a fresh view after every move, and the player his inventory.
    std::vector<sent_view_t> views = _views();
    EXPECT_EQ(views.size(), 6u);
    EXPECT_EQ(views.back().json, view(3, 60, 3));
    EXPECT_GE(fake_players_inventory_sends(_PLAYER), 5u);

    // Closing ends the updates; breaking the chest spills its items (the slots go) and drops the entity.
    interact(_interact(3, 60, 3, PACKET_ENTITY_CLOSE, 0, 0));
    fake_net_frames_clear();
    place(3, 60, 3, stone_);
    EXPECT_TRUE(_views().empty());
    EXPECT_EQ(type_at(3, 60, 3), "");
}

TEST_F(BlockEntityTest, MultiblockFormsAndUnformsWithItsState) {
    char reason[256];
    place(9, 60, 5, brick_);
    place(10, 60, 5, kiln_); // one brick short: the entity exists, nothing forms
    EXPECT_TRUE(_states().empty());
    EXPECT_FALSE(world_service_block_multiblock_form(0, 10, 60, 5, reason, sizeof(reason)));
    EXPECT_TRUE(strstr(reason, "t:multiblocks/kiln: (11,60,5) must be t:brick (full cell), holds t:air")) << reason;
    EXPECT_FALSE(world_service_block_multiblock_form(0, 3, 60, 3, reason, sizeof(reason)));
    EXPECT_STREQ(reason, "the cell carries no block entity (not a master block)");

    place(11, 60, 5, brick_);
    _world_lock();
    _multiblock_scan(dim(0));
    _world_unlock();
    std::vector<packet_multiblock_state_t> states = _states();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].formed, 1);
    EXPECT_EQ(states[0].state, 0);
    EXPECT_STREQ(states[0].pattern, "t:multiblocks/kiln");
    EXPECT_EQ(states[0].x, 10);
    EXPECT_EQ(states[1].state, 7); // set by the master's on_form
    EXPECT_TRUE(multiblock_bit(10, 60, 5));
    EXPECT_EQ(type_at(9, 60, 5), "base:member");
    EXPECT_EQ(type_at(11, 60, 5), "base:member");
    std::string master = view(10, 60, 5);
    EXPECT_TRUE(strstr(master.c_str(), "\"multiblock\":{\"pattern\":\"t:multiblocks/kiln\",\"rotation\":0,\"state\":7"))
        << master;
    EXPECT_TRUE(strstr(master.c_str(), "\"formed\":1")) << master;
    EXPECT_TRUE(world_service_block_multiblock_form(0, 9, 60, 5, reason, sizeof(reason))); // a member: formed

    // Opening a member shows the master, and the master's changes reach that watcher.
    fake_net_frames_clear();
    interact(_interact(9, 60, 5, PACKET_ENTITY_OPEN, 0, 0));
    std::vector<sent_view_t> views = _views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].x, 10);
    EXPECT_EQ(views[0].json, master);

    // Breaking a member releases every member; clients learn it from MULTIBLOCK_STATE and the master's update.
    fake_net_frames_clear();
    place(11, 60, 5, 0);
    states = _states();
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].formed, 0);
    EXPECT_FALSE(multiblock_bit(10, 60, 5));
    EXPECT_EQ(type_at(9, 60, 5), "");
    bool master_update = false;
    for (const fake_frame_t &frame : fake_net_frames(PACKET_BLOCK_UPDATE)) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        packet_block_update_t update;
        if (packet_block_update_read(&reader, &update) && update.x == 10 && update.y == 60 && update.z == 5) {
            master_update = update.flags == 0;
        }
    }
    EXPECT_TRUE(master_update);
    views = _views();
    ASSERT_FALSE(views.empty());
    EXPECT_TRUE(strstr(views.back().json.c_str(), "\"formed\":0")) << views.back().json;
    EXPECT_EQ(strstr(views.back().json.c_str(), "\"multiblock\""), nullptr) << views.back().json;

    // Put back, it forms again on the next scan.
    place(11, 60, 5, brick_);
    _world_lock();
    _multiblock_scan(dim(0));
    _world_unlock();
    EXPECT_TRUE(multiblock_bit(10, 60, 5));
}

TEST_F(BlockEntityTest, InteractionsWaitForTheTickNeverForTheWorldLock) {
    place(3, 60, 3, chest_);
    players_slot_set(_PLAYER.data(), "slot.righthand", "t:coal", 10);
    fake_net_frames_clear();

    // The network worker queues while another thread holds the world lock; the tick applies the queue.
    _world_lock();
    packet_block_entity_interact_t open = _interact(3, 60, 3, PACKET_ENTITY_OPEN, 0, 0);
    auto worker =
        std::async(std::launch::async, [&] { world_service_block_entity_interact(_PLAYER.data(), 0, &open); });
    bool returned = worker.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    _world_unlock();
    worker.wait();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(_views().empty());
    world_service_tick(0.05f, false);
    ASSERT_EQ(_views().size(), 1u);

    // An interaction in a chunk that is not resident waits for it, and the player's later interactions wait
    // behind it: the put below happens only after the far open.
    const int32_t far_x = 5 * CHUNK_SIZE + 3;
    ASSERT_FALSE(world_service_chunk_resident(0, far_x, 60, 3));
    fake_net_frames_clear();
    world_service_block_entity_interact(_PLAYER.data(), 0, &(open = _interact(far_x, 60, 3, PACKET_ENTITY_OPEN, 0, 0)));
    packet_block_entity_interact_t put = _interact(3, 60, 3, PACKET_ENTITY_PUT, 0, 4);
    world_service_block_entity_interact(_PLAYER.data(), 0, &put);
    apply();
    EXPECT_EQ(_hand().count, 10u);
    EXPECT_TRUE(_views().empty());
    for (int i = 0; i < 400 && !world_service_chunk_resident(0, far_x, 60, 3); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(world_service_chunk_resident(0, far_x, 60, 3));
    apply();
    EXPECT_EQ(_hand().count, 6u);
    std::vector<sent_view_t> views = _views();
    ASSERT_EQ(views.size(), 1u); // the far cell's empty view; the chest is no longer watched
    EXPECT_EQ(views[0].x, far_x);
    EXPECT_EQ(views[0].json, "");

    // A disconnect forgets the open view in its turn: changes no longer reach the player.
    interact(_interact(3, 60, 3, PACKET_ENTITY_OPEN, 0, 0));
    world_service_block_entity_watch_drop(_PLAYER.data());
    apply();
    fake_net_frames_clear();
    EXPECT_TRUE(world_service_block_entity_apply(0, 3, 60, 3, R"({"slots": [null, null, null, null]})"));
    EXPECT_TRUE(_views().empty());
}

TEST_F(BlockEntityTest, UnknownTypesAndOversizedViewsNeverBreakTheServer) {
    // A block that binds a type nobody provides gets no entity.
    log_capture_begin();
    place(4, 60, 4, blocks_id_get("t:ghost"));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Block 't:ghost' binds block entity type 't:nobody', which no plugin provides"),
              std::string::npos)
        << log;
    EXPECT_EQ(type_at(4, 60, 4), "");

    // A view above 65536 bytes opens with length 0.
    place(4, 60, 6, kiln_);
    std::string big = "{\"big\": \"" + std::string(70000, 'x') + "\"}";
    EXPECT_TRUE(world_service_block_entity_apply(0, 4, 60, 6, big.c_str()));
    EXPECT_GT(view(4, 60, 6).size(), 65536u);
    fake_net_frames_clear();
    interact(_interact(4, 60, 6, PACKET_ENTITY_OPEN, 0, 0));
    std::vector<sent_view_t> views = _views();
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0].x, 4);
    EXPECT_EQ(views[0].json, "");

    // An entity whose type went away stays opaque: served as such, put to sleep by the ticks, and dropped with
    // a warning once its block changes.
    place(4, 60, 5, counter_);
    ASSERT_TRUE(block_entity_type_unregister("t:counter"));
    EXPECT_EQ(view(4, 60, 5), "{\"type\":\"t:counter\",\"opaque\":true}");
    ticks(1);
    _world_lock();
    ASSERT_NE(world_service_sim_entity_get(0, 4, 60, 5), nullptr);
    EXPECT_EQ(world_service_sim_entity_get(0, 4, 60, 5)->awake, 0);
    _world_unlock();
    log_capture_begin();
    place(4, 60, 5, stone_);
    log = log_capture_end();
    EXPECT_NE(log.find("Dropping an opaque 't:counter' block entity at (4,60,5)"), std::string::npos) << log;
    EXPECT_EQ(type_at(4, 60, 5), "");
}
