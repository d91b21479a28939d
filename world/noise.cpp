// Noise channels: configuration, the seed shift, fractals and the six noise functions.
#include "world/noise.h"

#include "engine/platform/mem.h"

#include <cmath>
#include <cstring>

namespace {

// The scaled point is held within this on each axis, so that lattice coordinates (and the turned frame of
// the simplex types, up to three times larger) always fit an i32.
constexpr float _COORD_LIMIT = 268435456.0f; // 2^28

// The feature points of the cellular noise lie within this distance of their cell centre on each axis,
// at jitter 1.
constexpr float _CELL_SPREAD = 0.45f;

// Hash multipliers of the three lattice axes (large primes of a spatial hashing scheme).
constexpr uint32_t _PRIME_X = 73856093u;
constexpr uint32_t _PRIME_Y = 19349663u;
constexpr uint32_t _PRIME_Z = 83492791u;
// Keeps the second lattice of the simplex types and the cell values of the cellular noise on their own
// hash streams.
constexpr uint32_t _SALT_LATTICE_B = 0x5bd1e995u;
constexpr uint32_t _SALT_CELL_VALUE = 0x27d4eb2fu;

// Factors that bring each type's raw range into [−1, 1] (measured over many samples; the results are
// clamped, so a rare extreme cannot leave the range).
constexpr float _PERLIN_SCALE = 1.0f;
constexpr float _SIMPLEX_SCALE = 40.0f;   // kernel radius² 0.6
constexpr float _SIMPLEX_S_SCALE = 11.5f; // kernel radius² 0.75
// A Catmull-Rom spline of values in [−1, 1] may overshoot to ±1.25 per axis, but three splines in a row
// stay within ±1.3 in practice.
constexpr float _VALUE_CUBIC_SCALE = 1.0f / 1.3f;

// Centre and scale of each cellular distance value, by distance function and return type (1..6), so that
// the result spreads around 0 in [−1, 1].
struct _cell_norm_t {
    float centre;
    float scale;
};
constexpr _cell_norm_t _CELL_NORM[NOISE_CELLULAR_DISTANCE_COUNT][NOISE_CELLULAR_RETURN_COUNT] = {
    // Euclidean
    {{0.0f, 1.0f}, {0.515f, 2.2f}, {0.716f, 2.28f}, {0.616f, 2.62f}, {0.201f, 1.61f}, {0.380f, 1.65f}, {0.725f, 1.57f}},
    // Euclidean squared
    {{0.0f, 1.0f}, {0.294f, 1.55f}, {0.531f, 1.49f}, {0.412f, 1.74f}, {0.238f, 1.3f}, {0.172f, 1.25f}, {0.566f, 1.79f}},
    // Manhattan
    {{0.0f, 1.0f}, {0.758f, 1.41f}, {1.049f, 1.56f}, {0.904f, 1.67f}, {0.292f, 1.11f}, {0.822f, 0.7f}, {0.727f, 1.57f}},
    // Hybrid
    {{0.0f, 1.0f},
     {1.058f, 0.73f},
     {1.593f, 0.81f},
     {1.327f, 0.86f},
     {0.534f, 0.62f},
     {1.771f, 0.22f},
     {0.674f, 1.64f}},
};

// The gradients of the Perlin noise: the twelve cube edges, four of them repeated to fill sixteen slots.
constexpr float _PERLIN_GRAD[16][3] = {
    {1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0}, {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
    {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}, {1, 1, 0}, {0, -1, 1}, {-1, 1, 0}, {0, -1, -1},
};

// The gradients of the simplex types: unit vectors towards the 26 neighbours of a cube (12 edges, 8 corners,
// 6 faces), so that no direction is favoured much.
constexpr float _E = 0.70710678f; // 1/√2
constexpr float _C = 0.57735027f; // 1/√3
constexpr uint32_t _SIMPLEX_GRAD_COUNT = 26;
constexpr float _SIMPLEX_GRAD[_SIMPLEX_GRAD_COUNT][3] = {
    {_E, _E, 0},   {-_E, _E, 0},   {_E, -_E, 0},  {-_E, -_E, 0},  {_E, 0, _E},    {-_E, 0, _E},    {_E, 0, -_E},
    {-_E, 0, -_E}, {0, _E, _E},    {0, -_E, _E},  {0, _E, -_E},   {0, -_E, -_E},  {_C, _C, _C},    {-_C, _C, _C},
    {_C, -_C, _C}, {-_C, -_C, _C}, {_C, _C, -_C}, {-_C, _C, -_C}, {_C, -_C, -_C}, {-_C, -_C, -_C}, {1, 0, 0},
    {-1, 0, 0},    {0, 1, 0},      {0, -1, 0},    {0, 0, 1},      {0, 0, -1},
};

float _coord(float v) {
    if (v >= -_COORD_LIMIT && v <= _COORD_LIMIT) {
        return v;
    }
    if (v > 0.0f) {
        return _COORD_LIMIT;
    }
    return v < 0.0f ? -_COORD_LIMIT : 0.0f; // NaN reads 0
}

float _unit(float v) {
    if (v >= -1.0f && v <= 1.0f) {
        return v;
    }
    if (v > 1.0f) {
        return 1.0f;
    }
    return v < -1.0f ? -1.0f : 0.0f;
}

// Floor of a value within ±2^31.
inline int32_t _floor(float v) {
    const int32_t i = static_cast<int32_t>(v);
    return v < static_cast<float>(i) ? i - 1 : i;
}

inline uint32_t _hash(uint32_t seed, int32_t x, int32_t y, int32_t z) {
    uint32_t h = seed ^ (static_cast<uint32_t>(x) * _PRIME_X) ^ (static_cast<uint32_t>(y) * _PRIME_Y) ^
                 (static_cast<uint32_t>(z) * _PRIME_Z);
    // a 32-bit finaliser: every input bit reaches every output bit
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

// [−1, 1) from a hash.
inline float _hash_unit(uint32_t h) {
    return static_cast<float>(static_cast<int32_t>(h)) * (1.0f / 2147483648.0f);
}

inline float _fade(float t) {
    return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f);
}

inline float _lerp(float a, float b, float t) {
    return a + (b - a) * t;
}

// ---- Perlin

inline float _perlin_corner(uint32_t seed, int32_t x, int32_t y, int32_t z, float dx, float dy, float dz) {
    const float *g = _PERLIN_GRAD[_hash(seed, x, y, z) & 15u];
    return g[0] * dx + g[1] * dy + g[2] * dz;
}

float _perlin(uint32_t seed, float x, float y, float z) {
    const int32_t x0 = _floor(x), y0 = _floor(y), z0 = _floor(z);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0), fz = z - static_cast<float>(z0);
    const float u = _fade(fx), v = _fade(fy), w = _fade(fz);
    const float n000 = _perlin_corner(seed, x0, y0, z0, fx, fy, fz);
    const float n100 = _perlin_corner(seed, x0 + 1, y0, z0, fx - 1, fy, fz);
    const float n010 = _perlin_corner(seed, x0, y0 + 1, z0, fx, fy - 1, fz);
    const float n110 = _perlin_corner(seed, x0 + 1, y0 + 1, z0, fx - 1, fy - 1, fz);
    const float n001 = _perlin_corner(seed, x0, y0, z0 + 1, fx, fy, fz - 1);
    const float n101 = _perlin_corner(seed, x0 + 1, y0, z0 + 1, fx - 1, fy, fz - 1);
    const float n011 = _perlin_corner(seed, x0, y0 + 1, z0 + 1, fx, fy - 1, fz - 1);
    const float n111 = _perlin_corner(seed, x0 + 1, y0 + 1, z0 + 1, fx - 1, fy - 1, fz - 1);
    const float a = _lerp(_lerp(n000, n100, u), _lerp(n010, n110, u), v);
    const float b = _lerp(_lerp(n001, n101, u), _lerp(n011, n111, u), v);
    return _lerp(a, b, w) * _PERLIN_SCALE;
}

// ---- value and value-cubic

inline float _lattice_value(uint32_t seed, int32_t x, int32_t y, int32_t z) {
    return _hash_unit(_hash(seed, x, y, z));
}

float _value(uint32_t seed, float x, float y, float z) {
    const int32_t x0 = _floor(x), y0 = _floor(y), z0 = _floor(z);
    const float u = _fade(x - static_cast<float>(x0));
    const float v = _fade(y - static_cast<float>(y0));
    const float w = _fade(z - static_cast<float>(z0));
    const float a = _lerp(_lerp(_lattice_value(seed, x0, y0, z0), _lattice_value(seed, x0 + 1, y0, z0), u),
                          _lerp(_lattice_value(seed, x0, y0 + 1, z0), _lattice_value(seed, x0 + 1, y0 + 1, z0), u), v);
    const float b =
        _lerp(_lerp(_lattice_value(seed, x0, y0, z0 + 1), _lattice_value(seed, x0 + 1, y0, z0 + 1), u),
              _lerp(_lattice_value(seed, x0, y0 + 1, z0 + 1), _lattice_value(seed, x0 + 1, y0 + 1, z0 + 1), u), v);
    return _lerp(a, b, w);
}

// The Catmull-Rom spline through p1 (t = 0) and p2 (t = 1) with the outer points p0 and p3.
inline float _catmull_rom(float p0, float p1, float p2, float p3, float t) {
    return p1 + 0.5f * t * (p2 - p0 + t * (2.0f * p0 - 5.0f * p1 + 4.0f * p2 - p3 + t * (3.0f * (p1 - p2) + p3 - p0)));
}

float _value_cubic(uint32_t seed, float x, float y, float z) {
    const int32_t x1 = _floor(x), y1 = _floor(y), z1 = _floor(z);
    const float fx = x - static_cast<float>(x1), fy = y - static_cast<float>(y1), fz = z - static_cast<float>(z1);
    float planes[4];
    for (int32_t k = 0; k < 4; ++k) {
        float rows[4];
        for (int32_t j = 0; j < 4; ++j) {
            const int32_t yy = y1 + j - 1, zz = z1 + k - 1;
            rows[j] = _catmull_rom(_lattice_value(seed, x1 - 1, yy, zz), _lattice_value(seed, x1, yy, zz),
                                   _lattice_value(seed, x1 + 1, yy, zz), _lattice_value(seed, x1 + 2, yy, zz), fx);
        }
        planes[k] = _catmull_rom(rows[0], rows[1], rows[2], rows[3], fy);
    }
    return _unit(_catmull_rom(planes[0], planes[1], planes[2], planes[3], fz) * _VALUE_CUBIC_SCALE);
}

// ---- simplex types: gradient noise on the body-centred cubic lattice

// Sums the kernels of the eight corners of the unit cube around (x, y, z) of one cubic lattice.
inline float _bcc_cube(uint32_t seed, float x, float y, float z, float radius2) {
    const int32_t x0 = _floor(x), y0 = _floor(y), z0 = _floor(z);
    const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0), fz = z - static_cast<float>(z0);
    float sum = 0.0f;
    for (int32_t c = 0; c < 8; ++c) {
        const int32_t cx = c & 1, cy = (c >> 1) & 1, cz = c >> 2;
        const float dx = fx - static_cast<float>(cx), dy = fy - static_cast<float>(cy),
                    dz = fz - static_cast<float>(cz);
        float a = radius2 - (dx * dx + dy * dy + dz * dz);
        if (a > 0.0f) {
            a *= a;
            a *= a;
            const float *g = _SIMPLEX_GRAD[_hash(seed, x0 + cx, y0 + cy, z0 + cz) % _SIMPLEX_GRAD_COUNT];
            sum += a * (g[0] * dx + g[1] * dy + g[2] * dz);
        }
    }
    return sum;
}

