// A console running on a live event bus, with every "console:output" line recorded.
#pragma once

#include "console/console.h"
#include "console/console_session.h"
#include "engine/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct ConsoleOutputLine {
    uint32_t session_id;
    int32_t status;
    std::string text;
};

class ConsoleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(events_init(), nullptr);
        ASSERT_NE(console_init(), nullptr);
        uint32_t type = events_type_register("console:output");
        ASSERT_NE(type, EVENTS_TYPE_INVALID);
        ASSERT_NE(events_listen(type, &ConsoleFixture::_on_output, this), 0u);
    }

    void TearDown() override {
        console_shutdown();
        events_shutdown();
    }

    // Every line the session has emitted so far.
    std::vector<ConsoleOutputLine> lines_of(uint32_t id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return _select(id);
    }

    // Waits until the session has emitted at least count lines (bounded, so a fault fails the test
    // instead of hanging it) and returns all of its lines.
    std::vector<ConsoleOutputLine> wait_lines(uint32_t id, size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, std::chrono::seconds(20), [&] { return _select(id).size() >= count; });
        return _select(id);
    }

    // Waits for a line of the session with exactly this text. The deepest guarded recursion under a sanitizer runs
    // for minutes on a loaded machine, so the wait lasts as long as the session is running a job (the guard ends
    // every script) and gives up after 120 s in which it ran none, or after 15 minutes in all: a hang fails the
    // test instead of stalling it.
    bool wait_text(uint32_t id, const std::string &text) {
        const auto found = [&] {
            for (const ConsoleOutputLine &line : _select(id)) {
                if (line.text == text) {
                    return true;
                }
            }
            return false;
        };
        const auto start = std::chrono::steady_clock::now();
        auto busy_at = start;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (cond_.wait_for(lock, std::chrono::seconds(1), found)) {
                return true;
            }
            const auto now = std::chrono::steady_clock::now();
            lock.unlock(); // the output listener takes this lock inside the console's dispatch
            console_session_t *session = console_session_get(id);
            const bool busy = session && console_session_busy_ms(session) > 0;
            lock.lock();
            if (busy) {
                busy_at = now;
            }
            if (now - busy_at > std::chrono::seconds(120) || now - start > std::chrono::minutes(15)) {
                return found();
            }
        }
    }

    // Runs a line in a threaded session and returns the lines it emitted: a marker line queued after
    // it shows when it has finished.
    std::vector<ConsoleOutputLine> run(console_session_t *session, const std::string &lua) {
        uint32_t id = console_session_id_get(session);
        size_t before = lines_of(id).size();
        EXPECT_TRUE(console_session_execute(session, lua.c_str()));
        std::string marker = "#done" + std::to_string(++markers_);
        EXPECT_TRUE(console_session_execute(session, ("'" + marker + "'").c_str()));
        EXPECT_TRUE(wait_text(id, marker)) << lua;
        std::vector<ConsoleOutputLine> all = lines_of(id);
        std::vector<ConsoleOutputLine> result;
        for (size_t i = before; i < all.size() && all[i].text != marker; ++i) {
            result.push_back(all[i]);
        }
        return result;
    }

    // The texts of the lines.
    static std::vector<std::string> texts(const std::vector<ConsoleOutputLine> &lines) {
        std::vector<std::string> result;
        for (const ConsoleOutputLine &line : lines) {
            result.push_back(line.text);
        }
        return result;
    }

    // Dispatches a "console:input" event for the session id.
    static bool send_input(uint32_t id, const std::string &lua) {
        std::string payload(4 + lua.size() + 1, '\0');
        std::memcpy(payload.data(), &id, 4);
        std::memcpy(payload.data() + 4, lua.data(), lua.size());
        return events_dispatch(events_type_register("console:input"), payload.data(), payload.size());
    }

private:
    static void _on_output(const event_t *event, void *user) {
        auto *self = static_cast<ConsoleFixture *>(user);
        ASSERT_NE(event->data, nullptr);
        ASSERT_GT(event->size, CONSOLE_OUTPUT_TEXT_OFFSET);
        const char *bytes = static_cast<const char *>(event->data);
        ConsoleOutputLine line;
        std::memcpy(&line.session_id, bytes, 4);
        std::memcpy(&line.status, bytes + 4, 4);
        EXPECT_EQ(bytes[event->size - 1], '\0');
        line.text.assign(bytes + CONSOLE_OUTPUT_TEXT_OFFSET, event->size - CONSOLE_OUTPUT_TEXT_OFFSET - 1);
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->lines_.push_back(std::move(line));
        }
        self->cond_.notify_all();
    }

    std::vector<ConsoleOutputLine> _select(uint32_t id) const {
        std::vector<ConsoleOutputLine> result;
        for (const ConsoleOutputLine &line : lines_) {
            if (line.session_id == id) {
                result.push_back(line);
            }
        }
        return result;
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<ConsoleOutputLine> lines_;
    int markers_ = 0;
};
