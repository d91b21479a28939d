/*
 * Keeps a fixed table of named channels and moves payloads between their owners and an installed
 * transport. An outgoing payload gets its channel's wire id in front and goes to a copy of the
 * transport; an incoming one has its wire id turned into a slot, whose handler gets the rest.
 * Registration, a transport change and a received name table each refresh the wire ids, so they
 * may come in any order once net_channels_init has run. All state is one global: functions copy
 * what they need under its mutex and call handlers and transport functions after releasing it.
 */
#include "engine/net/channels.h"

#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstring>

namespace {

const char *const _TAG = "NetChannels";

// Unreadable envelopes come from the other end of the connection; they are reported at most this often.
constexpr uint64_t _DROP_WARN_INTERVAL_MS = 10000;

// A slot's index is its local id, so the id is not stored. The name doubles as the occupied mark:
// zeroing the whole slot frees it.
struct _slot_t {
    char name[NET_CHANNEL_NAME_MAX + 1]; // empty: the slot is free
    uint32_t flags;                      // NET_CHANNEL_RELIABLE or NET_CHANNEL_DATAGRAM
    net_channel_handler_fn handler;
    void *user;
    plugin_context_t *owner;
    uint16_t wire_id; // 0: not usable on the wire (the server does not offer it)
};

struct _state_t {
    _slot_t slots[NET_CHANNELS_MAX + 1]; // indexed by local id; 0 unused
    // The server's table as last received, indexed by wire id (0 unused), and wire id -> local id.
    char peer_names[NET_CHANNELS_MAX + 1][NET_CHANNEL_NAME_MAX + 1];
    // Filled only while the ids come from the peer's table; with local ids it stays zero and
    // lookups bypass it. A 0 entry means that no local channel goes by that wire id.
    uint16_t peer_map[NET_CHANNELS_MAX + 1];
    bool table_received;
    net_channels_transport_t transport;
    bool has_transport;
    logger_throttle_t drop_throttle;
    thread_mutex_t mutex;
    // Tested before the mutex is touched, because the mutex exists only between init and shutdown.
    std::atomic<uint8_t> running;
};

// Constant initialization leaves running at 0 before any code executes, so a call made ahead of
// net_channels_init is turned away instead of locking a mutex that is not set up.
constinit _state_t _state{};

const net_peer_t _zero_peer{};

bool _running(void) {
    return _state.running.load(std::memory_order_acquire) != 0;
}

bool _id_valid(uint32_t id) {
    // The arrays have NET_CHANNELS_MAX + 1 elements, so an id that passes here can index slots,
    // peer_names and peer_map directly; 0 stays reserved for "none".
    return id >= 1 && id <= NET_CHANNELS_MAX;
}

const char *_mode_name(uint32_t flags) {
    return flags == NET_CHANNEL_RELIABLE ? "reliable" : "datagram";
}

// True when wire ids are local ids: on the side whose transport broadcasts (the server), and while no
// transport is installed. Mutex held.
bool _ids_local_locked(void) {
    // The missing transport must be tested as well: its zeroed record has a null broadcast and
    // would otherwise look like a client's.
    return !_state.has_transport || _state.transport.broadcast != nullptr;
}

// The lowest wire id the received table gives this name, or 0. Mutex held.
uint16_t _peer_id_find_locked(const char *name) {
    // Rows the table did not fill hold empty names, so an empty name would match the first of
    // them.
    if (!_state.table_received || name[0] == '\0') {
        return 0;
    }
    // Ascending order makes the lowest id win: if the table lists a name under 9 and under 3, the
    // result is 3.
    for (uint32_t wire = 1; wire <= NET_CHANNELS_MAX; ++wire) {
        if (string_equals(_state.peer_names[wire], name)) {
            return static_cast<uint16_t>(wire);
        }
    }
    return 0;
}

// Gives one occupied slot its wire id and maps that id back to it. Mutex held.
void _slot_wire_set_locked(uint16_t local) {
    _slot_t &slot = _state.slots[local];
    if (_ids_local_locked()) {
        slot.wire_id = local;
        return;
    }
    // Both directions are set together: if the table gives this name id 7 and the channel sits in
    // slot 2, wire_id becomes 7 and peer_map[7] becomes 2. With no match wire_id is 0, which makes
    // sends fail, and the map is left alone.
    slot.wire_id = _peer_id_find_locked(slot.name);
    if (slot.wire_id != 0) {
        _state.peer_map[slot.wire_id] = local;
    }
}

// Recomputes every wire id and the map from the transport and the received table; the number of channels
// that the received table matched. Mutex held.
uint32_t _remap_locked(void) {
    // Cleared first, because the loop only adds entries; an id that no longer belongs to a channel
    // would otherwise keep leading to its old slot.
    std::memset(_state.peer_map, 0, sizeof _state.peer_map);
    uint32_t matched = 0;
    for (uint16_t local = 1; local <= NET_CHANNELS_MAX; ++local) {
        _slot_t &slot = _state.slots[local];
        if (slot.name[0] == '\0') {
            slot.wire_id = 0;
            continue;
        }
        _slot_wire_set_locked(local);
        // Local ids are non-zero too but say nothing about a table, so they are not counted and
        // the result is 0 in that mode.
        if (!_ids_local_locked() && slot.wire_id != 0) {
            matched++;
        }
    }
    return matched;
}

// Leaves the slots' wire_id fields as they were, so a caller that keeps its channels must run
// _remap_locked before it releases the mutex.
void _peer_table_forget_locked(void) {
    std::memset(_state.peer_names, 0, sizeof _state.peer_names);
    std::memset(_state.peer_map, 0, sizeof _state.peer_map);
    _state.table_received = false;
}

// A heap envelope of the payload on the channel, with what is needed to send it; null when it is
// refused. The caller frees the envelope with mem_free.
struct _outgoing_t {
    uint8_t *envelope;
    uint64_t size;
    uint8_t reliable;
    net_channels_transport_t transport;
};

// Copies the slot's fields and the transport under the mutex, then checks, allocates and writes
// without it. On true the caller owns out->envelope; on false there is nothing to free. A 10-byte
// payload on wire id 5 becomes 12 bytes, the id in the first two.
bool _envelope_build(uint16_t channel, const void *data, uint64_t size, _outgoing_t *out) {
    // A null data pointer is accepted with size 0, which yields an envelope holding just the id.
    if (!_running() || !_id_valid(channel) || (size != 0 && !data)) {
        return false;
    }
    thread_mutex_lock(&_state.mutex);
    const _slot_t &slot = _state.slots[channel];
    const bool occupied = slot.name[0] != '\0';
    const uint32_t flags = slot.flags;
    const uint16_t wire_id = slot.wire_id;
    const bool has_transport = _state.has_transport;
    out->transport = _state.transport;
    thread_mutex_unlock(&_state.mutex);

    if (!occupied || !has_transport || !out->transport.send || wire_id == 0) {
        return false;
    }
    const uint64_t limit = flags == NET_CHANNEL_RELIABLE ? NET_CHANNEL_RELIABLE_MAX : NET_CHANNEL_DATAGRAM_MAX;
    // Checked before the header is added, so the sum below cannot wrap: the largest reliable
    // envelope is 8388606 + 2 = 8388608 bytes, the largest datagram envelope 1402.
    if (size > limit) {
        logger_log(LOG_WARN, _TAG, "Channel %u: %zu bytes exceed the %s limit", static_cast<uint32_t>(channel),
                   static_cast<size_t>(size), _mode_name(flags));
        return false;
    }
    out->size = size + NET_CHANNEL_ENVELOPE_HEADER;
    out->envelope = static_cast<uint8_t *>(mem_alloc(static_cast<size_t>(out->size)));
    if (!out->envelope) {
        return false;
    }
    net_buffer_t writer;
    net_buffer_write_init(&writer, out->envelope, out->size);
    net_buffer_write_u16(&writer, wire_id);
    net_buffer_write_bytes(&writer, data, size);
    out->reliable = flags == NET_CHANNEL_RELIABLE ? 1 : 0;
    return true;
}

} // namespace

