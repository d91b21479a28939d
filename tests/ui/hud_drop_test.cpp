// The HUD's hand slots as drop targets: an item dragged from a slot that drags items (as the item browser's do)
// and let go over a hand fills that hand through the client's inventory request, with a stack of the item; without
// god mode the player is told why nothing happened. The HUD is the game's own window, with its script and its
// attributes; only the client functions it calls are stand-ins that record what they were asked.
#include "windows_fixture.h"

#include "ui/screen.h"

#include <imgui_internal.h>

#include <cstring>
#include <string>

namespace {

class HudDrop : public WindowsFixture {
protected:
    void SetUp() override {
        WindowsFixture::SetUp();
        // The window's model comes from the test here, not from a client session.
        ASSERT_NO_FATAL_FAILURE(own_window_without_model("hud_window"));
        asset_write("base/ui/source.json", R"({"script":"base:ui/source","attributes":{"title":false,"width":120,
            "height":120,"centered":false,"is_moveable":false},"components":[]})");
        asset_write("base/ui/source.lua", R"(return { on_draw = function(win, draw)
            draw.slot({id = "furnace", item = "base:furnace", count = 1, size = 44, drag = "item"})
        end })");
    }

    // The HUD on the world screen with two hands, and the drag source in the top-left corner.
    void open(bool godmode) {
        boot();
        screen_reach(UI_SCREEN_MAIN);
        ui_window_placement_t at{1, 0.0f, 0.0f, 1, 120.0f, 120.0f};
        source_ = ui_window_open_ex("base:ui/source", _ui_window_handle_reserve("base:ui/source"), &at, nullptr);
        hud_ = ui_window_open("base:ui/hud_window");
        ASSERT_NE(source_, 0u);
        ASSERT_NE(hud_, 0u);
        ui_lua_model_set_json(hud_, R"({"connected":true,"hands":[
            {"index":0,"slot":"slot.lefthand","item":"","count":0,"selected":true,"shape":0},
            {"index":1,"slot":"slot.righthand","item":"base:coal","count":3,"selected":false,"shape":0}]})");
        // Each stand-in is its own action: an action's text is kept short.
        const std::string stubs[] = {
            std::string("Client = {godModeActive = function() return ") + (godmode ? "true" : "false") + " end}",
            "Client.inventorySet = function(slot, item, n) win.model.asked = slot .. ' ' .. item .. ' ' .. n end",
            "Items = {get = function(id) return {stackSize = 64} end}",
            "UI = setmetatable({hotbarNotice = function(text) win.model.told = text end}, {__index = UI})",
            "win.model.stubbed = true",
        };
        for (const std::string &stub : stubs) {
            ASSERT_TRUE(ui_lua_action(hud_, stub.c_str(), nullptr));
        }
        ASSERT_EQ(text(hud_, "$.stubbed"), "true");
        frame();
        frame();
    }

    // The ImGui window of a UI window, named by its key when remembered and by its handle otherwise.
    static ImGuiWindow *imgui_window(uint64_t handle, const char *key) {
        for (ImGuiWindow *window : GImGui->Windows) {
            const std::string name = window->Name;
            if (name.ends_with("###uiwin_" + std::to_string(handle)) ||
                name.ends_with(std::string("###uiwin_") + key)) {
                return window;
            }
        }
        return nullptr;
    }

    // Presses on the source slot, drags the pointer in steps to the middle of the right hand and lets go there.
    void drag_to_right_hand() {
        ImGuiWindow *hud = imgui_window(hud_, "base:ui/hud_window");
        ASSERT_NE(hud, nullptr);
        // The two 52-pixel hands are the last row of the HUD, centred; the right one is the second.
        const ImVec2 target(hud->Pos.x + hud->Size.x * 0.5f + 32.0f,
                            hud->Pos.y + hud->Size.y - ImGui::GetStyle().WindowPadding.y - 26.0f);
        ImGuiIO &io = ImGui::GetIO();
        const ImVec2 from(ImGui::GetStyle().WindowPadding.x + 22.0f, ImGui::GetStyle().WindowPadding.y + 22.0f);
        io.MousePos = from;
        frame();
        io.MouseDown[0] = true;
        frame();
        for (int step = 1; step <= 8; ++step) {
            const float t = static_cast<float>(step) / 8.0f;
            io.MousePos = ImVec2(from.x + (target.x - from.x) * t, from.y + (target.y - from.y) * t);
            frame();
        }
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
    }

    uint64_t source_ = 0;
    uint64_t hud_ = 0;
};

