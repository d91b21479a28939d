// The worlds folder: listing, creation from the template, opening with dimensions, renaming, deletion,
// disabled plug-ins, reload, events and the JSON file functions.
#include "worlds/worlds_fixture.h"

#include "engine/cmdline.h"
#include "engine/events.h"
#include "engine/platform/file.h"
#include "engine/platform/process.h"
#include "engine/platform/uuid.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <mutex>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Follows one world through its whole life. The steps build on each other: each restart() ends one
// listing and starts another from the files on disk, so what passes after it has been stored and
// not just kept in memory.
TEST_F(WorldsTest, CreateListOpenRenameDeleteInATemporaryFolder) {
    // The second argument decides how new worlds are written. With 1 the template is merged in at
    // creation; with 0 only the overrides and a "temp" mark are stored, and the rest waits for the
    // first open.
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    EXPECT_EQ(worlds_base_path_get(), base());
    // The overrides stay the caller's. They are destroyed straight after the call, so
    // worlds_create must not keep pointers into this document.
    json_document_t *overrides = worlds_test_parse(R"({"name":"Alpha"})");
    ASSERT_TRUE(worlds_create("alpha", overrides));
    json_document_destroy(overrides);
    // Without overrides the world takes the template's display name, "New World".
    ASSERT_TRUE(worlds_create("beta", nullptr));

    // Listed by display name: "Alpha" before "New World".
    EXPECT_THAT(worlds_test_list_keys(), ElementsAre("alpha", "beta"));
    world_entry_t *alpha = worlds_test_find("alpha");
    ASSERT_NE(alpha, nullptr);
    EXPECT_STREQ(alpha->name, "Alpha");
    EXPECT_EQ(std::string(alpha->path), world_dir("alpha"));
    // Dimensions are read by worlds_open, not by listing or creation, so an unopened world has
    // none yet.
    EXPECT_EQ(alpha->dim_count, 0u);
    uuid_t uuid;
    ASSERT_NE(worlds_uuid_get(alpha), nullptr);
    EXPECT_TRUE(uuid_parse(worlds_uuid_get(alpha), &uuid));

    // A fresh listing finds the same worlds from their files.
    restart();
    EXPECT_THAT(worlds_test_list_keys(), ElementsAre("alpha", "beta"));
    // The restart rebuilt the list, so the entry is looked up again instead of using the pointer
    // obtained before it.
    alpha = worlds_test_find("alpha");
    ASSERT_TRUE(worlds_open(alpha));
    EXPECT_EQ(worlds_get(), alpha);
    // The lock file holds the process id in decimal and a newline, which ties the open world to
    // this process.
    EXPECT_EQ(test_read_text(world_dir("alpha") + "/lock"), std::to_string(process_pid_self()) + "\n");
    // The template lists one dimension. Its name is the last part of the asset key:
    // "base:world/dimensions/overworld" gives "overworld".
    ASSERT_EQ(alpha->dim_count, 1u);
    const dimension_entry_t &dim = alpha->dims[0];
    EXPECT_STREQ(dim.name, "overworld");
    EXPECT_STREQ(dim.definition, WORLDS_OVERWORLD_KEY);
    EXPECT_STREQ(dim.worldgen, "base:worldgen/overworld");
    EXPECT_STREQ(dim.empty_block, "base:air");
    EXPECT_EQ(dim.base_y, 64);
    ASSERT_NE(dim.physics, nullptr);
    EXPECT_TRUE(dim.physics->IsObject());
    ASSERT_NE(dim.ambience, nullptr);
    EXPECT_TRUE(dim.ambience->IsArray());
    // Opening copies the definition asset into the world's folder and adds a "definition" member
    // that names the source. Later opens read this copy first.
    json_document_t *written = worlds_test_read(world_dir("alpha") + "/dimensions/overworld/dimension.json");
    EXPECT_STREQ((*written)["definition"].GetString(), WORLDS_OVERWORLD_KEY);
    json_document_destroy(written);

    // The open world can be neither renamed nor deleted.
    log_capture_begin();
    EXPECT_FALSE(worlds_name_set("alpha", "Other"));
    EXPECT_FALSE(worlds_delete("alpha"));
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("Cannot rename world 'alpha': it is open"));
    EXPECT_THAT(log, HasSubstr("Cannot delete world 'alpha': it is open"));

    // Shutdown releases the lock.
    restart();
    EXPECT_FALSE(file_exists((world_dir("alpha") + "/lock").c_str()));

    log_capture_begin();
    // Only the display name changes; the key and the folder stay "alpha". The order flips because
    // "beta" is shown as "New World", which sorts before "Zulu".
    ASSERT_TRUE(worlds_name_set("alpha", "Zulu"));
    EXPECT_THAT(log_capture_end(), HasSubstr("Renamed world 'alpha' to 'Zulu'"));
    EXPECT_THAT(worlds_test_list_keys(), ElementsAre("beta", "alpha"));
    json_document_t *renamed = worlds_test_read(world_file("alpha"));
    EXPECT_STREQ((*renamed)["name"].GetString(), "Zulu");
    // The new name is the last member of the file: a replaced key moves to the end and does not
    // keep its old place.
    EXPECT_EQ(worlds_test_member_names(*renamed).back(), "name");
    json_document_destroy(renamed);
    EXPECT_STREQ(worlds_test_find("alpha")->name, "Zulu");

    // Renaming to the current name writes nothing.
    ASSERT_TRUE(test_write_text(world_file("alpha"), R"({ "name" : "Zulu" , "x": 1 })"));
    restart();
    EXPECT_TRUE(worlds_name_set("alpha", "Zulu"));
    EXPECT_EQ(test_read_text(world_file("alpha")), R"({ "name" : "Zulu" , "x": 1 })");

    log_capture_begin();
    EXPECT_TRUE(worlds_delete("alpha"));
    // The first deletion already took the entry out of the list, so the second finds nothing and
    // fails.
    EXPECT_FALSE(worlds_delete("alpha"));
    log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("Deleted world 'alpha'"));
    EXPECT_THAT(log, HasSubstr("Cannot delete world 'alpha': not found"));
    EXPECT_FALSE(file_exists(world_dir("alpha").c_str()));
    EXPECT_THAT(worlds_test_list_keys(), ElementsAre("beta"));
}

