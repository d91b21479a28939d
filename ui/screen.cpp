/*
 * Keeps a small stack of screen kinds, draws the top one behind the windows and swaps it under a
 * black veil. A call to ui_screen_replace records a target and a start time; ui_screen_render then
 * works out from the clock, frame by frame, how dark the veil is, when the top entry is exchanged
 * and when the fade ends. Pictures are loaded on first drawing and freed when their screen leaves
 * or the assets change. The state lives in plain globals without locks, and the pictures need
 * g_ui.graphics, so ui_screen_reset must run while that pointer is still set.
 */
#include "ui/screen.h"

#include "client/graphics.h"
#include "client/texture.h"
#include "console/assets.h"
#include "console/locale.h"
#include "engine/config.h"
#include "engine/platform/mem.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "engine/reclaim.h"
#include "ui/ui.h"
#include "ui/ui_draw.h"
#include "ui/ui_texture.h"
#include "ui/widget.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const char *const TAG = "UI";

// A running fade. Both phases are timed from the same start, so phase 1 begins at an elapsed time
// of UI_SCREEN_FADE_MS and not at 0.
struct _transition_t {
    uint8_t active;
    uint8_t phase; // 0 fading out, 1 fading in
    int32_t target;
    uint64_t start;
};

// The top of the stack is the entry at g_screen_stack_size - 1; entries above it are stale.
int32_t g_screen_stack[UI_SCREEN_STACK_MAX];
uint32_t g_screen_stack_size = 0;
_transition_t g_transition;
// Owned here and counted in the UI images' total, so it must be freed through _texture_destroy.
// Its two tried flags are separate because the disk picture may already have been tried before the
// assets arrive.
graphics_texture_t *g_loading_texture = nullptr;
bool g_loading_asset_tried = false;
bool g_loading_disk_tried = false;
graphics_texture_t *g_menu_texture = nullptr;
bool g_menu_asset_tried = false;
// Edited in place by the welcome screen's input field, so its 64 bytes, terminator included, bound
// the length of a typed name.
char g_welcome_name[64];
bool g_welcome_prefilled = false;
float g_veil = 0.0f;
// Stays set after the welcome screen has gone, along with the last rectangle; ui_screen_reset
// clears it.
bool g_continue_drawn = false;
ImVec2 g_continue_min, g_continue_max;
uint64_t (*g_now)(void) = nullptr;

// Plain genre words only.
const char *const k_welcome_prefixes[30] = {"Neon",  "Steel",  "Cyber",  "Ghost", "Zero",  "Solar", "Volt",  "Razor",
                                            "Synth", "Glitch", "Hex",    "Byte",  "Null",  "Pulse", "Vapor", "Static",
                                            "Rogue", "Nova",   "Cipher", "Crypt", "Blade", "Wire",  "Flux",  "Shadow",
                                            "Drift", "Onyx",   "Vex",    "Storm", "Spark", "Iron"};
// Both word lists have 30 entries because ui_screen_name_generate takes its bytes modulo 30; a
// change of length must be made there too.
const char *const k_welcome_suffixes[30] = {
    "Runner", "Jack",    "Ranger",  "Wraith",  "Drifter", "Samurai", "Punk",   "Daemon", "Shade",   "Vandal",
    "Nomad",  "Specter", "Breaker", "Slinger", "Fixer",   "Hacker",  "Outlaw", "Rigger", "Prowler", "Merc",
    "Viper",  "Falcon",  "Cobra",   "Circuit", "Signal",  "Byte",    "Vector", "Volt",   "Blade",   "Zero"};

uint64_t _now() {
    return g_now ? g_now() : time_monotonic_ms_get();
}

// Four bytes per pixel, with the leading 4ull keeping the product in 64 bits: 1920 × 1080 gives
// 8,294,400. Claiming and unclaiming both use this figure, so the total balances.
uint64_t _texture_bytes(const graphics_texture_t *texture) {
    return 4ull * texture->width * texture->height;
}

// Takes the address of the pointer so that the global is null afterwards and the next draw can
// load again. The size is given back first, because it is read from the texture that is about to
// be destroyed. A null texture is accepted.
void _texture_destroy(graphics_texture_t **texture) {
    if (*texture) {
        ui_texture_unclaim(_texture_bytes(*texture));
        graphics_texture_destroy(g_ui.graphics ? graphics_vk_get(g_ui.graphics) : nullptr, *texture);
        *texture = nullptr;
    }
}

