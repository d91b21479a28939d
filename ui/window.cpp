/*
 * Turns JSON window definitions into live window records, draws them through ImGui each frame and
 * takes them down again. Opening parses the definition into a record, adds it to g_open, then
 * starts its Lua side and its data source; each frame _render feeds the model, applies the
 * window's conditions and placement, and draws the widgets followed by the script. Closing moves
 * the record to g_closing, and its memory is released by ui_window_flush_closed at the end of the
 * frame, so code still running inside a window keeps a valid record. Callers hold handles rather
 * than pointers, and loops that can run scripts look the handle up again. Windows with a screen
 * name belong to that screen and are opened and closed by ui_window_screen_sync; the others are
 * counted, announced by events and closed separately.
 */
#include "ui/window.h"

#include "console/assets.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"
#include "content/registry.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"
#include "net/client.h"
#include "ui/screen.h"
#include "ui/ui_draw.h"
#include "ui/ui_lua.h"
#include "ui/ui_models.h"
#include "ui/ui_servers.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"
#include "world/cell.h"
#include "world/chunk_store.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *TAG = "UI";
// Tiles a tiled window background draws at most across and down.
constexpr float TILES_PER_AXIS = 64.0f;

// The two lists own the records. ui_window_close moves a record from the first to the second, so
// it is in one of them until _record_free.
std::vector<ui_window_t *> g_open;
std::vector<ui_window_t *> g_closing;
// Create, tick and destroy callbacks, indexed by the window's model number. An entry may be empty,
// so each callback is tested before its call.
ui_window_sources_t g_sources{};
ui_window_host_t g_host{};

// The position in this table is the model number stored in the record, so its order must match the
// UI_WINDOW_MODEL_ values. Position 0 stands for no model.
const char *const k_models[] = {"",        "block_entity", "items", "item_info", "settings", "servers",
                                "console", "lookat",       "chat",  "shapes",    "client"};
// Ordered row by row, three to a row. The record stores the position plus 1, and _render gets
// column and row back by remainder and division by 3.
const char *const k_anchors[] = {"top_left", "top",         "top_right", "left",        "center",
                                 "right",    "bottom_left", "bottom",    "bottom_right"};

// Searches only the open list, so a window that is closing is no longer found by its handle,
// although its record still exists.
ui_window_t *_find(uint64_t handle) {
    for (ui_window_t *w : g_open) {
        if (w->handle == handle) {
            return w;
        }
    }
    return nullptr;
}

// Closes every open window the predicate picks. The handles are taken first: closing changes the open list.
template <typename Pick> void _close_where(Pick pick) {
    std::vector<uint64_t> handles;
    for (const ui_window_t *w : g_open) {
        if (pick(w)) {
            handles.push_back(w->handle);
        }
    }
    for (uint64_t h : handles) {
        ui_window_close(h);
    }
}

// The event carries copies of the handle and key, so a listener needs no access to the record.
// Clearing the whole struct first leaves no undefined bytes in what is dispatched.
void _dispatch(uint32_t type, const ui_window_t *w) {
    if (type == 0 || type == EVENTS_TYPE_INVALID) {
        return;
    }
    ui_window_event_t event;
    memset(&event, 0, sizeof(event));
    event.handle = w->handle;
    string_copy(event.key, w->key, sizeof(event.key));
    events_dispatch(type, &event, sizeof(event));
}

// Releases what the record holds before the record itself: its share of the servers source, its
// model source, then its widgets. It neither calls the Lua side nor sends an event;
// ui_window_close does that earlier.
void _record_free(ui_window_t *w) {
    if (w->servers_acquired) {
        ui_servers_source_release();
    }
    if (w->source && g_sources.kinds[w->model].destroy) {
        g_sources.kinds[w->model].destroy(w->source);
    }
    ui_widgets_free(w->widgets, w->widget_count);
    mem_free(w);
}

// Picks the models whose data comes from the callbacks in g_sources. _feed handles the remaining
// models itself.
bool _source_kind(uint32_t model) {
    return model == UI_WINDOW_MODEL_CONSOLE || model == UI_WINDOW_MODEL_LOOKAT || model == UI_WINDOW_MODEL_CHAT ||
           model == UI_WINDOW_MODEL_SHAPES || model == UI_WINDOW_MODEL_CLIENT;
}

// Takes ownership of json and frees it after handing it to the model; null leaves the model
// unchanged.
void _merge(uint64_t handle, char *json) {
    if (json) {
        ui_lua_model_set_json(handle, json);
        mem_free(json);
    }
}

// "$.name": the display name of the block at the open view's position, else the translated fallback.
void _container_name_set(uint64_t handle, client_network_t *net) {
    char name[129];
    name[0] = '\0';
    uint16_t dimension = 0;
    int32_t x = 0, y = 0, z = 0;
    chunk_store_t *store = client_network_chunk_store_get(net);
    if (store && client_network_block_entity_open_get(net, &dimension, &x, &y, &z)) {
        // the network worker writes the cells under the edit lock
        chunk_store_edit_lock(store);
        // Only the one cell word is copied under the lock; the block and name lookups work on that
        // copy after the lock is released.
        const cell_word_t word = chunk_store_block_get(store, x, y, z);
        chunk_store_edit_unlock(store);
        const block_def_t *def = blocks_def_by_id(cell_word_block(word));
        if (def) {
            names_block(def, name, sizeof(name));
        }
    }
    ui_lua_bind_set_string(handle, "$$.name", name[0] ? name : ui_tr("base:menu.container"));
}

