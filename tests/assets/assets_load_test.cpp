/*
 * Drives the asset store through its C functions against real folders, some from the test data
 * directory and some written into temporary directories. A typical test loads one or two folders,
 * then compares lookups, a copied list of the entries, the store's version, the recorded events or
 * the captured log with fixed expectations. Folder order matters throughout, because a later
 * folder overrides or merges into an earlier one and an unload rebuilds the content from the
 * folders that remain. The tests on the shared fixture get a running, empty store; the lifecycle
 * test at the end starts and stops the services itself.
 */
#include "assets_test_support.h"

#include "engine/platform/file.h"

#include <cstring>
#include <map>

namespace {

// Owned copy of one entry view. The strings are copied so that a list taken before an unload or
// reload can still be compared with one taken afterwards.
struct Listed {
    std::string key;
    asset_kind_t kind;
    std::string file;
    uint64_t size;
    uint64_t hash;
    bool outside;
};

bool _collect(const assets_entry_view_t *view, void *user) {
    // A view may carry no source file; std::string cannot be built from a null pointer, so that
    // case becomes an empty string.
    static_cast<std::vector<Listed> *>(user)->push_back({view->key, view->kind,
                                                         view->source_file ? view->source_file : "", view->size,
                                                         view->content_hash, view->outside != 0});
    return true;
}

// Keeps the order in which the store visits its entries, which several tests check.
std::vector<Listed> _list() {
    std::vector<Listed> out;
    assets_iterate(_collect, &out);
    return out;
}

// Matches on key and kind together, since ns/one.json and ns/one.txt both have the key ns:one. The
// result points into the given vector, so that vector must outlive it and stay unchanged; a
// missing entry gives null.
const Listed *_find(const std::vector<Listed> &listed, const std::string &key, asset_kind_t kind) {
    for (const Listed &entry : listed) {
        if (entry.key == key && entry.kind == kind) {
            return &entry;
        }
    }
    return nullptr;
}

bool _ends_with(const std::string &text, const std::string &tail) {
    // The length test comes first because the sizes are unsigned: with a tail longer than the text
    // the subtraction would wrap to a huge position and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// 64-bit FNV-1a, computed here independently of the store so that its content hashes have
// something to be checked against. The xor comes before the multiplication, which wraps modulo
// 2^64, and the bytes are read as unsigned so that values above 127 are not sign-extended.
uint64_t _fnv(const std::string &bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h = (h ^ c) * 0x100000001b3ull;
    }
    return h;
}

// Copies the bytes out instead of casting, as a string's buffer need not be aligned for the
// struct. A wrong payload size is recorded as a failure, but the copy stays within both buffers
// and any bytes not supplied remain zero.
assets_finished_event_t _finished(const AssetEvents::Entry &entry) {
    assets_finished_event_t event{};
    EXPECT_EQ(entry.payload.size(), sizeof(event));
    memcpy(&event, entry.payload.data(), std::min(entry.payload.size(), sizeof(event)));
    return event;
}

// A folder with one namespace made of (relative path, content) pairs.
void _write_tree(const TempDir &dir, const std::map<std::string, std::string> &files) {
    // The assertions below return only from this helper. After a failed write the remaining files
    // are not created, yet the calling test runs on with the failure recorded.
    for (const auto &[relative, content] : files) {
        std::string path = dir.file(relative);
        // Cuts the path at its last slash, so ns/doc.json first gets its ns directory; the file
        // could not be written without it.
        ASSERT_TRUE(file_dir_recursive_create(path.substr(0, path.rfind('/')).c_str()));
        ASSERT_TRUE(test_write_text(path, content));
    }
}

// The numbers in the log add up as 7 entries + 1 file for the key note.lua shares with note.txt +
// 1 broken document without an entry = 9 files.
TEST_F(AssetsTest, LoadsEveryKindAndReportsTheMalformedFileWithoutStopping) {
    std::string base = assets_test_dir("base");
    log_capture_begin();
    bool ok = assets_folder_load(base.c_str());
    std::string log = log_capture_end();

    // The broken file makes the result false, but everything else loaded.
    EXPECT_FALSE(ok);
    std::string broken = base + "/base/config/broken.json";
    EXPECT_NE(log.find("[W][Assets] Failed to parse asset '" + broken + "': Invalid value. (at byte 21)"),
              std::string::npos)
        << log;
    // A document that fails to parse leaves no entry behind, so its lookup gives null just like an
    // unknown key.
    EXPECT_EQ(assets_json_get("base:config/broken"), nullptr);
    EXPECT_NE(log.find("[I][Assets] Loaded 9 asset files from '" + base + "' (7 entries, version "), std::string::npos)
        << log;

    std::vector<Listed> listed = _list();
    // Must stop the test on a mismatch, because the loop below indexes an array of exactly seven
    // names with the list's positions.
    ASSERT_EQ(listed.size(), 7u);
    // Table order is walk order: names ascend at every level.
    const char *order[] = {"base:config/merge", "base:config/values", "base:fonts/ui",      "base:shaders/sky.frag",
                           "base:sounds/place", "base:texts/note",    "base:textures/stone"};
    for (size_t i = 0; i < listed.size(); i++) {
        EXPECT_EQ(listed[i].key, order[i]);
        EXPECT_FALSE(listed[i].outside);
    }

    EXPECT_EQ(assets_test_json_text("base:config/values"),
              R"({"list":["a","b"],"flag":true,"none":null,"count":7,"ratio":0.5,"neg":-3})");
    // note.txt sorts after note.lua, so it supplies the text asset.
    EXPECT_STREQ(assets_text_get("base:texts/note"), "note from txt\n");
    EXPECT_TRUE(_ends_with(_find(listed, "base:texts/note", ASSET_KIND_TEXT)->file, "/base/texts/note.txt"));
    EXPECT_STREQ(assets_text_get("base:shaders/sky.frag"), nullptr); // a shader is not a text asset

    // Starts at a value that is not the real size, so an output the store failed to write would
    // show up.
    uint64_t size = 99;
    // The entry is listed as base:textures/stone, but asking for a texture also finds it without
    // the textures/ part.
    const void *stone = assets_binary_get("base:stone", ASSET_KIND_TEXTURE, &size);
    ASSERT_NE(stone, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(stone), size), "\x89PNG\r\n\x1a\nstone");
    // The store keeps a zero byte after the content and does not count it: the 8 signature bytes
    // and the 5 of "stone" give size 13, and index 13 holds the zero.
    EXPECT_EQ(static_cast<const char *>(stone)[size], '\0');
    // The size output is optional; null is accepted for it.
    EXPECT_NE(assets_binary_get("base:shaders/sky.frag", ASSET_KIND_SHADER, nullptr), nullptr);
    EXPECT_NE(assets_binary_get("base:fonts/ui", ASSET_KIND_FONT, nullptr), nullptr);
    size = 99;
    // The key exists, but as a font. Asking for another kind finds nothing, and the size is reset
    // to 0 rather than left at 99.
    EXPECT_EQ(assets_binary_get("base:fonts/ui", ASSET_KIND_AUDIO, &size), nullptr);
    EXPECT_EQ(size, 0u);

