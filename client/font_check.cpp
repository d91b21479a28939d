#include "client/font_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// Most outline points a glyph may expand to, composites counted whole: the rasteriser allocates that many
// vertices for each glyph it draws.
constexpr int64_t VERTICES_MAX = 1 << 20;

struct table_t {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool present = false;
};

// The box a glyph's outline points span, in font units; empty until a point is added.
struct box_t {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool empty = true;
    void add(double x, double y) {
        x0 = empty ? x : std::min(x0, x);
        y0 = empty ? y : std::min(y0, y);
        x1 = empty ? x : std::max(x1, x);
        y1 = empty ? y : std::max(y1, y);
        empty = false;
    }
    double reach() const { return empty ? 0.0 : std::max({-x0, -y0, x1, y1}); }
};

// A component of a composite glyph: the glyph it places and its transform (a b c d, offset e f).
struct component_t {
    uint32_t glyph;
    double a, b, c, d, e, f;
};

struct font_t {
    const uint8_t *data = nullptr;
    size_t size = 0;
    table_t cmap, head, hhea, hmtx, maxp, loca, glyf;
    uint32_t glyphs = 0;
    uint32_t loca_format = 0;
    // Composite glyphs: the components each one places (offsets into children); the points of simple ones and
    // the largest coordinate of each glyph's outline.
    std::vector<uint32_t> child_first;
    std::vector<component_t> children;
    std::vector<int64_t> points;
    std::vector<box_t> box;    // the points of the glyph and its components
    std::vector<box_t> header; // the box each glyph's header states
};

uint16_t u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

int16_t s16(const uint8_t *p) {
    return static_cast<int16_t>(u16(p));
}

uint32_t u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

// True when [offset, offset + length) lies inside the table.
bool inside(const table_t &t, uint64_t offset, uint64_t length) {
    return offset <= t.length && length <= t.length - offset;
}

const char *directory_read(font_t &f) {
    const uint8_t *d = f.data;
    uint32_t version = u32(d);
    if (memcmp(d, "OTTO", 4) == 0) {
        return "fonts with CFF outlines are not accepted";
    }
    if (version != 0x00010000u && memcmp(d, "true", 4) != 0) {
        return "not a TrueType font";
    }
    uint32_t count = u16(d + 4);
    if (count == 0 || count > FONT_CHECK_TABLES_MAX) {
        return "the table count is out of range";
    }
    if (12 + 16 * static_cast<uint64_t>(count) > f.size) {
        return "the table directory ends past the file";
    }
    struct wanted_t {
        const char *tag;
        table_t *table;
    };
    const wanted_t wanted[] = {{"cmap", &f.cmap}, {"head", &f.head}, {"hhea", &f.hhea}, {"hmtx", &f.hmtx},
                               {"maxp", &f.maxp}, {"loca", &f.loca}, {"glyf", &f.glyf}};
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *entry = d + 12 + 16 * i;
        uint64_t offset = u32(entry + 8);
        uint64_t length = u32(entry + 12);
        if (offset > f.size || length > f.size - offset) {
            return "a table ends past the file";
        }
        // The rasteriser takes the first entry of a tag.
        for (const wanted_t &w : wanted) {
            if (!w.table->present && memcmp(entry, w.tag, 4) == 0) {
                *w.table = {offset, length, true};
            }
        }
    }
    for (const wanted_t &w : wanted) {
        if (!w.table->present) {
            return "a table the font needs is missing";
        }
    }
    return nullptr;
}

const char *metrics_check(font_t &f) {
    const uint8_t *d = f.data;
    if (f.head.length < 54 || f.hhea.length < 36 || f.maxp.length < 6) {
        return "the head, hhea or maxp table is too short";
    }
    const uint8_t *head = d + f.head.offset;
    const uint8_t *hhea = d + f.hhea.offset;
    if (u16(head + 18) == 0) {
        return "the units per em are zero";
    }
    f.loca_format = u16(head + 50);
    if (f.loca_format > 1) {
        return "the glyph location format is unknown";
    }
    if (s16(hhea + 4) - s16(hhea + 6) <= 0) {
        return "the ascent is not above the descent";
    }
    f.glyphs = u16(d + f.maxp.offset + 4);
    if (f.glyphs == 0) {
        return "the font has no glyphs";
    }
    uint64_t long_metrics = u16(hhea + 34);
    if (long_metrics == 0) {
        return "the font has no horizontal metrics";
    }
    uint64_t short_metrics = f.glyphs > long_metrics ? f.glyphs - long_metrics : 0;
    if (4 * long_metrics + 2 * short_metrics > f.hmtx.length) {
        return "the horizontal metrics end past their table";
    }
    return nullptr;
}

