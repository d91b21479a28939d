#include "console/console_session.h"

#include "console/commands.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"

#include <lua.hpp>

#include <new>

namespace {

constexpr const char *TAG = "Console";
constexpr const char *SESSION_KEY = "holmgar.session";
constexpr const char *EVENTS_KEY = "holmgar.events";
constexpr const char *STOP_MESSAGE = "the console session is shutting down";
constexpr uint32_t STOP_POLLS = 100;
constexpr uint32_t STOP_POLL_MS = 10;

// handoff values
constexpr uint8_t HANDOFF_NONE = 0;
constexpr uint8_t HANDOFF_WORKER_DONE = 1;
constexpr uint8_t HANDOFF_ABANDONED = 2;

// ---- jobs ----------------------------------------------------------------------------------------

void _job_free(console_job_t *job) {
    if (!job) {
        return;
    }
    mem_free(job->line);
    mem_free(job->event_name);
    mem_free(job->data);
    mem_free(job);
}

console_job_t *_job_alloc(console_job_kind_t kind) {
    auto *job = static_cast<console_job_t *>(mem_calloc_q(1, sizeof(console_job_t)));
    if (job) {
        job->kind = kind;
    }
    return job;
}

// Appends the job unless the session is stopping; the job is freed when it is refused.
bool _job_queue(console_session_t *session, console_job_t *job) {
    thread_mutex_lock(&session->queue_mutex);
    if (!session->running.load(std::memory_order_acquire)) {
        thread_mutex_unlock(&session->queue_mutex);
        _job_free(job);
        return false;
    }
    if (session->queue_tail) {
        session->queue_tail->next = job;
    } else {
        session->queue_head = job;
    }
    session->queue_tail = job;
    thread_cond_signal(&session->queue_cond);
    thread_mutex_unlock(&session->queue_mutex);
    return true;
}

// Pops the head of the queue, or null when it is empty.
console_job_t *_job_pop_locked(console_session_t *session) {
    console_job_t *job = session->queue_head;
    if (job) {
        session->queue_head = job->next;
        if (!session->queue_head) {
            session->queue_tail = nullptr;
        }
        job->next = nullptr;
    }
    return job;
}

bool _line_queue(console_session_t *session, const char *line) {
    console_job_t *job = _job_alloc(CONSOLE_JOB_LINE);
    if (!job) {
        return false;
    }
    job->line = string_duplicate_alloc(line);
    if (!job->line) {
        _job_free(job);
        return false;
    }
    return _job_queue(session, job);
}

bool _execute(console_session_t *session, const char *line, uint32_t level) {
    if (!console_get() || !session || !line) {
        return false;
    }
    logger_log(level, TAG, "[%s:#%u] Queued: '%s'", session->name, session->id, line);
    return _line_queue(session, line);
}

// ---- running jobs --------------------------------------------------------------------------------

// Reports a failed chunk or call: an error log line and an output line with status 1.
void _line_error(console_session_t *session, const char *line) {
    lua_State *state = session->state;
    const char *message = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "(unknown error)";
    logger_log(LOG_ERROR, TAG, "[%s:#%u] Error: '%s' (%s)", session->name, session->id, line, message);
    console_session_output(session, CONSOLE_STATUS_ERROR, message);
}

// A typed line: as an expression when "return <line>" compiles (its values are printed), else as a
// statement.
void _line_run(console_session_t *session, const char *line, int top) {
    lua_State *state = session->state;
    uint64_t length = string_length(line);
    char *expression = static_cast<char *>(mem_alloc_q(length + 8));
    if (expression) {
        mem_copy(expression, "return ", 7);
        mem_copy(expression + 7, line, length + 1);
        if (console_lua_load(state, expression, length + 7, expression) == 0) {
            mem_free(expression);
            if (lua_pcall(state, 0, LUA_MULTRET, 0) != 0) {
                _line_error(session, line);
            } else if (lua_gettop(state) > top) {
                console_session_values_output(session, state, top + 1, lua_gettop(state));
            }
            return;
        }
        mem_free(expression);
        lua_settop(state, top);
    }
    if (console_lua_load(state, line, length, line) != 0 || lua_pcall(state, 0, 0, 0) != 0) {
        _line_error(session, line);
    }
}

// An event delivery: every callback registered for the name when the job starts, in array order.
void _event_run(console_session_t *session, const console_job_t *job) {
    lua_State *state = session->state;
    lua_getfield(state, LUA_REGISTRYINDEX, EVENTS_KEY);
    if (!lua_istable(state, -1)) {
        return;
    }
    lua_pushstring(state, job->event_name);
    lua_rawget(state, -2);
    if (!lua_istable(state, -1)) {
        return;
    }
    int count = static_cast<int>(lua_objlen(state, -1));
    if (count <= 0 || !lua_checkstack(state, count + 4)) {
        return;
    }
    // The callbacks are taken first, so callbacks added or removed meanwhile do not disturb this delivery.
    int first = lua_gettop(state) + 1;
    for (int i = 1; i <= count; ++i) {
        lua_rawgeti(state, first - 1, i);
    }
    uint64_t payload_size = job->size;
    if (job->data && payload_size > 0 && static_cast<const char *>(job->data)[payload_size - 1] == '\0') {
        --payload_size;
    }
    for (int i = 0; i < count; ++i) {
        lua_pushvalue(state, first + i);
        if (job->data) {
            lua_pushlstring(state, static_cast<const char *>(job->data), payload_size);
        } else {
            lua_pushnil(state);
        }
        lua_pushstring(state, job->event_name);
        if (lua_pcall(state, 2, 0, 0) != 0) {
            const char *message =
                lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "(event callback error)";
            console_session_output(session, CONSOLE_STATUS_ERROR, message);
            lua_pop(state, 1);
        }
    }
}

void _job_run(console_session_t *session, console_job_t *job) {
    if (job->kind == CONSOLE_JOB_LINE) {
        logger_log(LOG_DEBUG, TAG, "[%s:#%u] Executing: '%s'", session->name, session->id, job->line);
    }
    thread_mutex_lock(&session->state_mutex);
    console_functions_install(session);
    lua_State *state = session->state;
    int top = lua_gettop(state);
    switch (job->kind) {
    case CONSOLE_JOB_LINE:
        _line_run(session, job->line, top);
        break;
    case CONSOLE_JOB_EVENT:
        _event_run(session, job);
        break;
    case CONSOLE_JOB_CALL:
        job->callback(state, job->data, job->size);
        break;
    default:
        break;
    }
    lua_settop(state, top);
    thread_mutex_unlock(&session->state_mutex);
    _job_free(job);
}

// ---- creation and destruction --------------------------------------------------------------------

// Stops the Lua code running in the state: raised at the next call, return, line or instruction.
void _stop_hook(lua_State *state, lua_Debug *debug) {
    (void)debug;
    lua_sethook(state, nullptr, 0, 0);
    lua_pushstring(state, STOP_MESSAGE);
    lua_error(state);
}

// Opens the libraries of a sandboxed state: base (with coroutine), table, string, math and bit, and
// an os table holding only time, clock and date; the functions that load chunks from files or text
// are removed.
void _sandbox_open(lua_State *state) {
    static const luaL_Reg libraries[] = {
        {"", luaopen_base},
        {LUA_TABLIBNAME, luaopen_table},
        {LUA_STRLIBNAME, luaopen_string},
        {LUA_MATHLIBNAME, luaopen_math},
        {LUA_BITLIBNAME, luaopen_bit},
        {LUA_OSLIBNAME, luaopen_os},
    };
    for (const luaL_Reg &library : libraries) {
        lua_pushcfunction(state, library.func);
        lua_pushstring(state, library.name);
        lua_call(state, 1, 0);
    }
    lua_newtable(state);
    lua_getglobal(state, LUA_OSLIBNAME);
    for (const char *name : {"time", "clock", "date"}) {
        lua_getfield(state, -1, name);
        lua_setfield(state, -3, name);
    }
    lua_pop(state, 1);
    lua_pushvalue(state, -1);
    lua_setglobal(state, LUA_OSLIBNAME);
    lua_getfield(state, LUA_REGISTRYINDEX, "_LOADED");
    lua_pushvalue(state, -2);
    lua_setfield(state, -2, LUA_OSLIBNAME);
    lua_pop(state, 2);
    for (const char *name : {"load", "loadfile", "dofile", "loadstring"}) {
        lua_pushnil(state);
        lua_setglobal(state, name);
    }
}

// Opens the libraries and marks the state as the session's (run protected, so running out of memory
// fails the creation instead of ending the process).
int _state_prepare(lua_State *state) {
    auto *session = static_cast<console_session_t *>(lua_touserdata(state, 1));
    lua_settop(state, 0);
    if (session->sandboxed) {
        _sandbox_open(state);
    } else {
        luaL_openlibs(state);
    }
    lua_pushlightuserdata(state, session);
    lua_setfield(state, LUA_REGISTRYINDEX, SESSION_KEY);
    return 0;
}

// Frees everything the session owns. Its worker has ended and it is no longer listed.
void _session_free(console_session_t *session) {
    bool removed = false;
    for (console_subscription_t *record = session->subscriptions; record; record = record->next) {
        if (record->listener_id != 0) {
            events_unlisten(record->listener_id);
            record->listener_id = 0;
            removed = true;
        }
    }
    if (removed) {
        events_flush(); // no listener may still be delivering to this session
    }
    while (session->subscriptions) {
        console_subscription_t *record = session->subscriptions;
        session->subscriptions = record->next;
        mem_free(record);
    }
    while (session->queue_head) {
        _job_free(_job_pop_locked(session));
    }
    if (session->state) {
        lua_close(session->state);
    }
    thread_cond_destroy(&session->queue_cond);
    thread_mutex_destroy(&session->queue_mutex);
    thread_mutex_destroy(&session->state_mutex);
    session->~console_session_t();
    mem_free(session);
}

void *_worker_main(void *arg) {
    auto *session = static_cast<console_session_t *>(arg);
    logger_log(LOG_DEBUG, TAG, "Session '%s' (#%u) thread started", session->name, session->id);
    while (session->running.load(std::memory_order_acquire)) {
        thread_mutex_lock(&session->queue_mutex);
        while (session->running.load(std::memory_order_acquire) && !session->queue_head) {
            thread_cond_wait(&session->queue_cond, &session->queue_mutex);
        }
        console_job_t *job = _job_pop_locked(session);
        thread_mutex_unlock(&session->queue_mutex);
        if (!job) {
            break;
        }
        bool line = job->kind == CONSOLE_JOB_LINE;
        _job_run(session, job);
        if (session->one_shot && line) {
            break;
        }
    }
    if (session->one_shot) {
        commands_session_dropped(session);
    }
    logger_log(LOG_DEBUG, TAG, "Session '%s' (#%u) thread stopped", session->name, session->id);
    if (session->handoff.exchange(HANDOFF_WORKER_DONE, std::memory_order_acq_rel) == HANDOFF_ABANDONED) {
        // Destroy gave up waiting and left the session to this thread; nobody else refers to it now.
        _session_free(session);
        return nullptr;
    }
    session->finished.store(1, std::memory_order_release);
    return nullptr;
}

console_session_t *_session_create(const char *name, bool inline_session, bool one_shot, bool sandboxed) {
    if (!console_get()) {
        return nullptr;
    }
    void *memory = mem_alloc_q(sizeof(console_session_t));
    if (!memory) {
        logger_log(LOG_ERROR, TAG, "Failed to allocate memory for a console session");
        return nullptr;
    }
    auto *session = new (memory) console_session_t{};
    string_copy(session->name, name && name[0] ? name : "unnamed", sizeof(session->name));
    session->inline_session = inline_session ? 1 : 0;
    session->one_shot = one_shot ? 1 : 0;
    session->sandboxed = sandboxed ? 1 : 0;

    bool state_mutex = thread_mutex_init(&session->state_mutex);
    if (!state_mutex) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize session state mutex");
        mem_free(session);
        return nullptr;
    }
    bool queue_mutex = thread_mutex_init(&session->queue_mutex);
    bool queue_cond = queue_mutex && thread_cond_init(&session->queue_cond);
    session->state = queue_cond ? luaL_newstate() : nullptr;
    if (session->state && lua_cpcall(session->state, _state_prepare, session) != 0) {
        lua_close(session->state);
        session->state = nullptr;
    }
    if (!session->state) {
        logger_log(LOG_ERROR, TAG, "Failed to initialize session state");
        if (queue_cond) {
            thread_cond_destroy(&session->queue_cond);
        }
        if (queue_mutex) {
            thread_mutex_destroy(&session->queue_mutex);
        }
        thread_mutex_destroy(&session->state_mutex);
        mem_free(session);
        return nullptr;
    }

