// The server's asset bundles and the asset answer: what the asset store holds, as the clients cache it, the
// checksum of the whole set that the ready status announces, and the stream that sends a client the bundles
// he lacks.
//
// An answer is a manifest (one or more ASSETS_MANIFEST frames: a manifest longer than one frame continues in
// the next, bundle indices counting on across them) and the bundles' bytes in ASSETS_CHUNK slices of at most
// 1 MiB, then the join completion. Its pieces are queued only while the client's backlog stays under the
// limit, so however large the asset set, a joining player never reaches the send cap. The stored form of every
// bundle (compressed once) is kept per asset-store version and shared by every answer of that version.
#include "server/server_network_internal.h"

#include "console/assets.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "net/compress.h"

#include <cstring>
#include <new>
#include <unordered_set>
#include <vector>

namespace {

constexpr uint32_t _BUNDLES_FIRST = 64;
// Rows of one manifest frame at most, so that the rows written at once stay small.
constexpr uint32_t _MANIFEST_ROWS_MAX = 2048;
// Wire bytes of a manifest row besides its name, of the two counts, and of an obsolete value.
constexpr uint64_t _MANIFEST_ROW_FIXED = 2 + 8 + 4 + 4 + 1;
constexpr uint64_t _MANIFEST_COUNTS = 8;
// The fresh answer of a set is kept only up to this size (it doubles the set's memory); a larger one is sliced
// for every client as other answers are. It goes out in pieces of whole frames of at most _FRESH_PIECE bytes (or
// one frame).
constexpr uint64_t _FRESH_MAX = 64ull << 20;
constexpr uint64_t _FRESH_PIECE = 1024 * 1024;
// Times an answer rebuilds the set when the asset store changed while it read the contents.
constexpr int _SET_TRIES = 3;

// The path the server loads its own command scripts from; never streamed.
const char *const _SERVER_COMMANDS_PATH = "scripts/commands_server";

enum : uint8_t {
    _FRESH_UNTRIED = 0,
    _FRESH_BUILT = 1,
    _FRESH_NONE = 2, // could not be built or too large
};

enum : uint8_t {
    _STORED_PENDING = 0, // not read yet
    _STORED_READY = 1,
    _STORED_FAILED = 2, // could not be read or is too large: left out of answers
};

struct _stored_t {
    uint8_t *bytes; // mem_free; null for an empty bundle
    uint32_t raw_size;
    uint32_t stored_size;
    uint8_t flags;
    uint8_t state;
};

} // namespace

// The bundles of one asset-store version with their stored bytes; shared by the answers that use it.
struct server_asset_set_t {
    uint64_t version;
    server_asset_collection_t collection;
    _stored_t *stored; // one per bundle
    uint32_t refs;
    // The whole answer to a client that holds nothing (every manifest frame and slice, framed as sent), built on
    // the first such request and copied whole into the answers of the later ones; fresh_ends holds the end of every
    // frame, so that it goes out in whole frames.
    uint8_t *fresh; // mem_free; null until built
    uint64_t fresh_size;
    std::vector<uint64_t> fresh_ends;
    uint8_t fresh_state; // _FRESH_*
};

// One client's answer being sent.
struct server_asset_stream_t {
    server_asset_set_t *set;
    std::vector<uint32_t> order;    // set indices of the bundles sent, in manifest order
    std::vector<uint64_t> obsolete; // client values the server does not have
    uint32_t manifest_rows;         // rows of the manifest already queued
    uint32_t manifest_obsolete;     // obsolete values already queued
    bool manifest_done;
    uint32_t next;   // index into order of the bundle being sliced
    uint32_t offset; // bytes of it already queued
    // An answer sent from the set's fresh answer: the bytes and frames of it already queued.
    bool fresh;
    uint64_t fresh_offset;
    size_t fresh_frame;
};

namespace {

bool _name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == '/';
}

// A bundle name becomes a path in the client's cache: a relative path of the key alphabet with a namespace
// folder, no empty, "." or ".." component.
bool _bundle_name_safe(const char *name) {
    size_t length = string_length(name);
    if (length == 0 || length > 255 || name[0] == '/' || name[length - 1] == '/' || strstr(name, "..") ||
        !string_find_char(name, '/')) {
        return false;
    }
    size_t component = 0;
    for (size_t i = 0; i < length; ++i) {
        char c = name[i];
        if (!_name_char(c)) {
            return false;
        }
        if (c == '/') {
            if (component == 0 || (component == 1 && name[i - 1] == '.')) {
                return false;
            }
            component = 0;
        } else {
            ++component;
        }
    }
    return !(component == 1 && name[length - 1] == '.');
}

