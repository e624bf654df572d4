// Reading item parameters the same way in every item file. No state.
#include "kvrsysinfo/param.h"

#include "kvrsysinfo/key.h"

bool get_optional_param(const char *param, int num, char *buf, size_t len) {
  return get_param(param, num, buf, len) == 0 || num_param(param) < num;
}
