// World service: players' block-entity interactions, queued by the network worker and applied by the world
// tick. The network worker never waits for the world lock (a slow tick or a chunk being generated must not
// hold up the network), so an interaction only becomes an entry of this queue; the tick applies the entries
// under the lock once the cell's chunk is resident. An entry whose chunk is not resident asks the chunk pool
// for it and waits, with every later entry of the same player so that his interactions keep their order;
// an entry that waits WS_INTERACT_WAIT_DROP ticks is dropped. A disconnected player's watcher is forgotten
// through the same queue, after whatever he sent before.
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "net/packet.h"
#include "server/world_service_internal.h"
#include "world/chunk_store.h"

#include <cstring>

namespace {

const char *const _TAG = WORLD_SERVICE_TAG;

struct _interaction_t {
    _interaction_t *next;
    uint8_t player[16];
    uint16_t dim;
    uint16_t wait; // ticks spent waiting for the cell's chunk
    packet_block_entity_interact_t body;
};

// A singly linked list with its tail.
struct _list_t {
    _interaction_t *head = nullptr;
    _interaction_t *tail = nullptr;
    uint32_t count = 0;

    void push(_interaction_t *entry) {
        entry->next = nullptr;
        if (tail) {
            tail->next = entry;
        } else {
            head = entry;
        }
        tail = entry;
        ++count;
    }
};

// The queue (leaf lock: never held while taking another).
thread_mutex_t g_interact_mutex = {PTHREAD_MUTEX_INITIALIZER};
_list_t g_queue;
logger_throttle_t g_full_throttle;

// Ticks between two chunk requests of a waiting entry.
constexpr uint16_t _ENSURE_EVERY = 20;

bool _push(const uint8_t player[16], uint16_t dim, const packet_block_entity_interact_t *body) {
    auto *entry = static_cast<_interaction_t *>(mem_calloc(1, sizeof(_interaction_t)));
    if (!entry) {
        return false;
    }
    memcpy(entry->player, player, 16);
    entry->dim = dim;
    entry->body = *body;
    bool queued = false;
    bool full = false;
    thread_mutex_lock(&g_interact_mutex);
    // Checked under the queue's lock: shutdown clears the flag before it frees the queue under this lock, so
    // nothing is queued after the free.
    if (g_service_active.load()) {
        full = g_queue.count >= WS_INTERACT_QUEUE_MAX;
        if (!full) {
            g_queue.push(entry);
            queued = true;
        }
    }
    thread_mutex_unlock(&g_interact_mutex);
    if (full) {
        logger_log_throttled(
            &g_full_throttle, 5000, LOG_WARN, _TAG,
            "Block-entity interaction queue full (%u); dropping interactions until the tick catches up",
            WS_INTERACT_QUEUE_MAX);
    }
    if (!queued) {
        mem_free(entry);
    }
    return queued;
}

bool _player_waits(const _list_t &kept, const uint8_t player[16]) {
    for (const _interaction_t *entry = kept.head; entry; entry = entry->next) {
        if (memcmp(entry->player, player, 16) == 0) {
            return true;
        }
    }
    return false;
}

void _list_free(_interaction_t *entry) {
    while (entry) {
        _interaction_t *next = entry->next;
        mem_free(entry);
        entry = next;
    }
}

} // namespace

void world_service_block_entity_interact(const uint8_t player_uuid[16], uint16_t dim,
                                         const packet_block_entity_interact_t *body) {
    if (!player_uuid || !body || !g_service_active.load()) {
        return;
    }
    // The wait for the cell's chunk loads it: only a cell in the player's view may be waited for.
    if (body->op != PACKET_ENTITY_CLOSE && !_player_view_holds(player_uuid, dim, body->x, body->y, body->z)) {
        return;
    }
    _push(player_uuid, dim, body);
}

void world_service_block_entity_watch_drop(const uint8_t player_uuid[16]) {
    if (!player_uuid || !g_service_active.load()) {
        return;
    }
    packet_block_entity_interact_t close = {};
    close.op = PACKET_ENTITY_CLOSE;
    _push(player_uuid, 0, &close);
}

void _block_entity_interactions_apply(void) {
    thread_mutex_lock(&g_interact_mutex);
    _list_t work = g_queue;
    g_queue = _list_t{};
    thread_mutex_unlock(&g_interact_mutex);
    if (!work.head) {
        return;
    }

    _list_t kept;
    for (_interaction_t *entry = work.head; entry;) {
        _interaction_t *next = entry->next;
        world_dim_t *record = _dim_get(entry->dim);
        if (!record) {
            mem_free(entry);
            entry = next;
            continue;
        }
        bool waits = _player_waits(kept, entry->player);
        if (!waits && entry->body.op != PACKET_ENTITY_CLOSE) {
            chunk_pos_t pos = chunk_pos_from_cell(entry->body.x, entry->body.y, entry->body.z);
            if (!chunk_store_contains(record->store, pos)) {
                if (entry->wait >= WS_INTERACT_WAIT_DROP) {
                    logger_log(LOG_DEBUG, _TAG,
                               "Dropping a block-entity interaction at (%d,%d,%d): its chunk did not load in time",
                               entry->body.x, entry->body.y, entry->body.z);
                    mem_free(entry);
                    entry = next;
                    continue;
                }
                if (entry->wait % _ENSURE_EVERY == 0) {
                    _dim_chunk_ensure(entry->dim, pos);
                }
                waits = true;
            }
        }
        if (waits) {
            ++entry->wait;
            kept.push(entry);
        } else {
            _block_entity_interact_apply(entry->player, entry->dim, &entry->body);
            mem_free(entry);
        }
        entry = next;
    }

    if (kept.head) {
        // What waits goes back ahead of what arrived meanwhile.
        thread_mutex_lock(&g_interact_mutex);
        kept.tail->next = g_queue.head;
        if (!g_queue.tail) {
            g_queue.tail = kept.tail;
        }
        g_queue.head = kept.head;
        g_queue.count += kept.count;
        thread_mutex_unlock(&g_interact_mutex);
    }
}

void _block_entity_interactions_free(void) {
    thread_mutex_lock(&g_interact_mutex);
    _interaction_t *head = g_queue.head;
    g_queue = _list_t{};
    thread_mutex_unlock(&g_interact_mutex);
    _list_free(head);
}
