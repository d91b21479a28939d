// Sun, season, tint palette, sky figures and fog of the renderer's atmosphere.
#include "render/renderer_atmosphere_internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace {

float luma(float r, float g, float b) {
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

} // namespace

TEST(AtmosSun, VectorAndStrengthFollowTheDay) {
    struct Case {
        uint64_t tick;
        uint64_t day_length;
        float x, y, z, strength;
    };
    // L = 1500: tick 0 is sunrise at +x, L/4 noon, L/2 sunset at −x, 3L/4 midnight; the tick wraps per day
    const Case cases[] = {
        {0, 1500, 0.970f, 0.0f, 0.243f, 0.0f},          {375, 1500, 0.0f, 0.970f, 0.243f, 1.0f},
        {750, 1500, -0.970f, 0.0f, 0.243f, 0.0f},       {1125, 1500, 0.0f, -0.970f, 0.243f, 0.0f},
        {1500 + 375, 1500, 0.0f, 0.970f, 0.243f, 1.0f}, {100, 400, 0.0f, 0.970f, 0.243f, 1.0f},
        {375, 0, 0.0f, 0.970f, 0.243f, 1.0f}, // a day length of 0 counts as 1500
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("tick " + std::to_string(c.tick) + " L " + std::to_string(c.day_length));
        float sun[3];
        float strength = _sun_compute(c.tick, c.day_length, sun);
        EXPECT_NEAR(sun[0], c.x, 1e-3f);
        EXPECT_NEAR(sun[1], c.y, 1e-3f);
        EXPECT_NEAR(sun[2], c.z, 1e-3f);
        EXPECT_NEAR(strength, c.strength, 1e-5f);
        // Shaders take the vector as a direction, so its length is held to a tighter bound than
        // the components, whose expected values are rounded to three decimals.
        EXPECT_NEAR(sun[0] * sun[0] + sun[1] * sun[1] + sun[2] * sun[2], 1.0f, 1e-5f);
    }
    // low sun: strength is the smoothstep of 4 y
    float sun[3];
    // Tick 25 is 25 / 1500 of a turn. There y = 0.970 × sin 6° ≈ 0.101, so t ≈ 0.406 and the
    // strength ≈ 0.36, inside the ramp, where a plain linear or clamped result would differ.
    float strength = _sun_compute(25, 1500, sun); // θ = 6°
    float t = 4.0f * sun[1];
    EXPECT_NEAR(strength, t * t * (3.0f - 2.0f * t), 1e-5f);
    EXPECT_GT(strength, 0.0f);
    EXPECT_LT(strength, 1.0f);
}

// Covers the fallbacks: a length of 0 means "not given", so the choice goes from the first
// argument to the second and then to 1500. The day factor is flat outside ±0.1 of sun height and
// passes through 0.5 on the horizon.
TEST(AtmosSun, DayLengthAndDayFactor) {
    EXPECT_EQ(r_day_length_resolve(2400, 1000), 2400u); // the server's announcement first
    EXPECT_EQ(r_day_length_resolve(0, 1000), 1000u);
    EXPECT_EQ(r_day_length_resolve(0, 0), 1500u);

    EXPECT_FLOAT_EQ(r_day_factor(-0.1f), 0.0f);
    EXPECT_FLOAT_EQ(r_day_factor(-0.5f), 0.0f);
    EXPECT_FLOAT_EQ(r_day_factor(0.0f), 0.5f);
    EXPECT_FLOAT_EQ(r_day_factor(0.1f), 1.0f);
    EXPECT_FLOAT_EQ(r_day_factor(0.9f), 1.0f);

    float seconds = 0, phase = 0;
    // 100400 ticks at 20 per second would be 5020 s, yet 20 s is expected, so the seconds wrap and
    // stay small enough for a float to keep fine steps. The phase must come from the full tick:
    // 100400 % 1500 = 1400 gives 0.933, while the remaining 400 ticks would give 0.267.
    r_celestial_clock(100000 + 400, 0, 1500, &seconds, &phase); // rate 0 counts as 20
    EXPECT_FLOAT_EQ(seconds, 20.0f);
    EXPECT_FLOAT_EQ(phase, static_cast<float>(100400 % 1500) / 1500.0f);
    // The phase output is optional and may be null. 400 ticks at an explicit rate of 40 give 10 s.
    r_celestial_clock(400, 40, 1500, &seconds, nullptr);
    EXPECT_FLOAT_EQ(seconds, 10.0f);
}