// The glyph's data [begin, end) within glyf, from loca.
void glyph_range(const font_t &f, uint32_t glyph, uint64_t *begin, uint64_t *end) {
    const uint8_t *loca = f.data + f.loca.offset;
    if (f.loca_format == 0) {
        *begin = 2 * static_cast<uint64_t>(u16(loca + 2 * glyph));
        *end = 2 * static_cast<uint64_t>(u16(loca + 2 * glyph + 2));
    } else {
        *begin = u32(loca + 4 * glyph);
        *end = u32(loca + 4 * glyph + 4);
    }
}

// Walks a simple glyph's contours, flags and coordinates as the rasteriser reads them.
const char *simple_glyph_check(const uint8_t *g, uint64_t length, int32_t contours, int64_t *points_out,
                               box_t *box_out) {
    uint64_t at = 10 + 2 * static_cast<uint64_t>(contours);
    if (at + 2 > length) {
        return "a glyph's contour ends run past the glyph";
    }
    int32_t previous = -1;
    for (int32_t c = 0; c < contours; ++c) {
        int32_t end = u16(g + 10 + 2 * c);
        if (end <= previous) {
            return "a glyph's contour ends do not increase";
        }
        previous = end;
    }
    uint64_t points = static_cast<uint64_t>(previous) + 1;
    const bool last_single = contours == 1 ? points == 1 : u16(g + 10 + 2 * (contours - 2)) + 1 == previous;
    at += 2 + u16(g + at);
    std::vector<uint8_t> flags(points);
    uint32_t repeat = 0;
    uint8_t flag = 0;
    for (uint64_t i = 0; i < points; ++i) {
        if (repeat == 0) {
            if (at >= length) {
                return "a glyph's flags run past the glyph";
            }
            flag = g[at++];
            if (flag & 8) {
                if (at >= length) {
                    return "a glyph's flags run past the glyph";
                }
                repeat = g[at++];
            }
        } else {
            --repeat;
        }
        flags[i] = flag;
    }
    // The rasteriser looks one point past a contour that starts off the curve.
    if (last_single && !(flags[points - 1] & 1)) {
        return "a glyph's last contour is a single point off the curve";
    }
    // The coordinates, summed as the rasteriser sums them and kept as it keeps them (16 bits).
    std::vector<int32_t> xs(points);
    for (int axis = 0; axis < 2; ++axis) {
        const uint8_t short_flag = axis == 0 ? 2 : 4;
        const uint8_t same_flag = axis == 0 ? 16 : 32;
        int32_t value = 0;
        for (uint64_t i = 0; i < points; ++i) {
            if (flags[i] & short_flag) {
                if (at + 1 > length) {
                    return "a glyph's coordinates run past the glyph";
                }
                int32_t delta = g[at++];
                value += (flags[i] & same_flag) ? delta : -delta;
            } else if (!(flags[i] & same_flag)) {
                if (at + 2 > length) {
                    return "a glyph's coordinates run past the glyph";
                }
                value += s16(g + at);
                at += 2;
            }
            int32_t kept = static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
            if (axis == 0) {
                xs[i] = kept;
            } else {
                box_out->add(xs[i], kept);
            }
        }
    }
    *points_out = static_cast<int64_t>(points + 2 * static_cast<uint64_t>(contours));
    return nullptr;
}

