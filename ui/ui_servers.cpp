// Server browser: stored servers, discovery answers, the icon worker and the `servers` model.
#include "ui/ui_servers.h"

#include "client/image.h"
#include "engine/config.h"
#include "engine/events.h"
#include "engine/intern.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "ui/ui_models_internal.h"
#include "ui/ui_texture.h"

#include "rapidjson/writer.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <new>
#include <string>
#include <strings.h>

namespace {

// Keeps one shared list of game servers, merged from the stored "servers" config and from network
// answers, and turns it into JSON for the UI. Network event handlers only queue copies, and a
// worker thread does the blocking work of host lookups and icon downloads. ui_servers_source_tick,
// on the main thread, drains both sides into the entries, sends discovery and pings, then expires
// and marks entries. The source is counted: the first acquire builds it and the last release stops
// the worker before freeing it. A generation counter goes up whenever the entries change.
constexpr const char *_TAG = "UI";
// Numeric addresses kept per resolved host name.
constexpr uint32_t _RESOLVED_MAX = 4;

// One row of the list. It is handled as plain bytes: cleared with memset, moved by realloc and
// overwritten on removal. Copying a row therefore copies its icon pointer and its claim too, and
// just one copy may go on to release them.
struct _server_entry_t {
    char name[64];
    // The address text as the config holds it, or "address:port" for a server that was discovered.
    // _stored_name_write finds the config element by comparing this exact text, so it must not be
    // normalized.
    char address[64];
    char password[128];
    // The host alone, without the port. Together with the port it identifies the entry to the
    // worker's results, to pings and in the texture name.
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    // Set again by each _stored_load. A stored entry does not expire and does not count against
    // the limits on discovered servers.
    uint8_t stored;
    uint8_t online;
    char description[256];
    // The URL in the latest announcement, which may be empty. current_icon_url below is the one
    // last asked for, and a download's result is accepted only while it still matches that one.
    char icon_url[256];
    char current_icon_url[256];
    graphics_texture_t *icon;
    uint64_t icon_bytes;      // of the icon, claimed in the UI images' total
    const char *texture_name; // interned "servers:icon/<host>:<port>" once the entry had an icon, else null
    uint16_t players;
    uint16_t max_players;
    // Round trip in milliseconds, from the latest announcement or status ping, whichever was
    // applied last.
    uint32_t ping;
    uint64_t last_seen;   // 0: never answered (an announcement or a ping)
    uint64_t last_answer; // when it last announced itself (name, players, icon); 0: never
    // the numeric addresses of the host (the host itself when it is numeric)
    char resolved[_RESOLVED_MAX][CLIENT_NET_HOST_MAX];
    uint32_t resolved_count;
};

// What the worker is asked: an icon download (url set) or the resolution of a host name (url empty).
struct _icon_request_t {
    // For a download this is the entry's own host, which may be a name, so that the result finds
    // its way back to the entry. The numeric address the download is checked against travels
    // separately in answered.
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    char url[256];
    char answered[CLIENT_NET_HOST_MAX]; // the numeric address the announcing answer came from
};

// What the worker hands back. As in the request, an empty url marks a resolution, and host and
// port say which entry a download belongs to. No entry pointer is carried, because entries move or
// vanish while the worker is busy.
struct _icon_result_t {
    char host[CLIENT_NET_HOST_MAX];
    uint16_t port;
    char url[256];
    uint8_t *pixels; // owned (image_free), or null
    uint32_t width;
    uint32_t height;
    char resolved[_RESOLVED_MAX][CLIENT_NET_HOST_MAX]; // a resolution's answer
    uint32_t resolved_count;
};

// A growable array with the count and capacity of the module's lists: 8 at first, then doubling.
template <typename T> struct _list_t {
    T *items = nullptr;
    uint32_t count = 0;
    uint32_t capacity = 0;

    // Copies the item to the end, growing 0 to 8, 16, 32 and so on. Growth moves the elements with
    // realloc, so T must be copyable as bytes, pointers into the list die with a push, and the
    // item must not be an element of the same list. On a failed allocation it returns false and
    // the list stays as it was.
    bool push(const T &item) {
        if (count == capacity) {
            uint32_t grown_capacity = capacity ? capacity * 2 : 8;
            void *grown = mem_realloc_q(items, sizeof(T) * grown_capacity);
            if (!grown) {
                return false;
            }
            items = static_cast<T *>(grown);
            capacity = grown_capacity;
        }
        items[count++] = item;
        return true;
    }
    // Frees the array but nothing the elements own. Copying a list copies the pointer alone, so
    // after a handover, as in the tick, the old holder must be reset to an empty list or the array
    // would be freed twice.
    void free_all() {
        mem_free_q(items);
        items = nullptr;
        count = capacity = 0;
    }
};

// State shared by the main thread, the event handlers and the worker. info_lock covers info_queue
// and status_queue; icon_lock covers running, busy, requests, resolves and results. The entries
// and the generation counters have no lock, so only the main thread may touch them, and the two
// locks are not held together.
struct _source_t {
    uint32_t users;
    uint64_t info_listener;
    thread_mutex_t info_lock;
    _list_t<net_server_info_t> info_queue;
    // Answers of stored servers to status pings, under the info lock: a server that does not answer discovery still
    // answers a ping, and is online while it does.
    uint64_t status_listener;
    _list_t<net_server_status_t> status_queue;
    thread_t *worker;
    thread_mutex_t icon_lock;
    thread_cond_t icon_wake;
    uint8_t running;
    uint8_t busy; // the worker is serving a request
    _list_t<_icon_request_t> requests;
    // Kept apart from the downloads so that the worker can serve lookups first: until a name is
    // resolved, answers from its numeric address cannot be matched to the stored entry.
    _list_t<_icon_request_t> resolves;
    _list_t<_icon_result_t> results;
    _list_t<_server_entry_t> entries;
    logger_throttle_t full_throttle; // answers that found the list full
    // The asset generation at the last _stored_load. The tick reads the config again once the
    // current one differs.
    uint64_t generation_seen;
    // When the last broadcast went out. 0 means none yet, so the first tick that has a network
    // session broadcasts at once.
    uint64_t last_discovery;
    // Goes up with changes to the entries. Readers compare it with the value they saw last to
    // learn whether the JSON is out of date.
    uint64_t generation;
};

_source_t *g_source = nullptr;
// Replaces the monotonic clock when set; null means the real one.
uint64_t (*g_clock)(void) = nullptr;
// Outlives the source, so curl's global setup is not repeated when the source is released and
// acquired again.
bool g_curl_ready = false;

uint64_t _now_ms(void) {
    return g_clock ? g_clock() : time_monotonic_ms_get();
}

// ---- downloads (worker thread)

struct _download_t {
    uint8_t *bytes;
    size_t size;
    bool too_large;
};

// curl's write callback, which gathers the body in one growing buffer. Returning anything but the
// length it was given makes curl stop with a write error; too_large tells the size limit apart
// from a failed allocation.
size_t _download_write(char *data, size_t size, size_t count, void *user) {
    _download_t *download = static_cast<_download_t *>(user);
    size_t length = size * count;
    // The limit is compared with the room left and not with size + length, which could overflow.
    // The subtraction cannot wrap, because size grows only after passing this test. With a limit
    // of 100 and 90 bytes held, a chunk of 10 fits and one of 11 is refused.
    if (length > UI_SERVERS_ICON_BYTES_MAX - download->size) {
        download->too_large = true;
        return 0; // aborts the transfer
    }
    void *grown = mem_realloc_q(download->bytes, download->size + length);
    if (!grown) {
        return 0;
    }
    download->bytes = static_cast<uint8_t *>(grown);
    memcpy(download->bytes + download->size, data, length);
    download->size += length;
    return length;
}

bool _scheme_is_http(const char *url) {
    return strncasecmp(url, "http://", 7) == 0 || strncasecmp(url, "https://", 8) == 0;
}

// The width and height of a PNG from its header; false when the bytes do not start like a PNG.
bool _png_size(const uint8_t *bytes, size_t size, uint32_t *width, uint32_t *height) {
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes reach to the end of the height: 8 of signature, 4 of chunk length, 4 of "IHDR",
    // then width and height of 4 bytes each, big-endian. Bytes 00 00 01 00 at offset 16 thus give
    // a width of 256.
    if (size < 24 || memcmp(bytes, signature, 8) != 0 || memcmp(bytes + 12, "IHDR", 4) != 0) {
        return false;
    }
    *width = (uint32_t(bytes[16]) << 24) | (uint32_t(bytes[17]) << 16) | (uint32_t(bytes[18]) << 8) | bytes[19];
    *height = (uint32_t(bytes[20]) << 24) | (uint32_t(bytes[21]) << 16) | (uint32_t(bytes[22]) << 8) | bytes[23];
    return true;
}

// The resolved numeric addresses of a host, at most _RESOLVED_MAX.
uint32_t _resolve(const char *host, char out[_RESOLVED_MAX][CLIENT_NET_HOST_MAX]) {
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing each address once per type. Nothing is
    // opened here; only the addresses are used.
    hints.ai_socktype = SOCK_DGRAM;
    struct addrinfo *list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0) {
        // A failed lookup gives no addresses. The entry then stays unresolved, and the next
        // _stored_load asks again.
        return 0;
    }
    uint32_t count = 0;
    for (struct addrinfo *at = list; at && count < _RESOLVED_MAX; at = at->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void *address = nullptr;
        if (at->ai_family == AF_INET) {
            address = &reinterpret_cast<struct sockaddr_in *>(at->ai_addr)->sin_addr;
        } else if (at->ai_family == AF_INET6) {
            address = &reinterpret_cast<struct sockaddr_in6 *>(at->ai_addr)->sin6_addr;
        }
        // Families other than IPv4 and IPv6 leave address null and are skipped, without using up
        // one of the places.
        if (!address || !inet_ntop(at->ai_family, address, text, sizeof(text))) {
            continue;
        }
        // Repeated addresses are dropped so that they do not fill the few places: the answers A,
        // A, B are kept as A, B.
        bool seen = false;
        for (uint32_t i = 0; i < count; ++i) {
            seen = seen || strcmp(out[i], text) == 0;
        }
        if (!seen) {
            string_copy(out[count++], text, CLIENT_NET_HOST_MAX);
        }
    }
    freeaddrinfo(list);
    return count;
}