TEST_F(WorldsTest, ListingSkipsFoldersWithoutAnObjectAndSortsBytewise) {
    std::filesystem::create_directories(world_dir("no_file"));
    std::filesystem::create_directories(world_dir("array"));
    std::filesystem::create_directories(world_dir("broken"));
    std::filesystem::create_directories(world_dir("lower"));
    std::filesystem::create_directories(world_dir("upper"));
    ASSERT_TRUE(test_write_text(world_file("array"), "[1, 2]"));
    // The comma after the last member makes this invalid JSON, unlike the array above, which
    // parses but is no object. The two cases are logged differently.
    ASSERT_TRUE(test_write_text(world_file("broken"), "{\"name\": \"x\",}"));
    ASSERT_TRUE(test_write_text(world_file("lower"), R"({"name": "apple"})"));
    ASSERT_TRUE(test_write_text(world_file("upper"), R"({"name": "Zebra"})"));

    log_capture_begin();
    // Listing happens inside worlds_init, so the log capture has to surround this call.
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("World 'array' skipped: world.json is not a JSON object"));
    EXPECT_THAT(log, HasSubstr("Invalid JSON in '" + world_file("broken") + "': "));
    // Five folders exist, but the one without world.json, the array and the broken file do not
    // count, which leaves two.
    EXPECT_THAT(log, HasSubstr("Found 2 world(s) in '" + base() + "'"));
    // A capital letter sorts before any lower-case letter.
    EXPECT_THAT(worlds_test_list_keys(), ElementsAre("upper", "lower"));

    // Equal display names keep discovery order.
    json_document_t *same = worlds_test_parse(R"({"name":"Same"})");
    // The keys are created against their alphabetical order. If ties were broken by key, "first"
    // would lead; the expected list puts "second" in front because it was found earlier. "Same"
    // comes before "Zebra" since 'S' is less than 'Z'.
    ASSERT_TRUE(worlds_create("second", same));
    ASSERT_TRUE(worlds_create("first", same));
    json_document_destroy(same);
    EXPECT_THAT(worlds_test_list_keys(), ElementsAre("second", "first", "upper", "lower"));

    log_capture_begin();
    // A second init without a shutdown in between is refused, even for the same folder.
    EXPECT_FALSE(worlds_init(base().c_str(), 1));
    EXPECT_THAT(log_capture_end(), HasSubstr("Already initialized"));
}

