// Far-terrain slots and their hashed index, detail levels, column marks and the height-region spiral.
#include "render/r_lod_internal.h"

#include "engine/platform/mem.h"

#include <algorithm>
#include <cstring>

// ---- slots and their index ------------------------------------------------------------------------------------

uint64_t _r_lod_slot_key(int32_t x, int32_t y, int32_t z, int16_t dimension) {
    // Sign extension spreads a negative coordinate over the high bits, and the shifted fields
    // overlap, so different positions can share a key: y = 1 alone and z = 1048576 alone both give
    // 1 << 20. A key therefore only picks where probing starts and never proves a match.
    const uint64_t ux = static_cast<uint64_t>(static_cast<int64_t>(x));
    const uint64_t uy = static_cast<uint64_t>(static_cast<int64_t>(y));
    const uint64_t uz = static_cast<uint64_t>(static_cast<int64_t>(z));
    const uint64_t ud = static_cast<uint64_t>(static_cast<int64_t>(dimension));
    return (uy << 20) ^ (ux << 40) ^ uz ^ (ud << 56);
}

// Neighbouring chunks have keys that differ in few bits, often high ones that the index mask would
// cut off. Mixing carries every bit down into the low bits that choose the table entry.
uint64_t _r_lod_hash(uint64_t key) {
    uint64_t h = key + 0x9E3779B97F4A7C15ull;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
    return h ^ (h >> 31);
}

namespace {

inline uint64_t _slot_key(const r_lod_slot_t *s) {
    return _r_lod_slot_key(s->x, s->y, s->z, s->dimension);
}

// Compares the full position because equal keys do not mean equal slots.
inline bool _slot_at(const r_lod_slot_t *s, int32_t x, int32_t y, int32_t z, int16_t dimension) {
    return s->x == x && s->y == y && s->z == z && s->dimension == dimension;
}

// Puts slot index into the first free entry of its probe sequence; the table has room.
void _index_place(r_lod_index_t *index, const r_lod_slot_t *items, uint32_t slot) {
    // Masking replaces the modulo, which holds only while the capacity is a power of two. The loop
    // below has no probe limit and relies on at least one free entry, which the load check in
    // _r_lod_slot_find_or_create keeps.
    const uint32_t mask = index->capacity - 1;
    uint32_t at = static_cast<uint32_t>(_r_lod_hash(_slot_key(&items[slot]))) & mask;
    while (index->table[at] != 0) {
        at = (at + 1) & mask;
    }
    index->table[at] = slot + 1;
}

// Rebuilds the index at the capacity over the first count slots.
bool _index_rebuild(r_lod_index_t *index, const r_lod_slot_t *items, uint32_t count, uint32_t capacity) {
    // The new table is allocated before the old one is freed, so a failure leaves the index valid
    // and usable. Zeroed storage matters because 0 means an empty entry.
    uint32_t *table = static_cast<uint32_t *>(mem_calloc(capacity, sizeof(uint32_t)));
    if (table == nullptr) {
        return false;
    }
    mem_free(index->table);
    index->table = table;
    index->capacity = capacity;
    index->count = 0;
    for (uint32_t s = 0; s < count; ++s) {
        _index_place(index, items, s);
        ++index->count;
    }
    return true;
}

// The index entry that holds slot, or capacity when none does.
uint32_t _index_entry_of(const r_lod_index_t *index, const r_lod_slot_t *items, uint32_t slot) {
    // With no table the capacity is 0 as well, so this still reads as "none" to a caller that
    // tests the result against the capacity.
    if (index->capacity == 0) {
        return 0;
    }
    const uint32_t mask = index->capacity - 1;
    uint32_t at = static_cast<uint32_t>(_r_lod_hash(_slot_key(&items[slot]))) & mask;
    for (uint32_t probes = 0; probes < index->capacity && index->table[at] != 0; ++probes) {
        // Looks for the slot number, not the position, but starts from the hash of the position
        // stored in items. The slot's coordinates must therefore still be those it was indexed
        // under.
        if (index->table[at] == slot + 1) {
            return at;
        }
        at = (at + 1) & mask;
    }
    return index->capacity;
}

} // namespace

