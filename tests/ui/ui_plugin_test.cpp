// The client context for plug-ins: vanilla in a windowed client registers its "flame" widget through the
// context, and stopping it undoes every registration it made (widget types, input actions, listeners); the
// attribute reader a widget's parse gets; the queries that answer without a connection; the flame's drawing
// through a recording draw table.
#include "fakes/fake_widget_registry.h"
#include "tests/vanilla/vanilla_fixture.h"
#include "ui_fixture.h"

#include "app/plugin_abi.h"
#include "client/input.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "net/client.h"
#include "ui/ui_draw.h"
#include "ui/ui_plugin.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

const ui_plugin_widget_registry_t k_fake_registry = {fake_widget_register, fake_widget_unregister};

int g_presses = 0;
void _on_boost(plugin_context_t *, bool down, void *) {
    g_presses += down ? 1 : 0;
}

class UiPluginLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake_widget_registry_reset();
        ui_plugin_widget_registry_set(&k_fake_registry);
        client_ = ui_plugin_context_get();
        ASSERT_TRUE(boot_.start(dir_.path(), true, client_)) << boot_.log();
        input_init();
        const fake_widget_registry_t::slot_t *flame = fake_widget_find("flame");
        ASSERT_NE(flame, nullptr) << boot_.log();
        vanilla_ = flame->owner;
    }
    void TearDown() override {
        input_shutdown();
        if (boot_.app()) {
            boot_.stop();
        }
        ui_plugin_widget_registry_set(nullptr);
    }

    TempDir dir_;
    VanillaBoot boot_;
    client_context_t *client_ = nullptr;
    plugin_context_t *vanilla_ = nullptr;
};

TEST_F(UiPluginLedgerTest, VanillaRegistersTheFlameThroughTheContextAndItsStopUndoesEverything) {
    EXPECT_NE(boot_.log().find("[D][Plugin.vanilla] Registered the flame widget"), std::string::npos) << boot_.log();
    EXPECT_EQ(boot_.log().find("Loaded vanilla assets"), std::string::npos);
    EXPECT_STREQ(vanilla_->name, "vanilla");
    EXPECT_EQ(vanilla_->client_context, client_);

    // What a plug-in registers beside it: an action, a listener and a second widget type.
    const input_plugin_t *input = client_->input;
    ASSERT_TRUE(input->action_register(vanilla_, "boost", "F"));
    uint32_t boost = input_action_by_id("vanilla:boost");
    ASSERT_LT(boost, INPUT_ACTION_MAX);
    EXPECT_FALSE(input->action_is_down(vanilla_, "boost"));
    uint64_t listener = input->on_action(vanilla_, "boost", _on_boost, nullptr);
    EXPECT_NE(listener, 0u);
    EXPECT_EQ(ui_plugin_listener_count(), 1u);
    ui_plugin_widget_t ember = fake_widget_find("flame")->type;
    ember.name = "ember";
    ASSERT_TRUE(client_->ui->widget_register(vanilla_, &ember));
    // Unknown actions and a null context are refused without a listener left behind.
    EXPECT_EQ(input->on_action(vanilla_, "missing", _on_boost, nullptr), 0u);
    EXPECT_EQ(input->on_action(nullptr, "boost", _on_boost, nullptr), 0u);
    EXPECT_EQ(input->on_action(vanilla_, "boost", nullptr, nullptr), 0u);
    EXPECT_EQ(ui_plugin_listener_count(), 1u);

    ASSERT_TRUE(plugins_disable("vanilla", boot_.app()));
    EXPECT_EQ(fake_widget_find("flame"), nullptr);
    EXPECT_EQ(fake_widget_find("ember"), nullptr);
    EXPECT_EQ(input_action_by_id("vanilla:boost"), INPUT_ACTION_MAX);
    EXPECT_EQ(ui_plugin_listener_count(), 0u);
    EXPECT_FALSE(input_action_unlisten(listener));

    // A window still holding a flame draws nothing now and never calls into the stopped plug-in.
    ui_plugin_widget_info_t info{"f", "", "", 0.0f, 0.0f};
    EXPECT_FALSE(fake_widget_render("flame", nullptr, &info, 1));

    // Started again, it registers again.
    ASSERT_TRUE(plugins_enable("vanilla", boot_.app()));
    EXPECT_NE(fake_widget_find("flame"), nullptr);
}

