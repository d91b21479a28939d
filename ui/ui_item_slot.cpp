/*
 * Resolves an item id to a texture and draws it as a square slot in the current ImGui window. Both
 * ui_item_icon and ui_item_slot go through _icon, which takes the facts of the item's definition
 * from _source, tries the icon texture first where that applies, and otherwise asks _previews. The
 * only state kept here is the table of preview functions; while it is empty, only icon textures
 * can appear. A slot is painted from back to front, so later parts cover earlier ones: background,
 * border, icon, overlays, count badge, caption.
 */
#include "ui/ui_item_slot.h"

#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"
#include "engine/intern.h"
#include "engine/reclaim.h"
#include "ui/ui_draw.h"
#include "ui/ui_texture.h"
#include "ui/ui_theme.h"

#include <imgui.h>

#include <cfloat>
#include <cstdio>
#include <cstring>

namespace {

// Zeroed at start, so each function pointer is tested before it is called.
ui_item_previews_t s_previews{};

// Three UTF-8 bytes; with the NUL, ui_caption_fit needs four bytes for it.
const char *const k_ellipsis = "\xE2\x80\xA6"; // …

// What an item shows: an icon texture key, and/or a block preview, and/or a model preview.
struct _icon_source_t {
    bool known;
    const char *icon_key; // interned, or null
    uint32_t icon_tint;   // 0xRRGGBB
    uint32_t block_index; // 0: none
    bool has_block;
    bool block_preview; // go straight to the block preview
    bool has_model;
    const char *item;
};

// Copies what _icon needs out of the definition, because the read scope ends on return and the
// definition must not be used after that. The icon key is therefore interned instead of pointing
// into the definition. An unknown item comes back with known false and everything else empty.
_icon_source_t _source(const char *item, uint8_t shape) {
    _icon_source_t s{};
    s.item = item;
    reclaim_read_scope_t read;
    const item_def_t *def = items_def_get(item);
    if (!def) {
        return s;
    }
    s.known = true;
    s.icon_key = def->icon_texture && def->icon_texture[0] ? intern_get(def->icon_texture) : nullptr;
    s.icon_tint = def->icon_tint;
    s.has_model = def->model && def->model[0];
    bool modeled = false;
    if (def->block) {
        s.has_block = true;
        s.block_index = blocks_id_get(def->block);
        const block_def_t *block = blocks_def_get(def->block);
        modeled = block && block->kind == BLOCK_KIND_MODELED;
    }
    // Shape 2 on a plain block with an icon gives true, so the shaped preview is shown. The same
    // shape on a modeled block gives false and keeps the icon. Shape 0 gives true only when there
    // is no icon, and an item without a block always gives false.
    s.block_preview = def->block && ((shape != 0 && !modeled) || !s.icon_key);
    return s;
}

// Tries the block first and the item's model second, so a block preview that returns null still
// leaves the model a chance. An unregistered block ends the search at once, even for an item that
// has a model.
void *_previews(const _icon_source_t &s, uint8_t shape) {
    if (s.has_block && s.block_index == 0) {
        return nullptr; // a block that is not registered
    }
    if (s.block_index != 0 && s_previews.block_preview_shaped) {
        void *preview = s_previews.block_preview_shaped(s.block_index, shape);
        if (preview) {
            return preview;
        }
    }
    if (s.has_model && s_previews.item_preview) {
        return s_previews.item_preview(s.item);
    }
    return nullptr;
}

// The icon and whether it is the icon texture (tinted).
void *_icon(const char *item, uint8_t shape, bool *is_texture, uint32_t *tint) {
    *is_texture = false;
    if (!item || !item[0]) {
        return nullptr;
    }
    _icon_source_t s = _source(item, shape);
    if (!s.known) {
        return nullptr;
    }
    if (!s.block_preview && s.icon_key) {
        // Tells the two reasons for a null texture apart: still pending keeps the slot empty for
        // now, while missing goes on to the previews below.
        bool missing = false;
        void *texture = ui_texture_get(s.icon_key, &missing);
        if (texture) {
            *is_texture = true;
            *tint = s.icon_tint;
            return texture;
        }
        if (!missing) {
            return nullptr; // not loaded yet: nothing this frame
        }
    } else if (!s.icon_key && !s.has_block && !s.has_model) {
        return nullptr;
    }
    return _previews(s, shape);
}

// Theme colours are packed as 0xRRGGBBAA, so they are taken apart here for ImGui's own order.
// 0xFFC800FF gives red 255, green 200, blue 0, alpha 255.
ImU32 _col(const char *token, uint32_t fallback) {
    uint32_t c = ui_theme_color(token, fallback);
    return IM_COL32((c >> 24) & 0xFF, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
}

} // namespace

void ui_item_previews_set(const ui_item_previews_t *previews) {
    if (previews) {
        s_previews = *previews;
    } else {
        memset(&s_previews, 0, sizeof(s_previews));
    }
}

// Points at the live table, so a later ui_item_previews_set shows through a pointer obtained
// earlier.
const ui_item_previews_t *ui_item_previews_get(void) {
    return &s_previews;
}

// The tint is set to white before the lookup, so it is valid even when no icon is found or a
// preview is returned.
void *ui_item_icon(const char *item, uint8_t shape, uint32_t *tint) {
    if (tint) {
        *tint = 0xFFFFFF;
    }
    bool is_texture = false;
    uint32_t item_tint = 0xFFFFFF;
    void *icon = _icon(item, shape, &is_texture, &item_tint);
    if (icon && is_texture && tint) {
        *tint = item_tint;
    }
    return icon;
}

void ui_caption_fit(char *text, uint64_t capacity, float font_size, float max_width) {
    if (!text || capacity == 0) {
        return;
    }
    ImFont *font = ImGui::GetFont();
    if (font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, text).x <= max_width) {
        return;
    }
    size_t ellipsis = strlen(k_ellipsis);
    size_t length = strlen(text);
    // Room for the ellipsis and the NUL.
    while (length > 0 && length + ellipsis + 1 > capacity) {
        // Drops one byte, then goes on while the byte at the new end is a continuation byte
        // (10xxxxxx). For a final "é" (C3 A9) the length falls by two, so no half character stays.
        do {
            --length;
        } while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80);
    }
    for (;;) {
        char probe[256];
        snprintf(probe, sizeof(probe), "%.*s%s", static_cast<int>(length), text, k_ellipsis);
        // Length 0 ends the loop even if the ellipsis alone is too wide, so it always finishes.
        if (length == 0 || font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, probe).x <= max_width) {
            break;
        }
        do {
            --length;
        } while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80);
    }
    memcpy(text + length, k_ellipsis, ellipsis + 1);
}

