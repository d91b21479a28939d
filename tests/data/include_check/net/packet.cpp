#include "net/client_session.h"
