#include "render/renderer.h"
#include "server/main.h"