    // Sizes and hashes: bytes as read, JSON by its compact serialisation.
    const Listed *sky = _find(listed, "base:shaders/sky.frag", ASSET_KIND_SHADER);
    std::string sky_text = test_read_text(base + "/base/shaders/sky.frag");
    EXPECT_EQ(sky->size, sky_text.size());
    EXPECT_EQ(sky->hash, _fnv(sky_text));
    const Listed *values = _find(listed, "base:config/values", ASSET_KIND_JSON);
    std::string values_text = assets_test_json_text("base:config/values");
    EXPECT_EQ(values->size, values_text.size());
    EXPECT_EQ(values->hash, _fnv(values_text));
    uint64_t copy_size = 0;
    // The copy belongs to the caller, who releases it with free(). For an entry that does not
    // exist the result is null and the size is set to 0, as checked below.
    void *copy = assets_entry_content_copy_alloc("base:shaders/sky.frag", ASSET_KIND_SHADER, &copy_size);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::string(static_cast<const char *>(copy), copy_size), sky_text);
    free(copy);
    EXPECT_EQ(assets_entry_content_copy_alloc("base:nothing", ASSET_KIND_TEXT, &copy_size), nullptr);
    EXPECT_EQ(copy_size, 0u);
}

TEST_F(AssetsTest, TwoFoldersOverrideAndMergeOneKey) {
    std::string base = assets_test_dir("base");
    std::string overlay = assets_test_dir("overlay");
    // The result is ignored on purpose: base contains broken.json, so this load returns false
    // although the rest of the folder is usable.
    assets_folder_load(base.c_str());
    EXPECT_TRUE(assets_folder_load(overlay.c_str()));

    // merge.json: objects merge per key, and the overlay's "replace": false appends arrays.
    EXPECT_EQ(assets_test_json_text("base:config/merge"),
              R"({"x":{"y":2,"z":3},"w":[1,2],"name":"base","replace":false})");
    // values.json: an overlay whose root is an array replaces the whole document.
    EXPECT_EQ(assets_test_json_text("base:config/values"), R"(["replaced","by","an","array"])");
    // A blob is replaced whole by the later folder.
    uint64_t size = 0;
    const void *place = assets_binary_get("base:sounds/place", ASSET_KIND_AUDIO, &size);
    EXPECT_EQ(std::string(static_cast<const char *>(place), size), "OggS overlay place");
    EXPECT_NE(assets_json_get("extra:config/thing"), nullptr);

    std::vector<Listed> listed = _list();
    // Seven entries from base plus one new key from the overlay. Overriding or merging an existing
    // key adds no entry.
    EXPECT_EQ(listed.size(), 8u);
    EXPECT_EQ(listed.back().key, "extra:config/thing"); // new keys join at the end
    // A merged document names the last file that contributed to it, even though its "z" and "name"
    // values still come from base.
    EXPECT_EQ(_find(listed, "base:config/merge", ASSET_KIND_JSON)->file, overlay + "/base/config/merge.json");
    EXPECT_EQ(_find(listed, "base:sounds/place", ASSET_KIND_AUDIO)->file, overlay + "/base/sounds/place.ogg");
    EXPECT_EQ(_find(listed, "base:fonts/ui", ASSET_KIND_FONT)->file, base + "/base/fonts/ui.ttf");

    // A full reload rebuilds folder by folder and reaches the same content.
    uint64_t version = assets_version();
    // The result tells whether every file could be read, not whether the content was rebuilt, so
    // false here goes together with an unchanged version and merge result.
    EXPECT_FALSE(assets_reload()); // the broken file still fails
    EXPECT_EQ(assets_version(), version);
    EXPECT_EQ(assets_test_json_text("base:config/merge"),
              R"({"x":{"y":2,"z":3},"w":[1,2],"name":"base","replace":false})");
}