// Tells a literal IPv4 or IPv6 address from a name that needs a lookup. The 16 bytes hold the
// larger of the two forms.
bool _numeric_host(const char *host) {
    uint8_t address[16];
    return inet_pton(AF_INET, host, address) == 1 || inet_pton(AF_INET6, host, address) == 1;
}

// The worker's loop. It holds icon_lock except while it does the slow lookup or download, and it
// works on its own copy of the request, so the main thread can queue more or replace waiting ones
// meanwhile. It never touches the entries; _result_apply does that on the main thread.
void *_icon_worker_main(void *arg) {
    _source_t *source = static_cast<_source_t *>(arg);
    thread_mutex_lock(&source->icon_lock);
    while (source->running) {
        _icon_request_t request;
        bool resolve = false;
        // Lookups come before downloads and are served in the order they were asked, hence the
        // shift of the remaining ones to the front.
        if (source->resolves.count > 0) {
            request = source->resolves.items[0];
            memmove(source->resolves.items, source->resolves.items + 1,
                    sizeof(_icon_request_t) * (source->resolves.count - 1));
            --source->resolves.count;
            resolve = true;
        } else if (source->requests.count > 0) {
            // newest first: the icon of the answer seen last is most likely still wanted
            request = source->requests.items[--source->requests.count];
        } else {
            // The wait releases the lock and takes it back on waking. Going round the loop tests
            // running and both queues again, which covers a stop request as well as a wakeup
            // without work.
            thread_cond_wait(&source->icon_wake, &source->icon_lock);
            continue;
        }
        // Set under the same lock that took the request off its queue, and cleared under the lock
        // that stores the result. ui_servers_source_icons_pending therefore sees the work at every
        // moment as queued, busy or finished.
        source->busy = 1;
        thread_mutex_unlock(&source->icon_lock);

        _icon_result_t result;
        memset(&result, 0, sizeof(result));
        string_copy(result.host, request.host, sizeof(result.host));
        result.port = request.port;
        string_copy(result.url, request.url, sizeof(result.url));
        if (resolve) {
            result.resolved_count = _resolve(request.host, result.resolved);
        } else {
            ui_servers_icon_fetch(request.url, request.answered, &result.pixels, &result.width, &result.height);
        }

        thread_mutex_lock(&source->icon_lock);
        // The list takes over the pixels only if the push succeeds; otherwise they are freed here,
        // since nobody else knows them.
        if (!source->results.push(result)) {
            image_free(result.pixels);
        }
        source->busy = 0;
    }
    thread_mutex_unlock(&source->icon_lock);
    return nullptr;
}