    session->running.store(1, std::memory_order_release);
    if (!console_sessions_link(session)) {
        _session_free(session);
        return nullptr;
    }
    if (inline_session) {
        logger_log(LOG_DEBUG, TAG, "Session '%s' (#%u) created (inline)", session->name, session->id);
        return session;
    }
    session->thread = thread_create(_worker_main, session);
    if (!session->thread) {
        logger_log(LOG_ERROR, TAG, "Failed to create session thread");
        console_sessions_unlink(session);
        _session_free(session);
        return nullptr;
    }
    logger_log(LOG_DEBUG, TAG, "Session '%s' (#%u) created", session->name, session->id);
    return session;
}

// Stops an unlisted session and frees it, or leaves it to a worker that does not stop in time.
void _session_stop_and_free(console_session_t *session) {
    logger_log(LOG_DEBUG, TAG, "Destroying session '%s' (#%u)", session->name, session->id);
    session->running.store(0, std::memory_order_release);
    // The one operation on the state made without its mutex: the worker may be running Lua right now.
    lua_sethook(session->state, _stop_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT, 1);
    thread_mutex_lock(&session->queue_mutex);
    thread_cond_broadcast(&session->queue_cond);
    thread_mutex_unlock(&session->queue_mutex);

    if (session->thread) {
        for (uint32_t poll = 0; poll < STOP_POLLS && !session->finished.load(std::memory_order_acquire); ++poll) {
            thread_sleep_ms(STOP_POLL_MS);
        }
        if (!session->finished.load(std::memory_order_acquire) &&
            session->handoff.exchange(HANDOFF_ABANDONED, std::memory_order_acq_rel) != HANDOFF_WORKER_DONE) {
            logger_log(LOG_WARN, TAG,
                       "Session '%s' (#%u) is still running a script after %u ms (a compiled loop?); abandoning "
                       "its thread and state",
                       session->name, session->id, STOP_POLLS * STOP_POLL_MS);
            thread_detach(session->thread);
            return;
        }
        thread_join(session->thread, nullptr);
        session->thread = nullptr;
    }
    _session_free(session);
}

