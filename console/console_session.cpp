#include "console/console_session.h"

#include "console/commands.h"
#include "engine/events.h"
#include "engine/logger.h"
#include "engine/platform/mem.h"
#include "engine/platform/string.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <lua.hpp>

#include <pthread.h>

#include <cstdlib>
#include <new>

namespace {

constexpr const char *TAG = "Console";
constexpr const char *SESSION_KEY = "holmgar.session";
constexpr const char *EVENTS_KEY = "holmgar.events";
constexpr const char *STOP_MESSAGE = "the console session is shutting down";
constexpr const char *INTERRUPT_MESSAGE = "the script was interrupted";
constexpr const char *C_STACK_MESSAGE = "C stack overflow: calls through C functions nest too deeply";
constexpr const char *SHUTDOWN_MESSAGE = "the client is shutting down";
constexpr uint64_t OUTPUT_WINDOW_MS = 1000;

// Set by console_sandboxes_stop (a signal handler): sandboxed code stops at its next guard check.
std::atomic<uint8_t> g_sandboxes_stopped{0};
static_assert(std::atomic<uint8_t>::is_always_lock_free);
// Instructions between two calls of the guard hook. The hook's cost is paid per instruction whatever
// the step (LuaJIT checks the count on every instruction once a count hook is set), so it is small:
// a recursion through C functions gets only a few levels deeper between two checks.
constexpr int GUARD_STEP = 64;
// C stack left free for the code between two checks and for raising the error. The sanitizers make
// every frame several times larger.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr uintptr_t C_STACK_RESERVE = 1u << 20;
#else
constexpr uintptr_t C_STACK_RESERVE = 256u << 10;
#endif
constexpr uint32_t STOP_POLLS = 100;
constexpr uint32_t STOP_POLL_MS = 10;

// Values of a session's handoff byte; it is 0 while neither side has let go of the session.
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

bool _execute(console_session_t *session, const char *line) {
    if (!console_get() || !session || !line) {
        return false;
    }
    logger_log(LOG_DEBUG, TAG, "[%s:#%u] Queued a line of %llu bytes", session->name, session->id,
               static_cast<unsigned long long>(string_length(line)));
    return _line_queue(session, line);
}

// The chunk name of every line: Lua quotes a text chunk's own source in its error messages otherwise.
const char *const _LINE_CHUNK = "=console";

// ---- the guard -----------------------------------------------------------------------------------

// The lowest address of the calling thread's stack and the part of it the guard leaves free, looked
// up once per thread.
thread_local uintptr_t t_stack_low;
thread_local uintptr_t t_stack_reserve;

bool _c_stack_short() {
    if (t_stack_low == 0) {
        pthread_attr_t attributes;
        void *address = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
            pthread_attr_getstack(&attributes, &address, &size);
            pthread_attr_destroy(&attributes);
        }
        if (!address || size == 0) {
            t_stack_low = 1; // unknown: never short
            t_stack_reserve = 0;
        } else {
            t_stack_low = reinterpret_cast<uintptr_t>(address);
            t_stack_reserve = size / 4 < C_STACK_RESERVE ? size / 4 : C_STACK_RESERVE;
        }
    }
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    return here > t_stack_low && here - t_stack_low < t_stack_reserve;
}

// True while a job runs whose number console_session_interrupt marked.
bool _interrupted(const console_session_t *session) {
    return session->job_started_ms.load(std::memory_order_acquire) != 0 &&
           session->interrupt_serial.load(std::memory_order_acquire) ==
               session->job_serial.load(std::memory_order_acquire);
}

console_session_t *_guarded_session(lua_State *state) {
    void *user = nullptr;
    lua_getallocf(state, &user);
    return static_cast<console_session_t *>(user);
}

void _guard_collect(lua_State *state, console_session_t *session);
void _guard_hook(lua_State *state, lua_Debug *debug);

// Raises the guard's error. The hook then runs before every instruction until the next job starts, so
// code that catches the error (a loop around pcall) meets it again at once, outside the pcall.
[[noreturn]] void _guard_stop(lua_State *state, console_session_t *session, const char *message) {
    if (!session->guard_tight) {
        session->guard_tight = 1;
        lua_sethook(state, _guard_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT, 1);
    }
    lua_pushstring(state, message);
    lua_error(state);
    __builtin_unreachable();
}