// Feeds the model; false when the window closed itself (its block-entity view ended).
bool _feed(ui_window_t *w) {
    // A change of this number means the assets changed, so models built from them are built again.
    uint64_t generation = g_ui.asset_generation;
    switch (w->model) {
    case UI_WINDOW_MODEL_BLOCK_ENTITY: {
        client_network_t *net = client_network_get();
        uint32_t view_generation = 0;
        bool empty = true;
        // The copy belongs to this function and is freed both when the window closes and when it
        // is kept.
        char *json = net ? client_network_block_entity_view_copy(net, &view_generation, &empty) : nullptr;
        if (!json || empty) {
            mem_free(json);
            ui_window_close(w->handle);
            return false;
        }
        // For this model model_revision holds the view's generation, so the JSON is parsed again
        // only when the view changed. The name is set after the model, so that it lands on the new
        // content.
        if (!w->model_built || view_generation != w->model_revision) {
            ui_lua_model_set_json(w->handle, json);
            w->model_built = 1;
            w->model_revision = view_generation;
            _container_name_set(w->handle, net);
        }
        mem_free(json);
        break;
    }
    case UI_WINDOW_MODEL_ITEMS: {
        registry_t *items = items_registry_get();
        uint32_t count = items ? registry_count(items) : 0;
        // Here model_revision holds the number of registered items; a change in that count or in
        // the assets rebuilds the list.
        if (!w->model_built || count != w->model_revision || generation != w->model_generation) {
            _merge(w->handle, ui_models_items_json_alloc());
            w->model_built = 1;
            w->model_revision = count;
            w->model_generation = generation;
        }
        break;
    }
    case UI_WINDOW_MODEL_ITEM_INFO: {
        char item[128];
        if (!ui_lua_bind_string(w->handle, "$$.item", item, sizeof(item))) {
            item[0] = '\0';
        }
        // Two cases rebuild the details: the model names a different item, or the assets changed
        // while an item is remembered. An empty "$$.item" does not clear last_item, so the last
        // item shown stays and is still refreshed with the assets.
        if ((item[0] && strcmp(item, w->last_item) != 0) || (w->last_item[0] && generation != w->model_generation)) {
            if (item[0]) {
                string_copy(w->last_item, item, sizeof(w->last_item));
            }
            _merge(w->handle, ui_models_item_info_json_alloc(w->last_item));
            w->model_generation = generation;
        }
        break;
    }
    case UI_WINDOW_MODEL_SETTINGS:
        if (!w->model_built || generation != w->model_generation) {
            _merge(w->handle, ui_models_settings_json_alloc());
            w->model_built = 1;
            w->model_generation = generation;
        }
        break;
    case UI_WINDOW_MODEL_SERVERS: {
        // Runs each frame while such a window is open, before the generation is read, so that a
        // change made by the tick is picked up in the same frame.
        ui_servers_source_tick();
        uint64_t servers = ui_servers_source_generation();
        // For this model model_generation holds the source's own generation, not that of the
        // assets.
        if (!w->model_built || servers != w->model_generation) {
            _merge(w->handle, ui_models_servers_json_alloc());
            w->model_built = 1;
            w->model_generation = servers;
        }
        break;
    }
    default:
        if (w->source && g_sources.kinds[w->model].tick) {
            g_sources.kinds[w->model].tick(w->source, w->handle);
        }
        break;
    }
    return true;
}

// Decides for the current frame whether the window takes input. Mode 0 never does; mode 2 does
// while the mouse is not captured and the game pointer is not active, a missing host callback
// counting as not captured; otherwise a bound path decides, and without one the answer is yes.
bool _interactive(const ui_window_t *w) {
    switch (w->interactive_mode) {
    case 0:
        return false;
    case 2:
        return !(g_host.mouse_captured && g_host.mouse_captured()) && !ui_game_pointer_active();
    default:
        if (w->interactive_path[0]) {
            uint8_t value = 0;
            return ui_lua_bind_bool(w->handle, w->interactive_path, &value) && value;
        }
        return true;
    }
}

