// Asset and registry sync: the cache folder of a server world with its "manifest.json", the ASSETS_REQUEST /
// ASSETS_MANIFEST / ASSETS_CHUNK / ASSETS_END exchange, storing and dropping bundle files, loading the folder
// into the asset store as an outside folder, applying REGISTRY_SYNC and finishing the sync (state 4 to 5).
//
// Everything the server says here is checked before it touches memory or the disk: the manifest's counts and
// sizes against CLIENT_ASSET_*, every piece against its bundle in 64-bit arithmetic, every bundle name against
// the name rules of net/client.h before it becomes a path under the cache folder.
#include "console/assets.h"
#include "content/registries.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/net/buffer.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "net/client_internal.h"
#include "net/compress.h"

#include "rapidjson/writer.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

namespace {

// The same key is registered by _client_assets_config_register and read for every ASSETS_MANIFEST
// frame, so both sides must keep using this constant.
const char *const _KEY_RAW_MB = "net.assets_raw_mb";
const char *const _MANIFEST = "manifest.json";
// Lives in the same folder as the final manifest, so the rename in _manifest_write stays within
// one file system.
const char *const _MANIFEST_TMP = "manifest.json.tmp";
constexpr uint32_t _VALUES_FIRST = 64;

// A bundle name that may become a path below the cache folder (rules in net/client.h).
bool _bundle_name_safe(const char *name) {
    // Looks at no more than 256 bytes: a result of 256 means no terminator was found and the name
    // is refused. This test has to stay first in the condition, because strstr and strchr need a
    // terminated string and run only once the length has passed.
    const size_t length = strnlen(name, 256);
    if (length == 0 || length > 255 || name[0] == '/' || name[length - 1] == '/' || strstr(name, "..") ||
        !strchr(name, '/')) {
        return false;
    }
    size_t component = 0; // length of the component being read
    for (size_t i = 0; i < length; ++i) {
        const char c = name[i];
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.' || c == '/';
        if (!ok) {
            return false;
        }
        if (c == '/') {
            // For "a//b" the second slash finds component at 0. For "a/./b" it finds component at
            // 1 with a dot before it. ".." never gets this far, since strstr has refused it above.
            if (component == 0 || (component == 1 && name[i - 1] == '.')) {
                return false; // "//" or a "." component
            }
            component = 0;
        } else {
            ++component;
        }
    }
    // The loop judges a component only when a slash ends it, so the last one is judged here: "a/."
    // ends with component at 1 and a final dot and is refused, while "a/b" passes.
    return !(component == 1 && name[length - 1] == '.');
}

std::string _cache_path(const char *cache_dir, const char *relative) {
    return std::string(cache_dir) + "/" + relative;
}

// The cache's manifest as a JSON object; an empty object when it is missing, unreadable or not an object.
// *found tells whether a usable object was read.
json_document_t _manifest_read(const char *cache_dir, bool *found) {
    json_document_t document = json_document_make();
    *found = false;
    const std::string path = _cache_path(cache_dir, _MANIFEST);
    size_t size = 0;
    char *text = file_read_alloc(path.c_str(), &size);
    if (text) {
        // The nesting depth is checked before Parse, which recurses into nested values, so a
        // deeply nested file on disk cannot exhaust the stack. A file that fails the check is left
        // unparsed and ends up in the empty object branch.
        if (json_depth_ok(text, size, nullptr)) {
            document.Parse(text, size);
        }
        free(text);
    }
    if (!document.HasParseError() && document.IsObject()) {
        *found = true;
    } else {
        // Callers walk the members without looking at *found first, so the result has to be an
        // object even when nothing could be read.
        document.SetObject();
    }
    return document;
}

// Writes the manifest compact to a temporary file, forces it to the device and renames it into place.
bool _manifest_write(const char *cache_dir, const json_document_t &document) {
    json_string_buffer_t buffer(&json_allocator);
    rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t> writer(
        buffer, &json_allocator);
    if (!document.Accept(writer)) {
        return false;
    }
    const std::string temporary = _cache_path(cache_dir, _MANIFEST_TMP);
    const std::string path = _cache_path(cache_dir, _MANIFEST);
    file_handle_t *handle = file_handle_open(temporary.c_str(), FILE_HANDLE_CREATE_TRUNCATE);
    if (!handle) {
        return false;
    }
    // The data is synced before the rename. In the other order a crash could leave "manifest.json"
    // pointing at a file whose contents never reached the device.
    bool ok = file_handle_write_at(handle, 0, buffer.GetString(), buffer.GetSize()) && file_handle_sync(handle);
    file_handle_close(handle);
    // The rename replaces the old manifest in one step, so a reader finds either the old or the
    // new one. On any failure up to here the temporary file is removed and the old manifest stays
    // as it was.
    ok = ok && file_rename(temporary.c_str(), path.c_str());
    if (!ok) {
        unlink(temporary.c_str());
        return false;
    }
    // Makes the rename itself durable. Its outcome does not change the result, because the new
    // manifest is already in place.
    file_dir_sync(cache_dir);
    return true;
}

// The bytes a bundle unpacks to.
uint64_t _bundle_raw(const packet_asset_bundle_t &bundle) {
    // For a bundle without the compressed flag the announced raw_size is ignored, since the stored
    // bytes are written to disk as they are.
    return (bundle.flags & PACKET_ASSET_COMPRESSED) ? bundle.raw_size : bundle.stored_size;
}

// The bytes of the cached bundles that stay beside an answer: the files "manifest.json" lists, unless a row of the
// answer replaces them or the answer names them obsolete.
uint64_t _cached_raw_kept(const char *cache_dir, const packet_assets_manifest_t &rows,
                          const packet_assets_manifest_t &piece) {
    bool found = false;
    json_document_t document = _manifest_read(cache_dir, &found);
    if (!found) {
        return 0;
    }
    std::unordered_set<std::string> replaced;
    std::unordered_set<uint64_t> obsolete;
    // Both the rows gathered from earlier frames and those of the frame being handled count,
    // because session->manifest does not hold the new frame yet at this point.
    for (const packet_assets_manifest_t *part : {&rows, &piece}) {
        for (uint32_t i = 0; i < part->bundle_count; ++i) {
            replaced.insert(part->bundles[i].name);
        }
        obsolete.insert(part->obsolete, part->obsolete + part->obsolete_count);
    }
    uint64_t total = 0;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        const char *name = it->name.GetString();
        // An entry that a row replaces is already counted through that row, so counting its old
        // file as well would charge it twice. Obsolete values are compared by key, which is built
        // from name and value together, so the same name with another value is not matched.
        if (!it->value.IsUint64() || !_bundle_name_safe(name) || replaced.count(name) ||
            obsolete.count(net_asset_bundle_key(name, it->value.GetUint64()))) {
            continue;
        }
        struct stat info {};
        // The size on disk is the unpacked size, as _client_assets_end_handle writes bundles
        // unpacked. A listed file that is missing adds nothing.
        if (stat(_cache_path(cache_dir, name).c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            total += static_cast<uint64_t>(info.st_size);
        }
    }
    return total;
}

// ---- scanning the cache for ASSETS_REQUEST

struct _scan_t {
    std::unordered_map<std::string, uint64_t> members; // manifest members with an unsigned integer value
    uint64_t *values;
    uint32_t count;
    uint32_t capacity;
    // Adds up with unsigned wraparound, so the result does not depend on the order in which the
    // folder walk meets the files.
    uint64_t sum;
    bool out_of_memory;
};

// Called by file_dir_walk for the files of the cache. Only a file whose relative path equals a
// manifest member is claimed, so strays and half-finished leftovers are passed over. It returns
// false only when the array cannot grow, and sets out_of_memory so that the caller can tell this
// from a failed walk.
bool _manifest_file_scan(const char *path, const char *relative, void *user) {
    (void)path;
    _scan_t *scan = static_cast<_scan_t *>(user);
    auto it = scan->members.find(relative);
    if (it == scan->members.end()) {
        return true;
    }
    if (scan->count == scan->capacity) {
        // Capacity runs 64, 128, 256 and so on. If growing fails, scan->values still holds the old
        // block, which _client_assets_cache_list then frees.
        const uint32_t capacity = scan->capacity ? scan->capacity * 2 : _VALUES_FIRST;
        uint64_t *grown = static_cast<uint64_t *>(mem_realloc_q(scan->values, sizeof(uint64_t) * capacity));
        if (!grown) {
            scan->out_of_memory = true;
            return false;
        }
        scan->values = grown;
        scan->capacity = capacity;
    }
    const uint64_t value = net_asset_bundle_key(relative, it->second);
    scan->values[scan->count++] = value;
    scan->sum += value;
    return true;
}

// Closes the connection from the worker, or asks the worker to close it from another thread.
void _fail(client_network_t *session, bool on_worker, const char *reason) {
    if (on_worker) {
        _client_conn_close(session, reason, 0);
    } else {
        client_network_disconnect_reason(session, reason);
    }
}

// Called after each of the two flags is set, because the registry and the assets may finish in
// either order. The call that finds both set while the state is still SYNCING moves the session
// on; the other returns without effect.
void _sync_finish_try(client_network_t *session) {
    {
        _client_lock_t lock(session);
        if (session->state != CLIENT_NET_SYNCING || !session->assets_done || !session->registry_done) {
            return;
        }
    }
    // The state changes before the first ping goes out and before chunk spawning starts, so both
    // happen in a session that is already PLAYING.
    _client_conn_state_set(session, CLIENT_NET_PLAYING, "", -1.0f);
    uint8_t body[8];
    net_buffer_t writer;
    net_buffer_write_init(&writer, body, sizeof body);
    packet_ping_write(&writer, _client_now_us());
    client_network_send_unreliable(session, PACKET_PING, body, writer.position);
    _client_chunks_spawn_start(session);
}

void _progress_event(client_network_t *session, uint64_t received, uint64_t stored) {
    // With 3 of 4 stored bytes received this gives 0.75. An answer that announces no bytes counts
    // as complete, which also avoids a division by zero. The division is done in double, as the
    // byte counts can exceed what a float holds exactly.
    const float progress = stored == 0 ? 1.0f : static_cast<float>(static_cast<double>(received) / stored);
    _client_conn_event(session, CLIENT_NET_SYNCING, 0, "base:loading.downloading_assets", progress);
}

} // namespace

