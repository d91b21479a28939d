/*
 * Turns screenshot requests into PNG files in stages that may run on different threads. _enqueue
 * names a request and appends it to the list in g_shot; the frame loop looks at the head through
 * screenshot_frame_pending and hands pixels to screenshot_frame_deliver, whose _serve adds the
 * metadata; _write then encodes and saves, on a detached writer or on the thread blocked in
 * screenshot_take. The request's heap block travels along, and the last stage frees it. Requests
 * are refused before screenshot_init and again once screenshot_shutdown has cleared the flag.
 */
#include "client/screenshot.h"

#include "client/client_view.h"
#include "client/input.h"
#include "console/locale.h"
#include "content/climates.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/file.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/version.h"
#include "world/worlds.h"

#include "rapidjson/prettywriter.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
// These three must be defined before stb_image_write.h is included and must stay a matching set:
// the block that stbi_write_png_to_mem returns comes from this allocator, so screenshot_png_encode
// gives it back with STBIW_FREE.
#define STBIW_MALLOC(size) mem_alloc_q(size)
#define STBIW_REALLOC(block, size) mem_realloc_q(block, size)
#define STBIW_FREE(block) mem_free_q(block)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include "engine/reclaim.h"
#include "stb_image_write.h"
#pragma GCC diagnostic pop

static const char *const TAG = "Screenshot";

