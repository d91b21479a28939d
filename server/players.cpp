#include "server/players.h"

#include "content/items.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/platform/uuid.h"
#include "server/player_names.h"
#include "server/save_file.h"
#include "world/player_move.h"
#include "world/worlds.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

const char *const _TAG = "Players";

// The hand slots, in the order the inventory functions try them.
const char *const _PLAYERS_HAND_SLOTS[2] = {"slot.lefthand", "slot.righthand"};

struct _record_t {
    player_record_t pub;
    json_document_t *doc; // mutable, written back whole
    bool dirty;
    char file_name[FILE_NAME_SLOT_SIZE]; // the file it was loaded from; empty for a record made by a join
};

// A client without a record who has handshaken: the player UUID he was given, so that all his connections until
// he joins bear the same one, and his record is made with it when he does; and the name of his last handshake,
// so that an operator can name him in an access list after he was refused.
struct _pending_t {
    uint8_t client_uuid[16];
    uint8_t player_uuid[16];
    char name[64];
};

struct _state_t {
    bool initialized = false;
    std::string folder; // "<world>/players"
    std::vector<_record_t *> records;
    std::vector<_pending_t> pending; // oldest first, at most PLAYERS_PENDING_MAX
};

thread_mutex_t g_mutex = {PTHREAD_MUTEX_INITIALIZER};
_state_t g_state;

// Holds the module mutex for a scope.
struct _lock_t {
    _lock_t() { thread_mutex_lock(&g_mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_mutex); }
    _lock_t(const _lock_t &) = delete;
    _lock_t &operator=(const _lock_t &) = delete;
};

_record_t *_find(const uint8_t player_uuid[16]) {
    for (_record_t *record : g_state.records) {
        if (memcmp(record->pub.player_uuid, player_uuid, 16) == 0) {
            return record;
        }
    }
    return nullptr;
}

_record_t *_find_client(const uint8_t client_uuid[16]) {
    for (_record_t *record : g_state.records) {
        if (memcmp(record->pub.client_uuid, client_uuid, 16) == 0) {
            return record;
        }
    }
    return nullptr;
}

std::string _uuid_text(const uint8_t bytes[16]) {
    uuid_t uuid;
    memcpy(uuid.bytes, bytes, 16);
    char text[UUID_TEXT_SIZE];
    uuid_format(&uuid, text);
    return text;
}

std::string _record_path(const _record_t *record) {
    return g_state.folder + "/" + _uuid_text(record->pub.player_uuid) + ".json";
}

// A record names the client UUID, the player's credential: the folder and its files are the server's user's
// alone.
constexpr uint32_t _FOLDER_MODE = 0700;
constexpr uint32_t _FILE_MODE = 0600;

// The names of the files in the folder (with the ending, when one is given), up to PLAYERS_LOAD_MAX of them, in
// directory order. They are listed into a small array first and into a full-size one only when that fills up: a
// fresh 256 KiB list for every opening of the folder cost more than reading a few records.
struct _names_t {
    static constexpr uint32_t SMALL = 64;
    char small[SMALL][FILE_NAME_SLOT_SIZE];
    char (*large)[FILE_NAME_SLOT_SIZE] = nullptr;
    char (*names)[FILE_NAME_SLOT_SIZE] = small;
    uint32_t count = 0;

    _names_t(const std::string &folder, const char *ending) {
        count = file_dir_files_list(folder.c_str(), ending, small, SMALL);
        if (count < SMALL) {
            return;
        }
        large = static_cast<char(*)[FILE_NAME_SLOT_SIZE]>(mem_calloc(PLAYERS_LOAD_MAX, FILE_NAME_SLOT_SIZE));
        names = large;
        count = large ? file_dir_files_list(folder.c_str(), ending, large, PLAYERS_LOAD_MAX) : 0;
    }
    ~_names_t() { mem_free(large); }
    _names_t(const _names_t &) = delete;
    _names_t &operator=(const _names_t &) = delete;
};

// Takes the bits beyond mode away from the path; never adds one, so that a file its owner made unreadable stays so
// (and is told as such) rather than being opened up. False when the bits cannot be read or set.
bool _bits_narrow(const std::string &path, uint32_t mode) {
    const int32_t bits = file_mode_get(path.c_str());
    if (bits < 0) {
        return false;
    }
    const uint32_t narrowed = static_cast<uint32_t>(bits) & mode;
    return narrowed == static_cast<uint32_t>(bits) || file_mode_set(path.c_str(), narrowed);
}