// Every lattice point lies within reach of the eight corners of its cube: a point of another cube is a whole
// unit away on some axis, beyond both kernel radii. The frame is first turned by the reflection that keeps
// the main diagonal (x + y + z) and mirrors the rest, so that the lattice's axes do not line up with y.
float _bcc(uint32_t seed, float x, float y, float z, float radius2, float scale) {
    const float r = (x + y + z) * (2.0f / 3.0f);
    const float px = r - x, py = r - y, pz = r - z;
    const float a = _bcc_cube(seed, px, py, pz, radius2);
    const float b = _bcc_cube(seed ^ _SALT_LATTICE_B, px - 0.5f, py - 0.5f, pz - 0.5f, radius2);
    return (a + b) * scale;
}

// ---- cellular

template <int32_t Metric> inline float _cell_metric(float dx, float dy, float dz) {
    if constexpr (Metric == NOISE_CELLULAR_MANHATTAN) {
        return std::fabs(dx) + std::fabs(dy) + std::fabs(dz);
    } else if constexpr (Metric == NOISE_CELLULAR_HYBRID) {
        return std::fabs(dx) + std::fabs(dy) + std::fabs(dz) + (dx * dx + dy * dy + dz * dz);
    } else { // Euclidean is compared squared and rooted at the end
        return dx * dx + dy * dy + dz * dz;
    }
}