int32_t _r_lod_slot_find(const r_lod_slots_t *slots, int32_t x, int32_t y, int32_t z, int16_t dimension) {
    const r_lod_index_t *index = &slots->index;
    if (index->capacity == 0) {
        return -1;
    }
    const uint32_t mask = index->capacity - 1;
    uint32_t at = static_cast<uint32_t>(_r_lod_hash(_r_lod_slot_key(x, y, z, dimension))) & mask;
    // An empty entry ends the search, because insertion would have used it. This is why removal
    // has to close the holes it makes.
    for (uint32_t probes = 0; probes < index->capacity && index->table[at] != 0; ++probes) {
        const uint32_t s = index->table[at] - 1;
        if (s < slots->count && _slot_at(&slots->items[s], x, y, z, dimension)) {
            return static_cast<int32_t>(s);
        }
        at = (at + 1) & mask;
    }
    return -1;
}

int32_t _r_lod_slot_find_or_create(r_lod_slots_t *slots, int32_t x, int32_t y, int32_t z, int16_t dimension) {
    const int32_t found = _r_lod_slot_find(slots, x, y, z, dimension);
    if (found >= 0) {
        return found;
    }
    // The cap applies to new slots only; a position that already has a slot was returned above
    // even when the array is full.
    if (slots->count >= R_LOD_SLOTS_MAX) {
        return -1;
    }
    if (slots->count == slots->capacity) {
        const uint32_t capacity = slots->capacity == 0 ? R_LOD_SLOTS_FIRST : slots->capacity * 2;
        // The array may move here, so slot pointers taken before a create call are not valid after
        // it; slot numbers are. If the index then fails to grow, the larger array is kept and
        // count is unchanged, so both stay consistent.
        void *grown = mem_realloc(slots->items, sizeof(r_lod_slot_t) * capacity);
        if (grown == nullptr) {
            return -1;
        }
        slots->items = static_cast<r_lod_slot_t *>(grown);
        slots->capacity = capacity;
    }
    r_lod_index_t *index = &slots->index;
    // Grows before the table is about two thirds full, which keeps probes short and ensures that
    // they end. At capacity 512 the 340th slot gives 1023 < 1024 and fits; the 341st gives 1026
    // and doubles the table first.
    if (index->capacity == 0 || (index->count + 1) * 3 + 3 >= index->capacity * 2) {
        const uint32_t capacity = index->capacity == 0 ? R_LOD_INDEX_FIRST : index->capacity * 2;
        if (!_index_rebuild(index, slots->items, slots->count, capacity)) {
            return -1;
        }
    }
    const uint32_t s = slots->count;
    r_lod_slot_t *slot = &slots->items[s];
    // Zeroing leaves the slot with no meshes and wanted level 0, so it is no dispatch candidate
    // until the caller sets a wanted level.
    memset(slot, 0, sizeof *slot);
    slot->x = x;
    slot->y = y;
    slot->z = z;
    slot->dimension = dimension;
    ++slots->count;
    // Placed only after the position is written, since the hash is computed from the slot itself.
    _index_place(index, slots->items, s);
    ++index->count;
    return static_cast<int32_t>(s);
}

void _r_lod_slot_remove(r_lod_slots_t *slots, uint32_t slot, void (*release)(r_lod_mesh_t *mesh, void *user),
                        void *user) {
    if (slot >= slots->count) {
        return;
    }
    r_lod_slot_t *s = &slots->items[slot];
    // The meshes are handed over before the record is overwritten below; with a null release their
    // handles are dropped here and the caller must already have dealt with them.
    if (release != nullptr) {
        for (uint32_t m = 0; m < s->mesh_count && m < R_LOD_MESHES_MAX; ++m) {
            release(&s->meshes[m], user);
        }
    }
    s->mesh_count = 0;

    r_lod_index_t *index = &slots->index;
    const uint32_t mask = index->capacity - 1;
    // Must be looked up while the removed slot still has its own coordinates, before the last slot
    // is copied over it.
    const uint32_t freed = _index_entry_of(index, slots->items, slot);
    const uint32_t last = slots->count - 1;
    if (freed < index->capacity) {
        index->table[freed] = 0;
        --index->count;
        // The cluster after the freed entry is put back so that no probe sequence breaks at the hole.
        uint32_t at = (freed + 1) & mask;
        // Each entry is cleared before it is placed again, so it can land in its old position or
        // in an earlier gap. The slot array has not changed yet, so the stored numbers still lead
        // to the right coordinates.
        while (index->table[at] != 0) {
            const uint32_t moved = index->table[at] - 1;
            index->table[at] = 0;
            _index_place(index, slots->items, moved);
            at = (at + 1) & mask;
        }
    }
    if (slot != last) {
        // Looked up after the cluster was put back, because that step may have moved this entry.
        // Removing slot 2 of 10 copies slot 9 into place 2 and changes its entry from 10 to 3.
        // Slot numbers held elsewhere for the last slot become stale.
        const uint32_t entry = _index_entry_of(index, slots->items, last);
        slots->items[slot] = slots->items[last];
        if (entry < index->capacity) {
            index->table[entry] = slot + 1;
        }
    }
    slots->count = last;
}

