// The river lattice: sites, edge choice, channel validation, the cell cache, queries and statistics.
#include "world/worldgen_river.h"

#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/rand.h"
#include "engine/platform/thread.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr const char *_TAG = "Worldgen";

// Each segment stores this many points inline, so segments and cells are plain values that can be
// zeroed with memset and copied under the cache lock.
constexpr uint32_t _POINTS = 24;
constexpr uint32_t _SEGMENTS_MAX = 4;
// Validation samples along an edge.
constexpr double _SAMPLES_MIN = 3.0;
// On a very long edge this cap wins over validate_step, and the samples then lie further apart
// than that step.
constexpr double _SAMPLES_MAX = 256.0;
// Lattice coordinates are held this far inside the i32 range, so that a cell's neighbours (up to 3 away
// during resolution) never overflow.
constexpr double _COORD_MAX = 2147483647.0 - 8.0;

constexpr uint64_t _PHI = 0x9e3779b97f4a7c15ull;
constexpr uint64_t _K_Z = 0x165667b19e3779f9ull;
constexpr uint64_t _K_QX = 0x27d4eb2f165667c5ull;
constexpr uint64_t _K_QZ = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t _SALT_SITE = 0x72697672536974ull;    // "rivrSit"
constexpr uint64_t _SALT_PRESENT = 0x726976724e6f64ull; // "rivrNod"
constexpr uint64_t _SALT_MEANDER = 0x726976724d6e64ull; // "rivrMnd"

// The 8 neighbours, and the 4 edges a cell owns.
constexpr int32_t _node_dirs[8][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}, {-1, 0}, {0, -1}, {-1, -1}, {-1, 1}};
// The order matters: a segment stores its index here in dir, the statistics use it to find the far
// cell, and segments fill a cell in this order, which settles ties between equally near pieces.
constexpr int32_t _edge_dirs[_SEGMENTS_MAX][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};

struct _segment_t {
    uint32_t point_count; // always _POINTS
    uint8_t full;         // runs the whole way from site to site
    uint8_t dir;          // the owning cell's edge direction (index into _edge_dirs)
    double level;
    double min_x, min_z, max_x, max_z; // the points' box grown by width + bank
    double points[_POINTS][2];
};

// A record takes roughly 1.7 KB with the usual alignment, so the full cache of 4096 slots is about
// 7 MB.
struct _cell_t {
    int32_t cx;
    int32_t cz;
    // Needed because a zeroed slot 0 would otherwise look like a hit for cell (0, 0).
    uint8_t valid; // 0 marks an empty cache slot
    uint8_t segment_count;
    _segment_t segments[_SEGMENTS_MAX];
};

// The level is 0 for an absent site, which can equal a real level, so present has to be tested
// before levels are compared.
struct _site_t {
    bool present;
    double x;
    double z;
    double level;
};

} // namespace

struct worldgen_river_t {
    uint64_t seed;
    double cell_size;
    double density;
    double level_step;
    double width;
    double bank;
    double depth;
    double bank_margin;
    double max_relief;
    double min_level;
    double meander;
    double meander_scale;
    double validate_step;
    double min_length;
    int32_t max_branches;
    worldgen_height_fn height;
    void *context;
    thread_mutex_t mutex;
    _cell_t *cache; // WORLDGEN_RIVER_CACHE_SLOTS records, or null
};