// ---- entries (main thread)

_server_entry_t *_entry_find(const char *address, uint16_t port) {
    for (uint32_t i = 0; i < g_source->entries.count; ++i) {
        _server_entry_t *entry = &g_source->entries.items[i];
        if (entry->port != port) {
            continue;
        }
        if (strcmp(entry->host, address) == 0) {
            return entry;
        }
        for (uint32_t r = 0; r < entry->resolved_count; ++r) {
            if (strcmp(entry->resolved[r], address) == 0) {
                return entry;
            }
        }
    }
    return nullptr;
}

// Appends an entry and returns a pointer into the list, which holds only until the next push or
// removal. The caller fills in the address text and raises the generation. Null means the list
// could not grow.
_server_entry_t *_entry_add(const char *host, uint16_t port) {
    _server_entry_t entry;
    memset(&entry, 0, sizeof(entry));
    string_copy(entry.host, host, sizeof(entry.host));
    entry.port = port;
    // A numeric host is its own resolution. With resolved_count at 1, _stored_load sends no lookup
    // for it.
    if (_numeric_host(host)) {
        string_copy(entry.resolved[0], host, sizeof(entry.resolved[0]));
        entry.resolved_count = 1;
    }
    if (!g_source->entries.push(entry)) {
        return nullptr;
    }
    return &g_source->entries.items[g_source->entries.count - 1];
}

// The entry's texture name, interned when first needed: interned text lives as long as the process, and only an
// entry with an icon needs one.
const char *_entry_texture_name(_server_entry_t *entry) {
    // The name is made of host and port, which do not change during an entry's life, so it can be
    // kept once interned.
    if (!entry->texture_name) {
        char name[128];
        core_snprintf(name, sizeof(name), "servers:icon/%s:%u", entry->host, static_cast<unsigned>(entry->port));
        entry->texture_name = intern_get(name);
    }
    return entry->texture_name;
}

// Releases the icon and its share of the UI image memory. The name is unregistered before the
// texture is destroyed, so it never leads to a destroyed texture, and the pointer and byte count
// are cleared so that a second call releases nothing again.
void _entry_icon_drop(_server_entry_t *entry) {
    if (entry->icon) {
        ui_models_texture_unregister(entry->texture_name);
        ui_models_texture_destroy(entry->icon);
        entry->icon = nullptr;
    }
    ui_texture_unclaim(entry->icon_bytes);
    entry->icon_bytes = 0;
}

// Removes the entry at index (the last one moves into its place).
void _entry_remove(uint32_t index) {
    // The icon goes first, because overwriting the row would lose the only pointer to it.
    // Afterwards another entry may sit at this index, so a loop that removes must look at the same
    // index again.
    _entry_icon_drop(&g_source->entries.items[index]);
    g_source->entries.items[index] = g_source->entries.items[--g_source->entries.count];
    ++g_source->generation;
}

// Whether an answer from host may add an entry: within the bounds of entries that are not stored, in all and from
// one address.
bool _entry_room(const char *host) {
    uint32_t discovered = 0;
    uint32_t from_host = 0;
    for (uint32_t i = 0; i < g_source->entries.count; ++i) {
        const _server_entry_t &entry = g_source->entries.items[i];
        // Stored entries are left out of both counts, so a long stored list takes no room from
        // discovered servers.
        if (!entry.stored) {
            ++discovered;
            from_host += strcmp(entry.host, host) == 0 ? 1 : 0;
        }
    }
    return discovered < UI_SERVERS_DISCOVERED_MAX && from_host < UI_SERVERS_HOST_ENTRIES_MAX;
}

// Asks the worker to look up a host name. The url stays empty, which is what marks the result as a
// resolution in _result_apply; the port is not needed, since the answer goes to each entry with
// that host.
void _resolve_request(const char *host) {
    _icon_request_t request;
    memset(&request, 0, sizeof(request));
    string_copy(request.host, host, sizeof(request.host));
    thread_mutex_lock(&g_source->icon_lock);
    bool queued = g_source->resolves.push(request);
    thread_mutex_unlock(&g_source->icon_lock);
    if (queued) {
        thread_cond_signal(&g_source->icon_wake);
    }
}

// Merges the stored servers into the list without losing what live entries have learned. It works
// by mark and sweep: all stored flags are cleared, each config element sets its own again, and
// entries left without a flag go unless the server has been heard from. Those remain as discovered
// servers until they expire.
void _stored_load(void) {
    _source_t *source = g_source;
    // Noted before the config is read, so a change that comes later still differs from it and
    // causes another load.
    source->generation_seen = ui_models_asset_generation();
    for (uint32_t i = 0; i < source->entries.count; ++i) {
        source->entries.items[i].stored = 0;
    }
    char *text = config_json_get("servers");
    json_document_t document = json_document_make();
    if (text && json_depth_ok(text, strlen(text), nullptr)) {
        document.Parse(text);
    }
    // The text can go already: Parse copies the strings into the document, unlike an in-situ
    // parse.
    mem_free(text);
    if (!document.HasParseError() && document.IsArray()) {
        for (const json_value_t &element : document.GetArray()) {
            if (!element.IsObject()) {
                continue;
            }
            auto address = element.FindMember("address");
            char host[CLIENT_NET_HOST_MAX];
            uint16_t port = 0;
            if (address == element.MemberEnd() || !address->value.IsString() ||
                !client_network_address_parse(address->value.GetString(), host, sizeof(host), &port)) {
                // An element without a usable address is skipped alone; the rest of the array
                // still loads.
                continue;
            }
            _server_entry_t *entry = nullptr;
            // Compares the host text itself instead of calling _entry_find, which also matches
            // resolved addresses. Otherwise a server stored by its number could be merged into one
            // stored by a name that resolves to it.
            for (uint32_t i = 0; i < source->entries.count && !entry; ++i) {
                _server_entry_t *candidate = &source->entries.items[i];
                if (candidate->port == port && strcmp(candidate->host, host) == 0) {
                    entry = candidate;
                }
            }
            if (!entry && !(entry = _entry_add(host, port))) {
                continue;
            }
            entry->stored = 1;
            string_copy(entry->address, address->value.GetString(), sizeof(entry->address));
            auto password = element.FindMember("password");
            string_copy(entry->password,
                        password != element.MemberEnd() && password->value.IsString() ? password->value.GetString()
                                                                                      : "",
                        sizeof(entry->password));
            auto name = element.FindMember("name");
            // The stored name serves only until the server has been heard from; after that the
            // announced name is kept.
            if (entry->last_seen == 0 && name != element.MemberEnd() && name->value.IsString()) {
                string_copy(entry->name, name->value.GetString(), sizeof(entry->name));
            }
            // Covers new host names as well as those whose earlier lookup found nothing.
            if (entry->resolved_count == 0) {
                _resolve_request(entry->host);
            }
        }
    }
    for (uint32_t i = 0; i < source->entries.count;) {
        // No step forward after a removal, because the last entry has moved into this index and is
        // yet to be tested.
        _server_entry_t *entry = &source->entries.items[i];
        if (entry->stored || entry->last_seen != 0) {
            ++i;
            continue;
        }
        _entry_remove(i);
    }
    ++source->generation;
}

