// Player records: resolution at a join, renames and former names, loading, the inventory operations and when
// the files are written.
#include "server/players.h"
#include "server/save_file.h"

#include "engine/json_alloc.h"
#include "engine/platform/uuid.h"
#include "support/content_fixture.h"
#include "world/worlds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace {

uuid_t _uuid(uint8_t n) {
    uuid_t uuid;
    memset(uuid.bytes, n, sizeof(uuid.bytes));
    return uuid;
}

std::string _text(const uint8_t bytes[16]) {
    uuid_t uuid;
    memcpy(uuid.bytes, bytes, 16);
    char text[UUID_TEXT_SIZE];
    return uuid_format(&uuid, text);
}

class Players : public ContentFixture {
protected:
    void SetUp() override {
        ContentFixture::SetUp();
        world_ = records_.path() + "/world";
        ASSERT_TRUE(players_init(world_.c_str()));
    }
    void TearDown() override {
        players_shutdown();
        ContentFixture::TearDown();
    }

    // Joins as the client whose UUID bytes are all n; the player UUID.
    std::vector<uint8_t> join(uint8_t n, const char *name) {
        uuid_t client = _uuid(n);
        std::vector<uint8_t> player(16);
        EXPECT_TRUE(players_resolve(client.bytes, name, player.data()));
        return player;
    }

    std::string file_of(const std::vector<uint8_t> &player) const {
        return world_ + "/players/" + _text(player.data()) + ".json";
    }

    // The player's file as a parsed document (null value when it cannot be read).
    json_document_t read(const std::vector<uint8_t> &player) const {
        json_document_t doc = json_document_make();
        doc.Parse(test_read_text(file_of(player)).c_str());
        return doc;
    }

    std::vector<std::string> last_names(const std::vector<uint8_t> &player) const {
        json_document_t doc = read(player);
        std::vector<std::string> names;
        if (doc.IsObject() && doc.HasMember("last_names")) {
            for (const json_value_t &name : doc["last_names"].GetArray()) {
                names.push_back(name.GetString());
            }
        }
        return names;
    }

    TempDir records_;
    std::string world_;
};

} // namespace

