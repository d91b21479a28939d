// Runs the built server program as a child process (see child_process.h), and reads what it leaves behind.
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <string>
#include <vector>

// The time one wait lets the server go without progress (see ProgressBound): the program is built with the
// sanitizers and starts in about a second on an idle machine; under ThreadSanitizer on a loaded one it takes
// minutes, all the while using processor time.
constexpr uint32_t SERVER_CHILD_DEADLINE_MS = 60000;

// The server program as a child process: started with a free port of its own unless the arguments name one.
class ServerChild : public ChildProcess {
public:
    ServerChild() : ChildProcess(SERVER_CHILD_DEADLINE_MS) {}

    // Starts the server with the arguments (argv[0] is added) in the working folder.
    bool start(const std::string &cwd, const std::vector<std::string> &args);
    // Waits until the folder's log file exists and holds the text; false at the bound or when the child ended.
    bool wait_file_text(const std::string &folder, const std::string &text,
                        uint32_t deadline_ms = SERVER_CHILD_DEADLINE_MS);
    // Starts the server a client joins: in the world folder (which holds the plug-in) with the base asset folder, on
    // 127.0.0.1 at the port, without its console, discovery or a spawn area to generate; then waits until it is
    // ready (its log in world/logs says so, each wait bounded by deadline_ms without progress).
    bool start_for_clients(const std::string &world, const std::string &assets, uint16_t port,
                           uint32_t deadline_ms = SERVER_CHILD_DEADLINE_MS);
};

// A TCP port on 127.0.0.1 that was free when asked (its UDP twin too), never the default game port.
uint16_t server_free_port();
// The options every test start shares: a free port, no discovery (which would bind the default port).
std::vector<std::string> server_port_args();

// The text of the only log file ("server-*.log") in the folder; empty when there is none or several.
std::string server_log_read(const std::string &folder);
// The lines of a text, without their line ends.
std::vector<std::string> server_lines(const std::string &text);
// True when every needle occurs in the text, each after the previous one.
bool server_text_in_order(const std::string &text, const std::vector<std::string> &needles);