TEST_F(WorldsTest, KeysAndDimensionNamesOutsideTheAlphabetAreRefused) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    const std::string long_key(200, 'k');
    // The list covers path separators, an empty key, excess length, a space, a dot and a trailing
    // newline. A key becomes a folder name, so "../x" would otherwise point outside the worlds
    // folder.
    const char *bad_keys[] = {"../x", "a/b", "", long_key.c_str(), "a b", ".", "x\n"};
    for (const char *key : bad_keys) {
        log_capture_begin();
        EXPECT_FALSE(worlds_create(key, nullptr)) << key;
        EXPECT_FALSE(worlds_name_set(key, "n")) << key;
        EXPECT_FALSE(worlds_delete(key)) << key;
        EXPECT_FALSE(worlds_disabled_plugins_set(key, nullptr, 0)) << key;
        char names[2][WORLDS_PLUGIN_NAME_SIZE];
        EXPECT_EQ(worlds_disabled_plugins_get(key, names, 2), 0u) << key;
        std::string log = log_capture_end();
        EXPECT_THAT(log, HasSubstr("Invalid world key '" + std::string(key) + "' (a-z, A-Z, 0-9, '-' and '_' only)"));
        // With no "not found" in the log, the key must have been checked before any lookup. A
        // refused key never gets as far as the list.
        EXPECT_THAT(log, Not(HasSubstr("not found")));
    }
    log_capture_begin();
    EXPECT_FALSE(worlds_create(nullptr, nullptr));
    EXPECT_THAT(log_capture_end(), HasSubstr("Invalid world key '(null)'"));
    // Had "../x" been joined to the base path unchecked, a folder would have appeared beside the
    // worlds folder.
    EXPECT_FALSE(file_exists(tmp_.file("x").c_str()));
    // The longest valid key has 63 characters, which fills a 64-byte buffer together with its NUL.
    // One more character is refused.
    EXPECT_TRUE(worlds_create(std::string(63, 'k').c_str(), nullptr));
    EXPECT_FALSE(worlds_create(std::string(64, 'k').c_str(), nullptr));

    // A folder whose name is no key is not listed.
    std::filesystem::create_directories(world_dir("bad name"));
    // The content is a valid object, so the folder's name is the only reason left for skipping it.
    ASSERT_TRUE(test_write_text(world_file("bad name"), "{}"));
    log_capture_begin();
    restart();
    EXPECT_THAT(log_capture_end(), HasSubstr("World 'bad name' skipped: invalid world key"));
    EXPECT_EQ(worlds_test_find("bad name"), nullptr);

    // Dimension names from world.json and from the dimensions folder.
    ASSERT_TRUE(fake_assets_json_set("base:..", "{}"));
    ASSERT_TRUE(fake_assets_json_set("base:bad dim", "{}"));
    // The names come from the text after the last ':' or '/', so these entries give "..", "bad
    // dim" and "overworld". Only the last is a valid name.
    json_document_t *overrides =
        worlds_test_parse(R"({"dimensions":["base:..","base:bad dim","base:world/dimensions/overworld"]})");
    ASSERT_TRUE(worlds_create("dims", overrides));
    json_document_destroy(overrides);
    // This dimension is not listed in world.json. It is found by scanning the dimensions folder,
    // which has to apply the same name check.
    std::filesystem::create_directories(world_dir("dims") + "/dimensions/sp ace");
    ASSERT_TRUE(test_write_text(world_dir("dims") + "/dimensions/sp ace/dimension.json", "{}"));
    log_capture_begin();
    ASSERT_TRUE(worlds_open(worlds_test_find("dims")));
    std::string log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("Dimension '..' skipped: invalid dimension name"));
    EXPECT_THAT(log, HasSubstr("Dimension 'bad dim' skipped: invalid dimension name"));
    EXPECT_THAT(log, HasSubstr("Dimension 'sp ace' skipped: invalid dimension name"));
    world_entry_t *dims = worlds_get();
    ASSERT_EQ(dims->dim_count, 1u);
    EXPECT_STREQ(dims->dims[0].name, "overworld");
    // With ".." accepted, the path "dims/dimensions/../dimension.json" would resolve to
    // "dims/dimension.json", so no file may exist there.
    EXPECT_FALSE(file_exists((world_dir("dims") + "/dimension.json").c_str()));
    EXPECT_FALSE(file_exists((world_dir("dims") + "/dimensions/bad dim").c_str()));
}

TEST_F(WorldsTest, ClientWorldIsCompletedFromTheTemplateOnFirstOpen) {
    // With 0, creation leaves the template out. The world stays incomplete until it is opened
    // after an init with 1.
    ASSERT_TRUE(worlds_init(base().c_str(), 0));
    json_document_t *overrides = worlds_test_parse(R"({"name":"Client","game":{"pvp":true},"temp":false})");
    ASSERT_TRUE(worlds_create("client", overrides));
    json_document_destroy(overrides);
    json_document_t *made = worlds_test_read(world_file("client"));
    EXPECT_THAT(worlds_test_member_names(*made), ElementsAre("name", "game", "temp"));
    // The overrides said false. Creation sets "temp" to true itself, so a caller cannot clear the
    // mark.
    EXPECT_TRUE((*made)["temp"].IsTrue());
    json_document_destroy(made);

    restart(1);
    ASSERT_TRUE(worlds_open(worlds_test_find("client")));
    // Opening has rewritten the file: "temp" is gone, and the seed and uuid that the client file
    // lacked have been added.
    json_document_t *done = worlds_test_read(world_file("client"));
    // Template keys first; the world's own values win, replaced keys move to the end, objects merge.
    EXPECT_THAT(worlds_test_member_names(*done), ElementsAre("dimensions", "game", "rules", "name", "seed", "uuid"));
    EXPECT_STREQ((*done)["name"].GetString(), "Client");
    // "difficulty" comes from the template and "pvp" from the overrides. Had "game" been replaced
    // whole, "difficulty" would be missing.
    EXPECT_STREQ((*done)["game"]["difficulty"].GetString(), "normal");
    EXPECT_TRUE((*done)["game"]["pvp"].IsTrue());
    EXPECT_TRUE((*done)["seed"].IsInt64());
    uuid_t uuid;
    EXPECT_TRUE(uuid_parse((*done)["uuid"].GetString(), &uuid));
    json_document_destroy(done);
    EXPECT_STREQ(worlds_get()->name, "Client");
    EXPECT_EQ(worlds_get()->dim_count, 1u);
}

