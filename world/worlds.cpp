#include "world/worlds.h"

#include "engine/cmdline.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/process.h"
#include "engine/platform/string.h"
#include "engine/platform/uuid.h"
#include "engine/reclaim.h"

#include "rapidjson/error/en.h"
#include "rapidjson/prettywriter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const _TAG = "Worlds";
const char *const _WORLD_FILE = "world.json";
const char *const _DIMENSION_FILE = "dimension.json";
const char *const _TEMPLATE_KEY = "base:world/world";
// Most world folders and dimension folders looked at in one listing.
constexpr uint32_t _LIST_MAX = 256;
// Name slots of one folder listing.
using _name_slots_t = std::unique_ptr<char[][FILE_NAME_SLOT_SIZE]>;

struct _worlds_state_t {
    bool initialized = false;
    uint8_t use_template = 0;
    std::string base_path;
    std::vector<world_entry_t *> entries; // discovery order
    std::vector<world_entry_t *> sorted;  // by display name, null-terminated
    world_entry_t *open = nullptr;
    // The open world's "lock", held with an advisory lock for as long as the world is open; -1 when none.
    int lock_fd = -1;
    uint32_t event_created = EVENTS_TYPE_INVALID;
    uint32_t event_loaded = EVENTS_TYPE_INVALID;
    uint32_t event_closed = EVENTS_TYPE_INVALID;
};

_worlds_state_t g_worlds;
// Program wiring, kept across worlds_shutdown.
worlds_asset_json_fn g_worlds_asset_fn = nullptr;
std::atomic<worlds_notice_fn> g_worlds_notice{nullptr};

// ---------------------------------------------------------------------------------------------
// Names, JSON helpers

// World keys and dimension names: 1..WORLDS_KEY_MAX characters of a-z, A-Z, 0-9, '-' and '_'.
bool _name_valid(const char *name) {
    if (!name) {
        return false;
    }
    size_t length = 0;
    for (; name[length]; ++length) {
        char c = name[length];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok || length >= WORLDS_KEY_MAX) {
            return false;
        }
    }
    return length > 0;
}

const json_value_t *_asset_json(const char *key) {
    return g_worlds_asset_fn ? g_worlds_asset_fn(key) : nullptr;
}

// Removes every member with that name, keeping the order of the others.
void _member_remove_all(json_value_t &object, const json_value_t &name) {
    for (auto it = object.FindMember(name); it != object.MemberEnd(); it = object.FindMember(name)) {
        object.EraseMember(it);
    }
}

void _member_remove_all(json_value_t &object, const char *name) {
    json_value_t key(rapidjson::StringRef(name));
    _member_remove_all(object, key);
}

// Replaces every member with that name by one member at the end.
void _member_put(json_document_t &document, json_value_t &object, const char *name, json_value_t &value) {
    _member_remove_all(object, name);
    json_value_t key(name, document.GetAllocator());
    object.AddMember(key, value, document.GetAllocator());
}

// Merges source into destination: objects key by key, everything else replaced whole, a replaced key moving
// to the end. A source that is not an object changes nothing; a destination that is not one fails.
bool _json_merge(json_document_t &document, json_value_t &destination, const json_value_t &source) {
    if (!source.IsObject()) {
        return true;
    }
    if (!destination.IsObject()) {
        return false;
    }
    for (auto member = source.MemberBegin(); member != source.MemberEnd(); ++member) {
        auto found = destination.FindMember(member->name);
        if (found != destination.MemberEnd() && found->value.IsObject() && member->value.IsObject()) {
            if (!_json_merge(document, found->value, member->value)) {
                return false;
            }
            continue;
        }
        _member_remove_all(destination, member->name);
        json_value_t name(member->name, document.GetAllocator());
        json_value_t value(member->value, document.GetAllocator());
        destination.AddMember(name, value, document.GetAllocator());
    }
    return true;
}

// A number "seed" stays; anything else is replaced by the first eight bytes of a new random UUID read as
// a big-endian signed integer.
void _worlds_seed_ensure(json_document_t &document) {
    auto found = document.FindMember("seed");
    if (found != document.MemberEnd() && found->value.IsNumber()) {
        return;
    }
    uuid_t uuid;
    uuid_v4_generate(&uuid);
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
        bits = (bits << 8) | uuid.bytes[i];
    }
    json_value_t seed(static_cast<int64_t>(bits));
    _member_put(document, document, "seed", seed);
}

bool _uuid_valid(const json_value_t &root) {
    auto found = root.FindMember("uuid");
    uuid_t parsed;
    return found != root.MemberEnd() && found->value.IsString() && uuid_parse(found->value.GetString(), &parsed);
}

// A parsable "uuid" text stays; anything else is replaced by a new random UUID.
void _worlds_uuid_ensure(json_document_t &document) {
    if (_uuid_valid(document)) {
        return;
    }
    uuid_t uuid;
    uuid_v4_generate(&uuid);
    char text[UUID_TEXT_SIZE];
    uuid_format(&uuid, text);
    json_value_t value(text, document.GetAllocator());
    _member_put(document, document, "uuid", value);
}

// A new document holding a deep copy of the value; null when memory runs out.
json_document_t *_document_copy(const json_value_t &value) {
    json_document_t *copy = json_document_create();
    if (copy) {
        copy->CopyFrom(value, copy->GetAllocator());
    }
    return copy;
}