// Reads a composite glyph's components; the rasteriser only places components by offsets.
const char *composite_glyph_check(font_t &f, const uint8_t *g, uint64_t length) {
    uint64_t at = 10;
    for (;;) {
        if (at + 4 > length) {
            return "a composite glyph runs past the glyph";
        }
        uint16_t flags = u16(g + at);
        uint16_t child = u16(g + at + 2);
        at += 4;
        if (!(flags & 2)) {
            return "a composite glyph places a component by its points";
        }
        uint64_t need = ((flags & 1) ? 4 : 2) + ((flags & 8) ? 2 : (flags & 0x40) ? 4 : (flags & 0x80) ? 8 : 0);
        if (at + need > length) {
            return "a composite glyph runs past the glyph";
        }
        component_t c{child, 1, 0, 0, 1, 0, 0};
        if (flags & 1) {
            c.e = s16(g + at);
            c.f = s16(g + at + 2);
            at += 4;
        } else {
            c.e = static_cast<int8_t>(g[at]);
            c.f = static_cast<int8_t>(g[at + 1]);
            at += 2;
        }
        if (flags & 8) {
            c.a = c.d = s16(g + at) / 16384.0;
            at += 2;
        } else if (flags & 0x40) {
            c.a = s16(g + at) / 16384.0;
            c.d = s16(g + at + 2) / 16384.0;
            at += 4;
        } else if (flags & 0x80) {
            c.a = s16(g + at) / 16384.0;
            c.b = s16(g + at + 2) / 16384.0;
            c.c = s16(g + at + 4) / 16384.0;
            c.d = s16(g + at + 6) / 16384.0;
            at += 8;
        }
        if (child < f.glyphs) {
            f.children.push_back(c);
        }
        if (!(flags & 0x20)) {
            return nullptr;
        }
    }
}

const char *glyphs_check(font_t &f) {
    uint64_t entry = f.loca_format == 0 ? 2 : 4;
    if ((static_cast<uint64_t>(f.glyphs) + 1) * entry > f.loca.length) {
        return "the glyph locations end past their table";
    }
    f.child_first.assign(f.glyphs + 1, 0);
    f.points.assign(f.glyphs, 0);
    f.box.assign(f.glyphs, box_t{});
    f.header.assign(f.glyphs, box_t{});
    uint64_t last_end = 0;
    for (uint32_t i = 0; i < f.glyphs; ++i) {
        f.child_first[i] = static_cast<uint32_t>(f.children.size());
        uint64_t begin = 0;
        uint64_t end = 0;
        glyph_range(f, i, &begin, &end);
        if (begin < last_end || end < begin || !inside(f.glyf, begin, end - begin)) {
            return "a glyph lies outside the glyph table";
        }
        last_end = begin;
        if (begin == end) {
            continue;
        }
        if (end - begin < 10) {
            return "a glyph is shorter than its header";
        }
        const uint8_t *g = f.data + f.glyf.offset + begin;
        int32_t contours = s16(g);
        f.header[i].add(s16(g + 2), s16(g + 4));
        f.header[i].add(s16(g + 6), s16(g + 8));
        const char *why = nullptr;
        if (contours > 0) {
            why = simple_glyph_check(g, end - begin, contours, &f.points[i], &f.box[i]);
        } else if (contours < 0) {
            why = composite_glyph_check(f, g, end - begin);
        }
        if (why) {
            return why;
        }
    }
    f.child_first[f.glyphs] = static_cast<uint32_t>(f.children.size());
    return nullptr;
}

// Whether the outline may be drawn within the box the glyph states. The rasteriser sizes the glyph's bitmap
// from the stated box and stops the program on an outline edge that lies wholly above the bitmap's first row
// when that row is the baseline, which happens only for a glyph whose stated top is at or below the baseline:
// such a glyph's outline may not rise above its stated top. (Above the baseline the rasteriser clamps.)
bool top_within(const box_t &box, const box_t &header) {
    return box.empty || header.y1 > 0.0 || box.y1 <= header.y1;
}

