// Shape picker: the `shapes` model, the menu's opening and closing and the pick on release.
#include "ui/ui_shapes.h"

#include "client/input.h"
#include "console/locale.h"
#include "content/registry.h"
#include "content/shapes.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"
#include "ui/ui_lua.h"

#include "rapidjson/writer.h"

#include <cmath>
#include <cstring>

namespace {

using _writer_t = rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;

constexpr int32_t _SCREEN_MAIN = 3;
constexpr size_t _KEY_SIZE = 96;

// Static storage starts zeroed, so until a table is installed every slot is null and each caller
// below takes its fallback.
ui_shapes_host_t g_host;

void _push(uint64_t window, const char *json) {
    if (g_host.model_set_json) {
        g_host.model_set_json(window, json);
    } else {
        ui_lua_model_set_json(window, json);
    }
}

bool _held(void) {
    if (g_host.held) {
        return g_host.held();
    }
    return input_action_active(INPUT_ACTION_SHAPE_SELECT);
}

// A null text is written as "", because strlen must not be given a null pointer.
void _string(_writer_t &w, const char *text) {
    const char *s = text ? text : "";
    w.String(s, static_cast<rapidjson::SizeType>(strlen(s)));
}

// A label under the key's translation; a lookup that yields nothing leaves it out.
void _label(_writer_t &w, const char *key) {
    const char *text = locale_get(key);
    if (text) {
        w.Key("label");
        _string(w, text);
    }
}

// Writes the entries and merges them into the model.
void _entries_push(uint64_t window, registry_t *registry, uint32_t slot_count, uint8_t current) {
    json_string_buffer_t buffer(&json_allocator);
    _writer_t w(buffer, &json_allocator);
    w.StartObject();
    w.Key("entries");
    w.StartArray();
    // The full cube is written by hand because the loop starts at index 1; the list therefore has
    // this entry even with no registry.
    w.StartObject();
    w.Key("shape");
    w.Int(0);
    _label(w, "base:shapes.none");
    w.Key("current");
    w.Bool(current == 0);
    w.EndObject();
    uint32_t shapes = 0;
    reclaim_read_scope_t read;
    // The count limits entries written, not slots visited, so empty slots use up no room: 31
    // shapes plus the cube make 32. A null registry comes with slot_count 0 from the tick, so the
    // loop never reads it.
    for (uint32_t index = 1; index < slot_count && shapes < UI_SHAPES_ENTRIES_MAX - 1; ++index) {
        const registry_entry_t *entry = registry_entry_by_index(registry, index);
        if (!entry || !entry->id) {
            continue;
        }
        char key[_KEY_SIZE];
        string_copy(key, entry->id, sizeof(key));
        // Only the lookup key is changed, "a/b/c" becoming "a.b.c"; the entry's id member keeps
        // its slashes.
        for (char *c = key; *c; ++c) {
            if (*c == '/') {
                *c = '.';
            }
        }
        w.StartObject();
        w.Key("shape");
        w.Int(static_cast<int>(index));
        w.Key("id");
        _string(w, entry->id);
        _label(w, key);
        w.Key("current");
        w.Bool(current == index);
        w.EndObject();
        ++shapes;
    }
    w.EndArray();
    w.EndObject();
    // The writer is complete only once the root object is closed, so a partly written document
    // never reaches the model. The text belongs to the buffer and must be used before this
    // function returns.
    if (w.IsComplete()) {
        _push(window, buffer.GetString());
    }
}

} // namespace

const ui_shapes_host_t *ui_shapes_host_get(void) {
    // This points at the live table, so a later ui_shapes_host_set shows through it. To add slots,
    // copy the table, fill in the copy and install that.
    return &g_host;
}

void ui_shapes_host_set(const ui_shapes_host_t *host) {
    if (host) {
        // The whole table is replaced, so a slot left null here also clears the one set before.
        g_host = *host;
    } else {
        memset(&g_host, 0, sizeof(g_host));
    }
}

ui_shapes_source_t *ui_shapes_source_create(uint64_t window) {
    // Zeroed memory means closed and not yet built, which makes the first tick write the entries.
    ui_shapes_source_t *source = static_cast<ui_shapes_source_t *>(mem_calloc_q(1, sizeof(ui_shapes_source_t)));
    if (source) {
        _push(window, R"({"open":false,"hover":0,"entries":[]})");
    }
    return source;
}

void ui_shapes_source_destroy(ui_shapes_source_t *source) {
    mem_free_q(source);
}

// Opening and closing are found by comparing this frame's held state with source->open from the
// previous tick.
void ui_shapes_source_tick(ui_shapes_source_t *source, uint64_t window) {
    if (!source) {
        return;
    }
    // Without a screen_kind slot the value is -1, which never matches, so the menu cannot open.
    const bool in_world = (g_host.screen_kind ? g_host.screen_kind() : -1) == _SCREEN_MAIN;
    const bool menu_mode = g_host.menu_mode && g_host.menu_mode();
    const bool held = in_world && !menu_mode && _held();

    registry_t *registry = shapes_registry_get();
    const uint32_t slot_count = registry ? registry_slot_count(registry) : 0;
    const uint8_t shape = g_host.build_shape ? g_host.build_shape() : 0;
    const uint64_t generation = g_host.asset_generation ? g_host.asset_generation() : 0;
    // The built flag is needed because a slot count, generation and shape of 0 would equal the
    // zeroed fields and the first build would be skipped.
    if (!source->built || slot_count != source->slot_count || generation != source->generation ||
        shape != source->shape) {
        _entries_push(window, registry, slot_count, shape);
        source->slot_count = slot_count;
        source->generation = generation;
        source->shape = shape;
        source->built = 1;
    }

    if (held) {
        if (!source->open) {
            _push(window, R"({"open":true,"hover":0})");
        }
        float x = 0.0f, y = 0.0f;
        if (g_host.screen_center) {
            g_host.screen_center(&x, &y);
        }
        if (g_host.pointer_claim) {
            g_host.pointer_claim(x, y);
        }
    } else if (source->open) {
        // The hover must be read before the closing push below resets it to 0.
        double hover = 0.0;
        const bool read = g_host.model_number ? g_host.model_number(window, "$.hover", &hover)
                                              : ui_lua_bind_number(window, "$.hover", &hover);
        if (!read) {
            hover = 0.0;
        }
        if (g_host.pointer_release) {
            g_host.pointer_release();
        }
        _push(window, R"({"open":false,"hover":0})");
        // Anything below 1 picks nothing, 0.5 included; 2.7 gives index 2, and 3000000000 is
        // capped at 2147483647 because casting it to int32_t would be undefined.
        if (hover >= 1.0) {
            ui_action_ctx_t ctx;
            memset(&ctx, 0, sizeof(ctx));
            ctx.slot = -1;
            // A script may write any number; an index past the int range names no entry anyway.
            ctx.index = hover < 2147483647.0 ? static_cast<int32_t>(std::floor(hover)) : 2147483647;
            if (g_host.action) {
                g_host.action(window, "pick", &ctx);
            } else {
                ui_lua_action(window, "pick", &ctx);
            }
        }
    }
    source->open = held ? 1 : 0;
}