// Writes the announced name into the first stored element with the entry's address.
void _stored_name_write(const _server_entry_t *entry) {
    char *text = config_json_get("servers");
    json_document_t document = json_document_make();
    if (text && json_depth_ok(text, strlen(text), nullptr)) {
        document.Parse(text);
    }
    mem_free(text);
    if (document.HasParseError() || !document.IsArray()) {
        return;
    }
    for (json_value_t &element : document.GetArray()) {
        if (!element.IsObject()) {
            continue;
        }
        auto address = element.FindMember("address");
        if (address == element.MemberEnd() || !address->value.IsString() ||
            strcmp(address->value.GetString(), entry->address) != 0) {
            continue;
        }
        // JSON allows the same key more than once, so erasing repeats until none is left. The new
        // member is then the only name.
        while (element.EraseMember("name")) {
        }
        element.AddMember("name", ui_models_json_string(document, entry->name), document.GetAllocator());
        char *written = ui_models_json_write_alloc(document);
        if (written) {
            config_json_set("servers", written);
            mem_free(written);
        }
        return;
    }
}

// Merges one announcement into the entry it belongs to, or adds an entry if there is room. The
// steps at the end decide whether a new icon has to be fetched.
void _answer_apply(net_server_info_t *info, uint64_t now) {
    // The texts came as raw event bytes, so each gets a terminator before any string function
    // reads it.
    info->address[sizeof(info->address) - 1] = '\0';
    info->name[sizeof(info->name) - 1] = '\0';
    info->description[sizeof(info->description) - 1] = '\0';
    info->icon[sizeof(info->icon) - 1] = '\0';
    _server_entry_t *entry = _entry_find(info->address, info->port);
    if (!entry) {
        if (!_entry_room(info->address)) {
            logger_log_throttled(&g_source->full_throttle, 5000, LOG_DEBUG, _TAG,
                                 "Server list full: no entry for %s:%u (%u discovered at most, %u from one address)",
                                 info->address, static_cast<unsigned>(info->port), UI_SERVERS_DISCOVERED_MAX,
                                 UI_SERVERS_HOST_ENTRIES_MAX);
            return;
        }
        if (!(entry = _entry_add(info->address, info->port))) {
            return;
        }
        core_snprintf(entry->address, sizeof(entry->address), "%s:%u", info->address,
                      static_cast<unsigned>(info->port));
    }
    // An empty announced name keeps the current one, and an unchanged name writes nothing, so the
    // config is not rewritten with every answer.
    if (info->name[0] && strcmp(info->name, entry->name) != 0) {
        string_copy(entry->name, info->name, sizeof(entry->name));
        if (entry->stored) {
            _stored_name_write(entry);
        }
    }
    string_copy(entry->description, info->description, sizeof(entry->description));
    string_copy(entry->icon_url, info->icon, sizeof(entry->icon_url));
    entry->players = info->players;
    entry->max_players = info->max_players;
    entry->ping = info->ping_ms;
    // 0 stands for never, so an answer at clock time 0 is recorded as 1.
    entry->last_seen = now ? now : 1;
    entry->last_answer = entry->last_seen;
    // Compared with the URL last asked for, so repeated announcements of the same icon start one
    // download, even if that one failed. An empty URL leaves the current icon in place.
    if (entry->icon_url[0] && strcmp(entry->icon_url, entry->current_icon_url) != 0) {
        string_copy(entry->current_icon_url, entry->icon_url, sizeof(entry->current_icon_url));
        _entry_icon_drop(entry);
        _icon_request_t request;
        memset(&request, 0, sizeof(request));
        // The entry's host leads the result back to it, while answered carries the numeric address
        // that ui_servers_icon_fetch demands of the URL. For a server stored by name the two
        // differ.
        string_copy(request.host, entry->host, sizeof(request.host));
        request.port = entry->port;
        string_copy(request.url, entry->icon_url, sizeof(request.url));
        string_copy(request.answered, info->address, sizeof(request.answered));
        // A request still queued for the entry is for a URL it no longer shows: this one takes its place, so the
        // queue holds at most one request per entry.
        thread_mutex_lock(&g_source->icon_lock);
        bool queued = false;
        for (uint32_t i = 0; i < g_source->requests.count && !queued; ++i) {
            _icon_request_t &waiting = g_source->requests.items[i];
            if (waiting.port == request.port && strcmp(waiting.host, request.host) == 0) {
                waiting = request;
                queued = true;
            }
        }
        queued = queued || g_source->requests.push(request);
        thread_mutex_unlock(&g_source->icon_lock);
        if (queued) {
            thread_cond_signal(&g_source->icon_wake);
        }
    }
    ++g_source->generation;
}