TEST_F(WorldsTest, OverridesMergeIntoTheTemplate) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    json_document_t *overrides =
        worlds_test_parse(R"({"rules":[9],"game":{"pvp":true,"extra":{"a":1}},"name":"Merged","seed":1.5})");
    ASSERT_TRUE(worlds_create("merged", overrides));
    json_document_destroy(overrides);
    json_document_t *doc = worlds_test_read(world_file("merged"));
    EXPECT_THAT(worlds_test_member_names(*doc), ElementsAre("dimensions", "game", "rules", "name", "seed", "uuid"));
    EXPECT_THAT(worlds_test_member_names((*doc)["game"]), ElementsAre("difficulty", "pvp", "extra"));
    EXPECT_TRUE((*doc)["game"]["pvp"].IsTrue());
    // Arrays are replaced, not merged or joined: the template's "rules" give way to the single
    // element 9. Only objects merge member by member.
    ASSERT_EQ((*doc)["rules"].Size(), 1u);
    EXPECT_EQ((*doc)["rules"][0].GetInt(), 9);
    // A real seed is kept as it is.
    EXPECT_DOUBLE_EQ((*doc)["seed"].GetDouble(), 1.5);
    json_document_destroy(doc);

    // A non-object override is ignored.
    json_document_t *array = worlds_test_parse("[1]");
    ASSERT_TRUE(worlds_create("arrayed", array));
    json_document_destroy(array);
    json_document_t *plain = worlds_test_read(world_file("arrayed"));
    EXPECT_STREQ((*plain)["name"].GetString(), "New World");
    json_document_destroy(plain);
}

TEST_F(WorldsTest, SeedComesFromAFreshUuidAndBadSeedsAndUuidsAreReplaced) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    // The seed is the UUID's first eight bytes big-endian: its version nibble 4 sits in bits 12..15.
    for (int i = 0; i < 16; ++i) {
        std::string key = "seeded" + std::to_string(i);
        ASSERT_TRUE(worlds_create(key.c_str(), nullptr));
        json_document_t *doc = worlds_test_read(world_file(key));
        ASSERT_TRUE((*doc)["seed"].IsInt64());
        // The seed is stored as a signed number and may be negative. The cast keeps its bits and
        // makes the shift below well defined.
        uint64_t seed = static_cast<uint64_t>((*doc)["seed"].GetInt64());
        EXPECT_EQ((seed >> 12) & 0xF, 4u) << seed;
        json_document_destroy(doc);
    }

    // A string is not taken for a number, even if it holds digits: "12" is replaced by a generated
    // seed. The malformed uuid is replaced in the same way.
    json_document_t *overrides = worlds_test_parse(R"({"seed":"12","uuid":"not-a-uuid"})");
    ASSERT_TRUE(worlds_create("strings", overrides));
    json_document_destroy(overrides);
    json_document_t *doc = worlds_test_read(world_file("strings"));
    EXPECT_TRUE((*doc)["seed"].IsInt64());
    uuid_t uuid;
    EXPECT_TRUE(uuid_parse((*doc)["uuid"].GetString(), &uuid));
    json_document_destroy(doc);

    // Opening gives a world that lost its uuid a new one.
    ASSERT_TRUE(test_write_text(world_file("strings"), R"({"name":"Strings","seed":7})"));
    restart();
    ASSERT_TRUE(worlds_open(worlds_test_find("strings")));
    ASSERT_NE(worlds_uuid_get(worlds_get()), nullptr);
    EXPECT_TRUE(uuid_parse(worlds_uuid_get(worlds_get()), &uuid));
    json_document_t *reopened = worlds_test_read(world_file("strings"));
    // Completion adds only what is missing or unusable, so the valid seed 7 survives while the
    // uuid is new.
    EXPECT_EQ((*reopened)["seed"].GetInt(), 7);
    // The new uuid is also written to disk. If it lived only in memory, the world would get
    // another identity at every open.
    EXPECT_STREQ((*reopened)["uuid"].GetString(), worlds_uuid_get(worlds_get()));
    json_document_destroy(reopened);
}

TEST_F(WorldsTest, CreateRefusesExistingWorldsAndReusesAnUnlistedFolder) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    ASSERT_TRUE(worlds_create("one", nullptr));
    log_capture_begin();
    EXPECT_FALSE(worlds_create("one", nullptr));
    EXPECT_THAT(log_capture_end(), HasSubstr("World 'one' already exists"));

    // A folder without world.json is no listed world, so its key is free. Creation then adds to
    // the folder and leaves what is already there.
    std::filesystem::create_directories(world_dir("reused") + "/keep");
    EXPECT_TRUE(worlds_create("reused", nullptr));
    EXPECT_TRUE(file_exists((world_dir("reused") + "/keep").c_str()));

    // A world.json that could not be listed (too large, or not JSON) holds the world's seed: never replaced.
    restart();
    for (const std::string &text : {std::string("{\"seed\": 12,"), std::string(WORLDS_FILE_SIZE_MAX + 1, ' ')}) {
        std::filesystem::create_directories(world_dir("kept"));
        ASSERT_TRUE(test_write_text(world_file("kept"), text));
        // The listing has to see the unreadable file first. The world is then missing from the
        // list although its world.json exists, which is the state worlds_create must recognise.
        restart();
        log_capture_begin();
        EXPECT_FALSE(worlds_create("kept", nullptr));
        EXPECT_THAT(
            log_capture_end(),
            HasSubstr("World 'kept' not created: its world.json exists but cannot be read; repair or remove it"));
        EXPECT_EQ(test_read_text(world_file("kept")), text);
    }

    // A failed write of world.json fails the creation and lists nothing.
    std::filesystem::create_directories(world_dir("stuck") + "/world.json.tmp/x");
    log_capture_begin();
    EXPECT_FALSE(worlds_create("stuck", nullptr));
    EXPECT_THAT(log_capture_end(), HasSubstr("Failed to write '" + world_file("stuck") + "'"));
    EXPECT_EQ(worlds_test_find("stuck"), nullptr);
}

