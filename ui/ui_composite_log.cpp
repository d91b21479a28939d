// The log view: a scrolling child region of lines that rest on its bottom edge while they fit, with mouse
// selection (click, Shift+click, drag), Ctrl+A, Escape and Ctrl+C copying the selected lines as plain text.
#include "ui/ui_composite.h"

#include "engine/platform/mem.h"
#include "engine/rich_text.h"
#include "ui/rich_text.h"
#include "ui/ui_draw.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// A window background less opaque than this leaves the lines on the world: they get a backing of their own.
constexpr float _BACKED_BELOW = 0.5f;
// Opacity of that backing for a fully shown line.
constexpr float _BACKING_ALPHA = 0.55f;

float _line_height(const ui_log_line_t &line, float width, bool rich) {
    if (!line.text) {
        return 0.0f;
    }
    if (rich) {
        return rich_text_wrapped_height(line.text, width);
    }
    return ImGui::CalcTextSize(line.text, nullptr, false, width).y;
}

bool _visible(const ui_log_line_t &line) {
    return line.text && line.fade < 1.0f;
}

bool _key_pressed(ImGuiKey key) {
    int index = ImGui::GetKeyIndex(key);
    return index >= 0 && ImGui::IsKeyPressed(index, false);
}

// Lines lo..hi joined by line feeds, markup removed from rich lines, onto the clipboard. False when memory
// runs out (nothing is copied then).
bool _copy(const ui_log_line_t *lines, uint64_t count, int64_t lo, int64_t hi, bool rich) {
    lo = lo < 0 ? 0 : lo;
    hi = hi > static_cast<int64_t>(count) - 1 ? static_cast<int64_t>(count) - 1 : hi;
    uint64_t total = 1;
    for (int64_t i = lo; i <= hi; ++i) {
        total += (lines[i].text ? strlen(lines[i].text) : 0) + 1;
    }
    char *text = static_cast<char *>(mem_alloc_q(total));
    if (!text) {
        return false;
    }
    uint64_t at = 0;
    for (int64_t i = lo; i <= hi; ++i) {
        if (i > lo) {
            text[at++] = '\n';
        }
        const char *source = lines[i].text ? lines[i].text : "";
        if (rich) {
            rich_text_strip(source, text + at, total - at);
        } else {
            memcpy(text + at, source, strlen(source) + 1);
        }
        at += strlen(text + at);
    }
    text[at] = '\0';
    ImGui::SetClipboardText(text);
    mem_free_q(text);
    return true;
}

// A view asked to show its newest lines shows them in this very frame, not only from the next one on (ImGui moves
// a region's scroll at its next begin, within the content of its last frame: a console reopened over many more
// lines than it had showed its oldest ones for a whole frame, seconds at a low frame rate). The content of the
// region about to begin is measured as it will be drawn, and its height and bottom scroll are set before it
// begins; the exact scroll still follows in the next frame.
void _bottom_preset(float w, float h, const ui_log_line_t *lines, uint64_t count, bool rich) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float width = w > 0.0f ? w : std::max(avail.x + w, 4.0f);
    const float height = h > 0.0f ? h : std::max(avail.y + h, 4.0f);
    const float gap = ImGui::GetStyle().ItemSpacing.y;
    auto measure = [&](float wrap) {
        float content = 0.0f;
        uint64_t shown = 0;
        for (uint64_t i = 0; i < count; ++i) {
            if (_visible(lines[i])) {
                content += _line_height(lines[i], wrap, rich) + (shown++ ? gap : 0.0f);
            }
        }
        return content;
    };
    float content = measure(width);
    if (content <= height) {
        return; // the lines fit: they rest on the bottom edge without scrolling
    }
    content = measure(width - ImGui::GetStyle().ScrollbarSize); // a scrollbar takes its side
    ImGui::SetNextWindowContentSize(ImVec2(0.0f, content));
    ImGui::SetNextWindowScroll(ImVec2(-1.0f, content - height));
}

} // namespace