void _r_lod_slots_free(r_lod_slots_t *slots) {
    mem_free(slots->items);
    mem_free(slots->index.table);
    // A zeroed record equals one that was never used: lookups return -1 and the next create
    // allocates again.
    memset(slots, 0, sizeof *slots);
}

// ---- mesh dispatch

void _r_lod_candidates_collect(const r_lod_slots_t *slots, int32_t cx, int32_t cy, int32_t cz, int32_t nearest_load,
                               r_lod_candidates_t *out) {
    out->count[0] = out->count[1] = 0;
    for (uint32_t i = 0; i < slots->count; ++i) {
        const r_lod_slot_t &s = slots->items[i];
        // A slot in flight is skipped so that it never has two jobs at once. A slot at its wanted
        // level still qualifies when remesh is set, since its meshes are then out of date.
        if (s.in_flight || s.wanted_level == 0 || (s.wanted_level == s.installed_level && !s.remesh)) {
            continue;
        }
        const int64_t dx = s.x - cx, dy = s.y - cy, dz = s.z - cz;
        const int64_t h = std::max(dx < 0 ? -dx : dx, dz < 0 ? -dz : dz);
        // Real data waits for disk reads that are as near or nearer: with nearest_load 10, a slot
        // at horizontal distance 8 passes and one at 9 is left for a later update. Synthetic slots
        // are not held back.
        if (!s.synthetic && h + 1 >= nearest_load) {
            continue;
        }
        const int64_t d = dx * dx + dy * dy + dz * dz;
        // The kinds fill separate lists, so many near slots of one kind cannot push out the other.
        const uint32_t kind = s.synthetic ? 0 : 1;
        uint32_t n = out->count[kind];
        // A later slot at an equal distance goes behind the earlier one: slot order breaks ties.
        if (n == R_LOD_DISPATCH_MAX && d >= out->distance[kind][n - 1]) {
            continue;
        }
        if (n < R_LOD_DISPATCH_MAX) {
            ++out->count[kind];
        } else {
            // The list is full and this slot is nearer than its last entry, so the last position
            // is reused and that farthest candidate drops out.
            --n;
        }
        // Insertion from the back: farther entries shift one place down until the gap is in order.
        // Adding 5 to 2, 7, 9 moves 9 and 7 and yields 2, 5, 7, 9.
        while (n > 0 && out->distance[kind][n - 1] > d) {
            out->distance[kind][n] = out->distance[kind][n - 1];
            out->slot[kind][n] = out->slot[kind][n - 1];
            --n;
        }
        out->distance[kind][n] = d;
        out->slot[kind][n] = i;
    }
}

// ---- detail level ---------------------------------------------------------------------------------------------

uint8_t _r_lod_level(int32_t t, int32_t r) {
    // Level 1 begins one chunk inside the render distance, so the two overlap at the border. With
    // r = 16, t up to 14 gives 0, 15 to 31 gives 1, 32 to 63 gives 2, and 512 or more gives 6.
    if (t < r - 1) {
        return 0;
    }
    for (uint32_t level = 1; level < R_LOD_LEVELS; ++level) {
        // Computed in 64 bits so that a large render distance cannot overflow when shifted.
        if (int64_t{t} < (int64_t{1} << level) * r) {
            return static_cast<uint8_t>(level);
        }
    }
    return static_cast<uint8_t>(R_LOD_LEVELS);
}