// Moon light is the intensity times the sun's depth below the horizon, clamped to 0..1: 0.85 ×
// 0.970142 = 0.8246. Pollution multiplies the ambient by a blend from white to the smog colour, so
// half red smog leaves red at 0.1 and turns green 0.2 into 0.2 × 0.5 = 0.1.
TEST(AtmosSun, SceneLightOfTheBlockShaders) {
    // The dimension's moon (0.6, 0.65, 0.9) at intensity 0.85, ambient (0.1, 0.2, 0.3), pollution colour red.
    const float sun_color[3] = {1.0f, 1.0f, 0.85f}, moon[3] = {0.6f, 0.65f, 0.9f}, ambient[3] = {0.1f, 0.2f, 0.3f},
                smog[3] = {1.0f, 0.0f, 0.0f};
    struct Case {
        float sun[3];
        float strength;
        float pollution;
        float moon_light;
        float ambient[3];
    } cases[] = {
        {{0.0f, 0.970142f, 0.242536f}, 1.0f, 0.0f, 0.0f, {0.1f, 0.2f, 0.3f}},         // noon: no moon
        {{0.970142f, 0.0f, 0.242536f}, 0.0f, 0.0f, 0.0f, {0.1f, 0.2f, 0.3f}},         // on the horizon
        {{0.0f, -0.970142f, 0.242536f}, 0.0f, 0.5f, 0.8246207f, {0.1f, 0.1f, 0.15f}}, // midnight, half polluted
        {{0.0f, -1.5f, 0.0f}, 0.0f, 1.0f, 0.85f, {0.1f, 0.0f, 0.0f}},                 // below -1: full moon light
    };
    // The input struct holds pointers to the colour arrays and to the case's sun, so these must
    // stay alive until the build call has read them.
    for (const Case &c : cases) {
        r_scene_light_input_t in{};
        in.sun = c.sun;
        in.sun_strength = c.strength;
        in.sun_color = sun_color;
        in.moon_color = moon;
        in.moon_intensity = 0.85f;
        in.ambient = ambient;
        in.pollution_color = smog;
        in.pollution = c.pollution;
        r_scene_light_t light;
        r_scene_light_build(&in, &light);
        EXPECT_FLOAT_EQ(light.sun[1], c.sun[1]);
        EXPECT_FLOAT_EQ(light.sun_strength, c.strength);
        EXPECT_FLOAT_EQ(light.sun_color[2], 0.85f);
        EXPECT_NEAR(light.moon_light, c.moon_light, 1e-5f) << c.sun[1];
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(light.ambient[i], c.ambient[i], 1e-6f) << c.pollution;
        }
        // 0.6 x 255 + 0.5 = 153, 0.65 -> 166, 0.9 -> 230: 0x00BBGGRR as raw bits
        EXPECT_EQ(light.moon_color, 0xE6A699u);
    }
    // The block shaders read the four floats after the origin and flags in this order.
    EXPECT_EQ(offsetof(r_scene_light_t, moon_light), 12u);
    // Together the three offsets put each scalar in the last four bytes of a 16-byte row: 12, 16 +
    // 12 and 32 + 12. A field inserted or reordered in the struct would shift what the shaders
    // read without any compile error.
    EXPECT_EQ(offsetof(r_scene_light_t, sun_strength), 28u);
    EXPECT_EQ(offsetof(r_scene_light_t, moon_color), 44u);

    // Pollution counts only with a colour, a threshold above 0 and a known atmosphere.
    EXPECT_FLOAT_EQ(r_pollution_amount(true, 200.0f, true, 50.0f), 0.25f);
    EXPECT_FLOAT_EQ(r_pollution_amount(true, 200.0f, true, 900.0f), 1.0f);
    EXPECT_FLOAT_EQ(r_pollution_amount(false, 200.0f, true, 50.0f), 0.0f);
    EXPECT_FLOAT_EQ(r_pollution_amount(true, 0.0f, true, 50.0f), 0.0f);
    EXPECT_FLOAT_EQ(r_pollution_amount(true, 200.0f, false, 50.0f), 0.0f);
}

// The index is count × day / year in integer division, where day is tick / day_length wrapped by
// the year. Multiplying first matters: for day 2 of 8 with 4 seasons, 4 × 2 / 8 = 1, but 2 / 8 × 4
// would be 0. A missing count or year length gives −1, which also avoids dividing by 0.
TEST(AtmosSeason, IndexFromTickYearAndCount) {
    struct Case {
        uint64_t tick, day_length, year;
        uint32_t count;
        int32_t season;
    };
    const Case cases[] = {
        {0, 1500, 8, 0, -1},              // no seasons
        {0, 1500, 0, 4, -1},              // no year length
        {0, 1500, 8, 4, 0},               // day 0
        {1500 * 2, 1500, 8, 4, 1},        // day 2 of 8: 4 × 2 / 8
        {1500 * 7 + 1499, 1500, 8, 4, 3}, // last tick of the year
        {1500 * 8, 1500, 8, 4, 0},        // the year wraps
        {1500 * 5, 1500, 8, 3, 1},        // 3 × 5 / 8 = 1
        {100 * 2, 100, 3, 5, 3},          // 5 × 2 / 3 = 3
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("tick " + std::to_string(c.tick));
        EXPECT_EQ(_season_index_get(c.tick, c.day_length, c.year, c.count), c.season);
    }
}

