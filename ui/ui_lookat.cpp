// Look-at tooltip: capture of the tracker's events and the `lookat` model built from them every frame.
#include "ui/ui_lookat.h"

#include "console/locale.h"
#include "content/blocks.h"
#include "content/items.h"
#include "content/names.h"
#include "content/shapes.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/reclaim.h"
#include "net/client.h"
#include "render/lookat.h"
#include "ui/ui_lua.h"
#include "world/chunk_store.h"
#include "world/dimension.h"

#include "rapidjson/writer.h"

#include <cstring>

namespace {

using _writer_t = rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;

constexpr int32_t _SCREEN_MAIN = 3;
constexpr uint32_t _KIND_NONE = 0;
constexpr uint32_t _KIND_BLOCK = 1;
constexpr uint32_t _KIND_PLAYER = 2;
constexpr uint32_t _KIND_ITEM = 3;
constexpr size_t _NAME_SIZE = 128;
constexpr size_t _ID_SIZE = 96;
constexpr size_t _COMP_NAME_SIZE = 96;
constexpr size_t _MULTIBLOCK_SIZE = 192;
constexpr size_t _SHAPE_SIZE = 64;
// Candidates of a cell: its main block and at most 15 strata.
constexpr uint32_t _CANDIDATES_MAX = 1 + CELL_STRATA_MAX;

// Entry i belongs to _HANDLERS[i] and to g_tip.listeners[i]; the three must keep the same order.
const char *const _EVENT_NAMES[4] = {"lookat:block", "lookat:player", "lookat:item", "lookat:none"};
// Indexed by the face number of a block event, which _block_json checks to be below 6 first.
const char *const _FACE_KEYS[6] = {
    "base:tooltip.face.down",  "base:tooltip.face.up",   "base:tooltip.face.north",
    "base:tooltip.face.south", "base:tooltip.face.west", "base:tooltip.face.east",
};

struct _comp_entry_t {
    uint16_t block;
    uint8_t phase;
    char name[_COMP_NAME_SIZE];
    int32_t percent;
};

// The one tooltip state, shared by all windows. Listeners write only the capture part, under the
// mutex; the tick copies that part out and then works on the display part without the lock.
// Display fields must therefore never be touched from a listener.
struct _tip_t {
    thread_mutex_t mutex;
    uint8_t running; // the mutex exists and the listeners are in place
    uint64_t listeners[4];
    // Capture (under the mutex).
    uint32_t kind;
    // Only the record that kind names is current; the other two keep whatever their last event
    // left.
    lookat_block_event_t block;
    lookat_player_event_t player;
    lookat_item_event_t item;
    // Grows with each accepted event. The tick compares it with seen to learn whether name and id
    // must be looked up again.
    uint64_t changes;
    // Display (main thread only).
    uint64_t seen;
    char name[_NAME_SIZE];
    char id[_ID_SIZE];
    // Set when the cell holds exactly one part, else 0. The prev pair below remembers the values
    // the name was last built for.
    uint16_t single_block;
    uint8_t single_phase;
    uint16_t prev_single_block;
    uint8_t prev_single_phase;
    uint16_t name_block;
    // Stays 0 when there is no list to show, which the model reports as uniform.
    int32_t comp_count;
    uint8_t vacuum;
    _comp_entry_t comps[UI_LOOKAT_COMPS_MAX];
};

_tip_t g_tip;
// Every slot starts null, so the defaults below apply until a table is installed.
ui_lookat_host_t g_host;

// ---- capture (event thread) ----

template <typename T> void _capture(const event_t *event, T _tip_t::*slot, uint32_t kind) {
    // A payload of another size is dropped whole, because the memcpy below relies on it being
    // exactly one T.
    if (!event || !event->data || event->size != sizeof(T)) {
        return;
    }
    thread_mutex_lock(&g_tip.mutex);
    // The member pointer selects which of the three records is overwritten; record, kind and
    // counter change under one lock, so the tick never sees them mixed.
    memcpy(&(g_tip.*slot), event->data, sizeof(T));
    g_tip.kind = kind;
    ++g_tip.changes;
    thread_mutex_unlock(&g_tip.mutex);
}

void _tip_block_handle(const event_t *event, void *user) {
    (void)user;
    _capture(event, &_tip_t::block, _KIND_BLOCK);
}

void _tip_player_handle(const event_t *event, void *user) {
    (void)user;
    _capture(event, &_tip_t::player, _KIND_PLAYER);
}

void _tip_item_handle(const event_t *event, void *user) {
    (void)user;
    _capture(event, &_tip_t::item, _KIND_ITEM);
}

void _tip_none_handle(const event_t *event, void *user) {
    (void)event;
    (void)user;
    thread_mutex_lock(&g_tip.mutex);
    // Repeated "none" events count as no change; only the step from a target to none does.
    if (g_tip.kind != _KIND_NONE) {
        g_tip.kind = _KIND_NONE;
        ++g_tip.changes;
    }
    thread_mutex_unlock(&g_tip.mutex);
}

const event_listener_fn _HANDLERS[4] = {_tip_block_handle, _tip_player_handle, _tip_item_handle, _tip_none_handle};

// ---- host slots with their defaults ----

chunk_store_t *_store_get(void) {
    return g_host.store_get ? g_host.store_get() : client_network_chunk_store_get(client_network_get());
}

bool _physics_get(packet_block_physics_response_t *out) {
    return g_host.physics_get ? g_host.physics_get(out) : client_network_block_physics_get(client_network_get(), out);
}

bool _multiblock_get(int32_t x, int32_t y, int32_t z, client_network_multiblock_t *out) {
    if (g_host.multiblock_get) {
        return g_host.multiblock_get(x, y, z, out);
    }
    return client_network_multiblock_get(client_network_get(), x, y, z, out);
}

// ---- text helpers ----

// A translation counts as missing when the lookup yields nothing or the key itself.
bool _translated(const char *key, const char *text) {
    return text && strcmp(text, key) != 0;
}

// The id with every "/" replaced by ".", cut to capacity - 1 bytes.
void _dotted(const char *id, char *out, size_t capacity) {
    string_copy(out, id, capacity);
    for (char *c = out; *c; ++c) {
        if (*c == '/') {
            *c = '.';
        }
    }
}

// The part of the id after its first "/"; the whole id when it has none.
const char *_after_slash(const char *id) {
    const char *slash = strchr(id, '/');
    return slash ? slash + 1 : id;
}

// The display name of a shape index.
void _shape_name(uint32_t shape, char *buffer, size_t capacity) {
    // Shape 0 is handled apart from the definitions: it has its own locale key and a fixed English
    // fallback.
    if (shape == 0) {
        const char *text = locale_get("base:shapes.none");
        string_copy(buffer, _translated("base:shapes.none", text) ? text : "Shapeless", capacity);
        return;
    }
    const shape_def_t *def = shapes_def_by_id(shape);
    if (!def || !def->id) {
        string_copy(buffer, "?", capacity);
        return;
    }
    char key[_ID_SIZE];
    // Content ids double as locale keys once dotted: "a/b" is looked up as "a.b", and if that has
    // no translation "b" is shown.
    _dotted(def->id, key, sizeof(key));
    const char *text = locale_get(key);
    string_copy(buffer, _translated(key, text) ? text : _after_slash(def->id), capacity);
}

// The text for the cell's formed multiblock into buffer (_MULTIBLOCK_SIZE bytes); "" when there is none.
void _multiblock_text(const lookat_block_event_t &b, char *buffer) {
    // Clearing first lets the early return below leave an empty string.
    memset(buffer, 0, _MULTIBLOCK_SIZE);
    client_network_multiblock_t mb;
    memset(&mb, 0, sizeof(mb));
    if (!_multiblock_get(b.x, b.y, b.z, &mb) || !mb.pattern_id) {
        return;
    }
    char key[160];
    _dotted(mb.pattern_id, key, sizeof(key));
    const char *text = locale_get(key);
    const char *name = _translated(key, text) ? text : _after_slash(mb.pattern_id);
    // The cell is the master when its own coordinates are the ones the multiblock names as master;
    // this picks between the two sentence formats.
    const bool master = mb.master_x == b.x && mb.master_y == b.y && mb.master_z == b.z;
    const char *format = locale_get(master ? "base:ui.multiblock_master_of" : "base:ui.multiblock_part_of");
    names_format(format ? format : "", name, buffer, _MULTIBLOCK_SIZE);
}

// The mass of a cell as players read it.
void _mass_text(double mass, char *buffer, size_t capacity) {
    // Written as a negated comparison so that NaN also ends up as "0 kg". Further down, 0.25 gives
    // "250 g", 12 gives "12.0 kg" and 1500 gives "1.50 t".
    if (!(mass > 0.0)) {
        string_copy(buffer, "0 kg", capacity);
    } else if (mass < 1.0) {
        core_snprintf(buffer, capacity, "%.0f g", mass * 1000.0);
    } else if (mass < 1000.0) {
        core_snprintf(buffer, capacity, "%.1f kg", mass);
    } else {
        core_snprintf(buffer, capacity, "%.2f t", mass / 1000.0);
    }
}

// ---- composition (main thread) ----

struct _part_t {
    uint16_t block;
    uint8_t phase;
    // 1 for an entry of the gas record whose phase is not gas; it is listed but takes no space.
    uint8_t mist;
    // Share of the cell in units of 1/255, so a full cell is 255.
    uint64_t amount;
};

// Works out what fills the targeted cell, from the chunk store and not from the event, so edits to
// the cell show without a new event. The results are reset first: every early return means
// "nothing to list", and the name then comes from the targeted block. One part sets single_block;
// two or more fill comps, sorted and with percentages.
void _tip_build_composition(const lookat_block_event_t &b) {
    g_tip.single_block = 0;
    g_tip.single_phase = 0;
    g_tip.comp_count = 0;
    g_tip.vacuum = 0;
    chunk_store_t *store = _store_get();
    if (!store) {
        return;
    }

    // The network worker writes cells under the edit lock; read the three records under it as well.
    chunk_strata_t strata;
    cell_gas_t gas;
    memset(&strata, 0, sizeof(strata));
    memset(&gas, 0, sizeof(gas));
    // Held for the three reads only, so word, strata and gas belong to the same moment and the
    // worker is not blocked by the sums below.
    chunk_store_edit_lock(store);
    const cell_word_t word = chunk_store_block_get(store, b.x, b.y, b.z);
    const bool has_strata =
        cell_word_block(word) != 0 && chunk_store_strata_get(store, b.x, b.y, b.z, &strata) && strata.count > 0;
    const bool has_gas = cell_word_block(word) != 0 && chunk_store_gas_get(store, b.x, b.y, b.z, &gas);
    chunk_store_edit_unlock(store);
    if (cell_word_block(word) == 0) {
        return;
    }

    // The main block with its fill, then each stratum with the height it adds.
    _part_t candidates[_CANDIDATES_MAX];
    uint32_t candidate_count = 0;
    const uint8_t fill = cell_word_fill(word);
    candidates[candidate_count++] = {cell_word_block(word), cell_word_phase(word), 0, fill};
    if (has_strata) {
        const uint32_t n = strata.count < CELL_STRATA_MAX ? strata.count : CELL_STRATA_MAX;
        int32_t previous = fill;
        for (uint32_t i = 0; i < n; ++i) {
            // Tops are heights from the cell's floor, so each amount is the difference to the one
            // before. A fill of 100 with tops 160 and 255 gives 100, 60 and 95. A top below the
            // previous one counts as 0.
            const int32_t amount = static_cast<int32_t>(strata.strata[i].top) - previous;
            previous = strata.strata[i].top;
            candidates[candidate_count++] = {strata.strata[i].block, strata.strata[i].phase, 0,
                                             static_cast<uint64_t>(amount > 0 ? amount : 0)};
        }
        // A last stratum with top 0 ends the build with nothing listed.
        if (strata.strata[n - 1].top == 0) {
            return;
        }
    }

    // The medium (empty space of the dimension) is kept apart; everything else is merged by block and phase.
    const uint16_t dimension = b.dimension;
    uint16_t medium_block = 0;
    uint8_t medium_phase = CELL_PHASE_GAS;
    _part_t parts[UI_LOOKAT_COMPS_MAX];
    uint32_t count = 0;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < candidate_count; ++i) {
        const _part_t &c = candidates[i];
        // The medium's own amount is not added to sum, so it counts as free space and comes back
        // at the end as the remainder.
        if (dimension_is_empty(dimension, c.block, c.phase)) {
            medium_block = c.block;
            medium_phase = c.phase;
            continue;
        }
        // Added before the part is stored, so a part that no longer fits in the list still counts
        // in the total and the percentages stay right.
        sum += c.amount;
        uint32_t j = 0;
        while (j < count && !(parts[j].block == c.block && parts[j].phase == c.phase)) {
            ++j;
        }
        if (j < count) {
            parts[j].amount += c.amount;
        } else if (count < UI_LOOKAT_COMPS_MAX) {
            parts[count++] = {c.block, c.phase, 0, c.amount};
        }
    }
    // Guards the unsigned subtraction: a sum of 155 leaves 100, and 255 or more leaves 0.
    const uint64_t free = sum <= 254 ? 255 - sum : 0;