// A server stored by host name may answer before its name is resolved; its answer then made an entry of its own
// under the numeric address. Once the name resolves, that entry is folded into the stored one: what the server
// announced and its icon move over, and the duplicate goes.
// True when an entry was folded (and removed).
bool _duplicate_fold(_server_entry_t *stored_entry) {
    // The caller must not use its entry pointer after a fold: removing the duplicate can move the
    // stored entry to another place.
    _source_t *source = g_source;
    bool folded = false;
    for (uint32_t i = 0; i < source->entries.count; ++i) {
        _server_entry_t *duplicate = &source->entries.items[i];
        // Only discovered entries on the same port can be duplicates. Two stored entries stay
        // separate even if they lead to the same server.
        if (duplicate == stored_entry || duplicate->stored || duplicate->port != stored_entry->port) {
            continue;
        }
        bool same = false;
        for (uint32_t r = 0; r < stored_entry->resolved_count && !same; ++r) {
            same = strcmp(stored_entry->resolved[r], duplicate->host) == 0;
        }
        if (!same) {
            continue;
        }
        // What the server announced moves over when the duplicate heard it later than the stored entry did; a
        // ping of the stored entry (which carries no announcement) does not count against it.
        if (duplicate->last_answer > stored_entry->last_answer) {
            if (duplicate->name[0] && strcmp(duplicate->name, stored_entry->name) != 0) {
                string_copy(stored_entry->name, duplicate->name, sizeof(stored_entry->name));
                _stored_name_write(stored_entry);
            }
            memcpy(stored_entry->description, duplicate->description, sizeof(stored_entry->description));
            memcpy(stored_entry->icon_url, duplicate->icon_url, sizeof(stored_entry->icon_url));
            stored_entry->players = duplicate->players;
            stored_entry->max_players = duplicate->max_players;
            stored_entry->last_answer = duplicate->last_answer;
        }
        // Judged apart from the announcement above, since last_seen also counts pings. The fresher
        // of the two round trips survives.
        if (duplicate->last_seen > stored_entry->last_seen) {
            stored_entry->ping = duplicate->ping;
            stored_entry->last_seen = duplicate->last_seen;
        }
        if (duplicate->current_icon_url[0] && !stored_entry->icon &&
            strcmp(duplicate->current_icon_url, stored_entry->current_icon_url) != 0) {
            // the icon (or its download, which finds this entry by its resolved address) moves over
            memcpy(stored_entry->current_icon_url, duplicate->current_icon_url, sizeof(stored_entry->current_icon_url));
            // Ownership of the texture and its claim passes to the stored entry. The duplicate's
            // fields are cleared so that the drop below does not destroy the icon, and the texture
            // is registered anew because the name contains the host.
            if (duplicate->icon) {
                ui_models_texture_unregister(duplicate->texture_name);
                stored_entry->icon = duplicate->icon;
                stored_entry->icon_bytes = duplicate->icon_bytes;
                duplicate->icon = nullptr;
                duplicate->icon_bytes = 0;
                ui_models_texture_register(_entry_texture_name(stored_entry), stored_entry->icon);
            }
        }
        _entry_icon_drop(duplicate);
        // the stored entry may be the last one, which the removal moves
        bool moved = stored_entry == &source->entries.items[source->entries.count - 1];
        *duplicate = source->entries.items[--source->entries.count];
        // With the duplicate at 0 and the stored entry last at 2, the removal copies the stored
        // entry to 0 and the count falls to 2. The pointer must follow to 0, as index 2 now lies
        // past the end.
        if (moved) {
            stored_entry = duplicate;
        }
        ++source->generation;
        folded = true;
        // The moved entry at this index needs a look too. At index 0 the unsigned value wraps, and
        // the loop's increment brings it back to 0.
        --i;
    }
    return folded;
}

// Applies one worker result on the main thread: either the addresses of a host or a downloaded
// icon. The pixels are freed here whether or not they were used.
void _result_apply(_icon_result_t *result) {
    _source_t *source = g_source;
    if (!result->url[0]) {
        // a resolution: every entry of that host learns its addresses
        for (uint32_t i = 0; i < source->entries.count; ++i) {
            _server_entry_t *entry = &source->entries.items[i];
            // The port plays no part, as several entries may share a host. A failed lookup arrives
            // with a count of 0 and is stored like any other.
            if (strcmp(entry->host, result->host) == 0) {
                memcpy(entry->resolved, result->resolved, sizeof(entry->resolved));
                entry->resolved_count = result->resolved_count;
            }
        }
        // folding removes entries, so the walk starts again after each fold
        for (bool folded = true; folded;) {
            folded = false;
            for (uint32_t i = 0; i < source->entries.count && !folded; ++i) {
                _server_entry_t *entry = &source->entries.items[i];
                folded = entry->stored && strcmp(entry->host, result->host) == 0 && _duplicate_fold(entry);
            }
        }
        return;
    }
    _server_entry_t *entry = _entry_find(result->host, result->port);
    // The entry may have gone, or have announced another icon, while the download ran. Such a late
    // result changes nothing and only has its pixels freed.
    if (entry && strcmp(entry->current_icon_url, result->url) == 0) {
        _entry_icon_drop(entry);
        // Four bytes per RGBA pixel, so a 64 by 64 icon counts 16384. The ull makes the whole
        // product 64 bits wide.
        const uint64_t bytes = 4ull * result->width * result->height;
        // The memory is claimed before the texture is created, and given back below if the
        // creation fails. icon_bytes is set only along with an icon, so the claim and the entry
        // agree.
        if (result->pixels && !ui_texture_claim(bytes)) {
            char *shown = string_controls_escape_alloc(result->url);
            logger_log(LOG_WARN, _TAG, "Server icon not shown (%s): it does not fit in the memory for UI images",
                       shown ? shown : "?");
            mem_free(shown);
        } else if (result->pixels) {
            entry->icon = ui_models_texture_create(result->pixels, result->width, result->height);
            if (entry->icon) {
                entry->icon_bytes = bytes;
            } else {
                ui_texture_unclaim(bytes);
            }
        }
        if (entry->icon || entry->texture_name) {
            ui_models_texture_register(_entry_texture_name(entry), entry->icon);
        }
        ++source->generation;
    }
    image_free(result->pixels);
    result->pixels = nullptr;
}

void _info_handle(const event_t *event, void *user) {
    _source_t *source = static_cast<_source_t *>(user);
    // The size is tested before the copy so that a short event is not read past its end. The copy
    // is needed because the queue is drained later, in the tick.
    if (!event->data || event->size < sizeof(net_server_info_t)) {
        return;
    }
    net_server_info_t info;
    memcpy(&info, event->data, sizeof(info));
    thread_mutex_lock(&source->info_lock);
    source->info_queue.push(info);
    thread_mutex_unlock(&source->info_lock);
}

