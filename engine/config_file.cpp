// The configuration file: reading it, looking keys up in it and rewriting it.
//
// The file is one JSON object; a key "a.b.c" lives at root["a"]["b"]["c"]. A rewrite starts from a
// copy of the last loaded document, so members that no registered key claims survive, and puts every
// registered value at its path, except the values the command line gave for this run: there the member
// stays as the loaded file held it, or gets the key's default when the file held none. The new text goes to
// "<path>.tmp" beside the file, is flushed to the device and then renamed over the file, so a failed or interrupted
// rewrite never leaves a truncated configuration behind.

#include "engine/config_file.h"

#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"

#include "rapidjson/error/en.h"
#include "rapidjson/prettywriter.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr const char *_TAG = "Config";

// Calls fn(segment, is_last) for every dot-separated segment of the key, stopping when fn returns false.
template <typename Fn> bool _segments(const char *key, Fn fn) {
    std::string_view rest(key);
    while (true) {
        size_t dot = rest.find('.');
        bool last = dot == std::string_view::npos;
        std::string_view segment = last ? rest : rest.substr(0, dot);
        if (!fn(segment, last)) {
            return false;
        }
        if (last) {
            return true;
        }
        rest.remove_prefix(dot + 1);
    }
}

// The first member of the object with that name (FindMember, which also serves const objects).
template <typename Object> auto _member_find(Object &object, std::string_view name) {
    json_value_t key(rapidjson::StringRef(name.data(), name.size()));
    return object.FindMember(key);
}

// Puts value under name in object: the first member with that name is replaced in place and any later
// members with the name are removed; without one, a new member is appended. Returns the stored value.
json_value_t &_member_put(json_value_t &object, std::string_view name, json_value_t &value,
                          json_allocator_t &allocator) {
    auto it = _member_find(object, name);
    if (it == object.MemberEnd()) {
        json_value_t key(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator);
        object.AddMember(key, value, allocator);
        return (object.MemberEnd() - 1)->value;
    }
    it->value = value;
    size_t index = static_cast<size_t>(it - object.MemberBegin());
    for (auto later = object.MemberBegin() + index + 1; later != object.MemberEnd();) {
        if (later->name.GetStringLength() == name.size() &&
            std::string_view(later->name.GetString(), later->name.GetStringLength()) == name) {
            later = object.EraseMember(later);
        } else {
            ++later;
        }
    }
    return (object.MemberBegin() + index)->value;
}

// The entry's value as JSON; false when it cannot be made (a stored JSON text that does not parse).
bool _entry_value(const config_entry_t &entry, json_value_t &out, json_allocator_t &allocator) {
    switch (entry.type) {
    case CONFIG_TYPE_INT:
        out.SetInt64(entry.int_value);
        return true;
    case CONFIG_TYPE_BOOL:
        out.SetBool(entry.bool_value != 0);
        return true;
    case CONFIG_TYPE_FLOAT:
        out.SetDouble(entry.float_value);
        return true;
    case CONFIG_TYPE_STRING: {
        const char *text = entry.text_value ? entry.text_value : "";
        out.SetString(text, static_cast<rapidjson::SizeType>(string_length(text)), allocator);
        return true;
    }
    case CONFIG_TYPE_JSON: {
        std::string tamed(entry.text_value ? entry.text_value : "null");
        json_document_t parsed = json_document_make();
        if (!json_numbers_tame(tamed.data(), tamed.size(), nullptr)) {
            return false;
        }
        parsed.Parse<rapidjson::kParseFullPrecisionFlag>(tamed.c_str());
        if (parsed.HasParseError()) {
            return false;
        }
        out.CopyFrom(parsed, allocator);
        return true;
    }
    default:
        return false;
    }
}

