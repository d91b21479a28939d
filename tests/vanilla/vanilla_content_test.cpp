// The game's base content as the server loads it: the plug-in's asset folder through the real asset store,
// locale and registries. Every reference one asset makes to another must resolve, nothing may warn, and
// every block must carry what the physics reads of it.
#include "tests/vanilla/vanilla_fixture.h"

#include "console/assets.h"
#include "console/locale.h"
#include "content/actions.h"
#include "content/block_entities.h"
#include "content/blocks.h"
#include "content/climates.h"
#include "content/items.h"
#include "content/multiblocks.h"
#include "content/names.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "content/tags.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "world/climate.h"
#include "world/dimension.h"
#include "world/physics_params.h"
#include "world/worldgen.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// One boot for the whole suite: the content does not change between the tests, which only read it.
class VanillaContent : public ::testing::Test {
protected:
    // GoogleTest runs this once, before the first test of the suite. The directory has to exist
    // before the boot, which starts on its path. The outcome is only stored here; SetUp turns a
    // failed start into a failure of the single tests.
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        boot_ = new VanillaBoot();
        started_ = boot_->start(dir_->path());
    }
    static void TearDownTestSuite() {
        // The boot was started on the path of the temporary directory, so it is stopped and
        // deleted before the directory object goes.
        boot_->stop();
        delete boot_;
        delete dir_;
    }
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests may take a
    // started boot and its registries for granted. The boot log goes into the failure message.
    void SetUp() override { ASSERT_TRUE(started_) << boot_->log(); }

    // Copies the keys into strings first and only then frees the list. Just the array is released
    // here, not the key strings it points to.
    static std::vector<std::string> keys(const char *folder) {
        uint32_t count = 0;
        const char **list = assets_json_keys_alloc(folder, &count);
        std::vector<std::string> out(list, list + count);
        mem_free(list);
        return out;
    }
    // The result is passed on unchecked. Callers that ask for a name taken from content test it
    // for null, while the tags test dereferences it at once because its keys come straight from
    // keys().
    static const json_value_t *json(const std::string &key) { return assets_json_get(key.c_str()); }
    // Drops the namespace: "base:tags/blocks/rocks" becomes "tags/blocks/rocks". Without a colon,
    // find gives npos, npos + 1 wraps to 0 and the whole id comes back.
    static std::string path_of(const std::string &id) { return id.substr(id.find(':') + 1); }

    // Every registered definition of a registry, in index order.
    template <typename T> static std::vector<const T *> defs(registry_t *registry) {
        std::vector<const T *> out;
        // The callback captures nothing, so it can be passed as a plain function pointer, and the
        // vector travels through the user pointer instead. The cast from the stored definition is
        // unchecked: T must be the type that this registry holds.
        registry_iterate(
            registry,
            [](const registry_entry_t *entry, void *user) {
                // Entries without a definition are left out, so callers can dereference what they
                // get, but a position in the vector need not equal the registry index.
                if (entry->definition) {
                    static_cast<std::vector<const T *> *>(user)->push_back(static_cast<const T *>(entry->definition));
                }
            },
            &out);
        return out;
    }

    // A block name as content writes it: a block id, a template id, or "#" and a block tag with members.
    static bool block_resolves(const std::string &name) {
        if (name.empty()) {
            return false;
        }
        if (name[0] == '#') {
            // Only whether the tag has a member at all matters, so a small buffer is enough.
            const char *members[8];
            return tags_members_get("blocks", name.c_str() + 1, members, 8) > 0;
        }
        // Index 0 means that no such block is registered. A template is not found by that lookup,
        // so its interned name is tried as well.
        return blocks_id_get(name.c_str()) != 0 || blocks_template_is(intern_get(name.c_str()));
    }
    // The item counterpart of block_resolves. It knows nothing of templates, so a caller that
    // allows them, such as the check of action results, has to ask for them separately.
    static bool item_resolves(const std::string &name) {
        if (!name.empty() && name[0] == '#') {
            const char *members[8];
            return tags_members_get("items", name.c_str() + 1, members, 8) > 0;
        }
        return items_id_get(name.c_str()) != 0;
    }
    static bool climate_resolves(const std::string &id) {
        // The default climate sits at index 0, the same value that stands for an unknown id. An
        // index test would reject it, so it is looked up by its definition instead.
        return id == "base:climates/default" ? climates_def_get(id.c_str()) != nullptr
                                             : climates_id_get(id.c_str()) != 0;
    }

    // The season ids of the default dimension.
    using dimension_season_names = std::set<std::string>;
    // If the dimension or its seasons are absent the set is empty, and a climate event that names
    // a season then fails in the climates test.
    static dimension_season_names dimension_seasons() {
        dimension_season_names out;
        const json_value_t *dimension = json("base:world/dimensions/default");
        if (dimension && dimension->HasMember("ambience") && (*dimension)["ambience"].HasMember("seasons")) {
            for (const json_value_t &season : (*dimension)["ambience"]["seasons"].GetArray()) {
                out.insert(season["id"].GetString());
            }
        }
        return out;
    }

    // GoogleTest builds a new fixture object for each test, so what the suite shares has to be
    // static.
    static TempDir *dir_;
    static VanillaBoot *boot_;
    static bool started_;
};

TempDir *VanillaContent::dir_ = nullptr;
VanillaBoot *VanillaContent::boot_ = nullptr;
bool VanillaContent::started_ = false;

