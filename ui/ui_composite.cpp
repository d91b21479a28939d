/*
 * Draws the composite widgets of the game UI with Dear ImGui: item slots with drag and drop, icon
 * boxes and tiles, a radial menu, item tooltips and key caps. Each widget is laid out, drawn and
 * evaluated within its one call, so it needs a current ImGui window; what spans frames, such as a
 * drag in flight, is held by ImGui. Texture keys go through one helper that yields null when there
 * is nothing to show, and the callers then draw a frame, a letter or text instead. Slots report
 * clicks and drops through a result struct, the radial menu through the hovered index it returns.
 */
#include "ui/ui_composite.h"

#include "client/imgui_layer.h"
#include "client/input.h"
#include "console/assets.h"
#include "console/locale.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"
#include "ui/ui_draw.h"
#include "ui/ui_item_slot.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"

#include <imgui.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr float _PI = 3.14159265358979f;

// Turns a texture key into the handle ImGui draws with. Null stands for a null or empty key, a key
// that could not be interned or a texture that is not available, so callers need just one check
// before falling back.
void *_texture(const char *key) {
    if (!key || !key[0]) {
        return nullptr;
    }
    const char *interned = assets_texture_key_intern(key);
    return interned ? ui_texture_get(interned, nullptr) : nullptr;
}

ImU32 _col(uint32_t rgba) {
    return ui_rgba_to_col32(rgba);
}

// The first byte of the fallback text ("?" when there is none), centred in the box.
void _first_char_centred(ImDrawList *dl, ImVec2 p, ImVec2 size, const char *fallback, ImU32 colour) {
    char text[2] = {fallback && fallback[0] ? fallback[0] : '?', '\0'};
    ImVec2 ts = ImGui::CalcTextSize(text);
    dl->AddText(ImVec2(p.x + (size.x - ts.x) * 0.5f, p.y + (size.y - ts.y) * 0.5f), colour, text);
}

bool _starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Mouse clicks of a hovered slot: a release of the button within the drag threshold of its press.
bool _released_in_place(ImGuiMouseButton button) {
    if (!ImGui::IsMouseReleased(button)) {
        return false;
    }
    // The zero lock threshold makes ImGui return the raw distance from the press, however small;
    // the default would report no movement for short drags.
    ImVec2 delta = ImGui::GetMouseDragDelta(button, 0.0f);
    float threshold = ImGui::GetIO().MouseDragThreshold;
    // Compares squares, which saves the root. With a threshold of 6, a release 3 across and 4 down
    // from the press gives 25 <= 36 and counts as a click.
    return delta.x * delta.x + delta.y * delta.y <= threshold * threshold;
}

// Makes the slot just submitted a drag source and draws the preview that follows the mouse. It
// acts on ImGui's last item, so it has to run directly after ui_item_slot. Empty slots and drag
// kinds outside 1 to 3 start nothing.
void _drag_source(const ui_slot_desc_t *desc, const char *item) {
    if (!item || desc->drag_kind == 0 || desc->drag_kind > 3 || !ImGui::BeginDragDropSource()) {
        return;
    }
    // The slot or hand first, then the item with its terminating zero (ids are cut to what a result holds).
    char data[sizeof(uint16_t) + sizeof(ui_slot_result_t::dropped_item)];
    // One byte is held back for the terminator, so even the longest id behind a two-byte slot
    // number fits data exactly.
    const size_t length = strnlen(item, sizeof(ui_slot_result_t::dropped_item) - 1);
    // The payload layout depends on the kind: 1 is the id alone, 2 a uint16_t slot and the id, 3
    // one hand byte and the id. _drop_target reads the same offsets, so both must change together.
    // ImGui copies the bytes, which is why a local buffer is enough.
    if (desc->drag_kind == 1) {
        ImGui::SetDragDropPayload(UI_PAYLOAD_ITEM, item, strlen(item) + 1);
    } else if (desc->drag_kind == 2) {
        const uint16_t slot = desc->drag_slot;
        memcpy(data, &slot, sizeof(slot));
        memcpy(data + sizeof(slot), item, length);
        data[sizeof(slot) + length] = '\0';
        ImGui::SetDragDropPayload(UI_PAYLOAD_BE_SLOT, data, sizeof(slot) + length + 1);
    } else {
        data[0] = static_cast<char>(desc->drag_hand);
        memcpy(data + 1, item, length);
        data[1 + length] = '\0';
        ImGui::SetDragDropPayload(UI_PAYLOAD_HAND, data, 1 + length + 1);
    }
    // The preview leaves id null, so the nested ui_slot call only draws and returns before it
    // reaches the drag code again.
    ui_slot_desc_t preview = {};
    preview.item = item;
    preview.count = desc->count;
    preview.size = 40.0f;
    preview.shape = desc->shape;
    preview.caption = "";
    ui_slot(&preview, nullptr);
    char name[128];
    names_item(items_def_get(item), item, name, sizeof(name));
    ImGui::SameLine();
    float text_h = ImGui::GetTextLineHeight();
    // Centres the text line beside the 40 pixel preview: a 16 pixel line moves down by 12.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (40.0f - text_h) * 0.5f);
    ImGui::Text("%s x%u", name, desc->count);
    ImGui::EndDragDropSource();
}

