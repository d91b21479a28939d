// Player records: one JSON file per player who ever joined the open world, in its "players" folder, named by
// the player's server UUID ("<uuid>.json", lower-case 8-4-4-4-12).
//
// A player is his server UUID, made when his client's identity UUID first joins and found again from it at
// every later join; the client's UUID itself is never handed out. The record keeps his name and former names,
// his mode ("DEFAULT" or "GODMODE"), when and how often he connected, where he was when he left and his
// inventory slots.
//
// File keys: "uuid", "client_uuid", "name" (required when loading; a file without them is skipped with a
// warning), "mode", "first_seen", "last_seen" (local time "%Y-%m-%d %H:%M:%S"), "last_seen_ms" (wall clock),
// "connections", "last_names" (former names, each once, the latest last), "position" [x, y, z] with
// "dimension", and "inventory" {slot: {"item": id, "count": n}}. Keys the module does not know are kept and
// written back. A new key is appended to the object; an existing one is replaced in place.
//
// Joining. A handshake only asks which player a client is (players_identify): nothing is written and no record
// is made, so a peer that never reaches the game leaves nothing on disk. A client without a record is given a
// player UUID that is kept in memory (at most PLAYERS_PENDING_MAX of them, the oldest forgotten first), so that
// all his connections until he joins bear the same one; his record is made with it when he joins
// (players_join).
//
// Writing. A join (players_join), a mode change and a rename write the file at once; slot changes and
// position saves only mark the record dirty, and players_flush (called by the world service's ticks and by
// players_shutdown) writes the dirty ones. Files go through a temporary file, are forced to the device and
// renamed, so a crash never leaves a truncated record. A failed write is logged and retried by the next flush
// or change.
//
// Loading. A file larger than PLAYERS_RECORD_SIZE_MAX, or one that is not JSON, is refused unread and kept as
// "<uuid>.json.damaged.N" with a warning: its player joins as a new one, and the refused file never answers for
// his client beside the new record. A record whose "position" is not three numbers within
// PLAYER_MOVE_COORD_MAX of the origin (world/player_move.h), or whose "dimension", "connections" or "last_seen_ms" is
// not a whole number in the range of its field, loads without those keys (the player starts at the spawn for a
// position); the file is first kept as "<uuid>.json.damaged.N", with a warning that names them, and the record is
// written again at once. Each damaged file is also told to the terminal (save_file_damage_notice). A record file
// that is there but cannot be read (no permission, a read error) is not damage: it is told at error level and left
// as it is, and players_init fails, since the player it answers for cannot be known without reading it; a folder in
// place of a record is skipped and told to the terminal. A position that is
// not a place in the world (player_move_position_inside) is never stored (players_position_save refuses it).
//
// Names. Record names follow server/player_names.h; a rename or a join with a name that is not valid is
// refused. Names are not unique among records (two players may have used one name at different times), so a
// lookup by name answers only when exactly one record bears it.
//
// Threads: any thread. One mutex guards the list, every record and document, and is held for each public call
// including its file writes, so the inventory operations that read and then write (add, consume, take) are
// atomic. Log tag "Players".
#pragma once

#include <cstddef>
#include <cstdint>

// One player's record as handed out (a copy).
struct player_record_t {
    uint8_t player_uuid[16];
    uint8_t client_uuid[16];
    char name[64];
    char mode[16]; // "DEFAULT" or "GODMODE"
    char last_seen[20];
    uint64_t last_seen_ms;
    uint32_t connections;
    uint8_t has_position;
    double x;
    double y;
    double z;
    uint16_t dimension;
};

// One inventory slot as read from a record.
struct player_slot_t {
    char slot[32];
    char item[128];
    uint32_t count;
};

// Slots a player's inventory holds at most as far as the inventory functions look.
constexpr uint32_t PLAYERS_SLOTS_MAX = 32;
// Records loaded from a players folder at most.
constexpr uint32_t PLAYERS_LOAD_MAX = 4096;
// Clients without a record whose handshake player UUID is remembered until they join.
constexpr uint32_t PLAYERS_PENDING_MAX = 1024;
// Size cap of one record file: a record with full inventory and a long name history is a few kilobytes.
constexpr uint64_t PLAYERS_RECORD_SIZE_MAX = 1024 * 1024;

// Opens (creating it) "<world folder>/players" and loads every record there. False when already open
// ("Already initialized"), for a null or empty path, or when the folder cannot be made ("Failed to open '%s'").
// False too when a record file is there but cannot be read (see above), and when the folder cannot be listed (told
// with save_file_unreadable, naming the folder).
bool players_init(const char *world_folder);
// Writes every dirty record and closes the module.
void players_shutdown(void);