    // Gases share the free space in proportion to their amounts; mists take none of it.
    uint64_t w = 0;
    if (has_gas) {
        g_tip.vacuum = (gas.flags & CELL_GAS_FLAG_VACUUM) ? 1 : 0;
        const uint32_t gas_count = gas.count < CELL_GAS_ENTRY_MAX ? gas.count : CELL_GAS_ENTRY_MAX;
        // Total of the gas-phase entries alone, needed before any of them can be scaled.
        uint64_t g = 0;
        for (uint32_t i = 0; i < gas_count; ++i) {
            if (gas.entries[i].phase == CELL_PHASE_GAS) {
                g += gas.entries[i].amount;
            }
        }
        if (count < UI_LOOKAT_COMPS_MAX) {
            // Taking the larger value keeps thin gas at its own amount and squeezes dense gas into
            // the space there is. With 100 free, gases of 30 and 20 stay as they are and leave 50
            // for the medium; gases of 150 and 50 become 75 and 25.
            const uint64_t denominator = g > free ? g : free;
            for (uint32_t i = 0; i < gas_count && count < UI_LOOKAT_COMPS_MAX; ++i) {
                const cell_gas_entry_t &e = gas.entries[i];
                uint64_t amount = 0;
                if (e.phase == CELL_PHASE_GAS && denominator > 0) {
                    // Adding half the denominator rounds to the nearest unit. Both operands can be
                    // 0, in which case the test above skips the division.
                    amount = (e.amount * free + denominator / 2) / denominator;
                }
                parts[count++] = {e.block, e.phase, static_cast<uint8_t>(e.phase != CELL_PHASE_GAS), amount};
                w += amount;
            }
        }
    }

