#include "render/renderer.h"
#include "server/main.h"
#include "shell/launcher.h"