namespace {

// Foliage colours by (climate, season id); "" is no season id.
std::map<std::pair<uint32_t, std::string>, uint32_t> g_foliage;
// Lets a test prove that the palette was not rebuilt. It is not reset between tests, so compare it
// with an earlier reading and not with a fixed number.
int g_foliage_calls = 0;

// Stands in for the renderer's foliage lookup. A null name is folded into the "" key, and a miss
// returns false without writing the output, so the caller has to supply its own colour, white in
// the test below.
bool fake_foliage(uint32_t climate, const char *name, uint32_t *out) {
    ++g_foliage_calls;
    auto it = g_foliage.find({climate, name ? name : ""});
    if (it == g_foliage.end()) {
        return false;
    }
    *out = it->second;
    return true;
}

} // namespace

TEST(AtmosSeason, TintPaletteFollowsTheSeason) {
    g_foliage = {{{7, ""}, 0x336699}, {{7, "summer"}, 0x00FF00}, {{7, "winter"}, 0xFFFFFF}, {{9, "summer"}, 0xFF0000}};
    // The array is indexed by palette slot, so the entry at 0 is only a placeholder, as slot 0 is
    // not a climate. That is why four entries go with a climate_slot_count of 3. The fixed colours
    // are indexed by slot in the same way, hence their four leading zeros.
    const uint16_t slots[] = {0, 7, 9, 12}; // climate slots 1..3; climate 12 has no foliage colour
    const uint32_t fixed[] = {0, 0, 0, 0, 0x102030, 0x405060};
    r_tint_palette_input_t input = {};
    input.slot_climates = slots;
    input.climate_slot_count = 3;
    input.palette_size = 6; // slots 4 and 5 are fixed tints
    input.fixed_colors = fixed;
    input.fixed_color_count = 6;
    input.foliage = fake_foliage;

    // A zeroed palette has to count as not yet built, or the first update with index −1 would be
    // taken for "nothing changed". The same palette is passed to the later updates, which compare
    // against the index it was last built for.
    r_tint_palette_t palette = {};
    // without seasons: built once for no season id, not again while the index stays −1
    ASSERT_TRUE(r_tint_palette_update(&palette, &input, -1));
    EXPECT_FLOAT_EQ(palette.entries[0][0], 1.0f);
    // Palette colours are 0xRRGGBB with red in the high byte, so 0x336699 starts with 0x33. The
    // packed moon colour of the scene light has the opposite order.
    EXPECT_NEAR(palette.entries[1][0], 0x33 / 255.0f, 1e-6f);
    EXPECT_NEAR(palette.entries[1][1], 0x66 / 255.0f, 1e-6f);
    EXPECT_NEAR(palette.entries[1][2], 0x99 / 255.0f, 1e-6f);
    EXPECT_FLOAT_EQ(palette.entries[1][3], 1.0f);
    EXPECT_FLOAT_EQ(palette.entries[2][0], 1.0f); // climate 9 has no colour without a season: white
    EXPECT_FLOAT_EQ(palette.entries[3][1], 1.0f); // climate 12: white
    EXPECT_NEAR(palette.entries[4][0], 0x10 / 255.0f, 1e-6f);
    EXPECT_NEAR(palette.entries[5][2], 0x60 / 255.0f, 1e-6f);
    EXPECT_FLOAT_EQ(palette.entries[6][0], 1.0f); // past the palette size: white
    EXPECT_FLOAT_EQ(palette.entries[255][2], 1.0f);
    int calls = g_foliage_calls;
    EXPECT_FALSE(r_tint_palette_update(&palette, &input, -1));
    EXPECT_EQ(g_foliage_calls, calls);

    // a season change rebuilds with the season's id
    input.season_id = "summer";
    // Climate 9 was white while no season applied and now finds its "summer" entry, pure red. This
    // shows that the season id reaches the lookup for each climate and that old entries are
    // overwritten.
    ASSERT_TRUE(r_tint_palette_update(&palette, &input, 1));
    EXPECT_FLOAT_EQ(palette.entries[1][0], 0.0f);
    EXPECT_FLOAT_EQ(palette.entries[1][1], 1.0f);
    EXPECT_FLOAT_EQ(palette.entries[2][0], 1.0f);
    EXPECT_FLOAT_EQ(palette.entries[2][1], 0.0f);
    EXPECT_FALSE(r_tint_palette_update(&palette, &input, 1));
    input.season_id = "winter";
    ASSERT_TRUE(r_tint_palette_update(&palette, &input, 2));
    EXPECT_FLOAT_EQ(palette.entries[1][0], 1.0f);
}

