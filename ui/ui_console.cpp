// Console window: the shared "GUI Console" session, its output capture, backlog and history, and the per-window
// queues moved into the window models once per frame.
#include "ui/ui_console.h"

#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "ui/ui_lua.h"

#include "rapidjson/writer.h"

#include <cstring>

// One captured or echoed line; text is an owned copy.
struct _console_line_t {
    char *text;
    int32_t status;    // console_status_t
    const char *token; // static colour token, or null
};

struct ui_console_source_t {
    thread_mutex_t lock; // guards the pending lines
    _console_line_t *pending;
    uint32_t count;
    uint32_t capacity;
    ui_console_source_t *next;
};

namespace {

using _writer_t = rapidjson::Writer<json_string_buffer_t, rapidjson::UTF8<>, rapidjson::UTF8<>, json_allocator_t>;

constexpr uint32_t _PENDING_FIRST = 16;
const char *const _SESSION_NAME = "GUI Console";
const char *const _TOKEN_ECHO = "console_echo";

struct _shared_t {
    console_session_t *session;
    uint32_t session_id;
    uint64_t listener;
    ui_console_source_t *sources; // newest first
    _console_line_t backlog[UI_CONSOLE_BACKLOG_MAX];
    uint64_t backlog_count;
    uint64_t backlog_head; // the oldest line
    char history[UI_CONSOLE_HISTORY_MAX][UI_CONSOLE_HISTORY_LINE_SIZE];
    uint64_t history_head; // the next slot to write
    uint64_t history_count;
};

// Everything but the lock is reset by shutdown; the lock lives for the process.
_shared_t g_shared;
thread_mutex_t g_lock;
uint32_t g_lock_once;
bool g_lock_ok;
ui_console_host_t g_host;

void _lock_create(void) {
    g_lock_ok = thread_mutex_init(&g_lock);
}

bool _lock_ready(void) {
    thread_once(&g_lock_once, _lock_create);
    return g_lock_ok;
}

char *_text_copy(const char *text) {
    const size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(mem_alloc_q(size));
    if (copy) {
        memcpy(copy, text, size);
    }
    return copy;
}

const char *_color(const _console_line_t &line) {
    if (line.token) {
        return line.token;
    }
    return line.status == CONSOLE_STATUS_ERROR ? "console_error" : "console_text";
}

// Appends a line to the source's queue; false when memory runs out (the source then misses the line).
bool _pending_append(ui_console_source_t *source, const char *text, int32_t status, const char *token) {
    char *copy = _text_copy(text);
    if (!copy) {
        return false;
    }
    thread_mutex_lock(&source->lock);
    if (source->count == source->capacity) {
        const uint32_t capacity = source->capacity ? source->capacity * 2 : _PENDING_FIRST;
        void *grown = mem_realloc_q(source->pending, sizeof(_console_line_t) * capacity);
        if (!grown) {
            thread_mutex_unlock(&source->lock);
            mem_free_q(copy);
            return false;
        }
        source->pending = static_cast<_console_line_t *>(grown);
        source->capacity = capacity;
    }
    source->pending[source->count++] = {copy, status, token};
    thread_mutex_unlock(&source->lock);
    return true;
}

// Adds a line to the backlog and to every source's queue. The shared lock is held.
void _emit_locked(const char *text, int32_t status, const char *token) {
    char *copy = _text_copy(text);
    if (copy) {
        if (g_shared.backlog_count == UI_CONSOLE_BACKLOG_MAX) {
            mem_free_q(g_shared.backlog[g_shared.backlog_head].text);
            g_shared.backlog_head = (g_shared.backlog_head + 1) % UI_CONSOLE_BACKLOG_MAX;
        } else {
            ++g_shared.backlog_count;
        }
        const uint64_t tail = (g_shared.backlog_head + g_shared.backlog_count - 1) % UI_CONSOLE_BACKLOG_MAX;
        g_shared.backlog[tail] = {copy, status, token};
    }
    for (ui_console_source_t *source = g_shared.sources; source; source = source->next) {
        _pending_append(source, text, status, token);
    }
}

// "console:output" (event thread): lines of the "GUI Console" session only.
void _output_handle(const event_t *event, void *user) {
    (void)user;
    console_output_event_t header;
    const char *text = nullptr;
    if (!console_output_event_read(event, &header, &text)) {
        return;
    }
    thread_mutex_lock(&g_lock);
    if (g_shared.session && header.session_id == g_shared.session_id) {
        _emit_locked(text, header.status, nullptr);
    }
    thread_mutex_unlock(&g_lock);
}

void _string(_writer_t &w, const char *text) {
    w.String(text, static_cast<rapidjson::SizeType>(strlen(text)));
}

// The seed of a new window: the session, the backlog and the history. The shared lock is held.
void _seed_write_locked(_writer_t &w) {
    w.StartObject();
    w.Key("session");
    w.Uint(g_shared.session_id);
    w.Key("lines_rev");
    w.Uint(0);
    w.Key("lines");
    w.StartArray();
    for (uint64_t i = 0; i < g_shared.backlog_count; ++i) {
        const _console_line_t &line = g_shared.backlog[(g_shared.backlog_head + i) % UI_CONSOLE_BACKLOG_MAX];
        w.StartObject();
        w.Key("text");
        _string(w, line.text);
        w.Key("color");
        _string(w, _color(line));
        w.EndObject();
    }
    w.EndArray();
    w.Key("history");
    w.StartArray();
    for (uint64_t i = 0; i < g_shared.history_count; ++i) {
        const uint64_t slot =
            (i + g_shared.history_head + UI_CONSOLE_HISTORY_MAX - g_shared.history_count) % UI_CONSOLE_HISTORY_MAX;
        _string(w, g_shared.history[slot]);
    }
    w.EndArray();
    w.EndObject();
}

// Makes the shared session, attaches the remote commands and starts the capture; false when the session could
// not be made. Main thread.
bool _session_start(void) {
    console_session_t *session = console_session_create(_SESSION_NAME);
    if (!session) {
        return false;
    }
    thread_mutex_lock(&g_lock);
    g_shared.session = session;
    g_shared.session_id = console_session_id_get(session);
    thread_mutex_unlock(&g_lock);
    if (g_host.session_attach) {
        g_host.session_attach(session);
    }
    const uint32_t type = events_type_register("console:output");
    const uint64_t listener = type == EVENTS_TYPE_INVALID ? 0 : events_listen(type, _output_handle, nullptr);
    thread_mutex_lock(&g_lock);
    g_shared.listener = listener;
    thread_mutex_unlock(&g_lock);
    return true;
}

} // namespace

