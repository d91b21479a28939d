// Reading block definition documents: defaults, lenient reading of every key, colours, the fire block,
// placement and block entities.
#include "content/blocks_internal.h"

#include "engine/intern.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Fixture that turns JSON text into block definitions and owns the results. parse() builds a
// document, hands it to _block_def_parse and keeps each definition that comes back in defs_, so
// tests can parse repeatedly without freeing anything. Strings are checked through id(), which
// interns the expected text and so lets a plain pointer comparison decide equality. The intern
// table therefore has to exist from before the first parse until the last definition is destroyed.
class BlockParseTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(intern_init()); }
    // Definitions hold interned pointers, so they are destroyed while the intern table still
    // exists.
    void TearDown() override {
        for (block_def_t *def : defs_) {
            _block_def_destroy(def);
        }
        intern_shutdown();
    }

    // Parses the text as a definition of "t:block"; null when the parse refuses it. Owned by the fixture.
    block_def_t *parse(const std::string &json) {
        // The document is local and gone when parse() returns, so a definition must not keep
        // pointers into it.
        json_document_t doc = json_document_make();
        doc.Parse(json.c_str());
        // Malformed text fails the test here, so a null result can't be mistaken for a refusal of
        // valid JSON. It is EXPECT and not ASSERT because gtest's fatal assertions need a function
        // that returns void.
        EXPECT_FALSE(doc.HasParseError()) << json;
        block_def_t *def = _block_def_parse("t:block", &doc);
        if (def) {
            defs_.push_back(def);
        }
        return def;
    }
    // Parses with the logger's lines captured into log.
    block_def_t *parse_logged(const std::string &json, std::string *log) {
        // The capture ends before the test makes its own checks, so the log holds only what was
        // written during this parse.
        log_capture_begin();
        block_def_t *def = parse(json);
        *log = log_capture_end();
        return def;
    }

    // Equal texts give the same pointer, so EXPECT_EQ on two ids compares addresses and still
    // means equal text.
    static const char *id(const char *text) { return intern_get(text); }

private:
    // Refused parses are not stored, so each entry is a definition that TearDown has to destroy
    // exactly once.
    std::vector<block_def_t *> defs_;
};

TEST_F(BlockParseTest, AnEmptyObjectGivesTheDefaults) {
    block_def_t *def = parse("{}");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->id, id("t:block"));
    EXPECT_EQ(def->asset_key, nullptr) << "the registry stores it";
    EXPECT_EQ(def->kind, BLOCK_KIND_STRATA);
    EXPECT_EQ(def->solid, 1);
    EXPECT_EQ(def->item, 1);
    EXPECT_EQ(def->no_collision, 0);
    EXPECT_EQ(def->climbable, 0);
    EXPECT_EQ(def->allow_shaped, 0);
    EXPECT_EQ(def->tint_index, BLOCK_TINT_INDEX_NONE);
    EXPECT_EQ(def->tint_count, 0);
    EXPECT_EQ(def->has_properties, 0);
    EXPECT_EQ(def->density, 0.0f);
    EXPECT_EQ(def->support_reach, 0);
    // The array is indexed by phase: solid, liquid, gas.
    EXPECT_FLOAT_EQ(def->transparency[0], 0.0f);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.3f);
    EXPECT_FLOAT_EQ(def->transparency[2], 0.1f);
    EXPECT_FLOAT_EQ(def->pollution_multiplier, 1.0f);
    EXPECT_EQ(def->frozen_mask, 0);
    EXPECT_EQ(def->has_generation, 0);
    // An absent range is stored as limits so wide that ordinary values fall inside, not as a
    // separate flag for each range.
    for (const block_generation_range_t &range : def->generation) {
        EXPECT_FLOAT_EQ(range.minimum, -1e30f);
        EXPECT_FLOAT_EQ(range.maximum, 1e30f);
    }
    EXPECT_FLOAT_EQ(def->generation_weight, 1.0f);
    EXPECT_EQ(def->has_fire, 0);
    EXPECT_EQ(def->ignite_temperature, 0.0f);
    EXPECT_FLOAT_EQ(def->burn_temperature, 700.0f);
    // Seconds, not ticks: the document's key counts ticks at 20 per second, so this equals 600
    // ticks.
    EXPECT_FLOAT_EQ(def->burn_time, 30.0f);
    EXPECT_FLOAT_EQ(def->burn_color[0], 1.0f);
    EXPECT_FLOAT_EQ(def->burn_color[1], 0.45f);
    EXPECT_FLOAT_EQ(def->burn_color[2], 0.1f);
    EXPECT_FLOAT_EQ(def->burn_color[3], 0.6f);
    EXPECT_EQ(def->fire_shader, id("base:shaders/fire"));
    EXPECT_EQ(def->placement_mode, BLOCK_PLACEMENT_NONE);
    EXPECT_EQ(def->materials_tag, nullptr);
    EXPECT_EQ(def->shapes, nullptr);
    EXPECT_EQ(def->tags, nullptr);
    EXPECT_EQ(def->block_entity_type, nullptr);
    EXPECT_EQ(def->block_entity_config, nullptr);

    const char *shaders[3] = {"base:shaders/solid", "base:shaders/liquid", "base:shaders/gas"};
    const char *submerged[3] = {"base:shaders/submerged", "base:shaders/submerged", "base:shaders/submerged_gas"};
    for (uint32_t phase = 0; phase < 3; ++phase) {
        // UNSET keeps a phase that says nothing about being solid apart from one that says false,
        // which is stored as 0.
        EXPECT_EQ(def->visuals[phase].solid, BLOCK_SOLID_UNSET) << phase;
        EXPECT_EQ(def->visuals[phase].shader, id(shaders[phase])) << phase;
        EXPECT_EQ(def->visuals[phase].submerged_shader, id(submerged[phase])) << phase;
        EXPECT_EQ(def->visuals[phase].texture, nullptr) << phase;
    }
    // The fire record sits in the same array as the phases but has other defaults: its solid
    // starts at 0, not UNSET.
    const block_state_visual_t &fire = def->visuals[BLOCK_VISUAL_FIRE];
    EXPECT_EQ(fire.solid, 0);
    EXPECT_EQ(fire.shader, nullptr) << "the fire record gets no default shaders";
    EXPECT_EQ(fire.submerged_shader, nullptr);
}