// Searches the text of the boot log for the level markers, then for "Failed to" at whatever level
// it was written. The registry counts are needed too, because a folder that was not read at all
// could leave a quiet log.
TEST_F(VanillaContent, LoadsWithoutASingleWarning) {
    const std::string log = boot_->log();
    EXPECT_TRUE(vanilla_lines_with(log, "][W][").empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(log, "][E][").empty()) << log;
    // Everything the folder holds was read and every kind found something to register.
    EXPECT_EQ(vanilla_lines_with(log, "Failed to").size(), 0u);
    for (const char *type : {"block", "shape", "item", "climate", "weather", "action", "multiblock"}) {
        registry_t *registry = boot_->app()->registries->get(type);
        // Fatal, because the next line hands the pointer to registry_count.
        ASSERT_NE(registry, nullptr) << type;
        EXPECT_GT(registry_count(registry), 0u) << type;
    }
}

// Checks each tag from two sides: the loaded tag must have members, and each name written in its
// JSON must resolve. The first alone would pass a tag with one good name and one unknown one.
TEST_F(VanillaContent, TagsListOnlyRegisteredContentAndNeverComeUpEmpty) {
    const std::vector<std::string> tags = keys("tags/");
    ASSERT_FALSE(tags.empty());
    for (const std::string &key : tags) {
        const std::string path = path_of(key); // tags/<kind>/<name>
        // For "tags/blocks/rocks" the kind starts at 5 and the next slash is at 11, so 11 - 5 = 6
        // characters give "blocks".
        const std::string kind = path.substr(5, path.find('/', 5) - 5);
        ASSERT_TRUE(kind == "blocks" || kind == "items") << key;
        // Skips "tags/", the kind and the slash after it: for "blocks" that is 6 + 6 = 12, which
        // leaves "rocks" and the id "base:rocks".
        const std::string tag_id = "base:" + path.substr(6 + kind.size());
        const char *members[64];
        EXPECT_GT(tags_members_get(kind.c_str(), tag_id.c_str(), members, 64), 0u) << key;
        const json_value_t *values = &(*json(key))["values"];
        ASSERT_TRUE(values->IsArray()) << key;
        for (const json_value_t &value : values->GetArray()) {
            ASSERT_TRUE(value.IsString()) << key;
            const std::string name = value.GetString();
            // A value may itself be a tag written with "#", in which case the helper asks for that
            // tag's members.
            EXPECT_TRUE(kind == "blocks" ? block_resolves(name) : item_resolves(name)) << key << ": " << name;
        }
    }
}

TEST_F(VanillaContent, EveryBlockCarriesWhatThePhysicsReads) {
    const std::vector<const block_def_t *> blocks = defs<block_def_t>(blocks_registry_get());
    // Without a lower bound, an empty or nearly empty registry would let the loop below pass with
    // little or nothing checked.
    ASSERT_GT(blocks.size(), 30u);
    for (const block_def_t *b : blocks) {
        // The void kind is left out of all the physical checks below.
        if (b->kind == BLOCK_KIND_VOID) {
            continue;
        }
        SCOPED_TRACE(b->id);
        EXPECT_TRUE(b->has_properties);
        EXPECT_GT(b->density, 0.0f);
        EXPECT_GT(b->heat_capacity, 0.0f);
        EXPECT_GT(b->thermal_conductivity, 0.0f);
        EXPECT_GE(b->emissivity, 0.0f);
        EXPECT_LE(b->emissivity, 1.0f);
        // Either it never changes phase (wood, leaves, made things), or it melts before it boils and both
        // changes take heat.
        if (b->melting_point > 0.0f || b->boiling_point > 0.0f) {
            EXPECT_GT(b->melting_point, 0.0f);
            EXPECT_GT(b->boiling_point, b->melting_point);
            EXPECT_GT(b->latent_heat, 0.0f);
            EXPECT_GT(b->latent_heat_vaporization, 0.0f);
        }
        // What burns has its fire figures, lighting above the ambient temperature and burning hotter.
        if (blocks_def_has_tag(blocks_id_get(b->id), "base:can_burn")) {
            EXPECT_TRUE(b->has_fire);
            EXPECT_GT(b->ignite_temperature, 400.0f);
            EXPECT_GT(b->burn_temperature, b->ignite_temperature);
            EXPECT_GT(b->burn_time, 0.0f);
        }
        // A plain solid spans at least one cell unless it is loose matter that is meant to slide and fall.
        const uint8_t phase = physics_phase_for(b, 288.15f, 101325.0f);
        const bool frozen_phase = (b->frozen_mask & BLOCK_FROZEN_PHASE) != 0;
        if (b->kind == BLOCK_KIND_STRATA && phase == BLOCK_PHASE_SOLID && !frozen_phase) {
            // The loose blocks are listed by id, so a new block that should slide and fall has to
            // be added here, or it will be held to a reach of 1 to 15.
            const bool loose =
                strcmp(b->id, "base:sand") == 0 || strcmp(b->id, "base:gravel") == 0 || strcmp(b->id, "base:snow") == 0;
            if (loose) {
                EXPECT_EQ(b->support_reach, 0u);
            } else {
                EXPECT_GE(b->support_reach, 1u);
                EXPECT_LE(b->support_reach, 15u);
            }
            EXPECT_GT(b->hardness, 0.0f);
        }
    }
}