// Writes the bundle name of the asset; false when it has none.
bool _bundle_name(const assets_entry_view_t *view, char *out, size_t capacity) {
    const char *colon = view->key ? string_find_char(view->key, ':') : nullptr;
    if (!colon) {
        return false;
    }
    size_t key_length = string_length(view->key);
    const char *extension = "";
    if (view->kind != ASSET_KIND_SHADER) {
        const char *source = view->source_file;
        if (!source || !source[0]) {
            return false;
        }
        const char *base = source;
        for (const char *c = source; *c; ++c) {
            if (*c == '/' || *c == '\\') {
                base = c + 1;
            }
        }
        const char *dot = nullptr;
        for (const char *c = base; *c; ++c) {
            if (*c == '.') {
                dot = c;
            }
        }
        if (!dot) {
            return false;
        }
        extension = dot;
    }
    if (key_length + string_length(extension) >= capacity) {
        return false;
    }
    memcpy(out, view->key, key_length + 1);
    out[colon - view->key] = '/';
    string_concat(out, extension, capacity);
    return _bundle_name_safe(out);
}

// The server's own command scripts stay on the server.
bool _server_only(const char *key) {
    const char *colon = key ? string_find_char(key, ':') : nullptr;
    if (!colon) {
        return false;
    }
    const char *path = colon + 1;
    size_t length = string_length(_SERVER_COMMANDS_PATH);
    return strncmp(path, _SERVER_COMMANDS_PATH, length) == 0 && (path[length] == '\0' || path[length] == '/');
}

bool _server_assets_collect(const assets_entry_view_t *view, void *user) {
    server_asset_collection_t *collection = static_cast<server_asset_collection_t *>(user);
    if (collection->failed || _server_only(view->key)) {
        return true;
    }
    if (collection->count == collection->capacity) {
        uint32_t capacity = collection->capacity ? collection->capacity * 2 : _BUNDLES_FIRST;
        auto *bundles = static_cast<server_asset_bundle_t *>(
            mem_realloc(collection->bundles, capacity * sizeof(server_asset_bundle_t)));
        if (!bundles) {
            collection->failed = 1;
            return true;
        }
        collection->bundles = bundles;
        collection->capacity = capacity;
    }
    server_asset_bundle_t &bundle = collection->bundles[collection->count];
    memset(&bundle, 0, sizeof(bundle));
    if (!_bundle_name(view, bundle.name, sizeof(bundle.name))) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Asset '%s' has no bundle name, not streamed",
                   view->key ? view->key : "");
        return true;
    }
    string_copy(bundle.key, view->key, sizeof(bundle.key));
    bundle.kind = view->kind;
    bundle.content_hash = view->content_hash;
    bundle.bundle_key = net_asset_bundle_key(bundle.name, bundle.content_hash);
    collection->checksum += bundle.bundle_key;
    ++collection->count;
    return true;
}

// ---- the shared set

void _set_unref(server_asset_set_t *set) {
    if (!set || --set->refs > 0) {
        return;
    }
    for (uint32_t i = 0; set->stored && i < set->collection.count; ++i) {
        mem_free(set->stored[i].bytes);
    }
    mem_free(set->stored);
    mem_free(set->collection.bundles);
    mem_free(set->fresh);
    set->~server_asset_set_t();
    mem_free(set);
}

server_asset_set_t *_set_build(uint64_t version) {
    void *block = mem_calloc(1, sizeof(server_asset_set_t));
    if (!block) {
        return nullptr;
    }
    server_asset_set_t *set = new (block) server_asset_set_t();
    set->version = version;
    set->refs = 1;
    if (!_server_assets_collect_all(&set->collection)) {
        _set_unref(set);
        return nullptr;
    }
    if (set->collection.count > 0) {
        set->stored = static_cast<_stored_t *>(mem_calloc(set->collection.count, sizeof(_stored_t)));
        if (!set->stored) {
            _set_unref(set);
            return nullptr;
        }
    }
    return set;
}