// A root of the wrong type is the only content that makes the parse return null; wrong values
// further down fall back to defaults.
TEST_F(BlockParseTest, OnlyARootThatIsNotAnObjectIsRefused) {
    // Each text is valid JSON, so it passes the syntax check in parse() and only the type of the
    // root decides.
    for (const char *json : {"[]", "\"stone\"", "12", "null", "true"}) {
        EXPECT_EQ(parse(json), nullptr) << json;
    }
    EXPECT_EQ(_block_def_parse("t:block", nullptr), nullptr);
}

TEST_F(BlockParseTest, WrongTypedKeysTakeTheirDefaults) {
    // Every value here is of a type its key does not accept. Flags are strict booleans: the
    // numbers 1 and 0 and strings such as "false" or "yes" do not count as true or false.
    block_def_t *def = parse(R"({
        "kind": 1, "model": 5, "texture": [], "material": {}, "short_name": 2, "name_format": false,
        "collision": "false", "climbable": 1, "allow_shaped": "yes", "solid": "no", "item": 0,
        "tints": "#fff", "tint_index": "2", "shape": "x:slab", "tags": {"a": 1},
        "states": [], "properties": [1], "frozen_dynamics": 3, "generation": "deep", "fire": true,
        "placement": 2, "block_entity": 7, "sounds": "x:step", "variants": {"materials": 3}})");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->kind, BLOCK_KIND_STRATA);
    EXPECT_EQ(def->model, nullptr);
    EXPECT_EQ(def->texture, nullptr);
    EXPECT_EQ(def->material, nullptr);
    EXPECT_EQ(def->short_name, nullptr);
    EXPECT_EQ(def->name_format, nullptr);
    EXPECT_EQ(def->no_collision, 0) << "only false turns collision off";
    EXPECT_EQ(def->climbable, 0);
    EXPECT_EQ(def->allow_shaped, 0);
    EXPECT_EQ(def->solid, 1) << "present but not a flag";
    EXPECT_EQ(def->item, 1) << "present but not a flag";
    EXPECT_EQ(def->tint_count, 0);
    EXPECT_EQ(def->tint_index, BLOCK_TINT_INDEX_NONE);
    EXPECT_EQ(def->shapes, nullptr);
    EXPECT_EQ(def->shape_count, 0);
    EXPECT_EQ(def->tags, nullptr);
    EXPECT_EQ(def->visuals[0].solid, BLOCK_SOLID_UNSET);
    // The has_ fields depend on the value being an object, not on the key being present, so the
    // array given for "properties" leaves this at 0.
    EXPECT_EQ(def->has_properties, 0);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.3f);
    EXPECT_EQ(def->frozen_mask, 0);
    EXPECT_EQ(def->has_generation, 0);
    EXPECT_EQ(def->has_fire, 0);
    // A number is neither a mode string nor an object, so the block gets no placement mode.
    EXPECT_EQ(def->placement_mode, 0);
    EXPECT_EQ(def->block_entity_type, nullptr);
    EXPECT_EQ(def->sounds[BLOCK_SOUND_PLACE].count, 0);
    EXPECT_EQ(def->materials_tag, nullptr);
}

