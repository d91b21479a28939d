/*
 * Tests the shape registry from files on disk to lookups: JSON is loaded into the asset store, the
 * registries are started, and the definitions, indices and units that come out are compared with
 * known values. The fixture brings up interning, the event bus and the store, but leaves the
 * registries to start(), so that a test can fill the store first. Tests that change files call
 * reload(), whose flush delivers the rescan before the next lookup. The last test does without the
 * fixture, because it needs the event bus to be absent.
 */
#include "content/shapes.h"

#include "console/assets.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/reclaim.h"

#include "support/test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Where an id's index search starts in a registry of 256 places.
uint32_t index_start(const std::string &id) {
    // This is the 32-bit FNV-1a hash. Reading the id as unsigned char matters: a negative char
    // would be sign-extended and change the upper bits in the xor.
    uint32_t h = 2166136261u;
    for (unsigned char c : id) {
        h = (h ^ c) * 16777619u;
    }
    // The remainder by 256 sees only the low 8 bits, so the upper half is folded in first and bits
    // 16 to 23 take part too.
    const uint32_t start = (h ^ (h >> 16)) % 256;
    // Index 0 stands for the full cell and is not given to a definition, so a hash of 0 starts at
    // 1, as a hash of 1 does.
    return start ? start : 1;
}

// The event bus, interned strings and the asset store; the registries set is started by start().
class ShapesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(intern_init());
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(assets_init(), nullptr);
    }
    void TearDown() override {
        // Shutdown runs in the reverse order of the start, so the registries go while the bus, the
        // store and the interned strings still exist.
        registries_shutdown(nullptr);
        EXPECT_EQ(shapes_registry_get(), nullptr);
        assets_shutdown(assets_get());
        events_shutdown();
        intern_shutdown();
    }

    static std::string data_folder() { return test_data_dir() + "/content/shapes"; }

    static void start() {
        ASSERT_NE(registries_init(), nullptr);
        ASSERT_NE(shapes_registry_get(), nullptr);
        // Left pending, that rescan could be delivered by a later reload() and disturb a test that
        // counts exactly one rescan.
        events_flush(); // a rescan for the load that came before is delivered now
    }

    // Reloads the store and waits for the rescan it triggers.
    static void reload() {
        ASSERT_TRUE(assets_reload());
        events_flush();
    }
};

TEST_F(ShapesTest, DefinitionsLoadWithModelVolumeAndBoxes) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    start();
    registry_t *registry = shapes_registry_get();
    EXPECT_STREQ(registry_type_name(registry), "shape");
    // The getter, the global atomic and the table of registries by type name must all lead to the
    // same object.
    EXPECT_EQ(registry, g_shape_registry.load());
    EXPECT_EQ(registries_instance_get()->get("shape"), registry);
    // Only JSON assets under a "shapes/" folder with a name after it are shapes.
    EXPECT_EQ(registry_count(registry), 10u);
    // Two near misses: the folder's own name with nothing after it, and a key under another
    // folder. 0 is the answer for an id without a shape.
    EXPECT_EQ(shapes_id_get("base:shapes"), 0);
    EXPECT_EQ(shapes_id_get("base:models/slab"), 0);

    const shape_def_t *slab = shapes_def_get("base:shapes/slab");
    ASSERT_NE(slab, nullptr);
    // EXPECT_EQ on two char pointers compares addresses, so an equal copy of the text would fail
    // here.
    EXPECT_EQ(slab->id, intern_get("base:shapes/slab")) << "the whole asset key, interned";
    EXPECT_EQ(slab->model, intern_get("base:models/slab"));
    EXPECT_FLOAT_EQ(slab->volume, 0.5f);
    ASSERT_EQ(slab->box_count, 1);
    // Comparing bytes allows no tolerance; none is needed, since 0, 0.5 and 1 are exact as floats.
    const orient_aabb_t expect_slab{{0, 0, 0}, {1, 0.5f, 1}};
    EXPECT_EQ(memcmp(&slab->boxes[0], &expect_slab, sizeof(expect_slab)), 0);

    const shape_def_t *post = shapes_def_get("ns:shapes/post");
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->model, intern_get("ns:models/post"));
    // A shape without boxes has a null pointer along with its count of 0, so readers must go by
    // box_count before they touch boxes.
    EXPECT_EQ(post->boxes, nullptr);
    EXPECT_EQ(post->box_count, 0);

    // Values of the wrong type take their defaults and never reject the definition.
    for (const char *id : {"base:shapes/bare", "base:shapes/wrong_types"}) {
        const shape_def_t *def = shapes_def_get(id);
        ASSERT_NE(def, nullptr) << id;
        EXPECT_EQ(def->model, nullptr) << id;
        EXPECT_EQ(def->volume, 0.0f) << id;
        EXPECT_EQ(def->boxes, nullptr) << id;
        EXPECT_EQ(def->box_count, 0) << id;
    }
}