// Queues an event job for a session that subscribed to the event (event-bus dispatcher thread).
void _event_listener(const event_t *event, void *user) {
    auto *record = static_cast<console_subscription_t *>(user);
    console_session_t *session = record->session;
    if (!session->running.load(std::memory_order_acquire)) {
        return;
    }
    console_job_t *job = _job_alloc(CONSOLE_JOB_EVENT);
    if (!job) {
        return;
    }
    job->event_name = string_duplicate_alloc(record->event_name);
    if (event->data && event->size > 0) {
        job->data = mem_alloc_q(event->size);
        if (job->data) {
            mem_copy(job->data, event->data, event->size);
            job->size = event->size;
        }
    }
    if (!job->event_name || (event->data && event->size > 0 && !job->data)) {
        _job_free(job);
        return;
    }
    _job_queue(session, job);
}

console_subscription_t *_subscription_find(console_session_t *session, const char *event_name) {
    for (console_subscription_t *record = session->subscriptions; record; record = record->next) {
        if (string_equals(record->event_name, event_name)) {
            return record;
        }
    }
    return nullptr;
}

} // namespace

console_session_t *console_session_create(const char *name) {
    return _session_create(name, false, false, false);
}

console_session_t *console_session_create_inline(const char *name) {
    return _session_create(name, true, false, false);
}