TEST_F(BlockParseTest, FlagsKindAndIds) {
    block_def_t *def = parse(R"({
        "kind": "modeled", "model": "x:models/lamp", "texture": "x:lamp", "material": "x:iron",
        "short_name": "x.lamp.short", "name_format": "x.lamp.format", "collision": false, "climbable": true,
        "allow_shaped": true, "solid": false, "item": false, "variants": {"materials": "#x:metals"},
        "shape": ["x:slab", 4, "x:stair", null], "tags": ["x:lit"]})");
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->kind, BLOCK_KIND_MODELED);
    // Model ids are kept as written; the added folder applies to texture keys only.
    EXPECT_EQ(def->model, id("x:models/lamp"));
    EXPECT_EQ(def->texture, id("x:textures/lamp")) << "texture keys get the textures folder";
    EXPECT_EQ(def->visuals[BLOCK_PHASE_SOLID].texture, def->texture) << "the solid phase falls back to it";
    EXPECT_EQ(def->visuals[BLOCK_PHASE_LIQUID].texture, nullptr);
    EXPECT_EQ(def->material, id("x:iron"));
    EXPECT_EQ(def->short_name, id("x.lamp.short"));
    EXPECT_EQ(def->name_format, id("x.lamp.format"));
    EXPECT_EQ(def->no_collision, 1);
    EXPECT_EQ(def->climbable, 1);
    EXPECT_EQ(def->allow_shaped, 1);
    EXPECT_EQ(def->solid, 0);
    EXPECT_EQ(def->item, 0);
    EXPECT_EQ(def->materials_tag, id("x:metals")) << "the leading # is removed";
    ASSERT_EQ(def->shape_count, 2) << "elements that are not strings take no place";
    EXPECT_EQ(def->shapes[0], id("x:slab"));
    EXPECT_EQ(def->shapes[1], id("x:stair"));
    ASSERT_EQ(def->tag_count, 1);
    EXPECT_EQ(def->tags[0], id("x:lit"));

    // The # is optional: a materials id without it is taken unchanged.
    EXPECT_EQ(parse(R"({"variants": {"materials": "x:plain"}})")->materials_tag, id("x:plain"));
    // A key that already has the textures folder does not get it a second time.
    EXPECT_EQ(parse(R"({"texture": "x:textures/a"})")->texture, id("x:textures/a"));
}

TEST_F(BlockParseTest, IdArraysKeepAtMost255) {
    std::string json = R"({"tags": [)";
    for (int i = 0; i < 300; ++i) {
        // Builds "x:t0" to "x:t299", with a comma before each element but the first.
        json += (i ? ",\"x:t" : "\"x:t") + std::to_string(i) + "\"";
    }
    json += "]}";
    block_def_t *def = parse(json);
    // The first 255 survive in document order, x:t0 to x:t254, and the last 45 are dropped without
    // the parse failing.
    ASSERT_EQ(def->tag_count, 255);
    EXPECT_EQ(def->tags[254], id("x:t254"));
    // An empty list is stored as a null pointer, the same as a missing key.
    EXPECT_EQ(parse(R"({"tags": []})")->tags, nullptr);
}

// A parsed colour is packed with red in the low four bits, green in the next four and blue above
// them, plus 0x1000 as a mark that a colour is present. "#f80" gives 0x00F + 0x080 + 0x000 +
// 0x1000 = 0x108F. The mark keeps black, 0x1000, apart from 0, which means no colour.
TEST_F(BlockParseTest, TwelveBitColours) {
    struct Case {
        const char *text;
        uint16_t color;
    };
    const Case cases[] = {
        {"#f80", 0x108F}, {"#ff8800", 0x18FF}, {"#000", 0x1000}, {"#ABC", 0x1CBA}, {"#fg0", 0},
        {"f80", 0},       {"#f", 0},           {"", 0},          {"#12", 0},       {" #123", 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(_block_color12_parse(c.text), c.color) << c.text;
        // The same text also goes through two document keys, which shows that both use the same
        // packing as the direct call.
        block_def_t *def = parse(std::string(R"({"states": {"gas": {"color": ")") + c.text +
                                 R"("}}, "properties": {"luminosity_color": ")" + c.text + "\"}}");
        EXPECT_EQ(def->visuals[BLOCK_PHASE_GAS].color, c.color) << c.text;
        EXPECT_EQ(def->luminosity_color, c.color) << c.text;
    }
    EXPECT_EQ(_block_color12_parse(nullptr), 0);
    // A colour has to be a string; the number 4095 is not read as a packed value.
    EXPECT_EQ(parse(R"({"states": {"solid": {"color": 4095}}})")->visuals[0].color, 0);
}

