// The composite elements of the drawing layer in their plain form: each takes the layout step and occupies the
// space it is asked for, so windows and plug-ins that use them lay out correctly. The full elements (slot drag
// and drop, log selection and copy, the radial menu's wedges, the item tooltip's details) replace these bodies.
#include "ui/ui_draw.h"

#include "client/input.h"
#include "content/names.h"
#include "ui/rich_text.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"

#include "console/assets.h"

#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <cstring>

namespace {

// Looks a texture up by its interned key. Null comes back for a null or empty key, for a key that
// does not intern and for a texture that ui_texture_get does not give; the icon functions take
// null as the sign to draw their fallback box.
void *_texture(const char *key) {
    if (!key || !key[0]) {
        return nullptr;
    }
    const char *interned = assets_texture_key_intern(key);
    return interned ? ui_texture_get(interned, nullptr) : nullptr;
}

// A framed box with the first character of the fallback text, centred.
void _fallback_box(ImVec2 p, ImVec2 size, const char *fallback) {
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + size.x, p.y + size.y);
    dl->AddRectFilled(p, q, IM_COL32(0x20, 0x20, 0x20, 0xB4), 4.0f);
    dl->AddRect(p, q, IM_COL32(0xD2, 0xD2, 0xD2, 0x5A), 4.0f);
    if (fallback && fallback[0]) {
        const char *end = fallback + 1;
        // Takes in the UTF-8 continuation bytes (10xxxxxx) so that the whole first character is
        // measured and drawn: for "é" (C3 A9) end moves from 1 to 2, for "A" it stays at 1.
        while (*end && (static_cast<unsigned char>(*end) & 0xC0) == 0x80) {
            ++end;
        }
        ImVec2 ts = ImGui::CalcTextSize(fallback, end);
        dl->AddText(ImVec2(p.x + (size.x - ts.x) * 0.5f, p.y + (size.y - ts.y) * 0.5f),
                    ImGui::GetColorU32(ImGuiCol_Text), fallback, end);
    }
}

} // namespace

void ui_icon_box(const char *texture, const char *fallback, float w, float h) {
    ui_item_begin();
    ImVec2 size(w <= 0.0f ? 32.0f : w, h <= 0.0f ? 32.0f : h);
    // The position is read before Dummy, because Dummy moves the cursor on. The picture is then
    // painted over the space already reserved, and the Dummy stays the last item for hover tests
    // that follow.
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(size);
    void *id = _texture(texture);
    if (id) {
        ImGui::GetWindowDrawList()->AddImageRounded(reinterpret_cast<ImTextureID>(id), p,
                                                    ImVec2(p.x + size.x, p.y + size.y), ImVec2(0, 0), ImVec2(1, 1),
                                                    IM_COL32_WHITE, 4.0f);
    } else {
        _fallback_box(p, size, fallback);
    }
}

void ui_icon_tile(const char *texture, const char *fallback, float size, float progress, bool active) {
    ui_item_begin();
    float side = size <= 0.0f ? 28.0f : size;
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImVec2 q(p.x + side, p.y + side);
    ImGui::Dummy(ImVec2(side, side));
    void *id = _texture(texture);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    if (id) {
        dl->AddImage(reinterpret_cast<ImTextureID>(id), p, q);
    } else {
        _fallback_box(p, ImVec2(side, side), fallback);
    }
    // Shades the part of the tile below the progress mark, so the dark area shrinks downwards as
    // progress rises: with side 28 and progress 0.25 it starts 7 pixels down and covers the lower
    // 21. Values of 0 or less and of 1 or more draw no shade.
    if (progress > 0.0f && progress < 1.0f) {
        dl->AddRectFilled(ImVec2(p.x, p.y + side * progress), q, IM_COL32(0, 0, 0, 0x8C));
    }
    // Drawn last so that the frame lies over both the picture and the shade.
    if (active) {
        dl->AddRect(p, q, IM_COL32(0xFF, 0xC8, 0x00, 0xFF), 3.0f, 0, 2.0f);
    }
}

void ui_log(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
            bool rich) {
    // Cleared on every call, before the visibility test, so a copied flag from an earlier frame
    // does not linger.
    if (state) {
        state->copied = 0;
    }
    bool visible = ui_scroll_begin(id ? id : "##log", w, h);
    if (visible) {
        for (uint64_t i = 0; lines && i < count; ++i) {
            const ui_log_line_t &line = lines[i];
            // A fade of 1 is fully gone; such lines are skipped and take up no height, so the
            // lines after them move up.
            if (line.fade >= 1.0f || !line.text) {
                continue;
            }
            // Colour 0 means the current theme text colour, so a line cannot ask for fully
            // transparent black through this field.
            uint32_t colour = line.colour ? ui_rgba_to_col32(line.colour) : ImGui::GetColorU32(ImGuiCol_Text);
            // Fade runs opposite to alpha: 0.25 gives 0.75. Negative fades count as 0, which keeps
            // alpha from exceeding 1.
            float alpha = 1.0f - (line.fade > 0.0f ? line.fade : 0.0f);
            if (rich) {
                rich_text_render_wrapped(line.text, colour, alpha);
            } else {
                ImGui::PushStyleColor(ImGuiCol_Text, colour);
                // Multiplied with the current style alpha rather than replacing it, so a log
                // inside a half-faded window stays half-faded. The text goes through "%s" because
                // a percent sign in a line must not be read as a format.
                ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * alpha);
                ImGui::TextWrapped("%s", line.text);
                ImGui::PopStyleVar();
                ImGui::PopStyleColor();
            }
        }
        // Runs after the lines, when the cursor is at the end of the content; earlier it would
        // scroll to the wrong place. The request is cleared only once it is carried out, so one
        // made while the region is not visible waits for a later frame.
        if (state && state->scroll_to_bottom) {
            ImGui::SetScrollHereY(1.0f);
            state->scroll_to_bottom = 0;
        }
    }
    // Called whether or not the region was visible, to match ui_scroll_begin.
    ui_scroll_end();
}