// Reads and compresses the bundle once; false when it cannot be streamed.
bool _stored_fill(server_asset_set_t *set, uint32_t index) {
    _stored_t &stored = set->stored[index];
    if (stored.state != _STORED_PENDING) {
        return stored.state == _STORED_READY;
    }
    const server_asset_bundle_t &bundle = set->collection.bundles[index];
    stored.state = _STORED_FAILED;
    uint64_t size = 0;
    uint8_t *content = static_cast<uint8_t *>(
        assets_entry_content_copy_alloc(bundle.key, static_cast<asset_kind_t>(bundle.kind), &size));
    if (!content || size > 0xFFFFFFFFull) {
        mem_free(content);
        return false;
    }
    uint64_t compressed_size = 0;
    uint8_t *compressed = size > 0 ? net_compress_alloc(content, size, &compressed_size) : nullptr;
    if (compressed && compressed_size < size) {
        mem_free(content);
        stored.bytes = compressed;
        stored.stored_size = static_cast<uint32_t>(compressed_size);
        stored.flags = PACKET_ASSET_COMPRESSED;
    } else {
        mem_free(compressed);
        stored.bytes = content;
        stored.stored_size = static_cast<uint32_t>(size);
        stored.flags = 0;
    }
    stored.raw_size = static_cast<uint32_t>(size);
    stored.state = _STORED_READY;
    return true;
}

// The set of the asset store's current version, built when there is none for it; null when it cannot be.
server_asset_set_t *_set_current(server_network_t *network) {
    uint64_t version = assets_version();
    server_asset_set_t *set = network->asset_set;
    if (set && version != 0 && set->version == version) {
        return set;
    }
    server_asset_set_t *fresh = _set_build(version);
    if (!fresh) {
        return nullptr;
    }
    _set_unref(set);
    network->asset_set = fresh;
    return fresh;
}

// ---- answering

void _stream_free(server_asset_stream_t *stream) {
    if (!stream) {
        return;
    }
    _set_unref(stream->set);
    stream->~server_asset_stream_t();
    mem_free(stream);
}

bool _fresh_build(server_network_t *network, server_asset_set_t *set, const std::vector<uint32_t> &order);

// Builds the answer to the request; null (logged) when the connection is to be closed.
server_asset_stream_t *_stream_make(server_network_t *network, server_client_t *client,
                                    const packet_assets_request_t *request) {
    void *block = mem_calloc(1, sizeof(server_asset_stream_t));
    if (!block) {
        return nullptr;
    }
    server_asset_stream_t *stream = new (block) server_asset_stream_t();
    char name[64];
    thread_mutex_lock(&network->mutex);
    string_copy(name, client->name, sizeof(name));
    thread_mutex_unlock(&network->mutex);
    uint64_t checksum = _server_assets_checksum(network);
    if (request->sum != 0 && request->sum == checksum) {
        logger_log(LOG_INFO, SERVER_NETWORK_TAG, "'%s' is already asset-synced, nothing to stream", name);
        return stream;
    }
    try {
        // A client with an empty cache (the usual join) holds nothing: no sets to build then.
        std::unordered_set<uint64_t> held;
        if (request->count > 0) {
            held.reserve(request->count);
            for (uint32_t i = 0; i < request->count; ++i) {
                held.insert(request->values[i]);
            }
        }
        server_asset_set_t *set = nullptr;
        for (int attempt = 0; attempt < _SET_TRIES; ++attempt) {
            set = _set_current(network);
            if (!set) {
                break;
            }
            stream->order.clear();
            stream->order.reserve(set->collection.count);
            for (uint32_t i = 0; i < set->collection.count; ++i) {
                if ((held.empty() || held.count(set->collection.bundles[i].bundle_key) == 0) && _stored_fill(set, i)) {
                    stream->order.push_back(i);
                }
            }
            // Contents read while the store changed may not match the keys collected before: start again.
            if (assets_version() == set->version) {
                break;
            }
        }
        if (!set) {
            logger_log(LOG_ERROR, SERVER_NETWORK_TAG, "Failed to collect the asset bundles for %s", client->address);
            _stream_free(stream);
            return nullptr;
        }
        ++set->refs;
        stream->set = set;
        stream->fresh = request->count == 0 && _fresh_build(network, set, stream->order);
        if (request->count > 0) {
            std::unordered_set<uint64_t> keys;
            keys.reserve(set->collection.count);
            for (uint32_t i = 0; i < set->collection.count; ++i) {
                keys.insert(set->collection.bundles[i].bundle_key);
            }
            for (uint32_t i = 0; i < request->count; ++i) {
                if (keys.count(request->values[i]) == 0) {
                    stream->obsolete.push_back(request->values[i]);
                }
            }
        }
    } catch (...) {
        logger_log(LOG_ERROR, SERVER_NETWORK_TAG, "Out of memory answering the assets request of %s", client->address);
        _stream_free(stream);
        return nullptr;
    }
    uint64_t stored_bytes = 0;
    for (uint32_t index : stream->order) {
        stored_bytes += stream->set->stored[index].stored_size;
    }
    logger_log(LOG_INFO, SERVER_NETWORK_TAG, "Streaming %u asset bundle(s) (%zu stored bytes, %u obsolete) to '%s'",
               static_cast<uint32_t>(stream->order.size()), static_cast<size_t>(stored_bytes),
               static_cast<uint32_t>(stream->obsolete.size()), name);
    return stream;
}