TEST_F(WorldsTest, KeyFromNameGivesAFreeSlug) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    char key[64];
    // The name is reduced step by step: 'É' becomes "e", capitals become small, the two spaces
    // give a single underscore, and the closing "!" leaves none behind.
    ASSERT_TRUE(worlds_key_from_name("Émile  Zola 2!", key, sizeof(key)));
    EXPECT_STREQ(key, "emile_zola_2");
    // A name without any usable character falls back to "world".
    ASSERT_TRUE(worlds_key_from_name("!!!", key, sizeof(key)));
    EXPECT_STREQ(key, "world");
    ASSERT_TRUE(worlds_create("world", nullptr));
    // An unlisted folder takes its name too.
    std::filesystem::create_directories(world_dir("world_2"));
    // "world" is listed and "world_2" exists as a folder, so both are taken. Numbering starts at
    // 2, which makes "world_3" the first free key.
    ASSERT_TRUE(worlds_key_from_name("***", key, sizeof(key)));
    EXPECT_STREQ(key, "world_3");
    // The buffer must have room for the longest key and its NUL, 64 bytes. A smaller one is
    // refused even if the result would fit, as "x" does here.
    EXPECT_FALSE(worlds_key_from_name("x", key, 63));
    // A long name is cut so that every candidate is a valid key.
    ASSERT_TRUE(worlds_key_from_name(std::string(300, 'a').c_str(), key, sizeof(key)));
    EXPECT_TRUE(worlds_create(key, nullptr));
}

TEST_F(WorldsTest, DimensionsComeFromFilesFirstThenAssetsThenUnnamedFolders) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    // One good entry is mixed with a second key that gives the same name "overworld", a number, an
    // empty string, a key without an asset and one that ends in '/', so its name is empty. Only
    // the first yields a dimension.
    json_document_t *overrides = worlds_test_parse(
        R"({"dimensions":["base:world/dimensions/overworld","other:overworld",5,"","base:missing","base:x/"]})");
    ASSERT_TRUE(worlds_create("w", overrides));
    json_document_destroy(overrides);
    const std::string dims = world_dir("w") + "/dimensions";
    std::filesystem::create_directories(dims + "/extra");
    // "extra" is missing from the list in world.json, so it must be found by its folder. Its
    // "worldgen" has the wrong type and is read as absent, not as an error.
    ASSERT_TRUE(test_write_text(dims + "/extra/dimension.json", R"({"base_y": -12, "worldgen": 3})"));
    std::filesystem::create_directories(dims + "/listed_array");
    ASSERT_TRUE(test_write_text(dims + "/listed_array/dimension.json", "[]"));

    log_capture_begin();
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    std::string log = log_capture_end();
    EXPECT_THAT(log,
                HasSubstr("Dimension 'missing' skipped: no dimension.json and no definition asset 'base:missing'"));
    EXPECT_THAT(log, HasSubstr("Dimension 'listed_array' skipped: dimension.json is not a JSON object"));
    EXPECT_THAT(log, HasSubstr("Opened world 'w' (2 dimension(s))"));
    world_entry_t *world = worlds_get();
    ASSERT_EQ(world->dim_count, 2u);
    // Listed dimensions come first and those found only as folders follow.
    EXPECT_STREQ(world->dims[0].name, "overworld");
    EXPECT_STREQ(world->dims[1].name, "extra");
    EXPECT_EQ(world->dims[1].base_y, -12);
    EXPECT_EQ(world->dims[1].worldgen, nullptr);
    EXPECT_EQ(world->dims[1].definition, nullptr);
    EXPECT_EQ(world->dims[1].physics, nullptr);

    // A hand-edited dimension.json survives; a deleted one comes back from its asset; a broken one too.
    const std::string overworld = dims + "/overworld/dimension.json";
    // The edited file has no "definition" member, so the field is null after opening. The asset is
    // not merged into a readable file.
    ASSERT_TRUE(test_write_text(overworld, R"({"worldgen":"edited"})"));
    restart();
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    EXPECT_STREQ(worlds_get()->dims[0].worldgen, "edited");
    EXPECT_EQ(worlds_get()->dims[0].definition, nullptr);
    ASSERT_TRUE(test_write_text(overworld, "{oops"));
    restart();
    log_capture_begin();
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    log = log_capture_end();
    EXPECT_THAT(log, HasSubstr("Invalid JSON in '" + overworld + "'"));
    // The broken file is kept beside the copy of the definition that replaces it.
    EXPECT_THAT(log, HasSubstr("dimension.json of dimension 'overworld' is damaged: kept as '" + overworld +
                               ".damaged.1'; using the definition asset '" + WORLDS_OVERWORLD_KEY + "'"));
    // The damaged text is kept byte for byte, so hand edits can still be recovered from it.
    EXPECT_EQ(test_read_text(overworld + ".damaged.1"), "{oops");
    EXPECT_STREQ(worlds_get()->dims[0].worldgen, "base:worldgen/overworld");
    std::filesystem::remove(overworld);
    restart();
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    EXPECT_STREQ(worlds_get()->dims[0].definition, WORLDS_OVERWORLD_KEY);
    EXPECT_TRUE(file_exists(overworld.c_str()));
}