// Tightens the folder and the records already in it (written by an older server with wider bits).
void _private_make(const std::string &folder) {
    if (!_bits_narrow(folder, _FOLDER_MODE)) {
        logger_log(LOG_WARN, _TAG, "Cannot make '%s' private to the server's user", folder.c_str());
    }
    _names_t list(folder, nullptr);
    for (uint32_t i = 0; i < list.count; ++i) {
        _bits_narrow(folder + "/" + list.names[i], _FILE_MODE);
    }
}

// Writes the record's document to its file. A failure is told (once until a write of the record succeeds) and
// leaves the record changed, so that the next flush tries again. The lock is held.
bool _write(_record_t *record) {
    std::string path = _record_path(record);
    errno = 0;
    if (!_worlds_json_file_write(path.c_str(), record->doc)) {
        const int error = errno;
        logger_log(LOG_ERROR, _TAG, "Failed to persist the record of '%s'", record->pub.name);
        record->dirty = true;
        const std::string what = std::string("the record of player '") + record->pub.name + "' is not saved";
        save_file_write_failed(_TAG, path.c_str(), error, what.c_str());
        return false;
    }
    // The new file came through a temporary copy inside the private folder; the bits follow it.
    file_mode_set(path.c_str(), _FILE_MODE);
    record->dirty = false;
    save_file_write_done(_TAG, path.c_str());
    return true;
}

// Puts value under name in the object: the first member of that name is replaced in place (later members of
// the same name are removed), else a member is appended.
void _member_put(json_document_t &doc, json_value_t &object, const char *name, json_value_t &value) {
    json_value_t key(rapidjson::StringRef(name));
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) {
        json_value_t owned_key(name, doc.GetAllocator());
        object.AddMember(owned_key, value, doc.GetAllocator());
        return;
    }
    it->value = value;
    size_t index = static_cast<size_t>(it - object.MemberBegin());
    for (auto later = object.MemberBegin() + index + 1; later != object.MemberEnd();) {
        if (later->name.IsString() && string_equals(later->name.GetString(), name)) {
            later = object.EraseMember(later);
        } else {
            ++later;
        }
    }
}

void _players_doc_str_set(json_document_t &doc, const char *key, const char *text) {
    json_value_t value(text ? text : "", doc.GetAllocator());
    _member_put(doc, doc, key, value);
}

void _players_doc_uint_set(json_document_t &doc, const char *key, uint64_t number) {
    json_value_t value(number);
    _member_put(doc, doc, key, value);
}

// The root's "inventory" object; with create, an empty one replaces a missing or non-object value.
json_value_t *_players_doc_inventory(json_document_t &doc, bool create) {
    auto it = doc.FindMember("inventory");
    if (it != doc.MemberEnd() && it->value.IsObject()) {
        return &it->value;
    }
    if (!create) {
        return nullptr;
    }
    json_value_t object(rapidjson::kObjectType);
    _member_put(doc, doc, "inventory", object);
    return &doc.FindMember("inventory")->value;
}

void _players_doc_name_change(_record_t *record, const char *name) {
    logger_log(LOG_INFO, _TAG, "Player renamed '%s' -> '%s'", record->pub.name, name);
    json_document_t &doc = *record->doc;
    auto it = doc.FindMember("last_names");
    if (it == doc.MemberEnd() || !it->value.IsArray()) {
        json_value_t array(rapidjson::kArrayType);
        _member_put(doc, doc, "last_names", array);
        it = doc.FindMember("last_names");
    }
    json_value_t &names = it->value;
    for (auto element = names.Begin(); element != names.End(); ++element) {
        if (element->IsString() && string_equals(element->GetString(), record->pub.name)) {
            names.Erase(element);
            break;
        }
    }
    json_value_t old_name(record->pub.name, doc.GetAllocator());
    names.PushBack(old_name, doc.GetAllocator());
    string_copy(record->pub.name, name, sizeof(record->pub.name));
    _players_doc_str_set(doc, "name", record->pub.name);
}

// Reads up to max object-valued "inventory" members. The lock is held.
uint32_t _inventory_read(const _record_t *record, player_slot_t *out, uint32_t max) {
    const json_document_t &doc = *record->doc;
    auto it = doc.FindMember("inventory");
    if (it == doc.MemberEnd() || !it->value.IsObject()) {
        return 0;
    }
    uint32_t count = 0;
    for (auto member = it->value.MemberBegin(); member != it->value.MemberEnd() && count < max; ++member) {
        if (!member->value.IsObject() || !member->name.IsString()) {
            continue;
        }
        player_slot_t &slot = out[count++];
        memset(&slot, 0, sizeof(slot));
        string_copy(slot.slot, member->name.GetString(), sizeof(slot.slot));
        auto item = member->value.FindMember("item");
        if (item != member->value.MemberEnd() && item->value.IsString()) {
            string_copy(slot.item, item->value.GetString(), sizeof(slot.item));
        }
        auto number = member->value.FindMember("count");
        if (number != member->value.MemberEnd() && number->value.IsUint()) {
            slot.count = number->value.GetUint();
        }
    }
    return count;
}