uint8_t _r_lod_level_choose(int32_t t, int32_t r, uint8_t installed) {
    const uint8_t level = _r_lod_level(t, r);
    // A slot without meshes has nothing to hold on to and takes the band's level at once.
    if (installed == 0 || installed == level) {
        return level;
    }
    // With r = 16 and level 1 held, t = 32 keeps level 1 because t = 31 would give it; t = 33
    // switches to 2. On the way back level 2 survives t = 31 and yields at 30. A camera moving to
    // and fro across one edge thus causes no repeated remeshing.
    if (installed == _r_lod_level(t - 1, r) || installed == _r_lod_level(t + 1, r)) {
        return installed;
    }
    return level;
}

// ---- column marks ---------------------------------------------------------------------------------------------

uint64_t _r_lod_column_key(int32_t x, int32_t z) {
    // z passes through 32 unsigned bits first; a direct widening of a negative z would set all the
    // upper bits and destroy x. Column (1, -1) becomes 0x00000001FFFFFFFF, and both halves convert
    // back exactly.
    return (static_cast<uint64_t>(static_cast<uint32_t>(x)) << 32) | static_cast<uint32_t>(z);
}

int32_t _r_lod_column_x(uint64_t key) {
    return static_cast<int32_t>(static_cast<uint32_t>(key >> 32));
}

int32_t _r_lod_column_z(uint64_t key) {
    return static_cast<int32_t>(static_cast<uint32_t>(key));
}

namespace {

// The useful bits of a multiplicative hash are the high ones, hence the shift before masking.
// Lookup, insertion and the backward shift in deletion must all agree on this home.
inline uint32_t _mark_home(uint64_t key, uint32_t capacity) {
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 33) & (capacity - 1);
}

// The entry holding the key, or the empty entry where it would go.
uint32_t _mark_probe(const r_lod_marks_t *marks, uint64_t key) {
    // Needs an allocated table with an empty entry, as the loop has no other end for an absent
    // key. Callers check for capacity 0 first.
    const uint32_t mask = marks->capacity - 1;
    uint32_t at = _mark_home(key, marks->capacity);
    while (marks->entries[at].state != R_LOD_MARK_EMPTY && marks->entries[at].key != key) {
        at = (at + 1) & mask;
    }
    return at;
}

bool _marks_rebuild(r_lod_marks_t *marks, uint32_t capacity, bool (*keep)(const r_lod_mark_t *, const void *),
                    const void *user) {
    // A failed allocation returns with the old table untouched. On success every entry may have
    // moved, so earlier entry numbers and mark pointers are void.
    auto *entries = static_cast<r_lod_mark_t *>(mem_calloc(capacity, sizeof(r_lod_mark_t)));
    if (entries == nullptr) {
        return false;
    }
    r_lod_mark_t *old = marks->entries;
    const uint32_t old_capacity = marks->capacity;
    marks->entries = entries;
    marks->capacity = capacity;
    marks->count = 0;
    for (uint32_t i = 0; i < old_capacity; ++i) {
        // Filtering while copying into a fresh table, even one of equal capacity, drops marks
        // without leaving holes in probe sequences.
        if (old[i].state != R_LOD_MARK_EMPTY && (keep == nullptr || keep(&old[i], user))) {
            marks->entries[_mark_probe(marks, old[i].key)] = old[i];
            ++marks->count;
        }
    }
    mem_free(old);
    return true;
}

struct _prune_t {
    uint64_t now_ms;
    int32_t x, z, radius;
};

bool _mark_worth_keeping(const r_lod_mark_t *mark, const void *user) {
    const auto *p = static_cast<const _prune_t *>(user);
    if (mark->deadline <= p->now_ms) {
        return false; // a passed deadline is as good as no mark for the spiral
    }
    // Widened before subtracting, since two 32-bit coordinates can lie farther apart than 32 bits
    // can express.
    const int64_t dx = int64_t{_r_lod_column_x(mark->key)} - p->x;
    const int64_t dz = int64_t{_r_lod_column_z(mark->key)} - p->z;
    const int64_t d = (dx < 0 ? -dx : dx) > (dz < 0 ? -dz : dz) ? (dx < 0 ? -dx : dx) : (dz < 0 ? -dz : dz);
    return d <= p->radius;
}