void _background_image(ui_window_t *w) {
    if (!w->background_image[0]) {
        return;
    }
    // Backgrounds are UI images like any other: one texture per image for every window that shows it, within
    // the images' bounds.
    const char *key = g_ui.assets_loaded ? assets_texture_key_intern(w->background_image) : nullptr;
    bool missing = false;
    uint32_t width = 0;
    uint32_t height = 0;
    void *texture = key ? ui_texture_get_sized(key, &missing, &width, &height) : nullptr;
    // background_tried limits the warning to one per window until ui_window_textures_drop clears
    // it.
    if (missing && !w->background_tried) {
        w->background_tried = 1;
        logger_log(LOG_WARN, TAG, "Background image '%s' of '%s' is missing", w->background_image, w->key);
    }
    if (!texture) {
        return;
    }
    ImDrawList *list = ImGui::GetWindowDrawList();
    ImVec2 pos = ImGui::GetWindowPos();
    ImVec2 size = ImGui::GetWindowSize();
    ImTextureID id = reinterpret_cast<ImTextureID>(texture);
    float tw = static_cast<float>(width);
    float th = static_cast<float>(height);
    ImVec2 end(pos.x + size.x, pos.y + size.y);
    // Stretches the image over the window. An image of no size also ends up here, which keeps the
    // divisions below away from zero.
    if (w->background_mode == 0 || tw <= 0.0f || th <= 0.0f) {
        list->AddImage(id, pos, end);
    } else if (w->background_mode == 1) {
        // Cover takes the larger scale and cuts the excess evenly. A 200x200 image in a 400x300
        // window gets scale 2, so three quarters of its height is visible, from 0.125 to 0.875.
        float s = std::max(size.x / tw, size.y / th);
        ImVec2 visible(size.x / (tw * s), size.y / (th * s));
        ImVec2 uv0((1.0f - visible.x) * 0.5f, (1.0f - visible.y) * 0.5f);
        list->AddImage(id, pos, end, uv0, ImVec2(uv0.x + visible.x, uv0.y + visible.y));
    } else if (w->background_mode == 2) {
        // Contain takes the smaller scale and centres the result. A 200x200 image in a 400x300
        // window gets scale 1.5, is drawn 300x300 and starts 50 to the right of the window's edge.
        float s = std::min(size.x / tw, size.y / th);
        ImVec2 at(pos.x + (size.x - tw * s) * 0.5f, pos.y + (size.y - th * s) * 0.5f);
        list->AddImage(id, at, ImVec2(at.x + tw * s, at.y + th * s));
    } else {
        // At most TILES_PER_AXIS tiles across and down: a tiny image (a server's 1x1 texture) is stretched
        // to larger tiles instead of becoming one quad per pixel.
        float step_x = std::max(tw, size.x / TILES_PER_AXIS);
        // For a 1x1 image in a 1280x640 window the steps become 20 and 10.
        float step_y = std::max(th, size.y / TILES_PER_AXIS);
        // The last column and row may reach past the window; the clip rectangle cuts them at its
        // edge.
        list->PushClipRect(pos, end, true);
        for (float y = pos.y; y < end.y; y += step_y) {
            for (float x = pos.x; x < end.x; x += step_x) {
                list->AddImage(id, ImVec2(x, y), ImVec2(x + step_x, y + step_y));
            }
        }
        list->PopClipRect();
    }
}

// The background colour of an overlay, sized to what the window drew in this frame. The overlay sizes itself to
// its content of the frame before, so content that grew (a look-at card whose target gained a row) would otherwise
// stand below the background, over the scene, until the next frame: seconds on a slow device.
void _overlay_background(const ui_window_t *w, ImDrawListSplitter *layers) {
    ImGuiWindow *window = ImGui::GetCurrentWindow();
    ImDrawList *list = window->DrawList;
    // Channel 0 lies under channel 1, where _render put the content, so a rectangle added now
    // still appears behind it. The merge must come before the window ends, to bring both back into
    // one list.
    layers->SetCurrentChannel(list, 0);
    const ImGuiStyle &style = ImGui::GetStyle();
    const ImVec2 min = window->Pos;
    // CursorMaxPos is the furthest point the content reached. Content ending at 210, 90 with a
    // padding of 8 gives a corner at 218, 98, and the style's minimum size still applies to a
    // nearly empty overlay.
    const ImVec2 max(std::max(window->DC.CursorMaxPos.x + style.WindowPadding.x, min.x + style.WindowMinSize.x),
                     std::max(window->DC.CursorMaxPos.y + style.WindowPadding.y, min.y + style.WindowMinSize.y));
    list->AddRectFilled(min, max, ImGui::GetColorU32(w->background_colour), style.WindowRounding);
    layers->Merge(list);
}

