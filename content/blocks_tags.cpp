// Block tag questions and the simulation flag table built from nine of them.
//
// A variant belongs to every tag of its template as well as to its own, so one tag entry for a template
// covers all its variants. Tag questions read the tag assets each time; the physics reads the flag table
// instead, rebuilt only after a rescan marked it dirty.
#include "content/blocks_internal.h"

#include "content/tags.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

uint16_t *g_sim_flags = nullptr;
uint32_t g_sim_flag_count = 0;
std::atomic<uint8_t> g_sim_flags_dirty{0};

namespace {

constexpr const char *_KIND = "blocks";
// Tags of a template looked at when listing a variant's tags.
constexpr uint32_t _TEMPLATE_TAGS_MAX = 16;

// The tag of each flag bit, lowest bit first.
constexpr const char *_SIM_FLAG_TAGS[] = {
    "base:can_burn",   "base:instant_burn", "base:feeds_fire", "base:kills_fire", "base:receives_precipitation",
    "base:evaporates", "base:can_get_wet",  "base:wetting",    "base:floodable",
};

bool _def_has_tag(const block_def_t *def, const char *tag_id) {
    return tags_member_has(_KIND, tag_id, def->id) ||
           (def->template_id && tags_member_has(_KIND, tag_id, def->template_id));
}

} // namespace

bool blocks_def_has_tag(uint32_t index, const char *tag_id) {
    reclaim_read_scope_t read;
    const block_def_t *def = blocks_def_by_id(index);
    return def && tag_id && _def_has_tag(def, tag_id);
}

bool blocks_def_replaceable(uint32_t index) {
    return index == 0 || blocks_def_has_tag(index, "base:replaceable");
}

uint32_t blocks_tags_get(uint32_t index, const char **out, uint32_t capacity) {
    reclaim_read_scope_t read;
    const block_def_t *def = blocks_def_by_id(index);
    if (!def || !out || capacity == 0) {
        return 0;
    }
    uint32_t count = tags_of_member(_KIND, def->id, out, capacity);
    if (count >= capacity || !def->template_id) {
        return count;
    }
    const char *template_tags[_TEMPLATE_TAGS_MAX];
    uint32_t template_count = tags_of_member(_KIND, def->template_id, template_tags, _TEMPLATE_TAGS_MAX);
    for (uint32_t t = 0; t < template_count && count < capacity; ++t) {
        bool listed = false;
        for (uint32_t i = 0; i < count && !listed; ++i) {
            listed = out[i] == template_tags[t];
        }
        if (!listed) {
            out[count++] = template_tags[t];
        }
    }
    return count;
}

uint16_t blocks_sim_flags(uint32_t index) {
    uint32_t block = index & 0xFFFFu;
    return block < g_sim_flag_count ? g_sim_flags[block] : 0;
}

bool blocks_sim_flags_dirty(void) {
    return g_sim_flags_dirty.load(std::memory_order_acquire) != 0;
}

void blocks_sim_flags_rebuild(void) {
    if (!g_sim_flags_dirty.exchange(0, std::memory_order_acq_rel)) {
        return;
    }
    registry_t *registry = blocks_registry_get();
    const uint32_t bound = registry ? registry_slot_count(registry) : 0;
    auto *table = bound ? static_cast<uint16_t *>(mem_calloc(bound, sizeof(uint16_t))) : nullptr;
    if (!table) {
        // A later call tries again.
        g_sim_flags_dirty.store(1, std::memory_order_release);
        return;
    }
    // Index 0 ("base:void") keeps flags 0.
    for (uint32_t index = 1; index < bound; ++index) {
        reclaim_read_scope_t read;
        const auto *def = static_cast<const block_def_t *>(registry_def_by_index(registry, index));
        if (!def) {
            continue;
        }
        uint16_t flags = 0;
        for (uint32_t bit = 0; bit < sizeof _SIM_FLAG_TAGS / sizeof _SIM_FLAG_TAGS[0]; ++bit) {
            if (_def_has_tag(def, _SIM_FLAG_TAGS[bit])) {
                flags = static_cast<uint16_t>(flags | 1u << bit);
            }
        }
        if (flags & BLOCK_SIM_INSTANT_BURN) {
            flags |= BLOCK_SIM_CAN_BURN;
        }
        table[index] = flags;
    }
    uint16_t *old = g_sim_flags;
    g_sim_flag_count = bound;
    g_sim_flags = table;
    mem_free(old);
}

void _block_sim_flags_free(void) {
    mem_free(g_sim_flags);
    g_sim_flags = nullptr;
    g_sim_flag_count = 0;
    g_sim_flags_dirty.store(0, std::memory_order_release);
}
