// Checks a TrueType font file before the font rasteriser sees it.
//
// The rasteriser reads tables at the offsets the file states without knowing the file's length, follows
// glyph references without a depth limit and stops the program on formats it does not know. A font from
// outside the client's own folder (a server's asset bundle) is therefore checked here first: the table
// directory, every table it lists inside the file, and the tables the rasteriser reads (head, hhea, hmtx,
// maxp, cmap, loca, glyf, kern) walked the way the rasteriser walks them, so that a font that passes
// cannot make it read outside the file. Fonts with CFF outlines are refused: the rasteriser reads their
// outline table without its length.
#pragma once

#include <cstddef>

// Largest font file accepted from outside.
constexpr size_t FONT_CHECK_SIZE_MAX = 16u << 20;
// Most tables a font's directory may list.
constexpr unsigned FONT_CHECK_TABLES_MAX = 128;
// Deepest nesting of composite glyphs.
constexpr unsigned FONT_CHECK_COMPOSITE_DEPTH_MAX = 8;

// Null when the bytes are a font the rasteriser can read safely, else a short reason ("the table
// 'glyf' ends past the file").
const char *font_check(const void *bytes, size_t length);
