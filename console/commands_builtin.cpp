// The slash commands every program has: /help, /exec, /run, and /quit once the application stage
// registers it.
//
// /exec, /run and /quit run code or stop the program: their metadata marks them operator-only, so the
// server refuses them to players who are not operators. Local consoles run them as they are.
#include "console/commands.h"

#include "console/commands_parse.h"
#include "console/console_session.h"
#include "engine/logger.h"
#include "engine/platform/string.h"

namespace {

// Each command here is a static metadata record paired with a handler, and the handlers answer
// through the reply function of the context. The /help handler first copies what it needs out of
// the registry iteration into a per-thread workspace and replies only after the iteration has
// ended, so no reply runs under the registry mutex. The /exec and /run handlers both end in Lua
// text queued in the context's session, so success means queued, not finished. The /quit handler
// clears a flag that the application stage supplies when it registers the command.
const char *const _TAG = "Commands";

// Commands beyond this count are left out of the list without a message; the detail view of a
// single command is not limited by it.
constexpr size_t _HELP_MAX_ENTRIES = 256;
constexpr size_t _HELP_DESCRIPTION_SIZE = 160; // 159 characters and the NUL
// One usage line, one description, one server remark and up to 8 parameters make at most 11, so a
// detail view fits.
constexpr size_t _HELP_MAX_LINES = 12;
constexpr size_t _LINE_SIZE = 512;
constexpr size_t _RUN_CALL_SIZE = 1024; // 1023 characters and the NUL
constexpr size_t _RUN_WORD_MAX = 127;

const command_param_t _help_params[] = {
    {"command", "Show this command's parameters instead of the list", COMMAND_PARAM_STRING, 0, nullptr, nullptr},
};
const command_param_t _exec_params[] = {
    {"lua", "The chunk to run in this console's Lua session", COMMAND_PARAM_TEXT, 1, nullptr, nullptr},
};
// The text parameter takes the rest of the line, so the handler receives all script arguments as
// one string and splits them itself.
const command_param_t _run_params[] = {
    {"script", "Script name: scripts/<name>.lua, sub.folder for a subfolder, ns:sub.name for an asset",
     COMMAND_PARAM_STRING, 1, nullptr, nullptr},
    {"args", "Whitespace-separated arguments passed to the script as strings", COMMAND_PARAM_TEXT, 0, nullptr, nullptr},
};
const command_meta_t _help_meta = {"List the commands, or explain one", _help_params, 1, false};
const command_meta_t _exec_meta = {"Run a line of Lua", _exec_params, 1, true};
const command_meta_t _run_meta = {"Run a script", _run_params, 2, true};
const command_meta_t _quit_meta = {"Stop the application", nullptr, 0, true};

// ---- /help -----------------------------------------------------------------------------------------

struct _help_entry_t {
    // Fits the longest name the registry accepts, 31 characters, plus the NUL.
    char name[32];
    char description[_HELP_DESCRIPTION_SIZE];
    uint8_t remote;
};

// Fixed per-thread workspace of /help: the list, or the detail lines of one command.
struct _help_workspace_t {
    // Copies, because a view and its strings are valid only during the iteration callback.
    _help_entry_t entries[_HELP_MAX_ENTRIES];
    size_t count;
    char lines[_HELP_MAX_LINES][_LINE_SIZE];
    size_t line_count;
    const char *target; // the command whose detail is wanted
    bool found;
};

// About 55 KB, too much to put on a caller's stack; one instance per thread means it needs no
// lock. It keeps its content between calls, so each use resets the counters first.
thread_local _help_workspace_t _help;

void _help_collect(const command_view_t *view, void *user) {
    (void)user;
    if (!view->name) {
        return;
    }
    for (size_t i = 0; i < _help.count; ++i) {
        if (string_equals(_help.entries[i].name, view->name)) {
            return; // the first entry of a name wins: a local command hides a remote one
        }
    }
    if (_help.count == _HELP_MAX_ENTRIES) {
        return;
    }
    _help_entry_t &entry = _help.entries[_help.count++];
    string_copy(entry.name, view->name, sizeof(entry.name));
    // Only remote views may come without metadata.
    string_copy(entry.description, view->meta ? view->meta->description : nullptr, sizeof(entry.description));
    entry.remote = view->is_remote ? 1 : 0;
}

char _lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

int _compare_no_case(const char *a, const char *b) {
    for (;; ++a, ++b) {
        char ca = _lower_ascii(*a);
        char cb = _lower_ascii(*b);
        if (ca != cb || ca == '\0') {
            // The first differing byte decides: "exec" against "Exit" compares 'e' with 'i' and
            // gives 101 - 105 = -4. A name that is a prefix of another sorts first, and two equal
            // names reach their NUL together and give 0.
            return static_cast<unsigned char>(ca) - static_cast<unsigned char>(cb);
        }
    }
}

// Stable insertion sort by name, without regard to case.
void _help_sort() {
    for (size_t i = 1; i < _help.count; ++i) {
        // Held in a copy because the shifting below overwrites slot i.
        _help_entry_t moving = _help.entries[i];
        size_t j = i;
        // The strict comparison stops at an equal name, which is what keeps the sort stable.
        while (j > 0 && _compare_no_case(_help.entries[j - 1].name, moving.name) > 0) {
            _help.entries[j] = _help.entries[j - 1];
            --j;
        }
        _help.entries[j] = moving;
    }
}

void _help_list(const command_context_t *context) {
    // Without this reset the entries of the previous /help would stay and hide the current ones as
    // duplicates.
    _help.count = 0;
    commands_iterate_all(_help_collect, nullptr);
    _help_sort();
    context->reply(context, COMMAND_STATUS_OK, "<b>Commands</b> (type /help <name> for details):");
    char line[_LINE_SIZE];
    for (size_t i = 0; i < _help.count; ++i) {
        const _help_entry_t &entry = _help.entries[i];
        bool described = entry.description[0] != '\0';
        core_snprintf(line, sizeof(line), "  <b>/%s</b>%s%s%s", entry.name, entry.remote ? " <c #888>(server)</c>" : "",
                      described ? " - " : "", entry.description);
        context->reply(context, COMMAND_STATUS_OK, line);
    }
}

char *_help_line_next() {
    if (_help.line_count == _HELP_MAX_LINES) {
        return nullptr;
    }
    char *line = _help.lines[_help.line_count++];
    line[0] = '\0';
    return line;
}

// The line must be the start of a workspace line, since the full _LINE_SIZE is given as its
// capacity.
void _append(char *line, const char *text) {
    string_concat(line, text, _LINE_SIZE);
}

// Builds the detail lines of the first command of the target's name (under the registry mutex for
// local commands: everything it needs is copied into the workspace).
void _help_detail_collect(const command_view_t *view, void *user) {
    (void)user;
    // The iteration cannot be stopped early, so the flag makes later matches fall through. Local
    // commands come first, so a local one is explained rather than a remote one of the same name.
    if (_help.found || !string_equals(view->name, _help.target)) {
        return;
    }
    _help.found = true;
    _help.line_count = 0;
    const command_meta_t *meta = view->meta;
    // This call and the two below use the returned line unchecked: the count was just reset and 12
    // lines are free.
    _commands_usage_build(view->name, meta, _help_line_next(), _LINE_SIZE);
    if (meta && meta->description && meta->description[0]) {
        string_copy(_help_line_next(), meta->description, _LINE_SIZE);
    }
    if (view->is_remote) {
        string_copy(_help_line_next(), "<c #888>Runs on the server.</c>", _LINE_SIZE);
    }
    size_t count = meta && meta->params ? meta->param_count : 0;
    for (size_t i = 0; i < count && i < COMMANDS_MAX_PARAMS; ++i) {
        char *line = _help_line_next();
        if (!line) {
            break;
        }
        const command_param_t &param = meta->params[i];
        // For the second parameter of /run this gives "args (optional, rest of the line)", with
        // the name in bold; the description, default and choices are appended after it.
        core_snprintf(line, _LINE_SIZE, "  <b>%s</b> (%s%s)", param.name ? param.name : "?",
                      param.required ? "required" : "optional",
                      param.type == COMMAND_PARAM_TEXT ? ", rest of the line" : "");
        if (param.description && param.description[0]) {
            _append(line, " - ");
            _append(line, param.description);
        }
        if (param.default_value) {
            _append(line, " [default: ");
            _append(line, param.default_value);
            _append(line, "]");
        }
        for (size_t c = 0; param.choices && param.choices[c]; ++c) {
            // Choices "on" and "off" become " -- one of: on, off".
            _append(line, c == 0 ? " -- one of: " : ", ");
            _append(line, param.choices[c]);
        }
    }
}

void _help_detail(const command_context_t *context, const char *name) {
    // Lets "/help /run" work like "/help run".
    if (name[0] == '/') {
        ++name;
    }
    _help.target = name;
    _help.found = false;
    _help.line_count = 0;
    commands_iterate_all(_help_detail_collect, nullptr);
    // The name belongs to the caller's arguments, so the pointer must not outlive this call.
    _help.target = nullptr;
    if (!_help.found) {
        char line[_LINE_SIZE];
        core_snprintf(line, sizeof(line), "No such command: <b>/%s</b>", name);
        context->reply(context, COMMAND_STATUS_ERROR, line);
        return;
    }
    for (size_t i = 0; i < _help.line_count; ++i) {
        context->reply(context, COMMAND_STATUS_OK, _help.lines[i]);
    }
}

bool _help_handler(const command_context_t *context, int argc, const char *const *argv, void *user) {
    (void)user;
    if (argc > 0 && argv[0]) {
        _help_detail(context, argv[0]);
    } else {
        _help_list(context);
    }
    // An unknown name has already been answered with an error line; returning false would also log
    // it as a handler failure.
    return true;
}

// ---- /exec and /run --------------------------------------------------------------------------------

// Queues the Lua text in the context's session, or answers why it cannot.
bool _lua_queue(const command_context_t *context, const char *lua) {
    if (!context->session) {
        context->reply(context, COMMAND_STATUS_ERROR, "This console has no Lua session to run in.");
        return false;
    }
    if (!console_session_execute(context->session, lua)) {
        context->reply(context, COMMAND_STATUS_ERROR, "The Lua session is not accepting input.");
        return false;
    }
    return true;
}

bool _exec_handler(const command_context_t *context, int argc, const char *const *argv, void *user) {
    (void)user;
    return _lua_queue(context, argc > 0 && argv[0] ? argv[0] : "");
}

// Appends to the call text until it is full; what does not fit is cut.
struct _call_writer_t {
    char text[_RUN_CALL_SIZE];
    size_t length;

