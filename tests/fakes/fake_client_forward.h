// Test double for the client's slash forwarding: the registry's fallback and remote provider as the
// client installs them. The fallback keeps each line with a copy of its context, the way the client
// keeps pending requests, and answers later from another thread through that copy, the way server
// replies arrive on the event-bus thread. The provider lists two server commands, "kick" and "time".
#pragma once

#include "console/commands.h"

#include <string>
#include <vector>

// Installs the fallback and the remote provider into the running registry; starts "playing".
void fake_client_forward_install();
// Removes both and forgets every pending request.
void fake_client_forward_remove();
// While not playing (no game session), the fallback refuses every line, as the client's does.
void fake_client_forward_set_playing(bool playing);
// The lines forwarded so far, in order.
std::vector<std::string> fake_client_forward_lines();
// One reply line from the server.
struct fake_client_forward_reply_t {
    std::string text;
    bool error;
};
// Answers every pending request from another thread: each reply line through the kept context copy
// (status 1 for an error, else 0), then the request is done. Returns once the replies are delivered.
void fake_client_forward_answer(const std::vector<fake_client_forward_reply_t> &replies);
// How many times the remote provider was asked.
size_t fake_client_forward_provider_calls();
