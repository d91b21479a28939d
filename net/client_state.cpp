// Server state and requests: the caches the worker fills from the server's packets (players in view, position
// corrections, god mode, inventory, dropped items, climate regions, weather blobs, weather events, other
// players' actions, the open block-entity view, multiblocks, chat and command output), their getters, and the
// functions through which the client asks the server for things.
#include "content/block_entities.h"
#include "content/multiblocks.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"
#include "engine/rich_text.h"
#include "engine/text_clean.h"
#include "net/client_internal.h"
#include "world/chunk_store.h"
#include "world/climate.h"
#include "world/dimension.h"

#include <cmath>
#include <cstring>

namespace {

// Serves both as the size of the heap array in _multiblock_state_handle and as the capacity passed
// to multiblocks_cells_get, so the two can't drift apart.
constexpr uint32_t _MULTIBLOCK_CELLS_MAX = 1024;
// The first player in view reserves room for this many records at once, which saves the vector
// several small reallocations.
constexpr size_t _PLAYERS_FIRST = 8;

// Warns once per connection that a table the server fills by naming new ids is full.
void _table_full(client_network_t *session, const char *what, uint32_t max) {
    // exchange returns the old value, so the first caller alone sees 0 and logs. The flag is
    // shared by the player and dropped item tables: once one has warned, the other stays quiet
    // until _client_state_reset clears it.
    if (!session->table_full.exchange(1)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "The server sent more than %u %s; the rest are ignored", max, what);
    }
}

// Cleans a name or chat line the server sent, in place, before any listener sees it: terminal escapes, control
// characters and the marks that hide or reorder text go; a name also loses its markup (names carry none, and a
// name is shown where markup would colour what follows it). Chat text keeps its markup: the chat decides how to
// show it. The first line of a connection that needed cleaning is warned about.
void _text_clean_in_place(client_network_t *session, char *text, size_t capacity, bool name) {
    // The work goes from text to stripped to clean, and text itself stays untouched until the end
    // because it is still needed for the comparison that decides whether anything changed.
    char stripped[512];
    char clean[512];
    const char *source = text;
    if (name) {
        rich_text_strip(text, stripped, sizeof stripped);
        source = stripped;
    }
    // The output is bounded by the smaller of the caller's field and the local buffer, so the
    // result fits both when it is copied back.
    text_clean(source, false, clean, capacity < sizeof clean ? capacity : sizeof clean);
    // Text that came through unchanged leaves early, so it neither uses up the single warning nor
    // rewrites the field.
    if (strcmp(clean, text) == 0) {
        return;
    }
    if (!session->text_cleaned.exchange(1)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG,
                   "Removed control characters, escapes or markup from a %s the server sent (further ones quietly)",
                   name ? "player name" : "chat line");
    }
    string_copy(text, clean, capacity);
}

// Finds the player record of the UUID, or appends a zeroed one (null when the table is full). Lock held.
client_network_player_t *_player_find(client_network_t *session, const uuid_t &uuid, bool create) {
    // A linear search over the UUID bytes. The returned pointer points into the vector, so it
    // holds until the next append or removal and must be used under the same lock.
    for (client_network_player_t &player : session->players) {
        if (memcmp(player.uuid, uuid.bytes, sizeof player.uuid) == 0) {
            return &player;
        }
    }
    // _rename_handle passes false, so a rename of somebody who is not in view adds no record.
    if (!create) {
        return nullptr;
    }
    // Checked after the search, so players already known keep being updated when the table is
    // full; new ones alone are turned away.
    if (session->players.size() >= CLIENT_PLAYERS_MAX) {
        _table_full(session, "players", CLIENT_PLAYERS_MAX);
        return nullptr;
    }
    if (session->players.capacity() == 0) {
        session->players.reserve(_PLAYERS_FIRST);
    }
    // Zeroing matters: sequence 0 lets the first state through the order check in
    // _client_player_state_handle, and the name stays empty if a state arrives before the join
    // that carries it.
    client_network_player_t player{};
    memcpy(player.uuid, uuid.bytes, sizeof player.uuid);
    session->players.push_back(player);
    return &session->players.back();
}

// Picks the slot for (dimension, x, z) among n slots: the matching one, else the first unused, else the one
// stored longest ago.
template <typename Slot>
Slot *_slot_choose(Slot *slots, uint32_t n, uint16_t dimension, int32_t x, int32_t z, int32_t Slot::*sx,
                   int32_t Slot::*sz) {
    Slot *oldest = nullptr;
    for (uint32_t i = 0; i < n; ++i) {
        Slot &slot = slots[i];
        // Returning at the first unused slot is right as long as used slots form an unbroken run
        // from index 0; otherwise a matching slot further on would be missed and the key stored
        // twice. Slots are taken in index order and _client_state_reset frees them all together,
        // which keeps the run unbroken.
        if (!slot.used) {
            return &slot;
        }
        if (slot.dimension == dimension && slot.*sx == x && slot.*sz == z) {
            return &slot;
        }
        // Stamps come from the rising session->slot_stamp, so the smallest one belongs to the slot
        // written longest ago. The result is null only when n is 0.
        if (!oldest || slot.stamp < oldest->stamp) {
            oldest = &slot;
        }
    }
    return oldest;
}

// Decodes into a local record, cleans the name as a name and the text as chat, then hands the
// record to the event. Nothing is kept in the session, and the session lock is not taken here.
void _message_handle(client_network_t *session, net_buffer_t *reader) {
    net_message_event_t message;
    if (!packet_message_read(reader, &message)) {
        return;
    }
    _text_clean_in_place(session, message.name, sizeof message.name, true);
    _text_clean_in_place(session, message.text, sizeof message.text, false);
    if (session->ev_message != EVENTS_TYPE_INVALID) {
        events_dispatch(session->ev_message, &message, sizeof message);
    }
}

// Repacks the fields of a move into the arrays _client_position_sane expects. Corrections and
// other players' states both pass through it, so they share the same limits.
bool _move_sane(const packet_player_move_t &move) {
    const double position[3] = {move.x, move.y, move.z};
    const float velocity[3] = {move.vx, move.vy, move.vz};
    const float angles[2] = {move.yaw, move.pitch};
    return _client_position_sane(position, velocity, angles);
}

// Keeps just the newest correction: one that arrives before client_network_correction_take has
// fetched the last simply replaces it. A refused correction leaves an earlier pending one in
// place.
void _correction_handle(client_network_t *session, net_buffer_t *reader) {
    packet_player_move_t move;
    if (!packet_player_move_read(reader, &move)) {
        return;
    }
    if (!_move_sane(move)) {
        _client_position_refused(session, "a position correction");
        return;
    }
    uint16_t dimension;
    {
        _client_lock_t lock(session);
        session->correction = move;
        session->correction_pending = 1;
        // The current dimension is read under the lock but acted on after it is released, so the
        // dimension switch below does not run with this lock held. The correction is already
        // stored by then.
        dimension = session->spawn_dimension;
    }
    if (move.dimension != dimension) {
        _client_chunks_dimension_switch(session, move.dimension);
    }
}

