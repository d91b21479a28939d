#include "client/window.h"
#include "net/packet.h"
