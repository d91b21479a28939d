// The administration script functions from a console session against the real networking, player records
// and configuration: the access lists and how they resolve players, the Players module and player objects,
// and the global functions.
#include "server_host/admin_fixture.h"

#include "engine/platform/mem.h"
#include "server/simulation.h"

#include <algorithm>
#include <thread>

namespace {

std::string _config(const char *key) {
    char *text = config_json_get(key);
    std::string out = text ? text : "";
    mem_free(text);
    return out;
}

std::string _upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return toupper(c); });
    return text;
}

class AdminModules : public AdminFixture {};

} // namespace

TEST_F(AdminModules, ListsKeepOneEntryAndRemoveEveryMatchAndIgnoreNonStrings) {
    start_admin();
    config_json_set("server.whitelist", "[\"Bob2\", 7, {\"a\": 1}]");
    log_capture_begin();
    EXPECT_EQ(run("return Security.Whitelist.add('Alice')"), "true");
    EXPECT_EQ(run("return Security.Whitelist.add('Alice')"), "true");
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Whitelist.add: could not resolve 'Alice' to a UUID, storing the name"), std::string::npos);
    EXPECT_EQ(_config("server.whitelist"), "[\"Bob2\",7,{\"a\":1},\"Alice\"]");
    // Removing someone absent still stores the list, less what is not a string.
    EXPECT_EQ(run("return Security.Whitelist.remove('Bob')"), "true");
    EXPECT_EQ(_config("server.whitelist"), "[\"Bob2\",\"Alice\"]");
    EXPECT_EQ(run("local l = Security.Whitelist.list() return #l, l[1], l[2]"), "2\tBob2\tAlice");
    EXPECT_EQ(run("return Security.Whitelist.has('Alice'), Security.Whitelist.has('alice')"), "true\tfalse");
    // Unusable arguments give false without an error; a table counts by its "uuid".
    EXPECT_EQ(run("return Security.Banlist.add(''), Security.Banlist.add({}), Security.Banlist.has({uuid = ''})"),
              "false\tfalse\tfalse");
    // A corrupt key reads as an empty list and is replaced by a valid array on the next change.
    config_json_set("server.banlist", "{\"not\": \"an array\"}");
    EXPECT_EQ(run("return #Security.Banlist.list()"), "0");
    EXPECT_EQ(run("return Security.Banlist.remove('x')"), "true");
    EXPECT_EQ(_config("server.banlist"), "[]");
}

TEST_F(AdminModules, OperatorsAreStoredAsLowerCasePlayerUuidsAndGrantAtOnce) {
    start_admin();
    TestClient ann;
    std::string ann_uuid = join(ann, "Ann", 1);
    uuid_t ann_bytes = parse(ann_uuid);
    EXPECT_FALSE(join_policy_is_op(ann_bytes.bytes, "Ann"));

    // An upper-case UUID text is stored lower-case, so the operator check matches it.
    EXPECT_EQ(run("return Security.Ops.add('" + _upper(ann_uuid) + "')"), "true");
    EXPECT_EQ(_config("server.ops"), "[\"" + ann_uuid + "\"]");
    EXPECT_TRUE(join_policy_is_op(ann_bytes.bytes, "Ann"));
    // The change reaches the player at once: his manifest now lists the server's functions.
    std::string manifest = next_blob(ann, PACKET_COMMAND_MANIFEST);
    EXPECT_NE(manifest.find("\"name\":\"Security.Ops.add\""), std::string::npos) << manifest;
    // has and remove accept the name of a connected player and the UUID in either case.
    EXPECT_EQ(run("return Security.Ops.has('Ann'), Security.Ops.has('" + _upper(ann_uuid) + "')"), "true\ttrue");
    EXPECT_EQ(run("return Security.Ops.remove('Ann')"), "true");
    EXPECT_EQ(_config("server.ops"), "[]");
    EXPECT_FALSE(join_policy_is_op(ann_bytes.bytes, "Ann"));
    EXPECT_EQ(next_blob(ann, PACKET_COMMAND_MANIFEST), "");

    // A connected player's name becomes his UUID; so does the name of an offline player known to the records.
    EXPECT_EQ(run("return Security.Ops.add('Ann')"), "true");
    ann.close();
    ASSERT_TRUE(eventually([&] { return disconnected.size() == 1; }));
    config_json_set("server.ops", "[]");
    EXPECT_EQ(run("return Security.Ops.add('Ann')"), "true");
    EXPECT_EQ(_config("server.ops"), "[\"" + ann_uuid + "\"]");
    // A name nobody knows is stored as the name, after the warning, and grants nobody.
    log_capture_begin();
    EXPECT_EQ(run("return Security.Ops.add('Zed')"), "true");
    EXPECT_NE(log_capture_end().find("Ops.add: could not resolve 'Zed' to a UUID, storing the name"),
              std::string::npos);
    EXPECT_EQ(_config("server.ops"), "[\"" + ann_uuid + "\",\"Zed\"]");
}