void ui_console_host_set(const ui_console_host_t *host) {
    if (host) {
        g_host = *host;
    } else {
        memset(&g_host, 0, sizeof(g_host));
    }
}

const ui_console_host_t *ui_console_host_get(void) {
    return &g_host;
}

ui_console_source_t *ui_console_source_create(uint64_t window) {
    if (!_lock_ready()) {
        return nullptr;
    }
    thread_mutex_lock(&g_lock);
    const bool have_session = g_shared.session != nullptr;
    thread_mutex_unlock(&g_lock);
    if (!have_session && !_session_start()) {
        return nullptr;
    }

    ui_console_source_t *source = static_cast<ui_console_source_t *>(mem_calloc_q(1, sizeof(ui_console_source_t)));
    if (!source) {
        return nullptr;
    }
    if (!thread_mutex_init(&source->lock)) {
        mem_free_q(source);
        return nullptr;
    }

    // The snapshot and the joining in one hold: a line emitted in between would otherwise reach neither.
    json_string_buffer_t buffer(&json_allocator);
    _writer_t w(buffer, &json_allocator);
    thread_mutex_lock(&g_lock);
    _seed_write_locked(w);
    source->next = g_shared.sources;
    g_shared.sources = source;
    thread_mutex_unlock(&g_lock);
    if (w.IsComplete()) {
        if (g_host.model_set_json) {
            g_host.model_set_json(window, buffer.GetString());
        } else {
            ui_lua_model_set_json(window, buffer.GetString());
        }
    }
    return source;
}

