// The Actions script module of the server: Actions.fire tries a content action at a cell as if a player held
// the tool item, under the world lock inside the world service. Dimensions count from 0 here.
#pragma once

// Registers Actions.fire; its result.
bool actions_commands_register(void);