void ui_slot(const ui_slot_desc_t *desc, ui_slot_result_t *result) {
    // The result is zeroed before the descriptor is checked, so a null descriptor or a slot
    // without an id reports no hover and no clicks.
    if (result) {
        memset(result, 0, sizeof(*result));
    }
    if (!desc) {
        return;
    }
    ui_item_begin();
    float size = desc->size > 0.0f ? desc->size : static_cast<float>(ui_theme_size("slot", 56.0));
    char button[160];
    if (desc->id) {
        // ImGui hides what follows "##", so the string serves as identity only. The buffer holds
        // 152 bytes of the id after the prefix; longer ids are cut, and two that differ only
        // beyond that point would become the same.
        snprintf(button, sizeof(button), "##slot_%s", desc->id);
    }
    uint64_t overlays[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        overlays[i] = reinterpret_cast<uint64_t>(_texture(desc->overlays[i]));
    }
    // The button string is written only when there is an id, so null is passed otherwise. An
    // overlay without a texture goes in as 0 in its own place, which keeps the positions of the
    // others.
    bool hovered = ui_item_slot(desc->id ? button : nullptr, desc->item, desc->count, size, desc->selected != 0,
                                desc->shape, desc->unaffordable != 0, desc->caption, overlays, 3);
    // IsItemClicked asks about the last ImGui item, so nothing may be submitted between the slot
    // and these reads. Shift is the key's state in this frame, whether or not there was a click.
    if (result && desc->id) {
        result->hovered = hovered ? 1 : 0;
        result->clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left) ? 1 : 0;
        result->right_clicked = ImGui::IsItemClicked(ImGuiMouseButton_Right) ? 1 : 0;
        result->shift = ImGui::GetIO().KeyShift ? 1 : 0;
    }
}

void ui_item_tooltip_note(const char *item, const char *note) {
    // Works on the item submitted just before, so it has to be called right after the element it
    // describes. The name is looked up only while that item is hovered.
    if (!item || !item[0] || !ImGui::IsItemHovered()) {
        return;
    }
    char name[128];
    names_item_caption(item, name, sizeof(name));
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(name);
    if (note && note[0]) {
        ImGui::TextDisabled("%s", note);
    }
    ImGui::EndTooltip();
}

void ui_item_tooltip(const char *item) {
    ui_item_tooltip_note(item, nullptr);
}

int32_t ui_radial(const char *, const ui_radial_item_t *items, uint32_t count, float radius, float) {
    ui_item_begin();
    // Reserves the square around the full circle: a radius of 80 takes 160 by 160. A radius of
    // zero or less still takes 2 by 2, so the item never has an empty size.
    float side = (radius > 0.0f ? radius : 1.0f) * 2.0f;
    ImGui::Dummy(ImVec2(side, side));
    (void)items;
    (void)count;
    return -1;
}

void ui_keycap(const char *action, float size) {
    ui_item_begin();
    // Indices below 64 are actions; 64 stands for none, so a null action takes the same path as an
    // index out of range and shows "?". An action with no binding name shows it too.
    uint32_t index = action ? input_action_by_id(action) : 64;
    const char *label = index < 64 ? input_action_binding_name(index) : "?";
    if (!label || !label[0]) {
        label = "?";
    }
    ImVec2 ts = ImGui::CalcTextSize(label);
    float side = size > 0.0f ? size : ImGui::GetFrameHeight();
    // The cap is square until the label with 5 pixels on each side needs more: at side 24, a 10
    // pixel label gives 24 by 24 and a 40 pixel label gives 50 by 24.
    ImVec2 box(ts.x + 10.0f > side ? ts.x + 10.0f : side, side);
    ImVec2 p = ImGui::GetCursorScreenPos();
    ImGui::Dummy(box);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + box.x, p.y + box.y);
    dl->AddRectFilled(p, q, IM_COL32(0x30, 0x30, 0x30, 0xE6), 4.0f);
    dl->AddRect(p, q, IM_COL32(0xB4, 0xB4, 0xB4, 0xC8), 4.0f);
    dl->AddText(ImVec2(p.x + (box.x - ts.x) * 0.5f, p.y + (box.y - ts.y) * 0.5f), IM_COL32_WHITE, label);
}