void ui_console_source_tick(ui_console_source_t *source, uint64_t window) {
    if (!source) {
        return;
    }
    thread_mutex_lock(&source->lock);
    _console_line_t *lines = source->pending;
    const uint32_t count = source->count;
    source->pending = nullptr;
    source->count = 0;
    source->capacity = 0;
    thread_mutex_unlock(&source->lock);

    static const char *const keys[2] = {"text", "color"};
    for (uint32_t i = 0; i < count; ++i) {
        const char *values[2] = {lines[i].text, _color(lines[i])};
        if (g_host.model_array_push) {
            g_host.model_array_push(window, "$.lines", keys, values, 2, UI_CONSOLE_BACKLOG_MAX);
        } else {
            ui_lua_model_array_push(window, "$.lines", keys, values, 2, UI_CONSOLE_BACKLOG_MAX);
        }
        mem_free_q(lines[i].text);
    }
    mem_free_q(lines);
}

void ui_console_source_destroy(ui_console_source_t *source) {
    if (!source) {
        return;
    }
    // Captures append to sources only under the shared lock, so once unlinked under it no capture can reach it.
    thread_mutex_lock(&g_lock);
    for (ui_console_source_t **link = &g_shared.sources; *link; link = &(*link)->next) {
        if (*link == source) {
            *link = source->next;
            break;
        }
    }
    thread_mutex_unlock(&g_lock);
    thread_mutex_destroy(&source->lock);
    for (uint32_t i = 0; i < source->count; ++i) {
        mem_free_q(source->pending[i].text);
    }
    mem_free_q(source->pending);
    mem_free_q(source);
}

void ui_console_shutdown(void) {
    if (!_lock_ready()) {
        return;
    }
    // Forget the session first, so that echoes from its own worker while it ends are ignored.
    thread_mutex_lock(&g_lock);
    console_session_t *session = g_shared.session;
    const uint64_t listener = g_shared.listener;
    g_shared.session = nullptr;
    g_shared.session_id = 0;
    g_shared.listener = 0;
    thread_mutex_unlock(&g_lock);
    if (!session) {
        return;
    }
    if (listener) {
        events_unlisten(listener);
        events_flush();
    }
    if (g_host.session_detach) {
        g_host.session_detach(session);
    }
    console_session_destroy(session);

    thread_mutex_lock(&g_lock);
    for (uint64_t i = 0; i < g_shared.backlog_count; ++i) {
        mem_free_q(g_shared.backlog[(g_shared.backlog_head + i) % UI_CONSOLE_BACKLOG_MAX].text);
    }
    memset(&g_shared, 0, sizeof(g_shared));
    thread_mutex_unlock(&g_lock);
}

void ui_console_echo(const char *text, const char *color) {
    if (!text || !_lock_ready()) {
        return;
    }
    thread_mutex_lock(&g_lock);
    if (g_shared.session) {
        _emit_locked(text, CONSOLE_STATUS_OK, color && color[0] ? _TOKEN_ECHO : nullptr);
    }
    thread_mutex_unlock(&g_lock);
}

void ui_console_history_push(const char *text) {
    if (!text || !text[0] || !_lock_ready()) {
        return;
    }
    char line[UI_CONSOLE_HISTORY_LINE_SIZE];
    string_copy(line, text, sizeof(line));
    thread_mutex_lock(&g_lock);
    if (g_shared.session) {
        const char *newest =
            g_shared.history[(g_shared.history_head + UI_CONSOLE_HISTORY_MAX - 1) % UI_CONSOLE_HISTORY_MAX];
        if (g_shared.history_count == 0 || strcmp(newest, line) != 0) {
            memcpy(g_shared.history[g_shared.history_head], line, sizeof(line));
            g_shared.history_head = (g_shared.history_head + 1) % UI_CONSOLE_HISTORY_MAX;
            if (g_shared.history_count < UI_CONSOLE_HISTORY_MAX) {
                ++g_shared.history_count;
            }
        }
    }
    thread_mutex_unlock(&g_lock);
}