// The item id of a payload from offset on (empty when the payload ends there), cut to what the result holds.
void _dropped_item(const ImGuiPayload *payload, size_t offset, ui_slot_result_t *result) {
    const size_t size = static_cast<size_t>(payload->DataSize);
    // strnlen stops at the payload's end, so an id without a terminator is not read past DataSize.
    // For slot bytes plus "abc" and its zero, size is 6, offset 2, the bound 4 and the length 3.
    size_t length = size > offset ? strnlen(static_cast<const char *>(payload->Data) + offset, size - offset) : 0;
    length = length < sizeof(result->dropped_item) - 1 ? length : sizeof(result->dropped_item) - 1;
    memcpy(result->dropped_item, static_cast<const char *>(payload->Data) + offset, length);
    result->dropped_item[length] = '\0';
}

// Takes a payload released over the last item and fills the drop fields of result. Each drag kind
// k is accepted by bit 1 << k of accept_mask, so kinds 1, 2 and 3 need 2, 4 and 8, and drop_kind
// reports the same number. AcceptDragDropPayload returns a payload only once the button is
// released, so merely hovering leaves drop_kind at 0.
void _drop_target(const ui_slot_desc_t *desc, ui_slot_result_t *result) {
    if (desc->accept_mask == 0 || !ImGui::BeginDragDropTarget()) {
        return;
    }
    const ImGuiPayload *payload = nullptr;
    if ((desc->accept_mask & 2) && (payload = ImGui::AcceptDragDropPayload(UI_PAYLOAD_ITEM)) && payload->Data &&
        result) {
        result->drop_kind = 1;
        _dropped_item(payload, 0, result);
    } else if ((desc->accept_mask & 4) && (payload = ImGui::AcceptDragDropPayload(UI_PAYLOAD_BE_SLOT)) &&
               payload->DataSize >= 2 && result) {
        // Copied bytewise because the payload data has no guaranteed alignment for a uint16_t.
        uint16_t slot = 0;
        memcpy(&slot, payload->Data, sizeof(slot));
        result->drop_kind = 2;
        result->dropped_slot = static_cast<int16_t>(slot);
        _dropped_item(payload, sizeof(slot), result);
    } else if ((desc->accept_mask & 8) && (payload = ImGui::AcceptDragDropPayload(UI_PAYLOAD_HAND)) &&
               payload->DataSize >= 1 && result) {
        result->drop_kind = 3;
        result->dropped_hand = *static_cast<const uint8_t *>(payload->Data);
        _dropped_item(payload, 1, result);
    }
    // Must run for every successful BeginDragDropTarget, also when no payload type matched.
    ImGui::EndDragDropTarget();
}

} // namespace

// ---- item slot

