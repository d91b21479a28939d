// HUD source: the `client` model, rebuilt every frame from the live state, and the hotbar notice.
#include "ui/ui_hud.h"

#include "console/assets.h"
#include "console/locale.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/time.h"
#include "engine/reclaim.h"
#include "net/client.h"
#include "ui/ui_lua.h"
#include "ui/window.h"
#include "world/block_edit.h"

#include "rapidjson/writer.h"

#include <cstring>

namespace {

using _writer_t = rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;

// The screen_kind value that, together with a session, counts as being in the world.
constexpr int32_t _SCREEN_MAIN = 3;
// Lies outside the hand indices 0 and 1, so the first tick in the world differs from it and
// records the hand without announcing it.
constexpr uint8_t _HAND_NONE = 255;
// Indexed by hand: 0 is left, 1 is right. The same index picks the build shape and is written to
// the model, so the order matters.
const char *const _SLOT_NAMES[2] = {"slot.lefthand", "slot.righthand"};

// Each callback may be null. Some then fall back to the network client or the system clock, the
// others to a fixed value such as false or 0.
ui_hud_host_t g_host;

// The notice and the hand seen on the previous tick in the world (main thread only).
char g_notice[UI_HUD_NOTICE_SIZE];
// Start time of the notice, meaningful only while g_notice is not empty. It is taken from _now_ms,
// the clock that later measures its age.
uint64_t g_notice_ms;
uint8_t g_notice_prev_hand = _HAND_NONE;

uint64_t _now_ms(void) {
    return g_host.now_ms ? g_host.now_ms() : time_monotonic_ms_get();
}

bool _flag(bool (*fn)(void)) {
    return fn ? fn() : false;
}

bool _session_exists(void) {
    return g_host.session_exists ? g_host.session_exists() : client_network_get() != nullptr;
}

bool _godmode(void) {
    return g_host.godmode ? g_host.godmode() : client_network_godmode_get(client_network_get());
}

uint32_t _inventory_get(packet_inventory_set_t *out, uint32_t capacity) {
    if (g_host.inventory_get) {
        return g_host.inventory_get(out, capacity);
    }
    return client_network_inventory_get(client_network_get(), out, capacity);
}

// Copies text into out (capacity bytes) without cutting a UTF-8 sequence in two.
void _copy_utf8(char *out, size_t capacity, const char *text) {
    // Needs a capacity of at least 1, for the terminator. When the text is too long, text[length]
    // is the first byte dropped: with capacity 5, "aéé" (5 bytes) starts at length 4, finds a
    // continuation byte there, steps back to 3 and copies "aé".
    size_t length = strlen(text);
    if (length >= capacity) {
        length = capacity - 1;
        // Step back over continuation bytes so that the last character kept is whole.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    memcpy(out, text, length);
    out[length] = '\0';
}

void _notice_set(const char *text, uint64_t now) {
    // Null or empty text removes the notice at once, without a fade; other text replaces the
    // current one and restarts its time.
    if (!text || !text[0]) {
        g_notice[0] = '\0';
        return;
    }
    _copy_utf8(g_notice, sizeof(g_notice), text);
    g_notice_ms = now;
}

void _string(_writer_t &w, const char *text) {
    // Null is written as an empty string, so callers can pass optional fields unchecked.
    const char *s = text ? text : "";
    w.String(s, static_cast<rapidjson::SizeType>(strlen(s)));
}

// A translated text under the key; a lookup that yields nothing leaves the key out.
void _locale_member(_writer_t &w, const char *name, const char *key) {
    // A null key still writes the member, as an empty string; only a failed lookup omits it.
    // Readers of the model must therefore cope with both an empty and an absent name.
    if (!key) {
        w.Key(name);
        _string(w, "");
        return;
    }
    const char *text = locale_get(key);
    if (text) {
        w.Key(name);
        _string(w, text);
    }
}

// One hand's slot (null when missing) and what it pays for.
struct _hand_t {
    const packet_inventory_set_t *slot;
    uint32_t count;
    uint32_t placements;
    uint32_t cost;
    bool unaffordable;
};

// Units of one placement of the item in the shape: the place cost of the block the item places, else 1.
uint32_t _place_cost(const char *item_id, uint8_t shape) {
    // The definitions are used through pointers, so the caller must hold the read section that the
    // tick opens around _hands_build.
    const item_def_t *item = items_def_get(item_id);
    if (!item || !item->block) {
        return 1;
    }
    // Block id 0 means the name is not known, and the cost is then 1 as for an item that places
    // nothing.
    const uint16_t block = blocks_id_get(item->block);
    const block_def_t *def = block ? blocks_def_by_id(block) : nullptr;
    if (!def) {
        return 1;
    }
    return block_edit_place_cost(def, shape);
}

const char *_slot_item(const packet_inventory_set_t *slot) {
    return slot ? slot->item : "";
}

// Finds the two hand slots, writes the "hands" array, then raises the notice if the selection
// changed. Both hands are written even when not connected or empty, so the array has two elements
// in hand order. selected_hand must be 0 or 1.
void _hands_build(_writer_t &w, bool connected, bool godmode, uint8_t selected_hand) {
    packet_inventory_set_t slots[UI_HUD_INVENTORY_MAX];
    const packet_inventory_set_t *found[2] = {nullptr, nullptr};
    if (connected) {
        uint32_t count = _inventory_get(slots, UI_HUD_INVENTORY_MAX);
        // The source may report more slots than fit; the clamp keeps the loop inside the array.
        if (count > UI_HUD_INVENTORY_MAX) {
            count = UI_HUD_INVENTORY_MAX;
        }
        for (uint32_t i = 0; i < count; ++i) {
            // Terminates both strings before strcmp and strlen run over them, whatever the source
            // filled in.
            slots[i].slot[sizeof(slots[i].slot) - 1] = '\0';
            slots[i].item[sizeof(slots[i].item) - 1] = '\0';
            for (uint32_t h = 0; h < 2; ++h) {
                if (strcmp(slots[i].slot, _SLOT_NAMES[h]) == 0) {
                    found[h] = &slots[i]; // a later slot of the same name replaces an earlier one
                }
            }
        }
    }

    w.Key("hands");
    w.StartArray();
    for (uint32_t h = 0; h < 2; ++h) {
        const uint8_t shape = g_host.build_shape_hand ? g_host.build_shape_hand(static_cast<uint8_t>(h)) : 0;
        const packet_inventory_set_t *slot = found[h];
        const char *item = _slot_item(slot);
        const uint32_t count = slot ? slot->count : 0;
        uint32_t placements = count;
        bool unaffordable = false;
        if (item[0]) {
            const uint32_t cost = _place_cost(item, shape);
            // Whole placements from this hand alone: 10 units at a cost of 4 give 2. The guard
            // avoids a division by zero when the cost is 0.
            placements = cost ? count / cost : 0;
            // In godmode nothing is marked unaffordable. Otherwise both hands count together when
            // they hold the same item: 1 and 2 units at a cost of 3 sum to 3, so neither hand is
            // marked although each alone has 0 placements.
            if (!godmode) {
                uint32_t sum = 0;
                for (uint32_t o = 0; o < 2; ++o) {
                    if (found[o] && strcmp(found[o]->item, item) == 0) {
                        sum += found[o]->count;
                    }
                }
                // Compared as unsigned: sum < cost for every cost of 1 or more; a cost of 0 (a build shape
                // that is not registered) pays for no placement and shows the hand as unaffordable.
                unaffordable = cost - 1 >= sum;
            }
        }
        w.StartObject();
        w.Key("index");
        w.Int(static_cast<int>(h));
        w.Key("slot");
        _string(w, _SLOT_NAMES[h]);
        w.Key("item");
        _string(w, item);
        w.Key("count");
        w.Uint(count);
        w.Key("placements");
        w.Uint(placements);
        w.Key("unaffordable");
        w.Bool(unaffordable);
        w.Key("shape");
        w.Int(shape);
        w.Key("selected");
        w.Bool(selected_hand == h);
        w.EndObject();
    }
    w.EndArray();

    // A change of the selected hand in the world shows what the new hand holds.
    if (connected && selected_hand != g_notice_prev_hand) {
        if (g_notice_prev_hand != _HAND_NONE) {
            // An empty hand leaves the name empty, which makes _notice_set clear whatever notice
            // was showing.
            const char *held = _slot_item(found[selected_hand % 2]);
            char name[UI_HUD_NOTICE_SIZE] = "";
            if (held[0]) {
                names_item(items_def_get(held), held, name, sizeof(name));
            }
            _notice_set(name, _now_ms());
        }
        // Stored on the first tick in the world too, so the next real change is compared with a
        // valid hand.
        g_notice_prev_hand = selected_hand;
    }
}

void _notice_build(_writer_t &w) {
    float alpha = 0.0f;
    if (g_notice[0]) {
        // Full alpha through the hold time, then a straight fall to 0 at the end time: halfway
        // between the two, alpha is 0.5. Past the end the text is cleared before it is written
        // below, so the model does not carry an expired notice.
        const uint64_t elapsed = _now_ms() - g_notice_ms;
        if (elapsed <= UI_HUD_NOTICE_HOLD_MS) {
            alpha = 1.0f;
        } else if (elapsed < UI_HUD_NOTICE_END_MS) {
            alpha = 1.0f - static_cast<float>(elapsed - UI_HUD_NOTICE_HOLD_MS) /
                               static_cast<float>(UI_HUD_NOTICE_END_MS - UI_HUD_NOTICE_HOLD_MS);
        } else {
            g_notice[0] = '\0';
        }
    }
    w.Key("notice");
    w.StartObject();
    w.Key("text");
    _string(w, g_notice);
    w.Key("alpha");
    w.Double(alpha);
    w.EndObject();
}

void _entry_json(_writer_t &w, const ui_hud_use_entry_t &entry, bool selected) {
    w.StartObject();
    w.Key("icon");
    _string(w, entry.icon);
    _locale_member(w, "name", entry.name_key);
    w.Key("cooldown");
    w.Double(static_cast<double>(entry.cooldown));
    w.Key("selected");
    w.Bool(selected);
    w.EndObject();
}

void _actions_build(_writer_t &w, bool connected, bool menu_mode) {
    ui_hud_use_view_t view;
    // Zeroed so that fields the callback leaves alone read as 0. In menu mode or outside the world
    // the callback is not asked, and the object then holds only "visible": false.
    memset(&view, 0, sizeof(view));
    bool visible = false;
    if (connected && !menu_mode && g_host.use_view_get) {
        visible = g_host.use_view_get(&view) && view.count > 0;
    }
    w.Key("actions");
    w.StartObject();
    w.Key("visible");
    w.Bool(visible);
    if (visible) {
        // Limits the count to the entries array. The index checks below use this limited count, so
        // an index that passes them is valid for view.entries.
        const uint32_t count = view.count < UI_HUD_USE_ENTRIES_MAX ? view.count : UI_HUD_USE_ENTRIES_MAX;
        // Indices past the entries name nothing.
        const uint8_t p = view.primary < count ? view.primary : UI_HUD_USE_NONE;
        const uint8_t u = view.selected < count ? view.selected : UI_HUD_USE_NONE;
        const uint8_t a = view.holding < count ? view.holding : UI_HUD_USE_NONE;
        w.Key("has_primary");
        w.Bool(p != UI_HUD_USE_NONE);
        w.Key("has_use");
        w.Bool(u != UI_HUD_USE_NONE);
        if (p != UI_HUD_USE_NONE) {
            w.Key("primary");
            // The primary entry is highlighted while it is being held, or when no use is selected.
            _entry_json(w, view.entries[p], a == p || u == UI_HUD_USE_NONE);
        }
        w.Key("uses");
        w.StartArray();
        for (uint32_t i = 0; i < count; ++i) {
            // Only channel 1 entries are listed, but i remains the index among all entries, which
            // is what view.selected refers to. It can differ from the position in the written
            // array.
            if (view.entries[i].channel == 1) {
                _entry_json(w, view.entries[i], u == i);
            }
        }
        w.EndArray();
        // The name shown belongs to the held entry, else the selected use, else the primary: with
        // nothing held, use 2 selected and primary 0, it is entry 2. With none of them, the name
        // is empty.
        uint8_t current = a != UI_HUD_USE_NONE ? a : (u != UI_HUD_USE_NONE ? u : p);
        const char *name_key = current != UI_HUD_USE_NONE ? view.entries[current].name_key : nullptr;
        _locale_member(w, "name", name_key);
        _locale_member(w, "use_name", u != UI_HUD_USE_NONE ? view.entries[u].name_key : nullptr);
        w.Key("progress");
        w.Double(static_cast<double>(view.progress));
    }
    w.EndObject();
}

} // namespace

const ui_hud_host_t *ui_hud_host_get(void) {
    // Points at the live table, so a later ui_hud_host_set shows through a pointer obtained
    // earlier.
    return &g_host;
}

void ui_hud_host_set(const ui_hud_host_t *host) {
    if (host) {
        // The table is copied, so the caller's structure need not outlive the call. Null clears
        // every callback and brings the defaults back.
        g_host = *host;
    } else {
        memset(&g_host, 0, sizeof(g_host));
    }
}

ui_client_source_t *ui_client_source_create(uint64_t window) {
    (void)window;
    // The caller owns the zeroed block and gives it back through ui_client_source_destroy, which
    // frees it with the matching mem_free_q.
    return static_cast<ui_client_source_t *>(mem_calloc_q(1, sizeof(ui_client_source_t)));
}

void ui_client_source_destroy(ui_client_source_t *source) {
    mem_free_q(source);
}

void ui_hotbar_notice_set(const char *text) {
    _notice_set(text, _now_ms());
}

// Samples the state once, writes the whole model as one JSON object and hands it to the window.
// The hands come before the notice because a change of hand sets the notice, which then appears in
// the same tick.
void ui_client_source_tick(ui_client_source_t *source, uint64_t window) {
    if (!source) {
        return;
    }
    const bool session = _session_exists();
    // Without the callback the kind is -1, which never equals the main screen, so the model
    // reports not connected even with a session.
    const int32_t screen = g_host.screen_kind ? g_host.screen_kind() : -1;
    const bool connected = screen == _SCREEN_MAIN && session;
    if (!connected) {
        // Forgets the hand on leaving the world, so coming back with another hand selected raises
        // no notice.
        g_notice_prev_hand = _HAND_NONE;
    }

    // The session is tested first, so the godmode state is not asked for when there is none.
    const bool godmode = session && _godmode();
    const bool op = _flag(g_host.operator_get);
    const bool menu_mode = _flag(g_host.menu_mode);
    const bool overlay = _flag(g_host.menu_overlay);
    // Keeps only the lowest bit, so the hand is 0 or 1 as _hands_build requires.
    const uint8_t hand = g_host.selected_hand ? static_cast<uint8_t>(g_host.selected_hand() & 1) : 0;
    // A window a server defined is not told whether a local server or an updater exists here.
    const ui_window_t *shown = ui_window_find(window);
    const bool server_window = shown && assets_is_outside(shown->key, ASSET_KIND_JSON);

    json_string_buffer_t buffer(&json_allocator);
    _writer_t w(buffer, &json_allocator);
    w.StartObject();
    w.Key("menu_mode");
    w.Bool(menu_mode);
    w.Key("menu_overlay");
    w.Bool(overlay);
    w.Key("captured");
    w.Bool(_flag(g_host.mouse_captured));
    w.Key("godmode");
    w.Bool(godmode);
    w.Key("godmode_button");
    _string(w, godmode ? "button_active" : "button");
    w.Key("operator");
    w.Bool(op);
    w.Key("tools");
    w.Bool(op && overlay);
    w.Key("singleplayer_available");
    w.Bool(!server_window && _flag(g_host.singleplayer_available));
    w.Key("updater_available");
    w.Bool(!server_window && (g_host.updater_state ? g_host.updater_state() : 0) != 0);
    w.Key("connected");
    w.Bool(connected);
    w.Key("selected_hand");
    w.Int(hand);
    {
        // Item and block definitions are read inside one section for the whole build.
        reclaim_read_scope_t read;
        _hands_build(w, connected, godmode, hand);
    }
    _notice_build(w);
    _actions_build(w, connected, menu_mode);
    w.EndObject();
    // The writer is complete only once the root object is closed; an unfinished text is dropped
    // and no model is handed over in this tick.
    if (!w.IsComplete()) {
        return;
    }
    // The text belongs to the local buffer and ends with it, so a receiver has to parse or copy it
    // during the call.
    const char *json = buffer.GetString();
    if (g_host.model_set_json) {
        g_host.model_set_json(window, json);
    } else {
        ui_lua_model_set_json(window, json);
    }
}
