#include "ui/hud.h"
#include "server/main.h"