// The points the glyph expands to with its components, or -1 when components nest too deep (a cycle nests
// without end), place coordinates beyond 16 bits (the rasteriser keeps a transformed coordinate in 16 bits) or
// rise above a stated top at or below the baseline. total and box cache finished glyphs.
int64_t glyph_total(const font_t &f, uint32_t glyph, uint32_t depth, std::vector<int64_t> &total,
                    std::vector<box_t> &box) {
    if (total[glyph] >= 0) {
        return total[glyph];
    }
    if (depth > FONT_CHECK_COMPOSITE_DEPTH_MAX) {
        return -1;
    }
    int64_t sum = f.points[glyph];
    box_t whole = box[glyph];
    for (uint32_t i = f.child_first[glyph]; i < f.child_first[glyph + 1]; ++i) {
        const component_t &c = f.children[i];
        int64_t part = glyph_total(f, c.glyph, depth + 1, total, box);
        if (part < 0) {
            return -1;
        }
        sum += part;
        // The rasteriser scales x by the length of (a, b) and y by that of (c, d) on top of the matrix.
        const box_t &inner = box[c.glyph];
        if (!inner.empty) {
            const double m = std::sqrt(c.a * c.a + c.b * c.b);
            const double n = std::sqrt(c.c * c.c + c.d * c.d);
            for (double x : {inner.x0, inner.x1}) {
                for (double y : {inner.y0, inner.y1}) {
                    whole.add(m * (c.a * x + c.c * y + c.e), n * (c.b * x + c.d * y + c.f));
                }
            }
        }
        if (sum > VERTICES_MAX || whole.reach() > 32000.0) {
            return -1;
        }
    }
    if (!top_within(whole, f.header[glyph])) {
        return -1;
    }
    total[glyph] = sum;
    box[glyph] = whole;
    return sum;
}

const char *composites_check(const font_t &f) {
    std::vector<int64_t> total(f.glyphs, -1);
    std::vector<box_t> box = f.box;
    for (uint32_t i = 0; i < f.glyphs; ++i) {
        if (glyph_total(f, i, 0, total, box) < 0) {
            return "a glyph's outline nests too deep, grows too large or rises above its box";
        }
    }
    return nullptr;
}

// Reads within the character map table, failing once a read would leave it.
struct cmap_reader_t {
    const font_t &f;
    bool ok = true;
    uint32_t read16(uint64_t absolute) {
        if (absolute < f.cmap.offset || !inside(f.cmap, absolute - f.cmap.offset, 2)) {
            ok = false;
            return 0;
        }
        return u16(f.data + absolute);
    }
    uint32_t read32(uint64_t absolute) {
        if (absolute < f.cmap.offset || !inside(f.cmap, absolute - f.cmap.offset, 4)) {
            ok = false;
            return 0;
        }
        return u32(f.data + absolute);
    }
};