// The count hook of every session state (see the header). Raising from a hook is how Lua code is
// stopped; the error unwinds to the job's protected call.
void _guard_hook(lua_State *state, lua_Debug *) {
    console_session_t *session = _guarded_session(state);
    if (!session) {
        return;
    }
    if (!session->running.load(std::memory_order_relaxed)) {
        _guard_stop(state, session, STOP_MESSAGE);
    }
    if (_interrupted(session)) {
        _guard_stop(state, session, INTERRUPT_MESSAGE);
    }
    if (session->sandboxed && g_sandboxes_stopped.load(std::memory_order_relaxed)) {
        _guard_stop(state, session, SHUTDOWN_MESSAGE);
    }
    if (_c_stack_short()) {
        lua_pushstring(state, C_STACK_MESSAGE);
        lua_error(state);
    }
    if (session->memory_budget && session->memory_used > session->memory_budget - session->memory_budget / 4 &&
        session->memory_used > session->memory_collected + session->memory_budget / 8) {
        // Near the budget: garbage must not count against it. A failed allocation raises at once
        // (it never waits for the collector), so collect before that point is reached.
        _guard_collect(state, session);
    }
    if (session->instruction_budget) {
        session->instructions += session->guard_tight ? 1 : GUARD_STEP;
        if (session->instructions > session->instruction_budget) {
            char message[96];
            core_snprintf(message, sizeof(message), "the script ran past its budget of %llu instructions",
                          static_cast<unsigned long long>(session->instruction_budget));
            _guard_stop(state, session, message);
        }
    }
}

// The allocator of every session state: counts what the state holds and, while a job runs, refuses
// growth past the memory budget (LuaJIT then raises "not enough memory"). Runs only on the thread
// that holds the state mutex. Shrinking never fails.
void *_guard_alloc(void *user, void *block, size_t old_size, size_t new_size) {
    auto *session = static_cast<console_session_t *>(user);
    size_t held = block ? old_size : 0;
    if (new_size == 0) {
        free(block);
        session->memory_used -= held;
        return nullptr;
    }
    if (new_size > held && session->memory_armed && session->memory_budget &&
        session->memory_used + (new_size - held) > session->memory_budget) {
        return nullptr;
    }
    void *grown = realloc(block, new_size);
    if (!grown) {
        return new_size <= held ? block : nullptr;
    }
    session->memory_used = session->memory_used - held + new_size;
    return grown;
}

// A full collection, remembering what is left.
void _guard_collect(lua_State *state, console_session_t *session) {
    lua_gc(state, LUA_GCCOLLECT, 0);
    session->memory_collected = session->memory_used;
}

// A job starts (state mutex held): a new job number, its instruction count and the memory budget. What
// an earlier job left as garbage is collected first when it holds much of the budget.
void _guard_job_begin(console_session_t *session) {
    if (session->memory_budget && session->memory_used > session->memory_budget / 2) {
        _guard_collect(session->state, session);
    }
    if (session->guard_tight) {
        session->guard_tight = 0;
        lua_sethook(session->state, _guard_hook, LUA_MASKCOUNT, GUARD_STEP);
    }
    session->instructions = 0;
    session->job_serial.fetch_add(1, std::memory_order_acq_rel);
    session->job_started_ms.store(time_monotonic_ms_get() | 1, std::memory_order_release);
    session->memory_armed = 1;
}

void _guard_job_end(console_session_t *session) {
    session->memory_armed = 0;
    session->job_started_ms.store(0, std::memory_order_release);
}

// ---- running jobs --------------------------------------------------------------------------------

void _output_emit(console_session_t *session, console_status_t status, const char *text, bool loggable);

