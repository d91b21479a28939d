/*
 * Turns the JSON theme asset into fixed tables of colour, size and font tokens and answers lookups
 * from them. ui_theme_reload checks the asset first, then empties the tables and fills them
 * section by section through the _read helpers, which validate a member before storing it. The
 * tables live in one static record, g_theme, and the lookups scan it linearly by name. Strings are
 * copied in, so nothing kept there points into the JSON document. Before the first successful
 * reload the tables are empty and callers get their fallbacks.
 */
#include "ui/ui_theme.h"

#include "console/assets.h"
#include "engine/logger.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The log tag of all messages about the theme.
const char *const TAG = "UITheme";
const char *const THEME_KEY = "base:ui/theme";

// One colour token; colour is 0xRRGGBBAA, the form ui_theme_color_text_parse produces.
struct _color_t {
    char name[UI_THEME_NAME_MAX];
    uint32_t colour;
};
struct _size_t {
    char name[UI_THEME_NAME_MAX];
    double value;
};
// One font slot: the name the UI asks for, the asset key that serves it and the size already
// clamped by _fonts_read.
struct _font_t {
    char slot[UI_THEME_NAME_MAX];
    char asset[UI_THEME_ASSET_MAX];
    float size;
};

// Entries at or beyond a section's count are stale leftovers of an earlier load, so any scan has
// to stop at the count.
struct _theme_t {
    _color_t colors[UI_THEME_COLORS_MAX];
    size_t color_count;
    _size_t sizes[UI_THEME_SIZES_MAX];
    size_t size_count;
    _font_t fonts[UI_THEME_FONTS_MAX];
    size_t font_count;
    // Goes up by one per successful reload and stays unchanged when a reload is refused, so a
    // holder of derived values can compare it to notice new tokens.
    uint32_t generation;
};

_theme_t g_theme;

// The returned pointer leads into g_theme and holds only until the next reload refills the
// entries.
_color_t *_color_find(const char *name) {
    for (size_t i = 0; i < g_theme.color_count; ++i) {
        if (strcmp(g_theme.colors[i].name, name) == 0) {
            return &g_theme.colors[i];
        }
    }
    return nullptr;
}

_size_t *_size_find(const char *name) {
    for (size_t i = 0; i < g_theme.size_count; ++i) {
        if (strcmp(g_theme.sizes[i].name, name) == 0) {
            return &g_theme.sizes[i];
        }
    }
    return nullptr;
}

// A name that exists is overwritten in place, so a token given twice has its last value, keeps its
// index and takes no second entry. The limit is therefore tested only for new names: a full table
// still accepts updates.
void _color_set(const char *name, uint32_t colour) {
    _color_t *entry = _color_find(name);
    if (entry) {
        entry->colour = colour;
        return;
    }
    if (g_theme.color_count >= UI_THEME_COLORS_MAX) {
        logger_log(LOG_WARN, TAG, "Too many colour tokens, '%s' dropped", name);
        return;
    }
    entry = &g_theme.colors[g_theme.color_count++];
    snprintf(entry->name, sizeof(entry->name), "%s", name);
    entry->colour = colour;
}

void _size_set(const char *name, double value) {
    _size_t *entry = _size_find(name);
    if (entry) {
        entry->value = value;
        return;
    }
    if (g_theme.size_count >= UI_THEME_SIZES_MAX) {
        logger_log(LOG_WARN, TAG, "Too many size tokens, '%s' dropped", name);
        return;
    }
    entry = &g_theme.sizes[g_theme.size_count++];
    snprintf(entry->name, sizeof(entry->name), "%s", name);
    entry->value = value;
}

void _colors_read(const json_value_t &colors) {
    for (auto m = colors.MemberBegin(); m != colors.MemberEnd(); ++m) {
        if (!m->value.IsString()) {
            continue;
        }
        const char *name = m->name.GetString();
        const char *text = m->value.GetString();
        // Too long a name is skipped instead of cut, because lookups compare whole names and a cut
        // one would not be found under its own name.
        if (strlen(name) >= UI_THEME_NAME_MAX) {
            logger_log(LOG_WARN, TAG, "Colour token name too long: '%s'", name);
            continue;
        }
        uint32_t colour = 0;
        // Text that is not a hex colour is taken as the name of an earlier token. With "primary":
        // "#336699" followed by "accent": "primary", accent gets 0x336699FF. The value is copied,
        // so giving primary a new colour further down does not change accent.
        if (!ui_theme_color_text_parse(text, &colour)) {
            const _color_t *earlier = _color_find(text);
            if (!earlier) {
                logger_log(LOG_WARN, TAG, "Colour '%s' = '%s' is neither #rrggbb[aa] nor an earlier token", name, text);
                continue;
            }
            colour = earlier->colour;
        }
        _color_set(name, colour);
    }
}