namespace {

// Going through uint32_t zero-extends: −1 becomes 0xffffffff. A direct conversion to 64 bits would
// sign-extend and change every hash with a negative coordinate, and with it the rivers there.
uint64_t _u(int32_t v) {
    return static_cast<uint64_t>(static_cast<uint32_t>(v));
}

uint64_t _cell_hash(int32_t cx, int32_t cz) {
    return (_u(cx) * _PHI) ^ (_u(cz) * _K_Z);
}

// Rounds down rather than towards zero, so −0.5 gives cell −1 and not cell 0. The clamp comes
// before the cast because converting an out-of-range double is undefined. A NaN would pass both
// comparisons, so callers must pass finite values.
int32_t _lattice_coord(double v) {
    v = std::floor(v);
    v = v < -_COORD_MAX ? -_COORD_MAX : (v > _COORD_MAX ? _COORD_MAX : v);
    return static_cast<int32_t>(v);
}

// Derives a site purely from the seed, the cell and the terrain, so every cell that looks at this
// neighbour gets the same answer without any shared state. The order of the two draws is part of
// the world: swapping them moves the sites.
_site_t _site(const worldgen_river_t *r, int32_t cx, int32_t cz) {
    const uint64_t h = _cell_hash(cx, cz);
    uint64_t s = r->seed ^ _SALT_SITE ^ h;
    const double r1 = rand_next_float(&s);
    const double r2 = rand_next_float(&s);
    _site_t site;
    // With a draw of 0.5 in cell 2 at the default size, x is (0.3 + 0.2 + 2) * 384 = 960.
    site.x = (r1 * 0.6 + 0.2 + cx) * r->cell_size;
    site.z = (r2 * 0.6 + 0.2 + cz) * r->cell_size;
    // Presence has its own salt. Starting from the same state as the position would repeat the
    // first draw, so at density 0.55 only sites in the lower-x part of their range would exist.
    uint64_t t = r->seed ^ _SALT_PRESENT ^ h;
    site.present = r->density > rand_next_float(&t);
    // A height of 71.9 with step 16 gives 64, and −3 gives −16. Every level is a whole number
    // times the same step, which is why other code can compare levels with ==. The height function
    // is called only for present sites.
    site.level = site.present ? r->level_step * std::floor(r->height(r->context, site.x, site.z) / r->level_step) : 0.0;
    return site;
}

// Priority of the edge between two cells: lower is preferred.
uint64_t _priority(uint64_t seed, int32_t ax, int32_t az, int32_t bx, int32_t bz) {
    // Puts the two cells in a fixed order, by x and then z, so both ends compute the same priority
    // for their shared edge whichever one asks.
    const bool a_first = ax < bx || (ax == bx && az < bz);
    const int32_t px = a_first ? ax : bx, pz = a_first ? az : bz;
    const int32_t qx = a_first ? bx : ax, qz = a_first ? bz : az;
    uint64_t h = (_u(px) * _PHI) ^ (_u(pz) * _K_Z) ^ seed ^ (_u(qx) * _K_QX) ^ (_u(qz) * _K_QZ);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ull;
    h ^= h >> 29;
    return h;
}

// The sites of the cells around one resolution, each computed at most once: x offsets −1..2 and z offsets
// −2..2 from the resolved cell cover it, its four edge neighbours and their neighbours.
struct _site_memo_t {
    const worldgen_river_t *r;
    int32_t cx;
    int32_t cz;
    bool known[4][5];
    _site_t sites[4][5];

