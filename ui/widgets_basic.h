// Basic widget types: the registered widget types that window definitions build the game's windows from, beyond
// the nine built-in kinds of ui/widget.h.
//
// Registered by ui_widgets_basic_register (at UI start), in this order:
//   "row", "column"  children side by side / stacked, in a box of "width" × "size" ("height") when either is set
//   "grid"           children in a wrapping grid of "columns" (4)
//   "slot"           one item slot bound to a model item id, with clicks, drag and drop ("accept", "drag", "index")
//   "bar"            a progress bar of a model number against "max" (number or "$" path), with a "format" text
//   "json"           the window model as indented JSON
//   "list"           the children once per element of a model array (a scope per element: "$." is the element)
//   "tabs"           one tab per element of a model array, labelled by the element's "label"
//   "scroll"         children in a padded scrolling region
//   "log"            a log view of a model array of {text, color, time} lines, re-read only when it changed
//   "tile"           an icon tile with a cooldown shade
//   "key"            the key cap of an input action's binding
//   "tag_slot"       a slot cycling through the item members of a tag
//   "radial"         a radial menu of a model array; the hovered entry is written back to the model
//   "table"          one table row per element of a model array, "columns" widths, "item" cells
// Every type reads the window model through "$" paths; inside list, tabs and table rows "$." refers to the
// current element and "$$." to the whole model. Actions run through ui_action_execute_ctx.
//
// Each type's parse keeps its own element keys in a state record owned by the widget; a state that cannot be
// allocated rejects the element (it then draws nothing). Main thread only, inside the UI frame. Log tag "UI".
#pragma once

#include <cstddef>
#include <cstdint>

// Registers the fifteen types (a name already registered is replaced in place).
void ui_widgets_basic_register(void);

// The text of a bar: without a format (null or empty) "%.0f / %.0f" of value and max. With one, its first "%"
// is the placeholder: "%d" prints the value as a whole number (truncated), "%f" with 2 decimals, "%.Nf" (N one
// digit) with N decimals, and any other "%" (with the letter after it, if any) with none; the text before and
// after the placeholder is copied unchanged (never used as a format). A format without "%" shows the value alone.
void ui_bar_text(char *out, size_t capacity, const char *format, double value, double max);

// The fade of a log line of that age (seconds since its time stamp): 0 up to fade_after, then rising by 1 per
// fade_over seconds (per second when fade_over is 0 or less); 1 or more hides the line.
float ui_log_line_fade(double age, double fade_after, double fade_over);

// The member a tag slot shows at that UI time: floor(time / period) modulo count; a period of 0.05 or less
// counts as 1. 0 when count is 0.
uint32_t ui_tag_slot_pick(double time, double period, uint32_t count);

// How many times log widgets have read their lines from the model since start (diagnostics and tests).
uint64_t ui_widgets_log_collects(void);