void _answer_start(server_network_t *network, server_client_t *client, const packet_assets_request_t *request) {
    client->asset_answer_ms = _server_now_ms();
    if (client->asset_answer_ms == 0) {
        client->asset_answer_ms = 1;
    }
    server_asset_stream_t *stream = _stream_make(network, client, request);
    if (!stream) {
        _server_client_close(client);
        return;
    }
    client->asset_stream = stream;
    thread_mutex_lock(&network->mutex);
    client->asset_streaming = 1;
    thread_mutex_unlock(&network->mutex);
}

// Where the pieces of an answer go: the client's stream (under the mutex), or a capture stream without a socket
// that records the fresh answer of a set, with the end of every frame.
struct _sink_t {
    server_network_t *network;
    server_client_t *client;
    net_stream_t *capture;
    std::vector<uint64_t> *frame_ends;
};

// Queues one frame (head then tail) into the sink; false when the connection was closed or the capture failed.
bool _sink_put(const _sink_t &sink, uint16_t type, const void *head, uint64_t head_size, const void *tail,
               uint64_t tail_size) {
    if (sink.capture) {
        if (!net_stream_out_append_parts(sink.capture, type, head, head_size, tail, tail_size)) {
            return false;
        }
        try {
            sink.frame_ends->push_back(sink.capture->queued);
        } catch (...) {
            return false;
        }
        return true;
    }
    server_client_t *client = sink.client;
    thread_mutex_lock(&sink.network->mutex);
    if (!client->closed.load() &&
        !net_stream_out_append_parts(&client->stream, type, head, head_size, tail, tail_size)) {
        _server_client_close(client);
    }
    thread_mutex_unlock(&sink.network->mutex);
    return !client->closed.load();
}

// The sink of a client's answer.
_sink_t _client_sink(server_network_t *network, server_client_t *client) {
    return _sink_t{network, client, nullptr, nullptr};
}

// Logs the failure to write a frame for the sink's client and closes it; false.
bool _sink_fail(const _sink_t &sink, uint16_t type) {
    if (sink.client) {
        logger_log(LOG_ERROR, SERVER_NETWORK_TAG, "Failed to serialize packet type %u for %s", type,
                   sink.client->address);
        _server_client_close(sink.client);
    }
    return false;
}