bool ui_item_slot(const char *button_id, const char *item, uint32_t count, float size, bool selected, uint8_t shape,
                  bool unaffordable, const char *caption, const uint64_t *overlays, uint32_t overlay_count) {
    // Must be read before the button or dummy is submitted, since either one moves the cursor.
    ImVec2 p = ImGui::GetCursorScreenPos();
    bool hovered = false;
    if (button_id) {
        ImGui::InvisibleButton(button_id, ImVec2(size, size));
        hovered = ImGui::IsItemHovered();
    } else {
        ImGui::Dummy(ImVec2(size, size));
    }
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImVec2 q(p.x + size, p.y + size);
    dl->AddRectFilled(p, q, unaffordable ? _col("slot_bg_unaffordable", 0x461212BE) : _col("slot_bg", 0x141414B4),
                      4.0f);
    // Being unaffordable wins over selection and hover for the colour; the line width below still
    // shows those two.
    ImU32 border = unaffordable            ? _col("slot_border_unaffordable", 0xE63C3CFF)
                   : (selected || hovered) ? _col("slot_border_selected", 0xFFC800FF)
                                           : _col("slot_border", 0xD2D2D25A);
    dl->AddRect(p, q, border, 4.0f, 0, selected ? 3.0f : (hovered ? 2.5f : 1.5f));

    bool has_item = item && item[0];
    if (has_item) {
        bool is_texture = false;
        uint32_t tint = 0xFFFFFF;
        void *icon = _icon(item, shape, &is_texture, &tint);
        if (icon) {
            // A slot of 50 pixels gets an inset of 4, leaving an icon of 42.
            float inset = 0.08f * size;
            dl->AddImage(reinterpret_cast<ImTextureID>(icon), ImVec2(p.x + inset, p.y + inset),
                         ImVec2(q.x - inset, q.y - inset), ImVec2(0, 0), ImVec2(1, 1),
                         is_texture ? ui_tint_col32(tint) : IM_COL32_WHITE);
        }
    }
    float overlay_side = 0.2f * size;
    float oy = p.y + 3.0f;
    // Overlays stack down the left edge. A zero id is skipped without leaving a gap, because oy
    // moves only after an image is drawn.
    for (uint32_t i = 0; overlays && i < overlay_count; ++i) {
        if (!overlays[i]) {
            continue;
        }
        dl->AddImage(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(overlays[i])), ImVec2(p.x + 3.0f, oy),
                     ImVec2(p.x + 3.0f + overlay_side, oy + overlay_side));
        oy += overlay_side + 1.0f;
    }
    ImU32 badge_bg = _col("badge_bg", 0x000000A0);
    ImU32 badge_shadow = _col("badge_shadow", 0x000000C8);
    ImU32 badge_text = _col("badge_text", 0xFFFFFFFF);
    // An unaffordable item shows its count even at 0 or 1, where the badge is otherwise left out.
    if (count > 1 || (has_item && unaffordable)) {
        char text[16];
        snprintf(text, sizeof(text), "%u", count);
        ImVec2 ts = ImGui::CalcTextSize(text);
        ImVec2 tp(q.x - 3.0f - ts.x, p.y + 1.0f);
        dl->AddRectFilled(ImVec2(tp.x - 2.0f, tp.y), ImVec2(q.x - 1.0f, tp.y + ts.y), badge_bg, 3.0f);
        dl->AddText(ImVec2(tp.x + 1.0f, tp.y + 1.0f), badge_shadow, text);
        dl->AddText(tp, badge_text, text);
    }
    char label[64] = "";
    // A null caption means the item's own caption; an empty string means no caption at all.
    if (!caption && has_item) {
        names_item_caption(item, label, sizeof(label));
    } else if (caption) {
        snprintf(label, sizeof(label), "%s", caption);
    }
    if (label[0]) {
        float font_size = ImGui::GetFontSize() * 0.72f;
        ui_caption_fit(label, sizeof(label), font_size, size - 6.0f);
        ImFont *font = ImGui::GetFont();
        ImVec2 ts = font->CalcTextSizeA(font_size, FLT_MAX, 0.0f, label);
        ImVec2 tp(p.x + (size - ts.x) * 0.5f, q.y - 2.0f - ts.y);
        dl->AddRectFilled(ImVec2(p.x + 1.0f, tp.y - 1.0f), ImVec2(q.x - 1.0f, q.y - 1.0f), badge_bg, 3.0f,
                          ImDrawFlags_RoundCornersBottom);
        dl->AddText(font, font_size, ImVec2(tp.x + 1.0f, tp.y + 1.0f), badge_shadow, label);
        dl->AddText(font, font_size, tp, badge_text, label);
    }
    return hovered;
}