// Reports a failed chunk or call: an error log line and an output line with status 1. A sandboxed
// session's message is its own text, so it reaches the log escaped. The message of a failed line is shown on
// the console but not logged: the compiler and the run-time errors quote the line's tokens and names (a
// password typed by mistake is an undefined name), and after a credential was read, no message is logged.
void _line_error(console_session_t *session, bool from_line) {
    lua_State *state = session->state;
    const char *message = lua_type(state, -1) == LUA_TSTRING ? lua_tostring(state, -1) : "(unknown error)";
    const bool loggable = !from_line && session->secret.load() == 0;
    if (!loggable) {
        logger_log(LOG_ERROR, TAG, "[%s:#%u] Error (its message is shown on the console, not logged)", session->name,
                   session->id);
    } else {
        char *escaped = session->sandboxed ? string_controls_escape_alloc(message) : nullptr;
        logger_log(LOG_ERROR, TAG, "[%s:#%u] Error: %s", session->name, session->id, escaped ? escaped : message);
        mem_free(escaped);
    }
    _output_emit(session, CONSOLE_STATUS_ERROR, message, loggable);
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
        if (console_lua_load(state, expression, length + 7, _LINE_CHUNK) == 0) {
            mem_free(expression);
            if (lua_pcall(state, 0, LUA_MULTRET, 0) != 0) {
                _line_error(session, true);
            } else if (lua_gettop(state) > top) {
                console_session_values_output(session, state, top + 1, lua_gettop(state));
            }
            return;
        }
        mem_free(expression);
        lua_settop(state, top);
    }
    if (console_lua_load(state, line, length, _LINE_CHUNK) != 0 || lua_pcall(state, 0, 0, 0) != 0) {
        _line_error(session, true);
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

struct _job_frame_t {
    console_session_t *session;
    console_job_t *job;
};

// The body of a job, run protected: whatever fails in it (memory past the budget, a stop raised by
// the guard) ends the job, never the process.
int _job_protected(lua_State *state) {
    auto *frame = static_cast<_job_frame_t *>(lua_touserdata(state, 1));
    lua_settop(state, 0);
    console_job_t *job = frame->job;
    switch (job->kind) {
    case CONSOLE_JOB_LINE:
        _line_run(frame->session, job->line, 0);
        break;
    case CONSOLE_JOB_EVENT:
        _event_run(frame->session, job);
        break;
    case CONSOLE_JOB_CALL:
        job->callback(state, job->data, job->size);
        break;
    default:
        break;
    }
    return 0;
}

void _job_run(console_session_t *session, console_job_t *job) {
    if (job->kind == CONSOLE_JOB_LINE) {
        logger_log(LOG_DEBUG, TAG, "[%s:#%u] Executing a line of %llu bytes", session->name, session->id,
                   static_cast<unsigned long long>(string_length(job->line)));
    }
    thread_mutex_lock(&session->state_mutex);
    console_functions_install(session);
    lua_State *state = session->state;
    int top = lua_gettop(state);
    _guard_job_begin(session);
    _job_frame_t frame = {session, job};
    if (lua_cpcall(state, _job_protected, &frame) != 0) {
        _line_error(session, job->kind == CONSOLE_JOB_LINE);
    }
    _guard_job_end(session);
    lua_settop(state, top);
    thread_mutex_unlock(&session->state_mutex);
    _job_free(job);
}

// ---- creation and destruction --------------------------------------------------------------------

// The worst case of a pattern call in matching steps (see CONSOLE_SANDBOX_PATTERN_STEPS); it stops
// counting once past the limit.
double _pattern_cost(const char *pattern, size_t length, size_t subject) {
    const double span = static_cast<double>(subject) + 1.0;
    size_t at = length > 0 && pattern[0] == '^' ? 1 : 0;
    double cost = at ? 1.0 : span;
    double items = 1.0;
    while (at < length && cost * items <= CONSOLE_SANDBOX_PATTERN_STEPS) {
        char c = pattern[at];
        if (c == '(' || c == ')' || (c == '$' && at + 1 == length)) {
            ++at;
            continue;
        }
        size_t end = at + 1;
        if (c == '%' && at + 1 < length) {
            char d = pattern[at + 1];
            if (d == 'b') {
                cost *= span;
                items += 1.0;
                at += 4;
                continue;
            }
            if (d >= '0' && d <= '9') {
                cost *= span;
                items += 1.0;
                at += 2;
                continue;
            }
            end = at + 2;
            if (d == 'f') {
                // A frontier is followed by a set and matches no characters.
                end = at + 2;
                c = end < length ? pattern[end] : '\0';
                if (c != '[') {
                    at = end;
                    continue;
                }
                at = end;
            }
        }
        if (c == '[') {
            end = at + 1;
            if (end < length && pattern[end] == '^') {
                ++end;
            }
            do { // a ']' right after the opening is a member
                if (end < length && pattern[end] == '%') {
                    ++end;
                }
                ++end;
            } while (end < length && pattern[end] != ']');
            ++end;
            if (at >= 2 && pattern[at - 2] == '%' && pattern[at - 1] == 'f') {
                at = end;
                continue;
            }
        }
        items += 1.0;
        if (end < length) {
            char q = pattern[end];
            if (q == '*' || q == '+' || q == '-') {
                cost *= span;
                ++end;
            } else if (q == '?') {
                cost *= 2.0;
                ++end;
            }
        }
        at = end;
    }
    return cost * items;
}

// string.find, match, gmatch and gsub of a sandboxed state: the library function (upvalue 1, its name
// upvalue 2) runs only when the call's worst case stays within CONSOLE_SANDBOX_PATTERN_STEPS.
int _pattern_guarded(lua_State *state) {
    size_t subject = 0;
    size_t length = 0;
    const char *pattern = nullptr;
    if (lua_type(state, 1) == LUA_TSTRING || lua_type(state, 1) == LUA_TNUMBER) {
        lua_tolstring(state, 1, &subject);
    }
    if (lua_type(state, 2) == LUA_TSTRING || lua_type(state, 2) == LUA_TNUMBER) {
        pattern = lua_tolstring(state, 2, &length);
    }
    const char *name = lua_tostring(state, lua_upvalueindex(2));
    bool plain = string_equals(name, "find") && lua_toboolean(state, 4);
    if (pattern && !plain && _pattern_cost(pattern, length, subject) > CONSOLE_SANDBOX_PATTERN_STEPS) {
        return luaL_error(state, "string.%s refused: the pattern is too costly for a subject of %d bytes", name,
                          static_cast<int>(subject));
    }
    int count = lua_gettop(state);
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, count, LUA_MULTRET);
    return lua_gettop(state);
}

