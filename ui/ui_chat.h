// Chat: the client's message log and its input line.
//
// Lines reach the chat as three events, which any part of the client posts with chat_client_message,
// chat_server_message or chat_player_message: "chat:client_message" and "chat:server_message" (char text[512])
// and "chat:player_message" (ui_chat_player_event_t). Messages of the server and of other players arrive from the
// network session as "net:message" and are turned into those events here. The module's listeners stamp each
// line with the local time, keep it pending under a mutex and write it to the log under the tag "Chat" (its
// markup removed). The model source of every window whose model is `chat` moves the pending lines into the
// window's model array `lines` once per frame (at most UI_CHAT_LINES_MAX kept) and tells the window whether the
// input box is open. Typed text is submitted with ui_chat_source_submit: "/" and a lower-case letter or digit
// runs a slash command locally (an unknown one goes to the registry's fallback, which forwards it to the server
// while playing); "//x" sends "/x" as chat; anything else is sent to the server as chat.
//
// Trust. Texts from the network are cleaned before they reach the chat, the log or a console: control
// characters, C1 controls and terminal escapes are dropped and bytes that are not UTF-8 become '?'. Player names
// and player chat are also escaped for the rich-text markup, so that a player named "<c #f00>Server</c>" shows
// literally and cannot colour or label itself as the server: every '<' that could open a tag is followed by an
// empty bold span ("<b></b>"), which neither the renderer nor the markup stripper reads as part of a tag. The
// server's own system lines keep their markup.
//
// Threads: the listeners run on the event-bus dispatcher thread; the tick, submit and close run on the main
// thread. One mutex guards the pending lines and the open, active and last-pushed flags; events, logging and
// model pushes happen outside it. The message functions and ui_chat_send may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Entries the `lines` model array keeps.
constexpr uint32_t UI_CHAT_LINES_MAX = 200;
// Text bytes of a chat event and of a line, with the NUL.
constexpr size_t UI_CHAT_TEXT_SIZE = 512;
// Sender bytes of a player line, with the NUL.
constexpr size_t UI_CHAT_SENDER_SIZE = 48;

enum ui_chat_line_type_t : int32_t {
    UI_CHAT_LINE_CLIENT = 0, // the client itself or the system
    UI_CHAT_LINE_SERVER = 1,
    UI_CHAT_LINE_PLAYER = 2,
};

// Payload of "chat:player_message" (560 bytes); the other two events carry only the text.
struct ui_chat_player_event_t {
    char sender[UI_CHAT_SENDER_SIZE];
    char text[UI_CHAT_TEXT_SIZE];
};
static_assert(sizeof(ui_chat_player_event_t) == 560);

// One log line (580 bytes).
struct ui_chat_line_t {
    int32_t type;  // ui_chat_line_type_t
    char time[16]; // local "HH:MM:SS", or "??:??:??"
    char sender[UI_CHAT_SENDER_SIZE];
    char text[UI_CHAT_TEXT_SIZE];
};
static_assert(sizeof(ui_chat_line_t) == 580);

// The state of one `chat` window's source.
struct ui_chat_source_t {
    uint8_t pushed; // the source has pushed its first state
};

// Post a line (null text does nothing; the text is cut to 511 bytes, the sender to 47).
void chat_client_message(const char *text);
void chat_server_message(const char *text);
void chat_player_message(const char *sender, const char *text);

// Sends a chat message to the server (to the named player when target is not empty). Null or empty text does
// nothing; failures are not reported.
void ui_chat_send(const char *text, const char *target);
// Submits what the player typed (see above); closes the box unless the line is null or empty.
void ui_chat_source_submit(const char *line);

// Whether the input box is open (read without the mutex).
bool _ui_chat_active(void);
// Closes the input box and forgets an open request.
void _ui_chat_close(void);
// Starts the module: the mutex, the chat event types and the listeners. False when the mutex or one of the
// first five listeners could not be made ("net:message" and "net:godmode" may be missing).
bool _ui_chat_init(void);
// Removes the listeners, frees the pending lines and zeroes the state.
void _ui_chat_shutdown(void);

// Makes a window's source and writes the seed into its model; null when out of memory.
ui_chat_source_t *ui_chat_source_create(uint64_t window);
void ui_chat_source_destroy(ui_chat_source_t *source);
// Once per frame per `chat` window (main thread): opens or closes the box, pushes new lines and the box state.
void ui_chat_source_tick(ui_chat_source_t *source, uint64_t window);

// Replaces the transport of ui_chat_send (null restores the client network session's reliable stream). For
// tests: the function gets the packet type and the MESSAGE body as it would be queued.
typedef bool (*ui_chat_transport_fn)(uint16_t type, const void *body, size_t size);
void ui_chat_transport_set(ui_chat_transport_fn fn);

// Cleans a text that came from the network into out (capacity bytes, NUL-terminated, never cut inside a
// character or an escape): drops control characters, C1 controls and terminal escape sequences, replaces bytes
// that are not UTF-8 with '?', and with escape_markup set escapes every '<' that could open a rich-text tag.
// Returns the bytes written.
size_t ui_chat_text_clean(const char *text, bool escape_markup, char *out, size_t capacity);