namespace {

constexpr const char *FOLDER = "screenshots";
constexpr const char *KEYWORD = "Holmgar";
constexpr size_t PNG_HEADER_BYTES = 33; // signature (8) and the IHDR chunk (25)
// Steps times step length bounds the wait in screenshot_shutdown: 500 sleeps of 10 ms are 5 s.
constexpr uint32_t WRITER_WAIT_STEPS = 500;
constexpr uint32_t WRITER_WAIT_STEP_MS = 10;

// One picture from request to file. _request_new zeroes the block, so a new request has no pixels,
// an empty reason, done at 0 and no successor. It owns pixels and metadata, which _request_free
// releases with it.
struct _request_t {
    uint8_t hide_ui;
    uint8_t detached;
    uint8_t announce;
    // Filled by _serve on the serving thread, so that a writer thread reads its own copies and
    // does not ask the locale itself.
    char saved_message[160];
    char failed_message[160];
    // Set and read under the queue mutex; it matters only to a request whose caller waits in
    // screenshot_take.
    uint8_t done;
    uint8_t *pixels;
    int32_t width;
    int32_t height;
    char *metadata;
    // Room for the longest name: folder and slash 12, stem 23, underscore 1, counter 10, ".png" 4
    // and the terminator make 51 bytes.
    char path[64];
    char reason[128];
    _request_t *next;
};

// The mutex guards the list, the naming fields and the writes to initialised. head and tail are
// null together when the queue is empty.
struct _state_t {
    std::atomic<uint8_t> initialised{0};
    uint32_t sync_once = 0; // the mutex and condition live for the whole process
    thread_mutex_t mutex;
    thread_cond_t cond;
    _request_t *head = nullptr;
    _request_t *tail = nullptr;
    // Detached requests being saved: _serve counts up before it starts the thread, _write_detached
    // counts down as its last step. Pictures saved by a waiting caller are not counted.
    std::atomic<uint32_t> writers{0};
    uint64_t listener = 0;
    // Stem and number of the last name given out, kept so that requests within one second differ
    // even while none of their files exists yet.
    char last_stem[24] = "";
    uint32_t repeat = 0;
};

_state_t g_shot;

void _sync_create(void) {
    thread_mutex_init(&g_shot.mutex);
    thread_cond_init(&g_shot.cond);
}

// ---- names

// The stem of a picture taken now: the local time with "_" for spaces and "." for colons.
void _stem_make(char out[24]) {
    char *stamp = time_timestamp_create(true, true);
    if (!stamp) {
        string_copy(out, "screenshot", 24);
        return;
    }
    string_copy(out, stamp, 24);
    mem_free(stamp);
    // The colon has to go because Windows does not allow it in file names; the space goes so that
    // the name is one word. "18:04:59" becomes "18.04.59".
    for (char *c = out; *c; ++c) {
        if (*c == ' ') {
            *c = '_';
        } else if (*c == ':') {
            *c = '.';
        }
    }
}

// Names the request; under the queue mutex. A stem equal to the previous one counts up; a name whose file
// is already there (a picture of an earlier run in the same second) is passed over the same way.
void _name_make(_request_t *r) {
    char stem[24];
    _stem_make(stem);
    if (strcmp(stem, g_shot.last_stem) == 0) {
        ++g_shot.repeat;
    } else {
        string_copy(g_shot.last_stem, stem, sizeof(g_shot.last_stem));
        g_shot.repeat = 1;
    }
    // Example: with stem S and S.png left from an earlier run, repeat goes from 1 to 2 and the
    // name is S_2.png. The next request in that second starts at 3. The counter is kept in g_shot,
    // so numbers already passed over are not tried again for the same stem.
    for (;;) {
        if (g_shot.repeat <= 1) {
            snprintf(r->path, sizeof(r->path), "%s/%s.png", FOLDER, stem);
        } else {
            snprintf(r->path, sizeof(r->path), "%s/%s_%u.png", FOLDER, stem, g_shot.repeat);
        }
        if (!file_exists(r->path)) {
            return;
        }
        ++g_shot.repeat;
    }
}

// ---- queue

_request_t *_request_new(bool hide_ui, bool detached, bool announce) {
    auto *r = static_cast<_request_t *>(mem_calloc_q(1, sizeof(_request_t)));
    if (!r) {
        return nullptr;
    }
    r->hide_ui = hide_ui ? 1 : 0;
    r->detached = detached ? 1 : 0;
    r->announce = announce ? 1 : 0;
    return r;
}

void _request_free(_request_t *r) {
    if (r) {
        mem_free(r->pixels);
        mem_free(r->metadata);
        mem_free(r);
    }
}

// Queues a new request; false (with the reason) when the service is down or memory runs out.
bool _enqueue(bool hide_ui, bool detached, bool announce, _request_t **out, const char **reason) {
    thread_once(&g_shot.sync_once, _sync_create);
    _request_t *r = _request_new(hide_ui, detached, announce);
    thread_mutex_lock(&g_shot.mutex);
    // Checked under the mutex that screenshot_shutdown holds while it clears the flag: a request
    // is either refused here or already in the list when shutdown fails the queue. It comes before
    // the null check, so a stopped service is the reason reported even when memory ran out too.
    if (!g_shot.initialised.load()) {
        thread_mutex_unlock(&g_shot.mutex);
        mem_free(r);
        *reason = "screenshots are unavailable (no graphics)";
        return false;
    }
    if (!r) {
        thread_mutex_unlock(&g_shot.mutex);
        *reason = "out of memory";
        return false;
    }
    _name_make(r);
    if (g_shot.tail) {
        g_shot.tail->next = r;
    } else {
        g_shot.head = r;
    }
    g_shot.tail = r;
    thread_mutex_unlock(&g_shot.mutex);
    *out = r;
    return true;
}

_request_t *_pop_head(void) {
    thread_mutex_lock(&g_shot.mutex);
    _request_t *r = g_shot.head;
    if (r) {
        g_shot.head = r->next;
        // Without this reset the next _enqueue would link its request behind one that has already
        // left the queue, and the frame loop would not find it.
        if (!g_shot.head) {
            g_shot.tail = nullptr;
        }
        r->next = nullptr;
    }
    thread_mutex_unlock(&g_shot.mutex);
    return r;
}

// ---- writing

// The message with its first "%s" replaced by the argument.
std::string _message_fill(const char *message, const char *argument) {
    // Plain text replacement instead of printf, so other percent signs in a locale text stay as
    // they are. "Saved %s." with "a.png" gives "Saved a.png."; a message without "%s" comes back
    // unchanged.
    const char *at = strstr(message, "%s");
    if (!at) {
        return message;
    }
    size_t before = static_cast<size_t>(at - message);
    if (before > 511) {
        before = 511;
    }
    std::string text(message, before);
    text += argument;
    text += at + 2;
    return text;
}

// Encodes and writes the request's picture; false with the reason in the request.
bool _write(_request_t *r) {
    // No pixels means the request was failed rather than captured; the reason set by _serve is
    // kept, and the general one fills in only when there is none.
    if (!r->pixels) {
        if (!r->reason[0]) {
            string_copy(r->reason, "capture failed", sizeof(r->reason));
        }
        return false;
    }
    size_t size = 0;
    uint8_t *png = screenshot_png_encode(r->pixels, r->width, r->height, r->metadata, &size);
    if (!png) {
        string_copy(r->reason, "PNG encoding failed", sizeof(r->reason));
        return false;
    }
    // The folder is ensured for each picture, so one removed while the client runs is made again.
    // The write is skipped when that fails, and both cases give the same reason.
    bool ok = file_dir_recursive_create(FOLDER) && file_write(r->path, png, size);
    mem_free(png);
    if (!ok) {
        snprintf(r->reason, sizeof(r->reason), "cannot write %s", r->path);
    }
    return ok;
}

// Saves a detached request and reports it; frees it and counts the writer out.
void _write_detached(_request_t *r) {
    bool ok = _write(r);
    if (ok) {
        logger_log(LOG_INFO, TAG, "Saved %s", r->path);
    } else {
        logger_log(LOG_WARN, TAG, "Screenshot %s failed: %s", r->path, r->reason);
    }
    if (r->announce) {
        std::string line = ok ? _message_fill(r->saved_message, r->path) : _message_fill(r->failed_message, r->reason);
        const client_view_t *view = client_view_get();
        if (view->chat_message) {
            view->chat_message(line.c_str());
        }
    }
    _request_free(r);
    // Last on purpose: screenshot_shutdown stops waiting when it reads 0, so the log, the chat
    // callback and the freeing have to be over by then.
    g_shot.writers.fetch_sub(1);
}

void *_writer_main(void *arg) {
    _write_detached(static_cast<_request_t *>(arg));
    return nullptr;
}

// Serves a request taken from the queue: pixels or a reason, then its writer or its waiting caller.
void _serve(_request_t *r, uint8_t *pixels, int32_t width, int32_t height, const char *reason) {
    r->pixels = pixels;
    r->width = width;
    r->height = height;
    if (pixels) {
        r->metadata = screenshot_metadata_build();
    } else {
        string_copy(r->reason, reason && reason[0] ? reason : "capture failed", sizeof(r->reason));
    }
    if (r->announce) {
        string_copy(r->saved_message, locale_get("base:chat.screenshot_saved"), sizeof(r->saved_message));
        string_copy(r->failed_message, locale_get("base:chat.screenshot_failed"), sizeof(r->failed_message));
    }
    if (r->detached) {
        // Counted before the thread exists; a count made inside the thread could come too late for
        // a shutdown that is already looking at the counter.
        g_shot.writers.fetch_add(1);
        // A failed request has nothing to encode, so it is reported right here without a thread.
        // The same path takes over when no thread can be created, and then the serving thread does
        // the encoding and the writing itself.
        thread_t *thread = pixels ? thread_create(_writer_main, r) : nullptr;
        if (thread) {
            thread_detach(thread);
        } else {
            _write_detached(r);
        }
        return;
    }
    thread_mutex_lock(&g_shot.mutex);
    // Once the mutex is released the waiting caller may write and free the request, so nothing
    // after this block may use r.
    r->done = 1;
    // Broadcast, since waiting callers share one condition: each wakes, looks at its own done byte
    // and sleeps again if it is still 0.
    thread_cond_broadcast(&g_shot.cond);
    thread_mutex_unlock(&g_shot.mutex);
}

// ---- the input action

void _on_input_action(const event_t *event, void *) {
    if (event->size != sizeof(input_action_event_t)) {
        return;
    }
    input_action_event_t action;
    // Copied out after the size check, so the code does not depend on how the event's data is
    // aligned.
    memcpy(&action, event->data, sizeof(action));
    if (action.action != INPUT_ACTION_SCREENSHOT || action.down != 1) {
        return;
    }
    _request_t *r = nullptr;
    const char *reason = nullptr;
    // Detached, so the event thread does not wait for a frame, and announced, so the outcome goes
    // to the chat.
    if (!_enqueue(input_action_active(INPUT_ACTION_MOD1), true, true, &r, &reason)) {
        logger_log(LOG_WARN, TAG, "Screenshot failed: %s", reason);
    }
}

// ---- metadata

using _writer_t = rapidjson::PrettyWriter<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;

void _key(_writer_t &w, const char *key) {
    w.Key(key, static_cast<rapidjson::SizeType>(strlen(key)));
}

void _string(_writer_t &w, const char *key, const char *value) {
    _key(w, key);
    w.String(value, static_cast<rapidjson::SizeType>(strlen(value)));
}

// World keys become folder names: only 1 to 63 of a-z, A-Z, 0-9, '-' and '_'.
bool _world_key_ok(const char *key) {
    size_t n = strlen(key);
    if (n == 0 || n > WORLDS_KEY_MAX) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        char c = key[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The integer "seed" of the running singleplayer world's world.json.
bool _singleplayer_seed(const client_view_t *view, int64_t *seed, uint64_t *useed, bool *is_unsigned) {
    char key[WORLDS_KEY_MAX + 1] = "";
    if (!view->singleplayer_world_get || !view->singleplayer_world_get(key, sizeof(key)) || !_world_key_ok(key)) {
        return false;
    }
    const char *base = worlds_base_path_get();
    if (!base) {
        return false;
    }
    std::string path = std::string(base) + "/" + key + "/world.json";
    size_t size = 0;
    char *text = file_read_alloc(path.c_str(), &size);
    if (!text) {
        return false;
    }
    bool found = false;
    // The depth is checked before parsing because RapidJSON's default parser recurses for each
    // nesting level.
    if (json_depth_ok(text, size, nullptr)) {
        json_document_t doc = json_document_make();
        doc.Parse<rapidjson::kParseFullPrecisionFlag>(text, size);
        if (!doc.HasParseError() && doc.IsObject()) {
            // The signed type is tried first and takes whatever fits it; only values above
            // 9223372036854775807 reach the unsigned branch.
            auto it = doc.FindMember("seed");
            if (it != doc.MemberEnd() && it->value.IsInt64()) {
                *seed = it->value.GetInt64();
                *is_unsigned = false;
                found = true;
            } else if (it != doc.MemberEnd() && it->value.IsUint64()) {
                *useed = it->value.GetUint64();
                *is_unsigned = true;
                found = true;
            }
        }
    }
    free(text);
    return found;
}

} // namespace

// ---- the file format

uint32_t screenshot_crc32(const uint8_t *bytes, size_t size) {
    // Built on the first call; C++ runs the initialiser of a local static once even when several
    // writer threads arrive together. Each entry is the remainder of one byte: for 128, seven
    // shifts bring it to 1 and the eighth step gives 0xEDB88320.
    static const uint32_t *table = [] {
        static uint32_t t[256];
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[n] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        // One byte per step: the low byte of the running value selects the entry, the rest moves
        // down. Empty input leaves all ones, which the final inversion turns into 0.
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// PNG stores its integers with the high byte first whatever the host's order: 0x01020304 is
// written as 1, 2, 3, 4.
static void _be32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// Lets stb_image_write make a complete PNG, then copies it with one more chunk spliced in behind
// the header. Rows must be tightly packed, width * 3 bytes each. The size check works in 64 bits,
// so the product cannot wrap; 3840 by 2160 needs 24883200 bytes and passes.
uint8_t *screenshot_png_encode(const uint8_t *rgb, int32_t width, int32_t height, const char *metadata,
                               size_t *size_out) {
    *size_out = 0;
    // stb_image_write counts in int: a row and the whole image must fit.
    if (!rgb || width <= 0 || height <= 0 ||
        static_cast<uint64_t>(width) * 3 * static_cast<uint64_t>(height) > static_cast<uint64_t>(INT32_MAX) / 2) {
        return nullptr;
    }
    int length = 0;
    unsigned char *png = stbi_write_png_to_mem(rgb, width * 3, width, height, 3, &length);
    if (!png || length <= static_cast<int>(PNG_HEADER_BYTES)) {
        STBIW_FREE(png);
        return nullptr;
    }
    size_t plain = static_cast<size_t>(length);
    size_t text = metadata ? strlen(metadata) : 0;
    size_t keyword = strlen(KEYWORD);
    // The chunk's data: keyword, five fixed bytes, text. With 100 bytes of metadata that is 7 + 5
    // + 100 = 112, and the chunk takes 124, the extra 12 being length, type and CRC at 4 bytes
    // each.
    size_t data = keyword + 5 + text;
    uint8_t *out = nullptr;
    // PNG limits a chunk's length to 2^31 - 1.
    if (metadata && data <= 0x7FFFFFFFu) {
        out = static_cast<uint8_t *>(mem_alloc_q(plain + 12 + data));
    }
    if (!out) {
        // No metadata, or no room for it: the plain picture.
        out = static_cast<uint8_t *>(mem_alloc_q(plain));
        if (out) {
            memcpy(out, png, plain);
            *size_out = plain;
        }
        STBIW_FREE(png);
        return out;
    }
    memcpy(out, png, PNG_HEADER_BYTES);
    uint8_t *chunk = out + PNG_HEADER_BYTES;
    _be32(chunk, static_cast<uint32_t>(data));
    memcpy(chunk + 4, "iTXt", 4);
    memcpy(chunk + 8, KEYWORD, keyword);
    memset(chunk + 8 + keyword, 0, 5); // keyword end, not compressed, method 0, no language, no translation
    memcpy(chunk + 8 + keyword + 5, metadata, text);
    // The CRC covers type and data but not the length field, hence the start at chunk + 4 and the
    // 4 + data bytes.
    _be32(chunk + 8 + data, screenshot_crc32(chunk + 4, 4 + data));
    // In the 100-byte example the chunk starts at 33 and the rest of the picture continues at 157.
    memcpy(chunk + 12 + data, png + PNG_HEADER_BYTES, plain - PNG_HEADER_BYTES);
    STBIW_FREE(png);
    *size_out = plain + 12 + data;
    return out;
}

// Writes the object straight into a growing buffer, member by member, and returns a copy that
// outlives it. The view's callbacks are optional, so each is tested for null before its call.
char *screenshot_metadata_build(void) {
    const client_view_t *view = client_view_get();
    json_string_buffer_t buffer(&json_allocator);
    _writer_t w(buffer, &json_allocator);
    w.SetIndent(' ', 2);
    w.StartObject();
    uint8_t uuid[16];
    char name[128] = "";
    // The uuid is fetched only because the callback takes a buffer for it; it does not go into the
    // metadata.
    if (view->identity_get && view->identity_get(uuid, name, sizeof(name))) {
        _string(w, "player", name);
    }
    _string(w, "version", version_number_get());
    _string(w, "commit", version_commit_get());
    int64_t seed = 0;
    uint64_t useed = 0;
    bool is_unsigned = false;
    if (_singleplayer_seed(view, &seed, &useed, &is_unsigned)) {
        _key(w, "seed");
        if (is_unsigned) {
            w.Uint64(useed);
        } else {
            w.Int64(seed);
        }
    }
    float position[3];
    uint16_t dim = 0;
    // Position and dimension are written together or not at all: coordinates would be ambiguous
    // without their dimension.
    if (view->camera_position_get && view->player_dim_get && view->camera_position_get(position) &&
        view->player_dim_get(&dim)) {
        _key(w, "position");
        w.StartObject();
        _key(w, "x");
        w.Double(position[0]);
        _key(w, "y");
        w.Double(position[1]);
        _key(w, "z");
        w.Double(position[2]);
        _key(w, "dim");
        w.Uint(dim);
        w.EndObject();
    }
    float forward[3];
    float yaw = 0.0f, pitch = 0.0f;
    if (view->camera_direction_get && view->camera_direction_get(forward, &yaw, &pitch)) {
        _key(w, "direction");
        w.StartObject();
        _key(w, "x");
        w.Double(forward[0]);
        _key(w, "y");
        w.Double(forward[1]);
        _key(w, "z");
        w.Double(forward[2]);
        _key(w, "pitch");
        w.Double(pitch);
        _key(w, "yaw");
        w.Double(yaw);
        w.EndObject();
    }
    client_view_time_t time{};
    if (view->time_debug_get && view->time_debug_get(&time)) {
        _key(w, "time");
        w.StartObject();
        _key(w, "tick");
        w.Uint64(time.tick);
        _key(w, "day");
        w.Uint64(time.day);
        _key(w, "time_of_day");
        w.Double(time.time_of_day);
        if (time.season_id) {
            _string(w, "season", time.season_id);
        }
        w.EndObject();
    }
    // Unlike the members above, weather is written even without a source: the id is then empty and
    // the intensity keeps its starting value.
    client_view_weather_t wx{};
    if (view->wx_debug_get) {
        view->wx_debug_get(&wx);
    }
    const char *weather_id = "";
    if (wx.weather) {
        // The scope covers the lookup and the reading of the definition; the id is used after it
        // ends, which relies on the string being interned.
        reclaim_read_scope_t read;
        const weather_def_t *weather = weather_def_by_id(wx.weather);
        weather_id = weather && weather->id ? weather->id : ""; // interned
    }
    _key(w, "weather");
    w.StartObject();
    _string(w, "id", weather_id);
    _key(w, "intensity");
    w.Double(wx.intensity);
    w.EndObject();
    w.EndObject();
    if (!w.IsComplete()) {
        return nullptr;
    }
    size_t n = buffer.GetSize();
    // The buffer's size does not count a terminator, so one byte is added: screenshot_png_encode
    // measures the text with strlen.
    char *text = static_cast<char *>(mem_alloc_q(n + 1));
    if (text) {
        memcpy(text, buffer.GetString(), n);
        text[n] = '\0';
    }
    return text;
}

// ---- the service

bool screenshot_init(void) {
    thread_once(&g_shot.sync_once, _sync_create);
    if (g_shot.initialised.load()) {
        return true;
    }
    g_shot.listener = events_listen(events_type_register("input:action"), _on_input_action, nullptr);
    // Not fatal: without the listener the key does nothing, but screenshot_take still works.
    if (!g_shot.listener) {
        logger_log(LOG_WARN, TAG, "Cannot listen to the screenshot input action");
    }
    thread_mutex_lock(&g_shot.mutex);
    g_shot.initialised.store(1);
    thread_mutex_unlock(&g_shot.mutex);
    return true;
}

void screenshot_shutdown(void) {
    if (!g_shot.initialised.load()) {
        return;
    }
    // The order matters: first the listener goes, then the flag closes the queue, then what is
    // queued is failed, and only then are the writers waited for, as no new ones can be started by
    // later requests.
    if (g_shot.listener) {
        events_unlisten(g_shot.listener);
        g_shot.listener = 0;
    }
    thread_mutex_lock(&g_shot.mutex);
    g_shot.initialised.store(0);
    thread_mutex_unlock(&g_shot.mutex);
    screenshot_pending_fail("the client is shutting down");
    for (uint32_t i = 0; i < WRITER_WAIT_STEPS && g_shot.writers.load() > 0; ++i) {
        thread_sleep_ms(WRITER_WAIT_STEP_MS);
    }
    if (g_shot.writers.load() > 0) {
        logger_log(LOG_WARN, TAG, "%u screenshot writers still running at shutdown", g_shot.writers.load());
    }
}

bool screenshot_take(bool hide_ui, bool wait, char *name, size_t name_capacity, char *error, size_t error_capacity) {
    _request_t *r = nullptr;
    const char *reason = nullptr;
    if (!_enqueue(hide_ui, !wait, false, &r, &reason)) {
        if (error && error_capacity) {
            string_copy(error, reason, error_capacity);
        }
        return false;
    }
    if (name && name_capacity) {
        string_copy(name, r->path, name_capacity);
    }
    if (!wait) {
        return true;
    }
    // Only this thread touches the request once it is done.
    thread_mutex_lock(&g_shot.mutex);
    // The loop is needed because the wait also ends for other requests' broadcasts and may end
    // without one. done is tested under the mutex, so a request served before the first wait is
    // noticed at once.
    while (!r->done) {
        thread_cond_wait(&g_shot.cond, &g_shot.mutex);
    }
    thread_mutex_unlock(&g_shot.mutex);
    bool ok = _write(r);
    if (ok) {
        logger_log(LOG_INFO, TAG, "Saved %s", r->path);
    } else if (error && error_capacity) {
        string_copy(error, r->reason, error_capacity);
    }
    _request_free(r);
    return ok;
}

bool screenshot_frame_pending(uint8_t *hide_ui) {
    // A set flag also means that the mutex exists, since screenshot_init creates it first; that is
    // why there is no thread_once here.
    if (!g_shot.initialised.load()) {
        return false;
    }
    thread_mutex_lock(&g_shot.mutex);
    bool pending = g_shot.head != nullptr;
    // Only looks at the head and leaves it queued; new requests join at the tail, so the next
    // screenshot_frame_deliver serves this same one unless the queue was failed in between.
    // Without a request hide_ui is left untouched.
    if (pending && hide_ui) {
        *hide_ui = g_shot.head->hide_ui;
    }
    thread_mutex_unlock(&g_shot.mutex);
    return pending;
}

void screenshot_frame_deliver(uint8_t *pixels, int32_t width, int32_t height, const char *reason) {
    thread_once(&g_shot.sync_once, _sync_create);
    _request_t *r = _pop_head();
    if (!r) {
        // Ownership has already passed to this function, so a frame that no request wants is freed
        // here.
        mem_free(pixels);
        return;
    }
    _serve(r, pixels, width, height, reason);
}

void screenshot_pending_fail(const char *reason) {
    thread_once(&g_shot.sync_once, _sync_create);
    thread_mutex_lock(&g_shot.mutex);
    // The whole list is detached under the mutex and served outside it, because _serve locks the
    // same mutex for a waiting caller.
    _request_t *r = g_shot.head;
    g_shot.head = nullptr;
    g_shot.tail = nullptr;
    thread_mutex_unlock(&g_shot.mutex);
    while (r) {
        // Read before _serve, which may free the request or hand it to a caller that does.
        _request_t *next = r->next;
        r->next = nullptr;
        _serve(r, nullptr, 0, 0, reason);
        r = next;
    }
}
