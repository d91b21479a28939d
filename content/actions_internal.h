// What the files of the actions module share with each other (and with their tests); not for other modules.
#pragma once

#include "content/actions.h"
#include "engine/platform/thread.h"

#include <atomic>
#include <cstdint>

// Log tag of the module.
constexpr const char *ACTIONS_LOG_TAG = "Actions";

// The actions listed for one block or item, priority descending, ties by dense index ascending. The count
// is 32 bits wide: any number of actions may land on one block (an any-block action lands on every block),
// and a narrower count would wrap.
struct action_list_t {
    const action_def_t **actions;
    uint32_t count;
};

struct action_mix_pair_t {
    uint16_t block_a; // from the first target
    uint16_t block_b; // from the second target
    uint8_t count_a;  // the first target's count
    uint8_t count_b;  // the second target's count
    const action_def_t *action;
    uint32_t index; // dense action index
};

struct action_craft_t {
    const action_def_t *action;
    uint32_t index; // dense action index
    // Per ingredient, the item indices it accepts, ascending (at most ACTIONS_EXPAND_MAX).
    uint16_t *items[ACTIONS_CRAFT_INGREDIENTS_MAX];
    uint16_t item_count[ACTIONS_CRAFT_INGREDIENTS_MAX];
};

// One generation of the index's tables, built whole by a rebuild and published by one pointer store.
// A rebuild never frees the generation it replaces at once: actions_block_any reads the tables without the
// mutex, inside a read section, so the old generation goes to deferred reclamation (engine/reclaim.h).
struct action_tables_t {
    action_list_t *block_tables[ACTION_TYPE_COUNT];      // per type, block_slot_count lists, or null
    const action_def_t **block_pools[ACTION_TYPE_COUNT]; // storage behind each table's lists
    uint32_t block_slot_count;
    action_list_t *item_table; // "using" only: item_slot_count lists, or null
    const action_def_t **item_pool;
    uint32_t item_slot_count;
    action_mix_pair_t *mix_pairs;
    uint32_t mix_pair_count;
    action_craft_t *crafts; // priority descending, then dense index ascending
    uint32_t craft_count;
};

struct action_index_t {
    thread_mutex_t mutex;                  // guards the tables' contents and rebuilds
    std::atomic<uint8_t> ready;            // the mutex exists
    std::atomic<uint8_t> dirty;            // set by every rescan, cleared by whoever rebuilds
    std::atomic<action_tables_t *> tables; // current generation, or null before the first rebuild
    std::atomic<uint32_t> type_counters[ACTION_TYPE_COUNT];
};

extern action_index_t g_index;

// Rebuilds the tables from the registries; the caller holds g_index.mutex.
void _actions_index_rebuild_locked(void);
// Frees the current generation and zeroes the counters; the caller holds the mutex. Replaced generations
// are reclamation's (action_registry_shutdown waits for them).
void _actions_index_free_locked(void);