// The named slot among the first 32, or null.
const player_slot_t *_slot_find(const player_slot_t *slots, uint32_t count, const char *name) {
    for (uint32_t i = 0; i < count; ++i) {
        if (string_equals(slots[i].slot, name)) {
            return &slots[i];
        }
    }
    return nullptr;
}

// Sets or clears one slot of the document and marks the record dirty. The lock is held.
void _slot_set(_record_t *record, const char *slot, const char *item_id, uint32_t count) {
    json_document_t &doc = *record->doc;
    if (!item_id || !item_id[0] || count == 0) {
        json_value_t *inventory = _players_doc_inventory(doc, false);
        if (inventory) {
            for (auto member = inventory->MemberBegin(); member != inventory->MemberEnd();) {
                if (member->name.IsString() && string_equals(member->name.GetString(), slot)) {
                    member = inventory->EraseMember(member);
                } else {
                    ++member;
                }
            }
        }
        record->dirty = true;
        return;
    }
    json_value_t *inventory = _players_doc_inventory(doc, true);
    json_value_t value(rapidjson::kObjectType);
    json_value_t item(item_id, doc.GetAllocator());
    value.AddMember("item", item, doc.GetAllocator());
    json_value_t number(count);
    value.AddMember("count", number, doc.GetAllocator());
    _member_put(doc, *inventory, slot, value);
    record->dirty = true;
}

// How many of an item one slot holds at most (1 for an unknown item). Looked up before the module lock: the item
// registry takes its own.
uint32_t _stack_limit(const char *item_id) {
    const item_def_t *def = items_def_get(item_id);
    return def && def->components.stack_size > 0 ? static_cast<uint32_t>(def->components.stack_size) : 1;
}

// Puts up to `count` of the item into one slot that is empty or holds the same item below its limit; how many it
// took. Lock held; `slots` is the inventory as read before any change to this slot.
uint32_t _slot_fill(_record_t *record, const player_slot_t *slots, uint32_t n, const char *slot, const char *item_id,
                    uint32_t limit, uint32_t count) {
    const player_slot_t *held = _slot_find(slots, n, slot);
    uint32_t has = 0;
    if (held && held->item[0] && held->count > 0) {
        if (!string_equals(held->item, item_id) || held->count >= limit) {
            return 0;
        }
        has = held->count;
    }
    const uint32_t placed = count < limit - has ? count : limit - has;
    _slot_set(record, slot, item_id, has + placed);
    return placed;
}

// Puts up to `count` of the item into the player's slots, in order, each filled to the item's limit before
// the next; how many found no room (all of them for an unknown player).
uint32_t _slots_fill(const uint8_t player_uuid[16], std::span<const char *const> slot_names, const char *item_id,
                     uint32_t count) {
    const uint32_t limit = _stack_limit(item_id);
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return count;
    }
    player_slot_t slots[PLAYERS_SLOTS_MAX];
    uint32_t n = _inventory_read(record, slots, PLAYERS_SLOTS_MAX);
    uint32_t left = count;
    for (const char *slot : slot_names) {
        if (left == 0) {
            break;
        }
        left -= _slot_fill(record, slots, n, slot, item_id, limit, left);
    }
    return left;
}

void _now_text(char out[20]) {
    char *stamp = time_timestamp_create(true, true);
    string_copy(out, stamp ? stamp : "", 20);
    mem_free(stamp);
}

// Moves a damaged record file aside to "<path>.damaged.N"; the new path, empty when it could not be moved.
std::string _damaged_keep(const char *path) {
    char *side = file_damaged_keep(path);
    std::string kept = side ? side : "";
    free(side);
    return kept;
}

