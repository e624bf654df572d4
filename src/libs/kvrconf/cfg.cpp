// The configuration file parser.
#include "kvrconf/cfg.h"