// The number when it is finite, clamped to [low, high] (warned about when that changes it); false with a
// warning when it is not finite.
bool _number_sane(const char *what, const char *name, double value, double low, double high, double *out) {
    // This test comes before the clamp because a NaN compares false with both bounds and would
    // pass through it unchanged.
    if (!std::isfinite(value)) {
        logger_log(LOG_WARN, TAG, "%s '%s' is not a finite number; dropped", what, name);
        return false;
    }
    *out = value < low ? low : value > high ? high : value;
    // The values differ only when a bound was applied: with the range 0 to 1024, 2000 becomes 1024
    // and is logged, while 16 passes silently.
    if (*out != value) {
        logger_log(LOG_WARN, TAG, "%s '%s' = %g clamped to %g", what, name, value, *out);
    }
    return true;
}

void _sizes_read(const json_value_t &sizes) {
    for (auto m = sizes.MemberBegin(); m != sizes.MemberEnd(); ++m) {
        const char *name = m->name.GetString();
        // Two characters fewer than for colours: a name of 37 characters plus "_x" is 39, which
        // with the NUL just fills the 40 bytes of twin.
        if (strlen(name) >= UI_THEME_NAME_MAX - 2) {
            logger_log(LOG_WARN, TAG, "Size token name too long: '%s'", name);
            continue;
        }
        double x = 0.0;
        double y = 0.0;
        // ImGui stops on an opacity outside [0, 1].
        double high = strcmp(name, "alpha") == 0 ? 1.0 : UI_THEME_SIZE_LIMIT;
        if (m->value.IsNumber()) {
            if (_number_sane("Size", name, m->value.GetDouble(), 0.0, high, &x)) {
                _size_set(name, x);
            }
        } else if (m->value.IsArray() && m->value.Size() == 2) {
            // Both elements are checked before anything is stored, so a pair with one non-finite
            // number defines none of its three tokens. [2000, 5] for "pad" stores pad and pad_x as
            // 1024 and pad_y as 5.
            if ((m->value[0].IsNumber() && !_number_sane("Size", name, m->value[0].GetDouble(), 0.0, high, &x)) ||
                (m->value[1].IsNumber() && !_number_sane("Size", name, m->value[1].GetDouble(), 0.0, high, &y))) {
                continue;
            }
            char twin[UI_THEME_NAME_MAX];
            _size_set(name, x);
            snprintf(twin, sizeof(twin), "%s_x", name);
            _size_set(twin, x);
            snprintf(twin, sizeof(twin), "%s_y", name);
            _size_set(twin, y);
        } else {
            logger_log(LOG_WARN, TAG, "Size '%s' must be a number or an [x, y] pair", name);
        }
    }
}

void _fonts_read(const json_value_t &fonts) {
    for (auto m = fonts.MemberBegin(); m != fonts.MemberEnd(); ++m) {
        const char *slot = m->name.GetString();
        if (!m->value.IsObject() || strlen(slot) >= UI_THEME_NAME_MAX) {
            continue;
        }
        auto asset = m->value.FindMember("asset");
        if (asset == m->value.MemberEnd() || !asset->value.IsString()) {
            continue;
        }
        // Tested only once the member has a usable asset, so an entry without one uses up no slot.
        if (g_theme.font_count >= UI_THEME_FONTS_MAX) {
            logger_log(LOG_WARN, TAG, "Too many font slots, '%s' dropped", slot);
            continue;
        }
        // Unlike colours and sizes, a slot name is not looked up first: a name given twice takes
        // two entries, and ui_theme_font_get returns the first.
        _font_t *font = &g_theme.fonts[g_theme.font_count++];
        snprintf(font->slot, sizeof(font->slot), "%s", slot);
        snprintf(font->asset, sizeof(font->asset), "%s", asset->value.GetString());
        auto size = m->value.FindMember("size");
        // The size used when the member has none or it is not a number. A given size is clamped to
        // the font range, so 4 becomes 6 and 100 becomes 64.
        double value = 16.0;
        if (size != m->value.MemberEnd() && size->value.IsNumber() &&
            !_number_sane("Font size", slot, size->value.GetDouble(), UI_THEME_FONT_SIZE_MIN, UI_THEME_FONT_SIZE_MAX,
                          &value)) {
            value = 16.0;
        }
        font->size = static_cast<float>(value);
    }
}

} // namespace

