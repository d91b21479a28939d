// Look-at tooltip: the capture of the tracker's events, the composition of a cell read from a chunk store, the
// physics lines of a block-physics answer, faces, spins and shapes, players, dropped items and multiblocks.
#include "content/blocks.h"
#include "content/items.h"
#include "content/shapes.h"
#include "engine/events.h"
#include "net/client.h"
#include "render/lookat.h"
#include "ui/screen.h"
#include "ui/ui_lookat.h"
#include "ui_screen_models_fixture.h"
#include "windows_fixture.h"
#include "world/chunk.h"
#include "world/chunk_store.h"

#include <imgui_internal.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// Feeds look-at events through the engine's event bus, ticks the tooltip source, and checks the
// JSON model it pushes. A test writes a cell into a real chunk store, aims at it with an event,
// and sets the physics and multiblock answers in world_, which the host callbacks read through
// g_world. The event only says what is aimed at; the store and the answers are read again at each
// tick, so several tests change them without aiming anew. A second fixture at the end draws the
// real card from models written by hand and compares its heights.
constexpr uint64_t WL = 21;

struct FakeWorld {
    std::vector<std::string> pushes;
    int32_t screen = 3;
    bool menu_mode = false;
    // Null stands for having no chunk store; the source must then make do with the event's own
    // data.
    chunk_store_t *store = nullptr;
    bool has_physics = false;
    packet_block_physics_response_t physics{};
    bool has_multiblock = false;
    client_network_multiblock_t multiblock{};
};

// Gives the host lambdas, which cannot capture because they are plain function pointers, access to
// the running test's state.
FakeWorld *g_world = nullptr;

class UiLookat : public ScreenModelsFixture {
protected:
    // The content files and language tables have to exist before content_start, and the ids are
    // looked up after it. The host is in place before the tooltip starts listening and the source
    // is created.
    void SetUp() override {
        ScreenModelsFixture::SetUp();
        // The m blocks only serve as distinct layers for the case that overfills the composition
        // list.
        for (const char *name :
             {"air", "water", "sand", "stone", "steam", "smoke", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8"}) {
            write(std::string("t/blocks/") + name + ".json", "{}");
        }
        write("t/items/stick.json", "{}");
        write("t/shapes/slab.json", R"({"volume": 0.5})");
        // Supplies just the texts that the tests compare. Blocks get no translated names here, so
        // the expected names are the last part of their ids, such as "water" for t:water.
        write("base/lang/en_us.json", R"({
            "ui": {"lookat_vacuum": "Vacuum", "multiblock_master_of": "Master of %s",
                   "multiblock_part_of": "Part of %s"},
            "tooltip": {"player": "Player", "item": "Item",
                        "face": {"down": "Down", "up": "Up", "north": "North", "south": "South", "west": "West",
                                 "east": "East"}},
            "blocks": {"mist_format": "%s mist"}})");
        write("t/lang/en_us.json", R"({"shapes": {"slab": "Slab"}, "furnace": {"big": "Big Furnace"}})");
        content_start();
        for (const char *name : {"air", "water", "sand", "stone", "steam", "smoke"}) {
            const uint16_t index = blocks_id_get((std::string("t:") + name).c_str());
            ASSERT_NE(index, 0) << name;
            blocks_[name] = index;
        }
        // The ids are stored from index 1 so that m_[i] matches the block name; m_[0] stays 0.
        for (int i = 1; i <= 8; ++i) {
            m_[i] = blocks_id_get(("t:m" + std::to_string(i)).c_str());
            ASSERT_NE(m_[i], 0);
        }
        slab_ = shapes_id_get("t:shapes/slab");
        ASSERT_NE(slab_, 0);
        // Makes air the medium of dimension 0. It is why half a cell of water reports "air 50%"
        // without any gas entry being set.
        dimension_empty_set(0, blocks_["air"]);

        store_ = chunk_store_create();
        // This one chunk at the origin holds every cell the tests write; a test that uses cells
        // outside it would have to add their chunk first.
        ASSERT_NE(chunk_store_put(store_, chunk_create(chunk_pos_t{0, 0, 0})), nullptr);
        world_.store = store_;
        g_world = &world_;
        ui_lookat_host_t host{};
        host.model_set_json = [](uint64_t window, const char *json) {
            EXPECT_EQ(window, WL);
            g_world->pushes.emplace_back(json);
        };
        host.screen_kind = [] { return g_world->screen; };
        host.menu_mode = [] { return g_world->menu_mode; };
        host.store_get = [] { return g_world->store; };
        // The answer is copied even when the return value is false, which lets a test offer
        // plausible values that must not be shown.
        host.physics_get = [](packet_block_physics_response_t *out) {
            *out = g_world->physics;
            return g_world->has_physics;
        };
        // The coordinates are ignored, so the position inside the answer alone decides between
        // master and part.
        host.multiblock_get = [](int32_t, int32_t, int32_t, client_network_multiblock_t *out) {
            *out = g_world->multiblock;
            return g_world->has_multiblock;
        };
        ui_lookat_host_set(&host);
        ASSERT_TRUE(_ui_tooltip_init());
        source_ = ui_lookat_source_create(WL);
        ASSERT_NE(source_, nullptr);
    }