TEST_F(AssetsTest, DeepMergeRules) {
    const std::string base_doc = R"({"x": {"y": 1, "z": 3}, "w": [1], "k": "v"})";
    // One merge rule: the same document as the first and the second folder supply it, and the
    // compact text expected afterwards. Keys of the base keep their positions and new keys follow
    // them, so the order in expected is part of the check.
    struct MergeCase {
        const char *name;
        std::string base;
        std::string overlay;
        std::string expected;
    };
    // In the case with two replace keys, the first one (false) selects appending, so [1] and [2]
    // become [1,2]. The keys themselves are merged like ordinary ones, so the later value true is
    // what remains in the result.
    const MergeCase cases[] = {
        {"an overlay changes only the keys it names", base_doc, R"({"x": {"y": 2}})",
         R"({"x":{"y":2,"z":3},"w":[1],"k":"v"})"},
        {"arrays are replaced by default", base_doc, R"({"w": [2]})", R"({"x":{"y":1,"z":3},"w":[2],"k":"v"})"},
        {"replace false appends arrays", base_doc, R"({"w": [2, 3], "replace": false})",
         R"({"x":{"y":1,"z":3},"w":[1,2,3],"k":"v","replace":false})"},
        {"replace true keeps replacing", base_doc, R"({"w": [2], "replace": true})",
         R"({"x":{"y":1,"z":3},"w":[2],"k":"v","replace":true})"},
        {"the first replace key decides", base_doc, R"({"replace": false, "w": [2], "replace": true})",
         R"({"x":{"y":1,"z":3},"w":[1,2],"k":"v","replace":true})"},
        {"append only joins arrays with arrays", base_doc, R"({"k": [1], "replace": false})",
         R"({"x":{"y":1,"z":3},"w":[1],"k":[1],"replace":false})"},
        {"mismatched types are replaced", base_doc, R"({"x": 5, "k": {"a": 1}})", R"({"x":5,"w":[1],"k":{"a":1}})"},
        {"an array root overlay replaces the document", base_doc, R"([1, 2])", R"([1,2])"},
        {"a non-object base is replaced", R"("text")", R"({"a": 1})", R"({"a":1})"},
        {"duplicate keys of the base collapse into the first", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 9})",
         R"({"a":9,"b":2})"},
        {"objects nested in arrays are values, not merged", R"({"l": [{"a": 1}]})", R"({"l": [{"b": 2}]})",
         R"({"l":[{"b":2}]})"},
    };
    for (const MergeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh directories for each case; they are removed at the end of the iteration, after
        // both folders have been unloaded.
        TempDir first;
        TempDir second;
        _write_tree(first, {{"ns/doc.json", c.base}});
        _write_tree(second, {{"ns/doc.json", c.overlay}});
        ASSERT_TRUE(assets_folder_load(first.path().c_str()));
        ASSERT_TRUE(assets_folder_load(second.path().c_str()));
        EXPECT_EQ(assets_test_json_text("ns:doc"), c.expected);
        // Without the two unloads the next case would merge its documents on top of this one's, as
        // the store lives for the whole test.
        ASSERT_TRUE(assets_folder_unload(second.path().c_str()));
        ASSERT_TRUE(assets_folder_unload(first.path().c_str()));
    }
}