TEST_F(BlockParseTest, TintsKeepTheFirstEightThatParse) {
    // "nope" and 7 take no place in the result, so the eight kept are #010101 to #080808, and the
    // last two valid colours are dropped.
    block_def_t *def = parse(R"({"tints": ["#010101", "nope", 7, "#020202", "#030303", "#040404", "#050505",
        "#060606", "#070707", "#080808", "#090909", "#0a0a0a"]})");
    ASSERT_EQ(def->tint_count, 8);
    for (uint32_t i = 0; i < 8; ++i) {
        // Entry i repeats the byte i + 1 in each channel, so i = 2 expects 0x030303. An entry
        // skipped wrongly would shift all those after it.
        EXPECT_EQ(def->tints[i], 0x010101u * (i + 1)) << i;
    }
    def = parse(R"({"tints": ["abc", "#123456"]})");
    ASSERT_EQ(def->tint_count, 2);
    // Tints are full 24-bit colours with their own rules: the # may be missing, and each of three
    // digits is doubled, so "abc" becomes 0xAABBCC. The 12-bit parser refuses a text without #.
    EXPECT_EQ(def->tints[0], 0xAABBCCu);
    EXPECT_EQ(def->tints[1], 0x123456u);
}

TEST_F(BlockParseTest, TintIndexTakesTheLowEightBitsOfAnInteger) {
    struct Case {
        const char *value;
        uint8_t index;
    };
    // 300 is 256 + 44, so 44 remains, and -1 has all its low bits set and gives 255. JSON's 3.0 is
    // read as a floating-point number, not an integer, so it falls to 255 like any other wrong
    // type.
    const Case cases[] = {{"3", 3}, {"300", 44}, {"-1", 255}, {"0", 0}, {"3.0", 255}, {"1.5", 255}, {"true", 255}};
    for (const Case &c : cases) {
        EXPECT_EQ(parse(std::string(R"({"tint_index": )") + c.value + "}")->tint_index, c.index) << c.value;
    }
}

TEST_F(BlockParseTest, PhaseRecords) {
    // The document covers a phase given in part, one given in full, one of the wrong type, and the
    // fire record.
    block_def_t *def = parse(R"({"texture": "x:rock", "states": {
        "solid": {"solid": false, "name": "x.rock.solid"},
        "liquid": {"texture": "x:lava", "name": "x.lava", "shader": "x:shaders/lava", "submerged": "x:shaders/in_lava",
                   "color": "#f00", "sound": ["x:bubble", "x:pop"], "sound_volume": 0.5, "solid": true},
        "gas": "not an object",
        "fire": {"solid": true, "texture": "x:flame"}}})");
    const block_state_visual_t &solid = def->visuals[BLOCK_PHASE_SOLID];
    EXPECT_EQ(solid.solid, 0);
    EXPECT_EQ(solid.name, id("x.rock.solid"));
    EXPECT_EQ(solid.texture, id("x:textures/rock")) << "from the block's texture";
    // Keys missing from a given phase still take that phase's defaults, so an object need not be
    // complete.
    EXPECT_EQ(solid.shader, id("base:shaders/solid"));

    const block_state_visual_t &liquid = def->visuals[BLOCK_PHASE_LIQUID];
    EXPECT_EQ(liquid.texture, id("x:textures/lava"));
    EXPECT_EQ(liquid.name, id("x.lava"));
    EXPECT_EQ(liquid.shader, id("x:shaders/lava"));
    EXPECT_EQ(liquid.submerged_shader, id("x:shaders/in_lava"));
    // Red alone: f in the low four bits plus the 0x1000 mark.
    EXPECT_EQ(liquid.color, 0x100F);
    ASSERT_EQ(liquid.sound.count, 2);
    EXPECT_EQ(liquid.sound.ids[1], id("x:pop"));
    EXPECT_FLOAT_EQ(liquid.sound_volume, 0.5f);
    EXPECT_EQ(liquid.solid, 1);

    const block_state_visual_t &gas = def->visuals[BLOCK_PHASE_GAS];
    EXPECT_EQ(gas.solid, BLOCK_SOLID_UNSET) << "a phase that is not an object stays at the defaults";
    EXPECT_EQ(gas.shader, id("base:shaders/gas"));
    EXPECT_EQ(gas.submerged_shader, id("base:shaders/submerged_gas"));

    const block_state_visual_t &fire = def->visuals[BLOCK_VISUAL_FIRE];
    EXPECT_EQ(fire.solid, 1);
    EXPECT_EQ(fire.texture, id("x:textures/flame"));
    // Giving other keys for fire does not bring in a default shader; it stays null until the
    // document names one.
    EXPECT_EQ(fire.shader, nullptr);
}

