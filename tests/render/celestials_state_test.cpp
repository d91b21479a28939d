// Celestial bodies: the "celestials" array of a server's dimension read into bodies in draw order, type names
// that may only become asset keys, and the push block.
#include "render/r_celestial.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The shader keys the pass was asked to build; keys in `missing` fail as a missing shader would.
struct Builder {
    std::vector<std::string> keys;
    std::set<std::string> missing;
    static void *build(void *user, const r_celestial_body_t *body) {
        Builder *b = static_cast<Builder *>(user);
        b->keys.push_back(body->shader_key);
        if (b->missing.count(body->shader_key)) {
            return nullptr;
        }
        return reinterpret_cast<void *>(static_cast<uintptr_t>(b->keys.size()));
    }
};

uint32_t parse(const char *json, Builder *builder, r_celestial_body_t out[R_CELESTIALS_MAX]) {
    json_document_t doc = json_document_make();
    doc.Parse(json);
    EXPECT_FALSE(doc.HasParseError()) << json;
    return r_celestials_parse(&doc, Builder::build, builder, out);
}

std::string types_of(const r_celestial_body_t *bodies, uint32_t count) {
    std::string out;
    for (uint32_t i = 0; i < count; ++i) {
        std::string key = bodies[i].shader_key;
        out += (out.empty() ? "" : " ") + key.substr(strlen("base:shaders/celestials/"), key.size() - 29);
    }
    return out;
}

} // namespace

TEST(Celestials, TypeNamesBecomeKeysOnlyWhenPlain) {
    struct Case {
        const char *type;
        bool accepted;
    };
    const Case cases[] = {
        {"sun", true},      {"red_giant-2.v1", true}, {"Moon", true},
        {"", false},        {"../sun", false},        {"..", false},
        {".hidden", false}, {"planets/mars", false},  {"base:shaders/sky", false},
        {"sun\\x", false},  {"sun moon", false},      {"sun\n", false},
        {"%s%s", false},
    };
    for (const Case &c : cases) {
        char key[R_CELESTIAL_KEY_MAX + 1] = "unchanged";
        EXPECT_EQ(r_celestial_shader_key(c.type, strlen(c.type), key, sizeof(key)), c.accepted) << c.type;
        if (c.accepted) {
            EXPECT_EQ(std::string(key), std::string("base:shaders/celestials/") + c.type + ".frag");
        }
    }
    // the key is at most 127 characters: a 98-character type fits, 99 do not
    std::string fits(127 - 24 - 5, 'a'), too_long(fits.size() + 1, 'a');
    char key[R_CELESTIAL_KEY_MAX + 1];
    EXPECT_TRUE(r_celestial_shader_key(fits.c_str(), fits.size(), key, sizeof(key)));
    EXPECT_EQ(strlen(key), 127u);
    EXPECT_FALSE(r_celestial_shader_key(too_long.c_str(), too_long.size(), key, sizeof(key)));
    EXPECT_FALSE(r_celestial_shader_key("sun", 3, key, 10)); // a short buffer

    // in an array: bad types are skipped with a warning and never reach the shader loader
    Builder builder;
    r_celestial_body_t bodies[R_CELESTIALS_MAX];
    log_capture_begin();
    uint32_t count = parse(R"([{"type": "../../etc/passwd"}, {"type": "moon"}, {"type": "a/b"},
                                {"type": "x\u0000y"}, {"type": "bad\u001b[31m"}])",
                           &builder, bodies);
    std::string log = log_capture_end();
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(builder.keys.size(), 1u);
    EXPECT_EQ(builder.keys[0], "base:shaders/celestials/moon.frag");
    EXPECT_NE(log.find("Celestial type '../../etc/passwd' is not a valid asset name, skipping"), std::string::npos);
    EXPECT_NE(log.find("Celestial type 'a/b' is not a valid asset name"), std::string::npos);
    EXPECT_NE(log.find("Celestial type 'bad?[31m' is not a valid asset name"), std::string::npos); // no escapes
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST(Celestials, DrawOrderAndLimits) {
    Builder builder;
    r_celestial_body_t bodies[R_CELESTIALS_MAX];
    // sun listed first draws last; stars first; two bodies of kind 1 keep their array order
    uint32_t count =
        parse(R"([{"type": "sun"}, {"type": "moon"}, {"type": "stars"}, {"type": "comet"}])", &builder, bodies);
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(types_of(bodies, count), "stars moon comet sun");
    EXPECT_EQ(bodies[0].kind, R_CELESTIAL_STARS);
    EXPECT_EQ(bodies[1].kind, R_CELESTIAL_OTHER);
    EXPECT_EQ(bodies[3].kind, R_CELESTIAL_SUN);
    EXPECT_NE(bodies[3].pipeline, nullptr);

    // ten valid bodies load eight and warn once; exactly eight load without a warning
    auto array_of = [](int n) {
        std::string json = "[";
        for (int i = 0; i < n; ++i) {
            json += (i ? "," : "") + std::string("{\"type\":\"b") + std::to_string(i) + "\"}";
        }
        return json + "]";
    };
    log_capture_begin();
    builder = {};
    EXPECT_EQ(parse(array_of(10).c_str(), &builder, bodies), 8u);
    std::string log = log_capture_end();
    EXPECT_EQ(builder.keys.size(), 8u);
    size_t first = log.find("More than 8 celestials, ignoring the rest");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(log.find("More than 8", first + 1), std::string::npos);
    log_capture_begin();
    EXPECT_EQ(parse(array_of(8).c_str(), &builder, bodies), 8u);
    EXPECT_EQ(log_capture_end().find("More than"), std::string::npos);

    // a body whose shader is missing is skipped and does not count against the eight
    builder = {};
    builder.missing = {"base:shaders/celestials/b1.frag"};
    EXPECT_EQ(parse(array_of(9).c_str(), &builder, bodies), 8u);
    EXPECT_EQ(types_of(bodies, 8), "b0 b2 b3 b4 b5 b6 b7 b8");

    // nothing to draw: not an array, empty, nothing buildable; elements without a string type are skipped
    builder = {};
    for (const char *json : {"{}", "[]", "null", R"([{"type": 3}, 5, {"color": [1, 1, 1]}])"}) {
        EXPECT_EQ(parse(json, &builder, bodies), 0u) << json;
    }
    EXPECT_TRUE(builder.keys.empty());
    builder.missing = {"base:shaders/celestials/sun.frag"};
    EXPECT_EQ(parse(R"([{"type": "sun"}])", &builder, bodies), 0u);
    EXPECT_EQ(r_celestials_parse(nullptr, Builder::build, &builder, bodies), 0u);
}