struct _cell_search_t {
    float f1;
    float f2;
    uint32_t nearest; // hash of the nearest point's cell
};

// Scans the cells within reach of (cx, cy, cz): each cell's feature point is its centre moved by three
// 10-bit fields of the cell's hash, scaled to ±spread.
template <int32_t Metric>
void _cell_scan(uint32_t seed, float spread, int32_t cx, int32_t cy, int32_t cz, int32_t reach, float x, float y,
                float z, _cell_search_t *out) {
    const float unit = spread * (1.0f / 511.5f);
    for (int32_t k = cz - reach; k <= cz + reach; ++k) {
        for (int32_t j = cy - reach; j <= cy + reach; ++j) {
            for (int32_t i = cx - reach; i <= cx + reach; ++i) {
                const uint32_t h = _hash(seed, i, j, k);
                const float ox = (static_cast<float>(h & 1023u) - 511.5f) * unit;
                const float oy = (static_cast<float>((h >> 10) & 1023u) - 511.5f) * unit;
                const float oz = (static_cast<float>((h >> 20) & 1023u) - 511.5f) * unit;
                const float d = _cell_metric<Metric>(static_cast<float>(i) + ox - x, static_cast<float>(j) + oy - y,
                                                     static_cast<float>(k) + oz - z);
                if (d < out->f1) {
                    out->f2 = out->f1;
                    out->f1 = d;
                    out->nearest = h;
                } else if (d < out->f2) {
                    out->f2 = d;
                }
            }
        }
    }
}

// The 27 cells around a lattice point, nearest first: the centre, the 6 faces, the 12 edges, the 8 corners.
struct _cell_offsets_t {
    int8_t d[27][3];
    constexpr _cell_offsets_t() : d{} {
        int32_t n = 0;
        for (int32_t ring = 0; ring <= 3; ++ring) {
            for (int32_t k = -1; k <= 1; ++k) {
                for (int32_t j = -1; j <= 1; ++j) {
                    for (int32_t i = -1; i <= 1; ++i) {
                        if ((i != 0) + (j != 0) + (k != 0) == ring) {
                            d[n][0] = static_cast<int8_t>(i);
                            d[n][1] = static_cast<int8_t>(j);
                            d[n][2] = static_cast<int8_t>(k);
                            ++n;
                        }
                    }
                }
            }
        }
    }
};
constexpr _cell_offsets_t _CELL_OFFSETS;

// The 27 cells around (cx, cy, cz), nearest first, skipping a cell when even the nearest spot its feature
// point could take is no nearer than the distance still to beat (F1, or F2 when it is needed). A skipped cell
// could not have changed the answer.
template <int32_t Metric>
void _cell_scan_near(uint32_t seed, float spread, int32_t cx, int32_t cy, int32_t cz, float x, float y, float z,
                     bool need_f2, _cell_search_t *out) {
    const float unit = spread * (1.0f / 511.5f);
    for (const auto &o : _CELL_OFFSETS.d) {
        const int32_t i = cx + o[0], j = cy + o[1], k = cz + o[2];
        const float gx = std::fmax(std::fabs(static_cast<float>(i) - x) - spread, 0.0f);
        const float gy = std::fmax(std::fabs(static_cast<float>(j) - y) - spread, 0.0f);
        const float gz = std::fmax(std::fabs(static_cast<float>(k) - z) - spread, 0.0f);
        if (_cell_metric<Metric>(gx, gy, gz) >= (need_f2 ? out->f2 : out->f1)) {
            continue;
        }
        const uint32_t h = _hash(seed, i, j, k);
        const float ox = (static_cast<float>(h & 1023u) - 511.5f) * unit;
        const float oy = (static_cast<float>((h >> 10) & 1023u) - 511.5f) * unit;
        const float oz = (static_cast<float>((h >> 20) & 1023u) - 511.5f) * unit;
        const float d = _cell_metric<Metric>(static_cast<float>(i) + ox - x, static_cast<float>(j) + oy - y,
                                             static_cast<float>(k) + oz - z);
        if (d < out->f1) {
            out->f2 = out->f1;
            out->f1 = d;
            out->nearest = h;
        } else if (d < out->f2) {
            out->f2 = d;
        }
    }
}

