// HUD source: the `client` model outside and inside the world, placements and unaffordable hands over a small
// content set, the hotbar notice on a fake clock, and the use actions.
#include "content/shapes.h"
#include "net/packet.h"
#include "ui/ui_hud.h"
#include "ui_screen_models_fixture.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Ticks the HUD source against a fake host and checks the JSON model that each tick pushes. A test
// edits the fields of fake_, ticks, and reads the parsed document; the host callbacks reach the
// same object through g_fake, so a change is visible at the next tick. The module also keeps state
// between ticks, namely the notice and the hand seen last, so the order of ticks matters within a
// test and TearDown has to clear that state. The window id below is passed to the source and
// checked again on each push.
constexpr uint64_t W = 11;

// The state the fake host answers with.
struct FakeHud {
    std::vector<std::string> pushes;
    // 3 stands for the world and 2 for a screen outside it throughout these tests.
    int32_t screen = 3;
    bool menu_mode = false;
    bool overlay = false;
    bool captured = false;
    uint8_t hand = 0;
    uint8_t shapes[2] = {0, 0};
    bool has_view = false;
    ui_hud_use_view_t view{};
    bool op = false;
    bool singleplayer = false;
    uint32_t updater = 0;
    bool session = true;
    bool godmode = false;
    std::vector<packet_inventory_set_t> inventory;
    uint64_t now = 1000;
};

// The host callbacks are plain function pointers, so their lambdas cannot capture the fixture;
// this pointer is how they find its state. It must be set before the first tick and stay set until
// the last one.
FakeHud *g_fake = nullptr;

class UiHud : public ScreenModelsFixture {
protected:
    // Content files are written before content_start, because the shape id looked up afterwards
    // comes from that load. The host is installed before the source is created.
    void SetUp() override {
        ScreenModelsFixture::SetUp();
        write("t/blocks/stone.json", "{}");
        write("t/items/stick.json", "{}");
        write("t/shapes/quarter.json", R"({"volume": 0.25})");
        content_start();
        quarter_ = shapes_id_get("t:shapes/quarter");
        // Shape id 0 means no shape in these tests, so a failed lookup would quietly turn the
        // placement cases into cases without a shape. The next check pins the price they are
        // worked out from: a volume of 0.25 is 4 units.
        ASSERT_NE(quarter_, 0);
        ASSERT_EQ(shapes_units(quarter_), 4u);

        g_fake = &fake_;
        ui_hud_host_t host{};
        host.model_set_json = [](uint64_t window, const char *json) {
            EXPECT_EQ(window, W);
            g_fake->pushes.emplace_back(json);
        };
        host.screen_kind = [] { return g_fake->screen; };
        host.menu_mode = [] { return g_fake->menu_mode; };
        host.menu_overlay = [] { return g_fake->overlay; };
        host.mouse_captured = [] { return g_fake->captured; };
        host.selected_hand = [] { return g_fake->hand; };
        // The mask keeps the index inside the two-element array whatever hand number is asked for.
        host.build_shape_hand = [](uint8_t hand) { return g_fake->shapes[hand & 1]; };
        // The view is copied out even when the answer is false, so the source has to go by the
        // return value and not by the contents.
        host.use_view_get = [](ui_hud_use_view_t *out) {
            *out = g_fake->view;
            return g_fake->has_view;
        };
        host.operator_get = [] { return g_fake->op; };
        host.singleplayer_available = [] { return g_fake->singleplayer; };
        host.updater_state = [] { return g_fake->updater; };
        host.session_exists = [] { return g_fake->session; };
        host.godmode = [] { return g_fake->godmode; };
        // Copies at most capacity slots and returns the number written, not the number held, so
        // the caller may read exactly that many entries.
        host.inventory_get = [](packet_inventory_set_t *out, uint32_t capacity) {
            uint32_t n = 0;
            for (const packet_inventory_set_t &slot : g_fake->inventory) {
                if (n < capacity) {
                    out[n++] = slot;
                }
            }
            return n;
        };
        host.now_ms = [] { return g_fake->now; };
        ui_hud_host_set(&host);
        source_ = ui_client_source_create(W);
        ASSERT_NE(source_, nullptr);
    }

    // The order matters: the last tick still calls the host, so the host and g_fake are cleared
    // only after it and after the source is destroyed. The notice is cleared too, since it is set
    // through a free function and not through the source.
    void TearDown() override {
        // A tick outside the world resets the module's previous-hand memory for the next test.
        fake_.session = false;
        ui_client_source_tick(source_, W);
        ui_client_source_destroy(source_);
        ui_hotbar_notice_set(nullptr);
        ui_hud_host_set(nullptr);
        g_fake = nullptr;
        ScreenModelsFixture::TearDown();
    }

