// Item icons and item slots: an item drawn the way every inventory, hot bar and picker shows it.
//
// Icon choice: an item placing a block that takes shapes (not a modeled block) with a non-zero shape shows the
// shaped block preview; otherwise its icon texture (tinted with its icon tint) when it has one; an icon texture
// that will not come falls back to the block preview, then to the item's model preview. Previews come from the
// renderer through ui_item_previews_t (set when a renderer is part of the program; without it they are absent).
//
// A slot is a square at the window cursor: background and border in the theme's slot colours, the icon inset by
// 8 % of the side, up to a few small overlay images, a count badge and a caption shortened with "…" to fit.
//
// Main thread only, inside the UI frame.
#pragma once

#include <cstdint>

// The renderer's previews, as ImGui texture ids (null while not rendered yet or unavailable).
struct ui_item_previews_t {
    void *(*block_preview_shaped)(uint32_t block_index, uint8_t shape);
    void *(*item_preview)(const char *item);
};
// Installs the preview services (copied); null removes them.
void ui_item_previews_set(const ui_item_previews_t *previews);
// The services installed last (all null when none were).
const ui_item_previews_t *ui_item_previews_get(void);

// The icon of an item, or null; *tint (optional) gets 0xFFFFFF, or the item's tint for its icon texture.
void *ui_item_icon(const char *item, uint8_t shape, uint32_t *tint);
// Draws one slot; true when hovered (never without a button id).
bool ui_item_slot(const char *button_id, const char *item, uint32_t count, float size, bool selected, uint8_t shape,
                  bool unaffordable, const char *caption, const uint64_t *overlays, uint32_t overlay_count);

// Shortens text in place (whole UTF-8 characters from its end) until it plus "…" is at most max_width wide at
// the font size, then appends "…"; text that fits is left as it is. capacity is the buffer's size.
void ui_caption_fit(char *text, uint64_t capacity, float font_size, float max_width);