// A backdrop or splash counts in the UI images' total (a server's assets may replace it); one that does not fit is
// destroyed at once and the screen is drawn in a flat colour.
graphics_texture_t *_texture_counted(graphics_texture_t *texture, const char *name) {
    // A null texture, from a failed load, passes straight through without a claim; a non-null
    // result has been claimed and is owned by the caller.
    if (texture && !ui_texture_claim(_texture_bytes(texture))) {
        logger_log(LOG_WARN, TAG,
                   "Background '%s' (%ux%u) does not fit in the memory for UI images; using a flat color", name,
                   texture->width, texture->height);
        graphics_texture_destroy(graphics_vk_get(g_ui.graphics), texture);
        return nullptr;
    }
    return texture;
}

graphics_texture_t *_ui_screen_asset_texture_acquire(const char *key) {
    if (!g_ui.graphics) {
        return nullptr;
    }
    // The read scope lasts until the function returns, so it covers both the lookup and the
    // texture creation that reads the bytes.
    reclaim_read_scope_t read;
    uint64_t length = 0;
    const void *bytes = assets_binary_get(key, ASSET_KIND_TEXTURE, &length);
    if (!bytes || length == 0) {
        logger_log(LOG_DEBUG, TAG, "No background texture '%s'; using a flat color", key);
        return nullptr;
    }
    return _texture_counted(
        graphics_texture_create_from_memory(graphics_vk_get(g_ui.graphics), bytes, static_cast<size_t>(length)), key);
}

graphics_texture_t *_menu_texture() {
    // Before the assets are loaded the attempt is not used up. The flag is set before loading, so
    // a missing picture costs one lookup and not one per frame.
    if (!g_menu_texture && !g_menu_asset_tried && g_ui.assets_loaded) {
        g_menu_asset_tried = true;
        g_menu_texture = _ui_screen_asset_texture_acquire("base:textures/ui/menu");
    }
    return g_menu_texture;
}

graphics_texture_t *_loading_texture() {
    // An existing picture wins, even one read from disk. The asset version takes its place after
    // ui_screen_textures_drop has cleared both the texture and the flags.
    if (g_loading_texture) {
        return g_loading_texture;
    }
    if (g_ui.assets_loaded && !g_loading_asset_tried) {
        g_loading_asset_tried = true;
        g_loading_texture = _ui_screen_asset_texture_acquire("base:textures/ui/splash");
    }
    // Reached before the assets are loaded, and also afterwards when the asset picture is missing
    // or does not fit. Without graphics the attempt is kept for later.
    if (!g_loading_texture && !g_loading_disk_tried && g_ui.graphics) {
        g_loading_disk_tried = true;
        g_loading_texture = _texture_counted(
            graphics_texture_create_from_file(graphics_vk_get(g_ui.graphics), "assets/base/textures/ui/splash.png"),
            "assets/base/textures/ui/splash.png");
        if (!g_loading_texture) {
            logger_log(LOG_DEBUG, TAG, "No background texture '%s'; using a flat color",
                       "assets/base/textures/ui/splash.png");
        }
    }
    return g_loading_texture;
}

// Stretches the picture over the whole viewport without keeping its proportions. A missing
// texture, or one without a descriptor, gives opaque black, so the world does not show through.
void _ui_screen_background_draw(graphics_texture_t *texture) {
    ImGuiViewport *vp = ImGui::GetMainViewport();
    ImVec2 p0 = vp->Pos;
    ImVec2 p1(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y);
    ImDrawList *dl = ImGui::GetBackgroundDrawList();
    if (texture && texture->descriptor) {
        dl->AddImage(reinterpret_cast<ImTextureID>(texture->descriptor), p0, p1, ImVec2(0, 0), ImVec2(1, 1),
                     IM_COL32_WHITE);
    } else {
        dl->AddRectFilled(p0, p1, IM_COL32(0, 0, 0, 255));
    }
}