    // Undoes the setup from the users down: the source and the tooltip go first, then the host,
    // and the chunk store last, since the host hands out a pointer to it.
    void TearDown() override {
        ui_lookat_source_destroy(source_);
        _ui_tooltip_shutdown();
        ui_lookat_host_set(nullptr);
        g_world = nullptr;
        chunk_store_destroy(store_);
        ScreenModelsFixture::TearDown();
    }

    // The map's index operator inserts 0 for a name it does not hold, so a misspelt name gives
    // block 0 and no error. The m blocks are not in this map.
    uint16_t b(const char *name) { return blocks_[name]; }

    static void dispatch(const char *type, const void *payload, size_t size) {
        ASSERT_TRUE(events_dispatch(events_type_register(type), payload, size));
        // Flushing delivers the event before the helper returns, so the next tick already sees the
        // new target.
        events_flush();
    }
    static void aim(const lookat_block_event_t &e) { dispatch("lookat:block", &e, sizeof(e)); }

    // A block target at the cell with the word the tracker saw.
    static lookat_block_event_t target(int32_t x, int32_t y, int32_t z, cell_word_t cell, uint8_t face = 1,
                                       float distance = 2.0f) {
        lookat_block_event_t e{};
        e.x = x;
        e.y = y;
        e.z = z;
        e.cell = cell;
        // The block is taken from the same word, so the two fields of the payload cannot disagree.
        e.block = cell_word_block(cell);
        e.face = face;
        e.distance = distance;
        return e;
    }

    // Sets the cell: word, strata and gases (gas entries as {block, amount, phase}).
    void cell(int32_t x, int32_t y, int32_t z, cell_word_t word, const std::vector<cell_stratum_t> &strata = {},
              const std::vector<cell_gas_entry_t> &gases = {}, uint8_t gas_flags = 0) {
        // All four parts are written on each call, empty lists with a count of 0, so a cell that
        // is set twice is described by the second call alone.
        ASSERT_TRUE(chunk_store_block_set(store_, x, y, z, word));
        ASSERT_TRUE(chunk_store_strata_set(store_, x, y, z, strata.data(), static_cast<uint32_t>(strata.size())));
        ASSERT_TRUE(chunk_store_gas_set(store_, x, y, z, gases.data(), static_cast<uint8_t>(gases.size())));
        ASSERT_TRUE(chunk_store_gas_flags_set(store_, x, y, z, gas_flags));
    }

    rapidjson::Document tick() {
        const size_t before = world_.pushes.size();
        ui_lookat_source_tick(source_, WL);
        EXPECT_EQ(world_.pushes.size(), before + 1);
        return parse(world_.pushes.empty() ? "{}" : world_.pushes.back());
    }

    // The composition as "name percent" texts.
    static std::vector<std::string> comps(const rapidjson::Document &m) {
        // The order of the parts is kept, because the tests also check how the composition is
        // sorted.
        std::vector<std::string> out;
        for (const rapidjson::Value &c : m["comps"].GetArray()) {
            out.push_back(std::string(c["name"].GetString()) + " " + c["percent"].GetString());
        }
        return out;
    }

    FakeWorld world_;
    chunk_store_t *store_ = nullptr;
    ui_lookat_source_t *source_ = nullptr;
    std::map<std::string, uint16_t> blocks_;
    uint16_t m_[9] = {};
    uint8_t slab_ = 0;
};

// Puts the arguments in the order the tests use most. A fill of 0 means a full cell, not an empty
// one.
cell_word_t word(uint16_t block, uint8_t fill, uint8_t phase, uint8_t shape = 0, uint8_t orientation = 0) {
    return cell_word_make(block, shape, orientation, 0, fill, phase);
}