// The phase each block takes in the open air of the default dimension (288.15 K, sea-level pressure; ice
// and snow where it freezes, at 260 K), and the simulation flags it gets from the engine's tags.
struct BlockNature {
    const char *id;
    uint8_t phase;
    uint16_t flags;
    // Lets a row of the table leave the temperature out; only the ice and snow rows set their own.
    float temperature = 288.15f;
};

TEST_F(VanillaContent, BlocksTakeTheirNaturalPhaseAndTheEngineTagsTheirBehaviour) {
    // The flags are rebuilt before the table reads them, so the comparison is with values derived
    // from the tags as they are loaded now.
    blocks_sim_flags_rebuild();
    // Many rows share these two flags. The chest row spells out its own, because it can get wet
    // but does not receive precipitation.
    const uint16_t precipitation_wet = BLOCK_SIM_RECEIVES_PRECIPITATION | BLOCK_SIM_CAN_GET_WET;
    // Flags are compared for equality, so a flag too many fails just like one too few. Oak leaves,
    // for instance, must have precisely the flags of the oak log plus BLOCK_SIM_INSTANT_BURN.
    const BlockNature cases[] = {
        {"base:air", BLOCK_PHASE_GAS, BLOCK_SIM_FEEDS_FIRE},
        {"base:water", BLOCK_PHASE_LIQUID, BLOCK_SIM_WETTING | BLOCK_SIM_EVAPORATES | BLOCK_SIM_KILLS_FIRE},
        {"base:ice", BLOCK_PHASE_SOLID, BLOCK_SIM_RECEIVES_PRECIPITATION | BLOCK_SIM_KILLS_FIRE, 260.0f},
        {"base:snow", BLOCK_PHASE_SOLID, BLOCK_SIM_RECEIVES_PRECIPITATION | BLOCK_SIM_KILLS_FIRE, 260.0f},
        {"base:stone", BLOCK_PHASE_SOLID, BLOCK_SIM_RECEIVES_PRECIPITATION},
        {"base:iron_ore", BLOCK_PHASE_SOLID, BLOCK_SIM_RECEIVES_PRECIPITATION},
        {"base:grass", BLOCK_PHASE_SOLID, precipitation_wet},
        {"base:sand", BLOCK_PHASE_SOLID, precipitation_wet | BLOCK_SIM_KILLS_FIRE},
        {"base:oak_log", BLOCK_PHASE_SOLID, precipitation_wet | BLOCK_SIM_CAN_BURN},
        {"base:oak_leaves", BLOCK_PHASE_SOLID, precipitation_wet | BLOCK_SIM_CAN_BURN | BLOCK_SIM_INSTANT_BURN},
        {"base:planks/base.spruce_log", BLOCK_PHASE_SOLID, precipitation_wet | BLOCK_SIM_CAN_BURN},
        {"base:torch", BLOCK_PHASE_SOLID, BLOCK_SIM_FLOODABLE},
        {"base:chest", BLOCK_PHASE_SOLID, BLOCK_SIM_CAN_GET_WET | BLOCK_SIM_CAN_BURN},
        {"base:glass", BLOCK_PHASE_SOLID, BLOCK_SIM_RECEIVES_PRECIPITATION},
    };
    for (const BlockNature &c : cases) {
        SCOPED_TRACE(c.id);
        const uint16_t index = blocks_id_get(c.id);
        // Stops at an unknown name, since index 0 would otherwise be used to fetch a definition
        // and flags that belong to something else.
        ASSERT_NE(index, 0u);
        EXPECT_EQ(physics_phase_for(blocks_def_by_id(index), c.temperature, 101325.0f), c.phase);
        EXPECT_EQ(blocks_sim_flags(index), c.flags);
    }
    // Ice and snow melt in the open air; lava keeps flowing at any temperature; steam is water's vapour and
    // only a gas when hot.
    EXPECT_EQ(physics_phase_for(blocks_def_get("base:ice"), 288.15f, 101325.0f), BLOCK_PHASE_LIQUID);
    const block_def_t *lava = blocks_def_get("base:lava");
    // Two fields work together: the mask bit says that the phase is pinned, and frozen_phase says
    // to which one. Checking only the second would not show that it is in force.
    EXPECT_TRUE(lava->frozen_mask & BLOCK_FROZEN_PHASE);
    EXPECT_EQ(lava->frozen_phase, BLOCK_PHASE_LIQUID);
    EXPECT_EQ(physics_phase_for(blocks_def_get("base:steam"), 400.0f, 101325.0f), BLOCK_PHASE_GAS);
    EXPECT_EQ(physics_phase_for(blocks_def_get("base:water"), 260.0f, 101325.0f), BLOCK_PHASE_SOLID);
    EXPECT_TRUE(blocks_def_has_tag(blocks_id_get("base:air"), "base:atmosphere"));
    for (const char *id : {"base:air", "base:water", "base:steam", "base:snow"}) {
        EXPECT_TRUE(blocks_def_replaceable(blocks_id_get(id))) << id;
    }
    EXPECT_FALSE(blocks_def_replaceable(blocks_id_get("base:stone")));
}

