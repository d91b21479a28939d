// A Lua session for the tests that run script lines against the real console: an inline console session and
// the lines it prints, collected from the event bus ("console:output", this session's only). A fixture keeps
// one as a member, opens it in SetUp once the console runs and closes it in TearDown before the console stops.
#pragma once

#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

class LuaSessionCapture {
public:
    // Creates the session and starts listening. mark_errors: the lines of Lua errors are prefixed "E:".
    bool open(const char *name, bool mark_errors = true) {
        mark_errors_ = mark_errors;
        listener_ = events_listen(events_type_register("console:output"), _on_output, this);
        session_ = console_session_create_inline(name);
        return session_ != nullptr;
    }
    void close() {
        if (session_) {
            console_session_destroy(session_);
            session_ = nullptr;
        }
        events_unlisten(listener_);
        listener_ = 0;
    }

    // Executes the line and returns what it printed, its returned values included (lines joined by "\n").
    std::string execute(const std::string &line) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.clear();
        }
        EXPECT_TRUE(console_session_execute(session_, line.c_str()));
        console_session_pump(session_);
        events_flush();
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const std::string &text : lines_) {
            out += (out.empty() ? "" : "\n") + text;
        }
        return out;
    }
    // Runs the chunk as the body of a function (errors prefixed "E:" when marked).
    std::string run(const std::string &lua) { return execute("(function() " + lua + " end)()"); }
    // The message of the error the chunk raised, without the chunk name and line; empty when it raised none.
    std::string error_of(const std::string &lua) {
        std::string out = run(lua);
        if (out.rfind("E:", 0) != 0) {
            return "";
        }
        // Lua puts the chunk name and the line number before the message: "...:1: message".
        for (size_t at = out.find(':'); at != std::string::npos; at = out.find(':', at + 1)) {
            size_t end = at + 1;
            while (end < out.size() && isdigit(static_cast<unsigned char>(out[end]))) {
                ++end;
            }
            if (end > at + 1 && out.compare(end, 2, ": ") == 0) {
                return out.substr(end + 2);
            }
        }
        return out.substr(2);
    }

private:
    static void _on_output(const event_t *event, void *user) {
        auto *self = static_cast<LuaSessionCapture *>(user);
        console_output_event_t header;
        memcpy(&header, event->data, sizeof(header));
        if (header.session_id != console_session_id_get(self->session_)) {
            return;
        }
        const char *bytes = static_cast<const char *>(event->data);
        std::string text(bytes + CONSOLE_OUTPUT_TEXT_OFFSET, event->size - CONSOLE_OUTPUT_TEXT_OFFSET - 1);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back(self->mark_errors_ && header.status == CONSOLE_STATUS_ERROR ? "E:" + text : text);
    }

    console_session_t *session_ = nullptr;
    uint64_t listener_ = 0;
    bool mark_errors_ = true;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};
