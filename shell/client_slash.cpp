/*
 * Lines handed to the console's fallback hook are sent to the server, and the replies are routed
 * back to whoever typed them, while the command list the server offers is shown to the console as
 * remote commands. _forward reserves a slot under a fresh id and sends the line; _reply_handle
 * finds the slot by that id and passes text on until a final frame frees it. _list_handle swaps in
 * a newly parsed list, which _remote_iterate presents to the console. One mutex guards the slots,
 * the id counter and the list, while the network pointer and the initialised flag are atomics read
 * without it. Leaving the playing state drops both the list and the pending requests.
 */
#include "shell/client_slash.h"

#include "console/commands.h"
#include "console/console_session.h"
#include "engine/events.h"
#include "engine/json_alloc.h"
#include "engine/logger.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"
#include "net/client.h"
#include "net/packet.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

static_assert(CLIENT_SLASH_LINE_MAX == sizeof(packet_command_run_t::line) - 1,
              "a line is refused at the length the server keeps of a forwarded command");

namespace {

const char *const _TAG = "ClientCommands";
// Choices past the eighth are dropped when a record is filled.
constexpr uint32_t _CHOICES_MAX = 8;

// One forwarded request. It stays in use across several replies, until the final frame, a failed
// send, a disconnect or shutdown, or until a newer request takes it over.
struct _slot_t {
    uint8_t in_use;
    uint32_t id;
    // Used to pick the oldest request when the table is full; no request expires by age.
    uint64_t sent_ms;
    command_context_t context; // its session field is always null here
    uint32_t session_id;       // the caller's console session, looked up again at each reply
};

// One server command with the storage behind it. The meta, params and choice pointers point into
// the record's own arrays, so a record must not be copied or moved once filled: the copy would
// still point at the original.
struct _remote_t {
    char name[32];
    char description[160];
    command_meta_t meta;
    command_param_t params[COMMANDS_MAX_PARAMS];
    char param_names[COMMANDS_MAX_PARAMS][32];
    char param_descriptions[COMMANDS_MAX_PARAMS][128];
    char param_defaults[COMMANDS_MAX_PARAMS][64];
    char choice_texts[COMMANDS_MAX_PARAMS][_CHOICES_MAX][32];
    // The extra entry leaves room for the null that ends a full list of choices.
    const char *choice_pointers[COMMANDS_MAX_PARAMS][_CHOICES_MAX + 1];
};

struct _state_t {
    std::atomic<client_network_t *> network{nullptr};
    thread_mutex_t mutex = {PTHREAD_MUTEX_INITIALIZER};
    _slot_t slots[CLIENT_SLASH_SLOTS] = {};
    uint32_t counter = 0;
    uint64_t listeners[3] = {};
    _remote_t *list = nullptr;
    uint32_t list_count = 0;
    std::atomic<uint8_t> initialised{0};
};

_state_t g_cs;

// Holds the mutex for the enclosing scope, so early returns release it. The mutex is a default,
// non-recursive one: code under this lock must not call a function here that locks again.
struct _lock_t {
    _lock_t() { thread_mutex_lock(&g_cs.mutex); }
    ~_lock_t() { thread_mutex_unlock(&g_cs.mutex); }
};

// Returns true when the line was dealt with here, which includes a line refused for its length,
// since the caller has then had its error and its done call. False means nothing was sent: no
// initialisation, no playing connection, or a refused send.
bool _forward(const char *line, const command_context_t *context) {
    client_network_t *network = g_cs.network.load();
    if (!line || !context || !g_cs.initialised.load() || !network ||
        client_network_state_get(network) != CLIENT_NET_PLAYING) {
        return false;
    }
    const size_t length = strlen(line);
    if (length > CLIENT_SLASH_LINE_MAX) {
        // Cut on the wire, the line would run on the server as something else: it is not sent at all.
        char word[32];
        // The error names just the first word. A word of 31 bytes fits the buffer with its
        // terminator; one of 32 or more is cut and marked with "...".
        size_t n = strcspn(line, " \t");
        string_copy_n(word, line, n, sizeof(word));
        char message[256];
        snprintf(message, sizeof(message),
                 "/%s%s: the command is %zu bytes long, over the %u bytes a command sent to the server can carry: "
                 "nothing was sent",
                 word, n >= sizeof(word) ? "..." : "", length, CLIENT_SLASH_LINE_MAX);
        context->reply(context, COMMAND_STATUS_ERROR, message);
        if (context->done) {
            context->done(context);
        }
        return true;
    }
    uint32_t id;
    uint32_t index = 0;
    {
        _lock_t lock;
        bool found = false;
        for (uint32_t i = 0; i < CLIENT_SLASH_SLOTS && !found; ++i) {
            if (!g_cs.slots[i].in_use) {
                index = i;
                found = true;
            }
        }
        if (!found) {
            // With no free slot, index is still 0, so the scan starts at 1 and looks for the
            // oldest request. The strict comparison keeps the lower index on a tie: times 50, 20,
            // 20 pick slot 1. Replies to the displaced request no longer find a slot and are
            // dropped.
            for (uint32_t i = 1; i < CLIENT_SLASH_SLOTS; ++i) {
                if (g_cs.slots[i].sent_ms < g_cs.slots[index].sent_ms) {
                    index = i;
                }
            }
            logger_log(LOG_DEBUG, _TAG, "Pending command table full, dropping request %u", g_cs.slots[index].id);
        }
        // Incremented before use, so the first id after a start is 1.
        id = ++g_cs.counter;
        _slot_t &slot = g_cs.slots[index];
        // The slot is filled before the send because a reply may be handled on another thread
        // before the send call returns, and it must find its id.
        slot.in_use = 1;
        slot.id = id;
        slot.sent_ms = time_monotonic_ms_get();
        slot.context = *context;
        // The session may be gone by the time a reply comes, so the pointer is not kept; the id
        // stands in for it.
        slot.context.session = nullptr;
        slot.session_id = console_session_id_get(context->session);
    }
    if (!client_network_command_run_send(network, id, line)) {
        _lock_t lock;
        // The lock was released during the send, so another thread may have taken this slot over
        // in the meantime. Comparing the id avoids freeing that newer request.
        if (g_cs.slots[index].in_use && g_cs.slots[index].id == id) {
            g_cs.slots[index].in_use = 0;
        }
        return false;
    }
    return true;
}

// Calls fn under the mutex, so the list cannot be replaced halfway through. The view points into
// the list, so fn must not keep it after returning, nor call back into anything here that locks.
void _remote_iterate(command_iterate_fn fn, void *user) {
    if (!fn) {
        return;
    }
    _lock_t lock;
    for (uint32_t i = 0; i < g_cs.list_count; ++i) {
        command_view_t view;
        view.name = g_cs.list[i].name;
        view.meta = &g_cs.list[i].meta;
        view.is_lua = 0;
        view.is_remote = 1;
        fn(&view, user);
    }
}

void _reply_handle(const event_t *event, void *) {
    net_command_reply_event_t header;
    const char *text = nullptr;
    if (!event || !net_command_reply_event_read(event->data, event->size, &header, &text)) {
        return;
    }
    command_context_t context;
    uint32_t session_id = 0;
    {
        _lock_t lock;
        _slot_t *slot = nullptr;
        for (_slot_t &candidate : g_cs.slots) {
            if (candidate.in_use && candidate.id == header.request_id) {
                slot = &candidate;
                break;
            }
        }
        if (!slot) {
            return;
        }
        // The context is copied out so that the callbacks run without the mutex; a callback that
        // forwards another command would otherwise deadlock.
        context = slot->context;
        session_id = slot->session_id;
        if (header.done) {
            slot->in_use = 0;
        }
    }
    // Id 0 stands for a request without a session.
    context.session = session_id ? console_session_get(session_id) : nullptr;
    if (header.done) {
        // The last frame only ends the request; the caller hears that the command finished.
        if (context.done) {
            context.done(&context);
        }
        return;
    }
    if (context.reply) {
        context.reply(&context, header.error ? COMMAND_STATUS_ERROR : COMMAND_STATUS_OK, text);
    }
}

// Copies a string member, or the fallback when the key is missing or holds another type. The value
// must be a JSON object, which callers check first.
void _text_copy(char *out, size_t capacity, const json_value_t &object, const char *key, const char *fallback) {
    auto it = object.FindMember(key);
    const char *text = it != object.MemberEnd() && it->value.IsString() ? it->value.GetString() : fallback;
    string_copy(out, text, capacity);
}

void _record_fill(_remote_t &record, const json_value_t &element) {
    // The array comes from a plain new, which need not zero it; the fields skipped below rely on
    // being zero or null.
    memset(&record, 0, sizeof(record));
    _text_copy(record.name, sizeof(record.name), element, "name", "");
    _text_copy(record.description, sizeof(record.description), element, "description", "");
    record.meta.description = record.description;
    record.meta.params = record.params;
    record.meta.op_only = false;
    auto params = element.FindMember("params");
    if (params == element.MemberEnd() || !params->value.IsArray()) {
        return;
    }
    size_t count = 0;
    for (const json_value_t &param : params->value.GetArray()) {
        if (count >= COMMANDS_MAX_PARAMS) {
            break;
        }
        command_param_t &out = record.params[count];
        if (param.IsObject()) {
            _text_copy(record.param_names[count], 32, param, "name", "arg");
            _text_copy(record.param_descriptions[count], 128, param, "description", "");
            auto def = param.FindMember("default");
            if (def != param.MemberEnd() && def->value.IsString()) {
                string_copy(record.param_defaults[count], def->value.GetString(), 64);
                out.default_value = record.param_defaults[count];
            }
            auto choices = param.FindMember("choices");
            if (choices != param.MemberEnd() && choices->value.IsArray()) {
                uint32_t n = 0;
                for (const json_value_t &choice : choices->value.GetArray()) {
                    if (n >= _CHOICES_MAX) {
                        break;
                    }
                    // Entries that are not strings take no place: "a", 3, "b" gives two choices,
                    // then the null.
                    if (choice.IsString()) {
                        string_copy(record.choice_texts[count][n], choice.GetString(), 32);
                        record.choice_pointers[count][n] = record.choice_texts[count][n];
                        ++n;
                    }
                }
                record.choice_pointers[count][n] = nullptr;
                out.choices = record.choice_pointers[count];
            }
            auto type = param.FindMember("type");
            // A missing or non-integer type counts as 0, and a value outside the known range
            // becomes a string parameter, so the cast yields a known enumerator.
            int64_t type_value = type != param.MemberEnd() && type->value.IsInt64() ? type->value.GetInt64() : 0;
            out.type = type_value >= COMMAND_PARAM_STRING && type_value <= COMMAND_PARAM_TEXT
                           ? static_cast<command_param_type_t>(type_value)
                           : COMMAND_PARAM_STRING;
            auto required = param.FindMember("required");
            out.required = required != param.MemberEnd() && required->value.IsBool() && required->value.GetBool();
        } else {
            // A parameter that is not an object still takes its position, as an optional one named
            // "arg", so those after it keep their order.
            string_copy(record.param_names[count], "arg", 32);
        }
        out.name = record.param_names[count];
        out.description = record.param_descriptions[count];
        ++count;
    }
    record.meta.param_count = count;
}

// Puts the list in place of the server's command list and returns the old one, for the caller to delete outside the
// lock. Under the mutex.
_remote_t *_list_replace_locked(_remote_t *list, uint32_t count) {
    _remote_t *old = g_cs.list;
    g_cs.list = list;
    g_cs.list_count = count;
    return old;
}

// Data without a closing NUL is ignored and the held list stays. Text that fails to parse, or is
// not an array, leaves list null and count 0, and so empties the held list.
void _list_handle(const event_t *event, void *) {
    if (!event || !event->data || event->size == 0) {
        return;
    }
    const char *bytes = static_cast<const char *>(event->data);
    if (bytes[event->size - 1] != '\0') {
        return;
    }
    _remote_t *list = nullptr;
    uint32_t count = 0;
    size_t length = event->size - 1;
    json_document_t document = json_document_make();
    // Depth is checked before parsing because the parser can recurse with the nesting, and deep
    // input could exhaust the stack.
    if (json_depth_ok(bytes, length, nullptr)) {
        document.Parse(bytes, length);
    }
    if (!document.HasParseError() && document.IsArray()) {
        size_t room = document.Size() < CLIENT_SLASH_LIST_MAX ? document.Size() : CLIENT_SLASH_LIST_MAX;
        // Allocated at full size up front because filled records cannot move. Skipped elements
        // leave count below room, and the entries past count stay unfilled.
        list = room ? new (std::nothrow) _remote_t[room] : nullptr;
        for (const json_value_t &element : document.GetArray()) {
            if (!list || count >= room) {
                break;
            }
            if (!element.IsObject()) {
                continue;
            }
            auto name = element.FindMember("name");
            if (name == element.MemberEnd() || !name->value.IsString()) {
                continue;
            }
            _record_fill(list[count++], element);
        }
    }
    _remote_t *old = nullptr;
    {
        _lock_t lock;
        old = _list_replace_locked(list, count);
    }
    delete[] old;
    logger_log(LOG_DEBUG, _TAG, "Server offers %zu slash command(s)", static_cast<size_t>(count));
}

void _connection_handle(const event_t *event, void *) {
    if (!event || !event->data || event->size < sizeof(net_connection_event_t)) {
        return;
    }
    if (static_cast<const uint8_t *>(event->data)[0] == CLIENT_NET_PLAYING) {
        return;
    }
    _remote_t *old = nullptr;
    {
        _lock_t lock;
        old = _list_replace_locked(nullptr, 0);
        // Pending requests end without their done callback. The counter runs on, so a late reply
        // to an old id cannot match a request made after reconnecting.
        for (_slot_t &slot : g_cs.slots) {
            slot.in_use = 0;
        }
    }
    delete[] old;
}

} // namespace