// The glyph the rasteriser finds for the code point, reading as it does; r.ok turns false when it would
// read outside the table.
int64_t cmap_lookup(cmap_reader_t &r, uint64_t map, uint32_t format, uint32_t cp) {
    if (format == 0) {
        int64_t bytes = r.read16(map + 2);
        if (cp < bytes - 6) {
            uint64_t at = map + 6 + cp;
            if (at < r.f.cmap.offset || !inside(r.f.cmap, at - r.f.cmap.offset, 1)) {
                r.ok = false;
                return 0;
            }
            return r.f.data[at];
        }
        return 0;
    }
    if (format == 6) {
        uint32_t first = r.read16(map + 6);
        uint32_t count = r.read16(map + 8);
        return cp >= first && cp < first + count ? r.read16(map + 10 + 2 * static_cast<uint64_t>(cp - first)) : 0;
    }
    if (format == 4) {
        uint32_t segments = r.read16(map + 6) >> 1;
        uint32_t range = r.read16(map + 8) >> 1;
        uint32_t selector = r.read16(map + 10);
        uint32_t shift = r.read16(map + 12) >> 1;
        uint64_t end_count = map + 14;
        uint64_t search = end_count;
        if (cp >= r.read16(search + 2 * static_cast<uint64_t>(shift))) {
            search += 2 * static_cast<uint64_t>(shift);
        }
        search -= 2;
        while (selector && r.ok) {
            range >>= 1;
            if (cp > r.read16(search + 2 * static_cast<uint64_t>(range))) {
                search += 2 * static_cast<uint64_t>(range);
            }
            selector = (selector - 1) & 0xFFFF;
        }
        search += 2;
        uint64_t item = ((search - end_count) >> 1) & 0xFFFF;
        uint32_t start = r.read16(map + 14 + 2 * static_cast<uint64_t>(segments) + 2 + 2 * item);
        uint32_t last = r.read16(end_count + 2 * item);
        if (cp < start || cp > last) {
            return 0;
        }
        uint64_t offset_at = map + 14 + 6 * static_cast<uint64_t>(segments) + 2 + 2 * item;
        uint32_t offset = r.read16(offset_at);
        if (offset == 0) {
            uint32_t delta = r.read16(map + 14 + 4 * static_cast<uint64_t>(segments) + 2 + 2 * item);
            return (cp + delta) & 0xFFFF;
        }
        return r.read16(offset_at + offset + 2 * static_cast<uint64_t>(cp - start));
    }
    // Formats 12 and 13.
    uint64_t groups = r.read32(map + 12);
    if (!r.ok || !inside(r.f.cmap, map - r.f.cmap.offset + 16, 12 * groups)) {
        r.ok = false;
        return 0;
    }
    int64_t low = 0;
    int64_t high = static_cast<int32_t>(groups);
    while (low < high) {
        int64_t mid = low + ((high - low) >> 1);
        uint64_t group = map + 16 + 12 * static_cast<uint64_t>(mid);
        uint32_t first = r.read32(group);
        uint32_t last = r.read32(group + 4);
        if (cp < first) {
            high = mid;
        } else if (cp > last) {
            low = mid + 1;
        } else {
            int32_t glyph = static_cast<int32_t>(r.read32(group + 8));
            return format == 12 ? static_cast<int64_t>(glyph) + cp - first : glyph;
        }
    }
    return 0;
}

const char *cmap_check(const font_t &f) {
    if (f.cmap.length < 4) {
        return "the character map is too short";
    }
    const uint8_t *cmap = f.data + f.cmap.offset;
    uint64_t records = u16(cmap + 2);
    if (4 + 8 * records > f.cmap.length) {
        return "the character map's records end past their table";
    }
    // The rasteriser uses the last Unicode map it finds.
    uint64_t map = 0;
    for (uint64_t i = 0; i < records; ++i) {
        const uint8_t *record = cmap + 4 + 8 * i;
        uint32_t platform = u16(record);
        uint32_t encoding = u16(record + 2);
        if (platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10))) {
            map = f.cmap.offset + u32(record + 4);
        }
    }
    if (map == 0) {
        return "the font has no Unicode character map";
    }
    cmap_reader_t r{f};
    uint32_t format = r.read16(map);
    if (!r.ok) {
        return "the character map lies outside its table";
    }
    if (format != 0 && format != 4 && format != 6 && format != 12 && format != 13) {
        return "the character map's format is not supported";
    }
    // The rasteriser's binary search runs entrySelector rounds for every character; no table of at most 32767
    // segments needs more than 15.
    if (format == 4 && (r.read16(map + 10) > 15 || !r.ok)) {
        return "the character map's search is out of range";
    }
    // The font layer asks for code points of the Basic Multilingual Plane only.
    for (uint32_t cp = 0; cp <= 0xFFFF; ++cp) {
        int64_t glyph = cmap_lookup(r, map, format, cp);
        if (!r.ok) {
            return "the character map reads past its table";
        }
        if (glyph < 0 || glyph >= f.glyphs) {
            return "the character map names a glyph the font does not have";
        }
    }
    return nullptr;
}

} // namespace

const char *font_check(const void *bytes, size_t length) {
    if (!bytes || length < 12) {
        return "too short for a font";
    }
    if (length > FONT_CHECK_SIZE_MAX) {
        return "larger than a font may be";
    }
    font_t f;
    f.data = static_cast<const uint8_t *>(bytes);
    f.size = length;
    const char *why = directory_read(f);
    if (!why) {
        why = metrics_check(f);
    }
    if (!why) {
        why = glyphs_check(f);
    }
    if (!why) {
        why = composites_check(f);
    }
    if (!why) {
        why = cmap_check(f);
    }
    return why;
}