TEST(Celestials, BodyValues) {
    Builder builder;
    r_celestial_body_t bodies[R_CELESTIALS_MAX];
    uint32_t count = parse(R"([
        {"type": "moon", "color": [1, "x", 0.5], "intensity": 0.85, "scale": 2, "pixel_grid": 16, "offset": -0.25},
        {"type": "stars"},
        {"type": "ring", "color": [0.2, 0.3, 0.4], "color2": [0.9, 0.8], "intensity": "bright"},
        {"type": "aura", "color": [0.2, 0.3, 0.4], "color2": [0.9, 0.8, 0.7, 0.6]}
    ])",
                           &builder, bodies);
    ASSERT_EQ(count, 4u);
    ASSERT_EQ(types_of(bodies, count), "stars moon ring aura");
    const r_celestial_body_t &stars = bodies[0], &moon = bodies[1], &ring = bodies[2], &aura = bodies[3];
    // colour absent: white, copied into the second colour; defaults for the numbers
    EXPECT_FLOAT_EQ(stars.color[0], 1.0f);
    EXPECT_FLOAT_EQ(stars.color2[2], 1.0f);
    EXPECT_FLOAT_EQ(stars.intensity, 1.0f);
    EXPECT_FLOAT_EQ(stars.scale, 1.0f);
    EXPECT_FLOAT_EQ(stars.pixel_grid, 32.0f);
    EXPECT_FLOAT_EQ(stars.offset, 0.0f);
    // [1, "x", 0.5] reads as (1, 0, 0.5); color2 absent copies it
    EXPECT_FLOAT_EQ(moon.color[0], 1.0f);
    EXPECT_FLOAT_EQ(moon.color[1], 0.0f);
    EXPECT_FLOAT_EQ(moon.color[2], 0.5f);
    EXPECT_FLOAT_EQ(moon.color2[2], 0.5f);
    EXPECT_FLOAT_EQ(moon.intensity, 0.85f);
    EXPECT_FLOAT_EQ(moon.scale, 2.0f);
    EXPECT_FLOAT_EQ(moon.pixel_grid, 16.0f);
    EXPECT_FLOAT_EQ(moon.offset, -0.25f);
    // a short color2 gives the colour; a number of another kind gives the default
    EXPECT_FLOAT_EQ(ring.color2[0], 0.2f);
    EXPECT_FLOAT_EQ(ring.intensity, 1.0f);
    EXPECT_FLOAT_EQ(aura.color2[0], 0.9f);
    EXPECT_FLOAT_EQ(aura.color2[2], 0.7f);
}

TEST(Celestials, PushBlock) {
    r_celestial_body_t body = {};
    body.color[0] = 0.1f;
    body.color2[1] = 0.2f;
    body.intensity = 0.85f;
    body.scale = 2.0f;
    body.pixel_grid = 16.0f;
    body.offset = 0.5f;
    const float right[3] = {1, 0, 0}, up[3] = {0, 1, 0}, forward[3] = {0, 0, -1};
    r_celestial_push_t push;
    const float fov = 1.2f;
    r_celestial_push_build(&body, right, up, forward, 16.0f / 9.0f, fov, 12.5f, 0.25f, 0.75f, true, &push);
    EXPECT_FLOAT_EQ(push.right[0], 1.0f);
    EXPECT_FLOAT_EQ(push.half_height, std::tan(0.6f));
    EXPECT_FLOAT_EQ(push.half_width, std::tan(0.6f) * 16.0f / 9.0f);
    EXPECT_FLOAT_EQ(push.forward[2], -1.0f);
    EXPECT_FLOAT_EQ(push.zero0, 0.0f);
    EXPECT_FLOAT_EQ(push.color[0], 0.1f);
    EXPECT_FLOAT_EQ(push.intensity, 0.85f);
    EXPECT_FLOAT_EQ(push.color2[1], 0.2f);
    EXPECT_FLOAT_EQ(push.time, 12.5f);
    EXPECT_FLOAT_EQ(push.day_phase, 0.25f);
    EXPECT_FLOAT_EQ(push.scale, 2.0f);
    EXPECT_FLOAT_EQ(push.pixel_grid, 16.0f);
    EXPECT_FLOAT_EQ(push.offset, 0.5f);
    EXPECT_FLOAT_EQ(push.day_factor, 0.75f);
    EXPECT_FLOAT_EQ(push.lens_flare, 1.0f);
    r_celestial_push_build(&body, right, up, forward, 0.0f, fov, 0, 0, 0, false, &push);
    EXPECT_FLOAT_EQ(push.half_width, std::tan(0.6f)); // aspect 1 when not positive
    EXPECT_FLOAT_EQ(push.lens_flare, 0.0f);
}