bool client_slash_init(client_network_t *network) {
    if (g_cs.initialised.load()) {
        return true;
    }
    g_cs.network.store(network);
    const char *names[3] = {"net:command_run_reply", "net:command_list", "net:connection"};
    event_listener_fn handlers[3] = {_reply_handle, _list_handle, _connection_handle};
    for (int i = 0; i < 3; ++i) {
        uint32_t type = events_type_register(names[i]);
        g_cs.listeners[i] = type != EVENTS_TYPE_INVALID ? events_listen(type, handlers[i], nullptr) : 0;
    }
    commands_remote_provider_set(_remote_iterate);
    commands_fallback_set(_forward);
    // Set last: until then _forward declines lines even though its hook is already installed.
    g_cs.initialised.store(1);
    return g_cs.listeners[0] != 0 && g_cs.listeners[1] != 0;
}

void client_slash_shutdown(void) {
    // The exchange lets a single caller do the teardown; a repeated call returns here.
    if (!g_cs.initialised.exchange(0)) {
        return;
    }
    // The hooks come off before the state is cleared, and the listeners before the list is
    // dropped, since a list event handled afterwards would install a list that nothing here frees.
    commands_fallback_set(nullptr);
    commands_remote_provider_set(nullptr);
    events_flush();
    for (uint64_t &listener : g_cs.listeners) {
        if (listener) {
            events_unlisten(listener);
            listener = 0;
        }
    }
    _remote_t *old = nullptr;
    {
        _lock_t lock;
        old = _list_replace_locked(nullptr, 0);
        for (_slot_t &slot : g_cs.slots) {
            slot = _slot_t{};
        }
        g_cs.counter = 0;
    }
    delete[] old;
    g_cs.network.store(nullptr);
}

uint32_t client_slash_list_count(void) {
    _lock_t lock;
    return g_cs.list_count;
}

// Counts requests still without their final frame, including those that have already received some
// text.
uint32_t client_slash_pending_count(void) {
    _lock_t lock;
    uint32_t count = 0;
    for (const _slot_t &slot : g_cs.slots) {
        count += slot.in_use ? 1 : 0;
    }
    return count;
}