TEST_F(BlockParseTest, Properties) {
    // The keys from heat_capacity to boiling_point carry the values 1 to 19, each different, so a
    // key read into the wrong field shows up as a mismatch.
    block_def_t *def = parse(R"({"properties": {
        "density": 2.5, "heat_capacity": 1, "thermal_conductivity": 2, "viscosity": 3, "latent_heat": 4,
        "latent_heat_vaporization": 5, "emissivity": 6, "friction": 7, "hardness": 8, "restitution": 9,
        "compressibility": 10, "strength": 11, "magnetism": 12, "electrical_conductivity": 13,
        "dielectric_breakdown": 14, "radioactivity": 15, "luminosity_intensity": 16, "fertility": 17,
        "melting_point": 18, "boiling_point": 19, "pollution_multiplier": 2.5, "support_reach": 4}})");
    EXPECT_EQ(def->has_properties, 1);
    EXPECT_FLOAT_EQ(def->density, 2.5f);
    // A density given as one number sets only the scalar; the values for each phase stay 0.
    EXPECT_EQ(def->density_liquid, 0.0f);
    // The order must match the numbers in the document, because the loop below expects i + 1 at
    // position i. A new property needs the next number in both places.
    const float values[] = {def->heat_capacity,
                            def->thermal_conductivity,
                            def->viscosity,
                            def->latent_heat,
                            def->latent_heat_vaporization,
                            def->emissivity,
                            def->friction,
                            def->hardness,
                            def->restitution,
                            def->compressibility,
                            def->strength,
                            def->magnetism,
                            def->electrical_conductivity,
                            def->dielectric_breakdown,
                            def->radioactivity,
                            def->luminosity_intensity,
                            def->fertility,
                            def->melting_point,
                            def->boiling_point};
    for (size_t i = 0; i < sizeof values / sizeof values[0]; ++i) {
        EXPECT_FLOAT_EQ(values[i], static_cast<float>(i + 1)) << i;
    }
    EXPECT_FLOAT_EQ(def->pollution_multiplier, 2.5f);
    EXPECT_EQ(def->support_reach, 4);

    // Two kinds of bad input: a hardness that is not a number gives 0, while a negative multiplier
    // is raised to 0.
    def = parse(R"({"properties": {"hardness": "hard", "pollution_multiplier": -3}})");
    EXPECT_EQ(def->has_properties, 1);
    EXPECT_EQ(def->hardness, 0.0f);
    EXPECT_EQ(def->pollution_multiplier, 0.0f) << "negative multipliers give 0";
    // A multiplier of the wrong type counts as not given and keeps its default of 1, unlike a
    // negative number.
    EXPECT_FLOAT_EQ(parse(R"({"properties": {"pollution_multiplier": "x"}})")->pollution_multiplier, 1.0f);
}

// With an object, each phase keeps its own value and the scalar takes the first one above 0,
// looking at liquid, then solid, then gas. A plain number goes into the scalar as it is, even when
// negative.
TEST_F(BlockParseTest, DensityFallsBackToTheFirstPositivePhase) {
    struct Case {
        const char *density;
        float scalar, solid, liquid, gas;
    };
    const Case cases[] = {
        {R"({"liquid": 1000, "solid": 900})", 1000, 900, 1000, 0},
        {R"({"solid": 900, "gas": 1.2})", 900, 900, 0, 1.2f},
        {R"({"gas": 1.2})", 1.2f, 0, 0, 1.2f},
        {R"({"liquid": -5, "solid": "x", "gas": 0.5})", 0.5f, 0, -5, 0.5f},
        {"0", 0, 0, 0, 0},
        {"-2", -2, 0, 0, 0},
        {"7", 7, 0, 0, 0},
    };
    for (const Case &c : cases) {
        block_def_t *def = parse(std::string(R"({"properties": {"density": )") + c.density + "}}");
        EXPECT_FLOAT_EQ(def->density, c.scalar) << c.density;
        EXPECT_FLOAT_EQ(def->density_solid, c.solid) << c.density;
        EXPECT_FLOAT_EQ(def->density_liquid, c.liquid) << c.density;
        EXPECT_FLOAT_EQ(def->density_gas, c.gas) << c.density;
    }
}

TEST_F(BlockParseTest, SupportReach) {
    struct Case {
        const char *value;
        uint8_t reach;
    };
    // The fraction is cut off before the sign is tested: -1.5 becomes -1 and gives 255, the result
    // for negative values, while -0.5 becomes 0 and stays 0. Positive values are capped at 15, so
    // 40 gives 15. Anything that is not a number gives 0.
    const Case cases[] = {{"40", 15},  {"15", 15}, {"-3", 255}, {"-1", 255},  {"-1.5", 255},
                          {"-0.5", 0}, {"2.9", 2}, {"0", 0},    {"\"4\"", 0}, {"null", 0}};
    for (const Case &c : cases) {
        EXPECT_EQ(parse(std::string(R"({"properties": {"support_reach": )") + c.value + "}}")->support_reach, c.reach)
            << c.value;
    }
}