console_session_t *console_session_create_sandboxed(const char *name, bool inline_session) {
    return _session_create(name, inline_session, false, true);
}

console_session_t *console_session_create_one_shot(const char *name, const char *line) {
    console_session_t *session = _session_create(name, false, true, false);
    if (!session) {
        return nullptr;
    }
    if (!line || !console_get()) {
        console_session_destroy(session);
        return nullptr;
    }
    logger_log(LOG_DEBUG, TAG, "[%s:#%u] Queued: '%s'", session->name, session->id, line);
    if (!_line_queue(session, line)) {
        console_session_destroy(session);
        return nullptr;
    }
    return session;
}

void console_session_destroy(console_session_t *session) {
    commands_session_dropped(session);
    if (!console_get() || !session) {
        return;
    }
    if (!console_sessions_unlink(session)) {
        logger_log(LOG_WARN, TAG, "Cannot destroy an unknown console session");
        return;
    }
    _session_stop_and_free(session);
}

void console_sessions_reap(void) {
    for (;;) {
        // Taken out of the list under the sessions mutex, so no other caller can destroy it as well.
        console_session_t *session = console_sessions_take_finished_one_shot();
        if (!session) {
            return;
        }
        commands_session_dropped(session);
        _session_stop_and_free(session);
    }
}

