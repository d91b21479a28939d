// Runs a built program (the client, or a copy of it) as a child process (see support/child_process.h).
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t HOLMGAR_CHILD_DEADLINE_MS = 120000;

class HolmgarChild : public ChildProcess {
public:
    HolmgarChild() : ChildProcess(HOLMGAR_CHILD_DEADLINE_MS) {}
};

// Environment of a client child: the sanitizers' leak check without the display and driver libraries' own
// never-freed allocations, and the dummy sound driver.
std::vector<std::string> holmgar_child_env(const std::string &folder);

// The text of the client's log file ("client-*.log") in folder/logs; empty when there is none.
std::string holmgar_client_log(const std::string &folder);

// Starts an Xvfb (it picks a free display itself) in the folder and returns the environment of a windowed client
// child on it (lavapipe, validation layers on); false with the reason when there is no Xvfb or no display.
bool holmgar_display_start(HolmgarChild &xvfb, const std::string &folder, std::vector<std::string> *env,
                           std::string *error);