// Tells whether the user is dragging one of the window's four corners or four borders, by
// comparing ImGui's active id with theirs. Null, as for a window that was not drawn yet, gives
// false.
bool _resizing(ImGuiWindow *window) {
    if (!window) {
        return false;
    }
    ImGuiID active = ImGui::GetActiveID();
    if (!active) {
        return false;
    }
    for (int i = 0; i < 4; ++i) {
        if (active == ImGui::GetWindowResizeCornerID(window, i)) {
            return true;
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (active == ImGui::GetWindowResizeBorderID(window, static_cast<ImGuiDir>(i))) {
            return true;
        }
    }
    return false;
}

// Draws one window for this frame. The model is fed first because the condition, title and widgets
// read it, and because feeding may close the window. Calls that set up the next window must all
// come before Begin, and what is pushed here is popped after End in reverse order.
void _render(ui_window_t *w) {
    if (!_feed(w)) {
        return;
    }
    if (w->when[0] && !ui_lua_when(w->handle, w->when)) {
        return;
    }
    int32_t screen = ui_screen_current();
    // Indexed by the current screen number, hence the range check before the lookup below.
    static const char *const names[] = {"loading", "welcome", "menu", "main"};
    // Windows without a screen wait until loading is over; a window with one appears only on its
    // own screen.
    if (!w->screen[0] && screen == UI_SCREEN_LOADING) {
        return;
    }
    if (w->screen[0] && (screen < 0 || screen > 3 || strcmp(w->screen, names[screen]) != 0)) {
        return;
    }
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoCollapse;
    if (!w->resizable) {
        flags |= ImGuiWindowFlags_NoResize;
    }
    if (!w->remember) {
        flags |= ImGuiWindowFlags_NoSavedSettings;
    }
    if (!w->moveable) {
        flags |= ImGuiWindowFlags_NoMove;
    }
    if (!w->title_bar) {
        flags |= ImGuiWindowFlags_NoTitleBar;
    }
    bool interactive = _interactive(w);
    if (!interactive) {
        // Without these flags a purely informative window would catch clicks and keyboard focus
        // meant for what lies behind it.
        flags |= ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    }
    bool has_background = w->has_background_colour || w->background_image[0];
    ImGuiViewport *vp = ImGui::GetMainViewport();
    if (w->type == UI_WINDOW_LAYER) {
        // A layer covers the whole viewport and is set again each frame, so it follows a change of
        // the viewport's size.
        ImGui::SetNextWindowPos(vp->Pos, ImGuiCond_Always, ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(vp->Size, ImGuiCond_Always);
        flags |= ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus;
        if (!has_background) {
            flags |= ImGuiWindowFlags_NoBackground;
        }
    } else if (w->overlay) {
        flags |= ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoScrollbar |
                 ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoFocusOnAppearing |
                 ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
        // ImGui's own background has the size the window took from the frame before; an overlay's background
        // colour is painted by _render under what this frame drew instead (see _overlay_background).
        if (!has_background || !w->background_image[0]) {
            flags |= ImGuiWindowFlags_NoBackground;
        }
        // While something is being dragged, focus brings an interactive overlay to the front,
        // where its slots can receive the drop.
        if (interactive && ImGui::GetDragDropPayload()) {
            ImGui::SetNextWindowFocus();
        }
    } else {
        // Size to content applies unless the definition gives both width and height or the
        // placement carries a size.
        if ((w->width <= 0.0f || w->height <= 0.0f) && !w->placement.has_size) {
            flags |= ImGuiWindowFlags_AlwaysAutoResize;
        }
        // Set on opening and when an open window is asked for again with a placement. It is
        // cleared below after one frame, so the user can move and resize the window from then on.
        if (w->apply_placement) {
            if (w->placement.has_size) {
                ImGui::SetNextWindowSize(ImVec2(w->placement.w, w->placement.h), ImGuiCond_Always);
            } else if (w->width > 0.0f && w->height > 0.0f) {
                // A remembered, resizable window uses the definition's size only when ImGui has no
                // saved one, so the user's own size survives.
                ImGui::SetNextWindowSize(ImVec2(w->width, w->height),
                                         w->remember && w->resizable ? ImGuiCond_FirstUseEver : ImGuiCond_Always);
            }
            if (w->placement.has_position) {
                ImGui::SetNextWindowPos(ImVec2(w->placement.x, w->placement.y), ImGuiCond_Always, ImVec2(0, 0));
            } else if (w->centered) {
                ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f),
                                        w->remember ? ImGuiCond_FirstUseEver : ImGuiCond_Always, ImVec2(0.5f, 0.5f));
            }
        }
        // Comes after the placement, so a requested move wins when both fall in the same frame.
        if (w->move_request) {
            ImGui::SetNextWindowPos(ImVec2(w->move_x, w->move_y), ImGuiCond_Always, ImVec2(0, 0));
            w->move_request = 0;
        }
    }
    w->apply_placement = 0;
    if (w->focus_request) {
        ImGui::SetNextWindowFocus();
        w->focus_request = 0;
    }
    // These count what is pushed, as the pushes depend on the definition; the pops at the end must
    // match them exactly.
    int colours = 0;
    int vars = 0;
    if (w->has_background_colour) {
        ImGui::PushStyleColor(ImGuiCol_WindowBg, w->background_colour);
        ++colours;
    } else if (w->type == UI_WINDOW_ALERT) {
        // An alert without a colour of its own gets a dark red, nearly opaque background.
        ImGui::PushStyleColor(ImGuiCol_WindowBg, IM_COL32(0x78, 0x18, 0x18, 0xF0));
        ++colours;
    }
    if (!w->border && w->type != UI_WINDOW_LAYER) {
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ++vars;
    }
    if (w->spacing > 0.0f) {
        // Only the vertical spacing is replaced; the horizontal one stays as the theme set it.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, w->spacing));
        ++vars;
    }
    char title[128];
    title[0] = '\0';
    if (w->title_bar) {
        // A title starting with "$" is read from the model each frame; any other is passed through
        // translation.
        if (w->title[0] == '$') {
            if (!ui_lua_bind_string(w->handle, w->title, title, sizeof(title))) {
                title[0] = '\0';
            }
        } else if (w->title[0]) {
            string_copy(title, ui_tr(w->title), sizeof(title));
        }
    }
    char name[320];
    if (w->remember) {
        // ImGui derives the window's id from the part after "###", so the title may change without
        // losing position or size. A remembered window uses its key, which stays the same between
        // sessions.
        snprintf(name, sizeof(name), "%s###uiwin_%s", title, w->key);
    } else {
        // The handle keeps several windows of the same key apart.
        snprintf(name, sizeof(name), "%s###uiwin_%llu", title, static_cast<unsigned long long>(w->handle));
    }
    // An anchored window is positioned anew each frame, which overrides placement and moves.
    // During a resize this is skipped, since holding the anchored point in place would work
    // against the edge being dragged.
    if (w->anchor) {
        ImGuiWindow *existing = ImGui::FindWindowByName(name);
        if (!_resizing(existing)) {
            // The fractions serve as viewport position and as pivot. "right" is stored as 6, which
            // gives 1.0 and 0.5: on a 1920x1080 viewport at the origin the middle of the window's
            // right edge sits at 1920, 540, and an x offset of -10 moves it inwards.
            float px = static_cast<float>((w->anchor - 1) % 3) * 0.5f;
            float py = static_cast<float>((w->anchor - 1) / 3) * 0.5f;
            ImGui::SetNextWindowPos(
                ImVec2(vp->Pos.x + px * vp->Size.x + w->offset_x, vp->Pos.y + py * vp->Size.y + w->offset_y),
                ImGuiCond_Always, ImVec2(px, py));
        }
    }
    ui_widget_style_push(&w->style, w->handle);
    if (w->always_behind) {
        flags |= ImGuiWindowFlags_NoBringToFrontOnFocus;
    }
    // A screen's own windows (the main menu, the pause menu) are part of the screen: a window opened over them
    // stays in front, also when the screen window appears after it (the screen's windows open again on every
    // configuration change, a server stored from the browser among them; a script may open a window before the
    // menu's first frame). ImGui puts a new window that never comes to the front behind the others. While a
    // window of its own is open, a screen window that appears does not take the keyboard from it either. With no
    // such window open, a screen's windows keep ImGui's order among themselves: the newest in front (the pause menu
    // over the chat window, which stands behind it all game long).
    if (w->screen[0] && !w->overlay && w->type != UI_WINDOW_LAYER && ui_window_open_count() > 0) {
        flags |= ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoFocusOnAppearing;
    }
    // Handed to ui_draw_unwind after the content, so that what a widget or script left open is
    // undone before the layers are merged and the window ends.
    ui_draw_mark_t mark = ui_draw_mark();
    // ImGui clears w->open when the title bar's close button is pressed; ui_window_render_all sees
    // that and closes the window. End must follow whatever Begin returned.
    bool shown = ImGui::Begin(name, w->closeable ? &w->open : nullptr, flags);
    // Kept so that ui_window_close_front can find the window's place in ImGui's display order.
    w->imgui_id = ImGui::GetCurrentWindow()->ID;
    // An overlay sizes itself to what it drew the frame before: content that grew this frame (a longer offer in
    // the HUD) would be cut at the old edge until the next frame, a whole second on a slow device. It has no title
    // bar or border to keep its content inside, so it draws unclipped within the screen.
    const bool unclipped = shown && w->overlay;
    if (unclipped) {
        ImGui::PushClipRect(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y), false);
    }
    // An overlay's background colour goes on a layer under its content, drawn once the content is known.
    const bool painted = unclipped && w->has_background_colour && !w->background_image[0];
    ImDrawListSplitter layers;
    if (painted) {
        // The content goes to the upper channel; the lower one stays empty until
        // _overlay_background fills it.
        layers.Split(ImGui::GetWindowDrawList(), 2);
        layers.SetCurrentChannel(ImGui::GetWindowDrawList(), 1);
    }
    if (shown) {
        _background_image(w);
        uint64_t i = 0;
        // A widget's action may close this very window. The loop then stops, and the record stays
        // readable because its memory is freed only later.
        for (; i < w->widget_count && !w->closing; ++i) {
            ui_widget_render(&w->widgets[i], w->handle);
        }
        // The script draws after the widgets, and only when none of them closed the window.
        if (i == w->widget_count && !w->closing) {
            ui_lua_window_draw(w->handle);
        }
    }
    ui_draw_unwind(&mark);
    if (painted) {
        _overlay_background(w, &layers);
    }
    if (unclipped) {
        ImGui::PopClipRect();
    }
    ImGui::End();
    ui_widget_style_pop(&w->style);
    ImGui::PopStyleVar(vars);
    ImGui::PopStyleColor(colours);
}

} // namespace