// Brings "manifest.json" in line with the folder and returns how many obsolete entries were
// dropped. The indices in stored refer to manifest->bundles and must name bundles whose files are
// already written. Obsolete entries go first, then the stored ones are updated or added, and the
// whole is written once at the end.
uint32_t _client_assets_manifest_update(const char *cache_dir, const packet_assets_manifest_t *manifest,
                                        const std::vector<uint32_t> &stored) {
    bool found = false;
    json_document_t document = _manifest_read(cache_dir, &found);
    uint32_t dropped = 0;
    if (manifest->obsolete_count > 0) {
        std::unordered_set<uint64_t> obsolete(manifest->obsolete, manifest->obsolete + manifest->obsolete_count);
        // A new version of a bundle has the same file name as the old one. When the old key is
        // listed obsolete, the file at that path already holds the new bytes, so names just stored
        // are exempt from removal and get their new key further down.
        std::unordered_set<std::string> stored_names;
        for (uint32_t index : stored) {
            stored_names.insert(manifest->bundles[index].name);
        }
        for (auto it = document.MemberBegin(); it != document.MemberEnd();) {
            const char *name = it->name.GetString();
            if (!it->value.IsUint64() || !obsolete.count(net_asset_bundle_key(name, it->value.GetUint64())) ||
                stored_names.count(name)) {
                ++it;
                continue;
            }
            char text[256];
            _client_log_text(text, sizeof text, name);
            // The names come from a file on disk, so they pass the same rules as the server's
            // before one is used as a path to delete. An entry with an unsafe name still leaves
            // the manifest, but nothing on disk is touched for it.
            if (_bundle_name_safe(name)) {
                const std::string path = _cache_path(cache_dir, name);
                if (file_exists(path.c_str()) && !file_dir_remove(path.c_str())) {
                    logger_log(LOG_WARN, CLIENT_LOG_TAG, "Could not remove the stale asset bundle '%s'", text);
                }
            }
            logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Dropped the stale asset bundle '%s'", text);
            // EraseMember returns the iterator to the member after the erased one, so the loop
            // must not advance again here.
            it = document.EraseMember(it);
            ++dropped;
        }
    }
    std::unordered_map<std::string, size_t> index;
    for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
        // Positions are kept rather than iterators, because AddMember below may move the member
        // array and leave iterators dangling. The index is built after the erasing, which shifts
        // positions.
        index.emplace(it->name.GetString(), static_cast<size_t>(it - document.MemberBegin()));
    }
    for (uint32_t i : stored) {
        const packet_asset_bundle_t &bundle = manifest->bundles[i];
        auto found_member = index.find(bundle.name);
        // If an answer lists a name twice, the later row wins here, just as its file was written
        // last.
        if (found_member != index.end()) {
            (document.MemberBegin() + found_member->second)->value.SetUint64(bundle.key);
            continue;
        }
        // Passing the allocator makes the JSON value own a copy of the name.
        json_value_t name(bundle.name, document.GetAllocator());
        document.AddMember(name, json_value_t(bundle.key), document.GetAllocator());
        index.emplace(bundle.name, static_cast<size_t>(document.MemberCount() - 1));
    }
    if (!_manifest_write(cache_dir, document)) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Failed to write the asset cache manifest");
    }
    return dropped;
}