// At a handshake: the player UUID of the client's record, or, for a client without one, the UUID he was given at
// an earlier handshake of this run, else a fresh time-based one that is remembered. Changes no record and writes
// nothing. False when closed, for a null argument or no memory.
// The name of the handshake (a valid one) is kept beside a newcomer's UUID, so players_uuid_by_name finds him.
bool players_identify(const uint8_t client_uuid[16], const char *name, uint8_t out_player_uuid[16]);
// When the player has joined the game: finds the record of the client UUID, or makes one with the player UUID
// his connection bears (the one players_identify gave); renames it when the name differs, updates "last_seen",
// "last_seen_ms" and "connections" and writes the file. False when closed, for a null argument, a name that is
// not valid, no memory, or a player UUID that is not the client's (his record has another one, or another
// client's record has this one).
bool players_join(const uint8_t client_uuid[16], const uint8_t player_uuid[16], const char *name);
// An operator named a newcomer of this run who has not joined (an access-list entry for a refused player): his
// record is made and written as at a join, so that the UUID the list keeps is still his after a restart. True
// when the player has a record afterwards; false for a UUID that is neither a record nor a newcomer.
bool players_pending_keep(const uint8_t player_uuid[16]);
// players_identify and players_join in one: true with the player UUID.
bool players_resolve(const uint8_t client_uuid[16], const char *name, uint8_t out_player_uuid[16]);
// A copy of the record; false when there is none.
bool players_record_get(const uint8_t player_uuid[16], player_record_t *out);
// The player UUID of the one record whose current name equals the text exactly, else of the one newcomer of this
// run (handshaken, not joined) whose last handshake bore it; false for an empty name, no such player, or a name
// that several records, or with no record several newcomers, bear.
bool players_uuid_by_name(const char *name, uint8_t out_player_uuid[16]);
// Number of records.
uint64_t players_count(void);

// Sets the mode ("DEFAULT" or any text up to 15 characters) and writes the file. True when unchanged or
// written; false for an empty mode, an unknown player or a failed write.
bool players_mode_set(const uint8_t player_uuid[16], const char *mode);
// Renames the record (the old name goes to "last_names") and writes the file. True when unchanged or written;
// false for a name that is not valid, an unknown player or a failed write.
bool players_rename(const uint8_t player_uuid[16], const char *name);

// The "inventory" members whose value is an object, in file order, at most max; a missing "item" reads empty,
// a missing or non-integer "count" 0. Returns the number of slots written.
uint32_t players_inventory_get(const uint8_t player_uuid[16], player_slot_t *out, uint32_t max);
// The item (cut to capacity − 1 bytes) and count of a slot among the first 32; false when the slot is empty or
// missing or the player unknown.
bool players_slot_item_get(const uint8_t player_uuid[16], const char *slot, char *item_id, uint64_t capacity,
                           uint32_t *count);
// Sets (item id non-empty and count above 0) or clears one slot; the record becomes dirty. True when the player
// has a record.
bool players_slot_set(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count);
// Puts count of the item into the hands, "slot.lefthand" then "slot.righthand": onto the same item below its
// stack size (the item definition's, 1 without one), else into an empty hand; never into another slot.
// Returns what did not fit (all of it when closed or for bad arguments).
uint32_t players_inventory_add(const uint8_t player_uuid[16], const char *item_id, uint32_t count);
// Removes count from the slot, clearing it when count reaches what it holds. False for an empty slot name, a
// count of 0 or an empty slot.
bool players_inventory_consume(const uint8_t player_uuid[16], const char *slot, uint32_t count);
// The count of the item over the first 32 slots.
uint32_t players_inventory_count(const uint8_t player_uuid[16], const char *item_id);
// Takes up to count of the item from the left hand, then the right; returns the count taken.
uint32_t players_inventory_take(const uint8_t player_uuid[16], const char *item_id, uint32_t count);
// The same for one named slot: takes up to count of the item from it (0 when it holds another item or nothing).
uint32_t players_slot_take(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count);
// Puts count of the item into one named slot when it is empty or holds the same item, up to the stack size (as
// players_inventory_add); returns what did not fit.
uint32_t players_slot_add(const uint8_t player_uuid[16], const char *slot, const char *item_id, uint32_t count);

// Stores the position and dimension in the record (written by the next flush). True when the player has a
// record and the position is a place in the world (player_move_position_inside): finite, since JSON has no
// form for anything else, and within the cell range, so that the record loads again.
bool players_position_save(const uint8_t player_uuid[16], double x, double y, double z, uint16_t dimension);
// Writes every dirty record; a record whose write fails stays dirty.
void players_flush(void);
