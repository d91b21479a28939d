// What the benchmarks that open a window share: the repository's folders found from the program, and a virtual
// display (Xvfb on a display number it picks itself) with the software Vulkan driver when it is installed.
#pragma once

#include "engine/platform/process.h"
#include "engine/platform/thread.h"
#include "engine/platform/time.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

// The folder of the running program (build-bench/); empty when /proc does not tell.
inline std::filesystem::path bench_program_folder() {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return {};
    }
    exe[n] = '\0';
    return std::filesystem::path(exe).parent_path();
}

// The repository's folder rel, found from the program's folder (build-bench/..) or the working folder; empty when
// neither holds it.
inline std::string bench_source_folder(const char *rel) {
    namespace fs = std::filesystem;
    const fs::path program = bench_program_folder();
    for (const fs::path &c : {program.empty() ? fs::path() : program.parent_path() / rel, fs::current_path() / rel}) {
        if (!c.empty() && fs::is_directory(c)) {
            return c.string();
        }
    }
    return {};
}

// Starts Xvfb with one screen of `screen` ("640x360x24"), points DISPLAY at it and, when lavapipe is installed, the
// Vulkan loader at lavapipe. *xvfb holds the process even on failure (the caller destroys it).
inline bool bench_display_start(const char *screen, process_t **xvfb) {
    const char *const argv[] = {"Xvfb", "-displayfd", "1",   "-screen",  "0",
                                screen, "-nolisten",  "tcp", "-noreset", nullptr};
    *xvfb = process_create("Xvfb", argv);
    if (!*xvfb) {
        return false;
    }
    std::string number;
    const uint64_t deadline = time_monotonic_ms_get() + 15000;
    while (time_monotonic_ms_get() < deadline && number.find('\n') == std::string::npos) {
        char buffer[64];
        const int64_t got = process_stdout_read(*xvfb, buffer, sizeof(buffer));
        if (got > 0) {
            number.append(buffer, static_cast<size_t>(got));
        } else if (got < 0) {
            return false;
        } else {
            thread_sleep_ms(10);
        }
    }
    const size_t end = number.find('\n');
    if (end == std::string::npos || end == 0) {
        return false;
    }
    std::string display = ":";
    display.append(number, 0, end);
    setenv("DISPLAY", display.c_str(), 1);
    const char *lvp = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
    if (std::filesystem::exists(lvp)) {
        setenv("VK_ICD_FILENAMES", lvp, 1);
    }
    return true;
}
