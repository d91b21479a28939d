// Display names of blocks, block phases, items and tags, built from ids and translation keys.
#include "content/names.h"

#include "console/locale.h"
#include "content/blocks.h"
#include "content/items.h"
#include "engine/platform/string.h"
#include "engine/reclaim.h"

#include <cstring>

namespace {

// Room for one name that is inserted into a pattern.
constexpr size_t _NAME_CAPACITY = 128;
// Room for the keys "ns:blocks.path" and "ns:items.path".
constexpr size_t _KEY_CAPACITY = 160;
// Room for the keys "ns:tags.domain.path.name".
constexpr size_t _TAG_KEY_CAPACITY = 192;

bool _buffer_ok(const char *buffer, size_t size) {
    return buffer && size > 0;
}

// The key's translation when it has one (non-empty and different from the key), else null.
const char *_translated(const char *key) {
    if (!key || !key[0]) {
        return nullptr;
    }
    const char *text = locale_get(key);
    return text && text[0] && strcmp(text, key) != 0 ? text : nullptr;
}

// The name of an id "ns:path" under the domain: the translation of "ns:<domain>.path", else "path"; an id
// without ":" is looked up itself and is its own fallback.
void _id_name(const char *id, const char *domain, char *buffer, size_t size) {
    const char *colon = strchr(id, ':');
    if (!colon) {
        const char *text = _translated(id);
        string_copy(buffer, text ? text : id, size);
        return;
    }
    char key[_KEY_CAPACITY];
    const int length =
        core_snprintf(key, sizeof key, "%.*s:%s.%s", static_cast<int>(colon - id), id, domain, colon + 1);
    // A key cut to fit would be another key: such an id is shown by its path.
    const char *text = length >= 0 && static_cast<size_t>(length) < sizeof key ? _translated(key) : nullptr;
    string_copy(buffer, text ? text : colon + 1, size);
}

// The name inserted into the translation of the pattern key when it has one, else the bare name.
void _wrapped(const char *pattern_key, const char *name, char *buffer, size_t size) {
    if (const char *pattern = _translated(pattern_key)) {
        names_format(pattern, name, buffer, size);
    } else {
        string_copy(buffer, name, size);
    }
}

const char *_phase_wrapper_key(uint32_t phase) {
    switch (phase) {
    case BLOCK_PHASE_LIQUID:
        return "base:blocks.fluid_format";
    case BLOCK_PHASE_GAS:
        return "base:blocks.gas_format";
    default:
        return "base:blocks.solid_format";
    }
}

// A tag's "name" or "description" text.
bool _tag_text(const char *domain, const char *tag_id, const char *field, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size) || !domain || !tag_id) {
        return false;
    }
    const char *colon = strchr(tag_id, ':');
    if (!colon || colon[1] == '\0') {
        return false;
    }
    char key[_TAG_KEY_CAPACITY];
    const int length = core_snprintf(key, sizeof key, "%.*s:tags.%s.%s.%s", static_cast<int>(colon - tag_id), tag_id,
                                     domain, colon + 1, field);
    if (length < 0 || static_cast<size_t>(length) >= sizeof key) {
        return false;
    }
    const char *text = locale_find(key);
    if (!text || !text[0]) {
        return false;
    }
    string_copy(buffer, text, size);
    return true;
}

} // namespace

void names_format(const char *format, const char *name, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size)) {
        return;
    }
    size_t out = 0;
    const size_t limit = size - 1;
    for (const char *p = format ? format : ""; *p && out < limit; ++p) {
        if (p[0] == '%' && p[1] == 's') {
            for (const char *n = name ? name : ""; *n && out < limit; ++n) {
                buffer[out++] = *n;
            }
            ++p;
        } else {
            buffer[out++] = *p;
        }
    }
    buffer[out] = '\0';
}

void names_block(const block_def_t *def, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size)) {
        return;
    }
    if (!def || !def->id) {
        string_copy(buffer, "?", size);
        return;
    }
    if (def->template_id && def->material) {
        // A variant's id contains its material's id, so this recursion always ends.
        char material[_NAME_CAPACITY];
        reclaim_read_scope_t read;
        names_block(blocks_def_get(def->material), material, sizeof material);
        _wrapped(def->name_format, material, buffer, size);
        return;
    }
    _id_name(def->id, "blocks", buffer, size);
}

void names_block_phased(const block_def_t *def, uint32_t phase, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size)) {
        return;
    }
    if (!def || !def->id) {
        string_copy(buffer, "?", size);
        return;
    }
    const block_state_visual_t *visual = blocks_def_state_visual(def, phase);
    if (const char *text = visual ? _translated(visual->name) : nullptr) {
        string_copy(buffer, text, size);
        return;
    }
    char name[_NAME_CAPACITY];
    names_block(def, name, sizeof name);
    _wrapped(_phase_wrapper_key(phase), name, buffer, size);
}

void names_block_mist(const block_def_t *def, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size)) {
        return;
    }
    if (!def || !def->id) {
        string_copy(buffer, "?", size);
        return;
    }
    char name[_NAME_CAPACITY];
    names_block(def, name, sizeof name);
    _wrapped("base:blocks.mist_format", name, buffer, size);
}

void names_item(const item_def_t *def, const char *id, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size)) {
        return;
    }
    reclaim_read_scope_t read; // the block definitions looked up here
    if (def && def->kind == ITEM_KIND_VARIANT && def->material) {
        char base[_NAME_CAPACITY];
        names_block(blocks_def_get(def->material), base, sizeof base);
        _wrapped(def->name_format, base, buffer, size);
        return;
    }
    if (def && def->block) {
        const block_def_t *block = blocks_def_get(def->block);
        if (block && block->template_id) {
            names_block(block, buffer, size);
            return;
        }
    }
    const char *text = id && id[0] ? id : def && def->id ? def->id : "?";
    _id_name(text, def && def->block ? "blocks" : "items", buffer, size);
}

bool names_item_short(const item_def_t *def, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size) || !def || !def->block) {
        return false;
    }
    reclaim_read_scope_t read;
    const block_def_t *block = blocks_def_get(def->block);
    const char *text = block ? _translated(block->short_name) : nullptr;
    if (!text) {
        return false;
    }
    string_copy(buffer, text, size);
    return true;
}

void names_item_caption(const char *id, char *buffer, size_t size) {
    if (!_buffer_ok(buffer, size)) {
        return;
    }
    reclaim_read_scope_t read;
    const item_def_t *def = id ? items_def_get(id) : nullptr;
    if (!names_item_short(def, buffer, size)) {
        names_item(def, id, buffer, size);
    }
}

bool names_tag(const char *domain, const char *tag_id, char *buffer, size_t size) {
    return _tag_text(domain, tag_id, "name", buffer, size);
}

bool names_tag_description(const char *domain, const char *tag_id, char *buffer, size_t size) {
    return _tag_text(domain, tag_id, "description", buffer, size);
}