TEST_F(ShapesTest, CollisionBoxesKeepTheFirstFifteenObjects) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    start();
    const shape_def_t *many = shapes_def_get("base:shapes/stairs/many");
    ASSERT_NE(many, nullptr);
    ASSERT_EQ(many->box_count, SHAPES_BOX_MAX);
    // Box i spans i to i + 1 on axis 0, so its numbers give away its place in the source. The loop
    // thus proves that the first boxes are kept, and in their order.
    for (uint32_t i = 0; i < SHAPES_BOX_MAX; ++i) {
        EXPECT_EQ(many->boxes[i].min[0], static_cast<float>(i)) << i;
        EXPECT_EQ(many->boxes[i].max[0], static_cast<float>(i + 1)) << i;
    }

    // When no box results, the record looks like that of a shape with no collision at all: count 0
    // and a null pointer.
    const shape_def_t *numbers = shapes_def_get("base:shapes/number_boxes");
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(numbers->box_count, 0);
    EXPECT_EQ(numbers->boxes, nullptr);

    // [1, {max}, "x", {min: [0.25, "a"], max: [1, 2, 3, 4]}, null, {min: 7}]: non-objects take no place;
    // a corner that is missing, short or not a number reads as 0.
    const shape_def_t *mixed = shapes_def_get("base:shapes/mixed_boxes");
    ASSERT_NE(mixed, nullptr);
    // Three of the six elements are objects. In the second of them, min [0.25, "a"] gives 0.25, 0
    // for the string and 0 for the missing third number, while the fourth number of max is
    // ignored. {min: 7} has no array for either corner, so it still takes a place, as an all-zero
    // box.
    ASSERT_EQ(mixed->box_count, 3);
    const orient_aabb_t expect[3] = {
        {{0, 0, 0}, {1, 1, 1}},
        {{0.25f, 0, 0}, {1, 2, 3}},
        {{0, 0, 0}, {0, 0, 0}},
    };
    for (int i = 0; i < 3; ++i) {
        for (int a = 0; a < 3; ++a) {
            EXPECT_EQ(mixed->boxes[i].min[a], expect[i].min[a]) << "box " << i << " axis " << a;
            EXPECT_EQ(mixed->boxes[i].max[a], expect[i].max[a]) << "box " << i << " axis " << a;
        }
    }
}

TEST_F(ShapesTest, LookupsByIdAndByIndex) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    start();
    const char *ids[] = {
        "base:shapes/slab",        "base:shapes/sliver", "base:shapes/half_unit",    "base:shapes/bare",
        "base:shapes/wrong_types", "base:shapes/cube",   "base:shapes/number_boxes", "base:shapes/mixed_boxes",
        "base:shapes/stairs/many", "ns:shapes/post"};
    std::set<uint32_t> starts;
    for (const char *id : ids) {
        starts.insert(index_start(id));
    }
    // The loop below expects each id exactly at its start index. If two ids shared a start, one of
    // them would have to be placed elsewhere, so a new data file whose id collides must be
    // renamed.
    ASSERT_EQ(starts.size(), std::size(ids)) << "the data's ids are chosen not to share an index";
    for (const char *id : ids) {
        const uint8_t index = shapes_id_get(id);
        EXPECT_EQ(index, index_start(id)) << id;
        const shape_def_t *def = shapes_def_by_id(index);
        ASSERT_NE(def, nullptr) << id;
        EXPECT_STREQ(def->id, id);
        EXPECT_EQ(def, shapes_def_get(id));
        // For example, index 5 + 256 = 261, whose low 8 bits are 5 again.
        EXPECT_EQ(shapes_def_by_id(index + 256u), def) << "only the low 8 bits count";
    }

    // Unknown ids are the full cell; index 0 has no definition.
    EXPECT_EQ(shapes_id_get("base:shapes/unknown"), 0);
    EXPECT_EQ(shapes_id_get(nullptr), 0);
    EXPECT_EQ(shapes_def_get("base:shapes/unknown"), nullptr);
    EXPECT_EQ(shapes_def_get(nullptr), nullptr);
    EXPECT_EQ(shapes_def_by_id(0), nullptr);
    // The low 8 bits of 256 are 0, so this is index 0 once more.
    EXPECT_EQ(shapes_def_by_id(256), nullptr);
}