// Writes the text and a newline to "<path>.tmp", forces it to the device and renames it over the file.
bool _write_replace(const char *path, const char *text, size_t length) {
    // An existing file that may not be written is left alone, as a plain write would be refused too.
    if (file_exists(path)) {
        file_handle_t *check = file_handle_open(path, FILE_HANDLE_READ_WRITE);
        if (!check) {
            logger_log(LOG_WARN, _TAG, "Failed to open config file '%s' for writing", path);
            return false;
        }
        file_handle_close(check);
    }
    std::string temporary = std::string(path) + ".tmp";
    // With file bits set, the copy has them from its creation, so no one else can open it while it holds the
    // values.
    file_handle_t *handle = config_state.file_mode == 0
                                ? file_handle_open(temporary.c_str(), FILE_HANDLE_CREATE_TRUNCATE)
                                : file_handle_create(temporary.c_str(), config_state.file_mode);
    if (!handle) {
        logger_log(LOG_WARN, _TAG, "Failed to open config file '%s' for writing", path);
        return false;
    }
    bool ok = file_handle_write_at(handle, 0, text, length) && file_handle_write_at(handle, length, "\n", 1) &&
              file_handle_sync(handle);
    file_handle_close(handle);
    ok = ok && file_rename(temporary.c_str(), path);
    if (!ok) {
        file_dir_remove(temporary.c_str());
        logger_log(LOG_WARN, _TAG, "Failed to write config file '%s'", path);
    }
    return ok;
}

// Builds the document and writes the file; the lock is held by the caller.
bool _persist(json_document_t &document) {
    if (config_state.document && config_state.document->IsObject()) {
        document.CopyFrom(*config_state.document, document.GetAllocator());
    } else {
        document.SetObject();
    }
    json_allocator_t &allocator = document.GetAllocator();
    for (uint32_t i = 0; i < config_state.count; i++) {
        const config_entry_t &entry = config_state.entries[i];
        json_value_t value;
        bool made;
        if (entry.one_run) {
            if (config_state.document && config_file_lookup(*config_state.document, entry.key)) {
                continue; // the copy holds the file's own member
            }
            config_entry_t stored = entry;
            stored.int_value = entry.default_int;
            stored.bool_value = entry.default_bool;
            stored.float_value = entry.default_float;
            stored.text_value = entry.default_text;
            made = _entry_value(stored, value, allocator);
        } else {
            made = _entry_value(entry, value, allocator);
        }
        if (!made) {
            logger_log(LOG_WARN, _TAG, "Failed to serialize config '%s'", entry.key);
            return false;
        }
        json_value_t *object = &document;
        _segments(entry.key, [&](std::string_view segment, bool last) {
            if (last) {
                _member_put(*object, segment, value, allocator);
                return true;
            }
            auto it = _member_find(*object, segment);
            if (it != object->MemberEnd() && it->value.IsObject()) {
                object = &it->value;
            } else {
                json_value_t child(rapidjson::kObjectType);
                object = &_member_put(*object, segment, child, allocator);
            }
            return true;
        });
    }

    json_string_buffer_t buffer(&json_allocator);
    rapidjson::PrettyWriter<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    writer.SetIndent(' ', 4);
    if (!document.Accept(writer)) {
        // A float that is not a number or infinite has no JSON form.
        logger_log(LOG_WARN, _TAG, "Failed to write config file '%s'", config_state.path);
        return false;
    }
    if (config_state.file_damaged && file_exists(config_state.path)) {
        // What the user wrote in a file that could not be loaded is kept beside the new one.
        char *side = file_damaged_keep(config_state.path);
        if (side) {
            logger_log(LOG_WARN, _TAG, "Config file '%s' could not be loaded; kept it as '%s' before writing it",
                       config_state.path, side);
            free(side);
        }
    }
    config_state.file_damaged = false;
    if (!_write_replace(config_state.path, buffer.GetString(), buffer.GetSize())) {
        return false;
    }
    logger_log(LOG_DEBUG, _TAG, "Persisted configuration to '%s'", config_state.path);
    return true;
}

} // namespace

const json_value_t *config_file_lookup(const json_value_t &root, const char *key) {
    const json_value_t *current = &root;
    bool found = _segments(key, [&](std::string_view segment, bool) {
        if (!current->IsObject()) {
            return false;
        }
        auto it = _member_find(*current, segment);
        if (it == current->MemberEnd()) {
            return false;
        }
        current = &it->value;
        return true;
    });
    return found ? current : nullptr;
}