    // Offsets are not range-checked: dx −1..2 maps to 0..3 and dz −2..2 to 0..4. A longer edge
    // direction in the tables would need larger arrays. The returned reference stays valid across
    // later calls, since the sites live in the memo itself.
    const _site_t &at(int32_t dx, int32_t dz) {
        const int32_t i = dx + 1, j = dz + 2;
        if (!known[i][j]) {
            sites[i][j] = _site(r, cx + dx, cz + dz);
            known[i][j] = true;
        }
        return sites[i][j];
    }
};

// Whether the site at offset (ax, az) keeps its edge to the neighbour at (bx, bz): fewer than max_branches of
// its other same-level neighbours have a lower edge priority.
bool _keeps(_site_memo_t &memo, int32_t ax, int32_t az, int32_t bx, int32_t bz) {
    // Only sites and levels count here, not the land between them: an edge that later fails
    // validation still uses up a place, so a site can end with fewer channels than max_branches.
    const worldgen_river_t *r = memo.r;
    const double level = memo.at(ax, az).level;
    const int32_t wx = memo.cx + ax, wz = memo.cz + az;
    const uint64_t own = _priority(r->seed, wx, wz, memo.cx + bx, memo.cz + bz);
    int32_t count = 0;
    for (const auto &d : _node_dirs) {
        const int32_t nx = ax + d[0], nz = az + d[1];
        if (nx == bx && nz == bz) {
            continue;
        }
        const _site_t &n = memo.at(nx, nz);
        // With max_branches 2 and same-level neighbours at priorities 10, 20 and 30, the edge at
        // 20 sees one better edge and stays, while the edge at 30 sees two and is dropped.
        if (n.present && n.level == level && _priority(r->seed, wx, wz, memo.cx + nx, memo.cz + nz) < own) {
            if (++count >= r->max_branches) {
                return false;
            }
        }
    }
    return true;
}

double _smooth_tri(double u) {
    double f = u - std::trunc(u);
    if (f < 0.0) {
        f += 1.0;
    }
    const double tri = f < 0.5 ? 2.0 * f : 2.0 * (1.0 - f);
    return 2.0 * tri * tri * (3.0 - 2.0 * tri) - 1.0;
}

// Averages one wave along x and a longer one along z, so the result stays within −1..1. It depends
// only on the seed and the world position; the seed's key supplies an offset of 0..65535 on each
// axis.
double _wave(const worldgen_river_t *r, double x, double z) {
    const uint64_t key = r->seed ^ _SALT_MEANDER;
    const double ox = static_cast<double>(key & 0xFFFFu);
    const double oz = static_cast<double>((key >> 20) & 0xFFFFu);
    const double u = (x + ox) / r->meander_scale;
    const double v = (z + oz) / (r->meander_scale * 1.37);
    return (_smooth_tri(u) + _smooth_tri(v)) * 0.5;
}

// The point of the meandering course at t along the edge from a by d, with n its unit normal.
void _course(const worldgen_river_t *r, double ax, double az, double dx, double dz, double nx, double nz, double t,
             double *px, double *pz) {
    // The sideways shift is scaled by 1 − e², which is 0 at t = 0 and t = 1, 0.75 at t = 0.25 and
    // 1 in the middle. The course therefore starts and ends exactly on the sites, where the
    // channels of different edges meet.
    const double bx = ax + t * dx, bz = az + t * dz;
    const double e = 2.0 * t - 1.0;
    const double m = (1.0 - e * e) * r->meander * _wave(r, bx, bz);
    *px = bx + m * nx;
    *pz = bz + m * nz;
}

// Both bounds are inclusive, and a NaN height fails the test.
bool _land_ok(const worldgen_river_t *r, double x, double z, double lo, double hi) {
    const double h = r->height(r->context, x, z);
    return h >= lo && h <= hi;
}

// The channel piece between sites a and b at a's level, if the land allows one.
bool _edge_segment(const worldgen_river_t *r, const _site_t &a, const _site_t &b, uint8_t dir, _segment_t *out) {
    const double dx = b.x - a.x, dz = b.z - a.z;
    const double len2 = dx * dx + dz * dz;
    // Written as a negated comparison so that NaN is rejected too; it also keeps the divisions by
    // len below away from zero.
    if (!(len2 > 1.0)) {
        return false;
    }
    const double len = std::sqrt(len2);
    // The normal belongs to the straight line between the sites, so the side samples are offset
    // across that line and not across the local bend of the course.
    const double nx = -dz / len, nz = dx / len;
    const double reach = r->width + r->bank;
    const double wx = reach * nx, wz = reach * nz;
    // The extra 2 keeps the gaps, measured along the straight line, within the step until the cap
    // applies: length 100 with step 5 gives 22 samples and 21 gaps of about 4.8. The limits are
    // applied while the value is still a double, before the cast.
    double kd = std::floor(len / r->validate_step) + 2.0;
    kd = kd < _SAMPLES_MIN ? _SAMPLES_MIN : (kd > _SAMPLES_MAX ? _SAMPLES_MAX : kd);
    const int32_t k = static_cast<int32_t>(kd);
    // At level 64 with the defaults, the land must lie between 66 and 76. A site whose own terrain
    // is at 65 has level 64 but fails here, so its edges cannot be full.
    const double lo = a.level + r->bank_margin, hi = a.level + r->max_relief;

    // Finds the longest run of valid samples. For the pattern valid, valid, invalid, valid, valid,
    // valid, the best run is first 0..1 and then 3..5. Runs of equal length keep the earlier one.
    int32_t best_e = 0, best_f = 0, start = -1;
    for (int32_t i = 0; i < k; ++i) {
        double px, pz;
        _course(r, a.x, a.z, dx, dz, nx, nz, static_cast<double>(i) / (k - 1), &px, &pz);
        const bool valid = _land_ok(r, px, pz, lo, hi) && _land_ok(r, px + wx, pz + wz, lo, hi) &&
                           _land_ok(r, px - wx, pz - wz, lo, hi);
        if (!valid) {
            start = -1;
            continue;
        }
        if (start < 0) {
            start = i;
        }
        if (i - start > best_f - best_e) {
            best_e = start;
            best_f = i;
        }
    }
    // A lone valid sample never becomes the best run, so equal ends mean that nothing usable was
    // found.
    if (best_e == best_f) {
        return false;
    }
    // From here positions are fractions of the edge. An end that reached its site is left alone,
    // so full pieces still meet there; an end stopped by the land moves back by width + bank.
    double t0 = static_cast<double>(best_e) / (k - 1);
    if (best_e > 0) {
        t0 += reach / len;
    }
    // Measured from the already trimmed start, so only the far end is left to trim. With length
    // 400, 82 samples and a run 0..60, the span is 60/81 − 13/400, about 0.708, or 283 blocks.
    double span = static_cast<double>(best_f) / (k - 1) - t0;
    if (best_f < k - 1) {
        span -= reach / len;
    }
    // This length is taken along the straight line between the sites; the meandering course is not
    // measured.
    if (len * span < r->min_length) {
        return false;
    }
    // Nothing is written to out before this point, so a rejected edge leaves its slot zeroed and
    // the caller can offer the same slot to the next edge.
    out->point_count = _POINTS;
    out->full = best_e == 0 && best_f == k - 1 ? 1 : 0;
    out->dir = dir;
    out->level = a.level;
    out->min_x = out->min_z = INFINITY;
    out->max_x = out->max_z = -INFINITY;
    for (uint32_t j = 0; j < _POINTS; ++j) {
        const double t = t0 + (static_cast<double>(j) / (_POINTS - 1)) * span;
        double px, pz;
        _course(r, a.x, a.z, dx, dz, nx, nz, t, &px, &pz);
        out->points[j][0] = px;
        out->points[j][1] = pz;
        out->min_x = px < out->min_x ? px : out->min_x;
        out->min_z = pz < out->min_z ? pz : out->min_z;
        out->max_x = px > out->max_x ? px : out->max_x;
        out->max_z = pz > out->max_z ? pz : out->max_z;
    }
    // Growing the box by the reach makes it a lossless filter: the centre line lies inside the box
    // of its points, so a column outside the grown box is further than width + bank from it.
    out->min_x -= reach;
    out->min_z -= reach;
    out->max_x += reach;
    out->max_z += reach;
    return true;
}

// Computes a cell's record without touching the cache or the mutex. Clearing it first gives unused
// segments a point_count of 0 and also makes an uninitialised record acceptable as input.
void _resolve(const worldgen_river_t *r, int32_t cx, int32_t cz, _cell_t *out) {
    std::memset(out, 0, sizeof(*out));
    out->cx = cx;
    out->cz = cz;
    out->valid = 1;
    _site_memo_t memo{};
    memo.r = r;
    memo.cx = cx;
    memo.cz = cz;
    const _site_t a = memo.at(0, 0);
    if (!a.present) {
        return;
    }
    for (uint8_t e = 0; e < _SEGMENTS_MAX; ++e) {
        const int32_t ex = _edge_dirs[e][0], ez = _edge_dirs[e][1];
        const _site_t b = memo.at(ex, ez);
        // The edge must be kept from both ends, so a crowded neighbour can refuse it. These tests
        // come first because validating the land can call the height function up to 768 times,
        // three for each of 256 samples.
        if (!b.present || b.level != a.level || !(a.level >= r->min_level) || !_keeps(memo, 0, 0, ex, ez) ||
            !_keeps(memo, ex, ez, 0, 0)) {
            continue;
        }
        if (_edge_segment(r, a, b, e, &out->segments[out->segment_count])) {
            ++out->segment_count;
        }
    }
}

// Cells tile the cache: a cell's slot is its position modulo 64 on each axis, so the cells of any 64 × 64
// window (about 24,000 blocks across at the default size) never share a slot, and the 3 × 3 cells a query
// reads never evict one another.
uint32_t _slot(int32_t cx, int32_t cz) {
    // Masking the unsigned value also works for negative cells: −1 maps to 63, next to −2 at 62.
    // Cell (−1, 2) gets slot 63 + 2 * 64 = 191.
    static_assert(WORLDGEN_RIVER_CACHE_SLOTS == 64 * 64, "the cache tiles 64 x 64 cells");
    return (static_cast<uint32_t>(cx) & 63u) | ((static_cast<uint32_t>(cz) & 63u) << 6);
}

void _store(worldgen_river_t *r, const _cell_t &cell) {
    if (!r->cache) {
        return;
    }
    thread_mutex_lock(&r->mutex);
    r->cache[_slot(cell.cx, cell.cz)] = cell;
    thread_mutex_unlock(&r->mutex);
}

// The whole resolved record of a cell, from the cache or by resolution.
void _cell_get(worldgen_river_t *r, int32_t cx, int32_t cz, _cell_t *out) {
    if (r->cache) {
        const uint32_t slot = _slot(cx, cz);
        thread_mutex_lock(&r->mutex);
        const _cell_t &cached = r->cache[slot];
        // The slot alone does not identify the cell: (0, 0) and (64, 0) share one, so both
        // coordinates are compared. The copy is made under the lock because another thread may
        // replace the record at any moment.
        const bool hit = cached.valid && cached.cx == cx && cached.cz == cz;
        if (hit) {
            *out = cached;
        }
        thread_mutex_unlock(&r->mutex);
        if (hit) {
            return;
        }
    }
    _resolve(r, cx, cz, out);
    _store(r, *out);
}

bool _box_holds(const _segment_t &s, double x, double z) {
    return s.point_count >= 2 && x >= s.min_x && x <= s.max_x && z >= s.min_z && z <= s.max_z;
}

// The cell's segments whose box holds the column, in slot order; their count.
uint32_t _near_segments(worldgen_river_t *r, int32_t cx, int32_t cz, double x, double z, _segment_t *out) {
    uint32_t n = 0;
    if (r->cache) {
        const uint32_t slot = _slot(cx, cz);
        thread_mutex_lock(&r->mutex);
        const _cell_t &cached = r->cache[slot];
        const bool hit = cached.valid && cached.cx == cx && cached.cz == cz;
        if (hit) {
            for (uint32_t i = 0; i < cached.segment_count && i < _SEGMENTS_MAX; ++i) {
                if (_box_holds(cached.segments[i], x, z)) {
                    out[n++] = cached.segments[i];
                }
            }
        }
        thread_mutex_unlock(&r->mutex);
        if (hit) {
            return n;
        }
    }
    _cell_t cell;
    _resolve(r, cx, cz, &cell);
    _store(r, cell);
    for (uint32_t i = 0; i < cell.segment_count; ++i) {
        if (_box_holds(cell.segments[i], x, z)) {
            out[n++] = cell.segments[i];
        }
    }
    return n;
}

// Squared distance to a line piece, found by projecting the point and clamping to the ends. For a
// piece from (0, 0) to (10, 0) and the point (12, 5), t is clamped from 1.2 to 1 and the result is
// 4 + 25 = 29. A piece of zero length is treated as its first point.
double _piece_distance2(double x, double z, const double *a, const double *b) {
    const double dx = b[0] - a[0], dz = b[1] - a[1];
    const double len2 = dx * dx + dz * dz;
    double t = 0.0;
    if (len2 > 0.0) {
        t = ((x - a[0]) * dx + (z - a[1]) * dz) / len2;
        t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    }
    const double ex = a[0] + t * dx - x, ez = a[1] + t * dz - z;
    return ex * ex + ez * ez;
}

// Finds the root of a joined set, then points every entry on the way straight at it, so later
// lookups are short. A root is an entry that is its own parent.
uint32_t _find(uint32_t *parent, uint32_t i) {
    uint32_t root = i;
    while (parent[root] != root) {
        root = parent[root];
    }
    while (parent[i] != root) {
        const uint32_t next = parent[i];
        parent[i] = root;
        i = next;
    }
    return root;
}

} // namespace