TEST_F(WorldsTest, OpenRefusesASecondWorldAndAFailedOpenLeavesNoLock) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    ASSERT_TRUE(worlds_create("a", nullptr));
    ASSERT_TRUE(worlds_create("b", nullptr));
    // "dimensions" is a file, so the dimension folder cannot be made.
    ASSERT_TRUE(test_write_text(world_dir("b") + "/dimensions", "x"));
    log_capture_begin();
    EXPECT_FALSE(worlds_open(worlds_test_find("b")));
    EXPECT_THAT(log_capture_end(), HasSubstr("Failed to open '" + world_dir("b") + "/dimensions'"));
    EXPECT_EQ(worlds_get(), nullptr);
    // A failed open has to undo its own steps. A lock left behind would mark a world as open that
    // is not.
    EXPECT_FALSE(file_exists((world_dir("b") + "/lock").c_str()));

    ASSERT_TRUE(worlds_open(worlds_test_find("a")));
    // With the obstacle gone, the open world "a" is the only reason left for refusing "b".
    std::filesystem::remove(world_dir("b") + "/dimensions");
    log_capture_begin();
    EXPECT_FALSE(worlds_open(worlds_test_find("b")));
    EXPECT_THAT(log_capture_end(), HasSubstr("Cannot open 'b': 'a' is already open"));
    // This entry does not come from the list, and opening it is refused too. Afterwards "a" must
    // still be the open world.
    world_entry_t stranger = {};
    EXPECT_FALSE(worlds_open(&stranger));
    EXPECT_EQ(worlds_get(), worlds_test_find("a"));
}

TEST_F(WorldsTest, DisabledPluginsRoundTrip) {
    ASSERT_TRUE(worlds_init(base().c_str(), 0));
    ASSERT_TRUE(worlds_create("w", nullptr));
    char names[3][WORLDS_PLUGIN_NAME_SIZE];
    EXPECT_EQ(worlds_disabled_plugins_get("w", names, 3), 0u);

    const std::string long_name(60, 'p');
    // Of these six entries, the empty string and the null are dropped when the file is written,
    // which leaves four. The log message gives the number passed in, 6.
    const char *list[] = {"alpha", "", nullptr, long_name.c_str(), "gamma", "delta"};
    log_capture_begin();
    ASSERT_TRUE(worlds_disabled_plugins_set("w", list, 6));
    EXPECT_THAT(log_capture_end(), HasSubstr("World 'w': 6 plugin(s) disabled"));
    json_document_t *doc = worlds_test_read(world_dir("w") + "/disabled_plugins.json");
    EXPECT_THAT(worlds_test_member_names(*doc), ElementsAre("disabled"));
    EXPECT_EQ((*doc)["disabled"].Size(), 4u);
    json_document_destroy(doc);

    // The array has three slots, so reading stops there and "delta" is not returned.
    ASSERT_EQ(worlds_disabled_plugins_get("w", names, 3), 3u);
    EXPECT_STREQ(names[0], "alpha");
    // The 60-character name is cut to 47 characters, which leaves room for the NUL in its slot.
    EXPECT_EQ(std::string(names[1]), long_name.substr(0, 47));
    EXPECT_STREQ(names[2], "gamma");
    EXPECT_EQ(worlds_disabled_plugins_get("w", names, 0), 0u);

    // Entries that are not strings, or are empty, are skipped without using up a slot, so "only"
    // lands in the first.
    ASSERT_TRUE(test_write_text(world_dir("w") + "/disabled_plugins.json", R"({"disabled":[1,"",{},"only"]})"));
    ASSERT_EQ(worlds_disabled_plugins_get("w", names, 3), 1u);
    EXPECT_STREQ(names[0], "only");

    log_capture_begin();
    EXPECT_FALSE(worlds_disabled_plugins_set("nope", list, 1));
    EXPECT_THAT(log_capture_end(), HasSubstr("Cannot set the disabled plugins of unknown world 'nope'"));
    EXPECT_EQ(worlds_disabled_plugins_get("nope", names, 3), 0u);
}

TEST_F(WorldsTest, ReloadRereadsWorldJsonOrKeepsTheCurrentOne) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    // No world is open yet, so there is nothing to reload.
    EXPECT_FALSE(worlds_reload());
    ASSERT_TRUE(worlds_create("w", nullptr));
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    ASSERT_TRUE(test_write_text(world_file("w"), R"({"name":"Reloaded","seed":3})"));
    log_capture_begin();
    ASSERT_TRUE(worlds_reload());
    EXPECT_THAT(log_capture_end(), HasSubstr("Reloaded world 'w' config"));
    EXPECT_STREQ(worlds_get()->name, "Reloaded");
    EXPECT_EQ((*worlds_get()->root)["seed"].GetInt(), 3);
    // Reload reads world.json alone. The new text lists no dimensions, yet the one that was opened
    // stays loaded.
    EXPECT_EQ(worlds_get()->dim_count, 1u);

    // The cases are valid JSON that is no object, cut-off JSON and an empty file. Each must leave
    // the name from the last good reload in place.
    for (const char *bad : {"[]", "{", ""}) {
        ASSERT_TRUE(test_write_text(world_file("w"), bad));
        log_capture_begin();
        EXPECT_FALSE(worlds_reload());
        EXPECT_THAT(log_capture_end(),
                    HasSubstr("Reload of 'w' skipped: world.json is unreadable; keeping current config"));
        EXPECT_STREQ(worlds_get()->name, "Reloaded");
    }
}