    // The medium fills what is left, unless the cell is a vacuum.
    uint64_t total = sum + w;
    if (!g_tip.vacuum) {
        // No candidate was the medium, so the dimension's own empty block is used; if that is 0
        // too, nothing is added.
        if (medium_block == 0) {
            medium_block = dimension_empty_get(dimension);
            medium_phase = CELL_PHASE_GAS;
        }
        // Rounding can push w past free: with 1 free, two gases of 1 each round to 1, making w 2.
        // The test keeps the unsigned subtraction below from wrapping.
        if (medium_block != 0 && w < free && count < UI_LOOKAT_COMPS_MAX) {
            parts[count++] = {medium_block, medium_phase, 0, free - w};
            total = sum + free;
        }
    }

    // A single part needs no percentage list; _tip_rebuild takes its name from here.
    if (count == 1) {
        g_tip.single_block = parts[0].block;
        g_tip.single_phase = parts[0].phase;
        return;
    }
    // Also keeps the percentage below from dividing by zero.
    if (count < 2 || total == 0) {
        return;
    }
    // Largest first; of equal amounts the earlier keeps its place.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t best = i;
        for (uint32_t j = i + 1; j < count; ++j) {
            if (parts[j].amount > parts[best].amount) {
                best = j;
            }
        }
        if (best != i) {
            const _part_t swap = parts[i];
            parts[i] = parts[best];
            parts[best] = swap;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        _comp_entry_t &e = g_tip.comps[i];
        e.block = parts[i].block;
        e.phase = parts[i].phase;
        const block_def_t *def = blocks_def_by_id(e.block);
        if (parts[i].mist) {
            names_block_mist(def, e.name, sizeof(e.name));
        } else {
            names_block_phased(def, e.phase, e.name, sizeof(e.name));
        }
        // Each share is rounded on its own, so they need not add up to 100: three parts of 85 out
        // of 255 give 33 each, 99 together.
        e.percent = static_cast<int32_t>((parts[i].amount * 100 + total / 2) / total);
    }
    g_tip.comp_count = static_cast<int32_t>(count);
}

