// Shape picker: the entries over a shape registry (cap, gaps, labels, the current shape), when they are rebuilt,
// and the menu's opening, closing and pick.
#include "content/registry.h"
#include "content/shapes.h"
#include "ui/ui_lua.h"
#include "ui/ui_shapes.h"
#include "ui_screen_models_fixture.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Drives the shape picker's source one tick at a time against a fake host and checks what it sends
// back. A test sets fields of the fake (held key, screen, hover, build shape), calls tick(), then
// looks at the pushes, picks, claims and releases recorded in the same object. The source must
// exist before the first tick, and start() creates it once the content is running. Opening and
// closing are compared as exact JSON text, while entries are parsed. WS is the window id handed to
// the source, and the callbacks that receive a window check it.
constexpr uint64_t WS = 31;

struct FakePicker {
    std::vector<std::string> pushes;
    // The picker opens on hold while this is 3; the closed-picker test sets 2 and expects nothing
    // to happen.
    int32_t screen = 3;
    bool menu_mode = false;
    uint64_t generation = 1;
    bool held = false;
    uint8_t shape = 0;
    // False makes model_number report failure and leave its output unwritten, which is different
    // from a hover of 0.
    bool has_hover = true;
    double hover = 0.0;
    std::vector<std::pair<float, float>> claims;
    int releases = 0;
    struct Pick {
        std::string action;
        int32_t index;
        int32_t slot;
        uint32_t count;
        // Kept as the raw pointer the callback received, so the tests only compare it with null
        // and never read through it.
        const char *item;
    };
    std::vector<Pick> picks;
};

// The host callbacks capture nothing, so they reach the running test's state through this pointer.
// It is valid only between SetUp and TearDown.
FakePicker *g_picker = nullptr;

class UiShapes : public ScreenModelsFixture {
protected:
    void SetUp() override {
        ScreenModelsFixture::SetUp();
        g_picker = &fake_;
        ui_shapes_host_t host{};
        host.model_set_json = [](uint64_t window, const char *json) {
            EXPECT_EQ(window, WS);
            // Copies the text into a string, so a later comparison does not depend on how long the
            // caller's buffer lives.
            g_picker->pushes.emplace_back(json);
        };
        host.model_number = [](uint64_t window, const char *path, double *out) {
            EXPECT_EQ(window, WS);
            EXPECT_STREQ(path, "$.hover");
            if (g_picker->has_hover) {
                *out = g_picker->hover;
            }
            return g_picker->has_hover;
        };
        host.action = [](uint64_t window, const char *action, const ui_action_ctx_t *ctx) {
            EXPECT_EQ(window, WS);
            g_picker->picks.push_back({action, ctx->index, ctx->slot, ctx->count, ctx->item});
            return true;
        };
        host.screen_kind = [] { return g_picker->screen; };
        host.menu_mode = [] { return g_picker->menu_mode; };
        host.asset_generation = [] { return g_picker->generation; };
        host.screen_center = [](float *x, float *y) {
            *x = 320.0f;
            *y = 180.0f;
        };
        host.pointer_claim = [](float x, float y) { g_picker->claims.push_back({x, y}); };
        host.pointer_release = [] { ++g_picker->releases; };
        host.held = [] { return g_picker->held; };
        host.build_shape = [] { return g_picker->shape; };
        ui_shapes_host_set(&host);
    }

    void TearDown() override {
        // The source goes first, while the callbacks and g_picker are still in place, so a
        // callback made during destruction would still find its state.
        ui_shapes_source_destroy(source_);
        ui_shapes_host_set(nullptr);
        g_picker = nullptr;
        ScreenModelsFixture::TearDown();
    }

    // Writes count shapes "t:shapes/sNN" and starts the content; the picker's source is made afterwards.
    void start(int count) {
        for (int i = 0; i < count; ++i) {
            char name[32];
            snprintf(name, sizeof(name), "t/shapes/s%02d.json", i);
            write(name, R"({"volume": 0.5})");
        }
        write("base/lang/en_us.json", R"({"shapes": {"none": "Full block"}})");
        // Only s00 gets a translation, so every further shape shows what happens to an
        // untranslated label.
        write("t/lang/en_us.json", R"({"shapes": {"s00": "Shape zero"}})");
        content_start();
        source_ = ui_shapes_source_create(WS);
        ASSERT_NE(source_, nullptr);
        // Creating the source pushes one closed model with no entries. It is checked here and
        // cleared, so each test counts only the pushes its own ticks cause.
        ASSERT_EQ(fake_.pushes.size(), 1u);
        EXPECT_EQ(fake_.pushes[0], R"({"open":false,"hover":0,"entries":[]})");
        fake_.pushes.clear();
    }