void ui_slot(const ui_slot_desc_t *desc, ui_slot_result_t *result) {
    // Cleared before any early return, so a caller never reads values of an earlier frame, even
    // for a null desc or a slot without an id.
    if (result) {
        memset(result, 0, sizeof(*result));
    }
    if (!desc) {
        return;
    }
    ui_item_begin();
    // A size of zero or less selects the theme's slot size.
    float size = desc->size > 0.0f ? desc->size : static_cast<float>(ui_theme_size("slot", 56.0));
    // An empty id is treated like null from here on, so such a slot is drawn as empty and cannot
    // be dragged.
    const char *item = desc->item && desc->item[0] ? desc->item : nullptr;
    char button[96];
    if (desc->id) {
        snprintf(button, sizeof(button), "##slot_%s", desc->id);
    }
    uint64_t overlays[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        overlays[i] = reinterpret_cast<uint64_t>(_texture(desc->overlays[i]));
    }
    bool hovered = ui_item_slot(desc->id ? button : nullptr, item, desc->count, size, desc->selected != 0, desc->shape,
                                desc->unaffordable != 0, desc->caption, overlays, 3);
    // A slot without an id is display only: it reports no hover or click and takes no part in drag
    // and drop.
    if (!desc->id) {
        return;
    }
    // Read before _drag_source, so a drag that begins in this very call does not count as in
    // flight yet.
    const ImGuiPayload *in_flight = ImGui::GetDragDropPayload();
    if (result) {
        result->hovered = hovered ? 1 : 0;
        result->shift = ImGui::GetIO().KeyShift ? 1 : 0;
    }
    // Clicks are reported only while nothing is being dragged; otherwise the release that drops an
    // item would also click the slot under it.
    if (!in_flight && hovered) {
        if (result) {
            result->clicked = _released_in_place(ImGuiMouseButton_Left) ? 1 : 0;
            result->right_clicked = _released_in_place(ImGuiMouseButton_Right) ? 1 : 0;
        }
        _drag_source(desc, item);
        return;
    }
    // Also called while the slot is not hovered: ImGui needs the source submitted each frame of a
    // drag to keep drawing its preview.
    _drag_source(desc, item);
    if (in_flight && in_flight->Data) {
        _drop_target(desc, result);
    }
}

// ---- icon box and tile

void ui_icon_box(const char *texture, const char *fallback, float w, float h) {
    ImVec2 size(w <= 0.0f ? 32.0f : w, h <= 0.0f ? 32.0f : h);
    float x = 0.0f;
    float y = 0.0f;
    // Space is taken before the texture is looked up, so the layout stays the same whether the
    // image or the letter box is drawn.
    ui_reserve(size.x, size.y, &x, &y);
    ImVec2 p(x, y);
    ImVec2 q(x + size.x, y + size.y);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    void *id = _texture(texture);
    if (id) {
        dl->AddImageRounded(reinterpret_cast<ImTextureID>(id), p, q, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4.0f);
        return;
    }
    dl->AddRectFilled(p, q, ImGui::GetColorU32(ImGuiCol_FrameBg), 4.0f);
    dl->AddRect(p, q, ImGui::GetColorU32(ImGuiCol_Border), 4.0f, 0, 1.0f);
    _first_char_centred(dl, p, size, fallback, ImGui::GetColorU32(ImGuiCol_TextDisabled));
}

void ui_icon_tile(const char *texture, const char *fallback, float size, float progress, bool active) {
    float s = size <= 0.0f ? 28.0f : size;
    float x = 0.0f;
    float y = 0.0f;
    ui_reserve(s, s, &x, &y);
    ImVec2 p(x, y);
    ImVec2 q(x + s, y + s);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(p, q, _col(active ? 0x0A0C10AAu : 0x0A0C106Eu), 4.0f);
    ImU32 tint = _col(active ? 0xFFFFFFEBu : 0xFFFFFF82u);
    void *id = _texture(texture);
    if (id) {
        dl->AddImage(reinterpret_cast<ImTextureID>(id), p, q, ImVec2(0, 0), ImVec2(1, 1), tint);
    } else {
        _first_char_centred(dl, p, ImVec2(s, s), fallback, tint);
    }
    if (progress > 0.0f) {
        // The shade grows upward from the bottom edge and is capped at the full tile: progress
        // 0.25 on a 28 pixel tile darkens the lowest 7 pixels.
        float shade = (progress < 1.0f ? progress : 1.0f) * s;
        dl->AddRectFilled(ImVec2(p.x, q.y - shade), q, _col(0x00000096u), 4.0f);
    }
    if (active) {
        dl->AddRect(p, q, _col(0xE6EBF5DCu), 4.0f, 0, 1.5f);
    } else {
        dl->AddRect(p, q, _col(0x464C58A0u), 4.0f, 0, 1.0f);
    }
}