    static packet_inventory_set_t slot(const char *name, const char *item, uint32_t count) {
        // Zero-initialising the packet and copying one byte less than each field leaves a
        // terminator in place, even for a name that is too long.
        packet_inventory_set_t s{};
        strncpy(s.slot, name, sizeof(s.slot) - 1);
        strncpy(s.item, item, sizeof(s.item) - 1);
        s.count = count;
        return s;
    }

    // One tick; the model it pushed.
    rapidjson::Document tick() {
        // Each tick must push exactly one model. The check does not stop the test, so the empty
        // case is handled below to avoid calling back() on an empty vector.
        const size_t before = fake_.pushes.size();
        ui_client_source_tick(source_, W);
        EXPECT_EQ(fake_.pushes.size(), before + 1);
        return parse(fake_.pushes.empty() ? "{}" : fake_.pushes.back());
    }

    static std::string notice_text(const rapidjson::Document &m) { return m["notice"]["text"].GetString(); }
    static double notice_alpha(const rapidjson::Document &m) { return m["notice"]["alpha"].GetDouble(); }

    FakeHud fake_;
    ui_client_source_t *source_ = nullptr;
    uint8_t quarter_ = 0;
};

TEST_F(UiHud, OutsideTheWorldEveryKeyIsThereWithEmptyHandsAndNoActions) {
    fake_.screen = 2;
    // The inventory, the use view and the operator flag are all filled in, so the empty hands and
    // the missing actions below come from the screen and not from a lack of data.
    fake_.inventory = {slot("slot.lefthand", "t:stone", 5)};
    fake_.has_view = true;
    fake_.view.count = 1;
    fake_.op = true;
    fake_.overlay = true;
    fake_.updater = 2;
    fake_.singleplayer = true;
    rapidjson::Document m = tick();
    // The whole key list is compared, so a key that is added, dropped or renamed in the model
    // fails here.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"menu_mode", "menu_overlay", "captured", "godmode", "godmode_button",
                                                 "operator", "tools", "singleplayer_available", "updater_available",
                                                 "connected", "selected_hand", "hands", "notice", "actions"}));
    EXPECT_FALSE(m["connected"].GetBool());
    EXPECT_TRUE(m["tools"].GetBool()); // operator with the overlay shown
    EXPECT_TRUE(m["updater_available"].GetBool());
    EXPECT_TRUE(m["singleplayer_available"].GetBool());
    ASSERT_EQ(m["hands"].Size(), 2u);
    for (rapidjson::SizeType h = 0; h < 2; ++h) {
        const rapidjson::Value &hand = m["hands"][h];
        EXPECT_EQ(keys(hand), (std::vector<std::string>{"index", "slot", "item", "count", "placements", "unaffordable",
                                                        "shape", "selected"}));
        EXPECT_EQ(hand["index"].GetInt(), static_cast<int>(h));
        EXPECT_STREQ(hand["slot"].GetString(), h == 0 ? "slot.lefthand" : "slot.righthand");
        EXPECT_STREQ(hand["item"].GetString(), "");
        EXPECT_EQ(hand["count"].GetUint(), 0u);
    }
    EXPECT_EQ(keys(m["actions"]), std::vector<std::string>{"visible"});
    EXPECT_FALSE(m["actions"]["visible"].GetBool());

    // Without a network session god mode reads false even when the last answer said otherwise.
    fake_.screen = 3;
    fake_.session = false;
    fake_.godmode = true;
    m = tick();
    EXPECT_FALSE(m["godmode"].GetBool());
    EXPECT_STREQ(m["godmode_button"].GetString(), "button");
    fake_.session = true;
    // Only the session came back, yet god mode reads true again: the missing session hides the
    // host's answer and does not reset it.
    m = tick();
    EXPECT_TRUE(m["godmode"].GetBool());
    EXPECT_STREQ(m["godmode_button"].GetString(), "button_active");
}