worldgen_river_t *worldgen_river_create(const json_value_t *definition, uint64_t seed, double sea_level,
                                        worldgen_height_fn height, void *context) {
    if (!definition || !definition->IsObject() || !height) {
        return nullptr;
    }
    const json_value_t::ConstMemberIterator disabled = definition->FindMember("disabled");
    if (disabled != definition->MemberEnd() && disabled->value.IsBool() && disabled->value.GetBool()) {
        return nullptr;
    }
    const auto number = [definition](const char *key, double fallback) {
        const json_value_t::ConstMemberIterator it = definition->FindMember(key);
        return it != definition->MemberEnd() && it->value.IsNumber() ? it->value.GetDouble() : fallback;
    };
    const auto at_least = [](double v, double lo) { return v < lo ? lo : v; };

    worldgen_river_t *r = static_cast<worldgen_river_t *>(mem_calloc(1, sizeof(worldgen_river_t)));
    if (!r) {
        return nullptr;
    }
    if (!thread_mutex_init(&r->mutex)) {
        mem_free(r);
        return nullptr;
    }
    r->seed = seed;
    // The value as read is kept because the default meander depends on it: a cell_size of 12 is
    // raised to 32, but meander still defaults to 1.
    const double cell_size_read = number("cell_size", 384.0);
    r->cell_size = at_least(cell_size_read, 32.0);
    r->density = number("density", 0.55);
    r->level_step = at_least(number("level_step", 16.0), 1.0);
    r->width = at_least(number("width", 5.0), 1.0);
    r->bank = at_least(number("bank", 8.0), 1.0);
    r->depth = at_least(number("depth", 3.0), 1.0);
    r->bank_margin = number("bank_margin", 2.0);
    // Needs bank_margin to be set already. A margin of 20 with the default relief of 12 gives 21,
    // so the allowed land range is never empty.
    r->max_relief = at_least(number("max_relief", 12.0), r->bank_margin + 1.0);
    r->min_level = number("min_level", sea_level);
    r->meander = number("meander", cell_size_read / 12.0);
    r->meander_scale = at_least(number("meander_scale", 96.0), 1.0);
    const double step = at_least(number("validate_step", 6.0), 1.0);
    // Caps the step at the channel width, so the defaults of 6 and 5 give 5.
    r->validate_step = step > r->width ? r->width : step;
    r->min_length = number("min_length", 48.0);
    const double branches = std::trunc(number("max_branches", 2.0));
    // 2.7 gives 2, 0.4 gives 1, and −3 or 20 give 8. With 8 there is no limit in effect, since
    // _keeps compares an edge with only 7 other neighbours.
    r->max_branches = branches == 0.0 ? 1 : (branches >= 1.0 && branches <= 8.0 ? static_cast<int32_t>(branches) : 8);
    r->height = height;
    r->context = context;
    r->cache = static_cast<_cell_t *>(mem_calloc(WORLDGEN_RIVER_CACHE_SLOTS, sizeof(_cell_t)));
    logger_log(LOG_DEBUG, _TAG,
               "River lattice: cell %.0f, density %.2f, level step %.0f, channel %.0f+%.0f wide, %.0f deep, land "
               "%.0f..%.0f above the water, level >= %.0f",
               r->cell_size, r->density, r->level_step, r->width, r->bank, r->depth, r->bank_margin, r->max_relief,
               r->min_level);
    return r;
}