// Fills a record from a parsed file; false (with the warning) when the required keys are missing. Values out
// of range are dropped, and the file kept aside (with a warning) before the record is written again.
_record_t *_record_from_file(const char *path, const char *file_name, json_document_t *doc) {
    uuid_t player;
    uuid_t client;
    auto uuid_of = [&](const char *key, uuid_t *out) {
        auto it = doc->FindMember(key);
        return it != doc->MemberEnd() && it->value.IsString() && uuid_parse(it->value.GetString(), out);
    };
    // Only an object has members to look for (asking anything else for its end fails an assertion).
    if (!doc->IsObject() || !uuid_of("uuid", &player) || !uuid_of("client_uuid", &client) || !doc->HasMember("name") ||
        !(*doc)["name"].IsString()) {
        logger_log(LOG_WARN, _TAG, "Player record '%s' skipped: missing uuid/client_uuid/name", file_name);
        save_file_damage_notice(path, nullptr, "skipping it: it lacks uuid, client_uuid or name");
        return nullptr;
    }
    _record_t *record = static_cast<_record_t *>(mem_calloc(1, sizeof(_record_t)));
    if (!record) {
        return nullptr;
    }
    memcpy(record->pub.player_uuid, player.bytes, 16);
    memcpy(record->pub.client_uuid, client.bytes, 16);
    string_copy(record->pub.name, (*doc)["name"].GetString(), sizeof(record->pub.name));
    auto mode = doc->FindMember("mode");
    string_copy(record->pub.mode,
                mode != doc->MemberEnd() && mode->value.IsString() ? mode->value.GetString() : "DEFAULT",
                sizeof(record->pub.mode));
    auto last_seen = doc->FindMember("last_seen");
    if (last_seen != doc->MemberEnd() && last_seen->value.IsString()) {
        string_copy(record->pub.last_seen, last_seen->value.GetString(), sizeof(record->pub.last_seen));
    }
    // Members whose value is out of range are left out of the record and removed from the document.
    std::string wrong;
    auto refuse = [&](const char *key) {
        wrong += std::string(wrong.empty() ? "\"" : ", \"") + key + "\"";
        doc->EraseMember(doc->FindMember(key)); // in place: the other members keep their order
    };
    auto last_seen_ms = doc->FindMember("last_seen_ms");
    if (last_seen_ms != doc->MemberEnd()) {
        if (last_seen_ms->value.IsUint64()) {
            record->pub.last_seen_ms = last_seen_ms->value.GetUint64();
        } else {
            refuse("last_seen_ms");
        }
    }
    auto connections = doc->FindMember("connections");
    if (connections != doc->MemberEnd()) {
        if (connections->value.IsUint()) {
            record->pub.connections = connections->value.GetUint();
        } else {
            refuse("connections");
        }
    }
    auto coordinate_ok = [](const json_value_t &value) {
        return value.IsNumber() && std::fabs(value.GetDouble()) <= PLAYER_MOVE_COORD_MAX;
    };
    auto position = doc->FindMember("position");
    if (position != doc->MemberEnd()) {
        if (position->value.IsArray() && position->value.Size() >= 3 && coordinate_ok(position->value[0]) &&
            coordinate_ok(position->value[1]) && coordinate_ok(position->value[2])) {
            record->pub.has_position = 1;
            record->pub.x = position->value[0].GetDouble();
            record->pub.y = position->value[1].GetDouble();
            record->pub.z = position->value[2].GetDouble();
        } else {
            refuse("position");
        }
    }
    auto dimension = doc->FindMember("dimension");
    if (dimension != doc->MemberEnd()) {
        if (dimension->value.IsUint() && dimension->value.GetUint() <= 0xFFFF) {
            record->pub.dimension = record->pub.has_position ? static_cast<uint16_t>(dimension->value.GetUint()) : 0;
        } else {
            refuse("dimension");
        }
    }
    if (!wrong.empty()) {
        std::string side = _damaged_keep(path);
        logger_log(LOG_WARN, _TAG, "Player record '%s' is damaged (%s out of range): %s%s%s; loading it without them",
                   path, wrong.c_str(), side.empty() ? "could not keep it aside" : "kept as '", side.c_str(),
                   side.empty() ? "" : "'");
        std::string instead = "loading it without " + wrong;
        save_file_damage_notice(path, side.c_str(), instead.c_str());
        record->dirty = true;
    }
    record->doc = doc;
    return record;
}

void _record_free(_record_t *record) {
    if (record) {
        json_document_destroy(record->doc);
        mem_free(record);
    }
}

} // namespace

