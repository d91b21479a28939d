// Noise channels: seeded 3D gradient, value and cellular noise, the source of every noise layer of the
// terrain generator.
//
// A channel is a noise_t: a plain record of settings (seed, frequency, noise type, fractal, cellular
// options) made from a small JSON object by noise_create, or filled by noise_state_default and then set
// field by field. noise_sample evaluates the record's noise at a point; noise_get, the generator's entry,
// first moves the point by a shift derived from the seed alone, so that two seeds never show the same
// terrain merely translated.
//
// Noise types (all 3D, each a pure function of the seed and the point):
//   OpenSimplex2   gradient noise on a body-centred cubic lattice (two interleaved cubic lattices) with a
//                  small kernel, sampled in a frame turned so that no lattice axis lies along y;
//   OpenSimplex2S  the same lattice with a wider kernel: smoother, a little slower;
//   Cellular       Worley noise: one jittered feature point per unit cube; the nearest two are sought among
//                  the 27 cubes around the point, and among the 125 when a farther cube could still hold
//                  one of them; the distance function and the value returned are options;
//   Perlin         classic gradient noise on the cubic lattice with the quintic fade;
//   ValueCubic     random lattice values joined by Catmull-Rom splines along each axis;
//   Value          random lattice values joined by the quintic fade.
// Fractals add octaves of the same noise, each at lacunarity times the previous frequency and gain times
// the previous amplitude, the seed rising by one per octave: FBm sums the values, Ridged sums 1 − 2|n|,
// PingPong folds (n + 1) · strength back and forth into 0..1. A weighted strength above 0 lowers the
// amplitude of the next octave where the current one is low. The sum is divided by the sum of the
// amplitudes, so every result lies in [−1, 1]; means are near 0 for the plain types (Ridged and PingPong
// are biased by their nature).
//
// Batches. noise_get_many samples a channel at many points in one call; for the simplex types (the generator's
// usual channels) it evaluates eight points at once with AVX2 where the processor has it, else one at a time.
// Every point's value is exactly what noise_get gives for it, on either path: the vector code does the same f32
// operations in the same order (no fused multiply-add), so the two never differ, not even in the last bit.
//
// Coordinates are f32 as the generator passes them; the scaled point is held within ±2^28 on each axis
// (a runaway frequency or lacunarity from a definition gives a constant, never undefined arithmetic), and
// a NaN anywhere reads 0.
//
// Concurrency: a channel is read-only once made; any number of threads may sample it at once.
#pragma once

#include "engine/json_alloc.h"

#include <cstdint>

enum noise_type_t : int32_t {
    NOISE_TYPE_OPENSIMPLEX2 = 0,
    NOISE_TYPE_OPENSIMPLEX2S = 1,
    NOISE_TYPE_CELLULAR = 2,
    NOISE_TYPE_PERLIN = 3,
    NOISE_TYPE_VALUE_CUBIC = 4,
    NOISE_TYPE_VALUE = 5,
};
constexpr int32_t NOISE_TYPE_COUNT = 6;

enum noise_fractal_t : int32_t {
    NOISE_FRACTAL_NONE = 0,
    NOISE_FRACTAL_FBM = 1,
    NOISE_FRACTAL_RIDGED = 2,
    NOISE_FRACTAL_PINGPONG = 3,
};

// How the cellular noise measures the distance d = (dx, dy, dz) to a feature point.
enum noise_cellular_distance_t : int32_t {
    NOISE_CELLULAR_EUCLIDEAN = 0,    // |d|
    NOISE_CELLULAR_EUCLIDEAN_SQ = 1, // |d|²
    NOISE_CELLULAR_MANHATTAN = 2,    // |dx| + |dy| + |dz|
    NOISE_CELLULAR_HYBRID = 3,       // Manhattan + Euclidean squared
};
constexpr int32_t NOISE_CELLULAR_DISTANCE_COUNT = 4;