// The name and id of a block target: of its single part when it has one, else of the targeted block.
void _tip_rebuild(const lookat_block_event_t &b) {
    g_tip.name[0] = '\0';
    g_tip.id[0] = '\0';
    uint16_t block = b.block;
    uint8_t phase = cell_word_phase(b.cell);
    // The stored cell wins over the event when it has one clear part, so the name follows what is
    // there now.
    if (g_tip.single_block != 0) {
        block = g_tip.single_block;
        phase = g_tip.single_phase;
    }
    g_tip.name_block = block;
    const block_def_t *def = blocks_def_by_id(block);
    // An unknown block keeps an empty id, shows "?" and drops the composition list.
    if (def && def->id) {
        string_copy(g_tip.id, def->id, sizeof(g_tip.id));
        names_block_phased(def, phase, g_tip.name, sizeof(g_tip.name));
    } else {
        string_copy(g_tip.name, "?", sizeof(g_tip.name));
        g_tip.comp_count = 0;
    }
}

// ---- JSON ----

void _string(_writer_t &w, const char *text) {
    const char *s = text ? text : "";
    w.String(s, static_cast<rapidjson::SizeType>(strlen(s)));
}

void _member(_writer_t &w, const char *name, const char *text) {
    w.Key(name);
    _string(w, text);
}