TEST_F(ShapesTest, UnitsAreSixteenthsRoundedHalfUpAndAtLeastOne) {
    ASSERT_TRUE(assets_folder_load(data_folder().c_str()));
    start();
    // Units are the volume times 16, rounded. 0.75 * 16 is 12 exactly; 1/32 * 16 is 0.5 and goes
    // up to 1; 0.03 * 16 is 0.48, which would round to 0 but is held at the minimum of 1.
    const struct {
        const char *id;
        uint32_t units;
    } cases[] = {
        {"base:shapes/slab", 8},         // 0.5
        {"base:shapes/sliver", 1},       // 0.03: 0.98 rounds to 1
        {"base:shapes/half_unit", 1},    // 1/32: 0.5 rounds up
        {"base:shapes/bare", 1},         // no volume: never 0
        {"base:shapes/wrong_types", 1},  // volume "0.5" is no number
        {"base:shapes/cube", 16},        // 1
        {"base:shapes/stairs/many", 12}, // 0.75
        {"ns:shapes/post", 4},           // 0.25
    };
    for (const auto &c : cases) {
        const uint8_t index = shapes_id_get(c.id);
        // Without this check an unknown id would be measured as index 0, the full cell, and the
        // cube's 16 units would pass by accident.
        ASSERT_NE(index, 0) << c.id;
        EXPECT_EQ(shapes_units(index), c.units) << c.id;
        EXPECT_EQ(shapes_units(index + 512u), c.units) << c.id;
    }
    // Index 0 has no definition and still counts as 16 units, unlike other indices without a
    // definition, which give 0 as checked below.
    EXPECT_EQ(shapes_units(0), 16u) << "the full cell";
    EXPECT_EQ(shapes_units(256), 16u);

    std::set<uint32_t> used;
    for (const auto &c : cases) {
        used.insert(shapes_id_get(c.id));
    }
    uint32_t free_index = 1;
    // The cases leave out two shapes of the folder, so the definition lookup is needed besides the
    // set. The ten shapes cannot fill 255 indices, so the search ends before it would wrap.
    while (used.count(free_index) || shapes_def_by_id(free_index)) {
        ++free_index;
    }
    EXPECT_EQ(shapes_units(free_index), 0u) << "no definition at index " << free_index;
}

TEST_F(ShapesTest, RescansKeepIndicesKeepUnreadableDefinitionsAndDropRemovedOnes) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a/shapes");
    // The path becomes the key: a/shapes/keep.json is found as "a:shapes/keep".
    const auto write = [&](const char *name, const char *text) {
        ASSERT_TRUE(test_write_text(dir.file(std::string("a/shapes/") + name + ".json"), text));
    };
    write("keep", R"({"volume": 0.5})");
    write("turns", R"({"volume": 0.25})");
    write("gone", R"({"volume": 1})");
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));

    std::atomic<int> ready{0};
    // Listening begins before start(), so that the rescans of the startup are counted as well.
    const uint64_t listener = events_listen(
        events_type_register("registry:ready"),
        [](const event_t *event, void *user) {
            const auto *payload = static_cast<const registry_event_ready_t *>(event->data);
            // The payload names the registry that is ready. Filtering on it keeps other
            // registries' events out of the exact count after the reload.
            if (strcmp(payload->type_name, "shape") == 0) {
                (*static_cast<std::atomic<int> *>(user))++;
            }
        },
        &ready);
    start();
    EXPECT_GE(ready.load(), 1) << "each rescan ends with registry:ready";

    const uint8_t keep = shapes_id_get("a:shapes/keep");
    const uint8_t turns = shapes_id_get("a:shapes/turns");
    const uint8_t gone = shapes_id_get("a:shapes/gone");
    ASSERT_NE(keep, 0);
    ASSERT_NE(turns, 0);
    ASSERT_NE(gone, 0);
    // The records picked up here are read after the reload: the read section keeps them allocated.
    auto read = std::make_unique<reclaim_read_scope_t>();
    // These pointers are used only for comparing and reading while the section is open.
    const shape_def_t *keep_before = shapes_def_by_id(keep);
    const shape_def_t *turns_before = shapes_def_by_id(turns);

    // The root of turns becomes an array, gone disappears, keep changes.
    write("turns", "[1, 2]");
    write("keep", R"({"volume": 1})");
    std::filesystem::remove(dir.file("a/shapes/gone.json"));
    // Starting again from 0 makes the count below that of the reload alone.
    ready = 0;
    log_capture_begin();
    reload();
    const std::string log = log_capture_end();
    EXPECT_EQ(ready.load(), 1);
    EXPECT_NE(log.find("[W][Shapes] Failed to parse shape definition 'a:shapes/turns'"), std::string::npos) << log;

    EXPECT_EQ(shapes_id_get("a:shapes/turns"), turns);
    EXPECT_EQ(shapes_def_by_id(turns), turns_before) << "the old definition stays";
    // Still 0.25 * 16 = 4 units: the unreadable file changed nothing.
    EXPECT_EQ(shapes_units(turns), 4u);
    EXPECT_EQ(shapes_id_get("a:shapes/gone"), 0);
    // The id no longer resolves, and its old index now answers as one without a definition.
    EXPECT_EQ(shapes_def_by_id(gone), nullptr);
    EXPECT_EQ(shapes_units(gone), 0u);
    EXPECT_EQ(shapes_id_get("a:shapes/keep"), keep);
    // A change makes a new record instead of writing into the old one. The open section keeps the
    // old one allocated, so its address cannot have been reused and the pointers must differ.
    EXPECT_NE(shapes_def_by_id(keep), keep_before);
    EXPECT_EQ(shapes_units(keep), 16u);
    EXPECT_FLOAT_EQ(keep_before->volume, 0.5f) << "a replaced definition stays readable inside the section";
    // The section ends here, before the next reload; keep_before and turns_before must not be
    // dereferenced from now on. The unique_ptr exists so that this can happen in mid-function.
    read.reset();

    // Back again: the same index.
    write("gone", R"({"volume": 0.5})");
    write("turns", R"({"volume": 0.75})");
    reload();
    // An id keeps its index even while it has no definition, so an index stored elsewhere means
    // the same shape once the file returns.
    EXPECT_EQ(shapes_id_get("a:shapes/gone"), gone);
    EXPECT_EQ(shapes_units(gone), 8u);
    EXPECT_EQ(shapes_units(turns), 12u);
    // The listener holds the address of the local counter, so it has to go before the function
    // returns.
    events_unlisten(listener);
}

