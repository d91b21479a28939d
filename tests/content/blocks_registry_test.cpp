// The block registry: "base:void" at index 0, ids from file names, stable indices, duplicates, templates
// and the inheritance of their variants, rescans that keep or drop definitions, and lock-free readers
// while rescans replace definitions and template lists.
#include "blocks_test_support.h"

#include "engine/reclaim.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using BlockRegistryTest = BlocksFixture;

// An id that is not registered resolves to index 0, the same place as "base:void". An answer of 0
// therefore never tells "void" from "not found", and the tests below compare def->id before they
// trust a definition they looked up by name.
TEST_F(BlockRegistryTest, VoidHoldsIndexZeroAndUnknownIdsResolveToIt) {
    start();
    registry_t *registry = blocks_registry_get();
    ASSERT_NE(registry, nullptr);
    EXPECT_STREQ(registry_type_name(registry), "block");
    EXPECT_EQ(registries_instance_get()->get("block"), registry);

    const block_def_t *void_def = blocks_def_by_id(0);
    ASSERT_NE(void_def, nullptr);
    EXPECT_EQ(void_def->id, id("base:void"));
    EXPECT_EQ(blocks_id_get("base:void"), 0);
    EXPECT_EQ(blocks_id_get("x:nope"), 0);
    EXPECT_EQ(blocks_id_get(nullptr), 0);
    EXPECT_EQ(blocks_def_get("x:nope"), void_def);
    EXPECT_EQ(blocks_def_get("base:void"), void_def);
    // 0x10000 has its low 16 bits clear, so it reads as index 0. An index past 16 bits wraps round
    // to another block and is not refused.
    EXPECT_EQ(blocks_def_by_id(0x10000), void_def) << "only the low 16 bits are used";

    EXPECT_EQ(void_def->kind, BLOCK_KIND_VOID);
    // The built-in definition has no file behind it, so its asset key is null.
    // AVoidAssetReplacesTheBuiltInAndStaysAtIndexZero covers the case where a file supplies one.
    EXPECT_EQ(void_def->asset_key, nullptr);
    EXPECT_EQ(void_def->solid, 0);
    EXPECT_EQ(void_def->item, 0);
    EXPECT_EQ(void_def->tint_index, 0);
    EXPECT_EQ(void_def->has_properties, 1);
    EXPECT_FLOAT_EQ(void_def->pollution_multiplier, 1.0f);
    for (float t : void_def->transparency) {
        EXPECT_EQ(t, 0.0f);
    }
    EXPECT_EQ(void_def->has_fire, 0);
    // The fire values are filled with defaults even though has_fire is 0, so reading them says
    // nothing about whether the block burns.
    EXPECT_FLOAT_EQ(void_def->burn_temperature, 700.0f);
    EXPECT_FLOAT_EQ(void_def->burn_time, 30.0f);
    EXPECT_FLOAT_EQ(void_def->burn_color[1], 0.45f);
    EXPECT_EQ(void_def->fire_shader, id("base:shaders/fire"));
    EXPECT_EQ(void_def->visuals[BLOCK_PHASE_LIQUID].shader, id("base:shaders/liquid"));
    EXPECT_EQ(void_def->visuals[BLOCK_PHASE_GAS].submerged_shader, id("base:shaders/submerged_gas"));
    // 7 is no real phase. It is answered like phase 0, and void is not solid there either.
    for (uint32_t phase : {0u, 1u, 2u, 7u}) {
        EXPECT_FALSE(blocks_def_state_solid(void_def, phase)) << phase;
    }

    EXPECT_EQ(blocks_asset_key_get("base:void"), nullptr);
    EXPECT_EQ(blocks_asset_key_get("x:nope"), nullptr);
    uint16_t out[4];
    // A result of 0 here is a count of indices written, not an index. Void gives an empty list,
    // although a plain block expands to itself.
    EXPECT_EQ(blocks_id_expand("base:void", out, 4), 0u) << "index 0 is never expanded to";
    EXPECT_EQ(blocks_id_expand("x:nope", out, 4), 0u);
    EXPECT_FALSE(blocks_template_is("x:nope"));
    EXPECT_EQ(blocks_variant_get("x:nope", "x:other"), 0);
}