// What the cellular noise returns, from the nearest distance F1 and the second nearest F2; each is mapped
// into [−1, 1] around its typical mean for the distance function.
enum noise_cellular_return_t : int32_t {
    NOISE_CELLULAR_CELL_VALUE = 0,    // a random value of the nearest feature point's cell
    NOISE_CELLULAR_DISTANCE = 1,      // F1
    NOISE_CELLULAR_DISTANCE2 = 2,     // F2
    NOISE_CELLULAR_DISTANCE2_ADD = 3, // (F1 + F2) / 2
    NOISE_CELLULAR_DISTANCE2_SUB = 4, // F2 − F1
    NOISE_CELLULAR_DISTANCE2_MUL = 5, // F1 · F2
    NOISE_CELLULAR_DISTANCE2_DIV = 6, // F1 / F2
};
constexpr int32_t NOISE_CELLULAR_RETURN_COUNT = 7;

// Octaves a fractal sums at most; noise_create and noise_sample hold the count to 1..this.
constexpr int32_t NOISE_OCTAVES_MAX = 16;

// A noise channel's settings; the defaults are those of noise_state_default.
struct noise_t {
    int32_t seed;
    float frequency;           // 0.01; the point is multiplied by it
    int32_t noise_type;        // noise_type_t, OpenSimplex2
    int32_t fractal_type;      // noise_fractal_t, none
    int32_t octaves;           // 3
    float lacunarity;          // 2
    float gain;                // 0.5
    float weighted_strength;   // 0
    float ping_pong_strength;  // 2
    int32_t cellular_distance; // noise_cellular_distance_t, Euclidean squared
    int32_t cellular_return;   // noise_cellular_return_t, distance
    float cellular_jitter;     // 1: feature points spread over their cell; 0: on the lattice; held to 0..1
};

// Fills out with the default settings and the seed.
void noise_state_default(noise_t *out, int32_t seed);

// A new channel from a configuration (borrowed, read during the call only) and a seed: the defaults, then
// these keys of an object (a key of the wrong type counts as absent; names are compared exactly):
//   "noise_type"   "OpenSimplex2S", "Cellular", "Perlin", "ValueCubic" or "Value"; anything else OpenSimplex2
//   "fractal_type" "FBm", "Ridged" or "PingPong"; anything else none
//   "frequency", "lacunarity", "gain"  numbers, stored as f32
//   "octaves"      a number, truncated, then held to 1..NOISE_OCTAVES_MAX
// A configuration that is not an object gives the defaults. Null for a null configuration or when memory
// runs out.
noise_t *noise_create(const json_value_t *config, int32_t seed);
// Null is ignored.
void noise_destroy(noise_t *noise);

// The channel's value at (x + ox, y, z + oz), where the shift ox, oz (0.37 .. 65535.37) is derived from the
// seed alone; 0 for a null channel, so an absent channel reads as a constant 0.
float noise_get(const noise_t *noise, float x, float y, float z);
// The noise value of the settings at the point, unshifted, in [−1, 1]; 0 for null.
float noise_sample(const noise_t *noise, float x, float y, float z);
// The shift noise_get applies for a seed.
void noise_shift(int32_t seed, float *ox, float *oz);

// noise_get at the n points (x[i], y[i], z[i]), written to out[i]; zeros for a null channel. Nothing happens for
// a null array. Allocates nothing.
void noise_get_many(const noise_t *noise, const float *x, const float *y, const float *z, uint32_t n, float *out);

// Instruction sets of the batch sampler, in rising order.
enum noise_isa_t : uint32_t { NOISE_ISA_SCALAR = 0, NOISE_ISA_AVX2 = 1 };
// The best set this processor runs; noise_get_many uses it unless a test chose another.
noise_isa_t noise_isa_best(void);
// Test and benchmark hook: use isa, or the best supported set below it; returns the set now in use. Meant for a
// single-threaded test: a batch running meanwhile on another thread may use either set (both give the same values).
noise_isa_t noise_isa_set(noise_isa_t isa);