    void put(char c) {
        // Keeps one byte for the NUL: at length 1022 a last character still fits, at 1023 it is
        // dropped. The text therefore stays terminated after every put.
        if (length + 1 < sizeof(text)) {
            text[length++] = c;
            text[length] = '\0';
        }
    }
    void put(const char *s) {
        while (*s) {
            put(*s++);
        }
    }
    // The bytes in double quotes, with a backslash before every double quote and backslash.
    void quoted(const char *s, size_t length_max) {
        put('"');
        // The limit counts source bytes, not the added backslashes or the enclosing quotes.
        for (size_t i = 0; s[i] && i < length_max; ++i) {
            // Without the backslash, a double quote in an argument would end the Lua string and
            // the rest would be read as code.
            if (s[i] == '"' || s[i] == '\\') {
                put('\\');
            }
            put(s[i]);
        }
        put('"');
    }
};

// Turns the line into a Lua call: "/run build a b" becomes run("build", "a", "b").
bool _run_handler(const command_context_t *context, int argc, const char *const *argv, void *user) {
    (void)user;
    _call_writer_t call{};
    call.put("run(");
    call.quoted(argc > 0 && argv[0] ? argv[0] : "", sizeof(call.text));
    const char *args = argc > 1 ? argv[1] : nullptr;
    for (const char *p = args; p && *p;) {
        // Skips runs of spaces, so they never produce empty arguments.
        if (*p == ' ') {
            ++p;
            continue;
        }
        const char *end = p;
        while (*end && *end != ' ') {
            ++end;
        }
        char word[_RUN_WORD_MAX + 1];
        string_copy_n(word, p, static_cast<uint64_t>(end - p), sizeof(word));
        call.put(", ");
        call.quoted(word, _RUN_WORD_MAX);
        // Continues at the real end of the word, so the tail of one longer than 127 bytes is not
        // passed as a further argument.
        p = end;
    }
    call.put(")");
    return _lua_queue(context, call.text);
}

// ---- /quit -----------------------------------------------------------------------------------------

bool _quit_handler(const command_context_t *context, int argc, const char *const *argv, void *user) {
    (void)argc;
    (void)argv;
    // Answered before the flag is cleared, while the application has not yet been told to stop.
    context->reply(context, COMMAND_STATUS_OK, "Shutting down");
    if (auto *running = static_cast<std::atomic<uint8_t> *>(user)) {
        running->exchange(0);
    }
    return true;
}

} // namespace

bool _commands_builtin_register(void) {
    // Stops at the first failure: if "exec" fails, "help" stays registered and "run" is not tried.
    bool ok = commands_register("help", _help_handler, nullptr, &_help_meta) &&
              commands_register("exec", _exec_handler, nullptr, &_exec_meta) &&
              commands_register("run", _run_handler, nullptr, &_run_meta);
    if (!ok) {
        logger_log(LOG_ERROR, _TAG, "Failed to register a built-in command");
    }
    return ok;
}

bool commands_quit_register(std::atomic<uint8_t> *running) {
    if (!running) {
        return false;
    }
    // The registry hands this pointer to the handler at each /quit, so the flag must outlive the
    // registration.
    return commands_register("quit", _quit_handler, running, &_quit_meta);
}