// Writes the bytes to "<path>.tmp", forces them to the device and renames the file over path.
bool _file_replace(const char *path, const char *data, size_t size) {
    std::string temporary = std::string(path) + ".tmp";
    file_handle_t *handle = file_handle_open(temporary.c_str(), FILE_HANDLE_CREATE_TRUNCATE);
    if (!handle) {
        return false;
    }
    bool ok = file_handle_write_at(handle, 0, data, size) && file_handle_sync(handle);
    int error = ok ? 0 : errno;
    file_handle_close(handle);
    if (ok && !file_rename(temporary.c_str(), path)) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlink(temporary.c_str());
        errno = error; // the reason of the step that failed, for the caller
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Entries and the sorted list

std::string _world_path(const char *key) {
    return g_worlds.base_path + "/" + key;
}

world_entry_t *_find(const char *key) {
    if (!key) {
        return nullptr;
    }
    for (world_entry_t *entry : g_worlds.entries) {
        if (strcmp(entry->key, key) == 0) {
            return entry;
        }
    }
    return nullptr;
}

void _dims_free(world_entry_t *entry) {
    for (uint64_t i = 0; i < entry->dim_count; ++i) {
        mem_free(entry->dims[i].name);
        json_document_destroy(entry->dim_docs[i]);
    }
    mem_free(entry->dims);
    mem_free(entry->dim_docs);
    entry->dims = nullptr;
    entry->dim_docs = nullptr;
    entry->dim_count = 0;
}

void _entry_free(world_entry_t *entry) {
    if (!entry) {
        return;
    }
    _dims_free(entry);
    json_document_destroy(entry->doc);
    mem_free(entry->key);
    mem_free(entry->path);
    mem_free(entry->name);
    mem_free(entry);
}

char *_display_name_alloc(const char *key, const json_value_t &root) {
    auto found = root.FindMember("name");
    if (found != root.MemberEnd() && found->value.IsString()) {
        return string_duplicate_alloc(found->value.GetString());
    }
    return string_duplicate_alloc(key);
}

// Makes the entry's document the given one, freeing the old; false (the old one kept, the new one not
// taken) when memory runs out.
bool _entry_doc_replace(world_entry_t *entry, json_document_t *document) {
    char *name = _display_name_alloc(entry->key, *document);
    if (!name) {
        return false;
    }
    json_document_destroy(entry->doc);
    mem_free(entry->name);
    entry->doc = document;
    entry->root = document;
    entry->name = name;
    return true;
}

// A new entry owning the document; null (the document freed) when memory runs out.
world_entry_t *_entry_make(const char *key, json_document_t *document) {
    auto *entry = static_cast<world_entry_t *>(mem_calloc_q(1, sizeof(world_entry_t)));
    if (entry) {
        entry->key = string_duplicate_alloc(key);
        entry->path = string_duplicate_alloc(_world_path(key).c_str());
        if (entry->key && entry->path && _entry_doc_replace(entry, document)) {
            return entry;
        }
    }
    _entry_free(entry);
    json_document_destroy(document);
    return nullptr;
}

void _sorted_rebuild() {
    g_worlds.sorted = g_worlds.entries;
    std::stable_sort(g_worlds.sorted.begin(), g_worlds.sorted.end(),
                     [](const world_entry_t *a, const world_entry_t *b) { return strcmp(a->name, b->name) < 0; });
    g_worlds.sorted.push_back(nullptr);
}

void _dispatch(uint32_t type, const char *key) {
    if (type != EVENTS_TYPE_INVALID) {
        events_dispatch(type, key, strlen(key) + 1);
    }
}

// ---------------------------------------------------------------------------------------------
// The lock file

// The owner named by a lock text: its leading run of ASCII digits; 0 when there is none.
int64_t _lock_pid_parse(const char *text) {
    int64_t pid = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (pid > (INT64_MAX - digit) / 10) {
            return INT64_MAX;
        }
        pid = pid * 10 + digit;
    }
    return pid;
}

// False when there is no lock file. An existing lock that cannot be read names no owner.
bool _lock_read(const std::string &path, int64_t *pid) {
    *pid = 0;
    if (!file_exists(path.c_str())) {
        return false;
    }
    char *text = file_read_alloc(path.c_str(), nullptr);
    if (text) {
        *pid = _lock_pid_parse(text);
        free(text);
    }
    return true;
}

std::string _lock_path(const world_entry_t *entry) {
    return std::string(entry->path) + "/lock";
}

// The owner named by the lock file open at fd; 0 when it names none or cannot be read.
int64_t _lock_fd_pid(int fd) {
    char text[32];
    ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    return _lock_pid_parse(text);
}

// What trying a world's lock found.
enum class _lock_try_t {
    taken, // nobody held it: the caller holds it now
    held,  // another open file of it holds it (a server, of another process or of this one)
    none,  // it cannot be tried: the file cannot be opened or made, is not a regular file, or the system refused
};

// Tries the advisory lock on the "lock" file at path without waiting, the file opened with flags (O_CREAT makes it
// when it is missing). taken: *fd holds the lock until it is closed, on the file the path names (a lock file removed
// and made anew between our open and our lock is tried again). held: *owner is the process id its text names (0 for
// none). none: *reason says why.
_lock_try_t _lock_try(const std::string &lock, int flags, int *fd_out, int64_t *owner, const char **reason) {
    *fd_out = -1;
    *owner = 0;
    *reason = "it was replaced each time it was taken";
    for (int round = 0; round < 8; ++round) {
        // Not blocking: opening a fifo for reading would wait for a writer; it is refused below instead.
        int fd = open(lock.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) {
            *reason = strerror(errno);
            return _lock_try_t::none;
        }
        struct stat held, named;
        if (fstat(fd, &held) != 0) {
            *reason = strerror(errno);
            close(fd);
            return _lock_try_t::none;
        }
        if (!S_ISREG(held.st_mode)) {
            *reason = "not a regular file";
            close(fd);
            return _lock_try_t::none;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int error = errno;
            *owner = _lock_fd_pid(fd);
            close(fd);
            if (error != EWOULDBLOCK) {
                *reason = strerror(error);
                return _lock_try_t::none;
            }
            return _lock_try_t::held;
        }
        if (stat(lock.c_str(), &named) != 0 || held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
            close(fd);
            continue;
        }
        *fd_out = fd;
        return _lock_try_t::taken;
    }
    return _lock_try_t::none;
}