TEST_F(UiLookat, CaptureFollowsTheLastEventAndIgnoresWrongSizes) {
    // Creating the source pushes nothing; the first model comes with the first tick.
    EXPECT_EQ(world_.pushes.size(), 0u);
    ui_lookat_source_tick(source_, WL);
    // Compared as raw text: without a target the model is these two keys and nothing else.
    EXPECT_EQ(world_.pushes.back(), R"({"visible":false,"kind":"none"})");

    cell(1, 2, 3, word(b("sand"), 0, CELL_PHASE_SOLID));
    aim(target(1, 2, 3, word(b("sand"), 0, CELL_PHASE_SOLID)));
    EXPECT_STREQ(tick()["kind"].GetString(), "block");

    // A payload of another size is not a target.
    const char junk[12] = {};
    dispatch("lookat:player", junk, sizeof(junk));
    dispatch("lookat:block", junk, sizeof(junk));
    EXPECT_STREQ(tick()["kind"].GetString(), "block");

    dispatch("lookat:none", nullptr, 0);
    ui_lookat_source_tick(source_, WL);
    EXPECT_EQ(world_.pushes.back(), R"({"visible":false,"kind":"none"})");

    // Stopped, the tooltip shows nothing whatever arrives.
    _ui_tooltip_shutdown();
    aim(target(1, 2, 3, word(b("sand"), 0, CELL_PHASE_SOLID)));
    ui_lookat_source_tick(source_, WL);
    EXPECT_EQ(world_.pushes.back(), R"({"visible":false,"kind":"none"})");
    // Started again so that the shutdown in TearDown has a running tooltip to stop.
    ASSERT_TRUE(_ui_tooltip_init());
}

TEST_F(UiLookat, VisibleOnlyInTheWorldOutsideMenuModeButAlwaysComplete) {
    cell(0, 0, 0, word(b("sand"), 0, CELL_PHASE_SOLID));
    aim(target(0, 0, 0, word(b("sand"), 0, CELL_PHASE_SOLID)));
    // The full list of keys of a block model. The loop expects it for hidden models too, so a
    // hidden block still differs from the two-key model of no target.
    const std::vector<std::string> block_keys = {
        "visible",    "kind",        "name",     "id",   "uniform",  "vacuum",       "icon_item", "comps",
        "multiblock", "x",           "y",        "z",    "distance", "face",         "shape_id",  "spin",
        "shape",      "temperature", "pressure", "mass", "burning",  "burning_name", "wet",       "wet_name"};
    struct Case {
        int32_t screen;
        bool menu_mode;
        bool visible;
    } cases[] = {{3, false, true}, {3, true, false}, {2, false, false}};
    for (const Case &c : cases) {
        world_.screen = c.screen;
        world_.menu_mode = c.menu_mode;
        rapidjson::Document m = tick();
        EXPECT_EQ(m["visible"].GetBool(), c.visible) << c.screen << c.menu_mode;
        EXPECT_EQ(keys(m), block_keys);
    }
}