void _player_join_handle(client_network_t *session, net_buffer_t *reader) {
    packet_player_join_t join;
    if (!packet_player_join_read(reader, &join)) {
        return;
    }
    // A join carries no velocity, so null is passed for it and the speed check is skipped.
    const double position[3] = {join.x, join.y, join.z};
    const float angles[2] = {join.yaw, join.pitch};
    if (!_client_position_sane(position, nullptr, angles)) {
        _client_position_refused(session, "a player's join");
        return;
    }
    _text_clean_in_place(session, join.name, sizeof join.name, true);
    {
        _client_lock_t lock(session);
        client_network_player_t *player = _player_find(session, join.player_uuid, true);
        if (!player) {
            return;
        }
        // Velocity and sequence are left alone. In a fresh record they are zero; in a record that
        // a state packet created earlier, the kept sequence still holds back older states that
        // arrive after this join.
        string_copy(player->name, join.name, sizeof player->name);
        player->x = join.x;
        player->y = join.y;
        player->z = join.z;
        player->yaw = join.yaw;
        player->pitch = join.pitch;
        player->dimension = join.dimension;
        player->flags = 1;
    }
    char uuid_text[37];
    char name[64];
    logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Player '%s' (%s) joined view",
               _client_log_text(name, sizeof name, join.name), uuid_format(&join.player_uuid, uuid_text));
}

void _player_leave_handle(client_network_t *session, net_buffer_t *reader) {
    uuid_t uuid;
    if (!packet_player_leave_read(reader, &uuid)) {
        return;
    }
    _client_lock_t lock(session);
    std::vector<client_network_player_t> &players = session->players;
    for (size_t i = 0; i < players.size(); ++i) {
        if (memcmp(players[i].uuid, uuid.bytes, sizeof uuid.bytes) == 0) {
            // The last record fills the gap, so removal needs no shifting but the order of players
            // changes. With four players and index 1 leaving, the record at index 3 moves to index
            // 1. An unknown UUID falls through the loop without effect.
            players[i] = players.back();
            players.pop_back();
            return;
        }
    }
}

// Stores the server's answer and tells listeners in two bytes: the state now in force, and whether
// it agrees with what the client asked for. Asking for on and being answered off gives {0, 0}; a
// change the client did not ask for gives a second byte of 1.
void _godmode_handle(client_network_t *session, net_buffer_t *reader) {
    uint8_t active = 0;
    if (!packet_godmode_read(reader, &active)) {
        return;
    }
    uint8_t payload[2];
    {
        _client_lock_t lock(session);
        session->godmode = active != 0;
        uint8_t matches = 1;
        // The first answer after a request settles it. Clearing the flag makes later changes from
        // the server count as unrequested, so they are reported as matching.
        if (session->godmode_request_pending) {
            matches = session->godmode_requested == session->godmode;
            session->godmode_request_pending = 0;
        }
        payload[0] = session->godmode;
        payload[1] = matches;
    }
    // Dispatched from a local copy after the lock's scope has ended, so listeners do not run while
    // this function holds the session lock.
    if (session->ev_godmode != EVENTS_TYPE_INVALID) {
        events_dispatch(session->ev_godmode, payload, sizeof payload);
    }
}

void _rename_handle(client_network_t *session, net_buffer_t *reader) {
    packet_player_rename_t rename;
    if (!packet_player_rename_read(reader, &rename)) {
        return;
    }
    _text_clean_in_place(session, rename.name, sizeof rename.name, true);
    {
        _client_lock_t lock(session);
        // The client's own name lives in the session, not in the table of players. This is also
        // where a rename asked for through client_network_rename takes effect, since that function
        // changes nothing locally.
        if (uuid_equals(&rename.player_uuid, &session->own_uuid)) {
            string_copy(session->name, rename.name, sizeof session->name);
        } else if (client_network_player_t *player = _player_find(session, rename.player_uuid, false)) {
            string_copy(player->name, rename.name, sizeof player->name);
        }
    }
    char uuid_text[37];
    char name[64];
    logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Player (%s) renamed to '%s'", uuid_format(&rename.player_uuid, uuid_text),
               _client_log_text(name, sizeof name, rename.name));
}

// Stores one dropped item (replacing the record of the same id). Lock held.
void _item_store(client_network_t *session, const packet_item_spawn_t &item) {
    // The offsets go in through the velocity parameter, so they are held to CLIENT_SPEED_LIMIT
    // while the cell is held to CLIENT_POSITION_LIMIT. A NaN in an offset is refused as well.
    const float offsets[3] = {item.offset_x, item.offset_y, item.offset_z};
    const double cell[3] = {static_cast<double>(item.x), static_cast<double>(item.y), static_cast<double>(item.z)};
    if (!_client_position_sane(cell, offsets, nullptr)) {
        _client_position_refused(session, "a dropped item");
        return;
    }
    // item_slots maps an item id to its index in items. Every append, move or removal in items has
    // to be mirrored there, or a later packet would touch the wrong item.
    const auto slot = session->item_slots.find(item.id);
    if (slot != session->item_slots.end()) {
        session->items[slot->second] = item;
        return;
    }
    if (session->items.size() >= CLIENT_ITEMS_MAX) {
        _table_full(session, "dropped items", CLIENT_ITEMS_MAX);
        return;
    }
    if (session->items.capacity() == 0) {
        session->items.reserve(8);
    }
    // The index is taken before the append: with three items stored, the new id maps to 3, and
    // push_back then puts the item at index 3. Swapping the two lines would make the index one too
    // high.
    session->item_slots.emplace(item.id, static_cast<uint32_t>(session->items.size()));
    session->items.push_back(item);
}

void _climate_cells_handle(client_network_t *session, net_buffer_t *reader) {
    // Decoded into a heap buffer first, so the lock is held just for the copy into the slot. If
    // the allocation or the decoding fails, the cache stays as it was.
    packet_climate_cells_t *cells = static_cast<packet_climate_cells_t *>(mem_alloc_q(sizeof(packet_climate_cells_t)));
    if (!cells) {
        return;
    }
    if (packet_climate_cells_read(reader, cells)) {
        {
            _client_lock_t lock(session);
            _client_climate_slot_t *slot =
                _slot_choose(session->climate_slots, CLIENT_CACHE_SLOTS, cells->dimension, cells->region_x,
                             cells->region_z, &_client_climate_slot_t::region_x, &_client_climate_slot_t::region_z);
            slot->used = 1;
            slot->dimension = cells->dimension;
            slot->region_x = cells->region_x;
            slot->region_z = cells->region_z;
            // One counter serves two purposes: it dates the slot for _slot_choose, and it is the
            // revision client_network_climate_revision_get returns, so storing a region also tells
            // readers that something changed.
            slot->stamp = ++session->slot_stamp;
            memcpy(slot->climate, cells->climate, sizeof slot->climate);
        }
        logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Climate region (%d, %d) of dim %u cached", cells->region_x,
                   cells->region_z, cells->dimension);
    }
    mem_free_q(cells);
}

// The slot for a weather blob: its own or the first unused one; with all taken, the blob farthest from the
// player's climate cell (the streaming centre's chunk column; the oldest among equals). Weather states of far blobs
// arrive in bursts (a forced weather over a wide area is broadcast blob by blob): they must never push out the
// blobs around the player, whose weather he sees. Lock held.
_client_weather_slot_t *_weather_slot_choose(client_network_t *session, uint16_t dimension, int32_t x, int32_t z) {
    // Widened to 64 bits so that the differences and squares below are computed in 64 bits.
    const int64_t px = session->stream_center[0], pz = session->stream_center[2];
    _client_weather_slot_t *victim = nullptr;
    // Every distance is at least 0, so -1 makes the first slot examined the victim. That also
    // guarantees victim is set before its stamp is compared.
    int64_t victim_d2 = -1;
    for (_client_weather_slot_t &slot : session->weather_slots) {
        if (!slot.used || (slot.dimension == dimension && slot.blob_x == x && slot.blob_z == z)) {
            return &slot;
        }
        const int64_t dx = slot.blob_x - px, dz = slot.blob_z - pz;
        // A blob of another dimension counts as infinitely far and goes before any blob of the
        // current one. With squared distances 25 and 100 here and one foreign blob, the foreign
        // one is evicted; without it, the one at 100 is.
        const int64_t d2 = slot.dimension == session->spawn_dimension ? dx * dx + dz * dz : INT64_MAX;
        if (d2 > victim_d2 || (d2 == victim_d2 && slot.stamp < victim->stamp)) {
            victim = &slot;
            victim_d2 = d2;
        }
    }
    return victim;
}