bool net_channels_init(void) {
    // A repeated init keeps the registered channels and the transport; it resets nothing.
    if (_running()) {
        return true;
    }
    if (!thread_mutex_init(&_state.mutex)) {
        logger_log(LOG_ERROR, _TAG, "Failed to initialize the channels mutex");
        return false;
    }
    std::memset(_state.slots, 0, sizeof _state.slots);
    // Called without the mutex, which is fine here because running is still 0 and the other
    // functions return early.
    _peer_table_forget_locked();
    _state.transport = net_channels_transport_t{};
    _state.has_transport = false;
    _state.drop_throttle = logger_throttle_t{};
    // Stored last with release order, so a thread that reads 1 with acquire also sees the mutex
    // and the cleared state.
    _state.running.store(1, std::memory_order_release);
    return true;
}

void net_channels_shutdown(void) {
    if (!_running()) {
        return;
    }
    _state.running.store(0, std::memory_order_release);
    thread_mutex_lock(&_state.mutex);
    std::memset(_state.slots, 0, sizeof _state.slots);
    _peer_table_forget_locked();
    _state.transport = net_channels_transport_t{};
    _state.has_transport = false;
    thread_mutex_unlock(&_state.mutex);
    thread_mutex_destroy(&_state.mutex);
}

void net_channels_transport_set(const net_channels_transport_t *transport) {
    if (!_running()) {
        return;
    }
    thread_mutex_lock(&_state.mutex);
    // Only the record is copied, not what its user pointer refers to. A call that took its own
    // copy before this change still finishes with the old functions and the old user pointer.
    _state.transport = transport ? *transport : net_channels_transport_t{};
    _state.has_transport = transport != nullptr;
    // A channel registered before the transport came (at boot, say) has its local id as wire id; on the
    // client that id means nothing to the server, so every id is brought in line with the new transport.
    _remap_locked();
    thread_mutex_unlock(&_state.mutex);
}