bool config_file_load(void) {
    const char *path = config_state.path;
    size_t size = 0;
    file_read_status_t status = FILE_READ_FAILED;
    char *text = file_read_capped_alloc(path, CONFIG_FILE_SIZE_MAX, &size, &status);
    if (!text) {
        if (status == FILE_READ_TOO_LARGE) {
            logger_log(LOG_WARN, _TAG, "Config file '%s' is %zu bytes, over the limit of %zu; keeping current values",
                       path, size, CONFIG_FILE_SIZE_MAX);
        } else {
            logger_log(LOG_WARN, _TAG, "Failed to read config file '%s', keeping current values", path);
        }
        config_state.file_unreadable = true;
        config_state.file_damaged = status != FILE_READ_MISSING;
        return false;
    }
    // Parsing recurses once per level: a file of deeply nested brackets would overflow the stack.
    size_t deep_at = 0;
    if (!json_depth_ok(text, size, &deep_at)) {
        free(text);
        logger_log(LOG_WARN, _TAG, "Failed to parse config file '%s': %s (at byte %zu)", path, "nesting too deep",
                   deep_at);
        config_state.file_unreadable = true;
        config_state.file_damaged = true;
        return false;
    }
    // Numbers far outside the range of a double would make the parser misread them or crash.
    size_t huge_at = 0;
    if (!json_numbers_tame(text, size, &huge_at)) {
        free(text);
        logger_log(LOG_WARN, _TAG, "Failed to parse config file '%s': %s (at byte %zu)", path, "number out of range",
                   huge_at);
        config_state.file_unreadable = true;
        config_state.file_damaged = true;
        return false;
    }
    json_document_t *document = json_document_create();
    if (!document) {
        free(text);
        logger_log(LOG_WARN, _TAG, "Failed to read config file '%s', keeping current values", path);
        return false;
    }
    document->Parse<rapidjson::kParseFullPrecisionFlag>(text, size);
    free(text);
    if (document->HasParseError()) {
        const char *message = rapidjson::GetParseError_En(document->GetParseError());
        logger_log(LOG_WARN, _TAG, "Failed to parse config file '%s': %s (at byte %zu)", path,
                   message && message[0] ? message : "unknown error", document->GetErrorOffset());
        json_document_destroy(document);
        config_state.file_unreadable = true;
        config_state.file_damaged = true;
        return false;
    }
    if (!document->IsObject()) {
        logger_log(LOG_WARN, _TAG, "Config file '%s' root is not an object, ignoring it", path);
        json_document_destroy(document);
        config_state.file_unreadable = true;
        config_state.file_damaged = true;
        return false;
    }
    json_document_destroy(config_state.document);
    config_state.document = document;
    config_state.file_unreadable = false;
    config_state.file_damaged = false;
    logger_log(LOG_INFO, _TAG, "Loaded configuration from '%s'", path);
    return true;
}

bool config_file_persist_locked(void) {
    json_document_t *document = json_document_create();
    if (!document) {
        thread_mutex_unlock(&config_state.mutex);
        logger_log(LOG_ERROR, _TAG, "Failed to allocate JSON document for persisting");
        return false;
    }
    bool result = _persist(*document);
    json_document_destroy(document);
    std::string path(config_state.path);
    thread_mutex_unlock(&config_state.mutex);
    events_dispatch(config_state.event_saved, path.c_str(), path.size() + 1);
    return result;
}

void config_file_reload(const event_t *event, void *user) {
    (void)event;
    (void)user;
    if (!config_state.initialized.load(std::memory_order_acquire)) {
        return;
    }
    thread_mutex_lock(&config_state.mutex);
    if (!config_state.path || !config_file_load()) {
        thread_mutex_unlock(&config_state.mutex);
        return;
    }
    for (uint32_t i = 0; i < config_state.count; i++) {
        config_entry_resolve(&config_state.entries[i]);
    }
    std::string path(config_state.path);
    thread_mutex_unlock(&config_state.mutex);
    if (!events_dispatch(config_state.event_loaded, path.c_str(), path.size() + 1)) {
        logger_log(LOG_WARN, _TAG, "Failed to dispatch config:loaded");
    }
}