TEST_F(HudDrop, AnItemLetGoOverAHandFillsThatHandWithAStackInGodMode) {
    open(true);
    ASSERT_FALSE(HasFatalFailure());
    drag_to_right_hand();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(text(hud_, "$.asked"), "slot.righthand base:furnace 64");
    EXPECT_EQ(text(hud_, "$.told"), "<absent>");
}

TEST_F(HudDrop, WithoutGodModeTheHandStaysAndThePlayerIsToldWhy) {
    open(false);
    ASSERT_FALSE(HasFatalFailure());
    drag_to_right_hand();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(text(hud_, "$.asked"), "<absent>");
    EXPECT_NE(text(hud_, "$.told"), "<absent>");
}

// What the HUD shows above the hands comes and goes from frame to frame (an offer for what the crosshair rests on, the
// hold bar, a notice): the hands stay where they were, inside the window and on the screen, so a drag aimed at a hand
// lands on it.
TEST_F(HudDrop, TheHandsStayInPlaceAndOnScreenWhateverShowsAboveThem) {
    open(false);
    ASSERT_FALSE(HasFatalFailure());
    const char *offer = R"({"actions":{"visible":true,"has_primary":true,"has_use":false,"primary":{"icon":"",
        "name":"Break","cooldown":0,"selected":true},"uses":[],"name":"Break","use_name":"","progress":0}})";
    const char *held = R"({"actions":{"visible":true,"has_primary":true,"has_use":false,"primary":{"icon":"",
        "name":"Break","cooldown":0,"selected":true},"uses":[],"name":"Break","use_name":"","progress":0.5}})";
    const char *nothing = R"({"actions":{"visible":false}})";
    const char *notice = R"({"notice":{"text":"Coal","alpha":1.0}})";
    const char *states[] = {nothing, offer, held, notice, nothing, held, nothing};
    float bottom = -1.0f;
    for (const char *state : states) {
        SCOPED_TRACE(state);
        ui_lua_model_set_json(hud_, state);
        frame();
        ImGuiWindow *hud = imgui_window(hud_, "base:ui/hud_window");
        ASSERT_NE(hud, nullptr);
        // The hands are the HUD's last row: the bottom of what it drew.
        const float hands = hud->DC.CursorMaxPos.y;
        if (bottom < 0.0f) {
            bottom = hands;
        }
        EXPECT_EQ(hands, bottom) << "the hands moved";
        EXPECT_LE(hands, hud->Pos.y + hud->Size.y) << "the hands are cut off by the window's edge";
        EXPECT_LE(hud->Pos.y + hud->Size.y, ImGui::GetMainViewport()->Size.y) << "the window runs off the screen";
    }
}

// The chest window and the HUD together, both as the game ships them (the chest's from the content plug-in): a hand
// dragged onto a chest slot asks the open block entity to put that hand's stack into the slot, and a chest slot
// dragged onto a hand asks it to take the slot's stack into that hand. The block entity's methods are stand-ins
// that record what they were asked; the stacks moving on a real server are the client tests' part.
class ChestDrags : public HudDrop {
protected:
    void SetUp() override {
        WindowsFixture::SetUp();
        ASSERT_NO_FATAL_FAILURE(own_window_without_model("hud_window"));
        std::string chest = test_read_text(test_source_path("plugins/vanilla/assets/base/ui/container.json"));
        const size_t at = chest.find("\"model\": \"block_entity\",");
        ASSERT_NE(at, std::string::npos);
        chest.erase(at, strlen("\"model\": \"block_entity\","));
        asset_write("base/ui/container.json", chest);
        asset_write("base/ui/container.lua",
                    test_read_text(test_source_path("plugins/vanilla/assets/base/ui/container.lua")));
        boot();
        screen_reach(UI_SCREEN_MAIN);
        ui_window_placement_t at_corner{1, 0.0f, 0.0f, 0, 0.0f, 0.0f};
        chest_ =
            ui_window_open_ex("base:ui/container", _ui_window_handle_reserve("base:ui/container"), &at_corner, nullptr);
        hud_ = ui_window_open("base:ui/hud_window");
        ASSERT_NE(chest_, 0u);
        ASSERT_NE(hud_, 0u);
        ui_lua_model_set_json(chest_, R"({"name":"Chest","slots":[{"item":"base:coal","count":7},{},{}]})");
        ui_lua_model_set_json(hud_, R"({"connected":true,"hands":[
            {"index":0,"slot":"slot.lefthand","item":"base:oak_log","count":12,"selected":true,"shape":0},
            {"index":1,"slot":"slot.righthand","item":"","count":0,"selected":false,"shape":0}]})");
        for (uint64_t window : {chest_, hud_}) {
            ASSERT_TRUE(ui_lua_action(window,
                                      "win.entity = {take = function(self, slot, hand) win.model.asked = 'take ' .. "
                                      "slot .. ' ' .. tostring(hand) end, put = function(self, slot, hand) "
                                      "win.model.asked = 'put ' .. slot .. ' ' .. tostring(hand) end}",
                                      nullptr));
        }
        frame();
        frame();
    }

    // The middle of the chest's slot `index` (0-based; the first row of its grid) and of a hand.
    ImVec2 chest_slot(int index) {
        ImGuiWindow *chest = imgui_window(chest_, "base:ui/container");
        EXPECT_NE(chest, nullptr);
        if (!chest) {
            return ImVec2(0, 0);
        }
        return ImVec2(chest->DC.CursorStartPos.x +
                          static_cast<float>(index) * (44.0f + ImGui::GetStyle().ItemSpacing.x) + 22.0f,
                      chest->DC.CursorStartPos.y + 22.0f);
    }
    ImVec2 hand(int index) {
        ImGuiWindow *hud = imgui_window(hud_, "base:ui/hud_window");
        EXPECT_NE(hud, nullptr);
        if (!hud) {
            return ImVec2(0, 0);
        }
        return ImVec2(hud->Pos.x + hud->Size.x * 0.5f + (index == 0 ? -32.0f : 32.0f),
                      hud->Pos.y + hud->Size.y - ImGui::GetStyle().WindowPadding.y - 26.0f);
    }

    void drag(ImVec2 from, ImVec2 to) {
        ImGuiIO &io = ImGui::GetIO();
        io.MousePos = from;
        frame();
        io.MouseDown[0] = true;
        frame();
        for (int step = 1; step <= 8; ++step) {
            const float t = static_cast<float>(step) / 8.0f;
            io.MousePos = ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
            frame();
        }
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
        io.MousePos = ImVec2(-1.0f, -1.0f);
        frame();
    }

    uint64_t chest_ = 0;
};