TEST_F(AdminModules, BanningAConnectedPlayerDisconnectsHim) {
    start_admin();
    TestClient ann, bea;
    join(ann, "Ann", 1);
    std::string bea_uuid = join(bea, "Bea", 2);
    EXPECT_EQ(run("return Security.Banlist.add('Ann')"), "true");
    EXPECT_TRUE(ann.wait_closed());
    // A UUID text bans too; a player who is not named stays.
    EXPECT_EQ(run("return Security.Banlist.add('" + _upper(bea_uuid) + "')"), "true");
    EXPECT_TRUE(bea.wait_closed());
    EXPECT_EQ(run("return #Security.Banlist.list()"), "2");
}

TEST_F(AdminModules, ConcurrentEditsOfOneListLoseNothing) {
    start_admin();
    // Two sessions on their own threads add 40 UUIDs each to the same list at the same time.
    console_session_t *a = console_session_create("a");
    console_session_t *b = console_session_create("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    auto script = [](const char *session) {
        return std::string("for i = 1, 40 do Security.Whitelist.add(string.format("
                           "'%08x-0000-4000-8000-0000000000%02d', i, ") +
               session + ")) end";
    };
    ASSERT_TRUE(console_session_execute(a, script("1").c_str()));
    ASSERT_TRUE(console_session_execute(b, script("2").c_str()));
    EXPECT_TRUE(eventually([&] { return run("return #Security.Whitelist.list()") == "80"; }));
    console_session_destroy(a);
    console_session_destroy(b);
}

TEST_F(AdminModules, PlayerArgumentsResolveByUuidOrExactName) {
    start_admin();
    TestClient ann;
    std::string ann_uuid = join(ann, "Ann", 1);
    EXPECT_EQ(run("return Players.get('Ann').uuid"), ann_uuid);
    EXPECT_EQ(run("return Players.get('" + _upper(ann_uuid) + "').name"), "Ann");
    EXPECT_EQ(run("return Players.get({uuid = '" + ann_uuid + "'}).name"), "Ann");
    // Names are case-sensitive.
    EXPECT_EQ(run("return Players.get('ann')"), "nil");
    EXPECT_EQ(run("local p = Players.list()[1] return #Players.list(), p.name, p.ip, p.pos.dim, type(p.kick)"),
              "1\tAnn\t127.0.0.1\t0\tfunction");

    // An offline player: no object, but his stored inventory by UUID.
    uuid_t ann_bytes = parse(ann_uuid);
    ASSERT_TRUE(players_slot_set(ann_bytes.bytes, "slot.lefthand", "base:items/stick", 3));
    ann.close();
    ASSERT_TRUE(eventually([&] { return disconnected.size() == 1; }));
    EXPECT_EQ(run("return Players.get('" + ann_uuid + "')"), "nil");
    EXPECT_EQ(run("local i = Players.inventory('" + ann_uuid + "')['slot.lefthand'] return i.item, i.count"),
              "base:items/stick\t3");
    EXPECT_EQ(error_of("Players.inventory('Ann')"), "inventory: player not found");
}