bool console_session_execute(console_session_t *session, const char *line) {
    return _execute(session, line, LOG_INFO);
}

bool console_session_execute_quiet(console_session_t *session, const char *line) {
    return _execute(session, line, LOG_DEBUG);
}

bool console_session_call(console_session_t *session, console_call_fn callback, const void *data, uint64_t size) {
    if (!console_get() || !session || !callback) {
        return false;
    }
    console_job_t *job = _job_alloc(CONSOLE_JOB_CALL);
    if (!job) {
        return false;
    }
    job->callback = callback;
    if (data && size > 0) {
        job->data = mem_alloc_q(size);
        if (!job->data) {
            _job_free(job);
            return false;
        }
        mem_copy(job->data, data, size);
        job->size = size;
    } else {
        job->size = size;
    }
    return _job_queue(session, job);
}

void console_session_pump(console_session_t *session) {
    if (!console_get() || !session || !session->inline_session) {
        return;
    }
    thread_mutex_lock(&session->state_mutex);
    console_functions_install(session);
    thread_mutex_unlock(&session->state_mutex);
    for (;;) {
        thread_mutex_lock(&session->queue_mutex);
        console_job_t *job = _job_pop_locked(session);
        thread_mutex_unlock(&session->queue_mutex);
        if (!job) {
            return;
        }
        _job_run(session, job);
    }
}

console_session_t *console_session_get(uint32_t id) {
    return console_sessions_find(id);
}

console_session_t *console_session_current(lua_State *state) {
    if (!state) {
        return nullptr;
    }
    lua_getfield(state, LUA_REGISTRYINDEX, SESSION_KEY);
    auto *session = static_cast<console_session_t *>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return session;
}

void console_session_output(console_session_t *session, console_status_t status, const char *text) {
    if (!console_get() || !session || !text) {
        return;
    }
    uint64_t length = string_length(text);
    uint64_t size = CONSOLE_OUTPUT_TEXT_OFFSET + length + 1;
    auto *payload = static_cast<char *>(mem_alloc_q(size));
    if (!payload) {
        return;
    }
    console_output_event_t header = {session->id, status};
    mem_copy(payload, &header, sizeof(header));
    mem_copy(payload + CONSOLE_OUTPUT_TEXT_OFFSET, text, length + 1);
    if (!events_dispatch(console_output_type_get(), payload, size)) {
        logger_log(LOG_DEBUG, TAG, "Dropped output of session #%u (event bus down?)", session->id);
    }
    mem_free(payload);
    logger_log(LOG_INFO, TAG, "[%s:#%u](%d) %s", session->name, session->id, static_cast<int>(status), text);
}