// The entry for the key, inserted empty-stated when new (the caller fills it); capacity when the table is full
// or cannot grow.
uint32_t _mark_slot(r_lod_marks_t *marks, uint64_t key, uint64_t now_ms, bool *fresh) {
    *fresh = false;
    // An existing mark is found before the cap and load checks, so updating it works even when the
    // table is full and never triggers a rebuild.
    if (marks->capacity != 0) {
        const uint32_t at = _mark_probe(marks, key);
        if (marks->entries[at].state != R_LOD_MARK_EMPTY) {
            return at;
        }
    }
    if (marks->count >= R_LOD_MARKS_MAX) {
        const _prune_t prune{now_ms, marks->keep_x, marks->keep_z, marks->keep_radius};
        // Returning the capacity signals failure, as no valid entry has that number.
        if (!_marks_rebuild(marks, marks->capacity, _mark_worth_keeping, &prune) || marks->count >= R_LOD_MARKS_MAX) {
            return marks->capacity;
        }
    }
    if (marks->capacity == 0 || (marks->count + 1) * 3 + 3 >= marks->capacity * 2) {
        const uint32_t capacity = marks->capacity == 0 ? R_LOD_MARKS_FIRST : marks->capacity * 2;
        if (!_marks_rebuild(marks, capacity, nullptr, nullptr)) {
            return marks->capacity;
        }
    }
    // Probed again because pruning or growing may have changed where the key belongs.
    const uint32_t at = _mark_probe(marks, key);
    // The state is still empty here although the entry is already counted. The caller must store a
    // non-empty state at once, or the key cannot be found.
    marks->entries[at].key = key;
    ++marks->count;
    *fresh = true;
    return at;
}

} // namespace

const r_lod_mark_t *_r_lod_mark_get(const r_lod_marks_t *marks, uint64_t key) {
    if (marks->capacity == 0) {
        return nullptr;
    }
    const uint32_t at = _mark_probe(marks, key);
    return marks->entries[at].state != R_LOD_MARK_EMPTY ? &marks->entries[at] : nullptr;
}

bool _r_lod_mark(r_lod_marks_t *marks, uint64_t key, uint64_t deadline, uint8_t state, uint64_t now_ms) {
    bool fresh;
    const uint32_t at = _mark_slot(marks, key, now_ms, &fresh);
    if (at >= marks->capacity) {
        return false;
    }
    r_lod_mark_t *mark = &marks->entries[at];
    // The fresh test is needed because a new entry has deadline 0, which would not be below a
    // requested deadline of 0. For existing marks a short hold cannot cut a longer one short;
    // _r_lod_mark_set is the way to do that.
    if (fresh || mark->deadline < deadline) {
        mark->deadline = deadline;
        mark->state = state;
    }
    return true;
}

bool _r_lod_mark_set(r_lod_marks_t *marks, uint64_t key, uint64_t deadline, uint8_t state, uint64_t now_ms) {
    bool fresh;
    const uint32_t at = _mark_slot(marks, key, now_ms, &fresh);
    if (at >= marks->capacity) {
        return false;
    }
    marks->entries[at].deadline = deadline;
    marks->entries[at].state = state;
    return true;
}