TEST_F(AssetsTest, VersionDependsOnContentNotOnLoadOrder) {
    TempDir a;
    TempDir b;
    _write_tree(a, {{"ns/one.json", R"({"v": 1})"}, {"ns/one.txt", "one"}, {"ns/z.png", "z"}});
    _write_tree(b, {{"other/two.json", R"({"v": 2})"}, {"other/two.lua", "return 2"}});

    // A store without entries has version 0, which makes the non-zero check after the first load
    // meaningful.
    EXPECT_EQ(assets_version(), 0u);
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    uint64_t only_a = assets_version();
    EXPECT_NE(only_a, 0u);
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    uint64_t a_then_b = assets_version();
    EXPECT_NE(a_then_b, only_a);
    std::vector<Listed> first_order = _list();

    // Unloading a and loading it again puts its entries after b's: another order, the same version.
    ASSERT_TRUE(assets_folder_unload(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    std::vector<Listed> second_order = _list();
    ASSERT_EQ(first_order.size(), second_order.size());
    // In the first list an entry of a comes first, in the second one of b. This proves that the
    // order really changed before the versions are compared.
    EXPECT_NE(first_order.front().key, second_order.front().key);
    EXPECT_EQ(assets_version(), a_then_b);

    // A reload that finds identical files keeps the version; a changed byte changes it.
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(assets_version(), a_then_b);
    // The replacement has the same length as the old text, so a version built from sizes alone
    // would miss it.
    ASSERT_TRUE(test_write_text(a.file("ns/one.txt"), "One"));
    ASSERT_TRUE(assets_reload());
    EXPECT_NE(assets_version(), a_then_b);
    // Restoring the old bytes must bring back the old version, which a counter raised on each
    // reload would not do.
    ASSERT_TRUE(test_write_text(a.file("ns/one.txt"), "one"));
    ASSERT_TRUE(assets_reload());
    EXPECT_EQ(assets_version(), a_then_b);

    // The same key and content as another kind is another entry and another version.
    TempDir c;
    // Differs from a only in that the content "one" is now a sound instead of a text; the JSON
    // document and the image are identical.
    _write_tree(c, {{"ns/one.json", R"({"v": 1})"}, {"ns/one.wav", "one"}, {"ns/z.png", "z"}});
    ASSERT_TRUE(assets_folder_unload(a.path().c_str()));
    ASSERT_TRUE(assets_folder_load(c.path().c_str()));
    EXPECT_NE(assets_version(), a_then_b);
}

TEST_F(AssetsTest, EventsOfLoadsBatchesAndReloads) {
    TempDir a;
    TempDir b;
    // loose.json lies beside the namespace directory, not inside one, and is not counted: the load
    // below reports two files, not three.
    _write_tree(a, {{"ns/a.json", "{}"}, {"ns/b.txt", "b"}, {"loose.json", "{}"}});
    _write_tree(b, {{"other/c.ogg", "c"}});

    // A single load: started with the path, progress per asset file counting from 1, one finished.
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    std::vector<AssetEvents::Entry> seen = events.take();
    // One start, two progress events and one finish.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].name, "assets:load_started");
    EXPECT_EQ(seen[0].payload, a.path() + std::string(1, '\0'));
    const char *keys[] = {"ns:a", "ns:b"};
    for (uint32_t i = 0; i < 2; i++) {
        EXPECT_EQ(seen[1 + i].name, "assets:load_progress");
        const std::string &payload = seen[1 + i].payload;
        // The key follows 8 bytes of counters and is sent with its terminating zero, so "ns:a"
        // gives 8 + 4 + 1 = 13 bytes. The size is asserted before the copy below, which trusts it.
        ASSERT_EQ(payload.size(), 8 + strlen(keys[i]) + 1);
        assets_progress_event_t progress{};
        memcpy(&progress, payload.data(), payload.size());
        EXPECT_EQ(progress.done, i + 1);
        EXPECT_EQ(progress.total, 2u);
        EXPECT_STREQ(progress.key, keys[i]);
    }
    EXPECT_EQ(seen[3].name, "assets:load_finished");
    assets_finished_event_t finished = _finished(seen[3]);
    EXPECT_EQ(finished.count, 2u);
    EXPECT_EQ(finished.zero, 0u);
    EXPECT_EQ(finished.version, assets_version());

    // Two loads inside nested batches: both start and progress, one finished at the outermost end.
    assets_load_batch_begin();
    assets_load_batch_begin();
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    assets_load_batch_end();
    ASSERT_TRUE(assets_folder_load(b.path().c_str()));
    // The inner end has already run, so only the outermost one may send the finish. Taking the
    // events here also discards the starts and progress of both loads.
    EXPECT_EQ(AssetEvents::count(events.take(), "assets:load_finished"), 0u);
    assets_load_batch_end();
    seen = events.take();
    EXPECT_EQ(AssetEvents::count(seen, "assets:load_finished"), 1u);
    ASSERT_FALSE(seen.empty());
    finished = _finished(seen.back());
    // Folder a was loaded before, but its two files count again within this batch: 2 + 1 = 3.
    EXPECT_EQ(finished.count, 3u);
    EXPECT_EQ(finished.version, assets_version());

    // A batch without a load dispatches nothing; an unmatched end does nothing.
    assets_load_batch_begin();
    assets_load_batch_end();
    assets_load_batch_end();
    EXPECT_TRUE(events.take().empty());

    // A full reload is never deferred; its progress runs across folders.
    assets_load_batch_begin();
    ASSERT_TRUE(assets_reload());
    // Taken before the batch ends, so a finish found here can only come from the reload itself.
    seen = events.take();
    assets_load_batch_end();
    ASSERT_EQ(seen.size(), 5u);
    // The explicit length includes the terminating zero after the star, which the payload carries
    // too.
    EXPECT_EQ(seen[0].payload, std::string("*", 2));
    assets_progress_event_t last{};
    memcpy(&last, seen[3].payload.data(), seen[3].payload.size());
    EXPECT_EQ(last.done, 3u);
    // Folder a has been loaded twice by now, yet its files are counted once: two from a and one
    // from b.
    EXPECT_EQ(last.total, 3u);
    EXPECT_STREQ(last.key, "other:c");
    EXPECT_EQ(seen[4].name, "assets:load_finished");
    // The batch end adds no second finish, since the reload inside it does not count as a deferred
    // load.
    EXPECT_TRUE(events.take().empty());
}

TEST_F(AssetsTest, ReloadRequestedByEvent) {
    TempDir a;
    _write_tree(a, {{"ns/a.txt", "first"}});
    ASSERT_TRUE(assets_folder_load(a.path().c_str()));
    ASSERT_TRUE(test_write_text(a.file("ns/a.txt"), "second"));
    // Drops the events of the first load, so that the first one seen below belongs to the reload.
    events.take();
    ASSERT_TRUE(events_dispatch(events_type_register("assets:reload_requested"), nullptr, 0));
    // Taking the events flushes the bus, so the request has been handled before the text is read.
    std::vector<AssetEvents::Entry> seen = events.take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().payload, std::string("*", 2));
    EXPECT_STREQ(assets_text_get("ns:a"), "second");
}

TEST_F(AssetsTest, UnloadReloadsWithoutTheFolder) {
    std::string base = assets_test_dir("base");
    std::string overlay = assets_test_dir("overlay");
    assets_folder_load(base.c_str());
    uint64_t base_version = assets_version();
    assets_folder_load(overlay.c_str());

    log_capture_begin();
    EXPECT_FALSE(assets_folder_unload("/no/such/folder"));
    assets_folder_unload(overlay.c_str());
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Assets] Cannot unload unknown assets folder '/no/such/folder'"), std::string::npos);
    EXPECT_NE(log.find("[I][Assets] Unregistered assets folder '" + overlay + "'"), std::string::npos);
    EXPECT_NE(log.find("[I][Assets] Reloaded 9 asset files from 1 folders (7 entries, version "), std::string::npos)
        << log;
    // Removing the overlay must leave no trace. The merged document goes back to y = 1 and w = [1]
    // because the content is rebuilt from base.
    EXPECT_EQ(assets_version(), base_version);
    EXPECT_EQ(assets_test_json_text("base:config/merge"), R"({"x":{"y":1,"z":3},"w":[1],"name":"base"})");
    EXPECT_EQ(assets_json_get("extra:config/thing"), nullptr);

    // Once shutdown has begun, unloading only forgets the folder and reloads are no-ops.
    assets_begin_shutdown();
    EXPECT_TRUE(assets_folder_unload(base.c_str()));
    // A real reload would return false here because of broken.json, so true shows that no file was
    // read. The content stays available to lookups.
    EXPECT_TRUE(assets_reload());
    EXPECT_EQ(assets_version(), base_version);
    EXPECT_NE(assets_json_get("base:config/merge"), nullptr);
    // The folder was forgotten by the first call, so a second unload does not know it.
    EXPECT_FALSE(assets_folder_unload(base.c_str()));
}