void _weather_state_handle(client_network_t *session, net_buffer_t *reader) {
    packet_weather_state_t *state = static_cast<packet_weather_state_t *>(mem_alloc_q(sizeof(packet_weather_state_t)));
    if (!state) {
        return;
    }
    if (packet_weather_state_read(reader, state)) {
        {
            _client_lock_t lock(session);
            _client_weather_slot_t *slot =
                _weather_slot_choose(session, state->dimension, state->blob_x, state->blob_z);
            slot->used = 1;
            slot->dimension = state->dimension;
            slot->blob_x = state->blob_x;
            slot->blob_z = state->blob_z;
            slot->stamp = ++session->slot_stamp;
            slot->count = state->count;
            // Copies just the entries in use. What lies beyond count is left over from the slot's
            // earlier blob, so readers must stop at count, as client_network_weather_at does.
            memcpy(slot->entries, state->entries, sizeof(packet_weather_entry_t) * state->count);
        }
        logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Weather state for blob (%d, %d) of dim %u: %u entries", state->blob_x,
                   state->blob_z, state->dimension, state->count);
    }
    mem_free_q(state);
}

// Appends to a bounded queue, dropping its oldest record when full. Lock held.
template <typename T> void _queue_push(T *queue, uint32_t *count, uint32_t capacity, const T &record) {
    // The array is kept in order of arrival from index 0. With capacity 4 and a, b, c, d queued,
    // pushing e leaves b, c, d, e. Records are moved as raw bytes, so T must be trivially
    // copyable.
    if (*count == capacity) {
        memmove(queue, queue + 1, sizeof(T) * (capacity - 1));
        *count -= 1;
    }
    queue[(*count)++] = record;
}

// Moves up to capacity records, oldest first, into out and closes the gap. With five queued and
// room for three, the first three are returned and the other two move to indexes 0 and 1, ready
// for the next poll. The caller must hold the lock.
template <typename T> uint32_t _queue_poll(T *queue, uint32_t *count, T *out, uint32_t capacity) {
    const uint32_t n = capacity < *count ? capacity : *count;
    if (n == 0) {
        return 0;
    }
    memcpy(out, queue, sizeof(T) * n);
    memmove(queue, queue + n, sizeof(T) * (*count - n));
    *count -= n;
    return n;
}

void _block_entity_view_handle(client_network_t *session, net_buffer_t *reader, const uint8_t *payload) {
    packet_block_entity_view_header_t header;
    if (!packet_block_entity_view_header_read(reader, &header)) {
        return;
    }
    // Reading the header leaves the reader at the first byte of the text, which has no terminator
    // of its own. It points into the packet, so it is copied below before this function returns.
    const char *text = reinterpret_cast<const char *>(payload + reader->position);
    _client_lock_t lock(session);
    // A view is accepted just for the block entity that is open now. An answer that comes after
    // the view was closed, or after another one was opened, is dropped here.
    if (!session->view_open || session->view_dimension != header.dimension || session->view_x != header.x ||
        session->view_y != header.y || session->view_z != header.z) {
        return;
    }
    mem_free_q(session->view_text);
    session->view_text = nullptr;
    // Tells two cases of null text apart: an answer with no content sets this to 1, while a view
    // still waiting for its answer has 0.
    session->view_empty = header.length == 0;
    if (header.length > 0) {
        session->view_text = static_cast<char *>(mem_alloc_q(header.length + 1));
        if (session->view_text) {
            memcpy(session->view_text, text, header.length);
            session->view_text[header.length] = '\0';
        }
    }
    // Raised for an empty answer too, so a reader that compares generations notices it although
    // the text is still null.
    session->view_generation += 1;
}

// A membership record for a block entity.
chunk_block_entity_t _entity_make(const char *type_id, void *payload, const packet_multiblock_state_t &state,
                                  const char *pattern) {
    chunk_block_entity_t entity{};
    // type_id and pattern must be interned strings: the record keeps the bare pointers, and
    // _multiblock_state_handle later recognises members by comparing the type_id pointer, not the
    // characters.
    entity.type_index = block_entity_type_index(type_id);
    entity.type_id = type_id;
    entity.payload = payload;
    entity.pattern_id = pattern;
    entity.rotation = state.rotation;
    entity.state = state.formed ? state.state : 0;
    entity.master_x = state.x;
    entity.master_y = state.y;
    entity.master_z = state.z;
    return entity;
}

// Applies the forming or breaking of a multiblock to the chunk store. The master cell is updated,
// or created when a structure forms, and then each cell of the pattern gains or loses a member
// record that points back to the master. Cells in chunks the store does not hold are skipped.
void _multiblock_state_handle(client_network_t *session, net_buffer_t *reader) {
    packet_multiblock_state_t state;
    if (!packet_multiblock_state_read(reader, &state)) {
        return;
    }
    chunk_store_t *store;
    {
        // The session lock covers just the reading of the pointer and is released before the
        // store's edit lock is taken, so this function does not hold both at once.
        _client_lock_t lock(session);
        store = session->store;
    }
    if (!store) {
        return;
    }
    const char *pattern_id = intern_get(state.pattern);
    const char *member_id = intern_get("base:member");
    const char *master_id = intern_get("base:multiblock");
    // A null pattern is what marks a block entity as belonging to no multiblock;
    // client_network_multiblock_get tests exactly that.
    const char *membership = state.formed ? pattern_id : nullptr;
    multiblock_cell_t *cells =
        static_cast<multiblock_cell_t *>(mem_alloc_q(sizeof(multiblock_cell_t) * _MULTIBLOCK_CELLS_MAX));
    // If the cell array can't be allocated, the count is 0 and the loop over members does nothing,
    // but the master cell is still updated.
    const uint32_t count = cells ? multiblocks_cells_get(pattern_id, state.rotation, state.x, state.y, state.z, cells,
                                                         _MULTIBLOCK_CELLS_MAX)
                                 : 0;

    chunk_store_edit_lock(store);
    // The block-entity types looked up below are used until the end (a type registered again meanwhile on
    // another thread is freed only after this section).
    reclaim_read_scope_t read;
    const chunk_pos_t master_chunk = chunk_pos_from_cell(state.x, state.y, state.z);
    // A block entity already at the master cell keeps its type and payload; just its membership
    // fields change. This branch handles breaking too, with a null pattern and state 0, so the
    // entity itself outlives the structure.
    if (chunk_block_entity_t *master = chunk_store_block_entity_get(store, state.x, state.y, state.z)) {
        master->pattern_id = membership;
        master->rotation = state.rotation;
        master->state = state.formed ? state.state : 0;
        master->master_x = state.x;
        master->master_y = state.y;
        master->master_z = state.z;
        chunk_store_block_entity_touch(store, state.x, state.y, state.z);
        chunk_store_touch(store, state.x, state.y, state.z);
    } else if (state.formed && chunk_store_contains(store, master_chunk)) {
        const block_entity_type_t *type = block_entity_type_by_id(block_entity_type_index(master_id));
        void *payload = type ? block_entity_instance_create(type, nullptr) : nullptr;
        if (payload) {
            chunk_block_entity_t entity = _entity_make(master_id, payload, state, membership);
            chunk_store_block_entity_put(store, state.x, state.y, state.z, &entity);
            chunk_store_touch(store, state.x, state.y, state.z);
        }
    }
    const block_entity_type_t *member_type = block_entity_type_by_id(block_entity_type_index(member_id));
    for (uint32_t i = 0; i < count; ++i) {
        const multiblock_cell_t &cell = cells[i];
        if (!chunk_store_contains(store, chunk_pos_from_cell(cell.x, cell.y, cell.z))) {
            continue;
        }
        chunk_block_entity_t *existing = chunk_store_block_entity_get(store, cell.x, cell.y, cell.z);
        if (state.formed) {
            // A cell that holds another kind of block entity keeps it, so a member record can't
            // overwrite real content. This also protects a base:multiblock master if the pattern
            // lists its own cell. An existing member record is replaced and takes on the new
            // master.
            if (!member_type || (existing && existing->type_id != member_id)) {
                continue;
            }
            void *payload = block_entity_instance_create(member_type, nullptr);
            if (!payload) {
                continue;
            }
            chunk_block_entity_t entity = _entity_make(member_id, payload, state, membership);
            chunk_store_block_entity_put(store, cell.x, cell.y, cell.z, &entity);
            // A member is removed just if it points to this master. If a cell now belongs to a
            // structure with its master at (10, 64, 10), the late break of one at (4, 64, 10)
            // leaves it alone.
            chunk_store_touch(store, cell.x, cell.y, cell.z);
        } else if (existing && existing->type_id == member_id && existing->master_x == state.x &&
                   existing->master_y == state.y && existing->master_z == state.z) {
            chunk_store_block_entity_remove(store, cell.x, cell.y, cell.z);
            chunk_store_touch(store, cell.x, cell.y, cell.z);
        }
    }
    session->publish = 1;
    chunk_store_edit_unlock(store);
    mem_free_q(cells);
}

