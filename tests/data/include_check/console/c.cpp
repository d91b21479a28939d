#include "c_internal.h"
  #  include "content/blocks.h"
