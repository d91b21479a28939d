// Collects the lines the server would tell its terminal about damaged files (save_file_notice_set) while it lives.
#pragma once

#include "server/save_file.h"

#include <mutex>
#include <string>
#include <vector>

// The lines live in static storage shared by all instances, so keep one capture alive at a time:
// the destructor of either would remove the notice function for both.
class NoticeCapture {
public:
    // Clears before installing the function, so lines left by an earlier capture are gone and none
    // arriving afterwards is lost.
    NoticeCapture() {
        clear();
        save_file_notice_set(_take);
    }
    ~NoticeCapture() { save_file_notice_set(nullptr); }
    NoticeCapture(const NoticeCapture &) = delete;
    NoticeCapture &operator=(const NoticeCapture &) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(_mutex());
        return _lines();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(_mutex());
        _lines().clear();
    }

private:
    static std::mutex &_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string> &_lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void _take(const char *line) {
        std::lock_guard<std::mutex> lock(_mutex());
        _lines().push_back(line);
    }
};