// A translated text under the name; a lookup that yields nothing leaves the key out.
void _locale_member(_writer_t &w, const char *name, const char *key) {
    const char *text = locale_get(key);
    if (text) {
        _member(w, name, text);
    }
}

void _distance_member(_writer_t &w, float distance) {
    char text[32];
    core_snprintf(text, sizeof(text), "%.1fm", static_cast<double>(distance));
    _member(w, "distance", text);
}

// The physics answer when it is about the cell shown.
bool _physics_for(int32_t x, int32_t y, int32_t z, packet_block_physics_response_t *out) {
    // Zeroed first, so the caller may pass the record on even when the answer is false.
    memset(out, 0, sizeof(*out));
    // The session keeps one answer, which may still be about a cell looked at earlier; comparing
    // coordinates stops its values from appearing under the new target.
    return _physics_get(out) && out->has_block && out->x == x && out->y == y && out->z == z;
}

void _temperature_member(_writer_t &w, bool usable, const packet_block_physics_response_t &ph) {
    char text[48] = "- C";
    if (usable) {
        // Kelvin to Celsius: 293.15 reads as "20.0 C".
        core_snprintf(text, sizeof(text), "%.1f C", static_cast<double>(ph.temperature) - 273.15);
    }
    _member(w, "temperature", text);
}

const char *_item_of_block(const char *block_id) {
    // A block has an icon only if an item with the same id exists; otherwise the empty string
    // tells the window there is none.
    return block_id && block_id[0] && items_def_get(block_id) ? block_id : "";
}