// Whether the world's lock is held by another than the caller, as a rename or a delete must know before it
// changes the world's files; when it is, *why (when given) says so for the player. The advisory lock on the file is
// the whole answer: when it can be taken, nobody holds the world, whatever process id the text names (a zombie, or an
// id the system has handed to another program since). Only when the lock cannot be tried at all (a lock file this
// user cannot open, or something other than a file at its path) is the text's owner, when he runs, taken for the
// holder; when the text cannot be read either, nothing tells whether a server holds the world, and it counts as held.
//
// With kept (a delete), the lock taken stays held through *kept until the caller closes it, a lock file being made
// when there is none, so that no server opens the world while its files go; *kept is -1 when nothing could be held
// (nor could a server hold it: a server opens no world whose lock it cannot hold).
bool _lock_held_by_other(const world_entry_t *entry, int *kept = nullptr, std::string *why = nullptr) {
    std::string lock = _lock_path(entry);
    int fd = -1;
    int64_t owner = 0;
    const char *reason = nullptr;
    if (kept) {
        *kept = -1;
    }
    _lock_try_t found = _lock_try(lock, kept ? O_RDONLY | O_CREAT : O_RDONLY, &fd, &owner, &reason);
    if (found == _lock_try_t::taken) {
        if (kept) {
            *kept = fd;
        } else {
            close(fd); // lets go of the lock just taken
        }
        return false;
    }
    if (found == _lock_try_t::held) {
        if (why) {
            *why = owner > 0 ? "it is open in another process (pid " + std::to_string(owner) + ")"
                             : std::string("it is open in another process");
        }
        return true;
    }
    int64_t pid = 0;
    if (!_lock_read(lock, &pid)) {
        return false; // no lock file
    }
    if (pid == 0 && access(lock.c_str(), R_OK) != 0) {
        logger_log(LOG_WARN, _TAG, "The lock '%s' cannot be read (%s); the world may be open", lock.c_str(), reason);
        if (why) {
            *why = std::string("its lock cannot be read (") + reason + "), so it may be open";
        }
        return true;
    }
    if (pid > 0 && pid != static_cast<int64_t>(process_pid_self()) && process_pid_alive(pid)) {
        if (why) {
            *why = "it is open in another process (pid " + std::to_string(pid) + ")";
        }
        return true;
    }
    return false;
}

// Takes the world's lock for this process; false, with the reason logged, when the world must not be opened.
//
// The lock is an advisory lock (flock) on the "lock" file, held for as long as the world is open; the
// system lets go of it when the process ends, however it ends, so it can neither go stale nor be taken
// over while its owner lives, and of several servers opening the world at once exactly one gets it. When
// it can be taken, the world is free: a text naming another process is stale even when that process
// exists (a server killed before its parent reaped it, or its id reused after a crash), and is replaced.
// The text (this process's id) is for people to read: when it cannot be written the lock still keeps other
// servers out. When the lock itself cannot be held (the file cannot be made or opened, as on a filesystem
// without a free inode, or something other than a file stands at its path) nothing would keep a second
// server out, and two servers writing one world's logs damage them: the world is not opened.
bool _lock_take(const world_entry_t *entry) {
    std::string lock = _lock_path(entry);
    int64_t self = process_pid_self();
    int fd = -1;
    int64_t owner = 0;
    const char *reason = nullptr;
    _lock_try_t found = _lock_try(lock, O_RDWR | O_CREAT, &fd, &owner, &reason);
    if (found == _lock_try_t::held) {
        logger_log(LOG_ERROR, _TAG,
                   "World '%s' is already open by another server (pid %lld); refusing to open it twice", entry->path,
                   static_cast<long long>(owner));
        return false;
    }
    if (found == _lock_try_t::none) {
        logger_log(LOG_ERROR, _TAG, "Could not take the world lock '%s' (%s); refusing to open the world unlocked",
                   lock.c_str(), reason);
        return false;
    }
    int64_t pid = _lock_fd_pid(fd);
    if (pid > 0 && pid != self) {
        if (process_pid_alive(pid)) {
            logger_log(LOG_WARN, _TAG, "Stale lock on '%s' (pid %lld runs but does not hold it); taking it over",
                       entry->path, static_cast<long long>(pid));
        } else {
            logger_log(LOG_WARN, _TAG, "Stale lock on '%s' (pid %lld is gone); taking it over", entry->path,
                       static_cast<long long>(pid));
        }
    }
    char text[32];
    int length = core_snprintf(text, sizeof(text), "%lld\n", static_cast<long long>(self));
    bool written = length > 0 && static_cast<size_t>(length) < sizeof(text) && ftruncate(fd, 0) == 0 &&
                   pwrite(fd, text, static_cast<size_t>(length), 0) == length && fsync(fd) == 0;
    if (!written) {
        // The advisory lock still keeps other servers out; only the text for people is missing.
        logger_log(LOG_WARN, _TAG, "Could not write the world lock '%s'", lock.c_str());
    }
    g_worlds.lock_fd = fd;
    return true;
}

// Removes the lock when it still names this process, then lets go of it.
void _lock_release(const world_entry_t *entry) {
    std::string lock = _lock_path(entry);
    int64_t pid = 0;
    if (g_worlds.lock_fd >= 0 && _lock_read(lock, &pid) && pid == static_cast<int64_t>(process_pid_self())) {
        unlink(lock.c_str());
    }
    if (g_worlds.lock_fd >= 0) {
        close(g_worlds.lock_fd);
        g_worlds.lock_fd = -1;
    }
}

// ---------------------------------------------------------------------------------------------
// Opening

