// The client test program's screenshot service: the double, defined once here.
#define SCREENSHOT_DOUBLE_IMPLEMENTATION
#include "fakes/screenshot_double.h"