TEST_F(AdminModules, InventoryFunctionsAndTheirErrors) {
    start_admin();
    TestClient ann;
    std::string ann_uuid = join(ann, "Ann", 1);
    uuid_t ann_bytes = parse(ann_uuid);
    EXPECT_EQ(run("return Players.give('Ann', 'base:items/stick', 0)"), "0");
    EXPECT_EQ(players_inventory_count(ann_bytes.bytes, "base:items/stick"), 0u);
    EXPECT_EQ(run("return Players.give('Ann', 'base:items/stick')"), "1");
    EXPECT_EQ(players_inventory_count(ann_bytes.bytes, "base:items/stick"), 1u);
    // The client is sent his inventory after a change.
    TestFrame frame;
    EXPECT_TRUE(ann.next_of(PACKET_PLAYER_INVENTORY, &frame));

    EXPECT_EQ(run("Players.setSlot('Ann', 'slot.back', {item = 'base:items/rock', count = 5}) "
                  "return Players.inventory('Ann')['slot.back'].count"),
              "5");
    EXPECT_EQ(run("Players.setSlot('Ann', 'slot.back', {item = 'base:items/rock', count = 0}) "
                  "return Players.inventory('Ann')['slot.back']"),
              "nil");
    EXPECT_EQ(run("local p = Players.get('Ann') p:setSlot('slot.back', {item = 'base:items/rock'}) "
                  "return p:inventory()['slot.back'].count"),
              "1");
    EXPECT_EQ(run("Players.setSlot('Ann', 'slot.back') return Players.inventory('Ann')['slot.back']"), "nil");

    struct Case {
        const char *lua;
        const char *error;
    };
    const Case cases[] = {
        {"Players.setSlot('Ann', 'slot.back', 5)", "setSlot: expected a { item, count } table or nil"},
        {"Players.setSlot('Ann', 'slot.back', {count = 2})", "setSlot: 'item' is required"},
        {"Players.setSlot('Ann', '', nil)", "setSlot: slot name is empty"},
        {"Players.setSlot('Nobody', 'slot.back', nil)", "setSlot: player not found"},
        {"Players.give('Nobody', 'base:items/stick')", "give: player not found"},
        {"Players.give('Ann', '')", "give: 'item' is required"},
        {"Players.rename('Nobody', 'X')", "rename: player not found"},
        {"Players.rename('Ann', '')", "rename: name is empty"},
        {"Players.msg('hi', 'Nobody')", "msg: player not found"},
        {"Players.get('Ann'):setMode('god')", "setMode: expected \"NORMAL\" or \"GODMODE\""},
        {"Players.get('Ann'):teleport(5)", "teleport: expected a {x, y, z[, dim]} position"},
        {"local p = Players.get('Ann') p.uuid = 'Nobody' p:kick()", "kick: player not found"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.lua), c.error) << c.lua;
    }

    // The networking's inventory-set request: a count of 0 clears even with an item.
    ASSERT_TRUE(players_slot_set(ann_bytes.bytes, "slot.head", "base:items/rock", 2));
    server_inventory_set_apply(ann_bytes.bytes, "slot.head", "base:items/rock", 0, nullptr);
    char item[128];
    uint32_t count = 0;
    EXPECT_FALSE(players_slot_item_get(ann_bytes.bytes, "slot.head", item, sizeof(item), &count));
}