TEST_F(BlockParseTest, Transparency) {
    // A plain number applies to the solid phase alone; liquid and gas keep their defaults.
    block_def_t *def = parse(R"({"properties": {"transparency": 0.5}})");
    EXPECT_FLOAT_EQ(def->transparency[0], 0.5f);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.3f);
    EXPECT_FLOAT_EQ(def->transparency[2], 0.1f);

    // In an object, only the given keys change. Solid is missing here, so it keeps its default of
    // 0.
    def = parse(R"({"properties": {"transparency": {"liquid": 0.9, "gas": "clear"}}})");
    EXPECT_FLOAT_EQ(def->transparency[0], 0.0f);
    EXPECT_FLOAT_EQ(def->transparency[1], 0.9f);
    EXPECT_FLOAT_EQ(def->transparency[2], 0.0f) << "a given key that is not a number sets 0";

    // A value that is neither a number nor an object leaves the defaults in place, unlike the
    // wrong-typed gas key inside an object above.
    def = parse(R"({"properties": {"transparency": "clear"}})");
    EXPECT_FLOAT_EQ(def->transparency[1], 0.3f);
}

TEST_F(BlockParseTest, FrozenDynamicsMarksEveryKeyGiven) {
    block_def_t *def = parse(R"({"frozen_dynamics": {"mass": 2, "temperature": "hot", "pressure": 3, "charge": -1,
        "phase": "gas", "velocity": [1, 2], "acceleration": "down", "spin": 4}})");
    // Seven known keys give the seven low bits, 0x7F. The unknown "spin" adds none, and
    // "temperature" and "acceleration" count despite their wrong types, because presence sets the
    // bit.
    EXPECT_EQ(def->frozen_mask, 0x7F);
    EXPECT_FLOAT_EQ(def->frozen_mass, 2);
    EXPECT_EQ(def->frozen_temperature, 0) << "wrong type: the bit is set, the value stays 0";
    EXPECT_FLOAT_EQ(def->frozen_pressure, 3);
    EXPECT_FLOAT_EQ(def->frozen_charge, -1);
    // Phases are stored as 0 for solid, 1 for liquid and 2 for gas.
    EXPECT_EQ(def->frozen_phase, 2);
    EXPECT_FLOAT_EQ(def->frozen_velocity[0], 1);
    EXPECT_FLOAT_EQ(def->frozen_velocity[1], 2);
    // A vector with too few elements is filled with 0.
    EXPECT_EQ(def->frozen_velocity[2], 0);
    EXPECT_EQ(def->frozen_acceleration[0], 0);

    struct Case {
        const char *phase;
        uint8_t value;
    };
    // An unknown name or a number gives 0, the same value as solid, yet the mask still marks the
    // phase as frozen.
    for (const Case &c : {Case{"\"liquid\"", 1}, Case{"\"solid\"", 0}, Case{"\"plasma\"", 0}, Case{"1", 0}}) {
        def = parse(std::string(R"({"frozen_dynamics": {"phase": )") + c.phase + "}}");
        EXPECT_EQ(def->frozen_mask, BLOCK_FROZEN_PHASE) << c.phase;
        EXPECT_EQ(def->frozen_phase, c.value) << c.phase;
    }
    EXPECT_EQ(parse(R"({"frozen_dynamics": {}})")->frozen_mask, 0);
    // The wrong-typed second element becomes 0 without moving the third, and the fourth is
    // ignored.
    def = parse(R"({"frozen_dynamics": {"velocity": [1, "x", 3, 4]}})");
    EXPECT_EQ(def->frozen_velocity[1], 0);
    EXPECT_FLOAT_EQ(def->frozen_velocity[2], 3);
}

TEST_F(BlockParseTest, Generation) {
    // A range needs an array of at least two elements. Depth has three with a bad first one, so it
    // reads as 0 to 40 and the 50 is ignored; humidity and continentalness fail the test and keep
    // their wide limits.
    block_def_t *def = parse(R"({"generation": {"temperature": [250, 300], "humidity": [0.2], "depth": ["a", 40, 50],
        "continentalness": 3, "weight": "heavy", "in_climate": ["x:desert", 3, "x:steppe"]}})");
    EXPECT_EQ(def->has_generation, 1);
    EXPECT_FLOAT_EQ(def->generation[BLOCK_GENERATION_TEMPERATURE].minimum, 250);
    EXPECT_FLOAT_EQ(def->generation[BLOCK_GENERATION_TEMPERATURE].maximum, 300);
    EXPECT_FLOAT_EQ(def->generation[BLOCK_GENERATION_HUMIDITY].minimum, -1e30f) << "one element is too few";
    EXPECT_FLOAT_EQ(def->generation[BLOCK_GENERATION_DEPTH].minimum, 0);
    EXPECT_FLOAT_EQ(def->generation[BLOCK_GENERATION_DEPTH].maximum, 40);
    EXPECT_FLOAT_EQ(def->generation[BLOCK_GENERATION_CONTINENTALNESS].maximum, 1e30f);
    EXPECT_FLOAT_EQ(def->generation_weight, 1.0f);
    ASSERT_EQ(def->climate_count, 2);
    EXPECT_EQ(def->climates[0], id("x:desert"));
    EXPECT_EQ(def->climates[1], id("x:steppe"));

    // in_climate may also be a single string, which is stored as a list of one.
    def = parse(R"({"generation": {"weight": 0.25, "in_climate": "x:tundra"}})");
    EXPECT_FLOAT_EQ(def->generation_weight, 0.25f);
    ASSERT_EQ(def->climate_count, 1);
    EXPECT_EQ(def->climates[0], id("x:tundra"));
}