// Completes a world made without the template: the template with the world's own values over it.
bool _open_complete_temp(world_entry_t *entry) {
    auto temp = entry->root->FindMember("temp");
    if (temp == entry->root->MemberEnd() || !temp->value.IsBool() || !temp->value.GetBool()) {
        return true;
    }
    json_document_t *document = nullptr;
    {
        reclaim_read_scope_t read; // an asset stays allocated while it is copied
        const json_value_t *templ = _asset_json(_TEMPLATE_KEY);
        if (!templ || !templ->IsObject()) {
            return true;
        }
        document = _document_copy(*templ);
    }
    if (!document || !_json_merge(*document, *document, *entry->root)) {
        json_document_destroy(document);
        return false;
    }
    _member_remove_all(*document, "temp");
    _worlds_seed_ensure(*document);
    _worlds_uuid_ensure(*document);
    std::string path = std::string(entry->path) + "/" + _WORLD_FILE;
    if (!_worlds_json_file_write(path.c_str(), document) || !_entry_doc_replace(entry, document)) {
        json_document_destroy(document);
        return false;
    }
    _sorted_rebuild();
    return true;
}

// Gives a world without a valid "uuid" one; a failed write leaves the old document in force.
void _open_identity(world_entry_t *entry) {
    if (_uuid_valid(*entry->root)) {
        return;
    }
    json_document_t *document = _document_copy(*entry->root);
    if (!document) {
        return;
    }
    _worlds_uuid_ensure(*document);
    std::string path = std::string(entry->path) + "/" + _WORLD_FILE;
    if (!_worlds_json_file_write(path.c_str(), document) || !_entry_doc_replace(entry, document)) {
        json_document_destroy(document);
    }
}

const char *_string_member(const json_value_t &root, const char *key) {
    auto found = root.FindMember(key);
    return found != root.MemberEnd() && found->value.IsString() ? found->value.GetString() : nullptr;
}

const json_value_t *_value_member(const json_value_t &root, const char *key) {
    auto found = root.FindMember(key);
    return found != root.MemberEnd() ? &found->value : nullptr;
}

int64_t _base_y_read(const json_value_t &root) {
    auto found = root.FindMember("base_y");
    if (found == root.MemberEnd() || !found->value.IsNumber()) {
        return 0;
    }
    double value = found->value.GetDouble();
    if (value >= 9223372036854775807.0) {
        return INT64_MAX;
    }
    if (value <= -9223372036854775808.0) {
        return INT64_MIN;
    }
    return static_cast<int64_t>(value);
}

// The dimensions being gathered by one worlds_open; freed unless handed to the entry.
struct _dims_build_t {
    std::vector<dimension_entry_t> dims;
    std::vector<json_document_t *> docs;

    ~_dims_build_t() {
        for (size_t i = 0; i < dims.size(); ++i) {
            mem_free(dims[i].name);
            json_document_destroy(docs[i]);
        }
    }

    bool has(const std::string &name) const {
        for (const dimension_entry_t &dim : dims) {
            if (name == dim.name) {
                return true;
            }
        }
        return false;
    }

    // Takes the document (freed on failure).
    bool add(const std::string &name, json_document_t *document) {
        dimension_entry_t dim = {};
        dim.name = string_duplicate_alloc(name.c_str());
        if (!dim.name) {
            json_document_destroy(document);
            return false;
        }
        dim.root = document;
        dim.definition = _string_member(*document, "definition");
        dim.worldgen = _string_member(*document, "worldgen");
        dim.empty_block = _string_member(*document, "empty_block");
        dim.base_y = _base_y_read(*document);
        dim.physics = _value_member(*document, "physics");
        dim.ambience = _value_member(*document, "ambience");
        dims.push_back(dim);
        docs.push_back(document);
        return true;
    }
};

// A dimension.json that is there but cannot be read: told at error level, left as it is.
void _dimension_unreadable(const std::string &file, int error) {
    logger_log(LOG_ERROR, _TAG, "'%s' cannot be read (%s); it is left as it is", file.c_str(), strerror(error));
}

// The dimension.json of a named dimension: the file when it holds an object, else a copy of the
// definition asset written to the file. Null when neither exists, and when the file is there but cannot be read
// (*unreadable then set: the world must not open, since the copy would be written over it).
json_document_t *_dimension_named_load(const std::string &folder, const std::string &name, const char *asset_key,
                                       bool *unreadable) {
    std::string file = folder + "/" + _DIMENSION_FILE;
    bool damaged = false;
    int error = 0;
    json_document_t *document = _worlds_json_file_read(file.c_str(), WORLDS_FILE_SIZE_MAX, &damaged, &error);
    if (error) {
        _dimension_unreadable(file, error);
        *unreadable = true;
        return nullptr;
    }
    if (document && document->IsObject()) {
        return document;
    }
    damaged = damaged || document;
    json_document_destroy(document);
    if (damaged) {
        // The copy of the definition written below would replace it: what was in it is kept beside.
        char *side = file_damaged_keep(file.c_str());
        logger_log(LOG_WARN, _TAG, "%s of dimension '%s' is damaged: %s%s%s; using the definition asset '%s'",
                   _DIMENSION_FILE, name.c_str(), side ? "kept as '" : "could not keep it aside", side ? side : "",
                   side ? "'" : "", asset_key);
        if (worlds_notice_fn notice = g_worlds_notice.load()) {
            char line[1024];
            if (side) {
                snprintf(line, sizeof(line), "Damaged file '%s' kept as '%s'; using the definition asset '%s'",
                         file.c_str(), side, asset_key);
            } else {
                snprintf(line, sizeof(line),
                         "Damaged file '%s' could not be kept aside; using the definition asset '%s'", file.c_str(),
                         asset_key);
            }
            notice(line);
        }
        free(side);
    }
    {
        reclaim_read_scope_t read; // an asset stays allocated while it is copied
        const json_value_t *asset = _asset_json(asset_key);
        if (!asset || !asset->IsObject()) {
            logger_log(LOG_WARN, _TAG, "Dimension '%s' skipped: no %s and no definition asset '%s'", name.c_str(),
                       _DIMENSION_FILE, asset_key);
            return nullptr;
        }
        document = _document_copy(*asset);
    }
    if (!document) {
        return nullptr;
    }
    json_value_t definition(asset_key, document->GetAllocator());
    _member_put(*document, *document, "definition", definition);
    if (!_worlds_json_file_write(file.c_str(), document)) {
        logger_log(LOG_WARN, _TAG, "Failed to write '%s' for dimension '%s'", _DIMENSION_FILE, name.c_str());
    }
    return document;
}