// Follows the names held in the loaded block definitions into the other registries. The block
// entity type and the wall and ceiling variants are optional and null when unused, so they are
// checked only when set.
TEST_F(VanillaContent, BlocksNameRegisteredShapesEntityTypesAndClimates) {
    for (const block_def_t *b : defs<block_def_t>(blocks_registry_get())) {
        SCOPED_TRACE(b->id);
        for (uint8_t i = 0; i < b->shape_count; ++i) {
            EXPECT_NE(shapes_def_get(b->shapes[i]), nullptr) << b->shapes[i];
        }
        if (b->block_entity_type) {
            EXPECT_NE(block_entity_type_index(b->block_entity_type), 0u) << b->block_entity_type;
        }
        for (uint8_t i = 0; i < b->climate_count; ++i) {
            EXPECT_TRUE(climate_resolves(b->climates[i])) << b->climates[i];
        }
        for (const char *variant : {b->wall_variant, b->ceiling_variant}) {
            if (variant) {
                EXPECT_NE(blocks_id_get(variant), 0u) << variant;
            }
        }
    }
    // The shapes are real partial cells with collision boxes.
    for (const std::string &key : keys("shapes/")) {
        const shape_def_t *shape = shapes_def_get(key.c_str());
        ASSERT_NE(shape, nullptr) << key;
        EXPECT_GT(shape->box_count, 0u) << key;
        const uint32_t units = shapes_units(shapes_id_get(key.c_str()));
        // The accepted range is 1 to 15 units, so a shape that fills nothing is refused too.
        EXPECT_GE(units, 1u) << key;
        EXPECT_LT(units, 16u) << key;
    }
}

TEST_F(VanillaContent, ItemsOfferTheToolsThatActionsAskFor) {
    // Sets of strings compare by text and drop duplicates, so several items may offer the same
    // tool, and several actions may ask for it.
    std::set<std::string> offered;
    for (const item_def_t *item : defs<item_def_t>(items_registry_get())) {
        EXPECT_GE(item->components.stack_size, 1) << item->id;
        for (uint8_t i = 0; i < item->components.tool_count; ++i) {
            offered.insert(item->components.tools[i]);
        }
    }
    std::set<std::string> asked;
    for (const action_def_t *action : defs<action_def_t>(actions_registry_get())) {
        for (uint8_t i = 0; i < action->tool_scope.component_count; ++i) {
            asked.insert(action->tool_scope.components[i]);
        }
    }
    // Equality works both ways: a tool that an action asks for and no item offers fails, and so
    // does a tool on an item that no action has a use for. A new tool needs both sides.
    EXPECT_EQ(asked, offered);
    // Mining takes a pickaxe; the torch lights things.
    const action_def_t *mine = actions_def_get("base:actions/using/mine_rock");
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(actions_tool_matches(mine, items_def_get("base:stone_pickaxe")));
    // The axe is a tool as well, so this shows that the match looks at which tool is held and not
    // just at whether there is one.
    EXPECT_FALSE(actions_tool_matches(mine, items_def_get("base:stone_axe")));
    EXPECT_TRUE(actions_tool_matches(actions_def_get("base:actions/using/ignite"), items_def_get("base:torch")));
}

TEST_F(VanillaContent, ActionsNameRegisteredBlocksAndItems) {
    const std::vector<const action_def_t *> actions = defs<action_def_t>(actions_registry_get());
    ASSERT_FALSE(actions.empty());
    // Results are compared with this placeholder by pointer further down, which works only because
    // both strings are interned. It names no registered content, so it must be exempted from the
    // lookups.
    const char *target = intern_get("_target");
    for (const action_def_t *a : actions) {
        SCOPED_TRACE(a->id);
        EXPECT_LT(a->trigger_type, ACTION_TYPE_COUNT) << a->trigger_type_name;
        for (uint8_t i = 0; i < a->target_count; ++i) {
            const action_target_t &t = a->targets[i];
            if (t.block) {
                // A target keeps the tag name without its "#" and a flag beside it. Putting the
                // sign back sends the name down the tag path of the helper: "base:rocks" with the
                // flag set becomes "#base:rocks".
                EXPECT_TRUE(block_resolves((t.block_is_tag ? "#" : "") + std::string(t.block))) << t.block;
            }
            if (t.item) {
                EXPECT_TRUE(item_resolves((t.item_is_tag ? "#" : "") + std::string(t.item))) << t.item;
            }
            if (t.material) {
                EXPECT_TRUE(block_resolves((t.material_is_tag ? "#" : "") + std::string(t.material))) << t.material;
            }
        }
        for (uint8_t i = 0; i < a->result_count; ++i) {
            const action_result_t &r = a->results[i];
            // Unlike the item and the material, the block of a result has no exemption for the
            // placeholder and must resolve by itself.
            if (r.block) {
                EXPECT_TRUE(block_resolves(r.block)) << r.block;
            }
            if (r.item && r.item != target) {
                // A result may name a block template instead of an item, which item_resolves does
                // not accept, hence the second test.
                EXPECT_TRUE(item_resolves(r.item) || blocks_template_is(r.item)) << r.item;
            }
            if (r.material && r.material != target) {
                EXPECT_TRUE(block_resolves(r.material)) << r.material;
            }
        }
    }
}