// No other thread may still be using the lattice, because its mutex is destroyed along with it.
void worldgen_river_destroy(worldgen_river_t *lattice) {
    if (!lattice) {
        return;
    }
    mem_free(lattice->cache);
    thread_mutex_destroy(&lattice->mutex);
    mem_free(lattice);
}

void worldgen_river_cache_drop(worldgen_river_t *lattice) {
    if (!lattice) {
        return;
    }
    // Queries look at the cache pointer before they take the mutex, which is why the drop has to
    // happen before the lattice is shared.
    thread_mutex_lock(&lattice->mutex);
    _cell_t *cache = lattice->cache;
    lattice->cache = nullptr;
    thread_mutex_unlock(&lattice->mutex);
    mem_free(cache);
}

double worldgen_river_depth(const worldgen_river_t *lattice) {
    return lattice ? lattice->depth : 0.0;
}

namespace {

// The query of one column over the 3 × 3 lattice cells around it: segments(i, j, out) gives the segments of
// cell (i, j) whose box holds the column, in slot order.
template <typename Segments>
bool _query(const worldgen_river_t *lattice, double x, double z, Segments segments, double *factor, double *level) {
    const int32_t cx = _lattice_coord(x / lattice->cell_size);
    const int32_t cz = _lattice_coord(z / lattice->cell_size);
    // Stays this large when no segment is near, which then fails the reach test below.
    double best = 1e300;
    double best_level = 0.0;
    _segment_t near[_SEGMENTS_MAX];
    for (int32_t j = cz - 1; j <= cz + 1; ++j) {
        for (int32_t i = cx - 1; i <= cx + 1; ++i) {
            const uint32_t n = segments(i, j, near);
            for (uint32_t s = 0; s < n; ++s) {
                const _segment_t &seg = near[s];
                for (uint32_t p = 0; p + 1 < seg.point_count && p + 1 < _POINTS; ++p) {
                    const double d = _piece_distance2(x, z, seg.points[p], seg.points[p + 1]);
                    // Strictly nearer, so at equal distance the first piece visited gives the
                    // level: cells by z and then x, and segments in slot order.
                    if (d < best) {
                        best = d;
                        best_level = seg.level;
                    }
                }
            }
        }
    }
    const double reach = lattice->width + lattice->bank;
    if (best > reach * reach) {
        return false;
    }
    const double dist = std::sqrt(best);
    double f = 1.0;
    // With width 5 and bank 8, a distance of 9 gives s = 0.5 and a factor of 0.5; a distance of 7
    // gives s = 0.25 and a factor of about 0.84. The clamp absorbs rounding at the outer edge.
    if (dist > lattice->width) {
        double s = (dist - lattice->width) / lattice->bank;
        s = s < 1.0 ? s : 1.0;
        f = 1.0 - s * s * (3.0 - 2.0 * s);
    }
    if (factor) {
        *factor = f;
    }
    if (level) {
        *level = best_level;
    }
    return true;
}

} // namespace

