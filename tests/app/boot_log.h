// Reading what a boot in this process logged: the program's log file and the order of its lines.
#pragma once

#include "support/server_child.h"

#include <sstream>
#include <string>
#include <vector>

// The text of the only log file ("server-*.log") in the folder; empty when there is none or several.
inline std::string boot_log_read(const std::string &folder) {
    return server_log_read(folder);
}

// The lines of a text, without their line ends.
inline std::vector<std::string> boot_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream stream(text);
    while (std::getline(stream, line)) {
        lines.push_back(line);
    }
    return lines;
}

// True when every needle occurs in the text, each after the previous one.
inline bool boot_text_in_order(const std::string &text, const std::vector<std::string> &needles) {
    return server_text_in_order(text, needles);
}