// A chest slot dropped on a hand that holds another item, or a full stack of the slot's item, would move nothing (the
// server refuses the take): the hand does not ask for it and the player is told why; a hand that holds some of the
// same item asks as an empty one does.
TEST_F(ChestDrags, ASlotDroppedOnAHandThatCannotTakeItAsksNothingAndTellsWhy) {
    for (const char *stub : {"Items = {get = function(id) return {stackSize = 64} end}",
                             "UI = setmetatable({hotbarNotice = function(text) win.model.told = text end}, "
                             "{__index = UI})"}) {
        ASSERT_TRUE(ui_lua_action(hud_, stub, nullptr));
    }
    struct drop_case_t {
        const char *left;      // the left hand's item and count, as the HUD's model holds them
        const char *asked;     // what the hand asks of the chest
        const char *told_from; // the start of what the player is told, "" for nothing
    };
    const drop_case_t cases[] = {
        {R"("item":"base:oak_log","count":12)", "<absent>", "base:items.hand_holds_other"},
        {R"("item":"base:coal","count":64)", "<absent>", "base:items.hand_full"},
        {R"("item":"base:coal","count":3)", "take 0 0", ""},
    };
    for (const drop_case_t &c : cases) {
        SCOPED_TRACE(c.left);
        ui_lua_model_set_json(hud_, (std::string(R"({"told":null,"asked":null,"hands":[{"index":0,"slot":)"
                                                 R"("slot.lefthand",)") +
                                     c.left +
                                     R"(,"selected":true,"shape":0},{"index":1,"slot":"slot.righthand",)"
                                     R"("item":"","count":0,"selected":false,"shape":0}]})")
                                        .c_str());
        frame();
        drag(chest_slot(0), hand(0));
        EXPECT_EQ(text(hud_, "$.asked"), c.asked);
        const std::string told = text(hud_, "$.told");
        if (c.told_from[0]) {
            EXPECT_EQ(told.rfind(c.told_from, 0), 0u) << told;
        } else {
            EXPECT_EQ(told, "<absent>");
        }
    }
}

TEST_F(ChestDrags, AHandDroppedOnASlotIsPutInAndASlotDroppedOnAHandIsTaken) {
    drag(hand(0), chest_slot(1));
    EXPECT_EQ(text(chest_, "$.asked"), "put 1 0") << "the left hand onto the second slot";
    EXPECT_EQ(text(hud_, "$.asked"), "<absent>");
    drag(chest_slot(0), hand(1));
    EXPECT_EQ(text(hud_, "$.asked"), "take 0 1") << "the first slot onto the right hand";
}

} // namespace