// ---- radial menu

int32_t ui_radial_index(float dx, float dy, uint32_t count, float radius, float inner) {
    if (count == 0) {
        return -1;
    }
    float d = sqrtf(dx * dx + dy * dy);
    // The pointer may overshoot the rim by 40 pixels and still select: with radius 150 the ring
    // ends at 190.
    if (d < inner || d > radius + 40.0f) {
        return -1;
    }
    float a = 2.0f * _PI / static_cast<float>(count);
    // Half a wedge before straight up. With 4 items a wedge is 90 degrees and start is -135, so
    // wedge 0 spans -135 to -45.
    float start = -0.5f * _PI - 0.5f * a;
    float angle = atan2f(dy, dx) - start;
    // Brings the angle into one turn. fmodf keeps the sign, so a negative remainder still needs a
    // full turn added: with 4 items, straight left can come out as -45 and becomes 315, which is
    // wedge 3.
    angle = fmodf(angle, 2.0f * _PI);
    if (angle < 0.0f) {
        angle += 2.0f * _PI;
    }
    // With 4 items, a pointer to the right has angle 135, and 135 / 90 = 1.5 gives wedge 1. The
    // modulo catches a tiny negative angle that rounds up to a full turn, which would otherwise
    // yield count itself.
    return static_cast<int32_t>(static_cast<uint32_t>(floorf(angle / a)) % count);
}

int32_t ui_radial(const char *, const ui_radial_item_t *items, uint32_t count, float radius, float inner_radius) {
    if (radius <= 0.0f) {
        radius = 150.0f;
    }
    if (inner_radius < 0.0f) {
        inner_radius = 0.0f;
    }
    // The 12 extra pixels leave a 6 pixel margin around the wheel for the backdrop circle; radius
    // 150 reserves a 312 pixel square with its centre at 156.
    float side = 2.0f * radius + 12.0f;
    float x = 0.0f;
    float y = 0.0f;
    ui_reserve(side, side, &x, &y);
    // Checked after the space is reserved, so an empty menu takes up the same room as a filled
    // one.
    if (count == 0 || !items) {
        return -1;
    }
    ImVec2 c(x + radius + 6.0f, y + radius + 6.0f);
    float a = 2.0f * _PI / static_cast<float>(count);
    float start = -0.5f * _PI - 0.5f * a;
    float px = 0.0f;
    float py = 0.0f;
    ui_pointer_get(&px, &py);
    int32_t hovered = ui_radial_index(px - c.x, py - c.y, count, radius, inner_radius);

    ImDrawList *dl = ImGui::GetWindowDrawList();
    dl->AddCircleFilled(c, radius + 6.0f, _col(0x0A0C1096u), 48);
    float text_h = ImGui::GetTextLineHeight();
    for (uint32_t i = 0; i < count; ++i) {
        float a0 = start + a * static_cast<float>(i);
        float a1 = a0 + a;
        // Hover wins over current, so the current item loses its own colour while the pointer
        // selects it.
        uint32_t fill = static_cast<int32_t>(i) == hovered ? 0x5A96DCEBu : items[i].current ? 0x465A78DCu : 0x282E3AD2u;
        dl->PathClear();
        dl->PathLineTo(c);
        dl->PathArcTo(c, radius, a0, a1, 24);
        dl->PathFillConvex(_col(fill));
        dl->AddLine(c, ImVec2(c.x + cosf(a0) * radius, c.y + sinf(a0) * radius), _col(0x14161CDCu), 1.5f);
        // Label and icon sit on the wedge's middle angle, halfway between the hub and the rim.
        float mid = a0 + 0.5f * a;
        float r = 0.5f * (inner_radius + radius);
        ImVec2 at(c.x + cosf(mid) * r, c.y + sinf(mid) * r);
        const char *label = items[i].label ? items[i].label : "";
        ImVec2 ts = ImGui::CalcTextSize(label);
        ImU32 label_col = static_cast<int32_t>(i) == hovered ? IM_COL32_WHITE : _col(0xD2D6DCFFu);
        void *icon = _texture(items[i].icon);
        if (icon) {
            // Raises the 24 pixel icon by half a text line, so that icon and label together are
            // centred on the wedge point.
            ImVec2 ic(at.x, at.y - 0.5f * text_h);
            dl->AddImage(reinterpret_cast<ImTextureID>(icon), ImVec2(ic.x - 12.0f, ic.y - 12.0f),
                         ImVec2(ic.x + 12.0f, ic.y + 12.0f));
            dl->AddText(ImVec2(at.x - 0.5f * ts.x, ic.y + 12.0f), label_col, label);
        } else {
            dl->AddText(ImVec2(at.x - 0.5f * ts.x, at.y - 0.5f * ts.y), label_col, label);
        }
    }
    // Drawn after the wedges, because they all run to the centre and the hub has to cover their
    // tips and the dividing lines.
    dl->AddCircleFilled(c, inner_radius, _col(0x0E1014EBu), 48);
    dl->AddCircle(c, radius, _col(0x14161CDCu), 48, 2.0f);
    dl->AddCircleFilled(ImVec2(px, py), 4.0f, _col(0xFFFFFFE6u), 12);
    dl->AddCircle(ImVec2(px, py), 5.0f, _col(0x14161CDCu), 12, 1.5f);
    if (hovered >= 0 && items[hovered].label && items[hovered].label[0]) {
        ImVec2 ts = ImGui::CalcTextSize(items[hovered].label);
        dl->AddText(ImVec2(c.x - 0.5f * ts.x, c.y - 0.5f * ts.y), IM_COL32_WHITE, items[hovered].label);
    }
    return hovered;
}