// Checks which blocks count as a roof, then how the count is eased over time. In the last block
// case the solid flag is 0 and the block still counts, so a missing definition has to be decided
// before that flag is looked at.
TEST(AtmosSky, CoverRuleAndSmoothing) {
    struct Case {
        r_cover_block_t block;
        bool counts;
    };
    const Case cases[] = {
        {{5, 0, 1, 1, 0, 0.0f}, true},  // opaque solid
        {{0, 0, 1, 1, 0, 0.0f}, false}, // nothing
        {{5, 2, 1, 1, 0, 0.0f}, false}, // a gas
        {{5, 0, 1, 1, 1, 0.0f}, false}, // canopy, whatever its opacity
        {{5, 0, 1, 0, 0, 0.0f}, false}, // not solid in its phase
        {{5, 0, 1, 1, 0, 0.3f}, false}, // transparent
        {{5, 1, 0, 0, 0, 0.0f}, true},  // no definition counts
    };
    for (const Case &c : cases) {
        EXPECT_EQ(r_sky_cover_block_counts(&c.block), c.counts) << "block phase " << int(c.block.phase);
    }

    // one block overhead: exposure falls, openness stays; three close both; no chunks keep both open
    r_sky_cover_t cover = {1.0f, 1.0f};
    // Forty steps of 0.1 s are 4 s, long enough for an exponential approach to get within 0.01 of
    // its target. A single step would only show part of the way.
    for (int i = 0; i < 40; ++i) {
        r_sky_cover_step(&cover, 1, true, 0.1f);
    }
    EXPECT_LT(cover.exposure, 0.01f);
    EXPECT_FLOAT_EQ(cover.openness, 1.0f);
    for (int i = 0; i < 40; ++i) {
        r_sky_cover_step(&cover, 3, true, 0.1f);
    }
    EXPECT_LT(cover.openness, 0.01f);
    // The false flag says that no chunks are loaded and has to outweigh the count of 64, or the
    // sky would stay shut while the world loads. Both values start near 0 here, so one step toward
    // 1 must cover about b = 1 − e^−0.4 ≈ 0.33.
    r_sky_cover_step(&cover, 64, false, 0.1f);
    float b = 1.0f - std::exp(-0.4f);
    EXPECT_GT(cover.openness, b * 0.99f);
    EXPECT_GT(cover.exposure, b * 0.99f);
    r_sky_cover_t still = {0.5f, 0.5f};
    r_sky_cover_step(&still, 0, true, 0.0f); // no time, no change
    EXPECT_FLOAT_EQ(still.exposure, 0.5f);
}

