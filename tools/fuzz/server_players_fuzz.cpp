// Built by `make fuzz` (clang, libFuzzer) as build-fuzz/server_players_fuzz.
//
// Feeds arbitrary bytes to the players folder as one player record file. The records are loaded, the player
// whose client identity the file names joins, his inventory and position are changed, the records are
// written and loaded again. Whatever the file holds, nothing may crash or leak; at most one record may answer
// for the file, the join must find it again instead of making a second one, and what the module writes must
// load again as the same player.
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/uuid.h"
#include "fuzz_support.h"
#include "server/players.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char *const _FILE_UUID = "11111111-1111-4111-8111-111111111111";
const uint8_t _OTHER_CLIENT[16] = {7, 7, 7, 7, 7, 7, 0x47, 7, 0x87, 7, 7, 7, 7, 7, 7, 7};

std::string g_world;

std::string _record_path() {
    return g_world + "/players/" + _FILE_UUID + ".json";
}

// The client identity the file names, when the text gives one as the loader reads it.
bool _client_of(const uint8_t *data, size_t size, uuid_t *client) {
    if (!json_depth_ok(reinterpret_cast<const char *>(data), size, nullptr)) {
        return false;
    }
    json_document_t document = json_document_make();
    document.Parse(reinterpret_cast<const char *>(data), size);
    if (document.HasParseError() || !document.IsObject()) {
        return false;
    }
    auto member = document.FindMember("client_uuid");
    return member != document.MemberEnd() && member->value.IsString() && uuid_parse(member->value.GetString(), client);
}

void _fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    abort();
}

// Seeds: records written by the module itself, from a join and after changes.
void _seeds_write(const char *folder) {
    fuzz_folder_reset(g_world);
    if (!players_init(g_world.c_str())) {
        abort();
    }
    uint8_t player[16];
    if (!players_resolve(_OTHER_CLIENT, "Ann", player)) {
        abort();
    }
    players_shutdown();
    char text[UUID_TEXT_SIZE];
    uuid_t uuid;
    memcpy(uuid.bytes, player, 16);
    std::string path = g_world + "/players/" + uuid_format(&uuid, text) + ".json";
    size_t size = 0;
    char *bytes = file_read_alloc(path.c_str(), &size);
    if (!bytes) {
        abort();
    }
    fuzz_seed_write(folder, "joined", bytes, size);
    free(bytes);
    if (!players_init(g_world.c_str()) || !players_resolve(_OTHER_CLIENT, "Bob", player)) {
        abort();
    }
    players_slot_set(player, "slot.lefthand", "t:stick", 3);
    players_slot_set(player, "slot.other", "t:stone", 64);
    players_position_save(player, 10.5, -64.0, 3e6, 2);
    players_mode_set(player, "GODMODE");
    players_shutdown();
    bytes = file_read_alloc(path.c_str(), &size);
    if (!bytes) {
        abort();
    }
    fuzz_seed_write(folder, "renamed_with_inventory", bytes, size);
    free(bytes);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    std::string scratch = fuzz_scratch_folder("players-fuzz");
    g_world = scratch + "/world";
    std::string logs = scratch + "/logs";
    fuzz_folder_reset(logs);
    if (!logger_init(logs.c_str(), LOG_FATAL, false, "fuzz")) {
        abort();
    }
    atexit([] { logger_shutdown(); });
    if (const char *seeds = fuzz_seed_folder()) {
        _seeds_write(seeds);
        exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > PLAYERS_RECORD_SIZE_MAX) {
        return -1; // refused unread
    }
    fuzz_folder_reset(g_world + "/players");
    if (!file_write(_record_path().c_str(), data, size)) {
        abort();
    }
    if (!players_init(g_world.c_str())) {
        _fail("the players folder did not open");
    }
    uint64_t loaded = players_count();
    if (loaded > 1) {
        _fail("one file gave more than one record");
    }
    uuid_t client;
    bool named = _client_of(data, size, &client);
    const uint8_t *joining = named ? client.bytes : _OTHER_CLIENT;
    uint8_t player[16];
    if (!players_resolve(joining, "Ann", player)) {
        _fail("a join failed");
    }
    if (loaded == 1 && named && players_count() != 1) {
        _fail("the join made a second record for the client the file names");
    }
    uint64_t expected = players_count();
    player_slot_t slots[PLAYERS_SLOTS_MAX];
    players_inventory_get(player, slots, PLAYERS_SLOTS_MAX);
    players_inventory_add(player, "t:stick", 5);
    players_inventory_take(player, "t:stick", 2);
    players_slot_add(player, "slot.lefthand", "t:stone", 3);
    players_inventory_count(player, "t:stone");
    players_position_save(player, 1.5, 2.0, -3.0, 1);
    players_flush();
    player_record_t before;
    if (!players_record_get(player, &before)) {
        _fail("the joined player has no record");
    }
    players_shutdown();

    if (!players_init(g_world.c_str())) {
        _fail("the players folder did not open again");
    }
    player_record_t after;
    if (players_count() != expected || !players_record_get(player, &after)) {
        _fail("the written records did not load again");
    }
    if (memcmp(before.client_uuid, after.client_uuid, 16) != 0 || strcmp(before.name, after.name) != 0 ||
        after.has_position != 1 || after.x != 1.5 || after.dimension != 1) {
        _fail("the written record loaded as another");
    }
    players_shutdown();
    return 0;
}