void _block_json(_writer_t &w, const lookat_block_event_t &b) {
    // Primary part: the first listed part that is a defined block and not the medium.
    const char *name = g_tip.name;
    const char *id = g_tip.id;
    // The list is sorted largest first, so the first match is also the largest. A cell with 60%
    // medium and 40% of another block is titled with that other block. With an empty list the
    // cached name and id stand.
    for (int32_t i = 0; i < g_tip.comp_count; ++i) {
        const _comp_entry_t &e = g_tip.comps[i];
        const block_def_t *def = blocks_def_by_id(e.block);
        if (def && !dimension_is_empty(b.dimension, e.block, e.phase)) {
            name = e.name;
            id = def->id ? def->id : g_tip.id;
            break;
        }
    }
    _member(w, "name", name);
    _member(w, "id", id);
    w.Key("uniform");
    w.Bool(g_tip.comp_count == 0);
    if (g_tip.vacuum) {
        _locale_member(w, "vacuum", "base:ui.lookat_vacuum");
    } else {
        // Written as an empty string and not left out, because the push merges into the model and
        // a missing key would keep its old value. The other optional texts below follow the same
        // rule.
        _member(w, "vacuum", "");
    }
    _member(w, "icon_item", _item_of_block(id));
    w.Key("comps");
    // Written even when empty, which clears the list of the previous target.
    w.StartArray();
    for (int32_t i = 0; i < g_tip.comp_count; ++i) {
        const _comp_entry_t &e = g_tip.comps[i];
        const block_def_t *def = blocks_def_by_id(e.block);
        char percent[16];
        core_snprintf(percent, sizeof(percent), "%d%%", e.percent);
        w.StartObject();
        _member(w, "item", _item_of_block(def ? def->id : nullptr));
        _member(w, "percent", percent);
        _member(w, "name", e.name);
        w.EndObject();
    }
    w.EndArray();
    char multiblock[_MULTIBLOCK_SIZE];
    _multiblock_text(b, multiblock);
    _member(w, "multiblock", multiblock);
    w.Key("x");
    w.Int(b.x);
    w.Key("y");
    w.Int(b.y);
    w.Key("z");
    w.Int(b.z);
    _distance_member(w, b.distance);

    // A face number outside the table gives "-" instead of reading past its end.
    const char *face_name = b.face < 6 ? locale_get(_FACE_KEYS[b.face]) : "-";
    const uint8_t axis = cell_word_axis(b.cell);
    char face[192];
    // Any axis other than X or Z is shown as Y.
    core_snprintf(face, sizeof(face), "%s (%s)", face_name ? face_name : "-",
                  axis == CELL_AXIS_X ? "X" : (axis == CELL_AXIS_Z ? "Z" : "Y"));
    _member(w, "face", face);

    const uint8_t shape = cell_word_shape(b.cell);
    w.Key("shape_id");
    w.Int(shape);
    char spin[16] = "";
    // Spin is shown only for cells without a shape, counted in quarter turns: 3 gives "270°". The
    // two escaped bytes are the degree sign in UTF-8.
    if (shape == 0 && cell_word_spin(b.cell) != 0) {
        core_snprintf(spin, sizeof(spin), "%d\xC2\xB0", cell_word_spin(b.cell) * 90);
    }
    _member(w, "spin", spin);
    char shape_name[_SHAPE_SIZE];
    _shape_name(shape, shape_name, sizeof(shape_name));
    _member(w, "shape", shape_name);

    packet_block_physics_response_t ph;
    // When the answer is not about this cell, the placeholders below stay and both flags are
    // written as false.
    const bool usable = _physics_for(b.x, b.y, b.z, &ph);
    _temperature_member(w, usable, ph);
    char pressure[48] = "- kPa";
    char mass[32] = "-";
    char burning[_NAME_SIZE] = "";
    char wet[_NAME_SIZE] = "";
    if (usable) {
        // Pascal to kilopascal: 101325 reads as "101.3 kPa".
        core_snprintf(pressure, sizeof(pressure), "%.1f kPa", static_cast<double>(ph.pressure) / 1000.0);
        _mass_text(static_cast<double>(ph.mass), mass, sizeof(mass));
        if (ph.burning_block) {
            names_block(blocks_def_by_id(ph.burning_block), burning, sizeof(burning));
        }
        if (ph.wet_block) {
            names_block(blocks_def_by_id(ph.wet_block), wet, sizeof(wet));
        }
    }
    _member(w, "pressure", pressure);
    _member(w, "mass", mass);
    w.Key("burning");
    w.Bool(usable && ph.burning_block != 0);
    _member(w, "burning_name", burning);
    w.Key("wet");
    w.Bool(usable && ph.wet_block != 0);
    _member(w, "wet_name", wet);
}

