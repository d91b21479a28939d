// The administration script functions from a console session against the real networking, player records
// and configuration: the access lists and how they resolve players, the Players module and player objects,
// and the global functions.
#include "server_host/admin_fixture.h"

#include "engine/platform/mem.h"
#include "server/simulation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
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
    config_json_set("server.whitelist", "[\"Bob2\", 7, {\"a\": 1}, \"Alice\"]");
    const std::string uuid = "a11ce000-0000-4000-8000-000000000001";
    EXPECT_EQ(run("return Security.Whitelist.add('" + uuid + "')"), "true");
    EXPECT_EQ(run("return Security.Whitelist.add('" + uuid + "')"), "true");
    EXPECT_EQ(_config("server.whitelist"), "[\"Bob2\",7,{\"a\":1},\"Alice\",\"" + uuid + "\"]");
    // Removing someone absent still stores the list, less what is not a string.
    EXPECT_EQ(run("return Security.Whitelist.remove('Bob')"), "true");
    EXPECT_EQ(_config("server.whitelist"), "[\"Bob2\",\"Alice\",\"" + uuid + "\"]");
    EXPECT_EQ(run("local l = Security.Whitelist.list() return #l, l[1], l[2]"), "3\tBob2\tAlice");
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

// A newcomer the whitelist refuses leaves no record; the operator who then names him in the list gets his UUID
// stored and his record made, so the entry is still his after a restart and admits him when he comes back.
TEST_F(AdminModules, ARefusedNewcomerCanBeNamedInAListAndKeepsTheUuidItStores) {
    start_admin();
    TestClient ann;
    std::string ann_uuid = join(ann, "Ann", 1);
    config_json_set("server.whitelist", ("[\"" + ann_uuid + "\"]").c_str());
    {
        TestClient cara;
        packet_handshake_response_t response{};
        ASSERT_TRUE(cara.connect(port));
        ASSERT_TRUE(cara.handshake("Cara", 3, &response));
        EXPECT_EQ(response.status, PACKET_JOIN_REJECTED);
    }
    EXPECT_EQ(players_count(), 1u);
    EXPECT_EQ(run("return Security.Whitelist.add('Cara')"), "true");
    std::string list = _config("server.whitelist");
    ASSERT_EQ(list.find("Cara"), std::string::npos) << list;
    uint8_t cara[16];
    ASSERT_TRUE(players_uuid_by_name("Cara", cara));
    char cara_text[UUID_TEXT_SIZE];
    uuid_t cara_uuid{};
    memcpy(cara_uuid.bytes, cara, 16);
    uuid_format(&cara_uuid, cara_text);
    EXPECT_EQ(list, "[\"" + ann_uuid + "\",\"" + cara_text + "\"]");
    // Her record is on disk under that UUID, and it is the one she plays with when she comes back after a restart.
    EXPECT_TRUE(std::filesystem::exists(world + "/players/" + cara_text + ".json"));
    players_shutdown();
    ASSERT_TRUE(players_init(world.c_str()));
    TestClient again;
    packet_handshake_response_t response{};
    ASSERT_TRUE(again.connect(port));
    ASSERT_TRUE(again.join("Cara", 3, &response));
    EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED);
    EXPECT_EQ(memcmp(response.player_uuid.bytes, cara, 16), 0);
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
}