// Builds session->cache_dir. A world with a non-zero id gets a folder of its own, independent of
// the address it is reached at; otherwise the folder is derived from host and port, so worlds
// served in turn at one address share it.
bool _client_cache_dir_build(client_network_t *session, const uuid_t *world_uuid) {
    char name[80];
    if (world_uuid && !uuid_is_zero(world_uuid)) {
        uuid_format(world_uuid, name);
    } else {
        // Made of a-z, 0-9 and '_' only, whatever the host text holds.
        char slug[CLIENT_NET_HOST_MAX];
        // A host text with nothing usable gives an empty slug, and "host" stands in for it: port
        // 7000 then gives "cache/servers/host_7000".
        if (string_slug_ascii(slug, session->host, sizeof slug) == 0) {
            string_copy(slug, "host", sizeof slug);
        }
        core_snprintf(name, sizeof name, "%s_%u", slug, session->port);
    }
    const int length = core_snprintf(session->cache_dir, sizeof session->cache_dir, "cache/servers/%s", name);
    // A length equal to or above the buffer size means the path was cut off. It is cleared, since
    // a shortened path could be the folder of another server.
    if (length < 0 || static_cast<size_t>(length) >= sizeof session->cache_dir) {
        session->cache_dir[0] = '\0';
        return false;
    }
    return true;
}

