#include "app/app.h"
#include "render/renderer.h"
#include "net/client_session.h"