// Phases 0, 1 and 2 are solid, liquid and gas. A number beyond them falls back to solid in the
// default shader, the visual and the solidity lookup alike.
TEST_F(BlockRegistryTest, PhaseLookups) {
    EXPECT_EQ(blocks_phase_shader_default(0), id("base:shaders/solid"));
    EXPECT_EQ(blocks_phase_shader_default(1), id("base:shaders/liquid"));
    EXPECT_EQ(blocks_phase_shader_default(2), id("base:shaders/gas"));
    EXPECT_EQ(blocks_phase_shader_default(3), id("base:shaders/solid"));
    // The two lookups treat a null definition differently: there is no visual to return, but the
    // answer to "is it solid" is yes, for any caller that has no definition at hand.
    EXPECT_EQ(blocks_def_state_visual(nullptr, 0), nullptr);
    EXPECT_TRUE(blocks_def_state_solid(nullptr, 1));

    write("x/blocks/glass.json", R"({"states": {"liquid": {"solid": false}, "gas": {"solid": true}}})");
    write("x/blocks/mist.json", R"({"solid": false, "states": {"gas": {"solid": true}}})");
    start();
    const block_def_t *glass = blocks_def_get("x:glass");
    ASSERT_EQ(glass->id, id("x:glass"));
    // Comparing addresses shows that the lookup returns a pointer into the definition itself, so
    // the result lives only as long as that definition does.
    EXPECT_EQ(blocks_def_state_visual(glass, 1), &glass->visuals[BLOCK_PHASE_LIQUID]);
    EXPECT_EQ(blocks_def_state_visual(glass, 2), &glass->visuals[BLOCK_PHASE_GAS]);
    EXPECT_EQ(blocks_def_state_visual(glass, 3), &glass->visuals[BLOCK_PHASE_SOLID]);
    struct Case {
        const char *block;
        uint32_t phase;
        bool solid;
    };
    const Case cases[] = {
        {"x:glass", 0, true},  // not given: the block's "solid"
        {"x:glass", 1, false}, // 0 answers false although the block is solid
        {"x:glass", 2, true},  {"x:glass", 9, true}, {"x:mist", 0, false},
        {"x:mist", 1, false},  {"x:mist", 2, true}, // 1 answers true although the block is not solid
    };
    // Each phase has three settings: absent, false and true. x:glass in phase 1 is false by its
    // own entry, in phase 0 it takes the block's default of true, and phase 9 is read as solid and
    // so gives true as well. x:mist in phase 1 has no entry and takes the block's false.
    for (const Case &c : cases) {
        EXPECT_EQ(blocks_def_state_solid(blocks_def_get(c.block), c.phase), c.solid) << c.block << " " << c.phase;
    }
}