TEST_F(BlockParseTest, FireBlock) {
    struct Case {
        const char *ticks;
        float seconds;
    };
    // Ticks are divided by 20: 600 / 20 = 30 seconds. Zero and negative counts are raised to one
    // tick, 0.05 seconds, so the burn time never reaches 0 here, and a value that is not a number
    // keeps the default of 30.
    for (const Case &c : {Case{"0", 0.05f}, Case{"600", 30.0f}, Case{"-20", 0.05f}, Case{"\"x\"", 30.0f}}) {
        block_def_t *def = parse(std::string(R"({"fire": {"burn_time_ticks": )") + c.ticks + "}}");
        EXPECT_EQ(def->has_fire, 1);
        EXPECT_FLOAT_EQ(def->burn_time, c.seconds) << c.ticks;
    }

    // Each colour channel is judged alone and limited to 0 to 1, so one bad element does not
    // discard the others.
    block_def_t *def = parse(R"({"fire": {"ignite_temperature_k": 500, "burn_temperature_k": 900,
        "burn_color": [2, "x", -1], "shader": "x:shaders/blaze"}})");
    EXPECT_FLOAT_EQ(def->ignite_temperature, 500);
    EXPECT_FLOAT_EQ(def->burn_temperature, 900);
    EXPECT_FLOAT_EQ(def->burn_color[0], 1.0f) << "clamped";
    EXPECT_FLOAT_EQ(def->burn_color[1], 0.45f) << "not a number keeps its default";
    EXPECT_FLOAT_EQ(def->burn_color[2], 0.0f) << "clamped";
    EXPECT_FLOAT_EQ(def->burn_color[3], 0.6f) << "missing keeps its default";
    EXPECT_EQ(def->fire_shader, id("x:shaders/blaze"));

    // The fire phase's colour and shader take precedence.
    def = parse(R"({"fire": {"shader": "x:shaders/blaze", "burn_color": [0.5, 0.5, 0.5, 0.2]},
        "states": {"fire": {"color": "#00f", "shader": "x:shaders/blue"}}})");
    // "#00f" replaces red, green and blue with 0, 0 and 1. A 12-bit colour has no alpha, so that
    // still comes from burn_color.
    EXPECT_FLOAT_EQ(def->burn_color[0], 0.0f);
    EXPECT_FLOAT_EQ(def->burn_color[1], 0.0f);
    EXPECT_FLOAT_EQ(def->burn_color[2], 1.0f);
    EXPECT_FLOAT_EQ(def->burn_color[3], 0.2f) << "alpha unchanged";
    EXPECT_EQ(def->fire_shader, id("x:shaders/blue"));

    // The fire phase sets the burn colour even without a "fire" key, but it does not turn has_fire
    // on.
    def = parse(R"({"states": {"fire": {"color": "#00f"}}})");
    EXPECT_EQ(def->has_fire, 0);
    EXPECT_FLOAT_EQ(def->burn_color[2], 1.0f);
    EXPECT_FLOAT_EQ(def->burn_color[3], 0.6f);
}