// Queues one manifest frame of the stream; false when the connection was closed.
bool _manifest_piece(const _sink_t &sink, server_asset_stream_t *stream) {
    server_network_t *network = sink.network;
    uint64_t limit = network->limits.asset_manifest_max;
    if (limit == 0 || limit > PACKET_FRAME_MAX) {
        limit = PACKET_FRAME_MAX;
    }
    // Every piece carries at least one row or value, so the manifest always ends.
    uint64_t size = _MANIFEST_COUNTS;
    uint32_t rows = 0;
    uint32_t total_rows = static_cast<uint32_t>(stream->order.size());
    while (stream->manifest_rows + rows < total_rows && rows < _MANIFEST_ROWS_MAX) {
        const server_asset_bundle_t &bundle =
            stream->set->collection.bundles[stream->order[stream->manifest_rows + rows]];
        uint64_t row = _MANIFEST_ROW_FIXED + string_length(bundle.name);
        if (rows > 0 && size + row > limit) {
            break;
        }
        size += row;
        ++rows;
    }
    uint32_t values = 0;
    uint32_t total_values = static_cast<uint32_t>(stream->obsolete.size());
    if (stream->manifest_rows + rows == total_rows) {
        while (stream->manifest_obsolete + values < total_values && (rows + values == 0 || size + 8 <= limit)) {
            size += 8;
            ++values;
        }
    }
    std::vector<packet_asset_bundle_t> table;
    uint8_t *memory = static_cast<uint8_t *>(mem_alloc(size));
    try {
        table.resize(rows);
    } catch (...) {
        mem_free(memory);
        memory = nullptr;
    }
    if (!memory) {
        if (sink.client) {
            _server_client_close(sink.client);
        }
        return false;
    }
    for (uint32_t i = 0; i < rows; ++i) {
        uint32_t index = stream->order[stream->manifest_rows + i];
        const server_asset_bundle_t &bundle = stream->set->collection.bundles[index];
        const _stored_t &stored = stream->set->stored[index];
        packet_asset_bundle_t &row = table[i];
        memset(&row, 0, sizeof(row));
        string_copy(row.name, bundle.name, sizeof(row.name));
        row.key = bundle.content_hash;
        row.raw_size = stored.raw_size;
        row.stored_size = stored.stored_size;
        row.flags = stored.flags;
    }
    packet_assets_manifest_t manifest;
    manifest.bundle_count = rows;
    manifest.bundles = rows ? table.data() : nullptr;
    manifest.obsolete_count = values;
    manifest.obsolete = values ? stream->obsolete.data() + stream->manifest_obsolete : nullptr;
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, memory, size);
    bool ok = packet_assets_manifest_write(&buffer, &manifest) && net_buffer_ok(&buffer)
                  ? _sink_put(sink, PACKET_ASSETS_MANIFEST, memory, buffer.position, nullptr, 0)
                  : _sink_fail(sink, PACKET_ASSETS_MANIFEST);
    mem_free(memory);
    stream->manifest_rows += rows;
    stream->manifest_obsolete += values;
    stream->manifest_done = stream->manifest_rows == total_rows && stream->manifest_obsolete == total_values;
    return ok;
}

// Queues one slice of the current bundle; false when the connection was closed. The slice's bytes are copied
// once, from the shared set straight into the client's send buffer.
bool _chunk_piece(const _sink_t &sink, server_asset_stream_t *stream) {
    uint32_t index = stream->order[stream->next];
    const _stored_t &stored = stream->set->stored[index];
    uint32_t length = stored.stored_size - stream->offset;
    if (length > PACKET_ASSET_CHUNK_MAX) {
        length = PACKET_ASSET_CHUNK_MAX;
    }
    packet_asset_chunk_t chunk;
    chunk.bundle_index = stream->next;
    chunk.offset = stream->offset;
    chunk.length = length;
    chunk.bytes = stored.bytes ? stored.bytes + stream->offset : nullptr;
    uint8_t head[PACKET_ASSET_CHUNK_HEAD];
    net_buffer_t buffer;
    net_buffer_write_init(&buffer, head, sizeof(head));
    if (!packet_asset_chunk_head_write(&buffer, &chunk) || (length > 0 && !chunk.bytes)) {
        return _sink_fail(sink, PACKET_ASSETS_CHUNK);
    }
    bool ok = _sink_put(sink, PACKET_ASSETS_CHUNK, head, buffer.position, chunk.bytes, length);
    stream->offset += length;
    if (stream->offset >= stored.stored_size) {
        ++stream->next;
        stream->offset = 0;
    }
    return ok;
}