TEST_F(BlockRegistryTest, PackRegistersBlocksAndTheVariantsOfItsTemplates) {
    // The text returned by start() holds what was logged while the pack loaded. The warning counts
    // further down rely on it, so it has to be kept from this first scan.
    const std::string log = start({blocks_test_pack()});

    // Plain blocks: the id is the namespace and the file name; folders under "blocks/" do not count.
    for (const auto &[block, key] : std::map<std::string, std::string>{
             {"x:stone", "x:blocks/stone"}, {"x:oak", "x:blocks/woods/oak"}, {"x:birch", "x:blocks/woods/birch"}}) {
        const block_def_t *def = blocks_def_get(block.c_str());
        ASSERT_EQ(def->id, id(block.c_str()));
        EXPECT_EQ(def->asset_key, id(key.c_str()));
        EXPECT_EQ(blocks_asset_key_get(block.c_str()), id(key.c_str()));
        EXPECT_EQ(def->template_id, nullptr);
        // The index equals the hash start only while no other id has taken that place. A new block
        // in the pack whose start collides with one of these could break this check without any
        // fault in the registry.
        EXPECT_EQ(blocks_id_get(block.c_str()), blocks_test_index_start(block)) << block;
    }
    EXPECT_EQ(blocks_id_get("x:woods/oak"), 0);

    // Templates are never registered themselves.
    for (const char *tmpl : {"x:beams", "x:carvings", "x:hollow", "x:planks", "x:trims"}) {
        EXPECT_TRUE(blocks_template_is(tmpl)) << tmpl;
        EXPECT_EQ(blocks_id_get(tmpl), 0) << tmpl;
        // tmpl + 2 skips the "x:" prefix, so "x:beams" becomes "x:blocks/beams". A template has
        // index 0 like an unknown id, yet its asset key can still be found.
        EXPECT_EQ(blocks_asset_key_get(tmpl), id((std::string("x:blocks/") + (tmpl + 2)).c_str()));
    }
    EXPECT_FALSE(blocks_template_is("x:stone"));

    // Variants: every member of the tag that is a block, including a variant an earlier template made.
    const char *variants[] = {"x:beams/x.oak",    "x:beams/x.birch", "x:carvings/x.stone",    "x:planks/x.oak",
                              "x:planks/x.birch", "x:trims/x.stone", "x:trims/x.planks/x.oak"};
    for (const char *variant : variants) {
        // A variant id is the template id, a slash, and the material id with its colon turned into
        // a dot: "x:planks" over "x:oak" gives "x:planks/x.oak". Applied twice, this gives
        // "x:trims/x.planks/x.oak".
        uint16_t index = blocks_id_get(variant);
        ASSERT_NE(index, 0) << variant;
        const block_def_t *def = blocks_def_by_id(index);
        EXPECT_EQ(def->id, id(variant));
        EXPECT_EQ(def->materials_tag, nullptr) << "a variant is no template";
        EXPECT_EQ(blocks_asset_key_get(variant), def->asset_key);
    }
    // One void, three plain blocks and seven variants make 11. The five templates add nothing to
    // the count.
    EXPECT_EQ(registry_count(blocks_registry_get()), 1u + 3u + 7u);

    const block_def_t *oak_planks = blocks_def_get("x:planks/x.oak");
    EXPECT_EQ(oak_planks->template_id, id("x:planks"));
    EXPECT_EQ(oak_planks->material, id("x:oak"));
    EXPECT_EQ(oak_planks->asset_key, id("x:blocks/planks"));
    EXPECT_EQ(blocks_variant_get("x:planks", "x:oak"), blocks_id_get("x:planks/x.oak"));
    EXPECT_EQ(blocks_variant_get("x:planks", "x:stone"), 0);
    EXPECT_EQ(blocks_variant_get(nullptr, "x:oak"), 0);

    uint16_t out[8];
    // The return value is the number of indices written, and they come in ascending order. That
    // order is not the order of the tag, since indices come from hashes, which is why the expected
    // list is sorted before comparing.
    ASSERT_EQ(blocks_id_expand("x:planks", out, 8), 2u);
    EXPECT_LT(out[0], out[1]);
    std::vector<uint16_t> expected = {blocks_id_get("x:planks/x.oak"), blocks_id_get("x:planks/x.birch")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<uint16_t>(out, out + 2), expected);
    // With too little room the list is cut, not refused: the lowest index is written and the count
    // is 1. A caller can't tell from a full buffer whether more variants exist.
    EXPECT_EQ(blocks_id_expand("x:planks", out, 1), 1u);
    EXPECT_EQ(out[0], expected[0]);
    EXPECT_EQ(blocks_id_expand("x:planks", out, 0), 0u);
    // A block that is no template expands to its own index, so callers can pass either kind of id.
    ASSERT_EQ(blocks_id_expand("x:stone", out, 8), 1u);
    EXPECT_EQ(out[0], blocks_id_get("x:stone"));
    EXPECT_EQ(blocks_id_expand("x:hollow", out, 8), 0u);

    // What could not expand is reported, once per member; a variant of a later template is not yet there.
    const char *warnings[] = {
        "[W][Blocks] Block template 'x:carvings': unknown material block 'x:planks/x.birch'",
        "[W][Blocks] Block template 'x:hollow' expands over '#x:nothing', which has no members",
        "[W][Blocks] Block template 'x:trims': unknown material block 'x:ghost'",
        "[W][Blocks] Block template 'x:trims': unknown material block 'x:beams'",
    };
    for (const char *warning : warnings) {
        EXPECT_EQ(test_count_of(log, warning), 1u) << warning << "\n" << log;
    }
    // The four texts above are each found once and the total is four, so no other block warning
    // was logged.
    EXPECT_EQ(test_count_of(log, "[W][Blocks]"), 4u) << log;
    // x:carvings is expanded before x:planks, so the plank variant it names does not exist at that
    // moment. x:trims comes after x:planks, and its variant over "x:planks/x.oak" is made.
    EXPECT_EQ(blocks_id_get("x:carvings/x.planks/x.birch"), 0);

    // A reload reports the same and changes no index: the rescan order decides materials, not what the
    // previous rescan left registered.
    std::map<std::string, uint16_t> before;
    for (const char *variant : variants) {
        before[variant] = blocks_id_get(variant);
    }
    // During this scan the registry still holds the plank variants of the first one. If materials
    // were looked up there, x:carvings would now find "x:planks/x.birch", the warning would vanish
    // and a twelfth entry would appear.
    const std::string again = reload();
    for (const char *warning : warnings) {
        EXPECT_EQ(test_count_of(again, warning), 1u) << warning << "\n" << again;
    }
    EXPECT_EQ(blocks_id_get("x:carvings/x.planks/x.birch"), 0);
    for (const auto &[variant, index] : before) {
        EXPECT_EQ(blocks_id_get(variant.c_str()), index) << variant;
    }
    EXPECT_EQ(registry_count(blocks_registry_get()), 11u);
}