// ---- definitions

bool ui_window_definition_parse(const json_value_t *def, const char *key, ui_window_t *w) {
    if (!def || !def->IsObject() || !w) {
        return false;
    }
    memset(w, 0, sizeof(*w));
    string_copy(w->key, key, sizeof(w->key));
    const char *type = ui_json_str(def, "type");
    // A missing or unknown type gives 0, an ordinary window.
    w->type = type && strcmp(type, "layer") == 0 ? static_cast<uint32_t>(UI_WINDOW_LAYER)
                                                 : (type && strcmp(type, "alert") == 0 ? UI_WINDOW_ALERT : 0u);
    string_copy(w->title, ui_json_str(def, "title"), sizeof(w->title));
    string_copy(w->script, ui_json_str(def, "script"), sizeof(w->script));
    const char *model = ui_json_str(def, "model");
    if (model) {
        for (uint32_t i = 1; i < UI_WINDOW_MODEL_COUNT; ++i) {
            if (strcmp(model, k_models[i]) == 0) {
                w->model = i;
            }
        }
        if (!w->model) {
            logger_log(LOG_WARN, TAG, "Window '%s': unknown model source '%s'", w->key, model);
        }
        // The client's own data (settings, stored servers, the console) never fills a window a server defined.
        // The player's state in the game (the `client` model: menu flags, hands, use actions) does: a server's
        // HUD or pause menu needs it, and its source leaves out what tells of the player's install.
        bool administrative = w->model == UI_WINDOW_MODEL_SETTINGS || w->model == UI_WINDOW_MODEL_SERVERS ||
                              w->model == UI_WINDOW_MODEL_CONSOLE;
        if (administrative && assets_is_outside(key, ASSET_KIND_JSON)) {
            logger_log(LOG_WARN, TAG, "Window '%s': a server's window cannot use the model source '%s'", w->key, model);
            // Only the model is dropped; the rest of the definition is still used and the window
            // can open.
            w->model = UI_WINDOW_MODEL_NONE;
        }
    }
    // These defaults stand when the definition has no attributes object.
    w->resizable = w->moveable = w->closeable = w->title_bar = w->border = w->centered = w->remember = 1;
    w->interactive_mode = 1;
    const json_value_t *attrs = json_member(def, "attributes");
    if (attrs && !attrs->IsObject()) {
        attrs = nullptr;
    }
    // Parsed once without a definition so that the style is set up even when there are no
    // attributes.
    ui_widget_style_parse(&w->style, nullptr);
    if (attrs) {
        w->resizable = ui_json_bool(attrs, "is_resizable", true);
        w->moveable = ui_json_bool(attrs, "is_moveable", true);
        w->closeable = ui_json_bool(attrs, "is_closeable", true);
        w->title_bar = ui_json_bool(attrs, "title", true);
        w->border = ui_json_bool(attrs, "border", true);
        w->centered = ui_json_bool(attrs, "centered", true);
        w->remember = ui_json_bool(attrs, "remember", true);
        w->width = static_cast<float>(ui_json_num(attrs, "width", 0.0));
        w->height = static_cast<float>(ui_json_num(attrs, "height", 0.0));
        w->spacing = static_cast<float>(ui_json_num(attrs, "spacing", 0.0));
        w->overlay = ui_json_bool(attrs, "overlay", false);
        w->always_behind = ui_json_bool(attrs, "always_behind", false);
        const char *anchor = ui_json_str(attrs, "anchor");
        if (anchor) {
            for (uint8_t i = 0; i < 9; ++i) {
                if (strcmp(anchor, k_anchors[i]) == 0) {
                    w->anchor = static_cast<uint8_t>(i + 1);
                }
            }
            if (!w->anchor) {
                logger_log(LOG_WARN, TAG, "Window '%s': unknown anchor '%s'", w->key, anchor);
            }
        }
        const json_value_t *offset = json_member(attrs, "offset");
        if (offset && offset->IsArray() && offset->Size() == 2 && (*offset)[0].IsNumber() && (*offset)[1].IsNumber()) {
            w->offset_x = static_cast<float>((*offset)[0].GetDouble());
            w->offset_y = static_cast<float>((*offset)[1].GetDouble());
        }
        string_copy(w->when, ui_json_str(attrs, "when"), sizeof(w->when));
        const json_value_t *interactive = json_member(attrs, "interactive");
        // Accepts true or false, "cursor" for mode 2, or a "$" path read each frame. The path
        // leaves the mode at 1, where _interactive looks for it; any other value keeps the window
        // interactive.
        if (interactive && interactive->IsBool()) {
            w->interactive_mode = interactive->GetBool() ? 1 : 0;
        } else if (interactive && interactive->IsString()) {
            if (strcmp(interactive->GetString(), "cursor") == 0) {
                w->interactive_mode = 2;
            } else if (interactive->GetString()[0] == '$') {
                string_copy(w->interactive_path, interactive->GetString(), sizeof(w->interactive_path));
            }
        }
        ui_widget_style_parse(&w->style, json_member(attrs, "style"));
        const json_value_t *background = json_member(attrs, "background");
        if (background && background->IsObject()) {
            const char *kind = ui_json_str(background, "type");
            const char *value = ui_json_str(background, "value");
            if (kind && strcmp(kind, "color") == 0) {
                uint32_t colour = 0;
                if (ui_color_parse(value, &colour)) {
                    w->has_background_colour = 1;
                    w->background_colour = colour;
                } else {
                    logger_log(LOG_WARN, TAG, "Invalid background color '%s' in '%s'", value ? value : "(null)",
                               w->key);
                }
            } else if (kind && strcmp(kind, "image") == 0 && value) {
                string_copy(w->background_image, value, sizeof(w->background_image));
                const char *mode = ui_json_str(background, "mode");
                // A missing or unknown mode stretches the image.
                w->background_mode = !mode                          ? 0
                                     : strcmp(mode, "cover") == 0   ? 1
                                     : strcmp(mode, "contain") == 0 ? 2
                                     : strcmp(mode, "tile") == 0    ? 3
                                                                    : 0;
            }
        }
    }
    string_copy(w->screen, ui_json_str(def, "screen"), sizeof(w->screen));
    if (w->overlay) {
        w->resizable = w->moveable = w->closeable = w->title_bar = w->border = w->centered = w->remember = 0;
    }
    if (w->type == UI_WINDOW_LAYER) {
        w->resizable = w->moveable = w->closeable = w->title_bar = w->border = w->remember = 0;
    } else if (w->type == UI_WINDOW_ALERT) {
        w->resizable = w->moveable = 0;
        w->centered = 1;
        w->remember = 0;
    }
    return true;
}