namespace {

// Collects the events in the order they arrive. The mutex guards the list in case listeners run on
// another thread than the test.
struct _event_log_t {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> seen;
};

void _record(const event_t *event, void *user) {
    auto *log = static_cast<_event_log_t *>(user);
    std::lock_guard<std::mutex> lock(log->mutex);
    // The length comes from the event's size, not from a search for the NUL, so a NUL sent with
    // the key stays in the recorded string. The copy also stays valid after the callback returns.
    std::string payload(static_cast<const char *>(event->data), event->size);
    log->seen.emplace_back(event->type, payload);
}

} // namespace

TEST_F(WorldsTest, EventsCarryTheKeyWithItsNul) {
    ASSERT_NE(events_init(), nullptr);
    _event_log_t log;
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    uint32_t created = events_type_register("worlds:created");
    uint32_t loaded = events_type_register("worlds:loaded");
    uint32_t closed = events_type_register("worlds:closed");
    for (uint32_t type : {created, loaded, closed}) {
        ASSERT_NE(events_listen(type, _record, &log), 0u);
    }
    ASSERT_TRUE(worlds_create("w", nullptr));
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    ASSERT_TRUE(worlds_reload());
    // The order matters: closing the worlds sends the last event, the flush delivers what is still
    // queued, and only then may the event system stop.
    worlds_shutdown();
    events_flush();
    events_shutdown();
    // The length is given because a string built from the literal alone would end before the NUL.
    const std::string key("w\0", 2);
    // "loaded" appears twice, once for the open and once for the reload.
    EXPECT_THAT(log.seen, ElementsAre(std::make_pair(created, key), std::make_pair(loaded, key),
                                      std::make_pair(loaded, key), std::make_pair(closed, key)));
}

TEST_F(WorldsTest, JsonFilesAreWrittenWholeThroughATemporaryFile) {
    const std::string path = tmp_.file("doc.json");
    json_document_t *doc = worlds_test_parse(R"({"a":[1,{"b":true}],"c":"d"})");
    ASSERT_TRUE(_worlds_json_file_write(path.c_str(), doc));
    // The writer indents by two spaces, keeps the member order and adds no newline at the end.
    EXPECT_EQ(test_read_text(path), "{\n  \"a\": [\n    1,\n    {\n      \"b\": true\n    }\n  ],\n  \"c\": \"d\"\n}");
    EXPECT_FALSE(file_exists((path + ".tmp").c_str()));

    // When the new file cannot be made, the old one stays whole.
    std::filesystem::create_directories(path + ".tmp/x");
    json_document_t *other = worlds_test_parse(R"({"x":1})");
    log_capture_begin();
    EXPECT_FALSE(_worlds_json_file_write(path.c_str(), other));
    EXPECT_THAT(log_capture_end(), HasSubstr("Failed to write '" + path + "'"));
    EXPECT_THAT(test_read_text(path), HasSubstr("\"c\": \"d\""));
    json_document_destroy(other);
    json_document_destroy(doc);

    // Text after a complete value makes the whole file invalid; the part that parsed is not
    // returned.
    ASSERT_TRUE(test_write_text(path, "{\"a\": 1} x"));
    log_capture_begin();
    EXPECT_EQ(_worlds_json_file_read(path.c_str()), nullptr);
    EXPECT_THAT(log_capture_end(), HasSubstr("Invalid JSON in '" + path + "': "));
    // Comments are refused as well, since the reader takes strict JSON only.
    ASSERT_TRUE(test_write_text(path, "{\"a\": 1, /* no comments */ \"b\": 2}"));
    EXPECT_EQ(_worlds_json_file_read(path.c_str()), nullptr);
    EXPECT_EQ(_worlds_json_file_read(tmp_.file("missing.json").c_str()), nullptr);

    // A save whose nesting would overflow the parser's stack is refused before parsing.
    ASSERT_TRUE(test_write_text(path, "{\"a\":" + std::string(100000, '[')));
    log_capture_begin();
    EXPECT_EQ(_worlds_json_file_read(path.c_str()), nullptr);
    EXPECT_THAT(log_capture_end(), HasSubstr("nesting too deep"));
}

TEST_F(WorldsTest, NothingWorksBeforeInit) {
    EXPECT_EQ(worlds_list(), nullptr);
    EXPECT_EQ(worlds_get(), nullptr);
    EXPECT_EQ(worlds_base_path_get(), nullptr);
    EXPECT_FALSE(worlds_create("w", nullptr));
    char key[64];
    // A key can only be called free by checking it against the worlds folder, which is unknown
    // before init.
    EXPECT_FALSE(worlds_key_from_name("w", key, sizeof(key)));
    EXPECT_FALSE(worlds_reload());
    // Shutdown without an init before it must simply return.
    worlds_shutdown();
}