TEST_F(ShapesTest, LockFreeReadersDuringRescans) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() + "/a/shapes");
    // All eight files have the same content, so the reader can judge a record without knowing
    // which shape it is: one box with a top of 0.5, and 8 units.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(test_write_text(dir.file("a/shapes/s" + std::to_string(i) + ".json"),
                                    R"({"volume": 0.5, "collision": [{"max": [1, 0.5, 1]}]})"));
    }
    ASSERT_TRUE(assets_folder_load(dir.path().c_str()));
    start();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> wrong{0};
    std::thread reader([&] {
        std::vector<const shape_def_t *> held(256);
        // Relaxed order is enough, because the flag only ends the loop and hands over no data.
        while (!stop.load(std::memory_order_relaxed)) {
            // One section per pass; the records picked up are read again at its end, after rescans.
            reclaim_read_scope_t read;
            for (uint32_t i = 1; i < 256; ++i) {
                const shape_def_t *def = shapes_def_by_id(i);
                // shapes_units() looks the index up anew and may see a later rescan than def does.
                // The check still holds, since each version of a shape has the same volume.
                if (def && (def->box_count != 1 || def->boxes[0].max[1] != 0.5f || shapes_units(i) != 8)) {
                    wrong++;
                }
                // Null is stored too, which clears a pointer from the previous pass whose section
                // has already ended.
                held[i] = def;
            }
            for (const shape_def_t *def : held) {
                if (def && def->boxes[0].max[1] != 0.5f) {
                    wrong++;
                }
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        reload();
    }
    // The flag must be set before join(), or the reader would loop forever and join() would never
    // return.
    stop = true;
    reader.join();
    EXPECT_EQ(wrong.load(), 0u);
    EXPECT_EQ(registry_count(shapes_registry_get()), 8u);
}

// A plain TEST, since the fixture would start the bus. Interning is the only service brought up
// beforehand.
TEST(ShapesWithoutBus, TheRegistryStartsButDoesNotListen) {
    ASSERT_TRUE(intern_init());
    log_capture_begin();
    ASSERT_NE(registries_init(), nullptr);
    const std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Shapes] Not listening for asset loads; shapes won't refresh on reload"), std::string::npos)
        << log;
    ASSERT_NE(shapes_registry_get(), nullptr);
    // The asset store was not started either, so there is nothing to scan and the registry is
    // empty but usable.
    EXPECT_EQ(registry_count(shapes_registry_get()), 0u);
    registries_shutdown(nullptr);
    EXPECT_EQ(shapes_registry_get(), nullptr);
    intern_shutdown();
}

} // namespace