// The dip is −d / √(d² + reach²), with d the camera's height above the floor, and is never
// shallower than −0.02. With d = 100 and reach 1000 it is about −0.0995. A surface depth above 0
// skips the formula. Without a far-terrain floor, the floor and the reach both come from the
// render distance, even when a far reach of 1000 is passed.
TEST(AtmosSky, HorizonDipAndColours) {
    // underground
    EXPECT_FLOAT_EQ(r_horizon_dip(5.0f, 10.0f, true, 1000.0f, true, 0.0f, 2, 0), -0.02f);
    // far terrain: d = 100 − 0, reach 1000
    EXPECT_NEAR(r_horizon_dip(0.0f, 100.0f, true, 1000.0f, true, 0.0f, 2, 1),
                -100.0f / std::sqrt(100.0f * 100.0f + 1000.0f * 1000.0f), 1e-6f);
    // without a far-terrain floor: r = 2, floor (1 − 2) × 64 = −64, d = 164, reach 160
    EXPECT_NEAR(r_horizon_dip(0.0f, 100.0f, true, 1000.0f, false, 0.0f, 2, 1),
                -164.0f / std::sqrt(164.0f * 164.0f + 160.0f * 160.0f), 1e-6f);
    // render distance clamped to 1..2
    EXPECT_FLOAT_EQ(r_horizon_dip(0.0f, 100.0f, false, 0.0f, false, 0.0f, 8, 1),
                    r_horizon_dip(0.0f, 100.0f, false, 0.0f, false, 0.0f, 2, 1));
    // under the floor, and a tiny dip, both give −0.02
    EXPECT_FLOAT_EQ(r_horizon_dip(0.0f, -10.0f, true, 1000.0f, true, 0.0f, 2, 0), -0.02f);
    // One unit above the floor would give about −0.001, so the −0.02 limit takes over.
    EXPECT_FLOAT_EQ(r_horizon_dip(0.0f, 1.0f, true, 1000.0f, true, 0.0f, 2, 0), -0.02f);

    struct Darkening {
        float coverage, dimension, k;
    };
    // The factor is 1 − 0.45 × x, where x is the cover beyond the dimension's own, divided by what
    // is left up to 1 and clamped to 0..1. For 0.625 over 0.25, x = 0.375 / 0.75 = 0.5 and k =
    // 0.775. For 1 over 0.99 the divisor is raised to 0.05, so x = 0.2 and k = 0.91.
    const Darkening darkening[] = {
        {0.25f, 0.25f, 1.0f}, {0.1f, 0.25f, 1.0f},  {1.0f, 0.25f, 0.55f}, {0.625f, 0.25f, 0.775f},
        {1.0f, 1.0f, 1.0f},   {1.0f, 0.99f, 0.91f}, // a dimension already overcast: divisor at least 0.05
    };
    for (const Darkening &d : darkening) {
        EXPECT_NEAR(r_cloud_darkening(d.coverage, d.dimension), d.k, 1e-6f) << d.coverage << " over " << d.dimension;
    }

    const float atmosphere[3] = {0.2f, 0.42f, 1.0f};
    float tint[3];
    // Dividing by the luma keeps only the hue, and half of it is mixed with white before the day
    // scale of 0.8, or 0.14 at night. Here l ≈ 0.415, so blue is about 1.36: the tint may exceed
    // 1. Black would divide by 0 without the luma floor.
    r_cloud_light_tint(atmosphere, 1.0f, tint);
    float l = luma(0.2f, 0.42f, 1.0f);
    EXPECT_NEAR(tint[2], (1.0f * 0.5f / l + 0.5f) * 0.8f, 1e-5f);
    const float black[3] = {0, 0, 0};
    r_cloud_light_tint(black, 0.0f, tint); // luma floor 0.001
    EXPECT_NEAR(tint[0], 0.5f * 0.14f, 1e-6f);

    r_sky_figures_t params;
    // The same darkening rule is applied inside the build, 1 over 0.25 giving 0.55, and a sky fog
    // of 3 is capped at 1.
    r_sky_params_build(0.5f, true, 1.0f, 0.25f, 3.0f, false, &params);
    EXPECT_FLOAT_EQ(params.precipitation, 0.5f);
    EXPECT_FLOAT_EQ(params.atmosphere, 1.0f);
    EXPECT_NEAR(params.cloud_darkening, 0.55f, 1e-6f);
    EXPECT_FLOAT_EQ(params.horizon_fog, 1.0f);
    // The horizon: the sky fog alone, or whole while the distance fog fades the far terrain's edge out.
    r_sky_params_build(0.0f, true, 0.25f, 0.25f, 0.3f, false, &params);
    EXPECT_FLOAT_EQ(params.horizon_fog, 0.3f);
    r_sky_params_build(0.0f, true, 0.25f, 0.25f, 0.0f, true, &params);
    EXPECT_FLOAT_EQ(params.horizon_fog, 1.0f);

    EXPECT_FLOAT_EQ(r_sky_fog(true, 0.0f, 0.4f), 0.4f);
    EXPECT_FLOAT_EQ(r_sky_fog(true, 0.0f, 2.0f), 1.0f);
    EXPECT_FLOAT_EQ(r_sky_fog(false, 0.0f, 0.4f), 0.0f);
    EXPECT_FLOAT_EQ(r_sky_fog(true, 3.0f, 0.4f), 0.0f);
}