// Builds the set's fresh answer for the order of a request that holds nothing, by writing the same pieces a client
// would get into a capture stream; false when there is none (too large, out of memory).
bool _fresh_build(server_network_t *network, server_asset_set_t *set, const std::vector<uint32_t> &order) {
    if (set->fresh_state != _FRESH_UNTRIED) {
        return set->fresh_state == _FRESH_BUILT;
    }
    set->fresh_state = _FRESH_NONE;
    uint64_t total = 0;
    for (uint32_t index : order) {
        total += set->stored[index].stored_size;
    }
    if (total > _FRESH_MAX) {
        return false;
    }
    net_stream_t capture{};
    capture.send_cap = UINT64_MAX;
    std::vector<uint64_t> ends;
    bool ok = true;
    try {
        server_asset_stream_t draft{};
        draft.set = set;
        draft.order = order;
        _sink_t sink{network, nullptr, &capture, &ends};
        while (ok && !draft.manifest_done) {
            ok = _manifest_piece(sink, &draft);
        }
        while (ok && draft.next < draft.order.size()) {
            ok = _chunk_piece(sink, &draft);
        }
    } catch (...) {
        ok = false;
    }
    uint64_t size = capture.queued;
    uint64_t capacity = 0;
    uint8_t *bytes = static_cast<uint8_t *>(net_stream_send_buffer_release(&capture, &capacity));
    net_stream_buffers_free(&capture);
    if (!ok || !bytes || ends.empty()) {
        mem_free(bytes);
        return false;
    }
    set->fresh = bytes;
    set->fresh_size = size;
    set->fresh_ends.swap(ends);
    set->fresh_state = _FRESH_BUILT;
    return true;
}

uint64_t _backlog(server_network_t *network, server_client_t *client) {
    thread_mutex_lock(&network->mutex);
    uint64_t backlog = client->stream.queued - client->stream.sent_offset;
    thread_mutex_unlock(&network->mutex);
    return backlog;
}

// Queues the next pieces of a fresh answer while the backlog stays under the limit; false when the connection
// was closed.
bool _fresh_pieces(server_network_t *network, server_client_t *client, server_asset_stream_t *stream) {
    const server_asset_set_t *set = stream->set;
    while (_server_client_open(client) && stream->fresh_offset < set->fresh_size &&
           _backlog(network, client) < network->limits.asset_backlog) {
        uint64_t end = set->fresh_ends[stream->fresh_frame++];
        while (stream->fresh_frame < set->fresh_ends.size() &&
               set->fresh_ends[stream->fresh_frame] - stream->fresh_offset <= _FRESH_PIECE) {
            end = set->fresh_ends[stream->fresh_frame++];
        }
        thread_mutex_lock(&network->mutex);
        if (!client->closed.load() && !net_stream_out_append_raw(&client->stream, set->fresh + stream->fresh_offset,
                                                                 end - stream->fresh_offset)) {
            _server_client_close(client);
        }
        thread_mutex_unlock(&network->mutex);
        stream->fresh_offset = end;
    }
    if (stream->fresh_offset >= set->fresh_size) {
        // All of it is queued: the stream is as far as one sliced piece by piece.
        stream->manifest_done = true;
        stream->next = static_cast<uint32_t>(stream->order.size());
    }
    return _server_client_open(client);
}

// The stream has been queued whole: the join completes, then a status change held back meanwhile follows.
void _stream_finish(server_network_t *network, server_client_t *client) {
    _stream_free(client->asset_stream);
    client->asset_stream = nullptr;
    _server_join_complete(network, client);
    thread_mutex_lock(&network->mutex);
    client->asset_streaming = 0;
    bool deferred = client->status_deferred != 0;
    client->status_deferred = 0;
    thread_mutex_unlock(&network->mutex);
    if (deferred && !client->closed.load()) {
        uint8_t memory[SERVER_REPLY_BUFFER];
        net_buffer_t buffer;
        net_buffer_write_init(&buffer, memory, sizeof(memory));
        if (_server_status_write(network, &buffer)) {
            _server_client_respond(network, client, PACKET_SERVER_STATUS, &buffer);
        }
    }
}

} // namespace

bool _server_assets_collect_all(server_asset_collection_t *out) {
    memset(out, 0, sizeof(*out));
    assets_iterate(_server_assets_collect, out);
    if (out->failed) {
        mem_free(out->bundles);
        memset(out, 0, sizeof(*out));
        return false;
    }
    return true;
}