// ---- open and close

uint64_t ui_window_open(const char *key) {
    if (!key || !key[0]) {
        return 0;
    }
    uint64_t handle = _ui_window_handle_reserve(key);
    if (!handle) {
        return 0;
    }
    return ui_window_open_with_handle(key, handle);
}

uint64_t ui_window_open_with_handle(const char *key, uint64_t handle) {
    return ui_window_open_ex(key, handle, nullptr, nullptr);
}

// The caller passes a handle it has reserved. On each failure the handle's snapshot entry is
// removed and 0 is returned. The result can differ from the handle passed in, when a window
// already open is used instead, so callers must go on with the returned one.
uint64_t ui_window_open_ex(const char *key, uint64_t handle, const ui_window_placement_t *placement, const char *seed) {
    if (!key || !key[0] || handle == 0) {
        if (handle) {
            _ui_snapshot_remove(handle);
        }
        return 0;
    }
    ui_window_t *w = static_cast<ui_window_t *>(mem_calloc(1, sizeof(ui_window_t)));
    if (!w) {
        _ui_snapshot_remove(handle);
        return 0;
    }
    {
        // The definition is read only inside this scope, so the record and the widgets are both
        // parsed before it ends.
        reclaim_read_scope_t read;
        const json_value_t *def = assets_json_get(key);
        if (!def || !def->IsObject()) {
            logger_log(LOG_WARN, TAG, "Window definition '%s' not found or not a JSON object", key);
            mem_free(w);
            _ui_snapshot_remove(handle);
            return 0;
        }
        ui_window_definition_parse(def, key, w);
        w->handle = handle;
        // A remembered ordinary window exists once per key; its ImGui name is built from the key
        // too, so two of them would share one ImGui window. Asking for it again focuses the open
        // one and applies the new placement and seed.
        if (w->type == UI_WINDOW_ORDINARY && w->remember) {
            ui_window_t *existing = nullptr;
            for (ui_window_t *o : g_open) {
                if (!o->closing && strcmp(o->key, key) == 0) {
                    existing = o;
                    break;
                }
            }
            if (existing) {
                if (placement && (placement->has_position || placement->has_size)) {
                    existing->placement.has_position = placement->has_position;
                    existing->placement.x = placement->x;
                    existing->placement.y = placement->y;
                    existing->placement.has_size = placement->has_size;
                    existing->placement.w = placement->w;
                    existing->placement.h = placement->h;
                    existing->apply_placement = 1;
                }
                existing->focus_request = 1;
                g_ui.window_opened = 1;
                if (seed) {
                    ui_lua_model_seed(existing->handle, seed);
                }
                // The new record has no widgets, source or Lua side yet, so freeing its memory is
                // enough.
                mem_free(w);
                _ui_snapshot_remove(handle);
                return existing->handle;
            }
        }
        if (placement) {
            w->placement = *placement;
        }
        w->widgets = ui_widgets_parse(json_member(def, "components"), &w->widget_count);
    }
    w->open = true;
    w->apply_placement = 1;
    // Added before the Lua side starts, so a script that runs on opening can already find its own
    // window by handle.
    g_open.push_back(w);
    if (!w->screen[0]) {
        g_ui.window_opened = 1;
    }
    _ui_snapshot_open_mark(handle, key);
    if (w->model == UI_WINDOW_MODEL_SERVERS) {
        ui_servers_source_acquire();
        // Remembered on the record so that _record_free gives back exactly the share taken here.
        w->servers_acquired = 1;
    }
    ui_lua_window_open(handle, key, w->script[0] ? w->script : nullptr);
    if (_source_kind(w->model) && g_sources.kinds[w->model].create) {
        w->source = g_sources.kinds[w->model].create(handle);
    }
    // The seed comes after the script and the source have been started, when the window's model
    // exists.
    if (seed) {
        ui_lua_model_seed(handle, seed);
    }
    if (!w->screen[0]) {
        _dispatch(g_ui.window_open_type, w);
    }
    logger_log(LOG_DEBUG, TAG, "Window '%s' opened (handle %llu)", key, static_cast<unsigned long long>(handle));
    return handle;
}