// What the physics and the server ask of the actions, and what they answer.
TEST_F(VanillaContent, PhaseChangesMixingAndCraftsResolveToTheirProducts) {
    // Value-initialised, so its fields start at zero or null. The same context serves all the
    // matching calls of this test.
    action_context_t context{};
    struct Change {
        uint8_t type;
        const char *block;
        const char *product;
    };
    const Change changes[] = {
        {ACTION_TYPE_MELTING, "base:ice", "base:water"},       {ACTION_TYPE_MELTING, "base:snow", "base:water"},
        {ACTION_TYPE_MELTING, "base:granite", "base:lava"},    {ACTION_TYPE_MELTING, "base:sand", "base:glass"},
        {ACTION_TYPE_FREEZING, "base:water", "base:ice"},      {ACTION_TYPE_CONDENSING, "base:steam", "base:water"},
        {ACTION_TYPE_EVAPORATING, "base:water", "base:steam"}, {ACTION_TYPE_GROWING, "base:dirt", "base:grass"},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.block);
        const uint16_t block = blocks_id_get(c.block);
        // The lookup takes the kind of change and the block index, as the simulation would have
        // them, and gives back the action. Its first result is then resolved against the same
        // block and compared by index with the expected product.
        const action_def_t *action = actions_block_match(c.type, block, &context);
        ASSERT_NE(action, nullptr);
        // Fatal, because the next line reads the first result.
        ASSERT_GT(action->result_count, 0u);
        EXPECT_EQ(actions_result_block(&action->results[0], block), blocks_id_get(c.product));
    }

    action_mix_result_t mix{};
    ASSERT_TRUE(actions_mixing_match(blocks_id_get("base:water"), BLOCK_PHASE_LIQUID, blocks_id_get("base:lava"),
                                     BLOCK_PHASE_LIQUID, &context, &mix));
    ASSERT_NE(mix.action, nullptr);
    EXPECT_STREQ(mix.action->id, "base:actions/mixing/lava_water");

    // Logs saw into planks of their own wood; the planks make sticks, which make torches with coal.
    const action_def_t *planks = actions_def_get("base:actions/craft/planks");
    ASSERT_NE(planks, nullptr);
    action_craft_stack_t birch[] = {{items_id_get("base:birch_log"), 3}};
    action_craft_fit_t fit{};
    // Applying the craft fills fit with the item that met each ingredient. The name of the product
    // depends on it: the source block of the birch log completes the planks template, giving
    // "base:planks/base.birch_log". Reading fit before this call would find only zeros.
    ASSERT_TRUE(actions_craft_applies(planks, birch, 1, &context, &fit));
    EXPECT_STREQ(actions_result_item(&planks->results[0], actions_item_source_block(fit.item[0])),
                 "base:planks/base.birch_log");
    action_craft_stack_t torch_parts[] = {{items_id_get("base:coal"), 1}, {items_id_get("base:stick"), 1}};
    const action_def_t *crafts[8];
    // There is room for eight matches although one is expected, so a second craft that takes coal
    // and a stick shows up as a wrong count.
    ASSERT_EQ(actions_craft_match_all(torch_parts, 2, &context, crafts, 8), 1u);
    EXPECT_STREQ(crafts[0]->id, "base:actions/craft/torch");
}

TEST_F(VanillaContent, ClimatesAndWeatherNameRegisteredContent) {
    const dimension_season_names seasons = dimension_seasons();
    for (const climate_def_t *c : defs<climate_def_t>(climates_registry_get())) {
        SCOPED_TRACE(c->id);
        EXPECT_GT(c->weather_event_count, 0u);
        EXPECT_TRUE(c->has_default_foliage_color);
        for (uint32_t i = 0; i < c->foliage_color_count; ++i) {
            // Foliage colours are keyed by block name, and a plain block lookup is used, so tags
            // and templates do not count here.
            EXPECT_NE(blocks_id_get(c->foliage_colors[i].name), 0u) << c->foliage_colors[i].name;
        }
        for (uint32_t i = 0; i < c->weather_event_count; ++i) {
            const climate_weather_event_t &event = c->weather_events[i];
            EXPECT_NE(weather_id_get(event.weather), 0u) << event.weather;
            // The bounds must differ, since equal ones would leave no width to the temperature
            // range. The duration of a weather further down may have equal bounds.
            EXPECT_LT(event.temperature_min, event.temperature_max) << event.weather;
            for (uint32_t j = 0; j < event.season_count; ++j) {
                EXPECT_TRUE(seasons.count(event.seasons[j])) << event.seasons[j];
            }
        }
    }
    for (const weather_def_t *w : defs<weather_def_t>(weather_registry_get())) {
        SCOPED_TRACE(w->id);
        EXPECT_LE(w->duration_min, w->duration_max);
        for (uint32_t i = 0; i < w->effect_count; ++i) {
            const weather_effect_t &effect = w->effects[i];
            // The precipitation part is read only for effect types 0 and 1; other effects are not
            // asked for a substance.
            if (effect.type <= 1) {
                EXPECT_NE(blocks_id_get(effect.precipitation.substance), 0u) << effect.precipitation.substance;
            }
        }
    }
    // The default climate and the clear sky come from the content, not the built-in fallbacks.
    EXPECT_STREQ(climates_def_by_id(0)->name, "base:climates.default");
    EXPECT_STREQ(weather_def_by_id(0)->name, "base:weather.clear");
    EXPECT_TRUE(weather_def_get("base:weather/rain")->has_precipitation);
    EXPECT_TRUE(weather_def_get("base:weather/snow")->has_precipitation);
    bool lightning = false;
    const weather_def_t *storm = weather_def_get("base:weather/storm");
    // One effect of the sought type is enough, wherever it stands among the storm's effects.
    for (uint32_t i = 0; i < storm->effect_count; ++i) {
        lightning = lightning || storm->effects[i].type == 7;
    }
    EXPECT_TRUE(lightning);
}