bool ui_theme_color_text_parse(const char *text, uint32_t *out) {
    if (!text || text[0] != '#') {
        return false;
    }
    size_t length = strlen(text + 1);
    // With at most eight digits of four bits each, the value below cannot overflow its 32 bits.
    if (length != 6 && length != 8) {
        return false;
    }
    uint32_t value = 0;
    for (size_t i = 1; i <= length; ++i) {
        int digit = string_hex_digit(text[i]);
        if (digit < 0) {
            return false;
        }
        value = (value << 4) | static_cast<uint32_t>(digit);
    }
    // Without alpha digits the colour moves up one byte and becomes opaque: "#336699" reads as
    // 0x00336699 and ends as 0x336699FF.
    if (length == 6) {
        value = (value << 8) | 0xFFu;
    }
    if (out) {
        *out = value;
    }
    return true;
}

bool ui_theme_reload(void) {
    // Stays open until the function returns, since the sections are read straight from the
    // document.
    reclaim_read_scope_t read;
    const assets_json_doc_t *doc = assets_json_get(THEME_KEY);
    if (!doc || !doc->IsObject()) {
        logger_log(LOG_WARN, TAG, "Theme asset '%s' missing or not an object; keeping the current tokens", THEME_KEY);
        return false;
    }
    // Emptied only after the document has passed the check above, which is what lets a bad theme
    // keep the current tokens. Colours must be emptied before they are read, or an alias could
    // resolve to a token of the previous theme.
    g_theme.color_count = 0;
    g_theme.size_count = 0;
    g_theme.font_count = 0;
    auto colors = doc->FindMember("colors");
    if (colors != doc->MemberEnd() && colors->value.IsObject()) {
        _colors_read(colors->value);
    }
    auto sizes = doc->FindMember("sizes");
    if (sizes != doc->MemberEnd() && sizes->value.IsObject()) {
        _sizes_read(sizes->value);
    }
    auto fonts = doc->FindMember("fonts");
    if (fonts != doc->MemberEnd() && fonts->value.IsObject()) {
        _fonts_read(fonts->value);
    }
    ++g_theme.generation;
    logger_log(LOG_INFO, TAG, "Theme loaded: %zu colours, %zu sizes, %zu fonts", g_theme.color_count,
               g_theme.size_count, g_theme.font_count);
    return true;
}

uint32_t ui_theme_generation(void) {
    return g_theme.generation;
}

// Leaves *out untouched for an unknown or null token; ui_theme_color relies on that to return its
// fallback.
bool ui_theme_color_get(const char *token, uint32_t *out) {
    const _color_t *entry = token ? _color_find(token) : nullptr;
    if (entry && out) {
        *out = entry->colour;
    }
    return entry != nullptr;
}

uint32_t ui_theme_color(const char *token, uint32_t fallback) {
    uint32_t colour = fallback;
    ui_theme_color_get(token, &colour);
    return colour;
}

bool ui_theme_size_get(const char *token, double *out) {
    const _size_t *entry = token ? _size_find(token) : nullptr;
    if (entry && out) {
        *out = entry->value;
    }
    return entry != nullptr;
}

double ui_theme_size(const char *token, double fallback) {
    double value = fallback;
    ui_theme_size_get(token, &value);
    return value;
}

// Copies the asset key into the caller's buffer, cut to capacity with a NUL. Both outputs are
// optional, so a call with neither just asks whether the slot exists.
bool ui_theme_font_get(const char *slot, char *asset, uint64_t capacity, float *size) {
    if (!slot) {
        return false;
    }
    for (size_t i = 0; i < g_theme.font_count; ++i) {
        if (strcmp(g_theme.fonts[i].slot, slot) == 0) {
            if (asset && capacity > 0) {
                snprintf(asset, capacity, "%s", g_theme.fonts[i].asset);
            }
            if (size) {
                *size = g_theme.fonts[i].size;
            }
            return true;
        }
    }
    return false;
}

// Lists tokens in the order they were first defined; a caller counts index up from 0 until it gets
// false. The name points into the table, so it must not be kept across a reload.
bool ui_theme_color_at(uint32_t index, const char **name, uint32_t *colour) {
    if (index >= g_theme.color_count) {
        return false;
    }
    if (name) {
        *name = g_theme.colors[index].name;
    }
    if (colour) {
        *colour = g_theme.colors[index].colour;
    }
    return true;
}

bool ui_theme_size_at(uint32_t index, const char **name, double *value) {
    if (index >= g_theme.size_count) {
        return false;
    }
    if (name) {
        *name = g_theme.sizes[index].name;
    }
    if (value) {
        *value = g_theme.sizes[index].value;
    }
    return true;
}