void ui_log(const char *id, float w, float h, const ui_log_line_t *lines, uint64_t count, ui_log_state_t *state,
            bool rich) {
    ui_log_state_t scratch = {-1, 0, 0, 0, 0, 0};
    ui_log_state_t *st = state ? state : &scratch;
    st->copied = 0;
    if (!lines) {
        count = 0;
    }
    ui_item_begin();
    if (st->scroll_to_bottom) {
        _bottom_preset(w, h, lines, count, rich);
    }
    bool shown =
        ImGui::BeginChild(id && id[0] ? id : "##log", ImVec2(w, h), false, st->fits ? ImGuiWindowFlags_NoScrollbar : 0);
    if (!shown) {
        ImGui::EndChild();
        return;
    }

    // Measure until the view is full; lines that fit rest on the bottom edge.
    ImVec2 avail = ImGui::GetContentRegionAvail();
    float W = avail.x;
    float H = avail.y;
    float gap = ImGui::GetStyle().ItemSpacing.y;
    float one_line = ImGui::GetTextLineHeightWithSpacing();
    float total = 0.0f;
    uint64_t measured = 0;
    bool all = true;
    for (uint64_t i = 0; i < count; ++i) {
        if (!_visible(lines[i])) {
            continue;
        }
        if (total >= H) {
            all = false;
            break;
        }
        total += _line_height(lines[i], W, rich) + gap;
        ++measured;
    }
    if (measured == 0) {
        if (H <= 0.0f) {
            st->fits = 0;
        } else if (H > one_line) {
            st->fits = 1;
        }
    } else if (total >= H) {
        st->fits = 0;
    } else if (all) {
        if (total < H - one_line) {
            st->fits = 1;
        }
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (H - total));
    }

    bool hovered = ImGui::IsWindowHovered();
    bool focused = ImGui::IsWindowFocused();
    bool down = ImGui::IsMouseDown(ImGuiMouseButton_Left);
    bool click = hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Left);
    bool shift = ImGui::GetIO().KeyShift;
    int32_t lo = st->selection_anchor < st->selection_end ? st->selection_anchor : st->selection_end;
    int32_t hi = st->selection_anchor < st->selection_end ? st->selection_end : st->selection_anchor;
    bool has_selection = st->selection_anchor >= 0;
    ImVec2 mouse = ImGui::GetIO().MousePos;
    ImDrawList *dl = ImGui::GetWindowDrawList();
    ImU32 text_col = ImGui::GetColorU32(ImGuiCol_Text);
    ImU32 selection_col = ImGui::GetColorU32(ImGuiCol_TextSelectedBg);
    bool hit = false;

    // Over a see-through window (the chat while its box is closed) the lines would stand on the world alone and
    // be lost over bright ground: each line gets a dark translucent backing just behind its text, as transparent
    // as the line itself. The backing goes to a channel under the text; the text's own vertices give its extent.
    const bool backed = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg).w < _BACKED_BELOW;
    if (backed) {
        dl->ChannelsSplit(2);
        dl->ChannelsSetCurrent(1);
    }
    ImGui::PushTextWrapPos(0.0f);
    for (uint64_t i = 0; i < count; ++i) {
        const ui_log_line_t &line = lines[i];
        if (!_visible(line)) {
            continue;
        }
        int32_t index = static_cast<int32_t>(i);
        ImVec2 top = ImGui::GetCursorScreenPos();
        float line_h = _line_height(line, W, rich);
        if (has_selection && index >= lo && index <= hi) {
            dl->AddRectFilled(ImVec2(top.x - 2.0f, top.y), ImVec2(top.x + W + 2.0f, top.y + line_h), selection_col,
                              2.0f);
        }
        uint32_t colour = line.colour ? ui_rgba_to_col32(line.colour) : text_col;
        float alpha = line.fade > 0.0f ? 1.0f - line.fade : 1.0f;
        const int vertex_first = dl->VtxBuffer.Size;
        if (rich) {
            rich_text_render_wrapped(line.text, colour, alpha);
        } else {
            ImVec4 c = ImGui::ColorConvertU32ToFloat4(colour);
            c.w *= alpha;
            ImGui::PushStyleColor(ImGuiCol_Text, c);
            ImGui::TextUnformatted(line.text);
            ImGui::PopStyleColor();
        }
        if (backed && dl->VtxBuffer.Size > vertex_first) {
            float right = top.x;
            for (int v = vertex_first; v < dl->VtxBuffer.Size; ++v) {
                right = dl->VtxBuffer[v].pos.x > right ? dl->VtxBuffer[v].pos.x : right;
            }
            dl->ChannelsSetCurrent(0);
            const ImU32 backing = IM_COL32(0, 0, 0, static_cast<int>(_BACKING_ALPHA * alpha * 255.0f + 0.5f));
            dl->AddRectFilled(ImVec2(top.x - 3.0f, top.y), ImVec2(right + 3.0f, top.y + line_h), backing, 3.0f);
            dl->ChannelsSetCurrent(1);
        }
        bool over = mouse.x >= top.x && mouse.x < top.x + W && mouse.y >= top.y && mouse.y < top.y + line_h + gap;
        if (hovered && over) {
            hit = true;
            if (click) {
                if (!(shift && st->selection_anchor >= 0)) {
                    st->selection_anchor = index;
                }
                st->selection_end = index;
                st->dragging = 1;
            } else if (st->dragging && down) {
                st->selection_end = index;
            }
        }
    }
    ImGui::PopTextWrapPos();
    if (backed) {
        dl->ChannelsMerge();
    }
    if (click && !hit) {
        st->selection_anchor = -1;
    }
    if (!down) {
        st->dragging = 0;
    }
    if (st->scroll_to_bottom) {
        ImGui::SetScrollHereY(1.0f);
        st->scroll_to_bottom = 0;
    }

    if (hovered || focused) {
        bool ctrl = ImGui::GetIO().KeyCtrl;
        if (ctrl && _key_pressed(ImGuiKey_A) && count > 0) {
            st->selection_anchor = 0;
            st->selection_end = static_cast<int32_t>(count - 1);
        }
        if (_key_pressed(ImGuiKey_Escape)) {
            st->selection_anchor = -1;
        }
        if (ctrl && _key_pressed(ImGuiKey_C) && st->selection_anchor >= 0) {
            int32_t a = st->selection_anchor < st->selection_end ? st->selection_anchor : st->selection_end;
            int32_t b = st->selection_anchor < st->selection_end ? st->selection_end : st->selection_anchor;
            if (_copy(lines, count, a, b, rich)) {
                st->copied = 1;
            }
        }
    }
    ImGui::EndChild();
}