void _command_reply_dispatch(client_network_t *session, uint32_t event, const packet_command_response_t &reply) {
    if (event == EVENTS_TYPE_INVALID) {
        return;
    }
    // The payload is laid out as four bytes of request id in native byte order, one byte done, one
    // byte error, then the text from offset 6. The size adds 9 to the text length, leaving three
    // zero bytes at the end. For "ok" that is 11 bytes: the text at 6 and 7, zeros at 8 to 10.
    // Listeners rely on this layout.
    const size_t length = reply.text ? strlen(reply.text) : 0;
    const size_t size = length + 9;
    // Zeroed memory supplies the text's terminator, since the copy below leaves the terminator
    // out.
    uint8_t *payload = static_cast<uint8_t *>(mem_calloc_q(1, size));
    if (!payload) {
        return;
    }
    memcpy(payload, &reply.request_id, 4);
    payload[4] = reply.done;
    payload[5] = reply.error;
    if (length) {
        memcpy(payload + 6, reply.text, length);
    }
    events_dispatch(event, payload, size);
    mem_free_q(payload);
    (void)session;
}

void _text_dispatch(uint32_t event, const char *text) {
    if (event != EVENTS_TYPE_INVALID && text) {
        // The length passed includes the terminator, so listeners can read the payload as a C
        // string.
        events_dispatch(event, text, strlen(text) + 1);
    }
}

// Writes one record into a body of Size bytes on the stack and queues it on the reliable stream.
template <size_t Size = 64, typename Record, typename Writer>
bool _record_send(client_network_t *session, uint16_t type, const Record *record, Writer write) {
    if (!session || !record) {
        return false;
    }
    uint8_t body[Size];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    return write(&writer, record) && client_network_send_reliable(session, type, body, writer.position);
}

// Queues one BLOCK_ENTITY_INTERACT.
bool _interact_send(client_network_t *session, const packet_block_entity_interact_t &interact) {
    // The 31 and 191 are the longest action and argument that
    // client_network_block_entity_action_send lets through. Raising a limit there needs a larger
    // body here.
    return _record_send<PACKET_BLOCK_ENTITY_INTERACT_MIN_SIZE + 2 + 31 + 2 + 191 + 8>(
        session, PACKET_BLOCK_ENTITY_INTERACT, &interact, packet_block_entity_interact_write);
}

} // namespace

// Drops what an earlier connection left behind. It takes no lock itself, so the caller must see to
// it that nobody else is using these fields.
void _client_state_reset(client_network_t *session) {
    session->players.clear();
    session->items.clear();
    session->item_slots.clear();
    // This counter, slot_stamp and view_generation are raised rather than zeroed. A reader still
    // holding a stamp from before the reset then sees a difference and fetches again, instead of
    // taking its old copy for current.
    session->items_counter += 1;
    session->correction_pending = 0;
    session->correction = packet_player_move_t{};
    session->position_refused.store(0);
    session->text_cleaned.store(0);
    session->table_full.store(0);
    session->move_sequence = 0;
    session->godmode = 0;
    session->godmode_requested = 0;
    session->godmode_request_pending = 0;
    session->inventory = packet_player_inventory_t{};
    for (uint32_t i = 0; i < CLIENT_CACHE_SLOTS; ++i) {
        // Clearing the flag is enough, because each lookup tests used before it reads a slot's
        // contents.
        session->climate_slots[i].used = 0;
        session->weather_slots[i].used = 0;
    }
    session->slot_stamp += 1;
    session->weather_event_count = 0;
    session->player_action_count = 0;
    session->view_open = 0;
    mem_free_q(session->view_text);
    session->view_text = nullptr;
    session->view_empty = 0;
    session->view_generation += 1;
}

bool _client_position_sane(const double position[3], const float velocity[3], const float angles[2]) {
    for (int i = 0; i < 3; ++i) {
        // Written as a negated "less than or equal" on purpose: comparisons with NaN are false, so
        // NaN is refused along with infinities and values out of range. Turning it into a plain
        // "greater than" would let NaN through.
        if (!(std::fabs(position[i]) <= CLIENT_POSITION_LIMIT) ||
            (velocity && !(std::fabs(velocity[i]) <= CLIENT_SPEED_LIMIT))) {
            return false;
        }
    }
    // Angles need just be finite; their range is not limited. A null velocity or null angles skips
    // that check, for packets that don't carry them.
    return !angles || (std::isfinite(angles[0]) && std::isfinite(angles[1]));
}

void _client_position_refused(client_network_t *session, const char *what) {
    // One flag covers every kind of refused packet, so a refused join silences the warning for a
    // later refused correction until the next reset.
    if (!session->position_refused.exchange(1)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Refused %s from the server: a position or speed out of range", what);
    }
}

// Frees the one raw allocation the code here keeps in the session between packets. Clearing the
// pointer keeps a second call from freeing the same text twice.
void _client_state_free(client_network_t *session) {
    mem_free_q(session->view_text);
    session->view_text = nullptr;
}

