// The client context for plug-ins: vanilla in a windowed client registers its "flame" widget through the
// context into the widget registry, and stopping it undoes every registration it made (widget types, input
// actions, listeners) while a parsed flame draws nothing afterwards; the attribute reader a widget's parse gets;
// the queries that answer without a connection; the flame's drawing through a recording draw table.
#include "tests/vanilla/vanilla_fixture.h"
#include "ui_fixture.h"

#include "app/plugin_abi.h"
#include "client/input.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "net/client.h"
#include "ui/ui_draw.h"
#include "ui/ui_plugin.h"
#include "ui/widget.h"
#include "world/chunk_store.h"

#include <gtest/gtest.h>
#include <imgui.h>

#include <dlfcn.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The widget registry's own plug-in entry points, counted.
int g_unregister_calls = 0;
// The context that registered "flame".
plugin_context_t *g_flame_owner = nullptr;
bool _register(plugin_context_t *context, const ui_plugin_widget_t *type) {
    if (type && type->name && std::string(type->name) == "flame") {
        g_flame_owner = context;
    }
    return ui_widget_plugin_register(context, type);
}

// A second widget type a plug-in registers through the context; its callbacks count their calls and draw one
// rectangle, and the states it made are remembered so that the test frees what a stopped plug-in cannot.
int g_ember_renders = 0;
int g_ember_frees = 0;
std::vector<void *> g_ember_states;
bool _ember_parse(plugin_context_t *, const ui_plugin_attrs_t *, void **state) {
    *state = new int(1);
    g_ember_states.push_back(*state);
    return true;
}
void _ember_render(plugin_context_t *, void *, const ui_plugin_widget_info_t *, uint64_t) {
    ++g_ember_renders;
    ui_label("ember");
}
void _ember_free(plugin_context_t *, void *state) {
    ++g_ember_frees;
    std::erase(g_ember_states, state);
    delete static_cast<int *>(state);
}
const ui_plugin_widget_t k_ember{"ember", _ember_parse, _ember_render, _ember_free};
bool _unregister(plugin_context_t *context, const char *name) {
    ++g_unregister_calls;
    return ui_widget_plugin_unregister(context, name);
}
const ui_plugin_widget_registry_t k_registry = {_register, _unregister};

bool _registered(const char *name) {
    return ui_widget_type_find(name, nullptr);
}

// A parsed element of a widget type (freed with the widgets).
struct Element {
    ui_widget_t *widgets = nullptr;
    uint64_t count = 0;
    explicit Element(const char *type) {
        json_document_t doc = json_document_make();
        doc.Parse((std::string(R"([{"type": ")") + type + R"(", "id": "f", "bind": "$burning"}])").c_str());
        widgets = ui_widgets_parse(&doc, &count);
    }
    ~Element() { ui_widgets_free(widgets, count); }
};

// Vertices a widget adds to an ImGui window in one frame of a small headless context.
int _vertices_drawn(ui_widget_t *widget) {
    ImGuiContext *previous = ImGui::GetCurrentContext();
    ImGuiContext *context = ImGui::CreateContext();
    ImGuiIO &io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.DisplaySize = ImVec2(320, 240);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char *pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    ImGui::NewFrame();
    ImGui::Begin("w");
    int before = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    ui_widget_render(widget, 1);
    int after = ImGui::GetWindowDrawList()->VtxBuffer.Size;
    ImGui::End();
    ImGui::Render();
    ImGui::DestroyContext(context);
    ImGui::SetCurrentContext(previous);
    return after - before;
}

int g_presses = 0;
void _on_boost(plugin_context_t *, bool down, void *) {
    g_presses += down ? 1 : 0;
}

class UiPluginLedgerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui_widget_registry_init();
        g_unregister_calls = 0;
        g_flame_owner = nullptr;
        ui_plugin_widget_registry_set(&k_registry);
        client_ = ui_plugin_context_get();
        ASSERT_TRUE(boot_.start(dir_.path(), true, client_)) << boot_.log();
        input_init();
        ASSERT_TRUE(_registered("flame")) << boot_.log();
        vanilla_ = g_flame_owner;
        ASSERT_NE(vanilla_, nullptr);
    }
    void TearDown() override {
        input_shutdown();
        if (boot_.app()) {
            boot_.stop();
        }
        ui_plugin_widget_registry_set(nullptr);
        for (void *state : g_ember_states) {
            delete static_cast<int *>(state);
        }
        g_ember_states.clear();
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
    ASSERT_TRUE(client_->ui->widget_register(vanilla_, &k_ember));
    // A window's element of that type draws through the plug-in while it runs.
    Element element("ember");
    ASSERT_EQ(element.count, 1u);
    g_ember_renders = g_ember_frees = 0;
    EXPECT_GT(_vertices_drawn(element.widgets), 0);
    EXPECT_EQ(g_ember_renders, 1);
    // Unknown actions and a null context are refused without a listener left behind.
    EXPECT_EQ(input->on_action(vanilla_, "missing", _on_boost, nullptr), 0u);
    EXPECT_EQ(input->on_action(nullptr, "boost", _on_boost, nullptr), 0u);
    EXPECT_EQ(input->on_action(vanilla_, "boost", nullptr, nullptr), 0u);
    EXPECT_EQ(ui_plugin_listener_count(), 1u);

    ASSERT_TRUE(plugins_disable("vanilla", boot_.app()));
    EXPECT_FALSE(_registered("flame"));
    EXPECT_FALSE(_registered("ember"));
    EXPECT_EQ(input_action_by_id("vanilla:boost"), INPUT_ACTION_MAX);
    EXPECT_EQ(ui_plugin_listener_count(), 0u);
    EXPECT_FALSE(input_action_unlisten(listener));

    // The window's element still stands: it draws nothing now and is freed without a call into the plug-in.
    EXPECT_EQ(_vertices_drawn(element.widgets), 0);
    EXPECT_EQ(g_ember_renders, 1);
    ui_widgets_free(element.widgets, element.count);
    element.widgets = nullptr;
    EXPECT_EQ(g_ember_frees, 0);

    // Started again, it registers again.
    ASSERT_TRUE(plugins_enable("vanilla", boot_.app()));
    EXPECT_TRUE(_registered("flame"));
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
        if (!_registered("flame")) {
            ASSERT_TRUE(plugins_enable("vanilla", boot_.app()));
        }
        ASSERT_TRUE(client_->ui->widget_register(vanilla_, &k_ember));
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
        int before = g_unregister_calls;
        ASSERT_TRUE(plugins_disable("vanilla", boot_.app()));
        EXPECT_EQ(g_unregister_calls - before, c.widget_unregisters_at_stop) << c.what;
        EXPECT_FALSE(_registered("ember")) << c.what;
        EXPECT_FALSE(_registered("flame")) << c.what;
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