uint16_t net_channels_register(plugin_context_t *owner, const char *name, uint32_t flags,
                               net_channel_handler_fn handler, void *user) {
    if (!_running() || !name || name[0] == '\0' || !handler) {
        return 0;
    }
    // Unknown bits are dropped, so the stored flags equal exactly one mode and later code can
    // compare with ==. Neither bit gives 0 and both give 3; each fails the test below.
    const uint32_t mode = flags & (NET_CHANNEL_RELIABLE | NET_CHANNEL_DATAGRAM);
    if (mode != NET_CHANNEL_RELIABLE && mode != NET_CHANNEL_DATAGRAM) {
        logger_log(LOG_WARN, _TAG, "Channel '%s' needs exactly one of RELIABLE / DATAGRAM", name);
        return 0;
    }
    if (string_length(name) > NET_CHANNEL_NAME_MAX) {
        logger_log(LOG_WARN, _TAG, "Channel name '%s' is too long (max %d)", name,
                   static_cast<int>(NET_CHANNEL_NAME_MAX));
        return 0;
    }

    thread_mutex_lock(&_state.mutex);
    uint16_t free_slot = 0;
    // The scan goes on past the first free slot because a duplicate may sit further up: with slot
    // 2 free and the same name in slot 5, the registration must be refused.
    for (uint16_t local = 1; local <= NET_CHANNELS_MAX; ++local) {
        const _slot_t &slot = _state.slots[local];
        if (slot.name[0] == '\0') {
            if (free_slot == 0) {
                free_slot = local;
            }
        } else if (string_equals(slot.name, name)) {
            thread_mutex_unlock(&_state.mutex);
            logger_log(LOG_WARN, _TAG, "Channel '%s' is already registered", name);
            return 0;
        }
    }
    if (free_slot == 0) {
        thread_mutex_unlock(&_state.mutex);
        logger_log(LOG_WARN, _TAG, "No free channel slot for '%s' (max %d)", name, static_cast<int>(NET_CHANNELS_MAX));
        return 0;
    }
    _slot_t &slot = _state.slots[free_slot];
    string_copy(slot.name, name, sizeof slot.name);
    slot.flags = mode;
    slot.handler = handler;
    slot.user = user;
    slot.owner = owner;
    // Handles a channel that is registered after the table arrived: it gets its announced id at
    // once, with no new table needed.
    _slot_wire_set_locked(free_slot);
    const net_channels_transport_t transport = _state.transport;
    // Decided under the mutex, acted on after the unlock: table_changed may call
    // net_channels_table_write, which takes the same mutex.
    const bool announce = _state.has_transport && transport.broadcast && transport.table_changed;
    thread_mutex_unlock(&_state.mutex);

    logger_log(LOG_INFO, _TAG, "Registered channel '%s' (%s) as %u", name, _mode_name(mode),
               static_cast<uint32_t>(free_slot));
    if (announce) {
        transport.table_changed(transport.user);
    }
    return free_slot;
}