TEST_F(AssetsTest, FailuresAndRefusals) {
    log_capture_begin();
    EXPECT_FALSE(assets_folder_load(nullptr));
    EXPECT_FALSE(assets_folder_load(""));
    EXPECT_FALSE(assets_folder_load("/no/such/assets"));
    // JSON entries are refused by kind before it matters whether the key exists; nothing is loaded
    // at this point.
    EXPECT_EQ(assets_binary_get("base:anything", ASSET_KIND_JSON, nullptr), nullptr);
    // A second init changes nothing and returns the running instance.
    EXPECT_EQ(assets_init(), iface);
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[W][Assets] Cannot open assets folder '/no/such/assets'"), std::string::npos);
    EXPECT_NE(log.find("[W][Assets] JSON assets have no raw bytes, use assets_json_get for 'base:anything'"),
              std::string::npos);
    EXPECT_NE(log.find("[W][Assets] Asset store already initialized"), std::string::npos);
    EXPECT_TRUE(events.take().empty());

    // A folder that could not be opened stays registered and is tried again by every reload.
    TempDir later;
    std::string path = later.file("late");
    log_capture_begin();
    EXPECT_FALSE(assets_folder_load(path.c_str()));
    EXPECT_FALSE(assets_reload());
    log = log_capture_end();
    // The two folders are /no/such/assets and late. The null and empty paths were refused without
    // being registered.
    EXPECT_NE(log.find("Reloaded 0 asset files from 2 folders (0 entries, version 0000000000000000)"),
              std::string::npos)
        << log;
    _write_tree(later, {{"late/ns/a.txt", "late"}});
    // The missing folder is still registered, so unloading it succeeds, and the reload this causes
    // picks up late, which now exists.
    EXPECT_TRUE(assets_folder_unload("/no/such/assets"));
    EXPECT_STREQ(assets_text_get("ns:a"), "late");

    // Keys too long or climbing out of the folder are skipped with a warning; the load goes on.
    TempDir odd;
    // Gives a key of 3 + 125 = 128 characters, counting "ns:", which is already too long.
    std::string long_name = "ns/" + std::string(125, 'l') + ".txt";
    // Without its .json ending the name ...json is "..", which would make the key ns:.. and point
    // to the parent directory.
    _write_tree(odd, {{long_name, "long"}, {"ns/...json", "{}"}, {"ns/ok.txt", "ok"}});
    log_capture_begin();
    // Skipped paths are warnings and not failures, so the result stays true.
    EXPECT_TRUE(assets_folder_load(odd.path().c_str()));
    log = log_capture_end();
    EXPECT_NE(log.find("[W][Assets] Asset path '" + long_name + "' is too long for a key, skipping it"),
              std::string::npos);
    EXPECT_NE(log.find("[W][Assets] Asset path 'ns/...json' would give a key outside its folder, skipping it"),
              std::string::npos);
    EXPECT_STREQ(assets_text_get("ns:ok"), "ok");

    // Nesting deeper than the store accepts is reported like any parse failure.
    TempDir deep;
    // The second document shows that 200 levels are still accepted. The first is refused at byte
    // 512, long before its 100000 brackets have been read.
    _write_tree(deep, {{"ns/deep.json", std::string(100000, '[') + std::string(100000, ']')},
                       {"ns/fine.json", std::string(200, '[') + std::string(200, ']')}});
    log_capture_begin();
    EXPECT_FALSE(assets_folder_load(deep.path().c_str()));
    log = log_capture_end();
    EXPECT_NE(log.find("Failed to parse asset '" + deep.file("ns/deep.json") + "': nesting too deep (at byte 512)"),
              std::string::npos)
        << log;
    EXPECT_NE(assets_json_get("ns:fine"), nullptr);
}