// Takes the raw body and sets up its own reader, so it does not depend on how far a caller's
// reader has advanced.
void _client_player_state_handle(client_network_t *session, const uint8_t *body, uint64_t size) {
    packet_player_state_t state;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (!packet_player_state_read(&reader, &state)) {
        return;
    }
    _client_lock_t lock(session);
    if (uuid_equals(&state.player_uuid, &session->own_uuid)) {
        return;
    }
    const packet_player_move_t &move = state.move;
    // Checked before the lookup, so a refused state can't create a record for an unknown player.
    if (!_move_sane(move)) {
        _client_position_refused(session, "another player's state");
        return;
    }
    client_network_player_t *player = _player_find(session, state.player_uuid, true);
    if (!player) {
        return;
    }
    // Drops repeated and overtaken states. With 7 stored, 6 and 7 are ignored and 8 is applied. A
    // sequence of 0 on either side means no order is known: a move numbered 0 is applied, and
    // since 0 is then stored, the next one is as well.
    if (move.sequence != 0 && player->sequence != 0 && player->sequence >= move.sequence) {
        return; // stale
    }
    player->sequence = move.sequence;
    player->x = move.x;
    player->y = move.y;
    player->z = move.z;
    player->vx = move.vx;
    player->vy = move.vy;
    player->vz = move.vz;
    player->yaw = move.yaw;
    player->pitch = move.pitch;
    player->dimension = move.dimension;
    player->flags = move.flags;
}

// Routes one packet to its handler. Most cases share the reader set up here and decode into a
// local or heap record before they touch the session, so a packet that can't be decoded changes
// nothing. Unknown types are ignored.
void _client_state_handle(client_network_t *session, uint16_t type, const uint8_t *payload, uint32_t length) {
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    switch (type) {
    case PACKET_MESSAGE:
        _message_handle(session, &reader);
        break;
    case PACKET_PLAYER_MOVE:
        _correction_handle(session, &reader);
        break;
    case PACKET_PLAYER_STATE:
        _client_player_state_handle(session, payload, length);
        break;
    case PACKET_PLAYER_JOIN:
        _player_join_handle(session, &reader);
        break;
    case PACKET_PLAYER_LEAVE:
        _player_leave_handle(session, &reader);
        break;
    case PACKET_GODMODE:
        _godmode_handle(session, &reader);
        break;
    case PACKET_PLAYER_RENAME:
        _rename_handle(session, &reader);
        break;
    case PACKET_PLAYER_INVENTORY: {
        packet_player_inventory_t *inventory =
            static_cast<packet_player_inventory_t *>(mem_alloc_q(sizeof(packet_player_inventory_t)));
        // The inventory is decoded in full before it replaces the old one under the lock, so
        // readers don't see a half-filled one and a malformed packet leaves the last good one in
        // place.
        if (inventory && packet_player_inventory_read(&reader, inventory)) {
            _client_lock_t lock(session);
            session->inventory = *inventory;
        }
        mem_free_q(inventory);
        break;
    }
    case PACKET_ITEM_SPAWN: {
        packet_item_spawn_t item;
        if (packet_item_spawn_read(&reader, &item)) {
            _client_lock_t lock(session);
            _item_store(session, item);
            // Raised even if _item_store refused the item. That costs a reader of
            // client_network_items_snapshot one needless copy, whereas a missed change would leave
            // it with stale items.
            session->items_counter += 1;
        }
        break;
    }
    case PACKET_ITEM_SPAWN_BATCH: {
        uint16_t count = 0;
        if (!packet_item_spawn_batch_header_read(&reader, &count)) {
            break;
        }
        // Held over the whole batch, so getters see the items from before it or after it, not a
        // part. If a record can't be read, the loop ends and the items stored before it stay.
        _client_lock_t lock(session);
        for (uint32_t i = 0; i < count; ++i) {
            packet_item_spawn_t item;
            if (!packet_item_spawn_read(&reader, &item)) {
                break;
            }
            _item_store(session, item);
        }
        session->items_counter += 1;
        break;
    }
    case PACKET_ITEM_DESPAWN: {
        uint32_t id = 0;
        if (!packet_item_despawn_read(&reader, &id)) {
            break;
        }
        _client_lock_t lock(session);
        std::vector<packet_item_spawn_t> &items = session->items;
        const auto slot = session->item_slots.find(id);
        if (slot == session->item_slots.end()) {
            break;
        }
        // The index is copied out first because erasing the entry invalidates the iterator it came
        // from.
        const uint32_t at = slot->second;
        session->item_slots.erase(slot);
        // The last item moves into the gap and its entry in item_slots has to follow. With five
        // items and index 1 removed, the item at 4 moves to 1 and its id now maps to 1. If the
        // removed item is itself the last, there is nothing to move.
        if (at + 1 < items.size()) {
            items[at] = items.back();
            session->item_slots[items[at].id] = at;
        }
        items.pop_back();
        session->items_counter += 1;
        break;
    }
    case PACKET_CLIMATE_CELLS:
        _climate_cells_handle(session, &reader);
        break;
    case PACKET_WEATHER_STATE:
        _weather_state_handle(session, &reader);
        break;
    case PACKET_WEATHER_EVENT: {
        packet_weather_event_t event;
        if (packet_weather_event_read(&reader, &event)) {
            _client_lock_t lock(session);
            _queue_push(session->weather_events, &session->weather_event_count, CLIENT_WEATHER_EVENTS_MAX, event);
        }
        break;
    }
    case PACKET_PLAYER_ACTION: {
        packet_player_action_t action;
        if (packet_player_action_read(&reader, &action)) {
            _client_lock_t lock(session);
            _queue_push(session->player_actions, &session->player_action_count, CLIENT_PLAYER_ACTIONS_MAX, action);
        }
        break;
    }
    case PACKET_WIND_OVERRIDE: {
        packet_wind_override_t wind;
        if (packet_wind_override_read(&reader, &wind)) {
            // Wind, atmosphere and dimension settings go to the climate and dimension modules,
            // keyed by dimension, and not into the session. That is why these cases take no
            // session lock and _client_state_reset does not touch them.
            climate_wind_override_t value{};
            value.speed_set = (wind.flags & PACKET_WIND_SPEED_PINNED) ? 1 : 0;
            value.speed = wind.speed;
            value.direction_set = (wind.flags & PACKET_WIND_DIRECTION_PINNED) ? 1 : 0;
            value.direction = wind.direction;
            climate_wind_override_set(wind.dimension, &value);
            logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Wind override for dim %u: speed %s, direction %s", wind.dimension,
                       value.speed_set ? "pinned" : "derived", value.direction_set ? "pinned" : "derived");
        }
        break;
    }
    case PACKET_ATMOSPHERE_STATE: {
        packet_atmosphere_state_t atmosphere;
        if (packet_atmosphere_state_read(&reader, &atmosphere)) {
            // Filled by position: pollution first, then greenhouse, so the order must match the
            // fields of climate_atmosphere_t.
            const climate_atmosphere_t value{atmosphere.pollution, atmosphere.greenhouse};
            climate_atmosphere_set(atmosphere.dimension, &value);
            logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Atmosphere for dim %u: pollution %.3f, greenhouse %.3f",
                       atmosphere.dimension, atmosphere.pollution, atmosphere.greenhouse);
        }
        break;
    }
    case PACKET_DIMENSION_INFO: {
        packet_dimension_info_t info;
        if (packet_dimension_info_read(&reader, &info)) {
            // The settings are applied before the log line, which reads the blob size back through
            // climate_weather_blob_cells and so shows the value in force, not the one in the
            // packet.
            dimension_empty_set(info.dimension, info.empty_block);
            climate_weather_config_set(info.dimension, info.weather_blob_cells);
            dimension_cycle_set(info.dimension, info.day_length, info.year_length);
            logger_log(LOG_DEBUG, CLIENT_LOG_TAG,
                       "Dimension %u empty_block: def %u, weather blob %u cells, day %u ticks, year %u days",
                       info.dimension, info.empty_block, climate_weather_blob_cells(info.dimension), info.day_length,
                       info.year_length);
        }
        break;
    }
    case PACKET_BLOCK_ENTITY_VIEW:
        _block_entity_view_handle(session, &reader, payload);
        break;
    case PACKET_MULTIBLOCK_STATE:
        _multiblock_state_handle(session, &reader);
        break;
    case PACKET_COMMAND_RESPONSE:
    // Both replies have the same encoding and differ just in the event they raise. The text is
    // allocated by the reader and copied into the event's payload, so the reply is freed here
    // whether or not an event is registered.
    case PACKET_COMMAND_RUN_REPLY: {
        packet_command_response_t reply;
        if (packet_command_response_read_alloc(&reader, &reply)) {
            _command_reply_dispatch(
                session, type == PACKET_COMMAND_RESPONSE ? session->ev_command_response : session->ev_command_run_reply,
                reply);
            packet_command_response_free(&reply);
        }
        break;
    }
    case PACKET_COMMAND_MANIFEST:
    case PACKET_COMMAND_LIST: {
        char *text = nullptr;
        if (packet_command_manifest_read_alloc(&reader, &text)) {
            _text_dispatch(type == PACKET_COMMAND_MANIFEST ? session->ev_command_manifest : session->ev_command_list,
                           text);
        }
        // Stands outside the condition, so it also runs after a failed read; text starts as null
        // for that case.
        packet_command_manifest_free(text);
        break;
    }
    default:
        break;
    }
}