bool worldgen_river_at(worldgen_river_t *lattice, double x, double z, double *factor, double *level) {
    if (!lattice || !std::isfinite(x) || !std::isfinite(z)) {
        return false;
    }
    const auto segments = [lattice, x, z](int32_t i, int32_t j, _segment_t *out) {
        return _near_segments(lattice, i, j, x, z, out);
    };
    return _query(lattice, x, z, segments, factor, level);
}

bool worldgen_river_area(worldgen_river_t *lattice, int32_t x0, int32_t z0, uint32_t width, uint32_t depth,
                         double *factor, double *level, uint8_t *hit) {
    if (!lattice || !factor || !level || !hit || width == 0 || depth == 0 || width > WORLDGEN_RIVER_AREA_MAX ||
        depth > WORLDGEN_RIVER_AREA_MAX) {
        return false;
    }
    // every lattice cell the columns' queries read, fetched once
    const double size = lattice->cell_size;
    // Widened by one cell on each side because each column reads the 3 × 3 cells around its own.
    // At the default size, 256 columns touch at most 2 cells along an axis, so at most 4 × 4
    // records are fetched.
    const int64_t cx0 = int64_t{_lattice_coord(x0 / size)} - 1;
    const int64_t cz0 = int64_t{_lattice_coord(z0 / size)} - 1;
    const int64_t cx1 = int64_t{_lattice_coord((static_cast<double>(x0) + (width - 1)) / size)} + 1;
    const int64_t cz1 = int64_t{_lattice_coord((static_cast<double>(z0) + (depth - 1)) / size)} + 1;
    const int64_t span_x = cx1 - cx0 + 1, span_z = cz1 - cz0 + 1;
    std::vector<_cell_t> cells(static_cast<size_t>(span_x * span_z));
    for (int64_t j = 0; j < span_z; ++j) {
        for (int64_t i = 0; i < span_x; ++i) {
            _cell_get(lattice, static_cast<int32_t>(cx0 + i), static_cast<int32_t>(cz0 + j),
                      &cells[static_cast<size_t>(j * span_x + i)]);
        }
    }
    for (uint32_t row = 0; row < depth; ++row) {
        for (uint32_t col = 0; col < width; ++col) {
            const double x = static_cast<double>(x0) + col, z = static_cast<double>(z0) + row;
            const auto segments = [&](int32_t i, int32_t j, _segment_t *out) {
                // Must match the row-by-row layout used when the cells were fetched.
                const _cell_t &cell = cells[static_cast<size_t>((j - cz0) * span_x + (i - cx0))];
                uint32_t n = 0;
                for (uint32_t k = 0; k < cell.segment_count && k < _SEGMENTS_MAX; ++k) {
                    if (_box_holds(cell.segments[k], x, z)) {
                        out[n++] = cell.segments[k];
                    }
                }
                return n;
            };
            const size_t at = size_t{row} * width + col;
            // Zeroed beforehand because _query leaves its outputs untouched on a miss.
            factor[at] = 0.0;
            level[at] = 0.0;
            hit[at] = _query(lattice, x, z, segments, &factor[at], &level[at]) ? 1 : 0;
        }
    }
    return true;
}