// Gathers the world's dimensions: those named by world.json "dimensions" first, then the folders that
// world.json does not name. False only for a dimension folder that cannot be made or no memory.
bool _open_dimensions(world_entry_t *entry, _dims_build_t &build) {
    std::string dims_path = std::string(entry->path) + "/dimensions";
    if (!file_dir_recursive_create(dims_path.c_str())) {
        logger_log(LOG_ERROR, _TAG, "Failed to open '%s'", dims_path.c_str());
        return false;
    }
    _name_slots_t listed(new char[_LIST_MAX][FILE_NAME_SLOT_SIZE]);
    uint32_t listed_count = file_dir_subdirs_list(dims_path.c_str(), _DIMENSION_FILE, listed.get(), _LIST_MAX);

    const json_value_t *named = _value_member(*entry->root, "dimensions");
    if (named && named->IsArray()) {
        build.dims.reserve(listed_count + named->Size());
        build.docs.reserve(listed_count + named->Size());
        for (const json_value_t &element : named->GetArray()) {
            if (!element.IsString() || element.GetStringLength() == 0) {
                continue;
            }
            std::string asset_key(element.GetString(), element.GetStringLength());
            size_t cut = asset_key.find_last_of("/:");
            std::string name = cut == std::string::npos ? asset_key : asset_key.substr(cut + 1);
            if (name.empty() || build.has(name)) {
                continue;
            }
            if (name.size() != strlen(name.c_str()) || !_name_valid(name.c_str())) {
                logger_log(LOG_WARN, _TAG,
                           "Dimension '%s' skipped: invalid dimension name (a-z, A-Z, 0-9, '-' and '_' only)",
                           name.c_str());
                continue;
            }
            std::string folder = dims_path + "/" + name;
            if (!file_dir_recursive_create(folder.c_str())) {
                logger_log(LOG_ERROR, _TAG, "Failed to create the dimension folder '%s'", name.c_str());
                return false;
            }
            bool unreadable = false;
            json_document_t *document = _dimension_named_load(folder, name, asset_key.c_str(), &unreadable);
            if (unreadable || (document && !build.add(name, document))) {
                return false;
            }
        }
    }

    for (uint32_t i = 0; i < listed_count; ++i) {
        std::string name = listed[i];
        if (build.has(name)) {
            continue;
        }
        if (!_name_valid(name.c_str())) {
            logger_log(LOG_WARN, _TAG,
                       "Dimension '%s' skipped: invalid dimension name (a-z, A-Z, 0-9, '-' and '_' only)",
                       name.c_str());
            continue;
        }
        std::string file = dims_path + "/" + name + "/" + _DIMENSION_FILE;
        int error = 0;
        json_document_t *document = _worlds_json_file_read(file.c_str(), WORLDS_FILE_SIZE_MAX, nullptr, &error);
        if (error) {
            _dimension_unreadable(file, error);
            return false;
        }
        if (!document) {
            continue;
        }
        if (!document->IsObject()) {
            logger_log(LOG_WARN, _TAG, "Dimension '%s' skipped: %s is not a JSON object", name.c_str(),
                       _DIMENSION_FILE);
            json_document_destroy(document);
            continue;
        }
        if (!build.add(name, document)) {
            return false;
        }
    }
    return true;
}

// Everything of worlds_open after the lock.
bool _open_body(world_entry_t *entry) {
    if (!_open_complete_temp(entry)) {
        return false;
    }
    _open_identity(entry);
    _dims_free(entry);
    _dims_build_t build;
    if (!_open_dimensions(entry, build)) {
        return false;
    }
    size_t count = build.dims.size();
    if (count > 0) {
        auto *dims = static_cast<dimension_entry_t *>(mem_calloc_q(count, sizeof(dimension_entry_t)));
        auto *docs = static_cast<json_document_t **>(mem_calloc_q(count, sizeof(json_document_t *)));
        if (!dims || !docs) {
            mem_free(dims);
            mem_free(docs);
            return false;
        }
        std::copy(build.dims.begin(), build.dims.end(), dims);
        std::copy(build.docs.begin(), build.docs.end(), docs);
        build.dims.clear();
        build.docs.clear();
        entry->dims = dims;
        entry->dim_docs = docs;
        entry->dim_count = count;
    }
    return true;
}