TEST_F(UiHud, PlacementsAndUnaffordableHands) {
    // With the quarter shape a block costs 4 units, so 10 units give 10 / 4 = 2 placements and 3
    // give none. Placements count each hand alone, while affordability pools both hands: 3 + 2 = 5
    // covers the price of 4, so the left hand shows 0 placements and is still affordable. The
    // right hand there has no shape and pays 1 per placement, hence 2. For the repeated slot, 9 /
    // 4 = 2 shows that the later entry is used, as the first alone would give 0.
    struct Case {
        const char *what;
        std::vector<packet_inventory_set_t> inventory;
        // Build shape per hand, 0 for none. The stick case sets one on purpose: the item places no
        // block, so the shape does not change its price and 5 sticks count as 5.
        uint8_t left_shape, right_shape;
        bool godmode;
        uint32_t placements[2];
        // A hand without an item is not unaffordable, but a hand that names an item with a count
        // of 0 is.
        bool unaffordable[2];
    } cases[] = {
        {"10 units at 4 per placement",
         {slot("slot.lefthand", "t:stone", 10)},
         quarter_,
         0,
         false,
         {2, 0},
         {false, false}},
        {"3 units at 4, none elsewhere",
         {slot("slot.lefthand", "t:stone", 3)},
         quarter_,
         0,
         false,
         {0, 0},
         {true, false}},
        {"3 here and 2 in the other hand",
         {slot("slot.lefthand", "t:stone", 3), slot("slot.righthand", "t:stone", 2)},
         quarter_,
         0,
         false,
         {0, 2},
         {false, false}},
        {"god mode pays nothing", {slot("slot.lefthand", "t:stone", 3)}, quarter_, 0, true, {0, 0}, {false, false}},
        {"an item that places no block",
         {slot("slot.righthand", "t:stick", 5)},
         0,
         quarter_,
         false,
         {0, 5},
         {false, false}},
        {"none of an item that places no block",
         {slot("slot.righthand", "t:stick", 0)},
         0,
         0,
         false,
         {0, 0},
         {false, true}},
        {"an unknown item costs 1",
         {slot("slot.lefthand", "t:nothing", 2)},
         quarter_,
         0,
         false,
         {2, 0},
         {false, false}},
        {"a later slot of the same name wins",
         {slot("slot.lefthand", "t:stone", 1), slot("slot.lefthand", "t:stone", 9)},
         quarter_,
         0,
         false,
         {2, 0},
         {false, false}},
    };
    // Each case assigns all the inputs it depends on, so nothing carries over from the case
    // before.
    for (const Case &c : cases) {
        fake_.inventory = c.inventory;
        fake_.shapes[0] = c.left_shape;
        fake_.shapes[1] = c.right_shape;
        fake_.godmode = c.godmode;
        rapidjson::Document m = tick();
        for (rapidjson::SizeType h = 0; h < 2; ++h) {
            const rapidjson::Value &hand = m["hands"][h];
            EXPECT_EQ(hand["placements"].GetUint(), c.placements[h]) << c.what << " hand " << h;
            EXPECT_EQ(hand["unaffordable"].GetBool(), c.unaffordable[h]) << c.what << " hand " << h;
            EXPECT_EQ(hand["shape"].GetInt(), h == 0 ? c.left_shape : c.right_shape) << c.what;
        }
    }
}

TEST_F(UiHud, SwitchingHandsShowsTheNewItemAndFadesIt) {
    // One hand is empty and the other holds a block, so the same setup covers a switch that raises
    // a notice and a switch that clears one.
    fake_.inventory = {slot("slot.lefthand", "", 0), slot("slot.righthand", "t:stone", 7)};
    fake_.hand = 0;
    rapidjson::Document m = tick(); // the first hand seen raises nothing
    EXPECT_EQ(notice_text(m), "");
    EXPECT_EQ(notice_alpha(m), 0.0);

    fake_.hand = 1;
    m = tick();
    EXPECT_TRUE(m["hands"][1]["selected"].GetBool());
    EXPECT_EQ(notice_text(m), "stone");
    const std::string shown = notice_text(m);
    // A notice lasts 2000 ms: full strength up to 1500, then a linear fade over the last 500. At
    // 1750 there are 250 of 500 ms left, so alpha is 0.5; at 1999 it is 1 / 500 = 0.002; at 2000
    // the text goes as well.
    struct Step {
        uint64_t elapsed;
        std::string text;
        double alpha;
    } steps[] = {{0, shown, 1.0}, {1500, shown, 1.0}, {1750, shown, 0.5}, {1999, shown, 0.002}, {2000, "", 0.0}};
    for (const Step &s : steps) {
        // The 1000 is the fake clock's starting value, which it still had when the switch raised
        // the notice, so elapsed counts from that moment.
        fake_.now = 1000 + s.elapsed;
        m = tick();
        EXPECT_EQ(notice_text(m), s.text) << s.elapsed;
        EXPECT_NEAR(notice_alpha(m), s.alpha, 1e-6) << s.elapsed;
    }

    // Switching to an empty hand clears a notice at once.
    fake_.now = 5000;
    ui_hotbar_notice_set("Something");
    m = tick();
    EXPECT_EQ(notice_text(m), "Something");
    fake_.hand = 0;
    m = tick();
    EXPECT_EQ(notice_text(m), "");

    // Leaving the world forgets the hand: coming back with another hand selected raises nothing.
    fake_.screen = 2;
    // The model is not needed here, but the tick is: the source learns that the world was left
    // only by being ticked on the other screen.
    tick();
    fake_.hand = 1;
    fake_.screen = 3;
    m = tick();
    EXPECT_EQ(notice_text(m), "");
}