TEST_F(WorldsTest, InitNeedsAFolderItCanMake) {
    // A path cannot lead through a plain file, so the folder below it cannot be made.
    ASSERT_TRUE(test_write_text(tmp_.file("plain"), "x"));
    const std::string folder = tmp_.file("plain") + "/worlds";
    log_capture_begin();
    EXPECT_FALSE(worlds_init(folder.c_str(), 1));
    EXPECT_THAT(log_capture_end(), HasSubstr("Failed to open the worlds folder '" + folder + "'"));
    EXPECT_EQ(worlds_list(), nullptr);

    // A world folder that cannot be made.
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    ASSERT_TRUE(test_write_text(world_dir("taken"), "x"));
    log_capture_begin();
    EXPECT_FALSE(worlds_create("taken", nullptr));
    EXPECT_THAT(log_capture_end(), HasSubstr("Failed to create the world folder 'taken'"));
}

TEST_F(WorldsTest, WorldsDirIsACommandLineOption) {
    cmdline_iface_t *cmdline = cmdline_init();
    ASSERT_NE(cmdline, nullptr);
    // The option has to be registered after cmdline_init and before parsing, or the parser would
    // not know it.
    worlds_cmdline_register();
    const char *argv[] = {"server", "--worlds-dir", "/srv/worlds"};
    ASSERT_TRUE(cmdline_parse(3, argv));
    EXPECT_STREQ(cmdline->get("worlds-dir"), "/srv/worlds");
    // The option needs a value, so parsing fails when the arguments end right after it.
    const char *missing[] = {"server", "--worlds-dir"};
    EXPECT_FALSE(cmdline_parse(2, missing));
    cmdline_shutdown();
}

// Numbers far outside the range of a double crashed the parser of the world files: one far below reads as
// the zero it rounds to, one far above refuses the file with a warning.
TEST_F(WorldsTest, NumbersFarOutsideTheRangeOfADoubleNeitherCrashNorMisread) {
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    ASSERT_TRUE(worlds_create("w", nullptr));
    // The first open writes the overworld's dimension.json, which is then replaced by hand while
    // no world is open.
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    worlds_shutdown();
    const std::string dimension = world_dir("w") + "/dimensions/overworld/dimension.json";
    // This spells 7e-401, while the smallest positive double is about 4.9e-324, so the nearest
    // value is zero.
    const std::string tiny = "0." + std::string(400, '0') + "7";
    ASSERT_TRUE(test_write_text(dimension, R"({"base_y": )" + tiny + R"(, "physics": {"gravity": -)" + tiny + "}}"));
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    ASSERT_TRUE(worlds_open(worlds_test_find("w")));
    ASSERT_EQ(worlds_get()->dim_count, 1u);
    EXPECT_EQ(worlds_get()->dims[0].base_y, 0);
    // The text has a minus sign, so the result may be negative zero, which compares equal to 0.0.
    EXPECT_EQ((*worlds_get()->dims[0].physics)["gravity"].GetDouble(), 0.0);
    worlds_shutdown();

    // The largest double is about 1.8e308. In this text the number starts at index 22, counted
    // from zero, and that is the position the message gives.
    ASSERT_TRUE(test_write_text(world_file("w"), R"({"name": "W", "seed": 1e999})"));
    log_capture_begin();
    // One unreadable world does not make init fail; it is only reported.
    ASSERT_TRUE(worlds_init(base().c_str(), 1));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Invalid JSON in '" + world_file("w") + "': number out of range (position 22)"),
              std::string::npos)
        << log;
}

TEST(WorldsSeed, TheSeedIsTheSignedNumberItStandsForElseZero) {
    // Integers keep their 64 bits, so -1 and 18446744073709551615 give the same seed. Real numbers
    // lose their fraction, -2.5 becoming -2, and must fit a signed 64-bit integer: 1e19 exceeds
    // about 9.22e18 and gives 0. A string, a missing seed or a root that is no object gives 0 too.
    const struct {
        const char *json;
        uint64_t seed;
    } cases[] = {
        {R"({"seed": 5})", 5},
        {R"({"seed": -1})", UINT64_MAX},
        {R"({"seed": 18446744073709551615})", UINT64_MAX},
        {R"({"seed": 1.0e3})", 1000},
        {R"({"seed": -2.5})", static_cast<uint64_t>(int64_t{-2})},
        {R"({"seed": 1e19})", 0},
        {R"({"seed": -1e19})", 0},
        {R"({"seed": "7"})", 0},
        {R"({"name": "no seed"})", 0},
        {R"([5])", 0},
    };
    for (const auto &c : cases) {
        json_document_t *document = worlds_test_parse(c.json);
        ASSERT_NE(document, nullptr) << c.json;
        // Only the root is filled in, so the seed must be read from the document and from no other
        // field of the entry.
        world_entry_t entry{};
        entry.root = document;
        EXPECT_EQ(worlds_seed_get(&entry), c.seed) << c.json;
        json_document_destroy(document);
    }
    world_entry_t rootless{};
    // An entry without a document and a null entry both give 0, so callers need no check of their
    // own.
    EXPECT_EQ(worlds_seed_get(&rootless), 0u);
    EXPECT_EQ(worlds_seed_get(nullptr), 0u);
}
