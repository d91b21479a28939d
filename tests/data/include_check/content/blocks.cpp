#include "world/cell.h"
#include "world/chunk.h"