// Drops everything gathered for the current answer. The fields are moved to locals and reset under
// the lock, so another thread holding it sees either the full state or none, and the freeing
// happens afterwards without the lock. With nothing gathered it leaves the same empty state, so it
// can be called again.
void _client_assets_free(client_network_t *session) {
    packet_assets_manifest_t manifest;
    uint8_t **data;
    uint64_t *received;
    {
        _client_lock_t lock(session);
        manifest = session->manifest;
        data = session->bundle_data;
        received = session->bundle_received;
        session->manifest = packet_assets_manifest_t{};
        session->manifest_present = 0;
        session->bundle_data = nullptr;
        session->bundle_received = nullptr;
        session->total_stored = 0;
        session->total_received = 0;
    }
    if (data) {
        // Entries are null for bundles of which no bytes arrived. The loop relies on bundle_count
        // covering only initialised entries, which _client_assets_manifest_handle keeps true even
        // when growing its arrays fails halfway.
        for (uint32_t i = 0; i < manifest.bundle_count; ++i) {
            mem_free_q(data[i]);
        }
    }
    mem_free_q(data);
    mem_free_q(received);
    packet_assets_manifest_free(&manifest);
}

// Lists what the cache can honestly claim: bundles that are both in the manifest and on disk. The
// caller owns *values and releases it with mem_free_q; it may be null with a count of 0.
void _client_assets_cache_list(const char *cache_dir, uint64_t **values, uint32_t *count, uint64_t *sum) {
    _scan_t scan{};
    bool manifest_found = false;
    {
        json_document_t document = _manifest_read(cache_dir, &manifest_found);
        for (auto it = document.MemberBegin(); it != document.MemberEnd(); ++it) {
            if (it->value.IsUint64()) {
                scan.members.emplace(it->name.GetString(), it->value.GetUint64());
            }
        }
    }
    // Without a usable manifest nothing is claimed, even if bundle files are present, because
    // their keys cannot be known.
    if (manifest_found) {
        const bool walked = file_dir_walk(cache_dir, _manifest_file_scan, &scan);
        // A partial list would give a sum that describes neither the cache nor an empty one, so
        // all of it is discarded and the request goes out as if nothing were cached.
        if (scan.out_of_memory) {
            mem_free_q(scan.values);
            scan.values = nullptr;
            scan.count = 0;
            scan.sum = 0;
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Out of memory listing the asset cache; re-fetching everything");
        } else if (!walked) {
            // What was found before the walk failed stays in the result; the bundles not reached
            // are simply not claimed.
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Could not scan the asset cache '%s'", cache_dir);
        } else if (scan.count < scan.members.size()) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG,
                       "Asset cache is missing %zu of %zu cached bundle(s); re-fetching them from the server",
                       scan.members.size() - scan.count, scan.members.size());
        }
    }
    *values = scan.values;
    *count = scan.count;
    *sum = scan.sum;
}

// Starts an asset exchange, for a connect as well as for a reload. on_worker must say whether the
// caller is the worker thread, since it decides how a failed request ends the connection.
void _client_assets_request_send(client_network_t *session, bool on_worker) {
    // Must come first: leftovers with manifest_present set would make the next ASSETS_MANIFEST
    // frame count as a continuation of the previous answer.
    _client_assets_free(session);
    char cache_dir[CLIENT_NET_CACHE_DIR_MAX];
    uint64_t checksum;
    {
        _client_lock_t lock(session);
        string_copy(cache_dir, session->cache_dir, sizeof cache_dir);
        checksum = session->server_checksum;
        // The checksum is used once. A later reload finds 0 here unless a new one was set, so it
        // sends its full list instead of trusting an old value.
        session->server_checksum = 0;
    }

    uint64_t *values = nullptr;
    uint32_t count = 0;
    uint64_t sum = 0;
    _client_assets_cache_list(cache_dir, &values, &count, &sum);

    const uint32_t found = count;
    // The test against 0 keeps an empty cache and an absent checksum, both 0, from passing for a
    // match.
    const bool in_sync = sum != 0 && sum == checksum;
    // When in sync only the sum is sent, with a count of 0. The request borrows values, so the
    // array is freed only after the request has been written.
    packet_assets_request_t request{sum, in_sync ? 0u : count, in_sync ? nullptr : values};

    // Enter state 4 first, so that an answer the worker reads at once is accepted.
    logger_log(LOG_DEBUG, CLIENT_LOG_TAG, "Requested assets (%u cached bundle(s)%s)", found,
               in_sync ? ", already in sync" : "");
    _client_conn_state_set(session, CLIENT_NET_SYNCING, "base:loading.downloading_assets", -1.0f);

    // Eight bytes for the sum, four for the count and eight for each value: three cached bundles
    // make 36 bytes.
    const uint64_t size = 12 + 8ull * request.count;
    bool sent = false;
    // A list that does not fit one frame is not split. sent stays false and the connection is
    // ended below, as it is when allocation, writing or sending fails.
    if (size <= PACKET_FRAME_MAX) {
        uint8_t *body = static_cast<uint8_t *>(mem_alloc_q(size));
        if (body) {
            net_buffer_t writer;
            net_buffer_write_init(&writer, body, size);
            sent = packet_assets_request_write(&writer, &request) &&
                   client_network_send_reliable(session, PACKET_ASSETS_REQUEST, body, writer.position);
            mem_free_q(body);
        }
    }
    mem_free_q(values);
    if (!sent) {
        _fail(session, on_worker, "Failed to request assets");
    }
}

