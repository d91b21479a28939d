// A caller of the slash-command registry for tests: builds contexts whose caller data holds a
// pointer to the recorder, so replies through a copy of the context, on any thread, land here.
#pragma once

#include "console/commands.h"

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct CommandRecorder {
    struct Line {
        command_status_t status;
        std::string text;
    };

    std::mutex mutex;
    std::vector<Line> lines;
    int done_calls = 0;

    command_context_t context(bool with_done = true) {
        command_context_t ctx{};
        ctx.reply = _reply;
        ctx.done = with_done ? _done : nullptr;
        CommandRecorder *self = this;
        std::memcpy(ctx.caller_data, &self, sizeof(self));
        ctx.source = "console";
        std::strcpy(ctx.player, "alice");
        return ctx;
    }

    std::vector<Line> take() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Line> out;
        out.swap(lines);
        return out;
    }

    int done() {
        std::lock_guard<std::mutex> lock(mutex);
        return done_calls;
    }

private:
    static CommandRecorder *_from(const command_context_t *ctx) {
        CommandRecorder *self = nullptr;
        std::memcpy(&self, ctx->caller_data, sizeof(self));
        return self;
    }
    static void _reply(const command_context_t *ctx, command_status_t status, const char *text) {
        CommandRecorder *self = _from(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back({status, text ? text : ""});
    }
    static void _done(const command_context_t *ctx) {
        CommandRecorder *self = _from(ctx);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->done_calls;
    }
};

// Removes the built-in commands that commands_init registers, for tests of the bare registry.
inline void commands_builtins_remove() {
    for (const char *name : {"help", "exec", "run"}) {
        commands_unregister(name);
    }
}

inline bool operator==(const CommandRecorder::Line &a, const CommandRecorder::Line &b) {
    return a.status == b.status && a.text == b.text;
}