// The listed world of a key given by a caller; null when the key is invalid (with a warning) or unknown.
world_entry_t *_find_checked(const char *key) {
    if (!_name_valid(key)) {
        logger_log(LOG_WARN, _TAG, "Invalid world key '%s' (a-z, A-Z, 0-9, '-' and '_' only)", key ? key : "(null)");
        return nullptr;
    }
    return _find(key);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// JSON files

json_document_t *_worlds_json_file_read(const char *path, uint64_t max_size, bool *damaged_out, int *unreadable_out) {
    bool damaged_local = false;
    bool &damaged = damaged_out ? *damaged_out : damaged_local;
    damaged = false;
    if (unreadable_out) {
        *unreadable_out = 0;
    }
    if (!path) {
        return nullptr;
    }
    size_t size = 0;
    file_read_status_t status = FILE_READ_FAILED;
    char *text = file_read_capped_alloc(path, max_size, &size, &status);
    if (!text) {
        if (status == FILE_READ_UNREADABLE && unreadable_out) {
            *unreadable_out = errno ? errno : EIO;
            return nullptr;
        }
        damaged = status != FILE_READ_MISSING;
        if (status == FILE_READ_TOO_LARGE) {
            logger_log(LOG_WARN, _TAG, "Refused '%s': %zu bytes, over the limit of %llu", path, size,
                       static_cast<unsigned long long>(max_size));
        }
        return nullptr;
    }
    size_t deep_at = 0;
    if (!json_depth_ok(text, size, &deep_at)) {
        logger_log(LOG_WARN, _TAG, "Invalid JSON in '%s': %s (position %zu)", path, "nesting too deep", deep_at);
        free(text);
        damaged = true;
        return nullptr;
    }
    // Numbers far outside the range of a double would make the parser misread them or crash.
    size_t huge_at = 0;
    if (!json_numbers_tame(text, size, &huge_at)) {
        logger_log(LOG_WARN, _TAG, "Invalid JSON in '%s': %s (position %zu)", path, "number out of range", huge_at);
        free(text);
        damaged = true;
        return nullptr;
    }
    json_document_t *document = json_document_create();
    if (document) {
        document->Parse<rapidjson::kParseFullPrecisionFlag>(text, size);
        if (document->HasParseError()) {
            logger_log(LOG_WARN, _TAG, "Invalid JSON in '%s': %s (position %zu)", path,
                       rapidjson::GetParseError_En(document->GetParseError()), document->GetErrorOffset());
            json_document_destroy(document);
            document = nullptr;
            damaged = true;
        }
    }
    free(text);
    return document;
}

bool _worlds_json_file_write(const char *path, const json_document_t *document) {
    if (!path || !document) {
        return false;
    }
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::PrettyWriter<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    writer.SetIndent(' ', 2);
    if (!document->Accept(writer)) {
        // The writer refuses a number that is not finite: JSON has no form for it. The file keeps what it had.
        logger_log(LOG_ERROR, _TAG, "Failed to write '%s': a number in it is not finite", path);
        return false;
    }
    if (!_file_replace(path, buffer.GetString(), buffer.GetSize())) {
        const int error = errno;
        logger_log(LOG_ERROR, _TAG, "Failed to write '%s'", path);
        errno = error;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Module

void worlds_asset_source_set(worlds_asset_json_fn fn) {
    g_worlds_asset_fn = fn;
}

void worlds_notice_set(worlds_notice_fn fn) {
    g_worlds_notice.store(fn);
}

void worlds_cmdline_register(void) {
    cmdline_register(0, "worlds-dir", "Base directory for world folders (default ./worlds)", true, true);
}

bool worlds_init(const char *folder, uint8_t use_template) {
    if (g_worlds.initialized) {
        logger_log(LOG_WARN, _TAG, "Already initialized");
        return false;
    }
    if (!folder || !*folder) {
        folder = "worlds";
    }
    if (!file_dir_recursive_create(folder)) {
        logger_log(LOG_ERROR, _TAG, "Failed to open the worlds folder '%s'", folder);
        return false;
    }
    g_worlds.base_path = folder;
    g_worlds.initialized = true;
    g_worlds.use_template = use_template;
    g_worlds.event_created = events_type_register("worlds:created");
    g_worlds.event_loaded = events_type_register("worlds:loaded");
    g_worlds.event_closed = events_type_register("worlds:closed");

    _name_slots_t names(new char[_LIST_MAX][FILE_NAME_SLOT_SIZE]);
    uint32_t count = file_dir_subdirs_list(folder, _WORLD_FILE, names.get(), _LIST_MAX);
    for (uint32_t i = 0; i < count; ++i) {
        const char *key = names[i];
        if (!_name_valid(key)) {
            logger_log(LOG_WARN, _TAG, "World '%s' skipped: invalid world key (a-z, A-Z, 0-9, '-' and '_' only)", key);
            continue;
        }
        std::string path = _world_path(key) + "/" + _WORLD_FILE;
        json_document_t *document = _worlds_json_file_read(path.c_str());
        if (!document) {
            continue;
        }
        if (!document->IsObject()) {
            logger_log(LOG_WARN, _TAG, "World '%s' skipped: %s is not a JSON object", key, _WORLD_FILE);
            json_document_destroy(document);
            continue;
        }
        world_entry_t *entry = _entry_make(key, document);
        if (entry) {
            g_worlds.entries.push_back(entry);
        }
    }
    _sorted_rebuild();
    logger_log(LOG_INFO, _TAG, "Found %zu world(s) in '%s'", g_worlds.entries.size(), folder);
    return true;
}

world_entry_t **worlds_list(void) {
    return g_worlds.initialized ? g_worlds.sorted.data() : nullptr;
}

world_entry_t *worlds_get(void) {
    return g_worlds.initialized ? g_worlds.open : nullptr;
}

const char *worlds_base_path_get(void) {
    return g_worlds.initialized ? g_worlds.base_path.c_str() : nullptr;
}

const char *worlds_uuid_get(const world_entry_t *entry) {
    if (!g_worlds.initialized || !entry || !entry->root) {
        return nullptr;
    }
    return _string_member(*entry->root, "uuid");
}

uint64_t worlds_seed_get(const world_entry_t *entry) {
    if (!entry || !entry->root || !entry->root->IsObject()) {
        return 0;
    }
    auto found = entry->root->FindMember("seed");
    if (found == entry->root->MemberEnd()) {
        return 0;
    }
    const json_value_t &seed = found->value;
    if (seed.IsInt64()) {
        return static_cast<uint64_t>(seed.GetInt64());
    }
    if (seed.IsUint64()) {
        return seed.GetUint64();
    }
    if (seed.IsDouble()) {
        double value = seed.GetDouble();
        if (!(value > -9223372036854775808.0 && value < 9223372036854775808.0)) {
            return 0;
        }
        return static_cast<uint64_t>(static_cast<int64_t>(value));
    }
    return 0;
}

bool worlds_key_from_name(const char *name, char *out, size_t size) {
    if (!g_worlds.initialized || !name || !out || size < 64) {
        return false;
    }
    char slug[56];
    if (string_slug_ascii(slug, name, sizeof(slug)) == 0) {
        string_copy(slug, "world", sizeof(slug));
    }
    char candidate[64];
    for (int n = 1; n <= 9999; ++n) {
        if (n == 1) {
            string_copy(candidate, slug, sizeof(candidate));
        } else {
            core_snprintf(candidate, sizeof(candidate), "%s_%d", slug, n);
        }
        if (!_find(candidate) && !file_exists(_world_path(candidate).c_str())) {
            string_copy(out, candidate, size);
            return true;
        }
    }
    return false;
}

bool worlds_create(const char *key, const json_value_t *overrides) {
    if (!g_worlds.initialized) {
        return false;
    }
    if (!_name_valid(key)) {
        logger_log(LOG_WARN, _TAG, "Invalid world key '%s' (a-z, A-Z, 0-9, '-' and '_' only)", key ? key : "(null)");
        return false;
    }
    if (_find(key)) {
        logger_log(LOG_WARN, _TAG, "World '%s' already exists", key);
        return false;
    }
    std::string folder = _world_path(key);
    if (!file_dir_recursive_create(folder.c_str())) {
        logger_log(LOG_ERROR, _TAG, "Failed to create the world folder '%s'", key);
        return false;
    }
    json_document_t *document = nullptr;
    bool from_template = false;
    if (g_worlds.use_template) {
        reclaim_read_scope_t read; // an asset stays allocated while it is copied
        const json_value_t *templ = _asset_json(_TEMPLATE_KEY);
        from_template = templ && templ->IsObject();
        document = from_template ? _document_copy(*templ) : nullptr;
    }
    if (from_template) {
        if (!document || (overrides && !_json_merge(*document, *document, *overrides))) {
            json_document_destroy(document);
            return false;
        }
        _worlds_seed_ensure(*document);
        _worlds_uuid_ensure(*document);
    } else {
        document = json_document_create();
        if (!document) {
            return false;
        }
        document->SetObject();
        if (overrides && !_json_merge(*document, *document, *overrides)) {
            json_document_destroy(document);
            return false;
        }
        json_value_t temp(true);
        _member_put(*document, *document, "temp", temp);
    }
    std::string path = folder + "/" + _WORLD_FILE;
    if (file_exists(path.c_str())) {
        // A world.json that could not be listed (damaged or too large) holds the world's seed and identity: a
        // new one over it would change the terrain under the chunks already saved.
        logger_log(LOG_ERROR, _TAG, "World '%s' not created: its %s exists but cannot be read; repair or remove it",
                   key, _WORLD_FILE);
        json_document_destroy(document);
        return false;
    }
    if (!_worlds_json_file_write(path.c_str(), document)) {
        json_document_destroy(document);
        return false;
    }
    world_entry_t *entry = _entry_make(key, document);
    if (!entry) {
        return false;
    }
    g_worlds.entries.push_back(entry);
    _sorted_rebuild();
    logger_log(LOG_INFO, _TAG, "Created world '%s'", key);
    _dispatch(g_worlds.event_created, key);
    return true;
}

bool worlds_open(world_entry_t *entry) {
    if (!g_worlds.initialized || !entry) {
        return false;
    }
    if (std::find(g_worlds.entries.begin(), g_worlds.entries.end(), entry) == g_worlds.entries.end()) {
        return false;
    }
    if (g_worlds.open) {
        logger_log(LOG_WARN, _TAG, "Cannot open '%s': '%s' is already open", entry->key, g_worlds.open->key);
        return false;
    }
    if (!_lock_take(entry)) {
        return false;
    }
    if (!_open_body(entry)) {
        // A world that did not open is not this process's: leave no lock naming it.
        _lock_release(entry);
        return false;
    }
    g_worlds.open = entry;
    logger_log(LOG_INFO, _TAG, "Opened world '%s' (%zu dimension(s))", entry->key,
               static_cast<size_t>(entry->dim_count));
    _dispatch(g_worlds.event_loaded, entry->key);
    return true;
}

bool worlds_name_set(const char *key, const char *name) {
    if (!g_worlds.initialized || !key || !name || !*name) {
        return false;
    }
    world_entry_t *entry = _find_checked(key);
    if (!entry) {
        if (_name_valid(key)) {
            logger_log(LOG_WARN, _TAG, "Cannot rename world '%s': not found", key);
        }
        return false;
    }
    if (strcmp(entry->name, name) == 0) {
        return true;
    }
    if (entry == g_worlds.open || _lock_held_by_other(entry)) {
        logger_log(LOG_WARN, _TAG, "Cannot rename world '%s': it is open", key);
        return false;
    }
    json_document_t *document = _document_copy(*entry->root);
    bool ok = document != nullptr;
    if (ok) {
        json_value_t value(name, document->GetAllocator());
        _member_put(*document, *document, "name", value);
        std::string path = std::string(entry->path) + "/" + _WORLD_FILE;
        ok = _worlds_json_file_write(path.c_str(), document) && _entry_doc_replace(entry, document);
    }
    if (!ok) {
        json_document_destroy(document);
        logger_log(LOG_ERROR, _TAG, "Failed to rename world '%s': could not write its %s", key, _WORLD_FILE);
        return false;
    }
    _sorted_rebuild();
    logger_log(LOG_INFO, _TAG, "Renamed world '%s' to '%s'", key, name);
    return true;
}

bool worlds_delete(const char *key, char *reason, size_t capacity) {
    auto refuse = [&](const char *why) {
        if (reason && capacity > 0) {
            string_copy(reason, why, capacity);
        }
        return false;
    };
    if (reason && capacity > 0) {
        reason[0] = '\0';
    }
    if (!g_worlds.initialized || !key) {
        return refuse("no such world");
    }
    world_entry_t *entry = _find_checked(key);
    if (!entry) {
        if (!_name_valid(key)) {
            return refuse("invalid world key");
        }
        logger_log(LOG_WARN, _TAG, "Cannot delete world '%s': not found", key);
        return refuse("not found");
    }
    if (entry == g_worlds.open) {
        logger_log(LOG_WARN, _TAG, "Cannot delete world '%s': it is open", key);
        return refuse("it is open");
    }
    // A world another holds (a singleplayer game's server, a dedicated server, another client's game) keeps its
    // files. Its lock stays held by us while the folder goes, so no server opens it meanwhile.
    int lock_fd = -1;
    std::string why;
    if (_lock_held_by_other(entry, &lock_fd, &why)) {
        logger_log(LOG_WARN, _TAG, "Cannot delete world '%s': %s", key, why.c_str());
        return refuse(why.c_str());
    }
    // The folder is first moved aside in one step, in place of an empty folder made for it: a server that tries the
    // world from now on finds no folder, never one half removed.
    std::string aside = g_worlds.base_path + "/.deleting-XXXXXX";
    bool moved = mkdtemp(aside.data()) != nullptr;
    int error = moved ? 0 : errno;
    if (moved && rename(entry->path, aside.c_str()) != 0) {
        error = errno;
        moved = false;
        rmdir(aside.c_str());
    }
    if (!moved) {
        if (lock_fd >= 0) {
            close(lock_fd);
        }
        why = std::string("its folder cannot be moved (") + strerror(error) + ")";
        logger_log(LOG_WARN, _TAG, "Cannot delete world '%s': %s", key, why.c_str());
        return refuse(why.c_str());
    }
    bool removed = file_dir_remove(aside.c_str());
    if (!removed) {
        // What is left goes back under the world's key, where the player finds it.
        if (rename(aside.c_str(), entry->path) != 0) {
            logger_log(LOG_WARN, _TAG, "What is left of world '%s' stays in '%s'", key, aside.c_str());
        }
        logger_log(LOG_WARN, _TAG, "World '%s' folder could not be fully removed", key);
        refuse("its folder could not be fully removed");
    }
    if (lock_fd >= 0) {
        close(lock_fd);
    }
    logger_log(LOG_INFO, _TAG, "Deleted world '%s'", key);
    g_worlds.entries.erase(std::find(g_worlds.entries.begin(), g_worlds.entries.end(), entry));
    _entry_free(entry);
    _sorted_rebuild();
    return removed;
}

uint32_t worlds_disabled_plugins_get(const char *key, char (*out)[WORLDS_PLUGIN_NAME_SIZE], uint32_t max) {
    if (!g_worlds.initialized || !key || !out || max == 0) {
        return 0;
    }
    world_entry_t *entry = _find_checked(key);
    if (!entry) {
        return 0;
    }
    std::string path = std::string(entry->path) + "/disabled_plugins.json";
    json_document_t *document = _worlds_json_file_read(path.c_str());
    if (!document) {
        return 0;
    }
    uint32_t count = 0;
    const json_value_t *disabled = document->IsObject() ? _value_member(*document, "disabled") : nullptr;
    if (disabled && disabled->IsArray()) {
        for (const json_value_t &element : disabled->GetArray()) {
            if (count >= max) {
                break;
            }
            if (element.IsString() && element.GetStringLength() > 0) {
                string_copy(out[count++], element.GetString(), WORLDS_PLUGIN_NAME_SIZE);
            }
        }
    }
    json_document_destroy(document);
    return count;
}

bool worlds_disabled_plugins_set(const char *key, const char *const *names, uint32_t count) {
    if (!g_worlds.initialized || !key || (!names && count > 0)) {
        return false;
    }
    world_entry_t *entry = _find_checked(key);
    if (!entry) {
        if (_name_valid(key)) {
            logger_log(LOG_WARN, _TAG, "Cannot set the disabled plugins of unknown world '%s'", key);
        }
        return false;
    }
    json_document_t *document = json_document_create();
    bool ok = document != nullptr;
    if (ok) {
        auto &allocator = document->GetAllocator();
        document->SetObject();
        json_value_t list(rapidjson::kArrayType);
        for (uint32_t i = 0; i < count; ++i) {
            if (names[i] && names[i][0]) {
                list.PushBack(json_value_t(names[i], allocator), allocator);
            }
        }
        document->AddMember("disabled", list, allocator);
        std::string path = std::string(entry->path) + "/disabled_plugins.json";
        ok = _worlds_json_file_write(path.c_str(), document);
    }
    json_document_destroy(document);
    if (!ok) {
        logger_log(LOG_ERROR, _TAG, "Failed to write the disabled plugins of world '%s'", key);
        return false;
    }
    logger_log(LOG_INFO, _TAG, "World '%s': %zu plugin(s) disabled", key, static_cast<size_t>(count));
    return true;
}

bool worlds_reload(void) {
    if (!g_worlds.initialized || !g_worlds.open) {
        return false;
    }
    world_entry_t *entry = g_worlds.open;
    std::string path = std::string(entry->path) + "/" + _WORLD_FILE;
    json_document_t *document = _worlds_json_file_read(path.c_str());
    if (!document || !document->IsObject() || !_entry_doc_replace(entry, document)) {
        json_document_destroy(document);
        logger_log(LOG_WARN, _TAG, "Reload of '%s' skipped: %s is unreadable; keeping current config", entry->key,
                   _WORLD_FILE);
        return false;
    }
    _sorted_rebuild();
    logger_log(LOG_INFO, _TAG, "Reloaded world '%s' config", entry->key);
    _dispatch(g_worlds.event_loaded, entry->key);
    return true;
}

void worlds_shutdown(void) {
    if (!g_worlds.initialized) {
        return;
    }
    if (g_worlds.open) {
        _dispatch(g_worlds.event_closed, g_worlds.open->key);
        _lock_release(g_worlds.open);
    }
    for (world_entry_t *entry : g_worlds.entries) {
        _entry_free(entry);
    }
    g_worlds = _worlds_state_t();
}