// The expected numbers are those of the material in the test pack, unless the template gives its
// own. The three templates differ in what they leave out: x:planks nearly everything, x:beams part
// of it, and x:trims has "properties" of the wrong type.
TEST_F(BlockRegistryTest, VariantsInheritWhatTheTemplateLeavesOut) {
    start({blocks_test_pack()});
    const block_def_t *oak = blocks_def_get("x:oak");

    // x:planks has no texture, tints, fire or properties: all of them come from the material.
    const block_def_t *planks = blocks_def_get("x:planks/x.oak");
    ASSERT_EQ(planks->id, id("x:planks/x.oak"));
    EXPECT_EQ(planks->texture, id("x:textures/oak"));
    // The texture of the block and the texture of its solid phase are inherited separately, so the
    // side texture of the material survives when the template names no texture.
    EXPECT_EQ(planks->visuals[BLOCK_PHASE_SOLID].texture, id("x:textures/oak_side"));
    ASSERT_EQ(planks->tint_count, 1);
    EXPECT_EQ(planks->tints[0], 0xA08050u);
    EXPECT_EQ(planks->tint_index, 0);
    EXPECT_EQ(planks->has_fire, 1);
    EXPECT_FLOAT_EQ(planks->ignite_temperature, 560.0f);
    EXPECT_FLOAT_EQ(planks->burn_time, 10.0f);
    EXPECT_EQ(planks->fire_shader, oak->fire_shader);
    EXPECT_FLOAT_EQ(planks->density, 700.0f);
    EXPECT_FLOAT_EQ(planks->density_solid, 700.0f);
    EXPECT_FLOAT_EQ(planks->density_gas, 1.0f);
    EXPECT_FLOAT_EQ(planks->heat_capacity, 1.7f);
    EXPECT_FLOAT_EQ(planks->melting_point, 600.0f);
    EXPECT_FLOAT_EQ(planks->boiling_point, 900.0f);
    EXPECT_FLOAT_EQ(planks->hardness, 2.0f);
    EXPECT_EQ(planks->luminosity_color, 0x1321);
    EXPECT_EQ(planks->support_reach, 3);
    EXPECT_FLOAT_EQ(planks->transparency[0], 0.2f);
    EXPECT_FLOAT_EQ(planks->transparency[1], 0.4f);
    EXPECT_FLOAT_EQ(planks->transparency[2], 0.6f);
    EXPECT_EQ(planks->has_properties, 1) << "the material's, since the template has none";
    // ... but fertility, the pollution multiplier, names and tags are the template's own.
    EXPECT_EQ(planks->fertility, 0.0f);
    EXPECT_FLOAT_EQ(planks->pollution_multiplier, 1.0f);
    EXPECT_EQ(planks->name_format, id("x.planks.format"));
    ASSERT_EQ(planks->tag_count, 1);
    EXPECT_EQ(planks->tags[0], id("x:boards"));

    // x:beams gives its own texture, an empty tint list, a fire block and only "hardness".
    const block_def_t *beams = blocks_def_get("x:beams/x.oak");
    ASSERT_EQ(beams->id, id("x:beams/x.oak"));
    EXPECT_EQ(beams->texture, id("x:textures/beam"));
    // A texture given by the template also replaces the solid phase's one. Otherwise the beam
    // would still show "x:textures/oak_side" from its material.
    EXPECT_EQ(beams->visuals[BLOCK_PHASE_SOLID].texture, id("x:textures/beam"));
    EXPECT_EQ(beams->tint_count, 0) << "\"tints\" is present, even though empty";
    EXPECT_EQ(beams->tint_index, 0) << "\"tint_index\" is not present";
    EXPECT_EQ(beams->has_fire, 1);
    // Fire is taken as a whole block and is not merged field by field: since x:beams has its own,
    // oak's ignite temperature of 560 does not come through and the value is 0.
    EXPECT_EQ(beams->ignite_temperature, 0.0f);
    EXPECT_FLOAT_EQ(beams->burn_time, 1.0f);
    // Properties, unlike fire, are merged one by one. Hardness 9 is the template's, while density
    // 700 and the values after it are still oak's.
    EXPECT_FLOAT_EQ(beams->hardness, 9.0f);
    EXPECT_FLOAT_EQ(beams->density, 700.0f);
    EXPECT_FLOAT_EQ(beams->heat_capacity, 1.7f);
    EXPECT_FLOAT_EQ(beams->melting_point, 600.0f);
    EXPECT_FLOAT_EQ(beams->transparency[2], 0.6f);
    EXPECT_EQ(beams->support_reach, 3);
    EXPECT_EQ(beams->fertility, 0.0f);
    EXPECT_FLOAT_EQ(beams->pollution_multiplier, 1.0f);
    // The same template over another material keeps hardness 9 but takes birch's density of 650,
    // so a variant's values must not leak into the next one.
    const block_def_t *birch_beams = blocks_def_get("x:beams/x.birch");
    EXPECT_FLOAT_EQ(birch_beams->hardness, 9.0f);
    EXPECT_FLOAT_EQ(birch_beams->density, 650.0f);
    EXPECT_FLOAT_EQ(birch_beams->melting_point, 550.0f);

    // "properties" that is not an object counts as absent.
    const block_def_t *trims = blocks_def_get("x:trims/x.stone");
    ASSERT_EQ(trims->id, id("x:trims/x.stone"));
    EXPECT_FLOAT_EQ(trims->density, 2600.0f);
    EXPECT_FLOAT_EQ(trims->hardness, 6.0f);
    EXPECT_EQ(trims->has_properties, 1);
    // A variant can be the material of a later template; the new variant names the first template's file.
    const block_def_t *trimmed_planks = blocks_def_get("x:trims/x.planks/x.oak");
    EXPECT_EQ(trimmed_planks->material, id("x:planks/x.oak"));
    EXPECT_EQ(trimmed_planks->asset_key, id("x:blocks/trims"));
    // The heat capacity passes through two steps, from x:oak to "x:planks/x.oak" and from there to
    // this variant. A material must be fully resolved before a later template uses it.
    EXPECT_FLOAT_EQ(trimmed_planks->heat_capacity, 1.7f);
}