// ---- item tooltip

namespace {

// One row of the block property list: an optional unit, null for a plain number, and the locale
// key of its label.
struct _prop_t {
    const char *unit;
    const char *label;
};

// Writes "label: value unit". %g drops trailing zeros and keeps six significant digits, so 7850
// stays "7850" while 1500000 becomes "1.5e+06".
void _prop_line(const _prop_t &prop, float value) {
    char text[64];
    if (prop.unit) {
        snprintf(text, sizeof(text), "%g %s", static_cast<double>(value), prop.unit);
    } else {
        snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    }
    ImGui::Text("%s: %s", locale_get(prop.label), text);
}

// Lists the physical properties of a block inside the open tooltip. Values of zero or less are
// left out; the pollution multiplier is neutral at 1 and is shown whenever it differs, including
// at 0.
void _block_props(const block_def_t *block) {
    float density = block->density;
    bool any = density > 0.0f || block->hardness > 0.0f || block->strength > 0.0f ||
               block->luminosity_intensity > 0.0f || block->radioactivity > 0.0f || block->magnetism > 0.0f ||
               block->fertility > 0.0f || block->melting_point > 0.0f || block->boiling_point > 0.0f ||
               block->pollution_multiplier != 1.0f;
    // Leaves before the separator, so a block without properties gets no stray line.
    if (!any) {
        return;
    }
    ImGui::Separator();
    // Runs parallel to props: entry i of one belongs to entry i of the other, and the loop bound
    // of 9 and the luminosity index 3 below depend on this order.
    const float values[] = {
        density,          block->hardness,  block->strength,      block->luminosity_intensity, block->radioactivity,
        block->magnetism, block->fertility, block->melting_point, block->boiling_point};
    static const _prop_t props[] = {
        {"kg/m3", "base:ui.items.props.density"},       {nullptr, "base:ui.items.props.hardness"},
        {"Pa", "base:ui.items.props.strength"},         {nullptr, "base:ui.items.props.luminosity"},
        {"Bq/kg", "base:ui.items.props.radioactivity"}, {nullptr, "base:ui.items.props.magnetism"},
        {nullptr, "base:ui.items.props.fertility"},     {"K", "base:ui.items.props.melting_point"},
        {"K", "base:ui.items.props.boiling_point"},
    };
    for (int i = 0; i < 9; ++i) {
        if (values[i] <= 0.0f) {
            continue;
        }
        _prop_line(props[i], values[i]);
        // Bit 12 marks that a light colour is present. The channels are 4 bits each with red
        // lowest: 0x1F80 gives red 0, green 8/15 and blue 15/15.
        if (i == 3 && (block->luminosity_color & 0x1000)) {
            uint16_t c = block->luminosity_color;
            ImVec4 colour(static_cast<float>(c & 0xF) / 15.0f, static_cast<float>((c >> 4) & 0xF) / 15.0f,
                          static_cast<float>((c >> 8) & 0xF) / 15.0f, 1.0f);
            ImGui::SameLine();
            ImGui::ColorButton("##lumcol", colour,
                               ImGuiColorEditFlags_NoPicker | ImGuiColorEditFlags_NoTooltip |
                                   ImGuiColorEditFlags_NoDragDrop,
                               ImVec2(14.0f, 14.0f));
        }
    }
    if (block->pollution_multiplier != 1.0f) {
        _prop_line({nullptr, "base:ui.items.props.pollution_multiplier"}, block->pollution_multiplier);
    }
}

} // namespace

