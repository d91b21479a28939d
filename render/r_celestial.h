// Celestial bodies, CPU side: the dimension's "celestials" array read into at most eight bodies in draw
// order, and the push block each body's full-screen draw takes.
//
// Sun, moon, stars and any other sky body are data: each element of the array names a fragment shader
// "base:shaders/celestials/<type>.frag" plus a few numbers; the shaders place the bodies themselves from
// the time and day fraction in the push block. A "type" comes from the server's dimension JSON, so it only
// ever becomes an asset key, and only when it is a plain name of the key alphabet (letters, digits, '_',
// '-', '.', not starting with '.'): no '/', ':' or anything that could reach another folder.
//
// The GPU record (pipelines, layout; render/r_celestial_gpu.h) is built over r_celestials_parse: it hands a
// build callback that makes the pipeline of one body, and keeps the handles in the bodies. Main thread
// only; nothing here holds state between calls.
#pragma once

#include "engine/json_alloc.h"

#include <cstddef>
#include <cstdint>

constexpr uint32_t R_CELESTIALS_MAX = 8;
constexpr size_t R_CELESTIAL_KEY_MAX = 127;

// Body kinds, which also give the draw order: stars first, the sun last.
constexpr int32_t R_CELESTIAL_STARS = 0;
constexpr int32_t R_CELESTIAL_OTHER = 1;
constexpr int32_t R_CELESTIAL_SUN = 2;

struct r_celestial_body_t {
    void *pipeline; // the pass's pipeline handle, from the build callback
    int32_t kind;
    float color[3];                           // 1, 1, 1
    float color2[3];                          // the colour
    float intensity;                          // 1
    float scale;                              // 1
    float pixel_grid;                         // 32
    float offset;                             // 0
    char shader_key[R_CELESTIAL_KEY_MAX + 1]; // "base:shaders/celestials/<type>.frag"
};

// Builds "base:shaders/celestials/<type>.frag" into out (capacity bytes); false when the type is not a plain
// name of the key alphabet or the key would exceed 127 characters.
bool r_celestial_shader_key(const char *type, size_t type_length, char *out, size_t capacity);

// Makes the pipeline of one body; null when its shader is missing or the pipeline fails (the callback logs).
typedef void *(*r_celestial_build_fn)(void *user, const r_celestial_body_t *body);

// Reads the array into out in draw order and returns the number of bodies. 0 for a value that is not a
// non-empty array, or when no body could be built. Elements that are not objects or have no string
// "type" are skipped silently; a type outside the key alphabet is skipped with a warning; a body whose
// build fails is skipped (build null builds nothing and keeps every body). After eight bodies the warning
// "More than 8 celestials, ignoring the rest" ends the reading.
uint32_t r_celestials_parse(const json_value_t *value, r_celestial_build_fn build, void *user,
                            r_celestial_body_t out[R_CELESTIALS_MAX]);
// Stable sort by kind, ascending (insertion sort).
void r_celestials_sort(r_celestial_body_t *bodies, uint32_t count);

// The 112-byte push block of one body.
struct r_celestial_push_t {
    float right[3];
    float half_width; // tan(fov / 2) × aspect, aspect 1 when not positive
    float up[3];
    float half_height; // tan(fov / 2)
    float forward[3];
    float zero0;
    float color[3];
    float intensity;
    float color2[3];
    float zero1;
    float time;      // 80: world seconds
    float day_phase; // 84
    float scale;
    float pixel_grid;
    float offset; // 96
    float day_factor;
    float lens_flare; // 104: 1.0 or 0.0
    float zero2;
};
static_assert(offsetof(r_celestial_push_t, up) == 16);
static_assert(offsetof(r_celestial_push_t, half_height) == 28);
static_assert(offsetof(r_celestial_push_t, forward) == 32);
static_assert(offsetof(r_celestial_push_t, color) == 48);
static_assert(offsetof(r_celestial_push_t, intensity) == 60);
static_assert(offsetof(r_celestial_push_t, color2) == 64);
static_assert(offsetof(r_celestial_push_t, time) == 80);
static_assert(offsetof(r_celestial_push_t, day_phase) == 84);
static_assert(offsetof(r_celestial_push_t, offset) == 96);
static_assert(offsetof(r_celestial_push_t, day_factor) == 100);
static_assert(offsetof(r_celestial_push_t, lens_flare) == 104);
static_assert(sizeof(r_celestial_push_t) == 112);

// Camera basis (right, up, forward), aspect and vertical field of view in radians, and the frame's clock.
void r_celestial_push_build(const r_celestial_body_t *body, const float right[3], const float up[3],
                            const float forward[3], float aspect, float fov, float seconds, float day_phase,
                            float day_factor, bool lens_flare, r_celestial_push_t *out);
