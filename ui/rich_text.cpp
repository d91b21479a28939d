/*
 * Lays out text that carries small inline tags for bold, underline and colour, and draws it
 * through ImGui, measures its height or reports its pieces to a callback. Each public function
 * sets up a pen and runs the same layout pass, so measuring and drawing break lines by the same
 * rules. The pass cuts the text at its tags and keeps a stack of styles; each run between tags is
 * wrapped word by word, and every piece placed goes through one function that traces, draws and
 * advances the pen. Fonts and line height come from ImGui's current font, so measure with the same
 * font pushed as for drawing.
 */
#include "ui/rich_text.h"

#include "client/imgui_layer.h"
#include "engine/platform/string.h"

#include <imgui.h>

#include <cfloat>
#include <cstring>

namespace {

// Slot 0 holds the base style, which leaves room for 15 nested tags.
constexpr int STYLE_DEPTH = 16;

struct style_t {
    uint32_t colour;
    uint8_t bold;
    uint8_t underline;
};

// The state of one layout pass. All x values share one coordinate space: line_x is where each line
// starts, right is the wrapping limit (FLT_MAX for none), and widest is the furthest x reached,
// not a width.
struct pen_t {
    float x, y;
    float line_x;
    float right;
    float line_height;
    float widest;
    bool draw;
    // Set once a piece has been placed, even in a pass that only measures.
    bool drew;
    float alpha; // applied when below 1
    ImDrawList *list;
    rich_text_piece_fn trace;
    void *trace_user;
};

// Reads a tag starting at the "<" at p. On success returns the byte after its ">" and fills the tag: kind
// 'b', 'u' or 'c', closing, and the colour of an opening colour tag. Null when it is not a tag.
const char *_tag_read(const char *p, char *kind, bool *closing, uint32_t *colour) {
    // The text ends in NUL and each byte is checked before the next is read, so a tag cut off by
    // the end of the text is refused without reading past it.
    const char *q = p + 1;
    *closing = *q == '/';
    if (*closing) {
        ++q;
    }
    char letter = *q;
    if (letter != 'b' && letter != 'u' && letter != 'c') {
        return nullptr;
    }
    ++q;
    // Only an opening colour tag carries a value; the closing one is plain "</c>". The spaces
    // before "#" are optional.
    if (letter == 'c' && !*closing) {
        while (*q == ' ') {
            ++q;
        }
        if (*q != '#') {
            return nullptr;
        }
        ++q;
        int digits[3];
        // Three hex digits, each widened to a byte by repeating it, which is what multiplying by
        // 17 does: f gives 255 and 8 gives 136 (0x88).
        for (int i = 0; i < 3; ++i) {
            digits[i] = string_hex_digit(q[i]);
            if (digits[i] < 0) {
                return nullptr;
            }
        }
        q += 3;
        *colour = IM_COL32(digits[0] * 17, digits[1] * 17, digits[2] * 17, 255);
    }
    while (*q == ' ') {
        ++q;
    }
    if (*q != '>') {
        return nullptr;
    }
    *kind = letter;
    return q + 1;
}

// Keeps monospaced text monospaced when it turns bold. The result may be null, in which case
// _span_font falls back to drawing the text twice.
ImFont *_bold_font() {
    ImFont *current = ImGui::GetFont();
    ImFont *mono = imgui_layer_font_mono();
    if (mono && current == mono) {
        return imgui_layer_font_mono_bold();
    }
    return imgui_layer_font_bold();
}

// Scales the alpha the colour already has and rounds to nearest: 255 at 0.5 becomes 128. Alpha
// below zero counts as zero, and the colour channels are untouched.
uint32_t _alpha_apply(uint32_t colour, float alpha) {
    if (alpha >= 1.0f) {
        return colour;
    }
    float a = alpha > 0.0f ? alpha : 0.0f;
    uint32_t byte = (colour >> IM_COL32_A_SHIFT) & 0xFF;
    uint32_t scaled = static_cast<uint32_t>(a * static_cast<float>(byte) + 0.5f);
    if (scaled > 255) {
        scaled = 255;
    }
    return (colour & ~IM_COL32_A_MASK) | (scaled << IM_COL32_A_SHIFT);
}

struct _span_font_t {
    ImFont *font;
    float size;
    bool fake_bold;
};

// The size stays that of the current font even when the bold font is used, so that bold and plain
// pieces share a line.
_span_font_t _span_font(const style_t &style) {
    _span_font_t f{ImGui::GetFont(), ImGui::GetFontSize(), false};
    if (style.bold) {
        ImFont *bold = _bold_font();
        if (bold) {
            f.font = bold;
        } else {
            f.fake_bold = true;
        }
    }
    return f;
}

// The 0 turns off ImGui's own wrapping; line breaks are decided in _span alone.
float _measure(const _span_font_t &f, const char *b, const char *e) {
    return f.font->CalcTextSizeA(f.size, FLT_MAX, 0.0f, b, e).x;
}

void _newline(pen_t &pen) {
    pen.x = pen.line_x;
    pen.y += pen.line_height;
}

// Places one piece that is already known to belong on the current line. The pen advances whether
// or not anything is drawn, which keeps measuring and drawing in step.
void _piece(pen_t &pen, const _span_font_t &f, const style_t &style, const char *b, const char *e) {
    float width = _measure(f, b, e);
    uint32_t colour = _alpha_apply(style.colour, pen.alpha);
    if (pen.trace) {
        rich_text_piece_t piece{b, e, pen.x, pen.y, colour, style.bold, style.underline};
        pen.trace(&piece, pen.trace_user);
    }
    if (pen.draw && pen.list) {
        pen.list->AddText(f.font, f.size, ImVec2(pen.x, pen.y), colour, b, e);
        if (f.fake_bold) {
            // Imitates bold with a second copy one pixel to the right. The extra pixel is not
            // added to the width.
            pen.list->AddText(f.font, f.size, ImVec2(pen.x + 1.0f, pen.y), colour, b, e);
        }
        if (style.underline) {
            float y = pen.y + f.size - 1.0f;
            pen.list->AddLine(ImVec2(pen.x, y), ImVec2(pen.x + width, y), colour, 1.0f);
        }
    }
    pen.x += width;
    // Spaces after a word may run past the limit, so the reach is capped: with right at 100 and a
    // piece ending at 104, widest becomes 100.
    float reach = pen.x < pen.right ? pen.x : pen.right;
    if (reach > pen.widest) {
        pen.widest = reach;
    }
    pen.drew = true;
}

// Length of the UTF-8 character starting at p (1 for a stray continuation byte), never past e.
const char *_char_next(const char *p, const char *e) {
    // The first byte is skipped unconditionally, so callers must pass p before e. In return each
    // call moves forward, which is what lets the cutting loops in _span end.
    ++p;
    while (p < e && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) {
        ++p;
    }
    return p;
}

// Wraps greedily, one word with its trailing spaces at a time. A tag inside a word ends the span,
// so the two halves are wrapped as separate words.
void _span(pen_t &pen, const style_t &style, const char *s, const char *e) {
    if (s >= e) {
        return;
    }
    _span_font_t f = _span_font(style);
    while (s < e) {
        if (*s == '\n') {
            _newline(pen);
            ++s;
            continue;
        }
        const char *word_end = s;
        while (word_end < e && *word_end != ' ' && *word_end != '\n') {
            ++word_end;
        }
        const char *spaces_end = word_end;
        while (spaces_end < e && *spaces_end == ' ') {
            ++spaces_end;
        }
        // The spaces are left out of the measure, so they never push a word that fits onto the
        // next line.
        float word_width = _measure(f, s, word_end);
        // At the start of a line there is nothing to gain from moving down, and doing so would
        // leave an empty line above an overlong word.
        if (pen.x > pen.line_x && pen.x + word_width > pen.right) {
            _newline(pen);
        }
        // A word wider than the rest of the line is cut into the longest pieces that fit, one character at least.
        while (s < word_end && _measure(f, s, word_end) > pen.right - pen.x) {
            const char *cut = _char_next(s, word_end);
            while (cut < word_end) {
                const char *next = _char_next(cut, word_end);
                // With 50 pixels left and characters 12 wide, four fit (48) and the fifth (60)
                // ends the piece.
                if (_measure(f, s, next) > pen.right - pen.x) {
                    break;
                }
                cut = next;
            }
            _piece(pen, f, style, s, cut);
            _newline(pen);
            s = cut;
        }
        // Nothing is left here when the cutting used up the word and no spaces follow it.
        if (s < spaces_end) {
            _piece(pen, f, style, s, spaces_end);
        }
        s = spaces_end;
    }
}

// Text before a tag is laid out in the style that held until then, and only afterwards does the
// tag change the stack.
void _layout(pen_t &pen, const char *text, uint32_t colour) {
    style_t stack[STYLE_DEPTH];
    int depth = 0;
    stack[0] = {colour, 0, 0};
    const char *cut = text;
    const char *p = text;
    while ((p = strchr(p, '<')) != nullptr) {
        _span(pen, stack[depth], cut, p);
        char kind = 0;
        bool closing = false;
        uint32_t tag_colour = 0;
        const char *after = _tag_read(p, &kind, &closing, &tag_colour);
        if (!after) {
            // A "<" that starts no tag stays in the text and is printed with the next span.
            // Stepping past it keeps strchr from finding it again.
            cut = p;
            ++p;
            continue;
        }
        // A closing tag ends the innermost open style whatever its letter, so in "<b><u>x</b>y"
        // the y is still bold. With nothing open it is dropped.
        if (closing) {
            if (depth > 0) {
                --depth;
            }
        } else if (depth < STYLE_DEPTH - 1) {
            // The new level starts as a copy, so nested tags add to the style around them.
            stack[depth + 1] = stack[depth];
            ++depth;
            if (kind == 'b') {
                stack[depth].bold = 1;
            } else if (kind == 'u') {
                stack[depth].underline = 1;
            } else {
                stack[depth].colour = tag_colour;
            }
        }
        cut = after;
        p = after;
    }
    _span(pen, stack[depth], cut, cut + strlen(cut));
}

pen_t _pen(float x, float y, float right, bool draw) {
    pen_t pen{};
    pen.x = x;
    pen.y = y;
    pen.line_x = x;
    pen.right = right;
    pen.line_height = ImGui::GetTextLineHeight();
    pen.widest = x;
    pen.draw = draw;
    pen.alpha = 1.0f;
    pen.list = draw ? ImGui::GetWindowDrawList() : nullptr;
    return pen;
}

void _render(const char *text, uint32_t colour, float alpha, bool wrap) {
    if (!text) {
        return;
    }
    ImVec2 start = ImGui::GetCursorScreenPos();
    float right = FLT_MAX;
    if (wrap) {
        float avail = ImGui::GetContentRegionAvail().x;
        // At least one pixel of width keeps the limit to the right of the line start, even in a
        // region with no room.
        right = start.x + (avail > 1.0f ? avail : 1.0f);
    }
    pen_t pen = _pen(start.x, start.y, right, true);
    pen.alpha = alpha;
    _layout(pen, text, colour);
    // Drawing straight into the list does not move ImGui's cursor, so an item of the text's size
    // reserves the space. With 16-pixel lines, two lines reserve 32 pixels.
    if (pen.drew) {
        ImGui::Dummy(ImVec2(pen.widest - start.x, pen.y + pen.line_height - start.y));
    }
}

} // namespace