TEST_F(UiPluginLedgerTest, AnExplicitUnregisterIsNotUndoneAgainAtStop) {
    // The ledger's record is forgotten by the explicit unregister, so the stop makes no second call for it.
    struct Case {
        const char *what;
        bool explicit_unregister;
        int widget_unregisters_at_stop; // flame always, plus ember unless already removed
    } cases[] = {
        {"kept until stop", false, 2},
        {"unregistered first", true, 1},
    };
    for (const Case &c : cases) {
        if (!fake_widget_find("flame")) {
            ASSERT_TRUE(plugins_enable("vanilla", boot_.app()));
        }
        ui_plugin_widget_t ember = fake_widget_find("flame")->type;
        ember.name = "ember";
        ASSERT_TRUE(client_->ui->widget_register(vanilla_, &ember));
        ASSERT_TRUE(client_->input->action_register(vanilla_, "boost", "F"));
        uint64_t listener = client_->input->on_action(vanilla_, "boost", _on_boost, nullptr);
        ASSERT_NE(listener, 0u);
        if (c.explicit_unregister) {
            EXPECT_TRUE(client_->ui->widget_unregister(vanilla_, "ember"));
            EXPECT_TRUE(client_->input->off_action(vanilla_, listener));
            EXPECT_FALSE(client_->input->off_action(vanilla_, listener)) << "already stopped";
            EXPECT_TRUE(client_->input->action_unregister(vanilla_, "boost"));
            EXPECT_EQ(ui_plugin_listener_count(), 0u);
        }
        int before = g_fake_widget_registry.unregister_calls;
        ASSERT_TRUE(plugins_disable("vanilla", boot_.app()));
        EXPECT_EQ(g_fake_widget_registry.unregister_calls - before, c.widget_unregisters_at_stop) << c.what;
        EXPECT_EQ(fake_widget_find("ember"), nullptr) << c.what;
        EXPECT_EQ(input_action_by_id("vanilla:boost"), INPUT_ACTION_MAX) << c.what;
        EXPECT_EQ(ui_plugin_listener_count(), 0u) << c.what;
    }
}

TEST_F(UiPluginLedgerTest, TheListenerTableHoldsThirtyTwoOverAllPlugins) {
    ASSERT_TRUE(client_->input->action_register(vanilla_, "boost", "F"));
    std::vector<uint64_t> ids;
    for (uint32_t i = 0; i < UI_PLUGIN_LISTENERS_MAX; ++i) {
        ids.push_back(client_->input->on_action(vanilla_, "boost", _on_boost, nullptr));
        ASSERT_NE(ids.back(), 0u) << i;
    }
    EXPECT_EQ(client_->input->on_action(vanilla_, "boost", _on_boost, nullptr), 0u);
    EXPECT_EQ(ui_plugin_listener_count(), UI_PLUGIN_LISTENERS_MAX);
    EXPECT_TRUE(client_->input->off_action(vanilla_, ids[5]));
    EXPECT_NE(client_->input->on_action(vanilla_, "boost", _on_boost, nullptr), 0u) << "a freed entry is reused";
    ASSERT_TRUE(plugins_disable("vanilla", boot_.app()));
    EXPECT_EQ(ui_plugin_listener_count(), 0u);
}

// ---- the context without a plug-in host

TEST(UiPluginContext, ItIsOneConstantRecordWithTheDrawTable) {
    client_context_t *a = ui_plugin_context_get();
    ASSERT_EQ(a, ui_plugin_context_get());
    EXPECT_EQ(a->ui->draw, ui_draw_vtable());
    const void *const *slots = reinterpret_cast<const void *const *>(a->ui);
    for (size_t i = 0; i < sizeof(ui_plugin_t) / sizeof(void *); ++i) {
        EXPECT_NE(slots[i], nullptr) << "ui slot " << i;
    }
    for (const auto &[table, size] : {std::pair<const void *, size_t>{a->input, sizeof(input_plugin_t)},
                                      {a->view, sizeof(view_plugin_t)},
                                      {a->world, sizeof(world_plugin_t)},
                                      {a->net, sizeof(net_plugin_t)}}) {
        const void *const *entries = static_cast<const void *const *>(table);
        for (size_t i = 0; i < size / sizeof(void *); ++i) {
            EXPECT_NE(entries[i], nullptr) << "slot " << i;
        }
    }
    // Without a registry no widget type can be registered; a null context registers nothing either.
    ui_plugin_widget_registry_set(nullptr);
    plugin_context_t context{};
    ui_plugin_widget_t type{"x", nullptr, [](plugin_context_t *, void *, const ui_plugin_widget_info_t *, uint64_t) {},
                            nullptr};
    EXPECT_FALSE(a->ui->widget_register(&context, &type));
    EXPECT_FALSE(a->ui->widget_register(nullptr, &type));
    EXPECT_FALSE(a->input->action_register(nullptr, "x", "F"));
    EXPECT_FALSE(a->input->action_is_down(nullptr, "x"));
    EXPECT_FALSE(a->input->off_action(nullptr, 1));
    EXPECT_FALSE(a->ui->window_is_open(""));
    EXPECT_FALSE(a->ui->window_is_open(nullptr));
}

