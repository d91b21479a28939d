// Helpers shared by every test executable.
#pragma once

#include <string>

// A fresh, empty folder under the system temporary directory; removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // path() + "/" + name
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Folders of this checkout and its build, for tests that read data files or run built programs.
// They live in test_support.cpp alone so that no other object's compile line holds an absolute path.
std::string test_data_dir();                          // tests/data
std::string test_source_path(const std::string &rel); // <source tree>/rel
std::string test_binary_path(const std::string &rel); // <build folder>/rel
// Where a test writes a picture (or other file) for a person to look at: <build folder>/test-output/<test program>/
// name, its folder made. Each test program has its own folder, so programs running side by side never write or
// read each other's files.
std::string test_output_path(const std::string &name);

// Writes text to a file, creating or truncating it; false on failure.
bool test_write_text(const std::string &path, const std::string &text);
// Reads a whole file as text; empty when it cannot be read.
std::string test_read_text(const std::string &path);
// How many times part occurs in text (overlapping occurrences count).
size_t test_count_of(const std::string &text, const std::string &part);

// Every test of a program linked with this file starts with every log throttle open (logger_throttles_expire), so a
// throttled warning that an earlier test provoked does not hide the same warning from the next test.
//
// Log capture for tests of log texts. Before the logger is started, lines wait in its start-up
// buffer, which logger_emergency_flush prints to standard error: begin discards what is buffered
// and starts capturing standard error; end flushes the buffer and returns everything captured.
void log_capture_begin();
std::string log_capture_end();
// What was captured since begin or the last take, without a gap: capturing goes on (end it with
// log_capture_end). For waiting until a line has been logged.
std::string log_capture_take();
