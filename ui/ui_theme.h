// Theme: the client UI's colours, sizes and fonts as named tokens, read from the JSON asset "base:ui/theme".
//
// Format (an object; other top-level keys are ignored):
//   "colors": token -> "#rrggbb" or "#rrggbbaa" (either case), or the name of a colour token defined earlier
//             in the same object (its colour is copied);
//   "sizes":  token -> a number, or [x, y], which defines the token and its "_x" twin as x and its "_y" twin
//             as y;
//   "fonts":  slot -> {"asset": font asset key, "size": number (default 16)}.
// Sections are read in the order colours, sizes, fonts. Limits: 96 colours, 64 sizes, 8 font slots, names of
// at most 39 characters (sizes 37, leaving room for the suffixes). Each malformed or excess member is logged
// and skipped; a missing or non-object theme keeps the previous tokens.
//
// Colours are 0xRRGGBBAA. Lookups compare names exactly and return the first match; unknown tokens give the
// caller's default. Main thread only (the UI frame and the scripts it runs); no lock. Log tag "UITheme".
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t UI_THEME_COLORS_MAX = 96;
constexpr uint32_t UI_THEME_SIZES_MAX = 64;
constexpr uint32_t UI_THEME_FONTS_MAX = 8;
constexpr size_t UI_THEME_NAME_MAX = 40; // with the NUL
constexpr size_t UI_THEME_ASSET_MAX = 128;
// A theme may come from a server: its numbers are finite and clamped to these ranges (a size token to
// [0, UI_THEME_SIZE_LIMIT], the size "alpha" to [0, 1], a font size to [UI_THEME_FONT_SIZE_MIN,
// UI_THEME_FONT_SIZE_MAX]); a value that is not finite is dropped with a warning, one that is clamped is
// warned about.
constexpr double UI_THEME_SIZE_LIMIT = 1024.0;
constexpr double UI_THEME_FONT_SIZE_MIN = 6.0;
constexpr double UI_THEME_FONT_SIZE_MAX = 64.0;

// Reads "base:ui/theme"; false (tables unchanged) when it is missing or not an object.
bool ui_theme_reload(void);
uint32_t ui_theme_generation(void);
uint32_t ui_theme_color(const char *token, uint32_t fallback);
bool ui_theme_color_get(const char *token, uint32_t *out);
double ui_theme_size(const char *token, double fallback);
bool ui_theme_size_get(const char *token, double *out);
bool ui_theme_font_get(const char *slot, char *asset, uint64_t capacity, float *size);
bool ui_theme_color_at(uint32_t index, const char **name, uint32_t *colour);
bool ui_theme_size_at(uint32_t index, const char **name, double *value);

// Parses "#rrggbb" or "#rrggbbaa" into 0xRRGGBBAA (alpha 0xFF when absent); false for anything else.
bool ui_theme_color_text_parse(const char *text, uint32_t *out);