// Shows the tooltip of an item while the last ImGui item is hovered, so it must be called right
// after the widget it belongs to. Icon and name come first, then the description, the block's
// properties and the optional note, each left out when there is nothing to show.
void ui_item_tooltip_note(const char *item, const char *note) {
    if (!item || !item[0] || !ImGui::IsItemHovered()) {
        return;
    }
    ImGui::BeginTooltip();
    float side = static_cast<float>(ui_theme_size("slot_preview", 72.0));
    uint32_t tint = 0xFFFFFF;
    void *icon = ui_item_icon(item, 0, &tint);
    if (icon) {
        // tint is 0xRRGGBB; the shift makes room for an alpha byte of 0xFF, so the icon is drawn
        // opaque.
        ImGui::Image(reinterpret_cast<ImTextureID>(icon), ImVec2(side, side), ImVec2(0, 0), ImVec2(1, 1),
                     ImGui::ColorConvertU32ToFloat4(ui_rgba_to_col32(tint << 8 | 0xFF)), ImVec4(0, 0, 0, 0));
    } else {
        // The position is taken before Dummy moves the cursor, so the frame lands on the space
        // Dummy reserves and the name stays in the same place as with an icon.
        ImVec2 p = ImGui::GetCursorScreenPos();
        ImGui::Dummy(ImVec2(side, side));
        ImGui::GetWindowDrawList()->AddRect(p, ImVec2(p.x + side, p.y + side), _col(0x96969678u), 4.0f, 0, 1.0f);
    }
    const item_def_t *def = items_def_get(item);
    char name[128];
    names_item(def, item, name, sizeof(name));
    ImFont *bold = imgui_layer_font_bold();
    // Push and pop share this condition, since ImGui's font stack must be balanced even when no
    // bold font is loaded.
    if (bold) {
        ImGui::PushFont(bold);
    }
    ImGui::TextUnformatted(name);
    if (bold) {
        ImGui::PopFont();
    }
    float wrap = 22.0f * ImGui::GetFontSize();
    if (def && def->description) {
        const char *text = locale_get(def->description);
        if (text && text[0]) {
            // The wrap position is an x coordinate in the window rather than a width, hence the
            // added cursor position.
            ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
            ImGui::TextUnformatted(text);
            ImGui::PopTextWrapPos();
        }
    }
    const block_def_t *block = def && def->block ? blocks_def_get(def->block) : nullptr;
    if (block) {
        _block_props(block);
    }
    if (note && note[0]) {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetColorU32(ImGuiCol_TextDisabled));
        ImGui::TextUnformatted(note);
        ImGui::PopStyleColor();
        ImGui::PopTextWrapPos();
    }
    ImGui::EndTooltip();
}

void ui_item_tooltip(const char *item) {
    ui_item_tooltip_note(item, nullptr);
}

// ---- key cap