TEST_F(UiLookat, CompositionOfACell) {
    const uint16_t water = b("water"), sand = b("sand"), stone = b("stone");
    const uint16_t steam = b("steam"), smoke = b("smoke");
    // Eight layers that, with the cell's own block, make nine parts. The amount in a stratum is
    // the height of its top and not its thickness: the tops run 40, 60, up to 180, so each layer
    // above the stone is 20 thick.
    std::vector<cell_stratum_t> nine;
    for (int i = 1; i <= 8; ++i) {
        nine.push_back(cell_stratum_t{m_[i], static_cast<uint8_t>(20 + 20 * i), CELL_PHASE_SOLID});
    }
    // Shares are rounded one by one and sorted from large to small. In the last case sand fills 0
    // to 100 and 150 to 200, so 150 units or 59%; water has the 50 between them, 20%, and air the
    // rest, 22%, which adds up to 101. In the ninth-part case each listed layer is 20 of the 180
    // units filled, 11%, and m8 is not listed.
    struct Case {
        const char *what;
        cell_word_t word;
        std::vector<cell_stratum_t> strata;
        // Gas amounts use the same scale as the fill: 10 units of steam come to 4%. A gas entry in
        // the liquid phase is a mist, named through the "%s mist" format and listed with 0%.
        std::vector<cell_gas_entry_t> gases;
        uint8_t flags;
        // Empty when a single part remains, in which case the model sets uniform instead. The
        // vacuum case ends there too, as its free space is not counted as a part.
        std::vector<std::string> comps;
        const char *name;
        const char *vacuum;
    } cases[] = {
        {"a full cell of one liquid", word(water, 0, CELL_PHASE_LIQUID), {}, {}, 0, {}, "water", ""},
        {"half water under air", word(water, 128, CELL_PHASE_LIQUID), {}, {}, 0, {"water 50%", "air 50%"}, "water", ""},
        {"a gas of more than the free space takes all of it",
         word(sand, 155, CELL_PHASE_SOLID),
         {},
         {{steam, 300, CELL_PHASE_GAS, 0}},
         0,
         {"sand 61%", "steam 39%"},
         "sand",
         ""},
        {"a vacuum leaves the free space out",
         word(sand, 128, CELL_PHASE_SOLID),
         {},
         {},
         CELL_GAS_FLAG_VACUUM,
         {},
         "sand",
         "Vacuum"},
        {"gases share the free space with the medium, mists get none",
         word(sand, 200, CELL_PHASE_SOLID),
         {},
         {{steam, 10, CELL_PHASE_GAS, 0}, {smoke, 5, CELL_PHASE_LIQUID, 0}},
         0,
         {"sand 78%", "air 18%", "steam 4%", "smoke mist 0%"},
         "sand",
         ""},
        {"strata and a ninth part that finds no room",
         word(stone, 20, CELL_PHASE_SOLID),
         nine,
         {},
         0,
         {"stone 11%", "m1 11%", "m2 11%", "m3 11%", "m4 11%", "m5 11%", "m6 11%", "m7 11%"},
         "stone",
         ""},
        {"a stratum of the same block and phase adds to it",
         word(sand, 100, CELL_PHASE_SOLID),
         {{water, 150, CELL_PHASE_LIQUID}, {sand, 200, CELL_PHASE_SOLID}},
         {},
         0,
         {"sand 59%", "air 22%", "water 20%"},
         "sand",
         ""},
    };
    int32_t x = 0;
    for (const Case &c : cases) {
        // Each case gets a cell of its own, so strata, gases or flags of an earlier case cannot
        // leak into it.
        ++x;
        cell(x, 5, 5, c.word, c.strata, c.gases, c.flags);
        aim(target(x, 5, 5, c.word));
        rapidjson::Document m = tick();
        EXPECT_EQ(comps(m), c.comps) << c.what;
        // The flag has to agree with the list: set exactly when no parts are listed.
        EXPECT_EQ(m["uniform"].GetBool(), c.comps.empty()) << c.what;
        EXPECT_STREQ(m["name"].GetString(), c.name) << c.what;
        EXPECT_STREQ(m["vacuum"].GetString(), c.vacuum) << c.what;
    }
}

TEST_F(UiLookat, NameFollowsTheCellsSinglePartWithoutANewEvent) {
    const cell_word_t water = word(b("water"), 0, CELL_PHASE_LIQUID);
    cell(4, 4, 4, water);
    aim(target(4, 4, 4, water));
    rapidjson::Document m = tick();
    EXPECT_STREQ(m["name"].GetString(), "water");
    EXPECT_STREQ(m["id"].GetString(), "t:water");
    EXPECT_STREQ(m["icon_item"].GetString(), "t:water");

    // The water drains away and sand falls in; the tracker still holds the same cell.
    cell(4, 4, 4, word(b("sand"), 0, CELL_PHASE_SOLID));
    m = tick();
    EXPECT_STREQ(m["name"].GetString(), "sand");
    EXPECT_STREQ(m["id"].GetString(), "t:sand");

    // Without a chunk store the name comes from the payload's block and phase.
    world_.store = nullptr;
    aim(target(4, 4, 4, water));
    m = tick();
    EXPECT_STREQ(m["name"].GetString(), "water");
    EXPECT_TRUE(m["uniform"].GetBool());
}