void _client_registry_sync_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    registries_t *registries = registries_instance_get();
    bool ok = true;
    // Without a registries instance the payload is left unread and the step still counts as good.
    if (registries) {
        net_buffer_t reader;
        net_buffer_read_init(&reader, payload, length);
        ok = registries->deserialize(&reader);
    }
    if (ok) {
        logger_log(LOG_INFO, CLIENT_LOG_TAG, "Registry sync complete");
    } else {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Malformed REGISTRY_SYNC, ignoring");
    }
    {
        _client_lock_t lock(session);
        // Set for a malformed payload too, so a bad REGISTRY_SYNC costs a warning but does not
        // leave the session stuck in SYNCING.
        session->registry_done = 1;
    }
    _sync_finish_try(session);
}

// One ASSETS_MANIFEST frame. A server whose manifest does not fit one frame continues it in the next ones:
// every manifest before ASSETS_END belongs to the same answer, its rows and obsolete values append, and chunk
// indices count across the frames. The bounds hold for the whole answer.
void _client_assets_manifest_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    packet_assets_manifest_t piece;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_assets_manifest_read_alloc(&reader, &piece)) {
        _client_assets_free(session);
        _client_conn_close(session, "Malformed asset manifest", 0);
        return;
    }
    // The transfer state belongs to the worker while state 4 lasts; no lock needed to read it here.
    const bool continued = session->manifest_present != 0;
    const uint32_t before = continued ? session->manifest.bundle_count : 0;
    const uint32_t obsolete_before = continued ? session->manifest.obsolete_count : 0;
    uint64_t total = continued ? session->total_stored : 0;
    // Bound what the server announces before anything is sized by it.
    bool too_large = false;
    // Both counts are added in 64 bits, so a huge count in one frame cannot wrap below the limit.
    // Passing this check also means that count, computed further down in 32 bits, is exact.
    if (static_cast<uint64_t>(before) + piece.bundle_count > CLIENT_ASSET_BUNDLES_MAX) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Asset manifest lists %llu bundles, more than %u",
                   static_cast<unsigned long long>(static_cast<uint64_t>(before) + piece.bundle_count),
                   CLIENT_ASSET_BUNDLES_MAX);
        too_large = true;
    }
    for (uint32_t i = 0; i < piece.bundle_count && !too_large; ++i) {
        const packet_asset_bundle_t &bundle = piece.bundles[i];
        // Both sizes are checked whatever the flags say, and before the row is added to total.
        if (bundle.stored_size > CLIENT_ASSET_BUNDLE_MAX || bundle.raw_size > CLIENT_ASSET_BUNDLE_MAX) {
            char text[256];
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Asset bundle '%s' announces %u stored and %u raw bytes, above %llu",
                       _client_log_text(text, sizeof text, bundle.name), bundle.stored_size, bundle.raw_size,
                       static_cast<unsigned long long>(CLIENT_ASSET_BUNDLE_MAX));
            too_large = true;
        }
        total += bundle.stored_size;
    }
    if (!too_large && total > CLIENT_ASSET_TOTAL_MAX) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Asset manifest announces %llu stored bytes, above %llu",
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(CLIENT_ASSET_TOTAL_MAX));
        too_large = true;
    }
    if (too_large) {
        packet_assets_manifest_free(&piece);
        _client_assets_free(session);
        _client_conn_close(session, "Asset manifest too large", 0);
        return;
    }
    // What it all unpacks to, with the cached bundles that stay, against the setting: checked before any byte of
    // it is received, unpacked or written.
    {
        uint64_t raw = 0;
        const packet_assets_manifest_t none{};
        const packet_assets_manifest_t &rows = continued ? session->manifest : none;
        for (uint32_t i = 0; i < rows.bundle_count; ++i) {
            raw += _bundle_raw(rows.bundles[i]);
        }
        for (uint32_t i = 0; i < piece.bundle_count; ++i) {
            raw += _bundle_raw(piece.bundles[i]);
        }
        char cache_dir[CLIENT_NET_CACHE_DIR_MAX];
        {
            _client_lock_t lock(session);
            string_copy(cache_dir, session->cache_dir, sizeof cache_dir);
        }
        const uint64_t cached = _cached_raw_kept(cache_dir, rows, piece);
        const int64_t setting = config_int_get(_KEY_RAW_MB);
        // A setting of 0 or below falls back to the default instead of refusing every server.
        const uint64_t allowed_mb = setting > 0 ? static_cast<uint64_t>(setting) : CLIENT_ASSET_RAW_MB_DEFAULT;
        if (raw + cached > allowed_mb << 20) {
            // Rounds up, so the message never shows equal figures: with 512 MB allowed, a total of
            // 512 MB and one byte is reported as 513 MB.
            const unsigned long long total_mb = (raw + cached + (1u << 20) - 1) >> 20;
            logger_log(LOG_WARN, CLIENT_LOG_TAG,
                       "The server's assets unpack to %llu bytes (%llu announced, %llu cached), more than the %llu MB "
                       "of \"net.assets_raw_mb\": not joining",
                       static_cast<unsigned long long>(raw + cached), static_cast<unsigned long long>(raw),
                       static_cast<unsigned long long>(cached), static_cast<unsigned long long>(allowed_mb));
            char reason[64];
            core_snprintf(reason, sizeof reason, "Server assets too large: %llu MB unpacked, %llu MB allowed", total_mb,
                          static_cast<unsigned long long>(allowed_mb));
            packet_assets_manifest_free(&piece);
            _client_assets_free(session);
            _client_conn_close(session, reason, 0);
            return;
        }
    }
    const uint32_t count = before + piece.bundle_count;
    const uint32_t obsolete_count = obsolete_before + piece.obsolete_count;
    // A shallow copy: its pointers are the session's own. Once a realloc below succeeds, the
    // session's pointer may be stale, so no path may return before the values are stored back
    // under the lock.
    packet_assets_manifest_t manifest = continued ? session->manifest : packet_assets_manifest_t{};
    uint8_t **data = continued ? session->bundle_data : nullptr;
    uint64_t *received = continued ? session->bundle_received : nullptr;
    bool grown = true;
    // An answer may list no bundles at all; the arrays then stay as they are and no block of size
    // zero is requested.
    if (piece.bundle_count > 0) {
        auto *rows = static_cast<packet_asset_bundle_t *>(
            mem_realloc_q(manifest.bundles, static_cast<size_t>(count) * sizeof(packet_asset_bundle_t)));
        grown = grown && rows;
        // After a failed realloc the old block is still valid and still owned, so its pointer is
        // kept for the later free. The same holds for data and received.
        manifest.bundles = rows ? rows : manifest.bundles;
        auto *more_data = static_cast<uint8_t **>(mem_realloc_q(data, static_cast<size_t>(count) * sizeof(uint8_t *)));
        grown = grown && more_data;
        data = more_data ? more_data : data;
        auto *more_received =
            static_cast<uint64_t *>(mem_realloc_q(received, static_cast<size_t>(count) * sizeof(uint64_t)));
        grown = grown && more_received;
        received = more_received ? more_received : received;
        if (grown) {
            // With 100 rows before and 50 in this frame, entries 100 to 149 are filled and the
            // older ones keep their progress. The rows are copied bytewise and the frame is freed
            // afterwards, so a row must not point into memory that the frame owns.
            memcpy(manifest.bundles + before, piece.bundles, piece.bundle_count * sizeof(packet_asset_bundle_t));
            memset(data + before, 0, piece.bundle_count * sizeof(uint8_t *));
            memset(received + before, 0, piece.bundle_count * sizeof(uint64_t));
            // Raised only when all three arrays have grown, so an index below bundle_count is
            // valid in each of them.
            manifest.bundle_count = count;
        }
    }
    if (grown && piece.obsolete_count > 0) {
        auto *values = static_cast<uint64_t *>(
            mem_realloc_q(manifest.obsolete, static_cast<size_t>(obsolete_count) * sizeof(uint64_t)));
        grown = values != nullptr;
        if (values) {
            memcpy(values + obsolete_before, piece.obsolete, piece.obsolete_count * sizeof(uint64_t));
            manifest.obsolete = values;
            manifest.obsolete_count = obsolete_count;
        }
    }
    packet_assets_manifest_free(&piece);
    {
        // Stored back even when growing failed, so that the free below releases what was grown.
        _client_lock_t lock(session);
        session->manifest = manifest;
        session->manifest_present = 1;
        session->bundle_data = data;
        session->bundle_received = received;
        session->total_stored = total;
        // A continuing frame must not reset what has been received, as chunks may already have
        // arrived between the frames.
        if (!continued) {
            session->total_received = 0;
        }
    }
    if (!grown) {
        _client_assets_free(session);
        _client_conn_close(session, "Out of memory receiving assets", 0);
        return;
    }
    if (continued) {
        logger_log(LOG_INFO, CLIENT_LOG_TAG, "Receiving %u more asset bundle(s) (%zu stored bytes in all)",
                   count - before, static_cast<size_t>(total));
        return;
    }
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Receiving %u asset bundle(s) (%zu stored bytes)", count,
               static_cast<size_t>(total));
    _client_conn_event(session, CLIENT_NET_SYNCING, 0, "base:loading.downloading_assets", total == 0 ? 1.0f : 0.0f);
}

