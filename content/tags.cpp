#include "content/tags.h"

#include "console/assets.h"
#include "engine/intern.h"
#include "engine/platform/mem.h"
#include "engine/reclaim.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Room for an asset key and its terminator.
constexpr size_t _KEY_CAPACITY = ASSETS_KEY_MAX + 1;

// Builds the asset key "ns:tags/<kind>/name" of the tag id into key. False when the id has no ":" with
// at least one character after it, or when the key would not fit ASSETS_KEY_MAX characters (such a key
// names no asset).
bool _key_build(const char *kind, std::string_view tag_id, char (&key)[_KEY_CAPACITY]) {
    const size_t colon = tag_id.find(':');
    if (colon == std::string_view::npos || colon + 1 >= tag_id.size()) {
        return false;
    }
    const std::string_view ns = tag_id.substr(0, colon);
    const std::string_view name = tag_id.substr(colon + 1);
    if (ns.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return false;
    }
    const int written = snprintf(key, sizeof(key), "%.*s:tags/%s/%.*s", static_cast<int>(ns.size()), ns.data(), kind,
                                 static_cast<int>(name.size()), name.data());
    return written > 0 && static_cast<size_t>(written) <= ASSETS_KEY_MAX;
}

// The "values" array of the tag asset, or null when the asset is missing or holds none.
const json_value_t *_values_get(const char *key) {
    const assets_json_doc_t *doc = assets_json_get(key);
    if (!doc || !doc->IsObject()) {
        return nullptr;
    }
    auto it = doc->FindMember("values");
    if (it == doc->MemberEnd() || !it->value.IsArray()) {
        return nullptr;
    }
    return &it->value;
}

std::string_view _view(const json_value_t &value) {
    return std::string_view(value.GetString(), value.GetStringLength());
}

bool _is_reference(std::string_view text) {
    return !text.empty() && text[0] == '#';
}

// Membership test on the tag asset at key, which is read at the given depth.
bool _file_has(const char *kind, const char *key, std::string_view member, uint32_t depth) {
    const json_value_t *values = _values_get(key);
    if (!values) {
        return false;
    }
    for (const json_value_t &element : values->GetArray()) {
        if (!element.IsString()) {
            continue;
        }
        const std::string_view text = _view(element);
        if (!_is_reference(text)) {
            if (text == member) {
                return true;
            }
            continue;
        }
        char child[_KEY_CAPACITY];
        if (depth + 1 < TAGS_DEPTH_MAX && _key_build(kind, text.substr(1), child) &&
            _file_has(kind, child, member, depth + 1)) {
            return true;
        }
    }
    return false;
}

struct _list_t {
    const char **out;
    uint32_t capacity;
    uint32_t count;
};

void _list_add(_list_t &list, const char *id) {
    for (uint32_t i = 0; i < list.count; ++i) {
        if (list.out[i] == id) {
            return;
        }
    }
    list.out[list.count++] = id;
}

// Appends the members of the tag asset at key, read at the given depth, following references in place.
void _file_list(const char *kind, const char *key, _list_t &list, uint32_t depth) {
    const json_value_t *values = _values_get(key);
    if (!values) {
        return;
    }
    for (const json_value_t &element : values->GetArray()) {
        if (list.count >= list.capacity) {
            return;
        }
        if (!element.IsString()) {
            continue;
        }
        const std::string_view text = _view(element);
        if (!_is_reference(text)) {
            if (const char *id = intern_get_n(text.data(), text.size())) {
                _list_add(list, id);
            }
            continue;
        }
        char child[_KEY_CAPACITY];
        if (depth + 1 < TAGS_DEPTH_MAX && _key_build(kind, text.substr(1), child)) {
            _file_list(kind, child, list, depth + 1);
        }
    }
}

// The part of an asset key after its first ":", or null.
const char *_key_path(const char *key) {
    const char *colon = strchr(key, ':');
    return colon ? colon + 1 : nullptr;
}

} // namespace

bool tags_member_has(const char *kind, const char *tag_id, const char *member_id) {
    if (!kind || !tag_id || !member_id) {
        return false;
    }
    char key[_KEY_CAPACITY];
    if (!_key_build(kind, tag_id, key)) {
        return false;
    }
    reclaim_read_scope_t read;
    return _file_has(kind, key, member_id, 0);
}

uint32_t tags_members_get(const char *kind, const char *tag_id, const char **out, uint32_t capacity) {
    if (!kind || !tag_id || !out || capacity == 0) {
        return 0;
    }
    char key[_KEY_CAPACITY];
    if (!_key_build(kind, tag_id, key)) {
        return 0;
    }
    _list_t list{out, capacity, 0};
    reclaim_read_scope_t read;
    _file_list(kind, key, list, 0);
    return list.count;
}

uint32_t tags_of_member(const char *kind, const char *member_id, const char **out, uint32_t capacity) {
    if (!kind || !member_id || !out || capacity == 0) {
        return 0;
    }
    char prefix[_KEY_CAPACITY]; // "tags/<kind>/"
    const int written = snprintf(prefix, sizeof(prefix), "tags/%s/", kind);
    if (written <= 0 || static_cast<size_t>(written) >= sizeof(prefix)) {
        return 0;
    }
    const size_t prefix_length = static_cast<size_t>(written);
    uint32_t key_count = 0;
    const char **keys = assets_json_keys_alloc(prefix, &key_count);

    uint32_t found = 0;
    reclaim_read_scope_t read;
    for (uint32_t i = 0; i < key_count && found < capacity; ++i) {
        const char *key = keys[i];
        if (!_file_has(kind, key, member_id, 0)) {
            continue;
        }
        // The tag id is the key's namespace and ":" followed by the path after "tags/<kind>/".
        const char *path = _key_path(key);
        const size_t ns_length = static_cast<size_t>(path - key); // includes the ":"
        const char *name = path + prefix_length;
        char tag_id[_KEY_CAPACITY];
        const int length = snprintf(tag_id, sizeof(tag_id), "%.*s%s", static_cast<int>(ns_length), key, name);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof(tag_id)) {
            continue;
        }
        if (const char *interned = intern_get(tag_id)) {
            out[found++] = interned;
        }
    }
    mem_free(keys);
    return found;
}
