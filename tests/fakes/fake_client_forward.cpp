/*
 * Stands in for the server side of slash commands by hooking two callbacks into the command
 * registry. A forwarded line is stored with a copy of its context under _mutex, and a later answer
 * call takes those copies and sends every reply through each of them from a worker thread.
 * Installing resets the stored state, so it has to come before the lines a test wants to see.
 */
#include "fakes/fake_client_forward.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace {

std::mutex _mutex;
bool _playing = false;
std::vector<std::string> _lines;
std::vector<command_context_t> _pending;
// Atomic because _remote_iterate counts without taking _mutex.
std::atomic<size_t> _provider_calls{0};

const command_param_t _kick_params[] = {
    {"player", "Who to kick", COMMAND_PARAM_PLAYER, 1, nullptr, nullptr},
    {"reason", "Why", COMMAND_PARAM_TEXT, 0, nullptr, nullptr},
};
const command_meta_t _kick_meta = {"Kick a player", _kick_params, 2, true};
const char *const _time_choices[] = {"day", "night", nullptr};
const command_param_t _time_params[] = {
    {"when", "Time of day", COMMAND_PARAM_ENUM, 1, nullptr, _time_choices},
};
const command_meta_t _time_meta = {"Set the time", _time_params, 1, false};

bool _forward(const char *line, const command_context_t *context) {
    if (!line || !context) {
        return false;
    }
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_playing) {
        return false;
    }
    _lines.emplace_back(line);
    _pending.push_back(*context);
    return true;
}

void _remote_iterate(command_iterate_fn fn, void *user) {
    ++_provider_calls;
    command_view_t kick{"kick", &_kick_meta, 0, 1};
    command_view_t time{"time", &_time_meta, 0, 1};
    fn(&kick, user);
    fn(&time, user);
}

} // namespace

void fake_client_forward_install() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _playing = true;
        _lines.clear();
        _pending.clear();
    }
    _provider_calls = 0;
    commands_fallback_set(_forward);
    commands_remote_provider_set(_remote_iterate);
}

void fake_client_forward_remove() {
    // Both hooks go before the lists are cleared, so a line run afterwards is not forwarded into
    // the emptied state.
    commands_fallback_set(nullptr);
    commands_remote_provider_set(nullptr);
    std::lock_guard<std::mutex> lock(_mutex);
    _playing = false;
    _lines.clear();
    _pending.clear();
}

void fake_client_forward_set_playing(bool playing) {
    std::lock_guard<std::mutex> lock(_mutex);
    _playing = playing;
}

std::vector<std::string> fake_client_forward_lines() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
}

void fake_client_forward_answer(const std::vector<fake_client_forward_reply_t> &replies) {
    std::vector<command_context_t> pending;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Taking the list under the lock and replying without it lets a reply callback forward a
        // new line without deadlocking; that line waits for the next answer.
        pending.swap(_pending);
    }
    // Capturing by reference works because the join below keeps both vectors alive until the
    // worker ends.
    std::thread worker([&pending, &replies] {
        for (const command_context_t &context : pending) {
            for (const fake_client_forward_reply_t &reply : replies) {
                context.reply(&context, reply.error ? COMMAND_STATUS_ERROR : COMMAND_STATUS_OK, reply.text.c_str());
            }
        }
    });
    worker.join();
}

size_t fake_client_forward_provider_calls() {
    return _provider_calls.load();
}
