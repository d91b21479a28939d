// Composite UI elements: the drawing-layer entries that draw more than one ImGui item or paint their own shapes
// (ui_slot with drag and drop, ui_log with selection and copy, ui_radial, ui_item_tooltip, ui_keycap, ui_icon_box,
// ui_icon_tile; declared in ui/ui_draw.h with the records they take). This header holds the pure pieces of their
// rules, so the rules can be read and checked without drawing.
//
// Drag and drop: a slot with an item and a drag kind is a drag source carrying one of the payload types below; a
// slot with an accept mask is a drop target for the types the mask names (2 item, 4 block-entity slot, 8 hand) and
// reports the delivered drop in its result, with the dragged item's id whatever the payload type. Clicks are
// reported only while no drag is in flight and only for a release within ImGui's drag threshold of the press.
//
// Main thread only, inside the UI frame.
#pragma once

#include <cstdint>

// Each payload carries the item it drags, so that a drop target can tell what would arrive (a hand that holds
// another item takes nothing from a chest slot, and says so).
#define UI_PAYLOAD_ITEM "HMG_ITEM"       // the item id with its terminating zero
#define UI_PAYLOAD_BE_SLOT "HMG_BE_SLOT" // u16 block-entity slot index, then the item id with its terminating zero
#define UI_PAYLOAD_HAND "HMG_HAND"       // u8 hand (0 left, 1 right), then the item id with its terminating zero

// The segment of a radial menu of count items under a pointer at (dx, dy) from its centre (screen y down):
// segment 0 is centred straight up and the others follow clockwise; -1 when count is 0 or the pointer is nearer
// than inner or further than radius + 40.
int32_t ui_radial_index(float dx, float dy, uint32_t count, float radius, float inner);

// The text of a key cap for a binding name: leading "Ctrl+" and "Shift+" removed ("^" prefixed for Ctrl), then
// one leading "Left " or "Right "; one upper-case letter is lowered unless Shift was given; "?" for an empty name.
// At most 23 characters of the name are kept.
void ui_keycap_text(const char *binding, char *out, uint64_t capacity);

// The texture key of a mouse or wheel binding ("Mouse Left" gives "base:textures/ui/input/mouse_left"); false for
// other bindings.
bool ui_keycap_texture_key(const char *binding, char *out, uint64_t capacity);