bool players_init(const char *world_folder) {
    _lock_t lock;
    if (g_state.initialized) {
        logger_log(LOG_WARN, _TAG, "Already initialized");
        return false;
    }
    if (!world_folder || !world_folder[0]) {
        return false;
    }
    std::string folder = std::string(world_folder) + "/players";
    if (!file_dir_recursive_create(folder.c_str())) {
        logger_log(LOG_ERROR, _TAG, "Failed to open '%s'", folder.c_str());
        return false;
    }
    // A folder that cannot be listed hides every record in it: had the world started, each player would join as a
    // new one beside his own record.
    if (const int error = file_dir_open_error(folder.c_str())) {
        save_file_unreadable(_TAG, folder.c_str(), error);
        return false;
    }
    _private_make(folder);
    g_state.folder = folder;
    g_state.initialized = true;

    _names_t list(folder, ".json");
    auto names = list.names;
    uint32_t unreadable = 0;
    // A folder in place of a record is no record at all: nothing of it is a player's, so nothing is set aside or
    // refused, but whoever put it there is told, as its player (if any) joins as a new one.
    char folders[16][FILE_NAME_SLOT_SIZE];
    const uint32_t folder_count = file_dir_subdirs_list(folder.c_str(), nullptr, folders, 16);
    for (uint32_t i = 0; i < folder_count; ++i) {
        const size_t length = strlen(folders[i]);
        if (length > 5 && strcmp(folders[i] + length - 5, ".json") == 0) {
            std::string path = folder + "/" + folders[i];
            logger_log(LOG_WARN, _TAG, "Player record '%s' is a folder, not a file: left as it is and skipped",
                       folders[i]);
            save_file_notice("Player record '%s' is a folder, not a file: left as it is and skipped", path.c_str());
        }
    }
    for (uint32_t i = 0; i < list.count; ++i) {
        std::string path = folder + "/" + names[i];
        bool damaged = false;
        int error = 0;
        json_document_t *doc = _worlds_json_file_read(path.c_str(), PLAYERS_RECORD_SIZE_MAX, &damaged, &error);
        if (!doc) {
            if (error) {
                // Its player cannot be told from the others without reading it: had the world started, he would
                // come back as a new player beside his own record.
                save_file_unreadable(_TAG, path.c_str(), error);
                ++unreadable;
            } else if (damaged) {
                // Kept aside, so that it never answers for its client beside the new record his next join makes.
                std::string side = _damaged_keep(path.c_str());
                const char *instead = "its player joins as a new one";
                if (side.empty()) {
                    logger_log(LOG_WARN, _TAG, "Player record '%s' refused: could not keep it aside; %s", names[i],
                               instead);
                } else {
                    logger_log(LOG_WARN, _TAG, "Player record '%s' refused: kept as '%s'; %s", names[i], side.c_str(),
                               instead);
                }
                save_file_damage_notice(path.c_str(), side.c_str(), instead);
            }
            continue;
        }
        _record_t *record = _record_from_file(path.c_str(), names[i], doc);
        if (!record) {
            json_document_destroy(doc);
            continue;
        }
        // One record answers for one player and one client. A file named otherwise than its player's own
        // "<uuid>.json" (a copy, or one renamed by hand) is written under that name; where that file is there
        // as well, it is the one kept up to date and the other is a stale copy.
        std::string own = _uuid_text(record->pub.player_uuid) + ".json";
        bool misnamed = own != names[i];
        const char *other = misnamed && file_exists((folder + "/" + own).c_str()) ? own.c_str() : nullptr;
        if (!other) {
            _record_t *same = _find(record->pub.player_uuid);
            same = same ? same : _find_client(record->pub.client_uuid);
            other = same ? same->file_name : nullptr;
        }
        if (other) {
            logger_log(LOG_WARN, _TAG, "Player record '%s' skipped: '%s' answers for the same player or client",
                       names[i], other);
            _record_free(record);
            continue;
        }
        string_copy(record->file_name, names[i], sizeof(record->file_name));
        g_state.records.push_back(record);
        if (record->dirty || misnamed) {
            // A damaged file was moved aside, or the file has another name: the record is on disk under its
            // own name at once.
            _write(record);
        }
    }
    if (unreadable > 0) {
        logger_log(LOG_ERROR, _TAG, "%u player record(s) in '%s' cannot be read; fix their permissions or remove them",
                   unreadable, folder.c_str());
        for (_record_t *record : g_state.records) {
            _record_free(record);
        }
        g_state.records.clear();
        g_state.folder.clear();
        g_state.initialized = false;
        return false;
    }
    logger_log(LOG_INFO, _TAG, "Loaded %zu player record(s)", g_state.records.size());
    return true;
}

void players_shutdown(void) {
    _lock_t lock;
    if (!g_state.initialized) {
        return;
    }
    for (_record_t *record : g_state.records) {
        if (record->dirty) {
            _write(record);
        }
        _record_free(record);
    }
    g_state.records.clear();
    g_state.records.shrink_to_fit();
    g_state.pending.clear();
    g_state.pending.shrink_to_fit();
    g_state.folder.clear();
    g_state.initialized = false;
}