bool net_channels_unregister(uint16_t channel) {
    if (!_running() || !_id_valid(channel)) {
        return false;
    }
    char name[NET_CHANNEL_NAME_MAX + 1];
    thread_mutex_lock(&_state.mutex);
    _slot_t &slot = _state.slots[channel];
    const bool removed = slot.name[0] != '\0';
    if (removed) {
        // Saved because the slot is wiped below, while the log line is written after the unlock.
        string_copy(name, slot.name, sizeof name);
        // Without this, the old wire id would still lead to the slot number. If peer_map[7] is 2
        // and slot 2 is taken by another channel, messages for id 7 would reach the wrong handler.
        for (uint16_t &local : _state.peer_map) {
            if (local == channel) {
                local = 0;
            }
        }
        // A receive that copied the handler before this point still calls it afterwards, so the
        // handler and its user pointer must outlast such a call.
        slot = _slot_t{};
    }
    const net_channels_transport_t transport = _state.transport;
    const bool announce = removed && _state.has_transport && transport.broadcast && transport.table_changed;
    thread_mutex_unlock(&_state.mutex);

    if (removed) {
        logger_log(LOG_INFO, _TAG, "Unregistered channel '%s' (%u)", name, static_cast<uint32_t>(channel));
    }
    if (announce) {
        transport.table_changed(transport.user);
    }
    return removed;
}

uint16_t net_channels_find(const char *name) {
    // The empty name is refused because it would equal the name of a free slot and return that
    // slot's id.
    if (!_running() || !name || name[0] == '\0') {
        return 0;
    }
    uint16_t found = 0;
    thread_mutex_lock(&_state.mutex);
    for (uint16_t local = 1; local <= NET_CHANNELS_MAX && found == 0; ++local) {
        if (string_equals(_state.slots[local].name, name)) {
            found = local;
        }
    }
    thread_mutex_unlock(&_state.mutex);
    return found;
}

bool net_peer_equals(const net_peer_t *a, const net_peer_t *b) {
    if (a == b) {
        return true;
    }
    if (!a || !b) {
        return false;
    }
    return std::memcmp(a->bytes, b->bytes, sizeof a->bytes) == 0;
}

bool net_channels_send(uint16_t channel, const net_peer_t *peer, const void *data, uint64_t size) {
    _outgoing_t out{};
    if (!_envelope_build(channel, data, size, &out)) {
        return false;
    }
    // The envelope is freed as soon as send returns, so a transport that queues messages has to
    // copy the bytes.
    const bool sent =
        out.transport.send(out.transport.user, peer ? peer : &_zero_peer, out.reliable, out.envelope, out.size);
    mem_free(out.envelope);
    return sent;
}

bool net_channels_broadcast(uint16_t channel, const void *data, uint64_t size) {
    _outgoing_t out{};
    if (!_envelope_build(channel, data, size, &out)) {
        return false;
    }
    // Tested after the build, so an oversized payload logs its warning even where there is no
    // broadcast; the envelope is freed in both cases.
    const bool has_broadcast = out.transport.broadcast != nullptr;
    if (has_broadcast) {
        out.transport.broadcast(out.transport.user, out.reliable, out.envelope, out.size);
    }
    mem_free(out.envelope);
    return has_broadcast;
}

bool net_channels_peer_info(const net_peer_t *peer, net_peer_info_t *out) {
    if (!_running() || !out) {
        return false;
    }
    *out = net_peer_info_t{};
    thread_mutex_lock(&_state.mutex);
    const net_channels_transport_t transport = _state.transport;
    const bool has_transport = _state.has_transport;
    thread_mutex_unlock(&_state.mutex);
    // From here on a false result leaves out zeroed, apart from what the transport's own function
    // may have written.
    if (!has_transport || !transport.peer_info) {
        return false;
    }
    return transport.peer_info(transport.user, peer ? peer : &_zero_peer, out);
}

bool net_channels_table_write(net_buffer_t *buffer) {
    if (!_running() || !buffer) {
        return false;
    }
    // Held over both passes, so the count written first agrees with the entries that follow.
    // Channels in slots 1 and 3 give a count of 2 and two entries, in that order.
    thread_mutex_lock(&_state.mutex);
    uint16_t count = 0;
    for (uint32_t local = 1; local <= NET_CHANNELS_MAX; ++local) {
        if (_state.slots[local].name[0] != '\0') {
            count++;
        }
    }
    net_buffer_write_u16(buffer, count);
    for (uint32_t local = 1; local <= NET_CHANNELS_MAX; ++local) {
        const _slot_t &slot = _state.slots[local];
        if (slot.name[0] != '\0') {
            net_buffer_write_u16(buffer, slot.wire_id);
            net_buffer_write_string(buffer, slot.name);
        }
    }
    thread_mutex_unlock(&_state.mutex);
    return net_buffer_ok(buffer);
}

