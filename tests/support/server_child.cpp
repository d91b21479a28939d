#include "support/server_child.h"

#include "support/test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

bool ServerChild::start(const std::string &cwd, const std::vector<std::string> &args) {
    std::vector<std::string> copies = args;
    // Tests run side by side: unless a test chose its own port, each server gets a free one and stays
    // off the discovery port, so that two servers never fight over a socket.
    bool has_port = std::any_of(copies.begin(), copies.end(),
                                [](const std::string &arg) { return arg.rfind("--server.port", 0) == 0; });
    if (!has_port) {
        for (const std::string &arg : server_port_args()) {
            copies.push_back(arg);
        }
    }
    return ChildProcess::start(test_binary_path("server"), cwd, copies);
}

bool ServerChild::wait_file_text(const std::string &folder, const std::string &text, uint32_t deadline_ms) {
    return wait_until([&] { return server_log_read(folder).find(text) != std::string::npos; }, deadline_ms);
}

uint16_t server_free_port() {
    for (int attempt = 0; attempt < 64; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
            getsockname(tcp, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            close(tcp);
            continue;
        }
        int udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in twin{};
        twin.sin_family = AF_INET;
        twin.sin_port = address.sin_port;
        bool free = bind(udp, reinterpret_cast<sockaddr *>(&twin), sizeof(twin)) == 0;
        close(udp);
        close(tcp);
        uint16_t port = ntohs(address.sin_port);
        if (free && port != 1983) {
            return port;
        }
    }
    return 0;
}

std::vector<std::string> server_port_args() {
    return {"--server.port", std::to_string(server_free_port()), "--server.discoverable=false"};
}

std::string server_log_read(const std::string &folder) {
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

std::vector<std::string> server_lines(const std::string &text) {
    // Lines as a terminal shows them: the console redraws its edited line with backspaces, so a
    // backspace moves back one column and what follows overwrites; trailing blanks are dropped.
    std::vector<std::string> lines;
    std::string raw;
    std::istringstream stream(text);
    while (std::getline(stream, raw)) {
        std::string line;
        size_t column = 0;
        for (char c : raw) {
            if (c == '\b') {
                column -= column > 0 ? 1 : 0;
                continue;
            }
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    return lines;
}

bool server_text_in_order(const std::string &text, const std::vector<std::string> &needles) {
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