void _client_assets_chunk_handle(client_network_t *session, const uint8_t *payload, uint32_t length) {
    packet_asset_chunk_t piece;
    net_buffer_t reader;
    net_buffer_read_init(&reader, payload, length);
    if (!packet_asset_chunk_read(&reader, &piece)) {
        _client_conn_close(session, "Malformed asset chunk", 0);
        return;
    }
    // The transfer state belongs to the worker while state 4 lasts; no lock needed to read it here.
    if (!session->manifest_present || piece.bundle_index >= session->manifest.bundle_count) {
        _client_conn_close(session, "Asset chunk out of range", 0);
        return;
    }
    const packet_asset_bundle_t &bundle = session->manifest.bundles[piece.bundle_index];
    // An offset of 4294967295 with a length of 2 gives 4294967297 here, where a 32-bit sum would
    // wrap to 1 and pass.
    if (static_cast<uint64_t>(piece.offset) + piece.length > bundle.stored_size) {
        _client_conn_close(session, "Asset chunk overruns bundle", 0);
        return;
    }
    // An empty chunk allocates nothing. A bundle of zero stored bytes thus keeps a null buffer,
    // which _client_assets_end_handle allows for.
    if (piece.length > 0) {
        // A reference to the session's slot, so the buffer allocated below belongs to the session
        // at once and _client_assets_free releases it.
        uint8_t *&data = session->bundle_data[piece.bundle_index];
        if (!data) {
            // The buffer has the bundle's full size from its first chunk on, so chunks may land at
            // any offset without moving it. Allocating here rather than at the manifest means that
            // announced bundles cost no buffer until bytes arrive.
            data = static_cast<uint8_t *>(mem_alloc_q(bundle.stored_size));
            if (!data) {
                _client_conn_close(session, "Out of memory receiving assets", 0);
                return;
            }
        }
        memcpy(data + piece.offset, piece.bytes, piece.length);
    }
    uint64_t received, stored;
    {
        _client_lock_t lock(session);
        session->bundle_received[piece.bundle_index] += piece.length;
        session->total_received += piece.length;
        // Both totals are read under the same lock as the update, so the progress event works with
        // a matching pair.
        received = session->total_received;
        stored = session->total_stored;
    }
    _progress_event(session, received, stored);
}