void _player_json(_writer_t &w, const lookat_player_event_t &p) {
    char name[sizeof(p.name)];
    // The event's name is a fixed array that need not end in a NUL, so it is copied and terminated
    // before use as a string.
    memcpy(name, p.name, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    if (name[0]) {
        _member(w, "name", name);
    } else {
        _locale_member(w, "name", "base:tooltip.player");
    }
    _locale_member(w, "tag", "base:tooltip.player");
    _distance_member(w, p.distance);
}

void _item_json(_writer_t &w, const lookat_item_event_t &it) {
    _member(w, "name", g_tip.name);
    _member(w, "id", g_tip.id);
    _locale_member(w, "tag", "base:tooltip.item");
    _member(w, "icon_item", g_tip.id);
    w.Key("count");
    w.Uint(it.count);
    w.Key("x");
    w.Int(it.x);
    w.Key("y");
    w.Int(it.y);
    w.Key("z");
    w.Int(it.z);
    _distance_member(w, it.distance);
    packet_block_physics_response_t ph;
    // ph is passed by reference, so the call in the argument list has filled it before the
    // function body reads it.
    _temperature_member(w, _physics_for(it.x, it.y, it.z, &ph), ph);
}

void _push(uint64_t window, const char *json) {
    if (g_host.model_set_json) {
        g_host.model_set_json(window, json);
    } else {
        ui_lua_model_set_json(window, json);
    }
}

} // namespace

void ui_lookat_host_set(const ui_lookat_host_t *host) {
    if (host) {
        g_host = *host;
    } else {
        memset(&g_host, 0, sizeof(g_host));
    }
}

// Returns the live table, so a caller can copy it, add its slots and install the result again.
const ui_lookat_host_t *ui_lookat_host_get(void) {
    return &g_host;
}

// Sets up the capture; a second call while running changes nothing. The mutex comes before the
// listeners, since a handler may run as soon as it is registered. On failure everything is undone
// and false is returned, and ticks then just report no target.
bool _ui_tooltip_init(void) {
    if (g_tip.running) {
        return true;
    }
    memset(&g_tip, 0, sizeof(g_tip));
    if (!thread_mutex_init(&g_tip.mutex)) {
        memset(&g_tip, 0, sizeof(g_tip));
        return false;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        const uint32_t type = events_type_register(_EVENT_NAMES[i]);
        g_tip.listeners[i] = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, _HANDLERS[i], nullptr);
        if (g_tip.listeners[i] == 0) {
            // Undo in the same order as the shutdown: remove the listeners, flush so that no
            // handler is still running, and only then destroy the mutex they lock.
            for (uint32_t j = 0; j < i; ++j) {
                events_unlisten(g_tip.listeners[j]);
            }
            events_flush();
            thread_mutex_destroy(&g_tip.mutex);
            memset(&g_tip, 0, sizeof(g_tip));
            return false;
        }
    }
    // Set last, because the tick takes the mutex only when it sees this flag.
    g_tip.running = 1;
    return true;
}

void _ui_tooltip_shutdown(void) {
    if (!g_tip.running) {
        return;
    }
    for (uint64_t id : g_tip.listeners) {
        if (id) {
            events_unlisten(id);
        }
    }
    // A listener that was already running when it was removed may still hold the mutex.
    events_flush();
    thread_mutex_destroy(&g_tip.mutex);
    // Also clears target and counters, so a later init starts with no target.
    memset(&g_tip, 0, sizeof(g_tip));
}

// The record only marks that a window has a source; target and cached texts live in g_tip.
ui_lookat_source_t *ui_lookat_source_create(uint64_t window) {
    (void)window;
    return static_cast<ui_lookat_source_t *>(mem_calloc_q(1, sizeof(ui_lookat_source_t)));
}

void ui_lookat_source_destroy(ui_lookat_source_t *source) {
    mem_free_q(source);
}