TEST_F(AdminModules, MessagesTeleportModeAndRename) {
    start_admin();
    TestClient ann;
    join(ann, "Ann", 1);

    log_capture_begin();
    EXPECT_EQ(run("Players.msg('hi')"), "");
    EXPECT_EQ(run("Players.msg('psst', 'Ann')"), "");
    EXPECT_EQ(run("Players.get('Ann'):msg('quiet')"), "");
    EXPECT_EQ(run("Players.msg('bell\\7 \\27[2Jclear')"), "");
    std::string log = log_capture_end();
    EXPECT_NE(log.find("[Chat] [server] hi"), std::string::npos) << log;
    EXPECT_NE(log.find("[Chat] [server -> Ann] psst"), std::string::npos) << log;
    // Control characters and terminal escapes never reach the log or the console.
    EXPECT_NE(log.find("[Chat] [server] bell clear"), std::string::npos) << log;
    // The player object's msg leaves no console line.
    EXPECT_EQ(log.find("[Chat] [server -> Ann] quiet"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Chat] quiet"), std::string::npos) << log;
    for (const char *text : {"hi", "psst", "quiet", "bell\a \x1b[2Jclear"}) {
        TestFrame frame;
        ASSERT_TRUE(ann.next_of(PACKET_MESSAGE, &frame));
        packet_message_t message{};
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        ASSERT_TRUE(packet_message_read(&reader, &message));
        EXPECT_EQ(message.kind, 0);
        EXPECT_STREQ(message.name, "");
        EXPECT_STREQ(message.text, text);
    }

    // A position without a dimension keeps the one in the player object.
    EXPECT_EQ(run("local p = Players.get('Ann') p.dimension = 2 p:teleport({1, 2, 3}) return true"), "true");
    TestFrame frame;
    ASSERT_TRUE(ann.next_of(PACKET_PLAYER_MOVE, &frame));
    net_client_info_t *rows = nullptr;
    ASSERT_EQ(server_network_players_get(network, &rows), 1u);
    EXPECT_EQ(rows[0].dimension, 2);
    EXPECT_EQ(rows[0].x, 1.0);
    mem_free(rows);

    EXPECT_EQ(run("Players.get('Ann'):setMode('GODMODE') return true"), "true");
    player_record_t record{};
    ASSERT_TRUE(players_record_get(parse(run("return Players.get('Ann').uuid")).bytes, &record));
    EXPECT_STREQ(record.mode, "GODMODE");

    EXPECT_EQ(run("Players.rename('Ann', 'Anna') return Players.get('Anna').name"), "Anna");
}

TEST_F(AdminModules, ReloadSendsClientsBackToLoadingAndReportsWhatFailed) {
    start_admin();
    server_network_ready_set(network, true);
    TestClient ann;
    join(ann, "Ann", 1);
    // Neither an asset store nor an open world runs here: both reloads fail, and the clients are ready again.
    log_capture_begin();
    EXPECT_EQ(run("return reload()"), "false");
    std::string log = log_capture_end();
    EXPECT_NE(log.find("Reload requested: refreshing assets and world config"), std::string::npos) << log;
    EXPECT_NE(log.find("Reload: asset reload reported a failure"), std::string::npos) << log;
    EXPECT_NE(log.find("Reload: world config reload reported a failure"), std::string::npos) << log;
    std::vector<uint8_t> statuses;
    TestFrame frame;
    while (ann.next_of(PACKET_SERVER_STATUS, &frame, 500)) {
        packet_server_status_t status{};
        net_buffer_t reader;
        net_buffer_read_init(&reader, frame.body.data(), frame.body.size());
        ASSERT_TRUE(packet_server_status_read(&reader, &status));
        statuses.push_back(status.status);
        if (status.status == PACKET_STATUS_LOADING_STEP) {
            EXPECT_STREQ(status.text, "base:loading.reloading");
        }
    }
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[statuses.size() - 2], PACKET_STATUS_LOADING_STEP);
    EXPECT_EQ(statuses.back(), PACKET_STATUS_READY);
}

TEST_F(AdminModules, GlobalFunctions) {
    start_admin();
    EXPECT_EQ(run("return isServer()"), "true");
    EXPECT_EQ(run("return freeze()"), "true");
    EXPECT_EQ(run("return freeze(false)"), "false");
    EXPECT_EQ(run("return freeze(nil)"), "true");
    EXPECT_EQ(run("return freeze(false)"), "false");
    EXPECT_EQ(run("local i = serverInfo() return i.player_count, i.frozen, type(i.memory), type(i.version)"),
              "0\tfalse\tnumber\tstring");
    server_bindings_shutdown();
    EXPECT_EQ(error_of("reload()"), "reload: server offline");
    EXPECT_EQ(error_of("Players.msg('hi')"), "msg: server offline");
    EXPECT_EQ(run("return #Players.list()"), "0");
}