// Uses no fixture because it needs a process state in which neither the store nor the event bus is
// running.
TEST(AssetsLifecycle, NothingBeforeInitAndAfterShutdown) {
    EXPECT_EQ(assets_get(), nullptr);
    EXPECT_EQ(assets_json_get("base:x"), nullptr);
    EXPECT_EQ(assets_text_get("base:x"), nullptr);
    EXPECT_EQ(assets_binary_get("base:x", ASSET_KIND_AUDIO, nullptr), nullptr);
    EXPECT_EQ(assets_version(), 0u);
    EXPECT_FALSE(assets_reload());
    EXPECT_FALSE(assets_folder_load(assets_test_dir("base").c_str()));
    // Before init the batch calls and a shutdown with null have nothing to act on and must simply
    // return.
    assets_load_batch_begin();
    assets_load_batch_end();
    assets_shutdown(nullptr);

    log_capture_begin();
    EXPECT_EQ(assets_init(), nullptr);
    EXPECT_NE(log_capture_end().find("[E][Assets] The asset store requires a running event bus"), std::string::npos);

    // The interned strings and the bus have to run before the store, and they are stopped in the
    // reverse order at the end.
    ASSERT_TRUE(intern_init());
    ASSERT_NE(events_init(), nullptr);
    assets_iface_t *iface = assets_init();
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(assets_get(), iface);
    EXPECT_EQ(iface->folder_load, &assets_folder_load);
    EXPECT_EQ(iface->iterate, &assets_iterate);
    ASSERT_TRUE(iface->folder_load(assets_test_dir("overlay").c_str()));
    EXPECT_NE(iface->json_get("extra:config/thing"), nullptr);

    // Its address serves as an instance pointer that the store never handed out.
    int other = 0;
    log_capture_begin();
    assets_shutdown(reinterpret_cast<assets_iface_t *>(&other));
    EXPECT_NE(log_capture_end().find(
                  "[W][Assets] assets_shutdown called with an unknown instance, shutting down the store anyway"),
              std::string::npos);
    EXPECT_EQ(assets_get(), nullptr);
    EXPECT_EQ(assets_json_get("extra:config/thing"), nullptr);

    // A new start begins empty.
    iface = assets_init();
    ASSERT_NE(iface, nullptr);
    EXPECT_EQ(assets_version(), 0u);
    // With no folder registered a reload succeeds and loads nothing, which shows that the shutdown
    // also dropped the overlay's registration.
    EXPECT_TRUE(assets_reload());
    EXPECT_EQ(assets_json_get("extra:config/thing"), nullptr);
    assets_shutdown(iface);
    events_shutdown();
    intern_shutdown();
}

} // namespace