// Releases what a screen leaving the stack held.
void _release(int32_t kind) {
    switch (kind) {
    case UI_SCREEN_WELCOME:
        // Forgetting the name makes the next visit generate a new one. The menu picture is left
        // alone although this screen draws it too, so a change from welcome to menu does not
        // reload it.
        g_welcome_prefilled = false;
        g_welcome_name[0] = '\0';
        break;
    case UI_SCREEN_MENU:
        _texture_destroy(&g_menu_texture);
        // Clearing the tried flag lets a later visit look the picture up again, even when this
        // visit found none.
        g_menu_asset_tried = false;
        break;
    case UI_SCREEN_LOADING:
        _texture_destroy(&g_loading_texture);
        g_loading_asset_tried = false;
        g_loading_disk_tried = false;
        break;
    default:
        break;
    }
}

void _loading_draw() {
    _ui_screen_background_draw(_loading_texture());
    ImGuiViewport *vp = ImGui::GetMainViewport();
    float X = vp->Pos.x, Y = vp->Pos.y, W = vp->Size.x, H = vp->Size.y;
    // The bar is placed in fractions of the viewport. At 1920 × 1080 it starts at x = 643.2, is
    // 633.6 wide and runs from y = 920.16 to 965.52, with a corner radius of 22.68.
    float left = X + 0.335f * W;
    float width = 0.33f * W;
    float top = Y + 0.852f * H;
    float bottom = Y + 0.894f * H;
    float radius = (bottom - top) * 0.5f;
    ImU32 colour = IM_COL32(0x5A, 0xD2, 0xFF, 0xEB);
    // The bar is in the foreground list, like the veil. The veil is added after the screen is
    // drawn, so it darkens the bar as well.
    ImDrawList *dl = ImGui::GetForegroundDrawList();
    float progress = g_ui.loading_progress;
    if (progress >= 0.0f) {
        float fill = (progress < 1.0f ? progress : 1.0f) * width;
        // A fill no wider than the corner radius is left out, as it is too narrow for the rounded
        // ends. At 1920 × 1080 that is progress below about 3.6 %.
        if (fill > radius) {
            dl->AddRectFilled(ImVec2(left, top), ImVec2(left + fill, bottom), colour, radius);
        }
    } else {
        // Negative progress means that the amount is unknown: a segment of 30 % of the bar slides
        // right and back once in 1 / 0.6, about 1.67 seconds. A fraction f of 0.25 and one of 0.75
        // both put it halfway, the first moving right and the second left.
        float segment = 0.3f * width;
        double t = ImGui::GetTime() * 0.6;
        float f = static_cast<float>(t - std::floor(t));
        float at = f < 0.5f ? 2.0f * f : 2.0f * (1.0f - f);
        float x0 = left + (width - segment) * at;
        dl->AddRectFilled(ImVec2(x0, top), ImVec2(x0 + segment, bottom), colour, radius);
    }
    if (g_ui.loading_status[0]) {
        ImVec2 size = ImGui::CalcTextSize(g_ui.loading_status);
        float tx = X + (W - size.x) * 0.5f;
        float ty = bottom + 24.0f + size.y;
        // In a short window that would fall off the bottom edge: keep the line inside it.
        if (ty > Y + H - size.y - 4.0f) {
            ty = Y + H - size.y - 4.0f;
        }
        dl->AddText(ImVec2(tx, ty), IM_COL32(0xDC, 0xDC, 0xDC, 0xFF), g_ui.loading_status);
    }
}

// An empty name is blank too. Nothing but the space character is skipped, so a tab counts as
// content.
bool _name_blank(const char *name) {
    for (const char *p = name; *p; ++p) {
        if (*p != ' ') {
            return false;
        }
    }
    return true;
}

void _name_generate_fresh() {
    // The first three bytes of a version 4 UUID are random; the fixed version and variant bits
    // come later, in bytes 6 and 8.
    uuid_t uuid;
    uuid_v4_generate(&uuid);
    ui_screen_name_generate(uuid.bytes, g_welcome_name, sizeof(g_welcome_name));
    g_welcome_prefilled = true;
}