uint64_t _server_assets_checksum(server_network_t *network) {
    uint64_t version = assets_version();
    thread_mutex_lock(&network->mutex);
    bool cached = version != 0 && version == network->asset_version;
    uint64_t checksum = network->asset_checksum;
    thread_mutex_unlock(&network->mutex);
    if (cached) {
        return checksum;
    }
    server_asset_collection_t collection;
    if (!_server_assets_collect_all(&collection)) {
        return 0;
    }
    mem_free(collection.bundles);
    thread_mutex_lock(&network->mutex);
    network->asset_version = version;
    network->asset_checksum = collection.checksum;
    thread_mutex_unlock(&network->mutex);
    return collection.checksum;
}

void _server_assets_request_handle(server_network_t *network, server_client_t *client, const uint8_t *body,
                                   uint64_t size) {
    packet_assets_request_t request;
    net_buffer_t reader;
    net_buffer_read_init(&reader, body, size);
    if (client->state == SERVER_CLIENT_CONNECTED || !packet_assets_request_read_alloc(&reader, &request)) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Invalid assets request from %s, dropping", client->address);
        _server_client_close(client);
        return;
    }
    thread_mutex_lock(&network->mutex);
    bool ready = network->ready != 0;
    if (client->state == SERVER_CLIENT_HANDSHAKEN) {
        client->state = SERVER_CLIENT_SYNCING;
    }
    thread_mutex_unlock(&network->mutex);
    if (!ready) {
        logger_log(LOG_WARN, SERVER_NETWORK_TAG, "Assets request from %s before ready, ignoring", client->address);
        packet_assets_request_free(&request);
        return;
    }
    if (client->asset_stream) {
        // A client asks again only once an answer has ended; this one is still on its way.
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Assets request from %s while its answer streams, ignoring",
                   client->address);
        packet_assets_request_free(&request);
        return;
    }
    uint64_t now = _server_now_ms();
    if (client->asset_answer_ms != 0 && now - client->asset_answer_ms < network->limits.asset_request_interval_ms) {
        // Answered once the interval has passed; a later request replaces one that waits.
        logger_log(LOG_DEBUG, SERVER_NETWORK_TAG, "Assets request from %s within %u ms of the last, deferred",
                   client->address, network->limits.asset_request_interval_ms);
        packet_assets_request_free(&client->asset_waiting);
        client->asset_waiting = request;
        client->asset_waiting_set = 1;
        return;
    }
    _answer_start(network, client, &request);
    packet_assets_request_free(&request);
}

void _server_assets_pump(server_network_t *network, server_client_t *client) {
    if (!_server_client_open(client)) {
        _server_assets_client_release(client);
        return;
    }
    if (!client->asset_stream && client->asset_waiting_set &&
        _server_now_ms() - client->asset_answer_ms >= network->limits.asset_request_interval_ms) {
        packet_assets_request_t request = client->asset_waiting;
        client->asset_waiting_set = 0;
        memset(&client->asset_waiting, 0, sizeof(client->asset_waiting));
        thread_mutex_lock(&network->mutex);
        bool ready = network->ready != 0;
        thread_mutex_unlock(&network->mutex);
        // A server gone busy meanwhile makes the client ask again once it is ready.
        if (ready) {
            _answer_start(network, client, &request);
        }
        packet_assets_request_free(&request);
    }
    server_asset_stream_t *stream = client->asset_stream;
    if (!stream) {
        return;
    }
    const _sink_t sink = _client_sink(network, client);
    if (stream->fresh) {
        _fresh_pieces(network, client, stream);
    }
    while (_server_client_open(client) && _backlog(network, client) < network->limits.asset_backlog) {
        if (!stream->manifest_done) {
            if (!_manifest_piece(sink, stream)) {
                break;
            }
            continue;
        }
        if (stream->next >= stream->order.size()) {
            break;
        }
        if (!_chunk_piece(sink, stream)) {
            break;
        }
    }
    if (!_server_client_open(client)) {
        _server_assets_client_release(client);
        return;
    }
    if (stream->manifest_done && stream->next >= stream->order.size()) {
        _stream_finish(network, client);
    }
}

void _server_assets_client_release(server_client_t *client) {
    _stream_free(client->asset_stream);
    client->asset_stream = nullptr;
    if (client->asset_waiting_set) {
        packet_assets_request_free(&client->asset_waiting);
        client->asset_waiting_set = 0;
    }
}

void _server_assets_release(server_network_t *network) {
    _set_unref(network->asset_set);
    network->asset_set = nullptr;
}