// ---- readers

uint32_t client_network_players_get(client_network_t *session, client_network_player_t **out_array) {
    // Gives the caller a copy of all players in an array it must release with mem_free_q. The
    // pointer is cleared up front, so whenever 0 is returned for a valid out_array, the array is
    // null and there is nothing to free.
    if (!out_array) {
        return 0;
    }
    *out_array = nullptr;
    if (!session) {
        return 0;
    }
    _client_lock_t lock(session);
    const size_t count = session->players.size();
    if (count == 0) {
        return 0;
    }
    // Allocated while the lock is held, because the worker could otherwise add players between
    // counting and copying.
    client_network_player_t *array =
        static_cast<client_network_player_t *>(mem_alloc_q(sizeof(client_network_player_t) * count));
    if (!array) {
        return 0;
    }
    memcpy(array, session->players.data(), sizeof(client_network_player_t) * count);
    *out_array = array;
    return static_cast<uint32_t>(count);
}

bool client_network_correction_take(client_network_t *session, double out_position[3], float out_velocity[3],
                                    float *out_yaw, float *out_pitch, uint16_t *out_dimension) {
    if (!session) {
        return false;
    }
    _client_lock_t lock(session);
    if (!session->correction_pending) {
        return false;
    }
    // A correction is handed out once; further calls return false until the server sends another.
    // Each output pointer may be null, but the correction is used up all the same, so a caller
    // should ask for everything it needs in one call.
    session->correction_pending = 0;
    const packet_player_move_t &move = session->correction;
    if (out_position) {
        out_position[0] = move.x;
        out_position[1] = move.y;
        out_position[2] = move.z;
    }
    if (out_velocity) {
        out_velocity[0] = move.vx;
        out_velocity[1] = move.vy;
        out_velocity[2] = move.vz;
    }
    if (out_yaw) {
        *out_yaw = move.yaw;
    }
    if (out_pitch) {
        *out_pitch = move.pitch;
    }
    if (out_dimension) {
        *out_dimension = move.dimension;
    }
    return true;
}

bool client_network_godmode_get(client_network_t *session) {
    if (!session) {
        return false;
    }
    _client_lock_t lock(session);
    return session->godmode != 0;
}

uint32_t client_network_inventory_get(client_network_t *session, packet_inventory_slot_t *out_slots,
                                      uint32_t capacity) {
    if (!session || !out_slots) {
        return 0;
    }
    _client_lock_t lock(session);
    // Returns the number of slots written, not the number held: 36 slots with room for 10 gives
    // 10.
    const uint32_t n = session->inventory.count < capacity ? session->inventory.count : capacity;
    memcpy(out_slots, session->inventory.slots, sizeof(packet_inventory_slot_t) * n);
    return n;
}

uint32_t client_network_items_get(client_network_t *session, packet_item_spawn_t **out_array) {
    if (!out_array) {
        return 0;
    }
    *out_array = nullptr;
    if (!session) {
        return 0;
    }
    _client_lock_t lock(session);
    const size_t count = session->items.size();
    if (count == 0) {
        return 0;
    }
    packet_item_spawn_t *array = static_cast<packet_item_spawn_t *>(mem_alloc_q(sizeof(packet_item_spawn_t) * count));
    if (!array) {
        return 0;
    }
    memcpy(array, session->items.data(), sizeof(packet_item_spawn_t) * count);
    *out_array = array;
    return static_cast<uint32_t>(count);
}

// The cheaper sibling of client_network_items_get for frequent use: the caller keeps the array,
// its capacity and the stamp between calls, and items are copied just when the counter has moved.
// It should start with a null array and capacity 0, and pass the last returned count as
// previous_count.
uint32_t client_network_items_snapshot(client_network_t *session, packet_item_spawn_t **io_array, uint32_t *io_capacity,
                                       uint32_t *io_stamp, uint32_t previous_count) {
    if (!session || !io_array || !io_capacity || !io_stamp) {
        return 0;
    }
    _client_lock_t lock(session);
    // The test for a null array forces a copy on the first call, even if the caller's initial
    // stamp happens to equal the counter.
    if (*io_stamp == session->items_counter && *io_array) {
        return previous_count;
    }
    const uint32_t count = static_cast<uint32_t>(session->items.size());
    if (*io_capacity < count) {
        // Capacity doubles from 64, so a growing number of items causes few reallocations: 150
        // items give 64, 128, then 256.
        uint32_t capacity = *io_capacity ? *io_capacity : 64;
        while (capacity < count) {
            capacity *= 2;
        }
        packet_item_spawn_t *grown =
            static_cast<packet_item_spawn_t *>(mem_realloc(*io_array, sizeof(packet_item_spawn_t) * capacity));
        if (!grown) {
            // After a failed reallocation the old array is still valid, so the caller keeps its
            // previous items as far as they fit. The stamp is not advanced, so the next call tries
            // again.
            return *io_capacity < previous_count ? 0 : previous_count;
        }
        *io_array = grown;
        *io_capacity = capacity;
    }
    if (count > 0) {
        memcpy(*io_array, session->items.data(), sizeof(packet_item_spawn_t) * count);
    }
    *io_stamp = session->items_counter;
    return count;
}

uint16_t client_network_climate_at(client_network_t *session, uint16_t dimension, int32_t x, int32_t z) {
    if (!session) {
        return 0;
    }
    // A climate cell spans 64 units and a region 32 cells. The shifts round down for negative
    // coordinates as well, where a division would round towards zero. For x = 5000 the cell is 78
    // and the region 2; for z = -1 both are -1.
    const int32_t cx = x >> 6, cz = z >> 6;
    const int32_t rx = cx >> 5, rz = cz >> 5;
    _client_lock_t lock(session);
    for (const _client_climate_slot_t &slot : session->climate_slots) {
        if (slot.used && slot.dimension == dimension && slot.region_x == rx && slot.region_z == rz) {
            // Subtracting the region's origin gives a local index from 0 to 31, negative
            // coordinates included. With x = 5000 and z = -1 the local cell is (14, 31), which is
            // entry 14 + 32 * 31 = 1006.
            return slot.climate[(cx - 32 * rx) + 32 * (cz - 32 * rz)];
        }
    }
    return 0;
}