void _status_handle(const event_t *event, void *user) {
    _source_t *source = static_cast<_source_t *>(user);
    if (!event->data || event->size < sizeof(net_server_status_t)) {
        return;
    }
    net_server_status_t status;
    memcpy(&status, event->data, sizeof(status));
    status.host[sizeof(status.host) - 1] = '\0';
    thread_mutex_lock(&source->info_lock);
    source->status_queue.push(status);
    thread_mutex_unlock(&source->info_lock);
}

// A stored server answered its status ping: it is online, with that round trip.
void _status_apply(const net_server_status_t *status, uint64_t now) {
    for (uint32_t i = 0; i < g_source->entries.count; ++i) {
        _server_entry_t *entry = &g_source->entries.items[i];
        // The host must match as text, since the tick pings with the entry's own host. last_answer
        // is left alone: a ping carries no name, players or icon, and _duplicate_fold relies on
        // that difference.
        if (entry->stored && entry->port == status->port && strcmp(entry->host, status->host) == 0) {
            entry->ping = status->ping_ms;
            entry->last_seen = now ? now : 1;
            ++g_source->generation;
            return;
        }
    }
}

// Frees everything the source holds. The worker must have been joined and the listeners removed,
// because no lock is taken and the locks themselves are destroyed here.
void _source_free(_source_t *source) {
    for (uint32_t i = 0; i < source->results.count; ++i) {
        // Results that no tick has applied still own their pixels.
        image_free(source->results.items[i].pixels);
    }
    source->results.free_all();
    source->requests.free_all();
    source->resolves.free_all();
    source->info_queue.free_all();
    source->status_queue.free_all();
    for (uint32_t i = 0; i < source->entries.count; ++i) {
        _entry_icon_drop(&source->entries.items[i]);
    }
    source->entries.free_all();
    thread_cond_destroy(&source->icon_wake);
    thread_mutex_destroy(&source->icon_lock);
    thread_mutex_destroy(&source->info_lock);
    // The object was built with placement new in a raw block, so its destructor is called by hand
    // before the block is freed.
    source->~_source_t();
    mem_free_q(source);
}

} // namespace

namespace {

// Whether the URL's host is the numeric address host (the server that answered): a host name is not, since
// whatever it resolves to is not the server's to choose for the player's computer.
bool _url_on_host(const char *url, const char *host) {
    // Zero-filled like given below, so an IPv4 address, which fills 4 bytes, can be compared over
    // all 16. Comparing bytes also makes different spellings of one IPv6 address equal, such as
    // ::1 and 0:0:0:0:0:0:0:1.
    uint8_t wanted[16] = {};
    int family = AF_INET;
    if (!host || inet_pton(AF_INET, host, wanted) != 1) {
        family = AF_INET6;
        if (!host || inet_pton(AF_INET6, host, wanted) != 1) {
            return false;
        }
    }
    CURLU *parsed = curl_url();
    char *named = nullptr;
    bool same = false;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
        curl_url_get(parsed, CURLUPART_HOST, &named, 0) == CURLUE_OK && named) {
        std::string text(named);
        // curl returns an IPv6 host in brackets, which inet_pton does not take: "[::1]" becomes
        // "::1".
        if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
            text = text.substr(1, text.size() - 2);
        }
        uint8_t given[16] = {};
        same = inet_pton(family, text.c_str(), given) == 1 && memcmp(given, wanted, sizeof(given)) == 0;
    }
    curl_free(named);
    curl_url_cleanup(parsed);
    return same;
}

// One GET without following redirects; a redirect's target goes to location (empty otherwise).
CURLcode _get_once(const char *url, _download_t *download, char *error, std::string *location) {
    location->clear();
    CURL *curl = curl_easy_init();
    if (!curl) {
        return CURLE_FAILED_INIT;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // curl must not follow redirects itself, or the next request would go out before
    // ui_servers_icon_fetch could check its target.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 15000L);
    // Keeps curl from using signals for its timeouts, which matters because this runs on a worker
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Turns statuses of 400 and above into an error instead of a body. Redirects still count as
    // success, which the test after the transfer depends on.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    // Refuses at once when the server states a larger size. A body of unstated length is caught by
    // _download_write as it comes in.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(UI_SERVERS_ICON_BYTES_MAX));
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "holmgar");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, _download_write);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, download);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    char *target = nullptr;
    // The target belongs to the curl handle, so it is copied into location before the cleanup.
    // curl has already made a relative Location absolute by then.
    if (code == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status >= 300 &&
        status < 400 && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
        *location = target;
    }
    curl_easy_cleanup(curl);
    return code;
}

} // namespace