// add stores a player UUID or nothing: a UUID text, or the name of a player who has joined, becomes his UUID; a name
// no player who has joined or tried to join bears would match nobody (the checks compare player UUIDs), so the call
// returns false, tells the caller why (printed in his session) and logs it, and leaves the list as it was.
TEST_F(AdminModules, AddStoresAPlayerUuidOrNothingAndSaysWhy) {
    start_admin();
    TestClient ann;
    const std::string ann_uuid = join(ann, "Ann", 1);
    ann.close();
    ASSERT_TRUE(eventually([&] { return disconnected.size() == 1; }));
    const std::string other = "0ff1ce00-0000-4000-8000-00000000000a";
    struct case_t {
        std::string argument;
        std::string result;
        std::string stored; // what the list holds afterwards
    };
    const std::pair<std::string, const char *> lists[] = {
        {"Whitelist", "server.whitelist"}, {"Banlist", "server.banlist"}, {"Ops", "server.ops"}};
    for (const auto &[list, key] : lists) {
        const std::string why = list +
                                ".add: 'watcher' is neither a player UUID nor the name of one player who has joined "
                                "or tried to join; nothing was added";
        const case_t cases[] = {
            {"watcher", why + "\nfalse", "[]"},
            {"Ann", "true", "[\"" + ann_uuid + "\"]"},
            {_upper(other), "true", "[\"" + ann_uuid + "\",\"" + other + "\"]"},
        };
        config_json_set(key, "[]");
        for (const case_t &c : cases) {
            SCOPED_TRACE(list + ".add('" + c.argument + "')");
            log_capture_begin();
            EXPECT_EQ(run("return Security." + list + ".add('" + c.argument + "')"), c.result);
            std::string log = log_capture_end();
            EXPECT_EQ(log.find(why) != std::string::npos, c.argument == "watcher") << log;
            EXPECT_EQ(_config(key), c.stored);
        }
    }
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

// A position that is no place in the world (not finite, beyond the cell range, or in a dimension the world does
// not have) is refused on every path that sets a player's position, and the player stays where he was: the
// script's teleport with an error, movement packets (with and without god mode) with a correction back, stored
// positions, and a join whose record holds one starts at the spawn.
TEST_F(AdminModules, PositionsOutsideTheWorldAreRefusedOnEveryPath) {
    start_admin(3);
    TestClient ann;
    const uuid_t id = parse(join(ann, "Ann", 1));
    auto pose = [&]() {
        net_client_info_t out{};
        net_client_info_t *rows = nullptr;
        uint32_t n = server_network_players_get(network, &rows);
        for (uint32_t i = 0; i < n; ++i) {
            if (memcmp(rows[i].player_uuid, id.bytes, 16) == 0) {
                out = rows[i];
            }
        }
        mem_free(rows);
        return out;
    };
    EXPECT_EQ(run("Players.get('Ann'):teleport({10, 64, -5, 2}) return true"), "true");
    ASSERT_TRUE(ann.barrier());
    const net_client_info_t home = pose();
    ASSERT_EQ(home.x, 10.0);
    ASSERT_EQ(home.dimension, 2);
    auto stays = [&](const std::string &what) {
        net_client_info_t now = pose();
        EXPECT_TRUE(std::isfinite(now.x) && std::isfinite(now.y) && std::isfinite(now.z)) << what;
        EXPECT_EQ(now.x, home.x) << what;
        EXPECT_EQ(now.y, home.y) << what;
        EXPECT_EQ(now.z, home.z) << what;
        EXPECT_EQ(now.dimension, home.dimension) << what;
    };

    const std::string not_finite = "teleport: the position is not a finite number";
    const std::string outside = "teleport: the position is outside the world (more than 2147483000 blocks from the "
                                "origin)";
    const std::string no_dimension = "teleport: the dimension is not a whole number from 0 to 65535";
    const struct {
        const char *target;
        std::string error;
    } teleports[] = {
        {"{0/0, 0/0, 0/0}", not_finite},
        {"{1/0, 64, 0}", not_finite},
        {"{0, -1/0, 0}", not_finite},
        {"{1e300, 64, 0}", outside},
        {"{0, 64, -1e300}", outside},
        {"{2147483001, 64, 0}", outside},
        {"{0, 64, 0, 7}", "teleport: the world has no dimension 7"},
        // A number that is no dimension is an error too, never dimension 0 (nor 65536 cut to 16 bits).
        {"{0, 64, 0, 0/0}", no_dimension},
        {"{x = 0, y = 64, z = 0, dim = 1e300}", no_dimension},
        {"{0, 64, 0, 65536}", no_dimension},
        {"{0, 64, 0, -1}", no_dimension},
    };
    for (const auto &t : teleports) {
        EXPECT_EQ(error_of(std::string("Players.get('Ann'):teleport(") + t.target + ")"), t.error) << t.target;
        stays(t.target);
    }
    // The player object's own dimension stands in for a position without one: the same rule holds for it.
    EXPECT_EQ(error_of("local p = Players.get('Ann') p.dimension = 1e300 p:teleport({0, 64, 0})"), no_dimension);
    stays("the player object's dimension 1e300");
    EXPECT_FALSE(server_network_player_teleport(network, id.bytes, NAN, 0.0, 0.0, 0));
    EXPECT_FALSE(server_network_player_teleport(network, id.bytes, 0.0, 0.0, 0.0, 3));
    stays("the networking's own teleport");

    // Movement packets, checked by the move model without god mode and only by the world's bounds with it.
    uint32_t sequence = 1;
    auto move_send = [&](double x, double y, uint16_t dimension, std::vector<TestFrame> *seen) {
        packet_player_move_t move{};
        move.x = x;
        move.y = y;
        move.z = home.z;
        move.dimension = dimension;
        move.sequence = sequence++;
        std::vector<uint8_t> body = test_body([&](net_buffer_t *w) { return packet_player_move_write(w, &move); });
        return ann.send_frame(PACKET_PLAYER_MOVE, body.data(), body.size()) && ann.barrier(seen);
    };
    // A move where the teleport put him ends the teleport's hold, which would drop far moves without an answer.
    ASSERT_TRUE(move_send(home.x, home.y, home.dimension, nullptr));
    stays("a move on the spot");
    for (uint8_t god : {0, 1}) {
        ASSERT_TRUE(server_network_godmode_set(network, id.bytes, god));
        ASSERT_TRUE(ann.barrier());
        const struct {
            const char *what;
            double x;
            double y;
            uint16_t dimension;
        } moves[] = {{"x NaN", NAN, 64.0, 2},
                     {"y infinite", 10.0, INFINITY, 2},
                     {"x -1e300", -1e300, 64.0, 2},
                     {"dimension 7", 10.0, 64.0, 7}};
        for (const auto &m : moves) {
            const std::string what = std::string(m.what) + (god ? " in god mode" : "");
            std::vector<TestFrame> seen;
            ASSERT_TRUE(move_send(m.x, m.y, m.dimension, &seen));
            stays(what);
            bool sent_back = false;
            for (const TestFrame &frame : seen) {
                sent_back = sent_back || frame.type == PACKET_PLAYER_MOVE;
            }
            EXPECT_TRUE(sent_back) << what;
        }
    }

    // Stored positions: a record never takes one, and a record holding one (a dimension the world lost) makes
    // its player start at the spawn.
    EXPECT_FALSE(players_position_save(id.bytes, NAN, 64.0, 0.0, 0));
    EXPECT_FALSE(players_position_save(id.bytes, 1e300, 64.0, 0.0, 0));
    uint8_t bob[16];
    const uuid_t bob_client = test_uuid(2);
    ASSERT_TRUE(players_resolve(bob_client.bytes, "Bob", bob));
    ASSERT_TRUE(players_position_save(bob, 5.0, 6.0, 7.0, 7));
    TestClient bob_client_connection;
    packet_handshake_response_t response{};
    ASSERT_TRUE(bob_client_connection.connect(port));
    ASSERT_TRUE(bob_client_connection.join("Bob", 2, &response));
    EXPECT_EQ(response.status, PACKET_JOIN_ACCEPTED);
    EXPECT_NE(response.spawn_dimension, 7);
    // The spawn is scattered by the player's id (new each run), so one coordinate may match by chance: the saved
    // position as a whole must not come back.
    EXPECT_FALSE(response.spawn_x == 5.0 && response.spawn_y == 6.0 && response.spawn_z == 7.0);

    // The server stays up and a sound teleport still works.
    EXPECT_EQ(run("Players.get('Ann'):teleport({1, 70, 1, 1}) return true"), "true");
    ASSERT_TRUE(ann.barrier());
    EXPECT_EQ(pose().x, 1.0);
    EXPECT_EQ(run("return 1 + 1"), "2");
}