// The two nearest feature points, exactly as far as the wider search reaches.
template <int32_t Metric>
_cell_search_t _cell_nearest(uint32_t seed, float spread, float x, float y, float z, bool need_f2) {
    const int32_t cx = _floor(x + 0.5f), cy = _floor(y + 0.5f), cz = _floor(z + 0.5f);
    _cell_search_t s{INFINITY, INFINITY, 0};
    _cell_scan_near<Metric>(seed, spread, cx, cy, cz, x, y, z, need_f2, &s);
    // A point two cells away is at least 1.5 − spread away on one axis; only when the answer is farther can
    // such a point change it, and then the wider neighbourhood is searched.
    const float bound = _cell_metric<Metric>(1.5f - spread, 0.0f, 0.0f);
    if ((need_f2 ? s.f2 : s.f1) > bound) {
        s = {INFINITY, INFINITY, 0};
        _cell_scan<Metric>(seed, spread, cx, cy, cz, 2, x, y, z, &s);
    }
    return s;
}

float _cellular(const noise_t *noise, uint32_t seed, float x, float y, float z) {
    const int32_t metric = noise->cellular_distance >= 0 && noise->cellular_distance < NOISE_CELLULAR_DISTANCE_COUNT
                               ? noise->cellular_distance
                               : NOISE_CELLULAR_EUCLIDEAN_SQ;
    const int32_t ret = noise->cellular_return >= 0 && noise->cellular_return < NOISE_CELLULAR_RETURN_COUNT
                            ? noise->cellular_return
                            : NOISE_CELLULAR_DISTANCE;
    float jitter = noise->cellular_jitter;
    jitter = jitter >= 0.0f ? (jitter <= 1.0f ? jitter : 1.0f) : 0.0f;
    const float spread = _CELL_SPREAD * jitter;
    const bool need_f2 = ret != NOISE_CELLULAR_CELL_VALUE && ret != NOISE_CELLULAR_DISTANCE;
    _cell_search_t s;
    switch (metric) {
    case NOISE_CELLULAR_EUCLIDEAN:
        s = _cell_nearest<NOISE_CELLULAR_EUCLIDEAN>(seed, spread, x, y, z, need_f2);
        break;
    case NOISE_CELLULAR_MANHATTAN:
        s = _cell_nearest<NOISE_CELLULAR_MANHATTAN>(seed, spread, x, y, z, need_f2);
        break;
    case NOISE_CELLULAR_HYBRID:
        s = _cell_nearest<NOISE_CELLULAR_HYBRID>(seed, spread, x, y, z, need_f2);
        break;
    default:
        s = _cell_nearest<NOISE_CELLULAR_EUCLIDEAN_SQ>(seed, spread, x, y, z, need_f2);
        break;
    }
    if (ret == NOISE_CELLULAR_CELL_VALUE) {
        return _hash_unit(_hash(s.nearest ^ _SALT_CELL_VALUE, 0, 0, 0));
    }
    float f1 = s.f1, f2 = s.f2;
    if (metric == NOISE_CELLULAR_EUCLIDEAN) {
        f1 = std::sqrt(f1);
        f2 = std::sqrt(f2);
    }
    float v;
    switch (ret) {
    case NOISE_CELLULAR_DISTANCE:
        v = f1;
        break;
    case NOISE_CELLULAR_DISTANCE2:
        v = f2;
        break;
    case NOISE_CELLULAR_DISTANCE2_ADD:
        v = (f1 + f2) * 0.5f;
        break;
    case NOISE_CELLULAR_DISTANCE2_SUB:
        v = f2 - f1;
        break;
    case NOISE_CELLULAR_DISTANCE2_MUL:
        v = f1 * f2;
        break;
    default:
        v = f2 > 0.0f ? f1 / f2 : 0.0f;
        break;
    }
    const _cell_norm_t &norm = _CELL_NORM[metric][ret];
    return _unit((v - norm.centre) * norm.scale);
}

// ---- one octave and the fractals

float _single(const noise_t *noise, uint32_t seed, float x, float y, float z) {
    x = _coord(x);
    y = _coord(y);
    z = _coord(z);
    switch (noise->noise_type) {
    case NOISE_TYPE_OPENSIMPLEX2S:
        return _unit(_bcc(seed, x, y, z, 0.75f, _SIMPLEX_S_SCALE));
    case NOISE_TYPE_CELLULAR:
        return _cellular(noise, seed, x, y, z);
    case NOISE_TYPE_PERLIN:
        return _unit(_perlin(seed, x, y, z));
    case NOISE_TYPE_VALUE_CUBIC:
        return _value_cubic(seed, x, y, z);
    case NOISE_TYPE_VALUE:
        return _value(seed, x, y, z);
    default:
        return _unit(_bcc(seed, x, y, z, 0.6f, _SIMPLEX_SCALE));
    }
}

// How much of the next octave's amplitude stays where this octave's weight w (0..1) is low.
inline float _weighted(float amplitude, float w, float strength) {
    return amplitude * _lerp(1.0f, w, strength);
}

