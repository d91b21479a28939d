#include "support/test_support.h"

#include "engine/logger.h"

#include <gtest/gtest.h>

#include <cerrno> // program_invocation_short_name
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Every test starts with every log throttle open, as in a fresh process: a test that provokes a throttled warning
// finds it whatever ran before it (the programs run shuffled and repeated, and a throttle is per call site, shared by
// the whole process).
class ThrottleExpiry : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo &) override { logger_throttles_expire(); }
};

const bool g_throttle_expiry_installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new ThrottleExpiry);
    return true;
}();

} // namespace

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "holmgar-test-XXXXXX").string();
    char *made = mkdtemp(pattern.data());
    path_ = made ? made : "";
}

TempDir::~TempDir() {
    if (!path_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
}

std::string test_data_dir() {
    return HOLMGAR_TEST_DATA_DIR;
}
std::string test_source_path(const std::string &rel) {
    return std::string(HOLMGAR_SOURCE_DIR) + "/" + rel;
}
std::string test_binary_path(const std::string &rel) {
    return std::string(HOLMGAR_BINARY_DIR) + "/" + rel;
}

std::string test_output_path(const std::string &name) {
    // The program's own file name (glibc's short invocation name), e.g. "test_client".
    const std::string path = test_binary_path(std::string("test-output/") + program_invocation_short_name + "/" + name);
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    return path;
}

bool test_write_text(const std::string &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

std::string test_read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t test_count_of(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

void log_capture_begin() {
    logger_emergency_flush();
    testing::internal::CaptureStderr();
}

std::string log_capture_end() {
    logger_emergency_flush();
    return testing::internal::GetCapturedStderr();
}

std::string log_capture_take() {
    // Lines logged between the end of one capture and the start of the next stay in the start-up buffer
    // until the next flush, which happens inside a capture: none is lost.
    std::string text = log_capture_end();
    testing::internal::CaptureStderr();
    return text;
}
