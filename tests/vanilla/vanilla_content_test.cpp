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
#include "world/physics_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// One boot for the whole suite: the content does not change between the tests, which only read it.
class VanillaContent : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        boot_ = new VanillaBoot();
        started_ = boot_->start(dir_->path());
    }
    static void TearDownTestSuite() {
        boot_->stop();
        delete boot_;
        delete dir_;
    }
    void SetUp() override { ASSERT_TRUE(started_) << boot_->log(); }

    static std::vector<std::string> keys(const char *folder) {
        uint32_t count = 0;
        const char **list = assets_json_keys_alloc(folder, &count);
        std::vector<std::string> out(list, list + count);
        mem_free(list);
        return out;
    }
    static const json_value_t *json(const std::string &key) { return assets_json_get(key.c_str()); }
    static std::string path_of(const std::string &id) { return id.substr(id.find(':') + 1); }

    // Every registered definition of a registry, in index order.
    template <typename T> static std::vector<const T *> defs(registry_t *registry) {
        std::vector<const T *> out;
        registry_iterate(
            registry,
            [](const registry_entry_t *entry, void *user) {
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
            const char *members[8];
            return tags_members_get("blocks", name.c_str() + 1, members, 8) > 0;
        }
        return blocks_id_get(name.c_str()) != 0 || blocks_template_is(intern_get(name.c_str()));
    }
    static bool item_resolves(const std::string &name) {
        if (!name.empty() && name[0] == '#') {
            const char *members[8];
            return tags_members_get("items", name.c_str() + 1, members, 8) > 0;
        }
        return items_id_get(name.c_str()) != 0;
    }
    static bool climate_resolves(const std::string &id) {
        return id == "base:climates/default" ? climates_def_get(id.c_str()) != nullptr
                                             : climates_id_get(id.c_str()) != 0;
    }

    static TempDir *dir_;
    static VanillaBoot *boot_;
    static bool started_;
};

TempDir *VanillaContent::dir_ = nullptr;
VanillaBoot *VanillaContent::boot_ = nullptr;
bool VanillaContent::started_ = false;

TEST_F(VanillaContent, LoadsWithoutASingleWarning) {
    const std::string log = boot_->log();
    EXPECT_TRUE(vanilla_lines_with(log, "][W][").empty()) << log;
    EXPECT_TRUE(vanilla_lines_with(log, "][E][").empty()) << log;
    // Everything the folder holds was read and every kind found something to register.
    EXPECT_EQ(vanilla_lines_with(log, "Failed to").size(), 0u);
    for (const char *type : {"block", "shape", "item", "climate", "weather", "action", "multiblock"}) {
        registry_t *registry = boot_->app()->registries->get(type);
        ASSERT_NE(registry, nullptr) << type;
        EXPECT_GT(registry_count(registry), 0u) << type;
    }
}

TEST_F(VanillaContent, TagsListOnlyRegisteredContentAndNeverComeUpEmpty) {
    const std::vector<std::string> tags = keys("tags/");
    ASSERT_FALSE(tags.empty());
    for (const std::string &key : tags) {
        const std::string path = path_of(key); // tags/<kind>/<name>
        const std::string kind = path.substr(5, path.find('/', 5) - 5);
        ASSERT_TRUE(kind == "blocks" || kind == "items") << key;
        const std::string tag_id = "base:" + path.substr(6 + kind.size());
        const char *members[64];
        EXPECT_GT(tags_members_get(kind.c_str(), tag_id.c_str(), members, 64), 0u) << key;
        const json_value_t *values = &(*json(key))["values"];
        ASSERT_TRUE(values->IsArray()) << key;
        for (const json_value_t &value : values->GetArray()) {
            ASSERT_TRUE(value.IsString()) << key;
            const std::string name = value.GetString();
            EXPECT_TRUE(kind == "blocks" ? block_resolves(name) : item_resolves(name)) << key << ": " << name;
        }
    }
}

TEST_F(VanillaContent, EveryBlockCarriesWhatThePhysicsReads) {
    const std::vector<const block_def_t *> blocks = defs<block_def_t>(blocks_registry_get());
    ASSERT_GT(blocks.size(), 30u);
    for (const block_def_t *b : blocks) {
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
    float temperature = 288.15f;
};

TEST_F(VanillaContent, BlocksTakeTheirNaturalPhaseAndTheEngineTagsTheirBehaviour) {
    blocks_sim_flags_rebuild();
    const uint16_t precipitation_wet = BLOCK_SIM_RECEIVES_PRECIPITATION | BLOCK_SIM_CAN_GET_WET;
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
        ASSERT_NE(index, 0u);
        EXPECT_EQ(physics_phase_for(blocks_def_by_id(index), c.temperature, 101325.0f), c.phase);
        EXPECT_EQ(blocks_sim_flags(index), c.flags);
    }
    // Ice and snow melt in the open air; lava keeps flowing at any temperature; steam is water's vapour and
    // only a gas when hot.
    EXPECT_EQ(physics_phase_for(blocks_def_get("base:ice"), 288.15f, 101325.0f), BLOCK_PHASE_LIQUID);
    const block_def_t *lava = blocks_def_get("base:lava");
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
        EXPECT_GE(units, 1u) << key;
        EXPECT_LT(units, 16u) << key;
    }
}

TEST_F(VanillaContent, ItemsOfferTheToolsThatActionsAskFor) {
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
    EXPECT_EQ(asked, offered);
    // Mining takes a pickaxe; the torch lights things.
    const action_def_t *mine = actions_def_get("base:actions/using/mine_rock");
    ASSERT_NE(mine, nullptr);
    EXPECT_TRUE(actions_tool_matches(mine, items_def_get("base:stone_pickaxe")));
    EXPECT_FALSE(actions_tool_matches(mine, items_def_get("base:stone_axe")));
    EXPECT_TRUE(actions_tool_matches(actions_def_get("base:actions/using/ignite"), items_def_get("base:torch")));
}

TEST_F(VanillaContent, ActionsNameRegisteredBlocksAndItems) {
    const std::vector<const action_def_t *> actions = defs<action_def_t>(actions_registry_get());
    ASSERT_FALSE(actions.empty());
    const char *target = intern_get("_target");
    for (const action_def_t *a : actions) {
        SCOPED_TRACE(a->id);
        EXPECT_LT(a->trigger_type, ACTION_TYPE_COUNT) << a->trigger_type_name;
        for (uint8_t i = 0; i < a->target_count; ++i) {
            const action_target_t &t = a->targets[i];
            if (t.block) {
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
            if (r.block) {
                EXPECT_TRUE(block_resolves(r.block)) << r.block;
            }
            if (r.item && r.item != target) {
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
        const action_def_t *action = actions_block_match(c.type, block, &context);
        ASSERT_NE(action, nullptr);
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
    ASSERT_TRUE(actions_craft_applies(planks, birch, 1, &context, &fit));
    EXPECT_STREQ(actions_result_item(&planks->results[0], actions_item_source_block(fit.item[0])),
                 "base:planks/base.birch_log");
    action_craft_stack_t torch_parts[] = {{items_id_get("base:coal"), 1}, {items_id_get("base:stick"), 1}};
    const action_def_t *crafts[8];
    ASSERT_EQ(actions_craft_match_all(torch_parts, 2, &context, crafts, 8), 1u);
    EXPECT_STREQ(crafts[0]->id, "base:actions/craft/torch");
}

} // namespace