// A few cells of world for the multiblock matcher: full solid blocks where the map says, nothing elsewhere.
struct CellMap {
    // Keyed by x, y, z. A position that is not in the map counts as an empty cell.
    std::map<std::tuple<int32_t, int32_t, int32_t>, uint16_t> blocks;

    // The callback handed to multiblocks_match, with the map passed through the user pointer. It
    // returns true for an absent position too, reporting it as empty rather than as unknown.
    // Fields that it does not set keep what the caller put in them.
    static bool probe(void *user, int32_t x, int32_t y, int32_t z, multiblock_probe_t *out) {
        const auto &blocks = static_cast<CellMap *>(user)->blocks;
        const auto found = blocks.find({x, y, z});
        if (found == blocks.end()) {
            out->empty = 1;
            return true;
        }
        out->full = 1;
        out->solid = 1;
        out->blocks[0] = found->second;
        out->block_count = 1;
        return true;
    }
};

// For each of the four rotations, takes the cells that the pattern wants, builds them into a small
// world and lets the matcher find the pattern again. The rotation is not given to the matcher, so
// getting the same one back shows that it was worked out from the cells.
TEST_F(VanillaContent, TheFurnaceFormsFromRockWallsInEveryTurnAndNotFromGlass) {
    ASSERT_TRUE(multiblocks_master_is("base:furnace"));
    const char *walls[] = {"base:stone", "base:granite", "base:basalt", "base:slate"};
    multiblock_cell_t cells[64];
    for (uint8_t rotation = 0; rotation < 4; ++rotation) {
        SCOPED_TRACE(rotation);
        const uint32_t count = multiblocks_cells_get("base:multiblocks/furnace", rotation, 10, 20, 30, cells, 64);
        ASSERT_EQ(count, 17u); // 15 walls around two empty cells of the chamber
        CellMap world;
        // The furnace itself is placed separately, because the 17 cells are only the walls and the
        // chamber.
        world.blocks[{10, 20, 30}] = blocks_id_get("base:furnace");
        for (uint32_t i = 0; i < count; ++i) {
            if (cells[i].kind == MULTIBLOCK_KIND_BLOCK) {
                // The four rocks take turns, so cell 0 is stone, 1 granite and 5 granite again. A
                // mixed wall passes only if the pattern accepts a group of blocks. Cells of
                // another kind stay out of the map, and the probe then reports them as empty.
                world.blocks[{cells[i].x, cells[i].y, cells[i].z}] = blocks_id_get(walls[i % 4]);
            }
        }
        const char *pattern = nullptr;
        uint8_t found_rotation = 0;
        multiblock_cell_t claimed[64];
        EXPECT_EQ(multiblocks_match("base:furnace", 10, 20, 30, CellMap::probe, &world, &pattern, &found_rotation,
                                    claimed, 64, nullptr),
                  17u);
        EXPECT_STREQ(pattern, "base:multiblocks/furnace");
        EXPECT_EQ(found_rotation, rotation);

        // A pane of glass in the wall spoils it, and the report names the wall the pattern wants.
        for (uint32_t i = 0; i < count; ++i) {
            // Only the first wall found is swapped, so a single wrong cell has to be enough to
            // refuse the match. The map is built anew for the next rotation, so the glass does not
            // carry over.
            if (cells[i].kind == MULTIBLOCK_KIND_BLOCK) {
                world.blocks[{cells[i].x, cells[i].y, cells[i].z}] = blocks_id_get("base:glass");
                break;
            }
        }
        multiblock_mismatch_t mismatch{};
        EXPECT_EQ(multiblocks_match("base:furnace", 10, 20, 30, CellMap::probe, &world, &pattern, &found_rotation,
                                    claimed, 64, &mismatch),
                  0u);
        EXPECT_STREQ(mismatch.block, "#base:furnace_walls");
    }
}