float _ping_pong(float t) {
    t -= std::floor(t * 0.5f) * 2.0f;
    return t < 1.0f ? t : 2.0f - t;
}

} // namespace

void noise_state_default(noise_t *out, int32_t seed) {
    if (!out) {
        return;
    }
    out->seed = seed;
    out->frequency = 0.01f;
    out->noise_type = NOISE_TYPE_OPENSIMPLEX2;
    out->fractal_type = NOISE_FRACTAL_NONE;
    out->octaves = 3;
    out->lacunarity = 2.0f;
    out->gain = 0.5f;
    out->weighted_strength = 0.0f;
    out->ping_pong_strength = 2.0f;
    out->cellular_distance = NOISE_CELLULAR_EUCLIDEAN_SQ;
    out->cellular_return = NOISE_CELLULAR_DISTANCE;
    out->cellular_jitter = 1.0f;
}

noise_t *noise_create(const json_value_t *config, int32_t seed) {
    if (!config) {
        return nullptr;
    }
    noise_t *noise = static_cast<noise_t *>(mem_alloc(sizeof(noise_t)));
    if (!noise) {
        return nullptr;
    }
    noise_state_default(noise, seed);
    if (!config->IsObject()) {
        return noise;
    }
    const auto string_member = [config](const char *key) -> const json_value_t * {
        const json_value_t::ConstMemberIterator it = config->FindMember(key);
        return it != config->MemberEnd() && it->value.IsString() ? &it->value : nullptr;
    };
    const auto number_member = [config](const char *key, double *out) {
        const json_value_t::ConstMemberIterator it = config->FindMember(key);
        if (it == config->MemberEnd() || !it->value.IsNumber()) {
            return false;
        }
        *out = it->value.GetDouble();
        return true;
    };
    const auto is = [](const json_value_t *value, const char *name) {
        return value && value->GetStringLength() == std::strlen(name) &&
               std::memcmp(value->GetString(), name, value->GetStringLength()) == 0;
    };

    const json_value_t *type = string_member("noise_type");
    if (is(type, "OpenSimplex2S")) {
        noise->noise_type = NOISE_TYPE_OPENSIMPLEX2S;
    } else if (is(type, "Cellular")) {
        noise->noise_type = NOISE_TYPE_CELLULAR;
    } else if (is(type, "Perlin")) {
        noise->noise_type = NOISE_TYPE_PERLIN;
    } else if (is(type, "ValueCubic")) {
        noise->noise_type = NOISE_TYPE_VALUE_CUBIC;
    } else if (is(type, "Value")) {
        noise->noise_type = NOISE_TYPE_VALUE;
    }
    const json_value_t *fractal = string_member("fractal_type");
    if (is(fractal, "FBm")) {
        noise->fractal_type = NOISE_FRACTAL_FBM;
    } else if (is(fractal, "Ridged")) {
        noise->fractal_type = NOISE_FRACTAL_RIDGED;
    } else if (is(fractal, "PingPong")) {
        noise->fractal_type = NOISE_FRACTAL_PINGPONG;
    }
    double number = 0.0;
    if (number_member("frequency", &number)) {
        noise->frequency = static_cast<float>(number);
    }
    if (number_member("octaves", &number)) {
        // truncated; held to 1..16 before the conversion, so a huge count can neither overflow nor run long
        number = std::trunc(number);
        noise->octaves =
            number >= NOISE_OCTAVES_MAX ? NOISE_OCTAVES_MAX : (number >= 1.0 ? static_cast<int32_t>(number) : 1);
    }
    if (number_member("lacunarity", &number)) {
        noise->lacunarity = static_cast<float>(number);
    }
    if (number_member("gain", &number)) {
        noise->gain = static_cast<float>(number);
    }
    return noise;
}

void noise_destroy(noise_t *noise) {
    mem_free(noise);
}

void noise_shift(int32_t seed, float *ox, float *oz) {
    constexpr uint64_t phi = 0x9e3779b97f4a7c15ull;
    const uint64_t s = static_cast<uint32_t>(seed);
    const uint64_t hx = (s + 0x243f6a8885a308d3ull) * phi;
    const uint64_t hz = (s + 0x13198a2e03707344ull) * phi;
    if (ox) {
        *ox = static_cast<float>((hx ^ (hx >> 32)) & 0xFFFFu) + 0.37f;
    }
    if (oz) {
        *oz = static_cast<float>((hz ^ (hz >> 32)) & 0xFFFFu) + 0.37f;
    }
}

float noise_sample(const noise_t *noise, float x, float y, float z) {
    if (!noise) {
        return 0.0f;
    }
    const float f = noise->frequency;
    x *= f;
    y *= f;
    z *= f;
    uint32_t seed = static_cast<uint32_t>(noise->seed);
    if (noise->fractal_type != NOISE_FRACTAL_FBM && noise->fractal_type != NOISE_FRACTAL_RIDGED &&
        noise->fractal_type != NOISE_FRACTAL_PINGPONG) {
        return _single(noise, seed, x, y, z);
    }
    const int32_t octaves =
        noise->octaves < 1 ? 1 : (noise->octaves > NOISE_OCTAVES_MAX ? NOISE_OCTAVES_MAX : noise->octaves);
    const float gain = noise->gain;
    const float lacunarity = noise->lacunarity;
    const float strength = noise->weighted_strength;
    float total = 0.0f;
    float a = 1.0f;
    for (int32_t i = 0; i < octaves; ++i) {
        total += a;
        a *= std::fabs(gain);
    }
    float sum = 0.0f;
    float amplitude = 1.0f;
    for (int32_t i = 0; i < octaves; ++i) {
        const float n = _single(noise, seed++, x, y, z);
        float v, w;
        if (noise->fractal_type == NOISE_FRACTAL_FBM) {
            v = n;
            w = (n + 1.0f) * 0.5f;
        } else if (noise->fractal_type == NOISE_FRACTAL_RIDGED) {
            v = 1.0f - 2.0f * std::fabs(n);
            w = 1.0f - std::fabs(n);
        } else {
            w = _ping_pong((n + 1.0f) * noise->ping_pong_strength);
            v = w * 2.0f - 1.0f;
        }
        sum += v * amplitude;
        amplitude = _weighted(amplitude, w, strength) * gain;
        x *= lacunarity;
        y *= lacunarity;
        z *= lacunarity;
    }
    return _unit(sum / total);
}