TEST_F(BlockRegistryTest, TwoFilesOfOneIdWarnOnceAndTheLaterWins) {
    write("x/blocks/a/stone.json", R"({"properties": {"hardness": 1}})");
    write("x/blocks/b/stone.json", R"({"properties": {"hardness": 2}})");
    const char *warning = "[W][Blocks] Block 'x:stone' is defined by both 'x:blocks/a/stone' and 'x:blocks/b/stone' "
                          "(folders do not namespace)";
    std::string log = start();
    // Both files give the id "x:stone" because the folder is not part of it. Files are taken in
    // name order, so "a/stone" is read first and "b/stone" replaces it.
    EXPECT_EQ(test_count_of(log, warning), 1u) << log;
    const block_def_t *stone = blocks_def_get("x:stone");
    EXPECT_EQ(stone->asset_key, id("x:blocks/b/stone"));
    EXPECT_FLOAT_EQ(stone->hardness, 2.0f);

    log = reload();
    // Counting "[W]" as well as the full text shows that the duplicate is reported again by each
    // rescan, and that replacing last scan's definition is not itself taken for a duplicate.
    EXPECT_EQ(test_count_of(log, "[W]"), 1u) << log;
    EXPECT_EQ(test_count_of(log, warning), 1u) << log;
    EXPECT_EQ(blocks_def_get("x:stone")->asset_key, id("x:blocks/b/stone"));

    // A file that moves to another folder is no duplicate.
    remove("x/blocks/b/stone.json");
    log = reload();
    // The registered definition still came from folder b when this rescan read folder a. Only two
    // files seen within one scan count as a duplicate.
    EXPECT_EQ(test_count_of(log, "[W]"), 0u) << log;
    EXPECT_EQ(blocks_def_get("x:stone")->asset_key, id("x:blocks/a/stone"));
}

TEST_F(BlockRegistryTest, IndicesFollowTheHashRuleAcrossReloadsRunsAndLoadOrders) {
    // Ids that share no start, split over two folders so that the load order changes the registration order.
    TempDir other;
    std::vector<std::string> ids;
    std::map<uint32_t, std::string> starts;
    for (int k = 0; ids.size() < 40; ++k) {
        std::string name = "b" + std::to_string(k);
        // emplace fails when an earlier name already has this start, and such a name is skipped.
        // With 40 distinct starts no id has to move to a next place, so the expected index does
        // not depend on the registration order.
        if (!starts.emplace(blocks_test_index_start("x:" + name), name).second) {
            continue;
        }
        ids.push_back("x:" + name);
        // The size is read after the push, so the first name goes to folder() and the second to
        // the other folder, which leaves 20 in each.
        std::string path = (ids.size() % 2 ? folder() : other.path()) + "/x/blocks/" + name + ".json";
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(test_write_text(path, "{}"));
    }
    auto indices = [&ids] {
        std::map<std::string, uint16_t> out;
        for (const std::string &block : ids) {
            out[block] = blocks_id_get(block.c_str());
        }
        return out;
    };
    auto expect_rule = [&ids](const std::map<std::string, uint16_t> &seen) {
        for (const std::string &block : ids) {
            EXPECT_EQ(seen.at(block), blocks_test_index_start(block)) << block;
        }
    };

    start({folder(), other.path()});
    const auto first = indices();
    expect_rule(first);
    reload();
    EXPECT_EQ(indices(), first);

    // Another run that loads the folders the other way round.
    registries_shutdown(nullptr);
    ASSERT_TRUE(assets_folder_unload(folder().c_str()));
    ASSERT_TRUE(assets_folder_unload(other.path().c_str()));
    start({other.path(), folder()});
    EXPECT_EQ(indices(), first);
}