TEST_F(VanillaContent, ANewWorldOpensTheDefaultDimensionWithItsPhysicsSeasonsAndClimates) {
    TempDir worlds;
    // The source is set before the worlds are initialised and lets them read definitions from the
    // same asset store as the boot. It is cleared again at the end of the test, after the
    // shutdown.
    worlds_asset_source_set([](const char *key) -> const json_value_t * { return assets_json_get(key); });
    ASSERT_TRUE(worlds_init(worlds.path().c_str(), 1));
    // A fixed seed, so that the land the climate map is asked about below is always the same.
    json_document_t overrides = json_document_make();
    overrides.Parse("{\"seed\": 20240611}");
    ASSERT_TRUE(worlds_create("vale", &overrides));
    // The folder is new, so the first entry is the world just created.
    world_entry_t *world = worlds_list()[0];
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(worlds_open(world));
    ASSERT_EQ(world->dim_count, 1u);
    const dimension_entry_t *dimension = &world->dims[0];
    EXPECT_STREQ(dimension->definition, "base:world/dimensions/default");
    EXPECT_STREQ((*world->root)["spawn_dimension"].GetString(), dimension->definition);
    // Reading the seed back shows that the override reached the saved root. The terrain and the
    // climate map below are both made from this value.
    ASSERT_EQ((*world->root)["seed"].GetInt64(), 20240611);

    // The medium is air, a gas that feeds fire, under a sun with days, years and four seasons.
    const uint16_t air = blocks_id_get(dimension->empty_block);
    ASSERT_NE(air, 0u);
    physics_params_t physics;
    physics_params_from_dimension(dimension, &physics);
    // The medium is set by hand after the parameters are filled from the dimension, and before the
    // phase of empty space is asked for.
    physics.medium_block = air;
    EXPECT_EQ(physics_empty_phase(&physics, 0, 64, 0), BLOCK_PHASE_GAS);
    EXPECT_FLOAT_EQ(physics.temperature, 288.15f);
    EXPECT_FLOAT_EQ(physics.gravity, 9.81f);
    EXPECT_GE(physics.atmosphere_oxygen, physics.fire_min_oxygen);
    EXPECT_GT(dimension_convective_coefficient(dimension), 0.0f);
    EXPECT_GT(dimension_solar_irradiance(dimension, dimension_day_length_get(dimension) / 4), 0.0f);
    EXPECT_EQ(dimension_year_length_get(dimension), 32u);
    uint32_t season = 0;
    uint32_t season_count = 0;
    dimension_season_info_t info{};
    // Asks for the season at time 0, so the year must begin in spring. The name in the info is a
    // locale key, which is why it goes through locale_get before it is compared.
    ASSERT_TRUE(dimension_season_info_get(dimension, 0, &season, &info, &season_count));
    EXPECT_EQ(season_count, 4u);
    EXPECT_STREQ(info.id, "spring");
    EXPECT_STREQ(locale_get(info.name), "Spring");
    double spawn[3];
    dimension_spawn_get(dimension, spawn);
    EXPECT_GT(spawn[1], 64.0);

    // Its terrain loads without a word of complaint and every block it names is there.
    const uint64_t seed = static_cast<uint64_t>((*world->root)["seed"].GetInt64());
    // The log belongs to the whole suite and may hold lines from before this point, so the count
    // is compared before and after instead of being expected to be zero.
    const size_t warnings_before = vanilla_lines_with(boot_->log(), "][W][").size();
    worldgen_t *terrain = worldgen_create(dimension->worldgen, seed, air);
    ASSERT_NE(terrain, nullptr);
    EXPECT_EQ(vanilla_lines_with(boot_->log(), "][W][").size(), warnings_before) << boot_->log();
    EXPECT_GE(terrain->solid_count, 10u);
    EXPECT_GE(terrain->fluid_count, 3u);
    EXPECT_GE(terrain->carver_count, 3u);
    EXPECT_NE(terrain->rivers, nullptr);
    // A list passes only if it has at least one candidate, no candidate word is 0, and the
    // climates in the filters resolve. An empty list fails at the last line, as its loop has
    // nothing to reject.
    auto resolved = [](const worldgen_candidates_t &list) {
        for (int32_t i = 0; i < list.count; ++i) {
            if (list.words[i] == 0) {
                return false;
            }
            for (uint8_t j = 0; j < list.filters[i].climate_count; ++j) {
                if (!climate_resolves(list.filters[i].climates[j])) {
                    return false;
                }
            }
        }
        return list.count > 0;
    };
    // Solids and fluids have the same strata type, so both go through one set of checks, as pairs
    // of array and length.
    for (const auto &[strata, count] :
         {std::pair{terrain->solids, terrain->solid_count}, std::pair{terrain->fluids, terrain->fluid_count}}) {
        for (uint64_t i = 0; i < count; ++i) {
            SCOPED_TRACE(strata[i].candidates.source ? strata[i].candidates.source : "(layers)");
            // A stratum without layers is judged by its own candidates. One with layers is judged
            // by the candidates of those layers, and its own list is not looked at.
            if (strata[i].layer_count == 0) {
                EXPECT_TRUE(resolved(strata[i].candidates));
            }
            for (int32_t j = 0; j < strata[i].layer_count; ++j) {
                EXPECT_TRUE(resolved(strata[i].layers[j].candidates));
            }
            for (uint8_t j = 0; j < strata[i].climate_count; ++j) {
                EXPECT_TRUE(climate_resolves(strata[i].climates[j])) << strata[i].climates[j];
            }
        }
    }
    for (uint64_t i = 0; i < terrain->carver_count; ++i) {
        if (terrain->carvers[i].has_fill) {
            EXPECT_TRUE(resolved(terrain->carvers[i].fill));
        }
    }

    // The climate map spreads every climate of the dimension over the land around spawn.
    climate_map_t *map = climate_map_create(dimension, terrain, seed);
    ASSERT_NE(map, nullptr);
    std::set<uint16_t> climates;
    // From -120 to 120 in steps of 3 there are 81 positions on each axis, so 6561 columns are
    // sampled. Whether a rare climate is met depends on the seed, so changing the seed or the
    // climates may call for a wider area.
    for (int32_t z = -120; z <= 120; z += 3) {
        for (int32_t x = -120; x <= 120; x += 3) {
            climates.insert(climate_map_select(map, x, z));
        }
    }
    EXPECT_EQ(climates.size(), map->candidate_count + 1); // the candidates and the default climate
    for (size_t i = 0; i < map->candidate_count; ++i) {
        // Together with the count above, this leaves room for just one further climate beside the
        // candidates.
        EXPECT_TRUE(climates.count(climates_id_get(map->candidates[i]))) << map->candidates[i];
    }
    // Taken down in reverse order: the map was made from the terrain, and the terrain from the
    // dimension of the open world.
    climate_map_destroy(map);
    worldgen_destroy(terrain);
    worlds_shutdown();
    worlds_asset_source_set(nullptr);
}