bool _r_lod_mark_delete(r_lod_marks_t *marks, uint64_t key) {
    if (marks->capacity == 0) {
        return false;
    }
    const uint32_t mask = marks->capacity - 1;
    uint32_t hole = _mark_probe(marks, key);
    if (marks->entries[hole].state == R_LOD_MARK_EMPTY) {
        return false;
    }
    // Backward shift: every later entry of the cluster that may live at the hole moves into it.
    uint32_t at = hole;
    for (;;) {
        at = (at + 1) & mask;
        const r_lod_mark_t *next = &marks->entries[at];
        if (next->state == R_LOD_MARK_EMPTY) {
            break;
        }
        // With the hole at 5 and an entry at 7, home 6 stays, while home 5 or 4 moves back because
        // its probe would stop at the hole. Across the end of a 1024-entry table, with the hole at
        // 1022 and the entry at 1, homes 1023, 0 and 1 stay and home 1020 moves.
        const uint32_t home = _mark_home(next->key, marks->capacity);
        // The entry stays when its home lies cyclically in (hole, at].
        const bool stays = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
        if (!stays) {
            marks->entries[hole] = *next;
            hole = at;
        }
    }
    // After the shifts the hole is the last vacated position, whose content was already copied
    // forward in the probe order; clearing it ends the cluster there.
    memset(&marks->entries[hole], 0, sizeof(r_lod_mark_t));
    --marks->count;
    return true;
}

void _r_lod_marks_clear(r_lod_marks_t *marks) {
    if (marks->entries != nullptr) {
        memset(marks->entries, 0, sizeof(r_lod_mark_t) * marks->capacity);
    }
    marks->count = 0;
}

void _r_lod_marks_free(r_lod_marks_t *marks) {
    mem_free(marks->entries);
    marks->entries = nullptr;
    marks->capacity = 0;
    marks->count = 0;
}

// ---- height-region spiral -------------------------------------------------------------------------------------

uint32_t _r_lod_ring_steps(uint32_t ring) {
    return ring == 0 ? 1 : 8 * ring;
}

void _r_lod_spiral_pos(int32_t cx, int32_t cz, uint32_t ring, uint32_t step, int32_t *x, int32_t *z) {
    // Ring 0 is a single column and also has to leave before the divisions by 2 * ring.
    if (ring == 0) {
        *x = cx;
        *z = cz;
        return;
    }
    const int32_t n = static_cast<int32_t>(ring);
    // Each edge covers 2n steps and stops one short of the next corner, so no corner is visited
    // twice. In ring 2, step 5 gives q = 1 and k = 1, which is column (cx + 2, cz - 1).
    const uint32_t q = step / (2 * ring);
    const int32_t k = static_cast<int32_t>(step % (2 * ring));
    switch (q) {
    case 0:
        *x = cx - n + k;
        *z = cz - n;
        break;
    case 1:
        *x = cx + n;
        *z = cz - n + k;
        break;
    case 2:
        *x = cx + n - k;
        *z = cz + n;
        break;
    default:
        *x = cx - n;
        *z = cz + n - k;
        break;
    }
}

bool _r_lod_rerequest_push(r_lod_spiral_t *spiral, uint64_t key) {
    // Duplicates are accepted; the update discards a key whose column has meanwhile received a
    // mark with a future deadline.
    if (spiral->rerequest_count >= R_LOD_REREQUEST_MAX) {
        return false;
    }
    if (spiral->rerequest_count == spiral->rerequest_capacity) {
        const uint32_t capacity = spiral->rerequest_capacity == 0 ? 256 : spiral->rerequest_capacity * 2;
        void *grown = mem_realloc(spiral->rerequest, sizeof(uint64_t) * capacity);
        if (grown == nullptr) {
            return false;
        }
        spiral->rerequest = static_cast<uint64_t *>(grown);
        spiral->rerequest_capacity = capacity;
    }
    spiral->rerequest[spiral->rerequest_count++] = key;
    return true;
}