bool ui_keycap_texture_key(const char *binding, char *out, uint64_t capacity) {
    if (!binding || !out || capacity == 0 || !(_starts_with(binding, "Mouse ") || _starts_with(binding, "Wheel "))) {
        return false;
    }
    snprintf(out, static_cast<size_t>(capacity), "base:textures/ui/input/%s", binding);
    // Starts behind the fixed prefix, so only the binding part is lowered and gets underscores.
    for (char *c = out + strlen("base:textures/ui/input/"); *c; ++c) {
        if (*c >= 'A' && *c <= 'Z') {
            *c = static_cast<char>(*c - 'A' + 'a');
        } else if (*c == ' ') {
            *c = '_';
        }
    }
    return true;
}

// Shortens a binding name to fit a key cap: "Ctrl+A" becomes "^a", "Shift+A" becomes "A" and "Left
// Alt" becomes "Alt". A null or empty binding gives "?".
void ui_keycap_text(const char *binding, char *out, uint64_t capacity) {
    if (!out || capacity == 0) {
        return;
    }
    const char *text = binding ? binding : "";
    if (!text[0]) {
        snprintf(out, static_cast<size_t>(capacity), "?");
        return;
    }
    bool ctrl = false;
    bool shift = false;
    // Loops so that the modifiers are stripped in whichever order they come.
    for (;;) {
        if (_starts_with(text, "Ctrl+")) {
            ctrl = true;
            text += 5;
        } else if (_starts_with(text, "Shift+")) {
            shift = true;
            text += 6;
        } else {
            break;
        }
    }
    // The trailing space matters: a key named just "Left" or "Right" keeps its name.
    if (_starts_with(text, "Left ")) {
        text += 5;
    } else if (_starts_with(text, "Right ")) {
        text += 6;
    }
    char body[24];
    snprintf(body, sizeof(body), "%s", text);
    // Case carries the shift state, so a single letter is lowered unless Shift was part of the
    // binding; longer names keep their spelling.
    if (body[0] >= 'A' && body[0] <= 'Z' && body[1] == '\0' && !shift) {
        body[0] = static_cast<char>(body[0] - 'A' + 'a');
    }
    snprintf(out, static_cast<size_t>(capacity), "%s%s", ctrl ? "^" : "", body);
}

// Draws the key bound to an action: mouse and wheel bindings as a texture when one is available,
// all else as a text cap. A null or unknown action leaves the label empty and so shows "?".
void ui_keycap(const char *action, float size) {
    float s = size <= 0.0f ? 20.0f : size;
    uint32_t index = action ? input_action_by_id(action) : INPUT_ACTION_MAX;
    char label[32] = "";
    if (index < INPUT_ACTION_MAX) {
        snprintf(label, sizeof(label), "%s", input_action_binding_name(index));
    }
    char key[96];
    if (ui_keycap_texture_key(label, key, sizeof(key))) {
        void *texture = _texture(key);
        if (texture) {
            float x = 0.0f;
            float y = 0.0f;
            ui_reserve(s, s, &x, &y);
            ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(texture), ImVec2(x, y),
                                                 ImVec2(x + s, y + s), ImVec2(0, 0), ImVec2(1, 1), _col(0xFFFFFFDCu));
            return;
        }
    }
    char text[32];
    ui_keycap_text(label, text, sizeof(text));
    ImVec2 ts = ImGui::CalcTextSize(text);
    // The cap widens with its text but is never narrower than it is high: at size 20, a 30 pixel
    // text gives 40, while a 7 pixel one gives 17 and is raised to 20.
    float w = ts.x + 0.5f * s > s ? ts.x + 0.5f * s : s;
    float x = 0.0f;
    float y = 0.0f;
    ui_reserve(w, s, &x, &y);
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 p(x, y);
    ImVec2 q(x + w, y + s);
    ImU32 border = ImGui::GetColorU32(ImGuiCol_Border);
    dl->AddRectFilled(p, q, ImGui::GetColorU32(ImGuiCol_FrameBg), 4.0f);
    dl->AddRect(p, q, border, 4.0f, 0, 1.0f);
    dl->AddLine(ImVec2(p.x + 3.0f, q.y - 2.0f), ImVec2(q.x - 3.0f, q.y - 2.0f), border, 1.5f);
    // One pixel above the centre, to balance the line along the lower edge.
    dl->AddText(ImVec2(p.x + (w - ts.x) * 0.5f, p.y + (s - ts.y) * 0.5f - 1.0f), ImGui::GetColorU32(ImGuiCol_Text),
                text);
}