// Returns false for a handle that is not open, though its snapshot entry is removed even then. The
// record is moved to the closing list before any callback runs, so a second close from inside
// on_close finds nothing and does no harm.
bool ui_window_close(uint64_t handle) {
    _ui_snapshot_remove(handle);
    ui_window_t *w = _find(handle);
    if (!w || w->closing) {
        return false;
    }
    // Taken off the open list first: a script's on_close that closes or opens windows sees the list as it is.
    for (size_t i = 0; i < g_open.size(); ++i) {
        if (g_open[i] == w) {
            // The last window takes the freed place, so the order of g_open says nothing about age
            // or depth.
            g_open[i] = g_open.back();
            g_open.pop_back();
            break;
        }
    }
    w->closing = 1;
    g_closing.push_back(w);
    ui_lua_window_close(handle);
    // Closing the window also ends the network client's open view. This holds for windows closed
    // by _feed as well, since they come through here.
    if (w->model == UI_WINDOW_MODEL_BLOCK_ENTITY) {
        client_network_t *net = client_network_get();
        if (net) {
            client_network_block_entity_close(net);
        }
    }
    if (!w->screen[0]) {
        _dispatch(g_ui.window_close_type, w);
    }
    logger_log(LOG_DEBUG, TAG, "Window '%s' closed (handle %llu)", w->key, static_cast<unsigned long long>(handle));
    return true;
}

void ui_window_close_by_key(const char *key) {
    if (!key) {
        return;
    }
    _close_where([key](const ui_window_t *w) { return strcmp(w->key, key) == 0; });
}

void ui_window_close_all(void) {
    _close_where([](const ui_window_t *) { return true; });
}

// Only records the wish; _render applies it as the top left corner before the window is next
// drawn.
bool ui_window_move(uint64_t handle, float x, float y) {
    ui_window_t *w = _find(handle);
    if (!w) {
        return false;
    }
    w->move_request = 1;
    w->move_x = x;
    w->move_y = y;
    return true;
}