bool players_identify(const uint8_t client_uuid[16], const char *name, uint8_t out_player_uuid[16]) {
    if (!client_uuid || !out_player_uuid) {
        return false;
    }
    const char *shown = name && player_name_valid(name) ? name : "";
    _lock_t lock;
    if (!g_state.initialized) {
        return false;
    }
    if (const _record_t *record = _find_client(client_uuid)) {
        memcpy(out_player_uuid, record->pub.player_uuid, 16);
        return true;
    }
    for (_pending_t &pending : g_state.pending) {
        if (memcmp(pending.client_uuid, client_uuid, 16) == 0) {
            string_copy(pending.name, shown, sizeof(pending.name));
            memcpy(out_player_uuid, pending.player_uuid, 16);
            return true;
        }
    }
    _pending_t pending;
    memcpy(pending.client_uuid, client_uuid, 16);
    string_copy(pending.name, shown, sizeof(pending.name));
    uuid_t player;
    uuid_v1_generate(&player);
    memcpy(pending.player_uuid, player.bytes, 16);
    try {
        if (g_state.pending.size() >= PLAYERS_PENDING_MAX) {
            g_state.pending.erase(g_state.pending.begin());
        }
        g_state.pending.push_back(pending);
    } catch (...) {
        return false;
    }
    memcpy(out_player_uuid, pending.player_uuid, 16);
    return true;
}

// players_join's body, with the lock held and the module open.
bool _join_locked(const uint8_t client_uuid[16], const uint8_t player_uuid[16], const char *name) {
    char now[20];
    _now_text(now);
    _record_t *record = _find_client(client_uuid);
    bool created = false;
    if (record) {
        if (memcmp(record->pub.player_uuid, player_uuid, 16) != 0) {
            logger_log(LOG_ERROR, _TAG, "'%s' joined as player %s, but the record of his client is player %s", name,
                       _uuid_text(player_uuid).c_str(), _uuid_text(record->pub.player_uuid).c_str());
            return false;
        }
        if (!string_equals(record->pub.name, name)) {
            _players_doc_name_change(record, name);
        }
    } else {
        if (_find(player_uuid)) {
            logger_log(LOG_ERROR, _TAG, "'%s' joined as player %s, whose record belongs to another client", name,
                       _uuid_text(player_uuid).c_str());
            return false;
        }
        record = static_cast<_record_t *>(mem_calloc(1, sizeof(_record_t)));
        json_document_t *doc = json_document_create();
        if (!record || !doc) {
            mem_free(record);
            json_document_destroy(doc);
            return false;
        }
        doc->SetObject();
        record->doc = doc;
        memcpy(record->pub.player_uuid, player_uuid, 16);
        memcpy(record->pub.client_uuid, client_uuid, 16);
        string_copy(record->pub.name, name, sizeof(record->pub.name));
        string_copy(record->pub.mode, "DEFAULT", sizeof(record->pub.mode));
        _players_doc_str_set(*doc, "uuid", _uuid_text(record->pub.player_uuid).c_str());
        _players_doc_str_set(*doc, "client_uuid", _uuid_text(client_uuid).c_str());
        _players_doc_str_set(*doc, "name", record->pub.name);
        _players_doc_str_set(*doc, "mode", record->pub.mode);
        _players_doc_str_set(*doc, "first_seen", now);
        g_state.records.push_back(record);
        created = true;
    }
    std::erase_if(g_state.pending,
                  [&](const _pending_t &pending) { return memcmp(pending.client_uuid, client_uuid, 16) == 0; });
    string_copy(record->pub.last_seen, now, sizeof(record->pub.last_seen));
    _players_doc_str_set(*record->doc, "last_seen", now);
    record->pub.last_seen_ms = time_unix_ms_get();
    _players_doc_uint_set(*record->doc, "last_seen_ms", record->pub.last_seen_ms);
    record->pub.connections += 1;
    _players_doc_uint_set(*record->doc, "connections", record->pub.connections);
    _write(record);
    if (created) {
        logger_log(LOG_INFO, _TAG, "New player '%s' -> %s", record->pub.name,
                   _uuid_text(record->pub.player_uuid).c_str());
    }
    return true;
}

bool players_join(const uint8_t client_uuid[16], const uint8_t player_uuid[16], const char *name) {
    if (!client_uuid || !player_uuid || !name || !player_name_valid(name)) {
        return false;
    }
    _lock_t lock;
    return g_state.initialized && _join_locked(client_uuid, player_uuid, name);
}