    // The registered shapes as (index, id) in index order.
    static std::vector<std::pair<int, std::string>> registered() {
        std::vector<std::pair<int, std::string>> out;
        registry_t *registry = shapes_registry_get();
        // Starts at 1 because the picker uses shape 0 for the full block. Empty slots are skipped,
        // so the indices returned may have gaps.
        for (uint32_t i = 1; i < registry_slot_count(registry); ++i) {
            const registry_entry_t *entry = registry_entry_by_index(registry, i);
            if (entry && entry->id) {
                out.push_back({static_cast<int>(i), entry->id});
            }
        }
        return out;
    }

    void tick() { ui_shapes_source_tick(source_, WS); }

    // The entries of the last push that had them; fails when a push since `from` had none.
    rapidjson::Document last_entries(size_t from = 0) {
        // i stays one above the element it reads, so the unsigned counter stops at from without
        // wrapping below zero.
        for (size_t i = fake_.pushes.size(); i > from; --i) {
            rapidjson::Document d = parse(fake_.pushes[i - 1]);
            if (d.HasMember("entries")) {
                return d;
            }
        }
        // This failure does not end the test, so an empty entries array is returned to keep the
        // caller's d["entries"] lookup valid.
        ADD_FAILURE() << "no entries pushed";
        return parse(R"({"entries":[]})");
    }
    size_t entry_pushes() const {
        size_t n = 0;
        for (const std::string &p : fake_.pushes) {
            // The comparison adds 0 or 1. An open or close push carries no entries and is not
            // counted.
            n += p.find("\"entries\"") != std::string::npos;
        }
        return n;
    }

    FakePicker fake_;
    ui_shapes_source_t *source_ = nullptr;
};

TEST_F(UiShapes, EntriesHoldTheFullCubeAndTheFirst31ShapesInIndexOrder) {
    start(40);
    const std::vector<std::pair<int, std::string>> shapes = registered();
    ASSERT_EQ(shapes.size(), 40u);
    tick();
    rapidjson::Document d = last_entries();
    const rapidjson::Value &entries = d["entries"];
    // 40 shapes are registered but only 32 entries appear: the full block plus the first 31
    // shapes. The last nine are left out.
    ASSERT_EQ(entries.Size(), 32u);
    // The full block is not a registry entry, so its object has no "id", unlike the others below.
    EXPECT_EQ(keys(entries[0]), (std::vector<std::string>{"shape", "label", "current"}));
    EXPECT_EQ(entries[0]["shape"].GetInt(), 0);
    EXPECT_STREQ(entries[0]["label"].GetString(), "Full block");
    EXPECT_TRUE(entries[0]["current"].GetBool());
    for (rapidjson::SizeType i = 1; i < 32; ++i) {
        const rapidjson::Value &e = entries[i];
        EXPECT_EQ(keys(e), (std::vector<std::string>{"shape", "id", "label", "current"}));
        // Entry 0 is the full block, so entry i shows shapes[i - 1]. The value is the registry
        // index, not the position in the list.
        EXPECT_EQ(e["shape"].GetInt(), shapes[i - 1].first);
        EXPECT_EQ(e["id"].GetString(), shapes[i - 1].second);
        // "t:shapes/sNN" is looked up as "t:shapes.sNN"; an untranslated key shows as itself.
        std::string key = shapes[i - 1].second;
        // Changes the first slash only, so "t:shapes/s07" becomes "t:shapes.s07".
        key[key.find('/')] = '.';
        EXPECT_EQ(e["label"].GetString(), key == "t:shapes.s00" ? std::string("Shape zero") : key);
        EXPECT_FALSE(e["current"].GetBool());
    }
}

TEST_F(UiShapes, RebuildsOnlyWhenWhatTheEntriesShowChanges) {
    start(3);
    const std::vector<std::pair<int, std::string>> shapes = registered();
    ASSERT_EQ(shapes.size(), 3u);
    tick();
    tick();
    tick();
    EXPECT_EQ(entry_pushes(), 1u); // an idle picker does not rebuild

    // Another path changes the build shape: `current` moves on the next tick, without opening the picker.
    fake_.shape = static_cast<uint8_t>(shapes[1].first);
    tick();
    EXPECT_EQ(entry_pushes(), 2u);
    rapidjson::Document d = last_entries();
    for (const rapidjson::Value &e : d["entries"].GetArray()) {
        // Exactly one entry may be current. The full block, current until now, has to lose the
        // mark as well.
        EXPECT_EQ(e["current"].GetBool(), e["shape"].GetInt() == shapes[1].first);
    }

    // An inactive slot leaves no gap; the other entries keep their registry indices. The asset generation, raised
    // by the reload that would drop it, rebuilds the entries.
    ASSERT_TRUE(registry_unregister(shapes_registry_get(), shapes[0].second.c_str()));
    fake_.generation = 2;
    tick();
    EXPECT_EQ(entry_pushes(), 3u);
    d = last_entries();
    // The full block and the two remaining shapes. The second shape moves up to position 1 but
    // keeps its own index.
    ASSERT_EQ(d["entries"].Size(), 3u);
    EXPECT_EQ(d["entries"][1]["shape"].GetInt(), shapes[1].first);
    EXPECT_EQ(d["entries"][2]["shape"].GetInt(), shapes[2].first);
}

