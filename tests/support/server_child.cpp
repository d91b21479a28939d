#include "support/server_child.h"

#include "support/test_support.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <ctime>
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

bool ServerChild::start_for_clients(const std::string &world, const std::string &assets, uint16_t port,
                                    uint32_t deadline_ms) {
    return start(world, {"--assets-dir", assets, "--no-console", "--server.port", std::to_string(port),
                         "--server.discoverable=false", "--server.address", "127.0.0.1", "--server.spawn-pregen-radius",
                         "0"}) &&
           wait_file_text(world + "/logs", "Server ready", deadline_ms);
}

namespace {

// The low end of the kernel's range of ephemeral ports, which it hands out to every outgoing connection.
int _ephemeral_low() {
    int low = 32768;
    if (FILE *file = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(file, "%d", &low) != 1) {
            low = 32768;
        }
        fclose(file);
    }
    return low;
}

// True when the port can be bound for TCP and UDP on every address, as the server binds it.
bool _port_free(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    bool free = tcp >= 0 && udp >= 0 && bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
                bind(udp, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    if (tcp >= 0) {
        close(tcp);
    }
    if (udp >= 0) {
        close(udp);
    }
    return free;
}

} // namespace

// Ports are picked at random below the kernel's ephemeral range: a port the kernel chose (bind to port 0) is
// one it may hand to another test's outgoing connection as its local port a moment later, before the server
// started with it binds it, and the server's start then fails.
uint16_t server_free_port() {
    static std::atomic<uint32_t> sequence{0};
    const int low = _ephemeral_low();
    const int first = low > 12000 ? low - 10000 : 0;
    uint32_t state = static_cast<uint32_t>(getpid()) * 2654435761u + sequence.fetch_add(1) * 40503u +
                     static_cast<uint32_t>(time(nullptr));
    for (int attempt = 0; first > 0 && attempt < 256; ++attempt) {
        state = state * 1664525u + 1013904223u;
        const uint16_t port = static_cast<uint16_t>(first + (state >> 8) % 10000);
        if (port != 1983 && _port_free(port)) {
            return port;
        }
    }
    // Without a range to pick from, a port the kernel chose.
    for (int attempt = 0; attempt < 64; ++attempt) {
        int tcp = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        bool bound = bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0 &&
                     getsockname(tcp, reinterpret_cast<sockaddr *>(&address), &length) == 0;
        close(tcp);
        uint16_t port = ntohs(address.sin_port);
        if (bound && port != 1983 && _port_free(port)) {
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