TEST_F(BlockRegistryTest, AnIdKeepsItsIndexWhenItsFileGoesAndComesBack) {
    // Two ids with the same start: the first registered takes it, the second the next place.
    std::map<uint32_t, std::string> starts;
    std::string a, b;
    // A start is a 16-bit index, so some name must repeat one and the loop ends. With evenly
    // spread hashes a few hundred names are usually enough.
    for (int k = 0; b.empty(); ++k) {
        std::string block = "x:c" + std::to_string(k);
        auto [found, inserted] = starts.emplace(blocks_test_index_start(block), block);
        if (!inserted) {
            // When emplace fails, it returns the entry already there, so a is the earlier name
            // with this start and b the one that collides.
            a = found->second;
            b = block;
        }
    }
    // The store walks names in byte order; name the files so that a comes first.
    write("x/blocks/1/" + a.substr(2) + ".json", "{}");
    write("x/blocks/2/" + b.substr(2) + ".json", "{}");
    start();
    const uint16_t index_a = blocks_id_get(a.c_str());
    const uint16_t index_b = blocks_id_get(b.c_str());
    EXPECT_EQ(index_a, blocks_test_index_start(a));
    // The next place is one up, wrapping from 65534 to 1: index 100 gives 101, and 65534 % 65534 +
    // 1 gives 1. Index 0 stays reserved for void and is never reached by probing.
    EXPECT_EQ(index_b, index_a % 65534 + 1);

    remove("x/blocks/1/" + a.substr(2) + ".json");
    const std::string log = reload();
    EXPECT_EQ(blocks_id_get(a.c_str()), 0) << "dropped";
    // An empty index gives null, whereas a lookup by an unknown name gives void. Code that kept an
    // index across a rescan has to check for null.
    EXPECT_EQ(blocks_def_by_id(index_a), nullptr);
    EXPECT_NE(log.find("Dropped '" + a + "' from registry type 'block' (asset gone)"), std::string::npos) << log;
    // b stays where it is although its hash start has just become free. Moving it there would
    // change the meaning of indices already handed out, and a could not get its place back.
    EXPECT_EQ(blocks_id_get(b.c_str()), index_b);

    write("x/blocks/1/" + a.substr(2) + ".json", "{}");
    reload();
    EXPECT_EQ(blocks_id_get(a.c_str()), index_a);
    EXPECT_EQ(blocks_id_get(b.c_str()), index_b);
}

TEST_F(BlockRegistryTest, UnreadableFilesKeepTheirPreviousDefinitions) {
    write("x/blocks/stone.json", R"({"properties": {"hardness": 3}})");
    write("x/blocks/oak.json", "{}");
    write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}, "properties": {"hardness": 1}})");
    write("x/tags/blocks/woods.json", R"({"values": ["x:oak", "x:stone"]})");
    start();
    // The pointers are kept so that later checks can tell an untouched definition from a new one
    // with equal contents.
    const block_def_t *stone = blocks_def_get("x:stone");
    const uint16_t stone_index = blocks_id_get("x:stone");
    const block_def_t *oak_planks = blocks_def_get("x:planks/x.oak");
    ASSERT_EQ(oak_planks->id, id("x:planks/x.oak"));

    // Roots that are not objects: the files are still assets, but no definition can be read from them.
    write("x/blocks/stone.json", "[1, 2]");
    write("x/blocks/planks.json", R"("planks")");
    std::string log = reload();
    EXPECT_NE(log.find("[W][Blocks] Failed to parse block definition 'x:blocks/stone'"), std::string::npos) << log;
    EXPECT_NE(log.find("[W][Blocks] Failed to parse block definition 'x:blocks/planks'"), std::string::npos) << log;
    // The file is still listed as an asset, so the id counts as present and is not swept. A file
    // that can't be read is treated differently from one that is gone.
    EXPECT_EQ(blocks_id_get("x:stone"), stone_index);
    EXPECT_EQ(blocks_def_get("x:stone"), stone) << "the previous definition stays";
    EXPECT_FLOAT_EQ(blocks_def_get("x:stone")->hardness, 3.0f);
    // The template's variants stay as they were, and it is still known as a template.
    EXPECT_EQ(blocks_def_get("x:planks/x.oak"), oak_planks);
    EXPECT_NE(blocks_id_get("x:planks/x.stone"), 0);
    // The new content no longer says that this is a template. Both the template list and its
    // variants have to be carried over from the scan before.
    EXPECT_TRUE(blocks_template_is("x:planks"));
    EXPECT_EQ(blocks_asset_key_get("x:planks"), id("x:blocks/planks"));
    EXPECT_EQ(log.find("Dropped"), std::string::npos) << log;

    // Still unreadable on the next reload: still kept.
    log = reload();
    EXPECT_EQ(blocks_def_get("x:planks/x.oak"), oak_planks);
    EXPECT_EQ(blocks_def_get("x:stone"), stone);

    // Readable again: replaced.
    write("x/blocks/stone.json", R"({"properties": {"hardness": 4}})");
    write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}, "properties": {"hardness": 5}})");
    // This rescan replaces the definitions, so the pointers taken earlier must not be read any
    // more. The checks below fetch them again by name.
    reload();
    EXPECT_FLOAT_EQ(blocks_def_get("x:stone")->hardness, 4.0f);
    EXPECT_FLOAT_EQ(blocks_def_get("x:planks/x.oak")->hardness, 5.0f);
    EXPECT_EQ(blocks_id_get("x:stone"), stone_index);
}

