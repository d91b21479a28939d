#include "engine/platform/file.h"
#include <vector>
#include "rapidjson/document.h"
#include "console/console.h"