// Turns the received bytes into files, updates the manifest, frees the transfer state, loads the
// folder and marks the assets done, in that order. A bundle that fails is skipped and does not end
// the connection: it is left out of stored, so the manifest does not gain its new key.
void _client_assets_end_handle(client_network_t *session) {
    _client_conn_state_set(session, CLIENT_NET_SYNCING, "base:loading.compiling_assets", -1.0f);
    char cache_dir[CLIENT_NET_CACHE_DIR_MAX];
    {
        _client_lock_t lock(session);
        string_copy(cache_dir, session->cache_dir, sizeof cache_dir);
    }
    // Points into the session, so it must not be used after _client_assets_free below.
    const packet_assets_manifest_t *manifest = &session->manifest;
    std::vector<uint32_t> stored;
    uint32_t skipped = 0;
    for (uint32_t i = 0; i < manifest->bundle_count; ++i) {
        const packet_asset_bundle_t &bundle = manifest->bundles[i];
        char text[256];
        _client_log_text(text, sizeof text, bundle.name);
        if (session->bundle_received[i] != bundle.stored_size) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Bundle '%s' underran (%llu/%u), skipped", text,
                       static_cast<unsigned long long>(session->bundle_received[i]), bundle.stored_size);
            ++skipped;
            continue;
        }
        // Has to pass before _cache_path makes a path of the server's name. It also guarantees a
        // slash in the name, with a folder part before it.
        if (!_bundle_name_safe(bundle.name)) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Unsafe bundle name '%s' ignored", text);
            ++skipped;
            continue;
        }
        const uint8_t *bytes = session->bundle_data[i];
        uint64_t size = bundle.stored_size;
        uint8_t *raw = nullptr;
        // raw stays null for an uncompressed bundle, whose bytes are written straight from the
        // receive buffer. The free after the write therefore concerns only the unpacked copy.
        if (bundle.flags & PACKET_ASSET_COMPRESSED) {
            raw = net_decompress_alloc(bytes, bundle.stored_size, bundle.raw_size, &size);
            if (!raw) {
                logger_log(LOG_WARN, CLIENT_LOG_TAG, "Bundle '%s' failed to decompress, skipped", text);
                ++skipped;
                continue;
            }
            bytes = raw;
        }
        const std::string path = _cache_path(cache_dir, bundle.name);
        // A bundle named "ui/icons.bin" goes into the subfolder "ui" of the cache folder, which is
        // created when missing.
        const std::string folder = path.substr(0, path.rfind('/'));
        const bool written = file_dir_recursive_create(folder.c_str()) &&
                             file_write(path.c_str(), bytes ? bytes : reinterpret_cast<const uint8_t *>(""), size);
        mem_free_q(raw);
        if (!written) {
            logger_log(LOG_ERROR, CLIENT_LOG_TAG, "Failed to store the asset bundle '%s'", text);
            ++skipped;
            continue;
        }
        // Recorded only once the file is written, so the manifest is not told of a bundle that
        // never reached the disk.
        stored.push_back(i);
    }
    uint32_t dropped = 0;
    // An answer with nothing stored and nothing obsolete leaves the manifest on disk untouched.
    if (!stored.empty() || manifest->obsolete_count > 0) {
        dropped = _client_assets_manifest_update(cache_dir, manifest, stored);
    }
    // The received bytes are on disk by now, so their memory is released before the store loads
    // the same bundles again from the folder.
    _client_assets_free(session);

    if (assets_get()) {
        if (!assets_folder_load_outside(cache_dir)) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Some server assets failed to load from '%s'", cache_dir);
        }
        {
            _client_lock_t lock(session);
            // Noted even when some assets failed to load, because the others from this folder may
            // be in the store.
            string_copy(session->loaded_folder, cache_dir, sizeof session->loaded_folder);
        }
        events_flush();
    } else {
        logger_log(LOG_WARN, CLIENT_LOG_TAG, "Asset store not ready; server assets stay cached on disk only");
    }
    if (skipped > 0) {
        logger_log(LOG_WARN, CLIENT_LOG_TAG,
                   "%u asset bundle(s) could not be cached; they stay unclaimed and re-stream on the next connect",
                   skipped);
    }
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Asset sync complete (%u bundle(s) stored, %u dropped)",
               static_cast<uint32_t>(stored.size()), dropped);
    {
        _client_lock_t lock(session);
        // Set last, so the session cannot turn to PLAYING before the folder has been loaded.
        // Skipped bundles or a missing asset store do not hold it back.
        session->assets_done = 1;
    }
    _sync_finish_try(session);
}