// Counts the windows that belong to no screen. _render uses it to keep a screen's own windows
// behind them.
uint64_t ui_window_open_count(void) {
    uint64_t n = 0;
    for (ui_window_t *w : g_open) {
        n += (!w->screen[0] && !w->closing) ? 1 : 0;
    }
    return n;
}

void ui_window_close_unscreened(void) {
    _close_where([](const ui_window_t *w) { return !w->screen[0] && !w->closing; });
}

// Closes the front window that belongs to no screen, and returns false when there is none.
bool ui_window_close_front(void) {
    ui_window_t *front = nullptr;
    int front_order = -1;
    for (ui_window_t *w : g_open) {
        if (w->screen[0] || w->closing) {
            continue;
        }
        ImGuiWindow *drawn = w->imgui_id && ImGui::GetCurrentContext() ? ImGui::FindWindowByID(w->imgui_id) : nullptr;
        // A window not drawn yet has no place in ImGui's order and counts as the very front, so
        // one opened this frame is closed first. Among several of those the higher handle wins.
        const int order = drawn ? ImGui::FindWindowDisplayIndex(drawn) : INT_MAX;
        if (!front || order > front_order || (order == front_order && w->handle > front->handle)) {
            front = w;
            front_order = order;
        }
    }
    return front && ui_window_close(front->handle);
}

const ui_window_t *ui_window_find(uint64_t handle) {
    return _find(handle);
}

// ---- screens

void ui_window_screen_sync(const char *screen) {
    _close_where([](const ui_window_t *w) { return w->screen[0] != 0; });
    if (!screen || !screen[0]) {
        return;
    }
    // The keys are copied during the walk and the windows opened after it, so scripts that run on
    // opening do not run inside the asset iteration.
    std::vector<std::string> keys;
    assets_iterate(
        [](const assets_entry_view_t *view, void *user) {
            if (view->kind != ASSET_KIND_JSON || !view->key) {
                return true;
            }
            const char *colon = strchr(view->key, ':');
            // The test looks behind the namespace: "base:ui/pause" is kept, "base:items/pause" is
            // not. Returning true continues the walk.
            if (colon && strncmp(colon + 1, "ui/", 3) == 0) {
                static_cast<std::vector<std::string> *>(user)->push_back(view->key);
            }
            return true;
        },
        &keys);
    for (const std::string &key : keys) {
        bool wanted;
        {
            // Ends before ui_window_open is called, which takes a read scope of its own.
            reclaim_read_scope_t read;
            const json_value_t *def = assets_json_get(key.c_str());
            const char *name = def && def->IsObject() ? ui_json_str(def, "screen") : nullptr;
            wanted = name && strcmp(name, screen) == 0;
        }
        if (wanted && !ui_window_open(key.c_str())) {
            logger_log(LOG_WARN, TAG, "Screen '%s': could not open '%s'", screen, key.c_str());
        }
    }
}

// ---- frame

void ui_window_render_all(void) {
    std::vector<uint64_t> handles;
    handles.reserve(g_open.size());
    for (ui_window_t *w : g_open) {
        handles.push_back(w->handle);
    }
    for (uint64_t h : handles) {
        ui_window_t *w = _find(h);
        if (!w || w->closing) {
            continue;
        }
        _render(w);
        // Looked up again since drawing may have closed the window; w->open is false when the
        // close button was pressed.
        w = _find(h);
        if (w && !w->open && !w->closing) {
            ui_window_close(h);
        }
    }
    ui_window_flush_closed();
}

void ui_window_flush_closed(void) {
    std::vector<ui_window_t *> closing;
    // The list is emptied before anything is freed, so a window closed by a destroy callback lands
    // in the new list and waits for the next flush.
    closing.swap(g_closing);
    for (ui_window_t *w : closing) {
        _record_free(w);
    }
}

// Windows waiting to be freed are included, as their widgets still exist until the flush.
void ui_window_textures_drop(void) {
    for (std::vector<ui_window_t *> *list : {&g_open, &g_closing}) {
        for (ui_window_t *w : *list) {
            w->background_tried = 0;
            ui_widgets_textures_drop(w->widgets, w->widget_count);
        }
    }
}

// Frees the records directly: no on_close, no close event and no closing of the network view.
// Windows that need those must be closed through ui_window_close_all first.
void ui_window_destroy_all(void) {
    for (ui_window_t *w : g_open) {
        _record_free(w);
    }
    for (ui_window_t *w : g_closing) {
        _record_free(w);
    }
    // Swapping with an empty vector also gives back the list's storage, which clear would keep.
    std::vector<ui_window_t *>().swap(g_open);
    std::vector<ui_window_t *>().swap(g_closing);
}

// Copies the table; null empties it. Windows already open are ticked and destroyed through the new
// table, so its callbacks must be able to handle their existing sources.
void ui_window_sources_set(const ui_window_sources_t *sources) {
    g_sources = sources ? *sources : ui_window_sources_t{};
}

// Copies the host callbacks; after null, "cursor" windows treat the mouse as not captured.
void ui_window_host_set(const ui_window_host_t *host) {
    g_host = host ? *host : ui_window_host_t{};
}

const ui_window_sources_t *ui_window_sources_get(void) {
    return &g_sources;
}

const ui_window_host_t *ui_window_host_get(void) {
    return &g_host;
}