void console_session_values_output(console_session_t *session, lua_State *state, int first, int last) {
    if (!session || !state || first < 1 || last < first) {
        return;
    }
    if (!lua_checkstack(state, 3)) {
        return;
    }
    char *line = nullptr;
    uint64_t length = 0;
    uint64_t capacity = 0;
    for (int i = first; i <= last; ++i) {
        lua_pushstring(state, "tostring");
        lua_rawget(state, LUA_GLOBALSINDEX);
        lua_pushvalue(state, i);
        const char *piece = "(error)";
        size_t piece_length = 7;
        if (lua_pcall(state, 1, 1, 0) == 0) {
            if (lua_type(state, -1) == LUA_TSTRING) {
                piece = lua_tolstring(state, -1, &piece_length);
            } else {
                piece = "(nil)";
                piece_length = 5;
            }
        }
        uint64_t needed = length + (i > first ? 1 : 0) + piece_length + 1;
        if (needed > capacity) {
            uint64_t grown_capacity = capacity ? capacity : 64;
            while (grown_capacity < needed) {
                grown_capacity *= 2;
            }
            auto *grown = static_cast<char *>(mem_realloc_q(line, grown_capacity));
            if (!grown) {
                lua_pop(state, 1);
                break; // out of memory: what was built so far is emitted
            }
            line = grown;
            capacity = grown_capacity;
        }
        if (i > first) {
            line[length++] = '\t';
        }
        mem_copy(line + length, piece, piece_length);
        length += piece_length;
        line[length] = '\0';
        lua_pop(state, 1);
    }
    console_session_output(session, CONSOLE_STATUS_OK, line ? line : "");
    mem_free(line);
}

uint32_t console_session_id_get(const console_session_t *session) {
    return session ? session->id : 0;
}

lua_State *console_session_state_lock(console_session_t *session) {
    if (!console_get() || !session) {
        return nullptr;
    }
    thread_mutex_lock(&session->state_mutex);
    return session->state;
}

void console_session_state_unlock(console_session_t *session) {
    if (session) {
        thread_mutex_unlock(&session->state_mutex);
    }
}

bool console_lua_session_inline(lua_State *state) {
    console_session_t *session = console_session_current(state);
    return session && session->inline_session;
}

bool console_lua_session_sandboxed(lua_State *state) {
    console_session_t *session = console_session_current(state);
    return session && session->sandboxed;
}

int console_lua_load(lua_State *state, const char *text, size_t size, const char *chunk_name) {
    return luaL_loadbufferx(state, text, size, chunk_name, console_lua_session_sandboxed(state) ? "t" : "bt");
}

bool console_session_subscribe(console_session_t *session, const char *event_name) {
    uint64_t length = string_length(event_name);
    if (!session || length == 0 || length > 63) {
        return false;
    }
    console_subscription_t *record = _subscription_find(session, event_name);
    if (record && record->listener_id != 0) {
        return true;
    }
    if (!record) {
        record = static_cast<console_subscription_t *>(mem_calloc_q(1, sizeof(console_subscription_t)));
        if (!record) {
            return false;
        }
        record->session = session;
        string_copy(record->event_name, event_name, sizeof(record->event_name));
        record->type_id = EVENTS_TYPE_INVALID;
        record->next = session->subscriptions;
        session->subscriptions = record;
    }
    record->type_id = events_type_register(event_name);
    if (record->type_id == EVENTS_TYPE_INVALID) {
        return false;
    }
    record->listener_id = events_listen(record->type_id, _event_listener, record);
    return record->listener_id != 0;
}

void console_session_unsubscribe(console_session_t *session, const char *event_name) {
    if (!session || !event_name) {
        return;
    }
    console_subscription_t *record = _subscription_find(session, event_name);
    if (record && record->listener_id != 0) {
        events_unlisten(record->listener_id);
        record->listener_id = 0;
    }
}