TEST_F(UiLookat, PhysicsLinesOnlyForTheCellShown) {
    const cell_word_t sand = word(b("sand"), 0, CELL_PHASE_SOLID);
    cell(1, 2, 3, sand);
    aim(target(1, 2, 3, sand));
    // Fixes y and z to the aimed cell, so x alone decides whether an answer belongs to it. The
    // burning and wet blocks stay 0, which means neither applies.
    auto answer = [&](int32_t x, float temperature, float pressure, float mass, uint8_t has_block = 1) {
        packet_block_physics_response_t p{};
        p.x = x;
        p.y = 2;
        p.z = 3;
        p.has_block = has_block;
        p.temperature = temperature;
        p.pressure = pressure;
        p.mass = mass;
        return p;
    };
    // Kelvin becomes Celsius by subtracting 273.15, so 300 gives 26.85, shown as 26.9, and pascals
    // are divided by 1000. Mass picks its unit by size: 0.25 kg is 250 g, 12.345 kg is 12.3 kg and
    // 2500 kg is 2.50 t, while zero or less reads "0 kg". An answer that does not apply gives
    // dashes for all three lines.
    struct Case {
        bool has;
        packet_block_physics_response_t answer;
        const char *temperature, *pressure, *mass;
    } cases[] = {
        {true, answer(1, 293.15f, 101325.0f, 0.25f), "20.0 C", "101.3 kPa", "250 g"},
        {true, answer(1, 263.15f, 0.0f, 12.345f), "-10.0 C", "0.0 kPa", "12.3 kg"},
        {true, answer(1, 373.15f, 2000.0f, 2500.0f), "100.0 C", "2.0 kPa", "2.50 t"},
        {true, answer(1, 300.0f, 1.0f, 0.0f), "26.9 C", "0.0 kPa", "0 kg"},
        {true, answer(1, 300.0f, 1.0f, -3.0f), "26.9 C", "0.0 kPa", "0 kg"},
        {true, answer(2, 300.0f, 1.0f, 1.0f), "- C", "- kPa", "-"},    // a neighbouring cell
        {true, answer(1, 300.0f, 1.0f, 1.0f, 0), "- C", "- kPa", "-"}, // the cell holds no block
        {false, answer(1, 300.0f, 1.0f, 1.0f), "- C", "- kPa", "-"},   // no answer yet
    };
    // The cell was aimed at once, before the loop; the ticks pick up each new answer by
    // themselves.
    for (const Case &c : cases) {
        world_.has_physics = c.has;
        world_.physics = c.answer;
        rapidjson::Document m = tick();
        EXPECT_STREQ(m["temperature"].GetString(), c.temperature) << c.answer.temperature;
        EXPECT_STREQ(m["pressure"].GetString(), c.pressure) << c.answer.pressure;
        EXPECT_STREQ(m["mass"].GetString(), c.mass) << c.answer.mass;
    }

    world_.has_physics = true;
    world_.physics = answer(1, 500.0f, 1.0f, 1.0f);
    world_.physics.burning_block = b("steam");
    world_.physics.wet_block = b("water");
    rapidjson::Document m = tick();
    EXPECT_TRUE(m["burning"].GetBool());
    EXPECT_STREQ(m["burning_name"].GetString(), "steam");
    EXPECT_TRUE(m["wet"].GetBool());
    EXPECT_STREQ(m["wet_name"].GetString(), "water");
    // The block ids are still set, but the answer now belongs to another cell, so burning and wet
    // have to go as well.
    world_.physics.x = 9;
    m = tick();
    EXPECT_FALSE(m["burning"].GetBool());
    EXPECT_STREQ(m["burning_name"].GetString(), "");
    EXPECT_FALSE(m["wet"].GetBool());
}