float noise_get(const noise_t *noise, float x, float y, float z) {
    if (!noise) {
        return 0.0f;
    }
    float ox = 0.0f, oz = 0.0f;
    noise_shift(noise->seed, &ox, &oz);
    return noise_sample(noise, x + ox, y, z + oz);
}

// ---- batches

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NOISE_X86 1
#else
#define NOISE_X86 0
#endif

#include <atomic>

namespace {

#if NOISE_X86

// Eight points at once, lane by lane the scalar code above: the same f32 operations in the same order. The target
// enables AVX2 without FMA, so no multiply and add are ever fused; comparisons and blends stand in for the
// branches, and a kernel that does not reach a corner leaves the sum untouched (not even +0 is added, which would
// turn a -0 into +0).
#define NOISE_AVX2 __attribute__((target("avx2")))

// The gradient components take eight values (0, ±1/√2, ±1/√3, ±1, and a spare); each gradient is packed as
// three 3-bit codes into one table word, so that a corner gathers once and decodes each component with a
// permutation of the eight values: exactly the floats of _SIMPLEX_GRAD.
constexpr float _GRAD_VALUES[8] = {0.0f, _E, _C, 1.0f, 0.0f, -_E, -_C, -1.0f};

constexpr int32_t _grad_code(float v) {
    for (int32_t i = 0; i < 8; ++i) {
        if (_GRAD_VALUES[i] == v) {
            return i;
        }
    }
    return 0;
}

struct _simplex_grads_t {
    int32_t packed[32];
    constexpr _simplex_grads_t() : packed{} {
        for (uint32_t i = 0; i < _SIMPLEX_GRAD_COUNT; ++i) {
            packed[i] = _grad_code(_SIMPLEX_GRAD[i][0]) | _grad_code(_SIMPLEX_GRAD[i][1]) << 3 |
                        _grad_code(_SIMPLEX_GRAD[i][2]) << 6;
        }
    }
};
constexpr _simplex_grads_t _GRADS;
static_assert(_GRAD_VALUES[_grad_code(-_C)] == -_C && _GRAD_VALUES[_grad_code(1.0f)] == 1.0f);

NOISE_AVX2 inline __m256 _clamp8(__m256 v, float limit) {
    const __m256 hi = _mm256_set1_ps(limit), lo = _mm256_set1_ps(-limit), zero = _mm256_setzero_ps();
    const __m256 inside = _mm256_and_ps(_mm256_cmp_ps(v, lo, _CMP_GE_OQ), _mm256_cmp_ps(v, hi, _CMP_LE_OQ));
    __m256 out = _mm256_blendv_ps(zero, lo, _mm256_cmp_ps(v, zero, _CMP_LT_OQ)); // NaN reads 0
    out = _mm256_blendv_ps(out, hi, _mm256_cmp_ps(v, zero, _CMP_GT_OQ));
    return _mm256_blendv_ps(out, v, inside);
}

NOISE_AVX2 inline __m256i _floor8(__m256 v) {
    const __m256i i = _mm256_cvttps_epi32(v);
    const __m256 below = _mm256_cmp_ps(v, _mm256_cvtepi32_ps(i), _CMP_LT_OQ);
    return _mm256_add_epi32(i, _mm256_castps_si256(below)); // a true lane is −1
}

// h % 26 of unsigned lanes: the quotient is (h × 1321528399) >> 35, exact for every 32-bit h.
NOISE_AVX2 inline __m256i _mod26_8(__m256i h) {
    const __m256i magic = _mm256_set1_epi32(1321528399);
    const __m256i even = _mm256_srli_epi64(_mm256_mul_epu32(h, magic), 35);
    const __m256i odd = _mm256_slli_epi64(_mm256_srli_epi64(_mm256_mul_epu32(_mm256_srli_epi64(h, 32), magic), 35), 32);
    const __m256i q = _mm256_blend_epi32(even, odd, 0xAA);
    return _mm256_sub_epi32(h, _mm256_mullo_epi32(q, _mm256_set1_epi32(26)));
}

// The finaliser of _hash over the seed and the lattice products already combined.
NOISE_AVX2 inline __m256i _hash_finish8(__m256i h) {
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 16));
    h = _mm256_mullo_epi32(h, _mm256_set1_epi32(0x7feb352d));
    h = _mm256_xor_si256(h, _mm256_srli_epi32(h, 15));
    h = _mm256_mullo_epi32(h, _mm256_set1_epi32(static_cast<int32_t>(0x846ca68bu)));
    return _mm256_xor_si256(h, _mm256_srli_epi32(h, 16));
}