// Most results are thrown away on purpose. A lookup without a translation leaves a line in the
// log, so the test asks for the names first and searches the log once at the end; a new lookup
// must come before the log is copied.
TEST_F(VanillaContent, EverythingShownToAPlayerHasAnEnglishName) {
    char name[128];
    for (const block_def_t *b : defs<block_def_t>(blocks_registry_get())) {
        // Asks for the name in three phases, whether or not the block can reach them in play.
        for (uint32_t phase = 0; phase < 3; ++phase) {
            names_block_phased(b, phase, name, sizeof name);
        }
        names_block_mist(b, name, sizeof name);
    }
    for (const item_def_t *item : defs<item_def_t>(items_registry_get())) {
        names_item(item, item->id, name, sizeof name);
        // The item browser files every item under a translated tab and group.
        ASSERT_NE(item->menu_category, nullptr) << item->id;
        ASSERT_NE(item->menu_group, nullptr) << item->id;
        locale_get(item->menu_category);
        locale_get(item->menu_group);
    }
    for (const climate_def_t *c : defs<climate_def_t>(climates_registry_get())) {
        locale_get(c->name);
        locale_get(c->description);
    }
    for (const weather_def_t *w : defs<weather_def_t>(weather_registry_get())) {
        locale_get(w->name);
        locale_get(w->description);
    }
    for (const std::string &season : dimension_seasons()) {
        // The keys are built from the season id: "spring" gives "base:seasons.spring" and
        // "base:seasons.spring_description".
        locale_get(("base:seasons." + season).c_str());
        locale_get(("base:seasons." + season + "_description").c_str());
    }
    for (const action_def_t *a : defs<action_def_t>(actions_registry_get())) {
        locale_get(a->name_key);
    }
    const std::string log = boot_->log();
    EXPECT_TRUE(vanilla_lines_with(log, "Missing translation").empty()) << log;

    // A few as a player reads them.
    names_block(blocks_def_get("base:planks/base.oak_log"), name, sizeof name);
    EXPECT_STREQ(name, "Oak Log Planks");
    // The phase can change the name in two ways: frozen water has a word of its own, while stone
    // keeps its name behind a prefix.
    names_block_phased(blocks_def_get("base:water"), BLOCK_PHASE_SOLID, name, sizeof name);
    EXPECT_STREQ(name, "Ice");
    names_block_phased(blocks_def_get("base:stone"), BLOCK_PHASE_LIQUID, name, sizeof name);
    EXPECT_STREQ(name, "Molten Stone");
    names_item(items_def_get("base:raw_iron"), "base:raw_iron", name, sizeof name);
    EXPECT_STREQ(name, "Raw Iron");
    EXPECT_TRUE(names_tag("blocks", "base:rocks", name, sizeof name));
    EXPECT_STREQ(name, "Rock");
}

// Walks the raw JSON along the chain of references: the terrain lists placed features, each of
// these names a feature, and the type of the feature decides which config entries hold blocks or
// items. The placement modifiers are checked on the way.
TEST_F(VanillaContent, TheTerrainsFeaturesPlaceRegisteredBlocksAndItemsInRegisteredClimates) {
    const json_value_t *terrain = json("base:world/worldgen/default");
    ASSERT_NE(terrain, nullptr);
    const auto names_resolve = [](const json_value_t &value, bool (*resolves)(const std::string &)) {
        if (value.IsString()) {
            return resolves(value.GetString());
        }
        bool all = value.IsArray() && value.Size() > 0;
        for (const json_value_t &element : value.GetArray()) {
            // Once all is false the rest is skipped, and GetString is reached only for an element
            // known to be a string.
            all = all && element.IsString() && resolves(element.GetString());
        }
        return all;
    };
    size_t trees = 0;
    for (const json_value_t &placed_id : (*terrain)["features"].GetArray()) {
        SCOPED_TRACE(placed_id.GetString());
        const json_value_t *placed = json(placed_id.GetString());
        ASSERT_NE(placed, nullptr);
        const json_value_t *feature = json((*placed)["feature"].GetString());
        ASSERT_NE(feature, nullptr) << (*placed)["feature"].GetString();
        const json_value_t &config = (*feature)["config"];
        const std::string type = (*feature)["type"].GetString();
        if (type == "tree") {
            ++trees;
            for (const char *key : {"trunk", "leaves"}) {
                EXPECT_TRUE(blocks_id_get(config[key].GetString()) != 0) << key;
            }
        } else if (type == "item") {
            EXPECT_NE(items_id_get(config["item"].GetString()), 0u);
        } else {
            // Fatal for an unknown type, whose config need not have a "block" entry to read. A new
            // feature type needs its own branch here.
            ASSERT_TRUE(type == "single_block" || type == "column") << type;
            EXPECT_NE(blocks_id_get(config["block"].GetString()), 0u);
        }
        for (const json_value_t &modifier : (*placed)["placement"].GetArray()) {
            const std::string kind = modifier["type"].GetString();
            // Only modifiers that refer to climates or blocks are looked into; other kinds pass
            // unread.
            if (kind == "in_climate") {
                EXPECT_TRUE(names_resolve(modifier["climate"], climate_resolves));
            } else if (kind == "on_layer" || kind == "on_cell") {
                EXPECT_TRUE(names_resolve(modifier["layer"], block_resolves));
            }
        }
    }
    // Makes sure that the tree branch really ran, and for at least four placed features.
    EXPECT_GE(trees, 4u);
}

} // namespace