// Builds the model for one window and pushes it. The captured target is copied first, then
// refreshed from the tracker's live record, and the name and id are looked up again only when
// something changed. Other windows ticking in the same frame reuse those cached texts.
void ui_lookat_source_tick(ui_lookat_source_t *source, uint64_t window) {
    if (!source) {
        return;
    }
    uint32_t kind = _KIND_NONE;
    lookat_block_event_t block{};
    lookat_player_event_t player{};
    lookat_item_event_t item{};
    uint64_t changes = 0;
    // Without a running capture the mutex does not exist; kind then stays none and the window is
    // hidden.
    if (g_tip.running) {
        thread_mutex_lock(&g_tip.mutex);
        kind = g_tip.kind;
        block = g_tip.block;
        player = g_tip.player;
        item = g_tip.item;
        // Read together with the records, so marking it as seen later cannot hide an event that
        // arrives during the build.
        changes = g_tip.changes;
        thread_mutex_unlock(&g_tip.mutex);
    }

    json_string_buffer_t buffer(&json_allocator);
    _writer_t w(buffer, &json_allocator);
    w.StartObject();
    w.Key("visible");
    if (kind == _KIND_NONE) {
        // Only visible and kind are pushed here; the window's other keys keep their last values.
        w.Bool(false);
        _member(w, "kind", "none");
        w.EndObject();
        _push(window, buffer.GetString());
        return;
    }
    // Without a screen_kind slot the answer is -1, so the tooltip stays hidden.
    const bool in_world = (g_host.screen_kind ? g_host.screen_kind() : -1) == _SCREEN_MAIN;
    // Hiding affects only this flag; the rest of the model is still built and pushed.
    w.Bool(in_world && !(g_host.menu_mode && g_host.menu_mode()));

    // Definitions looked up here stay valid for the whole build.
    reclaim_read_scope_t read;
    if (kind == _KIND_BLOCK) {
        // The tracker's live record, when it still holds this cell, has the current distance.
        lookat_block_event_t live;
        if (lookat_current_get(&live) && live.x == block.x && live.y == block.y && live.z == block.z) {
            block.distance = live.distance;
        }
        _tip_build_composition(block);
        // The cell can change under an unmoved crosshair, for example when its single part becomes
        // another block. No event need come for that, so the single part is compared as well as
        // the counter.
        if (changes != g_tip.seen || g_tip.single_block != g_tip.prev_single_block ||
            g_tip.single_phase != g_tip.prev_single_phase) {
            _tip_rebuild(block);
            g_tip.seen = changes;
            g_tip.prev_single_block = g_tip.single_block;
            g_tip.prev_single_phase = g_tip.single_phase;
        }
        _member(w, "kind", "block");
        _block_json(w, block);
    } else if (kind == _KIND_PLAYER) {
        lookat_player_event_t live{};
        // Matched by uuid, so the distance of another player is not shown under this name.
        if (lookat_current_player_get(&live) && memcmp(live.uuid, player.uuid, sizeof(live.uuid)) == 0) {
            player.distance = live.distance;
        }
        _member(w, "kind", "player");
        _player_json(w, player);
    } else {
        lookat_item_event_t live{};
        // Beside the distance the count is refreshed, since it can change while the same item
        // stays the target.
        if (lookat_current_item_get(&live) && live.id == item.id) {
            item.count = live.count;
            item.distance = live.distance;
        }
        // The definition is looked up once per event; between events the cached texts serve.
        if (changes != g_tip.seen) {
            g_tip.name[0] = '\0';
            g_tip.id[0] = '\0';
            g_tip.comp_count = 0;
            const item_def_t *def = items_def_by_id(item.item);
            if (def && def->id) {
                string_copy(g_tip.id, def->id, sizeof(g_tip.id));
                names_item(def, def->id, g_tip.name, sizeof(g_tip.name));
            } else {
                string_copy(g_tip.name, "?", sizeof(g_tip.name));
            }
            g_tip.seen = changes;
        }
        _member(w, "kind", "item");
        _item_json(w, item);
    }
    w.EndObject();
    // True only when the root object was closed properly, so a half-written model is never pushed.
    if (w.IsComplete()) {
        _push(window, buffer.GetString());
    }
}