// xpcall of a sandboxed state, in Lua: the message handler runs after the failed call has unwound, as an
// ordinary call, so the guard's count reaches it like any other code (a handler that the error of the
// guard's own hook started would run where no hook fires). A call that ran out of its budget runs no
// handler: the guard raises again at the next instruction. No traceback is lost, since a sandbox has
// no debug library.
constexpr const char *SANDBOX_XPCALL = R"(local pcall, select, unpack = pcall, select, unpack
local function results(ok, ...) return ok, {n = select('#', ...), ...} end
return function(f, handler, ...)
    local ok, packed = results(pcall(f, ...))
    if ok then return true, unpack(packed, 1, packed.n) end
    local handled, value = pcall(handler, packed[1])
    if handled then return false, value end
    return false, 'error in error handling'
end)";

// Opens the libraries of a sandboxed state: base (with coroutine), table, string (without dump), math
// and bit, and an os table holding only time, clock and date; the functions that load chunks from files
// or text, and newproxy, are removed; xpcall and the pattern functions are replaced by the guarded forms
// above.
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
    // Bytecode never enters a sandbox (chunks load as text only), nor is it made there.
    lua_getglobal(state, LUA_STRLIBNAME);
    lua_pushnil(state);
    lua_setfield(state, -2, "dump");
    lua_pop(state, 1);
    // newproxy makes userdata with __gc finalisers, which run at lua_close with the stop hook off: a
    // hostile finaliser could hang the destruction of the session.
    for (const char *name : {"load", "loadfile", "dofile", "loadstring", "newproxy"}) {
        lua_pushnil(state);
        lua_setglobal(state, name);
    }
    lua_getglobal(state, LUA_STRLIBNAME);
    for (const char *name : {"find", "match", "gmatch", "gsub"}) {
        lua_getfield(state, -1, name);
        lua_pushstring(state, name);
        lua_pushcclosure(state, _pattern_guarded, 2);
        lua_setfield(state, -2, name);
    }
    lua_pop(state, 1);
    if (luaL_loadbuffer(state, SANDBOX_XPCALL, string_length(SANDBOX_XPCALL), "=xpcall") != 0) {
        lua_error(state);
    }
    lua_call(state, 0, 1);
    lua_setglobal(state, "xpcall");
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
    // Compiled code runs no hooks: without the compiler every loop can be stopped. (Opening the jit
    // library turns the compiler on, so this comes after it.)
    luaJIT_setmode(state, 0, LUAJIT_MODE_ENGINE | LUAJIT_MODE_OFF);
    lua_pushlightuserdata(state, session);
    lua_setfield(state, LUA_REGISTRYINDEX, SESSION_KEY);
    return 0;
}

// Frees everything the session owns. Its worker has ended and it is no longer listed.
void _output_dropped_report(console_session_t *session);