// Downloads, checks and decodes one icon, blocking until done; the worker calls it without holding
// a lock. On success the caller owns the pixels and frees them with image_free. On any refusal or
// failure it logs the reason, returns false and leaves pixels null.
bool ui_servers_icon_fetch(const char *url, const char *host, uint8_t **pixels, uint32_t *width, uint32_t *height) {
    *pixels = nullptr;
    *width = *height = 0;
    // the URL came from the network: shown without anything that could act on a terminal
    char *shown = string_controls_escape_alloc(url ? url : "");
    const char *label = shown ? shown : "?";
    bool ok = false;
    if (!url || !_scheme_is_http(url)) {
        logger_log(LOG_WARN, _TAG, "Server icon refused: only http and https URLs are fetched (%s)", label);
        mem_free(shown);
        return false;
    }
    // Anyone on the network can answer a discovery request: the icon is fetched from the answering host alone,
    // or an answer could make this computer ask its loopback services, the router or the rest of the network.
    if (!_url_on_host(url, host)) {
        logger_log(LOG_WARN, _TAG, "Server icon refused (%s): it is not on the server that answered", label);
        mem_free(shown);
        return false;
    }
    _download_t download = {nullptr, 0, false};
    char error[CURL_ERROR_SIZE] = "";
    std::string current = url;
    std::string location;
    CURLcode code = CURLE_OK;
    long redirects = 0;
    const char *refusal = nullptr;
    for (;;) {
        error[0] = '\0';
        code = _get_once(current.c_str(), &download, error, &location);
        if (code != CURLE_OK || location.empty()) {
            break;
        }
        // A redirect is followed by hand, so that its target passes the same checks as the first address.
        mem_free_q(download.bytes);
        // The body of the redirect answer is dropped, so the size limit and the decoder see only
        // the final one.
        download = {nullptr, 0, false};
        // Counted before following: with a maximum of N, the Nth redirect is still followed and
        // the next one ends the loop.
        if (++redirects > UI_SERVERS_REDIRECTS_MAX) {
            code = CURLE_TOO_MANY_REDIRECTS;
            break;
        }
        if (!_scheme_is_http(location.c_str())) {
            code = CURLE_UNSUPPORTED_PROTOCOL;
            break;
        }
        if (!_url_on_host(location.c_str(), host)) {
            refusal = "redirected away from the server that answered";
            break;
        }
        current = location;
    }

    uint32_t w = 0;
    uint32_t h = 0;
    // The order of the tests matters. A refusal leaves the code at OK with nothing downloaded and
    // would otherwise be reported as an empty answer, and a body over the limit ends as a write
    // error, so too_large is tested before the general failure.
    if (refusal) {
        logger_log(LOG_WARN, _TAG, "Server icon refused (%s): %s", label, refusal);
    } else if (code == CURLE_FAILED_INIT) {
        logger_log(LOG_WARN, _TAG, "Server icon not fetched (%s): the HTTP client could not start", label);
    } else if (download.too_large || code == CURLE_FILESIZE_EXCEEDED) {
        logger_log(LOG_WARN, _TAG, "Server icon refused (%s): larger than %llu bytes", label,
                   static_cast<unsigned long long>(UI_SERVERS_ICON_BYTES_MAX));
    } else if (code == CURLE_UNSUPPORTED_PROTOCOL) {
        logger_log(LOG_WARN, _TAG, "Server icon refused (%s): redirected to a scheme other than http or https", label);
    } else if (code == CURLE_TOO_MANY_REDIRECTS) {
        logger_log(LOG_WARN, _TAG, "Server icon refused (%s): more than %ld redirects", label,
                   UI_SERVERS_REDIRECTS_MAX);
    } else if (code != CURLE_OK) {
        logger_log(LOG_WARN, _TAG, "Server icon download failed (%s): %s", label,
                   error[0] ? error : curl_easy_strerror(code));
    } else if (download.size == 0) {
        logger_log(LOG_WARN, _TAG, "Server icon download failed (%s): empty answer", label);
    } else if (_png_size(download.bytes, download.size, &w, &h) &&
               (w > UI_SERVERS_ICON_SIDE_MAX || h > UI_SERVERS_ICON_SIDE_MAX)) {
        // Judged from the header before decoding, so a small file that claims a huge picture never
        // gets its pixels allocated. Data without a PNG header goes on to the decoder, which
        // decides.
        logger_log(LOG_WARN, _TAG, "Server icon refused (%s): image too large (%ux%u, at most %ux%u)", label, w, h,
                   UI_SERVERS_ICON_SIDE_MAX, UI_SERVERS_ICON_SIDE_MAX);
    } else {
        char reason[160] = "";
        *pixels = image_decode_rgba(download.bytes, download.size, width, height, reason, sizeof(reason));
        if (*pixels) {
            ok = true;
        } else {
            logger_log(LOG_WARN, _TAG, "Server icon refused (%s): %s", label, reason[0] ? reason : "not decodable");
        }
    }
    mem_free_q(download.bytes);
    mem_free(shown);
    return ok;
}