// Tells a reader when cached climate may have changed. The counter also moves when a weather blob
// is stored and when the state is reset, so a new value does not prove that a climate region
// changed.
uint64_t client_network_climate_revision_get(client_network_t *session) {
    if (!session) {
        return 0;
    }
    _client_lock_t lock(session);
    return session->slot_stamp;
}

// Works in two steps: the cached region gives the climate of the cell, and the weather blob over
// that cell gives the weather for that climate. Both must be cached. On failure the weather is 0,
// but the two tick outputs are left as the caller set them.
bool client_network_weather_at(client_network_t *session, uint16_t dimension, int32_t x, int32_t z,
                               uint16_t *out_weather, uint64_t *out_from_tick, uint64_t *out_until_tick) {
    if (out_weather) {
        *out_weather = 0;
    }
    if (!session) {
        return false;
    }
    const int32_t cx = x >> 6, cz = z >> 6;
    const int32_t rx = cx >> 5, rz = cz >> 5;
    int32_t bx = 0, bz = 0;
    climate_weather_blob(dimension, cx, cz, &bx, &bz);
    _client_lock_t lock(session);
    const _client_climate_slot_t *region = nullptr;
    for (const _client_climate_slot_t &slot : session->climate_slots) {
        if (slot.used && slot.dimension == dimension && slot.region_x == rx && slot.region_z == rz) {
            region = &slot;
            break;
        }
    }
    if (!region) {
        return false;
    }
    const uint16_t climate = region->climate[(cx - 32 * rx) + 32 * (cz - 32 * rz)];
    for (const _client_weather_slot_t &slot : session->weather_slots) {
        if (!slot.used || slot.dimension != dimension || slot.blob_x != bx || slot.blob_z != bz) {
            continue;
        }
        for (uint16_t i = 0; i < slot.count; ++i) {
            if (slot.entries[i].climate == climate) {
                if (out_weather) {
                    *out_weather = slot.entries[i].weather;
                }
                if (out_from_tick) {
                    *out_from_tick = slot.entries[i].from_tick;
                }
                if (out_until_tick) {
                    *out_until_tick = slot.entries[i].until_tick;
                }
                return true;
            }
        }
        // A blob has at most one slot, so once it is found without an entry for this climate,
        // searching the other slots is pointless.
        return false;
    }
    return false;
}

// Polling removes what it returns, so two separate pollers would each get a part of the events.
// Whatever doesn't fit into out waits for the next call, unless newer events push it out of the
// full queue first.
uint32_t client_network_weather_events_poll(client_network_t *session, packet_weather_event_t *out, uint32_t capacity) {
    if (!session || !out) {
        return 0;
    }
    _client_lock_t lock(session);
    return _queue_poll(session->weather_events, &session->weather_event_count, out, capacity);
}

uint32_t client_network_player_actions_poll(client_network_t *session, packet_player_action_t *out, uint32_t capacity) {
    if (!session || !out) {
        return 0;
    }
    _client_lock_t lock(session);
    return _queue_poll(session->player_actions, &session->player_action_count, out, capacity);
}

// The position is filled in even when the result is false, and is then that of the last view
// opened. Callers must check the result before they use it.
bool client_network_block_entity_open_get(client_network_t *session, uint16_t *out_dimension, int32_t *out_x,
                                          int32_t *out_y, int32_t *out_z) {
    if (!session) {
        return false;
    }
    _client_lock_t lock(session);
    if (out_dimension) {
        *out_dimension = session->view_dimension;
    }
    if (out_x) {
        *out_x = session->view_x;
    }
    if (out_y) {
        *out_y = session->view_y;
    }
    if (out_z) {
        *out_z = session->view_z;
    }
    return session->view_open != 0;
}

// Returns a copy the caller owns. Generation, empty flag and text are read under one lock, so they
// belong together. A null result with out_empty true means the server answered with nothing; with
// false, no text has been stored yet.
char *client_network_block_entity_view_copy(client_network_t *session, uint32_t *out_generation, bool *out_empty) {
    if (!session) {
        return nullptr;
    }
    _client_lock_t lock(session);
    if (out_generation) {
        *out_generation = session->view_generation;
    }
    if (out_empty) {
        *out_empty = session->view_empty != 0;
    }
    return session->view_text ? string_duplicate_alloc(session->view_text) : nullptr;
}

bool client_network_multiblock_get(client_network_t *session, int32_t x, int32_t y, int32_t z,
                                   client_network_multiblock_t *out) {
    chunk_store_t *store = client_network_chunk_store_get(session);
    if (!store || !out) {
        return false;
    }
    bool found = false;
    chunk_store_edit_lock(store);
    const chunk_block_entity_t *entity = chunk_store_block_entity_get(store, x, y, z);
    // An entity without a pattern is an ordinary block entity or the master of a broken structure,
    // and counts as not found.
    if (entity && entity->pattern_id) {
        *out = {entity->pattern_id, entity->rotation, entity->state,
                entity->master_x,   entity->master_y, entity->master_z};
        found = true;
    }
    chunk_store_edit_unlock(store);
    return found;
}

uint32_t client_network_gases_get(client_network_t *session, int32_t x, int32_t y, int32_t z,
                                  cell_gas_entry_t out[CELL_GAS_ENTRY_MAX]) {
    chunk_store_t *store = client_network_chunk_store_get(session);
    if (!store || !out) {
        return 0;
    }
    // The gases are copied into a local record, so the edit lock is held just for the lookup. The
    // array size in the parameter is not enforced by the language: out needs room for
    // CELL_GAS_ENTRY_MAX entries.
    cell_gas_t gas{};
    chunk_store_edit_lock(store);
    const bool found = chunk_store_gas_get(store, x, y, z, &gas);
    chunk_store_edit_unlock(store);
    if (!found) {
        return 0;
    }
    memcpy(out, gas.entries, sizeof(cell_gas_entry_t) * gas.count);
    return gas.count;
}

// ---- requests