TEST(UiPluginContext, WithoutAConnectionTheWorldAndNetQueriesAnswerEmpty) {
    ASSERT_EQ(client_network_get(), nullptr);
    const client_context_t *c = ui_plugin_context_get();
    uint64_t cell = 7;
    chunk_strata_t strata{};
    cell_gas_t gas{};
    chunk_store_memory_t memory{};
    packet_block_physics_response_t physics{};
    uint16_t weather = 0;
    uint64_t a = 0, b = 0;
    EXPECT_FALSE(c->world->block_get(0, 0, 0, &cell));
    EXPECT_FALSE(c->world->strata_get(0, 0, 0, &strata));
    EXPECT_FALSE(c->world->gas_get(0, 0, 0, &gas));
    EXPECT_FALSE(c->world->memory_get(&memory));
    EXPECT_FALSE(c->world->block_physics_get(&physics));
    EXPECT_FALSE(c->world->weather_at(0, 1.5, 2.5, &weather, &a, &b));
    client_network_stats_t stats;
    memset(&stats, 0xAB, sizeof(stats));
    c->net->stats_get(&stats);
    client_network_stats_t zero{};
    EXPECT_EQ(memcmp(&stats, &zero, sizeof(stats)), 0);
    c->net->stats_get(nullptr);
    EXPECT_EQ(c->net->world_tick_get(), 0u);
    EXPECT_EQ(c->net->tick_rate_get(), 0u);
    char name[64] = "x";
    EXPECT_FALSE(c->view->gpu_name_get(name, sizeof(name)));
    EXPECT_STREQ(name, "");
    EXPECT_FALSE(c->view->gpu_name_get(nullptr, 8));
}

TEST(UiPluginAttrs, TheReaderAnswersByKeyAndKind) {
    json_document_t doc = json_document_make();
    doc.Parse(R"({"width": 120, "height": 80.5, "neg": -3, "big": 18446744073709551615, "name": "wide",
                 "on": true, "width": 7})");
    ASSERT_FALSE(doc.HasParseError());
    ui_plugin_attrs_t attrs;
    ui_plugin_attrs_init(&attrs, &doc);
    struct Case {
        const char *key;
        bool is_number;
        double number;
    } numbers[] = {
        {"width", true, 120.0}, // the first member of a repeated key
        {"height", true, 80.5}, {"neg", true, -3.0}, {"big", true, 18446744073709551615.0},
        {"name", false, 0.0},   {"on", false, 0.0},  {"missing", false, 0.0},
    };
    for (const Case &c : numbers) {
        double value = -1.0;
        EXPECT_EQ(attrs.number(&attrs, c.key, &value), c.is_number) << c.key;
        if (c.is_number) {
            EXPECT_DOUBLE_EQ(value, c.number) << c.key;
        }
    }
    EXPECT_STREQ(attrs.text(&attrs, "name"), "wide");
    EXPECT_EQ(attrs.text(&attrs, "width"), nullptr);
    bool on = false;
    EXPECT_TRUE(attrs.boolean(&attrs, "on", &on));
    EXPECT_TRUE(on);
    EXPECT_FALSE(attrs.boolean(&attrs, "width", &on));

    // Null elements and non-objects have no members.
    json_document_t array = json_document_make();
    array.Parse("[1, 2]");
    for (const json_value_t *element :
         {static_cast<const json_value_t *>(nullptr), static_cast<const json_value_t *>(&array)}) {
        ui_plugin_attrs_init(&attrs, element);
        double value = 0.0;
        EXPECT_FALSE(attrs.number(&attrs, "width", &value));
        EXPECT_EQ(attrs.text(&attrs, "name"), nullptr);
        EXPECT_FALSE(attrs.boolean(&attrs, "on", &on));
    }
}

} // namespace

namespace {

class UiPluginWindowsTest : public UiHeadlessFixture {};

TEST_F(UiPluginWindowsTest, WindowRequestsPostToTheMailboxAndEmptyKeysDoNothing) {
    start();
    ui_start();
    const ui_plugin_t *ui = ui_plugin_context_get()->ui;
    frame(); // drain what the start posted
    uint64_t before = ui_mailbox_count();
    struct Case {
        void (*post)(const char *key);
        const char *key;
        uint64_t posted;
    } cases[] = {
        {ui->window_open, "", 0},
        {ui->window_open, nullptr, 0},
        {ui->window_close, "", 0},
        {ui->window_toggle, nullptr, 0},
        {ui->window_open, "base:ui/bag", 1},
        {ui->window_open, "base:ui/bag", 1},
        {ui->window_close, "base:ui/bag", 1},
        {ui->window_toggle, "base:ui/bag", 1},
    };
    for (const Case &c : cases) {
        c.post(c.key);
        EXPECT_EQ(ui_mailbox_count() - before, c.posted) << (c.key ? c.key : "(null)");
        before = ui_mailbox_count();
    }
    // An open reserves its handle at once, so the key counts as open before the next frame.
    EXPECT_TRUE(ui->window_is_open("base:ui/bag"));
    EXPECT_FALSE(ui->window_is_open("base:ui/other"));

    // An action needs a text; without a window script it fails with a warning.
    ui->action(1, "", "base:stone", 0, false, "x");
    ui->action(99999, "pick", "base:stone", 1, true, "");
    bool lit = true;
    EXPECT_FALSE(ui->model_bool(99999, "$burning", &lit));
}

} // namespace