void _language_chooser(float width) {
    ui_form_label(ui_tr("base:welcome.language"), width);
    char code[LOCALE_CODE_MAX + 1] = "";
    locale_code_get(code);
    locale_language_t *languages = nullptr;
    size_t count = locale_languages_list(&languages);
    // The bare code is shown unless the list has an entry for it with a non-empty name.
    const char *preview = code;
    for (size_t i = 0; i < count; ++i) {
        if (strcmp(languages[i].code, code) == 0 && languages[i].name[0]) {
            preview = languages[i].name;
        }
    }
    if (ImGui::BeginCombo("##welcome_lang", preview)) {
        for (size_t i = 0; i < count; ++i) {
            char label[LOCALE_CODE_MAX + LOCALE_NAME_MAX + 8];
            snprintf(label, sizeof(label), "%s (%s)", languages[i].name, languages[i].code);
            // The index serves as ID, so two languages with the same label remain separate items.
            ImGui::PushID(static_cast<int>(i));
            if (ImGui::Selectable(label, strcmp(languages[i].code, code) == 0)) {
                locale_set(languages[i].code);
            }
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    // The list belongs to this function and is fetched anew for every frame in which the chooser
    // is drawn.
    mem_free(languages);
}

void _welcome_draw() {
    _ui_screen_background_draw(_menu_texture());
    // Keyed on the flag and not on an empty field: a player who deletes the whole name keeps an
    // empty field instead of getting a new name at once.
    if (!g_welcome_prefilled) {
        _name_generate_fresh();
    }
    ImGuiViewport *vp = ImGui::GetMainViewport();
    float W = vp->Size.x, H = vp->Size.y;
    ImGui::SetNextWindowPos(vp->Pos);
    ImGui::SetNextWindowSize(vp->Size);
    ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                             ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                             ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoSavedSettings |
                             ImGuiWindowFlags_NoBringToFrontOnFocus;
    if (ImGui::Begin("##screen_welcome", nullptr, flags)) {
        // The title in a font 2.5 times the current size; ImGui 1.86 has no per-call font size, so the text is
        // drawn through the draw list at that size.
        const char *title = ui_tr("base:welcome.title");
        ImFont *font = ImGui::GetFont();
        float size = ImGui::GetFontSize() * 2.5f;
        ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, 0.0f, title);
        ImGui::GetWindowDrawList()->AddText(font, size,
                                            ImVec2(vp->Pos.x + (W - extent.x) * 0.5f, vp->Pos.y + 0.15f * H),
                                            ImGui::GetColorU32(ImGuiCol_Text), title);
        const float width = 460.0f;
        ImGui::SetCursorPos(ImVec2((W - width) * 0.5f, 0.33f * H));
        ImGui::BeginGroup();
        // Before the assets are loaded the chooser is left out and the name field moves up.
        if (g_ui.assets_loaded) {
            _language_chooser(width);
        }
        ImGui::Dummy(ImVec2(1.0f, 10.0f));
        ui_form_label(ui_tr("base:welcome.name"), width);
        ImGui::InputText("##welcome_name", g_welcome_name, sizeof(g_welcome_name));
        ui_button_padding_push();
        if (ImGui::Button(ui_tr("base:welcome.reroll"))) {
            _name_generate_fresh();
        }
        ui_button_padding_pop();
        ImGui::Dummy(ImVec2(1.0f, 14.0f));
        // Read after the input field and the reroll button, so the button state below matches this
        // frame's text.
        bool blank = _name_blank(g_welcome_name);
        // The button stands on the backdrop, not on a window: it is drawn opaque, also while it waits for a name
        // (then in the disabled text colour on a solid darker face rather than faded).
        const ImGuiStyle &style = ImGui::GetStyle();
        const ImVec4 face = style.Colors[blank ? ImGuiCol_FrameBg : ImGuiCol_Button];
        const ImVec4 hovered = style.Colors[blank ? ImGuiCol_FrameBg : ImGuiCol_ButtonHovered];
        const ImVec4 active = style.Colors[blank ? ImGuiCol_FrameBg : ImGuiCol_ButtonActive];
        ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(face.x, face.y, face.z, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(hovered.x, hovered.y, hovered.z, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(active.x, active.y, active.z, 1.0f));
        ImGui::PushStyleColor(ImGuiCol_Text, style.Colors[blank ? ImGuiCol_TextDisabled : ImGuiCol_Text]);
        // Must be pushed before BeginDisabled, which applies the disabled alpha at the moment it
        // is called.
        ImGui::PushStyleVar(ImGuiStyleVar_DisabledAlpha, 1.0f);
        ImGui::BeginDisabled(blank);
        ui_button_padding_push();
        bool go = ImGui::Button(ui_tr("base:welcome.continue"), ImVec2(width, 42.0f));
        ui_button_padding_pop();
        // These calls describe the last item, so they must follow the button before any other item
        // is submitted.
        g_continue_min = ImGui::GetItemRectMin();
        g_continue_max = ImGui::GetItemRectMax();
        g_continue_drawn = true;
        ImGui::EndDisabled();
        ImGui::PopStyleVar();
        ImGui::PopStyleColor(4);
        // While the fade-out runs this screen is still drawn and can be clicked. A second click
        // stores the name again, and the repeated request for the same target leaves the fade's
        // timing alone.
        if (go && !blank) {
            config_string_set("player.name", g_welcome_name);
            ui_screen_replace(UI_SCREEN_MENU);
        }
        ImGui::EndGroup();
    }
    // ImGui needs End after every Begin, also when Begin returned false.
    ImGui::End();
}

void _screen_draw(int32_t kind) {
    switch (kind) {
    case UI_SCREEN_LOADING:
        _loading_draw();
        break;
    case UI_SCREEN_WELCOME:
        _welcome_draw();
        break;
    case UI_SCREEN_MENU:
        _ui_screen_background_draw(_menu_texture());
        break;
    default:
        break;
    }
}

// An opacity of 0.5 gives alpha 127. Nothing is drawn or recorded at 0 or below, so g_veil then
// keeps the 0 that ui_screen_render set.
void _veil_draw(float opacity) {
    if (opacity <= 0.0f) {
        return;
    }
    g_veil = opacity;
    ImGuiViewport *vp = ImGui::GetMainViewport();
    int alpha = static_cast<int>(opacity * 255.0f);
    ImGui::GetForegroundDrawList()->AddRectFilled(vp->Pos, ImVec2(vp->Pos.x + vp->Size.x, vp->Pos.y + vp->Size.y),
                                                  IM_COL32(0, 0, 0, static_cast<unsigned>(alpha > 255 ? 255 : alpha)));
}

} // namespace

// Takes effect without a fade; when the stack is full the kind is dropped with a warning.
void ui_screen_push(int32_t kind) {
    if (g_screen_stack_size >= UI_SCREEN_STACK_MAX) {
        logger_log(LOG_WARN, TAG, "Screen stack full; ignoring push");
        return;
    }
    g_screen_stack[g_screen_stack_size++] = kind;
}

void ui_screen_pop(void) {
    if (g_screen_stack_size == 0) {
        return;
    }
    _release(g_screen_stack[--g_screen_stack_size]);
}

void ui_screen_replace(int32_t kind) {
    // An empty stack counts as loading here and in ui_screen_current, so asking for loading while
    // idle with nothing pushed starts no fade.
    int32_t top = g_screen_stack_size ? g_screen_stack[g_screen_stack_size - 1] : UI_SCREEN_LOADING;
    if (g_transition.active) {
        // Repeated requests for the same target must not restart the clock, or a caller asking
        // every frame would hold the fade at its beginning.
        if (kind == g_transition.target) {
            return;
        }
        // The old screen has not been swapped out yet, so going back to it just cancels the fade
        // and the veil vanishes at once.
        if (g_transition.phase == 0 && g_screen_stack_size && kind == top) {
            g_transition.active = 0;
            return;
        }
    } else if (kind == top) {
        return;
    }
    // Also reached during a fade towards another screen. In phase 1 the top is already the earlier
    // target, so that screen becomes the one that fades out, starting again from a clear view.
    g_transition.active = 1;
    g_transition.phase = 0;
    g_transition.target = kind;
    g_transition.start = _now();
}

int32_t ui_screen_current(void) {
    if (g_transition.active) {
        return g_transition.target;
    }
    return g_screen_stack_size ? g_screen_stack[g_screen_stack_size - 1] : UI_SCREEN_LOADING;
}

void ui_screen_render(void) {
    g_veil = 0.0f;
    if (!g_transition.active) {
        if (g_screen_stack_size) {
            _screen_draw(g_screen_stack[g_screen_stack_size - 1]);
        }
        return;
    }
    uint64_t now = _now();
    // A clock that reads earlier than the start counts as 0 elapsed instead of wrapping to a huge
    // unsigned value.
    uint64_t elapsed = now > g_transition.start ? now - g_transition.start : 0;
    if (g_transition.phase == 0) {
        if (elapsed < UI_SCREEN_FADE_MS) {
            if (g_screen_stack_size) {
                _screen_draw(g_screen_stack[g_screen_stack_size - 1]);
            }
            _veil_draw(static_cast<float>(elapsed) / static_cast<float>(UI_SCREEN_FADE_MS));
            return;
        }
        // The swap happens under the full veil. The old kind is released after its entry has been
        // overwritten; an empty stack gains its first entry here.
        if (g_screen_stack_size) {
            int32_t old = g_screen_stack[g_screen_stack_size - 1];
            g_screen_stack[g_screen_stack_size - 1] = g_transition.target;
            _release(old);
        } else {
            g_screen_stack[g_screen_stack_size++] = g_transition.target;
        }
        g_transition.phase = 1;
    }
    int32_t shown = g_screen_stack[g_screen_stack_size - 1];
    // True from 500 ms on. After one very long frame the swap above and this end can happen in the
    // same call.
    if (elapsed > 2 * UI_SCREEN_FADE_MS - 1) {
        g_transition.active = 0;
        _screen_draw(shown);
        return;
    }
    _screen_draw(shown);
    // At 375 ms elapsed this gives 1 - 125 / 250 = 0.5. If the clock steps back below 250 ms in
    // this phase, the unsigned difference becomes huge, the result negative, and the veil is left
    // out.
    float opacity = 1.0f - static_cast<float>(static_cast<double>(elapsed - UI_SCREEN_FADE_MS) / UI_SCREEN_FADE_MS);
    _veil_draw(opacity > 0.0f ? opacity : 0.0f);
}

// The tried flags are cleared even when no texture existed, since a picture that was missing may
// be in the new assets. Reloading waits for the next draw.
void ui_screen_textures_drop(void) {
    _texture_destroy(&g_loading_texture);
    _texture_destroy(&g_menu_texture);
    g_loading_asset_tried = false;
    g_loading_disk_tried = false;
    g_menu_asset_tried = false;
}

// The clock set by ui_screen_clock_set is kept, so a test does not have to inject it again.
void ui_screen_reset(void) {
    ui_screen_textures_drop();
    g_screen_stack_size = 0;
    memset(&g_transition, 0, sizeof(g_transition));
    g_welcome_prefilled = false;
    g_welcome_name[0] = '\0';
    g_continue_drawn = false;
    g_veil = 0.0f;
}

bool ui_screen_fading(void) {
    return g_transition.active != 0;
}

float ui_screen_veil_get(void) {
    return g_veil;
}

void ui_screen_clock_set(uint64_t (*now_ms)(void)) {
    g_now = now_ms;
}

void ui_screen_name_generate(const uint8_t bytes[3], char *out, uint64_t capacity) {
    if (!out || capacity == 0) {
        return;
    }
    // The bytes 31, 255 and 255 pick prefix 1, suffix 15 and number 55: "SteelHacker_55". Numbers
    // below 10 get a leading zero, and a short buffer cuts the name but still ends it.
    snprintf(out, capacity, "%s%s_%02u", k_welcome_prefixes[bytes[0] % 30], k_welcome_suffixes[bytes[1] % 30],
             static_cast<unsigned>(bytes[2] % 100));
}

// Points into the live edit buffer, so the text changes as the player types.
const char *ui_screen_welcome_name(void) {
    return g_welcome_name;
}

// Any of the four outputs may be null; when false is returned they are left untouched.
bool ui_screen_welcome_continue_rect(float *x0, float *y0, float *x1, float *y1) {
    if (!g_continue_drawn) {
        return false;
    }
    if (x0) {
        *x0 = g_continue_min.x;
    }
    if (y0) {
        *y0 = g_continue_min.y;
    }
    if (x1) {
        *x1 = g_continue_max.x;
    }
    if (y1) {
        *y1 = g_continue_max.y;
    }
    return true;
}
