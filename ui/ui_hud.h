// HUD source: the model behind every window whose definition names the model `client`.
//
// Once per frame per open window the tick gathers what the player sees around the world view into one JSON
// object and merges it into the window's model: the menu and pointer flags, god mode and operator rights, what
// the two hands hold with the placements that pays for, the hotbar notice and the use actions offered for what
// the crosshair rests on. Keys, in this order: menu_mode, menu_overlay, captured, godmode, godmode_button,
// operator, tools, singleplayer_available, updater_available, connected, selected_hand, hands (two objects:
// index, slot, item, count, placements, unaffordable, shape, selected), notice {text, alpha} and actions
// (visible, has_primary, has_use, primary, uses, name, use_name, progress; only visible when nothing is offered).
//
// Placements. A hand holding an item that places a block pays block_edit_place_cost units of it per placement
// in the hand's build shape: placements = count / cost, and the hand is unaffordable when the two hands together
// hold fewer units of that item than one placement costs (never in god mode). Items that place no block cost 1.
//
// The hotbar notice is a short text that fades out: fully shown for 1500 ms, fading linearly to 0 until 2000 ms,
// then cleared by the first tick that sees it expired. ui_hotbar_notice_set sets it from outside; the tick sets
// it to the display name of the newly held item when the selected hand changes while in the world (never for
// the first hand seen after entering the world) and clears it when the new hand is empty.
//
// The host. What lies above this module or in modules that come later (the UI core's screen and menu flags, the
// renderer's hands, build shapes, mouse capture and use view, the shell's operator rights, local server and
// updater) reaches it through ui_hud_host_t, installed once by the integration. A null slot answers neutrally:
// screen -1 (not in the world), flags false, hand 0, shape 0, no use view, updater state 0. The model push, the
// session, god mode, the inventory and the clock default to the window runtime, the client network session and
// the monotonic clock; tests replace them through the same table.
//
// Threads: everything here runs on the main thread (the tick in the window manager's render, the notice setter in
// the UI core's mailbox drain). Other threads reach the notice by posting UI_MSG_HOTBAR_NOTICE.
#pragma once

#include <cstddef>
#include <cstdint>

struct packet_inventory_set_t;

// Entries of a use view.
constexpr uint32_t UI_HUD_USE_ENTRIES_MAX = 8;
// An index of the use view that names no entry.
constexpr uint8_t UI_HUD_USE_NONE = 255;
// Inventory slots read per tick.
constexpr uint32_t UI_HUD_INVENTORY_MAX = 32;
// Bytes of the notice text, with the NUL.
constexpr size_t UI_HUD_NOTICE_SIZE = 128;
// Notice timing (ms since it was set): shown fully, then fading until gone.
constexpr uint64_t UI_HUD_NOTICE_HOLD_MS = 1500;
constexpr uint64_t UI_HUD_NOTICE_END_MS = 2000;

// One entry of the renderer's use view, as much of it as the HUD reads (the integration converts the renderer's
// record). Texts are borrowed for the tick.
struct ui_hud_use_entry_t {
    uint8_t channel;      // 0 the primary button, 1 the use button
    const char *icon;     // icon key, or null
    const char *name_key; // locale key of the entry's name, or null
    float cooldown;       // fraction of the cooldown still to run
};

// The use actions offered for the current target.
struct ui_hud_use_view_t {
    ui_hud_use_entry_t entries[UI_HUD_USE_ENTRIES_MAX];
    uint8_t count;
    uint8_t primary;  // UI_HUD_USE_NONE for none
    uint8_t selected; // UI_HUD_USE_NONE for none
    uint8_t holding;  // UI_HUD_USE_NONE for none
    float progress;   // hold progress 0..1
};

// A HUD window's source. It holds no state: the model is rebuilt from the live state on every tick.
struct ui_client_source_t {
    uint32_t unused;
};

// What the integration provides. Every slot may be null (see above for what a null slot answers).
struct ui_hud_host_t {
    // Shallow merge of a JSON object into the window's model; null: ui_lua_model_set_json.
    void (*model_set_json)(uint64_t window, const char *json);
    // The UI core: the shown screen kind (3 is the world), menu mode and the pause overlay.
    int32_t (*screen_kind)(void);
    bool (*menu_mode)(void);
    bool (*menu_overlay)(void);
    // The renderer: mouse capture, the selected hand (0 left, 1 right), a hand's build shape and the use view
    // (false when it has none).
    bool (*mouse_captured)(void);
    uint8_t (*selected_hand)(void);
    uint8_t (*build_shape_hand)(uint8_t hand);
    bool (*use_view_get)(ui_hud_use_view_t *out);
    // The shell: operator rights (client_commands_operator), the local server program (launcher_server_available)
    // and the updater state (updater_state_get; 0 = disabled).
    bool (*operator_get)(void);
    bool (*singleplayer_available)(void);
    uint32_t (*updater_state)(void);
    // The network session; null slots read the client network session.
    bool (*session_exists)(void);
    bool (*godmode)(void);
    uint32_t (*inventory_get)(packet_inventory_set_t *out, uint32_t capacity);
    // Monotonic milliseconds; null: the system clock.
    uint64_t (*now_ms)(void);
};

// Installs a copy of the table (null clears it). Main thread, while no HUD window ticks.
void ui_hud_host_set(const ui_hud_host_t *host);
// The table set last (zeroed when none was), so a later layer can add its slots to what the UI filled.
const ui_hud_host_t *ui_hud_host_get(void);

// Makes the record of a window's source (the handle is not used); null when out of memory.
ui_client_source_t *ui_client_source_create(uint64_t window);
// Null is ignored.
void ui_client_source_destroy(ui_client_source_t *source);
// Builds the `client` model and merges it into the window's model. Nothing for a null source.
void ui_client_source_tick(ui_client_source_t *source, uint64_t window);

// Sets the hotbar notice (at most 127 bytes kept, never cut inside a character) stamped with the current time;
// null or "" clears it.
void ui_hotbar_notice_set(const char *text);