bool players_pending_keep(const uint8_t player_uuid[16]) {
    if (!player_uuid) {
        return false;
    }
    _lock_t lock;
    if (!g_state.initialized) {
        return false;
    }
    if (_find(player_uuid)) {
        return true;
    }
    for (const _pending_t &pending : g_state.pending) {
        if (memcmp(pending.player_uuid, player_uuid, 16) == 0 && pending.name[0]) {
            const _pending_t kept = pending; // the join erases the entry
            return _join_locked(kept.client_uuid, kept.player_uuid, kept.name);
        }
    }
    return false;
}

bool players_resolve(const uint8_t client_uuid[16], const char *name, uint8_t out_player_uuid[16]) {
    if (!name || !out_player_uuid || !player_name_valid(name)) {
        return false;
    }
    uint8_t player[16];
    if (!players_identify(client_uuid, name, player) || !players_join(client_uuid, player, name)) {
        return false;
    }
    memcpy(out_player_uuid, player, 16);
    return true;
}

bool players_record_get(const uint8_t player_uuid[16], player_record_t *out) {
    if (!player_uuid || !out) {
        return false;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return false;
    }
    *out = record->pub;
    return true;
}

bool players_uuid_by_name(const char *name, uint8_t out_player_uuid[16]) {
    if (!name || !name[0] || !out_player_uuid) {
        return false;
    }
    _lock_t lock;
    if (!g_state.initialized) {
        return false;
    }
    const _record_t *found = nullptr;
    for (const _record_t *record : g_state.records) {
        if (string_equals(record->pub.name, name)) {
            if (found) {
                // Two players have borne this name: it names neither of them.
                return false;
            }
            found = record;
        }
    }
    if (found) {
        memcpy(out_player_uuid, found->pub.player_uuid, 16);
        return true;
    }
    // A newcomer of this run who has handshaken but not joined (a player the whitelist refused, say).
    const _pending_t *newcomer = nullptr;
    for (const _pending_t &pending : g_state.pending) {
        if (string_equals(pending.name, name)) {
            if (newcomer) {
                return false;
            }
            newcomer = &pending;
        }
    }
    if (!newcomer) {
        return false;
    }
    memcpy(out_player_uuid, newcomer->player_uuid, 16);
    return true;
}

uint64_t players_count(void) {
    _lock_t lock;
    return g_state.initialized ? g_state.records.size() : 0;
}

bool players_mode_set(const uint8_t player_uuid[16], const char *mode) {
    if (!player_uuid || !mode || !mode[0]) {
        return false;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return false;
    }
    char cut[sizeof(record->pub.mode)];
    string_copy(cut, mode, sizeof(cut));
    if (string_equals(record->pub.mode, cut)) {
        return true;
    }
    string_copy(record->pub.mode, cut, sizeof(record->pub.mode));
    _players_doc_str_set(*record->doc, "mode", record->pub.mode);
    return _write(record);
}

bool players_rename(const uint8_t player_uuid[16], const char *name) {
    if (!player_uuid || !player_name_valid(name)) {
        return false;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return false;
    }
    if (string_equals(record->pub.name, name)) {
        return true;
    }
    _players_doc_name_change(record, name);
    return _write(record);
}