void rich_text_render(const char *text, uint32_t colour) {
    _render(text, colour, 1.0f, false);
}

void rich_text_render_wrapped(const char *text, uint32_t colour, float alpha) {
    _render(text, colour, alpha, true);
}

// The pen starts at zero, so its final y is the height of the lines above the last one: three
// 16-pixel lines give 32 + 16 = 48. Text that places no piece, such as an empty string, has height
// 0.
float rich_text_wrapped_height(const char *text, float width) {
    if (!text) {
        return 0.0f;
    }
    pen_t pen = _pen(0.0f, 0.0f, width > 1.0f ? width : 1.0f, false);
    _layout(pen, text, IM_COL32_WHITE);
    return pen.drew ? pen.y + pen.line_height : 0.0f;
}

// Draws without wrapping and reserves no layout space, so ImGui's cursor stays where it was. A
// newline in the text returns to position.x.
void rich_text_draw_at(rich_text_pos_t position, const char *text, uint32_t colour) {
    if (!text) {
        return;
    }
    pen_t pen = _pen(position.x, position.y, FLT_MAX, true);
    _layout(pen, text, colour);
}

// Reports pieces in layout order with positions relative to 0,0 and draws nothing. A width of zero
// or less means no wrapping, and one between 0 and 1 counts as 1. The piece handed to fn lives
// only for that call, and its text pointers point into the caller's text.
void rich_text_layout_trace(const char *text, float width, uint32_t colour, rich_text_piece_fn fn, void *user) {
    if (!text) {
        return;
    }
    pen_t pen = _pen(0.0f, 0.0f, width <= 0.0f ? FLT_MAX : (width > 1.0f ? width : 1.0f), false);
    pen.trace = fn;
    pen.trace_user = user;
    _layout(pen, text, colour);
}