TEST_F(Players, AReturningClientKeepsHisPlayerAndHisFormerNames) {
    std::vector<uint8_t> ann = join(1, "Ann");
    uuid_t client = _uuid(1);
    EXPECT_NE(memcmp(ann.data(), client.bytes, 16), 0);
    json_document_t doc = read(ann);
    ASSERT_TRUE(doc.IsObject());
    EXPECT_STREQ(doc["uuid"].GetString(), _text(ann.data()).c_str());
    EXPECT_STREQ(doc["client_uuid"].GetString(), _text(client.bytes).c_str());
    EXPECT_STREQ(doc["mode"].GetString(), "DEFAULT");
    EXPECT_EQ(doc["connections"].GetUint(), 1u);
    // A new file's keys come in their order.
    std::vector<std::string> keys;
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd(); ++it) {
        keys.push_back(it->name.GetString());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"uuid", "client_uuid", "name", "mode", "first_seen", "last_seen",
                                              "last_seen_ms", "connections"}));

    // Ann, renamed Bob by a join under another name, back to Ann, then Cy.
    EXPECT_EQ(join(1, "Bob"), ann);
    EXPECT_EQ(last_names(ann), (std::vector<std::string>{"Ann"}));
    EXPECT_EQ(join(1, "Ann"), ann);
    EXPECT_EQ(last_names(ann), (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_TRUE(players_rename(ann.data(), "Cy"));
    EXPECT_EQ(last_names(ann), (std::vector<std::string>{"Bob", "Ann"}));
    doc = read(ann);
    EXPECT_STREQ(doc["name"].GetString(), "Cy");
    EXPECT_EQ(doc["connections"].GetUint(), 3u);
    EXPECT_EQ(players_count(), 1u);

    // Names a record may not take.
    EXPECT_FALSE(players_rename(ann.data(), ""));
    EXPECT_FALSE(players_rename(ann.data(), "<b>Cy"));
    uint8_t out[16];
    EXPECT_FALSE(players_resolve(client.bytes, "Bad\x07", out));
}

TEST_F(Players, RecordsLoadAgainAndIncompleteFilesAreSkipped) {
    std::vector<uint8_t> ann = join(1, "Ann");
    std::vector<uint8_t> bea = join(2, "Bea");
    EXPECT_TRUE(players_mode_set(bea.data(), "GODMODE"));
    EXPECT_TRUE(players_position_save(bea.data(), 1.5, 64.0, -2.25, 3));
    // The position reaches the file only at the flush (here the one of the shutdown).
    EXPECT_FALSE(read(bea).HasMember("position"));
    players_shutdown();
    std::string broken = world_ + "/players/broken.json";
    ASSERT_TRUE(test_write_text(broken, R"({"client_uuid": "01010101-0101-0101-0101-010101010101", "name": "X"})"));
    ASSERT_TRUE(test_write_text(world_ + "/players/garbage.json", "{ not json"));

    log_capture_begin();
    ASSERT_TRUE(players_init(world_.c_str()));
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Player record 'broken.json' skipped: missing uuid/client_uuid/name"), std::string::npos) << log;
    EXPECT_EQ(players_count(), 2u);
    player_record_t record{};
    ASSERT_TRUE(players_record_get(bea.data(), &record));
    EXPECT_STREQ(record.name, "Bea");
    EXPECT_STREQ(record.mode, "GODMODE");
    EXPECT_EQ(record.has_position, 1);
    EXPECT_DOUBLE_EQ(record.z, -2.25);
    EXPECT_EQ(record.dimension, 3);
    EXPECT_EQ(record.connections, 1u);
    ASSERT_TRUE(players_record_get(ann.data(), &record));
    EXPECT_EQ(record.has_position, 0);
    // The same client is found again after the reload.
    EXPECT_EQ(join(2, "Bea"), bea);
    EXPECT_EQ(players_count(), 2u);
    // The file that is not JSON is kept aside, and no temporary file is left behind by the writes.
    EXPECT_EQ(test_read_text(world_ + "/players/garbage.json.damaged.1"), "{ not json");
    for (const auto &entry : std::filesystem::directory_iterator(world_ + "/players")) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

// The folder is listed into a short list first; a folder with more records than that holds loads them all, and
// every file in it is made private again.
TEST_F(Players, AFolderOfManyRecordsLoadsWhole) {
    constexpr int count = 150;
    std::vector<std::vector<uint8_t>> players;
    for (int i = 1; i <= count; ++i) {
        players.push_back(join(static_cast<uint8_t>(i), ("P" + std::to_string(i)).c_str()));
    }
    players_shutdown();
    namespace fs = std::filesystem;
    const fs::perms wide =
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    for (const std::vector<uint8_t> &player : players) {
        fs::permissions(file_of(player), wide);
    }
    ASSERT_TRUE(players_init(world_.c_str()));
    EXPECT_EQ(players_count(), static_cast<uint64_t>(count));
    player_record_t record{};
    ASSERT_TRUE(players_record_get(players.back().data(), &record));
    EXPECT_STREQ(record.name, "P150");
    for (const std::vector<uint8_t> &player : players) {
        EXPECT_EQ(fs::status(file_of(player)).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
    }
    // A returning client is found among them, without a second record.
    EXPECT_EQ(join(100, "P100"), players[99]);
    EXPECT_EQ(players_count(), static_cast<uint64_t>(count));
}

TEST_F(Players, ANameNamesARecordOnlyWhenOneRecordBearsIt) {
    std::vector<uint8_t> ann = join(1, "Ann");
    uint8_t found[16];
    ASSERT_TRUE(players_uuid_by_name("Ann", found));
    EXPECT_EQ(memcmp(found, ann.data(), 16), 0);
    EXPECT_FALSE(players_uuid_by_name("ann", found));
    EXPECT_FALSE(players_uuid_by_name("", found));
    // Another client that once joined as Ann makes the name ambiguous.
    join(2, "Ann");
    EXPECT_FALSE(players_uuid_by_name("Ann", found));
}

TEST_F(Players, InventoryOperationsFillTheHandsAndWriteAtTheFlush) {
    write("t/items/pebble.json", R"({"components": {"stack_size": 4}})");
    start({folder()});
    std::vector<uint8_t> ann = join(1, "Ann");
    const uint8_t *p = ann.data();

    // 10 pebbles, 4 to a stack: one stack in each hand, 2 left over.
    EXPECT_EQ(players_inventory_add(p, "t:pebble", 10), 2u);
    EXPECT_EQ(players_inventory_count(p, "t:pebble"), 8u);
    char item[128];
    uint32_t n = 0;
    ASSERT_TRUE(players_slot_item_get(p, "slot.righthand", item, sizeof(item), &n));
    EXPECT_STREQ(item, "t:pebble");
    EXPECT_EQ(n, 4u);
    // An item without a definition stacks one to a hand; hands holding another item are passed over.
    EXPECT_EQ(players_inventory_add(p, "t:unknown", 3), 3u);
    EXPECT_TRUE(players_inventory_consume(p, "slot.lefthand", 1));
    EXPECT_EQ(players_inventory_add(p, "t:pebble", 5), 4u);

    // Take from the left hand first, then the right.
    EXPECT_EQ(players_inventory_take(p, "t:pebble", 6), 6u);
    EXPECT_FALSE(players_slot_item_get(p, "slot.lefthand", item, sizeof(item), &n));
    ASSERT_TRUE(players_slot_item_get(p, "slot.righthand", item, sizeof(item), &n));
    EXPECT_EQ(n, 2u);
    // Consuming more than a slot holds clears it; nothing is left to consume.
    EXPECT_TRUE(players_inventory_consume(p, "slot.righthand", 9));
    EXPECT_FALSE(players_inventory_consume(p, "slot.righthand", 1));
    EXPECT_EQ(players_inventory_count(p, "t:pebble"), 0u);

    EXPECT_TRUE(players_slot_set(p, "slot.belt", "t:pebble", 2));
    EXPECT_TRUE(players_slot_set(p, "slot.lefthand", "t:stick", 1));
    EXPECT_FALSE(read(ann).HasMember("inventory"));
    players_flush();
    json_document_t doc = read(ann);
    ASSERT_TRUE(doc["inventory"].IsObject());
    EXPECT_EQ(doc["inventory"]["slot.belt"]["count"].GetUint(), 2u);
    // A slot set with count 0 leaves the file at the next flush.
    EXPECT_TRUE(players_slot_set(p, "slot.belt", "t:pebble", 0));
    players_flush();
    doc = read(ann);
    EXPECT_FALSE(doc["inventory"].HasMember("slot.belt"));
    player_slot_t slots[4];
    ASSERT_EQ(players_inventory_get(p, slots, 4), 1u);
    EXPECT_STREQ(slots[0].slot, "slot.lefthand");
    EXPECT_STREQ(slots[0].item, "t:stick");

    // One named hand: takes only its own item, fills only itself up to the stack size.
    EXPECT_TRUE(players_slot_set(p, "slot.lefthand", "t:pebble", 3));
    EXPECT_TRUE(players_slot_set(p, "slot.righthand", "t:pebble", 3));
    EXPECT_EQ(players_slot_take(p, "slot.righthand", "t:pebble", 2), 2u);
    EXPECT_EQ(players_slot_take(p, "slot.righthand", "t:stick", 1), 0u);
    EXPECT_EQ(players_slot_take(p, "slot.righthand", "t:pebble", 5), 1u);
    EXPECT_FALSE(players_slot_item_get(p, "slot.righthand", item, sizeof(item), &n));
    ASSERT_TRUE(players_slot_item_get(p, "slot.lefthand", item, sizeof(item), &n));
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(players_slot_add(p, "slot.righthand", "t:pebble", 6), 2u);
    EXPECT_EQ(players_slot_add(p, "slot.lefthand", "t:stick", 1), 1u);
    EXPECT_EQ(players_slot_add(p, "slot.lefthand", "t:pebble", 3), 2u);
    EXPECT_EQ(players_inventory_count(p, "t:pebble"), 8u);

    uint8_t stranger[16] = {9};
    EXPECT_EQ(players_slot_add(stranger, "slot.lefthand", "t:pebble", 3), 3u);
    EXPECT_EQ(players_slot_take(stranger, "slot.lefthand", "t:pebble", 3), 0u);
    EXPECT_EQ(players_inventory_add(stranger, "t:pebble", 3), 3u);
    EXPECT_FALSE(players_slot_set(stranger, "slot.lefthand", "t:pebble", 1));
}

TEST_F(Players, DamagedRecordsAreRefusedOrKeptBesideAndNothingNotFiniteIsStored) {
    players_shutdown();
    const std::string folder = world_ + "/players";
    auto record = [](const std::string &uuid, const std::string &more) {
        return R"({"uuid": ")" + uuid + R"(", "client_uuid": ")" + uuid + R"(", "name": "P")" + more + "}";
    };
    struct Case {
        std::string uuid;
        std::string text; // empty: a file of oversize bytes
        uint64_t oversize;
        bool loaded;
        enum { LEFT, MOVED, REWRITTEN } kept; // left as it is; moved to "<file>.damaged.1"; moved and written again
        const char *said;                     // a text of the log line about the file
    };
    const Case cases[] = {
        {"10000000-0000-4000-8000-000000000001",
         record("10000000-0000-4000-8000-000000000001", R"(, "position": [1, 2, 3], "dimension": 2)"), 0, true,
         Case::LEFT, nullptr},
        {"10000000-0000-4000-8000-000000000002",
         record("10000000-0000-4000-8000-000000000002", R"(, "position": [1, 2, 3])").substr(0, 70), 0, false,
         Case::MOVED, "Player record '10000000-0000-4000-8000-000000000002.json' refused: kept as '"},
        {"10000000-0000-4000-8000-000000000003",
         record("10000000-0000-4000-8000-000000000003", R"(, "position": [1e999, 2, 3])"), 0, false, Case::MOVED,
         "number out of range"},
        {"10000000-0000-4000-8000-000000000004",
         record("10000000-0000-4000-8000-000000000004", R"(, "position": [NaN, 2, 3])"), 0, false, Case::MOVED,
         "Invalid value."},
        {"10000000-0000-4000-8000-000000000005",
         record("10000000-0000-4000-8000-000000000005",
                R"(, "position": [1e308, 2, 3], "dimension": 70000, "connections": -1, "mode": "DEFAULT")"),
         0, true, Case::REWRITTEN, R"(is damaged ("connections", "position", "dimension" out of range): kept as ')"},
        {"10000000-0000-4000-8000-000000000006", "", PLAYERS_RECORD_SIZE_MAX + 1, false, Case::MOVED,
         "bytes, over the limit of 1048576"},
        // Inside the cell range but where the player's box would cross its end.
        {"10000000-0000-4000-8000-000000000008",
         record("10000000-0000-4000-8000-000000000008", R"(, "position": [1, 2147483500, 3], "mode": "DEFAULT")"), 0,
         true, Case::REWRITTEN, R"(is damaged ("position" out of range): kept as ')"},
        {"10000000-0000-4000-8000-000000000007", "[1, 2]", 0, false, Case::LEFT,
         "Player record '10000000-0000-4000-8000-000000000007.json' skipped: missing uuid/client_uuid/name"},
    };
    for (const Case &c : cases) {
        const std::string path = folder + "/" + c.uuid + ".json";
        if (c.text.empty()) {
            ASSERT_TRUE(test_write_text(path, ""));
            std::filesystem::resize_file(path, c.oversize);
        } else {
            ASSERT_TRUE(test_write_text(path, c.text));
        }
    }
    log_capture_begin();
    ASSERT_TRUE(players_init(world_.c_str()));
    std::string log = log_capture_end();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.uuid);
        const std::string path = folder + "/" + c.uuid + ".json";
        uuid_t uuid;
        ASSERT_TRUE(uuid_parse(c.uuid.c_str(), &uuid));
        player_record_t got{};
        EXPECT_EQ(players_record_get(uuid.bytes, &got), c.loaded);
        if (c.said) {
            EXPECT_NE(log.find(c.said), std::string::npos) << log;
        }
        if (c.kept != Case::REWRITTEN) {
            const std::string kept = c.kept == Case::LEFT ? path : path + ".damaged.1";
            EXPECT_EQ(std::filesystem::exists(path + ".damaged.1"), c.kept == Case::MOVED);
            EXPECT_EQ(std::filesystem::exists(path), c.kept == Case::LEFT) << "a refused file is moved aside";
            if (c.text.empty()) {
                EXPECT_EQ(std::filesystem::file_size(kept), c.oversize);
            } else {
                EXPECT_EQ(test_read_text(kept), c.text) << "kept as it was";
            }
            continue;
        }
        EXPECT_EQ(test_read_text(path + ".damaged.1"), c.text) << "kept as it was";
        // Written again at once, without the values out of range.
        json_document_t doc = json_document_make();
        doc.Parse(test_read_text(path).c_str());
        ASSERT_TRUE(doc.IsObject());
        EXPECT_FALSE(doc.HasMember("position"));
        EXPECT_FALSE(doc.HasMember("dimension"));
        EXPECT_FALSE(doc.HasMember("connections"));
        EXPECT_STREQ(doc["mode"].GetString(), "DEFAULT");
        EXPECT_EQ(got.has_position, 0);
        EXPECT_EQ(got.dimension, 0);
    }
    // A position that is not finite is refused, so the record can still be written.
    uuid_t sound;
    ASSERT_TRUE(uuid_parse(cases[0].uuid.c_str(), &sound));
    EXPECT_FALSE(players_position_save(sound.bytes, NAN, 2.0, 3.0, 0));
    EXPECT_FALSE(players_position_save(sound.bytes, 1.0, INFINITY, 3.0, 0));
    EXPECT_FALSE(players_position_save(sound.bytes, 1.0, 2.0, -2147483500.0, 0));
    EXPECT_TRUE(players_position_save(sound.bytes, 4.0, 5.0, 6.0, 0));
    players_flush();
    json_document_t doc = json_document_make();
    doc.Parse(test_read_text(folder + "/" + cases[0].uuid + ".json").c_str());
    ASSERT_TRUE(doc.IsObject());
    EXPECT_EQ(doc["position"][0].GetDouble(), 4.0);
}

// A refused record (over the size cap, or not JSON) is moved aside: the new record its client's next join makes is
// the only one that answers for him, also after the records are loaded again.
TEST_F(Players, AClientWhoseRecordWasRefusedKeepsOneIdentity) {
    const std::vector<uint8_t> first = join(9, "Ann");
    const std::string whole = test_read_text(file_of(first));
    ASSERT_FALSE(whole.empty());
    struct Case {
        const char *kind;
        std::string text;
    };
    const Case cases[] = {
        // The record whole, then spaces past the cap: the keys that name the client are all there.
        {"oversized", whole + std::string(PLAYERS_RECORD_SIZE_MAX, ' ')},
        {"not JSON", whole.substr(0, whole.size() - 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        players_shutdown();
        std::filesystem::remove_all(world_ + "/players");
        std::filesystem::create_directories(world_ + "/players");
        ASSERT_TRUE(test_write_text(file_of(first), c.text));
        ASSERT_TRUE(players_init(world_.c_str()));
        EXPECT_EQ(players_count(), 0u);
        EXPECT_FALSE(std::filesystem::exists(file_of(first)));
        EXPECT_EQ(test_read_text(file_of(first) + ".damaged.1"), c.text);

        const std::vector<uint8_t> again = join(9, "Ann");
        EXPECT_NE(again, first) << "a new player UUID";
        for (int load = 0; load < 2; ++load) {
            EXPECT_EQ(players_count(), 1u);
            std::vector<uint8_t> named(16);
            ASSERT_TRUE(players_uuid_by_name("Ann", named.data()));
            EXPECT_EQ(named, again);
            EXPECT_EQ(join(9, "Ann"), again);
            players_shutdown();
            ASSERT_TRUE(players_init(world_.c_str()));
        }
        size_t records = 0;
        for (const auto &entry : std::filesystem::directory_iterator(world_ + "/players")) {
            records += entry.path().extension() == ".json";
        }
        EXPECT_EQ(records, 1u);
    }
}

// A record file named otherwise than "<uuid>.json" (renamed or copied by hand) is written under its own name;
// from then on, and for a second file of the same client, one record answers for the client.
TEST_F(Players, ACopiedOrRenamedRecordDoesNotAnswerTwice) {
    const std::vector<uint8_t> first = join(4, "Ann");
    players_shutdown();
    const std::string folder = world_ + "/players";
    const std::string text = test_read_text(file_of(first));
    std::filesystem::rename(file_of(first), folder + "/renamed.json");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        ASSERT_TRUE(players_init(world_.c_str()));
        EXPECT_EQ(players_count(), 1u);
        EXPECT_TRUE(std::filesystem::exists(file_of(first))) << "written under its own name";
        EXPECT_EQ(join(4, "Ann"), first);
        EXPECT_EQ(players_count(), 1u);
        players_shutdown();
    }
    // Another file of the same client under a player UUID of its own: still one record for the client.
    std::string copy = text;
    const std::string uuid = _text(first.data());
    const std::string other = "20000000-0000-4000-8000-000000000002";
    copy.replace(copy.find(uuid), uuid.size(), other);
    ASSERT_TRUE(test_write_text(folder + "/" + other + ".json", copy));
    ASSERT_TRUE(players_init(world_.c_str()));
    EXPECT_EQ(players_count(), 1u);
    std::vector<uint8_t> player(16);
    uuid_t client = _uuid(4);
    ASSERT_TRUE(players_resolve(client.bytes, "Ann", player.data()));
    EXPECT_EQ(players_count(), 1u);
}

// A record whose file cannot be written (its temporary file blocked by a folder, which no right passes over): the
// failure is told once however often the flush tries again, the record stays changed and is named among the files
// not saved, and once the way is clear the next flush writes it and it is no longer named.
TEST_F(Players, ARecordThatCannotBeWrittenIsToldOnceAndWrittenByALaterFlush) {
    static std::vector<std::string> told;
    told.clear();
    save_file_notice_set([](const char *line) { told.push_back(line); });
    struct Unset {
        ~Unset() { save_file_notice_set(nullptr); }
    } unset;
    std::vector<uint8_t> ann = join(1, "Ann");
    const std::string file = file_of(ann);
    ASSERT_TRUE(std::filesystem::create_directories(file + ".tmp/x"));
    ASSERT_TRUE(players_slot_set(ann.data(), "slot.lefthand", "t:stick", 5));
    players_flush();
    players_flush();
    const std::string failed =
        "Could not write '" + file + "' (Is a directory): the record of player 'Ann' is not saved";
    EXPECT_EQ(std::count(told.begin(), told.end(), failed), 1) << testing::PrintToString(told);
    char unsaved[2048];
    save_file_unsaved_text(unsaved, sizeof(unsaved));
    EXPECT_NE(std::string(unsaved).find("'" + file + "'"), std::string::npos) << unsaved;
    EXPECT_FALSE(read(ann).HasMember("inventory"));

    std::filesystem::remove_all(file + ".tmp");
    players_flush();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "Wrote '" + file + "' again");
    EXPECT_TRUE(read(ann).HasMember("inventory"));
    save_file_unsaved_text(unsaved, sizeof(unsaved));
    EXPECT_EQ(std::string(unsaved).find("'" + file + "'"), std::string::npos) << unsaved;
}