TEST_F(BlockRegistryTest, RemovingAMaterialDropsItsVariantUntilItComesBack) {
    write("x/blocks/oak.json", "{}");
    write("x/blocks/birch.json", "{}");
    write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}})");
    write("x/tags/blocks/woods.json", R"({"values": ["x:oak", "x:birch"]})");
    start();
    const uint16_t oak_planks = blocks_id_get("x:planks/x.oak");
    const uint16_t birch_planks = blocks_id_get("x:planks/x.birch");
    ASSERT_NE(oak_planks, 0);

    // The tag still lists "x:oak" after the file is gone, so the template meets a member with no
    // block behind it. It warns and goes on with the remaining materials.
    remove("x/blocks/oak.json");
    std::string log = reload();
    EXPECT_EQ(blocks_id_get("x:oak"), 0);
    EXPECT_EQ(blocks_id_get("x:planks/x.oak"), 0) << "dropped by this rescan, not the next";
    EXPECT_EQ(blocks_id_get("x:planks/x.birch"), birch_planks);
    EXPECT_NE(log.find("[W][Blocks] Block template 'x:planks': unknown material block 'x:oak'"), std::string::npos)
        << log;
    uint16_t out[4];
    // The template's list shrinks in the same rescan: one index is left, that of the birch
    // variant.
    EXPECT_EQ(blocks_id_expand("x:planks", out, 4), 1u);

    write("x/blocks/oak.json", "{}");
    reload();
    EXPECT_EQ(blocks_id_get("x:planks/x.oak"), oak_planks);
    EXPECT_EQ(blocks_id_expand("x:planks", out, 4), 2u);
}

TEST_F(BlockRegistryTest, TemplatesAndVariantsComeAndGoWithTheirFiles) {
    write("x/blocks/oak.json", "{}");
    write("x/tags/blocks/woods.json", R"({"values": ["x:oak"]})");
    start();
    // The tag alone makes no template; the file with "variants" does.
    EXPECT_FALSE(blocks_template_is("x:planks"));

    write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}})");
    reload();
    EXPECT_TRUE(blocks_template_is("x:planks"));
    const uint16_t index = blocks_id_get("x:planks/x.oak");
    EXPECT_NE(index, 0);

    remove("x/blocks/planks.json");
    reload();
    EXPECT_FALSE(blocks_template_is("x:planks"));
    EXPECT_EQ(blocks_id_get("x:planks/x.oak"), 0);
    // A removed template loses its asset key too, in contrast to an unreadable one, which keeps
    // both the key and its variants.
    EXPECT_EQ(blocks_asset_key_get("x:planks"), nullptr);

    write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}})");
    reload();
    EXPECT_EQ(blocks_id_get("x:planks/x.oak"), index);
}

TEST_F(BlockRegistryTest, AVoidAssetReplacesTheBuiltInAndStaysAtIndexZero) {
    write("base/blocks/void.json", R"({"item": false, "properties": {"hardness": 1}})");
    const std::string log = start();
    EXPECT_EQ(log.find("[W][Blocks]"), std::string::npos) << "no duplicate warning for index 0\n" << log;
    const block_def_t *void_def = blocks_def_by_id(0);
    EXPECT_EQ(void_def->asset_key, id("base:blocks/void"));
    EXPECT_FLOAT_EQ(void_def->hardness, 1.0f);
    EXPECT_EQ(blocks_asset_key_get("base:void"), id("base:blocks/void"));

    remove("base/blocks/void.json");
    reload();
    // The definition read from the file stays, and the built-in one does not come back. The
    // pointer comparison is what shows this, because the id lookup below gives 0 for unknown ids
    // as well.
    EXPECT_EQ(blocks_def_by_id(0), void_def) << "the reserved id is never swept";
    EXPECT_EQ(blocks_id_get("base:void"), 0);
}

TEST_F(BlockRegistryTest, OnlyJsonAssetsUnderBlocksAreDefinitions) {
    write("x/blocks.json", "{}");
    write("x/blocks/readme.txt", "not a block");
    write("x/other/blocks/rock.json", "{}");
    write("x/blocks/deep/er/rock.json", "{}");
    start();
    // The two are void and "x:rock". "x/blocks.json" is not inside the folder, the text file is
    // not JSON, and "x/other/blocks" does not start with "blocks/".
    EXPECT_EQ(registry_count(blocks_registry_get()), 2u);
    // Two files are named rock.json, so the asset key is needed to show which one was taken.
    EXPECT_EQ(blocks_def_get("x:rock")->asset_key, id("x:blocks/deep/er/rock"));
    EXPECT_EQ(blocks_id_get("x:readme"), 0);
}

