#include "app/plugin_abi.h"
#include "server/main.h"
