// Internal pieces of the registries set shared by its source files (registries, registries_bindings).
// Nothing outside the set includes this header, except its tests.
#pragma once

// Registers the content script modules Registry, Blocks, Multiblocks and Actions with the console (again
// replacing them in place when they exist). True only when every function was registered; false while the
// console is down.
bool _registries_commands_register(void);