TEST_F(UiHud, NoticeSetterKeepsWholeCharactersAndClears) {
    const std::string ascii(200, 'a');
    // 126 bytes and a two-byte character that would be cut at byte 127.
    const std::string accented = std::string(126, 'b') + "\xC3\xA9" + "tail";
    struct Case {
        const char *text;
        std::string expected;
    } cases[] = {
        {ascii.c_str(), std::string(127, 'a')},
        {accented.c_str(), std::string(126, 'b')},
        {"", ""},
        {nullptr, ""},
    };
    for (const Case &c : cases) {
        // Setting a text first gives the empty and null cases something to clear; without it they
        // would pass even if the setter ignored them.
        ui_hotbar_notice_set("previous");
        ui_hotbar_notice_set(c.text);
        rapidjson::Document m = tick();
        EXPECT_EQ(notice_text(m), c.expected);
        EXPECT_EQ(notice_alpha(m), c.expected.empty() ? 0.0 : 1.0);
    }
}

TEST_F(UiHud, UseActions) {
    ui_hud_use_view_t &v = fake_.view;
    // Entry 1 is the primary and the other two become the uses list, so uses[0] is entry 0 and
    // uses[1] is entry 2. The selected index counts entries and not uses: 2 marks uses[1].
    v.entries[0] = {1, "icon_a", "k.use_a", 0.25f};
    v.entries[1] = {0, nullptr, "k.primary", 0.0f};
    v.entries[2] = {1, "icon_c", nullptr, 0.0f};
    v.count = 3;
    v.primary = 1;
    v.selected = 2;
    v.holding = UI_HUD_USE_NONE;
    v.progress = 0.5f;
    fake_.has_view = true;

    rapidjson::Document m = tick();
    // This reference points into m, so it is read only before the next tick assigns a new document
    // to m.
    const rapidjson::Value &a = m["actions"];
    EXPECT_EQ(keys(a), (std::vector<std::string>{"visible", "has_primary", "has_use", "primary", "uses", "name",
                                                 "use_name", "progress"}));
    EXPECT_TRUE(a["visible"].GetBool());
    EXPECT_FALSE(a["primary"]["selected"].GetBool()); // a use is selected and nothing is held
    ASSERT_EQ(a["uses"].Size(), 2u);
    EXPECT_STREQ(a["uses"][0]["icon"].GetString(), "icon_a");
    EXPECT_STREQ(a["uses"][0]["name"].GetString(), "k.use_a"); // untranslated keys show as themselves
    EXPECT_DOUBLE_EQ(a["uses"][0]["cooldown"].GetDouble(), 0.25);
    EXPECT_FALSE(a["uses"][0]["selected"].GetBool());
    EXPECT_TRUE(a["uses"][1]["selected"].GetBool());
    EXPECT_STREQ(a["uses"][1]["name"].GetString(), ""); // no name key
    EXPECT_STREQ(a["name"].GetString(), "");            // the selected entry has no name key
    EXPECT_STREQ(a["use_name"].GetString(), "");
    EXPECT_DOUBLE_EQ(a["progress"].GetDouble(), 0.5);

    // Nothing held or selected: the name is the primary's and the primary is the selected one.
    v.selected = UI_HUD_USE_NONE;
    m = tick();
    EXPECT_TRUE(m["actions"]["primary"]["selected"].GetBool());
    EXPECT_STREQ(m["actions"]["name"].GetString(), "k.primary");
    EXPECT_FALSE(m["actions"]["has_use"].GetBool());

    // Holding entry 0 names it.
    v.holding = 0;
    v.selected = 0;
    m = tick();
    EXPECT_STREQ(m["actions"]["name"].GetString(), "k.use_a");
    EXPECT_STREQ(m["actions"]["use_name"].GetString(), "k.use_a");

    // Indices past the entries name nothing rather than reading beyond them.
    v.primary = 7;
    v.selected = 5;
    v.holding = 4;
    m = tick();
    EXPECT_FALSE(m["actions"]["has_primary"].GetBool());
    EXPECT_FALSE(m["actions"].HasMember("primary"));
    EXPECT_STREQ(m["actions"]["name"].GetString(), "");

    // In menu mode, or without entries, only visible: false.
    fake_.menu_mode = true;
    m = tick();
    EXPECT_EQ(keys(m["actions"]), std::vector<std::string>{"visible"});
    fake_.menu_mode = false;
    // has_view is still true here, so it is the count of 0 alone that hides the actions.
    v.count = 0;
    m = tick();
    EXPECT_FALSE(m["actions"]["visible"].GetBool());
}

} // namespace
