#include "engine/logger.h"
#include "engine/config.h"
