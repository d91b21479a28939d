// The Assets script module. It registers with the console function registry, which is not part of the
// build yet; until then the store starts without its script functions.
#include "console/assets_internal.h"

bool _assets_bindings_register(void) {
    return false;
}

void _assets_bindings_unregister(void) {}