TEST_F(BlockRegistryTest, RescansFinishWithRegistryReady) {
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> ready;
    } seen;
    start();
    // Listening begins after start(), so the event of the first scan is not counted and the one
    // "block" entry expected below belongs to the reload.
    uint64_t listener = events_listen(
        events_type_register("registry:ready"),
        [](const event_t *event, void *user) {
            auto *s = static_cast<Seen *>(user);
            const auto *payload = static_cast<const registry_event_ready_t *>(event->data);
            std::lock_guard<std::mutex> lock(s->mutex);
            s->ready.push_back(payload->type_name);
        },
        &seen);
    write("x/blocks/rock.json", "{}");
    reload();
    // The listener holds a pointer to the local `seen`, so it has to be removed before that object
    // goes out of scope.
    events_unlisten(listener);
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(std::count(seen.ready.begin(), seen.ready.end(), "block"), 1);
    EXPECT_TRUE(blocks_sim_flags_dirty()) << "every rescan marks the flag table";
}

// Readers on other threads use what they picked up while rescans replace definitions and template lists.
TEST_F(BlockRegistryTest, LockFreeReadersDuringRescans) {
    write("x/blocks/oak.json", R"({"texture": "x:oak", "sounds": {"walk": ["x:a", "x:b"]}})");
    write("x/blocks/birch.json", "{}");
    write("x/blocks/planks.json", R"({"variants": {"materials": "#x:woods"}, "tints": ["#101010"]})");
    write("x/tags/blocks/woods.json", R"({"values": ["x:oak", "x:birch"]})");
    write("x/tags/blocks/boards.json", R"({"values": ["x:planks"]})");
    start();
    // The readers look definitions up by these indices for the whole test, which works because an
    // id keeps its index across rescans.
    const uint16_t oak = blocks_id_get("x:oak");
    const uint16_t oak_planks = blocks_id_get("x:planks/x.oak");
    ASSERT_NE(oak_planks, 0);

    std::atomic<bool> done{false};
    std::atomic<uint64_t> faults{0};
    std::atomic<uint64_t> reads{0};
    auto reader = [&] {
        uint16_t out[4];
        while (!done.load()) {
            reclaim_read_scope_t read; // one section per pass: what it picks up is read after the calls below
            const block_def_t *planks = blocks_def_by_id(oak_planks);
            const block_def_t *wood = blocks_def_by_id(oak);
            // Each check adds 0 or 1 to the counter, and the null test comes first so that nothing
            // is read through a null pointer. The texture is oak's, since x:planks has none of its
            // own.
            faults += !planks || planks->id != id("x:planks/x.oak") || planks->tint_count != 1 ||
                      planks->texture != id("x:textures/oak");
            faults += !wood || wood->sounds[BLOCK_SOUND_WALK].count != 2 ||
                      wood->sounds[BLOCK_SOUND_WALK].ids[1] != id("x:b");
            faults += !blocks_template_is("x:planks");
            faults += blocks_asset_key_get("x:planks") != id("x:blocks/planks");
            // Both variants must be visible in every pass. A reader that met a list half built, or
            // cleared before being refilled, would get fewer than 2.
            faults += blocks_id_expand("x:planks", out, 4) != 2;
            // The tag names the template "x:planks" and not the variant, so membership has to
            // reach the variants through their template.
            faults += !blocks_def_has_tag(oak_planks, "x:boards");
            // The definitions are read once more after the other calls. A rescan may have replaced
            // them by now, and they must stay valid until the read scope ends.
            faults += planks && wood && (planks->tint_count != 1 || wood->sounds[BLOCK_SOUND_WALK].ids[0] != id("x:a"));
            reads++;
        }
    };
    // Nothing between here and the joins may leave the test early, such as an ASSERT: destroying a
    // std::thread that is still joinable ends the program.
    std::thread a(reader);
    std::thread b(reader);
    for (int round = 0; round < 30; ++round) {
        // New content each round, so every rescan replaces the definitions the readers hold.
        write("x/blocks/birch.json", R"({"properties": {"hardness": )" + std::to_string(round) + "}}");
        reload();
    }
    // The flag is set only after the last reload, so the readers overlap the whole run of rescans.
    // The counters are final once both joins have returned.
    done = true;
    a.join();
    b.join();
    // Zero faults would mean nothing if no pass had been completed, so at least one read is
    // required first.
    EXPECT_GT(reads.load(), 0u);
    EXPECT_EQ(faults.load(), 0u);
}

} // namespace
