// The script module "Updater": status, versions, update, check, decline and cancel over the updater
// (shell/updater.h).
//
// The functions are the player's own: they are registered without the content flag, so they exist in the local
// console and in the client's own window scripts and never in a sandboxed session that runs what a server sent.
#pragma once

// Registers the six functions in the namespace "Updater"; true only when all six registrations succeeded.
bool updater_bindings_register(void);