uint32_t players_inventory_get(const uint8_t player_uuid[16], player_slot_t *out, uint32_t max) {
    if (!player_uuid || !out || max == 0) {
        return 0;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    return record ? _inventory_read(record, out, max) : 0;
}

bool players_slot_item_get(const uint8_t player_uuid[16], const char *slot, char *item_id, uint64_t capacity,
                           uint32_t *count) {
    if (!player_uuid || !slot || !item_id || capacity == 0) {
        return false;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return false;
    }
    player_slot_t slots[PLAYERS_SLOTS_MAX];
    uint32_t n = _inventory_read(record, slots, PLAYERS_SLOTS_MAX);
    const player_slot_t *found = _slot_find(slots, n, slot);
    if (!found || !found->item[0]) {
        return false;
    }
    string_copy(item_id, found->item, capacity);
    if (count) {
        *count = found->count;
    }
    return true;
}

bool players_slot_set(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count) {
    if (!player_uuid || !slot || !slot[0]) {
        return false;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return false;
    }
    _slot_set(record, slot, item_id, count);
    return true;
}

uint32_t players_inventory_add(const uint8_t player_uuid[16], const char *item_id, uint32_t count) {
    if (!player_uuid || !item_id || !item_id[0] || count == 0) {
        return count;
    }
    return _slots_fill(player_uuid, _PLAYERS_HAND_SLOTS, item_id, count);
}

bool players_inventory_consume(const uint8_t player_uuid[16], const char *slot, uint32_t count) {
    if (!player_uuid || !slot || !slot[0] || count == 0) {
        return false;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return false;
    }
    player_slot_t slots[PLAYERS_SLOTS_MAX];
    uint32_t n = _inventory_read(record, slots, PLAYERS_SLOTS_MAX);
    const player_slot_t *held = _slot_find(slots, n, slot);
    if (!held || !held->item[0]) {
        return false;
    }
    if (count >= held->count) {
        _slot_set(record, slot, nullptr, 0);
    } else {
        std::string item = held->item;
        _slot_set(record, slot, item.c_str(), held->count - count);
    }
    return true;
}

uint32_t players_inventory_count(const uint8_t player_uuid[16], const char *item_id) {
    if (!player_uuid || !item_id || !item_id[0]) {
        return 0;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return 0;
    }
    player_slot_t slots[PLAYERS_SLOTS_MAX];
    uint32_t n = _inventory_read(record, slots, PLAYERS_SLOTS_MAX);
    uint64_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (string_equals(slots[i].item, item_id)) {
            total += slots[i].count;
        }
    }
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

namespace {

// Takes up to count of item_id from the named slot of the inventory read into slots; answers what it took.
uint32_t _held_take(_record_t *record, const player_slot_t *slots, uint32_t n, const char *slot, const char *item_id,
                    uint32_t count) {
    const player_slot_t *held = _slot_find(slots, n, slot);
    if (!held || !string_equals(held->item, item_id) || held->count == 0) {
        return 0;
    }
    const uint32_t take = held->count < count ? held->count : count;
    if (take >= held->count) {
        _slot_set(record, slot, nullptr, 0);
    } else {
        _slot_set(record, slot, item_id, held->count - take);
    }
    return take;
}

} // namespace

uint32_t players_inventory_take(const uint8_t player_uuid[16], const char *item_id, uint32_t count) {
    if (!player_uuid || !item_id || !item_id[0] || count == 0) {
        return 0;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return 0;
    }
    player_slot_t slots[PLAYERS_SLOTS_MAX];
    uint32_t n = _inventory_read(record, slots, PLAYERS_SLOTS_MAX);
    uint32_t taken = 0;
    for (const char *hand : _PLAYERS_HAND_SLOTS) {
        if (taken >= count) {
            break;
        }
        taken += _held_take(record, slots, n, hand, item_id, count - taken);
    }
    return taken;
}

uint32_t players_slot_take(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count) {
    if (!player_uuid || !slot || !slot[0] || !item_id || !item_id[0] || count == 0) {
        return 0;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    if (!record) {
        return 0;
    }
    player_slot_t slots[PLAYERS_SLOTS_MAX];
    uint32_t n = _inventory_read(record, slots, PLAYERS_SLOTS_MAX);
    return _held_take(record, slots, n, slot, item_id, count);
}

uint32_t players_slot_add(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count) {
    if (!player_uuid || !slot || !slot[0] || !item_id || !item_id[0] || count == 0) {
        return count;
    }
    const char *const one[1] = {slot};
    return _slots_fill(player_uuid, one, item_id, count);
}

bool players_position_save(const uint8_t player_uuid[16], double x, double y, double z, uint16_t dimension) {
    if (!player_uuid) {
        return false;
    }
    _lock_t lock;
    _record_t *record = g_state.initialized ? _find(player_uuid) : nullptr;
    // A position that is not finite has no JSON form (the record would never be written again), and one beyond
    // the cell range would be refused when the record is loaded.
    if (!record || !player_move_position_inside(x, y, z)) {
        return false;
    }
    record->pub.has_position = 1;
    record->pub.x = x;
    record->pub.y = y;
    record->pub.z = z;
    record->pub.dimension = dimension;
    json_document_t &doc = *record->doc;
    json_value_t position(rapidjson::kArrayType);
    position.PushBack(x, doc.GetAllocator());
    position.PushBack(y, doc.GetAllocator());
    position.PushBack(z, doc.GetAllocator());
    _member_put(doc, doc, "position", position);
    _players_doc_uint_set(doc, "dimension", dimension);
    record->dirty = true;
    return true;
}

void players_flush(void) {
    _lock_t lock;
    if (!g_state.initialized) {
        return;
    }
    for (_record_t *record : g_state.records) {
        if (record->dirty) {
            _write(record);
        }
    }
}