// D is the far plane minus 128, at least 192, and distance fog starts at 0.7 D: 872 gives 610.4.
// Weather fog w blends the end from D to 96 and lowers the start factor to 0.7 − 0.55 w, so w =
// 0.5 with D 600 ends at 348. The deck top is the cloud height plus a thickness of at least 8, and
// underground is depth / 24.
TEST(AtmosFog, Figures) {
    struct Case {
        const char *name;
        r_fog_input_t input;
        r_fog_record_t expected;
    };
    // input: fog on, far plane, openness, surface depth, weather fog, cloud height, thickness, camera y
    const Case cases[] = {
        {"fog off keeps only underground and deck",
         {false, 1000.0f, 0.5f, 6.0f, 1.0f, 320.0f, 4.0f, 64.0f},
         {0, 0, 0, 0, 328.0f, 0, 0.25f}},
        {"no far terrain and no weather fog",
         {true, 0.0f, 1.0f, 0.0f, 0.0f, 320.0f, 130.0f, 64.0f},
         {0, 0, 0, 0, 450.0f, 0, 0}},
        {"far plane 1000 clear",
         {true, 1000.0f, 1.0f, 0.0f, 0.0f, 320.0f, 130.0f, 64.0f},
         {610.4f, 1.0f / (872.0f - 610.4f), 0, 0, 450.0f, 0, 0}},
        {"weather fog 1 above ground, far plane 1000: D 872, D' 96, start 14.4",
         {true, 1000.0f, 1.0f, 0.0f, 1.0f, 320.0f, 130.0f, 64.0f},
         {610.4f, 1.0f / (872.0f - 610.4f), 14.4f, 1.0f / (96.0f - 14.4f), 450.0f, 1.0f, 0}},
        {"weather fog without far terrain: D 600",
         {true, 0.0f, 1.0f, 0.0f, 0.5f, 320.0f, 130.0f, 64.0f},
         {0, 0, (0.7f - 0.275f) * 348.0f, 1.0f / (348.0f - (0.7f - 0.275f) * 348.0f), 450.0f, 1.0f, 0}},
        {"small far plane: D at least 192",
         {true, 200.0f, 1.0f, 0.0f, 0.0f, 320.0f, 130.0f, 64.0f},
         {134.4f, 1.0f / (192.0f - 134.4f), 0, 0, 450.0f, 0, 0}},
        {"deep underground cancels the weather fog",
         {true, 1000.0f, 0.0f, 24.0f, 1.0f, 320.0f, 130.0f, 0.0f},
         {610.4f, 1.0f / (872.0f - 610.4f), 0, 0, 450.0f, 0, 1.0f}},
        {"camera above the deck: not in cloud",
         {true, 1000.0f, 1.0f, 0.0f, 1.0f, 320.0f, 130.0f, 500.0f},
         {610.4f, 1.0f / (872.0f - 610.4f), 14.4f, 1.0f / (96.0f - 14.4f), 450.0f, 0.0f, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        r_fog_record_t fog;
        _fog_compute(&c.input, &fog);
        EXPECT_NEAR(fog.distance_start, c.expected.distance_start, 1e-3f);
        // The inverse ranges need a finer tolerance than the distances. 1 / 261.6 is about 0.0038,
        // so an allowance of 1e-3 would hide an error of a quarter.
        EXPECT_NEAR(fog.distance_inv_range, c.expected.distance_inv_range, 1e-6f);
        EXPECT_NEAR(fog.weather_start, c.expected.weather_start, 1e-3f);
        EXPECT_NEAR(fog.weather_inv_range, c.expected.weather_inv_range, 1e-6f);
        EXPECT_NEAR(fog.cloud_deck_top, c.expected.cloud_deck_top, 1e-3f);
        EXPECT_NEAR(fog.in_cloud, c.expected.in_cloud, 1e-5f);
        EXPECT_NEAR(fog.underground, c.expected.underground, 1e-6f);
    }

    // the in-cloud factor is the smoothstep of the scaled distance to the deck top
    r_fog_input_t near_deck = {true, 1000.0f, 1.0f, 0.0f, 1.0f, 320.0f, 130.0f, 400.0f};
    r_fog_record_t fog;
    _fog_compute(&near_deck, &fog);
    // The camera is 50 below the deck top, which gives t = 35.6 / 81.6 ≈ 0.436 and a factor of
    // about 0.405. In the table the camera at 64 lies beyond the fog's end and gets 1, while at
    // 500 the distance is negative and gives 0.
    float t = (450.0f - 400.0f - 14.4f) / (96.0f - 14.4f);
    EXPECT_NEAR(fog.in_cloud, t * t * (3.0f - 2.0f * t), 1e-5f);
}

// Compares luma instead of channels, because the hue shifts with the atmosphere while the
// brightness has to stay that of the base colour, about 0.040 at night and 0.654 by day.
TEST(AtmosFog, ColourFollowsDayAndAtmosphere) {
    const float atmosphere[3] = {0.2f, 0.42f, 1.0f};
    float night[3], day[3], overcast[3];
    _fog_color_compute(0.0f, 0.25f, 0.25f, atmosphere, night);
    // at night with a clear sky the fog has the luma of the base colour
    EXPECT_NEAR(luma(night[0], night[1], night[2]), luma(0.035f, 0.04f, 0.05f), 1e-6f);
    // its hue leans to the atmosphere's, at a fifth of its chroma
    EXPECT_GT(night[2], night[0]);
    _fog_color_compute(1.0f, 0.25f, 0.25f, atmosphere, day);
    EXPECT_NEAR(luma(day[0], day[1], day[2]), luma(0.62f, 0.66f, 0.70f), 1e-5f);
    // Full cover over a dimension's 0.25 scales the brightness by 0.55, the factor
    // r_cloud_darkening gives for the same pair.
    _fog_color_compute(1.0f, 1.0f, 0.25f, atmosphere, overcast);
    EXPECT_NEAR(luma(overcast[0], overcast[1], overcast[2]), 0.55f * luma(0.62f, 0.66f, 0.70f), 1e-5f);
    // a saturated atmosphere colour stays within 0..1
    const float red[3] = {4.0f, 0.0f, 0.0f};
    float clamped[3];
    _fog_color_compute(1.0f, 0.25f, 0.25f, red, clamped);
    for (float c : clamped) {
        EXPECT_GE(c, 0.0f);
        EXPECT_LE(c, 1.0f);
    }
}

namespace {

// A chunk column: per chunk y its kind, and per mixed chunk the opaque and the counting rows.
struct Column {
    // A map key that is absent means the chunk is not loaded, which differs from a loaded chunk
    // with no rows, such as mixed(0, {}). Rows absent from the map are not opaque.
    struct Chunk {
        bool uniform = false, opaque = false, counts = false;
        std::map<int32_t, bool> rows; // local y → counts as cover (the row is opaque)
    };
    std::map<int32_t, Chunk> chunks;

    // Returns the column itself so that calls can be chained in the case tables. It sets only the
    // rows, so calling it on a chunk already made uniform leaves that chunk uniform.
    Column &mixed(int32_t chunk_y, std::map<int32_t, bool> rows) {
        chunks[chunk_y].rows = std::move(rows);
        return *this;
    }
    Column &uniform(int32_t chunk_y, bool opaque, bool counts) {
        Chunk &c = chunks[chunk_y];
        c.uniform = true;
        c.opaque = opaque;
        c.counts = counts;
        return *this;
    }
    // The source borrows this column through a raw pointer, so the column must outlive it. The
    // lambdas capture nothing, as they have to convert to plain function pointers, and get the
    // column back from user. The const_cast only satisfies the void pointer type, since the
    // callbacks read and do not write.
    r_column_source_t source() const {
        r_column_source_t s = {};
        s.user = const_cast<Column *>(this);
        // A zeroed result reports the chunk as not loaded, as its first field is then 0 and not 1.
        s.chunk = [](void *user, int32_t y) {
            const Column *c = static_cast<const Column *>(user);
            auto it = c->chunks.find(y);
            if (it == c->chunks.end()) {
                return r_column_chunk_t{};
            }
            return r_column_chunk_t{1, it->second.uniform, it->second.opaque, it->second.counts};
        };
        // Expects a loaded chunk, because at() throws on a missing key. Uniform chunks have no
        // rows here and would read as empty, so the caller must act on the uniform flag before
        // asking for cells.
        s.cell_opaque = [](void *user, int32_t y, int32_t local) {
            const auto &rows = static_cast<const Column *>(user)->chunks.at(y).rows;
            return rows.count(local) > 0;
        };
        s.cell_counts = [](void *user, int32_t y, int32_t local) {
            const auto &rows = static_cast<const Column *>(user)->chunks.at(y).rows;
            auto it = rows.find(local);
            return it != rows.end() && it->second;
        };
        return s;
    }
};

} // namespace

// The climb starts in the cell above the camera and goes up through 64-high chunks. Single cells
// stop adding up at 3, but a uniform chunk above the camera adds its full 64 at once, so the
// result can exceed 3. In the camera's own uniform chunk only the cells above it count: from 60,
// that is 61 to 63.
TEST(AtmosSky, CoverCountAboveTheCamera) {
    struct Case {
        const char *name;
        Column column;
        int32_t camera_y;
        uint32_t count;
    };
    std::map<int32_t, bool> high;
    for (int32_t y = 0; y < 64; ++y) {
        high[y] = true;
    }
    // The last case needs rounding toward minus infinity: y −10 lies in chunk −1 at local row 54,
    // below the block in row 63. Rounding toward zero would look in chunk 0, which is not loaded.
    const Case cases[] = {
        {"open sky", Column().mixed(0, {}).uniform(1, false, false), 10, 0},
        {"one block overhead", Column().mixed(0, {{14, true}}), 10, 1},
        {"the camera's own cell and below do not count", Column().mixed(0, {{10, true}, {3, true}}), 10, 0},
        {"a canopy leaf never counts", Column().mixed(0, {{14, false}, {20, false}}), 10, 0},
        {"blocks in higher chunks", Column().mixed(0, {{14, true}}).mixed(1, {{0, true}, {5, true}}), 10, 3},
        {"counting stops at 3", Column().mixed(0, high), 0, 3},
        {"a uniform stone chunk above", Column().mixed(0, {}).uniform(1, true, true), 10, 64},
        {"a uniform chunk the camera is in", Column().uniform(0, true, true), 60, 3},
        {"a uniform glass chunk", Column().mixed(0, {}).uniform(1, true, false), 10, 0},
        {"an unloaded layer ends the climb", Column().mixed(0, {}).uniform(2, true, true), 10, 0},
        {"negative heights", Column().mixed(-1, {{63, true}}), -10, 1},
    };
    for (const Case &c : cases) {
        r_column_source_t source = c.column.source();
        EXPECT_EQ(r_sky_cover_count(&source, c.camera_y), c.count) << c.name;
    }
    // 17 layers at most: a roof 17 chunks up is not seen
    Column tall;
    for (int32_t y = 0; y < 17; ++y) {
        tall.mixed(y, {});
    }
    tall.uniform(17, true, true);
    r_column_source_t source = tall.source();
    EXPECT_EQ(r_sky_cover_count(&source, 10), 0u);
    // Chunks 0 to 16 are the 17 layers that are searched, so a roof one chunk lower than before is
    // just in reach.
    tall.uniform(16, true, true);
    source = tall.source();
    EXPECT_EQ(r_sky_cover_count(&source, 10), 64u);
}

// Depth is the top face of the highest opaque cell minus the camera height, not below 0: a cell at
// 14 over a camera at 10 gives 14 + 1 − 10 = 5. Unlike the cover count, canopy is included. For
// row 3 of chunk 2 it is 128 + 3 + 1 − 10 = 122, as the empty but loaded chunk 1 does not end the
// search.
TEST(AtmosSky, SurfaceDepth) {
    struct Case {
        const char *name;
        Column column;
        double camera_y;
        float depth;
    };
    const Case cases[] = {
        {"highest opaque cell at 14 over a camera at 10", Column().mixed(0, {{14, true}, {12, true}}), 10.0, 5.0f},
        {"a canopy roof is still a surface", Column().mixed(0, {{14, false}}), 10.0, 5.0f},
        {"standing on the ground", Column().mixed(0, {{9, true}}), 10.0, 0.0f},
        {"the camera's own cell", Column().mixed(0, {{10, true}}), 10.25, 0.75f},
        {"a uniform chunk above", Column().mixed(0, {}).uniform(1, true, true), 10.0, 118.0f},
        {"the highest loaded chunk wins", Column().mixed(0, {{14, true}}).mixed(1, {}).mixed(2, {{3, true}}), 10.0,
         122.0f},
        {"a gap in the column hides what is above", Column().mixed(0, {}).uniform(2, true, true), 10.0, 0.0f},
        {"the camera's chunk not loaded", Column().uniform(1, true, true), 10.0, 0.0f},
        {"underground far down", Column().uniform(-2, true, true).uniform(-1, true, true), -100.5, 100.5f},
    };
    for (const Case &c : cases) {
        r_column_source_t source = c.column.source();
        float depth = r_surface_depth(&source, c.camera_y);
        EXPECT_NEAR(depth, c.depth, 1e-4f) << c.name;
    }
    // underground: the horizon dips by the fixed amount
    EXPECT_FLOAT_EQ(r_horizon_dip(5.0f, 10.0f, false, 0.0f, false, 0.0f, 2, 0), -0.02f);

    // A zeroed cache is due for both values whatever the clock says. The fields are then filled by
    // hand to stand for a finished measurement at 1000 ms.
    r_sky_cover_cache_t cache = {};
    const int32_t cell[3] = {1, 2, 3}, moved[3] = {1, 3, 3};
    EXPECT_TRUE(r_sky_cover_due(&cache, cell, 1000));
    EXPECT_TRUE(r_surface_depth_due(&cache, 1000));
    cache.valid = 1;
    memcpy(cache.cell, cell, sizeof(cell));
    cache.cover_ms = 1000;
    cache.depth_valid = 1;
    cache.depth_ms = 1000;
    // Cover is measured again after 250 ms, the limit itself included, or at once when the camera
    // enters another cell. Surface depth has its own flag and time stamp, waits 500 ms and takes
    // no cell.
    EXPECT_FALSE(r_sky_cover_due(&cache, cell, 1249));
    EXPECT_TRUE(r_sky_cover_due(&cache, cell, 1250));
    EXPECT_TRUE(r_sky_cover_due(&cache, moved, 1001));
    EXPECT_FALSE(r_surface_depth_due(&cache, 1499));
    EXPECT_TRUE(r_surface_depth_due(&cache, 1500));
}