NOISE_AVX2 inline __m256 _bcc_cube8(__m256i seed, __m256 x, __m256 y, __m256 z, __m256 radius2) {
    const __m256i x0 = _floor8(x), y0 = _floor8(y), z0 = _floor8(z);
    // The products of the hash for both lattice coordinates of each axis: (c + 1) · P = c · P + P, wrapping.
    __m256i px[2], py[2], pz[2];
    px[0] = _mm256_mullo_epi32(x0, _mm256_set1_epi32(static_cast<int32_t>(_PRIME_X)));
    py[0] = _mm256_mullo_epi32(y0, _mm256_set1_epi32(static_cast<int32_t>(_PRIME_Y)));
    pz[0] = _mm256_mullo_epi32(z0, _mm256_set1_epi32(static_cast<int32_t>(_PRIME_Z)));
    px[1] = _mm256_add_epi32(px[0], _mm256_set1_epi32(static_cast<int32_t>(_PRIME_X)));
    py[1] = _mm256_add_epi32(py[0], _mm256_set1_epi32(static_cast<int32_t>(_PRIME_Y)));
    pz[1] = _mm256_add_epi32(pz[0], _mm256_set1_epi32(static_cast<int32_t>(_PRIME_Z)));
    const __m256 fx = _mm256_sub_ps(x, _mm256_cvtepi32_ps(x0));
    const __m256 fy = _mm256_sub_ps(y, _mm256_cvtepi32_ps(y0));
    const __m256 fz = _mm256_sub_ps(z, _mm256_cvtepi32_ps(z0));
    const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
    const __m256 values = _mm256_loadu_ps(_GRAD_VALUES);
    __m256 sum = zero;
    for (int32_t c = 0; c < 8; ++c) {
        const int32_t cx = c & 1, cy = (c >> 1) & 1, cz = c >> 2;
        const __m256 dx = _mm256_sub_ps(fx, cx ? one : zero);
        const __m256 dy = _mm256_sub_ps(fy, cy ? one : zero);
        const __m256 dz = _mm256_sub_ps(fz, cz ? one : zero);
        const __m256 d2 =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy)), _mm256_mul_ps(dz, dz));
        __m256 a = _mm256_sub_ps(radius2, d2);
        const __m256 reach = _mm256_cmp_ps(a, zero, _CMP_GT_OQ);
        if (_mm256_movemask_ps(reach) == 0) {
            continue;
        }
        a = _mm256_mul_ps(a, a);
        a = _mm256_mul_ps(a, a);
        const __m256i h =
            _hash_finish8(_mm256_xor_si256(_mm256_xor_si256(_mm256_xor_si256(seed, px[cx]), py[cy]), pz[cz]));
        const __m256i g = _mod26_8(h);
        const __m256i packed = _mm256_i32gather_epi32(_GRADS.packed, g, 4);
        const __m256 gx = _mm256_permutevar8x32_ps(values, packed); // the permutation reads the low 3 bits
        const __m256 gy = _mm256_permutevar8x32_ps(values, _mm256_srli_epi32(packed, 3));
        const __m256 gz = _mm256_permutevar8x32_ps(values, _mm256_srli_epi32(packed, 6));
        const __m256 dot =
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(gx, dx), _mm256_mul_ps(gy, dy)), _mm256_mul_ps(gz, dz));
        sum = _mm256_blendv_ps(sum, _mm256_add_ps(sum, _mm256_mul_ps(a, dot)), reach);
    }
    return sum;
}

NOISE_AVX2 inline __m256 _bcc8(uint32_t seed, __m256 x, __m256 y, __m256 z, float radius2, float scale) {
    const __m256 r = _mm256_mul_ps(_mm256_add_ps(_mm256_add_ps(x, y), z), _mm256_set1_ps(2.0f / 3.0f));
    const __m256 px = _mm256_sub_ps(r, x), py = _mm256_sub_ps(r, y), pz = _mm256_sub_ps(r, z);
    const __m256 r2 = _mm256_set1_ps(radius2), half = _mm256_set1_ps(0.5f);
    const __m256 a = _bcc_cube8(_mm256_set1_epi32(static_cast<int32_t>(seed)), px, py, pz, r2);
    const __m256 b = _bcc_cube8(_mm256_set1_epi32(static_cast<int32_t>(seed ^ _SALT_LATTICE_B)),
                                _mm256_sub_ps(px, half), _mm256_sub_ps(py, half), _mm256_sub_ps(pz, half), r2);
    return _mm256_mul_ps(_mm256_add_ps(a, b), _mm256_set1_ps(scale));
}

NOISE_AVX2 inline __m256 _single8(const noise_t *noise, uint32_t seed, __m256 x, __m256 y, __m256 z) {
    x = _clamp8(x, _COORD_LIMIT);
    y = _clamp8(y, _COORD_LIMIT);
    z = _clamp8(z, _COORD_LIMIT);
    if (noise->noise_type == NOISE_TYPE_OPENSIMPLEX2S) {
        return _clamp8(_bcc8(seed, x, y, z, 0.75f, _SIMPLEX_S_SCALE), 1.0f);
    }
    return _clamp8(_bcc8(seed, x, y, z, 0.6f, _SIMPLEX_SCALE), 1.0f);
}

NOISE_AVX2 inline __m256 _abs8(__m256 v) {
    return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v);
}