TEST_F(UiLookat, FacesSpinsAndShapes) {
    const uint16_t sand = b("sand");
    // Picks an id that is not the slab's, so the last case refers to a shape that does not exist.
    const uint8_t unknown_shape = slab_ == 1 ? 2 : 1;
    // The word before the brackets comes from the face that was hit, the letter in them from the
    // cell's own axis. Face 6 is past the six faces and gives "-". The spin counts quarter turns,
    // so 2 is 180 and 3 is 270 degrees, and 0 shows nothing. The slab case has a spin of 2 and
    // still expects no text, so a shaped cell does not show its spin.
    struct Case {
        cell_word_t cell;
        uint8_t face;
        const char *face_text, *spin, *shape;
    } cases[] = {
        {word(sand, 0, 0, 0, cell_axis_spin_pack(CELL_AXIS_X, 0)), 1, "Up (X)", "", "Shapeless"},
        {word(sand, 0, 0, 0, cell_axis_spin_pack(CELL_AXIS_Z, 2)), 3, "South (Z)", "180\xC2\xB0", "Shapeless"},
        {word(sand, 0, 0, 0, cell_axis_spin_pack(CELL_AXIS_Y, 3)), 6, "- (Y)", "270\xC2\xB0", "Shapeless"},
        {word(sand, 0, 0, slab_, cell_axis_spin_pack(CELL_AXIS_Y, 2)), 0, "Down (Y)", "", "Slab"},
        {word(sand, 0, 0, unknown_shape, 0), 5, "East (Y)", "", "?"}, // no shape there
    };
    for (const Case &c : cases) {
        cell(7, 7, 7, c.cell);
        aim(target(7, 7, 7, c.cell, c.face, 3.25f));
        rapidjson::Document m = tick();
        EXPECT_STREQ(m["face"].GetString(), c.face_text);
        EXPECT_STREQ(m["spin"].GetString(), c.spin) << c.face_text;
        EXPECT_STREQ(m["shape"].GetString(), c.shape) << c.face_text;
        // The raw id is passed on even where the shape's name is only "?".
        EXPECT_EQ(m["shape_id"].GetInt(), cell_word_shape(c.cell));
        EXPECT_STREQ(m["distance"].GetString(), "3.2m"); // 3.25 rounds to even
    }
}

TEST_F(UiLookat, PlayersAndDroppedItems) {
    // The name is left zeroed, so the model falls back to the translated word for a player, which
    // is also the tag.
    lookat_player_event_t player{};
    player.distance = 4.0f;
    dispatch("lookat:player", &player, sizeof(player));
    rapidjson::Document m = tick();
    EXPECT_EQ(keys(m), (std::vector<std::string>{"visible", "kind", "name", "tag", "distance"}));
    EXPECT_STREQ(m["name"].GetString(), "Player");
    EXPECT_STREQ(m["tag"].GetString(), "Player");
    EXPECT_STREQ(m["distance"].GetString(), "4.0m");
    // A name that fills its field without a terminator is cut to 63 bytes.
    memset(player.name, 'n', sizeof(player.name));
    dispatch("lookat:player", &player, sizeof(player));
    EXPECT_EQ(std::string(tick()["name"].GetString()), std::string(63, 'n'));

    lookat_item_event_t item{};
    item.id = 5;
    item.item = items_id_get("t:stick");
    ASSERT_NE(item.item, 0);
    item.count = 12;
    item.distance = 1.5f;
    item.x = -4;
    item.y = 6;
    item.z = 8;
    world_.has_physics = true;
    // Starts from a blank answer and then matches the item's position; as with blocks, the
    // temperature counts only when the coordinates agree and a block is reported. 283.15 K is 10.0
    // C.
    world_.physics = packet_block_physics_response_t{};
    world_.physics.x = -4;
    world_.physics.y = 6;
    world_.physics.z = 8;
    world_.physics.has_block = 1;
    world_.physics.temperature = 283.15f;
    dispatch("lookat:item", &item, sizeof(item));
    m = tick();
    // Dropped items carry a temperature but no pressure or mass, although the same kind of answer
    // supplies it.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"visible", "kind", "name", "id", "tag", "icon_item", "count", "x", "y",
                                                 "z", "distance", "temperature"}));
    EXPECT_STREQ(m["name"].GetString(), "stick");
    EXPECT_STREQ(m["id"].GetString(), "t:stick");
    EXPECT_STREQ(m["tag"].GetString(), "Item");
    EXPECT_STREQ(m["icon_item"].GetString(), "t:stick");
    EXPECT_EQ(m["count"].GetUint(), 12u);
    EXPECT_EQ(m["x"].GetInt(), -4);
    EXPECT_STREQ(m["temperature"].GetString(), "10.0 C");

    item.item = 0; // no item there
    dispatch("lookat:item", &item, sizeof(item));
    m = tick();
    EXPECT_STREQ(m["name"].GetString(), "?");
    EXPECT_STREQ(m["id"].GetString(), "");
}

