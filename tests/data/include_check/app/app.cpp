#include "server/main.h"