void _session_free(console_session_t *session) {
    _output_dropped_report(session);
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
        if (job) {
            session->in_job.store(1, std::memory_order_release);
        }
        thread_mutex_unlock(&session->queue_mutex);
        if (!job) {
            break;
        }
        bool line = job->kind == CONSOLE_JOB_LINE;
        _job_run(session, job);
        session->in_job.store(0, std::memory_order_release);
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
    if (sandboxed) {
        session->instruction_budget = CONSOLE_SANDBOX_INSTRUCTIONS;
        session->memory_budget = CONSOLE_SANDBOX_MEMORY;
    }
    session->state = queue_cond ? lua_newstate(_guard_alloc, session) : nullptr;
    if (session->state) {
        lua_sethook(session->state, _guard_hook, LUA_MASKCOUNT, GUARD_STEP);
    }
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
    // The guard hook sees this and stops the Lua code running right now. It is made to run at every
    // call, return, line and instruction so that not even a few instructions run after a native
    // function the job waits in returns: the one operation on the state made without its mutex.
    session->running.store(0, std::memory_order_release);
    lua_sethook(session->state, _guard_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKLINE | LUA_MASKCOUNT, 1);
    thread_mutex_lock(&session->queue_mutex);
    thread_cond_broadcast(&session->queue_cond);
    thread_mutex_unlock(&session->queue_mutex);

    if (session->thread) {
        for (uint32_t poll = 0; poll < STOP_POLLS && !session->finished.load(std::memory_order_acquire); ++poll) {
            thread_sleep_ms(STOP_POLL_MS);
        }
        // A worker outside a job with nothing queued can only end (no job is queued once the session stops): it
        // needs no more than the processor, which a busy machine may keep from it for a while, and is joined. Only a
        // worker inside a job may be held in a native call for good. A one-shot worker still reports its end to the
        // command registry after its loop, so it is left to the wait as well.
        thread_mutex_lock(&session->queue_mutex);
        const bool idle =
            !session->one_shot && !session->in_job.load(std::memory_order_acquire) && !session->queue_head;
        thread_mutex_unlock(&session->queue_mutex);
        if (!idle && !session->finished.load(std::memory_order_acquire)) {
            // Once the session is handed over, its worker may free it at any moment: keep what the
            // warning needs first.
            char name[sizeof(session->name)];
            string_copy(name, session->name, sizeof(name));
            uint32_t id = session->id;
            thread_t *thread = session->thread;
            if (session->handoff.exchange(HANDOFF_ABANDONED, std::memory_order_acq_rel) != HANDOFF_WORKER_DONE) {
                logger_log(LOG_WARN, TAG,
                           "Session '%s' (#%u) is still running a script after %u ms (inside a native call?); "
                           "abandoning its thread and state",
                           name, id, STOP_POLLS * STOP_POLL_MS);
                thread_detach(thread);
                return;
            }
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
    logger_log(LOG_DEBUG, TAG, "[%s:#%u] Queued a line of %llu bytes", session->name, session->id,
               static_cast<unsigned long long>(string_length(line)));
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
    return _execute(session, line);
}

bool console_session_execute_quiet(console_session_t *session, const char *line) {
    return _execute(session, line);
}

void console_session_secret_note(console_session_t *session) {
    if (session) {
        session->secret.store(1);
    }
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

namespace {

// Logs an output line, or only its length when it may carry a credential or a piece of a typed line.
void _output_log(const console_session_t *session, console_status_t status, const char *text, bool loggable) {
    if (!loggable || session->secret.load() != 0) {
        logger_log(LOG_DEBUG, TAG, "[%s:#%u](%d) %llu bytes, not logged", session->name, session->id,
                   static_cast<int>(status), static_cast<unsigned long long>(string_length(text)));
        return;
    }
    logger_log(LOG_INFO, TAG, "[%s:#%u](%d) %s", session->name, session->id, static_cast<int>(status), text);
}

void _output_emit(console_session_t *session, console_status_t status, const char *text, bool loggable) {
    if (!console_get() || !session || !text) {
        return;
    }
    if (session->sandboxed) {
        // Text made by code from outside: no terminal sequences and no line breaks reach a console or
        // the log.
        uint64_t raw = string_length(text);
        if (!console_session_output_admit(session, raw)) {
            return;
        }
        char *escaped = string_controls_escape_alloc(text);
        if (!escaped) {
            return;
        }
        uint64_t length = string_length(escaped);
        if (length > CONSOLE_SANDBOX_LINE_MAX) {
            length = CONSOLE_SANDBOX_LINE_MAX;
            while (length > 0 && (static_cast<unsigned char>(escaped[length]) & 0xC0) == 0x80) {
                --length; // not inside a UTF-8 sequence
            }
            escaped[length] = '\0';
        }
        uint64_t size = CONSOLE_OUTPUT_TEXT_OFFSET + length + 1;
        auto *payload = static_cast<char *>(mem_alloc_q(size));
        if (payload) {
            console_output_event_t header = {session->id, status};
            mem_copy(payload, &header, sizeof(header));
            mem_copy(payload + CONSOLE_OUTPUT_TEXT_OFFSET, escaped, length + 1);
            if (!events_dispatch(console_output_type_get(), payload, size)) {
                logger_log(LOG_DEBUG, TAG, "Dropped output of session #%u (event bus down?)", session->id);
            }
            mem_free(payload);
            _output_log(session, status, escaped, loggable);
        }
        mem_free(escaped);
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
    _output_log(session, status, text, loggable);
}

} // namespace

void console_session_output(console_session_t *session, console_status_t status, const char *text) {
    _output_emit(session, status, text, true);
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

void console_sandboxes_stop(void) {
    g_sandboxes_stopped.store(1, std::memory_order_relaxed);
}

namespace {

// Writes the summary of what the session's output limits refused since the last one.
void _output_dropped_report(console_session_t *session) {
    if (session->output_dropped_lines == 0) {
        return;
    }
    logger_log(LOG_WARN, TAG, "[%s:#%u] %llu lines (%llu bytes) of script output not logged (output limit)",
               session->name, session->id, static_cast<unsigned long long>(session->output_dropped_lines),
               static_cast<unsigned long long>(session->output_dropped_bytes));
    session->output_dropped_lines = 0;
    session->output_dropped_bytes = 0;
}

} // namespace

bool console_session_output_admit(console_session_t *session, uint64_t length) {
    if (!session || !session->sandboxed) {
        return true;
    }
    if (length > CONSOLE_SANDBOX_LINE_MAX) {
        length = CONSOLE_SANDBOX_LINE_MAX;
    }
    uint64_t now = time_monotonic_ms_get();
    if (session->output_window_ms == 0 || now - session->output_window_ms >= OUTPUT_WINDOW_MS) {
        _output_dropped_report(session);
        session->output_window_ms = now | 1;
        session->output_window_lines = 0;
        session->output_window_bytes = 0;
    }
    if (session->output_window_lines >= CONSOLE_SANDBOX_LINES_PER_SECOND ||
        session->output_window_bytes + length > CONSOLE_SANDBOX_BYTES_PER_SECOND ||
        session->output_total_lines >= CONSOLE_SANDBOX_LINES_TOTAL ||
        session->output_total_bytes + length > CONSOLE_SANDBOX_BYTES_TOTAL) {
        ++session->output_dropped_lines;
        session->output_dropped_bytes += length;
        return false;
    }
    ++session->output_window_lines;
    session->output_window_bytes += length;
    ++session->output_total_lines;
    session->output_total_bytes += length;
    return true;
}

uint32_t console_session_id_get(const console_session_t *session) {
    return session ? session->id : 0;
}

void console_session_run_begin(console_session_t *session) {
    if (session) {
        _guard_job_begin(session);
    }
}

void console_session_run_end(console_session_t *session) {
    if (session) {
        _guard_job_end(session);
    }
}

lua_State *console_session_state_lock(console_session_t *session) {
    if (!console_get() || !session) {
        return nullptr;
    }
    thread_mutex_lock(&session->state_mutex);
    session->instructions = 0; // the locked use counts as one job for the instruction budget
    return session->state;
}

void console_session_limits_set(console_session_t *session, uint64_t instructions, uint64_t bytes) {
    if (!session) {
        return;
    }
    thread_mutex_lock(&session->state_mutex);
    session->instruction_budget = instructions;
    session->memory_budget = bytes;
    thread_mutex_unlock(&session->state_mutex);
}

bool console_session_interrupt(console_session_t *session) {
    if (!session || session->job_started_ms.load(std::memory_order_acquire) == 0) {
        return false;
    }
    // The job may end meanwhile: the next one has another number, so nothing else is stopped.
    session->interrupt_serial.store(session->job_serial.load(std::memory_order_acquire), std::memory_order_release);
    return true;
}

uint64_t console_session_busy_ms(const console_session_t *session) {
    uint64_t started = session ? session->job_started_ms.load(std::memory_order_acquire) : 0;
    if (started == 0) {
        return 0;
    }
    uint64_t now = time_monotonic_ms_get();
    return now > started ? now - started : 0;
}

bool console_session_stopping(const console_session_t *session) {
    return session && (!session->running.load(std::memory_order_acquire) || _interrupted(session));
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