// Placement is a mode string or an object. An object without a usable mode string means face
// placement, while an unknown name means none and logs a warning. A value of any other type means
// none and logs nothing.
TEST_F(BlockParseTest, Placement) {
    struct Case {
        const char *placement;
        uint8_t mode;
        const char *wall;
        const char *ceiling;
        const char *warning;
    };
    const Case cases[] = {
        {R"({"wall": "x:torch_wall"})", BLOCK_PLACEMENT_FACE, "x:torch_wall", nullptr, nullptr},
        {R"({"mode": "yaw", "ceiling": "x:lamp_hanging"})", BLOCK_PLACEMENT_YAW, nullptr, "x:lamp_hanging", nullptr},
        {R"({"mode": "none"})", BLOCK_PLACEMENT_NONE, nullptr, nullptr, nullptr},
        {R"({"mode": 4})", BLOCK_PLACEMENT_FACE, nullptr, nullptr, nullptr},
        {R"("yaw")", BLOCK_PLACEMENT_YAW, nullptr, nullptr, nullptr},
        {R"("face")", BLOCK_PLACEMENT_FACE, nullptr, nullptr, nullptr},
        {R"("sideways")", BLOCK_PLACEMENT_NONE, nullptr, nullptr, "Block 't:block': unknown placement mode 'sideways'"},
        {R"({"mode": "up", "wall": "x:w"})", BLOCK_PLACEMENT_NONE, "x:w", nullptr,
         "Block 't:block': unknown placement mode 'up'"},
        {"3", BLOCK_PLACEMENT_NONE, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        std::string log;
        block_def_t *def = parse_logged(std::string(R"({"placement": )") + c.placement + "}", &log);
        EXPECT_EQ(def->placement_mode, c.mode) << c.placement;
        // id() is called only when the case names a variant; otherwise the field has to be null.
        EXPECT_EQ(def->wall_variant, c.wall ? id(c.wall) : nullptr) << c.placement;
        EXPECT_EQ(def->ceiling_variant, c.ceiling ? id(c.ceiling) : nullptr) << c.placement;
        if (c.warning) {
            EXPECT_NE(log.find(std::string("[W][Blocks] ") + c.warning), std::string::npos) << log;
        } else {
            // Cases without an expected message must log no warning at all, which covers wrong
            // types that fall back silently.
            EXPECT_EQ(log.find("[W]"), std::string::npos) << log;
        }
    }
}

TEST_F(BlockParseTest, BlockEntity) {
    // The short form names only the type, so there is no config to keep.
    block_def_t *def = parse(R"({"block_entity": "x:chest"})");
    EXPECT_EQ(def->block_entity_type, id("x:chest"));
    EXPECT_EQ(def->block_entity_config, nullptr);

    def = parse(R"({"block_entity": {"type": "x:furnace", "slots": [1, 2], "fuel": {"coal": 8}}})");
    EXPECT_EQ(def->block_entity_type, id("x:furnace"));
    ASSERT_NE(def->block_entity_config, nullptr);
    // The config is the whole object written back as compact JSON, with "type" included and the
    // keys in document order. It is compared by content, not by address like the ids.
    EXPECT_STREQ(def->block_entity_config, R"({"type":"x:furnace","slots":[1,2],"fuel":{"coal":8}})");

    // A missing, an empty and a wrong-typed "type" are treated alike: the block gets neither type
    // nor config, and the definition itself is still returned.
    for (const char *object : {R"({"slots": 3})", R"({"type": ""})", R"({"type": 5})"}) {
        std::string log;
        def = parse_logged(std::string(R"({"block_entity": )") + object + "}", &log);
        EXPECT_EQ(def->block_entity_type, nullptr) << object;
        EXPECT_EQ(def->block_entity_config, nullptr) << object;
        EXPECT_NE(log.find(R"([W][Blocks] Block 't:block': "block_entity" object without a "type")"), std::string::npos)
            << log;
    }
}

TEST_F(BlockParseTest, SoundsInTheirOrder) {
    // The keys are deliberately out of order, so the slot must follow from the key's name and not
    // from its position.
    block_def_t *def = parse(R"({"sounds": {"exit": "x:out", "place": ["x:p1", "x:p2"], "walk": "x:step",
        "jump": 4, "land": "x:thud", "submerged": "x:glug", "enter": "x:in"}})");
    // Listed in slot order: place, walk, jump, land, submerged, enter, exit. Jump is null because
    // the document gives it a number, which leaves that slot empty.
    const char *expected[BLOCK_SOUND_COUNT] = {"x:p1", "x:step", nullptr, "x:thud", "x:glug", "x:in", "x:out"};
    for (uint32_t i = 0; i < BLOCK_SOUND_COUNT; ++i) {
        if (!expected[i]) {
            EXPECT_EQ(def->sounds[i].count, 0) << i;
            continue;
        }
        ASSERT_GE(def->sounds[i].count, 1) << i;
        EXPECT_EQ(def->sounds[i].ids[0], id(expected[i])) << i;
    }
    EXPECT_EQ(def->sounds[BLOCK_SOUND_PLACE].count, 2);
}

TEST_F(BlockParseTest, DestroyIgnoresNullAndFreesWhatTheRecordOwns) {
    _block_def_destroy(nullptr);
    // Everything owned at once; ASan reports a leak or a double free if destroy misses or repeats one.
    json_document_t doc = json_document_make();
    // Mixes single strings and arrays, so lists built from either form are released as well.
    doc.Parse(R"({"shape": ["x:a"], "tags": ["x:b"], "generation": {"in_climate": "x:c"},
        "states": {"solid": {"sound": "x:s"}, "fire": {"sound": ["x:f"]}}, "sounds": {"walk": "x:w"},
        "block_entity": {"type": "x:e"}})");
    // Calls _block_def_parse directly, because parse() would put the definition in defs_ and
    // TearDown would destroy it a second time.
    block_def_t *def = _block_def_parse("t:owned", &doc);
    ASSERT_NE(def, nullptr);
    // Makes sure the config really was allocated, so that the destroy below has it to free.
    EXPECT_NE(def->block_entity_config, nullptr);
    _block_def_destroy(def);
}

} // namespace