TEST_F(UiLookat, MultiblockTexts) {
    const cell_word_t sand = word(b("sand"), 0, CELL_PHASE_SOLID);
    cell(2, 2, 2, sand);
    aim(target(2, 2, 2, sand));
    // Until the host has an answer the text is empty, but the key is there.
    EXPECT_STREQ(tick()["multiblock"].GetString(), "");
    world_.has_multiblock = true;
    // The aimed cell is at x = 2, so a master at 2 makes it the master and one at 3 makes it a
    // part. The pattern t:furnace/big is looked up as furnace and then big in the language file of
    // t; an id without "/" and without a translation is shown whole.
    struct Case {
        const char *pattern;
        int32_t master_x;
        const char *text;
    } cases[] = {
        {"t:furnace/big", 2, "Master of Big Furnace"},
        {"t:furnace/big", 3, "Part of Big Furnace"},
        {"t:kiln/small", 3, "Part of small"}, // untranslated: the id after its first "/"
        {"t:oven", 2, "Master of t:oven"},
    };
    for (const Case &c : cases) {
        world_.multiblock = client_network_multiblock_t{c.pattern, 0, 0, c.master_x, 2, 2};
        EXPECT_STREQ(tick()["multiblock"].GetString(), c.text) << c.pattern;
    }
}

} // namespace

// The look-at card draws what the server measured only once it has: before the answer, the model holds the texts
// "- C", "- kPa" and "-", and the card leaves that line out instead of showing them. The card is the game's own
// window with its script; its model comes from the test, not from the look-at tracker.
namespace {

// Measures the window's height instead of its text: a line that is drawn makes the self-sizing
// card taller, so a line left out shows up as a smaller height.
class LookatCard : public WindowsFixture {
protected:
    void SetUp() override {
        WindowsFixture::SetUp();
        // A fatal failure inside a helper returns only from that helper; the wrapper makes it end
        // the setup as well.
        ASSERT_NO_FATAL_FAILURE(own_window_without_model("lookat_window"));
    }

    // The card's height once it has settled on a model (an overlay sizes itself to the frame before).
    float height_with(const std::string &json) {
        ui_lua_model_set_json(card_, json.c_str());
        // The first frame lays out the new model and the second takes its size from that layout;
        // measuring after one frame would give the height of the previous model.
        frame();
        frame();
        for (ImGuiWindow *window : GImGui->Windows) {
            // The window is found by the end of its name, which holds the id given by
            // ui_window_open. ImGui keeps windows that are no longer submitted in this list, hence
            // the check for Active.
            if (std::string(window->Name).ends_with("###uiwin_" + std::to_string(card_)) && window->Active) {
                return window->Size.y;
            }
        }
        // A negative height means that the card was not found or not drawn.
        return -1.0f;
    }

    uint64_t card_ = 0;
};

TEST_F(LookatCard, NoPlaceholderIsDrawnBeforeTheMeasuredValuesExist) {
    boot();
    screen_reach(UI_SCREEN_MAIN);
    card_ = ui_window_open("base:ui/lookat_window");
    ASSERT_NE(card_, 0u);
    // The text ends in a comma so that the measured fields can be appended to complete the object.
    // The js delimiter is needed because "Up (Y)" contains a bracket followed by a quote, which
    // would end a plain raw string.
    const std::string block = R"js({"visible":true,"kind":"block","name":"Granite","id":"base:granite","uniform":true,
        "vacuum":"","icon_item":"","comps":[],"multiblock":"","x":1,"y":2,"z":3,"distance":"2.5m","face":"Up (Y)",
        "shape_id":0,"spin":"","shape":"Shapeless","burning":false,"burning_name":"","wet":false,"wet_name":"",)js";
    const float waiting = height_with(block + R"("temperature":"- C","pressure":"- kPa","mass":"-"})");
    const float measured = height_with(block + R"("temperature":"14.0 C","pressure":"101.3 kPa","mass":"2.70 t"})");
    // Without this check a card that was never found would return -1, and any drawn card would
    // pass the comparison below.
    ASSERT_GT(waiting, 0.0f);
    // Half a text line is the margin: more than rounding could cause, and less than the height of
    // the line that has to appear.
    EXPECT_GT(measured, waiting + ImGui::GetTextLineHeight() * 0.5f) << "the placeholder line was drawn";

    // Items have only the temperature to wait for, so a single field is left open here.
    const std::string item = R"({"visible":true,"kind":"item","name":"Coal","id":"base:coal","tag":"Item",
        "icon_item":"","count":3,"x":1,"y":2,"z":3,"distance":"1.0m",)";
    const float item_waiting = height_with(item + R"("temperature":"- C"})");
    const float item_measured = height_with(item + R"("temperature":"21.0 C"})");
    ASSERT_GT(item_waiting, 0.0f);
    EXPECT_GT(item_measured, item_waiting + ImGui::GetTextLineHeight() * 0.5f) << "the placeholder was drawn";
}

} // namespace
