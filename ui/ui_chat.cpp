// Chat: events, the pending lines, the `chat` model source, submitting and sending.
#include "ui/ui_chat.h"

#include "client/input.h"
#include "console/commands.h"
#include "console/console.h"
#include "console/console_session.h"
#include "console/locale.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/net/buffer.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "engine/rich_text.h"
#include "engine/text_clean.h"
#include "net/client.h"
#include "net/packet.h"
#include "ui/ui.h"
#include "ui/ui_models_internal.h"

#include <atomic>
#include <cstring>

namespace {

constexpr const char *_TAG = "Chat";
// A MESSAGE body at most: kind, two length-prefixed strings.
constexpr size_t _MESSAGE_BUFFER = 584;
// A model line: time, label and text with their markup.
constexpr size_t _MODEL_LINE = 608;

struct _chat_t {
    thread_mutex_t mutex;
    uint8_t mutex_ready;
    ui_chat_line_t *pending;
    uint32_t count;
    uint32_t capacity;
    uint8_t open_request;
    uint8_t active;
    uint8_t last_pushed;
    uint32_t type_client;
    uint32_t type_server;
    uint32_t type_player;
    uint64_t listeners[7];
    // What a command typed in the chat makes its Lua session print (its results, its error) is shown in the chat
    // too. The chat queues a marker job before and after the command in that session; the markers announce
    // themselves on the bus ("chat:command_output"), which delivers in the order of dispatch, so the session's
    // output between them is the command's. Touched only on the dispatcher thread.
    uint64_t capture_listeners[2];
    uint32_t capture_session; // id of the session whose output is the chat's now; 0 for none
    uint32_t capture_depth;   // markers begun and not yet ended
    // The chat key's direct input listener (0 without one: a client without input, where the key's bus event
    // opens the box).
    uint64_t key_listener;
};

_chat_t g_chat;
// The type of "chat:command_output" while the chat listens to it; read by marker jobs on session threads, which
// may run after the chat has stopped.
std::atomic<uint32_t> g_capture_type{EVENTS_TYPE_INVALID};
ui_chat_transport_fn g_transport = nullptr;

// ---- lines

// A line into the pending lines, and into the log unless it is what a Lua session printed for a command typed in the
// chat: the session logs its own output as far as it may (a typed line's error quotes the line, which may hold a
// password, and is never logged).
void _append(int32_t type, const char *sender, const char *text, bool logged = true) {
    char *clock = time_timestamp_create(false, true);
    thread_mutex_lock(&g_chat.mutex);
    bool stored = true;
    if (g_chat.count == g_chat.capacity) {
        uint32_t capacity = g_chat.capacity ? g_chat.capacity * 2 : 16;
        void *grown = mem_realloc_q(g_chat.pending, sizeof(ui_chat_line_t) * capacity);
        if (grown) {
            g_chat.pending = static_cast<ui_chat_line_t *>(grown);
            g_chat.capacity = capacity;
        } else {
            stored = false;
        }
    }
    if (stored) {
        ui_chat_line_t *line = &g_chat.pending[g_chat.count++];
        memset(line, 0, sizeof(*line));
        line->type = type;
        string_copy(line->time, clock && clock[0] ? clock : "??:??:??", sizeof(line->time));
        string_copy(line->sender, sender ? sender : "", sizeof(line->sender));
        string_copy(line->text, text ? text : "", sizeof(line->text));
    }
    thread_mutex_unlock(&g_chat.mutex);
    mem_free(clock);
    if (!logged) {
        return;
    }

    char plain[UI_CHAT_TEXT_SIZE];
    rich_text_strip(text ? text : "", plain, sizeof(plain));
    if (type == UI_CHAT_LINE_PLAYER) {
        char plain_sender[UI_CHAT_SENDER_SIZE];
        rich_text_strip(sender ? sender : "?", plain_sender, sizeof(plain_sender));
        logger_log(LOG_INFO, _TAG, "[%s] %s", plain_sender, plain);
    } else {
        logger_log(LOG_INFO, _TAG, "%s %s", type == UI_CHAT_LINE_SERVER ? "[SERVER]" : "[SYSTEM]", plain);
    }
}

void _dispatch_text(const char *event_name, const char *text) {
    if (!text) {
        return;
    }
    uint32_t type = events_type_register(event_name);
    if (type == EVENTS_TYPE_INVALID) {
        return;
    }
    char payload[UI_CHAT_TEXT_SIZE];
    memset(payload, 0, sizeof(payload));
    string_copy(payload, text, sizeof(payload));
    events_dispatch(type, payload, sizeof(payload));
}

// ---- listeners (event-bus dispatcher thread)

// The text field of a payload, cut to its last byte so that it is terminated whatever the sender wrote.
void _text_of(const void *data, size_t offset, size_t size, char *out) {
    memcpy(out, static_cast<const char *>(data) + offset, size);
    out[size - 1] = '\0';
}

void _client_handle(const event_t *event, void *) {
    if (event->data && event->size >= UI_CHAT_TEXT_SIZE) {
        char text[UI_CHAT_TEXT_SIZE];
        _text_of(event->data, 0, sizeof(text), text);
        _append(UI_CHAT_LINE_CLIENT, nullptr, text);
    }
}

void _server_handle(const event_t *event, void *) {
    if (event->data && event->size >= UI_CHAT_TEXT_SIZE) {
        char text[UI_CHAT_TEXT_SIZE];
        _text_of(event->data, 0, sizeof(text), text);
        _append(UI_CHAT_LINE_SERVER, nullptr, text);
    }
}

void _player_handle(const event_t *event, void *) {
    if (event->data && event->size >= sizeof(ui_chat_player_event_t)) {
        char sender[UI_CHAT_SENDER_SIZE];
        char text[UI_CHAT_TEXT_SIZE];
        _text_of(event->data, offsetof(ui_chat_player_event_t, sender), sizeof(sender), sender);
        _text_of(event->data, offsetof(ui_chat_player_event_t, text), sizeof(text), text);
        _append(UI_CHAT_LINE_PLAYER, sender, text);
    }
}

void _netmsg_handle(const event_t *event, void *) {
    if (!event->data || event->size < sizeof(packet_message_t)) {
        return;
    }
    packet_message_t message;
    memcpy(&message, event->data, sizeof(message));
    message.name[sizeof(message.name) - 1] = '\0';
    message.text[sizeof(message.text) - 1] = '\0';
    char text[UI_CHAT_TEXT_SIZE];
    if (message.kind == 1) {
        char name[UI_CHAT_SENDER_SIZE];
        ui_chat_text_clean(message.name, true, name, sizeof(name));
        ui_chat_text_clean(message.text, true, text, sizeof(text));
        chat_player_message(name, text);
    } else {
        ui_chat_text_clean(message.text, false, text, sizeof(text));
        chat_server_message(text);
    }
}

void _godmode_handle(const event_t *event, void *) {
    if (event->data && event->size >= 2) {
        const uint8_t *bytes = static_cast<const uint8_t *>(event->data);
        chat_client_message(bytes[1] ? "Switching to God Mode succeeded." : "Switching to God Mode failed.");
    }
}

void _conn_handle(const event_t *event, void *) {
    if (!event->data || event->size < sizeof(net_connection_event_t)) {
        return;
    }
    net_connection_event_t connection;
    memcpy(&connection, event->data, sizeof(connection));
    if (connection.state != CLIENT_NET_PLAYING) {
        return;
    }
    connection.host[sizeof(connection.host) - 1] = '\0';
    char address[62];
    core_snprintf(address, sizeof(address), "%s:%u", connection.host[0] ? connection.host : "?",
                  static_cast<unsigned>(connection.port));
    // no translation gives an empty line, never the key
    const char *format = locale_find("base:chat.connected");
    char text[UI_CHAT_TEXT_SIZE];
    text[0] = '\0';
    if (format) {
        const char *hole = string_find_string(format, "%s");
        if (hole) {
            string_copy_n(text, format, static_cast<uint64_t>(hole - format), sizeof(text));
            string_concat(text, address, sizeof(text));
            string_concat(text, hole + 2, sizeof(text));
        } else {
            string_copy(text, format, sizeof(text));
        }
    }
    chat_client_message(text);
}

void _action_handle(const event_t *event, void *) {
    if (!event->data || event->size < sizeof(input_action_event_t) || g_chat.key_listener) {
        return;
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(event->data);
    if (bytes[0] == INPUT_ACTION_CHAT && bytes[1]) {
        thread_mutex_lock(&g_chat.mutex);
        g_chat.open_request = 1;
        thread_mutex_unlock(&g_chat.mutex);
    }
}

// The chat key, seen on the main thread while its event is still being processed: the box is asked for and, in
// the game, the keyboard claimed before the next key of the same batch, so that what is typed right after the key
// lands in the box's line however many frames it takes to open and focus it (and the key's own letter does not:
// the frame loop drops the text of the key that claimed the keyboard).
void _chat_key(void *, bool down, void *) {
    if (!down) {
        return;
    }
    if (ui_models_screen_kind() == UI_MODELS_SCREEN_MAIN && !ui_models_menu_overlay() &&
        !__atomic_load_n(&g_chat.active, __ATOMIC_RELAXED)) {
        ui_keyboard_claim();
    }
    thread_mutex_lock(&g_chat.mutex);
    g_chat.open_request = 1;
    thread_mutex_unlock(&g_chat.mutex);
}

// ---- what a command typed in the chat prints

struct _capture_event_t {
    uint32_t session_id;
    uint8_t begin; // 1 before the command's jobs, 0 after them
};

// A marker job, run by the session in its turn: announces where the command's output begins or ends.
void _capture_mark(console_session_t *session, bool begin) {
    _capture_event_t marker;
    memset(&marker, 0, sizeof(marker));
    marker.session_id = console_session_id_get(session);
    marker.begin = begin ? 1 : 0;
    const uint32_t type = g_capture_type.load();
    if (type != EVENTS_TYPE_INVALID && marker.session_id) {
        events_dispatch(type, &marker, sizeof(marker));
    }
}

void _capture_begin_job(lua_State *state, const void *, uint64_t) {
    _capture_mark(console_session_current(state), true);
}

void _capture_end_job(lua_State *state, const void *, uint64_t) {
    _capture_mark(console_session_current(state), false);
}

void _capture_handle(const event_t *event, void *) {
    if (!event->data || event->size < sizeof(_capture_event_t)) {
        return;
    }
    _capture_event_t marker;
    memcpy(&marker, event->data, sizeof(marker));
    if (marker.begin) {
        g_chat.capture_session = marker.session_id;
        ++g_chat.capture_depth;
    } else if (g_chat.capture_depth > 0 && --g_chat.capture_depth == 0) {
        g_chat.capture_session = 0;
    }
}

// "console:output" of the session a chat command runs in, between its markers: each line of it becomes a chat
// line, an error in the error colour. The text is the session's own (Lua's messages quote names and tokens): its
// markup is shown as it is written.
void _capture_output_handle(const event_t *event, void *) {
    console_output_event_t header;
    const char *text = nullptr;
    if (g_chat.capture_depth == 0 || !console_output_event_read(event, &header, &text)) {
        return;
    }
    if (header.session_id == 0 || header.session_id != g_chat.capture_session) {
        return;
    }
    while (*text) {
        const char *end = strchr(text, '\n');
        const size_t length = end ? static_cast<size_t>(end - text) : strlen(text);
        char raw[UI_CHAT_TEXT_SIZE];
        string_copy_n(raw, text, length, sizeof(raw));
        char clean[UI_CHAT_TEXT_SIZE];
        text_clean(raw, true, clean, sizeof(clean));
        if (header.status == CONSOLE_STATUS_ERROR) {
            char wrapped[UI_CHAT_TEXT_SIZE];
            core_snprintf(wrapped, sizeof(wrapped), "<c #f66>%s</c>", clean);
            _append(UI_CHAT_LINE_CLIENT, nullptr, wrapped, false);
        } else {
            _append(UI_CHAT_LINE_CLIENT, nullptr, clean, false);
        }
        text = end ? end + 1 : text + length;
    }
}

// ---- submitting

// "/" followed by a lower-case letter or a digit: what the player means as a command.
bool _is_command_line(const char *line) {
    return line[0] == '/' && ((line[1] >= 'a' && line[1] <= 'z') || (line[1] >= '0' && line[1] <= '9'));
}

void _reply(const command_context_t *, command_status_t status, const char *text) {
    if (status == COMMAND_STATUS_ERROR) {
        char wrapped[UI_CHAT_TEXT_SIZE];
        core_snprintf(wrapped, sizeof(wrapped), "<c #f66>%s</c>", text ? text : "");
        _append(UI_CHAT_LINE_CLIENT, nullptr, wrapped);
    } else {
        _append(UI_CHAT_LINE_CLIENT, nullptr, text);
    }
}

// The active flag is read without the mutex (_ui_chat_active), so it is written atomically under it.
void _active_set(bool active) {
    __atomic_store_n(&g_chat.active, active ? 1 : 0, __ATOMIC_RELAXED);
}

void _close_box(void) {
    thread_mutex_lock(&g_chat.mutex);
    g_chat.open_request = 0;
    _active_set(false);
    thread_mutex_unlock(&g_chat.mutex);
}

} // namespace

size_t ui_chat_text_clean(const char *text, bool escape_markup, char *out, size_t capacity) {
    return text_clean(text, escape_markup, out, capacity);
}

void chat_client_message(const char *text) {
    _dispatch_text("chat:client_message", text);
}

void chat_server_message(const char *text) {
    _dispatch_text("chat:server_message", text);
}

void chat_player_message(const char *sender, const char *text) {
    if (!text) {
        return;
    }
    uint32_t type = events_type_register("chat:player_message");
    if (type == EVENTS_TYPE_INVALID) {
        return;
    }
    ui_chat_player_event_t payload;
    memset(&payload, 0, sizeof(payload));
    string_copy(payload.sender, sender ? sender : "", sizeof(payload.sender));
    string_copy(payload.text, text, sizeof(payload.text));
    events_dispatch(type, &payload, sizeof(payload));
}

void ui_chat_send(const char *text, const char *target) {
    if (!text || !text[0]) {
        return;
    }
    packet_message_t message;
    memset(&message, 0, sizeof(message));
    message.kind = 0;
    string_copy(message.name, target ? target : "", sizeof(message.name));
    string_copy(message.text, text, sizeof(message.text));
    uint8_t memory[_MESSAGE_BUFFER];
    net_buffer_t writer;
    net_buffer_write_init(&writer, memory, sizeof(memory));
    if (packet_message_write(&writer, &message)) {
        if (g_transport) {
            g_transport(PACKET_MESSAGE, memory, writer.position);
        } else {
            client_network_send_reliable(client_network_get(), PACKET_MESSAGE, memory, writer.position);
        }
    }
}

void ui_chat_source_submit(const char *line) {
    if (!line || !line[0]) {
        return;
    }
    if (_is_command_line(line)) {
        command_context_t context;
        memset(&context, 0, sizeof(context));
        context.reply = _reply;
        context.source = "chat";
        context.session = ui_models_command_session();
        const bool captured = context.session && g_capture_type.load() != EVENTS_TYPE_INVALID &&
                              console_session_call(context.session, _capture_begin_job, nullptr, 0);
        const bool found = commands_execute(line + 1, &context);
        if (captured) {
            console_session_call(context.session, _capture_end_job, nullptr, 0);
        }
        if (!found) {
            char text[UI_CHAT_TEXT_SIZE];
            core_snprintf(text, sizeof(text), "<c #f66>Unknown command: %s</c> -- type <b>/help</b> for the list",
                          line);
            _append(UI_CHAT_LINE_CLIENT, nullptr, text);
        }
    } else {
        // "//x" says "/x"; a slash before anything that is no command character is sent as it is.
        ui_chat_send(line[0] == '/' && line[1] == '/' ? line + 1 : line, nullptr);
    }
    _close_box();
}

void ui_chat_transport_set(ui_chat_transport_fn fn) {
    g_transport = fn;
}

bool _ui_chat_active(void) {
    return __atomic_load_n(&g_chat.active, __ATOMIC_RELAXED) != 0;
}

void _ui_chat_close(void) {
    if (g_chat.mutex_ready) {
        _close_box();
    }
}

bool _ui_chat_init(void) {
    memset(&g_chat, 0, sizeof(g_chat));
    if (!thread_mutex_init(&g_chat.mutex)) {
        return false;
    }
    g_chat.mutex_ready = 1;
    g_chat.type_client = events_type_register("chat:client_message");
    g_chat.type_server = events_type_register("chat:server_message");
    g_chat.type_player = events_type_register("chat:player_message");
    g_chat.listeners[0] = events_listen(g_chat.type_client, _client_handle, nullptr);
    g_chat.listeners[1] = events_listen(g_chat.type_server, _server_handle, nullptr);
    g_chat.listeners[2] = events_listen(g_chat.type_player, _player_handle, nullptr);
    g_chat.listeners[3] = events_listen(events_type_register("net:connection"), _conn_handle, nullptr);
    g_chat.listeners[4] = events_listen(events_type_register("input:action"), _action_handle, nullptr);
    g_chat.listeners[5] = events_listen(events_type_register("net:message"), _netmsg_handle, nullptr);
    g_chat.listeners[6] = events_listen(events_type_register("net:godmode"), _godmode_handle, nullptr);
    g_chat.key_listener = input_action_listen(INPUT_ACTION_CHAT, _chat_key, nullptr, nullptr);
    const uint32_t capture_type = events_type_register("chat:command_output");
    // by its name: the chat starts before the console does in the windowed client
    const uint32_t output_type = events_type_register("console:output");
    if (capture_type != EVENTS_TYPE_INVALID && output_type != EVENTS_TYPE_INVALID) {
        g_chat.capture_listeners[0] = events_listen(capture_type, _capture_handle, nullptr);
        g_chat.capture_listeners[1] = events_listen(output_type, _capture_output_handle, nullptr);
        if (g_chat.capture_listeners[0] && g_chat.capture_listeners[1]) {
            g_capture_type.store(capture_type); // markers only with both listeners
        }
    }
    for (int i = 0; i < 5; ++i) {
        if (!g_chat.listeners[i]) {
            return false;
        }
    }
    return true;
}

void _ui_chat_shutdown(void) {
    g_capture_type.store(EVENTS_TYPE_INVALID);
    if (g_chat.key_listener) {
        input_action_unlisten(g_chat.key_listener);
        g_chat.key_listener = 0;
    }
    for (uint64_t listener : g_chat.listeners) {
        if (listener) {
            events_unlisten(listener);
        }
    }
    for (uint64_t listener : g_chat.capture_listeners) {
        if (listener) {
            events_unlisten(listener);
        }
    }
    // a listener already running may still append
    events_flush();
    if (g_chat.mutex_ready) {
        thread_mutex_destroy(&g_chat.mutex);
    }
    mem_free_q(g_chat.pending);
    memset(&g_chat, 0, sizeof(g_chat));
}

ui_chat_source_t *ui_chat_source_create(uint64_t window) {
    ui_chat_source_t *source = static_cast<ui_chat_source_t *>(mem_calloc_q(1, sizeof(ui_chat_source_t)));
    if (!source) {
        return nullptr;
    }
    ui_models_model_set_json(
        window, "{\"lines\":[],\"history\":[],\"active\":false,\"idle\":true,\"bg\":\"#00000000\",\"footer\":0}");
    return source;
}

void ui_chat_source_destroy(ui_chat_source_t *source) {
    mem_free_q(source);
}

void ui_chat_source_tick(ui_chat_source_t *source, uint64_t window) {
    if (!source || !g_chat.mutex_ready) {
        return;
    }
    bool main_screen = ui_models_screen_kind() == UI_MODELS_SCREEN_MAIN;
    bool overlay = main_screen && ui_models_menu_overlay();
    ui_chat_line_t *lines = nullptr;
    uint32_t count = 0;
    thread_mutex_lock(&g_chat.mutex);
    if (!main_screen) {
        _active_set(false);
    } else if (g_chat.open_request && !overlay) {
        _active_set(true);
    }
    g_chat.open_request = 0;
    if (g_chat.count > 0) {
        lines = static_cast<ui_chat_line_t *>(mem_alloc_q(sizeof(ui_chat_line_t) * g_chat.count));
        if (lines) {
            memcpy(lines, g_chat.pending, sizeof(ui_chat_line_t) * g_chat.count);
            count = g_chat.count;
            g_chat.count = 0;
        }
    }
    bool active = g_chat.active != 0;
    thread_mutex_unlock(&g_chat.mutex);

    if (count > 0) {
        char time_text[32];
        core_snprintf(time_text, sizeof(time_text), "%.3f", ui_models_ui_time());
        static const char *const keys[2] = {"text", "time"};
        char text[_MODEL_LINE];
        for (uint32_t i = 0; i < count; ++i) {
            const ui_chat_line_t &line = lines[i];
            if (line.type == UI_CHAT_LINE_PLAYER) {
                core_snprintf(text, sizeof(text), "<c #888>[%s]</c><c #8ad>[%s]</c> %s", line.time, line.sender,
                              line.text);
            } else {
                const char *label =
                    locale_get(line.type == UI_CHAT_LINE_SERVER ? "base:chat.server" : "base:chat.system");
                core_snprintf(text, sizeof(text), "<c #888>[%s]</c><c #c72>[%s]</c> %s", line.time, label, line.text);
            }
            const char *values[2] = {text, time_text};
            ui_models_model_array_push(window, "$.lines", keys, values, 2, UI_CHAT_LINES_MAX);
        }
        mem_free_q(lines);
    }

    thread_mutex_lock(&g_chat.mutex);
    bool unchanged = active == (g_chat.last_pushed != 0) && source->pushed;
    if (!unchanged) {
        g_chat.last_pushed = active ? 1 : 0;
    }
    thread_mutex_unlock(&g_chat.mutex);
    if (unchanged) {
        return;
    }
    ui_models_model_set_json(window, active ? "{\"active\":true,\"idle\":false,\"bg\":\"#00000040\",\"footer\":1}"
                                            : "{\"active\":false,\"idle\":true,\"bg\":\"#00000000\",\"footer\":0}");
    source->pushed = 1;
}
