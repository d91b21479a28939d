// Rich text: the small markup of chat lines, console output, logs, labels and overlays, laid out with word wrap
// and drawn with ImGui.
//
// Markup: "<b>"..."</b>" bold, "<u>"..."</u>" underline, "<c #rgb>"..."</c>" an opaque colour (three hex
// digits, each d giving d × 17). Spaces may stand before the "#" and before the closing bracket. Anything else
// after "<" is ordinary text; there is no escape. Any closing tag closes the innermost open span; a closing tag
// with nothing open is consumed. Spans nest up to 15 deep; deeper opening tags are consumed without effect.
//
// Bold uses the ImGui layer's bold font (bold monospace inside the monospace font) at the current size, or the
// text drawn twice one pixel apart when that font is not loaded. Words wrap at spaces; a word wider than a
// whole line is broken between UTF-8 characters. Colours here are ImGui packed colours.
//
// Main thread only, inside the UI frame; nothing allocates.
#pragma once

#include <cstdint>

struct rich_text_pos_t {
    float x, y;
};

// Draws the text at the window cursor without wrapping and reserves the covered rectangle as one item.
void rich_text_render(const char *text, uint32_t colour);
// As rich_text_render, wrapping at the available content width; alpha below 1 scales every colour's alpha.
void rich_text_render_wrapped(const char *text, uint32_t colour, float alpha);
// Height of the text wrapped at width: 0 when nothing would be drawn, else the last line's top plus one line
// height. Draws nothing.
float rich_text_wrapped_height(const char *text, float width);
// Draws the text with its top-left at the screen position, without wrapping or reserving an item.
void rich_text_draw_at(rich_text_pos_t position, const char *text, uint32_t colour);

// One laid-out piece of text, for tests: the bytes [begin, end) of the source drawn at (x, y) with the span's
// style. rich_text_layout_trace runs the layout as a measurement (wrapping at width, or not at all for a width
// of 0 or less) and calls fn for every piece.
struct rich_text_piece_t {
    const char *begin;
    const char *end;
    float x, y;
    uint32_t colour;
    uint8_t bold;
    uint8_t underline;
};
typedef void (*rich_text_piece_fn)(const rich_text_piece_t *piece, void *user);
void rich_text_layout_trace(const char *text, float width, uint32_t colour, rich_text_piece_fn fn, void *user);