void _client_assets_config_register(void) {
    bool known = false;
    // The lambda captures nothing, so it can serve as a plain callback; known travels through the
    // user pointer. Finding the key makes a repeated call leave the existing entry alone.
    config_iterate(
        [](const config_entry_view_t *view, void *user) {
            if (strcmp(view->key, _KEY_RAW_MB) == 0) {
                *static_cast<bool *>(user) = true;
            }
        },
        &known);
    if (known) {
        return;
    }
    config_meta_t meta{};
    meta.hidden = 1;
    meta.min = 16;
    // The upper bound is 1048576 MB. Shifted left by 20 into bytes it is 2 to the power of 40,
    // well within the 64-bit comparison in the manifest handler.
    meta.max = 1 << 20;
    config_int_register(_KEY_RAW_MB, CLIENT_ASSET_RAW_MB_DEFAULT,
                        "Most a server's assets may unpack to together, in megabytes; a larger set is not joined",
                        meta);
}

// Runs the asset exchange again on a live connection. True means that the reload was started, not
// that it succeeded: the request may still fail and end the connection, and the assets arrive
// later.
bool client_network_reload(client_network_t *session) {
    if (!session) {
        return false;
    }
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    {
        _client_lock_t lock(session);
        if (session->state != CLIENT_NET_PLAYING || !session->stream.socket) {
            logger_log(LOG_WARN, CLIENT_LOG_TAG, "Reload ignored: not in a game");
            return false;
        }
        // Cleared before the request, or the session could count as finished while the new assets
        // are still on their way. registry_done is left alone, so the end of the asset exchange is
        // enough to return to PLAYING.
        session->assets_done = 0;
        string_copy(host, session->host, sizeof host);
        port = session->port;
    }
    logger_log(LOG_INFO, CLIENT_LOG_TAG, "Reloading assets from %s:%u", host, port);
    _client_assets_request_send(session, false);
    return true;
}

const char *client_network_cache_dir_get(client_network_t *session) {
    // The pointer refers to the session's own buffer, so it must not outlive the session. The text
    // is also empty when _client_cache_dir_build could not fit the path.
    return session ? session->cache_dir : "";
}