uint32_t _r_lod_spiral_update(r_lod_spiral_t *spiral, uint16_t dimension, int32_t cx, int32_t cz, int32_t far_distance,
                              uint64_t now_ms, uint32_t height_jobs, r_lod_height_request_fn request, void *user) {
    if (far_distance < 1 || request == nullptr) {
        return 0;
    }
    const bool new_dimension = spiral->active && spiral->dimension != dimension;
    // A move within the dimension restarts the walk at the centre but keeps the marks, so columns
    // still on hold are passed over. Another dimension reuses the same column keys, so its marks
    // and queue have to go.
    if (!spiral->active || new_dimension || spiral->centre_x != cx || spiral->centre_z != cz) {
        if (new_dimension) {
            _r_lod_marks_clear(&spiral->marks);
            spiral->rerequest_count = 0;
        }
        spiral->active = 1;
        spiral->ring = 0;
        spiral->step = 0;
        spiral->finished_ms = 0;
        spiral->centre_x = cx;
        spiral->centre_z = cz;
        spiral->dimension = dimension;
    }
    // Set before any request is made, since inserting a mark below may prune by these values. The
    // margin of 4 keeps marks just past the last ring: far distance 32 keeps columns up to 36
    // away.
    spiral->marks.keep_x = cx;
    spiral->marks.keep_z = cz;
    spiral->marks.keep_radius = far_distance + 4;

    if (now_ms - spiral->window_ms >= 1000 || now_ms < spiral->window_ms) {
        spiral->window_ms = now_ms;
        spiral->window_count = 0;
    }
    uint32_t made = 0;
    // Evaluated anew before each step, as made and window_count rise with every request.
    // height_jobs is the caller's figure and stays fixed during the call.
    auto may_request = [&]() {
        return made < R_LOD_REQUESTS_PER_UPDATE && spiral->window_count < R_LOD_REQUESTS_PER_SECOND &&
               height_jobs < R_LOD_HEIGHT_JOBS_MAX;
    };
    auto future = [&](uint64_t key) {
        const r_lod_mark_t *mark = _r_lod_mark_get(&spiral->marks, key);
        return mark != nullptr && mark->deadline > now_ms;
    };

    // Columns whose height region is wanted again, nearest to the end of the queue first.
    while (spiral->rerequest_count > 0 && may_request()) {
        const uint64_t key = spiral->rerequest[spiral->rerequest_count - 1];
        // Already requested or resolved, so the key is dropped without using up any of the request
        // limits.
        if (future(key)) {
            --spiral->rerequest_count;
            continue;
        }
        // The key leaves the queue only after the request is accepted. A refusal also skips the
        // walk, and the same key comes first next time.
        if (!request(user, dimension, _r_lod_column_x(key), _r_lod_column_z(key))) {
            return made;
        }
        --spiral->rerequest_count;
        ++made;
        ++spiral->window_count;
        _r_lod_mark(&spiral->marks, key, now_ms + R_LOD_REQUEST_HOLD_MS, R_LOD_MARK_REQUESTED, now_ms);
    }

    const uint32_t rings = static_cast<uint32_t>(far_distance);
    if (spiral->finished_ms != 0) {
        // An elapsed time of 9999 ms still rests; 10000 ms starts again at ring 0, which picks up
        // columns whose holds have run out.
        if (now_ms - spiral->finished_ms <= R_LOD_SPIRAL_REST_MS - 1) {
            return made;
        }
        spiral->finished_ms = 0;
        spiral->ring = 0;
        spiral->step = 0;
    }
    uint32_t examined = 0;
    // Ring and step persist between calls, so a limit only pauses the walk. Columns on hold count
    // as examined too: far distance 32 has 65 x 65 = 4225 columns and needs at least five updates.
    while (spiral->ring <= rings && examined < R_LOD_SPIRAL_EXAMINED_MAX && may_request()) {
        int32_t x, z;
        _r_lod_spiral_pos(cx, cz, spiral->ring, spiral->step, &x, &z);
        ++examined;
        const uint64_t key = _r_lod_column_key(x, z);
        if (!future(key)) {
            if (!request(user, dimension, x, z)) {
                return made; // the same step is tried again next time
            }
            ++made;
            ++spiral->window_count;
            _r_lod_mark(&spiral->marks, key, now_ms + R_LOD_REQUEST_HOLD_MS, R_LOD_MARK_REQUESTED, now_ms);
        }
        if (++spiral->step >= _r_lod_ring_steps(spiral->ring)) {
            spiral->step = 0;
            ++spiral->ring;
        }
    }
    if (spiral->ring > rings) {
        // Time 0 is stored as 1 because 0 means that the walk is still going.
        spiral->finished_ms = now_ms == 0 ? 1 : now_ms;
    }
    return made;
}

void _r_lod_spiral_free(r_lod_spiral_t *spiral) {
    _r_lod_marks_free(&spiral->marks);
    mem_free(spiral->rerequest);
    // Clears the active flag as well, so the next update starts a new walk from ring 0.
    memset(spiral, 0, sizeof *spiral);
}