bool client_network_player_move_send(client_network_t *session, const double position[3], const float velocity[3],
                                     float yaw, float pitch, uint16_t dimension, uint8_t flags) {
    if (!session || !position || !velocity) {
        return false;
    }
    // Filled by position; the final 0 is a placeholder for the sequence, which is assigned under
    // the lock below.
    packet_player_move_t move{
        position[0], position[1], position[2], velocity[0], velocity[1], velocity[2], yaw, pitch, dimension, flags, 0};
    {
        _client_lock_t lock(session);
        // Incrementing first makes the first move number 1, so 0 stays free as the mark for "no
        // order", as _client_player_state_handle reads it. Moves go out unreliably and may
        // overtake each other, hence the numbering. A number lost to a failed send just leaves a
        // gap.
        move.sequence = ++session->move_sequence;
    }
    uint8_t body[PACKET_PLAYER_MOVE_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    return packet_player_move_write(&writer, &move) &&
           client_network_send_unreliable(session, PACKET_PLAYER_MOVE, body, writer.position);
}

// This and the next few requests use the default body of 64 bytes. A record that grows beyond that
// needs an explicit size, as the requests carrying text have.
bool client_network_block_action_send(client_network_t *session, const packet_block_action_t *action) {
    return _record_send(session, PACKET_BLOCK_ACTION, action, packet_block_action_write);
}

bool client_network_layer_action_send(client_network_t *session, const packet_layer_action_t *action) {
    return _record_send(session, PACKET_LAYER_ACTION, action, packet_layer_action_write);
}

bool client_network_item_use_send(client_network_t *session, const packet_item_use_t *use) {
    return _record_send(session, PACKET_ITEM_USE, use, packet_item_use_write);
}

bool client_network_item_place_send(client_network_t *session, const packet_item_place_t *place) {
    return _record_send(session, PACKET_ITEM_PLACE, place, packet_item_place_write);
}

bool client_network_item_pickup_send(client_network_t *session, uint32_t item_id, uint8_t hand, uint32_t count) {
    // Filled by position, and the order differs from the parameters: count comes before hand.
    const packet_item_pickup_t pickup{item_id, count, hand};
    return _record_send(session, PACKET_ITEM_PICKUP, &pickup, packet_item_pickup_write);
}

bool client_network_inventory_set_send(client_network_t *session, const char *slot, const char *item, uint32_t count) {
    // A slot name is required, but a null item is allowed and goes out as an empty string.
    if (!session || !slot || !slot[0]) {
        return false;
    }
    packet_inventory_set_t set{};
    string_copy(set.slot, slot, sizeof set.slot);
    string_copy(set.item, item ? item : "", sizeof set.item);
    set.count = count;
    return _record_send<sizeof set.slot + sizeof set.item + 8>(session, PACKET_INVENTORY_SET, &set,
                                                               packet_inventory_set_write);
}

bool client_network_godmode_send(client_network_t *session, bool active) {
    if (!session) {
        return false;
    }
    {
        _client_lock_t lock(session);
        // The request is recorded before it is sent, so an answer can't arrive before
        // _godmode_handle has something to compare it with. One request is tracked at a time; a
        // newer one replaces it.
        session->godmode_requested = active ? 1 : 0;
        session->godmode_request_pending = 1;
    }
    uint8_t body[PACKET_GODMODE_SIZE];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    return packet_godmode_write(&writer, active ? 1 : 0) &&
           client_network_send_reliable(session, PACKET_GODMODE, body, writer.position);
}

bool client_network_rename(client_network_t *session, const char *name) {
    if (!session || !name || !name[0] || client_network_state_get(session) != CLIENT_NET_PLAYING) {
        return false;
    }
    // The UUID stays zero, since this sends just the new name. The session's own name does not
    // change until the server's rename packet comes back with the client's UUID.
    packet_player_rename_t rename{};
    string_copy(rename.name, name, sizeof rename.name);
    // Room for the 16 bytes of the UUID, two more, and the whole name field. Deriving it from the
    // field keeps it right if the field's size changes.
    return _record_send<16 + 2 + sizeof rename.name>(session, PACKET_PLAYER_RENAME, &rename,
                                                     packet_player_rename_write);
}

// The request id comes back at the start of the reply's event payload, which is how a caller
// matches an answer to its command. Null text is sent as an empty string.
bool client_network_command_send(client_network_t *session, uint32_t request_id, const char *text) {
    if (!session) {
        return false;
    }
    packet_command_request_t request{};
    request.request_id = request_id;
    string_copy(request.text, text ? text : "", sizeof request.text);
    return _record_send<4 + 2 + sizeof request.text>(session, PACKET_COMMAND_REQUEST, &request,
                                                     packet_command_request_write);
}

bool client_network_command_run_send(client_network_t *session, uint32_t request_id, const char *line) {
    if (!session) {
        return false;
    }
    packet_command_run_t run{};
    run.request_id = request_id;
    string_copy(run.line, line ? line : "", sizeof run.line);
    return _record_send<4 + 2 + sizeof run.line>(session, PACKET_COMMAND_RUN, &run, packet_command_run_write);
}

bool client_network_block_entity_open(client_network_t *session, uint16_t dimension, int32_t x, int32_t y, int32_t z,
                                      uint8_t hand) {
    if (!session) {
        return false;
    }
    {
        _client_lock_t lock(session);
        // The view is recorded before the request goes out, because _block_entity_view_handle
        // drops an answer that doesn't match the open view. Old text is freed and the generation
        // raised, so readers stop showing the previous block entity at once.
        session->view_open = 1;
        session->view_dimension = dimension;
        session->view_x = x;
        session->view_y = y;
        session->view_z = z;
        mem_free_q(session->view_text);
        session->view_text = nullptr;
        session->view_empty = 0;
        session->view_generation += 1;
    }
    packet_block_entity_interact_t interact{};
    interact.x = x;
    interact.y = y;
    interact.z = z;
    interact.op = PACKET_ENTITY_OPEN;
    interact.flag = hand ? 1 : 0;
    return _interact_send(session, interact);
}

bool client_network_block_entity_close(client_network_t *session) {
    if (!session) {
        return false;
    }
    packet_block_entity_interact_t interact{};
    bool was_open;
    {
        _client_lock_t lock(session);
        // The position and the open flag are read in the same locked section that closes the view,
        // so the request sent afterwards names the view that was really closed.
        was_open = session->view_open != 0;
        interact.x = session->view_x;
        interact.y = session->view_y;
        interact.z = session->view_z;
        session->view_open = 0;
        mem_free_q(session->view_text);
        session->view_text = nullptr;
        session->view_empty = 0;
        session->view_generation += 1;
    }
    // Closing with nothing open sends no packet, though the generation has already been raised.
    if (!was_open) {
        return false;
    }
    interact.op = PACKET_ENTITY_CLOSE;
    return _interact_send(session, interact);
}

bool client_network_block_entity_move_send(client_network_t *session, uint8_t direction, uint16_t slot, uint8_t hand,
                                           uint32_t count) {
    if (!session || direction > 1) {
        return false;
    }
    packet_block_entity_interact_t interact{};
    {
        _client_lock_t lock(session);
        if (!session->view_open) {
            return false;
        }
        interact.x = session->view_x;
        interact.y = session->view_y;
        interact.z = session->view_z;
    }
    // Relies on the numbering of the operations: direction 0 sends PACKET_ENTITY_PUT and direction
    // 1 the operation numbered one below it. The check on direction above keeps the result to
    // those two.
    interact.op = static_cast<uint8_t>(PACKET_ENTITY_PUT - direction);
    interact.slot = slot;
    interact.flag = hand ? 1 : 0;
    interact.count = count;
    return _interact_send(session, interact);
}

bool client_network_block_entity_action_send(client_network_t *session, const char *action, const char *argument,
                                             uint8_t hand) {
    // Overlong text is refused rather than cut, since a shortened action would name something
    // else. The limits match the body size in _interact_send.
    if (!session || !action || !action[0] || strlen(action) > 31 || (argument && strlen(argument) > 191)) {
        return false;
    }
    packet_block_entity_interact_t interact{};
    {
        // The target is the open view, so the caller gives no position. It is copied under the
        // lock, and the packet is sent after the lock is released.
        _client_lock_t lock(session);
        if (!session->view_open) {
            return false;
        }
        interact.x = session->view_x;
        interact.y = session->view_y;
        interact.z = session->view_z;
    }
    interact.op = PACKET_ENTITY_ACTION;
    interact.flag = hand ? 1 : 0;
    string_copy(interact.action, action, sizeof interact.action);
    string_copy(interact.argument, argument ? argument : "", sizeof interact.argument);
    return _interact_send(session, interact);
}