bool worldgen_river_stats(worldgen_river_t *lattice, double x0, double z0, double x1, double z1, river_stats_t *out) {
    if (!out) {
        return false;
    }
    std::memset(out, 0, sizeof(*out));
    if (!lattice || !std::isfinite(x0) || !std::isfinite(z0) || !std::isfinite(x1) || !std::isfinite(z1)) {
        return false;
    }
    // The corners may come in either order; each axis is sorted separately.
    const int64_t cx0 = _lattice_coord((x0 < x1 ? x0 : x1) / lattice->cell_size);
    const int64_t cx1 = _lattice_coord((x0 < x1 ? x1 : x0) / lattice->cell_size);
    const int64_t cz0 = _lattice_coord((z0 < z1 ? z0 : z1) / lattice->cell_size);
    const int64_t cz1 = _lattice_coord((z0 < z1 ? z1 : z0) / lattice->cell_size);
    const uint64_t width = static_cast<uint64_t>(cx1 - cx0 + 1);
    const uint64_t height = static_cast<uint64_t>(cz1 - cz0 + 1);
    // Each side is checked before the product, so the multiplication only sees small numbers.
    if (width > WORLDGEN_RIVER_STATS_CELLS_MAX || height > WORLDGEN_RIVER_STATS_CELLS_MAX ||
        width * height > WORLDGEN_RIVER_STATS_CELLS_MAX) {
        logger_log(LOG_ERROR, _TAG, "River statistics over %llu x %llu lattice cells refused: at most %llu cells",
                   static_cast<unsigned long long>(width), static_cast<unsigned long long>(height),
                   static_cast<unsigned long long>(WORLDGEN_RIVER_STATS_CELLS_MAX));
        return false;
    }
    // the index grid has one more column and row, for the joins towards +x and +z
    const uint64_t grid_w = width + 1, grid_h = height + 1;
    const uint64_t grid = grid_w * grid_h;
    uint32_t *parent = static_cast<uint32_t *>(mem_alloc(grid * sizeof(uint32_t)));
    uint32_t *count = static_cast<uint32_t *>(mem_calloc(grid, sizeof(uint32_t)));
    // If either array cannot be allocated, the plain counts are still gathered and the call still
    // succeeds, with the river figures left at 0.
    const bool joins = parent && count;
    if (joins) {
        for (uint64_t i = 0; i < grid; ++i) {
            parent[i] = static_cast<uint32_t>(i);
        }
    }

    _cell_t cell;
    for (int64_t cz = cz0; cz <= cz1; ++cz) {
        for (int64_t cx = cx0; cx <= cx1; ++cx) {
            ++out->cells;
            const _site_t a = _site(lattice, static_cast<int32_t>(cx), static_cast<int32_t>(cz));
            if (!a.present) {
                continue;
            }
            ++out->nodes;
            for (const auto &e : _edge_dirs) {
                const _site_t b = _site(lattice, static_cast<int32_t>(cx + e[0]), static_cast<int32_t>(cz + e[1]));
                if (b.present) {
                    ++out->pairs;
                    out->level_matched += b.level == a.level ? 1 : 0;
                }
            }
            _cell_get(lattice, static_cast<int32_t>(cx), static_cast<int32_t>(cz), &cell);
            out->edges += cell.segment_count;
            if (!joins) {
                continue;
            }
            const uint32_t here =
                static_cast<uint32_t>(static_cast<uint64_t>(cz - cz0) * grid_w + static_cast<uint64_t>(cx - cx0));
            for (uint32_t s = 0; s < cell.segment_count; ++s) {
                if (!cell.segments[s].full) {
                    continue;
                }
                // Counted at the owning cell even when the far end lies outside the grid, as for
                // an edge towards (1, −1) from the first row; such an edge is counted but joins
                // nothing.
                ++count[here];
                const int64_t nx = cx + _edge_dirs[cell.segments[s].dir][0];
                const int64_t nz = cz + _edge_dirs[cell.segments[s].dir][1];
                if (nx < cx0 || nz < cz0 || nx - cx0 >= static_cast<int64_t>(grid_w) ||
                    nz - cz0 >= static_cast<int64_t>(grid_h)) {
                    continue;
                }
                const uint32_t there =
                    static_cast<uint32_t>(static_cast<uint64_t>(nz - cz0) * grid_w + static_cast<uint64_t>(nx - cx0));
                const uint32_t root_here = _find(parent, here);
                const uint32_t root_there = _find(parent, there);
                if (root_here != root_there) {
                    parent[root_there] = root_here;
                }
            }
        }
    }

    if (joins) {
        // Runs after all joins, when the roots are final. Each cell's count moves to its root, and
        // the _find calls leave parent[i] == i only for roots, as the next loop expects.
        for (uint32_t i = 0; i < grid; ++i) {
            const uint32_t root = _find(parent, i);
            if (root != i) {
                count[root] += count[i];
                count[i] = 0;
            }
        }
        uint64_t total = 0;
        uint32_t longest_at = 0;
        for (uint32_t i = 0; i < grid; ++i) {
            if (parent[i] != i || count[i] == 0) {
                continue;
            }
            ++out->rivers;
            total += count[i];
            // On a tie the network whose root has the lowest grid index wins.
            if (count[i] > out->longest) {
                out->longest = count[i];
                longest_at = i;
            }
        }
        if (out->rivers > 0) {
            out->mean = static_cast<double>(total) / out->rivers;
            // Turns the grid index back into a cell: with grid_w 11, index 25 is column 3, row 2.
            // The root has a site, because only cells at the ends of full segments are joined or
            // counted.
            const _site_t site = _site(lattice, static_cast<int32_t>(cx0 + longest_at % grid_w),
                                       static_cast<int32_t>(cz0 + longest_at / grid_w));
            out->longest_x = site.x;
            out->longest_z = site.z;
        }
    }
    mem_free(parent);
    mem_free(count);
    return true;
}