// Adds a user and builds the source for the first one. If the building fails, no user is counted
// and g_source stays null, which the other functions accept. Each successful acquire needs one
// release.
void ui_servers_source_acquire(void) {
    if (!g_source) {
        if (!g_curl_ready) {
            if (curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {
                g_curl_ready = true;
            } else {
                logger_log(LOG_WARN, _TAG, "curl_global_init failed; server icons will not load");
            }
        }
        void *block = mem_calloc_q(1, sizeof(_source_t));
        if (!block) {
            return;
        }
        // The empty parentheses matter: they zero the plain fields, and the lists get their own
        // defaults.
        _source_t *source = new (block) _source_t();
        if (!thread_mutex_init(&source->info_lock)) {
            mem_free_q(source);
            return;
        }
        if (!thread_mutex_init(&source->icon_lock)) {
            thread_mutex_destroy(&source->info_lock);
            mem_free_q(source);
            return;
        }
        if (!thread_cond_init(&source->icon_wake)) {
            thread_mutex_destroy(&source->icon_lock);
            thread_mutex_destroy(&source->info_lock);
            mem_free_q(source);
            return;
        }
        // Published before _stored_load runs, because that reaches the entries and the lookup
        // queue through g_source.
        g_source = source;
        // Must be set before the thread starts, or the worker could see 0 and leave at once.
        source->running = 1;
        source->worker = thread_create(_icon_worker_main, source);
        if (!source->worker) {
            // The list works without the worker; only icons and name lookups are missing.
            source->running = 0;
            logger_log(LOG_WARN, _TAG, "Failed to start the server icon fetch thread");
        }
        source->info_listener = events_listen(events_type_register("net:server_info"), _info_handle, source);
        source->status_listener = events_listen(events_type_register("net:server_status"), _status_handle, source);
        _stored_load();
    }
    ++g_source->users;
}

void ui_servers_source_release(void) {
    _source_t *source = g_source;
    if (!source || source->users == 0) {
        return;
    }
    // Only the last user goes on to tear the source down.
    if (--source->users > 0) {
        return;
    }
    // The listeners go first, since their handlers hold the bare source pointer and write to its
    // queues. Everything they use must outlive them.
    if (source->info_listener) {
        events_unlisten(source->info_listener);
        source->info_listener = 0;
    }
    if (source->status_listener) {
        events_unlisten(source->status_listener);
        source->status_listener = 0;
    }
    events_flush();
    if (source->worker) {
        // Cleared under the lock so that the worker cannot test running and then miss the signal
        // on its way into the wait. The join lasts until the request in hand is finished, which
        // can be a whole download; requests still queued are not served.
        thread_mutex_lock(&source->icon_lock);
        source->running = 0;
        thread_mutex_unlock(&source->icon_lock);
        thread_cond_signal(&source->icon_wake);
        thread_join(source->worker, nullptr);
        source->worker = nullptr;
    }
    g_source = nullptr;
    _source_free(source);
}

// One round on the main thread, in a fixed order: reload the config if it changed, apply answers,
// pings and worker results, send discovery, then expire entries and update their online state.
// Answers come before expiry, so a server that has just answered is not removed for its old time.
void ui_servers_source_tick(void) {
    _source_t *source = g_source;
    if (!source) {
        return;
    }
    if (ui_models_asset_generation() != source->generation_seen) {
        _stored_load();
    }
    uint64_t now = _now_ms();

    _list_t<net_server_info_t> answers;
    thread_mutex_lock(&source->info_lock);
    // The queue is taken over whole and replaced by an empty one, so the lock is held only for the
    // swap. Applying the answers can write the config and take icon_lock, and needs no lock held
    // meanwhile.
    answers = source->info_queue;
    source->info_queue = _list_t<net_server_info_t>();
    _list_t<net_server_status_t> statuses = source->status_queue;
    source->status_queue = _list_t<net_server_status_t>();
    thread_mutex_unlock(&source->info_lock);
    for (uint32_t i = 0; i < answers.count; ++i) {
        _answer_apply(&answers.items[i], now);
    }
    answers.free_all();
    for (uint32_t i = 0; i < statuses.count; ++i) {
        _status_apply(&statuses.items[i], now);
    }
    statuses.free_all();

    _list_t<_icon_result_t> results;
    thread_mutex_lock(&source->icon_lock);
    results = source->results;
    source->results = _list_t<_icon_result_t>();
    thread_mutex_unlock(&source->icon_lock);
    for (uint32_t i = 0; i < results.count; ++i) {
        _result_apply(&results.items[i]);
    }
    results.free_all();

    client_network_t *session = client_network_get();
    // Without a session nothing is sent and last_discovery stays as it is, so a broadcast goes out
    // as soon as a session appears and the interval has passed.
    if (session && (source->last_discovery == 0 || now - source->last_discovery >= UI_SERVERS_DISCOVERY_MS)) {
        source->last_discovery = now ? now : 1;
        client_network_discovery_broadcast(session);
        for (uint32_t i = 0; i < source->entries.count; ++i) {
            const _server_entry_t &entry = source->entries.items[i];
            if (entry.stored) {
                // The query brings what the server announces, when it answers discovery; the ping answers in any
                // case, so a server the player stored by hand shows online while it runs.
                client_network_server_query(session, entry.host, entry.port);
                client_network_server_ping(session, entry.host, entry.port);
            }
        }
    }

    for (uint32_t i = 0; i < source->entries.count;) {
        const _server_entry_t &entry = source->entries.items[i];
        // The times are unsigned, so now >= last_seen must be tested first: an entry stamped 1 at
        // clock 0 would otherwise seem enormously old. With an interval of 1000, an age of 1000
        // stays and 1001 goes.
        if (!entry.stored && now >= entry.last_seen && now - entry.last_seen > UI_SERVERS_EXPIRE_MS) {
            _entry_remove(i);
        } else {
            ++i;
        }
    }
    for (uint32_t i = 0; i < source->entries.count; ++i) {
        _server_entry_t *entry = &source->entries.items[i];
        uint8_t online =
            entry->last_seen != 0 && now >= entry->last_seen && now - entry->last_seen <= UI_SERVERS_ONLINE_MS;
        // The generation rises only when the state flips, so a quiet tick does not make readers
        // rebuild the list.
        if (online != entry->online) {
            entry->online = online;
            ++source->generation;
        }
        // the UI texture cache is dropped on asset reloads: the icons stay registered
        if (entry->icon) {
            // The name is read directly because the places that give an entry an icon intern its
            // name in the same step.
            ui_models_texture_register(entry->texture_name, entry->icon);
        }
    }
}

uint32_t ui_servers_source_entries(void) {
    return g_source ? g_source->entries.count : 0;
}

// The sum of the entries' claims on the UI image memory; entries without an icon add 0.
uint64_t ui_servers_source_icon_bytes(void) {
    uint64_t bytes = 0;
    for (uint32_t i = 0; g_source && i < g_source->entries.count; ++i) {
        bytes += g_source->entries.items[i].icon_bytes;
    }
    return bytes;
}

uint64_t ui_servers_source_generation(void) {
    return g_source ? g_source->generation : 0;
}

// Work not yet visible in the entries: waiting, being served, or finished but not applied by a
// tick. 0 means the worker has nothing left and its results are in.
uint32_t ui_servers_source_icons_pending(void) {
    _source_t *source = g_source;
    if (!source) {
        return 0;
    }
    thread_mutex_lock(&source->icon_lock);
    uint32_t pending = source->requests.count + source->resolves.count + source->results.count + source->busy;
    thread_mutex_unlock(&source->icon_lock);
    return pending;
}

// Sets the clock the tick reads; null returns to the monotonic one. Times already kept in entries
// are not converted, so a clock that jumps makes them look older or newer.
void ui_servers_clock_set(uint64_t (*now_ms)(void)) {
    g_clock = now_ms;
}

// Builds the object {"servers": [...]} in list order, with an empty array while there is no
// source. The caller owns the text and frees it with mem_free.
char *ui_models_servers_json_alloc(void) {
    json_document_t document = json_document_make();
    document.SetObject();
    json_value_t servers(rapidjson::kArrayType);
    if (g_source) {
        for (uint32_t i = 0; i < g_source->entries.count; ++i) {
            const _server_entry_t &entry = g_source->entries.items[i];
            json_value_t object(rapidjson::kObjectType);
            ui_models_json_add_string(document, object, "name", entry.name);
            ui_models_json_add_string(document, object, "address", entry.address);
            // The model learns only whether a password is stored; its text stays in the entry.
            ui_models_json_add(document, object, "has_password", json_value_t(entry.password[0] != '\0'));
            ui_models_json_add_string(document, object, "description", entry.description);
            ui_models_json_add(document, object, "online", json_value_t(entry.online != 0));
            ui_models_json_add(document, object, "stored", json_value_t(entry.stored != 0));
            ui_models_json_add(document, object, "rtt_ms", json_value_t(entry.ping));
            ui_models_json_add(document, object, "players", json_value_t(static_cast<unsigned>(entry.players)));
            ui_models_json_add(document, object, "max_players", json_value_t(static_cast<unsigned>(entry.max_players)));
            ui_models_json_add_string(document, object, "icon", entry.icon ? entry.texture_name : "");
            servers.PushBack(object, document.GetAllocator());
        }
    }
    ui_models_json_add(document, document, "servers", std::move(servers));
    return ui_models_json_write_alloc(document);
}