TEST_F(UiShapes, HoldingOpensReleasingPicksTheHoveredEntry) {
    start(2);
    tick();
    fake_.pushes.clear();

    fake_.held = true;
    tick();
    tick();
    // The second held tick pushes nothing, and the opening push has no entries because they have
    // not changed since the first tick.
    EXPECT_EQ(fake_.pushes, std::vector<std::string>{R"({"open":true,"hover":0})"}); // opened once
    // The pointer is claimed again on every tick while open, at the centre the fake reports, hence
    // two equal claims for two ticks.
    EXPECT_EQ(fake_.claims, (std::vector<std::pair<float, float>>{{320.0f, 180.0f}, {320.0f, 180.0f}}));
    EXPECT_EQ(fake_.releases, 0);

    // The hover is cut towards zero, so 3.7 picks 3 and 0.99 becomes 0, which picks nothing. 1e12
    // is limited to the largest int32_t. The 5.0 without a hover shows that the failed read
    // decides, not the leftover value. The index is not limited by the list: there are three
    // entries here, yet 3 and above are passed on.
    struct Case {
        bool has_hover;
        double hover;
        int32_t picked; // 0: no pick
    } cases[] = {{true, 3.7, 3},  {true, 1.0, 1},  {true, 0.0, 0},
                 {true, 0.99, 0}, {false, 5.0, 0}, {true, 1e12, 2147483647}};
    for (const Case &c : cases) {
        // Opens the picker again after the previous case closed it. The records are cleared after
        // this tick, so only the release is measured.
        fake_.held = true;
        tick();
        fake_.pushes.clear();
        fake_.picks.clear();
        fake_.releases = 0;
        fake_.has_hover = c.has_hover;
        fake_.hover = c.hover;
        fake_.held = false;
        tick();
        EXPECT_EQ(fake_.pushes, std::vector<std::string>{R"({"open":false,"hover":0})"}) << c.hover;
        EXPECT_EQ(fake_.releases, 1) << c.hover;
        if (c.picked == 0) {
            EXPECT_TRUE(fake_.picks.empty()) << c.hover;
        } else {
            ASSERT_EQ(fake_.picks.size(), 1u) << c.hover;
            EXPECT_EQ(fake_.picks[0].action, "pick");
            EXPECT_EQ(fake_.picks[0].index, c.picked);
            // A pick carries its meaning in index alone; slot, count and item stay at their
            // "nothing" values.
            EXPECT_EQ(fake_.picks[0].slot, -1);
            EXPECT_EQ(fake_.picks[0].count, 0u);
            EXPECT_EQ(fake_.picks[0].item, nullptr);
        }
        // Closed, a further tick does nothing.
        tick();
        EXPECT_EQ(fake_.releases, 1);
    }
}

TEST_F(UiShapes, MenuModeAndOtherScreensKeepThePickerClosed) {
    start(1);
    tick();
    // Drops the push of the first entries, so that an empty list below means the picker never
    // opened.
    fake_.pushes.clear();
    fake_.held = true;
    // Each obstacle is tried alone while the key stays held: menu mode on screen 3, then screen 2
    // without menu mode.
    fake_.menu_mode = true;
    tick();
    fake_.menu_mode = false;
    fake_.screen = 2;
    tick();
    EXPECT_TRUE(fake_.pushes.empty());
    EXPECT_TRUE(fake_.claims.empty());

    // Entering menu mode while open closes it like a release, with a pick of the hovered entry.
    fake_.screen = 3;
    tick();
    fake_.hover = 2.0;
    // The key is still held, so it is menu mode alone that closes the picker.
    fake_.menu_mode = true;
    tick();
    EXPECT_EQ(fake_.pushes.back(), R"({"open":false,"hover":0})");
    ASSERT_EQ(fake_.picks.size(), 1u);
    EXPECT_EQ(fake_.picks[0].index, 2);
}

TEST_F(UiShapes, NoShapeRegistryLeavesOnlyTheFullCube) {
    content_start();
    source_ = ui_shapes_source_create(WS);
    // The registries go away after the source is made but before its first tick, so the entries
    // are built with no shape registry at all. Clearing registries_ leaves no pointer to what was
    // shut down.
    registries_shutdown(nullptr);
    registries_ = nullptr;
    // The push from creation also has an "entries" member. Without this, last_entries() could
    // return that one instead of failing when the tick pushes none.
    fake_.pushes.clear();
    tick();
    rapidjson::Document d = last_entries();
    ASSERT_EQ(d["entries"].Size(), 1u);
    EXPECT_EQ(d["entries"][0]["shape"].GetInt(), 0);
}

} // namespace
