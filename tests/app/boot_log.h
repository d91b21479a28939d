// Reading what a boot in this process logged: the program's log file and the order of its lines.
#pragma once

#include <dirent.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The text of the only log file ("server-*.log") in the folder; empty when there is none or several.
inline std::string boot_log_read(const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        return "";
    }
    std::string found;
    int count = 0;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.rfind("server-", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            found = name;
            ++count;
        }
    }
    closedir(dir);
    if (count != 1) {
        return "";
    }
    std::ifstream file(folder + "/" + found, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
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
    size_t at = 0;
    for (const std::string &needle : needles) {
        size_t found = text.find(needle, at);
        if (found == std::string::npos) {
            return false;
        }
        at = found + needle.size();
    }
    return true;
}