bool net_channels_table_read(net_buffer_t *buffer) {
    if (!_running() || !buffer) {
        return false;
    }
    const uint32_t count = net_buffer_read_u16(buffer);
    // Checked before anything is forgotten, which is what lets the previous table survive an
    // unreadable count.
    if (!net_buffer_ok(buffer)) {
        logger_log(LOG_WARN, _TAG, "Channel table cannot be read; keeping the previous one");
        return false;
    }

    // Every entry takes at least four bytes or fails the buffer, so the loop is bounded by the body
    // whatever the count claims.
    uint32_t complete = 0;
    uint32_t skipped = 0;
    // Held from forgetting the old table until the remap is done, so no send or receive sees a
    // half-filled table or ids from the old one.
    thread_mutex_lock(&_state.mutex);
    _peer_table_forget_locked();
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t wire = net_buffer_read_u16(buffer);
        char name[NET_CHANNEL_NAME_MAX + 1];
        const uint32_t length = net_buffer_read_string(buffer, name, sizeof name);
        // One test covers both reads of the entry. With a count of 5 and a body that ends inside
        // the third entry, two entries are complete and stay in use, and the function returns
        // false.
        if (!net_buffer_ok(buffer)) {
            break;
        }
        complete++;
        // A longer name would be cut and could then match another channel's name.
        if (!_id_valid(wire) || length > NET_CHANNEL_NAME_MAX) {
            skipped++;
            continue;
        }
        string_copy(_state.peer_names[wire], name, sizeof _state.peer_names[wire]);
    }
    // Set for a cut-off or empty table too. After a count of 0, a client's channels all get wire
    // id 0 and cannot send until a later table names them.
    _state.table_received = true;
    const uint32_t matched = _remap_locked();
    thread_mutex_unlock(&_state.mutex);

    const bool ok = net_buffer_ok(buffer);
    if (!ok) {
        logger_log(LOG_WARN, _TAG, "Channel table is cut off after %u of %u entries", complete, count);
    }
    if (skipped != 0) {
        logger_log(LOG_WARN, _TAG, "Channel table: skipped %u entries with an id outside 1..%u or a name over %u bytes",
                   skipped, NET_CHANNELS_MAX, NET_CHANNEL_NAME_MAX);
    }
    logger_log(LOG_DEBUG, _TAG, "Server offers %u channel(s); %u of ours matched by name", count, matched);
    return ok;
}

void net_channels_table_clear(void) {
    if (!_running()) {
        return;
    }
    thread_mutex_lock(&_state.mutex);
    // Narrower than _ids_local_locked: without a transport the table is forgotten as well, but the
    // remap then gives each channel its local id instead of 0.
    if (!(_state.has_transport && _state.transport.broadcast)) {
        _peer_table_forget_locked();
        _remap_locked();
    }
    thread_mutex_unlock(&_state.mutex);
}

void net_channels_receive(const net_peer_t *peer, net_buffer_t *buffer) {
    if (!_running() || !buffer) {
        return;
    }
    // Taken before the id is read, so the warning reports the whole body's size.
    const uint64_t body_size = net_buffer_remaining_get(buffer);
    const uint16_t wire = net_buffer_read_u16(buffer);
    if (!net_buffer_ok(buffer) || !_id_valid(wire)) {
        logger_log_throttled(&_state.drop_throttle, _DROP_WARN_INTERVAL_MS, LOG_WARN, _TAG,
                             "Dropped a plugin message that cannot be read (%zu bytes, channel id %u)",
                             static_cast<size_t>(body_size), static_cast<uint32_t>(wire));
        return;
    }

    thread_mutex_lock(&_state.mutex);
    // The range check above is what allows wire to be used as an index here. With peer_map[7]
    // equal to 2, a client hands a message for id 7 to slot 2.
    const uint16_t local = _ids_local_locked() ? wire : _state.peer_map[wire];
    net_channel_handler_fn handler = nullptr;
    void *user = nullptr;
    plugin_context_t *owner = nullptr;
    // The name test matters for local ids, where any number from 1 to 64 gets this far even if its
    // slot is free.
    if (local != 0 && _state.slots[local].name[0] != '\0') {
        handler = _state.slots[local].handler;
        user = _state.slots[local].user;
        owner = _state.slots[local].owner;
    }
    thread_mutex_unlock(&_state.mutex);
    if (!handler) {
        return;
    }
    // The id has been consumed, so a 12-byte body leaves 10 bytes of payload. A body of just the
    // id still reaches the handler, with size 0.
    const uint64_t size = net_buffer_remaining_get(buffer);
    const uint8_t *payload = buffer->data + buffer->position;
    handler(owner, local, peer ? peer : &_zero_peer, payload, size, user);
}