// noise_sample of eight points of a simplex type.
NOISE_AVX2 __m256 _sample8(const noise_t *noise, __m256 x, __m256 y, __m256 z) {
    const __m256 f = _mm256_set1_ps(noise->frequency);
    x = _mm256_mul_ps(x, f);
    y = _mm256_mul_ps(y, f);
    z = _mm256_mul_ps(z, f);
    uint32_t seed = static_cast<uint32_t>(noise->seed);
    if (noise->fractal_type != NOISE_FRACTAL_FBM && noise->fractal_type != NOISE_FRACTAL_RIDGED &&
        noise->fractal_type != NOISE_FRACTAL_PINGPONG) {
        return _single8(noise, seed, x, y, z);
    }
    const int32_t octaves =
        noise->octaves < 1 ? 1 : (noise->octaves > NOISE_OCTAVES_MAX ? NOISE_OCTAVES_MAX : noise->octaves);
    const float gain = noise->gain;
    float total = 0.0f;
    float a = 1.0f;
    for (int32_t i = 0; i < octaves; ++i) {
        total += a;
        a *= std::fabs(gain);
    }
    const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), half = _mm256_set1_ps(0.5f);
    const __m256 lacunarity = _mm256_set1_ps(noise->lacunarity), strength = _mm256_set1_ps(noise->weighted_strength);
    const __m256 vgain = _mm256_set1_ps(gain), ping = _mm256_set1_ps(noise->ping_pong_strength);
    __m256 sum = _mm256_setzero_ps();
    __m256 amplitude = one;
    for (int32_t i = 0; i < octaves; ++i) {
        const __m256 n = _single8(noise, seed++, x, y, z);
        __m256 v, w;
        if (noise->fractal_type == NOISE_FRACTAL_FBM) {
            v = n;
            w = _mm256_mul_ps(_mm256_add_ps(n, one), half);
        } else if (noise->fractal_type == NOISE_FRACTAL_RIDGED) {
            v = _mm256_sub_ps(one, _mm256_mul_ps(two, _abs8(n)));
            w = _mm256_sub_ps(one, _abs8(n));
        } else {
            __m256 t = _mm256_mul_ps(_mm256_add_ps(n, one), ping);
            t = _mm256_sub_ps(t, _mm256_mul_ps(_mm256_floor_ps(_mm256_mul_ps(t, half)), two));
            w = _mm256_blendv_ps(_mm256_sub_ps(two, t), t, _mm256_cmp_ps(t, one, _CMP_LT_OQ));
            v = _mm256_sub_ps(_mm256_mul_ps(w, two), one);
        }
        sum = _mm256_add_ps(sum, _mm256_mul_ps(v, amplitude));
        const __m256 weighted =
            _mm256_mul_ps(amplitude, _mm256_add_ps(one, _mm256_mul_ps(_mm256_sub_ps(w, one), strength)));
        amplitude = _mm256_mul_ps(weighted, vgain);
        x = _mm256_mul_ps(x, lacunarity);
        y = _mm256_mul_ps(y, lacunarity);
        z = _mm256_mul_ps(z, lacunarity);
    }
    return _clamp8(_mm256_div_ps(sum, _mm256_set1_ps(total)), 1.0f);
}

NOISE_AVX2 void _get_many_avx2(const noise_t *noise, const float *x, const float *y, const float *z, uint32_t n,
                               float *out) {
    float ox = 0.0f, oz = 0.0f;
    noise_shift(noise->seed, &ox, &oz);
    const __m256 vox = _mm256_set1_ps(ox), voz = _mm256_set1_ps(oz);
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _sample8(noise, _mm256_add_ps(_mm256_loadu_ps(x + i), vox), _mm256_loadu_ps(y + i),
                                  _mm256_add_ps(_mm256_loadu_ps(z + i), voz));
        _mm256_storeu_ps(out + i, v);
    }
    if (i < n) { // the last few points, padded with copies of the last one
        float px[8], py[8], pz[8], po[8];
        for (uint32_t k = 0; k < 8; ++k) {
            const uint32_t at = i + k < n ? i + k : n - 1;
            px[k] = x[at];
            py[k] = y[at];
            pz[k] = z[at];
        }
        _mm256_storeu_ps(po, _sample8(noise, _mm256_add_ps(_mm256_loadu_ps(px), vox), _mm256_loadu_ps(py),
                                      _mm256_add_ps(_mm256_loadu_ps(pz), voz)));
        for (uint32_t k = 0; i + k < n; ++k) {
            out[i + k] = po[k];
        }
    }
}

#endif

noise_isa_t _detect() {
#if NOISE_X86
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return NOISE_ISA_AVX2;
    }
#endif
    return NOISE_ISA_SCALAR;
}

constexpr uint32_t _ISA_UNSET = 0xFFFFFFFFu;
std::atomic<uint32_t> g_isa{_ISA_UNSET};

} // namespace

noise_isa_t noise_isa_best() {
    static const noise_isa_t best = _detect();
    return best;
}

noise_isa_t noise_isa_set(noise_isa_t isa) {
    const noise_isa_t best = noise_isa_best();
    const noise_isa_t use = isa < best ? isa : best;
    g_isa.store(use, std::memory_order_relaxed);
    return use;
}

void noise_get_many(const noise_t *noise, const float *x, const float *y, const float *z, uint32_t n, float *out) {
    if (!x || !y || !z || !out) {
        return;
    }
    if (!noise) {
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = 0.0f;
        }
        return;
    }
    uint32_t isa = g_isa.load(std::memory_order_relaxed);
    if (isa == _ISA_UNSET) {
        isa = noise_isa_best();
        g_isa.store(isa, std::memory_order_relaxed);
    }
#if NOISE_X86
    const bool simplex = noise->noise_type != NOISE_TYPE_CELLULAR && noise->noise_type != NOISE_TYPE_PERLIN &&
                         noise->noise_type != NOISE_TYPE_VALUE_CUBIC && noise->noise_type != NOISE_TYPE_VALUE;
    if (isa == NOISE_ISA_AVX2 && simplex) {
        _get_many_avx2(noise, x, y, z, n, out);
        return;
    }
#endif
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = noise_get(noise, x[i], y[i], z[i]);
    }
}
